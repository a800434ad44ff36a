// VDI images: the layouts we create, images qemu writes read byte for byte,
// ours judged by qemu-img check and compare, differencing children over
// their parent, damaged files refused untouched, a cut at every write of an
// allocating write and of a convert, and the commit of pending blocks.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "enginetest/engine_services.h"
#include "image_test_kit.h"
#include "imagemgm/base/im.h"
#include "imagemgm/image_disk.h"
#include "imagemgm/vdi/vdidisk.h"
#include "testing/tools.h"

namespace {

using plat::testing::Quote;
using plat::testing::ReadFile;
using plat::testing::RunShell;
using plat::testing::TempDir;
using plat::testing::WriteFile;
using testing_services::EngineServices;

using imtest::kMiB;
using imtest::Le32;
using imtest::Orvimg;
using imtest::Pattern;
using imtest::Read;
using imtest::SetLe32;
using imtest::Sha;
using imtest::Write;

class VdiTest : public ::testing::Test {
protected:
    std::string Path(const char* name) { return m_dir / name; }
    imagemgm::ImageParam Param() { return imtest::ParamOf(m_env); }
    api::Result Open(const std::string& path, uint32_t flags, imagemgm::ImageDisk** out) {
        imagemgm::ImageParam param = Param();
        return imagemgm::OpenImageDisk(&param, imagemgm::kAllFormats, path.c_str(), flags, nullptr,
                                       0, out);
    }
    api::Result Create(const std::string& path, uint64_t sectors, uint32_t type,
                       imagemgm::ImageDisk* parent, imagemgm::ImageDisk** out) {
        imagemgm::ImageParam param = Param();
        imagemgm::ImageCreationInfo info = {};
        info.size = sectors;
        info.format.kind = 1;
        std::memcpy(info.format.rest, &type, 4);
        return imagemgm::CreateImageDisk(&param, path.c_str(), nullptr, 0, imagemgm::kFormatVdi, 0,
                                         parent != nullptr ? nullptr : &info, parent, out);
    }

    TempDir m_dir;
    EngineServices m_env;
};

// The created layouts, byte for byte where the format fixes them, and
// qemu-img's verdict on them.
TEST_F(VdiTest, CreatedLayouts) {
    ORV_REQUIRE_TOOL("qemu-img");
    struct Case {
        uint64_t sectors;
        uint32_t type;  // minus one
        uint32_t blocks;
        uint32_t allocated;
        uint64_t fileSize;
    } cases[] = {
        {8193, 0, 5, 0, 1024},
        {8192, 1, 4, 4, 1024 + 4 * kMiB},
        {2016, 0, 1, 0, 1024},
        {409600, 0, 200, 0, 512 + 1024},
    };
    for (const Case& c : cases) {
        const std::string path = Path("c.vdi");
        std::remove(path.c_str());
        imagemgm::ImageDisk* disk = nullptr;
        ASSERT_EQ(Create(path, c.sectors, c.type, nullptr, &disk), api::kOk) << c.sectors;
        imagemgm::ImageInfo info;
        disk->GetInfo(&info);
        EXPECT_EQ(info.vendor, imagemgm::kFormatVdi);
        EXPECT_EQ(info.size, c.sectors);
        EXPECT_EQ(info.cylinders, c.sectors / 1008);
        EXPECT_EQ(info.heads, 16u);
        EXPECT_EQ(info.sectorsPerTrack, 63u);
        ASSERT_EQ(disk->Close(), api::kOk);
        const std::string file = ReadFile(path);
        ASSERT_EQ(file.size(), c.fileSize) << c.sectors;
        EXPECT_EQ(file.substr(0, 34), "<<< Sun VirtualBox Disk Image >>>\n");
        EXPECT_EQ(Le32(file, 64), 0xBEDA107Fu);
        EXPECT_EQ(Le32(file, 68), 0x00010001u);
        EXPECT_EQ(Le32(file, 72), 400u);
        EXPECT_EQ(Le32(file, 76), c.type + 1);
        EXPECT_EQ(Le32(file, 340), 512u);
        const uint32_t offData = Le32(file, 344);
        EXPECT_EQ(offData, 512 + (c.blocks * 4 + 511) / 512 * 512);
        EXPECT_EQ(Le32(file, 368), static_cast<uint32_t>(c.sectors * 512));
        EXPECT_EQ(Le32(file, 376), 0x100000u);
        EXPECT_EQ(Le32(file, 384), c.blocks);
        EXPECT_EQ(Le32(file, 388), c.allocated);
        EXPECT_EQ(Le32(file, 456), c.sectors / 1008);
        for (uint32_t i = 0; i < c.blocks; ++i) {
            EXPECT_EQ(Le32(file, 512 + 4 * i), c.type == 1 ? i : 0xFFFFFFFFu) << i;
        }
        std::string out;
        EXPECT_EQ(RunShell("qemu-img check -f vdi " + Quote(path), &out), 0) << out;
        uint64_t cyl = 0;
        uint32_t heads = 0;
        uint32_t sectors = 0;
        imagemgm::ImageCreationInfo ci = {};
        ci.size = c.sectors;
        imagemgm::GetImageGeometry(imagemgm::kFormatVdi, &ci, nullptr, &cyl, &heads, &sectors);
        EXPECT_EQ(cyl, c.sectors / 1008);
    }
    // The header as traced.
    EXPECT_TRUE(m_env.Logged("VDI Header"));
    EXPECT_TRUE(m_env.Logged("cBlocksAllocated:             0x00000004"));
    EXPECT_TRUE(m_env.Logged("LCHSGeometry"));
    EXPECT_TRUE(m_env.Logged("padding:                      00  00  00  00  00  00  00  00 ..."));
    // The format's own refusals at creation.
    imagemgm::ImageDisk* disk = nullptr;
    EXPECT_EQ(Create(Path("x.vdi"), 0, 0, nullptr, &disk), api::kErrInvalid);
    EXPECT_EQ(Create(Path("x.vdi"), 8192, 4, nullptr, &disk), api::kErrInvalid);
    EXPECT_EQ(Create(Path("x.vdi"), 8192, 3, nullptr, &disk), api::kErrInvalid)
        << "a diff needs a parent to link to";
}

// The older header layout: its data area starts a whole block after the
// map, it reads back what was written, and its block count stays as
// created.
TEST_F(VdiTest, OlderLayout) {
    const std::string path = Path("old.vdi");
    imagemgm::ImageParam param = Param();
    imagemgm::ImageCreationInfo info = {};
    info.size = 8193;
    imagemgm::ImageDisk* disk = nullptr;
    ASSERT_EQ(imagemgm::CreateImageDisk(&param, path.c_str(), nullptr, 0, imagemgm::kFormatVdi, 0,
                                        &info, nullptr, &disk),
              api::kOk);
    const std::string data = Pattern(1024, 12);  // the disk's last two sectors
    Write(disk, 4 * kMiB - 512, data);
    ASSERT_EQ(disk->Close(), api::kOk);
    std::string file = ReadFile(path);
    EXPECT_EQ(Le32(file, 68), 0u);
    EXPECT_EQ(Le32(file, 72), 1u);
    EXPECT_EQ(Le32(file, 360), 0x100000u);
    EXPECT_EQ(Le32(file, 364), 5u);
    EXPECT_EQ(Le32(file, 368), 0u) << "never rewritten";
    EXPECT_EQ(Le32(file, 512 + 12), 0u);
    EXPECT_EQ(Le32(file, 512 + 16), 1u);
    ASSERT_EQ(file.size(), kMiB + 512 + 2 * kMiB);
    EXPECT_TRUE(file.substr(kMiB + 512 + kMiB - 512, 512) == data.substr(0, 512));
    ASSERT_EQ(Open(path, imagemgm::kOpenReadOnly, &disk), api::kOk);
    EXPECT_TRUE(m_env.Logged("cbBlock                       0x00100000"));
    imagemgm::ImageInfo got;
    disk->GetInfo(&got);
    EXPECT_EQ(got.size, 8193u);
    EXPECT_EQ(got.cylinders, 8u);
    EXPECT_TRUE(Read(disk, 4 * kMiB - 512, data.size()) == data);
    EXPECT_EQ(Read(disk, 0, 4096), std::string(4096, '\0'));
    ASSERT_EQ(disk->Close(), api::kOk);
}

// A file qemu-img makes opens as VDI whatever its name says (but ".hdd",
// which the HDD format takes first, as a plain disk when it has no HDD
// header), and not at all when the mask leaves VDI out.
TEST_F(VdiTest, ProbedUnderAnyName) {
    ORV_REQUIRE_TOOL("qemu-img");
    for (const char* name : {"q.vdi", "q.img", "q.vhd", "q"}) {
        const std::string path = Path(name);
        std::string out;
        ASSERT_EQ(RunShell("qemu-img create -q -f vdi " + Quote(path) + " 64M", &out), 0) << out;
        imagemgm::ImageDisk* disk = nullptr;
        ASSERT_EQ(Open(path, imagemgm::kOpenReadOnly, &disk), api::kOk) << name;
        imagemgm::ImageInfo info;
        disk->GetInfo(&info);
        EXPECT_EQ(info.vendor, imagemgm::kFormatVdi) << name;
        EXPECT_EQ(info.size, 131072u) << name;
        ASSERT_EQ(disk->Close(), api::kOk);
        imagemgm::ImageParam param = Param();
        EXPECT_EQ(imagemgm::OpenImageDisk(&param, imagemgm::kFormatHdd | imagemgm::kFormatFlat,
                                          path.c_str(), 0, nullptr, 0, &disk),
                  api::kErrNotImplemented)
            << name;
    }
}

// Images qemu makes and fills read through orvimg exactly as qemu reads
// them, under any file name.
TEST_F(VdiTest, QemuImagesReadByteEqual) {
    ORV_REQUIRE_TOOL("qemu-img", "qemu-io", "cmp");
    for (const char* options : {"", "-o static=on"}) {
        const std::string img = Path("q.img");
        std::string out;
        ASSERT_EQ(RunShell("rm -f " + Quote(img) + " && qemu-img create -q -f vdi " + options +
                               " " + Quote(img) + " 10M",
                           &out),
                  0)
            << out;
        ASSERT_EQ(RunShell("qemu-io -f vdi -c 'write -P 0x5a 1536 4096' -c 'write -P 0xa5 3M "
                           "1500k' -c 'write -P 0x33 10239k 1k' " +
                               Quote(img) + " >/dev/null",
                           &out),
                  0)
            << out;
        ASSERT_EQ(
            RunShell("qemu-img convert -f vdi -O raw " + Quote(img) + " " + Quote(Path("q.raw"))),
            0);
        ASSERT_EQ(Orvimg("info " + Quote(img), &out), 0) << out;
        EXPECT_NE(out.find("format: vdi (VDI image)"), std::string::npos) << out;
        EXPECT_NE(out.find("size: 10485760\n"), std::string::npos) << out;
        EXPECT_NE(out.find("block size: 1048576\n"), std::string::npos) << out;
        ASSERT_EQ(RunShell(Quote(ORVIMG_PATH) + " read " + Quote(img) + " 0 10M > " +
                           Quote(Path("o.raw"))),
                  0);
        EXPECT_EQ(RunShell("cmp " + Quote(Path("o.raw")) + " " + Quote(Path("q.raw")), &out), 0)
            << options << out;
        // Our writes into qemu's image, into a written block and into new
        // ones, are what qemu then reads and checks.
        ASSERT_TRUE(WriteFile(Path("w.bin"), Pattern(kMiB + 3000, 5)));
        ASSERT_EQ(Orvimg("write " + Quote(img) + " 4100 " + Quote(Path("w.bin")), &out), 0) << out;
        ASSERT_EQ(Orvimg("write " + Quote(img) + " 7340033 " + Quote(Path("w.bin")), &out), 0)
            << out;
        EXPECT_EQ(RunShell("qemu-img check -f vdi " + Quote(img), &out), 0) << options << out;
        ASSERT_EQ(RunShell("qemu-io -f vdi -c 'read -P 0x5a 1536 2564' -c 'read -P 0xa5 "
                           "3145728 1024' -c 'read -P 0x33 10484736 1024' " +
                               Quote(img) + " 2>&1",
                           &out),
                  0)
            << out;
        EXPECT_EQ(out.find("verification failed"), std::string::npos) << options << out;
        ASSERT_EQ(RunShell(Quote(ORVIMG_PATH) + " read " + Quote(img) + " 4100 " +
                           std::to_string(kMiB + 3000) + " > " + Quote(Path("o.bin"))),
                  0);
        EXPECT_EQ(RunShell("cmp " + Quote(Path("o.bin")) + " " + Quote(Path("w.bin"))), 0);
        ASSERT_EQ(
            RunShell("qemu-img convert -f vdi -O raw " + Quote(img) + " " + Quote(Path("q2.raw"))),
            0);
        EXPECT_EQ(RunShell("cmp -n " + std::to_string(kMiB + 3000) + " -i 7340033:0 " +
                           Quote(Path("q2.raw")) + " " + Quote(Path("w.bin"))),
                  0)
            << options;
    }
}

// What we write, dynamic and fixed, passes qemu-img check and compares
// equal to its raw source.
TEST_F(VdiTest, OursPassQemuCheckAndCompare) {
    ORV_REQUIRE_TOOL("qemu-img");
    const std::string raw = Path("s.raw");
    std::string source(12 * kMiB + 512, '\0');
    const std::string a = Pattern(3 * kMiB + 700, 1);
    const std::string b = Pattern(5000, 2);
    source.replace(kMiB / 2, a.size(), a);
    source.replace(9 * kMiB + 1, b.size(), b);
    source.replace(source.size() - 512, 512, Pattern(512, 3));
    ASSERT_TRUE(WriteFile(raw, source));
    for (const char* type : {"dynamic", "fixed"}) {
        const std::string img = Path("o.vdi");
        std::remove(img.c_str());
        std::string out;
        ASSERT_EQ(Orvimg(std::string("convert -o vdi:type=") + type + " vdi raw:" + Quote(raw) +
                             " " + Quote(img),
                         &out),
                  0)
            << out;
        EXPECT_EQ(RunShell("qemu-img check -f vdi " + Quote(img), &out), 0) << type << out;
        EXPECT_EQ(RunShell("qemu-img compare -f vdi -F raw " + Quote(img) + " " + Quote(raw), &out),
                  0)
            << type << out;
        // A write into place, and a new block amid written ones.
        ASSERT_TRUE(WriteFile(Path("p.bin"), Pattern(70000, 4)));
        ASSERT_EQ(Orvimg("write " + Quote(img) + " 6000000 " + Quote(Path("p.bin")), &out), 0)
            << out;
        source.replace(6000000, 70000, Pattern(70000, 4));
        ASSERT_TRUE(WriteFile(raw, source));
        EXPECT_EQ(RunShell("qemu-img check -f vdi " + Quote(img), &out), 0) << type << out;
        EXPECT_EQ(RunShell("qemu-img compare -f vdi -F raw " + Quote(img) + " " + Quote(raw), &out),
                  0)
            << type << out;
    }
    std::string out;
    // A child made with -b links to its parent's creation identifier.
    const std::string child = Path("child.vdi");
    ASSERT_EQ(Orvimg("create -b " + Quote(Path("o.vdi")) + " vdi " + Quote(child), &out), 0) << out;
    const std::string parentFile = ReadFile(Path("o.vdi"));
    const std::string childFile = ReadFile(child);
    EXPECT_EQ(Le32(childFile, 76), 4u) << "a diff";
    EXPECT_EQ(Le32(childFile, 368), Le32(parentFile, 368)) << "the parent's size";
    EXPECT_EQ(childFile.substr(424, 16), parentFile.substr(392, 16));
    EXPECT_EQ(childFile.substr(440, 16), parentFile.substr(408, 16));
    EXPECT_NE(childFile.substr(392, 16), parentFile.substr(392, 16));
    EXPECT_EQ(Orvimg("create -o vdi:type=sparse vdi " + Quote(Path("x.vdi")) + " 8M", &out), 1);
    EXPECT_NE(out.find("unknown key vdi:type=sparse"), std::string::npos) << out;
}

// A child reads its parent's bytes where it never wrote, and a one-sector
// write into such a block copies the whole block from the parent first. A
// parent the child was not made from is refused unless forced.
TEST_F(VdiTest, DiffChildOverItsParent) {
    const std::string parentPath = Path("p.vdi");
    const std::string childPath = Path("c.vdi");
    const std::string data = Pattern(3 * kMiB, 7);
    imagemgm::ImageDisk* parent = nullptr;
    ASSERT_EQ(Create(parentPath, 8192, 0, nullptr, &parent), api::kOk);
    Write(parent, 0, data);
    imagemgm::ImageDisk* child = nullptr;
    ASSERT_EQ(Create(childPath, 0, 0, parent, &child), api::kOk);
    imagemgm::ImageInfo info;
    child->GetInfo(&info);
    EXPECT_EQ(info.size, 8192u);
    uint32_t type = 0;
    std::memcpy(&type, info.format.rest, 4);
    EXPECT_EQ(type, 3u) << "a diff child";
    EXPECT_EQ(Read(child, 0, 4 * kMiB), data + std::string(kMiB, '\0'));
    const std::string sector = Pattern(512, 8);
    Write(child, kMiB + 4096, sector);
    std::string expect = data.substr(kMiB, kMiB);
    expect.replace(4096, 512, sector);
    EXPECT_EQ(Read(child, kMiB, kMiB), expect);
    // A whole block written needs nothing of the parent.
    Write(child, 3 * kMiB, std::string(kMiB, 'z'));
    uint64_t run = 0;
    bool allocated = true;
    ASSERT_EQ(child->GetAllocRange(0, 8192, 0, &run, &allocated), api::kOk);
    EXPECT_EQ(run, 2048u);
    EXPECT_FALSE(allocated);
    ASSERT_EQ(child->Close(), api::kOk);  // the parent goes with it

    // On the file: two blocks, the first the parent's block with the
    // sector in it, and the header counts them.
    const std::string file = ReadFile(childPath);
    ASSERT_EQ(file.size(), 1024 + 2 * kMiB);
    EXPECT_EQ(Le32(file, 76), 4u);
    EXPECT_EQ(Le32(file, 388), 2u);
    EXPECT_EQ(Le32(file, 512 + 4), 0u);
    EXPECT_EQ(Le32(file, 512 + 12), 1u);
    EXPECT_EQ(file.substr(1024, kMiB), expect);

    // Reopened, the child names no parent path; the caller attaches it.
    ASSERT_EQ(Open(childPath, 0, &child), api::kOk);
    EXPECT_EQ(child->GetNumberOfParentPaths(), 0u);
    ASSERT_EQ(Open(parentPath, imagemgm::kOpenReadOnly, &parent), api::kOk);
    auto* vdi = dynamic_cast<imagemgm::ImDiskVdi*>(child);
    ASSERT_NE(vdi, nullptr);
    EXPECT_EQ(vdi->AttachParent(parent, false), api::kOk);
    EXPECT_EQ(Read(child, 0, kMiB), data.substr(0, kMiB));
    ASSERT_EQ(child->Close(), api::kOk);

    // A stranger: refused for reads and writes that need it, unless forced.
    imagemgm::ImageDisk* other = nullptr;
    ASSERT_EQ(Create(Path("o.vdi"), 8192, 0, nullptr, &other), api::kOk);
    const std::string before = Sha(childPath);
    ASSERT_EQ(Open(childPath, 0, &child), api::kOk);
    vdi = dynamic_cast<imagemgm::ImDiskVdi*>(child);
    EXPECT_EQ(vdi->AttachParent(other, false), imagemgm::kErrDamaged);
    api::Result r = api::kOk;
    Read(child, 0, 512, &r);
    EXPECT_EQ(r, imagemgm::kErrDamaged);
    size_t done = 0;
    EXPECT_EQ(child->WriteBytes(2 * kMiB + 512, sector.data(), 512, done, 0),
              imagemgm::kErrDamaged);
    EXPECT_EQ(Read(child, kMiB, kMiB), expect) << "its own blocks still read";
    child->SetParent(nullptr);
    ASSERT_EQ(other->Close(), api::kOk);
    ASSERT_EQ(Open(Path("o.vdi"), imagemgm::kOpenReadOnly, &other), api::kOk);
    EXPECT_EQ(vdi->AttachParent(other, true), api::kOk);
    EXPECT_EQ(Read(child, 0, 512), std::string(512, '\0'));
    ASSERT_EQ(child->Close(), api::kOk);
    EXPECT_EQ(Sha(childPath), before);
}

// Damaged and unsupported files, each refused with its code and left as
// they were, though opened for writing.
TEST_F(VdiTest, DamagedImagesRefusedUntouched) {
    ORV_REQUIRE_TOOL("sha256sum");
    const std::string good = Path("g.vdi");
    imagemgm::ImageDisk* disk = nullptr;
    ASSERT_EQ(Create(good, 8192, 0, nullptr, &disk), api::kOk);
    Write(disk, 0, Pattern(2 * kMiB, 9));
    ASSERT_EQ(disk->Close(), api::kOk);
    const std::string base = ReadFile(good);
    ASSERT_EQ(Le32(base, 512), 0u);
    ASSERT_EQ(Le32(base, 516), 1u);
    struct Case {
        const char* what;
        size_t at;
        uint32_t value;
        api::Result code;
    } cases[] = {
        {"entry past the file's end", 520, 2, imagemgm::kErrDamaged},
        {"entry far past the end", 520, 0x7FFFFFFF, imagemgm::kErrDamaged},
        {"two entries, one block", 520, 0, imagemgm::kErrDamaged},
        {"map inside the header", 340, 0, imagemgm::kErrDamaged},
        {"data over the map", 344, 512, imagemgm::kErrDamaged},
        {"data past the file's end", 344, 0x40000000, imagemgm::kErrDamaged},
        {"zero block size", 376, 0, imagemgm::kErrDamaged},
        {"zero disk size", 368, 0, imagemgm::kErrDamaged},
        {"map shorter than the disk", 384, 1, imagemgm::kErrDamaged},
        {"version 2", 68, 0x00020000, api::kErrNotSupported},
        {"diff without a linkage", 76, 4, imagemgm::kErrDamaged},
        {"unknown type", 76, 9, api::kErrNotSupported},
        {"signature", 64, 0xBEDA107E, api::kErrNotImplemented},
    };
    for (const Case& c : cases) {
        std::string bad = base;
        SetLe32(bad, c.at, c.value);
        const std::string path = Path("b.vdi");
        ASSERT_TRUE(WriteFile(path, bad));
        const std::string before = Sha(path);
        disk = nullptr;
        EXPECT_EQ(Open(path, 0, &disk), c.code) << c.what;
        EXPECT_EQ(disk, nullptr) << c.what;
        EXPECT_EQ(Sha(path), before) << c.what;
    }
    // A short file is not a VDI image at all.
    ASSERT_TRUE(WriteFile(Path("s.vdi"), base.substr(0, 511)));
    EXPECT_EQ(Open(Path("s.vdi"), 0, &disk), api::kErrNotImplemented);
}

// A block-allocating write cut after every one of its file writes: each
// result opens here and in qemu-img, reads sector by sector as before or
// after, and qemu-img check finds at most the header's stale block count.
TEST_F(VdiTest, CutSweep) {
    ORV_REQUIRE_TOOL("qemu-img", "cp");
    std::string out;
    imtest::CutSweep sweep;
    ASSERT_NO_FATAL_FAILURE(imtest::SweepOfSixMiB("vdi", m_dir / "", 40, &sweep));
    const std::string& img = sweep.image;
    int finished = 0;
    int stale = 0;
    imtest::RunCutSweep(sweep, &finished, [&](int k, bool, const std::string& got) {
        ASSERT_EQ(
            RunShell("qemu-img convert -f vdi -O raw " + Quote(img) + " " + Quote(Path("q.raw"))),
            0)
            << k;
        EXPECT_EQ(ReadFile(Path("q.raw")), got) << k;
        const int check = RunShell("qemu-img check -f vdi " + Quote(img) + " 2>&1", &out);
        if (check != 0) {
            // Only the header's count, behind the map after a cut there.
            size_t errors = 0;
            for (size_t p = out.find("ERROR"); p != std::string::npos;
                 p = out.find("ERROR", p + 1)) {
                const std::string only = "ERROR: allocated blocks mismatch, is 3, should be 1";
                EXPECT_EQ(out.compare(p, only.size(), only), 0) << k << out;
                ++errors;
            }
            EXPECT_EQ(errors, 1u) << k << out;
            ++stale;
        }
    });
    EXPECT_GT(finished, 2) << "the write took several file writes";
    EXPECT_LE(stale, 1) << "only a cut between the map and the header";
}

// Counts 512-byte sectors of `got` that are neither `before`'s nor `after`'s.
size_t ForeignSectors(const std::string& got, const std::string& before, const std::string& after) {
    size_t bad = 0;
    for (size_t s = 0; s + 512 <= got.size(); s += 512) {
        if (got.compare(s, 512, before, s, 512) != 0 && got.compare(s, 512, after, s, 512) != 0) {
            ++bad;
        }
    }
    return bad;
}

// A convert makes one request per data run, so its new blocks wait in memory
// and reach the map together at close, in two writes here (block 140 is too
// far from the others to share one). Cut after every file write once the
// empty image is made: each result opens here and in qemu-img, every sector
// reads as the empty image or the source, and qemu-img check finds at most
// the header's count behind the map.
TEST_F(VdiTest, ConvertCutSweep) {
    ORV_REQUIRE_TOOL("qemu-img");
    const uint64_t size = 141 * kMiB;
    std::string after(size, '\0');
    after.replace(0, kMiB, Pattern(kMiB, 20));
    after.replace(kMiB, 64 << 10, Pattern(64 << 10, 21));  // a block's first piece only
    after.replace(3 * kMiB, kMiB, Pattern(kMiB, 22));
    after.replace(140 * kMiB + 256 * 1024, 128 << 10, Pattern(128 << 10, 23));
    const std::string raw = Path("s.raw");
    {
        std::FILE* f = std::fopen(raw.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        for (uint64_t at : {uint64_t{0}, kMiB, 3 * kMiB, 140 * kMiB}) {
            ASSERT_EQ(std::fseek(f, static_cast<long>(at), SEEK_SET), 0);
            ASSERT_EQ(std::fwrite(after.data() + at, 1, kMiB, f), kMiB);
        }
        std::fclose(f);
        ASSERT_EQ(RunShell("truncate -s " + std::to_string(size) + " " + Quote(raw)), 0);
    }
    const std::string before(size, '\0');
    const std::string img = Path("cut.vdi");
    std::string out;
    // The writes that make the empty image come first; a cut among them is
    // a cut of the create, not of the writes.
    int made = 0;
    for (int k = 1; k < 10 && made == 0; ++k) {
        std::remove(img.c_str());
        if (Orvimg("--cut-after " + std::to_string(k) + " create vdi " + Quote(img) + " " +
                       std::to_string(size),
                   &out) == 0) {
            made = k - 1;
        }
    }
    ASSERT_GT(made, 0);
    int finished = 0;
    int stale = 0;
    for (int k = made + 1; k < made + 40 && finished == 0; ++k) {
        std::remove(img.c_str());
        const int rc = Orvimg("--cut-after " + std::to_string(k) +
                                  " convert vdi raw:" + Quote(raw) + " " + Quote(img),
                              &out);
        ASSERT_TRUE(rc == 99 || rc == 0) << k << " " << out;
        if (rc == 0) {
            finished = k;
        }
        ASSERT_EQ(RunShell(Quote(ORVIMG_PATH) + " read " + Quote(img) + " 0 " +
                           std::to_string(size) + " > " + Quote(Path("r.raw"))),
                  0)
            << k;
        std::string got = ReadFile(Path("r.raw"));
        ASSERT_EQ(got.size(), size) << k;
        EXPECT_EQ(ForeignSectors(got, before, after), 0u) << "cut after " << k;
        ASSERT_EQ(
            RunShell("qemu-img convert -f vdi -O raw " + Quote(img) + " " + Quote(Path("q.raw"))),
            0)
            << k;
        EXPECT_TRUE(ReadFile(Path("q.raw")) == got) << "qemu-img reads otherwise, cut " << k;
        if (rc == 0) {
            EXPECT_TRUE(got == after);
        }
        got.clear();
        const int check = RunShell("qemu-img check -f vdi " + Quote(img) + " 2>&1", &out);
        if (check != 0) {
            size_t errors = 0;
            for (size_t p = out.find("ERROR"); p != std::string::npos;
                 p = out.find("ERROR", p + 1)) {
                const std::string only = "ERROR: allocated blocks mismatch, is ";
                EXPECT_EQ(out.compare(p, only.size(), only), 0) << k << out;
                ++errors;
            }
            EXPECT_EQ(errors, 1u) << k << out;
            ++stale;
        }
    }
    EXPECT_GT(finished, made + 4) << "a write per data run, then the map";
    EXPECT_LE(stale, 2) << "only cuts between the map writes and the header";
    std::remove(raw.c_str());
    std::remove(Path("r.raw").c_str());
    std::remove(Path("q.raw").c_str());
}

// The first `n` bytes of a file (the images here are large and sparse).
std::string Head(const std::string& path, size_t n) {
    std::string s(n, '\0');
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        return {};
    }
    s.resize(std::fread(s.data(), 1, n, f));
    std::fclose(f);
    return s;
}

// New blocks are read back at once while their entries wait; once the
// pending limit is reached the write commits them, so the file holds a
// consistent image of those (as a crash would leave it) before Commit and
// close add the rest. Blocks are written out of order so that a commit's map
// writes span entries committed earlier. qemu-io checks every block's bytes.
TEST_F(VdiTest, PendingBlocksCommit) {
    ORV_REQUIRE_TOOL("qemu-img", "qemu-io");
    constexpr uint32_t kFirst = imagemgm::ImExtentVdi::kPendingBlocks;
    constexpr uint32_t kBlocks = kFirst + 44;
    static_assert(kBlocks % 7 != 0, "i * 7 visits every block");
    const std::string img = Path("p.vdi");
    imagemgm::ImageDisk* disk = nullptr;
    ASSERT_EQ(Create(img, uint64_t{kBlocks} * kMiB / 512, 0, nullptr, &disk), api::kOk);
    auto at = [](uint32_t i) { return uint64_t{i} * 7 % kBlocks * kMiB + i % 3 * 4096; };
    auto value = [](uint32_t i) { return static_cast<char>(1 + i % 251); };
    for (uint32_t i = 0; i < kBlocks; ++i) {
        const std::string data(512, value(i));
        Write(disk, at(i), data);
        ASSERT_EQ(Read(disk, at(i), 512), data) << "pending block " << i;
    }
    // What qemu-io must read: the written bytes of the committed blocks,
    // zeros in place of the rest.
    auto verify = [&](uint32_t committed) {
        std::string cmd = "qemu-io -r -f vdi " + Quote(img);
        for (uint32_t i = 0; i < kBlocks; ++i) {
            const int v = i < committed ? static_cast<uint8_t>(value(i)) : 0;
            cmd += " -c 'read -q -P " + std::to_string(v) + " " + std::to_string(at(i)) + " 512'";
        }
        std::string out;
        EXPECT_EQ(RunShell(cmd + " 2>&1", &out), 0) << out;
        EXPECT_EQ(out.find("fail"), std::string::npos) << committed << out.substr(0, 2000);
        EXPECT_EQ(RunShell("qemu-img check -f vdi " + Quote(img) + " 2>&1", &out), 0) << out;
    };
    const std::string head = Head(img, 512 + kBlocks * 4);
    ASSERT_EQ(head.size(), 512 + kBlocks * 4);
    EXPECT_EQ(Le32(head, 388), kFirst) << "the header's count after one commit";
    uint32_t mapped = 0;
    for (uint32_t b = 0; b < kBlocks; ++b) {
        mapped += Le32(head, 512 + b * 4) != 0xFFFFFFFF ? 1 : 0;
    }
    EXPECT_EQ(mapped, kFirst);
    verify(kFirst);
    ASSERT_EQ(disk->Commit(), api::kOk);
    EXPECT_EQ(Le32(Head(img, 512), 388), kBlocks);
    ASSERT_EQ(disk->Close(), api::kOk);
    verify(kBlocks);
    std::remove(img.c_str());
}

}  // namespace
