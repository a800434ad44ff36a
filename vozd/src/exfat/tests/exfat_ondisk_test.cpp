// The on-disk routines against mkfs.exfat's boot regions and up-case table,
// and fsck.exfat's view of an entry set hashed and checksummed by them.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "core/api/result_codes.h"
#include "vozd/src/exfat/tests/exfat_test_util.h"

namespace {

using namespace exfat_test;
using VOZD::exFATBoot;
using VOZD::ExFatSpecial;

constexpr uint64_t kMiB = 1024 * 1024;

// Decodes a whole compressed table in one call. A refused table comes back as an empty vector, so
// callers test size() or empty() before they index it. The word buffer is rounded up so that an
// odd byte count still fits, while UnPackUpCase is given the count in bytes, not in words.
std::vector<uint16_t> Decoded(const uint8_t* bytes, size_t count) {
    std::vector<uint16_t> table(0x10000);
    std::vector<uint16_t> words((count + 1) / 2);
    std::memcpy(words.data(), bytes, count);
    bool pending = false;
    uint32_t pos = 0;
    if (!VOZD::UnPackUpCase(words.data(), uint32_t(count), &pending, table.data(), &pos, nullptr))
        table.clear();
    return table;
}

// The first 24 sectors of 512 bytes: the main boot region in sectors 0 to 11 and its backup in 12
// to 23. This is a copy in memory, so edits to it leave the image file as it was.
std::string BootRegion(const std::string& image) {
    return ReadFile(image).substr(0, 24 * 512);
}

TEST(ExFatBoot, MkfsBootSectorPassesAndEachBrokenFieldIsNamed) {
    ORV_REQUIRE_TOOL("mkfs.exfat");
    TempDir tmp;
    const std::string image = MakeImage(tmp, "a.img", 64 * kMiB, "-c 4K");
    ASSERT_FALSE(image.empty());
    const std::string region = BootRegion(image);
    exFATBoot good;
    std::memcpy(&good, region.data(), 512);
    // A null log is accepted here, where there is nothing to report.
    EXPECT_TRUE(VOZD::exFatCheckBoot(&good, nullptr));

    // One edit of a valid boot sector. The message is a piece of the log line expected on refusal,
    // and it is empty and unused for the edits that must still pass.
    struct Case {
        const char* message;
        std::function<void(exFATBoot&)> mutate;
        bool passes;
    };
    // Several cases sit right at a limit. Clusters are numbered from 2, so a root at ClusterCount
    // + 1 is the last one and passes, while ClusterCount + 2 is refused. The FatEntries case makes
    // the FAT one entry short: 8 FAT sectors of 512 bytes hold 1024 entries, but 1023 clusters
    // need 1025 with the two reserved ones. FatOffset 23 is one below the accepted 24 and is
    // logged in hex as 17.
    const Case cases[] = {
        {"invalid jump code", [](exFATBoot& b) { b.JumpBoot[1] = 0x3C; }, false},
        {"invalid jump code", [](exFATBoot& b) { std::memcpy(b.FileSystemName, "NTFS    ", 8); },
         false},
        {"invalid jump code", [](exFATBoot& b) { b.FileSystemName[7] = 'x'; }, false},
        {"invalid jump code", [](exFATBoot& b) { b.MustBeZero[52] = 1; }, false},
        {"", [](exFATBoot& b) { std::memcpy(b.FileSystemName, "BHFAT   ", 8); }, true},
        {"invalid sector size 8", [](exFATBoot& b) { b.BytesPerSectorShift = 8; }, false},
        {"invalid sector size 13", [](exFATBoot& b) { b.BytesPerSectorShift = 13; }, false},
        {"invalid cluster size 17", [](exFATBoot& b) { b.SectorsPerClusterShift = 17; }, false},
        // 4 KiB sectors with 64 Ki sectors per cluster: 256 MiB clusters.
        {"invalid cluster size 12 + 16 > 25",
         [](exFATBoot& b) {
             // Each shift is within its own limit, and 16 passes with 512-byte sectors in the next
             // test. It is their sum, 28, that exceeds 25.
             b.BytesPerSectorShift = 12;
             b.SectorsPerClusterShift = 16;
         },
         false},
        {"invalid FatOff=17, nFats=1", [](exFATBoot& b) { b.FatOffset = 23; }, false},
        {"nFats=3", [](exFATBoot& b) { b.NumberOfFats = 3; }, false},
        {"nFats=0", [](exFATBoot& b) { b.NumberOfFats = 0; }, false},
        {"> ClusterHeapOffset", [](exFATBoot& b) { b.FatLength = b.ClusterHeapOffset; }, false},
        // A product that wraps in 32 bits must not pass.
        {"> ClusterHeapOffset",
         [](exFATBoot& b) {
             // Twice 0x80000000 is 2^32, which is 0 in 32 bits. The FATs would then seem to take
             // no room and to end well before the cluster heap.
             b.NumberOfFats = 2;
             b.FatLength = 0x80000000;
         },
         false},
        {"invalid clusters=0", [](exFATBoot& b) { b.ClusterCount = 0; }, false},
        {"invalid FatEntries",
         [](exFATBoot& b) { b.ClusterCount = (b.FatLength << (b.BytesPerSectorShift - 2)) - 1; },
         false},
        {"> SectorsPerVolume", [](exFATBoot& b) { b.VolumeLength = b.ClusterHeapOffset; }, false},
        // Shifted in 32 bits this would wrap below VolumeLength.
        {"> SectorsPerVolume",
         [](exFATBoot& b) {
             // Here 0x10000 clusters of 2^16 sectors make 2^32 sectors, which would wrap to 0 and
             // leave a heap end of 700, below VolumeLength. The other fields are kept consistent
             // so that only the heap end is wrong: the FAT ends at 24 + 600 = 624, before 700, and
             // its 600 * 128 = 76800 entries cover the 65538 needed.
             b.BytesPerSectorShift = 9;
             b.SectorsPerClusterShift = 16;
             b.FatOffset = 24;
             b.FatLength = 600;
             b.ClusterHeapOffset = 700;
             b.ClusterCount = 0x10000;
             b.VolumeLength = 0x100000;
         },
         false},
        {"invalid FirstClusterOfRoot=1", [](exFATBoot& b) { b.FirstClusterOfRootDirectory = 1; },
         false},
        {"invalid FirstClusterOfRoot",
         [](exFATBoot& b) { b.FirstClusterOfRootDirectory = b.ClusterCount + 2; }, false},
        {"", [](exFATBoot& b) { b.FirstClusterOfRootDirectory = b.ClusterCount + 1; }, true},
        {"invalid Major version = 2", [](exFATBoot& b) { b.FileSystemRevisionMajor = 2; }, false},
        {"invalid boot signature 55ab", [](exFATBoot& b) { b.BootSignature = 0xAB55; }, false},
        {"", [](exFATBoot& b) { b.NumberOfFats = 2; }, true},
    };
    for (const Case& c : cases) {
        // A new log for each case, so that a message left by an earlier case cannot satisfy the
        // search below.
        testing_services::EngineServices services(false);
        // Each edit starts from the valid sector again, so the cases do not add up and their order
        // does not matter.
        exFATBoot b = good;
        c.mutate(b);
        EXPECT_EQ(VOZD::exFatCheckBoot(&b, services.log), c.passes) << c.message;
        if (!c.passes) {
            EXPECT_TRUE(services.Logged(c.message)) << c.message << "\n" << services.Lines();
        }
    }
}

TEST(ExFatBoot, LargestClustersOfTheStandardPass) {
    // 512-byte sectors with 2^16 of them per cluster: 32 MiB clusters, the
    // standard's largest.
    exFATBoot b = {};
    // The jump code and the padded file system name, bytes 0 to 10 of the sector. The bytes after
    // them stay zero from the initializer, which the MustBeZero area needs.
    const uint8_t head[11] = {0xEB, 0x76, 0x90, 'E', 'X', 'F', 'A', 'T', ' ', ' ', ' '};
    std::memcpy(&b, head, sizeof head);
    b.BytesPerSectorShift = 9;
    b.SectorsPerClusterShift = 16;
    b.FatOffset = 24;
    // Eight sectors hold 1024 entries, enough for 100 clusters and the two reserved ones, and the
    // FAT ends at sector 32, before the heap at 64.
    b.FatLength = 8;
    b.NumberOfFats = 1;
    b.ClusterHeapOffset = 64;
    b.ClusterCount = 100;
    // The volume ends exactly where the last cluster does, so this also shows that a heap end
    // equal to VolumeLength is accepted.
    b.VolumeLength = 64 + (uint64_t(100) << 16);
    b.FirstClusterOfRootDirectory = 2;
    b.FileSystemRevisionMajor = 1;
    b.BootSignature = 0xAA55;
    EXPECT_TRUE(VOZD::exFatCheckBoot(&b, nullptr));
}

TEST(ExFatBoot, ChecksumMatchesMkfsChecksumSector) {
    ORV_REQUIRE_TOOL("mkfs.exfat");
    TempDir tmp;
    for (const char* options : {"-c 4K", "-c 128K -L DATA", "-c 512"}) {
        const std::string image = MakeImage(tmp, "a.img", 64 * kMiB, options);
        ASSERT_FALSE(image.empty()) << options;
        testing_services::EngineServices services(false);
        testing_dev::FileDevice device(image, false);
        // The first sector of the main region, then that of the backup, which must pass the same
        // check.
        for (uint64_t first : {0ull, 12ull}) {
            // Room for one whole region. The check leaves the sectors it read in here, and the
            // lines below rely on that.
            std::vector<uint8_t> buffer(12 * 512);
            // The 7 is a marker: finding 0 afterwards proves that the call wrote the erase size
            // and did not just leave it alone.
            uint32_t sum = 0, erase = 7;
            EXPECT_EQ(VOZD::exFatCheckBootSectors(&device, services.log, first, buffer.data(), 512,
                                                  &sum, &erase, services.mm),
                      api::kOk)
                << options;
            uint32_t stored;
            // Sector 11 of a region repeats the 32-bit sum throughout, so its first word is enough
            // for the comparison.
            std::memcpy(&stored, buffer.data() + 11 * 512, 4);
            EXPECT_EQ(sum, stored) << options;
            // Only sectors 0 to 10 are summed; the checksum sector does not cover itself.
            EXPECT_EQ(sum, VOZD::ExFatCheckSumBoot(buffer.data(), 11 * 512));
            // mkfs.exfat writes no flash-parameters record.
            EXPECT_EQ(erase, 0u);
        }
    }
}

TEST(ExFatBoot, ChecksumSkipsFlagsAndTakesTheStandardHeader) {
    ORV_REQUIRE_TOOL("mkfs.exfat");
    TempDir tmp;
    const std::string image = MakeImage(tmp, "a.img", 32 * kMiB, "");
    ASSERT_FALSE(image.empty());
    std::string region = BootRegion(image);
    auto* bytes = reinterpret_cast<uint8_t*>(region.data());
    // The reference for the edits below, which pile up on the same buffer. Each later result is
    // compared with this sum of the untouched region.
    const uint32_t sum = VOZD::ExFatCheckSumBoot(bytes, 11 * 512);
    // The flags and PercentInUse are outside the checksum.
    bytes[106] ^= 0x02;
    // An exclusive or is sure to change the byte whatever mkfs.exfat put there, so an equal sum
    // means that the byte was skipped.
    bytes[107] ^= 0x01;
    bytes[112] = 55;
    EXPECT_EQ(VOZD::ExFatCheckSumBoot(bytes, 11 * 512), sum);
    // The BHFAT name checks as if it were the standard one.
    std::memcpy(bytes + 3, "BHFAT", 5);
    EXPECT_EQ(VOZD::ExFatCheckSumBoot(bytes, 11 * 512), sum);
    // Byte 2577 of the 5632 summed, well past the boot sector itself, so a sum over sector 0 alone
    // would miss the change.
    bytes[5 * 512 + 17] ^= 1;  // an extended boot sector
    EXPECT_NE(VOZD::ExFatCheckSumBoot(bytes, 11 * 512), sum);
    // The head's own sum, with no byte past it.
    for (uint32_t n : {0u, 1u, 63u, 64u})
        EXPECT_EQ(VOZD::ExFatCheckSumBoot(bytes, n), VOZD::kExFatBootHeadSum) << n;
    // The constant is what the loop would give over the standard header.
    uint8_t head[64] = {0xEB, 0x76, 0x90, 'E', 'X', 'F', 'A', 'T', ' ', ' ', ' '};
    EXPECT_EQ(VOZD::ExFatCheckSum32(head, 64), VOZD::kExFatBootHeadSum);
    // Byte 64 is the first one past the fixed head and must go into the sum. Since each byte also
    // rotates the sum, even a zero there makes a difference.
    EXPECT_NE(VOZD::ExFatCheckSumBoot(bytes, 65), VOZD::kExFatBootHeadSum);
}

TEST(ExFatBoot, CheckBootSectorsRefusesAMismatchAndReadsTheEraseBlock) {
    ORV_REQUIRE_TOOL("mkfs.exfat");
    TempDir tmp;
    const std::string image = MakeImage(tmp, "a.img", 32 * kMiB, "");
    ASSERT_FALSE(image.empty());
    std::string data = ReadFile(image);
    // A flash-parameters record in the main region's OEM sector, with the
    // checksum sector made anew.
    auto* bytes = reinterpret_cast<uint8_t*>(data.data());
    // Sector 9 of the region holds the OEM parameters. It lies within the checksummed sectors, so
    // this edit has to come before the sum is taken.
    VOZD::FormatOEMBlock(bytes + 9 * 512, 0x400000, nullptr);
    const uint32_t sum = VOZD::ExFatCheckSumBoot(bytes, 11 * 512);
    // 128 words of 4 bytes fill the 512-byte checksum sector, as each of its words must hold the
    // sum.
    for (int i = 0; i < 128; ++i)
        std::memcpy(bytes + 11 * 512 + 4 * i, &sum, 4);
    // The backup's checksum sector loses one word.
    bytes[23 * 512 + 300] ^= 0x10;
    ASSERT_TRUE(WriteFile(image, data));

    testing_services::EngineServices services(false);
    testing_dev::FileDevice device(image, false);
    std::vector<uint8_t> buffer(12 * 512);
    uint32_t got = 0, erase = 0;
    ASSERT_EQ(VOZD::exFatCheckBootSectors(&device, services.log, 0, buffer.data(), 512, &got,
                                          &erase, services.mm),
              api::kOk);
    EXPECT_EQ(got, sum);
    EXPECT_EQ(erase, 0x400000u);
    EXPECT_EQ(VOZD::exFatCheckBootSectors(&device, services.log, 12, buffer.data(), 512, &got,
                                          &erase, services.mm),
              api::kErrNotRecognised);
    EXPECT_TRUE(services.Logged("exfat: Boot check sum failed"));
    // The call before left 0x400000 in this variable, so a zero shows that the refused call still
    // set it.
    EXPECT_EQ(erase, 0u);
    // Fsck agrees that the main region is sound.
    std::string out;
    EXPECT_TRUE(FsckClean(image, &out)) << out;
    // A read past the device is handed back unchanged.
    device.size = 4096;
    EXPECT_NE(VOZD::exFatCheckBootSectors(&device, services.log, 0, buffer.data(), 512, &got,
                                          nullptr, services.mm),
              api::kOk);
    // 100 is not a possible sector size and gets its own error code. The null erase pointer shows
    // that this output is optional.
    EXPECT_EQ(VOZD::exFatCheckBootSectors(&device, services.log, 0, buffer.data(), 100, &got,
                                          nullptr, services.mm),
              api::kErrInvalid);
}

TEST(ExFatBoot, OemRecordCountsOnlyWithTheFlashGuid) {
    uint8_t sector[512];
    // A filler without the GUID: it must read as no record, and it makes the clearing done by
    // FormatOEMBlock visible.
    std::memset(sector, 0xAB, sizeof sector);
    EXPECT_EQ(VOZD::GetOEMEraseBlock(sector, nullptr), 0u);
    VOZD::FormatOEMBlock(sector, 0x20000, nullptr);
    EXPECT_EQ(VOZD::GetOEMEraseBlock(sector, nullptr), 0x20000u);
    // A foreign sector was cleared before the record went in.
    EXPECT_EQ(sector[20], 0);
    EXPECT_EQ(sector[511], 0);
    // The GUID byte by byte as it lies on disk, with its first three fields in little-endian
    // order. Spelling it out keeps the test independent of the driver's own constant.
    const uint8_t guid[16] = {0x46, 0x7E, 0x0C, 0x0A, 0x99, 0x33, 0x21, 0x40,
                              0x90, 0xC8, 0xFA, 0x6D, 0x38, 0x9C, 0x4B, 0xA2};
    EXPECT_EQ(std::memcmp(sector, guid, 16), 0);
    // A sector that already holds the record keeps its other bytes.
    sector[100] = 0x5A;
    VOZD::FormatOEMBlock(sector, 0x1000, nullptr);
    EXPECT_EQ(sector[100], 0x5A);
    EXPECT_EQ(VOZD::GetOEMEraseBlock(sector, nullptr), 0x1000u);
    // This is the last byte of the GUID, so a match on its leading bytes alone is not enough.
    sector[15] ^= 1;
    EXPECT_EQ(VOZD::GetOEMEraseBlock(sector, nullptr), 0u);
}

TEST(ExFatUpCase, StandardTableIsMkfsTable) {
    EXPECT_EQ(
        VOZD::ExFatCheckSum32(VOZD::s_ExFatUpCaseCompressed, VOZD::kExFatUpCaseCompressedSize),
        VOZD::kExFatUpCaseChecksum);
    const std::vector<uint16_t> table =
        Decoded(VOZD::s_ExFatUpCaseCompressed, VOZD::kExFatUpCaseCompressedSize);
    // Decoded returns an empty vector on failure, so the test must stop here before it indexes the
    // table.
    ASSERT_EQ(table.size(), 0x10000u);
    for (uint16_t c = 'a'; c <= 'z'; ++c)
        EXPECT_EQ(table[c], c - 0x20);
    EXPECT_EQ(table[0xE4], 0xC4);    // a umlaut
    EXPECT_EQ(table[0x3B1], 0x391);  // alpha
    EXPECT_EQ(table[0x430], 0x410);  // Cyrillic a
    EXPECT_EQ(table['A'], 'A');
    EXPECT_EQ(table[0xFFFF], 0xFFFF);
}

// In a compressed table the word 0xFFFF followed by a count n stands for n entries that map to
// themselves; other words are the mappings of successive characters.
TEST(ExFatUpCase, DecodingRules) {
    // The position is the entry index reached when decoding ends, and it is checked for refused
    // tables too.
    struct Case {
        const char* name;
        std::vector<uint16_t> words;
        bool ok;
        const char* message;
        uint32_t position;
    };
    std::vector<uint16_t> full(0x10000);
    for (uint32_t i = 0; i < 0x10000; ++i)
        full[i] = uint16_t(i);
    // Past the end: two mappings reach entry 2, and 2 + 0xFFFF is 0x10001, one too many, so the
    // run is refused and the position stays at 2. After a single mapping the same run ends at
    // exactly 0x10000 and is fine. In the case with a mapping at the end, runs of 0xFFFF and 1
    // fill the table, and 0x1234 has no entry left to go to.
    const Case cases[] = {
        {"single FFFF maps all to itself", {0xFFFF}, true, "", 0},
        {"run past the end", {0x41, 0x42, 0xFFFF, 0xFFFF}, false, "Invalid UpCase table (1)", 2},
        {"run to the end after one", {0x41, 0xFFFF, 0xFFFF}, true, "", 0x10000},
        {"run to exactly the end",
         {0xFFFF, 0x0000, 0xFFFF, 0xFFFF, 0xFFFF, 0x0001},
         true,
         "",
         0x10000},
        {"mapping at the end",
         {0xFFFF, 0xFFFF, 0xFFFF, 0x0001, 0x1234},
         false,
         "Invalid UpCase table (2)",
         0x10000},
        {"zero run adds nothing", {0xFFFF, 0, 0x42}, true, "", 1},
    };
    for (const Case& c : cases) {
        testing_services::EngineServices services(false);
        // The filler is no identity mapping, so the comparison with the full table holds only if
        // the decoder wrote each entry itself.
        std::vector<uint16_t> table(0x10000, 0x7777);
        bool pending = false;
        uint32_t pos = 0;
        EXPECT_EQ(VOZD::UnPackUpCase(c.words.data(), uint32_t(2 * c.words.size()), &pending,
                                     table.data(), &pos, services.log),
                  c.ok)
            << c.name;
        EXPECT_EQ(pos, c.position) << c.name;
        if (!c.ok) {
            EXPECT_TRUE(services.Logged(c.message)) << c.name;
        } else if (c.words.size() == 1) {
            // Only the lone 0xFFFF has a single word, so this picks out that case, the one whose
            // entire result is known to be the identity.
            EXPECT_EQ(table, full) << c.name;
        }
    }
}

TEST(ExFatUpCase, StateCarriesAcrossPiecesAndOddBytesAreIgnored) {
    // The standard table cut at every odd place decodes as the whole does,
    // with the 0xFFFF and its length split apart somewhere.
    const std::vector<uint16_t> whole =
        Decoded(VOZD::s_ExFatUpCaseCompressed, VOZD::kExFatUpCaseCompressedSize);
    ASSERT_FALSE(whole.empty());
    const uint8_t* bytes = VOZD::s_ExFatUpCaseCompressed;
    // Two bytes make one word per call, so each 0xFFFF arrives apart from its count. The sizes are
    // even because the loop copies n bytes into n / 2 words.
    for (uint32_t piece : {2u, 6u, 512u, 4096u}) {
        std::vector<uint16_t> table(0x10000);
        // These and the position carry the decoder's state from piece to piece, so they are set
        // once per piece size and must not be reset inside the loop.
        bool pending = false, sawPending = false;
        uint32_t pos = 0;
        for (uint32_t at = 0; at < VOZD::kExFatUpCaseCompressedSize; at += piece) {
            const uint32_t n = std::min<uint32_t>(piece, VOZD::kExFatUpCaseCompressedSize - at);
            // The words live for one call only; nothing but the table, the flag and the position
            // links one piece to the next.
            std::vector<uint16_t> words(n / 2);
            std::memcpy(words.data(), bytes + at, n);
            ASSERT_TRUE(VOZD::UnPackUpCase(words.data(), n, &pending, table.data(), &pos, nullptr));
            sawPending |= pending;
        }
        EXPECT_EQ(table, whole) << piece;
        // The table ends with the identity of 0xFFFF, which reads as an
        // open run.
        EXPECT_TRUE(pending);
        EXPECT_TRUE(sawPending);
    }
    // A trailing odd byte is not a word.
    const uint16_t words[2] = {0x0030, 0x00FF};
    std::vector<uint16_t> table(0x10000);
    bool pending = false;
    uint32_t pos = 0;
    EXPECT_TRUE(VOZD::UnPackUpCase(words, 3, &pending, table.data(), &pos, nullptr));
    EXPECT_EQ(pos, 1u);
    EXPECT_EQ(table[0], 0x30);
    // The table started as zeros and only entry 0 was given, so a 1 here shows that the entry
    // after the last decoded one is set to its identity.
    EXPECT_EQ(table[1], 1);
}

TEST(ExFatNames, FoldingHashAndEquality) {
    const std::vector<uint16_t> upcase =
        Decoded(VOZD::s_ExFatUpCaseCompressed, VOZD::kExFatUpCaseCompressedSize);
    // ASCII letters mixed with two units above 0x7A, so both the built-in folding and the table
    // lookup are exercised.
    const uint16_t lower[] = {'r', 0xE4, 'p', '.', 't', 'x', 't', 0x3B1};
    const uint16_t upper[] = {'R', 0xC4, 'P', '.', 'T', 'X', 'T', 0x391};
    EXPECT_TRUE(VOZD::IsExFatNamesEqual(lower, 8, upper, 8, upcase.data()));
    EXPECT_EQ(VOZD::ExFatNameHash(lower, 8, upcase.data()),
              VOZD::ExFatNameHash(upper, 8, upcase.data()));
    // The first seven units match, so only the difference in length can make these unequal.
    EXPECT_FALSE(VOZD::IsExFatNamesEqual(lower, 8, upper, 7, upcase.data()));
    // Up to 0x7A the table is not looked at.
    std::vector<uint16_t> odd = upcase;
    // If the table were used for 'a', it would fold to 'Q' and no longer equal 'A'. The brace is
    // 0x7B, the first unit past the limit, so its planted mapping must take effect.
    odd['a'] = 'Q';
    odd['{'] = '[';
    const uint16_t a[] = {'a'}, A[] = {'A'}, brace[] = {'{'}, bracket[] = {'['};
    EXPECT_TRUE(VOZD::IsExFatNamesEqual(a, 1, A, 1, odd.data()));
    EXPECT_TRUE(VOZD::IsExFatNamesEqual(brace, 1, bracket, 1, odd.data()));
    EXPECT_FALSE(VOZD::IsExFatNamesEqual(brace, 1, bracket, 1, upcase.data()));
    // "a" hashes as "A": 0x41, rotated, plus the high byte 0.
    EXPECT_EQ(VOZD::ExFatNameHash(a, 1, upcase.data()), uint16_t((0x41 >> 1) | (0x41 << 15)));
}

TEST(ExFatNames, InvalidCharacters) {
    // The loose result is for a false last argument and the strict one for true. Strict also
    // refuses characters that long names may hold, such as + , ; = and brackets.
    struct Case {
        std::u16string name;
        bool loose, strict;
    };
    // Control characters are refused up to 0x1F, but 0x7F passes in both modes. An empty name
    // passes too, so this check alone does not guarantee that there is a name.
    const Case cases[] = {
        {u"plain name.txt", true, false},
        {u"abc", true, true},
        {u"a\"b", false, false},
        {u"a*b", false, false},
        {u"a/b", false, false},
        {u"a:b", false, false},
        {u"a<b", false, false},
        {u"a>b", false, false},
        {u"a?b", false, false},
        {u"a\\b", false, false},
        {u"a|b", false, false},
        {u"a\x1F", false, false},
        {u"a\x7F", true, true},
        {u"a+b", true, false},
        {u"a,b", true, false},
        {u"a;b", true, false},
        {u"a=b", true, false},
        {u"a[b]", true, false},
        {u"\u00e4\u2028", true, true},
        {u"", true, true},
    };
    for (const Case& c : cases) {
        const auto* p = reinterpret_cast<const uint16_t*>(c.name.data());
        EXPECT_EQ(VOZD::IsValidUnicodeString(p, uint32_t(c.name.size()), false), c.loose)
            << c.name.size();
        EXPECT_EQ(VOZD::IsValidUnicodeString(p, uint32_t(c.name.size()), true), c.strict)
            << c.name.size();
    }
}

TEST(ExFatSpecial, KindsTable) {
    // The eight-byte tags that open such files. The link's tag ends in 1, the device tags in 0.
    const uint8_t link[8] = {'I', 'n', 't', 'x', 'L', 'N', 'K', 1};
    const uint8_t blk[8] = {'I', 'n', 't', 'x', 'B', 'L', 'K', 0};
    const uint8_t chr[8] = {'I', 'n', 't', 'x', 'C', 'H', 'R', 0};
    const uint8_t zero[8] = {};
    const uint8_t one[8] = {1};
    struct Case {
        uint16_t attributes;
        uint64_t size;
        const uint8_t* head;
        ExFatSpecial kind;
    };
    // A fifo is an empty System file and a socket holds one zero byte. A link is its 8-byte tag
    // plus 1 to 8191 bytes, hence 9 and 8199 pass while 8 and 8200 do not. Devices need attribute
    // 0x40, exactly 24 bytes and a matching tag; a null head gives None.
    const Case cases[] = {
        {0x24, 0, nullptr, ExFatSpecial::Fifo},      // System + Archive
        {0x25, 0, nullptr, ExFatSpecial::Fifo},      // and ReadOnly
        {0x26, 0, nullptr, ExFatSpecial::None},      // Hidden makes it plain
        {0x20, 0, nullptr, ExFatSpecial::None},      //
        {0x14, 0, nullptr, ExFatSpecial::None},      // a directory
        {0x04, 1, zero, ExFatSpecial::Socket},       //
        {0x04, 1, one, ExFatSpecial::None},          //
        {0x04, 9, link, ExFatSpecial::SymLink},      //
        {0x04, 8199, link, ExFatSpecial::SymLink},   //
        {0x04, 8200, link, ExFatSpecial::None},      //
        {0x04, 8, link, ExFatSpecial::None},         //
        {0x04, 24, blk, ExFatSpecial::None},         // devices are 0x40
        {0x40, 24, blk, ExFatSpecial::BlockDevice},  //
        {0x61, 24, chr, ExFatSpecial::CharDevice},   //
        {0x40, 25, chr, ExFatSpecial::None},         //
        {0x40, 24, link, ExFatSpecial::None},        //
        {0x40, 24, nullptr, ExFatSpecial::None},     //
    };
    for (const Case& c : cases)
        EXPECT_EQ(VOZD::ExFatSpecialKind(c.attributes, c.size, c.head), c.kind)
            << std::hex << c.attributes << " " << std::dec << c.size;
}

// An entry set written into mkfs.exfat's root with our hash and checksum:
// fsck.exfat checks both, sleuthkit lists the name.
TEST(ExFatNames, EntrySetOfOursPassesFsck) {
    ORV_REQUIRE_TOOL("mkfs.exfat", "fsck.exfat", "fls");
    TempDir tmp;
    const std::string image = MakeImage(tmp, "a.img", 32 * kMiB, "-c 4K");
    ASSERT_FALSE(image.empty());
    const std::vector<uint16_t> upcase =
        Decoded(VOZD::s_ExFatUpCaseCompressed, VOZD::kExFatUpCaseCompressedSize);
    const std::u16string name = u"Gr\u00fc\u00dfe \u03b1\u03b2\u03b3 long file name.txt";

    // Starts from the untouched image each time and writes the result to a second file, so the
    // second call does not find the first call's entries. With breakHash one bit of the name hash
    // is flipped before the set is checksummed, which leaves the hash as the only thing wrong.
    auto write = [&](bool breakHash) {
        std::string data = ReadFile(image);
        exFATBoot boot;
        std::memcpy(&boot, data.data(), 512);
        const uint64_t sector = 1u << boot.BytesPerSectorShift;
        // Byte offset of the root directory. Cluster 2 is the first of the heap, so with 8 sectors
        // per cluster a root in cluster 5 begins (5 - 2) * 8 = 24 sectors into it. The cast widens
        // the value before the shift.
        const uint64_t root =
            (boot.ClusterHeapOffset +
             (uint64_t(boot.FirstClusterOfRootDirectory - 2) << boot.SectorsPerClusterShift)) *
            sector;
        size_t at = root;
        // Steps over the 32-byte entries in use up to the first type byte of 0, the end of the
        // directory. The FAT is not followed, so the new set must fit in the rest of the root's
        // first cluster.
        while (uint8_t(data[at]) != 0)
            at += 32;
        // Each name entry holds 15 units, rounded up: the 28 units here need (28 + 14) / 15 = 2
        // entries, so the set has 4 entries in 128 bytes.
        const uint32_t names = uint32_t((name.size() + 14) / 15);
        std::vector<VOZD::exFatDirEntry> set(2 + names);
        // The zeros also count as content: they describe an empty file with no first cluster and
        // pad the unused units of the last name entry.
        std::memset(set.data(), 0, set.size() * 32);
        set[0].EntryType = VOZD::kExFatEntryFile;
        // Counts the entries after this one, the stream entry and the names, so 3 here.
        set[0].file.SecondaryCount = uint8_t(1 + names);
        set[0].file.FileAttributes = VOZD::kExFatAttrArchive;
        // Years since 1980 lie from bit 25 up, the month from bit 21 and the day from bit 16. A
        // month or day of zero is no valid date, so these fields cannot stay cleared.
        set[0].file.CreateTimestamp = set[0].file.LastModifiedTimestamp =
            set[0].file.LastAccessedTimestamp = (45u << 25) | (6u << 21) | (1u << 16);
        set[1].EntryType = VOZD::kExFatEntryStream;
        set[1].stream.GeneralSecondaryFlags = VOZD::kExFatAllocationPossible;
        set[1].stream.NameLength = uint8_t(name.size());
        const auto* units = reinterpret_cast<const uint16_t*>(name.data());
        set[1].stream.NameHash = uint16_t(
            VOZD::ExFatNameHash(units, uint32_t(name.size()), upcase.data()) ^ (breakHash ? 1 : 0));
        for (uint32_t i = 0; i < names; ++i) {
            set[2 + i].EntryType = VOZD::kExFatEntryName;
            // The second bound stops the copy inside the last entry, which takes units 15 to 27 of
            // this name.
            for (uint32_t k = 0; k < 15 && 15 * i + k < name.size(); ++k)
                set[2 + i].name.FileName[k] = units[15 * i + k];
        }
        // Made last because it covers the whole set; a field changed after this would make the
        // stored sum wrong.
        set[0].file.SetChecksum = VOZD::ExFatSetChecksum(reinterpret_cast<uint8_t*>(set.data()),
                                                         uint32_t(set.size() * 32));
        std::memcpy(data.data() + at, set.data(), set.size() * 32);
        return WriteFile(tmp / "w.img", data);
    };
    ASSERT_TRUE(write(false));
    std::string out;
    EXPECT_TRUE(FsckClean(tmp / "w.img", &out)) << out;
    Sh("fls " + Quote(tmp / "w.img") + " 2>&1", &out);
    // Only the ASCII tail is looked for, so the result does not depend on how fls prints the other
    // letters.
    EXPECT_NE(out.find("long file name.txt"), std::string::npos) << out;
    // A wrong hash is caught, so the clean verdict above means something.
    ASSERT_TRUE(write(true));
    EXPECT_FALSE(FsckClean(tmp / "w.img", &out)) << out;
}

}  // namespace
