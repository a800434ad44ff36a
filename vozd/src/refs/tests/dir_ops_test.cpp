// Directory operations on a started volume: create and open, what survives
// a restart, the refusals, unlink at the last close, rename and move.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "vozd/src/refs/tests/dir_kit.h"

namespace dir_test {
namespace {

// Builds a directory with a file in it and an empty file beside it, closes all three with
// Flush(true), restarts the volume and finds them by name. Pointers from before Restart() are not
// used after it: each object is opened anew, starting from v.root.
TEST(DirOps, CreatedObjectsOpenAgainAfterRestartWithTheirData) {
    DirVolume v;
    CDir* docs = v.NewDir(v.root, U("docs"));
    ASSERT_NE(docs, nullptr);
    CFile* a = v.NewFile(docs, U("a.txt"), "hello, directory");
    ASSERT_NE(a, nullptr);
    CFile* empty = v.NewFile(v.root, U("empty"));
    ASSERT_NE(empty, nullptr);
    // The chain is compared by id: a points at docs, docs at the root, and the root's id is pinned
    // to the packed pair {kRefs1RootDirectory, 0}.
    EXPECT_EQ(a->GetParentID(0), docs->GetObjectID());
    EXPECT_EQ(docs->GetParentID(0), v.root->GetObjectID());
    EXPECT_EQ(v.root->GetObjectID(), SmsBigIdentifier1({kRefs1RootDirectory, 0}).Pack());
    EXPECT_EQ(a->Flush(true), api::kOk);
    EXPECT_EQ(empty->Flush(true), api::kOk);
    EXPECT_EQ(docs->Flush(true), api::kOk);

    v.Restart();
    CDir* again = v.OpenDir(v.root, U("DOCS"));  // names match whatever their case
    ASSERT_NE(again, nullptr);
    CFile* read = v.OpenFile(again, U("a.txt"));
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(v.ReadAll(read), "hello, directory");
    FileInfo info{};
    ASSERT_EQ(read->GetObjectInfo(&info), api::kOk);
    // "hello, directory" is 16 bytes, so the size counts no terminator.
    EXPECT_EQ(info.dataSize, 16u);
    EXPECT_EQ(info.links, 1);
    EXPECT_EQ(read->Flush(true), api::kOk);
    // The stored name is what the object carries, not the caller's case.
    uint8_t kind = 0;
    uint32_t length = 0;
    // The length comes back through the last argument, and the string below is built from pointer
    // and length, so the test does not depend on a terminator after the name.
    const auto* name = static_cast<const char16_t*>(again->GetName(&kind, false, &length));
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(std::u16string(name, length), U("docs"));
    EXPECT_EQ(again->Flush(true), api::kOk);
    // A file without data must come back as present with zero bytes, which is a different answer
    // from not found.
    CFile* stillEmpty = v.OpenFile(v.root, U("empty"));
    ASSERT_NE(stillEmpty, nullptr);
    EXPECT_EQ(v.ReadAll(stillEmpty), "");
    EXPECT_EQ(stillEmpty->Flush(true), api::kOk);
}

TEST(DirOps, RefusalsAnswerTheLibraryCodes) {
    DirVolume v;
    CFile* file = v.NewFile(v.root, U("taken"));
    ASSERT_NE(file, nullptr);
    CDir* full = v.NewDir(v.root, U("full"));
    ASSERT_NE(full, nullptr);
    CFile* inner = v.NewFile(full, U("inner"));
    ASSERT_NE(inner, nullptr);
    ASSERT_EQ(inner->Flush(true), api::kOk);
    // The two lengths bracket the limit: 256 units must be refused with its own code, and 255 must
    // still be created further down.
    const std::u16string longName(256, u'x');
    const std::u16string longest(255, u'y');

    struct Case {
        const char* what;
        std::u16string name;
        // The modes are octal POSIX modes whose type bits choose the kind: 0100644 asks for a
        // regular file, 040755 for a directory. The second case asks for a directory named TAKEN
        // while a file named taken exists, so both kinds share one set of names.
        uint16_t mode;
        Result expected;
    };
    const std::vector<Case> cases = {
        {"existing name", U("taken"), 0100644, api::kErrExists},
        {"existing name in another case", U("TAKEN"), 040755, api::kErrExists},
        {"256 units", longName, 0100644, api::kErrNameTooLong},
        {"a dot", U("."), 0100644, api::kErrInvalid},
        {"two dots", U(".."), 040755, api::kErrInvalid},
        {"a slash", U("a/b"), 0100644, api::kErrInvalid},
    };
    for (const Case& c : cases) {
        // The pointer is reset for each case and checked after the call, so a refusal that still
        // handed out an object would be noticed.
        CFSObject* object = nullptr;
        EXPECT_EQ(v.Create(v.root, c.name, c.mode, &object), c.expected) << c.what;
        EXPECT_EQ(object, nullptr) << c.what;
    }
    CFSObject* object = nullptr;
    // The empty name goes straight to Create with an explicit length of 0. The length argument is
    // what makes it empty.
    EXPECT_EQ(v.root->Create(kNameUtf16, u"", 0, 0100644, 0, 0, nullptr, 0, &object),
              api::kErrInvalid);
    // 255 units is the longest name there is.
    CFile* fits = v.NewFile(v.root, longest);
    ASSERT_NE(fits, nullptr);
    EXPECT_EQ(fits->Flush(true), api::kOk);

    Result status = api::kOk;
    // The helper returns only nullptr on failure, so the reason is read from status. An overlong
    // name is reported as too long on lookup as well, not as a name that was not found.
    EXPECT_EQ(v.OpenFile(v.root, longName, &status), nullptr);
    EXPECT_EQ(status, api::kErrNameTooLong);
    EXPECT_EQ(v.OpenFile(v.root, U("missing"), &status), nullptr);
    EXPECT_EQ(status, api::kErrNotFound);
    // The wrong kind is not found, and what the call opened is gone again.
    EXPECT_EQ(v.OpenDir(v.root, U("taken"), &status), nullptr);
    EXPECT_EQ(status, api::kErrNotFound);
    EXPECT_EQ(v.OpenFile(v.root, U("full"), &status), nullptr);
    EXPECT_EQ(status, api::kErrNotFound);

    // A directory holding a file is not removed, and nothing changes.
    EXPECT_EQ(v.root->Unlink(kNameUtf16, u"full", 4, nullptr), api::kErrDirNotEmpty);
    // The file inside was closed near the start, so this is a new open by name through the
    // directory that Unlink refused to remove.
    EXPECT_NE(v.OpenFile(full, U("inner")), nullptr);

    // What the volume cannot hold.
    EXPECT_EQ(v.root->Link(file, kNameUtf16, u"hard", 4), api::kErrNotSupported);
    // This pointer starts out non-null, unlike the ones above, and the mode 0120777 asks for a
    // symbolic link. Only the returned code is checked here, not what becomes of the pointer.
    CFSObject* hard = file;
    EXPECT_EQ(v.root->Create(kNameUtf16, u"hard", 4, 0120777, 0, 0, nullptr, 0, &hard),
              api::kErrNotSupported);
    FileInfo info{};
    EXPECT_EQ(v.root->SetFileInfo(kNameUtf16, u"taken", 5, &info, 0x4), api::kErrNotSupported);
    uint32_t length = 0;
    // A null buffer with no room is only a question for the size, and even that is refused.
    EXPECT_EQ(full->ListEa(nullptr, 0, &length), api::kErrNotSupported);
    EXPECT_EQ(full->SetEa("user.a", 6, "b", 1, 0), api::kErrNotSupported);
    EXPECT_EQ(full->ReadSymLink(nullptr, 0, &length), api::kErrNotSupported);
    EXPECT_EQ(file->Flush(true), api::kOk);
}

// Compares three unlinks: a closed file, an empty directory and a file still open. The last
// argument of Unlink is the open object, or nullptr when the test holds none, which is why gone
// and sub are closed before they are unlinked.
TEST(DirOps, UnlinkRemovesAtTheLastClose) {
    DirVolume v;
    CFile* held = v.NewFile(v.root, U("held"), "still here");
    ASSERT_NE(held, nullptr);
    CFile* gone = v.NewFile(v.root, U("gone"), "bye");
    ASSERT_NE(gone, nullptr);
    ASSERT_EQ(gone->Flush(true), api::kOk);
    CDir* sub = v.NewDir(v.root, U("sub"));
    ASSERT_NE(sub, nullptr);
    ASSERT_EQ(sub->Flush(true), api::kOk);
    const uint64_t freeBefore = v.volume->FreeCount();

    // Closed file and empty directory: removed at once.
    EXPECT_EQ(v.root->Unlink(kNameUtf16, u"gone", 4, nullptr), api::kOk) << v.services.Lines();
    EXPECT_EQ(v.root->Unlink(kNameUtf16, u"sub", 3, nullptr), api::kOk) << v.services.Lines();
    // An open file: marked, listed no more, read and written until its close.
    EXPECT_EQ(v.root->Unlink(kNameUtf16, u"held", 4, held), api::kOk);
    // The root held three names; two are removed and the third is only marked, and the listing
    // must hide the marked one too.
    std::vector<std::u16string> names = v.Names(v.root);
    EXPECT_TRUE(names.empty()) << names.size();
    Result status = api::kOk;
    // A new open by name fails while the old pointer goes on working, so held is the one way the
    // test still has to reach the data.
    EXPECT_EQ(v.OpenFile(v.root, U("held"), &status), nullptr);
    EXPECT_EQ(status, api::kErrNotFound);
    EXPECT_EQ(v.ReadAll(held), "still here");
    FileInfo info{};
    ASSERT_EQ(held->GetObjectInfo(&info), api::kOk);
    // A live file reports 1 link, as the restart test checks; the marked one reports 0 while it is
    // still readable.
    EXPECT_EQ(info.links, 0);
    bool empty = false;
    // The counters start at 9 and the flag at false, values the checks below reject, so a call
    // that answered kOk without filling them would fail the test.
    uint64_t dirs = 9;
    uint64_t files = 9;
    ASSERT_EQ(v.root->GetSubDirAndFilesCount(&empty, &dirs, &files), api::kOk);
    EXPECT_TRUE(empty);
    EXPECT_EQ(dirs, 0u);
    EXPECT_EQ(files, 0u);
    // The removal put off by Unlink happens inside this close, so its failure would show up in
    // this result and in the service lines printed with it.
    EXPECT_EQ(held->Flush(true), api::kOk) << v.services.Lines();

    v.Restart();
    // Before the restart the name could merely have been hidden in memory. An empty listing now
    // shows that the stored directory lost it as well.
    EXPECT_TRUE(v.Names(v.root).empty());
    EXPECT_EQ(v.OpenFile(v.root, U("held"), &status), nullptr);
    EXPECT_EQ(status, api::kErrNotFound);
    // The name can be used again.
    CFile* again = v.NewFile(v.root, U("held"), "new");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(v.ReadAll(again), "new");
    EXPECT_EQ(again->Flush(true), api::kOk);
    (void)freeBefore;
}

// Rename is called on the directory that holds the old name and takes the open object, or nullptr,
// then the target directory and the new name. One file goes from/one, from/two, to/three; a closed
// file goes from/closed to to/opened; and a directory goes from/sub to to/moved.
TEST(DirOps, RenameAndMoveKeepDataAndChangeNames) {
    DirVolume v;
    CDir* from = v.NewDir(v.root, U("from"));
    CDir* to = v.NewDir(v.root, U("to"));
    ASSERT_NE(from, nullptr);
    ASSERT_NE(to, nullptr);
    CFile* file = v.NewFile(from, U("one"), "payload");
    ASSERT_NE(file, nullptr);
    CDir* sub = v.NewDir(from, U("sub"));
    ASSERT_NE(sub, nullptr);
    CFile* deep = v.NewFile(sub, U("deep"), "deep data");
    ASSERT_NE(deep, nullptr);
    // The inner file is closed while its directory stays open, so when sub moves, its content has
    // to be found later through stored entries and not through an open child.
    ASSERT_EQ(deep->Flush(true), api::kOk);

    // Within the directory; a closed object is opened for the move.
    ASSERT_EQ(from->Rename(kNameUtf16, u"one", 3, file, from, u"two", 3), api::kOk)
        << v.services.Lines();
    CFile* closed = v.NewFile(from, U("closed"), "closed data");
    ASSERT_NE(closed, nullptr);
    ASSERT_EQ(closed->Flush(true), api::kOk);
    ASSERT_EQ(from->Rename(kNameUtf16, u"closed", 6, nullptr, to, u"opened", 6), api::kOk)
        << v.services.Lines();
    // Rename had to open the closed file for itself. An object left open by it would appear in the
    // target directory, so the target must have no open file, while the source still has the one
    // the test holds.
    EXPECT_EQ(from->FirstOpenFile(), file);
    EXPECT_EQ(to->FirstOpenFile(), nullptr);
    // Across directories, a file and a directory with its content.
    ASSERT_EQ(from->Rename(kNameUtf16, u"two", 3, file, to, u"three", 5), api::kOk)
        << v.services.Lines();
    ASSERT_EQ(from->Rename(kNameUtf16, u"sub", 3, sub, to, u"moved", 5), api::kOk)
        << v.services.Lines();
    // The parent pointers of open objects must follow the move at once, before anything is closed
    // or reopened.
    EXPECT_EQ(file->GetParent(), to);
    EXPECT_EQ(sub->GetParent(), to);
    EXPECT_EQ(file->Flush(true), api::kOk);
    EXPECT_EQ(sub->Flush(true), api::kOk);
    EXPECT_TRUE(v.Names(from).empty());
    std::vector<std::u16string> names = v.Names(to);
    // The order of the listing is not part of what is tested, so it is sorted before the
    // comparison.
    std::sort(names.begin(), names.end());
    // The extra parentheses keep the commas of the braced list from being read as separators of
    // macro arguments.
    EXPECT_EQ(names, (std::vector<std::u16string>{U("moved"), U("opened"), U("three")}));
    EXPECT_EQ(from->Flush(true), api::kOk);
    EXPECT_EQ(to->Flush(true), api::kOk);

    v.Restart();
    CDir* target = v.OpenDir(v.root, U("to"));
    ASSERT_NE(target, nullptr);
    CFile* moved = v.OpenFile(target, U("three"));
    ASSERT_NE(moved, nullptr);
    EXPECT_EQ(v.ReadAll(moved), "payload");
    EXPECT_EQ(moved->Flush(true), api::kOk);
    CFile* opened = v.OpenFile(target, U("opened"));
    ASSERT_NE(opened, nullptr);
    EXPECT_EQ(v.ReadAll(opened), "closed data");
    EXPECT_EQ(opened->Flush(true), api::kOk);
    CDir* movedDir = v.OpenDir(target, U("moved"));
    ASSERT_NE(movedDir, nullptr);
    // Reaching deep through the new name of its directory shows that the move took the whole
    // subtree along, although only the entry for sub was renamed.
    CFile* deepAgain = v.OpenFile(movedDir, U("deep"));
    ASSERT_NE(deepAgain, nullptr);
    EXPECT_EQ(v.ReadAll(deepAgain), "deep data");
    EXPECT_EQ(deepAgain->Flush(true), api::kOk);
    EXPECT_EQ(movedDir->Flush(true), api::kOk);
    Result status = api::kOk;
    // The emptied source directory still exists after the restart, so the lookup below fails
    // because of the file name and not because of the path.
    CDir* old = v.OpenDir(v.root, U("from"));
    ASSERT_NE(old, nullptr);
    EXPECT_EQ(v.OpenFile(old, U("one"), &status), nullptr);
    EXPECT_EQ(status, api::kErrNotFound);
    EXPECT_EQ(old->Flush(true), api::kOk);
    EXPECT_EQ(target->Flush(true), api::kOk);
}

TEST(DirOps, RenameRefusals) {
    DirVolume v;
    CDir* top = v.NewDir(v.root, U("top"));
    ASSERT_NE(top, nullptr);
    CDir* child = v.NewDir(top, U("child"));
    ASSERT_NE(child, nullptr);
    CFile* a = v.NewFile(v.root, U("a"));
    CFile* b = v.NewFile(v.root, U("b"));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // Into its own subtree, or onto itself as its own parent.
    EXPECT_EQ(v.root->Rename(kNameUtf16, u"top", 3, top, child, u"top", 3), api::kErrInvalid);
    // Either move would make top its own ancestor. With top placed under top/child, no path from
    // the root would lead to the two of them any more.
    EXPECT_EQ(v.root->Rename(kNameUtf16, u"top", 3, top, top, u"x", 1), api::kErrInvalid);
    // Onto a live name.
    EXPECT_EQ(v.root->Rename(kNameUtf16, u"a", 1, a, v.root, u"B", 1), api::kErrExists);
    // No object, empty or overlong names.
    // Without an object the name is opened for the move: a missing one is
    // not found.
    EXPECT_EQ(v.root->Rename(kNameUtf16, u"q", 1, nullptr, v.root, u"c", 1), api::kErrNotFound);
    // The object and the old name are valid here and in the next call, so the refusal can only
    // come from the new name.
    EXPECT_EQ(v.root->Rename(kNameUtf16, u"a", 1, a, v.root, u"", 0), api::kErrInvalid);
    const std::u16string longName(256, u'z');
    EXPECT_EQ(
        v.root->Rename(kNameUtf16, u"a", 1, a, v.root, longName.data(), uint32_t(longName.size())),
        api::kErrNameTooLong);
    // An object that is not in this directory.
    EXPECT_EQ(top->Rename(kNameUtf16, u"a", 1, a, top, u"c", 1), api::kErrInvalid);
    // None of the refused calls may have changed a name. The listing shows just the root's own
    // entries, so child, which lives in top, is not expected.
    std::vector<std::u16string> names = v.Names(v.root);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::u16string>{U("a"), U("b"), U("top")}));
    EXPECT_EQ(a->Flush(true), api::kOk);
    EXPECT_EQ(b->Flush(true), api::kOk);
    EXPECT_EQ(child->Flush(true), api::kOk);
    EXPECT_EQ(top->Flush(true), api::kOk);
}

TEST(DirOps, CaseOnlyRenameFollowsTheExactNameOption) {
    struct Case {
        bool exact;
        const char16_t* after;
    };
    // Each turn builds its own volume, so the option set in the second turn cannot touch the
    // first. Without it the rename succeeds but the listing keeps Name; with it the listing shows
    // NAME.
    for (const Case c : {Case{false, u"Name"}, Case{true, u"NAME"}}) {
        DirVolume v;
        CFile* file = v.NewFile(v.root, U("Name"), "x");
        ASSERT_NE(file, nullptr);
        if (c.exact) {
            // The option bit lives in the mount flags.
            struct Flags : CFileSystem {
                // C++ lets a derived class form a pointer to a protected base member only through
                // its own name, hence &Flags::m_mountFlags. The resulting type belongs to
                // CFileSystem, so it can be applied to a volume that is not a Flags object.
                static uint64_t CFileSystem::*Word() { return &Flags::m_mountFlags; }
            };
            // Flags::Word() is called before ->* applies its result, and |= leaves the other mount
            // flags as they were.
            static_cast<CFileSystem*>(v.volume)->*Flags::Word() |= kRefs1ExactNames;
        }
        // The result is kOk with and without the option, so only the listing can tell the two
        // behaviours apart.
        ASSERT_EQ(v.root->Rename(kNameUtf16, u"Name", 4, file, v.root, u"NAME", 4), api::kOk)
            << v.services.Lines();
        EXPECT_EQ(file->Flush(true), api::kOk);
        EXPECT_EQ(v.Names(v.root), std::vector<std::u16string>{c.after}) << c.exact;
        v.Restart();
        EXPECT_EQ(v.Names(v.root), std::vector<std::u16string>{c.after}) << c.exact;
        // A third spelling still opens the file in both turns.
        CFile* again = v.OpenFile(v.root, U("name"));
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(v.ReadAll(again), "x");
        EXPECT_EQ(again->Flush(true), api::kOk);
    }
}

TEST(DirOps, AFullVolumeRefusesNewObjectsAndKeepsWhatItHas) {
    DirVolume v;
    // Most of the room goes to one file.
    CFile* big = v.NewFile(v.root, U("big"));
    ASSERT_NE(big, nullptr);
    uint64_t size = uint64_t{40} << 20;
    ASSERT_EQ(big->SetSize(size, nullptr, nullptr), api::kOk) << v.services.Lines();
    // The file starts at 40 MiB and grows by 1 MiB a step until a step is refused. The variable is
    // raised only after a success, so it ends as the last accepted size, which is compared with
    // the stored one at the end.
    while (big->SetSize(size + (uint64_t{1} << 20), nullptr, nullptr) == api::kOk) {
        size += uint64_t{1} << 20;
    }
    EXPECT_EQ(big->Flush(true), api::kOk);
    std::vector<std::u16string> made = {U("big")};
    Result status = api::kOk;
    // The bound keeps the loop finite: if room never ran out, status would stay kOk and the
    // assertion after the loop would fail. Even numbers make directories and odd ones files, so
    // both kinds are tried.
    for (int i = 0; i < 2000 && status == api::kOk; ++i) {
        const std::u16string name = U(("n" + std::to_string(i)).c_str());
        CFSObject* object = nullptr;
        status = v.Create(v.root, name, i % 2 == 0 ? 040755 : 0100644, &object);
        if (status == api::kOk) {
            // A name is noted only after its creation succeeded. An entry left behind by the
            // refused creation would therefore make the listing differ from this list.
            made.push_back(name);
            EXPECT_EQ(object->Flush(true), api::kOk);
        } else {
            EXPECT_EQ(object, nullptr);
        }
    }
    ASSERT_EQ(status, api::kErrFormatLimit) << v.services.Lines();
    // Both lists are sorted as strings, where n10 comes before n2, so the order of creation could
    // not be compared directly.
    std::sort(made.begin(), made.end());
    std::vector<std::u16string> names = v.Names(v.root);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, made);
    for (const std::u16string& name : made) {
        CFSObject* object = nullptr;
        EXPECT_EQ(v.root->Open(kNameUtf16, name.data(), uint32_t(name.size()), &object, nullptr),
                  api::kOk);
        // EXPECT_EQ does not leave the test when the open fails, so the pointer has to be checked
        // before it is used.
        if (object != nullptr) {
            EXPECT_EQ(object->Flush(true), api::kOk);
        }
    }
    CFile* again = v.OpenFile(v.root, U("big"));
    ASSERT_NE(again, nullptr);
    uint64_t kept = 0;
    ASSERT_EQ(again->GetSize(&kept, nullptr, nullptr), api::kOk);
    EXPECT_EQ(kept, size);
    EXPECT_EQ(again->Flush(true), api::kOk);
    // A volume filled to the last block cannot write its trees any more
    // (the engine keeps no room for them): its close is not checked here.
    v.closeMayFail = true;
}

TEST(DirOps, ANameWhoseUnlinkedFileIsStillOpenIsFreedThroughTheOrphanDirectory) {
    DirVolume v;
    CFile* old = v.NewFile(v.root, U("same"), "old data");
    ASSERT_NE(old, nullptr);
    // The id is taken first because both the entry's name in the orphan directory and the check of
    // that entry are derived from it.
    const uint64_t packed = old->GetObjectID();
    ASSERT_EQ(v.root->Unlink(kNameUtf16, u"same", 4, old), api::kOk);
    // The name is free again although the old file is still open.
    CFile* fresh = v.NewFile(v.root, U("same"), "new data");
    ASSERT_NE(fresh, nullptr) << v.services.Lines();
    EXPECT_EQ(v.Names(v.root), std::vector<std::u16string>{U("same")});
    auto* orphan = v.volume->GetOrphanDirectory();
    ASSERT_NE(orphan, nullptr);
    uint16_t name[16];
    // OrphanName fills the buffer from the packed id and returns the length in units, which the
    // lookups before and after the close both use.
    const uint32_t units = CFileSystemRefs1::OrphanName(packed, name);
    Refs1DirEntry entry;
    ASSERT_EQ(orphan->ReadDirEntryW(v.Ctx(), name, units, nullptr, &entry), api::kOk);
    // The entry must carry the id of the old file, not that of the new file which took over its
    // name.
    EXPECT_EQ(entry.Id.Pack(), packed);
    v.Ctx()->Commit(false);
    EXPECT_EQ(v.ReadAll(old), "old data");
    EXPECT_EQ(v.ReadAll(fresh), "new data");
    // Its last close removes it from there.
    EXPECT_EQ(old->Flush(true), api::kOk) << v.services.Lines();
    EXPECT_EQ(orphan->ReadDirEntryW(v.Ctx(), name, units, nullptr, &entry), api::kErrNotFound);
    v.Ctx()->Commit(false);
    EXPECT_EQ(fresh->Flush(true), api::kOk);
    v.Restart();
    CFile* again = v.OpenFile(v.root, U("same"));
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(v.ReadAll(again), "new data");
    EXPECT_EQ(again->Flush(true), api::kOk);
}

TEST(DirOps, AVolumeThatMayNotWriteRefusesChangesAndStillReads) {
    DirVolume v;
    CFile* file = v.NewFile(v.root, U("kept"), "data");
    ASSERT_NE(file, nullptr);
    // The file is closed while the volume may still write, so only the calls after the flag is set
    // meet the read-only state.
    ASSERT_EQ(file->Flush(true), api::kOk);
    v.volume->SetVolumeFlags(kRefs1WritesSuppressed);
    CFSObject* object = nullptr;
    EXPECT_EQ(v.Create(v.root, U("new"), 0100644, &object), api::kErrReadOnly);
    EXPECT_EQ(v.root->Unlink(kNameUtf16, u"kept", 4, nullptr), api::kErrReadOnly);
    CFile* open = v.OpenFile(v.root, U("kept"));
    ASSERT_NE(open, nullptr);
    EXPECT_EQ(v.root->Rename(kNameUtf16, u"kept", 4, open, v.root, u"other", 5), api::kErrReadOnly);
    EXPECT_EQ(v.ReadAll(open), "data");
    EXPECT_EQ(v.Names(v.root), std::vector<std::u16string>{U("kept")});
    // Writing is allowed again before the close, so Flush(true) does not run on a volume that
    // refuses changes.
    v.volume->ClearVolumeFlags(kRefs1WritesSuppressed);
    EXPECT_EQ(open->Flush(true), api::kOk);
}

TEST(DirOps, AFileMovedTwiceIsStillFoundByItsId) {
    DirVolume v;
    // Open by id answers on a mounted volume only.
    v.volume->SetVolumeFlags(kRefs1Mounted);
    CDir* a = v.NewDir(v.root, U("a"));
    CDir* b = v.NewDir(v.root, U("b"));
    CDir* c = v.NewDir(v.root, U("c"));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_NE(c, nullptr);
    CFile* file = v.NewFile(a, U("f"), "travelling");
    ASSERT_NE(file, nullptr);
    const uint64_t packed = file->GetObjectID();
    // The path goes from a/f to b/g to c/h, and each Rename is called on the directory that holds
    // the file at that moment. The id must stay the same throughout.
    ASSERT_EQ(a->Rename(kNameUtf16, u"f", 1, file, b, u"g", 1), api::kOk) << v.services.Lines();
    ASSERT_EQ(b->Rename(kNameUtf16, u"g", 1, file, c, u"h", 1), api::kOk) << v.services.Lines();
    EXPECT_EQ(file->GetObjectID(), packed);
    // The casts give the braced list one common element type, without which the loop could not
    // deduce it. With all four closed, OpenByID has no object of the test's to lean on.
    for (CFSObject* object : {static_cast<CFSObject*>(file), static_cast<CFSObject*>(a),
                              static_cast<CFSObject*>(b), static_cast<CFSObject*>(c)}) {
        ASSERT_EQ(object->Flush(true), api::kOk);
    }
    CFSObject* found = nullptr;
    ASSERT_EQ(v.volume->OpenByID(packed, &found, false), api::kOk) << v.services.Lines();
    ASSERT_NE(found, nullptr);
    ASSERT_TRUE(found->IsFile());
    EXPECT_EQ(v.ReadAll(static_cast<CFile*>(found)), "travelling");
    // The parent is fetched before Flush(true) closes the file, because found is not to be used
    // after that.
    CDir* holder = found->GetParent();
    EXPECT_EQ(found->Flush(true), api::kOk);
    // Opening by id can leave a parent directory object that the test never opened by name. It is
    // closed here only if it is not the root and its open count shows no other opener.
    if (holder != nullptr && holder != v.root && holder->GetOpenCount() <= 0) {
        EXPECT_EQ(holder->Flush(true), api::kOk);
    }
    // And moved home again, it is found there.
    CDir* cc = v.OpenDir(v.root, U("c"));
    CDir* aa = v.OpenDir(v.root, U("a"));
    ASSERT_NE(cc, nullptr);
    ASSERT_NE(aa, nullptr);
    // The file is closed, so nullptr lets Rename open it under its current name h. It ends up as
    // a/back, in the directory where it began.
    ASSERT_EQ(cc->Rename(kNameUtf16, u"h", 1, nullptr, aa, u"back", 4), api::kOk)
        << v.services.Lines();
    EXPECT_EQ(cc->Flush(true), api::kOk);
    EXPECT_EQ(aa->Flush(true), api::kOk);
    // Cleared so that the closed object's old address cannot satisfy the null check below.
    found = nullptr;
    ASSERT_EQ(v.volume->OpenByID(packed, &found, false), api::kOk) << v.services.Lines();
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(v.ReadAll(static_cast<CFile*>(found)), "travelling");
    holder = found->GetParent();
    EXPECT_EQ(found->Flush(true), api::kOk);
    if (holder != nullptr && holder != v.root && holder->GetOpenCount() <= 0) {
        EXPECT_EQ(holder->Flush(true), api::kOk);
    }
    v.volume->ClearVolumeFlags(kRefs1Mounted);
}

}  // namespace
}  // namespace dir_test
