// Reference counts on a started volume: the table the start made takes
// committed counts and gives back aborted ones; committed counts are there
// after a new start, read-only or read-write.
#include <gtest/gtest.h>

#include <algorithm>

#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_container.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_refcount.h"
#include "vozd/src/refs/refs3/refs3_schema.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"
#include "vozd/src/refs/refs3/tests/refs3_started_kit.h"

namespace {

using namespace VOZD;
using refs3_test::StartedOptions;
using refs3_test::StartedVolume;

// The start puts the refcount table among the tables the checkpoint writes.
void ExpectRegistered(StartedVolume& v) {
    ASSERT_NE(v.fs->GetBlockRefcount(), nullptr);
    EXPECT_EQ(v.fs->GetGlobalTable(kRefs3SlotBlockRefcount), v.fs->GetBlockRefcount()->Table());
}

// The clusters the tests count: from a quarter into the volume, as the
// files name them (container clusters on a volume that translates), and
// inside one container.
struct Span {
    uint64_t a;
    uint64_t n;
};

Span SpanOf(StartedVolume& v) {
    const uint64_t clusters = v.fs->GetClusterCount();
    CmsVolumeContainer* c = v.fs->GetVolumeContainer();
    if (c == nullptr || !c->IsTranslating()) {
        return Span{clusters / 4, clusters / 4};
    }
    RANGE named{};
    EXPECT_EQ(c->RealRangeToContainerRange(v.ctx, RANGE{clusters / 4, 1}, &named, false, nullptr),
              api::kOk);
    const uint64_t size = c->GetClustersPerContainer();
    const uint64_t room = size - (named.Start & (size - 1));
    return Span{named.Start, std::min(clusters / 4, room / 2)};
}

uint16_t CountAt(StartedVolume& v, uint64_t cluster) {
    SmsBlockRefcountMapEntry entry{};
    bool found = false;
    EXPECT_EQ(
        v.fs->GetBlockRefcount()->GetRefcountMapForRange(v.ctx, RANGE{cluster, 1}, &entry, &found),
        api::kOk);
    return entry.Count;
}

// Nothing in the start installs the undo handlers yet; the engine's tests
// do it before their first transaction.
class RefcountStarted : public ::testing::TestWithParam<uint32_t> {
protected:
    void SetUp() override { Refs3InstallUndoHandlers(); }
};

TEST_P(RefcountStarted, CountsOnAStartedVolume) {
    StartedOptions o;
    o.clusterSize = GetParam();
    StartedVolume v(o);
    ASSERT_TRUE(v.ok());
    ASSERT_EQ(v.Create(), api::kOk) << v.services.Lines();
    CmsBlockRefcount* refcount = v.fs->GetBlockRefcount();
    ASSERT_NE(refcount, nullptr);
    // The table takes the schema table's registration of its schema.
    ASSERT_NE(v.fs->GetSchemaTable(), nullptr);
    EXPECT_EQ(refcount->Table()->PropertyDef(),
              v.fs->GetSchemaTable()->FindDefinition(kRefs3RefcountSchemaId));
    const Span span = SpanOf(v);
    const uint64_t a = span.a;
    const uint64_t n = span.n;
    ASSERT_EQ(refcount->AdjustRefcount(v.ctx, RANGE{a, n}, true, 2), api::kOk);
    ASSERT_EQ(refcount->AdjustRefcount(v.ctx, RANGE{a + 10, 1}, true, 1), api::kOk);
    ASSERT_EQ(v.ctx->Commit(), api::kOk);
    v.ctx->Release();
    // Changed and then aborted: gone.
    ASSERT_EQ(refcount->AdjustRefcount(v.ctx, RANGE{a + n + 50, 10}, true, 1), api::kOk);
    ASSERT_EQ(v.ctx->Abort(), api::kOk);
    v.ctx->Release();
    EXPECT_EQ(CountAt(v, a), 2);
    EXPECT_EQ(CountAt(v, a + 10), 3);
    EXPECT_EQ(CountAt(v, a + n - 1), 2);
    EXPECT_EQ(CountAt(v, a + n), 0);
    EXPECT_EQ(CountAt(v, a + n + 50), 0);
    ASSERT_EQ(v.ctx->Commit(), api::kOk);
    v.ctx->Release();
    EXPECT_EQ(v.Shutdown(), api::kOk) << v.services.Lines();
}

TEST_P(RefcountStarted, CommittedCountsSurviveARestart) {
    StartedOptions o;
    o.clusterSize = GetParam();
    StartedVolume v(o);
    ASSERT_TRUE(v.ok());
    ASSERT_EQ(v.Create(), api::kOk) << v.services.Lines();
    ExpectRegistered(v);
    const Span span = SpanOf(v);
    const uint64_t a = span.a;
    const uint64_t n = span.n;
    ASSERT_EQ(v.fs->GetBlockRefcount()->AdjustRefcount(v.ctx, RANGE{a, n}, true, 2), api::kOk);
    ASSERT_EQ(v.fs->GetBlockRefcount()->AdjustRefcount(v.ctx, RANGE{a + 10, 1}, true, 1), api::kOk);
    ASSERT_EQ(v.ctx->Commit(), api::kOk);
    v.ctx->Release();
    ASSERT_EQ(v.Shutdown(), api::kOk) << v.services.Lines();
    for (bool readOnly : {true, false}) {
        SCOPED_TRACE(readOnly);
        ASSERT_EQ(v.Mount(readOnly), api::kOk) << v.services.Lines();
        ExpectRegistered(v);
        EXPECT_EQ(CountAt(v, a), 2);
        EXPECT_EQ(CountAt(v, a + 10), 3);
        EXPECT_EQ(CountAt(v, a + n - 1), 2);
        EXPECT_EQ(CountAt(v, a + n), 0);
        EXPECT_EQ(CountAt(v, a - 1), 0);
        EXPECT_EQ(v.Shutdown(), api::kOk);
    }
}

INSTANTIATE_TEST_SUITE_P(Clusters, RefcountStarted, ::testing::Values(4096u, 65536u));

}  // namespace
