// The archive as a block device: the cache block arithmetic, the refusals,
// and a FAT volume archived by the container and mounted through the block
// by our driver, against mtools on the original image.
#include "stub1/arc/arc_rwblock.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "archive/hd_archive.h"
#include "archive/testing/arc_kit.h"
#include "core/api/result_codes.h"
#include "stub1/arc/arc.h"
#include "stub1/arc/arc_desc.h"
#include "testing/tools.h"
#include "vozd/src/manager/vozd_api.h"

namespace {

using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::TempDir;

struct BlockDeleter {
    void operator()(CArcRWBlock* b) const { b->Destroy(); }
};
using BlockPtr = std::unique_ptr<CArcRWBlock, BlockDeleter>;

// An archive of `image` at `path`, written by the container in 2 MiB
// blocks, then opened again for reading.
struct Archived {
    arckit::Host host;
    std::vector<uint8_t> ref;
    archprms_ params{};
    std::unique_ptr<CHDArchive> arc;

    uint32_t Make(const std::string& path, const std::vector<uint8_t>& image, uint8_t level = 6,
                  std::vector<uint8_t> header = arckit::Header()) {
        ref = arckit::Ref(path);
        params = arckit::Params(ref, &host, level);
        {
            CHDArchive writer;
            if (uint32_t rc =
                    writer.CreateArchive(&params, arckit::AsHeader(header), nullptr, nullptr)) {
                return rc;
            }
            if (uint32_t rc = arckit::WriteAll(&writer, image)) {
                return rc;
            }
        }
        params.readOnly = 1;
        arc = std::make_unique<CHDArchive>();
        IMGHDR* copy = nullptr;
        const uint32_t rc = arc->OpenArchive(&params, &copy, nullptr, nullptr, 1);
        std::free(copy);
        return rc;
    }
};

std::vector<uint8_t> Pattern(size_t sectors) {
    std::vector<uint8_t> b(sectors * 512);
    for (size_t s = 0; s < sectors; ++s) {
        for (size_t i = 0; i < 512; i += 8) {
            const uint64_t v = s * 0x9E3779B97F4A7C15ull + i;
            std::memcpy(&b[s * 512 + i], &v, 8);
        }
    }
    return b;
}

// A partition archive's header: its descriptor says the partition's size.
std::vector<uint8_t> PartitionHeader(uint64_t sectors) {
    std::vector<uint8_t> h = arctest::MakeHeader(
        uint32_t(IMGHDR::kFixedSize + kLargePartDescSize + 4096), uint32_t(kLargePartDescSize), 0);
    auto info = std::make_unique<_PARTITION_INFO>();
    info->set_u64(_PARTITION_INFO::kOffSize, sectors);
    info->set_u32(_PARTITION_INFO::kOffSectorSize, 512);
    EXPECT_EQ(FillPartHandleFromInfo(h.data() + IMGHDR::kFixedSize, kLargePartDescSize, info.get()),
              0u);
    return h;
}

TEST(ArcRWBlock, CacheBlocksAndRefusals) {
    TempDir dir;
    // 3 cache blocks and a half, the last half left out of the archive.
    std::vector<uint8_t> image = Pattern(4096 * 3);
    Archived a;
    ASSERT_EQ(a.Make(dir / "p.vbf", image), 0u);
    const uint64_t sectors = 4096 * 3 + 2048;

    BlockPtr b(new CArcRWBlock);
    EXPECT_EQ(b->InitArcRWBlock(static_cast<CHDArchive*>(nullptr), sectors), api::kEngBadParam);
    EXPECT_EQ(b->InitArcRWBlock(a.arc.get(), 0), api::kEngBadParam);
    ASSERT_EQ(b->InitArcRWBlock(a.arc.get(), sectors), 0u);
    EXPECT_TRUE(b->IsReadOnly());
    EXPECT_EQ(b->GetSectorSize(), 512u);
    EXPECT_EQ(b->GetSectorsPerCacheBlock(), 4096u);
    EXPECT_EQ(b->GetNumberOfBytes(), sectors * 512);
    EXPECT_EQ(b->IoControl(api::RWIOCTL_GET_DISK_INFO, nullptr, 0, nullptr, 0, nullptr),
              api::kErrNotSupported);
    EXPECT_EQ(b->Flush(0), 0);

    // Count 0 reads nothing.
    std::vector<uint8_t> buf(2 * 512);
    ASSERT_EQ(b->ReadBytes(0, buf.data(), 0, 0), 0);
    EXPECT_EQ(b->GetCacheFills(), 0u);

    // Sectors 4095 and 4096 lie in two cache blocks: two fills, one sector
    // from each.
    ASSERT_EQ(b->ReadBytes(4095 * 512, buf.data(), buf.size(), 0), 0);
    EXPECT_EQ(b->GetCacheFills(), 2u);
    EXPECT_EQ(std::memcmp(buf.data(), &image[4095 * 512], buf.size()), 0);
    EXPECT_EQ(b->GetCachedBlock(), 4096u);

    // The same sector again reads the archive no more.
    ASSERT_EQ(b->ReadBytes(4096 * 512, buf.data(), 512, 0), 0);
    ASSERT_EQ(b->ReadBytes(4096 * 512 + 100, buf.data(), 7, 0), 0);
    EXPECT_EQ(b->GetCacheFills(), 2u);
    EXPECT_EQ(std::memcmp(buf.data(), &image[4096 * 512 + 100], 7), 0);

    // Sectors the archive does not hold read as zeros, also after a block
    // with data was cached.
    std::vector<uint8_t> tail(2048 * 512, 0xEE);
    ASSERT_EQ(b->ReadBytes(4096 * 3 * 512, tail.data(), tail.size(), 0), 0);
    EXPECT_EQ(tail, std::vector<uint8_t>(2048 * 512, 0));

    // A read across the whole object agrees with the image.
    std::vector<uint8_t> all(image.size());
    ASSERT_EQ(b->ReadBytes(0, all.data(), all.size(), 0), 0);
    EXPECT_EQ(all, image);

    // Past the object's end, and writes: refused, nothing read.
    const uint64_t fills = b->GetCacheFills();
    EXPECT_NE(b->ReadBytes(sectors * 512 - 512, buf.data(), 1024, 0), 0);
    EXPECT_NE(b->ReadBytes(sectors * 512, buf.data(), 512, 0), 0);
    EXPECT_EQ(b->GetCacheFills(), fills);
    EXPECT_EQ(b->WriteBytes(0, buf.data(), 512, 0), api::kErrReadOnly);
    EXPECT_EQ(b->GetArchiveHandle(nullptr), a.arc.get());
    EXPECT_EQ(b->Close(), 0);
}

TEST(ArcRWBlock, IncrementReadsThroughItsBase) {
    TempDir dir;
    std::vector<uint8_t> image = Pattern(4096 * 2);
    Archived base;
    ASSERT_EQ(base.Make(dir / "base.vbf", image), 0u);
    ASSERT_EQ(base.arc->DirectAccessInit(), 0u);
    // The increment changes one unit in the second block.
    std::vector<uint8_t> changed = image;
    std::memset(&changed[(4096 + 16) * 512], 0x5A, 8 * 512);
    std::vector<uint8_t> ref = arckit::Ref(dir / "inc.vbf");
    arckit::Host host;
    archprms_ params = arckit::Params(ref, &host, 6);
    std::vector<uint8_t> header = arckit::Header();
    {
        CHDArchive inc;
        ASSERT_EQ(inc.CreateArchive(&params, arckit::AsHeader(header), nullptr, base.arc.get()),
                  0u);
        ASSERT_EQ(arckit::WriteAll(base.arc.get(), changed), 0u);
    }
    base.arc.reset();
    params.readOnly = 1;
    CHDArchive inc;
    IMGHDR* copy = nullptr;
    ASSERT_EQ(inc.OpenArchive(&params, &copy, nullptr, nullptr, 1), 0u);
    std::free(copy);
    ASSERT_NE(inc.GetBaseArchive(), nullptr);

    BlockPtr b(new CArcRWBlock);
    ASSERT_EQ(b->InitArcRWBlock(&inc, 4096 * 2), 0u);
    std::vector<uint8_t> all(changed.size());
    ASSERT_EQ(b->ReadBytes(0, all.data(), all.size(), 0), 0);
    EXPECT_EQ(all, changed);
}

// Through the archive object: only a sector archive object is taken; the
// archived object's size comes from its information record.
TEST(ArcRWBlock, OverTheArchiveObject) {
    BlockPtr b(new CArcRWBlock);
    EXPECT_EQ(b->InitArcRWBlock(static_cast<CNewArchive*>(nullptr)), api::kEngBadParam);
    CArchive other;
    EXPECT_EQ(b->InitArcRWBlock(reinterpret_cast<CNewArchive*>(&other)), api::kEngBadParam);
    uint32_t status = 0;
    EXPECT_EQ(b->GetArchiveHandle(&status), nullptr);
    EXPECT_NE(status, 0u);
    std::vector<uint8_t> buf(512);
    EXPECT_NE(b->ReadBytes(0, buf.data(), buf.size(), 0), 0);

    TempDir dir;
    std::vector<uint8_t> image = Pattern(4096 + 104);
    Archived a;
    ASSERT_EQ(a.Make(dir / "o.vbf", image, 6, PartitionHeader(4096 + 104)), 0u);
    a.arc.reset();
    std::vector<uint8_t> ref = arckit::Ref(dir / "o.vbf");
    CNewArchive archive;
    const uint32_t created = archive.Create(nullptr, arckit::AsRef(ref), nullptr, nullptr);
    BlockPtr ob(new CArcRWBlock);
    const uint32_t rc = created == 0 ? ob->InitArcRWBlock(&archive) : created;
    if (rc == api::kEngBadOpCode) {
        GTEST_SKIP() << "CArchive::Create and CNewArchive::Open are not there yet";
    }
    ASSERT_EQ(rc, 0u);
    EXPECT_EQ(archive.GetOpenCount(), 1u);
    EXPECT_EQ(ob->GetSizeInSectors(), 4096u + 104);
    EXPECT_EQ(ob->GetNumberOfBytes(), (4096u + 104) * 512);
    std::vector<uint8_t> all(image.size());
    ASSERT_EQ(ob->ReadBytes(0, all.data(), all.size(), 0), 0);
    EXPECT_EQ(all, image);
    // Close gives the archive back; a read opens it again.
    EXPECT_EQ(ob->Close(), 0);
    EXPECT_EQ(archive.GetOpenCount(), 0u);
    ASSERT_EQ(ob->ReadBytes(4096 * 512, all.data(), 512, 0), 0);
    EXPECT_EQ(std::memcmp(all.data(), &image[4096 * 512], 512), 0);
    EXPECT_EQ(archive.GetOpenCount(), 1u);
    ob.reset();
    EXPECT_EQ(archive.GetOpenCount(), 0u);

    // An initialisation that failed (no archive file yet) leaves the block
    // to try again at the next read.
    std::vector<uint8_t> lateRef = arckit::Ref(dir / "late.vbf");
    CNewArchive late;
    ASSERT_EQ(late.Create(nullptr, arckit::AsRef(lateRef), nullptr, nullptr), 0u);
    BlockPtr lb(new CArcRWBlock);
    EXPECT_NE(lb->InitArcRWBlock(&late), 0u);
    EXPECT_NE(lb->ReadBytes(0, all.data(), 512, 0), 0);
    Archived made;
    ASSERT_EQ(made.Make(dir / "late.vbf", image, 6, PartitionHeader(4096 + 104)), 0u);
    made.arc.reset();
    ASSERT_EQ(lb->ReadBytes(4096 * 512, all.data(), 1024, 0), 0);
    EXPECT_EQ(std::memcmp(all.data(), &image[4096 * 512], 1024), 0);
    lb.reset();
    EXPECT_EQ(late.GetOpenCount(), 0u);
}

// A FAT volume made by mkfs.fat and filled by mcopy, archived, mounted
// through the block: every file equal to what mtools reads from the
// original image.
TEST(ArcRWBlock, ArchivedFatMountsWithOurDriver) {
    if (const std::string missing = plat::testing::MissingTool({"mkfs.fat", "mcopy", "mtype"});
        !missing.empty()) {
        ORV_TOOL_MISSING(missing + " is not installed");
    }
    TempDir dir;
    const std::string img = dir / "fat.img";
    std::string out;
    ASSERT_EQ(RunShell("truncate -s 48M " + Quote(img) + " && mkfs.fat -F 32 -n ARCFAT " +
                           Quote(img) + " >/dev/null",
                       &out),
              0)
        << out;
    ASSERT_EQ(RunShell("cd " + Quote(dir.path()) +
                           " && head -c 3000000 /dev/urandom > big.bin"
                           " && seq 1 20000 > numbers.txt && printf 'x' > one.txt"
                           " && mmd -i fat.img ::/sub ::/sub/deeper"
                           " && mcopy -i fat.img big.bin numbers.txt :: "
                           " && mcopy -i fat.img one.txt ::/sub/deeper/",
                       &out),
              0)
        << out;
    const std::string data = plat::testing::ReadFile(img);
    ASSERT_FALSE(data.empty());
    std::vector<uint8_t> image(data.begin(), data.end());
    Archived a;
    ASSERT_EQ(a.Make(dir / "fat.vbf", image), 0u);

    BlockPtr b(new CArcRWBlock);
    ASSERT_EQ(b->InitArcRWBlock(a.arc.get(), image.size() / 512), 0u);
    ASSERT_EQ(VOZDInit([](api::IDeviceRWBlock*) { return ~uint64_t{0}; }), api::kOk);
    VOZD::CVOZD* volume = nullptr;
    ASSERT_EQ(VOZDOpenVolume(b.get(), &volume), api::kOk);
    for (const char* path : {"/big.bin", "/numbers.txt", "/sub/deeper/one.txt"}) {
        std::string want;
        ASSERT_EQ(plat::testing::RunShellStdout(
                      "mtype -i " + Quote(img) + " " + Quote(std::string("::") + path), &want),
                  0);
        CVOZDFile* f = VOZDOpenFile(b.get(), path, "rb");
        ASSERT_NE(f, nullptr) << path;
        std::string got;
        std::vector<char> chunk(1 << 16);
        size_t done = 0;
        api::Result r;
        while ((r = VOZDReadFile(f, chunk.data(), chunk.size(), &done)) == api::kOk && done != 0) {
            got.append(chunk.data(), done);
        }
        VOZDCloseFile(f);
        EXPECT_EQ(r, api::kOk) << path;
        EXPECT_TRUE(got == want) << path << ": " << got.size() << " bytes, want " << want.size();
    }
    VOZDCloseVolume(volume);
    VOZDInformRWBlockDestroy(b.get());
    VOZDDone(false);
}

}  // namespace
