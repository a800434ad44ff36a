// A POSIX tree copied into a backup by the copy routine and restored from
// it into a target root; then an increment over it, restored through its
// parent. Checked with diff -r and the modification times.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "fb/fb_copy.h"
#include "fb/fbpath.h"
#include "storage_kit.h"

namespace {

using namespace storage_kit;
using plat::testing::Quote;
using plat::testing::ReadFile;
using plat::testing::RunShell;
using plat::testing::TempDir;
using plat::testing::WriteFile;

// Copies a real directory tree into a backup and back out, and compares the result with the
// source. MakeTree writes the tree, Objects lists it, Put copies each listed object from a live
// storage into a new backup, and Get runs the same copy routine in the other direction into a
// target root. Restored tells where the tree then lies, so that diff and Mtime can compare the
// two. Put and Get share no open storage, just the folder on disk, so a backup must be committed
// by Put before Get reads it.
constexpr time_t kOldTime = 1500000000;

void MakeTree(const std::string& root) {
    namespace fs = std::filesystem;
    fs::create_directories(root + "/nested/deeper/deepest");
    fs::create_directories(root + "/empty folder");
    fs::create_directories(root + "/ünïcödé ☃");
    ASSERT_TRUE(WriteFile(root + "/empty", ""));
    // The three sizes around 61152 are one byte apart and use different seeds, so a byte lost at
    // an end or two files swapped shows up in diff.
    ASSERT_TRUE(WriteFile(root + "/nested/61151", RandomBytes(61151, 1)));
    ASSERT_TRUE(WriteFile(root + "/nested/61152", RandomBytes(61152, 2)));
    ASSERT_TRUE(WriteFile(root + "/nested/deeper/61153", RandomBytes(61153, 3)));
    ASSERT_TRUE(WriteFile(root + "/nested/deeper/deepest/3MiB", RandomBytes(3 << 20, 4)));
    ASSERT_TRUE(WriteFile(root + "/ünïcödé ☃/naïve.txt", std::string(5000, 'a')));
    // Old times everywhere, so that an increment can tell what changed.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        // The times are set after all files are written, since writing would renew them. The
        // iterator does not visit the root itself, which keeps its current time. utime cannot set
        // the status-change time either; that stays at the moment of this call.
        utimbuf t{kOldTime, kOldTime};
        utime(it->path().c_str(), &t);
    }
}

// Every object below `root` (root included), folders with their "/",
// parents before children.
std::vector<std::string> Objects(const std::string& root) {
    namespace fs = std::filesystem;
    // The iterator leaves out its starting folder, so the root is added by hand. Its final slash,
    // like that of the other folders, is how later code tells folders from files.
    std::vector<std::string> out{root + "/"};
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it)
        out.push_back(it->path().string() + (it->is_directory() ? "/" : ""));
    return out;
}

CSmartPtr<CMetaStorage> LiveStorage(IPropertyBag* bag, const std::string& root = {}) {
    CSmartPtr<CMetaStorage> meta = new CMetaStorage();
    // Without a root the storage covers the whole file system and absolute source paths bind as
    // they are. With one, the root is changed as well, so stored absolute paths land below it when
    // restored.
    meta->Open(String(root.empty() ? "/" : root), 0, 0, bag, nullptr, nullptr);
    if (!root.empty())
        meta->ChangeRoot(String(root));
    return meta;
}

// Backs the objects up into `folder` with the copy routine.
void Put(const std::string& folder, const std::vector<std::string>& objects, IPropertyBag* bag) {
    Opened o = OpenBackup(folder + "/", kBackupCreate, bag);
    ASSERT_EQ(o.rc, 0u);
    CSmartPtr<CMetaStorage> live = LiveStorage(nullptr);
    for (const std::string& path : objects) {
        CSmartPtr<IFileSystemObject> source;
        ASSERT_EQ(live->BindToFSObject(String(path), &source), 0u) << path;
        // The backup is the receiver here and the live object the source. Get swaps the two roles
        // and calls the same method.
        ASSERT_EQ(o.storage->CopyFileToStorage(source, nullptr, 0), 0u) << path;
    }
    ASSERT_EQ(o.backup->CommitMetaData(), 0u);
}

// Restores every stored object below `target`.
void Get(const std::string& folder, const std::vector<std::string>& objects,
         const std::string& target, const std::string& password = {}) {
    CSmartPtr<IPropertyBag> bag = NewBag();
    if (!password.empty())
        SetPassword(bag, password);
    Opened o = OpenBackup(folder + "/", kBackupOpenRead, bag);
    ASSERT_EQ(o.rc, 0u);
    CSmartPtr<IPropertyBag> liveBag = NewBag();
    if (!password.empty())
        SetPassword(liveBag, password);
    // The live side gets the password too, in a bag of its own, because it is the side that runs
    // the copy when restoring.
    CSmartPtr<CMetaStorage> live = LiveStorage(liveBag, target);
    for (const std::string& path : objects) {
        CSmartPtr<IFileSystemObject> stored;
        ASSERT_EQ(o.storage->BindToFSObject(String(path), &stored), 0u) << path;
        ASSERT_EQ(live->CopyFileToStorage(stored, nullptr, 0), 0u) << path;
    }
}

// Where the stored tree lands below `target`.
std::string Restored(const std::string& target, const std::string& tree) {
    FILE_INFO entry;
    entry.path = tree + "/";
    std::string at = FBPathConvertToTarget(entry, String(target), StringList());
    // Trailing slashes go because callers append the rest of a path, which starts with one. A lone
    // "/" is kept so that the result never becomes empty.
    while (at.size() > 1 && at.back() == '/')
        at.pop_back();
    return at;
}

std::string Mtime(const std::string& path) {
    // The structure starts zeroed, so a file that is missing yields "0", which cannot match the
    // old time given to the sources.
    struct stat st {};
    stat(path.c_str(), &st);
    return std::to_string(st.st_mtime);
}

TEST(BackupCopy, TreeRoundTripsThroughTheCopyRoutine) {
    ORV_REQUIRE_TOOL("diff");
    TempDir dir;
    const std::string tree = dir / "tree";
    MakeTree(tree);
    const std::vector<std::string> objects = Objects(tree);
    for (const char* password : {"", "pässword"}) {
        SCOPED_TRACE(password);
        const std::string folder = dir / (std::string("backup") + (*password ? "-pw" : ""));
        CSmartPtr<IPropertyBag> bag = NewBag();
        if (*password)
            SetPassword(bag, password);
        Put(folder, objects, bag);
        const std::string target = dir / (std::string("target") + (*password ? "-pw" : ""));
        ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
        Get(folder, objects, target, password);
        const std::string restored = Restored(target, tree);
        // This guards the diff below: if the conversion handed back the source path, the tree
        // would be compared with itself and pass.
        ASSERT_EQ(restored.compare(0, target.size() + 1, target + "/"), 0) << restored;
        std::string out;
        EXPECT_EQ(RunShell("diff -r " + Quote(tree) + " " + Quote(restored), &out), 0) << out;
        for (const std::string& path : objects) {
            if (path.back() == '/')
                continue;
            // Cutting the tree prefix leaves a path such as "/nested/61151", which is then looked
            // for below the restored root. diff compares contents but not times, hence this
            // separate check.
            EXPECT_EQ(Mtime(restored + path.substr(tree.size())), Mtime(path)) << path;
        }
        // Only the index names what was stored: nothing else came out.
        std::string count;
        RunShell("find " + Quote(target) + " | wc -l", &count);
        size_t above = 0;  // the target and the folders on the way to the tree
        for (const auto& part : std::filesystem::path(restored.substr(target.size())))
            above += part.has_filename() && part != "/" ? 1 : 0;
        EXPECT_EQ(std::stoul(count), objects.size() + above);
    }
}

TEST(BackupCopy, IncrementStoresOnlyChangesAndRestoresWhole) {
    ORV_REQUIRE_TOOL("diff");
    TempDir dir;
    const std::string tree = dir / "tree";
    MakeTree(tree);
    Put(dir / "base", Objects(tree), NewBag());

    // One file changed after the base, one added. POSIX objects give the
    // status-change time as creation time, in whole seconds: the change
    // comes a second later.
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const DATE since = DateFromUnixTime(now.tv_sec);
    // The wait exceeds one second, so the whole-second time of the changed files is greater than
    // since wherever in its second the clock was read. Files of the first tree may share that
    // second and still have to count as unchanged.
    usleep(1100000);
    // The new content has the same length as the old, so the size alone cannot reveal the change.
    ASSERT_TRUE(WriteFile(tree + "/nested/61152", RandomBytes(61152, 99)));
    ASSERT_TRUE(WriteFile(tree + "/nested/added", "new"));
    CSmartPtr<IPropertyBag> bag = NewBag();
    bag->Write(FB_PROPERTY_PARENT_ARCHIVE_PATH, Variant(String(dir / "base/")));
    bag->Write(FB_PROPERTY_PARENT_ARCHIVE_TYPE, Variant(2u));
    bag->Write(28, Variant::fromDate(since));
    // The tree is listed again after the changes; the list made for the base would lack the added
    // file.
    const std::vector<std::string> objects = Objects(tree);
    Put(dir / "inc", objects, bag);

    Opened o = OpenBackup(dir / "inc/", kBackupOpenRead);
    ASSERT_EQ(o.rc, 0u);
    for (const auto& [path, offsetIsParent] :
         std::vector<std::pair<std::string, bool>>{{"/nested/61151", true},
                                                   {"/nested/deeper/deepest/3MiB", true},
                                                   {"/nested/61152", false},
                                                   {"/nested/added", false}}) {
        FILE_INFO info;
        info.path = tree + path;
        ASSERT_EQ(o.backup->GetFileInfo(&info, kRecordByPath), 0u) << path;
        EXPECT_EQ(info.dataOffset == 145, offsetIsParent) << path;
        EXPECT_EQ(info.compressedSize == 0, offsetIsParent) << path;
    }
    // The increment's data file holds the changes only.
    EXPECT_LT(ReadFile(dir / "inc/archive.vfi").size(), 200000u);

    const std::string target = dir / "target";
    ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
    // Just the increment is named here. The tree can come out whole only if the unchanged files
    // are fetched from the base through the recorded parent path.
    Get(dir / "inc", objects, target);
    std::string out;
    EXPECT_EQ(RunShell("diff -r " + Quote(tree) + " " + Quote(Restored(target, tree)), &out), 0)
        << out;
}

}  // namespace
