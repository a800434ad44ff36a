// The metadata picture, dump and restore over a fake volume whose metadata
// clusters the test chooses: the restored twin is compared with the source
// by cmp, refused dumps leave the twin's SHA-256 as it was, a target that
// fails after k writes keeps every range old or wholly new.
#include "vozd/src/facade/fs_dump.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "enginetest/engine_services.h"
#include "enginetest/file_device.h"
#include "enginetest/mem_device.h"
#include "testing/sha256.h"
#include "testing/tools.h"
#include "vozd/src/facade/fs_dispatch.h"

namespace {

using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::Sha256Of;
using plat::testing::TempDir;
using testing_dev::FileDevice;
using testing_dev::MemDevice;
using testing_services::EngineServices;

constexpr uint64_t kSpareBit = 0x200;  // a type with no metadata entry of its own
constexpr char kMagic[] = "FAKEMETA";
constexpr uint64_t kMiB = 1024 * 1024;

// The fake file system: the first bytes hold kMagic, and the metadata
// clusters are those of `ranges` (first cluster, count).
struct FakeVolume {
    uint32_t power;
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    uint64_t bitsOverride = 0;  // a picture larger than the volume, when set
};
const FakeVolume* g_volume = nullptr;
int g_calls = 0;

api::Result FakeMetaBitmap(uint64_t, api::IBaseMemoryManager* mm, api::IDeviceRWBlock* device,
                           api::IMessage*, uint32_t, uint8_t** bitmap, uint64_t* bits,
                           uint32_t* clusterPower, uint64_t* count) {
    ++g_calls;
    char magic[sizeof kMagic] = {};
    if (device->ReadBytes(0, magic, sizeof kMagic - 1, 0) != api::kOk ||
        std::memcmp(magic, kMagic, sizeof kMagic - 1) != 0) {
        return api::kErrNotRecognised;
    }
    // A journal replay would write: it must stay in memory.
    const uint8_t replay[700] = {0xEE};
    if (device->WriteBytes(1000, replay, sizeof replay, 0) != api::kOk) {
        return api::kErrWrite;
    }
    uint8_t back[700] = {};
    if (device->ReadBytes(1000, back, sizeof back, 0) != api::kOk ||
        std::memcmp(back, replay, sizeof back) != 0) {
        return api::kErrRead;
    }
    const uint64_t n = g_volume->bitsOverride != 0 ? g_volume->bitsOverride
                                                   : device->GetNumberOfBytes() >> g_volume->power;
    auto* map = static_cast<uint8_t*>(mm->Malloc(size_t((n + 7) / 8), api::kMallocZero));
    if (map == nullptr) {
        return api::kErrNoMemory;
    }
    for (const auto& [first, length] : g_volume->ranges) {
        for (uint64_t c = first; c < first + length && c < n; ++c) {
            map[c / 8] |= uint8_t(1u << (c % 8));
        }
    }
    *bitmap = map;
    *bits = n;
    *clusterPower = g_volume->power;
    *count = 42;
    return api::kOk;
}

// Puts the fake entry on the spare bit for the life of the object.
class FakeEntry {
public:
    explicit FakeEntry(const FakeVolume& volume) {
        g_volume = &volume;
        g_calls = 0;
        FsDispatchRowWith();
    }
    ~FakeEntry() {
        VOZD::SetFsDispatchRow(kSpareBit, m_old);
        g_volume = nullptr;
    }

private:
    void FsDispatchRowWith() {
        VOZD::FsDispatchRow row = VOZD::GetFsDispatchRow(kSpareBit);
        row.metaBitmap = FakeMetaBitmap;
        m_old = VOZD::SetFsDispatchRow(kSpareBit, row);
    }
    VOZD::FsDispatchRow m_old = {};
};

// Records the messages; can ask for a break at the n-th IsBreak.
class Sink final : public api::IMessage {
public:
    int32_t OpenBar(const char*, ...) override { return 0; }
    int32_t CloseBar() override { return 0; }
    int32_t NewProgress(uint32_t, const uint64_t& maximum, const char*, ...) override {
        max = maximum;
        return 0;
    }
    uint64_t GetMax() override { return max; }
    int32_t SetPos(const uint64_t&) override { return 0; }
    uint64_t GetPos() override { return steps; }
    int32_t StepIt(const uint64_t& step) override {
        steps += step;
        ++stepCalls;
        return 0;
    }
    uint32_t GetPercent() override { return 0; }
    int32_t SetDataRate(const uint64_t&, uint32_t, uint32_t) override { return 0; }
    int32_t PutMessage(uint32_t, const char* format, ...) override {
        char text[512];
        va_list args;
        va_start(args, format);
        std::vsnprintf(text, sizeof text, format, args);
        va_end(args);
        messages.push_back(text);
        return int32_t(std::strlen(text));
    }
    int32_t MessageBox(uint32_t, const char*, ...) override { return 0; }
    int32_t SyncRequest(uint32_t, void*) override { return 0; }
    bool IsBreak(bool) override { return ++breakAsks == breakAt; }
    void Destroy() override {}

    bool Said(const std::string& prefix) const {
        for (const std::string& m : messages) {
            if (m.compare(0, prefix.size(), prefix) == 0) {
                return true;
            }
        }
        return false;
    }

    std::vector<std::string> messages;
    uint64_t max = 0, steps = 0;
    int stepCalls = 0, breakAsks = 0, breakAt = -1;
};

std::vector<uint8_t> SourceBytes(uint64_t size) {
    std::vector<uint8_t> bytes(size);
    uint32_t x = 2463534242u;
    for (auto& b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = uint8_t(x);
    }
    std::memcpy(bytes.data(), kMagic, sizeof kMagic - 1);
    return bytes;
}

bool WriteBytesToFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    return plat::testing::WriteFile(path, std::string(bytes.begin(), bytes.end()));
}

bool Cmp(const std::string& a, uint64_t offA, const std::string& b, uint64_t offB, uint64_t n) {
    return RunShell("cmp -i " + std::to_string(offA) + ":" + std::to_string(offB) + " -n " +
                    std::to_string(n) + " " + Quote(a) + " " + Quote(b)) == 0;
}

// The runs as the dump cuts them: consecutive clusters, at most 2 MiB.
std::vector<std::pair<uint64_t, uint64_t>> Runs(const FakeVolume& v, uint64_t bits) {
    std::vector<bool> set(bits);
    for (const auto& [first, length] : v.ranges) {
        for (uint64_t c = first; c < first + length && c < bits; ++c) {
            set[c] = true;
        }
    }
    const uint64_t cut = std::max<uint64_t>(1, (2 * kMiB) >> v.power);
    std::vector<std::pair<uint64_t, uint64_t>> runs;
    for (uint64_t c = 0; c < bits;) {
        if (!set[c]) {
            ++c;
            continue;
        }
        uint64_t n = 0;
        while (c + n < bits && set[c + n] && n < cut) {
            ++n;
        }
        runs.push_back({c << v.power, n << v.power});
        c += n;
    }
    return runs;
}

uint64_t DataStart(uint64_t bits) {
    const uint64_t bytes = (bits + 7) / 8;
    return bytes <= 4032 ? 4096 : 4096 + (bytes - 4032 + 4095) / 4096 * 4096;
}

struct Layout {
    const char* what;
    uint64_t size;
    FakeVolume volume;
    bool tail;
};

// 4 KiB clusters with a tail after the last whole cluster and a run longer
// than 2 MiB; 512-byte clusters with a bitmap one byte over the header
// block, covering the whole volume.
const Layout kLayouts[] = {
    {"tail", 8 * kMiB + 2048, {12, {{0, 4}, {100, 1}, {200, 800}, {2047, 1}}}, true},
    {"long bitmap", (32256 + 8) * 512, {9, {{0, 16}, {5000, 3}, {32255, 9}}}, false},
};

class FsDumpTest : public ::testing::Test {
protected:
    EngineServices m_services;
    TempDir m_dir;
};

TEST_F(FsDumpTest, DumpRestoresEveryRangeAndTheTail) {
    ORV_REQUIRE_TOOL("cmp");
    for (const Layout& layout : kLayouts) {
        SCOPED_TRACE(layout.what);
        FakeEntry entry(layout.volume);
        const std::string src = m_dir / "src.img", dumpPath = m_dir / "dump.bin",
                          twin = m_dir / "twin.img";
        ASSERT_TRUE(WriteBytesToFile(src, SourceBytes(layout.size)));
        ASSERT_TRUE(WriteBytesToFile(twin, std::vector<uint8_t>(layout.size)));
        ::unlink(dumpPath.c_str());
        const std::string srcSha = Sha256Of(src);

        FileDevice source(src, false), dump(dumpPath, true), target(twin, false);
        Sink sink;
        ASSERT_EQ(VOZD::DoFsDump(m_services.mm, &source, &dump, &sink, "vol1", nullptr), api::kOk);
        EXPECT_EQ(source.writeCalls, 0);
        EXPECT_EQ(Sha256Of(src), srcSha) << "the driver's writes stayed in memory";
        EXPECT_TRUE(sink.Said("0x600 bytes written in memory."));
        EXPECT_TRUE(sink.Said("Recognized as FAT12."));
        ASSERT_TRUE(sink.Said("Dump finished. File size "));
        EXPECT_EQ(sink.messages.back().find(", (including tail)") != std::string::npos,
                  layout.tail);

        const uint64_t bits = layout.size >> layout.volume.power;
        const auto runs = Runs(layout.volume, bits);
        uint64_t at = DataStart(bits);
        for (const auto& [offset, length] : runs) {
            EXPECT_TRUE(Cmp(dumpPath, at, src, offset, length)) << "dump at " << at;
            at += length;
        }
        EXPECT_EQ(sink.steps, sink.max);
        EXPECT_EQ(size_t(sink.stepCalls), runs.size());
        EXPECT_EQ(dump.size, at + (layout.tail ? 1024 : 0));
        const std::string head = plat::testing::ReadFile(dumpPath).substr(0, 64);
        char expect[64];
        std::snprintf(expect, sizeof expect, "C: %llx x %x, o: vol1",
                      static_cast<unsigned long long>(bits), layout.volume.power);
        EXPECT_EQ(head.compare(0, 3, "V: "), 0);
        EXPECT_NE(head.find(expect), std::string::npos) << head;

        Sink restoreSink;
        ASSERT_EQ(VOZD::DoFsRestore(m_services.mm, &target, &dump, &restoreSink, "twin", nullptr),
                  api::kOk);
        for (const auto& [offset, length] : runs) {
            EXPECT_TRUE(Cmp(src, offset, twin, offset, length)) << "range at " << offset;
        }
        if (layout.tail) {
            EXPECT_TRUE(Cmp(src, layout.size - 1024, twin, layout.size - 1024, 1024));
        }
        // A cluster that was not dumped stays as the twin had it.
        const uint64_t gap = (uint64_t{50} << layout.volume.power);
        EXPECT_TRUE(Cmp(twin, gap, "/dev/zero", 0, uint64_t{1} << layout.volume.power));
        EXPECT_TRUE(restoreSink.Said("Restored "));
    }
}

TEST_F(FsDumpTest, OlderHeaderFormIsRead) {
    ORV_REQUIRE_TOOL("cmp");
    const Layout& layout = kLayouts[0];
    FakeEntry entry(layout.volume);
    const std::string src = m_dir / "src.img", dumpPath = m_dir / "dump.bin",
                      twin = m_dir / "twin.img";
    ASSERT_TRUE(WriteBytesToFile(src, SourceBytes(layout.size)));
    ASSERT_TRUE(WriteBytesToFile(twin, std::vector<uint8_t>(layout.size)));
    FileDevice source(src, false), dump(dumpPath, true), target(twin, false);
    ASSERT_EQ(VOZD::DoFsDump(m_services.mm, &source, &dump, nullptr, "v", nullptr), api::kOk);
    char header[64] = {};
    std::snprintf(header, sizeof header, "clusters %llx, cluster %x",
                  static_cast<unsigned long long>(layout.size >> 12), 12u);
    ASSERT_EQ(::pwrite(dump.fd, header, sizeof header, 0), ssize_t(sizeof header));
    ASSERT_EQ(VOZD::DoFsRestore(m_services.mm, &target, &dump, nullptr, "twin", nullptr), api::kOk);
    for (const auto& [offset, length] : Runs(layout.volume, layout.size >> 12)) {
        EXPECT_TRUE(Cmp(src, offset, twin, offset, length)) << "range at " << offset;
    }
    EXPECT_TRUE(Cmp(src, layout.size - 1024, twin, layout.size - 1024, 1024));
}

// Cut, altered and mismatched dumps are refused before the first write.
TEST_F(FsDumpTest, BadDumpsLeaveTheTargetUnchanged) {
    const Layout layout = {"small", kMiB + 2048, {12, {{0, 4}, {100, 1}, {255, 1}}}, true};
    FakeEntry entry(layout.volume);
    const std::string src = m_dir / "src.img", good = m_dir / "good.bin", bad = m_dir / "bad.bin";
    ASSERT_TRUE(WriteBytesToFile(src, SourceBytes(layout.size)));
    {
        FileDevice source(src, false), dump(good, true);
        ASSERT_EQ(VOZD::DoFsDump(m_services.mm, &source, &dump, nullptr, "v", nullptr), api::kOk);
    }
    const std::string goodBytes = plat::testing::ReadFile(good);
    const uint64_t bits = layout.size >> 12;
    const uint64_t dataEnd = goodBytes.size() - 1024;

    auto header = [&](const char* text) {
        std::string s = goodBytes;
        std::memset(&s[0], 0, 64);
        std::memcpy(&s[0], text, std::strlen(text));
        return s;
    };
    char wrongSectors[64], wrongPower[64], wrongBits[64];
    std::snprintf(wrongSectors, sizeof wrongSectors, "V: %llx, 0.00 Gb, C: %llx x c, o: v",
                  static_cast<unsigned long long>(layout.size / 512 + 8),
                  static_cast<unsigned long long>(bits));
    std::snprintf(wrongPower, sizeof wrongPower, "V: %llx, 0.00 Gb, C: %llx x 16, o: v",
                  static_cast<unsigned long long>(layout.size / 512),
                  static_cast<unsigned long long>(bits));
    std::snprintf(wrongBits, sizeof wrongBits, "V: %llx, 0.00 Gb, C: %llx x c, o: v",
                  static_cast<unsigned long long>(layout.size / 512),
                  static_cast<unsigned long long>(bits + 1000));
    struct Case {
        const char* what;
        std::string bytes;
        uint64_t twinSize;
        api::Result code;
    };
    std::vector<Case> cases = {
        {"empty", "", layout.size, api::kErrRead},
        {"cut in the header", goodBytes.substr(0, 4095), layout.size, api::kErrRead},
        {"header only", goodBytes.substr(0, 4096), layout.size, api::kErrInconsistent},
        {"cut in the data", goodBytes.substr(0, dataEnd - 1), layout.size, api::kErrInconsistent},
        {"cut in the tail", goodBytes.substr(0, dataEnd + 700), layout.size, api::kErrInconsistent},
        {"no tail", goodBytes.substr(0, dataEnd), layout.size, api::kErrInconsistent},
        {"bytes after the tail", goodBytes + std::string(512, 'x'), layout.size,
         api::kErrInconsistent},
        {"not a header", header("W: 1, 0.00 Gb, C: 800 x c, o: v"), layout.size, api::kErrInvalid},
        {"unterminated header", header(std::string(64, 'V').c_str()), layout.size,
         api::kErrInvalid},
        {"zero bits", header("clusters 0, cluster c"), layout.size, api::kErrInvalid},
        {"huge cluster", header(wrongPower), layout.size, api::kErrInvalid},
        {"runs past the end", header(wrongBits), layout.size, api::kErrInconsistent},
        {"other volume size", header(wrongSectors), layout.size, api::kErrInconsistent},
        {"larger target", goodBytes, layout.size + 4096, api::kErrInconsistent},
        {"smaller target", goodBytes, layout.size - 4096, api::kErrInconsistent},
    };
    {
        std::string s = goodBytes;  // one more set bit than the data holds
        s[64 + 50 / 8] = char(s[64 + 50 / 8] | (1 << (50 % 8)));
        cases.push_back({"bit added", s, layout.size, api::kErrInconsistent});
        s = goodBytes;  // a bit past the bitmap's last
        s[64 + bits / 8] = 1;
        cases.push_back({"bit past the end", s, layout.size, api::kErrInvalid});
        s = goodBytes;  // the header block's padding
        s[4000] = 1;
        cases.push_back({"padding", s, layout.size, api::kErrInvalid});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string twin = m_dir / "twin.img";
        std::vector<uint8_t> old(c.twinSize, 0x5A);
        ASSERT_TRUE(WriteBytesToFile(twin, old));
        ASSERT_TRUE(plat::testing::WriteFile(bad, c.bytes));
        const std::string before = Sha256Of(twin);
        FileDevice dump(bad, false), target(twin, false);
        EXPECT_EQ(VOZD::DoFsRestore(m_services.mm, &target, &dump, nullptr, "twin", nullptr),
                  c.code);
        EXPECT_EQ(target.writeCalls, 0);
        EXPECT_EQ(Sha256Of(twin), before);
    }
}

// Changed bytes anywhere in the header text and the bitmap: a restore
// either refuses without a write or runs to its end; nothing crashes.
TEST_F(FsDumpTest, MutatedHeadersNeverCrashOrWriteWhenRefused) {
    const FakeVolume volume = {9, {{0, 8}, {100, 20}, {1000, 1}, {2000, 48}}};
    FakeEntry entry(volume);
    MemDevice source(2048 * 512 + 1536, 512);
    source.bytes = SourceBytes(source.bytes.size());
    const std::string dumpPath = m_dir / "dump.bin";
    FileDevice dumpFile(dumpPath, true);
    ASSERT_EQ(VOZD::DoFsDump(m_services.mm, &source, &dumpFile, nullptr, "m", nullptr), api::kOk);
    const std::string good = plat::testing::ReadFile(dumpPath);
    const size_t bitmapEnd = 64 + 2048 / 8;
    MemDevice dump(good.size(), 512);
    std::memcpy(dump.bytes.data(), good.data(), good.size());
    MemDevice target(source.bytes.size(), 512);
    int refused = 0, restored = 0;
    uint32_t seed = 12345;
    for (size_t pos = 0; pos < bitmapEnd + 8; ++pos) {
        for (int v = 0; v < 6; ++v) {
            seed = seed * 1103515245u + 12345u;
            const uint8_t values[6] = {
                0x00, 0xFF, 0x01, 0x80, uint8_t('0' + (seed >> 16) % 10), uint8_t(seed >> 24)};
            const uint8_t was = dump.bytes[pos];
            dump.bytes[pos] = v < 2 ? values[v] : uint8_t(v < 4 ? was ^ values[v] : values[v]);
            if (dump.bytes[pos] == was) {
                continue;
            }
            target.writes = 0;
            const api::Result r =
                VOZD::DoFsRestore(m_services.mm, &target, &dump, nullptr, "t", nullptr);
            if (r != api::kOk) {
                ++refused;
                ASSERT_EQ(target.writes, 0) << "pos " << pos << " value " << int(dump.bytes[pos]);
            } else {
                ++restored;
                std::fill(target.bytes.begin(), target.bytes.end(), 0);
            }
            dump.bytes[pos] = was;
        }
    }
    EXPECT_GT(refused, 0);
    EXPECT_GT(restored, 0);  // the name, the gigabytes and swapped bits still restore
}

// A target that fails after its k-th write: every range is old or wholly
// new, the failure is reported, and from the full count on it succeeds.
TEST_F(FsDumpTest, TargetCutAfterKWrites) {
    const Layout& layout = kLayouts[0];
    FakeEntry entry(layout.volume);
    MemDevice source(layout.size, 512);
    source.bytes = SourceBytes(layout.size);
    const std::string dumpPath = m_dir / "dump.bin";
    FileDevice dump(dumpPath, true);
    ASSERT_EQ(VOZD::DoFsDump(m_services.mm, &source, &dump, nullptr, "v", nullptr), api::kOk);
    auto ranges = Runs(layout.volume, layout.size >> 12);
    ranges.push_back({layout.size - 1024, 1024});
    const int total = int(ranges.size());
    for (int k = 0; k <= total; ++k) {
        SCOPED_TRACE(k);
        class Cut final : public api::IDeviceRWBlock {
        public:
            Cut(MemDevice& inner, int limit) : inner(inner), limit(limit) {}
            bool IsReadOnly() const override { return false; }
            uint32_t GetSectorSize() const override { return 512; }
            uint64_t GetNumberOfBytes() const override { return inner.GetNumberOfBytes(); }
            api::Result DiscardRange(const uint64_t& o, const uint64_t& l) override {
                return inner.DiscardRange(o, l);
            }
            api::Result ReadBytes(const uint64_t& o, void* b, size_t l, uint32_t f) override {
                return inner.ReadBytes(o, b, l, f);
            }
            api::Result WriteBytes(const uint64_t& o, const void* b, size_t l,
                                   uint32_t f) override {
                return done++ >= limit ? api::kErrWrite : inner.WriteBytes(o, b, l, f);
            }
            api::Result Flush(uint32_t f) override { return inner.Flush(f); }
            api::Result IoControl(size_t, const void*, size_t, void*, size_t, size_t*) override {
                return api::kErrNotSupported;
            }
            api::Result Close() override { return api::kOk; }
            void Destroy() override {}
            MemDevice& inner;
            int limit;
            int done = 0;
        };
        MemDevice twin(layout.size, 512);
        Cut target(twin, k);
        Sink sink;
        const api::Result r = VOZD::DoFsRestore(m_services.mm, &target, &dump, &sink, "t", nullptr);
        if (k < total) {
            EXPECT_EQ(r, api::kErrWrite);
            EXPECT_TRUE(sink.Said("failed to write blocks ["));
        } else {
            EXPECT_EQ(r, api::kOk);
        }
        const std::vector<uint8_t> zero(2 * kMiB);
        int fresh = 0;
        for (const auto& [offset, length] : ranges) {
            const bool isNew =
                std::memcmp(twin.bytes.data() + offset, source.bytes.data() + offset, length) == 0;
            const bool isOld = std::memcmp(twin.bytes.data() + offset, zero.data(), length) == 0;
            EXPECT_TRUE(isNew || isOld) << "range at " << offset;
            fresh += isNew ? 1 : 0;
        }
        EXPECT_EQ(fresh, k < total ? k : total);
    }
}

TEST_F(FsDumpTest, CancelStopsBeforeTheRun) {
    const Layout& layout = kLayouts[0];
    FakeEntry entry(layout.volume);
    MemDevice source(layout.size, 512);
    source.bytes = SourceBytes(layout.size);
    const std::string dumpPath = m_dir / "dump.bin";
    FileDevice dump(dumpPath, true);
    Sink cancelDump;
    cancelDump.breakAt = 2;
    EXPECT_EQ(VOZD::DoFsDump(m_services.mm, &source, &dump, &cancelDump, "v", nullptr),
              api::kErrCancelled);
    ASSERT_EQ(::ftruncate(dump.fd, 0), 0);
    dump.size = 0;
    ASSERT_EQ(VOZD::DoFsDump(m_services.mm, &source, &dump, nullptr, "v", nullptr), api::kOk);
    MemDevice twin(layout.size, 512);
    Sink cancel;
    cancel.breakAt = 1;
    EXPECT_EQ(VOZD::DoFsRestore(m_services.mm, &twin, &dump, &cancel, "t", nullptr),
              api::kErrCancelled);
    EXPECT_EQ(twin.writes, 0);
}

// A dump device that fails after its k-th write: the dump reports it.
TEST_F(FsDumpTest, DumpCutAfterKWrites) {
    const Layout& layout = kLayouts[1];  // the bitmap takes a write of its own
    FakeEntry entry(layout.volume);
    MemDevice source(layout.size, 512);
    source.bytes = SourceBytes(layout.size);
    const std::string dumpPath = m_dir / "dump.bin";
    const int total = 2 + int(Runs(layout.volume, layout.size >> layout.volume.power).size());
    for (int k = 0; k <= total; ++k) {
        SCOPED_TRACE(k);
        ::unlink(dumpPath.c_str());
        FileDevice dump(dumpPath, true);
        dump.writeLimit = k;
        Sink sink;
        const api::Result r = VOZD::DoFsDump(m_services.mm, &source, &dump, &sink, "v", nullptr);
        EXPECT_EQ(r, k < total ? api::kErrWrite : api::kOk);
        EXPECT_EQ(sink.Said("Dump finished."), k == total);
        EXPECT_EQ(sink.Said("Failed to write file at offset ") ||
                      sink.Said("failed to write dump file at 0x"),
                  k < total);
    }
    EXPECT_EQ(source.writes, 0);
}

// A device that only has a size, for the fixed picture.
class SizeOnly final : public api::IDeviceRWBlock {
public:
    explicit SizeOnly(uint64_t size) : size(size) {}
    bool IsReadOnly() const override { return true; }
    uint32_t GetSectorSize() const override { return 512; }
    uint64_t GetNumberOfBytes() const override { return size; }
    api::Result DiscardRange(const uint64_t&, const uint64_t&) override {
        return api::kErrNotSupported;
    }
    api::Result ReadBytes(const uint64_t&, void*, size_t, uint32_t) override {
        return api::kErrRead;
    }
    api::Result WriteBytes(const uint64_t&, const void*, size_t, uint32_t) override {
        return api::kErrWrite;
    }
    api::Result Flush(uint32_t) override { return api::kOk; }
    api::Result IoControl(size_t, const void*, size_t, void*, size_t, size_t*) override {
        return api::kErrNotSupported;
    }
    api::Result Close() override { return api::kOk; }
    void Destroy() override {}
    uint64_t size;
};

TEST_F(FsDumpTest, FixedPicture) {
    struct Case {
        uint64_t size;
        uint32_t power;
    } cases[] = {{1024 * kMiB, 20}, {1024 * kMiB + 512, 9}, {16 * kMiB, 20}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        SizeOnly device(c.size);
        Sink sink;
        uint8_t* map = nullptr;
        uint64_t bits = 0, count = 7, type = 7;
        uint32_t power = 0;
        ASSERT_EQ(VOZD::GetVolumeMetaBitmap(~uint64_t{0}, m_services.mm, &device, &sink, &map,
                                            &bits, &power, &count, &type, VOZD::kMetaFixedPicture),
                  api::kOk);
        EXPECT_TRUE(sink.Said("Dump first 20M and last 1M."));
        EXPECT_EQ(power, c.power);
        EXPECT_EQ(bits, c.size >> c.power);
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(type, 0u);
        const uint64_t head = std::min<uint64_t>(bits, (20 * kMiB) >> power);
        const uint64_t tail = kMiB >> power;
        for (uint64_t i = 0; i < bits; ++i) {
            const bool want = i < head || i >= bits - tail;
            ASSERT_EQ(((map[i / 8] >> (i % 8)) & 1) != 0, want) << i;
        }
        m_services.mm->Free(map);
    }
}

TEST_F(FsDumpTest, RecognitionAndRefusedPictures) {
    MemDevice device(kMiB, 512);
    device.bytes = SourceBytes(kMiB);
    uint8_t* map = reinterpret_cast<uint8_t*>(&device);
    uint64_t bits = 0, count = 0, type = 0;
    uint32_t power = 0;
    {
        Sink sink;  // no entry on the mask's bits (FAT16 has none)
        EXPECT_EQ(VOZD::GetVolumeMetaBitmap(kSpareBit | 0x4, m_services.mm, &device, &sink, &map,
                                            &bits, &power, &count, &type, 0),
                  api::kErrNotSupported);
        EXPECT_EQ(map, nullptr);
        EXPECT_TRUE(sink.Said("fsdump: failed to recognize filesystem from 204"));
    }
    FakeVolume volume = {12, {{0, 1}}};
    FakeEntry entry(volume);
    {
        Sink sink;  // a volume that is not the fake's
        MemDevice other(kMiB, 512);
        EXPECT_EQ(VOZD::GetVolumeMetaBitmap(~uint64_t{0}, m_services.mm, &other, &sink, &map, &bits,
                                            &power, &count, &type, 0),
                  api::kErrNotRecognised);
        EXPECT_EQ(g_calls, 1);
    }
    {
        Sink sink;
        ASSERT_EQ(VOZD::GetVolumeMetaBitmap(~uint64_t{0}, m_services.mm, &device, &sink, &map,
                                            &bits, &power, &count, &type, 0),
                  api::kOk);
        EXPECT_EQ(type, kSpareBit);
        EXPECT_EQ(bits, kMiB >> 12);
        EXPECT_EQ(count, 42u);
        EXPECT_EQ(device.writes, 0);
        m_services.mm->Free(map);
    }
    for (auto [p, over] : {std::pair<uint32_t, uint64_t>{12, (kMiB >> 12) + 1}, {22, 0}}) {
        volume.power = p;
        volume.bitsOverride = over;
        SCOPED_TRACE(p);
        EXPECT_EQ(VOZD::GetVolumeMetaBitmap(~uint64_t{0}, m_services.mm, &device, nullptr, &map,
                                            &bits, &power, &count, &type, 0),
                  api::kErrInconsistent);
        EXPECT_EQ(map, nullptr);
    }
}

// Reads see the kept sectors over the device's; partial writes keep the
// rest of their sector; nothing reaches the device.
TEST(FsDumpOverlay, KeepsWritesInMemory) {
    EngineServices services;
    MemDevice device(8192, 512);
    device.bytes = SourceBytes(8192);
    const std::vector<uint8_t> original = device.bytes;
    {
        VOZD::CRWBlockMemFsDump overlay(&device, services.mm);
        std::vector<uint8_t> expect = original;
        uint8_t ones[600];
        std::memset(ones, 1, sizeof ones);
        ASSERT_EQ(overlay.WriteBytes(700, ones, sizeof ones, 0), api::kOk);
        std::memset(expect.data() + 700, 1, sizeof ones);
        ASSERT_EQ(overlay.WriteBytes(4000, nullptr, 100, api::kRwZero), api::kOk);
        std::memset(expect.data() + 4000, 0, 100);
        EXPECT_EQ(overlay.GetSectorCount(), 3u + 1u);
        EXPECT_EQ(overlay.WriteBytes(8000, ones, 300, 0), api::kErrWrite);
        EXPECT_EQ(overlay.WriteBytes(0, nullptr, 10, 0), api::kErrInvalid);

        std::vector<uint8_t> all(8192);
        ASSERT_EQ(overlay.ReadBytes(0, all.data(), all.size(), 0), api::kOk);
        EXPECT_EQ(all, expect);
        std::vector<uint8_t> piece(900);
        ASSERT_EQ(overlay.ReadBytes(333, piece.data(), piece.size(), 0), api::kOk);
        EXPECT_EQ(0, std::memcmp(piece.data(), expect.data() + 333, piece.size()));
        EXPECT_EQ(overlay.ReadBytes(0, nullptr, 4096, api::kRwVerify), api::kOk);
        EXPECT_FALSE(overlay.IsReadOnly());
        overlay.Destroy();  // lives in this frame: the device stays
        EXPECT_EQ(device.destroys, 0);
        overlay.Empty();
        ASSERT_EQ(overlay.ReadBytes(0, all.data(), all.size(), 0), api::kOk);
        EXPECT_EQ(all, original);
        // A whole sector needs nothing from the device; a partial one does.
        device.failReads = true;
        EXPECT_EQ(overlay.WriteBytes(1024, ones, 512, 0), api::kOk);
        EXPECT_EQ(overlay.WriteBytes(2050, ones, 10, 0), api::kErrRead);
        EXPECT_EQ(overlay.GetSectorCount(), 1u);
        device.failReads = false;
    }
    EXPECT_EQ(device.writes, 0);
    EXPECT_EQ(device.bytes, original);
}

}  // namespace
