// Power cuts over directory changes: after a cut after k device writes of a
// batch (create with data, write into a file, rename, unlink) and its close,
// the next start works, each changed name is there in its old or its new
// state, an untouched file keeps its SHA-256, and the independent checker
// finds the image clean. Every k until the batch completes.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "vozd/src/refs/refs3/tests/checker_kit.h"
#include "vozd/src/refs/refs3/tests/dir_kit.h"

namespace {

using refs3_test::DirVolume;
using refs3_test::Name;

// Repeats one batch of directory changes on a new volume, letting one more device write through
// each time, until a run finishes without a cut. Each round builds and remounts a known starting
// state, arms the device, runs the batch and the shutdown, and then mounts the same backing file
// through a fresh device. Names and contents are then checked against the old and new states, and
// the external checker reads the file once the volume is shut down again.
std::vector<Name> Names(VOZD::CDir* dir) {
    std::vector<refs3_test::Listed> listed;
    EXPECT_EQ(refs3_test::List(dir, &listed), api::kOk);
    std::vector<Name> names;
    for (const auto& e : listed) {
        names.push_back(e.name);
    }
    // Sorted so that a listing can be compared with a fixed vector, whatever order the enumeration
    // uses.
    std::sort(names.begin(), names.end());
    return names;
}

bool Has(const std::vector<Name>& names, const Name& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// The batch; statuses after a cut are whatever the device allowed.
void Batch(DirVolume& d, const std::vector<uint8_t>& fresh, const std::vector<uint8_t>& more) {
    (void)refs3_test::PutFile(d.root(), u"new", fresh);
    VOZD::CFile* file = nullptr;
    // After a cut the open may fail and leave nothing to write to, so the result guards the block.
    if (d.root()->OpenFile(VOZD::kNameUtf16, u"grow", 4, &file) == api::kOk) {
        // Offset 5000 is the old size of "grow", so the write appends: 5000 + 9000 gives 14000
        // bytes.
        size_t done = 0;
        (void)file->Write(5000, &done, more.data(), more.size());
        (void)file->Flush(true);
    }
    VOZD::CFSObject* object = nullptr;
    if (d.root()->Open(VOZD::kNameUtf16, u"old", 3, &object, nullptr) == api::kOk) {
        (void)d.root()->Rename(VOZD::kNameUtf16, u"old", 3, object, d.root(), u"renamed", 7);
        (void)object->Flush(true);
    }
    (void)d.root()->Unlink(VOZD::kNameUtf16, u"gone", 4, nullptr);
}

// The parameter is the cluster size in bytes.
class DirCut : public ::testing::TestWithParam<uint32_t> {};

TEST_P(DirCut, ACutAnywhereInABatchLeavesEachChangeOldOrNew) {
    if (!refs3_test::HaveChecker()) {
        ORV_TOOL_MISSING("python3-crcmod is not installed");
    }
    const auto keep = refs3_test::Pattern(70000, 1);
    const auto grow = refs3_test::Pattern(5000, 2);
    const auto fresh = refs3_test::Pattern(20000, 3);
    const auto more = refs3_test::Pattern(9000, 4);
    std::vector<uint8_t> grown = grow;
    grown.insert(grown.end(), more.begin(), more.end());
    bool completed = false;
    int cuts = 0;
    // The bound only stops a batch that never completes; the check after the loop turns that into
    // a failure.
    for (int64_t cut = 0; cut < 600 && !completed; ++cut) {
        SCOPED_TRACE("cut after " + std::to_string(cut) + " writes");
        refs3_test::StartedOptions o;
        // The content must outlive the device object, which is replaced after the cut, and the
        // checker needs a path to read.
        o.backing = refs3_test::Backing::File;
        o.clusterSize = GetParam();
        DirVolume d(o);
        ASSERT_TRUE(d.v.ok());
        ASSERT_EQ(d.Create(), api::kOk) << d.v.services.Lines();
        ASSERT_EQ(refs3_test::PutFile(d.root(), u"keep", keep), api::kOk);
        ASSERT_EQ(refs3_test::PutFile(d.root(), u"grow", grow), api::kOk);
        ASSERT_EQ(refs3_test::PutFile(d.root(), u"old", {7}), api::kOk);
        ASSERT_EQ(refs3_test::PutFile(d.root(), u"gone", {8}), api::kOk);
        // Puts the starting files through a full shutdown before the device is armed, so a cut can
        // only hit the batch or its close.
        ASSERT_EQ(d.Remount(), api::kOk) << d.v.services.Lines();

        d.v.device->dropUnflushed = true;
        // The limit is counted from the device's running total: with 120 writes done and cut 3 it
        // becomes 123.
        d.v.device->allowed = d.v.device->writes + cut;
        Batch(d, fresh, more);
        d.CloseTree();
        const api::Result shut = d.v.Shutdown();
        // Both are needed: the shutdown has to succeed and the device must not have cut during the
        // batch, whose own statuses are ignored.
        completed = shut == api::kOk && !d.v.device->Cut();
        cuts += completed ? 0 : 1;
        // The new device carries neither the write limit nor the dropping of unflushed data.
        // MountAgain follows because the volume has already been shut down.
        d.v.device = std::make_unique<testing_dev::CutDevice>(d.v.file.get());
        ASSERT_EQ(d.MountAgain(), api::kOk) << d.v.services.Lines();

        const auto names = Names(d.root());
        std::vector<uint8_t> back;
        ASSERT_EQ(refs3_test::GetFile(d.root(), u"keep", &back), api::kOk);
        EXPECT_EQ(back, keep);
        ASSERT_EQ(refs3_test::GetFile(d.root(), u"grow", &back), api::kOk);
        // Nothing between is accepted: the file has either its 5000 old bytes or all 14000.
        EXPECT_TRUE(back == grow || back == grown) << back.size();
        // Exactly one of the names must exist; both present or both missing would compare equal
        // and fail.
        EXPECT_NE(Has(names, u"old"), Has(names, u"renamed"));
        const Name moved = Has(names, u"old") ? Name(u"old") : Name(u"renamed");
        ASSERT_EQ(refs3_test::GetFile(d.root(), moved, &back), api::kOk);
        EXPECT_EQ(back, (std::vector<uint8_t>{7}));
        if (Has(names, u"new")) {
            ASSERT_EQ(refs3_test::GetFile(d.root(), u"new", &back), api::kOk);
            // The file is created before its data is written, so a cut between the two may leave
            // it empty.
            EXPECT_TRUE(back.empty() || back == fresh) << back.size();
        }
        if (completed) {
            EXPECT_EQ(names, (std::vector<Name>{u"grow", u"keep", u"new", u"renamed"}));
        }
        d.CloseTree();
        ASSERT_EQ(d.v.Shutdown(), api::kOk) << d.v.services.Lines();
        std::string report;
        EXPECT_EQ(refs3_test::RunChecker(d.v.Path(), o.clusterSize, &report), 0) << report;
    }
    EXPECT_TRUE(completed) << "the batch never completed";
    // Shows that at least one run was really interrupted.
    EXPECT_GT(cuts, 0);
}

INSTANTIATE_TEST_SUITE_P(Clusters, DirCut, ::testing::Values(4096u, 65536u));

}  // namespace
