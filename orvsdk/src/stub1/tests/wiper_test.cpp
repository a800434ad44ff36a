// The wiper over a device in memory and a bitmap of given runs: the passes
// of each method, patterns that run on across chunks, chunking and breaks,
// verification and its question, random passes, estimates and refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/api/result_codes.h"
#include "core/api/rwblock.h"
#include "macxio/model_layers.h"
#include "orv/acts.h"
#include "runtime/engine_state.h"
#include "stub1/oper_statistic.h"
#include "stub1/wipe_bitmap.h"
#include "stub1/wipe_methods.h"
#include "stub1/wiper.h"
#include "testing/tools.h"

namespace {

constexpr uint32_t kAborted = kBioErrAborted;
constexpr uint64_t kChunk = 8192;  // sectors of 512 bytes in 4 MiB

// A disk in memory that records every transfer; reads of the sectors in
// [badFirst, badEnd) come back altered.
class MemBlock final : public api::IDeviceRWBlock {
public:
    struct Io {
        bool write;
        uint64_t offset;
        size_t length;
    };
    explicit MemBlock(uint64_t sectors) : data(sectors * 512, 0x5C) {}

    bool IsReadOnly() const override { return false; }
    uint32_t GetSectorSize() const override { return 512; }
    uint64_t GetNumberOfBytes() const override { return data.size(); }
    api::Result DiscardRange(const uint64_t&, const uint64_t&) override {
        return api::kErrNotSupported;
    }
    api::Result ReadBytes(const uint64_t& offset, void* buffer, size_t length, uint32_t) override {
        if (offset + length > data.size()) {
            return api::kErrInvalid;
        }
        ios.push_back({false, offset, length});
        auto* out = static_cast<uint8_t*>(buffer);
        std::memcpy(out, data.data() + offset, length);
        for (uint64_t s = badFirst; s < badEnd; ++s) {
            if (s * 512 >= offset && s * 512 < offset + length) {
                out[s * 512 - offset] ^= 0x01;
            }
        }
        return 0;
    }
    api::Result WriteBytes(const uint64_t& offset, const void* buffer, size_t length,
                           uint32_t) override {
        if (offset + length > data.size()) {
            return api::kErrInvalid;
        }
        ios.push_back({true, offset, length});
        std::memcpy(data.data() + offset, buffer, length);
        if (keepWrites) {
            const auto* b = static_cast<const uint8_t*>(buffer);
            written.emplace_back(b, b + length);
        }
        return 0;
    }
    api::Result Flush(uint32_t) override { return 0; }
    api::Result IoControl(size_t, const void*, size_t, void*, size_t, size_t*) override {
        return api::kErrNotSupported;
    }
    api::Result Close() override { return 0; }
    void Destroy() override {}

    size_t Count(bool write) const {
        return size_t(
            std::count_if(ios.begin(), ios.end(), [&](const Io& i) { return i.write == write; }));
    }

    std::vector<uint8_t> data;
    std::vector<Io> ios;
    bool keepWrites = false;
    std::vector<std::vector<uint8_t>> written;
    uint64_t badFirst = 0;
    uint64_t badEnd = 0;
};

// The free runs a wipe is to cover; everything else is in use.
class RunsBitmap final : public IWipeBitmap {
public:
    struct Run {
        uint64_t first;
        uint64_t count;
    };
    explicit RunsBitmap(std::vector<Run> r) : runs(std::move(r)) {}

    uint32_t GetContinuesBlock(uint64_t start, uint64_t* first, uint64_t* count,
                               State state) override {
        if (state != kStateFree) {
            return 1;
        }
        for (const Run& r : runs) {
            if (r.first + r.count > start) {
                *first = r.first;
                *count = r.count;
                return 0;
            }
        }
        return 1;
    }
    uint64_t GetElementsNumber(State state) override {
        uint64_t n = 0;
        for (const Run& r : runs) {
            n += r.count;
        }
        return state == kStateFree ? n : 0;
    }
    void Destroy() override {}
    const std::vector<SkippedRange>& GetSkippedRanges() const override { return skipped; }

    std::vector<Run> runs;
    std::vector<SkippedRange> skipped;
};

class CountingBreaks final : public IBreakPoll {
public:
    uint8_t CheckBreak() override { return ++polls > breakAfter ? 1 : 0; }
    BreakFunction CallerBreakFunction() override { return nullptr; }
    uint8_t TakeBreakFlags() override { return 0; }
    int polls = 0;
    int breakAfter = 1 << 30;
};

// The running text and the question of a run.
struct Seen {
    std::vector<std::string> lines;
    std::vector<uint32_t> wipePercents;
    int questions = 0;
    int32_t answer = 1;
};
Seen g_seen;

uint32_t Line(void*, uint32_t, uint32_t, const char* text, int) {
    g_seen.lines.emplace_back(text != nullptr ? text : "");
    return 0;
}
uint32_t Percent(void*, uint32_t level, uint32_t percent) {
    if (level == kPercentOperation) {
        g_seen.wipePercents.push_back(percent);
    }
    return 0;
}
int32_t Ask(int32_t question, int32_t* record) {
    if (question == 273 && record != nullptr) {
        ++g_seen.questions;
        _CRIT_MESSAGE m;
        std::memcpy(&m, record, sizeof m);
        EXPECT_EQ(m.flags, 0x4000000u);
    }
    return g_seen.answer;
}

class Wiper : public ::testing::Test {
public:
    void SetUp() override {
        g_seen = Seen{};
        m_oldAsk = CritAns;
        CritAns = &Ask;
        m_functions = g_progressFuncs;
        m_functions.Teletype = &Line;
        m_functions.SetPersent = &Percent;
        m_stat = std::make_unique<COperStatistic>(&m_functions);
    }
    void TearDown() override {
        m_stat.reset();
        CritAns = m_oldAsk;
    }
    // Runs a method over the runs; the wiper's result.
    static uint32_t Run(uint32_t method, MemBlock& block, RunsBitmap& bitmap, uint8_t verify,
                        IBreakPoll* breaks = nullptr) {
        IWiper* w = nullptr;
        uint32_t r = IWiper::CreateWiperPredefined(method, &block, &bitmap, 0, verify, &w);
        if (r != 0) {
            return r;
        }
        if (breaks != nullptr) {
            dynamic_cast<WIPER::CWiper*>(w)->SetBreakPoll(breaks);
        }
        r = w->Wipe();
        w->Destroy();
        return r;
    }
    static uint32_t RunCustom(std::vector<uint8_t> bytes, std::vector<uint32_t> passes,
                              MemBlock& block, RunsBitmap& bitmap, uint8_t verify) {
        IWiper* w = nullptr;
        uint32_t r = IWiper::CreateWiperCustom(&block, &bitmap, uint32_t(bytes.size()),
                                               bytes.data(), passes.data(), verify, &w);
        if (r != 0) {
            return r;
        }
        r = w->Wipe();
        w->Destroy();
        return r;
    }
    static size_t Reports() {
        return size_t(std::count_if(
            g_seen.lines.begin(), g_seen.lines.end(),
            [](const std::string& l) { return l.rfind("Wipe verify failed", 0) == 0; }));
    }

    CritAnsProc m_oldAsk = nullptr;
    PROGRESS_FUNCTIONS m_functions{};
    std::unique_ptr<COperStatistic> m_stat;
};

// Each method's passes over one short run: writes, reads back, and what
// the record offered to callers says.
TEST_F(Wiper, MethodsWriteAndVerifyTheirPasses) {
    struct Case {
        uint32_t method;
        size_t writes;
        size_t verifies;    // at 100 percent
        size_t extraReads;  // the complement reads the disk's data
        int lastByte;       // of the last write pass, -1 random
    };
    const Case cases[] = {
        {0, 3, 1, 0, -1}, {1, 3, 3, 0, -1}, {2, 3, 3, 0, -1},  {3, 3, 1, 0, -1}, {4, 7, 1, 0, 0xAA},
        {5, 5, 2, 0, -1}, {6, 1, 0, 0, -1}, {7, 35, 0, 0, -1}, {8, 7, 0, 0, -1}, {9, 4, 1, 1, 0xAA},
    };
    _WIPE_ALGORITHM* list = nullptr;
    int count = 0;
    ASSERT_EQ(GetAvailableWipeMethods(&list, count), 0u);
    ASSERT_EQ(count, 10);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        _WIPE_ALGORITHM m;
        std::memcpy(&m, &list[c.method], sizeof m);
        EXPECT_EQ(m.methodNumber, c.method);
        EXPECT_EQ(size_t(m.passInfo >> 8), c.writes);
        EXPECT_EQ(size_t(m.passInfo & 0xFF), c.verifies);
        for (uint8_t verify : {uint8_t(100), uint8_t(0)}) {
            SCOPED_TRACE(int(verify));
            MemBlock block(64);
            RunsBitmap bitmap({{3, 10}});
            ASSERT_EQ(Run(c.method, block, bitmap, verify), 0u);
            EXPECT_EQ(block.Count(true), c.writes);
            EXPECT_EQ(block.Count(false), (verify ? c.verifies : 0) + c.extraReads);
            for (const MemBlock::Io& io : block.ios) {
                EXPECT_EQ(io.offset, 3u * 512);
                EXPECT_EQ(io.length, 10u * 512);
            }
            EXPECT_EQ(block.data[3 * 512 - 1], 0x5C) << "the sector before the run";
            EXPECT_EQ(block.data[13 * 512], 0x5C) << "the sector after the run";
            if (c.lastByte >= 0) {
                EXPECT_TRUE(std::all_of(block.data.begin() + 3 * 512, block.data.begin() + 13 * 512,
                                        [&](uint8_t b) { return b == c.lastByte; }));
            }
            EXPECT_EQ(g_seen.questions, 0);
            ASSERT_FALSE(g_seen.wipePercents.empty());
            EXPECT_EQ(g_seen.wipePercents.back(), 100u);
            g_seen = Seen{};
            m_stat = std::make_unique<COperStatistic>(&m_functions);
        }
    }
    _WIPE_ALGORITHM* again = nullptr;
    ASSERT_EQ(GetAvailableWipeMethods(&again, count), 0u);
    EXPECT_EQ(again, list);
    EXPECT_EQ(count, 10);
    EXPECT_STREQ(list[3].name, "British HMG Infosec Standard No.5 (Enhanced)");
}

// The passes' bytes: the character and its complement, the 4-byte words as
// little-endian, and Gutmann's 3-byte patterns continuing across chunks and
// runs by the bytes written before, not by the sector number.
TEST_F(Wiper, PatternsFollowTheBytesWrittenBefore) {
    {
        MemBlock block(16);
        block.keepWrites = true;
        RunsBitmap bitmap({{0, 4}});
        ASSERT_EQ(Run(2, block, bitmap, 0), 0u);
        ASSERT_EQ(block.written.size(), 3u);
        EXPECT_TRUE(std::all_of(block.written[0].begin(), block.written[0].end(),
                                [](uint8_t b) { return b == 0x55; }));
        const uint8_t word[4] = {0xFF, 0xFF, 0xFF, 0x7F};
        for (size_t i = 0; i < block.written[1].size(); ++i) {
            ASSERT_EQ(block.written[1][i], word[i % 4]) << i;
        }
    }
    {
        MemBlock block(16);
        block.keepWrites = true;
        RunsBitmap bitmap({{0, 4}});
        ASSERT_EQ(Run(0, block, bitmap, 0), 0u);
        ASSERT_EQ(block.written.size(), 3u);
        const uint8_t c = block.written[0][0];
        EXPECT_TRUE(std::all_of(block.written[0].begin(), block.written[0].end(),
                                [&](uint8_t b) { return b == c; }));
        EXPECT_TRUE(std::all_of(block.written[1].begin(), block.written[1].end(),
                                [&](uint8_t b) { return b == uint8_t(c ^ 0xFF); }));
    }
    // A chunk and one sector, then a run of 3 sectors further on.
    MemBlock block(kChunk + 16);
    block.keepWrites = true;
    RunsBitmap bitmap({{1, kChunk + 1}, {kChunk + 8, 3}});
    ASSERT_EQ(Run(7, block, bitmap, 0), 0u);
    ASSERT_EQ(block.written.size(), 35u * 3);
    struct Pass {
        size_t index;
        std::vector<uint8_t> pattern;
    };
    std::vector<Pass> passes = {{4, {0x55}},
                                {5, {0xAA}},
                                {6, {0x92, 0x49, 0x24}},
                                {7, {0x49, 0x24, 0x92}},
                                {8, {0x24, 0x92, 0x49}},
                                {25, {0x92, 0x49, 0x24}},
                                {28, {0x6D, 0xB6, 0xDB}},
                                {30, {0xDB, 0x6D, 0xB6}}};
    for (int k = 0; k < 16; ++k) {
        passes.push_back({size_t(9 + k), {uint8_t(0x11 * k)}});
    }
    for (const Pass& p : passes) {
        SCOPED_TRACE(p.index);
        uint64_t done = 0;
        for (size_t call = 0; call < 3; ++call) {
            const std::vector<uint8_t>& w = block.written[p.index * 3 + call];
            for (size_t i = 0; i < w.size(); ++i, ++done) {
                ASSERT_EQ(w[i], p.pattern[done % p.pattern.size()])
                    << "call " << call << " byte " << i;
            }
        }
    }
    // The random passes differ from each other.
    EXPECT_NE(block.written[0], block.written[3]);
    EXPECT_NE(block.written[31 * 3], block.written[34 * 3]);
}

// A run of 8193 sectors: one chunk after a break poll and one call for the
// last sector; a break before the first chunk writes nothing.
TEST_F(Wiper, ChunksAndBreaks) {
    MemBlock block(kChunk + 8);
    RunsBitmap bitmap({{2, kChunk + 1}});
    CountingBreaks breaks;
    ASSERT_EQ(Run(6, block, bitmap, 0, &breaks), 0u);
    ASSERT_EQ(block.ios.size(), 2u);
    EXPECT_EQ(block.ios[0].offset, 2u * 512);
    EXPECT_EQ(block.ios[0].length, kChunk * 512);
    EXPECT_EQ(block.ios[1].offset, (kChunk + 2) * 512);
    EXPECT_EQ(block.ios[1].length, 512u);
    EXPECT_EQ(breaks.polls, 1);

    MemBlock stopped(kChunk + 8);
    CountingBreaks now;
    now.breakAfter = 0;
    EXPECT_EQ(Run(4, stopped, bitmap, 0, &now), kAborted);
    EXPECT_EQ(stopped.Count(true), 0u);

    // Nothing to wipe: no I/O, the run still ends at 100 percent.
    MemBlock idle(16);
    RunsBitmap none({});
    g_seen = Seen{};
    m_stat = std::make_unique<COperStatistic>(&m_functions);
    EXPECT_EQ(Run(0, idle, none, 100), 0u);
    EXPECT_TRUE(idle.ios.empty());
    ASSERT_FALSE(g_seen.wipePercents.empty());
    EXPECT_EQ(g_seen.wipePercents.back(), 100u);
}

// The wipe's percent weighs each pass by its reads and writes: Veridan's
// complement reads and writes, so it counts twice a plain pass.
TEST_F(Wiper, ProgressIsWeighted) {
    MemBlock block(64);
    RunsBitmap bitmap({{0, 60}});
    ASSERT_EQ(Run(9, block, bitmap, 100), 0u);
    std::vector<uint32_t> seen = g_seen.wipePercents;
    seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
    EXPECT_EQ(seen, (std::vector<uint32_t>{16, 50, 66, 83, 100}));
}

// A chunk whose last 3 sectors read back wrong: one range to the chunk's
// end, one question; "no" stops the wipe, "yes" lets it go on.
TEST_F(Wiper, VerifyReportsEachBadRangeOnce) {
    for (int32_t answer : {1, 0}) {
        SCOPED_TRACE(answer);
        g_seen = Seen{};
        g_seen.answer = answer;
        MemBlock block(2 * kChunk + 8);
        block.badFirst = kChunk - 3;
        block.badEnd = kChunk;
        RunsBitmap bitmap({{0, 2 * kChunk + 8}});
        EXPECT_EQ(RunCustom({0xA5}, {1}, block, bitmap, 100), answer ? 0u : kAborted);
        EXPECT_EQ(Reports(), 1u);
        EXPECT_NE(std::find(g_seen.lines.begin(), g_seen.lines.end(),
                            "Wipe verify failed on range [0x1FFD, 0x2000)"),
                  g_seen.lines.end());
        EXPECT_EQ(g_seen.questions, 1);
        // Stopped after the first chunk, or every chunk read back.
        EXPECT_EQ(block.Count(false), answer ? 3u : 1u);
    }
}

// The share read back, and verification of the random passes, whose
// expected data replays the generator of the write pass.
TEST_F(Wiper, VerifyReadsItsShare) {
    struct Case {
        uint8_t percent;
        size_t firstRead;  // bytes of the first chunk's read
    };
    for (const Case& c : {Case{100, kChunk * 512}, Case{50, kChunk * 256}, Case{10, 419840}}) {
        SCOPED_TRACE(int(c.percent));
        MemBlock block(kChunk + 5);
        RunsBitmap bitmap({{0, kChunk + 5}});
        ASSERT_EQ(RunCustom({0x00, 0xFF}, {2, 1}, block, bitmap, c.percent), 0u);
        std::vector<MemBlock::Io> reads;
        for (const MemBlock::Io& io : block.ios) {
            if (!io.write) {
                reads.push_back(io);
            }
        }
        ASSERT_EQ(reads.size(), 2u);
        EXPECT_EQ(reads[0].length, c.firstRead);
        EXPECT_EQ(reads[1].offset, kChunk * 512);
        EXPECT_EQ(block.Count(true), 6u) << "00, 00, FF over two calls each";
        EXPECT_EQ(block.data[0], 0xFF);
    }
    for (uint32_t method : {0u, 1u, 5u}) {
        SCOPED_TRACE(method);
        g_seen = Seen{};
        MemBlock block(2 * kChunk + 3);
        RunsBitmap bitmap({{1, kChunk + 1}, {kChunk + 4, 7}});
        EXPECT_EQ(Run(method, block, bitmap, 100), 0u);
        EXPECT_EQ(Reports(), 0u);
        EXPECT_EQ(g_seen.questions, 0);
    }
}

// Random passes are seeded from the system's source: two wipes, even in
// the same second, write different data; an explicit seed replays.
TEST_F(Wiper, RandomPassesDifferBetweenRuns) {
    MemBlock a(32);
    MemBlock b(32);
    RunsBitmap bitmap({{0, 32}});
    ASSERT_EQ(Run(6, a, bitmap, 0), 0u);
    ASSERT_EQ(Run(6, b, bitmap, 0), 0u);
    EXPECT_NE(a.data, b.data);

    WIPER::WIPEMASKS::CRandomMask x(1234);
    WIPER::WIPEMASKS::CRandomMask y(1234);
    std::vector<uint8_t> bx(1003);
    std::vector<uint8_t> by(1003);
    ASSERT_EQ(x.GetMask(bx.data(), bx.size()), 0u);
    ASSERT_EQ(y.GetMask(by.data(), by.size()), 0u);
    EXPECT_EQ(bx, by);
    std::vector<uint8_t> again(1003);
    ASSERT_EQ(x.Reset(), 0u);
    ASSERT_EQ(x.GetMask(again.data(), again.size()), 0u);
    EXPECT_EQ(again, bx);
}

// The refusals of the factories and the masks.
TEST_F(Wiper, Refusals) {
    MemBlock block(16);
    RunsBitmap bitmap({{0, 16}});
    IWiper* w = nullptr;
    const uint8_t byte = 0xA5;
    const uint32_t one = 1;
    EXPECT_EQ(IWiper::CreateWiperPredefined(0, &block, &bitmap, 0, 101, &w), api::kEngBadParam);
    EXPECT_EQ(IWiper::CreateWiperPredefined(10, &block, &bitmap, 0, 0, &w), api::kEngBadParam);
    EXPECT_EQ(IWiper::CreateWiperPredefined(0, nullptr, &bitmap, 0, 0, &w), api::kEngBadParam);
    EXPECT_EQ(IWiper::CreateWiperPredefined(0, &block, &bitmap, 0, 0, nullptr), api::kEngBadParam);
    EXPECT_EQ(IWiper::CreateWiperCustom(&block, &bitmap, 1, &byte, &one, 101, &w),
              api::kEngBadParam);
    EXPECT_EQ(IWiper::CreateWiperCustom(&block, &bitmap, 0, &byte, &one, 0, &w), api::kEngBadParam);
    EXPECT_EQ(IWiper::CreateWiperSSDTrim(&block, &bitmap, 101, 0, 0, &w), api::kEngBadParam);
    EXPECT_EQ(IWiper::CreateWiperSSDTrim(nullptr, &bitmap, 0, 0, 0, &w), api::kEngBadParam);
    EXPECT_EQ(w, nullptr) << "nothing handed out on failure";

    // Trim has no command here; nothing is written.
    ASSERT_EQ(IWiper::CreateWiperSSDTrim(&block, &bitmap, 0, 0, 2048, &w), 0u);
    EXPECT_EQ(w->Wipe(), api::kEngNotImplemented);
    w->Destroy();
    EXPECT_TRUE(block.ios.empty());

    // A custom wiper serves one run.
    ASSERT_EQ(IWiper::CreateWiperCustom(&block, &bitmap, 1, &byte, &one, 0, &w), 0u);
    _WIPE_ALGORITHM info{};
    EXPECT_EQ(dynamic_cast<WIPER::CWiper*>(w)->GetWiperAlgorithmInfo(&info), api::kEngBadOpCode);
    EXPECT_EQ(w->Wipe(), 0u);
    EXPECT_NE(w->Wipe(), 0u);
    w->Destroy();

    WIPER::WIPEMASKS::CNilMask nil;
    uint8_t b[4];
    EXPECT_EQ(nil.Reset(), api::kEngObjNotValid);
    EXPECT_EQ(nil.GetMask(b, 4), api::kEngObjNotValid);
    EXPECT_EQ(WIPER::WIPEMASKS::CRepeatedMask(uint8_t(0)).GetDescription(), std::string("0x0"));
    EXPECT_EQ(WIPER::WIPEMASKS::CRepeatedMask(0x7FFFFFFFu).GetDescription(),
              std::string("0x7fffffff"));
    const uint8_t three[3] = {0x92, 0x49, 0x24};
    EXPECT_EQ(WIPER::WIPEMASKS::CRepeatedMask(three, 3).GetDescription(),
              std::string("0x92,0x49,0x24,"));

    const ENCODING_TYPE* table = nullptr;
    int n = 0;
    ASSERT_EQ(GetSupportedDiskEncodings(&table, n), 0u);
    ASSERT_EQ(n, 3);
    EXPECT_STREQ(table[2].name, "Modified Frequency Modulation");
    EXPECT_EQ(GetSupportedDiskEncodings(nullptr, n), api::kEngBadParam);
    EXPECT_EQ(GetAvailableWipeMethods(nullptr, n), api::kEngBadParam);
}

// Estimates from the speeds: 100 chunks of 4 MiB, written at 64 KiB and
// read at 64 KiB per hundredth of a second, so a plain pass takes 64
// hundredths a chunk; masks that never change cost no time.
TEST_F(Wiper, Estimates) {
    MemBlock block(16);
    RunsBitmap hundred({{0, 100 * kChunk}});
    RunsBitmap none({});
    const RWBLOCK_PERFORMANCE_INFO speeds{65536, 65536};
    struct Case {
        const char* what;
        int kind;  // 0 predefined, 1 custom, 2 trim
        uint32_t method;
        uint8_t verify;
        RunsBitmap* bitmap;
        const RWBLOCK_PERFORMANCE_INFO* info;
        uint32_t result;
        int64_t seconds;
    };
    const RWBLOCK_PERFORMANCE_INFO noRead{65536, 0};
    const Case cases[] = {
        {"seven constant passes", 0, 4, 0, &hundred, &speeds, 0, 448},
        {"and one read back whole", 0, 4, 100, &hundred, &speeds, 0, 512},
        {"half read back", 0, 4, 50, &hundred, &speeds, 0, 480},
        {"nothing to wipe", 0, 4, 100, &none, &speeds, 0, 0},
        {"no read speed", 0, 4, 0, &hundred, &noRead, api::kEngBadParam, 0},
        {"no speeds", 0, 4, 0, &hundred, nullptr, api::kEngBadParam, 0},
        {"custom: estimated, yet unnamed", 1, 0, 0, &hundred, &speeds, api::kEngBadOpCode, 192},
        {"trim", 2, 0, 0, &hundred, &speeds, api::kEngNotImplemented, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        IWiper* w = nullptr;
        const uint8_t bytes[1] = {0xA5};
        const uint32_t passes[1] = {3};
        if (c.kind == 0) {
            ASSERT_EQ(IWiper::CreateWiperPredefined(c.method, &block, c.bitmap, 0, c.verify, &w),
                      0u);
        } else if (c.kind == 1) {
            ASSERT_EQ(IWiper::CreateWiperCustom(&block, c.bitmap, 1, bytes, passes, c.verify, &w),
                      0u);
        } else {
            ASSERT_EQ(IWiper::CreateWiperSSDTrim(&block, c.bitmap, c.verify, 0, 0, &w), 0u);
        }
        int64_t seconds = -1;
        EXPECT_EQ(w->GetEstimationTime(c.info, &seconds), c.result);
        if (c.info != nullptr && c.info->readSpeed != 0) {
            EXPECT_NEAR(double(seconds), double(c.seconds), 1.0);
        }
        w->Destroy();
    }
    EXPECT_TRUE(block.ios.empty()) << "an estimate touches no sector";
}

// --- orv_disk wipe over images made and checked by the Debian tools -------

using plat::testing::Quote;

std::string ReadRange(const std::string& file, uint64_t offset, uint64_t length) {
    std::ifstream in(file, std::ios::binary | std::ios::ate);
    const uint64_t size = uint64_t(in.tellg());
    length = offset < size ? std::min(length, size - offset) : 0;
    in.seekg(std::streamoff(offset));
    std::string out(length, '\0');
    in.read(out.data(), std::streamsize(length));
    out.resize(size_t(in.gcount()));
    return out;
}

// A 64 MiB MBR disk of random bytes: NTFS at 2048 (20 MiB), FAT32 after it
// (36 MiB), then a raw neighbour. The file systems are made quick over the
// random bytes, so their free clusters hold old data a wipe must reach.
class WipeTool : public ::testing::Test {
public:
    static constexpr uint64_t kNtfsStart = 1 * 2048;
    static constexpr uint64_t kNtfsSize = 20 * 2048;
    static constexpr uint64_t kFatStart = 21 * 2048;
    static constexpr uint64_t kFatSize = 36 * 2048;
    static constexpr uint64_t kRawStart = 57 * 2048;
    static constexpr uint64_t kDiskSectors = 64 * 2048;

    void SetUp() override {
        ORV_REQUIRE_TOOL("sfdisk", "mkntfs", "ntfscp", "mkfs.fat", "mcopy", "blkls", "fls", "icat",
                         "ntfsfix", "ntfsresize", "fsck.fat");
        m_disk = m_dir / "disk.img";
        const std::string ntfs = m_dir / "ntfs.img";
        const std::string fat = m_dir / "fat.img";
        const std::string files = m_dir / "f";
        std::ostringstream script;
        script << "set -e; cd " << Quote(m_dir.path()) << "; mkdir f;"
               << "head -c " << kDiskSectors * 512 << " /dev/urandom > disk.img;"
               << "head -c 300 /dev/urandom > f/small; head -c 100000 /dev/urandom > f/mid;"
               << "head -c 1500000 /dev/urandom > f/big;"
               << "dd if=disk.img of=ntfs.img bs=512 skip=" << kNtfsStart << " count=" << kNtfsSize
               << " status=none;"
               << "mkntfs -q -F -Q -s 512 -c 4096 -p " << kNtfsStart << " -L WIPE ntfs.img;"
               << "for n in small mid big; do ntfscp -q ntfs.img f/$n /$n; done;"
               << "dd if=disk.img of=fat.img bs=512 skip=" << kFatStart << " count=" << kFatSize
               << " status=none;"
               << "mkfs.fat -F 32 -s 1 -h " << kFatStart << " fat.img >/dev/null;"
               << "mmd -i fat.img ::/d; for n in small mid big; do mcopy -i fat.img f/$n ::/d/$n; "
                  "done;"
               << "dd if=ntfs.img of=disk.img bs=512 seek=" << kNtfsStart
               << " conv=notrunc status=none;"
               << "dd if=fat.img of=disk.img bs=512 seek=" << kFatStart
               << " conv=notrunc status=none;"
               << "printf '" << kNtfsStart << "," << kNtfsSize << ",7\\n"
               << kFatStart << "," << kFatSize << ",c\\n"
               << kRawStart << ",,83\\n' | sfdisk -q disk.img >/dev/null;"
               << "rm -rf f ntfs.img fat.img";
        std::string out;
        ASSERT_EQ(plat::testing::RunShell(script.str(), &out), 0) << out;
        (void)files;
        (void)ntfs;
        (void)fat;
    }

    // The tool's exit status; its standard output and error in *out.
    int Tool(const std::string& args, std::string* out = nullptr, bool plan = false) {
        std::string text;
        const int rc = plat::testing::RunShell(
            std::string(ORV_DISK_TOOL) + (plan ? " --plan " : " ") + Quote(m_disk) + " -- " + args,
            &text);
        if (out != nullptr) {
            *out = text;
        }
        return rc;
    }
    // The number the commands take for the partition at `first`: its
    // index in the disk's list, free blocks included.
    int Part(uint64_t first) {
        std::string out;
        if (Tool("list", &out) != 0) {
            // Without `list`: the three entries in disk order, no free
            // block before the first.
            return first == kNtfsStart ? 0 : first == kFatStart ? 1 : first == kRawStart ? 2 : -1;
        }
        std::istringstream lines(out);
        std::string line;
        while (std::getline(lines, line)) {
            std::istringstream f(line);
            std::string disk, part, kind, start;
            std::getline(f, disk, '\t');
            std::getline(f, part, '\t');
            std::getline(f, kind, '\t');
            std::getline(f, start, '\t');
            if (disk == "0" && start == std::to_string(first)) {
                return std::stoi(part);
            }
        }
        return -1;
    }
    std::string Run(const std::string& command) {
        std::string out;
        EXPECT_EQ(plat::testing::RunShell(command, &out), 0) << command << "\n" << out;
        return out;
    }
    // Unallocated and allocated units, and every file's data, by sleuthkit.
    struct Contents {
        std::string unallocated;
        std::string allocated;
        std::map<std::string, std::string> files;
        std::map<std::string, std::string> slack;  // each file's data and slack (icat -s)
    };
    Contents Read(uint64_t start) {
        Contents c;
        const std::string at = " -o " + std::to_string(start) + " " + Quote(m_disk);
        c.unallocated = Run("blkls" + at);
        c.allocated = Run("blkls -a" + at);
        std::istringstream list(Run("fls -r -p -u" + at + " 2>/dev/null || fls -r -p" + at));
        std::string line;
        while (std::getline(list, line)) {
            // "r/r 64-128-2:\tname"
            if (line.rfind("r/r ", 0) != 0) {
                continue;
            }
            const size_t colon = line.find(':');
            const std::string inode = line.substr(4, colon - 4);
            const std::string name = line.substr(line.find('\t') + 1);
            if (inode.find('*') == std::string::npos) {
                c.files[name] = Run("icat" + at + " " + inode);
                c.slack[name] = Run("icat -s" + at + " " + inode);
            }
        }
        return c;
    }
    // The names whose data differ between two reads (or that only one has);
    // $MFT is left out: a wipe of the tails rewrites its free records.
    static std::string Changed(const std::map<std::string, std::string>& a,
                               const std::map<std::string, std::string>& b) {
        std::string names;
        for (const auto& [name, data] : a) {
            if (name == "$MFT") {
                continue;
            }
            const auto it = b.find(name);
            if (it == b.end() || it->second != data) {
                names += name + " ";
            }
        }
        for (const auto& [name, data] : b) {
            if (a.count(name) == 0) {
                names += name + " ";
            }
        }
        return names;
    }
    std::string Extract(uint64_t start, uint64_t size) {
        const std::string part = m_dir / "part.img";
        Run("dd if=" + Quote(m_disk) + " of=" + Quote(part) + " bs=512 skip=" +
            std::to_string(start) + " count=" + std::to_string(size) + " status=none");
        return part;
    }

    plat::testing::TempDir m_dir;
    std::string m_disk;
};

// Free-space wipes of both volumes: sleuthkit's unallocated units hold only
// the last pass's bytes, what is allocated and every file stay as they
// were, the checkers pass, and nothing outside the volume's clusters moves
// (the backup boot sectors included).
TEST_F(WipeTool, FreeSpaceWipesLeaveTheFilesAlone) {
    struct Volume {
        const char* what;
        uint64_t start;
        uint64_t size;
        bool ntfs;
    };
    struct Method {
        const char* args;
        int last;  // the last pass's byte, -1 random
    };
    const Volume volumes[] = {{"NTFS", kNtfsStart, kNtfsSize, true},
                              {"FAT32", kFatStart, kFatSize, false}};
    const Method methods[] = {{"--pattern A5:1", 0xA5},
                              {"--method 0 --verify 100", -1},
                              {"--method 4", 0xAA},
                              {"--method 8", -1}};
    for (const Volume& v : volumes) {
        const int part = Part(v.start);
        ASSERT_GE(part, 0) << v.what;
        for (const Method& m : methods) {
            SCOPED_TRACE(std::string(v.what) + " " + m.args);
            const Contents before = Read(v.start);
            ASSERT_FALSE(before.unallocated.empty());
            ASSERT_GE(before.files.size(), 3u);
            const std::string head = ReadRange(m_disk, 0, v.start * 512);
            const std::string tail = ReadRange(m_disk, (v.start + v.size) * 512, ~0ull >> 1);
            const std::string lastSector = ReadRange(m_disk, (v.start + v.size - 1) * 512, 512);
            const std::string bootCopy = ReadRange(m_disk, (v.start + 6) * 512, 512);
            std::string out;
            ASSERT_EQ(Tool("wipe 0 " + std::to_string(part) + " --free-only " + m.args, &out), 0)
                << out;
            const Contents after = Read(v.start);
            EXPECT_EQ(after.allocated, before.allocated);
            EXPECT_EQ(after.files, before.files);
            ASSERT_EQ(after.unallocated.size(), before.unallocated.size());
            if (m.last >= 0) {
                EXPECT_EQ(after.unallocated, std::string(after.unallocated.size(), char(m.last)));
            } else {
                // Random: no 512-byte unit is still the old one.
                size_t same = 0;
                for (size_t i = 0; i + 512 <= after.unallocated.size(); i += 512) {
                    same += after.unallocated.compare(i, 512, before.unallocated, i, 512) == 0;
                }
                EXPECT_EQ(same, 0u);
            }
            EXPECT_EQ(ReadRange(m_disk, 0, v.start * 512), head);
            EXPECT_EQ(ReadRange(m_disk, (v.start + v.size) * 512, ~0ull >> 1), tail);
            if (v.ntfs) {
                EXPECT_EQ(ReadRange(m_disk, (v.start + v.size - 1) * 512, 512), lastSector)
                    << "the backup boot sector";
                const std::string p = Extract(v.start, v.size);
                Run("ntfsfix -n " + Quote(p));
                Run("ntfsresize -f --info " + Quote(p));
            } else {
                EXPECT_EQ(ReadRange(m_disk, (v.start + 6) * 512, 512), bootCopy)
                    << "the backup boot sector";
                Run("fsck.fat -n " + Quote(Extract(v.start, v.size)));
            }
        }
    }
}

// A free-space wipe with the tails: the unallocated units and every file's
// slack hold only the pattern (the tails held other bytes before), the
// files and the checkers are as before; a cut after any sampled write
// leaves both checkers clean and the files as they were.
TEST_F(WipeTool, TailsWipeLeavesOnlyThePatternBehindTheFiles) {
    struct Volume {
        const char* what;
        uint64_t start;
        uint64_t size;
        bool ntfs;
    };
    const Volume volumes[] = {{"NTFS", kNtfsStart, kNtfsSize, true},
                              {"FAT32", kFatStart, kFatSize, false}};
    const std::string pristine = m_dir / "pristine.img";
    Run("cp " + Quote(m_disk) + " " + Quote(pristine));
    auto check = [&](const Volume& v) {
        const std::string p = Extract(v.start, v.size);
        Run(v.ntfs ? "ntfsfix -n " + Quote(p) : "fsck.fat -n " + Quote(p));
    };
    for (const Volume& v : volumes) {
        SCOPED_TRACE(v.what);
        const int part = Part(v.start);
        ASSERT_GE(part, 0);
        const Contents before = Read(v.start);
        size_t tails = 0;
        for (const auto& [name, data] : before.slack) {
            const std::string& file = before.files.at(name);
            ASSERT_EQ(data.compare(0, file.size(), file), 0) << name;
            tails += data.size() > file.size() &&
                     data.find_first_not_of('\xA5', file.size()) != std::string::npos;
        }
        ASSERT_GE(tails, 2u) << "tails to wipe";
        const std::string cmd =
            "wipe 0 " + std::to_string(part) + " --free-only --tails --pattern a5:1";
        std::string out;
        ASSERT_EQ(Tool(cmd, &out), 0) << out;
        const Contents after = Read(v.start);
        EXPECT_EQ(Changed(after.files, before.files), "");
        EXPECT_EQ(after.unallocated.find_first_not_of('\xA5'), std::string::npos);
        for (const auto& [name, data] : after.slack) {
            const std::string& file = after.files.at(name);
            EXPECT_EQ(data.compare(0, file.size(), file), 0) << name;
            EXPECT_EQ(data.find_first_not_of('\xA5', file.size()), std::string::npos) << name;
        }
        check(v);

        // Cut after sampled writes, the cache kept: each volume stays sound.
        Run("cp " + Quote(pristine) + " " + Quote(m_disk));
        const std::string trace = m_dir / "w.trace";
        ASSERT_EQ(plat::testing::RunShell("SIMMAC_WRITE_TRACE=" + Quote(trace) + " " +
                                          std::string(ORV_DISK_TOOL) + " " + Quote(m_disk) +
                                          " -- " + cmd + " >/dev/null 2>&1"),
                  0);
        const std::string text = plat::testing::ReadFile(trace);
        ASSERT_NE(text.rfind("end "), std::string::npos);
        const int writes = std::stoi(text.substr(text.rfind("end ") + 4));
        ASSERT_GT(writes, 2);
        for (int k = 1; k < writes; k += std::max(1, writes / 7)) {
            SCOPED_TRACE("cut after " + std::to_string(k));
            Run("cp " + Quote(pristine) + " " + Quote(m_disk));
            EXPECT_EQ(plat::testing::RunShell("SIMMAC_POWER_CUT_AFTER_WRITES=" + std::to_string(k) +
                                              " " + std::string(ORV_DISK_TOOL) + " " +
                                              Quote(m_disk) + " -- " + cmd + " >/dev/null 2>&1"),
                      86);
            EXPECT_EQ(Changed(Read(v.start).files, before.files), "");
            check(v);
        }
        Run("cp " + Quote(pristine) + " " + Quote(m_disk));
    }
}

// A whole wipe fills the volume and leaves its neighbours (its entry is
// typed 6: the volume is unformatted now); a planned one and a refused one
// write nothing.
TEST_F(WipeTool, WholeWipeFillsOnlyThePartition) {
    const int part = Part(kFatStart);
    ASSERT_GE(part, 0);
    const std::string before = plat::testing::ReadFile(m_disk);
    std::string out;
    ASSERT_EQ(Tool("wipe 0 " + std::to_string(part) + " --pattern A5:1", &out, true), 0) << out;
    EXPECT_EQ(plat::testing::ReadFile(m_disk), before) << "--plan writes nothing";
    struct Refusal {
        const char* args;
        const char* code;
    };
    for (const Refusal& r :
         {Refusal{"--method 10", "0x00010060"}, Refusal{"--verify 101", "0x00010060"}}) {
        SCOPED_TRACE(r.args);
        EXPECT_EQ(Tool("wipe 0 " + std::to_string(part) + " " + r.args, &out), 1);
        EXPECT_NE(out.find(r.code), std::string::npos) << out;
    }
    EXPECT_EQ(plat::testing::ReadFile(m_disk), before);
    ASSERT_EQ(Tool("wipe 0 " + std::to_string(part) + " --pattern 00:1,A5:2 --verify 100", &out), 0)
        << out;
    const std::string after = plat::testing::ReadFile(m_disk);
    ASSERT_EQ(after.size(), before.size());
    // Sector 0 changes only in the wiped entry's type (6: no file system)
    // and in the entries' CHS fields, which the table's writer derives from
    // its own geometry.
    EXPECT_EQ(after.compare(512, kFatStart * 512 - 512, before, 512, kFatStart * 512 - 512), 0);
    std::string a0 = after.substr(0, 512);
    std::string b0 = before.substr(0, 512);
    EXPECT_EQ(uint8_t(a0[446 + 16 + 4]), 6);
    a0[446 + 16 + 4] = b0[446 + 16 + 4];
    for (size_t entry = 446; entry < 510; entry += 16) {
        for (size_t chs : {1, 2, 3, 5, 6, 7}) {
            a0[entry + chs] = b0[entry + chs];
        }
    }
    EXPECT_EQ(a0, b0);
    EXPECT_EQ(after.substr(kFatStart * 512, kFatSize * 512),
              std::string(kFatSize * 512, char(0xA5)));
    EXPECT_EQ(after.compare(kRawStart * 512, std::string::npos, before, kRawStart * 512,
                            std::string::npos),
              0);
    EXPECT_NE(out.find("Writing mask \"0xa5\"..."), std::string::npos) << out;
    EXPECT_NE(out.find("Verifying written data..."), std::string::npos) << out;

    ASSERT_EQ(Tool("wipe-methods", &out), 0);
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 10);
    EXPECT_NE(out.find("7\tPeter Gutmann's algorithm\t35\t0\n"), std::string::npos) << out;
}

}  // namespace
