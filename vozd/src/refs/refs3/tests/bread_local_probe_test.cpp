/*
 * Inserts 2000 rows into a new table in scrambled key order, finds each one again through the same
 * context and then commits.
 */
#include <gtest/gtest.h>
#include <map>
#include "vozd/src/refs/refs3/tests/bptree_kit.h"
#include "vozd/src/refs/refs3/tests/bread_bucket_builder.h"
namespace VOZD {
TEST(Probe, InsertThenRead) {
    refs3_test::BPlusKit kit(4096);
    ASSERT_TRUE(kit.ok());
    refs3_test::TableOptions o;
    ASSERT_EQ(kit.Create(o), api::kOk);
    for (uint64_t k = 0; k < 2000; ++k) {
        // 7919 shares no factor with 2000, so the products visit each key from 0 to 1999 once: 0,
        // 1919, 1838 and so on.
        uint64_t key = (k * 7919) % 2000;
        bread_test::Bytes v(40, uint8_t(key));
        CmsRow row(&key, 8, v.data(), uint32_t(v.size()));
        Result st = kit.table->AddToIndex(kit.ctx, &row, 50, 0, nullptr, nullptr, nullptr, 0);
        ASSERT_EQ(st, api::kOk) << k;
    }
    printf("root level %u\n", kit.table->RootLevel());
    for (uint64_t key = 0; key < 2000; ++key) {
        CmsKey ck{8, reinterpret_cast<const uint8_t*>(&key)};
        CmsRowWithBuffer out(kit.mm());
        ASSERT_EQ(kit.table->FindInIndex(kit.ctx, &ck, &out, 0, nullptr), api::kOk) << key;
    }
    EXPECT_EQ(kit.ctx->Commit(), api::kOk);
}
}  // namespace VOZD
