// The first NTFS defragmenter: its order of files, whole runs over mkntfs
// volumes fragmented by vozdfs (judged by ntfs-3g's tools and file sums),
// and the device cut after each of its writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <sys/stat.h>

#include "testing/tools.h"
#include "vozd/src/facade/fs_dispatch.h"
#include "vozd/src/fs_ioctl.h"
#include "vozd/src/fs_options.h"
#include "vozd/src/fs_type_bits.h"
#include "vozd/src/ntfs/attrib.h"
#include "vozd/src/ntfs/dirntfs.h"
#include "vozd/src/ntfs/frecord.h"
#include "vozd/src/ntfs/ntdefrag.h"
#include "vozd/src/ntfs/tests/ntfs_testkit.h"
#include "vozd/src/ntfs/tests/write_kit.h"
#include "vozd/src/qsort_ex.h"

namespace VOZD {

// Reaches the engine's state between its steps: the passes' modes, the
// maps and work bitmaps, the stop.
struct NtfsDefragProbe {
    CNtfsDefrag& e;
    static constexpr uint32_t kMemory = CNtfsDefrag::kModeMemory;
    static constexpr uint32_t kDisk = CNtfsDefrag::kModeDisk;
    static constexpr uint32_t kTrial = CNtfsDefrag::kModeTrial;
    static constexpr uint32_t kStop = CNtfsDefrag::kModeStop;

    // Mounted, analysed, writable, in the given mode with fresh work state.
    Result Start(api::IDeviceRWBlock* dev, api::IMessage* sink, const VOZD_FS_DEFRAG* request,
                 uint32_t mode) {
        Result r = e.Init(dev, sink, request);
        if (r == 0)
            r = e.Analyze(false, 0);
        if (r == 0)
            r = e.AllowWrites();
        e.m_mode = mode;
        if (r == 0)
            r = e.CollectOwners();
        if (r == 0)
            r = e.PrepareWork();
        return r;
    }
    uint32_t& Mode() { return e.m_mode; }
    CNtfsDefragRemap& Remap() { return e.m_remap; }
    uint32_t TotalClusters() const { return e.m_TotalClusters; }
    uint32_t TotalRecords() const { return e.m_TotalRecords; }
    uint32_t WorkRecords() const { return e.m_workRecordCount; }
    bool WorkRecordUsed(uint32_t n) const { return e.WorkRecordUsed(n); }
    void FillWorkRecords() {
        for (uint32_t n = 0; n < e.m_workRecordCount; ++n)
            e.MarkWorkRecord(n, true);
    }
    uint32_t ExtraNeeded() const { return e.m_extraNeeded; }
    void SetExtraNeeded(uint32_t n) { e.m_extraNeeded = n; }
    void FlushAllocatesAt(uint32_t at) {
        e.m_flushAllocates = true;
        e.m_flushAt = at;
    }
    uint32_t FlushAt() const { return e.m_flushAt; }
    void StopFlushAllocates() { e.m_flushAllocates = false; }
    void MftDone() { e.m_mftDone = true; }
    bool NotPredictable() const { return e.m_notPredictable; }
    const std::vector<uint32_t>& Records() const { return e.m_records; }
    // The first cluster and length of each range a file owns, with its
    // record.
    std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> Owners() const {
        std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> out;
        for (const auto& [first, owned] : e.m_owners)
            out.emplace_back(first, owned.length, owned.record);
        return out;
    }
    Result LookForFreeSpace(uint32_t hint, uint32_t count, uint32_t* start, uint32_t* length,
                            int32_t option) {
        return e.LookForFreeSpace(hint, count, start, length, option);
    }
    Result LookForFreeRecord(uint32_t* number) {
        return e.LookForFreeRecord(number, false, nullptr);
    }
    Result ResizeMft(uint32_t records) { return e.ResizeMft(records); }
    Result WriteRecord(uint32_t number, void* buffer) {
        return e.ReadWriteRecord(number, buffer, RW_WRITE, nullptr);
    }
    Result ReadRecord(uint32_t number, void* buffer) {
        return e.ReadWriteRecord(number, buffer, RW_READ, nullptr);
    }
    uint32_t RecordSize() const { return e.m_RecordSize; }
    bool IsDefragBreak() { return e.IsDefragBreak(false, false); }
    Result StopDefrag(size_t item, bool* done) { return e.StopDefrag(item, done); }
    Result DiskPass(bool* changed) { return e.Defrag(false, changed); }
    uint64_t ReadsCounted() const { return e.m_readRequests; }
    // The special files' runs at the pass's start and as the pass left them.
    const RunList& SpecialOld(uint32_t i) const { return e.m_specialOld[i]; }
    RunList& SpecialNew(uint32_t i) { return e.m_specialNew[i]; }
    Result DefragSkipped(bool memoryPass, bool stopping, bool* changed) {
        uint32_t target = 0;
        bool breakFlag = false;
        return e.DefragSkipped(&target, memoryPass, stopping, &breakFlag, changed);
    }
    // The volume's device is the one the run writes to, no view between.
    bool OnRawDevice() const {
        return e.m_rawDevice == nullptr && e.GetDevice() == e.m_defragDevice;
    }
};

namespace {

using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;
using plat::testing::TempDir;

constexpr uint64_t kMiB = 1ull << 20;

// ---------------------------------------------------------------------------
// Order of files

struct Entry {
    uint32_t record;
    uint32_t clusters;
    uint32_t key;
};

std::vector<uint32_t> Sorted(std::vector<Entry> entries, uint64_t options) {
    std::vector<NtfsDefragItem> items;
    std::vector<uint32_t> records;
    for (const Entry& e : entries) {
        items.push_back({e.clusters, e.key});
        records.push_back(e.record);
    }
    NtfsDefragOrder order{items.data(), records.data(), options};
    QsortEx(items.size(), NtfsDefragOrder::CmpItemsEx, NtfsDefragOrder::SwpItemsEx, &order);
    // The items travel with their record numbers.
    for (size_t i = 0; i < records.size(); ++i) {
        auto it = std::find_if(entries.begin(), entries.end(),
                               [&](const Entry& e) { return e.record == records[i]; });
        EXPECT_EQ(it->clusters, items[i].clusters);
        EXPECT_EQ(it->key, items[i].key);
    }
    return records;
}

int Compare(const Entry& a, const Entry& b, uint64_t options) {
    NtfsDefragItem items[2] = {{a.clusters, a.key}, {b.clusters, b.key}};
    uint32_t records[2] = {a.record, b.record};
    NtfsDefragOrder order{items, records, options};
    return NtfsDefragOrder::CmpItemsEx(0, 1, &order);
}

constexpr uint32_t kDir = kDefragKeyDirectory;

TEST(NtfsDefragOrder, Rules) {
    const Entry boot{7, 1, 0}, mft{0, 500, 0};
    const Entry smallOld{30, 2, 100}, bigNew{31, 9, 900}, dirMid{32, 5, kDir | 500};
    struct Case {
        Entry a, b;
        uint64_t options;
        int want;
    };
    const Case cases[] = {
        {boot, mft, 0, -1},
        {mft, boot, 0, 1},
        {mft, smallOld, 0x3F, -1},
        {bigNew, mft, 0x3F, 1},
        {smallOld, bigNew, 0, 0},
        {dirMid, smallOld, 0, 0},
        {dirMid, smallOld, 0x10, -1},
        {dirMid, smallOld, 0x20, 1},
        {dirMid, smallOld, 0x30, -1},  // 0x10 wins
        {smallOld, bigNew, 4, -1},
        {smallOld, bigNew, 8, 1},
        {smallOld, bigNew, 0xC, -1},
        {smallOld, bigNew, 1, -1},
        {smallOld, bigNew, 2, 1},
        {smallOld, bigNew, 3, -1},
        // The directory bit is no part of the time.
        {dirMid, bigNew, 1, -1},
        {dirMid, smallOld, 2, -1},
        // Equal sizes fall through to the times.
        {Entry{40, 5, 10}, Entry{41, 5, 20}, 4 | 2, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Compare(c.a, c.b, c.options), c.want)
            << c.a.record << " vs " << c.b.record << " options " << c.options;
}

TEST(NtfsDefragOrder, BootAndMftFirstDirectoriesByOption) {
    std::vector<Entry> entries;
    for (uint32_t r = 30; r < 60; ++r)
        entries.push_back({r, 100 - r, (r % 3 == 0 ? kDir : 0) | r});
    entries.insert(entries.begin() + 13, Entry{0, 64, 5});
    entries.push_back(Entry{7, 2, 1});
    // Options 0: only $Boot and $MFT move to the front.
    std::vector<uint32_t> got = Sorted(entries, 0);
    ASSERT_EQ(got.size(), entries.size());
    EXPECT_EQ(got[0], 7u);
    EXPECT_EQ(got[1], 0u);
    // 0x30: every directory before every file, in both 8-item and longer
    // ranges.
    for (size_t n : {size_t{8}, size_t{9}, entries.size()}) {
        std::vector<Entry> part(entries.end() - ptrdiff_t(n), entries.end());
        got = Sorted(part, 0x30);
        size_t i = 0;
        if (got[i] == 7)
            ++i;
        if (i < got.size() && got[i] == 0)
            ++i;
        bool files = false;
        for (; i < got.size(); ++i) {
            const bool dir = got[i] % 3 == 0;
            EXPECT_FALSE(dir && files) << "directory " << got[i] << " after a file, n=" << n;
            files = files || !dir;
        }
    }
    // 4: by size, ascending, after $Boot and $MFT.
    got = Sorted(entries, 4);
    for (size_t i = 3; i < got.size(); ++i)
        EXPECT_LT(got[i], got[i - 1]) << "sizes fall as records rise";
}

// ---------------------------------------------------------------------------
// Whole runs

class FixedTime final : public api::ITime {
public:
    int64_t Time() override { return 132000000000000000LL + 10000000LL * ticks++; }
    int32_t GetBias() override { return 0; }
    void Destroy() override {}
    int64_t ticks = 0;
};

std::string Vozdfs() {
    return Quote(VOZDFS_PATH);
}

std::string Sha(const std::string& command) {
    std::string out;
    RunShellStdout(command + " | sha256sum", &out);
    return out.substr(0, 64);
}

std::string ImageSha(const std::string& image) {
    return Sha("cat " + Quote(image));
}

std::string FileSha(const std::string& image, const std::string& path) {
    return Sha("ntfscat -f " + Quote(image) + " " + Quote(path) + " 2>/dev/null");
}

// A volume with files grown in turns (each in many pieces), a large folder
// made while they grow (its records and $MFT's growth land between them),
// some files removed to leave holes and a few written again.
struct Volume {
    std::string image;
    std::vector<std::string> files;  // the fragmented ones
    std::map<std::string, std::string> sums;
    std::string listing;
};

bool WriteHost(const std::string& path, size_t bytes, uint32_t seed) {
    return plat::testing::WriteFile(path, ntfs_write_kit::Random(bytes, seed));
}

// What `vozdfs write` does, a mount for each write, without starting it:
// the file system sees the same mounts and writes.
bool WriteAt(const std::string& image, const std::string& path, uint64_t offset,
             const std::string& data, std::string* why) {
    ntfs_write_kit::ApiVolume v(image);
    Result r = v.result;
    if (r == 0)
        r = v.Write(path, offset, data);
    if (r == 0 && v.volume != nullptr)
        r = VOZDCloseVolume(v.volume);
    v.volume = nullptr;
    if (r == 0)
        return true;
    *why = "write " + path + " at " + std::to_string(offset) + ": " + std::to_string(r);
    return false;
}

bool Build(const TempDir& dir, const std::string& name, uint64_t bytes, int files, int rounds,
           int folder, Volume* v, std::string* why, size_t pieceBytes = 20000, int removed = 2) {
    v->image = dir / (name + ".img");
    ntfs_test::ImageSpec spec;
    spec.bytes = bytes;
    if (!ntfs_test::MakeNtfsImage(v->image, spec, why))
        return false;
    const std::string host = dir / (name + "-host");
    auto run = [&](const std::string& command) {
        if (RunShell(command, why) == 0)
            return true;
        *why = command + ": " + *why;
        return false;
    };
    if (!run("rm -rf " + Quote(host) + " && mkdir -p " + Quote(host + "/grow") + " " +
             Quote(host + "/many")))
        return false;
    for (int i = 0; i < files; ++i)
        if (!WriteHost(host + "/grow/f" + std::to_string(i), 3000 + 17 * size_t(i), 10 + i))
            return false;
    for (int i = 0; i < folder; ++i)
        if (!WriteHost(host + "/many/n" + std::to_string(i), 40 + size_t(i % 300), 5000 + i))
            return false;
    if (!run(Vozdfs() + " mkdir " + Quote(v->image) + " /grow") ||
        !run(Vozdfs() + " put " + Quote(v->image) + " " + Quote(host + "/grow") + " /grow"))
        return false;
    std::vector<uint64_t> sizes(static_cast<size_t>(files));
    for (int i = 0; i < files; ++i)
        sizes[size_t(i)] = 3000 + 17 * uint64_t(i);
    for (int round = 0; round < rounds; ++round) {
        for (int i = 0; i < files; ++i) {
            const size_t add = pieceBytes + 4096 * size_t((i + round) % 5);
            const std::string path = "/grow/f" + std::to_string(i);
            if (!WriteAt(v->image, path, sizes[size_t(i)],
                         ntfs_write_kit::Random(add, 100 * round + i), why))
                return false;
            sizes[size_t(i)] += add;
        }
        if (round == rounds / 2 && folder != 0 &&
            (!run(Vozdfs() + " mkdir " + Quote(v->image) + " /many") ||
             !run(Vozdfs() + " put " + Quote(v->image) + " " + Quote(host + "/many") + " /many")))
            return false;
    }
    // Holes: every third file goes.
    for (int i = 0; i < files; ++i) {
        const std::string path = "/grow/f" + std::to_string(i);
        if (i % 3 == removed) {
            if (!run(Vozdfs() + " rm " + Quote(v->image) + " " + path))
                return false;
        } else {
            v->files.push_back(path);
        }
    }
    RunShell("rm -rf " + Quote(host));
    for (const std::string& f : v->files)
        v->sums[f] = FileSha(v->image, f);
    for (int i = 0; i < folder; i += 97) {
        const std::string f = "/many/n" + std::to_string(i);
        v->sums[f] = FileSha(v->image, f);
    }
    v->listing = Sha("ntfsls -R -f " + Quote(v->image) + " 2>/dev/null | sort");
    std::string out;
    if (RunShell("ntfsresize -f --info " + Quote(v->image), &out) != 0) {
        *why = "fixture not clean: " + out;
        return false;
    }
    return true;
}

// Record numbers of the names in a folder.
std::map<std::string, uint32_t> Numbers(const std::string& image, const std::string& folder) {
    std::string out;
    RunShellStdout("ntfsls -i -f -p " + Quote(folder) + " " + Quote(image) + " 2>/dev/null", &out);
    std::map<std::string, uint32_t> m;
    size_t at = 0;
    while (at < out.size()) {
        const size_t nl = out.find('\n', at);
        const std::string line =
            out.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        at = nl == std::string::npos ? out.size() : nl + 1;
        char name[512] = {};
        unsigned number = 0;
        if (std::sscanf(line.c_str(), "%u %511s", &number, name) == 2)
            m[folder + "/" + name] = number;
    }
    return m;
}

// Pieces of the file's unnamed data, by ntfsinfo.
size_t DataFragments(const std::string& image, uint32_t number) {
    std::vector<ntfs_test::ToolAttr> attrs;
    if (!ntfs_test::NtfsInfoRuns(image, number, &attrs))
        return 0;
    size_t pieces = 0;
    int64_t next = -2;
    for (const auto& a : attrs) {
        if (a.type != 0x80 || !a.nonResident || !a.name.empty())
            continue;
        for (const auto& r : a.runs) {
            if (r.lcn < 0)
                continue;
            if (r.lcn != next)
                ++pieces;
            next = r.lcn + int64_t(r.length);
        }
    }
    return pieces;
}

// A sink that asks to stop at the first cancel poll once the device has
// taken `afterWrites` writes (the polls that clear the request are the
// engine's own), and answers its questions from a script.
class StopSink final : public api::IMessage {
public:
    StopSink(const ntfs_test::FileDevice* dev, uint64_t afterWrites)
        : m_dev(dev), m_after(afterWrites) {}
    int32_t OpenBar(const char*, ...) override { return 0; }
    int32_t CloseBar() override { return 0; }
    int32_t NewProgress(uint32_t, const uint64_t&, const char* format, ...) override {
        m_onDisk = m_onDisk || std::strcmp(format, "Defragging NTFS on disk...") == 0;
        return 0;
    }
    uint64_t GetMax() override { return 0; }
    int32_t SetPos(const uint64_t&) override { return 0; }
    uint64_t GetPos() override { return 0; }
    int32_t StepIt(const uint64_t&) override { return 0; }
    uint32_t GetPercent() override { return 0; }
    int32_t SetDataRate(const uint64_t&, uint32_t, uint32_t) override { return 0; }
    int32_t PutMessage(uint32_t kind, const char* format, ...) override {
        char text[1024];
        va_list ap;
        va_start(ap, format);
        std::vsnprintf(text, sizeof text, format, ap);
        va_end(ap);
        if (kind == 1)
            events.push_back(std::string("notice: ") + text);
        return 0;
    }
    int32_t MessageBox(uint32_t, const char* format, ...) override {
        char text[1024];
        va_list ap;
        va_start(ap, format);
        std::vsnprintf(text, sizeof text, format, ap);
        va_end(ap);
        boxes.emplace_back(text);
        events.push_back(std::string("box: ") + text);
        if (answers.empty())
            return 0;
        const int32_t a = answers.front();
        answers.erase(answers.begin());
        return a;
    }
    int32_t SyncRequest(uint32_t code, void* record) override {
        if (code != 0 && code == refuseCode) {
            requests.emplace_back(code, 0);
            return 0;
        }
        if (code == kDefragRequestMove && record != nullptr) {
            VOZD_DEFRAG_MOVE move;
            std::memcpy(&move, record, sizeof move);
            moves.push_back(move);
            moveWrites.push_back(m_dev->writes);
        } else {
            requests.emplace_back(code, reinterpret_cast<uintptr_t>(record));
            requestWrites.push_back(m_dev->writes);
        }
        return 1;
    }
    bool IsBreak(bool clear) override {
        if (!clear)
            return false;
        // The entry's own poll clears what came before.
        if (polls++ == 0)
            return false;
        if (breakOnDisk)
            return m_onDisk;
        if (m_fired || m_dev->writes < m_after)
            return false;
        m_fired = true;
        return true;
    }
    void Destroy() override {}
    std::vector<std::string> boxes;
    std::vector<int32_t> answers;
    std::vector<VOZD_DEFRAG_MOVE> moves;
    std::vector<std::pair<uint32_t, uintptr_t>> requests;
    // The device's writes when each move notice and each other request came.
    std::vector<uint64_t> moveWrites;
    std::vector<uint64_t> requestWrites;
    // Notices and boxes in the order they came.
    std::vector<std::string> events;
    uint64_t polls = 0;
    // Every poll of the pass on disk asks to stop.
    bool breakOnDisk = false;
    // A request code answered 0.
    uint32_t refuseCode = 0;

private:
    const ntfs_test::FileDevice* m_dev;
    uint64_t m_after;
    bool m_fired = false;
    bool m_onDisk = false;
};

struct RunResult {
    Result result = 0;
    uint32_t returned = 0;
    VOZD_DEFRAG_REPORT header{};
};

class NtfsDefrag : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!plat::testing::HaveTool("mkntfs") || !plat::testing::HaveTool("ntfscat"))
            return;
        dir_ = new TempDir();
        big_ = new Volume();
        small_ = new Volume();
        std::string why;
        built_ = Build(*dir_, "big", 20 * kMiB, 24, 8, 3000, big_, &why) &&
                 Build(*dir_, "small", 16 * kMiB, 8, 6, 0, small_, &why);
        if (!built_)
            why_ = why;
    }
    static void TearDownTestSuite() {
        delete big_;
        delete small_;
        delete dir_;
        big_ = small_ = nullptr;
        dir_ = nullptr;
    }
    void SetUp() override {
        for (const char* tool :
             {"mkntfs", "ntfscat", "ntfsinfo", "ntfsls", "ntfsfix", "ntfsresize"})
            ORV_NTFS_TOOL(tool);
        ASSERT_TRUE(built_) << why_;
    }

    static std::string Fresh(const Volume& v, const std::string& name) {
        const std::string work = *dir_ / name;
        EXPECT_EQ(0, RunShell("cp --sparse=always " + Quote(v.image) + " " + Quote(work)));
        return work;
    }

    // The first engine over the image; the request asks for it as the
    // dispatcher would be asked.
    static RunResult Defrag(ntfs_test::FileDevice& dev, api::IMessage* sink,
                            uint32_t reportSize = sizeof(VOZD_DEFRAG_REPORT), uint64_t flags = 0,
                            uint64_t moveCode = 0, uint64_t breakCode = 0, uint64_t badCode = 0) {
        testing_services::EngineServices env;
        FixedTime clock;
        VOZD_FS_DEFRAG request{};
        request.size = sizeof(request);
        request.flags = kDefragUseFirst | flags;
        request.listLimit = 10;
        request.moveCode = moveCode;
        request.breakCode = breakCode;
        request.badCode = badCode;
        RunResult out;
        std::vector<uint8_t> report(reportSize + 64, 0xEE);
        out.result = FullNtfsDefrag(env.mm, &dev, env.strings, &clock, sink, &request,
                                    reinterpret_cast<VOZD_DEFRAG_REPORT*>(report.data()),
                                    reportSize, &out.returned, nullptr);
        std::memcpy(&out.header, report.data(), sizeof(out.header));
        // Nothing past the given size.
        for (size_t i = reportSize; i < report.size(); ++i)
            EXPECT_EQ(report[i], 0xEE) << i;
        return out;
    }

    static void ExpectFilesKept(const Volume& v, const std::string& image, bool listing = true) {
        for (const auto& [path, sum] : v.sums)
            EXPECT_EQ(sum, FileSha(image, path)) << path;
        if (listing) {
            EXPECT_EQ(v.listing, Sha("ntfsls -R -f " + Quote(image) + " 2>/dev/null | sort"));
        }
    }

    static void ExpectToolsClean(const std::string& image) {
        std::string out;
        EXPECT_EQ(0, RunShell("ntfsfix -n " + Quote(image), &out)) << out;
        EXPECT_EQ(0, RunShell("ntfsresize -f --info " + Quote(image), &out)) << out;
        EXPECT_EQ(std::string::npos, out.find("accounting")) << out;
        EXPECT_EQ(0, RunShell(Vozdfs() + " check " + Quote(image), &out)) << out;
    }

    // The run cut after its k-th write: every file as it was, the tools
    // clean after the journal's replay, the check clean after its repair.
    template <class Run>
    static void ExpectCutSound(const Volume& v, uint64_t k, Run run) {
        const std::string work = Fresh(v, "cut.img");
        {
            ntfs_test::FileDevice dev(work);
            ASSERT_TRUE(dev.ok());
            dev.writeLimit = k;
            run(dev);
        }
        {
            ntfs_write_kit::ApiVolume replay(work);
            ASSERT_EQ(0u, replay.result);
            replay.Close();
        }
        ExpectFilesKept(v, work);
        std::string out;
        EXPECT_EQ(0, RunShell("ntfsresize -f --info " + Quote(work), &out)) << out;
        const int fixed = ntfs_test::CheckImage(work, true, &out);
        EXPECT_TRUE(fixed == 0 || fixed == 1) << out;
        EXPECT_EQ(0, ntfs_test::CheckImage(work, false, &out)) << out;
        ExpectFilesKept(v, work);
    }

    static TempDir* dir_;
    static Volume* big_;
    static Volume* small_;
    static bool built_;
    static std::string why_;
};

TempDir* NtfsDefrag::dir_ = nullptr;
Volume* NtfsDefrag::big_ = nullptr;
Volume* NtfsDefrag::small_ = nullptr;
bool NtfsDefrag::built_ = false;
std::string NtfsDefrag::why_;

// The memory manager, device, string manager and time are needed.
TEST(NtfsDefragEntry, MissingArgumentsRefused) {
    testing_services::EngineServices env;
    FixedTime clock;
    ntfs_test::FileDevice dev("/nonexistent/ntdefrag.img");
    uint32_t returned = 77;
    EXPECT_EQ(FullNtfsDefrag(nullptr, &dev, env.strings, &clock, nullptr, nullptr, nullptr, 0,
                             &returned, nullptr),
              api::kErrInvalid);
    EXPECT_EQ(FullNtfsDefrag(env.mm, nullptr, env.strings, &clock, nullptr, nullptr, nullptr, 0,
                             &returned, nullptr),
              api::kErrInvalid);
    EXPECT_EQ(FullNtfsDefrag(env.mm, &dev, nullptr, &clock, nullptr, nullptr, nullptr, 0, &returned,
                             nullptr),
              api::kErrInvalid);
    EXPECT_EQ(FullNtfsDefrag(env.mm, &dev, env.strings, nullptr, nullptr, nullptr, nullptr, 0,
                             &returned, nullptr),
              api::kErrInvalid);
    EXPECT_EQ(returned, 77u);
}

TEST_F(NtfsDefrag, FragmentedVolumeEndsInOnePiecePerFile) {
    const std::string work = Fresh(*big_, "whole.img");
    const std::map<std::string, uint32_t> numbers = Numbers(work, "/grow");
    size_t before = 0;
    for (const std::string& f : big_->files)
        before += DataFragments(work, numbers.at(f)) > 1 ? 1 : 0;
    ASSERT_GT(before, big_->files.size() / 2) << "the fixture is not fragmented";
    ntfs_test::ScriptedMessage sink;
    RunResult run;
    {
        ntfs_test::FileDevice dev(work);
        ASSERT_TRUE(dev.ok());
        run = Defrag(dev, &sink);
    }
    ASSERT_EQ(run.result, 0u);
    // A buffer of exactly the header gets the header alone.
    EXPECT_EQ(run.returned, sizeof(VOZD_DEFRAG_REPORT));
    // The header's geometry and $MFT's allocation as ntfsinfo sees them.
    std::string info;
    ASSERT_EQ(0, RunShellStdout("ntfsinfo -m -f " + Quote(work) + " 2>/dev/null", &info));
    auto number = [&](const std::string& key) {
        const size_t at = info.find(key);
        return at == std::string::npos ? ~uint64_t{0}
                                       : std::strtoull(info.c_str() + at + key.size(), nullptr, 10);
    };
    EXPECT_EQ(run.header.clusterSize, number("Cluster Size:"));
    EXPECT_EQ(run.header.volumeBytes, number("Volume Size in Clusters:") * 4096);
    EXPECT_EQ(run.header.defragValue, number("Allocated clusters") * 4096);
    // The folder outgrew the MFT zone, yet $MFT ends in one piece too.
    EXPECT_EQ(run.header.defragWord2, 1u);
    EXPECT_GE(run.header.elapsedSeconds, 1u);
    for (const std::string& f : big_->files)
        EXPECT_EQ(DataFragments(work, numbers.at(f)), 1u) << f;
    ExpectFilesKept(*big_, work);
    ExpectToolsClean(work);

    // Once more: nothing to do, nothing written.
    const std::string sum = ImageSha(work);
    ntfs_test::ScriptedMessage again;
    {
        ntfs_test::FileDevice dev(work);
        ASSERT_TRUE(dev.ok());
        run = Defrag(dev, &again);
        EXPECT_EQ(dev.writes, 0u);
    }
    EXPECT_EQ(run.result, 0u);
    EXPECT_NE(std::find(again.boxes.begin(), again.boxes.end(), "Volume is already defragged!"),
              again.boxes.end());
    EXPECT_EQ(sum, ImageSha(work));
}

// Two thirds full: what stands in a file's way still finds room, in the
// file's own later room when there is no other.
TEST_F(NtfsDefrag, NearlyFullVolume) {
    Volume full;
    std::string why;
    ASSERT_TRUE(Build(*dir_, "full", 16 * kMiB, 4, 15, 0, &full, &why, 196000, 1)) << why;
    {
        ntfs_test::FileDevice dev(full.image);
        ASSERT_TRUE(dev.ok());
        ntfs_test::ScriptedMessage sink;
        ASSERT_EQ(Defrag(dev, &sink).result, 0u);
    }
    const std::map<std::string, uint32_t> numbers = Numbers(full.image, "/grow");
    for (const std::string& f : full.files)
        EXPECT_EQ(DataFragments(full.image, numbers.at(f)), 1u) << f;
    ExpectFilesKept(full, full.image);
    ExpectToolsClean(full.image);
}

// A safeboot file: the question comes twice; Yes to either stops before
// anything is written, No to both goes on. With bit 30 every file moved
// is named.
TEST_F(NtfsDefrag, SafebootQuestionAndNamedFiles) {
    struct Case {
        std::vector<int32_t> answers;
        Result want;
        size_t boxes;
    };
    const Case cases[] = {
        {{7, 7}, 0, 2}, {{6}, api::kErrCancelled, 1}, {{7, 6}, api::kErrCancelled, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE("answers " + std::to_string(c.answers.size()));
        const std::string work = Fresh(*small_, "safeboot.img");
        ASSERT_TRUE(ntfs_test::NtfsCopyIn(work, "SAFEBOOT.SYS", 5000, 9));
        const std::string sum = ImageSha(work);
        ntfs_test::ScriptedMessage sink;
        sink.answers.assign(c.answers.begin(), c.answers.end());
        {
            ntfs_test::FileDevice dev(work);
            ASSERT_TRUE(dev.ok());
            EXPECT_EQ(Defrag(dev, &sink, sizeof(VOZD_DEFRAG_REPORT), 0x40000000).result, c.want);
        }
        size_t asked = 0;
        for (const std::string& box : sink.boxes)
            asked += box.rfind("1 safeboot file(s) found.\n", 0) == 0 ? 1 : 0;
        EXPECT_EQ(asked, c.boxes);
        bool named = false;
        for (const auto& [kind, text] : sink.messages)
            named = named || (kind == 2 && text == "f0");
        if (c.want == 0) {
            EXPECT_TRUE(named);
            ExpectFilesKept(*small_, work, false);
        } else {
            EXPECT_FALSE(named);
            EXPECT_EQ(sum, ImageSha(work));
        }
    }
}

// The dispatcher with byte 11 = 0x20 runs this engine (the layout is the
// one it makes when called itself), and a report buffer of exactly the
// header gets the header alone.
TEST_F(NtfsDefrag, DispatcherPicksTheFirstEngineByRequest) {
    const std::string direct = Fresh(*small_, "direct.img");
    const std::string dispatched = Fresh(*small_, "dispatched.img");
    {
        ntfs_test::FileDevice dev(direct);
        ASSERT_TRUE(dev.ok());
        ASSERT_EQ(Defrag(dev, nullptr).result, 0u);
    }
    {
        ntfs_test::FileDevice dev(dispatched);
        ASSERT_TRUE(dev.ok());
        testing_services::EngineServices env;
        FixedTime clock;
        VOZD_FS_DEFRAG request{};
        request.size = sizeof(request);
        request.flags = kDefragUseFirst;
        request.listLimit = 10;
        std::vector<uint8_t> report(sizeof(VOZD_DEFRAG_REPORT) + 16, 0xEE);
        uint32_t returned = 0;
        ASSERT_EQ(DefragFs(kFsNtfs, env.mm, &dev, env.strings, &clock, nullptr, &request,
                           reinterpret_cast<VOZD_DEFRAG_REPORT*>(report.data()),
                           sizeof(VOZD_DEFRAG_REPORT), &returned, nullptr),
                  0u);
        EXPECT_EQ(returned, sizeof(VOZD_DEFRAG_REPORT));
        VOZD_DEFRAG_REPORT header;
        std::memcpy(&header, report.data(), sizeof header);
        EXPECT_EQ(header.clusterSize, 4096u);
        // At most one file keeps pieces, no directory does.
        EXPECT_LE(header.defragCounts[1], 1u) << "fragmented files left";
        EXPECT_EQ(header.defragCounts[3], 0u) << "fragmented directories left";
        EXPECT_EQ(report[sizeof(VOZD_DEFRAG_REPORT)], 0xEE);
    }
    const std::map<std::string, uint32_t> a = Numbers(direct, "/grow");
    const std::map<std::string, uint32_t> b = Numbers(dispatched, "/grow");
    for (const std::string& f : small_->files) {
        std::vector<ntfs_test::ToolAttr> x, y;
        ASSERT_TRUE(ntfs_test::NtfsInfoRuns(direct, a.at(f), &x));
        ASSERT_TRUE(ntfs_test::NtfsInfoRuns(dispatched, b.at(f), &y));
        ASSERT_EQ(x.size(), y.size()) << f;
        for (size_t i = 0; i < x.size(); ++i)
            EXPECT_EQ(x[i].runs, y[i].runs) << f;
    }
    ExpectFilesKept(*small_, dispatched);
}

// Move notices tell each piece before it moves; the cancel control is
// turned off for the moves, on again once $MFT is in place, and after
// the pass.
TEST_F(NtfsDefrag, MoveNoticesAndCancelControl) {
    const std::string work = Fresh(*small_, "notices.img");
    ntfs_test::FileDevice dev(work);
    ASSERT_TRUE(dev.ok());
    StopSink sink(&dev, ~uint64_t{0});
    constexpr uint32_t kBreakCode = 0x4B52425A;
    ASSERT_EQ(
        Defrag(dev, &sink, sizeof(VOZD_DEFRAG_REPORT), 0, kDefragRequestMove, kBreakCode).result,
        0u);
    ASSERT_FALSE(sink.moves.empty());
    uint64_t clusters = 0;
    for (const VOZD_DEFRAG_MOVE& m : sink.moves) {
        EXPECT_EQ(m.kind, kDefragMoveDone);
        EXPECT_NE(m.source, m.destination);
        EXPECT_NE(m.count, 0u);
        EXPECT_EQ(m.bitmap, nullptr);
        clusters += m.count;
    }
    EXPECT_GE(clusters, 8u);
    std::vector<uintptr_t> toggles;
    for (const auto& [code, value] : sink.requests)
        if (code == kBreakCode)
            toggles.push_back(value);
    EXPECT_EQ(toggles, (std::vector<uintptr_t>{1, 0, 1, 1}));
}

// A stop asked for while the plan is made ends the run at once, without a
// question, with nothing written.
TEST_F(NtfsDefrag, BreakInTheMemoryPassWritesNothing) {
    const std::string work = Fresh(*small_, "break.img");
    const std::string sum = ImageSha(work);
    {
        ntfs_test::FileDevice dev(work);
        ASSERT_TRUE(dev.ok());
        StopSink sink(&dev, 0);
        EXPECT_EQ(Defrag(dev, &sink).result, api::kErrCancelled);
        EXPECT_TRUE(sink.boxes.empty());
        EXPECT_EQ(dev.writes, 0u);
    }
    EXPECT_EQ(sum, ImageSha(work));
}

// A stop confirmed on disk ends with every move so far written and every
// file whole; a stop declined goes on to the end.
TEST_F(NtfsDefrag, StopInTheDiskPass) {
    for (const int answer : {6, 7}) {
        SCOPED_TRACE("answer " + std::to_string(answer));
        const std::string work = Fresh(*small_, "stop.img");
        uint64_t writes = 0;
        {
            ntfs_test::FileDevice dev(work);
            ASSERT_TRUE(dev.ok());
            StopSink sink(&dev, 20);
            sink.answers.push_back(answer);
            EXPECT_EQ(Defrag(dev, &sink).result, 0u);
            ASSERT_EQ(sink.boxes.size(), 1u);
            EXPECT_EQ(sink.boxes[0], "Do you really want to stop defragmentation?");
            writes = dev.writes;
        }
        ExpectFilesKept(*small_, work);
        ExpectToolsClean(work);
        const std::map<std::string, uint32_t> numbers = Numbers(work, "/grow");
        size_t whole = 0;
        for (const std::string& f : small_->files)
            whole += DataFragments(work, numbers.at(f)) == 1 ? 1 : 0;
        if (answer == 6)
            EXPECT_LT(whole, small_->files.size()) << writes;
        else
            EXPECT_EQ(whole, small_->files.size());
    }
}

// A stop confirmed between any two pieces: what moved is in its owner and
// what did not keeps its place, so every file is whole and the tools find
// nothing to mend. A stop before $MFT's turn would only be told to wait.
TEST_F(NtfsDefrag, StopBetweenPiecesAtAnyPoint) {
    for (const uint64_t after : {1, 6, 30, 75, 150, 400}) {
        SCOPED_TRACE("stop after write " + std::to_string(after));
        const std::string work = Fresh(*small_, "stopat.img");
        {
            ntfs_test::FileDevice dev(work);
            ASSERT_TRUE(dev.ok());
            StopSink sink(&dev, after);
            sink.answers.push_back(6);
            EXPECT_EQ(Defrag(dev, &sink).result, 0u);
            EXPECT_LE(sink.boxes.size(), 1u);
        }
        ExpectFilesKept(*small_, work);
        ExpectToolsClean(work);
        if (HasFailure())
            return;
    }
}

// A cut after the k-th write: every file as it was, the tools clean after
// the journal's replay, the check clean after its repair.
TEST_F(NtfsDefrag, CutAfterEachWrite) {
    uint64_t total = 0;
    {
        const std::string work = Fresh(*small_, "count.img");
        ntfs_test::FileDevice dev(work);
        ASSERT_TRUE(dev.ok());
        ntfs_test::ScriptedMessage sink;
        ASSERT_EQ(Defrag(dev, &sink).result, 0u);
        total = dev.writes;
    }
    ASSERT_GT(total, 0u);
    std::vector<uint64_t> ks;
    for (uint64_t k = 0; k < total; ++k)
        if (k < 50 || k + 50 >= total || k % std::max<uint64_t>(1, total / 60) == 0)
            ks.push_back(k);
    for (uint64_t k : ks) {
        SCOPED_TRACE("cut after write " + std::to_string(k) + " of " + std::to_string(total));
        ExpectCutSound(*small_, k, [](ntfs_test::FileDevice& dev) {
            ntfs_test::ScriptedMessage sink;
            (void)Defrag(dev, &sink);
        });
        if (HasFailure())
            return;
    }
    std::printf("%zu cut points of %llu writes\n", ks.size(),
                static_cast<unsigned long long>(total));
}

// ---------------------------------------------------------------------------
// The volume's own files and bad clusters

uint64_t Load64At(const std::string& image, uint64_t offset) {
    uint64_t value = ~uint64_t{0};
    FILE* f = std::fopen(image.c_str(), "rb");
    if (f == nullptr)
        return value;
    if (::fseeko(f, off_t(offset), SEEK_SET) != 0 || std::fread(&value, 8, 1, f) != 1)
        value = ~uint64_t{0};
    std::fclose(f);
    return value;
}

uint64_t ImageBytes(const std::string& image) {
    struct stat st {};
    return ::stat(image.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

// The allocated pieces of the non-resident attributes of one type (every
// segment), neighbours merged.
std::vector<std::pair<int64_t, uint64_t>> Pieces(const std::string& image, uint32_t record,
                                                 uint32_t type) {
    std::vector<ntfs_test::ToolAttr> attrs;
    std::vector<std::pair<int64_t, uint64_t>> out;
    if (!ntfs_test::NtfsInfoRuns(image, record, &attrs))
        return out;
    for (const auto& a : attrs) {
        if (a.type != type || !a.nonResident)
            continue;
        for (const auto& r : a.runs) {
            if (r.lcn < 0)
                continue;
            if (!out.empty() && out.back().first + int64_t(out.back().second) == r.lcn)
                out.back().second += r.length;
            else
                out.emplace_back(r.lcn, r.length);
        }
    }
    return out;
}

// Marks free clusters bad as a disk's bad blocks would have them: in
// $BadClus:$Bad (mapped to themselves) and used in $Bitmap.
bool MarkBad(const std::string& image, const std::vector<uint32_t>& clusters) {
    testing_services::EngineServices env;
    ntfs_test::MountedVolume m(env, image);
    if (m.result != 0 || clusters.empty())
        return false;
    CFileSystemNtfs* vol = m.vol;
    std::vector<uint32_t> sorted = clusters;
    std::sort(sorted.begin(), sorted.end());
    Result r = 0;
    CAutoFileMFTRecord rec(LoadRecord(vol, 8, &r));
    CAttribute* bad = vol->m_BadData;
    if (rec.Get() == nullptr || bad == nullptr || bad->Runs() == nullptr)
        return false;
    // A volume without bad clusters keeps no runs in memory: the stream
    // is one hole as long as the volume.
    if (bad->Runs()->Count() == 0 && !bad->Runs()->AddEntry(0, kLcnHole, vol->m_TotalClusters))
        return false;
    for (size_t i = 0; i < sorted.size();) {
        size_t j = i + 1;
        while (j < sorted.size() && sorted[j] == sorted[j - 1] + 1)
            ++j;
        const uint32_t first = sorted[i], count = uint32_t(j - i);
        if (!vol->m_ClusterBitmap->IsFree(first, count) ||
            vol->m_ClusterBitmap->MarkAsUsed(first, count) != 0 ||
            !bad->Runs()->AddEntry(first, first, count) || !bad->UpdateChanged(first, count))
            return false;
        i = j;
    }
    bad->MarkChanged();
    r = bad->UpdateInFile(rec.Get());
    if (r == 0)
        r = vol->Flush(false);
    return r == 0;
}

// Free clusters of the image as our driver sees them, from `first` on.
std::vector<uint32_t> FreeClusters(const std::string& image, uint32_t first) {
    testing_services::EngineServices env;
    ntfs_test::MountedVolume m(env, image, true);
    std::vector<uint32_t> out;
    if (m.result != 0)
        return out;
    for (uint32_t c = first; c < m.vol->m_TotalClusters; ++c)
        if (m.vol->m_ClusterBitmap->IsFree(c, 1))
            out.push_back(c);
    return out;
}

// The first engine over the image, with the order of its layout.
Result RunEngine(ntfs_test::FileDevice& dev, api::IMessage* sink, std::vector<uint32_t>* order) {
    testing_services::EngineServices env;
    FixedTime clock;
    VOZD_FS_DEFRAG request{};
    request.size = sizeof(request);
    request.flags = kDefragUseFirst;
    auto* engine = new (env.mm) CNtfsDefrag(env.mm, env.strings, &clock);
    if (engine == nullptr)
        return api::kErrNoMemory;
    Result r = engine->Init(&dev, sink, &request);
    if (r == 0)
        r = engine->DoDefrag();
    *order = engine->Order();
    engine->Destroy();
    return r;
}

// $MFT (data, then bitmap), $MFTMirr and $Bitmap move with the layout,
// each in one piece, $MFT right after $Boot; both boot sectors name the
// new places of $MFT and $MFTMirr.
TEST_F(NtfsDefrag, VolumeFilesMoveWithTheLayout) {
    const std::string work = Fresh(*small_, "meta.img");
    const auto mftBefore = Pieces(work, 0, 0x80);
    const auto mirrorBefore = Pieces(work, 1, 0x80);
    const auto bitmapBefore = Pieces(work, 6, 0x80);
    ASSERT_FALSE(mftBefore.empty());
    ASSERT_NE(mftBefore[0].first, 2) << "mkntfs put $MFT right after $Boot";
    std::vector<uint32_t> order;
    {
        ntfs_test::FileDevice dev(work);
        ASSERT_TRUE(dev.ok());
        ntfs_test::ScriptedMessage sink;
        ASSERT_EQ(RunEngine(dev, &sink, &order), 0u);
    }
    const auto mft = Pieces(work, 0, 0x80);
    const auto mftBitmap = Pieces(work, 0, 0xB0);
    const auto mirror = Pieces(work, 1, 0x80);
    const auto bitmap = Pieces(work, 6, 0x80);
    ASSERT_EQ(mft.size(), 1u);
    ASSERT_EQ(mftBitmap.size(), 1u);
    ASSERT_EQ(mirror.size(), 1u);
    ASSERT_EQ(bitmap.size(), 1u);
    // $Boot holds 8 KiB: two clusters.
    EXPECT_EQ(mft[0].first, 2);
    EXPECT_EQ(mftBitmap[0].first, mft[0].first + int64_t(mft[0].second));
    EXPECT_NE(mirror[0].first, mirrorBefore.at(0).first);
    EXPECT_NE(bitmap[0].first, bitmapBefore.at(0).first);
    // In the order of the layout.
    auto rank = [&](uint32_t record) {
        return std::find(order.begin(), order.end(), record) - order.begin();
    };
    ASSERT_LT(size_t(rank(1)), order.size());
    ASSERT_LT(size_t(rank(6)), order.size());
    EXPECT_LT(rank(0), rank(1));
    EXPECT_LT(rank(0), rank(6));
    EXPECT_EQ(rank(1) < rank(6), mirror[0].first < bitmap[0].first);
    const uint64_t backup = ImageBytes(work) - 512;
    for (uint64_t at : {uint64_t{0}, backup}) {
        EXPECT_EQ(Load64At(work, at + 0x30), uint64_t(mft[0].first)) << at;
        EXPECT_EQ(Load64At(work, at + 0x38), uint64_t(mirror[0].first)) << at;
    }
    ExpectFilesKept(*small_, work);
    ExpectToolsClean(work);

    const std::string sum = ImageSha(work);
    ntfs_test::ScriptedMessage again;
    {
        ntfs_test::FileDevice dev(work);
        ASSERT_TRUE(dev.ok());
        EXPECT_EQ(Defrag(dev, &again).result, 0u);
        EXPECT_EQ(dev.writes, 0u);
    }
    EXPECT_NE(std::find(again.boxes.begin(), again.boxes.end(), "Volume is already defragged!"),
              again.boxes.end());
    // The tool says the same.
    std::string out;
    EXPECT_EQ(0, RunShell(Vozdfs() + " defrag --first " + Quote(work), &out)) << out;
    EXPECT_NE(out.find("Volume is already defragged!"), std::string::npos) << out;
    EXPECT_EQ(sum, ImageSha(work));
}

// A cut at every write while $MFT moves (up to the point the cancel
// control comes back) and while $MFTMirr and $Bitmap move.
TEST_F(NtfsDefrag, CutAtEveryWriteOfTheVolumeFiles) {
    constexpr uint32_t kBreakCode = 0x4B52425A;
    auto run = [&](ntfs_test::FileDevice& dev, StopSink& sink) {
        return Defrag(dev, &sink, sizeof(VOZD_DEFRAG_REPORT), 0, kDefragRequestMove, kBreakCode)
            .result;
    };
    const auto mirror = Pieces(small_->image, 1, 0x80);
    const auto bitmap = Pieces(small_->image, 6, 0x80);
    ASSERT_EQ(mirror.size(), 1u);
    ASSERT_EQ(bitmap.size(), 1u);
    std::vector<uint64_t> ks;
    uint64_t total = 0;
    {
        const std::string work = Fresh(*small_, "count.img");
        ntfs_test::FileDevice dev(work);
        ASSERT_TRUE(dev.ok());
        StopSink sink(&dev, ~uint64_t{0});
        ASSERT_EQ(run(dev, sink), 0u);
        total = dev.writes;
        // The cancel control comes back once $MFT is done (the third toggle).
        uint64_t mftDone = 0;
        int toggles = 0;
        for (size_t i = 0; i < sink.requests.size(); ++i)
            if (sink.requests[i].first == kBreakCode && ++toggles == 3)
                mftDone = sink.requestWrites[i];
        ASSERT_GT(mftDone, 0u);
        // $MFT slides down a few clusters a step, each step the same
        // writes: every write of the first steps (the first cluster and
        // the boot sectors move there), then a stride that meets every
        // write of a step's cycle.
        for (uint64_t k = 0; k <= mftDone; ++k)
            if (k <= 80 || k % 9 == 0 || k + 3 >= mftDone)
                ks.push_back(k);
        auto within = [](uint32_t c, const std::pair<int64_t, uint64_t>& p) {
            return int64_t(c) >= p.first && int64_t(c) < p.first + int64_t(p.second);
        };
        size_t windows = 0;
        for (size_t i = 0; i < sink.moves.size(); ++i) {
            if (!within(sink.moves[i].source, mirror[0]) &&
                !within(sink.moves[i].source, bitmap[0]))
                continue;
            ++windows;
            const uint64_t end = i + 1 < sink.moves.size() ? sink.moveWrites[i + 1] : total;
            for (uint64_t k = sink.moveWrites[i]; k <= end; ++k)
                ks.push_back(k);
        }
        EXPECT_GE(windows, 2u);
    }
    std::sort(ks.begin(), ks.end());
    ks.erase(std::unique(ks.begin(), ks.end()), ks.end());
    for (uint64_t k : ks) {
        SCOPED_TRACE("cut after write " + std::to_string(k) + " of " + std::to_string(total));
        ExpectCutSound(*small_, k, [&](ntfs_test::FileDevice& dev) {
            StopSink sink(&dev, ~uint64_t{0});
            (void)run(dev, sink);
        });
        if (HasFailure())
            return;
    }
    std::printf("%zu cut points of %llu writes\n", ks.size(),
                static_cast<unsigned long long>(total));
}

// ---------------------------------------------------------------------------
// Disposable special files

// pagefile.sys and hiberfil.sys in the root, grown in turns with folders
// made between them, over a volume of fragmented files. Their bytes are
// not zeros: vozdfs would leave blocks of zeros as holes, with no runs.
bool BuildSpecial(const TempDir& dir, const std::string& name, Volume* v, std::string* why) {
    if (!Build(dir, name, 16 * kMiB, 6, 4, 0, v, why))
        return false;
    const std::string host = dir / (name + "-root");
    auto run = [&](const std::string& command) {
        if (RunShell(command, why) == 0)
            return true;
        *why = command + ": " + *why;
        return false;
    };
    if (!run("rm -rf " + Quote(host) + " && mkdir -p " + Quote(host)) ||
        !plat::testing::WriteFile(host + "/pagefile.sys", std::string(4096, 'p')) ||
        !plat::testing::WriteFile(host + "/hiberfil.sys", std::string(4096, 'p')) ||
        !run(Vozdfs() + " put " + Quote(v->image) + " " + Quote(host) + " /"))
        return false;
    for (int round = 0; round < 4; ++round) {
        const std::string folder = "/d" + std::to_string(round);
        if (!run(Vozdfs() + " mkdir " + Quote(v->image) + " " + folder) ||
            !run(Vozdfs() + " put " + Quote(v->image) + " " + Quote(host) + " " + folder) ||
            !WriteAt(v->image, "/pagefile.sys", 4096 + 24576 * round, std::string(24576, 'p'),
                     why) ||
            !WriteAt(v->image, "/hiberfil.sys", 4096 + 24576 * round, std::string(24576, 'p'), why))
            return false;
    }
    RunShell("rm -rf " + Quote(host));
    v->listing = Sha("ntfsls -R -f " + Quote(v->image) + " 2>/dev/null | sort");
    std::string out;
    if (RunShell("ntfsresize -f --info " + Quote(v->image), &out) != 0) {
        *why = "fixture not clean: " + out;
        return false;
    }
    return true;
}

constexpr uint64_t kSpecialBytes = 4096 + 4 * 24576;
constexpr uint64_t kDisposable = 1;

// The unnamed data's runs and sizes of a file, by ntfsinfo.
struct DataRuns {
    std::vector<ntfs_test::ToolRun> runs;
    uint64_t clusters = 0;
};

DataRuns RunsOf(const std::string& image, uint32_t number) {
    DataRuns d;
    std::vector<ntfs_test::ToolAttr> attrs;
    if (!ntfs_test::NtfsInfoRuns(image, number, &attrs))
        return d;
    for (const auto& a : attrs)
        if (a.type == 0x80 && a.nonResident && a.name.empty())
            for (const auto& r : a.runs)
                if (r.lcn >= 0) {
                    d.runs.push_back(r);
                    d.clusters += r.length;
                }
    return d;
}

bool Within(const std::vector<ntfs_test::ToolRun>& runs, uint64_t first, uint64_t count) {
    for (const auto& r : runs)
        if (first < uint64_t(r.lcn) + r.length && uint64_t(r.lcn) < first + count)
            return true;
    return false;
}

uint64_t DataSize(const std::string& image, const std::string& path) {
    std::string out;
    RunShellStdout("ntfscat -f " + Quote(image) + " " + Quote(path) + " 2>/dev/null | wc -c", &out);
    return std::strtoull(out.c_str(), nullptr, 10);
}

// Request bit 0 set: the special files end in one run each at their full
// size, none of their clusters copied; clear: they are ordinary files,
// copied whole. Every other file keeps its contents either way.
TEST_F(NtfsDefrag, SpecialFilesDisposableOrCopied) {
    Volume v;
    std::string why;
    ASSERT_TRUE(BuildSpecial(*dir_, "special", &v, &why)) << why;
    const std::map<std::string, uint32_t> root = Numbers(v.image, "/");
    const uint32_t page = root.at("//pagefile.sys");
    const uint32_t hiber = root.at("//hiberfil.sys");
    const DataRuns oldPage = RunsOf(v.image, page);
    const DataRuns oldHiber = RunsOf(v.image, hiber);
    ASSERT_GT(oldPage.runs.size(), 1u);
    ASSERT_GT(oldHiber.runs.size(), 1u);
    const std::string pageSum = FileSha(v.image, "/pagefile.sys");
    const std::string hiberSum = FileSha(v.image, "/hiberfil.sys");
    for (const uint64_t flags : {kDisposable, uint64_t{0}}) {
        SCOPED_TRACE(flags != 0 ? "disposable" : "ordinary");
        const std::string work = Fresh(v, "special-run.img");
        ntfs_test::FileDevice dev(work);
        ASSERT_TRUE(dev.ok());
        StopSink sink(&dev, ~uint64_t{0});
        ASSERT_EQ(Defrag(dev, &sink, sizeof(VOZD_DEFRAG_REPORT), flags, kDefragRequestMove).result,
                  0u);
        const DataRuns newPage = RunsOf(work, page);
        const DataRuns newHiber = RunsOf(work, hiber);
        EXPECT_EQ(newPage.runs.size(), 1u);
        EXPECT_EQ(newHiber.runs.size(), 1u);
        EXPECT_EQ(newPage.clusters, oldPage.clusters);
        EXPECT_EQ(newHiber.clusters, oldHiber.clusters);
        EXPECT_EQ(DataSize(work, "/pagefile.sys"), kSpecialBytes);
        EXPECT_EQ(DataSize(work, "/hiberfil.sys"), kSpecialBytes);
        // A copy of their data into their new place would show as a move
        // from their old runs into their new ones.
        size_t copies = 0;
        for (const VOZD_DEFRAG_MOVE& m : sink.moves)
            copies += (Within(oldPage.runs, m.source, m.count) &&
                       Within(newPage.runs, m.destination, m.count)) ||
                              (Within(oldHiber.runs, m.source, m.count) &&
                               Within(newHiber.runs, m.destination, m.count))
                          ? 1
                          : 0;
        if (flags != 0) {
            EXPECT_EQ(copies, 0u);
        } else {
            EXPECT_GT(copies, 0u);
            EXPECT_EQ(pageSum, FileSha(work, "/pagefile.sys"));
            EXPECT_EQ(hiberSum, FileSha(work, "/hiberfil.sys"));
        }
        ExpectFilesKept(v, work);
        ExpectToolsClean(work);
    }
}

// A stop confirmed before the special files' turn (or after it): the
// ones not reached keep their clusters, every file is whole.
TEST_F(NtfsDefrag, StopWithSpecialFilesNotReached) {
    Volume v;
    std::string why;
    ASSERT_TRUE(BuildSpecial(*dir_, "special-stop", &v, &why)) << why;
    for (const uint64_t after : {1, 8, 20, 35}) {
        SCOPED_TRACE("stop after write " + std::to_string(after));
        const std::string work = Fresh(v, "special-stopped.img");
        {
            ntfs_test::FileDevice dev(work);
            ASSERT_TRUE(dev.ok());
            StopSink sink(&dev, after);
            sink.answers.push_back(6);
            EXPECT_EQ(Defrag(dev, &sink, sizeof(VOZD_DEFRAG_REPORT), kDisposable).result, 0u);
        }
        ExpectFilesKept(v, work);
        EXPECT_EQ(DataSize(work, "/pagefile.sys"), kSpecialBytes);
        EXPECT_EQ(DataSize(work, "/hiberfil.sys"), kSpecialBytes);
        ExpectToolsClean(work);
        if (HasFailure())
            return;
    }
}

// The run that discards the special files, cut after its k-th write: the
// other files as they were, the special files whole in size, the tools
// clean after the replay.
TEST_F(NtfsDefrag, SpecialFilesCutAfterEachWrite) {
    Volume v;
    std::string why;
    ASSERT_TRUE(BuildSpecial(*dir_, "special-sweep", &v, &why)) << why;
    uint64_t total = 0;
    {
        const std::string work = Fresh(v, "special-count.img");
        ntfs_test::FileDevice dev(work);
        ASSERT_TRUE(dev.ok());
        ntfs_test::ScriptedMessage sink;
        ASSERT_EQ(Defrag(dev, &sink, sizeof(VOZD_DEFRAG_REPORT), kDisposable).result, 0u);
        total = dev.writes;
    }
    ASSERT_GT(total, 0u);
    std::vector<uint64_t> ks;
    for (uint64_t k = 0; k < total; ++k)
        if (k < 30 || k + 30 >= total || k % std::max<uint64_t>(1, total / 40) == 0)
            ks.push_back(k);
    for (uint64_t k : ks) {
        SCOPED_TRACE("cut after write " + std::to_string(k) + " of " + std::to_string(total));
        const std::string work = Fresh(v, "special-cut.img");
        {
            ntfs_test::FileDevice dev(work);
            ASSERT_TRUE(dev.ok());
            dev.writeLimit = k;
            ntfs_test::ScriptedMessage sink;
            (void)Defrag(dev, &sink, sizeof(VOZD_DEFRAG_REPORT), kDisposable);
        }
        {
            ntfs_write_kit::ApiVolume replay(work);
            ASSERT_EQ(0u, replay.result);
            replay.Close();
        }
        ExpectFilesKept(v, work);
        EXPECT_EQ(DataSize(work, "/pagefile.sys"), kSpecialBytes);
        EXPECT_EQ(DataSize(work, "/hiberfil.sys"), kSpecialBytes);
        std::string out;
        EXPECT_EQ(0, RunShell("ntfsresize -f --info " + Quote(work), &out)) << out;
        const int fixed = ntfs_test::CheckImage(work, true, &out);
        EXPECT_TRUE(fixed == 0 || fixed == 1) << out;
        EXPECT_EQ(0, ntfs_test::CheckImage(work, false, &out)) << out;
        if (HasFailure())
            return;
    }
    std::printf("%zu cut points of %llu writes\n", ks.size(),
                static_cast<unsigned long long>(total));
}

// ---------------------------------------------------------------------------
// The overrides and the stop, reached between the engine's steps

struct Engine {
    testing_services::EngineServices env;
    FixedTime clock;
    VOZD_FS_DEFRAG request{};
    CNtfsDefrag* engine;
    NtfsDefragProbe probe;
    Engine() : engine(new (env.mm) CNtfsDefrag(env.mm, env.strings, &clock)), probe{*engine} {
        request.size = sizeof(request);
        request.flags = kDefragUseFirst;
    }
    ~Engine() { engine->Destroy(); }
};

// The passes that write nothing allocate in their work bitmaps: records
// past the MFT's end are handed out and counted, the MFT grows only in
// the work bitmap, a record written by the layout takes the layout's next
// clusters; every write is dropped; outside the passes nothing allocates.
TEST_F(NtfsDefrag, AllocationWithoutWrites) {
    const std::string work = Fresh(*small_, "alloc.img");
    const std::string sum = ImageSha(work);
    {
        ntfs_test::FileDevice dev(work);
        ASSERT_TRUE(dev.ok());
        ntfs_test::ScriptedMessage sink;
        Engine e;
        NtfsDefragProbe& p = e.probe;
        ASSERT_EQ(p.Start(&dev, &sink, &e.request, NtfsDefragProbe::kMemory), 0u);
        const uint64_t writes = dev.writes;

        // Free records first, each once.
        uint32_t a = 0, b = 0;
        ASSERT_EQ(p.LookForFreeRecord(&a), 0u);
        ASSERT_EQ(p.LookForFreeRecord(&b), 0u);
        EXPECT_GE(a, kNtfsFirstUserRecord);
        EXPECT_NE(a, b);
        EXPECT_TRUE(p.WorkRecordUsed(a) && p.WorkRecordUsed(b));
        // None left: numbers past the end, one by one, counted.
        p.FillWorkRecords();
        const uint32_t records = p.TotalRecords();
        for (uint32_t i = 0; i < 3; ++i) {
            uint32_t n = 0;
            ASSERT_EQ(p.LookForFreeRecord(&n), 0u);
            EXPECT_EQ(n, records + i);
        }
        EXPECT_EQ(p.ExtraNeeded(), 3u);

        // The MFT grows in multiples of 128 records, in the work bitmap.
        ASSERT_EQ(p.ResizeMft(5), 0u);
        EXPECT_EQ(p.WorkRecords() % 128, 0u);
        EXPECT_GE(p.WorkRecords(), records + 5);
        EXPECT_EQ(p.TotalRecords(), records);
        // A trial grows it by 1024 records when none is free.
        p.FillWorkRecords();
        p.Mode() = NtfsDefragProbe::kDisk | NtfsDefragProbe::kTrial;
        const uint32_t before = p.WorkRecords();
        uint32_t n = 0;
        ASSERT_EQ(p.LookForFreeRecord(&n), 0u);
        EXPECT_EQ(n, before);
        EXPECT_GE(p.WorkRecords(), before + 1024);
        EXPECT_EQ(p.TotalRecords(), records);
        // A record written in a trial is dropped.
        std::vector<uint8_t> image(p.RecordSize());
        ASSERT_EQ(p.ReadRecord(5, image.data()), 0u);
        std::fill(image.begin() + 64, image.end(), uint8_t{0x5A});
        EXPECT_EQ(p.WriteRecord(5, image.data()), 0u);

        // A record flushed while its file is placed takes the layout's
        // next clusters, whatever stood there being parked.
        p.Mode() = NtfsDefragProbe::kMemory;
        const auto owners = p.Owners();
        ASSERT_FALSE(owners.empty());
        const uint32_t at = std::get<0>(owners.back());
        p.FlushAllocatesAt(at);
        uint32_t start = 0, length = 0;
        ASSERT_EQ(p.LookForFreeSpace(0, 2, &start, &length, 0), 0u);
        EXPECT_EQ(start, at);
        EXPECT_EQ(length, 2u);
        EXPECT_EQ(p.FlushAt(), at + 2);
        EXPECT_TRUE(p.Remap().IsUsed(at, 2));
        EXPECT_EQ(p.Remap().GetMappedCount(), 2u);
        // Its allocations take no hint.
        EXPECT_EQ(p.LookForFreeSpace(7, 2, &start, &length, 0), api::kErrInvalid);

        // A full work bitmap: no room.
        p.StopFlushAllocates();
        p.Remap().MarkUsed(0, p.TotalClusters(), true);
        EXPECT_EQ(p.LookForFreeSpace(0, 1, &start, &length, 1), api::kErrFormatLimit);
        EXPECT_EQ(dev.writes, writes);
        // Outside the passes nothing is allocated.
        p.Mode() = 0;
        EXPECT_EQ(p.LookForFreeRecord(&n), api::kErrInvalid);
        EXPECT_EQ(p.ResizeMft(10), api::kErrInvalid);
        EXPECT_EQ(p.LookForFreeSpace(0, 1, &start, &length, 1), api::kErrInvalid);
    }
    EXPECT_EQ(sum, ImageSha(work));
    ExpectFilesKept(*small_, work);
    ExpectToolsClean(work);
}

// Parked data (set up through the maps, as the disk pass parks none) with
// neither free records nor free clusters left: a stop asks whether to go
// on although the situation is not predictable, then tries the stop in
// memory first. Without files after the current one to take the parked
// pieces back it is refused and defragmentation goes on; with them it is
// carried out. Neither writes anything.
TEST_F(NtfsDefrag, StopTrialOverParkedData) {
    const std::string work = Fresh(*big_, "trial.img");
    {
        ntfs_test::FileDevice dev(work);
        ASSERT_TRUE(dev.ok());
        ntfs_test::ScriptedMessage sink;
        Engine e;
        NtfsDefragProbe& p = e.probe;
        ASSERT_EQ(p.Start(&dev, &sink, &e.request, NtfsDefragProbe::kDisk), 0u);
        p.MftDone();
        const uint64_t writes = dev.writes;
        // The pieces of every file after the first in the order, parked.
        const std::vector<uint32_t>& order = p.Records();
        ASSERT_GT(order.size(), 2u);
        p.Mode() = NtfsDefragProbe::kMemory;
        for (const auto& [first, length, record] : p.Owners())
            if (record != order[0] && p.Remap().GetMappedCount() < 400) {
                ASSERT_EQ(p.Remap().MapClusters(first, length, true), 0u);
            }
        p.Mode() = NtfsDefragProbe::kDisk;
        const uint64_t parked = p.Remap().GetMappedCount();
        ASSERT_GE(parked, 270u);
        p.Remap().MarkUsed(0, p.TotalClusters(), true);
        p.FillWorkRecords();
        const std::string question = "The situation is not predictable.\n" +
                                     std::to_string(parked) +
                                     " cluster(s) are not in files.\nand there are only 0 free "
                                     "cluster(s).\nDo you really want to stop defragmentation?\n";

        struct Case {
            int32_t answer;
            bool stops;
        };
        for (const Case c : {Case{7, false}, Case{6, true}}) {
            sink.boxes.clear();
            sink.answers = {c.answer};
            sink.breakAfter = 0;
            EXPECT_EQ(p.IsDefragBreak(), c.stops);
            ASSERT_EQ(sink.boxes, std::vector<std::string>{question});
            EXPECT_TRUE(p.NotPredictable());
            EXPECT_EQ((p.Mode() & NtfsDefragProbe::kStop) != 0, c.stops);
        }

        // After the last file nothing can take the pieces back.
        bool done = true;
        ASSERT_EQ(p.StopDefrag(order.size() - 1, &done), 0u);
        EXPECT_FALSE(done);
        EXPECT_TRUE(sink.Said("Impossible to stop defragmentator."));
        EXPECT_EQ(p.Mode(), NtfsDefragProbe::kDisk);
        EXPECT_EQ(p.Remap().GetMappedCount(), parked);

        // After the first, every parked piece has its file still to come.
        sink.messages.clear();
        sink.answers = {6};
        sink.breakAfter = 0;
        ASSERT_TRUE(p.IsDefragBreak());
        ASSERT_EQ(p.StopDefrag(0, &done), 0u);
        EXPECT_TRUE(done);
        EXPECT_FALSE(sink.Said("Impossible to stop defragmentator."));
        EXPECT_EQ(p.Mode(), NtfsDefragProbe::kDisk);
        EXPECT_EQ(dev.writes, writes);
        p.Mode() = 0;
    }
    ExpectFilesKept(*big_, work);
    ExpectToolsClean(work);
}

// Records the plan found missing are added before the disk pass moves
// anything: $MFT grows, and the volume stays sound.
TEST_F(NtfsDefrag, DiskPassGrowsTheMftFirst) {
    const std::string work = Fresh(*small_, "grow.img");
    auto mftBytes = [&]() {
        std::string out;
        RunShellStdout("ntfsinfo -i 0 -f " + Quote(work) + " 2>/dev/null", &out);
        const size_t at = out.find("Allocated size:");
        return at == std::string::npos ? 0 : std::strtoull(out.c_str() + at + 15, nullptr, 0);
    };
    const uint64_t before = mftBytes();
    ASSERT_NE(before, 0u);
    {
        ntfs_test::FileDevice dev(work);
        ASSERT_TRUE(dev.ok());
        ntfs_test::ScriptedMessage sink;
        Engine e;
        NtfsDefragProbe& p = e.probe;
        ASSERT_EQ(p.Start(&dev, &sink, &e.request, NtfsDefragProbe::kDisk), 0u);
        const uint32_t records = p.TotalRecords();
        p.SetExtraNeeded(300);
        bool changed = false;
        ASSERT_EQ(p.DiskPass(&changed), 0u);
        EXPECT_TRUE(changed);
        EXPECT_TRUE(sink.Said("Increasing MFT..."));
        EXPECT_GE(p.TotalRecords(), records + 300);
        // The pass read through the view and put the device back.
        EXPECT_GT(p.ReadsCounted(), 0u);
        EXPECT_TRUE(p.OnRawDevice());
    }
    EXPECT_GT(mftBytes(), before);
    ExpectFilesKept(*small_, work);
    ExpectToolsClean(work);
}

// Runs as a vector of (vcn, lcn, length).
std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> Entries(const RunList& runs) {
    std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> out;
    for (uint64_t i = 0; i < runs.Count(); ++i) {
        uint32_t vcn = 0, lcn = 0, length = 0;
        runs.GetEntry(i, &vcn, &lcn, &length);
        if (lcn != CNtfsDefragRemap::kUnmapped)
            out.emplace_back(vcn, lcn, length);
    }
    return out;
}

// A stop tried in memory gives the special files not reached their old
// clusters where those are still free, and other free room where parked
// data took them; nothing is written.
TEST_F(NtfsDefrag, StopInMemoryPlacesSkippedSpecialFiles) {
    Volume v;
    std::string why;
    ASSERT_TRUE(BuildSpecial(*dir_, "special-trial", &v, &why)) << why;
    const std::string work = Fresh(v, "special-trial-run.img");
    const std::string sum = ImageSha(work);
    {
        ntfs_test::FileDevice dev(work);
        ASSERT_TRUE(dev.ok());
        ntfs_test::ScriptedMessage sink;
        Engine e;
        e.request.flags |= kDisposable;
        NtfsDefragProbe& p = e.probe;
        ASSERT_EQ(p.Start(&dev, &sink, &e.request, NtfsDefragProbe::kDisk), 0u);
        const auto page = Entries(p.SpecialOld(0));
        const auto hiber = Entries(p.SpecialOld(1));
        ASSERT_GT(page.size(), 1u);
        ASSERT_GT(hiber.size(), 1u);
        // Their old clusters are free in the work bitmap.
        for (const auto& [vcn, lcn, length] : page)
            EXPECT_TRUE(p.Remap().IsFree(lcn, length));
        p.Mode() = NtfsDefragProbe::kDisk | NtfsDefragProbe::kTrial;
        bool changed = false;
        ASSERT_EQ(p.DefragSkipped(true, true, &changed), 0u);
        EXPECT_FALSE(changed);
        EXPECT_EQ(Entries(p.SpecialNew(0)), page);
        EXPECT_EQ(Entries(p.SpecialNew(1)), hiber);
        for (const auto& [vcn, lcn, length] : page)
            EXPECT_TRUE(p.Remap().IsUsed(lcn, length));

        // Parked data took pagefile's second run: that part goes elsewhere.
        for (uint32_t i = 0; i < 2; ++i) {
            p.Remap().MarkAllRunsInNewBitmap(p.SpecialOld(i), true);
            p.SpecialNew(i).Truncate(0);
        }
        const auto [vcn1, lcn1, length1] = page[1];
        p.Remap().MarkUsed(lcn1, length1, true);
        changed = false;
        ASSERT_EQ(p.DefragSkipped(true, true, &changed), 0u);
        EXPECT_TRUE(changed);
        EXPECT_EQ(Entries(p.SpecialNew(1)), hiber);
        const auto moved = Entries(p.SpecialNew(0));
        uint64_t clusters = 0;
        for (const auto& [vcn, lcn, length] : moved) {
            clusters += length;
            EXPECT_FALSE(lcn < lcn1 + length1 && lcn1 < lcn + length) << lcn;
        }
        uint64_t total = 0;
        for (const auto& [vcn, lcn, length] : page)
            total += length;
        EXPECT_EQ(clusters, total);
        EXPECT_EQ(std::get<1>(moved.front()), std::get<1>(page.front()));
        p.Mode() = 0;
    }
    EXPECT_EQ(sum, ImageSha(work));
}

// A stop asked for before $MFT is in place is only told to wait: the run
// goes on, and the stops asked for later are declined.
TEST_F(NtfsDefrag, BreakBeforeMftIsDoneOnlyWaits) {
    const std::string work = Fresh(*small_, "early.img");
    {
        ntfs_test::FileDevice dev(work);
        ASSERT_TRUE(dev.ok());
        StopSink sink(&dev, 0);
        sink.breakOnDisk = true;
        EXPECT_EQ(Defrag(dev, &sink).result, 0u);
        const std::string wait =
            "notice: $MFT is not defragmented yet. To avoid problems please wait.";
        ASSERT_FALSE(sink.events.empty());
        EXPECT_EQ(sink.events[0], wait);
        bool asked = false;
        for (const std::string& e : sink.events) {
            if (e.rfind("box: ", 0) == 0) {
                EXPECT_EQ(e, "box: Do you really want to stop defragmentation?");
                asked = true;
            } else if (e == wait) {
                EXPECT_FALSE(asked) << "told to wait after $MFT was done";
            }
        }
        EXPECT_TRUE(asked);
    }
    const std::map<std::string, uint32_t> numbers = Numbers(work, "/grow");
    for (const std::string& f : small_->files)
        EXPECT_EQ(DataFragments(work, numbers.at(f)), 1u) << f;
    ExpectFilesKept(*small_, work);
    ExpectToolsClean(work);
}

// Bad clusters where the layout goes: the pieces step over them to good
// stretches, each file that meets them is named through the bad-block
// code, and $BadClus:$Bad keeps them.
TEST_F(NtfsDefrag, PiecesStepOverBadClusters) {
    const std::string work = Fresh(*small_, "bad.img");
    const std::vector<uint32_t> free = FreeClusters(work, 16);
    ASSERT_GT(free.size(), 200u);
    // Holes the compaction fills: the first ones past the system files.
    const std::vector<uint32_t> bad{free[0], free[free.size() / 40], free[free.size() / 20]};
    ASSERT_LT(bad.back(), 1000u) << "not in the layout's path";
    ASSERT_TRUE(MarkBad(work, bad));
    const auto badRuns = Pieces(work, 8, 0x80);
    ASSERT_EQ(badRuns.size(), 3u);
    constexpr uint32_t kBadCode = 0x42414442;
    // The notice answered with a stop: cancelled in the memory pass,
    // nothing written.
    {
        const std::string sum = ImageSha(work);
        ntfs_test::FileDevice dev(work);
        ASSERT_TRUE(dev.ok());
        StopSink sink(&dev, ~uint64_t{0});
        sink.answers.push_back(6);
        sink.refuseCode = kBadCode;
        EXPECT_EQ(Defrag(dev, &sink, sizeof(VOZD_DEFRAG_REPORT), 0, 0, 0, kBadCode).result,
                  api::kErrCancelled);
        EXPECT_EQ(dev.writes, 0u);
        EXPECT_EQ(sum, ImageSha(work));
    }
    {
        ntfs_test::FileDevice dev(work);
        ASSERT_TRUE(dev.ok());
        StopSink sink(&dev, ~uint64_t{0});
        sink.answers.push_back(6);  // go on despite the bad clusters
        ASSERT_EQ(Defrag(dev, &sink, sizeof(VOZD_DEFRAG_REPORT), 0, 0, 0, kBadCode).result, 0u);
        ASSERT_FALSE(sink.boxes.empty());
        EXPECT_EQ(sink.boxes[0].rfind("There are 3 bad clusters in 3 fragments", 0), 0u)
            << sink.boxes[0];
        size_t named = 0;
        for (const auto& [code, value] : sink.requests)
            named += code == kBadCode ? 1 : 0;
        EXPECT_GE(named, 1u);
    }
    EXPECT_EQ(Pieces(work, 8, 0x80), badRuns);
    std::vector<uint32_t> records{0, 1, 6};
    for (const auto& [path, number] : Numbers(work, "/grow"))
        records.push_back(number);
    for (uint32_t record : records) {
        std::vector<ntfs_test::ToolAttr> attrs;
        ASSERT_TRUE(ntfs_test::NtfsInfoRuns(work, record, &attrs)) << record;
        for (const auto& a : attrs)
            for (const auto& r : a.runs)
                for (uint32_t c : bad)
                    EXPECT_FALSE(r.lcn >= 0 && int64_t(c) >= r.lcn &&
                                 int64_t(c) < r.lcn + int64_t(r.length))
                        << "record " << record << " on bad cluster " << c;
    }
    ExpectFilesKept(*small_, work);
    std::string out;
    EXPECT_EQ(0, RunShell("ntfsfix -n " + Quote(work), &out)) << out;
    EXPECT_EQ(0, RunShell(Vozdfs() + " check " + Quote(work), &out)) << out;
}

// Bad clusters in every free stretch: the layout finds no good stretch for
// some piece, says so and stops before anything is written.
TEST_F(NtfsDefrag, NoGoodStretchLeftWritesNothing) {
    const std::string work = Fresh(*small_, "nogood.img");
    ASSERT_TRUE(MarkBad(work, FreeClusters(work, 0)));
    const std::string sum = ImageSha(work);
    {
        ntfs_test::FileDevice dev(work);
        ASSERT_TRUE(dev.ok());
        ntfs_test::ScriptedMessage sink;
        sink.answers.push_back(6);
        EXPECT_EQ(Defrag(dev, &sink).result, api::kErrInvalid);
        EXPECT_NE(std::find(sink.boxes.begin(), sink.boxes.end(),
                            "Impossible perform full defragmetation due to bad blocks"),
                  sink.boxes.end());
        EXPECT_EQ(dev.writes, 0u);
    }
    EXPECT_EQ(sum, ImageSha(work));
}

}  // namespace
}  // namespace VOZD
