// Restores of the backup object cut after their k-th change of the live
// files, for every k: below a new root (an existing file there is kept)
// and in place as a sector complement, whose clean-up deletes what the
// archive lacks. After every cut the archive and everything outside the
// restored tree are unchanged and every file is a prefix of its archived
// content; the uncut run gives the archived tree.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "backup_kit.h"
#include "fb/fb_unix.h"
#include "posix_test_kit.h"

namespace FB {
namespace {

using backup_test::CFakeEngine;
using fbtest::Quote;
using fbtest::Sh;
using fbtest::ShOut;
using fbtest::TreeDigest;
using plat::testing::ReadFile;
using plat::testing::TempDir;

uint64_t g_changes = 0;
uint64_t g_cutAt = 0;

void CountChange() {
    if (++g_changes == g_cutAt) {
        _exit(86);
    }
}

uint32_t RunBackup(const std::string& source, const std::string& task, std::string* archive) {
    CSmartPtr<CFakeEngine> engine = new CFakeEngine();
    engine->Settings()->Write(FB_PROPERTY_WORKINGSET_CONSTRAINTS,
                              Variant(StringList{source + "/"}));
    engine->Settings()->Write(FB_PROPERTY_ARCHIVE_PATH, Variant(task));
    CSmartPtr<CFileBackup> backup = new CFileBackup();
    uint32_t rc = backup->Initialize(engine, task, CFileBackup::OPEN_CREATE);
    if (rc == 0) {
        rc = backup->Backup();
    }
    CSmartPtr<IPropertyBag> bag;
    backup->GetPropertyBag(&bag);
    if (bag) {
        *archive = bag->ReadString(FB_PROPERTY_ARCHIVE_PATH);
    }
    return rc;
}

// A whole restore; `complement` makes it a sector complement in place.
int RunRestore(const std::string& archive, const std::string& root, bool complement) {
    CSmartPtr<CFakeEngine> engine = new CFakeEngine();
    engine->Settings()->Write(FB_PROPERTY_ARCHIVE_PATH, Variant(archive));
    if (!root.empty()) {
        engine->Settings()->Write(FB_PROPERTY_RESTORE_ROOT, Variant(root));
    }
    engine->Settings()->Write(FB_PROPERTY_OVERWRITE_FILE, Variant(complement ? 1u : 0u));
    CSmartPtr<CFileBackup> backup = new CFileBackup();
    if (backup->Initialize(engine, archive, CFileBackup::OPEN_RESTORE) != 0) {
        return 10;
    }
    if (complement) {
        CSmartPtr<IPropertyBag> bag;
        backup->GetPropertyBag(&bag);
        bag->Write(FB_PROPERTY_BASE_KIND, Variant(1u));
    }
    return backup->Restore() == 0 ? 0 : 11;
}

// Runs `run` in a child cut after change k, for k = 1, 2, ... until a run
// completes; `check` looks at the state after each. The number of runs.
uint64_t Sweep(const std::function<void()>& prepare, const std::function<int()>& run,
               const std::function<void(uint64_t)>& check) {
    bool finished = false;
    uint64_t k = 1;
    for (; k < 500 && !finished; ++k) {
        prepare();
        const pid_t pid = ::fork();
        if (pid < 0) {
            ADD_FAILURE() << "fork";
            return k;
        }
        if (pid == 0) {
            g_cutAt = k;
            SetUnixChangeHook(&CountChange);
            _exit(run());
        }
        int status = 0;
        EXPECT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status));
        const int code = WEXITSTATUS(status);
        EXPECT_TRUE(code == 0 || code == 86) << "cut after " << k << ": run failed with " << code;
        if (code != 0 && code != 86) {
            return k;
        }
        finished = code == 0;
        check(k);
    }
    EXPECT_TRUE(finished) << "the run never completed";
    return k;
}

class BackupCut : public ::testing::Test {
protected:
    void SetUp() override {
        m_src = m_work / "src";
        Sh("mkdir -p " + Quote(m_src + "/d/e") + " " + Quote(m_src + "/empty") +
           " && head -c 150000 /dev/urandom > " + Quote(m_src + "/a") +
           " && head -c 1000 /dev/urandom > " + Quote(m_src + "/d/e/b") + " && : > " +
           Quote(m_src + "/d/zero") + " && printf mine > " + Quote(m_src + "/kept"));
        m_pristine = m_work / "pristine";
        Sh("cp -a " + Quote(m_src) + " " + Quote(m_pristine));
        ASSERT_EQ(RunBackup(m_src, m_work / "task/", &m_archive), 0u);
        m_archiveDigest = TreeDigest(m_work / "task");
    }

    // Every file of the pristine tree present below `root` is a prefix of it.
    void ExpectPrefixes(const std::string& root, uint64_t k) {
        for (const char* name : {"a", "d/e/b", "d/zero"}) {
            const std::string path = root + "/" + name;
            if (::access(path.c_str(), F_OK) != 0) {
                continue;
            }
            const std::string got = ReadFile(path);
            const std::string want = ReadFile(m_pristine + "/" + name);
            EXPECT_EQ(want.compare(0, got.size(), got), 0) << name << ", cut after " << k;
        }
    }

    TempDir m_work;
    // Run logs go with the test's files.
    plat::testing::ScopedEnv m_logDir{kFileBackupLogDirVariable, m_work.path()};
    std::string m_src;
    std::string m_pristine;
    std::string m_archive;
    std::string m_archiveDigest;
};

TEST_F(BackupCut, RestoreBelowANewRoot) {
    const std::string root = m_work / "target";
    const std::string restored = root + "/unix_root" + m_src;
    const std::string outside = m_work / "outside";
    Sh("mkdir -p " + Quote(outside) + " && printf secret > " + Quote(outside + "/f"));
    const std::string outsideDigest = TreeDigest(outside);
    const uint64_t runs = Sweep(
        [&] {
            Sh("rm -rf " + Quote(root) + " && mkdir -p " + Quote(restored) +
               " && printf existing > " + Quote(restored + "/kept"));
        },
        [&] { return RunRestore(m_archive, root, false); },
        [&](uint64_t k) {
            EXPECT_EQ(TreeDigest(m_work / "task"), m_archiveDigest) << "cut after " << k;
            EXPECT_EQ(TreeDigest(outside), outsideDigest) << "cut after " << k;
            EXPECT_EQ(ReadFile(restored + "/kept"), "existing") << "cut after " << k;
            ExpectPrefixes(restored, k);
        });
    EXPECT_GT(runs, 8u) << "folders, files and times were each cut";
    EXPECT_EQ(
        ShOut("diff -r -x kept " + Quote(m_pristine) + " " + Quote(restored) + " && echo same"),
        "same");
}

TEST_F(BackupCut, InPlaceComplementWithItsCleanUp) {
    const std::string beside = m_work / "beside.txt";
    const uint64_t runs = Sweep(
        [&] {
            Sh("rm -rf " + Quote(m_src) + " && cp -a " + Quote(m_pristine) + " " + Quote(m_src) +
               " && rm " + Quote(m_src + "/a") + " && mkdir -p " + Quote(m_src + "/new/in") +
               " && : > " + Quote(m_src + "/new/in/f") + " && printf x > " +
               Quote(m_src + "/extra") + " && printf keep > " + Quote(beside));
        },
        [&] { return RunRestore(m_archive, std::string(), true); },
        [&](uint64_t k) {
            EXPECT_EQ(TreeDigest(m_work / "task"), m_archiveDigest) << "cut after " << k;
            EXPECT_EQ(ReadFile(beside), "keep") << "cut after " << k;
            EXPECT_EQ(::access(m_src.c_str(), F_OK), 0) << "cut after " << k;
            ExpectPrefixes(m_src, k);
        });
    EXPECT_GT(runs, 3u);
    EXPECT_EQ(ShOut("diff -r " + Quote(m_pristine) + " " + Quote(m_src) + " && echo same"), "same");
}

}  // namespace
}  // namespace FB
