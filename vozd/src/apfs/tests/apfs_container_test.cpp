// The container mounted over mkapfs images: geometry, free space and names
// as sleuthkit and libfsapfs read them; a change written as a new
// checkpoint that apfsck accepts; a cut anywhere in that write leaving the
// old or the new checkpoint whole.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/api/result.h"
#include "enginetest/cut_device.h"
#include "enginetest/engine_services.h"
#include "enginetest/file_device.h"
#include "enginetest/mounted_volume.h"
#include "testing/tools.h"
#include "vozd/src/apfs/apfs_super.h"
#include "vozd/src/apfs/apfs_volume.h"
#include "vozd/src/apfs/tests/apfs_test_mount.h"

namespace {

using namespace VOZD::apfs;
using apfs_test::Mounted;
using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;
using plat::testing::TempDir;

// Each test starts with this, since the images are made by mkapfs and the expected values and
// verdicts come from the other three programs.
#define NEED_TOOLS() ORV_REQUIRE_TOOL("mkapfs", "apfsck", "fsapfsinfo", "pstat")

// The status of the command is not looked at, so a command that fails shows only as text that does
// not match what the test expects.
std::string Output(const std::string& command) {
    std::string out;
    RunShellStdout(command, &out);
    return out;
}

// The value after "label" up to the end of its line, trimmed.
std::string Field(const std::string& text, const std::string& label) {
    // The first match wins and a missing label gives an empty string, so a label must be long
    // enough to tell its line from those before it.
    const size_t at = text.find(label);
    if (at == std::string::npos) {
        return "";
    }
    // Skipping colons as well as blanks lets callers write the label with or without its colon.
    // "Block Size: 4096 B" gives "4096 B" for "Block Size:". With nothing after the label, start
    // stops on the newline itself and the value comes out empty.
    size_t start = text.find_first_not_of(" \t:", at + label.size());
    const size_t end = text.find('\n', start);
    // On a last line without a newline, end is npos. The difference is then still larger than what
    // is left, and substr stops at the end of the text.
    std::string v = text.substr(start, end - start);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\r')) {
        v.pop_back();
    }
    return v;
}

// Takes 16 bytes and prints them in stored order with no byte swapping, in lower case, so that the
// result can be compared directly with what fsapfsinfo prints. The text is 32 digits and 4 dashes,
// 37 bytes with the terminator.
std::string Uuid(const uint8_t* u) {
    char s[40];
    std::snprintf(s, sizeof s,
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", u[0],
                  u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13],
                  u[14], u[15]);
    return s;
}

// The options go in unquoted so that the shell splits "-L Cased -s" into arguments, while the path
// is quoted. The image name is fixed, so one directory holds one such image. A failure here is
// first noticed when the test mounts the file.
std::string MakeImage(const std::string& dir, uint64_t mib, const std::string& options) {
    const std::string image = dir + "/c.img";
    RunShell("truncate -s " + std::to_string(mib) + "M " + Quote(image) + " && mkapfs " + options +
             " " + Quote(image) + " >/dev/null");
    return image;
}

// The verdict is the exit status alone. The error stream is folded into the report so that a
// failed expectation can print what apfsck complained about.
bool Clean(const std::string& image, std::string* report) {
    return RunShell("apfsck -cuw " + Quote(image) + " 2>&1", report) == 0;
}

// The name must repeat the label given with -L in options, because the test compares the mounted
// volume's name with it.
struct Shape {
    uint64_t mib;
    const char* options;
    const char* name;
};

class ApfsContainer : public ::testing::TestWithParam<Shape> {};

TEST_P(ApfsContainer, MountAgreesWithSleuthkitAndLibfsapfs) {
    NEED_TOOLS();
    const Shape shape = GetParam();
    TempDir dir;
    const std::string image = MakeImage(dir.path(), shape.mib, shape.options);
    // The mount stays open while pstat and fsapfsinfo read the same file, which works because it
    // is read-only and leaves the image as mkapfs made it.
    Mounted m(image, true);
    ASSERT_EQ(m.rc, api::kOk);
    const std::string pstat = Output("pstat " + Quote(image));
    // pstat prints the unit after the number, so the expected text needs the " B".
    EXPECT_EQ(Field(pstat, "Block Size:"), std::to_string(m.super->GetBlockSize()) + " B");
    EXPECT_EQ(Field(pstat, "Number of Blocks:"), std::to_string(m.super->GetBlocksCount()));
    EXPECT_EQ(Field(pstat, "Number of Free Blocks:"),
              std::to_string(m.super->GetFreeBlocksCount()));
    ASSERT_EQ(m.super->VolumesInUse(), 1u);
    CApfsVolumeSb* v = m.super->Volume(0);
    const std::string name = reinterpret_cast<const char*>(v->SuperBlock() + kApsbName);
    EXPECT_EQ(name, shape.name);
    const std::string info = Output("fsapfsinfo " + Quote(image));
    EXPECT_EQ(Field(info, "Name"), name);
    // Field stops at the first "Identifier", which has to be the container's. The volume's UUID is
    // therefore looked for anywhere in the output on the next line.
    EXPECT_EQ(Field(info, "Identifier"), Uuid(m.super->MainSuperBlock() + kNxUuid));
    EXPECT_NE(info.find(Uuid(v->Uuid())), std::string::npos) << info;
    // Only the Cased shape carries -s. The search is case-sensitive, so the capital in "-L Small"
    // does not count as the option.
    EXPECT_EQ(v->CaseSensitive(), std::string(shape.options).find("-s") != std::string::npos);
    // A read-only mount writes nothing.
    EXPECT_EQ(m.cut.writes, 0);
}

INSTANTIATE_TEST_SUITE_P(Shapes, ApfsContainer,
                         ::testing::Values(Shape{128, "-L Small", "Small"},
                                           Shape{512, "-L Cased -s", "Cased"},
                                           Shape{8192, "-L Large", "Large"}));

// Renames the volume and flushes: one new checkpoint.
VOZD::Result Rename(Mounted& m, const char* name) {
    uint8_t* sb = m.super->Volume(0)->MutableSuperBlock();
    // Clearing the whole field first matters when the new name is shorter: "After" copied over
    // "Before" would otherwise read "Aftere". The zeros also end the string, as the copy below
    // brings no terminator, so a name must stay under 256 bytes.
    std::memset(sb + kApsbName, 0, 256);
    std::memcpy(sb + kApsbName, name, std::strlen(name));
    // The edit went through a raw pointer, and a Flush that sees no change writes no checkpoint,
    // so Touch has to come between the two.
    m.super->Touch();
    return m.super->Flush();
}

// Reads the name from the file with a foreign tool instead of the code under test. Callers close
// their mount or leave its scope first, so that the file is complete.
std::string VolumeName(const std::string& image) {
    return Field(Output("fsapfsinfo " + Quote(image)), "Name");
}

TEST(ApfsCheckpoint, ChangesGoToANewCheckpoint) {
    NEED_TOOLS();
    TempDir dir;
    const std::string image = MakeImage(dir.path(), 256, "-L Before");
    uint64_t firstXid = 0;
    {
        Mounted m(image);
        ASSERT_EQ(m.rc, api::kOk);
        firstXid = m.super->MountedXid();
        ASSERT_EQ(Rename(m, "After"), api::kOk);
        // One flush with changes moves the transaction number by exactly one.
        EXPECT_EQ(m.super->MountedXid(), firstXid + 1);
        // A second transaction on the same mount.
        ASSERT_EQ(Rename(m, "Again"), api::kOk);
        // Nothing changed: no checkpoint.
        const int64_t writes = m.cut.writes;
        ASSERT_EQ(m.super->Flush(), api::kOk);
        EXPECT_EQ(m.cut.writes, writes);
    }
    std::string report;
    EXPECT_TRUE(Clean(image, &report)) << report;
    EXPECT_EQ(VolumeName(image), "Again");
    Mounted again(image, true);
    ASSERT_EQ(again.rc, api::kOk);
    // Two renames make firstXid + 2. The empty flush and the closing of the mount must not have
    // added a checkpoint of their own.
    EXPECT_EQ(again.super->MountedXid(), firstXid + 2);
    EXPECT_STREQ(reinterpret_cast<const char*>(again.super->Volume(0)->SuperBlock() + kApsbName),
                 "Again");
    // One checkpoint back: the older name, read-only.
    Mounted older(image, false, -1, 1);
    ASSERT_EQ(older.rc, api::kOk);
    EXPECT_STREQ(reinterpret_cast<const char*>(older.super->Volume(0)->SuperBlock() + kApsbName),
                 "After");
    // The mount did not ask for read-only; going back to an older checkpoint makes it so.
    EXPECT_TRUE(older.super->IsReadOnly(0));
    Mounted tooOld(image, true, -1, 5);
    // Going back further than the image's history is an error, not a mount of the oldest
    // checkpoint found.
    EXPECT_EQ(tooOld.rc, api::kErrInconsistent);
}

TEST(ApfsCheckpoint, ACutLeavesTheOldOrTheNewCheckpoint) {
    NEED_TOOLS();
    TempDir dir;
    const std::string pristine = MakeImage(dir.path(), 256, "-L Before");
    int64_t total = 0;
    {
        const std::string image = dir.path() + "/count.img";
        RunShell("cp " + Quote(pristine) + " " + Quote(image));
        Mounted m(image);
        ASSERT_EQ(m.rc, api::kOk);
        ASSERT_EQ(Rename(m, "After"), api::kOk);
        // Read before the mount goes out of scope, so that it counts the writes of mounting and
        // renaming but none from closing.
        total = m.cut.writes;
    }
    // Guards the loop below against proving nothing, should the count ever come out as almost
    // zero.
    ASSERT_GT(total, 3);
    // The upper bound is included: k == total lets all the writes through and is the one round in
    // which the rename must succeed.
    for (int64_t k = 0; k <= total; ++k) {
        const std::string image = dir.path() + "/cut.img";
        RunShell("cp " + Quote(pristine) + " " + Quote(image));
        {
            Mounted m(image, false, k);
            // Mounting has to succeed even for k = 0, so it may not depend on a write getting
            // through.
            ASSERT_EQ(m.rc, api::kOk);
            const VOZD::Result rc = Rename(m, "After");
            // Success must be reported exactly when no write was cut; a lost last write may not
            // pass as kOk.
            EXPECT_EQ(rc == api::kOk, k >= total) << k;
            // What the cut left is not flushed again on the way out.
            m.cut.readOnly = true;
        }
        // The next mount finishes what the cut left (block 0's copy of the
        // newest superblock).
        {
            Mounted next(image);
            ASSERT_EQ(next.rc, api::kOk) << k;
        }
        std::string report;
        EXPECT_TRUE(Clean(image, &report)) << "cut after " << k << " writes:\n" << report;
        const std::string name = VolumeName(image);
        // The new name is there once the checkpoint's superblock is.
        EXPECT_TRUE(name == "After" || (name == "Before" && k < total)) << k << ": " << name;
        // And it can write again.
        Mounted next(image);
        ASSERT_EQ(next.rc, api::kOk) << k;
        ASSERT_EQ(Rename(next, "Next"), api::kOk) << k;
        // Closed by hand because next is still in scope when apfsck and fsapfsinfo read the image.
        next.Close();
        EXPECT_TRUE(Clean(image, &report)) << "after the cut after " << k << ":\n" << report;
        EXPECT_EQ(VolumeName(image), "Next") << k;
    }
}

TEST(ApfsCheckpoint, DamageIsRefused) {
    NEED_TOOLS();
    TempDir dir;
    const std::string image = MakeImage(dir.path(), 128, "-L X");
    // Compared at the end of the test to show that only the copies were damaged.
    const std::string hash = Output("sha256sum < " + Quote(image));
    struct Case {
        const char* what;
        uint64_t offset;
        VOZD::Result expected;
    };
    // Damage in block 0 is refused before anything is written.
    const Case cases[] = {
        {"main magic", 32, api::kErrNotRecognised},
        {"main checksum", 200, api::kErrInconsistent},
    };
    for (const Case& c : cases) {
        const std::string copy = dir.path() + "/bad.img";
        // bs=1 makes seek count bytes, and conv=notrunc keeps the rest of the image. Changing the
        // magic also breaks the checksum, yet the expected result is kErrNotRecognised, so the
        // magic has to be judged first.
        RunShell("cp " + Quote(image) + " " + Quote(copy) +
                 " && printf '\\377' | dd of=" + Quote(copy) +
                 " bs=1 seek=" + std::to_string(c.offset) + " conv=notrunc status=none");
        const std::string before = Output("sha256sum < " + Quote(copy));
        {
            // A writable mount on purpose: the hashes before and after show that the refusal
            // itself wrote nothing.
            Mounted m(copy);
            EXPECT_EQ(m.rc, c.expected) << c.what;
        }
        EXPECT_EQ(Output("sha256sum < " + Quote(copy)), before) << c.what;
    }
    EXPECT_EQ(Output("sha256sum < " + Quote(image)), hash);
}

// Damage behind a good checksum: the space manager's internal-pool ring
// with a slot out of range, twice, or a list that does not end at its tail.
TEST(ApfsCheckpoint, ADamagedPoolRingIsRefused) {
    NEED_TOOLS();
    TempDir dir;
    const std::string image = MakeImage(dir.path(), 128, "-L X");
    uint64_t smBlock = 0;
    {
        Mounted m(image, true);
        ASSERT_EQ(m.rc, api::kOk);
        const uint8_t* sb = static_cast<const uint8_t*>(m.super->SuperBlock());
        // Turns the space manager's object id into the block that holds it. The number found on
        // the intact image is valid for the copies below, as they are byte for byte the same.
        ASSERT_EQ(m.super->EphemeralBlock(Le64(sb + kNxSpaceman), kTypeSpaceman, &smBlock),
                  api::kOk);
    }
    struct Case {
        const char* what;
        size_t offset;
        uint16_t value;
    };
    const Case cases[] = {
        {"tail out of range", 322, 0x7777},
        {"head out of range", 320, 0x7777},
        {"head on the bitmap's own slot", 320, 0},
        {"list past its tail", 322, 3},
    };
    for (const Case& c : cases) {
        const std::string copy = dir.path() + "/bad.img";
        RunShell("cp " + Quote(image) + " " + Quote(copy));
        std::string bytes = plat::testing::ReadFile(copy);
        // Block number to byte offset, with 4096-byte blocks: block 10 would start at byte 40960.
        auto* block = reinterpret_cast<uint8_t*>(bytes.data()) + smBlock * 4096;
        Put16(block + c.offset, c.value);
        // Without a fresh checksum the mount would stop at the checksum, and the check of the ring
        // would not be reached.
        CreateFSum(block, 4096);
        ASSERT_TRUE(plat::testing::WriteFile(copy, bytes));
        const std::string before = Output("sha256sum < " + Quote(copy));
        {
            Mounted m(copy);
            EXPECT_EQ(m.rc, api::kErrInconsistent) << c.what;
        }
        EXPECT_EQ(Output("sha256sum < " + Quote(copy)), before) << c.what;
    }
}

}  // namespace
