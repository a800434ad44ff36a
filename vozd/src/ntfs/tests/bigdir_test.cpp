// A folder of a mkntfs volume grown by creates until its record overflows
// and its $INDEX_ALLOCATION moves into an extension record behind an
// attribute list: ntfsinfo, ntfsls, sleuthkit's fls, ntfsfix, ntfsresize
// and our check read it whole, ntfscat gives every file back; the same through
// `vozdfs put`; and a cut after each write of the create that moves the
// index out, replayed at the next mount, leaves the folder before or after
// that create and the volume clean.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testing/tools.h"
#include "vozd/src/facade/vozd.h"
#include "vozd/src/manager/vozd_api.h"
#include "vozd/src/ntfs/ntfs_fs.h"
#include "vozd/src/ntfs/tests/check_kit_chk.h"
#include "vozd/src/ntfs/tests/ntfs_testkit.h"
#include "vozd/src/ntfs/tests/write_kit.h"

namespace VOZD {
namespace {

using chk_kit::Geometry;
using chk_kit::RawRecord;
using ntfs_write_kit::ApiVolume;
using ntfs_write_kit::Random;
using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;

constexpr size_t kMaxFiles = 3000;
constexpr size_t kPastTheMove = 300;  // files created after the list appears

// Long names fill the index blocks sooner, so the folder's record
// overflows after fewer files.
std::string NameOf(size_t i) {
    char tail[16];
    std::snprintf(tail, sizeof(tail), "-%05zu.bin", i);
    return std::string(150, 'n') + tail;
}

std::string DataOf(size_t i) {
    return Random(1000 + (i * 37) % 3000, uint32_t(i + 1));
}

Result Create(ApiVolume& v, const std::string& path, const std::string& data) {
    CVOZDFile* f = VOZDOpenFile(&v.dev, path.c_str(), "w");
    if (f == nullptr)
        return VOZDGetLastError();
    size_t done = 0;
    const Result r = VOZDWriteFile(f, data.data(), data.size(), &done);
    const Result c = VOZDCloseFile(f);
    return r != 0 ? r : c;
}

// Whether the folder's base record holds an attribute list, read from the
// image with the update sequence undone.
bool HasList(const std::string& image, uint32_t record) {
    const Geometry g = chk_kit::ReadGeometry(image);
    RawRecord raw(image, g, record);
    std::string& b = raw.bytes;
    const size_t usa = chk_kit::Le(b, 4, 2), count = chk_kit::Le(b, 6, 2);
    for (size_t i = 1; i < count && i * 512 <= b.size(); ++i) {
        b[i * 512 - 2] = b[usa + 2 * i];
        b[i * 512 - 1] = b[usa + 2 * i + 1];
    }
    return raw.Find(0x20) != 0;
}

// The names in the folder as ntfsls lists them.
std::set<std::string> ToolNames(const std::string& image, const std::string& dir) {
    std::set<std::string> names;
    std::string out;
    EXPECT_EQ(0, RunShellStdout("ntfsls -f " + Quote(image) + " -p " + Quote(dir) + " 2>/dev/null",
                                &out));
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty() && line != "." && line != "..")
            names.insert(line);
    return names;
}

// The names sleuthkit's fls finds in the folder's index.
std::set<std::string> FlsNames(const std::string& image, uint32_t record) {
    std::set<std::string> names;
    std::string out;
    EXPECT_EQ(0, RunShellStdout(
                     "fls -f ntfs " + Quote(image) + " " + std::to_string(record) + " 2>/dev/null",
                     &out));
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        const size_t tab = line.find(":\t");
        if (tab != std::string::npos)
            names.insert(line.substr(tab + 2));
    }
    return names;
}

uint32_t RecordOf(const std::string& image, const std::string& path) {
    std::string out;
    RunShellStdout("ntfsinfo -F " + Quote(path) + " " + Quote(image) +
                       " 2>/dev/null | awk '/Dumping Inode/{print $3; exit}'",
                   &out);
    return uint32_t(std::strtoul(out.c_str(), nullptr, 0));
}

void ExpectFiles(const std::string& image, const std::string& dir, size_t from, size_t to,
                 size_t step) {
    for (size_t i = from; i < to; i += step) {
        std::string got;
        RunShellStdout(
            "ntfscat -f " + Quote(image) + " " + Quote(dir + "/" + NameOf(i)) + " 2>/dev/null",
            &got);
        EXPECT_TRUE(got == DataOf(i)) << NameOf(i) << ": " << got.size() << " bytes";
    }
}

void ExpectClean(const std::string& image) {
    std::string out;
    EXPECT_TRUE(chk_kit::FixDryClean(image, &out)) << out;
    EXPECT_TRUE(chk_kit::ResizeInfoClean(image, &out)) << out;
    const chk_kit::CheckRun check = chk_kit::CheckImage(image, false);
    EXPECT_EQ(api::kOk, check.result) << check.text;
    EXPECT_EQ(0u, check.status) << check.text;
}

class BigDirTest : public ::testing::Test {
protected:
    // The folder built file by file through the exported calls: `before_`
    // one create short of the attribute list, `grown_` well past it.
    static void SetUpTestSuite() {
        dir_ = new plat::testing::TempDir();
        before_ = *dir_ / "before.img";
        grown_ = *dir_ / "grown.img";
        if (!plat::testing::MissingTool({"mkntfs", "ntfsinfo"}).empty())
            return;
        const std::string plain = *dir_ / "plain.img";
        ntfs_test::ImageSpec spec;
        spec.bytes = 64ull << 20;
        if (!ntfs_test::MakeNtfsImage(plain, spec))
            return;
        {
            ApiVolume v(plain);
            if (v.result != 0 || VOZDCreateDir(&v.dev, "/many") != 0)
                return;
        }
        folder_ = RecordOf(plain, "/many");
        if (folder_ == 0)
            return;
        // First the create that brings the list, then the same creates
        // again on a fresh copy, kept one short of it.
        auto grow = [&](const std::string& image, size_t stopBefore, size_t* listAt) {
            ApiVolume v(image);
            if (v.result != 0)
                return false;
            for (size_t i = 0; i < stopBefore; ++i) {
                if (Create(v, "/many/" + NameOf(i), DataOf(i)) != 0 || v.Flush() != 0)
                    return false;
                if (listAt != nullptr && *listAt == 0 && HasList(image, folder_))
                    *listAt = i;
            }
            return true;
        };
        if (RunShell("cp --sparse=always " + Quote(plain) + " " + Quote(grown_)) != 0 ||
            RunShell("cp --sparse=always " + Quote(plain) + " " + Quote(before_)) != 0)
            return;
        size_t listAt = 0;
        {
            ApiVolume v(grown_);
            if (v.result != 0)
                return;
            for (size_t i = 0; i < kMaxFiles && (listAt == 0 || i < listAt + kPastTheMove); ++i) {
                if (Create(v, "/many/" + NameOf(i), DataOf(i)) != 0 || v.Flush() != 0)
                    return;
                if (listAt == 0 && HasList(grown_, folder_))
                    listAt = i;
                count_ = i + 1;
            }
        }
        if (listAt == 0 || !grow(before_, listAt, nullptr) || HasList(before_, folder_))
            return;
        moving_ = listAt;
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override {
        ORV_REQUIRE_TOOL("mkntfs", "ntfsinfo", "ntfsls", "ntfscat", "ntfsfix", "ntfsresize", "fls");
        ASSERT_NE(0u, moving_) << "the folder never needed an attribute list";
    }

    static inline plat::testing::TempDir* dir_ = nullptr;
    static inline std::string before_, grown_;
    static inline uint32_t folder_ = 0;
    static inline size_t moving_ = 0;  // the create that brings the list
    static inline size_t count_ = 0;   // files in grown_
};

// ntfsinfo shows the list and the index allocation in another record; every
// reader finds every name and every file's bytes; the tools and our check
// find the volume clean.
TEST_F(BigDirTest, FolderPastItsRecordReadsBackWhole) {
    std::printf("the list came with file %zu of %zu\n", moving_, count_);
    std::string info;
    ASSERT_EQ(0, RunShellStdout("ntfsinfo -v -F /many " + Quote(grown_) + " 2>&1", &info));
    EXPECT_NE(std::string::npos, info.find("Dumping attribute $ATTRIBUTE_LIST"));
    const std::string tag = "Dumping attribute $INDEX_ALLOCATION (0xa0) from mft record ";
    const size_t at = info.find(tag);
    ASSERT_NE(std::string::npos, at) << info.substr(0, 4000);
    EXPECT_NE(folder_, uint32_t(std::stoul(info.substr(at + tag.size()))));
    // ntfsinfo reads no attribute of over 64 KiB whole (ntfs_attr_readall's
    // cap; a root folder ntfscp filled says the same), so its dump of the
    // index blocks stops there. Nothing else may be amiss.
    std::istringstream lines(info);
    for (std::string line; std::getline(lines, line);) {
        const bool cap =
            line == "Corrupt attribute 0xa0 in inode " + std::to_string(folder_) ||
            line ==
                "Failed to read $INDEX_ALLOCATION attribute: Value too large for defined "
                "data type";
        if (!cap) {
            EXPECT_TRUE(line.find("Corrupt") == std::string::npos &&
                        line.find("Failed") == std::string::npos &&
                        line.find("rror") == std::string::npos)
                << line;
        }
    }
    std::set<std::string> want;
    for (size_t i = 0; i < count_; ++i)
        want.insert(NameOf(i));
    EXPECT_TRUE(ToolNames(grown_, "/many") == want);
    EXPECT_TRUE(FlsNames(grown_, folder_) == want);
    ExpectClean(grown_);
    ExpectFiles(grown_, "/many", 0, count_, 1);
    // Our own reader walks the same tree.
    ApiVolume v(grown_, true);
    ASSERT_EQ(0u, v.result);
    for (size_t i = 0; i < count_; i += 97) {
        std::string got;
        ASSERT_EQ(0u, v.Read("/many/" + NameOf(i), &got));
        EXPECT_TRUE(got == DataOf(i)) << NameOf(i);
    }
}

#ifdef VOZDFS_PATH
// The way the fault was seen: `vozdfs put` of a host folder of 3000 files,
// then `vozdfs check` and the tools.
TEST_F(BigDirTest, VozdfsPutOfThousandsIntoOneFolder) {
    const std::string image = *dir_ / "put.img";
    const std::string host = *dir_ / "host";
    ntfs_test::ImageSpec spec;
    spec.bytes = 64ull << 20;
    ASSERT_TRUE(ntfs_test::MakeNtfsImage(image, spec));
    ASSERT_EQ(0, RunShell("mkdir -p " + Quote(host)));
    for (size_t i = 0; i < kMaxFiles; ++i)
        ASSERT_TRUE(plat::testing::WriteFile(host + "/" + NameOf(i), DataOf(i)));
    const std::string tool = Quote(VOZDFS_PATH);
    ASSERT_EQ(0, RunShell(tool + " mkdir " + Quote(image) + " /put"));
    ASSERT_EQ(0, RunShell(tool + " put " + Quote(image) + " " + Quote(host) + " /put"));
    RunShell("rm -rf " + Quote(host));
    const uint32_t folder = RecordOf(image, "/put");
    ASSERT_NE(0u, folder);
    EXPECT_TRUE(HasList(image, folder));
    std::string out;
    EXPECT_EQ(0, RunShell(tool + " check " + Quote(image), &out)) << out;
    EXPECT_EQ(kMaxFiles, ToolNames(image, "/put").size());
    EXPECT_EQ(kMaxFiles, FlsNames(image, folder).size());
    ExpectClean(image);
    ExpectFiles(image, "/put", 0, kMaxFiles, 7);
}
#endif

// The create that moves the index allocation out, with the journal on, cut
// after its k-th write for every k: the next mount replays, the folder
// holds the names before or after the create, the new file (when there) and
// older ones read back, and ntfsfix and our check are clean.
TEST_F(BigDirTest, CutWhileTheIndexMovesOut) {
    VOZDSetMountOptions(kNtfsOptJournal);
    struct Reset {
        ~Reset() { VOZDSetMountOptions(0); }
    } reset;
    std::set<std::string> before;
    for (size_t i = 0; i < moving_; ++i)
        before.insert(NameOf(i));
    std::set<std::string> after = before;
    after.insert(NameOf(moving_));
    const std::string path = "/many/" + NameOf(moving_);
    uint64_t cuts = 0;
    for (uint64_t k = 0;; ++k) {
        SCOPED_TRACE("k=" + std::to_string(k));
        const std::string image = *dir_ / "cut.img";
        ASSERT_EQ(0, RunShell("cp --sparse=always " + Quote(before_) + " " + Quote(image)));
        bool failed = false;
        {
            ApiVolume v(image);
            ASSERT_EQ(0u, v.result);
            v.dev.writeLimit = v.dev.writes + k;
            failed = Create(v, path, DataOf(moving_)) != 0 || v.Flush() != 0;
            v.Close();
            failed = failed || v.dev.writeCalls != v.dev.writes;
        }
        {
            ApiVolume again(image);
            ASSERT_EQ(0u, again.result);
            again.Close();
            EXPECT_EQ(again.dev.writeCalls, again.dev.writes);
        }
        const std::set<std::string> names = ToolNames(image, "/many");
        EXPECT_TRUE(names == before || names == after) << names.size() << " names";
        ExpectClean(image);
        ExpectFiles(image, "/many", 0, moving_, 61);
        if (names == after)
            ExpectFiles(image, "/many", moving_, moving_ + 1, 1);
        if (!failed) {
            EXPECT_TRUE(names == after);
            EXPECT_TRUE(HasList(image, folder_));
            std::printf("the create that moves the index: %llu writes, %llu cuts\n",
                        static_cast<unsigned long long>(k), static_cast<unsigned long long>(cuts));
            break;
        }
        ++cuts;
        ASSERT_LT(k, 400u);
    }
    EXPECT_GT(cuts, 3u);
}

}  // namespace
}  // namespace VOZD
