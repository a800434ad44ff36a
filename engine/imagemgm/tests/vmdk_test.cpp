// VMDK images: the layouts we create, every subformat qemu writes read byte
// for byte, ours judged by qemu-img and vmdkinfo, children over qemu's
// parents, hostile descriptors and damaged tables refused untouched, the
// stream's append pass, and cuts at every write.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "arc/compress_factory.h"
#include "enginetest/engine_services.h"
#include "image_test_kit.h"
#include "imagemgm/base/im.h"
#include "imagemgm/image_disk.h"
#include "imagemgm/vmdk/vmdk_disk.h"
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
using imtest::TryWrite;

// Joins two 32-bit halves, low half first. The high half is widened before the shift, because
// shifting a 32-bit value by 32 bits is undefined. The 64-bit header fields read here sit at byte
// offsets such as 12, 20 and 28, so they are taken out of the string rather than through a cast
// pointer.
uint64_t Le64(const std::string& s, size_t at) {
    return Le32(s, at) | uint64_t{Le32(s, at + 4)} << 32;
}

// The descriptor text of a file (a text file, or the area of a sparse one).
std::string DescriptorOf(const std::string& file) {
    if (file.size() >= 512 && Le32(file, 0) == imagemgm::kVmdkSparseMagic) {
        // The header gives the place of the descriptor at byte 28 and its length at byte 36, both
        // in sectors. With 1 and 20, as in the sparse image created below, this takes bytes 512 to
        // 10751.
        std::string area = file.substr(Le64(file, 28) * 512, Le64(file, 36) * 512);
        // The area is padded with zeros behind the text. When no zero byte is found, find() gives
        // npos and the whole area is returned.
        return area.substr(0, area.find('\0'));
    }
    return file;
}

// Gives each test its own directory, engine services and compressor factory, with short calls for
// opening and creating disks. The tests compare what these disks hold with strings kept in memory,
// with fixed sector numbers, or with what the outside tools say.
class VmdkTest : public ::testing::Test {
protected:
    VmdkTest() { arc::CreateCompressFactory(m_env.log, m_env.mm, &m_pCompress); }
    // The destructor body runs before the members go, so the factory is destroyed while the
    // services it was created with still exist. The null check covers a factory that could not be
    // created.
    ~VmdkTest() override {
        if (m_pCompress != nullptr) {
            m_pCompress->Destroy();
        }
    }
    std::string Path(const std::string& name) { return m_dir / name; }
    imagemgm::ImageParam Param() { return imtest::ParamOf(m_env, m_pCompress); }
    // Flags of 0 open for writing, as the tests that write to a reopened image do. The format is
    // not told to the opener: all formats are allowed, and the tests rely on VMDK being found from
    // the content.
    api::Result Open(const std::string& path, uint32_t flags, imagemgm::ImageDisk** out) {
        imagemgm::ImageParam param = Param();
        return imagemgm::OpenImageDisk(&param, imagemgm::kAllFormats, path.c_str(), flags, nullptr,
                                       0, out);
    }
    // Sizes are in sectors of 512 bytes, so 4096 makes a disk of 2 MiB. The default adapter, 1, is
    // the one that shows up as "ide" in the descriptor text that CreatedLayouts expects.
    api::Result Create(const std::string& path, uint64_t sectors, uint32_t type,
                       imagemgm::ImageDisk** out, uint32_t adapter = 1) {
        imagemgm::ImageParam param = Param();
        imagemgm::ImageCreationInfo info = {};
        info.size = sectors;
        imagemgm::VmdkFormatInfo f = {};
        f.createType = type;
        f.adapterType = adapter;
        f.presence = 0x18;
        // The format-specific part of the creation info is filled by copying the bytes of the VMDK
        // structure into it, so f must be complete before this line.
        std::memcpy(&info.format, &f, sizeof f);
        return imagemgm::CreateImageDisk(&param, path.c_str(), nullptr, 0, imagemgm::kFormatVmdk, 0,
                                         &info, nullptr, out);
    }
    // No creation info is passed, so size and geometry have to come from the parent. After success
    // the parent belongs to the child and is closed with it, so a caller must not close it again.
    api::Result CreateChild(const std::string& path, imagemgm::ImageDisk* parent,
                            imagemgm::ImageDisk** out) {
        imagemgm::ImageParam param = Param();
        return imagemgm::CreateImageDisk(&param, path.c_str(), nullptr, 0, imagemgm::kFormatVmdk, 0,
                                         nullptr, parent, out);
    }
    // The star stays outside the quotes so that the shell expands it. The files in the directory
    // go, while the directory itself stays for the next images.
    void Clean() { RunShell("rm -rf " + Quote(m_dir / "") + "*"); }

    TempDir m_dir;
    EngineServices m_env;
    api::ICompressFactory* m_pCompress = nullptr;
};

// The created layouts, byte for byte where the format fixes them.
TEST_F(VmdkTest, CreatedLayouts) {
    // 4096 sectors, monolithicSparse: one file with its descriptor inside.
    imagemgm::ImageDisk* disk = nullptr;
    ASSERT_EQ(Create(Path("a.vmdk"), 4096, imagemgm::kVmdkMonolithicSparse, &disk), api::kOk);
    ASSERT_EQ(disk->GetNumberOfFiles(), 1u);
    ASSERT_EQ(disk->Close(), api::kOk);
    std::string f = ReadFile(Path("a.vmdk"));
    // An image without data ends where the first grain would begin: 128 sectors of metadata, 128 *
    // 512 = 65536 bytes.
    ASSERT_EQ(f.size(), 65536u);
    EXPECT_EQ(Le32(f, 0), 0x564D444Bu);
    EXPECT_EQ(Le32(f, 4), 1u);
    EXPECT_EQ(Le32(f, 8), 3u);
    EXPECT_EQ(Le64(f, 12), 4096u);
    EXPECT_EQ(Le64(f, 20), 128u);
    // The sectors run as follows: header at 0, descriptor at 1 to 20, redundant directory at 21
    // with its table at 22, primary directory at 26 with its table at 27. A table has 512 entries
    // of 4 bytes, thus 4 sectors, and covers 512 grains of 128 sectors, so one is enough for 4096
    // sectors.
    EXPECT_EQ(Le64(f, 28), 1u);
    EXPECT_EQ(Le64(f, 36), 20u);
    EXPECT_EQ(Le32(f, 44), 512u);
    EXPECT_EQ(Le64(f, 48), 21u);
    EXPECT_EQ(Le64(f, 56), 26u);
    EXPECT_EQ(Le64(f, 64), 128u);
    // The length is given because the expected bytes contain zeros, at which a plain C string
    // would end. The four line-end characters reveal a transfer in text mode, and the two zeros
    // behind them are the compression field of an uncompressed image.
    EXPECT_EQ(f.substr(73, 6), std::string("\n \r\n\0\0", 6));
    // Each directory holds one entry, the sector of its own table: 21 leads to 22 and 26 to 27.
    EXPECT_EQ(Le32(f, 21 * 512), 22u);
    EXPECT_EQ(Le32(f, 26 * 512), 27u);
    const std::string text = DescriptorOf(f);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The CID that follows is left out of the comparison, and the text after it is checked
    // separately.
    EXPECT_EQ(text.rfind("# Disk DescriptorFile\nversion=1\nCID=", 0), 0u) << text;
    EXPECT_NE(text.find("\nparentCID=ffffffff\ncreateType=\"monolithicSparse\"\n\n"
                        "# Extent description\nRW 4096 SPARSE \"a.vmdk\"\n\n"
                        "# The Disk Data Base\n#DDB\n\nddb.adapterType = \"ide\"\n"),
              std::string::npos)
        << text;

    // 4097 sectors: the header says what the descriptor says, the last of
    // the 33 grains partly used; and sizes below 2 MiB as any other.
    for (const uint64_t sectors : {uint64_t{4097}, uint64_t{2055}, uint64_t{1}}) {
        // The file of the previous size is removed first, so that what is read back can only come
        // from this pass.
        std::remove(Path("b.vmdk").c_str());
        ASSERT_EQ(Create(Path("b.vmdk"), sectors, imagemgm::kVmdkMonolithicSparse, &disk),
                  api::kOk);
        ASSERT_EQ(disk->Close(), api::kOk);
        f = ReadFile(Path("b.vmdk"));
        EXPECT_EQ(Le64(f, 12), sectors);
        EXPECT_NE(DescriptorOf(f).find("RW " + std::to_string(sectors) + " SPARSE \"b.vmdk\"\n"),
                  std::string::npos);
    }

    // Stream-optimized, closed without data.
    ASSERT_EQ(Create(Path("s.vmdk"), 4096, imagemgm::kVmdkStreamOptimized, &disk), api::kOk);
    ASSERT_EQ(disk->Close(), api::kOk);
    f = ReadFile(Path("s.vmdk"));
    // 133 sectors: 128 of header area, then directory marker, directory, footer marker, footer and
    // the end marker, one sector each. 133 * 512 = 68096.
    ASSERT_EQ(f.size(), 68096u);
    EXPECT_EQ(Le32(f, 4), 3u);
    EXPECT_EQ(Le32(f, 8), 0x30001u);
    EXPECT_EQ(Le64(f, 36), 1u);
    // All ones mean that the directory is found through the footer. A header written first cannot
    // know where the directory will land, so the footer repeats it with the real place, sector
    // 129.
    EXPECT_EQ(Le64(f, 56), ~uint64_t{0});
    EXPECT_EQ(Le64(f, 64), 128u);
    EXPECT_EQ(Le32(f, 128 * 512 + 12), 2u);    // directory marker
    EXPECT_EQ(Le32(f, 130 * 512 + 12), 3u);    // footer marker
    EXPECT_EQ(Le64(f, 131 * 512 + 56), 129u);  // footer's gdOffset
    EXPECT_EQ(Le64(f, 131 * 512 + 36), 20u);
    // The extent name in a stream is fixed and does not follow the file name s.vmdk, unlike in the
    // sparse images above.
    EXPECT_NE(DescriptorOf(f).find("RDONLY 4096 SPARSE \"generated-stream.vmdk\"\n"),
              std::string::npos);

    // Split and flat ones, and the sizes refused.
    Clean();
    // One layout with the extent sizes it must be split into. The sizes add up to the disk:
    // 8304640 + 8304640 + 3390720 = 20000000, and 32 * 9375000 = 300000000.
    struct Split {
        uint32_t type;
        uint64_t sectors;
        std::vector<uint64_t> sizes;
        const char* format;
        uint64_t fileBytes;  // of each extent file, 0 for sparse
    } splits[] = {
        {imagemgm::kVmdkTwoGbSparse, 20000000, {8304640, 8304640, 3390720}, "c-s%03u.vmdk", 0},
        {imagemgm::kVmdkTwoGbFlat, 300000000, std::vector<uint64_t>(32, 9375000), "c-f%03u.vmdk",
         9375000ull * 512},
        {imagemgm::kVmdkMonolithicFlat, 8192, {8192}, "c-flat.vmdk", 8192 * 512},
    };
    for (const Split& c : splits) {
        Clean();
        ASSERT_EQ(Create(Path("c.vmdk"), c.sectors, c.type, &disk), api::kOk) << c.type;
        // The descriptor is a file of its own in these layouts and counts as one, so the three
        // sparse extents give four files.
        EXPECT_EQ(disk->GetNumberOfFiles(), c.sizes.size() + 1);
        imagemgm::ImageInfo info;
        disk->GetInfo(&info);
        EXPECT_EQ(info.size, c.sectors);
        ASSERT_EQ(disk->Close(), api::kOk);
        const std::string d = ReadFile(Path("c.vmdk"));
        for (size_t i = 0; i < c.sizes.size(); ++i) {
            char name[32];
            // Extents are numbered from 1. The name of the monolithicFlat extent has no conversion
            // in it, and printf functions ignore surplus arguments, so one call serves all three
            // patterns.
            std::snprintf(name, sizeof name, c.format, static_cast<unsigned>(i + 1));
            const char* kind = c.fileBytes != 0 ? " FLAT \"" : " SPARSE \"";
            // A flat extent line ends with the offset of its data within the file, here 0. A
            // sparse one ends after the name.
            const std::string line = "RW " + std::to_string(c.sizes[i]) + kind + name + "\"" +
                                     (c.fileBytes != 0 ? " 0\n" : "\n");
            EXPECT_NE(d.find(line), std::string::npos) << line << d;
            EXPECT_EQ(access(Path(name).c_str(), F_OK), 0) << name;
            struct stat st;
            ASSERT_EQ(stat(Path(name).c_str(), &st), 0);
            // Only flat extents have a size known beforehand. That of a sparse extent depends on
            // its metadata, so its existence is enough.
            if (c.fileBytes != 0) {
                EXPECT_EQ(static_cast<uint64_t>(st.st_size), c.fileBytes) << name;
            }
        }
    }
    Clean();
    struct Refused {
        uint32_t type;
        uint64_t sectors;
        api::Result code;
    } refused[] = {
        {imagemgm::kVmdkMonolithicSparse, 0, api::kErrInvalid},
        {imagemgm::kVmdkMonolithicSparse, 0xFF000001, api::kErrInvalid},
        {imagemgm::kVmdkTwoGbSparse, 0x400000001, api::kErrInvalid},
        {imagemgm::kVmdkStreamOptimized, 10000000, api::kErrNotSupported},
        {imagemgm::kVmdkVmfsType, 8192, api::kErrNotSupported},
    };
    for (const Refused& c : refused) {
        EXPECT_EQ(Create(Path("r.vmdk"), c.sectors, c.type, &disk), c.code) << c.sectors;
        // A refused size must be noticed before the file is made, or an unusable r.vmdk would be
        // left behind.
        EXPECT_EQ(access(Path("r.vmdk").c_str(), F_OK), -1) << c.sectors;
    }
    // A stream of 8000000 sectors is taken while 10000000 was refused above, so it is the size and
    // not the type that decides. It remains one file and is not split into extents.
    ASSERT_EQ(Create(Path("big.vmdk"), 8000000, imagemgm::kVmdkStreamOptimized, &disk), api::kOk);
    EXPECT_EQ(disk->GetNumberOfFiles(), 1u);
    ASSERT_EQ(disk->Close(), api::kOk);
}

// What we write passes qemu-img check and compare and vmdkinfo.
TEST_F(VmdkTest, OursPassQemuAndVmdkinfo) {
    ORV_REQUIRE_TOOL("qemu-img", "vmdkinfo");
    const std::string raw = Path("s.raw");
    // The extra 512 bytes put one sector into grain 192, so the last grain is only partly used.
    // Data is placed so that pieces start or end inside grains, and the very last sector is filled
    // so that a tail cut off would show.
    std::string source(12 * kMiB + 512, '\0');
    source.replace(kMiB / 2, 3 * kMiB + 700, Pattern(3 * kMiB + 700, 1));
    source.replace(9 * kMiB + 1, 5000, Pattern(5000, 2));
    source.replace(source.size() - 512, 512, Pattern(512, 3));
    ASSERT_TRUE(WriteFile(raw, source));
    // The name orvimg takes, the words vmdkinfo prints for it, and whether the layout has grain
    // tables, which decides about the qemu-img check below.
    struct Case {
        const char* type;
        const char* vmdkinfo;
        bool sparse;
    } cases[] = {
        {"monolithicSparse", "Monolithic sparse", true},
        {"monolithicFlat", "Monolithic flat", false},
        {"twoGbMaxExtentSparse", "2GB extent sparse", true},
        {"twoGbMaxExtentFlat", "2GB extent flat", false},
        {"streamOptimized", "Stream optimized", true},
    };
    for (const Case& c : cases) {
        const std::string img = Path(std::string(c.type) + ".vmdk");
        std::string out;
        ASSERT_EQ(Orvimg(std::string("convert -o vmdk:type=") + c.type + ",vmdk:adapter=lsilogic " +
                             "vmdk raw:" + Quote(raw) + " " + Quote(img),
                         &out),
                  0)
            << out;
        if (c.sparse) {
            EXPECT_EQ(RunShell("qemu-img check -f vmdk " + Quote(img), &out), 0) << c.type << out;
        }
        // The comparison goes over the content of the disk rather than the bytes of the file, and
        // exits with 0 only when both are equal. The zero areas left out of a sparse layout must
        // therefore read as zeros.
        EXPECT_EQ(
            RunShell("qemu-img compare -f vmdk -F raw " + Quote(img) + " " + Quote(raw), &out), 0)
            << c.type << out;
        ASSERT_EQ(RunShell("vmdkinfo " + Quote(img), &out), 0) << c.type << out;
        EXPECT_NE(out.find(c.vmdkinfo), std::string::npos) << out;
        // The byte count in the output must include the odd last sector: 12 * 1048576 + 512 =
        // 12583424.
        EXPECT_NE(out.find("(" + std::to_string(source.size()) + " bytes)"), std::string::npos)
            << out;
    }
    // A write into place and new grains amid written ones.
    const std::string img = Path("monolithicSparse.vmdk");
    ASSERT_TRUE(WriteFile(Path("p.bin"), Pattern(200000, 4)));
    std::string out;
    // The range from 3000001 to 3200000 starts inside grain 45 and ends inside grain 48. The bytes
    // of those two grains outside the range must survive.
    ASSERT_EQ(Orvimg("write " + Quote(img) + " 3000001 " + Quote(Path("p.bin")), &out), 0) << out;
    // The raw file follows the same change and serves as the expected content for the two checks
    // after it.
    source.replace(3000001, 200000, Pattern(200000, 4));
    ASSERT_TRUE(WriteFile(raw, source));
    EXPECT_EQ(RunShell("qemu-img check -f vmdk " + Quote(img), &out), 0) << out;
    EXPECT_EQ(RunShell("qemu-img compare -f vmdk -F raw " + Quote(img) + " " + Quote(raw), &out), 0)
        << out;
    // A closed stream is read-only.
    EXPECT_EQ(
        Orvimg("write " + Quote(Path("streamOptimized.vmdk")) + " 0 " + Quote(Path("p.bin")), &out),
        1);
}

// Every subformat qemu writes reads byte for byte.
TEST_F(VmdkTest, QemuImagesReadByteEqual) {
    ORV_REQUIRE_TOOL("qemu-img");
    std::string source(9 * kMiB, '\0');
    source.replace(4096, 2 * kMiB + 3, Pattern(2 * kMiB + 3, 5));
    source.replace(7 * kMiB + 100, 70000, Pattern(70000, 6));
    const std::string raw = Path("src.raw");
    ASSERT_TRUE(WriteFile(raw, source));
    // The last entry also turns on zeroed grains, with which qemu may mark a grain as zeros by a
    // special table entry instead of an offset. The reader must not take such an entry for a
    // sector number.
    const char* options[] = {
        "subformat=monolithicSparse",
        "subformat=monolithicFlat",
        "subformat=twoGbMaxExtentSparse",
        "subformat=twoGbMaxExtentFlat",
        "subformat=streamOptimized",
        "subformat=monolithicSparse,zeroed_grain=on,adapter_type=lsilogic,hwversion=6",
    };
    for (const char* o : options) {
        const std::string img = Path("q.vmdk");
        // The star removes the extent files too, as a split or flat subformat writes more than
        // q.vmdk and the next pass would otherwise find old extents.
        RunShell("rm -f " + Quote(m_dir / "") + "q*");
        ASSERT_EQ(RunShell("qemu-img convert -f raw -O vmdk -o " + std::string(o) + " " +
                           Quote(raw) + " " + Quote(img)),
                  0)
            << o;
        imagemgm::ImageDisk* disk = nullptr;
        ASSERT_EQ(Open(img, imagemgm::kOpenReadOnly, &disk), api::kOk) << o;
        imagemgm::ImageInfo info;
        disk->GetInfo(&info);
        EXPECT_EQ(info.vendor, imagemgm::kFormatVmdk);
        EXPECT_EQ(info.size * 512, source.size()) << o;
        EXPECT_TRUE(Read(disk, 0, source.size()) == source) << o;
        // Reads across grain and extent edges.
        EXPECT_TRUE(Read(disk, 65536 - 7, 300000) == source.substr(65536 - 7, 300000)) << o;
        EXPECT_EQ(disk->Close(), api::kOk);
    }
}

// A child of qemu's parent reads through it; our child of that parent is
// what qemu-img compare expects; a parent whose CID changed is refused.
TEST_F(VmdkTest, ChildrenOfQemuParents) {
    ORV_REQUIRE_TOOL("qemu-img", "qemu-io", "sh");
    std::string source(6 * kMiB, '\0');
    source.replace(0, 3 * kMiB, Pattern(3 * kMiB, 7));
    ASSERT_TRUE(WriteFile(Path("src.raw"), source));
    // The commands run inside the directory, so that the images record plain names such as p.vmdk
    // as their backing file and not absolute paths.
    const std::string cd = "cd " + Quote(m_dir / "") + " && ";
    ASSERT_EQ(RunShell(cd + "qemu-img convert -f raw -O vmdk src.raw p.vmdk"), 0);
    // The first write fills grain 16 completely. The second covers 3 KiB inside grain 1, where the
    // rest of the grain must still show the parent's data.
    ASSERT_EQ(RunShell(cd + "qemu-img create -q -f vmdk -b p.vmdk -F vmdk qc.vmdk && qemu-io -c "
                            "'write -P 0x5a 1M 64k' -c 'write -P 0x33 100k 3k' qc.vmdk"),
              0);
    std::string expect = source;
    expect.replace(kMiB, 65536, std::string(65536, '\x5a'));
    expect.replace(100 * 1024, 3072, std::string(3072, '\x33'));
    imagemgm::ImageDisk* disk = nullptr;
    // Opened without naming the parent: the opener has to follow the hint in the descriptor to
    // p.vmdk by itself.
    ASSERT_EQ(Open(Path("qc.vmdk"), imagemgm::kOpenReadOnly, &disk), api::kOk);
    EXPECT_TRUE(Read(disk, 0, source.size()) == expect);
    ASSERT_EQ(disk->Close(), api::kOk);

    // Ours: a sector write into the middle of a grain keeps the parent's
    // bytes around it.
    imagemgm::ImageDisk* parent = nullptr;
    ASSERT_EQ(Open(Path("p.vmdk"), imagemgm::kOpenReadOnly, &parent), api::kOk);
    ASSERT_EQ(CreateChild(Path("oc.vmdk"), parent, &disk), api::kOk);
    const std::string a = Pattern(512, 8);
    const std::string b = Pattern(200000, 9);
    // Sector 3 lies inside grain 0, and the next write runs from grain 32 into grain 35 with both
    // ends unaligned. The source has pattern data up to 3 MiB, so parent bytes lost around either
    // write would show as a difference.
    ASSERT_EQ(TryWrite(disk, 512 * 3, a), api::kOk);
    ASSERT_EQ(TryWrite(disk, 2 * kMiB + 12345, b), api::kOk);
    ASSERT_EQ(disk->Close(), api::kOk);  // the parent goes with it
    std::string ours = source;
    ours.replace(512 * 3, 512, a);
    ours.replace(2 * kMiB + 12345, b.size(), b);
    ASSERT_TRUE(WriteFile(Path("ours.raw"), ours));
    std::string out;
    // qemu follows oc.vmdk to the parent on its own, so this tests both the grains written here
    // and the link between the two files.
    EXPECT_EQ(RunShell(cd + "qemu-img compare -f vmdk -F raw oc.vmdk ours.raw", &out), 0) << out;
    EXPECT_EQ(RunShell(cd + "qemu-img check oc.vmdk", &out), 0) << out;
    ASSERT_EQ(RunShell(cd + "qemu-img info --backing-chain oc.vmdk", &out), 0);
    EXPECT_NE(out.find("backing file: p.vmdk"), std::string::npos) << out;
    const std::string text = DescriptorOf(ReadFile(Path("oc.vmdk")));
    EXPECT_NE(text.find("parentFileNameHint=\"p.vmdk\""), std::string::npos) << text;
    ASSERT_EQ(Open(Path("oc.vmdk"), imagemgm::kOpenReadOnly, &disk), api::kOk);
    EXPECT_TRUE(Read(disk, 0, ours.size()) == ours);
    ASSERT_EQ(disk->Close(), api::kOk);

    // The parent changes its CID: the child refuses it, and nothing is
    // written; forced, it is read.
    std::string p = ReadFile(Path("p.vmdk"));
    // The newline in the search keeps it from matching the parentCID line, where the same letters
    // stand behind "parent".
    const size_t cid = p.find("\nCID=");
    ASSERT_NE(cid, std::string::npos);
    // Swaps the first digit for another one of the same length. Nothing in the file moves, and the
    // parent stays a valid image whose CID no longer fits the child's parentCID.
    p[cid + 5] = p[cid + 5] == '0' ? '1' : '0';
    ASSERT_TRUE(WriteFile(Path("p.vmdk"), p));
    const std::string before = Sha(Path("oc.vmdk"));
    const std::string parentBefore = Sha(Path("p.vmdk"));
    EXPECT_EQ(Open(Path("oc.vmdk"), 0, &disk), imagemgm::kErrDamaged);
    // The variable still held the disk closed above, so null here means that the failed open
    // cleared it.
    EXPECT_EQ(disk, nullptr);
    // The child alone opens, since its own file is sound. The parent is then attached by hand
    // through the VMDK class, which is what the cast below is for.
    ASSERT_EQ(Open(Path("oc.vmdk"), imagemgm::kOpenNoParents, &disk), api::kOk);
    ASSERT_EQ(Open(Path("p.vmdk"), imagemgm::kOpenReadOnly, &parent), api::kOk);
    auto* vmdk = dynamic_cast<imagemgm::ImDiskVmdk*>(disk);
    ASSERT_NE(vmdk, nullptr);
    // Without force the CIDs are compared and the attachment fails. The parent then still belongs
    // to the caller, which is why the same pointer can be offered again below.
    EXPECT_EQ(vmdk->AttachParent(parent, false), imagemgm::kErrDamaged);
    api::Result r = api::kOk;
    Read(disk, kMiB, 4096, &r);  // a grain the child never wrote
    // Grain 16 was not written by this child, so its data is in the parent. With none attached the
    // read must fail, as zeros would pass for real data.
    EXPECT_EQ(r, imagemgm::kErrDamaged);
    // From here the child owns the parent, and the Close() below ends both.
    EXPECT_EQ(vmdk->AttachParent(parent, true), api::kOk);
    EXPECT_TRUE(Read(disk, 0, ours.size()) == ours);
    ASSERT_EQ(disk->Close(), api::kOk);
    // The child was open for writing, yet forcing the parent must not adjust either CID on disk.
    EXPECT_EQ(Sha(Path("oc.vmdk")), before);
    EXPECT_EQ(Sha(Path("p.vmdk")), parentBefore);
}

// orvimg's child of a monolithicFlat parent is monolithicSparse, linked by
// CID and a hint beside it; unlinked, it keeps the adapter and geometry it
// inherited and stands alone.
TEST_F(VmdkTest, ChildOfFlatParentAndUnlink) {
    ORV_REQUIRE_TOOL("qemu-img");
    std::string source(4 * kMiB, '\0');
    source.replace(5000, 300000, Pattern(300000, 20));
    ASSERT_TRUE(WriteFile(Path("src.raw"), source));
    std::string out;
    ASSERT_EQ(Orvimg("convert -o vmdk:type=monolithicFlat,vmdk:adapter=buslogic vmdk raw:" +
                         Quote(Path("src.raw")) + " " + Quote(Path("p.vmdk")),
                     &out),
              0)
        << out;
    ASSERT_EQ(Orvimg("create -b " + Quote(Path("p.vmdk")) + " vmdk " + Quote(Path("c.vmdk")), &out),
              0)
        << out;
    const std::string parentText = ReadFile(Path("p.vmdk"));
    const std::string childText = DescriptorOf(ReadFile(Path("c.vmdk")));
    // Takes the eight hexadecimal digits behind "\nCID=", five characters after the match. The
    // child must repeat them as its parentCID.
    const std::string cid = parentText.substr(parentText.find("\nCID=") + 5, 8);
    EXPECT_NE(childText.find("parentCID=" + cid + "\n"), std::string::npos) << childText;
    EXPECT_NE(childText.find("createType=\"monolithicSparse\""), std::string::npos);
    EXPECT_NE(childText.find("parentFileNameHint=\"p.vmdk\""), std::string::npos);
    EXPECT_EQ(childText.find("ddb.adapterType"), std::string::npos) << "inherited";
    const std::string patch = Pattern(3000, 21);
    ASSERT_TRUE(WriteFile(Path("patch"), patch));
    // Bytes 70000 to 72999 lie inside grain 1, so this one write gives the child a single grain,
    // filled up with the parent's bytes.
    ASSERT_EQ(Orvimg("write " + Quote(Path("c.vmdk")) + " 70000 " + Quote(Path("patch")), &out), 0)
        << out;
    std::string expect = source;
    expect.replace(70000, patch.size(), patch);
    ASSERT_TRUE(WriteFile(Path("exp.raw"), expect));
    EXPECT_EQ(RunShell("qemu-img compare -f vmdk -F raw " + Quote(Path("c.vmdk")) + " " +
                           Quote(Path("exp.raw")),
                       &out),
              0)
        << out;

    imagemgm::ImageDisk* disk = nullptr;
    ASSERT_EQ(Open(Path("c.vmdk"), 0, &disk), api::kOk);
    imagemgm::ImageInfo info;
    disk->GetInfo(&info);
    EXPECT_EQ(info.heads, 64u) << "the parent's SCSI geometry";
    // Null for both arguments takes the link away. No data is fetched from the parent, but the
    // adapter and geometry so far inherited have to be written into the child's own descriptor
    // now, or they would be lost.
    ASSERT_EQ(disk->SetParentLink(nullptr, nullptr), api::kOk);
    ASSERT_EQ(disk->Close(), api::kOk);
    const std::string alone = DescriptorOf(ReadFile(Path("c.vmdk")));
    // The value ffffffff stands for a disk without a parent.
    EXPECT_NE(alone.find("parentCID=ffffffff\n"), std::string::npos) << alone;
    EXPECT_EQ(alone.find("parentFileNameHint"), std::string::npos) << alone;
    EXPECT_NE(alone.find("ddb.adapterType = \"buslogic\""), std::string::npos) << alone;
    EXPECT_NE(alone.find("ddb.geometry.heads = \"64\""), std::string::npos) << alone;
    ASSERT_EQ(Open(Path("c.vmdk"), imagemgm::kOpenReadOnly, &disk), api::kOk);
    EXPECT_EQ(disk->GetNumberOfParentPaths(), 0u);
    // Grain 1 reads as before, since the parent's bytes around the patch were copied in when it
    // was written. Elsewhere the parent's data from 5000 to 304999 is gone from view and reads as
    // zeros.
    std::string own(4 * kMiB, '\0');
    own.replace(65536, 65536, expect.substr(65536, 65536));  // the one grain it holds
    EXPECT_TRUE(Read(disk, 0, own.size()) == own);
    ASSERT_EQ(disk->Close(), api::kOk);
}

// A child in a folder beside its parent's, as increments are laid out,
// names its parent by a relative hint going up: it opens over the parent
// and reads the parent's data.
TEST_F(VmdkTest, ParentInAnotherFolderIsRead) {
    ORV_REQUIRE_TOOL("qemu-img");
    ASSERT_EQ(RunShell("mkdir -p " + Quote(Path("base")) + " " + Quote(Path("inc_1"))), 0);
    imagemgm::ImageDisk* disk = nullptr;
    ASSERT_EQ(Create(Path("base/p.vmdk"), 4096, imagemgm::kVmdkMonolithicSparse, &disk), api::kOk);
    const std::string data = Pattern(65536, 7);
    ASSERT_EQ(TryWrite(disk, 65536, data), api::kOk);
    ASSERT_EQ(disk->Close(), api::kOk);
    std::string out;
    // The backing path is relative to the child's folder inc_1, not to the directory the command
    // runs in. Error output is joined to the normal one so that a failure message shows it.
    ASSERT_EQ(RunShell("qemu-img create -q -f vmdk -b ../base/p.vmdk -F vmdk " +
                           Quote(Path("inc_1/c.vmdk")) + " 2>&1",
                       &out),
              0)
        << out;
    ASSERT_EQ(Open(Path("inc_1/c.vmdk"), imagemgm::kOpenReadOnly, &disk), api::kOk);
    EXPECT_EQ(disk->GetNumberOfParentPaths(), 1u);
    // The child holds no grain of its own, so this data can only come through the parent.
    EXPECT_TRUE(Read(disk, 65536, data.size()) == data);
    ASSERT_EQ(disk->Close(), api::kOk);
}

// Names in a descriptor that lead out of its folder are refused before
// any file is opened, and nothing changes; only a relative parent hint,
// which is only read, may go up.
TEST_F(VmdkTest, HostileDescriptorsRefused) {
    ORV_REQUIRE_TOOL("sha256sum", "ln");
    ASSERT_EQ(RunShell("mkdir -p " + Quote(Path("in")) + " " + Quote(Path("out"))), 0);
    // Both files have 8192 sectors, the length of the extent line, so a case is refused for its
    // name and not for a short file.
    const std::string flat = Pattern(8192 * 512, 12);
    ASSERT_TRUE(WriteFile(Path("out/x.img"), flat));
    ASSERT_TRUE(WriteFile(Path("in/ok.img"), flat));
    // Link targets are relative to the folder of the link: link.img leads out to out/x.img,
    // same.img stays inside, and dev.img ends at a device.
    ASSERT_EQ(
        RunShell("ln -s ../out/x.img " + Quote(Path("in/link.img")) + " && ln -s /dev/zero " +
                 Quote(Path("in/dev.img")) + " && ln -s ok.img " + Quote(Path("in/same.img"))),
        0);
    const std::string head =
        "# Disk DescriptorFile\nversion=1\nCID=11111111\nparentCID=ffffffff\n"
        "createType=\"monolithicFlat\"\n";
    // One extent name and an optional parent hint with the expected result. The absolute path into
    // the folder is accepted and the link out of it refused: where a name finally leads decides,
    // not how it is spelled.
    struct Case {
        const char* what;
        std::string extent;
        std::string hint;
        api::Result code;
    } cases[] = {
        {"a plain name", "ok.img", "", api::kOk},
        {"a link inside the folder", "same.img", "", api::kOk},
        {"an absolute path into the folder", Path("in/ok.img"), "", api::kOk},
        {"..", "../out/x.img", "", imagemgm::kErrDamaged},
        {"a subfolder", "sub/x.img", "", imagemgm::kErrDamaged},
        {"an absolute device", "/dev/zero", "", imagemgm::kErrDamaged},
        {"an absolute path out", Path("out/x.img"), "", imagemgm::kErrDamaged},
        {"a link out", "link.img", "", imagemgm::kErrDamaged},
        {"a link to a device", "dev.img", "", imagemgm::kErrDamaged},
        {"a hint up", "ok.img", "../out/p.vmdk", api::kOk},
        {"a hint up to a device", "ok.img", "../in/dev.img", imagemgm::kErrDamaged},
        {"an absolute hint", "ok.img", "/etc/passwd", imagemgm::kErrDamaged},
    };
    for (const Case& c : cases) {
        std::string text = head;
        if (!c.hint.empty()) {
            text += "parentFileNameHint=\"" + c.hint + "\"\n";
        }
        text += "\n# Extent description\nRW 8192 FLAT \"" + c.extent + "\" 0\n";
        const std::string path = Path("in/h.vmdk");
        ASSERT_TRUE(WriteFile(path, text));
        // Hashed after the descriptor is written and before the open, covering the descriptor and
        // both data files, one of which lies outside the folder.
        const std::string shas = Sha(path) + Sha(Path("out/x.img")) + Sha(Path("in/ok.img"));
        imagemgm::ImageDisk* disk = nullptr;
        // The flags ask for a writable disk, so the equal hashes afterwards also mean that an
        // accepted open changes nothing.
        EXPECT_EQ(Open(path, imagemgm::kOpenNoParents, &disk), c.code) << c.what;
        if (disk != nullptr) {
            EXPECT_TRUE(Read(disk, 0, 4096) == flat.substr(0, 4096)) << c.what;
            EXPECT_EQ(disk->Close(), api::kOk);
        }
        EXPECT_EQ(Sha(path) + Sha(Path("out/x.img")) + Sha(Path("in/ok.img")), shas) << c.what;
    }
    // Extent kinds not served here.
    ASSERT_TRUE(WriteFile(Path("in/z.vmdk"), head + "RW 8192 ZERO \"ok.img\"\n"));
    imagemgm::ImageDisk* disk = nullptr;
    EXPECT_EQ(Open(Path("in/z.vmdk"), 0, &disk), api::kErrNotSupported);
    // No parentCID.
    ASSERT_TRUE(WriteFile(Path("in/n.vmdk"), "version=1\nCID=1\nRW 8192 FLAT \"ok.img\" 0\n"));
    EXPECT_EQ(Open(Path("in/n.vmdk"), 0, &disk), imagemgm::kErrDamaged);
    // A flat file shorter than its extent.
    ASSERT_TRUE(WriteFile(Path("in/l.vmdk"), head + "RW 9000 FLAT \"ok.img\" 0\n"));
    EXPECT_EQ(Open(Path("in/l.vmdk"), 0, &disk), imagemgm::kErrDamaged);
}

// Directory and table entries pointing into metadata, past the end or at
// another entry's grain make the image damaged; nothing is written.
TEST_F(VmdkTest, DamagedTablesRefusedUntouched) {
    ORV_REQUIRE_TOOL("sha256sum");
    imagemgm::ImageDisk* disk = nullptr;
    ASSERT_EQ(Create(Path("g.vmdk"), 4096, imagemgm::kVmdkMonolithicSparse, &disk), api::kOk);
    // Two full grains take sectors 128 to 383 behind the metadata, so the file ends at sector 384.
    // The damage below is measured against that end.
    ASSERT_EQ(TryWrite(disk, 0, Pattern(2 * 65536, 13)), api::kOk);
    ASSERT_EQ(disk->Close(), api::kOk);
    const std::string base = ReadFile(Path("g.vmdk"));
    // A table entry is the sector where its grain starts. Entry 1 in the primary table at 27 and
    // in the redundant one at 22 must agree.
    ASSERT_EQ(Le32(base, 27 * 512), 128u);
    ASSERT_EQ(Le32(base, 27 * 512 + 4), 256u);
    ASSERT_EQ(Le32(base, 22 * 512 + 4), 256u);
    // Entries of the primary table at 27 go to its redundant copy at 22 as
    // well (+ 5 sectors), or the sound copy would be read.
    struct Case {
        const char* what;
        size_t at;
        uint32_t value;
        api::Result code;
    } cases[] = {
        {"grain in the table itself", 27 * 512, 27, imagemgm::kErrDamaged},
        {"grain past the end", 27 * 512, 100000, imagemgm::kErrDamaged},
        {"grain half past the end", 27 * 512 + 4, 300, imagemgm::kErrDamaged},
        {"the two tables name two places", 27 * 512 + 8, 384, imagemgm::kErrDamaged},
        {"two entries, one grain", 27 * 512 + 4, 128, imagemgm::kErrDamaged},
        {"overlapping grains", 27 * 512 + 4, 192, imagemgm::kErrDamaged},
        {"table on the descriptor", 26 * 512, 2, imagemgm::kErrDamaged},
        {"table past the end", 26 * 512, 5000, imagemgm::kErrDamaged},
        {"both directories, one table", 21 * 512, 27, imagemgm::kErrDamaged},
        {"directory past the end", 56, 0x7FFFFFFF, imagemgm::kErrDamaged},
        {"zero grain size", 20, 0, imagemgm::kErrDamaged},
        {"huge grain size", 20, 1u << 20, api::kErrNotSupported},
        {"no descriptor", 28, 0, imagemgm::kErrDamaged},
    };
    for (const Case& c : cases) {
        std::string bad = base;
        // Only 32 bits are set. The fields at 20, 28 and 56 are 64 bits wide, but their upper
        // halves are zero in the image, so the value is what the reader gets.
        SetLe32(bad, c.at, c.value);
        if (c.at >= 27 * 512 && c.at < 28 * 512 && c.value != 384) {
            SetLe32(bad, c.at - 5 * 512, c.value);
        } else if (c.value == 384) {
            SetLe32(bad, c.at - 5 * 512, 512);  // both sound, neither the other's
            // The file grows to 896 sectors so that the grains at 384 and 512 both lie inside it.
            // Otherwise one of the entries would be unsound and the other table would be taken as
            // the good one, which is a different case.
            bad.resize(65536 + 6 * 65536);
        }
        const std::string path = Path("b.vmdk");
        ASSERT_TRUE(WriteFile(path, bad));
        const std::string before = Sha(path);
        disk = nullptr;
        // The open is for writing, where a repair would be possible, but the file must keep its
        // hash.
        EXPECT_EQ(Open(path, 0, &disk), c.code) << c.what;
        EXPECT_EQ(disk, nullptr) << c.what;
        EXPECT_EQ(Sha(path), before) << c.what;
    }
    // The redundant table follows every write.
    ASSERT_TRUE(WriteFile(Path("b.vmdk"), base));
    ASSERT_EQ(Open(Path("b.vmdk"), 0, &disk), api::kOk);
    // One sector in grain 5 makes a whole new grain at the end of the file, sector 384. Entry 5 is
    // at byte 20 of both tables, and the file grows by a full 65536 bytes.
    ASSERT_EQ(TryWrite(disk, 5 * 65536 + 512, Pattern(512, 14)), api::kOk);
    ASSERT_EQ(disk->Close(), api::kOk);
    const std::string after = ReadFile(Path("b.vmdk"));
    EXPECT_EQ(Le32(after, 27 * 512 + 20), 384u);
    EXPECT_EQ(Le32(after, 22 * 512 + 20), 384u);
    EXPECT_EQ(after.size(), 65536u + 3 * 65536);
}

// A grain table and its redundant copy that differ, as a cut between the
// two writes of an entry or damage to one copy leaves them: reads take the
// sound copy and change nothing, nor does an open for writing; the first
// write puts it over the other, after which qemu-img (which reads the
// primary only) sees the data too.
TEST_F(VmdkTest, RedundantTablesMendEachOther) {
    ORV_REQUIRE_TOOL("sha256sum", "qemu-img");
    imagemgm::ImageDisk* disk = nullptr;
    ASSERT_EQ(Create(Path("g.vmdk"), 4096, imagemgm::kVmdkMonolithicSparse, &disk), api::kOk);
    const std::string data = Pattern(2 * 65536, 26);
    ASSERT_EQ(TryWrite(disk, 0, data), api::kOk);
    ASSERT_EQ(disk->Close(), api::kOk);
    const std::string base = ReadFile(Path("g.vmdk"));
    std::string expect(4096 * 512, '\0');
    expect.replace(0, data.size(), data);
    ASSERT_TRUE(WriteFile(Path("e.raw"), expect));
    // One changed entry in one of the two tables. A zero entry means no grain, which would be
    // valid by itself, so the reader has to prefer the table that knows a grain over the one that
    // lacks it.
    struct Case {
        const char* what;
        size_t at;  // the primary table at sector 27, its copy at 22
        uint32_t value;
    } cases[] = {
        {"the copy lacks the newest entry", 22 * 512 + 4, 0},
        {"the primary lost an entry", 27 * 512 + 4, 0},
        {"the primary names no grain place", 27 * 512 + 4, 100000},
        {"the copy names the table itself", 22 * 512, 22},
    };
    const std::string path = Path("b.vmdk");
    for (const Case& c : cases) {
        std::string bad = base;
        SetLe32(bad, c.at, c.value);
        ASSERT_TRUE(WriteFile(path, bad));
        const std::string before = Sha(path);
        disk = nullptr;
        // The second grain has pattern data, so reading it as zeros, as a zero entry would have
        // it, does not pass.
        ASSERT_EQ(Open(path, imagemgm::kOpenReadOnly, &disk), api::kOk) << c.what;
        EXPECT_TRUE(Read(disk, 0, expect.size()) == expect) << c.what;
        ASSERT_EQ(disk->Close(), api::kOk);
        EXPECT_EQ(Sha(path), before) << c.what << ": a reader never writes";
        ASSERT_EQ(Open(path, 0, &disk), api::kOk) << c.what;
        ASSERT_EQ(disk->Close(), api::kOk);
        EXPECT_EQ(Sha(path), before) << c.what << ": an open writes nothing";
        ASSERT_EQ(Open(path, 0, &disk), api::kOk) << c.what;
        EXPECT_TRUE(Read(disk, 0, expect.size()) == expect) << c.what;
        // Writes back the bytes already there, so any change in the file comes from mending the
        // tables. The write is in grain 0 while three of the cases damage the entry of grain 1, so
        // the whole table has to be put right and not just the entry in use.
        ASSERT_EQ(TryWrite(disk, 0, data.substr(0, 512)), api::kOk) << c.what;
        ASSERT_EQ(disk->Close(), api::kOk);
        EXPECT_TRUE(ReadFile(path) == base) << c.what << ": both copies whole again";
        std::string out;
        EXPECT_EQ(
            RunShell("qemu-img compare -f raw " + Quote(Path("e.raw")) + " " + Quote(path), &out),
            0)
            << c.what << out;
    }
}

// The stream's append pass: grains front to back, each compressed on its
// own (random data takes 129 sectors), tables as they fill; backward writes
// and a second pass over a filled stream are refused.
TEST_F(VmdkTest, StreamAppendPass) {
    imagemgm::ImageDisk* disk = nullptr;
    // 80000 sectors make 625 grains: table 0 covers grains 0 to 511 and table 1 the grains 512 to
    // 624.
    ASSERT_EQ(Create(Path("s.vmdk"), 80000, imagemgm::kVmdkStreamOptimized, &disk), api::kOk);
    const std::string g0 = Pattern(65536, 15);
    const std::string g600 = Pattern(65536, 16);
    ASSERT_EQ(TryWrite(disk, 0, g0), api::kOk);
    // Grain 600 belongs to table 1, so table 0 is finished and appended before it. After that no
    // grain below 512 can be added, as the next line shows.
    ASSERT_EQ(TryWrite(disk, 600 * 65536, g600), api::kOk);
    EXPECT_EQ(TryWrite(disk, 65536, g0), api::kErrNotSupported) << "back into a written table";
    // The tail of the last grain, partial and never written: zeros around it.
    ASSERT_EQ(TryWrite(disk, 601 * 65536 + 1024, Pattern(1024, 17)), api::kOk);
    EXPECT_TRUE(Read(disk, 0, 65536) == g0);
    // Closing writes what is still pending: the last grain completed with zeros, table 1, the
    // directory and the footer.
    ASSERT_EQ(disk->Close(), api::kOk);
    const std::string f = ReadFile(Path("s.vmdk"));
    // grain 0 at 128 (random: 129 sectors), table 0 at 257 + 1, grain 600
    // at 262, grain 601 at 391, then table 1, the directory and the footer.
    const uint64_t t1 = 391 + (Le32(f, 391 * 512 + 8) + 12 + 511) / 512;
    // Ten sectors follow: table marker at t1, table at t1 + 1 to t1 + 4, directory marker and
    // directory at t1 + 5 and t1 + 6, footer marker and footer at t1 + 7 and t1 + 8, and the end
    // marker.
    ASSERT_EQ(f.size(), (t1 + 10) * 512);
    EXPECT_EQ(Le32(f, 257 * 512 + 12), 1u);
    EXPECT_EQ(Le32(f, 258 * 512), 128u);
    EXPECT_EQ(Le32(f, t1 * 512 + 12), 1u);
    // The index within a table is the grain number less the grains of the tables before it: 600 -
    // 512 = 88.
    EXPECT_EQ(Le32(f, (t1 + 1) * 512 + 88 * 4), 262u);
    EXPECT_EQ(Le32(f, (t1 + 1) * 512 + 89 * 4), 391u);
    EXPECT_EQ(Le32(f, (t1 + 5) * 512 + 12), 2u);
    EXPECT_EQ(Le32(f, (t1 + 6) * 512), 258u);
    EXPECT_EQ(Le32(f, (t1 + 6) * 512 + 4), t1 + 1);
    EXPECT_EQ(Le64(f, (t1 + 8) * 512 + 56), t1 + 6);
    // A grain's marker starts with the disk sector its data belongs to, which is 0 for grain 0. A
    // reader can compare it with the place it asked for.
    EXPECT_EQ(Le64(f, 128 * 512), 0u);
    EXPECT_EQ(Le32(f, 128 * 512 + 8) + 12 <= 129 * 512, true);
    EXPECT_GT(Le32(f, 128 * 512 + 8) + 12, 128 * 512) << "one grain takes 129 sectors";

    // Writing is asked for, but a finished stream opens read-only instead of failing. The writes
    // are refused one by one further down.
    ASSERT_EQ(Open(Path("s.vmdk"), 0, &disk), api::kOk);
    EXPECT_TRUE(disk->IsReadOnly());
    EXPECT_TRUE(Read(disk, 0, 65536) == g0);
    EXPECT_TRUE(Read(disk, 600 * 65536, 65536) == g600);
    std::string last(65536, '\0');
    last.replace(1024, 1024, Pattern(1024, 17));
    EXPECT_TRUE(Read(disk, 601 * 65536, 65536) == last);
    // Grain 1 was never written, since the attempt above was refused, so its table entry is empty
    // and it reads as zeros.
    EXPECT_TRUE(Read(disk, 65536, 65536) == std::string(65536, '\0'));
    EXPECT_EQ(disk->OpenForCommit(), api::kErrNotSupported) << "the stream holds grains";
    EXPECT_EQ(TryWrite(disk, 0, g0), api::kErrReadOnly);
    ASSERT_EQ(disk->Close(), api::kOk);

    // Footer and grain damage.
    struct Case {
        const char* what;
        size_t at;
        uint32_t value;
        bool atOpen;
        api::Result code;
    } cases[] = {
        {"footer flags", (t1 + 8) * 512 + 8, 0x30003, true, imagemgm::kErrDamaged},
        {"footer marker", (t1 + 7) * 512 + 12, 1, true, imagemgm::kErrDamaged},
        {"compressAlgorithm 2", (t1 + 8) * 512 + 76, 0x00020000, true, imagemgm::kErrCompression},
        {"grain count", 128 * 512 + 8, 3 * 65536, false, imagemgm::kErrDamaged},
        {"grain of another place", 128 * 512, 128, false, imagemgm::kErrDamaged},
        {"grain in the table", 258 * 512, 258, true, imagemgm::kErrDamaged},
    };
    for (const Case& c : cases) {
        std::string bad = f;
        // The compression field starts at the odd byte 77. Setting just that byte keeps the
        // line-end character at 76, so nothing but the algorithm is wrong.
        if (c.at == (t1 + 8) * 512 + 76) {
            bad[(t1 + 8) * 512 + 77] = 2;
        } else {
            SetLe32(bad, c.at, c.value);
        }
        ASSERT_TRUE(WriteFile(Path("b.vmdk"), bad));
        disk = nullptr;
        api::Result r = Open(Path("b.vmdk"), imagemgm::kOpenReadOnly, &disk);
        if (c.atOpen) {
            EXPECT_EQ(r, c.code) << c.what;
            continue;
        }
        ASSERT_EQ(r, api::kOk) << c.what;
        // The read touches grain 0, whose marker was changed, and hands its result back through r.
        Read(disk, 0, 4096, &r);
        EXPECT_EQ(r, c.code) << c.what;
        disk->Close();
    }
}

// A stream written in pieces that start and end inside grains, each grain
// touched by two writes, as a copy of a source with data at any offset
// writes it: what is read back, here and by qemu-img, is what was written.
TEST_F(VmdkTest, StreamOfUnalignedPieces) {
    ORV_REQUIRE_TOOL("qemu-img");
    imagemgm::ImageDisk* disk = nullptr;
    // 4103 = 32 * 128 + 7, so the last grain has only 7 sectors.
    ASSERT_EQ(Create(Path("u.vmdk"), 4103, imagemgm::kVmdkStreamOptimized, &disk), api::kOk);
    std::string expect(4103 * 512, '\0');
    const std::string data = Pattern(200000, 24);
    expect.replace(4096, data.size(), data);
    // The pieces start at 4096, 54096, 104096 and 154096, which cuts grains 0, 1 and 2 in two. A
    // grain must be kept until the following piece has completed it, since an appended grain
    // cannot be changed.
    for (size_t at = 0; at < data.size(); at += 50000) {
        ASSERT_EQ(TryWrite(disk, 4096 + at, data.substr(at, 50000)), api::kOk) << at;
    }
    // The last, partly used grain.
    ASSERT_EQ(TryWrite(disk, expect.size() - 700, Pattern(700, 25)), api::kOk);
    expect.replace(expect.size() - 700, 700, Pattern(700, 25));
    ASSERT_EQ(disk->Close(), api::kOk);
    ASSERT_EQ(Open(Path("u.vmdk"), imagemgm::kOpenReadOnly, &disk), api::kOk);
    EXPECT_TRUE(Read(disk, 0, expect.size()) == expect);
    ASSERT_EQ(disk->Close(), api::kOk);
    ASSERT_TRUE(WriteFile(Path("u.raw"), expect));
    std::string out;
    EXPECT_EQ(
        RunShell("qemu-img compare -f raw " + Quote(Path("u.raw")) + " " + Quote(Path("u.vmdk")),
                 &out),
        0)
        << out;
    EXPECT_EQ(RunShell("qemu-img check " + Quote(Path("u.vmdk")), &out), 0) << out;
}

// The writable compressed form (what the virtual-disk connection strings
// ask for as streamOptimized): compressed grains with markers at fixed
// tables, written in any order while new, read-only once reopened.
TEST_F(VmdkTest, WritableCompressedForm) {
    ORV_REQUIRE_TOOL("qemu-img");
    // The creation info is built here because Create() leaves streamOptimized at 0, which with the
    // same createType gives the append-only stream.
    imagemgm::ImageParam param = Param();
    imagemgm::ImageCreationInfo info = {};
    info.size = 8192;
    imagemgm::VmdkFormatInfo f = {};
    f.createType = imagemgm::kVmdkStreamOptimized;
    f.presence = 0x8;
    f.streamOptimized = 1;
    std::memcpy(&info.format, &f, sizeof f);
    imagemgm::ImageDisk* disk = nullptr;
    ASSERT_EQ(imagemgm::CreateImageDisk(&param, Path("w.vmdk").c_str(), nullptr, 0,
                                        imagemgm::kFormatVmdk, 0, &info, nullptr, &disk),
              api::kOk);
    std::string expect(8192 * 512, '\0');
    const std::string a = Pattern(65536, 22);
    const std::string b = Pattern(700, 23);
    // Grain 3 comes before grain 0, an order the append-only stream would refuse once the table
    // was written.
    ASSERT_EQ(TryWrite(disk, 3 * 65536, a), api::kOk);
    ASSERT_EQ(TryWrite(disk, 1000, b), api::kOk);       // a new grain, completed with zeros
    ASSERT_EQ(TryWrite(disk, 3 * 65536, a), api::kOk);  // a whole rewrite appends a copy
    // A partial rewrite appends a copy completed from the current one.
    ASSERT_EQ(TryWrite(disk, 3 * 65536 + 512, b), api::kOk);
    expect.replace(3 * 65536, a.size(), a);
    expect.replace(1000, b.size(), b);
    expect.replace(3 * 65536 + 512, b.size(), b);
    // Read before closing, while older copies of grain 3 are still in the file, so the table has
    // to lead to the newest.
    EXPECT_TRUE(Read(disk, 0, expect.size()) == expect);
    ASSERT_EQ(disk->Close(), api::kOk);
    const std::string file = ReadFile(Path("w.vmdk"));
    // The flags differ from the 0x30001 of the append-only stream, and the extent line has RW with
    // the real file name where the stream has RDONLY and a fixed one.
    EXPECT_EQ(Le32(file, 8), 0x30003u);
    EXPECT_NE(DescriptorOf(file).find("RW 8192 SPARSE \"w.vmdk\""), std::string::npos);
    ASSERT_EQ(Open(Path("w.vmdk"), 0, &disk), api::kOk);
    EXPECT_TRUE(disk->IsReadOnly());
    EXPECT_TRUE(Read(disk, 0, expect.size()) == expect);
    ASSERT_EQ(disk->Close(), api::kOk);
    ASSERT_TRUE(WriteFile(Path("w.raw"), expect));
    std::string out;
    EXPECT_EQ(RunShell("qemu-img compare -f vmdk -F raw " + Quote(Path("w.vmdk")) + " " +
                           Quote(Path("w.raw")),
                       &out),
              0)
        << out;
}

// A block-allocating write into a hosted sparse image cut after each of
// its file writes: every result opens here and in qemu-img, every sector is
// old or new, and qemu-img check finds nothing but leaked grains.
TEST_F(VmdkTest, CutSweep) {
    ORV_REQUIRE_TOOL("qemu-img", "cp");
    std::string out;
    imtest::CutSweep sweep;
    // A fatal failure in a helper only leaves the helper. This macro stops the test as well, so
    // the sweep does not run on an image that was not prepared.
    ASSERT_NO_FATAL_FAILURE(imtest::SweepOfSixMiB("vmdk", m_dir / "", 60, &sweep));
    const std::string& img = sweep.image;
    int finished = 0;
    // Called for the image after a cut, with got being what was read from it here. qemu must read
    // the same bytes, so both have to agree on which sectors are old and which are new. A failed
    // assertion here leaves only this call.
    imtest::RunCutSweep(sweep, &finished, [&](int k, bool, const std::string& got) {
        ASSERT_EQ(
            RunShell("qemu-img convert -f vmdk -O raw " + Quote(img) + " " + Quote(Path("q.raw"))),
            0)
            << k;
        EXPECT_TRUE(ReadFile(Path("q.raw")) == got) << k;
        // The exit code is not looked at, because leaked grains may be reported and are allowed.
        // Only the words for real errors count.
        RunShell("qemu-img check -f vmdk " + Quote(img) + " 2>&1", &out);
        EXPECT_EQ(out.find("ERROR"), std::string::npos) << k << out;
        EXPECT_EQ(out.find("corrupt"), std::string::npos) << k << out;
    });
    // A write done in a few steps would leave hardly a state to cut at, and the sweep would pass
    // without testing anything.
    EXPECT_GT(finished, 3) << "the write took several file writes";
}

// A stream cut at any write of its conversion never reads as data: it is
// refused as damaged, or it is still the empty image, or it is complete.
TEST_F(VmdkTest, StreamCutRefused) {
    ORV_REQUIRE_TOOL("cp");
    std::string source(3 * kMiB, '\0');
    source.replace(1000, 600000, Pattern(600000, 18));
    source.replace(2 * kMiB, 70000, Pattern(70000, 19));
    ASSERT_TRUE(WriteFile(Path("src.raw"), source));
    int finished = 0;
    int refused = 0;
    std::string out;
    // The cut moves back one write at a time until a conversion gets through. Should 80 not be
    // enough, finished stays 0 and the check after the loop fails.
    for (int k = 1; k < 80 && finished == 0; ++k) {
        const std::string img = Path("cut.vmdk");
        // The rest of the previous cut is removed, so that the file judged below comes from this
        // run alone.
        std::remove(img.c_str());
        const int rc =
            Orvimg("--cut-after " + std::to_string(k) +
                       " convert -o vmdk:type=streamOptimized vmdk raw:" + Quote(Path("src.raw")) +
                       " " + Quote(img),
                   &out);
        // A run that was cut ends with 99 and a complete one with 0. Any other code is a failure
        // of its own.
        ASSERT_TRUE(rc == 99 || rc == 0) << k << out;
        if (rc == 0) {
            finished = k;
        }
        imagemgm::ImageDisk* disk = nullptr;
        api::Result r = Open(img, imagemgm::kOpenReadOnly, &disk);
        if (r != api::kOk) {
            EXPECT_EQ(r, imagemgm::kErrDamaged) << k;
            ++refused;
            continue;
        }
        const std::string got = Read(disk, 0, source.size());
        // Either everything or nothing: a mix of data and zeros would mean that a half-written
        // stream was taken for a complete one.
        EXPECT_TRUE(got == source || got == std::string(source.size(), '\0')) << k;
        disk->Close();
    }
    EXPECT_GT(finished, 5);
    // Makes sure that the cuts did reach states which have to be refused, and that the loop did
    // not pass on empty or complete images alone.
    EXPECT_GT(refused, 3);
}

}  // namespace
