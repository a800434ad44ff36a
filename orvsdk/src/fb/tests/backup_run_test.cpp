// Whole runs of the backup object over POSIX temp trees: a backup into a
// task folder and its restore compared with diff -r, the estimate's events
// at the 1 MiB and 1 GiB edges (sparse files), the mode checks, breaks
// before and after an estimate, skipped files on a second restore, the run's
// log file, and the clean-up after a volume restore kept inside the
// restored constraint.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "backup_kit.h"
#include "fb/fb_storage.h"
#include "testing/tools.h"

namespace FB {
namespace {

using backup_test::CFakeEngine;
using backup_test::CRecordingSink;
using backup_test::Entries;
using backup_test::Events;
using backup_test::FindEvent;
using plat::testing::Quote;
using plat::testing::ReadFile;
using plat::testing::RunShell;
using plat::testing::ScopedEnv;
using plat::testing::TempDir;

constexpr const char kSecret[] = "s3cr3t-Pw";

bool Has(const std::vector<uint32_t>& events, uint32_t event) {
    return std::find(events.begin(), events.end(), event) != events.end();
}

// A backup object over a fresh fake engine; `setup` fills the settings.
struct OneRun {
    CSmartPtr<CFakeEngine> engine = new CFakeEngine();
    CSmartPtr<CFileBackup> backup = new CFileBackup();
    uint32_t init = 0;

    OneRun(const std::string& path, CFileBackup::OPEN_MODE mode,
           const std::function<void(IPropertyBag*)>& setup) {
        if (setup) {
            setup(engine->Settings());
        }
        init = backup->Initialize(engine, path, mode);
    }
    IPropertyBag* Settings() {
        CSmartPtr<IPropertyBag> bag;
        backup->GetPropertyBag(&bag);
        return bag.get();
    }
};

class BackupRun : public ::testing::Test {
protected:
    void SetUp() override {
        m_src = m_work / "src";
        m_task = m_work / "task/";
        ASSERT_EQ(RunShell("mkdir -p " + Quote(m_src + "/a/b") + " " + Quote(m_src + "/empty") +
                           " && cd " + Quote(m_src) +
                           " && printf one > one.txt && head -c 200000 /dev/urandom > a/r.bin" +
                           " && printf deep > a/b/deep.txt && : > zero" +
                           " && touch -d @1500000000 a/b a empty ."),
                  0);
    }

    // Creates a backup of the source tree into the task folder; the
    // archive's index file path, or empty.
    std::string BackUp(uint32_t* result, IProgressSink* sink = nullptr,
                       const std::function<void(IPropertyBag*)>& more = nullptr) {
        OneRun run(m_task, CFileBackup::OPEN_CREATE, [&](IPropertyBag* bag) {
            bag->Write(FB_PROPERTY_WORKINGSET_CONSTRAINTS, Variant(StringList{m_src + "/"}));
            bag->Write(FB_PROPERTY_ARCHIVE_PATH, Variant(m_task));
            bag->Write(FB_PROPERTY_COMPRESS_LEVEL, Variant(6u));
            if (more) {
                more(bag);
            }
        });
        *result = run.init;
        if (run.init != 0) {
            return std::string();
        }
        run.backup->SetProgressSink(sink);
        *result = run.backup->Backup();
        m_lastEvents = Events(run.backup);
        return run.Settings() ? std::string(run.Settings()->ReadString(FB_PROPERTY_ARCHIVE_PATH))
                              : std::string();
    }

    uint32_t RestoreInto(const std::string& archive, const std::string& root,
                         IProgressSink* sink = nullptr,
                         const std::function<void(IPropertyBag*)>& more = nullptr,
                         const std::function<void(IPropertyBag*)>& afterInit = nullptr) {
        OneRun run(archive, CFileBackup::OPEN_RESTORE, [&](IPropertyBag* bag) {
            bag->Write(FB_PROPERTY_ARCHIVE_PATH, Variant(archive));
            if (!root.empty()) {
                bag->Write(FB_PROPERTY_RESTORE_ROOT, Variant(root));
            }
            if (more) {
                more(bag);
            }
        });
        if (run.init != 0) {
            return run.init;
        }
        if (afterInit) {
            afterInit(run.Settings());
        }
        run.backup->SetProgressSink(sink);
        const uint32_t rc = run.backup->Restore();
        m_lastEvents = Events(run.backup);
        m_lastEntries = Entries(run.backup);
        return rc;
    }

    TempDir m_work;
    // Run logs go with the test's files.
    plat::testing::ScopedEnv m_logDir{kFileBackupLogDirVariable, m_work.path()};
    std::string m_src;
    std::string m_task;
    std::vector<uint32_t> m_lastEvents;
    std::vector<LOG_ENTRY> m_lastEntries;
};

// Backup into a task folder, restore below a new root: the trees agree, the
// task file and the first chain folder are there, and the run's log file
// got the run's lines without the password.
TEST_F(BackupRun, BackupThenRestoreGivesTheSameTree) {
    ORV_REQUIRE_TOOL("diff");
    ScopedEnv logDir(kFileBackupLogDirVariable, m_work.path());
    uint32_t rc = 0;
    const std::string archive = BackUp(&rc, nullptr, [](IPropertyBag* bag) {
        Variant secret{String(kSecret)};
        secret.SetType(VT_CRYPTED_STRING);
        bag->Write(FB_PROPERTY_ARCHIVE_PASSWORD, secret);
    });
    ASSERT_EQ(rc, 0u);
    EXPECT_TRUE(Has(m_lastEvents, 5) && Has(m_lastEvents, 6) && Has(m_lastEvents, 12));
    struct stat st {};
    EXPECT_EQ(stat((m_task + "task_file.vft").c_str(), &st), 0);
    EXPECT_EQ(stat((m_task + "FL000000000000000000/archive.vfi").c_str(), &st), 0) << archive;

    const std::string target = m_work / "target";
    ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
    rc = RestoreInto(archive, target, nullptr, [](IPropertyBag* bag) {
        Variant secret{String(kSecret)};
        secret.SetType(VT_CRYPTED_STRING);
        bag->Write(FB_PROPERTY_ARCHIVE_PASSWORD, secret);
    });
    ASSERT_EQ(rc, 0u);
    std::string out;
    EXPECT_EQ(
        RunShell("diff -r " + Quote(m_src) + " " + Quote(target + "/unix_root" + m_src), &out), 0)
        << out;
    // Folder times too, though entries were made in them after their own.
    const auto folderTimes = [](const std::string& root) {
        std::string times;
        RunShell("cd " + Quote(root) + " && find . -type d -exec stat -c '%n %Y' {} + | sort",
                 &times);
        return times;
    };
    EXPECT_EQ(folderTimes(target + "/unix_root" + m_src), folderTimes(m_src));

    const std::string log = ReadFile(m_work / kFileBackupLogName);
    EXPECT_NE(log.find("Backup finished successfully."), std::string::npos) << log;
    EXPECT_NE(log.find("\r\n"), std::string::npos);
    EXPECT_EQ(log.find(kSecret), std::string::npos);
    // Without the password the restore is refused and writes nothing.
    const std::string other = m_work / "other";
    ASSERT_EQ(mkdir(other.c_str(), 0755), 0);
    EXPECT_NE(RestoreInto(archive, other), 0u);
    EXPECT_EQ(RunShell("test -z \"$(ls -A " + Quote(other) + ")\""), 0);
}

// A second restore onto the first one with overwriting off skips every
// existing file, says so, and still succeeds; with overwriting on, a
// changed file gets its archived content back.
TEST_F(BackupRun, ExistingFilesAreSkippedOrOverwritten) {
    uint32_t rc = 0;
    const std::string archive = BackUp(&rc);
    ASSERT_EQ(rc, 0u);
    const std::string target = m_work / "target";
    ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
    ASSERT_EQ(RestoreInto(archive, target), 0u);
    const std::string restored = target + "/unix_root" + m_src;
    ASSERT_EQ(RunShell("printf changed > " + Quote(restored + "/one.txt")), 0);

    CSmartPtr<CRecordingSink> sink = new CRecordingSink();
    EXPECT_EQ(
        RestoreInto(archive, target, sink,
                    [](IPropertyBag* bag) { bag->Write(FB_PROPERTY_OVERWRITE_FILE, Variant(0u)); }),
        0u);
    // "WARNING: 4 file(s) were skipped during restore.": the four files.
    const LOG_ENTRY* skipped = FindEvent(m_lastEntries, 25);
    ASSERT_NE(skipped, nullptr);
    EXPECT_NE(skipped->description.find(" 4 file(s)"), std::string::npos) << skipped->description;
    EXPECT_TRUE(sink->Saw("has been skipped")) << (sink->lines.empty() ? "" : sink->lines[0]);
    EXPECT_EQ(ReadFile(restored + "/one.txt"), "changed");

    EXPECT_EQ(
        RestoreInto(archive, target, nullptr,
                    [](IPropertyBag* bag) { bag->Write(FB_PROPERTY_OVERWRITE_FILE, Variant(1u)); }),
        0u);
    EXPECT_EQ(ReadFile(restored + "/one.txt"), "one");
}

// The estimate's event by total size: bytes up to 1 MiB, MiB up to 1 GiB,
// GiB above (sparse files, so nothing is really written).
TEST_F(BackupRun, EstimateEventsBySize) {
    struct Case {
        uint64_t bytes;
        uint32_t event;
        const char* text;
    };
    const Case cases[] = {
        {0x100000, 3, "total size 1048576 bytes"},
        {0x40000000, 16, "total size 1024 MB (1073741824 bytes)"},
        {0x40000001, 15, "total size 1.00 GB (1073741825 bytes)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        TempDir tree;
        const std::string root = tree / "t";
        ASSERT_EQ(RunShell("mkdir -p " + Quote(root) + " && truncate -s " +
                           std::to_string(c.bytes) + " " + Quote(root + "/big")),
                  0);
        OneRun run(tree / "task/", CFileBackup::OPEN_CREATE, [&](IPropertyBag* bag) {
            bag->Write(FB_PROPERTY_WORKINGSET_CONSTRAINTS, Variant(StringList{root + "/big"}));
            bag->Write(FB_PROPERTY_ARCHIVE_PATH, Variant(tree / "task/"));
        });
        ASSERT_EQ(run.init, 0u);
        uint64_t size = 7;
        uint32_t count = 7;
        // Twice: the second estimate counts afresh.
        ASSERT_EQ(run.backup->EstimateBackup(&size, &count), 0u);
        const uint32_t rc = run.backup->EstimateBackup(&size, &count);
        ASSERT_EQ(rc, 0u);
        EXPECT_EQ(size, c.bytes);
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(run.Settings()->ReadUInt64(FB_PROPERTY_ESTIMATED_SIZE), c.bytes);
        EXPECT_NE(run.Settings()->ReadUInt64(FB_PROPERTY_INFOMAP_DUMP_SIZE), 0u);
        const std::vector<LOG_ENTRY> entries = Entries(run.backup);
        const LOG_ENTRY* e = FindEvent(entries, c.event);
        ASSERT_NE(e, nullptr);
        EXPECT_NE(e->description.find(c.text), std::string::npos) << e->description;
        run.backup->CloseStorage();
    }
}

// What each mode refuses, and the answers that do not depend on a run.
TEST_F(BackupRun, ModeChecks) {
    uint32_t rc = 0;
    const std::string archive = BackUp(&rc);
    ASSERT_EQ(rc, 0u);

    OneRun restore(archive, CFileBackup::OPEN_RESTORE, [&](IPropertyBag* bag) {
        bag->Write(FB_PROPERTY_ARCHIVE_PATH, Variant(archive));
    });
    ASSERT_EQ(restore.init, 0u);
    EXPECT_EQ(restore.backup->Backup(), api::kFbReadOnly);
    uint64_t size = 1;
    EXPECT_EQ(restore.backup->EstimateBackup(&size, nullptr), api::kFbReadOnly);
    EXPECT_EQ(restore.backup->GetRestoreSize(&size), api::kFbNotImplemented);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(restore.backup->GetRestoreSize(nullptr), api::kFbInvalidPointer);
    std::vector<VOLUME_INFO> volumes;
    EXPECT_EQ(restore.backup->GetStoredVolumesInfo(&volumes), 0u);
    EXPECT_FALSE(volumes.empty());

    TempDir other;
    OneRun create(other / "task/", CFileBackup::OPEN_CREATE, [&](IPropertyBag* bag) {
        bag->Write(FB_PROPERTY_WORKINGSET_CONSTRAINTS, Variant(StringList{m_src + "/"}));
        bag->Write(FB_PROPERTY_ARCHIVE_PATH, Variant(other / "task/"));
    });
    ASSERT_EQ(create.init, 0u);
    EXPECT_EQ(create.backup->Restore(), api::kFbJustCreated);
    ASSERT_EQ(create.backup->Backup(), 0u);
    EXPECT_EQ(create.backup->GetOpenMode(), CFileBackup::OPEN_CLOSED);
    EXPECT_EQ(create.backup->Backup(), api::kFbCannotOpenFile);
    EXPECT_EQ(create.backup->Restore(), api::kFbCannotOpenFile);
    EXPECT_EQ(create.backup->GetStoredVolumesInfo(&volumes), api::kFbCannotOpenFile);

    // Faces: both backup identifiers give the same face, others none.
    void* face = reinterpret_cast<void*>(1);
    EXPECT_EQ(create.backup->QueryInterface(IID_IStorage, &face), api::kFbNotSupported);
    EXPECT_EQ(face, nullptr);
    CSmartPtr<IFileBackup> outer;
    CSmartPtr<IInternalFileBackup> inner;
    EXPECT_EQ(outer.QueryFrom(create.backup.get(), IID_IFileBackup), 0u);
    EXPECT_EQ(inner.QueryFrom(create.backup.get(), IID_IInternalFileBackup), 0u);
    EXPECT_EQ(static_cast<IFileBackup*>(inner.get()), outer.get());

    for (uint32_t mode : {0u, 4u}) {
        CSmartPtr<CFakeEngine> engine = new CFakeEngine();
        CSmartPtr<CFileBackup> bad = new CFileBackup();
        EXPECT_EQ(bad->Initialize(engine, archive, CFileBackup::OPEN_MODE(mode)),
                  api::kFbInvalidArg);
    }
    CSmartPtr<CFileBackup> noEngine = new CFileBackup();
    EXPECT_EQ(noEngine->Initialize(nullptr, archive, CFileBackup::OPEN_RESTORE),
              api::kFbInvalidPointer);
    CSmartPtr<ILogEnum> log;
    EXPECT_EQ(noEngine->GetLogEnum(&log), api::kFbInvalidPointer);
}

// A break before any estimate ends Backup with events 19 and 4; after an
// estimate with 19 and 27. Either way the archive storage is closed and
// no backup metadata is committed.
TEST_F(BackupRun, ABreakEndsTheBackup) {
    for (bool estimateFirst : {false, true}) {
        SCOPED_TRACE(estimateFirst ? "after an estimate" : "no estimate yet");
        TempDir task;
        OneRun run(task / "t/", CFileBackup::OPEN_CREATE, [&](IPropertyBag* bag) {
            bag->Write(FB_PROPERTY_WORKINGSET_CONSTRAINTS, Variant(StringList{m_src + "/"}));
            bag->Write(FB_PROPERTY_ARCHIVE_PATH, Variant(task / "t/"));
        });
        ASSERT_EQ(run.init, 0u);
        CSmartPtr<CRecordingSink> sink = new CRecordingSink();
        run.backup->SetProgressSink(sink);
        if (estimateFirst) {
            uint64_t size = 0;
            const uint32_t estimated = run.backup->EstimateBackup(&size, nullptr);
            ASSERT_EQ(estimated, 0u);
        }
        sink->breakFlags = 0x2;
        sink->breakAfterPolls = sink->breakPolls;
        const uint32_t result = run.backup->Backup();
        EXPECT_EQ(result, api::kFbAborted);
        const std::vector<uint32_t> events = Events(run.backup);
        EXPECT_TRUE(Has(events, 19));
        EXPECT_EQ(Has(events, 4), !estimateFirst);
        EXPECT_EQ(Has(events, 27), estimateFirst);
        EXPECT_FALSE(Has(events, 5));
        EXPECT_EQ(run.backup->GetOpenMode(), CFileBackup::OPEN_CLOSED);
        std::string out;
        RunShell("find " + Quote(task.path()) + " -name archive.vfp", &out);
        EXPECT_EQ(out, "");
    }
}

// A volume restored from a sector complement loses what the archive does
// not hold, but only inside the restored constraint: a file beside the
// constraint's folder stays, and so does the folder itself. Each deletion
// is logged.
TEST_F(BackupRun, CleanUpStaysInsideTheRestoredConstraint) {
    uint32_t rc = 0;
    const std::string archive = BackUp(&rc);
    ASSERT_EQ(rc, 0u);
    ASSERT_EQ(RunShell("cd " + Quote(m_src) +
                       " && printf new > new.txt && mkdir -p newdir/in && : > newdir/in/f" +
                       " && rm one.txt && printf keep > " + Quote(m_work / "beside.txt")),
              0);
    rc = RestoreInto(
        archive, std::string(), nullptr,
        [](IPropertyBag* bag) { bag->Write(FB_PROPERTY_OVERWRITE_FILE, Variant(1u)); },
        [](IPropertyBag* settings) {
            // The archive as a sector complement.
            settings->Write(FB_PROPERTY_BASE_KIND, Variant(1u));
        });
    ASSERT_EQ(rc, 0u);
    struct stat st {};
    EXPECT_EQ(stat((m_src + "/one.txt").c_str(), &st), 0) << "restored";
    EXPECT_NE(stat((m_src + "/new.txt").c_str(), &st), 0) << "not in the archive";
    EXPECT_NE(stat((m_src + "/newdir").c_str(), &st), 0);
    EXPECT_EQ(stat((m_src + "/a/b/deep.txt").c_str(), &st), 0);
    EXPECT_EQ(stat((m_work / "beside.txt").c_str(), &st), 0) << "outside the constraint";
    EXPECT_EQ(stat((m_task + "task_file.vft").c_str(), &st), 0);
    int deletions = 0;
    for (const LOG_ENTRY& e : m_lastEntries) {
        if (e.description.find("deleted (not in the archive)") != std::string::npos) {
            ++deletions;
        }
    }
    EXPECT_EQ(deletions, 2) << "new.txt and newdir/";
}

// A restore whose every object fails is a failure even when errors are
// ignored: the target cannot hold folders (its root lies below a file).
TEST_F(BackupRun, ARestoreThatCopiedNothingFails) {
    uint32_t rc = 0;
    const std::string archive = BackUp(&rc);
    ASSERT_EQ(rc, 0u);
    ASSERT_EQ(RunShell("printf file > " + Quote(m_work / "plain")), 0);
    CSmartPtr<CRecordingSink> sink = new CRecordingSink();
    sink->enumErrorAnswer = 0;
    rc = RestoreInto(archive, m_work / "plain/root", sink,
                     [](IPropertyBag* bag) { bag->Write(FB_PROPERTY_IGNORE_ERRORS, Variant(1u)); });
    EXPECT_NE(rc, 0u);
    EXPECT_NE(rc, api::kFbNothingProcessed);
    EXPECT_FALSE(sink->enumErrors.empty());
    EXPECT_EQ(ReadFile(m_work / "plain"), "file");
}

// Browsing: a password given in the path form moves into its setting and
// out of the archive path; browsing logs nothing and runs nothing. Without
// the password the settings are still handed out, with no storage open.
TEST_F(BackupRun, BrowseTakesThePasswordOutOfThePath) {
    uint32_t rc = 0;
    const std::string archive = BackUp(&rc, nullptr, [](IPropertyBag* bag) {
        Variant secret{String(kSecret)};
        secret.SetType(VT_CRYPTED_STRING);
        bag->Write(FB_PROPERTY_ARCHIVE_PASSWORD, secret);
    });
    ASSERT_EQ(rc, 0u);

    OneRun browse(archive + "??apw=*" + kSecret, CFileBackup::OPEN_BROWSE, nullptr);
    ASSERT_EQ(browse.init, 0u);
    EXPECT_EQ(std::string(browse.Settings()->ReadString(FB_PROPERTY_ARCHIVE_PATH)), archive);
    EXPECT_EQ(std::string(browse.Settings()->ReadString(FB_PROPERTY_ARCHIVE_PASSWORD)), kSecret);
    std::vector<VOLUME_INFO> volumes;
    EXPECT_EQ(browse.backup->GetStoredVolumesInfo(&volumes), 0u);
    EXPECT_EQ(volumes.size(), 1u);
    EXPECT_EQ(browse.backup->Backup(), api::kFbReadOnly);
    EXPECT_EQ(browse.backup->Restore(), api::kFbJustCreated);
    EXPECT_TRUE(Entries(browse.backup).empty());

    OneRun locked(archive, CFileBackup::OPEN_BROWSE, nullptr);
    EXPECT_EQ(locked.init, api::kFbPasswordProtected);
    EXPECT_NE(locked.Settings(), nullptr);
    CSmartPtr<IStorage> storage;
    EXPECT_EQ(locked.backup->GetStorage(&storage), 0u);
    EXPECT_EQ(storage.get(), nullptr);
    EXPECT_EQ(locked.backup->CloseStorage(), api::kFbCannotOpenFile);
}

// A restore from a sector archive that is not there fails plainly and
// writes nothing.
TEST_F(BackupRun, AMissingSectorArchiveIsRefused) {
    const std::string target = m_work / "target";
    ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
    const std::string missing = m_work / "nothing/arc.vbf";
    OneRun run(missing, CFileBackup::OPEN_RESTORE, [&](IPropertyBag* bag) {
        bag->Write(FB_PROPERTY_ARCHIVE_PATH, Variant(missing));
        bag->Write(FB_PROPERTY_ARCHIVE_IS_SECTOR, Variant(1u));
        bag->Write(FB_PROPERTY_RESTORE_ROOT, Variant(target));
    });
    EXPECT_NE(run.init, 0u);
    EXPECT_EQ(RunShell("test -z \"$(ls -A " + Quote(target) + ")\""), 0);
    EXPECT_NE(RunShell("test -e " + Quote(m_work / "nothing")), 0);
}

// Masks that select nothing leave nothing to back up: the estimate says so
// and Backup ends with that code, its storage closed, nothing committed.
TEST_F(BackupRun, NothingSelectedIsNothingToBackUp) {
    OneRun run(m_task, CFileBackup::OPEN_CREATE, [&](IPropertyBag* bag) {
        bag->Write(FB_PROPERTY_WORKINGSET_CONSTRAINTS,
                   Variant(StringList{m_src + "/a/b/deep.txt<E>*</E>"}));
        bag->Write(FB_PROPERTY_ARCHIVE_PATH, Variant(m_task));
    });
    ASSERT_EQ(run.init, 0u);
    uint64_t size = 1;
    EXPECT_EQ(run.backup->EstimateBackup(&size, nullptr), api::kFbNothingToBackUp);
    EXPECT_EQ(size, 0u);
    EXPECT_TRUE(Has(Events(run.backup), 4));
    EXPECT_EQ(run.backup->Backup(), api::kFbNothingToBackUp);
    EXPECT_EQ(run.backup->GetOpenMode(), CFileBackup::OPEN_CLOSED);
    std::string out;
    RunShell("find " + Quote(m_task) + " -name archive.vfp", &out);
    EXPECT_EQ(out, "");
}

// Without a log folder the run's log is appended in the current folder,
// one run after the other.
TEST_F(BackupRun, TheLogFileDefaultsToTheCurrentFolder) {
    ScopedEnv noFolder(kFileBackupLogDirVariable, "");
    TempDir here;
    char* before = getcwd(nullptr, 0);
    ASSERT_NE(before, nullptr);
    ASSERT_EQ(chdir(here.path().c_str()), 0);
    uint32_t rc = 0;
    BackUp(&rc);
    const std::string first = ReadFile(here / kFileBackupLogName);
    m_task = m_work / "task2/";
    uint32_t again = 0;
    BackUp(&again);
    const std::string both = ReadFile(here / kFileBackupLogName);
    EXPECT_EQ(chdir(before), 0);
    free(before);
    ASSERT_EQ(rc, 0u);
    ASSERT_EQ(again, 0u);
    EXPECT_NE(first.find("Backup finished successfully.\r\n"), std::string::npos) << first;
    EXPECT_EQ(both.compare(0, first.size(), first), 0);
    EXPECT_GT(both.size(), first.size());
}

}  // namespace
}  // namespace FB
