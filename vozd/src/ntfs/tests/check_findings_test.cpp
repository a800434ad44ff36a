// Whole checks of small mkntfs volumes that once came out of a repair in a
// state a second check did not accept: a repair must either leave a volume
// the check finds clean, or say that errors are left.
#include <gtest/gtest.h>

#include <string>

#include "vozd/src/ntfs/chkntfs.h"
#include "vozd/src/ntfs/tests/check_kit_chk.h"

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
    testing_services::EngineServices env;
    ntfs_test::FileDevice dev(img);
    ntfs_test::ScriptedMessage sink;
    FixedTime time;
    VOZD::CHKDSK_INFO info{};
    VOZD::OptCheck o{};
    o.fix = fix ? 1 : 0;
    Outcome out;
    out.result = VOZD::CheckNtfs(env.mm, &dev, env.strings, &time, &sink, nullptr, &o, &info);
    out.status = info.Status;
    out.writes = dev.writeCalls;
    for (const char* t : {"Resizing $LogFile.", "Can't fix $LogFile.", "incorrect links count"})
        if (sink.Said(t))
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
