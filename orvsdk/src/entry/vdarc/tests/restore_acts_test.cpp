// The record checks of the restore acts 835, 850 and 851 through the act
// table: one byte short, no record, the shortest record of zeros (which
// names no archive), and counts that do not fit the record. Records live
// on the heap at exactly their length, so a read past them is caught.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "core/api/result_codes.h"
#include "entry/stub1man.h"
#include "orv/acts.h"
#include "stub1/testing/model_fixture.h"

namespace {

using Req = _RESTORE_FROM_VIRTUAL_DRIVES_INFO;

class RestoreActs : public ModelFixtureOn<CStubMan> {
protected:
    void SetUp() override {
        ModelFixtureOn<CStubMan>::SetUp();
        BringUp();
        CBaseObj::m_writeEnable = 1;
    }
    uint32_t Act(int32_t code, void* record, size_t length) {
        return m_man->ActVDCodes(code, record, length, nullptr);
    }
};

TEST_F(RestoreActs, RecordLengths) {
    for (const int32_t code : {835, 850, 851}) {
        SCOPED_TRACE(code);
        auto shorter = std::make_unique<uint8_t[]>(sizeof(Req) - 1);
        std::memset(shorter.get(), 0, sizeof(Req) - 1);
        EXPECT_EQ(Act(code, shorter.get(), sizeof(Req) - 1), api::kEngParamTooSmall);
        EXPECT_EQ(Act(code, nullptr, sizeof(Req)), api::kEngBadParam);
        // 2214 bytes are taken; zeros name no archive.
        auto zeros = std::make_unique<uint8_t[]>(sizeof(Req));
        std::memset(zeros.get(), 0, sizeof(Req));
        const uint32_t r = Act(code, zeros.get(), sizeof(Req));
        EXPECT_NE(r, 0u);
        EXPECT_NE(r, api::kEngParamTooSmall);
        EXPECT_NE(r, api::kEngNotImplemented);
    }
}

// Counts of items and targets that reach past the record are refused
// before anything is read there.
TEST_F(RestoreActs, CountsBeyondTheRecord) {
    struct Case {
        uint32_t items, targets;
    };
    for (const Case c : {Case{2, 0}, Case{1, 1}, Case{0xFFFFFFFF, 0}, Case{1, 0x40000000}}) {
        SCOPED_TRACE(testing::Message() << c.items << " items, " << c.targets << " targets");
        for (const int32_t code : {835, 850, 851}) {
            auto record = std::make_unique<uint8_t[]>(sizeof(Req));
            std::memset(record.get(), 0, sizeof(Req));
            std::memcpy(record.get() + Req::kOffItemsNumber, &c.items, 4);
            std::memcpy(record.get() + Req::kOffTargetsNumber, &c.targets, 4);
            EXPECT_EQ(Act(code, record.get(), sizeof(Req)), api::kEngParamTooSmall) << code;
        }
    }
}

}  // namespace
