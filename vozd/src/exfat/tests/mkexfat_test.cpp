// The exFAT formatter: layouts and cluster sizes by hand-worked numbers and
// by their invariants, volumes checked by exfatprogs and sleuthkit, the
// refusals that must come before any write, and a break during the FAT.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "enginetest/message_sink.h"
#include "testing/sha256.h"
#include "vozd/src/exfat/mkexfat.h"
#include "vozd/src/exfat/tests/exfat_test_util.h"
#include "vozd/src/facade/fs_dispatch.h"
#include "vozd/src/facade/fs_types.h"

namespace {

using namespace exfat_test;

constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kGiB = kMiB << 10;

std::string ReadAt(const std::string& path, uint64_t offset, size_t length) {
    std::string out(length, '\0');
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::string();
    const ssize_t n = ::pread(fd, out.data(), length, off_t(offset));
    ::close(fd);
    return n == ssize_t(length) ? out : std::string();
}

bool WriteAt(const std::string& path, uint64_t offset, const std::string& data) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const ssize_t n = ::pwrite(fd, data.data(), data.size(), off_t(offset));
    ::close(fd);
    return n == ssize_t(data.size());
}

VOZD::exFATBoot BootOf(const std::string& image, uint64_t sector = 0) {
    VOZD::exFATBoot boot{};
    const std::string raw = ReadAt(image, sector * 512, 512);
    if (raw.size() == 512)
        std::memcpy(&boot, raw.data(), 512);
    return boot;
}

std::string Sparse(const TempDir& tmp, const std::string& name, uint64_t bytes) {
    const std::string image = tmp / name;
    return Sh("truncate -s " + std::to_string(bytes) + " " + Quote(image)) == 0 ? image
                                                                                : std::string();
}

// The text after "KEY" up to the end of its line in `out`.
std::string After(const std::string& out, const std::string& key) {
    const size_t at = out.find(key);
    if (at == std::string::npos)
        return std::string();
    const size_t from = at + key.size();
    return out.substr(from, out.find('\n', from) - from);
}

int RunVozdfs(const std::string& args, std::string* out) {
#ifdef VOZDFS_PATH
    return Sh(Quote(VOZDFS_PATH) + " " + args + " 2>&1", out);
#else
    if (out != nullptr)
        *out = "vozdfs is not built";
    return 127;
#endif
}

// ---- layout and cluster sizes ---------------------------------------------

// Whether n clusters of 2^c bytes fit with their FAT(s) below an aligned heap.
struct Geometry {
    uint64_t sectors, start;
    uint32_t align, c, fats, b;
    uint64_t FatLen(uint64_t n) const {
        const uint64_t s = ((n + 2) * 4 + (1u << b) - 1) >> b;
        return (s + 127) / 128 * 128;
    }
    uint64_t Heap(uint64_t n) const {
        const uint64_t end = (start + 128 + fats * FatLen(n)) << b;
        return ((end + align - 1) / align * align >> b) - start;
    }
    bool Fits(uint64_t n) const { return Heap(n) + (n << (c - b)) <= sectors && n <= 0xFFFFFFF5; }
};

TEST(ExFatLayout, WorkedNumbersAndInvariants) {
    // 200 MiB, 4 KiB clusters, 512-byte sectors, worked by hand: 51072
    // estimated clusters overflow, so the count shrinks to what fits below
    // the 4 MiB-aligned heap at sector 8192.
    uint32_t fatOffset = 0, fatLength = 0, heap = 0;
    EXPECT_EQ(VOZD::GetExFatClusters(409600, 0, 4 * kMiB, 12, 1, 9, &fatOffset, &fatLength, &heap),
              50176u);
    EXPECT_EQ(fatOffset, 128u);
    EXPECT_EQ(fatLength, 512u);
    EXPECT_EQ(heap, 8192u);
    // Partition start 2048 and 1 MiB alignment: the heap is aligned on the
    // disk (sector 2048 + heap), not from the volume start.
    EXPECT_EQ(VOZD::GetExFatClusters(409600, 2048, kMiB, 12, 1, 9, &fatOffset, &fatLength, &heap),
              50944u);
    EXPECT_EQ(heap, 2048u);
    EXPECT_EQ(VOZD::GetExFatClusters(409600, 100, kMiB, 12, 1, 9, &fatOffset, &fatLength, &heap),
              50956u);
    EXPECT_EQ(heap, 1948u);
    EXPECT_EQ((100 + heap) % 2048, 0u);

    struct Case {
        uint64_t sectors, start;
        uint32_t align, c, fats, b;
    } cases[] = {
        {409600, 0, 4 << 20, 12, 1, 9},
        {2097152, 0, 4 << 20, 15, 1, 9},
        {134217728, 0, 4 << 20, 17, 1, 9},
        {134217728, 0, 4 << 20, 9, 1, 9},
        {409600, 0, 4 << 20, 12, 2, 9},
        {51200, 0, 1 << 20, 12, 1, 12},
        {409600, 2048, 1 << 20, 12, 1, 9},
        {409600, 0, 4 << 20, 24, 1, 9},
        {32768, 0, 4 << 20, 12, 1, 9},
        {8ull << 30 >> 9, 0, 8 << 20, 16, 2, 9},
        {(1ull << 40) >> 12, 0, 4 << 20, 12, 1, 12},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << k.sectors << " sectors, 2^" << k.c << ", " << k.fats
                                        << " FATs, start " << k.start);
        const Geometry g{k.sectors, k.start, k.align, k.c, k.fats, k.b};
        const uint32_t n = VOZD::GetExFatClusters(k.sectors, k.start, k.align, k.c, k.fats, k.b,
                                                  &fatOffset, &fatLength, &heap);
        ASSERT_GE(n, 10u);
        EXPECT_EQ(fatOffset, 128u);
        EXPECT_EQ(fatLength, g.FatLen(n));
        EXPECT_GE(uint64_t(fatLength) << k.b, (uint64_t(n) + 2) * 4);
        EXPECT_EQ(heap, g.Heap(n));
        EXPECT_EQ(((k.start + heap) << k.b) % k.align, 0u);
        EXPECT_GE(heap, 128u + k.fats * fatLength);
        EXPECT_TRUE(g.Fits(n));
        EXPECT_FALSE(g.Fits(uint64_t(n) + 1)) << "one more cluster would fit";
    }

    // Too small for ten clusters, and shifts the format cannot hold.
    EXPECT_EQ(VOZD::GetExFatClusters(8192 + 70, 0, 4 << 20, 12, 1, 9, nullptr, nullptr, nullptr),
              0u);
    EXPECT_EQ(VOZD::GetExFatClusters(2048, 0, 4 << 20, 9, 1, 9, nullptr, nullptr, nullptr), 0u);
    EXPECT_EQ(VOZD::GetExFatClusters(1 << 30, 0, 4 << 20, 26, 1, 9, nullptr, nullptr, nullptr), 0u);
    EXPECT_EQ(VOZD::GetExFatClusters(1 << 30, 0, 4 << 20, 8, 1, 9, nullptr, nullptr, nullptr), 0u);
    EXPECT_EQ(VOZD::GetExFatClusters(0, 0, 4 << 20, 12, 1, 9, nullptr, nullptr, nullptr), 0u);
}

TEST(ExFatLayout, FormatParametersTable) {
    struct Case {
        uint64_t bytes;
        uint16_t sector;
        bool ok;
        uint32_t min, max, def;
    } cases[] = {
        {200 * kMiB, 512, true, 512, 16 << 20, 4096},
        {255 * kMiB, 512, true, 512, 16 << 20, 4096},
        {256 * kMiB, 512, true, 512, 16 << 20, 32768},
        {kGiB, 512, true, 512, 32 << 20, 32768},
        {32 * kGiB - kMiB, 512, true, 512, 32 << 20, 32768},
        {32 * kGiB, 512, true, 512, 32 << 20, 131072},
        {64 * kGiB, 512, true, 512, 32 << 20, 131072},
        {200 * kMiB, 4096, true, 4096, 16 << 20, 4096},
        {64 * kMiB, 512, true, 512, 4 << 20, 4096},
        // The heap starts at 4 MiB: nothing fits below 4 MiB + 10 clusters.
        {4 * kMiB, 512, false, 0, 0, 0},
        {kMiB, 512, false, 0, 0, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << k.bytes << " bytes, sector " << k.sector);
        VOZD::t_FormatParams p{};
        p.minClusterSize = 7;
        const uint64_t sectors = k.bytes / k.sector;
        EXPECT_EQ(VOZD::GetExFatFormatParameters(sectors, k.sector, nullptr, nullptr, &p), k.ok);
        EXPECT_EQ(p.minClusterSize, k.min);
        EXPECT_EQ(p.maxClusterSize, k.max);
        EXPECT_EQ(p.defaultClusterSize, k.def);
        // The dispatcher's view agrees.
        VOZD::t_FormatParams d{};
        EXPECT_EQ(
            VOZD::GetFsFormatParameters(VOZD::kFsExFat, sectors, k.sector, nullptr, nullptr, &d),
            k.ok);
        if (k.ok) {
            EXPECT_EQ(d.defaultClusterSize, k.def);
        }
    }
    uint64_t size = 12345;
    EXPECT_EQ(VOZD::GetExFatMinSize(512, 4096, 100, 10, 10, &size), api::kErrNotSupported);
    EXPECT_EQ(size, 12345u);
    EXPECT_EQ(VOZD::GetFsDispatchRow(VOZD::kFsExFat)
                  .minSize(VOZD::kFsExFat, 512, 4096, 100, 10, 10, &size),
              api::kErrNotSupported);
    EXPECT_EQ(size, 12345u);
}

// ---- formatted volumes against exfatprogs and sleuthkit ------------------

Result FormatImage(const std::string& image, uint32_t cluster, const std::string& label,
                   const VOZD::OptFormat* options = nullptr,
                   testing_dev::MessageSink* sink = nullptr) {
    testing_services::EngineServices svc;
    FixedTime clock;
    testing_dev::FileDevice device(image, false);
    testing_dev::MessageSink own;
    return VOZD::FormatFs(VOZD::kFsExFat, svc.mm, svc.strings, &device, &clock,
                          sink != nullptr ? sink : &own, nullptr, true, 512, cluster,
                          VOZD::kNameUtf8, label.data(), uint32_t(label.size()), options, "test");
}

TEST(ExFatFormat, VolumesPassTheOracles) {
    ORV_REQUIRE_TOOL("fsck.exfat", "dump.exfat", "exfatlabel", "fsstat");
    TempDir tmp;
    struct Case {
        uint64_t bytes;
        uint32_t cluster;
        const char* label;
    } cases[] = {
        {200 * kMiB, 4096, "ORV200"},
        {kGiB, 32768, "Gigabyte"},
        {64 * kGiB, 131072, "ELEVENCHARS"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.bytes);
        const std::string image = Sparse(tmp, "v.img", k.bytes);
        ASSERT_FALSE(image.empty());
        testing_dev::MessageSink sink;
        ASSERT_EQ(FormatImage(image, 0, k.label, nullptr, &sink), api::kOk);
        bool reported = false;
        for (const std::string& m : sink.messages)
            reported = reported || m == "exFAT format complete.";
        EXPECT_TRUE(reported);

        const VOZD::exFATBoot boot = BootOf(image);
        const uint32_t spc = 1u << boot.SectorsPerClusterShift;
        EXPECT_EQ(spc * 512u, k.cluster);
        EXPECT_EQ(boot.FatOffset, 128u);
        EXPECT_EQ(boot.ClusterHeapOffset % 8192, 0u) << "heap not 4 MiB-aligned";
        EXPECT_EQ(boot.VolumeLength, k.bytes / 512);
        EXPECT_EQ(boot.NumberOfFats, 1);
        const Geometry g{k.bytes / 512, 0, 4 << 20, boot.SectorsPerClusterShift + 9u, 1, 9};
        EXPECT_EQ(boot.ClusterCount, VOZD::GetExFatClusters(k.bytes / 512, 0, 4 << 20, g.c, 1, 9,
                                                            nullptr, nullptr, nullptr));
        EXPECT_EQ(boot.ClusterHeapOffset, g.Heap(boot.ClusterCount));
        // Both boot regions alike, checksum sectors included.
        EXPECT_EQ(ReadAt(image, 0, 12 * 512), ReadAt(image, 12 * 512, 12 * 512));

        std::string out;
        EXPECT_TRUE(FsckClean(image, &out)) << out;
        EXPECT_EQ(DumpField(image, "FAT Offset(sector offset)"), "128");
        EXPECT_EQ(DumpField(image, "Cluster Heap Offset (sector offset)"),
                  std::to_string(boot.ClusterHeapOffset));
        EXPECT_EQ(DumpField(image, "Cluster Count"), std::to_string(boot.ClusterCount));
        EXPECT_EQ(DumpField(image, "Cluster size"), std::to_string(k.cluster));
        EXPECT_EQ(DumpField(image, "Volume label"), k.label);
        EXPECT_EQ(std::strtoul(DumpField(image, "Volume Serial").c_str(), nullptr, 16),
                  boot.VolumeSerialNumber);
        // Only the bitmap, the up-case table and the root are in use.
        const uint64_t bitmapClusters = ((boot.ClusterCount + 7) / 8 + k.cluster - 1) / k.cluster;
        const uint64_t upcaseClusters = (5836 + k.cluster - 1) / k.cluster;
        EXPECT_EQ(DumpField(image, "Free Clusters"),
                  std::to_string(boot.ClusterCount - bitmapClusters - upcaseClusters - 1));

        // fsstat has been seen to hang on some exFAT images: bounded.
        std::string fs;
        ASSERT_EQ(Sh("timeout 300 fsstat " + Quote(image), &fs), 0) << fs;
        EXPECT_EQ(After(fs, "Cluster Size: "), std::to_string(k.cluster));
        EXPECT_EQ(After(fs, "* FAT 1: "), "128 - " + std::to_string(128 + boot.FatLength - 1));
        EXPECT_EQ(
            After(fs, "** Cluster Heap: "),
            std::to_string(boot.ClusterHeapOffset) + " - " +
                std::to_string(boot.ClusterHeapOffset + uint64_t(boot.ClusterCount) * spc - 1));
        EXPECT_EQ(After(fs, "Volume Label (from root directory): "), k.label);
        // fsstat prints each byte of the serial in hexadecimal, unpadded.
        const uint32_t sn = boot.VolumeSerialNumber;
        char serial[24];
        std::snprintf(serial, sizeof serial, "%x%x-%x%x", sn >> 24, (sn >> 16) & 0xFF,
                      (sn >> 8) & 0xFF, sn & 0xFF);
        EXPECT_EQ(After(fs, "Volume Serial Number: "), serial);

        std::string label;
        Sh("exfatlabel " + Quote(image) + " 2>/dev/null", &label);
        EXPECT_EQ(After(label, "label: "), k.label);

        // Our own checker finds nothing either.
        EXPECT_EQ(RunVozdfs("check " + Quote(image), &out), 0) << out;

        // Our own mount reads back what was written.
        {
            Volume v(image, true);
            ASSERT_EQ(v.Mount(), api::kOk);
            uint64_t freeClusters = 0, total = 0;
            uint32_t cluster = 0, serialLength = 0, sector = 0;
            uint32_t ourSerial = 0;
            char ourLabel[64] = {};
            ASSERT_EQ(v.Fs()->GetVolumeInfo(&freeClusters, &total, &cluster, &ourSerial, 4,
                                            &serialLength, VOZD::kNameUtf8, ourLabel,
                                            sizeof(ourLabel), nullptr, &sector),
                      api::kOk);
            EXPECT_EQ(std::string(ourLabel), k.label);
            EXPECT_EQ(ourSerial, boot.VolumeSerialNumber);
            EXPECT_EQ(total, boot.ClusterCount);
            EXPECT_EQ(freeClusters, boot.ClusterCount - bitmapClusters - upcaseClusters - 1);
            EXPECT_EQ(cluster, k.cluster);
        }
        ASSERT_EQ(::unlink(image.c_str()), 0);
    }
}

TEST(ExFatFormat, OptionsPlaceAndMarkTheVolume) {
    ORV_REQUIRE_TOOL("fsck.exfat");
    TempDir tmp;
    struct Case {
        uint32_t start;
        uint32_t alignment;
        uint32_t flags;  // optionA
        Result result;
        const char* message;  // a prefix, or null
        uint32_t heapModulo;  // (start + heap) or heap alone, in sectors
        bool fromDisk;
    } cases[] = {
        {128, 0, 0, api::kOk, nullptr, 2048, true},
        {63, 0, 0, api::kOk, "Warning: Start of partition 0x7e00 is not aligned to 64KB.", 2048,
         false},
        {63, 4 << 20, 0, api::kErrInvalid, "Error: Start of partition 0x7e00 is not aligned", 0,
         false},
        {0, 8 << 20, 0, api::kOk, nullptr, 16384, true},
        {0, 0, 0x100, api::kOk, nullptr, 2048, true},  // the hidden-partition name
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << "start " << k.start << " alignment " << k.alignment
                                        << " flags " << k.flags);
        const std::string image = Sparse(tmp, "o.img", 64 * kMiB);
        ASSERT_FALSE(image.empty());
        testing_services::EngineServices svc;
        FixedTime clock;
        testing_dev::FileDevice device(image, false);
        testing_dev::MessageSink sink;
        VOZD::OptFormat options{};
        options.hiddenSectors = int32_t(k.start);
        std::memcpy(&options.media, &k.alignment, 4);
        options.optionA = k.flags;
        options.serial = 0x12345678;
        options.serialLength = 4;
        EXPECT_EQ(VOZD::FormatExFat(svc.mm, &device, svc.strings, &clock, &sink, nullptr, 512, 4096,
                                    VOZD::kNameUtf8, nullptr, 0, nullptr, &options),
                  k.result);
        if (k.message != nullptr) {
            bool seen = false;
            for (const std::string& m : sink.messages)
                seen = seen || m.rfind(k.message, 0) == 0;
            EXPECT_TRUE(seen) << k.message;
        }
        if (k.result != api::kOk) {
            EXPECT_EQ(device.writeCalls, 0u);
            continue;
        }
        const VOZD::exFATBoot boot = BootOf(image);
        EXPECT_EQ(boot.PartitionOffset, k.start);
        EXPECT_EQ(boot.VolumeSerialNumber, 0x12345678u);
        EXPECT_EQ(((k.fromDisk ? k.start : 0) + boot.ClusterHeapOffset) % k.heapModulo, 0u);
        const VOZD::exFATBoot backup = BootOf(image, 12);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(boot.FileSystemName), 8),
                  k.flags == 0x100 ? "BHFAT   " : "EXFAT   ");
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(backup.FileSystemName), 8), "EXFAT   ");
        // One checksum serves both regions.
        EXPECT_EQ(ReadAt(image, 11 * 512, 512), ReadAt(image, 23 * 512, 512));
        if (k.flags == 0) {
            std::string out;
            EXPECT_TRUE(FsckClean(image, &out)) << out;
        }
        ASSERT_EQ(::unlink(image.c_str()), 0);
    }
}

// ---- refusals come before the first write --------------------------------

TEST(ExFatFormat, RefusalsWriteNothing) {
    ORV_REQUIRE_TOOL("exfatlabel");
    TempDir tmp;
    const std::string image = tmp / "r.img";
    ASSERT_EQ(Sh("head -c 16M /dev/urandom > " + Quote(image)), 0);
    const std::string sha = plat::testing::Sha256Of(image);
    ASSERT_FALSE(sha.empty());

    const char* labels[] = {"a.b", "ABCDEFGHIJKL", "x:y", "tab\there", "A*"};
    for (const char* label : labels) {
        SCOPED_TRACE(label);
        testing_dev::FileDevice device(image, false);
        testing_dev::MessageSink sink;
        EXPECT_EQ(FormatImage(image, 0, label, nullptr, &sink), api::kErrInvalid);
        EXPECT_EQ(plat::testing::Sha256Of(image), sha);
        // The formatter alone says why.
        testing_services::EngineServices svc;
        FixedTime clock;
        EXPECT_EQ(VOZD::FormatExFat(svc.mm, &device, svc.strings, &clock, &sink, nullptr, 512, 4096,
                                    VOZD::kNameUtf8, label, uint32_t(std::strlen(label)), nullptr,
                                    nullptr),
                  api::kErrInvalid);
        EXPECT_EQ(device.writeCalls, 0u);
        EXPECT_EQ(device.discardCalls, 0u);
        ASSERT_FALSE(sink.messages.empty());
        EXPECT_EQ(sink.messages.back(), std::strlen(label) > 11
                                            ? "Label is too long."
                                            : "Label contains not valid character.");

        std::string out;
        EXPECT_NE(RunVozdfs("format " + Quote(image) + " --exfat --label " + Quote(label), &out),
                  0);
        EXPECT_EQ(plat::testing::Sha256Of(image), sha) << out;
    }

    // Options the formatter refuses: a serial of 3 bytes, a misaligned start
    // with an alignment given, a cluster size no layout takes.
    VOZD::OptFormat serial{};
    serial.serialLength = 3;
    VOZD::OptFormat start{};
    start.hiddenSectors = 63;
    const uint32_t align = 4 << 20;
    std::memcpy(&start.media, &align, 4);
    EXPECT_EQ(FormatImage(image, 0, "", &serial), api::kErrInvalid);
    EXPECT_EQ(FormatImage(image, 0, "", &start), api::kErrInvalid);
    EXPECT_EQ(FormatImage(image, 32 << 20, ""), api::kErrInvalid);
    EXPECT_EQ(plat::testing::Sha256Of(image), sha);

    // Eleven units is the longest label, and exfatlabel reads it back.
    std::string out;
    ASSERT_EQ(RunVozdfs("format " + Quote(image) + " --exfat --label ABCDEFGHIJK", &out), 0) << out;
    std::string label;
    Sh("exfatlabel " + Quote(image) + " 2>/dev/null", &label);
    EXPECT_EQ(After(label, "label: "), "ABCDEFGHIJK");

    // SIZE makes the image; --cluster picks the cluster size.
    const std::string made = tmp / "made.img";
    ASSERT_EQ(RunVozdfs("format " + Quote(made) + " 64M --exfat --cluster 16384", &out), 0) << out;
    const VOZD::exFATBoot boot = BootOf(made);
    EXPECT_EQ(boot.VolumeLength, 64 * kMiB / 512);
    EXPECT_EQ(boot.SectorsPerClusterShift, 5);
    EXPECT_NE(RunVozdfs("format " + Quote(made) + " --exfat --ntfs", &out), 0);
}

// ---- a break during the FAT write ----------------------------------------

class BreakingSink final : public api::IMessage {
public:
    explicit BreakingSink(uint32_t after) : m_after(after) {}
    int32_t OpenBar(const char*, ...) override { return 0; }
    int32_t CloseBar() override { return 0; }
    int32_t NewProgress(uint32_t, const uint64_t& maximum, const char*, ...) override {
        max = maximum;
        return 0;
    }
    uint64_t GetMax() override { return max; }
    int32_t SetPos(const uint64_t& p) override {
        pos = p;
        return 0;
    }
    uint64_t GetPos() override { return pos; }
    int32_t StepIt(const uint64_t& s) override {
        pos += s;
        return 0;
    }
    uint32_t GetPercent() override { return 0; }
    int32_t SetDataRate(const uint64_t&, uint32_t, uint32_t) override { return 0; }
    int32_t PutMessage(uint32_t, const char*, ...) override { return 0; }
    int32_t MessageBox(uint32_t, const char*, ...) override { return 0; }
    int32_t SyncRequest(uint32_t, void*) override { return 0; }
    bool IsBreak(bool) override { return ++asked >= m_after; }
    void Destroy() override {}

    uint64_t max = 0;
    uint64_t pos = 0;
    uint32_t asked = 0;

private:
    uint32_t m_after;
};

TEST(ExFatFormat, BreakDuringTheFatLeavesNoBootSector) {
    TempDir tmp;
    // 8 GiB at 4 KiB clusters: an 8 MiB FAT, written in four 2 MiB pieces.
    const std::string image = Sparse(tmp, "b.img", 8 * kGiB);
    ASSERT_FALSE(image.empty());
    const std::string before = Pattern(24 * 512, 7);
    ASSERT_TRUE(WriteAt(image, 0, before));
    // Old bytes on both sides of the end of the second FAT piece.
    const uint64_t edge = (128 + 8192) * 512;
    const std::string old = Pattern(8192, 9);
    ASSERT_TRUE(WriteAt(image, edge - 4096, old));
    testing_services::EngineServices svc;
    FixedTime clock;
    testing_dev::FileDevice device(image, false);
    BreakingSink sink(2);
    EXPECT_EQ(VOZD::FormatExFat(svc.mm, &device, svc.strings, &clock, &sink, nullptr, 512, 4096,
                                VOZD::kNameUtf8, "CUT", 3, nullptr, nullptr),
              api::kErrCancelled);
    EXPECT_EQ(sink.asked, 2u);
    EXPECT_EQ(sink.max, 16384u);  // FAT sectors
    EXPECT_EQ(sink.pos, 8192u);
    // Both boot regions hold what they held before: no exFAT boot sector.
    EXPECT_EQ(ReadAt(image, 0, 24 * 512), before);
    EXPECT_NE(ReadAt(image, 3, 5), "EXFAT");
    // Nothing past the two pieces of the FAT was written.
    EXPECT_EQ(ReadAt(image, edge - 4096, 4096), std::string(4096, '\0'));
    EXPECT_EQ(ReadAt(image, edge, 4096), old.substr(4096));
}

// A sink that breaks late still gets a volume: the break is asked once per
// piece written before the boot regions, never after them.
TEST(ExFatFormat, FatOfSmallVolumeIsOnePiece) {
    TempDir tmp;
    const std::string image = Sparse(tmp, "s.img", 64 * kMiB);
    ASSERT_FALSE(image.empty());
    testing_services::EngineServices svc;
    FixedTime clock;
    testing_dev::FileDevice device(image, false);
    BreakingSink sink(3);
    EXPECT_EQ(VOZD::FormatExFat(svc.mm, &device, svc.strings, &clock, &sink, nullptr, 512, 4096,
                                VOZD::kNameUtf8, nullptr, 0, nullptr, nullptr),
              api::kOk);
    EXPECT_EQ(sink.asked, 2u);  // the FAT and the bitmap, one piece each
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(BootOf(image).FileSystemName), 8),
              "EXFAT   ");
}

// ---- bad ranges -----------------------------------------------------------

TEST(ExFatFormat, BadRangesAreSkipped) {
    TempDir tmp;
    const std::string image = Sparse(tmp, "bad.img", 64 * kMiB);
    ASSERT_FALSE(image.empty());
    testing_services::EngineServices svc;
    FixedTime clock;
    testing_dev::FileDevice device(image, false);
    // The heap starts at 4 MiB; the first cluster and part of the second
    // are bad, and a range past the end is ignored.
    const VOZD::t_BadBlock bad[] = {{4 * kMiB, 4096 + 10}, {64 * kMiB, 4096}, {0, 0}};
    ASSERT_EQ(VOZD::FormatExFat(svc.mm, &device, svc.strings, &clock, nullptr, nullptr, 512, 4096,
                                VOZD::kNameUtf8, nullptr, 0, bad, nullptr),
              api::kOk);
    const VOZD::exFATBoot boot = BootOf(image);
    ASSERT_EQ(boot.ClusterHeapOffset, 8192u);
    // The root entries name the bitmap at cluster 4 and mark 2 and 3 used.
    const std::string root = ReadAt(
        image,
        (uint64_t(boot.ClusterHeapOffset) + (boot.FirstClusterOfRootDirectory - 2) * 8) * 512, 128);
    ASSERT_EQ(root.size(), 128u);
    VOZD::exFatDirEntry entries[4];
    std::memcpy(entries, root.data(), 128);
    EXPECT_EQ(entries[0].EntryType, VOZD::kExFatEntryLabel);  // empty, as mkfs.exfat writes it
    EXPECT_EQ(entries[0].label.CharacterCount, 0u);
    EXPECT_EQ(entries[1].EntryType, VOZD::kExFatEntryBitmap);
    EXPECT_EQ(entries[1].bitmap.FirstCluster, 4u);
    EXPECT_EQ(entries[2].EntryType, VOZD::kExFatEntryUpCase);
    EXPECT_EQ(entries[2].upcase.FirstCluster, 5u);
    EXPECT_EQ(entries[3].EntryType, VOZD::kExFatEntryEnd);
    EXPECT_EQ(boot.FirstClusterOfRootDirectory, 7u);
    const std::string bitmap = ReadAt(image, (8192 + 2 * 8) * 512, 1);
    EXPECT_EQ(uint8_t(bitmap[0]), 0x3Fu);  // clusters 2 to 7

    // A bad range below the heap cannot be avoided: refused before writing.
    testing_dev::FileDevice again(image, false);
    const VOZD::t_BadBlock low[] = {{512 * 200, 512}, {0, 0}};
    EXPECT_EQ(VOZD::FormatExFat(svc.mm, &again, svc.strings, &clock, nullptr, nullptr, 512, 4096,
                                VOZD::kNameUtf8, nullptr, 0, low, nullptr),
              api::kErrInvalid);
    EXPECT_EQ(again.writeCalls, 0u);
}

}  // namespace

namespace {

// ---- two FATs --------------------------------------------------------------

TEST(ExFatFormat, TwoFatsAndTheirFallBack) {
    TempDir tmp;
    testing_services::EngineServices svc;
    FixedTime clock;
    {
        const std::string image = Sparse(tmp, "t.img", 64 * kMiB);
        ASSERT_FALSE(image.empty());
        testing_dev::FileDevice device(image, false);
        testing_dev::MessageSink sink;
        VOZD::OptFormat options{};
        options.optionA = 1;
        ASSERT_EQ(VOZD::FormatExFat(svc.mm, &device, svc.strings, &clock, &sink, nullptr, 512, 4096,
                                    VOZD::kNameUtf8, "TWO", 3, nullptr, &options),
                  api::kOk);
        EXPECT_EQ(sink.messages.front(), "TexFAT format complete.");
        // The bar runs over both FATs: the first written, the second copied.
        EXPECT_EQ(sink.max, 2u * BootOf(image).FatLength);
        EXPECT_EQ(sink.pos, sink.max);
        const VOZD::exFATBoot boot = BootOf(image);
        EXPECT_EQ(boot.NumberOfFats, 2);
        EXPECT_GE(boot.ClusterHeapOffset, 128 + 2 * boot.FatLength);
        // The second FAT and bitmap are copies of the first.
        const uint64_t fatBytes = uint64_t(boot.FatLength) * 512;
        const std::string fat1 = ReadAt(image, 128 * 512, size_t(fatBytes));
        ASSERT_FALSE(fat1.empty());
        EXPECT_EQ(ReadAt(image, 128 * 512 + fatBytes, size_t(fatBytes)), fat1);
        const auto clusterAt = [&](uint32_t c) {
            return (uint64_t(boot.ClusterHeapOffset) + uint64_t(c - 2) * 8) * 512;
        };
        // Root: padding entries in its first cluster, the system entries in
        // the second, chained first -> second -> end.
        EXPECT_EQ(uint8_t(ReadAt(image, clusterAt(boot.FirstClusterOfRootDirectory), 1)[0]), 0xA1);
        EXPECT_EQ(uint8_t(ReadAt(image, clusterAt(boot.FirstClusterOfRootDirectory) + 4064, 1)[0]),
                  0xA1);
        const std::string root =
            ReadAt(image, clusterAt(boot.FirstClusterOfRootDirectory + 1), 128);
        VOZD::exFatDirEntry e[4];
        std::memcpy(e, root.data(), 128);
        EXPECT_EQ(e[0].EntryType, VOZD::kExFatEntryLabel);
        EXPECT_EQ(e[0].label.CharacterCount, 3);
        EXPECT_EQ(e[1].EntryType, VOZD::kExFatEntryBitmap);
        EXPECT_EQ(e[1].bitmap.BitmapFlags, 0);
        EXPECT_EQ(e[2].EntryType, VOZD::kExFatEntryBitmap);
        EXPECT_EQ(e[2].bitmap.BitmapFlags, 1);
        EXPECT_EQ(e[3].EntryType, VOZD::kExFatEntryUpCase);
        EXPECT_EQ(
            ReadAt(image, clusterAt(e[1].bitmap.FirstCluster), size_t(e[1].bitmap.DataLength)),
            ReadAt(image, clusterAt(e[2].bitmap.FirstCluster), size_t(e[2].bitmap.DataLength)));
        uint32_t next = 0;
        std::memcpy(&next, fat1.data() + boot.FirstClusterOfRootDirectory * 4, 4);
        EXPECT_EQ(next, boot.FirstClusterOfRootDirectory + 1);
        std::memcpy(&next, fat1.data() + (boot.FirstClusterOfRootDirectory + 1) * 4, 4);
        EXPECT_EQ(next, 0xFFFFFFFFu);
    }
    {
        // A partition start of 1792 sectors puts one FAT below the next
        // 1 MiB boundary of the disk and two past it: the two FATs leave no
        // room on this 400-sector volume, one does.
        const std::string image = Sparse(tmp, "f.img", 400 * 512);
        ASSERT_FALSE(image.empty());
        testing_dev::FileDevice device(image, false);
        testing_dev::MessageSink sink;
        VOZD::OptFormat options{};
        options.optionA = 1;
        options.hiddenSectors = 1792;
        ASSERT_EQ(VOZD::FormatExFat(svc.mm, &device, svc.strings, &clock, &sink, nullptr, 512, 4096,
                                    VOZD::kNameUtf8, nullptr, 0, nullptr, &options),
                  api::kOk);
        ASSERT_FALSE(sink.messages.empty());
        EXPECT_EQ(sink.messages.front(), "Creating exFAT instead of TexFAT.");
        const VOZD::exFATBoot boot = BootOf(image);
        EXPECT_EQ(boot.NumberOfFats, 1);
        EXPECT_EQ(boot.ClusterHeapOffset, 256u);
        EXPECT_EQ(boot.ClusterCount, 18u);
    }
}

}  // namespace

namespace {

// A flash-parameters record already in sector 9 aligns the heap to its
// erase block and survives the format; option byte 2 writes one.
TEST(ExFatFormat, EraseBlockRecord) {
    ORV_REQUIRE_TOOL("fsck.exfat");
    TempDir tmp;
    testing_services::EngineServices svc;
    FixedTime clock;
    {
        const std::string image = Sparse(tmp, "e.img", 64 * kMiB);
        ASSERT_FALSE(image.empty());
        std::string oem(512, '\0');
        VOZD::FormatOEMBlock(reinterpret_cast<uint8_t*>(oem.data()), 8 << 20, svc.mm);
        ASSERT_EQ(VOZD::GetOEMEraseBlock(reinterpret_cast<const uint8_t*>(oem.data()), svc.mm),
                  8u << 20);
        ASSERT_TRUE(WriteAt(image, 9 * 512, oem));
        testing_dev::FileDevice device(image, false);
        testing_dev::MessageSink sink;
        ASSERT_EQ(VOZD::FormatExFat(svc.mm, &device, svc.strings, &clock, &sink, nullptr, 512, 4096,
                                    VOZD::kNameUtf8, nullptr, 0, nullptr, nullptr),
                  api::kOk);
        EXPECT_EQ(BootOf(image).ClusterHeapOffset, 16384u);
        EXPECT_EQ(ReadAt(image, 9 * 512, 512), oem);
        EXPECT_EQ(ReadAt(image, 21 * 512, 512), oem);
        bool reported = false;
        for (const std::string& m : sink.messages)
            reported = reported || m == "OEM erase block     8M.";
        EXPECT_TRUE(reported);
    }
    {
        const std::string image = Sparse(tmp, "w.img", 64 * kMiB);
        ASSERT_FALSE(image.empty());
        testing_dev::FileDevice device(image, false);
        VOZD::OptFormat options{};
        const uint32_t align = 2 << 20;
        std::memcpy(&options.media, &align, 4);
        options.optionA = 0x10000;
        ASSERT_EQ(VOZD::FormatExFat(svc.mm, &device, svc.strings, &clock, nullptr, nullptr, 512,
                                    4096, VOZD::kNameUtf8, nullptr, 0, nullptr, &options),
                  api::kOk);
        const std::string oem = ReadAt(image, 9 * 512, 512);
        EXPECT_EQ(VOZD::GetOEMEraseBlock(reinterpret_cast<const uint8_t*>(oem.data()), svc.mm),
                  2u << 20);
        EXPECT_EQ(BootOf(image).ClusterHeapOffset % 4096, 0u);
        // The checksum covers the record: the image still passes.
        std::string out;
        EXPECT_TRUE(FsckClean(image, &out)) << out;
    }
}

}  // namespace
