// Open exFAT files: sizes, the valid length, allocation in one run or a
// chain, shrink with and without keeping clusters, a file deleted while
// open, links and extent maps; checked against fsck.exfat and sleuthkit.
#include <gtest/gtest.h>

#include <memory>

#include "testing/sha256.h"
#include "vozd/src/exfat/tests/exfat_test_util.h"

namespace exfat_test {
namespace {

using VOZD::CFile;
using VOZD::CFileExFat;
using VOZD::CFileSystemExFat;
using VOZD::exFatBuf;
using VOZD::exFatDirEntry;
using VOZD::kNameUtf16;
using VOZD::MapInfo;

constexpr uint64_t kMiB = 1 << 20;

// A test starts on a fresh 32 MiB image with 4 KiB clusters, so the sizes below convert to
// clusters by dividing by 4096. Changing the cluster size in SetUp breaks the cluster counts and
// allocated sizes that the tests spell out.
class ExFatFileTest : public ImageFixture {
public:
    void SetUp() override {
        ORV_REQUIRE_TOOL("mkfs.exfat", "fsck.exfat", "fls", "icat");
        ASSERT_TRUE(MakeTestImage(32 * kMiB, "-c 4K"));
    }
    // Returns a copy of the stream entry, so a caller has to ask again after a write to see new
    // flags or a new first cluster. If the fetch gives no entry, the result is a default one; a
    // check that a flag is clear could then pass, and only the EXPECT on the result reports the
    // failure.
    static exFatDirEntry Stream(CFileExFat* file) {
        exFatBuf *fh = nullptr, *sh = nullptr;
        exFatDirEntry *fe = nullptr, *se = nullptr;
        uint32_t left = 0;
        EXPECT_EQ(file->FetchEntries(&fh, &fe, &left, &sh, &se), api::kOk);
        return se != nullptr ? *se : exFatDirEntry{};
    }
    // Reads the whole file at the size it reports. The checks are EXPECT because gtest's ASSERT
    // macros need a function that returns void.
    static std::string ReadAll(CFileExFat* file) {
        uint64_t size = 0;
        EXPECT_EQ(file->GetSize(&size, nullptr, nullptr), api::kOk);
        std::string data(size_t(size), '\0');
        size_t done = 0;
        EXPECT_EQ(file->Read(0, &done, data.data(), data.size()), api::kOk);
        EXPECT_EQ(done, data.size());
        return data;
    }
    // Hands a failed result back to the caller to judge, but fails the test itself when a write
    // says kOk and moved fewer bytes than asked.
    static api::Result Put(CFileExFat* file, uint64_t at, const std::string& data) {
        size_t done = 0;
        const api::Result r = file->Write(at, &done, data.data(), data.size());
        EXPECT_EQ(r != api::kOk || done == data.size(), true);
        return r;
    }
    // After the volume is closed: fsck.exfat finds nothing and sleuthkit
    // reads `expected` from /`name`.
    void ExpectOnDisk(const std::string& name, const std::string& expected) {
        // Call this after Unmount, since both tools read the image file itself. The ASSERT below
        // leaves only this helper, not the test that called it.
        std::string out;
        EXPECT_TRUE(FsckClean(image, &out)) << out;
        const auto paths = FlsPaths(image);
        const auto it = paths.find(name);
        ASSERT_NE(it, paths.end()) << name;
        const std::string got = Icat(image, it->second);
        EXPECT_EQ(got.size(), expected.size());
        EXPECT_TRUE(got == expected) << name << " differs on disk";
    }
};

// One byte at 1 MiB: the first MiB reads and lands as zeros, over clusters
// that held other data before.
TEST_F(ExFatFileTest, ByteAtOneMiBZerosTheGapOnDisk) {
    Mount();
    // exFAT numbers its clusters from 2, so this starts 16 clusters into the heap. mkfs.exfat puts
    // the allocation bitmap, up-case table and root directory at the front, and filling those with
    // 0xAA would ruin the volume.
    const uint64_t from = fs->ClusterOffset(2 + 16);
    // One past the last cluster, as the valid numbers run from 2 to ClusterCount() + 1. Both
    // offsets have to be taken while the volume is mounted, and the fill happens after it is
    // closed.
    const uint64_t to = fs->ClusterOffset(2 + fs->ClusterCount());
    Unmount();
    ASSERT_TRUE(Poke(image, from, to - from, 0xAA));

    Mount();
    CFileExFat* file = Create("gap");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(Put(file, kMiB, "X"), api::kOk);
    uint64_t size = 0, valid = 0, allocated = 0;
    ASSERT_EQ(file->GetSize(&size, &valid, &allocated), api::kOk);
    EXPECT_EQ(size, kMiB + 1);
    // The valid length covers the gap too, so the zeros must really be on disk: any cluster left
    // unwritten would show its 0xAA bytes in the comparison below.
    EXPECT_EQ(valid, kMiB + 1);
    // The gap takes 256 clusters and the single byte one more: 257 * 4096 = 1 MiB + 4096.
    EXPECT_EQ(allocated, kMiB + 4096);
    const std::string expected = std::string(kMiB, '\0') + "X";
    EXPECT_TRUE(ReadAll(file) == expected);
    ASSERT_EQ(fs->Root()->CloseFile(file), api::kOk);
    Unmount();
    ExpectOnDisk("gap", expected);
}

// Past ValidDataLength a read answers zeros and touches no device sector.
TEST_F(ExFatFileTest, ReadPastValidLengthReadsNoDevice) {
    Mount();
    CFileExFat* file = Create("valid");
    ASSERT_NE(file, nullptr);
    const std::string head = Pattern(4096, 1);
    ASSERT_EQ(Put(file, 0, head), api::kOk);
    // Growing by SetSize raises the size to 65536 and leaves the valid length at the 4096 bytes
    // written, which sets up the tail that the reads below probe.
    ASSERT_EQ(file->SetSize(64 * 1024, nullptr, nullptr), api::kOk);
    uint64_t size = 0, valid = 0;
    ASSERT_EQ(file->GetSize(&size, &valid, nullptr), api::kOk);
    EXPECT_EQ(size, 64u * 1024);
    EXPECT_EQ(valid, 4096u);

    struct Case {
        uint64_t at, length;
    };
    // The whole tail from the exact valid length to the end, a short piece inside it, and the last
    // byte of the file.
    for (const Case& c : {Case{4096, 60 * 1024}, Case{8192, 100}, Case{65535, 1}}) {
        // Filled with 'z' so that a read which reports success without storing zeros is caught.
        std::string data(size_t(c.length), 'z');
        size_t done = 0;
        const uint64_t reads = vol->device.reads;
        ASSERT_EQ(file->Read(c.at, &done, data.data(), data.size()), api::kOk);
        EXPECT_EQ(done, c.length) << c.at;
        EXPECT_EQ(vol->device.reads, reads) << "a device read at " << c.at;
        EXPECT_TRUE(data == std::string(size_t(c.length), '\0')) << c.at;
    }
    // Across the valid length: the head from the device, zeros after it.
    std::string mixed(8192, 'z');
    size_t done = 0;
    ASSERT_EQ(file->Read(0, &done, mixed.data(), mixed.size()), api::kOk);
    EXPECT_EQ(done, mixed.size());
    EXPECT_TRUE(mixed == head + std::string(4096, '\0'));
    // Nothing at or past the end.
    ASSERT_EQ(file->Read(size, &done, mixed.data(), mixed.size()), api::kOk);
    // done still held 8192 from the read before, so this also shows that a read at the end resets
    // the count.
    EXPECT_EQ(done, 0u);
    ASSERT_EQ(fs->Root()->CloseFile(file), api::kOk);
    Unmount();
    std::string out;
    EXPECT_TRUE(FsckClean(image, &out)) << out;
}

// A file that stays one run keeps NoFatChain and no FAT entries; once it
// needs a second run it loses the flag and gets its whole chain.
TEST_F(ExFatFileTest, NoFatChainKeptThenClearedWithWholeChain) {
    Mount();
    CFileExFat* a = Create("a");
    ASSERT_NE(a, nullptr);
    const std::string first = Pattern(8192, 2);
    ASSERT_EQ(Put(a, 0, first), api::kOk);
    const uint32_t start = Stream(a).stream.FirstCluster;
    EXPECT_NE(Stream(a).stream.GeneralSecondaryFlags & VOZD::kExFatNoFatChain, 0);

    // The file grows from two clusters to four. The flag stays set only if the new clusters
    // directly follow the old ones.
    const std::string second = Pattern(8192, 3);
    ASSERT_EQ(Put(a, 8192, second), api::kOk);
    EXPECT_NE(Stream(a).stream.GeneralSecondaryFlags & VOZD::kExFatNoFatChain, 0);
    for (uint32_t c = start; c < start + 4; ++c) {
        // Starts at 1 so that a GetFAT that leaves the value alone can't pass for an empty entry.
        uint32_t v = 1;
        ASSERT_EQ(fs->GetFAT(c, &v, nullptr), api::kOk);
        EXPECT_EQ(v, 0u) << "FAT entry written for cluster " << c;
    }

    // b takes the cluster after a, so a's next cluster lies elsewhere.
    CFileExFat* b = Create("b");
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(Put(b, 0, Pattern(4096, 4)), api::kOk);
    // The rest of the test depends on this: if b were placed elsewhere, a could go on growing in
    // one run and keep its flag.
    ASSERT_EQ(Stream(b).stream.FirstCluster, start + 4);
    const std::string third = Pattern(4096, 5);
    ASSERT_EQ(Put(a, 16384, third), api::kOk);
    EXPECT_EQ(Stream(a).stream.GeneralSecondaryFlags & VOZD::kExFatNoFatChain, 0);
    // Walks the five clusters of a (20480 bytes). Entries start to start + 2 point to the next
    // cluster, start + 3 points to the one beyond b, and that one holds the end mark. The first
    // three links had no FAT entry before, so they must be written when the flag is cleared.
    uint32_t c = start;
    for (int i = 0; i < 4; ++i) {
        uint32_t v = 0;
        ASSERT_EQ(fs->GetFAT(c, &v, nullptr), api::kOk);
        if (i < 3) {
            EXPECT_EQ(v, c + 1);
        } else {
            EXPECT_TRUE(fs->IsValidCluster(v) && v != start + 4) << v;
            uint32_t end = 0;
            ASSERT_EQ(fs->GetFAT(v, &end, nullptr), api::kOk);
            EXPECT_EQ(end, VOZD::kExFatFatEnd);
        }
        c = v;
    }
    ASSERT_EQ(fs->Root()->CloseFile(a), api::kOk);
    ASSERT_EQ(fs->Root()->CloseFile(b), api::kOk);
    Unmount();
    ExpectOnDisk("a", first + second + third);
}

// Shrinking through SetObjectInfo: with 0x800 the clusters past the size
// stay allocated while the file is open, without it they are freed and
// discarded at once; either way nothing is left allocated after the close.
TEST_F(ExFatFileTest, ShrinkWithAndWithoutKeepingClusters) {
    // Both passes run on the same image, which is why the file names differ.
    for (const bool keep : {true, false}) {
        SCOPED_TRACE(keep ? "keep" : "free");
        Mount();
        vol->device.supportsDiscard = true;
        const std::string name = keep ? "kept" : "freed";
        CFileExFat* file = Create(name);
        ASSERT_NE(file, nullptr);
        const std::string data = Pattern(64 * 1024, 6);
        ASSERT_EQ(Put(file, 0, data), api::kOk);
        // Taken once the 16 clusters of the file are in use, so later differences count only what
        // the shrink gives back.
        const uint64_t free0 = fs->Bitmap()->GetZeros();
        const uint64_t discards = vol->device.discardCalls;

        FileInfo info{};
        info.dataSize = 8192;
        info.driverValue64[0] = 8192;
        ASSERT_EQ(file->SetObjectInfo(&info, VOZD::kSetDataSize | (keep ? 0x800u : 0u)), api::kOk);
        uint64_t size = 0, valid = 0;
        ASSERT_EQ(file->GetSize(&size, &valid, nullptr), api::kOk);
        EXPECT_EQ(size, 8192u);
        EXPECT_EQ(valid, 8192u);
        if (keep) {
            EXPECT_EQ(fs->Bitmap()->GetZeros(), free0);
            EXPECT_EQ(vol->device.discardCalls, discards);
        } else {
            // 64 KiB is 16 clusters and 8192 bytes need 2, so 14 come back.
            EXPECT_EQ(fs->Bitmap()->GetZeros(), free0 + 14);
            EXPECT_GT(vol->device.discardCalls, discards);
        }
        ASSERT_EQ(fs->Root()->CloseFile(file), api::kOk);
        // The same total in both passes: with 0x800 the 14 clusters come back here, without it the
        // close must not free them a second time.
        EXPECT_EQ(fs->Bitmap()->GetZeros(), free0 + 14);
        Unmount();
        ExpectOnDisk(name, data.substr(0, 8192));
    }
}

// Deleted while open: reads and sizes come from the saved entries, the
// clusters stay taken until the final close.
TEST_F(ExFatFileTest, DeletedOpenFileKeepsAnsweringUntilClosed) {
    Mount();
    CFileExFat* keep = Create("keep");
    ASSERT_NE(keep, nullptr);
    const std::string kept = Pattern(12288, 7);
    ASSERT_EQ(Put(keep, 0, kept), api::kOk);
    ASSERT_EQ(fs->Root()->CloseFile(keep), api::kOk);

    CFileExFat* file = Create("gone");
    ASSERT_NE(file, nullptr);
    const std::string data = Pattern(40 * 1024, 8);
    ASSERT_EQ(Put(file, 0, data), api::kOk);
    // The count already includes both files, so it must hold through the unlink and rise only when
    // the last open ends.
    const uint64_t free0 = fs->Bitmap()->GetZeros();
    const auto name = U16("gone");
    file->AddOpen();  // held open by a caller, as the facade counts it
    ASSERT_EQ(fs->Root()->Unlink(kNameUtf16, name.data(), uint32_t(name.size()), file), api::kOk);
    ASSERT_TRUE(file->IsDeleted());
    uint64_t size = 0;
    ASSERT_EQ(file->GetSize(&size, nullptr, nullptr), api::kOk);
    EXPECT_EQ(size, data.size());
    EXPECT_TRUE(ReadAll(file) == data);
    EXPECT_EQ(fs->Bitmap()->GetZeros(), free0);
    // Flush(true) acts as the final close here and gives back the 10 clusters of the 40 KiB file.
    // The test doesn't use the pointer after it.
    ASSERT_EQ(file->Flush(true), api::kOk);
    EXPECT_EQ(fs->Bitmap()->GetZeros(), free0 + 10);
    Unmount();
    ExpectOnDisk("keep", kept);
    EXPECT_EQ(FlsPaths(image).count("gone"), 0u);
}

// Links are Interix files: only the magic and a size from 9 bytes to
// 0x4000 make one.
TEST_F(ExFatFileTest, ReadSymLinkAnswersOnlyRealLinks) {
    const std::string magic("IntxLNK\x01", 8);
    std::string target;
    // Widens the ASCII target to UTF-16LE by adding a zero byte after each character: 9 characters
    // become 18 bytes.
    for (const char c : std::string("to/target")) {
        target += c;
        target += '\0';
    }
    struct Case {
        const char* name;
        std::string content;
        std::string link;
    };
    // The sizes sit around the limits: "eight" is the magic alone, one byte under the minimum of
    // 9, and "big" is 0x4001 bytes, one over the maximum. "unterminated" shows that the closing
    // UTF-16 zero is optional.
    const Case cases[] = {
        {"real", magic + target + std::string(2, '\0'), "to/target"},
        {"unterminated", magic + target, "to/target"},
        {"big", magic + std::string(0x4001 - 8, 'a'), ""},
        {"eight", magic, ""},
        {"plain", std::string("just a file of text"), ""},
    };
    Mount();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CFileExFat* file = Create(c.name);
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(Put(file, 0, c.content), api::kOk);
        char buffer[64];
        std::memset(buffer, 'q', sizeof(buffer));
        uint32_t length = 99;
        // A file that is no link still answers kOk, with an empty string and length 0. The 'q'
        // fill and the 99 prove that both outputs are written in that case, and the length leaves
        // out the terminator.
        ASSERT_EQ(file->ReadSymLink(buffer, sizeof(buffer), &length), api::kOk);
        EXPECT_EQ(std::string(buffer), c.link);
        EXPECT_EQ(length, c.link.size());
        ASSERT_EQ(fs->Root()->CloseFile(file), api::kOk);
    }
}

TEST_F(ExFatFileTest, GetMapAllocatesAndAnswersFromMemoryOnlyWhenLoaded) {
    Mount();
    CFileExFat* file = Create("map");
    ASSERT_NE(file, nullptr);
    MapInfo map{};
    // Mapping an empty file with the allocate flag takes three clusters and raises the size to
    // 12288, but the valid length stays 0 because no data has been written.
    ASSERT_EQ(file->GetMap(0, 3 * 4096, VOZD::kExFatMapAllocate, &map), api::kOk);
    EXPECT_EQ(map.flags & VOZD::kExFatMapAllocate, VOZD::kExFatMapAllocate);
    uint64_t size = 0, valid = 0;
    ASSERT_EQ(file->GetSize(&size, &valid, nullptr), api::kOk);
    EXPECT_EQ(size, 3u * 4096);
    EXPECT_EQ(valid, 0u);
    const uint32_t first = Stream(file).stream.FirstCluster;
    EXPECT_EQ(map.deviceOffset, fs->ClusterOffset(first));
    EXPECT_EQ(map.length, 3u * 4096);
    EXPECT_EQ(map.allocatedSize, 3u * 4096);

    // Byte 4106 lies 10 bytes into the second cluster. The device offset points at that exact
    // byte, and head gives the 4106 bytes back to the start of the run.
    ASSERT_EQ(file->GetMap(4096 + 10, 1, 0, &map), api::kOk);
    EXPECT_EQ(map.deviceOffset, fs->ClusterOffset(first) + 4096 + 10);
    EXPECT_EQ(map.head, 4096u + 10);
    EXPECT_EQ(map.flags, 0u);
    // Past the allocation without the flag: only the allocated size.
    ASSERT_EQ(file->GetMap(5 * 4096, 1, 0, &map), api::kOk);
    EXPECT_EQ(map.deviceOffset, 0u);
    EXPECT_EQ(map.allocatedSize, 3u * 4096);
    ASSERT_EQ(fs->Root()->CloseFile(file), api::kOk);

    // Reopened, the runs are not in memory yet.
    file = Open("map");
    ASSERT_NE(file, nullptr);
    // This has to be the first request after reopening, before anything else can load the runs.
    EXPECT_EQ(file->GetMap(0, 1, VOZD::kExFatMapMemoryOnly, &map), api::kErrNeedsRead);
    // Fill accepts only zero as its value. The zero fill that follows moves the valid length from
    // 0 to 4096.
    EXPECT_EQ(file->Fill(0, 4096, 1), api::kErrInvalid);
    ASSERT_EQ(file->Fill(0, 4096, 0), api::kOk);
    ASSERT_EQ(file->GetSize(&size, &valid, nullptr), api::kOk);
    EXPECT_EQ(valid, 4096u);
    ASSERT_EQ(fs->Root()->CloseFile(file), api::kOk);
    Unmount();
    std::string out;
    EXPECT_TRUE(FsckClean(image, &out)) << out;
}

TEST_F(ExFatFileTest, ReadOnlyVolumeRefusesChanges) {
    Mount();
    CFileExFat* file = Create("ro");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(Put(file, 0, "data"), api::kOk);
    ASSERT_EQ(fs->Root()->CloseFile(file), api::kOk);
    Unmount();
    // Hashed after the writable mount is closed, so the comparison at the end covers the whole
    // read-only session: mount, open, refused changes, read and close.
    const std::string before = plat::testing::Sha256Of(image);

    Mount(true);
    file = Open("ro");
    ASSERT_NE(file, nullptr);
    size_t done = 0;
    EXPECT_EQ(file->Write(0, &done, "x", 1), api::kErrReadOnly);
    // Cutting the size to 0 must be refused just like a write, and the read after it shows that
    // the contents in the open file did not change either.
    EXPECT_EQ(file->SetSize(0, nullptr, nullptr), api::kErrReadOnly);
    EXPECT_EQ(ReadAll(file), "data");
    ASSERT_EQ(fs->Root()->CloseFile(file), api::kOk);
    Unmount();
    EXPECT_EQ(plat::testing::Sha256Of(image), before);
}

}  // namespace
}  // namespace exfat_test
