/*
 * Formats sparse image files with the ext formatter and lets e2fsck, dumpe2fs and debugfs judge
 * the result, so the checks don't lean on the formatter's own reading code. Fixture helpers create
 * the image, run the formatter over a WindowDevice and read superblock fields back through the
 * tools. The device also counts writes and can refuse them, which the refusal and cut tests rely
 * on. Other cases reach the same formatter through the FormatFs dispatcher and, where VOZDFS_PATH
 * is defined, through the command-line tool.
 */
#include "vozd/src/ext2fs/mkextfs.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "enginetest/engine_services.h"
#include "testing/tools.h"
#include "vozd/src/ext2fs/tests/ext_test_kit.h"
#include "vozd/src/facade/fs_dispatch.h"

namespace {

using ext_kit::FsckExit;
using ext_kit::Sha;
using ext_kit::SuperField;
using ext_kit::WindowDevice;
using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;
namespace ext = VOZD::ExtFS;

class Clock final : public api::ITime {
public:
    // Whole Unix seconds become ticks of 100 ns, ten million to the second, and the added constant
    // moves the start from 1970 to the 1601 epoch of Windows file times.
    int64_t Time() override { return int64_t(std::time(nullptr)) * 10000000 + 116444736000000000; }
    int32_t GetBias() override { return 0; }
    // The clock is a plain member of the fixture, not a heap object, so Destroy must not free it.
    void Destroy() override {}
};

// Packs the choices into the generic option block: the journal, ext4 and lazy switches are bits of
// optionA, and logSize carries the flex group size. Options B, C and D stay zero, which leaves
// inode size, bytes per inode and reserve at their defaults.
VOZD::OptFormat Options(bool journal, bool ext4, uint32_t flex = 0, bool lazy = false) {
    VOZD::OptFormat o = {};
    o.optionA = (journal ? ext::kExtFormatJournal : 0) | (ext4 ? ext::kExtFormatExt4 : 0) |
                (lazy ? ext::kExtFormatLazy : 0);
    o.logSize = flex;
    return o;
}

// Each row gives a volume size and sector size with the block sizes expected for it. The smallest
// size offered is never below the sector, so 2048-byte sectors raise it from 1024 to 2048. At 4096
// bytes a block 16 TiB is already 2^32 blocks, and the last row, 256 blocks larger, must be
// refused.
TEST(ExtFormatParameters, SizesFollowTheVolume) {
    struct {
        uint64_t bytes;
        uint16_t sector;
        bool ok;
        uint32_t smallest, largest, fallback;
    } const table[] = {
        {1000ull << 20, 512, true, 1024, 4096, 4096},
        {400ull << 20, 512, true, 1024, 4096, 1024},
        {3ull << 40, 512, true, 2048, 4096, 4096},
        {9ull << 40, 512, true, 4096, 4096, 4096},
        {1000ull << 20, 2048, true, 2048, 4096, 4096},
        {400ull << 20, 4096, true, 4096, 4096, 4096},
        {1ull << 20, 512, true, 1024, 4096, 1024},
        {512ull << 10, 512, false, 0, 0, 0},
        {(16ull << 40) + (1 << 20), 512, false, 0, 0, 0},
    };
    for (const auto& row : table) {
        VOZD::t_FormatParams p = {};
        // The call takes a sector count, not bytes: 1000 MiB is 2048000 sectors of 512 bytes but
        // 512000 of 2048.
        EXPECT_EQ(
            ext::GetExtfsFormatParameters(64, row.bytes / row.sector, row.sector, nullptr, &p),
            row.ok)
            << row.bytes;
        // A refused row has no sizes to compare; its zeros in the table are only fillers.
        if (row.ok) {
            EXPECT_EQ(p.minClusterSize, row.smallest) << row.bytes;
            EXPECT_EQ(p.maxClusterSize, row.largest) << row.bytes;
            EXPECT_EQ(p.defaultClusterSize, row.fallback) << row.bytes;
        }
    }
}

class ExtFormat : public ::testing::Test {
protected:
    void SetUp() override { ORV_REQUIRE_TOOL("e2fsck", "dumpe2fs", "debugfs"); }
    // A sparse image of `bytes`, optionally seeded with a byte pattern.
    std::string Image(uint64_t bytes, const char* name = "vol.img") {
        const std::string path = m_dir / name;
        // The old file goes first because truncate alone would keep its contents, and a loop that
        // reuses the name would then format over the previous row's volume. EXPECT is used since
        // ASSERT can't return from a function that has a value.
        EXPECT_EQ(RunShell("rm -f " + Quote(path) + " && truncate -s " + std::to_string(bytes) +
                           " " + Quote(path)),
                  0);
        return path;
    }
    // Fixes the sector size at 512 and derives the name flag and length from the label, so a null
    // label means no flag and length 0. A bad-block list must end with a {0, 0} entry, as the
    // lists in these tests do.
    VOZD::Result Format(WindowDevice& device, uint32_t block, const VOZD::OptFormat& options,
                        const char* label = nullptr, const VOZD::t_BadBlock* bad = nullptr,
                        api::IMessage* sink = nullptr) {
        return ext::FormatExtfs(64, m_services.mm, &device, m_services.strings, &m_clock, sink,
                                m_services.log, 512, block, label != nullptr ? VOZD::kNameUtf8 : 0,
                                label, label != nullptr ? uint32_t(std::strlen(label)) : 0, bad,
                                &options);
    }
    std::string Features(const std::string& image) {
        return SuperField(image, 0, "Filesystem features");
    }

    testing_services::EngineServices m_services;
    Clock m_clock;
    plat::testing::TempDir m_dir;
};

// The features the formatter asks for, by dumpe2fs's names. mkfs.ext4 of
// Debian 12 has in addition 64bit and metadata_csum (and large_file), and
// no uninit_bg; the library adds large_file for the resize inode.
TEST_F(ExtFormat, OneGigabyteExt4IsCleanWithTheTemplatesFeatures) {
    const std::string image = Image(1ull << 30);
    WindowDevice device(image, 0, 1ull << 30);
    ext_kit::Sink sink;
    // The checks below read the finished volume, so a failed format ends the test here and prints
    // the collected log lines.
    ASSERT_EQ(Format(device, 4096, Options(true, true, 16), "Linux data", nullptr, &sink), api::kOk)
        << m_services.Lines();
    std::string out;
    EXPECT_EQ(FsckExit(image, 0, &out), 0) << out;
    // The whole feature line is compared, so an unexpected extra feature fails the test just as a
    // missing one does.
    EXPECT_EQ(Features(image),
              "has_journal ext_attr resize_inode dir_index filetype extent flex_bg "
              "sparse_super large_file huge_file uninit_bg dir_nlink extra_isize");
    EXPECT_EQ(SuperField(image, 0, "Block size"), "4096");
    EXPECT_EQ(SuperField(image, 0, "Block count"), std::to_string((1 << 30) / 4096));
    EXPECT_EQ(SuperField(image, 0, "Filesystem volume name"), "Linux data");
    std::string header;
    RunShellStdout("dumpe2fs -h " + Quote(image) + " 2>&1", &header);
    EXPECT_EQ(SuperField(image, 0, "Flex block group size"), "16") << header;
    EXPECT_EQ(SuperField(image, 0, "Inode size"), "256");
    // With optionD left at zero 5 percent is reserved. 2^30 / 4096 gives 262144 blocks, and 262144
    // * 5 / 100 in integer arithmetic is 13107.
    EXPECT_EQ(SuperField(image, 0, "Reserved block count"),
              std::to_string((1 << 30) / 4096 * 5 / 100));
    // 8192 blocks of 4096 bytes make a journal of 32 MiB.
    EXPECT_EQ(SuperField(image, 0, "Total journal blocks"), "8192");
    // Random UUIDs (version 4), the hash seed one of its own.
    const std::string uuid = SuperField(image, 0, "Filesystem UUID");
    // The length must hold before the index below is used. In the 8-4-4-4-12 text form the version
    // digit follows 8 + 1 + 4 + 1 characters, which is index 14.
    ASSERT_EQ(uuid.size(), 36u) << uuid;
    EXPECT_EQ(uuid[14], '4') << uuid;
    EXPECT_NE(SuperField(image, 0, "Directory Hash Seed"), uuid);
    // The root and lost+found are there, lost+found grown to 16 KiB.
    RunShellStdout("debugfs -R " + Quote("stat /lost+found") + " " + Quote(image) + " 2>/dev/null",
                   &out);
    // 16384 bytes are four blocks of 4096, more than the single block a new directory needs.
    EXPECT_NE(out.find("Size: 16384"), std::string::npos) << out;
    EXPECT_NE(sink.text.find("Format complete"), std::string::npos);
    EXPECT_EQ(sink.titles.front(), "Write inodes");
}

TEST_F(ExtFormat, Ext2AndExt3OnSmallVolumes) {
    struct {
        const char* name;
        bool journal;
        uint32_t block;
        const char* features;
    } const table[] = {
        {"ext2 1k", false, 1024, "ext_attr resize_inode dir_index filetype sparse_super"},
        {"ext3 1k", true, 1024,
         "has_journal ext_attr resize_inode dir_index filetype sparse_super"},
        {"ext3 2k", true, 2048,
         "has_journal ext_attr resize_inode dir_index filetype sparse_super"},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        const std::string image = Image(48ull << 20);
        WindowDevice device(image, 0, 48ull << 20);
        ASSERT_EQ(Format(device, row.block, Options(row.journal, false)), api::kOk);
        std::string out;
        EXPECT_EQ(FsckExit(image, 0, &out), 0) << out;
        EXPECT_EQ(Features(image), row.features);
        EXPECT_EQ(SuperField(image, 0, "Block size"), std::to_string(row.block));
    }
}

// A journal is asked for, but 1536 KiB is only 1536 blocks of 1024 bytes. The format must still
// succeed and simply leave the journal out.
TEST_F(ExtFormat, TinyVolumeGetsNoJournal) {
    const uint64_t bytes = 1536 << 10;
    const std::string image = Image(bytes);
    WindowDevice device(image, 0, bytes);
    ASSERT_EQ(Format(device, 1024, Options(true, false)), api::kOk);
    std::string out;
    EXPECT_EQ(FsckExit(image, 0, &out), 0) << out;
    EXPECT_EQ(Features(image).find("has_journal"), std::string::npos) << Features(image);
}

TEST_F(ExtFormat, LazyExt4LeavesTablesUnzeroed) {
    const uint64_t bytes = 256ull << 20;
    const std::string image = Image(bytes);
    WindowDevice device(image, 0, bytes);
    ASSERT_EQ(Format(device, 1024, Options(false, true, 0, true)), api::kOk);
    std::string out;
    EXPECT_EQ(FsckExit(image, 0, &out), 0) << out;
    RunShellStdout("dumpe2fs " + Quote(image) + " 2>/dev/null", &out);
    // Proves that the dump really lists groups; without it an empty dump would pass the next
    // check, which looks for the absence of a word.
    EXPECT_NE(out.find("Group 1:"), std::string::npos);
    EXPECT_EQ(out.find("ITABLE_ZEROED"), std::string::npos);
    // Without lazy every group says its table is zeroed.
    ASSERT_EQ(Format(device, 1024, Options(false, true)), api::kOk);
    RunShellStdout("dumpe2fs " + Quote(image) + " 2>/dev/null | grep -c '^Group '", &out);
    std::string zeroed;
    RunShellStdout("dumpe2fs " + Quote(image) +
                       " 2>/dev/null | grep '^Group ' | grep -c "
                       "ITABLE_ZEROED",
                   &zeroed);
    // Both strings are the output of grep -c, trailing newline included, so comparing them as text
    // compares the counts.
    EXPECT_EQ(zeroed, out);
}

TEST_F(ExtFormat, BsdLabelInSectorZeroIsKept) {
    const uint64_t bytes = 16ull << 20;
    const std::string image = Image(bytes);
    // The label's magic 0x82564557 at byte 64, some text around it.
    ASSERT_EQ(RunShell("printf 'bsd label sector\\000' | dd of=" + Quote(image) +
                       " conv=notrunc status=none && printf '\\127\\105\\126\\202' | dd of=" +
                       Quote(image) + " bs=1 seek=64 conv=notrunc status=none"),
              0);
    std::string before;
    RunShellStdout("head -c 512 " + Quote(image) + " | sha256sum", &before);
    WindowDevice device(image, 0, bytes);
    ASSERT_EQ(Format(device, 1024, Options(false, false)), api::kOk);
    std::string after;
    RunShellStdout("head -c 512 " + Quote(image) + " | sha256sum", &after);
    EXPECT_EQ(after, before);
    EXPECT_EQ(FsckExit(image, 0), 0);
    // Without the label sector 0 is wiped.
    ASSERT_EQ(
        RunShell("dd if=/dev/zero of=" + Quote(image) +
                 " bs=512 count=1 conv=notrunc status=none && printf 'old boot code' | dd of=" +
                 Quote(image) + " conv=notrunc status=none"),
        0);
    ASSERT_EQ(Format(device, 1024, Options(false, false)), api::kOk);
    // The text is 13 characters long. After tr drops the zero bytes nothing may be left to count.
    RunShellStdout("head -c 13 " + Quote(image) + " | tr -d '\\000' | wc -c", &after);
    EXPECT_EQ(after, "0\n");
}

TEST_F(ExtFormat, BadBlocks) {
    const uint64_t bytes = 16ull << 20;
    const std::string image = Image(bytes);
    WindowDevice device(image, 0, bytes);
    {
        // Block 1 (the primary superblock) bad: no volume can be made.
        const VOZD::t_BadBlock bad[] = {{1024, 512}, {0, 0}};
        // List entries are byte offset and byte length: offset 1024 with 1024-byte blocks is block
        // 1.
        EXPECT_EQ(Format(device, 1024, Options(false, false), nullptr, bad), api::kErrInconsistent);
    }
    {
        // In the data area: the blocks go to the bad-block inode.
        const VOZD::t_BadBlock bad[] = {{5000 * 1024, 2048}, {9000 * 1024 + 100, 1}, {0, 0}};
        // 2048 bytes from 5000 * 1024 cover blocks 5000 and 5001. The second entry is a single
        // byte inside block 9000, and the whole block must be given up for it.
        ASSERT_EQ(Format(device, 1024, Options(true, false), nullptr, bad), api::kOk);
        std::string out;
        EXPECT_EQ(FsckExit(image, 0, &out), 0) << out;
        RunShellStdout("dumpe2fs -b " + Quote(image) + " 2>/dev/null", &out);
        EXPECT_EQ(out, "5000\n5001\n9000\n");
    }
}

TEST_F(ExtFormat, RefusalsWriteNothing) {
    const uint64_t bytes = 16ull << 20;
    const std::string image = Image(bytes);
    // Random bytes at the start make any write show in the hash; over a blank image, written zeros
    // would go unnoticed.
    ASSERT_EQ(RunShell("head -c 65536 /dev/urandom | dd of=" + Quote(image) +
                       " conv=notrunc status=none"),
              0);
    const std::string before = Sha(image);
    WindowDevice device(image, 0, bytes);
    struct {
        const char* name;
        uint32_t block;
        VOZD::OptFormat options;
    } table[] = {
        {"block size", 8192, Options(false, false)},
        {"block size 512", 512, Options(false, false)},
        {"inode size", 1024, Options(false, false)},
        {"reserve", 1024, Options(false, false)},
        {"flex group size", 1024, Options(false, true, 3)},
        {"bytes per inode", 1024, Options(false, false)},
    };
    // The indexes tie these values to the rows named inode size, reserve and bytes per inode, so
    // moving a row means changing them too.
    table[2].options.optionB = 100;
    table[3].options.optionD = 51;
    table[5].options.optionC = 512;
    for (const auto& row : table) {
        EXPECT_EQ(Format(device, row.block, row.options), api::kErrInvalid) << row.name;
        // The check that runs without a device must refuse the same requests as the formatter, so
        // both see each row.
        EXPECT_EQ(ext::CheckExtfsFormatRequest(bytes, row.block, &row.options), api::kErrInvalid)
            << row.name;
    }
    EXPECT_EQ(ext::FormatExtfs(64, nullptr, &device, m_services.strings, &m_clock, nullptr, nullptr,
                               512, 1024, 0, nullptr, 0, nullptr, nullptr),
              api::kErrInvalid);
    WindowDevice readOnly(image, 0, bytes, true);
    EXPECT_EQ(Format(readOnly, 1024, Options(false, false)), api::kErrReadOnly);
    // The counter catches writes that put back identical bytes. The hash covers the read-only
    // device as well, whose writes this counter doesn't see.
    EXPECT_EQ(device.writes, 0u);
    EXPECT_EQ(Sha(image), before);
}

TEST_F(ExtFormat, ThroughTheDispatcher) {
    const uint64_t bytes = 64ull << 20;
    const std::string image = Image(bytes);
    WindowDevice device(image, 0, bytes);
    const VOZD::OptFormat options = Options(true, true, 16);
    // Block size 0 leaves the choice to the formatter.
    ASSERT_EQ(VOZD::FormatFs(64, m_services.mm, m_services.strings, &device, &m_clock, nullptr,
                             nullptr, true, 512, 0, VOZD::kNameUtf8, "disp", 4, &options, "vol"),
              api::kOk);
    EXPECT_EQ(FsckExit(image, 0), 0);
    EXPECT_EQ(SuperField(image, 0, "Block size"), "1024");  // the default below 513 MiB
    // A refusal the preflight sees writes nothing.
    const std::string before = Sha(image);
    VOZD::OptFormat bad = options;
    bad.optionD = 90;
    EXPECT_EQ(VOZD::FormatFs(64, m_services.mm, m_services.strings, &device, &m_clock, nullptr,
                             nullptr, true, 512, 0, 0, nullptr, 0, &bad, "vol"),
              api::kErrInvalid);
    EXPECT_EQ(Sha(image), before);
}

#ifdef VOZDFS_PATH
// Drives the tool as a user would, which also covers how its size, kind and label arguments reach
// the formatter. The last ext3 row expects success without a journal.
TEST_F(ExtFormat, VozdfsFormatsEachKind) {
    struct {
        const char* kind;
        const char* size;
        const char* block;
        bool journal;
    } const table[] = {
        {"--ext2", "64M", "4096", false},
        {"--ext3", "64M", "2048", true},
        {"--ext4", "1G", "4096", true},
        {"--ext3", "1536K", "1024", false},  // too small for a journal
    };
    for (const auto& row : table) {
        SCOPED_TRACE(std::string(row.kind) + " " + row.size);
        const std::string image = m_dir / "v.img";
        // The format command gets the size as an argument, so each row starts without an image
        // file.
        RunShell("rm -f " + Quote(image));
        ASSERT_EQ(ext_kit::Vozdfs("format " + Quote(image) + " " + row.size + " " + row.kind +
                                  " --block " + row.block + " --label vol"),
                  0);
        std::string out;
        EXPECT_EQ(FsckExit(image, 0, &out), 0) << out;
        EXPECT_EQ(SuperField(image, 0, "Block size"), row.block);
        EXPECT_EQ(SuperField(image, 0, "Filesystem volume name"), "vol");
        EXPECT_EQ(Features(image).find("has_journal") != std::string::npos, row.journal);
        EXPECT_EQ(Features(image).find("extent") != std::string::npos,
                  std::string(row.kind) == "--ext4");
    }
}
#endif

// The device fails every write after the k-th: the format reports the
// failure, never a success, and lets its volume go (the sanitizer sees a
// leak otherwise). A later format over the same device is clean.
TEST_F(ExtFormat, CutAfterEveryWriteFailsCleanly) {
    const uint64_t bytes = 4ull << 20;
    const std::string image = Image(bytes);
    // An uncut run counts the writes of this exact format. The loop then replays it with limits
    // from 0 to total - 1, so the last round loses just the final write.
    WindowDevice probe(image, 0, bytes);
    ASSERT_EQ(Format(probe, 1024, Options(true, true, 4)), api::kOk);
    const uint64_t total = probe.writes;
    // Guards against a loop that would run hardly at all and prove nothing.
    ASSERT_GT(total, 10u);
    for (uint64_t k = 0; k < total; ++k) {
        WindowDevice device(image, 0, bytes);
        device.writeLimit = k;
        EXPECT_NE(Format(device, 1024, Options(true, true, 4)), api::kOk) << "cut after " << k;
    }
    // The image still holds what the cut runs left behind, so this format also shows that such
    // remains do no harm.
    WindowDevice device(image, 0, bytes);
    ASSERT_EQ(Format(device, 1024, Options(true, true, 4)), api::kOk);
    std::string out;
    EXPECT_EQ(FsckExit(image, 0, &out), 0) << out;
}

}  // namespace
