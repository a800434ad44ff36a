// orv_refs create and run over sparse images: where a new volume keeps its
// superblocks and checkpoint records, and that a script's changes come back
// after a restart, read by the engine and by the independent page walker.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>

#include "vozd/src/refs/refs1_fs.h"
#include "vozd/src/refs/refs1_page.h"
#include "vozd/src/refs/tests/volume_driver.h"

namespace {

using namespace volume_test;
using plat::testing::TempDir;

constexpr uint64_t kGiB = uint64_t{1} << 30;

std::string ValueHex(std::mt19937_64& random, size_t maxBytes) {
    static const char digits[] = "0123456789abcdef";
    const size_t bytes = 1 + random() % maxBytes;
    std::string hex;
    for (size_t i = 0; i < bytes; ++i) {
        const uint8_t b = uint8_t(random());
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    return hex;
}

TEST(Refs1Tool, CreateLaysOutANewGigabyteVolume) {
    TempDir dir;
    const std::string image = dir / "volume.img";
    ASSERT_TRUE(MakeImage(image, kGiB));
    std::string out;
    ASSERT_EQ(RunDriver("create 1 " + Quote(image), "", &out, dir), 0) << out;

    for (const uint64_t lcn : {30u, 65534u, 65533u}) {
        SCOPED_TRACE(lcn);
        const std::vector<uint8_t> page = ReadPage(image, lcn);
        ASSERT_EQ(page.size(), 16384u);
        const auto* header = reinterpret_cast<const VOZD::SmsPageHeader1*>(page.data());
        const auto* super = reinterpret_cast<const VOZD::SmsSuperBlock1*>(page.data());
        EXPECT_EQ(header->Lcn, lcn);
        EXPECT_EQ(super->Generation, 1u);
        EXPECT_EQ(super->CheckpointArrayOffset, 0xA0u);
        EXPECT_EQ(super->CheckpointCount, 2u);
        EXPECT_EQ(super->SelfChecksumOffset, 0xB0u);
        EXPECT_EQ(super->SelfChecksumLength, 24u);
        EXPECT_EQ(super->Checkpoints[0], 687u);
        EXPECT_EQ(super->Checkpoints[1], 7896u);
    }
    // Both places hold a record after the shutdown's two checkpoints.
    for (const uint64_t lcn : {687u, 7896u}) {
        const std::vector<uint8_t> page = ReadPage(image, lcn);
        ASSERT_EQ(page.size(), 16384u);
        const auto* record = reinterpret_cast<const VOZD::SmsCheckpointRecord1*>(page.data());
        EXPECT_EQ(reinterpret_cast<const VOZD::SmsPageHeader1*>(record)->Lcn, lcn);
        EXPECT_EQ(record->RootCount, 6u);
        EXPECT_EQ(record->ReaderVersion, 0u);
    }

    const std::string missing = WalkerMissing();
    if (!missing.empty()) {
        ORV_TOOL_MISSING(missing);
    }
    std::string faults;
    EXPECT_EQ(RunWalker(image, &faults), 0) << faults;
}

// Random puts, replacements, deletes, aborts and checkpoints against a model;
// after a restart both the engine and the walker read the model's rows. The
// first table stays in its root page, the second grows levels below it.
void RunAgainstModel(uint64_t keys, size_t largeValue) {
    TempDir dir;
    const std::string image = dir / "volume.img";
    ASSERT_TRUE(MakeImage(image, kGiB));
    std::string out;
    ASSERT_EQ(RunDriver("create 1 " + Quote(image), "", &out, dir), 0) << out;

    std::mt19937_64 random(153);
    std::map<uint64_t, std::string> model;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        std::map<uint64_t, std::string> pending = model;
        std::string script = "table 1000\n";
        for (int op = 0; op < 400; ++op) {
            const uint64_t key = random() % keys;
            const int what = int(random() % 10);
            if (what < 6) {
                const std::string hex = ValueHex(random, what == 0 ? largeValue : 48);
                script += "put " + std::to_string(key) + " " + hex + "\n";
                pending[key] = hex;
            } else if (what < 8) {
                script += "del " + std::to_string(key) + "\n";
                if (pending.erase(key) == 0) {
                    // Deleting a missing row fails the script; keep it valid.
                    script.erase(script.rfind("del "));
                }
            } else if (what == 8) {
                script += "commit\n";
                model = pending;
            } else {
                script += "abort\n";
                pending = model;
            }
            if (op % 97 == 96) {
                script += "commit\ncheckpoint\n";
                model = pending;
            }
        }
        script += "commit\ndump\n";
        model = pending;
        ASSERT_EQ(RunDriver("run 1 " + Quote(image), script, &out, dir), 0) << out;
        EXPECT_EQ(out, DumpOf(model));

        ASSERT_EQ(RunDriver("run 1 " + Quote(image), "table 1000\ndump\n", &out, dir), 0) << out;
        EXPECT_EQ(out, DumpOf(model));
    }

    if (!WalkerMissing().empty()) {
        return;
    }
    std::string faults;
    EXPECT_EQ(RunWalker(image, &faults), 0) << faults;
    std::string rows;
    EXPECT_EQ(RunWalker(image, &rows, "1000"), 0);
    EXPECT_EQ(rows, DumpOf(model));
}

TEST(Refs1Tool, RunKeepsWhatWasCommittedAcrossRestarts) {
    {
        SCOPED_TRACE("one root page");
        RunAgainstModel(40, 200);
    }
    {
        SCOPED_TRACE("a tree of pages, values up to 1 KiB");
        RunAgainstModel(300, 1024);
    }
    const std::string missing = WalkerMissing();
    if (!missing.empty()) {
        ORV_TOOL_MISSING(missing);
    }
}

TEST(Refs1Tool, BadScriptsAndImagesAreRefused) {
    TempDir dir;
    const std::string image = dir / "volume.img";
    ASSERT_TRUE(MakeImage(image, kGiB));
    std::string out;
    // Nothing to start from: no superblock.
    EXPECT_EQ(RunDriver("run 1 " + Quote(image), "dump\n", &out, dir), 1);
    EXPECT_NE(out.find("0xC0000032"), std::string::npos) << out;
    ASSERT_EQ(RunDriver("create 1 " + Quote(image), "", &out, dir), 0) << out;
    const char* const scripts[] = {
        "put 1 00\n",              // no table yet
        "table 1000\nput 1 0g\n",  // not hexadecimal
        "table 1000\nput x 00\n",
        "table 1000\nfrobnicate\n",
        "table 1000\nput -1 00\n",
        "table 1000\ndel 5\n",  // no such row
    };
    for (const char* script : scripts) {
        SCOPED_TRACE(script);
        EXPECT_NE(RunDriver("run 1 " + Quote(image), script, &out, dir), 0);
    }
    const std::string tooLong = "table 1000\nput 1 " + std::string(2 * 1025, 'a') + "\n";
    EXPECT_NE(RunDriver("run 1 " + Quote(image), tooLong, &out, dir), 0);
    EXPECT_NE(RunDriver("run 3 " + Quote(image), "", &out, dir), 0);
    // Too small for whole 4096-page groups: refused, not crashed.
    const std::string small = dir / "small.img";
    ASSERT_TRUE(MakeImage(small, uint64_t{16} << 20));
    EXPECT_EQ(RunDriver("create 1 " + Quote(small), "", &out, dir), 1);
    EXPECT_EQ(out, "0xA0001001\n");
    // The refused scripts changed nothing.
    ASSERT_EQ(RunDriver("run 1 " + Quote(image), "table 1000\ndump\n", &out, dir), 0) << out;
    EXPECT_EQ(out, "");
}

}  // namespace
