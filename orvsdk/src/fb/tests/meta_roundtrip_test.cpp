// A POSIX tree copied by the copy routine into a backup storage, committed,
// opened again and restored below a target root: diff -r, cmp and the
// files' modification times agree with the source.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <random>

#include "fb/fb_backup_storage.h"
#include "fb/fb_bag.h"
#include "fb/fb_copy.h"
#include "fb/fb_fimap.h"
#include "fb/fb_storage.h"
#include "fb/fb_unix.h"
#include "testing/tools.h"

namespace FB {
namespace {

using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::TempDir;

// Bag keys that BackUpTree fills between copying the tree and committing: the size of the index
// dump and its record count.
constexpr uint32_t kPropDumpSize = 10;
constexpr uint32_t kPropRecordCount = 51;

// The same size and seed give the same bytes in every run, so a test can change a file's content
// by changing only the seed. Size 0 still creates the file. The stream is a temporary that closes
// within its statement, so the bytes are out before a caller touches or copies the file.
void Write(const std::string& path, size_t size, uint32_t seed) {
    std::mt19937 gen(seed);
    std::string data(size, '\0');
    for (char& c : data) {
        // The first draw picks the kind of byte: a multiple of 7 gives an arbitrary byte from a
        // second draw, anything else gives one of a, b or c. The result is repetitive data with
        // scattered noise.
        c = static_cast<char>(gen() % 7 == 0 ? gen() : 'a' + gen() % 3);
    }
    std::ofstream(path, std::ios::binary) << data;
}

// The tree the round trip carries: nested and empty folders, an empty file,
// sizes around one block, 3 MiB of random bytes, Unicode names.
void MakeTree(const std::string& root) {
    ASSERT_EQ(RunShell("mkdir -p " + Quote(root + "/a/b/c") + " " + Quote(root + "/empty") + " " +
                       Quote(root + "/\xc3\xa9t\xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac")),
              0);
    Write(root + "/zero", 0, 1);
    Write(root + "/a/61151", 61151, 2);
    Write(root + "/a/b/61152", 61152, 3);
    Write(root + "/a/b/c/61153", 61153, 4);
    Write(root + "/\xc3\xa9t\xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac/f\xc3\xbc.txt", 1000, 5);
    ASSERT_EQ(RunShell("head -c 3145728 /dev/urandom > " + Quote(root + "/random")), 0);
    // Has to follow the Write of this file, which would set the time to now. With a date far in
    // the past, a restore that left the time of writing on the file would show up in
    // ExpectSameTree.
    ASSERT_EQ(RunShell("touch -d '2001-02-03 04:05:06' " + Quote(root + "/a/61151")), 0);
}

// Copies the object and everything below it into `storage`.
uint32_t CopyTree(IStorage* storage, IFileSystemObject* object, int* count) {
    // The object is stored before its children, so a folder always reaches the storage ahead of
    // its contents.
    uint32_t rc = storage->CopyFileToStorage(object, nullptr, 0);
    if (rc != 0) {
        ADD_FAILURE() << object->GetPath();
        return rc;
    }
    ++*count;
    CSmartPtr<IDirectory> folder;
    // An object without the directory interface is a leaf: it is already stored and counted, so
    // the walk ends here with success.
    if (folder.QueryFrom(object, IID_IDirectory) != 0) {
        return 0;
    }
    CSmartPtr<IFileSystemEnum> children;
    rc = object->NewEnum(kEnumNoMasks, &children);
    if (rc != 0) {
        return rc;
    }
    children->Reset();
    for (;;) {
        CSmartPtr<IFileSystemObject> child;
        rc = children->GetNext(&child);
        // The end of the enumeration arrives as a code of its own, which separates it from a real
        // error. An empty folder gets here on the first call.
        if (rc == api::kFbNoMoreElements) {
            return 0;
        }
        if (rc != 0) {
            return rc;
        }
        // An error below stops the whole walk and travels up unchanged. The path is reported only
        // at the level where the copy failed, and `count` keeps what was stored until then.
        rc = CopyTree(storage, child, count);
        if (rc != 0) {
            return rc;
        }
    }
}

// Restores every entry of the index below `node`, parents first.
uint32_t RestoreTree(IStorage* backup, IStorage* meta, IFIMap* node, const String& prefix,
                     int* count, uint32_t flags) {
    // Iteration state lives in the node, so it is rewound before the walk. GetNext then hands out
    // each child along with its name, and null ends the level.
    node->Reset();
    String name;
    for (;;) {
        const CSmartPtr<IFIMap> child = node->GetNext(name);
        if (!child) {
            return 0;
        }
        // The names are joined as the index gives them, with no separator added here.
        const String path = prefix + name;
        // Folders on the way to the stored ones have no record of their own.
        if (*child->GetOffset() != 0) {
            CSmartPtr<IFileSystemObject> object;
            uint32_t rc = backup->BindToFSObject(path, &object);
            if (rc != 0) {
                ADD_FAILURE() << path;
                return rc;
            }
            // The same call that CopyTree makes, with the roles swapped: the object now comes from
            // the backup and the file system storage receives it.
            rc = meta->CopyFileToStorage(object, nullptr, flags);
            if (rc != 0) {
                ADD_FAILURE() << path;
                return rc;
            }
            ++*count;
        }
        // Runs for entries without a record too, since stored ones may lie below them. Only
        // entries with a record are counted, so the total can be compared with the one from
        // CopyTree.
        const uint32_t rc = RestoreTree(backup, meta, child, path, count, flags);
        if (rc != 0) {
            return rc;
        }
    }
    return 0;
}

// Backs the tree at `source` up into the data file `dataFile`; `setup`
// fills the task's bag. The count of objects stored, or -1.
int BackUpTree(const std::string& source, const std::string& dataFile,
               const std::function<void(IPropertyBag*)>& setup = nullptr) {
    CSmartPtr<IBackupStorage> backup;
    EXPECT_EQ(CreateBackupStorage(nullptr, &backup), 0u);
    CSmartPtr<IStorage> storage;
    // Both pointers lead to one storage: IStorage opens, copies and closes, while IBackupStorage
    // has the commit.
    EXPECT_EQ(storage.QueryFrom(backup.get(), IID_IStorage), 0u);
    CSmartPtr<IPropertyBag> bag;
    EXPECT_EQ(CreatePropertyBag(&bag), 0u);
    if (setup) {
        // The bag is filled before Open, which receives it, so an increment's parent and time are
        // known from the start.
        setup(bag);
    }
    CSmartPtr<IFIMap> map;
    // The second argument is 1 to write a new backup; RestoreAll passes 0 to read one.
    uint32_t rc = storage->Open(dataFile, 1, 0, bag, nullptr, &map);
    EXPECT_EQ(rc, 0u);
    if (rc != 0 || !map) {
        return -1;
    }
    CSmartPtr<CMetaStorage> meta = new CMetaStorage();
    CSmartPtr<IFileSystemObject> top;
    EXPECT_EQ(meta->BindToFSObject(source + "/", &top), 0u);
    int stored = 0;
    rc = CopyTree(storage, top, &stored);
    EXPECT_EQ(rc, 0u);
    // What the estimate gives the commit.
    uint32_t records = 0;
    // With no buffer, Dump only reports the size and the number of records. It is called after
    // CopyTree, when the index has its entries, and before the commit that uses the figures.
    const uint64_t dumpSize = map->Dump(nullptr, &records);
    // The cast fixes the Variant constructor that is chosen, whichever integer type the platform
    // uses for uint64_t.
    bag->Write(kPropDumpSize, Variant(static_cast<unsigned long long>(dumpSize)));
    bag->Write(kPropRecordCount, Variant(records));
    EXPECT_EQ(backup->CommitMetaData(), 0u);
    storage->Close();
    return rc == 0 ? stored : -1;
}

// Restores every entry of the backup below `target`; the count, or -1.
// A backup that does not open gives -2, a failure only when `mustOpen`.
int RestoreAll(const std::string& dataFile, const std::string& target, uint32_t flags = 0,
               bool mustOpen = true) {
    CSmartPtr<IBackupStorage> backup;
    EXPECT_EQ(CreateBackupStorage(nullptr, &backup), 0u);
    CSmartPtr<IStorage> storage;
    EXPECT_EQ(storage.QueryFrom(backup.get(), IID_IStorage), 0u);
    CSmartPtr<IPropertyBag> bag;
    EXPECT_EQ(CreatePropertyBag(&bag), 0u);
    CSmartPtr<IFIMap> map;
    uint32_t rc = storage->Open(dataFile, 0, 0, bag, nullptr, &map);
    // A refused open returns -2 and a failed restore -1, so the caller can accept the first
    // without hiding the second.
    if (mustOpen) {
        EXPECT_EQ(rc, 0u);
    }
    if (rc != 0 || !map) {
        return -2;
    }
    CSmartPtr<CMetaStorage> meta = new CMetaStorage();
    // Needed before the first copy: it moves everything RestoreTree writes below `target`. The
    // tree then lies under unix_root plus its full source path, for example /t/src at
    // target/unix_root/t/src.
    EXPECT_EQ(meta->ChangeRoot(target), 0u);
    int restored = 0;
    rc = RestoreTree(storage, meta, map, String(), &restored, flags);
    EXPECT_EQ(rc, 0u);
    storage->Close();
    return rc == 0 ? restored : -1;
}

// diff -r, then cmp and the modification time of every file.
void ExpectSameTree(const std::string& source, const std::string& copy) {
    std::string output;
    EXPECT_EQ(RunShell("diff -r " + Quote(source) + " " + Quote(copy), &output), 0) << output;
    // A file whose bytes or whole-second modification time differ has its name echoed. The echo
    // also lets the loop end with status 0, so the empty output checked below is what proves the
    // files equal. Times of folders are not compared.
    EXPECT_EQ(RunShell("cd " + Quote(source) + " && find . -type f | sort | while read f; do " +
                           "cmp \"$f\" " + Quote(copy) + "/\"$f\" && " +
                           "[ $(stat -c %Y \"$f\") = $(stat -c %Y " + Quote(copy) +
                           "/\"$f\") ] || echo \"$f\"; done",
                       &output),
              0);
    EXPECT_EQ(output, "");
}

TEST(MetaRoundTrip, APosixTreeThroughABackupStorage) {
    ORV_REQUIRE_TOOL("diff");
    TempDir work;
    const std::string source = work / "src";
    MakeTree(source);
    ASSERT_EQ(mkdir((work / "backup").c_str(), 0755), 0);
    const std::string dataFile = work / "backup/archive.vfi";
    // Seven folders counting the root (src, a, b, c, empty and the two Unicode ones) and six files
    // make 13.
    EXPECT_EQ(BackUpTree(source, dataFile), 13);

    const std::string target = work / "target";
    ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
    EXPECT_EQ(RestoreAll(dataFile, target), 13);
    ExpectSameTree(source, target + "/unix_root" + source);
}

// An increment stores only what changed after its changed-since time; the
// rest is found in the parent when the increment is restored.
TEST(MetaRoundTrip, AnIncrementTakesUnchangedFilesFromItsParent) {
    ORV_REQUIRE_TOOL("diff");
    TempDir work;
    const std::string source = work / "src";
    MakeTree(source);
    ASSERT_EQ(mkdir((work / "base").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((work / "inc").c_str(), 0755), 0);
    const std::string base = work / "base/archive.vfi";
    const std::string increment = work / "inc/archive.vfi";
    ASSERT_EQ(BackUpTree(source, base), 13);

    // Whole seconds apart: record times keep no fraction.
    sleep(2);
    // The pauses put `since` clearly between the two groups of file times: with the base tree
    // finished at second 100, `since` is about 102 and the changes below come at about 104.
    const DATE since = DateFromUnixTime(time(nullptr));
    sleep(2);
    // The size stays 61152 and only the seed differs, so the size alone cannot reveal this change.
    Write(source + "/a/b/61152", 61152, 99);
    Write(source + "/new", 10, 100);

    // The 13 objects from before plus /new. Unchanged files count as well, because CopyTree counts
    // each successful copy call whether or not it brought data.
    ASSERT_EQ(BackUpTree(source, increment,
                         [&](IPropertyBag* bag) {
                             bag->Write(FB_PROPERTY_PARENT_ARCHIVE_PATH, Variant(base));
                             bag->Write(FB_PROPERTY_PARENT_ARCHIVE_TYPE, Variant(2));
                             bag->Write(28, Variant::fromDate(since));
                         }),
              14);

    // Unchanged files point at the parent and brought no data.
    {
        CSmartPtr<IBackupStorage> backup;
        ASSERT_EQ(CreateBackupStorage(nullptr, &backup), 0u);
        CSmartPtr<IStorage> storage;
        ASSERT_EQ(storage.QueryFrom(backup.get(), IID_IStorage), 0u);
        ASSERT_EQ(storage->Open(increment, 0, 0, nullptr, nullptr, nullptr), 0u);
        struct Case {
            const char* name;
            bool inParent;
        };
        const Case cases[] = {{"/random", true},
                              {"/a/61151", true},
                              {"/zero", true},
                              {"/a/b/61152", false},
                              {"/new", false}};
        for (const Case& c : cases) {
            FILE_INFO info;
            // The index is asked by the original source path, not by a path below a restore
            // target.
            info.path = source + c.name;
            ASSERT_EQ(backup->GetFileInfo(&info, 0), 0u) << c.name;
            // Entries left to the parent are expected to share this one offset, and files stored
            // in the increment must have a different one.
            EXPECT_EQ(info.dataOffset == 145, c.inParent) << c.name;
        }
        storage->Close();
    }
    struct stat st {};
    ASSERT_EQ(stat(increment.c_str(), &st), 0);
    // The changed files hold 61152 + 10 = 61162 bytes, which leaves under 19000 for the rest. The
    // 3145728 random bytes barely compress, so storing them again would break the limit.
    EXPECT_LT(st.st_size, 80000);

    const std::string target = work / "target";
    ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
    // RestoreAll is given only the increment and an empty bag, so the parent has to be found
    // through the increment itself. The base file must still be at its path.
    EXPECT_EQ(RestoreAll(increment, target), 14);
    ExpectSameTree(source, target + "/unix_root" + source);
}

// Globals, because the hook takes no arguments. Each forked child sets its own copies, and those
// of the test process stay 0.
uint64_t g_changes = 0;
uint64_t g_cutAt = 0;

void CutAfterK() {
    if (++g_changes == g_cutAt) {
        // _exit runs no destructors and flushes no stream buffers, so the process stops as
        // abruptly as a kill would. Counting starts at 1: with g_cutAt 3 the third call ends it.
        // Code 86 differs from the 0 and 1 that a finished child returns.
        _exit(86);
    }
}

std::string ReadAll(const std::string& path) {
    // A file that cannot be opened reads as an empty string, which is why the test checks for 50
    // bytes before using the result as its reference.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Sums(const std::string& folder) {
    std::string out;
    // Each line holds a hash and a name relative to the folder, so an added, removed or renamed
    // file changes the result just as altered bytes do.
    RunShell("cd " + Quote(folder) + " && sha256sum * | sort", &out);
    return out;
}

// A restore cut after its k-th change to the target tree, for every k: the
// backup and a file beside the restored tree stay as they were, and a
// restore that overwrites gives the whole tree afterwards.
TEST(MetaRoundTrip, ARestoreCutAfterEveryChangeCanBeRunAgain) {
    ORV_REQUIRE_TOOL("sha256sum");
    TempDir work;
    const std::string source = work / "src";
    ASSERT_EQ(RunShell("mkdir -p " + Quote(source + "/a/b")), 0);
    Write(source + "/one", 100, 1);
    Write(source + "/a/two", 61153, 2);
    Write(source + "/a/b/zero", 0, 3);
    ASSERT_EQ(mkdir((work / "backup").c_str(), 0755), 0);
    const std::string dataFile = work / "backup/archive.vfi";
    ASSERT_EQ(BackUpTree(source, dataFile), 6);
    const std::string sums = Sums(work / "backup");

    bool whole = false;
    // If a restore makes 20 changes, k = 21 is the first run that is not cut, and it ends the
    // loop. The limit of 500 only keeps the loop finite; reaching it leaves `whole` false and
    // fails the test.
    for (uint64_t k = 1; k < 500 && !whole; ++k) {
        SCOPED_TRACE(testing::Message() << "cut after change " << k);
        TempDir target;
        Write(target / "beside", 50, 9);
        const std::string besideBytes = ReadAll(target / "beside");
        ASSERT_EQ(besideBytes.size(), 50u);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            g_changes = 0;
            g_cutAt = k;
            SetUnixChangeHook(&CutAfterK);
            // _exit keeps the child from returning into the test runner and from running the
            // TempDir destructors, which would clean up folders the parent process still uses.
            _exit(RestoreAll(dataFile, target.path()) == 6 ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        const int code = WEXITSTATUS(status);
        // 86 is a cut and 0 a complete restore. Code 1 means the child finished with a wrong
        // count, and death by a signal has already failed the check above.
        ASSERT_TRUE(code == 86 || code == 0) << code;
        whole = code == 0;
        EXPECT_EQ(Sums(work / "backup"), sums);
        EXPECT_EQ(ReadAll(target / "beside"), besideBytes);
        if (!whole) {
            // The cut run may have left files behind, hence the overwrite flag. The hook was set
            // only in the child, so this restore runs to its end.
            EXPECT_EQ(RestoreAll(dataFile, target.path(), kCopyOverwrite), 6);
        }
        ExpectSameTree(source, target.path() + "/unix_root" + source);
    }
    EXPECT_TRUE(whole);
}

// An increment cut after its k-th change to the disk, for every k: its
// parent still restores whole, and the cut increment is refused or whole.
TEST(MetaRoundTrip, AnIncrementCutAfterEveryChange) {
    ORV_REQUIRE_TOOL("cp");
    TempDir work;
    const std::string source = work / "src";
    ASSERT_EQ(RunShell("mkdir -p " + Quote(source + "/a")), 0);
    Write(source + "/one", 100, 1);
    Write(source + "/a/two", 61153, 2);
    ASSERT_EQ(mkdir((work / "base").c_str(), 0755), 0);
    const std::string base = work / "base/archive.vfi";
    ASSERT_EQ(BackUpTree(source, base), 4);
    // -a keeps the modification times, which ExpectSameTree compares. This copy stands for the
    // state in the base once the source has been changed.
    ASSERT_EQ(RunShell("cp -a " + Quote(source) + " " + Quote(work / "was")), 0);
    const std::string baseSums = Sums(work / "base");
    sleep(2);
    const DATE since = DateFromUnixTime(time(nullptr));
    sleep(2);
    Write(source + "/a/two", 70000, 3);
    Write(source + "/three", 5, 4);

    bool whole = false;
    for (uint64_t k = 1; k < 500 && !whole; ++k) {
        SCOPED_TRACE(testing::Message() << "cut after change " << k);
        // A new folder for each k, so that no run meets the remains of an earlier cut.
        const std::string folder = work / ("inc" + std::to_string(k));
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        const std::string increment = folder + "/archive.vfi";
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            g_changes = 0;
            g_cutAt = k;
            SetUnixChangeHook(&CutAfterK);
            const int stored = BackUpTree(source, increment, [&](IPropertyBag* bag) {
                bag->Write(FB_PROPERTY_PARENT_ARCHIVE_PATH, Variant(base));
                bag->Write(FB_PROPERTY_PARENT_ARCHIVE_TYPE, Variant(2));
                bag->Write(28, Variant::fromDate(since));
            });
            // Five objects: src, a, one, two and three. `one` is unchanged and still counts.
            _exit(stored == 5 ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        const int code = WEXITSTATUS(status);
        ASSERT_TRUE(code == 86 || code == 0) << code;
        whole = code == 0;
        EXPECT_EQ(Sums(work / "base"), baseSums);
        {
            TempDir target;
            EXPECT_EQ(RestoreAll(base, target.path()), 4);
            // The base holds the tree under its original source path, so that path is used below
            // the target even though the reference is the copy in `was`.
            ExpectSameTree(work / "was", target.path() + "/unix_root" + source);
        }
        TempDir target;
        // Only a completed increment has to open. A cut one may be refused with -2, but once it
        // opens it must restore all five objects, so a partial tree or -1 fails below.
        const int restored = RestoreAll(increment, target.path(), 0, whole);
        if (whole || restored != -2) {
            EXPECT_EQ(restored, 5);
            ExpectSameTree(source, target.path() + "/unix_root" + source);
        }
        RunShell("rm -rf " + Quote(folder));
    }
    EXPECT_TRUE(whole);
}

}  // namespace
}  // namespace FB
