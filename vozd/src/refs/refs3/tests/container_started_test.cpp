// The volume container of a started volume: a new volume gets one container
// per 64 MiB slot in slot order, its fixed structures' containers are
// stationary, the rows and the root data come back on a mount, every table
// but the container table and the container allocator names container
// clusters that read back through the container, and a read-only start
// writes nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "platform/testing/tools.h"
#include "vozd/src/refs/refs3/refs3_alloc.h"
#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_cachedruns.h"
#include "vozd/src/refs/refs3/refs3_checkpoint.h"
#include "vozd/src/refs/refs3/refs3_container.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_refcount.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"
#include "vozd/src/refs/refs3/tests/refs3_started_kit.h"

namespace {

using namespace VOZD;
using refs3_test::StartedOptions;
using refs3_test::StartedVolume;

int RunChecker(const std::string& image, uint32_t clusterSize, std::string* report) {
    return plat::testing::RunShellStdout(
        "/usr/bin/python3 " + plat::testing::Quote(REFS3_CHECK_PY) + " " +
            plat::testing::Quote(image) + " --cluster " + std::to_string(clusterSize),
        report);
}

bool HaveChecker() {
    return plat::testing::RunShell("/usr/bin/python3 -c 'import crcmod'") == 0;
}

class StartedContainer : public ::testing::TestWithParam<uint32_t> {
protected:
    void SetUp() override { Refs3InstallUndoHandlers(); }
    StartedOptions Options() const {
        StartedOptions o;
        o.clusterSize = GetParam();
        o.lendAllocator = false;
        o.deviceBytes = uint64_t{256} << 20;
        return o;
    }
    uint32_t Shift() const { return GetParam() == 4096 ? 14 : 10; }
};

struct RowView {
    uint64_t number;
    uint32_t flags;
    uint64_t length;
    uint64_t allocated;
    uint32_t extentCount;
    SmsContainerExtent first;
};

// The row of a container as the table holds it (loaded on demand).
RowView RowOf(CmsVolumeContainer* c, CmsTrCtx* ctx, uint64_t number) {
    RowView out{};
    SmsContainer* entry = nullptr;
    if (c->GetContainerReference(ctx, number, &entry) != api::kOk) {
        return out;
    }
    const SmsContainerRow* row = entry->Row();
    out =
        RowView{row->Number, row->Flags, row->Length, row->AllocatedClusters, row->ExtentCount, {}};
    out.first = entry->Extents(c->ChecksumSlotBytes())[0];
    c->ReleaseContainerReference(entry);
    return out;
}

// What a new volume's container table holds, created or mounted: container
// s + 2 backs real slot s, one extent of a whole container; the counter is
// the last number made; the first slot (boot area, template pages) and the
// last (superblock copies) are stationary.
void ExpectNewVolumeContainers(StartedVolume& v, uint32_t shift) {
    CmsVolumeContainer* c = v.fs->GetVolumeContainer();
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(c->IsTranslating());
    ASSERT_NE(c->IndexTable(), nullptr);
    const uint64_t perContainer = uint64_t{1} << shift;
    const uint64_t slots = v.fs->GetClusterCount() >> shift;
    ASSERT_EQ(slots, 4u);
    for (uint64_t s = 0; s < slots; ++s) {
        EXPECT_EQ(c->SlotContainer(s), s + 2) << s;
        const RowView row = RowOf(c, v.ctx, s + 2);
        EXPECT_EQ(row.number, s + 2);
        EXPECT_EQ(row.length, perContainer);
        EXPECT_EQ(row.extentCount, 1u);
        EXPECT_EQ(row.first.Start, s * perContainer);
        EXPECT_EQ(row.first.Length, perContainer);
        EXPECT_EQ(row.flags & kRefs3ContainerCompacted, 0u);
    }
    EXPECT_NE(RowOf(c, v.ctx, 2).flags & kRefs3ContainerStationary, 0u);
    EXPECT_NE(RowOf(c, v.ctx, slots + 1).flags & kRefs3ContainerStationary, 0u);
    const SmsContainerRootData& root = c->RootData();
    EXPECT_EQ(root.Counter, slots + 1);
    EXPECT_EQ(root.Limit, (uint64_t{1} << (61 - shift)) - 256);
    // The container's tables are among those the checkpoint writes.
    EXPECT_TRUE(c->IsContainerTable(v.fs->GetGlobalTable(kRefs3SlotContainerTable)));
    EXPECT_TRUE(c->IsContainerTable(v.fs->GetGlobalTable(kRefs3SlotContainerTable2)));
    EXPECT_EQ(static_cast<CmsTable*>(v.fs->GetGlobalTable(kRefs3SlotContainerIndex)),
              c->IndexTable());
}

TEST_P(StartedContainer, RowsAndRootDataOfANewVolumeComeBackOnAMount) {
    StartedVolume v(Options());
    ASSERT_TRUE(v.ok());
    ASSERT_EQ(v.Create(), api::kOk) << v.services.Lines();
    ExpectNewVolumeContainers(v, Shift());
    const uint64_t reserved = v.fs->GetVolumeContainer()->RootData().ReservedClusters;
    // Every container of so small a volume holds a fixed structure, a
    // child allocator's regions or the log: none is free to set aside.
    EXPECT_EQ(reserved, 0u);
    ASSERT_EQ(v.Shutdown(), api::kOk) << v.services.Lines();
    for (const bool readOnly : {false, true}) {
        ASSERT_EQ(v.Mount(readOnly), api::kOk) << v.services.Lines();
        ExpectNewVolumeContainers(v, Shift());
        CmsVolumeContainer* c = v.fs->GetVolumeContainer();
        EXPECT_EQ(c->RootData().ReservedClusters, reserved);
        // The mount takes the container reservation from the root data.
        EXPECT_EQ(v.fs->Reservations().Container, reserved);
        ASSERT_EQ(v.Shutdown(), api::kOk) << v.services.Lines();
    }
}

// On 1 GiB the first slot is the metadata band of HDD media and the rest
// SSD media; with one tier at most two containers are kept, less one for
// the SSD media: the creation sets exactly one free container aside, in a
// container nothing holds still, and a mount finds the count again.
TEST_P(StartedContainer, ANewVolumeReservesOneFreeContainer) {
    StartedOptions o = Options();
    o.deviceBytes = uint64_t{1} << 30;
    o.backing = refs3_test::Backing::File;
    StartedVolume v(o);
    ASSERT_TRUE(v.ok());
    ASSERT_EQ(v.Create(), api::kOk) << v.services.Lines();
    CmsVolumeContainer* c = v.fs->GetVolumeContainer();
    const uint64_t perContainer = uint64_t{1} << Shift();
    EXPECT_EQ(c->MaxReservedContainers(), 2u);
    EXPECT_EQ(c->RootData().ReservedClusters, perContainer);
    EXPECT_EQ(v.fs->Reservations().Container, perContainer);
    EXPECT_EQ(c->ReservedContainers(TierMediaHdd), 1u);
    uint32_t free = 0;
    for (uint64_t s = 0; s < c->RealSlotCount(); ++s) {
        if (c->SlotContainer(s) != 0 &&
            (RowOf(c, v.ctx, c->SlotContainer(s)).flags & kRefs3ContainerStationary) == 0) {
            ++free;
        }
    }
    EXPECT_GE(free, 1u);
    ASSERT_EQ(v.Shutdown(), api::kOk) << v.services.Lines();
    ASSERT_EQ(v.Mount(false), api::kOk) << v.services.Lines();
    EXPECT_EQ(v.fs->GetVolumeContainer()->RootData().ReservedClusters, perContainer);
    EXPECT_EQ(v.fs->Reservations().Container, perContainer);
    ASSERT_EQ(v.Shutdown(), api::kOk) << v.services.Lines();
}

// A volume of more containers than one page of the container table holds:
// the table splits while the containers are made, before the container
// allocator has regions of its own, and every row comes back on a mount
// (the checker agrees).
TEST_P(StartedContainer, ManyContainersSplitTheTableAndComeBack) {
    StartedOptions o = Options();
    o.deviceBytes = uint64_t{16} << 30;
    o.backing = refs3_test::Backing::File;
    StartedVolume v(o);
    ASSERT_TRUE(v.ok());
    ASSERT_EQ(v.Create(), api::kOk) << v.services.Lines();
    ASSERT_EQ(v.Shutdown(), api::kOk) << v.services.Lines();
    ASSERT_EQ(v.Mount(true), api::kOk) << v.services.Lines();
    CmsVolumeContainer* c = v.fs->GetVolumeContainer();
    const uint64_t slots = v.fs->GetClusterCount() >> Shift();
    ASSERT_EQ(slots, 256u);
    for (uint64_t s = 0; s < slots; ++s) {
        ASSERT_EQ(c->SlotContainer(s), s + 2) << s;
    }
    EXPECT_EQ(RowOf(c, v.ctx, slots + 1).first.Start, (slots - 1) << Shift());
    EXPECT_EQ(c->RootData().Counter, slots + 1);
    ASSERT_EQ(v.Shutdown(), api::kOk) << v.services.Lines();
    if (HaveChecker()) {
        std::string report;
        EXPECT_EQ(RunChecker(v.Path(), GetParam(), &report), 0) << report;
        EXPECT_NE(report.find("\"count\": 256, \"counter\": 257,"), std::string::npos) << report;
        // With 4 KiB clusters the container table is a tree of more than
        // its root page (a 64 KiB page holds all 256 rows).
        EXPECT_TRUE(GetParam() != 4096 ||
                    report.find("{\"pages\": 1, \"slot\": 7,") == std::string::npos)
            << report;
    }
}

// Every table but the two that name real clusters holds container
// clusters in the record, and each of its root pages reads back through
// the container after a restart: the page's header names the tuple the
// record holds, at the real clusters the container gives.
TEST_P(StartedContainer, RecordReferencesReadBackThroughTheContainer) {
    StartedVolume v(Options());
    ASSERT_TRUE(v.ok());
    ASSERT_EQ(v.Create(), api::kOk) << v.services.Lines();
    ASSERT_EQ(v.Shutdown(), api::kOk) << v.services.Lines();
    ASSERT_EQ(v.Mount(true), api::kOk) << v.services.Lines();
    CmsVolumeContainer* c = v.fs->GetVolumeContainer();
    ASSERT_NE(c, nullptr);
    const uint32_t perPage = v.fs->GetClustersPerMetadataPage();
    const std::set<uint32_t> real = {kRefs3SlotContainerTable, kRefs3SlotContainerTable2,
                                     kRefs3SlotContainerAllocator};
    const uint64_t windowBit = uint64_t{1} << Shift();
    uint32_t translated = 0;
    for (uint32_t slot = 0; slot < kRefs3GlobalTableSlots; ++slot) {
        const LcnWithChecksum* ref = v.fs->CheckpointReference(slot);
        ASSERT_NE(ref, nullptr) << slot;
        ASSERT_NE(ref->Tuple.Lcn[0], 0u) << slot;
        LcnTuple onDisk = ref->Tuple;
        if (real.count(slot) != 0) {
            EXPECT_LT(onDisk.Lcn[0], v.fs->GetClusterCount()) << slot;
        } else {
            // A container cluster: a mapped container, the lower half of
            // its window.
            const uint64_t number = c->ContainerNumberOf(onDisk.Lcn[0]);
            EXPECT_GE(number, 2u) << slot;
            EXPECT_EQ(onDisk.Lcn[0] & windowBit, 0u) << slot;
            ASSERT_EQ(c->ContainerLcnTupleToRealLcnTupleUnsafe(v.ctx, ref->Tuple, &onDisk),
                      api::kOk)
                << slot;
            ++translated;
        }
        for (uint32_t e = 0; e < perPage; ++e) {
            const std::vector<uint8_t> cluster = v.ReadClusters(onDisk.Lcn[e], 1);
            ASSERT_EQ(cluster.size(), GetParam());
            if (e != 0) {
                continue;
            }
            uint32_t signature = 0;
            std::memcpy(&signature, cluster.data(), 4);
            EXPECT_EQ(signature, 0x2B42534Du) << slot;
            LcnTuple header{};
            std::memcpy(&header, cluster.data() + 0x20, sizeof(header));
            EXPECT_EQ(header.Lcn[0], ref->Tuple.Lcn[0]) << slot;
        }
    }
    EXPECT_EQ(translated, kRefs3GlobalTableSlots - 3);
    ASSERT_EQ(v.Shutdown(), api::kOk) << v.services.Lines();
}

// A cluster handed out after a restart is counted in its container's row,
// and the count is durable after the next checkpoint and a restart.
TEST_P(StartedContainer, AllocationCountsReachTheRowsAtTheCheckpoint) {
    StartedVolume v(Options());
    ASSERT_TRUE(v.ok());
    ASSERT_EQ(v.Create(), api::kOk) << v.services.Lines();
    ASSERT_EQ(v.Shutdown(), api::kOk) << v.services.Lines();
    ASSERT_EQ(v.Mount(false), api::kOk) << v.services.Lines();
    CmsVolumeContainer* c = v.fs->GetVolumeContainer();
    RANGE runs[kRefs3MaxAllocationRuns] = {};
    uint64_t hint = 0;
    ASSERT_EQ(
        v.fs->GetMediumAllocator()->AllocateLcns(v.ctx, runs, RANGE{0, 8}, 0, TierMediaAny, &hint),
        api::kOk)
        << v.services.Lines();
    ASSERT_EQ(runs[0].Length, 8u);
    // The answer names container clusters.
    const uint64_t number = c->ContainerNumberOf(runs[0].Start);
    ASSERT_GE(number, 2u);
    const uint64_t before = RowOf(c, v.ctx, number).allocated;
    ASSERT_EQ(v.ctx->Commit(), api::kOk);
    ASSERT_EQ(v.Shutdown(), api::kOk) << v.services.Lines();
    // Nothing on the way failed or was found damaged: no error record
    // (a free at the wrong clusters, an orphaned page) in the log.
    EXPECT_EQ(v.services.Lines().find(",E,"), std::string::npos) << v.services.Lines();
    ASSERT_EQ(v.Mount(true), api::kOk) << v.services.Lines();
    EXPECT_EQ(RowOf(v.fs->GetVolumeContainer(), v.ctx, number).allocated, before);
    EXPECT_GE(before, 8u);
    ASSERT_EQ(v.Shutdown(), api::kOk) << v.services.Lines();
}

TEST_P(StartedContainer, ReadOnlyStartWritesNothing) {
    StartedVolume v(Options());
    ASSERT_TRUE(v.ok());
    ASSERT_EQ(v.Create(), api::kOk) << v.services.Lines();
    ASSERT_EQ(v.Shutdown(), api::kOk) << v.services.Lines();
    const std::vector<uint8_t> image = v.ReadBytes(0, v.options.deviceBytes);
    ASSERT_EQ(v.Mount(true), api::kOk) << v.services.Lines();
    // Loading rows and translating do not write.
    CmsVolumeContainer* c = v.fs->GetVolumeContainer();
    for (uint64_t s = 0; s < c->RealSlotCount(); ++s) {
        if (c->SlotContainer(s) != 0) {
            (void)RowOf(c, v.ctx, c->SlotContainer(s));
        }
    }
    EXPECT_EQ(v.Shutdown(), api::kOk) << v.services.Lines();
    EXPECT_TRUE(v.ReadBytes(0, v.options.deviceBytes) == image);
}

// The checker, written from the on-disk layouts alone, reads the
// container table and finds every table of the record through it; a
// table's root page spoilt at the real clusters the container gives is
// reported, so the checker reads where the container says.
TEST_P(StartedContainer, CheckerReadsTheTablesThroughTheContainer) {
    if (!HaveChecker()) {
        ORV_TOOL_MISSING("python3-crcmod is not installed");
    }
    StartedOptions o = Options();
    o.deviceBytes = uint64_t{1} << 30;
    o.backing = refs3_test::Backing::File;
    StartedVolume v(o);
    ASSERT_TRUE(v.ok());
    ASSERT_EQ(v.Create(), api::kOk) << v.services.Lines();
    ASSERT_EQ(v.Shutdown(), api::kOk) << v.services.Lines();
    std::string report;
    EXPECT_EQ(RunChecker(v.Path(), GetParam(), &report), 0) << report;
    const std::string perContainer = std::to_string(uint64_t{1} << Shift());
    EXPECT_NE(report.find("\"count\": 16, \"counter\": 17,"), std::string::npos) << report;
    EXPECT_NE(report.find("\"reserved\": " + perContainer + ", \"slot\": 7}"), std::string::npos)
        << report;
    EXPECT_EQ(report.find("placeholder"), std::string::npos) << report;

    // The object table's root page, at its real place.
    ASSERT_EQ(v.Mount(true), api::kOk) << v.services.Lines();
    const LcnWithChecksum* ref = v.fs->CheckpointReference(kRefs3SlotObjectTable);
    ASSERT_NE(ref, nullptr);
    const LcnTuple named = ref->Tuple;
    LcnTuple real{};
    ASSERT_EQ(
        v.fs->GetVolumeContainer()->ContainerLcnTupleToRealLcnTupleUnsafe(v.ctx, named, &real),
        api::kOk);
    ASSERT_EQ(v.Shutdown(), api::kOk) << v.services.Lines();
    ASSERT_NE(real.Lcn[0], named.Lcn[0]);
    const std::vector<uint8_t> zeros(GetParam(), 0);
    v.WriteBytes(real.Lcn[0] * GetParam(), zeros.data(), zeros.size());
    EXPECT_EQ(RunChecker(v.Path(), GetParam(), &report), 1) << report;
    EXPECT_NE(report.find("table 0: page signature"), std::string::npos) << report;
    EXPECT_EQ(report.find("table 1:"), std::string::npos) << report;
}

// Reference counts are kept by container clusters on a volume that
// translates: a range inside the used half of one container's window is
// taken, one in the unused half or across the window's end is refused.
TEST_P(StartedContainer, ReferenceCountsTakeContainerRanges) {
    StartedVolume v(Options());
    ASSERT_TRUE(v.ok());
    ASSERT_EQ(v.Create(), api::kOk) << v.services.Lines();
    CmsBlockRefcount* refcount = v.fs->GetBlockRefcount();
    ASSERT_NE(refcount, nullptr);
    const uint64_t size = uint64_t{1} << Shift();
    const uint64_t window = v.fs->GetVolumeContainer()->WindowStart(3);
    const struct {
        RANGE range;
        api::Result expected;
    } cases[] = {
        {{window + 16, 8}, api::kOk},
        {{window + size - 8, 8}, api::kOk},
        {{window + size - 8, 9}, api::kNtInvalidParameter},
        {{window + size, 1}, api::kNtInvalidParameter},
        {{window + 2 * size - 1, 2}, api::kNtInvalidParameter},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(refcount->AdjustRefcount(v.ctx, c.range, true, 1), c.expected)
            << c.range.Start << "+" << c.range.Length;
    }
    ASSERT_EQ(v.ctx->Abort(), api::kOk);
    EXPECT_EQ(v.Shutdown(), api::kOk) << v.services.Lines();
}

// A container table that does not read (both copies' root pages spoilt)
// fails the mount with a status: nothing is translated by guess.
TEST_P(StartedContainer, UnreadableContainerTableFailsTheMount) {
    StartedVolume v(Options());
    ASSERT_TRUE(v.ok());
    ASSERT_EQ(v.Create(), api::kOk) << v.services.Lines();
    std::vector<uint64_t> roots;
    for (const uint32_t slot : {kRefs3SlotContainerTable, kRefs3SlotContainerTable2}) {
        const LcnWithChecksum* ref = v.fs->CheckpointReference(slot);
        ASSERT_NE(ref, nullptr);
        roots.push_back(ref->Tuple.Lcn[0]);
    }
    ASSERT_EQ(v.Shutdown(), api::kOk) << v.services.Lines();
    const std::vector<uint8_t> junk(GetParam(), 0x5A);
    for (const uint64_t cluster : roots) {
        v.WriteBytes(cluster * GetParam(), junk.data(), junk.size());
    }
    for (const bool readOnly : {true, false}) {
        EXPECT_NE(v.Mount(readOnly), api::kOk) << v.services.Lines();
        EXPECT_EQ(v.fs->GetVolumeContainer(), nullptr);
        v.Drop();
    }
}

INSTANTIATE_TEST_SUITE_P(Clusters, StartedContainer, ::testing::Values(4096u, 65536u));

}  // namespace
