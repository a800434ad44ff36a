// Control codes of a mounted NTFS volume and its resize: the dispatcher's
// buffer rules, the volume queries against ntfsinfo, the shrink limits
// against ntfsresize and ntfscat, shrink (fast and relocating) and extend
// checked by ntfsresize, ntfsfix, fls and the checksum of every stream,
// refusals that leave the image's hash unchanged, and a device cut after
// the k-th write of a shrink and of an extend.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "enginetest/engine_services.h"
#include "testing/sha256.h"
#include "testing/tools.h"
#include "vozd/src/facade/vozd.h"
#include "vozd/src/fs_ioctl.h"
#include "vozd/src/manager/vozd_api.h"
#include "vozd/src/ntfs/attrib.h"
#include "vozd/src/ntfs/dirntfs.h"
#include "vozd/src/ntfs/frecord.h"
#include "vozd/src/ntfs/ntfs_fs.h"
#include "vozd/src/ntfs/tests/check_kit_chk.h"
#include "vozd/src/ntfs/tests/ntfs_testkit.h"
#include "vozd/src/ntfs/tests/read_kit.h"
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

std::string HexSha(const std::string& data) {
    TempDir dir;
    const std::string file = dir / "data";
    plat::testing::WriteFile(file, data);
    return Sha256Of(file);
}

// Streams the fixture holds, read back by ntfscat: "path" or "path:stream".
struct Stream {
    std::string path;
    std::string stream;
};

// A half-full volume of fragmented files: a run of files every other of
// which is cut by ntfstruncate, then files that refill the holes, a named
// stream, a root pagefile.sys and a directory of many small files (made
// through the driver, which is faster than one ntfscp per file).
struct Fixture {
    std::string image;
    std::vector<Stream> streams;
    std::map<std::string, std::string> sums;  // by "path" or "path:stream"
    std::string listing;                      // ntfsls -R
    std::vector<std::string> smallFiles;
    std::map<std::string, std::string> smallData;
};

std::string ToolSha(const std::string& image, const Stream& s) {
    std::string out;
    const std::string name = s.stream.empty() ? s.path : s.path;
    const std::string cmd = "ntfscat -f " + Quote(image) + " " + Quote(name) +
                            (s.stream.empty() ? "" : " " + Quote(s.stream)) +
                            " 2>/dev/null | sha256sum";
    RunShellStdout(cmd, &out);
    return out.substr(0, 64);
}

std::string Listing(const std::string& image) {
    std::string out;
    RunShellStdout("ntfsls -R -f " + Quote(image) + " 2>/dev/null | sort", &out);
    return out;
}

bool BuildFixture(const std::string& image, uint64_t bytes, Fixture* fx, std::string* why) {
    fx->image = image;
    ntfs_test::ImageSpec spec;
    spec.bytes = bytes;
    if (!ntfs_test::MakeNtfsImage(image, spec, why))
        return false;
    const uint64_t unit = bytes / 64;  // 4 MiB on 256 MiB
    // 16 files of one unit each, every other cut to a few KiB.
    for (int i = 0; i < 16; ++i) {
        const std::string name = "frag" + std::to_string(i);
        if (!CopyIn(image, name, Random(size_t(unit), 100 + i))) {
            *why = "ntfscp " + name;
            return false;
        }
        fx->streams.push_back({"/" + name, ""});
    }
    for (int i = 0; i < 16; i += 2) {
        const std::string name = "frag" + std::to_string(i);
        if (RunShell("ntfstruncate -f " + Quote(image) + " $(ntfsls -i -f " + Quote(image) +
                     " | awk '$2==\"" + name + "\"{print $1}') 5000") != 0) {
            *why = "ntfstruncate";
            return false;
        }
    }
    // Refill: files larger than a hole land in several of them.
    for (int i = 0; i < 5; ++i) {
        const std::string name = "refill" + std::to_string(i);
        if (!CopyIn(image, name, Random(size_t(unit * 3 / 2 + 4096 * i), 300 + i))) {
            *why = "ntfscp " + name;
            return false;
        }
        fx->streams.push_back({"/" + name, ""});
    }
    if (!ntfs_test::NtfsCopyIn(image, "frag1", 200000, 77, "side", why))
        return false;
    fx->streams.push_back({"/frag1", "side"});
    if (!CopyIn(image, "pagefile.sys", Random(size_t(unit), 900))) {
        *why = "ntfscp pagefile.sys";
        return false;
    }
    // Late files: whatever is free at the end of the volume.
    for (int i = 0; i < 3; ++i) {
        const std::string name = "late" + std::to_string(i);
        if (!CopyIn(image, name, Random(size_t(unit * 2), 500 + i))) {
            *why = "ntfscp " + name;
            return false;
        }
        fx->streams.push_back({"/" + name, ""});
    }
    {
        ApiVolume v(image);
        if (v.result != 0) {
            *why = "mount for the directory";
            return false;
        }
        if (VOZDCreateDir(&v.dev, "/many") != 0) {
            *why = "mkdir";
            return false;
        }
        for (int i = 0; i < 300; ++i) {
            const std::string path = "/many/entry_" + std::to_string(i) + ".txt";
            const std::string data = Random(size_t(700 + 37 * i), 7000 + i);
            CVOZDFile* f = VOZDOpenFile(&v.dev, path.c_str(), "wb");
            if (f == nullptr) {
                *why = "create " + path;
                return false;
            }
            size_t done = 0;
            const Result w = VOZDWriteFile(f, data.data(), data.size(), &done);
            VOZDCloseFile(f);
            if (w != 0 || done != data.size()) {
                *why = "write " + path;
                return false;
            }
            fx->smallFiles.push_back(path);
            fx->smallData[path] = data;
        }
        if (v.Flush() != 0) {
            *why = "flush";
            return false;
        }
    }
    for (const Stream& s : fx->streams)
        fx->sums[s.path + (s.stream.empty() ? "" : ":" + s.stream)] = ToolSha(image, s);
    fx->sums["/pagefile.sys"] = "";
    fx->listing = Listing(image);
    return true;
}

// Control codes through the exported volume.
Result Ioctl(ApiVolume& v, uint64_t code, const void* in, size_t inLength, void* out,
             size_t outLength, size_t* returned = nullptr) {
    return v.volume->FsIoControl(code, in, inLength, out, outLength, returned);
}

uint64_t Query33(ApiVolume& v, const uint64_t* flags) {
    uint64_t bytes = 0;
    size_t got = 0;
    EXPECT_EQ(0u, Ioctl(v, kIoQueryFsShrink, flags, flags != nullptr ? 8 : 0, &bytes, 8, &got));
    EXPECT_EQ(8u, got);
    return bytes;
}

Result Shrink(ApiVolume& v, uint64_t newSize, uint64_t options = 0, api::IMessage* sink = nullptr) {
    VOZD_FS_SHRINK request{sink, options, newSize, nullptr};
    return Ioctl(v, kIoFsShrink, &request, sizeof(request), nullptr, 0);
}

Result Extend(ApiVolume& v, uint64_t newSize, bool verify, api::IMessage* sink = nullptr) {
    VOZD_FS_EXTEND request{newSize, sink, verify ? 1u : 0u, nullptr};
    return Ioctl(v, kIoFsExtend, &request, sizeof(request), nullptr, 0);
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

// What the independent tools say of a resized image whose file now has
// the volume's size: every check clean, every stream and path unchanged,
// both boot sectors equal, $LogFile empty.
void ExpectResizedClean(const Fixture& fx, const std::string& image, uint64_t size) {
    std::string out;
    EXPECT_EQ(0, RunShell("ntfsresize -f --info " + Quote(image), &out)) << out;
    EXPECT_EQ(std::string::npos, out.find("accounting")) << out;
    EXPECT_EQ(0, RunShell("ntfsfix -n " + Quote(image), &out)) << out;
    EXPECT_EQ(std::string::npos, out.find("BAD")) << out;
    EXPECT_EQ(0, RunShell("fls -r " + Quote(image) + " >/dev/null", &out)) << out;
    EXPECT_EQ(0, RunShellStdout("ntfsinfo -m " + Quote(image), &out));
    const uint64_t sectors = (size - 512) / 512;
    EXPECT_NE(std::string::npos,
              out.find("Volume Size in Clusters: " + std::to_string(sectors * 512 / 4096)))
        << out;
    EXPECT_EQ(sectors, BootSectors(image, 0));
    EXPECT_EQ(sectors, BootSectors(image, size - 512));
    for (const Stream& s : fx.streams) {
        const std::string key = s.path + (s.stream.empty() ? "" : ":" + s.stream);
        EXPECT_EQ(fx.sums.at(key), ToolSha(image, s)) << key;
    }
    EXPECT_EQ(fx.listing, Listing(image));
    std::string log;
    RunShellStdout("ntfscat -f " + Quote(image) + " '$LogFile' 2>/dev/null | tr -d '\\377' | wc -c",
                   &log);
    EXPECT_EQ(0u, std::strtoull(log.c_str(), nullptr, 10)) << "$LogFile not empty";
    std::string page;
    RunShellStdout("ntfscat -f " + Quote(image) + " pagefile.sys 2>/dev/null | wc -c", &page);
    EXPECT_EQ(4 * kMiB, std::strtoull(page.c_str(), nullptr, 10));
}

class NtfsResize : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!plat::testing::HaveTool("mkntfs") || !plat::testing::HaveTool("ntfscp"))
            return;
        dir_ = new TempDir();
        fixture_ = new Fixture();
        std::string why;
        built_ = BuildFixture(*dir_ / "base.img", 256 * kMiB, fixture_, &why);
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
        ORV_NTFS_TOOL("mkntfs");
        ORV_NTFS_TOOL("ntfscp");
        ORV_NTFS_TOOL("ntfstruncate");
        ORV_NTFS_TOOL("ntfscat");
        ORV_NTFS_TOOL("ntfsresize");
        ORV_NTFS_TOOL("ntfsfix");
        ORV_NTFS_TOOL("ntfsinfo");
        ORV_NTFS_TOOL("ntfsls");
        ORV_NTFS_TOOL("fls");
        ASSERT_TRUE(built_) << why_;
    }
    // A private copy of the fixture.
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

TempDir* NtfsResize::dir_ = nullptr;
Fixture* NtfsResize::fixture_ = nullptr;
bool NtfsResize::built_ = false;
std::string NtfsResize::why_;

// ---------------------------------------------------------------------------
// Dispatcher and simple queries

TEST_F(NtfsResize, DispatcherBufferRulesAndUnknownCodes) {
    const std::string image = Copy("dispatch.img");
    const std::string before = Sha256Of(image);
    {
        ApiVolume v(image, true);
        ASSERT_EQ(0u, v.result);
        uint8_t out[256];
        size_t got = 99;
        // Unknown codes, also between the per-file codes.
        for (uint64_t code : {0ull, 2ull, 9ull, 15ull, 122ull, 124ull, 126ull, 128ull, 130ull,
                              132ull, 156ull, 1000ull}) {
            std::memset(out, 0xAB, sizeof(out));
            EXPECT_EQ(api::kErrNotSupported,
                      Ioctl(v, code, out, sizeof(out), out, sizeof(out), &got))
                << code;
            EXPECT_EQ(0u, got) << code;
            EXPECT_EQ(0xAB, out[0]) << code;
        }
        struct Case {
            uint64_t code;
            size_t in, out;
            Result want;
        };
        const uint32_t zero = 0;
        for (const Case& c : {Case{kIoGetVolumeBitmap, 0, 64, api::kErrInvalid},
                              Case{kIoGetVolumeBitmap, 4, 8, api::kErrBufferTooSmall},
                              Case{kIoGetFsType, 0, 7, api::kErrBufferTooSmall},
                              Case{kIoGetVolumeLbo2Lcn, 4, 4, api::kErrInvalid},
                              Case{kIoGetNtfsInfo, 0, 99, api::kErrBufferTooSmall},
                              Case{kIoFsExtend, 23, 0, api::kErrInvalid},
                              Case{kIoGetSizes, 15, 32, api::kErrInvalid}}) {
            uint8_t in[64] = {};
            std::memcpy(in, &zero, 4);
            EXPECT_EQ(c.want, Ioctl(v, c.code, c.in != 0 ? in : nullptr, c.in, out, c.out))
                << c.code;
        }
        // Output required but absent.
        EXPECT_EQ(api::kErrInvalid, Ioctl(v, kIoGetFsType, nullptr, 0, nullptr, 8));
        // A null returned-length pointer is accepted.
        uint64_t type = 0;
        EXPECT_EQ(0u, Ioctl(v, kIoGetFsType, nullptr, 0, &type, 8, nullptr));
        EXPECT_EQ(2u, type);
    }
    EXPECT_EQ(before, Sha256Of(image));
}

TEST_F(NtfsResize, PerFileHandlesAreLookedUpAmongOpenObjects) {
    const std::string image = Copy("handles.img");
    ApiVolume v(image, true);
    ASSERT_EQ(0u, v.result);
    // A pointer that is no open object of the volume, and a null one.
    uint8_t in[32] = {};
    uint8_t bogus[512] = {};
    void* handle = bogus;
    std::memcpy(in, &handle, sizeof(handle));
    uint8_t out[64];
    EXPECT_EQ(api::kErrInvalid, Ioctl(v, kIoGetSizes, in, sizeof(in), out, sizeof(out)));
    std::memset(in, 0, sizeof(in));
    EXPECT_EQ(api::kErrInvalid, Ioctl(v, kIoGetSizes, in, sizeof(in), out, sizeof(out)));
    // The root directory is an open object: it resolves as its own parent.
    auto* fs = static_cast<CFileSystemNtfs*>(v.volume->GetFileSystem());
    ASSERT_NE(nullptr, fs);
    CDirNtfs* parent = nullptr;
    CFileMFTRecord* rec = fs->CastFsObject(fs->GetRoot(), &parent);
    ASSERT_NE(nullptr, rec);
    EXPECT_EQ(5u, rec->m_Number);
    EXPECT_EQ(static_cast<CFSObject*>(parent), static_cast<CFSObject*>(fs->GetRoot()));
    EXPECT_EQ(nullptr, fs->CastFsObject(reinterpret_cast<CFSObject*>(bogus), nullptr));
    // A valid handle reaches the handler.
    handle = fs->GetRoot();
    std::memcpy(in, &handle, sizeof(handle));
    EXPECT_EQ(api::kOk, Ioctl(v, kIoGetSizes, in, sizeof(in), out, sizeof(out)));
}

TEST_F(NtfsResize, VolumeQueriesAgreeWithNtfsinfo) {
    const std::string image = Copy("queries.img");
    std::string info;
    ASSERT_EQ(0, RunShellStdout("ntfsinfo -m " + Quote(image), &info));
    ApiVolume v(image, true);
    ASSERT_EQ(0u, v.result);
    auto* fs = static_cast<CFileSystemNtfs*>(v.volume->GetFileSystem());
    uint8_t out[256] = {};
    size_t got = 0;
    ASSERT_EQ(0u, Ioctl(v, kIoGetNtfsInfo, nullptr, 0, out, 100, &got));
    EXPECT_EQ(100u, got);
    uint64_t serial, sectors, clusters, freeClusters, mftLcn, mirrLcn;
    uint32_t clusterSize;
    std::memcpy(&serial, out, 8);
    std::memcpy(&sectors, out + 8, 8);
    std::memcpy(&clusters, out + 16, 8);
    std::memcpy(&freeClusters, out + 24, 8);
    std::memcpy(&clusterSize, out + 44, 4);
    std::memcpy(&mftLcn, out + 64, 8);
    std::memcpy(&mirrLcn, out + 72, 8);
    std::string serialText;
    RunShellStdout("od -An -t u8 -j 72 -N 8 " + Quote(image), &serialText);
    EXPECT_EQ(std::strtoull(serialText.c_str(), nullptr, 10), serial);
    EXPECT_NE(std::string::npos, info.find("Cluster Size: " + std::to_string(clusterSize))) << info;
    EXPECT_NE(std::string::npos, info.find("Volume Size in Clusters: " + std::to_string(clusters)))
        << info;
    EXPECT_NE(std::string::npos,
              info.find("LCN of Data Attribute for FILE_MFT: " + std::to_string(mftLcn)))
        << info;
    EXPECT_NE(std::string::npos,
              info.find("LCN of Data Attribute for File_MFTMirr: " + std::to_string(mirrLcn)))
        << info;
    EXPECT_EQ(out[96], 3);
    EXPECT_EQ(out[97], 1);
    // Volume information: no label, sizes and flags.
    ASSERT_EQ(0u, Ioctl(v, kIoGetVolumeInfo, nullptr, 0, out, 200, &got));
    EXPECT_EQ(0, std::memcmp(out, "NTFS", 4));
    for (int i = 16; i < 144; ++i)
        ASSERT_EQ(0, out[i]) << i;
    uint64_t last = 0;
    std::memcpy(&last, out + 152, 8);
    EXPECT_EQ((clusters << 12) - 1, last);
    // Bytes per volume, cluster and offset conversions at the edges.
    uint64_t bytes = 0;
    ASSERT_EQ(0u, Ioctl(v, kIoGetBytesPerVolume, nullptr, 0, &bytes, 8));
    EXPECT_EQ(sectors * 512, bytes);
    uint64_t lbo = 1;
    ASSERT_EQ(0u, Ioctl(v, kIoGetVolumeLcn2Lbo, nullptr, 0, &lbo, 8));
    EXPECT_EQ(0u, lbo);
    uint32_t lcn = 0;
    ASSERT_EQ(0u, Ioctl(v, kIoGetVolumeLbo2Lcn, &bytes, 8, &lcn, 4));
    EXPECT_EQ(uint32_t(bytes >> 12), lcn);
    const uint64_t beyond = bytes + 1;
    EXPECT_EQ(api::kErrInvalid, Ioctl(v, kIoGetVolumeLbo2Lcn, &beyond, 8, &lcn, 4));
    // The bitmap from a cluster that is not a multiple of 8; its free bits
    // are the free count, and $Bitmap as ntfscat reads it agrees.
    const uint32_t from = 13;
    std::vector<uint8_t> map(8 + clusters / 8 + 1);
    ASSERT_EQ(0u, Ioctl(v, kIoGetVolumeBitmap, &from, 4, map.data(), map.size(), &got));
    uint32_t base = 0;
    std::memcpy(&base, map.data(), 4);
    EXPECT_EQ(8u, base);
    EXPECT_EQ(0xFF, map[8]);  // the boot clusters are in use
    std::string stored;
    RunShellStdout("ntfscat -f -i 6 " + Quote(image) + " 2>/dev/null | od -An -v -t x1", &stored);
    std::vector<uint8_t> disk;
    for (size_t p = 0; p < stored.size();) {
        while (p < stored.size() && std::isspace(uint8_t(stored[p])))
            ++p;
        if (p + 2 > stored.size())
            break;
        disk.push_back(uint8_t(std::strtoul(stored.substr(p, 2).c_str(), nullptr, 16)));
        p += 2;
    }
    ASSERT_GE(disk.size(), clusters / 8);
    for (uint64_t i = 1; i < clusters / 8; ++i)
        ASSERT_EQ(disk[i], map[8 + i - 1]) << i;
    uint64_t freeBits = 0;
    for (uint64_t c = 0; c < clusters; ++c)
        if ((disk[c / 8] & (1u << (c % 8))) == 0)
            ++freeBits;
    EXPECT_EQ(freeClusters, freeBits);
    // A short bitmap answer says more data.
    ASSERT_EQ(api::kErrMoreData, Ioctl(v, kIoGetVolumeBitmap, &from, 4, map.data(), 16, &got));
    EXPECT_EQ(16u, got);
    // No bad clusters on a fresh image; the count alone fits in 4 bytes.
    uint32_t bad = 9;
    ASSERT_EQ(0u, Ioctl(v, kIoGetBadBlocks, nullptr, 0, &bad, 4, &got));
    EXPECT_EQ(0u, bad);
    EXPECT_EQ(4u, got);
    (void)fs;
}

// ---------------------------------------------------------------------------
// Limits

TEST_F(NtfsResize, ShrinkAndExtendLimits) {
    const std::string image = Copy("limits.img");
    // ntfsresize's smallest size and the highest used cluster from $Bitmap.
    std::string info;
    RunShellStdout("ntfsresize -f --info " + Quote(image) + " 2>&1", &info);
    const size_t at = info.find("You might resize at ");
    ASSERT_NE(std::string::npos, at) << info;
    const uint64_t toolMin = std::strtoull(info.c_str() + at + 20, nullptr, 10);
    std::string bitmap;
    RunShellStdout("ntfscat -f -i 6 " + Quote(image) +
                       " 2>/dev/null | od -An -v -t x1 | tr -s ' ' '\\n' | grep -v '^$'",
                   &bitmap);
    std::vector<uint8_t> bytes;
    for (size_t p = 0; p + 2 <= bitmap.size(); p += 3)
        bytes.push_back(uint8_t(std::strtoul(bitmap.substr(p, 2).c_str(), nullptr, 16)));
    ApiVolume v(image, true);
    ASSERT_EQ(0u, v.result);
    auto* fs = static_cast<CFileSystemNtfs*>(v.volume->GetFileSystem());
    const uint64_t n = fs->m_TotalClusters;
    int64_t highest = -1;
    uint64_t used = 0;
    for (uint64_t c = 0; c < n; ++c)
        if ((bytes.at(c / 8) >> (c % 8)) & 1) {
            highest = int64_t(c);
            ++used;
        }
    const uint64_t def = 0;
    EXPECT_EQ(((used + std::max<uint64_t>(used / 128, 1024)) << 12) + 512, Query33(v, &def));
    EXPECT_GE(Query33(v, &def), toolMin);
    const uint64_t last = 1;
    EXPECT_EQ((uint64_t(highest + 1) << 12) + 512, Query33(v, &last));
    EXPECT_EQ((uint64_t(highest + 1) << 12) + 512, Query33(v, nullptr));
    const uint64_t meta = 2;
    EXPECT_GE(Query33(v, &meta), ((used + 1) << 12) + 512);
    uint64_t max = 0;
    ASSERT_EQ(0u, Ioctl(v, kIoQueryFsExtend, nullptr, 0, &max, 8));
    EXPECT_EQ(0xFFFFFFFFull << 12, max);
}

// ---------------------------------------------------------------------------
// Refusals

TEST_F(NtfsResize, RefusalsWriteNothing) {
    struct Case {
        const char* name;
        Result want;
    };
    const std::string image = Copy("refuse.img");
    const std::string before = Sha256Of(image);
    const uint64_t size = FileSize(image);
    {
        ApiVolume v(image);
        ASSERT_EQ(0u, v.result);
        // No input or a short one: never a shrink to a size of its own.
        EXPECT_EQ(api::kErrInvalid, Ioctl(v, kIoFsShrink, nullptr, 0, nullptr, 0));
        uint8_t shortIn[16] = {};
        EXPECT_EQ(api::kErrInvalid, Ioctl(v, kIoFsShrink, shortIn, sizeof(shortIn), nullptr, 0));
        // Larger than the volume.
        EXPECT_EQ(api::kErrInvalid, Shrink(v, size + 4096 * 8));
        // Fast only with a used tail.
        ntfs_test::ScriptedMessage sink;
        EXPECT_EQ(api::kErrInvalid, Shrink(v, size * 6 / 10, 1, &sink));
        EXPECT_TRUE(sink.Said("Fast shrink is impossible"));
        // Extend below the current size, and beyond the device.
        EXPECT_EQ(api::kErrInvalid, Extend(v, size - 4096 * 8, false));
        EXPECT_EQ(api::kErrObjectsOpen, Extend(v, size * 2, false));
        // An open file.
        CVOZDFile* f = VOZDOpenFile(&v.dev, "/frag1", "rb");
        ASSERT_NE(nullptr, f);
        ntfs_test::ScriptedMessage sink2;
        EXPECT_EQ(api::kErrObjectsOpen, Shrink(v, size * 6 / 10, 0, &sink2));
        EXPECT_TRUE(sink2.Said("no opened files"));
        VOZDCloseFile(f);
        // Codes 30 and 34 at the current size change nothing.
        EXPECT_EQ(0u, Extend(v, size, false));
        EXPECT_EQ(0u, Shrink(v, size));
        v.Close();
    }
    EXPECT_EQ(before, Sha256Of(image));
    // A dirty volume, a log that was not replayed, a hibernated Windows.
    const std::string hiber = Copy("hiber.img");
    ASSERT_TRUE(CopyIn(hiber, "hiberfil.sys", "HIBR" + std::string(8188, 'h')));
    const std::string hiberSha = Sha256Of(hiber);
    {
        ApiVolume v(hiber);
        ASSERT_EQ(0u, v.result);
        ntfs_test::ScriptedMessage sink;
        EXPECT_NE(0u, Shrink(v, size * 6 / 10, 0, &sink));
        v.Close();
    }
    EXPECT_EQ(hiberSha, Sha256Of(hiber));
    const std::string dirty = Copy("dirty.img");
    ASSERT_EQ(0, RunShell("ntfsfix -d " + Quote(dirty) + " >/dev/null 2>&1 || true"));
    {
        // Mark it dirty through the driver, then try again on a new mount.
        ApiVolume v(dirty);
        ASSERT_EQ(0u, v.result);
        ASSERT_EQ(0u, Ioctl(v, kIoSetDirty, nullptr, 0, nullptr, 0));
        v.Close();
    }
    const std::string dirtySha = Sha256Of(dirty);
    {
        ApiVolume v(dirty);
        ASSERT_EQ(0u, v.result);
        ntfs_test::ScriptedMessage sink;
        EXPECT_EQ(api::kErrObjectsOpen, Shrink(v, size * 6 / 10, 0, &sink));
        EXPECT_TRUE(sink.Said("dirty"));
        EXPECT_EQ(api::kErrObjectsOpen, Extend(v, size, false, &sink));
        v.Close();
    }
    EXPECT_EQ(dirtySha, Sha256Of(dirty));
}

// ---------------------------------------------------------------------------
// Shrink and extend

TEST_F(NtfsResize, ShrinkToQueriedSizeAndToSixtyPercent) {
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass == 0 ? "queried size" : "60 %");
        const std::string image = Copy(pass == 0 ? "shrink_min.img" : "shrink60.img");
        uint64_t target = 0;
        {
            ApiVolume v(image);
            ASSERT_EQ(0u, v.result);
            const uint64_t def = 0;
            target = pass == 0 ? Query33(v, &def) : (FileSize(image) * 6 / 10) & ~uint64_t{4095};
            if (pass == 1)
                target += 512;
            // The data move inside the device where it can, else through
            // memory: both end the same.
            v.dev.supportsCopy = pass == 1;
            ntfs_test::ScriptedMessage sink;
            ASSERT_EQ(0u, Shrink(v, target, 0, &sink));
            if (pass == 1)
                EXPECT_GT(v.dev.copies, 0u);
            else
                EXPECT_EQ(v.dev.copies, 0u);
            // What the data left past the new end is cut off, never
            // discarded first.
            for (const auto& d : v.dev.discards)
                EXPECT_LE(d.offset + d.length, target) << d.offset << "+" << d.length;
            v.Close();
        }
        ASSERT_EQ(0, ::truncate(image.c_str(), off_t(target)));
        ExpectResizedClean(*fixture_, image, target);
        // Our own driver reads the small files back.
        ApiVolume again(image, true);
        ASSERT_EQ(0u, again.result);
        for (const std::string& path : fixture_->smallFiles) {
            std::string got;
            ASSERT_EQ(0u, again.Read(path, &got)) << path;
            ASSERT_TRUE(got == fixture_->smallData.at(path)) << path;
        }
    }
}

TEST_F(NtfsResize, CancelledShrinkKeepsTheOldSizeAndWhatMoved) {
    const std::string image = Copy("cancel.img");
    const uint64_t size = FileSize(image);
    const uint64_t target = ((size * 6 / 10) & ~uint64_t{4095}) + 512;
    {
        ApiVolume v(image);
        ASSERT_EQ(0u, v.result);
        ntfs_test::ScriptedMessage sink;
        sink.breakAfter = 30;
        EXPECT_EQ(api::kErrCancelled, Shrink(v, target, 0, &sink));
        uint64_t bytes = 0;
        ASSERT_EQ(0u, Ioctl(v, kIoGetBytesPerVolume, nullptr, 0, &bytes, 8));
        EXPECT_EQ(size - 512, bytes);
        v.Close();
    }
    EXPECT_EQ((size - 512) / 512, BootSectors(image, 0));
    std::string out;
    EXPECT_EQ(0, RunShell("ntfsresize -f --info " + Quote(image), &out)) << out;
    EXPECT_EQ(std::string::npos, out.find("ERROR")) << out;
    for (const Stream& s : fixture_->streams) {
        const std::string key = s.path + (s.stream.empty() ? "" : ":" + s.stream);
        EXPECT_EQ(fixture_->sums.at(key), ToolSha(image, s)) << key;
    }
    // The shrink asked again completes.
    {
        ApiVolume v(image);
        ASSERT_EQ(0u, v.result);
        ASSERT_EQ(0u, Shrink(v, target));
        v.Close();
    }
    ASSERT_EQ(0, ::truncate(image.c_str(), off_t(target)));
    ExpectResizedClean(*fixture_, image, target);
}

TEST_F(NtfsResize, FreeTailShrinksFast) {
    const std::string image = Copy("fast.img");
    uint64_t target = 0;
    {
        ApiVolume v(image);
        ASSERT_EQ(0u, v.result);
        const uint64_t last = 1;
        target = Query33(v, &last);
        ASSERT_EQ(0u, Shrink(v, target, 1));
        uint64_t bytes = 0;
        ASSERT_EQ(0u, Ioctl(v, kIoGetBytesPerVolume, nullptr, 0, &bytes, 8));
        EXPECT_EQ(target - 512, bytes);
        v.Close();
    }
    ASSERT_EQ(0, ::truncate(image.c_str(), off_t(target)));
    ExpectResizedClean(*fixture_, image, target);
}

TEST_F(NtfsResize, ExtendWithAndWithoutVerify) {
    for (int verify = 0; verify < 2; ++verify) {
        SCOPED_TRACE(verify ? "verify" : "no verify");
        const std::string image = Copy(verify ? "ext_v.img" : "ext.img");
        const uint64_t old = FileSize(image);
        const uint64_t grown = old + old / 2;
        ASSERT_EQ(0, ::truncate(image.c_str(), off_t(grown)));
        uint64_t badRun = 0;
        uint64_t oldFree = 0;
        {
            ApiVolume v(image);
            ASSERT_EQ(0u, v.result);
            uint8_t info[100];
            ASSERT_EQ(0u, Ioctl(v, kIoGetNtfsInfo, nullptr, 0, info, sizeof(info)));
            std::memcpy(&oldFree, info + 24, 8);
            if (verify)
                v.dev.failReads.push_back({old + 40 * kMiB + 1000, 3000});
            ASSERT_EQ(0u, Extend(v, grown, verify != 0));
            v.dev.failReads.clear();
            uint32_t out[8] = {};
            size_t got = 0;
            ASSERT_EQ(0u, Ioctl(v, kIoGetBadBlocks, nullptr, 0, out, sizeof(out), &got));
            EXPECT_EQ(verify ? 1u : 0u, out[0]);
            if (verify) {
                EXPECT_LE(out[1], uint32_t((old + 40 * kMiB + 1000) >> 12));
                EXPECT_GE(out[1] + out[2], uint32_t((old + 40 * kMiB + 4000) >> 12));
                badRun = out[1];
            }
            v.Close();
        }
        if (!verify) {
            CVOZDFile* f = nullptr;
            ApiVolume v(image);
            ASSERT_EQ(0u, v.result);
            f = VOZDOpenFile(&v.dev, "/bigger2", "wb");
            ASSERT_NE(nullptr, f);
            // A file larger than the old free space fits now.
            const std::string big = Random(size_t((oldFree + 256) << 12), 4242);
            size_t done = 0;
            EXPECT_EQ(0u, VOZDWriteFile(f, big.data(), big.size(), &done));
            EXPECT_EQ(big.size(), done);
            VOZDCloseFile(f);
            v.Close();
            EXPECT_EQ(HexSha(big), ToolSha(image, {"/bigger2", ""}));
        }
        std::string out;
        // ntfsresize declines any volume with bad clusters, saying so.
        RunShell("ntfsresize -f --info " + Quote(image), &out);
        if (verify) {
            EXPECT_NE(std::string::npos, out.find("bad sector")) << out;
        } else {
            EXPECT_NE(std::string::npos, out.find("Current volume size")) << out;
            EXPECT_EQ(std::string::npos, out.find("ERROR")) << out;
        }
        EXPECT_EQ(std::string::npos, out.find("accounting")) << out;
        EXPECT_EQ(0, RunShell("ntfsfix -n " + Quote(image), &out)) << out;
        EXPECT_EQ(0, RunShell("fls -r " + Quote(image) + " >/dev/null", &out)) << out;
        EXPECT_EQ((grown - 512) / 512, BootSectors(image, 0));
        EXPECT_EQ((grown - 512) / 512, BootSectors(image, grown - 512));
        for (const Stream& s : fixture_->streams) {
            const std::string key = s.path + (s.stream.empty() ? "" : ":" + s.stream);
            EXPECT_EQ(fixture_->sums.at(key), ToolSha(image, s)) << key;
        }
        if (verify) {
            // $BadClus:$Bad maps the bad clusters to themselves.
            std::vector<ntfs_test::ToolAttr> attrs;
            ASSERT_TRUE(ntfs_test::NtfsInfoRuns(image, 8, &attrs));
            bool found = false;
            std::string seen;
            for (const ntfs_test::ToolAttr& a : attrs)
                for (const ntfs_test::ToolRun& run : a.runs) {
                    seen += a.name + " " + std::to_string(run.vcn) + " " + std::to_string(run.lcn) +
                            " " + std::to_string(run.length) + "\n";
                    if (run.lcn == int64_t(badRun) && run.vcn == badRun)
                        found = true;
                }
            EXPECT_TRUE(found) << badRun << "\n" << seen;
        }
    }
}

// ---------------------------------------------------------------------------
// Retargeting clusters

TEST_F(NtfsResize, ReplaceVcnAndSetExtents) {
    const std::string image = Copy("extents.img");
    const uint32_t inode = ntfs_read_kit::InodeOf(image, "frag3");
    ASSERT_TRUE(CopyIn(image, "empty", ""));
    const uint32_t empty = ntfs_read_kit::InodeOf(image, "empty");
    const std::string before = ToolSha(image, {"/frag3", ""});
    uint32_t moved = 0, first = 0, second = 0;
    {
        testing_services::EngineServices env;
        ntfs_test::MountedVolume m(env, image);
        ASSERT_EQ(0u, m.result);
        CFileSystemNtfs* vol = m.vol;
        CAutoFileMFTRecord rec(vol->CreateFileMFTRecord(inode));
        ASSERT_EQ(0u, rec->Init(inode));
        CAttribute* a = nullptr;
        ASSERT_EQ(0u, rec->LoadAttributeEx(&a, kAttrData, nullptr, 0, nullptr, false, 0, 0));
        ASSERT_EQ(0u, a->LoadAllRuns());
        // The last cluster goes to a free one holding the same bytes.
        const uint32_t vcn = uint32_t(a->AllocatedClusters() - 1);
        uint32_t old = 0, length = 0;
        ASSERT_TRUE(a->Runs()->LookupEntry(vcn, &old, &length));
        uint64_t f = 0;
        ASSERT_NE(0u, vol->m_ClusterBitmap->FindFree(1, 0, nullptr, 0, &f));
        moved = uint32_t(f);
        std::vector<uint8_t> cluster(4096);
        ASSERT_EQ(0u, vol->ReadWriteBytes(uint64_t{old} << 12, 4096, cluster.data(), RW_READ));
        ASSERT_EQ(0u, vol->ReadWriteBytes(f << 12, 4096, cluster.data(), RW_WRITE));
        ASSERT_EQ(0u, vol->m_ClusterBitmap->MarkAsUsed(f, 1));
        ASSERT_EQ(0u, a->ReplaceVcn(vcn, uint32_t(f)));
        vol->ReleaseClusters(old, 1);
        EXPECT_EQ(api::kErrInvalid, a->ReplaceVcn(vcn + 5, uint32_t(f)));
        ASSERT_EQ(0u, a->UpdateInFile(rec.Get()));
        // Extents for an empty file: a cluster named twice, a used cluster
        // and falling VCNs are refused with nothing changed; then two free
        // pieces are installed.
        CAutoFileMFTRecord target(vol->CreateFileMFTRecord(empty));
        ASSERT_EQ(0u, target->Init(empty));
        CAttribute* e = nullptr;
        ASSERT_EQ(0u, target->LoadAttributeEx(&e, kAttrData, nullptr, 0, nullptr, false, 0, 0));
        ASSERT_NE(0u, vol->m_ClusterBitmap->FindFree(8, f + 1, nullptr, 0, &f));
        first = uint32_t(f);
        ASSERT_NE(0u, vol->m_ClusterBitmap->FindFree(3, f + 16, nullptr, 0, &f));
        second = uint32_t(f);
        alignas(8) uint8_t raw[8 + 3 * 8];
        auto* p = reinterpret_cast<RETRIEVAL_POINTERS_BUFFER*>(raw);
        auto set = [&](uint32_t i, uint32_t next, uint32_t lcn) {
            p->Extents[i].NextVcn = next;  // within raw: the extents follow the header
            p->Extents[i].Lcn = lcn;
        };
        const uint64_t freeBefore = vol->m_ClusterBitmap->GetZeros();
        struct Bad {
            uint32_t next0, lcn0, next1, lcn1;
        };
        for (const Bad& b :
             {Bad{4, first, 6, first + 2}, Bad{4, first, 6, old - 3}, Bad{4, first, 3, second}}) {
            p->ExtentCount = 2;
            p->StartingVcn = 0;
            set(0, b.next0, b.lcn0);
            set(1, b.next1, b.lcn1);
            EXPECT_EQ(api::kErrInvalid, e->SetExtents(p));
            EXPECT_TRUE(e->IsResident());
            EXPECT_EQ(freeBefore, vol->m_ClusterBitmap->GetZeros());
        }
        p->ExtentCount = 2;
        p->StartingVcn = 0;
        set(0, 8, first);
        set(1, 11, second);
        ASSERT_EQ(0u, e->SetExtents(p));
        EXPECT_EQ(freeBefore - 11, vol->m_ClusterBitmap->GetZeros());
        ASSERT_EQ(0u, e->UpdateInFile(target.Get()));
        ASSERT_EQ(0u, target->UpdateNamesSizes(e));
        ASSERT_EQ(0u, vol->Flush(false));
    }
    EXPECT_EQ(before, ToolSha(image, {"/frag3", ""}));
    std::vector<ntfs_test::ToolAttr> attrs;
    ASSERT_TRUE(ntfs_test::NtfsInfoRuns(image, inode, &attrs));
    bool found = false;
    for (const auto& a : attrs)
        for (const auto& r : a.runs)
            found = found || r.lcn == int64_t(moved);
    EXPECT_TRUE(found);
    ASSERT_TRUE(ntfs_test::NtfsInfoRuns(image, empty, &attrs));
    std::vector<ntfs_test::ToolRun> runs;
    for (const auto& a : attrs)
        if (a.type == 0x80)
            runs = a.runs;
    EXPECT_EQ((std::vector<ntfs_test::ToolRun>{{0, int64_t(first), 8}, {8, int64_t(second), 3}}),
              runs);
    std::string out;
    EXPECT_EQ(0, RunShell("ntfsresize -f --info " + Quote(image), &out)) << out;
    EXPECT_EQ(std::string::npos, out.find("ERROR")) << out;
    EXPECT_EQ(0, RunShell("ntfsfix -n " + Quote(image), &out)) << out;
}

// ---------------------------------------------------------------------------
// Power cuts

// The image after a cut and the writable mount that replays what the
// journal committed: the old size or the new one, the tools clean at it
// (no cluster taken that nothing owns either), every stream unchanged.
void ExpectCutImageSound(const Fixture& fx, const std::string& image, uint64_t oldSize,
                         uint64_t newSize, size_t k, bool everyStream) {
    SCOPED_TRACE("cut after write " + std::to_string(k));
    {
        ApiVolume replay(image);
        ASSERT_EQ(0u, replay.result);
        replay.Close();
    }
    const uint64_t sectors = BootSectors(image, 0);
    ASSERT_TRUE(sectors == (oldSize - 512) / 512 || sectors == (newSize - 512) / 512) << sectors;
    std::string out;
    EXPECT_EQ(0, RunShell("ntfsresize -f --info " + Quote(image), &out)) << out;
    EXPECT_NE(std::string::npos, out.find("Current volume size")) << out;
    EXPECT_EQ(std::string::npos, out.find("accounting")) << out;
    // ntfsfix looks for the backup boot sector at the device's end: an
    // extend cut at the old size is checked on a copy of the old length.
    std::string fixImage = image;
    if (newSize > oldSize && sectors == (oldSize - 512) / 512) {
        fixImage = image + ".old";
        EXPECT_EQ(0, RunShell("cp --sparse=always " + Quote(image) + " " + Quote(fixImage)));
        EXPECT_EQ(0, ::truncate(fixImage.c_str(), off_t(oldSize)));
    }
    EXPECT_EQ(0, RunShell("ntfsfix -n " + Quote(fixImage), &out)) << out;
    if (fixImage != image)
        ::unlink(fixImage.c_str());
    ApiVolume v(image, true);
    ASSERT_EQ(0u, v.result);
    for (const Stream& s : fx.streams) {
        // The files written last lie at the end and move first.
        if (!everyStream && s.path.rfind("/late", 0) != 0)
            continue;
        const std::string key = s.path + (s.stream.empty() ? "" : ":" + s.stream);
        EXPECT_EQ(fx.sums.at(key), ToolSha(image, s)) << key;
    }
    for (size_t i = 0; i < fx.smallFiles.size(); i += 37) {
        std::string got;
        ASSERT_EQ(0u, v.Read(fx.smallFiles[i], &got));
        EXPECT_TRUE(got == fx.smallData.at(fx.smallFiles[i])) << fx.smallFiles[i];
    }
}

// Cuts a resize after the k-th write for k spread over all its writes
// (every k when there are few).
template <class Op>
void SweepCuts(const Fixture& fx, const std::string& work, uint64_t oldSize, uint64_t newSize,
               Op op, size_t points) {
    // The number of writes of an uncut run.
    uint64_t total = 0;
    {
        ASSERT_EQ(0, RunShell("cp --sparse=always " + Quote(fx.image) + " " + Quote(work)));
        if (newSize > oldSize) {
            ASSERT_EQ(0, ::truncate(work.c_str(), off_t(newSize)));
        }
        ApiVolume v(work);
        ASSERT_EQ(0u, v.result);
        const uint64_t start = v.dev.writes;
        ASSERT_EQ(0u, op(v));
        v.Close();
        total = v.dev.writes - start;
    }
    ASSERT_GT(total, 0u);
    std::vector<uint64_t> ks;
    if (total <= points) {
        for (uint64_t k = 0; k < total; ++k)
            ks.push_back(k);
    } else {
        for (size_t i = 0; i < points; ++i)
            ks.push_back(i * (total - 1) / (points - 1));
        // The last writes hold the boot sectors and the metadata cut.
        for (uint64_t k = total > 6 ? total - 6 : 0; k < total; ++k)
            ks.push_back(k);
        std::sort(ks.begin(), ks.end());
        ks.erase(std::unique(ks.begin(), ks.end()), ks.end());
    }
    size_t checked = 0;
    for (uint64_t k : ks) {
        ASSERT_EQ(0, RunShell("cp --sparse=always " + Quote(fx.image) + " " + Quote(work)));
        if (newSize > oldSize) {
            ASSERT_EQ(0, ::truncate(work.c_str(), off_t(newSize)));
        }
        {
            ApiVolume v(work);
            ASSERT_EQ(0u, v.result);
            v.dev.writeLimit = v.dev.writes + k;
            (void)op(v);
            v.Close();
        }
        ExpectCutImageSound(fx, work, oldSize, newSize, size_t(k),
                            checked++ % 4 == 0 || k + 6 >= total);
        if (::testing::Test::HasFailure())
            return;
    }
    std::printf("%zu cut points of %llu writes\n", ks.size(),
                static_cast<unsigned long long>(total));
}

TEST_F(NtfsResize, ShrinkSurvivesACutAfterAnyWrite) {
    const uint64_t oldSize = FileSize(fixture_->image);
    const uint64_t target = ((oldSize * 6 / 10) & ~uint64_t{4095}) + 512;
    SweepCuts(
        *fixture_, *dir_ / "cut_shrink.img", oldSize, target,
        [&](ApiVolume& v) { return Shrink(v, target); }, 12);
}

TEST_F(NtfsResize, ExtendSurvivesACutAfterAnyWrite) {
    const uint64_t oldSize = FileSize(fixture_->image);
    const uint64_t target = oldSize + oldSize / 2;
    SweepCuts(
        *fixture_, *dir_ / "cut_extend.img", oldSize, target,
        [&](ApiVolume& v) { return Extend(v, target, false); }, 24);
}

// ---------------------------------------------------------------------------
// Extends of small fresh volumes

// A fresh mkntfs volume (and, with `file`, one file in it) as a fixture of
// its own.
bool SmallFixture(const std::string& image, const ntfs_test::ImageSpec& spec, bool file,
                  Fixture* fx) {
    fx->image = image;
    if (!ntfs_test::MakeNtfsImage(image, spec))
        return false;
    if (file) {
        if (!ntfs_test::NtfsCopyIn(image, "/late0", 100000, 5))
            return false;
        fx->streams.push_back({"/late0", ""});
        fx->sums["/late0"] = ToolSha(image, fx->streams.back());
    }
    fx->listing = Listing(image);
    return true;
}

// Small volumes keep their $Bitmap under a record's size; its growth once
// moved it into its record, which the mount refuses, and the extend failed
// with 0xA000101C. Every volume grows to every target, with and without
// verification, and each tool finds the grown volume sound.
TEST(NtfsExtendSmall, FreshVolumesGrowToEveryTarget) {
    ORV_NTFS_TOOL("mkntfs");
    ORV_NTFS_TOOL("ntfsfix");
    ORV_NTFS_TOOL("ntfsresize");
    ORV_NTFS_TOOL("ntfsls");
    TempDir dir;
    struct Base {
        uint64_t bytes;
        uint32_t sector, cluster;
    };
    std::vector<Base> bases;
    for (uint64_t mib : {8, 16, 32, 64})
        for (const Base& b : {Base{0, 512, 4096}, Base{0, 512, 512}, Base{0, 512, 65536}})
            bases.push_back({mib * kMiB, b.sector, b.cluster});
    for (const Base& b : bases) {
        const std::string base = dir / "base.img";
        ::unlink(base.c_str());
        ASSERT_TRUE(ntfs_test::MakeNtfsImage(base, {b.bytes, b.sector, b.cluster, ""}));
        const uint64_t targets[] = {b.bytes + b.cluster, b.bytes + kMiB, 2 * b.bytes, 4 * b.bytes,
                                    100 * b.bytes};
        for (uint64_t target : targets) {
            for (bool verify : {false, true}) {
                SCOPED_TRACE(std::to_string(b.bytes >> 20) + " MiB, clusters of " +
                             std::to_string(b.cluster) + " -> " + std::to_string(target) +
                             (verify ? ", verified" : ""));
                const std::string image = dir / "grown.img";
                ASSERT_EQ(0, RunShell("cp --sparse=always " + Quote(base) + " " + Quote(image)));
                ASSERT_EQ(0, ::truncate(image.c_str(), off_t(target)));
                {
                    ApiVolume v(image);
                    ASSERT_EQ(0u, v.result);
                    EXPECT_EQ(0u, Extend(v, target, verify));
                    v.Close();
                }
                const uint64_t sectors = (target - 512) / 512;
                EXPECT_EQ(sectors, BootSectors(image, 0));
                EXPECT_EQ(sectors, BootSectors(image, target - 512));
                std::string out;
                EXPECT_EQ(0, RunShell("ntfsfix -n " + Quote(image), &out)) << out;
                EXPECT_EQ(0, RunShell("ntfsresize -f --info " + Quote(image), &out)) << out;
                EXPECT_EQ(std::string::npos, out.find("accounting")) << out;
                EXPECT_EQ(0, RunShell("ntfsls -a -f " + Quote(image) + " >/dev/null", &out)) << out;
                const chk_kit::CheckRun check = chk_kit::CheckImage(image, false);
                EXPECT_EQ(api::kOk, check.result);
                EXPECT_EQ(VOZD::kCheckClean, check.status);
                if (::testing::Test::HasFailure())
                    return;
            }
        }
    }
}

// The growth of a small $Bitmap within its cluster, cut after each write.
TEST(NtfsExtendSmall, BitmapGrowthSurvivesACutAfterAnyWrite) {
    ORV_NTFS_TOOL("mkntfs");
    ORV_NTFS_TOOL("ntfscp");
    ORV_NTFS_TOOL("ntfscat");
    ORV_NTFS_TOOL("ntfsfix");
    ORV_NTFS_TOOL("ntfsresize");
    TempDir dir;
    Fixture fx;
    ASSERT_TRUE(SmallFixture(dir / "small.img", {16 * kMiB, 512, 4096, ""}, true, &fx));
    SweepCuts(
        fx, dir / "cut_small.img", 16 * kMiB, 17 * kMiB,
        [&](ApiVolume& v) { return Extend(v, 17 * kMiB, false); }, 64);
}

}  // namespace
}  // namespace VOZD
