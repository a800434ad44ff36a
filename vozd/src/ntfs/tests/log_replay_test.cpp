// NTFS $LogFile record pages written here over real mkntfs images: the
// driver's record walk against ntfsrecover's listing, the geometry and
// table checks on their own, and the mount decision for every kind of
// damaged log (a log that is not replayed is never written).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "enginetest/engine_services.h"
#include "testing/sha256.h"
#include "testing/tools.h"
#include "vozd/src/ntfs/ntfs.h"
#include "vozd/src/ntfs/ntfs_fs.h"
#include "vozd/src/ntfs/ntfslog.h"
#include "vozd/src/ntfs/record.h"
#include "vozd/src/ntfs/tests/ntfs_testkit.h"

namespace VOZD {
namespace {

using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;

void Put(std::string& s, size_t at, uint64_t v, int n) {
    for (int i = 0; i < n; ++i)
        s[at + size_t(i)] = char(uint8_t(v >> (8 * i)));
}

// Update sequence over a page of `size` bytes whose array is at `usa`.
void Protect(std::string& page, size_t base, uint32_t size, uint32_t usa, uint16_t number) {
    Put(page, base + usa, number, 2);
    for (uint32_t i = 1; i <= size / 512; ++i) {
        std::memcpy(&page[base + usa + 2 * i], &page[base + 512 * i - 2], 2);
        Put(page, base + 512 * i - 2, number, 2);
    }
}

// One NTFS client record: the header fields that matter and its data.
struct ClientOp {
    uint16_t redo = 0, undo = 0;
    uint32_t transaction = 0x18;
    uint16_t target = 0x18;
    uint16_t lcns = 1;
    uint64_t vcn = 0, lcn = 0;
    uint16_t recordOffset = 0, attributeOffset = 0;
    uint16_t clusterBlock = 0;       // 512-byte units into the first cluster
    std::vector<uint64_t> moreLcns;  // of the clusters after the first
    std::string redoData, undoData;
    uint32_t type = 1;  // 2: the client restart area
    std::string raw;    // whole client data, when set
};

std::string ClientData(const ClientOp& op) {
    if (!op.raw.empty() || op.type != 1)
        return op.raw;
    const uint32_t header = op.lcns >= 2 ? 0x20 + 8u * op.lcns : 0x28;
    auto up8 = [](size_t n) { return (n + 7) & ~size_t{7}; };
    const size_t redoAt = header, undoAt = header + up8(op.redoData.size());
    std::string d(undoAt + up8(op.undoData.size()), '\0');
    Put(d, 0x00, op.redo, 2);
    Put(d, 0x02, op.undo, 2);
    Put(d, 0x04, redoAt, 2);
    Put(d, 0x06, op.redoData.size(), 2);
    Put(d, 0x08, undoAt, 2);
    Put(d, 0x0A, op.undoData.size(), 2);
    Put(d, 0x0C, op.target, 2);
    Put(d, 0x0E, op.lcns, 2);
    Put(d, 0x10, op.recordOffset, 2);
    Put(d, 0x12, op.attributeOffset, 2);
    Put(d, 0x14, op.clusterBlock, 2);
    Put(d, 0x18, op.vcn, 8);
    Put(d, 0x20, op.lcn, 8);
    for (size_t i = 0; i < op.moreLcns.size() && 0x28 + 8 * i + 8 <= header; ++i)
        Put(d, 0x28 + 8 * i, op.moreLcns[i], 8);
    std::memcpy(&d[redoAt], op.redoData.data(), op.redoData.size());
    std::memcpy(&d[undoAt], op.undoData.data(), op.undoData.size());
    return d;
}

// A test-only writer of a dirty log: two restart pages naming the NTFS
// client as in use, then record pages holding the records in order, each
// record's data running on over following pages when long.
struct LogWriter {
    uint16_t major = 1, minor = 1;
    uint32_t fileSize = 0x200000;
    uint32_t seqBits = 46;
    uint64_t sequence = 1;
    uint16_t raFlags = 0;
    std::vector<ClientOp> ops;  // the first should be the restart record
    // Damage hooks, applied before the update sequence.
    std::function<void(std::string&)> patch;

    uint32_t Page() const { return 4096; }
    uint32_t FirstPage() const { return major > 1 ? 34 * Page() : 4 * Page(); }
    uint64_t Lsn(uint64_t offset, uint64_t seq) const {
        return (seq << (64 - seqBits)) + offset / 8;
    }
    uint64_t startPage = 0;  // where the first record goes; 0: the first log page

    std::vector<uint64_t> lsns;  // of every record, after Build

    // The newest `tailOnly` records live only in a tail copy of their page
    // (copy slot `tailSlot`); the page's regular place holds it as it was
    // before them. With `olderRestart` the restart area knows only that
    // older end. `tailPatch` damages the copy, `after` the finished log.
    uint32_t tailOnly = 0, tailSlot = 0;
    bool olderRestart = false;
    std::function<void(std::string&)> tailPatch;
    std::function<void(std::string&, uint64_t target)> after;
    uint64_t TailTarget() const {
        const uint64_t mask = (uint64_t{1} << (64 - seqBits)) - 1;
        return (lsns.back() & mask) * 8 / Page() * Page();
    }
    uint64_t TailSlotOffset() const {
        return major > 1 ? (2 + tailSlot) * Page() : FirstPage() - (tailSlot + 1) * Page();
    }

    std::string Build() {
        if (tailOnly == 0 || tailOnly >= ops.size())
            return BuildInPlace();
        LogWriter older = *this;
        older.tailOnly = 0;
        older.ops.resize(ops.size() - tailOnly);
        const std::string old = older.BuildInPlace();
        const std::string newest = BuildInPlace();
        const uint64_t target = TailTarget();
        std::string copy = newest.substr(target, Page());
        // The copy names its regular offset: in LastLsn (version 1) or in
        // the field after the update sequence (version 2).
        if (major > 1)
            Put(copy, 0x3C, target, 4);
        else
            Put(copy, 0x08, target, 8);
        if (tailPatch)
            tailPatch(copy);
        std::string out = old;
        if (!olderRestart)
            std::memcpy(&out[0], newest.data(), 2 * Page());
        std::memcpy(&out[TailSlotOffset()], copy.data(), Page());
        if (after)
            after(out, target);
        return out;
    }

    std::string BuildInPlace() {
        std::string log(fileSize, '\xFF');
        const uint32_t page = Page(), dataAt = 0x40;
        struct PageInfo {
            uint64_t lastLsn = 0, lastEndLsn = 0;
            uint32_t nextOffset = 0;
            bool used = false, ends = false;
        };
        std::map<uint64_t, PageInfo> pages;
        auto start = [&](uint64_t p) {
            if (!pages[p].used) {
                std::memset(&log[p], 0, page);
                pages[p].used = true;
            }
        };
        uint64_t seq = sequence;
        // The log is circular: past its last page it goes on at the first
        // log page, one pass later.
        auto nextPage = [&](uint64_t p) {
            p += page;
            if (p >= fileSize) {
                p = FirstPage();
                ++seq;
            }
            return p;
        };
        uint64_t at = (startPage != 0 ? startPage : FirstPage()) + dataAt;
        lsns.clear();
        // Each transaction chains its own records back.
        std::map<uint32_t, uint64_t> prevOf;
        uint32_t lastLength = 0;
        for (const ClientOp& op : ops) {
            const std::string data = ClientData(op);
            if ((at % page) + 0x30 > page)
                at = nextPage(at / page * page) + dataAt;
            const uint64_t lsn = Lsn(at, seq);
            lsns.push_back(lsn);
            uint64_t p = at / page * page;
            start(p);
            std::string h(0x30, '\0');
            Put(h, 0x00, lsn, 8);
            const uint64_t prev = op.type == 1 ? prevOf[op.transaction] : 0;
            Put(h, 0x08, prev, 8);
            Put(h, 0x10, prev, 8);
            Put(h, 0x18, data.size(), 4);
            Put(h, 0x20, op.type, 4);
            Put(h, 0x24, op.type == 1 ? op.transaction : 0, 4);
            const bool continues = (at % page) + 0x30 + data.size() > page;
            Put(h, 0x28, continues ? 1 : 0, 2);
            std::memcpy(&log[at], h.data(), 0x30);
            size_t done = 0;
            uint64_t pos = at + 0x30;
            for (;;) {
                pages[p].lastLsn = lsn;
                const size_t take = std::min<size_t>(data.size() - done, p + page - pos);
                std::memcpy(&log[pos], data.data() + done, take);
                done += take;
                pos += take;
                if (done == data.size())
                    break;
                p = nextPage(p);
                start(p);
                pos = p + dataAt;
            }
            pages[p].lastEndLsn = lsn;
            pages[p].ends = true;
            pages[p].nextOffset = uint32_t((pos + 7) % page) & ~7u;
            at = (pos + 7) & ~uint64_t{7};
            if (at % page == 0)
                at = nextPage(at - page) + dataAt;
            if (op.type == 1)
                prevOf[op.transaction] = lsn;
            lastLength = uint32_t(data.size());
        }
        for (auto& [p, info] : pages) {
            std::memcpy(&log[p], "RCRD", 4);
            Put(log, p + 0x04, 0x28, 2);
            Put(log, p + 0x06, page / 512 + 1, 2);
            Put(log, p + 0x08, info.lastLsn, 8);
            Put(log, p + 0x10, info.ends ? 1 : 0, 4);
            Put(log, p + 0x14, 1, 2);
            Put(log, p + 0x16, 1, 2);
            Put(log, p + 0x18, info.nextOffset, 2);
            Put(log, p + 0x20, info.lastEndLsn, 8);
        }
        const uint64_t current = lsns.empty() ? Lsn(FirstPage(), seq) : lsns.back();
        uint64_t restartLsn = 0;
        for (size_t i = 0; i < ops.size(); ++i)
            if (ops[i].type == 2)
                restartLsn = lsns[i];
        std::string rstr(page, '\0');
        std::memcpy(&rstr[0], "RSTR", 4);
        Put(rstr, 0x04, 0x1E, 2);
        Put(rstr, 0x06, page / 512 + 1, 2);
        Put(rstr, 0x10, page, 4);
        Put(rstr, 0x14, page, 4);
        Put(rstr, 0x18, 0x30, 2);
        Put(rstr, 0x1A, minor, 2);
        Put(rstr, 0x1C, major, 2);
        const size_t ra = 0x30;
        Put(rstr, ra + 0x00, current, 8);
        Put(rstr, ra + 0x08, 1, 2);
        Put(rstr, ra + 0x0A, 0xFFFF, 2);
        Put(rstr, ra + 0x0C, 0, 2);
        Put(rstr, ra + 0x0E, raFlags, 2);
        Put(rstr, ra + 0x10, seqBits, 4);
        Put(rstr, ra + 0x14, 0xE0, 2);  // 160-byte client records
        Put(rstr, ra + 0x16, 0x40, 2);
        Put(rstr, ra + 0x18, fileSize, 8);
        Put(rstr, ra + 0x20, lastLength, 4);
        Put(rstr, ra + 0x24, 0x30, 2);
        Put(rstr, ra + 0x26, 0x40, 2);
        Put(rstr, ra + 0x28, 7, 4);
        const size_t client = ra + 0x40;
        Put(rstr, client + 0x00, lsns.empty() ? current : lsns.front(), 8);
        Put(rstr, client + 0x08, restartLsn, 8);
        Put(rstr, client + 0x10, 0xFFFF, 2);
        Put(rstr, client + 0x12, 0xFFFF, 2);
        Put(rstr, client + 0x1C, 8, 4);
        for (int i = 0; i < 4; ++i)
            Put(rstr, client + 0x20 + 2 * size_t(i), uint8_t("NTFS"[i]), 2);
        std::memcpy(&log[0], rstr.data(), page);
        std::memcpy(&log[page], rstr.data(), page);
        if (patch)
            patch(log);
        Protect(log, 0, page, 0x1E, 1);
        Protect(log, page, page, 0x1E, 1);
        for (auto& [p, info] : pages)
            Protect(log, p, page, 0x28, 2);
        return log;
    }
};

// The page of a record's LSN in a writer's log.
uint64_t PageOf(const LogWriter& w, uint64_t lsn) {
    const uint64_t mask = (uint64_t{1} << (64 - w.seqBits)) - 1;
    return (lsn & mask) * 8 / w.Page() * w.Page();
}

// Holds back the writer's newest records that begin on the last record's
// page: they go into a tail copy only. `*held` counts them.
void HoldNewestPage(LogWriter& w, uint32_t* held) {
    const uint64_t page = w.TailTarget();
    uint32_t n = 0;
    while (n + 1 < w.lsns.size() && PageOf(w, w.lsns[w.lsns.size() - 1 - n]) == page)
        ++n;
    w.tailOnly = n;
    *held = n;
}

// The client restart area: version 1.0 with a checkpoint and, when given,
// the LSN and length of the open attribute table dump.
ClientOp RestartRecord(uint64_t checkpoint, uint64_t oatLsn = 0, uint32_t oatLength = 0,
                       uint64_t namesLsn = 0, uint32_t namesLength = 0) {
    ClientOp op;
    op.type = 2;
    op.raw.assign(0x40, '\0');
    Put(op.raw, 0x00, 1, 4);
    Put(op.raw, 0x08, checkpoint, 8);
    Put(op.raw, 0x10, oatLsn, 8);
    Put(op.raw, 0x18, namesLsn, 8);
    Put(op.raw, 0x30, oatLength, 4);
    Put(op.raw, 0x34, namesLength, 4);
    return op;
}

// A restart table of `entries` entries of `size` bytes, the first
// `allocated` of them in use, the rest on the free chain.
std::string Table(uint16_t size, uint16_t entries, uint16_t allocated) {
    std::string t(24 + size_t{size} * entries, '\0');
    Put(t, 0x00, size, 2);
    Put(t, 0x02, entries, 2);
    Put(t, 0x04, allocated, 2);
    Put(t, 0x0C, 0xFFFFFFFF, 4);
    for (uint32_t i = 0; i < entries; ++i) {
        const size_t at = 24 + size_t{size} * i;
        if (i < allocated)
            Put(t, at, 0xFFFFFFFF, 4);
        else
            Put(t, at, i + 1 < entries ? at + size : 0, 4);
    }
    if (allocated < entries) {
        Put(t, 0x10, 24 + size_t{size} * allocated, 4);
        Put(t, 0x14, 24 + size_t{size} * (entries - 1), 4);
    }
    return t;
}

// An open attribute table dump naming $MFT's $DATA at entry 0x18.
ClientOp OpenAttributeDump() {
    std::string t = Table(0x28, 4, 1);
    Put(t, 24 + 0x08, 0x80, 4);
    Put(t, 24 + 0x10, uint64_t{1} << 48, 8);  // record 0, sequence 1
    ClientOp op;
    op.redo = 29;
    op.target = 0;
    op.lcns = 0;
    op.redoData = t;
    return op;
}

// A short script: two committed transactions and one left open.
std::vector<ClientOp> Script(uint64_t mftLcn) {
    std::vector<ClientOp> ops;
    auto add = [&](uint16_t redo, uint16_t undo, uint32_t tr, size_t redoBytes, size_t undoBytes) {
        ClientOp op;
        op.redo = redo;
        op.undo = undo;
        op.transaction = tr;
        op.lcn = mftLcn;
        op.vcn = 0;
        op.redoData.assign(redoBytes, '\x11');
        op.undoData.assign(undoBytes, '\x22');
        if (redo >= 24 && redo <= 27) {
            op.target = 0;
            op.lcns = 0;
        }
        ops.push_back(op);
    };
    add(2, 3, 0x18, 0x400, 0);      // InitializeFileRecordSegment, crosses no page
    add(7, 7, 0x18, 0x10, 0x10);    // UpdateResidentValue
    add(12, 13, 0x18, 0x68, 0);     // AddIndexEntryRoot
    add(27, 1, 0x18, 0, 0);         // ForgetTransaction
    add(11, 11, 0x40, 0x20, 0x20);  // SetNewAttributeSizes
    add(21, 22, 0x40, 8, 8);        // SetBitsInNonresidentBitMap
    add(2, 3, 0x40, 0x1F00, 0);     // long: runs over following pages
    add(27, 1, 0x40, 0, 0);
    add(7, 7, 0x68, 0x18, 0x18);  // left open
    return ops;
}

class LogReplayTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new plat::testing::TempDir();
        plain_ = *dir_ / "plain.img";
        const ntfs_test::ImageSpec shape;
        if (!ntfs_test::MakeNtfsImage(plain_, shape))
            plain_.clear();
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override {
        for (const char* tool : {"mkntfs", "ntfsinfo"})
            ORV_REQUIRE_TOOL(tool);
        ASSERT_FALSE(plain_.empty());
        LogArea(plain_, &m_logAt, &m_logBytes, &m_mftLcn);
    }
    static void LogArea(const std::string& image, uint64_t* offset, uint64_t* bytes,
                        uint64_t* mftLcn) {
        std::vector<ntfs_test::ToolAttr> attrs;
        ASSERT_TRUE(ntfs_test::NtfsInfoRuns(image, 2, &attrs));
        for (const auto& a : attrs)
            if (a.type == 0x80 && !a.runs.empty()) {
                *offset = uint64_t(a.runs[0].lcn) * 4096;
                *bytes = a.runs[0].length * 4096;
            }
        attrs.clear();
        ASSERT_TRUE(ntfs_test::NtfsInfoRuns(image, 0, &attrs));
        for (const auto& a : attrs)
            if (a.type == 0x80 && !a.runs.empty())
                *mftLcn = uint64_t(a.runs[0].lcn);
        ASSERT_NE(0u, *bytes);
    }
    std::string Copy(const std::string& name) {
        const std::string path = *dir_ / name;
        EXPECT_EQ(0, RunShell("cp --sparse=always " + Quote(plain_) + " " + Quote(path)));
        return path;
    }
    // An image whose $LogFile is the writer's.
    std::string WithLog(const std::string& name, LogWriter& w) {
        const std::string image = Copy(name);
        EXPECT_EQ(w.fileSize, m_logBytes);
        const std::string bytes = w.Build();
        std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(std::streamoff(m_logAt));
        f.write(bytes.data(), std::streamsize(bytes.size()));
        EXPECT_TRUE(bool(f));
        return image;
    }
    LogWriter Writer(uint16_t major, uint32_t startPage = 0) {
        return WriterFor(major, startPage, Script(m_mftLcn), OpenAttributeDump());
    }
    LogWriter WriterFor(uint16_t major, uint32_t startPage, const std::vector<ClientOp>& script,
                        const ClientOp& dump) {
        LogWriter w;
        w.startPage = startPage;
        w.major = major;
        w.minor = major > 1 ? 0 : 1;
        w.fileSize = uint32_t(m_logBytes);
        // Windows takes the bit length of the size: 45 for 2 MiB.
        uint32_t n = 0;
        while ((m_logBytes >> n) != 0)
            ++n;
        w.seqBits = 67 - n;
        // The restart record comes first; the dump and the checkpoint
        // follow it at the offsets the writer gives them.
        w.ops.push_back(RestartRecord(0));
        w.ops.push_back(dump);
        for (const ClientOp& op : script)
            w.ops.push_back(op);
        // Lays the records once to learn their LSNs, then names them.
        w.Build();
        const uint64_t dumpLsn = w.lsns[1];
        const uint32_t dumpLength = uint32_t(ClientData(w.ops[1]).size());
        w.ops[0] = RestartRecord(w.lsns[2], dumpLsn, dumpLength);
        return w;
    }

    static inline plat::testing::TempDir* dir_ = nullptr;
    static inline std::string plain_;
    uint64_t m_logAt = 0, m_logBytes = 0, m_mftLcn = 0;
    testing_services::EngineServices m_env;
};

// The driver's volume on an image, with its own calls reachable.
struct Volume : testing_vol::DriverMount<CFileSystemNtfs, ntfs_test::FileDevice> {
    Volume(testing_services::EngineServices& env, const std::string& image, bool readOnly)
        : DriverMount(CreateFsNtfs(env.mm, env.strings, nullptr, env.log), image, 512u, readOnly) {
        Mount();
    }
};

// "lsn op" of every client record the mount traced, in order.
std::vector<std::string> TracedWalk(const std::string& lines) {
    std::vector<std::string> out;
    static const std::regex re("([0-9a-f]+): '([A-Za-z]+)'(/'([A-Za-z]+)')?, tr=([0-9a-f]+)");
    for (auto it = std::sregex_iterator(lines.begin(), lines.end(), re);
         it != std::sregex_iterator(); ++it)
        out.push_back((*it)[1].str() + " " + (*it)[2].str());
    return out;
}

std::string Hex(uint64_t v) {
    std::ostringstream s;
    s << std::hex << v;
    return s.str();
}

// The walk of a dirty log lists every client record from the checkpoint
// in order, long records gathered over their pages, for both page-layout
// versions; the volume stays read-only with its log untouched.
TEST_F(LogReplayTest, WalkListsEveryRecordAndKeepsTheLog) {
    struct Layout {
        int major;
        bool wraps;         // starts two pages before the end: the long record
                            // runs from the last page on over the first log page
        bool tight;         // a record ends with less than a header left in its
                            // page: the next one starts on the following page
        bool tail = false;  // the newest page lives only in a tail copy,
                            // past the end the restart area knows
    };
    for (const Layout& l : {Layout{1, false, false}, Layout{2, false, false},
                            Layout{1, true, false}, Layout{2, true, false}, Layout{1, false, true},
                            Layout{1, true, false, true}, Layout{2, true, false, true}}) {
        const int major = l.major;
        const bool wraps = l.wraps;
        SCOPED_TRACE("version " + std::to_string(major) + (wraps ? ", wrapping" : "") +
                     (l.tight ? ", tight" : "") + (l.tail ? ", tail copy" : ""));
        LogWriter w = Writer(uint16_t(major), wraps ? uint32_t(m_logBytes) - 2 * 4096 : 0);
        if (l.tight) {
            const uint64_t within = ((w.lsns[3] << w.seqBits) >> (w.seqBits - 3)) % 4096;
            const size_t data = size_t(4096 - 0x20 - 0x30 - within);
            w.ops[3].redoData.assign(data - 0x28 - w.ops[3].undoData.size(), '\x33');
            w.Build();
            ASSERT_EQ(0x40u, ((w.lsns[4] << w.seqBits) >> (w.seqBits - 3)) % 4096);
        }
        if (l.tail) {
            uint32_t held = 0;
            HoldNewestPage(w, &held);
            ASSERT_GE(held, 1u);
            w.olderRestart = true;
        }
        const std::string image = WithLog("walk" + std::to_string(major) + (wraps ? "w" : "") +
                                              (l.tight ? "t" : "") + (l.tail ? "c" : "") + ".img",
                                          w);
        const std::string before = plat::testing::SparseSha256Of(image);
        std::vector<std::string> expect;
        const auto script = Script(m_mftLcn);
        for (size_t i = 0; i < script.size(); ++i)
            expect.push_back(Hex(w.lsns[i + 2]) + " " + CNtfsLog::OperationName(script[i].redo));
        testing_services::EngineServices env;
        {
            // Read-only: a writable mount replays the log.
            Volume v(env, image, true);
            ASSERT_EQ(0u, v.result) << env.Lines();
            EXPECT_EQ(expect, TracedWalk(env.Lines())) << env.Lines();
            EXPECT_TRUE(env.Logged("Restart Table: 28, 40, 4")) << env.Lines();
            EXPECT_EQ(l.tail, env.Logged("read from its copy")) << env.Lines();
            EXPECT_NE(0u, v.vol->m_State & kNtfsReadOnly);
            EXPECT_NE(0u, v.vol->m_State & kNtfsLogNotReplayed);
            EXPECT_EQ(0u, v.dev.writeCalls);
        }
        EXPECT_EQ(before, plat::testing::SparseSha256Of(image));
        // ntfsrecover reads the same records with the same operations
        // (it takes a 2.0 log for fast-restart data and lists none of it).
        if (major == 1 && !l.tail && plat::testing::HaveTool("ntfsrecover")) {
            std::string out;
            RunShellStdout("ntfsrecover -f -v -n " + Quote(image) + " 2>&1", &out);
            std::vector<std::string> listed;
            static const std::regex re(
                "this_lsn +([0-9a-f]+)[^\n]*\n(?:[^\n]*\n)*?redo_operation +([0-9a-f]+)");
            for (auto it = std::sregex_iterator(out.begin(), out.end(), re);
                 it != std::sregex_iterator(); ++it) {
                const uint64_t lsn = std::stoull((*it)[1].str(), nullptr, 16);
                const uint32_t code = uint32_t(std::stoul((*it)[2].str(), nullptr, 16));
                if (lsn >= w.lsns[2] && CNtfsLog::OperationName(code) != nullptr)
                    listed.push_back(Hex(lsn) + " " + CNtfsLog::OperationName(code));
            }
            // It lists in page order and passes over the record that runs
            // over the end of the file.
            std::vector<std::string> want = expect;
            if (wraps)
                want.erase(want.begin() + 6);
            std::sort(listed.begin(), listed.end(), [](const std::string& a, const std::string& b) {
                return std::stoull(a, nullptr, 16) < std::stoull(b, nullptr, 16);
            });
            EXPECT_EQ(want, listed) << out;
            EXPECT_EQ(before, plat::testing::SparseSha256Of(image));
        }
    }
}

// The forward walk keeps to the NTFS client in use: a record of another
// client index or sequence number is passed over, by the listing and by
// the analysis. The client restart area is traced field by field, and a
// read by LSN refuses an unknown walk mode and an LSN of 0.
TEST_F(LogReplayTest, WalkKeepsToItsClient) {
    LogWriter w = Writer(1);
    w.Build();
    auto offsetOf = [&](uint64_t lsn) { return size_t((lsn << w.seqBits) >> (w.seqBits - 3)); };
    const size_t otherIndex = 3, otherSeq = 6;  // script records 1 and 4
    w.patch = [&](std::string& l) {
        Put(l, offsetOf(w.lsns[otherIndex]) + 0x1E, 1, 2);
        Put(l, offsetOf(w.lsns[otherSeq]) + 0x1C, 5, 2);
    };
    const std::string image = WithLog("client.img", w);
    std::vector<std::string> expect;
    const auto script = Script(m_mftLcn);
    for (size_t i = 0; i < script.size(); ++i)
        if (i + 2 != otherIndex && i + 2 != otherSeq)
            expect.push_back(Hex(w.lsns[i + 2]) + " " + CNtfsLog::OperationName(script[i].redo));
    testing_services::EngineServices env;
    Volume v(env, image, true);
    ASSERT_EQ(0u, v.result) << env.Lines();
    EXPECT_EQ(expect, TracedWalk(env.Lines())) << env.Lines();
    EXPECT_TRUE(env.Logged("=== Restart area at " + Hex(w.lsns[0]) + " ===")) << env.Lines();
    EXPECT_TRUE(env.Logged("CheckPoint      : " + Hex(w.lsns[2]))) << env.Lines();
    EXPECT_TRUE(env.Logged("OpenAttribute   : " + Hex(w.lsns[1]))) << env.Lines();
    EXPECT_NE(0u, v.vol->m_State & kNtfsLogNotReplayed);

    CNtfsLog reader(v.vol, nullptr);
    CNtfsLog::LCB lcb;
    EXPECT_EQ(api::kErrInvalid, reader.ReadLogRecord(w.lsns[2], 3, &lcb));
    EXPECT_TRUE(env.Logged("Invalid context mode 3")) << env.Lines();
    EXPECT_EQ(api::kErrInconsistent, reader.ReadLogRecord(0, CNtfsLog::kForward, &lcb));
    EXPECT_EQ(nullptr, lcb.data);
}

// Logs the reader must reject, each laid by the writer and then damaged:
// the mount stays read-only with the log pending, writes nothing, and the
// rejection is told apart from a log that merely waits for replay.
TEST_F(LogReplayTest, DamagedRecordsAndTablesKeepTheLogForWindows) {
    LogWriter base = Writer(1);
    base.Build();
    const std::vector<uint64_t> lsns = base.lsns;
    auto offsetOf = [&](uint64_t lsn) {
        return size_t((lsn << base.seqBits) >> (base.seqBits - 3));
    };
    // Offset of the open attribute dump's table inside the log.
    const size_t dumpTable = offsetOf(lsns[1]) + 0x30 + 0x28;
    struct Case {
        const char* what;
        std::function<void(std::string&)> patch;
        bool rejected;  // else: a sound log that waits for its replay
    };
    const std::vector<Case> cases = {
        {"sound", nullptr, false},
        {"record without its LSN",
         [&](std::string& l) { Put(l, offsetOf(lsns[4]), lsns[4] + 1, 8); }, true},
        {"record longer than its page",
         [&](std::string& l) { Put(l, offsetOf(lsns[4]) + 0x18, 0x2000, 4); }, true},
        {"record longer than the log",
         [&](std::string& l) { Put(l, offsetOf(lsns[8]) + 0x18, 0x7FFFFFF0, 4); }, true},
        {"continued record in a page that does not end it",
         [&](std::string& l) {
             const size_t last = offsetOf(lsns.back()) / 4096 * 4096;
             Put(l, last + 0x10, 0, 4);
         },
         true},
        {"transaction id off the table",
         [&](std::string& l) { Put(l, offsetOf(lsns[3]) + 0x24, 0x19, 4); }, true},
        {"redo data beyond the record",
         [&](std::string& l) { Put(l, offsetOf(lsns[3]) + 0x30 + 0x06, 0x800, 2); }, true},
        {"target between table entries",
         [&](std::string& l) { Put(l, offsetOf(lsns[3]) + 0x30 + 0x0C, 0x20, 2); }, true},
        {"restart area record too short",
         [&](std::string& l) { Put(l, offsetOf(lsns[0]) + 0x18, 0x20, 4); }, true},
        {"free chain of the table loops",
         [&](std::string& l) { Put(l, dumpTable + 24 + 3 * 0x28, 24 + 2 * 0x28, 4); }, true},
        {"free entry outside the table",
         [&](std::string& l) { Put(l, dumpTable + 0x10, 0x4000, 4); }, true},
        {"allocated count above the entries",
         [&](std::string& l) { Put(l, dumpTable + 0x04, 9, 2); }, true},
        {"restart area names a log without record pages",
         [&](std::string& l) {
             for (size_t copy = 0; copy < 2; ++copy) {
                 Put(l, copy * 4096 + 0x30 + 0x10, 63, 4);
                 Put(l, copy * 4096 + 0x30 + 0x18, 16, 8);
             }
         },
         true},
        {"log of version 1.2",
         [&](std::string& l) {
             for (size_t copy = 0; copy < 2; ++copy)
                 Put(l, copy * 4096 + 0x1A, 2, 2);
         },
         true},
        {"record pages never written",
         [&](std::string& l) { std::memset(&l[base.FirstPage()], 0xFF, 3 * 4096); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogWriter w = base;
        w.patch = c.patch;
        const std::string image = WithLog("damaged.img", w);
        const std::string before = plat::testing::SparseSha256Of(image);
        for (const bool readOnly : {false, true}) {
            // A sound log is replayed by a writable mount (tests below).
            if (!c.rejected && !readOnly)
                continue;
            testing_services::EngineServices env;
            Volume v(env, image, readOnly);
            ASSERT_EQ(0u, v.result) << env.Lines();
            EXPECT_NE(0u, v.vol->m_State & kNtfsReadOnly);
            EXPECT_NE(0u, v.vol->m_State & kNtfsLogNotReplayed);
            EXPECT_EQ(0u, v.dev.writeCalls);
            EXPECT_EQ(api::kErrReadOnly, v.vol->CheckWritable());
            EXPECT_EQ(c.rejected, env.Logged("Windows must check the volume")) << env.Lines();
        }
        EXPECT_EQ(before, plat::testing::SparseSha256Of(image));
    }
}

// Fresh restart pages: the sequence moves on by two from the old log's
// last LSN with the bit length of the size as other readers expect, and a
// page laid over a dirty log makes it clean to ntfsrecover and to the
// next mount.
TEST_F(LogReplayTest, FreshRestartPagesLeaveACleanLog) {
    const std::string scratch = Copy("scratch.img");
    struct Geometry {
        uint32_t size;
        uint64_t lastSeq;
        uint32_t seqBits;
    };
    for (const Geometry& g :
         {Geometry{0x400000, 7, 44}, Geometry{0x200000, 1, 45}, Geometry{0x40000, 0, 48}}) {
        SCOPED_TRACE(g.size);
        testing_services::EngineServices env;
        Volume v(env, scratch, true);
        ASSERT_EQ(0u, v.result);
        CNtfsLog fresh(v.vol, nullptr);
        const uint32_t fileBits = 64 - g.seqBits;
        fresh.Create(g.size, (g.lastSeq << fileBits) + 0x123, 5, false, true);
        EXPECT_EQ(g.seqBits, fresh.m_SeqNumberBits);
        EXPECT_EQ(g.lastSeq + 2, fresh.m_CurrentLsn >> fileBits);
        EXPECT_EQ(0x40u, fresh.m_DataOffset);
        EXPECT_EQ(0x30u, fresh.m_RestartOffset);
        EXPECT_EQ(0x4000u, fresh.m_FirstLogPage);
    }
    LogWriter w = Writer(1);
    const std::string image = WithLog("fresh.img", w);
    std::string page(4096, '\0');
    {
        testing_services::EngineServices env;
        Volume v(env, image, true);
        ASSERT_EQ(0u, v.result);
        CNtfsLog fresh(v.vol, nullptr);
        fresh.Create(uint32_t(m_logBytes), w.lsns.back(), 7, false, true);
        ASSERT_EQ(0u, fresh.BuildRestartPage(reinterpret_cast<uint8_t*>(&page[0])));
    }
    {
        std::string log(size_t(m_logBytes), '\xFF');
        std::memcpy(&log[0], page.data(), 4096);
        std::memcpy(&log[4096], page.data(), 4096);
        std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(std::streamoff(m_logAt));
        f.write(log.data(), std::streamsize(log.size()));
        ASSERT_TRUE(bool(f));
    }
    if (plat::testing::HaveTool("ntfsrecover")) {
        std::string out;
        RunShellStdout("ntfsrecover -f -v -n " + Quote(image) + " 2>&1", &out);
        EXPECT_NE(std::string::npos, out.find(", clean")) << out;
    }
    testing_services::EngineServices env;
    Volume v(env, image, false);
    ASSERT_EQ(0u, v.result) << env.Lines();
    EXPECT_EQ(0u, v.vol->m_State & kNtfsReadOnly) << env.Lines();
    EXPECT_EQ(0u, v.vol->m_State & kNtfsLogNotReplayed);
}

// ---------------------------------------------------------------------------
// Replay of real operations: a dirty log written over an image with files,
// whose changes never reached the disk.

std::string ReadAt(const std::string& image, uint64_t at, size_t n) {
    std::string out(n, '\0');
    std::ifstream f(image, std::ios::binary);
    f.seekg(std::streamoff(at));
    f.read(&out[0], std::streamsize(n));
    return out;
}

uint32_t Get(const std::string& s, size_t at, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i)
        v |= uint32_t(uint8_t(s[at + size_t(i)])) << (8 * i);
    return v;
}
uint64_t Get64(const std::string& s, size_t at) {
    return Get(s, at, 4) | uint64_t{Get(s, at + 4, 4)} << 32;
}

// A record or index buffer with its update sequence removed; the LSN and
// the sequence array blanked, which every writer stamps its own way.
std::string Unprotected(std::string page, bool blank) {
    const uint32_t usa = Get(page, 4, 2), count = Get(page, 6, 2);
    for (uint32_t i = 1; i < count && usa + 2 * i + 2 <= page.size(); ++i)
        std::memcpy(&page[512 * i - 2], &page[usa + 2 * i], 2);
    if (blank) {
        Put(page, 8, 0, 8);
        for (uint32_t i = 0; i < count && usa + 2 * i + 2 <= page.size(); ++i)
            Put(page, usa + 2 * i, 0, 2);
    }
    return page;
}

// An image already without its update sequence, LSN and array blanked.
std::string Blank(std::string page) {
    const uint32_t usa = Get(page, 4, 2), count = Get(page, 6, 2);
    Put(page, 8, 0, 8);
    for (uint32_t i = 0; i < count && usa + 2 * i + 2 <= page.size(); ++i)
        Put(page, usa + 2 * i, 0, 2);
    return page;
}

class LogOpsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new plat::testing::TempDir();
        base_ = *dir_ / "files.img";
        ntfs_test::ImageSpec spec;
        if (!ntfs_test::MakeNtfsImage(base_, spec) ||
            !ntfs_test::NtfsCopyIn(base_, "a.txt", 300, 7) ||
            !ntfs_test::NtfsCopyIn(base_, "b.bin", 200000, 9))
            base_.clear();
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override {
        for (const char* tool : {"mkntfs", "ntfsinfo", "ntfscp"})
            ORV_REQUIRE_TOOL(tool);
        ASSERT_FALSE(base_.empty());
        std::vector<ntfs_test::ToolAttr> attrs;
        ASSERT_TRUE(ntfs_test::NtfsInfoRuns(base_, 0, &attrs));
        for (const auto& a : attrs)
            if (a.type == 0x80 && a.name.empty())
                m_mftRuns = a.runs;
        attrs.clear();
        ASSERT_TRUE(ntfs_test::NtfsInfoRuns(base_, 2, &attrs));
        for (const auto& a : attrs)
            if (a.type == 0x80 && !a.runs.empty()) {
                m_logAt = uint64_t(a.runs[0].lcn) * 4096;
                m_logBytes = a.runs[0].length * 4096;
            }
        attrs.clear();
        ASSERT_TRUE(ntfs_test::NtfsInfoRuns(base_, 6, &attrs));
        for (const auto& a : attrs)
            if (a.type == 0x80 && !a.runs.empty())
                m_bitmapLcn = uint64_t(a.runs[0].lcn);
        ASSERT_FALSE(m_mftRuns.empty());
        ASSERT_NE(0u, m_logBytes);
        ASSERT_NE(0u, m_bitmapLcn);
        attrs.clear();
        ASSERT_TRUE(ntfs_test::NtfsInfoRuns(base_, 5, &attrs));
        for (const auto& a : attrs)
            if (a.type == 0xA0 && !a.runs.empty())
                m_rootIndexLcn = uint64_t(a.runs[0].lcn);
        ASSERT_NE(0u, m_rootIndexLcn);
        // The files' records: scanned by name in $MFT.
        for (uint32_t n = 16; n < 256 && (m_fileA == 0 || m_fileB == 0 || m_free == 0); ++n) {
            const std::string r = Record(base_, n);
            if (r.size() != 1024 || r.compare(0, 4, "FILE") != 0)
                continue;
            if ((Get(r, 0x16, 2) & 1) == 0) {
                if (m_free == 0 && n >= 16 && n < 24)
                    m_free = n;
                continue;
            }
            const size_t fn = Find(r, 0x30);
            if (fn == 0)
                continue;
            const size_t v = fn + Get(r, fn + 0x14, 2);
            std::string name;
            for (uint32_t i = 0; i < uint8_t(r[v + 0x40]); ++i)
                name += char(r[v + 0x42 + 2 * i]);
            if (name == "a.txt")
                m_fileA = n;
            if (name == "b.bin")
                m_fileB = n;
        }
        ASSERT_NE(0u, m_fileA);
        ASSERT_NE(0u, m_fileB);
        ASSERT_NE(0u, m_free);
    }
    uint64_t RecordLcn(uint32_t n) const {
        const uint64_t vcn = uint64_t{n} * 1024 / 4096;
        for (const auto& run : m_mftRuns)
            if (vcn >= run.vcn && vcn < run.vcn + run.length)
                return uint64_t(run.lcn) + (vcn - run.vcn);
        return 0;
    }
    // Record n as it lies in the image, update sequence removed.
    std::string Record(const std::string& image, uint32_t n, bool blank = false) const {
        const uint64_t lcn = RecordLcn(n);
        if (lcn == 0)
            return {};
        return Unprotected(ReadAt(image, lcn * 4096 + (n % 4) * 1024, 1024), blank);
    }
    static size_t Find(const std::string& r, uint32_t type) {
        for (size_t at = Get(r, 0x14, 2); at + 8 <= r.size();) {
            const uint32_t t = Get(r, at, 4), len = Get(r, at + 4, 4);
            if (t == 0xFFFFFFFF || len == 0)
                return 0;
            if (t == type)
                return at;
            at += len;
        }
        return 0;
    }
    // The same three attributes in the 0x2C-byte entries of a version 0
    // client: file at 0x08, LSN at 0x10, type at 0x1C, index buffer at 0x28.
    static ClientOp Dump0() {
        std::string t = Table(0x2C, 4, 3);
        const uint64_t files[3] = {uint64_t{1} << 48, uint64_t{6} | uint64_t{6} << 48,
                                   uint64_t{5} | uint64_t{5} << 48};
        const uint32_t types[3] = {0x80, 0x80, 0xA0};
        for (size_t i = 0; i < 3; ++i) {
            Put(t, 24 + 0x2C * i + 0x08, files[i], 8);
            Put(t, 24 + 0x2C * i + 0x1C, types[i], 4);
        }
        Put(t, 24 + 0x2C * 2 + 0x28, 4096, 4);
        ClientOp op;
        op.redo = 29;
        op.target = 0;
        op.lcns = 0;
        op.redoData = t;
        return op;
    }
    static ClientOp Names(uint16_t entry = 0x68) {
        std::string d(0x28, '\0');
        Put(d, 0x00, 30, 2);
        Put(d, 0x04, 0x28, 2);
        std::string names(4 + 8 + 2 + 2, '\0');
        Put(names, 0, entry, 2);
        Put(names, 2, 8, 2);
        for (int i = 0; i < 4; ++i)
            Put(names, 4 + 2 * size_t(i), uint8_t("$I30"[i]), 2);
        d += names;
        Put(d, 0x06, names.size(), 2);
        Put(d, 0x08, 0x28, 2);
        ClientOp op;
        op.raw = d;
        return op;
    }
    // Offset of the entry of `name` in an index buffer; 0 when none.
    static uint32_t EntryOf(const std::string& b, const std::string& name) {
        for (uint32_t at = 0x18 + Get(b, 0x18, 4); at + 0x10 <= b.size();) {
            const uint32_t len = Get(b, at + 8, 2), flags = Get(b, at + 0x0C, 2);
            if ((flags & 2) != 0 || len == 0)
                return 0;
            std::string n;
            for (uint32_t i = 0; i < uint8_t(b[at + 0x10 + 0x40]); ++i)
                n += char(b[at + 0x10 + 0x42 + 2 * i]);
            if (n == name)
                return at;
            at += len;
        }
        return 0;
    }
    std::string IndexBuffer(const std::string& image, bool blank = false) const {
        return Unprotected(ReadAt(image, m_rootIndexLcn * 4096, 4096), blank);
    }
    ClientOp IndexOp(uint16_t redo, uint16_t undo, uint32_t tr, uint16_t ao,
                     const std::string& redoData, const std::string& undoData) const {
        ClientOp op;
        op.redo = redo;
        op.undo = undo;
        op.transaction = tr;
        op.target = 0x68;
        op.vcn = 0;
        op.lcn = m_rootIndexLcn;
        op.attributeOffset = ao;
        op.redoData = redoData;
        op.undoData = undoData;
        return op;
    }
    // One change of record n.
    ClientOp RecordOp(uint16_t redo, uint16_t undo, uint32_t tr, uint32_t n, uint16_t ro,
                      uint16_t ao, const std::string& redoData, const std::string& undoData) const {
        ClientOp op;
        op.redo = redo;
        op.undo = undo;
        op.transaction = tr;
        op.target = 0x18;
        op.vcn = uint64_t{n} / 4;
        op.lcn = RecordLcn(n);
        op.clusterBlock = uint16_t((n % 4) * 2);
        op.recordOffset = ro;
        op.attributeOffset = ao;
        op.redoData = redoData;
        op.undoData = undoData;
        return op;
    }
    ClientOp BitsOp(uint16_t redo, uint16_t undo, uint32_t tr, uint32_t first,
                    uint32_t count) const {
        ClientOp op;
        op.redo = redo;
        op.undo = undo;
        op.transaction = tr;
        op.target = 0x40;
        op.vcn = 0;
        op.lcn = m_bitmapLcn;
        std::string bits(8, '\0');
        Put(bits, 0, first, 4);
        Put(bits, 4, count, 4);
        op.redoData = bits;
        op.undoData = bits;
        return op;
    }
    static ClientOp End(uint32_t tr) {
        ClientOp op;
        op.redo = 27;
        op.undo = 1;
        op.transaction = tr;
        op.target = 0;
        op.lcns = 0;
        return op;
    }
    // $MFT's $DATA at 0x18 and $Bitmap's at 0x40.
    static ClientOp Dump() {
        std::string t = Table(0x28, 4, 2);
        Put(t, 24 + 0x08, 0x80, 4);
        Put(t, 24 + 0x10, uint64_t{1} << 48, 8);
        Put(t, 24 + 0x28 + 0x08, 0x80, 4);
        Put(t, 24 + 0x28 + 0x10, uint64_t{6} | uint64_t{6} << 48, 8);
        // The root's $INDEX_ALLOCATION:$I30 at 0x68, named by the names dump.
        Put(t, 0x04, 3, 2);
        Put(t, 0x10, 24 + 3 * 0x28, 4);
        Put(t, 24 + 2 * 0x28, 0xFFFFFFFF, 4);
        Put(t, 24 + 2 * 0x28 + 0x04, 4096, 4);
        Put(t, 24 + 2 * 0x28 + 0x08, 0xA0, 4);
        Put(t, 24 + 2 * 0x28 + 0x10, uint64_t{5} | uint64_t{5} << 48, 8);
        ClientOp op;
        op.redo = 29;
        op.target = 0;
        op.lcns = 0;
        op.redoData = t;
        return op;
    }

    // The script: a committed transaction that changes a file's resident
    // data, another file's sizes, bits of $Bitmap and a free record, then
    // one left open that changes the data again, takes an entry out of
    // $Extend's index root and sets other bits.
    struct Script {
        std::vector<ClientOp> ops;
        std::string a, b, ext, fresh;  // the records as the replay must leave them
        std::string index;             // the root's first index buffer
    };
    Script Make() const {
        Script s;
        const std::string a = Record(base_, m_fileA), b = Record(base_, m_fileB);
        const std::string ext = Record(base_, 11), fresh = Record(base_, m_free);
        const size_t data = Find(a, 0x80);
        EXPECT_NE(0u, data);
        EXPECT_EQ(0, a[data + 8]) << "a.txt holds resident data";
        const uint16_t voff = uint16_t(Get(a, data + 0x14, 2));
        const std::string text = "REPLAYED BY LOG!", open = "UNCOMMITTED-DATA";
        s.ops.push_back(
            RecordOp(7, 7, 0x18, m_fileA, uint16_t(data), voff, text, a.substr(data + voff, 16)));
        const size_t bd = Find(b, 0x80);
        EXPECT_EQ(1, b[bd + 8]) << "b.bin holds non-resident data";
        std::string sizes(0x18, '\0'), old(0x18, '\0');
        const uint64_t allocated = Get64(b, bd + 0x28), size = Get64(b, bd + 0x30),
                       valid = Get64(b, bd + 0x38);
        Put(old, 0, allocated, 8);
        Put(old, 8, valid, 8);
        Put(old, 16, size, 8);
        Put(sizes, 0, allocated, 8);
        Put(sizes, 8, valid - 1000, 8);
        Put(sizes, 16, size - 1000, 8);
        s.ops.push_back(RecordOp(11, 11, 0x18, m_fileB, uint16_t(bd), 0, sizes, old));
        s.ops.push_back(BitsOp(21, 22, 0x18, 0x3000, 8));
        std::string made = fresh;
        Put(made, 0x16, 1, 2);
        s.ops.push_back(RecordOp(2, 3, 0x18, m_free, 0, 0, made, ""));
        const std::string index = IndexBuffer(base_);
        const uint32_t ea = EntryOf(index, "a.txt"), eb = EntryOf(index, "b.bin");
        EXPECT_NE(0u, ea);
        EXPECT_NE(0u, eb);
        std::string times = index.substr(ea + 0x10 + 0x08, 0x38);
        std::string newer = times;
        Put(newer, 0x28, 0x123456, 8);  // the data size the name caches
        s.ops.push_back(IndexOp(20, 20, 0x18, uint16_t(ea), newer, times));
        s.ops.push_back(End(0x18));
        // Left open.
        s.ops.push_back(RecordOp(7, 7, 0x40, m_fileA, uint16_t(data), uint16_t(voff + 32), open,
                                 a.substr(data + voff + 32, 16)));
        const size_t root = Find(ext, 0x90);
        EXPECT_NE(0u, root);
        const size_t rv = root + Get(ext, root + 0x14, 2);
        const uint16_t first = uint16_t(rv - root + 0x10 + Get(ext, rv + 0x10, 4));
        const uint32_t entryLength = Get(ext, root + first + 8, 2);
        EXPECT_EQ(0u, Get(ext, root + first + 0x0C, 2) & 2) << "$Extend lists a file";
        s.ops.push_back(RecordOp(13, 12, 0x40, 11, uint16_t(root), first, "",
                                 ext.substr(root + first, entryLength)));
        s.ops.push_back(BitsOp(21, 22, 0x40, 0x3100, 8));
        s.ops.push_back(
            IndexOp(15, 14, 0x40, uint16_t(eb), "", index.substr(eb, Get(index, eb + 8, 2))));
        s.index = index;
        s.index.replace(ea + 0x10 + 0x08, 0x38, newer);
        s.a = a;
        s.a.replace(data + voff, 16, text);
        s.b = b;
        Put(s.b, bd + 0x30, size - 1000, 8);
        Put(s.b, bd + 0x38, valid - 1000, 8);
        s.ext = ext;
        s.fresh = made;
        return s;
    }
    std::string WithLog(const std::string& name, const std::vector<ClientOp>& script,
                        uint16_t major = 1, const std::string& from = "",
                        const std::function<void(LogWriter&)>& tweak = nullptr,
                        bool clientVersion0 = false) {
        const std::string image = *dir_ / name;
        EXPECT_EQ(0, RunShell("cp --sparse=always " + Quote(from.empty() ? base_ : from) + " " +
                              Quote(image)));
        LogWriter w;
        w.major = major;
        w.minor = major > 1 ? 0 : 1;
        w.fileSize = uint32_t(m_logBytes);
        uint32_t n = 0;
        while ((m_logBytes >> n) != 0)
            ++n;
        w.seqBits = 67 - n;
        w.ops.push_back(RestartRecord(0));
        w.ops.push_back(clientVersion0 ? Dump0() : Dump());
        w.ops.push_back(Names(clientVersion0 ? 0x70 : 0x68));
        for (const ClientOp& op : script)
            w.ops.push_back(op);
        w.Build();
        w.ops[0] = RestartRecord(w.lsns[1], w.lsns[1], uint32_t(ClientData(w.ops[1]).size()),
                                 w.lsns[2], uint32_t(ClientData(w.ops[2]).size()));
        if (clientVersion0)
            Put(w.ops[0].raw, 0, 0, 4);
        if (tweak)
            tweak(w);
        const std::string bytes = w.Build();
        std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(std::streamoff(m_logAt));
        f.write(bytes.data(), std::streamsize(bytes.size()));
        EXPECT_TRUE(bool(f));
        m_lastLsn = w.lsns.back();
        m_lsns.assign(w.lsns.begin() + 3, w.lsns.end());
        return image;
    }
    // Bit `bit` of $Bitmap in the image.
    bool Bit(const std::string& image, uint32_t bit) const {
        return (uint8_t(ReadAt(image, m_bitmapLcn * 4096 + bit / 8, 1)[0]) >> (bit % 8) & 1) != 0;
    }
    // What the replay touched, compared with what it must be.
    void ExpectReplayed(const std::string& image, const Script& s) const {
        EXPECT_EQ(Blank(s.a), Record(image, m_fileA, true));
        EXPECT_EQ(Blank(s.b), Record(image, m_fileB, true));
        EXPECT_EQ(Blank(s.ext), Record(image, 11, true));
        EXPECT_EQ(Blank(s.fresh), Record(image, m_free, true));
        EXPECT_EQ(Blank(s.index), IndexBuffer(image, true));
        for (uint32_t i = 0; i < 8; ++i) {
            EXPECT_TRUE(Bit(image, 0x3000 + i)) << i;
            EXPECT_FALSE(Bit(image, 0x3100 + i)) << i;
        }
    }

    static inline plat::testing::TempDir* dir_ = nullptr;
    static inline std::string base_;
    std::vector<ntfs_test::ToolRun> m_mftRuns;
    uint64_t m_logAt = 0, m_logBytes = 0, m_bitmapLcn = 0, m_lastLsn = 0, m_rootIndexLcn = 0;
    uint32_t m_fileA = 0, m_fileB = 0, m_free = 0;
    std::vector<uint64_t> m_lsns;  // of the script's records
};

// A writable mount replays: committed changes reach their records and
// the bitmap, the open transaction is undone to the before-image, the log
// is clean for the next mount and for ntfsrecover. (ntfsrecover itself
// plays only from the buffer pages Windows keeps, so it cannot replay these
// logs: the records are compared with what the script makes of them.)
TEST_F(LogOpsTest, WritableMountReplaysCommittedAndUndoesTheRest) {
    for (const uint16_t major : {uint16_t(1), uint16_t(2)}) {
        SCOPED_TRACE("version " + std::to_string(major));
        const Script s = Make();
        for (uint32_t i = 0; i < 8; ++i)
            ASSERT_FALSE(Bit(base_, 0x3000 + i) || Bit(base_, 0x3100 + i));
        const std::string ours = WithLog("ours.img", s.ops, major);
        {
            testing_services::EngineServices env;
            Volume v(env, ours, false);
            ASSERT_EQ(0u, v.result) << env.Lines();
            EXPECT_TRUE(env.Logged("$LogFile is replayed")) << env.Lines();
            EXPECT_EQ(0u, v.vol->m_State & kNtfsReadOnly) << env.Lines();
            EXPECT_EQ(0u, v.vol->m_State & kNtfsLogNotReplayed);
            EXPECT_EQ(0u, v.vol->m_State & kNtfsDirty) << env.Lines();
            EXPECT_NE(0u, v.status & kNtfsResReplayed);
            EXPECT_EQ(0u, v.vol->CheckWritable());
        }
        ExpectReplayed(ours, s);
        {
            // The next mount finds a clean log.
            testing_services::EngineServices env;
            Volume v(env, ours, false);
            ASSERT_EQ(0u, v.result) << env.Lines();
            EXPECT_FALSE(env.Logged("NTFS journal is not empty!")) << env.Lines();
            EXPECT_EQ(0u, v.vol->m_State & kNtfsReadOnly);
        }
        if (plat::testing::HaveTool("ntfscat")) {
            // ntfs-3g opens the volume (its log is clean) and reads the
            // committed data, the open transaction's undone.
            std::string out;
            RunShellStdout("ntfscat " + Quote(ours) + " a.txt 2>&1 | head -c 48", &out);
            ASSERT_EQ(48u, out.size()) << out;
            EXPECT_EQ("REPLAYED BY LOG!", out.substr(0, 16));
            const std::string a = Record(base_, m_fileA);
            const size_t data = Find(a, 0x80);
            EXPECT_EQ(a.substr(data + Get(a, data + 0x14, 2) + 32, 16), out.substr(32, 16));
        }
        if (plat::testing::HaveTool("ntfsrecover")) {
            std::string out;
            RunShellStdout("ntfsrecover -f -v -n " + Quote(ours) + " 2>&1", &out);
            EXPECT_NE(std::string::npos, out.find(", clean")) << out;
        }
    }
}

// The mount decision for each kind of dirty log over the same files:
// where nothing may be written the image is unchanged; an action that
// does not fit its target leaves the volume marked for a check.
// Sets the undo-next link of the writer's record `index` to `lsn`.
void LinkUndo(LogWriter& w, size_t index, uint64_t lsn) {
    const size_t at = size_t((w.lsns[index] << w.seqBits) >> (w.seqBits - 3));
    w.patch = [at, lsn](std::string& log) { Put(log, at + 0x10, lsn, 8); };
}

TEST_F(LogOpsTest, MountDecisionForEachDirtyLog) {
    const Script s = Make();
    // A hibernated Windows: hiberfil.sys in the root begins with "hibr".
    const std::string hibernated = *dir_ / "hib-base.img";
    {
        ORV_REQUIRE_TOOL("ntfscp");
        const std::string local = *dir_ / "hiberfil.sys";
        std::ofstream(local, std::ios::binary) << "hibr" << std::string(8188, 'h');
        ASSERT_EQ(0, RunShell("cp --sparse=always " + Quote(base_) + " " + Quote(hibernated)));
        ASSERT_EQ(0, RunShell("ntfscp -f " + Quote(hibernated) + " " + Quote(local) +
                              " hiberfil.sys >/dev/null 2>&1"));
    }
    const size_t data = Find(Record(base_, m_fileA), 0x80);
    const uint16_t voff = uint16_t(Get(Record(base_, m_fileA), data + 0x14, 2));
    enum Outcome { kReplayed, kReplayedNeedsCheck, kKept, kRejected, kMadeClean };
    struct Case {
        const char* what;
        bool readOnly;
        std::string from;
        std::function<void(std::vector<ClientOp>&)> edit;
        Outcome outcome;
        std::function<void(LogWriter&)> tweak = nullptr;
    };
    const std::vector<Case> cases = {
        {"read-only device", true, "", nullptr, kKept},
        {"Windows hibernated", false, hibernated, nullptr, kKept},
        {"an action beyond its attribute", false, "",
         [&](std::vector<ClientOp>& ops) {
             ops.insert(ops.begin() + 1, RecordOp(7, 7, 0x18, m_fileA, uint16_t(data), 0x3F8,
                                                  std::string(16, 'x'), std::string(16, 'y')));
         },
         kReplayedNeedsCheck},
        {"an undo that grows a value past its record", false, "",
         [&](std::vector<ClientOp>& ops) {
             ops.push_back(RecordOp(7, 7, 0x40, m_fileA, uint16_t(data), voff, std::string(8, 'z'),
                                    std::string(0x300, 'u')));
         },
         kReplayedNeedsCheck},
        {"an index entry added between entries", false, "",
         [&](std::vector<ClientOp>& ops) {
             const std::string ext = Record(base_, 11);
             const size_t root = Find(ext, 0x90);
             const size_t rv = root + Get(ext, root + 0x14, 2);
             const uint16_t first = uint16_t(rv - root + 0x10 + Get(ext, rv + 0x10, 4));
             const std::string entry = ext.substr(root + first, Get(ext, root + first + 8, 2));
             ops.insert(ops.begin() + 1,
                        RecordOp(12, 13, 0x18, 11, uint16_t(root), uint16_t(first + 8), entry, ""));
         },
         kReplayedNeedsCheck},
        {"bits beyond the cluster of the record", false, "",
         [&](std::vector<ClientOp>& ops) {
             ops.insert(ops.begin() + 1, BitsOp(21, 22, 0x18, 4096 * 8 - 4, 8));
         },
         kReplayedNeedsCheck},
        {"bits at a cluster that is not $Bitmap's", false, "",
         [&](std::vector<ClientOp>& ops) {
             ClientOp op = BitsOp(21, 22, 0x18, 0x10, 8);
             op.lcn = m_bitmapLcn + 1;
             ops.insert(ops.begin() + 1, op);
         },
         kReplayedNeedsCheck},
        {"an index buffer at a cluster that is not the directory's", false, "",
         [&](std::vector<ClientOp>& ops) {
             ClientOp op = ops[4];
             ASSERT_EQ(20, op.redo);
             op.lcn += 1;
             ops.insert(ops.begin() + 1, op);
         },
         kReplayedNeedsCheck},
        {"a record names an open attribute that is not in the table", false, "",
         [&](std::vector<ClientOp>& ops) {
             ClientOp op = BitsOp(21, 22, 0x40, 0x3200, 8);
             op.target = 0x18 + 3 * 0x28;
             ops.push_back(op);
         },
         kRejected},
        {"a client in use without a restart area", false, "", nullptr, kMadeClean,
         [](LogWriter& w) { w.ops[0].type = 3; }},
        // The open transaction's first record links on to a record older
        // than the oldest the client needs: its undo chain ends there.
        {"an undo chain that leaves the part of the log still needed", false, "", nullptr,
         kReplayed, [&](LogWriter& w) { LinkUndo(w, 9, w.lsns.front() - 1); }},
        // A link that points forward would loop back over the chain.
        {"an undo chain that points forward", false, "", nullptr, kRejected,
         [&](LogWriter& w) { LinkUndo(w, 9, w.lsns[10]); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<ClientOp> ops = s.ops;
        if (c.edit)
            c.edit(ops);
        const std::string image = WithLog("decision.img", ops, 1, c.from, c.tweak);
        const std::string before = plat::testing::SparseSha256Of(image);
        {
            testing_services::EngineServices env;
            Volume v(env, image, c.readOnly);
            ASSERT_EQ(0u, v.result) << env.Lines();
            const bool replayed = c.outcome == kReplayed || c.outcome == kReplayedNeedsCheck;
            EXPECT_EQ(replayed, env.Logged("$LogFile is replayed")) << env.Lines();
            EXPECT_EQ(c.outcome == kRejected, env.Logged("Windows must check the volume"))
                << env.Lines();
            EXPECT_EQ(!c.from.empty(), env.Logged("$LogFile is not replayed and the volume stays"))
                << env.Lines();
            EXPECT_EQ(c.outcome == kReplayedNeedsCheck, env.Logged("not applied")) << env.Lines();
            if (replayed || c.outcome == kMadeClean) {
                EXPECT_EQ(0u, v.vol->m_State & (kNtfsReadOnly | kNtfsLogNotReplayed));
                EXPECT_EQ(c.outcome == kReplayedNeedsCheck, (v.vol->m_State & kNtfsDirty) != 0)
                    << env.Lines();
            } else {
                EXPECT_NE(0u, v.vol->m_State & kNtfsReadOnly);
                EXPECT_NE(0u, v.vol->m_State & kNtfsLogNotReplayed);
                EXPECT_EQ(api::kErrReadOnly, v.vol->CheckWritable());
                EXPECT_EQ(0u, v.dev.writeCalls);
            }
        }
        if (c.outcome == kKept || c.outcome == kRejected) {
            EXPECT_EQ(before, plat::testing::SparseSha256Of(image));
            continue;
        }
        if (c.outcome == kMadeClean) {
            // Nothing was replayed: the records are as they were.
            EXPECT_EQ(Record(base_, m_fileA, true), Record(image, m_fileA, true));
            testing_services::EngineServices env;
            Volume v(env, image, false);
            ASSERT_EQ(0u, v.result) << env.Lines();
            EXPECT_FALSE(env.Logged("NTFS journal is not empty!")) << env.Lines();
            continue;
        }
        // The mark for the check is on the disk: the next mount reads it
        // from $Volume, with a clean log. A whole replay leaves no mark.
        testing_services::EngineServices env;
        Volume v(env, image, false);
        ASSERT_EQ(0u, v.result) << env.Lines();
        EXPECT_FALSE(env.Logged("NTFS journal is not empty!"));
        EXPECT_EQ(c.outcome == kReplayedNeedsCheck, (v.vol->m_State & kNtfsDirtyOnDisk) != 0)
            << env.Lines();
        if (c.outcome == kReplayedNeedsCheck &&
            std::string(c.what).find("undo") != std::string::npos) {
            // The redo shrank the value; its undo did not fit and was left.
            const std::string a = Record(image, m_fileA);
            EXPECT_EQ(8u, Get(a, data + 0x10, 4));
        }
    }
}

// The newest records may exist only in a tail copy of their page, the
// regular place still holding the page as it was before them: the mount
// walks the log to the same last LSN and the replay leaves the same volume
// as with the page in place, also when the restart area knows only the
// older end and the copy is the second one.
TEST_F(LogOpsTest, NewestPageOnlyInItsTailCopyIsReadToTheEnd) {
    const Script s = Make();
    for (const uint16_t major : {uint16_t(1), uint16_t(2)}) {
        SCOPED_TRACE("version " + std::to_string(major));
        std::vector<std::string> walk;
        {
            const std::string image = WithLog("inplace.img", s.ops, major);
            testing_services::EngineServices env;
            Volume v(env, image, true);
            ASSERT_EQ(0u, v.result) << env.Lines();
            walk = TracedWalk(env.Lines());
        }
        ASSERT_FALSE(walk.empty());
        EXPECT_EQ(Hex(m_lastLsn) + " ", walk.back().substr(0, walk.back().find(' ') + 1));
        struct Layout {
            const char* what;
            uint32_t slot;
            bool olderRestart;
        };
        for (const Layout& l : {Layout{"first copy, restart area at the end", 0, false},
                                Layout{"second copy, restart area before the copy", 1, true},
                                Layout{"a later copy slot", 7, false}}) {
            if (major == 1 && l.slot > 1)
                continue;
            SCOPED_TRACE(l.what);
            uint32_t held = 0;
            uint64_t target = 0;
            const std::string image = WithLog("tail.img", s.ops, major, "", [&](LogWriter& w) {
                HoldNewestPage(w, &held);
                w.tailSlot = l.slot;
                w.olderRestart = l.olderRestart;
                target = w.TailTarget();
            });
            ASSERT_GE(held, 1u);
            // The records held back include the commit of the first
            // transaction: without the copy it would be undone.
            EXPECT_GE(held, 5u);
            // The regular place holds the older page only.
            EXPECT_LT(Get64(ReadAt(image, m_logAt + target + 0x20, 8), 0), m_lastLsn);
            const std::string before = plat::testing::SparseSha256Of(image);
            {
                testing_services::EngineServices env;
                Volume v(env, image, true);
                ASSERT_EQ(0u, v.result) << env.Lines();
                EXPECT_EQ(walk, TracedWalk(env.Lines())) << env.Lines();
                EXPECT_TRUE(env.Logged("read from its copy")) << env.Lines();
                EXPECT_EQ(l.olderRestart, env.Logged("End of log moved")) << env.Lines();
                EXPECT_NE(0u, v.vol->m_State & kNtfsLogNotReplayed);
            }
            EXPECT_EQ(before, plat::testing::SparseSha256Of(image));
            {
                testing_services::EngineServices env;
                Volume v(env, image, false);
                ASSERT_EQ(0u, v.result) << env.Lines();
                EXPECT_TRUE(env.Logged("$LogFile is replayed")) << env.Lines();
                EXPECT_EQ(0u, v.vol->m_State & (kNtfsReadOnly | kNtfsLogNotReplayed | kNtfsDirty))
                    << env.Lines();
            }
            ExpectReplayed(image, s);
            testing_services::EngineServices env;
            Volume v(env, image, false);
            ASSERT_EQ(0u, v.result) << env.Lines();
            EXPECT_FALSE(env.Logged("NTFS journal is not empty!")) << env.Lines();
        }
    }
}

// A tail copy that does not fit the log, or a page after the end that
// belongs to the current pass: the log is left for Windows' own check, the
// volume stays read-only and nothing is written.
TEST_F(LogOpsTest, DamagedTailCopyKeepsTheLogForWindows) {
    const Script s = Make();
    struct Case {
        const char* what;
        uint16_t major;
        // Damage to the copy, given the writer (its LSNs and pass width).
        std::function<void(const LogWriter&, uint32_t held, std::string& copy)> copy;
        std::function<void(std::string& log, uint64_t target)> after = nullptr;
    };
    auto pass = [](const LogWriter& w) { return uint64_t{1} << (64 - w.seqBits); };
    const std::vector<Case> cases = {
        {"its end LSN of a later pass", 1,
         [&](const LogWriter& w, uint32_t, std::string& c) {
             Put(c, 0x20, Get64(c, 0x20) + pass(w), 8);
         }},
        {"its end LSN of an earlier pass", 1,
         [&](const LogWriter& w, uint32_t, std::string& c) {
             Put(c, 0x20, Get64(c, 0x20) - pass(w), 8);
         }},
        {"its last LSN of a later pass", 2,
         [&](const LogWriter& w, uint32_t, std::string& c) {
             Put(c, 0x08, Get64(c, 0x08) + pass(w), 8);
         }},
        {"its end LSN going back to the page in place", 1,
         [&](const LogWriter& w, uint32_t held, std::string& c) {
             Put(c, 0x20, w.lsns[w.lsns.size() - 1 - held], 8);
         }},
        {"a torn write", 1, [&](const LogWriter&, uint32_t, std::string& c) { c[0x5FE] ^= 0x5A; }},
        {"a torn write", 2, [&](const LogWriter&, uint32_t, std::string& c) { c[0x1FF] ^= 0x5A; }},
        {"marked BAAD", 1,
         [&](const LogWriter&, uint32_t, std::string& c) { c.replace(0, 4, "BAAD"); }},
        {"a target among the restart pages", 1,
         [&](const LogWriter&, uint32_t, std::string& c) { Put(c, 0x08, 0x1000, 8); }},
        {"a target that is not a page", 2,
         [&](const LogWriter&, uint32_t, std::string& c) { Put(c, 0x3C, Get(c, 0x3C, 4) + 8, 4); }},
        {"a page of this pass after the end", 1, nullptr,
         [](std::string& log, uint64_t target) {
             // The older version of the tail's page, one page further on.
             log.replace(target + 4096, 4096, log.substr(target, 4096));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + ", version " + std::to_string(c.major));
        const std::string image =
            WithLog("damaged-tail.img", s.ops, c.major, "", [&](LogWriter& w) {
                uint32_t held = 0;
                HoldNewestPage(w, &held);
                const LogWriter copy = w;
                if (c.copy)
                    w.tailPatch = [c, copy, held](std::string& p) { c.copy(copy, held, p); };
                w.after = c.after;
            });
        const std::string before = plat::testing::SparseSha256Of(image);
        {
            testing_services::EngineServices env;
            Volume v(env, image, false);
            ASSERT_EQ(0u, v.result) << env.Lines();
            EXPECT_TRUE(env.Logged("Windows must check the volume")) << env.Lines();
            EXPECT_FALSE(env.Logged("$LogFile is replayed")) << env.Lines();
            EXPECT_NE(0u, v.vol->m_State & kNtfsReadOnly);
            EXPECT_NE(0u, v.vol->m_State & kNtfsLogNotReplayed);
            EXPECT_EQ(0u, v.dev.writeCalls);
        }
        EXPECT_EQ(before, plat::testing::SparseSha256Of(image));
    }
}

// A power cut after the k-th write of a replay, for every k: the next
// mount replays again and leaves the same records as an uncut replay.
TEST_F(LogOpsTest, ReplayCutAfterEveryWriteEndsTheSame) {
    const Script s = Make();
    uint64_t writes = 0;
    {
        const std::string image = WithLog("uncut.img", s.ops);
        testing_services::EngineServices env;
        Volume v(env, image, false);
        ASSERT_EQ(0u, v.result) << env.Lines();
        ASSERT_TRUE(env.Logged("$LogFile is replayed")) << env.Lines();
        writes = v.dev.writeCalls;
    }
    ASSERT_GT(writes, 3u);
    RecordProperty("writes", int(writes));
    for (uint64_t k = 0; k < writes; ++k) {
        SCOPED_TRACE("cut after write " + std::to_string(k));
        const std::string image = WithLog("cut.img", s.ops);
        {
            testing_services::EngineServices env;
            ntfs_test::FileDevice dev(image, 512, false);
            dev.writeLimit = k;
            CFileSystem* fs = CreateFsNtfs(env.mm, env.strings, nullptr, env.log);
            api::IDeviceRWBlock* devices[1] = {&dev};
            uint64_t status = 0;
            auto* vol = static_cast<CFileSystemNtfs*>(fs);
            EXPECT_EQ(0u, vol->Init(devices, 1, 0, &status)) << env.Lines();
            // The replay stopped at the failed write: read-only, nothing more.
            EXPECT_TRUE(env.Logged("$LogFile replay failed")) << env.Lines();
            EXPECT_NE(0u, vol->m_State & kNtfsReadOnly);
            EXPECT_NE(0u, vol->m_State & kNtfsLogNotReplayed);
            EXPECT_EQ(k + 1, dev.writeCalls);
            fs->Destroy();
        }
        testing_services::EngineServices env;
        {
            Volume v(env, image, false);
            ASSERT_EQ(0u, v.result) << env.Lines();
            EXPECT_EQ(0u, v.vol->m_State & (kNtfsReadOnly | kNtfsLogNotReplayed)) << env.Lines();
        }
        ExpectReplayed(image, s);
    }
}

// An attribute header is read through a view of its first 16 bytes; the
// fields past them (flags, compression unit, name, mapping pairs) must be
// reached without indexing past that view (a bounds-checking build once
// stopped here on a fuzzed log's volume).
TEST(NtfsAttributeView, FieldsPastTheCommonHeaderReadInBounds) {
    alignas(8) uint8_t bytes[0x60] = {};
    NtfsStore32(bytes, 0x00, 0x80);
    NtfsStore32(bytes, 0x04, 0x60);
    bytes[0x08] = 1;  // non-resident
    bytes[0x09] = 2;  // name of two units
    NtfsStore16(bytes, 0x0A, 0x40);
    NtfsStore16(bytes, 0x20, 0x48);
    bytes[0x22] = 4;
    NtfsStore16(bytes, 0x40, 'A');
    NtfsStore16(bytes, 0x42, 'B');
    bytes[0x48] = 0x11;
    const auto* attr = reinterpret_cast<const Attribute*>(bytes);
    EXPECT_EQ(2u, attr->NameLength());
    EXPECT_EQ(4u, attr->CompressionUnit());
    EXPECT_EQ(bytes + 0x48, attr->Pairs());
    EXPECT_EQ(0x18u, attr->PairsBytes());
    uint16_t name[255] = {};
    attr->CopyName(name);
    EXPECT_EQ('A', name[0]);
    EXPECT_EQ('B', name[1]);
    bytes[0x08] = 0;
    bytes[0x16] = 1;
    EXPECT_TRUE(attr->IsIndexed());
}

// What the disk already holds is not redone: a record whose LSN is the
// log record's own is left, one LSN lower takes the change and the LSN; a
// page whose clusters a later record deleted from the dirty pages is not
// written at all.
TEST_F(LogOpsTest, RedoSkipsWhatTheDiskAlreadyHolds) {
    const std::string a = Record(base_, m_fileA);
    const size_t data = Find(a, 0x80);
    const uint16_t voff = uint16_t(Get(a, data + 0x14, 2));
    const std::string text = "ALREADY ON DISK!";
    const std::vector<ClientOp> update = {
        RecordOp(7, 7, 0x18, m_fileA, uint16_t(data), voff, text, a.substr(data + voff, 16)),
        End(0x18)};
    const uint64_t recordAt = RecordLcn(m_fileA) * 4096 + (m_fileA % 4) * 1024;
    for (const int64_t below : {int64_t{0}, int64_t{1}}) {
        SCOPED_TRACE("record LSN " + std::to_string(below) + " below the log record's");
        const std::string image = WithLog("lsn.img", update);
        {
            std::string lsn(8, '\0');
            Put(lsn, 0, m_lsns[0] - uint64_t(below), 8);
            std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
            f.seekp(std::streamoff(recordAt + 8));
            f.write(lsn.data(), 8);
        }
        {
            testing_services::EngineServices env;
            Volume v(env, image, false);
            ASSERT_EQ(0u, v.result) << env.Lines();
            EXPECT_TRUE(env.Logged("$LogFile is replayed")) << env.Lines();
            EXPECT_EQ(below == 0, env.Logged("Skipping Page with Lsn")) << env.Lines();
        }
        const std::string after = Record(image, m_fileA);
        EXPECT_EQ(below == 0 ? a.substr(data + voff, 16) : text, after.substr(data + voff, 16));
        EXPECT_EQ(m_lsns[0], Get64(after, 8));
    }
    // DeleteDirtyClusters of $Bitmap's cluster after the bits were set.
    ClientOp deleted;
    deleted.redo = 10;
    deleted.transaction = 0x18;
    deleted.target = 0;
    deleted.lcns = 0;
    deleted.redoData.assign(16, '\0');
    Put(deleted.redoData, 0, m_bitmapLcn, 8);
    Put(deleted.redoData, 8, 1, 8);
    const std::string image =
        WithLog("deleted.img", {BitsOp(21, 22, 0x18, 0x3000, 8), deleted, End(0x18)});
    const std::string bitmap = ReadAt(image, m_bitmapLcn * 4096, 4096);
    {
        testing_services::EngineServices env;
        Volume v(env, image, false);
        ASSERT_EQ(0u, v.result) << env.Lines();
        EXPECT_TRUE(env.Logged("removed from page entry")) << env.Lines();
        EXPECT_EQ(0u, v.vol->m_State & (kNtfsReadOnly | kNtfsLogNotReplayed));
    }
    EXPECT_EQ(bitmap, ReadAt(image, m_bitmapLcn * 4096, 4096));
}

// On 512-byte clusters a record spans two clusters, each named by its own
// LCN in the log record: the replay gathers and writes both halves.
TEST_F(LogOpsTest, RecordOverTwoClustersIsReplayedWhole) {
    const std::string image = *dir_ / "small-clusters.img";
    ntfs_test::ImageSpec spec;
    spec.cluster = 512;
    ASSERT_TRUE(ntfs_test::MakeNtfsImage(image, spec));
    ASSERT_TRUE(ntfs_test::NtfsCopyIn(image, "a.txt", 600, 11));
    std::vector<ntfs_test::ToolAttr> attrs;
    std::vector<ntfs_test::ToolRun> mft;
    uint64_t logAt = 0, logBytes = 0;
    ASSERT_TRUE(ntfs_test::NtfsInfoRuns(image, 0, &attrs));
    for (const auto& a : attrs)
        if (a.type == 0x80 && a.name.empty())
            mft = a.runs;
    attrs.clear();
    ASSERT_TRUE(ntfs_test::NtfsInfoRuns(image, 2, &attrs));
    for (const auto& a : attrs)
        if (a.type == 0x80 && !a.runs.empty()) {
            logAt = uint64_t(a.runs[0].lcn) * 512;
            logBytes = a.runs[0].length * 512;
        }
    ASSERT_NE(0u, logBytes);
    auto lcnOf = [&](uint64_t vcn) -> uint64_t {
        for (const auto& run : mft)
            if (vcn >= run.vcn && vcn < run.vcn + run.length)
                return uint64_t(run.lcn) + (vcn - run.vcn);
        return 0;
    };
    auto record = [&](uint32_t n) {
        const std::string bytes =
            ReadAt(image, lcnOf(2 * n) * 512, 512) + ReadAt(image, lcnOf(2 * n + 1) * 512, 512);
        return Unprotected(bytes, false);
    };
    uint32_t number = 0;
    for (uint32_t n = 24; n < 128 && number == 0; ++n) {
        const std::string r = record(n);
        const size_t fn = Find(r, 0x30);
        if (r.compare(0, 4, "FILE") == 0 && fn != 0 &&
            r.compare(fn + Get(r, fn + 0x14, 2) + 0x42, 10, std::string("a\0.\0t\0x\0t\0", 10)) ==
                0)
            number = n;
    }
    ASSERT_NE(0u, number);
    const std::string before = record(number);
    const size_t data = Find(before, 0x80);
    ASSERT_EQ(0, before[data + 8]);
    const uint16_t voff = uint16_t(Get(before, data + 0x14, 2));
    // Bytes in the second half of the record, across the cluster boundary.
    const uint16_t at = uint16_t(512 - data - 8);
    ASSERT_LT(uint32_t{at} + 16, Get(before, data + 0x10, 4) + voff);
    auto op = [&](uint32_t tr, uint16_t ao, const std::string& redo) {
        ClientOp o;
        o.redo = o.undo = 7;
        o.transaction = tr;
        o.target = 0x18;
        o.lcns = 2;
        o.vcn = 2ull * number;
        o.lcn = lcnOf(o.vcn);
        o.moreLcns = {lcnOf(o.vcn + 1)};
        o.recordOffset = uint16_t(data);
        o.attributeOffset = ao;
        o.redoData = redo;
        o.undoData = before.substr(data + ao, redo.size());
        return o;
    };
    const std::string text = "ACROSS CLUSTERS!";
    LogWriter w;
    w.fileSize = uint32_t(logBytes);
    uint32_t bits = 0;
    while ((logBytes >> bits) != 0)
        ++bits;
    w.seqBits = 67 - bits;
    w.ops = {RestartRecord(0),   Dump(),    Names(),
             op(0x18, at, text), End(0x18), op(0x40, uint16_t(voff), "OPEN TRANSACTION")};
    w.Build();
    w.ops[0] = RestartRecord(w.lsns[1], w.lsns[1], uint32_t(ClientData(w.ops[1]).size()), w.lsns[2],
                             uint32_t(ClientData(w.ops[2]).size()));
    const std::string bytes = w.Build();
    {
        std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(std::streamoff(logAt));
        f.write(bytes.data(), std::streamsize(bytes.size()));
    }
    {
        testing_services::EngineServices env;
        Volume v(env, image, false);
        ASSERT_EQ(0u, v.result) << env.Lines();
        EXPECT_TRUE(env.Logged("$LogFile is replayed")) << env.Lines();
        EXPECT_FALSE(env.Logged("not applied")) << env.Lines();
    }
    std::string want = before;
    want.replace(data + at, 16, text);
    EXPECT_EQ(Blank(want), Blank(record(number)));
}

// A version 0 client dumps 0x2C-byte open attribute entries, and its
// records address them so: the replay converts the entries and ends the
// same as with the current layout.
TEST_F(LogOpsTest, ClientOfVersion0IsReplayedTheSame) {
    const Script s = Make();
    std::vector<ClientOp> ops = s.ops;
    for (ClientOp& op : ops)
        if (op.target != 0)
            op.target = uint16_t(24 + (op.target - 24) / 0x28 * 0x2C);
    const std::string image = WithLog("client0.img", ops, 1, "", nullptr, true);
    {
        testing_services::EngineServices env;
        Volume v(env, image, false);
        ASSERT_EQ(0u, v.result) << env.Lines();
        EXPECT_TRUE(env.Logged("$LogFile is replayed")) << env.Lines();
        EXPECT_FALSE(env.Logged("not applied")) << env.Lines();
    }
    ExpectReplayed(image, s);
}

// The geometry a restart area gives: FirstLogPage by version, the page the
// next record goes to (the end's page while a record header still fits
// behind the end, else the following one, FirstLogPage after the last),
// and the record space left free up to the oldest LSN's page.
TEST(NtfsLogGeometry, RestartAreaGivesNextPageAndFreeSpace) {
    constexpr uint32_t kPage = 4096, kFile = 0x200000, kBits = 45;
    auto lsn = [](uint64_t seq, uint64_t offset) { return (seq << (64 - kBits)) + offset / 8; };
    constexpr uint64_t kPerRecord = kPage - 0x40 - 0x30;
    constexpr uint64_t kPages = (kFile - 0x4000) / kPage;
    struct Case {
        const char* what;
        uint16_t major;
        uint64_t current;
        uint32_t lastLength;  // client data of the record at `current`
        uint64_t oldest;
        uint32_t nextPage;
        bool room, noPage;
        uint64_t avail;  // pages free, each of kPerRecord bytes
    } cases[] = {
        {"room left on the end's page", 1, lsn(3, 0x5040), 0x100, lsn(3, 0x4040), 0x5000, true,
         false, kPages - 2},
        {"less than a header left", 1, lsn(3, 0x5040), 0xF70, lsn(3, 0x4040), 0x6000, false, false,
         kPages - 2},
        {"the last page full", 1, lsn(3, 0x1FF040), 0xF90, lsn(3, 0x4040), 0x4000, false, false, 0},
        {"the oldest page after the end", 1, lsn(4, 0x8040), 0x40, lsn(3, 0x10040), 0x8000, true,
         false, (0x10000 - 0x9000) / kPage},
        {"no log page in use", 1, lsn(3, 0x2000), 0, 0, 0x4000, false, true, kPages},
        {"version 2", 2, lsn(3, 0x23040), 0x100, lsn(3, 0x22040), 0x23000, true, false,
         (kFile - 0x24000) / kPage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string page(kPage, '\0');
        Put(page, 0x10, kPage, 4);
        Put(page, 0x14, kPage, 4);
        Put(page, 0x18, 0x30, 2);
        Put(page, 0x1A, c.major > 1 ? 0 : 1, 2);
        Put(page, 0x1C, c.major, 2);
        const size_t ra = 0x30, client = ra + 0x40;
        Put(page, ra + 0x00, c.current, 8);
        Put(page, ra + 0x08, 1, 2);
        Put(page, ra + 0x0A, 0xFFFF, 2);
        Put(page, ra + 0x0C, 0, 2);
        Put(page, ra + 0x10, kBits, 4);
        Put(page, ra + 0x14, 0xE0, 2);
        Put(page, ra + 0x16, 0x40, 2);
        Put(page, ra + 0x18, kFile, 8);
        Put(page, ra + 0x20, c.lastLength, 4);
        Put(page, ra + 0x24, 0x30, 2);
        Put(page, ra + 0x26, 0x40, 2);
        Put(page, client + 0x00, c.oldest, 8);
        Put(page, client + 0x14, 7, 2);
        CNtfsLog log(nullptr, nullptr);
        log.m_FileSize = kFile;
        log.InitFromRestartPage(reinterpret_cast<const uint8_t*>(page.data()));
        EXPECT_EQ(c.major > 1 ? 34 * kPage : 4 * kPage, log.m_FirstLogPage);
        EXPECT_EQ(c.nextPage, log.m_NextLogPage);
        EXPECT_EQ(c.room, (log.m_LogFlags & CNtfsLog::kLogPageRoom) != 0);
        EXPECT_EQ(c.noPage, (log.m_LogFlags & CNtfsLog::kLogNoPage) != 0);
        EXPECT_EQ(c.avail * kPerRecord, log.m_CurrentAvail);
        EXPECT_EQ(7u, log.m_ClientSeqNumber);
    }
    // Explicit page sizes: two restart pages and two tail copies before
    // the record pages of a major-1 log, 34 log pages for major 2.
    CNtfsLog log(nullptr, nullptr);
    log.InitFromPgHeader(512, 4096, 1, 1);
    EXPECT_EQ(2u * 512 + 2 * 4096, log.m_FirstLogPage);
    log.InitFromPgHeader(4096, 4096, 2, 0);
    EXPECT_EQ(34u * 4096, log.m_FirstLogPage);
}

// A page found after the end of the log belongs to the current pass when
// its last LSN is of this pass or a later one, or when it is the first
// log page carrying a record begun on the last page of the pass before.
TEST(NtfsLogEnd, PageAfterTheEndBelongsToThePass) {
    CNtfsLog log(nullptr, nullptr);
    log.m_SeqNumberBits = 45;
    log.m_LogPageSize = 4096;
    log.m_FirstLogPage = 0x4000;
    auto lsn = [](uint64_t seq, uint64_t offset) { return (seq << 19) + offset / 8; };
    struct Case {
        const char* what;
        uint64_t lastLsn;
        uint32_t offset;
        bool current;
    } cases[] = {
        {"of this pass", lsn(5, 0x9040), 0x9000, true},
        {"of a later pass", lsn(6, 0x5040), 0x9000, true},
        {"of the pass before", lsn(4, 0x9040), 0x9000, false},
        {"first page, record begun on the last page before", lsn(4, 0x3FF040), 0x4000, true},
        {"first page of the pass before", lsn(4, 0x4040), 0x4000, false},
        {"first page two passes back", lsn(3, 0x3FF040), 0x4000, false},
        {"a record begun elsewhere, not on the first page", lsn(4, 0x8040), 0x9000, false},
    };
    for (const Case& c : cases) {
        std::string page(4096, '\0');
        Put(page, 0x08, c.lastLsn, 8);
        EXPECT_EQ(c.current, log.CheckSubsequentLogPage(
                                 reinterpret_cast<const uint8_t*>(page.data()), c.offset, 5))
            << c.what;
    }
}

}  // namespace
}  // namespace VOZD
