#include "macxio/dmapfs.h"

#include <gtest/gtest.h>

#include "diskmgmt/diskmgmt.h"
#include "iokit/iokit.h"
#include "macxio/bio_lock.h"
#include "tools/tools.h"
#include "volsvc_fixture.h"
#include "volumes/apfs.h"
#include "volumes/fsys.h"

namespace volsvc {
namespace {

constexpr uint64_t kGiB = 1ull << 30;
constexpr uint64_t kMiB = 1ull << 20;

// Whether the IORegistry of the simulated Mac shows APFS media yet.
bool RegistryHasApfs() {
    plat::io_service_t s = plat::IOServiceGetMatchingService(
        plat::kIOMainPortDefault, plat::IOServiceMatching("AppleAPFSVolume"));
    if (s) {
        plat::IOObjectRelease(s);
    }
    return s != 0;
}

// disk0: EFI and the APFS store of container disk1, whose first volume is
// the running system.
class Apfs : public VolsvcTest {
protected:
    void SetUp() override {
        VolsvcTest::SetUp();
        std::string why;
        if (!m_machine.AddGptDisk(0, 128, {{"EF00", 8, "EFI"}, {"AF0A", 0, ""}}, &why)) {
            ORV_TOOL_MISSING(why);
        }
    }

    void Describe(const std::string& container, const std::string& limits) {
        m_machine.WriteFile(
            "disks/apfs.json",
            R"({"containers": [{"bsd_name": "disk1", "stores": [{"bsd_name": "disk0s2"}],
                                "volumes": [{"bsd_name": "disk1s1", "name": "Macintosh HD"},
                                            {"bsd_name": "disk1s2", "name": "Data"}], )" +
                container + "}], \"limits\": {\"disk0s2\": " + limits + "}}");
    }

    void Snapshots(std::vector<std::string> names) {
        std::string error;
        ASSERT_TRUE(plat::volumes::SetSnapshots("disk1s1", names, &error)) << error;
    }

    uint64_t StoreSize() { return plat::volumes::LoadApfs(nullptr)->containers[0].stores[0].size; }
};

TEST_F(Apfs, MinimumSizeTable) {
    const std::string limits = R"({"Min": 42949672960, "MinNoFloor": 37580963840})";  // 40, 35 GiB
    const std::string plain =
        R"("size": 107374182400, "used": 21474836480, "reserve": 1073741824)";  // 100, 20, 1
    const std::string fusion =
        R"("fusion": true, "size": 32212254720, "used": 21474836480, "reserved": 2147483648)";
    const std::vector<std::string> kSnapshots = {"com.apple.TimeMachine.2024-05-01-101010.local"};
    struct Case {
        const char* name;
        std::string container, limits, root, tier;
        bool snapshots;
        uint32_t result;
        uint64_t with, without;  // 0: computed below
    };
    const uint64_t computed = 31 * kGiB;  // used + reserve + 10 GiB
    std::vector<Case> cases = {
        {"no snapshots", plain, limits, "disk1s1", "", false, 0, 40 * kGiB, 40 * kGiB},
        {"snapshots", plain, limits, "disk1s1", "", true, 0, 40 * kGiB, computed},
        {"computed above DM", plain, R"({"Min": 26843545600, "MinNoFloor": 1})", "disk1s1", "",
         true, 0, 25 * kGiB, 25 * kGiB},
        {"other disk than the root", plain, limits, "disk7s1", "", false, 0,
         35 * kGiB + kMinResizeFloor, 35 * kGiB + kMinResizeFloor},
        {"fusion secondary", fusion, limits, "disk1s1", "Secondary", true, 0, 40 * kGiB, 0},
        {"fusion primary", fusion, limits, "disk1s1", "Primary", true, kBioErrNotForThisObject,
         40 * kGiB, 40 * kGiB},
        {"fusion without tier", fusion, limits, "disk1s1", "", true, kBioErrFailed, 40 * kGiB,
         40 * kGiB},
        {"space information fails", plain + R"(, "space_info_error": 5)", limits, "disk1s1", "",
         true, kBioErrFailed, 40 * kGiB, 40 * kGiB},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Describe(c.container, c.limits);
        m_machine.WriteFile(
            "disks/disk0.json",
            c.tier.empty() ? "{}" : R"({"partitions": {"2": {"TierType": ")" + c.tier + "\"}}}");
        Snapshots(c.snapshots ? kSnapshots : std::vector<std::string>{});
        Start(kSipOff, c.root);
        uint64_t with = 1, without = 1, used = 1;
        EXPECT_EQ(BIO_APFS_QueryMinSize("/dev/disk0s2", &with, &without, &used), c.result);
        EXPECT_EQ(with, c.with);
        if (c.without) {
            EXPECT_EQ(without, c.without);
        } else {
            // need = used + reserved + 10 GiB, against the other tier's share
            uint64_t need = 32 * kGiB, other = 30 * kGiB - StoreSize();
            EXPECT_EQ(without, need > other + 256 * kMiB ? need - other : 256 * kMiB);
        }
        if (c.result == 0) {
            EXPECT_EQ(used, 20 * kGiB);
        }
        Stop();
    }
}

TEST_F(Apfs, QueriesRefusedWhenFrozenOrUnsupported) {
    Describe(R"("used": 1)", R"({"Min": 1, "MinNoFloor": 1})");
    Start(kSipOff, "disk1s1");
    ASSERT_EQ(BIO_LockHFS("/"), 0u);
    uint64_t with = 0, without = 0, used = 0, out = 7;
    EXPECT_EQ(BIO_APFS_QueryMinSize("/dev/disk0s2", &with, &without, &used), kBioErrInternal);
    EXPECT_EQ(BIO_APFS_ResizePhysicalStoreDm("/dev/disk0s2", kGiB, &out, nullptr, nullptr, nullptr),
              kBioErrInternal);
    ASSERT_EQ(BIO_UnlockHFS("/"), 0u);
    Stop();

    m_machine.WriteFile(
        "run/dl.json",
        R"({"missing_selectors": ["DMAPFS resizeContainer:newSize:newMapEntries:options:"]})");
    Start(kSipOff, "disk1s1");
    EXPECT_FALSE(BIO_APFS_ResizeAvailable());
    EXPECT_EQ(BIO_APFS_QueryMinSize("/dev/disk0s2", &with, &without, &used),
              kBioErrNotForThisObject);
    EXPECT_EQ(BIO_APFS_ResizePhysicalStoreDm("/dev/disk0s2", kGiB, &out, nullptr, nullptr, nullptr),
              kBioErrNotForThisObject);
    EXPECT_EQ(out, 7u);
    EXPECT_TRUE(plat::dm::Requests().empty());
}

TEST_F(Apfs, ResizeDeletesSnapshotsAndRetriesOnce) {
    Describe(R"("used": 1)", R"({"Min": 1, "MinNoFloor": 1})");
    Start(kSipOff, "disk1s1");
    uint64_t out = 7;
    if (!RegistryHasApfs()) {
        // The container's name comes from the IORegistry, which has no APFS
        // media on this machine: the resize stops before anything changes.
        EXPECT_EQ(
            BIO_APFS_ResizePhysicalStoreDm("/dev/disk0s2", kGiB, &out, nullptr, nullptr, nullptr),
            kBioErrFailed);
        EXPECT_EQ(out, 7u);
        EXPECT_TRUE(plat::dm::Requests().empty());
        GTEST_SKIP() << "the simulated Mac's IORegistry shows no APFS media";
    }
    Snapshots({"com.apple.TimeMachine.2024-05-01-101010.local"});
    m_machine.WriteFile("run/diskmgmt.json",
                        R"({"apfs_resize": [{"error": -69606}, {"error": -69606}]})");
    plat::dm::ClearRequests();
    EXPECT_EQ(BIO_APFS_ResizePhysicalStoreDm("/dev/disk0s2", kGiB, &out, nullptr, nullptr, nullptr),
              kBioErrFailed);
    EXPECT_EQ(plat::dm::Requests().size(), 2u) << "tried again once the snapshots were gone";
    EXPECT_EQ(out, 7u) << "set only on success";
    EXPECT_TRUE(plat::volumes::Snapshots("disk1s1").empty());

    m_machine.WriteFile("run/diskmgmt.json", R"({"apfs_resize": [{"error": -69606}, {}]})");
    plat::dm::ClearRequests();
    BIO_APFS_ResizePhysicalStoreDm("/dev/disk0s2", kGiB, &out, nullptr, nullptr, nullptr);
    EXPECT_EQ(plat::dm::Requests().size(), 1u) << "no snapshots were deleted: no second try";
}

TEST_F(Apfs, StoresOfAVolumeAndMediaKinds) {
    Describe(R"("used": 1)", R"({"Min": 1, "MinNoFloor": 1})");
    Start(kSipOff, "disk1s1");
    plat::DADiskRef volume = plat::DADiskCreateFromBSDName(nullptr, DASession, "disk1s1");
    std::set<std::string> names;
    FindDrivesRelateToAPFSVolume(DASession, volume, &names);
    EXPECT_EQ(names, std::set<std::string>{"disk0"});
    plat::CFRelease(volume);

    uint32_t kind = 9;
    EXPECT_EQ(BIO_APFS_CheckMedia("/dev/disk0s1", &kind), 0u);
    EXPECT_EQ(kind, kApfsNone);
    EXPECT_EQ(BIO_APFS_CheckMedia("disk9", &kind), api::kEngBadParam);
    if (RegistryHasApfs()) {
        EXPECT_EQ(BIO_APFS_CheckMedia("/dev/disk0s2", &kind), 0u);
        EXPECT_EQ(kind, kApfsPhysicalStore);
        EXPECT_EQ(BIO_APFS_CheckMedia("/dev/disk1", &kind), 0u);
        EXPECT_EQ(kind, kApfsContainer);
        EXPECT_EQ(BIO_APFS_CheckMedia("/dev/disk1s1", &kind), 0u);
        EXPECT_EQ(kind, kApfsVolume);
        uint32_t code = 1;
        CApfsPhysicalStore* store = CreateApfsPhysicalStoreNative("/dev/disk0s2", &code);
        ASSERT_NE(store, nullptr);
        EXPECT_EQ(code, 0u);
        EXPECT_TRUE(store->limitsKnown);
        EXPECT_EQ(store->minimumSize, 1u);
        EXPECT_FALSE(store->snapshotSpaceReclaimable);
        EXPECT_EQ(store->Release(), 0u);
    }

    CApfsPhysicalStore* external = CreateApfsPhysicalStoreExternal();
    EXPECT_FALSE(external->limitsKnown);
    EXPECT_EQ(external->Retain(), 2u);
    EXPECT_EQ(external->Release(), 1u);
    EXPECT_EQ(external->Release(), 0u);
    uint32_t code = 0;
    EXPECT_EQ(CreateApfsPhysicalStoreNative("/dev/disk0s1", &code), nullptr);
    EXPECT_EQ(code, kBioErrNotForThisObject);
}

TEST_F(Apfs, LocalSnapshotsAreListedAndDeletedByDate) {
    Describe(R"("used": 1)", R"({"Min": 1, "MinNoFloor": 1})");
    Start(kSipOff, "disk1s1");
    EXPECT_EQ(ListLocalSnapshots("/"), nullptr) << "none: no list, not an empty one";
    std::vector<std::string> names = {"com.apple.TimeMachine.2024-05-01-101010.local",
                                      "com.apple.TimeMachine.2024-06-01-000000", "other.snapshot",
                                      "com.apple.TimeMachine.2024-07-01-000000.local"};
    Snapshots(names);
    LocalSnapshotList* list = ListLocalSnapshots("/");
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->names, names);
    m_machine.WriteFile("run/tmutil.json", R"({"fail": ["2024-07-01-000000"]})");
    EXPECT_TRUE(DeleteLocalSnapshots(list));
    FreeLocalSnapshotsList(list);
    std::vector<std::vector<std::string>> expected;
    for (const char* date : {"2024-05-01-101010", "2024-06-01-000000", "2024-07-01-000000"}) {
        expected.push_back({"/usr/bin/tmutil", "deletelocalsnapshots", date});
    }
    EXPECT_EQ(plat::tools::Runs(), expected) << "by date, the unsupported name skipped";
    EXPECT_EQ(plat::volumes::Snapshots("disk1s1"),
              (std::vector<std::string>{"other.snapshot",
                                        "com.apple.TimeMachine.2024-07-01-000000.local"}));

    m_machine.WriteFile("run/dl.json", R"({"missing_symbols": ["fs_snapshot_list"]})");
    EXPECT_EQ(ListLocalSnapshots("/"), nullptr);
    EXPECT_EQ(ListLocalSnapshots("/nowhere"), nullptr);
}

}  // namespace
}  // namespace volsvc
