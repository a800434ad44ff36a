// Pending operations and "restart.log": act 298 writes the file byte for
// byte, refuses records that hold secrets, and a replay keeps the file until
// its operations ran.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "core/api/result_codes.h"
#include "entry/stub1man.h"
#include "entry/stub_action.h"
#include "orv/acts.h"
#include "restart/restart_log.h"
#include "runtime/log_api.h"
#include "stub1/base_obj.h"
#include "stub1/comp.h"
#include "stub1/log_host.h"
#include "stub1/testing/log_harness.h"
#include "testing/tools.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One record as the file holds it.
Bytes Record(int32_t act, const Bytes& data, const char* magic = "INF1") {
    Bytes b(20 + data.size() + 3, 0);
    std::memcpy(b.data(), magic, 4);
    base::StoreLe32(b.data() + 4, GetStubVersionValue());
    base::StoreLe32(b.data() + 8, uint32_t(data.size()) + 23);
    base::StoreLe32(b.data() + 12, uint32_t(act));
    base::StoreLe32(b.data() + 16, uint32_t(data.size()));
    std::copy(data.begin(), data.end(), b.begin() + 20);
    return b;
}

class RestartReplayTest : public LogHarness {
protected:
    void SetUp() override {
        LogHarness::SetUp();
        std::free(g_currentDirectory);
        g_currentDirectory = strdup((m_dir.path() + "/").c_str());
        m_path = m_dir / "restart.log";
        m_writeEnable = CBaseObj::m_writeEnable;
        m_lockEnable = CBaseObj::m_lockEnable;
        CBaseObj::m_writeEnable = 0;
        uint32_t r = 1;
        m_man = std::make_unique<CStubMan>(0x40, &r);
        ASSERT_EQ(r, 0u);
    }
    void TearDown() override {
        m_man.reset();
        CBaseObj::m_writeEnable = m_writeEnable;
        CBaseObj::m_lockEnable = m_lockEnable;
        std::free(g_currentDirectory);
        g_currentDirectory = nullptr;
        LogHarness::TearDown();
    }
    std::string File() const { return plat::testing::ReadFile(m_path); }
    static std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }
    void Put(const Bytes& contents) {
        ASSERT_TRUE(plat::testing::WriteFile(m_path, Text(contents)));
        ASSERT_EQ(::chmod(m_path.c_str(), 0600), 0);
    }

    std::unique_ptr<CStubMan> m_man;
    std::string m_path;
    uint32_t m_writeEnable = 0;
    int32_t m_lockEnable = 0;
};

TEST_F(RestartReplayTest, Act298WritesThePendingOperationsRecordByRecord) {
    Bytes redistribute(208, 0);
    base::StoreLe32(redistribute.data() + 200, 1);
    redistribute[204] = 0xAB;
    Bytes move(188, 0x11);
    ASSERT_NE(m_man->StoreStubAct(544, redistribute.data(), redistribute.size()), nullptr);
    // A failed act and one that does not change disks are not written.
    _STUBACTION* failed = m_man->StoreStubAct(513, move.data(), move.size());
    ASSERT_NE(failed, nullptr);
    failed->result = api::kEngNotImplemented;
    ASSERT_NE(m_man->StoreStubAct(543, redistribute.data(), redistribute.size()), nullptr);

    EXPECT_EQ(m_man->ActCodes(298, nullptr, 0), api::kEngRestartPending);
    const std::string golden = Text(Record(544, redistribute));
    EXPECT_EQ(File(), golden);
    EXPECT_EQ(File().size(), redistribute.size() + 23);
    // Again: the file is written from scratch, not appended to.
    EXPECT_EQ(m_man->ActCodes(298, nullptr, 0), api::kEngRestartPending);
    EXPECT_EQ(File(), golden);
}

TEST_F(RestartReplayTest, Act298RefusesARecordThatHoldsAPassphrase) {
    Put(Record(544, Bytes(208, 0)));
    const std::string before = File();
    Bytes unlock(2100, 0);
    std::memcpy(unlock.data() + 176, "correct horse", 13);
    ASSERT_NE(m_man->StoreStubAct(192, unlock.data(), unlock.size()), nullptr);
    EXPECT_EQ(m_man->ActCodes(298, nullptr, 0), api::kEngAccessDenied);
    EXPECT_EQ(File(), before) << "nothing written";
    EXPECT_EQ(File().find("correct horse"), std::string::npos);

    // The unlock of the running system is never kept at all.
    Bytes now(2100, 0);
    base::StoreLe32(now.data() + 164, 1);
    EXPECT_EQ(m_man->StoreStubAct(192, now.data(), now.size()), nullptr);
    EXPECT_EQ(m_man->GetLastError(), 0u);
}

// Every password, network credential and key secret counts, wherever the
// record carries it: in its own field, in a file locator or in a drive
// locator. The same records without the secret are written.
TEST_F(RestartReplayTest, Act298RefusesEveryKindOfSecret) {
    struct Case {
        const char* what;
        int32_t act;
        size_t size;
        size_t at;        // where the secret's first byte lies
        uint32_t type32;  // a u32 to set first (a locator's type), 0 none
        size_t typeAt;
    };
    constexpr size_t kCred = offsetof(_STUB_FILE_INFO, netCredentials);
    const Case cases[] = {
        {"copy: target folder credentials", 152, 8630, _COPY_INFO::kOffCredentials + 1, 0, 0},
        {"copy: index file credentials", 152, 8630, _COPY_INFO::kOffTargetIndex + kCred + 1, 0, 0},
        {"backup password", 274, 4000, _BACKUP_INFO::kOffPassword, 0, 0},
        {"backup share credentials", 274, 4000, _BACKUP_INFO::kOffCredentials + 278, 0, 0},
        {"restore password", 272, 1120, _RESTORE_INFO::kOffPassword, 0, 0},
        {"merge archives credentials", 281, 1300, _MERGE_ARCHIVES_INFO::kOffCredentials, 0, 0},
        {"zip password", 147, 4337, _COPY_PARTITION_TO_ZIP_INFO::kOffPassword, 0, 0},
        {"dump file credentials", 189, 2007, offsetof(_DUMP_FS_INFO, target) + kCred + 1, 0, 0},
        {"drive password", 350, 4392, _VIRTUAL_DRIVE_INFO::kOffPassword, 0, 0},
        {"host drive user data", 350, 4392,
         _VIRTUAL_DRIVE_INFO::kOffDriveLocation + _VIRTUAL_DRIVE_LOCATOR::kOffUserData + 10,
         kLocatorHost, _VIRTUAL_DRIVE_INFO::kOffDriveLocation},
        {"image file credentials", 351, 2019,
         _VIRTUAL_DRIVE_REMOVE_INFO::kOffLocation + _VIRTUAL_DRIVE_LOCATOR::kOffFile + kCred + 1,
         kLocatorPath, _VIRTUAL_DRIVE_REMOVE_INFO::kOffLocation},
        {"increment password", 370, 6644, _MAKE_INCREMENT_INFO::kOffPassword, 0, 0},
        {"recovery source credentials", 515, 6455,
         _CREATE_PARTITION_INFO::kOffRecoveryOptions + VSR_OPTIONS::kOffSource + kCred + 1, 0, 0},
        {"boot manager source credentials", 770, 2110, kCred + 1, 0, 0},
        {"container password", 833, 5625,
         _BACKUP_TO_VIRTUAL_DRIVES_INFO::kOffDriveInfo + _VIRTUAL_DRIVE_BASIC_INFO::kOffPassword, 0,
         0},
        {"archive selector password", 834, 2809,
         offsetof(_VIRTUAL_DRIVES_ARCHIVE_SELECTOR, password), 0, 0},
        {"restore target credentials", 835, 2214 + 1862,
         2214 + offsetof(_RESTORE_FROM_VIRTUAL_DRIVES_TARGET, credentials) + 1, 1,
         _RESTORE_FROM_VIRTUAL_DRIVES_INFO::kOffTargetsNumber},
        {"dedup base credentials", 548, 3891, offsetof(_DEDUP_BASE_INFO, dataDirInfo) + kCred, 0,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Put(Record(544, Bytes(208, 0)));
        const std::string before = File();
        Bytes record(c.size, 0);
        if (c.type32 != 0) {
            base::StoreLe32(record.data() + c.typeAt, c.type32);
        }
        // Without the secret the record is an ordinary pending operation.
        EXPECT_FALSE(CStubMan::IsActRecordSecret(c.act, record.data(), record.size()));
        std::memcpy(record.data() + c.at, "s3cret", 6);
        EXPECT_TRUE(CStubMan::IsActRecordSecret(c.act, record.data(), record.size()));
        // A record cut before the secret holds none, and is read no further.
        EXPECT_FALSE(CStubMan::IsActRecordSecret(c.act, record.data(), c.at));

        uint32_t r = 1;
        m_man.reset();
        m_man = std::make_unique<CStubMan>(0x40, &r);
        ASSERT_EQ(r, 0u);
        ASSERT_NE(m_man->StoreStubAct(c.act, record.data(), record.size()), nullptr);
        EXPECT_EQ(m_man->ActCodes(298, nullptr, 0), api::kEngAccessDenied);
        EXPECT_EQ(File(), before) << "nothing written";
    }
    EXPECT_FALSE(CStubMan::IsActRecordSecret(152, nullptr, 8630));
}

TEST_F(RestartReplayTest, ReplayKeepsTheFileUntilItsOperationsRan) {
    // A preamble act that succeeds, then an operation that fails: the file
    // keeps what is left.
    const Bytes contents = [] {
        Bytes b = Record(526, {});
        const Bytes op = Record(544, Bytes(208, 0));
        b.insert(b.end(), op.begin(), op.end());
        return b;
    }();
    Put(contents);
    EXPECT_NE(m_man->DoRestartLog(), 0u);
    EXPECT_EQ(File(), Text(contents));
    EXPECT_EQ(CBaseObj::m_writeEnable, 0u) << "writes are off again";

    // Only the preamble: it runs and the file goes.
    Put(Record(526, {}));
    EXPECT_EQ(m_man->DoRestartLog(), 0u);
    EXPECT_NE(::access(m_path.c_str(), F_OK), 0);
}

TEST_F(RestartReplayTest, ReplayRefusesABadFileAndRunsNothing) {
    struct Case {
        const char* what;
        Bytes contents;
        mode_t mode;
    };
    Bytes past = Record(526, Bytes(8, 0));
    base::StoreLe32(past.data() + 16, 4000);  // data past the end
    Bytes version = Record(526, {});
    base::StoreLe32(version.data() + 4, GetStubVersionValue() + 1);
    const Case cases[] = {
        {"wrong magic", Record(526, {}, "INF2"), 0600},
        {"wrong version", version, 0600},
        {"length past the end", past, 0600},
        {"group-writable", Record(526, {}), 0620},
    };
    for (const Case& c : cases) {
        Put(c.contents);
        ASSERT_EQ(::chmod(m_path.c_str(), c.mode), 0);
        EXPECT_NE(m_man->DoRestartLog(), 0u) << c.what;
        EXPECT_EQ(File(), Text(c.contents)) << c.what;
    }
}

// The scoped write switch: the call that turned writes on turns them off.
TEST_F(RestartReplayTest, ScopedWriteSwitchPairs) {
    bool turnedOn = false;
    CStubMan::EnableDisableWrite(true, &turnedOn);
    EXPECT_TRUE(turnedOn);
    EXPECT_EQ(CBaseObj::m_writeEnable, 1u);
    bool inner = false;
    CStubMan::EnableDisableWrite(true, &inner);  // already on: nothing
    CStubMan::EnableDisableWrite(false, &inner);
    EXPECT_EQ(CBaseObj::m_writeEnable, 1u);
    CStubMan::EnableDisableWrite(false, &turnedOn);
    EXPECT_EQ(CBaseObj::m_writeEnable, 0u);
}

// The custom lists that stored records name go first, so that the replay
// makes them again under the same identifiers.
TEST_F(RestartReplayTest, Act298PutsTheCustomListsFirst) {
    uint32_t result = 1;
    const std::string masks("*.tmp\0\0", 7);
    const uint32_t id = m_man->CreateCustomList(masks.data(), uint32_t(masks.size()), &result);
    ASSERT_NE(id, 0u);
    Bytes redistribute(208, 0);
    ASSERT_NE(m_man->StoreStubAct(544, redistribute.data(), redistribute.size()), nullptr);
    EXPECT_EQ(m_man->ActCodes(298, nullptr, 0), api::kEngRestartPending);
    Bytes list(16 + masks.size(), 0);
    base::StoreLe32(list.data(), uint32_t(list.size()));
    base::StoreLe32(list.data() + 4, 2);
    base::StoreLe64(list.data() + 8, id);
    std::memcpy(list.data() + 16, masks.data(), masks.size());
    EXPECT_EQ(File(), Text(Record(550, list)) + Text(Record(544, redistribute)));
    CStubMan::ClearCustomLists();
}

}  // namespace
