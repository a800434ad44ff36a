// FAT layout arithmetic and the formatter against mkfs.fat, fsck.fat and
// mtools.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/api/result.h"
#include "enginetest/engine_services.h"
#include "enginetest/file_device.h"
#include "testing/sha256.h"
#include "testing/tools.h"
#include "vozd/src/facade/fs_dispatch.h"
#include "vozd/src/facade/fs_types.h"
#include "vozd/src/fat/fat.h"
#include "vozd/src/fat/tests/fat_test_util.h"
#include "vozd/src/fs_records.h"

namespace {

using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::TempDir;
using plat::testing::WriteFile;

// Every format in these tests gets this clock, so nothing taken from the time varies between runs.
// Destroy does nothing because each instance is a local variable, released at the end of its
// scope.
class FixedTime final : public api::ITime {
public:
    int64_t Time() override { return 0x1234ABCD; }
    int32_t GetBias() override { return 0; }
    void Destroy() override {}
};

// Walks from the highest byte down, so the first byte ends up lowest: FD 07 gives 0x07FD, which is
// 2045. The cast to uint8_t keeps a byte of 0x80 or more from being sign-extended into the upper
// bits. The string must reach at + bytes, and the result has room for at most four bytes.
uint32_t Le(const std::string& s, size_t at, int bytes) {
    uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) {
        v = v << 8 | uint8_t(s[at + size_t(i)]);
    }
    return v;
}

using fat_test::ReadHead;

// Pins one layout number by number, then checks which cluster sizes the parameter call offers for
// the same device.
TEST(FatLayout, OneGibibyteFat32) {
    uint32_t reserved = 0, fat = 0;
    // 32 reserved sectors are asked for and alignment raises them to 38: 38 + 2 * 2045 = 4128
    // sectors, a multiple of 8, so the data area starts on a 4 KiB boundary.
    EXPECT_EQ(VOZD::GetFat32Clusters(2097152, 8, 2, 32, 512, true, &reserved, &fat), 261628u);
    EXPECT_EQ(reserved, 38u);
    EXPECT_EQ(fat, 2045u);
    // The parts add up to the whole device: 4128 system sectors and 2093024 data sectors make
    // 2097152, with none left over.
    EXPECT_EQ(38u + 2 * 2045 + 261628u * 8, 2097152u);
    VOZD::t_FormatParams params{};
    ASSERT_TRUE(
        VOZD::GetFatFormatParameters(VOZD::kFsFat32, 2097152, 512, nullptr, &params, nullptr));
    EXPECT_EQ(params.minClusterSize, 512u);
    // The next size up, 16 KiB, would leave about 65500 clusters once the FATs are taken off,
    // which is under the 65525 that FAT32 needs.
    EXPECT_EQ(params.maxClusterSize, 8192u);
    EXPECT_EQ(params.defaultClusterSize, 4096u);
    // 32 MiB cannot be FAT32 at any cluster size; FAT12 has no layout here.
    std::memset(&params, 0xFF, sizeof(params));
    EXPECT_FALSE(
        VOZD::GetFatFormatParameters(VOZD::kFsFat32, 65536, 512, nullptr, &params, nullptr));
    // The OR is zero only if all three fields are, so a refused call must clear the 0xFF filling
    // and not leave old sizes for the caller to use.
    EXPECT_EQ(params.minClusterSize | params.maxClusterSize | params.defaultClusterSize, 0u);
    EXPECT_FALSE(
        VOZD::GetFatFormatParameters(VOZD::kFsFat12, 8192, 512, nullptr, &params, nullptr));
    // The largest sector count that fits in 32 bits is refused as well.
    EXPECT_FALSE(VOZD::GetFatFormatParameters(VOZD::kFsFat32, 0xFFFFFFFFull, 512, nullptr, &params,
                                              nullptr));
}

TEST(FatLayout, MinimumSizes) {
    uint64_t size = 0;
    // A small need is raised to the type's smallest count.
    ASSERT_EQ(VOZD::GetFatMinSize(VOZD::kFsFat32, 512, 4096, 10, 0, 1, &size), api::kOk);
    // 65525 clusters of 8 sectors are 524200 data sectors. The division gives 1025 sectors for
    // both FATs together, and 32 reserved sectors bring the total to 525257.
    EXPECT_EQ(size, 65525ull * 8 + (1024 + 8 * 65525 - 2) / 512 + 32);
    ASSERT_EQ(VOZD::GetFatMinSize(VOZD::kFsFat16, 512, 2048, 10, 0, 1, &size), api::kOk);
    // The same sum with 2-byte entries: 16340 data sectors, 33 for the two FATs, 1 boot sector and
    // 32 sectors of root directory, 16406 in all.
    EXPECT_EQ(size, 4085ull * 4 + (1024 + 4 * 4085 - 2) / 512 + 1 + 32);
    // Each size gives a layout of the type holding the need.
    uint32_t fat = 0, rsv = 0;
    ASSERT_EQ(VOZD::GetFatMinSize(VOZD::kFsFat16, 512, 2048, 10, 0, 1, &size), api::kOk);
    // Feeds the minimum back into the layout function, so the two calculations are held to each
    // other and not just to the formula above. Alignment is off here, as it may use up sectors.
    EXPECT_GE(VOZD::GetFat16Clusters(size, 4, 2, 32, 512, false, &rsv, &fat), 4085u);
    ASSERT_EQ(VOZD::GetFatMinSize(VOZD::kFsFat32, 512, 4096, 200000, 100, 10, &size), api::kOk);
    EXPECT_GE(VOZD::GetFat32Clusters(size, 8, 2, 32, 512, false, &rsv, &fat), 200000u);
    EXPECT_EQ(VOZD::GetFatMinSize(VOZD::kFsFat12, 512, 512, 4085, 0, 0, &size), api::kErrInvalid);
    // A need above the type's largest count, 65524 for FAT16, is an error and is not cut down to
    // fit.
    EXPECT_EQ(VOZD::GetFatMinSize(VOZD::kFsFat16, 512, 512, 70000, 0, 0, &size), api::kErrInvalid);
    EXPECT_EQ(VOZD::GetFatMinSize(VOZD::kFsNtfs, 512, 512, 1, 0, 0, &size), api::kErrInvalid);
    EXPECT_EQ(VOZD::GetFatMinSize(VOZD::kFsFat32, 512, 512, 1, 0, 0, nullptr), api::kErrInvalid);
}

// Every size from 8 MiB to 2 TiB and every cluster size: a layout given
// lies inside the device, its FAT names every cluster, its count is in the
// type's range and the data area takes what is left.
TEST(FatLayout, EveryLayoutFits) {
    uint64_t checked = 0;
    for (uint32_t sectorSize : {512u, 4096u}) {
        // Each step multiplies by 9/7 and adds 12 KiB, which samples about fifty sizes per sector
        // size, spread evenly on a logarithmic scale and rarely round. The sector count below
        // drops any partial sector.
        for (uint64_t bytes = 8ull << 20; bytes <= 2ull << 40; bytes = bytes * 9 / 7 + 4096 * 3) {
            const uint64_t total = bytes / sectorSize;
            // Cluster sizes run from one sector to 64 KiB, so up to 128 sectors per cluster at 512
            // bytes and up to 16 at 4096.
            for (uint32_t spc = 1; spc * sectorSize <= 65536; spc <<= 1) {
                for (bool align : {false, true}) {
                    for (int type : {16, 32}) {
                        uint32_t area = 0, fat = 0;
                        // The wanted area differs by type: reserved sectors for FAT32, root
                        // directory sectors for FAT16. 16 KiB of root directory is 32 sectors of
                        // 512 bytes or 4 of 4096.
                        const uint32_t want = type == 32 ? 32 : 16384 / sectorSize;
                        const uint32_t c =
                            type == 32 ? VOZD::GetFat32Clusters(total, spc, 2, want, sectorSize,
                                                                align, &area, &fat)
                                       : VOZD::GetFat16Clusters(total, spc, 2, want, sectorSize,
                                                                align, &area, &fat);
                        // Zero clusters means that the type has no layout for this size, which is
                        // a valid answer and is skipped.
                        if (c == 0) {
                            continue;
                        }
                        ++checked;
                        // For FAT32 the returned area already includes the boot sector. For FAT16
                        // it is the root directory, so one boot sector is added.
                        const uint64_t system =
                            type == 32 ? area + 2ull * fat : 1 + area + 2ull * fat;
                        SCOPED_TRACE(testing::Message() << type << " " << total << " " << spc);
                        ASSERT_LE(system + uint64_t(c) * spc, total);
                        // Fewer sectors than one cluster may stay unused; otherwise the layout has
                        // given away a cluster it could have held.
                        ASSERT_LT(total - system - uint64_t(c) * spc, spc);
                        // Entries are 4 or 2 bytes wide, and the first two name no cluster, hence
                        // c + 2. For the 1 GiB case 2045 sectors hold 261760 entries, enough for
                        // the 261630 needed.
                        ASSERT_GE(uint64_t(fat) * sectorSize / (type == 32 ? 4 : 2), c + 2ull);
                        if (align) {
                            // Alignment is counted in sectors, not bytes: the data area starts at
                            // a multiple of 8 sectors for either sector size.
                            ASSERT_EQ(system % 8, 0u);
                        }
                        if (type == 32) {
                            ASSERT_GE(c, 65525u);
                            ASSERT_LE(c, 0x0FFFFFF6u);
                        } else {
                            // The FAT16 range ends at 65524, right below the FAT32 minimum of
                            // 65525. The ranges must not overlap, since FAT drivers tell the type
                            // from the cluster count.
                            ASSERT_GE(c, 4085u);
                            ASSERT_LE(c, 65524u);
                        }
                    }
                }
            }
        }
    }
    // Combinations without a layout are skipped above, so this floor stops the test from passing
    // when nearly all of them were refused.
    EXPECT_GT(checked, 1000u);
}

// mkfs.fat given our reserved or root sectors lays out the same clusters
// (its FAT may be a sector shorter), and fsck.fat accepts it.
TEST(FatLayout, AgreesWithMkfsFat) {
    ORV_REQUIRE_TOOL("mkfs.fat", "fsck.fat");
    TempDir tmp;
    const std::string image = tmp / "l.img";
    struct Case {
        int type;
        uint32_t mib;
        uint32_t spc;
    };
    const Case cases[] = {{16, 20, 1}, {16, 64, 2},  {16, 256, 8},  {16, 1024, 32},
                          {32, 40, 1}, {32, 300, 4}, {32, 1024, 8}, {32, 2048, 16}};
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << k.type << " " << k.mib << " " << k.spc);
        // One MiB is 2048 sectors of 512 bytes, so a shift by 11 converts: 1024 MiB gives 2097152.
        const uint64_t total = uint64_t(k.mib) << 11;
        uint32_t area = 0, fat = 0;
        const uint32_t c =
            k.type == 32 ? VOZD::GetFat32Clusters(total, k.spc, 2, 32, 512, true, &area, &fat)
                         : VOZD::GetFat16Clusters(total, k.spc, 2, 32, 512, true, &area, &fat);
        ASSERT_NE(c, 0u);
        // The image name is reused, so the old file is removed first; truncate then makes one that
        // reads as zeros and holds nothing from the previous case.
        ASSERT_EQ(RunShell("rm -f " + Quote(image) + " && truncate -s " + std::to_string(k.mib) +
                           "M " + Quote(image)),
                  0);
        // The option -R takes reserved sectors, while -r takes root directory entries. A 512-byte
        // sector holds 16 entries of 32 bytes, so 32 sectors become 512 entries.
        const std::string area_opt =
            k.type == 32 ? " -R " + std::to_string(area) : " -r " + std::to_string(area * 16);
        // The option -a turns off the alignment mkfs.fat would do by itself, so that it uses our
        // area size as given.
        ASSERT_EQ(RunShell("mkfs.fat -a -F " + std::to_string(k.type) + " -s " +
                           std::to_string(k.spc) + area_opt + " " + Quote(image) + " >/dev/null"),
                  0);
        std::string out;
        EXPECT_EQ(RunShell("fsck.fat -n " + Quote(image) + " 2>&1", &out), 0) << out;
        const std::string boot = ReadHead(image, 64);
        // The FAT size is the 32-bit field at offset 36 for FAT32 and the 16-bit field at offset
        // 22 for FAT16.
        const uint32_t theirFat = k.type == 32 ? Le(boot, 36, 4) : Le(boot, 22, 2);
        // Offset 14 holds the reserved sector count. The root directory is added for FAT16 alone,
        // because a FAT32 root directory lives in ordinary clusters.
        const uint32_t system = (k.type == 32 ? 0 : area) + Le(boot, 14, 2) + 2 * theirFat;
        const uint32_t theirs = uint32_t((total - system) / k.spc);
        EXPECT_LE(theirFat, fat);
        // Unsigned subtraction: should their FAT be the larger one, the difference wraps to a huge
        // value and this check fails too.
        EXPECT_LE(fat - theirFat, 1u);
        EXPECT_LE(c, theirs);
        // A FAT one sector shorter frees two sectors over the two copies, which is two more
        // clusters when a cluster is one sector.
        EXPECT_LE(theirs - c, 2u);
    }
}

// Keeps every line and question, and the progress position.
class Sink final : public api::IMessage {
public:
    int32_t OpenBar(const char*, ...) override { return 0; }
    int32_t CloseBar() override { return 0; }
    int32_t NewProgress(uint32_t, const uint64_t& maximum, const char*, ...) override {
        max = maximum;
        return 0;
    }
    uint64_t GetMax() override { return max; }
    int32_t SetPos(const uint64_t& position) override {
        pos = position;
        return 0;
    }
    uint64_t GetPos() override { return pos; }
    int32_t StepIt(const uint64_t& step) override {
        pos += step;
        return 0;
    }
    uint32_t GetPercent() override { return 0; }
    int32_t SetDataRate(const uint64_t&, uint32_t, uint32_t) override { return 0; }
    // Messages are expanded at once, while the arguments are still valid, and kept as text that
    // the tests search later.
    int32_t PutMessage(uint32_t, const char* format, ...) override {
        va_list args;
        va_start(args, format);
        Add(format, args);
        va_end(args);
        return 1;
    }
    // Questions go into the same text as messages and are answered with 0, so a test can look for
    // a refusal without knowing which call reported it.
    int32_t MessageBox(uint32_t, const char* format, ...) override {
        va_list args;
        va_start(args, format);
        Add(format, args);
        va_end(args);
        return 0;
    }
    int32_t SyncRequest(uint32_t, void*) override { return 0; }
    bool IsBreak(bool) override { return false; }
    void Destroy() override {}
    const std::string& Text() const { return text; }

    // The text grows for as long as the sink lives and is not cleared between formats, so a test
    // that needs the output of one run takes a new sink.
    std::string text;
    uint64_t max = 0, pos = 0;

private:
    // Lines longer than 1023 characters are cut, and vsnprintf still terminates them. The newline
    // keeps neighbouring messages from running together in a search.
    void Add(const char* format, va_list args) {
        char line[1024];
        std::vsnprintf(line, sizeof line, format, args);
        text += line;
        text += "\n";
    }
};

// Formats an image of `mib` MiB; the device is left for counting.
api::Result Format(testing_services::EngineServices& svc, testing_dev::FileDevice& device,
                   uint64_t type, uint32_t cluster, const char* label,
                   const VOZD::t_BadBlock* bad = nullptr, const VOZD::OptFormat* options = nullptr,
                   api::IMessage* sink = nullptr) {
    FixedTime clock;
    // A null label is passed with length 0, so strlen is not called on it. The clock is a local
    // that lives until the call returns.
    return VOZD::FormatFat(
        type, svc.mm, &device, svc.strings, &clock, sink, svc.log, 0, cluster, VOZD::kNameUtf8,
        label, label != nullptr ? uint32_t(std::strlen(label)) : 0, bad, options, nullptr);
}

// The variable assignment in front relies on a shell running the line, and it turns off mtools'
// own geometry checks. The image option comes last, so callers append file operands after the
// result.
std::string Mtools(const std::string& image, const std::string& args) {
    return "MTOOLS_SKIP_CHECK=1 " + args + " -i " + Quote(image);
}

TEST(FatFormat, VolumesTheToolsAccept) {
    ORV_REQUIRE_TOOL("fsck.fat", "minfo", "mcopy", "mtype", "fatlabel");
    TempDir tmp;
    struct Case {
        uint64_t type;
        uint32_t mib;
        uint32_t cluster;
        const char* label;
        const char* expectLabel;
        uint32_t reserved;
        // 0 means that the FAT size and the two log lines are not checked for this case.
        uint32_t fat;
    };
    const Case cases[] = {
        {VOZD::kFsFat32, 1024, 4096, "Bootcamp", "BOOTCAMP", 38, 2045},
        {VOZD::kFsFat16, 256, 8192, nullptr, "NO NAME", 1, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.mib);
        const std::string image = tmp / ("f" + std::to_string(k.mib) + ".img");
        ASSERT_EQ(RunShell("truncate -s " + std::to_string(k.mib) + "M " + Quote(image)), 0);
        testing_services::EngineServices svc{false};
        Sink sink;
        {
            // The inner scope destroys the device before the outside tools open the image.
            testing_dev::FileDevice device(image, false);
            ASSERT_EQ(Format(svc, device, k.type, k.cluster, k.label, nullptr, nullptr, &sink),
                      api::kOk);
        }
        std::string out;
        EXPECT_EQ(RunShell("fsck.fat -n " + Quote(image) + " 2>&1", &out), 0) << out;
        // A zero exit code is not enough here: the output must also be free of any "will be"
        // remark.
        EXPECT_EQ(out.find("will be"), std::string::npos) << out;
        const std::string boot = ReadHead(image, 512);
        EXPECT_EQ(Le(boot, 14, 2), k.reserved);
        if (k.fat != 0) {
            EXPECT_EQ(Le(boot, 36, 4), k.fat);
            // The literal numbers belong to the single case that sets a FAT size; another such
            // case would need its own.
            EXPECT_NE(sink.Text().find("Reserved sectors    38."), std::string::npos);
            EXPECT_NE(sink.Text().find("Sectors per fat     2 x 2045."), std::string::npos);
        }
        EXPECT_EQ(RunShell(Mtools(image, "minfo") + " 2>&1", &out), 0) << out;
        EXPECT_NE(out.find("reserved (boot) sectors: " + std::to_string(k.reserved) + "\n"),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find("cluster size: " + std::to_string(k.cluster / 512) + " sectors"),
                  std::string::npos)
            << out;
        RunShell("fatlabel " + Quote(image) + " 2>/dev/null", &out);
        // Trailing blanks and the newline are cut before comparing. For output of blanks only,
        // find_last_not_of gives npos, and npos + 1 wraps to 0, which yields an empty string.
        EXPECT_EQ(out.substr(0, out.find_last_not_of(" \n") + 1), k.expectLabel);
        // 100003 bytes take 25 clusters of 4 KiB or 13 of 8 KiB, so reading the file back follows
        // a real chain through the FAT, and the "end" mark sits in its last cluster.
        const std::string data = std::string(100000, 'x') + "end";
        WriteFile(tmp / "in.bin", data);
        ASSERT_EQ(RunShell(Mtools(image, "mcopy") + " " + Quote(tmp / "in.bin") + " ::/IN.BIN"), 0);
        EXPECT_EQ(RunShell(Mtools(image, "mtype") + " ::/IN.BIN", &out), 0);
        // Compared as a bool, so a mismatch does not print two strings of 100 KB.
        EXPECT_TRUE(out == data);
        // Checked again because mcopy has now allocated clusters and added a directory entry on
        // our volume.
        EXPECT_EQ(RunShell("fsck.fat -n " + Quote(image) + " 2>&1", &out), 0) << out;
    }
}

TEST(FatFormat, RefusalsWriteNothing) {
    TempDir tmp;
    const std::string image = tmp / "r.img";
    ASSERT_EQ(RunShell("truncate -s 40M " + Quote(image)), 0);
    testing_services::EngineServices svc{false};
    testing_dev::FileDevice device(image, false);
    // A bad range starting in the second FAT and ending in the data area.
    const VOZD::t_BadBlock bad[] = {{100 * 512, 1 << 20}, {0, 0}};
    Sink sink;
    // At 2 KiB clusters each FAT takes about 80 sectors after the boot sector, so the bad range,
    // starting at sector 100, hits the second copy. FATs have fixed places and cannot step around
    // it.
    EXPECT_EQ(Format(svc, device, VOZD::kFsFat16, 2048, nullptr, bad, nullptr, &sink),
              api::kErrInvalid);
    EXPECT_NE(sink.Text().find("Can't format FAT due to bad blocks"), std::string::npos);
    // Too small for FAT32 at 4 KiB, FAT12, a bad cluster size or serial source.
    EXPECT_EQ(Format(svc, device, VOZD::kFsFat32, 4096, nullptr), api::kErrInvalid);
    // FAT12 has its own error code, unlike the other refusals here, which are all reported as
    // invalid.
    EXPECT_EQ(Format(svc, device, VOZD::kFsFat12, 512, nullptr), api::kErrNotSupported);
    EXPECT_EQ(Format(svc, device, VOZD::kFsFat16, 3000, nullptr), api::kErrInvalid);
    // 131072 bytes are 256 sectors, one more than the one-byte field for sectors per cluster can
    // express.
    EXPECT_EQ(Format(svc, device, VOZD::kFsFat16, 131072, nullptr), api::kErrInvalid);
    VOZD::OptFormat options{};
    // The serial length is checked by itself: 3 is refused, while the 4 used in the boot code test
    // is accepted.
    options.serialLength = 3;
    EXPECT_EQ(Format(svc, device, VOZD::kFsFat16, 2048, nullptr, nullptr, &options),
              api::kErrInvalid);
    // All refusals above share this device, so one count covers them. It must stay ahead of the
    // successful format below, which does write.
    EXPECT_EQ(device.writeCalls, 0);
    // A bad range in the data area is no reason to refuse.
    const VOZD::t_BadBlock late[] = {{30 << 20, 4096}, {0, 0}};
    EXPECT_EQ(Format(svc, device, VOZD::kFsFat16, 2048, nullptr, late), api::kOk);
}

// Version 61 takes the first set of boot-code tables, any other version the
// second: the sectors written hold the tables' bytes, our jump and OEM name.
TEST(FatFormat, BootCodeSetsAndSerial) {
    ORV_REQUIRE_TOOL("fsck.fat");
    TempDir tmp;
    struct Case {
        uint64_t type;
        uint32_t version;
        const VOZD::FatBootCode* first;
        const VOZD::FatBootCode* second;  // FAT32 sector 12
    };
    const Case cases[] = {
        {VOZD::kFsFat32, 61, &VOZD::s_Win7_32BootCode1, &VOZD::s_Win7_32BootCode2},
        {VOZD::kFsFat32, 0, &VOZD::s_Win2K_32BootCode1, &VOZD::s_Win2K_32BootCode2},
        {VOZD::kFsFat32, 60, &VOZD::s_Win2K_32BootCode1, &VOZD::s_Win2K_32BootCode2},
        {VOZD::kFsFat16, 61, &VOZD::s_Win7_16BootCode, nullptr},
        {VOZD::kFsFat16, 0, &VOZD::s_Win2K_16BootCode, nullptr},
    };
    // Builds the string from pointer and length, so zero bytes inside the tables do not end it
    // early.
    auto text = [](const VOZD::FatBootCode& t, size_t at, size_t n) {
        return std::string(reinterpret_cast<const char*>(t.data()) + at, n);
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << k.type << " version " << k.version);
        const std::string image = tmp / "b.img";
        ASSERT_EQ(RunShell("rm -f " + Quote(image) + " && truncate -s 300M " + Quote(image)), 0);
        testing_services::EngineServices svc{false};
        {
            testing_dev::FileDevice device(image, false);
            VOZD::OptFormat options{};
            options.optionA = k.version;
            options.serial = 0xCAFEF00D;
            options.serialLength = 4;
            // 300 MiB is 76800 clusters of 4 KiB, enough for FAT32 but too many for FAT16, which
            // therefore gets 8 KiB and about 38400.
            ASSERT_EQ(Format(svc, device, k.type, k.type == VOZD::kFsFat32 ? 4096 : 8192, nullptr,
                             nullptr, &options),
                      api::kOk);
        }
        const bool fat32 = k.type == VOZD::kFsFat32;
        // 13 sectors reach just past sector 12, where the second FAT32 boot sector lies.
        const std::string area = ReadHead(image, 13 * 512);
        // Boot code starts where the jump lands: EB 58 goes to 2 + 0x58 = 90, and EB 3C goes to 2
        // + 0x3C = 62. The bytes before it hold the volume's own fields and cannot match the
        // table.
        const size_t code = fat32 ? 90 : 62;
        EXPECT_EQ(Le(area, fat32 ? 67 : 39, 4), 0xCAFEF00Du);
        EXPECT_EQ(area.substr(0, 3), fat32 ? "\xEB\x58\x90" : "\xEB\x3C\x90");
        // Holds for every version, although the second set of tables carries another OEM name, so
        // the formatter must write this field itself and not copy it.
        EXPECT_EQ(area.substr(3, 8), "MSDOS5.0");
        EXPECT_EQ(area.substr(code, 510 - code), text(*k.first, code, 510 - code));
        EXPECT_EQ(area.substr(510, 2), "\x55\xAA");
        if (fat32) {
            // The backup boot sector must equal the first one byte for byte, serial number
            // included.
            EXPECT_EQ(area.substr(0, 512), area.substr(6 * 512, 512));
            EXPECT_EQ(area.substr(12 * 512, 512), text(*k.second, 0, 512));
            uint8_t second[512];
            // The lookup by version has to choose the same table that the formatter wrote.
            VOZD::GetFat32BootCode2(second, k.version);
            EXPECT_EQ(area.substr(12 * 512, 512),
                      std::string(reinterpret_cast<char*>(second), 512));
        }
        std::string out;
        EXPECT_EQ(RunShell("fsck.fat -n " + Quote(image) + " 2>&1", &out), 0) << out;
    }
}

// The tables are whole sectors of their widths; the two sets run the same
// loader and differ in their texts and OEM names only.
TEST(FatFormat, BootCodeTablesAreWholeSectors) {
    struct Pair {
        const VOZD::FatBootCode* win7;
        const VOZD::FatBootCode* win2k;
        size_t code;   // where the loader starts
        uint8_t jump;  // the second byte of the jump, 0: no jump
    };
    const Pair pairs[] = {
        {&VOZD::s_Win7_16BootCode, &VOZD::s_Win2K_16BootCode, 62, 0x3C},
        {&VOZD::s_Win7_32BootCode1, &VOZD::s_Win2K_32BootCode1, 90, 0x58},
        {&VOZD::s_Win7_32BootCode2, &VOZD::s_Win2K_32BootCode2, 0, 0},
    };
    for (const Pair& p : pairs) {
        SCOPED_TRACE(p.code);
        const VOZD::FatBootCode& a = *p.win7;
        const VOZD::FatBootCode& b = *p.win2k;
        for (const VOZD::FatBootCode* t : {&a, &b}) {
            EXPECT_EQ((*t)[510], 0x55);
            EXPECT_EQ((*t)[511], 0xAA);
            if (p.jump != 0) {
                EXPECT_EQ((*t)[0], 0xEB);
                EXPECT_EQ((*t)[1], p.jump);
                EXPECT_EQ((*t)[2], 0x90);
            }
            // The loader begins with cli, and its text ends before the signature.
            EXPECT_EQ((*t)[p.code], 0xFA);
            // A zero right before the signature shows that the text has not run up to the end of
            // the sector.
            EXPECT_EQ((*t)[509], 0);
        }
        if (p.jump != 0) {
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(a.data()) + 3, 8), "MSDOS5.0");
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data()) + 3, 8), "MSWIN4.1");
        }
        // The code up to its text is common to both; the texts differ.
        size_t same = p.code;
        // Stops at 510, because the signature is equal in both tables and would hide that nothing
        // before it differs.
        while (same < 510 && a[same] == b[same]) {
            ++same;
        }
        // More than 32 bytes of code must be shared, and the first difference must come before the
        // signature.
        EXPECT_GT(same, p.code + 32);
        EXPECT_LT(same, 510u);
        EXPECT_NE(a, b);
    }
}

// A formatted boot sector keeps each field where minfo and fsck.fat -v read it.
TEST(FatFormat, BootFieldsWhereTheToolsReadThem) {
    ORV_REQUIRE_TOOL("fsck.fat", "minfo");
    TempDir tmp;
    for (const uint64_t type : {VOZD::kFsFat16, VOZD::kFsFat32}) {
        SCOPED_TRACE(type);
        const uint32_t cluster = type == VOZD::kFsFat32 ? 4096 : 8192;
        const std::string image = tmp / "f.img";
        ASSERT_EQ(RunShell("rm -f " + Quote(image) + " && truncate -s 300M " + Quote(image)), 0);
        testing_services::EngineServices svc{false};
        {
            testing_dev::FileDevice device(image, false);
            VOZD::OptFormat options{};
            // The values differ from one another, so a field written in another's place shows up
            // as a missing line below.
            options.media = 0xF0;
            options.sectorsPerTrack = 32;
            options.heads = 64;
            options.hiddenSectors = 2048;
            ASSERT_EQ(Format(svc, device, type, cluster, "Fields", nullptr, &options), api::kOk);
        }
        VOZD::FatBootSector b{};
        // Reads the raw sector through the formatter's own struct, so the checks below tie the
        // struct's offsets to the places where the tools look.
        std::memcpy(&b, ReadHead(image, 512).data(), 512);
        const bool fat32 = type == VOZD::kFsFat32;
        std::string out;
        ASSERT_EQ(RunShell(Mtools(image, "minfo") + " 2>&1", &out), 0) << out;
        // The added newline keeps "heads: 64" from matching "heads: 640". The output is captured
        // by reference, so after fsck.fat refills it the same helper searches the new text.
        auto has = [&](const std::string& line) {
            EXPECT_NE(out.find(line + "\n"), std::string::npos) << line << "\n" << out;
        };
        has("sector size: 512 bytes");
        has("cluster size: " + std::to_string(cluster / 512) + " sectors");
        has("reserved (boot) sectors: " + std::to_string(b.BPB_RsvdSecCnt));
        has("fats: 2");
        has("media descriptor byte: 0xf0");
        has("sectors per track: 32");
        has("heads: 64");
        has("hidden sectors: 2048");
        has("big size: " + std::to_string(300u * 2048) + " sectors");
        has("physical drive id: 0x80");
        has("dos4=0x29");
        // The label is stored in upper case and padded with blanks to 11 characters.
        has("disk label=\"FIELDS     \"");
        if (fat32) {
            has("disk type=\"FAT32   \"");
            has("Big fatlen=" + std::to_string(b.fat32.BPB_FATSz32));
            has("rootCluster=2");
            has("infoSector location=1");
            has("backup boot sector=6");
            // On FAT32 both 16-bit fields must be zero: there is no fixed root directory, and the
            // FAT size sits in the 32-bit field instead.
            EXPECT_EQ(uint32_t(b.BPB_RootEntCnt), 0u);
            EXPECT_EQ(uint32_t(b.BPB_FATSz16), 0u);
        } else {
            has("disk type=\"FAT16   \"");
            has("sectors per fat: " + std::to_string(b.BPB_FATSz16));
            has("max available root directory slots: " + std::to_string(b.BPB_RootEntCnt));
            EXPECT_EQ(uint32_t(b.BPB_RsvdSecCnt), 1u);
        }
        ASSERT_EQ(RunShell("fsck.fat -n -v " + Quote(image) + " 2>&1", &out), 0) << out;
        const uint32_t fatSize = fat32 ? b.fat32.BPB_FATSz32 : b.BPB_FATSz16;
        has("Media byte 0xf0 (5.25\" or 3.5\" HD floppy)");
        has((cluster == 8192 ? "      8192" : "      4096") + std::string(" bytes per cluster"));
        has(std::string("         2 FATs, ") + (fat32 ? "32" : "16") + " bit entries");
        // The first FAT follows the reserved sectors directly; with the single one of FAT16 that
        // is byte 512, sector 1.
        has("First FAT starts at byte " + std::to_string(b.BPB_RsvdSecCnt * 512) + " (sector " +
            std::to_string(b.BPB_RsvdSecCnt) + ")");
        EXPECT_NE(out.find("bytes per FAT (= " + std::to_string(fatSize) + " sectors)"),
                  std::string::npos)
            << out;
        has("32 sectors/track, 64 heads");
        has("      2048 hidden sectors");
        // 300 MiB at 2048 sectors per MiB.
        has("    614400 sectors total");
    }
}

// A cut after each write of a format: never a success.
TEST(FatFormat, CutAfterEachWriteFails) {
    TempDir tmp;
    const std::string image = tmp / "c.img";
    ASSERT_EQ(RunShell("truncate -s 100M " + Quote(image)), 0);
    testing_services::EngineServices svc{false};
    int64_t all = 0;
    {
        testing_dev::FileDevice device(image, false);
        // A complete run first counts the writes, which gives the loop below its range.
        ASSERT_EQ(Format(svc, device, VOZD::kFsFat32, 512, "CUT"), api::kOk);
        all = device.writeCalls;
    }
    ASSERT_GT(all, 5);
    for (int64_t k = 0; k < all; ++k) {
        testing_dev::FileDevice device(image, false);
        // A limit equal to the full count would let the format finish, so k stops one short of it.
        // Each round takes a new device with its own write count, on the same image file.
        device.writeLimit = k;
        EXPECT_NE(Format(svc, device, VOZD::kFsFat32, 512, "CUT"), api::kOk) << k;
    }
}

}  // namespace

// The format dispatcher over our entries: the default cluster size comes
// from the parameters, and a size outside them is refused before a write.
TEST(FatFormat, ThroughTheDispatcher) {
    ORV_REQUIRE_TOOL("fsck.fat");
    TempDir tmp;
    const std::string image = tmp / "d.img";
    ASSERT_EQ(RunShell("truncate -s 300M " + Quote(image)), 0);
    VOZD::FsDispatchRow row = VOZD::GetFsDispatchRow(VOZD::kFsFat32);
    // The dispatch table is shared by the whole program, so the row found here is kept and put
    // back at the end.
    const VOZD::FsDispatchRow old = row;
    row.getFormatParameters = VOZD::FatFormatParametersEntry;
    row.format = VOZD::FatFormatEntry;
    row.minSize = VOZD::GetFatMinSize;
    // From here to the restore the checks are EXPECT, which carry on after a failure. A failing
    // ASSERT would leave the test early and keep the changed row for later tests.
    VOZD::SetFsDispatchRow(VOZD::kFsFat32, row);
    testing_services::EngineServices svc{false};
    FixedTime clock;
    testing_dev::FileDevice device(image, false);
    // 64 KiB clusters would give 300 MiB just 4800 of them, far below the FAT32 minimum.
    EXPECT_EQ(VOZD::FormatFs(VOZD::kFsFat32, svc.mm, svc.strings, &device, &clock, nullptr, nullptr,
                             true, 0, 65536, VOZD::kNameUtf8, "X", 1, nullptr, "E:"),
              api::kErrInvalid);
    EXPECT_EQ(device.writeCalls, 0);
    // A cluster size of 0 asks for the default from the parameters.
    EXPECT_EQ(VOZD::FormatFs(VOZD::kFsFat32, svc.mm, svc.strings, &device, &clock, nullptr, nullptr,
                             true, 0, 0, VOZD::kNameUtf8, "X", 1, nullptr, "E:"),
              api::kOk);
    uint64_t size = 0;
    // Must run before the row is restored, so that the call goes through the entry set above.
    EXPECT_EQ(VOZD::GetFsMinSize(VOZD::kFsFat32, 512, 4096, 1, 0, 1, &size), api::kOk);
    VOZD::SetFsDispatchRow(VOZD::kFsFat32, old);
    // Byte 13 of the boot sector is sectors per cluster: 8 sectors of 512 bytes are the 4 KiB
    // default.
    EXPECT_EQ(ReadHead(image, 14)[13], 8);
    std::string out;
    EXPECT_EQ(RunShell("fsck.fat -n " + Quote(image) + " 2>&1", &out), 0) << out;
}

// Every cluster size the parameters allow, both sector sizes: fsck.fat
// finds nothing to say about the volume.
TEST(FatFormat, EveryAllowedClusterSizeChecksClean) {
    ORV_REQUIRE_TOOL("fsck.fat");
    TempDir tmp;
    struct Case {
        uint64_t type;
        uint32_t mib;
        uint32_t sector;
    };
    const Case cases[] = {{VOZD::kFsFat16, 20, 512},
                          {VOZD::kFsFat16, 2047, 512},
                          {VOZD::kFsFat16, 300, 4096},
                          {VOZD::kFsFat32, 600, 4096},
                          {VOZD::kFsFat32, 70, 512}};
    for (const Case& k : cases) {
        VOZD::t_FormatParams params{};
        ASSERT_TRUE(VOZD::GetFatFormatParameters(k.type, (uint64_t(k.mib) << 20) / k.sector,
                                                 k.sector, nullptr, &params, nullptr));
        // Doubling from the smallest to the largest size treats every power of two between them as
        // allowed. For FAT32 on 70 MiB, 512 and 1024 bytes fit, while 2048 would leave under 36000
        // clusters.
        for (uint32_t cluster = params.minClusterSize; cluster <= params.maxClusterSize;
             cluster <<= 1) {
            SCOPED_TRACE(testing::Message() << k.type << " " << k.mib << " " << cluster);
            const std::string image = tmp / "e.img";
            ASSERT_EQ(RunShell("rm -f " + Quote(image) + " && truncate -s " +
                               std::to_string(k.mib) + "M " + Quote(image)),
                      0);
            testing_services::EngineServices svc{false};
            {
                testing_dev::FileDevice device(image, false);
                // Set before the format, so that the formatter works with the same sector size the
                // parameters were computed for.
                device.sector = k.sector;
                ASSERT_EQ(Format(svc, device, k.type, cluster, "ALL"), api::kOk);
            }
            std::string out;
            EXPECT_EQ(RunShell("fsck.fat -n " + Quote(image) + " 2>&1", &out), 0) << out;
            EXPECT_EQ(out.find("will be"), std::string::npos) << out;
        }
    }
}

// The framework's own table reaches the formatter for both widths.
TEST(FatFormat, TheDispatchTableHoldsTheFatEntries) {
    ORV_REQUIRE_TOOL("fsck.fat");
    for (const uint64_t type : {VOZD::kFsFat16, VOZD::kFsFat32}) {
        // Reads the table as it stands, with no row set by this test, so it relies on the
        // dispatcher test having restored the FAT32 row.
        const VOZD::FsDispatchRow row = VOZD::GetFsDispatchRow(type);
        EXPECT_EQ(row.format, VOZD::FatFormatEntry);
        EXPECT_EQ(row.minSize, VOZD::GetFatMinSize);
    }
    TempDir tmp;
    const std::string image = tmp / "d.img";
    ASSERT_EQ(RunShell("truncate -s 64M " + Quote(image)), 0);
    testing_services::EngineServices svc{false};
    FixedTime clock;
    testing_dev::FileDevice device(image, false);
    // Goes through the table's own FAT16 row, again with cluster size 0 for the default.
    EXPECT_EQ(VOZD::FormatFs(VOZD::kFsFat16, svc.mm, svc.strings, &device, &clock, nullptr, nullptr,
                             true, 0, 0, VOZD::kNameUtf8, "T", 1, nullptr, "E:"),
              api::kOk);
    std::string out;
    EXPECT_EQ(RunShell("fsck.fat -n " + Quote(image) + " 2>&1", &out), 0) << out;
}
