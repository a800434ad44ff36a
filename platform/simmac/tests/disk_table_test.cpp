/*
 * Checks how device names, JSON descriptions and partition tables become disks, first on plain
 * values, then on image files. The fixture builds a small machine in a temporary folder and points
 * SIMMAC_ROOT at it, so DiskNumbers, LoadDisks, LoadDisk and ResolveDevice find the images without
 * being given a path. Two of its tests change those files between loads, from this process and
 * from a shell, and expect the next answer to follow. The last test points the same variable at a
 * shared sample machine.
 */
#include "simmac/disk_table.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>

#include "testing/sample_machine.h"

namespace plat::simmac {
namespace {

using testing::Quote;
using testing::RunShell;

TEST(DeviceNames, ParseAndPrint) {
    struct Case {
        const char* text;
        bool ok;
        uint32_t disk, slice;
        bool raw;
    };
    // Slice 0 stands for the whole disk once parsed, so disk0s0 is refused as text. Leading zeros
    // are refused too, which leaves one spelling per device. The disk number stops at five digits:
    // 99999 parses, 100000 does not.
    const Case cases[] = {
        {"disk0", true, 0, 0, false},
        {"rdisk0", true, 0, 0, true},
        {"disk12s3", true, 12, 3, false},
        {"rdisk2s10", true, 2, 10, true},
        {"disk99999", true, 99999, 0, false},
        {"disk100000", false, 0, 0, false},
        {"disk", false, 0, 0, false},
        {"disk01", false, 0, 0, false},
        {"disk0s0", false, 0, 0, false},
        {"disk0s01", false, 0, 0, false},
        {"disk0s", false, 0, 0, false},
        {"disk0s1x", false, 0, 0, false},
        {"disk0x", false, 0, 0, false},
        {"rrdisk0", false, 0, 0, false},
        {"Disk0", false, 0, 0, false},
        {"disk-1", false, 0, 0, false},
        {"", false, 0, 0, false},
    };
    for (const Case& c : cases) {
        auto d = ParseBsdName(c.text);
        ASSERT_EQ(bool(d), c.ok) << c.text;
        if (d) {
            EXPECT_EQ(d->disk, c.disk) << c.text;
            EXPECT_EQ(d->slice, c.slice) << c.text;
            EXPECT_EQ(d->raw, c.raw) << c.text;
            EXPECT_EQ(d->NodeName(), c.text);
        }
    }
    EXPECT_EQ(ParseBsdName("rdisk2s1")->BsdName(), "disk2s1");
    EXPECT_TRUE(ParseDevicePath("/dev/rdisk0s2"));
    EXPECT_FALSE(ParseDevicePath("/dev/null"));
    EXPECT_FALSE(ParseDevicePath("/tmp/disk0"));
    EXPECT_FALSE(ParseDevicePath("/dev/disk0/x"));
}

TEST(DiskConfig, ReadsAndChecksItsKeys) {
    auto doc = json::Parse(R"({"internal": false, "removable": true, "protocol": "USB",
        "model": "Flash", "block_size": 4096, "media": {"CoreStorage": true},
        "partitions": {"2": {"Content": "x"}}, "unknown": 1})",
                           nullptr);
    std::string error;
    auto c = ParseDiskConfig(*doc, "d.json", &error);
    ASSERT_TRUE(c) << error;
    EXPECT_FALSE(c->internal);
    EXPECT_TRUE(c->removable);
    // The text names neither ejectable nor writable, so these two lines read the defaults, false
    // and true.
    EXPECT_FALSE(c->ejectable);
    EXPECT_TRUE(c->writable);
    EXPECT_EQ(c->protocol, "USB");
    EXPECT_EQ(c->model, "Flash");
    EXPECT_EQ(c->block_size, 4096u);
    EXPECT_TRUE(c->media.Find("CoreStorage")->AsBool());

    struct Case {
        const char* text;
        const char* message;
    };
    // 1000 lies inside the range but is no power of two; 256 is one but lies below 512. Messages
    // are matched as substrings, so an entry may give just a part.
    const Case cases[] = {
        {"[]", "d.json: the document must be an object"},
        {R"({"removable": "yes"})", "d.json: removable must be true or false"},
        {R"({"model": 7})", "d.json: model must be a string"},
        {R"({"media": []})", "d.json: media must be an object"},
        {R"({"block_size": 1000})", "block_size must be a power of two from 512 to 65536"},
        {R"({"block_size": 256})", "block_size must be a power of two"},
        {R"({"block_size": "512"})", "block_size must be a power of two"},
        {R"({"partitions": {"s2": {}}})", "partitions.s2: keys must be partition numbers"},
        {R"({"partitions": {"0": {}}})", "keys must be partition numbers"},
        {R"({"partitions": {"2": 5}})", "partitions.2 must be an object"},
    };
    for (const Case& k : cases) {
        auto bad = json::Parse(k.text, nullptr);
        ASSERT_TRUE(bad) << k.text;
        EXPECT_FALSE(ParseDiskConfig(*bad, "d.json", &error)) << k.text;
        EXPECT_NE(error.find(k.message), std::string::npos) << k.text << " -> " << error;
    }
}

// A machine of odd disks: an MBR disk with its JSON, a blank disk, a disk
// with broken JSON, and files that are not disk images.
class DiskTableTest : public ::testing::Test {
protected:
    void SetUp() override {
        ORV_REQUIRE_TOOL("sfdisk");
        ASSERT_EQ(::mkdir((m_dir / "disks").c_str(), 0755), 0);
        std::string out;
        // disk3 gets one MBR partition of type 7 and 16 MiB at sector 2048; disk10 and disk4 stay
        // blank. The touched names each miss the pattern in one way: a leading zero, a slice, a
        // raw prefix, a further suffix.
        ASSERT_EQ(RunShell("cd " + Quote(m_dir / "disks") +
                               " && truncate -s 32M disk3.img && truncate -s 1M disk10.img"
                               " && truncate -s 1M disk4.img && touch disk01.img disk2s1.img"
                               " rdisk5.img disk6.img.bak"
                               " && printf 'label: dos\\nstart=2048, size=16M, type=7\\n' |"
                               " PATH=$PATH:/sbin sfdisk -q disk3.img",
                           &out),
                  0)
            << out;
        // The unnamed streams close at the end of their statements, so both files are complete
        // before a test body runs.
        std::ofstream(m_dir / "disks/disk3.json") << R"({"writable": false, "model": "M"})";
        std::ofstream(m_dir / "disks/disk4.json") << R"({"internal": tru})";
    }

    // Must stay above m_env, whose initialiser calls path() on it: members are built in
    // declaration order.
    testing::TempDir m_dir;
    testing::ScopedEnv m_env{"SIMMAC_ROOT", m_dir.path()};
};

TEST_F(DiskTableTest, ListsOnlyDiskImages) {
    // The list goes by file name alone, so disk4 appears although its description is broken. The
    // order is numeric; sorted as text, disk10 would come first.
    EXPECT_EQ(DiskNumbers(), (std::vector<uint32_t>{3, 4, 10}));
    std::vector<std::string> errors;
    auto disks = LoadDisks(&errors);
    ASSERT_EQ(disks.size(), 2u);
    EXPECT_EQ(disks[0].bsd_name, "disk3");
    EXPECT_EQ(disks[1].bsd_name, "disk10");
    ASSERT_EQ(errors.size(), 1u);
    // The brace is column 1, the quoted key takes 2 to 11, the colon 12 and the space 13, so the
    // cut word starts at 14.
    EXPECT_NE(errors[0].find("disk4.json: line 1, column 14: unknown word"), std::string::npos)
        << errors[0];
}

TEST_F(DiskTableTest, DisksCarryTheirTableAndConfig) {
    std::string error;
    auto d = LoadDisk(3, &error);
    ASSERT_TRUE(d) << error;
    EXPECT_EQ(d->size, 32u << 20);
    EXPECT_EQ(d->block_size, 512u);
    EXPECT_FALSE(d->writable);
    EXPECT_EQ(d->config.model, "M");
    EXPECT_EQ(d->table.scheme, Scheme::kMbr);
    ASSERT_NE(d->FindPartition(1), nullptr);
    EXPECT_EQ(d->FindPartition(1)->content, "Windows_NTFS");
    EXPECT_EQ(d->FindPartition(2), nullptr);

    // An image with neither a table nor a description is still a disk: scheme kNone, and writable
    // by default.
    auto blank = LoadDisk(10, &error);
    ASSERT_TRUE(blank) << error;
    EXPECT_EQ(blank->table.scheme, Scheme::kNone);
    EXPECT_TRUE(blank->writable);

    bool missing = false;
    EXPECT_FALSE(LoadDisk(7, &error, &missing));
    EXPECT_TRUE(missing);
    EXPECT_NE(error.find("disk7.img: No such file"), std::string::npos) << error;
}

TEST_F(DiskTableTest, DevicesResolveToWindows) {
    // Starts at -1, so the 0 expected below proves that success writes it too.
    int err = -1;
    auto whole = ResolveDevice(*ParseBsdName("rdisk3"), &err, nullptr);
    ASSERT_TRUE(whole);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(whole->offset, 0u);
    EXPECT_EQ(whole->length, 32u << 20);
    EXPECT_TRUE(whole->name.raw);
    EXPECT_FALSE(whole->writable);

    auto part = ResolveDevice(*ParseBsdName("disk3s1"), &err, nullptr);
    ASSERT_TRUE(part);
    // The table counts in sectors and the window in bytes: sector 2048 times 512 gives offset
    // 1048576.
    EXPECT_EQ(part->offset, 2048u * 512);
    EXPECT_EQ(part->length, 16u << 20);

    std::string error;
    // A missing slice and a missing image both give ENOENT. disk4 has an image but a description
    // that does not parse, which gives EIO, so callers can tell absent from unreadable.
    EXPECT_FALSE(ResolveDevice(*ParseBsdName("disk3s2"), &err, &error));
    EXPECT_EQ(err, ENOENT);
    EXPECT_EQ(error, "disk3s2: no such partition");
    EXPECT_FALSE(ResolveDevice(*ParseBsdName("disk8"), &err, nullptr));
    EXPECT_EQ(err, ENOENT);
    EXPECT_FALSE(ResolveDevice(*ParseBsdName("disk4s1"), &err, nullptr));
    EXPECT_EQ(err, EIO);
}

// Loads are remembered with the bytes they were read from: any byte of the
// table or of the description changed in place, or the image made anew,
// at once (within one timestamp tick), gives the disk as it is now.
TEST_F(DiskTableTest, ALoadFollowsEveryByteItWasReadFrom) {
    std::string out;
    // The first partition takes sectors 2048 to 18431. Type 5 makes an extended partition from
    // 18432, and the third entry lies inside it as a logical one, which MBR numbering starts at 5.
    // Its type is held in the boot record at sector 18432.
    ASSERT_EQ(RunShell("cd " + Quote(m_dir / "disks") +
                           " && printf 'label: dos\\nstart=2048, size=8M, type=7\\n"
                           "start=18432, size=12M, type=5\\nstart=20480, size=4M, type=83\\n' |"
                           " PATH=$PATH:/sbin sfdisk -q disk3.img",
                       &out),
              0)
        << out;
    const std::string image = m_dir / "disks/disk3.img";
    // Opening for both input and output keeps the file's contents, so one byte changes and the
    // size does not.
    auto poke = [&](uint64_t offset, uint8_t byte) {
        std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(std::streamoff(offset));
        f.put(char(byte));
    };
    std::string error;
    auto first = LoadDisk(3, &error);
    ASSERT_TRUE(first) << error;
    ASSERT_NE(first->FindPartition(5), nullptr);
    EXPECT_EQ(first->FindPartition(5)->content, "Linux");
    auto again = LoadDisk(3, &error);
    ASSERT_TRUE(again) << error;
    EXPECT_EQ(again->reading, first->reading);

    struct Step {
        const char* what;
        std::function<void()> change;
        std::function<void(const Disk&)> check;
    };
    // The steps build on one another and must run in order. A boot sector's partition slots start
    // at byte 446 with the type at offset 4, so sector 0 is poked at 450 and the logical
    // partition's record at 18432 * 512 + 450 = 9437634.
    const Step steps[] = {
        {"a slot's type in sector 0", [&] { poke(446 + 4, 0x0C); },
         [](const Disk& d) { EXPECT_EQ(d.FindPartition(1)->content, "DOS_FAT_32"); }},
        {"the logical partition's type in its boot record",
         [&] { poke(18432 * 512 + 446 + 4, 0x07); },
         [](const Disk& d) { EXPECT_EQ(d.FindPartition(5)->content, "Windows_NTFS"); }},
        {"the description",
         [&] {
             std::ofstream(m_dir / "disks/disk3.json") << R"({"writable": false, "model": "N"})";
         },
         [](const Disk& d) { EXPECT_EQ(d.config.model, "N"); }},
        {"the description's writable flag",
         [&] { std::ofstream(m_dir / "disks/disk3.json") << R"({"model": "N"})"; },
         [](const Disk& d) { EXPECT_TRUE(d.writable); }},
        {"the image itself, made anew",
         [&] {
             // The new image keeps the old name and size but holds zeros, so no earlier table may
             // survive.
             ASSERT_EQ(RunShell("cd " + Quote(m_dir / "disks") +
                                    " && rm -f disk3.img && truncate -s 32M disk3.img",
                                &out),
                       0);
         },
         [](const Disk& d) { EXPECT_EQ(d.table.scheme, Scheme::kNone); }},
    };
    uint64_t reading = first->reading;
    for (const Step& step : steps) {
        step.change();
        auto now = LoadDisk(3, &error);
        ASSERT_TRUE(now) << step.what << ": " << error;
        step.check(*now);
        EXPECT_NE(now->reading, reading) << step.what;
        reading = now->reading;
    }
}

// Lookups answered from stamps must still see what another process wrote
// since: a table byte, the description, a disk added, each changed from a
// shell both long after the last read (the stamps are trusted then) and
// straight after it (within one timestamp tick, where they are not).
TEST_F(DiskTableTest, ALookupSeesWhatAnotherProcessWrote) {
    const std::string disks = m_dir / "disks";
    auto shell = [&](const std::string& command) {
        std::string out;
        ASSERT_EQ(RunShell("cd " + Quote(disks) + " && " + command, &out), 0) << command << out;
    };
    // The first slot's type byte, written in place as another process would.
    auto type = [&](int octal) {
        // printf reads the digits as octal, so type(14) writes 12, or 0x0C, and type(7) writes 7.
        // Byte 450 is 446 + 4, the type of the first slot, and notrunc keeps the rest of the
        // image.
        shell("printf '\\" + std::to_string(octal) +
              "' | dd of=disk3.img bs=1 seek=450 conv=notrunc status=none");
    };
    auto content = [&]() {
        std::string error;
        auto d = LoadDisk(3, &error);
        // EXPECT, since a fatal assertion needs a function that returns void. The fallback "?"
        // then shows as a mismatch in the caller.
        EXPECT_TRUE(d) << error;
        return d && d->FindPartition(1) ? d->FindPartition(1)->content : std::string("?");
    };
    auto model = [&]() {
        auto d = LoadDisk(3, nullptr);
        return d ? d->config.model : std::string("?");
    };
    auto settle = [] { ::usleep(100 * 1000); };

    for (bool wait : {true, false}) {
        SCOPED_TRACE(wait ? "long after the last read" : "straight after it");
        // Each round ends with type 7 and model M, the state it began with, so it can be repeated
        // under both waits.
        for (int round = 0; round < 3; ++round) {
            if (wait) {
                settle();
            }
            EXPECT_EQ(content(), "Windows_NTFS");
            EXPECT_EQ(content(), "Windows_NTFS");
            type(14);  // 0x0C
            EXPECT_EQ(content(), "DOS_FAT_32");
            if (wait) {
                settle();
                // Read once more after the pause, so the next write meets a load whose stamps have
                // had time to settle.
                EXPECT_EQ(content(), "DOS_FAT_32");
            }
            type(7);
            EXPECT_EQ(content(), "Windows_NTFS");

            EXPECT_EQ(model(), "M");
            shell(R"(printf '{"writable": false, "model": "N"}' > disk3.json)");
            EXPECT_EQ(model(), "N");
            shell(R"(printf '{"writable": false, "model": "M"}' > disk3.json)");
            EXPECT_EQ(model(), "M");
        }
        // Listing before the file is added gives the next call an earlier list it could wrongly
        // repeat. Removing disk7 again restores what the second pass expects.
        EXPECT_EQ(DiskNumbers(), (std::vector<uint32_t>{3, 4, 10}));
        shell("truncate -s 1M disk7.img");
        EXPECT_EQ(DiskNumbers(), (std::vector<uint32_t>{3, 4, 7, 10}));
        shell("rm disk7.img");
        EXPECT_EQ(DiskNumbers(), (std::vector<uint32_t>{3, 4, 10}));
    }
}

TEST(DiskTableSample, TheSampleDisksAreAsMade) {
    std::string why;
    const std::string& root = testing::SharedSampleMac(&why);
    if (root.empty()) {
        ORV_TOOL_MISSING(why);
    }
    testing::ScopedEnv env("SIMMAC_ROOT", root);
    std::string error;
    auto d0 = LoadDisk(0, &error);
    ASSERT_TRUE(d0) << error;
    EXPECT_EQ(d0->table.scheme, Scheme::kGpt);
    EXPECT_TRUE(d0->table.hybrid_mbr);
    EXPECT_TRUE(d0->table.warnings.empty());
    ASSERT_EQ(d0->table.partitions.size(), 3u);
    EXPECT_EQ(d0->FindPartition(1)->first_block, 40u);
    EXPECT_EQ(d0->FindPartition(2)->name, "Macintosh HD");
    EXPECT_EQ(d0->FindPartition(3)->name, "BOOTCAMP");
    EXPECT_TRUE(d0->FindPartition(3)->active);
    EXPECT_FALSE(d0->FindPartition(2)->active);
    // The gap between the end of partition 2 and the start of partition 3: 128 * 2048 = 262144
    // blocks, or 128 MiB at 512 bytes a block.
    EXPECT_EQ(d0->FindPartition(3)->first_block -
                  (d0->FindPartition(2)->first_block + d0->FindPartition(2)->block_count),
              128u * 2048);
    EXPECT_TRUE(d0->config.internal);

    auto d1 = LoadDisk(1, &error);
    ASSERT_TRUE(d1) << error;
    EXPECT_EQ(d1->table.scheme, Scheme::kMbr);
    EXPECT_FALSE(d1->config.internal);
    EXPECT_TRUE(d1->config.removable);
    EXPECT_EQ(d1->config.protocol, "USB");
    EXPECT_EQ(d1->FindPartition(1)->content, "DOS_FAT_32");
}

}  // namespace
}  // namespace plat::simmac
