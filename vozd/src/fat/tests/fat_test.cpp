// The FAT driver against images made and checked by dosfstools, mtools and
// sleuthkit: reading trees they wrote, writing trees they read back, cuts
// of the device during writes, and damaged images.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/api/result.h"
#include "enginetest/engine_services.h"
#include "enginetest/file_device.h"
#include "enginetest/message_sink.h"
#include "testing/sha256.h"
#include "testing/tools.h"
#include "vozd/src/fat/fat.h"
#include "vozd/src/fs_dispatch.h"
#include "vozd/src/fs_types.h"
#include "vozd/src/vozd.h"

namespace {

using plat::testing::Quote;
using plat::testing::ReadFile;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;
using plat::testing::TempDir;
using plat::testing::WriteFile;
using VOZD::CVOZD;
using VOZD::FileInfo;
using VOZD::kNameUtf8;
using VOZD::Result;

constexpr uint64_t kFatMask = VOZD::kFsFat12 | VOZD::kFsFat16 | VOZD::kFsFat32;

class FixedTime final : public api::ITime {
public:
    int64_t Time() override { return 133000000000000000; }
    int32_t GetBias() override { return 0; }
    void Destroy() override {}
};

std::string Pattern(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = char(x >> 16);
    }
    return s;
}

// mtools over an image file, UTF-8 names.
std::string Mtools(const std::string& image, const std::string& args) {
    return "LC_ALL=C.UTF-8 MTOOLS_SKIP_CHECK=1 MTOOLS_NO_VFAT=0 " + args + " -i " + Quote(image);
}

int Sh(const std::string& command, std::string* out = nullptr) {
    return RunShell(command, out);
}

std::string Trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) {
        s.pop_back();
    }
    return s;
}

// A mounted image seen through the facade.
class Volume {
public:
    explicit Volume(const std::string& image, int64_t writeLimit = INT64_MAX)
        : device(image, false),
          facade(svc.mm, VOZD::UInterface{svc.mm, svc.strings, svc.log, nullptr, &clock}) {
        device.writeLimit = writeLimit;
        devices[0] = &device;
    }
    ~Volume() { facade.Dtor(); }

    Result Mount() { return facade.Init(devices, 1, kFatMask, &type, 0, nullptr); }
    void Unmount() { facade.Dtor(); }

    std::string ToUtf8(const FileInfo& info) {
        char buffer[1200];
        uint64_t n = 0;
        svc.strings->Convert(info.nameKind, info.name, info.nameLength, kNameUtf8, buffer,
                             sizeof(buffer) - 1, &n);
        return std::string(buffer, size_t(n));
    }

    // Every path below the root, directories with a trailing '/', walked
    // without recursion.
    Result List(std::map<std::string, FileInfo>* out) {
        std::vector<std::string> pending{""};
        while (!pending.empty()) {
            const std::string dir = pending.back();
            pending.pop_back();
            const std::string mask = "/" + dir + "*";
            FileInfo info{};
            VOZD::VOZDSearchHandle* search = nullptr;
            Result r = facade.FindFirst(kNameUtf8, mask.c_str(), &info, &search, 0);
            if (r == api::kErrNotFound) {
                continue;
            }
            if (r != api::kOk) {
                return r;
            }
            do {
                const std::string name = ToUtf8(info);
                const bool isDir = (info.attributes & 0x10) != 0;
                const std::string path = dir + name + (isDir ? "/" : "");
                (*out)[path] = info;
                if (isDir) {
                    pending.push_back(path);
                }
                r = facade.FindNext(search, &info);
            } while (r == api::kOk);
            facade.FindClose(search);
            if (r != api::kErrNotFound) {
                return r;
            }
        }
        return api::kOk;
    }

    Result Read(const std::string& path, std::string* data) {
        VOZD::VOZDFileHandle* handle = nullptr;
        Result r = facade.Open(&handle, kNameUtf8, path.c_str(), 0);
        if (r != api::kOk) {
            return r;
        }
        data->clear();
        std::vector<char> buffer(70000);
        for (;;) {
            size_t done = 0;
            r = facade.Read(&done, buffer.data(), buffer.size(), handle);
            if (r != api::kOk || done == 0) {
                break;
            }
            data->append(buffer.data(), done);
        }
        const Result closed = facade.Close(handle);
        return r != api::kOk ? r : closed;
    }

    Result Write(const std::string& path, const std::string& data, uint64_t at = 0) {
        VOZD::VOZDFileHandle* handle = nullptr;
        Result r = facade.Open(&handle, kNameUtf8, path.c_str(), VOZD::kOpenCreate);
        if (r != api::kOk) {
            return r;
        }
        r = facade.Seek(handle, int64_t(at), VOZD::kSeekAbsolute);
        size_t done = 0;
        if (r == api::kOk) {
            r = facade.Write(&done, data.data(), data.size(), handle);
        }
        const Result closed = facade.Close(handle);
        return r != api::kOk ? r : closed;
    }

    testing_services::EngineServices svc{false};
    FixedTime clock;
    testing_dev::FileDevice device;
    api::IDeviceRWBlock* devices[1] = {};
    CVOZD facade;
    uint64_t type = 0;
};

struct Layout {
    int bits;
    uint32_t kib;
    const char* extra;  // more mkfs.fat options
};

// A source tree with long, Unicode and short names on three levels; the
// larger files go in after every second small one was removed, so they
// are fragmented.
class SourceTree {
public:
    explicit SourceTree(const TempDir& tmp) : root(tmp / "src") {
        Sh("mkdir -p " + Quote(root));
        Add("README.TXT", Pattern(100, 1));
        Add("A long file name with spaces.text", Pattern(5000, 2));
        Add("Grüße aus Köln.txt", Pattern(777, 3));
        Add("日本語のファイル.dat", Pattern(4097, 4));
        Add("empty", "");
        Add("lower.txt", Pattern(512, 5));
        Add("Dir One/Second Level/third level/deep file.bin", Pattern(33000, 6));
        Add("Dir One/Second Level/x.y", Pattern(1, 7));
        Add("Dir One/MixedCase.Ext", Pattern(2048, 8));
        Add("SUBDIR/a.b", Pattern(3, 9));
    }
    void Add(const std::string& path, const std::string& data) { files[path] = data; }

    // Fills the image with mmd/mcopy, one tool run per directory: the
    // tools keep their argument order, so the layout is the same as with
    // one run per file.
    bool CopyInto(const std::string& image) {
        std::set<std::string> dirs;
        for (const auto& [path, data] : files) {
            for (size_t p = path.find('/'); p != std::string::npos; p = path.find('/', p + 1)) {
                dirs.insert(path.substr(0, p));
            }
            const std::string local = root + "/" + path;
            Sh("mkdir -p " + Quote(local.substr(0, local.rfind('/'))));
            WriteFile(local, data);
        }
        // A parent sorts before its children.
        std::string mmd = Mtools(image, "mmd");
        for (const std::string& d : dirs) {
            mmd += " " + Quote("::/" + d);
        }
        if (!dirs.empty() && Sh(mmd) != 0) {
            return false;
        }
        // Small files first, every second one removed, then the rest.
        std::string fillers = Mtools(image, "mcopy");
        std::string removed = Mtools(image, "mdel");
        for (int i = 0; i < 24; ++i) {
            const std::string local = root + "/filler" + std::to_string(i);
            WriteFile(local, Pattern(700, 100 + i));
            fillers += " " + Quote(local);
            if (i % 2 == 0) {
                removed += " ::/filler" + std::to_string(i);
            }
        }
        if (Sh(fillers + " ::/") != 0 || Sh(removed) != 0) {
            return false;
        }
        for (int i = 1; i < 24; i += 2) {
            files["filler" + std::to_string(i)] = Pattern(700, 100 + i);
        }
        std::map<std::string, std::string> byDir;
        for (const auto& [path, data] : files) {
            if (path.rfind("filler", 0) == 0) {
                continue;
            }
            const size_t slash = path.rfind('/');
            const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash);
            byDir[dir] += " " + Quote(root + "/" + path);
        }
        for (const auto& [dir, sources] : byDir) {
            const std::string target = dir.empty() ? "::/" : "::/" + dir + "/";
            if (Sh(Mtools(image, "mcopy") + sources + " " + Quote(target)) != 0) {
                return false;
            }
        }
        return true;
    }

    std::string root;
    std::map<std::string, std::string> files;
};

std::string MakeImage(const TempDir& tmp, const Layout& layout, const std::string& name) {
    const std::string image = tmp / name;
    std::string cmd = "mkfs.fat -C -F " + std::to_string(layout.bits) + " -n TESTVOL -i 1234ABCD " +
                      layout.extra + " " + Quote(image) + " " + std::to_string(layout.kib) +
                      " >/dev/null";
    return Sh(cmd) == 0 ? image : std::string();
}

// "used/total" of fsck.fat -n -v.
bool FsckClusters(const std::string& image, uint64_t* used, uint64_t* total, std::string* log) {
    std::string out;
    Sh("fsck.fat -n -v " + Quote(image) + " 2>&1", &out);
    *log = out;
    const size_t files = out.rfind(" files, ");
    if (files == std::string::npos) {
        return false;
    }
    return std::sscanf(out.c_str() + files, " files, %lu/%lu clusters",
                       reinterpret_cast<unsigned long*>(used),
                       reinterpret_cast<unsigned long*>(total)) == 2;
}

bool FsckClean(const std::string& image, std::string* out) {
    return Sh("fsck.fat -n " + Quote(image) + " 2>&1", out) == 0 &&
           out->find("will be") == std::string::npos &&
           out->find("Free cluster summary") == std::string::npos;
}

const Layout kLayouts[] = {
    {12, 2048, "-s 1"},           {12, 8192, "-s 4"},  {16, 20480, "-s 2"},
    {16, 65536, "-s 1 -S 4096"},  {32, 40960, "-s 1"}, {32, 300000, "-s 8"},
    {32, 300000, "-s 1 -S 4096"},
};

class FatRead : public ::testing::TestWithParam<Layout> {};

TEST_P(FatRead, TreesOfMtoolsReadBackAsTheToolsSeeThem) {
    ORV_REQUIRE_TOOL("mkfs.fat", "mcopy", "mmd", "fsck.fat", "fatlabel", "fls");
    const Layout layout = GetParam();
    TempDir tmp;
    const std::string image = MakeImage(tmp, layout, "v.img");
    ASSERT_FALSE(image.empty());
    SourceTree tree(tmp);
    ASSERT_TRUE(tree.CopyInto(image));

    Volume volume(image);
    ASSERT_EQ(volume.Mount(), api::kOk) << volume.svc.Lines();
    const uint64_t expectedType = layout.bits == 12   ? VOZD::kFsFat12
                                  : layout.bits == 16 ? VOZD::kFsFat16
                                                      : VOZD::kFsFat32;
    EXPECT_EQ(volume.type, expectedType);

    uint64_t freeClusters = 0, total = 0, used = 0, fsckTotal = 0;
    std::string log;
    char label[32] = {};
    uint8_t serial[4] = {};
    uint32_t serialLength = 0;
    ASSERT_EQ(volume.facade.GetVolumeInfo(&freeClusters, &total, nullptr, serial, 4, &serialLength,
                                          kNameUtf8, label, sizeof(label), nullptr, nullptr),
              api::kOk);
    ASSERT_TRUE(FsckClusters(image, &used, &fsckTotal, &log)) << log;
    EXPECT_EQ(total, fsckTotal);
    EXPECT_EQ(freeClusters, fsckTotal - used);
    std::string toolLabel, toolSerial;
    Sh("fatlabel " + Quote(image) + " 2>/dev/null", &toolLabel);
    Sh("fatlabel -i " + Quote(image) + " 2>/dev/null", &toolSerial);
    EXPECT_EQ(std::string(label), Trim(toolLabel));
    char hex[16];
    std::snprintf(hex, sizeof(hex), "%02x%02x%02x%02x", serial[3], serial[2], serial[1], serial[0]);
    EXPECT_EQ(hex, Trim(toolSerial));

    std::map<std::string, FileInfo> listing;
    ASSERT_EQ(volume.List(&listing), api::kOk);
    std::set<std::string> ours;
    for (const auto& [path, info] : listing) {
        ours.insert(path.back() == '/' ? path.substr(0, path.size() - 1) : path);
    }
    std::string fls;
    ASSERT_EQ(RunShellStdout("fls -r -p -u " + Quote(image), &fls), 0);
    std::set<std::string> theirs;
    std::map<std::string, std::string> inodes;
    std::istringstream lines(fls);
    for (std::string line; std::getline(lines, line);) {
        const size_t tab = line.find('\t');
        if (tab == std::string::npos) {
            continue;
        }
        const std::string path = line.substr(tab + 1);
        if (path.rfind("$", 0) == 0 || path.find("(Volume Label Entry)") != std::string::npos) {
            continue;
        }
        theirs.insert(path);
        const size_t space = line.find(' ');
        inodes[path] = line.substr(space + 1, line.find(':') - space - 1);
    }
    EXPECT_EQ(ours, theirs);

    for (const auto& [path, data] : tree.files) {
        std::string read;
        ASSERT_EQ(volume.Read("/" + path, &read), api::kOk) << path;
        EXPECT_EQ(read.size(), data.size()) << path;
        EXPECT_TRUE(read == data) << path;
        ASSERT_TRUE(listing.count(path) == 1) << path;
        EXPECT_EQ(listing[path].dataSize, data.size()) << path;
    }
    // Extents (code 51) name the sectors istat lists.
    const std::string boot = ReadFile(image).substr(0, 64);
    const uint32_t bps = uint8_t(boot[11]) | uint8_t(boot[12]) << 8;
    const uint32_t spc = uint8_t(boot[13]);
    uint32_t bytesPerCluster = 0;
    volume.facade.GetVolumeInfo(nullptr, nullptr, &bytesPerCluster, nullptr, 0, nullptr, 0, nullptr,
                                0, nullptr, nullptr);
    uint8_t offsetOut[8];
    uint32_t index0 = 0;
    size_t returned = 0;
    ASSERT_EQ(volume.facade.FsIoControl(13, &index0, 4, offsetOut, 8, &returned), api::kOk);
    uint64_t dataOffset;
    std::memcpy(&dataOffset, offsetOut, 8);
    const uint64_t firstDataSector = dataOffset / bps;
    int checked = 0;
    for (const auto& [path, data] : tree.files) {
        if (data.empty() || checked++ > 6) {
            continue;
        }
        VOZD::VOZDFileHandle* handle = nullptr;
        ASSERT_EQ(volume.facade.Open(&handle, kNameUtf8, ("/" + path).c_str(), 0), api::kOk);
        uint8_t in[32] = {};
        void* object = handle->file;
        std::memcpy(in, &object, sizeof(object));
        std::vector<uint32_t> outBuf(2 + 2 * 512);
        ASSERT_EQ(volume.facade.FsIoControl(51, in, sizeof(in), outBuf.data(), outBuf.size() * 4,
                                            &returned),
                  api::kOk)
            << path;
        std::vector<uint64_t> ourSectors;
        uint32_t vcn = outBuf[1];
        for (uint32_t e = 0; e < outBuf[0]; ++e) {
            const uint32_t next = outBuf[2 + 2 * e];
            const uint32_t index = outBuf[3 + 2 * e];
            for (uint32_t c = 0; c < next - vcn; ++c) {
                for (uint32_t k = 0; k < spc; ++k) {
                    ourSectors.push_back(firstDataSector + uint64_t(index + c) * spc + k);
                }
            }
            vcn = next;
        }
        volume.facade.Close(handle);
        std::string istat;
        ASSERT_EQ(RunShellStdout("istat " + Quote(image) + " " + inodes[path] +
                                     " | sed -n '/^Sectors:/,$p' | tail -n +2",
                                 &istat),
                  0);
        std::vector<uint64_t> theirSectors;
        std::istringstream words(istat);
        for (uint64_t sector; words >> sector;) {
            if (sector != 0) {  // istat pads its rows with zeros
                theirSectors.push_back(sector);
            }
        }
        ourSectors.resize(std::min(ourSectors.size(), theirSectors.size() + spc));
        EXPECT_GE(ourSectors.size(), theirSectors.size()) << path;
        ourSectors.resize(theirSectors.size());
        EXPECT_EQ(ourSectors, theirSectors) << path;
    }
    // The volume bitmap (code 10) agrees with blkls on every cluster.
    uint64_t clusterCount = 0;
    volume.facade.GetVolumeInfo(nullptr, &clusterCount, nullptr, nullptr, 0, nullptr, 0, nullptr, 0,
                                nullptr, nullptr);
    std::vector<uint8_t> bitmap(8 + (clusterCount + 7) / 8);
    ASSERT_EQ(volume.facade.FsIoControl(10, &index0, 4, bitmap.data(), bitmap.size(), &returned),
              api::kOk);
    // blkls lists every sector; awk keeps the first one of each cluster, so
    // the answer is one 'a' or 'f' per cluster index.
    std::string alloc;
    ASSERT_EQ(RunShellStdout("blkls -l -e " + Quote(image) + " | tail -n +4 | awk -F'|' -v d=" +
                                 std::to_string(firstDataSector) + " -v s=" + std::to_string(spc) +
                                 " '$1 >= d && ($1 - d) % s == 0 { printf \"%s\", $2 }'",
                             &alloc),
              0);
    EXPECT_GE(alloc.size(), clusterCount);
    uint64_t mismatches = 0;
    for (uint64_t i = 0; i < clusterCount && i < alloc.size(); ++i) {
        const bool ours = (bitmap[8 + i / 8] >> (i % 8)) & 1;
        if (ours != (alloc[i] == 'a') && mismatches++ < 3) {
            ADD_FAILURE() << "cluster index " << i << " ours " << ours << " blkls " << alloc[i];
        }
    }
    EXPECT_EQ(mismatches, 0u);
    (void)bytesPerCluster;
    volume.Unmount();
    // Reading writes nothing: not one write reached the device.
    EXPECT_EQ(volume.device.writes, 0);
}

INSTANTIATE_TEST_SUITE_P(Layouts, FatRead, ::testing::ValuesIn(kLayouts));

TEST(FatWidth, SmallestFat16AndLargestFat12CountsMountAsFat12) {
    ORV_REQUIRE_TOOL("mkfs.fat", "fsck.fat");
    for (const uint32_t sectors : {4122u, 4123u}) {
        TempDir tmp;
        const std::string image = tmp / "w.img";
        ASSERT_EQ(Sh("truncate -s " + std::to_string(sectors * 512ull) + " " + Quote(image)), 0);
        ASSERT_EQ(Sh("mkfs.fat -F 12 -s 1 -a -r 224 " + Quote(image) + " >/dev/null 2>&1"), 0);
        std::string log;
        uint64_t used = 0, total = 0;
        ASSERT_TRUE(FsckClusters(image, &used, &total, &log));
        ASSERT_GE(total, 4083u);
        {
            Volume volume(image);
            ASSERT_EQ(volume.Mount(), api::kOk);
            EXPECT_EQ(volume.type, VOZD::kFsFat12) << sectors;
            uint64_t ours = 0;
            volume.facade.GetVolumeInfo(nullptr, &ours, nullptr, nullptr, 0, nullptr, 0, nullptr, 0,
                                        nullptr, nullptr);
            EXPECT_EQ(ours, total);
            for (int i = 0; i < 6; ++i) {
                ASSERT_EQ(volume.Write("/f" + std::to_string(i), Pattern(300000, i)), api::kOk);
            }
        }
        std::string out;
        EXPECT_TRUE(FsckClean(image, &out)) << out;
    }
}

class FatWrite : public ::testing::TestWithParam<Layout> {};

TEST_P(FatWrite, WrittenTreesPassFsckAndReadBackThroughMtools) {
    ORV_REQUIRE_TOOL("mkfs.fat", "mcopy", "mdir", "fsck.fat");
    const Layout layout = GetParam();
    TempDir tmp;
    const std::string image = MakeImage(tmp, layout, "w.img");
    ASSERT_FALSE(image.empty());
    std::map<std::string, std::string> files;
    {
        Volume volume(image);
        ASSERT_EQ(volume.Mount(), api::kOk);
        ASSERT_EQ(volume.facade.MkDir(kNameUtf8, "/Top Level", nullptr), api::kOk);
        ASSERT_EQ(volume.facade.MkDir(kNameUtf8, "/Top Level/sub", nullptr), api::kOk);
        ASSERT_EQ(volume.facade.MkDir(kNameUtf8, "/other", nullptr), api::kOk);
        files["README.TXT"] = Pattern(10, 1);
        files["readme2.txt"] = Pattern(20000, 2);
        files["Top Level/ReadMe.txt"] = Pattern(4096, 3);
        files["Top Level/sub/Ünïcödé näme.bin"] = Pattern(70000, 4);
        files["other/" + std::string(255, 'n')] = Pattern(5, 5);
        for (int i = 0; i < 11; ++i) {
            files["other/LongFileName" + std::to_string(i) + ".txt"] = Pattern(100 + i, 10 + i);
        }
        for (const auto& [path, data] : files) {
            ASSERT_EQ(volume.Write("/" + path, data), api::kOk) << path;
        }
        // Overwrite in the middle and append.
        ASSERT_EQ(volume.Write("/readme2.txt", "MIDDLE", 100), api::kOk);
        files["readme2.txt"].replace(100, 6, "MIDDLE");
        ASSERT_EQ(volume.facade.Rename(kNameUtf8, "/other/LongFileName3.txt",
                                       "/Top Level/sub/moved file.txt"),
                  api::kOk);
        files["Top Level/sub/moved file.txt"] = files["other/LongFileName3.txt"];
        files.erase("other/LongFileName3.txt");
        ASSERT_EQ(volume.facade.Unlink(kNameUtf8, "/other/LongFileName4.txt"), api::kOk);
        files.erase("other/LongFileName4.txt");
        // Into its own subtree: refused.
        EXPECT_NE(volume.facade.Rename(kNameUtf8, "/Top Level", "/Top Level/sub/loop"), api::kOk);
        ASSERT_EQ(volume.facade.Rename(kNameUtf8, "/other", "/Top Level/other moved"), api::kOk);
        std::map<std::string, std::string> moved;
        for (auto& [path, data] : files) {
            if (path.rfind("other/", 0) == 0) {
                moved["Top Level/other moved/" + path.substr(6)] = data;
            } else {
                moved[path] = data;
            }
        }
        files = moved;
    }
    std::string out;
    EXPECT_TRUE(FsckClean(image, &out)) << out;
    for (const auto& [path, data] : files) {
        std::string read;
        ASSERT_EQ(Sh(Mtools(image, "mtype") + " " + Quote("::/" + path), &read), 0) << path;
        EXPECT_TRUE(read == data) << path;
    }
    std::string dir;
    ASSERT_EQ(Sh(Mtools(image, "mdir") + " -/ ::/", &dir), 0);
    EXPECT_NE(dir.find("README   TXT"), std::string::npos) << dir;
    EXPECT_NE(dir.find("readme2  txt"), std::string::npos) << dir;
    // Our reads agree with what we wrote after a remount.
    Volume again(image);
    ASSERT_EQ(again.Mount(), api::kOk);
    for (const auto& [path, data] : files) {
        std::string read;
        ASSERT_EQ(again.Read("/" + path, &read), api::kOk) << path;
        EXPECT_TRUE(read == data) << path;
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, FatWrite,
                         ::testing::Values(Layout{12, 4096, "-s 2"}, Layout{16, 20480, "-s 4"},
                                           Layout{32, 40960, "-s 1"}));

// Short-entry fields of a name in the root, as the image holds them.
struct ShortEntry {
    std::string field;
    uint8_t caseByte;
    bool longName;
};

std::vector<ShortEntry> RootEntries(const std::string& image) {
    const std::string bytes = ReadFile(image);
    const auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
    const uint32_t bps = b[11] | b[12] << 8;
    const uint32_t reserved = b[14] | b[15] << 8;
    const uint32_t fatSize = b[22] | b[23] << 8;
    const uint32_t rootEntries = b[17] | b[18] << 8;
    const size_t root = size_t(reserved + b[16] * fatSize) * bps;
    std::vector<ShortEntry> out;
    bool sawLong = false;
    for (uint32_t i = 0; i < rootEntries; ++i) {
        const uint8_t* e = b + root + i * 32;
        if (e[0] == 0) {
            break;
        }
        if (e[0] == 0xE5) {
            sawLong = false;
            continue;
        }
        if (e[11] == 0x0F) {
            sawLong = true;
            continue;
        }
        if ((e[11] & 0x08) == 0) {
            out.push_back({std::string(reinterpret_cast<const char*>(e), 11), e[12], sawLong});
        }
        sawLong = false;
    }
    return out;
}

TEST(FatNames, CaseBytesTailsAndLongNamesAsStored) {
    ORV_REQUIRE_TOOL("mkfs.fat", "fsck.fat", "mdir");
    TempDir tmp;
    const std::string image = MakeImage(tmp, {16, 20480, "-s 4"}, "n.img");
    ASSERT_FALSE(image.empty());
    const std::vector<std::string> names = {"README.TXT", "readme.txt", "README.txt",
                                            "readme.TXT", "ReadMe.txt", "123.txt"};
    {
        Volume volume(image);
        ASSERT_EQ(volume.Mount(), api::kOk);
        ASSERT_EQ(volume.Write("/README.TXT", "a"), api::kOk);
        // The others collide with it case-insensitively.
        EXPECT_EQ(volume.Write("/readme.txt", "b"), api::kOk);  // opens the same file
        ASSERT_EQ(volume.Write("/lower.txt", "c"), api::kOk);
        ASSERT_EQ(volume.Write("/UPPER.txt", "c"), api::kOk);
        ASSERT_EQ(volume.Write("/lower.TXT2", "c"), api::kOk);
        ASSERT_EQ(volume.Write("/MiXed.txt", "c"), api::kOk);
        ASSERT_EQ(volume.Write("/123.txt", "c"), api::kOk);
        for (int i = 1; i <= 11; ++i) {
            ASSERT_EQ(volume.Write("/LongFileName Number" + std::to_string(i) + ".txt", "x"),
                      api::kOk);
        }
    }
    const std::vector<ShortEntry> entries = RootEntries(image);
    std::map<std::string, ShortEntry> byField;
    for (const ShortEntry& e : entries) {
        byField[e.field] = e;
    }
    ASSERT_EQ(byField.count("README  TXT"), 1u);
    EXPECT_EQ(byField["README  TXT"].caseByte, 0);
    EXPECT_FALSE(byField["README  TXT"].longName);
    EXPECT_EQ(byField["LOWER   TXT"].caseByte, 0x18);
    EXPECT_FALSE(byField["LOWER   TXT"].longName);
    EXPECT_EQ(byField["UPPER   TXT"].caseByte, 0x10);
    EXPECT_TRUE(byField["LOWER   TXT"].longName == false);
    EXPECT_EQ(byField["123     TXT"].caseByte, 0x18);
    ASSERT_EQ(byField.count("MIXED   TXT"), 0u);
    EXPECT_EQ(byField.count("MIXED~1 TXT"), 1u);
    EXPECT_TRUE(byField["MIXED~1 TXT"].longName);
    for (int i = 1; i <= 9; ++i) {
        EXPECT_EQ(byField.count("LONGFI~" + std::to_string(i) + "TXT"), 1u) << i;
    }
    EXPECT_EQ(byField.count("LONGF~10TXT"), 1u);
    EXPECT_EQ(byField.count("LONGF~11TXT"), 1u);
    std::string out;
    EXPECT_TRUE(FsckClean(image, &out)) << out;
    std::string dir;
    ASSERT_EQ(Sh(Mtools(image, "mdir") + " -/ ::/", &dir), 0);
    EXPECT_NE(dir.find("LongFileName Number10.txt"), std::string::npos) << dir;
    EXPECT_NE(dir.find("MiXed.txt"), std::string::npos) << dir;
}

TEST(FatNames, ThousandFilesInOneDirectory) {
    ORV_REQUIRE_TOOL("mkfs.fat", "fsck.fat", "mtype");
    TempDir tmp;
    const std::string image = MakeImage(tmp, {32, 34000, "-s 1"}, "k.img");
    ASSERT_FALSE(image.empty());
    {
        Volume volume(image);
        ASSERT_EQ(volume.Mount(), api::kOk);
        ASSERT_EQ(volume.facade.MkDir(kNameUtf8, "/many", nullptr), api::kOk);
        for (int i = 0; i < 1000; ++i) {
            ASSERT_EQ(volume.Write("/many/file number " + std::to_string(i), Pattern(i, i)),
                      api::kOk)
                << i;
        }
        std::map<std::string, FileInfo> listing;
        ASSERT_EQ(volume.List(&listing), api::kOk);
        EXPECT_EQ(listing.size(), 1000u + 1u);
    }
    std::string out;
    EXPECT_TRUE(FsckClean(image, &out)) << out.substr(0, 2000);
    for (const int i : {0, 1, 500, 999}) {
        std::string one;
        ASSERT_EQ(
            Sh(Mtools(image, "mtype") + " " + Quote("::/many/file number " + std::to_string(i)),
               &one),
            0);
        EXPECT_TRUE(one == Pattern(i, i)) << i;
    }
}

// A write 1 GiB past the end of a file: the gap reads as zeros through mtools
// (compared by SHA-256 in the shell, the file is too big to hold here).
TEST(FatNames, AWriteAGigabytePastTheEndLeavesZeros) {
    ORV_REQUIRE_TOOL("mkfs.fat", "fsck.fat", "mtype", "sha256sum");
    TempDir tmp;
    const std::string image = MakeImage(tmp, {32, 1100000, "-s 16"}, "g.img");
    ASSERT_FALSE(image.empty());
    {
        Volume volume(image);
        ASSERT_EQ(volume.Mount(), api::kOk);
        ASSERT_EQ(volume.Write("/gap", "head"), api::kOk);
        ASSERT_EQ(volume.Write("/gap", "tail", 4 + (1ull << 30)), api::kOk);
        FileInfo info{};
        ASSERT_EQ(volume.facade.GetFSObjInfo(kNameUtf8, "/gap", &info), api::kOk);
        EXPECT_EQ(info.dataSize, (1ull << 30) + 8);
    }
    std::string out;
    EXPECT_TRUE(FsckClean(image, &out)) << out.substr(0, 2000);
    std::string ours, want;
    ASSERT_EQ(RunShellStdout(Mtools(image, "mtype") + " ::/gap | sha256sum", &ours), 0);
    ASSERT_EQ(RunShellStdout("(printf head; head -c 1073741824 /dev/zero; printf tail) | sha256sum",
                             &want),
              0);
    EXPECT_EQ(ours, want);
}

TEST(FatOpen, UnlinkedOpenFileKeepsItsClustersUntilClosed) {
    ORV_REQUIRE_TOOL("mkfs.fat", "fsck.fat");
    TempDir tmp;
    const std::string image = MakeImage(tmp, {16, 20480, "-s 2"}, "u.img");
    ASSERT_FALSE(image.empty());
    {
        Volume volume(image);
        ASSERT_EQ(volume.Mount(), api::kOk);
        ASSERT_EQ(volume.Write("/victim.bin", Pattern(50000, 1)), api::kOk);
        uint64_t freeBefore = 0;
        volume.facade.GetVolumeInfo(&freeBefore, nullptr, nullptr, nullptr, 0, nullptr, 0, nullptr,
                                    0, nullptr, nullptr);
        VOZD::VOZDFileHandle* handle = nullptr;
        ASSERT_EQ(volume.facade.Open(&handle, kNameUtf8, "/victim.bin", 0), api::kOk);
        ASSERT_EQ(volume.facade.Unlink(kNameUtf8, "/victim.bin"), api::kOk);
        std::vector<char> buffer(50000);
        size_t done = 0;
        ASSERT_EQ(volume.facade.Read(&done, buffer.data(), buffer.size(), handle), api::kOk);
        EXPECT_EQ(std::string(buffer.data(), done), Pattern(50000, 1));
        FileInfo info{};
        EXPECT_EQ(volume.facade.GetFSObjInfo(kNameUtf8, "/victim.bin", &info), api::kErrNotFound);
        ASSERT_EQ(volume.facade.Close(handle), api::kOk);
        uint64_t freeAfter = 0;
        volume.facade.GetVolumeInfo(&freeAfter, nullptr, nullptr, nullptr, 0, nullptr, 0, nullptr,
                                    0, nullptr, nullptr);
        EXPECT_EQ(freeAfter, freeBefore + 50000 / 1024 + 1);
    }
    std::string out;
    EXPECT_TRUE(FsckClean(image, &out)) << out;
}

TEST(FatCodes, BadMarksGoOnlyOnFreeClusters) {
    ORV_REQUIRE_TOOL("mkfs.fat", "fsck.fat");
    TempDir tmp;
    const std::string image = MakeImage(tmp, {16, 8192, "-s 2"}, "b.img");
    ASSERT_FALSE(image.empty());
    {
        Volume volume(image);
        ASSERT_EQ(volume.Mount(), api::kOk);
        ASSERT_EQ(volume.Write("/data.bin", Pattern(20000, 1)), api::kOk);
        VOZD::VOZDFileHandle* handle = nullptr;
        ASSERT_EQ(volume.facade.Open(&handle, kNameUtf8, "/data.bin", 0), api::kOk);
        uint8_t in[32] = {};
        void* object = handle->file;
        std::memcpy(in, &object, sizeof(object));
        uint32_t extents[8] = {};
        size_t returned = 0;
        ASSERT_EQ(
            volume.facade.FsIoControl(51, in, sizeof(in), extents, sizeof(extents), &returned),
            api::kOk);
        volume.facade.Close(handle);
        const std::string before = plat::testing::Sha256Of(image);
        // A cluster of the file: refused, nothing changes.
        uint32_t list[3] = {1, extents[3], 1};
        EXPECT_EQ(volume.facade.FsIoControl(41, list, sizeof(list), nullptr, 0, &returned),
                  api::kErrInvalid);
        EXPECT_EQ(plat::testing::Sha256Of(image), before);
        // A free one is marked and listed back.
        list[1] = extents[3] + 100;
        ASSERT_EQ(volume.facade.FsIoControl(41, list, sizeof(list), nullptr, 0, &returned),
                  api::kOk);
        uint32_t bad[3] = {};
        ASSERT_EQ(volume.facade.FsIoControl(40, nullptr, 0, bad, sizeof(bad), &returned), api::kOk);
        EXPECT_EQ(bad[0], 1u);
        EXPECT_EQ(bad[1], extents[3] + 100);
        EXPECT_EQ(bad[2], 1u);
        // A stale handle is refused, not followed.
        std::memcpy(in, &object, sizeof(object));
        EXPECT_EQ(
            volume.facade.FsIoControl(51, in, sizeof(in), extents, sizeof(extents), &returned),
            api::kErrInvalid);
        uint64_t type = 0;
        ASSERT_EQ(volume.facade.FsIoControl(1, nullptr, 0, &type, 8, &returned), api::kOk);
        EXPECT_EQ(type, VOZD::kFsFat16);
        std::string data;
        ASSERT_EQ(volume.Read("/data.bin", &data), api::kOk);
        EXPECT_TRUE(data == Pattern(20000, 1));
    }
    std::string out;
    Sh("fsck.fat -n " + Quote(image) + " 2>&1", &out);
    EXPECT_EQ(out.find("data.bin"), std::string::npos) << out;
}

TEST(FatCodes, WipeZeroesFreeClustersAndTailsOnly) {
    ORV_REQUIRE_TOOL("mkfs.fat", "mcopy", "mdel", "mtype", "blkls", "fsck.fat");
    for (const Layout& layout : {Layout{12, 2048, "-s 2"}, Layout{32, 34000, "-s 1"}}) {
        const int bits = layout.bits;
        TempDir tmp;
        const std::string image = MakeImage(tmp, layout, "wipe.img");
        ASSERT_FALSE(image.empty());
        // Stale bytes in free clusters and past the ends of files.
        const std::string junk = tmp / "junk";
        WriteFile(junk, std::string(300000, 'J'));
        std::string junkOut;
        ASSERT_EQ(Sh(Mtools(image, "mcopy") + " " + Quote(junk) + " ::/JUNK 2>&1", &junkOut), 0)
            << junkOut;
        ASSERT_EQ(Sh(Mtools(image, "mdel") + " ::/JUNK"), 0);
        std::map<std::string, std::string> files = {{"keep one.txt", Pattern(1500, 1)},
                                                    {"DIR/inner.bin", Pattern(3333, 2)}};
        ASSERT_EQ(Sh(Mtools(image, "mmd") + " ::/DIR"), 0);
        for (const auto& [path, data] : files) {
            const std::string local = tmp / "f";
            WriteFile(local, data);
            ASSERT_EQ(Sh(Mtools(image, "mcopy") + " " + Quote(local) + " " + Quote("::/" + path)),
                      0);
        }
        std::string stale;
        ASSERT_EQ(RunShellStdout("blkls " + Quote(image), &stale), 0);
        ASSERT_NE(stale.find('J'), std::string::npos);
        {
            Volume volume(image);
            ASSERT_EQ(volume.Mount(), api::kOk);
            // Refused while a file is open, before anything is written.
            VOZD::VOZDFileHandle* handle = nullptr;
            ASSERT_EQ(volume.facade.Open(&handle, kNameUtf8, "/keep one.txt", 0), api::kOk);
            const int64_t writesBefore = volume.device.writes;
            size_t returned = 0;
            EXPECT_EQ(volume.facade.FsIoControl(32, nullptr, 0, nullptr, 0, &returned),
                      api::kErrObjectsOpen);
            // With a sink the refusal says why.
            testing_dev::MessageSink sink;
            uint8_t request[24] = {};
            api::IMessage* sinkPointer = &sink;
            std::memcpy(request, &sinkPointer, sizeof sinkPointer);
            EXPECT_EQ(volume.facade.FsIoControl(32, request, sizeof request, nullptr, 0, &returned),
                      api::kErrObjectsOpen);
            EXPECT_EQ(sink.messages,
                      std::vector<std::string>{
                          "This operation requires no opened files and/or direcrories"});
            EXPECT_EQ(volume.device.writes, writesBefore);
            volume.facade.Close(handle);
            ASSERT_EQ(volume.facade.FsIoControl(32, nullptr, 0, nullptr, 0, &returned), api::kOk);
        }
        std::string unallocated;
        ASSERT_EQ(RunShellStdout("blkls " + Quote(image), &unallocated), 0);
        EXPECT_EQ(unallocated.find_first_not_of('\0'), std::string::npos) << bits;
        std::string slack;
        ASSERT_EQ(RunShellStdout("blkls -s " + Quote(image), &slack), 0);
        EXPECT_EQ(slack.find_first_not_of('\0'), std::string::npos) << bits;
        for (const auto& [path, data] : files) {
            std::string read;
            ASSERT_EQ(Sh(Mtools(image, "mtype") + " " + Quote("::/" + path), &read), 0);
            EXPECT_TRUE(read == data) << path;
        }
        std::string out;
        EXPECT_TRUE(FsckClean(image, &out)) << out;
    }
}

TEST(FatMeta, MetadataBitmapHoldsDirectoriesNotFileData) {
    ORV_REQUIRE_TOOL("mkfs.fat", "mmd", "mcopy");
    for (const Layout& layout :
         {Layout{12, 2048, "-s 1"}, Layout{16, 8192, "-s 2"}, Layout{32, 40960, "-s 1"}}) {
        TempDir tmp;
        const std::string image = MakeImage(tmp, layout, "meta.img");
        ASSERT_FALSE(image.empty());
        ASSERT_EQ(Sh(Mtools(image, "mmd") + " ::/a ::/a/b ::/c"), 0);
        const std::string local = tmp / "f";
        WriteFile(local, Pattern(20000, 1));
        ASSERT_EQ(Sh(Mtools(image, "mcopy") + " " + Quote(local) + " ::/a/b/FILE"), 0);
        std::vector<uint32_t> dirClusters, fileClusters;
        uint64_t firstDataSector = 0;
        uint32_t spc = 0;
        {
            Volume volume(image);
            ASSERT_EQ(volume.Mount(), api::kOk);
            auto extents = [&](const char* path, bool dir, std::vector<uint32_t>* out) {
                uint8_t in[32] = {};
                void* object = nullptr;
                VOZD::VOZDFileHandle* handle = nullptr;
                VOZD::CDir* d = nullptr;
                if (dir) {
                    ASSERT_EQ(volume.facade.OpenDir(kNameUtf8, path, &d), api::kOk);
                    object = d;
                } else {
                    ASSERT_EQ(volume.facade.Open(&handle, kNameUtf8, path, 0), api::kOk);
                    object = handle->file;
                }
                std::memcpy(in, &object, sizeof(object));
                uint32_t buffer[64] = {};
                size_t returned = 0;
                ASSERT_EQ(volume.facade.FsIoControl(51, in, sizeof(in), buffer, sizeof(buffer),
                                                    &returned),
                          api::kOk);
                uint32_t vcn = buffer[1];
                for (uint32_t e = 0; e < buffer[0]; ++e) {
                    for (uint32_t c = 0; c < buffer[2 + 2 * e] - vcn; ++c) {
                        out->push_back(buffer[3 + 2 * e] + c);
                    }
                    vcn = buffer[2 + 2 * e];
                }
                if (dir) {
                    volume.facade.CloseDir(d);
                } else {
                    volume.facade.Close(handle);
                }
            };
            extents("/a", true, &dirClusters);
            extents("/a/b", true, &dirClusters);
            extents("/c", true, &dirClusters);
            extents("/a/b/FILE", false, &fileClusters);
            uint8_t offset[8];
            uint32_t zero = 0;
            size_t returned = 0;
            ASSERT_EQ(volume.facade.FsIoControl(13, &zero, 4, offset, 8, &returned), api::kOk);
            uint64_t dataOffset;
            std::memcpy(&dataOffset, offset, 8);
            const std::string boot = ReadFile(image).substr(0, 16);
            spc = uint8_t(boot[13]);
            firstDataSector = dataOffset / (uint8_t(boot[11]) | uint8_t(boot[12]) << 8);
        }
        ASSERT_EQ(dirClusters.size(), 3u);
        testing_services::EngineServices svc{false};
        testing_dev::FileDevice device(image, false);
        const auto entry = VOZD::GetFsDispatchRow(VOZD::kFsFat32).metaBitmap;
        ASSERT_NE(entry, nullptr);
        uint8_t* map = nullptr;
        uint64_t bits = 0, errors = 0;
        uint32_t power = 0;
        const std::string before = plat::testing::Sha256Of(image);
        ASSERT_EQ(entry(VOZD::kFsFat32, svc.mm, &device, nullptr, 0, &map, &bits, &power, &errors),
                  api::kOk)
            << layout.bits;
        EXPECT_EQ(plat::testing::Sha256Of(image), before);
        auto bit = [&](uint64_t k) { return k < bits && ((map[k / 8] >> (k % 8)) & 1) != 0; };
        const uint64_t dataBlock = firstDataSector / spc;
        EXPECT_TRUE(bit(0));
        EXPECT_TRUE(bit(dataBlock - 1));
        for (uint32_t index : dirClusters) {
            EXPECT_TRUE(bit(dataBlock + index)) << layout.bits << " dir " << index;
        }
        for (uint32_t index : fileClusters) {
            EXPECT_FALSE(bit(dataBlock + index)) << layout.bits << " file " << index;
        }
        EXPECT_EQ(errors, 0u);
        svc.mm->Free(map);
    }
}

TEST(FatCodes, SieveWithoutFileLeavesTheFatAlone) {
    ORV_REQUIRE_TOOL("mkfs.fat", "fsck.fat");
    TempDir tmp;
    const std::string image = MakeImage(tmp, {12, 2048, "-s 1"}, "s.img");
    ASSERT_FALSE(image.empty());
    const std::string before = plat::testing::Sha256Of(image);
    {
        Volume volume(image);
        ASSERT_EQ(volume.Mount(), api::kOk);
        uint64_t freeBefore = 0, freeAfter = 0, changed = 0;
        volume.facade.GetVolumeInfo(&freeBefore, nullptr, nullptr, nullptr, 0, nullptr, 0, nullptr,
                                    0, nullptr, nullptr);
        uint32_t step = 3;
        size_t returned = 0;
        ASSERT_EQ(volume.facade.FsIoControl(38, &step, 8, &changed, 8, &returned), api::kOk);
        volume.facade.GetVolumeInfo(&freeAfter, nullptr, nullptr, nullptr, 0, nullptr, 0, nullptr,
                                    0, nullptr, nullptr);
        EXPECT_EQ(changed, freeBefore / 3);
        EXPECT_EQ(freeAfter, freeBefore - changed);
    }
    // Nothing on disk: no cluster was marked bad.
    EXPECT_EQ(plat::testing::Sha256Of(image), before);
    {
        Volume volume(image);
        ASSERT_EQ(volume.Mount(), api::kOk);
        uint32_t in[4] = {0, 0, 3, 1};
        uint64_t changed = 0;
        size_t returned = 0;
        ASSERT_EQ(volume.facade.FsIoControl(38, in, sizeof(in), &changed, 8, &returned), api::kOk);
        FileInfo info{};
        ASSERT_EQ(volume.facade.GetFSObjInfo(kNameUtf8, "/$Sieve0", &info), api::kOk);
        EXPECT_GT(info.dataSize, 0u);
    }
    std::string out;
    EXPECT_TRUE(FsckClean(image, &out)) << out;
}

TEST(FatCodes, ShortNameOfALongNamedFile) {
    ORV_REQUIRE_TOOL("mkfs.fat", "fsck.fat", "mdir");
    TempDir tmp;
    const std::string image = MakeImage(tmp, {16, 8192, "-s 2"}, "sn.img");
    ASSERT_FALSE(image.empty());
    {
        Volume volume(image);
        ASSERT_EQ(volume.Mount(), api::kOk);
        ASSERT_EQ(volume.Write("/A very long name.text", "x"), api::kOk);
        ASSERT_EQ(volume.Write("/OTHER.TXT", "y"), api::kOk);
        VOZD::VOZDFileHandle* handle = nullptr;
        ASSERT_EQ(volume.facade.Open(&handle, kNameUtf8, "/A very long name.text", 0), api::kOk);
        uint8_t in[40] = {};
        void* object = handle->file;
        std::memcpy(in, &object, sizeof(object));
        auto setName = [&](const char* name) {
            const size_t n = std::strlen(name);
            in[16] = uint8_t(n);
            in[17] = 0;
            in[18] = kNameUtf8;
            std::memcpy(in + 19, name, n);
            size_t returned = 0;
            return volume.facade.FsIoControl(79, in, 19 + n, nullptr, 0, &returned);
        };
        EXPECT_EQ(setName("other.txt"), api::kErrExists);
        EXPECT_EQ(setName("TOOLONGNAME.TXT"), api::kErrNameTooLong);
        EXPECT_EQ(setName("abc.txt"), api::kOk);
        volume.facade.Close(handle);
    }
    std::string out;
    EXPECT_TRUE(FsckClean(image, &out)) << out;
    std::string dir;
    ASSERT_EQ(Sh(Mtools(image, "mdir") + " -/ ::/", &dir), 0);
    EXPECT_NE(dir.find("ABC      TXT"), std::string::npos) << dir;
    EXPECT_NE(dir.find("A very long name.text"), std::string::npos) << dir;
}

TEST(FatLabel, OurLabelIsWhatFatlabelReads) {
    ORV_REQUIRE_TOOL("mkfs.fat", "fatlabel", "fsck.fat");
    for (const int bits : {12, 16, 32}) {
        TempDir tmp;
        const std::string image = MakeImage(tmp,
                                            {bits,
                                             bits == 32   ? 40960u
                                             : bits == 16 ? 8192u
                                                          : 2048u,
                                             "-s 1"},
                                            "l.img");
        ASSERT_FALSE(image.empty());
        {
            Volume volume(image);
            ASSERT_EQ(volume.Mount(), api::kOk);
            ASSERT_EQ(volume.facade.SetVolumeInfo(nullptr, 0, kNameUtf8, "newname",
                                                  VOZD::kVolumeUnchanged),
                      api::kOk);
        }
        std::string label;
        Sh("fatlabel " + Quote(image) + " 2>/dev/null", &label);
        EXPECT_EQ(Trim(label), "NEWNAME") << bits;
        std::string out;
        EXPECT_TRUE(FsckClean(image, &out)) << out;
    }
}

// Cuts the device after k writes while a tree is written; whatever the cut,
// fsck.fat repairs the image and every file reads old or new data.
TEST(FatCut, EveryCutLeavesARepairableImageWithOldOrNewData) {
    ORV_REQUIRE_TOOL("mkfs.fat", "fsck.fat", "mcopy", "mtype");
    TempDir tmp;
    const std::string base = MakeImage(tmp, {16, 8192, "-s 2"}, "base.img");
    ASSERT_FALSE(base.empty());
    const std::string keep = tmp / "keep";
    WriteFile(keep, Pattern(9000, 77));
    ASSERT_EQ(Sh(Mtools(base, "mcopy") + " " + Quote(keep) + " ::/KEEP.BIN"), 0);
    auto work = [&](Volume& volume) {
        if (volume.Mount() != api::kOk) {
            return;
        }
        volume.facade.MkDir(kNameUtf8, "/new dir", nullptr);
        volume.Write("/new dir/a long name.bin", Pattern(30000, 5));
        volume.Write("/KEEP.BIN", Pattern(3000, 6), 9000);
        volume.Write("/second.txt", Pattern(2000, 7));
    };
    int64_t total = 0;
    {
        const std::string full = tmp / "full.img";
        ASSERT_EQ(Sh("cp " + Quote(base) + " " + Quote(full)), 0);
        Volume volume(full);
        work(volume);
        volume.Unmount();
        total = volume.device.writes;
        std::string out;
        EXPECT_TRUE(FsckClean(full, &out)) << out;
    }
    ASSERT_GT(total, 3);
    for (int64_t k = 0; k <= total; ++k) {
        const std::string image = tmp / ("cut" + std::to_string(k) + ".img");
        ASSERT_EQ(Sh("cp " + Quote(base) + " " + Quote(image)), 0);
        {
            Volume volume(image, k);
            work(volume);
        }
        std::string out;
        const int rc = Sh("fsck.fat -a " + Quote(image) + " >/dev/null 2>&1");
        EXPECT_LE(rc, 1) << k;
        EXPECT_TRUE(FsckClean(image, &out)) << "cut " << k << "\n" << out;
        std::string keepRead;
        ASSERT_EQ(Sh(Mtools(image, "mtype") + " ::/KEEP.BIN", &keepRead), 0) << k;
        const std::string old = Pattern(9000, 77);
        const std::string grown = old + Pattern(3000, 6);
        // Old, new, or the new tail not yet counted in the size.
        EXPECT_TRUE(keepRead == old || keepRead == grown ||
                    (keepRead.size() >= old.size() && keepRead.compare(0, old.size(), old) == 0))
            << k;
        std::string a;
        if (Sh(Mtools(image, "mtype") + " " + Quote("::/new dir/a long name.bin"), &a) == 0 &&
            !a.empty()) {
            const std::string want = Pattern(30000, 5);
            EXPECT_TRUE(a.size() <= want.size()) << k;
        }
        Sh("rm -f " + Quote(image));
    }
}

// Crafted images: each is refused or answered with a clear code, and
// nothing is written.
TEST(FatHostile, CraftedImagesAreRefusedWithoutWrites) {
    ORV_REQUIRE_TOOL("mkfs.fat", "mmd", "mcopy");
    TempDir tmp;
    const std::string base = MakeImage(tmp, {16, 8192, "-s 2"}, "base.img");
    ASSERT_FALSE(base.empty());
    ASSERT_EQ(Sh(Mtools(base, "mmd") + " ::/D ::/D/E"), 0);
    const std::string data = tmp / "data";
    WriteFile(data, Pattern(10000, 3));
    ASSERT_EQ(Sh(Mtools(base, "mcopy") + " " + Quote(data) + " ::/FILE.BIN"), 0);
    const std::string bytes = ReadFile(base);
    const auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
    const uint32_t bps = b[11] | b[12] << 8;
    const size_t fat = size_t(b[14] | b[15] << 8) * bps;
    const uint32_t fatSize = b[22] | b[23] << 8;
    const size_t root = fat + size_t(b[16]) * fatSize * bps;
    const size_t data0 = root + size_t(b[17] | b[18] << 8) * 32;
    const uint32_t cluster = bps * b[13];
    // Root entries: D, FILE.BIN (after the label).
    auto findRoot = [&](const std::string& field) -> size_t {
        for (size_t off = root; off < data0; off += 32) {
            if (bytes.compare(off, 11, field) == 0) {
                return off;
            }
        }
        return 0;
    };
    const size_t dEntry = findRoot("D          ");
    const size_t fEntry = findRoot("FILE    BIN");
    ASSERT_NE(dEntry, 0u);
    ASSERT_NE(fEntry, 0u);
    const uint32_t dCluster = b[dEntry + 26] | b[dEntry + 27] << 8;
    const uint32_t fCluster = b[fEntry + 26] | b[fEntry + 27] << 8;
    const size_t dData = data0 + size_t(dCluster - 2) * cluster;

    struct Case {
        const char* name;
        std::function<void(std::string&)> damage;
    };
    auto put16 = [](std::string& s, size_t off, uint32_t v) {
        s[off] = char(v);
        s[off + 1] = char(v >> 8);
    };
    const std::vector<Case> cases = {
        {"cut to half", [&](std::string& s) { s.resize(s.size() / 2); }},
        {"cut to the boot sector", [&](std::string& s) { s.resize(512); }},
        {"sector size 8192", [&](std::string& s) { put16(s, 11, 8192); }},
        {"three sectors per cluster", [&](std::string& s) { s[13] = 3; }},
        {"no FATs", [&](std::string& s) { s[16] = 0; }},
        {"no signature", [&](std::string& s) { s[510] = 0; }},
        {"FAT beyond the volume", [&](std::string& s) { put16(s, 22, 0xFFFF); }},
        {"chain looping on itself",
         [&](std::string& s) { put16(s, fat + fCluster * 2, fCluster); }},
        {"chain looping back",
         [&](std::string& s) { put16(s, fat + (fCluster + 2) * 2, fCluster); }},
        {"cluster past the end", [&](std::string& s) { put16(s, fat + fCluster * 2, 0xFF00); }},
        {"start past the end", [&](std::string& s) { put16(s, fEntry + 26, 0xFFE0); }},
        {"subdirectory is its parent",
         [&](std::string& s) {
             // E's entry inside D points back at D.
             for (size_t off = dData; off < dData + cluster; off += 32) {
                 if (s.compare(off, 11, "E          ") == 0) {
                     put16(s, off + 26, dCluster);
                 }
             }
         }},
        {"directory chain too long",
         [&](std::string& s) {
             // D's chain runs through every cluster to the end.
             const uint32_t clusters = uint32_t((s.size() - data0) / cluster);
             for (uint32_t c = dCluster; c + 1 < clusters + 2; ++c) {
                 put16(s, fat + c * 2, c + 1);
             }
         }},
        {"long-name entry orphaned", [&](std::string& s) { s[fEntry - 32 + 13] ^= 0x55; }},
    };
    for (const Case& c : cases) {
        std::string damaged = bytes;
        c.damage(damaged);
        const std::string image = tmp / "bad.img";
        ASSERT_TRUE(WriteFile(image, damaged));
        const std::string before = plat::testing::Sha256Of(image);
        {
            Volume volume(image);
            const Result mounted = volume.Mount();
            if (mounted == api::kOk) {
                std::map<std::string, FileInfo> listing;
                volume.List(&listing);
                for (const auto& [path, info] : listing) {
                    if (path.back() != '/') {
                        std::string read;
                        volume.Read("/" + path, &read);
                    }
                }
                std::string read;
                const Result r = volume.Read("/FILE.BIN", &read);
                if (std::string(c.name).find("chain") != std::string::npos &&
                    std::string(c.name) != "directory chain too long") {
                    EXPECT_EQ(r, api::kErrInconsistent) << c.name;
                }
                if (std::string(c.name) == "directory chain too long" ||
                    std::string(c.name) == "subdirectory is its parent") {
                    FileInfo info{};
                    VOZD::VOZDSearchHandle* search = nullptr;
                    const Result f = volume.facade.FindFirst(
                        kNameUtf8,
                        std::string(c.name) == "subdirectory is its parent" ? "/D/E/*" : "/D/*",
                        &info, &search, 0);
                    EXPECT_EQ(f, api::kErrInconsistent) << c.name;
                    if (f == api::kOk) {
                        volume.facade.FindClose(search);
                    }
                }
            } else {
                EXPECT_TRUE(mounted == api::kErrNotRecognised || mounted == api::kErrInconsistent ||
                            mounted == api::kErrRead)
                    << c.name << " " << std::hex << mounted;
            }
        }
        EXPECT_EQ(plat::testing::Sha256Of(image), before) << c.name;
    }
}

TEST(FatHostile, VolumeLargerThanItsDeviceIsOnlyRead) {
    ORV_REQUIRE_TOOL("mkfs.fat", "mcopy");
    TempDir tmp;
    const std::string image = MakeImage(tmp, {16, 8192, "-s 2"}, "cut.img");
    ASSERT_FALSE(image.empty());
    const std::string local = tmp / "f";
    WriteFile(local, Pattern(3000, 1));
    ASSERT_EQ(Sh(Mtools(image, "mcopy") + " " + Quote(local) + " ::/F.BIN"), 0);
    ASSERT_EQ(Sh("truncate -s 6M " + Quote(image)), 0);
    const std::string before = plat::testing::Sha256Of(image);
    {
        Volume volume(image);
        ASSERT_EQ(volume.Mount(), api::kOk);
        std::string data;
        ASSERT_EQ(volume.Read("/F.BIN", &data), api::kOk);
        EXPECT_TRUE(data == Pattern(3000, 1));
        EXPECT_EQ(volume.Write("/NEW.BIN", "x"), api::kErrReadOnly);
        EXPECT_EQ(volume.facade.MkDir(kNameUtf8, "/d", nullptr), api::kErrReadOnly);
        EXPECT_EQ(volume.facade.Unlink(kNameUtf8, "/F.BIN"), api::kErrReadOnly);
    }
    EXPECT_EQ(plat::testing::Sha256Of(image), before);
}

// Random damage of boot, FAT and directory sectors: the driver walks what it
// can and never crashes (the sanitizers watch).
TEST(FatHostile, SeededMutationsNeverCrash) {
    ORV_REQUIRE_TOOL("mkfs.fat", "mmd", "mcopy");
    for (const int bits : {12, 16, 32}) {
        TempDir tmp;
        const std::string base = MakeImage(tmp,
                                           {bits,
                                            bits == 32   ? 34000u
                                            : bits == 16 ? 8192u
                                                         : 2048u,
                                            "-s 1"},
                                           "base.img");
        ASSERT_FALSE(base.empty());
        ASSERT_EQ(Sh(Mtools(base, "mmd") + " ::/dir ::/dir/sub"), 0);
        const std::string data = tmp / "data";
        WriteFile(data, Pattern(5000, 3));
        ASSERT_EQ(Sh(Mtools(base, "mcopy") + " " + Quote(data) + " ::/dir/sub/File.Bin"), 0);
        ASSERT_EQ(Sh(Mtools(base, "mcopy") + " " + Quote(data) + " ::/other"), 0);
        const std::string bytes = ReadFile(base);
        const auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
        const uint32_t bps = b[11] | b[12] << 8;
        const size_t fat = size_t(b[14] | b[15] << 8) * bps;
        const size_t meta = std::min(bytes.size(), fat + size_t(bps) * 600);
        std::mt19937 rng(1234 + bits);
        const std::string image = tmp / "m.img";
        ASSERT_EQ(Sh("cp --sparse=always " + Quote(base) + " " + Quote(image)), 0);
        const int fd = ::open(image.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        auto poke = [&](size_t off, char value) {
            ASSERT_EQ(::pwrite(fd, &value, 1, off_t(off)), 1);
        };
        for (int round = 0; round < 150; ++round) {
            // The edits go into one copy of the image in place and are taken
            // back after the round, so a round costs its edits, not a copy.
            const int edits = 1 + int(rng() % 8);
            std::vector<size_t> offsets;
            for (int i = 0; i < edits; ++i) {
                const size_t off = round % 3 == 0 ? rng() % 512 : rng() % meta;
                offsets.push_back(off);
                poke(off, char(rng()));
            }
            int64_t writes = 0;
            {
                Volume volume(image);
                if (volume.Mount() == api::kOk) {
                    std::map<std::string, FileInfo> listing;
                    volume.List(&listing);
                    int reads = 0;
                    for (const auto& [path, info] : listing) {
                        if (path.back() != '/' && ++reads < 50) {
                            std::string read;
                            volume.Read("/" + path, &read);
                        }
                    }
                    uint64_t freeClusters = 0;
                    char label[40];
                    volume.facade.GetVolumeInfo(&freeClusters, nullptr, nullptr, nullptr, 0,
                                                nullptr, kNameUtf8, label, sizeof(label), nullptr,
                                                nullptr);
                }
                volume.Unmount();
                writes = volume.device.writes;
            }
            if (writes != 0) {
                ASSERT_EQ(Sh("cp --sparse=always " + Quote(base) + " " + Quote(image)), 0);
            } else {
                for (auto it = offsets.rbegin(); it != offsets.rend(); ++it) {
                    poke(*it, bytes[*it]);
                }
            }
        }
        ::close(fd);
    }
}

}  // namespace
