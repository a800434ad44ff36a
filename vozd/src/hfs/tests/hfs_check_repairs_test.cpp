// The HFS+ check's bitmap comparison and its catalog repairs (stray and
// missing threads, a folder gone from under its children, the minor record
// fixes), over a volume made by vozdfs format and put and then patched:
// without the fix flag the findings are named and nothing is written; with
// it the volume is repaired, a second check finds nothing, the independent
// readers accept it and every file reads as before. Two repairs are also
// cut after each of their writes in turn; shared blocks without room for a
// copy, and a header naming more blocks than there are, are given up.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "hash/api/hash.h"
#include "hfs_check_kit.h"
#include "hfs_testkit.h"
#include "testing/tools.h"
#include "vozd/src/hfs/fuzz/check_input.h"
#include "vozd/src/hfs/hfs_fs.h"
#include "vozd/src/hfs/ondisk.h"

namespace {

using namespace hfs_check;

class HfsCheckRepairs : public BaseImageSuite<HfsCheckRepairs> {
public:
    static constexpr const char* kLabel = "Repairs";
    static void FillTree(const std::string& host) {
        WriteFile(host + "/keep.txt", "kept\n");
        WriteFile(host + "/data.bin", Pattern(3, 8 * 4096));
        mkdir((host + "/lost").c_str(), 0755);
        mkdir((host + "/lost/sub").c_str(), 0755);
        WriteFile(host + "/lost/in.txt", "inside\n");
        WriteFile(host + "/lost/sub/deep.txt", "deeper\n");
        mkdir((host + "/other").c_str(), 0755);
        WriteFile(host + "/other/x.txt", "x\n");
    }
};

std::string Hex(const char* format, uint32_t a, uint32_t b = 0) {
    char text[128];
    std::snprintf(text, sizeof(text), format, a, b);
    return text;
}

// The first of `count` free blocks, each `stride` apart, from the middle
// of the volume on.
uint32_t FreeRunFrom(Layout& l, uint32_t count, uint32_t stride) {
    for (uint32_t b = l.totalBlocks / 2; b + count * stride < l.totalBlocks - 8; ++b) {
        bool free = true;
        for (uint32_t k = 0; k < count * stride && free; ++k) {
            free = !l.BlockUsed(b + k);
        }
        if (free) {
            return b;
        }
    }
    ADD_FAILURE() << "no free room";
    return 0;
}

// A record's node and index in the catalog's leaves.
bool Where(Layout& l, uint32_t parent, const std::string& name, uint32_t* node, uint32_t* index) {
    bool found = false;
    l.ForEach([&](uint32_t n, uint32_t i, uint32_t p, const std::string& have, uint8_t* data) {
        if (p == parent && have == name && LoadBe16(data) <= 2) {
            *node = n;
            *index = i;
            found = true;
            return false;
        }
        return true;
    });
    return found;
}

// Takes a leaf record out and keeps the tree's count of leaf records
// right, so that only the catalog's content is damaged.
void Remove(Layout& l, uint32_t node, uint32_t index) {
    l.RemoveRecord(node, index);
    StoreBe32(l.CatHeader() + 6, LoadBe32(l.CatHeader() + 6) - 1);
}

struct Damage {
    const char* name;
    // Patches the image and puts what the check must say into `finds`;
    // returns the paths whose place or content the repair may change.
    std::function<std::vector<std::string>(Layout&, std::vector<std::string>* finds)> apply;
    // What the repair must say.
    std::vector<std::string> repairs;
    // What the repaired volume must show besides.
    std::function<void(const Listing& before, const Listing& after, Layout& repaired, Layout& base)>
        after = nullptr;
};

// The allocation bitmap as the undamaged volume has it.
void SameBitmap(const Listing&, const Listing&, Layout& repaired, Layout& base) {
    for (uint32_t b = 0; b < base.totalBlocks; ++b) {
        if (repaired.BlockUsed(b) != base.BlockUsed(b)) {
            ADD_FAILURE() << "block " << b;
            return;
        }
    }
    EXPECT_EQ(LoadBe32(repaired.Header() + 48), LoadBe32(base.Header() + 48));
}

const Damage kDamages[] = {
    {"one free block marked used",
     [](Layout& l, std::vector<std::string>* finds) {
         const uint32_t b = FreeRunFrom(l, 1, 1);
         l.SetBlock(b, true);
         finds->push_back(Hex("Free cluster 0x%x marked as used.", b));
         return std::vector<std::string>{};
     },
     {"Correcting clusters bitmap."},
     SameBitmap},
    {"a file's blocks marked free",
     [](Layout& l, std::vector<std::string>* finds) {
         const uint32_t start = LoadBe32(l.Path("/data.bin") + 88 + 16);
         for (uint32_t k = 2; k < 5; ++k) {
             l.SetBlock(start + k, false);
         }
         finds->push_back(Hex("Used clusters 0x%x - 0x%x marked as Free.", start + 2, start + 4));
         return std::vector<std::string>{};
     },
     {"Correcting clusters bitmap."},
     SameBitmap},
    {"21 separate free blocks marked used",
     [](Layout& l, std::vector<std::string>* finds) {
         const uint32_t b = FreeRunFrom(l, 21, 2);
         for (uint32_t k = 0; k < 21; ++k) {
             l.SetBlock(b + 2 * k, true);
         }
         // Past 20 runs one line counts the blocks.
         finds->push_back("Free 0x15 clusters marked as used.");
         return std::vector<std::string>{};
     },
     {"Correcting clusters bitmap."},
     SameBitmap},
    {"60 separate free blocks marked used",
     [](Layout& l, std::vector<std::string>* finds) {
         const uint32_t b = FreeRunFrom(l, 60, 2);
         for (uint32_t k = 0; k < 60; ++k) {
             l.SetBlock(b + 2 * k, true);
         }
         finds->push_back("Incorrect clusters bitmap. More than 50 differences.");
         // The comparison stopped at the 51st run: the count says so.
         finds->push_back("Free 0x33 clusters marked as used.");
         return std::vector<std::string>{};
     },
     {"Correcting clusters bitmap."},
     SameBitmap},
    {"folder record gone from under its children",
     [](Layout& l, std::vector<std::string>* finds) {
         const uint32_t id = Layout::Id(l.Path("/lost"));
         uint32_t node = 0;
         uint32_t index = 0;
         EXPECT_TRUE(Where(l, 2, "lost", &node, &index));
         Remove(l, node, index);
         finds->push_back(Hex("Missing thread record 0x%x.", id));
         finds->push_back(Hex("Thread record without its record (id = %u).", id));
         return std::vector<std::string>{"lost/"};
     },
     {"Fixing 1 missing threads.", "create dir /lost+found/"},
     [](const Listing& before, const Listing& after, Layout& repaired, Layout&) {
         // The children come back below the folder made anew, named by
         // its identifier, with their names and data.
         const uint8_t* lostFound = repaired.Path("/lost+found");
         ASSERT_NE(lostFound, nullptr);
         std::string made;
         for (const auto& [path, entry] : after) {
             if (path.rfind("lost+found/", 0) == 0 && path.find("/in.txt") != std::string::npos) {
                 made = path.substr(0, path.size() - 7);
             }
         }
         ASSERT_FALSE(made.empty());
         EXPECT_EQ(after.at(made + "/in.txt").md5, before.at("lost/in.txt").md5);
         EXPECT_EQ(after.at(made + "/sub/deep.txt").md5, before.at("lost/sub/deep.txt").md5);
         EXPECT_EQ(after.at(made).kind, 'd');
     }},
    {"thread re-keyed to an identifier without a record",
     [](Layout& l, std::vector<std::string>* finds) {
         // The catalog's last record is the thread of the highest
         // identifier: re-keyed higher it keeps the order.
         uint32_t last = 0;
         uint32_t lastNode = 0;
         uint32_t lastIndex = 0;
         l.ForEach([&](uint32_t n, uint32_t i, uint32_t p, const std::string&, uint8_t*) {
             last = p;
             lastNode = n;
             lastIndex = i;
             return true;
         });
         uint8_t* key = l.Node(lastNode) + l.Offset(lastNode, lastIndex);
         EXPECT_GE(LoadBe16(key + 2 + LoadBe16(key)), 3u);
         StoreBe32(key + 2, 999);
         finds->push_back(Hex("Missing thread record 0x%x.", last));
         finds->push_back("Thread record without its record (id = 999).");
         return std::vector<std::string>{};
     },
     {"Deleting thread for 999.", "Thread record of "}},
    {"one folder valence wrong",
     [](Layout& l, std::vector<std::string>* finds) {
         uint8_t* rec = l.Path("/other");
         StoreBe32(rec + 4, LoadBe32(rec + 4) + 3);
         finds->push_back("Invalid valence of folder");
         return std::vector<std::string>{};
     },
     {"Fixing valence error."}},
    {"two valences, a folder's mode and its flags wrong",
     [](Layout& l, std::vector<std::string>* finds) {
         for (const char* path : {"/other", "/lost/sub"}) {
             uint8_t* rec = l.Path(path);
             StoreBe32(rec + 4, LoadBe32(rec + 4) + 1);
         }
         uint8_t* lost = l.Path("/lost");
         StoreBe16(lost + 42, uint16_t(0x8000 | (LoadBe16(lost + 42) & 0x0FFF)));
         StoreBe16(lost + 2, uint16_t(LoadBe16(lost + 2) | 1));
         finds->push_back("Invalid bsd permissions");
         finds->push_back("should not have bits");
         return std::vector<std::string>{};
     },
     {"Fixing 2 valence errors.", "Fixing 1 bsd info errors.", "Fixing 1 file flag errors."},
     [](const Listing&, const Listing&, Layout& repaired, Layout&) {
         const uint8_t* lost = repaired.Path("/lost");
         EXPECT_EQ(LoadBe16(lost + 42) & 0xF000, 0x4000);
         EXPECT_EQ(LoadBe16(lost + 2) & 1, 0);
     }},
};

void PrintTo(const Damage& d, std::ostream* os) {
    *os << d.name;
}

class HfsCheckRepairDamage : public HfsCheckRepairs,
                             public ::testing::WithParamInterface<Damage> {};

size_t Occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

TEST_P(HfsCheckRepairDamage, FoundWithoutWritesThenRepaired) {
    ORV_REQUIRE_TOOL("fsstat", "fls", "fshfsinfo", "7zz");
    const Damage& d = GetParam();
    std::vector<uint8_t> image = *base_;
    Layout layout(&image);
    std::vector<std::string> finds;
    const std::vector<std::string> touched = d.apply(layout, &finds);
    ASSERT_NE(image, *base_);

    const CheckRun found = CheckImage(image, false);
    for (const std::string& f : finds) {
        EXPECT_NE(found.text.find(f), std::string::npos) << f << "\n" << found.text;
    }
    // The repair's own words, each once: a list is emptied when its fix is
    // done, so that the second round of minor repairs does not redo it.
    std::vector<uint8_t> copy = image;
    hfs_test::CutDevice dev(&copy, INT64_MAX, false);
    const CheckRun fixed = CheckDevice(&dev, true);
    EXPECT_EQ(uint64_t(fixed.info.Status), uint64_t(VOZD::kCheckRepaired)) << fixed.text;
    for (const std::string& r : d.repairs) {
        EXPECT_EQ(Occurrences(fixed.text, r), 1u) << r << "\n" << fixed.text;
    }

    Repaired repaired = FoundThenRepaired(image, finds.front());
    const Listing& before = BaseListing();
    ExpectUnchanged(before, repaired.listing, touched);
    if (d.after) {
        std::vector<uint8_t> base = *base_;
        Layout a(&repaired.image);
        Layout b(&base);
        d.after(before, repaired.listing, a, b);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, HfsCheckRepairDamage, ::testing::ValuesIn(kDamages), RowName());

// A header that names more blocks than the device holds, or than the
// allocation file has bits for: the check names it and gives the volume up
// without a write, with the fix flag or without, and fast (a bitmap of the
// blocks named would be huge).
TEST_F(HfsCheckRepairs, BlocksPastTheDeviceOrTheBitmapAreGivenUp) {
    const struct {
        const char* name;
        std::function<void(Layout&)> damage;
        const char* finding;
    } cases[] = {
        {"total blocks past the device", [](Layout& l) { StoreBe32(l.Header() + 44, 0x41002000); },
         "more than the device holds."},
        {"allocation file too short", [](Layout& l) { base::StoreBe64(l.Header() + 112, 512); },
         "The allocation file holds fewer bits than the volume has blocks."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> image = *base_;
        Layout l(&image);
        c.damage(l);
        for (bool fix : {false, true}) {
            std::vector<uint8_t> copy = image;
            hfs_test::CutDevice dev(&copy, INT64_MAX, false);
            const CheckRun run = CheckDevice(&dev, fix);
            EXPECT_EQ(run.result, api::kOk) << run.text;
            EXPECT_EQ(uint64_t(run.info.Status), uint64_t(VOZD::kCheckErrorsLeft)) << run.text;
            EXPECT_NE(run.text.find(c.finding), std::string::npos) << run.text;
            EXPECT_EQ(copy, image) << (fix ? "with" : "without") << " the fix flag";
        }
    }
}

// A volume that stays read-only with the fix flag (its journal cannot be
// opened, or the device refuses writes) is not repaired: the findings stay
// errors (status 2), never "repaired" over changes that reach no disk.
TEST_F(HfsCheckRepairs, ReadOnlyVolumeIsNotReportedRepaired) {
    std::vector<uint8_t> image = *base_;
    Layout l(&image);
    // A finding: the creation date the alternate header does not share.
    StoreBe32(l.Header() + 16, LoadBe32(l.Header() + 16) ^ 0xFF000000u);
    {
        std::vector<uint8_t> copy = image;
        hfs_fuzz::Device readOnly(&copy, true);
        const CheckRun ro = CheckDevice(&readOnly, true);
        EXPECT_EQ(uint64_t(ro.info.Status), uint64_t(VOZD::kCheckErrorsLeft)) << ro.text;
        EXPECT_NE(ro.text.find("The volume is read-only: nothing is fixed."), std::string::npos)
            << ro.text;
        EXPECT_EQ(readOnly.writes, 0u);
    }
    // The journal's info block named past the volume.
    StoreBe32(l.Header() + 12, LoadBe32(l.Header() + 12) ^ 0xFFFFFFFFu);
    std::vector<uint8_t> copy = image;
    hfs_test::CutDevice dev(&copy, INT64_MAX, false);
    const CheckRun run = CheckDevice(&dev, true);
    EXPECT_EQ(uint64_t(run.info.Status), uint64_t(VOZD::kCheckErrorsLeft)) << run.text;
    EXPECT_NE(run.text.find("Journal can not be opened."), std::string::npos) << run.text;
    EXPECT_NE(run.text.find("The volume is read-only: nothing is fixed."), std::string::npos)
        << run.text;
    EXPECT_EQ(copy, image);
}

// Two files that share blocks on a volume without a free run as long as
// the shared extent: nothing is moved, no DamagedFiles folder is made, the
// check says why and the owner's data stays as it was.
TEST(HfsCheckOverlap, NoRoomForACopyMovesNothing) {
    ORV_REQUIRE_TOOL("fsstat", "fls", "fshfsinfo", "7zz");
    plat::testing::TempDir dir;
    const std::string file = dir / "full.img";
    const std::string host = dir / "src";
    mkdir(host.c_str(), 0755);
    const std::string owner = Pattern(7, 8 * 4096);
    WriteFile(host + "/owner.bin", owner);
    WriteFile(host + "/claim.txt", "claimant\n");
    std::string out;
    ASSERT_EQ(hfs_test::RunVozdfs("format " + plat::testing::Quote(file) + " " +
                                      std::to_string(kVolumeBytes) + " --journal --label Full",
                                  &out),
              0)
        << out;
    ASSERT_EQ(
        hfs_test::RunVozdfs(
            "put " + plat::testing::Quote(file) + " " + plat::testing::Quote(host) + " /", &out),
        0)
        << out;
    // All but three free blocks go to the bad-block file, which the check
    // keeps allocated.
    std::vector<uint8_t> image = ReadImage(file);
    std::vector<VOZD::HfsExtent> runs;
    {
        Layout l(&image);
        uint32_t kept = 0;
        for (uint32_t b = l.totalBlocks; b-- > 0;) {
            if (l.BlockUsed(b)) {
                continue;
            }
            if (kept < 3) {
                ++kept;
                continue;
            }
            if (!runs.empty() && runs.back().startBlock == b + 1) {
                --runs.back().startBlock;
                ++runs.back().blockCount;
            } else {
                runs.push_back({b, 1});
            }
        }
    }
    {
        hfs_test::CutDevice dev(&image, INT64_MAX, false);
        hfs_test::Volume v(&dev);
        ASSERT_EQ(v.Mount(), api::kOk);
        auto* fs = static_cast<VOZD::CFileSystemHfs*>(v.facade.GetFileSystem());
        ASSERT_EQ(fs->StartTransaction(), api::kOk);
        uint32_t vbn = 0;
        for (size_t i = 0; i < runs.size(); i += 8) {
            VOZD::HfsExtentKey key = {10, 0, 0, VOZD::kHfsBadBlockFileID, vbn};
            VOZD::HfsExtent extents[8] = {};
            for (size_t k = 0; k < 8 && i + k < runs.size(); ++k) {
                extents[k] = runs[i + k];
                vbn += runs[i + k].blockCount;
                ASSERT_EQ(fs->Bitmap()->MarkAsUsed(runs[i + k].startBlock, runs[i + k].blockCount),
                          0);
            }
            VOZD::BTReserve reserve;
            ASSERT_EQ(fs->Extents()->ReserveSpace(0x10001, &reserve), api::kOk);
            ASSERT_EQ(fs->Extents()->InsertRecord(&key, VOZD::kHfsBadBlockFileID, extents,
                                                  sizeof(extents)),
                      api::kOk);
            fs->Extents()->EndReserve(&reserve);
        }
        ASSERT_EQ(fs->EndTransaction(), api::kOk);
        ASSERT_EQ(v.facade.FlushAll(), api::kOk);
    }
    ASSERT_EQ(CheckImage(image, false).info.Status, VOZD::kCheckClean);
    {
        Layout l(&image);
        const uint8_t* o = l.Path("/owner.bin");
        uint8_t* c = l.Path("/claim.txt");
        ASSERT_NE(o, nullptr);
        ASSERT_NE(c, nullptr);
        // The claimant's one block becomes the owner's eight.
        StoreBe32(c + 88 + 16, LoadBe32(o + 88 + 16));
        StoreBe32(c + 88 + 20, 8);
        StoreBe32(c + 88 + 12, 8);
    }
    const CheckRun found = CheckImage(image, false);
    EXPECT_NE(found.text.find("Crosslinked blocks"), std::string::npos) << found.text;
    EXPECT_EQ(found.writes, 0u);
    hfs_test::CutDevice dev(&image, INT64_MAX, false);
    const CheckRun fixed = CheckDevice(&dev, true);
    EXPECT_EQ(fixed.result, api::kOk) << fixed.text;
    EXPECT_NE(fixed.text.find("No free space for new extents."), std::string::npos) << fixed.text;
    EXPECT_EQ(fixed.text.find("gets its own copy"), std::string::npos) << fixed.text;
    // The sharing stays, so the volume keeps its errors (7-Zip names the
    // claimant's data).
    EXPECT_EQ(uint64_t(fixed.info.Status), uint64_t(VOZD::kCheckErrorsLeft)) << fixed.text;
    ASSERT_TRUE(hfs_test::WriteImage(image, file));
    const Listing listing = hfs_test::ListImage(file);
    EXPECT_EQ(listing.count("DamagedFiles"), 0u);
    ASSERT_EQ(listing.count("owner.bin"), 1u);
    EXPECT_EQ(listing.at("owner.bin").md5, hfs_test::HexDigest(api::kHashMd5, owner));
}

// A repair cut after each of its writes in turn: whatever landed, the next
// check with the fix flag completes it, the one after finds nothing, the
// readers accept the volume and every file reads as before.
class HfsCheckRepairCut : public HfsCheckRepairs,
                          public ::testing::WithParamInterface<const Damage*> {};

TEST_P(HfsCheckRepairCut, CutAtEveryWriteIsCompletedByTheNextCheck) {
    ORV_REQUIRE_TOOL("fsstat", "fls", "fshfsinfo", "7zz");
    const Damage& d = *GetParam();
    std::vector<uint8_t> damaged = *base_;
    Layout layout(&damaged);
    std::vector<std::string> finds;
    const std::vector<std::string> touched = d.apply(layout, &finds);
    const Listing& before = BaseListing();
    plat::testing::TempDir dir;
    const std::string file = dir / "cut.img";
    for (int64_t k = 0;; ++k) {
        SCOPED_TRACE(k);
        std::vector<uint8_t> image = damaged;
        bool cut = false;
        {
            hfs_test::CutDevice dev(&image, k, false);
            const CheckRun run = CheckDevice(&dev, true);
            cut = dev.Cut();
            if (!cut) {
                EXPECT_EQ(uint64_t(run.info.Status), uint64_t(VOZD::kCheckRepaired)) << run.text;
            }
        }
        if (cut) {
            hfs_test::CutDevice dev(&image, INT64_MAX, false);
            const CheckRun again = CheckDevice(&dev, true);
            EXPECT_EQ(again.result, api::kOk) << again.text;
            EXPECT_TRUE(again.info.Status == VOZD::kCheckRepaired ||
                        again.info.Status == VOZD::kCheckClean)
                << again.text;
        }
        const CheckRun clean = CheckImage(image, false);
        EXPECT_EQ(uint64_t(clean.info.Status), uint64_t(VOZD::kCheckClean)) << clean.text;
        ASSERT_TRUE(hfs_test::WriteImage(image, file));
        EXPECT_EQ(hfs_test::ReadersRefuse(file), "");
        ExpectUnchanged(before, hfs_test::ListImage(file), touched);
        if (!cut || ::testing::Test::HasFailure()) {
            EXPECT_GT(k, 2);
            break;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, HfsCheckRepairCut, ::testing::Values(&kDamages[1], &kDamages[4]),
                         [](const ::testing::TestParamInfo<const Damage*>& info) {
                             return RowName()(
                                 ::testing::TestParamInfo<Damage>(*info.param, info.index));
                         });

}  // namespace
