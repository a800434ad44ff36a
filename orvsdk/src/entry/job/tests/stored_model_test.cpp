// Stored job records against the engine's disk model on a simulated Mac
// with one GPT disk made by sgdisk: objects named by handle are stored by
// identifier and found again, a location on a partition loses its handle,
// and a stored burner is found again by its name.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/api/result_codes.h"
#include "entry/job/job_keys.h"
#include "entry/job/job_supp_stored.h"
#include "entry/job/tests/stored_testkit.h"
#include "entry/stub1man.h"
#include "entry/stub_entry.h"
#include "orv/acts.h"
#include "stub1/base_obj.h"
#include "stub1/cdb_burn.h"
#include "stub1/comp.h"
#include "stub1/disk.h"
#include "stub1/part.h"
#include "stub1/ptrs_list.h"
#include "testing/test_machine.h"
#include "testing/tools.h"

namespace {

using namespace stored_testing;
using B = _BACKUP_TO_VIRTUAL_DRIVES_INFO;

class StoredModel : public ::testing::Test {
protected:
    void SetUp() override {
        ORV_REQUIRE_TOOL("sgdisk");
        ASSERT_NE(::getcwd(m_old, sizeof m_old), nullptr);
        ASSERT_EQ(::chdir(m_work.path().c_str()), 0);
        m_changedDir = true;
        std::snprintf(m_params + 8, 1032, "%s", (m_work / "data").c_str());
        std::string why;
        ASSERT_TRUE(m_mac.AddGptDisk(
            0, 64, {{"EF00", 8, "EFI"}, {"0700", 16, "A"}, {"0700", 0, "B"}}, &why))
            << why;
        ASSERT_EQ(stubInit(kStubInitIgnoreSIP, m_params), 0u);
        m_started = true;
        job_keys::ForgetLocalKey();
        m_man = CStubMan::m_pMan;
        CComputer* comp = m_man->GetComputer();
        m_disk = static_cast<CDisk*>(comp->GetHead());
        ASSERT_TRUE(CDisk::Valid(m_disk));
        m_part = m_disk->GetFirstNotFreePartitionEx();
        ASSERT_NE(m_part, nullptr);
        m_part = m_disk->GetNextNotFreePartitionEx(m_part);
        ASSERT_NE(m_part, nullptr);
    }
    void TearDown() override {
        g_enableCDBEmulator = 0;
        if (m_started) {
            stubDone();
        }
        job_keys::ForgetLocalKey();
        if (m_changedDir) {
            ASSERT_EQ(::chdir(m_old), 0);
        }
    }

    plat::testing::TestMachine m_mac;
    plat::testing::TempDir m_work;
    char m_old[4096] = {};
    char m_params[1040] = {};
    bool m_changedDir = false;
    bool m_started = false;
    CStubMan* m_man = nullptr;
    CDisk* m_disk = nullptr;
    CPartition* m_part = nullptr;
    const char* m_key = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
};

TEST_F(StoredModel, ObjectsByHandleAreStoredByIdentifierAndFoundAgain) {
    ObjID_tag partId{}, diskId{};
    ASSERT_EQ(m_man->GetObjID(m_part, &partId), 0u);
    ASSERT_EQ(m_man->GetObjID(m_disk, &diskId), 0u);
    std::vector<uint8_t> act(sizeof(B) + 202, 0);
    Put32(act.data(), B::kOffItemsNumber, 2);
    // The first by handle alone, the second by identifier alone.
    Put64(act.data(), B::kOffItems, m_part->GetHandle());
    std::memcpy(act.data() + B::kOffItems + 202 + 8, &diskId, sizeof diskId);
    // A target folder on the partition, named by handle.
    uint8_t* target = act.data() + B::kOffTarget;
    target[0] = 1;
    Put64(target, 1, m_part->GetHandle());
    Text(target, 165, "/backups");

    uint8_t* raw = nullptr;
    ASSERT_EQ(Stub_JobSupp_JdbOp_VDBackup_FillJobFromInfo(
                  m_man, reinterpret_cast<const B*>(act.data()), &raw, m_key, nullptr),
              0u);
    const std::vector<uint8_t> s = Take(raw);
    EXPECT_EQ(std::memcmp(s.data() + 3471 + 4, &partId, sizeof partId), 0);
    EXPECT_EQ(std::memcmp(s.data() + 3471 + 886 + 4, &diskId, sizeof diskId), 0);
    EXPECT_EQ(U64(s.data(), 247 + 1), 0u);  // no handle is stored
    EXPECT_EQ(std::memcmp(s.data() + 247 + 9, &partId, sizeof partId), 0);

    B* back = nullptr;
    ASSERT_EQ(Stub_JobSupp_JdbOp_VDBackup_FillInfoFromJob(m_man, s.data(), s.size(), &back, nullptr,
                                                          m_key, true, true),
              0u);
    Info<B> owned(back);
    EXPECT_EQ(U64(back->raw, B::kOffItems), m_part->GetHandle());
    EXPECT_EQ(U64(back->raw, B::kOffItems + 202), m_disk->GetHandle());
    EXPECT_EQ(std::memcmp(back->raw + B::kOffItems + 8, &partId, sizeof partId), 0);
    EXPECT_EQ(back->raw[B::kOffTarget], 1);
    EXPECT_EQ(std::memcmp(back->raw + B::kOffTarget + 9, &partId, sizeof partId), 0);

    // An identifier the model does not hold: no handle, and the lookup's
    // error when asked for.
    std::vector<uint8_t> gone = s;
    for (size_t i = 4; i < sizeof(ObjID_tag); ++i) {
        gone[3471 + 4 + i] = 0x5A;  // the kind stays, nothing else matches
    }
    back = nullptr;
    const uint32_t r = Stub_JobSupp_JdbOp_VDBackup_FillInfoFromJob(
        m_man, gone.data(), gone.size(), &back, nullptr, m_key, true, true);
    EXPECT_NE(r, 0u);
    ASSERT_NE(back, nullptr);
    Info<B> second(back);
    EXPECT_EQ(U64(back->raw, B::kOffItems), 0u);
    EXPECT_EQ(U64(back->raw, B::kOffItems + 202), m_disk->GetHandle());

    // The wipe's object likewise.
    _WIPE_PARAMETERS wipe{};
    wipe.object.handle = m_part->GetHandle();
    ASSERT_EQ(Stub_JobSupp_JdbOp_Wipe_FillJobFromInfo(m_man, &wipe, &raw, m_key), 0u);
    const std::vector<uint8_t> w = Take(raw);
    _WIPE_PARAMETERS* wback = nullptr;
    ASSERT_EQ(Stub_JobSupp_JdbOp_Wipe_FillInfoFromJob(m_man, w.data(), w.size(), &wback, m_key,
                                                      true, true),
              0u);
    Info<_WIPE_PARAMETERS> wowned(wback);
    EXPECT_EQ(wback->object.handle, m_part->GetHandle());
}

TEST_F(StoredModel, ABurnerIsFoundAgainByItsName) {
    g_enableCDBEmulator = 1;
    std::vector<uint8_t> act(sizeof(B), 0);
    Put32(act.data(), 0, kBackupOptionBurn);
    Put32(act.data(), B::kOffDriveInfo + kBurnOffWriter, 'f');
    Text(act.data(), B::kOffDriveInfo + kBurnOffPassword, "disc-password");
    uint8_t* raw = nullptr;
    ASSERT_EQ(Stub_JobSupp_JdbOp_VDBackup_FillJobFromInfo(
                  m_man, reinterpret_cast<const B*>(act.data()), &raw, m_key, nullptr),
              0u);
    std::vector<uint8_t> s = Take(raw);
    const std::string name = TextAt(s.data(), 2948, 126);
    EXPECT_NE(name.find("DVD Burner Emulator"), std::string::npos) << name;
    EXPECT_FALSE(Holds(s, "disc-password"));

    // The burners were numbered otherwise since: the name decides.
    s[2682 + kBurnOffWriter] = 'h';
    B* back = nullptr;
    ASSERT_EQ(Stub_JobSupp_JdbOp_VDBackup_FillInfoFromJob(m_man, s.data(), s.size(), &back, nullptr,
                                                          m_key, true, false),
              0u);
    Info<B> owned(back);
    EXPECT_EQ(back->raw[B::kOffDriveInfo + kBurnOffWriter], 'f');
    EXPECT_EQ(TextAt(back->raw, B::kOffDriveInfo + kBurnOffPassword, 257), "disc-password");

    // A name no burner has leaves the stored number.
    Text(s.data(), 2948, "Gone Burner");
    back = nullptr;
    ASSERT_EQ(Stub_JobSupp_JdbOp_VDBackup_FillInfoFromJob(m_man, s.data(), s.size(), &back, nullptr,
                                                          m_key, true, false),
              0u);
    Info<B> other(back);
    EXPECT_EQ(back->raw[B::kOffDriveInfo + kBurnOffWriter], 'h');
}

TEST_F(StoredModel, AnExportToDiscKeepsItsBurnerAndDiscPassword) {
    using E = _EXPORT_VIRTUAL_DRIVES_ARCHIVE_INFO;
    g_enableCDBEmulator = 1;
    std::vector<uint8_t> act(sizeof(E), 0);
    Put32(act.data(), E::kOffExportOptions, kExportOptionBurn);
    Put32(act.data(), E::kOffDriveInfo + kBurnOffWriter, 'e');
    Text(act.data(), E::kOffDriveInfo + kBurnOffPassword, "export-disc-pw");
    uint8_t* raw = nullptr;
    ASSERT_EQ(Stub_JobSupp_JdbOp_VDExport_FillJobFromInfo(
                  m_man, reinterpret_cast<const E*>(act.data()), &raw, m_key, nullptr),
              0u);
    std::vector<uint8_t> s = Take(raw);
    EXPECT_NE(TextAt(s.data(), 5234, 126).find("CD Burner Emulator"), std::string::npos);
    EXPECT_FALSE(Holds(s, "export-disc-pw"));
    s[4968 + kBurnOffWriter] = 'g';
    E* back = nullptr;
    ASSERT_EQ(Stub_JobSupp_JdbOp_VDExport_FillInfoFromJob(m_man, s.data(), s.size(), &back, nullptr,
                                                          m_key, true),
              0u);
    Info<E> owned(back);
    EXPECT_EQ(back->raw[E::kOffDriveInfo + kBurnOffWriter], 'e');
    EXPECT_EQ(TextAt(back->raw, E::kOffDriveInfo + kBurnOffPassword, 257), "export-disc-pw");

    // An update that leaves the disc password empty keeps the old one.
    std::vector<uint8_t> now = act;
    Text(now.data(), E::kOffDriveInfo + kBurnOffPassword, "");
    ASSERT_EQ(Stub_JobSupp_JdbOp_VDExport_FillJobFromInfo(
                  m_man, reinterpret_cast<const E*>(now.data()), &raw, m_key,
                  reinterpret_cast<const E*>(act.data())),
              0u);
    const std::vector<uint8_t> kept = Take(raw);
    back = nullptr;
    ASSERT_EQ(Stub_JobSupp_JdbOp_VDExport_FillInfoFromJob(m_man, kept.data(), kept.size(), &back,
                                                          nullptr, m_key, true),
              0u);
    Info<E> second(back);
    EXPECT_EQ(TextAt(back->raw, E::kOffDriveInfo + kBurnOffPassword, 257), "export-disc-pw");
}

TEST_F(StoredModel, OnlyConnectedVirtualDisksAreGathered) {
    PtrsList<CDisk> list;
    list.SetOwnsItems(false);
    Stub_JobSupp_AddDiskToConnectVD(&list, m_disk);  // a physical disk
    Stub_JobSupp_AddDiskToConnectVD(&list, nullptr);
    Stub_JobSupp_AddDiskToConnectVD(nullptr, m_disk);
    EXPECT_EQ(list.GetCount(), 0u);
}

}  // namespace
