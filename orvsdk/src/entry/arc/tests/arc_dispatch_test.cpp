// The record checks of the sector-archive acts and of the incremental
// acts, through the engine's act entry: a record one byte short, a null
// record, and a record of the minimum length filled with zeros. Short
// records live on the heap at exactly their length, so a read past them
// is caught.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "entry/stub1man.h"
#include "orv/acts.h"
#include "stub1/arc_list.h"
#include "stub1/testing/model_fixture.h"

namespace {

constexpr uint32_t kNotBuilt = api::kEngNotImplemented;

struct Row {
    int32_t code;
    size_t min;                         // the shortest record taken
    uint32_t whenShort;                 // result for min - 1 bytes
    uint32_t whenNull;                  // result for a null record of min bytes
    std::optional<uint32_t> whenZeros;  // result for min zero bytes, when fixed here
};

// 0x10093 invalid operation code, 0x1101A parameter memory too small,
// 0x1001A not enough memory, 0x10060 bad parameter, 0x10025 invalid
// archive file.
const Row kRows[] = {
    {272, 1120, 0x1101A, 0x10060, {}},
    {273, 1120, 0x1101A, 0x10060, {}},
    {274, 3974, 0x1101A, 0x10060, {}},
    {278, 1096, 0x1101A, 0x10060, {}},
    {279, 16, 0x10093, 0x10093, 0},
    {280, 25, 0x10093, 0x10093, 0x10060},
    {281, 1224, 0x1101A, 0x10060, {}},
    {282, 4370, 0x10093, 0x10093, 0x10025},
    {283, 6, 0x1001A, 0x1001A, {}},
    {292, 517, 0x1001A, 0x1001A, {}},
    {294, 1120, 0x1101A, 0x10060, 0x10060},
    {297, 3974, 0x1101A, 0x10060, {}},
    {306, 4370, 0x10093, 0x10093, 0x10025},
    {307, 4370, 0x10093, 0x10093, 0x10025},
    {312, 1096, 0x10093, 0x10093, {}},
    {318, sizeof(_REARRANGE_ARCHIVE_INFO), 0x10060, 0x10060, 0x10093},
    {319, 9, 0x10093, 0x10060, 0x10025},
    {320, 16, 0x1101A, 0x1101A, 0x10025},
    {321, 16, 0x1101A, 0x1101A, 0},
    {324, 1096, 0x1101A, 0x10060, 0x10060},
    {328, 8, 0x10093, 0x10093, 0x10093},
    {337, 20, 0x10093, 0x10093, 0x10060},
    {345, 1847, 0x1101A, 0x10060, {}},
    {347, 2115, 0x10093, 0x10093, {}},
    {375, 6644, 0x1101A, 0x10060, {}},
    {380, 1096, 0x10060, 0x10060, {}},
};

class ArcDispatch : public ModelFixtureOn<CStubMan> {
protected:
    void SetUp() override {
        ModelFixtureOn<CStubMan>::SetUp();
        BringUp();
        // Writes on: the disk-changing acts run at once instead of being
        // queued, so that their handlers see the records.
        CBaseObj::m_writeEnable = 1;
    }
    void TearDown() override {
        if (CStubMan::m_pArcList != nullptr) {
            CStubMan::m_pArcList->FreeArcsList();
        }
        ModelFixtureOn<CStubMan>::TearDown();
    }
    uint32_t Act(int32_t code, void* record, size_t length) {
        return m_man->ActCodes(code, record, length);
    }
};

TEST_F(ArcDispatch, RecordLengthTable) {
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.code);
        auto shortRecord = std::make_unique<uint8_t[]>(row.min - 1);
        std::memset(shortRecord.get(), 0, row.min - 1);
        uint32_t r = Act(row.code, shortRecord.get(), row.min - 1);
        if (r == kNotBuilt) {
            // The handler is another area's and not here yet.
            continue;
        }
        EXPECT_EQ(r, row.whenShort) << std::hex << r;
        r = Act(row.code, nullptr, row.min);
        EXPECT_EQ(r, row.whenNull) << std::hex << r;
        if (row.whenZeros) {
            std::vector<uint8_t> zeros(row.min, 0);
            r = Act(row.code, zeros.data(), zeros.size());
            EXPECT_EQ(r, *row.whenZeros) << std::hex << r;
        }
    }
}

// Act 326 takes no record; act 279 writes its answer even for no parent;
// act 280 clears its count before anything else.
TEST_F(ArcDispatch, SmallAnswersOfZeroRecords) {
    EXPECT_EQ(Act(326, nullptr, 0), 0u);
    std::vector<uint8_t> parent(16, 0);
    std::memset(parent.data() + 8, 0xEE, 8);
    EXPECT_EQ(Act(279, parent.data(), parent.size()), 0u);
    EXPECT_EQ(std::vector<uint8_t>(parent.begin() + 8, parent.end()), std::vector<uint8_t>(8, 0));
    std::vector<uint8_t> kids(_ARC_CHILDREN_INFO::kSize, 0);
    std::memset(kids.data() + _ARC_CHILDREN_INFO::kOffCount, 0xEE, 4);
    EXPECT_EQ(Act(280, kids.data(), kids.size()), 0x10060u);
    EXPECT_EQ(kids[_ARC_CHILDREN_INFO::kOffCount], 0u);
}

// Codes of the range that the table does not name do nothing and answer 0
// when they reach the dispatcher.
TEST_F(ArcDispatch, CodesOutsideTheTableDoNothing) {
    const int32_t named[] = {272, 273, 274, 278, 279, 280, 281, 282, 283, 292, 294, 297, 306,
                             307, 312, 318, 319, 320, 321, 324, 326, 328, 337, 345, 347};
    for (int32_t code = 272; code <= 347; ++code) {
        if (std::find(std::begin(named), std::end(named), code) != std::end(named)) {
            continue;
        }
        SCOPED_TRACE(code);
        std::vector<uint8_t> r(64, 0xA5);
        const std::vector<uint8_t> before = r;
        EXPECT_EQ(m_man->Vbf_ActArc(code, r.data(), r.size(), nullptr), 0u);
        EXPECT_EQ(r, before);
    }
}

}  // namespace
