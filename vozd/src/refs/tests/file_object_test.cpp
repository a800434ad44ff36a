// The file object over records of a started volume: each step committed in
// the volume's context (what it wrote survives a restart), a full volume
// answered as such with the file as it was, sizes and maps, Interix link
// targets as bytes, and what a file refuses; then the security entries of
// records: shared entries, a replaced descriptor, a read-only volume and a
// pair whose row is gone.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/api/result_codes.h"
#include "vozd/src/refs/refs1_file.h"
#include "vozd/src/refs/refs1_security.h"
#include "vozd/src/refs/tests/record_kit.h"

namespace {

using namespace VOZD;
using record_test::Units;
using record_test::Volume;

// Produces repeatable test bytes: the same length and seed give the same data, so expected content
// can be built again without being stored. The arithmetic is unsigned and wraps at 32 bits, which
// C++ defines.
std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
    std::vector<uint8_t> out(n);
    uint32_t x = seed * 2654435761u + 7;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        // Bits 16 to 23 are used because the low bits of such a generator repeat after very few
        // steps; the lowest one merely alternates.
        out[i] = uint8_t(x >> 16);
    }
    return out;
}

// A file object over a record of the kit (its table and stream already
// open), without a parent directory object.
CFileRefs1* Bind(Volume& v, CFileReFsRecord1* record, const char* name) {
    // The object takes its own reference on the record, so the caller still has to release the one
    // it got from the kit. Failures are recorded with EXPECT and do not stop the helper.
    CFileRefs1* file = CFileRefs1::New(v.volume);
    EXPECT_NE(file, nullptr);
    const std::vector<uint16_t> units = Units(name);
    EXPECT_EQ(file->Init(v.Ctx(), record, nullptr, units.data(), uint32_t(units.size()), true),
              api::kOk)
        << v.services.Lines();
    return file;
}

std::vector<uint8_t> ReadBack(CFileRefs1* file, uint64_t offset, size_t n) {
    // The buffer starts as 0xEE so that bytes the read did not fill cannot pass for the zeros of a
    // gap. It is then cut to the count reported, so a short read differs from the model in size.
    std::vector<uint8_t> out(n, 0xEE);
    size_t got = 0;
    EXPECT_EQ(file->Read(offset, &got, out.data(), n), api::kOk);
    out.resize(got);
    return out;
}

// Holds a volume and its root directory record. The destructor body runs before the member v is
// destroyed, so the root and the cached security entries are given back while the volume still
// exists. A test that releases the root itself must set it to nullptr to avoid a second release.
struct Fixture {
    Volume v;
    CFileReFsRecord1* root = nullptr;

    Fixture() {
        root = v.NewDirectory(kRefs1RootDirectory);
        // Commits the new root before a test starts, so that its creation is not part of the first
        // step under test.
        EXPECT_EQ(v.Ctx()->Commit(false), api::kOk);
    }
    ~Fixture() {
        if (root != nullptr) {
            root->Release();
        }
        v.volume->FreeSecurityCache();
    }
};

TEST(Refs1FileObject, StepsAreCommittedAndSurviveARestart) {
    Fixture f;
    CFileReFsRecord1* record = f.v.NewFile(f.root, "data.bin");
    CFileRefs1* file = Bind(f.v, record, "data.bin");
    EXPECT_EQ(file->GetObjectID(), record->PackedId());
    // Bind passes no parent directory, so the parent id is all ones and there is no name to return
    // by position.
    EXPECT_EQ(file->GetParentID(0), ~uint64_t{0});
    EXPECT_EQ(file->GetNameByPos(0, nullptr, nullptr), nullptr);
    FileInfo info{};
    ASSERT_EQ(file->GetObjectInfo(&info), api::kOk);
    EXPECT_EQ(info.nameLength, 8u);
    EXPECT_EQ(info.objectId, record->PackedId());

    // Writes across block and cluster edges, and one past the end that
    // leaves a gap of zeros.
    std::vector<uint8_t> model;
    // The second write covers bytes 16383 to 16385 and crosses 16384; the third covers 65530 to
    // 65549 and crosses 65536. The fourth ends at 300000, so the last one leaves 100000 bytes of
    // zeros before it and brings the size to 400005.
    const struct {
        uint64_t offset;
        size_t length;
    } writes[] = {{0, 1}, {16383, 3}, {65530, 20}, {100000, 200000}, {400000, 5}};
    uint32_t seed = 1;
    for (const auto& w : writes) {
        // Each write gets a new seed, so data that landed at the wrong offset would not match by
        // chance.
        const std::vector<uint8_t> data = Pattern(w.length, seed++);
        size_t done = 0;
        ASSERT_EQ(file->Write(w.offset, &done, data.data(), data.size()), api::kOk)
            << f.v.services.Lines();
        EXPECT_EQ(done, w.length);
        // The model grows only when a write passes its end, and the zeros from resize are what the
        // file must return for the gaps.
        if (model.size() < w.offset + w.length) {
            model.resize(w.offset + w.length, 0);
        }
        std::memcpy(model.data() + w.offset, data.data(), w.length);
    }
    // A write of nothing writes nothing.
    size_t done = 99;
    EXPECT_EQ(file->Write(1u << 30, &done, nullptr, 0), api::kOk);
    EXPECT_EQ(done, 0u);
    uint64_t size = 0, valid = 0, allocated = 0;
    // The write of nothing was aimed at 1 GiB, far past the end. The size must still be that of
    // the model, so an offset alone does not extend the file.
    ASSERT_EQ(file->GetSize(&size, &valid, &allocated), api::kOk);
    EXPECT_EQ(size, model.size());
    EXPECT_GE(allocated, size);
    EXPECT_EQ(allocated % kRefs1BlockSize, 0u);
    EXPECT_EQ(ReadBack(file, 0, model.size()), model);
    // The volume's context is left idle after every step.
    EXPECT_EQ(f.v.Ctx()->UndoList, nullptr);

    // Shrink, then grow: the grown part reads as zeros.
    uint64_t allocatedOut = 0;
    ASSERT_EQ(file->SetSize(150000, nullptr, &allocatedOut), api::kOk);
    // The new end at 150000 falls inside the large write of 100000 to 299999, so the cut-off part
    // held non-zero data that must not reappear when the file grows again.
    ASSERT_EQ(file->GetSize(&size, nullptr, &allocated), api::kOk);
    EXPECT_EQ(size, 150000u);
    EXPECT_EQ(allocatedOut, allocated);
    ASSERT_EQ(file->SetSize(160000, nullptr, nullptr), api::kOk);
    // Two steps are needed here as well: the first drops the old bytes and the second adds zeros.
    // A single resize to 160000 would keep 10000 bytes of old data in the model.
    model.resize(150000);
    model.resize(160000, 0);
    EXPECT_EQ(ReadBack(file, 0, model.size()), model);

    // Flush with close writes the record and destroys the object.
    ASSERT_EQ(file->Flush(true), api::kOk) << f.v.services.Lines();
    // The object is gone after its close, but the test's own reference on the record remains.
    // Record, root and cached entries are all let go before Restart(), and the root is opened
    // again afterwards.
    record->Release();
    f.root->Release();
    f.root = nullptr;
    f.v.volume->FreeSecurityCache();
    f.v.Restart();
    f.root = f.v.OpenDirectory(kRefs1RootDirectory);
    CFileReFsRecord1* again = f.v.OpenFile(f.root, 1, "data.bin");
    CFileRefs1* reopened = Bind(f.v, again, "data.bin");
    ASSERT_EQ(reopened->GetSize(&size, nullptr, nullptr), api::kOk);
    EXPECT_EQ(size, model.size());
    EXPECT_EQ(ReadBack(reopened, 0, model.size()), model);
    // This object was only read from, so it is dropped with Destroy and nothing needs to be
    // flushed.
    reopened->Destroy();
    again->Release();
}

TEST(Refs1FileObject, FullVolumeKeepsTheFileAsItWas) {
    Fixture f;
    CFileReFsRecord1* record = f.v.NewFile(f.root, "big");
    CFileRefs1* file = Bind(f.v, record, "big");
    const std::vector<uint8_t> first = Pattern(70000, 3);
    size_t done = 0;
    ASSERT_EQ(file->Write(0, &done, first.data(), first.size()), api::kOk);
    // More than the whole volume holds.
    const std::vector<uint8_t> huge(size_t{80} << 20, 0x5A);
    // Set to a non-zero value so that the refused write has to report zero bytes itself.
    done = 1;
    // The write of 80 MiB begins where the first 70000 bytes end. It must fail as a whole: no part
    // is reported as written, and size and content stay as before.
    EXPECT_EQ(file->Write(first.size(), &done, huge.data(), huge.size()), api::kErrFormatLimit)
        << f.v.services.Lines();
    EXPECT_EQ(done, 0u);
    uint64_t size = 0;
    ASSERT_EQ(file->GetSize(&size, nullptr, nullptr), api::kOk);
    EXPECT_EQ(size, first.size());
    EXPECT_EQ(ReadBack(file, 0, first.size()), first);
    // Growing past the volume is refused the same way.
    EXPECT_EQ(file->SetSize(uint64_t{1} << 30, nullptr, nullptr), api::kErrFormatLimit);
    ASSERT_EQ(file->GetSize(&size, nullptr, nullptr), api::kOk);
    EXPECT_EQ(size, first.size());
    // The volume goes on working.
    const std::vector<uint8_t> tail = Pattern(1000, 4);
    // The offset that was just refused now takes 1000 bytes, and the file ends at 71000.
    ASSERT_EQ(file->Write(first.size(), &done, tail.data(), tail.size()), api::kOk)
        << f.v.services.Lines();
    std::vector<uint8_t> model = first;
    model.insert(model.end(), tail.begin(), tail.end());
    EXPECT_EQ(ReadBack(file, 0, model.size()), model);
    file->Destroy();
    record->Release();
}

TEST(Refs1FileObject, MapsLeadToTheDataOnTheDevice) {
    Fixture f;
    CFileReFsRecord1* record = f.v.NewFile(f.root, "mapped");
    CFileRefs1* file = Bind(f.v, record, "mapped");
    // Three blocks and 100 bytes leave the last block partly used, so the walk below also meets a
    // range that ends inside a block.
    const std::vector<uint8_t> data = Pattern(3 * kRefs1BlockSize + 100, 9);
    size_t done = 0;
    ASSERT_EQ(file->Write(0, &done, data.data(), data.size()), api::kOk);
    // The comparison reads the device's bytes directly, past the file object, so the data is
    // flushed first. The argument false keeps the object open.
    ASSERT_EQ(file->Flush(false), api::kOk);
    uint64_t at = 0;
    while (at < data.size()) {
        MapInfo map{};
        ASSERT_EQ(file->GetMap(at, data.size() - at, 0, &map), api::kOk) << at;
        ASSERT_NE(map.deviceOffset, kMapHole) << at;
        // A mapping of length zero would leave the position where it is and the loop would never
        // end, so it stops the test.
        ASSERT_GT(map.length, 0u) << at;
        // A mapping may reach beyond the end of the data, so only the part that holds data is
        // compared. If it covers less than was asked for, the next turn continues after it.
        const uint64_t n = std::min<uint64_t>(map.length, data.size() - at);
        ASSERT_LE(map.deviceOffset + n, f.v.device.bytes.size());
        EXPECT_EQ(std::memcmp(f.v.device.bytes.data() + map.deviceOffset, data.data() + at, n), 0)
            << at;
        at += n;
    }
    file->Destroy();
    record->Release();
}

TEST(Refs1FileObject, LinkTargetsAreBytes) {
    auto content = [](const std::u16string& target, bool terminator) {
        std::vector<uint8_t> out(kRefs1IntxLinkSignature, kRefs1IntxLinkSignature + 8);
        for (char16_t c : target) {
            // Each unit is stored low byte first, so the letter a becomes 0x61 0x00.
            out.push_back(uint8_t(c));
            out.push_back(uint8_t(c >> 8));
        }
        if (terminator) {
            out.push_back(0);
            out.push_back(0);
        }
        return out;
    };
    std::vector<uint8_t> oneByte(kRefs1IntxLinkSignature, kRefs1IntxLinkSignature + 8);
    // Nine bytes pass the check for the shortest content, but only half a unit follows the
    // signature, so the target is empty.
    oneByte.push_back('x');
    // The signature's 8 bytes and 8200 units of 2 bytes make 16408, just over the 16384 that are
    // accepted.
    std::vector<uint8_t> tooLong = content(std::u16string(8200, u'a'), false);
    const struct {
        const char* what;
        std::vector<uint8_t> bytes;
        // The room includes the terminator: with 4 bytes, abcdef is cut to abc and a zero byte.
        uint32_t room;
        std::string target;
    } cases[] = {
        {"plain target", content(u"dir/file", false), 64, "dir/file"},
        {"terminator dropped", content(u"a", true), 64, "a"},
        {"never resolved", content(u"../../etc", false), 64, "../../etc"},
        {"non-ASCII as UTF-8", content(u"\u00e9t\u00e9", false), 64, "\xc3\xa9t\xc3\xa9"},
        {"cut to the room", content(u"abcdef", false), 4, "abc"},
        {"signature and one byte", oneByte, 64, ""},
        {"no signature", std::vector<uint8_t>(20, 'q'), 64, ""},
        {"above 16384 bytes", tooLong, 64, ""},
        {"shorter than 9 bytes",
         std::vector<uint8_t>(kRefs1IntxLinkSignature, kRefs1IntxLinkSignature + 8), 64, ""},
    };
    Fixture f;
    int n = 0;
    for (const auto& c : cases) {
        const std::string name = "link" + std::to_string(n++);
        CFileReFsRecord1* record = f.v.NewFile(f.root, name.c_str());
        CFileRefs1* file = Bind(f.v, record, name.c_str());
        size_t done = 0;
        ASSERT_EQ(file->Write(0, &done, c.bytes.data(), c.bytes.size()), api::kOk) << c.what;
        // The buffer is filled with a letter, so a missing terminator would show as extra
        // characters in the string built from it below.
        std::vector<char> out(c.room, 'Z');
        uint32_t length = 77;
        // Content that is no valid link still answers kOk, with an empty target and length 0.
        // Callers cannot tell it from an empty link by the result.
        EXPECT_EQ(file->ReadSymLink(out.data(), c.room, &length), api::kOk) << c.what;
        EXPECT_EQ(std::string(out.data()), c.target) << c.what;
        // The length counts UTF-8 bytes without the terminator. The non-ASCII target has 3 units
        // but a length of 5, because each accented letter takes two bytes.
        EXPECT_EQ(length, c.target.size()) << c.what;
        file->Destroy();
        record->Release();
    }
}

TEST(Refs1FileObject, RefusesWhatItDoesNotHold) {
    Fixture f;
    CFileReFsRecord1* record = f.v.NewFile(f.root, "plain");
    CFileRefs1* file = Bind(f.v, record, "plain");
    uint32_t length = 0;
    char buffer[16];
    EXPECT_EQ(file->ListEa(buffer, sizeof(buffer), &length), api::kErrNotSupported);
    EXPECT_EQ(file->GetEa("user.a", 6, buffer, sizeof(buffer), &length), api::kErrNotSupported);
    EXPECT_EQ(file->SetEa("user.a", 6, "v", 1, 0), api::kErrNotSupported);
    EXPECT_EQ(file->WriteStream(1, "s", 1, 0, "v", 1, &length), api::kErrNotSupported);
    // Reading a named stream answers that it is not there, whereas writing one answers that it is
    // not supported.
    EXPECT_EQ(file->ReadStream(1, "s", 1, 0, buffer, sizeof(buffer), &length), api::kErrNotFound);
    // A second binding is a misuse.
    const std::vector<uint16_t> units = Units("plain");
    EXPECT_EQ(file->Init(f.v.Ctx(), record, nullptr, units.data(), uint32_t(units.size()), true),
              api::kErrInvalid);
    // One reference is the test's and one the bound object's, so the refused second Init has taken
    // none. Destroy then gives one back and clears the record's link to the object.
    EXPECT_EQ(record->RefCount(), 2);
    file->Destroy();
    EXPECT_EQ(record->RefCount(), 1);
    EXPECT_EQ(record->OpenObject(), nullptr);
    record->Release();
}

TEST(Refs1FileObject, ClosingTheLastObjectOfADeletedFileRemovesIt) {
    Fixture f;
    // The first turn takes the same steps without the mark and must keep its row, which shows that
    // the mark, not the close, causes the removal in the second.
    for (const bool deleted : {false, true}) {
        CFileReFsRecord1* record = f.v.NewFile(f.root, deleted ? "gone" : "kept");
        const std::vector<uint16_t> units = Units(deleted ? "gone" : "kept");
        // The key is built from the name alone, so the row can still be looked up in the root's
        // table once object and record are gone. It comes from the services' memory manager and is
        // freed there at the end of each turn.
        RefsNameKey1* key =
            Refs1MakeNameKey(f.v.services.mm, kRefs1NameFile, units.data(), uint32_t(units.size()));
        ASSERT_NE(key, nullptr);
        CFileRefs1* file = Bind(f.v, record, deleted ? "gone" : "kept");
        record->Release();  // the object holds the last reference
        if (deleted) {
            record->MarkDeleted();
        }
        ASSERT_EQ(file->Flush(true), api::kOk) << f.v.services.Lines();
        Result status = api::kOk;
        record_test::RowValue(f.v.Ctx(), f.root->DirectoryTable(), key->Key(), &status);
        EXPECT_EQ(status, deleted ? api::kNtNotFound : api::kOk) << deleted;
        // Ends the step begun by the lookup before the next turn creates a file in the same
        // context.
        f.v.Ctx()->Commit(false);
        Refs1FreeNameKey(f.v.services.mm, key);
    }
}

// ---- descriptors of records --------------------------------------------------

const std::vector<uint8_t> kDescriptor = Pattern(64, 77);

TEST(Refs1FileSecurity, SharedEntriesAndReplacedDescriptors) {
    Fixture f;
    CFileSystemRefs1* volume = f.v.volume;
    ASSERT_EQ(volume->SecurityInitialize(f.v.Ctx()), api::kOk);
    CFileReFsRecord1* a = f.v.NewFile(f.root, "a");
    CFileReFsRecord1* b = f.v.NewFile(f.root, "b");
    RefsSecurity pair{};
    ASSERT_EQ(volume->RefsModifySecurity(f.v.Ctx(), a, kDescriptor.data(), 64, &pair), api::kOk)
        << f.v.services.Lines();
    // The pair consists of the descriptor's hash and an index, and the first descriptor stored
    // under a hash gets index 1.
    EXPECT_EQ(pair.SecurityIndex, 1u);
    EXPECT_EQ(pair.SecurityHash, RefsSecurityHash(kDescriptor.data(), 64));
    EXPECT_EQ(a->SecurityHash, pair.SecurityHash);
    EXPECT_EQ(a->SecurityIndex, pair.SecurityIndex);
    RefsSecurityShared* entry = a->SharedSecurity();
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->RefCount, 2u);  // slot and a
    // The same descriptor again: the same entry, its count unchanged.
    ASSERT_EQ(volume->RefsModifySecurity(f.v.Ctx(), a, kDescriptor.data(), 64, &pair), api::kOk);
    EXPECT_EQ(a->SharedSecurity(), entry);
    EXPECT_EQ(entry->RefCount, 2u);
    EXPECT_EQ(pair.SecurityIndex, 1u);
    // A second file shares the entry: slot and two records.
    ASSERT_EQ(volume->RefsModifySecurity(f.v.Ctx(), b, kDescriptor.data(), 64, nullptr), api::kOk);
    EXPECT_EQ(b->SharedSecurity(), entry);
    EXPECT_EQ(entry->RefCount, 3u);
    // The pair reaches the standard information on disk.
    RefsStdInfo1 stored{};
    // The values are read back from b's own table, so this checks what was stored and not the
    // fields of the record in memory.
    ASSERT_TRUE(record_test::StoredStdInfo(f.v.Ctx(), b->FileTable(), &stored));
    EXPECT_EQ(stored.SecurityHash, pair.SecurityHash);
    EXPECT_EQ(stored.SecurityIndex, pair.SecurityIndex);
    // Giving b the default one lets go of b's reference on the shared one.
    ASSERT_EQ(
        volume->RefsModifySecurity(f.v.Ctx(), b, s_LeSecurityDef, kLeSecurityDefLength, nullptr),
        api::kOk);
    EXPECT_EQ(entry->RefCount, 2u);
    EXPECT_NE(b->SharedSecurity(), entry);
    // The index is 1 again although the descriptor differs, because its hash differs. An index
    // means something only together with its hash.
    EXPECT_EQ(b->SecurityIndex, 1u);
    EXPECT_EQ(b->SecurityHash, RefsSecurityHash(s_LeSecurityDef, kLeSecurityDefLength));

    // A fresh record of a file reads its entry by its pair.
    b->Release();
    CFileReFsRecord1* again = f.v.OpenFile(f.root, 1, "a");
    ASSERT_EQ(again->SecurityIndex, 1u);
    // Opening the record brings back only the pair; this call turns it into the shared entry. The
    // count of 3 below stands for the slot, the record a and this second record of the same file.
    ASSERT_EQ(volume->RefsLoadSecurityDescriptor(f.v.Ctx(), again), api::kOk);
    EXPECT_EQ(again->SharedSecurity(), entry);
    EXPECT_EQ(entry->RefCount, 3u);
    again->Release();
    a->Release();
}

TEST(Refs1FileSecurity, NoStoredPairTakesTheNarrowFallback) {
    Fixture f;
    CFileSystemRefs1* volume = f.v.volume;
    ASSERT_EQ(volume->SecurityInitialize(f.v.Ctx()), api::kOk);
    CFileReFsRecord1* plain = f.v.NewFile(f.root, "plain");
    // An index of 0 marks a record without a stored pair, which is the condition for the fallback.
    ASSERT_EQ(plain->SecurityIndex, 0u);
    ASSERT_EQ(volume->RefsLoadSecurityDescriptor(f.v.Ctx(), plain), api::kOk);
    const RefsSecurityShared* entry = plain->SharedSecurity();
    ASSERT_NE(entry, nullptr);
    // The length is asserted first, so the comparison below cannot read past the end of a shorter
    // descriptor.
    ASSERT_EQ(entry->DescriptorLength(), kLeSecurityDef2Length);
    EXPECT_EQ(std::memcmp(entry->Descriptor(), s_LeSecurityDef2, kLeSecurityDef2Length), 0);
    // Not stored: not cached either.
    EXPECT_EQ(entry->Security.SecurityIndex, 0u);
    // The low seven bits of the hash choose one of 128 slots: a hash of 0x1234 would go to slot
    // 0x34, which is 52.
    EXPECT_EQ(volume->SecurityCacheSlot(entry->Security.SecurityHash & 0x7F), nullptr);
    plain->Release();
}

TEST(Refs1FileSecurity, APairWithoutItsRowFailsAndKeepsNoEntry) {
    Fixture f;
    CFileSystemRefs1* volume = f.v.volume;
    ASSERT_EQ(volume->SecurityInitialize(f.v.Ctx()), api::kOk);
    CFileReFsRecord1* file = f.v.NewFile(f.root, "lost");
    // The pair is set by hand and no row is stored for it. Because the index is not 0, the load
    // must look for the row and report an inconsistency instead of taking the fallback.
    file->SecurityHash = 0x1234;
    file->SecurityIndex = 5;
    EXPECT_EQ(volume->RefsLoadSecurityDescriptor(f.v.Ctx(), file), api::kErrInconsistent);
    EXPECT_EQ(file->SharedSecurity(), nullptr);
    // A new descriptor still replaces the one that cannot be read.
    ASSERT_EQ(volume->RefsModifySecurity(f.v.Ctx(), file, kDescriptor.data(), 64, nullptr),
              api::kOk);
    ASSERT_NE(file->SharedSecurity(), nullptr);
    // The new descriptor gets an index under its own hash; the unusable 5 is not carried over.
    EXPECT_EQ(file->SecurityIndex, 1u);
    file->Release();
}

// A descriptor the record cannot write into its standard information is
// not taken: the record keeps its pair and entry, the caller hears why.
TEST(Refs1FileSecurity, AFailedUpdateKeepsWhatTheRecordHad) {
    Fixture f;
    CFileSystemRefs1* volume = f.v.volume;
    ASSERT_EQ(volume->SecurityInitialize(f.v.Ctx()), api::kOk);
    // A record bound to no table has nowhere to write.
    CFileReFsRecord1* loose = CFileReFsRecord1::Make(volume, SmsBigIdentifier1{0x710, 3});
    ASSERT_NE(loose, nullptr);
    // The output starts with values the call would not leave after a success, so an unchanged 7
    // shows that a failed call does not fill it.
    RefsSecurity pair{7, 7};
    EXPECT_NE(volume->RefsModifySecurity(f.v.Ctx(), loose, kDescriptor.data(), 64, &pair),
              api::kOk);
    EXPECT_EQ(pair.SecurityHash, 7u);
    EXPECT_EQ(loose->SecurityHash, 0u);
    EXPECT_EQ(loose->SecurityIndex, 0u);
    // The record ends up with the fallback entry, the same one a record without a stored pair
    // loads, and its own pair stays at zero.
    ASSERT_NE(loose->SharedSecurity(), nullptr);
    EXPECT_EQ(loose->SharedSecurity()->DescriptorLength(), kLeSecurityDef2Length);
    // The new descriptor's entry is held by its slot only.
    const uint32_t hash = RefsSecurityHash(kDescriptor.data(), 64);
    const RefsSecurityShared* cached = volume->SecurityCacheSlot(hash & 0x7F);
    ASSERT_NE(cached, nullptr);
    // A count of 2 would mean that the record had kept a reference to a descriptor it could not
    // store.
    EXPECT_EQ(cached->RefCount, 1u);
    loose->Release();
}

}  // namespace
