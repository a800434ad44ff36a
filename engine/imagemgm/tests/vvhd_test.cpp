// vvhd images: round trips through every block form (sparse, compressed,
// enciphered, self-describing), extent files split into parts, the block
// index, gaps between extents and differencing children over their parent,
// raw block copies between images, damaged and hostile records refused,
// and a cut at every file write of an allocating write.
#include "imagemgm/vvhd/vvhd_disk.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "arc/compress_factory.h"
#include "base/byte_order.h"
#include "crypto/crypt_factory.h"
#include "enginetest/engine_services.h"
#include "hash/api/hash.h"
#include "hash/hash_factory.h"
#include "image_test_kit.h"
#include "imagemgm/base/im.h"
#include "imagemgm/base/imfile.h"
#include "imagemgm/base/imutil.h"
#include "imagemgm/image_disk.h"
#include "imagemgm/vvhd/vvhd_block.h"
#include "imagemgm/vvhd/vvhd_file.h"
#include "testing/tools.h"

namespace {

using namespace imagemgm;
using base::LoadLe32;
using base::LoadLe64;
using base::StoreLe32;
using base::StoreLe64;
using imtest::kMiB;
using imtest::Orvimg;
using imtest::Pattern;
using imtest::Read;
using imtest::Write;
using plat::testing::Quote;
using plat::testing::ReadFile;
using plat::testing::RunShell;
using plat::testing::TempDir;
using plat::testing::WriteFile;
using testing_services::EngineServices;

constexpr uint64_t kSectors = 0x4000;  // 8 MiB
constexpr uint32_t kBlock = 64 * 1024;

VvhdFormatInfo Format(uint32_t blockSize = kBlock, uint32_t compress = 0, uint32_t cipher = 0,
                      uint32_t flags = 0) {
    VvhdFormatInfo v = {};
    v.blockSize = blockSize;
    v.compressId = compress;
    v.compressLevel = compress != 0 ? 6 : 0;
    v.cipherWord = cipher;
    v.diskFlags = flags;
    return v;
}

class VvhdImage : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(arc::CreateCompressFactory(m_env.log, m_env.mm, &m_compress), 0u);
        ASSERT_EQ(crypto::CreateCryptFactory(m_env.log, m_env.mm, &m_crypt), api::kOk);
        ASSERT_EQ(hash::CreateHashFactory(m_env.log, m_env.mm, &m_hashes), api::kOk);
        m_env.registry->SaveInterface(api::kSvcHashFactory, m_hashes);
    }
    void TearDown() override {
        m_hashes->Destroy();
        m_crypt->Destroy();
        m_compress->Destroy();
    }

    std::string Path(const std::string& name) { return m_dir / name; }
    ImageParam Param() { return imtest::ParamOf(m_env, m_compress, m_crypt, m_env.registry); }
    api::Result Create(const std::string& path, ImageDisk** out, const VvhdFormatInfo& v = Format(),
                       uint64_t sectors = kSectors, const char* key = nullptr,
                       ImageDisk* parent = nullptr, uint32_t flags = 0) {
        ImageCreationInfo info = {};
        info.size = sectors;
        std::memcpy(&info.format, &v, sizeof v);
        ImageParam param = Param();
        return CreateImageDisk(&param, path.c_str(), const_cast<char*>(key),
                               key != nullptr ? uint32_t(std::strlen(key)) : 0, kFormatVvhd, flags,
                               &info, parent, out);
    }
    ImageDisk* MustCreate(const std::string& path, const VvhdFormatInfo& v = Format(),
                          uint64_t sectors = kSectors, const char* key = nullptr) {
        ImageDisk* disk = nullptr;
        EXPECT_EQ(Create(path, &disk, v, sectors, key), api::kOk) << path;
        return disk;
    }
    api::Result Open(const std::string& path, ImageDisk** out, const char* key = nullptr,
                     uint32_t flags = 0) {
        ImageParam param = Param();
        return OpenImageDisk(&param, kAllFormats, path.c_str(), flags, key,
                             key != nullptr ? uint32_t(std::strlen(key)) : 0, out);
    }
    static ImExtentVvhd* Stored(ImageDisk* disk, uint32_t slot = 0) {
        auto* d = dynamic_cast<ImDisk*>(disk);
        return d != nullptr ? dynamic_cast<ImExtentVvhd*>(d->GetExtent(slot)) : nullptr;
    }
    // The CRC-32C header checksum of a record edited by a test.
    void Reseal(std::string& file, size_t at, bool withBody) {
        api::IHash* hash = nullptr;
        ASSERT_EQ(m_hashes->CreateProvider(api::kHashCrc32c, &hash), api::kOk);
        auto* rec = reinterpret_cast<uint8_t*>(file.data() + at);
        const size_t size = withBody ? LoadLe32(rec + 16) + 32 : 32;
        std::string frame(reinterpret_cast<char*>(rec), size);
        if (!withBody) {
            StoreLe32(reinterpret_cast<uint8_t*>(frame.data()) + 16, 0);
        }
        uint32_t header = 0;
        CallHash<api::IHash>(hash, rec, 24, &header);
        StoreLe32(rec + 24, header);
        if (withBody) {
            uint32_t body = 0;
            CallHash<api::IHash>(hash, rec + 32, LoadLe32(rec + 16), &body);
            StoreLe32(rec + 28, body);
        }
        hash->Destroy();
    }

    TempDir m_dir;
    EngineServices m_env;
    api::ICompressFactory* m_compress = nullptr;
    api::ICryptFactory* m_crypt = nullptr;
    api::IHashFactory* m_hashes = nullptr;
};

// Whole blocks, single sectors (sparse blocks) and a run across blocks, in
// every block form; the disk reads back as written after a reopen, and
// an enciphered image opens only under its own key.
TEST_F(VvhdImage, RoundTrips) {
    struct Case {
        const char* name;
        uint32_t blockSize;
        uint32_t compress;
        uint32_t cipher;
        uint32_t flags;
        const char* key;
    } cases[] = {
        {"plain", kBlock, 0, 0, 0, nullptr},
        {"zlib", kBlock, 1, 0, 0, nullptr},
        {"lz4", 4096, 2, 0, 0, nullptr},
        {"aes key", kBlock, 0, 2, 0, "secret"},
        {"aes default key", kBlock, 0, 0x10004, 0, nullptr},
        {"zlib aes self-describing", kBlock, 1, 2, 0x8, "secret"},
        {"unpacked", kBlock, 0, 0, 0x2, nullptr},
        {"fixed slots", kBlock, 1, 0, 0x4, nullptr},
    };
    const std::string full = Pattern(kBlock, 1);
    const std::string zeros(kBlock, '\0');
    const std::string run = Pattern(3 * kBlock + 1024, 2);
    const std::string sector = Pattern(512, 3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Path(std::string(c.name) + ".vvhd");
        std::string expect(kSectors * 512, '\0');
        ImageDisk* disk =
            MustCreate(path, Format(c.blockSize, c.compress, c.cipher, c.flags), kSectors, c.key);
        ASSERT_NE(disk, nullptr);
        const struct {
            uint64_t at;
            const std::string* data;
        } writes[] = {{0, &full},
                      {kBlock, &zeros},
                      {5 * kBlock + 512, &run},
                      {20 * kBlock + 7 * 512, &sector},
                      {kSectors * 512 - 512, &sector}};
        for (const auto& w : writes) {
            Write(disk, w.at, *w.data);
            expect.replace(w.at, w.data->size(), *w.data);
        }
        // Rewritten in place and read before the blocks left the cache.
        Write(disk, 2 * 512, sector);
        expect.replace(2 * 512, 512, sector);
        EXPECT_EQ(Read(disk, 0, expect.size()), expect);
        ASSERT_EQ(disk->Close(), api::kOk);

        ASSERT_EQ(Open(path, &disk, c.key, kOpenReadOnly), api::kOk);
        EXPECT_EQ(Read(disk, 0, expect.size()), expect);
        ImageInfo info;
        disk->GetInfo(&info);
        EXPECT_EQ(info.vendor, kFormatVvhd);
        EXPECT_EQ(info.size, kSectors);
        ASSERT_EQ(disk->Close(), api::kOk);
        if (c.cipher != 0) {
            EXPECT_EQ(Open(path, &disk, "wrong key"), kErrCipher);
            EXPECT_EQ(disk, nullptr);
            if (c.key != nullptr) {
                EXPECT_EQ(Open(path, &disk), kErrCipher) << "the default key is not the key";
            }
        }
        // Nothing of the plain data lies in an enciphered extent file.
        const std::string extent = ReadFile(Path(std::string(c.name) + "_e00.vbe"));
        if (c.cipher != 0 || c.compress == 0) {
            EXPECT_EQ(extent.find(run.substr(0, 4096)) != std::string::npos, c.cipher == 0);
        }
    }
}

// A block holding one written sector stores that sector alone, reports it
// alone as allocated, and its record is moved to the end of the extent
// file when it grows past its allocation.
TEST_F(VvhdImage, SparseBlocksAndRelocation) {
    const std::string path = Path("s.vvhd");
    ImageDisk* disk = MustCreate(path);
    ASSERT_NE(disk, nullptr);
    Write(disk, 3 * 512, Pattern(512, 4));
    ASSERT_EQ(disk->Close(), api::kOk);
    // The descriptor and one 4 KiB record.
    EXPECT_EQ(ReadFile(Path("s_e00.vbe")).size(), 8192u);

    ASSERT_EQ(Open(path, &disk), api::kOk);
    uint64_t length = 0;
    bool allocated = true;
    ASSERT_EQ(disk->GetAllocRange(0, kSectors, 0, &length, &allocated), api::kOk);
    EXPECT_EQ(length, 3u);
    EXPECT_FALSE(allocated);
    ASSERT_EQ(disk->GetAllocRange(3, kSectors, 0, &length, &allocated), api::kOk);
    EXPECT_EQ(length, 1u);
    EXPECT_TRUE(allocated);
    ASSERT_EQ(disk->GetAllocRange(4, kSectors, 0, &length, &allocated), api::kOk);
    EXPECT_EQ(length, kSectors - 4);
    EXPECT_FALSE(allocated);
    // The block grows past its 4 KiB: a new record at the end, the old one lost.
    const std::string grown = Pattern(kBlock, 5);
    Write(disk, 0, grown);
    ASSERT_EQ(disk->Close(), api::kOk);
    EXPECT_TRUE(m_env.Logged("VVHD LostBlocks=1 LostBytes=0x1000"));
    EXPECT_EQ(ReadFile(Path("s_e00.vbe")).size(), 8192u + kBlock + 4096);
    ASSERT_EQ(Open(path, &disk), api::kOk);
    EXPECT_EQ(Read(disk, 0, kBlock), grown);
    ASSERT_EQ(disk->Close(), api::kOk);
}

// Nine index pages in turn through a cache of eight: the page evicted first
// is written back before its buffer is reused, and every page's entries
// hold after a reopen.
TEST_F(VvhdImage, IndexPagesEvictedAndReloaded) {
    const std::string path = Path("i.vvhd");
    const uint64_t sectors = 9 * 1024 * 8;  // 4 KiB blocks: nine pages
    ImageDisk* disk = MustCreate(path, Format(4096), sectors);
    ASSERT_NE(disk, nullptr);
    const uint64_t mainBefore = ReadFile(path).size();
    for (uint64_t page = 0; page < 9; ++page) {
        Write(disk, page * 1024 * 4096 + 4096 * page, Pattern(512, uint32_t(10 + page)));
    }
    // The first page left the cache for the ninth and is on the disk.
    EXPECT_GE(ReadFile(path).size(), mainBefore + 0x6200);
    ASSERT_EQ(disk->Close(), api::kOk);
    ASSERT_EQ(Open(path, &disk), api::kOk);
    for (uint64_t page = 9; page-- > 0;) {
        EXPECT_EQ(Read(disk, page * 1024 * 4096 + 4096 * page, 512),
                  Pattern(512, uint32_t(10 + page)))
            << page;
        EXPECT_EQ(Read(disk, page * 1024 * 4096 + 4096 * page + 512, 512), std::string(512, '\0'));
    }
    ASSERT_EQ(disk->Close(), api::kOk);
}

// The extent file on its own: 4 KiB records appended under a 1 MiB part
// limit start the second part with the 257th; seven parts in turn keep at
// most five files open; the parts info brings the parts back.
TEST_F(VvhdImage, ExtentFileParts) {
    const std::string first = Path("x_e00.vbe");
    auto* file = api::MemNew<ExtentFile>(m_env.mm, m_env.mm, m_env.log, &m_env.files);
    ASSERT_EQ(file->ExtentOpenCreate(first.c_str(), 0x300, api::kFileCreate, false, 0), api::kOk);
    file->SetMaxPartSize(kMiB);
    file->SetHelper(create_next_vvhd_name);
    const std::string record = Pattern(4096, 6);
    for (uint32_t i = 0; i < 257; ++i) {
        ASSERT_EQ(file->WriteBytes(uint64_t{i} * 4096, record.data(), record.size()), api::kOk);
    }
    EXPECT_EQ(file->GetNumberOfParts(), 2u);
    EXPECT_EQ(ReadFile(first).size(), kMiB);
    EXPECT_EQ(ReadFile(Path("x_e00.v01")), record) << "the 257th record at offset 0";
    uint64_t size = 0;
    file->GetSize(&size);
    EXPECT_EQ(size, kMiB + 4096);
    // A write that would cross a part's end anywhere but at the end fails.
    EXPECT_EQ(file->WriteBytes(kMiB - 2048, record.data(), record.size()), api::kErrInvalid);
    // Reads beyond the parts fail.
    std::string back(4096, '\0');
    EXPECT_EQ(file->ReadBytes(size, back.data(), back.size()), api::kErrInvalid);
    for (uint32_t part = 2; part < 7; ++part) {
        ASSERT_EQ(file->WriteBytes(size, nullptr, kMiB - 4096), api::kOk);  // fill the part
        size += kMiB - 4096;
        ASSERT_EQ(file->WriteBytes(size, record.data(), record.size()), api::kOk);
        size += 4096;
    }
    EXPECT_EQ(file->GetNumberOfParts(), 7u);
    for (uint32_t round = 0; round < 2; ++round) {
        uint64_t at = 0;
        for (uint32_t part = 0; part < 7; ++part) {
            ASSERT_EQ(file->ReadBytes(at, back.data(), back.size()), api::kOk);
            EXPECT_LE(file->GetOpenParts(), kVvhdMaxOpenParts);
            ImageFileInfo info;
            ASSERT_EQ(file->GetPartInfo(part, &info), api::kOk);
            at += info.size;
        }
    }
    // The parts info record in a main file of its own.
    auto* main = api::MemNew<ExtentFile>(m_env.mm, m_env.mm, m_env.log, &m_env.files);
    ASSERT_EQ(main->ExtentOpenCreate(Path("m.bin").c_str(), 0x300, api::kFileCreate, false, 0),
              api::kOk);
    uint64_t at = 0;
    ASSERT_EQ(file->WritePartsInfo(nullptr, main, 3, &at), api::kOk);
    EXPECT_EQ(at, 4096u);
    file->Close();
    main->Close();
    std::remove(Path("x_e00.v06").c_str());  // missing: fails only when read

    const std::string infoFile = ReadFile(Path("m.bin"));
    struct Bad {
        const char* what;
        size_t at;
        uint32_t value;
        api::Result result;
    } bads[] = {
        {"good", 0, 0, api::kOk},
        {"counts differ", 48, 6, kErrDamaged},
        {"another extent", 32, 4, kErrDamaged},
        {"version", 8, 2, kErrDamaged},
        {"body", 52, 1, kErrChecksum},
    };
    for (const Bad& b : bads) {
        SCOPED_TRACE(b.what);
        std::string edited = infoFile;
        if (b.at != 0) {
            StoreLe32(reinterpret_cast<uint8_t*>(edited.data()) + b.at, b.value);
        }
        if (b.result != kErrChecksum && b.at != 0) {
            // Consistent checksums: the check of the fields must catch it.
            uint8_t* rec = reinterpret_cast<uint8_t*>(edited.data());
            CalcBlockCrc(nullptr, rec, 4096, true);
        }
        ASSERT_TRUE(WriteFile(Path("m.bin"), edited));
        auto* again = api::MemNew<ExtentFile>(m_env.mm, m_env.mm, m_env.log, &m_env.files);
        ASSERT_EQ(again->ExtentOpenCreate(first.c_str(), 0x100, api::kFileOpenExisting, true, 0),
                  api::kOk);
        again->SetMaxPartSize(kMiB);
        again->SetHelper(create_next_vvhd_name);
        auto* m = api::MemNew<ExtentFile>(m_env.mm, m_env.mm, m_env.log, &m_env.files);
        ASSERT_EQ(
            m->ExtentOpenCreate(Path("m.bin").c_str(), 0x100, api::kFileOpenExisting, false, 0),
            api::kOk);
        EXPECT_EQ(again->ReadPartsInfo(nullptr, m, 3, 0), b.result);
        if (b.result == api::kOk) {
            EXPECT_EQ(again->GetNumberOfParts(), 7u);
            uint64_t total = 0;
            again->GetSize(&total);
            EXPECT_EQ(total, size);
            EXPECT_EQ(again->ReadBytes(kMiB, back.data(), back.size()), api::kOk);
            EXPECT_EQ(back, record);
            EXPECT_NE(again->ReadBytes(size - 4096, back.data(), back.size()), api::kOk)
                << "the missing part";
        }
        again->Close();
        m->Close();
    }
}

// Part names, and the stale parts a new extent file removes: only those of
// the extent file it replaces, never a file that merely has the name.
TEST_F(VvhdImage, PartNamesAndStaleParts) {
    struct Name {
        const char* path;
        uint32_t part;
        const char* name;
    } names[] = {
        {"/d/disk_e00.vbe", 0, "/d/disk_e00.vbe"},     {"/d/disk_e00.vbe", 1, "/d/disk_e00.v01"},
        {"/d/disk_e00.vbe", 99, "/d/disk_e00.v99"},    {"/d/disk_e00.vbe", 100, "/d/disk_e00.100"},
        {"/d/disk_e00.vbe", 1000, "/d/disk_e00.1000"}, {"/d.x/disk", 2, "/d.x/disk.v02"},
    };
    for (const Name& n : names) {
        char out[64] = {};
        const uint32_t need = create_next_vvhd_name(n.path, n.part, nullptr);
        EXPECT_GE(need, std::strlen(n.name) + 1) << n.name;
        ASSERT_LE(need, sizeof out);
        create_next_vvhd_name(n.path, n.part, out);
        EXPECT_STREQ(out, n.name);
    }
    EXPECT_EQ(create_next_vvhd_name(nullptr, 1, nullptr), 0u);

    // An image split in three parts, then a new image of the same name.
    VvhdFormatInfo v = Format(16384);
    v.maxPartSize = 65536;
    ImageDisk* disk = MustCreate(Path("p.vvhd"), v);
    ASSERT_NE(disk, nullptr);
    Write(disk, 0, Pattern(8 * 16384, 7));
    ASSERT_EQ(disk->Close(), api::kOk);
    ASSERT_TRUE(ReadFile(Path("p_e00.v02")).size() > 0);
    // A user file further on with a matching name: no "Ved:" of ours.
    ASSERT_TRUE(WriteFile(Path("p_e00.v04"), "keep me"));
    ASSERT_TRUE(WriteFile(Path("q_e00.v01"), "keep me too"));
    ImageDisk* again = MustCreate(Path("p.vvhd"));
    ASSERT_NE(again, nullptr);
    ASSERT_EQ(again->Close(), api::kOk);
    EXPECT_TRUE(ReadFile(Path("p_e00.v01")).empty());
    EXPECT_TRUE(ReadFile(Path("p_e00.v02")).empty());
    EXPECT_EQ(ReadFile(Path("p_e00.v04")), "keep me");
    // A first part of someone else's (not a vvhd extent file): nothing
    // after it is touched.
    ASSERT_TRUE(WriteFile(Path("q_e00.vbe"), std::string(4096, 'x')));
    ImageDisk* q = MustCreate(Path("q.vvhd"));
    ASSERT_NE(q, nullptr);
    ASSERT_EQ(q->Close(), api::kOk);
    EXPECT_EQ(ReadFile(Path("q_e00.v01")), "keep me too");
}

// An image whose extents are split into parts reads back whole; each later
// part opens with a descriptor carrying its part count.
TEST_F(VvhdImage, SplitExtentFiles) {
    VvhdFormatInfo v = Format(16384);
    v.maxPartSize = 65536;
    const std::string path = Path("split.vvhd");
    ImageDisk* disk = MustCreate(path, v);
    ASSERT_NE(disk, nullptr);
    const std::string data = Pattern(12 * 16384, 8);
    Write(disk, 16384, data);
    ASSERT_EQ(disk->Close(), api::kOk);
    ASSERT_EQ(Open(path, &disk, nullptr, kOpenReadOnly), api::kOk);
    EXPECT_EQ(Read(disk, 16384, data.size()), data);
    const uint32_t files = disk->GetNumberOfFiles();
    EXPECT_GT(files, 3u);
    ASSERT_EQ(disk->Close(), api::kOk);
    for (uint32_t part = 1; part + 1 < files; ++part) {
        char name[64];
        create_next_vvhd_name("split_e00.vbe", part, name);
        const std::string file = ReadFile(Path(name));
        ASSERT_GE(file.size(), 4096u) << name;
        EXPECT_EQ(file.substr(0, 4), "Ved:") << name;
        EXPECT_EQ(LoadLe32(reinterpret_cast<const uint8_t*>(file.data()) + 8), part + 1) << name;
        EXPECT_LE(file.size(), 65536u) << name;
    }
}

// Two extents with a hole between them: the hole reads from the parent (or
// as zeros), refuses writes, and the layout survives a reopen.
TEST_F(VvhdImage, HoleBetweenExtents) {
    const std::string parentPath = Path("base.vvhd");
    ImageDisk* parent = MustCreate(parentPath);
    ASSERT_NE(parent, nullptr);
    const std::string base = Pattern(kSectors * 512, 9);
    Write(parent, 0, base);
    ASSERT_EQ(parent->Close(), api::kOk);

    const uint64_t list[] = {0, 4096, 8192, 4096};  // hole 4096-8191, tail 12288-
    for (bool withParent : {false, true}) {
        SCOPED_TRACE(withParent ? "child" : "no parent");
        const std::string path = Path(withParent ? "holed_child.vvhd" : "holed.vvhd");
        VvhdFormatInfo v = Format();
        v.extentCount = 2;
        v.extents = list;
        ImageDisk* p = nullptr;
        if (withParent) {
            ASSERT_EQ(Open(parentPath, &p, nullptr, kOpenReadOnly), api::kOk);
        }
        ImageDisk* disk = nullptr;
        ASSERT_EQ(Create(path, &disk, v, kSectors, nullptr, p), api::kOk);
        std::string expect = withParent ? base : std::string(kSectors * 512, '\0');
        const std::string mine = Pattern(4096 * 512 + 4096, 10);
        Write(disk, 4096 * 512 - 2048, mine.substr(0, 2048));  // end of the first extent
        expect.replace(4096 * 512 - 2048, 2048, mine.substr(0, 2048));
        size_t done = 0;
        EXPECT_EQ(disk->WriteBytes(5000 * 512, mine.data(), 512, done, 0), api::kErrReadOnly);
        Write(disk, 8192 * 512, mine.substr(0, 1024));
        expect.replace(8192 * 512, 1024, mine.substr(0, 1024));
        EXPECT_EQ(Read(disk, 0, expect.size()), expect);
        ASSERT_EQ(disk->Close(), api::kOk);

        ASSERT_EQ(Open(path, &disk, nullptr, kOpenReadOnly), api::kOk);
        EXPECT_EQ(Read(disk, 0, expect.size()), expect);
        ImageExtentInfo e;
        disk->GetExtentInfo(1, &e);
        EXPECT_EQ(e.size, 4096u);
        EXPECT_EQ(e.blockSize, 0u) << "the hole";
        disk->GetExtentInfo(3, &e);
        EXPECT_EQ(e.size, kSectors - 12288);
        ASSERT_EQ(disk->Close(), api::kOk);
    }
    // Lists that are not ascending or leave the disk.
    const uint64_t overlapping[] = {0, 4096, 4000, 100};
    const uint64_t outside[] = {0, kSectors + 1};
    for (const uint64_t* l : {overlapping, outside}) {
        VvhdFormatInfo v = Format();
        v.extentCount = l == overlapping ? 2 : 1;
        v.extents = l;
        ImageDisk* disk = nullptr;
        EXPECT_EQ(Create(Path("bad.vvhd"), &disk, v), api::kErrInvalid);
        EXPECT_EQ(disk, nullptr);
    }
    EXPECT_FALSE(plat::testing::ReadFile(Path("bad.vvhd")).size() > 0);
}

// A child in another folder links to its parent as "./" and a relative
// path, reads through it, copies into a written block only what it lacks,
// and refuses a parent that is not the one it was made from.
TEST_F(VvhdImage, DifferencingChild) {
    ASSERT_EQ(RunShell("mkdir -p " + Quote(Path("p")) + " " + Quote(Path("c"))), 0);
    const std::string parentPath = Path("p/parent.vvhd");
    ImageDisk* parent = MustCreate(parentPath);
    ASSERT_NE(parent, nullptr);
    const std::string base = Pattern(kSectors * 512, 11);
    Write(parent, 0, base);
    ASSERT_EQ(parent->Close(), api::kOk);
    ASSERT_EQ(Open(parentPath, &parent, nullptr, kOpenReadOnly), api::kOk);
    ImageInfo parentInfo;
    parent->GetInfo(&parentInfo);

    const std::string childPath = Path("c/child.vvhd");
    ImageDisk* child = nullptr;
    ImageParam param = Param();
    ASSERT_EQ(CreateImageDisk(&param, childPath.c_str(), nullptr, 0, kFormatVvhd, 0, nullptr,
                              parent, &child),
              api::kOk);
    std::string expect = base;
    const std::string one = Pattern(512, 12);
    Write(child, 3 * kBlock + 512, one);  // one sector into an empty block
    expect.replace(3 * kBlock + 512, 512, one);
    EXPECT_EQ(Read(child, 0, expect.size()), expect);
    ASSERT_EQ(child->Close(), api::kOk);  // closes the parent too

    const std::string file = ReadFile(childPath);
    std::u16string link;
    for (size_t at = 224; at < 224 + 1024; at += 2) {
        const char16_t unit = char16_t(uint8_t(file[at]) | uint8_t(file[at + 1]) << 8);
        if (unit == 0) {
            break;
        }
        link += unit;
    }
    EXPECT_EQ(link, u"./../p/parent.vvhd");
    EXPECT_EQ(file.compare(48, 16, reinterpret_cast<const char*>(parentInfo.uuid), 16), 0);
    EXPECT_NE(file.compare(32, 16, reinterpret_cast<const char*>(parentInfo.uuid), 16), 0)
        << "the child has an identity of its own";
    // Only the sector written is stored in the child.
    EXPECT_EQ(ReadFile(Path("c/child_e00.vbe")).size(), 8192u);

    // Opened for writing and closed unchanged: nothing is rewritten.
    ASSERT_EQ(Open(childPath, &child), api::kOk);
    // The allocation runs through the chain: the child's block, the parent
    // behind it.
    uint8_t range[24] = {};
    StoreLe64(range, 0);
    StoreLe64(range + 8, kSectors);
    StoreLe32(range + 16, 0);
    uint8_t answer[16] = {};
    size_t returned = 0;
    ASSERT_EQ(child->IoControl(kVvhdAllocRange, range, 24, answer, 16, &returned), api::kOk);
    EXPECT_EQ(LoadLe64(answer), 3 * kBlock / 512);
    EXPECT_EQ(answer[8], 0);
    StoreLe32(range + 16, 1);
    ASSERT_EQ(child->IoControl(kVvhdAllocRange, range, 24, answer, 16, &returned), api::kOk);
    EXPECT_EQ(LoadLe64(answer), kSectors) << "the parent is allocated throughout";
    EXPECT_EQ(answer[8], 1);
    // A link longer than the record holds is refused and changes nothing.
    auto* own = dynamic_cast<ImDiskVvhd*>(child);
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(own->SetParentLink(std::string(600, 'a').c_str(), nullptr), api::kErrInvalid);
    ASSERT_EQ(child->Close(), api::kOk);
    EXPECT_TRUE(ReadFile(childPath) == file);

    // Both folders moved together: the link still finds the parent.
    ASSERT_EQ(RunShell("mkdir " + Quote(Path("moved")) + " && mv " + Quote(Path("p")) + " " +
                       Quote(Path("c")) + " " + Quote(Path("moved"))),
              0);
    ASSERT_EQ(Open(Path("moved/c/child.vvhd"), &child, nullptr, kOpenReadOnly), api::kOk);
    EXPECT_EQ(Read(child, 0, expect.size()), expect);
    ASSERT_NE(child->GetParent(), nullptr);
    ASSERT_EQ(child->Close(), api::kOk);

    // Another image where the parent was: refused, unless attached by force.
    ImageDisk* stranger = MustCreate(Path("moved/p/parent.vvhd"));
    ASSERT_NE(stranger, nullptr);
    ASSERT_EQ(stranger->Close(), api::kOk);
    EXPECT_EQ(Open(Path("moved/c/child.vvhd"), &child, nullptr, kOpenReadOnly), kErrDamaged);
    ASSERT_EQ(Open(Path("moved/c/child.vvhd"), &child, nullptr, kOpenReadOnly | kOpenNoParents),
              api::kOk);
    ImageDisk* other = nullptr;
    ASSERT_EQ(Open(Path("moved/p/parent.vvhd"), &other, nullptr, kOpenReadOnly), api::kOk);
    auto* vvhd = dynamic_cast<ImDiskVvhd*>(child);
    ASSERT_NE(vvhd, nullptr);
    EXPECT_EQ(vvhd->AttachParent(other, false), kErrDamaged);
    ASSERT_EQ(vvhd->AttachParent(other, true), api::kOk);
    EXPECT_EQ(Read(child, 3 * kBlock + 512, 512), one);
    EXPECT_EQ(Read(child, 0, 512), std::string(512, '\0')) << "the stranger's data";
    ASSERT_EQ(child->Close(), api::kOk);
}

// With the whole-block granule a partial write into an empty block of a
// child copies the rest of the block from the parent.
TEST_F(VvhdImage, WholeBlockGranuleFillsFromParent) {
    const std::string parentPath = Path("g.vvhd");
    ImageDisk* parent = MustCreate(parentPath);
    ASSERT_NE(parent, nullptr);
    const std::string base = Pattern(kSectors * 512, 13);
    Write(parent, 0, base);
    ASSERT_EQ(parent->Close(), api::kOk);
    ASSERT_EQ(Open(parentPath, &parent, nullptr, kOpenReadOnly), api::kOk);
    ImageDisk* child = nullptr;
    ASSERT_EQ(Create(Path("gc.vvhd"), &child, Format(kBlock, 0, 0, 0x8), kSectors, nullptr, parent),
              api::kOk);
    const std::string one = Pattern(512, 14);
    Write(child, 2 * kBlock + 1024, one);
    ASSERT_EQ(child->Close(), api::kOk);
    // The child alone holds the whole block.
    ASSERT_EQ(Open(Path("gc.vvhd"), &child, nullptr, kOpenReadOnly | kOpenNoParents), api::kOk);
    std::string expect = base.substr(2 * kBlock, kBlock);
    expect.replace(1024, 512, one);
    EXPECT_EQ(Read(child, 2 * kBlock, kBlock), expect);
    EXPECT_EQ(Read(child, 3 * kBlock, 512), std::string(512, '\0'));
    ASSERT_EQ(child->Close(), api::kOk);
}

// Raw block records: got from one image, saved into another, checked; in
// raw access only raw operations work.
TEST_F(VvhdImage, RawBlocks) {
    const VvhdFormatInfo v = Format(kBlock, 1, 2, 0x8);  // self-describing
    ImageDisk* a = MustCreate(Path("a.vvhd"), v, kSectors, "k");
    ASSERT_NE(a, nullptr);
    const std::string data = Pattern(kBlock, 15);
    Write(a, 4 * kBlock, data);
    size_t returned = 0;
    uint32_t one = 1;
    EXPECT_EQ(a->IoControl(kVvhdQuery, &one, 4, nullptr, 0, &returned), api::kOk);
    uint8_t ask[16] = {};
    StoreLe64(ask + 8, 4);
    std::vector<uint8_t> record(kBlock + 8192);
    ASSERT_EQ(
        a->IoControl(kVvhdGetRawBlock, ask, 16, record.data(), uint32_t(record.size()), &returned),
        api::kOk);
    record.resize(returned);
    EXPECT_EQ(LoadLe32(record.data()), kVvhdBlockMagic);
    std::vector<uint8_t> small(64);
    EXPECT_EQ(a->IoControl(kVvhdGetRawBlock, ask, 16, small.data(), 64, &returned),
              api::kErrMoreData);
    StoreLe64(ask + 8, 5);
    EXPECT_EQ(a->IoControl(kVvhdGetRawBlock, ask, 16, small.data(), 64, &returned),
              api::kErrNothing);
    // Block states: valid, not allocated, beyond the extent.
    uint32_t state = 9;
    StoreLe64(ask + 8, 4);
    ASSERT_EQ(a->IoControl(kVvhdCheckBlock, ask, 16, &state, 4, &returned), api::kOk);
    EXPECT_EQ(state, 0u);
    StoreLe64(ask + 8, 5);
    ASSERT_EQ(a->IoControl(kVvhdCheckBlock, ask, 16, &state, 4, &returned), api::kOk);
    EXPECT_EQ(state, 1u);
    StoreLe32(ask, 1);
    EXPECT_EQ(a->IoControl(kVvhdCheckBlock, ask, 16, &state, 4, &returned), api::kErrInvalid);
    ASSERT_EQ(a->Close(), api::kOk);

    // The record into another image of the same form, whose key differs:
    // the record carries its own wrapped key.
    ImageDisk* b = MustCreate(Path("b.vvhd"), v, kSectors, "k");
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(b->IoControl(kVvhdSaveRawBlock, record.data(), uint32_t(record.size()), nullptr, 0,
                           &returned),
              api::kOk);
    EXPECT_EQ(returned % 4096, 0u);
    std::vector<uint8_t> bad = record;
    StoreLe32(bad.data() + 8, 0);
    EXPECT_EQ(
        b->IoControl(kVvhdSaveRawBlock, bad.data(), uint32_t(bad.size()), nullptr, 0, &returned),
        api::kErrInvalid);
    EXPECT_EQ(b->IoControl(kVvhdSaveRawBlock, record.data(), 100, nullptr, 0, &returned),
              api::kErrInvalid);
    EXPECT_EQ(b->IoControl(0x800099, nullptr, 0, nullptr, 0, &returned), api::kErrNotImplemented);
    ASSERT_EQ(b->Close(), api::kOk);
    ASSERT_EQ(Open(Path("b.vvhd"), &b, "k"), api::kOk);
    EXPECT_EQ(Read(b, 4 * kBlock, kBlock), data);
    ASSERT_EQ(b->Close(), api::kOk);

    // Raw access: no key needed, no reads, raw blocks still move.
    ASSERT_EQ(Open(Path("b.vvhd"), &b, nullptr, kVvhdRawAccess), api::kOk);
    size_t done = 0;
    std::string buffer(512, '\0');
    EXPECT_EQ(b->ReadBytes(0, buffer.data(), 512, done, 0), api::kErrInvalid);
    EXPECT_EQ(b->WriteBytes(0, buffer.data(), 512, done, 0), api::kErrInvalid);
    std::vector<uint8_t> again(kBlock + 8192);
    StoreLe32(ask, 0);
    StoreLe64(ask + 8, 4);
    ASSERT_EQ(
        b->IoControl(kVvhdGetRawBlock, ask, 16, again.data(), uint32_t(again.size()), &returned),
        api::kOk);
    ASSERT_EQ(b->Close(), api::kOk);
    // A damaged record is state 2.
    std::string file = ReadFile(Path("b_e00.vbe"));
    file[4096 + 200] ^= 1;
    ASSERT_TRUE(WriteFile(Path("b_e00.vbe"), file));
    ASSERT_EQ(Open(Path("b.vvhd"), &b, "k"), api::kOk);
    ASSERT_EQ(b->IoControl(kVvhdCheckBlock, ask, 16, &state, 4, &returned), api::kOk);
    EXPECT_EQ(state, 2u);
    api::Result r = api::kOk;
    Read(b, 4 * kBlock, 512, &r);
    EXPECT_EQ(r, kErrChecksum);
    ASSERT_EQ(b->Close(), api::kOk);

    // Two stored extents: no single extent to save into.
    const uint64_t list[] = {0, 8192, 8192, 8192};
    VvhdFormatInfo two = v;
    two.extentCount = 2;
    two.extents = list;
    ImageDisk* c = nullptr;
    ASSERT_EQ(Create(Path("c.vvhd"), &c, two, kSectors, "k"), api::kOk);
    EXPECT_EQ(c->IoControl(kVvhdSaveRawBlock, record.data(), uint32_t(record.size()), nullptr, 0,
                           &returned),
              api::kErrNotImplemented);
    ASSERT_EQ(c->Close(), api::kOk);
}

// Sizes and parameters a new image takes, and what it makes of zeros.
TEST_F(VvhdImage, CreationParameters) {
    struct Case {
        const char* what;
        uint32_t sectorSize;
        uint32_t blockSize;
        uint64_t maxPart;
        uint64_t sectors;
        api::Result result;
    } cases[] = {
        {"defaults", 0, 0, 0, kSectors, api::kOk},
        {"4 KiB sectors", 4096, 0, 0, kSectors, api::kOk},
        {"block 3000", 0, 3000, 0, kSectors, api::kErrInvalid},
        {"sector 520", 520, 0, 0, kSectors, api::kErrInvalid},
        {"part 32768", 0, 4096, 32768, kSectors, api::kErrInvalid},
        {"part below two blocks", 0, 0, 65536 * 8, kSectors, api::kErrInvalid},
        {"too small", 0, 0, 0, kSectors - 1, api::kErrInvalid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VvhdFormatInfo v = Format(c.blockSize);
        v.sectorSize = c.sectorSize;
        v.maxPartSize = c.maxPart;
        ImageDisk* disk = nullptr;
        const std::string name = "c" + std::to_string(&c - cases);
        const std::string path = Path(name + ".vvhd");
        ASSERT_EQ(Create(path, &disk, v, c.sectors), c.result);
        if (c.result != api::kOk) {
            EXPECT_EQ(disk, nullptr);
            EXPECT_TRUE(ReadFile(path).empty()) << "nothing left behind";
            EXPECT_TRUE(ReadFile(Path(name + "_e00.vbe")).empty());
            continue;
        }
        ImageInfo info;
        disk->GetInfo(&info);
        VvhdFormatInfo got;
        std::memcpy(&got, &info.format, sizeof got);
        EXPECT_EQ(got.blockSize, 524288u);
        EXPECT_EQ(got.sectorSize, c.sectorSize != 0 ? c.sectorSize : 512u);
        EXPECT_EQ(got.maxPartSize, 0u);
        EXPECT_EQ(info.vendor, kFormatVvhd);
        ASSERT_EQ(disk->Close(), api::kOk);
        const std::string file = ReadFile(path);
        EXPECT_EQ(file.substr(0, 4), "Vdi:");
        EXPECT_EQ(file.substr(4096, 4), "Vdc:");
        EXPECT_NE(file.find("\nBlock size: 0x00080000"), std::string::npos);
        EXPECT_NE(
            file.find(c.sectorSize == 0 ? "\nDisk size: 0 GB, 8 MB" : "\nDisk size: 0 GB, 64 MB"),
            std::string::npos);
        EXPECT_EQ(file.substr(8192, 4), "Vei:");
        EXPECT_EQ(file.size() % 16384, 0u) << "the end record fills the last 16 KiB";
        EXPECT_NE(file.find("Qzu $Revision: 270730 $"), std::string::npos);
    }
    char text[48];
    EXPECT_EQ(AsciiNumber((21ull << 29), text), std::strlen("10 GB, 512 MB"));
    EXPECT_STREQ(text, "10 GB, 512 MB");
    char when[17];
    AsciiTime(116444736000000000ull + 10000000ull * 86400 * 365, when);
    EXPECT_STREQ(when, "1971.01.01 00:00");
}

// An image whose creator never closed it, and damaged records of every
// kind, are refused with their codes and left as they were.
TEST_F(VvhdImage, DamagedImagesRefused) {
    // Copies of the files taken while the image is still open.
    ImageDisk* open = MustCreate(Path("n.vvhd"));
    ASSERT_NE(open, nullptr);
    Write(open, 0, Pattern(kBlock, 16));
    ASSERT_EQ(RunShell("mkdir " + Quote(Path("cut")) + " && cp " + Quote(Path("n.vvhd")) + " " +
                       Quote(Path("n_e00.vbe")) + " " + Quote(Path("cut"))),
              0);
    ASSERT_EQ(open->Close(), api::kOk);
    ImageDisk* disk = nullptr;
    EXPECT_EQ(Open(Path("cut/n.vvhd"), &disk), kErrChecksum);

    ASSERT_EQ(RunShell("mkdir " + Quote(Path("d"))), 0);
    const std::string main = ReadFile(Path("n.vvhd"));
    const std::string extent = ReadFile(Path("n_e00.vbe"));
    ASSERT_EQ(main.substr(8192, 4), "Vei:");
    const uint64_t page =
        LoadLe64(reinterpret_cast<const uint8_t*>(main.data()) + 8192 + 144 +
                 LoadLe32(reinterpret_cast<const uint8_t*>(main.data()) + 8192 + 124));
    ASSERT_EQ(main.substr(page, 4), "Vea:");
    struct Edit {
        const char* what;
        bool inExtentFile;
        size_t at;
        std::string bytes;
        bool reseal;  // header only, or header and body
        bool body;
        api::Result result;
    } edits[] = {
        {"disk info body", false, 300, "x", false, false, kErrChecksum},
        {"version 0", false, 116, std::string(4, '\0'), true, true, kErrRecordVersion},
        {"block size 3000", false, 8192 + 108, std::string("\xB8\x0B\0\0", 4), true, false,
         kErrDamaged},
        {"sector size 520", false, 8192 + 104, std::string("\x08\x02\0\0", 4), true, false,
         kErrDamaged},
        {"extent name ../x", false, 8192 + 144, std::string("../x\0", 5), false, false,
         kErrDamaged},
        {"extent info header", false, 8192 + 20, "\x01", false, false, kErrChecksum},
        {"extent capacity", false, 8192 + 56, "\x01", false, false, kErrDamaged},
        {"descriptor", true, 40, "\x01", false, false, kErrChecksum},
    };
    for (const Edit& e : edits) {
        SCOPED_TRACE(e.what);
        std::string m = main;
        std::string x = extent;
        std::string& target = e.inExtentFile ? x : m;
        target.replace(e.at, e.bytes.size(), e.bytes);
        if (e.reseal) {
            Reseal(target, e.at < 8192 ? 0 : 8192, e.body);
        }
        if (std::string(e.what) == "extent name ../x") {
            // The name's length changes with it; the header holds it.
            StoreLe32(reinterpret_cast<uint8_t*>(m.data()) + 8192 + 124, 5);
            Reseal(m, 8192, false);
        }
        ASSERT_TRUE(WriteFile(Path("d/n.vvhd"), m));
        ASSERT_TRUE(WriteFile(Path("d/n_e00.vbe"), x));
        EXPECT_EQ(Open(Path("d/n.vvhd"), &disk), e.result);
        ASSERT_EQ(disk, nullptr);
        EXPECT_TRUE(ReadFile(Path("d/n.vvhd")) == m) << "nothing written";
        EXPECT_TRUE(ReadFile(Path("d/n_e00.vbe")) == x) << "nothing written";
    }
    // An index page whose first block is not its own: refused when read.
    std::string m = main;
    StoreLe64(reinterpret_cast<uint8_t*>(m.data()) + page + 36, 1024);
    Reseal(m, page, true);
    ASSERT_TRUE(WriteFile(Path("d/n.vvhd"), m));
    ASSERT_TRUE(WriteFile(Path("d/n_e00.vbe"), extent));
    ASSERT_EQ(Open(Path("d/n.vvhd"), &disk), api::kOk);
    api::Result r = api::kOk;
    Read(disk, 0, 512, &r);
    EXPECT_EQ(r, kErrDamaged);
    ASSERT_EQ(disk->Close(), api::kOk);
    // Not a vvhd file at all: the next format is tried.
    ASSERT_TRUE(WriteFile(Path("z.vvhd"), std::string(8192, 'z')));
    ImageParam param = Param();
    auto* object = CreateObject(kFormatVvhd, &param);
    ASSERT_NE(object, nullptr);
    IMultiPartFile* file = nullptr;
    ASSERT_EQ(
        OpenImageFileEx(m_env.mm, nullptr, &m_env.files, Path("z.vvhd").c_str(), 0x100, &file),
        api::kOk);
    EXPECT_EQ(object->Open(file, 0, nullptr, 0), api::kErrNotImplemented);
    object->Close();
    file->Close();
}

// An index entry that claims a larger slot than its record has: a grown
// block moves to the end instead of overwriting the record behind it.
TEST_F(VvhdImage, OversizedSlotClaimNotTrusted) {
    ImageDisk* disk = MustCreate(Path("o.vvhd"));
    ASSERT_NE(disk, nullptr);
    // Block 0's 4 KiB record, then twenty more right behind it.
    for (uint32_t b = 0; b <= 20; ++b) {
        Write(disk, uint64_t{b} * kBlock, Pattern(512, 100 + b));
    }
    ASSERT_EQ(disk->Close(), api::kOk);
    std::string m = ReadFile(Path("o.vvhd"));
    auto* base = reinterpret_cast<uint8_t*>(m.data());
    const uint64_t page = LoadLe64(base + 8192 + 144 + LoadLe32(base + 8192 + 124));
    ASSERT_EQ(m.substr(page, 4), "Vea:");
    ASSERT_EQ(LoadLe64(base + page + 52 + 24), LoadLe64(base + page + 52) + 4096);
    // Seventeen slots claimed: as much as a whole block record needs.
    StoreLe32(base + page + 52 + 16, 0x11000);
    Reseal(m, page, true);
    ASSERT_TRUE(WriteFile(Path("o.vvhd"), m));
    ASSERT_EQ(Open(Path("o.vvhd"), &disk), api::kOk);
    EXPECT_EQ(Read(disk, 0, 512), Pattern(512, 100)) << "the claim alone is no damage";
    const std::string grown = Pattern(kBlock, 20);
    Write(disk, 0, grown);
    ASSERT_EQ(disk->Close(), api::kOk);
    ASSERT_EQ(Open(Path("o.vvhd"), &disk), api::kOk);
    EXPECT_EQ(Read(disk, 0, kBlock), grown);
    for (uint32_t b = 1; b <= 20; ++b) {
        EXPECT_EQ(Read(disk, uint64_t{b} * kBlock, 512), Pattern(512, 100 + b)) << b;
    }
    ASSERT_EQ(disk->Close(), api::kOk);
}

// orvimg takes the vvhd keys of the connection strings (hexadecimal) and
// makes differencing children with -b; a key vvhd does not know is refused.
TEST_F(VvhdImage, OrvimgKeysAndChildren) {
    std::string out;
    const std::string path = Path("t.vvhd");
    ASSERT_EQ(Orvimg("create -o vvhd:blocksize=4000,vvhd:compress=1,vvhd:clevel=6,vvhd:crypt=2,"
                     "vvhd:maxpart=20000,vvhd:label=orvimg-disk vvhd " +
                         Quote(path) + " 8M",
                     &out),
              0)
        << out;
    ImageDisk* disk = nullptr;
    ASSERT_EQ(Open(path, &disk, nullptr, kOpenReadOnly), api::kOk) << "the default key";
    ImageInfo info;
    disk->GetInfo(&info);
    VvhdFormatInfo v;
    std::memcpy(&v, &info.format, sizeof v);
    EXPECT_EQ(v.blockSize, 0x4000u);
    EXPECT_EQ(v.compressId, 1u);
    EXPECT_EQ(v.compressLevel, 6u);
    EXPECT_EQ(v.cipherWord, 0x10002u) << "per-block IVs, as the connection strings ask";
    EXPECT_EQ(v.maxPartSize, 0x20000u);
    EXPECT_STREQ(v.label, "orvimg-disk");
    ASSERT_EQ(disk->Close(), api::kOk);
    const std::string data = Pattern(300000, 21);
    ASSERT_TRUE(WriteFile(Path("d.bin"), data));
    ASSERT_EQ(Orvimg("write " + Quote(path) + " 4096 " + Quote(Path("d.bin")), &out), 0) << out;
    ASSERT_EQ(Orvimg("create -b " + Quote(path) + " vvhd " + Quote(Path("child.vvhd")), &out), 0)
        << out;
    const std::string patch = Pattern(1000, 22);
    ASSERT_TRUE(WriteFile(Path("p.bin"), patch));
    ASSERT_EQ(Orvimg("write " + Quote(Path("child.vvhd")) + " 5000 " + Quote(Path("p.bin")), &out),
              0)
        << out;
    ASSERT_EQ(RunShell(Quote(ORVIMG_PATH) + " read " + Quote(Path("child.vvhd")) +
                       " 4096 300000 > " + Quote(Path("r.bin"))),
              0);
    std::string expect = data;
    expect.replace(5000 - 4096, patch.size(), patch);
    EXPECT_TRUE(ReadFile(Path("r.bin")) == expect);
    ASSERT_EQ(Orvimg("info " + Quote(Path("child.vvhd")), &out), 0) << out;
    EXPECT_NE(out.find("parent: " + path), std::string::npos) << out;
    ASSERT_EQ(
        Orvimg("convert vvhd " + Quote(Path("child.vvhd")) + " " + Quote(Path("flat.vvhd")), &out),
        0)
        << out;
    ASSERT_EQ(RunShell(Quote(ORVIMG_PATH) + " read " + Quote(Path("flat.vvhd")) +
                       " 4096 300000 > " + Quote(Path("r.bin"))),
              0);
    EXPECT_TRUE(ReadFile(Path("r.bin")) == expect);
    EXPECT_NE(Orvimg("create -o vvhd:sparse=1 vvhd " + Quote(Path("x.vvhd")) + " 8M", &out), 0);
    EXPECT_NE(Orvimg("create -o vvhd:blocksize=zz vvhd " + Quote(Path("x.vvhd")) + " 8M", &out), 0);
}

// A block-allocating write cut after every one of its file writes: each
// result opens, and every sector reads as before or after the write.
TEST_F(VvhdImage, CutSweep) {
    ORV_REQUIRE_TOOL("cp");
    std::string out;
    const std::string base = Path("base");
    ASSERT_EQ(RunShell("mkdir " + Quote(base)), 0);
    ASSERT_EQ(
        Orvimg("create -o vvhd:blocksize=10000 vvhd " + Quote(base + "/d.vvhd") + " 8M", &out), 0)
        << out;
    ASSERT_TRUE(WriteFile(Path("a.bin"), Pattern(kMiB, 17)));
    ASSERT_EQ(Orvimg("write " + Quote(base + "/d.vvhd") + " 0 " + Quote(Path("a.bin")), &out), 0)
        << out;
    // Into the written blocks and past them, into blocks not yet made.
    const std::string blob = Pattern(kMiB + kMiB / 2, 18);
    ASSERT_TRUE(WriteFile(Path("b.bin"), blob));
    const uint64_t at = kMiB / 2 + 4096 + 512;
    std::string before(8 * kMiB, '\0');
    before.replace(0, kMiB, Pattern(kMiB, 17));
    std::string after = before;
    after.replace(at, blob.size(), blob);
    const std::string dir = Path("k");
    int finished = 0;
    imtest::RunCutSweep(
        {"rm -rf " + Quote(dir) + " && cp -r " + Quote(base) + " " + Quote(dir), dir + "/d.vvhd",
         at, Path("b.bin"), "8M", Path("r.raw"), before, after, 200},
        &finished, [&](int k, bool, const std::string& got) {
            // The image stays writable: a further write lands and reads back.
            ASSERT_EQ(
                Orvimg("write " + Quote(dir + "/d.vvhd") + " 6M " + Quote(Path("a.bin")), &out), 0)
                << k << out;
            ASSERT_EQ(RunShell(Quote(ORVIMG_PATH) + " read " + Quote(dir + "/d.vvhd") + " 0 8M > " +
                               Quote(Path("r.raw"))),
                      0);
            const std::string again = ReadFile(Path("r.raw"));
            EXPECT_EQ(again.substr(6 * kMiB, kMiB), Pattern(kMiB, 17)) << k;
            EXPECT_TRUE(again.compare(0, 6 * kMiB, got, 0, 6 * kMiB) == 0) << k;
        });
    EXPECT_GT(finished, 3) << "the write took several file writes";
}

}  // namespace
