// The FAT defragmenter over mkfs.fat volumes that mtools filled and
// fragmented: `vozdfs defrag` of each width packs every file (a second run
// finds nothing to do), fsck.fat finds the volume clean and mtools reads
// every file back unchanged; with a restart saver a cut after any write
// inside a move is finished by the move's record (kept in the saver's area,
// or spilt to free clusters when the area is one sector), and the volume is
// clean.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

#include "core/api/result.h"
#include "enginetest/cut_device.h"
#include "enginetest/engine_services.h"
#include "enginetest/file_device.h"
#include "fat_test_util.h"
#include "testing/sha256.h"
#include "vozd/src/fat/fat_journal.h"
#include "vozd/src/fs_options.h"

namespace fat_test {
namespace {

const Layout kFat12{12, 1440, ""};
const Layout kFat16{16, 16 * 1024, ""};
const Layout kFat32{32, 34 * 1024, "-s 1"};

// The files of the tree as mtools reads them back: path -> SHA-256.
std::map<std::string, std::string> ReadBack(const TempDir& tmp, const std::string& image) {
    const std::string out = tmp / "readback";
    std::string sums;
    Sh("rm -rf " + Quote(out) + " && mkdir " + Quote(out) + " && " +
           Mtools(image, "mcopy -s -n -Q") + " '::/*' " + Quote(out) + " 2>/dev/null; cd " +
           Quote(out) + " && find . -type f -print0 | xargs -0 -r sha256sum | sed 's| \\./| |'",
       &sums);
    std::map<std::string, std::string> files;
    size_t at = 0;
    while (at < sums.size()) {
        size_t nl = sums.find('\n', at);
        if (nl == std::string::npos) {
            nl = sums.size();
        }
        const std::string line = sums.substr(at, nl - at);
        at = nl + 1;
        if (line.size() > 66) {
            files[line.substr(66)] = line.substr(0, 64);
        }
    }
    return files;
}

std::map<std::string, std::string> Expected(const TempDir& tmp, const SourceTree& tree) {
    std::map<std::string, std::string> files;
    const std::string one = tmp / "one";
    for (const auto& [path, data] : tree.files) {
        WriteFile(one, data);
        files[path] = plat::testing::Sha256Of(one);
    }
    return files;
}

struct Fragmented {
    std::string image;
    std::map<std::string, std::string> files;
};

Fragmented Make(const TempDir& tmp, const Layout& layout, const std::string& name) {
    Fragmented f;
    f.image = MakeImage(tmp, layout, name);
    SourceTree tree(tmp);
    EXPECT_TRUE(!f.image.empty() && tree.CopyInto(f.image));
    f.files = Expected(tmp, tree);
    return f;
}

int Vozdfs(const std::string& args, std::string* out) {
    return RunShell(Quote(VOZDFS_PATH) + " " + args + " 2>&1", out);
}

TEST(FatDefrag, EveryWidthThroughVozdfs) {
    ORV_REQUIRE_TOOL("mkfs.fat", "fsck.fat", "mcopy", "mdel", "mmd");
    const struct {
        const char* what;
        Layout layout;
    } cases[] = {{"FAT12", kFat12}, {"FAT16", kFat16}, {"FAT32", kFat32}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        const Fragmented f = Make(tmp, c.layout, "v.img");
        ASSERT_EQ(ReadBack(tmp, f.image), f.files);
        std::string out;
        ASSERT_EQ(Vozdfs("defrag " + Quote(f.image), &out), 0) << out;
        EXPECT_NE(out.find("result: 0x00000000"), std::string::npos) << out;
        EXPECT_TRUE(FsckClean(f.image, &out)) << out;
        EXPECT_EQ(ReadBack(tmp, f.image), f.files);
        // Packed: the second run has nothing to move and writes nothing.
        const std::string sha = plat::testing::Sha256Of(f.image);
        ASSERT_EQ(Vozdfs("defrag " + Quote(f.image), &out), 0) << out;
        EXPECT_NE(out.find("Volume is already defragged!"), std::string::npos) << out;
        EXPECT_EQ(plat::testing::Sha256Of(f.image), sha);
    }
}

// The defragmenter in this process over a device that loses power after
// the k-th write, its restart area a second device of `areaBytes` sharing
// the budget; afterwards the record is finished as the next start does.
void SweepCuts(const TempDir& tmp, const Fragmented& f, uint64_t areaBytes) {
    const std::string image = tmp / "cut.img";
    const std::string area = tmp / "area.bin";
    int64_t total = -1;
    int64_t stride = 1;
    int seen = 0;
    for (int64_t k = 0;; k += stride) {
        ASSERT_EQ(
            Sh("cp --sparse=always " + Quote(f.image) + " " + Quote(image) + " && rm -f " +
               Quote(area) + " && truncate -s " + std::to_string(areaBytes) + " " + Quote(area)),
            0);
        int64_t budget = total < 0 ? INT64_MAX : k;
        Result r = api::kOk;
        {
            testing_dev::FileDevice file(image, false);
            testing_dev::FileDevice areaFile(area, false);
            testing_dev::CutDevice cut(&file);
            testing_dev::CutDevice areaCut(&areaFile);
            cut.shared = areaCut.shared = &budget;
            AreaSaver saver(&areaCut);
            VOZD::VOZD_FS_DEFRAG request{};
            request.size = sizeof request;
            request.flags = VOZD::kDefragSystemFiles;
            request.saver = &saver;
            testing_services::EngineServices services(false);
            FixedTime time;
            const std::string boot = ReadHead(f.image, 512);
            r = VOZD::FullFatDefrag(
                VOZD::FatTypeOfBoot(reinterpret_cast<const uint8_t*>(boot.data()), boot.size()),
                services.mm, &cut, services.strings, &time, nullptr, &request, nullptr, 0, nullptr,
                nullptr);
            if (total < 0) {
                ASSERT_EQ(r, api::kOk);
                total = cut.accepted + areaCut.accepted;
                ASSERT_GT(total, 20);
                // Some 20 cuts spread over the run.
                stride = std::max<int64_t>(1, total / 20);
                k = 1 - stride;
                continue;
            }
        }
        {
            testing_dev::FileDevice file(image, false);
            testing_dev::FileDevice areaFile(area, false);
            AreaSaver saver(&areaFile);
            const Result restart = VOZD::FatRestartResize(&saver, &file, nullptr);
            EXPECT_TRUE(restart == api::kOk || restart == api::kErrNoRestartRecord)
                << "cut " << k << " " << std::hex << restart;
        }
        std::string out;
        EXPECT_TRUE(FsckClean(image, &out)) << "cut " << k << "\n" << out;
        EXPECT_EQ(ReadBack(tmp, image), f.files) << "cut " << k;
        ++seen;
        if (k >= total) {
            EXPECT_EQ(r, api::kOk);
            break;
        }
    }
    EXPECT_GT(seen, 5);
}

TEST(FatDefrag, ACutInsideAMoveIsFinishedByItsRecord) {
    ORV_REQUIRE_TOOL("mkfs.fat", "fsck.fat", "mcopy", "mdel", "mmd");
    const struct {
        const char* what;
        Layout layout;
        uint64_t area;
    } cases[] = {
        {"FAT32, a large area", kFat32, 8u << 20},
        {"FAT32, a one-sector area", kFat32, 1024},
        {"FAT16, a one-sector area", kFat16, 1024},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        const Fragmented f = Make(tmp, c.layout, "v.img");
        SweepCuts(tmp, f, c.area);
    }
}

}  // namespace
}  // namespace fat_test
