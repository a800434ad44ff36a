// Deleting a stored backup and taking away what a failed run made: on temp
// trees, compared with `find` before and after; nothing outside what must
// go is touched, whatever the paths name.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "fb/fb_bag.h"
#include "fb/fb_engine.h"
#include "fb/fb_progress.h"
#include "fb/tests/posix_test_kit.h"

namespace {

using namespace FB;
using fbtest::Lines;
using fbtest::Sh;
using plat::testing::Quote;
using plat::testing::TempDir;

// Used both to build paths and, in the differential test, as the substring that tells whether an
// index lies inside the chain folder.
const char kFull[] = "FL000000000000000000";

// Changing into the folder first makes every path start with "./", which Without relies on, and
// -mindepth 1 leaves out the "." entry. Only names are compared, so a file whose content changed
// would still look the same here.
std::set<std::string> Tree(const TempDir& dir) {
    return Lines("cd " + Quote(dir.path()) + " && find . -mindepth 1 | sort");
}

// Entries are made in order under the temp folder. A trailing slash makes a folder, anything else
// a file holding "data" and a newline. An entry must not be empty, because back() reads its last
// character.
void Make(const TempDir& dir, const std::vector<std::string>& entries) {
    for (const std::string& entry : entries) {
        const std::string path = dir / entry;
        if (entry.back() == '/') {
            Sh("mkdir -p " + Quote(path));
        } else {
            // The parent folders are made first, so a case can list a deep file without listing
            // its folders.
            Sh("mkdir -p \"$(dirname " + Quote(path) + ")\" && echo data > " + Quote(path));
        }
    }
}

// The tree is taken by value, so the caller's snapshot stays whole while entries are struck from
// the copy.
std::set<std::string> Without(std::set<std::string> tree, const std::vector<std::string>& gone) {
    for (std::string path : gone) {
        if (path.back() == '/') {
            // find prints folders without a trailing slash: "task/x/" has to become "./task/x" to
            // match.
            path.pop_back();
        }
        // erase returns 1 only for a path that was present, so a misspelt or repeated entry in a
        // case table fails here instead of weakening the comparison.
        EXPECT_EQ(tree.erase("./" + path), 1u) << path << " was not there to go";
    }
    return tree;
}

// Delete takes no parent arguments; it is steered through the engine's own settings bag, so the
// bag is filled first. Both pointers are released on return, and if nobody else holds the engine
// the next call starts with empty settings.
uint32_t DeleteWith(const std::string& path, uint32_t parentType, const std::string& parentPath) {
    CSmartPtr<IFileBackupEngine> engine;
    EXPECT_EQ(GetEngineInstance(&engine), 0u);
    CSmartPtr<IPropertyBag> settings;
    EXPECT_EQ(engine->GetSettings(&settings), 0u);
    // Type 0 means the property is not written at all, which is how the cases express a backup
    // without a parent.
    if (parentType != 0) {
        settings->Write(FB_PROPERTY_PARENT_ARCHIVE_TYPE, Variant(parentType));
    }
    if (!parentPath.empty()) {
        settings->Write(FB_PROPERTY_PARENT_ARCHIVE_PATH, Variant(parentPath.c_str()));
    }
    return engine->Delete(String(path));
}

// Each case states exactly what must vanish; everything else in the tree, bystander files
// included, has to survive.
TEST(EngineDelete, StoredBackupsTakeOnlyTheirOwn) {
    const std::string fl = std::string("task/") + kFull + "/";
    const std::vector<std::string> ownFiles = {fl + "archive.vfi", fl + "archive.001",
                                               fl + "archive.vfp", fl + "archive.p_1"};
    struct Case {
        const char* name;
        std::vector<std::string> extra;  // made beside the backup
        std::string index;               // relative path handed to Delete
        uint32_t parentType;
        std::string parent;  // relative; empty: none
        std::vector<std::string> gone;
    };
    // A base takes six entries: its four files, the chain folder and the task file. The "task"
    // folder is not among them and must stay.
    std::vector<std::string> baseGone = ownFiles;
    baseGone.push_back(fl);
    baseGone.push_back("task/task_file.vft");
    // Same list without the task file, for the cases where another backup still needs it or the
    // deleted one is an increment.
    std::vector<std::string> folderGone = ownFiles;
    folderGone.push_back(fl);
    // In the last case only the four files go: the foreign files keep the chain folder in place,
    // and the task file stays along with it.
    const Case cases[] = {
        {"a base alone takes its folder and the task file",
         {},
         fl + "archive.vfi",
         0,
         "",
         baseGone},
        {"the folder form of the path", {}, fl, 0, "", baseGone},
        {"a base with an increment beside it keeps the task file",
         {"task/FL000000000000012345/archive.vfi"},
         fl + "archive.vfi",
         0,
         "",
         folderGone},
        {"an increment never takes the task file",
         {},
         fl + "archive.vfi",
         2,
         "task/FL000000000000000001/archive.vfi",
         folderGone},
        {"files that are not the backup's stay with their folder",
         {fl + "notes.txt", fl + "archive.vfi.bak", fl + "other.001"},
         fl + "archive.vfi",
         0,
         "",
         ownFiles},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // Two bystanders, one beside the task folder and one inside it, show that deletion does
        // not spread to neighbours.
        Make(dir, {"task/task_file.vft", "beside.txt", "task/other.txt"});
        Make(dir, ownFiles);
        Make(dir, c.extra);
        const std::set<std::string> before = Tree(dir);
        // An empty parent must stay empty. Joined with the temp folder it would become a real
        // path, and DeleteWith would write it as the parent.
        const std::string parent = c.parent.empty() ? std::string() : dir / c.parent;
        EXPECT_EQ(DeleteWith(dir / c.index, c.parentType, parent), 0u);
        EXPECT_EQ(Tree(dir), Without(before, c.gone));
    }
}

TEST(EngineDelete, ADifferentialNeverTakesTheFolderAboveIt) {
    // The differential's task folder sits beside the sector archive it
    // refers to; the archive and the task folder itself stay.
    const std::string diff = "DIFF000000000000000042/";
    const std::string fl = diff + kFull + "/";
    struct Case {
        const char* name;
        std::string index;
        std::vector<std::string> gone;
    };
    const Case cases[] = {
        {"index in its chain folder",
         fl + "archive.vfi",
         {fl + "archive.vfi", fl + "archive.vfp", fl, diff + "task_file.vft"}},
        {"index right in the DIFF folder", diff + "archive.vfi", {diff + "archive.vfi"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Make(dir, {"sector.vfi", "sector.001", diff + "task_file.vft", fl + "archive.vfi",
                   fl + "archive.vfp"});
        // The extra index is made only for the case that deletes it. There the chain folder below,
        // with its own archive.vfi, and the task file must all stay.
        if (c.index.find(kFull) == std::string::npos) {
            Make(dir, {diff + "archive.vfi"});
        }
        const std::set<std::string> before = Tree(dir);
        // Parent type 1 with the sector archive's path marks the backup as a differential;
        // sector.vfi and sector.001 are in neither list of what goes.
        EXPECT_EQ(DeleteWith(dir / c.index, 1, dir / "sector.vfi"), 0u);
        EXPECT_EQ(Tree(dir), Without(before, c.gone));
    }
}

TEST(EngineDelete, ALinkNamedLikeAVolumeGoesWithoutItsTarget) {
    TempDir dir;
    const std::string fl = std::string("task/") + kFull + "/";
    Make(dir, {"task/task_file.vft", fl + "archive.vfi", "precious.bin"});
    // The target is relative to the link's own folder: two levels up from task/FL.../ is the temp
    // folder, where precious.bin lies.
    Sh("ln -s ../../precious.bin " + Quote(dir / (fl + "archive.002")));
    EXPECT_EQ(DeleteWith(dir / (fl + "archive.vfi"), 0, ""), 0u);
    // The chain folder can only disappear if the link inside it was removed too, so its absence
    // proves the link went.
    EXPECT_EQ(Tree(dir), (std::set<std::string>{"./precious.bin", "./task"}));
    // Checks the content as well, since a target emptied through the link would still be listed by
    // find.
    EXPECT_EQ(plat::testing::ReadFile(dir / "precious.bin"), "data\n");
}

TEST(EngineDelete, RefusalsChangeNothing) {
    TempDir dir;
    Make(dir, {"task/task_file.vft", std::string("task/") + kFull + "/archive.vfi"});
    const std::set<std::string> before = Tree(dir);
    EXPECT_EQ(DeleteWith("", 0, ""), api::kFbInvalidArg);
    EXPECT_EQ(DeleteWith("/", 0, ""), api::kFbInvalidArg);
    // A relative path gets a different code from an empty path or the bare root.
    EXPECT_EQ(DeleteWith("relative/archive.vfi", 0, ""), api::kFbUnexpected);
    // A backup's folder that is gone still lets its task file go; but one
    // that names no folder of its own (the volume root) never does.
    EXPECT_EQ(DeleteWith("/archive.vfi", 0, ""), api::kFbInvalidArg);
    EXPECT_EQ(Tree(dir), before);
}

// Teletype lines of a run.
class LineSink : public CProgressImpl {
public:
    LineSink() : CProgressImpl(nullptr) {}
    // Keeps every line whatever its level; the return value 0 reports success to the caller.
    uint32_t OnTeletype(uint8_t level, const String& text) override {
        (void)level;
        lines.push_back(text);
        return 0;
    }
    std::vector<std::string> lines;
};

TEST(EngineRunList, RemovesWhatTheRunMadeNewestFirst) {
    TempDir dir;
    Make(dir, {"old/", "old/keep.txt"});
    CSmartPtr<IFileBackupEngine> engine;
    ASSERT_EQ(GetEngineInstance(&engine), 0u);
    // A plain pointer that is valid only while an engine lives, so the engine reference above has
    // to stay in scope.
    CRunCreations* list = FBCurrentRunCreations();
    ASSERT_NE(list, nullptr);

    // What a run makes: a task folder, a chain folder below it, files; the
    // folder "old" was there before and is not recorded.
    const std::vector<std::string> made = {
        "task/", std::string("task/") + kFull + "/", "task/task_file.vft",
        std::string("task/") + kFull + "/archive.vfi", "old/run.vfi"};
    // Taken before the run's files are made, so it holds just "old" and its file.
    const std::set<std::string> before = Tree(dir);
    Make(dir, made);
    for (const std::string& path : made) {
        // The trailing slash decides the folder flag. Parents are recorded before their contents,
        // so going through the list backwards empties a folder before trying to remove it.
        FBRecordCreation(String(dir / path), path.back() == '/');
    }
    // Something of the user's that appeared in the task folder meanwhile.
    Make(dir, {"task/mine.txt"});
    // A recorded file that is gone already counts as removed.
    FBRecordCreation(String(dir / "gone.vfi"), false);

    CSmartPtr<LineSink> sink(new LineSink());
    // A folder kept because it holds something foreign is not a failure: the result is 0 and the
    // list ends up empty.
    EXPECT_EQ(list->RemoveAll(sink), 0u);
    EXPECT_EQ(list->Count(), 0u);
    std::set<std::string> expected = before;
    expected.insert("./task");
    expected.insert("./task/mine.txt");
    EXPECT_EQ(Tree(dir), expected);
    ASSERT_FALSE(sink->lines.empty());
    // "task/" was recorded first and is therefore handled last, so the final line is the one
    // telling that it was kept.
    EXPECT_NE(sink->lines.back().find("kept"), std::string::npos) << sink->lines.back();
}

TEST(EngineRunList, AFolderRecordedAsAFileIsLeftAlone) {
    TempDir dir;
    Make(dir, {"made/", "made/inside.txt"});
    CSmartPtr<IFileBackupEngine> engine;
    ASSERT_EQ(GetEngineInstance(&engine), 0u);
    FBRecordCreation(String(dir / "made"), false);
    const std::set<std::string> before = Tree(dir);
    // Unlike a folder that is kept for its contents, an entry whose recorded kind does not match
    // the disk makes the call fail.
    EXPECT_NE(FBCurrentRunCreations()->RemoveAll(), 0u);
    EXPECT_EQ(Tree(dir), before);
}

TEST(EngineRunList, NothingIsRecordedWithoutAnEngine) {
    // Also shows that earlier tests in this process released their engines; the check below would
    // mean nothing otherwise.
    ASSERT_EQ(FBEngineCount(), 0u);
    FBRecordCreation(String("/x/"), true);
    CSmartPtr<IFileBackupEngine> engine;
    ASSERT_EQ(GetEngineInstance(&engine), 0u);
    // The entry was dropped, not held back for the next engine.
    EXPECT_EQ(FBCurrentRunCreations()->Count(), 0u);
}

}  // namespace
