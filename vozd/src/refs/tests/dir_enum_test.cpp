// Enumeration on a started volume: what each entry says, resumed
// enumerations, hidden entries, the special files, counts and the walk over
// a whole tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "vozd/src/refs/tests/dir_kit.h"

namespace dir_test {
namespace {

// Creates entries through the kit and checks what enumeration reports against what was put in.
// Some tests restart the volume first, so that their entries are read back from the device; others
// keep it running to look at kept walk positions, open children and damage counts. One helper
// writes rows directly into a directory's table to set up damage. Objects a test opens are closed
// with Flush(true) before the volume goes down, since the kit's close expects no open records.
TEST(DirEnum, EntriesCarryKindSizeTimesAndIds) {
    DirVolume v;
    // Set before anything is created, so that the creation time checked below is a known value.
    v.clock.now = 0x01DA000000000000;
    CFile* file = v.NewFile(v.root, U("data.bin"), std::string(5000, 'd'));
    ASSERT_NE(file, nullptr);
    // The id is taken while the object is open, because the pointer is not used again after
    // Flush(true).
    const uint64_t fileId = file->GetObjectID();
    EXPECT_EQ(file->Flush(true), api::kOk);
    CDir* dir = v.NewDir(v.root, U("folder"));
    ASSERT_NE(dir, nullptr);
    const uint64_t dirId = dir->GetObjectID();
    EXPECT_EQ(dir->Flush(true), api::kOk);
    // A name outside ASCII comes back unit for unit.
    const std::u16string accented = u"\u00e9t\u00e9 \u65e5\u672c";
    CFile* other = v.NewFile(v.root, accented);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->Flush(true), api::kOk);

    // This replaces v.root as well, so the entries below come from the device through a new root
    // object.
    v.Restart();
    std::map<std::u16string, FileInfo> byName;
    for (const FileInfo& info : v.List(v.root)) {
        byName[NameOf(info)] = info;
    }
    // Checked before the lookups, because byName[] would quietly add an empty entry for a missing
    // name.
    ASSERT_EQ(byName.size(), 3u);
    const FileInfo& f = byName[U("data.bin")];
    EXPECT_EQ(f.objectId, fileId);
    EXPECT_EQ(f.dataSize, 5000u);
    EXPECT_EQ(f.attributes & kAttrDirectory, 0u);
    EXPECT_EQ(f.attributes & kRefs1InfoPlain, kRefs1InfoPlain);
    EXPECT_EQ(f.attributes2 & kRefs1AttrArchive, kRefs1AttrArchive);
    EXPECT_EQ(f.creationTime, uint64_t(0x01DA000000000000));
    EXPECT_EQ(f.nameKind, kNameUtf16);
    EXPECT_EQ(f.links, 1);
    const FileInfo& d = byName[U("folder")];
    EXPECT_EQ(d.objectId, dirId);
    EXPECT_EQ(d.attributes & kAttrDirectory, kAttrDirectory);
    EXPECT_EQ(byName.count(accented), 1u);
    // The entry's information is the object's.
    CFile* again = v.OpenFile(v.root, U("data.bin"));
    ASSERT_NE(again, nullptr);
    FileInfo opened{};
    ASSERT_EQ(again->GetObjectInfo(&opened), api::kOk);
    EXPECT_EQ(opened.objectId, f.objectId);
    EXPECT_EQ(opened.dataSize, f.dataSize);
    EXPECT_EQ(opened.writeTime, f.writeTime);
    EXPECT_EQ(again->Flush(true), api::kOk);
    FileInfo byCall{};
    ASSERT_EQ(v.root->GetFileInfo(kNameUtf16, u"folder", 6, &byCall), api::kOk);
    EXPECT_EQ(byCall.objectId, dirId);
    uint64_t id = 0;
    ASSERT_EQ(v.root->GetFSObjID(kNameUtf16, u"data.bin", 8, &id, false), api::kOk);
    EXPECT_EQ(id, fileId);
    EXPECT_EQ(v.root->GetFSObjID(kNameUtf16, u"nothing", 7, &id, false), api::kErrNotFound);
}

TEST(DirEnum, AnEnumerationThatStoppedEarlyResumesAtItsLastPosition) {
    DirVolume v;
    std::vector<std::u16string> all;
    for (int i = 0; i < 40; ++i) {
        // Numbers from 100 to 139 all have three digits, so text order is also numeric order.
        const std::u16string name = U(("entry" + std::to_string(100 + i)).c_str());
        CFile* file = v.NewFile(v.root, name);
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(file->Flush(true), api::kOk);
        all.push_back(name);
    }
    std::sort(all.begin(), all.end());

    CEntryNumerator* first = nullptr;
    ASSERT_EQ(v.root->StartFind(&first, 0), api::kOk);
    std::vector<std::u16string> seen;
    uint64_t last = 0;
    for (int i = 0; i < 15; ++i) {
        FileInfo info{};
        ASSERT_EQ(v.root->FindNext(first, &info), api::kOk);
        seen.push_back(NameOf(info));
        // The position is the zero-based index of the entry just returned, so after 15 calls last
        // is 14.
        last = first->GetPosition();
        EXPECT_EQ(last, uint64_t(i));
    }
    // Position 14 has to outlive this enumerator, because a different one takes it up below.
    first->Destroy();

    // A change between the two halves does not upset the walk.
    CFile* late = v.NewFile(v.root, U("zzz-late"));
    ASSERT_NE(late, nullptr);
    ASSERT_EQ(late->Flush(true), api::kOk);
    // This name sorts after entry139, so appending it keeps the expected list in order.
    all.push_back(U("zzz-late"));

    CEntryNumerator* second = nullptr;
    ASSERT_EQ(v.root->StartFind(&second, 0), api::kOk);
    // The position names the last entry already seen, not the next one. The walk goes on with
    // entry115 and yields 26 names, the late one included, which makes 41 with the first 15.
    second->SetPosition(last);
    for (;;) {
        FileInfo info{};
        const Result status = v.root->FindNext(second, &info);
        if (status != api::kOk) {
            // Running out of entries is reported as not found; another status here is a real
            // failure.
            EXPECT_EQ(status, api::kErrNotFound);
            break;
        }
        seen.push_back(NameOf(info));
    }
    EXPECT_EQ(second->GetPosition(), kRefs1EnumEnd);
    second->Destroy();
    EXPECT_EQ(seen, all);

    // A finished walk's positions are gone; an unknown position changes
    // nothing and the walk starts at the beginning.
    const uint32_t nodes = static_cast<CDirRefs1*>(v.root)->PositionCount();
    CEntryNumerator* third = nullptr;
    ASSERT_EQ(v.root->StartFind(&third, 0), api::kOk);
    third->SetPosition(12345);
    FileInfo info{};
    ASSERT_EQ(v.root->FindNext(third, &info), api::kOk);
    EXPECT_EQ(NameOf(info), all.front());
    third->Destroy();
    // The third walk stopped after one entry, so it may leave at most one more kept position than
    // there was before it.
    EXPECT_LE(static_cast<CDirRefs1*>(v.root)->PositionCount(), nodes + 1);
    // Walks stopped early keep their positions, but not without bound.
    for (uint32_t i = 0; i < kRefs1KeptPositions + 20; ++i) {
        CEntryNumerator* early = nullptr;
        ASSERT_EQ(v.root->StartFind(&early, 0), api::kOk);
        ASSERT_EQ(v.root->FindNext(early, &info), api::kOk);
        early->Destroy();
    }
    EXPECT_LE(static_cast<CDirRefs1*>(v.root)->PositionCount(), kRefs1KeptPositions);
    // An enumerator of another directory is refused.
    CDir* other = v.NewDir(v.root, U("other"));
    ASSERT_NE(other, nullptr);
    CEntryNumerator* foreign = nullptr;
    ASSERT_EQ(other->StartFind(&foreign, 0), api::kOk);
    EXPECT_EQ(v.root->FindNext(foreign, &info), api::kErrInvalid);
    foreign->Destroy();
    EXPECT_EQ(other->Flush(true), api::kOk);
}

TEST(DirEnum, HiddenEntriesAndTheOrphanDirectoryAreLeftOut) {
    DirVolume v;
    CFile* shown = v.NewFile(v.root, U("shown"));
    CFile* hidden = v.NewFile(v.root, U("hidden"));
    ASSERT_NE(shown, nullptr);
    ASSERT_NE(hidden, nullptr);
    FileInfo info{};
    info.attributes = kRefs1AttrHidden;
    ASSERT_EQ(hidden->SetObjectInfo(&info, 0x80), api::kOk) << v.services.Lines();
    EXPECT_EQ(hidden->Flush(true), api::kOk);
    EXPECT_EQ(shown->Flush(true), api::kOk);
    CDir* orphan = v.NewDir(v.root, std::u16string(u"$Orphan"));
    ASSERT_NE(orphan, nullptr);
    CDir* sub = v.NewDir(orphan, U("inside"));
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(sub->Flush(true), api::kOk);

    std::vector<std::u16string> names = v.Names(v.root);
    // Sorted because this test is about which names appear, not about their order.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::u16string>{U("hidden"), U("shown")}));
    // The plain listing above still shows the hidden file; it takes this option to leave it out.
    EXPECT_EQ(v.Names(v.root, kRefs1FindSkipHidden), std::vector<std::u16string>{U("shown")});
    // Below the root a directory of that name is an ordinary one.
    CDir* nested = v.NewDir(orphan, std::u16string(u"$Orphan"));
    ASSERT_NE(nested, nullptr);
    EXPECT_EQ(nested->Flush(true), api::kOk);
    names = v.Names(orphan);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::u16string>{std::u16string(u"$Orphan"), U("inside")}));
    EXPECT_EQ(orphan->Flush(true), api::kOk);
    // The counts see every live entry.
    uint64_t dirs = 0;
    uint64_t files = 0;
    bool empty = true;
    ASSERT_EQ(v.root->GetSubDirAndFilesCount(&empty, &dirs, &files), api::kOk);
    EXPECT_FALSE(empty);
    // The one directory is $Orphan itself, which the listing left out. The two directories inside
    // it do not add to the count, as they are not direct children of the root.
    EXPECT_EQ(dirs, 1u);
    EXPECT_EQ(files, 2u);
}

TEST(DirEnum, SpecialFilesAreToldApartByTheirContent) {
    DirVolume v;
    // major 1, minor 257: (1 << 8) | (257 & 0xFF) | ((257 & 0xFFF00) << 12)
    const uint32_t device = (1u << 8) | (257u & 0xFF) | ((257u & 0xFFF00) << 12);
    struct Case {
        const char* name;
        uint16_t mode;
        std::string data;
        uint16_t expectedMode;
        uint64_t size;
    };
    const std::string target = "../some/target";
    std::string number(4, '\0');
    // Create takes the device number as its four bytes in memory. 257 is 0x101: its low byte stays
    // in place and the 0x100 above it moves up to 0x100000, so with major 1 the value is 0x100101.
    std::memcpy(number.data(), &device, 4);
    // Sizes are those of the stored content, not of the data passed in: a device's 4 bytes become
    // 24, and the 14-character target becomes 8 + 2 * 15 = 38. The plain file is made with mode
    // 0100644 yet expects 0, as a mode is expected only for the special kinds.
    const std::vector<Case> cases = {
        {"chr", 020644, number, kRefs1ModeChar, 24},
        {"blk", 060644, number, kRefs1ModeBlock, 24},
        {"fifo", 010644, "", kRefs1ModeFifo, 0},
        {"sock", 0140644, "", kRefs1ModeSocket, 1},
        {"link", 0120777, target, kRefs1ModeSymLink, 8 + 2 * (target.size() + 1)},
        {"plain", 0100644, "", 0, 0},
    };
    for (const Case& c : cases) {
        CFSObject* object = nullptr;
        ASSERT_EQ(v.Create(v.root, U(c.name), c.mode, &object,
                           c.data.empty() ? nullptr : c.data.data(), uint32_t(c.data.size())),
                  api::kOk)
            << c.name << v.services.Lines();
        ASSERT_NE(object, nullptr);
        // Special files are file objects too, which is why OpenFile can be used on two of them
        // below.
        ASSERT_TRUE(object->IsFile());
        EXPECT_EQ(object->Flush(true), api::kOk);
    }
    v.Restart();
    std::map<std::string, FileInfo> byName;
    for (const FileInfo& info : v.List(v.root)) {
        std::string name;
        for (char16_t unit : NameOf(info)) {
            // The case names are ASCII, so dropping the high byte of each unit loses nothing.
            name.push_back(char(unit));
        }
        byName[name] = info;
    }
    for (const Case& c : cases) {
        ASSERT_EQ(byName.count(c.name), 1u) << c.name;
        const FileInfo& info = byName[c.name];
        EXPECT_EQ(info.mode, c.expectedMode) << c.name;
        EXPECT_EQ(info.dataSize, c.size) << c.name;
    }
    EXPECT_EQ(byName["chr"].device, device);
    EXPECT_EQ(byName["link"].attributes & kAttrSymLink, kAttrSymLink);
    // The device file holds the signature, then minor and major.
    CFile* chr = v.OpenFile(v.root, U("chr"));
    ASSERT_NE(chr, nullptr);
    const std::string bytes = v.ReadAll(chr);
    ASSERT_EQ(bytes.size(), 24u);
    // The eighth byte compared is the zero that belongs to the signature, so minor starts at
    // offset 8 and major at 16.
    EXPECT_EQ(std::memcmp(bytes.data(), "IntxCHR\0", 8), 0);
    uint64_t minor = 0;
    uint64_t major = 0;
    std::memcpy(&minor, bytes.data() + 8, 8);
    std::memcpy(&major, bytes.data() + 16, 8);
    EXPECT_EQ(minor, 257u);
    EXPECT_EQ(major, 1u);
    EXPECT_EQ(chr->Flush(true), api::kOk);
    // The link's target comes back as bytes, never resolved.
    CFile* link = v.OpenFile(v.root, U("link"));
    ASSERT_NE(link, nullptr);
    char buffer[64] = {};
    uint32_t length = 0;
    ASSERT_EQ(link->ReadSymLink(buffer, sizeof(buffer), &length), api::kOk);
    // Built from the returned length rather than up to a terminator, so a length that counted a
    // closing zero would fail here.
    EXPECT_EQ(std::string(buffer, length), target);
    EXPECT_EQ(link->Flush(true), api::kOk);
}

TEST(DirEnum, TheTreeWalkVisitsEveryObjectOnce) {
    DirVolume v;
    CDir* a = v.NewDir(v.root, U("a"));
    ASSERT_NE(a, nullptr);
    CDir* b = v.NewDir(a, U("b"));
    ASSERT_NE(b, nullptr);
    CFile* f1 = v.NewFile(b, U("f1"), std::string(70000, 'x'));
    CFile* f2 = v.NewFile(a, U("f2"), "y");
    CFile* f3 = v.NewFile(v.root, U("f3"));
    ASSERT_NE(f1, nullptr);
    ASSERT_NE(f2, nullptr);
    ASSERT_NE(f3, nullptr);
    // b comes last so that f1, which lies inside it, is closed first.
    for (CFSObject* object : {static_cast<CFSObject*>(f1), static_cast<CFSObject*>(f2),
                              static_cast<CFSObject*>(f3), static_cast<CFSObject*>(b)}) {
        EXPECT_EQ(object->Flush(true), api::kOk);
    }
    // "a" stays open: the walk uses it and leaves it as it was.
    Refs1EnumerateContext context;
    ASSERT_EQ(static_cast<CDirRefs1*>(v.root)->DoEnumerate(&context), api::kOk)
        << v.services.Lines();
    // These are a and b; the root, where the walk starts, is not counted.
    EXPECT_EQ(context.Directories, 2u);
    EXPECT_EQ(context.Files, 3u);
    // a must still be the root's open child, while whatever the walk opened inside a must be
    // closed again.
    EXPECT_EQ(v.root->FirstOpenDir(), a);
    EXPECT_EQ(a->FirstOpenDir(), nullptr);
    EXPECT_EQ(a->FirstOpenFile(), nullptr);
    EXPECT_EQ(v.volume->DamageCount(), 0u);
    EXPECT_EQ(a->Flush(true), api::kOk);
}

// Rows put straight into a directory's table, as a damaged volume holds them.
void PutRow(DirVolume& v, CDir* dir, uint16_t kind, const std::u16string& name,
            const std::vector<uint8_t>& value) {
    // The key is four header bytes, with 0x30 at offset 0 and the kind at offset 2, followed by
    // the name's 16-bit units without a terminator. The name "loop" gives 4 + 4 * 2 = 12 bytes.
    std::vector<uint8_t> key(4 + name.size() * 2);
    key[0] = 0x30;
    // Only the low byte is stored, so the kind has to fit in eight bits.
    key[2] = uint8_t(kind);
    std::memcpy(key.data() + 4, name.data(), name.size() * 2);
    CmsBPlusTable1* table = static_cast<CDirRefs1*>(dir)->Table();
    const CmsRow row(key.data(), uint32_t(key.size()), value.data(), uint32_t(value.size()));
    ASSERT_EQ(table->InsertRow(v.Ctx(), &row, 90, 0), api::kOk) << v.services.Lines();
    // Each row is committed by itself, so none is left in an open transaction when the test goes
    // on to read.
    ASSERT_EQ(v.Ctx()->Commit(false), api::kOk);
}

TEST(DirEnum, DamagedRowsAreRefusedAndCounted) {
    DirVolume v;
    CFile* good = v.NewFile(v.root, U("good"));
    ASSERT_NE(good, nullptr);
    EXPECT_EQ(good->Flush(true), api::kOk);
    // A link back to the root, and a file row whose name holds a slash.
    RefsDirLink1 link{};
    // The link carries the root's own id, so following it would lead back to the directory that
    // holds it.
    link.IdHigh = kRefs1RootDirectory;
    std::vector<uint8_t> linkValue(sizeof(link));
    std::memcpy(linkValue.data(), &link, sizeof(link));
    PutRow(v, v.root, kRefs1NameDirectory, U("loop"), linkValue);
    RefsStdInfo1 info{};
    info.IdHigh = kRefs1RootDirectory;
    info.IdLow = 77;
    info.LinkCount = 1;
    // Long enough for the whole standard information and 64 zero bytes after it. The next two rows
    // share this value and differ only in their names, which are what is wrong with them.
    std::vector<uint8_t> fileValue(kRefs1FileRowStdInfo + sizeof(info) + 64);
    std::memcpy(fileValue.data() + kRefs1FileRowStdInfo, &info, sizeof(info));
    PutRow(v, v.root, kRefs1NameFile, U("up/../x"), fileValue);
    PutRow(v, v.root, kRefs1NameFile, U(".."), fileValue);
    // A file row too short to hold its standard information.
    PutRow(v, v.root, kRefs1NameFile, U("short"), std::vector<uint8_t>(20));

    // Read after the inserts, so that only damage met from here on counts.
    const uint64_t before = v.volume->DamageCount();
    std::vector<std::u16string> names = v.Names(v.root);
    std::sort(names.begin(), names.end());
    // The looping link is still listed; it is refused only when it is opened, as checked below.
    EXPECT_EQ(names, (std::vector<std::u16string>{U("good"), U("loop")}));
    // Three rows are refused: the name with slashes, the double dot and the short row. The check
    // is a lower bound, so counting a row more than once does not fail it.
    EXPECT_GE(v.volume->DamageCount(), before + 3);
    Result status = api::kOk;
    EXPECT_EQ(v.OpenDir(v.root, U("loop"), &status), nullptr);
    EXPECT_EQ(status, api::kErrNotFound);
    EXPECT_EQ(v.OpenFile(v.root, U("short"), &status), nullptr);
    EXPECT_EQ(status, api::kErrNotFound);
    // The walk does not go round the loop.
    Refs1EnumerateContext context;
    // A second starting value is needed, because the listing and the failed opens may have raised
    // the count already.
    const uint64_t walkBefore = v.volume->DamageCount();
    // Damaged rows do not make the walk fail: it passes over them and still returns kOk.
    EXPECT_EQ(static_cast<CDirRefs1*>(v.root)->DoEnumerate(&context), api::kOk);
    EXPECT_EQ(context.Files, 1u);
    // The link back to the root is not counted as a directory either, so only the good file shows
    // up in the totals.
    EXPECT_EQ(context.Directories, 0u);
    EXPECT_GT(v.volume->DamageCount(), walkBefore);
}

}  // namespace
}  // namespace dir_test
