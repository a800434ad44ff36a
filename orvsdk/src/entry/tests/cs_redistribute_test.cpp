// A CoreStorage physical volume on a simulated Mac: its description in the
// model, its group, its minimum, its resize through DiskManagement and the
// redistribution with the Boot Camp partition behind it. The simulated
// DiskManagement answers as scripted but cannot repartition a disk, so the
// tests that need the table changed stand in for the system with sgdisk.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "diskmgmt/diskmgmt.h"
#include "entry/stub1man.h"
#include "entry/stub_entry.h"
#include "orv/acts.h"
#include "stub1/comp.h"
#include "stub1/disk.h"
#include "stub1/part.h"
#include "stub1/testing/fake_layers.h"
#include "testing/sha256.h"
#include "testing/test_machine.h"
#include "testing/tools.h"

namespace {

using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;

constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kSectorsPerMiB = kMiB / 512;

struct Extent {
    uint64_t start;
    uint64_t end;
};

// The system's side of a stack resize, run after the scripted answer
// succeeded: what the test lets the table become.
std::function<void(uint64_t bytes)> g_system;
uint32_t (*g_realResize)(const char*, const char*, uint32_t, uint64_t, void (*)(void*, uint32_t),
                         void (*)(void*, const char*), void*) = nullptr;
int (*g_realClaim)(uint32_t, int) = nullptr;
int g_claims = 0;

uint32_t SystemResize(const char* lv, const char* pv, uint32_t n, uint64_t bytes,
                      void (*percent)(void*, uint32_t), void (*message)(void*, const char*),
                      void* sink) {
    const uint32_t r = g_realResize != nullptr
                           ? g_realResize(lv, pv, n, bytes, percent, message, sink)
                           : TestLayers().real->SystemVolumes()->ResizeCoreStorage(
                                 lv, pv, n, bytes, percent, message, sink);
    if (r == 0 && g_system) {
        g_system(bytes);
    }
    return r;
}

int CountedClaim(uint32_t disk, int unmount) {
    ++g_claims;
    return g_realClaim != nullptr ? g_realClaim(disk, unmount)
                                  : TestLayers().real->Disks()->LockFullDisk(disk, unmount);
}

// disk0: EFI (FAT32), the CoreStorage physical volume (1250 MiB), a 650 MiB Apple
// Boot partition, 32 MiB free, BOOTCAMP (NTFS); disk1: the logical volume
// (1200 MiB), a whole disk of its own.
class CoreStorageDisk : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(::getcwd(m_old, sizeof m_old), nullptr);
        ASSERT_EQ(::chdir(m_work.path().c_str()), 0);
        std::snprintf(m_params + 8, 1032, "%s", (m_work / "data").c_str());
        m_writeEnable = CBaseObj::m_writeEnable;
        g_system = nullptr;
        g_claims = 0;
    }
    void TearDown() override {
        CBaseObj::m_writeEnable = m_writeEnable;
        stubDone();
        g_system = nullptr;
        ASSERT_EQ(::chdir(m_old), 0);
    }

    std::string Image() const { return m_mac / "disks/disk0.img"; }

    // False with why_ when a tool is missing or fails.
    bool MakeMac(uint32_t lvMiB = 1200, bool hybrid = false, bool secondVolume = false) {
        std::string why;
        if (!m_mac.AddGptDisk(0, 2150,
                              {{"EF00", 100, "EFI"},
                               {"AF05", 1250, "Macintosh HD"},
                               {"AB00", 650, "Boot OS X"},
                               {"8300", 32, "gap"},
                               {"0700", 0, "BOOTCAMP"}},
                              &why)) {
            m_why = why;
            return false;
        }
        std::vector<Extent> parts = Table();
        if (parts.size() != 5) {
            m_why = "sgdisk made no five partitions";
            return false;
        }
        const std::string img = Quote(Image());
        const std::string ntfs = Quote(m_mac / "ntfs.img");
        const uint64_t bcSectors = parts[4].end - parts[4].start + 1;
        // A FAT32 EFI partition holds the restart area of the moves.
        const uint64_t efiSectors = parts[0].end - parts[0].start + 1;
        std::string cmd = "mkfs.fat -F 32 -s 1 --offset " + std::to_string(parts[0].start) + " " +
                          img + " " + std::to_string(efiSectors / 2) + " >/dev/null && " +
                          "sgdisk -d 4 " + img + " >/dev/null && truncate -s " +
                          std::to_string(bcSectors * 512) + " " + ntfs +
                          " && mkntfs -q -F -Q -s 512 -p " + std::to_string(parts[4].start) +
                          " -H 255 -S 63 -L BOOTCAMP " + ntfs + " >/dev/null && dd if=" + ntfs +
                          " of=" + img + " bs=512 seek=" + std::to_string(parts[4].start) +
                          " conv=notrunc,sparse status=none && rm " + ntfs;
        if (hybrid) {
            cmd += " && sgdisk -h 2:5 " + img + " >/dev/null";
        }
        std::string out;
        if (RunShell(cmd, &out) != 0) {
            m_why = "making the disk failed: " + out;
            return false;
        }
        m_mac.WriteFile("disks/disk0.json", R"({"partitions": {"2": {"CoreStorage": true,
            "com.apple.corestorage.pv.uuid": "PV-1", "com.apple.corestorage.lvg.uuid": "LVG-1",
            "com.apple.corestorage.lvg.name": "Macintosh HD"}}})");
        AddLogicalVolume(1, "LV-1", lvMiB);
        if (secondVolume) {
            AddLogicalVolume(2, "LV-2", 64);
        }
        m_mac.WriteSystem(0, "disk1");
        return true;
    }

    void AddLogicalVolume(uint32_t n, const std::string& uuid, uint32_t mib) {
        const std::string name = "disks/disk" + std::to_string(n);
        m_mac.WriteFile(name + ".img", "");
        ASSERT_EQ(::truncate((m_mac / (name + ".img")).c_str(), off_t(mib * kMiB)), 0);
        m_mac.WriteFile(
            name + ".json",
            R"({"model": "Macintosh HD", "block_size": 512, "media": {"CoreStorage": true,
            "UUID": ")" +
                uuid +
                R"(", "CoreStorage LVG UUID": "LVG-1", "Content": "Apple_HFS"},
            "device": {"com.apple.corestorage.lvg.name": "Macintosh HD"}})");
    }

    // The GPT rows sgdisk lists, in table order.
    std::vector<Extent> Table() {
        std::string out;
        EXPECT_EQ(RunShellStdout("sgdisk -p " + Quote(Image()), &out), 0);
        std::vector<Extent> parts;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) {
            std::istringstream row(line);
            unsigned number = 0;
            Extent e{};
            if (line.size() > 1 && line[0] == ' ' && (row >> number >> e.start >> e.end)) {
                parts.push_back(e);
            }
        }
        return parts;
    }

    std::string Sgdisk(const std::string& args) {
        std::string out;
        EXPECT_EQ(RunShellStdout("sgdisk " + args + " " + Quote(Image()) + " 2>&1", &out), 0)
            << out;
        return out;
    }

    // The engine on the machine, and the model's disk 0 with its physical
    // volume, Apple Boot and BOOTCAMP partitions.
    void Start() {
        ASSERT_EQ(stubInit(kStubInitIgnoreSIP, m_params), 0u);
        WrapEngineLayers();
        m_comp = CStubMan::m_pMan->GetComputer();
        ASSERT_TRUE(CComputer::Valid(m_comp));
        m_disk = m_comp->GetDiskByNumber(0);
        ASSERT_NE(m_disk, nullptr);
        m_pv = nullptr;
        for (CPartition* p = m_disk->GetFirstNotFreePartition(); p;
             p = m_disk->GetNextNotFreePartition(p)) {
            // The records as a caller reads them before it acts.
            p->GetInfo(nullptr, 0, 0, 0);
            if (p->IsCoreStoragePhysicalVolume()) {
                m_pv = p;
            }
        }
        ASSERT_NE(m_pv, nullptr) << "no physical volume in the model";
        m_boot = m_disk->GetNextNotFreePartition(m_pv);
        ASSERT_NE(m_boot, nullptr);
        ASSERT_TRUE(m_boot->IsAppleBoot());
        m_bootcamp = m_disk->GetNextNotFreePartition(m_boot);
        ASSERT_NE(m_bootcamp, nullptr);
    }

    // The system's resize, standing in for DiskManagement: the scripted
    // answer first, then the table rewritten by `system`.
    void SystemResizes(std::function<void(uint64_t)> system) {
        g_realResize = TestLayers().resizeCoreStorage;
        TestLayers().resizeCoreStorage = &SystemResize;
        g_system = std::move(system);
    }
    void RestoreLayers() {
        if (TestLayers().resizeCoreStorage == &SystemResize) {
            TestLayers().resizeCoreStorage = g_realResize;
        }
        if (TestLayers().lockFullDisk == &CountedClaim) {
            TestLayers().lockFullDisk = g_realClaim;
            g_realClaim = nullptr;
        }
    }
    void CountClaims() {
        g_realClaim = TestLayers().lockFullDisk;
        TestLayers().lockFullDisk = &CountedClaim;
    }

    // What DiskManagement does to the table: the physical volume (entry 2)
    // ends at `pvEnd`, the Apple Boot partition (entry 3) starts right
    // after it, both keeping their GUIDs and types.
    void MoveStack(uint64_t pvEnd) {
        const std::string pvGuid = Guid(2), bootGuid = Guid(3);
        const std::vector<Extent> t = Table();
        const uint64_t bootLength = t[2].end - t[2].start + 1;
        const std::string n = std::to_string(pvEnd + 1) + ":" + std::to_string(pvEnd + bootLength);
        Sgdisk("-d 3 -d 2");
        Sgdisk("-n 2:" + std::to_string(t[1].start) + ":" + std::to_string(pvEnd) +
               " -t 2:AF05 -u 2:" + pvGuid + " -n 3:" + n + " -t 3:AB00 -u 3:" + bootGuid);
    }
    std::string Guid(int n) {
        const std::string info = Sgdisk("-i " + std::to_string(n));
        const std::string key = "Partition unique GUID: ";
        const size_t at = info.find(key);
        return at == std::string::npos ? "" : info.substr(at + key.size(), 36);
    }
    std::vector<int64_t> StackResizes() {
        std::vector<int64_t> out;
        for (auto& r : plat::dm::Requests()) {
            if (r.operation == "cs_resize") {
                out.push_back(r.size);
            }
        }
        return out;
    }

    plat::testing::TestMachine m_mac;
    plat::testing::TempDir m_work;
    char m_old[4096] = {};
    char m_params[1040] = {};
    uint32_t m_writeEnable = 0;
    std::string m_why;
    CComputer* m_comp = nullptr;
    CDisk* m_disk = nullptr;
    CPartition* m_pv = nullptr;
    CPartition* m_boot = nullptr;
    CPartition* m_bootcamp = nullptr;
};

#define REQUIRE_TOOLS() ORV_REQUIRE_TOOL("sgdisk", "mkntfs", "mkfs.fat")

// The physical volume and the logical volume's disk carry their group's
// identity; a step copy keeps it; the group is found from either side.
TEST_F(CoreStorageDisk, DescriptionsAndTheGroup) {
    REQUIRE_TOOLS();
    ASSERT_TRUE(MakeMac()) << m_why;
    ASSERT_NO_FATAL_FAILURE(Start());

    const CoreStorageDescription& pv = m_pv->GetCoreStorage();
    EXPECT_EQ(pv.kind, 1u);
    EXPECT_STREQ(pv.groupName, "Macintosh HD");
    EXPECT_STREQ(pv.groupUuid, "LVG-1");
    EXPECT_STREQ(pv.volumeUuid, "PV-1");
    for (CPartition* p : {m_boot, m_bootcamp}) {
        EXPECT_EQ(p->GetCoreStorage().kind, 0u);
        EXPECT_FALSE(p->IsCoreStoragePhysicalVolume());
    }

    CDisk* lvDisk = m_comp->GetDiskByNumber(1);
    ASSERT_NE(lvDisk, nullptr);
    EXPECT_TRUE(lvDisk->IsCoreStorageVolume());
    EXPECT_STREQ(lvDisk->GetDiskDynUUID(), "LV-1");
    EXPECT_EQ(lvDisk->IsCommitSupported(), 0);
    CPartition* lv = nullptr;
    ASSERT_TRUE(m_comp->CheckCoreStoragePhysicalVolumeHostsSimpleGroup(m_pv, &lv));
    ASSERT_NE(lv, nullptr);
    EXPECT_EQ(lv->GetDisk(), lvDisk);
    EXPECT_TRUE(lv->IsCoreStorageLogicalVolume());
    EXPECT_STREQ(lv->GetCoreStorage().groupUuid, "LVG-1");
    EXPECT_STREQ(lv->GetCoreStorage().volumeUuid, "LV-1");
    EXPECT_STREQ(lv->GetCoreStorage().volumeName, "Macintosh HD Media");

    // Only a physical volume hosts a group; no UUID or list finds nothing.
    EXPECT_FALSE(m_comp->CheckCoreStoragePhysicalVolumeHostsSimpleGroup(m_bootcamp, nullptr));
    EXPECT_FALSE(m_comp->CheckCoreStoragePhysicalVolumeHostsSimpleGroup(lv, nullptr));
    std::vector<CPartition*> found;
    EXPECT_EQ(m_comp->CoreStorageGetLogicalVolumesForGroup("", &found), 0);
    EXPECT_EQ(m_comp->CoreStorageGetLogicalVolumesForGroup("LVG-1", nullptr), 0);
    EXPECT_EQ(m_comp->CoreStorageGetLogicalVolumesForGroup("lvg-1", &found), 1);
    EXPECT_EQ(found, std::vector<CPartition*>{lv});
    found.clear();
    EXPECT_EQ(m_comp->CoreStorageGetLogicalVolumesForGroup("LVG-2", &found), 1);
    EXPECT_TRUE(found.empty());

    CComputer step;
    ASSERT_EQ(step.Create(CStubMan::m_pMan, m_comp), 0u);
    CDisk* copy = step.GetDiskByNumber(0);
    ASSERT_NE(copy, nullptr);
    CPartition* copied = copy->GetPartByStart(m_pv->GetStart());
    ASSERT_NE(copied, nullptr);
    EXPECT_TRUE(copied->IsCoreStoragePhysicalVolume());
    EXPECT_EQ(std::memcmp(&copied->GetCoreStorage(), &pv, sizeof pv), 0);
    CPartition* stepLv = nullptr;
    ASSERT_TRUE(step.CheckCoreStoragePhysicalVolumeHostsSimpleGroup(copied, &stepLv));
    EXPECT_EQ(stepLv->GetDisk(), step.GetDiskByNumber(1)) << "the step's own logical volume";
}

// The minimum keeps a gigabyte above what the logical volume needs; a
// volume that cannot spare that cannot shrink, nor can one of a group with
// two logical volumes, which the platform resize refuses outright.
TEST_F(CoreStorageDisk, MinimumAndTheGroupOfTwo) {
    REQUIRE_TOOLS();
    struct Case {
        const char* name;
        uint32_t lvMiB;
        bool second;
        bool shrinks;
    };
    const Case kCases[] = {
        {"room to spare", 1200, false, true},
        {"less than a gigabyte beyond the minimum", 1024, false, false},
        {"two logical volumes", 1200, true, false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        stubDone();
        ASSERT_TRUE(MakeMac(c.lvMiB, false, c.second)) << m_why;
        ASSERT_NO_FATAL_FAILURE(Start());
        const uint64_t present = m_pv->GetSize();
        const uint64_t min = m_pv->GetCoreStoragePhysicalVolumeMinSize();
        if (c.shrinks) {
            // DiskManagement's minimum is the bytes in use plus 64 MiB.
            const uint64_t lvBytes = uint64_t(c.lvMiB) * kMiB;
            uint64_t q = 0;
            ASSERT_EQ(TestLayers().Minimum("LV-1", "PV-1", &q), 0);
            EXPECT_GE(q, 64 * kMiB);
            EXPECT_EQ(min, present - (lvBytes - q - 1024 * kMiB) / 512);
            EXPECT_LE(m_pv->GetMinSize(nullptr, 0), min + m_disk->GetPhysicalCylinderSize());
            EXPECT_LT(m_pv->GetMinSize(nullptr, 0), present);
        } else {
            EXPECT_EQ(min, present);
            EXPECT_EQ(m_pv->GetMinSize(nullptr, 0), present);
        }
        if (c.second) {
            const std::string before = plat::testing::Sha256Of(Image());
            for (int write : {0, 1}) {
                CBaseObj::m_writeEnable = write;
                EXPECT_EQ(m_disk->ResizeCoreStoragePhysicalVolume(m_pv, present / 2),
                          api::kEngBadOpCode);
                EXPECT_EQ(m_disk->RedistributePartitionsCoreStorage(m_pv, present / 2, 0),
                          api::kEngBadOpCode);
                EXPECT_FALSE(m_pv->IsResizeAvailableByAppleDiskManagment(0));
            }
            CBaseObj::m_writeEnable = 0;
            EXPECT_EQ(m_pv->GetSize(), present);
            EXPECT_EQ(plat::testing::Sha256Of(Image()), before);
        }
        EXPECT_EQ(m_disk->RedistributePartitionsCoreStorage(nullptr, present, 0),
                  api::kEngBadParam);
        EXPECT_EQ(m_disk->ResizeCoreStoragePhysicalVolume(m_bootcamp, present), api::kEngBadParam);
    }
}

// Planning: a shrink leaves the Apple Boot partition right after the
// shrunk volume and the free block where it lay before BOOTCAMP, which
// grows back to its end; a grow takes all the free space whatever was
// asked. Nothing reaches the image.
TEST_F(CoreStorageDisk, PlanningShrinkAndGrow) {
    REQUIRE_TOOLS();
    ASSERT_TRUE(MakeMac()) << m_why;
    ASSERT_NO_FATAL_FAILURE(Start());
    const std::string before = plat::testing::Sha256Of(Image());
    CBaseObj::m_writeEnable = 0;
    plat::dm::ClearRequests();

    const uint64_t pvStart = m_pv->GetStart();
    const uint64_t bootSize = m_boot->GetSize();
    const uint64_t gap = m_disk->FreeSizeAfter(m_boot);
    const uint64_t bcEnd = m_bootcamp->GetEnd();
    ASSERT_GT(gap, 0u);
    uint64_t low = 0, high = 0;
    ASSERT_EQ(m_pv->GetRedistributeSizes(&low, &high, nullptr), 0u);
    ASSERT_LT(low, m_pv->GetSize());

    const uint64_t asked = 1180 * kSectorsPerMiB + 3;
    ASSERT_GT(asked, low);
    ASSERT_EQ(m_disk->RedistributePartitionsCoreStorage(m_pv, asked, 0), 0u);
    const uint64_t shrunk = (asked + 7) / 8 * 8;
    EXPECT_EQ(m_pv->GetStart(), pvStart);
    EXPECT_EQ(m_pv->GetSize(), shrunk) << "rounded up to 4 KiB";
    // The first start the disk's alignment allows after the volume.
    EXPECT_EQ(m_boot->GetStart(), m_boot->CorrectNewStart(m_pv->GetEnd() + 1));
    EXPECT_EQ(m_disk->GetNextNotFreePartition(m_pv), m_boot);
    EXPECT_EQ(m_boot->GetSize(), bootSize);
    EXPECT_GE(m_bootcamp->GetStart(), m_boot->GetEnd() + 1 + gap);
    EXPECT_LT(m_bootcamp->GetStart(),
              m_boot->GetEnd() + 1 + gap + m_disk->GetLogicalCylinderSize());
    EXPECT_EQ(m_bootcamp->GetEnd(), bcEnd);
    EXPECT_TRUE(StackResizes().empty());

    // Asked for 16 MiB more, the volume takes the free block as well.
    const uint64_t bcStart = m_bootcamp->GetStart();
    const uint64_t freeBefore = m_disk->FreeSizeAfter(m_boot);
    ASSERT_EQ(m_disk->RedistributePartitionsCoreStorage(m_pv, shrunk + 16 * kSectorsPerMiB, 0), 0u);
    EXPECT_EQ(m_bootcamp->GetEnd(), bcEnd);
    EXPECT_EQ(m_bootcamp->GetStart(), bcStart + 16 * kSectorsPerMiB);
    EXPECT_EQ(m_boot->GetSize(), bootSize);
    EXPECT_LE(m_boot->GetEnd() + 1, m_bootcamp->GetStart());
    EXPECT_LT(m_bootcamp->GetStart() - m_boot->GetEnd() - 1, m_disk->GetLogicalCylinderSize());
    EXPECT_EQ(m_pv->GetEnd() + 1, m_boot->GetStart());
    EXPECT_GT(m_pv->GetSize(), shrunk + 16 * kSectorsPerMiB + freeBefore / 2);
    EXPECT_TRUE(StackResizes().empty());
    EXPECT_EQ(plat::testing::Sha256Of(Image()), before);
}

// Written: the volume's extents come from the table the system left, and
// only a disk with a hybrid MBR is committed by the engine afterwards.
TEST_F(CoreStorageDisk, WrittenResizeTakesTheSystemsTable) {
    REQUIRE_TOOLS();
    for (bool hybrid : {false, true}) {
        SCOPED_TRACE(hybrid ? "hybrid MBR" : "GPT only");
        stubDone();
        ASSERT_TRUE(MakeMac(1200, hybrid)) << m_why;
        m_mac.WriteFile("run/diskmgmt.json", R"({"cs_resize": [{"progress": [50]}]})");
        ASSERT_NO_FATAL_FAILURE(Start());
        ASSERT_EQ(m_disk->DiskRetained != 0, hybrid);
        const uint64_t pvStart = m_pv->GetStart();
        const uint64_t newEnd = pvStart + 1180 * kSectorsPerMiB - 1;
        const uint64_t bcStart = m_bootcamp->GetStart();
        SystemResizes([&](uint64_t) { MoveStack(newEnd); });
        CountClaims();
        plat::dm::ClearRequests();
        CBaseObj::m_writeEnable = 1;
        const uint32_t r = m_disk->ResizeCoreStoragePhysicalVolume(m_pv, 1180 * kSectorsPerMiB);
        CBaseObj::m_writeEnable = 0;
        RestoreLayers();
        ASSERT_EQ(r, 0u);
        // The logical volume keeps its difference to the physical volume.
        const int64_t lvMinusPv = int64_t(1200 * kMiB) - int64_t(1250 * kMiB);
        EXPECT_EQ(StackResizes(), std::vector<int64_t>{int64_t(1180 * kMiB) + lvMinusPv});

        EXPECT_EQ(m_pv->GetStart(), pvStart);
        EXPECT_EQ(m_pv->GetEnd(), newEnd);
        EXPECT_EQ(m_boot->GetStart(), newEnd + 1);
        EXPECT_EQ(m_boot->GetSize(), 650 * kSectorsPerMiB);
        EXPECT_EQ(m_bootcamp->GetStart(), bcStart);
        EXPECT_EQ(m_disk->GetNextPartition(m_boot)->IsFreeSpace(), true);
        EXPECT_EQ(g_claims > 0, hybrid) << "the engine commits only a hybrid MBR";
        EXPECT_NE(Sgdisk("-v").find("No problems found"), std::string::npos);
        if (hybrid) {
            // The MBR mirror of the physical volume ends where it ends now.
            std::string out;
            ASSERT_EQ(RunShellStdout("sfdisk -d " + Quote(Image()) + " 2>/dev/null", &out), 0);
            const std::string slot =
                "start=" + std::string(12 - std::to_string(pvStart).size(), ' ') +
                std::to_string(pvStart) +
                ", size=" + std::string(12 - std::to_string(newEnd - pvStart + 1).size(), ' ') +
                std::to_string(newEnd - pvStart + 1);
            EXPECT_NE(out.find(slot), std::string::npos) << out;
        }
    }
}

// The volume is known in the system's table by its partition GUID: a
// table without it is an error, not a model left at the old extents; an
// Apple Boot partition that got a new GUID is still found by its type.
TEST_F(CoreStorageDisk, SystemsTableWithoutTheVolume) {
    REQUIRE_TOOLS();
    struct Case {
        const char* name;
        int renamed;  // the entry given a new GUID by the system
        uint32_t result;
    };
    const Case kCases[] = {
        {"the volume renamed", 2, kBioErrInternal},
        {"the Apple Boot partition renamed", 3, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        stubDone();
        ASSERT_TRUE(MakeMac()) << m_why;
        m_mac.WriteFile("run/diskmgmt.json", R"({"cs_resize": [{}]})");
        ASSERT_NO_FATAL_FAILURE(Start());
        const uint64_t newEnd = m_pv->GetStart() + 1180 * kSectorsPerMiB - 1;
        const uint64_t oldEnd = m_pv->GetEnd();
        SystemResizes([&](uint64_t) {
            MoveStack(newEnd);
            Sgdisk("-u " + std::to_string(c.renamed) + ":R");
        });
        CBaseObj::m_writeEnable = 1;
        const uint32_t r = m_disk->ResizeCoreStoragePhysicalVolume(m_pv, 1180 * kSectorsPerMiB);
        CBaseObj::m_writeEnable = 0;
        RestoreLayers();
        EXPECT_EQ(r, c.result);
        if (c.result == 0) {
            EXPECT_EQ(m_pv->GetEnd(), newEnd);
            EXPECT_EQ(m_boot->GetStart(), newEnd + 1);
        } else {
            EXPECT_EQ(m_pv->GetEnd(), oldEnd);
        }
    }
}

// A failure of DiskManagement comes back unchanged and leaves table and
// model as they were; so does the redistribution that began with it.
TEST_F(CoreStorageDisk, RefusedResizeChangesNothing) {
    REQUIRE_TOOLS();
    ASSERT_TRUE(MakeMac()) << m_why;
    m_mac.WriteFile("run/diskmgmt.json",
                    R"({"cs_resize": [{"error": -69521}, {"error": -69521}]})");
    ASSERT_NO_FATAL_FAILURE(Start());
    const std::string before = plat::testing::Sha256Of(Image());
    const Extent pv{m_pv->GetStart(), m_pv->GetEnd()};
    const Extent bc{m_bootcamp->GetStart(), m_bootcamp->GetEnd()};
    plat::dm::ClearRequests();
    CBaseObj::m_writeEnable = 1;
    EXPECT_EQ(m_disk->ResizeCoreStoragePhysicalVolume(m_pv, 1180 * kSectorsPerMiB),
              api::kEngNoFreeSpace);
    EXPECT_EQ(m_disk->RedistributePartitionsCoreStorage(m_pv, 1180 * kSectorsPerMiB, 0),
              api::kEngNoFreeSpace);
    CBaseObj::m_writeEnable = 0;
    EXPECT_EQ(StackResizes().size(), 2u);
    EXPECT_EQ(m_pv->GetStart(), pv.start);
    EXPECT_EQ(m_pv->GetEnd(), pv.end);
    EXPECT_EQ(m_bootcamp->GetStart(), bc.start);
    EXPECT_EQ(m_bootcamp->GetEnd(), bc.end);
    EXPECT_EQ(plat::testing::Sha256Of(Image()), before);
}

// Written grow: DiskManagement is asked for all the space (0 bytes), the
// size asked notwithstanding, after BOOTCAMP gave its share.
TEST_F(CoreStorageDisk, WrittenGrowAsksForAllTheSpace) {
    REQUIRE_TOOLS();
    ASSERT_TRUE(MakeMac()) << m_why;
    m_mac.WriteFile("run/diskmgmt.json", R"({"cs_resize": [{}]})");
    ASSERT_NO_FATAL_FAILURE(Start());
    const uint64_t bcEnd = m_bootcamp->GetEnd();
    const uint64_t bcStart = m_bootcamp->GetStart();
    const uint64_t pvSize = m_pv->GetSize();
    uint64_t afterBoot = 0;
    SystemResizes([&](uint64_t bytes) {
        // All the space up to BOOTCAMP's new start, the Apple Boot
        // partition at its end.
        EXPECT_EQ(bytes, 0u);
        const std::vector<Extent> t = Table();
        afterBoot = t[3].start;
        MoveStack(t[3].start - 650 * kSectorsPerMiB - 1);
    });
    CBaseObj::m_writeEnable = 1;
    plat::dm::ClearRequests();
    const uint32_t r =
        m_disk->RedistributePartitionsCoreStorage(m_pv, pvSize + 8 * kSectorsPerMiB, 0);
    CBaseObj::m_writeEnable = 0;
    RestoreLayers();
    ASSERT_EQ(r, 0u);
    EXPECT_EQ(StackResizes(), std::vector<int64_t>{0});
    // BOOTCAMP gave the 8 MiB asked (its start aligned) and kept its end.
    EXPECT_LE(m_bootcamp->GetStart(), bcStart + 8 * kSectorsPerMiB);
    EXPECT_GT(m_bootcamp->GetStart() + kSectorsPerMiB, bcStart + 8 * kSectorsPerMiB);
    EXPECT_EQ(m_bootcamp->GetEnd(), bcEnd);
    EXPECT_EQ(m_bootcamp->GetStart(), afterBoot);
    EXPECT_EQ(m_boot->GetEnd() + 1, m_bootcamp->GetStart());
    EXPECT_EQ(m_pv->GetEnd() + 1, m_boot->GetStart());
    EXPECT_GT(m_pv->GetSize(), pvSize + 8 * kSectorsPerMiB) << "the free block went to the volume";
    EXPECT_NE(Sgdisk("-v").find("No problems found"), std::string::npos);
}

// Act 544 does not resize a physical volume alone: refused before any
// work, the table untouched.
TEST_F(CoreStorageDisk, LeftOnlyResizeIsRefused) {
    REQUIRE_TOOLS();
    ASSERT_TRUE(MakeMac()) << m_why;
    ASSERT_NO_FATAL_FAILURE(Start());
    const std::string before = plat::testing::Sha256Of(Image());
    uint8_t record[kRedistributeSize] = {};
    const uint64_t handle = m_pv->GetHandle();
    std::memcpy(record, &handle, 8);
    ObjID_tag id{};
    ASSERT_EQ(m_pv->GetID(&id), 0u);
    std::memcpy(record + 8, &id, sizeof id);
    const uint64_t size = m_pv->GetSize() - 64 * kSectorsPerMiB;
    std::memcpy(record + 188, &size, 8);
    const uint32_t onlyLeft = 1;
    std::memcpy(record + 200, &onlyLeft, 4);
    CBaseObj::m_writeEnable = 1;
    EXPECT_EQ(stubAct(0, 544, record, sizeof record), api::kEngBadParam);
    CBaseObj::m_writeEnable = 0;
    EXPECT_EQ(plat::testing::Sha256Of(Image()), before);
}

}  // namespace
