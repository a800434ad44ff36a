// What orvimg writes, every reader sees alike: raw disks of awkward sizes
// converted to each format read back whole in qemu-img and in libvhdi or
// libvmdk; and damaged images are refused with a reason, at sizes on both
// sides of the smallest raw disk, their files untouched.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "image_test_kit.h"
#include "testing/tools.h"

namespace {

using plat::testing::Quote;
using plat::testing::ReadFile;
using plat::testing::RunShell;
using plat::testing::TempDir;
using plat::testing::WriteFile;

using imtest::kMiB;
using imtest::Orvimg;
using imtest::Pattern;
using imtest::Sha;

// The number in the first "(N bytes)" of a tool's output, or 0.
uint64_t BytesShown(const std::string& out) {
    const size_t at = out.find(" bytes)");
    const size_t open = at == std::string::npos ? at : out.rfind('(', at);
    return open == std::string::npos ? 0 : std::stoull(out.substr(open + 1, at - open - 1));
}

struct Format {
    const char* name;     // for the messages
    const char* convert;  // orvimg's options and format
    const char* qemu;     // qemu-img's format name
    const char* library;  // the other reader, or null
    bool check;           // qemu-img checks this format
};

constexpr Format kFormats[] = {
    {"VHD fixed", "-o vhd:type=fixed vhd", "vpc", "vhdiinfo", false},
    {"VHD dynamic", "-o vhd:type=dynamic vhd", "vpc", "vhdiinfo", false},
    {"VHDX", "vhdx", "vhdx", "vhdiinfo", true},
    {"VMDK monolithicSparse", "-o vmdk:type=monolithicSparse vmdk", "vmdk", "vmdkinfo", true},
    {"VMDK twoGbMaxExtentSparse", "-o vmdk:type=twoGbMaxExtentSparse vmdk", "vmdk", "vmdkinfo",
     true},
    {"VMDK streamOptimized", "-o vmdk:type=streamOptimized vmdk", "vmdk", "vmdkinfo", true},
    {"VDI", "vdi", "vdi", nullptr, true},
};

class ReadersAgreeTest : public ::testing::Test {
protected:
    std::string Path(const std::string& name) { return m_dir / name; }

    // A sparse raw disk of `bytes` with data at its start, across a grain
    // boundary from an odd offset, and in its last sector.
    std::string MakeSource(uint64_t bytes) {
        const std::string path = Path("s" + std::to_string(bytes) + ".raw");
        std::string out;
        EXPECT_EQ(RunShell("truncate -s " + std::to_string(bytes) + " " + Quote(path), &out), 0)
            << out;
        auto put = [&](uint64_t at, const std::string& data) {
            ASSERT_TRUE(WriteFile(Path("piece"), data));
            ASSERT_EQ(RunShell("dd if=" + Quote(Path("piece")) + " of=" + Quote(path) +
                                   " bs=1 seek=" + std::to_string(at) + " conv=notrunc status=none",
                               &out),
                      0)
                << out;
        };
        put(0, Pattern(3000, 1));
        put(4096, Pattern(200000 < bytes / 2 ? 200000 : bytes / 4, 2));
        put(bytes - 300, Pattern(300, 3));
        return path;
    }

    TempDir m_dir;
};

// Sizes: whole MiBs, 7 sectors past a MiB, 2 MiB, and 300 MiB and 7 sectors
// (a disk with a backup GPT in its last sectors) in every format we write.
TEST_F(ReadersAgreeTest, ConvertedSizesReadWhole) {
    ORV_REQUIRE_TOOL("qemu-img", "vhdiinfo", "vmdkinfo", "truncate", "dd");
    const uint64_t sizes[] = {4 * kMiB, kMiB + 7 * 512, 2 * kMiB, 300 * kMiB + 7 * 512};
    for (const uint64_t bytes : sizes) {
        const std::string raw = MakeSource(bytes);
        for (const Format& f : kFormats) {
            const std::string what = std::string(f.name) + " of " + std::to_string(bytes);
            RunShell("rm -f " + Quote(Path("t")) + "*");
            const std::string img = Path(std::string("t.") + f.qemu);
            std::string out;
            ASSERT_EQ(Orvimg(std::string("convert ") + f.convert + " raw:" + Quote(raw) + " " +
                                 Quote(img),
                             &out),
                      0)
                << what << out;
            if (f.check) {
                EXPECT_EQ(
                    RunShell(std::string("qemu-img check -f ") + f.qemu + " " + Quote(img), &out),
                    0)
                    << what << out;
            }
            // Extra sectors past the source (a geometry's) must be zeros.
            EXPECT_EQ(RunShell(std::string("qemu-img compare -f raw -F ") + f.qemu + " " +
                                   Quote(raw) + " " + Quote(img),
                               &out),
                      0)
                << what << out;
            ASSERT_EQ(RunShell(std::string("qemu-img info -f ") + f.qemu + " " + Quote(img), &out),
                      0)
                << out;
            const uint64_t qemuBytes = BytesShown(out);
            EXPECT_GE(qemuBytes, bytes) << what << out;
            if (f.library != nullptr) {
                ASSERT_EQ(RunShell(std::string(f.library) + " " + Quote(img), &out), 0)
                    << what << out;
                EXPECT_EQ(BytesShown(out), qemuBytes) << what << out;
            }
        }
    }
}

// Damaged images of each kind, small and beyond the smallest raw disk: each
// is refused with a sentence naming the fault, never opened as a raw disk,
// and no write reaches it.
TEST_F(ReadersAgreeTest, DamagedImagesRefusedWithAReason) {
    ORV_REQUIRE_TOOL("sha256sum");
    struct Damage {
        const char* what;
        const char* format;  // orvimg's options and format
        const char* ext;
        // Where the damage goes: an offset from the start, or from the end
        // when negative; the bytes written there.
        int64_t at;
        std::string bytes;
        const char* reason;  // a part of the sentence
    };
    const std::string one("\x01", 1);
    const std::string le4("\x04\0\0\0\0\0\0\0", 8);
    const std::string le24("\x18\0\0\0\0\0\0\0", 8);
    const std::string le0(8, '\0');
    const Damage damages[] = {
        {"fixed VHD footer checksum", "-o vhd:type=fixed vhd", "vhd", -512 + 67, one,
         "checksum is wrong"},
        {"dynamic VHD, both footers", "-o vhd:type=dynamic vhd", "vhd", 67, one,
         "checksum is wrong"},
        {"dynamic VHD header checksum", "-o vhd:type=dynamic vhd", "vhd", 512 + 39, one,
         "dynamic header"},
        {"VMDK grain size 4", "-o vmdk:type=monolithicSparse vmdk", "vmdk", 20, le4,
         "power of two above 8"},
        {"VMDK grain size 24", "-o vmdk:type=monolithicSparse vmdk", "vmdk", 20, le24,
         "power of two above 8"},
        {"VMDK grain size 0", "-o vmdk:type=monolithicSparse vmdk", "vmdk", 20, le0,
         "zero grain size"},
        {"VMDK extent past its file", "-o vmdk:type=monolithicSparse vmdk", "vmdk", 0, "",
         "larger than its sparse file"},
    };
    for (const uint64_t bytes : {4 * kMiB, 30 * kMiB}) {
        const std::string raw = Path("src.raw");
        std::string source(bytes, '\0');
        source.replace(0, 5000, Pattern(5000, 4));
        source.replace(bytes - 512, 512, Pattern(512, 5));
        ASSERT_TRUE(WriteFile(raw, source));
        for (const Damage& d : damages) {
            const std::string what = std::string(d.what) + " of " + std::to_string(bytes);
            const std::string img = Path(std::string("d.") + d.ext);
            std::string out;
            RunShell("rm -f " + Quote(img));
            ASSERT_EQ(
                Orvimg(std::string("convert ") + d.format + " raw:" + Quote(raw) + " " + Quote(img),
                       &out),
                0)
                << what << out;
            std::string file = ReadFile(img);
            if (d.bytes.empty()) {
                // The embedded descriptor's extent line grows past the file.
                const std::string line = "RW " + std::to_string(bytes / 512) + " SPARSE";
                const size_t at = file.find(line);
                ASSERT_NE(at, std::string::npos) << what;
                const std::string longer = "RW " + std::to_string(bytes / 512 + 100000) + " SPARSE";
                file.replace(at, line.size(), longer);
                // In place: the descriptor area's padding gives the room.
                file.erase(file.find('\0', at), longer.size() - line.size());
            } else {
                const size_t at = d.at >= 0 ? size_t(d.at) : file.size() - size_t(-d.at);
                file.replace(at, d.bytes.size(), d.bytes);
                if (d.at == 67) {
                    file[file.size() - 512 + 67] ^= 1;  // the tail's copy too
                }
            }
            ASSERT_TRUE(WriteFile(img, file));
            const std::string before = Sha(img);
            for (const char* images : {"", "d.img"}) {
                std::string path = img;
                if (images[0] != '\0') {
                    // Named as nothing in particular, the contents still say.
                    path = Path(images);
                    ASSERT_EQ(RunShell("cp " + Quote(img) + " " + Quote(path)), 0);
                }
                EXPECT_EQ(Orvimg("info " + Quote(path), &out), 1) << what << path << out;
                EXPECT_NE(out.find(d.reason), std::string::npos) << what << path << out;
                EXPECT_EQ(out.find("format: raw"), std::string::npos) << what << path << out;
                ASSERT_TRUE(WriteFile(Path("w.bin"), Pattern(4096, 6)));
                EXPECT_EQ(Orvimg("write " + Quote(path) + " 0 " + Quote(Path("w.bin")), &out), 1)
                    << what << path << out;
                EXPECT_EQ(Sha(path), before) << what << path;
            }
        }
    }
    // A file named as an image that holds no image at all is not a raw disk
    // either; raw: says so.
    ASSERT_TRUE(WriteFile(Path("z.vhd"), std::string(30 * kMiB, '\0')));
    std::string out;
    EXPECT_EQ(Orvimg("info " + Quote(Path("z.vhd")), &out), 1) << out;
    EXPECT_NE(out.find("raw:"), std::string::npos) << out;
    EXPECT_EQ(Orvimg("info raw:" + Quote(Path("z.vhd")), &out), 0) << out;
}

}  // namespace
