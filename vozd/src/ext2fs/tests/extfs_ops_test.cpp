// The ext library volume object's control codes, probe, lookups by inode
// number, inode cache, object information and volume facts, and what a
// failing or cut device leaves behind.
#include "vozd/src/ext2fs/tests/ext_test_kit.h"
#include "vozd/src/ext2fs/tests/extfs_test_util.h"

namespace {

using namespace extfs_test;

// The cases work on an image through the volume object and then let e2fsprogs' programs read the
// same file, so a result is judged by what is on the disk and not only by what the object says of
// itself.
class ExtOps : public ::testing::Test {
protected:
    void SetUp() override { ORV_REQUIRE_TOOL("mke2fs", "e2fsck", "debugfs", "dumpe2fs"); }
};

// Copies instead of casting, as the fields sit at byte offsets of raw buffers that need not be
// aligned. The value is taken in the host's byte order.
uint32_t U32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

uint64_t U64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// Runs without -w, so the image is opened for reading only and may be asked about while a volume
// object has it open.
std::string Debugfs(const std::string& image, const std::string& request) {
    std::string out;
    plat::testing::RunShellStdout("debugfs -R " + Quote(request) + " " + Quote(image), &out);
    return out;
}

TEST_F(ExtOps, VolumeBitmapSizesAndVolumeCodes) {
    Image image("ext4");
    ASSERT_FALSE(image.path.empty());
    Volume v(image.path);
    ASSERT_EQ(v.Mount(), api::kOk);
    const uint64_t total = std::stoull(DumpField(image.path, "Block count"));
    size_t returned = 0;

    // Start 13 on 1 KiB blocks comes back from 8; bit n is block 8 + n.
    uint32_t start = 13;
    // Eight bytes of header (first block, number of blocks) and 64 bytes of map. That is room for
    // 512 blocks, fewer than the volume has, hence kErrMoreData with a full buffer.
    std::vector<uint8_t> out(8 + 64);
    ASSERT_EQ(v.fs->IoControl(kIoctlVolumeBitmap, &start, 4, out.data(), out.size(), &returned),
              api::kErrMoreData);
    EXPECT_EQ(returned, out.size());
    EXPECT_EQ(U32(out.data()), 8u);
    EXPECT_EQ(U32(out.data() + 4), 64u * 8);
    // Steps of 37 move the bit position by 5 each time, so the 14 samples touch all eight bits of
    // a byte. Asking debugfs for each block would start one process per block.
    for (uint32_t b = 8; b < 8 + 64 * 8; b += 37) {
        // Block 45 is 37 blocks after the start: byte 37 / 8 = 4 of the map, bit 37 % 8 = 5.
        const bool used = (out[8 + (b - 8) / 8] >> ((b - 8) % 8)) & 1;
        const std::string answer = Debugfs(image.path, "testb " + std::to_string(b));
        EXPECT_EQ(used, answer.find("marked in use") != std::string::npos) << b << answer;
    }
    // The whole map: block 0 reads as used, the count is cut to the volume.
    start = 0;
    // There are 16 bytes more than the map needs, so a count taken from the buffer's size would
    // exceed the volume. The fill of 0xEE shows up in the free count below if the call leaves map
    // bytes unwritten.
    out.assign(8 + (total + 7) / 8 + 16, 0xEE);
    ASSERT_EQ(v.fs->IoControl(kIoctlVolumeBitmap, &start, 4, out.data(), out.size(), &returned),
              api::kOk);
    EXPECT_EQ(U32(out.data() + 4), total);
    EXPECT_EQ(out[8] & 1, 1);
    uint64_t freeBits = 0;
    for (uint64_t b = 0; b < total; ++b) {
        // A zero bit is a free block. The sum over the whole volume has to match the superblock's
        // own count.
        freeBits += ((out[8 + b / 8] >> (b % 8)) & 1) == 0;
    }
    EXPECT_EQ(std::to_string(freeBits), DumpField(image.path, "Free blocks"));
    // A start beyond the volume is refused although the buffer is large enough.
    start = uint32_t(total + 1);
    EXPECT_EQ(v.fs->IoControl(kIoctlVolumeBitmap, &start, 4, out.data(), out.size(), &returned),
              api::kErrInvalid);
    // The start is still out of range here and the buffer holds no more than the header: the bad
    // start decides the code.
    EXPECT_EQ(v.fs->IoControl(kIoctlVolumeBitmap, &start, 4, out.data(), 8, &returned),
              api::kErrInvalid);
    start = 0;
    // With a valid start the same 8 bytes give the other code, as not one byte of map fits behind
    // the header.
    EXPECT_EQ(v.fs->IoControl(kIoctlVolumeBitmap, &start, 4, out.data(), 8, &returned),
              api::kErrBufferTooSmall);

    uint8_t word[8];
    ASSERT_EQ(v.fs->IoControl(kIoctlFsType, nullptr, 0, word, 8, &returned), api::kOk);
    EXPECT_EQ(U64(word), kExtTypeBit);
    ASSERT_EQ(v.fs->IoControl(kIoctlBytesPerVolume, nullptr, 0, word, 8, &returned), api::kOk);
    EXPECT_EQ(U64(word), total * 1024);
    // Block 100 of 1 KiB blocks begins at 100 * 1024 = 102400.
    uint32_t block = 100;
    ASSERT_EQ(v.fs->IoControl(kIoctlBlockToOffset, &block, 4, word, 8, &returned), api::kOk);
    EXPECT_EQ(U64(word), 102400u);
    // Blocks count from 0, so `total` is the first number past the end.
    block = uint32_t(total);
    EXPECT_EQ(v.fs->IoControl(kIoctlBlockToOffset, &block, 4, word, 8, &returned),
              api::kErrInvalid);
    // An offset inside a block is rounded down: 5000 / 1024 is 4, the block that covers bytes 4096
    // to 5119.
    uint64_t offset = 5000;
    ASSERT_EQ(v.fs->IoControl(kIoctlOffsetToBlock, &offset, 8, word, 4, &returned), api::kOk);
    EXPECT_EQ(U32(word), 4u);

    // Size checks and unknown codes.
    EXPECT_EQ(v.fs->IoControl(kIoctlFsType, nullptr, 0, nullptr, 8, &returned), api::kErrInvalid);
    // Four bytes cannot take the 64-bit answer; it is refused and not shortened.
    EXPECT_EQ(v.fs->IoControl(kIoctlFsType, nullptr, 0, word, 4, &returned), api::kErrInvalid);
    EXPECT_EQ(v.fs->IoControl(kIoctlBlockToOffset, &block, 2, word, 8, &returned),
              api::kErrInvalid);
    // An unknown code also resets `returned`, which still held a value from an earlier call.
    EXPECT_EQ(v.fs->IoControl(9999, nullptr, 0, nullptr, 0, &returned), api::kErrNotSupported);
    EXPECT_EQ(returned, 0u);
    uint8_t handle[32] = {};
    // The handle's first 8 bytes carry the address of an object. This one belongs to no open
    // object, so it has to be turned down without being followed.
    const uint64_t bogus = 0x1234;
    std::memcpy(handle, &bogus, 8);
    EXPECT_EQ(v.fs->IoControl(kIoctlObjectSizes, handle, 16, out.data(), 32, &returned),
              api::kErrInvalid);

    VOZD::VOZD_VOLUME_INFO info;
    ASSERT_EQ(v.fs->IoControl(kIoctlVolumeInfo, nullptr, 0, &info, sizeof info, &returned),
              api::kOk);
    EXPECT_EQ(returned, 200u);
    // Only the first four characters are compared; what follows them in the field does not matter
    // here.
    EXPECT_EQ(std::string(info.fsName, 4), "ext4");
    EXPECT_STREQ(info.label, "vol-ext4");
    EXPECT_EQ(info.maxNameLength, 255u);
    // 256 * 256 * 256 blocks of 1 KiB, that is 17179869184 bytes or 16 GiB.
    EXPECT_EQ(info.lastByteOffset, 256ull * 256 * 256 * 1024);
    EXPECT_EQ(info.flags, 3u);

    // Object sizes of a file.
    CFile* file = nullptr;
    ASSERT_EQ(v.Root()->OpenFile(kNameUtf8, "one", 3, &file), api::kOk);
    // The cast to the base class comes before the cast to a number, since the base part of a CFile
    // may lie at another address than the CFile itself.
    const uint64_t h = uint64_t(reinterpret_cast<uintptr_t>(static_cast<VOZD::CFSObject*>(file)));
    std::memcpy(handle, &h, 8);
    uint8_t sizes[32];
    ASSERT_EQ(v.fs->IoControl(kIoctlObjectSizes, handle, 16, sizes, 32, &returned), api::kOk);
    EXPECT_EQ(U64(sizes), 1024u);  // one 1 KiB block in 512-byte units
    // The second value is the length in bytes: the file holds a single "x", while the first value
    // counts the whole block it occupies.
    EXPECT_EQ(U64(sizes + 8), 1u);
    // Flush(true) closes the object, so neither the pointer nor the handle made from it may be
    // used afterwards.
    file->Flush(true);

    // Dirty, clean: the primary superblock's state as dumpe2fs reads it.
    uint32_t dirty = 7;
    ASSERT_EQ(v.fs->IoControl(kIoctlGetDirty, nullptr, 0, &dirty, 4, &returned), api::kOk);
    EXPECT_EQ(dirty, 0u);
    // The mark must reach the disk at once: dumpe2fs reads the image file while the volume is
    // still mounted.
    ASSERT_EQ(v.fs->IoControl(kIoctlSetDirty, nullptr, 0, nullptr, 0, &returned), api::kOk);
    EXPECT_EQ(DumpField(image.path, "Filesystem state"), "not clean");
    ASSERT_EQ(v.fs->IoControl(kIoctlGetDirty, nullptr, 0, &dirty, 4, &returned), api::kOk);
    EXPECT_EQ(dirty, 1u);
    ASSERT_EQ(v.fs->IoControl(kIoctlClearDirty, nullptr, 0, nullptr, 0, &returned), api::kOk);
    EXPECT_EQ(DumpField(image.path, "Filesystem state"), "clean");
}

TEST_F(ExtOps, TheVolumeBitmapOfLargerBlocksStartsAtBlockZero) {
    TempDir tmp;
    const std::string img = tmp / "big.img";
    // 64 MiB in 4 KiB blocks are 16384 blocks. With blocks of this size the numbering of the block
    // groups starts at 0, whereas with 1 KiB blocks it starts at 1.
    ASSERT_EQ(Sh("truncate -s 64M " + Quote(img) + " && mke2fs -q -F -t ext4 -b 4096 " +
                 Quote(img) + " >/dev/null 2>&1"),
              0);
    Volume v(img, true);
    ASSERT_EQ(v.Mount(), api::kOk);
    const uint64_t total = std::stoull(DumpField(img, "Block count"));
    uint32_t start = 0;
    // Dividing without rounding up is enough because 16384 is a multiple of 8: 2048 bytes of map
    // behind the header, an exact fit that must give kOk and not kErrMoreData.
    std::vector<uint8_t> out(8 + total / 8);
    size_t returned = 0;
    ASSERT_EQ(v.fs->IoControl(kIoctlVolumeBitmap, &start, 4, out.data(), out.size(), &returned),
              api::kOk);
    EXPECT_EQ(U32(out.data() + 4), total);
    uint64_t freeBits = 0;
    for (uint64_t b = 0; b < total; ++b) {
        freeBits += ((out[8 + b / 8] >> (b % 8)) & 1) == 0;
    }
    EXPECT_EQ(std::to_string(freeBits), DumpField(img, "Free blocks"));
    // Block 0 holds the primary superblock at byte 1024, so here it is used in its own right.
    EXPECT_EQ(out[8] & 1, 1);
}

TEST_F(ExtOps, ANameThatIsNotUtf8DoesNotEndTheListing) {
    TempDir tmp;
    const std::string src = tmp / "src", img = tmp / "names.img";
    // The octal escapes are the bytes 0xFF and 0xFE, which occur in no valid UTF-8 text. printf
    // makes them in the shell, so the name reaches the file system as raw bytes.
    ASSERT_EQ(Sh("mkdir -p " + Quote(src) + " && cd " + Quote(src) +
                 " && touch a \"$(printf 'b\\377\\376')\" c"),
              0);
    // -d copies the source directory into the new volume, so the odd name is stored without the
    // code under test taking part.
    ASSERT_EQ(Sh("truncate -s 8M " + Quote(img) + " && mke2fs -q -F -t ext4 -b 1024 -d " +
                 Quote(src) + " " + Quote(img) + " >/dev/null 2>&1"),
              0);
    Volume v(img, true);
    ASSERT_EQ(v.Mount(), api::kOk);
    std::set<std::string> names;
    for (const auto& [name, info] : List(v.Root())) {
        names.insert(name);
    }
    // Directory order is not fixed, so both neighbours are looked for: whichever follows the bad
    // name shows that the listing went on.
    EXPECT_EQ(names.count("a"), 1u);
    EXPECT_EQ(names.count("c"), 1u);
    // Each invalid byte turns into one U+FFFD, which is EF BF BD in UTF-8. Two bad bytes thus give
    // two replacement characters.
    EXPECT_EQ(names.count("b\xef\xbf\xbd\xef\xbf\xbd"), 1u);
}

// Blocks allocated but never written (an uninitialised extent over the
// data of a removed file) read as zeros, never as what the disk held.
TEST_F(ExtOps, UnwrittenExtentsReadAsZeros) {
    TempDir tmp;
    const std::string src = tmp / "src", img = tmp / "u.img";
    Sh("mkdir -p " + Quote(src));
    // Leaves 200000 bytes of known data in the blocks. After the removal below they are free but
    // still hold it, so a read that passed raw disk contents on would not return zeros.
    WriteFile(src + "/junk", Pattern(200000, 17));
    ASSERT_EQ(Sh("truncate -s 8M " + Quote(img) + " && mke2fs -q -F -t ext4 -b 1024 -d " +
                 Quote(src) + " " + Quote(img) + " >/dev/null 2>&1"),
              0);
    ASSERT_EQ(Sh("debugfs -w -R 'rm /junk' " + Quote(img) + " >/dev/null 2>&1"), 0);
    // Makes an empty file, allocates its blocks 0 to 99 without writing them, then sets the size
    // to 100 * 1024 = 102400 so that reads reach all of them.
    ASSERT_EQ(Sh("printf 'write /dev/null pre\\nfallocate /pre 0 99\\nsif /pre size 102400\\n' | "
                 "debugfs -w -f - " +
                 Quote(img) + " >/dev/null 2>&1"),
              0);
    const std::string extents = Debugfs(img, "ex /pre");
    // Makes sure that the extents really are uninitialised; with ordinary ones the rest of the
    // case would prove nothing.
    ASSERT_NE(extents.find("Uninit"), std::string::npos) << extents;
    {
        // The inner scope ends this reader before the next volume opens the same image for
        // writing.
        Volume v(img, true);
        ASSERT_EQ(v.Mount(), api::kOk);
        CFile* file = nullptr;
        ASSERT_EQ(v.Root()->OpenFile(kNameUtf8, "pre", 3, &file), api::kOk);
        EXPECT_TRUE(ReadAll(file) == std::string(102400, '\0'));
        file->Flush(true);
    }
    // Mapping them for writing, and writing a part of one, keeps the
    // rest zero.
    {
        Volume v(img);
        ASSERT_EQ(v.Mount(), api::kOk);
        CFile* file = nullptr;
        ASSERT_EQ(v.Root()->OpenFile(kNameUtf8, "pre", 3, &file), api::kOk);
        VOZD::MapInfo map;
        ASSERT_EQ(file->GetMap(0, 4096, 1, &map), api::kOk);
        size_t done = 0;
        // Byte 50000 lies in block 48, which starts at 49152, at 848 within the block. The other
        // 1021 bytes of the block go to the disk with the three and have to be zeros, not the old
        // data.
        ASSERT_EQ(file->Write(50000, &done, "mid", 3), api::kOk);
        std::string want(102400, '\0');
        want.replace(50000, 3, "mid");
        EXPECT_TRUE(ReadAll(file) == want);
        ASSERT_EQ(file->Flush(true), api::kOk);
        // Closed by hand so that the result is checked and the image is complete before debugfs
        // reads it.
        ASSERT_EQ(v.fs->Close(), api::kOk);
    }
    std::string want(102400, '\0');
    want.replace(50000, 3, "mid");
    // Reads the file once more from the disk without the volume object, which could have hidden a
    // wrongly marked extent.
    EXPECT_TRUE(DebugfsCat(img, "pre") == want);
    std::string report;
    EXPECT_TRUE(FsckClean(img, &report)) << report;
}

TEST_F(ExtOps, BadBlocksComeFromTheBadBlockInode) {
    TempDir tmp;
    const std::string img = tmp / "bb.img", list = tmp / "bad.txt";
    // Two neighbours and one block apart from them, to show whether runs are joined in the answer.
    WriteFile(list, "5000\n5001\n7777\n");
    ASSERT_EQ(Sh("truncate -s 16M " + Quote(img) + " && mke2fs -q -F -t ext4 -b 1024 -l " +
                 Quote(list) + " " + Quote(img) + " >/dev/null 2>&1"),
              0);
    Volume v(img, true);
    ASSERT_EQ(v.Mount(), api::kOk);
    uint8_t out[64];
    size_t returned = 0;
    ASSERT_EQ(v.fs->IoControl(kIoctlBadBlocks, nullptr, 0, out, sizeof out, &returned), api::kOk);
    // The answer is a 32-bit count followed by pairs of 32-bit numbers at offsets 4, 12 and 20,
    // each a block and a length. 5000 and 5001 are not joined: there are three pairs, the first of
    // length 1.
    EXPECT_EQ(U32(out), 3u);
    // 4 + 3 * 8 = 28 bytes are used of the 64 offered.
    EXPECT_EQ(returned, 4u + 3 * 8);
    EXPECT_EQ(U32(out + 4), 5000u);
    EXPECT_EQ(U32(out + 8), 1u);
    EXPECT_EQ(U32(out + 20), 7777u);
    // Only one pair fits: the count still tells all three.
    ASSERT_EQ(v.fs->IoControl(kIoctlBadBlocks, nullptr, 0, out, 12, &returned), api::kErrMoreData);
    EXPECT_EQ(U32(out), 3u);
    EXPECT_EQ(returned, 12u);
}

TEST_F(ExtOps, TheProbeFollowsTheLibrarysFeatures) {
    Image image("ext4");
    ASSERT_FALSE(image.path.empty());
    testing_services::EngineServices services(false);
    {
        // Debian's default ext4 (64bit, metadata_csum) is one the library
        // works on.
        FileDevice dev(image.path, false);
        EXPECT_EQ(ExtfsInfo(&dev, services.mm, services.log, 0), api::kOk);
    }
    TempDir tmp;
    // An empty `poke` stands for damage that is done with dd instead of a debugfs request.
    struct Case {
        const char* name;
        std::string poke;  // debugfs -w request
        Result want;
    };
    // An unclean state and a journal to be replayed share one code. A newer revision and an
    // unknown incompatible feature mean a format the library does not work on, and a missing magic
    // number has a code of its own.
    const Case cases[] = {
        {"not clean", "ssv state 0", api::kErrJournalNotEmpty},
        {"needs recovery", "feature needs_recovery", api::kErrJournalNotEmpty},
        {"newer revision", "ssv rev_level 2", api::kErrNotRecognised},
        {"unknown incompatible feature", "ssv feature_incompat 0x80000000", api::kErrNotRecognised},
        {"bad magic", "", api::kErrInconsistent},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string copy = tmp / "probe.img";
        // Each case starts from a fresh copy, so the damage of one does not reach the next.
        ASSERT_EQ(Sh("cp --sparse=always " + Quote(image.path) + " " + Quote(copy)), 0);
        // The superblock starts at byte 1024, so the field is at 1024 + 56 = 1080. notrunc keeps
        // dd from cutting the image off behind the two bytes.
        if (c.poke.empty()) {
            // The magic at byte 56 of the superblock.
            ASSERT_EQ(Sh("printf '\\064\\022' | dd of=" + Quote(copy) +
                         " bs=1 seek=1080 conv=notrunc status=none"),
                      0);
        } else {
            ASSERT_EQ(Sh("debugfs -w -R " + Quote(c.poke) + " " + Quote(copy) + " >/dev/null 2>&1"),
                      0);
        }
        FileDevice dev(copy, false);
        EXPECT_EQ(ExtfsInfo(&dev, services.mm, services.log, 0), c.want);
    }
    // A device that cannot be read gives a clear code.
    FileDevice dev(image.path, false);
    // Reads in the first MiB fail, and the superblock at byte 1024 is among them.
    dev.failReads.push_back({0, 1 << 20});
    EXPECT_EQ(ExtfsInfo(&dev, services.mm, services.log, 0), api::kErrRead);
    EXPECT_EQ(ExtfsInfo(nullptr, services.mm, services.log, 0), api::kErrInvalid);
}

TEST_F(ExtOps, MountRefusalsAndOddDevices) {
    Image image("ext4");
    ASSERT_FALSE(image.path.empty());
    // Compared again at the end of the test: refused mounts, readers and a second Init must not
    // change one byte of the image. The cases that need a damaged volume work on copies.
    const std::string before = Md5(image.path);
    {
        Volume v(image.path);
        v.device->failReads.push_back({0, 1 << 20});
        // The mount folds a failed read into "not recognised", while the probe tells the read
        // error itself.
        EXPECT_EQ(v.Mount(), api::kErrNotRecognised);
        EXPECT_EQ(v.fs->Init(nullptr, 0, 0, nullptr), api::kErrInvalid);
    }
    {
        // 4 KiB sectors under 1 KiB blocks.
        Volume v(image.path, true, 4096);
        ASSERT_EQ(v.Mount(), api::kOk);
        CFile* file = nullptr;
        // A directory opened as a file gives its own code, not kErrNotFound, so a caller can tell
        // a wrong kind from a missing name.
        ASSERT_EQ(v.Root()->OpenFile(kNameUtf8, "docs", 4, &file), api::kErrBadObjectKind);
        CDir* dir = nullptr;
        ASSERT_EQ(OpenPath(v.Root(), "docs/deep", &dir), api::kOk);
        ASSERT_EQ(dir->OpenFile(kNameUtf8, "indirect", 8, &file), api::kOk);
        EXPECT_TRUE(ReadAll(file) == image.source.files["docs/deep/indirect"]);
        // 10 bytes asked 5 before the end: 5 come back.
        char tail[10];
        size_t done = 0;
        // The file is 70000 bytes long, so the read starts at 69995. A short read at the end is a
        // success, and `done` tells how much of the buffer is valid.
        ASSERT_EQ(file->Read(70000 - 5, &done, tail, 10), api::kOk);
        EXPECT_EQ(done, 5u);
        EXPECT_EQ(std::string(tail, 5), image.source.files["docs/deep/indirect"].substr(69995));
        // A read-only device refuses every change before touching anything.
        EXPECT_EQ(file->Write(0, &done, "x", 1), api::kErrReadOnly);
        EXPECT_EQ(v.Root()->CreateFile(kNameUtf8, "n", 1, nullptr), api::kErrReadOnly);
        EXPECT_EQ(v.Root()->Unlink(kNameUtf8, "one", 3, nullptr), api::kErrReadOnly);
        EXPECT_EQ(v.fs->SetVolumeInfo(nullptr, 0, kNameUtf8, "x", VOZD::kVolumeDirty),
                  api::kErrReadOnly);
        // A flush has nothing to write on a read-only volume and therefore succeeds, unlike the
        // changes above.
        EXPECT_EQ(v.fs->Flush(false), api::kOk);
    }
    {
        // A journal that still needs replaying: read-write is refused, a
        // reader may look.
        TempDir tmp;
        const std::string copy = tmp / "journal.img";
        ASSERT_EQ(
            Sh("cp --sparse=always " + Quote(image.path) + " " + Quote(copy) +
               " && debugfs -w -R 'feature needs_recovery' " + Quote(copy) + " >/dev/null 2>&1"),
            0);
        // Taken after debugfs set the flag, so the comparison below covers the two mounts alone.
        const std::string journal = Md5(copy);
        {
            Volume v(copy);
            EXPECT_EQ(v.Mount(), api::kErrJournalNotEmpty);
        }
        {
            Volume v(copy, true);
            EXPECT_EQ(v.Mount(), api::kOk);
        }
        // Neither the refused mount nor the reader replayed the journal or cleared the flag.
        EXPECT_EQ(Md5(copy), journal);
    }
    {
        // Cut short: read, never written.
        TempDir tmp;
        const std::string copy = tmp / "short.img";
        // The superblock still describes the full volume while the file ends at 12 MiB, so some of
        // the blocks it counts no longer exist.
        ASSERT_EQ(Sh("cp --sparse=always " + Quote(image.path) + " " + Quote(copy) +
                     " && truncate -s 12M " + Quote(copy)),
                  0);
        const std::string cut = Md5(copy);
        {
            Volume v(copy);
            EXPECT_EQ(v.Mount(), api::kErrInconsistent);
        }
        {
            Volume v(copy, true);
            ASSERT_EQ(v.Mount(), api::kOk);
            CFile* file = nullptr;
            ASSERT_EQ(v.Root()->OpenFile(kNameUtf8, "one", 3, &file), api::kOk);
            // The first parts of the volume are intact, and a file whose blocks lie there can
            // still be rescued by a reader.
            EXPECT_EQ(ReadAll(file), "x");
            file->Flush(true);
        }
        EXPECT_EQ(Md5(copy), cut);
    }
    {
        // A second Init closes the first volume.
        Volume v(image.path, true);
        ASSERT_EQ(v.Mount(), api::kOk);
        CDir* docs = nullptr;
        ASSERT_EQ(v.Root()->OpenDir(kNameUtf8, "docs", 4, &docs), api::kOk);
        // `docs` belongs to the first volume and is gone after this call. The next line fetches it
        // anew and does not use the old pointer.
        ASSERT_EQ(v.Mount(), api::kOk);
        ASSERT_EQ(v.Root()->OpenDir(kNameUtf8, "docs", 4, &docs), api::kOk);
    }
    {
        // Not an ext volume at all.
        TempDir tmp;
        const std::string zero = tmp / "zero.img";
        // All zeros, so there is no magic number where the superblock should be.
        ASSERT_EQ(Sh("truncate -s 4M " + Quote(zero)), 0);
        Volume v(zero);
        EXPECT_EQ(v.Mount(), api::kErrNotRecognised);
    }
    EXPECT_EQ(Md5(image.path), before);
}

TEST_F(ExtOps, ObjectsByInodeNumberAndTheLookupList) {
    Image image("ext4");
    ASSERT_FALSE(image.path.empty());
    Volume v(image.path);
    ASSERT_EQ(v.Mount(), api::kOk);
    uint64_t oddIno = 0, deepIno = 0;
    CDir* docs = nullptr;
    ASSERT_EQ(v.Root()->OpenDir(kNameUtf8, "docs", 4, &docs), api::kOk);
    // Asking for a number also records under which directory and name it was found, and OpenByID
    // uses that record below. `docs` must stay open for it to count.
    ASSERT_EQ(docs->GetFSObjID(kNameUtf8, "odd", 3, &oddIno, false), api::kOk);
    ASSERT_EQ(docs->GetFSObjID(kNameUtf8, "deep", 4, &deepIno, false), api::kOk);

    // Found before: opened in its directory under its name.
    CFSObject* object = nullptr;
    ASSERT_EQ(v.fs->OpenByID(oddIno, &object, false), api::kOk);
    // The record leads back to the very object that is open as `docs`, not to a second one for the
    // same directory.
    EXPECT_EQ(object->GetParent(), docs);
    uint8_t kind = 0;
    uint32_t length = 0;
    // The name comes with its length, and the string is built from both without relying on a
    // terminator.
    const void* name = object->GetNameByPos(0, &kind, &length);
    EXPECT_EQ(std::string(static_cast<const char*>(name), length), "odd");
    CFSObject* again = nullptr;
    ASSERT_EQ(v.fs->OpenByID(oddIno, &again, false), api::kOk);
    EXPECT_EQ(again, object) << "an open object is reused";
    object->Flush(true);

    // Never looked up: opened in the root with no name.
    ext2_ino_t never = 0;
    // Goes to libext2fs directly and past the volume object, so the number is known here without
    // leaving a record in the lookup list.
    ASSERT_EQ(ext2fs_namei(v.fs->Volume(), EXT2_ROOT_INO, EXT2_ROOT_INO, "docs/block", &never), 0);
    ASSERT_EQ(v.fs->OpenByID(never, &object, false), api::kOk);
    EXPECT_EQ(object->GetParent(), v.Root());
    EXPECT_EQ(object->GetNameLength(), 0u);
    object->Flush(true);

    // A closed directory no longer places its names.
    docs->Flush(true);
    ASSERT_EQ(v.fs->OpenByID(oddIno, &object, false), api::kOk);
    EXPECT_EQ(object->GetParent(), v.Root());
    object->Flush(true);
    ASSERT_EQ(v.fs->OpenByID(deepIno, &object, false), api::kOk);
    EXPECT_TRUE(object->IsDir());
    object->Flush(true);

    // Unlinked but still open: its number no longer opens.
    CFile* held = nullptr;
    ASSERT_EQ(v.Root()->OpenFile(kNameUtf8, "one", 3, &held), api::kOk);
    const uint64_t oneIno = held->GetObjectID();
    // Takes the name away while `held` keeps the inode in use, so its blocks must not be given
    // back yet.
    ASSERT_EQ(v.Root()->Unlink(kNameUtf8, "one", 3, held), api::kOk);
    EXPECT_EQ(v.fs->OpenByID(oneIno, &object, false), api::kErrNotConnected);
    // The lines below go on using `held` after this failed open, so a failing OpenFile has to
    // leave its output pointer as it was.
    EXPECT_EQ(v.Root()->OpenFile(kNameUtf8, "one", 3, &held) == api::kOk, false);
    // The data is still readable through the open object until it closes.
    char c = 0;
    size_t done = 0;
    ASSERT_EQ(held->Read(0, &done, &c, 1), api::kOk);
    EXPECT_EQ(c, 'x');
    // The last close of the unlinked file: inode and blocks are released now, and the checker at
    // the end of the test would find a wrong count.
    ASSERT_EQ(held->Flush(true), api::kOk);

    // Symbolic link followed by number: the target.
    uint64_t linkIno = 0;
    ASSERT_EQ(v.Root()->GetFSObjID(kNameUtf8, "tolink", 6, &linkIno, false), api::kOk);
    // The last argument asks for links to be followed, so the object carries the target's number
    // and not the link's.
    ASSERT_EQ(v.fs->OpenByID(linkIno, &object, true), api::kOk);
    EXPECT_EQ(object->GetObjectID(), oddIno);
    object->Flush(true);
    EXPECT_EQ(v.Root()->CheckSymLink(kNameUtf8, "tolink", 6), api::kOk);
    EXPECT_EQ(v.Root()->CheckSymLink(kNameUtf8, "fast", 4), api::kErrNotFound);
    // A directory exists under this name but is no link, and gets the same answer as a name that
    // is missing.
    EXPECT_EQ(v.Root()->CheckSymLink(kNameUtf8, "docs", 4), api::kErrNotFound);

    // The list keeps the newest 1024 names.
    CDir* many = nullptr;
    ASSERT_EQ(v.Root()->OpenDir(kNameUtf8, "many", 4, &many), api::kOk);
    uint64_t firstIno = 0;
    // Asked for once and before all the others in this directory, so its record is older than the
    // ones that follow.
    ASSERT_EQ(many->GetFSObjID(kNameUtf8, "entry-with-a-long-name-0", 24, &firstIno, false),
              api::kOk);
    // Eight rounds over 149 names are 1192 lookups, more than the 1024 the list holds. A repeated
    // name has to add a record again, since 149 different names alone would not fill it.
    for (int round = 0; round < 8; ++round) {
        for (int i = 1; i < 150; ++i) {
            const std::string n = "entry-with-a-long-name-" + std::to_string(i);
            uint64_t id = 0;
            ASSERT_EQ(many->GetFSObjID(kNameUtf8, n.data(), uint32_t(n.size()), &id, false),
                      api::kOk);
        }
    }
    EXPECT_EQ(v.fs->LookupCount(), CExtFileSystem::kMaxLookups);
    EXPECT_FALSE(v.fs->GetLookupInfo(firstIno, nullptr)) << "the oldest record was dropped";
    ASSERT_EQ(v.fs->Close(), api::kOk);
    std::string report;
    EXPECT_TRUE(FsckClean(image.path, &report)) << report;
}

TEST_F(ExtOps, TheInodeCacheStaysInStepWithTheLibrary) {
    Image image("ext4");
    ASSERT_FALSE(image.path.empty());
    uint64_t freeBefore = 0;
    {
        Volume v(image.path);
        ASSERT_EQ(v.Mount(), api::kOk);
        ext2_filsys fs = v.fs->Volume();
        InodeCache* cache = InodeCache::Of(fs);
        ASSERT_NE(cache, nullptr);
        // Inode numbers run from 1 to s_inodes_count; the cache hands out no entry for the numbers
        // just outside either end.
        EXPECT_EQ(cache->handler(0), nullptr);
        EXPECT_EQ(cache->handler(fs->super->s_inodes_count + 1), nullptr);
        EXPECT_EQ(cache->release(fs->super->s_inodes_count + 1), EXT2_ET_BAD_INODE_NUM);
        // Flushing an inode that has no entry is an error, not a silent success.
        EXPECT_EQ(cache->flush(777), EXT2_ET_BAD_INODE_NUM);

        ext2_ino_t ino = 0;
        ASSERT_EQ(ext2fs_namei(fs, EXT2_ROOT_INO, EXT2_ROOT_INO, "docs/odd", &ino), 0);
        InodeEntry* a = cache->handler(ino);
        // A second request returns the same entry and adds a reference, so two releases are due
        // below. With two separate copies a change made through one would be missed by the other.
        InodeEntry* b = cache->handler(ino);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a, b);
        EXPECT_EQ(a->refs, 2u);
        // 4097 bytes, one more than four blocks of 1 KiB, so the file needs a fifth block for its
        // last byte.
        EXPECT_EQ(a->inode()->i_size, 4097u);

        // The library's own read sees our unwritten change; its write comes
        // back into the entry.
        a->inode()->i_mtime = 1234567;
        ext2_inode lib;
        ASSERT_EQ(ext2fs_read_inode(fs, ino, &lib), 0);
        EXPECT_EQ(lib.i_mtime, 1234567u);
        lib.i_atime = 7654321;
        // The other direction: had the entry kept its old copy, its own later write would undo the
        // library's change.
        ASSERT_EQ(ext2fs_write_inode(fs, ino, &lib), 0);
        EXPECT_EQ(a->inode()->i_atime, 7654321u);
        EXPECT_EQ(cache->release(ino), 0);
        EXPECT_EQ(cache->release(ino), 0);
        // The second release dropped the last reference, and the entry left the cache with it.
        EXPECT_EQ(cache->find(ino), nullptr);
        ASSERT_EQ(v.fs->Close(), api::kOk);
    }
    std::string out = Debugfs(image.path, "stat /docs/odd");
    // 0x0074cbb1 is 7654321, the value written through the library call, so it survived the
    // release and the close.
    EXPECT_NE(out.find("atime: 0x0074cbb1"), std::string::npos) << out;
    std::string report;
    EXPECT_TRUE(FsckClean(image.path, &report)) << report;

    // Releasing an unlinked file's last reference gives its blocks back,
    // and nothing else.
    freeBefore = std::stoull(DumpField(image.path, "Free blocks"));
    {
        Volume v(image.path);
        ASSERT_EQ(v.Mount(), api::kOk);
        CDir* dir = nullptr;
        ASSERT_EQ(OpenPath(v.Root(), "docs/deep/er", &dir), api::kOk);
        // No open object is passed for either name, so nothing keeps the inodes in use and their
        // blocks are free once the volume is closed.
        ASSERT_EQ(dir->Unlink(kNameUtf8, "big", 3, nullptr), api::kOk);
        ASSERT_EQ(v.Root()->Unlink(kNameUtf8, "fast", 4, nullptr), api::kOk);
        ASSERT_EQ(v.fs->Close(), api::kOk);
    }
    const uint64_t freeAfter = std::stoull(DumpField(image.path, "Free blocks"));
    // 600000 bytes: 586 data blocks and their map blocks.
    EXPECT_GE(freeAfter - freeBefore, 586u);
    // 600000 / 1024 rounds up to 586 data blocks. The upper limit leaves 14 for map blocks, so
    // freeing blocks of another file would soon exceed it.
    EXPECT_LE(freeAfter - freeBefore, 600u);
    EXPECT_TRUE(FsckClean(image.path, &report)) << report;
}

TEST_F(ExtOps, ObjectAndVolumeInformationReachTheDisk) {
    // An ext2 image without metadata checksums, so that the UUID may be changed further down.
    Image image("ext2");
    ASSERT_FALSE(image.path.empty());
    {
        Volume v(image.path);
        ASSERT_EQ(v.Mount(), api::kOk);
        CFile* file = nullptr;
        ASSERT_EQ(v.Root()->OpenFile(kNameUtf8, "one", 3, &file), api::kOk);
        FileInfo info;
        ASSERT_EQ(file->GetObjectInfo(&info), api::kOk);
        EXPECT_EQ(info.dataSize, 1u);
        EXPECT_EQ(info.links, 1u);
        // The top four bits of the mode hold the file type, and 0x8000 is a regular file.
        EXPECT_EQ(info.mode & 0xF000, 0x8000);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(info.name), info.nameLength), "one");
        // Times and a read-only attribute through the open file.
        info.writeTime = CExtFileSystem::TimeUnixToVOZD(1600000000);
        info.accessTime = CExtFileSystem::TimeUnixToVOZD(1500000000);
        info.attributes = VOZD::kAttrReadOnly;
        // The mask chooses the fields to be taken from `info`. The size and the link count read
        // above travel along without being applied.
        ASSERT_EQ(file->SetObjectInfo(
                      &info, VOZD::kSetWriteTime | VOZD::kSetAccessTime | VOZD::kSetAttributes),
                  api::kOk);
        // Writes through the same open file keep those changes.
        size_t done = 0;
        // "x" becomes "xyz", and the new size of 2 then leaves "xy". The read-only attribute set
        // just before does not stop a file that is already open.
        ASSERT_EQ(file->Write(1, &done, "yz", 2), api::kOk);
        info.dataSize = 2;
        ASSERT_EQ(file->SetObjectInfo(&info, VOZD::kSetDataSize), api::kOk);
        ASSERT_EQ(file->Flush(true), api::kOk);
        // Before 1970 becomes 0.
        ASSERT_EQ(v.Root()->GetFileInfo(kNameUtf8, "empty", 5, &info), api::kOk);
        // A time this small in the volume's units lies before 1970, which the time fields of an
        // ext2 inode would take as a negative number.
        info.writeTime = 1000;
        ASSERT_EQ(v.Root()->SetFileInfo(kNameUtf8, "empty", 5, &info, VOZD::kSetWriteTime),
                  api::kOk);

        const uint8_t uuid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        // A UUID has 16 bytes; a shorter one is refused and not padded.
        EXPECT_EQ(v.fs->SetVolumeInfo(uuid, 8, kNameUtf8, nullptr, VOZD::kVolumeUnchanged),
                  api::kErrInvalid);
        // 15 bytes and a 2-byte character: the label keeps 15.
        ASSERT_EQ(v.fs->SetVolumeInfo(nullptr, 0, kNameUtf8, "abcdefghijklmno\xc3\xa9",
                                      VOZD::kVolumeUnchanged),
                  api::kOk);
        // The label field has 16 bytes. The last character would need bytes 16 and 17, and half of
        // it would be invalid UTF-8, so it is dropped whole.
        EXPECT_EQ(DumpField(image.path, "Filesystem volume name"), "abcdefghijklmno");
        const std::string longLabel(300, 'L');
        ASSERT_EQ(
            v.fs->SetVolumeInfo(nullptr, 0, kNameUtf8, longLabel.c_str(), VOZD::kVolumeUnchanged),
            api::kOk);
        EXPECT_EQ(DumpField(image.path, "Filesystem volume name"), std::string(16, 'L'));
        char label[4];
        // The buffer takes three characters and the terminator, so a longer label is shortened and
        // the call still succeeds.
        ASSERT_EQ(v.fs->GetVolumeInfo(nullptr, nullptr, nullptr, nullptr, 0, nullptr, kNameUtf8,
                                      label, sizeof label, nullptr, nullptr),
                  api::kOk);
        EXPECT_STREQ(label, "LLL");
        ASSERT_EQ(v.fs->SetVolumeInfo(uuid, 16, kNameUtf8, "renamed", VOZD::kVolumeUnchanged),
                  api::kOk);
        ASSERT_EQ(v.fs->Close(), api::kOk);
    }
    std::string out = Debugfs(image.path, "stat /one");
    // 0x5f5e1000 is 1600000000 and 0x59682f00 is 1500000000. The write and the new size came after
    // these times were set, yet they did not replace them.
    EXPECT_NE(out.find("mtime: 0x5f5e1000"), std::string::npos) << out;
    EXPECT_NE(out.find("atime: 0x59682f00"), std::string::npos) << out;
    // The read-only attribute is stored by taking away the write permissions of owner, group and
    // others.
    EXPECT_NE(out.find("Mode:  0444"), std::string::npos) << out;
    EXPECT_NE(out.find("Size: 2"), std::string::npos) << out;
    EXPECT_EQ(DebugfsCat(image.path, "one"), "xy");
    out = Debugfs(image.path, "stat /empty");
    EXPECT_NE(out.find("mtime: 0x00000000"), std::string::npos) << out;
    EXPECT_EQ(DumpField(image.path, "Filesystem volume name"), "renamed");
    EXPECT_EQ(DumpField(image.path, "Filesystem UUID"), "01020304-0506-0708-090a-0b0c0d0e0f10");
    std::string report;
    EXPECT_TRUE(FsckClean(image.path, &report)) << report;

    // Checksums seeded from the UUID: a new UUID would break them all, so
    // it is refused and nothing is written.
    Image csum("ext4");
    ASSERT_FALSE(csum.path.empty());
    const std::string before = Md5(csum.path);
    {
        Volume v(csum.path);
        ASSERT_EQ(v.Mount(), api::kOk);
        const uint8_t uuid[16] = {};
        EXPECT_EQ(v.fs->SetVolumeInfo(uuid, 16, kNameUtf8, nullptr, VOZD::kVolumeUnchanged),
                  api::kErrNotSupported);
        EXPECT_EQ(v.Root()->CreateFile(kNameUtf8, "one", 3, nullptr), api::kErrExists);
        ASSERT_EQ(v.fs->Close(), api::kOk);
    }
    // The volume was mounted for writing and closed normally, so an identical image also shows
    // that mounting alone does not touch the superblock.
    EXPECT_EQ(Md5(csum.path), before) << "refusals write nothing";
}

TEST_F(ExtOps, MapsAllocationAndListingPositions) {
    Image image("ext4");
    ASSERT_FALSE(image.path.empty());
    {
        Volume v(image.path);
        ASSERT_EQ(v.Mount(), api::kOk);
        CFile* file = nullptr;
        ASSERT_EQ(v.Root()->CreateFile(kNameUtf8, "pre", 3, &file), api::kOk);
        VOZD::MapInfo map;
        // A third argument of 0 only asks; nothing is allocated for the new file, so its first
        // bytes are a hole.
        ASSERT_EQ(file->GetMap(0, 4096, 0, &map), api::kOk);
        EXPECT_EQ(map.deviceOffset, VOZD::kMapHole);
        // Allocation without growing the size.
        ASSERT_EQ(file->Allocate(0, 8192, 1, &map), api::kOk);
        uint64_t size = 0;
        file->GetSize(&size, nullptr, nullptr);
        EXPECT_EQ(size, 0u);
        ASSERT_EQ(file->Allocate(0, 8192, 0, nullptr), api::kOk);
        file->GetSize(&size, nullptr, nullptr);
        EXPECT_EQ(size, 8192u);
        ASSERT_EQ(file->GetMap(0, 8192, 0, &map), api::kOk);
        EXPECT_NE(map.deviceOffset, VOZD::kMapHole);
        // A map may cover less than was asked when the blocks are not in one piece, but at least
        // one 1 KiB block.
        EXPECT_GE(map.length, 1024u);
        // The volume map shows the new blocks before anything is written,
        // and asking for it does not drop them (the checker below).
        uint32_t start = 0;
        // One bit for each of 16384 blocks makes 2048 bytes, plus the header of 8.
        std::vector<uint8_t> bits(8 + 16384 / 8);
        size_t returned = 0;
        ASSERT_EQ(
            v.fs->IoControl(kIoctlVolumeBitmap, &start, 4, bits.data(), bits.size(), &returned),
            api::kOk);
        // The device offset divided by the block size is the block number, and its bit is found as
        // byte first / 8, bit first % 8.
        const uint64_t first = map.deviceOffset / 1024;
        EXPECT_EQ((bits[8 + first / 8] >> (first % 8)) & 1, 1) << first;
        // New blocks read as zeros, never as what the disk held before.
        const std::string data = ReadAll(file);
        EXPECT_EQ(data, std::string(8192, '\0'));
        // 100 bytes need one of the eight blocks just allocated; the checker at the end decides
        // whether the counts still agree.
        ASSERT_EQ(file->SetSize(100, nullptr, nullptr), api::kOk);
        ASSERT_EQ(file->Flush(true), api::kOk);

        // A position handed back earlier returns that entry again.
        CDir* docs = nullptr;
        ASSERT_EQ(v.Root()->OpenDir(kNameUtf8, "docs", 4, &docs), api::kOk);
        VOZD::CEntryNumerator* cursor = nullptr;
        ASSERT_EQ(docs->StartFind(&cursor, 0), api::kOk);
        FileInfo info;
        ASSERT_EQ(docs->FindNext(cursor, &info), api::kOk);
        ASSERT_EQ(docs->FindNext(cursor, &info), api::kOk);
        ASSERT_EQ(docs->FindNext(cursor, &info), api::kOk);
        // Read after the third FindNext, the position stands for the third entry itself and not
        // for the one that follows.
        const uint64_t at = cursor->GetPosition();
        const std::string third = Utf8(info.name, info.nameLength);
        // Moves on by one more entry, so SetPosition has to go back for the third one to return.
        ASSERT_EQ(docs->FindNext(cursor, &info), api::kOk);
        cursor->SetPosition(at);
        ASSERT_EQ(docs->FindNext(cursor, &info), api::kOk);
        EXPECT_EQ(Utf8(info.name, info.nameLength), third);
        // The type-only listing fills the kind from the entry.
        cursor->Reset();
        ASSERT_EQ(docs->FindNext(cursor, &info), api::kOk);
        EXPECT_EQ(Utf8(info.name, info.nameLength), ".");
        cursor->Destroy();
        // With kFindTypeOnly the directory entry is the source of the kind, so "deep" shows as a
        // directory while its size stays 0.
        for (const auto& [name, e] : List(docs, kFindTypeOnly)) {
            if (name == "deep") {
                EXPECT_EQ(e.attributes, VOZD::kAttrDirectory);
                EXPECT_EQ(e.dataSize, 0u);
            }
        }
        ASSERT_EQ(v.fs->Close(), api::kOk);
    }
    std::string report;
    EXPECT_TRUE(FsckClean(image.path, &report)) << report;
}

TEST_F(ExtOps, AttributeBlocksAndDeviceNodes) {
    // 128-byte inodes: attributes live in a block of their own.
    Image image("ext4", "-I 128");
    ASSERT_FALSE(image.path.empty());
    const std::string big(300, 'v');
    ASSERT_EQ(
        Sh("debugfs -w -R 'ea_set /one user.color blue' " + Quote(image.path) + " >/dev/null 2>&1"),
        0);
    // The name and its 300 bytes would not fit beside the block map in an inode of 128 bytes.
    ASSERT_EQ(Sh("debugfs -w -R 'ea_set /one user.note " + big + "' " + Quote(image.path) +
                 " >/dev/null 2>&1"),
              0);
    ASSERT_EQ(Sh("debugfs -w -R 'mknod cdev c 4 5' " + Quote(image.path) + " >/dev/null 2>&1"), 0);
    Volume v(image.path, true);
    ASSERT_EQ(v.Mount(), api::kOk);
    CFile* file = nullptr;
    ASSERT_EQ(v.Root()->OpenFile(kNameUtf8, "one", 3, &file), api::kOk);
    FileInfo info;
    ASSERT_EQ(file->GetObjectInfo(&info), api::kOk);
    // The attribute flag tells a caller that asking for the list is worth it.
    EXPECT_NE(info.attributes & VOZD::kAttrHasEa, 0u);
    char names[64];
    uint32_t needed = 0;
    ASSERT_EQ(file->ListEa(names, sizeof names, &needed), api::kOk);
    // "color" and "note" with a terminator each are 6 + 5 = 11 bytes. The "user." in front of the
    // stored names is left out.
    EXPECT_EQ(needed, 11u);  // "color\0note\0", in the block's order
    // The names lie one behind the other, so the second starts right after the first one's zero
    // byte. The set makes the check independent of their order.
    std::set<std::string> listed = {names, names + std::strlen(names) + 1};
    EXPECT_EQ(listed, (std::set<std::string>{"color", "note"}));
    // 7 bytes hold the first name but not both. The needed size is still reported, so the caller
    // can come back with a larger buffer.
    EXPECT_EQ(file->ListEa(names, 7, &needed), api::kErrMoreData);
    EXPECT_EQ(needed, 11u);
    char value[512];
    uint32_t length = 0;
    ASSERT_EQ(file->GetEa("color", 5, value, sizeof value, &length), api::kOk);
    EXPECT_EQ(std::string(value, length), "blue");
    ASSERT_EQ(file->GetEa("note", 4, value, sizeof value, &length), api::kOk);
    EXPECT_EQ(std::string(value, length), big);
    // The same rule for a value: the full 300 is reported although only 10 bytes were offered.
    EXPECT_EQ(file->GetEa("note", 4, value, 10, &length), api::kErrMoreData);
    EXPECT_EQ(length, 300u);
    // A missing attribute is a success of length 0, so a caller cannot tell it from an empty value
    // by the code.
    ASSERT_EQ(file->GetEa("none", 4, value, sizeof value, &length), api::kOk);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(file->SetEa("x", 1, "y", 1, 0), api::kErrNotSupported);
    file->Flush(true);
    // No attribute block: nothing listed.
    ASSERT_EQ(v.Root()->OpenFile(kNameUtf8, "empty", 5, &file), api::kOk);
    ASSERT_EQ(file->ListEa(names, sizeof names, &needed), api::kOk);
    EXPECT_EQ(needed, 0u);
    file->Flush(true);

    ASSERT_EQ(v.Root()->GetFileInfo(kNameUtf8, "cdev", 4, &info), api::kOk);
    // 0x2000 in the type bits is a character device.
    EXPECT_EQ(info.mode & 0xF000, 0x2000);
    // Major 4 and minor 5 are packed as 4 * 256 + 5 = 0x405.
    EXPECT_EQ(info.device, 0x405u);
    EXPECT_EQ(info.attributes & 0x80000000u, 0x80000000u);
}

TEST_F(ExtOps, LinksRenamesAndTheLastWriteBack) {
    Image image("ext4");
    ASSERT_FALSE(image.path.empty());
    {
        Volume v(image.path);
        ASSERT_EQ(v.Mount(), api::kOk);
        CFile* file = nullptr;
        ASSERT_EQ(v.Root()->OpenFile(kNameUtf8, "one", 3, &file), api::kOk);
        CDir* docs = nullptr;
        ASSERT_EQ(v.Root()->OpenDir(kNameUtf8, "docs", 4, &docs), api::kOk);
        // Gives the open file a second name in another directory; from here on one inode is
        // reached through two entries.
        ASSERT_EQ(docs->Link(file, kNameUtf8, "second", 6), api::kOk);
        EXPECT_EQ(docs->Link(file, kNameUtf8, "second", 6), api::kErrExists);
        // A second name for a directory would make a loop possible and leave ".." with two
        // parents, so only files are linked.
        EXPECT_EQ(v.Root()->Link(docs, kNameUtf8, "dirlink", 7), api::kErrNotSupported);
        FileInfo info;
        ASSERT_EQ(file->GetObjectInfo(&info), api::kOk);
        EXPECT_EQ(info.links, 2u);
        // A new object takes the volume's clock.
        EXPECT_EQ(info.changeTime,
                  CExtFileSystem::TimeUnixToVOZD(CExtFileSystem::TimeVOZDToUnix(v.clock.Time())));
        // Both names open at once: a write through one is read through the
        // other.
        CFile* other = nullptr;
        ASSERT_EQ(docs->OpenFile(kNameUtf8, "second", 6, &other), api::kOk);
        // There is an object for each name, and both work on the same inode. Size and data must
        // therefore be shared and not kept per object.
        ASSERT_NE(other, file);
        const std::string more = Pattern(5000, 3);
        size_t done = 0;
        ASSERT_EQ(file->Write(0, &done, more.data(), more.size()), api::kOk);
        EXPECT_TRUE(ReadAll(other) == more);
        // Continues exactly where the other object stopped. With its own idea of the size this
        // object would lose the first 5000 bytes or the length of 5004.
        ASSERT_EQ(other->Write(5000, &done, "tail", 4), api::kOk);
        EXPECT_TRUE(ReadAll(file) == more + "tail");
        other->Flush(true);
        file->Flush(true);

        // A directory never moves below itself.
        CDir* deep = nullptr;
        ASSERT_EQ(OpenPath(v.Root(), "docs/deep/er", &deep), api::kOk);
        // docs/deep/er lies inside docs, so the move would cut the whole branch off from the root.
        EXPECT_EQ(v.Root()->Rename(kNameUtf8, "docs", 4, nullptr, deep, "loop", 4),
                  api::kErrInvalid);
        // An existing target is not replaced. A null directory argument means the new name stays
        // in the same directory.
        EXPECT_EQ(docs->Rename(kNameUtf8, "odd", 3, nullptr, nullptr, "block", 5), api::kErrExists);
        // Moving a directory up: its ".." and both link counts follow.
        ASSERT_EQ(docs->Rename(kNameUtf8, "deep", 4, nullptr, v.Root(), "up", 2), api::kOk);
        CDir* up = nullptr;
        ASSERT_EQ(v.Root()->OpenDir(kNameUtf8, "up", 2, &up), api::kOk);
        uint64_t parent = 0;
        ASSERT_EQ(up->GetFSObjID(kNameUtf8, "..", 2, &parent, false), api::kOk);
        EXPECT_EQ(parent, uint64_t(EXT2_ROOT_INO));
        // `docs`, `deep` and `up` are still open here; closing the volume has to deal with them
        // itself.
        ASSERT_EQ(v.fs->Close(), api::kOk);
    }
    std::string report;
    EXPECT_TRUE(FsckClean(image.path, &report)) << report;
    EXPECT_TRUE(DebugfsCat(image.path, "docs/second") == Pattern(5000, 3) + "tail");
    EXPECT_TRUE(DebugfsCat(image.path, "up/indirect") == image.source.files["docs/deep/indirect"]);
    EXPECT_EQ(DumpField(image.path, "Filesystem state"), "clean");

    // The last writes fail: the close says so and the volume is not
    // marked clean over them.
    {
        Volume v(image.path);
        ASSERT_EQ(v.Mount(), api::kOk);
        CFile* file = nullptr;
        ASSERT_EQ(v.Root()->CreateFile(kNameUtf8, "late", 4, &file), api::kOk);
        size_t done = 0;
        ASSERT_EQ(file->Write(0, &done, "abc", 3), api::kOk);
        // The device takes no further write from here on, so all that the volume has held back so
        // far is lost.
        v.device->writeLimit = v.device->writes;
        EXPECT_NE(v.fs->Close(), api::kOk);
    }
    // The clean mark belongs after the last successful write. If it were set earlier, e2fsck would
    // skip its full check on a volume that lacks data.
    EXPECT_EQ(DumpField(image.path, "Filesystem state"), "not clean");
}

// The shrink code on an object that holds open objects and unwritten
// changes: they reach the disk before the resizer takes the volume, and a
// refused layout leaves the object working.
TEST_F(ExtOps, ShrinkTakesTheVolumeFromAnObjectInUse) {
    ORV_REQUIRE_TOOL("resize2fs");
    struct Case {
        // Handed to mke2fs when the image is made. The layout without the resize inode is the one
        // the shrink code refuses.
        const char* options;
        bool refused;
    };
    for (const Case& c : {Case{"", false}, Case{"-O ^resize_inode", true}}) {
        SCOPED_TRACE(c.options);
        Image image("ext4", c.options);
        ASSERT_FALSE(image.path.empty());
        const uint64_t before = std::stoull(DumpField(image.path, "Block count"));
        const std::string data = Pattern(50000, 11);
        {
            testing_services::EngineServices services(false);
            testing_vol::FixedTime clock;
            // The window covers the image's 16 MiB from offset 0 and names its host file, which
            // lets a resizer program be run over the same bytes.
            ext_kit::WindowDevice dev(image.path, 0, 16 << 20);
            api::IDeviceRWBlock* devices[1] = {&dev};
            // Built by hand and not through Volume, since this case needs the window device
            // underneath.
            auto* fs = static_cast<CExtFileSystem*>(
                CreateFsExt(services.mm, services.strings, &clock, services.log));
            ASSERT_EQ(fs->Init(devices, 1, 0, nullptr), api::kOk);
            CFile* file = nullptr;
            ASSERT_EQ(fs->GetRoot()->CreateFile(kNameUtf8, "kept", 4, &file), api::kOk);
            size_t done = 0;
            // The file is neither flushed nor closed before the shrink, so its data may still be
            // in memory when the code arrives.
            ASSERT_EQ(file->Write(0, &done, data.data(), data.size()), api::kOk);
            size_t returned = 0;
            // Pointers to objects obtained before this call are not used after it, whichever way
            // it ends.
            const Result r = fs->IoControl(kIoctlShrink, nullptr, 0, nullptr, 0, &returned);
            if (c.refused) {
                EXPECT_EQ(r, api::kErrInconsistent);
                // Still a working volume.
                ASSERT_NE(fs->GetRoot(), nullptr);
                // Opened by name again, with the full contents: the refusal came after the changes
                // were written, and it lost none of them.
                CFile* again = nullptr;
                ASSERT_EQ(fs->GetRoot()->OpenFile(kNameUtf8, "kept", 4, &again), api::kOk);
                EXPECT_TRUE(ReadAll(again) == data);
                again->Flush(true);
                EXPECT_EQ(fs->Close(), api::kOk);
            } else {
                EXPECT_EQ(r, api::kOk) << services.Lines();
                // After a successful shrink the object holds no volume any more, so this branch
                // has nothing to close and goes straight to Destroy.
                EXPECT_EQ(fs->Volume(), nullptr);
            }
            fs->Destroy();
        }
        std::string report;
        EXPECT_TRUE(FsckClean(image.path, &report)) << report;
        EXPECT_TRUE(DebugfsCat(image.path, "kept") == data);
        EXPECT_TRUE(DebugfsCat(image.path, "docs/deep/er/big") ==
                    image.source.files["docs/deep/er/big"]);
        // Holds for both cases: the refused one closed its volume normally, the other was left
        // clean by the resizer.
        EXPECT_EQ(DumpField(image.path, "Filesystem state"), "clean");
        const uint64_t after = std::stoull(DumpField(image.path, "Block count"));
        if (c.refused) {
            EXPECT_EQ(after, before);
        } else {
            EXPECT_LT(after, before);
        }
    }
}

// Damaged structures give a clear code, never a crash, and a volume opened
// for writing but only read is left as it was.
TEST_F(ExtOps, DamagedStructuresAreRefusedWithoutWriting) {
    struct Case {
        const char* name;
        const char* type;
        // debugfs request whose first number is the block or "block offset"
        const char* where;
        int extra;  // byte offset added inside the block
        const char* bytes;
        const char* dir;
        const char* file;  // read when set, else the directory is listed
    };
    // The record length is at byte 4 of a directory entry, behind the inode number; 377 177 is
    // 0x7FFF, or 32767, in a block of 1024. Byte 0x28 of an inode starts its block map, or the
    // extent header in ext4. "ZZ" alters a directory block while its checksum stays the old one.
    const Case cases[] = {
        {"record length 0", "ext2", "blocks /docs", 4, "\\000\\000", "docs", nullptr},
        {"record length past the block", "ext2", "blocks /docs", 4, "\\377\\177", "docs", nullptr},
        {"directory block checksum", "ext4", "blocks /docs", 30, "ZZ", "docs", nullptr},
        {"block pointer past the volume", "ext2", "imap /docs/odd", 0x28, "\\377\\377\\377", "docs",
         "odd"},
        {"extent header", "ext4", "imap /docs/odd", 0x28, "\\000\\000", "docs", "odd"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Image image(c.type);
        ASSERT_FALSE(image.path.empty());
        const std::string answer = Debugfs(image.path, c.where);
        uint64_t block = 0, offset = 0;
        // imap answers in a sentence with a block and an offset, whereas "blocks" answers with
        // plain numbers, of which stoull takes the first.
        if (std::string(c.where).rfind("imap", 0) == 0) {
            const size_t at = answer.find("located at block ");
            ASSERT_NE(at, std::string::npos) << answer;
            std::sscanf(answer.c_str() + at, "located at block %lu, offset 0x%lx",
                        reinterpret_cast<unsigned long*>(&block),
                        reinterpret_cast<unsigned long*>(&offset));
        } else {
            block = std::stoull(answer);
        }
        // Inode in block 300 at offset 0x80, extra 0x28: 300 * 1024 + 128 + 40 = 307368.
        const uint64_t pos = block * 1024 + offset + uint64_t(c.extra);
        ASSERT_EQ(Sh(std::string("printf '") + c.bytes + "' | dd of=" + Quote(image.path) +
                     " bs=1 seek=" + std::to_string(pos) + " conv=notrunc status=none"),
                  0);
        // Taken after the damage is done, so the comparison at the end covers only what the volume
        // object did.
        const std::string before = Md5(image.path);
        {
            Volume v(image.path);
            ASSERT_EQ(v.Mount(), api::kOk);
            CDir* dir = nullptr;
            // The damage may show here or only when the contents are read, so the result is
            // carried on through the steps below.
            Result r = v.Root()->OpenDir(kNameUtf8, c.dir, uint32_t(std::strlen(c.dir)), &dir);
            if (r == api::kOk && c.file == nullptr) {
                VOZD::CEntryNumerator* cursor = nullptr;
                ASSERT_EQ(dir->StartFind(&cursor, 0), api::kOk);
                FileInfo info;
                int n = 0;
                // The limit is for a record length of 0, which does not advance: a listing that
                // kept returning the same entry would stop after 1000 with kOk and fail the check
                // below.
                while ((r = dir->FindNext(cursor, &info)) == api::kOk && ++n < 1000) {
                }
                cursor->Destroy();
                EXPECT_EQ(r, api::kErrInconsistent);
            } else if (r == api::kOk) {
                CFile* file = nullptr;
                r = dir->OpenFile(kNameUtf8, c.file, uint32_t(std::strlen(c.file)), &file);
                if (r == api::kOk) {
                    std::string data(8192, '\0');
                    size_t done = 0;
                    r = file->Read(0, &done, data.data(), data.size());
                    file->Flush(true);
                }
                // Opening or reading may report the damage; the test accepts either, and any error
                // code.
                EXPECT_NE(r, api::kOk);
            }
            // Nothing was changed, so the close succeeds in spite of the damage met on the way.
            EXPECT_EQ(v.fs->Close(), api::kOk);
        }
        EXPECT_EQ(Md5(image.path), before) << "a reader never writes";
    }
}

// Cuts the device after the k-th write of a run of changes, for every k:
// the run never reports success over a lost write, the checker repairs
// what is left, and no file outside the run loses a byte.
TEST_F(ExtOps, ACutDeviceLosesNothingOutsideTheChange) {
    Image image("ext4");
    ASSERT_FALSE(image.path.empty());
    TempDir tmp;
    const std::string data = Pattern(20000, 5);
    // Performs the same list of changes on each image and returns the first error. The steps must
    // not depend on chance or on the time of day, as the k-th write has to be the same one in each
    // run.
    auto run = [&](const std::string& img, uint64_t limit, uint64_t* writes) -> Result {
        Volume v(img);
        // Set before the mount, so writes made while mounting are counted and cut as well.
        v.device->writeLimit = limit;
        Result r = v.Mount();
        if (r != api::kOk) {
            return r;
        }
        CFile* file = nullptr;
        size_t done = 0;
        Result first = api::kOk;
        // Remembers the first failure and hands each result through, so the run goes on after the
        // cut. Later steps then work on a volume that has already lost writes, and must not turn
        // that into a success.
        auto note = [&](Result x) {
            if (first == api::kOk) {
                first = x;
            }
            return x;
        };
        if (note(v.Root()->CreateFile(kNameUtf8, "cut.bin", 7, &file)) == api::kOk) {
            note(file->Write(0, &done, data.data(), data.size()));
            note(file->Flush(true));
        }
        note(v.Root()->CreateDir(kNameUtf8, "cutdir", 6, nullptr));
        note(v.Root()->Unlink(kNameUtf8, "one", 3, nullptr));
        note(v.Root()->Rename(kNameUtf8, "empty", 5, nullptr, nullptr, "renamed", 7));
        // 80 bytes are more than the 59 that fit into the inode itself, so this link needs a block
        // of its own.
        const std::string target(80, 't');
        note(v.Root()->CreateSymLink(kNameUtf8, "cutlink", 7, target.data(), 80, nullptr));
        CDir* many = nullptr;
        if (note(v.Root()->OpenDir(kNameUtf8, "many", 4, &many)) == api::kOk) {
            CFile* some = nullptr;
            if (note(many->OpenFile(kNameUtf8, "entry-with-a-long-name-3", 24, &some)) ==
                api::kOk) {
                // Several changes to one inode in a row: a further link, truncation to nothing,
                // new blocks for 5000 bytes and a new time. Cuts can fall between any two writes
                // they cause.
                note(v.Root()->Link(some, kNameUtf8, "linked", 6));
                note(some->SetSize(0, nullptr, nullptr));
                note(some->Allocate(0, 5000, 0, nullptr));
                FileInfo info{};
                info.writeTime = CExtFileSystem::TimeUnixToVOZD(1600000000);
                note(some->SetObjectInfo(&info, VOZD::kSetWriteTime));
                note(some->Flush(true));
            }
        }
        note(v.fs->SetVolumeInfo(nullptr, 0, kNameUtf8, "cut", VOZD::kVolumeUnchanged));
        // The close counts too, since writes held back until then may be the ones that are lost.
        note(v.fs->Close());
        *writes = v.device->writes;
        return first;
    };
    uint64_t total = 0;
    {
        const std::string img = tmp / "full.img";
        ASSERT_EQ(Sh("cp --sparse=always " + Quote(image.path) + " " + Quote(img)), 0);
        // Without a limit the run must succeed. It also yields the number of writes, which sets
        // the bound of the loop below.
        ASSERT_EQ(run(img, ~uint64_t{0}, &total), api::kOk);
        std::string report;
        EXPECT_TRUE(FsckClean(img, &report)) << report;
        EXPECT_TRUE(DebugfsCat(img, "cut.bin") == data);
    }
    // Guards the loop: with hardly any writes there would be no cut worth testing.
    ASSERT_GT(total, 3u);
    RecordProperty("writes", int(total));
    // Files that no step of the run opens or changes, so after the repair they must be whole at
    // every cut.
    const std::vector<std::string> kept = {"docs/block", "docs/odd", "docs/deep/indirect",
                                           "docs/deep/er/big"};
    // k stops at total - 1, so each run lacks at least one write that the full run made. That is
    // why success is wrong in all of them.
    for (uint64_t k = 0; k < total; ++k) {
        SCOPED_TRACE("cut after write " + std::to_string(k));
        const std::string img = tmp / "cut.img";
        ASSERT_EQ(Sh("cp --sparse=always " + Quote(image.path) + " " + Quote(img)), 0);
        uint64_t writes = 0;
        EXPECT_NE(run(img, k, &writes), api::kOk) << "a lost write is reported";
        // The run used up all k writes before the cut, so it did reach the point that this round
        // is meant to test.
        EXPECT_EQ(writes, k);
        std::string report;
        // A volume that still says it is clean must be clean; any other is
        // left for the checker, which must be able to repair it.
        if (DumpField(img, "Filesystem state") == "clean") {
            EXPECT_TRUE(FsckClean(img, &report)) << report;
        }
        // The status is not checked here, as e2fsck also returns nonzero when it has repaired
        // something. The check that follows decides whether the repair was complete.
        Sh("e2fsck -fy " + Quote(img) + " >/dev/null 2>&1");
        EXPECT_TRUE(FsckClean(img, &report)) << report;
        for (const std::string& path : kept) {
            EXPECT_TRUE(DebugfsCat(img, path) == image.source.files[path]) << path;
        }
        // The run either reached a name or did not: never a half file.
        const std::string cut = DebugfsCat(img, "cut.bin");
        // The name may be missing, or the file empty or shorter than the 20000 bytes written, but
        // it must not be longer.
        EXPECT_TRUE(cut.empty() || cut.size() <= data.size());
    }
}

}  // namespace
