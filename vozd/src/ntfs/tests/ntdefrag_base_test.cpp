// The defragmenters' shared analysis over mkntfs volumes fragmented with
// ntfscp and ntfstruncate: its counts against ntfsinfo's runs, the report
// list, and each refusal (lost or cross-linked clusters, lost records, a
// $Boot away from cluster 0, a dirty volume, a live hibernation image),
// which must leave the image byte for byte as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "enginetest/engine_services.h"
#include "testing/sha256.h"
#include "testing/tools.h"
#include "vozd/src/ntfs/attrib.h"
#include "vozd/src/ntfs/dirntfs.h"
#include "vozd/src/ntfs/frecord.h"
#include "vozd/src/ntfs/ntdefrag_base.h"
#include "vozd/src/ntfs/tests/ntfs_testkit.h"
#include "vozd/src/ntfs/tests/write_kit.h"

namespace VOZD {
namespace {

using ntfs_write_kit::CopyIn;
using ntfs_write_kit::Random;
using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;
using plat::testing::TempDir;

class AnalyzeOnly final : public CNtfsDefragBase {
public:
    AnalyzeOnly(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm)
        : CNtfsDefragBase(mm, sm, nullptr) {}
    std::vector<uint32_t> items;

protected:
    Result OnFileItem(uint32_t record, uint32_t, uint32_t) override {
        items.push_back(record);
        return 0;
    }
};

uint32_t RecordOf(const std::string& image, const std::string& name) {
    std::string out;
    RunShellStdout("ntfsls -i -f " + Quote(image) + " | awk '$2==\"" + name + "\"{print $1}'",
                   &out);
    return uint32_t(std::strtoul(out.c_str(), nullptr, 10));
}

// Root files whose data lands in several holes (a filler takes the free
// space while they are written, then gives it back), and files in one piece.
bool BuildFragmented(const std::string& image, std::string* why) {
    ntfs_test::ImageSpec spec;
    spec.bytes = 24ull << 20;
    if (!ntfs_test::MakeNtfsImage(image, spec, why))
        return false;
    auto truncate = [&](const std::string& name, uint64_t size) {
        const uint32_t n = RecordOf(image, name);
        if (n == 0 || RunShell("ntfstruncate -f " + Quote(image) + " " + std::to_string(n) + " " +
                               std::to_string(size)) != 0) {
            *why = "ntfstruncate " + name;
            return false;
        }
        return true;
    };
    for (int i = 0; i < 12; ++i)
        if (!CopyIn(image, "f" + std::to_string(i), Random(256 * 1024, 10 + i))) {
            *why = "ntfscp f" + std::to_string(i);
            return false;
        }
    // 6143 clusters, some 4750 free after the files.
    if (!CopyIn(image, "pad", std::string(4400 * 4096, 'p'))) {
        *why = "ntfscp pad";
        return false;
    }
    for (int i = 0; i < 12; i += 2)
        if (!truncate("f" + std::to_string(i), 4000))
            return false;
    for (int i = 0; i < 6; ++i)
        if (!CopyIn(image, "r" + std::to_string(i), Random(300 * 1024 + 4096 * i, 40 + i))) {
            *why = "ntfscp r" + std::to_string(i);
            return false;
        }
    return truncate("pad", 0);
}

// Fragments of one file as ntfsinfo shows its runs: allocated runs in
// attribute order, a new fragment wherever a run does not continue the
// one before it.
uint32_t ToolFragments(const std::vector<ntfs_test::ToolAttr>& attrs, bool* directory) {
    uint32_t fragments = 0;
    bool have = false;
    int64_t next = -1;
    *directory = false;
    for (const ntfs_test::ToolAttr& a : attrs) {
        if (a.type == 0x90)
            *directory = true;
        if (!a.nonResident || (a.type == 0x80 && a.name == "$Bad"))
            continue;
        for (const ntfs_test::ToolRun& r : a.runs) {
            if (r.lcn < 0)
                continue;
            if (!have || r.lcn != next)
                ++fragments;
            have = true;
            next = r.lcn + int64_t(r.length);
        }
    }
    return fragments;
}

bool ToolIsDirectory(const std::string& image, uint32_t number) {
    std::string out;
    RunShellStdout("ntfsinfo -v -i " + std::to_string(number) + " " + Quote(image) +
                       " 2>/dev/null | grep 'MFT Record Flags'",
                   &out);
    return out.find("DIRECTORY") != std::string::npos;
}

class NtfsDefragAnalyze : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        for (const char* t : {"mkntfs", "ntfscp", "ntfstruncate", "ntfsls", "ntfsinfo"})
            if (!plat::testing::HaveTool(t))
                return;
        dir_ = new TempDir();
        base_ = *dir_ / "base.img";
        built_ = BuildFragmented(base_, &why_);
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override {
        for (const char* t : {"mkntfs", "ntfscp", "ntfstruncate", "ntfsls", "ntfsinfo"})
            ORV_NTFS_TOOL(t);
        ASSERT_TRUE(built_) << why_;
    }
    std::string Copy(const std::string& name) {
        const std::string path = *dir_ / name;
        EXPECT_EQ(0, RunShell("cp --sparse=always " + Quote(base_) + " " + Quote(path)));
        return path;
    }
    // Mounts the image for the engine, runs `body` and destroys it.
    Result WithEngine(const std::string& image, const VOZD_FS_DEFRAG* request,
                      ntfs_test::ScriptedMessage* sink,
                      const std::function<Result(AnalyzeOnly*)>& body) {
        ntfs_test::FileDevice dev(image);
        EXPECT_TRUE(dev.ok());
        auto* engine = new (m_env.mm) AnalyzeOnly(m_env.mm, m_env.strings);
        Result r = engine->MountForDefrag(&dev, sink, request);
        if (r == 0)
            r = body(engine);
        engine->Destroy();
        return r;
    }
    // Changes the image through a plain mount of the driver.
    void Damage(const std::string& image, const std::function<void(CFileSystemNtfs*)>& change) {
        ntfs_test::MountedVolume m(m_env, image);
        ASSERT_EQ(0u, m.result);
        change(m.vol);
        ASSERT_EQ(0u, m.vol->Flush(false));
    }

    testing_services::EngineServices m_env;
    static TempDir* dir_;
    static std::string base_;
    static bool built_;
    static std::string why_;
};

TempDir* NtfsDefragAnalyze::dir_ = nullptr;
std::string NtfsDefragAnalyze::base_;
bool NtfsDefragAnalyze::built_ = false;
std::string NtfsDefragAnalyze::why_;

TEST(NtfsDefragKey, SecondsSince2000AndDirectoryBit) {
    const uint64_t y2000 = 12591158400ull * 10000000ull;
    struct Case {
        uint64_t access;
        bool dir;
        uint32_t key;
    } cases[] = {
        {0, false, 0},
        {y2000 - 1, false, 0},
        {y2000, false, 0},
        {y2000 + 10000000ull * 86400, false, 86400},
        {y2000 + 10000000ull * 86400, true, 0x80000000u | 86400},
        {~uint64_t{0}, false, 0x7FFFFFFF},
        {y2000 + 10000000ull * 0x7FFFFFFFull, true, 0xFFFFFFFFu},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.key, NtfsDefragKey(c.access, c.dir)) << c.access;
}

TEST(NtfsDefragKey, LiveHibernationHeads) {
    for (const char* live : {"hibr", "HIBR", "wake", "WAKE", "RSTR"})
        EXPECT_TRUE(IsLiveHibernationHead(reinterpret_cast<const uint8_t*>(live))) << live;
    const uint8_t zero[4] = {};
    EXPECT_FALSE(IsLiveHibernationHead(zero));
    EXPECT_FALSE(IsLiveHibernationHead(reinterpret_cast<const uint8_t*>("Hibr")));
}

TEST_F(NtfsDefragAnalyze, CountsMatchNtfsinfoAndNothingIsWritten) {
    const std::string image = Copy("counts.img");
    const std::string before = plat::testing::SparseSha256Of(image);
    uint32_t toolFiles = 0, toolFragmented = 0, toolDirs = 0, toolFragmentedDirs = 0;
    uint32_t records = 0;
    for (uint32_t n = 0; n < 100; ++n) {
        std::vector<ntfs_test::ToolAttr> attrs;
        if (!ntfs_test::NtfsInfoRuns(image, n, &attrs) || attrs.empty())
            continue;
        // Extension records show as their own numbers in ntfsinfo too: only
        // the base records count.
        bool base = true;
        for (const ntfs_test::ToolAttr& a : attrs)
            base = base && a.record == n;
        if (!base)
            continue;
        ++records;
        bool directory = false;
        const uint32_t f = ToolFragments(attrs, &directory);
        directory = ToolIsDirectory(image, n);
        (directory ? toolDirs : toolFiles) += 1;
        if (f > 1)
            (directory ? toolFragmentedDirs : toolFragmented) += 1;
    }
    ASSERT_GE(toolFragmented, 4u) << "the fixture is not fragmented";
    ntfs_test::ScriptedMessage sink;
    VOZD_FS_DEFRAG request{};
    request.listLimit = 3;
    const Result r = WithEngine(image, &request, &sink, [&](AnalyzeOnly* e) {
        const Result a = e->Analyze(false, 0);
        if (a != 0)
            return a;
        const VOZD_DEFRAG_REPORT& h = e->ReportHeader();
        EXPECT_EQ(toolFiles, h.defragCounts[0]);
        EXPECT_EQ(toolFragmented, h.defragCounts[1]);
        EXPECT_EQ(toolDirs, h.defragCounts[2]);
        EXPECT_EQ(toolFragmentedDirs, h.defragCounts[3]);
        EXPECT_EQ(4096u, h.clusterSize);
        EXPECT_EQ((24ull << 20) / 4096 - 1, h.volumeBytes / 4096);
        EXPECT_EQ(0u, h.elapsedSeconds);
        EXPECT_GT(h.usedBytes, 0u);
        EXPECT_GT(h.defragValue, 0u);  // $MFT's allocation
        EXPECT_GE(h.defragWord1, records);
        // The list keeps the three most fragmented, most first.
        EXPECT_EQ(3u, e->ReportCount());
        uint32_t n = 0;
        uint32_t last = UINT32_MAX;
        for (const VOZD_FILE_FRAGMENTS2* p = e->ReportList(); p != nullptr; p = p->next, ++n) {
            EXPECT_LE(p->fragments, last);
            EXPECT_GT(p->fragments, 1u);
            EXPECT_EQ('/', p->name[0]) << p->name;
            last = p->fragments;
        }
        EXPECT_EQ(3u, n);
        EXPECT_FALSE(e->items.empty());
        // The measuring pass stores no items and states a duration.
        e->items.clear();
        EXPECT_EQ(0u, e->Analyze(true, 0));
        EXPECT_TRUE(e->items.empty());
        EXPECT_EQ(1u, e->ReportHeader().elapsedSeconds);
        return Result(0);
    });
    EXPECT_EQ(0u, r);
    EXPECT_EQ(before, plat::testing::SparseSha256Of(image));
}

TEST_F(NtfsDefragAnalyze, SpecialFilesOnlyInTheRootAndSafebootFiles) {
    const std::string image = Copy("special.img");
    ASSERT_TRUE(CopyIn(image, "pagefile.sys", Random(64 * 1024, 1)));
    ASSERT_TRUE(CopyIn(image, "SWAPFILE.SYS", Random(32 * 1024, 2)));
    ASSERT_TRUE(CopyIn(image, "SAFEBOOT.SYS", Random(16 * 1024, 3)));
    {
        // Outside the root the name is an ordinary file's.
        ntfs_write_kit::ApiVolume v(image);
        ASSERT_EQ(0u, v.result);
        ASSERT_EQ(0u, VOZDCreateDir(&v.dev, "/sub"));
    }
    const std::string host = image + ".src";
    ASSERT_TRUE(plat::testing::WriteFile(host, Random(16 * 1024, 4)));
    ASSERT_EQ(0, RunShell("ntfscp -f " + Quote(image) + " " + Quote(host) + " sub/hiberfil.sys"));
    const uint32_t page = RecordOf(image, "pagefile.sys");
    const uint32_t swap = RecordOf(image, "SWAPFILE.SYS");
    ASSERT_NE(0u, page);
    for (int pass = 0; pass < 2; ++pass) {
        // Without the disposable flag the files are ordinary.
        VOZD_FS_DEFRAG request{};
        request.flags = pass == 0 ? kDefragSystemFiles : 0;
        ntfs_test::ScriptedMessage sink;
        EXPECT_EQ(0u, WithEngine(image, &request, &sink, [&](AnalyzeOnly* e) {
                      const Result a = e->Analyze(false, 0);
                      EXPECT_EQ(pass == 0 ? page : 0u, e->Special(0).record);
                      EXPECT_EQ(0u, e->Special(1).record);
                      EXPECT_EQ(pass == 0 ? swap : 0u, e->Special(2).record);
                      EXPECT_EQ(pass == 0 ? (64u + 32u) / 4 : 0u, e->SpecialTotal());
                      EXPECT_EQ(1u, e->SafebootCount());
                      return a;
                  }));
    }
}

struct Refusal {
    const char* name;
    std::function<void(CFileSystemNtfs*)> damage;
    bool analyze;  // refused by the pass (else by the check before writing)
    Result code;
    const char* box;
};

TEST_F(NtfsDefragAnalyze, RefusalsLeaveTheImageUnchanged) {
    const std::string probe = Copy("probe.img");
    const uint32_t f1 = RecordOf(probe, "f1");
    const uint32_t f3 = RecordOf(probe, "f3");
    ASSERT_NE(0u, f1);
    auto firstLcn = [](CFileSystemNtfs* v, uint32_t number) {
        Result r = 0;
        CAutoFileMFTRecord rec(LoadRecord(v, number, &r));
        CAttribute* data = nullptr;
        EXPECT_EQ(0u, rec->LoadAttributeEx(&data, kAttrData, nullptr, 0, nullptr, false, 0, 0));
        uint32_t lcn = 0;
        EXPECT_TRUE(data->GetFirstLcn(&lcn));
        return lcn;
    };
    // Maps the first cluster of a file's data elsewhere without telling the
    // bitmap.
    auto remap = [](CFileSystemNtfs* v, uint32_t number, uint32_t lcn) {
        Result r = 0;
        CAutoFileMFTRecord rec(LoadRecord(v, number, &r));
        ASSERT_NE(nullptr, rec.Get());
        CAttribute* data = nullptr;
        ASSERT_EQ(0u, rec->LoadAttributeEx(&data, kAttrData, nullptr, 0, nullptr, false, 0, 0));
        ASSERT_EQ(0u, data->ReplaceVcn(0, lcn));
        ASSERT_EQ(0u, data->UpdateInFile(rec.Get()));
        ASSERT_EQ(0u, rec->Flush(nullptr, false));
    };
    auto freeCluster = [](CFileSystemNtfs* v) {
        const uint64_t limit = v->m_TotalClusters;
        uint64_t at = 0;
        EXPECT_NE(0u, v->m_ClusterBitmap->FindFree(1, v->m_TotalClusters / 2, &limit, 0, &at));
        return uint32_t(at);
    };
    const std::vector<Refusal> cases = {
        {"lost cluster",
         [&](CFileSystemNtfs* v) {
             ASSERT_EQ(0, v->m_ClusterBitmap->MarkAsUsed(freeCluster(v), 1));
         },
         true, api::kErrInconsistent, "Lost clusters! Run chkdsk /f for this volume"},
        {"lost record",
         [&](CFileSystemNtfs* v) {
             const uint64_t limit = v->m_MftBitmap->m_nBits;
             uint64_t at = 0;
             ASSERT_NE(0u, v->m_MftBitmap->FindFree(1, 30, &limit, 0, &at));
             ASSERT_EQ(0, v->m_MftBitmap->MarkAsUsed(at, 1));
         },
         true, api::kErrInconsistent, "Lost records! Run chkdsk /f for this volume"},
        {"crosslinked clusters", [&](CFileSystemNtfs* v) { remap(v, f3, firstLcn(v, f1)); }, true,
         api::kErrInconsistent, "Crosslinked clusters!"},
        {"boot off cluster 0", [&](CFileSystemNtfs* v) { remap(v, 7, freeCluster(v)); }, true,
         api::kErrInconsistent, "File $Boot is invalid!. Use chkdsk /f for this volume!"},
        {"dirty volume",
         [&](CFileSystemNtfs* v) {
             v->MarkVolumeDirty();
             ASSERT_EQ(0u, v->WriteDirtyFlag());
         },
         false, api::kErrObjectsOpen, "The volume is marked dirty. Check it first."},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string image = Copy("refuse.img");
        Damage(image, c.damage);
        const std::string before = plat::testing::SparseSha256Of(image);
        ntfs_test::ScriptedMessage sink;
        const Result r = WithEngine(image, nullptr, &sink, [&](AnalyzeOnly* e) {
            return c.analyze ? e->Analyze(false, 0) : e->AllowWrites();
        });
        EXPECT_EQ(c.code, r);
        EXPECT_NE(sink.boxes.end(), std::find(sink.boxes.begin(), sink.boxes.end(), c.box));
        EXPECT_EQ(before, plat::testing::SparseSha256Of(image));
    }
}

// A $Boot in two pieces that begins at cluster 0 is only reported.
TEST_F(NtfsDefragAnalyze, FragmentedBootIsANotice) {
    const std::string image = Copy("boot.img");
    Damage(image, [](CFileSystemNtfs* v) {
        Result r = 0;
        CAutoFileMFTRecord rec(LoadRecord(v, 7, &r));
        ASSERT_NE(nullptr, rec.Get());
        CAttribute* data = nullptr;
        ASSERT_EQ(0u, rec->LoadAttributeEx(&data, kAttrData, nullptr, 0, nullptr, false, 0, 0));
        ASSERT_GE(data->AllocatedClusters(), 2u);
        uint32_t to = 0;
        const uint32_t from = 1;
        {
            const uint64_t limit = v->m_TotalClusters;
            uint64_t at = 0;
            ASSERT_NE(0u, v->m_ClusterBitmap->FindFree(1, v->m_TotalClusters / 2, &limit, 0, &at));
            to = uint32_t(at);
        }
        std::vector<uint8_t> cluster(v->m_ClusterSize);
        ASSERT_EQ(0u, v->ReadWriteBytes(uint64_t{from} * v->m_ClusterSize, cluster.size(),
                                        cluster.data(), RW_READ));
        ASSERT_EQ(0u, v->ReadWriteBytes(uint64_t{to} * v->m_ClusterSize, cluster.size(),
                                        cluster.data(), RW_WRITE));
        ASSERT_EQ(0, v->m_ClusterBitmap->MarkAsUsed(to, 1));
        ASSERT_EQ(0u, data->ReplaceVcn(from, to));
        ASSERT_EQ(0, v->m_ClusterBitmap->MarkAsFree(from, 1));
        ASSERT_EQ(0u, data->UpdateInFile(rec.Get()));
        ASSERT_EQ(0u, rec->Flush(nullptr, false));
    });
    ntfs_test::ScriptedMessage sink;
    EXPECT_EQ(
        0u, WithEngine(image, nullptr, &sink, [](AnalyzeOnly* e) { return e->Analyze(false, 0); }));
    EXPECT_TRUE(sink.Said("File $Boot is fragmented!"));
    EXPECT_TRUE(sink.boxes.empty());
}

TEST_F(NtfsDefragAnalyze, LiveHiberfilIsRefusedAZeroedOneIsNot) {
    struct Case {
        std::string head;
        Result code;
    } cases[] = {{"hibr", api::kErrObjectsOpen},
                 {"WAKE", api::kErrObjectsOpen},
                 {"RSTR", api::kErrObjectsOpen},
                 {std::string(4, '\0'), 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.head);
        const std::string image = Copy("hiber.img");
        ASSERT_TRUE(CopyIn(image, "hiberfil.sys", c.head + std::string(8188, '\0')));
        const std::string before = plat::testing::SparseSha256Of(image);
        for (bool analyzed : {false, true}) {
            ntfs_test::ScriptedMessage sink;
            const Result r = WithEngine(image, nullptr, &sink, [&](AnalyzeOnly* e) {
                if (analyzed) {
                    const Result a = e->Analyze(false, 0);
                    if (a != 0)
                        return a;
                    EXPECT_NE(0u, e->Special(1).record);
                }
                const Result w = e->AllowWrites();
                EXPECT_EQ(w == 0, e->WritesAllowed());
                return w;
            });
            EXPECT_EQ(c.code, r);
            if (c.code != 0) {
                EXPECT_TRUE(sink.boxes.size() == 1 &&
                            sink.boxes[0].find("hibernated") != std::string::npos);
            }
            if (c.code != 0) {
                EXPECT_EQ(before, plat::testing::SparseSha256Of(image));
            }
        }
    }
}

}  // namespace
}  // namespace VOZD
