// Durability of the ReFS 3.x checkpoint on started volumes: a table whose
// root the checkpoint record names survives a new start with exactly the
// rows of its last checkpoint, on both cluster sizes, after its in-memory
// state is dropped; a power cut anywhere in a checkpoint leaves the old or
// the new rows and an image the independent checker finds clean; the tool
// makes the documented layout.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/testing/tools.h"
#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_checkpoint.h"
#include "vozd/src/refs/refs3/refs3_cursor.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_root.h"
#include "vozd/src/refs/refs3/refs3_table.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"
#include "vozd/src/refs/refs3/tests/checker_kit.h"
#include "vozd/src/refs/refs3/tests/refs3_started_kit.h"
#include "vozd/src/refs/refs3/tests/slot_table_kit.h"

namespace {

using namespace VOZD;
using plat::testing::Quote;
using refs3_test::HaveChecker;
using refs3_test::RunChecker;
using refs3_test::SlotTable;
using Model = refs3_test::SlotRows;

// The record slots no part of the engine fills yet; the test's table takes
// the first free one.
constexpr uint32_t kFreeSlots[] = {kRefs3SlotIntegrityState, kRefs3SlotContainerIndex};

// A table whose root the checkpoint record names: a new, empty one in the
// first free slot, its pages from the volume's medium allocator.
api::Result CreateRecorded(SlotTable& t, CFileSystemRefs* fs, CmsTrCtx* ctx) {
    for (uint32_t s : kFreeSlots) {
        if (fs->GetGlobalTable(s) == nullptr) {
            return t.Create(fs, ctx, s, fs->GetMediumAllocator(), 0x700 + s);
        }
    }
    return api::kNtNotSupported;
}

std::string Value(uint64_t key, uint32_t round, size_t length = 24) {
    std::string v(length, char('a' + (key + round) % 26));
    std::memcpy(v.data(), &key, sizeof(key) < length ? sizeof(key) : length);
    return v;
}

// What a new start finds: a fresh read-only volume object on the device
// reads the superblocks and chooses the latest checkpoint record, and the
// test's table is opened from the root that record names. (The rest of
// the start, the volume's own tables, is the mount's to test.)
api::Result ReadBack(refs3_test::StartedVolume& v, uint32_t slot, Model* rows) {
    rows->clear();
    CFileSystemRefs* fs =
        CFileSystemRefs::Create(&v.memory, v.services.strings, nullptr, v.services.log);
    if (fs == nullptr) {
        return api::kErrNoMemory;
    }
    fs->SetReadOnlyMount(true);
    fs->AttachDevice(v.device.get());
    CmsTrCtx* ctx = fs->GetVolumeContext();
    api::Result st = fs->InitFromBoot(false, nullptr);
    if (st == api::kOk && v.allocator != nullptr) {
        fs->SetAllocators(v.allocator, v.allocator, v.allocator);
        fs->SetVolumeContainer(v.container);
    }
    if (st == api::kOk) {
        st = fs->ReadSuperBlock(ctx);
    }
    if (st == api::kOk) {
        st = fs->PrepareCheckpointRecord();
    }
    if (st == api::kOk) {
        st = fs->ReadLatestCheckpoint(ctx);
    }
    if (st == api::kOk) {
        SlotTable t;
        st = t.Open(fs, ctx, slot, fs->GetMediumAllocator());
        if (st == api::kOk) {
            st = t.Dump(ctx, rows);
        }
        t.Drop();
        fs->SetGlobalTable(slot, nullptr);
    }
    if (ctx != nullptr) {
        ctx->Release();
    }
    fs->SetAllocators(nullptr, nullptr, nullptr);
    fs->SetVolumeContainer(nullptr);
    fs->Destroy();
    return st;
}

class DurableTest : public ::testing::TestWithParam<uint32_t> {
protected:
    refs3_test::StartedOptions Options() {
        refs3_test::StartedOptions o;
        o.clusterSize = GetParam();
        o.backing = refs3_test::Backing::File;
        // The test's table takes a record slot the volume's own integrity
        // state and container index would fill.
        o.lendAllocator = true;
        return o;
    }
};

TEST_P(DurableTest, RowsOfTheLastCheckpointSurviveANewStart) {
    refs3_test::StartedVolume v(Options());
    ASSERT_TRUE(v.ok());
    ASSERT_EQ(v.Create(), api::kOk);
    Model model;
    SlotTable t;
    ASSERT_EQ(CreateRecorded(t, v.fs, v.ctx), api::kOk);
    const uint32_t slot = t.Slot();
    // Enough rows for several leaves on 4 KiB clusters.
    Model changes;
    for (uint64_t k = 1; k <= 400; ++k) {
        changes[k * 7] = Value(k * 7, 0, 40);
    }
    ASSERT_EQ(t.Apply(v.ctx, changes, {}), api::kOk);
    model = changes;
    ASSERT_EQ(v.fs->Checkpoint(v.ctx, kRefs3CkptWriteRecord, nullptr, 0, nullptr), api::kOk);
    Model read;
    ASSERT_EQ(ReadBack(v, slot, &read), api::kOk);
    EXPECT_EQ(read, model);

    // A second round: updates, inserts and deletes.
    changes.clear();
    for (uint64_t k = 1; k <= 50; ++k) {
        changes[k * 3] = Value(k * 3, 1);
    }
    std::vector<uint64_t> deletes;
    for (uint64_t k = 1; k <= 100; ++k) {
        deletes.push_back(k * 7);
    }
    ASSERT_EQ(t.Apply(v.ctx, changes, deletes), api::kOk);
    // Apply puts first, then deletes.
    for (const auto& [k, value] : changes) {
        model[k] = value;
    }
    for (uint64_t k : deletes) {
        model.erase(k);
    }
    // Not made durable yet: a new start still finds the first round.
    Model first = read;
    ASSERT_EQ(ReadBack(v, slot, &read), api::kOk);
    EXPECT_EQ(read, first);
    ASSERT_EQ(v.fs->Checkpoint(v.ctx, kRefs3CkptWriteRecord, nullptr, 0, nullptr), api::kOk);
    ASSERT_EQ(ReadBack(v, slot, &read), api::kOk);
    EXPECT_EQ(read, model);

    // Changed after the last checkpoint and never checkpointed: lost with
    // the in-memory state.
    Model later;
    later[3] = "not durable";
    ASSERT_EQ(t.Apply(v.ctx, later, {6}), api::kOk);
    Model now;
    ASSERT_EQ(t.Dump(v.ctx, &now), api::kOk);
    EXPECT_EQ(now.at(3), "not durable");
    t.Drop();
    v.Drop();
    ASSERT_EQ(ReadBack(v, slot, &read), api::kOk);
    EXPECT_EQ(read, model);
    if (!HaveChecker()) {
        ORV_TOOL_MISSING("python3-crcmod is not installed");
    }
    std::string report;
    EXPECT_EQ(RunChecker(v.Path(), GetParam(), &report), 0) << report;
    // The checker walked the table's tree below its root: more than one
    // page with 4 KiB clusters.
    const size_t at = report.find("\"slot\": " + std::to_string(slot) + ",");
    const size_t pages = report.rfind("{\"pages\": ", at);
    ASSERT_NE(at, std::string::npos) << report;
    ASSERT_NE(pages, std::string::npos) << report;
    const unsigned long walked = std::stoul(report.substr(pages + 10));
    if (GetParam() == 4096) {
        EXPECT_GT(walked, 1u) << report;
    }
}

// Pages replaced after a checkpoint still belong to the tree its record
// names: their clusters are not handed out again until the next record is
// durable, however much is written meanwhile.
TEST_P(DurableTest, ClustersFreedAfterACheckpointAreNotReusedBeforeTheNext) {
    refs3_test::StartedVolume v(Options());
    ASSERT_TRUE(v.ok());
    ASSERT_EQ(v.Create(), api::kOk);
    SlotTable t;
    ASSERT_EQ(CreateRecorded(t, v.fs, v.ctx), api::kOk);
    const uint32_t slot = t.Slot();
    Model model;
    for (uint64_t k = 1; k <= 300; ++k) {
        model[k] = Value(k, 0, 40);
    }
    ASSERT_EQ(t.Apply(v.ctx, model, {}), api::kOk);
    ASSERT_EQ(v.fs->Checkpoint(v.ctx, kRefs3CkptWriteRecord, nullptr, 0, nullptr), api::kOk);
    // Round after round every page is copied and written elsewhere; the
    // copies' clusters come from the allocator.
    const int64_t writes = v.device->writes;
    for (uint32_t round = 1; round <= 20; ++round) {
        Model changes;
        for (uint64_t k = 1; k <= 300; k += 2) {
            changes[k] = Value(k, round, 40);
        }
        ASSERT_EQ(t.Apply(v.ctx, changes, {}), api::kOk);
        ASSERT_EQ(t.WriteTrees(v.ctx), api::kOk) << round;
    }
    EXPECT_GE(v.device->writes, writes + 20) << "the rounds wrote no pages";
    t.Drop();
    v.Drop();
    Model read;
    ASSERT_EQ(ReadBack(v, slot, &read), api::kOk);
    EXPECT_EQ(read, model);
    refs3_test::ExpectCheckerClean(v.Path(), GetParam());
}

TEST_P(DurableTest, TheShutdownMakesTheLastChangesDurable) {
    refs3_test::StartedVolume v(Options());
    ASSERT_TRUE(v.ok());
    ASSERT_EQ(v.Create(), api::kOk);
    uint32_t slot = 0;
    Model model;
    {
        SlotTable t;
        ASSERT_EQ(CreateRecorded(t, v.fs, v.ctx), api::kOk);
        slot = t.Slot();
        for (uint64_t k = 1; k <= 60; ++k) {
            model[k] = Value(k, 2);
        }
        ASSERT_EQ(t.Apply(v.ctx, model, {}), api::kOk);
    }
    ASSERT_EQ(v.Shutdown(), api::kOk);
    Model read;
    ASSERT_EQ(ReadBack(v, slot, &read), api::kOk);
    EXPECT_EQ(read, model);
    refs3_test::ExpectCheckerClean(v.Path(), GetParam());
}

// A cut after k writes of a checkpoint that makes a change durable, for
// every k until the checkpoint completes: the next start sees the old rows
// or the new ones, never a mixture, and the image checks clean.
TEST_P(DurableTest, ACutAnywhereInACheckpointLeavesTheOldOrTheNewRows) {
    if (!HaveChecker()) {
        ORV_TOOL_MISSING("python3-crcmod is not installed");
    }
    Model before;
    for (uint64_t k = 1; k <= 120; ++k) {
        before[k] = Value(k, 0, 60);
    }
    Model changes;
    std::vector<uint64_t> deletes;
    for (uint64_t k = 1; k <= 120; k += 3) {
        changes[k] = Value(k, 1, 60);
    }
    for (uint64_t k = 2; k <= 120; k += 5) {
        deletes.push_back(k);
    }
    Model after = before;
    for (const auto& [k, value] : changes) {
        after[k] = value;
    }
    for (uint64_t k : deletes) {
        after.erase(k);
    }

    bool completed = false;
    int olds = 0;
    int news = 0;
    for (int64_t cut = 0; cut < 400 && !completed; ++cut) {
        SCOPED_TRACE("cut after " + std::to_string(cut) + " writes");
        refs3_test::StartedVolume v(Options());
        ASSERT_TRUE(v.ok());
        ASSERT_EQ(v.Create(), api::kOk);
        uint32_t slot = 0;
        {
            SlotTable t;
            ASSERT_EQ(CreateRecorded(t, v.fs, v.ctx), api::kOk);
            slot = t.Slot();
            ASSERT_EQ(t.Apply(v.ctx, before, {}), api::kOk);
            ASSERT_EQ(v.fs->Checkpoint(v.ctx, kRefs3CkptWriteRecord, nullptr, 0, nullptr),
                      api::kOk);
            ASSERT_EQ(t.Apply(v.ctx, changes, deletes), api::kOk);
        }
        // Writes past the cut fail, and what was not flushed is lost.
        v.device->dropUnflushed = true;
        v.device->allowed = v.device->writes + cut;
        const api::Result st = v.fs->Checkpoint(v.ctx, kRefs3CkptWriteRecord, nullptr, 0, nullptr);
        completed = st == api::kOk && !v.device->Cut();
        v.Drop();
        // Power comes back: a fresh device over the same file.
        v.device = std::make_unique<testing_dev::CutDevice>(v.file.get());
        Model read;
        ASSERT_EQ(ReadBack(v, slot, &read), api::kOk);
        if (completed) {
            EXPECT_EQ(read, after);
        }
        if (read == before) {
            ++olds;
        } else if (read == after) {
            ++news;
        } else {
            ADD_FAILURE() << "neither the old nor the new rows: " << read.size() << " rows";
        }
        std::string report;
        EXPECT_EQ(RunChecker(v.Path(), GetParam(), &report), 0) << report;
    }
    EXPECT_TRUE(completed) << "the checkpoint never completed";
    EXPECT_GT(olds, 0);
    EXPECT_GT(news, 0);
}

INSTANTIATE_TEST_SUITE_P(ClusterSizes, DurableTest, ::testing::Values(4096u, 65536u));

// Where the layout puts the superblock copies and the checkpoint records
// of a 1 GiB volume.
struct GibibyteLayout {
    uint32_t cluster;
    uint64_t superblocks[3];
    uint64_t checkpoints[2];
};
constexpr GibibyteLayout kGibibyteLayouts[] = {
    {4096, {30, 262142, 262141}, {2656, 31488}},
    {65536, {30, 16382, 16381}, {199, 1997}},
};

// The checker found every superblock copy whole and the records there.
void ExpectLayout(const std::string& report, const GibibyteLayout& c) {
    for (uint64_t s : c.superblocks) {
        EXPECT_NE(report.find("\"cluster\": " + std::to_string(s) + ", \"errors\": []"),
                  std::string::npos)
            << s << "\n"
            << report;
    }
    EXPECT_NE(report.find("\"checkpoints\": [" + std::to_string(c.checkpoints[0]) + ", " +
                          std::to_string(c.checkpoints[1]) + "]"),
              std::string::npos)
        << report;
}

// A created 1 GiB volume: the superblocks and the checkpoint records where
// the layout puts them, and the checker clean.
TEST(CheckpointLayout, ACreatedGibibyteVolume) {
    if (!HaveChecker()) {
        ORV_TOOL_MISSING("python3-crcmod is not installed");
    }
    for (const GibibyteLayout& c : kGibibyteLayouts) {
        SCOPED_TRACE(c.cluster);
        refs3_test::StartedOptions o;
        o.clusterSize = c.cluster;
        o.deviceBytes = uint64_t{1} << 30;
        o.backing = refs3_test::Backing::File;
        refs3_test::StartedVolume v(o);
        ASSERT_TRUE(v.ok());
        ASSERT_EQ(v.Create(), api::kOk);
        ASSERT_EQ(v.Shutdown(), api::kOk);
        std::string report;
        EXPECT_EQ(RunChecker(v.Path(), c.cluster, &report), 0) << report;
        ExpectLayout(report, c);
        // Both records were written and verify (the shutdown checkpoints
        // twice).
        EXPECT_EQ(report.find("\"stale\": true"), std::string::npos) << report;
    }
}

// The tool on a 1 GiB image, with the volume's own allocators.
TEST(CheckpointTool, CreateMakesTheDocumentedLayout) {
    if (!HaveChecker()) {
        ORV_TOOL_MISSING("python3-crcmod is not installed");
    }
    ASSERT_NE(std::strlen(ORV_REFS_PATH), 0u);
    for (const GibibyteLayout& c : kGibibyteLayouts) {
        SCOPED_TRACE(c.cluster);
        plat::testing::TempDir dir;
        const std::string image = dir / "refs3.img";
        ASSERT_EQ(plat::testing::RunShell("truncate -s 1G " + Quote(image)), 0);
        std::string out;
        const int rc =
            plat::testing::RunShell(std::string(ORV_REFS_PATH) + " create 3 " + Quote(image) +
                                        " --cluster " + std::to_string(c.cluster),
                                    &out);
        std::string report;
        const int checked = RunChecker(image, c.cluster, &report);
        ExpectLayout(report, c);
        EXPECT_EQ(rc, 0) << out;
        EXPECT_EQ(checked, 0) << report;
    }
}

}  // namespace

namespace {

TEST(CheckpointTool, RefusesBadWords) {
    ASSERT_NE(std::strlen(ORV_REFS_PATH), 0u);
    plat::testing::TempDir dir;
    const std::string image = dir / "refs3.img";
    ASSERT_EQ(plat::testing::RunShell("truncate -s 64M " + Quote(image)), 0);
    const std::string tool = ORV_REFS_PATH;
    const char* bad[] = {
        " create 3",
        " create 3 IMAGE --cluster 8192",
        " create 3 IMAGE --cluster",
        " create 3 IMAGE --cut-after 5",
        " run 3 IMAGE --cut-after 0",
        " run 3 IMAGE --cut-after x",
        " run 3 IMAGE --frobnicate 1",
    };
    for (const char* words : bad) {
        SCOPED_TRACE(words);
        std::string command = tool + words;
        const size_t at = command.find("IMAGE");
        if (at != std::string::npos) {
            command.replace(at, 5, Quote(image));
        }
        EXPECT_EQ(plat::testing::RunShell(command + " < /dev/null"), 2);
    }
    // A missing image is refused before anything is written.
    EXPECT_EQ(plat::testing::RunShell(tool + " create 3 " + Quote(dir / "absent.img")), 2);
}

}  // namespace

namespace {

// The checker is no rubber stamp: a changed byte in a superblock copy or in
// a table's root page is reported; one in the newest record makes it fall
// back to the older record, as a mount does.
TEST(CheckpointChecker, FindsDamage) {
    if (!HaveChecker()) {
        ORV_TOOL_MISSING("python3-crcmod is not installed");
    }
    refs3_test::StartedOptions o;
    o.backing = refs3_test::Backing::File;
    o.lendAllocator = true;  // the table takes a slot of the volume's own
    refs3_test::StartedVolume v(o);
    ASSERT_TRUE(v.ok());
    ASSERT_EQ(v.Create(), api::kOk);
    uint32_t slot = 0;
    {
        SlotTable t;
        ASSERT_EQ(CreateRecorded(t, v.fs, v.ctx), api::kOk);
        slot = t.Slot();
        Model rows;
        rows[1] = "one";
        ASSERT_EQ(t.Apply(v.ctx, rows, {}), api::kOk);
    }
    ASSERT_EQ(v.Shutdown(), api::kOk);
    std::string report;
    ASSERT_EQ(RunChecker(v.Path(), o.clusterSize, &report), 0) << report;
    // The newest record and the table's root, from the checker's report.
    const size_t newestAt = report.find("\"newest\": ");
    ASSERT_NE(newestAt, std::string::npos);
    const uint64_t newest = std::stoull(report.substr(newestAt + 10));
    const size_t slotAt = report.find("\"slot\": " + std::to_string(slot) + ",");
    const size_t tupleAt = report.find("\"tuple\": [", slotAt);
    ASSERT_NE(tupleAt, std::string::npos);
    const uint64_t root = std::stoull(report.substr(tupleAt + 10));
    struct Case {
        const char* name;
        uint64_t byte;
        int status;
        std::string expected;
    };
    const uint64_t cs = o.clusterSize;
    const Case cases[] = {
        {"superblock copy", 30 * cs + 0x200, 1, "superblock 30: self checksum mismatch"},
        {"newest record", newest * cs + 0x200, 0, "\"newest\": "},
        {"table root page", root * cs + 0x300, 1, "checksum mismatch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> was = v.ReadBytes(c.byte, 1);
        ASSERT_EQ(was.size(), 1u);
        const uint8_t changed = uint8_t(was[0] ^ 0x5A);
        v.WriteBytes(c.byte, &changed, 1);
        std::string damaged;
        EXPECT_EQ(RunChecker(v.Path(), o.clusterSize, &damaged), c.status) << damaged;
        EXPECT_NE(damaged.find(c.expected), std::string::npos) << damaged;
        if (c.status == 0) {
            // The older record is taken; the damaged one is named.
            EXPECT_EQ(damaged.find("\"newest\": " + std::to_string(newest) + ","),
                      std::string::npos)
                << damaged;
            EXPECT_NE(damaged.find("self checksum mismatch"), std::string::npos) << damaged;
        }
        v.WriteBytes(c.byte, was.data(), 1);
    }
    ASSERT_EQ(RunChecker(v.Path(), o.clusterSize, &report), 0) << report;
}

}  // namespace
