/*
 * Tests how a volume reads, writes, discards, checksums and tracks its pages, on a 64-page device
 * held in memory. The fixture makes a volume for each test; its requests pass through a wrapper
 * that counts discards and then reach the memory device, so a test can compare the returned status
 * with what arrived below. Volume flags, the bitmap pointer and the device's failure switches
 * persist between calls, so the order of steps inside a test matters. Checksum values are compared
 * with those of a separate Python module, and the tests that need it skip or fail without it. The
 * page table is also run at random beside a std::set.
 */
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "testing/tools.h"
#include "vozd/src/refs/refs1_checksum.h"
#include "vozd/src/refs/refs1_fs.h"
#include "vozd/src/refs/refs1_page.h"
#include "vozd/src/refs/refs1_rangemap.h"
#include "vozd/src/refs/refs1_trctx.h"
#include "vozd/src/refs/tests/refs1_kit.h"

namespace {

using namespace VOZD;

// CrcmodPages cuts its input into chunks of 16384 bytes, and the checksum tests expect one CRC per
// page, so they hold only while this block size is the same number.
constexpr uint32_t kPage = kRefs1BlockSize;
// A multiple of 8, so that a bitmap with one bit per page fills exactly kVolumePages / 8 = 8
// bytes.
constexpr uint64_t kVolumePages = 64;

// A device that counts discards and refuses them when told to.
class DiscardDevice final : public api::CRWBlockA {
public:
    explicit DiscardDevice(api::IDeviceRWBlock* inner) : api::CRWBlockA(inner) {}
    // The request is counted and recorded before the answer is chosen, so a refused discard counts
    // too. RefusedDiscardIsNotAskedAgain relies on this to tell a refusal by the device from a
    // request that was never sent.
    api::Result DiscardRange(const uint64_t& offset, const uint64_t& length) override {
        ++discards;
        lastOffset = offset;
        lastLength = length;
        return refuse ? api::kErrNotSupported : api::kOk;
    }
    bool refuse = false;
    int discards = 0;
    uint64_t lastOffset = 0;
    uint64_t lastLength = 0;
};

// Holds one volume over the chain volume, discard, device. The volume is destroyed in TearDown,
// while the services and both devices, being members, are still alive.
class PageAccess : public ::testing::Test {
public:
    void SetUp() override {
        volume = CFileSystemRefs1::Create(services.mm, services.strings, nullptr, services.log);
        ASSERT_NE(volume, nullptr);
        ASSERT_EQ(volume->InitFromDevice(&discard), api::kOk);
        ctx = volume->GetVolumeContext();
        ASSERT_NE(ctx, nullptr);
    }
    void TearDown() override {
        // gtest runs TearDown even when an ASSERT in SetUp has failed, so the volume may still be
        // null here.
        if (volume != nullptr)
            volume->Destroy();
    }

    // A range map owned by the volume's checkpoint context, as the mount
    // would make it.
    CmsRangeMap1* FreedMap(uint32_t index) {
        SmsCheckpointContext1* context = volume->GetCheckpointContext(index);
        if (context->RecentlyDeallocated == nullptr) {
            // The map is built in memory from the allocator given to the volume, not with plain
            // new, because the checkpoint context takes ownership of it. A second call for the
            // same index returns the same map with its old entries.
            void* memory = services.mm->Malloc(sizeof(CmsRangeMap1), uint32_t{0});
            context->RecentlyDeallocated = new (memory) CmsRangeMap1(services.mm);
        }
        return context->RecentlyDeallocated;
    }

    refs1_test::EngineServices services;
    // Must stay above discard, which takes its address: members are constructed in the order of
    // their declaration.
    testing_dev::MemDevice device{kVolumePages * kPage, 512};
    DiscardDevice discard{&device};
    CFileSystemRefs1* volume = nullptr;
    CmsTrCtx1* ctx = nullptr;
};

TEST_F(PageAccess, ReadWriteBytesCommands) {
    std::vector<uint8_t> data(kPage, 0x5A);
    uint64_t offset = 3 * kPage;
    // The last argument is the command: 0 reads into the buffer and 1 writes from it.
    ASSERT_EQ(volume->ReadWriteBytes(offset, kPage, data.data(), 1), api::kOk);
    EXPECT_EQ(device.bytes[3 * kPage + 100], 0x5A);

    std::vector<uint8_t> back(kPage, 0);
    ASSERT_EQ(volume->ReadWriteBytes(offset, kPage, back.data(), 0), api::kOk);
    EXPECT_EQ(back, data);

    // A null buffer writes zeros.
    ASSERT_EQ(volume->ReadWriteBytes(offset, kPage, nullptr, 1), api::kOk);
    EXPECT_EQ(device.bytes[3 * kPage + 100], 0);

    // Command 2 writes nothing; an unknown command is refused and logged.
    const int writes = device.writes;
    EXPECT_EQ(volume->ReadWriteBytes(offset, kPage, data.data(), 2), api::kOk);
    EXPECT_EQ(device.writes, writes);
    EXPECT_EQ(volume->ReadWriteBytes(offset, kPage, data.data(), 3), api::kErrInvalid);

    // A device error is returned.
    device.failReads = true;
    EXPECT_EQ(volume->ReadWriteBytes(offset, kPage, back.data(), 0), api::kErrRead);
}

TEST_F(PageAccess, SuppressedWritesAndDiscardsLeaveTheDeviceAlone) {
    // With this flag set, writes and discards still report kOk though nothing reaches the device.
    // Success therefore does not prove that bytes were stored, which is why the counters and the
    // byte itself are checked as well.
    volume->SetVolumeFlags(kRefs1WritesSuppressed);
    std::vector<uint8_t> data(kPage, 0x77);
    uint64_t offset = 5 * kPage;
    const int writes = device.writes;
    EXPECT_EQ(volume->ReadWriteBytes(offset, kPage, data.data(), 1), api::kOk);
    EXPECT_EQ(volume->ReadWriteBytes(offset, kPage, nullptr, 1), api::kOk);
    EXPECT_EQ(volume->DiscardClusters(5, 1), api::kOk);
    EXPECT_EQ(device.writes, writes);
    EXPECT_EQ(discard.discards, 0);
    EXPECT_EQ(device.bytes[5 * kPage], 0);
}

TEST_F(PageAccess, RefusedDiscardIsNotAskedAgain) {
    ASSERT_EQ(volume->DiscardClusters(7, 2), api::kOk);
    EXPECT_EQ(discard.lastOffset, 7u * kPage);
    EXPECT_EQ(discard.lastLength, 2u * kPage);
    discard.refuse = true;
    EXPECT_EQ(volume->DiscardClusters(7, 2), api::kErrNotSupported);
    EXPECT_EQ(discard.discards, 2);
    // The refusal is remembered in the volume flags. The device accepts discards again below, yet
    // the volume answers kErrNotSupported by itself and the count stays at 2.
    EXPECT_NE(volume->GetVolumeFlags() & kRefs1NoDiscard, 0u);
    discard.refuse = false;
    EXPECT_EQ(volume->DiscardClusters(9, 1), api::kErrNotSupported);
    EXPECT_EQ(discard.discards, 2);
}

TEST_F(PageAccess, ReadsMarkTheMetadataBitmap) {
    std::vector<uint8_t> bitmap(kVolumePages / 8, 0);
    volume->SetVolumeMetaBitmap(bitmap.data());
    // Two pages of data would fit in less, but the buffer has room for the three pages the read
    // touches.
    std::vector<uint8_t> buffer(3 * kPage);
    // From inside page 3 to inside page 5.
    uint64_t offset = 3 * kPage + 100;
    ASSERT_EQ(volume->ReadWriteBytes(offset, 2 * kPage, buffer.data(), 0), api::kOk);
    // The read covers bytes 3 * kPage + 100 up to 5 * kPage + 99, so it touches pages 3, 4 and 5
    // although it is two pages long: bits 3, 4 and 5 give 0x38.
    EXPECT_EQ(bitmap[0], 0x38);
    // A read ending past the volume counts, marks nothing, and still runs.
    offset = (kVolumePages - 1) * kPage;
    EXPECT_NE(volume->ReadWriteBytes(offset, 2 * kPage, buffer.data(), 0), api::kOk);
    EXPECT_EQ(volume->GetReadsOutsideVolume(), 1u);
    // Page 63 lies inside the volume, but its bit stays clear too: a range that leaves the volume
    // is not marked in part.
    EXPECT_EQ(bitmap[kVolumePages / 8 - 1], 0);
    // The volume keeps the pointer between calls and outlives this local vector, so it has to be
    // detached before the test returns.
    volume->SetVolumeMetaBitmap(nullptr);
}

TEST(PageBits, MarkLcnBitsPerPageAndPerFourPages) {
    std::vector<uint8_t> bitmap(16, 0);
    // Pages 9, 10 and 11 are bits 1, 2 and 3 of byte 1, hence 0x0E.
    EXPECT_TRUE(MarkLcnBits(bitmap.data(), 64, 9, 3));
    EXPECT_EQ(bitmap[1], 0x0E);
    // Pages 62 to 64 run one past the last page, 63. The range is refused, while page 63 alone is
    // accepted below.
    EXPECT_FALSE(MarkLcnBits(bitmap.data(), 64, 62, 3));
    EXPECT_FALSE(MarkLcnBits(bitmap.data(), 64, 64, 1));
    EXPECT_TRUE(MarkLcnBits(bitmap.data(), 64, 63, 1));
    // 2^32 pages or more: one bit per 4 pages; pages 5 to 12 touch units
    // 1, 2 and 3.
    std::vector<uint8_t> big(16, 0);
    // 5 / 4 = 1 and 12 / 4 = 3, so units touched only in part are marked as well. Low page numbers
    // keep the marks inside the 16 bytes given here.
    EXPECT_TRUE(MarkLcnBits(big.data(), uint64_t{1} << 32, 5, 8));
    EXPECT_EQ(big[0], 0x0E);
}

TEST(PageBits, TotalDeviceFailure) {
    // Errors that speak of bad data in what was read are not total failures; a failed read, a
    // corrupt file status and lack of memory are.
    const struct {
        api::Result status;
        bool total;
    } cases[] = {
        {api::kOk, false},
        {api::kNtCrcError, false},
        {api::kNtDeviceDataError, false},
        {api::kNtChecksumError, false},
        {api::kErrRead, true},
        {api::kNtFileCorrupt, true},
        {api::kErrNoMemory, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MsIsTotalDeviceFailure(c.status), c.total) << std::hex << c.status;
}

TEST_F(PageAccess, FormatPageHeaderFields) {
    SmsPageHeader1 header;
    // A fill that is neither 0 nor 1 makes a header field that was left unwritten show up, above
    // all Zero and One.
    std::memset(&header, 0xCC, sizeof(header));
    const SmsBigIdentifier1 id = {0x600, 0x12};
    volume->FormatPageHeader(&header, 0x1234, &id);
    EXPECT_EQ(header.Lcn, 0x1234u);
    EXPECT_EQ(header.CheckpointSequence, volume->GetCheckpointSequence());
    EXPECT_EQ(header.TableHigh, 0x600u);
    EXPECT_EQ(header.TableLow, 0x12u);
    EXPECT_EQ(header.One, 1u);
    EXPECT_EQ(header.Zero, 0u);
    // The same header is formatted again, so the zeros expected for a null identifier must replace
    // the 0x600 and 0x12 of the first call.
    volume->FormatPageHeader(&header, 7, nullptr);
    EXPECT_EQ(header.TableHigh, 0u);
    EXPECT_EQ(header.TableLow, 0u);
}

// ---- checksums, checked against python3-crcmod ----

std::string ToolPython() {
    return "/usr/bin/python3";
}

// Decides whether a missing tool fails a test or skips it. Only the exact value "1" demands the
// tools; an unset variable or any other value lets the tests skip.
bool RequireTools() {
    const char* v = std::getenv("ORV_REQUIRE_TOOLS");
    return v != nullptr && std::string(v) == "1";
}

bool HaveCrcmod() {
    const std::string cmd = ToolPython() + " -c 'import crcmod' >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// CRC-64/NVME of each 16 KiB chunk of the bytes, computed by crcmod.
std::vector<uint64_t> CrcmodPages(const std::vector<uint8_t>& bytes) {
    plat::testing::TempDir dir;
    if (dir.path().empty())
        return {};
    const std::string file = dir / "data";
    if (FILE* f = std::fopen(file.c_str(), "wb")) {
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
    // crcmod takes the polynomial with its top bit written out, hence 65 bits. Its initCrc is the
    // start value already XORed with xorOut, so 0 here means that the register starts with all
    // bits set. A last chunk shorter than 16384 bytes would get a CRC of its own.
    const std::string cmd =
        ToolPython() +
        " -c \"import crcmod,sys\n"
        "f=crcmod.mkCrcFun(0x1AD93D23594C93659,initCrc=0,rev=True,xorOut=2**64-1)\n"
        "d=open(sys.argv[1],'rb').read()\n"
        "[print('%016x'%f(d[i:i+16384])) for i in range(0,len(d),16384)]\" " +
        plat::testing::Quote(file);
    std::vector<uint64_t> out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        // A line holds 16 hex digits and a newline, so fgets reads a whole CRC each time.
        char line[64];
        while (std::fgets(line, sizeof(line), p) != nullptr)
            out.push_back(std::strtoull(line, nullptr, 16));
        pclose(p);
    }
    return out;
}

// Has to be a macro: FAIL and GTEST_SKIP return from the function they stand in, so inside a
// helper they would leave the test body running. Use it before any other step of a test.
#define REQUIRE_CRCMOD()                                                        \
    do {                                                                        \
        if (!HaveCrcmod()) {                                                    \
            if (RequireTools())                                                 \
                FAIL() << "python3-crcmod is required";                         \
            GTEST_SKIP() << "python3-crcmod (/usr/bin/python3 crcmod) missing"; \
        }                                                                       \
    } while (0)

std::vector<uint8_t> Pattern(size_t bytes, uint32_t seed) {
    std::vector<uint8_t> out(bytes);
    // Since 131 is odd, i * 131 repeats every 256 bytes and alone would make all pages equal. The
    // i >> 9 term adds 32 per 16 KiB page, so the three pages of the reference test differ and
    // swapped CRC slots would be noticed.
    for (size_t i = 0; i < bytes; ++i)
        out[i] = uint8_t((i * 131 + seed * 7 + (i >> 9)) & 0xFF);
    return out;
}

constexpr uint32_t kBlockOffset = 0x50;
// 8 bytes of LCN, 8 bytes of blob header and one 8-byte CRC.
constexpr uint32_t kBlockLength = 24;

TEST_F(PageAccess, SelfChecksumBlockIsTheCrcOfTheRecordWithTheBlockZeroed) {
    REQUIRE_CRCMOD();
    std::vector<uint8_t> record = Pattern(kPage, 1);
    ASSERT_EQ(volume->ComputeOrVerifySelfChecksumBlock(ctx, record.data(), kPage, 30, kBlockOffset,
                                                       kBlockLength, false),
              api::kOk);
    uint64_t lcn = 0;
    std::memcpy(&lcn, record.data() + kBlockOffset, 8);
    EXPECT_EQ(lcn, 30u);
    SmsChecksumBlob blob;
    std::memcpy(&blob, record.data() + kBlockOffset + 8, sizeof(blob));
    EXPECT_EQ(blob.ChecksumType, kRefs1ChecksumCrc64);
    // Counted from the start of the blob, not of the block: 8 for the LCN plus 8 puts the CRC at
    // byte 16 of the block.
    EXPECT_EQ(blob.ChecksumOffset, 8);
    EXPECT_EQ(blob.ChecksumLength, 8u);
    uint64_t stored = 0;
    std::memcpy(&stored, record.data() + kBlockOffset + 16, 8);

    std::vector<uint8_t> zeroed = record;
    // The CRC cannot cover itself, so it is taken over the record with all 24 bytes of the block
    // set to zero, LCN and blob header included. The expected value needs the same zeroing.
    std::memset(zeroed.data() + kBlockOffset, 0, kBlockLength);
    const std::vector<uint64_t> crcs = CrcmodPages(zeroed);
    ASSERT_EQ(crcs.size(), 1u);
    EXPECT_EQ(stored, crcs[0]);

    EXPECT_EQ(volume->ComputeOrVerifySelfChecksumBlock(ctx, record.data(), kPage, 30, kBlockOffset,
                                                       kBlockLength, true),
              api::kOk);
    // The block is back as it was after verifying.
    uint64_t again = 0;
    std::memcpy(&again, record.data() + kBlockOffset + 16, 8);
    EXPECT_EQ(again, stored);
    // The scratch space of the context must be given back after each call, also when the call
    // refuses its input, as the next test checks.
    EXPECT_EQ(ctx->ScratchBusy, 0u);

    // Byte 9000 is outside the block at bytes 80 to 103. The block is well formed and only the sum
    // differs, so the status is kNtChecksumError and not the kNtCrcError given for malformed
    // blocks.
    record[9000] ^= 1;
    EXPECT_EQ(volume->ComputeOrVerifySelfChecksumBlock(ctx, record.data(), kPage, 30, kBlockOffset,
                                                       kBlockLength, true),
              api::kNtChecksumError);
}

TEST_F(PageAccess, SelfChecksumBlockRefusesBadPlacesAndBlobs) {
    std::vector<uint8_t> record = Pattern(kPage, 2);
    ASSERT_EQ(volume->ComputeOrVerifySelfChecksumBlock(ctx, record.data(), kPage, 30, kBlockOffset,
                                                       kBlockLength, false),
              api::kOk);
    // The status depends on the direction: the same bad place is kNtCrcError when verifying and
    // kNtInternalError when computing. In the overflow row 0xFFFFFFF0 + 24 wraps to 8 in 32 bits,
    // so a plain sum compared with the record size would let it through. A block of 12 bytes
    // leaves 4 after the LCN, too few for the 8-byte header.
    const struct {
        const char* name;
        uint32_t offset;
        uint32_t length;
        bool verify;
        api::Result status;
    } places[] = {
        {"block past the end, verify", kPage - 8, kBlockLength, true, api::kNtCrcError},
        {"block past the end, compute", kPage - 8, kBlockLength, false, api::kNtInternalError},
        {"offset overflowing", 0xFFFFFFF0u, kBlockLength, true, api::kNtCrcError},
        {"block too short for a blob", kBlockOffset, 12, true, api::kNtCrcError},
    };
    for (const auto& c : places) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> copy = record;
        EXPECT_EQ(volume->ComputeOrVerifySelfChecksumBlock(ctx, copy.data(), kPage, 30, c.offset,
                                                           c.length, c.verify),
                  c.status);
        EXPECT_EQ(ctx->ScratchBusy, 0u);
    }

    // Stored blobs from disk: a kind without a row, entries that leave the
    // block or the scratch blob.
    const struct {
        const char* name;
        uint8_t kind;
        uint8_t entryOffset;
        uint32_t entryLength;
    } blobs[] = {
        {"kind 3", 3, 8, 8},
        {"kind 255", 255, 8, 8},
        {"entries past the block", 2, 8, 16},
        {"entries before the header", 2, 4, 8},
        {"huge entry length", 2, 8, 0xFFFFFFF0u},
    };
    for (const auto& c : blobs) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> copy = record;
        SmsChecksumBlob blob = {0, c.kind, c.entryOffset, c.entryLength};
        // Only the header is replaced; the LCN and the stored CRC stay valid, so the refusal comes
        // from the header alone.
        std::memcpy(copy.data() + kBlockOffset + 8, &blob, sizeof(blob));
        EXPECT_EQ(volume->ComputeOrVerifySelfChecksumBlock(ctx, copy.data(), kPage, 30,
                                                           kBlockOffset, kBlockLength, true),
                  api::kNtCrcError);
        EXPECT_EQ(ctx->ScratchBusy, 0u);
    }
}

TEST_F(PageAccess, PageReferenceHoldsTheCrcOfEachPage) {
    REQUIRE_CRCMOD();
    const std::vector<uint8_t> data = Pattern(3 * kPage, 3);
    // Room for the LCN, the blob header and three CRCs, 40 bytes. The 0xAB fill shows that the
    // Reserved byte is really written as 0.
    std::vector<uint8_t> reference(16 + 3 * 8, 0xAB);
    // This overload keeps the checksums outside the data, so nothing is zeroed first, and it
    // answers true or false instead of a status.
    ASSERT_TRUE(volume->ComputeOrVerifySelfChecksumBlock(ctx, data.data(), 3 * kPage, 0x99,
                                                         reference.data(), false));
    uint64_t lcn = 0;
    std::memcpy(&lcn, reference.data(), 8);
    EXPECT_EQ(lcn, 0x99u);
    SmsChecksumBlob head;
    std::memcpy(&head, reference.data() + 8, sizeof(head));
    EXPECT_EQ(head.Reserved, 0);
    EXPECT_EQ(head.ChecksumType, 2);
    EXPECT_EQ(head.ChecksumOffset, 8);
    EXPECT_EQ(head.ChecksumLength, 24u);
    const std::vector<uint64_t> crcs = CrcmodPages(data);
    ASSERT_EQ(crcs.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        uint64_t slot = 0;
        std::memcpy(&slot, reference.data() + 16 + 8 * i, 8);
        EXPECT_EQ(slot, crcs[i]) << i;
    }
    EXPECT_TRUE(volume->ComputeOrVerifySelfChecksumBlock(ctx, data.data(), 3 * kPage, 0x99,
                                                         reference.data(), true));
    std::vector<uint8_t> damaged = data;
    // Damage in the last page shows that verifying goes on past the first slot.
    damaged[2 * kPage + 5] ^= 0x80;
    EXPECT_FALSE(volume->ComputeOrVerifySelfChecksumBlock(ctx, damaged.data(), 3 * kPage, 0x99,
                                                          reference.data(), true));
    // Not whole pages: refused.
    EXPECT_FALSE(volume->ComputeOrVerifySelfChecksumBlock(ctx, data.data(), kPage + 1, 0x99,
                                                          reference.data(), false));
    EXPECT_FALSE(volume->ComputeOrVerifySelfChecksumBlock(ctx, data.data(), 0, 0x99,
                                                          reference.data(), false));
}

TEST_F(PageAccess, ReadAndRepairSelfChecksumBlock) {
    const std::vector<uint8_t> data = Pattern(kPage, 4);
    // Placed straight into the device's memory, so the write counter stays at 0 for the check at
    // the end.
    std::memcpy(device.bytes.data() + 8 * kPage, data.data(), kPage);
    std::vector<uint8_t> buffer(kPage);
    struct Answer {
        bool accept;
        int calls;
    };
    // Captures nothing and gets its state through the argument pointer. It also checks that the
    // byte count and the LCN handed to it are those of the request.
    auto validate = [](CmsTrCtx1*, CFileSystemRefs1*, uint8_t*, uint32_t bytes, uint64_t lcn,
                       void* argument) {
        auto* answer = static_cast<Answer*>(argument);
        ++answer->calls;
        return answer->accept && bytes == kPage && lcn == 8;
    };

    Answer yes = {true, 0};
    // Both input and output: its value before the call decides what a refused page does to the
    // buffer. If it is already true, a refusal leaves flag and bytes alone; if false, the buffer
    // is overwritten with 0xEF.
    bool valid = false;
    EXPECT_EQ(
        volume->ReadAndRepairSelfChecksumBlock(ctx, 8, 1, buffer.data(), validate, &yes, &valid),
        api::kOk);
    EXPECT_TRUE(valid);
    EXPECT_EQ(buffer, data);

    // Refused with valid already set: the buffer is left as read.
    Answer no = {false, 0};
    EXPECT_EQ(
        volume->ReadAndRepairSelfChecksumBlock(ctx, 8, 1, buffer.data(), validate, &no, &valid),
        api::kOk);
    EXPECT_TRUE(valid);
    EXPECT_EQ(buffer, data);
    // Refused with valid clear: filled with 0xEF.
    valid = false;
    EXPECT_EQ(
        volume->ReadAndRepairSelfChecksumBlock(ctx, 8, 1, buffer.data(), validate, &no, &valid),
        api::kOk);
    EXPECT_FALSE(valid);
    EXPECT_EQ(buffer, std::vector<uint8_t>(kPage, 0xEF));

    device.failReads = true;
    // Starts as true to show that a failed read, unlike a refused page, clears the flag and fills
    // the buffer. The validator is not called then, so its count stays at 1.
    valid = true;
    EXPECT_EQ(
        volume->ReadAndRepairSelfChecksumBlock(ctx, 8, 1, buffer.data(), validate, &yes, &valid),
        api::kErrRead);
    EXPECT_FALSE(valid);
    EXPECT_EQ(buffer, std::vector<uint8_t>(kPage, 0xEF));
    EXPECT_EQ(yes.calls, 1);
    // No writes, ever.
    EXPECT_EQ(device.writes, 0);
}

TEST_F(PageAccess, MaskOutRecentlyDeallocatedCases) {
    // Entries begin with first page and length, and a region is a start and a length. The call
    // sets bit (page - region start) >> shift for each freed page inside the region. In the second
    // row page 4 gives bit 0; pages 18 and 19 give 14 >> 2 and 15 >> 2, both bit 3; page 20 is
    // past the region's last page, 19, and is dropped.
    const struct {
        const char* name;
        std::vector<SmsRangeMapEntry> freed0;
        std::vector<SmsRangeMapEntry> freed1;
        RANGE region;
        uint32_t shift;
        std::vector<uint32_t> bits;
    } cases[] = {
        {"one page inside a 4-page unit", {{6, 1, 6}}, {}, {4, 16}, 2, {0}},
        {"both contexts count", {{4, 1, 4}}, {{18, 3, 18}}, {4, 16}, 2, {0, 3}},
        {"a run crossing the region start is clipped", {{1, 10, 1}}, {}, {4, 8}, 1, {0, 1, 2, 3}},
        {"a run crossing the region end is clipped", {{10, 50, 10}}, {}, {4, 8}, 0, {6, 7}},
        {"outside the region", {{0, 4, 0}, {12, 3, 12}}, {}, {4, 8}, 0, {}},
        {"unit boundaries", {{8, 4, 8}}, {}, {0, 32}, 2, {2}},
        {"one bit per page", {{5, 2, 5}}, {{9, 1, 9}}, {4, 8}, 0, {1, 2, 5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CmsRangeMap1* map0 = FreedMap(0);
        CmsRangeMap1* map1 = FreedMap(1);
        // The maps live as long as the volume, so entries of the previous case must go before the
        // next one is added.
        map0->DeleteAll(ctx);
        map1->DeleteAll(ctx);
        for (const auto& e : c.freed0)
            ASSERT_EQ(map0->AddEntry(ctx, e, nullptr), api::kOk);
        for (const auto& e : c.freed1)
            ASSERT_EQ(map1->AddEntry(ctx, e, nullptr), api::kOk);
        std::vector<uint8_t> bitmap(8, 0);
        volume->MaskOutRecentlyDeallocated(ctx, c.region, c.shift, bitmap.data());
        std::vector<uint8_t> want(8, 0);
        for (uint32_t bit : c.bits)
            want[bit >> 3] |= uint8_t(1u << (bit & 7));
        EXPECT_EQ(bitmap, want);
    }
}

TEST_F(PageAccess, PageRecordsChangeAndAbandon) {
    // Records of a page table without a B+ table around them.
    CmsPageTable1 table;
    table.Init(services.mm);
    SmsPage1* base = table.Insert(nullptr, 10, 1);
    SmsPage1* copy = table.Insert(nullptr, 20, 1);
    ASSERT_NE(base, nullptr);
    ASSERT_NE(copy, nullptr);
    // An LCN has at most one record in the table; a second insert returns null and leaves the
    // first in place.
    EXPECT_EQ(table.Insert(nullptr, 10, 1), nullptr);
    EXPECT_EQ(base->LevelMark, kPageLevelUnknown);
    EXPECT_EQ(table.Lookup(20), copy);
    EXPECT_EQ(table.Lookup(15), nullptr);
    // Linked by hand in both directions, because AbandonDirtyPage is expected to cut both ends.
    base->NewerCopy = copy;
    copy->BaseCopy = base;

    // A last argument of 1 raises Version on both records and Generation on the base. The call
    // below with 0 and no copy raises only Generation.
    CFileSystemRefs1::MarkPageChange(base, copy, 1);
    EXPECT_EQ(base->Version, 1u);
    EXPECT_EQ(copy->Version, 1u);
    EXPECT_EQ(base->Generation, 1u);
    CFileSystemRefs1::MarkPageChange(base, nullptr, 0);
    EXPECT_EQ(base->Version, 1u);
    EXPECT_EQ(base->Generation, 2u);

    copy->UpdateMark = 1;
    volume->AbandonDirtyPage(ctx, copy);
    EXPECT_EQ(base->NewerCopy, nullptr);
    EXPECT_EQ(copy->BaseCopy, nullptr);
    EXPECT_EQ(base->Generation, 3u);
    EXPECT_EQ(copy->Flags & kPageAbandoned, kPageAbandoned);
    EXPECT_EQ(copy->UpdateMark, 0);
    // Out of the table at once, still valid for its holders.
    EXPECT_EQ(table.Lookup(20), nullptr);
    EXPECT_EQ(table.Count(), 1u);
    // Abandoning took the record out of the table without freeing it, which is why its fields
    // could still be read above. The holder ends its life here, and it must not be touched
    // afterwards.
    copy->TeardownPageTableEntry(ctx);

    volume->AbandonNewlyAllocatedPage(ctx, base);
    // Abandoning a new page counts as a change of its Version, from 1 to 2, and takes it out of
    // the table, while the record stays readable until its teardown.
    EXPECT_EQ(base->Version, 2u);
    EXPECT_EQ(table.Count(), 0u);
    base->TeardownPageTableEntry(ctx);
    table.DeleteAll();
}

// Records in and out of a page table at random, against a set of LCNs: every
// lookup and the walk in LCN order agree with the model.
TEST(PageTable, RandomRecordsEqualASetModel) {
    refs1_test::EngineServices services;
    CmsPageTable1 table;
    table.Init(services.mm);
    std::set<uint64_t> model;
    // A fixed seed gives the same sequence in each run, so a failing step can be repeated.
    std::mt19937 rng(7);
    for (int step = 0; step < 4000; ++step) {
        // With 500 LCNs over 4000 steps, duplicates and removed LCNs that come back are frequent.
        const uint64_t lcn = rng() % 500;
        if (rng() % 3 != 0) {
            SmsPage1* page = table.Insert(nullptr, lcn, 1);
            // Insert must fail exactly when the model already holds the LCN, which set::insert
            // reports in second.
            EXPECT_EQ(page != nullptr, model.insert(lcn).second) << lcn;
        } else if (SmsPage1* page = table.Lookup(lcn)) {
            ASSERT_EQ(model.erase(lcn), 1u);
            if (rng() % 2 == 0) {
                // Needs no teardown afterwards, unlike Unlink, which leaves the record to the
                // caller.
                table.Remove(page);
            } else {
                table.Unlink(page);  // as an abandoned page, freed by its last holder
                EXPECT_EQ(table.Lookup(lcn), nullptr);
                page->TeardownPageTableEntry(nullptr);
            }
        } else {
            EXPECT_EQ(model.count(lcn), 0u);
        }
    }
    ASSERT_EQ(table.Count(), model.size());
    auto it = model.begin();
    for (SmsPage1* page = table.First(); page != nullptr; page = table.Next(page), ++it) {
        // Stops before the iterator is read at its end if the table walk yields more records than
        // the model. The check after the loop catches a walk that ends too early.
        ASSERT_NE(it, model.end());
        EXPECT_EQ(page->Lcn, *it);
        EXPECT_EQ(table.Lookup(*it), page);
    }
    EXPECT_EQ(it, model.end());
    table.DeleteAll();
}

}  // namespace
