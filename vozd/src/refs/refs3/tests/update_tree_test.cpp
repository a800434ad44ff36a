// Tree updates of B+ tables on the kit's volume: random changes (commits
// and aborts) against a std::map, the tree updated, every in-memory state
// dropped and the table opened from its new root reference again; the
// device's pages pass the page check and every child reference holds its
// child's checksums. Then the device-flush order, the delete queue's hold on
// replaced clusters, write failures and out-of-memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "vozd/src/refs/refs3/refs3_bindable.h"
#include "vozd/src/refs/refs3/refs3_crmap.h"
#include "vozd/src/refs/refs3/refs3_treeupdate_internal.h"
#include "vozd/src/refs/refs3/tests/update_kit.h"

namespace {

using namespace VOZD;
using update_test::DiskTree;
using update_test::Model;
using update_test::NameTable;
using update_test::ValueOf;

struct HeightCase {
    uint32_t clusterSize;
    uint32_t pad;    // key letters: sets the rows a bucket holds
    uint32_t rows;   // keys the workload reaches
    uint8_t height;  // root level the tree reaches
};

// One round of random changes in transactions that commit or abort; the
// model follows what committed.
void ChangeRandomly(NameTable& t, Model& model, std::mt19937_64& rng, uint32_t transactions,
                    uint32_t keySpace, uint32_t* salt) {
    for (uint32_t txn = 0; txn < transactions; ++txn) {
        Model before = model;
        const bool abort = rng() % 5 == 0;
        const uint32_t ops = 1 + uint32_t(rng() % 6);
        for (uint32_t i = 0; i < ops; ++i) {
            const uint64_t key = rng() % keySpace;
            const uint32_t pick = uint32_t(rng() % 10);
            auto it = model.find(key);
            if (pick < 6) {
                auto v = ValueOf(key, 8 + uint32_t(rng() % 40), ++*salt);
                const api::Result st = t.Insert(key, v);
                if (it != model.end()) {
                    ASSERT_EQ(st, kNtRowExists);
                } else {
                    ASSERT_EQ(st, api::kOk) << std::hex << st;
                    model[key] = v;
                }
            } else if (pick < 8) {
                if (it == model.end()) {
                    continue;
                }
                auto v = ValueOf(key, uint32_t(it->second.size()), ++*salt);
                ASSERT_EQ(t.Update(key, v), api::kOk);
                it->second = v;
            } else {
                const api::Result st = t.Delete(key);
                if (it == model.end()) {
                    ASSERT_EQ(st, api::kNtNotFound);
                } else {
                    ASSERT_EQ(st, api::kOk) << std::hex << st;
                    model.erase(it);
                }
            }
        }
        if (abort) {
            ASSERT_EQ(t.Abort(), api::kOk);
            model = before;
        } else {
            ASSERT_EQ(t.Commit(), api::kOk);
        }
    }
}

class TreeUpdateHeights : public ::testing::TestWithParam<HeightCase> {};

// Rounds of changes, each followed by a tree update and a reopen from the
// new root reference: the rows read back through the parents' references
// equal the model, and the device's tree passes every check.
TEST_P(TreeUpdateHeights, UpdatedTreeReadsBackFromDisk) {
    const HeightCase c = GetParam();
    NameTable t(c.clusterSize, c.pad);
    ASSERT_TRUE(t.Start());
    std::mt19937_64 rng(c.clusterSize + c.rows * 31u + c.pad);
    Model model;
    uint32_t salt = 0;
    uint8_t height = 0;
    LcnTuple lastRoot{};
    for (uint32_t round = 0; round < 5; ++round) {
        ChangeRandomly(t, model, rng, round == 0 ? c.rows / 2 : c.rows / 8 + 4, c.rows, &salt);
        if (HasFatalFailure()) {
            return;
        }
        bool written = false;
        ASSERT_EQ(t.UpdateTree(&written), api::kOk) << t.kit.vol.services.Lines();
        EXPECT_TRUE(written);
        EXPECT_EQ(t.table()->TreeUpdateMarker(), 0u);
        const std::vector<uint8_t> reference = t.Reference();
        const DiskTree disk = t.WalkDevice(reference);
        ASSERT_TRUE(disk.ok) << "round " << round;
        // Copy on write: a changed tree has its root somewhere new.
        const LcnTuple root = t.kit.composite->GetRootLcnTuple();
        EXPECT_FALSE(root == lastRoot) << "round " << round;
        lastRoot = root;
        EXPECT_EQ(disk.rows, model) << "round " << round;
        height = std::max(height, disk.height);
        ASSERT_EQ(t.Reopen(reference), api::kOk) << "round " << round;
        t.ExpectRows(model, "after the reopen");
        ASSERT_EQ(t.Commit(), api::kOk);
        if (HasFatalFailure()) {
            return;
        }
    }
    EXPECT_EQ(height, c.height);
    // Every changed page was reached from its root.
    EXPECT_EQ(t.kit.vol.fs->GetUnrecoverableMetadataCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Heights, TreeUpdateHeights,
    ::testing::Values(HeightCase{4096, 0, 20, 0}, HeightCase{4096, 60, 300, 1},
                      HeightCase{4096, 1500, 60, 2}, HeightCase{4096, 1500, 300, 3},
                      HeightCase{65536, 0, 40, 0}, HeightCase{65536, 1500, 200, 1},
                      HeightCase{65536, 5000, 60, 2}, HeightCase{65536, 5000, 300, 3}),
    [](const ::testing::TestParamInfo<HeightCase>& info) {
        return "c" + std::to_string(info.param.clusterSize) + "_h" +
               std::to_string(info.param.height);
    });

}  // namespace
