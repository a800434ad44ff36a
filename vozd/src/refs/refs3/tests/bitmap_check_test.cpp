// The check's comparison of the allocators with what the volume owns, both
// ways: volumes that vozdfs made and changed check clean on both cluster
// sizes, with and without integrity; clusters taken from an allocator and
// owned by nothing are named, one by one or by their count.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "enginetest/engine_services.h"
#include "enginetest/file_device.h"
#include "enginetest/message_sink.h"
#include "enginetest/mounted_volume.h"
#include "platform/testing/sha256.h"
#include "platform/testing/tools.h"
#include "vozd/src/fs_helpers.h"
#include "vozd/src/fs_options.h"
#include "vozd/src/refs/refs.h"
#include "vozd/src/refs/refs3/refs3_alloc.h"
#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_check.h"
#include "vozd/src/refs/refs3/refs3_container.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_global.h"
#include "vozd/src/refs/refs3/refs3_redo.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"
#include "vozd/src/refs/refs3/tests/checker_kit.h"
#include "vozd/src/refs/refs3/tests/log3_writer.h"

#ifndef VOZDFS_PATH
#define VOZDFS_PATH ""
#endif

namespace {

using namespace VOZD;
using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::SparseSha256Of;
using plat::testing::TempDir;

std::string Joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& l : lines) {
        out += l + "\n";
    }
    return out;
}

bool Contains(const std::vector<std::string>& lines, const std::string& text) {
    for (const std::string& l : lines) {
        if (l.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

struct CheckRun {
    api::Result result = api::kOk;
    CHKDSK_INFO info{};
    std::vector<std::string> messages;
};

CheckRun Check(const std::string& path, bool fix = false) {
    testing_services::EngineServices svc;
    testing_vol::FixedTime clock;
    testing_dev::MessageSink sink;
    testing_dev::FileDevice::Options o;
    o.create = false;
    testing_dev::FileDevice device(path, o);
    OptCheck options{};
    options.fix = fix ? 1 : 0;
    CheckRun run;
    run.result =
        CheckRefs3(svc.mm, &device, svc.strings, &clock, &sink, svc.log, &options, &run.info);
    run.messages = sink.messages;
    return run;
}

// No message of either direction of the comparison.
bool NamesStrayClusters(const std::vector<std::string>& lines) {
    return Contains(lines, "marked as used") || Contains(lines, "marked as free");
}

std::string Vozdfs() {
    return Quote(VOZDFS_PATH);
}

// vozdfs with `arguments`; fails the test with its output when it fails.
void Vozd(const std::string& arguments) {
    std::string out;
    ASSERT_EQ(RunShell(Vozdfs() + " " + arguments, &out), 0) << arguments << "\n" << out;
}

// A host tree: nested folders, an empty file, small and larger files, a
// folder of many small files (more than one page of rows).
void MakeTree(const std::string& root) {
    std::string out;
    std::string script = "set -e; mkdir -p " + Quote(root + "/a/b/c") + " " + Quote(root + "/d") +
                         "; head -c 3000000 /dev/urandom > " + Quote(root + "/a/big.bin") +
                         "; : > " + Quote(root + "/a/b/empty") + "; head -c 70000 /dev/urandom > " +
                         Quote(root + "/a/b/c/mid") + "; for i in $(seq 1 200); do echo $i > " +
                         Quote(root + "/d") + "/f$i; done";
    ASSERT_EQ(RunShell(script, &out), 0) << out;
}

// The volume checks clean: in process (no stray cluster named, state 0)
// and through vozdfs (status 0), and the independent checker agrees.
void ExpectClean(const std::string& image, uint32_t cluster) {
    const CheckRun run = Check(image);
    ASSERT_EQ(run.result, api::kOk) << Joined(run.messages);
    EXPECT_EQ(unsigned(run.info.Status), kCheckClean) << Joined(run.messages);
    EXPECT_FALSE(NamesStrayClusters(run.messages)) << Joined(run.messages);
    EXPECT_TRUE(Contains(run.messages, "Checking volume bitmap")) << Joined(run.messages);
    std::string out;
    EXPECT_EQ(RunShell(Vozdfs() + " check " + Quote(image), &out), 0) << out;
    EXPECT_NE(out.find("status: 0"), std::string::npos) << out;
    refs3_test::ExpectCheckerClean(image, cluster);
}

struct Layout {
    uint32_t cluster;
    bool integrity;
};
constexpr Layout kLayouts[] = {{4096, false}, {65536, false}, {4096, true}, {65536, true}};

std::string FormatArguments(const std::string& image, const Layout& layout) {
    return "format " + Quote(image) + " 600M --refs3 --cluster " + std::to_string(layout.cluster) +
           (layout.integrity ? " --integrity" : "");
}

class Refs3BitmapLayout : public ::testing::TestWithParam<Layout> {
protected:
    void SetUp() override {
        MakeTree(m_tree);
        std::string out;
        ASSERT_EQ(RunShell("echo hello > " + Quote(m_host), &out), 0) << out;
        Vozd(FormatArguments(m_image, GetParam()));
    }

    // Runs each step's commands, then checks the volume.
    void RunSteps(const std::vector<std::pair<const char*, std::vector<std::string>>>& steps) {
        for (const auto& [name, commands] : steps) {
            SCOPED_TRACE(name);
            for (const std::string& command : commands) {
                Vozd(command);
            }
            ExpectClean(m_image, GetParam().cluster);
        }
    }

    TempDir m_dir;
    const std::string m_tree = m_dir / "tree";
    const std::string m_host = m_dir / "h.txt";
    const std::string m_image = m_dir / "v.img";
    const std::string m_i = Quote(m_image);
};

// Fresh, after a tree was put, after files grew past their data and were
// written past their end, after moves, a new folder and a label; each step
// checked clean, and the check writes nothing.
TEST_P(Refs3BitmapLayout, ChangedVolumesCheckClean) {
    {
        SCOPED_TRACE("fresh");
        const std::string before = SparseSha256Of(m_image);
        ExpectClean(m_image, GetParam().cluster);
        EXPECT_EQ(SparseSha256Of(m_image), before);
    }
    RunSteps({
        {"put", {"put " + m_i + " " + Quote(m_tree)}},
        // Clusters allocated above the valid data are never read.
        {"grow",
         {"truncate " + m_i + " /a/b/c/mid 5000000",
          "write " + m_i + " /d/f7 9000000 < " + Quote(m_host)}},
        {"move",
         {"mkdir " + m_i + " /e", "mv " + m_i + " /d/f9 /e/f9", "mv " + m_i + " /a/b /e/b"}},
        {"label", {"label " + m_i + " Checked"}},
    });
}

// What a shrink or a removal frees goes back to the allocator: nothing is
// left allocated and owned by nothing. The clusters wait in the delete
// queues of the file's directory table, which is torn down before a
// checkpoint takes them; the pages of a removed file's table likewise.
TEST_P(Refs3BitmapLayout, FreedClustersGoBack) {
    RunSteps({
        {"put", {"put " + m_i + " " + Quote(m_tree)}},
        {"shrink", {"truncate " + m_i + " /a/big.bin 100000"}},
        {"rm", {"rm " + m_i + " /a/big.bin", "rm " + m_i + " /a/b/c/mid"}},
    });
}

// The same for the pages of a removed folder, among them the copy its
// table's root had on disk before the rmdir changed it; and for a folder
// of many files (a table of more than one level) removed with them.
TEST_P(Refs3BitmapLayout, RemovedFolderGoesBack) {
    RunSteps({
        {"put", {"put " + m_i + " " + Quote(m_tree)}},
        {"rm", {"rm " + m_i + " /a/b/c/mid", "rmdir " + m_i + " /a/b/c"}},
        {"rm tree", {"rm " + m_i + " /d/f9", "rm " + m_i + " /d"}},
    });
}

INSTANTIATE_TEST_SUITE_P(, Refs3BitmapLayout, ::testing::ValuesIn(kLayouts),
                         [](const ::testing::TestParamInfo<Layout>& info) {
                             return std::string(info.param.cluster == 4096 ? "Cluster4k"
                                                                           : "Cluster64k") +
                                    (info.param.integrity ? "Integrity" : "");
                         });

// Clusters taken from an allocator by a transaction that commits, owned by
// nothing: each is named, or their count when there are many; with more
// ranges than the comparison keeps, none is named but the check still
// finds errors. The global allocator and the small one (metadata pages).
TEST(Refs3Bitmap, LeakedClustersAreNamed) {
    struct Case {
        const char* name;
        bool small;
        uint32_t leaks;
        const char* message;  // nullptr: the one-cluster message of the first
    };
    const Case cases[] = {
        {"one cluster", false, 1, nullptr},
        {"a metadata page", true, 1, nullptr},
        {"25 clusters", false, 25, "Free 0x19 clusters marked as used."},
        {"more than the comparison keeps", false, 60, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string image = dir / "leak.img";
        Vozd("format " + Quote(image) + " 600M --refs3");
        std::vector<uint64_t> leaked;
        {
            testing_services::EngineServices svc;
            testing_dev::FileDevice::Options o;
            o.create = false;
            testing_dev::FileDevice device(image, o);
            CFileSystemRefs* fs = CFileSystemRefs::Create(svc.mm, svc.strings, nullptr, svc.log);
            ASSERT_NE(fs, nullptr);
            fs->AttachDevice(&device);
            ASSERT_EQ(fs->InitFromBoot(false, nullptr), api::kOk);
            CmsTrCtx* ctx = fs->GetVolumeContext();
            ASSERT_EQ(fs->Start(ctx, nullptr, 0, 0, nullptr), api::kOk) << svc.Lines();
            CmsAllocatorBase* allocator =
                c.small ? fs->GetSmallAllocator() : fs->GetGlobalAllocator();
            ASSERT_NE(allocator, nullptr);
            const uint64_t length = c.small ? fs->GetClustersPerMetadataPage() : 1;
            uint64_t hint = fs->GetClusterCount() / 2;
            for (uint32_t k = 0; k < c.leaks; ++k) {
                RANGE runs[kRefs3MaxAllocationRuns] = {};
                ASSERT_EQ(allocator->AllocateLcns(ctx, runs, RANGE{hint, length},
                                                  kRefs3AllocNoTranslate, TierMediaAny, &hint),
                          api::kOk)
                    << svc.Lines();
                ASSERT_EQ(runs[0].Length, length);
                RANGE real = runs[0];
                if (c.small) {
                    // The small allocator hands out container clusters.
                    ASSERT_EQ(fs->GetVolumeContainer()->ContainerRangeToRealRangeUnsafe(
                                  ctx, runs[0], &real),
                              api::kOk);
                }
                leaked.push_back(real.Start);
                // Apart, so that each is a range of its own.
                hint = runs[0].Start + length + 1;
            }
            ASSERT_EQ(ctx->Commit(), api::kOk);
            ASSERT_EQ(fs->Shutdown(ctx, 3, nullptr, 0), api::kOk) << svc.Lines();
            fs->Destroy();
        }
        const std::string before = SparseSha256Of(image);
        const CheckRun run = Check(image);
        ASSERT_EQ(run.result, api::kOk) << Joined(run.messages);
        EXPECT_EQ(unsigned(run.info.Status), kCheckErrorsLeft) << Joined(run.messages);
        EXPECT_TRUE(Contains(run.messages, "Errors found; nothing was repaired."))
            << Joined(run.messages);
        EXPECT_FALSE(Contains(run.messages, "marked as free")) << Joined(run.messages);
        char a[24];
        char b[24];
        if (c.message != nullptr) {
            EXPECT_TRUE(Contains(run.messages, c.message)) << Joined(run.messages);
        } else if (c.leaks > kRefs3CheckMostRanges) {
            EXPECT_FALSE(NamesStrayClusters(run.messages)) << Joined(run.messages);
        } else if (!c.small) {
            const std::string one =
                "Free cluster 0x" + std::string(U64toAh(leaked[0], a)) + " marked as used.";
            EXPECT_TRUE(Contains(run.messages, one)) << one << "\n" << Joined(run.messages);
        }
        if (c.small) {
            // A 4 KiB volume's metadata page is four clusters: one range.
            const std::string range = "Free clusters 0x" + std::string(U64toAh(leaked[0], a)) +
                                      " - 0x" + std::string(U64toAh(leaked[0] + 3, b)) +
                                      " marked as used.";
            EXPECT_TRUE(Contains(run.messages, range)) << range << "\n" << Joined(run.messages);
        }
        std::string out;
        EXPECT_NE(RunShell(Vozdfs() + " check " + Quote(image), &out), 0) << out;
        EXPECT_EQ(SparseSha256Of(image), before);
    }
}

// A table that no directory names, only the object table (as a log
// replay makes one), is owned: its pages are read and nothing is stray.
// Deleted, its record leaves the object table with it, and its pages go
// back. On both cluster sizes.
TEST(Refs3Bitmap, TableOnlyTheObjectTableNamesIsOwned) {
    constexpr uint64_t kTableId = 3000;
    constexpr uint32_t kSchema = 0xE110;  // 64-bit keys
    for (const uint32_t cluster : {4096u, 65536u}) {
        SCOPED_TRACE(cluster);
        TempDir dir;
        const std::string image = dir / "table.img";
        Vozd("format " + Quote(image) + " 600M --refs3 --cluster " + std::to_string(cluster));
        // Starts the volume, runs `body` with its transaction, shuts it down.
        auto started = [&](const std::function<void(CFileSystemRefs*, CmsTrCtx*)>& body) {
            testing_services::EngineServices svc;
            testing_dev::FileDevice::Options o;
            o.create = false;
            testing_dev::FileDevice device(image, o);
            CFileSystemRefs* fs = CFileSystemRefs::Create(svc.mm, svc.strings, nullptr, svc.log);
            ASSERT_NE(fs, nullptr);
            fs->AttachDevice(&device);
            ASSERT_EQ(fs->InitFromBoot(false, nullptr), api::kOk);
            CmsTrCtx* ctx = fs->GetVolumeContext();
            ASSERT_EQ(fs->Start(ctx, nullptr, 0, 0, nullptr), api::kOk) << svc.Lines();
            body(fs, ctx);
            EXPECT_EQ(fs->Shutdown(ctx, 3, nullptr, 0), api::kOk) << svc.Lines();
            fs->Destroy();
        };
        started([&](CFileSystemRefs* fs, CmsTrCtx* ctx) {
            CmsBPlusTable* table = nullptr;
            ASSERT_EQ(fs->CreateDurableTableObject(&table, ctx, kTableId, kSchema, false, false),
                      api::kOk);
            for (uint64_t key = 1; key <= 300; ++key) {
                const uint8_t value[64] = {uint8_t(key)};
                const CmsRow row(&key, sizeof key, value, sizeof value);
                ASSERT_EQ(table->AddToIndex(ctx, &row, 0, 0, nullptr, nullptr, nullptr, 0),
                          api::kOk);
            }
            EXPECT_EQ(ctx->Commit(), api::kOk);
            // Written while it is held (a queued update goes with the
            // table object).
            EXPECT_EQ(fs->RefsFlushVolume(ctx, 3), api::kOk);
            table->UninitializeCaching(table);
            table->Release();
        });
        ExpectClean(image, cluster);
        started([&](CFileSystemRefs* fs, CmsTrCtx* ctx) {
            CmsBPlusTable* table = nullptr;
            ASSERT_EQ(fs->CreateDurableTableObject(&table, ctx, kTableId, kSchema, true, false),
                      api::kOk);
            EXPECT_EQ(table->DeleteTable(ctx), api::kOk);
            EXPECT_EQ(ctx->Commit(), api::kOk);
            EXPECT_EQ(fs->RefsFlushVolume(ctx, 3), api::kOk);
            table->UninitializeCaching(table);
            table->Release();
        });
        ExpectClean(image, cluster);
        started([&](CFileSystemRefs* fs, CmsTrCtx* ctx) {
            CmsBPlusTable* table = nullptr;
            EXPECT_EQ(fs->CreateDurableTableObject(&table, ctx, kTableId, kSchema, true, false),
                      api::kNtNotFound);
            EXPECT_EQ(table, nullptr);
            (void)ctx->Commit();
        });
    }
}

// A repair replays a pending log, so that the mount writes while the
// check runs: the comparison finds nothing stray, then and after.
TEST(Refs3Bitmap, RepairThatReplaysChecksClean) {
    TempDir dir;
    const std::string image = dir / "log.img";
    const std::string tree = dir / "tree";
    MakeTree(tree);
    Vozd("format " + Quote(image) + " 600M --refs3");
    Vozd("put " + Quote(image) + " " + Quote(tree));
    refs3_test::LogState state;
    {
        testing_services::EngineServices svc;
        testing_dev::FileDevice::Options o;
        o.create = false;
        testing_dev::FileDevice device(image, o);
        CFileSystemRefs* fs = CFileSystemRefs::Create(svc.mm, svc.strings, nullptr, svc.log);
        ASSERT_NE(fs, nullptr);
        fs->AttachDevice(&device);
        fs->SetReadOnlyMount(true);
        ASSERT_EQ(fs->InitFromBoot(false, nullptr), api::kOk);
        ASSERT_EQ(fs->Start(fs->GetVolumeContext(), nullptr, 0, 0, nullptr), api::kOk)
            << svc.Lines();
        state = refs3_test::LogStateOf(fs);
        ASSERT_EQ(fs->Shutdown(fs->GetVolumeContext(), 2, nullptr, 0), api::kOk);
        fs->Destroy();
    }
    ASSERT_TRUE(state.logOpen);
    // One complete transaction of one record that changes nothing.
    refs3_test::RedoRecord r;
    r.operation = kRefs3RedoNoTable17;
    r.flags = kRefs3RedoBegin | kRefs3RedoEnd;
    r.clock = ~uint64_t{0};
    r.keys.push_back(refs3_test::RootTableKey(0xE090, 0, 8));
    refs3_test::LogWriter w(state.place, state.control, state.oldestLsn);
    ASSERT_NE(w.Append(refs3_test::MergeRedoBlocks(
                  {refs3_test::MakeRedoBlock({refs3_test::MakeRedoRecord(r)})})),
              kMlLsnNone);
    {
        testing_dev::FileDevice::Options o;
        o.create = false;
        testing_dev::FileDevice device(image, o);
        for (const auto& write : w.Writes()) {
            ASSERT_EQ(device.WriteBytes(write.offset, write.bytes.data(), write.bytes.size(), 0),
                      api::kOk);
        }
    }
    const CheckRun before = Check(image);
    EXPECT_TRUE(Contains(before.messages, "Journal is not replayed 'cause read-only."))
        << Joined(before.messages);
    EXPECT_FALSE(NamesStrayClusters(before.messages)) << Joined(before.messages);
    const CheckRun repair = Check(image, true);
    ASSERT_EQ(repair.result, api::kOk) << Joined(repair.messages);
    EXPECT_TRUE(Contains(repair.messages, "Journal is replayed.")) << Joined(repair.messages);
    EXPECT_FALSE(NamesStrayClusters(repair.messages)) << Joined(repair.messages);
    EXPECT_EQ(unsigned(repair.info.Status), kCheckClean) << Joined(repair.messages);
    const CheckRun after = Check(image);
    ASSERT_EQ(after.result, api::kOk) << Joined(after.messages);
    EXPECT_FALSE(NamesStrayClusters(after.messages)) << Joined(after.messages);
    refs3_test::ExpectCheckerClean(image, 4096);
}

}  // namespace
