// The directory operations' rules: name lengths, existing names, renames
// and moves (as a table), unlink of open and non-empty objects, the orphan
// directory, bookmarks of stopped enumerations, open by id and the
// operations this volume does not support.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "vozd/src/refs/refs1_security.h"
#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_security.h"
#include "vozd/src/refs/refs3/tests/dir_kit.h"

namespace {

using refs3_test::DirVolume;
using refs3_test::Name;
using refs3_test::Units;

// Drives the directory operations through the framework's objects and checks both the status codes
// and the state left behind. Each fixture test gets a new volume, builds a small tree, performs
// the operation and looks at listings, ids and contents. Many then remount, which closes the whole
// tree, so that the answers come from the volume and not from open objects; pointers taken before
// a Remount are looked up again. Files opened by a test are usually closed with Flush(true) before
// they are opened again or the volume is remounted.
std::vector<Name> Names(VOZD::CDir* dir, uint32_t options = 0) {
    std::vector<refs3_test::Listed> listed;
    EXPECT_EQ(refs3_test::List(dir, &listed, options), api::kOk);
    std::vector<Name> names;
    for (const auto& e : listed) {
        names.push_back(e.name);
    }
    return names;
}

// A failure is only recorded here and null is returned, because a helper with a return value
// cannot use ASSERT. A caller that goes on to use the folder has to check it.
VOZD::CDir* MakeDir(VOZD::CDir* parent, const Name& name) {
    VOZD::CDir* dir = nullptr;
    EXPECT_EQ(parent->CreateDir(VOZD::kNameUtf16, name.data(), Units(name), &dir), api::kOk);
    return dir;
}

// Opens a file or a folder alike; null after a recorded failure, as in MakeDir.
VOZD::CFSObject* OpenAny(VOZD::CDir* dir, const Name& name) {
    VOZD::CFSObject* object = nullptr;
    EXPECT_EQ(dir->Open(VOZD::kNameUtf16, name.data(), Units(name), &object, nullptr), api::kOk);
    return object;
}

// Every test owns its volume, so names and ids from one cannot reach another. The DirVolume
// destructor closes the tree and shuts down even when a test leaves early.
class DirOps : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running on a volume that did not start.
    void SetUp() override {
        ASSERT_TRUE(m_d.v.ok());
        ASSERT_EQ(m_d.Create(), api::kOk) << m_d.v.services.Lines();
    }
    DirVolume m_d;
};

TEST_F(DirOps, NameLengthsAndExistingNames) {
    // The limit counts UTF-16 units: 255 is accepted and 256 is refused, for creating a file,
    // creating a folder and opening alike.
    const Name longest(255, u'x');
    const Name tooLong(256, u'x');
    EXPECT_EQ(refs3_test::PutFile(m_d.root(), longest, {1, 2, 3}), api::kOk);
    EXPECT_EQ(refs3_test::PutFile(m_d.root(), tooLong, {}), api::kErrNameTooLong);
    VOZD::CDir* dir = nullptr;
    EXPECT_EQ(m_d.root()->CreateDir(VOZD::kNameUtf16, tooLong.data(), Units(tooLong), &dir),
              api::kErrNameTooLong);
    VOZD::CFile* file = nullptr;
    EXPECT_EQ(m_d.root()->OpenFile(VOZD::kNameUtf16, tooLong.data(), Units(tooLong), &file),
              api::kErrNameTooLong);
    // A live name is not taken twice, whatever the letter case.
    EXPECT_EQ(refs3_test::PutFile(m_d.root(), u"Same", {}), api::kOk);
    EXPECT_EQ(refs3_test::PutFile(m_d.root(), u"same", {}), api::kErrExists);
    EXPECT_EQ(m_d.root()->CreateDir(VOZD::kNameUtf16, u"SAME", 4, &dir), api::kErrExists);
    // An empty name is an invalid argument, not a missing or existing one.
    EXPECT_EQ(m_d.root()->CreateFile(VOZD::kNameUtf16, u"", 0, &file), api::kErrInvalid);
    std::vector<uint8_t> back;
    ASSERT_EQ(refs3_test::GetFile(m_d.root(), longest, &back), api::kOk);
    EXPECT_EQ(back, (std::vector<uint8_t>{1, 2, 3}));
    // The kinds are kept apart.
    ASSERT_NE(MakeDir(m_d.root(), u"folder"), nullptr);
    // Opening a live name as the wrong kind answers like a missing name; there is no separate code
    // for it.
    EXPECT_EQ(m_d.root()->OpenFile(VOZD::kNameUtf16, u"folder", 6, &file), api::kErrNotFound);
    EXPECT_EQ(m_d.root()->OpenDir(VOZD::kNameUtf16, u"Same", 4, &dir), api::kErrNotFound);
    EXPECT_EQ(m_d.root()->OpenFile(VOZD::kNameUtf16, u"missing", 7, &file), api::kErrNotFound);
}

// One rename: from a name in a folder to a name in a folder ("" the root).
struct RenameCase {
    const char* what;
    // Only "", "A" and "B" are understood; the lambda in the test takes any other text for B.
    Name fromDir;
    Name from;
    Name toDir;
    Name to;
    // On any other status than kOk the object must still be under its old name in the root.
    api::Result expected;
    Name listedAs;  // the name the target lists afterwards (expected 0)
};

// Joins the fixture's new volume with one table row, so each rename starts from the same tree.
class DirRename : public DirOps, public ::testing::WithParamInterface<RenameCase> {};

// Builds root/A/B and the root files "f" and "taken", performs the one rename, remounts and then
// looks for the object where the row says. A refused rename goes through the same final checks,
// which proves that it changed nothing about the object's name, id or data.
TEST_P(DirRename, Case) {
    const RenameCase& c = GetParam();
    VOZD::CDir* a = MakeDir(m_d.root(), u"A");
    VOZD::CDir* b = MakeDir(a, u"B");
    ASSERT_NE(b, nullptr);
    auto folder = [&](const Name& n) -> VOZD::CDir* {
        // B lies inside A, which is why the lookup after the remount opens A first and then B.
        return n.empty() ? m_d.root() : n == u"A" ? a : b;
    };
    const auto data = refs3_test::Pattern(5000, 7);
    ASSERT_EQ(refs3_test::PutFile(m_d.root(), u"f", data), api::kOk);
    ASSERT_EQ(refs3_test::PutFile(m_d.root(), u"taken", {}), api::kOk);
    VOZD::CDir* from = folder(c.fromDir);
    VOZD::CFSObject* object = OpenAny(from, c.from);
    ASSERT_NE(object, nullptr);
    // Taken before the rename, because the id is what ties the object found after the remount to
    // this one.
    const uint64_t id = object->GetObjectID();
    EXPECT_EQ(from->Rename(VOZD::kNameUtf16, c.from.data(), Units(c.from), object, folder(c.toDir),
                           c.to.data(), Units(c.to)),
              c.expected)
        << c.what << "\n"
        << m_d.v.services.Lines();
    // Only a file whose open count is not positive is closed here; folders are left to the tree
    // close in Remount.
    if (object->IsFile() && object->GetOpenCount() <= 0) {
        object->Flush(true);
    }
    // From here on a, b, from and object belong to the closed tree, so everything is opened again
    // from the new root.
    ASSERT_EQ(m_d.Remount(), api::kOk) << m_d.v.services.Lines();
    // Every case starts in the root; the object is found where the answer
    // says, under the same id, with its data.
    VOZD::CDir* holder = m_d.root();
    // Stays the old name for a refused rename; listedAs is read only on success, so the refused
    // rows leave it empty.
    Name present = c.from;
    if (c.expected == api::kOk) {
        present = c.listedAs;
        if (!c.toDir.empty()) {
            ASSERT_EQ(m_d.root()->OpenDir(VOZD::kNameUtf16, u"A", 1, &holder), api::kOk);
            if (c.toDir == u"B") {
                ASSERT_EQ(holder->OpenDir(VOZD::kNameUtf16, u"B", 1, &holder), api::kOk);
            }
        }
        // The old name must be gone from the root unless the target is that same name in the root.
        // The comparison is exact: after "f" became "F" the root must not list "f", although a
        // lookup of "f" would succeed.
        if (holder != m_d.root() || present != c.from) {
            const auto rootNames = Names(m_d.root());
            EXPECT_EQ(std::find(rootNames.begin(), rootNames.end(), c.from), rootNames.end())
                << c.what;
        }
    }
    // Compared with the listing and not by a lookup, because a lookup ignores letter case and
    // would miss a wrong spelling.
    const auto held = Names(holder);
    EXPECT_NE(std::find(held.begin(), held.end(), present), held.end()) << c.what;
    VOZD::CFSObject* again = OpenAny(holder, present);
    ASSERT_NE(again, nullptr) << c.what;
    EXPECT_EQ(again->GetObjectID(), id) << c.what;
    // The row that renames a folder and the two refused folder moves end here, as only "f" has
    // content to compare.
    if (again->IsFile()) {
        // Closes the object OpenAny opened, before GetFile opens the file by name again.
        again->Flush(true);
        std::vector<uint8_t> back;
        ASSERT_EQ(refs3_test::GetFile(holder, present, &back), api::kOk);
        EXPECT_EQ(back, data) << c.what;
    }
}

// "TAKEN" meets the existing "taken", so the collision check has to ignore letter case, yet "f" to
// "F" must pass because the name found is the object's own. Moving A into B or into A itself would
// cut A off from the root and make a loop, hence the invalid answer.
INSTANTIATE_TEST_SUITE_P(
    Table, DirRename,
    ::testing::Values(
        RenameCase{"new name, same folder", u"", u"f", u"", u"g", api::kOk, u"g"},
        RenameCase{"letter case only: the new spelling stays", u"", u"f", u"", u"F", api::kOk,
                   u"F"},
        RenameCase{"onto a live name", u"", u"f", u"", u"TAKEN", api::kErrExists, u""},
        RenameCase{"into a folder", u"", u"f", u"A", u"moved", api::kOk, u"moved"},
        RenameCase{"two folders down", u"", u"f", u"B", u"f", api::kOk, u"f"},
        RenameCase{"a folder into its own child", u"", u"A", u"B", u"A2", api::kErrInvalid, u""},
        RenameCase{"a folder into itself", u"", u"A", u"A", u"A3", api::kErrInvalid, u""},
        RenameCase{"a folder renamed", u"", u"A", u"", u"Z", api::kOk, u"Z"},
        RenameCase{"a name too long", u"", u"f", u"", Name(256, u'q'), api::kErrNameTooLong, u""}));

// Without the option the rename still answers kOk; only the unchanged listing shows that nothing
// was done.
TEST_F(DirOps, CaseOnlyRenameWithoutTheKeepCaseOptionChangesNothing) {
    ASSERT_EQ(refs3_test::PutFile(m_d.root(), u"a", {9}), api::kOk);
    m_d.fs()->ClearVolumeOptions(VOZD::kRefs3OptionKeepCase);
    VOZD::CFSObject* object = OpenAny(m_d.root(), u"a");
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(m_d.root()->Rename(VOZD::kNameUtf16, u"a", 1, object, m_d.root(), u"A", 1), api::kOk);
    // Closed before the option is set again, so the second half works on a newly opened object.
    object->Flush(true);
    m_d.fs()->SetVolumeOptions(VOZD::kRefs3OptionKeepCase);
    EXPECT_EQ(Names(m_d.root()), (std::vector<Name>{u"a"}));
    // With the option the spelling changes; lookups ignore case either way.
    object = OpenAny(m_d.root(), u"A");
    ASSERT_NE(object, nullptr);
    // The old name is given as "a", the stored spelling, though the object was opened as "A".
    EXPECT_EQ(m_d.root()->Rename(VOZD::kNameUtf16, u"a", 1, object, m_d.root(), u"A", 1), api::kOk);
    object->Flush(true);
    EXPECT_EQ(Names(m_d.root()), (std::vector<Name>{u"A"}));
    std::vector<uint8_t> back;
    ASSERT_EQ(refs3_test::GetFile(m_d.root(), u"a", &back), api::kOk);
    EXPECT_EQ(back, (std::vector<uint8_t>{9}));
}

// Covers refusal of a non-empty folder, removal of an emptied one that the caller holds open, and
// an open file that loses its name but keeps its data until it is closed.
TEST_F(DirOps, UnlinkRules) {
    VOZD::CDir* full = MakeDir(m_d.root(), u"full");
    ASSERT_NE(full, nullptr);
    ASSERT_EQ(refs3_test::PutFile(full, u"inside", {1}), api::kOk);
    // The refusal must leave the entry in place, which the listing after it checks.
    EXPECT_EQ(m_d.root()->Unlink(VOZD::kNameUtf16, u"full", 4, nullptr), api::kErrDirNotEmpty);
    EXPECT_EQ(Names(m_d.root()), (std::vector<Name>{u"full"}));
    EXPECT_EQ(full->Unlink(VOZD::kNameUtf16, u"inside", 6, nullptr), api::kOk)
        << m_d.v.services.Lines();
    // The same call succeeds once "inside" is gone. Passing the open object keeps it valid for the
    // caller after its name has disappeared.
    EXPECT_EQ(m_d.root()->Unlink(VOZD::kNameUtf16, u"full", 4, full), api::kOk);
    EXPECT_TRUE(Names(m_d.root()).empty());
    // The caller's object left its parent; its close removes the folder.
    EXPECT_EQ(full->GetParent(), nullptr);
    // Still has to succeed on an object that no longer has a parent.
    EXPECT_EQ(full->Flush(true), api::kOk) << m_d.v.services.Lines();
    // An open file stays readable through its object until its last close.
    const auto data = refs3_test::Pattern(9000, 3);
    ASSERT_EQ(refs3_test::PutFile(m_d.root(), u"open", data), api::kOk);
    VOZD::CFile* file = nullptr;
    ASSERT_EQ(m_d.root()->OpenFile(VOZD::kNameUtf16, u"open", 4, &file), api::kOk);
    // From here the name is gone at once, for listings and for OpenFile, while the object already
    // held goes on reading.
    EXPECT_EQ(m_d.root()->Unlink(VOZD::kNameUtf16, u"open", 4, file), api::kOk);
    EXPECT_TRUE(Names(m_d.root()).empty());
    VOZD::CFile* gone = nullptr;
    EXPECT_EQ(m_d.root()->OpenFile(VOZD::kNameUtf16, u"open", 4, &gone), api::kErrNotFound);
    std::vector<uint8_t> back(data.size());
    size_t done = 0;
    ASSERT_EQ(file->Read(0, &done, back.data(), back.size()), api::kOk);
    EXPECT_EQ(back, data);
    EXPECT_EQ(file->Flush(true), api::kOk) << m_d.v.services.Lines();
    // Neither the unlinked folder nor the file may come back after a new start.
    ASSERT_EQ(m_d.Remount(), api::kOk) << m_d.v.services.Lines();
    EXPECT_TRUE(Names(m_d.root()).empty());
}

// Reuses the name of a file that is unlinked but still open. The old and the new file must then
// live side by side: the old one reachable through its object and its entry in the orphan
// directory, the new one by name.
TEST_F(DirOps, AnUnlinkedOpenFileMovesToTheOrphanDirectory) {
    ASSERT_EQ(refs3_test::PutFile(m_d.root(), u"name", {1, 1}), api::kOk);
    VOZD::CFile* file = nullptr;
    ASSERT_EQ(m_d.root()->OpenFile(VOZD::kNameUtf16, u"name", 4, &file), api::kOk);
    // Taken while the file still has its name; the orphan entry's name is derived from it.
    const uint64_t id = file->GetObjectID();
    ASSERT_EQ(m_d.root()->Unlink(VOZD::kNameUtf16, u"name", 4, file), api::kOk);
    // The name is free again: the old file goes to "$Orphan" under its id.
    ASSERT_EQ(refs3_test::PutFile(m_d.root(), u"name", {2}), api::kOk) << m_d.v.services.Lines();
    ASSERT_NE(m_d.fs()->GetOrphanDirectory(), nullptr);
    // Sixteen units hold any result: a 64-bit id has at most 16 hex digits, and the length is
    // returned separately, so no terminator is counted.
    uint16_t hex[16];
    const uint32_t units = VOZD::CFileSystemRefs::OrphanName(id, hex);
    // Its entry is there (listings leave unlinked objects out).
    EXPECT_TRUE(Names(m_d.fs()->GetOrphanDirectory()).empty());
    VOZD::SmsBigIdentifier found{};
    // The entry is read directly by its name, since the empty listing above cannot tell a hidden
    // entry from a missing one.
    EXPECT_EQ(m_d.fs()->GetOrphanDirectory()->ReadDirEntryW(m_d.v.ctx, hex, units, nullptr, &found),
              api::kOk);
    // The direct read used the volume's shared context; nothing was changed, so the context is
    // aborted and released before the next file operations.
    m_d.v.ctx->Abort();
    m_d.v.ctx->Release();
    EXPECT_EQ(found.Pack(), id);
    // The root never lists the orphan directory.
    EXPECT_EQ(Names(m_d.root()), (std::vector<Name>{u"name"}));
    std::vector<uint8_t> back(2);
    size_t done = 0;
    ASSERT_EQ(file->Read(0, &done, back.data(), back.size()), api::kOk);
    // The bytes {1, 1} can only be the old file's; the new file of that name holds {2}.
    EXPECT_EQ(back, (std::vector<uint8_t>{1, 1}));
    // The last close of the unlinked file must not disturb the new file, which is read by name
    // right after it.
    EXPECT_EQ(file->Flush(true), api::kOk);
    ASSERT_EQ(refs3_test::GetFile(m_d.root(), u"name", &back), api::kOk);
    EXPECT_EQ(back, (std::vector<uint8_t>{2}));
    ASSERT_EQ(m_d.Remount(), api::kOk) << m_d.v.services.Lines();
    EXPECT_EQ(Names(m_d.root()), (std::vector<Name>{u"name"}));
}

TEST(DirOrphanName, UpperCaseHexWithoutLeadingZeros) {
    uint16_t name[16];
    // Id 0 has no digits at all and gives length 0, not the text "0".
    EXPECT_EQ(VOZD::CFileSystemRefs::OrphanName(0, name), 0u);
    const struct {
        uint64_t id;
        const char16_t* text;
    } cases[] = {
        {0x1, u"1"}, {0x2510, u"2510"}, {0xABCDEF, u"ABCDEF"}, {~uint64_t{0}, u"FFFFFFFFFFFFFFFF"}};
    for (const auto& c : cases) {
        // 0x2510 gives 4 units and the largest id gives 16, which fills the buffer exactly.
        const uint32_t units = VOZD::CFileSystemRefs::OrphanName(c.id, name);
        EXPECT_EQ(Name(reinterpret_cast<const char16_t*>(name), units), Name(c.text));
    }
}

// Stops a walk after three entries, starts a second one from the saved position and expects the
// two together to give every name once, in order. The bookmark count shows when the directory
// remembers a stopped walk and when it forgets it.
TEST_F(DirOps, BookmarksResumeAStoppedEnumeration) {
    std::vector<Name> made;
    for (int i = 0; i < 8; ++i) {
        // One digit is enough for e0 to e7, so the order of creation is also the order of the
        // names and can be compared with the walk.
        made.push_back(Name(u"e") + char16_t(u'0' + i));
        ASSERT_EQ(refs3_test::PutFile(m_d.root(), made.back(), {}), api::kOk);
    }
    auto* root = m_d.root();
    VOZD::CEntryNumerator* first = nullptr;
    ASSERT_EQ(root->StartFind(&first, 0), api::kOk);
    VOZD::FileInfo info{};
    std::vector<Name> seen;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(root->FindNext(first, &info), api::kOk);
        seen.emplace_back(reinterpret_cast<const char16_t*>(info.name), info.nameLength);
    }
    const uint64_t position = first->GetPosition();
    // Positions count from 0 and name the entry last handed out: after e0, e1 and e2 the position
    // is 2.
    EXPECT_EQ(position, 2u);
    // Destroying a walk before its end is what leaves the bookmark.
    first->Destroy();
    EXPECT_EQ(root->BookmarkCount(), 1u);
    VOZD::CEntryNumerator* second = nullptr;
    ASSERT_EQ(root->StartFind(&second, 0), api::kOk);
    // Position 2 belongs to e2, so the walk goes on with e3: three names seen before and five now
    // make the eight.
    second->SetPosition(position);
    while (root->FindNext(second, &info) == api::kOk) {
        seen.emplace_back(reinterpret_cast<const char16_t*>(info.name), info.nameLength);
    }
    EXPECT_EQ(seen, made);
    // After the end: the end answer again, at the end position.
    EXPECT_EQ(root->FindNext(second, &info), api::kErrNotFound);
    EXPECT_EQ(second->GetPosition(), VOZD::kRefs3EnumEnd);
    second->Destroy();
    // A finished walk leaves no bookmark behind.
    EXPECT_EQ(root->BookmarkCount(), 0u);
    // An unknown position changes nothing.
    VOZD::CEntryNumerator* third = nullptr;
    ASSERT_EQ(root->StartFind(&third, 0), api::kOk);
    // No walk has left a position 77, so this one begins at the start and hands out e0 first.
    third->SetPosition(77);
    ASSERT_EQ(root->FindNext(third, &info), api::kOk);
    EXPECT_EQ(Name(reinterpret_cast<const char16_t*>(info.name), info.nameLength), made[0]);
    third->Destroy();
}

// Opens a file and a folder by id alone after a restart. The order matters: the lookup limited to
// open objects must fail before OpenByID has run and succeed after it.
TEST_F(DirOps, OpenById) {
    VOZD::CDir* dir = MakeDir(m_d.root(), u"dir");
    ASSERT_NE(dir, nullptr);
    ASSERT_EQ(refs3_test::PutFile(dir, u"file", {5, 6}), api::kOk);
    uint64_t fileId = 0;
    // The ids are collected before the remount; nothing below opens these objects by name.
    ASSERT_EQ(dir->GetFSObjID(VOZD::kNameUtf16, u"file", 4, &fileId, false), api::kOk);
    const uint64_t dirId = dir->GetObjectID();
    ASSERT_EQ(m_d.Remount(), api::kOk) << m_d.v.services.Lines();
    VOZD::CFSObject* object = nullptr;
    // The remount closed everything, so an id that exists on the volume still counts as not found
    // here.
    EXPECT_EQ(m_d.fs()->OpenByIdFlags(fileId, &object, VOZD::kRefs3OpenOnlyOpen),
              api::kErrNotFound);
    ASSERT_EQ(m_d.fs()->OpenByID(fileId, &object, false), api::kOk) << m_d.v.services.Lines();
    ASSERT_TRUE(object->IsFile());
    uint8_t back[2] = {};
    size_t done = 0;
    ASSERT_EQ(static_cast<VOZD::CFile*>(object)->Read(0, &done, back, 2), api::kOk);
    EXPECT_EQ(back[1], 6);
    VOZD::CFSObject* same = nullptr;
    EXPECT_EQ(m_d.fs()->OpenByIdFlags(fileId, &same, VOZD::kRefs3OpenOnlyOpen), api::kOk);
    // The same pointer, not a second object for the same file.
    EXPECT_EQ(same, object);
    VOZD::CFSObject* folder = nullptr;
    ASSERT_EQ(m_d.fs()->OpenByID(dirId, &folder, false), api::kOk);
    EXPECT_TRUE(folder->IsDir());
    EXPECT_EQ(folder->GetObjectID(), dirId);
    // The few objects made here leave this id unused.
    EXPECT_EQ(m_d.fs()->OpenByID(fileId + 100, &object, false), api::kErrNotFound);
}

// Pins the answer for links, extended attributes and SetFileInfo, so that callers get a clear
// status. The last part checks two calls that do work in unusual forms: a rename given no object
// and a write of nothing.
TEST_F(DirOps, WhatThisVolumeDoesNotSupport) {
    ASSERT_EQ(refs3_test::PutFile(m_d.root(), u"f", {}), api::kOk);
    VOZD::CFile* file = nullptr;
    ASSERT_EQ(m_d.root()->OpenFile(VOZD::kNameUtf16, u"f", 1, &file), api::kOk);
    EXPECT_EQ(m_d.root()->Link(file, VOZD::kNameUtf16, u"g", 1), api::kErrNotSupported);
    VOZD::FileInfo info{};
    EXPECT_EQ(m_d.root()->SetFileInfo(VOZD::kNameUtf16, u"f", 1, &info, 0), api::kErrNotSupported);
    uint32_t length = 0;
    EXPECT_EQ(file->ListEa(nullptr, 0, &length), api::kErrNotSupported);
    EXPECT_EQ(file->GetEa("a", 1, nullptr, 0, &length), api::kErrNotSupported);
    EXPECT_EQ(file->SetEa("a", 1, "b", 1, 0), api::kErrNotSupported);
    EXPECT_EQ(m_d.root()->SetEa("a", 1, "b", 1, 0), api::kErrNotSupported);
    // A rename without the open object (as the framework's paths call it)
    // opens the object itself.
    EXPECT_EQ(m_d.root()->Rename(VOZD::kNameUtf16, u"f", 1, nullptr, m_d.root(), u"g", 1),
              api::kOk);
    uint64_t id = 0;
    EXPECT_EQ(m_d.root()->GetFSObjID(VOZD::kNameUtf16, u"g", 1, &id, false), api::kOk);
    // Starts at 1 so that the check for 0 proves Write sets the count even when it has nothing to
    // do.
    size_t done = 1;
    EXPECT_EQ(file->Write(0, &done, nullptr, 0), api::kOk);
    EXPECT_EQ(done, 0u);
    file->Flush(true);
}

}  // namespace

namespace {

// New files and directories take their parent's descriptor (stored once,
// shared by its pair), never the built-in one that lets Everyone write.
TEST_F(DirOps, NewObjectsTakeTheirParentsDescriptor) {
    ASSERT_EQ(m_d.fs()->SecurityInitialize(m_d.v.ctx), api::kOk) << m_d.v.services.Lines();
    // Gives the root a known descriptor first, so the objects made below have something definite
    // to inherit.
    ASSERT_EQ(m_d.fs()->RefsModifySecurity(m_d.v.ctx, m_d.root()->Record(), VOZD::s_LeSecurityDef,
                                           VOZD::kLeSecurityDefLength, nullptr),
              api::kOk)
        << m_d.v.services.Lines();
    m_d.v.ctx->Release();
    const uint64_t rootPair = m_d.root()->Record()->SecurityId;
    // The root must have a descriptor pair of its own, or equal values in the children would say
    // little.
    ASSERT_NE(rootPair >> 32, 0u);
    VOZD::CDir* sub = MakeDir(m_d.root(), u"sub");
    ASSERT_NE(sub, nullptr);
    VOZD::CFile* file = nullptr;
    // The file is made in "sub", not in the root, so the descriptor has to pass down two levels.
    ASSERT_EQ(sub->CreateFile(VOZD::kNameUtf16, u"f", 1, &file), api::kOk)
        << m_d.v.services.Lines();
    for (VOZD::CFSObject* object :
         {static_cast<VOZD::CFSObject*>(sub), static_cast<VOZD::CFSObject*>(file)}) {
        // Record() is reached through the concrete class, so the cast has to follow the object's
        // kind.
        VOZD::CFileReFsRecord* record = object->IsDir()
                                            ? static_cast<VOZD::CDirRefs*>(object)->Record()
                                            : static_cast<VOZD::CFileRefs*>(object)->Record();
        EXPECT_EQ(record->SecurityId, rootPair);
        const VOZD::RefsSecurityShared* shared = record->SharedSecurity();
        ASSERT_NE(shared, nullptr);
        // Checked fatally before memcmp, which would otherwise read past a shorter descriptor.
        ASSERT_EQ(shared->DescriptorLength(), VOZD::kLeSecurityDefLength);
        EXPECT_EQ(
            std::memcmp(shared->Descriptor(), VOZD::s_LeSecurityDef, VOZD::kLeSecurityDefLength),
            0);
    }
    file->Flush(true);
    ASSERT_EQ(m_d.Remount(), api::kOk) << m_d.v.services.Lines();
    // The remount started the file system anew, so security is initialized again before the
    // records are looked at.
    ASSERT_EQ(m_d.fs()->SecurityInitialize(m_d.v.ctx), api::kOk) << m_d.v.services.Lines();
    VOZD::CDir* again = nullptr;
    ASSERT_EQ(m_d.root()->OpenDir(VOZD::kNameUtf16, u"sub", 3, &again), api::kOk);
    ASSERT_EQ(again->OpenFile(VOZD::kNameUtf16, u"f", 1, &file), api::kOk);
    // The pair compared is the one taken before the remount: the ids must have been stored with
    // the objects.
    EXPECT_EQ(static_cast<VOZD::CFileRefs*>(file)->Record()->SecurityId, rootPair);
    EXPECT_EQ(static_cast<VOZD::CDirRefs*>(again)->Record()->SecurityId, rootPair);
}

}  // namespace

namespace {

// A file moved out of its first folder is still found by its id (through
// the forward reference its first folder keeps), and back home it keeps
// that id.
TEST_F(DirOps, OpenByIdFollowsAMove) {
    VOZD::CDir* home = MakeDir(m_d.root(), u"home");
    VOZD::CDir* away = MakeDir(m_d.root(), u"away");
    ASSERT_NE(away, nullptr);
    ASSERT_EQ(refs3_test::PutFile(home, u"f", {4, 2}), api::kOk);
    VOZD::CFSObject* object = OpenAny(home, u"f");
    const uint64_t id = object->GetObjectID();
    ASSERT_EQ(home->Rename(VOZD::kNameUtf16, u"f", 1, object, away, u"g", 1), api::kOk)
        << m_d.v.services.Lines();
    // Closed before the remount, so that the id lookup below has to find the file on the volume.
    object->Flush(true);
    ASSERT_EQ(m_d.Remount(), api::kOk) << m_d.v.services.Lines();
    ASSERT_EQ(m_d.fs()->OpenByID(id, &object, false), api::kOk) << m_d.v.services.Lines();
    ASSERT_TRUE(object->IsFile());
    uint8_t back[2] = {};
    size_t done = 0;
    ASSERT_EQ(static_cast<VOZD::CFile*>(object)->Read(0, &done, back, 2), api::kOk);
    EXPECT_EQ(back[0], 4);
    // Home again: the same id, found by name and by id.
    VOZD::CDir* awayAgain = nullptr;
    VOZD::CDir* homeAgain = nullptr;
    ASSERT_EQ(m_d.root()->OpenDir(VOZD::kNameUtf16, u"away", 4, &awayAgain), api::kOk);
    ASSERT_EQ(m_d.root()->OpenDir(VOZD::kNameUtf16, u"home", 4, &homeAgain), api::kOk);
    // Renames the object that was opened by id, giving the name and folder it has now, not those
    // it was created with.
    ASSERT_EQ(awayAgain->Rename(VOZD::kNameUtf16, u"g", 1, object, homeAgain, u"f", 1), api::kOk)
        << m_d.v.services.Lines();
    object->Flush(true);
    ASSERT_EQ(m_d.Remount(), api::kOk) << m_d.v.services.Lines();
    ASSERT_EQ(m_d.root()->OpenDir(VOZD::kNameUtf16, u"home", 4, &homeAgain), api::kOk);
    object = OpenAny(homeAgain, u"f");
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->GetObjectID(), id);
    object->Flush(true);
    ASSERT_EQ(m_d.fs()->OpenByID(id, &object, false), api::kOk) << m_d.v.services.Lines();
    // Opened by id, the file must hang under the folder object that is already open, not under a
    // second one for the same folder.
    EXPECT_EQ(object->GetParent(), homeAgain);
}

// A file moved into another folder is written with that folder's tree:
// its table and its data's run table take the new folder's table as their
// master. Written to after the move, with the folder it left removed, the
// file reads back whole after a restart and the volume checks clean.
TEST_F(DirOps, AMovedFileTakesItsNewFoldersTree) {
    VOZD::CDir* home = MakeDir(m_d.root(), u"home");
    VOZD::CDir* away = MakeDir(m_d.root(), u"away");
    ASSERT_NE(home, nullptr);
    ASSERT_NE(away, nullptr);
    const std::vector<uint8_t> first = refs3_test::Pattern(200000, 3);
    ASSERT_EQ(refs3_test::PutFile(home, u"f", first), api::kOk);
    VOZD::CFSObject* object = OpenAny(home, u"f");
    ASSERT_NE(object, nullptr);
    auto* file = static_cast<VOZD::CFileRefs*>(object);
    VOZD::CFileReFsRecord* record = file->Record();
    // The tables are kept as plain pointers: their identity tells which folder the file's own
    // tables hang on.
    VOZD::CmsBPlusTable* homeTree = static_cast<VOZD::CDirRefs*>(home)->Table()->TopTable();
    VOZD::CmsBPlusTable* awayTree = static_cast<VOZD::CDirRefs*>(away)->Table()->TopTable();
    // If both folders shared one table, the checks before and after the move would prove nothing.
    ASSERT_NE(homeTree, awayTree);
    EXPECT_EQ(record->RecordTable()->Master(), homeTree);
    ASSERT_EQ(home->Rename(VOZD::kNameUtf16, u"f", 1, object, away, u"g", 1), api::kOk)
        << m_d.v.services.Lines();
    // The switch must be visible right after Rename, before any flush or remount.
    EXPECT_EQ(record->RecordTable()->Master(), awayTree);
    EXPECT_EQ(record->RecordTable()->TopTable(), awayTree);
    // Fatal, because the next line reads the stream's extent table through it.
    ASSERT_NE(record->DataStream(), nullptr);
    EXPECT_EQ(record->DataStream()->ExtentTable()->Master(), awayTree);
    // Written after the move, and the folder it left goes.
    const std::vector<uint8_t> more = refs3_test::Pattern(300000, 4);
    size_t done = 0;
    // Starts at the old end, so 200000 + 300000 bytes give a file of 500000 whose two parts were
    // written under different folders.
    ASSERT_EQ(file->Write(first.size(), &done, more.data(), more.size()), api::kOk)
        << m_d.v.services.Lines();
    ASSERT_EQ(done, more.size());
    ASSERT_EQ(object->Flush(true), api::kOk);
    // A non-empty folder would be refused, so this also shows that the move left no live entry in
    // "home".
    ASSERT_EQ(m_d.root()->Unlink(VOZD::kNameUtf16, u"home", 4, nullptr), api::kOk)
        << m_d.v.services.Lines();
    ASSERT_EQ(m_d.Remount(), api::kOk) << m_d.v.services.Lines();
    VOZD::CDir* awayAgain = nullptr;
    ASSERT_EQ(m_d.root()->OpenDir(VOZD::kNameUtf16, u"away", 4, &awayAgain), api::kOk);
    std::vector<uint8_t> back;
    ASSERT_EQ(refs3_test::GetFile(awayAgain, u"g", &back), api::kOk) << m_d.v.services.Lines();
    std::vector<uint8_t> whole = first;
    whole.insert(whole.end(), more.begin(), more.end());
    EXPECT_TRUE(back == whole);
}

// A folder unlinked while open gives its name back: a new object of that
// name removes it at once.
TEST_F(DirOps, ANameOfAnUnlinkedOpenFolderCanBeTakenAgain) {
    VOZD::CDir* old = MakeDir(m_d.root(), u"x");
    ASSERT_NE(old, nullptr);
    // Passing the object keeps the folder open, so the name is unlinked while its object still
    // exists.
    ASSERT_EQ(m_d.root()->Unlink(VOZD::kNameUtf16, u"x", 1, old), api::kOk);
    // The capital letter makes the new name meet the old "x" only through the caseless comparison,
    // and it is a file where a folder was.
    ASSERT_EQ(refs3_test::PutFile(m_d.root(), u"X", {3}), api::kOk) << m_d.v.services.Lines();
    // The late close of the old folder must not take the new object of that name with it.
    old->Flush(true);
    ASSERT_EQ(m_d.Remount(), api::kOk) << m_d.v.services.Lines();
    EXPECT_EQ(Names(m_d.root()), (std::vector<Name>{u"X"}));
    std::vector<uint8_t> back;
    ASSERT_EQ(refs3_test::GetFile(m_d.root(), u"x", &back), api::kOk);
    EXPECT_EQ(back, (std::vector<uint8_t>{3}));
}

}  // namespace

namespace {

TEST_F(DirOps, EnumerationOptionsAndAnEmptyWalk) {
    // The walk on a new volume counts nothing, so the root itself is not among the directories
    // counted.
    VOZD::Refs3EnumerateContext walk;
    EXPECT_EQ(m_d.root()->DoEnumerate(&walk), api::kOk);
    EXPECT_EQ(walk.Directories + walk.Files, 0u);
    ASSERT_EQ(refs3_test::PutFile(m_d.root(), u"shown", {}), api::kOk);
    ASSERT_EQ(refs3_test::PutFile(m_d.root(), u"secret", {}), api::kOk);
    VOZD::CFile* file = nullptr;
    ASSERT_EQ(m_d.root()->OpenFile(VOZD::kNameUtf16, u"secret", 6, &file), api::kOk);
    VOZD::FileInfo info{};
    ASSERT_EQ(file->GetObjectInfo(&info), api::kOk);
    // The attributes were read just before, so the hidden bit is added and the others go back
    // unchanged.
    info.attributes |= VOZD::kRefs3AttrHidden;
    ASSERT_EQ(file->SetObjectInfo(&info, 0x1), api::kOk) << m_d.v.services.Lines();
    file->Flush(true);
    // Without options a hidden file is listed; only the skip option leaves it out.
    EXPECT_EQ(Names(m_d.root()).size(), 2u);
    EXPECT_EQ(Names(m_d.root(), VOZD::kRefs3FindSkipHidden), (std::vector<Name>{u"shown"}));
}

}  // namespace

namespace {

// Special files are made from their mode and listed with it: a symbolic
// link (its target read back), a FIFO, a socket and a character device.
TEST_F(DirOps, SpecialFilesAreListedWithTheirModes) {
    VOZD::CFSObject* object = nullptr;
    // The target is given with its closing zero, 9 bytes for 8 characters, and ReadSymLink must
    // report the 8. The mode is octal with the POSIX type bits in front: 0120000 marks a symbolic
    // link.
    ASSERT_EQ(
        m_d.root()->Create(VOZD::kNameUtf16, u"link", 4, 0120777, 0, 0, "to/there", 9, &object),
        api::kOk)
        << m_d.v.services.Lines();
    char target[64] = {};
    uint32_t length = 0;
    ASSERT_EQ(object->ReadSymLink(target, sizeof(target), &length), api::kOk);
    EXPECT_EQ(std::string(target, length), "to/there");
    object->Flush(true);
    ASSERT_EQ(m_d.root()->Create(VOZD::kNameUtf16, u"fifo", 4, 010644, 0, 0, nullptr, 0, &object),
              api::kOk);
    object->Flush(true);
    ASSERT_EQ(m_d.root()->Create(VOZD::kNameUtf16, u"sock", 4, 0140644, 0, 0, nullptr, 0, &object),
              api::kOk);
    object->Flush(true);
    // Major 8 and minor 1 give 0x801. The four bytes go in through the same argument that carried
    // the link's target.
    const uint32_t device = (8u << 8) | 1u;
    ASSERT_EQ(m_d.root()->Create(VOZD::kNameUtf16, u"char", 4, 020644, 0, 0, &device, 4, &object),
              api::kOk);
    object->Flush(true);
    ASSERT_EQ(m_d.Remount(), api::kOk) << m_d.v.services.Lines();
    VOZD::CEntryNumerator* numerator = nullptr;
    ASSERT_EQ(m_d.root()->StartFind(&numerator, 0), api::kOk);
    VOZD::FileInfo info{};
    // Keyed by name, so the checks do not depend on the order of the listing.
    std::map<Name, uint16_t> modes;
    std::map<Name, uint32_t> devices;
    while (m_d.root()->FindNext(numerator, &info) == api::kOk) {
        const Name name(reinterpret_cast<const char16_t*>(info.name), info.nameLength);
        modes[name] = info.mode;
        devices[name] = info.device;
    }
    numerator->Destroy();
    // The whole mode comes back, type bits as well as permissions, from the listing alone and
    // after a restart.
    EXPECT_EQ(modes[u"link"], 0120777);
    EXPECT_EQ(modes[u"fifo"], 010644);
    EXPECT_EQ(modes[u"sock"], 0140644);
    EXPECT_EQ(modes[u"char"], 020644);
    EXPECT_EQ(devices[u"char"], device);
}

}  // namespace

namespace {

// A damaged tree whose folder names one of its own ancestors: the walk
// visits each folder once and ends.
TEST_F(DirOps, TheWalkEndsOnAFolderThatNamesItsAncestor) {
    VOZD::CDir* a = MakeDir(m_d.root(), u"a");
    VOZD::CDir* b = MakeDir(a, u"b");
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(refs3_test::PutFile(b, u"leaf", {1}), api::kOk);
    // The entry "up" in b names a: a row no driver would write.
    VOZD::CFileReFsRecord* ra = static_cast<VOZD::CDirRefs*>(a)->Record();
    // Zeroed first, so the fields not set below hold no stray values.
    VOZD::RefsDirLink link{};
    link.DirectoryHigh = ra->Id().High;
    link.Attributes = VOZD::kRefs3AttrDirectoryIndex;
    // The last four bytes are the name "up" in little-endian UTF-16.
    const uint8_t key[] = {0x30, 0, 2, 0, 'u', 0, 'p', 0};
    const VOZD::CmsRow row(key, sizeof(key), &link, sizeof(link));
    // Goes straight into b's table, because the directory calls offer no way to give a folder a
    // second parent.
    ASSERT_EQ(static_cast<VOZD::CDirRefs*>(b)->Table()->AddToIndex(
                  m_d.v.ctx, &row, VOZD::kRefs3RowInsertFlags, 0, nullptr, nullptr, nullptr, 0),
              api::kOk);
    // The walk runs only after the row is committed and the context released.
    ASSERT_EQ(m_d.v.ctx->Commit(), api::kOk);
    m_d.v.ctx->Release();
    VOZD::Refs3EnumerateContext walk;
    EXPECT_EQ(m_d.root()->DoEnumerate(&walk), api::kOk) << m_d.v.services.Lines();
    // a and b count once each and the root not at all; following "up" back to a must add nothing.
    // A walk without memory of visited folders would go a, b, a, b without end.
    EXPECT_EQ(walk.Directories, 2u);
    EXPECT_EQ(walk.Files, 1u);
}

}  // namespace
