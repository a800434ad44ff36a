// The data of a stream against a host model: reads and writes around the
// sizes, fills, the checksums of checksummed runs (against python3-crcmod),
// a full volume, and power cuts while a stream grows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "testing/sha256.h"
#include "testing/tools.h"
#include "vozd/src/refs/tests/stream_kit.h"

namespace {

using namespace stream_test;
using plat::testing::TempDir;

// The trailing 64 MiB also fixes the block size used below: 4096 blocks make 64 MiB, so a block is
// 16 KiB, the chunk length CrcmodChunks cuts by.
constexpr size_t kBytes = size_t{4096} * kRefs1BlockSize;  // 64 MiB

// What the stream should hold: its bytes (the file size long) and the
// valid data length.
struct Model {
    std::vector<uint8_t> bytes;
    uint64_t valid = 0;

    // Grows the file when the write ends past it and raises the valid length to the write's end,
    // but never lowers it. Example: with 110 valid bytes, 7000 bytes at 50000 give a size and
    // valid length of 57000, with zeros from 110 up to 50000.
    void Write(uint64_t at, const std::vector<uint8_t>& data) {
        if (at + data.size() > bytes.size()) {
            bytes.resize(at + data.size(), 0);
        }
        // Between the old valid length and the write the stream reads zeros.
        for (uint64_t i = valid; i < at; ++i) {
            bytes[i] = 0;
        }
        std::copy(data.begin(), data.end(), bytes.begin() + ptrdiff_t(at));
        valid = std::max<uint64_t>(valid, at + data.size());
    }
    // Growing leaves the valid length where it was, so the new bytes read as zeros; shrinking
    // below it pulls it down to the new size.
    void Resize(uint64_t size) {
        bytes.resize(size, 0);
        valid = std::min<uint64_t>(valid, size);
    }
    // What a read returns: zeros at and above the valid length.
    std::vector<uint8_t> Read(uint64_t at, uint64_t length) const {
        if (at >= bytes.size()) {
            return {};
        }
        // The read is cut at the file size: 60000 bytes asked from 0 of a 57000 byte stream give
        // 57000.
        const uint64_t n = std::min<uint64_t>(length, bytes.size() - at);
        std::vector<uint8_t> out(bytes.begin() + ptrdiff_t(at), bytes.begin() + ptrdiff_t(at + n));
        // The bytes vector may still hold old data above the valid length, because lowering the
        // valid length changes that number alone. The zeros therefore have to be put in here.
        for (uint64_t i = 0; i < n; ++i) {
            if (at + i >= valid) {
                out[i] = 0;
            }
        }
        return out;
    }
};

// Returns an empty string when the file can't be written. A caller must check one of the sums for
// that before comparing, or two failures would pass as equal.
std::string Sha256(const TempDir& dir, const std::vector<uint8_t>& bytes) {
    const std::string path = dir / "bytes";
    if (!plat::testing::WriteFile(path, std::string(bytes.begin(), bytes.end()))) {
        return "";
    }
    const std::string sum = plat::testing::Sha256Of(path);
    std::remove(path.c_str());
    return sum;
}

// Reads from 0 to the current file size in one call and expects the full count back, including the
// part above the valid length. A failed check is recorded but the buffer is still returned, so the
// caller's comparison runs as well.
std::vector<uint8_t> ReadAll(CmsTrCtx1* ctx, CmsStream1* stream) {
    std::vector<uint8_t> out(stream->FileSize());
    uint64_t done = 0;
    EXPECT_EQ(stream->Read(ctx, nullptr, 0, out.data(), out.size(), &done), api::kOk);
    EXPECT_EQ(done, out.size());
    return out;
}

// Gives each test a fresh volume. The StreamVolume constructor makes it and stops it, and SetUp
// mounts it again, so tests start from what was read back from the device. The device is declared
// before the volume because the volume's destructor still shuts down over it.
class StreamData : public testing::Test {
public:
    testing_dev::MemDevice device{kBytes, 512};
    StreamVolume v{&device};
    CmsStream1* stream = nullptr;

    void SetUp() override {
        v.Open();
        // A fatal assertion inside Open returns from that helper alone, so the result has to be
        // checked again here to keep the test body from running without an owner table.
        ASSERT_NE(v.owner, nullptr);
    }
    // Runs before the members are destroyed, so the stream is released while its volume is still
    // mounted. A test that releases the stream itself must clear the pointer.
    void TearDown() override {
        if (stream != nullptr) {
            stream->Release();
        }
    }
    // Asked for anew at each use, because a restart replaces the volume and its context.
    CmsTrCtx1* Ctx() { return v.Ctx(); }
};

// Writes, reads and resizes around the sizes, checked after every step
// against the model and, after a restart, by SHA-256.
TEST_F(StreamData, ReadsAndWritesFollowTheSizes) {
    stream = v.NewStream(kRefs1ChecksumNone);
    ASSERT_NE(stream, nullptr);
    Model model;
    enum Kind { kWrite, kRead, kResize, kResizeValid };
    // For reads and writes, at is the offset and length the byte count. For resizes, at is the new
    // file size, and length is the valid length, used by kResizeValid alone.
    struct Step {
        const char* name;
        Kind kind;
        uint64_t at;
        uint64_t length;
    };
    // The order matters, as each step starts from the sizes the earlier ones left. After the write
    // at 299999 both sizes are 300002; the shrink takes both to 100001, the next step lowers the
    // valid length to 70000, and the last write ends the file at 4145745.
    const Step steps[] = {
        {"read of an empty stream", kRead, 0, 100},
        {"first write inside one block", kWrite, 10, 100},
        {"write past the valid length zero-fills the gap", kWrite, 50000, 7000},
        {"read across the gap", kRead, 0, 60000},
        {"read at the file size", kRead, 57000, 10},
        {"read past the file size", kRead, 900000, 10},
        {"grow without data: zeros above the valid length", kResize, 300000, 0},
        {"read across the valid length", kRead, 56000, 10000},
        {"write across clusters", kWrite, 60000, 200000},
        {"write at an unaligned end", kWrite, 299999, 3},
        {"shrink inside a run", kResize, 100001, 0},
        {"read to the end", kRead, 90000, 20000},
        {"lower the valid length", kResizeValid, 100001, 70000},
        {"a valid length above the old one is not taken", kResizeValid, 130000, 120000},
        {"read across the lowered valid length", kRead, 60000, 30000},
        {"write beyond the size again", kWrite, 400000, 65536},
        {"large write", kWrite, 1000000, 3 * 1024 * 1024 + 17},
    };
    // Each write takes a new seed, so bytes left over from an earlier write differ from the ones
    // expected.
    uint32_t seed = 1;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        switch (s.kind) {
            case kWrite: {
                const std::vector<uint8_t> data = Pattern(size_t(s.length), seed++);
                uint64_t done = 0;
                ASSERT_EQ(stream->Write(Ctx(), nullptr, s.at, data.data(), data.size(), &done),
                          api::kOk)
                    << v.services.Lines();
                EXPECT_EQ(done, data.size());
                model.Write(s.at, data);
                break;
            }
            case kRead: {
                // The 0xEE filling makes zeros count only if the read really stored them, and the
                // starting 99 shows that a read at or past the end sets the count to 0.
                std::vector<uint8_t> out(size_t(s.length), 0xEE);
                uint64_t done = 99;
                ASSERT_EQ(stream->Read(Ctx(), nullptr, s.at, out.data(), out.size(), &done),
                          api::kOk);
                const std::vector<uint8_t> want = model.Read(s.at, s.length);
                ASSERT_EQ(done, want.size());
                out.resize(size_t(done));
                EXPECT_EQ(out, want);
                break;
            }
            case kResize:
            case kResizeValid: {
                const uint64_t valid = s.length;
                ASSERT_EQ(
                    stream->Resize(Ctx(), nullptr, s.at, s.kind == kResizeValid ? &valid : nullptr),
                    api::kOk);
                model.Resize(s.at);
                if (s.kind == kResizeValid) {
                    // Resize has already clamped to the size, so this takes the lower of the old
                    // and the requested length. With 70000 valid, asking for 120000 leaves 70000.
                    model.valid = std::min(model.valid, valid);
                }
                break;
            }
        }
        ASSERT_EQ(Ctx()->Commit(false), api::kOk);
        EXPECT_EQ(stream->FileSize(), model.bytes.size());
        EXPECT_EQ(stream->ValidDataLength(), model.valid);
        // The allocation is the file size rounded up to whole clusters, and 0 for an empty stream.
        // It follows the file size, not the valid length.
        EXPECT_EQ(stream->AllocatedSize(), (model.bytes.size() + kRefs1ClusterSize - 1) /
                                               kRefs1ClusterSize * kRefs1ClusterSize);
    }
    TempDir dir;
    // Taken through the model's Read, so that anything above the valid length is hashed as zeros.
    const std::string want = Sha256(dir, model.Read(0, model.bytes.size()));
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(Sha256(dir, ReadAll(Ctx(), stream)), want);
    // The reference must go before Restart, which destroys the volume the stream belongs to.
    stream->Release();
    stream = nullptr;
    // Writes the owner's tree, which holds the run table, so that the stream opened after the
    // restart comes from the device.
    v.Persist();
    v.Restart();
    stream = v.OpenStream(kRefs1ChecksumNone);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(stream->FileSize(), model.bytes.size());
    EXPECT_EQ(stream->ValidDataLength(), model.valid);
    EXPECT_EQ(Sha256(dir, ReadAll(Ctx(), stream)), want);
}

TEST_F(StreamData, FillWritesThePatternInPieces) {
    stream = v.NewStream(kRefs1ChecksumNone);
    ASSERT_NE(stream, nullptr);
    Model model;
    // The stream is still empty, so this fill has to grow it to 101234 bytes and leave zeros in
    // front of 1234. The last argument is the chunk: 100000 bytes go out in 20 pieces of 5000.
    ASSERT_EQ(stream->Fill(Ctx(), nullptr, 1234, 100000, 0xA5, 5000), api::kOk)
        << v.services.Lines();
    model.Write(1234, std::vector<uint8_t>(100000, 0xA5));
    // Chunk 0 takes one block at a time.
    ASSERT_EQ(stream->Fill(Ctx(), nullptr, 90000, 40000, 0x3C, 0), api::kOk);
    model.Write(90000, std::vector<uint8_t>(40000, 0x3C));
    // Zeros go straight to the blocks, inside the allocation.
    ASSERT_EQ(stream->Fill(Ctx(), nullptr, 2000, 3000, 0, 0), api::kOk);
    model.Write(2000, std::vector<uint8_t>(3000, 0));
    EXPECT_EQ(ReadAll(Ctx(), stream), model.Read(0, model.bytes.size()));
    // Nothing moved is nothing written: the valid length stays.
    ASSERT_EQ(stream->Resize(Ctx(), nullptr, 200000, nullptr), api::kOk);
    model.Resize(200000);
    // Both empty calls lie above the valid length of 130000 but inside the file size of 200000. If
    // either counted as a write, the valid length would move up to its offset.
    ASSERT_EQ(stream->ReadWriteRaw(Ctx(), 180000, nullptr, 0, true), api::kOk);
    ASSERT_EQ(stream->Fill(Ctx(), nullptr, 190000, 0, 0x11, 0), api::kOk);
    EXPECT_EQ(stream->ValidDataLength(), model.valid);
    EXPECT_EQ(ReadAll(Ctx(), stream), model.Read(0, model.bytes.size()));
    // Zeros are not a way past the allocation.
    EXPECT_EQ(stream->Fill(Ctx(), nullptr, 10 * kRefs1ClusterSize, 10, 0, 0),
              api::kErrInconsistent);
}

// A full volume: the growth stops with the allocator's answer, the sizes
// stay, and the stream goes on working (also growing again over the
// clusters the committed steps kept).
TEST_F(StreamData, DiskFullKeepsTheSizesAndTheData) {
    stream = v.NewStream(kRefs1ChecksumNone);
    ASSERT_NE(stream, nullptr);
    const std::vector<uint8_t> head = Pattern(100000, 7);
    uint64_t done = 0;
    ASSERT_EQ(stream->Write(Ctx(), nullptr, 0, head.data(), head.size(), &done), api::kOk);
    ASSERT_EQ(Ctx()->Commit(false), api::kOk);

    // One cluster more than the whole device, so the request can't succeed however little the
    // volume itself uses.
    const uint64_t tooBig = kBytes + kRefs1ClusterSize;
    EXPECT_EQ(stream->Resize(Ctx(), nullptr, tooBig, nullptr), api::kNtDiskFull);
    // Drops what the failed growth left uncommitted in the context, so that the sizes below are
    // the committed ones.
    ASSERT_EQ(Ctx()->Abort(), api::kOk);
    EXPECT_EQ(stream->FileSize(), head.size());
    EXPECT_EQ(stream->ValidDataLength(), head.size());
    // Only a range can be checked: the growth commits in steps, and the clusters of finished steps
    // stay with the stream even though its file size is back at 100000.
    EXPECT_GE(stream->AllocatedSize(), 2u * kRefs1ClusterSize);
    EXPECT_LT(stream->AllocatedSize(), tooBig);

    // A write past the end of the volume fails the same way.
    const std::vector<uint8_t> tail = Pattern(1000, 8);
    EXPECT_EQ(stream->Write(Ctx(), nullptr, tooBig, tail.data(), tail.size(), &done),
              api::kNtDiskFull);
    // The count still held 100000 from the first write, so this also shows that a failed write
    // resets it.
    EXPECT_EQ(done, 0u);
    ASSERT_EQ(Ctx()->Abort(), api::kOk);

    // Growing inside what the earlier steps kept, and writing there.
    const uint64_t at = stream->AllocatedSize() - 500;
    ASSERT_EQ(stream->Write(Ctx(), nullptr, at, tail.data(), tail.size(), &done), api::kOk)
        << v.services.Lines();
    ASSERT_EQ(Ctx()->Commit(false), api::kOk);
    std::vector<uint8_t> back(tail.size());
    ASSERT_EQ(stream->Read(Ctx(), nullptr, at, back.data(), back.size(), &done), api::kOk);
    EXPECT_EQ(back, tail);
    std::vector<uint8_t> first(head.size());
    ASSERT_EQ(stream->Read(Ctx(), nullptr, 0, first.data(), first.size(), &done), api::kOk);
    EXPECT_EQ(first, head);
    // Shrinking gives the clusters back to the delete queue; after two
    // checkpoints the volume has its space again.
    ASSERT_EQ(stream->Resize(Ctx(), nullptr, 0, nullptr), api::kOk);
    ASSERT_EQ(Ctx()->Commit(false), api::kOk);
    EXPECT_EQ(stream->AllocatedSize(), 0u);
}

// A large file truncated and written again in later mounts: its clusters
// come and go through the owner's allocator many times over, so that a
// tree update's frees reach allocator leaves one after another.
TEST(StreamRewrite, ALargeFileRewrittenInEveryMount) {
    // Larger than the fixture's device, hence a plain test with its own volume.
    testing_dev::MemDevice device{size_t{512} << 20, 512};
    StreamVolume v(&device);
    v.Open();
    CmsStream1* s = v.NewStream(kRefs1ChecksumNone);
    ASSERT_NE(s, nullptr);
    const std::vector<uint8_t> chunk = Pattern(1 << 20, 3);
    // Four rounds of 150 MiB write 600 MiB to a 512 MiB device, so the test can only pass if
    // clusters freed by the truncation are handed out again.
    for (int mount = 0; mount < 4; ++mount) {
        SCOPED_TRACE(mount);
        ASSERT_EQ(s->Resize(v.Ctx(), nullptr, 0, nullptr), api::kOk) << v.services.Lines();
        ASSERT_EQ(v.Ctx()->Commit(true), api::kOk);
        for (uint64_t i = 0; i < 150; ++i) {
            uint64_t done = 0;
            ASSERT_EQ(s->Write(v.Ctx(), nullptr, i << 20, chunk.data(), chunk.size(), &done),
                      api::kOk)
                << i;
            ASSERT_EQ(v.Ctx()->Commit(true), api::kOk) << i;
        }
        // The stream is released before the remount and opened again from the device, so the next
        // round truncates a file read back from disk.
        s->Release();
        v.Persist();
        v.Restart();
        s = v.OpenStream(kRefs1ChecksumNone);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->FileSize(), 150u << 20);
    }
    s->Release();
}

// CRC-32C and CRC-64 of each 16 KiB chunk, computed by crcmod.
std::vector<uint64_t> CrcmodChunks(const TempDir& dir, const std::vector<uint8_t>& bytes,
                                   uint8_t kind) {
    // Returns one sum per chunk in file order, or an empty list when the file or the command
    // fails. Callers notice that by comparing the count.
    const std::string file = dir / "chunks";
    if (!plat::testing::WriteFile(file, std::string(bytes.begin(), bytes.end()))) {
        return {};
    }
    // With crcmod, initCrc is the value after the final XOR, so 0 together with an all-ones xorOut
    // means the register starts as all ones.
    const std::string poly = kind == kRefs1ChecksumCrc64
                                 ? "0x1AD93D23594C93659,initCrc=0,rev=True,xorOut=2**64-1"
                                 : "0x11EDC6F41,initCrc=0,rev=True,xorOut=0xFFFFFFFF";
    // The script stands in double quotes for the shell, so it uses single quotes inside. Its slice
    // stops at the end of the data, so a short last chunk is summed over its real bytes without
    // padding.
    const std::string cmd =
        "/usr/bin/python3 -c \"import crcmod,sys\n"
        "f=crcmod.mkCrcFun(" +
        poly +
        ")\n"
        "d=open(sys.argv[1],'rb').read()\n"
        "[print('%x'%f(d[i:i+16384])) for i in range(0,len(d),16384)]\" " +
        plat::testing::Quote(file);
    std::string out;
    std::vector<uint64_t> sums;
    if (plat::testing::RunShellStdout(cmd, &out) == 0) {
        size_t at = 0;
        while (at < out.size()) {
            const size_t end = out.find('\n', at);
            // When the last line has no newline, end is npos and substr takes the rest of the
            // output.
            sums.push_back(std::strtoull(out.substr(at, end - at).c_str(), nullptr, 16));
            at = end == std::string::npos ? out.size() : end + 1;
        }
    }
    std::remove(file.c_str());
    return sums;
}

bool HaveCrcmod() {
    return plat::testing::RunShell("/usr/bin/python3 -c 'import crcmod' >/dev/null 2>&1") == 0;
}

// The entries of every checksummed run under the data are the chunk CRCs
// crcmod gives; runs are split at 128 blocks and around the data.
TEST_F(StreamData, GeneratedChecksumsAreTheChunkCrcs) {
    if (!HaveCrcmod()) {
        ORV_TOOL_MISSING("python3-crcmod (/usr/bin/python3 crcmod) is not installed");
    }
    // The data covers blocks from firstBlock on, while the stream is made streamBytes long, so
    // that blocks outside the data exist too. In the first case the data takes blocks 0 to 2 and
    // block 3 stays without a checksum.
    struct Case {
        const char* name;
        uint8_t kind;
        uint64_t firstBlock;
        uint64_t bytes;
        uint64_t streamBytes;
    };
    const Case cases[] = {
        {"CRC-64 over three blocks", kRefs1ChecksumCrc64, 0, 3 * uint64_t{kRefs1BlockSize}, 65536},
        {"CRC-32C with a short last chunk", kRefs1ChecksumCrc32, 1, 2 * kRefs1BlockSize + 100,
         3 * uint64_t{kRefs1ClusterSize}},
        {"CRC-64 over more than 128 blocks", kRefs1ChecksumCrc64, 2,
         131 * uint64_t{kRefs1BlockSize}, 40 * uint64_t{kRefs1ClusterSize}},
    };
    TempDir dir;
    uint64_t key = 0x600;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Key() reads this member, so each stream gets its own row in the owner table.
        v.ownerKey = key++;
        CmsStream1* s = v.NewStream(c.kind);
        ASSERT_NE(s, nullptr);
        // The clusters are allocated first, but no data is written to them: GenerateChecksum sums
        // the buffer it is handed.
        ASSERT_EQ(s->Resize(Ctx(), nullptr, c.streamBytes, nullptr), api::kOk);
        const std::vector<uint8_t> data = Pattern(size_t(c.bytes), uint32_t(c.firstBlock + 3));
        const uint64_t position = c.firstBlock * kRefs1BlockSize;
        ASSERT_EQ(s->GenerateChecksum(Ctx(), position, data.data(), data.size()), api::kOk)
            << v.services.Lines();
        const std::vector<uint64_t> want = CrcmodChunks(dir, data, c.kind);
        // Rounds up to whole chunks: 2 blocks and 100 bytes make 3. An empty list from a failed
        // crcmod run stops here too.
        ASSERT_EQ(want.size(), (c.bytes + kRefs1BlockSize - 1) / kRefs1BlockSize);
        const uint32_t width = c.kind == kRefs1ChecksumCrc64 ? 8 : 4;
        uint64_t block = c.firstBlock;
        size_t chunk = 0;
        while (chunk < want.size()) {
            // Each pass fetches the run holding the current block and then moves on by its length.
            // The 131 blocks of the last case need at least two passes, and chunk keeps counting
            // across them.
            const std::vector<uint8_t> row = RunRowBytes(Ctx(), s, block);
            ASSERT_GE(row.size(), 32u);
            SmsStreamRun1 run{};
            std::memcpy(&run, row.data(), sizeof(run));
            ASSERT_NE(run.Blob.Reserved & kRefs1RunChecksummed, 0) << "block " << block;
            EXPECT_EQ(run.Vcn, block) << "the checksummed run starts at the data";
            EXPECT_LE(run.Count, kRefs1RunMaxChecksummedBlocks);
            EXPECT_EQ(run.Blob.ChecksumType, c.kind);
            // The entries follow a 32 byte head, one per block. Three CRC-64 entries make a row of
            // 56 bytes. The exact size is asserted before the loop reads entries by offset.
            ASSERT_EQ(row.size(), 32u + run.Count * width);
            for (uint64_t i = 0; i < run.Count && chunk < want.size(); ++i, ++chunk) {
                // Starts at zero so that a 4 byte CRC fills the low half and can be compared with
                // the 64 bit value.
                uint64_t entry = 0;
                std::memcpy(&entry, row.data() + 32 + i * width, width);
                EXPECT_EQ(entry, want[chunk]) << "chunk " << chunk;
            }
            // The engine's own verifier agrees.
            const SmsChecksumOps* ops = ChecksumOpsOf(c.kind);
            // The run may reach past the data, so the length is cut at the data's end: in the
            // short chunk case 32868 bytes are left, less than three full blocks.
            const uint64_t covered =
                std::min<uint64_t>(run.Count * kRefs1BlockSize,
                                   data.size() - (block - c.firstBlock) * kRefs1BlockSize);
            EXPECT_EQ(
                ops->VerifyChecksum(data.data() + (block - c.firstBlock) * kRefs1BlockSize, covered,
                                    0, reinterpret_cast<const SmsChecksumBlob*>(row.data() + 24),
                                    nullptr, nullptr),
                api::kOk);
            block += run.Count;
        }
        // Blocks before and after the data keep runs without checksums.
        for (const RunView& r : Runs(Ctx(), s)) {
            // By now block is the first one after the checksummed runs, so this picks the runs
            // lying wholly before or after the data.
            if (r.vcn + r.count <= c.firstBlock || r.vcn >= block) {
                EXPECT_FALSE(r.checksummed) << r.vcn;
            }
        }
        // Checksumming again changes the entries in place.
        const std::vector<uint8_t> other = Pattern(size_t(c.bytes), 99);
        ASSERT_EQ(s->GenerateChecksum(Ctx(), position, other.data(), other.size()), api::kOk);
        const std::vector<uint64_t> again = CrcmodChunks(dir, other, c.kind);
        const std::vector<uint8_t> row = RunRowBytes(Ctx(), s, c.firstBlock);
        uint64_t entry = 0;
        std::memcpy(&entry, row.data() + 32, width);
        EXPECT_EQ(entry, again[0]);
        ASSERT_EQ(Ctx()->Commit(false), api::kOk);
        s->Release();
    }
    // A stream without a kind has nothing to do.
    v.ownerKey = key++;
    // The call must succeed and leave the runs as they were.
    CmsStream1* plain = v.NewStream(kRefs1ChecksumNone);
    ASSERT_NE(plain, nullptr);
    ASSERT_EQ(plain->Resize(Ctx(), nullptr, kRefs1ClusterSize, nullptr), api::kOk);
    const std::vector<uint8_t> data = Pattern(kRefs1BlockSize, 1);
    EXPECT_EQ(plain->GenerateChecksum(Ctx(), 0, data.data(), data.size()), api::kOk);
    for (const RunView& r : Runs(Ctx(), plain)) {
        EXPECT_FALSE(r.checksummed);
    }
    plain->Release();
}

// A device over bytes in memory that keeps a copy of every write, so that
// the image as a power cut after any write would leave it can be made.
class RecordingDevice final : public api::IDeviceRWBlock {
public:
    // The image is borrowed: it must outlive the device and keep its size.
    explicit RecordingDevice(std::vector<uint8_t>* image) : m_image(image) {}

    bool IsReadOnly() const override { return false; }
    uint32_t GetSectorSize() const override { return 512; }
    uint64_t GetNumberOfBytes() const override { return m_image->size(); }
    api::Result DiscardRange(const uint64_t&, const uint64_t&) override { return api::kOk; }
    api::Result ReadBytes(const uint64_t& offset, void* buffer, size_t length, uint32_t) override {
        // The offset is checked first, so the subtraction can't wrap below zero, and no sum of
        // offset and length is formed that could overflow.
        if (buffer == nullptr || offset > m_image->size() || length > m_image->size() - offset) {
            return api::kErrRead;
        }
        std::memcpy(buffer, m_image->data() + offset, length);
        return api::kOk;
    }
    api::Result WriteBytes(const uint64_t& offset, const void* buffer, size_t length,
                           uint32_t flags) override {
        if (offset > m_image->size() || length > m_image->size() - offset) {
            return api::kErrWrite;
        }
        uint8_t* at = m_image->data() + offset;
        if (buffer == nullptr || (flags & api::kRwZero) != 0) {
            std::memset(at, 0, length);
        } else {
            std::memcpy(at, buffer, length);
        }
        // Copied from the image after the change, so a zeroing request is recorded as plain zero
        // bytes and can be replayed like any other write.
        writes.push_back({offset, std::vector<uint8_t>(at, at + length)});
        return api::kOk;
    }
    api::Result Flush(uint32_t) override { return api::kOk; }
    api::Result IoControl(size_t, const void*, size_t, void*, size_t, size_t*) override {
        return api::kErrNotSupported;
    }
    api::Result Close() override { return api::kOk; }
    void Destroy() override {}

    struct Write {
        uint64_t offset;
        std::vector<uint8_t> bytes;
    };
    std::vector<Write> writes;

private:
    std::vector<uint8_t>* m_image;
};

// One change a cut may stop after any write: what it does to the stream,
// and every state a start after the cut may find (the last one is the
// state after the whole change).
struct CutScenario {
    const char* name;
    Result (*change)(StreamVolume& v, CmsStream1* s);
    // Order matters to Sweep: the first entry is the state before the change, the last the state
    // after all of it.
    std::vector<std::vector<uint8_t>> states;
};

const std::vector<uint8_t>& Before() {
    static const std::vector<uint8_t> bytes = Pattern(70000, 1);
    return bytes;
}
const std::vector<uint8_t>& Added() {
    static const std::vector<uint8_t> bytes = Pattern(300000, 2);
    return bytes;
}
// Mirrors GrowAndWrite: zeros up to 200000, then the 300000 added bytes, 500000 in all. Starting
// from the shrunk stream, the zeros begin at 30000, so old data showing through reused clusters
// would match no state.
std::vector<uint8_t> Grown(std::vector<uint8_t> bytes) {
    bytes.resize(200000, 0);
    bytes.insert(bytes.end(), Added().begin(), Added().end());
    return bytes;
}
std::vector<uint8_t> Shrunk() {
    return std::vector<uint8_t>(Before().begin(), Before().begin() + 30000);
}

Result GrowAndWrite(StreamVolume& v, CmsStream1* s) {
    uint64_t done = 0;
    return s->Write(v.Ctx(), nullptr, 200000, Added().data(), Added().size(), &done);
}
Result Shrink(StreamVolume& v, CmsStream1* s) {
    return s->Resize(v.Ctx(), nullptr, 30000, nullptr);
}
// Shrinks, lets two checkpoints give the clusters back to the allocator,
// then grows, so that the growth may take them again.
Result ShrinkCheckpointAndGrow(StreamVolume& v, CmsStream1* s) {
    Result status = Shrink(v, s);
    if (status == api::kOk) {
        status = v.Ctx()->Commit(false);
    }
    if (status == api::kOk) {
        // Writes the shrunk stream's tree before the checkpoints, which is why the shrunk state is
        // among those a cut may leave.
        status = v.owner->UpdateBoundTrees(v.Ctx(), nullptr, 3, nullptr);
    }
    for (int i = 0; i < 2 && status == api::kOk; ++i) {
        status = v.volume->Checkpoint(v.Ctx(), 1, nullptr, 0);
    }
    if (status == api::kOk) {
        status = GrowAndWrite(v, s);
    }
    return status;
}

// Builds a base image, records every write of one mounted change, then replays each prefix of
// those writes onto the base and mounts the result.
void Sweep(const CutScenario& c) {
    std::vector<uint8_t> base(kBytes);
    {
        RecordingDevice device(&base);
        StreamVolume v(&device);
        v.Open();
        CmsStream1* s = v.NewStream(kRefs1ChecksumNone);
        ASSERT_NE(s, nullptr);
        uint64_t done = 0;
        ASSERT_EQ(s->Write(v.Ctx(), nullptr, 0, Before().data(), Before().size(), &done), api::kOk);
        s->Release();
        v.Persist();
    }
    // The change runs on a copy, because base must stay as the starting point for all the replays.
    std::vector<uint8_t> changed = base;
    RecordingDevice recorder(&changed);
    {
        // Opens the volume already on the image instead of making one. The recorder sees the
        // writes of the mount and of the shutdown at the end of this scope too, so cuts fall there
        // as well.
        StreamVolume v(&recorder, false);
        v.Open();
        CmsStream1* s = v.OpenStream(kRefs1ChecksumNone);
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(c.change(v, s), api::kOk) << v.services.Lines();
        s->Release();
        v.Persist();
    }
    ASSERT_GT(recorder.writes.size(), 2u);

    std::vector<size_t> seen(c.states.size(), 0);
    // Here k is the number of writes that landed: 0 is a cut before the first, and the full count
    // is no cut at all.
    for (size_t k = 0; k <= recorder.writes.size(); ++k) {
        SCOPED_TRACE("cut after write " + std::to_string(k));
        // A fresh copy for each cut, since mounting the volume can itself write to the image.
        std::vector<uint8_t> image = base;
        for (size_t i = 0; i < k; ++i) {
            const RecordingDevice::Write& w = recorder.writes[i];
            std::memcpy(image.data() + w.offset, w.bytes.data(), w.bytes.size());
        }
        RecordingDevice device(&image);
        StreamVolume v(&device, false);
        v.Open();
        ASSERT_NE(v.owner, nullptr);
        CmsStream1* s = v.OpenStream(kRefs1ChecksumNone);
        ASSERT_NE(s, nullptr);
        const std::vector<uint8_t> got = ReadAll(v.Ctx(), s);
        s->Release();
        const auto state = std::find(c.states.begin(), c.states.end(), got);
        // With all writes in place only the final state is right; an earlier one would mean the
        // change was lost.
        if (k == recorder.writes.size()) {
            EXPECT_EQ(got, c.states.back());
        } else {
            EXPECT_NE(state, c.states.end()) << "size " << got.size();
        }
        if (state != c.states.end()) {
            ++seen[size_t(state - c.states.begin())];
        }
        // Fatal assertions inside the volume's helpers don't return from here, so the flag is
        // checked after each cut to stop at the first bad one.
        if (testing::Test::HasFailure()) {
            return;
        }
    }
    // The states between first and last need not be seen; the last one is already required by the
    // full replay.
    EXPECT_GT(seen.front(), 0u) << "no cut left the stream as it was";
}

// A power cut after any write (every write before it landed, none after
// it): the next start finds the stream in one of the states the change
// passes through, and reads it whole.
TEST(StreamCut, EveryCutLeavesAStateOfTheChange) {
    const CutScenario scenarios[] = {
        {"grow and write", GrowAndWrite, {Before(), Grown(Before())}},
        {"shrink", Shrink, {Before(), Shrunk()}},
        {"shrink, two checkpoints, grow",
         ShrinkCheckpointAndGrow,
         {Before(), Shrunk(), Grown(Shrunk())}},
    };
    for (const CutScenario& c : scenarios) {
        SCOPED_TRACE(c.name);
        Sweep(c);
        // The flag covers the whole test, so once it is set a further Sweep would give up after
        // its first cut.
        if (HasFailure()) {
            break;
        }
    }
}

}  // namespace
