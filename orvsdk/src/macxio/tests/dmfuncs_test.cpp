#include "macxio/dmfuncs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "macxio/bio_lock.h"
#include "volsvc_fixture.h"
#include "volumes/volumes.h"

namespace volsvc {
namespace {

constexpr uint64_t kMiB = 1ull << 20;

// disk0: EFI and a CoreStorage physical volume; disk1: its logical volume,
// a whole disk with HFS+ that is the running system.
class CoreStorage : public VolsvcTest {
protected:
    void SetUp() override {
        VolsvcTest::SetUp();
        std::string why;
        if (!m_machine.AddGptDisk(0, 64, {{"EF00", 8, "EFI"}, {"AF05", 0, "Macintosh HD"}}, &why)) {
            ORV_TOOL_MISSING(why);
        }
        m_machine.WriteFile("disks/disk0.json", R"({"partitions": {"2": {"CoreStorage": true,
            "com.apple.corestorage.pv.uuid": "PV-1", "com.apple.corestorage.lvg.uuid": "LVG-1",
            "com.apple.corestorage.lvg.name": "Macintosh HD"}}})");
        MakeLogicalVolume(512);
    }

    void MakeLogicalVolume(uint32_t blockSize) {
        std::string image = m_machine / "disks/disk1.img";
        m_machine.WriteFile("disks/disk1.img", "");
        ASSERT_EQ(::truncate(image.c_str(), 48 * kMiB), 0);
        m_machine.WriteFile(
            "disks/disk1.json",
            "{\"model\": \"Macintosh HD\", \"block_size\": " + std::to_string(blockSize) +
                R"(, "media": {"CoreStorage": true, "UUID": "LV-1",
                "CoreStorage LVG UUID": "LVG-1", "Content": "Apple_HFS"},
                "device": {"com.apple.corestorage.lvg.name": "Macintosh HD"}})");
    }

    // Sizes asked of DiskManagement, in order.
    std::vector<int64_t> Attempts() const {
        std::vector<int64_t> out;
        for (auto& r : plat::dm::Requests()) {
            if (r.operation == "cs_resize") {
                out.push_back(r.size);
            }
        }
        return out;
    }

    void Script(const std::string& answer, int count, const std::string& extra = "") {
        std::string list;
        for (int i = 0; i < count; ++i) {
            list += (i ? ", " : "") + answer;
        }
        m_machine.WriteFile("run/diskmgmt.json", "{\"cs_resize\": [" + list + "]" + extra + "}");
    }
};

TEST_F(CoreStorage, NamesAndUuidsOfBothSides) {
    Start(kSipOff, "disk1");
    EXPECT_EQ(BIO_CoreStorageCheckoutPartition("/dev/disk0s2"), kCoreStoragePhysicalVolume);
    EXPECT_EQ(BIO_CoreStorageCheckoutPartition("/dev/disk1"), kCoreStorageLogicalVolume);
    EXPECT_EQ(BIO_CoreStorageCheckoutPartition("/dev/disk0s1"), kNotCoreStoragePart);
    const struct {
        const char* (*query)(const char*, char*, size_t);
        const char* pv;
        const char* lv;
    } kCases[] = {
        {BIO_CoreStorageGetGroupName, "Macintosh HD", "Macintosh HD"},
        {BIO_CoreStorageGetGroupUuid, "LVG-1", "LVG-1"},
        {BIO_CoreStorageGetVolumeName, "", "Macintosh HD Media"},
        {BIO_CoreStorageGetVolumeUuid, "PV-1", "LV-1"},
    };
    for (auto& c : kCases) {
        char out[64] = "junk";
        EXPECT_STREQ(c.query("/dev/disk0s2", out, sizeof out), c.pv);
        EXPECT_STREQ(c.query("/dev/disk1", out, sizeof out), c.lv);
        EXPECT_STREQ(c.query("/dev/disk0s1", out, sizeof out), "");
        EXPECT_STREQ(c.query("/dev/disk9", out, sizeof out), "");
    }
    char small[5];
    EXPECT_STREQ(BIO_CoreStorageGetVolumeName("/dev/disk1", small, sizeof small), "Maci");
}

TEST_F(CoreStorage, RefusedTargetsMoveByTheCorrectionStep) {
    Start(kSipOff, "disk1");
    Drive(1);
    const int64_t grow = 1ll << 30;  // above the logical volume's 48 MiB
    const int64_t k512 = 0x4001000, k4k = 0x801000;
    struct Case {
        const char* name;
        uint32_t blockSize;
        std::string extra;
        int64_t newSize, step;
        size_t attempts;
    };
    const Case kCases[] = {
        {"512-byte blocks", 512, "", grow, k512, 8},
        {"larger blocks", 4096, "", grow, k4k, 64},
        {"the delta function's step", 512, R"(, "cs_delta": 67108864)", grow, 64 << 20, 9},
        {"shrinking, down to nothing", 512, R"(, "cs_delta": 4194304)", 40 << 20, -(4 << 20), 10},
    };
    for (auto& c : kCases) {
        SCOPED_TRACE(c.name);
        Stop();
        MakeLogicalVolume(c.blockSize);
        Start(kSipOff, "disk1");
        Drive(1);
        Script(R"({"error": -69742})", 100, c.extra);
        plat::dm::ClearRequests();
        EXPECT_EQ(BIO_CoreStorage_Resize("LV-1", "PV-1", 1, c.newSize, nullptr, nullptr, nullptr),
                  0x12036u);
        std::vector<int64_t> expected;
        for (size_t k = 0; k < c.attempts; ++k) {
            expected.push_back(c.newSize + int64_t(k) * c.step);
        }
        EXPECT_EQ(Attempts(), expected);
    }
}

TEST_F(CoreStorage, RetriesStopAtSuccessOrAnotherError) {
    Start(kSipOff, "disk1");
    Drive(1);
    m_machine.WriteFile(
        "run/diskmgmt.json",
        R"({"cs_resize": [{"error": -69742}, {"error": -69742}, {"progress": [50]}]})");
    Sink sink;
    EXPECT_EQ(
        BIO_CoreStorage_Resize("LV-1", "PV-1", 1, 1ll << 30, &Sink::Percent, &Sink::Message, &sink),
        0u);
    EXPECT_EQ(Attempts().size(), 3u);
    EXPECT_EQ(sink.percents, std::vector<uint32_t>{50});

    plat::dm::ClearRequests();
    m_machine.WriteFile("run/diskmgmt.json", R"({"cs_resize": [{"error": -69521}]})");
    EXPECT_EQ(BIO_CoreStorage_Resize("LV-1", "PV-1", 1, 1ll << 30, nullptr, nullptr, nullptr),
              0x10003u);
    EXPECT_EQ(Attempts().size(), 1u);

    // Without the physical volume there is no correction: one attempt.
    plat::dm::ClearRequests();
    Script(R"({"error": -69742})", 5);
    EXPECT_EQ(BIO_CoreStorage_Resize("LV-1", nullptr, 1, 1ll << 30, nullptr, nullptr, nullptr),
              0x12036u);
    EXPECT_EQ(Attempts().size(), 1u);
    EXPECT_EQ(BIO_CoreStorage_Resize("LV-1", "PV-1", 9, 1ll << 30, nullptr, nullptr, nullptr),
              api::kEngBadParam);
}

TEST_F(CoreStorage, NothingResizedIsNeverReportedAsDone) {
    Start(kSipOff, "disk1");
    Drive(1);
    EXPECT_EQ(BIO_CoreStorage_Resize("LV-1", "PV-1", 1, 1ll << 30, nullptr, nullptr, nullptr),
              api::kEngNotSupported)
        << "the simulated Mac cannot resize a stack";
    uint64_t min = 5;
    EXPECT_EQ(BIO_CoreStorage_QueryShrinkPv("LV-1", "PV-1", &min), 0);
    EXPECT_EQ(min, 64 * kMiB);

    m_machine.WriteFile("run/dl.json", R"({"missing_classes": ["DMCoreStorage"]})");
    plat::dm::ClearRequests();
    EXPECT_EQ(BIO_CoreStorage_Resize("LV-1", "PV-1", 1, 1ll << 30, nullptr, nullptr, nullptr),
              api::kEngNotSupported)
        << "without the framework class: not supported, never success";
    EXPECT_TRUE(plat::dm::Requests().empty());
    min = 5;
    EXPECT_EQ(BIO_CoreStorage_QueryShrinkPv("LV-1", "PV-1", &min), plat::kDMErrUnsupported);
    EXPECT_EQ(min, 5u);
    const char* pvs[] = {"disk0s2"};
    EXPECT_EQ(BIO_CoreStorage_CreateLogicalVolume(pvs, 1, "G", "V", nullptr, nullptr, nullptr),
              kBioErrInternal);
}

TEST_F(CoreStorage, CreationNeedsBothGroupAndVolume) {
    Start(kSipOff, "disk1");
    const char* pvs[] = {"disk0s2"};
    m_machine.WriteFile("run/diskmgmt.json", R"({"cs_create_group": [{}]})");
    EXPECT_EQ(CSCreateLogicalVolume(pvs, 1, "Macintosh HD", "Macintosh HD Media", nullptr, nullptr,
                                    nullptr),
              -1)
        << "the group is made, the volume is not";
    m_machine.WriteFile("run/diskmgmt.json",
                        R"({"cs_create_group": [{}], "cs_create_volume": [{}]})");
    EXPECT_EQ(CSCreateLogicalVolume(pvs, 1, "Macintosh HD", "Macintosh HD Media", nullptr, nullptr,
                                    nullptr),
              0);
    const char* none[] = {"disk7s3"};
    EXPECT_EQ(CSCreateLogicalVolume(none, 1, "Macintosh HD", "X", nullptr, nullptr, nullptr), -1);
}

struct Silent : VolsvcTest {};

TEST_F(Silent, DiskManagementWaitHasATimeLimit) {
    if (!UseSample()) {
        return;
    }
    m_machine.WriteFile("disks/apfs.json", R"({"containers": [{"bsd_name": "disk5",
        "stores": [{"bsd_name": "disk0s2"}]}]})");
    m_machine.WriteFile("run/diskmgmt.json",
                        R"({"apfs_resize": [{"unanswered": true, "progress": [10]}]})");
    plat::DASessionRef session = plat::DASessionCreate(nullptr);
    {
        Sink sink;
        DMDelegate delegate(&Sink::Percent, nullptr, &sink);
        plat::DMManager manager;
        manager.setDefaultDASession(session);
        manager.setDelegate(&delegate);
        plat::DMAPFS apfs(&manager);
        plat::DADiskRef store = plat::DADiskCreateFromBSDName(nullptr, session, "disk0s2");
        int64_t bytes = 1 << 30;
        plat::CFNumberRef size = plat::CFNumberCreate(nullptr, plat::kCFNumberSInt64Type, &bytes);
        ASSERT_EQ(apfs.resizeContainer(store, size, nullptr, nullptr), 0);
        double before = Seconds();
        EXPECT_EQ(delegate.run(), kDMDelegateTimedOut);
        EXPECT_GE(Seconds() - before, 600.0);
        EXPECT_LT(Seconds() - before, 602.0);
        EXPECT_EQ(sink.percents, std::vector<uint32_t>{10});
        manager.done();
        plat::CFRelease(size);
        plat::CFRelease(store);
    }
    plat::CFRelease(session);
}

}  // namespace
}  // namespace volsvc
