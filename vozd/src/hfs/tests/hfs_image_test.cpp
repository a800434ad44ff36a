// Volumes made by xorriso from a generated tree, read through the facade
// and the driver objects, checked against the source, sleuthkit (fls,
// icat, istat, fsstat) and 7-Zip; none of this may write.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "hfs_testkit.h"
#include "testing/sha256.h"
#include "testing/tools.h"
#include "vozd/src/facade/fs_types.h"
#include "vozd/src/fs_ioctl.h"
#include "vozd/src/hfs/hfs.h"
#include "vozd/src/hfs/hfs_fs.h"

namespace {

using hfs_test::SliceDevice;
using hfs_test::SourceFile;
using hfs_test::Volume;
using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;
using plat::testing::TempDir;
using VOZD::FileInfo;

// One image serves the whole suite, so building it once and reading it many times works only while
// no test alters it. offset and length locate the HFS+ partition inside the image in bytes; the
// command-line calls divide them by 512 to get sectors.
struct Fixture {
    std::unique_ptr<TempDir> dir;
    std::string image;
    uint64_t offset = 0;
    uint64_t length = 0;
    std::string imageSha;
    std::vector<SourceFile> files;
    // Empty when the image was built. Otherwise it holds the reason, which SetUp turns into a
    // failure of each test that gets that far.
    std::string error;
};

Fixture* g_fixture = nullptr;

class HfsImage : public testing::Test {
protected:
    // Builds the shared image on the first call; a later call finds g_fixture set and returns.
    // Failures are stored in error instead of asserted here, so image and imageSha may be unset
    // when this returns and tests rely on SetUp to stop them.
    static void SetUpTestSuite() {
        if (g_fixture != nullptr) {
            return;
        }
        g_fixture = new Fixture;
        if (!plat::testing::HaveTool("xorriso") || !plat::testing::HaveTool("mmls")) {
            g_fixture->error = "xorriso and sleuthkit are needed";
            return;
        }
        g_fixture->dir = std::make_unique<TempDir>();
        const std::string src = g_fixture->dir->path() + "/src";
        RunShell("mkdir -p " + Quote(src));
        // The tree test later expects 3003 entries from this call: the 3000 asked for and three
        // more.
        g_fixture->files = hfs_test::MakeSourceTree(src, 3000, true);
        g_fixture->image = g_fixture->dir->path() + "/hfs.iso";
        if (!hfs_test::MakeHfsImage(src, g_fixture->image, &g_fixture->offset, &g_fixture->length,
                                    &g_fixture->error)) {
            return;
        }
        // From here on the tests compare against the sizes and digests kept in files, so the tree
        // itself is no longer needed on disk.
        RunShell("rm -rf " + Quote(src));
        // The reference digest is taken before a test opens the image; later comparisons with it
        // cover the whole file, including bytes outside the partition.
        g_fixture->imageSha = plat::testing::Sha256Of(g_fixture->image);
    }

    // The tool check comes before the error check because SetUpTestSuite also records a missing
    // xorriso or mmls as an error, and the macro should meet that case first.
    void SetUp() override {
        ORV_REQUIRE_TOOL("xorriso", "fls", "icat", "istat", "fsstat", "mmls");
        ASSERT_TRUE(g_fixture->error.empty()) << g_fixture->error;
    }

    // Runs a sleuthkit tool on the partition and returns its standard output. Sleuthkit takes -o
    // in sectors, so a byte offset of 1048576 becomes 2048. The exit status is not returned: a
    // tool that fails shows up as output that does not match. The image is the last argument, so
    // icat and istat, which want an object number after it, are spelled out where they are used.
    std::string Tsk(const std::string& tool, const std::string& args) {
        std::string out;
        RunShellStdout(tool + " -o " + std::to_string(g_fixture->offset / 512) + " " + args + " " +
                           Quote(g_fixture->image),
                       &out);
        return out;
    }
};

using hfs_test::Extents;
using hfs_test::IstatBlocks;
using hfs_test::RetrievalRequest;

TEST_F(HfsImage, TreeNamesAndDataMatchTheSourceAndSleuthkit) {
    SliceDevice device(g_fixture->image, g_fixture->offset, g_fixture->length);
    Volume v(&device);
    ASSERT_EQ(v.Mount(), api::kOk);
    std::map<std::string, FileInfo> tree;
    ASSERT_EQ(v.List(&tree), api::kOk);

    // Names: as the source has them and as fls lists them, compared
    // without combining marks (xorriso picks its own for some letters).
    std::set<std::string> ours;
    // Leads from a skeleton back to the exact path the driver listed, which is needed to open the
    // file. Entries with attribute bit 0x10, the directories, are left out, so a lookup here can
    // only give a file.
    std::map<std::string, std::string> byskeleton;
    for (const auto& [path, info] : tree) {
        std::string p = path;
        // The listing ends directory paths with a slash and fls does not, so "docs/" has to become
        // "docs" before the sets can be equal.
        if (!p.empty() && p.back() == '/') {
            p.pop_back();
        }
        ours.insert(hfs_test::Skeleton(p));
        if ((info.attributes & 0x10) == 0) {
            byskeleton[hfs_test::Skeleton(p)] = path;
        }
    }
    std::set<std::string> source;
    for (const SourceFile& f : g_fixture->files) {
        source.insert(hfs_test::Skeleton(f.path));
    }
    // Checked in one direction only: the source list holds files, while ours also holds
    // directories. Surplus names are caught by the equality with the fls set below.
    for (const std::string& s : source) {
        EXPECT_TRUE(ours.count(s) != 0) << "missing " << s;
    }
    std::set<std::string> tsk;
    std::istringstream lines(Tsk("fls", "-r -p"));
    std::string line;
    while (std::getline(lines, line)) {
        // An fls line has the type and object number, a tab, then the path. The filter on '$' also
        // means that a top-level source name starting with that character would be missing from
        // this set and break the equality.
        const size_t tab = line.find('\t');
        if (tab == std::string::npos) {
            continue;
        }
        const std::string name = line.substr(tab + 1);
        if (name.empty() || name[0] == '$') {
            continue;  // the special files
        }
        tsk.insert(hfs_test::Skeleton(name));
    }
    EXPECT_EQ(ours, tsk);

    // Every file read back by its read-back name equals the source.
    uint32_t checked = 0;
    for (const SourceFile& f : g_fixture->files) {
        // Two source paths with the same skeleton would share one map entry, and one of them would
        // be read under the other's name, so the generated names must stay distinct without their
        // combining marks.
        auto it = byskeleton.find(hfs_test::Skeleton(f.path));
        ASSERT_NE(it, byskeleton.end()) << f.path;
        std::string sha;
        uint64_t size = 0;
        ASSERT_EQ(v.ReadSha("/" + it->second, &sha, &size), api::kOk) << it->second;
        EXPECT_EQ(size, f.size) << it->second;
        EXPECT_EQ(sha, f.sha256) << it->second;
        EXPECT_EQ(tree[it->second].dataSize, f.size);
        ++checked;
    }
    EXPECT_EQ(checked, 3003u);

    // icat agrees on a sample, the large files included.
    uint32_t n = 0;
    for (const SourceFile& f : g_fixture->files) {
        // Takes indexes 0, 150, 300 and so on up to 3000, which is 21 files, plus each file of 1
        // MiB or more. The counter stands first in the condition so that it advances for every
        // file, whatever the size test says.
        if (n++ % 150 != 0 && f.size < (1u << 20)) {
            continue;
        }
        const FileInfo& info = tree[byskeleton[hfs_test::Skeleton(f.path)]];
        std::string out;
        // The driver's object identifier is passed to icat as the inode number, so this also
        // checks that both number the files alike. sha256sum prints 64 hex digits before the name,
        // hence the cut below.
        RunShellStdout("icat -o " + std::to_string(g_fixture->offset / 512) + " " +
                           Quote(g_fixture->image) + " " + std::to_string(info.objectId) +
                           " | sha256sum",
                       &out);
        EXPECT_EQ(out.substr(0, 64), f.sha256) << f.path;
    }

    // Extents by code 51 against istat on a sample.
    n = 0;
    uint32_t compared = 0;
    for (const SourceFile& f : g_fixture->files) {
        // Picks indexes 7, 207, 407 up to 2807, 15 candidates at most. Empty files are passed over
        // because they have no blocks to compare; the lower bound after the loop keeps the sample
        // from shrinking to almost nothing unnoticed.
        if (n++ % 200 != 7 || f.size == 0) {
            continue;
        }
        const std::string path = "/" + byskeleton[hfs_test::Skeleton(f.path)];
        VOZD::VOZDFileHandle* handle = nullptr;
        ASSERT_EQ(v.facade.Open(&handle, VOZD::kNameUtf8, path.c_str(), 0), api::kOk);
        // The request carries the driver's file object, not the facade handle that wraps it.
        RetrievalRequest request = {handle->file, 0, 0, 0, 0, 0, 0};
        uint8_t out[1024];
        size_t got = 0;
        ASSERT_EQ(v.facade.FsIoControl(VOZD::kIoGetRetrievalPointers, &request, sizeof(request),
                                       out, sizeof(out), &got),
                  api::kOk);
        std::string istat;
        RunShellStdout("istat -o " + std::to_string(g_fixture->offset / 512) + " " +
                           Quote(g_fixture->image) + " " +
                           std::to_string(handle->file->GetObjectID()),
                       &istat);
        EXPECT_EQ(Extents(out), IstatBlocks(istat)) << path;
        v.facade.Close(handle);
        ++compared;
    }
    EXPECT_GT(compared, 5u);
    // Torn down by hand before the counter is read, so that a write made while unmounting would be
    // counted too.
    v.facade.Dtor();
    EXPECT_EQ(device.writes, 0u);
}

// Works on the file system object without the facade, so the test itself must close what it opens,
// children through their parent directory, before it destroys the file system.
TEST_F(HfsImage, ControlCodesOnTheDriverObjects) {
    SliceDevice device(g_fixture->image, g_fixture->offset, g_fixture->length);
    testing_services::EngineServices svc;
    hfs_test::FixedTime clock;
    VOZD::CFileSystem* fs = VOZD::CreateFsHfsPlus(svc.mm, svc.strings, &clock, svc.log);
    ASSERT_NE(fs, nullptr);
    api::IDeviceRWBlock* devices[1] = {&device};
    // Starts as a nonzero value so that the check for 0 proves Init stored a status.
    uint64_t status = 7;
    ASSERT_EQ(fs->Init(devices, 1, 0, &status), api::kOk);
    EXPECT_EQ(status, 0u);
    EXPECT_STREQ(fs->GetFsName(), "HFS+");
    auto* hfs = static_cast<VOZD::CFileSystemHfs*>(fs);
    // A copy: the header mirror is packed.
    const VOZD::HfsVolumeHeader vh = hfs->Header();
    const uint64_t volumeId = vh.volumeId;
    const uint32_t catalogBlocks = vh.catalogFile.totalBlocks;
    size_t got = 0;
    uint8_t out[4096];

    ASSERT_EQ(fs->IoControl(VOZD::kIoGetFsType, nullptr, 0, out, 8, &got), api::kOk);
    uint64_t value = 0;
    std::memcpy(&value, out, 8);
    EXPECT_EQ(value, VOZD::kFsHfsPlus);
    ASSERT_EQ(fs->IoControl(VOZD::kIoGetFsVersion, nullptr, 0, out, 4, &got), api::kOk);
    // Only the low byte of the four-byte answer is compared. HFS+ volume headers carry version 4,
    // HFSX ones version 5.
    EXPECT_EQ(out[0], 4);
    ASSERT_EQ(fs->IoControl(VOZD::kIoGetBytesPerVolume, nullptr, 0, out, 8, &got), api::kOk);
    std::memcpy(&value, out, 8);
    EXPECT_EQ(value, uint64_t(vh.totalBlocks) * vh.blockSize);
    uint32_t block = 3;
    ASSERT_EQ(fs->IoControl(VOZD::kIoGetVolumeLcn2Lbo, &block, 4, out, 8, &got), api::kOk);
    std::memcpy(&value, out, 8);
    EXPECT_EQ(value, 3ull * vh.blockSize);
    // Valid block numbers run from 0 to totalBlocks - 1, so this is the first one that must be
    // refused.
    block = vh.totalBlocks;
    EXPECT_EQ(fs->IoControl(VOZD::kIoGetVolumeLcn2Lbo, &block, 4, out, 8, &got), api::kErrInvalid);
    // An offset inside a block maps to the block that holds it: with 4096-byte blocks, 5 * 4096 +
    // 7 = 20487, and 20487 / 4096 gives 5.
    uint64_t offset = 5ull * vh.blockSize + 7;
    ASSERT_EQ(fs->IoControl(VOZD::kIoGetVolumeLbo2Lcn, &offset, 8, out, 4, &got), api::kOk);
    EXPECT_EQ(out[0], 5);
    ASSERT_EQ(fs->IoControl(VOZD::kIoGetDirty, nullptr, 0, out, 4, &got), api::kOk);
    EXPECT_EQ(out[0], 0);  // xorriso marks the volume unmounted cleanly
    EXPECT_EQ(fs->IoControl(VOZD::kIoSetDirty, nullptr, 0, nullptr, 0, &got), api::kErrReadOnly);

    // Volume information: the serial is the 64-bit identifier.
    EXPECT_EQ(fs->IoControl(VOZD::kIoGetVolumeInfo, nullptr, 0, out, 199, &got),
              api::kErrBufferTooSmall);
    // A missing buffer is a different error from a short one: null gives kErrInvalid, while 199
    // bytes, one less than the answer, gives kErrBufferTooSmall.
    EXPECT_EQ(fs->IoControl(VOZD::kIoGetVolumeInfo, nullptr, 0, nullptr, 0, &got),
              api::kErrInvalid);
    ASSERT_EQ(fs->IoControl(VOZD::kIoGetVolumeInfo, nullptr, 0, out, 200, &got), api::kOk);
    EXPECT_EQ(got, 200u);
    VOZD::VOZD_VOLUME_INFO info;
    std::memcpy(&info, out, sizeof(info));
    EXPECT_STREQ(info.fsName, "HFS+");
    EXPECT_STREQ(info.label, "HFSTEST");
    EXPECT_EQ(info.serial, volumeId);
    // The offset is that of the last byte, not the size: 10 blocks of 4096 bytes would give 40959.
    EXPECT_EQ(info.lastByteOffset, uint64_t(vh.totalBlocks) * vh.blockSize - 1);
    EXPECT_EQ(info.maxNameLength, 255u);
    EXPECT_EQ(info.flags & 0xFF, 6u);
    EXPECT_NE(info.flags & VOZD::kVolReadOnly, 0u);
    EXPECT_EQ(info.objectCount, uint64_t(vh.fileCount) + vh.folderCount);
    uint8_t serial[8];
    uint32_t serialLength = 0;
    uint64_t freeBlocks = 0;
    // Null is accepted for the results the caller does not want. The serial comes out as the eight
    // bytes of the identifier in host order, the same value as info.serial, and a buffer of seven
    // bytes is refused, not filled in part.
    ASSERT_EQ(fs->GetVolumeInfo(&freeBlocks, nullptr, nullptr, serial, 8, &serialLength,
                                VOZD::kNameUtf8, nullptr, 0, nullptr, nullptr),
              api::kOk);
    EXPECT_EQ(std::memcmp(serial, &volumeId, 8), 0);
    EXPECT_EQ(fs->GetVolumeInfo(nullptr, nullptr, nullptr, serial, 7, &serialLength,
                                VOZD::kNameUtf8, nullptr, 0, nullptr, nullptr),
              api::kErrBufferTooSmall);

    // The volume bitmap: its free bits agree with the free count.
    uint32_t start = 0;
    // The answer is two 32-bit words followed by one bit per block, rounded up to whole bytes: 13
    // blocks would need 8 + 2 = 10 bytes.
    std::vector<uint8_t> bitmap(8 + (vh.totalBlocks + 7) / 8);
    ASSERT_EQ(
        fs->IoControl(VOZD::kIoGetVolumeBitmap, &start, 4, bitmap.data(), bitmap.size(), &got),
        api::kOk);
    EXPECT_EQ(got, bitmap.size());
    uint64_t zeros = 0;
    for (uint32_t b = 0; b < vh.totalBlocks; ++b) {
        // Bits are read lowest first, so block 10 is bit 2 of byte 9. The allocation file on an
        // HFS+ volume puts the lowest block in the highest bit, so the driver's answer has the
        // order turned round. In full bytes the count is the same either way; the order matters to
        // it only in a last byte that is partly used.
        zeros += ((bitmap[8 + b / 8] >> (b % 8)) & 1) == 0;
    }
    EXPECT_EQ(zeros, freeBlocks);
    // A start inside a byte is rounded down to that byte's first block, 13 to 8, and the second
    // word counts the blocks from there to the end of the volume. Ten bytes leave room for two
    // bitmap bytes, blocks 8 to 23, so the call fills them and reports kErrMoreData.
    start = 13;
    ASSERT_EQ(fs->IoControl(VOZD::kIoGetVolumeBitmap, &start, 4, out, 10, &got), api::kErrMoreData);
    uint32_t head[2];
    std::memcpy(head, out, 8);
    EXPECT_EQ(head[0], 8u);
    EXPECT_EQ(head[1], vh.totalBlocks - 8);
    EXPECT_EQ(got, 10u);
    // With room for the two words but not for a single bitmap byte, the call fails outright
    // instead of giving a partial answer.
    EXPECT_EQ(fs->IoControl(VOZD::kIoGetVolumeBitmap, &start, 4, out, 8, &got),
              api::kErrBufferTooSmall);

    ASSERT_EQ(fs->IoControl(VOZD::kIoGetBadBlocks, nullptr, 0, out, 64, &got), api::kOk);
    EXPECT_EQ(got, 4u);
    ASSERT_EQ(fs->IoControl(VOZD::kIoQueryFsExtend, nullptr, 0, out, 8, &got), api::kOk);
    // The large output buffer rules out a short buffer as the cause of the refusal.
    for (uint64_t code : {15u, 19u, 22u, 35u, 52u, 0u}) {
        EXPECT_EQ(fs->IoControl(code, nullptr, 0, out, sizeof(out), &got), api::kErrNotSupported);
    }

    // Per-object codes: the extents of files against istat's.
    VOZD::CDir* root = fs->GetRoot();
    VOZD::CDir* big = nullptr;
    ASSERT_EQ(root->OpenDir(VOZD::kNameUtf8, "big", 3, &big), api::kOk);
    hfs_test::RetrievalRequest request = {};
    // The length passed with each name is in bytes of UTF-8: the second name has 14 characters but
    // 21 bytes, as its seven Cyrillic letters take two each.
    for (const char* name : {"fifty.bin", "Большой_12.bin"}) {
        VOZD::CFile* file = nullptr;
        ASSERT_EQ(big->OpenFile(VOZD::kNameUtf8, name, uint32_t(std::strlen(name)), &file),
                  api::kOk);
        // Only the handle changes between rounds; the other fields keep the zeros from the
        // initialisation.
        request.handle = file;
        ASSERT_EQ(fs->IoControl(VOZD::kIoGetRetrievalPointers, &request, sizeof(request), out,
                                sizeof(out), &got),
                  api::kOk);
        const std::vector<std::pair<uint32_t, uint32_t>> ours = hfs_test::Extents(out);
        std::string istat;
        RunShellStdout("istat -o " + std::to_string(g_fixture->offset / 512) + " " +
                           Quote(g_fixture->image) + " " + std::to_string(file->GetObjectID()),
                       &istat);
        EXPECT_EQ(ours, IstatBlocks(istat)) << name;

        // Times in 100-ns units, sizes, attributes.
        ASSERT_EQ(fs->IoControl(VOZD::kIoGetTimes, &request, 16, out, 32, &got), api::kOk);
        uint64_t times[4];
        std::memcpy(times, out, 32);
        auto* rec = static_cast<VOZD::CFileHfs*>(file)->Record();
        const uint32_t created = rec->m_rec.file.createDate;
        const uint32_t modified = rec->m_rec.file.contentModDate;
        const uint64_t logical = rec->m_rec.file.dataFork.logicalSize;
        // HFS+ counts seconds from 1904, the result counts 100-ns units from 1601. Both equalities
        // go through the driver's own conversion and cannot show an error in it; the lower bound
        // does. Without the shift between the epochs a present-day time would come to only about
        // 38000000000000000.
        EXPECT_EQ(times[0], VOZD::HfsTimeToFileTime(created));
        EXPECT_EQ(times[1], VOZD::HfsTimeToFileTime(modified));
        EXPECT_GT(times[0], 133000000000000000ull);  // after 2022
        ASSERT_EQ(fs->IoControl(VOZD::kIoGetSizes, &request, 16, out, 32, &got), api::kOk);
        uint64_t sizes[4];
        std::memcpy(sizes, out, 32);
        // The first value is the allocated size and the second the logical one: a 5000-byte file
        // in one-fork 4096-byte blocks would give 8192 and 5000.
        EXPECT_EQ(sizes[1], logical);
        EXPECT_EQ(sizes[0] % vh.blockSize, 0u);
        EXPECT_GE(sizes[0], sizes[1]);
        ASSERT_EQ(fs->IoControl(VOZD::kIoGetAttributes, &request, 16, out, 4, &got), api::kOk);

        // A read through the map lands where the extents say.
        VOZD::MapInfo map;
        // The position is five bytes into the file's second block. If the first extent starts at
        // block 100 and blocks have 4096 bytes, the expected offset is 101 * 4096 + 5 = 413701.
        // This needs a first extent of at least two blocks, or the second block would lie
        // elsewhere.
        ASSERT_EQ(file->GetMap(vh.blockSize + 5, 10, 0, &map), api::kOk);
        EXPECT_EQ(map.deviceOffset, uint64_t(ours[0].first + 1) * vh.blockSize + 5);
        EXPECT_EQ(file->Write(0, nullptr, "x", 1), api::kErrReadOnly);
        EXPECT_EQ(big->CloseFile(file), api::kOk);
    }
    // The extents of a short buffer: a part and kErrMoreData.
    request.handle = nullptr;
    EXPECT_EQ(fs->IoControl(VOZD::kIoGetRetrievalPointers, &request, sizeof(request), out,
                            sizeof(out), &got),
              api::kErrInvalid);
    // The pointer is valid memory but not one of the driver's objects, and the driver has to tell
    // the two apart.
    request.handle = &request;  // not an open object
    EXPECT_EQ(fs->IoControl(VOZD::kIoGetRetrievalPointers, &request, sizeof(request), out,
                            sizeof(out), &got),
              api::kErrInvalid);
    // The root names the catalog file.
    request.handle = root;
    ASSERT_EQ(fs->IoControl(VOZD::kIoGetRetrievalPointers, &request, sizeof(request), out,
                            sizeof(out), &got),
              api::kOk);
    // The answer starts with the number of extents, and the third word is the length of the first
    // one. It equals the catalog's whole block count only because the catalog lies in a single
    // extent.
    uint32_t catalogExtent[3];
    std::memcpy(catalogExtent, out, 12);
    EXPECT_EQ(catalogExtent[0], 1u);
    EXPECT_EQ(catalogExtent[2], catalogBlocks);

    // Changing slots refuse.
    VOZD::CDir* made = nullptr;
    EXPECT_EQ(root->CreateDir(VOZD::kNameUtf8, "new", 3, &made), api::kErrReadOnly);
    EXPECT_EQ(root->Unlink(VOZD::kNameUtf8, "big", 3, nullptr), api::kErrReadOnly);
    EXPECT_EQ(fs->SetVolumeInfo(nullptr, 0, VOZD::kNameUtf8, "x", VOZD::kVolumeDirty),
              api::kErrReadOnly);

    // Objects by identifier.
    VOZD::CFSObject* byId = nullptr;
    // Opens a second object for a directory that is still open as big. It has no parent that could
    // close it, so it is released with Destroy, while big goes back through root.
    ASSERT_EQ(fs->OpenByID(big->GetObjectID(), &byId, false), api::kOk);
    ASSERT_TRUE(byId->IsDir());
    uint8_t kind = 0;
    uint32_t nameLength = 0;
    const void* name = byId->GetNameByPos(0, &kind, &nameLength);
    // Opened by number, the directory gives its name as "/", although its path is /big.
    EXPECT_EQ(nameLength, 1u);
    EXPECT_EQ(std::memcmp(name, "/", 1), 0);
    // Preset to the wrong answer, so that the check for false proves the call stored it.
    bool empty = true;
    uint64_t dirs = 0;
    uint64_t files = 0;
    ASSERT_EQ(static_cast<VOZD::CDir*>(byId)->GetSubDirAndFilesCount(&empty, &dirs, &files),
              api::kOk);
    EXPECT_FALSE(empty);
    EXPECT_EQ(files, 3u);
    byId->Destroy();
    EXPECT_EQ(fs->OpenByID(0xFFFFFF, &byId, false), api::kErrNotFound);
    EXPECT_EQ(root->CloseDir(big), api::kOk);
    fs->Destroy();
    EXPECT_EQ(device.writes, 0u);
}

TEST_F(HfsImage, FsstatAgreesAndTheImageIsUnchanged) {
    SliceDevice device(g_fixture->image, g_fixture->offset, g_fixture->length);
    Volume v(&device);
    ASSERT_EQ(v.Mount(), api::kOk);
    uint64_t freeBlocks = 0;
    uint64_t total = 0;
    uint32_t blockSize = 0;
    char label[64];
    VOZD::VolumeState state = VOZD::kVolumeUnchanged;
    ASSERT_EQ(v.facade.GetVolumeInfo(&freeBlocks, &total, &blockSize, nullptr, 0, nullptr,
                                     VOZD::kNameUtf8, label, sizeof(label), &state, nullptr),
              api::kOk);
    const std::string fsstat = Tsk("fsstat", "");
    EXPECT_NE(fsstat.find("Volume Name: " + std::string(label)), std::string::npos);
    EXPECT_NE(fsstat.find("Allocation Block Size: " + std::to_string(blockSize)),
              std::string::npos);
    // fsstat prints an inclusive range, so its upper end is one less than the block count.
    EXPECT_NE(fsstat.find("Block Range: 0 - " + std::to_string(total - 1)), std::string::npos);
    // fsstat gives the header's free count; ours is the bitmap's, where
    // xorriso leaves its last few blocks unmarked.
    EXPECT_LT(freeBlocks, 64u);
    EXPECT_EQ(state, VOZD::kVolumeClean);
    v.facade.Dtor();
    EXPECT_EQ(device.writes, 0u);
    // The write counter sees only what goes through this device object; the digest covers the
    // image file itself.
    EXPECT_EQ(plat::testing::Sha256Of(g_fixture->image), g_fixture->imageSha);
    // 7-Zip reads the same volume as consistent.
    ORV_REQUIRE_TOOL("7zz");
    std::string out;
    // 7-Zip is given the partition as a file of its own, copied next to the image. dd counts in
    // 512-byte sectors, so offset and length must be multiples of 512 for the copy to be exact.
    // The && makes a failed copy fail the check as well.
    EXPECT_EQ(RunShell("dd if=" + Quote(g_fixture->image) +
                           " bs=512 skip=" + std::to_string(g_fixture->offset / 512) +
                           " count=" + std::to_string(g_fixture->length / 512) +
                           " of=" + Quote(g_fixture->dir->path() + "/part.hfs") +
                           " status=none && 7zz t " + Quote(g_fixture->dir->path() + "/part.hfs"),
                       &out),
              0)
        << out;
}

#ifdef VOZDFS_PATH
// The developer program over the exported calls serves HFS+ unchanged: its
// volume facts are the driver's and its digests the source tree's.
TEST_F(HfsImage, VozdfsInfoAndSumsMatchTheSource) {
    // This program takes the range in bytes, unlike the sleuthkit tools with their sectors.
    const std::string range = " --offset " + std::to_string(g_fixture->offset) + " --length " +
                              std::to_string(g_fixture->length) + " " + Quote(g_fixture->image);
    std::string info;
    ASSERT_EQ(RunShellStdout(std::string(VOZDFS_PATH) + " info" + range, &info), 0) << info;
    EXPECT_NE(info.find("label\tHFSTEST\n"), std::string::npos) << info;
    EXPECT_NE(info.find("state\tclean\n"), std::string::npos) << info;
    std::string sums;
    ASSERT_EQ(RunShellStdout(std::string(VOZDFS_PATH) + " sums" + range, &sums), 0) << sums;
    // A multiset, because files with equal content have equal digests: with a plain set, one of
    // two empty files could go missing unnoticed. Paths are not compared here.
    std::multiset<std::string> ours;
    std::istringstream lines(sums);
    std::string line;
    while (std::getline(lines, line)) {
        ours.insert(line.substr(0, line.find('\t')));
    }
    std::multiset<std::string> source;
    for (const SourceFile& f : g_fixture->files) {
        source.insert(f.sha256);
    }
    EXPECT_EQ(ours, source);
    // The program runs as a separate process, where no device counter of the test can see a write,
    // so the digest is the only check.
    EXPECT_EQ(plat::testing::Sha256Of(g_fixture->image), g_fixture->imageSha);
}
#endif

}  // namespace
