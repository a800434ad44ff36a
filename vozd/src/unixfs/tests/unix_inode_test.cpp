// The inode, file, directory and volume layers of the Unix-like framework,
// driven through the facade over the toy inode file system.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/api/result.h"
#include "enginetest/cut_device.h"
#include "enginetest/engine_services.h"
#include "enginetest/mem_device.h"
#include "enginetest/mounted_volume.h"
#include "testing/sha256.h"
#include "testing/tools.h"
#include "vozd/src/facade/fs_dispatch.h"
#include "vozd/src/facade/fs_dump.h"
#include "vozd/src/facade/fs_types.h"
#include "vozd/src/facade/vozd.h"
#include "vozd/src/fs_ioctl.h"
#include "vozd/src/unixfs/testfs/toy_fs.h"
#include "vozd/src/unixfs/unix_dir.h"
#include "vozd/src/unixfs/unix_fs.h"

namespace {

using VOZD::CDir;
using VOZD::CFile;
using VOZD::CVOZD;
using VOZD::FileInfo;
using VOZD::kNameUtf8;
using VOZD::MapInfo;
using VOZD::Result;

// Taken from the toy format, so the block counts below follow it. The arithmetic in several tests
// fits 1024 bytes: 5000 bytes take five blocks.
constexpr uint32_t kBlock = toy_fs::kBlockSize;

// Makes the same bytes for the same length and seed, so a test can rebuild the expected content
// and need not keep it. i * 131 alone repeats every 256 bytes; adding i >> 8 makes the pages
// differ, so swapped blocks are noticed. With seed 1, byte 0 is 7 and byte 256 is 8.
std::string Pattern(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        s[i] = char((i * 131 + seed * 7 + (i >> 8)) & 0xFF);
    }
    return s;
}

// Hands back the same pointer without its type. The encoding is told to the facade separately, as
// kNameUtf8.
const void* U8(const char* s) {
    return s;
}

class ToyVolume : public ::testing::Test, public testing_vol::MountedVolume {
protected:
    // The device is given the address of m_image and not a copy, so tests can resize, restore or
    // inspect the vector and the device follows. m_image is declared before m_device and is
    // therefore constructed first.
    ToyVolume()
        : MountedVolume(nullptr, toy_fs::kToyType, false, 132000000000000000),
          m_image(2048 * kBlock),
          m_device(&m_image) {
        // The factory has to be registered before the first Mount. The table outlives the fixture,
        // so the previous entry is kept for the destructor to put back.
        m_saved = VOZD::SetFsFactory(toy_fs::kToyType, toy_fs::CreateToyFs);
        devices[0] = &m_device;
        EXPECT_EQ(toy_fs::Format(&m_device), api::kOk);
    }
    // The file system came from the toy factory, so the volume is taken down before that factory
    // is replaced.
    ~ToyVolume() override {
        facade.Dtor();
        VOZD::SetFsFactory(toy_fs::kToyType, m_saved);
    }

    // The type is checked only after a successful mount; a refusal goes back to the caller, and
    // several tests expect one.
    Result Mount(uint64_t flags = 0) {
        uint64_t type = 0;
        const Result rc = facade.Init(devices, 1, toy_fs::kToyType, &type, flags, nullptr);
        if (rc == api::kOk) {
            EXPECT_EQ(type, toy_fs::kToyType);
        }
        return rc;
    }
    // Taking the facade down drops everything held in memory, so what is read afterwards comes
    // from the device. If the mount fails, the assertion leaves just this helper and not the test.
    void Remount() {
        facade.Dtor();
        ASSERT_EQ(Mount(), api::kOk);
    }

    Result WriteFile(const char* path, const std::string& data) {
        VOZD::VOZDFileHandle* handle = nullptr;
        Result rc = facade.Open(&handle, kNameUtf8, path, VOZD::kOpenCreate | VOZD::kOpenTruncate);
        if (rc != api::kOk) {
            return rc;
        }
        size_t done = 0;
        rc = facade.Write(&done, data.data(), data.size(), handle);
        // The handle is closed even when the write failed. The write's error is returned first,
        // and the result of Close counts only if the write went well.
        const Result closed = facade.Close(handle);
        return rc != api::kOk ? rc : closed;
    }
    // The whole content, or "<missing>".
    std::string ReadFile(const char* path) {
        // Failures come back as marker strings, so a test can compare them like content and ask
        // for "<missing>" as an expected answer.
        VOZD::VOZDFileHandle* handle = nullptr;
        if (facade.Open(&handle, kNameUtf8, path, 0) != api::kOk) {
            return "<missing>";
        }
        std::string out;
        // This size is not a multiple of the block size, so reading a longer file also covers
        // reads that start inside a block and cross into the next.
        char buffer[1500];
        for (;;) {
            size_t done = 0;
            if (facade.Read(&done, buffer, sizeof(buffer), handle) != api::kOk) {
                out = "<read error>";
                break;
            }
            if (done == 0) {
                // A successful read of zero bytes is the end of the file.
                break;
            }
            out.append(buffer, done);
        }
        facade.Close(handle);
        return out;
    }
    // Looks at the device bytes as they are now. Changes that the mounted volume still keeps in
    // memory do not show, so callers flush or unmount first when they need them.
    toy_fs::Image Image() { return toy_fs::Image(m_image); }
    // Asked from the facade at every call and not kept in the fixture, because Remount takes the
    // mounted file system down. The cast holds as long as the toy type is the one mounted.
    VOZD::CUnixFileSystem* Fs() {
        return static_cast<VOZD::CUnixFileSystem*>(facade.GetFileSystem());
    }
    VOZD::CUnixDir* Root() { return static_cast<VOZD::CUnixDir*>(Fs()->GetRoot()); }
    // The check here is not fatal: after a failure the zeroed info gives 0 links and the caller's
    // comparison fails as well.
    uint32_t Links(const char* path) {
        FileInfo info{};
        EXPECT_EQ(facade.GetFSObjInfo(kNameUtf8, path, &info), api::kOk) << path;
        return info.links;
    }
    // Takes the extents from the inode record on the device, so the file's changes must have been
    // flushed there before. They serve as an independent answer to compare the driver's mapping
    // with.
    std::vector<toy_fs::Extent> Extents(uint64_t inode) {
        const toy_fs::InodeRecord rec = Image().Inode(uint32_t(inode));
        std::vector<toy_fs::Extent> out;
        for (uint32_t i = 0; i < rec.extentCount; ++i) {
            out.push_back({rec.extents[i].logical, rec.extents[i].physical, rec.extents[i].count});
        }
        return out;
    }

    std::vector<uint8_t> m_image;
    testing_dev::CutDevice m_device;
    VOZD::FsFactory m_saved = nullptr;
};

TEST_F(ToyVolume, FilesAndDirectoriesReadBackEqualAfterRemount) {
    ASSERT_EQ(Mount(), api::kOk);
    ASSERT_EQ(facade.MkDir(kNameUtf8, U8("/d"), nullptr), api::kOk);
    ASSERT_EQ(facade.MkDir(kNameUtf8, U8("/d/e"), nullptr), api::kOk);
    // The sizes cover no data at all, a single byte, one byte short of a block, exactly one block,
    // and files of several blocks with a partial last one.
    const std::vector<std::pair<std::string, size_t>> files = {
        {"/empty", 0},        {"/one", 1},        {"/d/almost", kBlock - 1},
        {"/d/block", kBlock}, {"/d/e/odd", 3000}, {"/d/e/big", 20000}};
    uint32_t seed = 0;
    for (const auto& [path, size] : files) {
        // The seed is raised before use in both loops, and the files come in the same order, so
        // the third file gets seed 3 when written and when compared.
        ASSERT_EQ(WriteFile(path.c_str(), Pattern(size, ++seed)), api::kOk) << path;
    }
    Remount();
    seed = 0;
    for (const auto& [path, size] : files) {
        EXPECT_EQ(ReadFile(path.c_str()), Pattern(size, ++seed)) << path;
    }
    // The search lists every name of a directory, "." and ".." included.
    FileInfo info{};
    VOZD::VOZDSearchHandle* search = nullptr;
    std::vector<std::string> names;
    ASSERT_EQ(facade.FindFirst(kNameUtf8, U8("/d/*"), &info, &search, 0), api::kOk);
    // FindFirst already delivers an entry, so the body runs once before FindNext is asked. The
    // loop ends on any result other than success.
    do {
        names.emplace_back(reinterpret_cast<const char*>(info.name), info.nameLength);
    } while (facade.FindNext(search, &info) == api::kOk);
    facade.FindClose(search);
    // Sorted because the order in which a directory lists its names is not what is being tested.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".", "..", "almost", "block", "e"}));
    facade.Dtor();
    // Check answers with a text describing what is wrong, and an empty one for a consistent image.
    // It runs after the unmount so that all changes are on the device.
    EXPECT_EQ(toy_fs::Check(Image()), "");
}

TEST_F(ToyVolume, GetMapAndRetrievalPointersFollowTheExtents) {
    ASSERT_EQ(Mount(), api::kOk);
    // Interleaved growth gives /a three extents.
    for (int round = 0; round < 3; ++round) {
        // Each round appends two blocks to /a and then two to /b. The blocks after /a's end are
        // taken by /b by the time /a grows again, so its three parts cannot join. The open does
        // not truncate, and the seek to the end makes the write an append.
        for (const char* path : {"/a", "/b"}) {
            VOZD::VOZDFileHandle* handle = nullptr;
            ASSERT_EQ(facade.Open(&handle, kNameUtf8, path, VOZD::kOpenCreate), api::kOk);
            ASSERT_EQ(facade.Seek(handle, 0, VOZD::kSeekEnd), api::kOk);
            const std::string data = Pattern(2 * kBlock, round);
            size_t done = 0;
            ASSERT_EQ(facade.Write(&done, data.data(), data.size(), handle), api::kOk);
            facade.Close(handle);
        }
    }
    ASSERT_EQ(facade.FlushAll(), api::kOk);
    // The extents are read from the device image below, so the inode records have to be written
    // out first.
    ASSERT_EQ(Fs()->Flush(false), api::kOk);
    CFile* file = nullptr;
    ASSERT_EQ(Root()->OpenFile(kNameUtf8, "a", 1, &file), api::kOk);
    const std::vector<toy_fs::Extent> extents = Extents(file->GetObjectID());
    ASSERT_EQ(extents.size(), 3u);

    for (const toy_fs::Extent& e : extents) {
        MapInfo map{};
        // Starts 0x200 bytes into the extent to show that an offset inside a block is carried over
        // to the device offset and reported as the head.
        const uint64_t offset = uint64_t(e.logical) * kBlock + 0x200;
        ASSERT_EQ(file->GetMap(offset, 64 * kBlock, 0, &map), api::kOk);
        EXPECT_EQ(map.deviceOffset, uint64_t(e.physical) * kBlock + 0x200);
        EXPECT_EQ(map.head, 0x200u);
        // 64 blocks are asked for, but the answer stops at the end of the extent. For two blocks
        // of 1024 bytes that leaves 2048 - 512 = 1536.
        EXPECT_EQ(map.length, uint64_t(e.count) * kBlock - 0x200);
        EXPECT_EQ(map.allocatedSize, 6u * kBlock);
    }
    MapInfo hole{};
    // Block 100 lies far past the file's six. That is answered as a hole, with success, and not as
    // an error.
    ASSERT_EQ(file->GetMap(100 * kBlock, kBlock, 0, &hole), api::kOk);
    EXPECT_EQ(hole.deviceOffset, VOZD::kMapHole);
    EXPECT_EQ(file->GetMap(0, 1, 0, nullptr), api::kErrInvalid);

    // Code 51: the 16-byte output holds one extent, a larger one all three.
    uint8_t in[32] = {};
    // The object travels as a raw pointer at the start of the input. The bytes after it stay zero,
    // and the listing then starts at cluster 0 of the file.
    std::memcpy(in, &file, sizeof(file));
    std::vector<uint8_t> out(16);
    size_t returned = 0;
    EXPECT_EQ(facade.FsIoControl(VOZD::kIoGetRetrievalPointers, in, sizeof(in), out.data(),
                                 out.size(), &returned),
              api::kErrMoreData);
    EXPECT_EQ(returned, 16u);
    // The header takes 8 bytes and each extent another 8, which gives 32 for three. The 16 bytes
    // used before hold the header and one extent.
    out.assign(8 + 8 * 3, 0);
    ASSERT_EQ(facade.FsIoControl(VOZD::kIoGetRetrievalPointers, in, sizeof(in), out.data(),
                                 out.size(), &returned),
              api::kOk);
    EXPECT_EQ(returned, 32u);
    auto* rp = reinterpret_cast<VOZD::RETRIEVAL_POINTERS_BUFFER*>(out.data());
    ASSERT_EQ(rp->ExtentCount, 3u);
    EXPECT_EQ(rp->StartingVcn, 0u);
    for (size_t i = 0; i < 3; ++i) {
        uint32_t next = 0;
        uint32_t lcn = 0;
        // Each entry is a pair of 32-bit values: the file cluster after the extent's end, then its
        // first device cluster. With two blocks per round the first values run 2, 4, 6.
        std::memcpy(&next, out.data() + 8 + 8 * i, 4);
        std::memcpy(&lcn, out.data() + 12 + 8 * i, 4);
        EXPECT_EQ(next, extents[i].logical + extents[i].count);
        EXPECT_EQ(lcn, extents[i].physical);
    }
    // Code 89 reports the sizes of the named object.
    uint8_t sizes[32] = {};
    uint8_t in16[16] = {};
    std::memcpy(in16, &file, sizeof(file));
    ASSERT_EQ(facade.FsIoControl(VOZD::kIoGetSizes, in16, 16, sizes, 32, &returned), api::kOk);
    uint64_t size = 0;
    std::memcpy(&size, sizes + 8, 8);
    EXPECT_EQ(size, 6u * kBlock);
    // Compressed, shared and inline data have no device offset to give.
    VOZD::CUnixInode* inode = static_cast<VOZD::CUnixFile*>(file)->GetInode();
    const std::vector<std::pair<uint32_t, uint64_t>> special = {
        {toy_fs::kFlagCompressed, VOZD::kMapCompressed},
        {toy_fs::kFlagCloned, VOZD::kMapInline},
        {toy_fs::kFlagInline, VOZD::kMapInline}};
    for (const auto& [flag, answer] : special) {
        // The flag is only set on the inode in memory; the data stays plain. That is enough to
        // steer GetMap into each special answer.
        inode->SetFlags(flag);
        MapInfo map{};
        ASSERT_EQ(file->GetMap(0, kBlock, 0, &map), api::kOk);
        EXPECT_EQ(map.deviceOffset, answer) << flag;
    }
    FileInfo info{};
    ASSERT_EQ(file->GetObjectInfo(&info), api::kOk);
    // Relies on the loop above ending with the inline flag, which is still set at this point.
    EXPECT_NE(info.attributes & VOZD::kAttrInline, 0u);
    inode->SetFlags(toy_fs::kFlagCompressed);
    MapInfo map{};
    ASSERT_EQ(file->GetMap(0, kBlock, 1, &map), api::kOk);  // made plain first
    EXPECT_EQ(map.deviceOffset, uint64_t(extents[0].physical) * kBlock);
    // The made-up flags are taken off again before the file is let go, so that they do not end up
    // in its record.
    inode->SetFlags(0);
    file->Flush(true);

    // A directory has no map.
    CDir* dir = nullptr;
    ASSERT_EQ(facade.MkDir(kNameUtf8, U8("/dir"), nullptr), api::kOk);
    // A lookup goes by kind as well as by name: opening a directory as a file, or a file as a
    // directory, answers that nothing was found.
    ASSERT_EQ(Root()->OpenDir(kNameUtf8, "dir", 3, &dir), api::kOk);
    EXPECT_EQ(Root()->OpenFile(kNameUtf8, "dir", 3, &file), api::kErrNotFound);
    dir->Flush(true);
    EXPECT_EQ(Root()->OpenDir(kNameUtf8, "a", 1, &dir), api::kErrNotFound);
    // The refused opens above must not leave an object registered as open under the root.
    EXPECT_FALSE(Root()->HasOpenChildren());
}

TEST_F(ToyVolume, AllocateNotesThePendingSizeAndSetSizeTruncatesPastIt) {
    ASSERT_EQ(Mount(), api::kOk);
    ASSERT_EQ(WriteFile("/f", Pattern(kBlock, 1)), api::kOk);
    CFile* file = nullptr;
    ASSERT_EQ(Root()->OpenFile(kNameUtf8, "f", 1, &file), api::kOk);
    auto* inode = static_cast<VOZD::CUnixFile*>(file)->GetInode();
    MapInfo map{};
    // The file has one block already, so three more make four.
    ASSERT_EQ(file->Allocate(kBlock, 3 * kBlock, 0, &map), api::kOk);
    EXPECT_EQ(map.length, 3u * kBlock);
    EXPECT_EQ(inode->GetAllocatedBlocks(false), 4u);
    EXPECT_EQ(inode->GetSize(false), 4u * kBlock);  // the map grew the size
    // Allocation that only notes its end: the size field stays, and the next
    // SetSize to that same size still gives the blocks back.
    ASSERT_EQ(file->Allocate(4 * kBlock, 2 * kBlock, 1, &map), api::kOk);
    EXPECT_EQ(inode->GetAllocatedBlocks(false), 6u);
    EXPECT_EQ(inode->GetSize(false), 6u * kBlock);
    // Sets up by hand the state of a volume where blocks reach to 6 while the size field says 4.
    // SetSizeValue changes the field alone and frees nothing.
    inode->NotePendingSize(6 * kBlock);
    ASSERT_EQ(inode->SetSizeValue(4 * kBlock), api::kOk);
    // The requested size equals the size field, so without the pending note this would be a no-op
    // and blocks 4 and 5 would stay allocated. The note makes it truncate from 6 blocks to 4 and
    // is cleared by it.
    ASSERT_EQ(file->SetSize(4 * kBlock, nullptr, nullptr), api::kOk);
    EXPECT_EQ(inode->GetAllocatedBlocks(false), 4u);
    EXPECT_TRUE(inode->SizeSettled());
    // Reads stop at the size; past it nothing is read.
    char byte = 0;
    // Starts at 7 so that the zeros expected below must really have been written by Read.
    size_t done = 7;
    EXPECT_EQ(file->Read(9 * kBlock, &done, &byte, 1), api::kOk);
    EXPECT_EQ(done, 0u);
    // The offset equals the size, the first position with nothing to read. It is a success with
    // zero bytes, just like an offset far beyond.
    EXPECT_EQ(file->Read(4 * kBlock, &done, &byte, 1), api::kOk);
    EXPECT_EQ(done, 0u);
    file->Flush(true);
    facade.Dtor();
    EXPECT_EQ(toy_fs::Check(Image()), "");
}

TEST_F(ToyVolume, FreeBlocksGivesBackRunsAndSizesStayWithinTheFormat) {
    ASSERT_EQ(Mount(), api::kOk);
    VOZD::CUnixSuperBlock* super = Fs()->GetSuper();
    const uint64_t freeBefore = super->GetFreeBlocksCount();
    uint64_t first = 0;
    uint64_t count = 0;
    ASSERT_EQ(super->AllocDiskSpace(5, &first, &count, 0), api::kOk);
    ASSERT_EQ(count, 5u);
    // FreeBlocks works on 32-bit block numbers, so the whole run has to fit before it is narrowed.
    ASSERT_LE(first + 4, UINT32_MAX);
    const uint32_t f = uint32_t(first);
    // The zero in the fourth place stands for a block that is not there and has to be skipped. It
    // splits the list into the runs f to f + 2 and f + 4 alone.
    uint32_t blocks[] = {f, f + 1, f + 2, 0, f + 4};
    ASSERT_EQ(Root()->GetInode()->FreeBlocks(blocks, 5, false), api::kOk);
    for (uint32_t b : blocks) {
        EXPECT_EQ(b, 0u);
    }
    // Block f + 3 was left out above and is still allocated. Freeing it now brings the free count
    // back to where it began, which would fail if the first call had freed it as well.
    uint32_t last[] = {f + 3};
    ASSERT_EQ(Root()->GetInode()->FreeBlocks(last, 1, false), api::kOk);
    ASSERT_EQ(Fs()->Flush(false), api::kOk);
    EXPECT_EQ(super->GetFreeBlocksCount(), freeBefore);

    // A size needing 2^32 blocks is refused; the settled size is a no-op.
    ASSERT_EQ(WriteFile("/f", "abc"), api::kOk);
    CFile* file = nullptr;
    ASSERT_EQ(Root()->OpenFile(kNameUtf8, "f", 1, &file), api::kOk);
    EXPECT_EQ(file->SetSize((uint64_t{1} << 32) * kBlock, nullptr, nullptr), api::kErrInvalid);
    EXPECT_EQ(file->SetSize(3, nullptr, nullptr), api::kOk);
    uint64_t size = 0;
    ASSERT_EQ(file->GetSize(&size, nullptr, nullptr), api::kOk);
    EXPECT_EQ(size, 3u);
    file->Flush(true);
    facade.Dtor();
    EXPECT_EQ(toy_fs::Check(Image()), "");
}

TEST_F(ToyVolume, VolumeLabelAndClusterOffsets) {
    ASSERT_EQ(Mount(), api::kOk);
    // Only the label is given. The null and zero arguments and kVolumeUnchanged leave the rest of
    // the volume's information alone.
    ASSERT_EQ(facade.SetVolumeInfo(nullptr, 0, kNameUtf8, "renamed", VOZD::kVolumeUnchanged),
              api::kOk);
    Remount();
    char label[32] = {};
    uint64_t total = 0;
    uint32_t cluster = 0;
    VOZD::VolumeState state = VOZD::kVolumeUnchanged;
    ASSERT_EQ(facade.GetVolumeInfo(nullptr, &total, &cluster, nullptr, 0, nullptr, kNameUtf8, label,
                                   sizeof(label), &state, nullptr),
              api::kOk);
    EXPECT_STREQ(label, "renamed");
    EXPECT_EQ(total, 2048u);
    EXPECT_EQ(cluster, kBlock);
    EXPECT_EQ(state, VOZD::kVolumeClean);
    size_t returned = 0;
    // Cluster 2048 is one past the last, and its offset is the end of the volume. It is accepted
    // as a limit, while 2049 is refused.
    uint64_t number = 2048;
    uint64_t offset = 0;
    ASSERT_EQ(facade.FsIoControl(VOZD::kIoGetVolumeLcn2Lbo, &number, 8, &offset, 8, &returned),
              api::kOk);
    EXPECT_EQ(offset, 2048u * kBlock);
    number = 2049;
    EXPECT_EQ(facade.FsIoControl(VOZD::kIoGetVolumeLcn2Lbo, &number, 8, &offset, 8, &returned),
              api::kErrInvalid);
    // No input at all is read as cluster 0.
    ASSERT_EQ(facade.FsIoControl(VOZD::kIoGetVolumeLcn2Lbo, nullptr, 0, &offset, 8, &returned),
              api::kOk);
    EXPECT_EQ(offset, 0u);
    ASSERT_EQ(facade.FsIoControl(VOZD::kIoSetDirty, nullptr, 0, nullptr, 0, &returned), api::kOk);
    uint32_t dirty = 0;
    ASSERT_EQ(facade.FsIoControl(VOZD::kIoGetDirty, nullptr, 0, &dirty, 4, &returned), api::kOk);
    EXPECT_EQ(dirty, 1u);
    // The dirty mark is kept on the volume: an orderly unmount does not clear it, and the next
    // mount still reports it.
    Remount();
    ASSERT_EQ(facade.GetVolumeState(&state), api::kOk);
    EXPECT_EQ(state, VOZD::kVolumeDirty);
}

TEST_F(ToyVolume, UnlinkRenameAndHardLinksKeepTheLinkCounts) {
    ASSERT_EQ(Mount(), api::kOk);
    const std::string a = Pattern(2500, 3);
    ASSERT_EQ(WriteFile("/a", a), api::kOk);
    ASSERT_EQ(facade.MkDir(kNameUtf8, U8("/d"), nullptr), api::kOk);
    CFile* file = nullptr;
    ASSERT_EQ(Root()->OpenFile(kNameUtf8, "a", 1, &file), api::kOk);
    // The second name goes to the open file's inode, so the link count becomes 2 and no data is
    // copied.
    ASSERT_EQ(Root()->Link(file, kNameUtf8, "b", 1), api::kOk);
    EXPECT_EQ(Root()->Link(file, kNameUtf8, "b", 1), api::kErrExists);
    EXPECT_EQ(Root()->Link(nullptr, kNameUtf8, "c", 1), api::kErrInvalid);
    file->Flush(true);
    EXPECT_EQ(Links("/a"), 2u);
    EXPECT_EQ(Links("/b"), 2u);

    ASSERT_EQ(facade.Unlink(kNameUtf8, U8("/a")), api::kOk);
    EXPECT_EQ(ReadFile("/a"), "<missing>");
    // Taking away one of two names only lowers the count; the inode and its data stay for the
    // other.
    EXPECT_EQ(Links("/b"), 1u);
    ASSERT_EQ(facade.Rename(kNameUtf8, U8("/b"), U8("/d/c")), api::kOk);
    EXPECT_EQ(ReadFile("/d/c"), a);
    // Moves a directory that has an entry. The file inside must be reachable by the new path
    // without being touched itself.
    ASSERT_EQ(facade.Rename(kNameUtf8, U8("/d"), U8("/e")), api::kOk);
    EXPECT_EQ(ReadFile("/e/c"), a);

    // A directory with an entry is refused; "." cannot go.
    EXPECT_EQ(Root()->Unlink(kNameUtf8, "e", 1, nullptr), api::kErrDirNotEmpty);
    EXPECT_TRUE(svc.Logged("Directory isn't empty - can't delete it!"));
    EXPECT_EQ(Root()->Unlink(kNameUtf8, ".", 1, nullptr), api::kErrNotFound);
    EXPECT_EQ(Root()->Unlink(kNameUtf8, "zz", 2, nullptr), api::kErrNotFound);
    ASSERT_EQ(facade.Unlink(kNameUtf8, U8("/e/c")), api::kOk);
    EXPECT_EQ(Root()->Unlink(kNameUtf8, "e", 1, nullptr), api::kOk);
    Remount();
    EXPECT_EQ(ReadFile("/e/c"), "<missing>");
    facade.Dtor();
    const toy_fs::Image image = Image();
    EXPECT_EQ(toy_fs::Check(image), "");
    // The root directory is the only inode left.
    EXPECT_EQ(image.super.usedInodes, 1u);
    // The fixed part is 67 blocks for the superblock, the journal header, 64 journal blocks and
    // the bitmap, then 8 for the inode table and 1 for the root directory. Of 2048 blocks 1972
    // must be free, so nothing that was deleted still holds any.
    EXPECT_EQ(image.super.freeBlocks, Image().super.blocksCount - 67 - 8 - 1);
}

TEST_F(ToyVolume, AFileUnlinkedWhileOpenKeepsItsDataUntilClosed) {
    ASSERT_EQ(Mount(), api::kOk);
    const std::string data = Pattern(3000, 9);
    ASSERT_EQ(WriteFile("/f", data), api::kOk);
    // Read from the device while /f's blocks have not been booked there yet, so this is the count
    // of the empty volume. That is why the end of the test subtracts just the five blocks of /g
    // and nothing for /f.
    const uint64_t freeBefore = Image().super.freeBlocks;
    VOZD::VOZDFileHandle* handle = nullptr;
    ASSERT_EQ(facade.Open(&handle, kNameUtf8, "/f", 0), api::kOk);
    ASSERT_EQ(facade.Unlink(kNameUtf8, U8("/f")), api::kOk);
    EXPECT_TRUE(svc.Logged("(DelOnClose)"));
    std::string back(data.size(), '\0');
    size_t done = 0;
    ASSERT_EQ(facade.Read(&done, back.data(), back.size(), handle), api::kOk);
    EXPECT_EQ(back, data);
    // Nothing new may land on the blocks of the open file.
    ASSERT_EQ(WriteFile("/g", Pattern(5000, 2)), api::kOk);
    // The same handle reads the file again from its start. If the unlink had freed the blocks at
    // once, /g could have taken them and this would return its bytes.
    ASSERT_EQ(facade.Seek(handle, 0, VOZD::kSeekAbsolute), api::kOk);
    ASSERT_EQ(facade.Read(&done, back.data(), back.size(), handle), api::kOk);
    EXPECT_EQ(back, data);
    // The last use of the unlinked file ends here, and its blocks are given back.
    ASSERT_EQ(facade.Close(handle), api::kOk);
    facade.Dtor();
    const toy_fs::Image image = Image();
    EXPECT_EQ(toy_fs::Check(image), "");
    EXPECT_EQ(image.super.freeBlocks, freeBefore - 5);
}

TEST_F(ToyVolume, SymbolicLinkChainsStopAfterSixLinks) {
    ASSERT_EQ(Mount(), api::kOk);
    ASSERT_EQ(WriteFile("/t", "target"), api::kOk);
    ASSERT_EQ(facade.MkDir(kNameUtf8, U8("/sub"), nullptr), api::kOk);
    CDir* root = Root();
    uint64_t id = 0;
    // l1 -> /t, l2 -> l1 (relative), ... l7 -> l6.
    ASSERT_EQ(root->CreateSymLink(kNameUtf8, "l1", 2, "/t", 2, &id), api::kOk);
    for (int i = 2; i <= 7; ++i) {
        const std::string name = "l" + std::to_string(i);
        // Even numbers get an absolute target and odd ones a relative target: l2 points to /l1 and
        // l3 to l2. The chain therefore mixes both ways of resolving a link.
        const std::string target = (i % 2 == 0 ? "/l" : "l") + std::to_string(i - 1);
        ASSERT_EQ(root->CreateSymLink(kNameUtf8, name.data(), uint32_t(name.size()), target.data(),
                                      uint32_t(target.size()), &id),
                  api::kOk);
    }
    uint64_t t = 0;
    ASSERT_EQ(root->GetFSObjID(kNameUtf8, "t", 1, &t, false), api::kOk);
    uint64_t got = 0;
    // From l6 it takes six links to reach /t, the most that is allowed. From l7 it takes seven and
    // is refused.
    ASSERT_EQ(root->GetFSObjID(kNameUtf8, "l6", 2, &got, true), api::kOk);
    EXPECT_EQ(got, t);
    EXPECT_EQ(root->GetFSObjID(kNameUtf8, "l7", 2, &got, true), api::kErrCannotOpen);
    // Without following, the link's own inode is the answer, however long the chain behind it is.
    ASSERT_EQ(root->GetFSObjID(kNameUtf8, "l7", 2, &got, false), api::kOk);
    EXPECT_NE(got, t);
    // A loop ends at the same limit, from a subdirectory too.
    ASSERT_EQ(root->CreateSymLink(kNameUtf8, "x", 1, "/sub/y", 6, &id), api::kOk);
    CDir* sub = nullptr;
    ASSERT_EQ(root->OpenDir(kNameUtf8, "sub", 3, &sub), api::kOk);
    // x points to /sub/y and y back to ../x, so the walk has no end of its own and the link limit
    // is what stops it.
    ASSERT_EQ(sub->CreateSymLink(kNameUtf8, "y", 1, "../x", 4, &id), api::kOk);
    EXPECT_EQ(root->CheckSymLink(kNameUtf8, "x", 1), api::kErrCannotOpen);
    // A name that is not a link gets the same refusal as a loop; only a link that can be resolved
    // passes.
    EXPECT_EQ(root->CheckSymLink(kNameUtf8, "t", 1), api::kErrCannotOpen);
    EXPECT_EQ(root->CheckSymLink(kNameUtf8, "l1", 2), api::kOk);
    sub->Flush(true);
    char text[16] = {};
    uint32_t length = 0;
    ASSERT_EQ(root->ReadSymLink(kNameUtf8, "l2", 2, text, sizeof(text), &length), api::kOk);
    // The text is built from the returned length and does not count on a terminating zero.
    EXPECT_EQ(std::string(text, length), "/l1");
    EXPECT_EQ(root->ReadSymLink(kNameUtf8, "t", 1, text, sizeof(text), &length),
              api::kErrWrongKind);
    EXPECT_FALSE(root->HasOpenChildren());

    // By id: an absolute link is followed, a relative one answers itself.
    uint64_t l1 = 0;
    uint64_t l3 = 0;
    ASSERT_EQ(root->GetFSObjID(kNameUtf8, "l1", 2, &l1, false), api::kOk);
    ASSERT_EQ(root->GetFSObjID(kNameUtf8, "l3", 2, &l3, false), api::kOk);
    // The id goes in and comes out through the same variable, which holds the id of the object
    // actually opened afterwards.
    uint64_t walk = l1;
    uint16_t mode = 0;
    VOZD::CUnixInode* inode = nullptr;
    ASSERT_EQ(Fs()->OpenFsoByID(&walk, true, &mode, &inode), api::kOk);
    EXPECT_EQ(walk, t);
    EXPECT_EQ(mode & VOZD::kModeTypeMask, VOZD::kModeRegular);
    inode->Release();
    walk = l3;
    // l3 holds the relative target l2. An id names no directory to start from, so the link itself
    // is opened and the id stays the same.
    ASSERT_EQ(Fs()->OpenFsoByID(&walk, true, &mode, &inode), api::kOk);
    EXPECT_EQ(walk, l3);
    EXPECT_EQ(mode & VOZD::kModeTypeMask, VOZD::kModeSymLink);
    // A successful open hands out a reference that the caller has to release; the check after this
    // shows that none is left.
    inode->Release();
    EXPECT_FALSE(root->HasOpenChildren());
    facade.Dtor();
    EXPECT_EQ(toy_fs::Check(Image()), "");
}

TEST_F(ToyVolume, ControlCodesGoThroughTheDispatcher) {
    ASSERT_EQ(Mount(), api::kOk);
    ASSERT_EQ(WriteFile("/f", Pattern(5 * kBlock, 1)), api::kOk);
    ASSERT_EQ(Fs()->Flush(false), api::kOk);
    size_t returned = 0;

    // An object that is not open is refused, whatever it points to.
    FileInfo notOpen{};
    uint8_t in[32] = {};
    // The address is valid memory but not an open object. The driver has to compare it with the
    // objects it has open and may not simply use it.
    void* bogus = &notOpen;
    std::memcpy(in, &bogus, sizeof(bogus));
    uint8_t out[64] = {};
    EXPECT_EQ(facade.FsIoControl(VOZD::kIoGetRetrievalPointers, in, 32, out, 64, &returned),
              api::kErrInvalid);
    std::memset(in, 0, sizeof(in));
    EXPECT_EQ(facade.FsIoControl(VOZD::kIoGetSizes, in, 16, out, 32, &returned), api::kErrInvalid);
    CFile* file = nullptr;
    ASSERT_EQ(Root()->OpenFile(kNameUtf8, "f", 1, &file), api::kOk);
    std::memcpy(in, &file, sizeof(file));
    file->Flush(true);  // closed: the same address is no longer open
    EXPECT_EQ(facade.FsIoControl(VOZD::kIoGetSizes, in, 16, out, 32, &returned), api::kErrInvalid);

    // The volume bitmap is the toy's, from any first cluster.
    const toy_fs::Image image = Image();
    const uint64_t blocks = image.super.blocksCount;
    // 0 and 600 are multiples of 8 and 13 is not, so both the plain and the rounded start are
    // covered.
    for (uint32_t first : {0u, 13u, 600u}) {
        std::vector<uint8_t> bitmap(8 + blocks / 8);
        ASSERT_EQ(facade.FsIoControl(VOZD::kIoGetVolumeBitmap, &first, 4, bitmap.data(),
                                     bitmap.size(), &returned),
                  api::kOk);
        uint32_t start = 0;
        uint32_t count = 0;
        std::memcpy(&start, bitmap.data(), 4);
        std::memcpy(&count, bitmap.data() + 4, 4);
        // The answer starts on a whole byte. For 13 the start is 8, the count 2048 - 8 = 2040
        // clusters, and the length 8 + 255 = 263 bytes.
        EXPECT_EQ(start, first & ~7u);
        EXPECT_EQ(count, blocks - start);
        EXPECT_EQ(returned, 8 + (blocks - start) / 8);
        for (uint64_t b = start; b < blocks; ++b) {
            // Shifting by b % 8 is right without regard to start only because start is a multiple
            // of 8.
            const bool bit = (bitmap[8 + (b - start) / 8] >> (b % 8)) & 1;
            ASSERT_EQ(bit, image.BitSet(b)) << b;
        }
    }
    uint32_t first = 0;
    // There is room for the header and 4 bytes of bits. What fits is delivered, together with the
    // notice that more exists.
    std::vector<uint8_t> small(8 + 4);
    EXPECT_EQ(facade.FsIoControl(VOZD::kIoGetVolumeBitmap, &first, 4, small.data(), small.size(),
                                 &returned),
              api::kErrMoreData);
    EXPECT_EQ(returned, 12u);
    first = uint32_t(blocks) + 1;
    EXPECT_EQ(facade.FsIoControl(VOZD::kIoGetVolumeBitmap, &first, 4, small.data(), small.size(),
                                 &returned),
              api::kErrInvalid);
    first = 0;
    // Eight bytes hold the header but no bits. This is refused as too small, not answered in part.
    EXPECT_EQ(facade.FsIoControl(VOZD::kIoGetVolumeBitmap, &first, 4, small.data(), 8, &returned),
              api::kErrBufferTooSmall);

    // Shrink and extend limits.
    uint64_t lastUsed = 0;
    for (uint64_t b = 0; b < blocks; ++b) {
        if (image.BitSet(b)) {
            lastUsed = b;
        }
    }
    uint64_t limit = 0;
    ASSERT_EQ(facade.FsIoControl(VOZD::kIoQueryFsShrink, nullptr, 0, &limit, 8, &returned),
              api::kOk);
    // A volume cannot end before its last used block, so the limit is the byte after that block.
    EXPECT_EQ(limit, (lastUsed + 1) * kBlock);
    uint64_t maxSize = 0;
    ASSERT_EQ(facade.FsIoControl(VOZD::kIoQueryFsExtend, nullptr, 0, &maxSize, 8, &returned),
              api::kOk);
    EXPECT_EQ(maxSize, ToyVolume::m_image.size());
    // Starts one block below the limit, which would cut off a block in use. The unchanged write
    // count after the refusal shows that the check comes before any change.
    VOZD::VOZD_FS_SHRINK shrink{nullptr, 0, limit - kBlock, nullptr};
    const int64_t writes = m_device.accepted;
    EXPECT_EQ(facade.FsIoControl(VOZD::kIoFsShrink, &shrink, sizeof(shrink), nullptr, 0, &returned),
              api::kErrNoRoom);
    EXPECT_EQ(m_device.accepted, writes);
    shrink.newSize = limit;
    ASSERT_EQ(facade.FsIoControl(VOZD::kIoFsShrink, &shrink, sizeof(shrink), nullptr, 0, &returned),
              api::kOk);
    uint64_t bytes = 0;
    ASSERT_EQ(facade.FsIoControl(VOZD::kIoGetBytesPerVolume, nullptr, 0, &bytes, 8, &returned),
              api::kOk);
    EXPECT_EQ(bytes, limit);
    // One block more than the device has. The new size must stay within the device, and exactly
    // its size is accepted.
    VOZD::VOZD_FS_EXTEND extend{maxSize + kBlock, nullptr, 0, nullptr};
    EXPECT_EQ(facade.FsIoControl(VOZD::kIoFsExtend, &extend, sizeof(extend), nullptr, 0, &returned),
              api::kErrInvalid);
    extend.newSize = maxSize;
    ASSERT_EQ(facade.FsIoControl(VOZD::kIoFsExtend, &extend, sizeof(extend), nullptr, 0, &returned),
              api::kOk);
    // Mounted again to show that the new size was stored on the device and not just kept in
    // memory.
    Remount();
    ASSERT_EQ(facade.FsIoControl(VOZD::kIoGetBytesPerVolume, nullptr, 0, &bytes, 8, &returned),
              api::kOk);
    EXPECT_EQ(bytes, maxSize);

    // Lengths the table asks for, and codes it does not know.
    uint8_t four[4] = {};
    // The division by the block size goes the other way here: the offset of five blocks gives
    // cluster 5. The result takes 8 bytes, so an output of 4 is refused.
    uint64_t offset = 5 * kBlock;
    EXPECT_EQ(facade.FsIoControl(VOZD::kIoGetVolumeLbo2Lcn, &offset, 8, four, 4, &returned),
              api::kErrBufferTooSmall);
    uint64_t cluster = 0;
    ASSERT_EQ(facade.FsIoControl(VOZD::kIoGetVolumeLbo2Lcn, &offset, 8, &cluster, 8, &returned),
              api::kOk);
    EXPECT_EQ(cluster, 5u);
    // Without an input this code is refused, while the opposite conversion takes a missing input
    // as 0.
    EXPECT_EQ(facade.FsIoControl(VOZD::kIoGetVolumeLbo2Lcn, nullptr, 0, &cluster, 8, &returned),
              api::kErrInvalid);
    EXPECT_EQ(facade.FsIoControl(999, nullptr, 0, nullptr, 0, &returned), api::kErrNotSupported);
    EXPECT_TRUE(svc.Logged("CUnixFileSystem::IoControl(999): is not implemented"));
    uint8_t info[200] = {};
    ASSERT_EQ(facade.FsIoControl(VOZD::kIoGetVolumeInfo, nullptr, 0, info, 200, &returned),
              api::kOk);
    EXPECT_STREQ(reinterpret_cast<const char*>(info), "TOYFS");
    EXPECT_STREQ(reinterpret_cast<const char*>(info + 16), "toy");
    uint64_t fsType = 0;
    ASSERT_EQ(facade.FsIoControl(VOZD::kIoGetFsType, nullptr, 0, &fsType, 8, &returned), api::kOk);
    EXPECT_EQ(fsType, toy_fs::kToyType);
    uint8_t serial[4] = {};
    uint32_t serialLength = 0;
    // The 4-byte buffer is too short for the volume's serial number, and the call fails rather
    // than cutting it.
    EXPECT_EQ(facade.GetVolumeInfo(nullptr, nullptr, nullptr, serial, sizeof(serial), &serialLength,
                                   kNameUtf8, nullptr, 0, nullptr, nullptr),
              api::kErrBufferTooSmall);
    facade.Dtor();
    EXPECT_EQ(toy_fs::Check(Image()), "");
}

TEST_F(ToyVolume, ReadOnlyAndShortDevicesAreRefused) {
    std::vector<uint8_t> whole = m_image;
    // The device reads straight from this vector, so it now ends one block before the volume does.
    // Without kMountShortDevice such a volume is not recognised.
    m_image.resize(m_image.size() - kBlock);
    EXPECT_EQ(Mount(), api::kErrNotRecognised);
    facade.Dtor();
    ASSERT_EQ(Mount(VOZD::kMountShortDevice), api::kOk);
    facade.Dtor();
    m_image = whole;
    // Set after the device has its full length again, so that the refusals below come from write
    // protection alone.
    m_device.readOnly = true;
    ASSERT_EQ(Mount(), api::kOk);
    EXPECT_EQ(ReadFile("/nothing"), "<missing>");
    EXPECT_EQ(WriteFile("/new", "x"), api::kErrReadOnly);
    EXPECT_EQ(facade.MkDir(kNameUtf8, U8("/d"), nullptr), api::kErrReadOnly);
    size_t returned = 0;
    EXPECT_EQ(facade.FsIoControl(VOZD::kIoSetDirty, nullptr, 0, nullptr, 0, &returned),
              api::kErrReadOnly);
    // Starts at 7, so the 0 must come from the call. Asking for the dirty state is allowed on a
    // read-only volume, setting it is not.
    uint32_t dirty = 7;
    ASSERT_EQ(facade.FsIoControl(VOZD::kIoGetDirty, nullptr, 0, &dirty, 4, &returned), api::kOk);
    EXPECT_EQ(dirty, 0u);
    facade.Dtor();
    // This also covers the earlier writable mount of the shortened device: mounting and unmounting
    // without a change wrote nothing.
    EXPECT_EQ(m_device.accepted, 1);  // the format only
}

TEST_F(ToyVolume, RefusalsWriteNothing) {
    ASSERT_EQ(Mount(), api::kOk);
    ASSERT_EQ(facade.MkDir(kNameUtf8, U8("/d"), nullptr), api::kOk);
    ASSERT_EQ(WriteFile("/d/f", "content"), api::kOk);
    // Brings the preparation to the device before the snapshot, so that later writes can come only
    // from the refused calls.
    Remount();
    const std::vector<uint8_t> before = m_image;
    const int64_t writes = m_device.accepted;
    EXPECT_EQ(Root()->Unlink(kNameUtf8, "d", 1, nullptr), api::kErrDirNotEmpty);
    EXPECT_EQ(facade.MkDir(kNameUtf8, U8("/d"), nullptr), api::kErrExists);
    const std::string longName = "/" + std::string(toy_fs::kMaxName + 1, 'n');
    EXPECT_EQ(WriteFile(longName.c_str(), "x"), api::kErrNameTooLong);
    EXPECT_EQ(Root()->Unlink(kNameUtf8, "..", 2, nullptr), api::kErrNotFound);
    // Moving a directory below itself would cut it off from the root.
    EXPECT_EQ(facade.Rename(kNameUtf8, U8("/d"), U8("/d/e")), api::kErrInvalid);
    EXPECT_EQ(facade.Rename(kNameUtf8, U8("/missing"), U8("/m2")), api::kErrNotFound);
    CFile* file = nullptr;
    // With no outputs this only asks whether the name exists, and it leaves nothing open to close.
    ASSERT_EQ(Root()->Open(kNameUtf8, "d", 1, nullptr, nullptr), api::kOk);
    EXPECT_EQ(Root()->CreateFile(kNameUtf8, "d", 1, &file), api::kErrExists);
    // Unmounting is the last point at which a refused call could still write something it had
    // prepared, so the comparison waits for it.
    facade.Dtor();
    EXPECT_EQ(m_device.accepted, writes);
    EXPECT_EQ(m_image, before);
}

TEST_F(ToyVolume, SearchMasksAndRestartAfterAChange) {
    ASSERT_EQ(Mount(), api::kOk);
    ASSERT_EQ(WriteFile("/a", "1"), api::kOk);
    // The mask and the position are handled in the base class. The two overrides are the least
    // that makes it usable, and no entry is enumerated through them.
    class Cursor final : public VOZD::CUnixEnumerator {
    public:
        explicit Cursor(api::IBaseMemoryManager* mm) : CUnixEnumerator(mm) {}
        uint32_t GetNameHash(const char*, uint32_t length) const override { return length; }
        Result SetNewEntry(uint64_t, const char*, uint32_t, uint8_t) override { return api::kOk; }
    };
    VOZD::CUnixInode* dir = Root()->GetInode();
    auto* cursor = new (svc.mm) Cursor(svc.mm);
    EXPECT_EQ(cursor->Init(Fs(), 0, dir, kNameUtf8, ".", 1), api::kErrBadValue);
    EXPECT_EQ(cursor->Init(Fs(), 0, dir, kNameUtf8, "..", 2), api::kErrBadValue);
    EXPECT_TRUE(svc.Logged("Invalid name"));
    const std::string longMask(300, 'm');
    EXPECT_EQ(cursor->Init(Fs(), 0, dir, kNameUtf8, longMask.data(), 300), api::kErrNameTooLong);
    ASSERT_EQ(cursor->Init(Fs(), 0, dir, kNameUtf8, "a*", 2), api::kOk);
    EXPECT_FALSE(cursor->MatchAll());
    EXPECT_EQ(std::string(cursor->Mask(), cursor->MaskLength()), "a*");
    // No mask means that every name matches.
    ASSERT_EQ(cursor->SetMask(nullptr, 0), api::kOk);
    EXPECT_TRUE(cursor->MatchAll());
    // An entry added since: the position is ignored once.
    dir->SetDirChanged(false);
    cursor->SetPosition(5);
    EXPECT_EQ(cursor->GetPosition(), 5u);
    ASSERT_EQ(WriteFile("/b", "2"), api::kOk);
    // Creating /b marked the directory as changed. This call is dropped, the position stays at 5
    // and the mark is used up, so the same call works the next time.
    cursor->SetPosition(9);
    EXPECT_EQ(cursor->GetPosition(), 5u);
    EXPECT_TRUE(svc.Logged("Directory have changes, force enumeration from beginning"));
    cursor->SetPosition(9);
    EXPECT_EQ(cursor->GetPosition(), 9u);
    cursor->Destroy();
}

// The state after an interrupted run is the one before or the one after it,
// whatever write the device stopped at.
TEST_F(ToyVolume, ACutAtAnyWriteLeavesTheOldOrTheNewState) {
    const std::string oldData = Pattern(2200, 4);
    const std::string keep = Pattern(1500, 5);
    const std::string newData = Pattern(5000, 6);
    const std::string inner = Pattern(700, 7);
    ASSERT_EQ(Mount(), api::kOk);
    ASSERT_EQ(WriteFile("/old", oldData), api::kOk);
    ASSERT_EQ(facade.MkDir(kNameUtf8, U8("/dir"), nullptr), api::kOk);
    ASSERT_EQ(WriteFile("/dir/keep", keep), api::kOk);
    facade.Dtor();
    // Taken after the unmount, so every round starts from a complete volume.
    const std::vector<uint8_t> base = m_image;

    // The results are ignored on purpose, since any step may fail once the device stops taking
    // writes. What counts is the state found afterwards. The unmount at the end belongs to the
    // run, because it may write what is still pending.
    auto run = [&]() {
        if (Mount() != api::kOk) {
            return;
        }
        facade.Unlink(kNameUtf8, U8("/old"));
        WriteFile("/new", newData);
        facade.MkDir(kNameUtf8, U8("/nd"), nullptr);
        WriteFile("/nd/f", inner);
        CFile* file = nullptr;
        if (Root()->OpenFile(kNameUtf8, "new", 3, &file) == api::kOk) {
            Root()->Link(file, kNameUtf8, "hard", 4);
            file->Flush(true);
        }
        facade.Rename(kNameUtf8, U8("/dir/keep"), U8("/kept"));
        facade.Dtor();
    };
    m_device.writes = m_device.accepted = 0;
    run();
    // The number of writes in an undisturbed run, which sets the range of cuts to try.
    const int64_t total = m_device.accepted;
    ASSERT_GT(total, 3);
    bool sawNew = false;
    // k = 0 lets no write through and k = total lets all of them through, so both ends are
    // included as the plain old and the plain new case.
    for (int64_t k = 0; k <= total; ++k) {
        SCOPED_TRACE("cut after write " + std::to_string(k));
        m_image = base;
        m_device.writes = m_device.accepted = 0;
        m_device.allowed = k;
        run();
        // The limit is lifted before the volume is mounted for inspection, so the mount and the
        // checks may write again.
        m_device.allowed = INT64_MAX;
        ASSERT_EQ(Mount(), api::kOk);
        // Whether /old is still there decides which state is expected. All the other changes must
        // agree with it, so a mix of both fails.
        const bool isNew = ReadFile("/old") == "<missing>";
        if (isNew) {
            EXPECT_EQ(ReadFile("/new"), newData);
            EXPECT_EQ(ReadFile("/hard"), newData);
            EXPECT_EQ(ReadFile("/nd/f"), inner);
            EXPECT_EQ(ReadFile("/kept"), keep);
            EXPECT_EQ(ReadFile("/dir/keep"), "<missing>");
            EXPECT_EQ(Links("/new"), 2u);
        } else {
            EXPECT_EQ(ReadFile("/old"), oldData);
            EXPECT_EQ(ReadFile("/new"), "<missing>");
            EXPECT_EQ(ReadFile("/nd/f"), "<missing>");
            EXPECT_EQ(ReadFile("/dir/keep"), keep);
        }
        // Once the commit record is down every later cut keeps the new state.
        EXPECT_TRUE(isNew || !sawNew);
        sawNew = sawNew || isNew;
        // Without these two fixed ends the loop would also pass if every cut, or none, gave the
        // old state.
        if (k == 0 || k == total) {
            EXPECT_EQ(isNew, k == total);
        }
        facade.Dtor();
        EXPECT_EQ(toy_fs::Check(Image()), "");
    }
}

TEST(ToyMetaBitmap, MarksTheMetadataAndDirectoryBlocks) {
    testing_services::EngineServices svc{false};
    testing_dev::MemDevice device(1024 * kBlock, 512);
    // The 0 makes the volume as large as the device, 1024 blocks, and 16 inodes take two table
    // blocks.
    ASSERT_EQ(toy_fs::Format(&device, 0, 16), api::kOk);
    uint8_t* bitmap = nullptr;
    uint64_t bits = 0;
    uint32_t power = 0;
    uint64_t count = 0;
    ASSERT_EQ(
        toy_fs::ToyGetVolumeMetaBitmap(svc.mm, &device, nullptr, &bitmap, &bits, &power, &count),
        api::kOk);
    EXPECT_EQ(bits, 1024u);
    EXPECT_EQ(power, 10u);
    // Superblock, journal header and 64 journal blocks, the bitmap, two
    // table blocks and the root directory's block.
    EXPECT_EQ(count, 1u + 1 + 64 + 1 + 2 + 1);
    for (uint64_t b = 0; b < bits; ++b) {
        // 1 + 1 + 64 + 1 + 2 + 1 = 70, and on a fresh volume these blocks stand together at the
        // front, so exactly blocks 0 to 69 are marked.
        EXPECT_EQ((bitmap[b / 8] >> (b % 8)) & 1, b < 70 ? 1 : 0) << b;
    }
    // The bitmap comes from the given memory manager and belongs to the caller. The pointer keeps
    // its old value here, so the null found after the second call shows that a failure resets it.
    svc.mm->Free(bitmap);
    testing_dev::MemDevice blank(64 * kBlock, 512);
    EXPECT_EQ(
        toy_fs::ToyGetVolumeMetaBitmap(svc.mm, &blank, nullptr, &bitmap, &bits, &power, &count),
        api::kErrNotRecognised);
    EXPECT_EQ(bitmap, nullptr);
}

// Fits the toy's function to the signature of a dispatch row. The type and the 32-bit argument
// have no counterpart in it and are dropped.
api::Result ToyMetaEntry(uint64_t, api::IBaseMemoryManager* mm, api::IDeviceRWBlock* device,
                         api::IMessage* sink, uint32_t, uint8_t** bitmap, uint64_t* bits,
                         uint32_t* clusterPower, uint64_t* count) {
    return toy_fs::ToyGetVolumeMetaBitmap(mm, device, sink, bitmap, bits, clusterPower, count);
}

// The dump of a populated toy volume restored onto a zeroed twin: every
// metadata block and the tail come back, the twin passes the toy's check,
// and a cut or mismatched dump leaves the twin as it was.
TEST_F(ToyVolume, MetadataDumpRestoresOntoAZeroedTwin) {
    ORV_REQUIRE_TOOL("cmp");
    // A volume shorter than its device, so that the dump carries a tail.
    constexpr uint64_t kVolumeBlocks = 2000;
    // 2000 of the device's 2048 blocks belong to the volume, which leaves 48 behind it.
    ASSERT_EQ(toy_fs::Format(&m_device, kVolumeBlocks), api::kOk);
    ASSERT_EQ(Mount(), api::kOk);
    ASSERT_EQ(facade.MkDir(kNameUtf8, U8("/d"), nullptr), api::kOk);
    ASSERT_EQ(WriteFile("/d/f", Pattern(5000, 3)), api::kOk);
    ASSERT_EQ(WriteFile("/g", Pattern(900, 4)), api::kOk);
    // A directory made after the files: its block stands past their data.
    ASSERT_EQ(facade.MkDir(kNameUtf8, U8("/e"), nullptr), api::kOk);
    ASSERT_EQ(WriteFile("/e/h", Pattern(2100, 5)), api::kOk);
    facade.Dtor();
    const std::string tailMark = "end of the device";
    // Lies in the last 1024 bytes of the device, outside the volume, so it can reach the twin only
    // as part of the dump's tail.
    std::memcpy(m_image.data() + m_image.size() - 1024, tailMark.data(), tailMark.size());

    // The dispatch table has rows only for the types of real drivers: the
    // toy's picture borrows the row of a type without one yet.
    constexpr uint64_t kMetaRow = 0x200;
    VOZD::FsDispatchRow row = VOZD::GetFsDispatchRow(kMetaRow);
    // The row must have no metadata function yet, or the test would displace a real one.
    ASSERT_EQ(row.metaBitmap, nullptr);
    row.metaBitmap = ToyMetaEntry;
    const VOZD::FsDispatchRow old = VOZD::SetFsDispatchRow(kMetaRow, row);

    uint8_t* bitmap = nullptr;
    uint64_t bits = 0, count = 0, found = 0;
    uint32_t power = 0;
    // With all type bits set the call has to find out by itself which row recognises the volume.
    // `found` names that row, here the borrowed one.
    ASSERT_EQ(VOZD::GetVolumeMetaBitmap(~0ull, svc.mm, &m_device, nullptr, &bitmap, &bits, &power,
                                        &count, &found, 0),
              api::kOk);
    EXPECT_EQ(found, kMetaRow);
    ASSERT_EQ(bits, kVolumeBlocks);
    std::vector<std::pair<uint64_t, uint64_t>> runs;  // first block, count
    for (uint64_t b = 0; b < bits; ++b) {
        if ((bitmap[b / 8] >> (b % 8)) & 1) {
            // A marked block that follows directly on the last run makes it longer; any other
            // starts a new one. Blocks 0, 1, 2 and 7 would give {0, 3} and {7, 1}.
            if (!runs.empty() && runs.back().first + runs.back().second == b) {
                ++runs.back().second;
            } else {
                runs.push_back({b, 1});
            }
        }
    }
    svc.mm->Free(bitmap);
    // There must be metadata behind file data, or the dump would be tested on one block of
    // metadata at the front only.
    ASSERT_GT(runs.size(), 1u);

    // Room for the header, the metadata blocks and 1024 bytes of tail. The cut below is measured
    // back from this size.
    testing_dev::MemDevice dump(VOZD::kFsDumpHeaderBlock + count * kBlock + 1024, 512);
    ASSERT_EQ(VOZD::DoFsDump(svc.mm, &m_device, &dump, nullptr, "toy", nullptr), api::kOk);
    testing_dev::MemDevice twin(m_image.size(), 512);
    ASSERT_EQ(VOZD::DoFsRestore(svc.mm, &twin, &dump, nullptr, "twin", nullptr), api::kOk);

    plat::testing::TempDir dir;
    const std::string src = dir.path() + "/src.img", dst = dir.path() + "/twin.img";
    ASSERT_TRUE(plat::testing::WriteFile(src, std::string(m_image.begin(), m_image.end())));
    ASSERT_TRUE(plat::testing::WriteFile(dst, std::string(twin.bytes.begin(), twin.bytes.end())));
    // cmp skips `offset` bytes in both files and compares `length` bytes. It exits with 0 if they
    // are equal, so the result can be compared with 0 directly.
    auto cmpRange = [&](uint64_t offset, uint64_t length) {
        return plat::testing::RunShell("cmp -i " + std::to_string(offset) + " -n " +
                                       std::to_string(length) + " " + plat::testing::Quote(src) +
                                       " " + plat::testing::Quote(dst));
    };
    for (const auto& [first, n] : runs) {
        EXPECT_EQ(cmpRange(first * kBlock, n * kBlock), 0) << "blocks " << first << "+" << n;
    }
    EXPECT_EQ(cmpRange(m_image.size() - 1024, 1024), 0) << "tail";
    // File data is not metadata: the twin has the structure without it.
    EXPECT_NE(cmpRange(0, m_image.size()), 0);
    // The structure is consistent even though the file contents are zero, since the check looks at
    // the metadata.
    EXPECT_EQ(toy_fs::Check(toy_fs::Image(twin.bytes)), "");

    // A dump cut into its data, and one onto a twin of another size, are
    // refused unwritten (a 512-byte tail alone is a valid dump).
    testing_dev::MemDevice cut(dump.bytes.size() - 1536, 512);  // into the data
    // 1536 bytes are missing: the 1024 of the tail and 512 of the metadata before it.
    std::memcpy(cut.bytes.data(), dump.bytes.data(), cut.bytes.size());
    testing_dev::MemDevice zero(m_image.size(), 512);
    EXPECT_NE(VOZD::DoFsRestore(svc.mm, &zero, &cut, nullptr, "zero", nullptr), api::kOk);
    testing_dev::MemDevice smaller(m_image.size() - kBlock, 512);
    EXPECT_NE(VOZD::DoFsRestore(svc.mm, &smaller, &dump, nullptr, "smaller", nullptr), api::kOk);
    EXPECT_EQ(zero.bytes, std::vector<uint8_t>(zero.bytes.size()));
    EXPECT_EQ(smaller.bytes, std::vector<uint8_t>(smaller.bytes.size()));
    EXPECT_EQ(zero.writes + smaller.writes, 0);

    // The table is shared by the whole process, so the borrowed row gets its former content back.
    VOZD::SetFsDispatchRow(kMetaRow, old);
}

}  // namespace
