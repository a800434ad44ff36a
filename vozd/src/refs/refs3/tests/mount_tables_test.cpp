// What the mount reads from the volume tables: the verify block's row, the
// up-case table's rows, the storage tiers; and the framework's view of a
// 3.x volume object.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "vozd/src/refs/refs.h"
#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_failover.h"
#include "vozd/src/refs/refs3/refs3_rangemap.h"
#include "vozd/src/refs/refs3/refs3_schema.h"
#include "vozd/src/refs/refs3/refs3_superblock.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"
#include "vozd/src/refs/refs3/tests/refs3_started_kit.h"

namespace {

using namespace VOZD;
using refs3_test::StartedVolume;

// Lays out a verify row as two 8-byte numbers, first at offset 0 and count at offset 8. The first
// copy is unconditional, so length has to be at least 8; below 16 the count is left out and its
// bytes stay zero.
std::vector<uint8_t> Row(uint64_t first, uint64_t count, size_t length = 16) {
    std::vector<uint8_t> row(length, 0);
    std::memcpy(row.data(), &first, 8);
    if (length >= 16) {
        std::memcpy(row.data() + 8, &count, 8);
    }
    return row;
}

TEST(MountVerifyBlock, RowBounds) {
    // The row comes from disk: the count is small and the range inside the
    // volume, or the mount refuses it before allocating or writing.
    const uint64_t clusters = 16384;
    struct Case {
        const char* name;
        uint64_t first, count;
        size_t length;
        Result status;
    };
    // The last cluster of the volume is 16383. Starting there, count 1 ends exactly at 16384 and
    // passes, while count 2 ends one past it. The wrapping start is the largest 64-bit number:
    // adding 2 gives 1, so a bare first + count <= clusters test would let it through.
    const Case cases[] = {
        {"one cluster", 35, 1, 16, api::kOk},
        {"the last cluster", clusters - 1, 1, 16, api::kOk},
        {"longest", 100, kRefs3MaxVerifyClusters, 16, api::kOk},
        {"count 0", 35, 0, 16, api::kNtDiskCorrupt},
        {"count 0xFFFFFFFF", 35, 0xFFFFFFFF, 16, api::kNtDiskCorrupt},
        {"count past the bound", 35, kRefs3MaxVerifyClusters + 1, 16, api::kNtDiskCorrupt},
        {"past the volume", clusters - 1, 2, 16, api::kNtDiskCorrupt},
        {"start past the volume", clusters, 1, 16, api::kNtDiskCorrupt},
        {"start that wraps", ~uint64_t{0}, 2, 16, api::kNtDiskCorrupt},
        {"short row", 35, 1, 15, api::kNtDiskCorrupt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> row = Row(c.first, c.count, c.length);
        // Both outputs start at 7 so that a refused row can be seen to leave them untouched. No
        // accepted row starts at cluster 7, so a leftover value cannot pass for a result.
        uint64_t first = 7;
        uint32_t count = 7;
        EXPECT_EQ(
            Refs3CheckVerifyBlockRow(row.data(), uint32_t(row.size()), clusters, &first, &count),
            c.status);
        if (c.status == api::kOk) {
            EXPECT_EQ(first, c.first);
            EXPECT_EQ(count, c.count);
        } else {
            EXPECT_EQ(first, 7u);
            EXPECT_EQ(count, 7u);
        }
    }
}

TEST(MountVerifyBlock, RecordChecksum) {
    // sum = rotate-right-by-1(sum) + byte, from 0.
    const uint8_t bytes[] = {0x01, 0x02, 0x80};
    uint16_t sum = 0;
    // The shifts are done in int, so the cast back to 16 bits is what drops the bits that sum <<
    // 15 pushes above bit 15. In the second step 0x0001 rotates to 0x8000 and adding 2 gives
    // 0x8002; in the third 0x8002 rotates to 0x4001 and adding 0x80 gives 0x4081.
    sum = uint16_t(((sum >> 1) | (sum << 15)) + 0x01);  // 0x0001
    sum = uint16_t(((sum >> 1) | (sum << 15)) + 0x02);  // 0x8002
    sum = uint16_t(((sum >> 1) | (sum << 15)) + 0x80);  // 0x4081
    EXPECT_EQ(sum, 0x4081);
    EXPECT_EQ(Refs3VerifyChecksum(bytes, 3), 0x4081);
    EXPECT_EQ(Refs3VerifyChecksum(bytes, 0), 0);
}

struct UpcaseRow {
    uint32_t key;
    std::vector<uint8_t> data;
};

// Builds the table as keyed rows: key 0 the name, key 1 the unit count, and from key 2 on the
// table's bytes cut into slices. A count of 16 with slice 10 gives 32 bytes, so keys 2 to 5 hold
// 10, 10, 10 and 2 bytes. A non-zero adjust changes the bytes but not the count row, so the two
// disagree. The slice must not be 0, or the cutting loop would not advance.
std::vector<UpcaseRow> UpcaseRows(uint32_t count, uint32_t slice, int64_t adjust = 0) {
    std::vector<UpcaseRow> rows;
    rows.push_back(
        {0, std::vector<uint8_t>{'U', 'p', 'c', 'a', 's', 'e', ' ', 'T', 'a', 'b', 'l', 'e'}});
    std::vector<uint8_t> c(4);
    std::memcpy(c.data(), &count, 4);
    rows.push_back({1, c});
    std::vector<uint8_t> table(size_t(count) * 2);
    for (uint32_t i = 0; i < count; ++i) {
        // Only a to z are folded, by subtracting 32; every other unit maps to itself, which is
        // what lets the tests predict any entry.
        const uint16_t unit = uint16_t(i >= 'a' && i <= 'z' ? i - 32 : i);
        std::memcpy(&table[size_t(i) * 2], &unit, 2);
    }
    if (adjust < 0) {
        table.resize(table.size() - size_t(-adjust));
    } else {
        table.resize(table.size() + size_t(adjust), 0);
    }
    uint32_t key = 2;
    for (size_t at = 0; at < table.size(); at += slice) {
        const size_t n = std::min<size_t>(slice, table.size() - at);
        rows.push_back({key++, std::vector<uint8_t>(table.begin() + at, table.begin() + at + n)});
    }
    return rows;
}

// Feeds the rows in the order given and stops at the first one refused. In that case count is not
// written, so callers set it beforehand. After Finish it is written whatever the status, but the
// table is taken only on success.
Result Join(refs3_test::GateMemory& mm, const std::vector<UpcaseRow>& rows, uint32_t* count,
            std::vector<uint16_t>* out = nullptr) {
    Refs3UpcaseJoiner joiner(&mm);
    for (const UpcaseRow& r : rows) {
        uint8_t key[4];
        std::memcpy(key, &r.key, 4);
        const Result status = joiner.Add(key, 4, r.data.data(), uint32_t(r.data.size()));
        if (status != api::kOk) {
            return status;
        }
    }
    // Running out of rows can only be noticed here. The "no slices" case has the same first two
    // rows as the full table, which Add accepts, so its refusal has to come from Finish.
    const Result status = joiner.Finish();
    *count = joiner.Count();
    if (status == api::kOk && out != nullptr) {
        // The taken table belongs to the caller, so it is copied into the vector and then given
        // back to the same memory object the joiner was built on.
        uint16_t* table = joiner.Take();
        out->assign(table, table + joiner.Count());
        mm.Free(table);
    }
    return status;
}

TEST(MountUpcase, SlicesJoinBackByteByByte) {
    // 341-byte slices (4 KiB clusters) cut UTF-16 units across rows; 5461
    // bytes with 64 KiB clusters.
    testing_services::EngineServices services;
    refs3_test::GateMemory mm(services.mm);
    // The table is 131072 bytes, so 341-byte slices make 384 full rows and one of 128 bytes, and
    // 5461-byte slices make 24 full rows and one of 8. Both sizes are odd: the first 341-byte
    // slice ends with byte 340, the first half of unit 170, and the other half opens the next row.
    for (const uint32_t slice : {341u, 5461u}) {
        SCOPED_TRACE(slice);
        uint32_t count = 0;
        std::vector<uint16_t> table;
        ASSERT_EQ(Join(mm, UpcaseRows(0x10000, slice), &count, &table), api::kOk);
        ASSERT_EQ(count, 0x10000u);
        EXPECT_EQ(table['a'], 'A');
        EXPECT_EQ(table['z'], 'Z');
        // The two bytes of 0x1234 differ, so halves joined in the wrong order or shifted by a byte
        // would show here. The entry at 0xFFFF checks that the short last slice arrived too.
        EXPECT_EQ(table[0x1234], 0x1234);
        EXPECT_EQ(table[0xFFFF], 0xFFFF);
    }
}

TEST(MountUpcase, InconsistentRows) {
    testing_services::EngineServices services;
    refs3_test::GateMemory mm(services.mm);
    struct Case {
        const char* name;
        std::vector<UpcaseRow> rows;
        Result status;
    };
    // Each broken set starts from the good 16-unit table and changes one thing. Index 1 is the
    // count row and index 2 the first slice, so the swap makes key 2 arrive before key 1.
    std::vector<UpcaseRow> sliceFirst = UpcaseRows(16, 10);
    std::swap(sliceFirst[1], sliceFirst[2]);
    std::vector<UpcaseRow> noSlices = UpcaseRows(16, 10);
    // Keeps only the name and count rows.
    noSlices.resize(2);
    std::vector<UpcaseRow> shortCount = UpcaseRows(16, 10);
    shortCount[1].data.resize(3);
    std::vector<uint8_t> huge(4);
    // 0x10000 is the number of values a 16-bit unit can take, and SlicesJoinBackByteByByte shows
    // that count accepted; this is one more.
    const uint32_t tooMany = 0x10001;
    std::memcpy(huge.data(), &tooMany, 4);
    std::vector<UpcaseRow> overLimit = UpcaseRows(16, 10);
    overLimit[1].data = huge;
    std::vector<UpcaseRow> zero = UpcaseRows(16, 10);
    zero[1].data = {0, 0, 0, 0};
    const Case cases[] = {
        {"one byte short", UpcaseRows(0x10000, 341, -1), api::kNtDiskCorrupt},
        {"one byte over", UpcaseRows(16, 10, 1), api::kNtDiskCorrupt},
        {"a slice before the count", sliceFirst, api::kNtDiskCorrupt},
        {"no slices", noSlices, api::kNtDiskCorrupt},
        {"count row too short", shortCount, api::kNtDiskCorrupt},
        {"count above 0x10000", overLimit, api::kNtDiskCorrupt},
        {"count 0", zero, api::kNtDiskCorrupt},
        {"exactly full", UpcaseRows(16, 10), api::kOk},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t count = 0;
        EXPECT_EQ(Join(mm, c.rows, &count), c.status);
    }
    // A key shorter than four bytes.
    Refs3UpcaseJoiner joiner(&mm);
    const uint8_t key[3] = {1, 0, 0};
    // The value is a well-formed count of 16, in contrast to the key, which is cut to three bytes.
    const uint8_t data[4] = {16, 0, 0, 0};
    EXPECT_EQ(joiner.Add(key, 3, data, 4), api::kNtDiskCorrupt);
}

TEST(MountTiers, OneTierOverTheVolume) {
    StartedVolume v;
    ASSERT_TRUE(v.ok());
    ASSERT_EQ(v.Create(), api::kOk);
    EXPECT_EQ(v.fs->GetTierCount(), 1u);
    EXPECT_NE(v.fs->GetMetadataStrategy(), nullptr);
    EXPECT_NE(v.fs->GetComposedStrategy(), nullptr);
    EXPECT_NE(v.fs->GetUnboundedStrategy(), nullptr);
    EXPECT_NE(v.fs->GetTieringStrategy(), nullptr);
    EXPECT_EQ(v.fs->GetDefaultTier(), TierMediaHdd);
    EXPECT_EQ(v.fs->GetMetadataTier(), TierMediaHdd);
    ASSERT_NE(v.fs->GetTierMap(), nullptr);
    EXPECT_EQ(v.fs->GetStorageTierForRange(v.ctx, RANGE{0, 1}), TierMediaHdd);
    // Together with the line above this asks about both ends of the volume, its first and its last
    // cluster.
    EXPECT_EQ(v.fs->GetStorageTierForRange(v.ctx, RANGE{v.fs->GetClusterCount() - 1, 1}),
              TierMediaHdd);
    // One tier: trim and the tier mover are off.
    EXPECT_EQ(v.fs->GetVolumeOptions() & 0x80800u, 0u);
    // A tier map a test sets up answers per range.
    const uint64_t n = v.fs->GetClusterCount();
    // The map is emptied first so that the three new entries are the only ones. They tile the
    // volume without gap or overlap: clusters 0 to 99, 100 to 149, and 150 to n - 1.
    v.fs->GetTierMap()->DeleteAll();
    for (const SmsRangeMapEntry& e :
         {SmsRangeMapEntry{0, 100, TierMediaHdd}, SmsRangeMapEntry{100, 50, TierMediaSsd},
          SmsRangeMapEntry{150, n - 150, TierMediaHdd}}) {
        ASSERT_EQ(v.fs->GetTierMap()->AddEntry(v.ctx, e), api::kOk);
    }
    EXPECT_EQ(v.fs->GetStorageTierForRange(v.ctx, RANGE{120, 1}), TierMediaSsd);
    // Cluster 99 is the last one before the SSD entry, so an entry boundary off by one would give
    // the wrong tier here.
    EXPECT_EQ(v.fs->GetStorageTierForRange(v.ctx, RANGE{99, 1}), TierMediaHdd);
    EXPECT_EQ(v.Shutdown(), api::kOk);
}

TEST(MountFramework, ABootSectorAloneIsADamagedVolume) {
    // The boot sector names a ReFS 3.x volume but no superblock follows:
    // that is damage, not another file system for the framework to try,
    // and nothing is written.
    StartedVolume v;
    ASSERT_TRUE(v.ok());
    CFileSystem* fs = CreateFsRefs3(&v.memory, v.services.strings, nullptr, v.services.log);
    ASSERT_NE(fs, nullptr);
    EXPECT_STREQ(fs->GetFsName(), "Refs3");
    api::IDeviceRWBlock* devices[1] = {v.device.get()};
    // Starts at a value other than 0 so that the check after Init proves Init cleared it.
    uint64_t report = 7;
    const int64_t writes = v.device->writes;
    EXPECT_EQ(fs->Init(devices, 1, 0, &report), api::kErrInconsistent);
    EXPECT_EQ(report, 0u);
    EXPECT_EQ(v.device->writes, writes);
    // This object was made here directly and not through the started volume, so the test has to
    // destroy it itself.
    fs->Destroy();
}

}  // namespace

namespace {

// A row into a volume table, as the volume writes its rows.
Result Put(CmsTrCtx* ctx, CmsTable* table, const CmsRow& row, bool update) {
    // A meta table and an ordinary index have separate calls for the same work, so the table's
    // kind picks the pair of calls and update picks one of the two. The caller must know whether
    // the key is already there; VerifyBlock keeps a flag for that.
    if (table->IsMetaTable()) {
        return update ? table->UpdateMetaRow(ctx, &row)
                      : table->InsertMetaRow(ctx, &row, 0, 0, nullptr, nullptr);
    }
    return update ? table->UpdateInIndex(ctx, &row)
                  : table->AddToIndex(ctx, &row, 0, 0, nullptr, nullptr, nullptr, 0);
}

// Gives each test a freshly created volume with its schemas registered and an open context. The
// parameter is the cluster size, so every test in this suite runs once per size listed at the
// instantiation.
class MountTables : public ::testing::TestWithParam<uint32_t> {
protected:
    void SetUp() override {
        refs3_test::StartedOptions o;
        o.clusterSize = GetParam();
        // The test allocator counts every page and can be made to refuse.
        o.lendAllocator = true;
        m_v = std::make_unique<StartedVolume>(o);
        ASSERT_TRUE(m_v->ok());
        ASSERT_EQ(m_v->Create(), api::kOk);
        m_fs = m_v->fs;
        m_ctx = m_v->ctx;
        // The volume's own schemas, as the format registers them.
        m_fs->GetSchemaTable()->InitializeRefsSchemas(m_ctx);
    }
    void TearDown() override {
        // Google Test calls TearDown even when an ASSERT in SetUp has failed, so the volume or its
        // file system may not exist yet.
        if (m_v != nullptr && m_v->fs != nullptr) {
            EXPECT_EQ(m_v->Shutdown(), api::kOk);
        }
    }
    // The tests take the difference of two readings to learn how many clusters a call allocated.
    uint64_t Free() const { return m_v->allocator->GetFreeClusterCount(); }

    std::unique_ptr<StartedVolume> m_v;
    CFileSystemRefs* m_fs = nullptr;
    CmsTrCtx* m_ctx = nullptr;
};

TEST_P(MountTables, PageSizesByKind) {
    // 4 KiB clusters: a pair gets 16 KiB pages, a single table asking for
    // the volume's size 4 KiB pages; 64 KiB clusters: one cluster each.
    const uint32_t perPage = m_fs->GetClustersPerMetadataPage();
    // Read just before each creation, so that the difference afterwards counts that table's pages
    // alone.
    uint64_t before = Free();
    CmsBPlusTable* table = nullptr;
    ASSERT_EQ(m_fs->CreateDurableTableObject(&table, m_ctx, 0x777, 0x150, false, false), api::kOk);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(before - Free(), 1u);
    before = Free();
    CmsFailoverBPlusTable* pair = nullptr;
    ASSERT_EQ(m_fs->CreateDurableFailoverTableObject(&pair, m_ctx, 0x778, 0x779, 0x150, false),
              api::kOk);
    ASSERT_NE(pair, nullptr);
    // The pair is two tables, each with a page of its own. With 4 KiB clusters a 16 KiB page is 4
    // clusters and the pair takes 8; with 64 KiB clusters a page is 1 cluster and the pair takes
    // 2.
    EXPECT_EQ(before - Free(), 2u * perPage);
    EXPECT_EQ(m_ctx->Commit(), api::kOk);
    // Caching is torn down before the reference is dropped, because the call needs the object to
    // be still there. The single table passes itself as the argument, the pair passes null.
    table->UninitializeCaching(table);
    table->Release();
    pair->UninitializeCaching(nullptr);
    pair->Release();
}

TEST_P(MountTables, FactoryRefusals) {
    // A non-null start value that is not dereferenced: only a factory that writes null on failure
    // can pass the check below. The pair is tested the same way.
    CmsBPlusTable* table = reinterpret_cast<CmsBPlusTable*>(1);
    EXPECT_EQ(m_fs->CreateDurableTableObject(&table, m_ctx, 0x777, 0x9999, false, false),
              api::kNtInvalidParameter);
    EXPECT_EQ(table, nullptr);
    CmsFailoverBPlusTable* pair = reinterpret_cast<CmsFailoverBPlusTable*>(1);
    EXPECT_EQ(m_fs->CreateDurableFailoverTableObject(&pair, m_ctx, 0x778, 0x779, 0x9999, false),
              api::kNtInvalidParameter);
    EXPECT_EQ(pair, nullptr);
    // Opening a table the object table does not hold: not found, nothing
    // allocated.
    const uint64_t before = Free();
    EXPECT_EQ(m_fs->CreateDurableTableObject(&table, m_ctx, 0x7777, 0x150, true, false),
              api::kNtNotFound);
    EXPECT_EQ(table, nullptr);
    EXPECT_EQ(Free(), before);
    // A full disk: the page is not had, no table is made.
    m_v->allocator->refuseAfter = 0;
    EXPECT_EQ(m_fs->CreateDurableTableObject(&table, m_ctx, 0x777, 0x150, false, false),
              api::kNtDiskFull);
    EXPECT_EQ(table, nullptr);
    // Lifts the refusal set above, so that the abort and the shutdown in TearDown run with an
    // allocator that grants clusters again.
    m_v->allocator->refuseAfter = -1;
    m_ctx->Abort();
}

TEST_P(MountTables, UpcaseMadeAtCreate) {
    ASSERT_EQ(m_fs->GetUpcaseCount(), 0x10000u);
    ASSERT_NE(m_fs->GetUpcase(), nullptr);
    EXPECT_EQ(m_fs->GetUpcase()['a'], 'A');
    // Already upper case, so it must map to itself.
    EXPECT_EQ(m_fs->GetUpcase()['Z'], 'Z');
    EXPECT_EQ(m_fs->GetUpcase()[0x3B1], 0x391);  // Greek alpha
}

TEST_P(MountTables, VerifyBlock) {
    struct Case {
        const char* name;
        uint64_t first, count;
        bool readOnly;
        Result status;
    };
    const uint64_t n = m_fs->GetClusterCount();
    const Case cases[] = {
        {"cluster 35", 35, 1, false, api::kOk},
        {"read-only", 35, 1, true, api::kOk},
        {"count 0", 35, 0, false, api::kNtDiskCorrupt},
        {"count 0xFFFFFFFF", 35, 0xFFFFFFFF, false, api::kNtDiskCorrupt},
        {"past the volume", n - 1, 2, false, api::kNtDiskCorrupt},
    };
    CmsFailoverBPlusTable* pair = nullptr;
    ASSERT_EQ(m_fs->CreateDurableFailoverTableObject(&pair, m_ctx, 0x500, 0x501, 0x150, false),
              api::kOk);
    m_fs->SetVolumeInfoTable(pair);
    std::vector<uint8_t> info(448);
    for (size_t i = 0; i < info.size(); ++i) {
        // Neighbouring bytes differ by 7 modulo 256, for example 253 at index 36 and 4 at index
        // 37, so a copy shifted by a byte would not compare equal.
        info[i] = uint8_t(i * 7 + 1);
    }
    const uint64_t infoKey = 0x520;
    const CmsRow infoRow(&infoKey, 8, info.data(), uint32_t(info.size()));
    ASSERT_EQ(Put(m_ctx, pair, infoRow, false), api::kOk);
    const uint64_t verifyKey = 0x540;
    bool inserted = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> value = Row(c.first, c.count);
        const CmsRow row(&verifyKey, 8, value.data(), 16);
        // Every case writes the same key, so the first one inserts the row and the later ones
        // update it.
        ASSERT_EQ(Put(m_ctx, pair, row, inserted), api::kOk);
        inserted = true;
        std::vector<uint8_t> zero(m_fs->GetClusterSize(), 0);
        // Clears cluster 35 before each case, so a block written by an earlier case cannot be
        // taken for this one's. The byte offset is 143360 with 4 KiB clusters and 2293760 with 64
        // KiB clusters.
        m_v->WriteBytes(35 * uint64_t{m_fs->GetClusterSize()}, zero.data(), zero.size());
        // Read after the clearing write, so that only writes made by InitVerifyBlock are counted.
        const int64_t writes = m_v->device->writes;
        // The flag is on only around the call under test, since the next case has to update its
        // row on a writable volume.
        m_fs->SetReadOnlyMount(c.readOnly);
        EXPECT_EQ(m_fs->InitVerifyBlock(m_ctx), c.status);
        m_fs->SetReadOnlyMount(false);
        const std::vector<uint8_t> disk = m_v->ReadClusters(35, 1);
        if (c.status == api::kOk && !c.readOnly) {
            // A good row on a writable mount costs exactly one write: the 448-byte record at the
            // start of the cluster and zeros up to its end.
            EXPECT_EQ(m_v->device->writes, writes + 1);
            EXPECT_EQ(std::memcmp(disk.data(), info.data(), info.size()), 0);
            for (size_t i = info.size(); i < disk.size(); ++i) {
                ASSERT_EQ(disk[i], 0) << i;
            }
            // The sum covers the 448 record bytes and not the zero padding, which would matter:
            // adding a zero byte still rotates the sum.
            EXPECT_EQ(m_fs->GetVerifyBlockChecksum(), Refs3VerifyChecksum(info.data(), 448));
        } else {
            // The counter covers the whole device, so it also catches a write that lands somewhere
            // other than cluster 35.
            EXPECT_EQ(m_v->device->writes, writes);
            EXPECT_EQ(disk, zero);
        }
        if (c.status == api::kOk) {
            // A read-only mount skips the write but still has to learn where the block is and how
            // long it is.
            EXPECT_EQ(m_fs->GetVerifyBlockCluster(), c.first);
            EXPECT_EQ(m_fs->GetVerifyBlockCount(), c.count);
        }
    }
    m_ctx->Abort();
}

INSTANTIATE_TEST_SUITE_P(Clusters, MountTables, ::testing::Values(4096u, 65536u));

}  // namespace

namespace {

TEST(MountLog, RowRules) {
    const uint64_t n = 16384;
    struct Case {
        const char* name;
        SmsLogfileInformation info;
        uint32_t length;
        Result status;
    };
    // Each bad row breaks one rule and keeps the others. With 79 clusters the end still matches,
    // 1000 + 79 = 1079, so only the length is too small. The log starting at n - 40 is consistent
    // too, but ends 40 clusters past the volume. A control cluster of n is one past the last valid
    // one, 16383.
    const Case cases[] = {
        {"80 clusters", {1000, 1080, 80, 2000, 2001, 5}, 48, api::kOk},
        {"79 clusters", {1000, 1079, 79, 2000, 2001, 5}, 48, api::kNtDiskCorrupt},
        {"end is not start + length", {1000, 1081, 80, 2000, 2001, 5}, 48, api::kNtDiskCorrupt},
        {"log past the volume", {n - 40, n + 40, 80, 2000, 2001, 5}, 48, api::kNtDiskCorrupt},
        {"control past the volume", {1000, 1080, 80, n, 2001, 5}, 48, api::kNtDiskCorrupt},
        {"short row", {1000, 1080, 80, 2000, 2001, 5}, 47, api::kNtNotFound},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> row(48);
        // All 48 bytes are filled even for the short row, so the parser has only the length it is
        // told to go by. Such a row counts as absent, not as damaged.
        std::memcpy(row.data(), &c.info, 48);
        SmsLogfileInformation out{};
        EXPECT_EQ(Refs3ParseLogfileInformation(row.data(), c.length, n, &out), c.status);
        if (c.status == api::kOk) {
            EXPECT_EQ(std::memcmp(&out, &c.info, 48), 0);
        }
    }
}

TEST(MountLog, NewLogLength) {
    struct Case {
        uint64_t clusters, region, expected;
    };
    // The expected lengths are 1, 4 or 32 regions. With a region of 1024 the step from 1 to 4
    // comes at 120000 clusters and the step to 32 at 48000000. With a region of 16384, 262144
    // clusters give 4 regions, 65536, and 16384 clusters give a single one.
    const Case cases[] = {
        {119999, 1024, 1024},    {120000, 1024, 4096},   {47999999, 1024, 4096},
        {48000000, 1024, 32768}, {262144, 16384, 65536}, {16384, 16384, 16384},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Refs3NewLogClusters(c.clusters, c.region), c.expected) << c.clusters;
    }
}

TEST(MountLog, PrePopulateAndLoad) {
    refs3_test::StartedOptions o;
    // 1 GiB of 4 KiB clusters is 262144 clusters, the size for which NewLogLength expects a log of
    // 65536.
    o.deviceBytes = uint64_t{1} << 30;
    o.backing = refs3_test::Backing::File;
    o.lendAllocator = true;  // a second log beside the volume's own
    StartedVolume v(o);
    ASSERT_TRUE(v.ok());
    ASSERT_EQ(v.Create(), api::kOk);
    CFileSystemRefs* fs = v.fs;
    // The log takes one run: the lent allocator hands out first fit, so the
    // space below the second checkpoint is taken out of its way.
    v.allocator->MarkAllocated(0, fs->GetCheckpointLocationCluster(1) + 4);
    ASSERT_EQ(fs->PrePopulateLog(v.ctx, fs->GetClusterCount(), TierMediaHdd), api::kOk);
    EXPECT_EQ(fs->GetLogLength(), 65536u);
    uint8_t row[48];
    fs->GetLogfileInformation(row);
    SmsLogfileInformation info{};
    ASSERT_EQ(Refs3ParseLogfileInformation(row, 48, fs->GetClusterCount(), &info), api::kOk);
    EXPECT_EQ(info.LogEnd, info.LogStart + 65536);
    for (const uint64_t control : {info.ControlFirst, info.ControlSecond}) {
        // The two control clusters must lie outside the log's own range, whose end is exclusive,
        // and must be allocated in their own right.
        EXPECT_TRUE(control < info.LogStart || control >= info.LogEnd) << control;
        EXPECT_TRUE(v.allocator->IsAllocated(control));
    }
    EXPECT_NE(info.ControlFirst, info.ControlSecond);
    // A sample, not a full scan: 65536 clusters in steps of 4096 give 16 probes.
    for (uint64_t c = info.LogStart; c < info.LogEnd; c += 4096) {
        ASSERT_TRUE(v.allocator->IsAllocated(c)) << c;
    }
    // A mount loads the row; a short one loads nothing.
    SmsLogfileInformation other = info;
    // Start and end move together, so the row still obeys end = start + length, and the new start
    // shows that the values came from this row.
    other.LogStart += 8;
    other.LogEnd += 8;
    std::memcpy(row, &other, 48);
    ASSERT_EQ(fs->LoadLogfileInformation(row, 48), api::kOk);
    EXPECT_EQ(fs->GetLogStart(), other.LogStart);
    // A row too short to parse is not an error for the load: it reports success and the values
    // loaded before stay in place.
    ASSERT_EQ(fs->LoadLogfileInformation(row, 40), api::kOk);
    EXPECT_EQ(fs->GetLogStart(), other.LogStart);
    // The end is adjusted as well, so the length below 80 is the only thing wrong with the row.
    other.LogLength = 79;
    other.LogEnd = other.LogStart + 79;
    std::memcpy(row, &other, 48);
    EXPECT_EQ(fs->LoadLogfileInformation(row, 48), api::kNtDiskCorrupt);
    v.ctx->Abort();
    EXPECT_EQ(v.Shutdown(), api::kOk);
}

TEST(MountLog, NoRoomForTheLog) {
    // 64 MiB of 4 KiB clusters: one region is the whole volume.
    refs3_test::StartedOptions o;
    o.deviceBytes = uint64_t{64} << 20;
    o.lendAllocator = true;
    StartedVolume v(o);
    ASSERT_TRUE(v.ok());
    ASSERT_EQ(v.Create(), api::kOk);
    const uint64_t before = v.allocator->GetFreeClusterCount();
    // The volume has 16384 clusters and the log for that size is 16384 long, so a single run would
    // need every cluster, with nothing left for the control clusters.
    EXPECT_EQ(v.fs->PrePopulateLog(v.ctx, v.fs->GetClusterCount(), TierMediaHdd), api::kNtDiskFull);
    // A refused log must give back whatever it took on the way and leave the length at 0.
    EXPECT_EQ(v.allocator->GetFreeClusterCount(), before);
    EXPECT_EQ(v.fs->GetLogLength(), 0u);
    EXPECT_EQ(v.Shutdown(), api::kOk);
}

}  // namespace

namespace {

// Builds the 448-byte volume record with the flags at offset 132. InitializeVolumeInfoTable is
// expected to hand those same flags back after a mount.
std::vector<uint8_t> InfoRecord(uint32_t flags) {
    std::vector<uint8_t> info(448, 0);
    info[128] = 3;
    info[129] = 4;
    info[130] = 0x03;
    info[131] = 0x01;
    std::memcpy(&info[132], &flags, 4);
    return info;
}

// Writes the info, label and verify rows into a table pair, commits and shuts down, then mounts
// the same device twice and reads everything back, so what is compared has come through the disk
// and not from memory.
TEST(MountVolumeInfo, WrittenAtCreateReadAtMount) {
    StartedVolume v;
    ASSERT_TRUE(v.ok());
    ASSERT_EQ(v.Create(), api::kOk);
    v.fs->GetSchemaTable()->InitializeRefsSchemas(v.ctx);
    CmsFailoverBPlusTable* pair = nullptr;
    ASSERT_EQ(v.fs->CreateDurableFailoverTableObject(&pair, v.ctx, 0x500, 0x501, 0x150, false),
              api::kOk);
    v.fs->SetVolumeInfoTable(pair);
    const std::vector<uint8_t> info = InfoRecord(0x184);
    const uint64_t infoKey = 0x520;
    ASSERT_EQ(Put(v.ctx, pair, CmsRow(&infoKey, 8, info.data(), 448), false), api::kOk);
    // Four units are stored with no terminator; the zero checked at index 4 after the mount is
    // therefore added when the label is loaded.
    const uint16_t label[] = {'D', 'a', 't', 'a'};
    const uint64_t labelKey = 0x510;
    ASSERT_EQ(Put(v.ctx, pair, CmsRow(&labelKey, 8, label, sizeof(label)), false), api::kOk);
    const std::vector<uint8_t> verify = Row(35, 1);
    const uint64_t verifyKey = 0x540;
    ASSERT_EQ(Put(v.ctx, pair, CmsRow(&verifyKey, 8, verify.data(), 16), false), api::kOk);
    ASSERT_EQ(v.ctx->Commit(), api::kOk);
    // The pair's trees written back, as the format does.
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(pair->UpdateTree(v.ctx, nullptr, 0, nullptr, nullptr), api::kOk);
        ASSERT_EQ(v.ctx->Commit(), api::kOk);
    }
    ASSERT_EQ(v.Shutdown(), api::kOk);

    // A mount opens the pair from the object table.
    for (const bool readOnly : {true, false}) {
        // The read-only pass has to come first: the writable pass makes the reparse index table,
        // and the read-only expectation relies on there being none yet.
        SCOPED_TRACE(readOnly ? "read-only" : "read-write");
        ASSERT_EQ(v.Mount(readOnly), api::kOk) << v.services.Lines();
        v.fs->GetSchemaTable()->InitializeRefsSchemas(v.ctx);
        uint32_t flags = 0;
        // Has to run before the label, the record and the verify block are read, since on a fresh
        // mount this is the call that opens the pair they come from.
        ASSERT_EQ(v.fs->InitializeVolumeInfoTable(v.ctx, &flags), api::kOk) << v.services.Lines();
        EXPECT_EQ(flags, 0x184u);
        ASSERT_EQ(v.fs->GetLabelLength(), 4u);
        EXPECT_EQ(std::memcmp(v.fs->GetLabel(), label, sizeof(label)), 0);
        EXPECT_EQ(v.fs->GetLabel()[4], 0);
        uint8_t read[448];
        ASSERT_EQ(v.fs->GetRefsInfo(v.ctx, read), api::kOk);
        EXPECT_EQ(std::memcmp(read, info.data(), 448), 0);
        ASSERT_EQ(v.fs->InitVerifyBlock(v.ctx), api::kOk);
        EXPECT_EQ(v.fs->GetVerifyBlockCluster(), 35u);
        // The reparse index table: a read-only mount goes on without it, a
        // writable one makes it.
        ASSERT_EQ(v.fs->InitializeReparseIndexTable(v.ctx, true), api::kOk);
        EXPECT_EQ(v.fs->GetReparseIndexTable() != nullptr, !readOnly);
        // Each pass ends with a shutdown so that the next mount starts from the device again.
        ASSERT_EQ(v.Shutdown(), api::kOk);
    }
}

}  // namespace
