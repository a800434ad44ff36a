// VHD images: the layouts we create, judged by qemu-img and libvhdi; images
// qemu writes read byte for byte; differencing children over their parent
// and the parent check; damaged files refused untouched; and a cut at every
// write of a block-allocating write.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "enginetest/engine_services.h"
#include "image_test_kit.h"
#include "imagemgm/base/im.h"
#include "imagemgm/image_disk.h"
#include "imagemgm/vhd/vhddisk.h"
#include "testing/tools.h"

namespace {

using plat::testing::Quote;
using plat::testing::ReadFile;
using plat::testing::RunShell;
using plat::testing::TempDir;
using plat::testing::WriteFile;
using testing_services::EngineServices;

using imtest::kMiB;
using imtest::Orvimg;
using imtest::Pattern;
using imtest::Read;
using imtest::Sha;
using imtest::Write;

constexpr uint32_t kVrd = imagemgm::kVhdCreatorOwn;
constexpr uint32_t kVpc = 0x76706320;

uint32_t Be32(const std::string& s, size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) {
        v = v << 8 | static_cast<uint8_t>(s[at + i]);
    }
    return v;
}

uint64_t Be64(const std::string& s, size_t at) {
    return uint64_t{Be32(s, at)} << 32 | Be32(s, at + 4);
}

void SetBe32(std::string& s, size_t at, uint32_t v) {
    for (size_t i = 0; i < 4; ++i) {
        s[at + i] = static_cast<char>(v >> (24 - 8 * i));
    }
}

// Recomputes the dynamic header's checksum (header at 512).
void FixHeaderChecksum(std::string& file) {
    SetBe32(file, 512 + 36, imagemgm::VhdChecksum(file.data() + 512, 1024, 36));
}

std::string Utf16Le(const std::string& ascii) {
    std::string s;
    for (char c : ascii) {
        s += c;
        s += '\0';
    }
    return s;
}

class VhdTest : public ::testing::Test {
protected:
    std::string Path(const char* name) { return m_dir / name; }
    imagemgm::ImageParam Param() { return imtest::ParamOf(m_env); }
    api::Result Open(const std::string& path, uint32_t flags, imagemgm::ImageDisk** out) {
        imagemgm::ImageParam param = Param();
        return imagemgm::OpenImageDisk(&param, imagemgm::kAllFormats, path.c_str(), flags, nullptr,
                                       0, out);
    }
    api::Result Create(const std::string& path, uint64_t sectors, uint32_t kind, uint32_t app,
                       imagemgm::ImageDisk* parent, imagemgm::ImageDisk** out) {
        imagemgm::ImageParam param = Param();
        imagemgm::ImageCreationInfo info = {};
        info.size = sectors;
        imagemgm::VhdFormatInfo v = {};
        v.kind = kind;
        v.creatorApp = app;
        std::memcpy(&info.format, &v, sizeof v);
        return imagemgm::CreateImageDisk(&param, path.c_str(), nullptr, 0, imagemgm::kFormatVhd, 0,
                                         parent != nullptr ? nullptr : &info, parent, out);
    }
    // A parent with data and its child, both closed.
    void MakeFamily(const std::string& parentPath, const std::string& childPath,
                    const std::string& data) {
        imagemgm::ImageDisk* parent = nullptr;
        ASSERT_EQ(Create(parentPath, 8192, 1, kVrd, nullptr, &parent), api::kOk);
        Write(parent, 0, data);
        imagemgm::ImageDisk* child = nullptr;
        ASSERT_EQ(Create(childPath, 0, 0, 0, parent, &child), api::kOk);
        ASSERT_EQ(child->Close(), api::kOk);  // the parent goes with it
    }

    TempDir m_dir;
    EngineServices m_env;
};

TEST(VhdGeometry, Table) {
    struct Case {
        uint64_t sectors;
        uint64_t cylinders;
        uint32_t heads;
        uint32_t sectorsPerTrack;
    } cases[] = {
        {6144, 90, 4, 17},
        {2097152, 2080, 16, 63},
        {66059279, 65534, 16, 63},
        {66059280, 16191, 16, 255},
        {0xFEFF010, 65535, 16, 255},
        // Past the reach of a geometry: its largest, which readers take as
        // "size by the footer".
        {0xFEFF011, 65535, 16, 255},
        {0xFA000000, 65535, 16, 255},
    };
    for (const Case& c : cases) {
        imagemgm::ImageCreationInfo info = {};
        info.size = c.sectors;
        uint64_t cyl = 0;
        uint32_t heads = 0;
        uint32_t spt = 0;
        imagemgm::GetImageGeometry(imagemgm::kFormatVhd, &info, nullptr, &cyl, &heads, &spt);
        EXPECT_EQ(cyl, c.cylinders) << c.sectors;
        EXPECT_EQ(heads, c.heads) << c.sectors;
        EXPECT_EQ(spt, c.sectorsPerTrack) << c.sectors;
    }
    uint64_t lo = 0;
    uint64_t hi = 0;
    imagemgm::GetImageLimits(imagemgm::kFormatVhd, &lo, &hi);
    EXPECT_EQ(lo, 0x1800u);
    EXPECT_EQ(hi, 0xFA000000u);
}

TEST(VhdNames, Parts) {
    struct Case {
        const char* base;
        uint32_t part;
        const char* name;
    } cases[] = {
        {"/d/disk.vhd", 1, "/d/disk.v01"},   {"/d/disk.vhd", 99, "/d/disk.v99"},
        {"/d/disk.vhd", 100, "/d/disk.100"}, {"disk", 1, "dis.v01"},
        {"/a.b/disk", 7, "/a.b/dis.v07"},
    };
    for (const Case& c : cases) {
        const uint32_t n = imagemgm::create_next_vhd_name(c.base, c.part, nullptr);
        ASSERT_EQ(n, std::strlen(c.name)) << c.name;
        std::string out(n + 1, '#');
        EXPECT_EQ(imagemgm::create_next_vhd_name(c.base, c.part, out.data()), n);
        EXPECT_EQ(out.substr(0, n), c.name);
        EXPECT_EQ(out[n], '\0');
    }
    EXPECT_EQ(imagemgm::create_next_vhd_name(nullptr, 1, nullptr), 0u);
}

// The created layouts byte for byte where the format fixes them.
TEST_F(VhdTest, CreatedLayouts) {
    // Sizes grow to the least whole geometry that holds them: 2097152
    // sectors are 2080/16/63 and a bit, so 2081/16/63; 8193 are 120/4/17
    // and a bit, so 121/4/17.
    struct Case {
        uint32_t kind;
        uint32_t app;
        uint64_t asked;
        uint64_t sectors;
        uint32_t entries;
        uint32_t blockSize;
        uint64_t fileSize;
    } cases[] = {
        {1, kVrd, 2097152, 2097648, 32776, 0x8000, 1536 + 131584 + 512},
        // The extra sector after the table of "vpc ".
        {1, kVpc, 2097152, 2097648, 513, 0x200000, 1536 + 2560 + 512 + 512},
        {1, 0x41424344, 8193, 8228, 9, 0x80000, 1536 + 512 + 512},
        {0, kVrd, 8193, 8228, 0, 0, 8228 * 512 + 512},
        {1, kVrd, 8160, 8160, 128, 0x8000, 1536 + 512 + 512},  // 120/4/17 already
    };
    for (const Case& c : cases) {
        const std::string path = Path("c.vhd");
        std::remove(path.c_str());
        imagemgm::ImageDisk* disk = nullptr;
        ASSERT_EQ(Create(path, c.asked, c.kind, c.app, nullptr, &disk), api::kOk) << c.sectors;
        imagemgm::ImageInfo info;
        disk->GetInfo(&info);
        EXPECT_EQ(info.vendor, imagemgm::kFormatVhd);
        EXPECT_EQ(info.size, c.sectors);
        imagemgm::ImageExtentInfo extent;
        disk->GetExtentInfo(0, &extent);
        EXPECT_EQ(extent.blockSize, c.blockSize / 512);
        ASSERT_EQ(disk->Close(), api::kOk);
        const std::string file = ReadFile(path);
        ASSERT_EQ(file.size(), c.fileSize) << c.sectors;
        const std::string footer = file.substr(file.size() - 512);
        EXPECT_EQ(footer.substr(0, 8), "conectix");
        EXPECT_EQ(Be32(footer, 8), 2u);
        EXPECT_EQ(Be32(footer, 12), 0x00010000u);
        EXPECT_EQ(Be32(footer, 28), c.app);
        EXPECT_EQ(Be64(footer, 40), c.sectors * 512);
        EXPECT_EQ(Be64(footer, 48), c.sectors * 512);
        EXPECT_EQ(Be32(footer, 60), c.kind + 2);
        EXPECT_EQ(uint64_t{Be32(footer, 56) >> 16} * (Be32(footer, 56) >> 8 & 0xFF) *
                      (Be32(footer, 56) & 0xFF),
                  c.sectors)
            << "the geometry is the whole size";
        EXPECT_EQ(Be32(footer, 64), imagemgm::VhdChecksum(footer.data(), 512, 64));
        if (c.kind == 0) {
            EXPECT_EQ(Be64(footer, 16), ~uint64_t{0});
            EXPECT_EQ(file.substr(0, 512), std::string(512, '\0'));
            continue;
        }
        EXPECT_EQ(Be64(footer, 16), 512u);
        EXPECT_EQ(file.substr(0, 512), footer) << "the copy at offset 0";
        const std::string header = file.substr(512, 1024);
        EXPECT_EQ(header.substr(0, 8), "cxsparse");
        EXPECT_EQ(Be64(header, 8), ~uint64_t{0});
        EXPECT_EQ(Be64(header, 16), 1536u);
        EXPECT_EQ(Be32(header, 28), c.entries);
        EXPECT_EQ(Be32(header, 32), c.blockSize);
        EXPECT_EQ(Be32(header, 36), imagemgm::VhdChecksum(header.data(), 1024, 36));
        EXPECT_EQ(file.substr(1536, c.entries * 4), std::string(c.entries * 4, '\xFF'));
        EXPECT_EQ(file.substr(1536 + c.entries * 4, file.size() - 512 - 1536 - c.entries * 4),
                  std::string(file.size() - 512 - 1536 - c.entries * 4, '\0'));
    }
    EXPECT_TRUE(m_env.Logged("VHD Dynamic Header"));
    EXPECT_TRUE(m_env.Logged("MaxTableEntries:              0x00008008"));

    // The first write to a new "vrd " image appends one block of 32 KiB and
    // its one-sector bitmap, the footer behind it; the copy stays.
    const std::string path = Path("w.vhd");
    imagemgm::ImageDisk* disk = nullptr;
    ASSERT_EQ(Create(path, 8192, 1, kVrd, nullptr, &disk), api::kOk);
    const std::string before = ReadFile(path);
    Write(disk, 40000, Pattern(100, 1));
    ASSERT_EQ(disk->Close(), api::kOk);
    const std::string after = ReadFile(path);
    ASSERT_EQ(after.size(), before.size() + 33280);
    EXPECT_EQ(after.substr(0, 512), before.substr(0, 512));
    EXPECT_EQ(after.substr(after.size() - 512), before.substr(before.size() - 512));
    EXPECT_EQ(Be32(after, 1536 + 4), (before.size() - 512) / 512) << "block 1 where the footer was";
    const std::string bitmap = after.substr(before.size() - 512, 512);
    EXPECT_EQ(static_cast<uint8_t>(bitmap[1]), 0x02u) << "sector 14 of the block";
    EXPECT_EQ(bitmap.substr(2), std::string(510, '\0'));

    // Asked for the size as given (an image that is to read through a
    // parent of that size), it keeps it.
    {
        imagemgm::ImageParam param = Param();
        imagemgm::ImageCreationInfo info = {};
        info.size = 8193;
        imagemgm::VhdFormatInfo v = {};
        v.kind = 1;
        v.creatorApp = kVrd;
        std::memcpy(&info.format, &v, sizeof v);
        imagemgm::ImageDisk* exact = nullptr;
        ASSERT_EQ(imagemgm::CreateImageDisk(&param, Path("exact.vhd").c_str(), nullptr, 0,
                                            imagemgm::kFormatVhd, imagemgm::kVhdCreateExactSize,
                                            &info, nullptr, &exact),
                  api::kOk);
        imagemgm::ImageInfo got;
        exact->GetInfo(&got);
        EXPECT_EQ(got.size, 8193u);
        ASSERT_EQ(exact->Close(), api::kOk);
    }

    // The format's own refusals at creation.
    EXPECT_EQ(Create(Path("x.vhd"), 0, 1, kVrd, nullptr, &disk), api::kErrInvalid);
    EXPECT_EQ(Create(Path("x.vhd"), 8192, 3, kVrd, nullptr, &disk), api::kErrInvalid);
    EXPECT_EQ(Create(Path("x.vhd"), 8192, 2, kVrd, nullptr, &disk), api::kErrInvalid)
        << "a differencing image needs a parent";
    struct stat st;
    EXPECT_NE(::stat(Path("x.vhd").c_str(), &st), 0) << "no file left behind";
}

// The number in the first "(N bytes)" of a tool's output, or 0.
uint64_t BytesShown(const std::string& out) {
    const size_t at = out.find(" bytes)");
    const size_t open = at == std::string::npos ? at : out.rfind('(', at);
    return open == std::string::npos ? 0 : std::stoull(out.substr(open + 1, at - open - 1));
}

// What we write from a raw source, fixed and dynamic, qemu-img (which reads
// our creators' images by their CHS size) and libvhdi (by the footer's
// size) both read whole: the same size, at least the source's, the source
// to its last byte and zeros after it.
TEST_F(VhdTest, OursReadByQemuAndLibvhdi) {
    ORV_REQUIRE_TOOL("qemu-img", "vhdiinfo");
    const std::string raw = Path("s.raw");
    // 12 MiB, which is no whole geometry (722/4/17 and a bit), with data in
    // its last sectors.
    std::string source(12 * kMiB, '\0');
    const std::string a = Pattern(3 * kMiB + 700, 1);
    source.replace(kMiB / 2, a.size(), a);
    source.replace(9 * kMiB + 1, 5000, Pattern(5000, 2));
    source.replace(source.size() - 3000, 3000, Pattern(3000, 3));
    ASSERT_TRUE(WriteFile(raw, source));
    for (const char* type : {"dynamic", "fixed"}) {
        for (const char* app : {"76726420", "77737620"}) {
            const std::string img = Path("o.vhd");
            std::remove(img.c_str());
            std::string out;
            ASSERT_EQ(Orvimg(std::string("convert -o vhd:type=") + type + ",vhd:app=" + app +
                                 " vhd raw:" + Quote(raw) + " " + Quote(img),
                             &out),
                      0)
                << out;
            EXPECT_EQ(
                RunShell("qemu-img compare -f raw -F vpc " + Quote(raw) + " " + Quote(img), &out),
                0)
                << type << app << out;
            ASSERT_EQ(RunShell("vhdiinfo " + Quote(img), &out), 0) << out;
            EXPECT_NE(
                out.find(std::string("Disk type\t\t: ") + (type[0] == 'f' ? "Fixed" : "Dynamic")),
                std::string::npos)
                << out;
            const uint64_t libvhdiSize = BytesShown(out);
            EXPECT_GE(libvhdiSize, source.size()) << out;
            ASSERT_EQ(RunShell("qemu-img info -f vpc " + Quote(img), &out), 0) << out;
            EXPECT_EQ(BytesShown(out), libvhdiSize) << out;
            // A write into place and one into new blocks.
            ASSERT_TRUE(WriteFile(Path("p.bin"), Pattern(70000, 4)));
            ASSERT_EQ(Orvimg("write " + Quote(img) + " 6000000 " + Quote(Path("p.bin")), &out), 0)
                << out;
            std::string changed = source;
            changed.replace(6000000, 70000, Pattern(70000, 4));
            ASSERT_TRUE(WriteFile(Path("c.raw"), changed));
            EXPECT_EQ(RunShell("qemu-img compare -f raw -F vpc " + Quote(Path("c.raw")) + " " +
                                   Quote(img),
                               &out),
                      0)
                << type << app << out;
        }
    }
}

// Images qemu makes and fills read through orvimg as qemu reads them, and
// our writes into them are what qemu then reads.
TEST_F(VhdTest, QemuImagesReadByteEqual) {
    ORV_REQUIRE_TOOL("qemu-img", "qemu-io", "cmp");
    for (const char* options : {"", "-o subformat=fixed"}) {
        const std::string img = Path("q.vhd");
        std::string out;
        ASSERT_EQ(RunShell("rm -f " + Quote(img) + " && qemu-img create -q -f vpc " + options +
                               " " + Quote(img) + " 10M",
                           &out),
                  0)
            << out;
        ASSERT_EQ(RunShell("qemu-io -f vpc -c 'write -P 0x5a 1536 4096' -c 'write -P 0xa5 3M "
                           "1500k' -c 'write -P 0x33 10000k 1k' " +
                               Quote(img) + " >/dev/null",
                           &out),
                  0)
            << out;
        ASSERT_EQ(
            RunShell("qemu-img convert -f vpc -O raw " + Quote(img) + " " + Quote(Path("q.raw"))),
            0);
        const std::string expect = ReadFile(Path("q.raw"));
        ASSERT_EQ(Orvimg("info " + Quote(img), &out), 0) << out;
        EXPECT_NE(out.find("format: vhd (VHD image)"), std::string::npos) << out;
        EXPECT_NE(out.find("size: " + std::to_string(expect.size()) + "\n"), std::string::npos)
            << out;
        ASSERT_EQ(RunShell(Quote(ORVIMG_PATH) + " read " + Quote(img) + " 0 " +
                           std::to_string(expect.size()) + " > " + Quote(Path("o.raw"))),
                  0);
        EXPECT_EQ(RunShell("cmp " + Quote(Path("o.raw")) + " " + Quote(Path("q.raw")), &out), 0)
            << options << out;
        ASSERT_TRUE(WriteFile(Path("w.bin"), Pattern(kMiB + 3000, 5)));
        ASSERT_EQ(Orvimg("write " + Quote(img) + " 4100 " + Quote(Path("w.bin")), &out), 0) << out;
        ASSERT_EQ(Orvimg("write " + Quote(img) + " 7340033 " + Quote(Path("w.bin")), &out), 0)
            << out;
        ASSERT_EQ(RunShell("qemu-io -f vpc -c 'read -P 0x5a 1536 2564' -c 'read -P 0xa5 "
                           "3145728 1024' -c 'read -P 0x33 10240000 1024' " +
                               Quote(img) + " 2>&1",
                           &out),
                  0)
            << out;
        EXPECT_EQ(out.find("verification failed"), std::string::npos) << options << out;
        ASSERT_EQ(
            RunShell("qemu-img convert -f vpc -O raw " + Quote(img) + " " + Quote(Path("q2.raw"))),
            0);
        const std::string got = ReadFile(Path("q2.raw"));
        const std::string w = Pattern(kMiB + 3000, 5);
        EXPECT_TRUE(got.substr(4100, w.size()) == w) << options;
        EXPECT_TRUE(got.substr(7340033, w.size()) == w) << options;
    }
}

// A child of our parent: libvhdi sees it differential with the parent's
// identifier and name, its locators sit in slots 4 and 5, and vhdimount
// reads the chain as we do.
TEST_F(VhdTest, DifferencingChildAsLibvhdiSeesIt) {
    ORV_REQUIRE_TOOL("vhdiinfo");
    const std::string parentPath = Path("p.vhd");
    const std::string childPath = Path("c.vhd");
    std::string out;
    ASSERT_EQ(Orvimg("create -o vhd:app=76726420 vhd " + Quote(parentPath) + " 4M", &out), 0)
        << out;
    ASSERT_TRUE(WriteFile(Path("a.bin"), Pattern(200000, 3)));
    ASSERT_EQ(Orvimg("write " + Quote(parentPath) + " 1000 " + Quote(Path("a.bin")), &out), 0)
        << out;
    ASSERT_EQ(Orvimg("create -b " + Quote(parentPath) + " vhd " + Quote(childPath), &out), 0)
        << out;
    // Whole bitmap bytes: libvhdi takes the sectors after the first set bit
    // of a bitmap byte as stored.
    ASSERT_TRUE(WriteFile(Path("b.bin"), Pattern(8192, 4)));
    ASSERT_EQ(Orvimg("write " + Quote(childPath) + " 69632 " + Quote(Path("b.bin")), &out), 0)
        << out;
    const std::string parent = ReadFile(parentPath);
    const std::string child = ReadFile(childPath);
    imagemgm::GUID id;
    imagemgm::id2uuid(parent.data() + parent.size() - 512 + 68, &id, false);
    char text[37] = {};
    imagemgm::uuid2str(&id, text);
    ASSERT_EQ(RunShell("vhdiinfo " + Quote(childPath), &out), 0) << out;
    EXPECT_NE(out.find("Disk type\t\t: Differential"), std::string::npos) << out;
    EXPECT_NE(out.find(std::string("Parent identifier\t: ") + text), std::string::npos) << out;
    EXPECT_NE(out.find("Parent filename\t\t: p.vhd"), std::string::npos) << out;

    // Its own identity; the parent's only in the header.
    const std::string footer = child.substr(child.size() - 512);
    EXPECT_EQ(Be32(footer, 60), 4u);
    EXPECT_NE(footer.substr(68, 16), parent.substr(68, 16));
    EXPECT_EQ(child.substr(512 + 40, 16), parent.substr(68, 16));
    EXPECT_EQ(child.substr(512 + 56, 4), parent.substr(24, 4));
    EXPECT_EQ(Be32(footer, 28), kVrd) << "the parent's creator";
    for (uint32_t slot = 0; slot < 8; ++slot) {
        const size_t at = 512 + 576 + 24 * slot;
        if (slot < 4 || slot > 5) {
            EXPECT_EQ(child.substr(at, 24), std::string(24, '\0')) << slot;
            continue;
        }
        EXPECT_EQ(child.substr(at, 4), slot == 4 ? "W2ku" : "W2ru");
        const uint32_t space = Be32(child, at + 4);
        const uint32_t length = Be32(child, at + 8);
        const uint64_t offset = Be64(child, at + 16);
        EXPECT_EQ(space % 512, 0u);
        EXPECT_GE(space, length);
        std::string expect = parentPath;
        for (char& c : expect) {
            c = c == '/' ? '\\' : c;
        }
        if (slot == 5) {
            expect = ".\\p.vhd";
        }
        EXPECT_EQ(child.substr(offset, length), Utf16Le(expect)) << slot;
    }

    // FUSE mounts the chain; the last file is the child.
    if (RunShell("test -c /dev/fuse && command -v vhdimount >/dev/null") != 0) {
        GTEST_SKIP() << "vhdimount: no FUSE device here";
    }
    const std::string mount = Path("mnt");
    ASSERT_EQ(RunShell("mkdir -p " + Quote(mount)), 0);
    if (RunShell("vhdimount " + Quote(childPath) + " " + Quote(mount) +
                 " >/dev/null 2>&1 && test -e " + Quote(mount + "/vhdi2")) != 0) {
        RunShell("umount " + Quote(mount) + " 2>/dev/null");
        GTEST_SKIP() << "vhdimount: FUSE mounts are not allowed here";
    }
    // 4 MiB grown to the geometry's 121/4/17.
    ASSERT_EQ(RunShell(Quote(ORVIMG_PATH) + " read " + Quote(childPath) + " 0 " +
                       std::to_string(8228 * 512) + " > " + Quote(Path("ours.raw"))),
              0);
    const int same =
        RunShell("cmp " + Quote(mount + "/vhdi2") + " " + Quote(Path("ours.raw")), &out);
    RunShell("umount " + Quote(mount));
    EXPECT_EQ(same, 0) << out;
}

// Reads fall through to the parent where the child stores nothing; a
// partial write into an unstored block copies only the sector it touches.
TEST_F(VhdTest, ChildOverItsParent) {
    const std::string parentPath = Path("p.vhd");
    const std::string childPath = Path("c.vhd");
    const std::string data = Pattern(3 * kMiB, 7);
    MakeFamily(parentPath, childPath, data);
    imagemgm::ImageDisk* child = nullptr;
    ASSERT_EQ(Open(childPath, 0, &child), api::kOk);
    ASSERT_NE(child->GetParent(), nullptr);
    // The locators and the name all lead to the one parent.
    EXPECT_EQ(child->GetNumberOfParentPaths(), 1u);
    EXPECT_TRUE(m_env.Logged("  PlatformCode:               0x57326b75"));
    EXPECT_TRUE(m_env.Logged("Locator 6:                    00  00  00  00  00  00  00  00 ..."));
    EXPECT_TRUE(m_env.Logged("                              p.vhd"));
    EXPECT_TRUE(m_env.Logged("  2e  00  5c  00  70  00  2e  00  76  00  68  00  64  00"))
        << "the relative locator's data";
    EXPECT_EQ(Read(child, 0, 4 * kMiB), data + std::string(kMiB, '\0'));
    const uint64_t blockStart = 5 * 0x8000;
    Write(child, blockStart + 700, "x");
    std::string expect = data.substr(blockStart, 0x8000);
    expect[700] = 'x';
    EXPECT_EQ(Read(child, blockStart, 0x8000), expect);
    uint64_t run = 0;
    bool allocated = false;
    ASSERT_EQ(child->GetAllocRange(blockStart / 512, 64, 0, &run, &allocated), api::kOk);
    EXPECT_FALSE(allocated);
    EXPECT_EQ(run, 1u);
    ASSERT_EQ(child->GetAllocRange(blockStart / 512 + 1, 64, 0, &run, &allocated), api::kOk);
    EXPECT_TRUE(allocated);
    EXPECT_EQ(run, 1u);
    ASSERT_EQ(child->Close(), api::kOk);
    const std::string file = ReadFile(childPath);
    const uint32_t entry = Be32(file, 1536 + 5 * 4);
    ASSERT_NE(entry, 0xFFFFFFFFu);
    const std::string bitmap = file.substr(uint64_t{entry} * 512, 512);
    EXPECT_EQ(static_cast<uint8_t>(bitmap[0]), 0x40u);
    EXPECT_EQ(bitmap.substr(1), std::string(511, '\0'));
    EXPECT_EQ(file.substr(uint64_t{entry} * 512 + 512 + 512, 512), expect.substr(512, 512));

    // Unlinked, it is a dynamic image of its own sectors; a fixed image has
    // no link to change.
    ASSERT_EQ(Open(childPath, imagemgm::kOpenNoParents, &child), api::kOk);
    ASSERT_EQ(child->SetParentLink(nullptr, nullptr), api::kOk);
    ASSERT_EQ(child->Close(), api::kOk);
    ASSERT_EQ(Open(childPath, 0, &child), api::kOk);
    EXPECT_EQ(child->GetParent(), nullptr);
    EXPECT_EQ(child->GetNumberOfParentPaths(), 0u);
    std::string own(0x8000, '\0');
    own.replace(512, 512, expect.substr(512, 512));
    EXPECT_EQ(Read(child, blockStart, 0x8000), own);
    EXPECT_EQ(Read(child, 0, 512), std::string(512, '\0'));
    ASSERT_EQ(child->Close(), api::kOk);
    imagemgm::ImageDisk* fixed = nullptr;
    ASSERT_EQ(Create(Path("f.vhd"), 8192, 0, kVrd, nullptr, &fixed), api::kOk);
    EXPECT_EQ(fixed->SetParentLink(parentPath.c_str(), nullptr), api::kErrNotSupported);
    ASSERT_EQ(fixed->Close(), api::kOk);

    // Linked again to the parent it came from, it reads through it.
    imagemgm::ImageDisk* parent = nullptr;
    ASSERT_EQ(Open(parentPath, imagemgm::kOpenReadOnly, &parent), api::kOk);
    ASSERT_EQ(Open(childPath, 0, &child), api::kOk);
    ASSERT_EQ(child->SetParentLink(parentPath.c_str(), parent), api::kOk);
    ASSERT_EQ(parent->Close(), api::kOk);
    ASSERT_EQ(child->Close(), api::kOk);
    ASSERT_EQ(Open(childPath, 0, &child), api::kOk);
    ASSERT_NE(child->GetParent(), nullptr);
    EXPECT_EQ(Read(child, blockStart, 0x8000), expect);
    EXPECT_EQ(Read(child, 0, 512), data.substr(0, 512));
    ASSERT_EQ(child->Close(), api::kOk);
}

// A parent that is not the image the child was made from is refused with
// both files unchanged, unless forced.
TEST_F(VhdTest, WrongParentRefused) {
    ORV_REQUIRE_TOOL("sha256sum");
    const std::string parentPath = Path("p.vhd");
    const std::string childPath = Path("c.vhd");
    MakeFamily(parentPath, childPath, Pattern(kMiB, 8));
    // Another image under the parent's name.
    std::remove(parentPath.c_str());
    imagemgm::ImageDisk* other = nullptr;
    ASSERT_EQ(Create(parentPath, 8192, 1, kVrd, nullptr, &other), api::kOk);
    Write(other, 0, Pattern(kMiB, 9));
    ASSERT_EQ(other->Close(), api::kOk);
    const std::string childSha = Sha(childPath);
    const std::string parentSha = Sha(parentPath);
    imagemgm::ImageDisk* child = nullptr;
    EXPECT_EQ(Open(childPath, 0, &child), imagemgm::kErrDamaged);
    EXPECT_EQ(child, nullptr);
    EXPECT_EQ(Sha(childPath), childSha);
    EXPECT_EQ(Sha(parentPath), parentSha);

    // Opened on its own and handed the stranger: reads and writes that need
    // it are refused; forced, it reads through.
    ASSERT_EQ(Open(childPath, imagemgm::kOpenNoParents, &child), api::kOk);
    ASSERT_EQ(Open(parentPath, imagemgm::kOpenReadOnly, &other), api::kOk);
    auto* vhd = dynamic_cast<imagemgm::ImDiskVhd*>(child);
    ASSERT_NE(vhd, nullptr);
    EXPECT_EQ(vhd->AttachParent(other, false), imagemgm::kErrDamaged);
    std::string buffer(512, '\0');
    size_t done = 0;
    EXPECT_EQ(child->ReadBytes(0, buffer.data(), 512, done, 0), imagemgm::kErrDamaged);
    EXPECT_EQ(child->WriteBytes(0, buffer.data(), 100, done, 0), imagemgm::kErrDamaged);
    EXPECT_EQ(vhd->AttachParent(other, true), api::kOk);
    EXPECT_EQ(Read(child, 0, 512), Pattern(kMiB, 9).substr(0, 512));
    ASSERT_EQ(child->Close(), api::kOk);
    EXPECT_EQ(Sha(childPath), childSha);
}

// Footers found where the format allows them, and the files that are not
// VHD images or are damaged.
TEST_F(VhdTest, FootersAndHeaders) {
    // A fixed image cut one byte short: the footer starts one byte into
    // the last sector.
    const std::string fixedPath = Path("f.vhd");
    imagemgm::ImageDisk* disk = nullptr;
    const std::string data = Pattern(8192 * 512, 10);
    ASSERT_EQ(Create(fixedPath, 8192, 0, kVrd, nullptr, &disk), api::kOk);
    Write(disk, 0, data);
    ASSERT_EQ(disk->Close(), api::kOk);
    std::string file = ReadFile(fixedPath);
    ASSERT_TRUE(WriteFile(fixedPath, file.substr(0, file.size() - 1)));
    ASSERT_EQ(Open(fixedPath, 0, &disk), api::kOk);
    EXPECT_TRUE(m_env.Logged("VHD Footer (511 bytes)"));
    EXPECT_TRUE(Read(disk, 0, data.size()) == data);
    ASSERT_EQ(disk->Close(), api::kOk);

    // A dynamic image whose tail footer is damaged opens from the copy at
    // offset 0, and its next write puts a footer behind the blocks.
    const std::string path = Path("d.vhd");
    ASSERT_EQ(Create(path, 8192, 1, kVrd, nullptr, &disk), api::kOk);
    Write(disk, 0, data.substr(0, 100000));
    ASSERT_EQ(disk->Close(), api::kOk);
    const std::string good = ReadFile(path);
    file = good;
    file[file.size() - 300] ^= 1;
    ASSERT_TRUE(WriteFile(path, file));
    ASSERT_EQ(Open(path, 0, &disk), api::kOk);
    EXPECT_TRUE(Read(disk, 0, 100000) == data.substr(0, 100000));
    Write(disk, 2 * kMiB, "y");
    ASSERT_EQ(disk->Close(), api::kOk);
    file = ReadFile(path);
    EXPECT_EQ(file.substr(file.size() - 512), good.substr(0, 512));

    struct Case {
        const char* what;
        size_t at;
        char xorWith;
        api::Result code;
    } cases[] = {
        {"header reserved byte", 512 + 900, 1, imagemgm::kErrDamaged},
        {"header cookie", 512, 1, imagemgm::kErrDamaged},
        {"footer copy and tail", 0, 1, api::kErrNotImplemented},
    };
    for (const Case& c : cases) {
        file = good;
        file[c.at] = static_cast<char>(file[c.at] ^ c.xorWith);
        if (c.at == 0) {
            file[file.size() - 512] ^= 1;
        }
        ASSERT_TRUE(WriteFile(path, file));
        EXPECT_EQ(Open(path, 0, &disk), c.code) << c.what;
        EXPECT_EQ(disk, nullptr);
    }
    ASSERT_TRUE(WriteFile(path, good.substr(0, 511)));
    EXPECT_EQ(Open(path, 0, &disk), api::kErrNotImplemented);
}

// An image split into parts named disk.v01, disk.v02, ... opens across
// them; a new block appended goes on into further parts.
TEST_F(VhdTest, SplitImagesOpenAcrossTheirParts) {
    const std::string data = Pattern(4 * kMiB, 13);
    for (uint32_t kind : {0u, 1u}) {
        const std::string whole = Path("whole.vhd");
        std::remove(whole.c_str());
        imagemgm::ImageDisk* disk = nullptr;
        ASSERT_EQ(Create(whole, 8192, kind, kVrd, nullptr, &disk), api::kOk);
        Write(disk, 0, data.substr(0, 3 * kMiB));
        ASSERT_EQ(disk->Close(), api::kOk);
        const std::string file = ReadFile(whole);
        const std::string first = Path("disk.vhd");
        std::vector<std::string> parts = {first};
        ASSERT_TRUE(WriteFile(first, file.substr(0, kMiB)));
        for (size_t at = kMiB, n = 1; at < file.size(); at += kMiB, ++n) {
            char name[16];
            std::snprintf(name, sizeof name, "disk.v%02zu", n);
            parts.push_back(Path(name));
            ASSERT_TRUE(WriteFile(parts.back(), file.substr(at, kMiB)));
        }
        ASSERT_EQ(Open(first, 0, &disk), api::kOk) << kind;
        EXPECT_EQ(disk->GetNumberOfFiles(), parts.size()) << kind;
        EXPECT_TRUE(Read(disk, 0, 3 * kMiB) == data.substr(0, 3 * kMiB)) << kind;
        Write(disk, 3 * kMiB, data.substr(3 * kMiB));
        ASSERT_EQ(disk->Close(), api::kOk);
        ASSERT_EQ(Open(first, imagemgm::kOpenReadOnly, &disk), api::kOk) << kind;
        EXPECT_TRUE(Read(disk, 0, 4 * kMiB) == data) << kind;
        EXPECT_GE(disk->GetNumberOfFiles(), parts.size()) << kind;
        for (uint32_t i = 0; i < disk->GetNumberOfFiles(); ++i) {
            parts.push_back(disk->GetFilePath(i));
        }
        ASSERT_EQ(disk->Close(), api::kOk);
        for (const std::string& part : parts) {
            std::remove(part.c_str());
        }
    }
}

// Table entries pointing into the metadata, past the footer or at another
// entry's block, and other self-contradicting headers: refused, the file
// unchanged though opened for writing.
TEST_F(VhdTest, BadTablesRefusedUntouched) {
    ORV_REQUIRE_TOOL("sha256sum");
    const std::string good = Path("g.vhd");
    imagemgm::ImageDisk* disk = nullptr;
    ASSERT_EQ(Create(good, 8192, 1, kVrd, nullptr, &disk), api::kOk);
    Write(disk, 0, Pattern(2 * 0x8000, 11));
    ASSERT_EQ(disk->Close(), api::kOk);
    const std::string base = ReadFile(good);
    const uint32_t first = Be32(base, 1536);
    ASSERT_EQ(Be32(base, 1540), first + 65);
    struct Case {
        const char* what;
        size_t at;
        uint32_t value;
        bool header;
    } cases[] = {
        {"block over the footer copy", 1544, 0, false},
        {"block over the header", 1544, 2, false},
        {"block over the table", 1544, 3, false},
        {"block past the footer", 1544, first + 130, false},
        {"block far past the end", 1544, 0x7FFFFFFF, false},
        {"two entries, one block", 1544, first, false},
        {"overlapping blocks", 1544, first + 1, false},
        {"block size 0", 512 + 32, 0, true},
        {"block size not whole sectors", 512 + 32, 1000, true},
        {"table shorter than the disk", 512 + 28, 100, true},
        {"table past the end", 512 + 20, 0x10000000, true},
        {"table over the header", 512 + 20, 600, true},
    };
    for (const Case& c : cases) {
        std::string bad = base;
        SetBe32(bad, c.at, c.value);
        if (c.header) {
            FixHeaderChecksum(bad);
        }
        const std::string path = Path("b.vhd");
        ASSERT_TRUE(WriteFile(path, bad));
        const std::string before = Sha(path);
        disk = nullptr;
        EXPECT_EQ(Open(path, 0, &disk), imagemgm::kErrDamaged) << c.what;
        EXPECT_EQ(disk, nullptr) << c.what;
        EXPECT_EQ(Sha(path), before) << c.what;
    }
    // The good one still opens.
    ASSERT_EQ(Open(good, 0, &disk), api::kOk);
    ASSERT_EQ(disk->Close(), api::kOk);
}

// Locators out of range, too long or of an unknown kind are passed over.
// The child moved into a folder of its own finds its parent only through
// the absolute locator; the relative one and the name point beside it.
TEST_F(VhdTest, LocatorsOutOfRangeIgnored) {
    const std::string parentPath = Path("p.vhd");
    const std::string made = Path("c.vhd");
    MakeFamily(parentPath, made, Pattern(4096, 12));
    ASSERT_EQ(RunShell("mkdir " + Quote(Path("sub"))), 0);
    const std::string childPath = Path("sub/c.vhd");
    const std::string base = ReadFile(made);
    const size_t absolute = 512 + 576 + 4 * 24;
    const size_t relative = 512 + 576 + 5 * 24;
    struct Case {
        const char* what;
        size_t at;
        uint32_t value;
        uint32_t paths;
        api::Result open;
    } cases[] = {
        {"as made", 0, 0, 2, api::kOk},
        {"absolute one 2049 bytes", absolute + 8, 2049, 1, imagemgm::kErrNoParent},
        {"absolute one past the end", absolute + 20, 0x7FFFFFF0, 1, imagemgm::kErrNoParent},
        {"absolute one of no known kind", absolute, 0x4D616320, 1, imagemgm::kErrNoParent},
        {"relative one past the end", relative + 20, 0x7FFFFFF0, 2, api::kOk},
    };
    for (const Case& c : cases) {
        std::string bad = base;
        if (c.at != 0) {
            SetBe32(bad, c.at, c.value);
            FixHeaderChecksum(bad);
        }
        ASSERT_TRUE(WriteFile(childPath, bad));
        imagemgm::ImageDisk* child = nullptr;
        ASSERT_EQ(Open(childPath, imagemgm::kOpenNoParents, &child), api::kOk) << c.what;
        ASSERT_EQ(child->GetNumberOfParentPaths(), c.paths) << c.what;
        EXPECT_EQ(std::string(child->GetParentPath(c.paths - 1)), Path("sub/p.vhd")) << c.what;
        if (c.paths == 2) {
            EXPECT_EQ(std::string(child->GetParentPath(0)), parentPath) << c.what;
        }
        ASSERT_EQ(child->Close(), api::kOk);
        child = nullptr;
        EXPECT_EQ(Open(childPath, 0, &child), c.open) << c.what;
        if (child != nullptr) {
            EXPECT_NE(child->GetParent(), nullptr) << c.what;
            ASSERT_EQ(child->Close(), api::kOk);
        }
    }
}

// New blocks are named in groups: more of them in one session than a group
// holds, read back before and after the close, and by qemu-img.
TEST_F(VhdTest, ManyNewBlocksInOneSession) {
    ORV_REQUIRE_TOOL("qemu-img");
    const std::string path = Path("m.vhd");
    const uint64_t sectors = 40 * kMiB / 512;
    imagemgm::ImageDisk* disk = nullptr;
    ASSERT_EQ(Create(path, sectors, 1, kVrd, nullptr, &disk), api::kOk);
    std::string expect(40 * kMiB, '\0');
    // 1 MiB calls, each starting mid-block: 1200-odd blocks of 32 KiB.
    for (uint64_t at = 1000; at + kMiB <= 39 * kMiB; at += kMiB) {
        const std::string piece = Pattern(kMiB, static_cast<uint32_t>(at));
        Write(disk, at, piece);
        expect.replace(at, kMiB, piece);
        if (at == 20 * kMiB + 1000) {
            EXPECT_TRUE(Read(disk, 0, 40 * kMiB) == expect) << "blocks not yet named read";
        }
    }
    ASSERT_EQ(disk->Close(), api::kOk);
    ASSERT_EQ(Open(path, imagemgm::kOpenReadOnly, &disk), api::kOk);
    EXPECT_TRUE(Read(disk, 0, 40 * kMiB) == expect);
    ASSERT_EQ(disk->Close(), api::kOk);
    ASSERT_TRUE(WriteFile(Path("m.raw"), expect));
    std::string out;
    EXPECT_EQ(RunShell("qemu-img compare -f raw -F vpc " + Quote(Path("m.raw")) + " " + Quote(path),
                       &out),
              0)
        << out;
}

// A block-allocating write cut after every one of its file writes: each
// result opens here and in qemu-img and reads, sector by sector, as before
// or after.
TEST_F(VhdTest, CutSweep) {
    ORV_REQUIRE_TOOL("qemu-img", "cp");
    const std::string base = Path("base.vhd");
    std::string out;
    ASSERT_EQ(Orvimg("create -o vhd:app=76726420 vhd " + Quote(base) + " 4M", &out), 0) << out;
    ASSERT_TRUE(WriteFile(Path("a.bin"), Pattern(70000, 10)));
    ASSERT_EQ(Orvimg("write " + Quote(base) + " 0 " + Quote(Path("a.bin")), &out), 0) << out;
    // From inside a stored block over three new ones, ending mid-sector.
    const std::string blob = Pattern(3 * 0x8000 + 3000, 11);
    ASSERT_TRUE(WriteFile(Path("b.bin"), blob));
    const uint64_t at = 2 * 0x8000 + 700;
    std::string beforeDisk(4 * kMiB, '\0');
    beforeDisk.replace(0, 70000, Pattern(70000, 10));
    std::string afterDisk = beforeDisk;
    afterDisk.replace(at, blob.size(), blob);
    // qemu reads this creator's images by their CHS size, which the 4 MiB
    // asked for grew to (121/4/17): zeros past the 4 MiB.
    const size_t qemuSize = 121 * 4 * 17 * 512;
    const std::string img = Path("cut.vhd");
    int finished = 0;
    imtest::RunCutSweep({"cp " + Quote(base) + " " + Quote(img), img, at, Path("b.bin"), "4M",
                         Path("r.raw"), beforeDisk, afterDisk, 80},
                        &finished, [&](int k, bool done, const std::string& got) {
                            ASSERT_EQ(RunShell("qemu-img convert -f vpc -O raw " + Quote(img) +
                                                   " " + Quote(Path("q.raw")),
                                               &out),
                                      0)
                                << k << out;
                            // qemu reads a stored block whole, its bitmap unread, so it may
                            // see a sector new where we still see it old; each must be one
                            // or the other.
                            const std::string qemu = ReadFile(Path("q.raw"));
                            ASSERT_EQ(qemu.size(), qemuSize) << k;
                            EXPECT_EQ(qemu.substr(4 * kMiB),
                                      std::string(qemuSize - 4 * kMiB, '\0'));
                            const std::string head = qemu.substr(0, 4 * kMiB);
                            imtest::ExpectSectorsOldOrNew(head, beforeDisk, afterDisk,
                                                          "qemu, cut after " + std::to_string(k));
                            if (done) {
                                EXPECT_TRUE(got == afterDisk);
                                EXPECT_TRUE(head == afterDisk);
                            }
                        });
    EXPECT_GT(finished, 3) << "the write took several file writes";
}

}  // namespace
