// A restore-like run of the POSIX objects cut after its k-th change, for
// every k: nothing outside the target changes, an existing file is never
// touched, and every file written is a prefix of its source; the uncut run
// gives the whole tree (diff -r, stat -c %Y).
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "posix_test_kit.h"

using namespace fbtest;
using FB::CSmartPtr;
using FB::String;

namespace {

// Both counters matter only in the forked child. The parent never installs the hook, so its
// g_changes stays 0 and each child starts counting from there.
uint64_t g_changes = 0;
uint64_t g_cutAt = 0;

void CountChange() {
    // The count goes up before the test, so g_cutAt 3 ends the process inside the third call.
    // _exit runs no destructors and no exit handlers, so nothing tidies up behind the cut. 86 lies
    // outside the codes 0 and 10 to 22 that RestoreRun returns.
    if (++g_changes == g_cutAt) {
        _exit(86);
    }
}

// Copies the tree below `source` into `root` through the objects, as a
// restore without overwrite does, then removes the stale folder "old".
int RestoreRun(const std::string& source, const std::string& root) {
    FB::IFileSystemObject* top = nullptr;
    if (FB::CreateUnixFSObject(nullptr, source + "/", String(), &top) != 0) {
        return 10;
    }
    std::vector<FB::CSmartPtr<FB::IFileSystemObject>> stack{top};
    // The smart pointer in the stack holds a reference of its own, so the one from creation is
    // given back here.
    top->Release();
    while (!stack.empty()) {
        // The copy keeps the folder alive once pop_back destroys the stack's entry.
        CSmartPtr<FB::IFileSystemObject> folder = stack.back();
        stack.pop_back();
        CSmartPtr<FB::IFileSystemEnum> list;
        if (folder->NewEnum(0, &list) != 0) {
            return 11;
        }
        for (;;) {
            CSmartPtr<FB::IFileSystemObject> item;
            const uint32_t r = list->GetNext(&item);
            if (r == api::kFbNoMoreElements) {
                break;
            }
            if (r != 0) {
                return 12;
            }
            FB::FILE_INFO info;
            if (item->GetInfo(&info) != 0) {
                return 13;
            }
            // Swaps the source prefix for the root: source + "/d/e/" becomes root + "/d/e/". A
            // folder's trailing "/" survives, and it is what makes the target bind as a folder.
            const std::string target = root + item->GetPath().substr(source.size());
            CSmartPtr<FB::IFileSystemObject> out;
            if (FB::CreateUnixFSObject(nullptr, target, root, &out) != 0) {
                return 14;
            }
            if (info.attributes & FB::FB_ATTR_DIRECTORY) {
                CSmartPtr<FB::IDirectory> dir;
                if (dir.QueryFrom(out.get(), FB::IID_IDirectory) != 0 ||
                    dir->MakeDir(String()) != 0) {
                    return 15;
                }
                // The folder is made before it is pushed, so its entries find their parent in
                // place and an empty folder is still created.
                stack.push_back(item);
                continue;
            }
            CSmartPtr<FB::IFile> in, file;
            if (in.QueryFrom(item.get(), FB::IID_IFile) != 0 ||
                file.QueryFrom(out.get(), FB::IID_IFile) != 0) {
                return 16;
            }
            // Creation comes before the source is opened, so a target that exists is skipped
            // before anything could be written to it.
            const uint32_t created = file->Create(0, FB::kCreateNew | FB::kCreateMakeParents);
            if (created == api::kFbFileExists) {
                continue;  // kept as it is
            }
            if (created != 0 || in->Open(FB::kAccessReadForBackup, 1) != 0) {
                return 17;
            }
            // Smaller than the largest source file, so 2500 bytes need at least three writes and a
            // cut can fall between them.
            char buffer[1000];
            for (;;) {
                // Read replaces n with the count it delivered, so the full size has to be set
                // again on each pass.
                uint32_t n = sizeof buffer;
                if (in->Read(buffer, &n, FB::kCurrentPosition) != 0) {
                    return 18;
                }
                if (n == 0) {
                    break;
                }
                if (file->Write(buffer, &n, FB::kCurrentPosition) != 0) {
                    return 19;
                }
            }
            in->Close();
            file->Close();
            // Times go on after the last write, because a later write would move the modification
            // time again.
            if (out->SetInfo(&info, true) != 0) {
                return 20;
            }
        }
    }
    FB::IFileSystemObject* rootObject = nullptr;
    if (FB::CreateUnixFSObject(nullptr, root + "/", root, &rootObject) != 0) {
        return 21;
    }
    FB::IDirectory* rootDir = nullptr;
    const uint32_t q = rootObject->QueryInterface(FB::IID_IDirectory, (void**)&rootDir);
    // The directory interface holds its own reference, so this one can go whether or not the query
    // succeeded.
    rootObject->Release();
    if (q != 0 || rootDir->Delete("old") != 0) {
        return 22;
    }
    rootDir->Release();
    return 0;
}

}  // namespace

TEST(PosixCut, RestoreCutAfterEveryChange) {
    TempDir t;
    const std::string source = t / "source";
    const std::string outside = t / "outside";
    // The sizes pick the edge cases of the copy loop: "a" ends in a partial buffer, "b" fills one
    // exactly, and "zero" is never written to. "kept" differs from the target's file of that name,
    // so an overwrite would show.
    Sh("mkdir -p " + Quote(source + "/d/e") + " " + Quote(source + "/empty") + " " +
       Quote(outside + "/keep") + " && head -c 2500 /dev/urandom > " + Quote(source + "/a") +
       " && head -c 1000 /dev/urandom > " + Quote(source + "/d/e/b") + " && : > " +
       Quote(source + "/d/zero") + " && printf mine > " + Quote(source + "/kept") +
       " && printf secret > " + Quote(outside + "/keep/f") + " && touch -d @1500000000 " +
       Quote(source + "/a") + " " + Quote(source + "/d/e/b"));
    const std::string outsideDigest = TreeDigest(outside);

    // Rebuilds the target for each k, so no run sees what an earlier cut left. The link in "old"
    // leads to the outside tree, where a removal that followed it would change the digest.
    auto prepareTarget = [&](const std::string& root) {
        Sh("rm -rf " + Quote(root) + " && mkdir -p " + Quote(root + "/old/sub") +
           " && printf existing > " + Quote(root + "/kept") + " && ln -s " + Quote(outside) + " " +
           Quote(root + "/old/link") + " && touch " + Quote(root + "/old/sub/x"));
    };

    const std::string root = t / "target";
    bool finished = false;
    uint64_t k = 1;
    for (; k < 400 && !finished; ++k) {
        prepareTarget(root);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            g_cutAt = k;
            FB::SetUnixChangeHook(&CountChange);
            // The child has to leave through _exit, or it would carry on with the parent's loop
            // and destroy the TempDir the parent still uses.
            _exit(RestoreRun(source, root));
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        const int code = WEXITSTATUS(status);
        // Any other code names the step of RestoreRun that failed.
        ASSERT_TRUE(code == 0 || code == 86) << "cut after " << k << ": run failed with " << code;
        finished = code == 0;

        EXPECT_EQ(TreeDigest(outside), outsideDigest) << "cut after " << k;
        EXPECT_EQ(plat::testing::ReadFile(root + "/kept"), "existing") << "cut after " << k;
        for (const char* name : {"a", "d/e/b", "d/zero"}) {
            const std::string got = plat::testing::ReadFile(root + "/" + std::string(name));
            const std::string want = plat::testing::ReadFile(source + "/" + std::string(name));
            // Compares only the first got.size() bytes: 1000 of 2500 pass if they agree, and so
            // does an empty text. A result longer than its source fails.
            EXPECT_EQ(want.compare(0, got.size(), got), 0) << name << ", cut after " << k;
        }
    }
    ASSERT_TRUE(finished) << "the run never completed";
    // Folders, creations, writes, times and removals: every one was cut.
    EXPECT_GT(k, 15u);
    // The uncut run: the whole tree with its times; "kept" stayed as it was.
    EXPECT_EQ(ShOut("diff -r -x kept " + Quote(source) + " " + Quote(root) + " && echo same"),
              "same");
    for (const char* name : {"a", "d/e/b"}) {
        EXPECT_EQ(ShOut("stat -c %Y " + Quote(root + "/" + std::string(name))), "1500000000");
    }
    EXPECT_EQ(ShOut("test -e " + Quote(root + "/old") + " || echo gone"), "gone");
}
