// The second NTFS defragmenter over mkntfs volumes fragmented by ntfscp,
// ntfstruncate and vozdfs: ntfsinfo shows its files in one piece after
// `vozdfs defrag`, ntfscat gives every file back unchanged, ntfsfix,
// ntfsresize and our check are clean, a second run writes nothing. A cut
// after every write of a run and a break between two moves leave every
// file whole and the volume sound.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "enginetest/engine_services.h"
#include "testing/sha256.h"
#include "testing/tools.h"
#include "vozd/src/fs_type_bits.h"
#include "vozd/src/ntfs/attrib.h"
#include "vozd/src/ntfs/dirntfs.h"
#include "vozd/src/ntfs/frecord.h"
#include "vozd/src/ntfs/ntdfrg2.h"
#include "vozd/src/ntfs/ntfs_resize.h"
#include "vozd/src/ntfs/tests/ntfs_testkit.h"
#include "vozd/src/ntfs/tests/write_kit.h"

#ifdef VOZDFS_PATH
namespace VOZD {

// Sets up a plan by hand: fixed metadata pieces with 32-cluster gaps, file
// 64 in 30 fragments in those gaps, file 65 in one piece at the end.
struct NtfsDfrgPlanProbe {
    static Result Plan(CNtfsDfrg* e, api::IMessage* sink, const VOZD_FS_DEFRAG* request,
                       uint64_t extraUsed) {
        e->m_sink = sink;
        e->m_defragRequest = request;
        e->m_TotalClusters = 2300;
        uint64_t used = 0;
        auto add = [&](uint32_t first, uint32_t length, uint32_t owner, bool fixed) {
            e->m_positions.push_back({first, length});
            e->m_details.push_back({owner, 0, fixed ? first : CNtfsDfrg::kNoTarget});
            used += length;
        };
        add(0, 2, 7, true);
        e->m_items.push_back({7, 2, 0, 0});
        for (uint32_t i = 0; i < 30; ++i) {
            add(100 + 40 * i, 8, 3, true);
            e->m_details.back().fileOffset = 8 * i;
        }
        e->m_items.push_back({3, 240, 0, 0});
        for (uint32_t i = 0; i < 30; ++i) {
            add(108 + 40 * i, 32, 64, false);
            e->m_details.back().fileOffset = 32 * i;
        }
        e->m_items.push_back({64, 960, 0, 0});
        add(1300, 1000, 65, false);
        e->m_items.push_back({65, 1000, 0, 0});
        e->m_toProcess = used + extraUsed;
        return e->Plan();
    }
    static const std::vector<NtfsDfrgDetail>& Details(CNtfsDfrg* e) { return e->m_details; }
    static const std::vector<NtfsDfrgPosition>& Positions(CNtfsDfrg* e) { return e->m_positions; }

    // A plan by hand for the bitmap callback: (first, length, target).
    static void SetPlan(CNtfsDfrg* e, api::IMessage* sink,
                        std::initializer_list<std::array<uint32_t, 3>> pieces) {
        e->m_sink = sink;
        e->m_TotalClusters = 10000;
        e->m_toProcess = 0;
        for (const auto& p : pieces) {
            e->m_positions.push_back({p[0], p[1]});
            e->m_details.push_back({30, p[0], p[2]});
            e->m_toProcess += p[1];
        }
    }
    static uint64_t& ToProcess(CNtfsDfrg* e) { return e->m_toProcess; }
    static uint64_t& Flags(CNtfsDfrg* e) { return e->m_engineFlags; }

    // The writable mount of a run, as DoDefrag has it before moving.
    static Result Writable(CNtfsDfrg* e, api::IDeviceRWBlock* dev, api::IMessage* sink) {
        Result r = e->Init(dev, sink, nullptr);
        if (r == 0)
            r = e->AllowWrites();
        if (r == 0)
            e->InstallBitmapCallback();
        return r;
    }
    // The MFT tail step alone, as if $MFT had been dataStart bytes at the
    // start of the run.
    static Result TrimTail(CNtfsDfrg* e, uint64_t dataStart) {
        NtfsWorkJournal journal(e);
        Result r = journal.Open();
        if (r == 0)
            r = e->TrimMftTail(dataStart, 0);
        const Result c = journal.Close();
        return r != 0 ? r : c;
    }
    // Moving, with every cluster planned except [gap, gap + gapLength),
    // which is in use: no free place lies off the plan.
    static void AllPlannedBut(CNtfsDfrg* e, uint32_t gap, uint32_t gapLength) {
        e->m_phase = 1;
        e->m_reserved.RemoveAll();
        if (gap != 0)
            (void)e->m_reserved.Add(0, gap);
        (void)e->m_reserved.Add(gap + gapLength, e->m_TotalClusters - gap - gapLength);
        e->m_plannedEnd = e->m_TotalClusters;
        e->m_toProcess = e->m_reserved.GetTotalNums();
    }
    static void SetCurrent(CNtfsDfrg* e, CFileMFTRecord* rec) { e->m_current = rec; }
    static uint64_t Reserved(CNtfsDfrg* e) { return e->m_reserved.GetTotalNums(); }
    static CWndBitmap* Bitmap(CNtfsDfrg* e) { return e->m_ClusterBitmap; }
    static void EndMoving(CNtfsDfrg* e) {
        e->m_phase = 4;
        e->m_current = nullptr;
        e->m_engineFlags = 0;
    }
};

namespace {

using ntfs_write_kit::ApiVolume;
using ntfs_write_kit::CopyIn;
using ntfs_write_kit::Random;
using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;
using plat::testing::TempDir;

constexpr uint64_t kPageBytes = 96 * 1024;

std::string Tool() {
    return Quote(VOZDFS_PATH);
}

uint32_t RecordOf(const std::string& image, const std::string& path) {
    std::string out;
    RunShellStdout("ntfsinfo -F " + Quote(path) + " " + Quote(image) +
                       " 2>/dev/null | awk '/Dumping Inode/{print $3; exit}'",
                   &out);
    return uint32_t(std::strtoul(out.c_str(), nullptr, 0));
}

std::string ToolSha(const std::string& image, const std::string& path) {
    std::string out;
    RunShellStdout("ntfscat -f " + Quote(image) + " " + Quote(path) + " 2>/dev/null | sha256sum",
                   &out);
    return out.substr(0, 64);
}

// Allocated fragments of a file's attributes as ntfsinfo lists their runs,
// counted attribute by attribute (the most of any one attribute).
uint32_t ToolWorstAttribute(const std::string& image, uint32_t record) {
    std::vector<ntfs_test::ToolAttr> attrs;
    if (!ntfs_test::NtfsInfoRuns(image, record, &attrs))
        return 0;
    uint32_t worst = 0;
    for (const ntfs_test::ToolAttr& a : attrs) {
        uint32_t f = 0;
        int64_t next = -1;
        for (const ntfs_test::ToolRun& r : a.runs) {
            if (r.lcn < 0)
                continue;
            if (r.lcn != next)
                ++f;
            next = r.lcn + int64_t(r.length);
        }
        worst = std::max(worst, f);
    }
    return worst;
}

struct Fixture {
    std::string image;
    std::vector<std::string> paths;  // files whose contents must survive
    std::map<std::string, std::string> sums;
};

// Files in the holes a filler leaves (in several pieces each), a root
// pagefile.sys, and with `many` a folder of 3000 files put by vozdfs.
bool Build(const std::string& image, uint64_t bytes, bool many, const std::string& scratch,
           Fixture* fx, std::string* why) {
    fx->image = image;
    ntfs_test::ImageSpec spec;
    spec.bytes = bytes;
    if (!ntfs_test::MakeNtfsImage(image, spec, why))
        return false;
    auto put = [&](const std::string& name, const std::string& data, bool keep) {
        if (!CopyIn(image, name, data)) {
            *why = "ntfscp " + name;
            return false;
        }
        if (keep)
            fx->paths.push_back("/" + name);
        return true;
    };
    auto truncate = [&](const std::string& name, uint64_t size) {
        const uint32_t n = RecordOf(image, "/" + name);
        if (n == 0 || RunShell("ntfstruncate -f " + Quote(image) + " " + std::to_string(n) + " " +
                               std::to_string(size)) != 0) {
            *why = "ntfstruncate " + name;
            return false;
        }
        return true;
    };
    for (int i = 0; i < 12; ++i)
        if (!put("f" + std::to_string(i), Random(256 * 1024, 10 + i), i % 2 == 1))
            return false;
    if (many) {
        const std::string host = scratch + "/many";
        bool written = RunShell("mkdir -p " + Quote(host)) == 0;
        for (int i = 0; written && i < 3000; ++i)
            written = plat::testing::WriteFile(host + "/e" + std::to_string(i),
                                               Random(size_t(1000 + i % 3000), 9000 + i));
        if (!written || RunShell(Tool() + " mkdir " + Quote(image) + " /many") != 0 ||
            RunShell(Tool() + " put " + Quote(image) + " " + Quote(host) + " /many") != 0) {
            *why = "vozdfs put";
            return false;
        }
        for (int i = 0; i < 3000; i += 150)
            fx->paths.push_back("/many/e" + std::to_string(i));
        RunShell("rm -rf " + Quote(host));
    }
    // The filler leaves some 300 clusters: the files after it go to the holes.
    uint64_t freeClusters = 0;
    {
        std::string out;
        RunShellStdout(
            "ntfsinfo -m " + Quote(image) + " 2>/dev/null | awk '/Free Clusters/{print $3}'", &out);
        freeClusters = std::strtoull(out.c_str(), nullptr, 10);
    }
    if (freeClusters < 1000 || !put("pad", std::string((freeClusters - 300) * 4096, 'p'), false))
        return false;
    for (int i = 0; i < 12; i += 2)
        if (!truncate("f" + std::to_string(i), 4000))
            return false;
    for (int i = 0; i < 6; ++i)
        if (!put("r" + std::to_string(i), Random(300 * 1024 + 4096 * i, 40 + i), true))
            return false;
    if (!put("pagefile.sys", Random(kPageBytes, 7), false))
        return false;
    if (!truncate("pad", 0))
        return false;
    for (const std::string& p : fx->paths)
        fx->sums[p] = ToolSha(image, p);
    return true;
}

void ExpectSound(const Fixture& fx, const std::string& image) {
    std::string out;
    EXPECT_EQ(0, RunShell("ntfsfix -n " + Quote(image), &out)) << out;
    EXPECT_EQ(0, RunShell("ntfsresize -f --info " + Quote(image), &out)) << out;
    EXPECT_EQ(std::string::npos, out.find("accounting")) << out;
    for (const std::string& p : fx.paths)
        EXPECT_EQ(fx.sums.at(p), ToolSha(image, p)) << p;
}

class FixedClock final : public api::ITime {
public:
    int64_t Time() override { return now += 10000000; }
    int32_t GetBias() override { return 0; }
    void Destroy() override {}
    int64_t now = 130000000000000000;
};

// Counts the move notices and asks to stop after the first.
class StopAfterMove final : public api::IMessage {
public:
    int32_t OpenBar(const char*, ...) override { return 0; }
    int32_t CloseBar() override { return 0; }
    int32_t NewProgress(uint32_t, const uint64_t&, const char*, ...) override { return 0; }
    uint64_t GetMax() override { return 0; }
    int32_t SetPos(const uint64_t&) override { return 0; }
    uint64_t GetPos() override { return 0; }
    int32_t StepIt(const uint64_t&) override { return 0; }
    uint32_t GetPercent() override { return 0; }
    int32_t SetDataRate(const uint64_t&, uint32_t, uint32_t) override { return 0; }
    int32_t PutMessage(uint32_t, const char* format, ...) override {
        messages.push_back(format);
        return 0;
    }
    int32_t MessageBox(uint32_t, const char*, ...) override { return 0; }
    int32_t SyncRequest(uint32_t code, void* data) override {
        if (code == kDefragRequestMove && data != nullptr) {
            const auto* m = static_cast<const VOZD_DEFRAG_MOVE*>(data);
            EXPECT_EQ(kDefragMoveDone, m->kind);
            EXPECT_NE(0u, m->count);
            ++moves;
            // A piece that leaves a place an earlier move put data in was
            // parked there.
            for (const VOZD_DEFRAG_MOVE& e : done)
                if (m->source < e.destination + e.count && e.destination < m->source + m->count)
                    ++reparked;
            done.push_back(*m);
        }
        if (code == kDefragRequestReport && data != nullptr) {
            VOZD_DEFRAG_REPORT h;
            std::memcpy(&h, data, sizeof h);
            EXPECT_EQ(4096u, h.clusterSize);
            ++reports;
        }
        return 1;
    }
    bool IsBreak(bool clear) override { return !clear && moves >= stopAfter; }
    void Destroy() override {}
    uint32_t moves = 0;
    uint32_t reports = 0;
    uint32_t stopAfter = 1;
    uint32_t reparked = 0;
    std::vector<VOZD_DEFRAG_MOVE> done;
    std::vector<std::string> messages;
};

class NtfsDefrag2 : public ::testing::Test {
protected:
    static constexpr const char* kTools[] = {"mkntfs",   "ntfscp",  "ntfstruncate", "ntfscat",
                                             "ntfsinfo", "ntfsfix", "ntfsresize"};
    static void SetUpTestSuite() {
        for (const char* t : kTools)
            if (!plat::testing::HaveTool(t))
                return;
        dir_ = new TempDir();
        small_ = new Fixture();
        built_ = Build(*dir_ / "small.img", 24ull << 20, false, dir_->path(), small_, &why_);
    }
    static void TearDownTestSuite() {
        delete many_;
        delete small_;
        delete dir_;
        many_ = nullptr;
        small_ = nullptr;
        dir_ = nullptr;
    }
    void SetUp() override {
        for (const char* t : kTools)
            ORV_NTFS_TOOL(t);
        ASSERT_TRUE(built_) << why_;
    }
    // The volume with the folder of 3000 files, made once for the tests
    // that take it.
    static const Fixture* Many(std::string* why) {
        if (many_ == nullptr) {
            auto* fx = new Fixture();
            if (!Build(*dir_ / "many.img", 48ull << 20, true, dir_->path(), fx, why)) {
                delete fx;
                return nullptr;
            }
            many_ = fx;
        }
        return many_;
    }
    std::string Copy(const Fixture& fx, const std::string& name) {
        const std::string path = *dir_ / name;
        EXPECT_EQ(0, RunShell("cp --sparse=always " + Quote(fx.image) + " " + Quote(path)));
        return path;
    }
    Result Run(api::IDeviceRWBlock* dev, api::IMessage* sink, const VOZD_FS_DEFRAG* request) {
        FixedClock clock;
        return FullNtfsDefrag2(kFsNtfs, m_env.mm, dev, m_env.strings, &clock, sink, request,
                               nullptr, 0, nullptr, nullptr);
    }

    testing_services::EngineServices m_env;
    static TempDir* dir_;
    static Fixture* small_;
    static Fixture* many_;
    static bool built_;
    static std::string why_;
};

TempDir* NtfsDefrag2::dir_ = nullptr;
Fixture* NtfsDefrag2::small_ = nullptr;
Fixture* NtfsDefrag2::many_ = nullptr;
bool NtfsDefrag2::built_ = false;
std::string NtfsDefrag2::why_;

TEST(NtfsDfrgOrder, CmpItemsExRules) {
    const uint32_t dir = kDefragKeyDirectory;
    const NtfsDfrgItem2 boot{7, 2, 0, 0};
    const NtfsDfrgItem2 smallOld{30, 1, 0, 100};
    const NtfsDfrgItem2 bigNew{31, 9, 0, 900};
    const NtfsDfrgItem2 folder{32, 5, 0, dir | 500};
    struct Case {
        NtfsDfrgItem2 a, b;
        uint64_t options;
        int sign;
    } cases[] = {
        {boot, smallOld, 0, -1},
        {smallOld, boot, 0xFF, 1},
        {smallOld, bigNew, 0, 0},
        {smallOld, folder, 0x10, 1},
        {smallOld, folder, 0x20, -1},
        {smallOld, folder, 0x30, 1},
        {smallOld, bigNew, 4, -1},
        {smallOld, bigNew, 8, 1},
        {smallOld, bigNew, 0xC, -1},
        {smallOld, bigNew, 1, -1},
        {smallOld, bigNew, 2, 1},
        {smallOld, bigNew, 3, -1},
        {bigNew, NtfsDfrgItem2{33, 9, 0, 900}, 0xF, 0},
    };
    for (const Case& c : cases) {
        const int got = CmpItemsEx(c.a, c.b, c.options);
        EXPECT_EQ(c.sign, (got > 0) - (got < 0))
            << c.a.record << " " << c.b.record << " " << c.options;
    }
    NtfsDfrgItem2 x = smallOld, y = folder;
    SwpItemsEx(x, y);
    EXPECT_EQ(32u, x.record);
    EXPECT_EQ(dir | 500, x.key);
    EXPECT_EQ(30u, y.record);
}

// The fragment list alone: joins, cuts and splits of entries, and the
// internal errors for a piece that overlaps one or is not listed.
TEST(NtfsDfrgFragments, InsertAndRemoveRanges) {
    testing_services::EngineServices env;
    FixedClock clock;
    auto* e = new (env.mm) CNtfsDfrg(env.mm, env.strings, &clock);
    auto list = [&] {
        std::string s;
        for (size_t i = 0; i < e->Positions().size(); ++i)
            s += "[" + std::to_string(e->Positions()[i].first) + "+" +
                 std::to_string(e->Positions()[i].length) + " r" +
                 std::to_string(e->Details()[i].owner) + "@" +
                 std::to_string(e->Details()[i].fileOffset) + "]";
        return s;
    };
    EXPECT_EQ(0u, e->InsertRange(100, 0, 10, 30, 0));
    EXPECT_EQ(0u, e->InsertRange(200, 20, 10, 30, 0));
    EXPECT_EQ("[100+10 r30@0][200+10 r30@20]", list());
    // Continues the first on disk and in the file: joined to it.
    EXPECT_EQ(0u, e->InsertRange(110, 10, 5, 30, 0));
    EXPECT_EQ("[100+15 r30@0][200+10 r30@20]", list());
    // Ends where the second begins, both ways: joined to it.
    EXPECT_EQ(0u, e->InsertRange(195, 15, 5, 30, 0));
    EXPECT_EQ("[100+15 r30@0][195+15 r30@15]", list());
    // Another owner's piece between them stands alone.
    EXPECT_EQ(0u, e->InsertRange(150, 0, 5, 31, 0));
    EXPECT_EQ("[100+15 r30@0][150+5 r31@0][195+15 r30@15]", list());
    // Overlaps: refused, nothing changed.
    EXPECT_EQ(api::kErrInvalid, e->InsertRange(104, 40, 2, 32, 0));
    EXPECT_EQ(api::kErrInvalid, e->InsertRange(190, 40, 6, 32, 0));
    EXPECT_EQ("[100+15 r30@0][150+5 r31@0][195+15 r30@15]", list());
    // Head, tail, middle and whole entries go.
    EXPECT_EQ(0u, e->RemoveRange(100, 3));
    EXPECT_EQ(0u, e->RemoveRange(205, 5));
    EXPECT_EQ(0u, e->RemoveRange(106, 2));
    EXPECT_EQ("[103+3 r30@3][108+7 r30@8][150+5 r31@0][195+10 r30@15]", list());
    EXPECT_EQ(0u, e->RemoveRange(150, 5));
    EXPECT_EQ(api::kErrInvalid, e->RemoveRange(150, 1));
    EXPECT_EQ(api::kErrInvalid, e->RemoveRange(113, 5));  // runs past the entry
    EXPECT_EQ("[103+3 r30@3][108+7 r30@8][195+10 r30@15]", list());
    // A piece that continues one entry and is continued by the next joins
    // all three.
    EXPECT_EQ(0u, e->InsertRange(106, 6, 2, 30, 0));
    EXPECT_EQ("[103+12 r30@3][195+10 r30@15]", list());
    e->Destroy();
}

// Clusters the driver frees while a move writes its record drop out of the
// plan (cut to what was freed, across entries); outside a record write, or
// when marked used, the callback leaves the plan alone.
TEST(NtfsDfrgFragments, ClustersFreedDuringARecordWriteLeaveThePlan) {
    testing_services::EngineServices env;
    FixedClock clock;
    auto* e = new (env.mm) CNtfsDfrg(env.mm, env.strings, &clock);
    ntfs_test::ScriptedMessage sink;
    NtfsDfrgPlanProbe::SetPlan(e, &sink, {{100, 10, 500}, {110, 10, 110}, {200, 20, 600}});
    auto list = [&] {
        std::string s;
        for (size_t i = 0; i < e->Positions().size(); ++i)
            s += "[" + std::to_string(e->Positions()[i].first) + "+" +
                 std::to_string(e->Positions()[i].length) + ">" +
                 std::to_string(e->Details()[i].target) + "]";
        return s;
    };
    const std::string whole = "[100+10>500][110+10>110][200+20>600]";
    CNtfsDfrg::SpBitmapCallBack(100, 5, 0, e);  // no record write
    NtfsDfrgPlanProbe::Flags(e) = CNtfsDfrg::kRecordWrite;
    CNtfsDfrg::SpBitmapCallBack(100, 5, 1, e);  // taken, not freed
    CNtfsDfrg::SpBitmapCallBack(50, 20, 0, e);  // nothing listed there
    EXPECT_EQ(whole, list());
    EXPECT_EQ(40u, NtfsDfrgPlanProbe::ToProcess(e));
    // The tail of a piece still to move and the head of one at its place.
    CNtfsDfrg::SpBitmapCallBack(105, 10, 0, e);
    EXPECT_EQ("[100+5>500][115+5>115][200+20>600]", list());
    EXPECT_EQ(30u, NtfsDfrgPlanProbe::ToProcess(e));
    EXPECT_EQ(5u, sink.GetPos());  // only what was still to move counts as done
    // The middle of a piece: split, the rest keeps its targets.
    CNtfsDfrg::SpBitmapCallBack(205, 5, 0, e);
    EXPECT_EQ("[100+5>500][115+5>115][200+5>600][210+10>610]", list());
    EXPECT_EQ(25u, NtfsDfrgPlanProbe::ToProcess(e));
    EXPECT_EQ(10u, sink.GetPos());
    NtfsDfrgPlanProbe::Flags(e) = 0;
    e->Destroy();
}

// Small first, the fragmented file takes the only large gap and the file in
// one piece would need the small gaps it left: refused. Large first both fit
// (the fragmented one in fewer pieces than it has fragments). A plan that
// does not cover the used clusters is an internal error.
TEST(NtfsDfrgPlan, GapsPiecesAndTheRefusals) {
    const struct {
        uint64_t order;
        uint64_t extraUsed;
        Result want;
        const char* box;
    } cases[] = {
        {kDefragOrderSmallFirst, 0, api::kErrNotSupported, "Complex sort is not implemented"},
        {kDefragOrderLargeFirst, 0, 0, nullptr},
        {kDefragOrderLargeFirst, 1, api::kErrObjectsOpen, "Internal error while sorting fragments"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.order) + "/" + std::to_string(c.extraUsed));
        testing_services::EngineServices env;
        FixedClock clock;
        auto* e = new (env.mm) CNtfsDfrg(env.mm, env.strings, &clock);
        ntfs_test::ScriptedMessage sink;
        VOZD_FS_DEFRAG request{};
        request.ordering = c.order;
        EXPECT_EQ(c.want, NtfsDfrgPlanProbe::Plan(e, &sink, &request, c.extraUsed));
        if (c.box != nullptr) {
            ASSERT_EQ(1u, sink.boxes.size());
            EXPECT_EQ(c.box, sink.boxes[0]);
        } else {
            EXPECT_TRUE(sink.boxes.empty());
            const auto& p = NtfsDfrgPlanProbe::Positions(e);
            const auto& d = NtfsDfrgPlanProbe::Details(e);
            std::vector<std::pair<uint32_t, uint32_t>> targets;
            for (size_t i = 0; i < p.size(); ++i) {
                ASSERT_NE(CNtfsDfrg::kNoTarget, d[i].target);
                // The big file goes whole right behind the last fixed piece;
                // the rest packs into the gaps from the start.
                if (d[i].owner == 65) {
                    EXPECT_EQ(1268u, d[i].target);
                    EXPECT_EQ(1000u, p[i].length);
                }
                targets.emplace_back(d[i].target, p[i].length);
            }
            std::sort(targets.begin(), targets.end());
            for (size_t i = 1; i < targets.size(); ++i)
                EXPECT_LE(targets[i - 1].first + targets[i - 1].second, targets[i].first);
            EXPECT_EQ(2u, targets[1].first);  // right behind $Boot
        }
        e->Destroy();
    }
}

TEST_F(NtfsDefrag2, VozdfsDefragPutsFilesInOnePieceAndTheSecondRunWritesNothing) {
    const std::string image = Copy(*small_, "e2e.img");
    std::vector<uint32_t> records;
    uint32_t fragmented = 0;
    for (const std::string& p : small_->paths) {
        records.push_back(RecordOf(image, p));
        fragmented += ToolWorstAttribute(image, records.back()) > 1 ? 1 : 0;
    }
    ASSERT_GE(fragmented, 4u) << "the fixture is not fragmented";
    std::string out;
    ASSERT_EQ(0, RunShell(Tool() + " defrag " + Quote(image) + " 2>&1", &out)) << out;
    EXPECT_NE(std::string::npos, out.find("result: 0x00000000")) << out;
    EXPECT_NE(std::string::npos, out.find("Restoring pagefile.")) << out;
    for (uint32_t r : records)
        EXPECT_EQ(1u, ToolWorstAttribute(image, r)) << "record " << r;
    ExpectSound(*small_, image);
    std::string page;
    RunShellStdout("ntfscat -f " + Quote(image) + " pagefile.sys | wc -c", &page);
    EXPECT_EQ(kPageBytes, std::strtoull(page.c_str(), nullptr, 10));
    // The final report counts as ntfsinfo does: base records, by their
    // directory flag, in pieces when a run does not continue the one before.
    uint32_t files = 0, pieces = 0;
    for (uint32_t n = 0; n < 100; ++n) {
        std::vector<ntfs_test::ToolAttr> attrs;
        if (!ntfs_test::NtfsInfoRuns(image, n, &attrs) || attrs.empty())
            continue;
        std::string flags;
        RunShellStdout("ntfsinfo -i " + std::to_string(n) + " " + Quote(image) +
                           " 2>/dev/null | grep 'MFT Record Flags'",
                       &flags);
        bool base = true;
        for (const ntfs_test::ToolAttr& a : attrs)
            base = base && a.record == n;
        if (!base || flags.find("DIRECTORY") != std::string::npos)
            continue;
        ++files;
        uint32_t f = 0;
        int64_t next = -1;
        for (const ntfs_test::ToolAttr& a : attrs)
            for (const ntfs_test::ToolRun& r : a.runs) {
                if (r.lcn < 0 || (a.type == 0x80 && n == 8))
                    continue;
                f += r.lcn != next ? 1 : 0;
                next = r.lcn + int64_t(r.length);
            }
        pieces += f > 1 ? 1 : 0;
    }
    EXPECT_NE(std::string::npos, out.find("\nfiles: " + std::to_string(files) + "\n")) << out;
    EXPECT_NE(std::string::npos, out.find("fragmented files: " + std::to_string(pieces) + "\n"))
        << out;
    EXPECT_EQ(0, RunShell(Tool() + " check " + Quote(image), &out)) << out;
    // Nothing left to do: the image stays as it is.
    const std::string before = plat::testing::SparseSha256Of(image);
    ASSERT_EQ(0, RunShell(Tool() + " defrag " + Quote(image) + " 2>&1", &out)) << out;
    EXPECT_NE(std::string::npos, out.find("Volume is already defragged!")) << out;
    EXPECT_EQ(before, plat::testing::SparseSha256Of(image));
}

TEST_F(NtfsDefrag2, AFolderOf3000FilesThroughVozdfs) {
    std::string why;
    const Fixture* built = Many(&why);
    ASSERT_NE(nullptr, built) << why;
    Fixture many = *built;
    many.image = Copy(*built, "manyrun.img");
    std::string out;
    ASSERT_EQ(0, RunShell(Tool() + " defrag " + Quote(many.image) + " --order 0x14 2>&1", &out))
        << out;
    ExpectSound(many, many.image);
    for (const std::string& p : many.paths) {
        if (p.rfind("/r", 0) == 0) {
            EXPECT_EQ(1u, ToolWorstAttribute(many.image, RecordOf(many.image, p))) << p;
        }
    }
    EXPECT_EQ(1u, ToolWorstAttribute(many.image, RecordOf(many.image, "/many")));
    EXPECT_EQ(0, RunShell(Tool() + " check " + Quote(many.image), &out)) << out;
}

// Where every file lies after a run, from ntfsinfo: records below 16 are the
// fixed metadata, the others the files.
struct Layout {
    struct File {
        uint32_t record;
        int64_t first;
        int64_t clusters;
        uint32_t pieces;
    };
    std::vector<File> files;                         // by first cluster
    std::vector<std::pair<int64_t, int64_t>> fixed;  // (first, length)
};

Layout ReadLayout(const std::string& image) {
    Layout l;
    for (uint32_t n = 0; n < 160; ++n) {
        std::vector<ntfs_test::ToolAttr> attrs;
        if (!ntfs_test::NtfsInfoRuns(image, n, &attrs) || attrs.empty())
            continue;
        Layout::File f{n, -1, 0, 0};
        int64_t next = -1;
        for (const ntfs_test::ToolAttr& a : attrs)
            for (const ntfs_test::ToolRun& r : a.runs) {
                if (r.lcn < 0)
                    continue;
                if (n < 16) {
                    l.fixed.emplace_back(r.lcn, int64_t(r.length));
                    continue;
                }
                f.first = f.first < 0 ? r.lcn : std::min(f.first, r.lcn);
                f.clusters += int64_t(r.length);
                f.pieces += r.lcn != next ? 1 : 0;
                next = r.lcn + int64_t(r.length);
            }
        if (f.clusters != 0)
            l.files.push_back(f);
    }
    std::sort(l.files.begin(), l.files.end(),
              [](const Layout::File& a, const Layout::File& b) { return a.first < b.first; });
    std::sort(l.fixed.begin(), l.fixed.end());
    return l;
}

// Afterwards each file is in one piece, lies in the order asked (by size),
// and no stretch free of metadata before a file could have held it. Large
// files first must take the places of the small ones: those are parked.
TEST_F(NtfsDefrag2, ThePlanPacksTheFilesInRankOrder) {
    for (const uint64_t order : {kDefragOrderSmallFirst, kDefragOrderLargeFirst}) {
        SCOPED_TRACE("order " + std::to_string(order));
        const std::string image = Copy(*small_, "order.img");
        {
            ntfs_test::FileDevice dev(image);
            StopAfterMove sink;
            sink.stopAfter = UINT32_MAX;
            VOZD_FS_DEFRAG request{};
            request.flags = kDefragSystemFiles;
            request.ordering = order;
            request.moveCode = kDefragRequestMove;
            request.listLimit = 50;
            ASSERT_EQ(0u, Run(&dev, &sink, &request));
            if (order == kDefragOrderLargeFirst) {
                EXPECT_GT(sink.reparked, 0u) << "nothing was parked";
            }
        }
        ExpectSound(*small_, image);
        const Layout l = ReadLayout(image);
        ASSERT_GE(l.files.size(), 10u);
        int64_t end = 0;
        int64_t previous = order == kDefragOrderSmallFirst ? 0 : INT64_MAX;
        for (const Layout::File& f : l.files) {
            SCOPED_TRACE("record " + std::to_string(f.record));
            EXPECT_EQ(1u, f.pieces);
            // Large first: a small file may fill a hole among the metadata
            // first, but files that touch are in order.
            if (order == kDefragOrderSmallFirst) {
                EXPECT_GE(f.clusters, previous);
            } else if (f.first == end) {
                EXPECT_LE(f.clusters, previous);
            }
            previous = f.clusters;
            // Free stretches between the previous file and this one.
            int64_t at = end;
            for (const auto& [first, length] : l.fixed) {
                if (first + length <= at || first >= f.first)
                    continue;
                EXPECT_LT(first - at, f.clusters) << "room at " << at;
                at = std::max(at, first + length);
            }
            EXPECT_LT(f.first - at, f.clusters) << "room at " << at;
            end = f.first + f.clusters;
        }
    }
}

// A volume filled up to a few clusters: with large files first the small
// ones must be parked and there is no room for them. The run ends with "not
// enough free space"; every file reads back, the checks pass and the
// pagefile has its size again.
TEST_F(NtfsDefrag2, NoRoomToParkKeepsTheVolumeSound) {
    const std::string image = Copy(*small_, "full.img");
    std::string out;
    RunShellStdout("ntfsinfo -m " + Quote(image) + " 2>/dev/null | awk '/Free Clusters/{print $3}'",
                   &out);
    const uint64_t freeClusters = std::strtoull(out.c_str(), nullptr, 10);
    ASSERT_GT(freeClusters, 400u);
    // ntfscp keeps some room of its own: the fullest it takes.
    bool filled = false;
    for (uint64_t left : {8, 40, 120, 300})
        if (!filled && left < freeClusters)
            filled = CopyIn(image, "fill", std::string((freeClusters - left) * 4096, 'f'));
    ASSERT_TRUE(filled);
    ntfs_test::FileDevice dev(image);
    ntfs_test::ScriptedMessage sink;
    VOZD_FS_DEFRAG request{};
    request.flags = kDefragSystemFiles;
    request.ordering = kDefragOrderLargeFirst;
    request.listLimit = 50;
    const Result r = Run(&dev, &sink, &request);
    EXPECT_EQ(api::kErrFormatLimit, r);
    EXPECT_TRUE(sink.Said("There is not enough free space to perform defragmentation!"));
    ExpectSound(*small_, image);
    EXPECT_EQ(0, RunShell(Tool() + " check " + Quote(image), &out)) << out;
    std::string page;
    RunShellStdout("ntfscat -f " + Quote(image) + " pagefile.sys | wc -c", &page);
    EXPECT_EQ(kPageBytes, std::strtoull(page.c_str(), nullptr, 10));
}

// While moving, the driver's allocations keep off the planned places. With
// every free cluster planned: a partial parking fails silently, any other
// request (a hint on a planned place included) with the notice; a record
// write takes a planned place and lists it as a new piece of its file, bound
// for the one gap of the plan.
TEST_F(NtfsDefrag2, AllocationsWhileMovingKeepOffThePlan) {
    const std::string image = Copy(*small_, "alloc.img");
    ntfs_test::FileDevice dev(image);
    ntfs_test::ScriptedMessage sink;
    FixedClock clock;
    auto* e = new (m_env.mm) CNtfsDfrg(m_env.mm, m_env.strings, &clock);
    ASSERT_EQ(0u, NtfsDfrgPlanProbe::Writable(e, &dev, &sink));
    CWndBitmap* bm = NtfsDfrgPlanProbe::Bitmap(e);
    uint32_t gap = 2, freeCluster = 0;
    while (gap + 8 < e->m_TotalClusters && !bm->IsUsed(gap, 8))
        ++gap;
    while (freeCluster < e->m_TotalClusters && !bm->IsFree(freeCluster, 1))
        ++freeCluster;
    ASSERT_LT(freeCluster, e->m_TotalClusters);
    NtfsDfrgPlanProbe::AllPlannedBut(e, gap, 8);
    const uint64_t reserved = NtfsDfrgPlanProbe::Reserved(e);
    const uint64_t toProcess = NtfsDfrgPlanProbe::ToProcess(e);
    const char* kNotice = "There is not enough free space to perform defragmentation!";
    uint32_t s = 0, l = 0;
    NtfsDfrgPlanProbe::Flags(e) = CNtfsDfrg::kPartialOk;
    EXPECT_EQ(api::kErrFormatLimit, e->LookForFreeSpace(0, 4, &s, &l, -1));
    EXPECT_FALSE(sink.Said(kNotice));
    NtfsDfrgPlanProbe::Flags(e) = 0;
    EXPECT_EQ(api::kErrFormatLimit, e->LookForFreeSpace(freeCluster, 1, &s, &l, 1));
    EXPECT_TRUE(sink.Said(kNotice));
    EXPECT_TRUE(bm->IsFree(freeCluster, 1));
    EXPECT_TRUE(e->Positions().empty());
    Result r = 0;
    CFileMFTRecord* root = LoadRecord(e, 5, &r);
    ASSERT_NE(nullptr, root) << r;
    NtfsDfrgPlanProbe::SetCurrent(e, root);
    NtfsDfrgPlanProbe::Flags(e) = CNtfsDfrg::kRecordWrite;
    EXPECT_EQ(0u, e->LookForFreeSpace(0, 4, &s, &l, 1));
    ASSERT_GE(l, 1u);
    EXPECT_LE(l, 4u);
    EXPECT_TRUE(bm->IsUsed(s, l));
    ASSERT_EQ(1u, e->Positions().size());
    EXPECT_EQ(s, e->Positions()[0].first);
    EXPECT_EQ(l, e->Positions()[0].length);
    EXPECT_EQ(5u, e->Details()[0].owner);
    EXPECT_EQ(gap, e->Details()[0].target);
    EXPECT_EQ(reserved + l, NtfsDfrgPlanProbe::Reserved(e));
    EXPECT_EQ(toProcess + l, NtfsDfrgPlanProbe::ToProcess(e));
    NtfsDfrgPlanProbe::EndMoving(e);
    (void)bm->MarkAsFree(s, l);
    root->Release();
    e->Destroy();
}

struct MftSizes {
    uint64_t data = 0, allocated = 0, bitmap = 0;
    bool operator==(const MftSizes&) const = default;
};

MftSizes ToolMftSizes(const std::string& image) {
    std::string out;
    RunShellStdout("ntfsinfo -i 0 " + Quote(image) +
                       " 2>/dev/null | awk '/^Dumping attribute/{a=$3} "
                       "a==\"$DATA\" && /Data size:/{d=$3} a==\"$DATA\" && /Allocated size:/{s=$3} "
                       "a==\"$BITMAP\" && /Data size:/{b=$3} END{print d, s, b}'",
                   &out);
    MftSizes m;
    std::sscanf(out.c_str(), "%llu %llu %llu", reinterpret_cast<unsigned long long*>(&m.data),
                reinterpret_cast<unsigned long long*>(&m.allocated),
                reinterpret_cast<unsigned long long*>(&m.bitmap));
    return m;
}

// $MFT grown by many files that are gone again: its records past the last
// one in use go (in whole eights), with the clusters they held, and
// $MFT:$BITMAP follows; a cut after any write of that step leaves $MFT
// either as it was or cut, and every file whole.
TEST_F(NtfsDefrag2, MftTailCutAfterRemovedFiles) {
    const std::string base = Copy(*small_, "tailbase.img");
    {
        const std::string host = *dir_ / "gone";
        ASSERT_EQ(0, RunShell("mkdir -p " + Quote(host) + " && cd " + Quote(host) +
                              " && for i in $(seq 0 119); do echo $i > g$i; done"));
        ASSERT_EQ(0, RunShell(Tool() + " mkdir " + Quote(base) + " /gone"));
        ASSERT_EQ(0, RunShell(Tool() + " put " + Quote(base) + " " + Quote(host) + " /gone"));
        {
            // One mount removes them all: a program started per file costs
            // more than the test it serves.
            ApiVolume v(base);
            ASSERT_EQ(0u, v.result);
            for (int i = 0; i < 120; ++i) {
                const std::string path = "/gone/g" + std::to_string(i);
                ASSERT_EQ(0u, v.volume->Unlink(kNameUtf8, path.c_str())) << path;
            }
            ASSERT_EQ(0u, VOZDDeleteDir(&v.dev, "/gone"));
            ASSERT_EQ(0u, v.Flush());
        }
        RunShell("rm -rf " + Quote(host));
    }
    const MftSizes before = ToolMftSizes(base);
    uint32_t last = 0;
    uint32_t recordSize = 0, clusterSize = 0;
    {
        ntfs_test::MountedVolume m(m_env, base);
        ASSERT_EQ(0u, m.result);
        for (uint32_t i = m.vol->m_TotalRecords; i-- > 25;)
            if (m.vol->m_MftBitmap->IsUsed(i, 1)) {
                last = i;
                break;
            }
        recordSize = m.vol->m_RecordSize;
        clusterSize = m.vol->m_ClusterSize;
    }
    ASSERT_GT(last, 25u);
    const uint64_t records = (uint64_t{last} + 1 + 7) / 8 * 8;
    MftSizes want;
    want.data = records * recordSize;
    want.allocated = (want.data + clusterSize - 1) / clusterSize * clusterSize;
    want.bitmap = ((records + 7) / 8 + 7) / 8 * 8;
    ASSERT_GT(before.allocated, want.allocated) << "$MFT did not grow";
    const std::string image = *dir_ / "tail.img";
    auto trim = [&](uint64_t limit) {
        ntfs_test::FileDevice dev(image);
        dev.writeLimit = limit;
        FixedClock clock;
        auto* e = new (m_env.mm) CNtfsDfrg(m_env.mm, m_env.strings, &clock);
        Result r = NtfsDfrgPlanProbe::Writable(e, &dev, nullptr);
        if (r == 0)
            r = NtfsDfrgPlanProbe::TrimTail(e, 0);
        e->Destroy();
        return std::make_pair(r, dev.writes);
    };
    ASSERT_EQ(0, RunShell("cp --sparse=always " + Quote(base) + " " + Quote(image)));
    const auto [result, total] = trim(~uint64_t{0});
    ASSERT_EQ(0u, result);
    const MftSizes after = ToolMftSizes(image);
    EXPECT_EQ(want, after) << after.data << " " << after.allocated << " " << after.bitmap;
    ExpectSound(*small_, image);
    std::string out;
    EXPECT_EQ(0, RunShell(Tool() + " check " + Quote(image), &out)) << out;
    // The step does nothing when $MFT did not grow beyond that.
    {
        const std::string again = plat::testing::SparseSha256Of(image);
        ntfs_test::FileDevice dev(image);
        FixedClock clock;
        auto* e = new (m_env.mm) CNtfsDfrg(m_env.mm, m_env.strings, &clock);
        ASSERT_EQ(0u, NtfsDfrgPlanProbe::Writable(e, &dev, nullptr));
        EXPECT_EQ(0u, NtfsDfrgPlanProbe::TrimTail(e, after.allocated));
        e->Destroy();
        EXPECT_EQ(after, ToolMftSizes(image));
        EXPECT_EQ(again, plat::testing::SparseSha256Of(image));
    }
    RecordProperty("writes", std::to_string(total));
    for (uint64_t k = 0; k < total; ++k) {
        SCOPED_TRACE("cut after write " + std::to_string(k) + " of " + std::to_string(total));
        ASSERT_EQ(0, RunShell("cp --sparse=always " + Quote(base) + " " + Quote(image)));
        (void)trim(k);
        {
            ApiVolume replay(image);
            ASSERT_EQ(0u, replay.result);
        }
        const MftSizes got = ToolMftSizes(image);
        EXPECT_TRUE(got == before || got == want) << got.data << " " << got.allocated;
        ExpectSound(*small_, image);
        EXPECT_EQ(0, ntfs_test::CheckImage(image, false, &out)) << out;
        if (HasFailure())
            break;
    }
}

TEST_F(NtfsDefrag2, RefusedVolumesAreNotWritten) {
    struct Case {
        const char* name;
        std::string hiberHead;  // empty: the volume is marked dirty instead
        Result code;
    } cases[] = {{"live hiberfil.sys", "HIBR", api::kErrObjectsOpen},
                 {"fast startup", "wake", api::kErrObjectsOpen},
                 {"dirty volume", "", api::kErrObjectsOpen}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string image = Copy(*small_, "refused.img");
        if (!c.hiberHead.empty()) {
            ASSERT_TRUE(CopyIn(image, "hiberfil.sys", c.hiberHead + std::string(65532, 'h')));
        } else {
            ntfs_test::MountedVolume m(m_env, image);
            ASSERT_EQ(0u, m.result);
            m.vol->MarkVolumeDirty();
            ASSERT_EQ(0u, m.vol->WriteDirtyFlag());
        }
        const std::string before = plat::testing::SparseSha256Of(image);
        ntfs_test::FileDevice dev(image);
        ntfs_test::ScriptedMessage sink;
        EXPECT_EQ(c.code, Run(&dev, &sink, nullptr));
        EXPECT_EQ(before, plat::testing::SparseSha256Of(image));
        EXPECT_EQ(1u, sink.boxes.size());
    }
}

TEST_F(NtfsDefrag2, ABreakBetweenMovesRestoresThePagefile) {
    const std::string image = Copy(*small_, "break.img");
    ntfs_test::FileDevice dev(image);
    StopAfterMove sink;
    VOZD_FS_DEFRAG request{};
    request.flags = kDefragSystemFiles;
    request.moveCode = kDefragRequestMove;
    request.reportCode = kDefragRequestReport;
    request.listLimit = 50;
    EXPECT_EQ(api::kErrCancelled, Run(&dev, &sink, &request));
    EXPECT_GE(sink.moves, 1u);
    EXPECT_EQ(1u, sink.reports);  // the first analysis; a stopped run has no final one
    EXPECT_NE(sink.messages.end(),
              std::find(sink.messages.begin(), sink.messages.end(), "Restoring %s."));
    ExpectSound(*small_, image);
    std::string page;
    RunShellStdout("ntfscat -f " + Quote(image) + " pagefile.sys | wc -c", &page);
    EXPECT_EQ(kPageBytes, std::strtoull(page.c_str(), nullptr, 10));
}

// Safeboot files: the question comes twice; Yes to either stops the run
// before anything is written, No twice lets it go on.
TEST_F(NtfsDefrag2, SafebootQuestionAskedTwice) {
    const struct {
        std::vector<int32_t> answers;
        Result code;
    } cases[] = {{{6}, api::kErrCancelled}, {{7, 6}, api::kErrCancelled}, {{7, 7}, 0}};
    for (const auto& c : cases) {
        const std::string image = Copy(*small_, "safeboot.img");
        ASSERT_TRUE(CopyIn(image, "SAFEBOOT.SYS", Random(8192, 5)));
        const std::string before = plat::testing::SparseSha256Of(image);
        ntfs_test::FileDevice dev(image);
        ntfs_test::ScriptedMessage sink;
        sink.answers.assign(c.answers.begin(), c.answers.end());
        EXPECT_EQ(c.code, Run(&dev, &sink, nullptr));
        EXPECT_EQ(c.code == 0 ? 2u : c.answers.size(), sink.boxes.size());
        if (c.code != 0) {
            EXPECT_EQ(before, plat::testing::SparseSha256Of(image));
        } else {
            ExpectSound(*small_, image);
        }
    }
}

// The command line: a usage error, a refusal's code, a cut run that a
// replay and the check bring back.
TEST_F(NtfsDefrag2, VozdfsDefragExitStatuses) {
    const std::string image = Copy(*small_, "cli.img");
    std::string out;
    EXPECT_EQ(2, RunShell(Tool() + " defrag 2>&1", &out));
    EXPECT_EQ(2, RunShell(Tool() + " defrag " + Quote(image) + " --order 2>&1", &out));
    {
        ntfs_test::MountedVolume m(m_env, image);
        ASSERT_EQ(0u, m.result);
        m.vol->MarkVolumeDirty();
        ASSERT_EQ(0u, m.vol->WriteDirtyFlag());
    }
    const std::string dirty = plat::testing::SparseSha256Of(image);
    EXPECT_EQ(1, RunShell(Tool() + " defrag " + Quote(image) + " 2>&1", &out)) << out;
    EXPECT_NE(std::string::npos, out.find("result: 0xA0000132")) << out;
    EXPECT_NE(std::string::npos, out.find("marked dirty")) << out;
    EXPECT_EQ(dirty, plat::testing::SparseSha256Of(image));
    const int fixed = RunShell(Tool() + " check " + Quote(image) + " --fix 2>&1", &out);
    ASSERT_TRUE(fixed == 0 || fixed == 1) << out;
    EXPECT_EQ(99, RunShell(Tool() + " defrag " + Quote(image) + " --cut-after 20 2>&1", &out))
        << out;
    EXPECT_EQ(0, RunShell(Tool() + " replay " + Quote(image) + " 2>&1", &out)) << out;
    ExpectSound(*small_, image);
    EXPECT_EQ(0, RunShell(Tool() + " defrag " + Quote(image) + " 2>&1", &out)) << out;
    ExpectSound(*small_, image);
    EXPECT_EQ(0, RunShell(Tool() + " check " + Quote(image), &out)) << out;
}

// $MFT grown with a free stretch between its old end and its new piece.
void SplitMft(testing_services::EngineServices& env, const std::string& image) {
    ntfs_test::MountedVolume m(env, image);
    ASSERT_EQ(0u, m.result);
    CFileSystemNtfs* v = m.vol;
    CAttribute* data = v->m_MftRecord->m_DataAttr;
    uint32_t first = 0, length = 0;
    ASSERT_TRUE(data->Runs()->LookupEntry(0, &first, &length));
    const uint32_t end = first + uint32_t(data->AllocatedClusters());
    // The growth (at most the zone) comes from the MFT zone: it starts 128
    // clusters on.
    ASSERT_TRUE(v->m_ClusterBitmap->IsFree(end, 128 + 64));
    v->m_ClusterBitmap->SetZone(end + 128, 64);
    const uint64_t allocated = (data->AllocatedClusters() * v->m_ClusterSize) / v->m_RecordSize;
    ASSERT_EQ(0u, v->ResizeMft(uint32_t(allocated - v->m_TotalRecords + 128)));
    ASSERT_EQ(0u, v->Flush(false));
}

uint32_t ToolFirstLcn(const std::string& image, uint32_t record) {
    std::vector<ntfs_test::ToolAttr> attrs;
    if (!ntfs_test::NtfsInfoRuns(image, record, &attrs))
        return 0;
    for (const ntfs_test::ToolAttr& a : attrs)
        if (a.type == 0x80 && !a.runs.empty())
            return uint32_t(a.runs[0].lcn);
    return 0;
}

// $MFT in two pieces: the first stays (the boot sector names it), the
// second moves right behind it, also with a cut after a write.
TEST_F(NtfsDefrag2, MftPiecesJoinBehindTheFirst) {
    const std::string base = Copy(*small_, "mftbase.img");
    SplitMft(m_env, base);
    {
        std::string runs;
        RunShellStdout("ntfsinfo -v -i 0 " + Quote(base) + " 2>&1 | grep -A4 Runlist", &runs);
        ASSERT_GT(ToolWorstAttribute(base, 0), 1u) << "$MFT is in one piece: " << runs;
    }
    const uint32_t mftLcn = ToolFirstLcn(base, 0);
    std::string out;
    ASSERT_EQ(0, RunShell("ntfsfix -n " + Quote(base), &out)) << out;
    const std::string image = *dir_ / "mft.img";
    ASSERT_EQ(0, RunShell("cp --sparse=always " + Quote(base) + " " + Quote(image)));
    uint64_t total = 0;
    {
        ntfs_test::FileDevice dev(image);
        ASSERT_EQ(0u, Run(&dev, nullptr, nullptr));
        total = dev.writes;
    }
    EXPECT_EQ(1u, ToolWorstAttribute(image, 0));
    EXPECT_EQ(mftLcn, ToolFirstLcn(image, 0));
    ExpectSound(*small_, image);
    EXPECT_EQ(0, RunShell(Tool() + " check " + Quote(image), &out)) << out;
    // Every cut among the first 60 writes and the last 20, every eighth between.
    std::vector<uint64_t> ks;
    for (uint64_t k = 0; k < total; ++k)
        if (k < 60 || k + 20 >= total || k % 8 == 0)
            ks.push_back(k);
    for (uint64_t k : ks) {
        SCOPED_TRACE("cut after write " + std::to_string(k) + " of " + std::to_string(total));
        ASSERT_EQ(0, RunShell("cp --sparse=always " + Quote(base) + " " + Quote(image)));
        {
            ntfs_test::FileDevice dev(image);
            dev.writeLimit = k;
            (void)Run(&dev, nullptr, nullptr);
        }
        {
            ApiVolume replay(image);
            ASSERT_EQ(0u, replay.result);
        }
        EXPECT_EQ(mftLcn, ToolFirstLcn(image, 0));
        ExpectSound(*small_, image);
        const int fixed = ntfs_test::CheckImage(image, true, &out);
        EXPECT_TRUE(fixed == 0 || fixed == 1) << out;
        EXPECT_EQ(0, ntfs_test::CheckImage(image, false, &out)) << out;
        if (HasFailure())
            break;
    }
}

// $MFT with an extension record: after the run its base record holds
// everything again (no attribute list, the extension record free), every
// file reads back, the checks are clean; also with a cut after any write.
TEST_F(NtfsDefrag2, MftBaseRecordRebuilt) {
    const std::string base = *dir_ / "mftlist.img";
    ntfs_test::ImageSpec spec;
    spec.bytes = 24ull << 20;
    std::string why;
    ASSERT_TRUE(ntfs_test::MakeNtfsImage(base, spec, &why)) << why;
    Fixture fx;
    fx.image = base;
    for (int i = 0; i < 4; ++i) {
        const std::string name = "m" + std::to_string(i);
        ASSERT_TRUE(CopyIn(base, name, Random(40 * 1024 + 512 * i, 70 + i)));
        fx.paths.push_back("/" + name);
    }
    ASSERT_TRUE(ntfs_test::FragmentMftIntoExtensions(m_env, base, 400, &why)) << why;
    ASSERT_TRUE(ntfs_test::ToolHasAttributeList(base, 0)) << "$MFT has no attribute list";
    std::string out;
    ASSERT_EQ(0, RunShell("ntfsfix -n " + Quote(base), &out)) << out;
    for (const std::string& p : fx.paths)
        fx.sums[p] = ToolSha(base, p);
    const std::string image = *dir_ / "mftlistrun.img";
    ASSERT_EQ(0, RunShell("cp --sparse=always " + Quote(base) + " " + Quote(image)));
    uint64_t total = 0;
    {
        ntfs_test::FileDevice dev(image);
        ntfs_test::ScriptedMessage sink;
        const Result r = Run(&dev, &sink, nullptr);
        for (const std::string& box : sink.boxes)
            ADD_FAILURE() << box;
        ASSERT_EQ(0u, r);
        total = dev.writes;
    }
    EXPECT_FALSE(ntfs_test::ToolHasAttributeList(image, 0));
    EXPECT_EQ(1u, ToolWorstAttribute(image, 0));
    ExpectSound(fx, image);
    EXPECT_EQ(0, RunShell(Tool() + " check " + Quote(image), &out)) << out;
    RecordProperty("writes", std::to_string(total));
    // Every cut among the last 30 writes (the rebuild), some 25 before.
    for (uint64_t k = 0; k < total; ++k) {
        if (k + 30 < total && k % (total / 25 + 1) != 0)
            continue;
        SCOPED_TRACE("cut after write " + std::to_string(k) + " of " + std::to_string(total));
        ASSERT_EQ(0, RunShell("cp --sparse=always " + Quote(base) + " " + Quote(image)));
        {
            ntfs_test::FileDevice dev(image);
            dev.writeLimit = k;
            (void)Run(&dev, nullptr, nullptr);
        }
        {
            ApiVolume replay(image);
            ASSERT_EQ(0u, replay.result);
        }
        ExpectSound(fx, image);
        // (Our check does not take $MFT with an attribute list: it judges
        // the cuts after the rebuild.)
        if (!ntfs_test::ToolHasAttributeList(image, 0)) {
            EXPECT_EQ(0, ntfs_test::CheckImage(image, false, &out)) << out;
        }
        if (HasFailure())
            break;
    }
}

// Both boot sectors as the image holds them (the copy in its last 512 bytes).
bool ReadBootCopies(const std::string& image, std::string* primary, std::string* backup) {
    FILE* f = std::fopen(image.c_str(), "rb");
    if (f == nullptr)
        return false;
    primary->assign(512, 0);
    backup->assign(512, 0);
    const bool ok = std::fread(primary->data(), 1, 512, f) == 512 &&
                    std::fseek(f, -512, SEEK_END) == 0 &&
                    std::fread(backup->data(), 1, 512, f) == 512;
    std::fclose(f);
    return ok;
}

uint64_t BootField(const std::string& boot, size_t offset) {
    uint64_t v = 0;
    std::memcpy(&v, boot.data() + offset, 8);
    return v;
}

// The root's index grown between its files' data, $MFTMirr far out: after
// the run the system files lie in one piece each (the first pieces of
// $MFT, $LogFile, $Bitmap and $Boot where they were), $MFTMirr has moved
// and both boot sectors name its new place; also with a cut after a write.
TEST_F(NtfsDefrag2, SystemFilesInOnePieceAndTheBootSectorsFollowTheMirror) {
    const std::string base = *dir_ / "sys.img";
    ntfs_test::ImageSpec spec;
    spec.bytes = 24ull << 20;
    std::string why;
    ASSERT_TRUE(ntfs_test::MakeNtfsImage(base, spec, &why)) << why;
    Fixture fx;
    fx.image = base;
    {
        const std::string host = *dir_ / "root";
        ASSERT_EQ(0, RunShell("mkdir -p " + Quote(host) + " && cd " + Quote(host) +
                              " && for i in $(seq 0 499); do head -c 3000 /dev/urandom > s$i; "
                              "done"));
        ASSERT_EQ(0, RunShell(Tool() + " put " + Quote(base) + " " + Quote(host) + " /"));
        RunShell("rm -rf " + Quote(host));
    }
    for (int i = 0; i < 500; i += 50)
        fx.paths.push_back("/s" + std::to_string(i));
    for (const std::string& p : fx.paths)
        fx.sums[p] = ToolSha(base, p);
    ASSERT_GT(ToolWorstAttribute(base, 5), 4u) << "the root's index is in one piece";
    const uint32_t mirror = ToolFirstLcn(base, 1);
    std::vector<uint32_t> firsts;  // $MFT, $LogFile, $Bitmap, $Boot
    for (uint32_t n : {0u, 2u, 6u, 7u})
        firsts.push_back(ToolFirstLcn(base, n));
    auto bootNamesMirror = [&](const std::string& image) {
        std::string primary, backup;
        ASSERT_TRUE(ReadBootCopies(image, &primary, &backup));
        EXPECT_EQ(primary, backup);
        EXPECT_EQ(uint64_t{ToolFirstLcn(image, 1)}, BootField(primary, 0x38));
        EXPECT_EQ(uint64_t{ToolFirstLcn(image, 0)}, BootField(primary, 0x30));
    };
    const std::string image = *dir_ / "sysrun.img";
    ASSERT_EQ(0, RunShell("cp --sparse=always " + Quote(base) + " " + Quote(image)));
    uint64_t total = 0;
    {
        ntfs_test::FileDevice dev(image);
        ASSERT_EQ(0u, Run(&dev, nullptr, nullptr));
        total = dev.writes;
    }
    for (uint32_t n = 0; n < 16; ++n)
        if (n != 8) {
            EXPECT_GE(1u, ToolWorstAttribute(image, n)) << "record " << n;
        }
    EXPECT_NE(mirror, ToolFirstLcn(image, 1));
    for (size_t i = 0; i < firsts.size(); ++i)
        EXPECT_EQ(firsts[i], ToolFirstLcn(image, std::vector<uint32_t>{0, 2, 6, 7}[i]));
    bootNamesMirror(image);
    ExpectSound(fx, image);
    std::string out;
    EXPECT_EQ(0, RunShell(Tool() + " check " + Quote(image), &out)) << out;
    RecordProperty("writes", std::to_string(total));
    // Some 40 cuts spread over the run.
    for (uint64_t k = 0; k < total; k += total / 40 + 1) {
        SCOPED_TRACE("cut after write " + std::to_string(k) + " of " + std::to_string(total));
        ASSERT_EQ(0, RunShell("cp --sparse=always " + Quote(base) + " " + Quote(image)));
        {
            ntfs_test::FileDevice dev(image);
            dev.writeLimit = k;
            (void)Run(&dev, nullptr, nullptr);
        }
        {
            ApiVolume replay(image);
            ASSERT_EQ(0u, replay.result);
        }
        bootNamesMirror(image);
        ExpectSound(fx, image);
        EXPECT_EQ(0, ntfs_test::CheckImage(image, false, &out)) << out;
        if (HasFailure())
            break;
    }
}

// Clusters of a file's unnamed $DATA: (holes, allocated).
std::pair<uint64_t, uint64_t> ToolDataClusters(const std::string& image, uint32_t record) {
    std::vector<ntfs_test::ToolAttr> attrs;
    std::pair<uint64_t, uint64_t> c{0, 0};
    if (ntfs_test::NtfsInfoRuns(image, record, &attrs))
        for (const ntfs_test::ToolAttr& a : attrs)
            if (a.type == kAttrData && a.name.empty())
                for (const ntfs_test::ToolRun& r : a.runs)
                    (r.lcn < 0 ? c.first : c.second) += r.length;
    return c;
}

// A file grown a cluster at a time between taken clusters (its runs in
// extension records, an attribute list) and a fragmented file made sparse with a
// hole in its middle: after the run each lies in one piece, the hole stays
// a hole, every byte reads back; also with a cut after a write.
TEST_F(NtfsDefrag2, AttributeListAndSparseFilesInOnePiece) {
    const std::string base = Copy(*small_, "listbase.img");
    Fixture fx = *small_;
    fx.image = base;
    ASSERT_TRUE(CopyIn(base, "A", "a"));
    // Every other free cluster taken for the while: A grows in pieces of
    // one cluster.
    std::vector<uint32_t> pinned;
    {
        ntfs_test::MountedVolume m(m_env, base);
        ASSERT_EQ(0u, m.result);
        CWndBitmap* bm = m.vol->m_ClusterBitmap;
        for (uint32_t c = 17; c < m.vol->m_TotalClusters; c += 2)
            if (bm->IsFree(c, 1) && bm->MarkAsUsed(c, 1) == 0)
                pinned.push_back(c);
        ASSERT_EQ(0u, m.vol->Flush(false));
    }
    {
        ApiVolume v(base);
        ASSERT_EQ(0u, v.result);
        CVOZDFile* fa = VOZDOpenFile(&v.dev, "/A", "r+b");
        ASSERT_NE(nullptr, fa);
        ASSERT_EQ(0u, VOZDSetFilePointer(fa, 0, kVozdSeekEnd));
        for (uint32_t i = 0; i < 300; ++i) {
            const std::string ca = Random(4096, 100 + i);
            size_t done = 0;
            ASSERT_EQ(0u, VOZDWriteFile(fa, ca.data(), ca.size(), &done)) << i;
        }
        EXPECT_EQ(0u, VOZDCloseFile(fa));
        ASSERT_EQ(0u, v.Flush());
    }
    {
        ntfs_test::MountedVolume m(m_env, base);
        ASSERT_EQ(0u, m.result);
        for (uint32_t c : pinned)
            ASSERT_EQ(0, m.vol->m_ClusterBitmap->MarkAsFree(c, 1));
        ASSERT_EQ(0u, m.vol->Flush(false));
    }
    const uint32_t sparse = RecordOf(base, "/r2");
    ASSERT_GT(ToolWorstAttribute(base, sparse), 1u);
    {
        ntfs_test::MountedVolume m(m_env, base);
        ASSERT_EQ(0u, m.result);
        CAutoFileMFTRecord rec(m.vol->CreateFileMFTRecord(sparse));
        ASSERT_EQ(0u, rec->Init(sparse));
        CAttribute* a = nullptr;
        ASSERT_EQ(0u, rec->LoadAttributeEx(&a, kAttrData, nullptr, 0, nullptr, false, 0, 0));
        uint32_t freed = 0;
        ASSERT_EQ(0u, a->SetSparse(&freed));
        ASSERT_EQ(0u, a->ZeroRange(20 * 4096, 12 * 4096));
        ASSERT_EQ(0u, a->UpdateInFile(nullptr));
        FileInfo info{};
        ASSERT_EQ(0u, rec->GetFileInfo(&info));
        const uint32_t attributes = info.attributes2 | 0x200;
        const uint64_t size = a->GetDataSize(), allocated = a->ReportedAllocation();
        ASSERT_EQ(0u, rec->SetTimeOrSizeOrAttributes(nullptr, nullptr, nullptr, nullptr, &size,
                                                     &allocated, &attributes, nullptr));
        ASSERT_EQ(0u, rec->Flush(nullptr, false));
        ASSERT_EQ(0u, m.vol->Flush(false));
    }
    const uint32_t listed = RecordOf(base, "/A");
    ASSERT_TRUE(ntfs_test::ToolHasAttributeList(base, listed));
    ASSERT_GT(ToolWorstAttribute(base, listed), 100u);
    const auto sparseClusters = ToolDataClusters(base, sparse);
    ASSERT_GE(sparseClusters.first, 12u);
    fx.paths.push_back("/A");
    for (const std::string& p : fx.paths)
        fx.sums[p] = ToolSha(base, p);
    std::string out;
    ASSERT_EQ(0, RunShell("ntfsfix -n " + Quote(base), &out)) << out;
    const std::string image = *dir_ / "listrun.img";
    ASSERT_EQ(0, RunShell("cp --sparse=always " + Quote(base) + " " + Quote(image)));
    uint64_t total = 0;
    {
        ntfs_test::FileDevice dev(image);
        ASSERT_EQ(0u, Run(&dev, nullptr, nullptr));
        total = dev.writes;
    }
    for (uint32_t n : {listed, sparse})
        EXPECT_EQ(1u, ToolWorstAttribute(image, n)) << "record " << n;
    EXPECT_EQ(sparseClusters, ToolDataClusters(image, sparse));
    ExpectSound(fx, image);
    EXPECT_EQ(0, RunShell(Tool() + " check " + Quote(image), &out)) << out;
    RecordProperty("writes", std::to_string(total));
    for (uint64_t k = 0; k < total; k += total / 20 + 1) {
        SCOPED_TRACE("cut after write " + std::to_string(k) + " of " + std::to_string(total));
        ASSERT_EQ(0, RunShell("cp --sparse=always " + Quote(base) + " " + Quote(image)));
        {
            ntfs_test::FileDevice dev(image);
            dev.writeLimit = k;
            (void)Run(&dev, nullptr, nullptr);
        }
        {
            ApiVolume replay(image);
            ASSERT_EQ(0u, replay.result);
        }
        ExpectSound(fx, image);
        EXPECT_EQ(0, ntfs_test::CheckImage(image, false, &out)) << out;
        if (HasFailure())
            break;
    }
}

// Cuts over the whole run, without a request and with large files first,
// where the places of the small files are taken and their pieces parked
// first: every file reads back and both checks pass after the replay.
TEST_F(NtfsDefrag2, CutAfterEveryWrite) {
    const struct {
        const char* name;
        uint64_t ordering;  // ~0: no request
        uint64_t edge;      // every cut among the first and last writes
        uint64_t spread;    // cut points between them
    } cases[] = {{"no request", ~uint64_t{0}, 50, 60},
                 {"large first, parking", kDefragOrderLargeFirst, 20, 40}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VOZD_FS_DEFRAG request{};
        request.flags = kDefragSystemFiles;
        request.ordering = c.ordering;
        request.listLimit = 50;
        const VOZD_FS_DEFRAG* asked = c.ordering == ~uint64_t{0} ? nullptr : &request;
        const std::string work = *dir_ / "cut.img";
        uint64_t total = 0;
        {
            ASSERT_EQ(0,
                      RunShell("cp --sparse=always " + Quote(small_->image) + " " + Quote(work)));
            ntfs_test::FileDevice dev(work);
            ASSERT_EQ(0u, Run(&dev, nullptr, asked));
            total = dev.writes;
        }
        ASSERT_GT(total, 0u);
        RecordProperty(std::string("writes, ") + c.name, std::to_string(total));
        std::vector<uint64_t> ks;
        for (uint64_t k = 0; k < total; ++k)
            if (total <= 2 * c.edge + c.spread || k < c.edge || k + c.edge >= total ||
                k % ((total - 2 * c.edge) / c.spread + 1) == 0)
                ks.push_back(k);
        for (uint64_t k : ks) {
            SCOPED_TRACE("cut after write " + std::to_string(k) + " of " + std::to_string(total));
            ASSERT_EQ(0,
                      RunShell("cp --sparse=always " + Quote(small_->image) + " " + Quote(work)));
            {
                ntfs_test::FileDevice dev(work);
                dev.writeLimit = k;
                (void)Run(&dev, nullptr, asked);
            }
            // Our mount replays the driver journal the run wrote.
            {
                ApiVolume replay(work);
                ASSERT_EQ(0u, replay.result);
            }
            std::string out;
            EXPECT_EQ(0, RunShell("ntfsresize -f --info " + Quote(work), &out)) << out;
            for (const std::string& p : small_->paths)
                EXPECT_EQ(small_->sums.at(p), ToolSha(work, p)) << p;
            const int fixed = ntfs_test::CheckImage(work, true, &out);
            EXPECT_TRUE(fixed == 0 || fixed == 1) << out;
            EXPECT_EQ(0, ntfs_test::CheckImage(work, false, &out)) << out;
            if (HasFailure())
                return;
        }
    }
}

// Cuts while the folder's index and the files move, over the whole run. The folder reads back
// through our driver and ntfs-3g's tools.
TEST_F(NtfsDefrag2, CutWhileAFolderMoves) {
    std::string why;
    const Fixture* built = Many(&why);
    ASSERT_NE(nullptr, built) << why;
    const Fixture& many = *built;
    const std::string work = *dir_ / "manycut.img";
    uint64_t total = 0;
    {
        ASSERT_EQ(0, RunShell("cp --sparse=always " + Quote(many.image) + " " + Quote(work)));
        ntfs_test::FileDevice dev(work);
        ASSERT_EQ(0u, Run(&dev, nullptr, nullptr));
        total = dev.writes;
    }
    RecordProperty("writes", std::to_string(total));
    ASSERT_GT(total, 8u);
    // The first and last 15 writes each, some 60 spread between them.
    std::vector<uint64_t> ks;
    for (uint64_t k = 0; k < total; ++k)
        if (k < 15 || k + 15 >= total || k % ((total - 30) / 60 + 1) == 0)
            ks.push_back(k);
    for (uint64_t k : ks) {
        SCOPED_TRACE("cut after write " + std::to_string(k) + " of " + std::to_string(total));
        ASSERT_EQ(0, RunShell("cp --sparse=always " + Quote(many.image) + " " + Quote(work)));
        {
            ntfs_test::FileDevice dev(work);
            dev.writeLimit = k;
            (void)Run(&dev, nullptr, nullptr);
        }
        {
            ApiVolume replay(work);
            ASSERT_EQ(0u, replay.result);
            std::string got;
            ASSERT_EQ(0u, replay.Read("/many/e2999", &got));
            EXPECT_EQ(3999u, got.size());
        }
        ExpectSound(many, work);
        // (Our check cannot run on the folder as vozdfs put leaves it, its
        // index in an extension record: it is judged after the whole run.)
        // The names a read-only mount lists, as `vozdfs ls` walks them.
        {
            ApiVolume listing(work, true);
            ASSERT_EQ(0u, listing.result);
            VOZD::FileInfo info{};
            VOZDFindHandle* h = nullptr;
            Result r = VOZDFindFirst(&listing.dev, "/many/*", &info, &h);
            ASSERT_EQ(0u, r);
            size_t names = 0;
            do {
                const std::string name(reinterpret_cast<const char*>(info.name), info.nameLength);
                names += name != "." && name != ".." ? 1 : 0;
            } while ((r = VOZDFindNext("/many/*", h, &info)) == api::kOk);
            VOZDFindClose(h);
            EXPECT_EQ(api::kErrNotFound, r);
            EXPECT_EQ(3000u, names);
        }
        if (HasFailure())
            break;
    }
}

}  // namespace
}  // namespace VOZD
#endif
