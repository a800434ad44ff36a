// File records on a started volume: directories and files made through
// their records, loaded again from the rows they wrote after a new start,
// shared through the volume's record tree, and moved between directories.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_record.h"
#include "vozd/src/refs/refs3/refs3_schema.h"
#include "vozd/src/refs/refs3/refs3_stream.h"
#include "vozd/src/refs/refs3/refs3_table.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"
#include "vozd/src/refs/refs3/tests/refs3_started_kit.h"

namespace {

using namespace VOZD;

// Widens each byte to one unit and decodes nothing, so it suits ASCII text. The cast to unsigned
// char keeps bytes from 0x80 up from being sign-extended.
std::u16string U(const char* text) {
    std::u16string s;
    for (; *text != 0; ++text) {
        s.push_back(char16_t(static_cast<unsigned char>(*text)));
    }
    return s;
}

// The pointer is borrowed from the string, which has to stay alive and unchanged while a call uses
// it.
const uint16_t* Units(const std::u16string& s) {
    return reinterpret_cast<const uint16_t*>(s.data());
}

// Gives each test a started volume with the cluster size of the parameter. Records are reached
// through Directory and File, which note every reference in m_held, and a test gives them back
// with Drop. Rows are written through the one context m_v->ctx, and a test commits before it shuts
// the volume down.
class RecordStarted : public ::testing::TestWithParam<uint32_t> {
protected:
    void SetUp() override {
        refs3_test::StartedOptions options;
        options.clusterSize = GetParam();
        m_v = std::make_unique<refs3_test::StartedVolume>(options);
        ASSERT_TRUE(m_v->ok());
        ASSERT_EQ(m_v->Create(), api::kOk) << m_v->services.Lines();
        // The volume is stopped after its creation and started again, so that tests work on what a
        // start reads from the device and not on the state that creation left in memory.
        ASSERT_EQ(m_v->Shutdown(), api::kOk);
        Mount(false);
    }
    // A start, and the volume's own table kinds as the file system's
    // start registers them.
    void Mount(bool readOnly) {
        ASSERT_EQ(m_v->Mount(readOnly), api::kOk) << m_v->services.Lines();
        m_v->fs->GetSchemaTable()->InitializeRefsSchemas(m_v->ctx);
    }
    void TearDown() override {
        // SetUp can end early, so there may be no volume or no started file system to take down.
        if (m_v != nullptr && m_v->fs != nullptr) {
            // What a failed step left m_held goes first, children before
            // their parents.
            const bool clean = m_held.empty();
            if (!clean) {
                // The abort comes before the drops because Drop flushes through the same context,
                // which may still carry the changes of the failed step.
                m_v->ctx->Abort();
            }
            while (!m_held.empty()) {
                // The newest reference goes first. A file is taken after its directory, so walking
                // backwards releases it before its parent.
                Drop(m_held.back());
            }
            if (clean) {
                // The count is checked when the test itself gave everything back. After a failed
                // step the leftovers would add nothing but noise to the first failure.
                EXPECT_EQ(m_v->fs->GetOpenRecordCount(), 0u);
            }
            m_v->Shutdown();
        }
    }

    // Notes one entry for each reference taken, so a record that was opened twice stands in the
    // list twice. A null result is passed through for the caller to check and is not noted.
    CFileReFsRecord* Hold(CFileReFsRecord* r) {
        if (r != nullptr) {
            m_held.push_back(r);
        }
        return r;
    }
    // A holder lets go as the framework's close does: a flush first, so
    // that no changed page of the record's tables outlives them.
    int32_t Drop(CFileReFsRecord* r) {
        // Searches from the end, so that of two entries for one record the later one goes and the
        // earlier one keeps its place in the release order.
        for (size_t i = m_held.size(); i-- > 0;) {
            if (m_held[i] == r) {
                m_held.erase(m_held.begin() + long(i));
                // While others hold the record no flush is needed, as the last one does it. An
                // unlinked record is left out because flushing it deletes its rows, as
                // DeletedObjectsLeaveNoRows shows.
                if (r->RefCount() == 1 && !r->IsUnlinked()) {
                    EXPECT_EQ(r->Flush(m_v->ctx, 0), api::kOk) << m_v->services.Lines();
                }
                // Gives the references that remain, so 0 tells the test that the record is gone.
                // The entry was erased before this, and the list never keeps a pointer to a freed
                // record.
                return r->Release();
            }
        }
        ADD_FAILURE() << "not m_held";
        // No count of references is negative, so a comparison with an expected count fails as
        // well.
        return -1;
    }
    // One raw pointer for each reference still to be given back, in the order they were taken.
    std::vector<CFileReFsRecord*> m_held;

    // A directory record: made (existing false) or opened.
    CFileReFsRecord* Directory(uint64_t high, const char* name, bool existing) {
        // A directory's identifier has a low half of 0 and carries its number in the high half.
        // Files use the low half for their own number.
        CFileReFsRecord* dir = Hold(m_v->fs->CreateFileReFsRecord(SmsBigIdentifier{0, high}));
        EXPECT_NE(dir, nullptr);
        const std::u16string n = U(name);
        EXPECT_EQ(dir->Create(0, Units(n), uint32_t(n.size())), api::kOk);
        // The table and the parent are both null here, while File passes those of its directory.
        api::Result st = dir->Init(m_v->ctx, Units(n), uint32_t(n.size()), nullptr, existing, false,
                                   nullptr, false);
        EXPECT_EQ(st, api::kOk) << m_v->services.Lines();
        // An opened directory already has its index in its rows, so the index is made just for a
        // new one.
        if (!existing && st == api::kOk) {
            EXPECT_EQ(dir->CreateIndex(m_v->ctx), api::kOk);
        }
        // The commit closes the step, so a later abort in TearDown does not take the directory
        // away with the failed changes.
        EXPECT_EQ(m_v->ctx->Commit(), api::kOk);
        return dir;
    }

    // A file record in `dir` with number `number`: made with a data stream,
    // its file-id row and the directory's next number, or opened.
    CFileReFsRecord* File(CFileReFsRecord* dir, uint64_t number, const char* name, bool existing) {
        // The file's identifier joins its number with the high half of its directory: number 1 in
        // 0x800 is {1, 0x800}.
        CFileReFsRecord* file =
            Hold(m_v->fs->CreateFileReFsRecord(SmsBigIdentifier{number, dir->Id().High}));
        EXPECT_NE(file, nullptr);
        const std::u16string n = U(name);
        // An existing file is loaded by Init2 from its rows, its stream included, so none of the
        // steps below may run for it.
        if (existing) {
            EXPECT_EQ(file->Init2(m_v->ctx, Units(n), uint32_t(n.size()), dir), api::kOk)
                << m_v->services.Lines();
            return file;
        }
        EXPECT_EQ(file->Create(0, Units(n), uint32_t(n.size())), api::kOk);
        EXPECT_EQ(file->Init(m_v->ctx, Units(n), uint32_t(n.size()), dir->DirectoryTable(), false,
                             true, dir, false),
                  api::kOk)
            << m_v->services.Lines();
        CmsStream* stream = nullptr;
        const CmsKey key = CFileReFsRecord::s_DataStreamKey.Key();
        // The stream is made in the file's own table under the key of the unnamed data attribute
        // and takes the file's number as its identifier.
        EXPECT_EQ(file->RecordTable()->MsCreateStream(&stream, m_v->ctx, &key, number,
                                                      kRefs3StreamCreate, 0),
                  api::kOk)
            << m_v->services.Lines();
        // Linked before the next step, which is given no stream of its own.
        file->LinkStream(stream, true);
        // The stream's row, then its index in it.
        EXPECT_EQ(file->RefsInsertStreamAttribute(m_v->ctx, 0), api::kOk) << m_v->services.Lines();
        EXPECT_EQ(stream->InitializeEmptyStream(m_v->ctx), api::kOk) << m_v->services.Lines();
        // This row lets the directory find the name by the number. Without it the lookup in
        // FileIdRow would fail for this file.
        EXPECT_EQ(dir->RefsCreateFileId2(m_v->ctx, file->NameKey(), nullptr, number), api::kOk);
        // The next number only ever rises. Making number 2 while the next is 2 gives 3, and making
        // number 1 while the next is already 5 leaves 5.
        if (dir->NextFileNumber <= number) {
            dir->NextFileNumber = number + 1;
        }
        EXPECT_EQ(m_v->ctx->Commit(), api::kOk);
        return file;
    }

    // The file-id row of `number` in dir: kind, name units or target.
    bool FileIdRow(CFileReFsRecord* dir, uint64_t number, Refs3FileIdView* view,
                   std::vector<uint8_t>* copy) {
        // The lookup stack is borrowed from the context and keeps the row found with it pinned. It
        // has to go back on both outcomes, cleaned before it is pushed.
        SmsLookupStack* stack = nullptr;
        if (m_v->ctx->PopLookupStack(&stack) != api::kOk) {
            return false;
        }
        CmsRow row;
        // The number alone is the key here, so the high half is 0 and not the number of the
        // directory.
        const api::Result st =
            dir->RefsFindFileId(m_v->ctx, SmsBigIdentifier{number, 0}, stack, &row);
        bool ok = st == api::kOk;
        if (ok) {
            // Copied while the row is still pinned, because its bytes are not to be used after the
            // stack is cleaned up.
            copy->assign(row.Value, row.Value + row.ValueLength);
        }
        m_v->ctx->CleanupLookupStack(stack);
        m_v->ctx->PushLookupStack(stack);
        // A failed lookup leaves the caller's copy as it was, so ok is tested first and old bytes
        // are not parsed again. The caller keeps copy alive as long as it uses the view.
        return ok && Refs3ParseFileIdRow(copy->data(), uint32_t(copy->size()), view);
    }

    // Owns the volume, its file system and its context. The records in m_held belong to that file
    // system, so they are released before Shutdown.
    std::unique_ptr<refs3_test::StartedVolume> m_v;
};

TEST_P(RecordStarted, RecordsComeBackFromTheirRowsAfterANewStart) {
    const uint64_t stamp = 0x01D0000000001234;
    // Three whole clusters and a part of a fourth: 12388 bytes with clusters of 4096 and 196708
    // with clusters of 65536.
    std::vector<uint8_t> data(3 * GetParam() + 100);
    for (size_t i = 0; i < data.size(); ++i) {
        // As 7 is odd, the pattern passes through all 256 byte values before it repeats, and a
        // read shifted by a few bytes would not compare equal.
        data[i] = uint8_t(i * 7 + 1);
    }
    {
        CFileReFsRecord* dir = Directory(0x800, "d", false);
        EXPECT_TRUE(dir->IsDirectory());
        EXPECT_EQ(dir->NextFileNumber, 1u);
        CFileReFsRecord* file = File(dir, 1, "file.bin", false);
        uint64_t done = 0;
        ASSERT_EQ(file->Write(m_v->ctx, 0, data.data(), data.size(), &done), api::kOk)
            << m_v->services.Lines();
        EXPECT_EQ(done, data.size());
        // The cached sizes follow the stream.
        EXPECT_EQ(file->Size, data.size());
        EXPECT_GE(file->AllocatedSize, data.size());
        MapInfo map{};
        ASSERT_EQ(file->GetMapEx(0, data.size(), 1, &map), api::kOk) << m_v->services.Lines();
        // The start of the file has to map to a real place on the device, since the write above
        // has filled it.
        EXPECT_GT(map.length, 0u);
        EXPECT_NE(map.deviceOffset, kMapHole);
        // Only a directory has an index to flush.
        EXPECT_EQ(file->FlushIndex(m_v->ctx, 1, nullptr), api::kNtFileClosed);
        EXPECT_EQ(dir->FlushIndex(m_v->ctx, 1, nullptr), api::kOk) << m_v->services.Lines();
        // Changing the fields alters nothing on disk by itself. RefsUpdateStandardInformation
        // stores them and clears the dirty mark, and the commit then makes them part of the
        // volume.
        file->CreationTime = stamp;
        file->Attributes |= kRefs3AttrHidden;
        ASSERT_EQ(file->RefsUpdateStandardInformation(m_v->ctx), api::kOk);
        EXPECT_FALSE(file->IsDirty());
        ASSERT_EQ(dir->RefsUpdateStandardInformation(m_v->ctx), api::kOk);
        ASSERT_EQ(m_v->ctx->Commit(), api::kOk);
        EXPECT_EQ(file->Parent(), dir);
        // The file goes before the directory because it holds a reference to it.
        Drop(file);
        Drop(dir);
    }
    ASSERT_EQ(m_v->Shutdown(), api::kOk) << m_v->services.Lines();
    // Read-only, so all that is checked from here on has to come from the rows written before the
    // shutdown.
    Mount(true);

    CFileReFsRecord* dir = Directory(0x800, "d", true);
    EXPECT_EQ(dir->Attributes & kRefs3AttrDirectoryIndex, kRefs3AttrDirectoryIndex);
    EXPECT_EQ(dir->LinkCount, 1);
    // The entry row decodes to the file's identifier and sizes.
    {
        const std::u16string n = U("file.bin");
        // The key of the entry: key type and name kind as two units, then the name, 4 + 16 = 20
        // bytes for "file.bin".
        std::vector<uint8_t> key(4 + n.size() * 2);
        const uint16_t head[2] = {kRefs3KeyName, kRefs3NameFile};
        std::memcpy(key.data(), head, 4);
        std::memcpy(key.data() + 4, n.data(), n.size() * 2);
        SmsLookupStack* stack = nullptr;
        ASSERT_EQ(m_v->ctx->PopLookupStack(&stack), api::kOk);
        CmsRow row;
        const CmsKey probe{uint32_t(key.size()), key.data()};
        // Has to stop the test on failure, as the row is used right after it and holds nothing if
        // the key was not found.
        ASSERT_EQ(dir->DirectoryTable()->PinRow(m_v->ctx, &probe, kRefs3FullKeyLookupFlags, &row,
                                                stack, nullptr),
                  api::kOk);
        // Starts as null with size 0, and the call allocates the buffer from the directory's
        // memory manager. The test owns it afterwards and frees it through the same manager.
        RefsComposeEntry* entry = nullptr;
        uint32_t size = 0;
        EXPECT_EQ(dir->ReallocateAndCopyIndexEntryIntoBuffer(m_v->ctx, row, &entry, &size),
                  api::kOk);
        // The row may be unpinned before the entry is looked at, because the entry is a copy in
        // its own buffer.
        m_v->ctx->CleanupLookupStack(stack);
        m_v->ctx->PushLookupStack(stack);
        ASSERT_NE(entry, nullptr);
        EXPECT_GE(size, kRefs3ComposeEntryFixed + n.size() * 2 + kRefs3ComposeEntrySpare);
        EXPECT_EQ(entry->IdLow, 1u);
        EXPECT_EQ(entry->IdHigh, 0x800u);
        EXPECT_EQ(entry->Size, data.size());
        EXPECT_EQ(entry->CreationTime, stamp);
        EXPECT_EQ(entry->NameBytes, n.size() * 2);
        EXPECT_EQ(std::memcmp(entry->Name, n.data(), n.size() * 2), 0);
        dir->MemoryManager()->Free(entry);
    }
    Refs3FileIdView view{};
    std::vector<uint8_t> copy;
    ASSERT_TRUE(FileIdRow(dir, 1, &view, &copy));
    EXPECT_EQ(view.Kind, kRefs3FileIdName);
    // The eight units of "file.bin".
    EXPECT_EQ(view.Units, 8u);

    CFileReFsRecord* file = File(dir, 1, "file.bin", true);
    EXPECT_EQ(file->CreationTime, stamp);
    EXPECT_EQ(file->Attributes & kRefs3AttrHidden, kRefs3AttrHidden);
    EXPECT_EQ(file->CurrentFileNumber, 1u);
    // Zero means that the file was never moved out of the directory it was made in.
    EXPECT_EQ(file->HomeDirectory, 0u);
    ASSERT_NE(file->DataStream(), nullptr);
    EXPECT_EQ(file->StreamCount(), 1u);
    EXPECT_EQ(file->Size, data.size());
    // Reads stop at the size.
    std::vector<uint8_t> back(data.size() + 50, 0xEE);
    uint64_t got = 0;
    ASSERT_EQ(file->Read(m_v->ctx, 0, back.data(), back.size(), &got), api::kOk)
        << m_v->services.Lines();
    EXPECT_EQ(got, data.size());
    // Cut to the bytes that were read, so that the comparison below covers both the length and the
    // content.
    back.resize(size_t(got));
    EXPECT_EQ(back, data);
    FileInfo info{};
    ASSERT_EQ(file->GetObjectInfo(m_v->ctx, &info), api::kOk);
    EXPECT_EQ(info.objectId, (SmsBigIdentifier{1, 0x800}).Pack());
    EXPECT_EQ(info.dataSize, data.size());
    EXPECT_EQ(info.driverValue64[0], data.size());
    EXPECT_EQ(info.attributes & kRefs3AttrIntegrity, 0u);
    EXPECT_EQ(info.creationTime, stamp);
    EXPECT_EQ(info.links, 1);
    EXPECT_EQ(info.attributes & 0x4000000u, 0x4000000u);
    EXPECT_EQ(info.attributes & kRefs3AttrDirectory, 0u);
    // A read-only start writes nothing: a flush has nothing to do and a
    // change is refused, not reported as stored.
    const int64_t writes = m_v->device->writes;
    // Without the mark the flush would have nothing to store anyway, and its success would prove
    // little.
    file->MarkDirty();
    EXPECT_EQ(file->Flush(m_v->ctx, 0), api::kOk);
    FileInfo change{};
    change.attributes = kRefs3AttrHidden;
    EXPECT_EQ(file->SetObjectInfo(&change, 0x80), api::kErrReadOnly);
    EXPECT_EQ(m_v->device->writes, writes);
    Drop(file);
    Drop(dir);
}

TEST_P(RecordStarted, OpenersShareOneRecord) {
    CFileReFsRecord* dir = Directory(0x800, "d", false);
    // The same identifier gives the same object with one more reference and not a second record,
    // so both holders see one set of cached fields.
    CFileReFsRecord* again = Hold(m_v->fs->CreateFileReFsRecord(SmsBigIdentifier{0, 0x800}));
    EXPECT_EQ(again, dir);
    EXPECT_EQ(dir->RefCount(), 2);
    CFileReFsRecord* file = File(dir, 1, "a", false);
    // The child holds its parent.
    EXPECT_EQ(dir->RefCount(), 3);
    EXPECT_EQ(m_v->fs->GetOpenRecordCount(), 2u);
    // Ids close to each other stay apart in the tree.
    std::vector<CFileReFsRecord*> records;
    // 38 numbers in two directories make 76 records with neighbouring keys, which together with
    // dir and file gives 78 open records.
    for (uint64_t lo = 2; lo < 40; ++lo) {
        records.push_back(Hold(m_v->fs->CreateFileReFsRecord(SmsBigIdentifier{lo, 0x800})));
        records.push_back(Hold(m_v->fs->CreateFileReFsRecord(SmsBigIdentifier{lo, 0x801})));
    }
    EXPECT_EQ(m_v->fs->GetOpenRecordCount(), 2u + records.size());
    // The two directories alternate in the vector, so the record {lo, 0x801} stands at an odd
    // place: lo = 5 is at (5 - 2) * 2 + 1 = 7. The lookup adds no reference, since the drops below
    // still end at 0.
    for (uint64_t lo = 2; lo < 40; ++lo) {
        EXPECT_EQ(m_v->fs->FindFileReFsRecord(SmsBigIdentifier{lo, 0x801}),
                  records[(lo - 2) * 2 + 1]);
    }
    EXPECT_EQ(m_v->fs->FindFileReFsRecord(SmsBigIdentifier{1, 0x800}), file);
    for (CFileReFsRecord* r : records) {
        // These records were never initialised, and the flush in Drop still has to succeed for
        // them.
        EXPECT_EQ(Drop(r), 0);
    }
    EXPECT_EQ(Drop(file), 0);
    // Releasing the file also gave back its reference to the directory, so 3 became 2.
    EXPECT_EQ(dir->RefCount(), 2);
    // Both names stand for one pointer, and Drop takes one entry for it off the list. The other
    // reference keeps the record findable.
    EXPECT_EQ(Drop(again), 1);
    EXPECT_EQ(m_v->fs->FindFileReFsRecord(SmsBigIdentifier{0, 0x800}), dir);
    EXPECT_EQ(Drop(dir), 0);
    EXPECT_EQ(m_v->fs->FindFileReFsRecord(SmsBigIdentifier{0, 0x800}), nullptr);
}

TEST_P(RecordStarted, AMovedFileKeepsItsIdentifierAndComesHome) {
    CFileReFsRecord* home = Directory(0x800, "home", false);
    CFileReFsRecord* second = Directory(0x801, "second", false);
    CFileReFsRecord* third = Directory(0x802, "third", false);
    // Raised so that the file gets another number in each directory: 5 in the second and 9 in the
    // third. With equal numbers a mix-up of home and current number would pass unseen.
    second->NextFileNumber = 5;
    third->NextFileNumber = 9;
    CFileReFsRecord* file = File(home, 1, "f", false);
    const std::u16string moved = U("moved");

    struct Step {
        CFileReFsRecord* target;
        uint64_t current, homeNumber, homeDirectory;
        // The owning directory's row under the home number.
        uint16_t ownerKind;
        SmsBigIdentifier forward;
    };
    // The file {1, 0x800} first becomes number 5 in 0x801, and row 1 of its home forwards to {5,
    // 0x801}. The next move points the same row straight at {9, 0x802}, with no chain through the
    // second directory. Back home it is number 1 again, the home fields return to 0 and the row
    // holds a name once more.
    const Step steps[] = {
        {second, 5, 1, 0x800, kRefs3FileIdForward, {5, 0x801}},
        {third, 9, 1, 0x800, kRefs3FileIdForward, {9, 0x802}},
        {home, 1, 0, 0, kRefs3FileIdName, {}},
    };
    CFileReFsRecord* from = home;
    uint64_t fromNumber = 1;
    for (const Step& s : steps) {
        // The owning directory is passed in each move, whichever directory the file lies in,
        // because its row for the file has to change every time.
        ASSERT_EQ(
            file->RefsMoveFile(m_v->ctx, s.target, home, Units(moved), uint32_t(moved.size())),
            api::kOk)
            << m_v->services.Lines();
        ASSERT_EQ(m_v->ctx->Commit(), api::kOk);
        // The identifier stays the one the file was made with, so the record keeps its place in
        // the record tree through all moves.
        EXPECT_EQ(file->Id(), (SmsBigIdentifier{1, 0x800}));
        EXPECT_EQ(file->Parent(), s.target);
        EXPECT_EQ(file->CurrentFileNumber, s.current);
        EXPECT_EQ(file->HomeFileNumber, s.homeNumber);
        EXPECT_EQ(file->HomeDirectory, s.homeDirectory);
        RefsStdInfo info{};
        // Reads the stored information back, to show that the move wrote the new numbers and did
        // not just change the cached fields.
        ASSERT_EQ(file->RefsGetStandardInfo(m_v->ctx, &info), api::kOk);
        EXPECT_EQ(info.FileNumber, s.current);
        EXPECT_EQ(info.HomeFileNumber, s.homeNumber);
        EXPECT_EQ(info.HomeDirectory, s.homeDirectory);
        Refs3FileIdView view{};
        std::vector<uint8_t> copy;
        ASSERT_TRUE(FileIdRow(home, 1, &view, &copy));
        EXPECT_EQ(view.Kind, s.ownerKind);
        if (s.ownerKind == kRefs3FileIdForward) {
            EXPECT_EQ(view.Target, s.forward);
        }
        // Coming home takes the old number 1 again and no new one, so the next number is checked
        // for the other two directories only.
        if (s.target != home) {
            ASSERT_TRUE(FileIdRow(s.target, s.current, &view, &copy));
            EXPECT_EQ(view.Kind, kRefs3FileIdName);
            EXPECT_EQ(view.Units, moved.size());
            EXPECT_EQ(s.target->NextFileNumber, s.current + 1);
        }
        // The directory left behind keeps no row for the guest.
        if (from != home) {
            EXPECT_FALSE(FileIdRow(from, fromNumber, &view, &copy));
        }
        from = s.target;
        fromNumber = s.current;
    }
    // The entry key follows the name.
    EXPECT_EQ(file->NameKey()->Units(), moved.size());
    Drop(file);
    Drop(third);
    Drop(second);
    Drop(home);
}

TEST_P(RecordStarted, NamedStreamsAndLinksOfAPlainFileAreEmpty) {
    CFileReFsRecord* dir = Directory(0x800, "d", false);
    CFileReFsRecord* file = File(dir, 1, "plain", false);
    // Nonzero starting values show that the calls really store the zeros and do not leave the
    // variables alone.
    uint32_t length = 99;
    uint32_t count = 99;
    uint8_t kind = 0;
    EXPECT_EQ(file->ListStreams(nullptr, 0, &length, &count, &kind), api::kOk);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(count, 0u);
    // Kind 2 stands for names in two-byte units. Kind 1, used for the literals below, takes them
    // as UTF-8 bytes.
    EXPECT_EQ(kind, 2);
    char target[64];
    uint32_t got = 99;
    EXPECT_EQ(file->ReadSymLink(target, sizeof(target), &got), api::kOk);
    EXPECT_EQ(got, 0u);
    // Even without a target the buffer gets its terminating zero, so a caller may print it.
    EXPECT_EQ(target[0], 0);
    uint32_t done = 0;
    uint8_t buffer[8];
    EXPECT_EQ(file->ReadStream(1, "s", 1, 0, buffer, sizeof(buffer), &done), api::kNtNotFound);
    // 598 units are 1196 bytes. The name is refused for its length and not reported as missing.
    std::vector<uint16_t> longName(598, 'x');
    EXPECT_EQ(file->ReadStream(2, longName.data(), 598 * 2, 0, buffer, 8, &done),
              api::kErrNameTooLong);
    EXPECT_EQ(file->WriteStream(1, "s", 1), api::kErrNotSupported);
    EXPECT_EQ(file->RemoveStream(1, "", 0), api::kErrInvalid);
    Drop(file);
    Drop(dir);
}

// Rows put straight into a record's or a directory's table.
api::Result PutRow(CmsTrCtx* ctx, CmsBPlusTable* table, const std::vector<uint8_t>& key,
                   const std::vector<uint8_t>& value) {
    // The row only points into the two vectors, which must live until the insert returns. The
    // caller commits.
    const CmsRow row(key.data(), uint32_t(key.size()), value.data(), uint32_t(value.size()));
    // The two sorts of table have different insert calls, and asking the table lets one helper
    // serve record tables and directory tables alike.
    return table->IsMetaTable() ? table->InsertMetaRow(ctx, &row, 90, 0, nullptr, nullptr)
                                : table->AddToIndex(ctx, &row, 90, 0, nullptr, nullptr, nullptr, 0);
}

std::vector<uint8_t> AttributeKey(uint32_t type, const std::u16string& name) {
    // Four bytes of type and two for each unit, so "alpha" gives 14 bytes. An empty name gets two
    // zero bytes, which makes the same six-byte key as Refs3UnnamedAttributeKey.
    std::vector<uint8_t> key(4 + name.size() * 2 + (name.empty() ? 2 : 0), 0);
    std::memcpy(key.data(), &type, 4);
    std::memcpy(key.data() + 4, name.data(), name.size() * 2);
    return key;
}

std::vector<uint8_t> EntryKey(uint16_t kind, const std::u16string& name) {
    // The key under which a directory holds an entry. The kind is part of it, so a file and a
    // directory of the same name have different keys.
    std::vector<uint8_t> key(4 + name.size() * 2);
    const uint16_t head[2] = {kRefs3KeyName, kind};
    std::memcpy(key.data(), head, 4);
    std::memcpy(key.data() + 4, name.data(), name.size() * 2);
    return key;
}

// UTF-8 of a name of the first plane.
std::string Utf8(const std::u16string& name) {
    // Each unit is encoded by itself, with no joining of surrogate pairs. The unit 0xE9 takes the
    // second branch and becomes the bytes C3 A9.
    std::string out;
    for (char16_t c : name) {
        if (c < 0x80) {
            out.push_back(char(c));
        } else if (c < 0x800) {
            out.push_back(char(0xC0 | (c >> 6)));
            out.push_back(char(0x80 | (c & 0x3F)));
        } else {
            out.push_back(char(0xE0 | (c >> 12)));
            out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(char(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

// A resident named-stream value: descriptor at 16 with a 48-byte header,
// the data behind it.
std::vector<uint8_t> NamedStreamValue(const std::string& data) {
    const uint32_t d = 16;
    const uint32_t header = 48;
    const uint32_t length = uint32_t(data.size());
    std::vector<uint8_t> v(d + header + length, 0);
    // The length at byte 4 covers the header and the data but not the 16 bytes before them. For
    // "2" it is 49, in a value of 65 bytes.
    const uint32_t descriptor = header + length;
    std::memcpy(v.data() + 4, &descriptor, 4);
    const uint16_t offset = d;
    std::memcpy(v.data() + 8, &offset, 2);
    std::memcpy(v.data() + d, &header, 4);
    // The data length is written twice, at 12 and at 28 of the descriptor, with the same value as
    // the data is complete.
    std::memcpy(v.data() + d + 12, &length, 4);
    std::memcpy(v.data() + d + 28, &length, 4);
    std::memcpy(v.data() + d + header, data.data(), length);
    return v;
}

// Any result but kOk counts as no row. The stack is cleaned and given back whether or not the row
// was found.
bool HasRow(refs3_test::StartedVolume& v, CmsBPlusTable* table, const std::vector<uint8_t>& key) {
    SmsLookupStack* stack = nullptr;
    if (v.ctx->PopLookupStack(&stack) != api::kOk) {
        return false;
    }
    CmsRow row;
    const CmsKey probe{uint32_t(key.size()), key.data()};
    const api::Result st =
        table->PinRow(v.ctx, &probe, kRefs3FullKeyLookupFlags, &row, stack, nullptr);
    v.ctx->CleanupLookupStack(stack);
    v.ctx->PushLookupStack(stack);
    return st == api::kOk;
}

TEST_P(RecordStarted, NamedStreamsAreListedAndReadFromTheirRows) {
    CFileReFsRecord* dir = Directory(0x800, "d", false);
    CFileReFsRecord* file = File(dir, 1, "f", false);
    const std::u16string alpha = U("alpha");
    const std::u16string be = U("be");
    // The rows are put in by hand because WriteStream does not support writing a named stream.
    ASSERT_EQ(PutRow(m_v->ctx, file->RecordTable(), AttributeKey(0xB0, alpha),
                     NamedStreamValue("first stream")),
              api::kOk);
    ASSERT_EQ(PutRow(m_v->ctx, file->RecordTable(), AttributeKey(0xB0, be), NamedStreamValue("2")),
              api::kOk);
    // Three units but five bytes in UTF-8, so mixing up units and bytes in the name length would
    // fail on this stream.
    ASSERT_EQ(PutRow(m_v->ctx, file->RecordTable(), AttributeKey(0xB0, u"\u00e9t\u00e9"),
                     NamedStreamValue("summer")),
              api::kOk);
    // A reparse-like row after them must not be taken for a stream.
    ASSERT_EQ(
        PutRow(m_v->ctx, file->RecordTable(), AttributeKey(0xC0, u""), std::vector<uint8_t>(24)),
        api::kOk);
    ASSERT_EQ(m_v->ctx->Commit(), api::kOk);

    // Measured: both names with their terminators.
    uint32_t length = 0;
    uint32_t count = 0;
    EXPECT_EQ(file->ListStreams(nullptr, 0, &length, &count, nullptr), api::kOk);
    // (6 + 3 + 4) * 2 = 26 bytes, where the row of type 0xC0 adds nothing.
    EXPECT_EQ(length, (alpha.size() + 1 + be.size() + 1 + 3 + 1) * 2);
    EXPECT_EQ(count, 3u);
    // A zero-byte buffer: the first name's size is counted, then it ends.
    uint8_t none[1];
    EXPECT_EQ(file->ListStreams(none, 0, &length, &count, nullptr), api::kErrMoreData);
    EXPECT_EQ(length, (alpha.size() + 1) * 2);
    // Room for both: names in key order, each NUL-terminated.
    std::vector<uint8_t> out(64, 0xEE);
    EXPECT_EQ(file->ListStreams(out.data(), uint32_t(out.size()), &length, &count, nullptr),
              api::kOk);
    // The length is in bytes, so half of it is the number of units, terminators included.
    std::u16string listed(reinterpret_cast<const char16_t*>(out.data()), length / 2);
    EXPECT_EQ(listed, alpha + u'\0' + be + u'\0' + u"\u00e9t\u00e9" + u'\0');

    struct Case {
        uint8_t kind;
        std::u16string name;
        uint64_t offset;
        uint32_t size;
        api::Result status;
        std::string want;
    };
    // "first stream" has 12 bytes. Offset 6 with size 3 gives "str", and reads that begin at the
    // end or far behind it succeed with no bytes.
    const Case cases[] = {
        {2, alpha, 0, 64, api::kOk, "first stream"},
        {2, alpha, 6, 3, api::kOk, "str"},
        {2, alpha, 12, 8, api::kOk, ""},
        {2, alpha, 400, 8, api::kOk, ""},
        {1, u"be", 0, 8, api::kOk, "2"},
        {1, u"\u00e9t\u00e9", 0, 8, api::kOk, "summer"},
        {2, u"gamma", 0, 8, api::kNtNotFound, ""},
    };
    for (const Case& c : cases) {
        std::vector<char> buffer(c.size + 1, 0);
        uint32_t done = 99;
        const std::string name8 = Utf8(c.name);
        const void* name = c.kind == 2 ? static_cast<const void*>(c.name.data())
                                       : static_cast<const void*>(name8.data());
        // The length is in bytes for both kinds, which for two-byte units is twice their number.
        const uint32_t nameLength = uint32_t(c.kind == 2 ? c.name.size() * 2 : name8.size());
        EXPECT_EQ(
            file->ReadStream(c.kind, name, nameLength, c.offset, buffer.data(), c.size, &done),
            c.status)
            << name8 << " at " << c.offset;
        if (c.status == api::kOk) {
            EXPECT_EQ(std::string(buffer.data(), done), c.want) << name8 << " at " << c.offset;
        }
    }
    // A value whose descriptor leaves it is not a resident stream.
    std::vector<uint8_t> bad = NamedStreamValue("abc");
    const uint32_t huge = 4096;
    // The value has 16 + 48 + 3 = 67 bytes and its descriptor now claims 4096. The stream is found
    // but refused, so the answer differs from that for a missing name.
    std::memcpy(bad.data() + 4, &huge, 4);
    ASSERT_EQ(PutRow(m_v->ctx, file->RecordTable(), AttributeKey(0xB0, U("bad")), bad), api::kOk);
    uint8_t buffer[8];
    uint32_t done = 0;
    EXPECT_EQ(file->ReadStream(1, "bad", 3, 0, buffer, 8, &done), api::kErrNotSupported);
    ASSERT_EQ(m_v->ctx->Commit(), api::kOk);
    Drop(file);
    Drop(dir);
}

TEST_P(RecordStarted, AReparsePointGivesItsLinkTarget) {
    CFileReFsRecord* dir = Directory(0x800, "d", false);
    CFileReFsRecord* file = File(dir, 1, "link", false);
    const std::u16string target = U("target/x");
    // The value: the buffer at 16; a symbolic link's print name at 20 + 0.
    std::vector<uint8_t> value(16 + 20 + target.size() * 2, 0);
    // The word at 8 says where the buffer starts. In it the tag comes first, the length of the
    // print name in bytes is at 14, and its offset at 12 stays 0.
    const uint32_t at = 16;
    std::memcpy(value.data() + 8, &at, 4);
    const uint32_t tag = kRefs3TagSymLink;
    std::memcpy(value.data() + at, &tag, 4);
    const uint16_t nameBytes = uint16_t(target.size() * 2);
    std::memcpy(value.data() + at + 14, &nameBytes, 2);
    std::memcpy(value.data() + at + 20, target.data(), nameBytes);
    ASSERT_EQ(PutRow(m_v->ctx, file->RecordTable(), AttributeKey(0xC0, u""), value), api::kOk);
    ASSERT_EQ(m_v->ctx->Commit(), api::kOk);
    // Set in the cached record, which is where the calls below look for the reparse mark.
    file->Attributes |= kRefs3AttrReparse | kRefs3AttrSparse;

    char out[64];
    uint32_t length = 0;
    ASSERT_EQ(file->ReadSymLink(out, sizeof(out), &length), api::kOk) << m_v->services.Lines();
    EXPECT_EQ(std::string(out), "target/x");
    // The length is that of the converted text, 8 bytes for 8 units, without the terminator.
    EXPECT_EQ(length, 8u);
    // A short buffer still ends with a NUL.
    ASSERT_EQ(file->ReadSymLink(out, 4, &length), api::kOk);
    // Of the four bytes one is kept for the terminator, so three letters remain.
    EXPECT_EQ(std::string(out), "tar");

    FileInfo info{};
    ASSERT_EQ(file->GetObjectInfo(m_v->ctx, &info), api::kOk);
    // The same 4096 is expected with both cluster sizes, and it is not the length of the target.
    EXPECT_EQ(info.dataSize, 4096u);
    EXPECT_EQ(info.attributes & 0x800000u, 0x800000u);
    // The tag is read back by the loader.
    ASSERT_EQ(file->RefsUpdateFcbInfoFromDisk(m_v->ctx, false, nullptr, nullptr), api::kOk);
    EXPECT_EQ(file->ReparseTag, kRefs3TagSymLink);
    Drop(file);
    Drop(dir);
}

TEST_P(RecordStarted, ADirectoryWithoutLinksKeepsWhatItHadCached) {
    CFileReFsRecord* dir = Directory(0x900, "gone", false);
    RefsStdInfo info{};
    ASSERT_EQ(dir->RefsGetStandardInfo(m_v->ctx, &info), api::kOk);
    // Just the stored information loses its link here, and the record's cached fields are left
    // alone.
    info.LinkCount = 0;
    info.CreationTime = 5;
    ASSERT_EQ(dir->SetStdInfo(m_v->ctx, &info, 0), api::kOk);
    // Values that differ from the stored ones, so that a reload which overwrote them would show.
    dir->CreationTime = 77;
    dir->Attributes = 0x1234;
    ASSERT_EQ(dir->RefsUpdateFcbInfoFromDisk(m_v->ctx, false, nullptr, nullptr), api::kOk);
    EXPECT_EQ(dir->CreationTime, 77u);
    EXPECT_EQ(dir->Attributes, 0x1234u);
    // The link count is the exception: it is taken from disk even though the other fields are
    // kept.
    EXPECT_EQ(dir->LinkCount, 0);
    // With its link it loads: times from disk, the directory mark set.
    info.LinkCount = 1;
    ASSERT_EQ(dir->SetStdInfo(m_v->ctx, &info, 0), api::kOk);
    ASSERT_EQ(dir->RefsUpdateFcbInfoFromDisk(m_v->ctx, false, nullptr, nullptr), api::kOk);
    EXPECT_EQ(dir->CreationTime, 5u);
    EXPECT_EQ(dir->Attributes & kRefs3AttrDirectoryIndex, kRefs3AttrDirectoryIndex);
    ASSERT_EQ(m_v->ctx->Commit(), api::kOk);
    Drop(dir);
}

TEST_P(RecordStarted, DeletedObjectsLeaveNoRows) {
    CFileReFsRecord* dir = Directory(0x800, "d", false);
    CFileReFsRecord* kept = File(dir, 1, "kept", false);
    CFileReFsRecord* file = File(dir, 2, "gone", false);
    // Both keys are built before the deletion, so that the same bytes are looked up before and
    // after it.
    const std::vector<uint8_t> goneKey = EntryKey(kRefs3NameFile, U("gone"));
    const std::vector<uint8_t> keptKey = EntryKey(kRefs3NameFile, U("kept"));
    ASSERT_TRUE(HasRow(*m_v, dir->DirectoryTable(), goneKey));
    // Unlinked while open: the last holder's flush removes it.
    file->SetState(kRefs3RecUnlinked);
    ASSERT_EQ(file->Flush(m_v->ctx, file->RefCount()), api::kOk) << m_v->services.Lines();
    // The mark is cleared once the rows are gone, so a further flush does not try to delete them
    // again.
    EXPECT_FALSE(file->IsUnlinked());
    EXPECT_FALSE(HasRow(*m_v, dir->DirectoryTable(), goneKey));
    Refs3FileIdView view{};
    std::vector<uint8_t> copy;
    EXPECT_FALSE(FileIdRow(dir, 2, &view, &copy));
    // The neighbour with number 1 shows that the deletion was confined to number 2.
    EXPECT_TRUE(FileIdRow(dir, 1, &view, &copy));
    EXPECT_TRUE(HasRow(*m_v, dir->DirectoryTable(), keptKey));
    // Taken off the list by hand and released directly. With the unlinked mark gone, Drop would
    // flush once more and could not be told from the flush tested above.
    m_held.erase(std::find(m_held.begin(), m_held.end(), file));
    file->Release();

    // A directory entry goes by its link key; other rows are left.
    const std::vector<uint8_t> subKey = EntryKey(kRefs3NameDirectory, U("sub"));
    // The smallest directory value, 72 bytes with the high half of the identifier at 8.
    std::vector<uint8_t> link(72, 0);
    const uint64_t subHigh = 0x801;
    std::memcpy(link.data() + 8, &subHigh, 8);
    ASSERT_EQ(PutRow(m_v->ctx, dir->DirectoryTable(), subKey, link), api::kOk);
    // The key names a file, so the call succeeds without touching the row. A key that has no row
    // at all is reported as corruption just below.
    EXPECT_EQ(dir->RefsDeleteDirectoryLinkByRow(m_v->ctx,
                                                CmsKey{uint32_t(keptKey.size()), keptKey.data()}),
              api::kOk);
    EXPECT_TRUE(HasRow(*m_v, dir->DirectoryTable(), keptKey));
    EXPECT_EQ(dir->RefsDeleteDirectoryLinkByRow(m_v->ctx,
                                                CmsKey{uint32_t(goneKey.size()), goneKey.data()}),
              api::kNtFileCorrupt);
    // Only the key part and the name are filled in and the parent stays 0, so the entry has to be
    // found by the key at the end of the data.
    RefsLinkData head{};
    head.KeyType = kRefs3KeyName;
    head.KeyFlags = kRefs3NameDirectory;
    const std::u16string sub = U("sub");
    std::vector<uint8_t> data(Refs3LinkDataLength(3));
    Refs3BuildLinkData(data.data(), head, reinterpret_cast<const uint8_t*>(sub.data()), 3);
    EXPECT_EQ(dir->RefsDeleteDirectoryLink(m_v->ctx, data.data(), uint32_t(data.size())), api::kOk);
    EXPECT_FALSE(HasRow(*m_v, dir->DirectoryTable(), subKey));
    ASSERT_EQ(m_v->ctx->Commit(), api::kOk);
    Drop(kept);
    Drop(dir);
}

TEST_P(RecordStarted, TheLinkAttributeNamesTheParent) {
    CFileReFsRecord* root = Directory(kRefs3RootDirectory, "", false);
    CFileReFsRecord* sub = m_v->fs->CreateFileReFsRecord(SmsBigIdentifier{0, 0x801});
    Hold(sub);
    const std::u16string name = U("sub");
    ASSERT_EQ(sub->Create(0, Units(name), 3), api::kOk);
    // Unlike the directories from the helper, this one is given its parent, which is then compared
    // after the reload.
    ASSERT_EQ(sub->Init(m_v->ctx, Units(name), 3, nullptr, false, false, root, false), api::kOk);
    RefsLinkData head{};
    // The attribute belongs to the subdirectory and names the directory above it, while its key
    // part is the entry's key in that directory.
    head.Link.DirectoryHigh = kRefs3RootDirectory;
    head.KeyType = kRefs3KeyName;
    head.KeyFlags = kRefs3NameDirectory;
    std::vector<uint8_t> data(Refs3LinkDataLength(3));
    Refs3BuildLinkData(data.data(), head, reinterpret_cast<const uint8_t*>(name.data()), 3);
    ASSERT_EQ(sub->RefsCreateAttribute38(m_v->ctx, data.data(), uint32_t(data.size())), api::kOk);
    // Twice is a collision, not a second row.
    EXPECT_EQ(sub->RefsCreateAttribute38(m_v->ctx, data.data(), uint32_t(data.size())),
              api::kNtObjectNameCollision);
    ASSERT_EQ(sub->RefsUpdateFcbInfoFromDisk(m_v->ctx, false, nullptr, nullptr), api::kOk)
        << m_v->services.Lines();
    EXPECT_EQ(sub->Parent(), root);
    ASSERT_EQ(sub->RefsDeleteAttributeRecord(m_v->ctx), api::kOk);
    // The first call removed the one row there was, which also shows that the refused second
    // insert left nothing behind.
    EXPECT_EQ(sub->RefsDeleteAttributeRecord(m_v->ctx), api::kNtNotFound);
    ASSERT_EQ(m_v->ctx->Commit(), api::kOk);
    Drop(sub);
    Drop(root);
}

// The bytes of an Interix-style link to `target`.
std::vector<uint8_t> IntxLink(const std::u16string& target) {
    // Eight bytes of signature and then the target without a terminator. "to/there" makes 8 + 16 =
    // 24 bytes, as long as the data of a device, so the length alone cannot tell the two apart.
    std::vector<uint8_t> data(8 + target.size() * 2);
    const uint64_t signature = kRefs3LinkSignature;
    std::memcpy(data.data(), &signature, 8);
    std::memcpy(data.data() + 8, target.data(), target.size() * 2);
    return data;
}

TEST_P(RecordStarted, SpecialFilesAreToldApartByTheirDataAndAttributes) {
    CFileReFsRecord* dir = Directory(0x800, "d", false);
    uint8_t device[kRefs3DeviceDataLength];
    Refs3BuildDeviceData(device, false, 0x10305);
    uint8_t block[kRefs3DeviceDataLength];
    Refs3BuildDeviceData(block, true, 0x0801);
    struct Case {
        const char* what;
        uint32_t attributes;
        std::vector<uint8_t> data;
        uint16_t mode;
        uint32_t device;
        uint32_t bits;     // the FileInfo attribute bits the kind adds
        const char* link;  // ReadSymLink's answer
    };
    // With attribute 0x4 the data decides: none is a fifo, a single zero byte a socket, and the
    // signature with at least one more byte a link. The signature alone is no special file, so its
    // mode is 0. With a single byte of name there is no whole unit, and the target is empty.
    const Case cases[] = {
        {"fifo", 0x4, {}, 010644, 0, 0x8000000, ""},
        {"socket", 0x4, {0}, 0140644, 0, 0x8000000, ""},
        {"link", 0x4, IntxLink(u"to/there"), 0120777, 0, 0x8000400, "to/there"},
        {"link with a trailing zero unit", 0x4, IntxLink(std::u16string(u"x") + u'\0'), 0120777, 0,
         0x8000400, "x"},
        {"signature only", 0x4, IntxLink(u""), 0, 0, 0, ""},
        {"one byte of name", 0x4,
         [] {
             std::vector<uint8_t> d = IntxLink(u"");
             d.push_back('a');
             return d;
         }(),
         0120777, 0, 0x8000400, ""},
        {"character device", 0x40, std::vector<uint8_t>(device, device + 24), 020644, 0x10305,
         0x8000000, ""},
        {"block device", 0x41, std::vector<uint8_t>(block, block + 24), 060644, 0x0801, 0x8000000,
         ""},
        // The link's target is read from the data whatever the attributes.
        {"plain file", 0x20, IntxLink(u"not a link"), 0, 0, 0, "not a link"},
        {"link past the largest size", 0x20, std::vector<uint8_t>(0x4001, 'z'), 0, 0, 0, ""},
    };
    uint64_t number = 1;
    for (const Case& c : cases) {
        // Each case gets a new file with its own number and its description as the name, so no
        // data is left over from the case before.
        CFileReFsRecord* file = File(dir, number++, c.what, false);
        // The fifo depends on a data stream of size 0, so nothing is written for it.
        if (!c.data.empty()) {
            uint64_t done = 0;
            ASSERT_EQ(file->Write(m_v->ctx, 0, c.data.data(), c.data.size(), &done), api::kOk)
                << c.what << m_v->services.Lines();
        }
        // Set after the write and in the cached record, from which GetObjectInfo takes them.
        file->Attributes = c.attributes;
        ASSERT_EQ(m_v->ctx->Commit(), api::kOk);
        FileInfo info{};
        ASSERT_EQ(file->GetObjectInfo(m_v->ctx, &info), api::kOk) << c.what;
        EXPECT_EQ(info.mode, c.mode) << c.what;
        EXPECT_EQ(info.device, c.device) << c.what;
        // The mask picks the two bits that depend on the kind: a link has both, the other special
        // files have 0x8000000 alone.
        EXPECT_EQ(info.attributes & 0x8000400u, c.bits) << c.what;
        // Starts as a nonempty string, so that an empty answer has to write its terminator to
        // pass.
        char out[32] = "x";
        uint32_t length = 99;
        EXPECT_EQ(file->ReadSymLink(out, sizeof(out), &length), api::kOk) << c.what;
        EXPECT_EQ(std::string(out), c.link) << c.what;
        EXPECT_EQ(length, std::string(c.link).size()) << c.what;
        Drop(file);
    }
    Drop(dir);
}

TEST_P(RecordStarted, SetObjectInfoResizesAndWritesTheInformationTogether) {
    CFileReFsRecord* dir = Directory(0x800, "d", false);
    CFileReFsRecord* file = File(dir, 1, "f", false);
    ASSERT_EQ(m_v->ctx->Commit(), api::kOk);
    FileInfo info{};
    // Five bytes into a fourth cluster: 12293 bytes with clusters of 4096, so the allocated size
    // must be rounded up from the size.
    info.dataSize = 3 * uint64_t{GetParam()} + 5;
    info.writeTime = 0x1D000000000ABCD;
    info.attributes = kRefs3AttrHidden | kRefs3AttrReadOnly;
    ASSERT_EQ(file->SetObjectInfo(&info, kSetDataSize | kSetWriteTime | 0x1), api::kOk)
        << m_v->services.Lines();
    EXPECT_EQ(file->Size, info.dataSize);
    EXPECT_GE(file->AllocatedSize, info.dataSize);
    // The call has already stored the information, so no flush is needed before it is read back
    // below.
    EXPECT_FALSE(file->IsDirty());
    RefsStdInfo stored{};
    ASSERT_EQ(file->RefsGetStandardInfo(m_v->ctx, &stored), api::kOk);
    EXPECT_EQ(stored.Size, info.dataSize);
    EXPECT_EQ(stored.AllocatedSize, file->AllocatedSize);
    EXPECT_EQ(stored.ModificationTime, info.writeTime);
    // The mask also takes in 0x20, so the new attributes have to replace that bit and not just be
    // added to it.
    EXPECT_EQ(stored.Attributes & 0x23u, kRefs3AttrHidden | kRefs3AttrReadOnly);
    uint64_t size = 0;
    uint64_t valid = 99;
    uint64_t allocated = 0;
    ASSERT_EQ(file->GetSize(&size, &valid, &allocated), api::kOk);
    EXPECT_EQ(size, info.dataSize);
    // The added bytes read as zeros.
    std::vector<uint8_t> back(size_t(info.dataSize), 0xEE);
    uint64_t got = 0;
    ASSERT_EQ(file->Read(m_v->ctx, 0, back.data(), back.size(), &got), api::kOk);
    EXPECT_EQ(got, info.dataSize);
    // The buffer was filled with 0xEE, so a byte the read did not reach would lower the count.
    EXPECT_EQ(std::count(back.begin(), back.end(), 0), long(back.size()));
    // A directory has no data stream to size.
    EXPECT_EQ(dir->SetObjectInfo(&info, kSetDataSize), api::kErrInvalid);
    Drop(file);
    Drop(dir);
}

TEST_P(RecordStarted, ADeletedGuestLeavesNoRowInItsOwningDirectory) {
    CFileReFsRecord* home = Directory(0x800, "home", false);
    CFileReFsRecord* second = Directory(0x801, "second", false);
    CFileReFsRecord* file = File(home, 1, "f", false);
    const std::u16string name = U("guest");
    // The second directory is new, so the guest becomes number 1 there as well. The two rows
    // looked up below share that number and differ in their directory.
    ASSERT_EQ(file->RefsMoveFile(m_v->ctx, second, home, Units(name), uint32_t(name.size())),
              api::kOk);
    ASSERT_EQ(m_v->ctx->Commit(), api::kOk);
    Refs3FileIdView view{};
    std::vector<uint8_t> copy;
    ASSERT_TRUE(FileIdRow(home, 1, &view, &copy));
    EXPECT_EQ(view.Kind, kRefs3FileIdForward);
    // The caller names no owning directory, so the deletion has to find the forward row through
    // the home fields of the file.
    ASSERT_EQ(file->Delete(m_v->ctx), api::kOk) << m_v->services.Lines();
    // Gone from where it lived and from its owning directory.
    EXPECT_FALSE(FileIdRow(second, 1, &view, &copy));
    EXPECT_FALSE(HasRow(*m_v, second->DirectoryTable(), EntryKey(kRefs3NameFile, name)));
    EXPECT_FALSE(FileIdRow(home, 1, &view, &copy));
    // The record itself is still held after its rows are gone, and its last flush has to succeed
    // without them.
    Drop(file);
    Drop(second);
    Drop(home);
}

TEST_P(RecordStarted, TheLastChildWritesBackItsParent) {
    CFileReFsRecord* dir = Directory(0x800, "d", false);
    CFileReFsRecord* file = File(dir, 1, "f", false);
    // Only the child holds the directory now.
    EXPECT_EQ(Drop(dir), 1);
    dir->ModificationTime = 0x1D0000000000777;
    // The test assigns the field directly, so it also marks the record itself for writing back.
    dir->MarkDirty();
    // The test flushes the file but not the directory. The directory's change has to be stored
    // while the last child releases it.
    EXPECT_EQ(Drop(file), 0);
    EXPECT_EQ(m_v->fs->FindFileReFsRecord(SmsBigIdentifier{0, 0x800}), nullptr);
    // Loaded anew from its rows, since the lookup above proved that no record was left in memory.
    dir = Directory(0x800, "d", true);
    EXPECT_EQ(dir->ModificationTime, 0x1D0000000000777u);
    Drop(dir);
}

TEST_P(RecordStarted, CreateMarksANewRecordByItsKindAndId) {
    struct Case {
        SmsBigIdentifier id;
        uint32_t kind;
        uint64_t flags;  // of 0x100, 0x200, 0x400
        uint16_t keyKind;
    };
    // A low half of 0 makes the entry key a directory's. The system flag needs that as well as a
    // system number, so {0, 0x520} has it and {3, 0x520} does not. Kinds 0 and 1 set a flag each,
    // 2 and 3 set none.
    const Case cases[] = {
        {{0, 0x520}, 0, kRefs3FcbSystem | kRefs3FcbCreateKind0, kRefs3NameDirectory},
        {{0, 0x600}, 1, kRefs3FcbCreateKindOther, kRefs3NameDirectory},
        {{0, 0x700}, 2, 0, kRefs3NameDirectory},
        {{3, 0x520}, 3, 0, kRefs3NameFile},
    };
    const std::u16string name = U("n");
    for (const Case& c : cases) {
        CFileReFsRecord* r = Hold(m_v->fs->CreateFileReFsRecord(c.id));
        ASSERT_NE(r, nullptr);
        // Checked before Create, to show which state and flags a record has from its allocation
        // alone.
        EXPECT_EQ(r->State(), kRefs3RecNew);
        EXPECT_EQ(r->Flags(), kRefs3FcbAllocated);
        EXPECT_EQ(r->PackedId(), c.id.Pack());
        ASSERT_EQ(r->Create(c.kind, Units(name), 1), api::kOk);
        // The mask leaves out kRefs3FcbAllocated, which is set before Create.
        EXPECT_EQ(r->Flags() & 0x700u, c.flags) << c.id.High << " " << c.kind;
        EXPECT_EQ(r->NameKey()->Kind, c.keyKind);
        EXPECT_EQ(r->NameKey()->KeyWord, kRefs3KeyName);
        EXPECT_EQ(r->NameKey()->NameBytes, 2);
        Drop(r);
    }
    // An integrity file is made with the integrity attribute stored.
    CFileReFsRecord* dir = Directory(0x800, "d", false);
    CFileReFsRecord* file = Hold(m_v->fs->CreateFileReFsRecord(SmsBigIdentifier{1, 0x800}));
    const std::u16string f = U("i");
    // The last argument asks for integrity, which File leaves false. No stream is made, as the
    // stored information is all that is looked at.
    ASSERT_EQ(file->Init(m_v->ctx, Units(f), 1, dir->DirectoryTable(), false, true, dir, true),
              api::kOk);
    RefsStdInfo info{};
    ASSERT_EQ(file->RefsGetStandardInfo(m_v->ctx, &info), api::kOk);
    EXPECT_EQ(info.Attributes, kRefs3AttrArchive | kRefs3AttrIntegrity);
    EXPECT_EQ(info.FileNumber, 1u);
    EXPECT_EQ(info.LinkCount, 1);
    RefsStdInfo dirInfo{};
    ASSERT_EQ(dir->RefsGetStandardInfo(m_v->ctx, &dirInfo), api::kOk);
    // A directory's first information carries the directory mark; later
    // ones do not.
    EXPECT_EQ(dirInfo.Attributes, kRefs3AttrDirectoryIndex);
    EXPECT_EQ(dirInfo.FileNumber, 1u);
    ASSERT_EQ(dir->RefsUpdateStandardInformation(m_v->ctx), api::kOk);
    ASSERT_EQ(dir->RefsGetStandardInfo(m_v->ctx, &dirInfo), api::kOk);
    // The information is written a second time from the cached record, and this time without the
    // mark, so a reader cannot count on finding it on disk.
    EXPECT_EQ(dirInfo.Attributes, 0u);
    ASSERT_EQ(m_v->ctx->Commit(), api::kOk);
    Drop(file);
    Drop(dir);
}

// Runs every test above twice, with the smaller and the larger cluster size, so sizes in a test
// come from GetParam() where they depend on clusters.
INSTANTIATE_TEST_SUITE_P(Clusters, RecordStarted, ::testing::Values(4096u, 65536u));

}  // namespace
