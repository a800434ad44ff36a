// orv_refs boot and sums against real data: boot sectors written from the
// layout, images of other file systems made by their own tools (refused and
// left unchanged), and checksums recomputed with python3-crcmod.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/testing/tools.h"
#include "vozd/src/refs/refs_boot.h"

#ifndef ORV_REFS_PATH
#define ORV_REFS_PATH ""
#endif

namespace {

using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;
using plat::testing::TempDir;

const char* const kPython = "/usr/bin/python3";

// Each test asserts that this path is not empty before it runs a command with it.
std::string Driver() {
    return ORV_REFS_PATH;
}

// Exit status of `orv_refs ARGS`, its standard output in *out.
int RunDriver(const std::string& args, std::string* out) {
    // Only the driver path is quoted here. `args` goes to the shell as it stands, so callers must
    // quote the image paths they put in it.
    const int status = RunShellStdout(Quote(Driver()) + " " + args, out);
    return status;
}

std::string Sha256(const std::string& path) {
    std::string out;
    RunShellStdout("sha256sum " + Quote(path), &out);
    // sha256sum prints 64 hex digits and then the file name. Only the digest is kept, for
    // comparing an image before and after a run.
    return out.substr(0, 64);
}

// A sparse image of `bytes` with a boot sector as the 1.x formatter writes it.
void WriteBootImage(const std::string& path, uint64_t bytes, uint8_t major, bool damage) {
    // The alignment lets the RefsBoot view below read and write its wide fields in place. The zero
    // fill covers every field not set here, and the checksum takes those bytes in as well.
    alignas(8) uint8_t sector[512] = {};
    std::memcpy(sector + 3, "ReFS", 4);
    std::memcpy(sector + 0x10, "FSRS", 4);
    auto* boot = reinterpret_cast<VOZD::RefsBoot*>(sector);
    boot->BootSize = 512;
    // A 64 MiB image gives 67108864 / 512 = 131072 sectors.
    boot->SectorsPerVolume = bytes / 512;
    boot->BytesPerSector = 512;
    // 128 sectors of 512 bytes make a 64 KiB cluster.
    boot->SectorsPerCluster = 128;
    boot->MajorVersion = major;
    boot->MinorVersion = 2;
    boot->SerialNumber = 0xABCDEF;
    // Must come after the fields above, since a later change to a summed field would make the
    // stored value stale.
    boot->BootCheckSum = boot->CheckSum(512);
    if (damage) {
        // The flip comes after the checksum is stored, so the signatures still match and the
        // refusal is about the checksum alone.
        sector[0x40] ^= 1;
    }
    std::string data(reinterpret_cast<const char*>(sector), sizeof(sector));
    ASSERT_TRUE(plat::testing::WriteFile(path, data));
    // Only the 512-byte sector is written as data. truncate extends the file to `bytes` with a
    // hole that reads as zeros. A failed ASSERT here returns from this helper only, not from the
    // test that called it.
    ASSERT_EQ(RunShell("truncate -s " + std::to_string(bytes) + " " + Quote(path)), 0);
}

TEST(OrvRefsBoot, SectorsFromTheLayout) {
    ORV_REQUIRE_TOOL("truncate", "sha256sum");
    ASSERT_FALSE(Driver().empty());
    TempDir dir;
    struct Case {
        uint8_t major;
        bool damage;
        int status;
        const char* output;
    };
    // Status 0 goes with an accepted major version and 1 with a refusal. The text needs only to
    // occur somewhere in the output, because a refused image can draw lines from both the Refs1
    // and the Refs3 reader.
    const Case cases[] = {
        {1, false, 0, "accepted 1\n"},
        {3, false, 0, "accepted 3\n"},
        {2, false, 1, "Primary Refs3: Unknown version of Refs: 2.2, required 3"},
        {1, true, 1, "Primary Refs1: Invalid boot checksum"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.major) << (c.damage ? " damaged" : ""));
        const std::string image = dir / "refs.img";
        WriteBootImage(image, 64ull << 20, c.major, c.damage);
        // Hashed before and after the run, to show that `boot` changes nothing in the image,
        // whether it accepts or refuses it.
        const std::string before = Sha256(image);
        std::string out;
        EXPECT_EQ(RunDriver("boot " + Quote(image), &out), c.status);
        EXPECT_NE(out.find(c.output), std::string::npos) << out;
        EXPECT_EQ(Sha256(image), before);
    }
    // A volume that claims more sectors than the image holds.
    const std::string image = dir / "short.img";
    WriteBootImage(image, 64ull << 20, 1, false);
    // The cut leaves the boot sector and its checksum intact, so only the size can be at fault.
    // The message gives hexadecimal byte counts: 64 MiB is 4000000 and 32 MiB is 2000000.
    ASSERT_EQ(RunShell("truncate -s 32M " + Quote(image)), 0);
    std::string out;
    EXPECT_EQ(RunDriver("boot " + Quote(image), &out), 1);
    EXPECT_NE(out.find("bytes per refs volume 4000000 > bytes per rw 2000000"), std::string::npos)
        << out;
}

TEST(OrvRefsBoot, OtherFileSystemsAreRefusedAndUntouched) {
    struct Maker {
        const char* tool;
        const char* size;
        const char* command;  // IMG is the image path
    };
    // The -F of mke2fs and mkntfs makes them work on a plain file instead of a block device. Each
    // command must contain IMG, which the loop replaces with the quoted image path.
    const Maker makers[] = {
        {"mke2fs", "64M", "/usr/sbin/mke2fs -q -F -t ext4 IMG"},
        {"mkntfs", "64M", "/usr/sbin/mkntfs -q -F -f IMG"},
        {"mkfs.fat", "64M", "/usr/sbin/mkfs.fat IMG"},
        {"mkfs.exfat", "64M", "/usr/sbin/mkfs.exfat IMG"},
        {"mkfs.xfs", "512M", "/usr/sbin/mkfs.xfs -q -f IMG"},
        {"mkfs.btrfs", "256M", "/usr/sbin/mkfs.btrfs -q -f IMG"},
        {"mkapfs", "512M", "/usr/sbin/mkapfs IMG"},
    };
    ASSERT_FALSE(Driver().empty());
    for (const Maker& m : makers) {
        SCOPED_TRACE(m.tool);
        ORV_REQUIRE_TOOL((std::string("/usr/sbin/") + m.tool).c_str(), "truncate", "sha256sum");
        // A new directory for each tool, so no image carries leftovers of the file system made
        // before it.
        TempDir dir;
        const std::string image = dir / "fs.img";
        ASSERT_EQ(RunShell("truncate -s " + std::string(m.size) + " " + Quote(image)), 0);
        std::string command = m.command;
        // Replaces the first IMG only. A command without it would make find return npos and
        // replace throw.
        command.replace(command.find("IMG"), 3, Quote(image));
        std::string log;
        ASSERT_EQ(RunShell(command, &log), 0) << log;
        const std::string before = Sha256(image);
        std::string out;
        EXPECT_EQ(RunDriver("boot " + Quote(image), &out), 1) << out;
        // Both readers have to refuse by signature. Finding just one of the two lines would leave
        // open how the other reader judged the image.
        EXPECT_NE(out.find("Primary Refs1: Invalid boot signature"), std::string::npos) << out;
        EXPECT_NE(out.find("Primary Refs3: Invalid boot signature"), std::string::npos) << out;
        EXPECT_EQ(Sha256(image), before);
    }
}

// One CRC a line per 16 KiB chunk, as crcmod computes it.
std::string CrcmodSums(const std::string& file, bool crc64) {
    // crcmod wants the polynomial with its leading 1 bit, hence 65 and 33 bits. Its initCrc is the
    // CRC of empty input, so 0 together with an all-ones xorOut starts the register at all ones.
    // The output is padded to 16 or 8 digits so that it can be compared as text with the driver's
    // lines.
    const std::string script =
        "import sys, crcmod\n"
        "f = crcmod.mkCrcFun(0x1AD93D23594C93659, initCrc=0, rev=True, xorOut=2**64-1) if "
        "sys.argv[2] == 'crc64' "
        "else crcmod.mkCrcFun(0x11EDC6F41, initCrc=0, rev=True, xorOut=0xFFFFFFFF)\n"
        "d = open(sys.argv[1], 'rb').read()\n"
        "w = 16 if sys.argv[2] == 'crc64' else 8\n"
        "for i in range(0, len(d), 16384):\n"
        "    print('%0*x' % (w, f(d[i:i + 16384])))\n";
    std::string out;
    RunShellStdout(std::string(kPython) + " -c " + Quote(script) + " " + Quote(file) + " " +
                       (crc64 ? "crc64" : "crc32"),
                   &out);
    return out;
}

TEST(OrvRefsSums, EqualCrcmodPerChunk) {
    ORV_REQUIRE_TOOL(kPython);
    // The interpreter can be present without the module, so the import is tried separately.
    if (RunShell(std::string(kPython) + " -c 'import crcmod'") != 0) {
        ORV_TOOL_MISSING("python3-crcmod is not installed");
    }
    ASSERT_FALSE(Driver().empty());
    TempDir dir;
    // The published check values over "123456789".
    const std::string check = dir / "check";
    ASSERT_TRUE(plat::testing::WriteFile(check, "123456789"));
    std::string out;
    // Nine bytes are less than one 16 KiB chunk, so a single line is expected.
    ASSERT_EQ(RunDriver("sums 1 crc64 " + Quote(check), &out), 0);
    EXPECT_EQ(out, "ae8b14860a799888\n");
    ASSERT_EQ(RunDriver("sums 1 crc32 " + Quote(check), &out), 0);
    EXPECT_EQ(out, "e3069283\n");

    // Several chunks with a short tail, and an exact multiple.
    for (const char* size : {"57000", "65536"}) {
        SCOPED_TRACE(size);
        const std::string data = dir / "data";
        // Random data differs on each run, so the expected sums are computed from the file itself
        // and not stored here.
        ASSERT_EQ(RunShell(std::string("head -c ") + size + " /dev/urandom > " + Quote(data)), 0);
        for (bool crc64 : {true, false}) {
            ASSERT_EQ(
                RunDriver(std::string("sums 1 ") + (crc64 ? "crc64 " : "crc32 ") + Quote(data),
                          &out),
                0);
            const std::string expect = CrcmodSums(data, crc64);
            // 57000 bytes are three chunks of 16384 and a tail of 7848, and 65536 bytes are
            // exactly four, so both sizes give four lines. Counting them also shows that the
            // script really ran: otherwise two empty outputs would compare equal.
            EXPECT_EQ(std::count(expect.begin(), expect.end(), '\n'), 4);
            EXPECT_EQ(out, expect);
        }
    }
    // A first argument of 2 ends with status 2, distinct from the 1 that `boot` gives for a
    // refused image.
    EXPECT_EQ(RunDriver("sums 2 crc64 " + Quote(check), &out), 2);
}

}  // namespace
