// The per-type dispatchers: refusals that leave the device untouched, the
// swap row against blkid on a real image file, the check summary texts and
// the mask of allowed cluster sizes.
#include "vozd/src/facade/fs_dispatch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "enginetest/engine_services.h"
#include "enginetest/file_device.h"
#include "enginetest/mem_device.h"
#include "testing/tools.h"
#include "vozd/src/facade/fs_types.h"
#include "vozd/src/unixfs/lswap.h"

namespace {

using plat::testing::Quote;
using plat::testing::RunShellStdout;
using plat::testing::TempDir;
using testing_dev::FileDevice;
using testing_dev::MemDevice;
using testing_services::EngineServices;

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kGiB = 1024 * kMiB;

class FixedTime final : public api::ITime {
public:
    int64_t Time() override { return 132000000000000000; }
    int32_t GetBias() override { return 0; }
    void Destroy() override {}
};

// Over a new sparse file of `size` bytes.
FileDevice::Options NewFile(uint64_t size) {
    FileDevice::Options options;
    options.size = size;
    return options;
}

// Records the texts of PutMessage (type 1 only in `messages`) and OpenBar.
class RecordingSink final : public api::IMessage {
public:
    int32_t OpenBar(const char* format, ...) override {
        va_list args;
        va_start(args, format);
        bars.push_back(Format(format, args));
        va_end(args);
        return 0;
    }
    int32_t CloseBar() override { return ++closed, 0; }
    int32_t NewProgress(uint32_t, const uint64_t&, const char*, ...) override { return 0; }
    uint64_t GetMax() override { return 0; }
    int32_t SetPos(const uint64_t&) override { return 0; }
    uint64_t GetPos() override { return 0; }
    int32_t StepIt(const uint64_t&) override { return 0; }
    uint32_t GetPercent() override { return 0; }
    int32_t SetDataRate(const uint64_t&, uint32_t, uint32_t) override { return 0; }
    int32_t PutMessage(uint32_t type, const char* format, ...) override {
        va_list args;
        va_start(args, format);
        const std::string text = Format(format, args);
        va_end(args);
        (type == api::kMsgInfo ? messages : other).push_back(text);
        return int32_t(text.size());
    }
    int32_t MessageBox(uint32_t, const char*, ...) override { return 0; }
    int32_t SyncRequest(uint32_t, void*) override { return 0; }
    bool IsBreak(bool) override { return breakNow; }
    void Destroy() override {}

    static std::string Format(const char* format, va_list args) {
        char text[512];
        std::vsnprintf(text, sizeof text, format, args);
        return text;
    }
    bool Said(const std::string& text) const {
        for (const std::string& m : messages) {
            if (m == text) {
                return true;
            }
        }
        return false;
    }

    std::vector<std::string> messages, other, bars;
    int closed = 0;
    bool breakNow = false;
};

// Puts a row on a bit for the test's life.
class RowGuard {
public:
    RowGuard(uint64_t bit, const VOZD::FsDispatchRow& row)
        : m_bit(bit), m_old(VOZD::SetFsDispatchRow(bit, row)) {}
    ~RowGuard() { VOZD::SetFsDispatchRow(m_bit, m_old); }
    RowGuard(const RowGuard&) = delete;
    RowGuard& operator=(const RowGuard&) = delete;

private:
    uint64_t m_bit;
    VOZD::FsDispatchRow m_old;
};

// What the fake entries answer and saw.
struct Fake {
    VOZD::t_FormatParams params = {};
    bool paramsOk = true;
    VOZD::CHKDSK_INFO info = {};
    api::Result checkResult = api::kOk;
    int checks = 0, formats = 0;
    uint32_t clusterSeen = 0;
    std::string ran;
};
Fake g_fake;

bool FakeParams(uint64_t, uint64_t, uint16_t, const VOZD::OptFormat*, api::IMessage*,
                VOZD::t_FormatParams* params) {
    *params = g_fake.params;
    return g_fake.paramsOk;
}

api::Result FakeFormat(uint64_t, api::IBaseMemoryManager*, api::IDeviceRWBlock*,
                       api::IBaseStringManager*, api::ITime*, api::IMessage*, api::IBaseLog*,
                       uint16_t, uint32_t clusterSize, uint8_t, const void*, uint32_t,
                       const VOZD::t_BadBlock*, const VOZD::OptFormat*) {
    ++g_fake.formats;
    g_fake.clusterSeen = clusterSize;
    return api::kOk;
}

api::Result FakeCheck(api::IBaseMemoryManager*, api::IDeviceRWBlock*, api::IBaseStringManager*,
                      api::ITime*, api::IMessage*, api::IBaseLog*, const VOZD::OptCheck*,
                      VOZD::CHKDSK_INFO* info) {
    ++g_fake.checks;
    *info = g_fake.info;
    return g_fake.checkResult;
}

api::Result NotMine(api::IBaseMemoryManager*, api::IDeviceRWBlock*, api::IBaseStringManager*,
                    api::ITime*, api::IMessage*, api::IBaseLog*, const VOZD::OptCheck*,
                    VOZD::CHKDSK_INFO*) {
    ++g_fake.checks;
    return api::kErrNotRecognised;
}

api::Result DefragFirst(uint64_t, api::IBaseMemoryManager*, api::IDeviceRWBlock*,
                        api::IBaseStringManager*, api::ITime*, api::IMessage*,
                        const VOZD::VOZD_FS_DEFRAG*, VOZD::VOZD_DEFRAG_REPORT*, uint32_t, uint32_t*,
                        VOZD::VOZD_FILESYSTEM_STATISTICS*) {
    g_fake.ran = "first";
    return api::kOk;
}

api::Result DefragSecond(uint64_t, api::IBaseMemoryManager*, api::IDeviceRWBlock*,
                         api::IBaseStringManager*, api::ITime*, api::IMessage* sink,
                         const VOZD::VOZD_FS_DEFRAG*, VOZD::VOZD_DEFRAG_REPORT*, uint32_t,
                         uint32_t*, VOZD::VOZD_FILESYSTEM_STATISTICS*) {
    g_fake.ran = sink != nullptr ? "second" : "second without sink";
    return api::kErrCancelled;
}

api::Result FakeMinSize(uint64_t type, uint16_t sectorSize, uint32_t clusterSize, uint64_t used,
                        uint64_t, uint64_t, uint64_t* out) {
    *out = type + sectorSize + clusterSize + used;
    return api::kOk;
}

class FsDispatch : public ::testing::Test {
protected:
    void SetUp() override { g_fake = Fake{}; }

    api::Result Format(uint64_t type, api::IDeviceRWBlock* dev, api::IMessage* sink,
                       uint32_t cluster, bool quick = true, const char* label = "dispswap") {
        return VOZD::FormatFs(type, m_svc.mm, m_svc.strings, dev, &m_clock, sink, Log(), quick, 0,
                              cluster, 1, label, uint32_t(std::strlen(label)), &m_options, "S:");
    }
    api::Result Check(uint64_t mask, api::IDeviceRWBlock* dev, api::IMessage* sink,
                      VOZD::CHKDSK_INFO* info, const VOZD::OptCheck* opts = nullptr) {
        return VOZD::CheckFs(mask, m_svc.mm, m_svc.strings, dev, &m_clock, sink, Log(), opts,
                             "C:", info);
    }
    api::ILog* Log() { return static_cast<api::ILog*>(m_svc.log); }

    EngineServices m_svc;
    FixedTime m_clock;
    VOZD::OptFormat m_options = {};
};

TEST_F(FsDispatch, SwapFormatOnImageFileIsSeenByBlkid) {
    ORV_REQUIRE_TOOL("blkid");
    TempDir dir;
    const std::string image = dir / "swap.img";
    FileDevice dev(image, NewFile(100 * kMiB));
    ASSERT_GE(dev.fd, 0);
    RecordingSink sink;
    // Not quick: the whole image is read-verified first.
    ASSERT_EQ(Format(VOZD::kLSwapTypeBit, &dev, &sink, 0, false), api::kOk);
    EXPECT_EQ(sink.other, std::vector<std::string>{"Formatting Volume S:..."});
    EXPECT_EQ(sink.closed, 1);
    EXPECT_EQ(dev.discardCalls, 1u);
    EXPECT_GE(dev.flushes, 1u);
    std::string out;
    ASSERT_EQ(RunShellStdout("blkid -p -o export " + Quote(image), &out), 0) << out;
    EXPECT_NE(out.find("TYPE=swap"), std::string::npos) << out;
    EXPECT_NE(out.find("LABEL=dispswap"), std::string::npos) << out;

    VOZD::CHKDSK_INFO info = {};
    EXPECT_EQ(Check(VOZD::kLSwapTypeBit, &dev, &sink, &info), api::kOk);
    EXPECT_EQ(info.Status, VOZD::kCheckClean);
    EXPECT_EQ(info.TotalClusters, 25600u);
}

TEST_F(FsDispatch, SwapFormatCutAfterEachWrite) {
    TempDir dir;
    for (int k = 0; k <= 3; ++k) {
        SCOPED_TRACE(k);
        FileDevice dev(dir / ("cut" + std::to_string(k)), NewFile(4 * kMiB));
        ASSERT_GE(dev.fd, 0);
        dev.writeLimit = k;
        const api::Result r = Format(VOZD::kLSwapTypeBit, &dev, nullptr, 4096);
        // The area takes two writes; any cut before is reported.
        EXPECT_EQ(r == api::kOk, k >= 2);
        const int written = dev.writes;
        VOZD::CHKDSK_INFO info = {};
        const api::Result c = Check(VOZD::kLSwapTypeBit, &dev, nullptr, &info);
        EXPECT_EQ(dev.writes, written);  // the check writes nothing
        if (r == api::kOk) {
            EXPECT_EQ(c, api::kOk);
        }
        // Whatever the cut left is either no swap area or a sound one.
        if (c == api::kOk) {
            EXPECT_EQ(info.Status, VOZD::kCheckClean);
            EXPECT_EQ(info.TotalClusters, 1024u);
        } else {
            EXPECT_EQ(c, api::kErrNotRecognised);
        }
    }
}

TEST_F(FsDispatch, DamagedSwapHeaderFailsTheCheck) {
    MemDevice dev(1 * kMiB, 512);
    ASSERT_EQ(Format(VOZD::kLSwapTypeBit, &dev, nullptr, 0), api::kOk);
    // The header claims four times the pages the device holds.
    const uint32_t lastPage = 1023;
    std::memcpy(dev.bytes.data() + VOZD::kLSwapLastPageOffset, &lastPage, 4);
    const int writes = dev.writes;
    RecordingSink sink;
    VOZD::CHKDSK_INFO info = {};
    EXPECT_EQ(Check(VOZD::kLSwapTypeBit, &dev, &sink, &info), api::kErrInconsistent);
    EXPECT_EQ(info.Status, VOZD::kCheckErrorsLeft);
    EXPECT_EQ(info.TotalClusters, 1024u);
    EXPECT_EQ(info.BytesPerCluster, 4096u);
    EXPECT_EQ(dev.writes, writes);
    EXPECT_TRUE(sink.Said("      4096 KB total disk space."))
        << ::testing::PrintToString(sink.messages);
    EXPECT_TRUE(sink.Said("Errors were found but not fixed 'cause read-only.\n"));
    EXPECT_EQ(sink.bars, std::vector<std::string>{"Checking Volume C:..."});
    EXPECT_EQ(sink.closed, 1);
}

// Refusals come before any verify, discard or write.
TEST_F(FsDispatch, FormatRefusalsTouchNothing) {
    const VOZD::FsDispatchRow fakeRow = {FakeParams, FakeFormat, nullptr,
                                         nullptr,    nullptr,    nullptr};
    RowGuard guard(VOZD::kFsExFat, fakeRow);
    g_fake.params.minClusterSize = 512;
    g_fake.params.maxClusterSize = 65536;
    g_fake.params.defaultClusterSize = 4096;
    struct Case {
        uint64_t type;
        uint32_t cluster;
        api::Result result;
        std::vector<std::string> messages;
    };
    const Case cases[] = {
        {VOZD::kFsXfs, 0, api::kErrInvalid, {"Unknown file system type 0x2000."}},
        {0x10000, 4096, api::kErrInvalid, {"Unknown file system type 0x10000."}},
        {VOZD::kFsExFat | VOZD::kFsNtfs, 0, api::kErrInvalid, {"Unknown file system type 0x12."}},
        {VOZD::kLSwapTypeBit,
         2048,
         api::kErrInvalid,
         {"The required cluster 0x800. Must be [0x1000 - 0x1000].",
          "Impossible to format LSWAP volume of size 0.02 GB."}},
        {VOZD::kLSwapTypeBit,
         8192,
         api::kErrInvalid,
         {"The required cluster 0x2000. Must be [0x1000 - 0x1000].",
          "Impossible to format LSWAP volume of size 0.02 GB."}},
        {VOZD::kFsExFat,
         256,
         api::kErrInvalid,
         {"The required cluster 0x100. Must be [0x200 - 0x10000].",
          "Impossible to format EXFAT volume of size 0.02 GB."}},
        // In the range but no power of two: no format can hold it.
        {VOZD::kFsExFat,
         3000,
         api::kErrInvalid,
         {"The required cluster 0xbb8. Must be [0x200 - 0x10000].",
          "Impossible to format EXFAT volume of size 0.02 GB."}},
        // A known type whose driver has no formatter.
        {VOZD::kFsFat12, 0, api::kErrNotSupported, {}},
        {VOZD::kFsRefs3,
         0,
         api::kErrInvalid,
         {"Volume is too small to be formatted as REFS(3). Required 512M+",
          "Impossible to format REFS3 volume of size 0.02 GB."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        SCOPED_TRACE(c.cluster);
        MemDevice dev(20 * kMiB, 512);
        RecordingSink sink;
        EXPECT_EQ(Format(c.type, &dev, &sink, c.cluster), c.result);
        EXPECT_EQ(sink.messages, c.messages);
        EXPECT_EQ(dev.writes, 0);
        EXPECT_EQ(dev.discards, 0);
        EXPECT_EQ(dev.reads, 0);
        EXPECT_TRUE(sink.bars.empty());
    }
    EXPECT_EQ(g_fake.formats, 0);

    // A swap area needs 16 pages: a 32 KiB device gets no parameters.
    MemDevice tiny(32 * 1024, 512);
    RecordingSink sink;
    EXPECT_EQ(Format(VOZD::kLSwapTypeBit, &tiny, &sink, 0), api::kErrInvalid);
    EXPECT_EQ(sink.messages,
              std::vector<std::string>{"Impossible to format LSWAP volume of size 0.00 GB."});
    EXPECT_EQ(tiny.writes + tiny.discards, 0);

    MemDevice dev(20 * kMiB, 512);
    EXPECT_EQ(VOZD::FormatFs(VOZD::kLSwapTypeBit, m_svc.mm, m_svc.strings, &dev, nullptr, nullptr,
                             nullptr, true, 0, 0, 1, "x", 1, &m_options, nullptr),
              api::kErrInvalid);
    EXPECT_EQ(VOZD::FormatFs(VOZD::kLSwapTypeBit, m_svc.mm, nullptr, &dev, &m_clock, nullptr,
                             nullptr, true, 0, 0, 1, "x", 1, &m_options, nullptr),
              api::kErrInvalid);
    EXPECT_EQ(dev.writes + dev.discards, 0);
}

TEST_F(FsDispatch, FormatTakesTheDefaultClusterAndStopsOnCancel) {
    const VOZD::FsDispatchRow fakeRow = {FakeParams, FakeFormat, nullptr,
                                         nullptr,    nullptr,    nullptr};
    RowGuard guard(VOZD::kFsExFat, fakeRow);
    g_fake.params.minClusterSize = 512;
    g_fake.params.maxClusterSize = 65536;
    g_fake.params.defaultClusterSize = 8192;
    MemDevice dev(20 * kMiB, 512);
    EXPECT_EQ(Format(VOZD::kFsExFat, &dev, nullptr, 0), api::kOk);
    EXPECT_EQ(g_fake.clusterSeen, 8192u);
    EXPECT_GE(dev.discards, 1);
    EXPECT_EQ(dev.flushes, 1);

    // A cancel during the verify: no discard, no format.
    RecordingSink sink;
    sink.breakNow = true;
    MemDevice other(20 * kMiB, 512);
    EXPECT_EQ(Format(VOZD::kFsExFat, &other, &sink, 4096, false), api::kErrCancelled);
    EXPECT_EQ(other.writes + other.discards, 0);
    EXPECT_EQ(g_fake.formats, 1);
    EXPECT_EQ(sink.closed, 1);
}

TEST_F(FsDispatch, CheckSummaryGigabytes) {
    RowGuard guard(VOZD::kFsNtfs, {nullptr, nullptr, FakeCheck, nullptr, nullptr, nullptr});
    VOZD::CHKDSK_INFO& in = g_fake.info;
    in.Status = VOZD::kCheckRepaired;
    in.BytesPerCluster = 4096;
    in.TotalClusters = (10 * kGiB + kGiB / 2) / 4096;
    in.FreeClusters = kGiB / 4096;
    in.FileBytes = 3 * kGiB + kGiB / 4;
    in.Files = 42;
    in.DirectoryBytes = kGiB;
    in.Directories = 7;
    in.BadClusters = 2 * kGiB / 4096;
    in.BadFragments = 3;
    in.SystemBytes = 5 * kGiB;
    in.JournalBytes = kGiB;
    MemDevice dev(1 * kMiB, 512);
    RecordingSink sink;
    VOZD::CHKDSK_INFO info = {};
    EXPECT_EQ(Check(VOZD::kFsNtfs, &dev, &sink, &info), api::kOk);
    const std::vector<std::string> expected = {
        "     10.50 GB total disk space.",
        "      3.25 GB in 42 files.",
        "      1.00 GB in 7 directories.",
        "      2.00 GB in bad blocks in 3 fragments.",
        "      5.00 GB in use by the system.",
        "      1.00 GB occupied by the log/journal file.",
        "         4 KB in each allocation unit.",
        "   2752512 total allocation units on volume (10.50 GB).",
        "    262144 allocation units available on volume (1.00 GB).",
        "The volume C: has been repaired successfully.\n",
    };
    EXPECT_EQ(sink.messages, expected);
    EXPECT_EQ(info.Files, 42u);
    EXPECT_EQ(dev.flushes, 1);
}

TEST_F(FsDispatch, CheckSummaryKilobytesAndUnfixedErrors) {
    RowGuard guard(VOZD::kFsNtfs, {nullptr, nullptr, FakeCheck, nullptr, nullptr, nullptr});
    VOZD::CHKDSK_INFO& in = g_fake.info;
    in.Status = VOZD::kCheckErrorsLeft;
    in.BytesPerCluster = 512;
    in.TotalClusters = 700 * kMiB / 512;
    in.FreeClusters = 1000;
    in.FileBytes = 1000;
    in.Files = 2;
    in.JournalBytes = 3 * kMiB + 1;
    MemDevice dev(1 * kMiB, 512);
    RecordingSink sink;
    VOZD::CHKDSK_INFO info = {};
    // The checker answered 0, but the damage it left must show in the code.
    EXPECT_EQ(Check(VOZD::kFsNtfs, &dev, &sink, &info), api::kErrInconsistent);
    const std::vector<std::string> expected = {
        "    716800 KB total disk space.",
        "         1 KB in 2 files.",
        "         0 KB in 0 directories.",
        "         3 MB occupied by the log/journal file.",
        "       512 bytes in each allocation unit.",
        "   1433600 total allocation units on volume (0.68 GB).",
        "      1000 allocation units available on volume (0.00 GB).",
        "Errors were found but not fixed 'cause read-only.\n",
    };
    EXPECT_EQ(sink.messages, expected);
    EXPECT_EQ(info.Status, VOZD::kCheckErrorsLeft);
}

TEST_F(FsDispatch, CheckClosingLineByStatus) {
    RowGuard guard(VOZD::kFsNtfs, {nullptr, nullptr, FakeCheck, nullptr, nullptr, nullptr});
    struct Case {
        uint32_t status;
        bool fix;
        api::Result result;
        const char* line;
    };
    const Case cases[] = {
        {0, true, api::kOk, "The volume C: appears to be OK.\n"},
        {0, false, api::kOk, "No repairs were necessary for volume C:.\n"},
        {2, true, api::kErrInconsistent, "Errors were found but not fixed.\n"},
        {3, false, api::kOk, "The volume C: has been repaired successfully.\n"},
        {4, false, api::kOk, "The volume C: contains minor error(s).\n"},
        {6, false, api::kOk,
         "The volume C: appears to be OK but journal is not replayed 'cause read-only.\n"},
        {7, false, api::kOk, "File system has unsupported features and can not be checked.\n"},
        {1, false, api::kOk, "Unknown exit status of CheckFs: 0x1.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        g_fake.info = {};
        g_fake.info.Status = c.status;
        g_fake.info.BytesPerCluster = 2 * kMiB;
        MemDevice dev(1 * kMiB, 512);
        RecordingSink sink;
        VOZD::OptCheck opts = {};
        opts.fix = c.fix ? 1 : 0;
        EXPECT_EQ(Check(VOZD::kFsNtfs, &dev, &sink, nullptr, &opts), c.result);
        ASSERT_GE(sink.messages.size(), 2u);
        EXPECT_EQ(sink.messages[sink.messages.size() - 4],
                  "         2 MB in each allocation unit.");
        EXPECT_EQ(sink.messages.back(), c.line);
    }
}

TEST_F(FsDispatch, CheckWalksTheMask) {
    RowGuard ntfs(VOZD::kFsNtfs, {nullptr, nullptr, NotMine, nullptr, nullptr, nullptr});
    MemDevice dev(1 * kMiB, 512);
    RecordingSink sink;
    VOZD::CHKDSK_INFO info = {};
    // Past NTFS, the XFS bit has no checker: the result reached stands.
    EXPECT_EQ(Check(VOZD::kFsNtfs | VOZD::kFsXfs, &dev, &sink, &info), api::kErrNotRecognised);
    EXPECT_EQ(g_fake.checks, 1);
    EXPECT_TRUE(sink.messages.empty());
    EXPECT_EQ(Check(0x10000, &dev, &sink, &info), api::kErrNotSupported);
    EXPECT_EQ(Check(0, &dev, &sink, &info), api::kErrNotSupported);
    EXPECT_EQ(Check(0x8000000000000000ull, &dev, &sink, &info), api::kErrNotSupported);

    // The first checker that knows the volume ends the walk.
    RowGuard fat(VOZD::kFsFat16, {nullptr, nullptr, FakeCheck, nullptr, nullptr, nullptr});
    g_fake.checks = 0;
    g_fake.info.BytesPerCluster = 512;
    RowGuard fat32(VOZD::kFsFat32, {nullptr, nullptr, NotMine, nullptr, nullptr, nullptr});
    EXPECT_EQ(Check(VOZD::kFsNtfs | VOZD::kFsFat16 | VOZD::kFsFat32, &dev, nullptr, nullptr),
              api::kOk);
    EXPECT_EQ(g_fake.checks, 2);
    EXPECT_EQ(VOZD::CheckFs(VOZD::kFsNtfs, m_svc.mm, m_svc.strings, nullptr, &m_clock, nullptr,
                            nullptr, nullptr, nullptr, nullptr),
              api::kErrInvalid);
}

TEST_F(FsDispatch, AllowedSizeMask) {
    RowGuard guard(VOZD::kFsHfsPlus, {FakeParams, nullptr, nullptr, nullptr, nullptr, nullptr});
    struct Case {
        uint32_t min, max, allowed;
        bool ok;
        uint32_t expected;
    };
    const Case cases[] = {
        {512, 65536, 0, true, 0x1FE00},
        {4096, 4096, 0, true, 0x1000},
        {512, 65536, 0x3000, true, 0x3000},  // the driver's own mask stays
        {3000, 8192, 0, true, 0x3E00},       // not a power of two: from 512
        {0, 1024, 0, true, 0x600},           // likewise
        {0x80000000u, 0xFFFFFFFFu, 0, true, 0x80000000u},
        {1, 0xFFFFFFFFu, 0, true, 0xFFFFFFFFu},
        {8192, 4096, 0, true, 0},
        {512, 65536, 0, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.min);
        g_fake.params = {};
        g_fake.params.minClusterSize = c.min;
        g_fake.params.maxClusterSize = c.max;
        g_fake.params.allowedSizes = c.allowed;
        g_fake.paramsOk = c.ok;
        VOZD::t_FormatParams params = {};
        params.allowedSizes = 0x55;
        EXPECT_EQ(
            VOZD::GetFsFormatParameters(VOZD::kFsHfsPlus, 1 << 20, 512, nullptr, nullptr, &params),
            c.ok);
        EXPECT_EQ(params.allowedSizes, c.expected);
    }
    VOZD::t_FormatParams params = {};
    EXPECT_FALSE(
        VOZD::GetFsFormatParameters(VOZD::kFsHfsPlus, 1 << 20, 512, nullptr, nullptr, nullptr));
    params.allowedSizes = 7;
    EXPECT_FALSE(
        VOZD::GetFsFormatParameters(VOZD::kFsXfs, 1 << 20, 512, nullptr, nullptr, &params));
    EXPECT_EQ(params.allowedSizes, 0u);
    EXPECT_FALSE(
        VOZD::GetFsFormatParameters(VOZD::kFsFat12, 1 << 20, 512, nullptr, nullptr, &params));
    // ReFS 3.x's own mask: 4 KiB and 64 KiB.
    ASSERT_TRUE(
        VOZD::GetFsFormatParameters(VOZD::kFsRefs3, 1 << 20, 512, nullptr, nullptr, &params));
    EXPECT_EQ(params.allowedSizes, 0x11000u);
    ASSERT_TRUE(
        VOZD::GetFsFormatParameters(VOZD::kLSwapTypeBit, 1 << 20, 512, nullptr, nullptr, &params));
    EXPECT_EQ(params.allowedSizes, 0x1000u);
    EXPECT_EQ(params.defaultClusterSize, 4096u);
}

TEST_F(FsDispatch, DefragPicksTheEntry) {
    RowGuard ntfs(VOZD::kFsNtfs, {nullptr, nullptr, nullptr, nullptr, DefragFirst, DefragSecond});
    RowGuard fat(VOZD::kFsFat32, {nullptr, nullptr, nullptr, nullptr, DefragFirst, nullptr});
    MemDevice dev(1 * kMiB, 512);
    VOZD::VOZD_FS_DEFRAG request = {};
    struct Case {
        uint64_t type;
        const VOZD::VOZD_FS_DEFRAG* request;
        uint64_t flags;
        api::Result result;
        const char* ran;
    };
    const Case cases[] = {
        {VOZD::kFsNtfs, nullptr, 0, api::kErrCancelled, "second"},
        {VOZD::kFsNtfs, &request, 0, api::kErrCancelled, "second"},
        {VOZD::kFsNtfs, &request, VOZD::kDefragUseFirst, api::kOk, "first"},
        {VOZD::kFsNtfs, &request, ~VOZD::kDefragUseFirst, api::kErrCancelled, "second"},
        {VOZD::kFsFat32, nullptr, 0, api::kOk, "first"},
        {VOZD::kFsFat32, &request, 0, api::kOk, "first"},
        {VOZD::kLSwapTypeBit, &request, 0, api::kErrNotSupported, ""},
        {VOZD::kFsXfs, &request, 0, api::kErrNotSupported, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        SCOPED_TRACE(c.flags);
        g_fake.ran.clear();
        request.flags = c.flags;
        RecordingSink sink;
        EXPECT_EQ(VOZD::DefragFs(c.type, m_svc.mm, &dev, m_svc.strings, &m_clock, &sink, c.request,
                                 nullptr, 0, nullptr, nullptr),
                  c.result);
        EXPECT_EQ(g_fake.ran, c.ran);
        if (*c.ran != '\0') {
            EXPECT_EQ(sink.bars, std::vector<std::string>{"Defragging Volume..."});
            EXPECT_EQ(sink.closed, 1);
        }
    }
    // Without a sink the defragmenter still gets one to send its requests to.
    EXPECT_EQ(VOZD::DefragFs(VOZD::kFsNtfs, m_svc.mm, &dev, m_svc.strings, &m_clock, nullptr,
                             nullptr, nullptr, 0, nullptr, nullptr),
              api::kErrCancelled);
    EXPECT_EQ(g_fake.ran, "second");
    EXPECT_EQ(VOZD::DefragFs(VOZD::kFsNtfs, m_svc.mm, nullptr, m_svc.strings, &m_clock, nullptr,
                             nullptr, nullptr, 0, nullptr, nullptr),
              api::kErrInvalid);
}

TEST_F(FsDispatch, MinSizeAndHook) {
    uint64_t size = 0;
    EXPECT_EQ(VOZD::GetFsMinSize(VOZD::kLSwapTypeBit, 512, 4096, 1, 0, 0, &size),
              api::kErrNotSupported);
    EXPECT_EQ(VOZD::GetFsMinSize(VOZD::kFsHfsPlus, 512, 4096, 1, 0, 0, &size),
              api::kErrNotSupported);
    const auto ownMinSize = VOZD::GetFsDispatchRow(VOZD::kFsRefs1).minSize;
    {
        RowGuard guard(VOZD::kFsRefs1, {nullptr, nullptr, nullptr, FakeMinSize, nullptr, nullptr});
        EXPECT_EQ(VOZD::GetFsMinSize(VOZD::kFsRefs1, 512, 4096, 10, 0, 0, &size), api::kOk);
        EXPECT_EQ(size, VOZD::kFsRefs1 + 512 + 4096 + 10);
        EXPECT_EQ(VOZD::GetFsMinSize(VOZD::kFsRefs1, 512, 4096, 10, 0, 0, nullptr),
                  api::kErrInvalid);
    }
    // The guard puts the row's own entry back.
    EXPECT_EQ(VOZD::GetFsDispatchRow(VOZD::kFsRefs1).minSize, ownMinSize);
    EXPECT_NE(ownMinSize, nullptr);
    // A bit outside the table takes no row.
    const VOZD::FsDispatchRow row = {nullptr, nullptr, FakeCheck, nullptr, nullptr, nullptr};
    EXPECT_EQ(VOZD::SetFsDispatchRow(VOZD::kFsXfs, row).check, nullptr);
    EXPECT_EQ(VOZD::GetFsDispatchRow(VOZD::kFsXfs).check, nullptr);
    EXPECT_EQ(VOZD::GetFsDispatchRow(VOZD::kLSwapTypeBit).check, &VOZD::CheckLSwap);
    EXPECT_STREQ(VOZD::GetFormatTypeName(VOZD::kFsRefs3), "REFS3");
    EXPECT_EQ(VOZD::GetFormatTypeName(VOZD::kFsApfs), nullptr);
}

TEST_F(FsDispatch, EmptySinkLznt1AndFullName) {
    VOZD::CEmptyMessage empty;
    api::IMessage* sink = &empty;
    EXPECT_FALSE(sink->IsBreak(false));
    EXPECT_EQ(sink->MessageBox(0, "q%d", 1), 0);
    EXPECT_EQ(sink->PutMessage(1, "text"), 0);
    EXPECT_EQ(sink->SyncRequest(0x54525052, nullptr), 0);

    uint32_t wsSize = 0;
    ASSERT_EQ(VOZD::NtfsGetCompressionWorkSpaceSize(1, &wsSize), 0);
    std::vector<uint8_t> ws(wsSize);
    std::vector<uint8_t> src(8192);
    for (size_t i = 0; i < src.size(); ++i) {
        src[i] = uint8_t("compress me "[i % 12]);
    }
    std::vector<uint8_t> packed(src.size() + 64);
    uint32_t packedLen = 0;
    ASSERT_EQ(VOZD::NtfsCompressBuffer(m_svc.mm, 1, src.data(), uint32_t(src.size()), packed.data(),
                                       uint32_t(packed.size()), &packedLen, ws.data()),
              0);
    EXPECT_LT(packedLen, src.size());
    std::vector<uint8_t> back(src.size());
    uint32_t backLen = 0;
    ASSERT_EQ(VOZD::NtfsDeCompressBuffer(m_svc.mm, back.data(), uint32_t(back.size()),
                                         packed.data(), packedLen, &backLen),
              0);
    EXPECT_EQ(backLen, src.size());
    EXPECT_EQ(back, src);

    char buffer[8] = {};
    EXPECT_EQ(VOZD::GetFullName(nullptr, m_svc.strings, buffer, sizeof buffer), 0u);
}

}  // namespace
