// Superblocks and checkpoint records: the layout a new volume gets, which
// of three superblock copies and two checkpoint records a mount takes, what
// it repairs, and what it keeps of the record.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "vozd/src/refs/refs3/refs3_superblock.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"
#include "vozd/src/refs/refs3/tests/refs3_kit.h"

namespace {

using namespace VOZD;
using refs3_test::Backing;
using refs3_test::Volume;
using refs3_test::VolumeOptions;

// Hand-builds superblock copies and checkpoint records byte by byte on a test volume, runs the
// file system's own read, create and format calls over them, and compares status, getters and the
// clusters written. WriteSuper and BuildRecord fill a cluster, have the file system stamp its self
// checksum, and only then damage a byte if asked, so a broken block differs from a good one in
// nothing but that byte. SelectRecord then drives the mount steps in their required order:
// superblock, record buffer, record. The device's list of written spans is shared state: a test
// notes its length before a call and looks only at the entries added after it. Offsets are raw
// numbers so that the disk layout is checked independently of the struct declarations.
uint32_t Le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
// The low word comes first, so bytes 40 00 00 00 03 00 00 00 give 0x0000000300000040.
uint64_t Le64(const uint8_t* p) {
    return uint64_t(Le32(p)) | uint64_t(Le32(p + 4)) << 32;
}
// Copies the value in host byte order, so it pairs with Le32 only on a little-endian host. memcpy
// also allows any alignment of p, which the list entries at 0x94 + 4 * i need when a 64-bit
// neighbour follows.
void Put32(uint8_t* p, uint32_t v) {
    std::memcpy(p, &v, 4);
}
void Put64(uint8_t* p, uint64_t v) {
    std::memcpy(p, &v, 8);
}

// As little-endian words the XOR of this GUID is 0x10000000, not 0, so it does not run into the
// special case that VolumeSignature tests.
constexpr uint8_t kGuid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// A 64 MiB volume (the smallest whole region) of the given cluster size.
VolumeOptions Options64(uint32_t clusterSize, Backing backing = Backing::Memory) {
    VolumeOptions o;
    o.clusterSize = clusterSize;
    // 16384 clusters at 4 KiB and 1024 at 64 KiB. The checkpoint places used below (100 to 216)
    // fit between the first copy at 30 and the copies at the end for both sizes.
    o.clusters = (uint64_t{64} << 20) / clusterSize;
    o.backing = backing;
    return o;
}

// One superblock copy at `cluster`, self-checksummed unless `breakSum`.
void WriteSuper(Volume& v, uint64_t cluster, uint64_t sequence, uint64_t c1, uint64_t c2,
                uint32_t count = 2, bool breakSum = false) {
    std::vector<uint8_t> block(v.options.clusterSize, 0);
    auto* sb = reinterpret_cast<SmsSuperBlock*>(block.data());
    // The tuple names the cluster the block is meant for. It goes into the header and into the
    // checksum call, which ties the copy to its place.
    const LcnTuple tuple = {{cluster, 0, 0, 0}};
    v.fs->FormatPageHeader(&sb->Header, tuple, kRefs3SignatureSuperBlock, nullptr);
    std::memcpy(sb->VolumeGuid, kGuid, 16);
    sb->Sequence = sequence;
    // The checkpoint list holds two 8-byte clusters, 0xC0 to 0xD0, and the self reference follows
    // directly, ending at 0xD0 + 0x68 = 0x138.
    sb->CheckpointListOffset = 0xC0;
    // Both cluster slots are filled whatever `count` says, so a count of 1 or 3 is the only thing
    // wrong with such a copy.
    sb->CheckpointCount = count;
    sb->SelfReferenceOffset = 0xD0;
    sb->SelfReferenceLength = 0x68;
    sb->CheckpointClusters[0] = c1;
    sb->CheckpointClusters[1] = c2;
    // The last argument false computes and stores the checksum, true verifies it. This has to come
    // after every field is set, since a later change would no longer match. ASSERT_EQ returns from
    // the function on failure, which is why this helper returns void.
    ASSERT_EQ(v.fs->ComputeOrVerifySelfChecksumBlock(v.ctx, block.data(), uint32_t(block.size()),
                                                     tuple, 0xD0, 0x68, false),
              api::kOk);
    // Byte 0x200 lies in the zero area behind the self reference, so header and fields stay right
    // and only the checksum can reject the copy.
    if (breakSum) {
        block[0x200] ^= 0x5A;
    }
    v.WriteBytes(cluster * v.options.clusterSize, block.data(), block.size());
}

// The defaults describe a record that a mount accepts; a test changes just the member whose effect
// it wants to see.
struct RecordShape {
    uint64_t sequence = 1;
    uint32_t references = 13;
    uint16_t readerVersion = 0;
    bool misalignReference = false;
    bool breakSum = false;
    std::vector<uint8_t> restart;  // log restart data
};

// A checkpoint record filling one cluster at `cluster`; reference i holds
// the tuple {1000 + i} and eight checksum bytes of value i.
std::vector<uint8_t> BuildRecord(Volume& v, uint64_t cluster, const RecordShape& shape) {
    std::vector<uint8_t> rec(v.options.clusterSize, 0);
    const LcnTuple tuple = {{cluster, 0, 0, 0}};
    v.fs->FormatPageHeader(reinterpret_cast<SmsPageHeader*>(rec.data()), tuple,
                           kRefs3SignatureCheckpoint, nullptr);
    Put64(rec.data() + 0x10, shape.sequence);
    rec[0x50] = uint8_t(shape.readerVersion);
    rec[0x51] = uint8_t(shape.readerVersion >> 8);
    const uint32_t count = shape.references;
    // The list ends at 0x94 + 4 * count; this rounds that up to a multiple of 8 and adds 8 more.
    // For 13 references the list ends at 0xC8 and self is 0xD0; for 15 it ends at 0xD0 and self is
    // 0xD8.
    const uint32_t self = (4 * count + 163) & ~7u;
    Put32(rec.data() + 0x58, self);
    Put32(rec.data() + 0x5C, 0x68);
    // 0x68 and 0x70 come back through GetRestartClock and GetOldestLsn. Their values differ from
    // each other and from zero, so a mixed-up or unread field shows.
    Put64(rec.data() + 0x68, 0x1122334455667788ull);
    Put64(rec.data() + 0x70, 0x0000000300000040ull);
    Put32(rec.data() + 0x90, count);
    // References follow the self reference in steps of 0x68. With 13 of them the first is at 0x138
    // and the last ends at 0x680.
    uint32_t at = self + 0x68;
    for (uint32_t i = 0; i < count; ++i) {
        // Only the list entry is moved by 4; the reference itself is still written at `at`.
        // Reference 3 of 13 is at 624 and its entry then says 628, which is no multiple of 8.
        Put32(rec.data() + 0x94 + 4 * i, at + (shape.misalignReference && i == 3 ? 4 : 0));
        Put64(rec.data() + at, 1000 + i);
        // The checksum descriptor follows the 32-byte tuple: kind at +2, then the distance 8 from
        // the descriptor to the checksum bytes, then their length. The used part of a reference is
        // therefore 32 + 8 + 8 = 48 bytes.
        rec[at + 32 + 2] = 2;
        rec[at + 32 + 3] = 8;
        Put32(rec.data() + at + 36, 8);
        std::memset(rec.data() + at + 40, int(i), 8);
        at += 0x68;
    }
    // Without restart data both the offset at 0x88 and the length at 0x8C stay 0, which a mount
    // reports through option bit 0x20000000.
    if (!shape.restart.empty()) {
        Put32(rec.data() + 0x88, at);
        Put32(rec.data() + 0x8C, uint32_t(shape.restart.size()));
        std::memcpy(rec.data() + at, shape.restart.data(), shape.restart.size());
    }
    // EXPECT_EQ and not ASSERT_EQ, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_EQ(v.fs->ComputeOrVerifySelfChecksumBlock(v.ctx, rec.data(), uint32_t(rec.size()), tuple,
                                                     self, 0x68, false),
              api::kOk);
    // 13 references end at 0x680, so without restart data 0x900 is padding, and the flipped bit
    // leaves the layout valid while the checksum fails.
    if (shape.breakSum) {
        rec[0x900] ^= 1;
    }
    return rec;
}

void WriteRecord(Volume& v, uint64_t cluster, const RecordShape& shape) {
    const std::vector<uint8_t> rec = BuildRecord(v, cluster, shape);
    v.WriteBytes(cluster * v.options.clusterSize, rec.data(), rec.size());
}

// What Start does up to the choice of the record.
Result SelectRecord(Volume& v) {
    Result status = v.fs->ReadSuperBlock(v.ctx);
    if (status == api::kOk && v.fs->GetCheckpointRecord() == nullptr) {
        status = v.fs->PrepareCheckpointRecord();
    }
    return status == api::kOk ? v.fs->ReadLatestCheckpoint(v.ctx) : status;
}

// Maps each span recorded since index `from` to the cluster its first byte lies in. A span over
// several clusters counts only for its first one, and repeated writes to one cluster fold into a
// single entry.
std::set<uint64_t> ClustersWritten(const Volume& v, size_t from) {
    std::set<uint64_t> out;
    for (size_t i = from; i < v.device->spans.size(); ++i) {
        out.insert(v.device->spans[i].first / v.options.clusterSize);
    }
    return out;
}

TEST(MountSuperBlock, CreatedLayoutAndPlaces) {
    // 1 GiB: 4 KiB clusters put the checkpoints at 2656 and 31488, 64 KiB
    // clusters at 199 and 1997; copies at 30, N - 2, N - 3.
    struct Case {
        uint32_t clusterSize;
        uint64_t c1, c2;
    };
    for (const Case& c : {Case{4096, 2656, 31488}, Case{65536, 199, 1997}}) {
        SCOPED_TRACE(c.clusterSize);
        VolumeOptions o;
        o.clusterSize = c.clusterSize;
        o.clusters = (uint64_t{1} << 30) / c.clusterSize;
        o.backing = Backing::File;
        Volume v(o);
        ASSERT_TRUE(v.ok());
        const uint64_t n = o.clusters;
        const size_t before = v.device->spans.size();
        ASSERT_EQ(v.fs->CreateSuperBlock(v.ctx, kGuid), api::kOk);
        EXPECT_EQ(v.fs->GetCheckpointLocationCluster(0), c.c1);
        EXPECT_EQ(v.fs->GetCheckpointLocationCluster(1), c.c2);
        // Equality with the whole set also proves that nothing else was touched. It includes both
        // checkpoint clusters, so creating the superblock writes there too.
        EXPECT_EQ(ClustersWritten(v, before), (std::set<uint64_t>{30, n - 3, n - 2, c.c1, c.c2}));
        for (const uint64_t cluster : {uint64_t{30}, n - 2, n - 3}) {
            SCOPED_TRACE(cluster);
            const std::vector<uint8_t> b = v.ReadClusters(cluster, 1);
            ASSERT_EQ(b.size(), c.clusterSize);
            EXPECT_EQ(Le32(&b[0]), 0x42505553u);  // "SUPB"
            EXPECT_EQ(b[4], 2);
            EXPECT_EQ(Le32(&b[0x0C]), v.fs->GetVolumeSignature());
            EXPECT_EQ(Le64(&b[0x20]), cluster);
            // The OR is 0 only if the other three tuple entries are all 0: a superblock takes a
            // single cluster.
            EXPECT_EQ(Le64(&b[0x28]) | Le64(&b[0x30]) | Le64(&b[0x38]), 0u);
            EXPECT_EQ(std::memcmp(&b[0x50], kGuid, 16), 0);
            EXPECT_EQ(Le64(&b[0x68]), 1u);
            EXPECT_EQ(Le32(&b[0x70]), 0xC0u);
            EXPECT_EQ(Le32(&b[0x74]), 2u);
            EXPECT_EQ(Le32(&b[0x78]), 0xD0u);
            EXPECT_EQ(Le32(&b[0x7C]), 0x68u);
            EXPECT_EQ(Le64(&b[0xC0]), c.c1);
            EXPECT_EQ(Le64(&b[0xC8]), c.c2);
            EXPECT_EQ(Le64(&b[0xD0]), cluster);  // the self reference's first cluster
            // The self checksum: kind 1 (CRC-32C per 4 KiB) or 2 (CRC-64).
            EXPECT_EQ(b[0xD0 + 0x22], c.clusterSize == 4096 ? 1 : 2);
            // The checksum call takes a writable buffer, so it gets a copy and `b` stays as read
            // for the checks below.
            std::vector<uint8_t> copy = b;
            const LcnTuple tuple = {{cluster, 0, 0, 0}};
            EXPECT_EQ(v.fs->ComputeOrVerifySelfChecksumBlock(
                          v.ctx, copy.data(), uint32_t(copy.size()), tuple, 0xD0, 0x68, true),
                      api::kOk);
            // 0x138 is the end of the self reference (0xD0 + 0x68); the rest of the cluster must
            // be zero.
            for (size_t i = 0x138; i < b.size(); ++i) {
                ASSERT_EQ(b[i], 0) << i;
            }
        }
    }
}

// The signature is the XOR of the GUID's four 32-bit words, with 0 replaced by 1. In the first
// case 0x11111111 ^ 0x22222222 = 0x33333333, then 0x77777777, then 0xFFFFFFFF.
TEST(MountSuperBlock, VolumeSignature) {
    struct Case {
        uint32_t w[4];
        uint32_t expected;
    };
    const Case cases[] = {
        {{0x11111111, 0x22222222, 0x44444444, 0x88888888}, 0xFFFFFFFF},
        {{0x01020304, 0, 0, 0}, 0x01020304},
        // w0 = w1 ^ w2 ^ w3: the XOR is 0, the signature 1.
        {{0x0F0F0000 ^ 0x00F0F000 ^ 0x12345678, 0x0F0F0000, 0x00F0F000, 0x12345678}, 1},
        {{0, 0, 0, 0}, 1},
    };
    for (const Case& c : cases) {
        uint8_t guid[16];
        std::memcpy(guid, c.w, 16);
        EXPECT_EQ(CFileSystemRefs::CalculateVolumeSignature(guid), c.expected);
    }
}

TEST(MountSuperBlock, CopySelection) {
    // Copies 0, 1, 2 sit at 30, N - 2, N - 3 and name checkpoints 100 + 8i
    // and 200 + 8i, so the chosen copy shows in the locations.
    struct Case {
        const char* name;
        bool valid[3];
        uint64_t sequence[3];
        bool readOnly;
        Result status;
        int chosen;
        std::set<int> rewritten;
    };
    // The highest valid sequence wins and the earliest copy wins a tie. Agreement means three
    // valid copies with one sequence; their contents are not compared, as "all agree" names
    // different checkpoints and still writes nothing. Otherwise both other copies are rewritten,
    // even a valid one with an equal sequence: 4, broken, 4 takes copy 0 and rewrites 1 and 2.
    const Case cases[] = {
        {"all agree", {true, true, true}, {5, 5, 5}, false, api::kOk, 0, {}},
        {"only the third", {false, false, true}, {1, 1, 1}, false, api::kOk, 2, {0, 1}},
        {"highest wins", {true, true, true}, {3, 7, 5}, false, api::kOk, 1, {0, 2}},
        {"first and third agree", {true, false, true}, {4, 4, 4}, false, api::kOk, 0, {1, 2}},
        {"later equal does not replace", {true, true, true}, {6, 6, 2}, false, api::kOk, 0, {1, 2}},
        {"read-only repairs nothing", {false, true, true}, {1, 2, 9}, true, api::kOk, 2, {}},
        {"none valid", {false, false, false}, {1, 1, 1}, false, api::kNtDiskCorrupt, -1, {}},
    };
    for (const uint32_t clusterSize : {4096u, 65536u}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " " + std::to_string(clusterSize));
            Volume v(Options64(clusterSize));
            ASSERT_TRUE(v.ok());
            const uint64_t n = v.fs->GetClusterCount();
            const uint64_t at[3] = {30, n - 2, n - 3};
            for (int i = 0; i < 3; ++i) {
                WriteSuper(v, at[i], c.sequence[i], 100 + 8 * i, 200 + 8 * i, 2, !c.valid[i]);
            }
            v.fs->SetReadOnlyMount(c.readOnly);
            // Noted after the copies are laid down, so that only writes made by ReadSuperBlock
            // itself are counted.
            const size_t before = v.device->spans.size();
            ASSERT_EQ(v.fs->ReadSuperBlock(v.ctx), c.status);
            // With no valid copy there is no image to repair from, so nothing may be written and
            // the locations mean nothing.
            if (c.chosen < 0) {
                EXPECT_EQ(v.device->spans.size(), before);
                continue;
            }
            EXPECT_EQ(v.fs->GetCheckpointLocationCluster(0), 100u + 8 * c.chosen);
            EXPECT_EQ(v.fs->GetCheckpointLocationCluster(1), 200u + 8 * c.chosen);
            EXPECT_EQ(v.fs->GetCheckpointLocationClusters(0), 1u);
            EXPECT_EQ(v.fs->GetVolumeSignature(), CFileSystemRefs::CalculateVolumeSignature(kGuid));
            std::set<uint64_t> expected;
            for (const int i : c.rewritten) {
                expected.insert(at[i]);
            }
            EXPECT_EQ(ClustersWritten(v, before), expected);
            if (c.rewritten.empty()) {
                continue;
            }
            // The repaired copies carry their own tuple and the chosen image:
            // a second read finds all three agreeing and writes nothing.
            for (const int i : c.rewritten) {
                const std::vector<uint8_t> b = v.ReadClusters(at[i], 1);
                EXPECT_EQ(Le64(&b[0x20]), at[i]);
                EXPECT_EQ(Le64(&b[0xC0]), 100u + 8 * c.chosen);
            }
            const size_t again = v.device->spans.size();
            ASSERT_EQ(v.fs->ReadSuperBlock(v.ctx), api::kOk);
            EXPECT_EQ(v.device->spans.size(), again);
        }
    }
}

// Only the copy at N - 3 exists, so the mount tries to repair the two others. Both writes are
// refused, yet the call still succeeds with the locations of the good copy.
TEST(MountSuperBlock, RepairThatCannotBeWrittenDoesNotStopTheMount) {
    Volume v(Options64(4096));
    ASSERT_TRUE(v.ok());
    const uint64_t n = v.fs->GetClusterCount();
    WriteSuper(v, n - 3, 4, 100, 200);
    v.device->allowed = v.device->writes;  // every write from here fails
    ASSERT_EQ(v.fs->ReadSuperBlock(v.ctx), api::kOk);
    EXPECT_EQ(v.fs->GetCheckpointLocationCluster(0), 100u);
    EXPECT_EQ(v.device->refused, 2);
}

TEST(MountSuperBlock, CopyFieldsOutOfBounds) {
    // Each copy breaks one rule (the checksum still matches): none is used.
    struct Case {
        const char* name;
        uint64_t c1, c2;
        uint32_t count;
    };
    // This volume only supplies the cluster count, 16384, which the case table needs before the
    // volumes under test exist.
    Volume probe(Options64(4096));
    ASSERT_TRUE(probe.ok());
    const uint64_t n = probe.fs->GetClusterCount();
    const Case cases[] = {
        {"checkpoint below 31", 30, 200, 2},
        {"checkpoint past N - 3", 100, n - 2, 2},
        {"three checkpoints", 100, 200, 3},
        {"one checkpoint", 100, 200, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Volume v(Options64(4096));
        ASSERT_TRUE(v.ok());
        // All three places get the same bad field, so no good copy can stand in and hide that the
        // rule was not applied.
        for (const uint64_t at : {uint64_t{30}, n - 2, n - 3}) {
            WriteSuper(v, at, 1, c.c1, c.c2, c.count);
        }
        EXPECT_EQ(v.fs->ReadSuperBlock(v.ctx), api::kNtDiskCorrupt);
    }
    // A copy written for another cluster does not validate where it lies.
    Volume v(Options64(4096));
    ASSERT_TRUE(v.ok());
    WriteSuper(v, 30, 1, 100, 200);
    const std::vector<uint8_t> first = v.ReadClusters(30, 1);
    // The bytes are unchanged and only their place differs. Cluster 30 must be zeroed last, after
    // it has been read, or the one copy in its right place would let the mount succeed.
    v.WriteBytes((n - 2) * 4096, first.data(), first.size());
    v.WriteBytes((n - 3) * 4096, first.data(), first.size());
    std::vector<uint8_t> zero(4096, 0);
    v.WriteBytes(30 * 4096, zero.data(), zero.size());
    EXPECT_EQ(v.fs->ReadSuperBlock(v.ctx), api::kNtDiskCorrupt);
}

// A mounted volume's Start over hand-made superblocks naming the records
// at 100 and 200.
struct RecordCase {
    const char* name;
    bool present[2];
    RecordShape shape[2];
    Result status;
    int chosen;  // location whose record is kept; -1 none
};

TEST(MountCheckpoint, RecordSelection) {
    RecordShape bad;
    bad.breakSum = true;
    RecordShape four;
    four.references = 4;
    RecordShape misaligned;
    misaligned.misalignReference = true;
    RecordShape newer;
    newer.sequence = 9;
    RecordShape older;
    older.sequence = 8;
    RecordShape reader;
    reader.readerVersion = 1;
    const RecordShape plain;
    // The higher sequence wins and location 0 wins a tie; a record with a bad checksum or layout
    // is passed over. The last case is different: location 0 is chosen first, and its reader
    // version then fails the mount, although location 1 holds a plain record that would have been
    // accepted.
    const RecordCase cases[] = {
        {"same sequence: location 0", {true, true}, {plain, plain}, api::kOk, 0},
        {"location 1 newer", {true, true}, {older, newer}, api::kOk, 1},
        {"location 0 newer", {true, true}, {newer, older}, api::kOk, 0},
        {"location 0 broken", {true, true}, {bad, plain}, api::kOk, 1},
        {"location 1 broken", {true, true}, {newer, bad}, api::kOk, 0},
        {"only location 1", {false, true}, {plain, plain}, api::kOk, 1},
        {"neither", {false, false}, {plain, plain}, api::kNtDiskCorrupt, -1},
        {"four references", {true, false}, {four, plain}, api::kNtDiskCorrupt, -1},
        {"reference not a multiple of 8",
         {true, false},
         {misaligned, plain},
         api::kNtDiskCorrupt,
         -1},
        {"newer reader needed", {true, true}, {reader, plain}, api::kNtUnrecognizedVolume, 0},
    };
    for (const uint32_t clusterSize : {4096u, 65536u}) {
        for (const RecordCase& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " " + std::to_string(clusterSize));
            Volume v(Options64(clusterSize));
            ASSERT_TRUE(v.ok());
            const uint64_t n = v.fs->GetClusterCount();
            for (const uint64_t at : {uint64_t{30}, n - 2, n - 3}) {
                WriteSuper(v, at, 1, 100, 200);
            }
            const uint64_t where[2] = {100, 200};
            for (int i = 0; i < 2; ++i) {
                // A record that is not present leaves its cluster as the new volume has it, with
                // no record there.
                if (c.present[i]) {
                    WriteRecord(v, where[i], c.shape[i]);
                }
            }
            v.fs->SetReadOnlyMount(true);
            const Result status = SelectRecord(v);
            EXPECT_EQ(status, c.status) << v.services.Lines();
            // This also skips the reader version case, whose `chosen` is 0 although the mount
            // fails.
            if (c.chosen < 0 || status != api::kOk) {
                continue;
            }
            // The next checkpoint goes to the other location (0 gives 1, 1 gives 0), so writing it
            // does not overwrite the record just mounted.
            EXPECT_EQ(v.fs->GetNextCheckpointIndex(), uint32_t(c.chosen ^ 1));
            EXPECT_EQ(v.fs->GetCheckpointSequence(), c.shape[c.chosen].sequence);
            EXPECT_EQ(v.fs->GetRestartClock(), 0x1122334455667788ull);
            EXPECT_EQ(v.fs->GetOldestLsn(), 0x0000000300000040ull);
            const std::vector<uint8_t> disk = v.ReadClusters(where[c.chosen], 1);
            // The kept record must equal the disk over the whole cluster, including its checksum
            // and padding.
            EXPECT_EQ(std::memcmp(v.fs->GetCheckpointRecord(), disk.data(), disk.size()), 0);
            EXPECT_EQ(v.fs->GetExtraReferenceCount(), 0u);
            EXPECT_NE(v.fs->GetVolumeOptions() & 0x20000000u, 0u);  // no restart data
        }
    }
}

// A record has 13 known references; those beyond it are extra and must be carried along. Here 15 -
// 13 = 2.
TEST(MountCheckpoint, ExtraReferencesAndRestartData) {
    Volume v(Options64(4096));
    ASSERT_TRUE(v.ok());
    const uint64_t n = v.fs->GetClusterCount();
    for (const uint64_t at : {uint64_t{30}, n - 2, n - 3}) {
        WriteSuper(v, at, 1, 100, 200);
    }
    RecordShape shape;
    shape.references = 15;
    shape.restart = {'r', 'e', 's', 't', 'a', 'r', 't'};
    WriteRecord(v, 100, shape);
    v.fs->SetReadOnlyMount(true);
    ASSERT_EQ(SelectRecord(v), api::kOk);
    const std::vector<uint8_t> disk = v.ReadClusters(100, 1);
    // The self reference of a 15-reference record sits at 0xD8.
    EXPECT_EQ(Le32(&disk[0x58]), 0xD8u);
    ASSERT_EQ(v.fs->GetExtraReferenceCount(), 2u);
    // References 13 and 14 survive unchanged into the next record.
    std::vector<uint8_t> next(v.fs->GetCheckpointRecordLength(), 0);
    // Formatted without restart data, so the new record can place its references elsewhere than
    // the old one. That is why the offsets below are looked up in each record's own list.
    ASSERT_EQ(v.fs->FormatCheckpointRecord(next.data(), nullptr, 0), api::kOk);
    ASSERT_EQ(Le32(&next[0x90]), 15u);
    for (uint32_t i = 13; i < 15; ++i) {
        const uint32_t was = Le32(&disk[0x94 + 4 * i]);
        const uint32_t now = Le32(&next[0x94 + 4 * i]);
        // Guards the comparison below, which reads 48 bytes from `now` and would run past the
        // buffer on a wrong offset.
        ASSERT_LE(now + 48, next.size());
        EXPECT_EQ(std::memcmp(&next[now], &disk[was], 48), 0) << i;
    }
    ASSERT_EQ(v.fs->GetRestartDataLength(), shape.restart.size());
    EXPECT_EQ(std::memcmp(v.fs->GetRestartData(), shape.restart.data(), shape.restart.size()), 0);
    EXPECT_EQ(v.fs->GetVolumeOptions() & 0x20000000u, 0u);
}

TEST(MountCheckpoint, LayoutRules) {
    // The reference list and the restart data inside the record.
    Volume v(Options64(4096));
    ASSERT_TRUE(v.ok());
    struct Case {
        const char* name;
        uint32_t field;
        uint32_t value;
        bool valid;
    };
    // The record built below has 13 references and 200 bytes of restart data at 0x680. At least 5
    // references are required. A count of 1024 fails because the list alone takes 4096 bytes,
    // besides starting at 0x94. 0xC8 is 0x94 + 4 * 13, the first byte behind the list, and is
    // refused too. A reference at 4064 leaves 32 bytes, room for the tuple but not the checksum.
    // Restart data at 4000 would end at 4200.
    const Case cases[] = {
        {"as built", 0, 0, true},
        {"count 5", 0x90, 5, true},
        {"count 4", 0x90, 4, false},
        {"count past the record", 0x90, 4096 / 4 + 1, false},
        {"count fills the record", 0x90, 4096 / 4, false},
        {"reference before the list's end", 0x94, 0xC8, false},
        {"reference past the end", 0x94 + 4, 4096 - 32, false},
        {"restart data past the end", 0x88, 4000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordShape shape;
        shape.restart = std::vector<uint8_t>(200, 7);
        std::vector<uint8_t> rec = BuildRecord(v, 100, shape);
        if (c.field != 0) {
            // Patching comes after the checksum was stamped and it is not renewed. "count 5" still
            // passes, so the layout check does not depend on the checksum. Field 0 means no patch.
            Put32(rec.data() + c.field, c.value);
        }
        EXPECT_EQ(Refs3CheckpointRecordLayoutValid(rec.data(), uint32_t(rec.size())), c.valid);
    }
}

// Reads of one byte range fail; everything else passes to the kit's device.
class FailingReads : public api::IDeviceRWBlock {
public:
    FailingReads(api::IDeviceRWBlock* inner, uint64_t from, uint64_t to)
        : m_inner(inner), m_from(from), m_to(to) {}
    bool IsReadOnly() const override { return m_inner->IsReadOnly(); }
    uint32_t GetSectorSize() const override { return m_inner->GetSectorSize(); }
    uint64_t GetNumberOfBytes() const override { return m_inner->GetNumberOfBytes(); }
    api::Result DiscardRange(const uint64_t& o, const uint64_t& l) override {
        return m_inner->DiscardRange(o, l);
    }
    api::Result ReadBytes(const uint64_t& offset, void* buffer, size_t length,
                          uint32_t flags) override {
        // Overlap of two half-open ranges: one shared byte is enough to fail the read. For 409600
        // to 413696, a 4096-byte read at 405504 ends at the border and passes, while an 8192-byte
        // read from there fails.
        if (offset < m_to && offset + length > m_from) {
            return api::kErrRead;
        }
        return m_inner->ReadBytes(offset, buffer, length, flags);
    }
    api::Result WriteBytes(const uint64_t& offset, const void* buffer, size_t length,
                           uint32_t flags) override {
        return m_inner->WriteBytes(offset, buffer, length, flags);
    }
    api::Result Flush(uint32_t flags) override { return m_inner->Flush(flags); }
    api::Result IoControl(size_t code, const void* in, size_t inLength, void* out, size_t outLength,
                          size_t* returned) override {
        return m_inner->IoControl(code, in, inLength, out, outLength, returned);
    }
    // Close and Destroy are not passed on: the wrapped device belongs to the Volume, which goes on
    // using it.
    api::Result Close() override { return api::kOk; }
    void Destroy() override {}

private:
    api::IDeviceRWBlock* m_inner;
    uint64_t m_from;
    uint64_t m_to;
};

TEST(MountCheckpoint, FirstLocationUnreadable) {
    // The second record is intact, yet the mount answers the read's status.
    Volume v(Options64(4096));
    ASSERT_TRUE(v.ok());
    const uint64_t n = v.fs->GetClusterCount();
    for (const uint64_t at : {uint64_t{30}, n - 2, n - 3}) {
        WriteSuper(v, at, 1, 100, 200);
    }
    WriteRecord(v, 100, RecordShape());
    WriteRecord(v, 200, RecordShape());
    // The range is exactly cluster 100, the first record. The superblocks and the record at 200
    // remain readable.
    FailingReads failing(v.device.get(), 100 * 4096, 101 * 4096);
    // Switches the file system to the failing device only after the blocks were written through
    // the volume's own one.
    ASSERT_EQ(v.fs->InitFromDevice(&failing, 4096, 0), api::kOk);
    v.fs->SetReadOnlyMount(true);
    // A read error is not treated like a bad record: with a broken checksum at location 0 the
    // mount falls back to location 1, but here it stops and returns the error.
    EXPECT_EQ(SelectRecord(v), api::kErrRead);
}

}  // namespace
