// What the mount reads from the volume tables: the verify block's row, the
// up-case table's rows, the storage tiers; and the framework's view of a
// 3.x volume object.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "vozd/src/refs/refs.h"
#include "vozd/src/refs/refs3/refs3_rangemap.h"
#include "vozd/src/refs/refs3/refs3_superblock.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"
#include "vozd/src/refs/refs3/tests/refs3_started_kit.h"

namespace {

using namespace VOZD;
using refs3_test::StartedVolume;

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

std::vector<UpcaseRow> UpcaseRows(uint32_t count, uint32_t slice, int64_t adjust = 0) {
    std::vector<UpcaseRow> rows;
    rows.push_back(
        {0, std::vector<uint8_t>{'U', 'p', 'c', 'a', 's', 'e', ' ', 'T', 'a', 'b', 'l', 'e'}});
    std::vector<uint8_t> c(4);
    std::memcpy(c.data(), &count, 4);
    rows.push_back({1, c});
    std::vector<uint8_t> table(size_t(count) * 2);
    for (uint32_t i = 0; i < count; ++i) {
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
    const Result status = joiner.Finish();
    *count = joiner.Count();
    if (status == api::kOk && out != nullptr) {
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
    for (const uint32_t slice : {341u, 5461u}) {
        SCOPED_TRACE(slice);
        uint32_t count = 0;
        std::vector<uint16_t> table;
        ASSERT_EQ(Join(mm, UpcaseRows(0x10000, slice), &count, &table), api::kOk);
        ASSERT_EQ(count, 0x10000u);
        EXPECT_EQ(table['a'], 'A');
        EXPECT_EQ(table['z'], 'Z');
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
    std::vector<UpcaseRow> sliceFirst = UpcaseRows(16, 10);
    std::swap(sliceFirst[1], sliceFirst[2]);
    std::vector<UpcaseRow> noSlices = UpcaseRows(16, 10);
    noSlices.resize(2);
    std::vector<UpcaseRow> shortCount = UpcaseRows(16, 10);
    shortCount[1].data.resize(3);
    std::vector<uint8_t> huge(4);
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
    const uint8_t data[4] = {16, 0, 0, 0};
    EXPECT_EQ(joiner.Add(key, 3, data, 4), api::kNtDiskCorrupt);
}

TEST(MountTiers, OneTierOverTheVolume) {
    StartedVolume v;
    ASSERT_TRUE(v.ok());
    ASSERT_EQ(v.Create(), api::kOk);
    EXPECT_EQ(v.fs->GetTierCount(), 1u);
    EXPECT_EQ(v.fs->GetDefaultTier(), TierMediaHdd);
    EXPECT_EQ(v.fs->GetMetadataTier(), TierMediaHdd);
    ASSERT_NE(v.fs->GetTierMap(), nullptr);
    EXPECT_EQ(v.fs->GetStorageTierForRange(v.ctx, RANGE{0, 1}), TierMediaHdd);
    EXPECT_EQ(v.fs->GetStorageTierForRange(v.ctx, RANGE{v.fs->GetClusterCount() - 1, 1}),
              TierMediaHdd);
    // One tier: trim and the tier mover are off.
    EXPECT_EQ(v.fs->GetVolumeOptions() & 0x80800u, 0u);
    // A tier map a test sets up answers per range.
    const uint64_t n = v.fs->GetClusterCount();
    v.fs->GetTierMap()->DeleteAll();
    for (const SmsRangeMapEntry& e :
         {SmsRangeMapEntry{0, 100, TierMediaHdd}, SmsRangeMapEntry{100, 50, TierMediaSsd},
          SmsRangeMapEntry{150, n - 150, TierMediaHdd}}) {
        ASSERT_EQ(v.fs->GetTierMap()->AddEntry(v.ctx, e), api::kOk);
    }
    EXPECT_EQ(v.fs->GetStorageTierForRange(v.ctx, RANGE{120, 1}), TierMediaSsd);
    EXPECT_EQ(v.fs->GetStorageTierForRange(v.ctx, RANGE{99, 1}), TierMediaHdd);
    EXPECT_EQ(v.Shutdown(), api::kOk);
}

TEST(MountFramework, InitRecognisesNoVolumeYet) {
    // The framework mounts no 3.x volume until the file system is built:
    // Init answers "not recognised" and reads nothing.
    StartedVolume v;
    ASSERT_TRUE(v.ok());
    CFileSystem* fs = CreateFsRefs3(&v.memory, v.services.strings, nullptr, v.services.log);
    ASSERT_NE(fs, nullptr);
    EXPECT_STREQ(fs->GetFsName(), "Refs3");
    api::IDeviceRWBlock* devices[1] = {v.device.get()};
    uint64_t report = 7;
    const int64_t writes = v.device->writes;
    EXPECT_EQ(fs->Init(devices, 1, 0, &report), api::kErrNotRecognised);
    EXPECT_EQ(report, 0u);
    EXPECT_EQ(v.device->writes, writes);
    fs->Destroy();
}

}  // namespace
