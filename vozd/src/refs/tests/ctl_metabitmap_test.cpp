// The metadata bitmap of an unmounted volume: every page the independent
// walker reaches is in it, file data is not, nothing is written; devices
// without a volume and volumes too big to survey are refused. Also what
// vozdfs prints for a ReFS image: info, label, metabitmap and bitmap.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "enginetest/file_device.h"
#include "enginetest/message_sink.h"
#include "enginetest/mounted_volume.h"
#include "platform/testing/sha256.h"
#include "platform/testing/tools.h"
#include "vozd/src/fs_ioctl.h"
#include "vozd/src/refs/refs.h"
#include "vozd/src/refs/refs1_file.h"
#include "vozd/src/refs/refs1_fs.h"
#include "vozd/src/refs/refs1_record.h"
#include "vozd/src/refs/refs1_stream.h"
#include "vozd/src/refs/refs1_trctx.h"
#include "vozd/src/refs/refs_boot.h"
#include "vozd/src/refs/tests/refs1_fs_kit.h"
#include "vozd/src/refs/tests/volume_driver.h"

namespace {

using namespace VOZD;
using plat::testing::Quote;
using plat::testing::RunShellStdout;
using plat::testing::SparseSha256Of;
using plat::testing::TempDir;

constexpr uint64_t kGiB = uint64_t{1} << 30;
// At the 16 KiB block size that the tests below expect, 1 GiB gives 65536 blocks, so valid bitmap
// indexes run from 0 to 65535.
constexpr uint64_t kBlocks1G = kGiB / kRefs1BlockSize;

using Mount = testing_vol::DriverMount<CFileSystemRefs1, testing_dev::FileDevice>;

// Reads the bitmap with the least significant bit first: block 30 is bit 6 of byte 3. There is no
// range check, so the caller must keep `bit` below the count that came with the bitmap.
bool Bit(const uint8_t* bitmap, uint64_t bit) {
    return ((bitmap[bit / 8] >> (bit % 8)) & 1) != 0;
}

// Every test starts from its own freshly formatted 1 GiB image in a temporary directory. The mount
// exists only inside SetUp, so the tests work on the image file after the driver object is gone.
// `dir` is declared first and therefore destroyed last, after the services and the clock.
class MetaBitmap : public ::testing::Test {
public:
    void SetUp() override {
        image = dir / "v.img";
        ASSERT_EQ(refs1_fs_test::FormatImage(image, kGiB, 512, u"Meta"), api::kOk);
        // A small tree; the extents of one file are kept.
        testing_dev::FileDevice::Options o;
        // The image was just formatted; it has to be opened as it is and not created anew.
        o.create = false;
        Mount mount(CreateFsRefs1(svc.mm, svc.strings, &clock, svc.log), image, o);
        ASSERT_EQ(mount.Mount(), api::kOk) << svc.Lines();
        CDir* root = mount.vol->GetRoot();
        CDir* sub = nullptr;
        ASSERT_EQ(root->CreateDir(kNameUtf8, "sub", 3, &sub), api::kOk);
        CDir* deeper = nullptr;
        ASSERT_EQ(sub->CreateDir(kNameUtf8, "deeper", 6, &deeper), api::kOk);
        // Forty small files, each holding its own name as content, give the directory enough
        // entries that the metadata is more than a bare root.
        for (int i = 0; i < 40; ++i) {
            const std::string name = "file" + std::to_string(i);
            CFile* f = nullptr;
            ASSERT_EQ(deeper->CreateFile(kNameUtf8, name.data(), uint32_t(name.size()), &f),
                      api::kOk);
            size_t done = 0;
            ASSERT_EQ(f->Write(0, &done, name.data(), name.size()), api::kOk);
            deeper->CloseFile(f);
        }
        sub->CloseDir(deeper);
        CFile* data = nullptr;
        ASSERT_EQ(sub->CreateFile(kNameUtf8, "data", 4, &data), api::kOk);
        // Eight clusters of 64 KiB are 512 KiB, or 32 blocks of 16 KiB, enough to leave many
        // blocks to check after the first one is skipped.
        const std::string bytes(8 * kRefs1ClusterSize, 'd');
        size_t done = 0;
        ASSERT_EQ(data->Write(0, &done, bytes.data(), bytes.size()), api::kOk);
        // The cast relies on the volume having been made by CreateFsRefs1 above; the block lookup
        // needs the driver's own stream, which the generic CFile is not used for here.
        CmsStream1* stream = static_cast<CFileRefs1*>(data)->Record()->FirstStream();
        ASSERT_NE(stream, nullptr);
        CmsTrCtx1* ctx = mount.vol->GetVolumeContext();
        const uint64_t blocks = bytes.size() / kRefs1BlockSize;
        // Walks the file run by run. Each lookup returns the run for file block `v`, and `v` then
        // moves on by its length: a run of 20 blocks followed by one of 12 would take two rounds
        // to cover 32 blocks.
        for (uint64_t v = 0; v < blocks;) {
            RANGE run{};
            ASSERT_EQ(stream->LookupAllocation(ctx, v, &run, nullptr), api::kOk);
            // A run of length zero would leave `v` where it is and the loop would never end.
            ASSERT_NE(run.Length, 0u);
            // The second condition cuts off a last run that reaches beyond the file's contents, so
            // that only blocks the test wrote are kept.
            for (uint64_t b = 0; b < run.Length && v + b < blocks; ++b) {
                dataBlocks.push_back(run.Start + b);
            }
            v += run.Length;
        }
        // The context is given back before the file and directories are closed, and those are
        // closed from the inside out, while the mount is still alive.
        ctx->Commit(false);
        ctx->Release();
        sub->CloseFile(data);
        root->CloseDir(sub);
        // With an empty list the check that data is unmarked would pass without testing anything.
        ASSERT_FALSE(dataBlocks.empty());
    }

    TempDir dir;
    std::string image;
    testing_services::EngineServices svc;
    testing_vol::FixedTime clock;
    std::vector<uint64_t> dataBlocks;
};

TEST_F(MetaBitmap, HoldsEveryPageTheWalkerReachesAndWritesNothing) {
    const std::string before = SparseSha256Of(image);
    ASSERT_FALSE(before.empty());
    testing_dev::FileDevice::Options o;
    o.create = false;
    testing_dev::FileDevice device(image, o);
    ASSERT_TRUE(device.ok());
    testing_dev::MessageSink sink;
    uint8_t* bitmap = nullptr;
    uint64_t bits = 0;
    uint32_t shift = 0;
    // Starts at a value other than the expected 0, so the check below proves that the call really
    // stored a result.
    uint64_t outside = 7;
    ASSERT_EQ(RefsGetVolumeMetaBitmap(svc.mm, &device, &sink, &bitmap, &bits, &shift, &outside),
              api::kOk)
        << svc.Lines();
    ASSERT_NE(bitmap, nullptr);
    // The call counters and the hash complement each other: rewriting identical bytes would leave
    // the hash unchanged but still raise writeCalls.
    EXPECT_EQ(device.writeCalls, 0u);
    EXPECT_TRUE(device.discards.empty());
    EXPECT_EQ(SparseSha256Of(image), before);
    EXPECT_EQ(bits, kBlocks1G);
    EXPECT_EQ(shift, 14u);
    EXPECT_EQ(outside, 0u);

    // The boot area and the first superblock copy.
    EXPECT_TRUE(Bit(bitmap, 0));
    EXPECT_TRUE(Bit(bitmap, 30));
    // File data is not marked (past its first block, which may be read to
    // tell a link from a file).
    for (size_t i = 1; i < dataBlocks.size(); ++i) {
        EXPECT_FALSE(Bit(bitmap, dataBlocks[i])) << "data block " << dataBlocks[i];
    }
    // The boot sector's copy at the device's end.
    EXPECT_TRUE(Bit(bitmap, kBlocks1G - 1));
    uint64_t marked = 0;
    for (uint64_t b = 0; b < bits; ++b) {
        marked += Bit(bitmap, b) ? 1 : 0;
    }
    // Fewer than 16384 of the 65536 blocks may be marked. Without this limit a bitmap that marks
    // far too much could still satisfy the walker comparison below, which only looks for missing
    // bits.
    EXPECT_LT(marked, bits / 4);

    const std::string missing = volume_test::WalkerMissing();
    if (!missing.empty()) {
        // Freed first because the macro may end the test here; the checks above need no external
        // tool and have already run.
        svc.mm->Free(bitmap);
        ORV_TOOL_MISSING(missing);
    }
    std::string pages;
    EXPECT_EQ(plat::testing::RunShellStdout("/usr/bin/python3 " + Quote(refs1_test::WalkerPath()) +
                                                " --pages " + Quote(image),
                                            &pages),
              0)
        << pages;
    std::istringstream lines(pages);
    uint64_t page = 0;
    uint64_t reached = 0;
    // Extraction stops at the first token that is not a number, so the minimum count after the
    // loop is what catches empty or garbled walker output.
    while (lines >> page) {
        ++reached;
        // Must come before the lookup, since Bit would read past the end of the bitmap for a
        // larger number.
        ASSERT_LT(page, bits);
        EXPECT_TRUE(Bit(bitmap, page)) << "page " << page << " the walker reaches is not marked";
    }
    EXPECT_GT(reached, 10u);
    svc.mm->Free(bitmap);
}

// A damaged page anywhere the walker reaches: the survey answers a bitmap
// or an error (and then none), never writes, and lets go of everything.
TEST_F(MetaBitmap, DamagedPagesNeverWriteNorLeak) {
    const std::string missing = volume_test::WalkerMissing();
    if (!missing.empty()) {
        ORV_TOOL_MISSING(missing);
    }
    std::string pages;
    ASSERT_EQ(plat::testing::RunShellStdout("/usr/bin/python3 " + Quote(refs1_test::WalkerPath()) +
                                                " --pages " + Quote(image),
                                            &pages),
              0);
    // The intact image is put back at the start of each round, so every round has exactly one
    // damaged byte and failures do not build up from page to page.
    volume_test::Snapshot base;
    ASSERT_TRUE(base.Take(image));
    std::istringstream lines(pages);
    uint64_t page = 0;
    uint32_t refused = 0;
    uint32_t tried = 0;
    while (lines >> page) {
        SCOPED_TRACE(page);
        ASSERT_TRUE(base.Put(image));
        {
            // The patching device has its own scope and is gone before the image is hashed and
            // opened again for the survey.
            testing_dev::FileDevice::Options o;
            o.create = false;
            testing_dev::FileDevice patch(image, o);
            uint8_t byte = 0;
            // Block number to byte offset, plus 200 to land inside the page: page 30 gives 30 *
            // 16384 + 200 = 491720.
            const uint64_t at = page * kRefs1BlockSize + 200;
            ASSERT_EQ(patch.ReadBytes(at, &byte, 1, 0), api::kOk);
            // XOR with a nonzero value changes the byte whatever it held, which writing a fixed
            // value would not guarantee.
            byte = uint8_t(byte ^ 0x5A);
            ASSERT_EQ(patch.WriteBytes(at, &byte, 1, 0), api::kOk);
        }
        // Taken after the damage, so the comparison below shows only what the survey itself did to
        // the image.
        const std::string before = SparseSha256Of(image);
        testing_dev::FileDevice::Options o;
        o.create = false;
        testing_dev::FileDevice device(image, o);
        uint8_t* bitmap = nullptr;
        uint64_t bits = 0;
        uint32_t shift = 0;
        uint64_t outside = 0;
        const Result r =
            RefsGetVolumeMetaBitmap(svc.mm, &device, nullptr, &bitmap, &bits, &shift, &outside);
        ++tried;
        // Both outcomes are accepted for a single page, but the pointer must agree with the
        // result: a bitmap the caller frees on success, null on failure.
        if (r == api::kOk) {
            EXPECT_NE(bitmap, nullptr);
            svc.mm->Free(bitmap);
        } else {
            ++refused;
            EXPECT_EQ(bitmap, nullptr);
        }
        EXPECT_EQ(device.writeCalls, 0u);
        EXPECT_EQ(SparseSha256Of(image), before);
    }
    EXPECT_GT(tried, 10u);
    // One refusal is enough; it shows that the flipped bytes do reach something the survey
    // verifies.
    EXPECT_GT(refused, 0u) << "no damaged page was noticed";
}

// A device that holds no ReFS volume: refused, no bitmap, nothing written.
TEST_F(MetaBitmap, RefusesOtherDevices) {
    const std::string empty = dir / "zero.img";
    testing_dev::FileDevice::Options o;
    o.size = kGiB;
    testing_dev::FileDevice device(empty, o);
    ASSERT_TRUE(device.ok());
    // A deliberately non-null start value: the null check after the call passes only if the
    // failing call clears the output.
    uint8_t* bitmap = reinterpret_cast<uint8_t*>(&device);
    uint64_t bits = 0;
    uint32_t shift = 0;
    uint64_t outside = 0;
    EXPECT_NE(RefsGetVolumeMetaBitmap(svc.mm, &device, nullptr, &bitmap, &bits, &shift, &outside),
              api::kOk);
    EXPECT_EQ(bitmap, nullptr);
    EXPECT_EQ(device.writeCalls, 0u);
    EXPECT_EQ(RefsGetVolumeMetaBitmap(svc.mm, nullptr, nullptr, &bitmap, &bits, &shift, &outside),
              api::kErrInvalid);
    EXPECT_EQ(bitmap, nullptr);
}

// A device that shows the boot sector of a volume of 2^32 + 4 blocks and
// zeros elsewhere, and refuses writes.
class BigDevice final : public api::IDeviceRWBlock {
public:
    BigDevice(std::vector<uint8_t> head, uint64_t bytes) : m_head(std::move(head)), m_size(bytes) {}
    // Claims to be writable, so a survey that tried to write would not be held back by this answer
    // and would show up in `writes`.
    bool IsReadOnly() const override { return false; }
    uint32_t GetSectorSize() const override { return 512; }
    uint64_t GetNumberOfBytes() const override { return m_size; }
    api::Result DiscardRange(const uint64_t&, const uint64_t&) override {
        // Discards count as writes too, because they would also alter a real device.
        ++writes;
        return api::kErrNotSupported;
    }
    api::Result ReadBytes(const uint64_t& offset, void* buffer, size_t length, uint32_t) override {
        // The offset is compared first, so the subtraction cannot wrap around for an offset beyond
        // the end.
        if (buffer == nullptr || offset > m_size || length > m_size - offset) {
            return api::kErrRead;
        }
        // Zeros first, then the part that overlaps the head: a read of 16384 bytes at offset 0
        // gets the 512 sector bytes followed by 15872 zeros.
        std::memset(buffer, 0, length);
        if (offset < m_head.size()) {
            const size_t n = std::min<size_t>(length, m_head.size() - size_t(offset));
            std::memcpy(buffer, m_head.data() + offset, n);
        }
        return api::kOk;
    }
    api::Result WriteBytes(const uint64_t&, const void*, size_t, uint32_t) override {
        ++writes;
        return api::kErrWrite;
    }
    api::Result Flush(uint32_t) override { return api::kOk; }
    api::Result IoControl(size_t, const void*, size_t, void*, size_t, size_t*) override {
        return api::kErrNotSupported;
    }
    api::Result Close() override { return api::kOk; }
    // Nothing to free: the test keeps the device on the stack.
    void Destroy() override {}

    uint64_t writes = 0;

private:
    std::vector<uint8_t> m_head;
    uint64_t m_size;
};

TEST_F(MetaBitmap, RefusesAVolumeTooBigToSurvey) {
    std::vector<uint8_t> sector(512, 0);
    {
        // Borrows the valid boot sector of the fixture's image, so only the size has to be
        // altered.
        testing_dev::FileDevice::Options o;
        o.create = false;
        o.readOnly = true;
        testing_dev::FileDevice device(image, o);
        ASSERT_EQ(device.ReadBytes(0, sector.data(), sector.size(), 0), api::kOk);
    }
    auto* boot = reinterpret_cast<RefsBoot*>(sector.data());
    // Just above what 32 bits can count; truncated to 32 bits it would look like a volume of 4
    // blocks.
    const uint64_t blocks = (uint64_t{1} << 32) + 4;
    // The field counts 512-byte sectors, 32 to a block, which makes 137438953600.
    boot->SectorsPerVolume = blocks * (kRefs1BlockSize / 512);
    // Has to follow the size change, since the checksum is computed over the patched sector; a
    // stale one could get the volume refused for a reason other than its size.
    boot->BootCheckSum = boot->CheckSum(boot->BootSize);
    BigDevice device(sector, blocks * kRefs1BlockSize);
    testing_dev::MessageSink sink;
    uint8_t* bitmap = nullptr;
    uint64_t bits = 0;
    uint32_t shift = 0;
    uint64_t outside = 0;
    // The specific code matters here, along with the message below: any other error would mean
    // that the refusal came from something else.
    EXPECT_EQ(RefsGetVolumeMetaBitmap(svc.mm, &device, &sink, &bitmap, &bits, &shift, &outside),
              api::kErrCancelled)
        << svc.Lines();
    EXPECT_EQ(bitmap, nullptr);
    EXPECT_EQ(device.writes, 0u);
    bool said = false;
    for (const std::string& m : sink.messages) {
        said = said || m.find("Volume is too big to dump it") != std::string::npos;
    }
    EXPECT_TRUE(said);
}

// vozdfs on a ReFS image: info and label read the volume, a new label reads
// back, metabitmap lists the survey, bitmap the used clusters; info,
// metabitmap and bitmap change nothing.
TEST_F(MetaBitmap, VozdfsReadsTheVolume) {
    const std::string tool = refs1_fs_test::Vozdfs();
    if (tool.empty()) {
        GTEST_SKIP() << "vozdfs is not part of this build";
    }
    const std::string before = SparseSha256Of(image);
    std::string out;
    ASSERT_EQ(RunShellStdout(Quote(tool) + " info " + Quote(image), &out), 0) << out;
    EXPECT_NE(out.find("type\tRefs1"), std::string::npos) << out;
    EXPECT_NE(out.find("label\tMeta"), std::string::npos) << out;
    EXPECT_NE(out.find("cluster size\t65536"), std::string::npos) << out;
    // 16384 clusters of 65536 bytes are the full 1 GiB.
    EXPECT_NE(out.find("clusters\t16384"), std::string::npos) << out;
    ASSERT_EQ(RunShellStdout(Quote(tool) + " metabitmap " + Quote(image), &out), 0) << out;
    EXPECT_NE(out.find("blocks\t65536"), std::string::npos) << out;
    EXPECT_NE(out.find("block size\t16384"), std::string::npos) << out;
    // A line starting with "0-" is a range that begins at block 0, matching the marked boot area.
    EXPECT_NE(out.find("\n0-"), std::string::npos) << out;
    ASSERT_EQ(RunShellStdout(Quote(tool) + " bitmap " + Quote(image), &out), 0) << out;
    EXPECT_FALSE(out.empty());
    ASSERT_EQ(RunShellStdout(Quote(tool) + " label " + Quote(image), &out), 0) << out;
    EXPECT_EQ(out, "Meta\n");
    // Compared before the relabelling below, which is meant to change the image.
    EXPECT_EQ(SparseSha256Of(image), before);

    // The single quotes keep the space inside one shell argument, and the two escaped bytes are
    // the UTF-8 form of a U with umlaut, so the round trip also covers a character outside ASCII.
    ASSERT_EQ(RunShellStdout(Quote(tool) + " label " + Quote(image) + " 'Neu \xC3\x9C'", &out), 0)
        << out;
    ASSERT_EQ(RunShellStdout(Quote(tool) + " label " + Quote(image), &out), 0) << out;
    EXPECT_EQ(out, "Neu \xC3\x9C\n");
}

}  // namespace
