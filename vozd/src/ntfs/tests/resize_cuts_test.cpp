// Power cuts in a relocating shrink and in an extend of a volume that holds
// the kinds of files a Windows volume does: fragmented LZNT1-compressed
// files (random data kept raw in their units, compressible data in
// frames), a file with an attribute list of many named streams, a 10 000
// entry directory, a root pagefile.sys. After each cut a writable mount
// replays the journal; then the boot sector names the old or the new size,
// ntfsresize (which also counts clusters taken that no file owns) and
// ntfsfix are clean at it, and every stream and path is unchanged.
//
// ORV_RESIZE_CUTS_MIB sets the volume (256 MiB; scripts/ntfs-resize-cuts
// runs 4 GiB), ORV_RESIZE_CUTS_POINTS the cut points of a sweep (every
// write when there are no more; spread points and the last writes else).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "testing/tools.h"
#include "vozd/src/facade/vozd.h"
#include "vozd/src/fs_ioctl.h"
#include "vozd/src/manager/vozd_api.h"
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
using plat::testing::TempDir;

constexpr uint64_t kMiB = 1ull << 20;
constexpr int kEntries = 10000;

struct Stream {
    std::string path;
    std::string stream;
    std::string Key() const { return stream.empty() ? path : path + ":" + stream; }
};

struct Fixture {
    std::string image;
    uint64_t bytes = 0;
    std::vector<Stream> streams;
    std::map<std::string, std::string> sums;
    std::string listing;
};

// BLAKE2b: as strong as SHA-256 and a third of its time over the
// megabytes every cut reads back.
std::string ToolSha(const std::string& image, const Stream& s) {
    std::string out;
    RunShellStdout("ntfscat -f " + Quote(image) + " " + Quote(s.path) +
                       (s.stream.empty() ? "" : " " + Quote(s.stream)) + " 2>/dev/null | b2sum",
                   &out);
    return out.substr(0, 128);
}

std::string Listing(const std::string& image) {
    std::string out;
    RunShellStdout("ntfsls -R -f " + Quote(image) + " 2>/dev/null | sort | sha256sum", &out);
    return out.substr(0, 64);
}

// Data that LZNT1 packs into a fraction of each frame.
std::string Compressible(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = char('a' + (i / 97 + seed) % 7);
    return s;
}

// A small directory entry's content, known from its number.
std::string EntryData(int i) {
    return i % 500 == 0 ? Random(5000 + size_t(i), uint32_t(i)) : "entry " + std::to_string(i);
}

std::string EntryPath(int i) {
    return "/many/e" + std::to_string(i);
}

bool Build(const std::string& image, uint64_t bytes, Fixture* fx, std::string* why) {
    fx->image = image;
    fx->bytes = bytes;
    ntfs_test::ImageSpec spec;
    spec.bytes = bytes;
    spec.extra = "-C";  // the root's files are compressed
    if (!ntfs_test::MakeNtfsImage(image, spec, why))
        return false;
    const uint64_t unit = bytes / 64;
    auto put = [&](const std::string& name, const std::string& data) {
        if (!CopyIn(image, name, data)) {
            *why = "ntfscp " + name;
            return false;
        }
        fx->streams.push_back({"/" + name, ""});
        return true;
    };
    for (int i = 0; i < 16; ++i)
        if (!put("frag" + std::to_string(i), Random(size_t(unit), 100 + i)))
            return false;
    for (int i = 0; i < 16; i += 2) {
        const std::string name = "frag" + std::to_string(i);
        if (RunShell("ntfstruncate -f " + Quote(image) + " $(ntfsls -i -f " + Quote(image) +
                     " | awk '$2==\"" + name + "\"{print $1}') 5000") != 0) {
            *why = "ntfstruncate " + name;
            return false;
        }
    }
    // Refills larger than a hole land in several of them.
    for (int i = 0; i < 5; ++i)
        if (!put("refill" + std::to_string(i), Random(size_t(unit * 3 / 2 + 4096 * i), 300 + i)))
            return false;
    for (int i = 0; i < 4; ++i)
        if (!put("lznt" + std::to_string(i), Compressible(size_t(unit / 2 + 777 * i), i)))
            return false;
    // Named streams until the record overflows into an attribute list.
    if (!put("listy", Random(size_t(unit / 4), 41)))
        return false;
    for (int i = 0; i < 24; ++i) {
        const std::string name = "s" + std::to_string(i);
        if (!ntfs_test::NtfsCopyIn(image, "listy", 30000 + 100 * i, 50 + i, name, why))
            return false;
        fx->streams.push_back({"/listy", name});
    }
    if (!put("pagefile.sys", Random(size_t(unit), 900)))
        return false;
    // Late files take what is free at the end of the volume.
    for (int i = 0; i < 3; ++i)
        if (!put("late" + std::to_string(i), Random(size_t(unit * 3), 500 + i)))
            return false;
    {
        ApiVolume v(image);
        if (v.result != 0 || VOZDCreateDir(&v.dev, "/many") != 0) {
            *why = "mkdir /many";
            return false;
        }
        for (int i = 0; i < kEntries; ++i) {
            const std::string data = EntryData(i);
            CVOZDFile* f = VOZDOpenFile(&v.dev, EntryPath(i).c_str(), "wb");
            size_t done = 0;
            const Result w =
                f != nullptr ? VOZDWriteFile(f, data.data(), data.size(), &done) : api::kErrFailed;
            if (f != nullptr)
                VOZDCloseFile(f);
            if (w != 0 || done != data.size()) {
                *why = "write " + EntryPath(i);
                return false;
            }
        }
        if (v.Flush() != 0) {
            *why = "flush";
            return false;
        }
    }
    for (const Stream& s : fx->streams)
        fx->sums[s.Key()] = ToolSha(image, s);
    fx->listing = Listing(image);
    std::string out;
    if (RunShell("ntfsresize -f --info " + Quote(image), &out) != 0) {
        *why = "fixture not clean: " + out;
        return false;
    }
    return true;
}

Result Shrink(ApiVolume& v, uint64_t newSize) {
    VOZD_FS_SHRINK request{nullptr, 0, newSize, nullptr};
    return v.volume->FsIoControl(kIoFsShrink, &request, sizeof(request), nullptr, 0, nullptr);
}

Result Extend(ApiVolume& v, uint64_t newSize) {
    VOZD_FS_EXTEND request{newSize, nullptr, 0, nullptr};
    return v.volume->FsIoControl(kIoFsExtend, &request, sizeof(request), nullptr, 0, nullptr);
}

uint64_t BootSectors(const std::string& image) {
    std::string out;
    RunShellStdout(
        "dd if=" + Quote(image) + " bs=512 count=1 status=none | od -An -t u8 -j 40 -N 8", &out);
    return std::strtoull(out.c_str(), nullptr, 10);
}

class NtfsResizeCuts : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!plat::testing::HaveTool("mkntfs") || !plat::testing::HaveTool("ntfscp"))
            return;
        dir_ = new TempDir();
        fixture_ = new Fixture();
        std::string why;
        built_ =
            Build(*dir_ / "base.img", Scale("ORV_RESIZE_CUTS_MIB", 256) * kMiB, fixture_, &why);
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
             {"mkntfs", "ntfscp", "ntfstruncate", "ntfscat", "ntfsresize", "ntfsfix", "ntfsls"})
            ORV_NTFS_TOOL(tool);
        ASSERT_TRUE(built_) << why_;
    }

    // A fresh copy of the fixture at `work`, the device grown to `size`.
    void Fresh(const std::string& work, uint64_t size) {
        ASSERT_EQ(0, RunShell("cp --sparse=always " + Quote(fixture_->image) + " " + Quote(work)));
        if (size > fixture_->bytes) {
            ASSERT_EQ(0, ::truncate(work.c_str(), off_t(size)));
        }
    }

    // The work image made the fixture again: the bytes `written` lists
    // copied back from it, the size set back to `size`. With `verify` the
    // result is compared with the fixture.
    void Restore(const std::string& work, uint64_t size,
                 const std::vector<ntfs_test::FileDevice::Range>& written, bool verify) {
        const int from = ::open(fixture_->image.c_str(), O_RDONLY);
        const int to = ::open(work.c_str(), O_RDWR);
        ASSERT_GE(from, 0);
        ASSERT_GE(to, 0);
        std::vector<char> buf(1 << 20);
        bool ok = true;
        for (const auto& r : written) {
            const uint64_t end = std::min(r.offset + r.length, fixture_->bytes);
            for (uint64_t at = r.offset; ok && at < end;) {
                const size_t n = size_t(std::min<uint64_t>(buf.size(), end - at));
                ok = ::pread(from, buf.data(), n, off_t(at)) == ssize_t(n) &&
                     ::pwrite(to, buf.data(), n, off_t(at)) == ssize_t(n);
                at += n;
            }
        }
        // Past the fixture's end a grown device holds zeros (holes) again.
        ok = ok && ::ftruncate(to, off_t(fixture_->bytes)) == 0 &&
             ::ftruncate(to, off_t(std::max(size, fixture_->bytes))) == 0;
        ::close(to);
        ::close(from);
        ASSERT_TRUE(ok) << work;
        if (verify) {
            ASSERT_EQ(0, RunShell("cmp -n " + std::to_string(fixture_->bytes) + " " +
                                  Quote(fixture_->image) + " " + Quote(work)))
                << "the restored image is not the fixture";
        }
    }

    // After a cut: replay, then the old size or the new one with every
    // check clean and nothing lost.
    void ExpectSound(const std::string& image, uint64_t newSize, bool everyStream) {
        const uint64_t oldSize = fixture_->bytes;
        {
            ApiVolume replay(image);
            ASSERT_EQ(0u, replay.result);
            replay.Close();
        }
        const uint64_t sectors = BootSectors(image);
        ASSERT_TRUE(sectors == (oldSize - 512) / 512 || sectors == (newSize - 512) / 512)
            << sectors;
        // The tools look for the backup boot sector at the device's end.
        std::string checked = image;
        const bool atOld = sectors == (oldSize - 512) / 512;
        if (newSize > oldSize && atOld) {
            checked = image + ".old";
            ASSERT_EQ(0, RunShell("cp --sparse=always " + Quote(image) + " " + Quote(checked)));
            ASSERT_EQ(0, ::truncate(checked.c_str(), off_t(oldSize)));
        }
        std::string out;
        EXPECT_EQ(0, RunShell("ntfsresize -f --info " + Quote(checked), &out)) << out;
        EXPECT_EQ(std::string::npos, out.find("accounting")) << out;
        EXPECT_EQ(0, RunShell("ntfsfix -n " + Quote(checked), &out)) << out;
        EXPECT_EQ(std::string::npos, out.find("BAD")) << out;
        if (checked != image)
            ::unlink(checked.c_str());
        size_t n = 0;
        for (const Stream& s : fixture_->streams) {
            // The paging file's mapping moves, not what it held.
            if (s.path == "/pagefile.sys")
                continue;
            if (everyStream || n++ % 6 == 0) {
                EXPECT_EQ(fixture_->sums.at(s.Key()), ToolSha(image, s)) << s.Key();
            }
        }
        if (everyStream) {
            std::string page;
            RunShellStdout("ntfscat -f " + Quote(image) + " pagefile.sys 2>/dev/null | wc -c",
                           &page);
            EXPECT_EQ(fixture_->bytes / 64, std::strtoull(page.c_str(), nullptr, 10));
        }
        if (everyStream) {
            EXPECT_EQ(fixture_->listing, Listing(image));
        }
        ApiVolume v(image, true);
        ASSERT_EQ(0u, v.result);
        for (int i = 0; i < kEntries; i += everyStream ? 97 : 997) {
            std::string got;
            ASSERT_EQ(0u, v.Read(EntryPath(i), &got)) << EntryPath(i);
            EXPECT_TRUE(got == EntryData(i)) << EntryPath(i);
        }
    }

    // Cuts `op` after the k-th write for every k, or for `points` spread
    // ones and the last writes when there are more.
    // With `journal` the resize runs on a mount that keeps the driver
    // journal itself.
    template <class Op>
    void Sweep(const std::string& work, uint64_t newSize, Op op, bool journal = false) {
        uint64_t total = 0;
        struct Option {
            explicit Option(bool on) : on(on) {
                if (on)
                    VOZDSetMountOptions(kNtfsOptJournal);
            }
            ~Option() {
                if (on)
                    VOZDSetMountOptions(0);
            }
            bool on;
        };
        {
            Fresh(work, newSize);
            Option option(journal);
            ApiVolume v(work);
            ASSERT_EQ(0u, v.result);
            const uint64_t start = v.dev.writes;
            ASSERT_EQ(0u, op(v));
            v.Close();
            total = v.dev.writes - start;
        }
        ExpectSound(work, newSize, true);
        ASSERT_EQ((newSize - 512) / 512, BootSectors(work));
        const size_t points = Scale("ORV_RESIZE_CUTS_POINTS", 400);
        std::vector<uint64_t> ks;
        if (total <= points) {
            for (uint64_t k = 0; k < total; ++k)
                ks.push_back(k);
        } else {
            for (size_t i = 0; i < points; ++i)
                ks.push_back(i * (total - 1) / (points - 1));
            for (uint64_t k = total - 8; k < total; ++k)
                ks.push_back(k);
            std::sort(ks.begin(), ks.end());
            ks.erase(std::unique(ks.begin(), ks.end()), ks.end());
        }
        // Each cut starts from the fixture: the first from a copy, the
        // next ones by copying back what the cut run and its replay wrote
        // (every 16th compared with the fixture whole).
        std::vector<ntfs_test::FileDevice::Range> written;
        struct Log {
            explicit Log(std::vector<ntfs_test::FileDevice::Range>* to) {
                ntfs_test::FileDevice::writeLog = to;
            }
            ~Log() { ntfs_test::FileDevice::writeLog = nullptr; }
        } log(&written);
        size_t n = 0;
        bool copied = false;
        for (uint64_t k : ks) {
            SCOPED_TRACE("cut after write " + std::to_string(k) + " of " + std::to_string(total));
            if (!copied) {
                Fresh(work, newSize);
                copied = true;
            } else {
                Restore(work, newSize, written, n % 16 == 0);
                if (HasFatalFailure())
                    return;
            }
            written.clear();
            {
                Option option(journal);
                ApiVolume v(work);
                ASSERT_EQ(0u, v.result);
                v.dev.writeLimit = v.dev.writes + k;
                (void)op(v);
                v.Close();
            }
            ExpectSound(work, newSize, n++ % 16 == 0 || k + 8 >= total);
            if (HasFailure())
                return;
        }
        std::printf("%zu cut points of %llu writes\n", ks.size(),
                    static_cast<unsigned long long>(total));
    }

    static TempDir* dir_;
    static Fixture* fixture_;
    static bool built_;
    static std::string why_;
};

TempDir* NtfsResizeCuts::dir_ = nullptr;
Fixture* NtfsResizeCuts::fixture_ = nullptr;
bool NtfsResizeCuts::built_ = false;
std::string NtfsResizeCuts::why_;

TEST_F(NtfsResizeCuts, RelocatingShrink) {
    const uint64_t target = ((fixture_->bytes * 6 / 10) & ~uint64_t{4095}) + 512;
    Sweep(*dir_ / "shrink.img", target, [&](ApiVolume& v) { return Shrink(v, target); });
}

// As small as the volume gets once $MFT's free records are cut: records
// move down, and so do $MFT, $MFTMirr and $LogFile.
TEST_F(NtfsResizeCuts, CompactingShrink) {
    uint64_t target = 0;
    {
        const std::string probe = *dir_ / "probe.img";
        Fresh(probe, 0);
        ApiVolume v(probe, true);
        ASSERT_EQ(0u, v.result);
        auto* fs = static_cast<CFileSystemNtfs*>(v.volume->GetFileSystem());
        const uint64_t used = fs->m_ClusterBitmap->GetOnes();
        const uint64_t gain = NtfsCompactGain(fs, NtfsCompactLimit(fs));
        target = ((used - gain + 600) << 12) + 512;
        v.Close();
        ::unlink(probe.c_str());
    }
    Sweep(*dir_ / "compact.img", target, [&](ApiVolume& v) { return Shrink(v, target); });
}

// The same on a mount that keeps the driver journal: what the compaction
// committed is not yet on the disk when the relocation starts.
TEST_F(NtfsResizeCuts, CompactingShrinkOnAJournalledMount) {
    uint64_t target = 0;
    {
        const std::string probe = *dir_ / "probe.img";
        Fresh(probe, 0);
        ApiVolume v(probe, true);
        ASSERT_EQ(0u, v.result);
        auto* fs = static_cast<CFileSystemNtfs*>(v.volume->GetFileSystem());
        const uint64_t used = fs->m_ClusterBitmap->GetOnes();
        const uint64_t gain = NtfsCompactGain(fs, NtfsCompactLimit(fs));
        target = ((used - gain + 600) << 12) + 512;
        v.Close();
        ::unlink(probe.c_str());
    }
    Sweep(
        *dir_ / "compact_j.img", target, [&](ApiVolume& v) { return Shrink(v, target); }, true);
}

TEST_F(NtfsResizeCuts, Extend) {
    const uint64_t target = fixture_->bytes + fixture_->bytes / 2 + 512;
    Sweep(*dir_ / "extend.img", target, [&](ApiVolume& v) { return Extend(v, target); });
}

}  // namespace
}  // namespace VOZD
