// Every changed table reaches the disk at the next flush or checkpoint:
// tables changed between two checkpoints are queued on the volume and the
// flush writes them, whether their objects are still open, closed since,
// or were made by the mount itself. Each case is cut off after the volume
// made it durable (nothing written after it reaches the device), mounted
// again, looked at, and the image given to the independent checker.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/api/result_codes.h"
#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_checkpoint.h"
#include "vozd/src/refs/refs3/refs3_dir.h"
#include "vozd/src/refs/refs3/refs3_file.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_record.h"
#include "vozd/src/refs/refs3/refs3_security.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"
#include "vozd/src/refs/refs3/tests/checker_kit.h"
#include "vozd/src/refs/refs3/tests/dir_kit.h"
#include "vozd/src/refs/refs3/tests/refs3_started_kit.h"
#include "vozd/src/refs/refs3/tests/security_kit.h"

namespace {

using namespace VOZD;
using refs3_test::Name;
using refs3_test::StartedVolume;
using security_test::Mounted;

// A descriptor of the test's own (the store does not read its bytes).
const std::vector<uint8_t> kOther = {1, 0, 4, 0x80, 7, 7, 7, 7, 5, 4, 3, 2, 1, 0, 0, 0};

std::vector<Name> Names(CDir* dir) {
    std::vector<refs3_test::Listed> listed;
    EXPECT_EQ(refs3_test::List(dir, &listed), api::kOk);
    std::vector<Name> names;
    for (const auto& e : listed) {
        names.push_back(e.name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

bool Has(CDir* dir, const Name& name) {
    const auto names = Names(dir);
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Only the volume's own checkpoint: no lazy write first.
api::Result CheckpointOnly(CFileSystemRefs* fs) {
    CmsTrCtx* ctx = fs->GetVolumeContext();
    ctx->ReuseTransaction();
    const api::Result status = fs->RefsCheckpointVolume(ctx, false, false, false, nullptr);
    const api::Result released = ctx->Release();
    return status != api::kOk ? status : released;
}

// The power goes: nothing the object would still write reaches the device.
void Cut(StartedVolume& v, Mounted& m) {
    v.device->allowed = v.device->writes;
    m.fs->SetReadOnlyMount(true);
    m.fs->Destroy();
    m.fs = nullptr;
    v.device = std::make_unique<testing_dev::CutDevice>(v.file.get());
}

class DurableQueue : public ::testing::TestWithParam<uint32_t> {
protected:
    void SetUp() override {
        refs3_test::StartedOptions o;
        o.clusterSize = GetParam();
        o.backing = refs3_test::Backing::File;
        m_v = std::make_unique<StartedVolume>(o);
        security_test::MakeNewVolume(*m_v, security_test::kNewVolumeFlags);
    }
    void ExpectClean() {
        if (!refs3_test::HaveChecker()) {
            ORV_TOOL_MISSING("python3-crcmod is not installed");
        }
        std::string report;
        EXPECT_EQ(refs3_test::RunChecker(m_v->Path(), GetParam(), &report), 0) << report;
    }
    std::unique_ptr<StartedVolume> m_v;
};

// The first mount makes the root and the system files; a checkpoint alone
// must make them durable.
TEST_P(DurableQueue, TheRootTheMountMadeSurvivesACheckpointAndACut) {
    {
        Mounted m(*m_v, false);
        ASSERT_EQ(m.status, api::kOk) << m_v->services.Lines();
        ASSERT_EQ(CheckpointOnly(m.fs), api::kOk) << m_v->services.Lines();
        Cut(*m_v, m);
    }
    {
        Mounted m(*m_v, false);
        ASSERT_EQ(m.status, api::kOk) << m_v->services.Lines();
        ASSERT_NE(m.fs->GetRoot(), nullptr);
        ASSERT_NE(m.fs->GetMetadataDirectory(), nullptr);
        EXPECT_TRUE(Names(m.fs->GetRoot()).empty());
        ASSERT_EQ(refs3_test::PutFile(m.fs->GetRoot(), u"after", {1, 2, 3}), api::kOk);
    }
    Mounted m(*m_v, true);
    ASSERT_EQ(m.status, api::kOk) << m_v->services.Lines();
    EXPECT_TRUE(Has(m.fs->GetRoot(), u"after"));
    m.fs->Destroy();
    m.fs = nullptr;
    ExpectClean();
}

struct Change {
    const char* what;
    // Makes the change on a mounted volume; true when the state the next
    // mount must find is there.
    std::function<void(CFileSystemRefs*)> make;
    std::function<void(CFileSystemRefs*)> expect;
    // Cut right after the flush (else the volume is unmounted cleanly).
    bool cut;
};

std::vector<Change> Changes() {
    static const auto kData = refs3_test::Pattern(70000, 7);
    return {
        {"directory changed before a checkpoint, closed after",
         [](CFileSystemRefs* fs) {
             CDir* dir = nullptr;
             ASSERT_EQ(fs->GetRoot()->CreateDir(kNameUtf16, u"d", 1, &dir), api::kOk);
             ASSERT_EQ(refs3_test::PutFile(dir, u"f", kData), api::kOk);
             ASSERT_EQ(CheckpointOnly(fs), api::kOk);
             ASSERT_EQ(dir->Flush(true), api::kOk);
         },
         [](CFileSystemRefs* fs) {
             CDir* dir = nullptr;
             ASSERT_EQ(fs->GetRoot()->OpenDir(kNameUtf16, u"d", 1, &dir), api::kOk);
             std::vector<uint8_t> back;
             EXPECT_EQ(refs3_test::GetFile(dir, u"f", &back), api::kOk);
             EXPECT_EQ(back, kData);
             dir->Flush(true);
         },
         false},
        {"directory changed before a checkpoint, closed after, flushed, cut",
         [](CFileSystemRefs* fs) {
             CDir* dir = nullptr;
             ASSERT_EQ(fs->GetRoot()->CreateDir(kNameUtf16, u"d", 1, &dir), api::kOk);
             ASSERT_EQ(refs3_test::PutFile(dir, u"f", kData), api::kOk);
             ASSERT_EQ(CheckpointOnly(fs), api::kOk);
             ASSERT_EQ(dir->Flush(true), api::kOk);
             ASSERT_EQ(fs->Flush(false), api::kOk);
         },
         [](CFileSystemRefs* fs) {
             CDir* dir = nullptr;
             ASSERT_EQ(fs->GetRoot()->OpenDir(kNameUtf16, u"d", 1, &dir), api::kOk);
             std::vector<uint8_t> back;
             EXPECT_EQ(refs3_test::GetFile(dir, u"f", &back), api::kOk);
             EXPECT_EQ(back, kData);
             dir->Flush(true);
         },
         true},
        {"file data written, closed, flushed",
         [](CFileSystemRefs* fs) {
             ASSERT_EQ(refs3_test::PutFile(fs->GetRoot(), u"data", kData), api::kOk);
             ASSERT_EQ(fs->Flush(false), api::kOk);
         },
         [](CFileSystemRefs* fs) {
             std::vector<uint8_t> back;
             EXPECT_EQ(refs3_test::GetFile(fs->GetRoot(), u"data", &back), api::kOk);
             EXPECT_EQ(back, kData);
         },
         true},
        {"file grown while open, checkpointed, flushed",
         [](CFileSystemRefs* fs) {
             CFile* file = nullptr;
             ASSERT_EQ(fs->GetRoot()->CreateFile(kNameUtf16, u"open", 4, &file), api::kOk);
             size_t done = 0;
             ASSERT_EQ(file->Write(0, &done, kData.data(), kData.size()), api::kOk);
             ASSERT_EQ(CheckpointOnly(fs), api::kOk);
             ASSERT_EQ(fs->Flush(false), api::kOk);
             ASSERT_EQ(file->Flush(true), api::kOk);
         },
         [](CFileSystemRefs* fs) {
             std::vector<uint8_t> back;
             EXPECT_EQ(refs3_test::GetFile(fs->GetRoot(), u"open", &back), api::kOk);
             EXPECT_EQ(back, kData);
         },
         true},
        {"security row",
         [](CFileSystemRefs* fs) {
             ASSERT_EQ(fs->RefsModifySecurity(fs->GetVolumeContext(), fs->GetRootRecord(),
                                              kOther.data(), uint32_t(kOther.size()), nullptr),
                       api::kOk);
             ASSERT_EQ(fs->Flush(false), api::kOk);
         },
         [](CFileSystemRefs* fs) {
             RefsSecurityShared* e = fs->GetRootRecord()->SharedSecurity();
             ASSERT_NE(e, nullptr);
             EXPECT_EQ(
                 std::vector<uint8_t>(e->Descriptor(), e->Descriptor() + e->DescriptorLength()),
                 kOther);
         },
         true},
        {"label",
         [](CFileSystemRefs* fs) {
             ASSERT_EQ(fs->SetVolumeInfo(nullptr, 0, kNameUtf8, "Neu", VolumeState{}), api::kOk);
             ASSERT_EQ(fs->Flush(false), api::kOk);
         },
         [](CFileSystemRefs* fs) {
             EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(fs->GetLabel()),
                                      fs->GetLabelLength()),
                       u"Neu");
         },
         true},
    };
}

TEST_P(DurableQueue, EachChangeIsThereAtTheNextMount) {
    {
        Mounted first(*m_v, false);
        ASSERT_EQ(first.status, api::kOk) << m_v->services.Lines();
    }
    ASSERT_EQ(m_v->Shutdown(), api::kOk);
    // Each case on its own copy of the volume the first mount left.
    const std::string pristine = m_v->Path() + ".pristine";
    ASSERT_EQ(plat::testing::RunShell("cp --sparse=always " + plat::testing::Quote(m_v->Path()) +
                                      " " + plat::testing::Quote(pristine)),
              0);
    for (const Change& c : Changes()) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(plat::testing::RunShell("cp --sparse=always " + plat::testing::Quote(pristine) +
                                          " " + plat::testing::Quote(m_v->Path())),
                  0);
        m_v->device = std::make_unique<testing_dev::CutDevice>(m_v->file.get());
        {
            Mounted m(*m_v, false);
            ASSERT_EQ(m.status, api::kOk) << m_v->services.Lines();
            c.make(m.fs);
            if (HasFatalFailure()) {
                return;
            }
            if (c.cut) {
                Cut(*m_v, m);
            }
        }
        {
            Mounted m(*m_v, false);
            ASSERT_EQ(m.status, api::kOk) << m_v->services.Lines();
            c.expect(m.fs);
        }
        ExpectClean();
    }
    std::remove(pristine.c_str());
}

// A batch of changes on a mounted volume (a new folder with a file in it,
// left open; data appended to an open file of the root, so that no byte of
// the old state is written over), then a flush.
void Batch(CFileSystemRefs* fs, const std::vector<uint8_t>& data) {
    CDir* dir = nullptr;
    if (fs->GetRoot()->CreateDir(kNameUtf16, u"d", 1, &dir) == api::kOk) {
        (void)refs3_test::PutFile(dir, u"f", data);
    }
    CFile* file = nullptr;
    if (fs->GetRoot()->OpenFile(kNameUtf16, u"keep", 4, &file) == api::kOk) {
        size_t done = 0;
        (void)file->Write(5000, &done, data.data(), data.size());
    }
    (void)fs->Flush(false);
}

// The writes of the batch and its flush cut after k: the next start finds
// each change in its old or its new state (the flush's two checkpoints may
// carry them apart), never a part of one, and the image is clean. Every k
// near both ends, a stride between (the checker runs each time).
TEST_P(DurableQueue, ACutAnywhereInAFlushedBatchLeavesTheOldOrTheNewState) {
    if (!refs3_test::HaveChecker()) {
        ORV_TOOL_MISSING("python3-crcmod is not installed");
    }
    const auto old = refs3_test::Pattern(5000, 11);
    const auto data = refs3_test::Pattern(40000, 12);
    {
        Mounted first(*m_v, false);
        ASSERT_EQ(first.status, api::kOk) << m_v->services.Lines();
        ASSERT_EQ(refs3_test::PutFile(first.fs->GetRoot(), u"keep", old), api::kOk);
    }
    ASSERT_EQ(m_v->Shutdown(), api::kOk);
    const std::string pristine = m_v->Path() + ".pristine";
    const std::string copy = "cp --sparse=always ";
    ASSERT_EQ(plat::testing::RunShell(copy + plat::testing::Quote(m_v->Path()) + " " +
                                      plat::testing::Quote(pristine)),
              0);
    // The whole batch's writes.
    int64_t total = 0;
    {
        m_v->device = std::make_unique<testing_dev::CutDevice>(m_v->file.get());
        Mounted m(*m_v, false);
        ASSERT_EQ(m.status, api::kOk) << m_v->services.Lines();
        const int64_t before = m_v->device->writes;
        Batch(m.fs, data);
        total = m_v->device->writes - before;
        Cut(*m_v, m);
    }
    ASSERT_GT(total, 0);
    constexpr int64_t kEnds = 6;
    const int64_t stride = std::max<int64_t>(1, total / 12);
    std::vector<int64_t> cuts;
    for (int64_t k = 0; k < total; ++k) {
        if (k < kEnds || k >= total - kEnds || k % stride == 0) {
            cuts.push_back(k);
        }
    }
    for (const int64_t k : cuts) {
        SCOPED_TRACE("cut after " + std::to_string(k) + " of " + std::to_string(total));
        ASSERT_EQ(plat::testing::RunShell(copy + plat::testing::Quote(pristine) + " " +
                                          plat::testing::Quote(m_v->Path())),
                  0);
        m_v->device = std::make_unique<testing_dev::CutDevice>(m_v->file.get());
        {
            Mounted m(*m_v, false);
            ASSERT_EQ(m.status, api::kOk) << m_v->services.Lines();
            m_v->device->allowed = m_v->device->writes + k;
            Batch(m.fs, data);
            Cut(*m_v, m);
        }
        {
            Mounted m(*m_v, false);
            ASSERT_EQ(m.status, api::kOk) << m_v->services.Lines();
            std::vector<uint8_t> back;
            ASSERT_EQ(refs3_test::GetFile(m.fs->GetRoot(), u"keep", &back), api::kOk);
            std::vector<uint8_t> grown = old;
            grown.insert(grown.end(), data.begin(), data.end());
            const bool fresh = back != old;
            if (fresh) {
                EXPECT_EQ(back, grown);
            }
            // The folder comes with its whole file, or not at all.
            CDir* dir = nullptr;
            const api::Result opened = m.fs->GetRoot()->OpenDir(kNameUtf16, u"d", 1, &dir);
            if (opened == api::kOk) {
                EXPECT_EQ(refs3_test::GetFile(dir, u"f", &back), api::kOk);
                EXPECT_EQ(back, data);
                dir->Flush(true);
            } else {
                EXPECT_EQ(opened, api::kErrNotFound);
            }
        }
        ExpectClean();
    }
    std::remove(pristine.c_str());
}

INSTANTIATE_TEST_SUITE_P(Clusters, DurableQueue, ::testing::Values(4096u, 65536u));

}  // namespace
