// Whole checks of small mkntfs volumes that once came out of a repair in a
// state a second check did not accept: a repair must either leave a volume
// the check finds clean, or say that errors are left.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "vozd/src/ntfs/chkntfs.h"
#include "vozd/src/ntfs/tests/check_kit_chk.h"
#include "vozd/src/ntfs/tests/write_kit.h"

namespace {

using namespace chk_kit;

struct Outcome {
    Result result = api::kErrFailed;
    uint32_t status = ~0u;
    uint64_t writes = 0;
    bool said(const std::string& text) const { return log.find(text) != std::string::npos; }
    std::string log;
};

std::string Output(const std::string& command) {
    std::string out;
    EXPECT_EQ(RunShellStdout(command, &out), 0) << command;
    return out;
}

Outcome WholeCheck(const std::string& img, bool fix) {
    const CheckRun run = CheckImage(img, fix);
    Outcome out;
    out.result = run.result;
    out.status = run.status;
    out.writes = run.writes;
    for (const char* t : {"Resizing $LogFile.", "Can't fix $LogFile.", "incorrect links count"})
        if (run.said(t))
            out.log += std::string(t) + "\n";
    return out;
}

// Volumes below 4 MB get a log of 256 or 512 KiB from mkntfs, and no log of
// the default size fits there: such a volume is clean as made.
TEST(CheckFindings, TinyVolumeKeepsItsSmallLog) {
    ORV_NTFS_TOOL("mkntfs");
    plat::testing::TempDir dir;
    for (uint64_t bytes : {uint64_t{2} << 20, uint64_t{3} << 20}) {
        SCOPED_TRACE(bytes);
        const std::string img = dir / "tiny.img";
        ntfs_test::ImageSpec spec;
        spec.bytes = bytes;
        spec.cluster = 512;
        ASSERT_TRUE(ntfs_test::MakeNtfsImage(img, spec));
        const std::string before = plat::testing::SparseSha256Of(img);
        Outcome look = WholeCheck(img, false);
        EXPECT_EQ(look.result, api::kOk);
        EXPECT_EQ(look.status, VOZD::kCheckClean) << look.log;
        EXPECT_EQ(look.writes, 0u);
        EXPECT_EQ(plat::testing::SparseSha256Of(img), before);
        Outcome fixed = WholeCheck(img, true);
        EXPECT_EQ(fixed.result, api::kOk);
        EXPECT_EQ(fixed.status, VOZD::kCheckClean) << fixed.log;
        EXPECT_FALSE(fixed.said("Resizing $LogFile."));
    }
}

// The volume asks for its log to be resized, and the default size does not
// fit in the space left: the repair says so and reports errors left rather
// than a repair; the file in the volume is untouched.
TEST(CheckFindings, LogThatCannotGrowIsLeftReported) {
    ORV_NTFS_TOOL("mkntfs");
    ORV_NTFS_TOOL("ntfscp");
    ORV_NTFS_TOOL("ntfscat");
    plat::testing::TempDir dir;
    const std::string img = dir / "full.img";
    ntfs_test::ImageSpec spec;
    spec.bytes = uint64_t{40} << 20;
    ASSERT_TRUE(ntfs_test::MakeNtfsImage(img, spec));
    ASSERT_TRUE(ntfs_test::NtfsCopyIn(img, "/big.bin", 34000000, 7));
    const Geometry g = ReadGeometry(img);
    RawRecord r(img, g, 3);
    const size_t info = r.Find(0x70);
    ASSERT_NE(info, 0u);
    r.bytes[r.Value(info) + 10] = char(uint8_t(r.bytes[r.Value(info) + 10]) | 0x02);
    ASSERT_TRUE(r.Save());
    ASSERT_TRUE(WriteAt(img, g.mirrLcn * g.cluster + 3 * g.record, r.bytes));
    const std::string sum = Output("ntfscat " + Quote(img) + " /big.bin | sha256sum");

    Outcome fixed = WholeCheck(img, true);
    EXPECT_EQ(fixed.result, api::kOk);
    EXPECT_EQ(fixed.status, VOZD::kCheckErrorsLeft) << fixed.log;
    EXPECT_TRUE(fixed.said("Resizing $LogFile."));
    EXPECT_TRUE(fixed.said("Can't fix $LogFile.")) << fixed.log;
    // The request goes with the volume marked clean; the log kept is of a
    // size the check keeps.
    Outcome again = WholeCheck(img, false);
    EXPECT_EQ(again.result, api::kOk);
    EXPECT_EQ(again.status, VOZD::kCheckClean) << again.log;
    EXPECT_EQ(Output("ntfscat " + Quote(img) + " /big.bin | sha256sum"), sum);
}

// b.bin's record names it a.bxn: the name check drops the entry b.bin and
// enters a.bxn, which sorts before the point the walk goes on from. The
// entry entered counts as the file's link, so its link count stays 1 and a
// second check finds nothing.
TEST(CheckFindings, NameEnteredBehindTheWalkCountsAsALink) {
    ORV_NTFS_TOOL("mkntfs");
    ORV_NTFS_TOOL("ntfscp");
    ORV_NTFS_TOOL("ntfsls");
    plat::testing::TempDir dir;
    const std::string img = dir / "names.img";
    ASSERT_TRUE(ntfs_test::MakeNtfsImage(img, ntfs_test::ImageSpec{}));
    ASSERT_TRUE(ntfs_test::NtfsCopyIn(img, "/a.bin", 300, 1));
    ASSERT_TRUE(ntfs_test::NtfsCopyIn(img, "/b.bin", 300, 2));
    const Geometry g = ReadGeometry(img);
    uint32_t number = 0;
    {
        const std::string listing = Output("ntfsls -i " + Quote(img));
        const size_t at = listing.find(" b.bin");
        ASSERT_NE(at, std::string::npos) << listing;
        number = uint32_t(std::stoul(listing.substr(listing.rfind('\n', at) + 1)));
    }
    ASSERT_GE(number, 16u);
    RawRecord r(img, g, number);
    const size_t name = r.Value(r.Find(0x30)) + 66;
    r.bytes[name] = 'a';
    r.bytes[name + 6] = 'x';
    ASSERT_TRUE(r.Save());

    Outcome fixed = WholeCheck(img, true);
    EXPECT_EQ(fixed.result, api::kOk);
    EXPECT_EQ(fixed.status, VOZD::kCheckRepaired);
    EXPECT_FALSE(fixed.said("incorrect links count"));
    RawRecord after(img, g, number);
    EXPECT_EQ(Le(after.bytes, 0x12, 2), 1u);
    Outcome again = WholeCheck(img, false);
    EXPECT_EQ(again.result, api::kOk);
    EXPECT_EQ(again.status, VOZD::kCheckClean) << again.log;
    const std::string names = Output("ntfsls " + Quote(img));
    EXPECT_NE(names.find("a.bxn"), std::string::npos) << names;
    EXPECT_EQ(names.find("b.bin"), std::string::npos) << names;
}

}  // namespace

namespace {

// A.bin's record names an update sequence array at offset 6, over the
// header's own offset and count: applying it would rewrite the count it
// runs by. The record is taken for damaged, and the repair (under the
// sanitizers) stays inside the record's buffer.
TEST(CheckFindings, UpdateSequenceOverTheHeaderIsDamage) {
    ORV_NTFS_TOOL("mkntfs");
    ORV_NTFS_TOOL("ntfscp");
    plat::testing::TempDir dir;
    const std::string img = dir / "usa.img";
    ASSERT_TRUE(ntfs_test::MakeNtfsImage(img, ntfs_test::ImageSpec{}));
    ASSERT_TRUE(ntfs_test::NtfsCopyIn(img, "/a.bin", 300, 1));
    const Geometry g = ReadGeometry(img);
    RawRecord r(img, g, 64);
    ASSERT_EQ(r.bytes.compare(0, 4, "FILE"), 0);
    PutLe(r.bytes, 4, 2, 6);
    ASSERT_TRUE(r.Save());
    const std::string before = plat::testing::SparseSha256Of(img);
    Outcome look = WholeCheck(img, false);
    EXPECT_EQ(look.result, api::kOk);
    EXPECT_NE(look.status, VOZD::kCheckClean);
    EXPECT_EQ(plat::testing::SparseSha256Of(img), before);
    Outcome fixed = WholeCheck(img, true);
    EXPECT_EQ(fixed.result, api::kOk);
    EXPECT_EQ(fixed.status, VOZD::kCheckRepaired);
    Outcome again = WholeCheck(img, false);
    EXPECT_EQ(again.result, api::kOk);
    EXPECT_EQ(again.status, VOZD::kCheckClean) << again.log;
}

}  // namespace

namespace {

// Findings of the check's fuzzer: each repair below once reported success
// and left a volume its second check did not accept, or that ntfs-3g's
// tools judged inconsistent.

// The repair reports success, a second check finds nothing, and ntfs-3g's
// checkers agree.
void ExpectRepairHolds(const std::string& img, const std::string& message) {
    const CheckRun fixed = CheckImage(img, true);
    EXPECT_EQ(fixed.result, api::kOk);
    EXPECT_EQ(fixed.status, VOZD::kCheckRepaired) << fixed.text;
    if (!message.empty()) {
        EXPECT_TRUE(fixed.said(message)) << fixed.text;
    }
    const CheckRun again = CheckImage(img, false);
    EXPECT_EQ(again.result, api::kOk);
    EXPECT_EQ(again.status, VOZD::kCheckClean) << again.text;
    std::string out;
    EXPECT_TRUE(FixDryClean(img, &out)) << out;
    EXPECT_TRUE(ResizeInfoClean(img, &out)) << out;
}

// The offset of the first $FILE_NAME value's name length byte.
size_t NameLengthAt(const RawRecord& r) {
    const size_t fn = r.Find(0x30);
    return fn == 0 ? 0 : r.Value(fn) + 64;
}

bool ClearOfSectorEnds(size_t from, size_t length) {
    for (size_t at = from; at < from + length; ++at)
        if (at % 512 >= 510)
            return false;
    return true;
}

// A system file made anew takes new clusters: the ones its old stream held
// go back, or the bitmap written at the end keeps them used with no file
// in them.
TEST(CheckFuzzFindings, RebuiltSystemFileGivesBackItsClusters) {
    ORV_NTFS_TOOL("mkntfs");
    ORV_NTFS_TOOL("ntfscp");
    ORV_NTFS_TOOL("ntfsfix");
    ORV_NTFS_TOOL("ntfsresize");
    struct Case {
        uint32_t record;
        const char* message;
    } const cases[] = {
        {4, "Creating default $AttrDef."},
        {10, "Creating default $UpCase."},
        {5, "Creating default root (0x5)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        plat::testing::TempDir dir;
        const std::string img = dir / "sys.img";
        ASSERT_TRUE(ntfs_test::MakeNtfsImage(img, ntfs_test::ImageSpec{}));
        // Enough names for the root's index to take clusters of its own.
        for (int i = 0; i < (c.record == 5 ? 40 : 1); ++i)
            ASSERT_TRUE(ntfs_test::NtfsCopyIn(
                img, "/file-with-a-long-name-" + std::to_string(i) + ".bin", 100, uint32_t(i)));
        const std::string sum = CatSha(img, "/file-with-a-long-name-0.bin");
        const CheckRun clean = CheckImage(img, false);
        ASSERT_EQ(clean.status, VOZD::kCheckClean) << clean.text;
        const Geometry g = ReadGeometry(img);
        RawRecord r(img, g, c.record);
        const size_t at = NameLengthAt(r);
        ASSERT_NE(at, 0u);
        ASSERT_TRUE(ClearOfSectorEnds(at, 3));
        if (c.record == 5)
            r.bytes[at + 2] = 'x';  // "." becomes "x"
        else
            r.bytes[at] = char(uint8_t(r.bytes[at]) - 1);  // a shorter name
        ASSERT_TRUE(r.Save());
        ExpectRepairHolds(img, c.message);
        // The new stream is no larger than the old one: no cluster is lost
        // (the root's index is packed anew from the names, maybe tighter).
        EXPECT_GE(CheckImage(img, false).freeClusters, clean.freeClusters);
        EXPECT_EQ(CatSha(img, "/file-with-a-long-name-0.bin"), sum);
    }
}

// A base record whose header names a base reference (any of its parts):
// read as an extension record the file lost its names to the index check,
// orphan recovery gave them back, and every check did it again. The
// reference is cleared and the file stays as it is.
TEST(CheckFuzzFindings, BaseReferenceOfABaseRecordIsCleared) {
    ORV_NTFS_TOOL("mkntfs");
    ORV_NTFS_TOOL("ntfscp");
    ORV_NTFS_TOOL("ntfscat");
    ORV_NTFS_TOOL("ntfsfix");
    ORV_NTFS_TOOL("ntfsresize");
    struct Case {
        const char* what;
        bool userFile;
        uint32_t record;
        uint32_t number;
        uint16_t sequence;
    } const cases[] = {
        {"$LogFile, sequence only", false, 2, 0, 0xF8},
        {"$BadClus, another record", false, 8, 0x40, 1},
        {"a file, sequence only", true, 0, 0, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        plat::testing::TempDir dir;
        const std::string img = dir / "base.img";
        ASSERT_TRUE(ntfs_test::MakeNtfsImage(img, ntfs_test::ImageSpec{}));
        ASSERT_TRUE(ntfs_test::NtfsCopyIn(img, "/a.bin", 5000, 3));
        const std::string sum = CatSha(img, "/a.bin");
        const Geometry g = ReadGeometry(img);
        // ntfscp's first file lands in record 64.
        const uint32_t number = c.userFile ? 64 : c.record;
        RawRecord r(img, g, number);
        if (c.userFile) {
            ASSERT_EQ(NameLengthAt(r) == 0 ? 0 : uint8_t(r.bytes[NameLengthAt(r)]), 5);
        }
        PutLe(r.bytes, 0x20, 4, c.number);
        PutLe(r.bytes, 0x26, 2, c.sequence);
        ASSERT_TRUE(r.Save());
        if (number < 4) {
            ASSERT_TRUE(WriteAt(img, g.mirrLcn * g.cluster + uint64_t{number} * g.record, r.bytes));
        }
        char hex[16];
        std::snprintf(hex, sizeof hex, "%x", number);
        ExpectRepairHolds(img, std::string("Correcting a minor error in file 0x") + hex + ".");
        EXPECT_EQ(Le(RawRecord(img, g, number).bytes, 0x20, 8), 0u);
        EXPECT_EQ(CatSha(img, "/a.bin"), sum);
    }
}

// Record 1 unreadable: $MFTMirr is made anew in other clusters. The copy of
// the records goes to the new stream the boot sector then names, not to
// where the old one lay.
TEST(CheckFuzzFindings, NewMirrorGetsTheCopy) {
    ORV_NTFS_TOOL("mkntfs");
    ORV_NTFS_TOOL("ntfsfix");
    ORV_NTFS_TOOL("ntfsresize");
    plat::testing::TempDir dir;
    const std::string img = dir / "mirr.img";
    ASSERT_TRUE(ntfs_test::MakeNtfsImage(img, ntfs_test::ImageSpec{}));
    const Geometry g = ReadGeometry(img);
    RawRecord r(img, g, 1);
    r.bytes[3] = char(0xEA);  // "FIL\xea"
    ASSERT_TRUE(r.Save());
    ExpectRepairHolds(img, "Creating default $MFTMirr.");
    EXPECT_NE(ReadGeometry(img).mirrLcn, g.mirrLcn);
}

// $Bitmap's stream shorter than the volume needs grows to its size, and on
// a small volume that size fits in the record: the growth once moved the
// stream there too. It stays non-resident.
TEST(CheckFuzzFindings, GrownBitmapStaysNonResident) {
    ORV_NTFS_TOOL("mkntfs");
    ORV_NTFS_TOOL("ntfsfix");
    ORV_NTFS_TOOL("ntfsresize");
    plat::testing::TempDir dir;
    const std::string img = dir / "bitmap.img";
    ntfs_test::ImageSpec spec;
    spec.bytes = uint64_t{2} << 20;
    spec.cluster = 1024;
    ASSERT_TRUE(ntfs_test::MakeNtfsImage(img, spec));
    const Geometry g = ReadGeometry(img);
    RawRecord r(img, g, 6);
    const size_t data = r.Find(0x80);
    ASSERT_NE(data, 0u);
    ASSERT_EQ(r.bytes[data + 8], 1);
    const uint64_t size = Le(r.bytes, data + 0x30, 8);
    ASSERT_GT(size, 8u);
    PutLe(r.bytes, data + 0x30, 8, 8);
    PutLe(r.bytes, data + 0x38, 8, 8);
    ASSERT_TRUE(r.Save());
    ExpectRepairHolds(img, "Invalid bitmap size.");
    RawRecord after(img, g, 6);
    const size_t now = after.Find(0x80);
    ASSERT_NE(now, 0u);
    EXPECT_EQ(after.bytes[now + 8], 1);
    EXPECT_EQ(Le(after.bytes, now + 0x30, 8), size);
}

// $Bitmap's stream longer than the volume needs is cut to its size; on a
// small volume the size fits in the record, and the cut moved the stream
// there, which no check accepts. It stays non-resident.
TEST(CheckFuzzFindings, ShrunkBitmapStaysNonResident) {
    ORV_NTFS_TOOL("mkntfs");
    ORV_NTFS_TOOL("ntfsfix");
    ORV_NTFS_TOOL("ntfsresize");
    plat::testing::TempDir dir;
    const std::string img = dir / "bitmap.img";
    ntfs_test::ImageSpec spec;
    spec.bytes = uint64_t{2} << 20;
    spec.cluster = 1024;
    ASSERT_TRUE(ntfs_test::MakeNtfsImage(img, spec));
    const Geometry g = ReadGeometry(img);
    RawRecord r(img, g, 6);
    const size_t data = r.Find(0x80);
    ASSERT_NE(data, 0u);
    ASSERT_EQ(r.bytes[data + 8], 1);
    const uint64_t allocated = Le(r.bytes, data + 0x28, 8);
    const uint64_t size = Le(r.bytes, data + 0x30, 8);
    ASSERT_LT(size, uint64_t{g.record} / 2);
    ASSERT_GT(allocated, size);
    PutLe(r.bytes, data + 0x30, 8, allocated);
    PutLe(r.bytes, data + 0x38, 8, allocated);
    ASSERT_TRUE(r.Save());
    ExpectRepairHolds(img, "Invalid bitmap size.");
    RawRecord after(img, g, 6);
    const size_t now = after.Find(0x80);
    ASSERT_NE(now, 0u);
    EXPECT_EQ(after.bytes[now + 8], 1);
    EXPECT_EQ(Le(after.bytes, now + 0x30, 8), size);
}

// A file of $Extend whose own name lost a letter: its entry in $Extend
// still names it, so the name gets its letters back. Made anew instead, the
// old file stayed under the damaged name with an index no check accepts.
TEST(CheckFuzzFindings, ExtendFileGetsItsNameBack) {
    ORV_NTFS_TOOL("mkntfs");
    ORV_NTFS_TOOL("ntfsfix");
    ORV_NTFS_TOOL("ntfsresize");
    struct Case {
        uint32_t record;
        const char* name;
    } const cases[] = {{24, "$Quota"}, {25, "$ObjId"}, {26, "$Reparse"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        plat::testing::TempDir dir;
        const std::string img = dir / "extend.img";
        ASSERT_TRUE(ntfs_test::MakeNtfsImage(img, ntfs_test::ImageSpec{}));
        const Geometry g = ReadGeometry(img);
        RawRecord r(img, g, c.record);
        const size_t at = NameLengthAt(r);
        ASSERT_NE(at, 0u);
        ASSERT_EQ(uint8_t(r.bytes[at]), std::strlen(c.name));
        ASSERT_EQ(r.bytes[at + 2 + 2 * 3], c.name[3]);
        ASSERT_TRUE(ClearOfSectorEnds(at + 2 + 2 * 3, 2));
        PutLe(r.bytes, at + 2 + 2 * 3, 2, 0x2A61);
        ASSERT_TRUE(r.Save());
        char message[64];
        std::snprintf(message, sizeof message, "Restoring the name %s of file 0x%x.", c.name,
                      c.record);
        ExpectRepairHolds(img, message);
        RawRecord after(img, g, c.record);
        EXPECT_EQ(after.bytes[at + 2 + 2 * 3], c.name[3]);
        EXPECT_EQ(after.bytes[at + 3 + 2 * 3], 0);
    }
}

// $MFTMirr's name lost a letter and its namespace byte, and its stream is
// damaged, so the record is made anew late in the check. The name came back
// with the bad namespace, the root's entry was made from it, and the new
// record's Win32 and DOS name no longer matched the entry: the next check
// deleted it. A restored system file name is a Win32 and DOS one.
TEST(CheckFuzzFindings, RestoredNameMatchesTheRecordMadeAnew) {
    ORV_NTFS_TOOL("mkntfs");
    ORV_NTFS_TOOL("ntfsfix");
    ORV_NTFS_TOOL("ntfsresize");
    plat::testing::TempDir dir;
    const std::string img = dir / "mirr.img";
    ntfs_test::ImageSpec spec;
    spec.bytes = uint64_t{2} << 20;
    spec.cluster = 512;
    ASSERT_TRUE(ntfs_test::MakeNtfsImage(img, spec));
    const Geometry g = ReadGeometry(img);
    RawRecord r(img, g, 1);
    const size_t at = NameLengthAt(r);
    ASSERT_NE(at, 0u);
    ASSERT_EQ(uint8_t(r.bytes[at]), 8u);
    ASSERT_EQ(uint8_t(r.bytes[at + 1]), 3u);
    ASSERT_TRUE(ClearOfSectorEnds(at + 1, 1) && ClearOfSectorEnds(at + 2 + 2 * 3, 2));
    r.bytes[at + 1] = 5;
    PutLe(r.bytes, at + 2 + 2 * 3, 2, 0x2A61);
    const size_t data = r.Find(0x80);
    ASSERT_NE(data, 0u);
    ASSERT_EQ(r.bytes[data + 8], 1);
    PutLe(r.bytes, data + 0x30, 8, Le(r.bytes, data + 0x28, 8) + 0x8FD);
    ASSERT_TRUE(r.Save());
    ExpectRepairHolds(img, "Restoring the name $MFTMirr of file 0x1.");
    RawRecord after(img, g, 1);
    const size_t now = NameLengthAt(after);
    ASSERT_NE(now, 0u);
    EXPECT_EQ(uint8_t(after.bytes[now + 1]), 3u);
}

// $Quota's $O root became a bitmap of the same name (its type byte lost):
// the index was made anew, but the stray $BITMAP:$O stayed, which the next
// check removed as an orphan. What is left of an index goes with it.
TEST(CheckFuzzFindings, IndexMadeAnewTakesTheOldOnesRemainsAway) {
    ORV_NTFS_TOOL("mkntfs");
    ORV_NTFS_TOOL("ntfsfix");
    ORV_NTFS_TOOL("ntfsresize");
    plat::testing::TempDir dir;
    const std::string img = dir / "quota.img";
    ASSERT_TRUE(ntfs_test::MakeNtfsImage(img, ntfs_test::ImageSpec{}));
    const Geometry g = ReadGeometry(img);
    RawRecord r(img, g, 24);
    const size_t root = r.Find(0x90, "$O");
    ASSERT_NE(root, 0u);
    ASSERT_NE(r.Find(0x90, "$Q"), 0u);
    PutLe(r.bytes, root, 4, 0xB0);
    ASSERT_TRUE(r.Save());
    ExpectRepairHolds(img, "Creating index $O in $Quota file 0x18.");
    RawRecord after(img, g, 24);
    EXPECT_NE(after.Find(0x90, "$O"), 0u);
    EXPECT_EQ(after.Find(0xB0, "$O"), 0u);
}

// An index whose name the file may not hold was made again under the same
// name, which the next check refused again. A view index of $Secure goes
// (the right one is made in its place); a directory's index of names
// becomes its $I30, and the names in it come back there.
TEST(CheckFuzzFindings, IndexTheFileMayNotHoldIsNotMadeAgain) {
    ORV_NTFS_TOOL("mkntfs");
    ORV_NTFS_TOOL("ntfscp");
    ORV_NTFS_TOOL("ntfscat");
    ORV_NTFS_TOOL("ntfsfix");
    ORV_NTFS_TOOL("ntfsresize");
    for (const bool secure : {true, false}) {
        SCOPED_TRACE(secure ? "$Secure's $SII" : "a directory's $I30");
        plat::testing::TempDir dir;
        const std::string img = dir / "index.img";
        ASSERT_TRUE(ntfs_test::MakeNtfsImage(img, ntfs_test::ImageSpec{}));
        {
            ntfs_write_kit::ApiVolume v(img);
            ASSERT_EQ(v.result, api::kOk);
            ASSERT_EQ(VOZDCreateDir(&v.dev, "/d"), api::kOk);
            ASSERT_EQ(v.Flush(), api::kOk);
        }
        ASSERT_TRUE(ntfs_test::NtfsCopyIn(img, "/d/f.bin", 3000, 9));
        const std::string sum = CatSha(img, "/d/f.bin");
        const Geometry g = ReadGeometry(img);
        const uint32_t number = secure ? 9 : FindRecordByName(img, g, "d");
        ASSERT_NE(number, 0u);
        RawRecord r(img, g, number);
        const size_t root = r.Find(0x90, secure ? "$SII" : "$I30");
        ASSERT_NE(root, 0u);
        // The third letter: "$SXI", "$IX0".
        const size_t letter = root + Le(r.bytes, root + 10, 2) + 4;
        ASSERT_TRUE(ClearOfSectorEnds(letter, 2));
        r.bytes[letter] = 'X';
        ASSERT_TRUE(r.Save());
        const std::string damaged = secure ? "$SXI" : "$IX0";
        ExpectRepairHolds(img, "Removing corrupt index \"" + damaged + "\"");
        RawRecord after(img, g, number);
        EXPECT_NE(after.Find(0x90, secure ? "$SII" : "$I30"), 0u);
        EXPECT_EQ(after.Find(0x90, damaged.c_str()), 0u);
        EXPECT_EQ(CatSha(img, "/d/f.bin"), sum);
    }
}

// A directory whose $I30 root is cut off ends as a file, so it needs the
// data every file has: it was given none, because it still read as a
// directory when the records were walked.
TEST(CheckFuzzFindings, DirectoryWithoutItsRootGetsData) {
    ORV_NTFS_TOOL("mkntfs");
    ORV_NTFS_TOOL("ntfsfix");
    ORV_NTFS_TOOL("ntfsresize");
    plat::testing::TempDir dir;
    const std::string img = dir / "dir.img";
    ASSERT_TRUE(ntfs_test::MakeNtfsImage(img, ntfs_test::ImageSpec{}));
    {
        ntfs_write_kit::ApiVolume v(img);
        ASSERT_EQ(v.result, api::kOk);
        ASSERT_EQ(VOZDCreateDir(&v.dev, "/d"), api::kOk);
        ASSERT_EQ(v.Flush(), api::kOk);
    }
    const Geometry g = ReadGeometry(img);
    const uint32_t number = FindRecordByName(img, g, "d");
    ASSERT_NE(number, 0u);
    RawRecord r(img, g, number);
    const size_t root = r.Find(0x90, "$I30");
    ASSERT_NE(root, 0u);
    ASSERT_TRUE(ClearOfSectorEnds(root, 4));
    PutLe(r.bytes, root, 4, 0xFFFFFFFF);
    ASSERT_TRUE(r.Save());
    ExpectRepairHolds(img, "does not contain data attribute.");
    RawRecord after(img, g, number);
    EXPECT_NE(after.Find(0x80), 0u);
}

// Counts the accesses that reach past the end of the device it passes on to.
class EdgeDevice final : public api::IDeviceRWBlock {
public:
    explicit EdgeDevice(const std::string& image) : m_inner(image) {}
    bool IsReadOnly() const override { return m_inner.IsReadOnly(); }
    uint32_t GetSectorSize() const override { return m_inner.GetSectorSize(); }
    uint64_t GetNumberOfBytes() const override { return m_inner.GetNumberOfBytes(); }
    api::Result DiscardRange(const uint64_t& offset, const uint64_t& length) override {
        return m_inner.DiscardRange(offset, length);
    }
    api::Result ReadBytes(const uint64_t& offset, void* buffer, size_t length,
                          uint32_t flags) override {
        Note(offset, length);
        return m_inner.ReadBytes(offset, buffer, length, flags);
    }
    api::Result WriteBytes(const uint64_t& offset, const void* buffer, size_t length,
                           uint32_t flags) override {
        Note(offset, length);
        return m_inner.WriteBytes(offset, buffer, length, flags);
    }
    api::Result Flush(uint32_t flags) override { return m_inner.Flush(flags); }
    api::Result IoControl(size_t code, const void* in, size_t inSize, void* out, size_t outSize,
                          size_t* got) override {
        return m_inner.IoControl(code, in, inSize, out, outSize, got);
    }
    api::Result Close() override { return m_inner.Close(); }
    void Destroy() override {}
    uint64_t pastEnd = 0;

private:
    void Note(uint64_t offset, size_t length) {
        const uint64_t size = m_inner.GetNumberOfBytes();
        if (offset > size || length > size - offset)
            ++pastEnd;
    }
    ntfs_test::FileDevice m_inner;
};

// A boot sector whose bytes per sector differ from the device's: the MFT
// may lie past the end of a small device, and the volume's figure of the
// device's bytes is rounded up to whole sectors of the volume's size. The
// check reads nothing past the device's end (a device may not bear it)
// and, with fix, writes nothing at all.
TEST(CheckFuzzFindings, GeometryPastTheDeviceIsNeverRead) {
    ORV_NTFS_TOOL("mkntfs");
    for (const bool backup : {false, true}) {
        SCOPED_TRACE(backup ? "the backup boot sector, the first gone" : "the first boot sector");
        plat::testing::TempDir dir;
        const std::string img = dir / "geometry.img";
        ntfs_test::ImageSpec spec;
        spec.bytes = uint64_t{2} << 20;
        spec.cluster = 512;
        ASSERT_TRUE(ntfs_test::MakeNtfsImage(img, spec));
        const uint64_t last = spec.bytes - 512;
        std::string boot = ReadAt(img, backup ? last : 0, 512);
        ASSERT_EQ(boot.compare(3, 4, "NTFS"), 0);
        ASSERT_EQ(Le(boot, 11, 2), 512u);
        boot[12] = backup ? 0x04 : 0x10;  // 1024 or 4096 bytes per sector
        ASSERT_TRUE(WriteAt(img, backup ? last : 0, boot));
        if (backup) {
            ASSERT_TRUE(WriteAt(img, 0, std::string(512, '\0')));
        }
        const std::string before = plat::testing::SparseSha256Of(img);
        for (const bool fix : {false, true}) {
            SCOPED_TRACE(fix ? "fix" : "look");
            testing_services::EngineServices env;
            EdgeDevice dev(img);
            ntfs_test::ScriptedMessage sink;
            FixedTime time;
            VOZD::CHKDSK_INFO info{};
            VOZD::OptCheck o{};
            o.fix = fix ? 1 : 0;
            (void)VOZD::CheckNtfs(env.mm, &dev, env.strings, &time, &sink, nullptr, &o, &info);
            EXPECT_EQ(dev.pastEnd, 0u);
            EXPECT_NE(info.Status, VOZD::kCheckRepaired);
            EXPECT_EQ(plat::testing::SparseSha256Of(img), before);
        }
    }
}

// $Extend's entry "$Reparse" names a directory: taken for the reparse
// file, the directory's names were not counted, and its children's link
// counts were "corrected" to 0. A file of $Extend is one that carries its
// name.
TEST(CheckFuzzFindings, ExtendEntryNamingAnotherFileIsNotTrusted) {
    ORV_NTFS_TOOL("mkntfs");
    ORV_NTFS_TOOL("ntfscp");
    ORV_NTFS_TOOL("ntfscat");
    ORV_NTFS_TOOL("ntfsfix");
    ORV_NTFS_TOOL("ntfsresize");
    plat::testing::TempDir dir;
    const std::string img = dir / "entry.img";
    ASSERT_TRUE(ntfs_test::MakeNtfsImage(img, ntfs_test::ImageSpec{}));
    {
        ntfs_write_kit::ApiVolume v(img);
        ASSERT_EQ(v.result, api::kOk);
        ASSERT_EQ(VOZDCreateDir(&v.dev, "/d"), api::kOk);
        ASSERT_EQ(v.Flush(), api::kOk);
    }
    ASSERT_TRUE(ntfs_test::NtfsCopyIn(img, "/d/f.bin", 3000, 4));
    const std::string sum = CatSha(img, "/d/f.bin");
    const Geometry g = ReadGeometry(img);
    const uint32_t d = FindRecordByName(img, g, "d");
    ASSERT_NE(d, 0u);
    const uint64_t sequence = Le(RawRecord(img, g, d).bytes, 0x10, 2);
    RawRecord extend(img, g, 11);
    const std::string key("$\0R\0e\0p\0a\0r\0s\0e\0", 16);
    const size_t name = extend.bytes.find(key);
    ASSERT_NE(name, std::string::npos);
    ASSERT_GE(name, 0x52u);
    const size_t entry = name - 0x52;
    ASSERT_EQ(Le(extend.bytes, entry, 4), 26u);
    ASSERT_TRUE(ClearOfSectorEnds(entry, 8));
    PutLe(extend.bytes, entry, 4, d);
    PutLe(extend.bytes, entry + 6, 2, sequence);
    ASSERT_TRUE(extend.Save());
    ExpectRepairHolds(img, "");
    EXPECT_EQ(Le(RawRecord(img, g, FindRecordByName(img, g, "f.bin")).bytes, 0x12, 2), 1u);
    EXPECT_EQ(CatSha(img, "/d/f.bin"), sum);
}

// $MFTMirr's valid size below its size: past it the stream reads as zeros,
// so the comparison with $MFT failed at every check however often the copy
// was written. The whole stream becomes valid.
TEST(CheckFuzzFindings, MirrorValidSizeCoversTheCopy) {
    ORV_NTFS_TOOL("mkntfs");
    ORV_NTFS_TOOL("ntfsfix");
    ORV_NTFS_TOOL("ntfsresize");
    plat::testing::TempDir dir;
    const std::string img = dir / "valid.img";
    ASSERT_TRUE(ntfs_test::MakeNtfsImage(img, ntfs_test::ImageSpec{}));
    const Geometry g = ReadGeometry(img);
    RawRecord r(img, g, 1);
    const size_t data = r.Find(0x80);
    ASSERT_NE(data, 0u);
    ASSERT_EQ(r.bytes[data + 8], 1);
    const uint64_t size = Le(r.bytes, data + 0x30, 8);
    ASSERT_GT(size, uint64_t{g.record});
    PutLe(r.bytes, data + 0x38, 8, g.record);
    ASSERT_TRUE(r.Save());
    ExpectRepairHolds(img, "Correcting $MFTMirr data.");
    RawRecord after(img, g, 1);
    EXPECT_EQ(Le(after.bytes, after.Find(0x80) + 0x38, 8), size);
}

// Record 0 unusable at the MFT's place (the mount reads it from $MFTMirr)
// and record 1 corrupt: $MFTMirr is made anew in other clusters. Record 0
// goes back to the MFT from where the mount read it, never from the new
// stream, which holds no copy yet: that wrote garbage over $MFT's record.
TEST(CheckFuzzFindings, RecordZeroComesBackFromTheOldMirror) {
    ORV_NTFS_TOOL("mkntfs");
    ORV_NTFS_TOOL("ntfscp");
    ORV_NTFS_TOOL("ntfscat");
    ORV_NTFS_TOOL("ntfsfix");
    ORV_NTFS_TOOL("ntfsresize");
    plat::testing::TempDir dir;
    const std::string img = dir / "zero.img";
    ASSERT_TRUE(ntfs_test::MakeNtfsImage(img, ntfs_test::ImageSpec{}));
    ASSERT_TRUE(ntfs_test::NtfsCopyIn(img, "/a.bin", 7000, 5));
    const std::string sum = CatSha(img, "/a.bin");
    const Geometry g = ReadGeometry(img);
    RawRecord zero(img, g, 0);
    const size_t data = zero.Find(0x80);
    ASSERT_NE(data, 0u);
    const size_t pairs = data + Le(zero.bytes, data + 0x20, 2);
    ASSERT_TRUE(ClearOfSectorEnds(pairs, 1));
    zero.bytes[pairs] = 0;  // $MFT's stream maps nothing
    ASSERT_TRUE(zero.Save());
    RawRecord one(img, g, 1);
    one.bytes[0] = 0x05;  // no FILE record
    ASSERT_TRUE(one.Save());
    ExpectRepairHolds(img, "Restoring record 0x0 of $MFT from $MFTMirr.");
    EXPECT_EQ(RawRecord(img, g, 0).bytes, ReadAt(img, g.mirrLcn * g.cluster, g.record));
    EXPECT_EQ(CatSha(img, "/a.bin"), sum);
}

// Record 0 unusable at the MFT's place: the mount reads $MFT and $Volume
// from $MFTMirr, and the check works from those copies. $Volume's record
// at the MFT's place, damaged as well, was left as it was, for the next
// check to find; it goes back from the mirror with record 0.
TEST(CheckFuzzFindings, VolumeRecordComesBackWithRecordZero) {
    ORV_NTFS_TOOL("mkntfs");
    ORV_NTFS_TOOL("ntfsfix");
    ORV_NTFS_TOOL("ntfsresize");
    plat::testing::TempDir dir;
    const std::string img = dir / "volume.img";
    ASSERT_TRUE(ntfs_test::MakeNtfsImage(img, ntfs_test::ImageSpec{}));
    const Geometry g = ReadGeometry(img);
    RawRecord zero(img, g, 0);
    const size_t data = zero.Find(0x80);
    ASSERT_NE(data, 0u);
    const size_t pairs = data + Le(zero.bytes, data + 0x20, 2);
    ASSERT_TRUE(ClearOfSectorEnds(pairs, 1));
    zero.bytes[pairs] = 0;
    ASSERT_TRUE(zero.Save());
    RawRecord volume(img, g, 3);
    const size_t sd = volume.Find(0x50);
    ASSERT_NE(sd, 0u);
    ASSERT_TRUE(ClearOfSectorEnds(volume.Value(sd), 1));
    volume.bytes[volume.Value(sd)] = 0x05;  // no descriptor revision
    ASSERT_TRUE(volume.Save());
    ExpectRepairHolds(img, "Restoring record 0x3 of $MFT from $MFTMirr.");
    EXPECT_EQ(RawRecord(img, g, 3).bytes,
              ReadAt(img, g.mirrLcn * g.cluster + 3 * g.record, g.record));
}

// Record 0 unusable at the MFT's place, and the copy the mount took from
// $MFTMirr needs a repair of its own (the system flags): the repaired record
// is written at the MFT's place, and the mirror's older copy no longer goes
// back over it at the end.
TEST(CheckFuzzFindings, RecordZeroWrittenByTheCheckStays) {
    ORV_NTFS_TOOL("mkntfs");
    ORV_NTFS_TOOL("ntfsfix");
    ORV_NTFS_TOOL("ntfsresize");
    plat::testing::TempDir dir;
    const std::string img = dir / "written.img";
    ASSERT_TRUE(ntfs_test::MakeNtfsImage(img, ntfs_test::ImageSpec{}));
    const Geometry g = ReadGeometry(img);
    RawRecord zero(img, g, 0);
    const size_t data = zero.Find(0x80);
    ASSERT_NE(data, 0u);
    const size_t pairs = data + Le(zero.bytes, data + 0x20, 2);
    ASSERT_TRUE(ClearOfSectorEnds(pairs, 1));
    zero.bytes[pairs] = 0;
    ASSERT_TRUE(zero.Save());
    std::string mirror = ReadAt(img, g.mirrLcn * g.cluster, g.record);
    RawRecord view(img, g, 0);
    view.bytes = mirror;
    const size_t si = view.Value(view.Find(0x10)) + 32;
    ASSERT_TRUE(ClearOfSectorEnds(si, 1));
    ASSERT_EQ(uint8_t(mirror[si]) & 0x06, 0x06);
    mirror[si] = char(uint8_t(mirror[si]) & ~0x06);
    ASSERT_TRUE(WriteAt(img, g.mirrLcn * g.cluster, mirror));
    ExpectRepairHolds(img, "Correcting a minor error in file 0x0.");
    RawRecord after(img, g, 0);
    EXPECT_EQ(uint8_t(after.bytes[si]) & 0x06, 0x06);
}

// $Bitmap's record free and its header damaged: the file is kept for its
// stream, and goes back in use as a record the next check accepts, not one
// the index check and the record check throw out or correct again.
TEST(CheckFuzzFindings, RevivedBitmapGetsASoundHeader) {
    ORV_NTFS_TOOL("mkntfs");
    ORV_NTFS_TOOL("ntfsfix");
    ORV_NTFS_TOOL("ntfsresize");
    struct Case {
        const char* what;
        size_t at;
        int bytes;
        uint64_t value;
    } const cases[] = {
        {"signature lost", 0, 1, 0},
        {"used size past the end marker", 0x18, 4, 0x300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        plat::testing::TempDir dir;
        const std::string img = dir / "bitmap.img";
        ASSERT_TRUE(ntfs_test::MakeNtfsImage(img, ntfs_test::ImageSpec{}));
        const Geometry g = ReadGeometry(img);
        RawRecord r(img, g, 6);
        const uint64_t used = Le(r.bytes, 0x18, 4);
        PutLe(r.bytes, c.at, c.bytes, c.value);
        r.bytes[0x16] = char(uint8_t(r.bytes[0x16]) & ~0x01);
        ASSERT_TRUE(r.Save());
        ExpectRepairHolds(img, "Creating default $Bitmap.");
        RawRecord after(img, g, 6);
        EXPECT_EQ(after.bytes.substr(0, 4), "FILE");
        EXPECT_EQ(uint8_t(after.bytes[0x16]) & 0x01, 0x01);
        EXPECT_EQ(Le(after.bytes, 0x18, 4), used);
    }
}

// The first entry of a root index buffer runs over the two entries behind
// it. The node is dropped, the sort takes the entry from it and used to
// keep the padding: the rebuilt index held an entry longer than its key,
// which every later check corrected again. The entry is taken at its key's
// length, the names under the padding come back, and the repair holds.
TEST(CheckFuzzFindings, SortedEntryDropsItsPadding) {
    ORV_NTFS_TOOL("mkntfs");
    ORV_NTFS_TOOL("ntfscp");
    ORV_NTFS_TOOL("ntfscat");
    ORV_NTFS_TOOL("ntfsls");
    ORV_NTFS_TOOL("ntfsfix");
    ORV_NTFS_TOOL("ntfsresize");
    plat::testing::TempDir dir;
    const std::string img = dir / "padded.img";
    ASSERT_TRUE(ntfs_test::MakeNtfsImage(img, ntfs_test::ImageSpec{}));
    for (int i = 0; i < 40; ++i)
        ASSERT_TRUE(ntfs_test::NtfsCopyIn(
            img, "/file-with-a-long-name-" + std::to_string(i) + ".bin", 100, uint32_t(i)));
    const std::string sum = CatSha(img, "/file-with-a-long-name-7.bin");
    const Geometry g = ReadGeometry(img);
    RawRecord root(img, g, 5);
    const size_t alloc = root.Find(0xA0, "$I30");
    ASSERT_NE(alloc, 0u);
    // The stream's first run: its header byte, then the length and the
    // cluster number.
    const size_t run = alloc + Le(root.bytes, alloc + 0x20, 2);
    const int lengthBytes = uint8_t(root.bytes[run]) & 0x0F;
    const int lcnBytes = uint8_t(root.bytes[run]) >> 4;
    ASSERT_GT(lcnBytes, 0);
    const uint64_t lcn = Le(root.bytes, run + 1 + lengthBytes, lcnBytes);
    std::string buffer = ReadAt(img, lcn * g.cluster, 4096);
    ASSERT_EQ(buffer.compare(0, 4, "INDX"), 0);
    const size_t first = 24 + Le(buffer, 24, 4);
    size_t covered = 0, at = first;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(Le(buffer, at + 12, 2) & 2, 0u) << "too few entries";
        const size_t length = Le(buffer, at + 8, 2);
        covered += length;
        at += length;
    }
    ASSERT_TRUE(ClearOfSectorEnds(first + 8, 2));
    PutLe(buffer, first + 8, 2, covered);
    ASSERT_TRUE(WriteAt(img, lcn * g.cluster, buffer));
    ExpectRepairHolds(img, "Sorting index 0x30 \"$I30\" in file 0x5 (.).");
    const std::string listing = Output("ntfsls " + Quote(img));
    for (int i = 0; i < 40; ++i) {
        const std::string name = "file-with-a-long-name-" + std::to_string(i) + ".bin";
        EXPECT_NE(listing.find(name + "\n"), std::string::npos) << name;
    }
    EXPECT_EQ(CatSha(img, "/file-with-a-long-name-7.bin"), sum);
}

// A file's record whose update sequence lies over its own flags fails its
// fixups and is freed; clearing the in-use flag there would be undone by
// the sequence number the write lays, so the entry stayed behind for the
// next check to delete. The record is written as a sound free one, the
// entry goes in the same repair, and the other file is untouched.
TEST(CheckFuzzFindings, FreedRecordWithSequenceOverItsFlagsStaysFree) {
    ORV_NTFS_TOOL("mkntfs");
    ORV_NTFS_TOOL("ntfscp");
    ORV_NTFS_TOOL("ntfscat");
    ORV_NTFS_TOOL("ntfsfix");
    ORV_NTFS_TOOL("ntfsresize");
    plat::testing::TempDir dir;
    const std::string img = dir / "freed.img";
    ASSERT_TRUE(ntfs_test::MakeNtfsImage(img, ntfs_test::ImageSpec{}));
    ASSERT_TRUE(ntfs_test::NtfsCopyIn(img, "/a.bin", 300, 1));
    ASSERT_TRUE(ntfs_test::NtfsCopyIn(img, "/b.bin", 5000, 2));
    const std::string sum = CatSha(img, "/b.bin");
    const Geometry g = ReadGeometry(img);
    // ntfscp's first file lands in record 64.
    RawRecord r(img, g, 64);
    ASSERT_EQ(NameLengthAt(r) == 0 ? 0 : uint8_t(r.bytes[NameLengthAt(r)]), 5);
    PutLe(r.bytes, 4, 2, 0x16);
    ASSERT_TRUE(r.Save());
    ExpectRepairHolds(img,
                      "Deleting entry 0x40 \"a.bin\" from index 0x5 (.) (MFT record is free).");
    RawRecord after(img, g, 64);
    EXPECT_EQ(after.bytes.substr(0, 4), "FILE");
    EXPECT_EQ(uint8_t(after.bytes[0x16]) & 0x01, 0);
    EXPECT_EQ(CatSha(img, "/b.bin"), sum);
}

// $MFT's initialized size below the records in use: past it every record
// reads as zeros, and the index pass deleted the names of $Secure, $UpCase,
// $Extend and every user file as out of the valid MFT. The size moves up
// over the records in use, the files keep their names and data, and a
// damaged record in between is written as a free one. An initialized size
// ending inside a record is covered too.
TEST(CheckFuzzFindings, MftValidSizeCoversTheRecordsInUse) {
    ORV_NTFS_TOOL("mkntfs");
    ORV_NTFS_TOOL("ntfscp");
    ORV_NTFS_TOOL("ntfscat");
    ORV_NTFS_TOOL("ntfsfix");
    ORV_NTFS_TOOL("ntfsresize");
    struct Case {
        uint64_t validRecords;  // whole records
        uint32_t extraBytes;    // and a part of the next one
        bool damageGap;         // record 30 (free) made garbage
    } const cases[] = {{9, 0, false}, {8, 0x100, true}, {12, 0, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.validRecords << "+" << c.extraBytes);
        plat::testing::TempDir dir;
        const std::string img = dir / "mftvalid.img";
        ASSERT_TRUE(ntfs_test::MakeNtfsImage(img, ntfs_test::ImageSpec{}));
        ASSERT_TRUE(ntfs_test::NtfsCopyIn(img, "/a.bin", 7000, 3));
        ASSERT_TRUE(ntfs_test::NtfsCopyIn(img, "/b.bin", 300, 4));
        const std::string a = CatSha(img, "/a.bin");
        const std::string b = CatSha(img, "/b.bin");
        const Geometry g = ReadGeometry(img);
        RawRecord zero(img, g, 0);
        const size_t data = zero.Find(0x80);
        ASSERT_NE(data, 0u);
        const uint64_t size = Le(zero.bytes, data + 0x30, 8);
        ASSERT_GT(size, uint64_t{65} * g.record);
        ASSERT_EQ(Le(zero.bytes, data + 0x38, 8), size);
        PutLe(zero.bytes, data + 0x38, 8, c.validRecords * g.record + c.extraBytes);
        ASSERT_TRUE(zero.Save());
        if (c.damageGap) {
            RawRecord gap(img, g, 30);
            ASSERT_EQ(uint8_t(gap.bytes[0x16]) & 0x01, 0);
            for (size_t at = 0; at < gap.bytes.size(); ++at)
                gap.bytes[at] = char(0x5A ^ at);
            ASSERT_TRUE(gap.Save());
        }
        const std::string before = plat::testing::SparseSha256Of(img);
        const CheckRun look = CheckImage(img, false);
        EXPECT_EQ(look.result, api::kOk);
        EXPECT_EQ(look.status, VOZD::kCheckErrorsLeft);
        EXPECT_FALSE(look.said("Out of valid MFT")) << look.text;
        EXPECT_EQ(plat::testing::SparseSha256Of(img), before);
        ExpectRepairHolds(img, "Correcting $MFT valid data size.");
        const CheckRun fixed = CheckImage(img, false);
        EXPECT_FALSE(fixed.said("Deleting entry")) << fixed.text;
        RawRecord after(img, g, 0);
        EXPECT_GE(Le(after.bytes, after.Find(0x80) + 0x38, 8), uint64_t{65} * g.record);
        EXPECT_EQ(CatSha(img, "/a.bin"), a);
        EXPECT_EQ(CatSha(img, "/b.bin"), b);
        const std::string listing =
            Output("ntfsls -s " + Quote(img)) + Output("ntfsls " + Quote(img));
        for (const char* name : {"$Secure", "$UpCase", "$Extend", "a.bin", "b.bin"})
            EXPECT_NE(listing.find(std::string(name) + "\n"), std::string::npos) << name;
        if (c.damageGap) {
            RawRecord gap(img, g, 30);
            EXPECT_EQ(gap.bytes.substr(0, 4), "FILE");
            EXPECT_EQ(uint8_t(gap.bytes[0x16]) & 0x01, 0);
        }
    }
}

// A file whose header counts more than 512 links has its names passed over
// by the name check; a damaged count there hid the file's names, the link
// pass then set the count the entries showed, and the next check found the
// names unchecked (here a directory entry whose attributes are stale). The
// count comes down to what the names give before the names are checked.
TEST(CheckFuzzFindings, DamagedLinkCountDoesNotHideTheNames) {
    ORV_NTFS_TOOL("mkntfs");
    ORV_NTFS_TOOL("ntfscp");
    ORV_NTFS_TOOL("ntfscat");
    ORV_NTFS_TOOL("ntfsfix");
    ORV_NTFS_TOOL("ntfsresize");
    for (const uint16_t links : {uint16_t{513}, uint16_t{65534}, uint16_t{0xFFFF}}) {
        SCOPED_TRACE(links);
        plat::testing::TempDir dir;
        const std::string img = dir / "links.img";
        ASSERT_TRUE(ntfs_test::MakeNtfsImage(img, ntfs_test::ImageSpec{}));
        ASSERT_TRUE(ntfs_test::NtfsCopyIn(img, "/a.bin", 3000, 6));
        const std::string sum = CatSha(img, "/a.bin");
        const Geometry g = ReadGeometry(img);
        // ntfscp's first file lands in record 64.
        RawRecord r(img, g, 64);
        ASSERT_EQ(Le(r.bytes, 0x12, 2), 1u);
        PutLe(r.bytes, 0x12, 2, links);
        const size_t si = r.Find(0x10);
        ASSERT_NE(si, 0u);
        const size_t attrib = r.Value(si) + 32;
        ASSERT_TRUE(ClearOfSectorEnds(attrib, 4));
        PutLe(r.bytes, attrib, 4, Le(r.bytes, attrib, 4) | 0x2);  // hidden
        ASSERT_TRUE(r.Save());
        const std::string before = plat::testing::SparseSha256Of(img);
        const CheckRun look = CheckImage(img, false);
        EXPECT_EQ(look.result, api::kOk);
        EXPECT_NE(look.status, VOZD::kCheckClean);
        EXPECT_EQ(plat::testing::SparseSha256Of(img), before);
        ExpectRepairHolds(img, "");
        EXPECT_EQ(Le(RawRecord(img, g, 64).bytes, 0x12, 2), 1u);
        EXPECT_EQ(CatSha(img, "/a.bin"), sum);
    }
}

// A rebuilt root keeps its sequence number, which need not be the one the
// formatter gives record 5. $UpCase made anew after it named the root with
// the formatter's sequence, and the next check moved that name again. The
// new file's names point to the root as it is.
TEST(CheckFuzzFindings, RebuiltSystemFileNamesTheRootItHas) {
    ORV_NTFS_TOOL("mkntfs");
    ORV_NTFS_TOOL("ntfscp");
    ORV_NTFS_TOOL("ntfscat");
    ORV_NTFS_TOOL("ntfsfix");
    ORV_NTFS_TOOL("ntfsresize");
    plat::testing::TempDir dir;
    const std::string img = dir / "rootseq.img";
    ASSERT_TRUE(ntfs_test::MakeNtfsImage(img, ntfs_test::ImageSpec{}));
    ASSERT_TRUE(ntfs_test::NtfsCopyIn(img, "/a.bin", 3000, 8));
    const std::string sum = CatSha(img, "/a.bin");
    const Geometry g = ReadGeometry(img);
    RawRecord root(img, g, 5);
    ASSERT_EQ(Le(root.bytes, 0x10, 2), 5u);
    PutLe(root.bytes, 0x10, 2, 6);
    PutLe(root.bytes, 0x16, 2, 0x1);  // in use, no directory flag
    ASSERT_TRUE(root.Save());
    RawRecord upcase(img, g, 10);
    const size_t data = upcase.Find(0x80);
    ASSERT_NE(data, 0u);
    ASSERT_EQ(upcase.bytes[data + 8], 1);
    PutLe(upcase.bytes, data + 0x30, 8, 0x10000);
    PutLe(upcase.bytes, data + 0x38, 8, 0x10000);
    ASSERT_TRUE(upcase.Save());
    ExpectRepairHolds(img, "Creating default $UpCase file.");
    RawRecord after(img, g, 10);
    const size_t fn = after.Find(0x30);
    ASSERT_NE(fn, 0u);
    EXPECT_EQ(Le(after.bytes, after.Value(fn), 8), uint64_t{5} | uint64_t{6} << 48);
    // The root's entries named it under sequence 5: the file is lost and
    // found again, whole.
    EXPECT_EQ(CatSha(img, "/found.000/fil000.chk"), sum);
}

// Both boot sectors' MFT cluster damaged alike, pointing into the MFT at
// record 16: the mount reads $MFT and $Volume from the mirror, and the
// check wrote records 0 to 3 back at the damaged place, over records 16 to
// 19, while the volume's own run list says where $MFT starts. The records
// load from there, and only the boot sector's field is put right. (With
// the copy intact, sector 0 is restored from it instead.)
TEST(CheckFuzzFindings, DamagedMftClusterOfTheBootSectorIsTheOneCorrected) {
    ORV_NTFS_TOOL("mkntfs");
    ORV_NTFS_TOOL("ntfscp");
    ORV_NTFS_TOOL("ntfscat");
    ORV_NTFS_TOOL("ntfsfix");
    ORV_NTFS_TOOL("ntfsresize");
    plat::testing::TempDir dir;
    const std::string img = dir / "mftlcn.img";
    ASSERT_TRUE(ntfs_test::MakeNtfsImage(img, ntfs_test::ImageSpec{}));
    ASSERT_TRUE(ntfs_test::NtfsCopyIn(img, "/a.bin", 3000, 9));
    const std::string sum = CatSha(img, "/a.bin");
    const Geometry g = ReadGeometry(img);
    ASSERT_EQ(uint64_t{16} * g.record % g.cluster, 0u);
    const uint64_t wrong = g.mftLcn + uint64_t{16} * g.record / g.cluster;
    const std::string tail = ReadAt(img, g.RecordOffset(16), 4 * g.record);
    std::string boot = ReadAt(img, 0, 512);
    PutLe(boot, 0x30, 8, wrong);
    ASSERT_TRUE(WriteAt(img, 0, boot));
    ASSERT_TRUE(WriteAt(img, ntfs_test::ImageSpec{}.bytes - 512, boot));
    char text[96];
    std::snprintf(
        text, sizeof text, "Correct boot's MFT cluster: instead of 0x%llx must be 0x%llx.",
        static_cast<unsigned long long>(wrong), static_cast<unsigned long long>(g.mftLcn));
    ExpectRepairHolds(img, text);
    EXPECT_EQ(ReadGeometry(img).mftLcn, g.mftLcn);
    EXPECT_EQ(ReadAt(img, g.RecordOffset(16), 4 * g.record), tail);
    EXPECT_EQ(CatSha(img, "/a.bin"), sum);
}

// Record 0 unusable at the MFT's place (the mount reads it from the
// mirror) and $MFTMirr's stream with sizes that do not fit, so the record
// pass drops it and the stream is made anew elsewhere: the mirror's copy of
// records 0 and 3 went back to the MFT only when $MFTMirr was sound, and
// the new mirror then copied the unusable record 0, leaving a volume no
// mount takes. The copy goes back from the old place first.
TEST(CheckFuzzFindings, RecordZeroComesBackBeforeTheMirrorIsMadeAnew) {
    ORV_NTFS_TOOL("mkntfs");
    ORV_NTFS_TOOL("ntfscp");
    ORV_NTFS_TOOL("ntfscat");
    ORV_NTFS_TOOL("ntfsfix");
    ORV_NTFS_TOOL("ntfsresize");
    plat::testing::TempDir dir;
    const std::string img = dir / "zero2.img";
    ASSERT_TRUE(ntfs_test::MakeNtfsImage(img, ntfs_test::ImageSpec{}));
    ASSERT_TRUE(ntfs_test::NtfsCopyIn(img, "/a.bin", 3000, 10));
    const std::string sum = CatSha(img, "/a.bin");
    const Geometry g = ReadGeometry(img);
    const std::string mirrored = ReadAt(img, g.mirrLcn * g.cluster, g.record);
    RawRecord zero(img, g, 0);
    const size_t si = zero.Find(0x10);
    ASSERT_NE(si, 0u);
    ASSERT_TRUE(ClearOfSectorEnds(si + 16, 4));
    PutLe(zero.bytes, si + 16, 4, 0x2CC2C2);  // a value far past the record
    ASSERT_TRUE(zero.Save());
    RawRecord one(img, g, 1);
    const size_t data = one.Find(0x80);
    ASSERT_NE(data, 0u);
    ASSERT_EQ(one.bytes[data + 8], 1);
    PutLe(one.bytes, data + 0x30, 8, 12 * Le(one.bytes, data + 0x28, 8));
    ASSERT_TRUE(one.Save());
    ExpectRepairHolds(img, "Restoring record 0x0 of $MFT from $MFTMirr.");
    EXPECT_EQ(RawRecord(img, g, 0).bytes, mirrored);
    EXPECT_EQ(CatSha(img, "/a.bin"), sum);
}

// $UpCase made anew after the security pass took the formatter's security
// id, which names a descriptor this volume's $Secure no longer holds (the
// pass had dropped it as invalid and reset the system files to 0): the next
// check found the new file's id invalid. A file made anew keeps only an id
// the store holds.
TEST(CheckFuzzFindings, SystemFileMadeAfterTheSecurityPassKeepsAValidId) {
    ORV_NTFS_TOOL("mkntfs");
    ORV_NTFS_TOOL("ntfscp");
    ORV_NTFS_TOOL("ntfscat");
    ORV_NTFS_TOOL("ntfsfix");
    ORV_NTFS_TOOL("ntfsresize");
    plat::testing::TempDir dir;
    const std::string img = dir / "secid.img";
    ASSERT_TRUE(ntfs_test::MakeNtfsImage(img, ntfs_test::ImageSpec{}));
    ASSERT_TRUE(ntfs_test::NtfsCopyIn(img, "/a.bin", 3000, 11));
    const std::string sum = CatSha(img, "/a.bin");
    const Geometry g = ReadGeometry(img);
    // The descriptor under id 0x100 in $SDS made invalid (revision 0).
    RawRecord secure(img, g, 9);
    const size_t sds = secure.Find(0x80, "$SDS");
    ASSERT_NE(sds, 0u);
    ASSERT_EQ(secure.bytes[sds + 8], 1);
    const size_t pairs = sds + Le(secure.bytes, sds + 0x20, 2);
    const uint8_t h = uint8_t(secure.bytes[pairs]);
    const int lb = h & 0xF, ob = h >> 4;
    ASSERT_GT(ob, 0);
    const uint64_t lcn = Le(secure.bytes, pairs + 1 + lb, ob);
    std::string block = ReadAt(img, lcn * g.cluster, 0x1000);
    size_t at = 0;
    while (at + 20 <= block.size() && Le(block, at + 4, 4) != 0x100)
        at += (Le(block, at + 16, 4) + 15) & ~size_t{15};
    ASSERT_LT(at + 21, block.size());
    block[at + 20] = 0;
    ASSERT_TRUE(WriteAt(img, lcn * g.cluster, block));
    RawRecord upcase(img, g, 10);
    const size_t data = upcase.Find(0x80);
    ASSERT_NE(data, 0u);
    PutLe(upcase.bytes, data + 0x30, 8, 0x10000);
    PutLe(upcase.bytes, data + 0x38, 8, 0x10000);
    ASSERT_TRUE(upcase.Save());
    ExpectRepairHolds(img, "Creating default $UpCase file.");
    RawRecord after(img, g, 10);
    const size_t si = after.Find(0x10);
    ASSERT_NE(si, 0u);
    EXPECT_EQ(Le(after.bytes, after.Value(si) + 52, 4), 0u);
    EXPECT_EQ(CatSha(img, "/a.bin"), sum);
}

}  // namespace
