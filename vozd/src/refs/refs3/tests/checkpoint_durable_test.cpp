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
#include "vozd/src/refs/refs3/tests/bptree_kit.h"
#include "vozd/src/refs/refs3/tests/refs3_started_kit.h"

#ifndef REFS3_CHECK_PY
#define REFS3_CHECK_PY ""
#endif
#ifndef ORV_REFS_PATH
#define ORV_REFS_PATH ""
#endif

namespace {

using namespace VOZD;
using plat::testing::Quote;
using Model = std::map<uint64_t, std::string>;

// The record slots no part of the engine fills yet; the test's table takes
// the first free one.
constexpr uint32_t kFreeSlots[] = {kRefs3SlotIntegrityState, kRefs3SlotContainerIndex};

// A table of 64-bit keys whose root the checkpoint record names.
class RecordedTable {
public:
    RecordedTable() = default;
    ~RecordedTable() { Drop(); }
    RecordedTable(const RecordedTable&) = delete;
    RecordedTable& operator=(const RecordedTable&) = delete;

    // A new, empty table in the first free slot.
    api::Result Create(CFileSystemRefs* fs, CmsTrCtx* ctx) {
        m_slot = ~uint32_t{0};
        for (uint32_t s : kFreeSlots) {
            if (fs->GetGlobalTable(s) == nullptr) {
                m_slot = s;
                break;
            }
        }
        if (m_slot == ~uint32_t{0}) {
            return api::kNtNotSupported;
        }
        RANGE runs[4] = {};
        uint64_t hint = 0;
        const uint32_t clusters = fs->GetClustersPerMetadataPage();
        api::Result st = fs->GetMediumAllocator()->AllocateLcns(ctx, runs, RANGE{0, clusters}, 0x4,
                                                                TierMediaAny, &hint);
        if (st != api::kOk) {
            return st;
        }
        LcnTuple tuple{};
        uint32_t at = 0;
        for (const RANGE& r : runs) {
            for (uint64_t c = 0; c < r.Length && at < 4; ++c) {
                tuple.Lcn[at++] = r.Start + c;
            }
        }
        st = CmsCowRootComposite::Create(fs, nullptr, tuple, clusters, &m_composite);
        if (st == api::kOk) {
            st = MakeTable(fs, ctx, false);
        }
        return st;
    }
    // The table over the reference the mounted record holds in its slot.
    api::Result Open(CFileSystemRefs* fs, CmsTrCtx* ctx, uint32_t slot) {
        m_slot = slot;
        const LcnWithChecksum* reference = fs->CheckpointReference(slot);
        if (reference == nullptr || reference->Tuple.Lcn[0] == 0) {
            return api::kNtNotFound;
        }
        api::Result st = CmsCowRootComposite::Create(
            fs, reference, reference->Tuple, fs->GetClustersPerMetadataPage(), &m_composite);
        if (st == api::kOk) {
            st = MakeTable(fs, ctx, true);
        }
        return st;
    }
    // The volume keeps the table (one reference of its own); ours go.
    void Drop() {
        if (m_table != nullptr) {
            m_table->Release();
            m_table = nullptr;
        }
        if (m_composite != nullptr) {
            m_composite->Release();
            m_composite = nullptr;
        }
    }

    api::Result Apply(CmsTrCtx* ctx, const Model& changes, const std::vector<uint64_t>& deletes) {
        for (const auto& [key, value] : changes) {
            uint64_t k = key;
            const CmsRow row(&k, 8, value.data(), uint32_t(value.size()));
            api::Result st = m_table->AddToIndex(ctx, &row, 90, 0, nullptr, nullptr, nullptr, 0);
            if (st == kNtRowExists) {
                st = m_table->UpdateInIndex(ctx, &row);
            }
            if (st != api::kOk) {
                return st;
            }
        }
        for (uint64_t key : deletes) {
            uint64_t k = key;
            const CmsKey cmsKey{8, reinterpret_cast<uint8_t*>(&k)};
            const api::Result st = m_table->DeleteFromIndex(ctx, &cmsKey, 0);
            if (st != api::kOk) {
                return st;
            }
        }
        return ctx->Commit();
    }

    api::Result Dump(CmsTrCtx* ctx, Model* out) {
        out->clear();
        CmsMatchAllCursor* cursor = nullptr;
        api::Result st = ctx->PopCursor(&cursor);
        if (st != api::kOk) {
            return st;
        }
        uint64_t zero = 0;
        const CmsRow start(&zero, 8, nullptr, 0);
        cursor->ReInit(m_table, &start);
        CmsRowWithBuffer row(ctx->MemoryManager());
        for (uint32_t i = 0; i < 100000; ++i) {
            st = m_table->Enumerate(ctx, cursor,
                                    i == 0 ? kRefs3EnumForward : kRefs3EnumForward | kRefs3EnumStep,
                                    &row, 0);
            if (st != api::kOk) {
                break;
            }
            uint64_t key = 0;
            std::memcpy(&key, row.Row.Key.Data, row.Row.Key.Length < 8 ? row.Row.Key.Length : 8);
            (*out)[key] =
                std::string(reinterpret_cast<const char*>(row.Row.Value), row.Row.ValueLength);
        }
        ctx->PushCursor(cursor);
        return st == api::kNtNoMoreMatches || st == api::kNtNotFound ? api::kOk : st;
    }

    uint32_t Slot() const { return m_slot; }
    // The table's trees written outside a checkpoint (a flush's update).
    api::Result WriteTrees(CmsTrCtx* ctx) {
        api::Result st = m_table->UpdateTree(ctx, nullptr, 1, nullptr, nullptr);
        if (st == api::kOk) {
            st = ctx->Commit();
        }
        return st;
    }

private:
    api::Result MakeTable(CFileSystemRefs* fs, CmsTrCtx* ctx, bool open) {
        m_table = new (ctx->MemoryManager())
            CmsBPlusTable(nullptr, m_composite, m_schema.Get(), false, 0, nullptr, nullptr);
        if (m_table == nullptr) {
            return api::kErrNoMemory;
        }
        SmsBigIdentifier id{0x700 + m_slot, 0};
        api::Result st = m_table->CreateIndex(ctx, fs->GetMediumAllocator(), open ? nullptr : &id,
                                              open, 0, nullptr, false, nullptr);
        if (st == api::kOk) {
            st = fs->SetGlobalTable(m_slot, m_table);
        }
        if (st == api::kOk) {
            st = ctx->Commit();
        }
        return st;
    }

    // The volume keeps the table, and the table its schema: it outlives
    // every volume of the test.
    static inline const refs3_test::SchemaRecord m_schema =
        refs3_test::MakeSchema(refs3_test::TableOptions());
    CmsCowRootComposite* m_composite = nullptr;
    CmsBPlusTable* m_table = nullptr;
    uint32_t m_slot = 0;
};

std::string Value(uint64_t key, uint32_t round, size_t length = 24) {
    std::string v(length, char('a' + (key + round) % 26));
    std::memcpy(v.data(), &key, sizeof(key) < length ? sizeof(key) : length);
    return v;
}

// Runs the checker over an image; its JSON report in `report`.
int RunChecker(const std::string& image, uint32_t clusterSize, std::string* report) {
    return plat::testing::RunShellStdout("/usr/bin/python3 " + Quote(REFS3_CHECK_PY) + " " +
                                             Quote(image) + " --cluster " +
                                             std::to_string(clusterSize),
                                         report);
}

bool HaveChecker() {
    return std::strlen(REFS3_CHECK_PY) != 0 &&
           plat::testing::RunShell("/usr/bin/python3 -c 'import crcmod'") == 0;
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
        RecordedTable t;
        st = t.Open(fs, ctx, slot);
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
    RecordedTable t;
    ASSERT_EQ(t.Create(v.fs, v.ctx), api::kOk);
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
    RecordedTable t;
    ASSERT_EQ(t.Create(v.fs, v.ctx), api::kOk);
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
    if (HaveChecker()) {
        std::string report;
        EXPECT_EQ(RunChecker(v.Path(), GetParam(), &report), 0) << report;
    }
}

TEST_P(DurableTest, TheShutdownMakesTheLastChangesDurable) {
    refs3_test::StartedVolume v(Options());
    ASSERT_TRUE(v.ok());
    ASSERT_EQ(v.Create(), api::kOk);
    uint32_t slot = 0;
    Model model;
    {
        RecordedTable t;
        ASSERT_EQ(t.Create(v.fs, v.ctx), api::kOk);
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
    if (HaveChecker()) {
        std::string report;
        EXPECT_EQ(RunChecker(v.Path(), GetParam(), &report), 0) << report;
    }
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
            RecordedTable t;
            ASSERT_EQ(t.Create(v.fs, v.ctx), api::kOk);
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

// A created 1 GiB volume: the superblocks and the checkpoint records where
// the layout puts them, and the checker clean.
TEST(CheckpointLayout, ACreatedGibibyteVolume) {
    if (!HaveChecker()) {
        ORV_TOOL_MISSING("python3-crcmod is not installed");
    }
    struct Case {
        uint32_t cluster;
        uint64_t superblocks[3];
        uint64_t checkpoints[2];
    };
    const Case cases[] = {
        {4096, {30, 262142, 262141}, {2656, 31488}},
        {65536, {30, 16382, 16381}, {199, 1997}},
    };
    for (const Case& c : cases) {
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
    struct Case {
        uint32_t cluster;
        uint64_t superblocks[3];
        uint64_t checkpoints[2];
    };
    const Case cases[] = {
        {4096, {30, 262142, 262141}, {2656, 31488}},
        {65536, {30, 16382, 16381}, {199, 1997}},
    };
    for (const Case& c : cases) {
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
        RecordedTable t;
        ASSERT_EQ(t.Create(v.fs, v.ctx), api::kOk);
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
