// The boot manager on disk images laid out by sfdisk and sgdisk: what each
// call leaves in the sectors (checked with sfdisk -d and cmp), the options,
// the disks it must refuse, and power cuts during install and uninstall.
#include "winfix/boot_manager.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "core/api/result_codes.h"
#include "ntsearch_support.h"
#include "stub1/base_obj.h"
#include "stub1/disk.h"
#include "stub1/part.h"
#include "testing/sha256.h"
#include "testing/tools.h"
#include "vozd/src/manager/vozd_api.h"

namespace {

using nt_test::Model;
using nt_test::PhysicalMode;
using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;
using plat::testing::Sha256Of;
using Bytes = std::vector<uint8_t>;

// A field of a packed record, copied: the comparisons bind references.
template <class T>
T Val(T v) {
    return v;
}

constexpr uint32_t kTagAt = 5000;
constexpr uint64_t kCodeValue = 0x1122334455667788ull;
constexpr uint32_t kDiskSignature = 0x1BADCAFE;

Bytes ReadAt(const std::string& path, uint64_t offset, size_t length) {
    Bytes out(length, 0);
    std::ifstream f(path, std::ios::binary);
    f.seekg(std::streamoff(offset));
    f.read(reinterpret_cast<char*>(out.data()), std::streamsize(length));
    EXPECT_EQ(size_t(f.gcount()), length) << path;
    return out;
}

void WriteAt(const std::string& path, uint64_t offset, const Bytes& data) {
    std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(std::streamoff(offset));
    f.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    ASSERT_TRUE(f.good()) << path;
}

void WriteFile(const std::string& path, const Bytes& data) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

// The checksum as the boot manager's format defines it, written apart from
// the code under test.
uint32_t FormatChecksum(const uint8_t* s) {
    uint32_t sum = 0;
    for (int i = 0; i < 128; ++i) {
        const int at = i * 4;
        const bool zero = (at >= 424 && at < 432) || (at >= 446 && at < 510);
        sum += zero ? 0 : base::LoadLe32(s + at);
        sum = sum << 1 | sum >> 31;
    }
    return sum;
}

// The MBR code file: 512 bytes of filler (only the last 512 count), then
// the code sector with its own flags, value and marker.
Bytes MbrCode(uint8_t seed, uint16_t flags) {
    Bytes file(1024, 0xCC);
    uint8_t* s = file.data() + 512;
    for (int i = 0; i < 416; ++i) {
        s[i] = uint8_t(i * 7 + seed);
    }
    base::StoreLe64(s + 416, kCodeValue);
    std::memset(s + 424, 0xEE, 8);
    base::StoreLe16(s + 432, flags);
    std::memset(s + 434, 0xFF, 10);
    base::StoreLe16(s + 444, 0xBEEF);
    std::memset(s + 446, 0xDD, 64);
    s[510] = 0x55;
    s[511] = 0xAA;
    return file;
}

// The main program: a pattern with the alternate-parameters tag at kTagAt
// holding 100 ticks.
Bytes Program(size_t size, bool tag = true) {
    Bytes file(size);
    for (size_t i = 0; i < size; ++i) {
        file[i] = uint8_t(i * 13 + 1);
    }
    if (tag && size > kTagAt + 93) {
        std::memcpy(file.data() + kTagAt, "AlT_sIgN", 8);
        base::StoreLe16(file.data() + kTagAt + 8, 100);
        base::StoreLe16(file.data() + kTagAt + 10, 3);
        file[kTagAt + 12] = 0x3B;
        std::memset(file.data() + kTagAt + 13, 0, 80);
        std::memcpy(file.data() + kTagAt + 13, "Press F1", 8);
    }
    return file;
}

class BootManager : public ::testing::Test {
protected:
    void SetUp() override {
        ORV_REQUIRE_TOOL("sfdisk", "sgdisk", "cmp", "truncate", "dd");
        m_pause = g_bootManInitPause;
        g_bootManInitPause = -1;
        m_mbrCom = m_dir / "mbr.com";
        m_bootCom = m_dir / "boot.com";
        WriteFile(m_mbrCom, MbrCode(1, 0x0008));
        WriteFile(m_bootCom, Program(kBootManProgramBytes));
    }
    void TearDown() override { g_bootManInitPause = m_pause; }

    // An MBR disk image laid out by an sfdisk script, the sectors before the
    // first partition filled with a pattern so that any write there shows.
    // sfdisk stores the script's sector numbers as they are, so a table for
    // 4096-byte sectors is written and read the same way.
    std::string MbrImage(const std::string& name, const std::string& table,
                         uint32_t sectorSize = 512, uint32_t mib = 32) {
        const std::string image = m_dir / name;
        std::string out;
        EXPECT_EQ(RunShell("rm -f " + Quote(image) + " && truncate -s " + std::to_string(mib) +
                               "M " + Quote(image) + " && printf '%s' " + Quote(table) +
                               " | sfdisk -q " + Quote(image),
                           &out),
                  0)
            << out;
        Bytes gap(size_t(62) * sectorSize);
        for (size_t i = 0; i < gap.size(); ++i) {
            gap[i] = uint8_t(i * 31 + 5);
        }
        WriteAt(image, sectorSize, Bytes(gap.begin() + sectorSize, gap.end()));
        return image;
    }
    std::string PlainMbr(uint32_t sectorSize = 512) {
        const uint64_t first = sectorSize == 512 ? 2048 : 256;
        return MbrImage("disk" + std::to_string(sectorSize) + ".img",
                        "label: dos\nlabel-id: 0x1badcafe\nstart=" + std::to_string(first) +
                            ", size=" + std::to_string(first * 4) + ", type=c, bootable\nstart=" +
                            std::to_string(first * 5) + ", type=83\n",
                        sectorSize);
    }
    std::string Dump(const std::string& image) {
        std::string out;
        EXPECT_EQ(RunShellStdout("sfdisk -d " + Quote(image), &out), 0);
        // The dump names the image file; only the table matters.
        for (size_t at; (at = out.find(image)) != std::string::npos;) {
            out.replace(at, image.size(), "IMG");
        }
        return out;
    }
    // cmp of `count` sectors of two images from sector `a` and `b`.
    bool SameSectors(const std::string& x, uint64_t a, const std::string& y, uint64_t b,
                     uint64_t count, uint32_t sectorSize = 512) {
        const std::string ss = std::to_string(sectorSize);
        const std::string n = std::to_string(count);
        const std::string ax = m_dir / "cmp_a";
        const std::string by = m_dir / "cmp_b";
        const std::string cmd = "dd if=" + Quote(x) + " of=" + Quote(ax) + " bs=" + ss +
                                " skip=" + std::to_string(a) + " count=" + n +
                                " status=none && dd if=" + Quote(y) + " of=" + Quote(by) +
                                " bs=" + ss + " skip=" + std::to_string(b) + " count=" + n +
                                " status=none && cmp -s " + Quote(ax) + " " + Quote(by);
        return RunShell(cmd) == 0;
    }
    // cmp of everything after the boot manager's sectors.
    bool SameAfterBootManager(const std::string& x, const std::string& y, uint32_t sectorSize) {
        const uint64_t skip = (BootManLastSector(sectorSize) + 1) * sectorSize;
        return RunShell("cmp -s -i " + std::to_string(skip) + " " + Quote(x) + " " + Quote(y)) == 0;
    }
    std::string Copy(const std::string& image, const std::string& name) {
        const std::string to = m_dir / name;
        EXPECT_EQ(RunShell("cp " + Quote(image) + " " + Quote(to)), 0);
        return to;
    }
    // The install act's sequence of calls.
    uint32_t Install(CDisk* disk, const __BOOTMAN_ALT_PARAMS* alt = nullptr,
                     uint16_t flags = 0x0100) {
        uint32_t r = InstallMbrCom(nullptr, m_mbrCom.c_str(), disk, 1, flags);
        if (r == kBootManExists) {
            r = 0;
        }
        if (r == 0) {
            r = InstallBootCom(nullptr, m_bootCom.c_str(), disk, alt);
        }
        if (r == 0) {
            r = InitBootMan(disk);
        }
        return r;
    }

    plat::testing::TempDir m_dir;
    std::string m_mbrCom;
    std::string m_bootCom;
    int m_pause = 2;
};

// Install and uninstall on disks of 512- and 4096-byte sectors: the table
// never changes, sector 1 keeps the old MBR, the program and both areas sit
// where the layout says, nothing past them is touched, and the uninstall
// gives back sector 0 byte for byte.
TEST_F(BootManager, InstallKeepsTheTableAndUninstallGivesSectorZeroBack) {
    for (uint32_t ss : {512u, 4096u}) {
        SCOPED_TRACE(ss);
        const std::string image = PlainMbr(ss);
        const std::string before = Copy(image, "before.img");
        const std::string table = Dump(image);
        Model model({image}, ss);
        CDisk* disk = model.Disk(0);
        ASSERT_NE(disk, nullptr);
        ASSERT_EQ(disk->GetSectorSize(), ss);
        PhysicalMode on;
        ASSERT_EQ(Install(disk), 0u);

        EXPECT_EQ(Dump(image), table);
        EXPECT_TRUE(SameSectors(image, 1, before, 0, 1, ss)) << "sector 1 is the old MBR";
        const Bytes s0 = ReadAt(image, 0, ss);
        const Bytes code = MbrCode(1, 0x0008);
        EXPECT_TRUE(std::equal(s0.begin(), s0.begin() + 424, code.begin() + 512));
        EXPECT_EQ(base::LoadLe32(s0.data() + 424), FormatChecksum(s0.data()));
        EXPECT_EQ(base::LoadLe32(s0.data() + 428), FormatChecksum(ReadAt(before, 0, 512).data()));
        EXPECT_EQ(base::LoadLe16(s0.data() + 432), 0x0108);
        EXPECT_EQ(base::LoadLe16(s0.data() + 434), 0);
        EXPECT_EQ(base::LoadLe32(s0.data() + 436), kBootManMbrSignature);
        EXPECT_EQ(base::LoadLe32(s0.data() + 440), kDiskSignature);
        EXPECT_EQ(base::LoadLe16(s0.data() + 444), 0xBEEF);
        EXPECT_TRUE(SameSectors(image, 0, before, 0, 1, ss) == false);
        EXPECT_EQ(ReadAt(image, 446, 66), ReadAt(before, 446, 66)) << "table and marker kept";
        if (ss > 512) {
            EXPECT_EQ(ReadAt(image, 512, ss - 512), ReadAt(before, 512, ss - 512));
        }

        // The program from sector 2; in a 4096-byte disk sectors 2 to 6.
        EXPECT_EQ(ReadAt(image, 2 * ss, kBootManProgramBytes), Program(kBootManProgramBytes));
        const uint64_t programEnd = 2 * ss + kBootManProgramBytes;
        const uint64_t gapEnd = 58 * uint64_t(ss);
        EXPECT_EQ(ReadAt(image, programEnd, gapEnd - programEnd),
                  ReadAt(before, programEnd, gapEnd - programEnd));
        const Bytes area = ReadAt(image, 58 * uint64_t(ss), 1024);
        EXPECT_EQ(base::LoadLe32(area.data()), kBootManOptionsMagic);
        EXPECT_NEAR(double(base::LoadLe32(area.data() + 4)), double(time(nullptr)), 30);
        EXPECT_EQ(area[8], 0);
        EXPECT_EQ(base::LoadLe16(area.data() + 9), 0);
        EXPECT_EQ(base::LoadLe16(area.data() + 11), 0xFFFF);
        EXPECT_EQ(base::LoadLe16(area.data() + 13), 0xFFFE);
        EXPECT_EQ(Bytes(area.begin() + 15, area.end()), Bytes(1024 - 15, 0));
        const Bytes second = ReadAt(image, 60 * uint64_t(ss), 1024);
        EXPECT_EQ(base::LoadLe32(second.data()), kBootManSecondAreaMagic);
        EXPECT_EQ(Bytes(second.begin() + 4, second.end()), Bytes(1020, 0));
        if (ss == 512) {
            EXPECT_TRUE(SameSectors(image, 42, before, 42, 16)) << "sectors 42 to 57 stay";
        }
        EXPECT_TRUE(SameAfterBootManager(image, before, ss));

        ASSERT_EQ(UnInstallBootMan(disk), 0u);
        EXPECT_TRUE(SameSectors(image, 0, before, 0, 1, ss)) << "cmp of sector 0";
        EXPECT_EQ(Dump(image), table);
    }
}

// With force 0 an intact boot manager stays as it is (0x11104, nothing
// written); with force 1 its MBR is replaced, sector 1 is left alone, and
// the uninstall still gives back the MBR from before the first install.
TEST_F(BootManager, ReinstallWithAndWithoutForce) {
    const std::string image = PlainMbr();
    const std::string before = Copy(image, "before.img");
    Model model({image});
    CDisk* disk = model.Disk(0);
    ASSERT_NE(disk, nullptr);
    PhysicalMode on;
    ASSERT_EQ(Install(disk), 0u);
    const std::string installed = Sha256Of(image);
    EXPECT_EQ(InstallMbrCom(nullptr, m_mbrCom.c_str(), disk, 0, 0), kBootManExists);
    EXPECT_EQ(Sha256Of(image), installed);

    WriteFile(m_mbrCom, MbrCode(9, 0x0001));
    ASSERT_EQ(InstallMbrCom(nullptr, m_mbrCom.c_str(), disk, 1, 0), 0u);
    EXPECT_TRUE(SameSectors(image, 1, before, 0, 1)) << "sector 1 untouched";
    const Bytes s0 = ReadAt(image, 0, 512);
    EXPECT_EQ(s0[0], uint8_t(9));
    EXPECT_EQ(base::LoadLe16(s0.data() + 432), 0x0001) << "the new file's flags only";
    EXPECT_EQ(base::LoadLe32(s0.data() + 424), FormatChecksum(s0.data()));
    // A second forced install over the first forced one.
    ASSERT_EQ(InstallMbrCom(nullptr, m_mbrCom.c_str(), disk, 1, 0), 0u);
    EXPECT_TRUE(SameSectors(image, 1, before, 0, 1));

    ASSERT_EQ(UnInstallBootMan(disk), 0u);
    EXPECT_TRUE(SameSectors(image, 0, before, 0, 1));
    // Nothing left to uninstall: refused, nothing written.
    const std::string plain = Sha256Of(image);
    EXPECT_EQ(UnInstallBootMan(disk), kBootManMissing);
    EXPECT_EQ(Sha256Of(image), plain);
}

// The main program may be 20480 bytes, not one more; a shorter one is
// padded with zeros; a program without the tag is written unchanged.
TEST_F(BootManager, ProgramSizeLimit) {
    const std::string image = PlainMbr();
    Model model({image});
    CDisk* disk = model.Disk(0);
    ASSERT_NE(disk, nullptr);
    PhysicalMode on;
    const std::string before = Sha256Of(image);
    WriteFile(m_bootCom, Program(kBootManProgramBytes + 1));
    EXPECT_EQ(InstallBootCom(nullptr, m_bootCom.c_str(), disk, nullptr), api::kEngRead);
    EXPECT_EQ(Sha256Of(image), before);

    __BOOTMAN_ALT_PARAMS alt{};
    alt.AltSec = 10;
    WriteFile(m_bootCom, Program(3000, false));
    ASSERT_EQ(InstallBootCom(nullptr, m_bootCom.c_str(), disk, &alt), 0u);
    Bytes expected = Program(3000, false);
    expected.resize(kBootManProgramBytes, 0);
    EXPECT_EQ(ReadAt(image, 1024, kBootManProgramBytes), expected);

    WriteFile(m_bootCom, Program(kBootManProgramBytes));
    ASSERT_EQ(InstallBootCom(nullptr, m_bootCom.c_str(), disk, &alt), 0u);
    const Bytes written = ReadAt(image, 1024, kBootManProgramBytes);
    EXPECT_EQ(base::LoadLe16(written.data() + kTagAt + 8), 180) << "10 seconds as ticks";
    EXPECT_EQ(Bytes(written.begin() + kTagAt + 13, written.begin() + kTagAt + 93), Bytes(80, 0))
        << "an empty message clears the old one";
}

// Options written and read back: tri-state fields, the value, the
// selection and the alternate parameters (seconds stored as ticks); the
// checksums stay valid and the uninstall still works afterwards.
TEST_F(BootManager, OptionsRoundTrip) {
    const std::string image = PlainMbr();
    const std::string before = Copy(image, "before.img");
    Model model({image});
    CDisk* disk = model.Disk(0);
    ASSERT_NE(disk, nullptr);
    PhysicalMode on;
    ASSERT_EQ(Install(disk, nullptr, 0x0004), 0u);

    __BOOTMANAGER_OPTIONS got{};
    ASSERT_EQ(GetBootManOptions(disk, &got), 0u);
    EXPECT_EQ(Val(got.Selection), 0xFFFF);
    EXPECT_EQ(Val(got.OptValue), kCodeValue);
    EXPECT_EQ(Val(got.OptC), kBootManOptionSet) << "flag 0x0004 from the installer";
    for (uint32_t v : {Val(got.OptA), Val(got.OptB), Val(got.OptD), Val(got.OptE), Val(got.OptF),
                       Val(got.OptG)}) {
        EXPECT_EQ(v, kBootManOptionClear);
    }
    EXPECT_EQ(Val(got.Alt.AltSec), 5) << "100 ticks";
    EXPECT_EQ(Val(got.Alt.AltShift), 3);
    EXPECT_EQ(Val(got.Alt.AltKey), 0x3B);
    EXPECT_STREQ(got.Alt.AltMes, "Press F1");

    __BOOTMANAGER_OPTIONS set = got;
    set.OptA = kBootManOptionSet;
    set.OptB = kBootManOptionSet;
    set.OptC = 0;  // unchanged
    set.OptD = 7;  // unchanged
    set.OptE = kBootManOptionSet;
    set.OptF = kBootManOptionClear;
    set.OptG = kBootManOptionSet;
    set.Selection = 3;
    set.OptValue = 0x0102030405060708ull;
    set.Alt.AltSec = 10;
    set.Alt.AltShift = 0x0C;
    set.Alt.AltKey = 0x44;
    std::memset(set.Alt.AltMes, 0, sizeof set.Alt.AltMes);
    std::strcpy(set.Alt.AltMes, "Recovery: F10");
    const Bytes saved = ReadAt(image, 512, 512);
    ASSERT_EQ(SetBootManOptions(disk, &set), 0u);

    const Bytes s0 = ReadAt(image, 0, 512);
    EXPECT_EQ(base::LoadLe32(s0.data() + 424), FormatChecksum(s0.data()));
    EXPECT_EQ(base::LoadLe16(s0.data() + 432), 0x0008 | 0x0004 | 0x0002 | 0x0010 | 0x0001 | 0x0400);
    EXPECT_EQ(base::LoadLe64(s0.data() + 416), 0x0102030405060708ull);
    EXPECT_EQ(ReadAt(image, 512, 512), saved);
    EXPECT_EQ(base::LoadLe16(ReadAt(image, 1024 + kTagAt + 8, 2).data()), 180);
    EXPECT_EQ(base::LoadLe16(ReadAt(image, 58 * 512 + 11, 2).data()), 3);

    __BOOTMANAGER_OPTIONS again{};
    ASSERT_EQ(GetBootManOptions(disk, &again), 0u);
    EXPECT_EQ(Val(again.OptA), kBootManOptionSet);
    EXPECT_EQ(Val(again.OptB), kBootManOptionSet);
    EXPECT_EQ(Val(again.OptC), kBootManOptionSet);
    EXPECT_EQ(Val(again.OptD), kBootManOptionClear);
    EXPECT_EQ(Val(again.OptE), kBootManOptionSet);
    EXPECT_EQ(Val(again.OptF), kBootManOptionClear);
    EXPECT_EQ(Val(again.OptG), kBootManOptionSet);
    EXPECT_EQ(Val(again.Selection), 3);
    EXPECT_EQ(Val(again.OptValue), 0x0102030405060708ull);
    EXPECT_EQ(Val(again.Alt.AltSec), 10);
    EXPECT_EQ(Val(again.Alt.AltShift), 0x0C);
    EXPECT_EQ(Val(again.Alt.AltKey), 0x44);
    EXPECT_STREQ(again.Alt.AltMes, "Recovery: F10");

    ASSERT_EQ(UnInstallBootMan(disk), 0u);
    EXPECT_TRUE(SameSectors(image, 0, before, 0, 1));
}

// A boot manager whose MBR another tool rewrote, or whose options area is
// gone, has no options: both calls answer 0x11105 and nothing is written.
// An uninstall on a disk that never had the boot manager (sector 1 empty,
// whose checksum a zero field would match) leaves the MBR alone.
TEST_F(BootManager, ForeignMbrHasNoBootManager) {
    const std::string image = PlainMbr();
    Model model({image});
    CDisk* disk = model.Disk(0);
    ASSERT_NE(disk, nullptr);
    PhysicalMode on;
    WriteAt(image, 512, Bytes(512, 0));
    std::string plain = Sha256Of(image);
    __BOOTMANAGER_OPTIONS o{};
    EXPECT_EQ(UnInstallBootMan(disk), kBootManMissing);
    EXPECT_EQ(GetBootManOptions(disk, &o), kBootManMissing);
    EXPECT_EQ(SetBootManOptions(disk, &o), kBootManMissing);
    EXPECT_EQ(Sha256Of(image), plain);

    ASSERT_EQ(Install(disk), 0u);
    // Another tool's boot code over the first 440 bytes; table kept.
    WriteAt(image, 0, Bytes(440, 0x90));
    const std::string rewritten = Sha256Of(image);
    EXPECT_EQ(GetBootManOptions(disk, &o), kBootManMissing);
    EXPECT_EQ(SetBootManOptions(disk, &o), kBootManMissing);
    EXPECT_EQ(UnInstallBootMan(disk), kBootManMissing);
    EXPECT_EQ(Sha256Of(image), rewritten);

    // The MBR intact but the options area wiped.
    ASSERT_EQ(Install(disk), 0u);
    WriteAt(image, 58 * 512, Bytes(4, 0));
    const std::string wiped = Sha256Of(image);
    EXPECT_EQ(GetBootManOptions(disk, &o), kBootManMissing);
    EXPECT_EQ(SetBootManOptions(disk, &o), kBootManMissing);
    EXPECT_EQ(Sha256Of(image), wiped);
}

// GPT, hybrid and dynamic disks, and MBR disks whose first partition lies
// where the boot manager writes, are refused by every writing call with
// nothing written.
TEST_F(BootManager, RefusedDisksAreNotWritten) {
    struct Case {
        const char* name;
        std::string command;  // makes the image
        uint32_t code;
    };
    const std::string base = m_dir / "refused.img";
    const std::string make = "rm -f " + Quote(base) + " && truncate -s 32M " + Quote(base);
    const std::string sfdisk = " && printf '%s' ";
    const Case cases[] = {
        {"gpt", make + " && sgdisk -o -n 1:2048:+4M -t 1:0700 " + Quote(base), 0x11009},
        {"hybrid",
         make + " && sgdisk -o -n 1:2048:+4M -t 1:0700 " + Quote(base) +
             " && sgdisk -n 2:0:+4M -h 1 " + Quote(base),
         0x11009},
        {"dynamic",
         make + sfdisk + Quote("label: dos\nstart=2048, size=8192, type=42\n") + " | sfdisk -q " +
             Quote(base),
         0x11009},
        {"low partition",
         make + sfdisk + Quote("label: dos\nstart=61, size=8192, type=c\n") + " | sfdisk -q " +
             Quote(base),
         0x1111F},
        {"low logical",
         make + sfdisk +
             Quote("label: dos\nstart=2048, size=8192, type=c\nstart=40, size=1000, type=83\n") +
             " | sfdisk -q --no-reread " + Quote(base),
         0x1111F},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        if (RunShell(c.command, &out) != 0) {
            // sfdisk may refuse an overlapping or misordered layout itself.
            ASSERT_STREQ(c.name, "low logical") << out;
            continue;
        }
        const std::string hash = Sha256Of(base);
        Model model({base});
        CDisk* disk = model.Disk(0);
        ASSERT_NE(disk, nullptr);
        PhysicalMode on;
        EXPECT_EQ(BootManCheckDisk(disk), c.code);
        EXPECT_EQ(InstallMbrCom(nullptr, m_mbrCom.c_str(), disk, 1, 0), c.code);
        EXPECT_EQ(InstallBootCom(nullptr, m_bootCom.c_str(), disk, nullptr), c.code);
        EXPECT_EQ(InitBootMan(disk), c.code);
        EXPECT_EQ(Sha256Of(base), hash);
    }
    // No disk at all.
    EXPECT_EQ(InstallMbrCom(nullptr, m_mbrCom.c_str(), nullptr, 1, 0), 0x11009u);
    EXPECT_EQ(InitBootMan(nullptr), 0x11009u);
    EXPECT_EQ(UnInstallBootMan(nullptr), 0x11009u);
    __BOOTMANAGER_OPTIONS o{};
    EXPECT_EQ(GetBootManOptions(nullptr, &o), 0x11009u);
}

// Host code files are named by absolute paths only; a missing or short
// file is refused before anything is written.
TEST_F(BootManager, CodeFilesMustBeAbsoluteAndWhole) {
    const std::string image = PlainMbr();
    Model model({image});
    CDisk* disk = model.Disk(0);
    ASSERT_NE(disk, nullptr);
    PhysicalMode on;
    const std::string hash = Sha256Of(image);
    WriteFile(m_dir / "short.com", Bytes(100, 1));
    struct Case {
        std::string path;
        uint32_t code;
    };
    const Case cases[] = {
        {"mbr.com", api::kEngCannotOpen},
        {"./mbr.com", api::kEngCannotOpen},
        {"", api::kEngCannotOpen},
        {m_dir / "missing.com", api::kEngCannotOpen},
        {m_dir / "short.com", api::kEngRead},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(InstallMbrCom(nullptr, c.path.c_str(), disk, 1, 0), c.code);
        if (c.code == api::kEngCannotOpen) {
            EXPECT_EQ(InstallBootCom(nullptr, c.path.c_str(), disk, nullptr), c.code);
        }
    }
    EXPECT_EQ(InstallMbrCom(nullptr, nullptr, disk, 1, 0), api::kEngCannotOpen);
    EXPECT_EQ(Sha256Of(image), hash);
}

// The code files read from a FAT volume of the disk through the
// file-system library.
TEST_F(BootManager, CodeFilesFromAVolume) {
    ORV_REQUIRE_TOOL("mkfs.fat", "mcopy");
    const std::string image = PlainMbr();
    const std::string before = Copy(image, "before.img");
    std::string out;
    ASSERT_EQ(RunShell("mkfs.fat -F 16 -s 1 --offset 2048 " + Quote(image) +
                           " 4096 >/dev/null && " + "mmd -i " + Quote(image + "@@1048576") +
                           " ::/bm && mcopy -i " + Quote(image + "@@1048576") + " " +
                           Quote(m_mbrCom) + " " + Quote(m_bootCom) + " ::/bm/",
                       &out),
              0)
        << out;
    ASSERT_EQ(RunShell("cp " + Quote(image) + " " + Quote(before)), 0);
    // Other code in the host's copies: the volume's must be the ones used.
    WriteFile(m_mbrCom, MbrCode(77, 0));
    Model model({image});
    CPartition* part = model.At(0, 2048);
    ASSERT_NE(part, nullptr);
    ASSERT_EQ(part->InitFileSystemData(), 0u);
    PhysicalMode on;
    api::IDeviceRWBlock* block = part->GetVolumeRWBlock(1, 0);
    ASSERT_NE(block, nullptr);
    VOZD::CVOZD* mounted = nullptr;
    ASSERT_EQ(VOZDOpenVolume(block, &mounted), api::kOk);
    CDisk* disk = model.Disk(0);
    EXPECT_EQ(InstallMbrCom(block, "/bm/mbr.com", disk, 1, 0), 0u);
    EXPECT_EQ(InstallBootCom(block, "/bm/boot.com", disk, nullptr), 0u);
    EXPECT_EQ(InstallMbrCom(block, "/bm/none.com", disk, 1, 0), api::kEngCannotOpen);
    VOZDCloseVolume(mounted);
    part->ReleaseVolumeRWBlock();
    const Bytes code = MbrCode(1, 0x0008);
    EXPECT_TRUE(
        std::equal(code.begin() + 512, code.begin() + 512 + 416, ReadAt(image, 0, 416).begin()));
    EXPECT_EQ(ReadAt(image, 1024, kBootManProgramBytes), Program(kBootManProgramBytes));
    EXPECT_TRUE(SameSectors(image, 1, before, 0, 1));
}

// In virtual mode every call checks and answers, and the disk stays as it
// was.
TEST_F(BootManager, VirtualModeWritesNothing) {
    const std::string image = PlainMbr();
    Model model({image});
    CDisk* disk = model.Disk(0);
    ASSERT_NE(disk, nullptr);
    {
        PhysicalMode on;
        ASSERT_EQ(Install(disk), 0u);
    }
    const std::string hash = Sha256Of(image);
    PhysicalMode off(0);
    EXPECT_EQ(Install(disk), 0u);
    __BOOTMANAGER_OPTIONS o{};
    ASSERT_EQ(GetBootManOptions(disk, &o), 0u);
    o.OptA = kBootManOptionSet;
    o.Alt.AltSec = 30;
    EXPECT_EQ(SetBootManOptions(disk, &o), 0u);
    EXPECT_EQ(UnInstallBootMan(disk), 0u);
    EXPECT_EQ(Sha256Of(image), hash);
}

// The device cut after each write in turn, during install and during
// uninstall: the partition table is what sfdisk showed before, and a rerun
// of the same call sequence finishes with the full result.
TEST_F(BootManager, CutsDuringInstallAndUninstall) {
    const std::string pristine = PlainMbr();
    const std::string table = Dump(pristine);
    for (int k = 0;; ++k) {
        SCOPED_TRACE("install cut after write " + std::to_string(k));
        const std::string image = Copy(pristine, "cut.img");
        bool done = false;
        {
            Model model({image});
            CDisk* disk = model.Disk(0);
            ASSERT_NE(disk, nullptr);
            PhysicalMode on;
            model.Device(0)->writeBudget = k;
            done = Install(disk) == 0;
            model.Device(0)->writeBudget = -1;
            EXPECT_EQ(Dump(image), table);
            if (!done) {
                ASSERT_EQ(Install(disk), 0u) << "the rerun";
            }
        }
        // A fresh model of what the disk now holds.
        Model model({image});
        CDisk* disk = model.Disk(0);
        ASSERT_NE(disk, nullptr);
        EXPECT_EQ(Dump(image), table);
        EXPECT_TRUE(SameSectors(image, 1, pristine, 0, 1));
        __BOOTMANAGER_OPTIONS o{};
        EXPECT_EQ(GetBootManOptions(disk, &o), 0u);
        EXPECT_EQ(ReadAt(image, 1024, kBootManProgramBytes), Program(kBootManProgramBytes));
        PhysicalMode on;
        ASSERT_EQ(UnInstallBootMan(disk), 0u);
        EXPECT_TRUE(SameSectors(image, 0, pristine, 0, 1));
        if (done) {
            break;
        }
        ASSERT_LT(k, 20);
    }

    // Uninstall's one write cut, then the rerun.
    const std::string image = Copy(pristine, "cut.img");
    Model model({image});
    CDisk* disk = model.Disk(0);
    ASSERT_NE(disk, nullptr);
    PhysicalMode on;
    ASSERT_EQ(Install(disk), 0u);
    model.Device(0)->writeBudget = 0;
    EXPECT_NE(UnInstallBootMan(disk), 0u);
    model.Device(0)->writeBudget = -1;
    EXPECT_EQ(Dump(image), table);
    ASSERT_EQ(UnInstallBootMan(disk), 0u);
    EXPECT_TRUE(SameSectors(image, 0, pristine, 0, 1));
    EXPECT_EQ(Dump(image), table);
}

}  // namespace
