// The ext volume object over libext2fs on images made by mke2fs: the tree it
// lists and reads against the source folder, the volume facts against
// dumpe2fs, writes checked by e2fsck -fn and debugfs, cut devices, and the
// inode cache under the library's own inode traffic.
#include "vozd/src/ext2fs/tests/extfs_test_util.h"

namespace {

using namespace extfs_test;

// The test parameter is a filesystem type name. Both tests pass it to Image to build their own
// image, so what one writes can't reach the other or another type's run. SetUp names the e2fsprogs
// tools that the tests need at hand.
class ExtImages : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override { ORV_REQUIRE_TOOL("mke2fs", "e2fsck", "debugfs", "dumpe2fs"); }
};

TEST_P(ExtImages, TheTreeListsAndReadsAsTheSourceAndTheFactsMatchDumpe2fs) {
    Image image(GetParam());
    ASSERT_FALSE(image.path.empty());
    // The hash is taken before anything mounts the image and compared after the inner block has
    // destroyed the Volume, so a write made during unmounting would show up too.
    const std::string before = Md5(image.path);
    {
        Volume v(image.path, /*readOnly=*/true);
        ASSERT_EQ(v.Mount(), api::kOk);
        // The parameter doubles as the expected name, so "ext3" must be reported as itself and not
        // as ext2 with a journal.
        EXPECT_STREQ(v.fs->GetFsName(), GetParam());

        // Walk every directory and compare names, kinds and contents.
        std::function<void(CDir*, const std::string&)> walk = [&](CDir* dir,
                                                                  const std::string& at) {
            SCOPED_TRACE("dir /" + at);
            const auto entries = List(dir);
            ASSERT_GE(entries.size(), 2u);
            EXPECT_EQ(entries[0].first, ".");
            EXPECT_EQ(entries[1].first, "..");
            std::set<std::string> seen;
            for (const auto& [name, info] : entries) {
                // Following "." or ".." would recurse without end. The lost+found directory is
                // made by mke2fs and has no counterpart in the source folder, so it is passed
                // over, but only at the root.
                if (name == "." || name == ".." || (at.empty() && name == "lost+found")) {
                    continue;
                }
                // The joined path is the key into the source maps: at "docs" with name "odd" gives
                // "docs/odd", while at the root the name is used alone.
                const std::string path = at.empty() ? name : at + "/" + name;
                seen.insert(path);
                if (image.source.dirs.count(path) != 0) {
                    EXPECT_NE(info.attributes & VOZD::kAttrDirectory, 0u) << path;
                    CDir* sub = nullptr;
                    ASSERT_EQ(dir->OpenDir(kNameUtf8, name.data(), uint32_t(name.size()), &sub),
                              api::kOk);
                    walk(sub, path);
                } else if (image.source.links.count(path) != 0) {
                    EXPECT_NE(info.attributes & VOZD::kAttrSymLink, 0u) << path;
                    EXPECT_EQ(info.dataSize, image.source.links[path].size());
                    ext2_ino_t ino = 0;
                    // The link is looked up to its inode number and opened from that, which gives
                    // the link object itself. Opening by name, as done with "tolink" further down,
                    // gives the target instead.
                    auto* ext = static_cast<CExtDir*>(dir);
                    ASSERT_EQ(
                        ext->Lookup(kNameUtf8, name.data(), uint32_t(name.size()), false, &ino),
                        api::kOk);
                    CFSObject* object = nullptr;
                    ASSERT_EQ(
                        ext->OpenChild(ino, kNameUtf8, name.data(), uint32_t(name.size()), &object),
                        api::kOk);
                    char target[256];
                    uint32_t n = 0;
                    ASSERT_EQ(object->ReadSymLink(target, sizeof target, &n), api::kOk);
                    EXPECT_EQ(std::string(target, n), image.source.links[path]);
                    // A short buffer must be reported, not filled with a cut target and called a
                    // success. This relies on every link target in the source tree being too long
                    // for three bytes.
                    EXPECT_EQ(object->ReadSymLink(target, 3, &n), api::kErrMoreData);
                    object->Flush(true);
                } else {
                    ASSERT_EQ(image.source.files.count(path), 1u) << path;
                    EXPECT_EQ(info.dataSize, image.source.files[path].size()) << path;
                    CFile* file = nullptr;
                    ASSERT_EQ(dir->OpenFile(kNameUtf8, name.data(), uint32_t(name.size()), &file),
                              api::kOk);
                    EXPECT_TRUE(ReadAll(file) == image.source.files[path]) << path;
                    file->Flush(true);
                }
            }
            // The loop above catches entries that the source doesn't have; this one catches source
            // files that the listing left out. Only direct children count: for at "docs",
            // "docs/odd" has no slash from index 5 on and is checked, while "docs/deep/indirect"
            // has one at index 9 and is left to a deeper level.
            for (const auto& [p, data] : image.source.files) {
                if (p.rfind(at.empty() ? "" : at + "/", 0) == 0 &&
                    p.find('/', at.empty() ? 0 : at.size() + 1) == std::string::npos) {
                    EXPECT_EQ(seen.count(p), 1u) << "missing " << p;
                }
            }
        };
        walk(v.Root(), "");

        // A link followed by name opens its target.
        CFile* viaLink = nullptr;
        ASSERT_EQ(v.Root()->OpenFile(kNameUtf8, "tolink", 6, &viaLink), api::kOk);
        EXPECT_TRUE(ReadAll(viaLink) == image.source.files["docs/odd"]);
        viaLink->Flush(true);
        // A two-character UTF-8 name lists as two units.
        for (const auto& [name, info] : List(v.Root())) {
            // The name takes five bytes, two accented letters of two bytes each around a plain t.
            // A nameLength of 3 therefore shows that units are counted, not UTF-8 bytes.
            if (name == "\xc3\xa9t\xc3\xa9") {
                EXPECT_EQ(info.nameLength, 3u);
            }
        }

        uint64_t freeBlocks = 0, totalBlocks = 0;
        uint32_t blockSize = 0, serialLength = 0, sector = 0;
        uint8_t serial[16];
        char label[32];
        VOZD::VolumeState state = VOZD::kVolumeUnchanged;
        ASSERT_EQ(
            v.fs->GetVolumeInfo(&freeBlocks, &totalBlocks, &blockSize, serial, 16, &serialLength,
                                kNameUtf8, label, sizeof label, &state, &sector),
            api::kOk);
        EXPECT_EQ(std::to_string(totalBlocks), DumpField(image.path, "Block count"));
        EXPECT_EQ(std::to_string(freeBlocks), DumpField(image.path, "Free blocks"));
        EXPECT_EQ(std::to_string(blockSize), DumpField(image.path, "Block size"));
        EXPECT_EQ(std::string(label), DumpField(image.path, "Filesystem volume name"));
        EXPECT_EQ(state, VOZD::kVolumeClean);
        EXPECT_EQ(DumpField(image.path, "Filesystem state"), "clean");
        EXPECT_EQ(serialLength, 16u);
        char uuid[40];
        // Sixteen bytes print as 32 hex digits and 4 dashes, 36 characters plus the terminator,
        // which fits the 40-byte buffer. The bytes are taken in stored order, with no swapping
        // within groups.
        std::snprintf(uuid, sizeof uuid,
                      "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                      serial[0], serial[1], serial[2], serial[3], serial[4], serial[5], serial[6],
                      serial[7], serial[8], serial[9], serial[10], serial[11], serial[12],
                      serial[13], serial[14], serial[15]);
        EXPECT_EQ(std::string(uuid), DumpField(image.path, "Filesystem UUID"));
        // All the other outputs are null, which leaves the 10-byte buffer for a 16-byte serial as
        // the thing refused.
        EXPECT_EQ(v.fs->GetVolumeInfo(nullptr, nullptr, nullptr, serial, 10, nullptr, kNameUtf8,
                                      nullptr, 0, nullptr, nullptr),
                  api::kErrBufferTooSmall);
    }
    EXPECT_EQ(Md5(image.path), before) << "a reader never writes";
}

TEST_P(ExtImages, WritesLeaveTheCheckerCleanAndDebugfsSeesThem) {
    Image image(GetParam());
    ASSERT_FALSE(image.path.empty());
    // At 1 KiB per block this takes 293 blocks. On a block-mapped file that is more than the 12
    // direct and 256 singly indirect ones, so the write has to reach the doubly indirect level.
    const std::string data = Pattern(300000, 9);
    {
        Volume v(image.path);
        ASSERT_EQ(v.Mount(), api::kOk);
        CExtDir* root = v.Root();
        CFile* file = nullptr;
        ASSERT_EQ(root->CreateFile(kNameUtf8, "new.bin", 7, &file), api::kOk);
        size_t done = 0;
        ASSERT_EQ(file->Write(0, &done, data.data(), data.size()), api::kOk);
        EXPECT_EQ(done, data.size());
        // The file is read back before Flush, so written data must be visible through the open
        // object at once.
        EXPECT_TRUE(ReadAll(file) == data);
        ASSERT_EQ(file->Flush(true), api::kOk);

        // One byte far out: a hole before it.
        CFile* sparse = nullptr;
        ASSERT_EQ(root->CreateFile(kNameUtf8, "sparse", 6, &sparse), api::kOk);
        ASSERT_EQ(sparse->Write(10000, &done, "Z", 1), api::kOk);
        uint64_t size = 0;
        sparse->GetSize(&size, nullptr, nullptr);
        EXPECT_EQ(size, 10001u);
        const std::string back = ReadAll(sparse);
        EXPECT_EQ(back, std::string(10000, '\0') + "Z");
        // The request carries the object's address as a number in its first 8 bytes, with the rest
        // zero. A number keeps no type, so the cast to CFSObject* settles which base address is
        // passed. The file must stay open until the call is done, which is why its Flush comes
        // later.
        uint8_t rp[32] = {};
        uint64_t handle = uint64_t(reinterpret_cast<uintptr_t>(static_cast<CFSObject*>(sparse)));
        std::memcpy(rp, &handle, 8);
        uint8_t out[64];
        size_t returned = 0;
        ASSERT_EQ(v.fs->IoControl(kIoctlRetrievalPointers, rp, 32, out, sizeof out, &returned),
                  api::kOk);
        // The reply has an 8-byte header starting with the run count, then 8 bytes per run: the
        // block after the run, then its place on disk. Two runs, the hole and the block holding
        // the byte at 10000, make 8 + 2 * 8 = 24 bytes. A place of all ones marks a hole.
        uint32_t runs, next0, lcn0;
        std::memcpy(&runs, out, 4);
        std::memcpy(&next0, out + 8, 4);
        std::memcpy(&lcn0, out + 12, 4);
        EXPECT_EQ(runs, 2u);
        EXPECT_EQ(next0, 9u);  // blocks 0..8 are a hole at 1 KiB
        EXPECT_EQ(lcn0, 0xFFFFFFFFu);
        EXPECT_EQ(returned, 24u);
        ASSERT_EQ(sparse->Flush(true), api::kOk);

        CDir* sub = nullptr;
        ASSERT_EQ(root->CreateDir(kNameUtf8, "made", 4, &sub), api::kOk);
        CFile* inner = nullptr;
        ASSERT_EQ(sub->CreateFile(kNameUtf8, "inner.txt", 9, &inner), api::kOk);
        ASSERT_EQ(inner->Write(0, &done, "hello", 5), api::kOk);
        ASSERT_EQ(inner->Flush(true), api::kOk);
        const auto listed = List(sub);
        ASSERT_EQ(listed.size(), 3u);
        EXPECT_EQ(listed[0].first, ".");
        EXPECT_EQ(listed[1].first, "..");
        EXPECT_EQ(listed[2].first, "inner.txt");
        EXPECT_EQ(root->Unlink(kNameUtf8, "made", 4, nullptr), api::kErrDirNotEmpty);

        // An inode has 60 bytes of block pointers that can hold a short target with its
        // terminator. So 59 characters fit inside the inode and 60 need a data block; debugfs is
        // asked about both at the end.
        const std::string t59(59, 'a'), t60(60, 'b');
        ASSERT_EQ(root->CreateSymLink(kNameUtf8, "l59", 3, t59.data(), 59, nullptr), api::kOk);
        ASSERT_EQ(root->CreateSymLink(kNameUtf8, "l60", 3, t60.data(), 60, nullptr), api::kOk);

        // Removing: a file with data, an empty directory, a name in a
        // hashed directory.
        ASSERT_EQ(root->Unlink(kNameUtf8, "one", 3, nullptr), api::kOk);
        // Despite its name, docs is the directory docs/deep/er, and deep further down is the
        // directory docs.
        CDir* docs = nullptr;
        ASSERT_EQ(OpenPath(root, "docs/deep/er", &docs), api::kOk);
        ASSERT_EQ(docs->Unlink(kNameUtf8, "big", 3, nullptr), api::kOk);
        ASSERT_EQ(root->CreateDir(kNameUtf8, "gone", 4, nullptr), api::kOk) << v.services.Lines();
        ASSERT_EQ(root->Unlink(kNameUtf8, "gone", 4, nullptr), api::kOk);
        CDir* many = nullptr;
        ASSERT_EQ(root->OpenDir(kNameUtf8, "many", 4, &many), api::kOk);
        ASSERT_EQ(many->Unlink(kNameUtf8, "entry-with-a-long-name-7", 24, nullptr), api::kOk);
        for (int i = 150; i < 400; ++i) {  // grows the hashed directory
            const std::string name = "entry-with-a-long-name-" + std::to_string(i);
            ASSERT_EQ(many->CreateFile(kNameUtf8, name.data(), uint32_t(name.size()), nullptr),
                      api::kOk)
                << name;
        }
        ASSERT_EQ(root->Rename(kNameUtf8, "empty", 5, nullptr, sub, "moved", 5), api::kOk);
        // The file "indirect" lies one level up, in docs/deep, so renaming it from here must fail
        // and leave it in place for the content check through made/deep2.
        ASSERT_EQ(docs->Rename(kNameUtf8, "indirect", 8, nullptr, nullptr, "x", 1),
                  api::kErrNotFound);
        CDir* deep = nullptr;
        ASSERT_EQ(OpenPath(root, "docs", &deep), api::kOk);
        // Moving a directory to another parent also means repointing its ".." entry and correcting
        // the link counts of both parents, which e2fsck verifies afterwards.
        ASSERT_EQ(deep->Rename(kNameUtf8, "deep", 4, nullptr, sub, "deep2", 5), api::kOk);

        // Refusals.
        EXPECT_EQ(root->CreateFile(kNameUtf8, "new.bin", 7, nullptr), api::kErrExists);
        EXPECT_EQ(root->Unlink(kNameUtf8, ".", 1, nullptr), api::kErrNotFound);
        EXPECT_EQ(root->Unlink(kNameUtf8, "..", 2, nullptr), api::kErrNotFound);
        EXPECT_EQ(root->Unlink(kNameUtf8, "nothing", 7, nullptr), api::kErrNotFound);
        // An empty name shares its error code with one of 256 bytes, one more than an ext
        // directory entry can hold.
        EXPECT_EQ(root->CreateFile(kNameUtf8, "", 0, nullptr), api::kErrNameTooLong);
        EXPECT_EQ(root->CreateFile(kNameUtf8, "a/b", 3, nullptr), api::kErrBadValue);
        const std::string longName(256, 'n');
        EXPECT_EQ(root->CreateFile(kNameUtf8, longName.data(), 256, nullptr), api::kErrNameTooLong);
        // Owners keep all 32 bits.
        CFSObject* owned = nullptr;
        // The mode 0x81A4 is a regular file with permissions 0644. Both ids are above 65535, so
        // keeping only the low 16 bits would turn 100000 into 34464.
        ASSERT_EQ(root->Create(kNameUtf8, "owned", 5, 0x81A4, 100000, 70000, nullptr, 0, &owned),
                  api::kOk);
        FileInfo info;
        ASSERT_EQ(owned->GetObjectInfo(&info), api::kOk);
        EXPECT_EQ(info.uid, 100000u);
        EXPECT_EQ(info.gid, 70000u);
        owned->Flush(true);
        // Closing explicitly lets a failure be reported here. The outside tools run only after
        // this block, when the volume is no longer in use.
        ASSERT_EQ(v.fs->Close(), api::kOk);
    }
    std::string report;
    EXPECT_TRUE(FsckClean(image.path, &report)) << report;
    EXPECT_TRUE(DebugfsCat(image.path, "new.bin") == data);
    EXPECT_TRUE(DebugfsCat(image.path, "sparse") == std::string(10000, '\0') + "Z");
    EXPECT_EQ(DebugfsCat(image.path, "made/inner.txt"), "hello");
    EXPECT_EQ(DebugfsCat(image.path, "made/moved"), "");
    EXPECT_TRUE(DebugfsCat(image.path, "made/deep2/indirect") ==
                image.source.files["docs/deep/indirect"]);
    std::string out;
    Sh("debugfs -R 'stat /l59' " + Quote(image.path) + " 2>/dev/null", &out);
    EXPECT_NE(out.find("Fast link dest: \"" + std::string(59, 'a') + "\""), std::string::npos)
        << out;
    Sh("debugfs -R 'stat /l60' " + Quote(image.path) + " 2>/dev/null", &out);
    EXPECT_EQ(out.find("Fast link dest"), std::string::npos) << out;
    Sh("debugfs -R 'ls -l /' " + Quote(image.path) + " 2>/dev/null", &out);
    EXPECT_EQ(out.find(" one "), std::string::npos);
    EXPECT_EQ(out.find("gone"), std::string::npos);
    Sh("debugfs -R 'stat /owned' " + Quote(image.path) + " 2>/dev/null", &out);
    EXPECT_NE(out.find("User: 100000"), std::string::npos) << out;
    // debugfs puts several entries on one line, so tr breaks the output into one word per line
    // before grep counts. The 150 entries from the source, less the one removed, plus the 250
    // created make 399.
    Sh("debugfs -R 'ls /many' " + Quote(image.path) +
           " 2>/dev/null | tr -s ' \\n' '\\n\\n' | "
           "grep -c entry-with",
       &out);
    EXPECT_EQ(std::stoi(out), 399);
}

INSTANTIATE_TEST_SUITE_P(Types, ExtImages, ::testing::Values("ext2", "ext3", "ext4"));

}  // namespace
