// File-level backups of POSIX trees through the acts on a started engine:
// a backup and its restore, what a stored backup holds and its directory
// row, the backup as a block device, a protected backup read without its
// password, a backup kept in a step and run by the apply, the clean-up of
// a run that stored nothing, and the deletion act of archives.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "arcdir/arcdir_table.h"
#include "core/api/result_codes.h"
#include "entry/fbact/fb_acts.h"
#include "entry/fbact/tests/fbacts_fixture.h"
#include "entry/stub1man.h"
#include "entry/stub_entry.h"
#include "fb/fb_bag.h"
#include "fb/fb_engine.h"
#include "fb/fb_log.h"
#include "fb/fb_rwblock.h"
#include "orv/acts.h"
#include "stub1/base_obj.h"
#include "testing/tools.h"

namespace {

namespace fs = std::filesystem;
using FB::CSmartPtr;
using FB::IPropertyBag;
using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;
using plat::testing::WriteFile;

const char kFl0[] = "FL000000000000000000";

std::vector<uint8_t> StreamOf(IPropertyBag* bag) {
    FB::ISerial* s = nullptr;
    EXPECT_EQ(bag->QueryInterface(FB::IID_ISerial, reinterpret_cast<void**>(&s)), 0u);
    uint8_t* data = nullptr;
    uint32_t length = 0;
    EXPECT_EQ(s->SaveToStream(&data, &length), 0u);
    std::vector<uint8_t> out(data, data + length);
    s->FreeStream(data);
    s->Release();
    return out;
}

// Every path below `root` (sorted, relative), with the SHA-256 of files.
std::string Listing(const std::string& root) {
    std::string out;
    RunShellStdout(
        "cd " + Quote(root) +
            " && find . -printf '%y %p\\n' | sort && find . -type f -exec sha256sum {} + "
            "| sort",
        &out);
    return out;
}

#define ASSERT_OK(call) ASSERT_EQ((call), 0u)

class FBRun : public fbacts_test::EngineTest {
protected:
    void SetUp() override {
        fbacts_test::EngineTest::SetUp();
        if (HasFatalFailure() || IsSkipped()) {
            return;
        }
        CBaseObj::m_writeEnable = 1;
        m_src = m_work / "src";
        for (const char* d : {"src/a/b", "src/empty"}) {
            fs::create_directories(m_work / d);
        }
        WriteFile(m_src + "/top.txt", "top\n");
        WriteFile(m_src + "/a/one.bin", std::string(70000, 'x') + "end");
        WriteFile(m_src + "/a/b/two.txt", "two\n");
    }
    void TearDown() override {
        CBaseObj::m_writeEnable = 0;
        fbacts_test::EngineTest::TearDown();
    }

    CSmartPtr<IPropertyBag> Bag(const std::string& text) {
        FB_BAG_FROM_TEXT r{};
        r.text = uint64_t(uintptr_t(text.c_str()));
        CSmartPtr<IPropertyBag> bag;
        EXPECT_EQ(stubAct(0, 565, &r, sizeof r), 0u) << text;
        bag.Attach(r.Bag());
        return bag;
    }
    uint32_t RunBag(uint32_t code, const std::string& text) {
        CSmartPtr<IPropertyBag> bag = Bag(text);
        if (!bag) {
            return 1;
        }
        std::vector<uint8_t> stream = StreamOf(bag);
        return stubAct(0, code, stream.data(), stream.size());
    }
    std::string BackupText(const std::string& archive, const std::string& extra = "") {
        return "FB_PROPERTY_ARCHIVE_PATH=" + archive +
               "\r\nFB_PROPERTY_WORKINGSET_CONSTRAINTS=<\r\n" + m_src + "/\r\n>\r\n" + extra;
    }
    std::string RestoreText(const std::string& chain, const std::string& root,
                            const std::string& extra = "") {
        return "FB_PROPERTY_ARCHIVE_PATH=" + chain +
               "/archive.vfi\r\nFB_PROPERTY_RESTORE_ROOT=" + root + "/\r\n" + extra;
    }
    // The backup named by its data file.
    uint32_t Info(const std::string& chain, uint32_t flags, FB::FB_ARCH_INFOHOLDER* h) {
        m_infoPath = chain + "/archive.vfi";
        *h = FB::FB_ARCH_INFOHOLDER{};
        h->flags = flags;
        h->path = uint64_t(uintptr_t(m_infoPath.c_str()));
        return stubAct(0, 563, h, sizeof *h);
    }

    std::string m_src;
    std::string m_infoPath;
};

TEST_F(FBRun, BackupRestoreAndWhatTheBackupHolds) {
    const std::string task = m_work / "task";
    ASSERT_OK(RunBag(561, BackupText(task, "FB_PROPERTY_COMPRESS_LEVEL=6\r\n")));
    const std::string chain = task + "/" + kFl0;
    ASSERT_TRUE(fs::exists(chain)) << Listing(task);

    const std::string target = m_work / "target";
    fs::create_directories(target);
    ASSERT_EQ(RunBag(562, RestoreText(chain, target)), 0u) << Listing(target);
    std::string out;
    // The restore keeps the stored paths below its root.
    EXPECT_EQ(
        RunShell("diff -r " + Quote(m_src) + " " + Quote(target + "/unix_root" + m_src), &out), 0)
        << out << Listing(target);

    FB::FB_ARCH_INFOHOLDER h;
    ASSERT_EQ(Info(chain, FB::kFBHolderInfo, &h), 0u);
    EXPECT_EQ(h.flags, FB::kFBHolderInfo);
    auto* info = static_cast<FB::FB_ARCH_INFO*>(h.Result());
    ASSERT_NE(info, nullptr);
    EXPECT_NE(info->archiveId, 0u);
    EXPECT_EQ(info->stateCode, 0u);
    EXPECT_EQ(info->parentArchiveType, 0u);
    EXPECT_GE(info->totalSize, 70000u + 4 + 4 + 3);
    EXPECT_GT(info->dataSize, 0u);
    EXPECT_NE(info->creationTime, 0u);
    EXPECT_NE((info->hostPart + info->location).find(chain), std::string::npos)
        << info->hostPart << "|" << info->location;
    ASSERT_EQ(info->workingSetCount, 1u);
    EXPECT_EQ(std::string(info->workingSet[0]).rfind(m_src, 0), 0u) << info->workingSet[0];
    EXPECT_GE(info->volumeCount, 1u);

    // The backup's row in the archive directory, found by its id, and its
    // reference text read back.
    ArchiveDirectory::IArchiveTable* table = ArchiveDirectory::getArchiveTable();
    ASSERT_NE(table, nullptr);
    ArchiveDirectory::ARC_GUID guid;
    ASSERT_TRUE(FB::CFileLevelBackupInfoHelper(info).Guid(guid));
    ArchiveDirectory::IsArcGUID byId(guid);
    ArchiveDirectory::PredicateList predicates;
    predicates.push_back(&byId);
    ASSERT_EQ(table->select_(predicates), 0);
    ASSERT_EQ(table->selection().size(), 1u);
    const ArchiveDirectory::CTableRow& row = **table->selection().begin();
    EXPECT_TRUE(row.IsFBImage());
    FB::FB_ARCH_INFO back;
    EXPECT_EQ(row.GetFileLevelBackupInfo(&back), 4);
    EXPECT_EQ(back.totalSize, info->totalSize);
    EXPECT_EQ(back.compressionLevel, info->compressionLevel);

    ASSERT_EQ(stubAct(0, 564, &h, sizeof h), 0u);
    EXPECT_EQ(h.flags, 0u);
    EXPECT_EQ(h.Result(), nullptr);
}

TEST_F(FBRun, BackupAsABlockDevice) {
    const std::string task = m_work / "task";
    ASSERT_OK(RunBag(561, BackupText(task)));
    FB::FB_ARCH_INFOHOLDER h;
    ASSERT_EQ(Info(task + "/" + kFl0, FB::kFBHolderBlock, &h), 0u);
    EXPECT_EQ(h.flags, FB::kFBHolderBlock);
    auto* block = static_cast<api::IDeviceRWBlock*>(h.Result());
    ASSERT_NE(block, nullptr);
    std::vector<uint8_t> sector(512);
    ASSERT_EQ(block->ReadBytes(0, sector.data(), sector.size(), 0), api::kOk);
    CSmartPtr<FB::IDirectory> root;
    CSmartPtr<FB::IStorage> storage;
    ASSERT_TRUE(FB::LookupFBRWBlock(sector.data(), sector.size(), &root, &storage));
    EXPECT_TRUE(root);
    root.Reset();
    storage.Reset();
    ASSERT_EQ(stubAct(0, 564, &h, sizeof h), 0u);
    EXPECT_EQ(h.flags, 0u);
    EXPECT_FALSE(FB::LookupFBRWBlock(sector.data(), sector.size(), nullptr, nullptr))
        << "the released block names nothing";

    // Asked for both, the record is what comes.
    ASSERT_EQ(Info(task + "/" + kFl0, FB::kFBHolderBlock | FB::kFBHolderInfo, &h), 0u);
    EXPECT_EQ(h.flags, FB::kFBHolderInfo);
    EXPECT_NE(static_cast<FB::FB_ARCH_INFO*>(h.Result())->archiveId, 0u);
    ASSERT_EQ(stubAct(0, 564, &h, sizeof h), 0u);
}

TEST_F(FBRun, ProtectedBackupWithoutItsPassword) {
    const std::string task = m_work / "task";
    // The text form carries a password only enciphered.
    const std::string pw = "FB_PROPERTY_ARCHIVE_PASSWORD=" + FB::CryptPassword("s3cret pw", false);
    ASSERT_OK(RunBag(561, BackupText(task, pw + "\r\nFB_PROPERTY_ARCHIVE_PASSWORD_TYPE=1\r\n")));
    const std::string chain = task + "/" + kFl0;
    for (uint32_t flags : {FB::kFBHolderBlock, FB::kFBHolderInfo}) {
        SCOPED_TRACE(flags);
        FB::FB_ARCH_INFOHOLDER h;
        EXPECT_EQ(Info(chain, flags, &h), kArcErrWrongPassword);
        EXPECT_EQ(h.flags, FB::kFBHolderInfo);
        auto* info = static_cast<FB::FB_ARCH_INFO*>(h.Result());
        ASSERT_NE(info, nullptr);
        ASSERT_EQ(h.flags, FB::kFBHolderInfo) << "never a block device";
        EXPECT_EQ(info->stateCode, api::kFbPasswordProtected);
        EXPECT_EQ(info->passwordType, 1u);
        // Nothing else of a locked backup.
        EXPECT_EQ(info->totalSize + info->dataSize + info->volumeCount + info->workingSetCount, 0u);
        EXPECT_TRUE(info->location.empty());
        EXPECT_EQ(info->compressionLevel, -1);
        ASSERT_EQ(stubAct(0, 564, &h, sizeof h), 0u);
        EXPECT_EQ(h.Result(), nullptr);
    }
    // With the password the restore works.
    const std::string target = m_work / "target";
    fs::create_directories(target);
    const std::string wrong = "FB_PROPERTY_ARCHIVE_PASSWORD=" + FB::CryptPassword("wrong", false);
    EXPECT_EQ(RunBag(562, RestoreText(chain, target, wrong + "\r\n")), api::kFbPasswordProtected);
    ASSERT_EQ(RunBag(562, RestoreText(chain, target, pw + "\r\n")), 0u);
    std::string out;
    EXPECT_EQ(
        RunShell("diff -r " + Quote(m_src) + " " + Quote(target + "/unix_root" + m_src), &out), 0)
        << out;
}

// In a step the act runs against nothing and keeps its bag as a stream;
// the apply runs the backup from it after the bag is gone.
TEST_F(FBRun, StepKeepsTheBackupForTheApply) {
    const std::string task = m_work / "task";
    CBaseObj::m_writeEnable = 0;
    {
        CSmartPtr<IPropertyBag> bag = Bag(BackupText(task));
        ASSERT_TRUE(bag);
        uint64_t p = uint64_t(uintptr_t(bag.get()));
        ASSERT_EQ(stubAct(0, 561, &p, sizeof p), 0u);
        EXPECT_FALSE(fs::exists(task)) << "nothing written in virtual mode";
        // A record that holds no bag is not kept.
        uint64_t none = 0;
        EXPECT_EQ(stubAct(0, 561, &none, sizeof none), api::kEngBadParam);
    }
    uint64_t step = 0;
    ASSERT_OK(stubAct(0, 262, &step, sizeof step));
    EXPECT_TRUE(fs::exists(task + "/" + kFl0)) << "the apply ran the stored act";
}

// A run that finds nothing to store takes away what it made and nothing
// that was there before it.
TEST_F(FBRun, NothingToBackUpLeavesTheTargetAsItWas) {
    const std::string task = m_work / "task";
    fs::create_directories(task + "/keep");
    WriteFile(task + "/keep/mine.txt", "mine\n");
    WriteFile(task + "/note.txt", "note\n");
    const std::string before = Listing(task);
    // The only constraint names nothing there: nothing is stored.
    const std::string text = "FB_PROPERTY_ARCHIVE_PATH=" + task +
                             "\r\nFB_PROPERTY_IGNORE_ERRORS=1\r\n"
                             "FB_PROPERTY_WORKINGSET_CONSTRAINTS=<\r\n" +
                             (m_work / "nothing") + "/\r\n>\r\n";
    const uint32_t r = RunBag(561, text);
    EXPECT_TRUE(r == api::kFbNothingToBackUp || r == api::kFbNothingProcessed) << std::hex << r;
    EXPECT_EQ(Listing(task), before);
}

// Act 312 on a file-level backup: its own folder goes, the directory row
// with it; what lies beside it stays.
TEST_F(FBRun, ArchiveDeletionTakesOnlyTheBackup) {
    const std::string task = m_work / "task";
    ASSERT_OK(RunBag(561, BackupText(task)));
    WriteFile(task + "/beside.txt", "beside\n");
    const std::string chain = task + "/" + kFl0;
    FB::FB_ARCH_INFOHOLDER h;
    ASSERT_EQ(Info(chain, FB::kFBHolderInfo, &h), 0u);
    const uint64_t id = static_cast<FB::FB_ARCH_INFO*>(h.Result())->archiveId;
    ASSERT_EQ(stubAct(0, 564, &h, sizeof h), 0u);

    std::vector<uint8_t> record(_GET_ARC_HANDLE_INFO::kOffNames + chain.size() + 20, 0);
    _GET_ARC_HANDLE_INFO* rec = reinterpret_cast<_GET_ARC_HANDLE_INFO*>(record.data());
    rec->set_u32(_GET_ARC_HANDLE_INFO::kOffRecordLength, uint32_t(record.size()));
    const std::string index = chain + "/archive.vfi";
    std::memcpy(record.data() + _GET_ARC_HANDLE_INFO::kOffNames, index.c_str(), index.size());
    ASSERT_EQ(stubAct(0, 312, record.data(), record.size()), 0u);
    EXPECT_FALSE(fs::exists(chain));
    EXPECT_TRUE(fs::exists(task + "/beside.txt"));
    EXPECT_TRUE(fs::exists(m_src + "/top.txt"));

    ArchiveDirectory::ARC_GUID guid{uint32_t(id), uint32_t(id >> 32)};
    ArchiveDirectory::IsArcGUID byId(guid);
    ArchiveDirectory::PredicateList predicates;
    predicates.push_back(&byId);
    EXPECT_FALSE(ArchiveDirectory::getArchiveTable()->exists_(predicates));
}

// The caller's answer to question 278: it takes the log's reference,
// reads every entry and releases it.
int g_logsHanded = 0;
std::string g_logText;
int32_t TakeLog(int32_t question, int32_t* parameter) {
    if (question != 278 || parameter == nullptr) {
        return 0;
    }
    ++g_logsHanded;
    auto* log = reinterpret_cast<FB::ILogEnum*>(parameter);
    log->Reset();
    FB::LOG_ENTRY entry;
    uint32_t got = 0;
    while (log->Next(1, &entry, &got) == 0 && got == 1) {
        g_logText += entry.description + "|" + entry.errorText + "\n";
    }
    log->Release();
    return 0;
}

// Each run hands its log to the caller, who owns it then; a password of
// the settings appears in none of it.
TEST_F(FBRun, TheRunsLogGoesToTheCaller) {
    g_logsHanded = 0;
    g_logText.clear();
    CStubMan::SetCritAns(reinterpret_cast<void*>(&TakeLog));
    const std::string task = m_work / "task";
    const std::string pw = "FB_PROPERTY_ARCHIVE_PASSWORD=" + FB::CryptPassword("pw-XYZZY", false);
    const uint32_t r = RunBag(561, BackupText(task, pw + "\r\n"));
    const uint32_t restored =
        r == 0 ? RunBag(562, RestoreText(task + "/" + kFl0, m_work / "out", pw + "\r\n")) : r;
    CStubMan::SetCritAns(nullptr);
    ASSERT_EQ(r, 0u);
    EXPECT_EQ(restored, 0u);
    EXPECT_EQ(g_logsHanded, 2);
    EXPECT_FALSE(g_logText.empty());
    EXPECT_EQ(g_logText.find("XYZZY"), std::string::npos) << g_logText;
}

// A backup whose parent is a sector archive, stopped with nothing to
// store: the folder that holds the parent archive keeps all it holds.
TEST_F(FBRun, AFailedIncrementOfASectorArchiveKeepsTheParentsFolder) {
    const std::string holder = m_work / "archives";
    fs::create_directories(holder + "/other");
    WriteFile(holder + "/disk.vbf", std::string(4096, 'S'));
    WriteFile(holder + "/other/x.vbf", "x");
    const std::string before = Listing(m_work / "archives");
    const std::string text = "FB_PROPERTY_ARCHIVE_PATH=" + holder +
                             "/\r\nFB_PROPERTY_PARENT_ARCHIVE_TYPE=1\r\n"
                             "FB_PROPERTY_PARENT_ARCHIVE_PATH=" +
                             holder +
                             "/disk.vbf\r\nFB_PROPERTY_IGNORE_ERRORS=1\r\n"
                             "FB_PROPERTY_WORKINGSET_CONSTRAINTS=<\r\n" +
                             (m_work / "nothing") + "/\r\n>\r\n";
    const uint32_t r = RunBag(561, text);
    EXPECT_NE(r, 0u);
    const std::string after = Listing(holder);
    EXPECT_EQ(after, before) << std::hex << r;
}

// With the engine kept alive between acts (as a caller holding it does),
// a later run that fails takes nothing of the earlier, finished backup.
TEST_F(FBRun, AFailedRunLeavesAnEarlierBackupOfTheSameEngine) {
    CSmartPtr<FB::IFileBackupEngine> engine;
    ASSERT_EQ(FB::GetEngineInstance(&engine), 0u);
    const std::string task = m_work / "task";
    ASSERT_OK(RunBag(561, BackupText(task)));
    const std::string before = Listing(task);
    // Refused before the backup is made: no archive path.
    EXPECT_EQ(RunBag(561, "FB_PROPERTY_WORKINGSET_CONSTRAINTS=<\r\n" + m_src + "/\r\n>\r\n"),
              api::kFbInvalidArg);
    // Refused by the run: nothing to store.
    EXPECT_NE(RunBag(561, "FB_PROPERTY_ARCHIVE_PATH=" + (m_work / "task2") +
                              "\r\nFB_PROPERTY_IGNORE_ERRORS=1\r\n"
                              "FB_PROPERTY_WORKINGSET_CONSTRAINTS=<\r\n" +
                              (m_work / "nothing") + "/\r\n>\r\n"),
              0u);
    EXPECT_EQ(Listing(task), before);
    EXPECT_FALSE(fs::exists(m_work / ("task2/" + std::string(kFl0))));
}

// Act 312 on a protected backup: without its password nothing goes and
// the answer is the password code; with it the backup goes.
TEST_F(FBRun, DeletingAProtectedBackupNeedsItsPassword) {
    const std::string task = m_work / "task";
    const std::string pw = "FB_PROPERTY_ARCHIVE_PASSWORD=" + FB::CryptPassword("s3cret", false);
    ASSERT_OK(RunBag(561, BackupText(task, pw + "\r\n")));
    const std::string chain = task + "/" + kFl0;
    const std::string index = chain + "/archive.vfi";
    auto record = [&](const char* password) {
        std::vector<uint8_t> r(_GET_ARC_HANDLE_INFO::kOffNames + index.size() + 20, 0);
        auto* rec = reinterpret_cast<_GET_ARC_HANDLE_INFO*>(r.data());
        rec->set_u32(_GET_ARC_HANDLE_INFO::kOffRecordLength, uint32_t(r.size()));
        std::memcpy(r.data() + _GET_ARC_HANDLE_INFO::kOffPassword, password, std::strlen(password));
        std::memcpy(r.data() + _GET_ARC_HANDLE_INFO::kOffNames, index.c_str(), index.size());
        return r;
    };
    const std::string before = Listing(task);
    for (const char* wrong : {"", "guess"}) {
        std::vector<uint8_t> r = record(wrong);
        EXPECT_EQ(stubAct(0, 312, r.data(), r.size()), kArcErrWrongPassword) << wrong;
        EXPECT_EQ(Listing(task), before) << wrong;
    }
    std::vector<uint8_t> r = record("s3cret");
    EXPECT_EQ(stubAct(0, 312, r.data(), r.size()), 0u);
    EXPECT_FALSE(fs::exists(chain));
}

}  // namespace
