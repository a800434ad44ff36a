// File records with data: the standard information of a new file, data
// through the first stream, maps against the device's bytes, the framework
// view of special files, size changes, a full volume and the deletion of a
// file at its last reference.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "vozd/src/refs/tests/record_kit.h"

namespace {

using namespace VOZD;
using record_test::RowValue;
using record_test::StoredStdInfo;
using record_test::Units;
using record_test::Volume;

// Fills n bytes from a linear congruential generator, so one seed gives the same bytes on every
// run and a misplaced or stale block shows up in a comparison. The state wraps modulo 2^32, which
// unsigned arithmetic allows.
std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
    std::vector<uint8_t> out(n);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        // Takes bits 16 to 23 of the state, since the low bits of such a generator repeat after
        // short periods.
        out[i] = uint8_t(x >> 16);
    }
    return out;
}

// Writes all of data at position through the record and commits.
Result WriteAll(Volume& v, CFileReFsRecord1* file, uint64_t position,
                const std::vector<uint8_t>& data) {
    // Both ways to fail end in Abort, so the caller gets the context back without a half-done
    // write in it. A write that reports success but took fewer bytes becomes kErrWrite.
    uint64_t written = 0;
    Result status = file->Write(v.Ctx(), position, data.data(), data.size(), &written);
    if (status != api::kOk) {
        v.Ctx()->Abort();
        return status;
    }
    if (written != data.size()) {
        v.Ctx()->Abort();
        return api::kErrWrite;
    }
    return v.Ctx()->Commit(false);
}

std::vector<uint8_t> ReadAll(Volume& v, CFileReFsRecord1* file, uint64_t position, size_t n) {
    // The 0xEE fill makes bytes that Read counts but does not store differ from the expected data,
    // above all where zeros are expected.
    std::vector<uint8_t> out(n, 0xEE);
    uint64_t got = 0;
    EXPECT_EQ(file->Read(v.Ctx(), position, out.data(), n, &got), api::kOk);
    // Cut to the count Read reported, so comparing the result checks the length as well as the
    // bytes. A read at the end of the file yields an empty vector.
    out.resize(got);
    EXPECT_EQ(v.Ctx()->Commit(false), api::kOk);
    return out;
}

TEST(Refs1RecordFile, NewFileStandardInformation) {
    Volume v;
    ASSERT_NE(v.volume, nullptr);
    CFileReFsRecord1* root = v.NewDirectory(kRefs1RootDirectory);
    CFileReFsRecord1* file = v.NewFile(root, "a.txt");
    ASSERT_NE(file, nullptr);
    RefsStdInfo1 info{};
    ASSERT_TRUE(StoredStdInfo(v.Ctx(), file->FileTable(), &info));
    v.Ctx()->Commit(false);
    // The fake clock moves only when a test changes it, so all four times must equal it exactly,
    // not just roughly.
    const uint64_t now = uint64_t(v.clock.now);
    EXPECT_EQ(info.CreationTime, now);
    EXPECT_EQ(info.LastWriteTime, now);
    EXPECT_EQ(info.ChangeTime, now);
    EXPECT_EQ(info.LastAccessTime, now);
    EXPECT_EQ(info.Attributes, kRefs1AttrArchive);
    EXPECT_EQ(info.FileSize, 0u);
    EXPECT_EQ(info.AllocatedSize, 0u);
    EXPECT_EQ(info.LinkCount, 1);
    EXPECT_EQ(info.IdHigh, kRefs1RootDirectory);
    // NewFile numbers files from the directory's NextFileNumber, so the first file made in a fresh
    // directory is 1 and the second is 2. Later opens by number rely on this.
    EXPECT_EQ(info.IdLow, 1u);
    // The file's row in the directory: its table's root record, whose
    // standard information lies at byte 40.
    std::vector<uint8_t> row = RowValue(v.Ctx(), root->DirectoryTable(), file->NameKey()->Key());
    RefsStdInfo1 fromRow{};
    ASSERT_TRUE(Refs1ParseFileRow(row.data(), uint32_t(row.size()), &fromRow));
    EXPECT_EQ(fromRow.IdLow, 1u);
    EXPECT_EQ(fromRow.Attributes, kRefs1AttrArchive);
    v.Ctx()->Commit(false);
    // The data-stream row: byte 40 of its data is 1.
    Result status = api::kOk;
    row = RowValue(v.Ctx(), file->FileTable(), CFileReFsRecord1::s_DataStream, &status);
    EXPECT_EQ(status, api::kOk);
    // Must be an ASSERT: the next line indexes byte 40, which needs at least 41 bytes in the row.
    ASSERT_GE(row.size(), 41u);
    EXPECT_EQ(row[40], 1);
    v.Ctx()->Commit(false);
    file->Release();
    root->Release();
}

TEST(Refs1RecordFile, DataRoundTripAndSizesFollowTheStream) {
    Volume v;
    ASSERT_NE(v.volume, nullptr);
    CFileReFsRecord1* root = v.NewDirectory(kRefs1RootDirectory);
    CFileReFsRecord1* file = v.NewFile(root, "data.bin");
    ASSERT_NE(file, nullptr);
    // Starts at 1 so that the check below proves the empty write stored 0 and did not just leave
    // the variable alone.
    uint64_t written = 1;
    EXPECT_EQ(file->Write(v.Ctx(), 5, nullptr, 0, &written), api::kOk);
    EXPECT_EQ(written, 0u);
    EXPECT_FALSE(file->IsDirty()) << "an empty write changed the record";

    const std::vector<uint8_t> data = Pattern(200000, 1);
    ASSERT_EQ(WriteAll(v, file, 0, data), api::kOk) << v.services.Lines();
    EXPECT_EQ(file->FileSize, data.size());
    // Allocation goes by clusters of 65536 bytes: 200000 / 65536 is a little over 3, so 4
    // clusters, 262144 bytes, are taken.
    EXPECT_EQ(file->AllocatedSize, 4u * 65536);
    uint64_t size = 0, valid = 0, allocated = 0;
    ASSERT_EQ(file->GetSize(&size, &valid, &allocated), api::kOk);
    EXPECT_EQ(size, data.size());
    EXPECT_EQ(valid, data.size());
    EXPECT_EQ(allocated, 4u * 65536);
    // Asks for 100 bytes more than the file has. The read still succeeds and returns 200000 bytes,
    // or the vectors would differ in length.
    EXPECT_EQ(ReadAll(v, file, 0, data.size() + 100), data);
    // The checks above look at the record in memory. The flush comes before the stored standard
    // information is read, which must then show the same sizes.
    ASSERT_EQ(file->Flush(v.Ctx(), 0), api::kOk);
    RefsStdInfo1 info{};
    ASSERT_TRUE(StoredStdInfo(v.Ctx(), file->FileTable(), &info));
    v.Ctx()->Commit(false);
    EXPECT_EQ(info.FileSize, data.size());
    EXPECT_EQ(info.AllocatedSize, 4u * 65536);

    // Down and up: the file opened from disk with its stream reads the same.
    file->Release();
    root->Release();
    // Restart destroys the volume and builds a new one, so both records are released first and
    // both pointers are set anew afterwards. The data read from here on has to come from the
    // device.
    v.Restart();
    ASSERT_NE(v.volume, nullptr);
    root = v.OpenDirectory(kRefs1RootDirectory);
    file = v.OpenFile(root, 1, "data.bin");
    ASSERT_NE(file->FirstStream(), nullptr);
    EXPECT_EQ(file->FileSize, data.size());
    EXPECT_EQ(ReadAll(v, file, 0, data.size()), data);
    EXPECT_EQ(ReadAll(v, file, data.size(), 10).size(), 0u) << "a read past the end";

    // The map of position 70000 names the device bytes that hold it.
    MapInfo map{};
    // Position 70000 lies 4464 bytes into the second cluster, which ends at 131072. The 1000 bytes
    // asked for therefore stay within one cluster, and a single map entry can cover them.
    ASSERT_EQ(file->GetMapEx(70000, 1000, 0, &map), api::kOk);
    ASSERT_NE(map.deviceOffset, kMapHole);
    ASSERT_GE(map.length, 1000u);
    std::vector<uint8_t> raw(1000);
    // Reads the device directly, past the record and its stream, so a wrong offset in the map
    // cannot be hidden by a Read that makes the same mistake.
    ASSERT_EQ(v.device.ReadBytes(map.deviceOffset, raw.data(), raw.size(), 0), api::kOk);
    EXPECT_EQ(raw, std::vector<uint8_t>(data.begin() + 70000, data.begin() + 71000));
    file->Release();
    root->Release();
}

TEST(Refs1RecordFile, RecordWithoutStreamRefusesData) {
    Volume v;
    ASSERT_NE(v.volume, nullptr);
    // A directory serves as the record without a data stream. Each of the four data calls must
    // answer kErrInvalid, even for a single byte at position 0.
    CFileReFsRecord1* root = v.NewDirectory(kRefs1RootDirectory);
    uint64_t size = 0;
    uint8_t byte = 0;
    uint64_t n = 0;
    MapInfo map{};
    EXPECT_EQ(root->GetSize(&size, nullptr, nullptr), api::kErrInvalid);
    EXPECT_EQ(root->Read(v.Ctx(), 0, &byte, 1, &n), api::kErrInvalid);
    EXPECT_EQ(root->Write(v.Ctx(), 0, &byte, 1, &n), api::kErrInvalid);
    EXPECT_EQ(root->GetMapEx(0, 1, 0, &map), api::kErrInvalid);
    root->Release();
}

TEST(Refs1RecordFile, SpecialFilesInTheFrameworkView) {
    Volume v;
    ASSERT_NE(v.volume, nullptr);
    CFileReFsRecord1* root = v.NewDirectory(kRefs1RootDirectory);
    // A link's content is the 8-byte signature followed by the target in UTF-16, low byte first: 8
    // + 6 * 2 = 20 bytes for "target", with no terminator.
    std::vector<uint8_t> link(kRefs1LinkSignature, kRefs1LinkSignature + 8);
    for (char c : std::string("target")) {
        link.push_back(uint8_t(c));
        link.push_back(0);
    }
    // The device content is 24 bytes: signature at 0, minor number at 8, major number at 16. Bytes
    // 12 to 15 and 20 to 23 stay zero.
    std::vector<uint8_t> chr(24, 0);
    std::memcpy(chr.data(), kRefs1CharSignature, 8);
    // A minor number of 257 needs more than eight bits, so a reader that kept only one byte of it
    // would give a different device number.
    const uint32_t minor = 257, major = 1;
    std::memcpy(chr.data() + 8, &minor, 4);
    std::memcpy(chr.data() + 16, &major, 4);
    // One file and the view expected of it. Socket and fifo carry the same attributes and differ
    // only in content, one zero byte against none, so attributes alone cannot tell them apart.
    struct Case {
        const char* name;
        uint32_t attributes;
        std::vector<uint8_t> content;
        // The bits expected in info.attributes beyond the file's own attributes and the 0x4000000
        // that all the cases share.
        uint32_t word;
        // Octal file type and permissions. The plain file expects 0, so a mode is reported for the
        // special files only.
        uint16_t mode;
        uint32_t device;
    } cases[] = {
        {"socket", kRefs1AttrSystem, {0}, 0xC000000, 0140644, 0},
        {"fifo", kRefs1AttrSystem, {}, 0xC000000, 010644, 0},
        {"link", kRefs1AttrSystem, link, 0x8000400, 0120777, 0},
        {"chr", kRefs1AttrDevice, chr, 0x8000000, 020644, Refs1DeviceNumber(257, 1)},
        {"plain", 0, {'x', 'y'}, 0, 0, 0},
    };
    for (const Case& c : cases) {
        CFileReFsRecord1* file = v.NewFile(root, c.name, c.attributes);
        ASSERT_NE(file, nullptr);
        // The fifo case is left without a write, as its empty stream is what marks it.
        if (!c.content.empty()) {
            ASSERT_EQ(WriteAll(v, file, 0, c.content), api::kOk) << c.name;
        }
        FileInfo info{};
        ASSERT_EQ(file->GetObjectInfo(v.Ctx(), &info), api::kOk) << c.name;
        v.Ctx()->Commit(false);
        // The archive bit is expected in each case, although no case asks for it: the record adds
        // it to the attributes passed to NewFile.
        EXPECT_EQ(info.attributes, (c.attributes | kRefs1AttrArchive) | 0x4000000 | c.word)
            << c.name;
        EXPECT_EQ(info.attributes2, c.attributes | kRefs1AttrArchive) << c.name;
        EXPECT_EQ(info.mode, c.mode) << c.name;
        EXPECT_EQ(info.device, c.device) << c.name;
        EXPECT_EQ(info.dataSize, c.content.size()) << c.name;
        EXPECT_EQ(info.objectId, file->PackedId()) << c.name;
        EXPECT_EQ(info.links, 1) << c.name;
        // Only the mark in the record changes here. The link count in the view must drop to 0 at
        // once, before anything is removed from the directory.
        file->MarkDeleted();
        ASSERT_EQ(file->GetObjectInfo(v.Ctx(), &info), api::kOk);
        v.Ctx()->Commit(false);
        EXPECT_EQ(info.links, 0) << c.name << ": a deleted file keeps its link";
        // The mark is taken back before the release, so the file is let go as an ordinary one and
        // the deletion path is left to its own test.
        file->ClearState(kRefs1RecDeleted);
        file->Release();
    }
    FileInfo dirInfo{};
    ASSERT_EQ(root->GetObjectInfo(v.Ctx(), &dirInfo), api::kOk);
    // The two fields report a directory by different bits: the framework's view has
    // kRefs1AttrDirectory, the native attributes have kRefs1AttrDirectoryIndex.
    EXPECT_EQ(dirInfo.attributes, kRefs1AttrDirectory | 0x4000000);
    EXPECT_EQ(dirInfo.attributes2, kRefs1AttrDirectoryIndex);
    root->Release();
}

TEST(Refs1RecordFile, SizeChangesThroughObjectInformation) {
    Volume v;
    ASSERT_NE(v.volume, nullptr);
    CFileReFsRecord1* root = v.NewDirectory(kRefs1RootDirectory);
    CFileReFsRecord1* file = v.NewFile(root, "grow");
    const std::vector<uint8_t> data = Pattern(150000, 2);
    ASSERT_EQ(WriteAll(v, file, 0, data), api::kOk);
    // Moves the clock on, so the time set by the size change can be told from the one left by the
    // write.
    v.clock.now += 10000000;
    FileInfo change{};
    change.dataSize = 70000;
    change.driverValue64[0] = ~uint64_t{0};
    ASSERT_EQ(file->SetObjectInfo(&change, kSetDataSize), api::kOk) << v.services.Lines();
    EXPECT_EQ(file->FileSize, 70000u);
    // 150000 bytes took 3 clusters; 70000 need 2, so one cluster is given back and the second is
    // kept in part.
    EXPECT_EQ(file->AllocatedSize, 2u * 65536);
    EXPECT_EQ(file->LastWriteTime, uint64_t(v.clock.now));
    EXPECT_EQ(ReadAll(v, file, 0, 200000),
              std::vector<uint8_t>(data.begin(), data.begin() + 70000));
    // No Flush is called before this look at the table: SetObjectInfo has to bring the new size
    // and time into the stored row itself.
    RefsStdInfo1 info{};
    ASSERT_TRUE(StoredStdInfo(v.Ctx(), file->FileTable(), &info));
    v.Ctx()->Commit(false);
    EXPECT_EQ(info.FileSize, 70000u);
    EXPECT_EQ(info.LastWriteTime, uint64_t(v.clock.now));

    // Growing again: the bytes added read as zeros, although the kept
    // cluster still holds the old bytes past the cut.
    change.dataSize = 150000;
    ASSERT_EQ(file->SetObjectInfo(&change, kSetDataSize), api::kOk);
    // The expected content is 70000 old bytes and 80000 zeros. The stretch from 70000 to 131072
    // lies in the kept cluster, and zeros there show that the old tail was not brought back.
    std::vector<uint8_t> grown(data.begin(), data.begin() + 70000);
    grown.resize(150000, 0);
    EXPECT_EQ(ReadAll(v, file, 0, 200000), grown) << "a size change exposed old bytes";
    // Back to 70000, so the refused change that follows has a known size to leave untouched.
    change.dataSize = 70000;
    ASSERT_EQ(file->SetObjectInfo(&change, kSetDataSize), api::kOk);

    // More than the volume holds: the framework's no-space answer, and the
    // size stays what it was.
    change.dataSize = uint64_t{1} << 30;
    EXPECT_EQ(file->SetObjectInfo(&change, kSetDataSize), api::kErrFormatLimit);
    uint64_t size = 0;
    ASSERT_EQ(file->GetSize(&size, nullptr, nullptr), api::kOk);
    EXPECT_EQ(size, 70000u);
    EXPECT_EQ(ReadAll(v, file, 0, 70000), std::vector<uint8_t>(data.begin(), data.begin() + 70000));
    file->Release();
    root->Release();
}

TEST(Refs1RecordFile, LastReferenceOfADeletedFileRemovesIt) {
    Volume v;
    ASSERT_NE(v.volume, nullptr);
    CFileReFsRecord1* root = v.NewDirectory(kRefs1RootDirectory);
    CFileReFsRecord1* keep = v.NewFile(root, "keep");
    const std::vector<uint8_t> kept = Pattern(70000, 3);
    ASSERT_EQ(WriteAll(v, keep, 0, kept), api::kOk);
    // The baseline count is taken after checkpoints, so the space used by "keep" is already in it
    // and the later difference belongs to "doomed".
    ASSERT_EQ(v.volume->Checkpoint(v.Ctx(), 1, nullptr, 0), api::kOk);
    ASSERT_EQ(v.volume->Checkpoint(v.Ctx(), 1, nullptr, 0), api::kOk);
    const uint64_t freeBefore = v.volume->FreeCount();

    CFileReFsRecord1* file = v.NewFile(root, "doomed");
    // A copy of the id, as it is still needed for the lookup after the record has been released.
    const SmsBigIdentifier1 id = file->Id();
    ASSERT_EQ(WriteAll(v, file, 0, Pattern(3 * 1024 * 1024, 4)), api::kOk);
    ASSERT_EQ(v.volume->Checkpoint(v.Ctx(), 1, nullptr, 0), api::kOk);
    const uint64_t afterWrite = v.volume->FreeCount();
    // The free count is in blocks of 16 KiB, 64 MiB / 4096. The 3 MiB written are 3 * 64 = 192
    // blocks, and the count must fall by more than that because tables take space too.
    EXPECT_LT(afterWrite + 3 * 64, freeBefore) << "the data took no space";
    RefsNameKey1* nameKey =
        Refs1MakeNameKey(v.services.mm, kRefs1NameFile, Units("doomed").data(), 6);

    file->MarkDeleted();
    // A second reference next to the one from NewFile. It lets the test flush once for a reference
    // that is not the last.
    file->AddRef();
    // The second argument works as the number of references about to close. With 1 of them the
    // name row must stay, although the file is already marked deleted.
    ASSERT_EQ(file->Flush(v.Ctx(), 1), api::kOk);
    Result status = api::kOk;
    RowValue(v.Ctx(), root->DirectoryTable(), nameKey->Key(), &status);
    EXPECT_EQ(status, api::kOk) << "removed before its last reference closed";
    v.Ctx()->Commit(false);
    // Now all references are counted as closing, and this flush removes the rows. It runs before
    // the releases because it needs the record, and its changes are committed first.
    ASSERT_EQ(file->Flush(v.Ctx(), file->RefCount()), api::kOk) << v.services.Lines();
    ASSERT_EQ(v.Ctx()->Commit(false), api::kOk);
    // Two releases, one for NewFile's reference and one for AddRef.
    file->Release();
    file->Release();

    RowValue(v.Ctx(), root->DirectoryTable(), nameKey->Key(), &status);
    EXPECT_EQ(status, api::kNtNotFound) << "the name row is left";
    SmsLookupStack1* stack = nullptr;
    ASSERT_EQ(v.Ctx()->PopLookupStack(&stack), api::kOk);
    CmsRow row;
    EXPECT_EQ(root->RefsFindFileId(v.Ctx(), id, stack, &row), api::kNtNotFound)
        << "the file-id row is left";
    // The pins held through the stack are dropped before the stack goes back to the context for
    // reuse. This is done although the lookup found nothing.
    root->DirectoryTable()->UnpinInIndex(v.Ctx(), stack, api::kOk);
    v.Ctx()->PushLookupStack(stack);
    v.Ctx()->Commit(false);
    Refs1FreeNameKey(v.services.mm, nameKey);
    // The clusters come back once the directory's trees and the checkpoints
    // that free them are written: to the directory's own allocator, so the
    // same amount written again takes nothing more from the volume.
    ASSERT_EQ(root->FlushIndex(v.Ctx(), 3), api::kOk);
    ASSERT_EQ(v.Ctx()->Commit(false), api::kOk);
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(v.volume->Checkpoint(v.Ctx(), 1, nullptr, 0), api::kOk);
    }
    CFileReFsRecord1* again = v.NewFile(root, "again");
    ASSERT_EQ(WriteAll(v, again, 0, Pattern(3 * 1024 * 1024, 5)), api::kOk);
    ASSERT_EQ(v.volume->Checkpoint(v.Ctx(), 1, nullptr, 0), api::kOk);
    // Compared with afterWrite, not freeBefore, as the freed clusters stay with the directory. Had
    // they not been freed, the second 3 MiB would take about 192 more blocks, far beyond the 8
    // allowed for table changes.
    EXPECT_GE(v.volume->FreeCount() + 8, afterWrite)
        << "the deleted file's clusters were not freed";
    again->Release();
    // The other file is untouched.
    EXPECT_EQ(ReadAll(v, keep, 0, kept.size()), kept);
    keep->Release();
    root->Release();

    v.Restart();
    ASSERT_NE(v.volume, nullptr);
    root = v.OpenDirectory(kRefs1RootDirectory);
    // Passing status keeps OpenFile from reporting the failed open as a test failure by itself.
    CFileReFsRecord1* gone = v.OpenFile(root, 2, "doomed", &status);
    EXPECT_NE(status, api::kOk) << "the deleted file opened again";
    // OpenFile returns its record even when the open fails, so it has to be released here too.
    gone->Release();
    keep = v.OpenFile(root, 1, "keep");
    EXPECT_EQ(ReadAll(v, keep, 0, kept.size()), kept);
    keep->Release();
    root->Release();
}

}  // namespace

namespace {

// A volume whose writes are suppressed (a check, a survey) keeps nothing in
// memory only: object changes and growing maps are refused, reads work.
TEST(Refs1RecordFile, ChangesAreRefusedOnAVolumeThatMayNotWrite) {
    Volume v;
    ASSERT_NE(v.volume, nullptr);
    CFileReFsRecord1* root = v.NewDirectory(kRefs1RootDirectory);
    CFileReFsRecord1* file = v.NewFile(root, "ro");
    const std::vector<uint8_t> data = Pattern(5000, 9);
    ASSERT_EQ(WriteAll(v, file, 0, data), api::kOk);
    // Set only after the file's data is committed, so there is something to read while changes are
    // refused.
    v.volume->SetVolumeFlags(kRefs1WritesSuppressed);
    FileInfo change{};
    change.dataSize = 1;
    change.attributes = kRefs1AttrHidden;
    // Two changes in one call. The checks of size and attributes further down show that neither
    // was applied in part.
    EXPECT_EQ(file->SetObjectInfo(&change, kSetDataSize | kSetAttributes), api::kErrReadOnly);
    MapInfo map{};
    // 1 MiB reaches far past the 5000 bytes written, so this map would need new clusters. The
    // plain map on the next line covers existing data and succeeds.
    EXPECT_EQ(file->GetMapEx(0, 1 << 20, kRefs1MapAllocate, &map), api::kErrReadOnly);
    EXPECT_EQ(file->GetMapEx(0, 100, 0, &map), api::kOk);
    EXPECT_EQ(file->FileSize, data.size());
    EXPECT_EQ(file->Attributes, kRefs1AttrArchive);
    EXPECT_EQ(ReadAll(v, file, 0, data.size()), data);
    // Cleared before the test ends, because the Volume destructor shuts the volume down with
    // writes allowed and expects success.
    v.volume->ClearVolumeFlags(kRefs1WritesSuppressed);
    file->Release();
    root->Release();
}

}  // namespace

namespace {

// A user file whose stored link count is 0 is damage: its open fails.
TEST(Refs1RecordFile, LinkCountZeroFailsAFileOpen) {
    Volume v;
    ASSERT_NE(v.volume, nullptr);
    CFileReFsRecord1* root = v.NewDirectory(kRefs1RootDirectory);
    CFileReFsRecord1* file = v.NewFile(root, "zero");
    const uint16_t zero = 0;
    // Overwrites just the two bytes of the count in the table's root data, leaving the rest of the
    // standard information valid, so only the zero count can make the open fail.
    ASSERT_EQ(
        file->FileTable()->UpdateDataWithRoot(v.Ctx(), &zero, 2, offsetof(RefsStdInfo1, LinkCount)),
        api::kOk);
    ASSERT_EQ(v.Ctx()->Commit(false), api::kOk);
    file->Release();
    root->Release();
    // The open below has to read the changed count back from the device.
    v.Restart();
    ASSERT_NE(v.volume, nullptr);
    root = v.OpenDirectory(kRefs1RootDirectory);
    Result status = api::kOk;
    CFileReFsRecord1* again = v.OpenFile(root, 1, "zero", &status);
    EXPECT_EQ(status, api::kErrInvalid);
    // The record of the failed open is still the caller's to release.
    again->Release();
    root->Release();
}

}  // namespace
