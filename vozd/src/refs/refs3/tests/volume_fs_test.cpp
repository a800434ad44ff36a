// The volume object: size-dependent values, header layout and formatting,
// byte transfers and the metadata read map, self-checksummed blocks, and the
// least forms of reservations and free-range queries.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/testing/tools.h"
#include "vozd/src/checksum.h"
#include "vozd/src/refs/refs3/refs3_checksum.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"
#include "vozd/src/refs/refs3/tests/crcmod_kit.h"
#include "vozd/src/refs/refs3/tests/refs3_kit.h"

namespace {

using namespace VOZD;
using refs3_test::Backing;
using refs3_test::CrcmodChunks;
using refs3_test::HaveCrcmod;
using refs3_test::Volume;
using refs3_test::VolumeOptions;

// Builds the value from single bytes, so the result depends neither on the host's byte order nor
// on alignment. Widening to uint32_t before the shift keeps a high top byte out of a signed int's
// sign bit: 01 00 00 80 gives 0x80000001.
uint32_t Le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
// The low half comes first. The high half is widened before the shift, because shifting a 32-bit
// value by 32 is undefined.
uint64_t Le64(const uint8_t* p) {
    return uint64_t(Le32(p)) | uint64_t(Le32(p + 4)) << 32;
}

// A device that records what it is asked, over a byte vector.
class RecordingDevice : public api::IDeviceRWBlock {
public:
    // The 0xAA fill is neither zero nor a value the tests write, so a byte that was zeroed or
    // written can be told from one left alone.
    explicit RecordingDevice(size_t size) : bytes(size, 0xAA) {}
    bool IsReadOnly() const override { return false; }
    uint32_t GetSectorSize() const override { return 512; }
    uint64_t GetNumberOfBytes() const override { return bytes.size(); }
    api::Result DiscardRange(const uint64_t&, const uint64_t&) override { return api::kOk; }
    api::Result ReadBytes(const uint64_t& offset, void* buffer, size_t length, uint32_t) override {
        // Counted before the bounds check, so a refused request counts too. Tests that expect
        // unchanged counters therefore show that the device was not asked, not merely that it said
        // no.
        ++reads;
        // The offset is tested first, so the subtraction cannot wrap. With 4096 bytes, offset 4090
        // and length 10, the test is 10 > 6 and the read is refused.
        if (buffer == nullptr || offset > bytes.size() || length > bytes.size() - offset) {
            return api::kErrRead;
        }
        std::memcpy(buffer, bytes.data() + offset, length);
        return api::kOk;
    }
    api::Result WriteBytes(const uint64_t& offset, const void* buffer, size_t length,
                           uint32_t flags) override {
        ++writes;
        // Holds the flags of the last request, refused ones included, so a test must look at it
        // before it writes again.
        lastWriteFlags = flags;
        if (offset > bytes.size() || length > bytes.size() - offset) {
            return api::kErrWrite;
        }
        // A null buffer stands for zeros here, whatever the flags say. A test that cares about the
        // zero flag has to look at lastWriteFlags as well.
        if (buffer == nullptr) {
            std::memset(bytes.data() + offset, 0, length);
        } else {
            std::memcpy(bytes.data() + offset, buffer, length);
        }
        return api::kOk;
    }
    api::Result Flush(uint32_t) override {
        ++flushes;
        return api::kOk;
    }
    api::Result IoControl(size_t, const void*, size_t, void*, size_t, size_t*) override {
        return api::kErrNotSupported;
    }
    api::Result Close() override { return api::kOk; }
    // Nothing to release: the device is a member of BareVolume and goes with it, so a delete here
    // would free memory that was not allocated on its own.
    void Destroy() override {}

    std::vector<uint8_t> bytes;
    int reads = 0;
    int writes = 0;
    int flushes = 0;
    uint32_t lastWriteFlags = 0;
};

// A bare volume object over a device, without the kit's engine parts.
struct BareVolume {
    // The result of the start is kept in status rather than checked here, because a constructor
    // returns nothing and the tests of unsupported cluster sizes want the object after a failed
    // start. Other tests check status themselves before they go on.
    explicit BareVolume(size_t bytes, uint32_t clusterSize = 4096) : device(bytes) {
        fs = CFileSystemRefs::Create(services.mm, services.strings, nullptr, services.log);
        status = fs->InitFromDevice(&device, clusterSize, 0x11223344);
    }
    // The destructor body runs before the members are destroyed, so the device and the services
    // are still there while the volume object goes. This holds after a failed start too.
    ~BareVolume() { fs->Destroy(); }
    refs3_test::EngineServices services;
    RecordingDevice device;
    CFileSystemRefs* fs = nullptr;
    api::Result status = api::kOk;
};

// ---- the kit's volume ----

TEST(Refs3VolumeKit, FileAndMemoryBackingsAndAPowerCut) {
    for (Backing backing : {Backing::Memory, Backing::File}) {
        SCOPED_TRACE(backing == Backing::File ? "file" : "memory");
        // Declared outside the block, so the name is still known after the block's end has
        // destroyed the volume and the file can be looked for.
        std::string path;
        {
            VolumeOptions o;
            o.clusterSize = 65536;
            o.clusters = 64;
            o.backing = backing;
            Volume v(o);
            ASSERT_TRUE(v.ok());
            EXPECT_EQ(v.fs->GetClusterCount(), 64u);
            EXPECT_EQ(v.fs->GetVolumeContext(), v.ctx);
            EXPECT_TRUE(v.allocator->IsAllocated(0)) << "cluster 0 is never given out";
            path = v.Path();
            EXPECT_EQ(path.empty(), backing == Backing::Memory);
            std::vector<uint8_t> data(65536, 0x6B);
            uint64_t offset = 3 * 65536;
            ASSERT_EQ(v.fs->ReadWriteBytes(offset, 65536, data.data(), RwCmdWrite), api::kOk);
            EXPECT_EQ(v.ReadClusters(3, 1), data);
            // The device loses power: the next write fails, and says so.
            v.device->allowed = v.device->accepted;
            // The allowance now equals what the device has already accepted, so nothing more fits
            // under it and the next write is the one that fails. It goes to a fresh cluster, 4,
            // and leaves the data checked in cluster 3 alone.
            offset = 4 * 65536;
            EXPECT_EQ(v.fs->ReadWriteBytes(offset, 65536, data.data(), RwCmdWrite), api::kErrWrite);
            EXPECT_TRUE(v.device->Cut());
            EXPECT_TRUE(v.services.Logged("fsrefs"));
        }
        if (!path.empty()) {
            EXPECT_FALSE(std::filesystem::exists(path)) << "the image went with the volume";
        }
    }
}

// ---- the size-dependent values ----

TEST(Refs3VolumeInternals, ValuesFollowTheClusterSize) {
    // In the unsupported rows the zeros are fillers: the loop leaves those rows before it compares
    // the fields. In the two supported rows 1 << bufferShift equals clustersPerPage: 1 << 2 is 4
    // and 1 << 0 is 1.
    struct Case {
        uint32_t clusterSize;
        bool supported;
        uint8_t shift;
        uint32_t pageSize;
        uint32_t clustersPerPage;
        uint32_t chunk;
        uint8_t chunkShift;
        uint16_t bufferShift;
        uint8_t streamKind;
    };
    const Case cases[] = {
        {4096, true, 12, 16384, 4, 16384, 14, 2, 1}, {65536, true, 16, 65536, 1, 65536, 16, 0, 2},
        {512, false, 0, 0, 0, 0, 0, 0, 0},           {8192, false, 0, 0, 0, 0, 0, 0, 0},
        {16384, false, 0, 0, 0, 0, 0, 0, 0},         {0, false, 0, 0, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.clusterSize);
        BareVolume v(1 << 20, c.clusterSize);
        // A refused size must leave the object usable for queries, with shift and page size still
        // zero, and must leave a line in the log. The rest of the loop would compare values that
        // were not set up.
        if (!c.supported) {
            EXPECT_EQ(v.status, api::kNtNotSupported);
            EXPECT_EQ(v.fs->GetClusterShift(), 0);
            EXPECT_EQ(v.fs->GetMetadataPageSize(), 0u);
            EXPECT_TRUE(v.services.Logged("fsrefs"));
            continue;
        }
        ASSERT_EQ(v.status, api::kOk);
        EXPECT_EQ(v.fs->GetClusterShift(), c.shift);
        EXPECT_EQ(v.fs->GetMetadataPageSize(), c.pageSize);
        EXPECT_EQ(v.fs->GetClustersPerMetadataPage(), c.clustersPerPage);
        EXPECT_EQ(v.fs->GetMetadataChecksumChunkLength(), c.chunk);
        EXPECT_EQ(v.fs->GetMetadataChecksumChunkShift(), c.chunkShift);
        EXPECT_EQ(v.fs->GetStream64BufferShift(), c.bufferShift);
        EXPECT_EQ(v.fs->GetMetadata64BufferShift(), c.bufferShift);
        EXPECT_EQ(v.fs->GetStreamChecksumKind(), c.streamKind);
        // Compares addresses: the volume must point at the shared table's own row, not at a copy
        // with equal contents.
        EXPECT_EQ(v.fs->GetStreamChecksumRow(), &StreamChecksumTable[c.streamKind]);
        // Set by the constructor, whatever the cluster size.
        EXPECT_EQ(v.fs->GetMetadataChecksumKind(), 2);
        // For the 1 MiB device this is 256 clusters of 4 KiB or 16 of 64 KiB.
        EXPECT_EQ(v.fs->GetClusterCount(), uint64_t{1 << 20} >> c.shift);
        // A region is a fixed 64 MiB, so its length in clusters changes with the shift: 0x4000000
        // >> 12 is 16384 and 0x4000000 >> 16 is 1024. It does not depend on the volume's size,
        // which is smaller than a region here.
        EXPECT_EQ(v.fs->GetRegionGranularity(), uint64_t{0x4000000} >> c.shift);
    }
}

// ---- the page header ----

TEST(Refs3VolumePageHeader, LayoutIsTheDiskRecord) {
    // The last field starts at 0x48 and is 8 bytes long, which ends at 0x50, or 80: no padding
    // follows it. The offsets below pin the gaps between the fields, which a size check alone
    // would miss.
    static_assert(sizeof(SmsPageHeader) == 80);
    EXPECT_EQ(offsetof(SmsPageHeader, Signature), 0x00u);
    EXPECT_EQ(offsetof(SmsPageHeader, Version), 0x04u);
    EXPECT_EQ(offsetof(SmsPageHeader, Reserved05), 0x05u);
    EXPECT_EQ(offsetof(SmsPageHeader, UpdateFailureCount), 0x08u);
    EXPECT_EQ(offsetof(SmsPageHeader, Reserved09), 0x09u);
    EXPECT_EQ(offsetof(SmsPageHeader, VolumeSignature), 0x0Cu);
    EXPECT_EQ(offsetof(SmsPageHeader, CheckpointSequence), 0x10u);
    EXPECT_EQ(offsetof(SmsPageHeader, TreeUpdateCount), 0x18u);
    EXPECT_EQ(offsetof(SmsPageHeader, Tuple), 0x20u);
    EXPECT_EQ(offsetof(SmsPageHeader, ObjectIdLow), 0x40u);
    EXPECT_EQ(offsetof(SmsPageHeader, ObjectIdHigh), 0x48u);
    // The signatures spell their names in disk order.
    EXPECT_EQ(std::memcmp(&kRefs3SignatureBTable, "MSB+", 4), 0);
    // The bytes in memory are compared, not the number. On a little-endian host the first letter
    // is the constant's lowest byte, so "SUPB" is 0x42505553.
    EXPECT_EQ(std::memcmp(&kRefs3SignatureSuperBlock, "SUPB", 4), 0);
    EXPECT_EQ(std::memcmp(&kRefs3SignatureCheckpoint, "CHKP", 4), 0);
}

// The sequence, the update count, the signature and the tuple entries all differ, and the two
// counters have eight different bytes, so swapped fields, a wrong width or a wrong byte order
// would show.
TEST(Refs3VolumePageHeader, FormatWritesTheVolumeValuesAtTheirOffsets) {
    BareVolume v(1 << 20);
    ASSERT_EQ(v.status, api::kOk);
    v.fs->SetCheckpointSequence(0x0102030405060708);
    v.fs->SetTreeUpdateCount(0x1112131415161718);
    struct Case {
        // The count is 32 bits in the volume but one byte in the header, so it is capped rather
        // than cut: 300 is written as 255, where dropping the high bits would give 44.
        uint32_t failures;
        uint8_t written;
        bool withId;
    };
    const Case cases[] = {{0, 0, true}, {7, 7, false}, {255, 255, true}, {300, 255, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failures);
        v.fs->SetUpdateFailureCount(c.failures);
        uint8_t raw[80];
        // The fill makes a field that the formatter skips visible. The reserved bytes and a
        // missing identifier must be written as zeros, not left as they were in the buffer.
        std::memset(raw, 0x5C, sizeof(raw));
        const LcnTuple tuple = {{0x100, 0x205, 0x300, 0x401}};
        const SmsBigIdentifier id = {0xAAAA, 0xBBBB};
        v.fs->FormatPageHeader(reinterpret_cast<SmsPageHeader*>(raw), tuple, kRefs3SignatureBTable,
                               c.withId ? &id : nullptr);
        EXPECT_EQ(std::memcmp(raw, "MSB+", 4), 0);
        EXPECT_EQ(Le32(raw + 4), 2u);  // version byte and three zero bytes
        // Reads four bytes on purpose: the count at 8 and the three reserved bytes after it, so
        // equality also shows that those three are zero.
        EXPECT_EQ(Le32(raw + 8), c.written);
        EXPECT_EQ(Le32(raw + 0x0C), 0x11223344u);
        EXPECT_EQ(Le64(raw + 0x10), 0x0102030405060708u);
        EXPECT_EQ(Le64(raw + 0x18), 0x1112131415161718u);
        EXPECT_EQ(Le64(raw + 0x20), 0x100u);
        EXPECT_EQ(Le64(raw + 0x28), 0x205u);
        EXPECT_EQ(Le64(raw + 0x30), 0x300u);
        EXPECT_EQ(Le64(raw + 0x38), 0x401u);
        // A null identifier gives zeros in both halves. The odd rows of the table pass null, the
        // even ones pass the pair.
        EXPECT_EQ(Le64(raw + 0x40), c.withId ? 0xAAAAu : 0u);
        EXPECT_EQ(Le64(raw + 0x48), c.withId ? 0xBBBBu : 0u);
    }
}

// ---- byte transfers ----

TEST(Refs3VolumeBytes, TransfersPastTheVolumeAreRefused) {
    // A device larger than the volume: the volume ends at its last whole
    // cluster, and nothing beyond it is read or written.
    BareVolume v(10 * 4096 + 1000);
    ASSERT_EQ(v.status, api::kOk);
    // 10 * 4096 + 1000 bytes hold ten whole clusters, and the last 1000 bytes belong to no
    // cluster.
    ASSERT_EQ(v.fs->GetClusterCount(), 10u);
    std::vector<uint8_t> buffer(8192);
    struct Case {
        uint64_t offset;
        uint32_t length;
        bool accepted;
    };
    // The two rows that pass the end by one byte still lie inside the device's extra 1000 bytes,
    // so the device would accept them: the refusal has to come from the volume's own bound. In the
    // wrapping row offset plus length comes to 89 in 64 bits, which a check of the plain sum would
    // let through.
    const Case cases[] = {
        {0, 4096, true},
        {9 * 4096, 4096, true},           // ends at the last byte
        {10 * 4096, 0, true},             // nothing, at the end
        {9 * 4096 + 1, 4096, false},      // one byte past the end
        {10 * 4096, 1, false},            // starts at the end
        {~uint64_t{0} - 10, 100, false},  // wraps around
        {uint64_t{1} << 40, 8, false},
    };
    for (uint32_t command : {uint32_t{RwCmdRead}, uint32_t{RwCmdWrite}}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message() << command << " " << c.offset << " " << c.length);
            // Taken anew for each row, because accepted transfers with a length move the counters.
            const int before = v.device.reads + v.device.writes;
            uint64_t offset = c.offset;
            const api::Result status =
                v.fs->ReadWriteBytes(offset, c.length, buffer.data(), command);
            if (c.accepted) {
                EXPECT_EQ(status, api::kOk);
            } else {
                EXPECT_EQ(status, api::kErrInvalid);
                EXPECT_EQ(v.device.reads + v.device.writes, before) << "the device was asked";
            }
        }
    }
}

// The steps build on one another: the byte at 4096 goes from the fill to 0, then to 0x42, and the
// suppressed write is judged against that last value. Reordering them breaks the later checks.
TEST(Refs3VolumeBytes, CommandsAndWriteForms) {
    BareVolume v(16 * 4096);
    ASSERT_EQ(v.status, api::kOk);
    std::vector<uint8_t> data(4096, 0x42);
    uint64_t offset = 4096;

    // Command 2 is accepted and touches nothing.
    EXPECT_EQ(v.fs->ReadWriteBytes(offset, 4096, data.data(), RwCmdIgnore), api::kOk);
    // The counters have run since the device was made, so zero here also shows that starting the
    // volume object read and wrote nothing.
    EXPECT_EQ(v.device.reads + v.device.writes, 0);

    // A write without a buffer asks the device for zeros.
    EXPECT_EQ(v.fs->ReadWriteBytes(offset, 4096, nullptr, RwCmdWrite), api::kOk);
    EXPECT_EQ(v.device.lastWriteFlags, api::kRwZero);
    EXPECT_EQ(v.device.bytes[4096], 0);
    EXPECT_EQ(v.fs->ReadWriteBytes(offset, 4096, data.data(), RwCmdWrite), api::kOk);
    // The flag of the zero write must not stay on for the next write that has a buffer.
    EXPECT_EQ(v.device.lastWriteFlags, 0u);
    EXPECT_EQ(v.device.bytes[4096], 0x42);

    // Writes suppressed: success, nothing written; reads still go through.
    v.fs->SetStateFlags(kRefs3StateWritesSuppressed);
    const int writes = v.device.writes;
    // The buffer is given a value that differs from the 0x42 on the device. Without that, the read
    // below would return the same byte whether or not the write had been dropped.
    data.assign(4096, 0x77);
    EXPECT_EQ(v.fs->ReadWriteBytes(offset, 4096, data.data(), RwCmdWrite), api::kOk);
    EXPECT_EQ(v.device.writes, writes);
    EXPECT_EQ(v.fs->ReadWriteBytes(offset, 4096, data.data(), RwCmdRead), api::kOk);
    EXPECT_EQ(data[0], 0x42);
    // Put back before the last check, so that the unknown command is judged in the normal state.
    v.fs->ClearStateFlags(kRefs3StateWritesSuppressed);

    // An unknown command fails and is logged.
    EXPECT_EQ(v.fs->ReadWriteBytes(offset, 4096, data.data(), 3), api::kErrInvalid);
    EXPECT_TRUE(v.services.Logged("fsrefs"));
}

TEST(Refs3VolumeBytes, ReadMapMarksTheClustersRead) {
    BareVolume v(64 * 4096);
    ASSERT_EQ(v.status, api::kOk);
    // One bit for a cluster, so 64 clusters need 8 bytes. The setter is given a bare pointer and
    // no length, so the caller must size the map to the volume and keep it alive while reads go
    // on.
    std::vector<uint8_t> map(8, 0);
    v.fs->SetMetadataReadMap(map.data());
    std::vector<uint8_t> buffer(3 * 4096);
    struct Case {
        uint64_t offset;
        uint32_t length;
        std::vector<uint32_t> marked;  // clusters newly marked
        // A running total, not the count of the one row: the two reads that pass the end bring it
        // to 1 and then 2, and the empty read after them leaves it at 2.
        uint32_t outside;              // reads counted outside afterwards
    };
    const std::vector<Case> cases = {
        {0, 4096, {0}, 0},
        {2 * 4096, 4097, {2, 3}, 0},  // one byte into cluster 3 marks it
        {5 * 4096 + 100, 10, {5}, 0},
        {63 * 4096, 4096, {63}, 0},
        {63 * 4096, 4097, {}, 1},  // one past the last cluster: nothing, counted once
        {64 * 4096, 1, {}, 2},
        {7 * 4096, 0, {}, 2},  // nothing read, nothing marked
    };
    std::vector<uint8_t> expected(8, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        uint64_t offset = c.offset;
        // The status is dropped because some rows are meant to fail. The map and the counter are
        // what is compared.
        v.fs->ReadWriteBytes(offset, c.length, buffer.data(), RwCmdRead);
        for (uint32_t m : c.marked) {
            // Cluster m is bit m & 7 of byte m >> 3, lowest bit first. The marks add up over the
            // rows: clusters 0, 2, 3 and 5 give 0x2D in byte 0, and cluster 63 gives 0x80 in byte
            // 7.
            expected[m >> 3] |= uint8_t(1u << (m & 7));
        }
        EXPECT_EQ(map, expected);
        EXPECT_EQ(v.fs->GetReadsOutsideVolume(), c.outside);
    }
    // Writes do not mark.
    uint64_t offset = 20 * 4096;
    // Cluster 20 has not been read in the rows above, so a mark made by the write would show as a
    // new bit in byte 2.
    EXPECT_EQ(v.fs->ReadWriteBytes(offset, 4096, buffer.data(), RwCmdWrite), api::kOk);
    EXPECT_EQ(map, expected);
}

// ---- self-checksummed blocks ----

#define REQUIRE_CRCMOD()                                                                   \
    do {                                                                                   \
        if (!HaveCrcmod()) {                                                               \
            ORV_TOOL_MISSING("python3-crcmod (/usr/bin/python3 crcmod) is not installed"); \
        }                                                                                  \
    } while (0)

// The same seed gives the same bytes in each run, so a failure can be repeated. The seed wraps at
// 32 bits, and the byte is taken from bits 16 to 23 because the low bits of such a generator
// repeat after a short period.
std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245 + 12345;
        out[i] = uint8_t(seed >> 16);
    }
    return out;
}

TEST(Refs3VolumeSelfChecksum, ComputedSumsAreThoseOfCrcmod) {
    REQUIRE_CRCMOD();
    // The record length is a 40-byte head plus room for the sums. A block of 16384 bytes in chunks
    // of 4096 has four sums of 4 bytes, so 40 + 16. The last row has room to spare: 40 + 3 * 8 is
    // 64 of its 80 bytes.
    struct Case {
        uint32_t clusterSize;
        uint32_t blockLength;
        uint32_t recordOffset;
        uint32_t recordLength;
        uint8_t kind;
        uint32_t chunk;
    };
    const Case cases[] = {
        {4096, 16384, 0x100, 40 + 16, 1, 4096},       // four CRC-32C
        {4096, 12288 + 100, 0x80, 40 + 16, 1, 4096},  // a short last chunk
        {65536, 65536, 0x100, 40 + 8, 2, 65536},      // one CRC-64 per chunk
        {65536, 3 * 65536, 0x200, 80, 2, 65536},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.clusterSize << " " << c.blockLength);
        BareVolume v(1 << 20, c.clusterSize);
        ASSERT_EQ(v.status, api::kOk);
        std::vector<uint8_t> block = Pattern(c.blockLength, c.blockLength);
        const LcnTuple tuple = {{0x1234, 7, 8, 9}};
        ASSERT_EQ(
            v.fs->ComputeOrVerifySelfChecksumBlock(nullptr, block.data(), c.blockLength, tuple,
                                                   c.recordOffset, c.recordLength, false),
            api::kOk);
        const uint8_t* record = block.data() + c.recordOffset;
        EXPECT_EQ(Le64(record), 0x1234u);
        // Entries 1 to 3 are written as zero even though the tuple passed in holds 7, 8 and 9: the
        // record keeps just the first cluster.
        EXPECT_EQ(Le64(record + 8) | Le64(record + 16) | Le64(record + 24), 0u);
        EXPECT_EQ(record[0x20] | record[0x21], 0);
        EXPECT_EQ(record[0x22], c.kind);
        EXPECT_EQ(record[0x23], 8);
        const uint32_t width = c.kind == 1 ? 4 : 8;
        // Rounds up, so a short last chunk gets a sum of its own: 12388 bytes give (12388 + 4095)
        // / 4096 = 4, the fourth over 100 bytes.
        const uint32_t count = (c.blockLength + c.chunk - 1) / c.chunk;
        EXPECT_EQ(Le32(record + 0x24), count * width);

        // The sums are of the block with the whole record zeroed.
        std::vector<uint8_t> zeroed = block;
        // The record lies inside the block that it covers, so the sums cannot include themselves.
        // The full record length is cleared, spare bytes included; clearing just the head and the
        // sums would give other values in the last row.
        std::memset(zeroed.data() + c.recordOffset, 0, c.recordLength);
        const std::vector<uint64_t> crcs = CrcmodChunks(zeroed, c.chunk, c.kind);
        ASSERT_EQ(crcs.size(), count);
        for (uint32_t i = 0; i < count; ++i) {
            const uint64_t held =
                width == 4 ? Le32(record + 0x28 + 4 * i) : Le64(record + 0x28 + 8 * i);
            EXPECT_EQ(held, crcs[i]) << "chunk " << i;
        }

        // It verifies, and verifying leaves the record as it was.
        const std::vector<uint8_t> before = block;
        // The same call with the last argument true compares instead of writing. The copy taken
        // before it shows that the buffer comes back unchanged, although the sums are over a
        // zeroed record.
        EXPECT_EQ(
            v.fs->ComputeOrVerifySelfChecksumBlock(nullptr, block.data(), c.blockLength, tuple,
                                                   c.recordOffset, c.recordLength, true),
            api::kOk);
        EXPECT_EQ(block, before);
    }
}

TEST(Refs3VolumeSelfChecksum, OneChangedByteFailsAndRestoresTheRecord) {
    for (uint32_t clusterSize : {4096u, 65536u}) {
        SCOPED_TRACE(clusterSize);
        BareVolume v(1 << 20, clusterSize);
        ASSERT_EQ(v.status, api::kOk);
        // The record at 0x80 is 0x90 bytes long, which is enough for both sizes: sixteen 4-byte
        // sums need 40 + 64 = 104 bytes, one 8-byte sum needs 48.
        std::vector<uint8_t> block = Pattern(65536, 3);
        const LcnTuple tuple = {{77, 0, 0, 0}};
        ASSERT_EQ(v.fs->ComputeOrVerifySelfChecksumBlock(nullptr, block.data(), 65536, tuple, 0x80,
                                                         0x90, false),
                  api::kOk);
        // A changed byte in the body, and a changed checksum byte.
        for (size_t at : {size_t{5000}, size_t{0x80 + 0x28 + 1}}) {
            SCOPED_TRACE(at);
            std::vector<uint8_t> bad = block;
            // Offset 5000 lies past the record, which ends at 272, so there the computed sum
            // changes. Offset 169 is the second byte of the first stored sum, so there the stored
            // one does.
            bad[at] ^= 0x10;
            // Copied after the damage, so the comparison below fails both if the record is left
            // zeroed and if the bad byte is changed back.
            const std::vector<uint8_t> before = bad;
            EXPECT_EQ(v.fs->ComputeOrVerifySelfChecksumBlock(nullptr, bad.data(), 65536, tuple,
                                                             0x80, 0x90, true),
                      api::kNtChecksumError);
            EXPECT_EQ(bad, before) << "tuple entry 0 and the blob are restored";
        }
    }
}

TEST(Refs3VolumeSelfChecksum, RecordBoundsAndChecksumLengths) {
    BareVolume v(1 << 20, 4096);
    ASSERT_EQ(v.status, api::kOk);
    const LcnTuple tuple = {{5, 0, 0, 0}};
    struct Case {
        const char* what;
        uint32_t blockLength;
        uint32_t recordOffset;
        uint32_t recordLength;
        api::Result compute;
        api::Result verify;  // of the computed record (or the record as it is)
    };
    // The refused records miss by little: 39 is one less than the head, 16384 - 50 + 56 ends 6
    // bytes past the block, and 0xFFFFFFF0 + 0x40 is 0x30 in 32 bits, which looks in range if the
    // sum is tested after it wraps. The last two rows stand on both sides of the 96-byte limit: 24
    // sums of 4 bytes pass, 25 do not.
    const Case cases[] = {
        {"39-byte record", 16384, 0, 39, api::kNtInternalError, api::kNtChecksumError},
        {"record past the block", 16384, 16384 - 50, 56, api::kNtInternalError,
         api::kNtChecksumError},
        {"offset past the block", 16384, 20000, 56, api::kNtInternalError, api::kNtChecksumError},
        {"offset + length wraps", 16384, 0xFFFFFFF0u, 0x40, api::kNtInternalError,
         api::kNtChecksumError},
        {"sums do not fit the record", 16384, 0, 40, api::kNtInternalError, api::kNtChecksumError},
        {"96 checksum bytes", 24 * 4096, 0, 40 + 96, api::kOk, api::kOk},
        {"100 checksum bytes", 25 * 4096, 0, 40 + 100, api::kNtCrcError, api::kNtChecksumError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> block = Pattern(c.blockLength, 9);
        // Computing comes first because the second call verifies the same buffer. In the rows
        // where computing is refused, verifying must fail as well, with a status of its own.
        EXPECT_EQ(
            v.fs->ComputeOrVerifySelfChecksumBlock(nullptr, block.data(), c.blockLength, tuple,
                                                   c.recordOffset, c.recordLength, false),
            c.compute);
        EXPECT_EQ(
            v.fs->ComputeOrVerifySelfChecksumBlock(nullptr, block.data(), c.blockLength, tuple,
                                                   c.recordOffset, c.recordLength, true),
            c.verify);
    }

    // Verifying: a record naming 97 checksum bytes that fit is refused for
    // its length; one whose area leaves the record is refused as corrupt.
    std::vector<uint8_t> block = Pattern(16384, 4);
    uint8_t* record = block.data() + 0x100;
    // The head is filled in by hand with the kind and the byte at 0x23 that a computed record has,
    // so the length at 0x24 is what decides the first two calls.
    record[0x22] = 1;
    record[0x23] = 8;
    std::memcpy(record + 0x24, "\x61\0\0\0", 4);  // 97
    EXPECT_EQ(v.fs->ComputeOrVerifySelfChecksumBlock(nullptr, block.data(), 16384, tuple, 0x100,
                                                     40 + 97, true),
              api::kNtCrcError);
    // The record is one byte shorter, so the 97 bytes break both rules, and the status is the one
    // for a corrupt record: the fit inside the record takes precedence over the limit.
    EXPECT_EQ(v.fs->ComputeOrVerifySelfChecksumBlock(nullptr, block.data(), 16384, tuple, 0x100,
                                                     40 + 96, true),
              api::kNtChecksumError);
    // A record that names no sums at all must fail too, or a zeroed length would pass with nothing
    // compared.
    std::memset(record + 0x24, 0, 4);
    EXPECT_EQ(v.fs->ComputeOrVerifySelfChecksumBlock(nullptr, block.data(), 16384, tuple, 0x100,
                                                     40 + 16, true),
              api::kNtChecksumError);
}

// Here the record lies outside the block, so nothing is zeroed first and the sums are taken over
// the block as it stands. This form answers with a bool instead of a status.
TEST(Refs3VolumeSelfChecksum, WholeBlockFormSumsEach64KiB) {
    REQUIRE_CRCMOD();
    BareVolume v(1 << 20, 65536);
    ASSERT_EQ(v.status, api::kOk);
    std::vector<uint8_t> block = Pattern(2 * 65536, 11);
    std::vector<uint8_t> record(40 + 16, 0xCC);
    auto* ref = reinterpret_cast<LcnWithChecksum*>(record.data());
    const LcnTuple tuple = {{42, 1, 2, 3}};
    ASSERT_TRUE(v.fs->ComputeOrVerifySelfChecksumBlock(nullptr, block.data(), 2 * 65536, tuple, ref,
                                                       false));
    EXPECT_EQ(Le64(record.data()), 42u);
    EXPECT_EQ(Le64(record.data() + 8), 0u);
    EXPECT_EQ(record[0x22], 2);
    EXPECT_EQ(record[0x23], 8);
    // Two chunks of 64 KiB with one 8-byte sum each.
    EXPECT_EQ(Le32(record.data() + 0x24), 16u);
    const std::vector<uint64_t> crcs = CrcmodChunks(block, 65536, 2);
    ASSERT_EQ(crcs.size(), 2u);
    EXPECT_EQ(Le64(record.data() + 0x28), crcs[0]);
    EXPECT_EQ(Le64(record.data() + 0x30), crcs[1]);
    EXPECT_TRUE(
        v.fs->ComputeOrVerifySelfChecksumBlock(nullptr, block.data(), 2 * 65536, tuple, ref, true));
    // A record naming fewer checksums than the block needs, or another kind,
    // does not check.
    for (const auto& [at, value] : {std::pair<size_t, uint8_t>{0x24, 8}, {0x22, 1}, {0x23, 16}}) {
        // A fresh copy for each round, so just one field is wrong at a time and a refusal can be
        // put down to it.
        std::vector<uint8_t> bad = record;
        bad[at] = value;
        EXPECT_FALSE(v.fs->ComputeOrVerifySelfChecksumBlock(
            nullptr, block.data(), 2 * 65536, tuple, reinterpret_cast<LcnWithChecksum*>(bad.data()),
            true));
    }
    // Byte 70000 lies in the second 64 KiB, so a check that stopped after the first sum would
    // still pass.
    block[70000] ^= 1;
    EXPECT_FALSE(
        v.fs->ComputeOrVerifySelfChecksumBlock(nullptr, block.data(), 2 * 65536, tuple, ref, true));
    // A length that is not a whole number of 64 KiB is refused even when computing, unlike the
    // form with the record inside, which sums a short last chunk.
    EXPECT_FALSE(v.fs->ComputeOrVerifySelfChecksumBlock(nullptr, block.data(), 65536 + 4096, tuple,
                                                        ref, false));
}

// Stands in for a real block check: the test decides whether a block is good by the byte it puts
// first.
bool CheckFirstByte(CmsTrCtx*, CFileSystemRefs*, uint8_t* buffer, uint32_t, const LcnTuple&) {
    return buffer[0] == 0x5A;
}

TEST(Refs3VolumeSelfChecksum, ReadAndRepairFillsABadBlock) {
    BareVolume v(64 * 4096);
    ASSERT_EQ(v.status, api::kOk);
    // Clusters 8 and 9 pass the check by their first byte, clusters 20 and 21 do not. Two clusters
    // each, so that a read of the first cluster alone would show.
    std::memset(v.device.bytes.data() + 8 * 4096, 0x5A, 2 * 4096);
    std::memset(v.device.bytes.data() + 20 * 4096, 0x11, 2 * 4096);
    std::vector<uint8_t> buffer(2 * 4096);
    bool valid = false;
    EXPECT_EQ(v.fs->ReadAndRepairSelfChecksumBlock(nullptr, LcnTuple{{8, 0, 0, 0}}, 2,
                                                   buffer.data(), CheckFirstByte, nullptr, &valid),
              api::kOk);
    EXPECT_TRUE(valid);
    EXPECT_EQ(buffer[8191], 0x5A);
    EXPECT_EQ(v.fs->ReadAndRepairSelfChecksumBlock(nullptr, LcnTuple{{20, 0, 0, 0}}, 2,
                                                   buffer.data(), CheckFirstByte, nullptr, &valid),
              api::kOk);
    // The status and the flag say different things: the read itself worked, so the status is
    // success, and just the flag tells that the content was rejected. A caller has to look at
    // both.
    EXPECT_FALSE(valid);
    // The rejected 0x11 bytes are gone from the whole buffer, so a caller that goes on regardless
    // does not take them for data.
    EXPECT_EQ(buffer, std::vector<uint8_t>(2 * 4096, 0xEF));
    // Past the volume: the read's status, the buffer filled.
    valid = true;
    // Clusters 63 and 64 are asked of a volume whose last cluster is 63, so the volume's own bound
    // refuses the read. The flag was set to true beforehand to show that it is cleared on this
    // path too.
    EXPECT_EQ(v.fs->ReadAndRepairSelfChecksumBlock(nullptr, LcnTuple{{63, 0, 0, 0}}, 2,
                                                   buffer.data(), CheckFirstByte, nullptr, &valid),
              api::kErrInvalid);
    EXPECT_FALSE(valid);
    EXPECT_EQ(buffer[0], 0xEF);
}

TEST(Refs3VolumeSelfChecksum, MaskOutRecentlyDeallocatedChangesNothing) {
    BareVolume v(64 * 4096);
    // 0x33 has both set and clear bits in each byte, so setting bits and clearing them would both
    // show.
    std::vector<uint8_t> bitmap(16, 0x33);
    const RANGE ranges[2] = {{0, 8}, {20, 4}};
    v.fs->MaskOutRecentlyDeallocated(nullptr, ranges, 2, bitmap.data(), bitmap.size());
    EXPECT_EQ(bitmap, std::vector<uint8_t>(16, 0x33));
}

// ---- least forms: free ranges and reservations ----

TEST(Refs3VolumeSpace, IsRangeFreeAsksAllocatedAndRecentlyFreed) {
    Volume v;
    ASSERT_TRUE(v.ok());
    v.allocator->MarkAllocated(100, 10);
    const RANGE freed = {200, 4};
    // Marked first so that the free has something to release. Clusters 200 to 203 then count as
    // recently freed until the allocator's checkpoint, and are not yet free for the query.
    v.allocator->MarkAllocated(200, 4);
    ASSERT_EQ(v.allocator->FreeLcns(nullptr, &freed, 1, 0, nullptr, nullptr), api::kOk);
    struct Case {
        RANGE range;
        api::Result status;
        bool free;
    };
    // The ranges test the edges. 95 to 100 touches the first allocated cluster, 109 is the last
    // and 110 the first one past it; 198 to 200 touches the first freed cluster and 204 is just
    // past the last. 2040 + 100 runs past the 2048 clusters and is an error, not merely "not
    // free".
    const Case cases[] = {
        {{300, 50}, api::kOk, true},
        {{95, 6}, api::kOk, false},
        {{109, 1}, api::kOk, false},
        {{110, 5}, api::kOk, true},
        {{198, 3}, api::kOk, false},
        {{204, 10}, api::kOk, true},
        {{2040, 100}, api::kNtInvalidParameter, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.range.Start);
        // Starts as the opposite of the expected answer, so a call that leaves the result unset
        // fails the test, also in the row that returns an error.
        bool isFree = !c.free;
        EXPECT_EQ(v.fs->IsRangeFree(nullptr, c.range, &isFree, 0), c.status);
        EXPECT_EQ(isFree, c.free);
    }
    // After a checkpoint the freed clusters are free.
    v.allocator->Checkpoint();
    bool isFree = false;
    EXPECT_EQ(v.fs->IsRangeFree(nullptr, RANGE{198, 3}, &isFree, 0), api::kOk);
    EXPECT_TRUE(isFree);
}

TEST(Refs3VolumeSpace, StorageTiersOfAOneTierVolume) {
    Volume v;
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(v.fs->GetDefaultMaxReservedContainerCount(v.ctx, nullptr), 2u);
    EXPECT_EQ(v.fs->GetStorageTierForRange(v.ctx, RANGE{100, 4}), v.fs->GetDefaultTier());
}

TEST(Refs3VolumeSpace, ReservationsGrantShrinkAndRefuse) {
    Volume v;  // 2048 clusters, 16 kept by the kit
    ASSERT_TRUE(v.ok());
    const uint64_t freeCount = v.allocator->GetFreeClusterCount();
    ASSERT_EQ(freeCount, 2048u - 16u);
    // Here granted is what the amount holds after the call: the grant on success, the unchanged
    // request on a refusal. With keep the request is met in full or refused; without it, it may
    // shrink to what is free. 2037 asked of 2032 free, with 10 frees to come, reports a full log
    // rather than a full disk.
    struct Case {
        const char* what;
        uint64_t asked;
        bool keep;
        bool pageGranular;
        uint64_t pendingFrees;
        api::Result status;
        uint64_t granted;
    };
    const Case cases[] = {
        {"fits", 100, true, false, 0, api::kOk, 100},
        {"all of it", freeCount, true, false, 0, api::kOk, freeCount},
        {"too much, kept", freeCount + 1, true, false, 0, api::kNtDiskFull, freeCount + 1},
        {"too much, shrunk", freeCount + 9, false, false, 0, api::kOk, freeCount},
        {"page-granular rounds down", 4097, false, true, 0, api::kOk, (freeCount) & ~uint64_t{3}},
        {"frees to come: log full", freeCount + 5, true, false, 10, api::kNtLogFull, freeCount + 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The counters belong to the volume and last from row to row, so they are reset; otherwise
        // the pending frees of one row would change the status of the next.
        v.fs->Reservations() = SmsVolumeReservations{};
        v.fs->Reservations().PendingFrees = c.pendingFrees;
        SmsReservationRecord record = {};
        // Passed in as the request and changed to the grant, so it has to be a copy: the table's
        // rows are const.
        uint64_t amount = c.asked;
        EXPECT_EQ(v.fs->ReserveForFailableOperationSlow(nullptr, amount, c.keep, &record,
                                                        c.pageGranular, false),
                  c.status);
        EXPECT_EQ(amount, c.granted);
        if (c.status != api::kOk) {
            // A refusal must leave no trace, neither a granted flag in the record nor an amount
            // held by operations, since there is nothing to undo.
            EXPECT_EQ(record.Flags, 0u);
            EXPECT_EQ(v.fs->Reservations().ByOperations, 0u);
            continue;
        }
        EXPECT_EQ(record.Amount, c.granted);
        EXPECT_EQ(record.Flags, kRefs3ResrvGranted);
        EXPECT_EQ(v.fs->Reservations().ByOperations, c.granted);
        // Undoing the grant gives it back and clears the flags.
        v.fs->ProcessReservationUndo(&record);
        EXPECT_EQ(v.fs->Reservations().ByOperations, 0u);
        EXPECT_EQ(record.Flags, 0u);
    }

    // From the medium allocator's own reserve: what it holds back is not
    // counted against the request, and the grant comes off it.
    v.fs->Reservations() = SmsVolumeReservations{};
    v.allocator->ReservedClusterCount() = 500;
    {
        SmsReservationRecord record = {};
        // 200 come out of the allocator's 500 and leave 300. The second flag in the record tells
        // the undo to put them back there, which brings the reserve to 500 again.
        uint64_t amount = 200;
        EXPECT_EQ(
            v.fs->ReserveForFailableOperationSlow(nullptr, amount, true, &record, false, true),
            api::kOk);
        EXPECT_EQ(record.Flags, kRefs3ResrvGranted | kRefs3ResrvAddAllocator);
        EXPECT_EQ(v.allocator->ReservedClusterCount(), 300u);
        EXPECT_TRUE(v.allocator->SummaryChanged());
        v.fs->ProcessReservationUndo(&record);
        EXPECT_EQ(v.allocator->ReservedClusterCount(), 500u);
        EXPECT_EQ(v.fs->Reservations().ByOperations, 0u);
        // Without the flag the allocator's reserve is not there to take.
        amount = freeCount - 499;
        EXPECT_EQ(
            v.fs->ReserveForFailableOperationSlow(nullptr, amount, true, &record, false, false),
            api::kNtDiskFull);
        // Cleared because the amounts below are worked out from the full free count.
        v.allocator->ReservedClusterCount() = 0;
    }

    // Short of space: a context may draw on a global reserve, or refuse at
    // once.
    struct Fallback {
        const char* what;
        uint32_t ctxFlags;
        api::Result status;
        uint64_t firstLeft;
        uint64_t secondLeft;
        bool lent;  // the grant counts as a loan of the second reserve
    };
    // The last row sets the flag of the first reserve together with the one that refuses at once:
    // the refusal wins and neither reserve is touched.
    const Fallback fallbacks[] = {
        {"none", 0, api::kNtDiskFull, 100, 100, false},
        {"first reserve", 0x80000, api::kOk, 100 - 50, 100, false},
        {"second reserve", 0x100000, api::kOk, 100, 100 - 50, true},
        {"no fallback", 0x1000000 | 0x80000, api::kNtDiskFull, 100, 100, false},
    };
    for (const Fallback& f : fallbacks) {
        SCOPED_TRACE(f.what);
        v.fs->Reservations() = SmsVolumeReservations{};
        SmsVolumeReservations& r = v.fs->Reservations();
        r.FirstTarget = r.FirstHeld = 100;
        r.SecondTarget = r.SecondHeld = 100;
        // The context is shared by the rows and is used by the volume afterwards. Without the
        // restore the flags would pile up, and the row for the second reserve would still allow
        // the first.
        const uint32_t saved = v.ctx->Flags;
        v.ctx->Flags |= f.ctxFlags;
        SmsReservationRecord record = {};
        // The two reserves hold 200 of the 2032 free clusters, so 1832 are open and 1882 are
        // asked. The missing 50 come off one reserve, which is left with 50 of its 100.
        uint64_t amount = freeCount - 200 + 50;  // 50 more than is free of the reserves
        EXPECT_EQ(v.fs->ReserveForFailableOperationSlow(v.ctx, amount, true, &record, false, false),
                  f.status);
        v.ctx->Flags = saved;
        EXPECT_EQ(r.FirstHeld, f.firstLeft);
        EXPECT_EQ(r.SecondHeld, f.secondLeft);
        // The loan is booked at the full amount of 1882, not at the 50 clusters that were missing.
        EXPECT_EQ(r.SecondLoans, f.lent ? amount : 0u);
        EXPECT_EQ(record.Amount, f.status == api::kOk ? amount : 0u);
    }

    // A grant larger than what operations hold takes the shortfall off the
    // spare free count.
    v.fs->Reservations() = SmsVolumeReservations{};
    v.fs->Reservations().ByOperations = 10;
    v.fs->Reservations().SpareFree = 100;
    // Built by hand to get a grant that is larger than the 10 held by operations. Undoing 30 takes
    // those 10 and stops at zero instead of wrapping, and the other 20 come off the spare count:
    // 100 - 20 = 80.
    SmsReservationRecord record = {30, kRefs3ResrvGranted};
    v.fs->ProcessReservationUndo(&record);
    EXPECT_EQ(v.fs->Reservations().ByOperations, 0u);
    EXPECT_EQ(v.fs->Reservations().SpareFree, 80u);
}

}  // namespace
