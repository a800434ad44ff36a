// Redistribution limits (act 543) on a GPT image with two Linux swap
// partitions made by sgdisk and mkswap, and the clamping of a requested size
// that the redistribution relies on.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "core/api/result_codes.h"
#include "entry/stub1man.h"
#include "entry/stub_action.h"
#include "stub1/testing/model_fixture.h"
#include "testing/tools.h"

namespace {

using plat::testing::Quote;
using plat::testing::RunShell;

TEST(RedistributeClamp, NeverPassesEitherLimit) {
    struct Case {
        uint64_t size, low, high;
        uint32_t sector;
        uint64_t expected;
    };
    const Case cases[] = {
        {100, 8, 1000, 512, 104},    // rounded up to 4 KiB
        {5000, 8, 1000, 512, 1000},  // clamped to the maximum
        {5000, 8, 999, 512, 992},    // a maximum off the unit: rounded down
        {1, 9, 999, 512, 16},        // a minimum off the unit: rounded up
        {997, 9, 999, 512, 992},     // rounding up would pass the maximum
        {0, 1, 7, 512, 0},           // no whole unit between the limits
        {3, 1, 100, 4096, 3},        // 4 KiB sectors are whole units
    };
    for (const Case& c : cases) {
        const uint64_t got = CDisk::ClampRedistributeSize(c.size, c.low, c.high, c.sector);
        EXPECT_EQ(got, c.expected) << c.size << " in [" << c.low << ", " << c.high << "]";
        if (got != 0) {
            EXPECT_LE(got, c.high);
            EXPECT_GE(got, c.low);
        }
    }
}

class RedistributeTest : public ModelFixtureOn<CStubMan> {
protected:
    // Partitions from 2048: swap A (32 MiB) and swap B (32 MiB).
    std::string SwapImage() {
        const std::string image = Truncated("swap.img", 72);
        EXPECT_EQ(RunShell("sgdisk -n1:2048:+32M -t1:8200 -c1:A -n2:0:+32M -t2:8200 -c2:B " +
                           Quote(image) + " >/dev/null"),
                  0);
        for (int i = 0; i < 2; ++i) {
            const std::string part = m_dir / ("p" + std::to_string(i));
            const uint64_t start = 2048 + uint64_t(i) * 65536;
            EXPECT_EQ(RunShell("truncate -s 32M " + Quote(part) + " && mkswap -L " +
                               std::string(i == 0 ? "A" : "B") + " " + Quote(part) +
                               " >/dev/null 2>&1 && dd if=" + Quote(part) + " of=" + Quote(image) +
                               " bs=512 seek=" + std::to_string(start) +
                               " conv=notrunc,sparse status=none"),
                      0);
        }
        return image;
    }
    static std::vector<uint8_t> Record(CPartition* p, size_t length) {
        std::vector<uint8_t> r(length, 0);
        base::StoreLe64(r.data(), p->GetHandle());
        return r;
    }
};

TEST_F(RedistributeTest, LimitsOrReasonByRecordLength) {
    ORV_REQUIRE_TOOL("sgdisk", "mkswap");
    CDisk* disk = BuildWithVolumes(SwapImage());
    ASSERT_NE(disk, nullptr);
    const auto used = Used(disk);
    ASSERT_EQ(used.size(), 2u);
    CPartition* a = used[0];
    CPartition* b = used[1];

    // Too short, or without a handle.
    std::vector<uint8_t> shortRecord = Record(a, 200);
    EXPECT_EQ(m_man->GetRedistributeInfo(shortRecord.data(), shortRecord.size(), nullptr),
              api::kEngBadParam);
    std::vector<uint8_t> none(208, 0);
    EXPECT_EQ(m_man->GetRedistributeInfo(none.data(), none.size(), nullptr), api::kEngBadParam);

    // B has no partner on its right: refused, the reason only in a record of
    // exactly 208 bytes, the limits untouched.
    for (size_t length : {204u, 208u, 212u}) {
        std::vector<uint8_t> r = Record(b, length);
        if (length > 208) {
            base::StoreLe32(r.data() + 204, 0xEEEEEEEE);
        }
        EXPECT_EQ(m_man->GetRedistributeInfo(r.data(), r.size(), nullptr), 0u) << length;
        EXPECT_EQ(base::LoadLe64(r.data() + 172), 0u);
        EXPECT_EQ(base::LoadLe64(r.data() + 180), 0u);
        if (length == 208) {
            EXPECT_NE(base::LoadLe32(r.data() + 204), 0u);
        } else if (length == 212) {
            EXPECT_EQ(base::LoadLe32(r.data() + 204), 0xEEEEEEEEu);
        }
    }

    // A, with B as its partner: when allowed, min <= size <= max and the
    // partner's handle; when refused, its reason.
    std::vector<uint8_t> r = Record(a, 208);
    ASSERT_EQ(m_man->GetRedistributeInfo(r.data(), r.size(), nullptr), 0u);
    const uint64_t low = base::LoadLe64(r.data() + 172);
    const uint64_t high = base::LoadLe64(r.data() + 180);
    if (base::LoadLe64(r.data() + 164) != 0) {
        EXPECT_EQ(base::LoadLe64(r.data() + 164), b->GetHandle());
        EXPECT_LE(low, a->GetSize());
        EXPECT_LE(a->GetSize(), high);
        // The free space between and after them counts too.
        const uint64_t span = b->GetEnd() - a->GetStart() + 1 + b->GetDisk()->FreeSizeAfter(b);
        EXPECT_LT(high, span);
    } else {
        EXPECT_NE(base::LoadLe32(r.data() + 204), 0u);
        EXPECT_EQ(high, 0u);
    }
    EXPECT_EQ(Device().writes, 0) << "the limits write nothing";
}

// A stored record names its objects by identifier: handles die with a
// rebuild and differ between steps.
TEST_F(RedistributeTest, StoredRecordsNameTheirObjectsByIdentifier) {
    ORV_REQUIRE_TOOL("sgdisk", "mkswap");
    CDisk* disk = Build(SwapImage());
    ASSERT_NE(disk, nullptr);
    CPartition* a = Used(disk).at(0);
    std::vector<uint8_t> record = Record(a, 208);
    _STUBACTION* stored = m_man->StoreStubAct(544, record.data(), record.size());
    ASSERT_NE(stored, nullptr);
    EXPECT_NE(stored->params, record.data()) << "the engine's own copy";
    EXPECT_EQ(m_man->GetActionList(), stored);
    m_man->PrepareStubActForCommit(stored);
    ObjID_tag expected{};
    ASSERT_EQ(a->GetID(&expected), 0u);
    EXPECT_EQ(base::LoadLe64(stored->params), 0u);
    EXPECT_EQ(std::memcmp(stored->params + 8, &expected, sizeof expected), 0);
    EXPECT_EQ(m_man->GetObjByID(reinterpret_cast<ObjID_tag*>(stored->params + 8), 0, 0, nullptr),
              a);

    // The same redistribution in the next step repeats this one only with
    // the same "ResizeOnlyLeftPartition".
    _STUBACTION* next = m_man->StoreStubAct(544, stored->params, stored->paramsLength);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(m_man->ShrinkMoveOperations(stored, next, m_man.get()), 1);
    base::StoreLe32(next->params + 200, 1);
    EXPECT_EQ(m_man->ShrinkMoveOperations(stored, next, m_man.get()), 0);
}

// A stored recovery record keeps its long boot-manager folder text: only its
// three object references are rewritten.
TEST_F(RedistributeTest, StoredRecoveryRecordKeepsItsFolderText) {
    std::vector<uint8_t> record(sizeof(VSR_OPTIONS), 0);
    const size_t folder = 3867;
    const size_t folderEnd = VSR_OPTIONS::kOffUseAltBootOptions;
    for (size_t i = folder; i + 1 < folderEnd; ++i) {
        record[i] = uint8_t('a' + i % 26);
    }
    _STUBACTION* stored = m_man->StoreStubAct(777, record.data(), record.size());
    ASSERT_NE(stored, nullptr);
    m_man->PrepareStubActForCommit(stored);
    EXPECT_EQ(std::memcmp(stored->params + folder, record.data() + folder, folderEnd - folder), 0);
}

}  // namespace
