// The boot-manager acts through the engine's entry on a simulated Mac whose
// disk is an MBR image made by sfdisk: their record rules, virtual mode
// (checks only, nothing written until the apply), install, options and
// uninstall, and the disks they refuse.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "core/api/result_codes.h"
#include "entry/stub1man.h"
#include "entry/stub_entry.h"
#include "orv/acts.h"
#include "stub1/base_obj.h"
#include "stub_entry_fixture.h"
#include "testing/sha256.h"
#include "winfix/boot_manager.h"

namespace {

using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;
using plat::testing::Sha256Of;
using Bytes = std::vector<uint8_t>;
using I = _INSTALL_BOOTMAN_INFO;

Bytes ReadAt(const std::string& path, uint64_t offset, size_t length) {
    Bytes out(length, 0);
    std::ifstream f(path, std::ios::binary);
    f.seekg(std::streamoff(offset));
    f.read(reinterpret_cast<char*>(out.data()), std::streamsize(length));
    return out;
}

void WriteFile(const std::string& path, const Bytes& data) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

class BootManActs : public StubEntry {
protected:
    void SetUp() override {
        StubEntry::SetUp();
        m_pause = g_bootManInitPause;
        g_bootManInitPause = -1;
        m_image = m_mac / "disks/disk0.img";
        const std::string bm = m_work / "bm";
        ASSERT_EQ(RunShell("mkdir -p " + Quote(bm) + " " + Quote(m_mac / "disks")), 0);
        Bytes mbr(512, 0x11);
        mbr[432] = mbr[433] = 0;  // the code file's own flags
        mbr[510] = 0x55;
        mbr[511] = 0xAA;
        WriteFile(bm + "/mbr.com", mbr);
        Bytes boot(4000, 0x22);
        std::memcpy(boot.data() + 100, "AlT_sIgN", 8);
        WriteFile(bm + "/boot.com", boot);
        m_folder = bm;
    }
    void TearDown() override {
        CBaseObj::m_writeEnable = 0;
        g_bootManInitPause = m_pause;
        StubEntry::TearDown();
    }
    void MakeDisk(const std::string& table) {
        ORV_REQUIRE_TOOL("sfdisk", "sgdisk", "cmp");
        std::string out;
        ASSERT_EQ(RunShell("rm -f " + Quote(m_image) + " && truncate -s 64M " + Quote(m_image) +
                               " && printf '%s' " + Quote(table) + " | sfdisk -q " + Quote(m_image),
                           &out),
                  0)
            << out;
    }
    void Start() {
        m_before = Sha256Of(m_image);
        m_table = Dump();
        ASSERT_EQ(stubInit(kStubInitIgnoreSIP, m_params), 0u);
        _DISK_HANDLE_INFO h{0, 0};
        ASSERT_EQ(stubAct(0, 21, &h, sizeof h), 0u);
        m_disk = h.diskHandle;
        ASSERT_NE(m_disk, 0u);
    }
    std::string Dump() {
        std::string out;
        EXPECT_EQ(RunShellStdout("sfdisk -d " + Quote(m_image) + " | sed 1,3d", &out), 0);
        return out;
    }
    Bytes InstallRecord(bool alt = false) {
        Bytes r(sizeof(I), 0);
        std::memcpy(r.data() + 165, m_folder.c_str(), m_folder.size());
        std::memcpy(r.data() + I::kOffTargetDisk, &m_disk, 8);
        if (alt) {
            base::StoreLe32(r.data() + I::kOffUseAltPrms, 1);
            base::StoreLe16(r.data() + I::kOffAltParams, 10);
        }
        base::StoreLe16(r.data() + I::kOffFlags, 0x0040);
        return r;
    }
    Bytes OptionsRecord() {
        Bytes r(sizeof(__BOOTMANAGER_OPTIONS), 0);
        std::memcpy(r.data(), &m_disk, 8);
        return r;
    }
    uint32_t Apply() {
        uint64_t none = 0;
        return stubAct(0, 262, &none, sizeof none);
    }

    std::string m_image;
    std::string m_folder;
    std::string m_before;
    std::string m_table;
    uint64_t m_disk = 0;
    int m_pause = 2;
};

constexpr char kPlain[] = "label: dos\nlabel-id: 0x0badf00d\n2048,16M,c,*\n,,83\n";

// Null and short records are refused for every act; whole records that name
// no disk fail the lookup; nothing reaches the disk.
TEST_F(BootManActs, RecordRules) {
    MakeDisk(kPlain);
    Start();
    struct Rule {
        uint32_t code;
        size_t least;
    };
    const Rule rules[] = {{770, sizeof(I)},
                          {771, sizeof(I)},
                          {772, kBootManagerOptionsMinSize},
                          {773, kBootManagerOptionsMinSize}};
    for (int write : {0, 1}) {
        SCOPED_TRACE(write ? "writes on" : "virtual mode");
        CBaseObj::m_writeEnable = uint32_t(write);
        for (const Rule& rule : rules) {
            SCOPED_TRACE(rule.code);
            EXPECT_EQ(stubAct(0, rule.code, nullptr, rule.least), api::kEngBadParam);
            Bytes shorter(rule.least - 1, 0);
            EXPECT_EQ(stubAct(0, rule.code, shorter.data(), shorter.size()),
                      api::kEngParamTooSmall);
            Bytes none(rule.least + 16, 0);
            EXPECT_NE(stubAct(0, rule.code, none.data(), none.size()), 0u);
        }
        // No boot manager on the disk yet.
        Bytes options = OptionsRecord();
        EXPECT_EQ(stubAct(0, 772, options.data(), options.size()), kBootManMissing);
    }
    CBaseObj::m_writeEnable = 0;
    Apply();
    stubDone();
    EXPECT_EQ(Sha256Of(m_image), m_before);
}

// Virtual mode checks and writes nothing; the apply installs. Then the
// options are read, set (again only at the apply), and the uninstall gives
// back sector 0.
TEST_F(BootManActs, InstallOptionsUninstallThroughTheApply) {
    MakeDisk(kPlain);
    const std::string before = m_mac / "before.img";
    ASSERT_EQ(RunShell("cp " + Quote(m_image) + " " + Quote(before)), 0);
    Start();
    CBaseObj::m_writeEnable = 0;
    Bytes install = InstallRecord(true);
    ASSERT_EQ(stubAct(0, 770, install.data(), install.size()), 0u);
    EXPECT_EQ(Sha256Of(m_image), m_before) << "virtual mode writes nothing";
    ASSERT_EQ(Apply(), 0u);
    EXPECT_NE(Sha256Of(m_image), m_before);
    EXPECT_EQ(Dump(), m_table);
    EXPECT_EQ(ReadAt(m_image, 512, 512), ReadAt(before, 0, 512)) << "sector 1 the old MBR";
    const Bytes s0 = ReadAt(m_image, 0, 512);
    EXPECT_EQ(base::LoadLe32(s0.data() + 436), kBootManMbrSignature);
    EXPECT_EQ(base::LoadLe16(s0.data() + 432), 0x0040);
    EXPECT_EQ(ReadAt(m_image, 1024, 100), Bytes(100, 0x22));
    EXPECT_EQ(base::LoadLe16(ReadAt(m_image, 1024 + 108, 2).data()), 180);
    const Bytes area = ReadAt(m_image, 58 * 512, 1024);
    EXPECT_EQ(base::LoadLe32(area.data()), kBootManOptionsMagic);
    EXPECT_EQ(base::LoadLe16(area.data() + 11), 0) << "alternate parameters in use";
    EXPECT_EQ(base::LoadLe16(area.data() + 13), 0xFFFE);
    EXPECT_EQ(base::LoadLe32(area.data() + 15), base::LoadLe32(area.data() + 4) & 0x7FFFFFF);
    EXPECT_EQ(base::LoadLe32(area.data() + 19), 2048u) << "the active partition's start";

    Bytes options = OptionsRecord();
    ASSERT_EQ(stubAct(0, 772, options.data(), options.size()), 0u);
    EXPECT_EQ(base::LoadLe32(options.data() + 184), kBootManOptionSet) << "flag 0x0040";
    EXPECT_EQ(base::LoadLe32(options.data() + 164), kBootManOptionClear);
    EXPECT_EQ(base::LoadLe16(options.data() + 204), 10);
    EXPECT_EQ(base::LoadLe64(options.data()), m_disk) << "the reference stays";

    base::StoreLe32(options.data() + 164, kBootManOptionSet);
    base::StoreLe16(options.data() + 188, 5);
    base::StoreLe16(options.data() + 204, 20);
    const std::string installed = Sha256Of(m_image);
    ASSERT_EQ(stubAct(0, 773, options.data(), options.size()), 0u);
    EXPECT_EQ(Sha256Of(m_image), installed);
    ASSERT_EQ(Apply(), 0u);
    EXPECT_EQ(base::LoadLe16(ReadAt(m_image, 432, 2).data()), 0x0042);
    EXPECT_EQ(base::LoadLe16(ReadAt(m_image, 58 * 512 + 11, 2).data()), 5);
    EXPECT_EQ(base::LoadLe16(ReadAt(m_image, 1024 + 108, 2).data()), 360);

    ASSERT_EQ(stubAct(0, 771, install.data(), install.size()), 0u);
    EXPECT_NE(ReadAt(m_image, 0, 512), ReadAt(before, 0, 512));
    ASSERT_EQ(Apply(), 0u);
    EXPECT_EQ(ReadAt(m_image, 0, 512), ReadAt(before, 0, 512)) << "cmp of sector 0";
    EXPECT_EQ(Dump(), m_table);
    stubDone();
}

// On a disk whose first partition starts at sector 63 the act installs,
// and installs again over its own boot manager; sector 1 keeps the MBR from
// before the first install, which the uninstall gives back.
TEST_F(BootManActs, ReinstallOnASector63Disk) {
    MakeDisk("label: dos\nstart=63, size=32768, type=c, bootable\n");
    const std::string before = m_mac / "before.img";
    ASSERT_EQ(RunShell("cp " + Quote(m_image) + " " + Quote(before)), 0);
    Start();
    CBaseObj::m_writeEnable = 1;
    Bytes install = InstallRecord();
    ASSERT_EQ(stubAct(0, 770, install.data(), install.size()), 0u);
    EXPECT_EQ(base::LoadLe32(ReadAt(m_image, 58 * 512 + 19, 4).data()), 63u);
    ASSERT_EQ(stubAct(0, 770, install.data(), install.size()), 0u);
    EXPECT_EQ(ReadAt(m_image, 512, 512), ReadAt(before, 0, 512));
    EXPECT_EQ(Dump(), m_table);
    ASSERT_EQ(stubAct(0, 771, install.data(), install.size()), 0u);
    EXPECT_EQ(ReadAt(m_image, 0, 512), ReadAt(before, 0, 512));
    EXPECT_EQ(stubAct(0, 771, install.data(), install.size()), kBootManMissing);
    EXPECT_EQ(ReadAt(m_image, 0, 512), ReadAt(before, 0, 512));
    EXPECT_EQ(ReadAt(m_image, 63 * 512, 32768 * 512), ReadAt(before, 63 * 512, 32768 * 512));
    stubDone();
}

// With a logical FAT boot partition: the options block selects it, it gets
// the hidden and system "VrdJBoot" marker (the one another partition held
// is removed), and its boot sector names its own start as hidden sectors.
TEST_F(BootManActs, LogicalBootPartitionIsMarked) {
    ORV_REQUIRE_TOOL("mkfs.fat", "mcopy", "mattrib", "mdir", "fsck.fat");
    MakeDisk("label: dos\n2048,16M,6,*\n40960,,5\n43008,16M,6\n");
    const std::string img = Quote(m_image);
    const std::string marker = m_work / "VrdJBoot";
    WriteFile(marker, {});
    std::string out;
    ASSERT_EQ(RunShell("mkfs.fat -F 16 -h 0 --offset 2048 " + img + " 16384 >/dev/null && " +
                           "mkfs.fat -F 16 -h 0 --offset 43008 " + img + " 16384 >/dev/null && " +
                           "mcopy -i " + img + "@@1048576 " + Quote(marker) + " ::/VrdJBoot",
                       &out),
              0)
        << out;
    Start();
    _PART_FIND_INFO f{};
    f.start = 43008;
    f.findFlags = kFindByStart;
    f.diskHandle = m_disk;
    ASSERT_EQ(stubAct(0, 129, &f, sizeof f), 0u);
    ASSERT_NE(f.partHandle, 0u);
    Bytes install = InstallRecord();
    std::memcpy(install.data() + I::kOffTarget, &f.partHandle, 8);
    CBaseObj::m_writeEnable = 0;
    ASSERT_EQ(stubAct(0, 770, install.data(), install.size()), 0u);
    EXPECT_EQ(Sha256Of(m_image), m_before);
    ASSERT_EQ(Apply(), 0u);
    stubDone();

    EXPECT_EQ(Dump(), m_table);
    EXPECT_EQ(base::LoadLe32(ReadAt(m_image, 43008 * 512 + 28, 4).data()), 43008u);
    EXPECT_EQ(base::LoadLe32(ReadAt(m_image, 2048 * 512 + 28, 4).data()), 0u);
    EXPECT_EQ(base::LoadLe16(ReadAt(m_image, 58 * 512 + 11, 2).data()), 2);
    out.clear();
    ASSERT_EQ(RunShellStdout(
                  "mattrib -i " + img + "@@" + std::to_string(43008 * 512) + " ::/VrdJBoot", &out),
              0);
    EXPECT_NE(out.find('H'), std::string::npos) << out;
    EXPECT_NE(out.find('S'), std::string::npos) << out;
    out.clear();
    RunShellStdout("mdir -b -i " + img + "@@1048576 ::/", &out);
    EXPECT_EQ(out.find("VRDJBOOT"), std::string::npos) << out;
    EXPECT_EQ(RunShell("dd if=" + img + " of=" + Quote(m_work / "logical.img") +
                           " bs=512 skip=43008 count=32768 status=none && fsck.fat -n " +
                           Quote(m_work / "logical.img"),
                       &out),
              0)
        << out;
}

// A GPT disk, a hybrid one and an MBR disk whose first partition starts
// below sector 63 are refused in either mode; no sector changes.
TEST_F(BootManActs, RefusedDisksStayAsTheyWere) {
    struct Case {
        const char* name;
        std::string command;
        uint32_t code;
    };
    const std::string img = Quote(m_image);
    const std::string make =
        "mkdir -p " + Quote(m_mac / "disks") + " && rm -f " + img + " && truncate -s 64M " + img;
    const Case cases[] = {
        {"gpt", make + " && sgdisk -o -n 1:2048:+8M -t 1:0700 " + img + " >/dev/null", 0x11009},
        {"hybrid",
         make + " && sgdisk -o -n 1:2048:+8M -t 1:0700 " + img + " >/dev/null && sgdisk -h 1 " +
             img + " >/dev/null",
         0x11009},
        {"first partition at 62",
         make + " && printf 'label: dos\\nstart=62, size=8192, type=c\\n' | sfdisk -q " + img,
         0x1111F},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ORV_REQUIRE_TOOL("sfdisk", "sgdisk");
        std::string out;
        ASSERT_EQ(RunShell(c.command, &out), 0) << out;
        Start();
        for (int write : {0, 1}) {
            CBaseObj::m_writeEnable = uint32_t(write);
            Bytes install = InstallRecord();
            EXPECT_EQ(stubAct(0, 770, install.data(), install.size()), c.code);
        }
        CBaseObj::m_writeEnable = 0;
        Apply();
        stubDone();
        EXPECT_EQ(Sha256Of(m_image), m_before);
    }
}

}  // namespace
