// MFT records moving below a limit, the $MFT cut after them, and the shrink
// that needs both: a volume whose files lie in high records after most of
// the low ones were deleted (a directory with children, a file with hard
// links in two directories, a file whose named streams need an attribute
// list, files copied in by ntfscp), shrunk below what it could reach
// without the cut. ntfs-3g's tools and sleuthkit check the result, every
// stream's checksum and every path stay, and a device cut after the k-th
// write leaves the old or the new size.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "testing/sha256.h"
#include "testing/tools.h"
#include "vozd/src/facade/vozd.h"
#include "vozd/src/fs_ioctl.h"
#include "vozd/src/manager/vozd_api.h"
#include "vozd/src/ntfs/attrib.h"
#include "vozd/src/ntfs/dirntfs.h"
#include "vozd/src/ntfs/frecord.h"
#include "vozd/src/ntfs/ntfs_fs.h"
#include "vozd/src/ntfs/ntfs_resize.h"
#include "vozd/src/ntfs/tests/ntfs_testkit.h"
#include "vozd/src/ntfs/tests/write_kit.h"

namespace VOZD {
namespace {

using namespace ntfs_write_kit;
using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;
using plat::testing::Sha256Of;
using plat::testing::TempDir;

constexpr uint64_t kMiB = 1ull << 20;

struct Stream {
    std::string path;
    std::string stream;  // empty: the unnamed one
    std::string Key() const { return stream.empty() ? path : path + ":" + stream; }
};

struct Fixture {
    std::string image;
    std::vector<Stream> streams;
    std::map<std::string, std::string> sums;
    std::string listing;
    uint32_t highDir = 0;  // record of /high before any move
};

std::string ToolSha(const std::string& image, const Stream& s) {
    std::string out;
    RunShellStdout("ntfscat -f " + (s.stream.empty() ? "" : "-a 0x80 -n " + Quote(s.stream) + " ") +
                       Quote(image) + " " + Quote(s.path) + " 2>/dev/null | sha256sum",
                   &out);
    return out.substr(0, 64);
}

std::string Listing(const std::string& image) {
    std::string out;
    RunShellStdout("ntfsls -R -f " + Quote(image) + " 2>/dev/null | sort", &out);
    return out;
}

// The record number ntfsls gives a path's leaf in its directory.
uint32_t ToolInode(const std::string& image, const std::string& dir, const std::string& leaf) {
    std::string out;
    RunShellStdout("ntfsls -i -f " + Quote(image) + " -p " + Quote(dir) +
                       " 2>/dev/null | awk '$2==\"" + leaf + "\"{print $1}'",
                   &out);
    return uint32_t(std::strtoul(out.c_str(), nullptr, 10));
}

uint64_t FileSize(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

uint64_t BootSectors(const std::string& image, uint64_t at) {
    std::string out;
    RunShellStdout("dd if=" + Quote(image) + " bs=512 skip=" + std::to_string(at / 512) +
                       " count=1 status=none | od -An -t u8 -j 40 -N 8",
                   &out);
    return std::strtoull(out.c_str(), nullptr, 10);
}

Result WriteNew(ApiVolume& v, const std::string& path, const std::string& data) {
    CVOZDFile* f = VOZDOpenFile(&v.dev, path.c_str(), "wb");
    if (f == nullptr)
        return VOZDGetLastError();
    size_t done = 0;
    const Result w = VOZDWriteFile(f, data.data(), data.size(), &done);
    const Result c = VOZDCloseFile(f);
    return w != 0 ? w : c;
}

// A second name for `target` in directory `dir`.
Result HardLink(ApiVolume& v, const std::string& target, const std::string& dir,
                const std::string& leaf) {
    VOZDFileHandle* h = nullptr;
    Result r = v.volume->Open(&h, kNameUtf8, target.c_str(), 0);
    if (r != 0)
        return r;
    CDir* d = nullptr;
    r = v.volume->OpenDir(kNameUtf8, dir.c_str(), &d);
    if (r == 0) {
        r = d->Link(h->file, kNameUtf8, leaf.data(), uint32_t(leaf.size()));
        v.volume->CloseDir(d);
    }
    const Result c = v.volume->Close(h);
    return r != 0 ? r : c;
}

constexpr int kBulk = 3000;
constexpr int kBulkKept = 60;

bool BuildFixture(const std::string& image, Fixture* fx, std::string* why) {
    fx->image = image;
    ntfs_test::ImageSpec spec;
    spec.bytes = 256 * kMiB;
    if (!ntfs_test::MakeNtfsImage(image, spec, why))
        return false;
    {
        ApiVolume v(image);
        if (v.result != 0 || VOZDCreateDir(&v.dev, "/bulk") != 0 ||
            VOZDCreateDir(&v.dev, "/keep") != 0) {
            *why = "bulk directories";
            return false;
        }
        for (int i = 0; i < kBulk; ++i) {
            if (WriteNew(v, "/bulk/f" + std::to_string(i), Random(100 + i % 300, 10 + i)) != 0) {
                *why = "bulk file " + std::to_string(i);
                return false;
            }
        }
        // What comes now takes records past the bulk.
        if (VOZDCreateDir(&v.dev, "/high") != 0 || VOZDCreateDir(&v.dev, "/high/sub") != 0) {
            *why = "high directories";
            return false;
        }
        const std::vector<std::pair<std::string, size_t>> files = {
            {"/high/a", 300},      {"/high/b", 20000},     {"/high/c", 70000},
            {"/high/sub/x", 5000}, {"/high/linked", 9000}, {"/keep/low", 4000}};
        for (size_t i = 0; i < files.size(); ++i) {
            if (WriteNew(v, files[i].first, Random(files[i].second, 500 + uint32_t(i))) != 0) {
                *why = "write " + files[i].first;
                return false;
            }
            fx->streams.push_back({files[i].first, ""});
        }
        if (HardLink(v, "/high/linked", "/keep", "alias") != 0 ||
            HardLink(v, "/high/linked", "/high/sub", "again") != 0) {
            *why = "hard links";
            return false;
        }
        fx->streams.push_back({"/keep/alias", ""});
        if (v.Flush() != 0) {
            *why = "flush";
            return false;
        }
    }
    // ntfs-3g's own files: one whose named streams need an attribute list,
    // and plain ones.
    for (int i = 0; i < 14; ++i) {
        const std::string name = "s" + std::to_string(i);
        if (!ntfs_test::NtfsCopyIn(image, "streamy", 120 + 7 * i, 900 + i, name, why))
            return false;
        fx->streams.push_back({"/streamy", name});
    }
    for (int i = 0; i < 3; ++i) {
        const std::string name = "tool" + std::to_string(i);
        if (!CopyIn(image, name, Random(3000 + 40000 * i, 700 + i))) {
            *why = "ntfscp " + name;
            return false;
        }
        fx->streams.push_back({"/" + name, ""});
    }
    {
        ApiVolume v(image);
        if (v.result != 0) {
            *why = "mount for the deletions";
            return false;
        }
        for (int i = 0; i < kBulk - kBulkKept; ++i)
            if (VOZDDeleteFile(&v.dev, ("/bulk/f" + std::to_string(i)).c_str()) != 0) {
                *why = "delete " + std::to_string(i);
                return false;
            }
        if (v.Flush() != 0) {
            *why = "flush";
            return false;
        }
    }
    for (int i = kBulk - kBulkKept; i < kBulk; i += 7)
        fx->streams.push_back({"/bulk/f" + std::to_string(i), ""});
    const std::string empty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    for (const Stream& s : fx->streams) {
        fx->sums[s.Key()] = ToolSha(image, s);
        if (fx->sums[s.Key()] == empty || fx->sums[s.Key()].size() != 64) {
            *why = "ntfscat " + s.Key();
            return false;
        }
    }
    fx->listing = Listing(image);
    fx->highDir = ToolInode(image, "/", "high");
    return true;
}

Result Shrink(ApiVolume& v, uint64_t newSize, api::IMessage* sink = nullptr) {
    VOZD_FS_SHRINK request{sink, 0, newSize, nullptr};
    return v.volume->FsIoControl(kIoFsShrink, &request, sizeof(request), nullptr, 0, nullptr);
}

CFileSystemNtfs* Fs(ApiVolume& v) {
    return static_cast<CFileSystemNtfs*>(v.volume->GetFileSystem());
}

// A size the shrink reaches only with the records moved: the clusters in
// use less what the cut gives back, and 600 clusters to spare (more than
// $LogFile's copy a cut in its move may leave taken).
uint64_t CompactingTarget(ApiVolume& v, uint64_t* withoutCut) {
    CFileSystemNtfs* fs = Fs(v);
    const uint64_t used = fs->m_ClusterBitmap->GetOnes();
    const uint64_t gain = NtfsCompactGain(fs, NtfsCompactLimit(fs));
    if (withoutCut != nullptr)
        *withoutCut = used;

    return ((used - gain + 600) << 12) + 512;
}

// With `leaks` set, a cluster taken in $Bitmap by no file is allowed: a
// cut between the bitmap write that takes a cluster's new place and the
// record that uses it leaves it so (checkers free it); counted there.
void ExpectSound(const Fixture& fx, const std::string& image, bool everyStream = true,
                 int* leaks = nullptr) {
    std::string out;
    const int rc = RunShell("ntfsresize -f --info " + Quote(image), &out);
    if (leaks != nullptr && out.find("ERROR") != std::string::npos &&
        out.find("extra cluster") != std::string::npos &&
        out.find("missing cluster") == std::string::npos &&
        out.find("multi") == std::string::npos) {
        ++*leaks;
    } else {
        EXPECT_EQ(0, rc) << out;
        EXPECT_EQ(std::string::npos, out.find("ERROR")) << out;
    }
    EXPECT_EQ(0, RunShell("ntfsfix -n " + Quote(image), &out)) << out;
    EXPECT_EQ(std::string::npos, out.find("BAD")) << out;
    EXPECT_EQ(0, RunShell("fls -r " + Quote(image) + " >/dev/null", &out)) << out;
    EXPECT_EQ(fx.listing, Listing(image));
    for (size_t i = 0; i < fx.streams.size(); ++i) {
        if (!everyStream && i % 5 != 0)
            continue;
        EXPECT_EQ(fx.sums.at(fx.streams[i].Key()), ToolSha(image, fx.streams[i]))
            << fx.streams[i].Key();
    }
}

class NtfsMftMove : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!plat::testing::HaveTool("mkntfs") || !plat::testing::HaveTool("ntfscp"))
            return;
        dir_ = new TempDir();
        fixture_ = new Fixture();
        std::string why;
        built_ = BuildFixture(*dir_ / "base.img", fixture_, &why);
        if (!built_)
            why_ = why;
    }
    static void TearDownTestSuite() {
        delete fixture_;
        delete dir_;
        fixture_ = nullptr;
        dir_ = nullptr;
    }
    void SetUp() override {
        for (const char* tool :
             {"mkntfs", "ntfscp", "ntfscat", "ntfsresize", "ntfsfix", "ntfsinfo", "ntfsls", "fls"})
            ORV_NTFS_TOOL(tool);
        ASSERT_TRUE(built_) << why_;
    }
    std::string Copy(const std::string& name) {
        const std::string path = *dir_ / name;
        EXPECT_EQ(0, RunShell("cp --sparse=always " + Quote(fixture_->image) + " " + Quote(path)));
        return path;
    }
    static TempDir* dir_;
    static Fixture* fixture_;
    static bool built_;
    static std::string why_;
};

TempDir* NtfsMftMove::dir_ = nullptr;
Fixture* NtfsMftMove::fixture_ = nullptr;
bool NtfsMftMove::built_ = false;
std::string NtfsMftMove::why_;

// ---------------------------------------------------------------------------
// One file's move

TEST_F(NtfsMftMove, TestRunCountsAndChangesNothing) {
    const std::string image = Copy("test_run.img");
    const std::string before = Sha256Of(image);
    {
        ApiVolume v(image);
        ASSERT_EQ(0u, v.result);
        CFileSystemNtfs* fs = Fs(v);
        const uint32_t limit = NtfsCompactLimit(fs);
        ASSERT_GT(fixture_->highDir, limit);
        Result r = 0;
        CAutoFileMFTRecord dir(LoadRecord(fs, fixture_->highDir, &r));
        ASSERT_NE(nullptr, dir.Get()) << r;
        uint64_t count = 99;
        ASSERT_EQ(0u, dir->MoveMFTRecords(nullptr, limit, true, &count));
        EXPECT_EQ(1u, count);
        EXPECT_EQ(fixture_->highDir, dir->m_Number);
        // Below the limit nothing moves.
        ASSERT_EQ(0u, dir->MoveMFTRecords(nullptr, fixture_->highDir, true, &count));
        EXPECT_EQ(1u, count);
        ASSERT_EQ(0u, dir->MoveMFTRecords(nullptr, fixture_->highDir + 1, true, &count));
        EXPECT_EQ(0u, count);
        // System records keep their numbers.
        CAutoFileMFTRecord secure(LoadRecord(fs, 9, &r));
        ASSERT_NE(nullptr, secure.Get());
        EXPECT_EQ(api::kErrInvalid, secure->MoveMFTRecords(nullptr, 5, true, &count));
        secure.Reset(nullptr);
        dir.Reset(nullptr);
        v.Close();
    }
    EXPECT_EQ(before, Sha256Of(image));
}

TEST_F(NtfsMftMove, MovedDirectoryTakesItsChildrenAlong) {
    const std::string image = Copy("dir_move.img");
    uint32_t moved = 0;
    {
        ApiVolume v(image);
        ASSERT_EQ(0u, v.result);
        CFileSystemNtfs* fs = Fs(v);
        const uint32_t limit = NtfsCompactLimit(fs);
        Result r = fs->StartTransaction();
        ASSERT_EQ(0u, r);
        CAutoFileMFTRecord dir(LoadRecord(fs, fixture_->highDir, &r));
        ASSERT_NE(nullptr, dir.Get());
        uint64_t count = 0;
        ASSERT_EQ(0u, dir->MoveMFTRecords(nullptr, limit, false, &count));
        EXPECT_EQ(1u, count);
        moved = dir->m_Number;
        EXPECT_LT(moved, limit);
        ASSERT_EQ(0u, fs->EndTransaction());
        dir.Reset(nullptr);
        ASSERT_EQ(0u, v.Flush());
        v.Close();
    }
    EXPECT_EQ(moved, ToolInode(image, "/", "high"));
    // Every child names the new number as its parent.
    for (const char* leaf : {"a", "b", "c", "sub", "linked"}) {
        const uint32_t child = ToolInode(image, "/high", leaf);
        ASSERT_NE(0u, child) << leaf;
        std::string out;
        RunShellStdout("ntfsinfo -v -i " + std::to_string(child) + " " + Quote(image) +
                           " 2>/dev/null | grep 'Parent directory'",
                       &out);
        EXPECT_NE(std::string::npos, out.find(std::to_string(moved))) << leaf << ": " << out;
    }
    ExpectSound(*fixture_, image);
}

// ---------------------------------------------------------------------------
// The shrink

TEST_F(NtfsMftMove, ShrinkMovesHighRecordsAndCutsMft) {
    const std::string image = Copy("shrink.img");
    uint64_t target = 0, usedBefore = 0;
    uint32_t limit = 0, totalBefore = 0;
    const ToolData mftBefore = InfoData(image, 0);
    // The fixture has what the move must carry: an attribute list past the
    // limit, hard links, the bulk's survivors.
    const uint32_t streamy = ToolInode(image, "/", "streamy");
    EXPECT_TRUE(InfoData(image, streamy).list);
    EXPECT_NE(std::string::npos, fixture_->listing.find("f2999"));
    EXPECT_EQ(std::string::npos, fixture_->listing.find("f100\n"));
    EXPECT_EQ(ToolInode(image, "/keep", "alias"), ToolInode(image, "/high", "linked"));
    {
        ApiVolume v(image);
        ASSERT_EQ(0u, v.result);
        target = CompactingTarget(v, &usedBefore);
        limit = NtfsCompactLimit(Fs(v));
        totalBefore = Fs(v)->m_TotalRecords;
        ASSERT_LT(target, (usedBefore << 12) + 512) << "the cut is needed";
        EXPECT_GE(streamy, limit);
        ntfs_test::ScriptedMessage sink;
        ASSERT_EQ(0u, Shrink(v, target, &sink));
        EXPECT_EQ(limit, Fs(v)->m_TotalRecords);
        v.Close();
    }
    ASSERT_LT(limit, totalBefore);
    ASSERT_EQ(0, ::truncate(image.c_str(), off_t(target)));
    EXPECT_EQ((target - 512) / 512, BootSectors(image, 0));
    EXPECT_EQ((target - 512) / 512, BootSectors(image, target - 512));
    ExpectSound(*fixture_, image);
    const ToolData mftAfter = InfoData(image, 0);
    EXPECT_EQ(uint64_t{limit} * 1024, mftAfter.size);
    EXPECT_LT(mftAfter.size, mftBefore.size);
    std::string info;
    RunShellStdout("ntfsinfo -m " + Quote(image), &info);
    EXPECT_NE(std::string::npos,
              info.find("Volume Size in Clusters: " + std::to_string((target - 512) / 4096)))
        << info;
    // Every name fls finds lies below the limit now.
    std::string fls;
    // (sleuthkit's own $OrphanFiles directory takes the number after the
    // last record.)
    RunShellStdout("fls -r -p " + Quote(image) +
                       " | grep -v 'OrphanFiles' | awk '{print $(NF-1)}' | cut -d- -f1 | tr -d ':'",
                   &fls);
    size_t at = 0, seen = 0;
    while (at < fls.size()) {
        const size_t end = fls.find('\n', at);
        const std::string line = fls.substr(at, end - at);
        if (!line.empty()) {
            ++seen;
            EXPECT_LT(std::strtoul(line.c_str(), nullptr, 10), limit) << line;
        }
        at = end == std::string::npos ? fls.size() : end + 1;
    }
    EXPECT_GT(seen, 20u);
    // Our own driver reads and writes the result.
    ApiVolume again(image);
    ASSERT_EQ(0u, again.result);
    EXPECT_EQ(0u, WriteNew(again, "/after", Random(5000, 1)));
    again.Close();
    std::string out;
    EXPECT_EQ(0, RunShell("ntfsfix -n " + Quote(image), &out)) << out;
}

TEST_F(NtfsMftMove, ShrinkBeyondWhatTheCutGivesIsRefusedUntouched) {
    const std::string image = Copy("refuse.img");
    const std::string before = Sha256Of(image);
    {
        ApiVolume v(image);
        ASSERT_EQ(0u, v.result);
        const uint64_t target = CompactingTarget(v, nullptr) - 1000 * 4096;
        ntfs_test::ScriptedMessage sink;
        EXPECT_EQ(api::kErrFormatLimit, Shrink(v, target, &sink));
        EXPECT_TRUE(sink.Said("not enough free space"));
        v.Close();
    }
    EXPECT_EQ(before, Sha256Of(image));
}

// ---------------------------------------------------------------------------
// Power cuts

// The shrink on a plain mount and on one that keeps the driver journal
// itself (where what the compaction committed is not yet on the disk when
// the relocation starts).
class NtfsMftMoveCuts : public NtfsMftMove, public ::testing::WithParamInterface<bool> {};

INSTANTIATE_TEST_SUITE_P(Mounts, NtfsMftMoveCuts, ::testing::Values(false, true));

// The driver journal on the mounts of the shrink.
struct ShrinkMount {
    explicit ShrinkMount(bool journal) : on(journal) {
        if (on)
            VOZDSetMountOptions(kNtfsOptJournal);
    }
    ~ShrinkMount() {
        if (on)
            VOZDSetMountOptions(0);
    }
    bool on;
};

TEST_P(NtfsMftMoveCuts, ShrinkSurvivesACutAfterAnyWrite) {
    const bool journal = GetParam();
    const std::string work = *dir_ / "cut.img";
    const uint64_t oldSize = FileSize(fixture_->image);
    uint64_t target = 0, total = 0;
    {
        ASSERT_EQ(0, RunShell("cp --sparse=always " + Quote(fixture_->image) + " " + Quote(work)));
        ShrinkMount mount(journal);
        ApiVolume v(work);
        ASSERT_EQ(0u, v.result);
        target = CompactingTarget(v, nullptr);
        const uint64_t start = v.dev.writes;
        ASSERT_EQ(0u, Shrink(v, target));
        v.Close();
        total = v.dev.writes - start;
    }
    ASSERT_GT(total, 0u);
    // Every k while the shrink is short; spread points and both ends else.
    const size_t points = Scale("ORV_MFT_MOVE_CUTS", 400);
    std::set<uint64_t> ks;
    if (total <= points) {
        for (uint64_t k = 0; k < total; ++k)
            ks.insert(k);
    } else {
        for (size_t i = 0; i < points; ++i)
            ks.insert(i * (total - 1) / (points - 1));
        for (uint64_t k = total - 8; k < total; ++k)
            ks.insert(k);
    }
    int leaks = 0;
    size_t n = 0;
    for (uint64_t k : ks) {
        SCOPED_TRACE("cut after write " + std::to_string(k) + " of " + std::to_string(total));
        ASSERT_EQ(0, RunShell("cp --sparse=always " + Quote(fixture_->image) + " " + Quote(work)));
        {
            ShrinkMount mount(journal);
            ApiVolume v(work);
            ASSERT_EQ(0u, v.result);
            v.dev.writeLimit = v.dev.writes + k;
            (void)Shrink(v, target);
            v.Close();
        }
        // The next writable mount replays what the journal committed.
        {
            ApiVolume v(work);
            ASSERT_EQ(0u, v.result);
            v.Close();
        }
        const uint64_t sectors = BootSectors(work, 0);
        ASSERT_TRUE(sectors == (oldSize - 512) / 512 || sectors == (target - 512) / 512) << sectors;
        ExpectSound(*fixture_, work, n++ % 8 == 0, &leaks);
        if (HasFailure())
            return;
        // The shrink asked again completes.
        {
            ApiVolume v(work);
            ASSERT_EQ(0u, v.result);
            ASSERT_EQ(0u, Shrink(v, target));
            v.Close();
        }
        if (n % 16 == 1) {
            ASSERT_EQ(0, ::truncate(work.c_str(), off_t(target)));
            ExpectSound(*fixture_, work, false, &leaks);
        }
        if (HasFailure())
            return;
    }
    std::printf("%zu cut points of %llu writes, %d left clusters taken by nobody\n", ks.size(),
                static_cast<unsigned long long>(total), leaks);
    // Every step commits in the driver journal, $LogFile's move too.
    EXPECT_EQ(0, leaks);
}

}  // namespace
}  // namespace VOZD
