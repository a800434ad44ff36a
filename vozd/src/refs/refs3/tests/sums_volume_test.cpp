// The checksum families, key rules and key ranges over the kit's volume
// and transaction context: the values the volume gives the families, the
// copy by clusters, rules reached through expressions, the context's
// scratch buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "vozd/src/checksum.h"
#include "vozd/src/refs/refs3/refs3_checksum.h"
#include "vozd/src/refs/refs3/refs3_keyrange.h"
#include "vozd/src/refs/refs3/refs3_keys.h"
#include "vozd/src/refs/refs3/refs3_table.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"
#include "vozd/src/refs/refs3/tests/refs3_kit.h"

namespace {

using namespace VOZD;
using refs3_test::Volume;
using refs3_test::VolumeOptions;

VolumeOptions Clusters(uint32_t size) {
    VolumeOptions o;
    o.clusterSize = size;
    o.clusters = size == 4096 ? 2048 : 256;
    return o;
}

TEST(Refs3SumsVolume, FamiliesReadTheVolume) {
    struct Case {
        uint32_t cluster;
        uint32_t chunk;
        uint32_t shift;
        const SmsChecksumFamily* streamRow;
    };
    for (const Case c : {Case{4096, 16384, 2, &StreamChecksumTable[1]},
                         Case{65536, 65536, 0, &StreamChecksumTable[2]}}) {
        SCOPED_TRACE(c.cluster);
        Volume v(Clusters(c.cluster));
        ASSERT_TRUE(v.ok());
        const SmsChecksumFamily& m64 = MetadataChecksumTable[kRefs3Checksum64];
        EXPECT_EQ(m64.GetChecksumBufferLength(v.fs), c.chunk);
        EXPECT_EQ(m64.GetChecksumBufferShift(v.fs), c.shift);
        EXPECT_EQ(StreamChecksumTable[2].GetChecksumBufferShift(v.fs), c.shift);
        EXPECT_EQ(StreamChecksumFamilyOf(v.fs->GetStreamChecksumKind()), c.streamRow);
        // One metadata page: one 64-bit entry.
        std::vector<uint64_t> storage(2, 0);
        auto* blob = reinterpret_cast<SmsChecksumBlob*>(storage.data());
        m64.InitChecksumBlob(v.fs, c.chunk, blob);
        EXPECT_EQ(blob->ChecksumLength, 8u);
        std::vector<uint8_t> page(c.chunk);
        for (size_t i = 0; i < page.size(); ++i) {
            page[i] = uint8_t(i * 7);
        }
        ASSERT_EQ(m64.GenerateChecksumBlobe(v.fs, page.data(), c.chunk, 0, blob), api::kOk);
        EXPECT_EQ(storage[1], DoCrc64(page.data(), page.size()));
        EXPECT_EQ(
            m64.VerifyChecksum(v.fs, page.data(), c.chunk, 0, blob->Entries(), nullptr, nullptr),
            api::kOk);
        page[5] ^= 1;
        EXPECT_EQ(
            m64.VerifyChecksum(v.fs, page.data(), c.chunk, 0, blob->Entries(), nullptr, nullptr),
            api::kNtChecksumError);
    }
}

// The entries covering a run of clusters, by the volume's cluster shift and
// the row's chunk shift.
TEST(Refs3SumsVolume, CopyChecksumLcns) {
    Volume v(Clusters(4096));
    ASSERT_TRUE(v.ok());
    uint32_t source32[16];
    uint64_t source64[8];
    for (uint32_t i = 0; i < 16; ++i) {
        source32[i] = 1000 + i;
    }
    for (uint32_t i = 0; i < 8; ++i) {
        source64[i] = 2000 + i;
    }
    // 32-bit row: one entry per cluster; clusters 3 to 7.
    uint32_t target32[8] = {};
    ASSERT_EQ(CopyChecksumLcns(&StreamChecksumTable[1], v.ctx, 3, source32, 5, target32), api::kOk);
    for (uint32_t i = 0; i < 5; ++i) {
        EXPECT_EQ(target32[i], 1003 + i);
    }
    EXPECT_EQ(target32[5], 0u);
    // 64-bit metadata row on 4 KiB clusters: one entry per four clusters.
    uint64_t target64[4] = {};
    ASSERT_EQ(CopyChecksumLcns(&MetadataChecksumTable[2], v.ctx, 8, source64, 8, target64),
              api::kOk);
    EXPECT_EQ(target64[0], 2002u);
    EXPECT_EQ(target64[1], 2003u);
    EXPECT_EQ(target64[2], 0u);
    EXPECT_EQ(CopyChecksumLcns(nullptr, v.ctx, 0, source64, 1, target64), api::kNtInvalidParameter);

    // 64 KiB clusters, stream 64-bit row: four 16 KiB entries per cluster.
    Volume large(Clusters(65536));
    ASSERT_TRUE(large.ok());
    uint64_t target[8] = {};
    ASSERT_EQ(CopyChecksumLcns(&StreamChecksumTable[2], large.ctx, 1, source64, 1, target),
              api::kOk);
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(target[i], 2004u + i);
    }
    EXPECT_EQ(target[4], 0u);
    EXPECT_EQ(CopyChecksumLcns(&StreamChecksumTable[1], static_cast<CmsTrCtx*>(nullptr), 0,
                               source32, 1, target32),
              api::kNtInvalidParameter);
}

SmsPropertyDef Definition(uint32_t keyType, uint32_t flags) {
    SmsPropertyDef def{};
    def.KeyType = keyType;
    def.PropertyFlags = flags;
    return def;
}

// The rules as the tables reach them: the expression's flags and property,
// the context's up-case table.
TEST(Refs3SumsVolume, RulesThroughExpressions) {
    Volume v(Clusters(4096));
    ASSERT_TRUE(v.ok());
    CmsTransactionCore* core = v.ctx;
    // An up-case table that also folds U+00E9 onto U+00C9.
    std::vector<uint16_t> upcase(65536);
    for (uint32_t i = 0; i < 65536; ++i) {
        upcase[i] = uint16_t(i >= 'a' && i <= 'z' ? i - 32 : i);
    }
    upcase[0xE9] = 0xC9;
    const uint16_t* saved = core->Upcase;
    core->Upcase = upcase.data();

    const uint16_t search[1] = {0xE9};
    const uint16_t row[1] = {0xC9};
    const CmsKey searchKey{2, reinterpret_cast<const uint8_t*>(search)};
    const CmsKey rowKey{2, reinterpret_cast<const uint8_t*>(row)};
    SmsPropertyDef str = Definition(MS_KEY_STR, 0);
    SmsExpression* e = core->PushActiveExpression(nullptr, &searchKey, &str, 0);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->KeyRule, &CmsKeyRules::KeyRuleTable[MS_KEY_STR]);
    EXPECT_EQ(e->KeyRule->Compare(core, e, rowKey), 1);  // the exact pass decides
    e->Flags |= kRefs3ExprIgnoreCase;
    EXPECT_EQ(e->KeyRule->Compare(core, e, rowKey), 0);
    core->PopActiveExpression();

    // Meta keys: the inner order is the property's key type, here a
    // second-table type.
    SmsPropertyDef meta = Definition(MS_KEY_COUNT_MAP, kRefs3PropertyMetaKeys);
    const uint32_t a[6] = {0, 0, 5, 0, 1, 0};  // prefix, {byte 0 = 5, byte 8 = 1}
    const uint32_t b[6] = {0, 0, 1, 0, 2, 0};
    const CmsKey aKey{24, reinterpret_cast<const uint8_t*>(a)};
    const CmsKey bKey{24, reinterpret_cast<const uint8_t*>(b)};
    e = core->PushActiveExpression(nullptr, &aKey, &meta, 0);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->KeyRule, &CmsKeyRules::KeyRuleTable[MS_KEY_META]);
    EXPECT_EQ(e->KeyRule->Compare(core, e, bKey), -1);
    core->PopActiveExpression();

    // The Pair sentinel is the expression's flag.
    SmsPropertyDef pair = Definition(MS_KEY_PAIR, 0);
    const uint16_t sentinel[3] = {0xFFFF, 0, 'a'};
    const uint16_t low[3] = {1, 0, 'a'};
    const CmsKey sentinelKey{6, reinterpret_cast<const uint8_t*>(sentinel)};
    const CmsKey lowKey{6, reinterpret_cast<const uint8_t*>(low)};
    e = core->PushActiveExpression(nullptr, &sentinelKey, &pair, 0);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->KeyRule->Compare(core, e, lowKey), 1);
    e->Flags |= kRefs3ExprPairSentinel;
    EXPECT_EQ(e->KeyRule->Compare(core, e, lowKey), -1);
    core->PopActiveExpression();
    core->Upcase = saved;
}

// A key range asks the active expression; its keys go to the context's
// scratch buffer while that is free.
TEST(Refs3SumsVolume, KeyRangeWithTheContext) {
    Volume v(Clusters(4096));
    ASSERT_TRUE(v.ok());
    CmsTransactionCore* core = v.ctx;
    const uint64_t low[2] = {100, 8};
    const uint64_t high[2] = {200, 1};
    const CmsKey lowKey{16, reinterpret_cast<const uint8_t*>(low)};
    const CmsKey highKey{16, reinterpret_cast<const uint8_t*>(high)};
    CmsKeyRange range(v.services.mm);
    range.Update(&lowKey, &highKey);

    SmsPropertyDef def = Definition(MS_KEY_RANGE, 0);
    struct Case {
        uint64_t cluster;
        bool in;
    };
    for (const Case c : {Case{107, false}, Case{108, true}, Case{200, true}, Case{208, false}}) {
        const uint64_t search[2] = {c.cluster, 1};
        const CmsKey key{16, reinterpret_cast<const uint8_t*>(search)};
        ASSERT_NE(core->PushActiveExpression(nullptr, &key, &def, 0), nullptr);
        EXPECT_EQ(range.IsExpressionInRange(core, nullptr), c.in) << c.cluster;
        core->PopActiveExpression();
    }
    EXPECT_FALSE(range.IsExpressionInRange(core, nullptr));  // no expression

    CmsKeyRange first(v.services.mm);
    CmsKeyRange second(v.services.mm);
    CmsKeyRange small(v.services.mm);
    ASSERT_TRUE(small.ReallocateKeysBuffer(nullptr, 32, nullptr, false));
    small.Update(&lowKey, &highKey);
    ASSERT_TRUE(small.CopyTo(v.ctx, &first));
    EXPECT_EQ(first.KeyBuffer, v.ctx->KeyRangeScratch());
    ASSERT_TRUE(small.CopyTo(v.ctx, &second));
    EXPECT_NE(second.KeyBuffer, v.ctx->KeyRangeScratch());
    first.Reset();
    EXPECT_EQ(v.ctx->KeyRangeScratch()[kRefs3ScratchKeyBytes], 0);
}

}  // namespace
