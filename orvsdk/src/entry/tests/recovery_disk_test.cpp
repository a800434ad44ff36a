// A recovery disk made from the sample machine's external USB disk the way
// an application plans it: every partition deleted, the disk converted to
// GPT with its EFI system partition, a primary partition in the free block,
// the format defaults, the format and the partition type, all in one step
// that is then applied. The tools read what the apply wrote.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "base/guid_text.h"
#include "entry/stub_entry.h"
#include "orv/acts.h"
#include "stub1/base_obj.h"
#include "stub_entry_fixture.h"
#include "testing/sample_machine.h"
#include "testing/sha256.h"
#include "testing/tools.h"

namespace {

using D = _DISK_INFO;
using I = _PARTITION_INFO;
using F = _FORMAT_PARTITION_INFO;
using C = _CREATE_PARTITION_INFO;
using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;

class RecoveryDisk : public StubEntry {
protected:
    // The external disk of the sample machine copied in as disk1, the
    // internal one linked as disk0.
    bool CopyExternalDisk() {
        for (const char* f : {"disk0.img", "disk1.img", "disk0.json", "disk1.json"}) {
            ::unlink((m_mac / (std::string("disks/") + f)).c_str());
        }
        if (!m_mac.UseSampleDisks(&m_why)) {
            return false;
        }
        const std::string disk = m_mac / "disks/disk1.img";
        char target[4096] = {};
        const ssize_t n = ::readlink(disk.c_str(), target, sizeof target - 1);
        if (n <= 0 || ::unlink(disk.c_str()) != 0) {
            m_why = "disk1 of the sample machine is no link";
            return false;
        }
        return RunShell("cp --sparse=always " + Quote(target) + " " + Quote(disk)) == 0;
    }
    uint32_t Act(uint64_t step, uint32_t code, void* record, size_t length) {
        return stubAct(step, code, record, length);
    }
    uint64_t DiskHandle(uint64_t step) {
        _DISK_HANDLE_INFO h{1, 0};
        EXPECT_EQ(Act(step, 21, &h, sizeof h), 0u);
        return h.diskHandle;
    }
    I Partition(uint64_t step, uint64_t handle) {
        I r{};
        r.set_u64(I::kOffSelf, handle);
        EXPECT_EQ(Act(step, 174, r.raw, sizeof r.raw), 0u);
        return r;
    }
    // The block of the step's model in which `sector` lies.
    uint64_t At(uint64_t step, uint64_t sector) {
        _PART_FIND_INFO f{};
        f.address = sector;
        f.findFlags = kFindByAddress;
        f.diskHandle = DiskHandle(step);
        return Act(step, 129, &f, sizeof f) == 0 ? f.partHandle : 0;
    }
    static std::string Tool(const std::string& command) {
        std::string out;
        RunShellStdout(command + " 2>&1", &out);
        return out;
    }
};

TEST_F(RecoveryDisk, ExternalDiskBecomesARecoveryDisk) {
    ORV_REQUIRE_TOOL("sgdisk", "sfdisk", "fsstat", "fshfsinfo", "7zz", "fsck.fat", "ntfsfix");
    const std::string missing = plat::testing::MissingTool(plat::testing::SampleMacTools());
    if (!missing.empty()) {
        ORV_TOOL_MISSING(missing + " is not installed");
    }
    struct Case {
        uint8_t fsType;
        const char* label;
        const char* typeGuid;
        const char* code;   // as sgdisk -p names the type
        const char* check;  // on the partition copied out to part.img
        const char* shows;  // what the check prints
    };
    const Case cases[] = {
        {kFsHfs, "Recovery", "48465300-0000-11AA-AA11-00306543ECAC", "AF00",
         "fsstat -f hfs part.img && fshfsinfo part.img && 7zz t part.img", "Recovery"},
        {kFsFat32, "RECOVERY", "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", "0700",
         "fsck.fat -n part.img && fsstat -f fat part.img", "RECOVERY"},
        {kFsNtfs, "Recovery", "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", "0700",
         "ntfsfix -n part.img && fsstat -f ntfs part.img", "Recovery"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label + std::string(" ") + c.code);
        ASSERT_TRUE(CopyExternalDisk()) << m_why;
        const std::string image = m_mac / "disks/disk1.img";
        const std::string internal = plat::testing::Sha256Of(m_mac / "disks/disk0.img");
        ASSERT_EQ(stubInit(kStubInitIgnoreSIP, m_params), 0u);
        CBaseObj::m_writeEnable = 0;
        uint64_t step = 0;
        ASSERT_EQ(Act(0, 258, &step, sizeof step), 0u);
        ASSERT_NE(step, 0u);

        D disk{};
        disk.set_u64(D::kOffSelf, DiskHandle(step));
        ASSERT_EQ(Act(step, 17, disk.raw, sizeof disk.raw), 0u);
        const uint64_t sectors = disk.u64(D::kOffChsSectors);
        ASSERT_EQ(Act(step, 340, disk.raw, sizeof disk.raw), 0u);
        ASSERT_EQ(Act(step, 332, disk.raw, sizeof disk.raw), 0u);

        // The free block behind the EFI system partition.
        const uint64_t block = At(step, sectors - 4096);
        ASSERT_NE(block, 0u);
        const I free = Partition(step, block);
        ASSERT_NE(free.u64(I::kOffPartFlags) & kPartFlagFreeSpace, 0u);
        C create{};
        create.set_u64(C::kOffTarget, block);
        create.set_u64(C::kOffSize, free.u64(I::kOffSize));
        create.set_u8(C::kOffCreateFlags, kCreatePrimary);
        ASSERT_EQ(Act(step, 515, create.raw, sizeof create.raw), 0u);
        const uint64_t made = create.u64(C::kOffNewPartition);
        ASSERT_NE(made, 0u);

        F format{};
        format.set_u64(F::kOffPartition, made);
        format.set_u8(F::kOffFsType, c.fsType);
        const uint32_t defaults = Act(step, 517, format.raw, sizeof format.raw);
        ASSERT_TRUE(defaults == 0 || defaults == 0x10013) << std::hex << defaults;
        format.set_u64(F::kOffPartition, made);
        format.set_u8(F::kOffFsType, c.fsType);
        format.SetText(F::kOffVolumeLabel, F::kVolumeLabelSize, c.label);
        ASSERT_EQ(Act(step, 516, format.raw, sizeof format.raw), 0u);

        I typed = Partition(step, made);
        base::Guid type{};
        ASSERT_TRUE(base::ParseGuid(c.typeGuid, &type));
        base::StoreGuid(typed.raw + I::kOffPartTypeGuid, type);
        ASSERT_EQ(Act(step, 183, typed.raw, sizeof typed.raw), 0u);

        uint64_t none = 0;
        ASSERT_EQ(Act(step, 262, &none, sizeof none), 0u);
        stubDone();

        EXPECT_NE(Tool("sgdisk -v " + Quote(image)).find("No problems found"), std::string::npos)
            << Tool("sgdisk -v " + Quote(image));
        const std::string rows =
            Tool("sgdisk -p " + Quote(image) + " | awk '$1 ~ /^[0-9]+$/ {print $6}'");
        EXPECT_EQ(rows, std::string("EF00\n") + c.code + "\n") << Tool("sgdisk -p " + Quote(image));
        const std::string info = Tool("sgdisk -i 2 " + Quote(image));
        unsigned long long first = 0, last = 0;
        const size_t f = info.find("First sector: ");
        const size_t l = info.find("Last sector: ");
        ASSERT_NE(f, std::string::npos) << info;
        ASSERT_NE(l, std::string::npos) << info;
        first = std::stoull(info.substr(f + 14));
        last = std::stoull(info.substr(l + 13));
        const std::string part = m_work / "part.img";
        ASSERT_EQ(RunShell("dd if=" + Quote(image) + " of=" + Quote(part) +
                           " bs=512 skip=" + std::to_string(first) +
                           " count=" + std::to_string(last - first + 1) + " status=none"),
                  0);
        std::string out;
        EXPECT_EQ(RunShellStdout("cd " + Quote(m_work.path()) + " && " + c.check + " 2>&1", &out),
                  0)
            << out;
        EXPECT_NE(out.find(c.shows), std::string::npos) << out;
        EXPECT_EQ(plat::testing::Sha256Of(m_mac / "disks/disk0.img"), internal)
            << "only the external disk changes";
        ::unlink(part.c_str());
    }
}

// The emptied MBR disk gets its EFI system partition as an empty GPT disk
// does: at sector 40, 200 MiB, so the free block behind it starts at 409640.
TEST_F(RecoveryDisk, AnEmptiedMbrDiskGetsItsEfiPartitionAtSector40) {
    ORV_REQUIRE_TOOL("sgdisk", "sfdisk");
    const std::string missing = plat::testing::MissingTool(plat::testing::SampleMacTools());
    if (!missing.empty()) {
        ORV_TOOL_MISSING(missing + " is not installed");
    }
    ASSERT_TRUE(CopyExternalDisk()) << m_why;
    const std::string image = m_mac / "disks/disk1.img";
    ASSERT_EQ(stubInit(kStubInitIgnoreSIP, m_params), 0u);
    CBaseObj::m_writeEnable = 0;
    uint64_t step = 0;
    ASSERT_EQ(Act(0, 258, &step, sizeof step), 0u);
    D disk{};
    disk.set_u64(D::kOffSelf, DiskHandle(step));
    ASSERT_EQ(Act(step, 17, disk.raw, sizeof disk.raw), 0u);
    ASSERT_EQ(Act(step, 340, disk.raw, sizeof disk.raw), 0u);
    disk.set_u64(D::kOffSelf, DiskHandle(step));
    ASSERT_EQ(Act(step, 332, disk.raw, sizeof disk.raw), 0u);
    // In the step's model already.
    const I behind = Partition(step, At(step, 409640));
    EXPECT_NE(behind.u64(I::kOffPartFlags) & kPartFlagFreeSpace, 0u);
    EXPECT_EQ(behind.u64(I::kOffNewStart), 409640u);
    uint64_t none = 0;
    ASSERT_EQ(Act(step, 262, &none, sizeof none), 0u);
    stubDone();
    const std::string info = Tool("sgdisk -i 1 " + Quote(image));
    EXPECT_NE(info.find("C12A7328-F81F-11D2-BA4B-00A0C93EC93B"), std::string::npos) << info;
    EXPECT_NE(info.find("First sector: 40 "), std::string::npos) << info;
    EXPECT_NE(info.find("Last sector: 409639 "), std::string::npos) << info;
    EXPECT_NE(Tool("sgdisk -v " + Quote(image)).find("No problems found"), std::string::npos);
}

}  // namespace
