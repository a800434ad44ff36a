// Backups made, restored and deleted through the engine object over temp
// trees: the engine keeps the log of the backup it made, a run's task and
// chain folders, task file and backup files are all in its creation list,
// and a failed run's list takes the tree back to what it was.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "fb/fb_bag.h"
#include "fb/fb_engine.h"
#include "fb/fb_filebackup.h"
#include "fb/fb_log.h"
#include "fb/tests/posix_test_kit.h"

namespace {

using namespace FB;
using fbtest::Lines;
using fbtest::Sh;
using fbtest::ShOut;
using plat::testing::Quote;
using plat::testing::TempDir;

// Fixture with a small source tree, an engine and its settings. Members are destroyed in reverse
// order, so the settings and the engine go before the log folder setting and the temp folders they
// work with.
class EngineRun : public ::testing::Test {
protected:
    void SetUp() override {
        m_src = m_dir / "src";
        m_task = m_dir / "task/";
        // Three files at three depths, one of them 150000 random bytes. The task folder is
        // deliberately not made, so that creating it is up to the run.
        Sh("mkdir -p " + Quote(m_src + "/a/b") + " && cd " + Quote(m_src) +
           " && printf one > one.txt && head -c 150000 /dev/urandom > a/r.bin" +
           " && printf deep > a/b/deep.txt");
        ASSERT_EQ(GetEngineInstance(&m_engine), 0u);
        ASSERT_EQ(m_engine->GetSettings(&m_settings), 0u);
    }

    std::set<std::string> Tree() {
        return Lines("cd " + Quote(m_dir.path()) + " && find . -mindepth 1 | sort");
    }

    // A backup of `constraint` into the task folder; its data file's path.
    uint32_t BackUp(const std::string& constraint, std::string* archive) {
        // The bag belongs to the engine and keeps its values between calls, so both properties are
        // written anew for each backup.
        m_settings->Write(FB_PROPERTY_WORKINGSET_CONSTRAINTS, Variant(StringList{constraint}));
        m_settings->Write(FB_PROPERTY_ARCHIVE_PATH, Variant(m_task));
        CSmartPtr<IFileBackup> backup;
        uint32_t rc = m_engine->Create(String(m_task), &backup);
        // Create failed, so there is no backup to ask and the caller's archive string stays
        // untouched.
        if (rc != 0) {
            return rc;
        }
        rc = backup->Backup();
        // The data file's path is read from the backup's own bag even when Backup failed; the code
        // returned is still that of Backup.
        CSmartPtr<IPropertyBag> run;
        if (backup->GetPropertyBag(&run) == 0 && run) {
            *archive = run->ReadString(FB_PROPERTY_ARCHIVE_PATH);
        }
        return rc;
    }

    TempDir m_dir;
    TempDir m_logs;
    // Declared after m_logs because members are initialised in order of declaration and this one
    // reads its path.
    plat::testing::ScopedEnv m_logDir{kFileBackupLogDirVariable, m_logs.path()};
    std::string m_src;
    std::string m_task;
    CSmartPtr<IFileBackupEngine> m_engine;
    CSmartPtr<IPropertyBag> m_settings;
};

TEST_F(EngineRun, BackUpRestoreAndDelete) {
    const std::set<std::string> before = Tree();
    std::string archive;
    ASSERT_EQ(BackUp(m_src + "/", &archive), 0u);
    ASSERT_FALSE(archive.empty());
    CSmartPtr<ILogEnum> log;
    EXPECT_EQ(m_engine->GetLogEnum(0, &log), 0u) << "the engine keeps the log of its backup";
    EXPECT_TRUE(log);

    // Every folder and file the run made is in its list, and nothing else.
    std::set<std::string> made = Tree();
    for (const std::string& path : before) {
        made.erase(path);
    }
    std::set<std::string> recorded;
    for (const CRunCreations::Entry& entry : FBCurrentRunCreations()->Entries()) {
        std::string path = entry.path;
        // Recorded folders end in a slash but find prints them without one.
        if (entry.isFolder && path.size() > 1 && path.back() == '/') {
            path.pop_back();
        }
        // Cuts off the temp folder's path and keeps the slash after it: "<temp>/task" becomes
        // "./task", the form Tree returns.
        recorded.insert("." + path.substr(m_dir.path().size()));
    }
    EXPECT_EQ(recorded, made);

    const std::string target = m_dir / "restored";
    Sh("mkdir -p " + Quote(target));
    // The same property held the task folder during the backup; for the restore it must name the
    // data file.
    m_settings->Write(FB_PROPERTY_ARCHIVE_PATH, Variant(archive));
    m_settings->Write(FB_PROPERTY_RESTORE_ROOT, Variant(target));
    CSmartPtr<IFileBackup> restore;
    ASSERT_EQ(m_engine->Open(String(archive), kEngineAccessRun, &restore), 0u);
    EXPECT_EQ(restore->Restore(), 0u);
    restore.Reset();
    // The restore places the full source path below "unix_root" in the target. diff prints nothing
    // and succeeds only for equal trees, so "same" is then the whole output.
    EXPECT_EQ(ShOut("diff -r " + Quote(m_src) + " " + Quote(target + "/unix_root" + m_src) +
                    " && echo same"),
              "same");
    // The restored copy has to go, or it would show up in the final tree comparison.
    Sh("rm -rf " + Quote(target));

    CSmartPtr<IFileBackup> info;
    EXPECT_EQ(m_engine->Open(String(archive), kEngineAccessInfo, &info), 0u);
    info.Reset();

    // The stored backup goes with its task file; the task folder and the
    // source stay.
    m_settings->Write(FB_PROPERTY_PARENT_ARCHIVE_PATH, Variant(""));
    EXPECT_EQ(m_engine->Delete(String(archive)), 0u);
    std::set<std::string> expected = before;
    // Delete leaves the task folder the run had made, so the tree differs from the start by that
    // one entry.
    expected.insert("./task");
    EXPECT_EQ(Tree(), expected);
}

TEST_F(EngineRun, AFailedRunsListTakesTheTreeBack) {
    const std::set<std::string> before = Tree();
    std::string archive;
    // The source folder does not exist, which makes the run fail after Create has succeeded or
    // during it; either way the folders are already there.
    const uint32_t rc = BackUp(m_dir / "missing/", &archive);
    ASSERT_NE(rc, 0u);
    EXPECT_NE(Tree(), before) << "the run made its folders before it failed";
    EXPECT_EQ(FBCurrentRunCreations()->RemoveAll(), 0u);
    // Unlike Delete, the list also takes the task folder away, because the run recorded it as its
    // own.
    EXPECT_EQ(Tree(), before);
}

TEST_F(EngineRun, APasswordProtectedBackupIsStillHandedOut) {
    Variant secret{String("s3cr3t-pw")};
    // Marks the string as a secret; the log check at the end of the test depends on the password
    // having been given to this run.
    secret.SetType(VT_CRYPTED_STRING);
    m_settings->Write(FB_PROPERTY_ARCHIVE_PASSWORD, secret);
    std::string archive;
    ASSERT_EQ(BackUp(m_src + "/", &archive), 0u);

    // A new act: a new engine without the password.
    m_settings.Reset();
    // The settings were let go just before, so this drops the last reference and the password
    // disappears with the old engine.
    m_engine.Reset();
    ASSERT_EQ(FBEngineCount(), 0u);
    ASSERT_EQ(GetEngineInstance(&m_engine), 0u);
    ASSERT_EQ(m_engine->GetSettings(&m_settings), 0u);
    m_settings->Write(FB_PROPERTY_ARCHIVE_PATH, Variant(archive));
    CSmartPtr<IFileBackup> info;
    // The one failing code here that still hands out an object: the caller can describe the backup
    // but has not unlocked it.
    EXPECT_EQ(m_engine->Open(String(archive), kEngineAccessInfo, &info), api::kFbPasswordProtected);
    EXPECT_TRUE(info) << "the backup is there to say what it is";
    CSmartPtr<ILogEnum> log;
    EXPECT_EQ(m_engine->GetLogEnum(0, &log), api::kFbInvalidPointer)
        << "only a backup opened whole gives the engine its log";
    // The log file spans both engines, so this covers the backup run as well as the refused open.
    EXPECT_EQ(plat::testing::ReadFile(m_logs / kFileBackupLogName).find("s3cr3t-pw"),
              std::string::npos);
}

TEST_F(EngineRun, AFailedOpenHandsOutNothing) {
    Sh("mkdir -p " + Quote(m_dir / "bogus") + " && head -c 4096 /dev/urandom > " +
       Quote(m_dir / "bogus/archive.vfi"));
    // Both access modes must refuse 4096 random bytes posing as an index, and both must clear the
    // out-pointer.
    for (const ACCESS_MODE mode : {kEngineAccessRun, kEngineAccessInfo}) {
        SCOPED_TRACE(mode);
        IFileBackup* backup = reinterpret_cast<IFileBackup*>(0x1);
        EXPECT_NE(m_engine->Open(String(m_dir / "bogus/archive.vfi"), mode, &backup), 0u);
        EXPECT_EQ(backup, nullptr);
    }
    ILogEnum* log = nullptr;
    EXPECT_EQ(m_engine->GetLogEnum(0, &log), api::kFbInvalidPointer);
}

}  // namespace
