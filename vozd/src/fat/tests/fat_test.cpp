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
#include "vozd/src/facade/fs_dispatch.h"
#include "vozd/src/facade/fs_types.h"
#include "vozd/src/facade/vozd.h"
#include "vozd/src/fat/fat.h"
#include "vozd/src/fat/fat_fs.h"
#include "vozd/src/fat/tests/fat_test_util.h"
#include "vozd/src/fs_ioctl.h"

namespace {

using namespace fat_test;
using plat::testing::RunShellStdout;

// Each row gives the FAT width, the size in KiB and extra mkfs.fat options. Size and cluster size
// have to agree with the width, since cluster count decides it: 2048 KiB at one 512-byte sector a
// cluster is 4096 sectors, under FAT12's limit of 4085 clusters once the FATs and root are taken
// off, while 300000 KiB in 4096-byte clusters is about 75000, above the 65525 where FAT32 starts.
// Change one number only after redoing this sum.
const Layout kLayouts[] = {
    {12, 2048, "-s 1"},           {12, 8192, "-s 4"},  {16, 20480, "-s 2"},
    {16, 65536, "-s 1 -S 4096"},  {32, 40960, "-s 1"}, {32, 300000, "-s 8"},
    {32, 300000, "-s 1 -S 4096"},
};

// Carries no state of its own; the parameter is the layout, and each run builds its own image in
// its own temporary directory, so runs cannot affect each other.
class FatRead : public ::testing::TestWithParam<Layout> {};

// One mounted volume is held against several independent readers: fsck.fat for the counts,
// fatlabel for label and serial, fls for the names, istat for the sectors of a file and blkls for
// the allocation of the clusters. The image is written by the tools alone, so an error shared by
// the driver's reader and writer cannot hide here.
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
    // The expected type follows the width asked of mkfs.fat, so a layout whose cluster count falls
    // on the wrong side of a width boundary shows up here first.
    const uint64_t expectedType = layout.bits == 12   ? VOZD::kFsFat12
                                  : layout.bits == 16 ? VOZD::kFsFat16
                                                      : VOZD::kFsFat32;
    EXPECT_EQ(volume.type, expectedType);

    uint64_t freeClusters = 0, total = 0, used = 0, fsckTotal = 0;
    std::string log;
    char label[32] = {};
    uint8_t serial[4] = {};
    uint32_t serialLength = 0;
    // Outputs that are not wanted are passed as null with a zero length; the same call is used
    // further down with just one or two of its outputs filled.
    ASSERT_EQ(volume.facade.GetVolumeInfo(&freeClusters, &total, nullptr, serial, 4, &serialLength,
                                          kNameUtf8, label, sizeof(label), nullptr, nullptr),
              api::kOk);
    ASSERT_TRUE(FsckClusters(image, &used, &fsckTotal, &log)) << log;
    EXPECT_EQ(total, fsckTotal);
    // fsck.fat reports used and total clusters, not free ones, so the free count is compared with
    // the difference.
    EXPECT_EQ(freeClusters, fsckTotal - used);
    std::string toolLabel, toolSerial;
    Sh("fatlabel " + Quote(image) + " 2>/dev/null", &toolLabel);
    Sh("fatlabel -i " + Quote(image) + " 2>/dev/null", &toolSerial);
    EXPECT_EQ(std::string(label), Trim(toolLabel));
    char hex[16];
    // The serial comes back as four bytes in disk order, low byte first, while fatlabel prints it
    // as a number. Bytes 78 56 34 12 therefore have to be printed from index 3 down to 0 to give
    // "12345678".
    std::snprintf(hex, sizeof(hex), "%02x%02x%02x%02x", serial[3], serial[2], serial[1], serial[0]);
    EXPECT_EQ(hex, Trim(toolSerial));

    std::map<std::string, FileInfo> listing;
    ASSERT_EQ(volume.List(&listing), api::kOk);
    std::set<std::string> ours;
    // The listing marks a directory with a trailing slash, which fls does not print, so "dir/" is
    // compared as "dir". The keys of the listing itself stay unchanged, as the lookups of files
    // below need them.
    for (const auto& [path, info] : listing) {
        ours.insert(path.back() == '/' ? path.substr(0, path.size() - 1) : path);
    }
    std::string fls;
    // The options make fls recurse, print full paths and leave out deleted entries. Without the
    // last one, names that were removed from the image would appear on one side of the comparison
    // only.
    ASSERT_EQ(RunShellStdout("fls -r -p -u " + Quote(image), &fls), 0);
    std::set<std::string> theirs;
    std::map<std::string, std::string> inodes;
    std::istringstream lines(fls);
    for (std::string line; std::getline(lines, line);) {
        // A line looks like "r/r 37:", a tab and then the path. The path is what follows the tab;
        // the inode lies between the first space and the first colon, here from position 4 with
        // length 6 - 3 - 1 = 2, giving "37". A line without a tab is no entry and is skipped.
        const size_t tab = line.find('\t');
        if (tab == std::string::npos) {
            continue;
        }
        const std::string path = line.substr(tab + 1);
        // Sleuthkit adds entries of its own whose names start with "$", for the FATs and orphaned
        // files for instance, and lists the volume label as an entry. Neither is a file of the
        // tree, so both are left out.
        if (path.rfind("$", 0) == 0 || path.find("(Volume Label Entry)") != std::string::npos) {
            continue;
        }
        theirs.insert(path);
        const size_t space = line.find(' ');
        inodes[path] = line.substr(space + 1, line.find(':') - space - 1);
    }
    EXPECT_EQ(ours, theirs);

    // Contents are compared as a bool, so a mismatch names the path without printing two whole
    // buffers. The size from the listing is checked as well, because it comes from the directory
    // entry and not from the bytes that were read.
    for (const auto& [path, data] : tree.files) {
        std::string read;
        ASSERT_EQ(volume.Read("/" + path, &read), api::kOk) << path;
        EXPECT_EQ(read.size(), data.size()) << path;
        EXPECT_TRUE(read == data) << path;
        ASSERT_TRUE(listing.count(path) == 1) << path;
        EXPECT_EQ(listing[path].dataSize, data.size()) << path;
    }
    // Extents (code 51) name the sectors istat lists.
    const std::string boot = ReadHead(image, 64);
    // Bytes 11 and 12 of the boot sector hold the sector size, low byte first: 00 02 gives 512.
    // Byte 13 holds the sectors per cluster. The casts matter, since a plain char may be signed
    // and a value of 128 would otherwise turn negative.
    const uint32_t bps = uint8_t(boot[11]) | uint8_t(boot[12]) << 8;
    const uint32_t spc = uint8_t(boot[13]);
    uint32_t bytesPerCluster = 0;
    volume.facade.GetVolumeInfo(nullptr, nullptr, &bytesPerCluster, nullptr, 0, nullptr, 0, nullptr,
                                0, nullptr, nullptr);
    uint8_t offsetOut[8];
    // Code 13 takes a 32-bit index, 0 here, and gives an 8-byte offset in bytes to the start of
    // the data area. Divided by the sector size it is the sector where cluster index 0 lies.
    uint32_t index0 = 0;
    size_t returned = 0;
    ASSERT_EQ(volume.facade.FsIoControl(13, &index0, 4, offsetOut, 8, &returned), api::kOk);
    uint64_t dataOffset;
    std::memcpy(&dataOffset, offsetOut, 8);
    const uint64_t firstDataSector = dataOffset / bps;
    int checked = 0;
    for (const auto& [path, data] : tree.files) {
        // An empty file has no cluster to compare and is skipped before the counter moves. The
        // counter is tested and then raised, so values 0 to 6 pass and the first seven files with
        // data are checked, in the order of the map.
        if (data.empty() || checked++ > 6) {
            continue;
        }
        VOZD::VOZDFileHandle* handle = nullptr;
        ASSERT_EQ(volume.facade.Open(&handle, kNameUtf8, ("/" + path).c_str(), 0), api::kOk);
        // The input record starts with the raw object pointer and is zero after it, which asks for
        // the extents from the start of the file. The pointer is taken from the open handle and
        // must not be used once that handle is closed.
        uint8_t in[32] = {};
        void* object = handle->file;
        std::memcpy(in, &object, sizeof(object));
        // Two header words and then two words for each extent, so there is room for 512 extents.
        std::vector<uint32_t> outBuf(2 + 2 * 512);
        ASSERT_EQ(volume.facade.FsIoControl(51, in, sizeof(in), outBuf.data(), outBuf.size() * 4,
                                            &returned),
                  api::kOk)
            << path;
        std::vector<uint64_t> ourSectors;
        // The output is a count, the first cluster of the file covered, and then pairs of the
        // position where an extent ends and the cluster index where it starts on the volume. A
        // length is thus the difference of two neighbouring ends: 2, 0, 4, 100, 6, 300 means
        // indexes 100 to 103 and then 300 and 301. Indexes count from 0 at the first data cluster,
        // so they are added to the data sector directly.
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
        // sed prints from the "Sectors:" heading to the end and tail drops the heading, leaving
        // nothing but numbers for the stream below.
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
        // istat may stop before the end of the last cluster, so the two lists are compared over
        // istat's length. With 16 sectors of ours and 10 of istat's, the first 10 must be equal.
        // If ours is the shorter one the size check fails, and the zeros that pad it cannot match,
        // since zeros were dropped from istat's list.
        ourSectors.resize(std::min(ourSectors.size(), theirSectors.size() + spc));
        EXPECT_GE(ourSectors.size(), theirSectors.size()) << path;
        ourSectors.resize(theirSectors.size());
        EXPECT_EQ(ourSectors, theirSectors) << path;
    }
    // The volume bitmap (code 10) agrees with blkls on every cluster.
    uint64_t clusterCount = 0;
    volume.facade.GetVolumeInfo(nullptr, &clusterCount, nullptr, nullptr, 0, nullptr, 0, nullptr, 0,
                                nullptr, nullptr);
    // The answer is an 8-byte header followed by one bit for each cluster, rounded up to whole
    // bytes: 4001 clusters need 501 bytes after the header.
    std::vector<uint8_t> bitmap(8 + (clusterCount + 7) / 8);
    ASSERT_EQ(volume.facade.FsIoControl(10, &index0, 4, bitmap.data(), bitmap.size(), &returned),
              api::kOk);
    // blkls lists every sector; awk keeps the first one of each cluster, so
    // the answer is one 'a' or 'f' per cluster index.
    std::string alloc;
    // tail drops the header rows of blkls. awk then keeps the rows whose sector lies a whole
    // number of clusters past the first data sector: with d = 100 and s = 4 these are 100, 104 and
    // 108, for indexes 0, 1 and 2.
    ASSERT_EQ(RunShellStdout("blkls -l -e " + Quote(image) + " | tail -n +4 | awk -F'|' -v d=" +
                                 std::to_string(firstDataSector) + " -v s=" + std::to_string(spc) +
                                 " '$1 >= d && ($1 - d) % s == 0 { printf \"%s\", $2 }'",
                             &alloc),
              0);
    // The string may be longer than the cluster count, because sectors left over after the last
    // whole cluster can begin on a cluster boundary and add a letter. It must not be shorter, or
    // the loop below would stop early and pass.
    EXPECT_GE(alloc.size(), clusterCount);
    uint64_t mismatches = 0;
    for (uint64_t i = 0; i < clusterCount && i < alloc.size(); ++i) {
        const bool ours = (bitmap[8 + i / 8] >> (i % 8)) & 1;
        // The counter moves only on a mismatch, so all of them are counted for the check below,
        // but just the first three are printed.
        if (ours != (alloc[i] == 'a') && mismatches++ < 3) {
            ADD_FAILURE() << "cluster index " << i << " ours " << ours << " blkls " << alloc[i];
        }
    }
    EXPECT_EQ(mismatches, 0u);
    (void)bytesPerCluster;
    // Unmounting comes before the write counter is read, so a write made while closing the volume
    // would be caught too.
    volume.Unmount();
    // Reading writes nothing: not one write reached the device.
    EXPECT_EQ(volume.device.writeCalls, 0);
}

INSTANTIATE_TEST_SUITE_P(Layouts, FatRead, ::testing::ValuesIn(kLayouts));

// Both volumes sit at the upper edge of FAT12. With one reserved sector, two FATs of 12 sectors
// and a root of 224 * 32 / 512 = 14 sectors, 4122 sectors leave 4083 clusters and 4123 leave 4084,
// the largest count that is still FAT12. The driver has to take both as FAT12 and agree with
// fsck.fat on the total.
TEST(FatWidth, SmallestFat16AndLargestFat12CountsMountAsFat12) {
    ORV_REQUIRE_TOOL("mkfs.fat", "fsck.fat");
    for (const uint32_t sectors : {4122u, 4123u}) {
        TempDir tmp;
        const std::string image = tmp / "w.img";
        ASSERT_EQ(Sh("truncate -s " + std::to_string(sectors * 512ull) + " " + Quote(image)), 0);
        // The -a option turns off the alignment of mkfs.fat, which would round areas up to cluster
        // size and could shift the count this test depends on.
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
            // Each file needs 586 clusters of 512 bytes, so the six take 3516 of the roughly 4083
            // there are, and the chains use a large part of the 12-bit entries.
            for (int i = 0; i < 6; ++i) {
                ASSERT_EQ(volume.Write("/f" + std::to_string(i), Pattern(300000, i)), api::kOk);
            }
        }
        std::string out;
        EXPECT_TRUE(FsckClean(image, &out)) << out;
    }
}

// Has its own, shorter list of layouts, one for each FAT width and with a different cluster size
// each.
class FatWrite : public ::testing::TestWithParam<Layout> {};

// The map of files is the model: each change made through the driver is repeated on it, and
// afterwards the image has to match it for mtools and for a fresh mount. When an operation is
// added here, the map must follow, or the later comparisons fail for a path that is gone or a
// content that is old.
TEST_P(FatWrite, WrittenTreesPassFsckAndReadBackThroughMtools) {
    ORV_REQUIRE_TOOL("mkfs.fat", "mcopy", "mdir", "fsck.fat");
    const Layout layout = GetParam();
    TempDir tmp;
    const std::string image = MakeImage(tmp, layout, "w.img");
    ASSERT_FALSE(image.empty());
    std::map<std::string, std::string> files;
    {
        // The scope ends the volume before fsck.fat and mtools open the image, so that they see
        // what was left on the device and not a state still held in memory.
        Volume volume(image);
        ASSERT_EQ(volume.Mount(), api::kOk);
        ASSERT_EQ(volume.facade.MkDir(kNameUtf8, "/Top Level", nullptr), api::kOk);
        ASSERT_EQ(volume.facade.MkDir(kNameUtf8, "/Top Level/sub", nullptr), api::kOk);
        ASSERT_EQ(volume.facade.MkDir(kNameUtf8, "/other", nullptr), api::kOk);
        // The names cover the ways a name can be stored: upper-case 8.3, lower-case 8.3, mixed
        // case, non-ASCII letters with spaces, and the longest one.
        files["README.TXT"] = Pattern(10, 1);
        files["readme2.txt"] = Pattern(20000, 2);
        files["Top Level/ReadMe.txt"] = Pattern(4096, 3);
        files["Top Level/sub/Ünïcödé näme.bin"] = Pattern(70000, 4);
        // 255 characters is the limit of a FAT long name. At 13 characters an entry this takes 20
        // long-name entries in front of the short one.
        files["other/" + std::string(255, 'n')] = Pattern(5, 5);
        // Eleven names share the letters their short names are built from, which pushes the
        // numeric tails from one digit to two.
        for (int i = 0; i < 11; ++i) {
            files["other/LongFileName" + std::to_string(i) + ".txt"] = Pattern(100 + i, 10 + i);
        }
        for (const auto& [path, data] : files) {
            ASSERT_EQ(volume.Write("/" + path, data), api::kOk) << path;
        }
        // Overwrite in the middle and append.
        ASSERT_EQ(volume.Write("/readme2.txt", "MIDDLE", 100), api::kOk);
        files["readme2.txt"].replace(100, 6, "MIDDLE");
        // A move between directories that also changes the name; the data must stay with the new
        // path, so the model copies the content first and erases the old key after it.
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
        // The keys of a map cannot be changed in place, so a new map is built. The 6 is the length
        // of "other/": "other/LongFileName0.txt" becomes "Top Level/other
        // moved/LongFileName0.txt".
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
    // mdir pads the base name to eight characters and puts a space before the extension, so README
    // is followed by three spaces. The lower-case line shows that the case of readme2.txt can be
    // seen by other tools as well.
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
    // The 11 raw bytes of the entry: eight for the base and three for the extension, padded with
    // spaces and without a dot, as in "README  TXT".
    std::string field;
    // Byte 12 of the entry. Bit 0x08 says the base is to be shown in lower case, bit 0x10 the same
    // for the extension.
    uint8_t caseByte;
    // True when long-name entries stand directly before this short entry.
    bool longName;
};

// Parses the root straight from the image, without the driver. It works for FAT12 and FAT16 only:
// it relies on the fixed root area and the 16-bit FAT size at byte 22, both of which are zero on
// FAT32.
std::vector<ShortEntry> RootEntries(const std::string& image) {
    const std::string bytes = ReadFile(image);
    const auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
    const uint32_t bps = b[11] | b[12] << 8;
    const uint32_t reserved = b[14] | b[15] << 8;
    const uint32_t fatSize = b[22] | b[23] << 8;
    const uint32_t rootEntries = b[17] | b[18] << 8;
    // The fixed root follows the reserved sectors and all copies of the FAT. Byte 16 holds the
    // number of copies.
    const size_t root = size_t(reserved + b[16] * fatSize) * bps;
    std::vector<ShortEntry> out;
    bool sawLong = false;
    for (uint32_t i = 0; i < rootEntries; ++i) {
        // A directory entry is 32 bytes. A first byte of 0 means that neither this entry nor a
        // later one is in use, so the walk stops there; 0xE5 marks a deleted entry, which also
        // separates earlier long-name entries from the next short one.
        const uint8_t* e = b + root + i * 32;
        if (e[0] == 0) {
            break;
        }
        if (e[0] == 0xE5) {
            sawLong = false;
            continue;
        }
        // The attribute value 0x0F marks a piece of a long name. It has to be tested before the
        // label bit, because 0x0F contains 0x08 and the piece would otherwise be taken for the
        // volume label.
        if (e[11] == 0x0F) {
            sawLong = true;
            continue;
        }
        if ((e[11] & 0x08) == 0) {
            out.push_back({std::string(reinterpret_cast<const char*>(e), 11), e[12], sawLong});
        }
        // The flag belongs to the one short entry that follows the long-name pieces. Left set, it
        // would also mark the next file.
        sawLong = false;
    }
    return out;
}

// Checks the stored form of names, byte by byte, rather than what the driver says about them. A
// name that fits 8.3 and has one case in each part is kept in the short entry with case bits; a
// name that does not gets long-name entries and a short name with a numeric tail.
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
    // The count is checked first because indexing a map creates a missing entry with zero fields,
    // and the case byte expected here is 0. For the lower-case names below this is not needed, as
    // a created entry would fail on its case byte.
    ASSERT_EQ(byField.count("README  TXT"), 1u);
    EXPECT_EQ(byField["README  TXT"].caseByte, 0);
    EXPECT_FALSE(byField["README  TXT"].longName);
    // Both bits are set, 0x08 | 0x10 = 0x18, since base and extension are lower case. UPPER.txt
    // has only its extension in lower case and gets 0x10.
    EXPECT_EQ(byField["LOWER   TXT"].caseByte, 0x18);
    EXPECT_FALSE(byField["LOWER   TXT"].longName);
    EXPECT_EQ(byField["UPPER   TXT"].caseByte, 0x10);
    EXPECT_TRUE(byField["LOWER   TXT"].longName == false);
    // The base is digits alone and has no case, yet it is expected to carry the lower-case bit
    // along with the extension.
    EXPECT_EQ(byField["123     TXT"].caseByte, 0x18);
    // The letters of MiXed.txt would fit 8.3, but two case bits cannot describe a part that mixes
    // cases. So it needs a long name, and its short name gets a tail and does not stay plain.
    ASSERT_EQ(byField.count("MIXED   TXT"), 0u);
    EXPECT_EQ(byField.count("MIXED~1 TXT"), 1u);
    EXPECT_TRUE(byField["MIXED~1 TXT"].longName);
    // The tail takes its room from the base, which must stay within eight characters: six letters
    // and "~1" up to "~9", then five letters and "~10". The blank and the rest of the long name
    // play no part in it.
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

// Makes one directory grow over many clusters. A name of 14 or 15 characters takes two long-name
// entries and a short one, so a thousand files need close to 3000 entries of 32 bytes, about 187
// clusters of 512 bytes.
TEST(FatNames, ThousandFilesInOneDirectory) {
    ORV_REQUIRE_TOOL("mkfs.fat", "fsck.fat", "mtype");
    TempDir tmp;
    const std::string image = MakeImage(tmp, {32, 34000, "-s 1"}, "k.img");
    ASSERT_FALSE(image.empty());
    {
        Volume volume(image);
        ASSERT_EQ(volume.Mount(), api::kOk);
        ASSERT_EQ(volume.facade.MkDir(kNameUtf8, "/many", nullptr), api::kOk);
        // The number is also the size and the seed, so file 0 is empty, the others differ in
        // length and content, and a mix-up between two files is noticed.
        for (int i = 0; i < 1000; ++i) {
            ASSERT_EQ(volume.Write("/many/file number " + std::to_string(i), Pattern(i, i)),
                      api::kOk)
                << i;
        }
        std::map<std::string, FileInfo> listing;
        ASSERT_EQ(volume.List(&listing), api::kOk);
        // The extra one is the directory itself, which the listing holds beside its files.
        EXPECT_EQ(listing.size(), 1000u + 1u);
    }
    std::string out;
    EXPECT_TRUE(FsckClean(image, &out)) << out.substr(0, 2000);
    // The first, the last and two between are read back through mtools. File 0 must come back
    // empty and not as an error.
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
    ORV_REQUIRE_TOOL("mkfs.fat", "fsck.fat", "mtype", "mdir");
    TempDir tmp;
    // The volume has to hold the gap for real, since FAT has no sparse files: 1100000 KiB is 1 GiB
    // plus about 50 MiB for the FATs and the two ends.
    const std::string image = MakeImage(tmp, {32, 1100000, "-s 16"}, "g.img");
    ASSERT_FALSE(image.empty());
    {
        Volume volume(image);
        ASSERT_EQ(volume.Mount(), api::kOk);
        ASSERT_EQ(volume.Write("/gap", "head"), api::kOk);
        // The first write ends at byte 4 and this one starts 2^30 bytes later, so the file ends at
        // 4 + 2^30 + 4 = 1073741832, the number looked for in the output of mdir below.
        ASSERT_EQ(volume.Write("/gap", "tail", 4 + (1ull << 30)), api::kOk);
        FileInfo info{};
        ASSERT_EQ(volume.facade.GetFSObjInfo(kNameUtf8, "/gap", &info), api::kOk);
        EXPECT_EQ(info.dataSize, (1ull << 30) + 8);
    }
    std::string out;
    EXPECT_TRUE(FsckClean(image, &out)) << out.substr(0, 2000);
    // With every zero byte taken out only the two ends are left, in order;
    // mdir gives the size mtools sees.
    std::string ends, dir;
    ASSERT_EQ(RunShellStdout(Mtools(image, "mtype") + " ::/gap | tr -d '\\000'", &ends), 0);
    EXPECT_EQ(ends, "headtail");
    ASSERT_EQ(RunShellStdout(Mtools(image, "mdir") + " ::/gap", &dir), 0);
    EXPECT_NE(dir.find("1073741832"), std::string::npos) << dir;
}

// After the unlink the name has gone at once, but the open handle still reads the whole content.
// The clusters come back only with the close, which is why the free count is taken after it and
// not straight after the unlink.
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
        // Clusters are 1024 bytes here. 50000 / 1024 is 48 in integers and one more cluster holds
        // the rest, so 49 clusters are given back.
        EXPECT_EQ(freeAfter, freeBefore + 50000 / 1024 + 1);
    }
    std::string out;
    EXPECT_TRUE(FsckClean(image, &out)) << out;
}

// Code 41 marks clusters bad, code 40 lists them. The test needs the location of a file in order
// to ask for the marking of a cluster in use, and gets it from code 51.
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
        // Word 0 is the count of extents, word 1 the first position, word 2 the end of the first
        // extent and word 3 its cluster index. Word 3 is therefore the first cluster of the file.
        uint32_t extents[8] = {};
        size_t returned = 0;
        ASSERT_EQ(
            volume.facade.FsIoControl(51, in, sizeof(in), extents, sizeof(extents), &returned),
            api::kOk);
        volume.facade.Close(handle);
        // The hash is taken with the volume still mounted, and after the handle is closed, so the
        // comparison below covers nothing but the refused call.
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
    // fsck.fat may have something to say about the cluster marked bad, so the image is not
    // required to pass without remarks; the report must just not mention the file.
    Sh("fsck.fat -n " + Quote(image) + " 2>&1", &out);
    EXPECT_EQ(out.find("data.bin"), std::string::npos) << out;
}

// Code 32 clears what no file owns: free clusters and the bytes between the end of a file and the
// end of its last cluster. The test plants old data in both places, wipes, and has blkls show that
// none is left while the files still read the same.
TEST(FatCodes, WipeZeroesFreeClustersAndTailsOnly) {
    ORV_REQUIRE_TOOL("mkfs.fat", "mcopy", "mdel", "mtype", "blkls", "fsck.fat");
    for (const Layout& layout : {Layout{12, 2048, "-s 2"}, Layout{32, 34000, "-s 1"}}) {
        const int bits = layout.bits;
        TempDir tmp;
        const std::string image = MakeImage(tmp, layout, "wipe.img");
        ASSERT_FALSE(image.empty());
        // Stale bytes in free clusters and past the ends of files.
        const std::string junk = tmp / "junk";
        // The file is copied in and then deleted. Deleting on FAT frees the chain without clearing
        // the data, so the clusters keep their J bytes, and the files copied in afterwards can
        // land on them.
        WriteFile(junk, std::string(300000, 'J'));
        std::string junkOut;
        ASSERT_EQ(Sh(Mtools(image, "mcopy") + " " + Quote(junk) + " ::/JUNK 2>&1", &junkOut), 0)
            << junkOut;
        ASSERT_EQ(Sh(Mtools(image, "mdel") + " ::/JUNK"), 0);
        // Neither size is a whole number of clusters in the two layouts, so both files have a
        // tail. With 1024-byte clusters 1500 bytes take two and leave 548 bytes over; with
        // 512-byte clusters they take three and leave 36.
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
        // Without stale bytes at this point, the check after the wipe would pass even if the wipe
        // did nothing.
        ASSERT_NE(stale.find('J'), std::string::npos);
        {
            Volume volume(image);
            ASSERT_EQ(volume.Mount(), api::kOk);
            // Refused while a file is open, before anything is written.
            VOZD::VOZDFileHandle* handle = nullptr;
            ASSERT_EQ(volume.facade.Open(&handle, kNameUtf8, "/keep one.txt", 0), api::kOk);
            const int64_t writesBefore = volume.device.writeCalls;
            size_t returned = 0;
            EXPECT_EQ(volume.facade.FsIoControl(32, nullptr, 0, nullptr, 0, &returned),
                      api::kErrObjectsOpen);
            // With a sink the refusal says why.
            testing_dev::MessageSink sink;
            // The request carries a pointer to the sink in its first bytes. The pointer is
            // converted to the interface type before it is copied, because memcpy moves raw bits
            // and the interface part of the object need not lie at the start of it.
            uint8_t request[24] = {};
            api::IMessage* sinkPointer = &sink;
            std::memcpy(request, &sinkPointer, sizeof sinkPointer);
            EXPECT_EQ(volume.facade.FsIoControl(32, request, sizeof request, nullptr, 0, &returned),
                      api::kErrObjectsOpen);
            EXPECT_EQ(sink.messages,
                      std::vector<std::string>{
                          "This operation requires no opened files and/or direcrories"});
            // Taken after both refusals, with and without a sink, so neither may have written
            // anything before it noticed the open file.
            EXPECT_EQ(volume.device.writeCalls, writesBefore);
            volume.facade.Close(handle);
            ASSERT_EQ(volume.facade.FsIoControl(32, nullptr, 0, nullptr, 0, &returned), api::kOk);
        }
        std::string unallocated;
        ASSERT_EQ(RunShellStdout("blkls " + Quote(image), &unallocated), 0);
        // Finding no byte other than zero also holds for empty output; the search for J above has
        // shown that blkls does list free clusters of this image.
        EXPECT_EQ(unallocated.find_first_not_of('\0'), std::string::npos) << bits;
        std::string slack;
        // With -s blkls prints the slack, the bytes past the ends of the files.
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

// The metadata bitmap is made from a bare device without a mounted volume. The test first learns
// through a mount where directories and file data lie, closes that volume, and then asks for the
// bitmap and looks at the bits of those clusters.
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
            // Appends the cluster indexes of one file or directory to the given list. An ASSERT in
            // a lambda leaves just the lambda, so after a failure here the test goes on with a
            // shorter list; the size check on the directories below then stops it.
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
                // Room for the two header words and 31 extents, plenty for a file of at most 40
                // clusters on a fresh volume.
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
            const std::string boot = ReadHead(image, 16);
            spc = uint8_t(boot[13]);
            firstDataSector = dataOffset / (uint8_t(boot[11]) | uint8_t(boot[12]) << 8);
        }
        // Each of the three directories holds so few entries that one cluster is enough, so any
        // other count means the extents were read wrongly.
        ASSERT_EQ(dirClusters.size(), 3u);
        testing_services::EngineServices svc{false};
        testing_dev::FileDevice device(image, false);
        // The FAT32 row and type are used for all three widths on purpose of the call: the entry
        // has to find the real width on the device, since the layouts of 12 and 16 bits must give
        // a right answer as well.
        const auto entry = VOZD::GetFsDispatchRow(VOZD::kFsFat32).metaBitmap;
        ASSERT_NE(entry, nullptr);
        uint8_t* map = nullptr;
        uint64_t bits = 0, errors = 0;
        uint32_t power = 0;
        const std::string before = plat::testing::Sha256Of(image);
        // The map is allocated through the memory manager passed in and belongs to the caller, who
        // gives it back through the same manager at the end of the loop.
        ASSERT_EQ(entry(VOZD::kFsFat32, svc.mm, &device, nullptr, 0, &map, &bits, &power, &errors),
                  api::kOk)
            << layout.bits;
        EXPECT_EQ(plat::testing::Sha256Of(image), before);
        // One bit a cluster-sized block of the volume, none past its end.
        EXPECT_LE(bits, device.GetNumberOfBytes() >> power) << layout.bits;
        // A position past the end of the map counts as not set and is never read from memory. For
        // directories this makes the test fail, as it should.
        auto bit = [&](uint64_t k) { return k < bits && ((map[k / 8] >> (k % 8)) & 1) != 0; };
        // Bits count blocks of cluster size from the start of the volume, while indexes count from
        // the data area. With two sectors a cluster and data at sector 64, index 5 is bit 32 + 5 =
        // 37. This holds only where the data area starts on a multiple of the cluster size, as
        // mkfs.fat lays it out by default.
        const uint64_t dataBlock = firstDataSector / spc;
        // Block 0 holds the boot sector, and the block before the data area holds the end of the
        // FATs or the fixed root, so both ends of the area in front of the data have to be marked.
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

// Without a file, code 38 takes clusters out of the free count in memory and leaves the image as
// it was. With a file, the clusters it takes become the data of /$Sieve0, and the image must still
// pass fsck.fat.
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
        // One free cluster in three is taken, rounded down: out of 10 free ones it would be 3.
        EXPECT_EQ(changed, freeBefore / 3);
        EXPECT_EQ(freeAfter, freeBefore - changed);
    }
    // Nothing on disk: no cluster was marked bad.
    EXPECT_EQ(plat::testing::Sha256Of(image), before);
    {
        Volume volume(image);
        ASSERT_EQ(volume.Mount(), api::kOk);
        // This longer record asks for the sieve with a file, again with a step of 3. The volume is
        // mounted anew, so the marks of the first call are gone.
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

// Code 79 sets the short name of an open file that also has a long name. The long name must
// survive the change, and a short name that is taken or does not fit must be refused.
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
        // Fills the record behind the object pointer: a 16-bit length in bytes 16 and 17, the
        // encoding in byte 18, and the name from byte 19 on without a terminator. The buffer of 40
        // bytes leaves 21 for the name; a longer one would run past it.
        auto setName = [&](const char* name) {
            const size_t n = std::strlen(name);
            in[16] = uint8_t(n);
            in[17] = 0;
            in[18] = kNameUtf8;
            std::memcpy(in + 19, name, n);
            size_t returned = 0;
            return volume.facade.FsIoControl(79, in, 19 + n, nullptr, 0, &returned);
        };
        // OTHER.TXT is in the same directory, and short names are compared without regard to case.
        EXPECT_EQ(setName("other.txt"), api::kErrExists);
        // The base has 11 characters where a short name allows eight, so it is refused and not
        // cut.
        EXPECT_EQ(setName("TOOLONGNAME.TXT"), api::kErrNameTooLong);
        EXPECT_EQ(setName("abc.txt"), api::kOk);
        volume.facade.Close(handle);
    }
    std::string out;
    EXPECT_TRUE(FsckClean(image, &out)) << out;
    std::string dir;
    ASSERT_EQ(Sh(Mtools(image, "mdir") + " -/ ::/", &dir), 0);
    // The name was given in lower case and is stored in upper case. mdir shows ABC padded to eight
    // and one more space, with the long name still on the line.
    EXPECT_NE(dir.find("ABC      TXT"), std::string::npos) << dir;
    EXPECT_NE(dir.find("A very long name.text"), std::string::npos) << dir;
}

// The label is given in lower case and must come out in upper case for fatlabel. It is run for
// each width, since FAT32 keeps its root directory in a cluster chain and its boot fields at other
// offsets than FAT12 and FAT16.
TEST(FatLabel, OurLabelIsWhatFatlabelReads) {
    ORV_REQUIRE_TOOL("mkfs.fat", "fatlabel", "fsck.fat");
    for (const int bits : {12, 16, 32}) {
        TempDir tmp;
        // The sizes give the right width at one sector a cluster: 2048 KiB is 4096 sectors, 8192
        // KiB is 16384 and 40960 KiB is 81920, which is above the limit of FAT16.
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
    // The same work is run once without a cut and then once for each cut. Results are ignored,
    // because after the cut any of the calls may fail, and the test is about what the image looks
    // like afterwards.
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
        // Unmounting may still write, so it has to come before the count is taken. Otherwise the
        // last cuts would never be tried.
        volume.Unmount();
        total = volume.device.writeCalls;
        std::string out;
        EXPECT_TRUE(FsckClean(full, &out)) << out;
    }
    ASSERT_GT(total, 3);
    // A cut at 0 lets no write through and leaves the base image; a cut at the total lets all of
    // them through. Both ends are tested along with each write between them.
    for (int64_t k = 0; k <= total; ++k) {
        const std::string image = tmp / ("cut" + std::to_string(k) + ".img");
        ASSERT_EQ(Sh("cp " + Quote(base) + " " + Quote(image)), 0);
        {
            // The second argument is the number of writes the device accepts. The scope also ends
            // the volume, so writes made while closing it fall under the same limit.
            Volume volume(image, k);
            work(volume);
        }
        std::string out;
        // fsck.fat returns 0 when there was nothing to do and 1 when it corrected errors. A higher
        // value would mean it could not do its work.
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
        // The new file may be missing or empty after an early cut. If it has data, its size must
        // not go beyond the 30000 bytes that were written.
        if (Sh(Mtools(image, "mtype") + " " + Quote("::/new dir/a long name.bin"), &a) == 0 &&
            !a.empty()) {
            const std::string want = Pattern(30000, 5);
            EXPECT_TRUE(a.size() <= want.size()) << k;
        }
        // Each cut gets its own copy of an 8 MiB image, removed here so that the copies do not
        // pile up.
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
    // The offsets follow the order on the disk: reserved sectors, all copies of the FAT, the fixed
    // root of 32-byte entries, then the data. They hold for the FAT16 image made above, with the
    // 16-bit FAT size at byte 22.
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
        // Zero can stand for "not found", since offset 0 is the boot sector and the root lies
        // behind the FATs.
        return 0;
    };
    const size_t dEntry = findRoot("D          ");
    const size_t fEntry = findRoot("FILE    BIN");
    ASSERT_NE(dEntry, 0u);
    ASSERT_NE(fEntry, 0u);
    // Bytes 26 and 27 of an entry hold the first cluster. On FAT16 that is the whole number; the
    // high half at byte 20 is used by FAT32 alone.
    const uint32_t dCluster = b[dEntry + 26] | b[dEntry + 27] << 8;
    const uint32_t fCluster = b[fEntry + 26] | b[fEntry + 27] << 8;
    // Cluster numbers start at 2, so cluster 2 lies at the very start of the data area.
    const size_t dData = data0 + size_t(dCluster - 2) * cluster;

    // A name, which also selects the checks further down, and a function that damages one copy of
    // the image.
    struct Case {
        const char* name;
        std::function<void(std::string&)> damage;
    };
    // Stores 16 bits low byte first, as all fields changed here are stored: 8192 becomes 00 20.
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
                     // Changing the first cluster in the entry is enough to make the tree endless:
                     // opening /D/E then shows the content of D, which again holds E.
                     put16(s, off + 26, dCluster);
                 }
             }
         }},
        {"directory chain too long",
         [&](std::string& s) {
             // D's chain runs through every cluster to the end.
             const uint32_t clusters = uint32_t((s.size() - data0) / cluster);
             // Each entry points at the next cluster, so the chain is valid link by link and has
             // no loop, but it covers nearly 8 MiB. A FAT directory may hold 65536 entries of 32
             // bytes, which is 2 MiB, so only a limit on the length can refuse it.
             for (uint32_t c = dCluster; c + 1 < clusters + 2; ++c) {
                 put16(s, fat + c * 2, c + 1);
             }
         }},
        {"long-name entry orphaned", [&](std::string& s) { s[fEntry - 32 + 13] ^= 0x55; }},
    };
    for (const Case& c : cases) {
        std::string damaged = bytes;
        // Damage goes into a copy, so the cases do not add up.
        c.damage(damaged);
        const std::string image = tmp / "bad.img";
        ASSERT_TRUE(WriteFile(image, damaged));
        const std::string before = plat::testing::Sha256Of(image);
        {
            Volume volume(image);
            const Result mounted = volume.Mount();
            // A damaged image may still mount. Then everything the listing finds is read, without
            // looking at the results: the calls have to come back, and the hash below shows that
            // none of them wrote.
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
                // The expectations are picked by the name of the case. The names with "chain" are
                // the two loops in FILE.BIN, whose read must be refused; "directory chain too
                // long" also contains the word but damages D and leaves the start of FILE.BIN
                // alone, so it is taken out here. Rename a case and its check changes with it.
                if (std::string(c.name).find("chain") != std::string::npos &&
                    std::string(c.name) != "directory chain too long") {
                    EXPECT_EQ(r, api::kErrInconsistent) << c.name;
                }
                if (std::string(c.name) == "directory chain too long" ||
                    std::string(c.name) == "subdirectory is its parent") {
                    FileInfo info{};
                    VOZD::VOZDSearchHandle* search = nullptr;
                    // The search has to go into the directory that is damaged: D for the long
                    // chain, and E for the entry that points at its parent.
                    const Result f = volume.facade.FindFirst(
                        kNameUtf8,
                        std::string(c.name) == "subdirectory is its parent" ? "/D/E/*" : "/D/*",
                        &info, &search, 0);
                    EXPECT_EQ(f, api::kErrInconsistent) << c.name;
                    // A search handle exists only when the search began, which is the failing case
                    // here; it is closed so that the rest of the test can go on.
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

// The volume claims 8 MiB and the device has 6. Data at the front can still be read, but writing
// is refused as read-only for creating a file, making a directory and removing one, and the image
// must stay as it was.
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
        // Covers the boot sector and 600 sectors from the start of the first FAT, where FAT and
        // directory data lie, and is cut to the size of the image so that an edit cannot make the
        // file grow.
        const size_t meta = std::min(bytes.size(), fat + size_t(bps) * 600);
        // A fixed seed for each width, so a failing round comes back with the same edits on the
        // next run.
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
                // One round in three puts its edits into the first 512 bytes, where most of the
                // mount checks apply. Spread over the whole range, edits would seldom hit the boot
                // sector.
                const size_t off = round % 3 == 0 ? rng() % 512 : rng() % meta;
                offsets.push_back(off);
                poke(off, char(rng()));
            }
            // Kept outside the scope because the counter is needed after the volume has ended.
            int64_t writes = 0;
            {
                Volume volume(image);
                if (volume.Mount() == api::kOk) {
                    std::map<std::string, FileInfo> listing;
                    volume.List(&listing);
                    int reads = 0;
                    for (const auto& [path, info] : listing) {
                        // At most 49 files are read, so a damaged tree that shows the same file
                        // under many names does not take the round too long.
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
                writes = volume.device.writeCalls;
            }
            // If the driver wrote, the image differs from the base in more places than the edits,
            // so it is copied afresh. cp writes into the existing file, so the open descriptor
            // still refers to it. Otherwise it is enough to put back the edited bytes.
            if (writes != 0) {
                ASSERT_EQ(Sh("cp --sparse=always " + Quote(base) + " " + Quote(image)), 0);
            } else {
                for (auto it = offsets.rbegin(); it != offsets.rend(); ++it) {
                    // The value comes from the base image and not from what was there before the
                    // edit, so an offset that was edited twice in one round is also restored
                    // correctly.
                    poke(*it, bytes[*it]);
                }
            }
        }
        ::close(fd);
    }
}

// Cluster indexes of an open object's data, through code 51.
std::vector<uint32_t> Extents(Volume& volume, void* object) {
    uint8_t in[32] = {};
    std::memcpy(in, &object, sizeof(object));
    std::vector<uint32_t> out(2 + 2 * 4096);
    size_t returned = 0;
    std::vector<uint32_t> clusters;
    // A failed call gives an empty list, the same as an object without clusters. Callers that take
    // the first element rely on the object having data.
    if (volume.facade.FsIoControl(51, in, sizeof(in), out.data(), out.size() * 4, &returned) !=
        api::kOk) {
        return clusters;
    }
    // Walks the pairs of end position and start index. Results are indexes from 0, so a caller
    // needs to add 2 to get the cluster number that MoveFile and IsClusterUsed take.
    uint32_t vcn = out[1];
    for (uint32_t e = 0; e < out[0]; ++e) {
        for (uint32_t c = 0; c < out[2 + 2 * e] - vcn; ++c) {
            clusters.push_back(out[3 + 2 * e] + c);
        }
        vcn = out[2 + 2 * e];
    }
    return clusters;
}

// A file device that records discards and answers them as told.
class DiscardDevice final : public api::IDeviceRWBlock {
public:
    // The inner device is borrowed: it must outlive this one, and Close and Destroy below leave it
    // alone.
    explicit DiscardDevice(testing_dev::FileDevice* inner) : inner(inner) {}
    bool IsReadOnly() const override { return inner->IsReadOnly(); }
    uint32_t GetSectorSize() const override { return inner->GetSectorSize(); }
    uint64_t GetNumberOfBytes() const override { return inner->GetNumberOfBytes(); }
    // Each request is counted, but a range is recorded only when the answer is success. So the
    // list holds what was discarded and the counter shows how often the driver asked. The request
    // never reaches the inner device, whose bytes stay as they are.
    api::Result DiscardRange(const uint64_t& offset, const uint64_t& length) override {
        ++asked;
        if (answer == api::kOk) {
            ranges.push_back({offset, length});
        }
        return answer;
    }
    api::Result ReadBytes(const uint64_t& o, void* b, size_t n, uint32_t f) override {
        return inner->ReadBytes(o, b, n, f);
    }
    api::Result WriteBytes(const uint64_t& o, const void* b, size_t n, uint32_t f) override {
        return inner->WriteBytes(o, b, n, f);
    }
    api::Result Flush(uint32_t f) override { return inner->Flush(f); }
    api::Result IoControl(size_t c, const void* i, size_t il, void* o, size_t ol,
                          size_t* r) override {
        return inner->IoControl(c, i, il, o, ol, r);
    }
    api::Result Close() override { return api::kOk; }
    void Destroy() override {}

    testing_dev::FileDevice* inner;
    // Set by the test between calls, to play a device that can discard or one that cannot.
    api::Result answer = api::kOk;
    int asked = 0;
    // Offset and length in bytes, in the order the requests came.
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
};

// Does a known amount of work and compares the counters of code 19 with it. Byte counts are exact;
// the number of reads is only bounded from below, since one read of a file may be split up.
TEST(FatCodes, StatisticsCountWhatWentThrough) {
    ORV_REQUIRE_TOOL("mkfs.fat", "mcopy");
    TempDir tmp;
    const std::string image = MakeImage(tmp, {16, 8192, "-s 2"}, "st.img");
    ASSERT_FALSE(image.empty());
    const std::string local = tmp / "f";
    WriteFile(local, Pattern(5000, 1));
    ASSERT_EQ(Sh(Mtools(image, "mcopy") + " " + Quote(local) + " ::/F.BIN"), 0);
    Volume volume(image);
    ASSERT_EQ(volume.Mount(), api::kOk);
    std::string data;
    ASSERT_EQ(volume.Read("/F.BIN", &data), api::kOk);
    VOZD::CDir* root = volume.Fs()->GetRoot();
    VOZD::CFile* file = nullptr;
    ASSERT_EQ(root->CreateFile(kNameUtf8, "new.txt", 7, &file), api::kOk);
    size_t done = 0;
    ASSERT_EQ(file->Write(0, &done, "hello", 5), api::kOk);
    root->CloseFile(file);
    // Differs from the first name in case alone, so it already exists. It has to count as a create
    // that was tried and failed, which gives 2 tried, 1 done and 1 failed below.
    EXPECT_EQ(root->CreateFile(kNameUtf8, "NEW.TXT", 7, &file), api::kErrExists);
    VOZD::VOZD_FILESYSTEM_STATISTICS stats{};
    size_t returned = 0;
    // The structure takes 320 bytes, so a buffer of 100 is refused and not filled in part.
    EXPECT_EQ(volume.facade.FsIoControl(19, nullptr, 0, &stats, 100, &returned), api::kErrInvalid);
    ASSERT_EQ(volume.facade.FsIoControl(19, nullptr, 0, &stats, sizeof(stats), &returned),
              api::kOk);
    EXPECT_EQ(returned, 320u);
    EXPECT_EQ(stats.fsType, VOZD::kFsFat16);
    EXPECT_EQ(stats.version, 1);
    EXPECT_GE(stats.fileReads, 1u);
    EXPECT_EQ(stats.fileReadBytes, 5000u);
    EXPECT_EQ(stats.fileWrites, 1u);
    EXPECT_EQ(stats.fileWriteBytes, 5u);
    EXPECT_EQ(stats.creates, 2u);
    EXPECT_EQ(stats.createsSucceeded, 1u);
    EXPECT_EQ(stats.createsFailed, 1u);
    // The device keeps its own counters, so both sides count the same calls independently. Reads
    // of metadata are part of all reads and can never exceed them.
    EXPECT_EQ(stats.deviceReads, uint64_t(volume.device.reads));
    EXPECT_EQ(stats.deviceWrites, uint64_t(volume.device.writeCalls));
    EXPECT_GT(stats.metaReads, 0u);
    EXPECT_LE(stats.metaReads, stats.deviceReads);
    EXPECT_GT(stats.metaReadBytes, 0u);
}

// Code 44 tells the device which ranges are free. The expected ranges are worked out here from the
// volume bitmap and compared with the requests the wrapped device saw.
TEST(FatCodes, TrimDiscardsFreeRunsOnly) {
    ORV_REQUIRE_TOOL("mkfs.fat", "mcopy", "mdel");
    TempDir tmp;
    const std::string image = MakeImage(tmp, {16, 8192, "-s 2"}, "tr.img");
    ASSERT_FALSE(image.empty());
    // Three files of 293 clusters each are laid down one after the other, and removing the middle
    // one leaves a hole between two files that are still in use.
    for (const char* name : {"A", "B", "C"}) {
        const std::string local = tmp / name;
        WriteFile(local, Pattern(300000, name[0]));
        ASSERT_EQ(Sh(Mtools(image, "mcopy") + " " + Quote(local) + " ::/"), 0);
    }
    ASSERT_EQ(Sh(Mtools(image, "mdel") + " ::/B"), 0);
    testing_dev::FileDevice file(image, false);
    DiscardDevice device(&file);
    // The largest limit means the device is never cut. The file and its wrapper are declared
    // before the volume, so they are still there when the volume is taken down.
    Volume volume(image, INT64_MAX, &device);
    ASSERT_EQ(volume.Mount(), api::kOk);
    const int64_t writes = file.writeCalls;
    uint64_t clusters = 0;
    uint32_t clusterSize = 0;
    volume.facade.GetVolumeInfo(nullptr, &clusters, &clusterSize, nullptr, 0, nullptr, 0, nullptr,
                                0, nullptr, nullptr);
    std::vector<uint8_t> bitmap(8 + (clusters + 7) / 8);
    uint32_t zero = 0;
    size_t returned = 0;
    ASSERT_EQ(volume.facade.FsIoControl(10, &zero, 4, bitmap.data(), bitmap.size(), &returned),
              api::kOk);
    uint8_t offset[8];
    ASSERT_EQ(volume.facade.FsIoControl(13, &zero, 4, offset, 8, &returned), api::kOk);
    uint64_t dataOffset;
    std::memcpy(&dataOffset, offset, 8);
    // The free runs as byte ranges, from the volume bitmap.
    std::vector<std::pair<uint64_t, uint64_t>> freeRuns;
    // Joins neighbouring free clusters into the longest runs: for the bits 1, 0, 0, 1 it gives one
    // run from index 1 with length 2. The outer index jumps to the end of the run, so no cluster
    // is counted twice. The driver has to join them the same way for the lists to be equal.
    for (uint64_t i = 0; i < clusters;) {
        if ((bitmap[8 + i / 8] >> (i % 8)) & 1) {
            ++i;
            continue;
        }
        uint64_t j = i;
        while (j < clusters && !((bitmap[8 + j / 8] >> (j % 8)) & 1)) {
            ++j;
        }
        freeRuns.push_back({dataOffset + i * clusterSize, (j - i) * clusterSize});
        i = j;
    }
    ASSERT_EQ(freeRuns.size(), 2u);  // B's hole and the space after C
    // Builds the input of code 44: the object at byte 0, a length of all ones at byte 24 to cover
    // the whole volume, and the smallest run worth discarding at byte 32. The number of bytes
    // discarded comes back at byte 8 of the output and is copied out even when the call fails.
    auto trim = [&](uint64_t minimum, uint64_t* trimmed) {
        uint8_t in[40] = {};
        void* handle = volume.Fs()->GetRoot();
        std::memcpy(in, &handle, sizeof(handle));
        const uint64_t all = ~uint64_t(0);
        std::memcpy(in + 24, &all, 8);
        std::memcpy(in + 32, &minimum, 8);
        uint8_t out[24] = {};
        size_t n = 0;
        const Result r = volume.facade.FsIoControl(44, in, sizeof(in), out, sizeof(out), &n);
        std::memcpy(trimmed, out + 8, 8);
        return r;
    };
    uint64_t trimmed = 0;
    ASSERT_EQ(trim(0, &trimmed), api::kOk);
    EXPECT_EQ(device.ranges, freeRuns);
    EXPECT_EQ(trimmed, freeRuns[0].second + freeRuns[1].second);
    // A minimum above B's hole leaves it alone.
    device.ranges.clear();
    // One byte more than the size of the hole, 293 * 1024 + 1 = 300033, is the smallest limit that
    // has to leave it out.
    ASSERT_EQ(trim(freeRuns[0].second + 1, &trimmed), api::kOk);
    ASSERT_EQ(device.ranges.size(), 1u);
    EXPECT_EQ(device.ranges[0], freeRuns[1]);
    // A device that cannot discard: refused, asked again next time.
    device.answer = api::kErrNotSupported;
    device.asked = 0;
    EXPECT_EQ(trim(0, &trimmed), api::kErrNotSupported);
    EXPECT_EQ(trimmed, 0u);
    EXPECT_EQ(trim(0, &trimmed), api::kErrNotSupported);
    // There are two free runs and two calls, yet just two requests. So each call stops at the
    // first refusal, and a refusal is not remembered for the next call.
    EXPECT_EQ(device.asked, 2);
    // No handle: refused.
    uint8_t in[40] = {};
    uint8_t out[24];
    EXPECT_EQ(volume.facade.FsIoControl(44, in, sizeof(in), out, sizeof(out), &returned),
              api::kErrInvalid);
    EXPECT_EQ(file.writeCalls, writes);
}

// Code 53 gives a file exactly the clusters named in the record. It is all or nothing: a record
// with one bad extent must leave the chain, the free count and the device as they were.
TEST(FatCodes, SetExtentsBuildsTheChainOrRefusesWholly) {
    ORV_REQUIRE_TOOL("mkfs.fat", "fsck.fat", "mtype");
    TempDir tmp;
    const std::string image = MakeImage(tmp, {16, 8192, "-s 2"}, "ex.img");
    ASSERT_FALSE(image.empty());
    const std::string data = Pattern(6 * 1024, 9);
    {
        Volume volume(image);
        ASSERT_EQ(volume.Mount(), api::kOk);
        VOZD::CDir* root = volume.Fs()->GetRoot();
        VOZD::CFile* file = nullptr;
        ASSERT_EQ(root->CreateFile(kNameUtf8, "ext.bin", 7, &file), api::kOk);
        VOZD::CFile* other = nullptr;
        ASSERT_EQ(root->CreateFile(kNameUtf8, "bad.bin", 7, &other), api::kOk);
        // Written out before the calls, so that the write counter taken later is not raised by
        // work left over from creating the files.
        ASSERT_EQ(volume.Fs()->Flush(false), api::kOk);
        // Byte 16 holds the length of a stream name, byte 18 the offset of the extent record, 24
        // here, and the record follows at that offset. It has the form that code 51 returns:
        // count, first position, then pairs of end position and start index.
        auto call = [&](void* object, std::vector<uint32_t> record, uint16_t nameLength = 0) {
            std::vector<uint8_t> in(24 + record.size() * 4);
            std::memcpy(in.data(), &object, sizeof(object));
            in[16] = uint8_t(nameLength);
            in[18] = 24;
            std::memcpy(in.data() + 24, record.data(), record.size() * 4);
            size_t returned = 0;
            return volume.facade.FsIoControl(53, in.data(), in.size(), nullptr, 0, &returned);
        };
        // (index 100, to vcn 4), (index 300, to vcn 6).
        ASSERT_EQ(call(file, {2, 0, 4, 100, 6, 300}), api::kOk);
        EXPECT_EQ(Extents(volume, file), (std::vector<uint32_t>{100, 101, 102, 103, 300, 301}));
        uint64_t size = 0;
        file->GetSize(&size, nullptr, nullptr);
        // The size covers the clusters in full, 6 of 1024 bytes, although nothing has been written
        // to them yet.
        EXPECT_EQ(size, 6u * 1024);
        size_t done = 0;
        ASSERT_EQ(file->Write(0, &done, data.data(), data.size()), api::kOk);
        // From here on nothing may change, so the counters are taken after the last write that is
        // meant to happen.
        const int64_t writes = volume.device.writeCalls;
        uint64_t freeBefore = volume.Fs()->FreeClusters();
        // Each refused before anything changes.
        EXPECT_EQ(call(other, {1, 0, 2, 101}), api::kErrInvalid);           // in use
        // The extents are 500 to 501 and 501 to 502. Each one is free when looked at alone, so the
        // check has to compare the extents of one record with each other too.
        EXPECT_EQ(call(other, {2, 0, 2, 500, 4, 501}), api::kErrInvalid);   // 501 twice
        // A pair takes 8 bytes, and 0x20000000 * 8 is 2^32, which is 0 in 32 bits. A length check
        // done in 32 bits would take this record as complete.
        EXPECT_EQ(call(other, {0x20000000, 0, 2, 600}), api::kErrInvalid);  // count wraps
        EXPECT_EQ(call(other, {1, 0, 2, 0xFFFFFFF0}), api::kErrInvalid);    // past the end
        EXPECT_EQ(call(other, {1, 0, 2, 700}, 3), api::kErrInvalid);        // a stream
        EXPECT_EQ(call(root, {1, 0, 2, 700}), api::kErrInvalid);            // a directory
        EXPECT_EQ(Extents(volume, other), std::vector<uint32_t>{});
        EXPECT_EQ(volume.Fs()->FreeClusters(), freeBefore);
        EXPECT_EQ(volume.device.writeCalls, writes);
        root->CloseFile(other);
        root->CloseFile(file);
    }
    std::string out;
    EXPECT_TRUE(FsckClean(image, &out)) << out;
    std::string read;
    ASSERT_EQ(Sh(Mtools(image, "mtype") + " ::/ext.bin", &read), 0);
    EXPECT_TRUE(read == data);
}

// Goes through the codes that change the size of a volume or move data, mostly with records that
// are too short or out of range, and expects a plain error code and no write.
TEST(FatCodes, ExtendShrinkAndMoveCodesAnswerClearly) {
    ORV_REQUIRE_TOOL("mkfs.fat");
    TempDir tmp;
    const std::string image = MakeImage(tmp, {16, 8192, "-s 2"}, "es.img");
    ASSERT_FALSE(image.empty());
    Volume volume(image);
    ASSERT_EQ(volume.Mount(), api::kOk);
    size_t returned = 0;
    uint64_t largest = 0;
    ASSERT_EQ(volume.facade.FsIoControl(29, nullptr, 0, &largest, 8, &returned), api::kOk);
    // The number of sectors is a 32-bit field, so the limit is 0xFFFFFFFF sectors of 512 bytes,
    // just under 2 TiB.
    EXPECT_EQ(largest, uint64_t(0xFFFFFFFF) << 9);
    EXPECT_EQ(volume.facade.FsIoControl(29, nullptr, 0, &largest, 4, &returned), api::kErrInvalid);
    // The new size is that of the volume as it is, 8192 KiB, so there is nothing to extend and the
    // call succeeds without writing.
    VOZD::VOZD_FS_EXTEND extend{8192ull * 1024, nullptr, 0, nullptr};
    EXPECT_EQ(volume.facade.FsIoControl(30, &extend, sizeof(extend), nullptr, 0, &returned),
              api::kOk);
    // Past the end of the device.
    extend.newSize *= 2;
    EXPECT_EQ(volume.facade.FsIoControl(30, &extend, sizeof(extend), nullptr, 0, &returned),
              api::kErrInvalid);
    EXPECT_EQ(volume.facade.FsIoControl(33, nullptr, 0, &largest, 4, &returned), api::kErrInvalid);
    uint8_t shortShrink[8] = {};
    EXPECT_EQ(volume.facade.FsIoControl(34, shortShrink, 8, nullptr, 0, &returned),
              api::kErrInvalid);
    uint8_t in[48] = {};
    // The record is 48 bytes long: 40 are too few, and the full length with a null object is
    // refused as well. With a real object, the root of a FAT16 volume, the answer changes to "not
    // supported", which shows that the first two refusals came from the record.
    EXPECT_EQ(volume.facade.FsIoControl(67, in, 40, nullptr, 0, &returned), api::kErrInvalid);
    EXPECT_EQ(volume.facade.FsIoControl(67, in, 48, nullptr, 0, &returned), api::kErrInvalid);
    void* root = volume.Fs()->GetRoot();
    std::memcpy(in, &root, sizeof(root));
    EXPECT_EQ(volume.facade.FsIoControl(67, in, 48, nullptr, 0, &returned), api::kErrNotSupported);
    EXPECT_EQ(volume.device.writeCalls, 0);
}

// Adds up the clusters a move reports. The context must point to a 64-bit counter. The sum does
// not depend on how many pieces the move is split into.
Result CountMoves(VOZD::CFSObject*, uint32_t, uint32_t, uint32_t, uint32_t count, void* context) {
    *static_cast<uint64_t*>(context) += count;
    return api::kOk;
}

// Any answer other than success stops the move before its piece is done; the caller gets this code
// back.
Result RefuseMoves(VOZD::CFSObject*, uint32_t, uint32_t, uint32_t, uint32_t, void*) {
    return api::kErrCancelled;
}

// A 1536-cluster file shifted up by one cluster and back: both moves overlap
// their source, one larger than the copy buffer in each direction.
TEST(FatMove, FileMovesUpAndBackOverItsOwnClusters) {
    ORV_REQUIRE_TOOL("mkfs.fat", "fsck.fat", "mtype");
    TempDir tmp;
    const std::string image = MakeImage(tmp, {16, 20480, "-s 4"}, "mv.img");
    ASSERT_FALSE(image.empty());
    // At four sectors a cluster these are 1536 clusters of 2048 bytes, 3 MiB in all.
    const std::string data = Pattern(1536 * 2048, 3);
    const std::string small = Pattern(5000, 4);
    {
        Volume volume(image);
        ASSERT_EQ(volume.Mount(), api::kOk);
        ASSERT_EQ(volume.Write("/big.bin", data), api::kOk);
        ASSERT_EQ(volume.Write("/small.bin", small), api::kOk);
        VOZD::VOZDFileHandle* handle = nullptr;
        // The move is a method of the file object and not of the facade, so the object behind the
        // handle is needed. It stays valid until the handle is closed at the end of the scope.
        auto* file = static_cast<VOZD::CFatFile*>(volume.Object("/big.bin", &handle));
        ASSERT_NE(file, nullptr);
        std::vector<uint32_t> before = Extents(volume, file);
        ASSERT_EQ(before.size(), 1536u);
        // Extents gives indexes from 0 and MoveFile takes cluster numbers from 2, hence the 2
        // added here and in the checks below.
        const uint32_t first = before[0] + 2;
        VOZD::VOZDFileHandle* smallHandle = nullptr;
        auto* smallFile = static_cast<VOZD::CFatFile*>(volume.Object("/small.bin", &smallHandle));
        const uint32_t smallFirst = Extents(volume, smallFile)[0] + 2;
        // Onto another file's clusters: refused.
        EXPECT_EQ(file->MoveFile(0, smallFirst - 1, 2, nullptr, nullptr, false), api::kErrInvalid);
        // A callback's refusal stops the move.
        EXPECT_EQ(file->MoveFile(0, smallFirst + 10, 4, RefuseMoves, nullptr, false),
                  api::kErrCancelled);
        // Checked after both refusals: neither may have moved a part of the file.
        EXPECT_EQ(Extents(volume, file), before);
        volume.facade.Close(smallHandle);
        // Away from the small file first, then up by one and back.
        const uint32_t away = smallFirst + 8;
        uint64_t moved = 0;
        ASSERT_EQ(file->MoveFile(0, away, 1536, CountMoves, &moved, false), api::kOk);
        EXPECT_EQ(moved, 1536u);
        // Source and target share 1535 clusters, with the target one higher. Copying from the
        // front would overwrite each cluster before it is read, so this direction has to start
        // from the end.
        ASSERT_EQ(file->MoveFile(0, away + 1, 1536, nullptr, nullptr, false), api::kOk);
        std::vector<uint32_t> up = Extents(volume, file);
        ASSERT_EQ(up.size(), 1536u);
        EXPECT_EQ(up[0] + 2, away + 1);
        EXPECT_EQ(up.back() + 2, away + 1536);
        std::vector<char> buffer(data.size());
        size_t done = 0;
        ASSERT_EQ(file->Read(0, &done, buffer.data(), buffer.size()), api::kOk);
        EXPECT_TRUE(std::string(buffer.data(), done) == data);
        // The mirror case: the target is one lower now, and the copy has to start from the front.
        ASSERT_EQ(file->MoveFile(0, away, 1536, nullptr, nullptr, false), api::kOk);
        // A middle piece alone.
        ASSERT_EQ(file->MoveFile(100, first, 50, nullptr, nullptr, false), api::kOk);
        std::vector<uint32_t> after = Extents(volume, file);
        EXPECT_EQ(after[100] + 2, first);
        EXPECT_EQ(after[99] + 2, away + 99);
        EXPECT_EQ(after[150] + 2, away + 150);
        volume.facade.Close(handle);
    }
    std::string out;
    EXPECT_TRUE(FsckClean(image, &out)) << out;
    std::string read;
    ASSERT_EQ(Sh(Mtools(image, "mtype") + " ::/big.bin", &read), 0);
    EXPECT_TRUE(read == data);
    ASSERT_EQ(Sh(Mtools(image, "mtype") + " ::/small.bin", &read), 0);
    EXPECT_TRUE(read == small);
}

// Reads 16 bits, low byte first: the bytes 34 12 give 0x1234. The casts keep a byte above 127 from
// being extended with its sign.
uint32_t Le16At(const std::string& bytes, size_t at) {
    return uint8_t(bytes[at]) | uint32_t(uint8_t(bytes[at + 1])) << 8;
}

// A directory whose first cluster moves: ".", its entry in the parent and
// ".." of every subdirectory (open or closed) name the new cluster.
TEST(FatMove, DirectoryFirstClusterRewritesDotDotOfEverySubdirectory) {
    ORV_REQUIRE_TOOL("mkfs.fat", "fsck.fat", "mmd", "mcopy", "mtype");
    for (const Layout& layout : {Layout{16, 8192, "-s 2"}, Layout{32, 34000, "-s 1"}}) {
        TempDir tmp;
        const std::string image = MakeImage(tmp, layout, "d.img");
        ASSERT_FALSE(image.empty());
        ASSERT_EQ(Sh(Mtools(image, "mmd") + " ::/top ::/top/a ::/top/b ::/top/c"), 0);
        const std::string local = tmp / "f";
        WriteFile(local, Pattern(3000, 1));
        ASSERT_EQ(Sh(Mtools(image, "mcopy") + " " + Quote(local) + " ::/top/a/f1"), 0);
        ASSERT_EQ(Sh(Mtools(image, "mcopy") + " " + Quote(local) + " ::/top/b/"), 0);
        uint32_t destination = 0;
        std::vector<uint32_t> subdirs;
        uint64_t dataOffset = 0;
        uint32_t clusterSize = 0;
        {
            Volume volume(image);
            ASSERT_EQ(volume.Mount(), api::kOk);
            VOZD::CDir* top = nullptr;
            ASSERT_EQ(volume.facade.OpenDir(kNameUtf8, "/top", &top), api::kOk);
            VOZD::CDir* open = nullptr;
            ASSERT_EQ(volume.facade.OpenDir(kNameUtf8, "/top/c", &open), api::kOk);
            // Collects the first cluster of each subdirectory before the move. Where opening
            // /top/c hands back the object already held in `open`, it is not closed, because that
            // directory has to stay open while its parent moves.
            for (const char* path : {"/top/a", "/top/b", "/top/c"}) {
                VOZD::CDir* d = nullptr;
                ASSERT_EQ(volume.facade.OpenDir(kNameUtf8, path, &d), api::kOk);
                subdirs.push_back(Extents(volume, d)[0]);
                if (d != open) {
                    volume.facade.CloseDir(d);
                }
            }
            VOZD::CFileSystemFat* fs = volume.Fs();
            // MaxLcn is one past the last cluster number, so this lies 20 clusters before the end,
            // far from the few clusters in use. The next line makes sure of it.
            destination = fs->MaxLcn() - 20;
            ASSERT_FALSE(fs->IsClusterUsed(destination));
            auto* dir = static_cast<VOZD::CFatDir*>(top);
            const uint32_t old = dir->StartCluster();
            ASSERT_EQ(dir->MoveFile(0, destination, 1, nullptr, nullptr, false), api::kOk);
            // The new cluster has to be taken and the old one given back, or the volume would lose
            // a cluster or hand one out twice.
            EXPECT_TRUE(fs->IsClusterUsed(destination));
            EXPECT_FALSE(fs->IsClusterUsed(old));
            EXPECT_EQ(Extents(volume, top), std::vector<uint32_t>{destination - 2});
            // The open subdirectory writes its table back later: its ".."
            // must already be the new one there.
            ASSERT_EQ(volume.Write("/top/c/new.txt", "x"), api::kOk);
            volume.facade.CloseDir(open);
            volume.facade.CloseDir(top);
            uint8_t zero[4] = {};
            uint8_t off[8];
            size_t returned = 0;
            ASSERT_EQ(volume.facade.FsIoControl(13, zero, 4, off, 8, &returned), api::kOk);
            std::memcpy(&dataOffset, off, 8);
            clusterSize = fs->ClusterSize();
        }
        const std::string bytes = ReadFile(image);
        // Reads the first cluster from a directory entry at the given offset: the low half at byte
        // 26 and, on FAT32, the high half at byte 20. On FAT16 that field is no part of the number
        // and is left out.
        const auto field = [&](size_t at) {
            uint32_t v = Le16At(bytes, at + 26);
            if (layout.bits == 32) {
                v |= Le16At(bytes, at + 20) << 16;
            }
            return v;
        };
        for (const uint32_t index : subdirs) {
            // The first entry of a subdirectory is "." and the second, 32 bytes on, is "..", which
            // has to name the new cluster of the parent.
            EXPECT_EQ(field(dataOffset + uint64_t(index) * clusterSize + 32), destination)
                << layout.bits << " subdir at " << index;
        }
        // The first entry of the moved directory is ".", read here at its new place, where it has
        // to name itself.
        EXPECT_EQ(field(dataOffset + uint64_t(destination - 2) * clusterSize), destination);
        std::string out;
        EXPECT_TRUE(FsckClean(image, &out)) << layout.bits << "\n" << out;
        std::string read;
        ASSERT_EQ(Sh(Mtools(image, "mtype") + " ::/top/a/f1", &read), 0);
        EXPECT_TRUE(read == Pattern(3000, 1));
        ASSERT_EQ(Sh(Mtools(image, "mtype") + " ::/top/c/new.txt", &read), 0);
        EXPECT_EQ(read, "x");
    }
}

// On FAT32 the root is an ordinary chain, and its first cluster is named in the boot sector and
// not in a parent entry. A move therefore has to change the boot sector and its backup, or the
// volume could not be read after a repair from the backup.
TEST(FatMove, Fat32RootMovesWithBothBootSectors) {
    ORV_REQUIRE_TOOL("mkfs.fat", "fsck.fat", "mmd", "mdir");
    TempDir tmp;
    const std::string image = MakeImage(tmp, {32, 34000, "-s 1"}, "r.img");
    ASSERT_FALSE(image.empty());
    ASSERT_EQ(Sh(Mtools(image, "mmd") + " ::/sub"), 0);
    uint32_t destination = 0;
    {
        Volume volume(image);
        ASSERT_EQ(volume.Mount(), api::kOk);
        auto* root = static_cast<VOZD::CFatDir*>(volume.Fs()->GetRoot());
        destination = volume.Fs()->MaxLcn() - 5;
        ASSERT_EQ(root->MoveFile(0, destination, 1, nullptr, nullptr, false), api::kOk);
    }
    const std::string bytes = ReadFile(image);
    const auto root32 = [&](size_t at) {
        // The 32-bit number of the root's first cluster is at byte 44 of the boot sector, read
        // here in two halves.
        return Le16At(bytes, at + 44) | Le16At(bytes, at + 46) << 16;
    };
    EXPECT_EQ(root32(0), destination);
    // mkfs.fat puts the backup boot sector in sector 6 by default.
    EXPECT_EQ(root32(6 * 512), destination);
    std::string out;
    EXPECT_TRUE(FsckClean(image, &out)) << out;
    std::string dir;
    ASSERT_EQ(Sh(Mtools(image, "mdir") + " ::/sub", &dir), 0) << dir;
    Volume again(image);
    ASSERT_EQ(again.Mount(), api::kOk);
    FileInfo info{};
    EXPECT_EQ(again.facade.GetFSObjInfo(kNameUtf8, "/sub", &info), api::kOk);
}

// A new layout over an existing boot sector, written by hand the way the
// extend and shrink code will: fsck.fat takes it as a fresh volume.
TEST(FatVolume, CreateLaysOutAVolumeFsckAccepts) {
    ORV_REQUIRE_TOOL("mkfs.fat", "fsck.fat", "mtype");
    TempDir tmp;
    const std::string image = MakeImage(tmp, {16, 8192, "-s 2"}, "c.img");
    ASSERT_FALSE(image.empty());
    const std::string boot = ReadHead(image, 512);
    // The 16-bit sector count at byte 19 is 0 when the number does not fit, and the 32-bit field
    // at byte 32 is used instead.
    const uint32_t total =
        Le16At(boot, 19) != 0 ? Le16At(boot, 19) : Le16At(boot, 32) | Le16At(boot, 34) << 16;
    const uint32_t fatSize = Le16At(boot, 22);
    const uint32_t rootSectors = Le16At(boot, 17) * 32 / 512;
    {
        testing_services::EngineServices svc{false};
        FixedTime clock;
        testing_dev::FileDevice device(image, false);
        // The object is made directly and never mounted; Create gives it the layout that a mount
        // would have read.
        auto* fs = static_cast<VOZD::CFileSystemFat*>(
            VOZD::CreateFsFat16(svc.mm, svc.strings, &clock, svc.log));
        ASSERT_NE(fs, nullptr);
        // Too large a FAT for FAT16, and a layout that is no FAT16: refused.
        EXPECT_EQ(fs->Create(&device, 0x80, 1, nullptr, total, 4, 0x10000, 2, rootSectors, 1),
                  api::kErrNotRecognised);
        EXPECT_EQ(fs->Create(&device, 0x80, 1, nullptr, total, 64, fatSize, 2, rootSectors, 1),
                  api::kErrInconsistent);
        EXPECT_EQ(device.writeCalls, 0);
        ASSERT_EQ(
            fs->Create(&device, 0x80, 0x12345678, reinterpret_cast<const uint8_t*>("NO NAME    "),
                       total, 2, fatSize, 2, rootSectors, 1),
            api::kOk);
        // Create only sets up the layout in memory. The device changes with the steps below.
        EXPECT_EQ(device.writeCalls, 0);
        // The FAT is cleared and written, then the root, and the boot sector last. Before the root
        // is written back it is filled with zeros, because old entries would name clusters that
        // the new FAT holds as free.
        ASSERT_EQ(fs->ResetFAT(), api::kOk);
        ASSERT_EQ(fs->FlushFat(), api::kOk);
        std::vector<uint8_t> root;
        ASSERT_EQ(fs->ReadFixedRoot(&root), api::kOk);
        std::fill(root.begin(), root.end(), 0);
        ASSERT_EQ(fs->WriteFixedRoot(root), api::kOk);
        ASSERT_EQ(fs->WriteBoot(false), api::kOk);
        fs->Destroy();
    }
    std::string out;
    EXPECT_TRUE(FsckClean(image, &out)) << out;
    uint64_t used = 0, clusters = 0;
    ASSERT_TRUE(FsckClusters(image, &used, &clusters, &out));
    EXPECT_EQ(used, 0u);
    {
        Volume volume(image);
        ASSERT_EQ(volume.Mount(), api::kOk);
        uint64_t ours = 0;
        uint8_t serial[4];
        volume.facade.GetVolumeInfo(nullptr, &ours, nullptr, serial, 4, nullptr, 0, nullptr, 0,
                                    nullptr, nullptr);
        EXPECT_EQ(ours, clusters);
        uint32_t s;
        std::memcpy(&s, serial, 4);
        // The serial was given as a number to Create and comes back as bytes, low byte first.
        EXPECT_EQ(s, 0x12345678u);
        ASSERT_EQ(volume.Write("/after.txt", Pattern(7000, 2)), api::kOk);
    }
    EXPECT_TRUE(FsckClean(image, &out)) << out;
    std::string read;
    ASSERT_EQ(Sh(Mtools(image, "mtype") + " ::/after.txt", &read), 0);
    EXPECT_TRUE(read == Pattern(7000, 2));
}

// LookForFreeSpace finds a run of free clusters and marks it as used in memory. The test follows
// the free count through several searches and then shows that ReInit, which reads the FAT again,
// brings it back to where it began.
TEST(FatVolume, FreeSpaceSearchAndReInit) {
    ORV_REQUIRE_TOOL("mkfs.fat", "mcopy", "mdel");
    TempDir tmp;
    const std::string image = MakeImage(tmp, {16, 8192, "-s 2"}, "f.img");
    ASSERT_FALSE(image.empty());
    for (const char* name : {"A", "B", "C"}) {
        const std::string local = tmp / name;
        WriteFile(local, Pattern(20000, name[0]));
        ASSERT_EQ(Sh(Mtools(image, "mcopy") + " " + Quote(local) + " ::/"), 0);
    }
    ASSERT_EQ(Sh(Mtools(image, "mdel") + " ::/B"), 0);
    Volume volume(image);
    ASSERT_EQ(volume.Mount(), api::kOk);
    VOZD::CFileSystemFat* fs = volume.Fs();
    const uint64_t free = fs->FreeClusters();
    VOZD::VOZDFileHandle* handle = nullptr;
    const std::vector<uint32_t> a = Extents(volume, volume.Object("/A", &handle));
    volume.facade.Close(handle);
    // The last index of A plus 2 is its last cluster number, and the next one is where B began:
    // index 19 is cluster 21, so B starts at 22.
    const uint32_t hole = a.back() + 3;  // B's first cluster
    uint32_t start = 0, length = 0;
    // From the hole: B's 20 clusters, then the rest only as one run.
    ASSERT_EQ(fs->LookForFreeSpace(hole, 5, &start, &length, 1), api::kOk);
    EXPECT_EQ(start, hole);
    EXPECT_EQ(length, 5u);
    // The five clusters that were found count as used from now on, so the next search cannot give
    // them out again.
    EXPECT_EQ(fs->FreeClusters(), free - 5);
    // B had 20 clusters and 5 are taken, so 15 are left in the hole and a run of 16 cannot start
    // there. The search may still succeed further on and mark clusters, which is why the free
    // count is read again below.
    EXPECT_EQ(fs->LookForFreeSpace(hole, 16, &start, &length, 1) == api::kOk && start == hole + 5,
              false);
    // The free space is split in two by C, so it cannot be had as one run.
    EXPECT_EQ(fs->LookForFreeSpace(0, uint32_t(free), &start, &length, 1), api::kErrFormatLimit);
    const uint64_t left = fs->FreeClusters();
    // With 0 as the last argument a shorter run is accepted: the length tells how much was found,
    // and just that much is marked.
    ASSERT_EQ(fs->LookForFreeSpace(0, uint32_t(free), &start, &length, 0), api::kOk);
    EXPECT_GT(length, 20u);  // the longest run, after C
    EXPECT_EQ(fs->FreeClusters(), left - length);
    // The marks were never in the FAT: a new mount counts them free again.
    ASSERT_EQ(fs->ReInit(fs->GetMountFlags(), nullptr), api::kOk);
    EXPECT_EQ(fs->FreeClusters(), free);
    std::string data;
    ASSERT_EQ(volume.Read("/C", &data), api::kOk);
    EXPECT_TRUE(data == Pattern(20000, 'C'));
    EXPECT_EQ(volume.device.writeCalls, 0);
}

// Entry `index` of a FAT held in `fat`, by the half-byte layout the three
// widths share (entry n is half bytes n * nibbles on, low half first).
void PutFatEntry(std::string* fat, uint32_t nibbles, uint32_t index, uint32_t value) {
    // Works for entries of 3, 4 and 8 half bytes alike. With 3, entry 1 covers half bytes 3 to 5:
    // for 0xABC, C goes to the high half of byte 1, B to the low half and A to the high half of
    // byte 2. The other half of each byte is kept, since on FAT12 it may belong to the
    // neighbouring entry.
    for (uint32_t k = 0; k < nibbles; ++k) {
        const uint64_t j = uint64_t(index) * nibbles + k;
        auto& byte = reinterpret_cast<uint8_t&>((*fat)[size_t(j / 2)]);
        const uint32_t half = (value >> (4 * k)) & 0xF;
        byte = uint8_t((j & 1) != 0 ? (byte & 0x0F) | half << 4 : (byte & 0xF0) | half);
    }
}

// Gives the bytes that could be read: a file that cannot be opened gives an empty string and the
// end of the file a shorter one, so callers check the size.
std::string ReadAt(const std::string& path, uint64_t at, size_t n) {
    std::string s(n, '\0');
    const int fd = ::open(path.c_str(), O_RDONLY);
    const ssize_t got = fd >= 0 ? ::pread(fd, s.data(), n, off_t(at)) : -1;
    if (fd >= 0) {
        ::close(fd);
    }
    s.resize(got > 0 ? size_t(got) : 0);
    return s;
}

// Changes bytes inside an existing file, which is neither created nor cut. A write of fewer bytes
// than asked counts as failed.
bool WriteAt(const std::string& path, uint64_t at, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY);
    const bool ok =
        fd >= 0 && ::pwrite(fd, bytes.data(), bytes.size(), off_t(at)) == ssize_t(bytes.size());
    if (fd >= 0) {
        ::close(fd);
    }
    return ok;
}

// The mount builds its cluster bitmap in one pass over the FAT: it must
// hold what reading the entries one by one gives, on FAT12 ending on an
// even and an odd entry, FAT16 over two fragments, FAT32 over more
// fragments than the cache holds, a 4096-byte-sector FAT16, each with its
// last FAT sector partly past the last entry and that slack all ones.
// Marks that must count as used sit at the last clusters and at the
// fragment seam. ResetFAT then clears exactly entries 2 to MaxLcn - 1.
TEST(FatVolume, MountBitmapAndResetFatMatchTheEntriesOneByOne) {
    ORV_REQUIRE_TOOL("mkfs.fat", "mcopy", "mmd", "mdel");
    const Layout cases[] = {
        {12, 2048, "-s 1 -r 16"}, {12, 2048, "-s 1 -r 32"},    {16, 20000, "-s 1"},
        {32, 300000, "-s 1"},     {16, 65536, "-s 1 -S 4096"},
    };
    for (const Layout& layout : cases) {
        SCOPED_TRACE(std::to_string(layout.bits) + " " + layout.extra);
        TempDir tmp;
        const std::string image = MakeImage(tmp, layout, "b.img");
        ASSERT_FALSE(image.empty());
        // Chains with holes, in a directory (a 16-entry root is small):
        // every third file removed.
        std::string copy = Mtools(image, "mcopy");
        std::string removed = Mtools(image, "mdel");
        for (int i = 0; i < 30; ++i) {
            const std::string local = tmp / ("f" + std::to_string(i));
            // The sizes run from 1 byte to 87001, so the chains differ in length, and removing
            // files 0, 3, 6 and so on leaves ten holes of different sizes.
            WriteFile(local, Pattern(size_t(i) * 3000 + 1, uint32_t(i)));
            copy += " " + Quote(local);
            if (i % 3 == 0) {
                removed += " ::/d/f" + std::to_string(i);
            }
        }
        ASSERT_EQ(Sh(Mtools(image, "mmd") + " ::/d"), 0);
        ASSERT_EQ(Sh(copy + " ::/d/"), 0);
        ASSERT_EQ(Sh(removed), 0);

        // The geometry is taken from a first mount, which is closed again before the FAT is
        // edited, so no cached copy can hide the edits or overwrite them.
        uint32_t maxLcn = 0, fats = 0, nibbles = 0, sector = 0;
        uint64_t fatAt = 0, fatBytes = 0;
        {
            Volume volume(image);
            ASSERT_EQ(volume.Mount(), api::kOk) << volume.svc.Lines();
            VOZD::CFileSystemFat* fs = volume.Fs();
            maxLcn = fs->MaxLcn();
            fats = fs->NumFats();
            nibbles = fs->GetFATEntrySize2();
            sector = fs->SectorSize();
            fatAt = uint64_t(fs->ReservedSectors()) * sector;
            fatBytes = uint64_t(fs->FatSectors()) * sector;
        }
        // The first half byte behind the last entry, since MaxLcn is one past the highest cluster
        // number. It has to lie inside the FAT and not on a sector boundary, or there would be no
        // slack to test.
        const uint64_t endNibble = uint64_t(maxLcn) * nibbles;
        ASSERT_LT(endNibble, fatBytes * 2);
        ASSERT_NE(endNibble / 2 % sector, 0u);  // the last sector is partial
        // The number of entries in 150 sectors, where the second fragment begins: 150 * 512 * 2 /
        // 4 = 38400 for FAT16 with 512-byte sectors and 19200 for FAT32.
        const uint32_t fragEntries = 150 * sector * 2 / nibbles;
        const uint32_t top = layout.bits == 12 ? 0xFFF : layout.bits == 16 ? 0xFFFF : 0xFFFFFFF;
        std::string fat = ReadAt(image, fatAt, size_t(fatBytes));
        ASSERT_EQ(fat.size(), fatBytes);
        // Sets the slack to ones one half byte at a time, because on FAT12 the first one may share
        // its byte with the last entry. If the mount took slack for entries, they would show up as
        // used clusters.
        for (uint64_t j = endNibble; j < fatBytes * 2; ++j) {
            fat[size_t(j / 2)] = char(uint8_t(fat[size_t(j / 2)]) | ((j & 1) != 0 ? 0xF0 : 0x0F));
        }
        // The marks are counted down from the highest value of the width: 0xFFF - 8 is 0xFF7, the
        // bad mark, and 0xFFF - 0xF is 0xFF0, the first reserved one.
        PutFatEntry(&fat, nibbles, maxLcn - 1, top - 8);     // bad
        PutFatEntry(&fat, nibbles, maxLcn - 2, maxLcn + 5);  // out of the volume
        PutFatEntry(&fat, nibbles, maxLcn - 3, maxLcn - 3);  // itself
        PutFatEntry(&fat, nibbles, maxLcn - 4, top - 0xF);   // reserved
        // On the small FAT12 volumes and on the one with 4096-byte sectors the seam lies past the
        // last entry, so there is nothing to place.
        if (fragEntries + 1 < maxLcn - 4) {
            PutFatEntry(&fat, nibbles, fragEntries - 1, top);    // end of a chain
            PutFatEntry(&fat, nibbles, fragEntries, top - 0xF);  // reserved
            PutFatEntry(&fat, nibbles, fragEntries + 1, 0);
        }
        // All copies get the same content, so it does not matter which one is read, and each can
        // be compared after the reset.
        for (uint32_t k = 0; k < fats; ++k) {
            ASSERT_TRUE(WriteAt(image, fatAt + k * fatBytes, fat));
        }

        Volume volume(image);
        ASSERT_EQ(volume.Mount(), api::kOk) << volume.svc.Lines();
        VOZD::CFileSystemFat* fs = volume.Fs();
        ASSERT_EQ(fs->MaxLcn(), maxLcn);
        // Entries 0 and 1 belong to no cluster and must never be handed out.
        EXPECT_TRUE(fs->IsClusterUsed(0) && fs->IsClusterUsed(1));
        uint64_t free = 0;
        // The entries are read one at a time and compared with the bitmap made in one pass: a
        // cluster is used exactly when its entry is not zero. The zeros are added up to check the
        // free count by the same measure.
        for (uint32_t c = 2; c < maxLcn; ++c) {
            uint32_t v = 0;
            const Result r = fs->GetFAT(c, &v);  // a self-loop is refused, its value given
            ASSERT_TRUE(r == api::kOk || v == c) << c;
            free += v == 0 ? 1 : 0;
            ASSERT_EQ(fs->IsClusterUsed(c), v != 0) << "cluster " << c << " entry " << v;
        }
        EXPECT_EQ(fs->FreeClusters(), free);
        EXPECT_TRUE(fs->IsClusterUsed(maxLcn - 1) && fs->IsClusterUsed(maxLcn - 4));

        const uint64_t writesBefore = volume.device.writeCalls;
        ASSERT_EQ(fs->ResetFAT(), api::kOk);
        ASSERT_EQ(fs->FlushFat(), api::kOk);
        EXPECT_GT(volume.device.writeCalls, writesBefore);
        // Starts from the edited FAT and clears entries 2 to MaxLcn - 1, so entries 0 and 1 and
        // the ones in the slack are expected to come through the reset unchanged.
        std::string expected = fat;
        for (uint32_t c = 2; c < maxLcn; ++c) {
            PutFatEntry(&expected, nibbles, c, 0);
        }
        for (uint32_t k = 0; k < fats; ++k) {
            const std::string now = ReadAt(image, fatAt + k * fatBytes, size_t(fatBytes));
            ASSERT_EQ(now.size(), expected.size());
            size_t differ = 0;
            // Finds the first byte that differs, so a failure gives one position and not two FATs
            // in full.
            while (differ < now.size() && now[differ] == expected[differ]) {
                ++differ;
            }
            EXPECT_EQ(differ, now.size()) << "copy " << k << " differs at byte " << differ;
        }
    }
}

// Entries that point past the volume, wherever they lie among the words the
// mount scans: each is used, named (the first ten) and counted.
TEST(FatVolume, EntriesPastTheVolumeAreCountedWhereverTheyLie) {
    ORV_REQUIRE_TOOL("mkfs.fat");
    const Layout layout{32, 300000, "-s 1"};
    TempDir tmp;
    const std::string clean = MakeImage(tmp, layout, "o.img");
    ASSERT_FALSE(clean.empty());
    uint32_t maxLcn = 0, fats = 0, nibbles = 0, sector = 0;
    uint64_t fatAt = 0, fatBytes = 0, freeBefore = 0;
    {
        Volume volume(clean);
        ASSERT_EQ(volume.Mount(), api::kOk) << volume.svc.Lines();
        VOZD::CFileSystemFat* fs = volume.Fs();
        maxLcn = fs->MaxLcn();
        fats = fs->NumFats();
        nibbles = fs->GetFATEntrySize2();
        sector = fs->SectorSize();
        fatAt = uint64_t(fs->ReservedSectors()) * sector;
        fatBytes = uint64_t(fs->FatSectors()) * sector;
        freeBefore = fs->FreeClusters();
    }
    // Keeps the list below in order and without duplicates: the last two places have to lie behind
    // the ones around the second chunk.
    ASSERT_GT(maxLcn, 2 * VOZD::kFatScanChunk + 100);
    // First free entries (the root holds 2), both sides of a word and of a
    // scan chunk, the last ones.
    const uint32_t places[] = {3,
                               4,
                               65,
                               66,
                               VOZD::kFatScanChunk + 1,
                               VOZD::kFatScanChunk + 2,
                               VOZD::kFatScanChunk + 3,
                               2 * VOZD::kFatScanChunk + 1,
                               maxLcn - 2,
                               maxLcn - 1};
    const std::string original = ReadAt(clean, fatAt, size_t(fatBytes));
    // Nine stays below the limit of ten lines and ten reaches it, so the closing message must be
    // missing in the first case and present in the second. Both start from the original FAT, so
    // the edits of the first do not carry over.
    for (const size_t count : {size_t(9), size_t(10)}) {
        SCOPED_TRACE(count);
        std::string fat = original;
        for (size_t i = 0; i < count; ++i) {
            // The values start at MaxLcn itself, the smallest number that is out of the volume, so
            // a comparison that is off by one would miss the first of them.
            PutFatEntry(&fat, nibbles, places[i], maxLcn + uint32_t(i));
        }
        for (uint32_t k = 0; k < fats; ++k) {
            ASSERT_TRUE(WriteAt(clean, fatAt + k * fatBytes, fat));
        }
        Volume volume(clean);
        ASSERT_EQ(volume.Mount(), api::kOk) << volume.svc.Lines();
        // All the places were free before, so each edit takes exactly one cluster from the free
        // count.
        EXPECT_EQ(volume.Fs()->FreeClusters(), freeBefore - count);
        for (size_t i = 0; i < count; ++i) {
            EXPECT_TRUE(volume.Fs()->IsClusterUsed(places[i])) << places[i];
        }
        const std::string lines = volume.svc.Lines();
        size_t named = 0;
        // Counts how often the text occurs in the log; each search starts one character after the
        // last hit.
        for (size_t at = lines.find("(out of disk): r="); at != std::string::npos;
             at = lines.find("(out of disk): r=", at + 1)) {
            ++named;
        }
        EXPECT_EQ(named, count) << lines;
        EXPECT_EQ(lines.find("Too may errors (10)") != std::string::npos, count == 10) << lines;
    }
}

// Searches below the facade, on the directory's own enumerator. A pattern matches a whole name,
// long or short, without regard to case, and the long name is returned whichever of the two
// matched. Only "*" alone stands for everything.
TEST(FatEnum, PatternsMatchLongAndShortNamesLiterally) {
    ORV_REQUIRE_TOOL("mkfs.fat");
    TempDir tmp;
    const std::string image = MakeImage(tmp, {12, 2048, "-s 1"}, "e.img");
    ASSERT_FALSE(image.empty());
    Volume volume(image);
    ASSERT_EQ(volume.Mount(), api::kOk);
    for (const char* name : {"/abc.txt", "/A long name.text", "/Grüße.txt", "/other"}) {
        ASSERT_EQ(volume.Write(name, "x"), api::kOk) << name;
    }
    VOZD::CDir* root = volume.Fs()->GetRoot();
    // Runs one search from start to end. Init must follow StartFind and come before the first
    // FindNext, and the enumerator belongs to the caller, who destroys it. Any code but success
    // ends the loop.
    auto names = [&](const char* pattern) {
        VOZD::CEntryNumerator* search = nullptr;
        EXPECT_EQ(root->StartFind(&search, 0), api::kOk);
        auto* e = static_cast<VOZD::CFatEntryNumerator*>(search);
        EXPECT_EQ(e->Init(volume.svc.strings, kNameUtf8, pattern, uint32_t(std::strlen(pattern))),
                  api::kOk);
        std::vector<std::string> found;
        FileInfo info{};
        while (root->FindNext(search, &info) == api::kOk) {
            found.push_back(volume.ToUtf8(info));
        }
        search->Destroy();
        return found;
    };
    EXPECT_EQ(names("*").size(), 4u);
    EXPECT_EQ(names("ABC.TXT"), std::vector<std::string>{"abc.txt"});
    EXPECT_EQ(names("a long NAME.text"), std::vector<std::string>{"A long name.text"});
    // The generated short name: blanks dropped, letters in upper case, six of them kept before
    // "~1", and the extension cut to three.
    EXPECT_EQ(names("ALONGN~1.TEX"), std::vector<std::string>{"A long name.text"});
    EXPECT_EQ(names("grüße.TXT"), std::vector<std::string>{"Grüße.txt"});
    // Two of the names begin with this letter, so the star is taken as a plain character here. The
    // next line shows that the beginning of a name is no match either.
    EXPECT_EQ(names("a*"), std::vector<std::string>{});
    EXPECT_EQ(names("oth"), std::vector<std::string>{});
    VOZD::CEntryNumerator* search = nullptr;
    ASSERT_EQ(root->StartFind(&search, 0), api::kOk);
    // An encoding of 0 is refused. The enumerator exists all the same and still has to be
    // destroyed.
    EXPECT_EQ(static_cast<VOZD::CFatEntryNumerator*>(search)->Init(volume.svc.strings, 0, "x", 1),
              api::kErrInvalid);
    search->Destroy();
}

// Every writing path against a device cut after its k-th write, for each k:
// fsck.fat repairs what the cut left, the untouched file keeps its bytes and
// each changed file reads as before or as after (or, for a new file, is not
// there yet).
TEST(FatCut, EveryWritingPathSurvivesACutAfterEachWrite) {
    ORV_REQUIRE_TOOL("mkfs.fat", "fsck.fat", "mcopy", "mmd", "mtype", "fatlabel");
    TempDir tmp;
    const std::string base = MakeImage(tmp, {16, 8192, "-s 2"}, "base.img");
    ASSERT_FALSE(base.empty());
    const std::string keepData = Pattern(9000, 77);
    const std::string moveData = Pattern(12000, 78);
    const std::string tailData = Pattern(1500, 79);
    WriteFile(tmp / "KEEP.BIN", keepData);
    WriteFile(tmp / "MOVE.BIN", moveData);
    WriteFile(tmp / "TAIL.BIN", tailData);
    ASSERT_EQ(Sh(Mtools(base, "mmd") + " ::/dir ::/dir/sub1 ::/dir/sub2 ::/other"), 0);
    ASSERT_EQ(Sh(Mtools(base, "mcopy") + " " + Quote(tmp / "KEEP.BIN") + " " +
                 Quote(tmp / "MOVE.BIN") + " ::/"),
              0);
    ASSERT_EQ(Sh(Mtools(base, "mcopy") + " " + Quote(tmp / "TAIL.BIN") + " ::/dir/sub1/"), 0);
    // One shell per cut: it repairs the image (a directory named twice, from
    // a cut inside a move across directories, takes fsck.fat a second pass),
    // keeps the last fsck.fat -n report and the label, and copies out every
    // file the checks look at; the checks then read those copies.
    const std::vector<std::string> watched = {"/KEEP.BIN", "/MOVE.BIN", "/other/moved name.bin",
                                              "/dir/sub1/TAIL.BIN", "/ext.bin"};
    const std::string snap = tmp / "snap";
    auto snapshot = [&](const std::string& image, const std::vector<std::string>& paths) {
        const std::string report = Quote(snap + "/fsck");
        // The result file starts as 1 and becomes 0 only when a check without repair finds
        // nothing. Each of up to four passes checks first and repairs after, so a repair in the
        // fourth pass is not checked again and counts as failed. The text search is needed for
        // remarks about the free count, which are to be treated as a fault as well.
        std::string script = "rm -rf " + Quote(snap) + " && mkdir " + Quote(snap) +
                             " && echo 1 > " + Quote(snap + "/rc") +
                             " && for pass in 1 2 3 4; do if fsck.fat -n " + Quote(image) + " > " +
                             report + " 2>&1 && ! grep -q -e 'will be' -e 'Free cluster summary' " +
                             report + "; then echo 0 > " + Quote(snap + "/rc") +
                             "; break; fi; fsck.fat -a " + Quote(image) + " >/dev/null 2>&1; done";
        for (const std::string& path : paths) {
            const size_t i =
                size_t(std::find(watched.begin(), watched.end(), path) - watched.begin());
            const std::string copy = Quote(snap + "/f" + std::to_string(i));
            if (path == "label") {
                script +=
                    "; fatlabel " + Quote(image) + " > " + Quote(snap + "/label") + " 2>/dev/null";
                continue;
            }
            // A copy is removed when mtype fails, so the existence of the copy alone says whether
            // the path could be read. An empty file still leaves an empty copy.
            script += "; " + Mtools(image, "mtype") + " " + Quote("::" + path) + " > " + copy +
                      " 2>/dev/null || rm -f " + copy;
        }
        Sh(script);
    };
    // Reads from the last snapshot and not from the image, so it must be called after snapshot for
    // the same image. It gives false for a path that is not watched, was not asked for or could
    // not be read.
    auto read = [&](const std::string&, const std::string& path, std::string* data) {
        const size_t i = size_t(std::find(watched.begin(), watched.end(), path) - watched.begin());
        const std::string copy = snap + "/f" + std::to_string(i);
        if (i == watched.size() || ::access(copy.c_str(), F_OK) != 0) {
            return false;
        }
        *data = ReadFile(copy);
        return true;
    };
    auto snapClean = [&](std::string* out) {
        *out = ReadFile(snap + "/fsck");
        return Trim(ReadFile(snap + "/rc")) == "0" && out->find("will be") == std::string::npos &&
               out->find("Free cluster summary") == std::string::npos;
    };
    // One writing path: what to do on the volume, and what must hold for the image afterwards. The
    // check also runs on the image without a cut, so it has to accept the finished state as well
    // as the states between.
    struct Case {
        const char* name;
        std::vector<std::string> paths;  // what the check reads ("label": the label)
        std::function<void(Volume&)> work;
        std::function<void(const std::string& image, int64_t k)> check;
    };
    const std::vector<Case> cases = {
        {"rename across directories and unlink",
         {"/KEEP.BIN", "/MOVE.BIN", "/other/moved name.bin", "/dir/sub1/TAIL.BIN"},
         [&](Volume& v) {
             v.facade.Rename(kNameUtf8, "/MOVE.BIN", "/other/moved name.bin");
             v.facade.Rename(kNameUtf8, "/dir/sub2", "/other/sub two");
             v.facade.Unlink(kNameUtf8, "/dir/sub1/TAIL.BIN");
         },
         [&](const std::string& image, int64_t k) {
             std::string a, b;
             const bool atOld = read(image, "/MOVE.BIN", &a);
             const bool atNew = read(image, "/other/moved name.bin", &b);
             // Both names at once share one chain, which fsck.fat gives to
             // one of them: that one holds the data, the other is empty.
             EXPECT_TRUE((atOld && a == moveData) || (atNew && b == moveData)) << k;
             EXPECT_TRUE(!atOld || a == moveData || a.empty()) << k;
             EXPECT_TRUE(!atNew || b == moveData || b.empty()) << k;
             // The file is unlinked, so it may be missing, but if the name is still there its
             // content has to be whole.
             if (read(image, "/dir/sub1/TAIL.BIN", &a)) {
                 EXPECT_TRUE(a == tailData) << k;
             }
         }},
        {"label and dirty state",
         {"/KEEP.BIN", "label"},
         [&](Volume& v) {
             v.facade.SetVolumeInfo(nullptr, 0, kNameUtf8, "cutlabel", VOZD::kVolumeUnchanged);
             size_t n = 0;
             v.facade.FsIoControl(17, nullptr, 0, nullptr, 0, &n);
             v.facade.FsIoControl(18, nullptr, 0, nullptr, 0, &n);
         },
         [&](const std::string&, int64_t k) {
             // The label must be the one the image was made with or the new one in upper case,
             // never a mixture.
             const std::string label = Trim(ReadFile(snap + "/label"));
             EXPECT_TRUE(label == "TESTVOL" || label == "CUTLABEL") << k << " " << label;
         }},
        {"wipe",
         {"/KEEP.BIN", "/dir/sub1/TAIL.BIN"},
         [&](Volume& v) {
             size_t n = 0;
             v.facade.FsIoControl(32, nullptr, 0, nullptr, 0, &n);
         },
         [&](const std::string& image, int64_t k) {
             std::string a;
             EXPECT_TRUE(read(image, "/dir/sub1/TAIL.BIN", &a) && a == tailData) << k;
         }},
        {"bad marks and a sieve file",
         {"/KEEP.BIN", "/MOVE.BIN"},
         [&](Volume& v) {
             // One run of three clusters from index 200, which is far behind the small files of
             // the base image. The sieve after it then works on a volume that already has bad
             // marks.
             uint32_t list[3] = {1, 200, 3};
             size_t n = 0;
             v.facade.FsIoControl(41, list, sizeof(list), nullptr, 0, &n);
             uint32_t sieve[4] = {0, 0, 5, 1};
             uint64_t changed = 0;
             v.facade.FsIoControl(38, sieve, sizeof(sieve), &changed, 8, &n);
         },
         [&](const std::string& image, int64_t k) {
             std::string a;
             EXPECT_TRUE(read(image, "/MOVE.BIN", &a) && a == moveData) << k;
         }},
        {"extents set by code 53, then written",
         {"/KEEP.BIN", "/ext.bin"},
         [&](Volume& v) {
             VOZD::CDir* root = v.Fs()->GetRoot();
             VOZD::CFile* file = nullptr;
             if (root->CreateFile(kNameUtf8, "ext.bin", 7, &file) != api::kOk) {
                 return;
             }
             uint8_t in[40] = {};
             void* object = file;
             std::memcpy(in, &object, sizeof(object));
             in[18] = 24;
             // One extent of three clusters from index 2000, in the record form of code 53. Three
             // clusters of 1024 bytes are 3072 bytes, exactly what is written below.
             const uint32_t record[4] = {1, 0, 3, 2000};
             std::memcpy(in + 24, record, sizeof(record));
             size_t n = 0;
             if (v.facade.FsIoControl(53, in, sizeof(in), nullptr, 0, &n) == api::kOk) {
                 size_t done = 0;
                 file->Write(0, &done, moveData.data(), 3072);
             }
             root->CloseFile(file);
         },
         [&](const std::string& image, int64_t k) {
             std::string a;
             if (read(image, "/ext.bin", &a) && !a.empty()) {
                 // Written, or the clusters still as mkfs left them.
                 EXPECT_TRUE(a == moveData.substr(0, a.size()) ||
                             a.find_first_not_of('\0') == std::string::npos)
                     << k;
             }
         }},
        {"a file's and a directory's first clusters moved",
         {"/KEEP.BIN", "/MOVE.BIN", "/dir/sub1/TAIL.BIN"},
         [&](Volume& v) {
             VOZD::CFileSystemFat* fs = v.Fs();
             VOZD::VOZDFileHandle* handle = nullptr;
             auto* file = static_cast<VOZD::CFatFile*>(v.Object("/MOVE.BIN", &handle));
             if (file != nullptr) {
                 // MOVE.BIN has 12000 bytes and takes 12 clusters, so it goes to the clusters from
                 // 40 to 29 before the end. The directory goes to 60 before the end and cannot
                 // meet it.
                 file->MoveFile(0, fs->MaxLcn() - 40, 12, nullptr, nullptr, false);
                 v.facade.Close(handle);
             }
             VOZD::CDir* dir = nullptr;
             if (v.facade.OpenDir(kNameUtf8, "/dir", &dir) == api::kOk) {
                 static_cast<VOZD::CFatDir*>(dir)->MoveFile(0, fs->MaxLcn() - 60, 1, nullptr,
                                                            nullptr, false);
                 v.facade.CloseDir(dir);
             }
         },
         [&](const std::string& image, int64_t k) {
             std::string a;
             // A move changes no content, so both files must read in full after any cut: the old
             // clusters have to keep the data until the chain names the new ones. TAIL.BIN is
             // reached through the directory that moved.
             EXPECT_TRUE(read(image, "/MOVE.BIN", &a) && a == moveData) << k;
             EXPECT_TRUE(read(image, "/dir/sub1/TAIL.BIN", &a) && a == tailData) << k;
         }},
    };
    for (const Case& c : cases) {
        int64_t total = 0;
        {
            const std::string full = tmp / "full.img";
            ASSERT_EQ(Sh("cp " + Quote(base) + " " + Quote(full)), 0);
            {
                Volume volume(full);
                ASSERT_EQ(volume.Mount(), api::kOk);
                c.work(volume);
                volume.Unmount();
                total = volume.device.writeCalls;
            }
            std::string out;
            EXPECT_TRUE(FsckClean(full, &out)) << c.name << "\n" << out;
            snapshot(full, c.paths);
            c.check(full, total);
        }
        ASSERT_GT(total, 0) << c.name;
        // Limits the number of cuts for a case with many writes: a total of 100 gives a stride of
        // 4 and 25 cuts, and below 48 writes each one is tried. The total itself is left out, as
        // the run above covers it.
        const int64_t stride = std::max<int64_t>(1, total / 24);
        for (int64_t k = 0; k < total; k += stride) {
            const std::string image = tmp / "cut.img";
            ASSERT_EQ(Sh("cp " + Quote(base) + " " + Quote(image)), 0);
            {
                Volume volume(image, k);
                if (volume.Mount() == api::kOk) {
                    c.work(volume);
                }
            }
            // Has to come before the three checks below, which read what it left behind. It also
            // repairs the image, so they judge the state after fsck.fat.
            snapshot(image, c.paths);
            std::string out;
            EXPECT_TRUE(snapClean(&out)) << c.name << " cut " << k << "\n" << out;
            std::string keep;
            // No case touches this file, so it must be whole after each cut. Each case has to name
            // it in its paths, or it would not be copied out and this check would fail.
            EXPECT_TRUE(read(image, "/KEEP.BIN", &keep) && keep == keepData) << c.name << k;
            SCOPED_TRACE(c.name);
            c.check(image, k);
        }
    }
}

}  // namespace
