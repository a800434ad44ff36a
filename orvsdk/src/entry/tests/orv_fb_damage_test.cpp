// Damaged backups: flipped and cut data and metadata files, bad split
// headers. Reading one gives a code (exit 1) or, for damage the format
// cannot see, a restore; never a crash, and never a file outside the target.
#include <cstring>

#include "orv_fb_testkit.h"

namespace orvfbtest {
namespace {

using plat::testing::TempDir;

// XORs one byte in place and leaves the file's size alone. The default mask inverts all eight
// bits, and any mask but 0 is sure to change the byte. A failed ASSERT here returns only from this
// helper; the calling test records the failure and runs on.
void Flip(const std::string& path, uint64_t at, uint8_t mask = 0xFF) {
    std::string d = plat::testing::ReadFile(path);
    ASSERT_LT(at, d.size()) << path;
    d[at] = char(uint8_t(d[at]) ^ mask);
    ASSERT_TRUE(plat::testing::WriteFile(path, d));
}

// Overwrites four bytes in the host's byte order and never lengthens the file: the last offset it
// takes is the size less 4.
void Put32(const std::string& path, uint64_t at, uint32_t v) {
    std::string d = plat::testing::ReadFile(path);
    ASSERT_LE(at + 4, d.size()) << path;
    std::memcpy(&d[at], &v, 4);
    ASSERT_TRUE(plat::testing::WriteFile(path, d));
}

// The size must be below the file's present one, since resize_file would otherwise extend the file
// with zeros.
void Cut(const std::string& path, uint64_t size) {
    fs::resize_file(path, size);
}

// One row of the table. `apply` gets the backup folder and is a plain function pointer, so the
// lambdas in the rows can't capture anything; what they need they read from the files.
struct Damage {
    const char* name;
    bool split;     // made with --split
    bool mustFail;  // the format sees it: exit 1 with a code
    void (*apply)(const std::string& backup);
};

// Length of the path in the first record of the data file, stored as four bytes after the record's
// first byte. The rows add it to 81 to reach the record's first block, because the path, and so
// the offset, changes with the temporary folder. The file must still be undamaged and hold at
// least five bytes.
uint32_t PathLength(const std::string& vfi) {
    const std::string d = plat::testing::ReadFile(vfi);
    uint32_t n = 0;
    std::memcpy(&n, d.data() + 1, 4);
    return n;
}

// Metadata rows use fixed offsets, while data rows that aim at a block work out theirs with
// PathLength. Rows with `mustFail` false accept a restore as well as a refusal.
const Damage kDamages[] = {
    {"MetaCutInHeader", false, true, [](const std::string& b) { Cut(b + "/archive.vfp", 144); }},
    {"MetaEmpty", false, true, [](const std::string& b) { Cut(b + "/archive.vfp", 0); }},
    {"MetaCutInIndex", false, true,
     [](const std::string& b) { Cut(b + "/archive.vfp", fs::file_size(b + "/archive.vfp") - 9); }},
    {"MetaSignature", false, true, [](const std::string& b) { Flip(b + "/archive.vfp", 9); }},
    {"MetaHeaderSize", false, false,
     [](const std::string& b) { Put32(b + "/archive.vfp", 0, 146); }},
    {"MetaVersion3", false, true, [](const std::string& b) { Put32(b + "/archive.vfp", 36, 3); }},
    {"MetaEndMarker", false, false, [](const std::string& b) { Flip(b + "/archive.vfp", 143); }},
    {"MetaRecordCount", false, true,
     [](const std::string& b) { Put32(b + "/archive.vfp", 136, 0x7FFFFFFF); }},
    {"MetaBlockSize", false, true,
     [](const std::string& b) { Put32(b + "/archive.vfp", 116, 0x10000000); }},
    {"MetaParentLength", false, true,
     [](const std::string& b) { Put32(b + "/archive.vfp", 112, 0xFFFFFFF0); }},
    {"MetaIndexNameLength", false, true,
     [](const std::string& b) { Put32(b + "/archive.vfp", 146, 0xFFFFFFF0); }},
    {"MetaIndexNameTooLong", false, true,
     [](const std::string& b) { Put32(b + "/archive.vfp", 146, 600); }},
    {"MetaTrailingCount", false, true,
     [](const std::string& b) {
         // The last four bytes of the file, whatever its length.
         Put32(b + "/archive.vfp", fs::file_size(b + "/archive.vfp") - 4, 1);
     }},
    {"DataMissing", false, true, [](const std::string& b) { fs::remove(b + "/archive.vfi"); }},
    {"DataEmpty", false, true, [](const std::string& b) { Cut(b + "/archive.vfi", 0); }},
    {"DataCutInFirstRecord", false, true,
     [](const std::string& b) { Cut(b + "/archive.vfi", 40); }},
    {"DataCutInFirstBlock", false, true,
     [](const std::string& b) {
         // Keeps the first 100 bytes of the block, its four length bytes included. With a path of
         // 40 bytes the file ends at 221.
         Cut(b + "/archive.vfi", 81 + PathLength(b + "/archive.vfi") + 100);
     }},
    {"DataPathLength", false, true,
     [](const std::string& b) { Put32(b + "/archive.vfi", 1, 0x00100000); }},
    {"DataBlockStoredLength", false, true,
     [](const std::string& b) {
         // Stored length above 61,226, plain length the block size.
         const uint64_t at = 81 + PathLength(b + "/archive.vfi");
         // The low half, 0xFFFF, is a stored length of 65,535; the high half, 0xEEE0, is a plain
         // length of 61,152.
         Put32(b + "/archive.vfi", at, 0xEEE0FFFF);
     }},
    {"DataBlockPlainLength", false, true,
     [](const std::string& b) {
         // Keeps the real stored length in the low half and raises only the plain length to
         // 65,535, so that the plain length alone is wrong.
         const uint64_t at = 81 + PathLength(b + "/archive.vfi");
         std::string d = plat::testing::ReadFile(b + "/archive.vfi");
         uint16_t stored = 0;
         std::memcpy(&stored, d.data() + at, 2);
         Put32(b + "/archive.vfi", at, uint32_t(stored) | 0xFFFF0000u);
     }},
    {"DataBlockBytes", false, true,
     [](const std::string& b) {
         // Four length bytes come first, so this inverts a byte 46 into the block's stored bytes
         // and leaves both lengths right.
         Flip(b + "/archive.vfi", 81 + PathLength(b + "/archive.vfi") + 50);
     }},
    {"DataFirstByte", false, false, [](const std::string& b) { Flip(b + "/archive.vfi", 0); }},
    {"SplitMagic", true, true, [](const std::string& b) { Flip(b + "/archive.001", 1); }},
    {"SplitNumber", true, true, [](const std::string& b) { Put32(b + "/archive.001", 4, 3); }},
    {"SplitFirstMetaMagic", true, true, [](const std::string& b) { Flip(b + "/archive.vfp", 0); }},
    {"SplitVolumeMissing", true, true,
     [](const std::string& b) { fs::remove(b + "/archive.002"); }},
    {"SplitVolumeCut", true, true,
     [](const std::string& b) { Cut(b + "/archive.001", fs::file_size(b + "/archive.001") / 2); }},
    {"SplitMetaVolumeCut", true, true, [](const std::string& b) { Cut(b + "/archive.vfp", 100); }},
};

// GoogleTest finds this by argument-dependent lookup and shows the row's name in its messages
// instead of the struct's raw bytes.
void PrintTo(const Damage& d, std::ostream* os) {
    *os << d.name;
}

class OrvFbDamage : public ::testing::TestWithParam<Damage> {};

TEST_P(OrvFbDamage, GivesACodeAndNoCrash) {
    const Damage& d = GetParam();
    TempDir tmp;
    const std::string src = tmp / "src";
    MakeTree(src, false);
    const std::string backup = tmp / "backup";
    std::string out;
    // The block-size file first, so that the first record has a full block
    // (and once only: the index names a file's last record).
    const std::string paths =
        Join({backup, src + "/f61152.bin", src + "/nested", src + "/text.txt"});
    // The split rows open archive.001 and archive.002 by name, so the volume size must be small
    // enough for this put to make both.
    ASSERT_EQ(RunFb("put" + paths + (d.split ? " --split 20000" : ""), &out), 0) << out;
    d.apply(backup);
    // Taken after the damage and before the restore, so that the final comparison sees only what
    // the readers changed.
    const auto outside = Snapshot(tmp.path());

    const std::string target = tmp / "target";
    const int get = RunFb("get" + Join({backup, target}), &out);
    if (d.mustFail) {
        EXPECT_EQ(get, 1) << out;
        // Exit 1 alone is not enough; the output must carry the code too.
        EXPECT_NE(out.find("0x20"), std::string::npos) << out;
    } else {
        EXPECT_TRUE(get == 0 || get == 1) << out;
    }
    // A damaged file restored is deleted, not left half written.
    if (get != 0 && fs::exists(RestoredPath(target, src + "/f61152.bin"))) {
        // After a failed get the file may be there only if it is whole, as when the damage lies
        // behind its record.
        EXPECT_EQ(plat::testing::Sha256Of(src + "/f61152.bin"),
                  plat::testing::Sha256Of(RestoredPath(target, src + "/f61152.bin")));
    }
    // The table doesn't say whether a listing must fail, so either exit will do, even where
    // `mustFail` is set.
    const int ls = RunFb("ls" + Join({backup}), &out);
    EXPECT_TRUE(ls == 0 || ls == 1) << out;
    // The reader wrote nothing beside its target.
    auto now = Snapshot(tmp.path());
    // rfind with position 0 matches only at the start of the key, so "target/x" is dropped and
    // "backup/archive.vfp" stays. Going on from erase's result avoids using an invalid iterator.
    for (auto it = now.begin(); it != now.end();) {
        it = it->first.rfind("target", 0) == 0 ? now.erase(it) : std::next(it);
    }
    EXPECT_TRUE(now == outside);
}

// The row's name ends the test's name, as in Table/OrvFbDamage.GivesACodeAndNoCrash/MetaEmpty, so
// names must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Table, OrvFbDamage, ::testing::ValuesIn(kDamages),
                         [](const auto& info) { return std::string(info.param.name); });

// Every single byte of a small backup's metadata file flipped in turn: a
// code or a restore, never a crash.
TEST(OrvFbDamageSweep, EveryMetadataByte) {
    TempDir tmp;
    const std::string src = tmp / "src";
    fs::create_directories(src + "/d");
    WriteBytes(src + "/d/a.txt", "a\n");
    // Two small files keep the metadata short; the loop runs a whole restore for each byte of it.
    WriteBytes(src + "/b.txt", TextBytes(3000, 1));
    const std::string backup = tmp / "backup";
    std::string out;
    ASSERT_EQ(RunFb("put" + Join({backup, src}), &out), 0) << out;
    const std::string meta = backup + "/archive.vfp";
    const std::string good = plat::testing::ReadFile(meta);
    for (size_t at = 0; at < good.size(); ++at) {
        // Starting from the good copy each time keeps the damage to one byte; flips would
        // otherwise pile up.
        std::string bad = good;
        // The mask isn't zero, so the byte always changes: 0x00 becomes 0x5A and 0x03 becomes
        // 0x59.
        bad[at] = char(uint8_t(bad[at]) ^ 0x5A);
        ASSERT_TRUE(plat::testing::WriteFile(meta, bad));
        const std::string target = tmp / "target";
        // This get runs without --overwrite, so files left by the previous turn could affect its
        // result.
        fs::remove_all(target);
        const int rc = RunFb("get" + Join({backup, target}), &out);
        // EXPECT rather than ASSERT, so one bad offset is reported and the sweep still covers the
        // rest.
        EXPECT_TRUE(rc == 0 || rc == 1) << "byte " << at << "\n" << out;
    }
    ASSERT_TRUE(plat::testing::WriteFile(meta, good));
}

}  // namespace
}  // namespace orvfbtest
