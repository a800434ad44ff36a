// The ESXi boot-bank fix on GPT disk images laid out by sgdisk, with FAT16
// boot banks made by mkfs.fat and filled by mtools: which partitions count
// as boot banks, the fix run twice, its refusals, virtual mode and cuts;
// the results read back with mtype and checked with fsck.fat -n.
#include "winfix/esxi_fix.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "ntsearch_support.h"
#include "stub1/base_obj.h"
#include "stub1/disk.h"
#include "stub1/part.h"
#include "stub1/windows_fixups.h"
#include "testing/sha256.h"
#include "testing/tools.h"

namespace {

using nt_test::Model;
using nt_test::PhysicalMode;
using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;
using plat::testing::Sha256Of;

constexpr uint64_t kBank = 2048;  // sector of the first partition
constexpr char kBootCfg[] =
    "bootstate=0\ntitle=Loading VMware ESXi\ntimeout=5\nprefix=\nkernel=b.b00\n"
    "kernelopt=autoPartition=FALSE\nmodules=jumpstrt.gz --- useropts.gz --- features.gz\n"
    "build=7.0.3\nupdated=1\n";
constexpr char kFixed[] =
    "bootstate=0\ntitle=Loading VMware ESXi\ntimeout=5\nprefix=\nkernel=b.b00\n"
    "kernelopt=autoPartition=FALSE\n"
    "modules=jumpstrt.gz --- useropts.gz --- features.gz --- mstores.tgz\n"
    "build=7.0.3\nupdated=1\n";

class EsxiFix : public ::testing::Test {
protected:
    void SetUp() override {
        ORV_REQUIRE_TOOL("sgdisk", "sfdisk", "mkfs.fat", "mcopy", "mtype", "fsck.fat");
        m_saved = EsxiModulePath();
        m_module = m_dir / "mstores.tgz";
        ASSERT_EQ(RunShell("head -c 70000 /dev/urandom > " + Quote(m_module)), 0);
        ASSERT_TRUE(SetEsxiModulePath(m_module));
    }
    void TearDown() override { SetEsxiModulePath(m_saved); }

    // A disk image: a GPT one by sgdisk (partition 1 of `fatBits` at 2048,
    // then a VMFS partition when asked) or an MBR one by sfdisk; partition
    // 1 formatted and given /boot.cfg when the text is not empty.
    std::string Image(const std::string& name, bool gpt, int fatBits, bool vmfs,
                      const std::string& bootCfg) {
        const std::string image = m_dir / name;
        const std::string img = Quote(image);
        std::string cmd = "rm -f " + img + " && truncate -s 160M " + img;
        if (gpt) {
            cmd += " && sgdisk -o -n 1:2048:+64M -t 1:0700";
            if (vmfs) {
                cmd += " -n 2:0:+32M -t 2:FB00";
            }
            cmd += " " + img + " >/dev/null";
        } else {
            cmd += " && printf 'label: dos\\n2048,64M,6\\n' | sfdisk -q " + img;
        }
        // 64 MiB: FAT16 with 2 KiB clusters, FAT32 with 512-byte ones.
        cmd += " && mkfs.fat -F " + std::to_string(fatBits) + (fatBits == 16 ? " -s 4" : " -s 1") +
               " --offset 2048 " + img + " 65536 >/dev/null";
        if (!bootCfg.empty()) {
            const std::string local = m_dir / "boot.cfg.in";
            plat::testing::WriteFile(local, bootCfg);
            cmd += " && mcopy -i " + img + "@@1048576 " + Quote(local) + " ::/boot.cfg";
        }
        std::string out;
        EXPECT_EQ(RunShell(cmd, &out), 0) << out;
        return image;
    }
    std::string Type(const std::string& image, const std::string& path) {
        std::string out;
        if (RunShellStdout("mtype -i " + Quote(image + "@@1048576") + " ::" + path + " 2>/dev/null",
                           &out) != 0) {
            return "<missing>";
        }
        return out;
    }
    // fsck.fat -n of the partition (copied out: it reads a volume file).
    // After a power cut the FAT driver may leave clusters allocated to no
    // file, or the second FAT a write behind; with `afterCut` those are
    // the only findings allowed.
    bool FsckClean(const std::string& image, bool afterCut = false) {
        const std::string part = m_dir / "part.img";
        std::string out;
        const int r =
            RunShell("dd if=" + Quote(image) + " of=" + Quote(part) +
                         " bs=512 skip=2048 count=131072 status=none && fsck.fat -n " + Quote(part),
                     &out);
        if (r == 0) {
            return true;
        }
        bool tolerated = afterCut && r == 1;
        std::istringstream lines(out);
        for (std::string line; tolerated && std::getline(lines, line);) {
            const bool harmless = line.empty() || line.rfind("fsck.fat ", 0) == 0 ||
                                  line.find(" files, ") != std::string::npos ||
                                  line == "Leaving filesystem unchanged." ||
                                  (line.rfind("Reclaimed ", 0) == 0 &&
                                   line.find(" unused cluster") != std::string::npos) ||
                                  line == "FATs differ but appear to be intact." ||
                                  line == "  Using first FAT.";
            tolerated = harmless;
        }
        EXPECT_TRUE(tolerated) << out;
        return tolerated;
    }
    bool SameModule(const std::string& image) {
        const std::string taken = m_dir / "taken.tgz";
        return RunShell("rm -f " + Quote(taken) + " && mcopy -n -i " + Quote(image + "@@1048576") +
                        " ::/mstores.tgz " + Quote(taken) + " && cmp -s " + Quote(taken) + " " +
                        Quote(m_module)) == 0;
    }

    plat::testing::TempDir m_dir;
    std::string m_module;
    std::string m_saved;
};

// Only a FAT16 partition of a GPT disk whose boot.cfg names a kernel and
// modules is a boot bank; the check mode also wants the disk's VMFS
// partition, and never writes.
TEST_F(EsxiFix, CheckModeKnowsBootBanks) {
    struct Case {
        const char* name;
        bool gpt;
        int fatBits;
        bool vmfs;
        std::string bootCfg;
        bool bank;
    };
    const Case cases[] = {
        {"boot bank", true, 16, true, kBootCfg, true},
        {"FAT32 with boot.cfg", true, 32, true, kBootCfg, false},
        {"boot bank on an MBR disk", false, 16, false, kBootCfg, false},
        {"no VMFS on the disk", true, 16, false, kBootCfg, false},
        {"no boot.cfg", true, 16, true, "", false},
        {"boot.cfg without modules", true, 16, true, "kernel=b.b00\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string image = Image("check.img", c.gpt, c.fatBits, c.vmfs, c.bootCfg);
        const std::string hash = Sha256Of(image);
        Model model({image});
        CPartition* part = model.At(0, kBank);
        ASSERT_NE(part, nullptr);
        ASSERT_EQ(part->InitFileSystemData(), 0u);
        PhysicalMode on;
        uint32_t error = 0xDEAD;
        EXPECT_EQ(Reg_FixVMWareEsxi(part, 0, &error), c.bank);
        EXPECT_EQ(error, 0u);
        ASSERT_NE(WindowsFixups(), nullptr);
        EXPECT_EQ(WindowsFixups()->FixVMWareEsxi(part, 0, nullptr), c.bank);
        EXPECT_EQ(Sha256Of(image), hash);
    }
}

// The fix copies the module and lists it; boot.old keeps the text from
// before. A second run finds it listed and changes no text.
TEST_F(EsxiFix, FixListsTheModuleOnce) {
    const std::string image = Image("bank.img", true, 16, true, kBootCfg);
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        Model model({image});
        CPartition* part = model.At(0, kBank);
        ASSERT_NE(part, nullptr);
        ASSERT_EQ(part->InitFileSystemData(), 0u);
        PhysicalMode on;
        uint32_t error = 0xDEAD;
        EXPECT_TRUE(WindowsFixups()->FixVMWareEsxi(part, 1, &error));
        EXPECT_EQ(error, 0u);
        EXPECT_EQ(Type(image, "/boot.cfg"), kFixed);
        EXPECT_EQ(Type(image, "/boot.old"), kBootCfg);
        EXPECT_EQ(Type(image, "/boot.new"), "<missing>");
        EXPECT_TRUE(SameModule(image));
        EXPECT_TRUE(FsckClean(image));
    }
    // The fixed bank is still a bank.
    Model model({image});
    CPartition* part = model.At(0, kBank);
    ASSERT_EQ(part->InitFileSystemData(), 0u);
    EXPECT_TRUE(Reg_FixVMWareEsxi(part, 0, nullptr));
}

// A line end of CR LF stays whole; the module goes before it.
TEST_F(EsxiFix, CrLfLinesKeepTheirEnds) {
    const std::string image =
        Image("crlf.img", true, 16, true, "kernel=b.b00\r\nmodules=a.gz --- b.gz\r\nbuild=1\r\n");
    Model model({image});
    CPartition* part = model.At(0, kBank);
    ASSERT_EQ(part->InitFileSystemData(), 0u);
    PhysicalMode on;
    uint32_t error = 0xDEAD;
    EXPECT_TRUE(Reg_FixVMWareEsxi(part, 1, &error));
    EXPECT_EQ(error, 0u);
    EXPECT_EQ(Type(image, "/boot.cfg"),
              "kernel=b.b00\r\nmodules=a.gz --- b.gz --- mstores.tgz\r\nbuild=1\r\n");
}

// Refusals change nothing on the bank: no module on the host (0x10023), a
// modules line without its line end (0x10060), virtual mode (true, 0).
TEST_F(EsxiFix, RefusalsLeaveTheBankAsItWas) {
    struct Case {
        const char* name;
        std::string bootCfg;
        std::string module;
        bool physical;
        uint32_t error;
    };
    const std::string missing = m_dir / "none/mstores.tgz";
    const Case cases[] = {
        {"no module on the host", kBootCfg, missing, true, 0x10023},
        {"modules line unended", "kernel=b.b00\nmodules=a.gz --- b.gz", m_module, true, 0x10060},
        {"virtual mode", kBootCfg, m_module, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string image = Image("refused.img", true, 16, true, c.bootCfg);
        const std::string hash = Sha256Of(image);
        ASSERT_TRUE(SetEsxiModulePath(c.module));
        Model model({image});
        CPartition* part = model.At(0, kBank);
        ASSERT_EQ(part->InitFileSystemData(), 0u);
        PhysicalMode mode(c.physical ? 1 : 0);
        uint32_t error = 0xDEAD;
        EXPECT_TRUE(Reg_FixVMWareEsxi(part, 1, &error));
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(Sha256Of(image), hash);
    }
    // The module path is a host path from the root.
    EXPECT_FALSE(SetEsxiModulePath("mstores.tgz"));
    EXPECT_FALSE(SetEsxiModulePath(""));
    EXPECT_EQ(EsxiModulePath(), m_module);
}

// The device cut after each write in turn: the volume stays consistent,
// boot.cfg holds the old or the new text (never a cut one, or for a moment
// none while the complete new text waits under its temporary name), and a
// rerun finishes with the module listed once.
TEST_F(EsxiFix, CutsDuringTheFix) {
    const std::string pristine = Image("pristine.img", true, 16, true, kBootCfg);
    const std::string image = m_dir / "cut.img";
    int between = 0;
    for (int k = 0;; ++k) {
        SCOPED_TRACE("cut after write " + std::to_string(k));
        ASSERT_EQ(RunShell("cp " + Quote(pristine) + " " + Quote(image)), 0);
        bool whole = false;
        {
            Model model({image});
            CPartition* part = model.At(0, kBank);
            ASSERT_EQ(part->InitFileSystemData(), 0u);
            PhysicalMode on;
            model.Device(0)->writeBudget = k;
            uint32_t error = 0;
            Reg_FixVMWareEsxi(part, 1, &error);
            whole = model.Device(0)->writes < k;  // the budget was never reached
        }
        EXPECT_TRUE(FsckClean(image, true));
        const std::string text = Type(image, "/boot.cfg");
        if (text != kBootCfg && text != kFixed) {
            EXPECT_EQ(text, "<missing>");
            EXPECT_EQ(Type(image, "/boot.new"), kFixed);
            EXPECT_EQ(Type(image, "/boot.old"), kBootCfg);
            ++between;
        }
        {
            Model model({image});
            CPartition* part = model.At(0, kBank);
            ASSERT_EQ(part->InitFileSystemData(), 0u);
            PhysicalMode on;
            uint32_t error = 0xDEAD;
            EXPECT_TRUE(Reg_FixVMWareEsxi(part, 1, &error));
            EXPECT_EQ(error, 0u);
            EXPECT_EQ(Type(image, "/boot.cfg"), kFixed);
            EXPECT_EQ(Type(image, "/boot.new"), "<missing>");
            EXPECT_TRUE(SameModule(image));
            EXPECT_TRUE(FsckClean(image, true));
        }
        if (whole) {
            break;
        }
        ASSERT_LT(k, 200);
    }
    // The sweep reached the moment between the two names.
    EXPECT_GT(between, 0);
}

}  // namespace
