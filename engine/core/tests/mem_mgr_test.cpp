/*
 * Tests core::TMemMgr, which puts an 8-byte size word in front of the blocks it hands out and
 * keeps usage statistics, and core::TMemMgrLimit, which adds a byte budget on top of a parent
 * manager. Requests travel from a child or budgeted manager up to its parent, so many tests
 * compare the figures at both levels. A manager holds a reference to its parent, and a block goes
 * back through the manager that handed it out. Two tables of cases drive the report and budget
 * tests, and the last test runs both kinds from several threads.
 */
#include "core/mem_mgr.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/api/result.h"
#include "enginetest/log_capture.h"

namespace {

using api::IMemoryManager;

constexpr int32_t Code(api::Result r) {
    return static_cast<int32_t>(r);
}

// The structure is zeroed first, so a failing GetStat gives zeros besides the failed expectation.
IMemoryManager::MemStat Stat(IMemoryManager* mm) {
    IMemoryManager::MemStat stat{};
    EXPECT_EQ(mm->GetStat(&stat), 0);
    return stat;
}

// Reads the 8 bytes just in front of the block, where the manager stores the requested size. This
// works only on a block that has not been freed yet. Copying the bytes avoids reading them through
// a differently typed pointer.
uint64_t SizeWord(const void* block) {
    uint64_t size;
    std::memcpy(&size, static_cast<const unsigned char*>(block) - 8, sizeof(size));
    return size;
}

// A parent that refuses every allocation and counts the requests.
class FailingParent final : public api::IMemoryManager {
public:
    using api::IMemoryManager::Malloc;
    void* Memset(void* d, int v, size_t n) override { return std::memset(d, v, n); }
    void* Memcpy(void* d, const void* s, size_t n) override { return std::memcpy(d, s, n); }
    int Memcmp(const void* a, const void* b, size_t n) override { return std::memcmp(a, b, n); }
    void* Memmove(void* d, const void* s, size_t n) override { return std::memmove(d, s, n); }
    void* Malloc(size_t, uint32_t) override {
        ++requests;
        return nullptr;
    }
    void Free(void*) override { ++frees; }
    void* Malloc(size_t size, const char*, int, uint32_t flags) override {
        // Goes through the other overload, so a request is counted once whichever form the caller
        // uses.
        return Malloc(size, flags);
    }
    void Destroy() override { Release(); }
    uint32_t AddRef() override { return ++refs; }
    // Only counts down and deletes nothing, since the tests keep this object on the stack.
    uint32_t Release() override { return --refs; }
    int32_t Check() override { return 0; }
    int32_t GetStat(MemStat*) override { return 0; }
    int32_t CreateMemoryManager(uint32_t, IMemoryManager**) override { return -1; }
    int32_t CreateMemoryManager(uint32_t, uint64_t, api::ILimitedMManager**) override { return -1; }

    int requests = 0;
    int frees = 0;
    // The starting reference belongs to the test; a budgeted manager adds its own.
    uint32_t refs = 1;
};

TEST(MemMgrRoot, ZeroByteRequestIsABlockAndCounts) {
    auto* mm = new core::TMemMgr(nullptr, 0);
    // The root hands out a real block for zero bytes and counts it as an allocation that adds
    // nothing to the bytes in use. The budgeted manager differs: it refuses a request of zero
    // bytes.
    void* block = mm->Malloc(0);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(SizeWord(block), 0u);
    IMemoryManager::MemStat s = Stat(mm);
    EXPECT_EQ(s.allocations, 1u);
    EXPECT_EQ(s.bytesInUse, 0u);
    mm->Free(block);
    mm->Free(nullptr);  // ignored
    s = Stat(mm);
    // Freeing null is not counted, so the figure stays at one.
    EXPECT_EQ(s.frees, 1u);
    mm->Release();
}

TEST(MemMgrRoot, BlocksCarryTheirSizeAndZeroFillOnRequest) {
    auto* mm = new core::TMemMgr(nullptr, 0);
    // The sizes cover less than one size word, an exact multiple of 8, and an odd size above 4096.
    // Alignment and zero fill have to hold for all of them.
    for (size_t size : {size_t{1}, size_t{7}, size_t{64}, size_t{4099}}) {
        auto* block = static_cast<unsigned char*>(mm->Malloc(size, "x.cpp", 1, api::kMallocZero));
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 8, 0u);
        EXPECT_EQ(SizeWord(block), size);
        for (size_t i = 0; i < size; ++i) {
            ASSERT_EQ(block[i], 0) << "size " << size << " byte " << i;
        }
        mm->Free(block);
    }
    mm->Release();
}

TEST(MemMgrRoot, RequestsThatWouldWrapTheBlockSizeFail) {
    auto* mm = new core::TMemMgr(nullptr, 0);
    EXPECT_EQ(mm->Malloc(SIZE_MAX), nullptr);
    // The smallest request that wraps: SIZE_MAX - 7 plus the 8-byte size word gives 0. Unless it
    // is refused, a tiny block would pass for a huge one.
    EXPECT_EQ(mm->Malloc(SIZE_MAX - 7), nullptr);
    IMemoryManager::MemStat s = Stat(mm);
    // A refused request leaves no trace in the statistics.
    EXPECT_EQ(s.allocations, 0u);
    EXPECT_EQ(s.bytesInUse, 0u);
    mm->Release();
}

TEST(MemMgrRoot, StatisticsTrackUseAndPeak) {
    auto* mm = new core::TMemMgr(nullptr, 0);
    void* a = mm->Malloc(100);
    void* b = mm->Malloc(200);
    mm->Free(b);
    void* c = mm->Malloc(50);
    // In use: 100, then 300, back to 100 after the free, then 150. The peak stays at 300 because
    // later use does not reach it again.
    IMemoryManager::MemStat s = Stat(mm);
    EXPECT_EQ(s.allocations, 3u);
    EXPECT_EQ(s.frees, 1u);
    EXPECT_EQ(s.bytesInUse, 150u);
    EXPECT_EQ(s.peakBytes, 300u);
    mm->Free(a);
    mm->Free(c);
    EXPECT_EQ(mm->Check(), 0);
    mm->Release();
}

TEST(MemMgrRoot, NullOutputsAreRefused) {
    auto* mm = new core::TMemMgr(nullptr, 0);
    EXPECT_EQ(mm->GetStat(nullptr), Code(api::kErrInvalid));
    EXPECT_EQ(mm->CreateMemoryManager(0, static_cast<IMemoryManager**>(nullptr)),
              Code(api::kErrInvalid));
    EXPECT_EQ(mm->CreateMemoryManager(0, 100, static_cast<api::ILimitedMManager**>(nullptr)),
              Code(api::kErrInvalid));
    mm->Release();
}

TEST(MemMgrChild, FreeThroughChildLowersBothCounts) {
    auto* root = new core::TMemMgr(nullptr, 0);
    IMemoryManager* child = nullptr;
    ASSERT_EQ(root->CreateMemoryManager(0, &child), 0);
    void* block = child->Malloc(100);
    ASSERT_NE(block, nullptr);
    // A plain child passes the request on with its size unchanged, so both levels count 100. A
    // budgeted manager adds its size word to what the parent sees.
    EXPECT_EQ(Stat(root).bytesInUse, 100u);
    EXPECT_EQ(Stat(child).bytesInUse, 100u);
    child->Free(block);
    EXPECT_EQ(Stat(root).bytesInUse, 0u);
    EXPECT_EQ(Stat(child).bytesInUse, 0u);
    EXPECT_EQ(Stat(root).frees, 1u);
    child->Release();
    root->Release();
}

// The child holds its parent: the root's report comes only after the child's.
TEST(MemMgrChild, ParentOutlivesChild) {
    core::TLog* log = new core::TLog("mem", 0xFF);
    testing_log::CaptureStream capture;
    ASSERT_EQ(log->AddStream(&capture), 0);
    auto* root = new core::TMemMgr(log, 0);
    IMemoryManager* child = nullptr;
    ASSERT_EQ(root->CreateMemoryManager(0, &child), 0);
    void* block = child->Malloc(10);
    // The remaining reference is the child's, so the root must stay usable for the free below and
    // must not report yet.
    EXPECT_EQ(root->Release(), 1u);
    EXPECT_TRUE(capture.texts.empty());
    child->Free(block);
    child->Release();
    // Four lines per manager. Releasing the child writes its report first and then drops the last
    // reference to the root, which writes the second one. The 10 bytes show as 0kB because the
    // division by 1024 drops the remainder.
    ASSERT_EQ(capture.texts.size(), 8u);
    EXPECT_EQ(capture.texts[1], "Peak usage 0kB (10 bytes), leak 0 bytes");  // child
    EXPECT_EQ(capture.texts[4], "MemoryManager statistic:");                 // then root
    log->DelStream(&capture);
    log->Release();
}

struct ReportCase {
    const char* name;
    size_t size;
    bool leak;
    const char* peakLine;
    // Makes googletest print the case name in its messages instead of the raw bytes of the
    // structure.
    friend void PrintTo(const ReportCase& c, std::ostream* os) { *os << c.name; }
};

class MemMgrReport : public ::testing::TestWithParam<ReportCase> {};

TEST_P(MemMgrReport, WritesFourLines) {
    const ReportCase& c = GetParam();
    core::TLog* log = new core::TLog("mem", 0xFF);
    testing_log::CaptureStream capture;
    ASSERT_EQ(log->AddStream(&capture), 0);
    auto* mm = new core::TMemMgr(log, 0);
    void* block = mm->Malloc(c.size);
    ASSERT_NE(block, nullptr);
    if (!c.leak) {
        mm->Free(block);
    }
    // The report is written when the last reference goes. In the leak cases the block is still out
    // at this point, so its whole size counts as leaked.
    mm->Release();
    if (c.leak) {
        // The block is the system block behind its size word.
        std::free(static_cast<unsigned char*>(block) - 8);
    }
    // The block counts tell the cases apart as well: one Malloc in both, and no Free when the
    // block leaks.
    std::vector<std::string> expected = {"MemoryManager statistic:", c.peakLine, "    Malloc   1",
                                         c.leak ? "    Free     0" : "    Free     1"};
    EXPECT_EQ(capture.texts, expected);
    // Information records, indent 4 behind the gap of a three-letter name.
    std::string lines = testing_log::Normalise(capture.lines);
    // The eleven spaces are seven to fill the name "mem" up to ten columns plus the indent of
    // four.
    EXPECT_EQ(lines.substr(0, lines.find('\n')),
              "TIME,I,TID,mem,           MemoryManager statistic:");
    log->DelStream(&capture);
    log->Release();
}

// The unit changes to MB only above 1 MiB: 1048576 bytes still print as 1024kB, while one byte
// more prints as 1MB. Both units are whole numbers with the remainder dropped; the exact byte
// count follows in brackets.
INSTANTIATE_TEST_SUITE_P(
    , MemMgrReport,
    ::testing::Values(
        ReportCase{"Leak3KiB", 3072, true, "Peak usage 3kB (3072 bytes), leak 3072 bytes"},
        ReportCase{"Peak2MiB", 2u << 20, false, "Peak usage 2MB (2097152 bytes), leak 0 bytes"},
        ReportCase{"PeakExactly1MiB", 1u << 20, false,
                   "Peak usage 1024kB (1048576 bytes), leak 0 bytes"},
        ReportCase{"PeakJustOver1MiB", (1u << 20) + 1, false,
                   "Peak usage 1MB (1048577 bytes), leak 0 bytes"}),
    [](const ::testing::TestParamInfo<ReportCase>& info) { return info.param.name; });

// Without a log the last release has nowhere to report to and simply succeeds.
TEST(MemMgrRoot, NoLogNoReport) {
    auto* mm = new core::TMemMgr(nullptr, 0);
    mm->Free(mm->Malloc(1));
    EXPECT_EQ(mm->Release(), 0u);
}

// --- budgeted manager ------------------------------------------------------

struct Step {
    // For kFree and kLimit the ok field is not looked at; the tables set it to false there.
    enum Op { kAlloc, kFree, kLimit } op;
    uint64_t value;  // size, index of the block to free, or the new limit
    bool ok;         // for kAlloc: whether a block is expected
    uint64_t inUse;  // bytes in use afterwards
};

struct LimitCase {
    const char* name;
    uint64_t limit;
    std::vector<Step> steps;
    friend void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }
};

class MemMgrLimit : public ::testing::TestWithParam<LimitCase> {};

TEST_P(MemMgrLimit, Budget) {
    const LimitCase& c = GetParam();
    auto* root = new core::TMemMgr(nullptr, 0);
    api::ILimitedMManager* limited = nullptr;
    ASSERT_EQ(root->CreateMemoryManager(0, c.limit, &limited), 0);
    // The interface pointer is cast to the class to reach GetBytesInUse, which is checked after
    // each step.
    auto* lim = static_cast<core::TMemMgrLimit*>(limited);
    EXPECT_EQ(lim->GetMemoryLimit(), c.limit);

    std::vector<void*> blocks;
    for (size_t i = 0; i < c.steps.size(); ++i) {
        const Step& s = c.steps[i];
        switch (s.op) {
            case Step::kAlloc: {
                void* b = lim->Malloc(static_cast<size_t>(s.value));
                EXPECT_EQ(b != nullptr, s.ok) << "step " << i;
                // A refused request stores its null pointer as well, so the index in a kFree step
                // counts every earlier kAlloc step, granted or not.
                blocks.push_back(b);
                break;
            }
            case Step::kFree:
                lim->Free(blocks.at(s.value));
                // Cleared so that the final loop passes null for this block instead of freeing it
                // twice.
                blocks.at(s.value) = nullptr;
                break;
            case Step::kLimit:
                lim->SetMemoryLimit(s.value);
                break;
        }
        EXPECT_EQ(lim->GetBytesInUse(), s.inUse) << "step " << i;
    }
    for (void* b : blocks) {
        lim->Free(b);
    }
    EXPECT_EQ(lim->GetBytesInUse(), 0u);
    // The root has to be back at zero too: blocks freed through the budgeted manager really
    // reached it.
    EXPECT_EQ(Stat(root).bytesInUse, 0u);
    limited->Release();
    root->Release();
}

// The largest 64-bit value, at which the budget itself refuses no size. The cases close to it test
// the arithmetic instead. With 10 bytes in use, a request of kUnlimited - 8 adds up to 1 after
// wrapping, which would look as if it fitted the limit.
constexpr uint64_t kUnlimited = ~uint64_t{0};

// Limit100 in steps: 60 fits, 50 more would make 110 and is refused, 40 brings it to exactly 100,
// freeing the 60 leaves 40, and 50 then gives 90. A limit may be lowered below the current use:
// blocks already out stay valid, and new requests fail until enough is freed. The size ending in
// F7 plus the 8-byte size word is the largest value that still fits 64 bits, so the root's own
// size word makes it wrap; the one ending in F8 wraps one step earlier.
INSTANTIATE_TEST_SUITE_P(
    , MemMgrLimit,
    ::testing::Values(LimitCase{"ZeroBytesRefused", kUnlimited, {{Step::kAlloc, 0, false, 0}}},
                      LimitCase{"Limit100",
                                100,
                                {{Step::kAlloc, 60, true, 60},
                                 {Step::kAlloc, 50, false, 60},
                                 {Step::kAlloc, 40, true, 100},
                                 {Step::kFree, 0, false, 40},
                                 {Step::kAlloc, 50, true, 90}}},
                      LimitCase{"ExactlyTheLimit",
                                100,
                                {{Step::kAlloc, 100, true, 100}, {Step::kAlloc, 1, false, 100}}},
                      LimitCase{"LimitLoweredBelowUse",
                                100,
                                {{Step::kAlloc, 60, true, 60},
                                 {Step::kLimit, 50, false, 60},
                                 {Step::kAlloc, 1, false, 60},
                                 {Step::kFree, 0, false, 0},
                                 {Step::kAlloc, 50, true, 50}}},
                      // Reserved, then refused by the root: the reservation is given back.
                      LimitCase{"LargestSizeFailsInParent",
                                kUnlimited,
                                {{Step::kAlloc, 0xFFFFFFFFFFFFFFF7, false, 0},
                                 {Step::kAlloc, 0xFFFFFFFFFFFFFFF8, false, 0}}},
                      // inUse + size would wrap past the limit.
                      LimitCase{"SumWouldWrap",
                                kUnlimited - 4,
                                {{Step::kAlloc, 10, true, 10},
                                 {Step::kAlloc, kUnlimited - 8, false, 10}}}),
    [](const ::testing::TestParamInfo<LimitCase>& info) { return info.param.name; });

TEST(MemMgrLimitParent, FailureLeavesUsageUnchanged) {
    FailingParent parent;
    auto* lim = new core::TMemMgrLimit(&parent, 0);
    // The constructor takes a reference to the parent, and the release at the end gives it back.
    EXPECT_EQ(parent.refs, 2u);
    EXPECT_EQ(lim->Malloc(10), nullptr);
    // The parent was asked exactly once, so the failure came from there and not from the budget,
    // and the reserved 10 bytes were given back.
    EXPECT_EQ(parent.requests, 1);
    EXPECT_EQ(lim->GetBytesInUse(), 0u);
    lim->Release();
    EXPECT_EQ(parent.refs, 1u);
}

TEST(MemMgrLimitParent, BlocksComeFromTheParentWithSizeWord) {
    auto* root = new core::TMemMgr(nullptr, 0);
    auto* lim = new core::TMemMgrLimit(root, 0);
    void* block = lim->Malloc(24, api::kMallocZero);
    ASSERT_NE(block, nullptr);
    // This is the budgeted manager's own size word. The parent handed out 24 + 8 = 32 bytes, which
    // is the figure the statistics show below, also when asked through the budgeted manager.
    EXPECT_EQ(SizeWord(block), 24u);
    // The parent sees the block with the budgeted manager's size word.
    EXPECT_EQ(Stat(root).bytesInUse, 32u);
    IMemoryManager::MemStat s{};
    EXPECT_EQ(lim->GetStat(&s), 0);  // forwarded
    EXPECT_EQ(s.bytesInUse, 32u);
    lim->Free(block);
    EXPECT_EQ(Stat(root).bytesInUse, 0u);
    lim->Release();
    root->Release();
}

TEST(MemMgrLimitParent, NestedBudgetsBothApply) {
    auto* root = new core::TMemMgr(nullptr, 0);
    api::ILimitedMManager* outer = nullptr;
    ASSERT_EQ(root->CreateMemoryManager(0, 100, &outer), 0);
    api::ILimitedMManager* inner = nullptr;
    ASSERT_EQ(outer->CreateMemoryManager(0, 1000, &inner), 0);
    auto* o = static_cast<core::TMemMgrLimit*>(outer);
    auto* i = static_cast<core::TMemMgrLimit*>(inner);

    void* a = inner->Malloc(60);
    ASSERT_NE(a, nullptr);
    // The outer manager is asked for 60 bytes plus the inner 8-byte size word.
    EXPECT_EQ(o->GetBytesInUse(), 68u);  // with the inner size word
    // Within the inner budget, beyond the outer one.
    EXPECT_EQ(inner->Malloc(50), nullptr);
    // The 50 bytes fit the inner budget, 110 of 1000, but the outer one would reach 68 + 58 = 126
    // of 100. The inner reservation has to be undone, which leaves both levels where they were.
    EXPECT_EQ(i->GetBytesInUse(), 60u);
    EXPECT_EQ(o->GetBytesInUse(), 68u);
    inner->Free(a);

    inner->SetMemoryLimit(50);
    EXPECT_EQ(inner->Malloc(60), nullptr);  // now the inner budget refuses
    // The outer count is still zero after the refusal, so no memory was taken from it for a
    // request the inner budget turned down.
    EXPECT_EQ(o->GetBytesInUse(), 0u);

    inner->Release();
    outer->Release();
    EXPECT_EQ(Stat(root).bytesInUse, 0u);
    root->Release();
}

TEST(MemMgrLimitParent, OtherOperations) {
    auto* root = new core::TMemMgr(nullptr, 0);
    auto* lim = new core::TMemMgrLimit(root, 0);
    EXPECT_EQ(lim->GetMemoryLimit(), kUnlimited);
    // Starts as a non-null dummy that is not dereferenced. The check for null below then proves
    // that the failing call clears its output.
    IMemoryManager* plain = reinterpret_cast<IMemoryManager*>(&plain);
    EXPECT_EQ(lim->CreateMemoryManager(0, &plain), Code(api::kErrNotImplemented));
    EXPECT_EQ(plain, nullptr);
    EXPECT_EQ(lim->CreateMemoryManager(0, 5, static_cast<api::ILimitedMManager**>(nullptr)),
              Code(api::kErrInvalid));
    EXPECT_EQ(lim->Check(), 0);
    lim->Release();
    root->Release();

    // Without a parent nothing can be handed out or counted.
    auto* orphan = new core::TMemMgrLimit(nullptr, 0);
    IMemoryManager::MemStat s{};
    EXPECT_EQ(orphan->GetStat(&s), Code(api::kErrNotInitialised));
    EXPECT_EQ(orphan->Check(), Code(api::kErrNotInitialised));
    EXPECT_EQ(orphan->Malloc(8), nullptr);
    // The address is not one of the manager's blocks, so the call must return before it looks for
    // a size word in front of it.
    orphan->Free(&s);  // ignored without a parent
    orphan->Release();
}

TEST(MemMgrLimitParent, RamSizeMatchesTheKernel) {
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    uint64_t kib = 0;
    // Reads the file word by word until the label; the number after it is in units of 1024 bytes.
    while (meminfo >> key) {
        if (key == "MemTotal:") {
            meminfo >> kib;
            break;
        }
    }
    if (kib == 0) {
        GTEST_SKIP() << "/proc/meminfo has no MemTotal";
    }
    // The RAM size does not depend on a parent, so a manager without one is enough.
    auto* lim = new core::TMemMgrLimit(nullptr, 0);
    uint64_t ram = lim->GetRamSize();
    lim->Release();
    uint64_t expected = kib * 1024;
    // The smaller value is taken from the larger because the unsigned difference would wrap
    // otherwise. A difference of up to 1 MiB is accepted.
    EXPECT_LE(ram > expected ? ram - expected : expected - ram, uint64_t{1} << 20);
}

// --- several threads at once -----------------------------------------------

TEST(MemMgrThreads, CountsBalance) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 3000;
    constexpr uint64_t kBudget = 64 * 1024;
    auto* root = new core::TMemMgr(nullptr, 0);
    // The threads allocate both directly from the root and through this manager, which draws on
    // the same root, so the root's figures cover both ways.
    auto* lim = new core::TMemMgrLimit(root, 0);
    lim->SetMemoryLimit(kBudget);

    // One slot per thread, so these counters need no lock; they are added up after the joins.
    std::vector<uint64_t> direct(kThreads), budgeted(kThreads);
    std::vector<int> overBudget(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // A fixed seed per thread repeats the same random numbers in each run, though the
            // threads still interleave differently.
            std::mt19937 rng(static_cast<unsigned>(t));
            std::vector<std::pair<api::IMemoryManager*, void*>> live;
            for (int r = 0; r < kRounds; ++r) {
                // Sizes run from 1 to 2048. Zero is left out because the budgeted manager would
                // refuse it.
                size_t size = 1 + rng() % 2048;
                bool viaLimit = (rng() & 1) != 0;
                api::IMemoryManager* mm = viaLimit ? static_cast<api::IMemoryManager*>(lim) : root;
                // A request through the budget may be refused while other threads hold memory.
                // That is no error here; it is just not counted.
                if (void* b = mm->Malloc(size)) {
                    (viaLimit ? budgeted : direct)[t]++;
                    // The manager is kept next to the block because the block has to be freed
                    // through the same one.
                    live.emplace_back(mm, b);
                }
                // Checked while the other threads are allocating, so a reservation that passes the
                // budget even for a moment can be caught.
                if (lim->GetBytesInUse() > kBudget) {
                    overBudget[t]++;
                }
                // The reference counts are atomic as well.
                mm->AddRef();
                mm->Release();
                if (live.size() > 16 || (rng() % 3) == 0) {
                    // The range is one larger than the list, so the pick may point past the end
                    // and free nothing. It also keeps the divisor above zero when the list is
                    // empty.
                    size_t pick = rng() % (live.size() + 1);
                    if (pick < live.size()) {
                        live[pick].first->Free(live[pick].second);
                        live.erase(live.begin() + static_cast<long>(pick));
                    }
                }
            }
            for (auto& [mm, b] : live) {
                mm->Free(b);
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    uint64_t total = 0;
    for (int t = 0; t < kThreads; ++t) {
        total += direct[t] + budgeted[t];
        EXPECT_EQ(overBudget[t], 0);
    }
    IMemoryManager::MemStat s = Stat(root);
    // Every granted block, direct or budgeted, is one allocation at the root. A request that the
    // budget refuses must not be counted there.
    EXPECT_EQ(s.allocations, total);
    EXPECT_EQ(s.frees, total);
    EXPECT_EQ(s.bytesInUse, 0u);
    EXPECT_GT(s.peakBytes, 0u);
    EXPECT_EQ(lim->GetBytesInUse(), 0u);
    // Zero shows that the AddRef and Release pairs balanced across the threads. The budgeted
    // manager goes first because it holds a reference to the root, whose own count could not reach
    // zero before.
    EXPECT_EQ(lim->Release(), 0u);
    EXPECT_EQ(root->Release(), 0u);
}

}  // namespace
