/*
 * Drives the engine's entry frame and journal clearing through their public calls and checks the
 * results, the log lines and the bytes left on the device. Tests steer the code by what they save
 * in the registry of an EngineServices object: a fake sink, a null manager, a clock. The frame
 * tests run a small entry or loop through Open and RunWithBar. The journal tests plug a toy file
 * system into the driver table, so that ITE_ClearJournal finds it while probing, and choose its
 * behaviour through a global mode. The last test repeats the work on a real ext4 image and
 * compares it with e2fsck.
 */
#include "ite/ite_frame.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/api/message.h"
#include "core/time_manager.h"
#include "enginetest/cut_device.h"
#include "enginetest/engine_services.h"
#include "enginetest/mem_device.h"
#include "file_device.h"
#include "testing/sha256.h"
#include "testing/tools.h"
#include "vozd/src/dummy_fs.h"
#include "vozd/src/facade/fs_types.h"
#include "vozd/src/fs_ioctl.h"

namespace {

using testing_dev::MemDevice;
using testing_services::EngineServices;

// A sink that records bars and questions and answers the break question.
class RecordingSink final : public api::IMessage {
public:
    // Formats the text here, since the arguments are gone once the call returns. Open and close
    // events share one string, so a single comparison checks their order, their number and the
    // title; titles over 255 characters are cut.
    int32_t OpenBar(const char* format, ...) override {
        va_list args;
        va_start(args, format);
        char text[256];
        vsnprintf(text, sizeof(text), format, args);
        va_end(args);
        events += std::string("open:") + text + ";";
        return 0;
    }
    int32_t CloseBar() override {
        events += "close;";
        return 0;
    }
    int32_t NewProgress(uint32_t, const uint64_t&, const char*, ...) override { return 0; }
    uint64_t GetMax() override { return 0; }
    int32_t SetPos(const uint64_t&) override { return 0; }
    uint64_t GetPos() override { return 0; }
    int32_t StepIt(const uint64_t&) override { return 0; }
    uint32_t GetPercent() override { return 0; }
    int32_t SetDataRate(const uint64_t&, uint32_t, uint32_t) override { return 0; }
    int32_t PutMessage(uint32_t, const char*, ...) override { return 0; }
    // Stores the box type in decimal before the text, as in "4:...", so one comparison covers
    // both. The reply is whatever the test put in `answer` beforehand.
    int32_t MessageBox(uint32_t type, const char* format, ...) override {
        va_list args;
        va_start(args, format);
        char text[512];
        vsnprintf(text, sizeof(text), format, args);
        va_end(args);
        questions.push_back(std::to_string(type) + ":" + text);
        return answer;
    }
    int32_t SyncRequest(uint32_t, void*) override { return 0; }
    // Returns the state from before the clearing, so a request read with `clear` set is seen
    // exactly once. Read without it, the request stays pending.
    bool IsBreak(bool clear) override {
        bool pending = breakPending;
        if (clear) {
            breakPending = false;
        }
        return pending;
    }
    void Destroy() override {}

    std::string events;
    std::vector<std::string> questions;
    bool breakPending = false;
    int32_t answer = 7;
};

// ------------------------------------------------------------------ registry

TEST(ItRegistry, SavesReplacesAndKeepsNullEntries) {
    EngineServices env(false);
    api::IInterface* reg = nullptr;
    EXPECT_EQ(ite::ITE_CreateIInterface(nullptr, &reg), api::kErrInvalid);
    EXPECT_EQ(ite::ITE_CreateIInterface(env.mm, nullptr), api::kErrInvalid);
    ASSERT_EQ(ite::ITE_CreateIInterface(env.mm, &reg), api::kOk);
    int a = 0, b = 0, c = 0;
    EXPECT_EQ(reg->QueryInterface(0xFB01), nullptr);
    EXPECT_EQ(reg->SaveInterface(0xFB01, &a), api::kOk);
    EXPECT_EQ(reg->SaveInterface(0xFB05, &b), api::kOk);
    EXPECT_EQ(reg->QueryInterface(0xFB01), &a);
    EXPECT_EQ(reg->QueryInterface(0xFB05), &b);
    EXPECT_EQ(reg->SaveInterface(0xFB01, &c), api::kOk);
    EXPECT_EQ(reg->QueryInterface(0xFB01), &c) << "an id present is replaced";
    // Saving null leaves the id reading as if it had never been saved, while the neighbour 0xFB05
    // must keep its pointer.
    EXPECT_EQ(reg->SaveInterface(0xFB01, nullptr), api::kOk);
    EXPECT_EQ(reg->QueryInterface(0xFB01), nullptr);
    EXPECT_EQ(reg->QueryInterface(0xFB05), &b);
    EXPECT_EQ(reg->SaveInterface(0xFB01, &a), api::kOk);
    EXPECT_EQ(reg->QueryInterface(0xFB01), &a) << "the kept node takes a pointer again";
    reg->Destroy();  // the services' memory check of `env` sees every node freed
}

// With a budget that only just holds the registry, the registry is made
// and the first entry is refused for memory; smaller budgets make nothing.
TEST(ItRegistry, OutOfMemoryIsReported) {
    EngineServices env(false);
    api::IInterface* reg = nullptr;
    uint64_t budget = 0;
    // The budget grows by 8 bytes a round, so the first one that can hold the registry is at most
    // 8 bytes above one that could not. That leaves too little for an entry, which is what the
    // SaveInterface check relies on.
    for (; budget < 4096; budget += 8) {
        api::ILimitedMManager* limited = nullptr;
        ASSERT_EQ(env.mm->CreateMemoryManager(0, budget, &limited), api::kOk);
        api::Result r = ite::ITE_CreateIInterface(limited, &reg);
        if (r == api::kOk) {
            int service = 0;
            EXPECT_EQ(reg->SaveInterface(0xFB02, &service), api::kErrNoMemory);
            EXPECT_EQ(reg->QueryInterface(0xFB02), nullptr);
            // The registry's memory came from the limited manager, so the registry has to go
            // first.
            reg->Destroy();
            limited->Destroy();
            break;
        }
        EXPECT_EQ(r, api::kErrNoMemory);
        limited->Destroy();
    }
    // A budget above 0 proves that at least one round was refused for memory; one below 4096
    // proves that the loop left through the break and the entry check really ran.
    EXPECT_GT(budget, 0u);
    EXPECT_LT(budget, 4096u);
}

// ------------------------------------------------------------- child services

TEST(ItChildServices, NeedTheRegistrysLogAndManager) {
    EXPECT_EQ(ite::CreateIteLog(nullptr), nullptr);
    EXPECT_EQ(ite::CreateIteMm(nullptr), nullptr);
    EngineServices env(false);
    api::ILog* log = ite::CreateIteLog(env.registry);
    ASSERT_NE(log, nullptr);
    api::IMemoryManager* mm = ite::CreateIteMm(env.registry);
    ASSERT_NE(mm, nullptr);
    void* block = mm->Malloc(100, api::kMallocZero);
    ASSERT_NE(block, nullptr);
    mm->Free(block);
    mm->Destroy();
    log->Release();

    // Each creator needs its own service in the registry: with the entries nulled, the same calls
    // that just succeeded give null.
    env.registry->SaveInterface(api::kSvcLog, nullptr);
    env.registry->SaveInterface(api::kSvcMemoryManager, nullptr);
    EXPECT_EQ(ite::CreateIteLog(env.registry), nullptr);
    EXPECT_EQ(ite::CreateIteMm(env.registry), nullptr);
}

// ----------------------------------------------------------------- the frame

// A stand-in entry built on the frame, as the engine's entries are.
api::Result SampleEntry(api::IInterface* registry, api::IDeviceRWBlock* device,
                        api::Result workResult, bool* ran) {
    if (registry == nullptr || device == nullptr) {
        return api::kErrInvalid;
    }
    ite::EntryFrame frame(registry);
    // Returning here comes before the trace and the bar, so a failed Open leaves no log line and
    // no bar that would need closing.
    if (api::Result r = frame.Open(); r != api::kOk) {
        return r;
    }
    frame.Trace("ITE_Sample size=%llx",
                static_cast<unsigned long long>(device->GetNumberOfBytes()));
    // The lambda runs between the opening and closing of the bar, and its result becomes the
    // result of the entry. `ran` tells the tests whether the work was reached at all, which the
    // result alone could not show.
    return frame.RunWithBar("Sampling volume...", [&] {
        *ran = true;
        // Uses the child manager from inside the work, so that it has served a request before the
        // frame takes it down.
        void* scratch = frame.Mm()->Malloc(4096, uint32_t{0});
        frame.Mm()->Free(scratch);
        return workResult;
    });
}

TEST(ItEntryFrame, ChecksArgumentsAndServicesBeforeAnything) {
    EngineServices env(false);
    MemDevice dev(4096, 512);
    RecordingSink sink;
    // The sink is registered although no bar is expected; without it the empty event string below
    // would prove nothing.
    env.registry->SaveInterface(api::kSvcMessage, &sink);
    bool ran = false;
    EXPECT_EQ(SampleEntry(nullptr, &dev, api::kOk, &ran), api::kErrInvalid);
    EXPECT_EQ(SampleEntry(env.registry, nullptr, api::kOk, &ran), api::kErrInvalid);

    env.registry->SaveInterface(api::kSvcMemoryManager, nullptr);
    EXPECT_EQ(SampleEntry(env.registry, &dev, api::kOk, &ran), api::kErrInvalid);
    EXPECT_FALSE(ran);
    EXPECT_FALSE(env.Logged("ITE_Sample")) << "no trace without a child manager";
    EXPECT_EQ(sink.events, "") << "no bar without a child manager";
    // The registry keeps untyped pointers, so the manager is converted to the interface its
    // readers expect before the type is lost.
    env.registry->SaveInterface(api::kSvcMemoryManager, static_cast<api::IMemoryManager*>(env.mm));
}

TEST(ItEntryFrame, TracesOpensAndClosesTheBarAndReturnsTheWorkResult) {
    // Success, failure and cancelling must all close the bar, so the same event string is expected
    // for each of them.
    const api::Result results[] = {api::kOk, api::kErrRead, api::kErrCancelled};
    for (api::Result want : results) {
        EngineServices env(false);
        MemDevice dev(4096, 512);
        RecordingSink sink;
        env.registry->SaveInterface(api::kSvcMessage, &sink);
        bool ran = false;
        EXPECT_EQ(SampleEntry(env.registry, &dev, want, &ran), want);
        EXPECT_TRUE(ran);
        // The trace prints the size in hexadecimal: 4096 bytes show up as 1000.
        EXPECT_TRUE(env.Logged("ITE_Sample size=1000"));
        EXPECT_EQ(sink.events, "open:Sampling volume...;close;") << "result " << want;
        // ~EngineServices checks that the child manager left nothing behind.
    }
}

TEST(ItEntryFrame, WorksWithoutLogOrSink) {
    EngineServices env(false);
    MemDevice dev(4096, 512);
    // With the log entry null, Trace has nowhere to write, yet the work must still run and its
    // result must still come back.
    env.registry->SaveInterface(api::kSvcLog, nullptr);
    bool ran = false;
    EXPECT_EQ(SampleEntry(env.registry, &dev, api::kOk, &ran), api::kOk);
    EXPECT_TRUE(ran);
    EXPECT_FALSE(env.Logged("ITE_Sample"));
}

TEST(ItEntryFrame, ReportsErrorsWithSourceBannerAndRootError) {
    EngineServices env(false);
    api::ILog* log = ite::CreateIteLog(env.registry);
    ASSERT_NE(log, nullptr);
    // ReportError hands back the code it was given, so a caller can log and return in one
    // statement. The null log further down shows that this holds without a log too.
    EXPECT_EQ(ite::ReportError(log, api::kErrRead, "core/uftscan", 42), api::kErrRead);
    EXPECT_TRUE(env.Logged("stratakit/ite/src/core/uftscan stratakit:6.52.0 Rev:126."))
        << env.Lines();
    EXPECT_EQ(ite::ReportRootError(log, api::kErrNoRoom, "core/uftcopy", 7, "CopyFs", "dst"),
              api::kErrNoRoom);
    // Starts at a value other than the expected code, so the match below can only come from what
    // ReportRootError stored in the log.
    int32_t code = 0;
    uint32_t source = 1;
    log->GetRootError(&code, &source);
    EXPECT_EQ(code, api::kErrNoRoom);
    EXPECT_EQ(ite::ReportError(nullptr, api::kErrWrite, "core/utree", 1), api::kErrWrite);
    log->Release();
}

TEST(ItUnitCount, MoreThan32BitNumbersAreRefusedNotCut) {
    EngineServices env(false);
    struct Case {
        uint64_t units;
        api::Result want;
    };
    // The limit lies between 0xFFFFFFFF, the largest 32-bit number, and 0x100000000. The refused
    // values would look harmless if cut to 32 bits first: 0x100000000 would become 0, 0x100000005
    // would become 5 and ~0 would become 0xFFFFFFFF. The check therefore has to be made on the
    // full 64-bit count.
    const Case cases[] = {{0, api::kOk},
                          {1, api::kOk},
                          {0xFFFFFFFEull, api::kOk},
                          {0xFFFFFFFFull, api::kOk},
                          {0x100000000ull, api::kErrNotSupported},
                          {0x100000005ull, api::kErrNotSupported},
                          {~0ull, api::kErrNotSupported}};
    for (const Case& c : cases) {
        EXPECT_EQ(ite::CheckUnitCount(env.log, c.units, "clusters"), c.want) << c.units;
    }
    EXPECT_TRUE(env.Logged("clusters: 0x100000005 exceed 32-bit numbers")) << env.Lines();
    // Neither the log nor the unit name is required for the refusal itself.
    EXPECT_EQ(ite::CheckUnitCount(nullptr, ~0ull, nullptr), api::kErrNotSupported);
}

// ------------------------------------------------------------ break question

TEST(ItBreakQuestion, StopsOnlyOnYes) {
    // Without a sink there is nobody to ask, so the work goes on.
    EXPECT_EQ(ite::CheckBreak(nullptr), api::kOk);
    struct Case {
        bool pending;
        int32_t answer;
        api::Result want;
        size_t questions;
    };
    // The first row would answer 6, the reply that cancels, but no request is pending, so no
    // question may be asked. In the other rows one question is asked and only 6 stops the work; 7
    // and 2 let it continue.
    const Case cases[] = {
        {false, 6, api::kOk, 0},
        {true, 6, api::kErrCancelled, 1},
        {true, 7, api::kOk, 1},
        {true, 2, api::kOk, 1},
    };
    for (const Case& c : cases) {
        RecordingSink sink;
        sink.breakPending = c.pending;
        sink.answer = c.answer;
        EXPECT_EQ(ite::CheckBreak(&sink), c.want) << c.pending << " " << c.answer;
        // Stops this test on a mismatch, because the element at index 0 is read next.
        ASSERT_EQ(sink.questions.size(), c.questions);
        if (c.questions != 0) {
            EXPECT_EQ(sink.questions[0], std::string("4:") + ite::kBreakQuestion);
        }
        // Holds when the reply was to go on as well; a request left pending would bring the same
        // question back at the next check.
        EXPECT_FALSE(sink.breakPending) << "the request is taken";
    }
}

// A loop of the engine that leaves a volume half-changed: stopping returns
// the code unchanged through the frame, and the child services still go.
TEST(ItBreakQuestion, CancelledLoopLeavesNothingAllocated) {
    EngineServices env(false);
    MemDevice dev(1 << 16, 512);
    RecordingSink sink;
    sink.answer = 6;
    env.registry->SaveInterface(api::kSvcMessage, &sink);
    // Declared after `env`, so it is destroyed first and its child services are gone by the time
    // `env` checks the memory.
    ite::EntryFrame frame(env.registry);
    ASSERT_EQ(frame.Open(), api::kOk);
    int steps = 0;
    api::Result r = frame.RunWithBar("Moving volume...", [&] {
        for (int i = 0; i < 100; ++i) {
            void* step = frame.Mm()->Malloc(512, uint32_t{0});
            // Freed before the break check, so the early return below has nothing of this step to
            // clean up.
            frame.Mm()->Free(step);
            ++steps;
            // The request appears during the fourth round, after `steps` was raised for i = 0, 1,
            // 2 and 3. CheckBreak sees it in that same round, which gives the 4 expected below.
            if (i == 3) {
                sink.breakPending = true;
            }
            if (api::Result b = ite::CheckBreak(frame.Sink()); b != api::kOk) {
                return b;
            }
        }
        return api::kOk;
    });
    EXPECT_EQ(r, api::kErrCancelled);
    EXPECT_EQ(steps, 4);
    EXPECT_EQ(sink.events, "open:Moving volume...;close;");
}

// ------------------------------------------------------------------ profiling

class FakeCounter final : public api::CPerfCounter {
public:
    // Hands out one sample per index. kErrMoreData comes together with a valid sample and means
    // that another follows, so a caller must not take it for a failure. With four samples, indexes
    // 0 to 2 return it and index 3 returns kOk, which ends the walk after four queries. An index
    // past the end, or an empty list, gives kOk with `found` false.
    int32_t QueryCounter(const api::PCounterId& id, api::PCounterSample* out, uint32_t,
                         uint32_t index, bool* found) override {
        ++queries;
        EXPECT_EQ(id.key, 0x1050000u);
        if (index >= samples.size()) {
            *found = false;
            return api::kOk;
        }
        *out = samples[index];
        *found = true;
        return index + 1 < samples.size() ? api::kErrMoreData : api::kOk;
    }
    std::vector<api::PCounterSample> samples;
    int queries = 0;
};

TEST(ItProfPrint, OneLinePerSampleWithKindNames) {
    EngineServices env(false);
    api::ILog* log = ite::CreateIteLog(env.registry);
    // Without a counter nothing is printed. The trailing null ends the list of names, here an
    // empty one.
    ite::ProfPrintBlock(log, nullptr, "none", api::PCounterId{0x1050000}, nullptr);
    EXPECT_FALSE(env.Logged("PROF:"));

    FakeCounter counter;
    // The end of each key selects the kind name. Kind 0 prints "Block", kind 1 takes the first
    // name passed ("read"), kind 3 lies past the end of the passed names and prints "p3", and kind
    // 0xC prints no name.
    counter.samples = {
        {0x1050000, 10, 1}, {0x1050001, 20, 2}, {0x1050003, 30, 3}, {0x105000C, 40, 4}};
    ite::ProfPrintBlock(log, &counter, "dedup", api::PCounterId{0x1050000}, "read", nullptr);
    EXPECT_EQ(counter.queries, 4);
    EXPECT_TRUE(env.Logged("PROF:dedup 0x1050000 t=10 c=1 Block")) << env.Lines();
    EXPECT_TRUE(env.Logged("PROF:dedup 0x1050001 t=20 c=2 read"));
    EXPECT_TRUE(env.Logged("PROF:dedup 0x1050003 t=30 c=3 p3"));
    EXPECT_TRUE(env.Logged("PROF:dedup 0x105000c t=40 c=4 \n") ||
                env.Logged("PROF:dedup 0x105000c t=40 c=4 "))
        << "a kind without a name prints none";
    log->Release();
}

// ------------------------------------------------------------ journal clearing

// A test volume: sector 0 holds a magic, a count of journal entries and
// their home sectors; entry i's data is sector 1 + i. A writable mount of a
// volume with entries answers that the journal needs recovery; a clean
// writable mount bumps a mount counter when it unmounts.
constexpr char kMagic[8] = {'J', 'T', 'E', 'S', 'T', 'F', 'S', '1'};
constexpr uint32_t kSector = 512;
// Size of the home table in the header, and so the upper limit for `entries` wherever that table
// is indexed.
constexpr uint32_t kMaxEntries = 8;

// How the driver answers the reset-log control: replay the journal, refuse because it is not
// empty, not know the control, or report success while the entries stay.
enum class ReplayMode { Replays, Cannot, NoControl, ClearsWithoutReplay };
// A global because the driver object is created inside the code under test, through a plain
// factory function, so a test has no object to configure. Tests that choose another mode set it
// back to Replays.
ReplayMode g_mode = ReplayMode::Replays;

// Copied byte for byte to and from the start of sector 0, so the order and size of the fields are
// the disk format. It takes 80 bytes: 8 for the magic, two 4-byte counts and eight 8-byte sector
// numbers.
struct Header {
    char magic[8];
    uint32_t entries;
    uint32_t mounts;
    uint64_t home[kMaxEntries];
};

// Works on one header copy, m_header: Init loads it, IoControl and Flush change it, and
// WriteHeader puts it back in sector 0.
class JournalTestFs final : public VOZD::CDummyFileSystem {
public:
    using CDummyFileSystem::CDummyFileSystem;
    // Has the signature the driver table expects. The object is allocated from the given manager,
    // and since the destructor is private, Destroy is the way to end it.
    static VOZD::CFileSystem* Create(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm,
                                     api::ITime* time, api::IBaseLog* log) {
        return new (mm) JournalTestFs(mm, sm, time, log);
    }
    void Destroy() override { delete this; }
    api::Result Init(api::IDeviceRWBlock** devices, uint32_t count, uint64_t flags,
                     uint64_t*) override {
        if (devices == nullptr || count == 0 || devices[0] == nullptr) {
            return api::kErrInvalid;
        }
        SetDevices(devices, count, flags);
        m_pDevice = devices[0];
        std::vector<uint8_t> sector(kSector);
        // A failed read is reported as an unknown volume, just like a wrong magic.
        api::Result r = m_pDevice->ReadBytes(0, sector.data(), kSector, 0);
        std::memcpy(&m_header, sector.data(), sizeof(m_header));
        if (r != api::kOk || std::memcmp(m_header.magic, kMagic, sizeof(kMagic)) != 0) {
            return api::kErrNotRecognised;
        }
        m_writable = !m_pDevice->IsReadOnly();
        // The device, the header and m_writable are already set when the mount is refused, and
        // IoControl depends on them to replay. A read-only mount of the same volume gets past this
        // check.
        if (m_header.entries != 0 && m_writable) {
            return api::kErrJournalNotEmpty;
        }
        // A repeated Init keeps the root made by the first one.
        if (m_pRoot == nullptr) {
            SetRoot(VOZD::CDummyDir::Create(m_pMM));
        }
        return api::kOk;
    }
    // The counter write makes a clean mount visible: if the entry mounted the real device for
    // writing just to probe it, the device's write count would no longer be zero. Read-only
    // volumes, and objects without a device, write nothing.
    api::Result Flush(bool) override {
        if (!m_writable || m_pDevice == nullptr) {
            return api::kOk;
        }
        ++m_header.mounts;
        return WriteHeader();
    }
    api::Result GetVolumeInfo(uint64_t*, uint64_t*, uint32_t*, void*, uint32_t, uint32_t*, uint8_t,
                              void*, uint32_t, VOZD::VolumeState*, uint32_t*) override {
        return api::kOk;
    }
    api::Result IoControl(uint64_t code, const void*, size_t, void*, size_t, size_t*) override {
        if (code != VOZD::kIoFsResetLog) {
            return api::kErrNotSupported;
        }
        switch (g_mode) {
            case ReplayMode::NoControl:
                return api::kErrNotSupported;
            case ReplayMode::Cannot:
                return api::kErrJournalNotEmpty;
            case ReplayMode::ClearsWithoutReplay:
                // Forgets the journal but keeps answering that it needs one.
                return api::kOk;
            case ReplayMode::Replays:
                break;
        }
        std::vector<uint8_t> block(kSector);
        // The second condition keeps the index inside `home` even if the count on disk is larger
        // than the table.
        for (uint32_t i = 0; i < m_header.entries && i < kMaxEntries; ++i) {
            api::Result r =
                m_pDevice->ReadBytes(uint64_t{1 + i} * kSector, block.data(), kSector, 0);
            if (r == api::kOk) {
                r = m_pDevice->WriteBytes(m_header.home[i] * kSector, block.data(), kSector, 0);
            }
            if (r != api::kOk) {
                return r;
            }
        }
        // The count drops to zero only after every block is home, and an error above returns
        // before this point. The entries then stay on disk and a later replay simply writes the
        // same data again. Three entries take four writes: sectors 1, 2 and 3 go to 40, 41 and 42,
        // then sector 0 is rewritten.
        m_header.entries = 0;
        return WriteHeader();
    }
    const char* GetFsName() const override { return "jtest"; }

private:
    ~JournalTestFs() override = default;
    api::Result WriteHeader() {
        // The buffer starts zeroed, so the bytes after the header are written as zeros, just as
        // MakeVolume lays them out.
        std::vector<uint8_t> sector(kSector);
        std::memcpy(sector.data(), &m_header, sizeof(m_header));
        return m_pDevice->WriteBytes(0, sector.data(), kSector, 0);
    }

    Header m_header = {};
    bool m_writable = false;
};

// Installs the test driver on the lowest type bit the entry probes.
class JournalFixture : public ::testing::Test {
protected:
    static constexpr uint64_t kBit = 0x2;
    void SetUp() override {
        // The driver table outlives the test, so the previous factory is kept for TearDown to put
        // back.
        m_previous = VOZD::SetFsFactory(kBit, &JournalTestFs::Create);
        ASSERT_EQ(core::TimeManager::Create(&m_time), api::kOk);
        m_env.registry->SaveInterface(api::kSvcTime, m_time);
    }
    void TearDown() override {
        VOZD::SetFsFactory(kBit, m_previous);
        // The registry entry is cleared before the clock is destroyed, so the registry never
        // points to a dead object.
        m_env.registry->SaveInterface(api::kSvcTime, nullptr);
        m_time->Destroy();
    }

    // A volume of 64 sectors whose journal holds `entries` transactions:
    // entry i carries sector data 0xA0 + i for home sector 40 + i.
    static void MakeVolume(MemDevice& dev, uint32_t entries) {
        // Gives untouched sectors a known value, 0x11, which differs from all the entry data used
        // here, so stray writes can be spotted.
        std::fill(dev.bytes.begin(), dev.bytes.end(), 0x11);
        Header h = {};
        std::memcpy(h.magic, kMagic, sizeof(kMagic));
        h.entries = entries;
        for (uint32_t i = 0; i < entries; ++i) {
            // With three entries, sectors 1 to 3 hold 0xA0, 0xA1 and 0xA2, destined for sectors
            // 40, 41 and 42. `entries` must not exceed kMaxEntries, the length of this table.
            h.home[i] = 40 + i;
            std::memset(dev.bytes.data() + (1 + i) * kSector, 0xA0 + int(i), kSector);
        }
        std::memset(dev.bytes.data(), 0, kSector);
        std::memcpy(dev.bytes.data(), &h, sizeof(h));
    }

    EngineServices m_env{false};
    MemDevice m_dev{64 * kSector, kSector};

private:
    VOZD::FsFactory m_previous = nullptr;
    api::ITime* m_time = nullptr;
};

TEST_F(JournalFixture, RefusesBadArgumentsAndReadOnlyDevices) {
    MakeVolume(m_dev, 2);
    // Compared after all the refusals, together with the write count, so no refused call can have
    // changed the volume.
    const std::vector<uint8_t> before = m_dev.bytes;
    EXPECT_EQ(ite::ITE_ClearJournal(nullptr, &m_dev), api::kErrInvalid);
    EXPECT_EQ(ite::ITE_ClearJournal(m_env.registry, nullptr), api::kErrInvalid);
    m_dev.readOnly = true;
    EXPECT_EQ(ite::ITE_ClearJournal(m_env.registry, &m_dev), api::kErrReadOnly);
    m_dev.readOnly = false;
    m_env.registry->SaveInterface(api::kSvcMemoryManager, nullptr);
    EXPECT_EQ(ite::ITE_ClearJournal(m_env.registry, &m_dev), api::kErrInvalid);
    EXPECT_FALSE(m_env.Logged("UClearJournal"));
    m_env.registry->SaveInterface(api::kSvcMemoryManager,
                                  static_cast<api::IMemoryManager*>(m_env.mm));
    EXPECT_EQ(m_dev.bytes, before);
    EXPECT_EQ(m_dev.writes, 0);
}

TEST_F(JournalFixture, CleanVolumeReturnsZeroAndWritesNothing) {
    MakeVolume(m_dev, 0);
    const std::vector<uint8_t> before = m_dev.bytes;
    EXPECT_EQ(ite::ITE_ClearJournal(m_env.registry, &m_dev), api::kOk);
    EXPECT_TRUE(m_env.Logged("UClearJournal"));
    EXPECT_EQ(m_dev.writes, 0) << "the mount counter of the probe stays in the overlay";
    EXPECT_EQ(m_dev.bytes, before);
}

TEST_F(JournalFixture, UnknownVolumeGivesTheMountResult) {
    // Sector 0 without the magic makes Init answer kErrNotRecognised, and the entry must pass that
    // code on.
    std::fill(m_dev.bytes.begin(), m_dev.bytes.end(), 0);
    EXPECT_EQ(ite::ITE_ClearJournal(m_env.registry, &m_dev), api::kErrNotRecognised);
    EXPECT_EQ(m_dev.writes, 0);
}

TEST_F(JournalFixture, ReplayingDriverWritesTheTransactionsHome) {
    g_mode = ReplayMode::Replays;
    MakeVolume(m_dev, 3);
    EXPECT_EQ(ite::ITE_ClearJournal(m_env.registry, &m_dev), api::kOk);
    for (uint32_t i = 0; i < 3; ++i) {
        // Checks the first and last byte of each home sector, to show that the copy covered its
        // full length.
        EXPECT_EQ(m_dev.bytes[(40 + i) * kSector], 0xA0 + i) << "entry " << i;
        EXPECT_EQ(m_dev.bytes[(40 + i) * kSector + kSector - 1], 0xA0 + i);
    }
    Header h = {};
    std::memcpy(&h, m_dev.bytes.data(), sizeof(h));
    EXPECT_EQ(h.entries, 0u);
    // Sectors 39 and 43 border the home range 40 to 42 and must keep the fill value.
    EXPECT_EQ(m_dev.bytes[39 * kSector], 0x11) << "nothing else changed";
    EXPECT_EQ(m_dev.bytes[43 * kSector], 0x11);
    EXPECT_GE(m_dev.flushes, 1);
    // It now mounts for writing, so a second call has nothing to do.
    const int writes = m_dev.writes;
    EXPECT_EQ(ite::ITE_ClearJournal(m_env.registry, &m_dev), api::kOk);
    EXPECT_EQ(m_dev.writes, writes);
}

TEST_F(JournalFixture, DriversThatCannotReplayLeaveTheDeviceUntouched) {
    // In the third mode the control returns kOk although the entries remain, so the entry cannot
    // report success on that answer alone. All three modes must end in the same error with no
    // write to the device.
    const ReplayMode modes[] = {ReplayMode::Cannot, ReplayMode::NoControl,
                                ReplayMode::ClearsWithoutReplay};
    for (ReplayMode mode : modes) {
        g_mode = mode;
        MakeVolume(m_dev, 2);
        const std::vector<uint8_t> before = m_dev.bytes;
        // The device is shared by the three rounds, so its counter starts afresh in each.
        m_dev.writes = 0;
        EXPECT_EQ(ite::ITE_ClearJournal(m_env.registry, &m_dev), api::kErrJournalNotEmpty)
            << int(mode);
        EXPECT_EQ(m_dev.writes, 0) << int(mode);
        EXPECT_EQ(m_dev.bytes, before) << int(mode);
    }
    g_mode = ReplayMode::Replays;
}

// Cut after every number of writes: the volume keeps its journal whole or is
// replayed whole, and a second call always brings every transaction home.
TEST_F(JournalFixture, CutAtAnyWriteLosesNoTransaction) {
    g_mode = ReplayMode::Replays;
    // The driver's own replay of three entries makes four writes, so 0 to 6 runs from a device
    // that takes no write at all to a limit above that number.
    for (int k = 0; k <= 6; ++k) {
        SCOPED_TRACE("cut after " + std::to_string(k) + " writes");
        MakeVolume(m_dev, 3);
        testing_dev::CutDevice cut(&m_dev);
        cut.allowed = k;
        const api::Result first = ite::ITE_ClearJournal(m_env.registry, &cut);
        Header h = {};
        std::memcpy(&h, m_dev.bytes.data(), sizeof(h));
        if (first != api::kOk) {
            EXPECT_EQ(h.entries, 3u) << "the journal stays until its transactions are home";
        }
        // Goes straight to the memory device, past the cut, as if the disk had come back. If the
        // first call had already finished, this one finds an empty journal and still returns kOk.
        EXPECT_EQ(ite::ITE_ClearJournal(m_env.registry, &m_dev), api::kOk);
        for (uint32_t i = 0; i < 3; ++i) {
            EXPECT_EQ(m_dev.bytes[(40 + i) * kSector + 7], 0xA0 + i) << "entry " << i;
        }
        std::memcpy(&h, m_dev.bytes.data(), sizeof(h));
        EXPECT_EQ(h.entries, 0u);
    }
}

// An ext4 volume whose journal debugfs wrote a transaction for block 300
// into. The ext driver replays while it mounts, so the probe replays into
// its overlay only: the entry must then bring the journal home on the
// device, where the block holds what e2fsck's replay gives it and the
// volume checks clean.
TEST(ItClearJournalExt4, ReplaysAJournalWithATransaction) {
    ORV_REQUIRE_TOOL("mkfs.ext4", "debugfs", "dumpe2fs", "e2fsck");
    using plat::testing::Quote;
    using plat::testing::RunShell;
    using plat::testing::RunShellStdout;
    plat::testing::TempDir dir;
    const std::string img = dir / "ext4.img";
    const std::string data = dir / "block.bin";
    const std::string payload = "a transaction that must reach block 300";
    ASSERT_TRUE(plat::testing::WriteFile(data, payload));
    ASSERT_EQ(RunShell("mkfs.ext4 -q -F -b 1024 " + Quote(img) + " 8M"), 0);
    // The script opens the journal, writes the file's content as a transaction for block 300 and
    // closes the journal without replaying it. The doubled backslashes leave the newlines for the
    // shell's printf, which also fills in the path.
    ASSERT_EQ(RunShell("printf 'jo\\njw -b 300 %s\\njc\\n' " + Quote(data) + " | debugfs -w -f - " +
                       Quote(img) + " >/dev/null 2>&1"),
              0);
    std::string header;
    ASSERT_EQ(RunShellStdout("dumpe2fs -h " + Quote(img) + " 2>/dev/null", &header), 0);
    // Makes sure there is something to replay; on a volume without this flag the checks below
    // would say nothing about replaying.
    ASSERT_NE(header.find("needs_recovery"), std::string::npos) << header;
    const std::string before = plat::testing::Sha256Of(img);
    // Kept because the first call changes `img`, while every cut round further down needs the
    // unreplayed volume again.
    const std::string original = dir / "original.img";
    ASSERT_EQ(RunShell("cp " + Quote(img) + " " + Quote(original)), 0);
    // What e2fsck's own replay makes of the same journal.
    const std::string theirs = dir / "theirs.img";
    // e2fsck exits with a non-zero code when it has changed the volume, so the closing `true`
    // keeps that from counting as a failure.
    ASSERT_EQ(RunShell("cp " + Quote(img) + " " + Quote(theirs) + " && e2fsck -fy " +
                       Quote(theirs) + " >/dev/null 2>&1; true"),
              0);

    EngineServices env(false);
    api::ITime* time = nullptr;
    ASSERT_EQ(core::TimeManager::Create(&time), api::kOk);
    // A failed ASSERT returns from the middle of the test; the owner destroys the clock on those
    // paths as well.
    const std::unique_ptr<api::ITime, void (*)(api::ITime*)> owned(
        time, [](api::ITime* t) { t->Destroy(); });
    env.registry->SaveInterface(api::kSvcTime, time);
    api::Result r;
    {
        // The device lives in its own scope, so it is gone before the image is hashed and handed
        // to the tools.
        ite_test::FileDevice disk(img);
        ASSERT_TRUE(disk.ok());
        r = ite::ITE_ClearJournal(env.registry, &disk);
    }
    env.registry->SaveInterface(api::kSvcTime, nullptr);
    ASSERT_EQ(r, api::kOk);
    EXPECT_NE(plat::testing::Sha256Of(img), before);
    // Cuts out block 300: with 1024-byte blocks it starts at byte 307200. The whole block is
    // compared, including what follows the short payload.
    const auto block = [&](const std::string& image) {
        return plat::testing::ReadFile(image).substr(300 * 1024, 1024);
    };
    EXPECT_EQ(block(img), block(theirs));
    ASSERT_EQ(RunShellStdout("dumpe2fs -h " + Quote(img) + " 2>/dev/null", &header), 0);
    EXPECT_EQ(header.find("needs_recovery"), std::string::npos) << header;
    // With -n the check opens the image read-only, so it cannot alter the bytes hashed next.
    EXPECT_EQ(RunShell("e2fsck -fn " + Quote(img) + " >/dev/null 2>&1"), 0);

    // Nothing left to replay: a second call writes nothing.
    const std::string replayed = plat::testing::Sha256Of(img);
    env.registry->SaveInterface(api::kSvcTime, time);
    {
        ite_test::FileDevice disk(img);
        ASSERT_TRUE(disk.ok());
        EXPECT_EQ(ite::ITE_ClearJournal(env.registry, &disk), api::kOk);
    }
    env.registry->SaveInterface(api::kSvcTime, nullptr);
    // Equal hashes show that the second call left every byte of the image as it was.
    EXPECT_EQ(plat::testing::Sha256Of(img), replayed);

    // Cut after every number of writes (every other cut also losing what the
    // disk's cache held): the next call brings the journal home all the same.
    env.registry->SaveInterface(api::kSvcTime, time);
    const std::string pending = dir / "pending.img";
    bool finished = false;
    int cuts = 0;
    // Stops at the first limit high enough for an uncut call. The bound of 200 ends the loop if
    // that never happens, and the check of `finished` then fails.
    for (int k = 0; k < 200 && !finished; ++k) {
        SCOPED_TRACE("cut after " + std::to_string(k) + " writes");
        ASSERT_EQ(RunShell("cp " + Quote(original) + " " + Quote(pending)), 0);
        {
            ite_test::FileDevice disk(pending);
            ASSERT_TRUE(disk.ok());
            testing_dev::CutDevice cut(&disk);
            cut.allowed = k;
            // Odd limits drop the unflushed data and even ones keep it: k = 3 loses it, k = 4 does
            // not.
            cut.dropUnflushed = k % 2 == 1;
            // Success counts only if the limit was never hit; a call that returns kOk although the
            // device was cut leads to another round.
            finished = ite::ITE_ClearJournal(env.registry, &cut) == api::kOk && !cut.Cut();
            cuts += cut.Cut() ? 1 : 0;
        }
        {
            ite_test::FileDevice disk(pending);
            ASSERT_TRUE(disk.ok());
            // Runs on the bare file without a limit, and has to succeed whether the first call
            // stopped before, during or after the replay.
            ASSERT_EQ(ite::ITE_ClearJournal(env.registry, &disk), api::kOk);
        }
        EXPECT_EQ(block(pending), block(theirs));
        ASSERT_EQ(RunShellStdout("dumpe2fs -h " + Quote(pending) + " 2>/dev/null", &header), 0);
        EXPECT_EQ(header.find("needs_recovery"), std::string::npos);
        EXPECT_EQ(RunShell("e2fsck -fn " + Quote(pending) + " >/dev/null 2>&1"), 0);
    }
    EXPECT_TRUE(finished) << "the uncut call never completed";
    // Requires at least four rounds that were really cut, so the loop cannot pass by finishing
    // almost at once.
    EXPECT_GT(cuts, 3) << cuts;
    env.registry->SaveInterface(api::kSvcTime, nullptr);
}

}  // namespace
