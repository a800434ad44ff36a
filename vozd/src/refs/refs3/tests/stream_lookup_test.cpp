// Streams: creation, opening and the lookup of a cluster with its caches.
#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <vector>

#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_rangemap.h"
#include "vozd/src/refs/refs3/refs3_schema.h"
#include "vozd/src/refs/refs3/refs3_stream.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"
#include "vozd/src/refs/refs3/tests/stream3_kit.h"

namespace {

using namespace VOZD;
using refs3_test::KitRun;
using refs3_test::StreamKit;

// Runs stream creation, opening and cluster lookup against a real volume, with the cluster size as
// the test parameter. Most tests build a StreamKit, write run rows with PutRun, ask
// LookupAllocation about one cluster and compare the real cluster, the count left in the run or
// hole, and the flags. A lookup can leave runs in a cache that answers later ones, so a test that
// needs the rows read calls InvalidateLookupCaches first. Streams are released before the
// transaction is committed or aborted at the end.
class StreamLookup : public ::testing::TestWithParam<uint32_t> {};

// Before its index exists a stream has no rows to search, so a lookup reports a hole of one
// cluster whatever the position. InitializeEmptyStream makes the index and clears the lazy flag,
// and from then on the hole has its true length.
TEST_P(StreamLookup, NewStreamIsAOneClusterHoleUntilItsIndexIsMade) {
    StreamKit kit(GetParam());
    ASSERT_EQ(kit.Create(), api::kOk) << kit.Lines();
    CmsStream* stream = nullptr;
    const uint64_t key = 5;
    // The key refers to the bytes of the local integer rather than holding them, so that integer
    // has to stay alive while the key is in use.
    const CmsKey k{8, reinterpret_cast<const uint8_t*>(&key)};
    ASSERT_EQ(kit.holder->MsCreateStream(&stream, kit.ctx(), &k, key, kRefs3StreamCreate, 0),
              api::kOk)
        << kit.Lines();
    EXPECT_NE(stream->Flags() & kRefs3StreamLazyIndex, 0u);
    // Start, middle and a very distant cluster give the same answer, which shows that the count of
    // 1 does not depend on the distance to the bound.
    for (uint64_t cluster : {uint64_t{0}, uint64_t{7}, uint64_t{1} << 40}) {
        AllocationState state{};
        ASSERT_EQ(stream->LookupAllocation(kit.ctx(), cluster, false, &state), api::kOk);
        EXPECT_EQ(state.RealCluster, kRefs3HoleCluster);
        EXPECT_EQ(state.Count, 1u);
    }
    ASSERT_EQ(stream->InitializeEmptyStream(kit.ctx()), api::kOk) << kit.Lines();
    EXPECT_EQ(stream->Flags() & kRefs3StreamLazyIndex, 0u);
    AllocationState state{};
    ASSERT_EQ(stream->LookupAllocation(kit.ctx(), 7, false, &state), api::kOk) << kit.Lines();
    EXPECT_EQ(state.RealCluster, kRefs3HoleCluster);
    // With an index but no runs the hole reaches the stream's end, so from cluster 7 the count is
    // the bound less 7.
    EXPECT_EQ(state.Count, Refs3StreamClusterBound(kit.fs()) - 7);
    stream->Release();
    EXPECT_EQ(kit.ctx()->Commit(), api::kOk);
}

// Runs at [10, 18) real, [30, 34) unbacked, [40, 42) ghosted, [50, 55)
// real but not written: what each cluster answers.
TEST_P(StreamLookup, AnswersByRunKind) {
    StreamKit kit(GetParam());
    ASSERT_EQ(kit.Create(), api::kOk) << kit.Lines();
    CmsStream* stream = kit.MakeStream(1, 0);
    ASSERT_NE(stream, nullptr) << kit.Lines();
    KitRun real{};
    KitRun unwritten{};
    // PutRun reports where the run was placed through its last argument. The expected clusters are
    // worked out from that and not fixed in the test.
    ASSERT_EQ(kit.PutRun(stream, 10, 8, kRefs3RunValid, &real), api::kOk) << kit.Lines();
    ASSERT_EQ(kit.PutRun(stream, 30, 4, kRefs3RunUnbacked), api::kOk) << kit.Lines();
    ASSERT_EQ(kit.PutRun(stream, 40, 2, kRefs3RunGhosted | kRefs3RunValid), api::kOk)
        << kit.Lines();
    ASSERT_EQ(kit.PutRun(stream, 50, 5, 0, &unwritten), api::kOk) << kit.Lines();
    const uint64_t bound = Refs3StreamClusterBound(kit.fs());
    // One lookup and its expected answer. Unbacked and ghosted runs give the hole cluster just as
    // a gap does, so the flags are what tell them apart.
    struct Case {
        uint64_t cluster;
        uint64_t real;  // all ones: none
        uint64_t count;
        uint8_t valid, unbacked, ghosted;
    };
    // Counts run from the asked cluster to the end of its run, or to the next row for a gap.
    // Cluster 13 in [10, 18) gives the run's first cluster plus 3 and a count of 5; cluster 18 is
    // in the gap before 30 and gives 12; cluster 31 in [30, 34) gives 3.
    const Case cases[] = {
        {0, kRefs3HoleCluster, 10, 0, 0, 0},
        {9, kRefs3HoleCluster, 1, 0, 0, 0},
        {10, real.lcn, 8, 1, 0, 0},
        {13, real.lcn + 3, 5, 1, 0, 0},
        {17, real.lcn + 7, 1, 1, 0, 0},
        {18, kRefs3HoleCluster, 12, 0, 0, 0},
        {31, kRefs3HoleCluster, 3, 0, 1, 0},
        {40, kRefs3HoleCluster, 2, 1, 0, 1},
        {42, kRefs3HoleCluster, 8, 0, 0, 0},
        {52, unwritten.lcn + 2, 3, 0, 0, 0},
        {55, kRefs3HoleCluster, bound - 55, 0, 0, 0},
        {bound - 1, kRefs3HoleCluster, 1, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cluster);
        // Without this a run cached by an earlier case would answer the next one. The cached
        // answer carries no Run pointer, so cluster 13 after cluster 10 would fail the check on
        // state.Run below.
        stream->InvalidateLookupCaches(kit.ctx());
        AllocationState state{};
        ASSERT_EQ(stream->LookupAllocation(kit.ctx(), c.cluster, false, &state), api::kOk)
            << kit.Lines();
        EXPECT_EQ(state.RealCluster, c.real);
        EXPECT_EQ(state.Count, c.count);
        EXPECT_EQ(state.Valid, c.valid);
        EXPECT_EQ(state.Unbacked, c.unbacked);
        EXPECT_EQ(state.Ghosted, c.ghosted);
        // A row was found if there is a real cluster or one of the two flags is set, and then Run
        // points to it. A plain gap has no row, so Run must be null.
        if (c.real != kRefs3HoleCluster || c.unbacked != 0 || c.ghosted != 0) {
            ASSERT_NE(state.Run, nullptr);
            // The copy is needed because the gtest macros take their arguments by reference, and a
            // reference cannot bind to a packed field. For cluster 13 the first cluster is 10 and
            // the offset 3.
            const uint64_t first = state.Run->FirstVirtualCluster;  // packed field
            EXPECT_LE(first, c.cluster);
            EXPECT_EQ(state.Offset, c.cluster - first);
        } else {
            EXPECT_EQ(state.Run, nullptr);
        }
    }
    // A cluster at the bound is no stream cluster.
    AllocationState state{};
    // The bound is exclusive: bound - 1 was answered above with a count of 1, while the bound
    // itself is an error and not a hole.
    EXPECT_EQ(stream->LookupAllocation(kit.ctx(), bound, false, &state), api::kErrInvalid);
    // Without a transaction only the caches can answer.
    stream->InvalidateLookupCaches(kit.ctx());
    // Cluster 12 lies in a real run, but with the caches emptied and no context to read rows the
    // call must say so, and not report a hole.
    EXPECT_EQ(stream->LookupAllocation(nullptr, 12, false, &state), api::kNtMoreProcessingRequired);
    stream->Release();
    EXPECT_EQ(kit.ctx()->Commit(), api::kOk);
}

// A lookup fills the persistent cache with the leaf's real runs; later
// lookups are answered from it (the row deleted behind its back still
// answers) until the cache is invalidated.
TEST_P(StreamLookup, CacheIsFilledHitAndInvalidated) {
    StreamKit kit(GetParam());
    ASSERT_EQ(kit.Create(), api::kOk) << kit.Lines();
    CmsStream* stream = kit.MakeStream(2, 0);
    ASSERT_NE(stream, nullptr) << kit.Lines();
    KitRun a{};
    KitRun b{};
    ASSERT_EQ(kit.PutRun(stream, 0, 4, kRefs3RunValid, &a), api::kOk) << kit.Lines();
    // Run b follows a directly in the stream but is not marked valid, so the two cannot be joined
    // into one cache entry.
    ASSERT_EQ(kit.PutRun(stream, 4, 3, 0, &b), api::kOk) << kit.Lines();
    ASSERT_EQ(kit.PutRun(stream, 9, 1, kRefs3RunUnbacked), api::kOk) << kit.Lines();
    // Starts from an empty cache, so that the count checked below comes from the next lookup
    // alone.
    stream->InvalidateLookupCaches(kit.ctx());
    AllocationState state{};
    // Asking for cluster 0 also caches run b at cluster 4, because the fill takes in the whole
    // leaf.
    ASSERT_EQ(stream->LookupAllocation(kit.ctx(), 0, false, &state), api::kOk) << kit.Lines();
    // Only the two real runs are cached (unless their clusters continue
    // each other, they stay two entries; the valid bit keeps them apart).
    EXPECT_EQ(stream->PersistentCache().Count(), 2u);
    // Delete run b's row: the cache still answers for it.
    uint8_t keyBytes[12];
    // The extent row's key is 12 bytes: the first cluster in eight, then the run length in four.
    // Copying the parts into a byte array avoids the padding that a struct of these two types
    // could bring.
    const uint64_t vcn = 4;
    const uint32_t count = 3;
    std::memcpy(keyBytes, &vcn, 8);
    std::memcpy(keyBytes + 8, &count, 4);
    const CmsKey key{12, keyBytes};
    // The row is deleted through the table and not through the stream, so nothing tells the
    // stream's cache about it.
    ASSERT_EQ(stream->ExtentTable()->DeleteFromIndex(kit.ctx(), &key, 0), api::kOk) << kit.Lines();
    ASSERT_EQ(kit.ctx()->Commit(), api::kOk);
    // Cluster 5 is one past the start of [4, 7), hence lcn + 1 and a count of 2. The answer also
    // shows that the commit did not empty the cache.
    ASSERT_EQ(stream->LookupAllocation(kit.ctx(), 5, false, &state), api::kOk);
    EXPECT_EQ(state.RealCluster, b.lcn + 1);
    EXPECT_EQ(state.Count, 2u);
    EXPECT_EQ(state.Valid, 0);
    EXPECT_EQ(state.Run, nullptr);  // answered by the cache
    // Without a transaction the cache is not consulted.
    EXPECT_EQ(stream->LookupAllocation(nullptr, 5, false, &state), api::kNtMoreProcessingRequired);
    stream->InvalidateLookupCaches(kit.ctx());
    EXPECT_TRUE(stream->PersistentCache().IsEmpty());
    // With b's row gone the hole from 5 ends at the unbacked run at 9, so the count is 4. An
    // unbacked row ends a hole although it has no real cluster.
    ASSERT_EQ(stream->LookupAllocation(kit.ctx(), 5, false, &state), api::kOk);
    EXPECT_EQ(state.RealCluster, kRefs3HoleCluster);
    EXPECT_EQ(state.Count, 4u);
    // The persistent cache switched on fills over the whole stream.
    stream->InvalidateLookupCaches(kit.ctx());
    // Switching the cache on fills it at once, without a lookup. One entry is left: run a, since b
    // was deleted and the unbacked run is not cached.
    ASSERT_EQ(stream->SetPersistentLookupCache(kit.ctx(), nullptr), api::kOk) << kit.Lines();
    EXPECT_NE(stream->Flags() & kRefs3StreamPersistentCache, 0u);
    EXPECT_EQ(stream->PersistentCache().Count(), 1u);
    stream->Release();
    EXPECT_EQ(kit.ctx()->Commit(), api::kOk);
}

// A checksummed stream's runs are not cached without a transaction map,
// and its persistent cache cannot be switched on.
TEST_P(StreamLookup, ChecksummedStreamIsNotCached) {
    StreamKit kit(GetParam());
    ASSERT_EQ(kit.Create(), api::kOk) << kit.Lines();
    // The cluster size picks the checksum kind, so the two parameters together cover both kinds:
    // 4096 gives the 32-bit one and 65536 the 64-bit one.
    const uint8_t kind = GetParam() == 4096 ? kRefs3Checksum32 : kRefs3Checksum64;
    CmsStream* stream = kit.MakeStream(3, kind);
    ASSERT_NE(stream, nullptr) << kit.Lines();
    EXPECT_EQ(stream->ChecksumKind(), kind);
    const uint16_t sumFlag = kind == kRefs3Checksum32 ? kRefs3RunChecksum32 : kRefs3RunChecksum64;
    KitRun run{};
    ASSERT_EQ(kit.PutRun(stream, 0, 4, kRefs3RunValid | sumFlag, &run), api::kOk) << kit.Lines();
    AllocationState state{};
    ASSERT_EQ(stream->LookupAllocation(kit.ctx(), 1, false, &state), api::kOk) << kit.Lines();
    EXPECT_EQ(state.RealCluster, run.lcn + 1);
    EXPECT_EQ(state.Checksummed, 1);
    ASSERT_NE(state.Run, nullptr);
    // The row carries the checksums of its clusters, so its entry size must match what four
    // clusters of this kind need.
    EXPECT_EQ(state.Run->EntryBytes(), Refs3RunChecksumBytes(kit.fs(), kind, 4));
    EXPECT_TRUE(stream->PersistentCache().IsEmpty());
    EXPECT_TRUE(stream->ShouldDisableLookupCache(kit.ctx(), false));
    EXPECT_EQ(stream->SetPersistentLookupCache(kit.ctx(), nullptr), api::kNtNotSupported);
    // A map the transaction keeps for the stream takes its runs instead.
    api::IBaseMemoryManager* mm = kit.ctx()->MemoryManager();
    void* room = mm->Malloc(sizeof(CmsRangeMap), 0);
    ASSERT_NE(room, nullptr);
    // The map is built in memory from the transaction's own manager and entered in its table of
    // caches. The test does not delete it directly; the teardown call below takes the entry out.
    auto* map = ::new (room) CmsRangeMap(mm);
    kit.ctx()->LookupCache[0] = SmsLookupCacheEntry{stream, map};
    kit.ctx()->LookupCacheCount = 1;
    EXPECT_FALSE(stream->ShouldDisableLookupCache(kit.ctx(), false));
    // The first lookup reads the row and puts the run in the transaction's map, leaving the
    // persistent cache empty. The next one, for cluster 3, is answered from the map and still
    // reports the checksum flag.
    ASSERT_EQ(stream->LookupAllocation(kit.ctx(), 2, false, &state), api::kOk) << kit.Lines();
    EXPECT_EQ(map->Count(), 1u);
    EXPECT_TRUE(stream->PersistentCache().IsEmpty());
    ASSERT_EQ(stream->LookupAllocation(kit.ctx(), 3, false, &state), api::kOk);
    EXPECT_EQ(state.Run, nullptr);  // from the transaction's map
    EXPECT_EQ(state.RealCluster, run.lcn + 3);
    EXPECT_EQ(state.Checksummed, 1);
    // Invalidation empties the map but leaves its entry in the transaction. The teardown removes
    // the entry, and comes before the release because the entry was made with this stream's
    // pointer.
    stream->InvalidateLookupCaches(kit.ctx());
    EXPECT_EQ(map->Count(), 0u);
    kit.ctx()->TeardownTransactionLookupCache(stream, true);
    EXPECT_EQ(kit.ctx()->LookupCacheCount, 0u);
    stream->Release();
    EXPECT_EQ(kit.ctx()->Commit(), api::kOk);
}

// The transaction's reserve map answers before the runs, and lowers a
// hole's count to the next reserved range.
TEST_P(StreamLookup, ReserveMapAnswersFirst) {
    StreamKit kit(GetParam());
    ASSERT_EQ(kit.Create(), api::kOk) << kit.Lines();
    CmsStream* stream = kit.MakeStream(4, 0);
    ASSERT_NE(stream, nullptr) << kit.Lines();
    ASSERT_EQ(kit.PutRun(stream, 0, 8, kRefs3RunValid), api::kOk) << kit.Lines();
    // Start, count and target: stream clusters [2, 5) map to 900 to 902. They overlap the real run
    // [0, 8), so a wrong order of search would show.
    const SmsRangeMapEntry reserved{2, 3, 900};
    ASSERT_EQ(stream->AddEntriesToRsvpMap(kit.ctx(), &reserved, 1), api::kOk);
    AllocationState state{};
    // Cluster 3 is one past the start of the reserved range, so it maps to 901 with 2 clusters
    // left. Valid is 0 although the run beneath is valid.
    ASSERT_EQ(stream->LookupAllocation(kit.ctx(), 3, false, &state), api::kOk);
    EXPECT_EQ(state.RealCluster, 901u);
    EXPECT_EQ(state.Count, 2u);
    EXPECT_EQ(state.Valid, 0);
    stream->InvalidateLookupCaches(kit.ctx());
    // The run alone would give 8 clusters from 0, but the answer stops at the reserved range. The
    // reserve map is thus still in force after the lookup caches were invalidated.
    ASSERT_EQ(stream->LookupAllocation(kit.ctx(), 0, false, &state), api::kOk);
    EXPECT_EQ(state.Count, 2u);  // up to the reserved range
    // Past the reserved range the run answers again, with 8 - 5 = 3 clusters left.
    ASSERT_EQ(stream->LookupAllocation(kit.ctx(), 5, false, &state), api::kOk);
    EXPECT_EQ(state.Count, 3u);
    RANGE out{};
    EXPECT_TRUE(stream->FindMappedValueInRsvpMap(kit.ctx(), RANGE{2, 3}, &out, nullptr));
    EXPECT_EQ(out.Start, 900u);
    stream->Release();
    EXPECT_EQ(kit.ctx()->Commit(), api::kOk);
}

// Streams come back from disk: sizes and runs after a restart.
TEST_P(StreamLookup, OpenedStreamKeepsItsSizesAndRuns) {
    StreamKit kit(GetParam());
    ASSERT_EQ(kit.Create(), api::kOk) << kit.Lines();
    KitRun run{};
    {
        CmsStream* stream = kit.MakeStream(6, 0);
        ASSERT_NE(stream, nullptr) << kit.Lines();
        ASSERT_EQ(kit.PutRun(stream, 3, 5, kRefs3RunValid, &run), api::kOk) << kit.Lines();
        // The sizes are chosen to differ from each other where they can: 7 clusters and 11 bytes
        // of file need 8 clusters of allocated size, while the run itself backs 5 clusters.
        ASSERT_EQ(kit.SetSizes(stream, 7ull * kit.clusterSize() + 11, 5ull * kit.clusterSize()),
                  api::kOk);
        // The stream is given up before the restart, and the scope ends here so that the old
        // pointer cannot be used on the reopened volume.
        stream->Release();
    }
    ASSERT_EQ(kit.Restart(), api::kOk) << kit.Lines();
    api::Result status = 0;
    CmsStream* stream = kit.OpenStream(6, &status);
    ASSERT_EQ(status, api::kOk) << kit.Lines();
    ASSERT_NE(stream, nullptr);
    EXPECT_NE(stream->Flags() & kRefs3StreamOpenedFromDisk, 0u);
    EXPECT_EQ(stream->FileSize(), 7ull * kit.clusterSize() + 11);
    EXPECT_EQ(stream->ValidDataLength(), 5ull * kit.clusterSize());
    EXPECT_EQ(stream->AllocatedSize(), 8ull * kit.clusterSize());
    EXPECT_EQ(stream->AllocatedBytes(), 5ull * kit.clusterSize());
    StreamSummary summary{};
    ASSERT_EQ(stream->RefsGetStreamSummary(kit.ctx(), &summary), api::kOk);
    EXPECT_EQ(summary.FileSize, stream->FileSize());
    EXPECT_EQ(summary.AllocatedBytes, stream->AllocatedBytes());
    AllocationState state{};
    // Cluster 4 is one past the start of [3, 8), so lcn + 1 and a count of 4 show that the run's
    // place and length both came back.
    ASSERT_EQ(stream->LookupAllocation(kit.ctx(), 4, false, &state), api::kOk) << kit.Lines();
    EXPECT_EQ(state.RealCluster, run.lcn + 1);
    EXPECT_EQ(state.Count, 4u);
    stream->Release();
    EXPECT_EQ(kit.ctx()->Commit(), api::kOk);
    // A row that holds no stream does not open.
    EXPECT_EQ(kit.OpenStream(99, &status), nullptr);
    EXPECT_NE(status, api::kOk);
    // The failed open is ended with an abort, so nothing it did is committed.
    kit.ctx()->Abort();
}

// Root data shorter than 44 bytes holds no sizes: the stream is refused
// (root data lengths are whole 8-byte units: 40 is the longest too short).
TEST_P(StreamLookup, ShortRootDataIsRefused) {
    StreamKit kit(GetParam());
    ASSERT_EQ(kit.Create(), api::kOk) << kit.Lines();
    const SmsSchemaAndProperty* extents =
        kit.fs()->GetSchemaTable()->Find(kit.fs()->GetExtentTableSchema());
    ASSERT_NE(extents, nullptr);
    // The two lengths lie on either side of 44: 40 must be refused and 48 accepted.
    for (uint32_t rootData : {40u, 48u}) {
        SCOPED_TRACE(rootData);
        refs3_test::SchemaRecord schema;
        // The registered schema belongs to the volume, so the root data size is changed in a
        // private copy.
        std::memcpy(schema.bytes, extents, sizeof(schema.bytes));
        schema.Def()->RootDataSize = rootData;
        // Gives keys 110 and 118, so the rounds do not share a row.
        const uint64_t key = 70 + rootData;
        const CmsKey k{8, reinterpret_cast<const uint8_t*>(&key)};
        // MsCreateStream takes no schema, so the composite and the stream are put together by hand
        // to get the altered one in.
        CmsEmbeddedComposite* composite =
            kit.holder->CreateStreamComposite(kit.ctx(), &k, schema.Get(), false, true);
        ASSERT_NE(composite, nullptr);
        auto* stream = new (kit.fs()->GetMemMgr())
            CmsStream(kit.ctx(), composite, kit.holder, key, true, schema.Get(), 0, TierMediaAny);
        // The test gives up its own reference once the stream is built; from here the composite is
        // reached through the stream.
        composite->Release();
        ASSERT_NE(stream->ExtentTable(), nullptr);
        ASSERT_EQ(stream->InitializeEmptyStream(kit.ctx()), api::kOk) << kit.Lines();
        StreamSummary summary{};
        // Making the empty index works for both lengths. The refusal comes when the sizes are
        // read, and both ways of reading them must agree.
        const api::Result expected = rootData < 44 ? api::kErrInvalid : api::kOk;
        EXPECT_EQ(stream->InitFromDisk(kit.ctx()), expected);
        EXPECT_EQ(stream->RefsGetStreamSummary(kit.ctx(), &summary), expected);
        stream->Release();
        kit.ctx()->Abort();
    }
}

// Without the volume's extent schema, or with a checksum kind that has no
// family, no stream is made and nothing is left behind.
TEST_P(StreamLookup, CreationRefusesWhatItCannotMake) {
    // Uses a bare started volume and not the kit, because the first attempt has to come before the
    // volume's schemas are registered.
    refs3_test::StartedOptions o;
    o.clusterSize = GetParam();
    refs3_test::StartedVolume v(o);
    ASSERT_TRUE(v.ok());
    ASSERT_EQ(v.Create(), api::kOk) << v.services.Lines();
    ASSERT_EQ(v.fs->GetSchemaTable()->RegisterSchema(v.ctx, refs3_test::kStreamHolderSchema,
                                                     refs3_test::StreamHolderSchema().Get()),
              api::kOk);
    CmsBPlusTable* holder = nullptr;
    ASSERT_EQ(v.fs->CreateDurableTableObject(&holder, v.ctx, refs3_test::kStreamHolderTable,
                                             refs3_test::kStreamHolderSchema, false, false),
              api::kOk)
        << v.services.Lines();
    const uint64_t key = 1;
    const CmsKey k{8, reinterpret_cast<const uint8_t*>(&key)};
    // A non-null start value makes the null checks meaningful: the failing call itself must have
    // cleared the pointer.
    CmsStream* stream = reinterpret_cast<CmsStream*>(uintptr_t{1});
    // The volume's own table kinds are not registered yet.
    EXPECT_EQ(holder->MsCreateStream(&stream, v.ctx, &k, key, kRefs3StreamCreate, 0),
              api::kNtInvalidParameter);
    EXPECT_EQ(stream, nullptr);
    // From here the schemas exist, so the next refusal can come from checksum kind 3 alone.
    v.fs->GetSchemaTable()->InitializeRefsSchemas(v.ctx);
    EXPECT_EQ(holder->MsCreateStream(&stream, v.ctx, &k, key, kRefs3StreamCreate, 3),
              api::kNtInvalidParameter);
    EXPECT_EQ(stream, nullptr);
    // The same key as in both refused attempts now succeeds, which it should not if one of them
    // had left a row behind.
    EXPECT_EQ(holder->MsCreateStream(&stream, v.ctx, &k, key, kRefs3StreamCreate, 0), api::kOk)
        << v.services.Lines();
    ASSERT_NE(stream, nullptr);
    stream->Release();
    v.ctx->Abort();
    // The holder's caching is shut down while the test still has its reference, and the release
    // comes last.
    holder->UninitializeCaching(holder);
    holder->Release();
}

// The checksum test takes the 64-bit kind for any size other than 4096, so a new size here would
// run with that kind.
INSTANTIATE_TEST_SUITE_P(Clusters, StreamLookup, ::testing::Values(4096u, 65536u));

}  // namespace
