// Damaged volumes on a device that counts writes: each gives a clear code
// at mount, during the walk or when a file is read, and nothing is written.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "hfs_testkit.h"
#include "testing/tools.h"
#include "vozd/src/facade/fs_types.h"
#include "vozd/src/fs_ioctl.h"
#include "vozd/src/hfs/hfs.h"
#include "vozd/src/hfs/hfs_fs.h"
#include "vozd/src/manager/vozd_api.h"

namespace {

using hfs_test::SliceDevice;
using hfs_test::Volume;
using plat::testing::Quote;
using plat::testing::ReadFile;
using plat::testing::RunShell;
using plat::testing::TempDir;

// The volume's bytes, built once and shared by the tests; those that damage it work on a copy.
// Null when a tool is missing or the image could not be built.
std::vector<uint8_t>* g_seed = nullptr;
std::string g_error;

// Where the catalog's nodes lie in the seed (its fork is one extent).
struct Layout {
    uint32_t blockSize;
    uint32_t totalBlocks;
    uint64_t catalog;  // byte offset of node 0
    uint32_t nodeSize;
    uint32_t depth;
    uint32_t root;
    uint32_t firstLeaf;
    uint32_t lastLeaf;
};

// Reads the header at byte 1024 and takes the catalog's place from the first extent of its fork,
// at header offset 272 + 16. The B-tree header record follows the 14-byte descriptor of node 0 and
// gives depth, root, leaf ends and node size. It wants an intact volume: the offsets are used as
// they are found.
Layout Parse(const std::vector<uint8_t>& v) {
    Layout l{};
    const uint8_t* h = v.data() + 1024;
    l.blockSize = base::LoadBe32(h + 40);
    l.totalBlocks = base::LoadBe32(h + 44);
    l.catalog = uint64_t(base::LoadBe32(h + 272 + 16)) * l.blockSize;
    const uint8_t* hdr = v.data() + l.catalog + 14;
    l.depth = base::LoadBe16(hdr);
    l.root = base::LoadBe32(hdr + 2);
    l.firstLeaf = base::LoadBe32(hdr + 10);
    l.lastLeaf = base::LoadBe32(hdr + 14);
    l.nodeSize = base::LoadBe16(hdr + 18);
    return l;
}

// Multiplies straight from node 0, which holds only while the catalog is one extent. The pointer
// goes stale when v is resized.
uint8_t* Node(std::vector<uint8_t>& v, const Layout& l, uint32_t n) {
    return v.data() + l.catalog + uint64_t(n) * l.nodeSize;
}

// The table of record offsets grows down from the node's end: in a node of 4096 bytes entry 0 is
// at 4094 and entry 2 at 4090. The entry after the last record gives the start of the free space.
uint16_t Offset(const uint8_t* node, const Layout& l, uint32_t i) {
    return base::LoadBe16(node + l.nodeSize - 2 * (i + 1));
}

class HfsHostile : public testing::Test {
protected:
    // Returns quietly when a tool is missing or the build fails, since SetUp reports it for each
    // test.
    static void SetUpTestSuite() {
        if (g_seed != nullptr || !plat::testing::HaveTool("xorriso") ||
            !plat::testing::HaveTool("mmls")) {
            return;
        }
        TempDir dir;
        const std::string src = dir.path() + "/src";
        RunShell("mkdir -p " + Quote(src));
        hfs_test::MakeSourceTree(src, 400, false);
        uint64_t offset = 0;
        uint64_t length = 0;
        if (!hfs_test::MakeHfsImage(src, dir.path() + "/seed.iso", &offset, &length, &g_error)) {
            return;
        }
        const std::string all = ReadFile(dir.path() + "/seed.iso");
        // Only the volume's slice of the ISO image is kept, so its header is at byte 1024 of the
        // seed. The bytes outlive dir, which goes when this function ends.
        g_seed = new std::vector<uint8_t>(all.begin() + long(offset),
                                          all.begin() + long(offset + length));
    }

    void SetUp() override {
        ORV_REQUIRE_TOOL("xorriso", "mmls");
        ASSERT_NE(g_seed, nullptr) << g_error;
    }

    // Mounts, walks and reads everything; the first failure.
    static api::Result Run(std::vector<uint8_t> bytes, uint64_t* writes) {
        SliceDevice device(std::move(bytes));
        api::Result r;
        {
            // The volume lives in an inner scope so that it is gone before the counter is read;
            // writes made while it closes count too.
            Volume v(&device);
            r = v.Mount();
            std::map<std::string, VOZD::FileInfo> tree;
            if (r == api::kOk) {
                r = v.List(&tree, 5000);
            }
            for (const auto& [path, info] : tree) {
                if (r != api::kOk) {
                    break;
                }
                if ((info.attributes & 0x10) == 0) {
                    std::string data;
                    r = v.Read("/" + path, &data);
                }
            }
        }
        *writes = device.writes;
        return r;
    }
};

TEST_F(HfsHostile, TheSeedReadsWhole) {
    const Layout l = Parse(*g_seed);
    // With a depth of 1 the root is itself a leaf, and the case that rewrites child pointers would
    // have none to rewrite.
    EXPECT_GE(l.depth, 2u) << "the seed's catalog needs an index level";
    uint64_t writes = 0;
    EXPECT_EQ(Run(*g_seed, &writes), api::kOk);
    EXPECT_EQ(writes, 0u);
}

TEST_F(HfsHostile, DamageGivesAClearCodeAndNoWrite) {
    const Layout l = Parse(*g_seed);
    ASSERT_GE(l.depth, 2u);
    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> patch;
        api::Result expected;
    };
    // The first five rows spoil the volume header and end in not recognised; the others leave it
    // whole, spoil the catalog tree or a file's extents, and end in inconsistent.
    const Case cases[] = {
        {"BD at sector 2", [](auto& v) { v[1024] = 'B', v[1025] = 'D'; }, api::kErrNotRecognised},
        {"bad signature", [](auto& v) { v[1024] = 'X'; }, api::kErrNotRecognised},
        {"block size 3000", [](auto& v) { base::StoreBe32(v.data() + 1024 + 40, 3000); },
         api::kErrNotRecognised},
        {"version 6", [](auto& v) { base::StoreBe16(v.data() + 1024 + 2, 6); },
         api::kErrNotRecognised},
        {"no blocks", [](auto& v) { base::StoreBe32(v.data() + 1024 + 44, 0); },
         api::kErrNotRecognised},
        {"treeDepth 17", [&](auto& v) { base::StoreBe16(v.data() + l.catalog + 14, 17); },
         api::kErrInconsistent},
        {"treeDepth 16", [&](auto& v) { base::StoreBe16(v.data() + l.catalog + 14, 16); },
         api::kErrInconsistent},
        {"node size 300", [&](auto& v) { base::StoreBe16(v.data() + l.catalog + 14 + 18, 300); },
         api::kErrInconsistent},
        {"root past the tree",
         [&](auto& v) { base::StoreBe32(v.data() + l.catalog + 14 + 2, 0x7FFFFFFF); },
         api::kErrInconsistent},
        {"records out of order",
         [&](auto& v) {
             // Each node begins with the number of the next one, and 0 ends the chain. Entries 1
             // and 2 of the offset table change places in each leaf, so record 1 now starts behind
             // record 2 and the offsets no longer rise.
             for (uint32_t n = l.firstLeaf; n != 0; n = base::LoadBe32(Node(v, l, n))) {
                 uint8_t* node = Node(v, l, n);
                 const uint16_t a = Offset(node, l, 1);
                 const uint16_t b = Offset(node, l, 2);
                 base::StoreBe16(node + l.nodeSize - 4, b);
                 base::StoreBe16(node + l.nodeSize - 6, a);
             }
         },
         api::kErrInconsistent},
        {"a key past its node",
         [&](auto& v) {
             for (uint32_t n = l.firstLeaf; n != 0; n = base::LoadBe32(Node(v, l, n))) {
                 uint8_t* node = Node(v, l, n);
                 // The first two bytes of a record are its key length; 0xFFF0 is 65520, more than
                 // the largest node of 32768 bytes.
                 base::StoreBe16(node + Offset(node, l, 1), 0xFFF0);
             }
         },
         api::kErrInconsistent},
        {"free space offset past the table",
         [&](auto& v) {
             uint8_t* node = Node(v, l, l.firstLeaf);
             const uint16_t count = base::LoadBe16(node + 10);
             // Entry number count is the free space offset. With 10 records in a node of 4096
             // bytes it lies at 4074, and the value 4095 points inside the table itself.
             base::StoreBe16(node + l.nodeSize - 2 * (count + 1), uint16_t(l.nodeSize - 1));
         },
         api::kErrInconsistent},
        {"a child pointing at its parent",
         [&](auto& v) {
             uint8_t* root = Node(v, l, l.root);
             const uint16_t count = base::LoadBe16(root + 10);
             for (uint32_t i = 0; i < count; ++i) {
                 // An index record ends with the 4-byte number of its child, which lies just
                 // before the next record's offset; for the last record that is the free space
                 // offset. With each child set to the root, a descent comes back to where it
                 // began.
                 base::StoreBe32(root + Offset(root, l, i + 1) - 4, l.root);
             }
         },
         api::kErrInconsistent},
        {"leaves that are their own next",
         [&](auto& v) {
             // The leaves are collected first, because the patch overwrites the very links the
             // walk follows. Both the next and the previous link, at +0 and +4, then name the leaf
             // itself.
             std::vector<uint32_t> leaves;
             for (uint32_t n = l.firstLeaf; n != 0; n = base::LoadBe32(Node(v, l, n))) {
                 leaves.push_back(n);
             }
             for (uint32_t n : leaves) {
                 base::StoreBe32(Node(v, l, n), n);
                 base::StoreBe32(Node(v, l, n) + 4, n);
             }
         },
         api::kErrInconsistent},
        {"a leaf counting too many records",
         [&](auto& v) { base::StoreBe16(Node(v, l, l.firstLeaf) + 10, 0x7FFF); },
         api::kErrInconsistent},
        {"an extent past the volume",
         [&](auto& v) {
             bool done = false;
             for (uint32_t n = l.firstLeaf; n != 0 && !done; n = base::LoadBe32(Node(v, l, n))) {
                 uint8_t* node = Node(v, l, n);
                 const uint16_t count = base::LoadBe16(node + 10);
                 for (uint32_t i = 0; i < count && !done; ++i) {
                     uint8_t* rec = node + Offset(node, l, i);
                     // The data follows the key, whose length doesn't count its own two bytes,
                     // rounded up to an even offset: a length of 6 gives 8, a length of 7 gives
                     // 10.
                     uint8_t* data = rec + ((base::LoadBe16(rec) + 3) & ~1u);
                     // Type 2 is a file; its data fork starts at 88 with the 64-bit size, so empty
                     // files are passed over.
                     if (base::LoadBe16(data) == 2 && base::LoadBe64(data + 88) > 0) {
                         // The start block of the first extent goes 10 past the volume's block
                         // count. One file is enough, so done ends both loops.
                         base::StoreBe32(data + 88 + 16, l.totalBlocks + 10);
                         done = true;
                     }
                 }
             }
         },
         api::kErrInconsistent},
        {"an extent that wraps",
         [&](auto& v) {
             for (uint32_t n = l.firstLeaf; n != 0; n = base::LoadBe32(Node(v, l, n))) {
                 uint8_t* node = Node(v, l, n);
                 const uint16_t count = base::LoadBe16(node + 10);
                 for (uint32_t i = 0; i < count; ++i) {
                     uint8_t* rec = node + Offset(node, l, i);
                     uint8_t* data = rec + ((base::LoadBe16(rec) + 3) & ~1u);
                     if (base::LoadBe16(data) == 2 && base::LoadBe64(data + 88) > 0) {
                         // The block count of the first extent becomes 4294967280. With a start of
                         // 100 a 32-bit sum gives 84, which looks like a place inside the volume,
                         // so a check of the end has to allow for the wrap.
                         base::StoreBe32(data + 88 + 20, 0xFFFFFFF0);
                         return;
                     }
                 }
             }
         },
         api::kErrInconsistent},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes = *g_seed;
        c.patch(bytes);
        uint64_t writes = 0;
        EXPECT_EQ(Run(std::move(bytes), &writes), c.expected) << c.what;
        EXPECT_EQ(writes, 0u) << c.what;
    }
}

TEST_F(HfsHostile, CutImagesFailWithoutCrashing) {
    // 1536 bytes end right behind the volume header; the larger cuts lose what lies further on.
    // Where the cut falls decides which of the three codes comes, so each is accepted.
    for (size_t keep : {size_t(1536), size_t(4096), g_seed->size() / 4, g_seed->size() / 2,
                        g_seed->size() / 4 * 3}) {
        std::vector<uint8_t> bytes(g_seed->begin(), g_seed->begin() + long(keep));
        uint64_t writes = 0;
        const api::Result r = Run(std::move(bytes), &writes);
        EXPECT_TRUE(r == api::kErrNotRecognised || r == api::kErrRead || r == api::kErrInconsistent)
            << keep << ": " << std::hex << r;
        EXPECT_EQ(writes, 0u);
    }
}

}  // namespace

namespace {

uint64_t OnlyHfs(api::IDeviceRWBlock*) {
    return VOZD::kFsHfsPlus;
}

// The exported calls read what the facade reads.
TEST_F(HfsHostile, TheExportedCallsReadTheSeed) {
    SliceDevice reference(*g_seed);
    std::map<std::string, std::string> expected;
    {
        Volume v(&reference);
        ASSERT_EQ(v.Mount(), api::kOk);
        std::map<std::string, VOZD::FileInfo> tree;
        ASSERT_EQ(v.List(&tree), api::kOk);
        for (const auto& [path, info] : tree) {
            // The search below lists the root only, so directories and paths with a slash, which
            // lie deeper, stay out of the expected set.
            if ((info.attributes & 0x10) == 0 && path.find('/') == std::string::npos) {
                ASSERT_EQ(v.Read("/" + path, &expected[path]), api::kOk);
            }
        }
    }
    ASSERT_FALSE(expected.empty());
    SliceDevice device(*g_seed);
    // Set up before the volume is opened; at the end the search, the volume and the library are
    // closed in the reverse order.
    ASSERT_EQ(VOZDInit(OnlyHfs), api::kOk);
    VOZD::CVOZD* volume = nullptr;
    ASSERT_EQ(VOZDOpenVolume(&device, &volume), api::kOk);
    std::map<std::string, std::string> seen;
    VOZD::FileInfo info{};
    VOZDFindHandle* search = nullptr;
    // This already fills info with the first entry, hence the do loop, whose continue still goes
    // through VOZDFindNext.
    ASSERT_EQ(VOZDFindFirst(&device, "/*", &info, &search), api::kOk);
    testing_services::EngineServices svc;
    do {
        if ((info.attributes & 0x10) != 0) {
            continue;
        }
        // A name of 255 UTF-16 units takes at most 255 * 3 = 765 bytes in UTF-8, so it fits.
        char name[1200];
        uint64_t n = 0;
        svc.strings->Convert(info.nameKind, info.name, info.nameLength, VOZD::kNameUtf8, name,
                             sizeof(name) - 1, &n);
        const std::string path(name, size_t(n));
        CVOZDFile* file = VOZDOpenFile(&device, ("/" + path).c_str(), "rb");
        ASSERT_NE(file, nullptr) << path;
        std::string data;
        char buffer[8192];
        size_t done = 0;
        // A read that fills the buffer may have more behind it. A file of exactly 8192 bytes takes
        // a second read, which gives 0 and ends the loop.
        do {
            ASSERT_EQ(VOZDReadFile(file, buffer, sizeof(buffer), &done), api::kOk);
            data.append(buffer, done);
        } while (done == sizeof(buffer));
        EXPECT_EQ(VOZDCloseFile(file), api::kOk);
        seen[path] = data;
    } while (VOZDFindNext("/*", search, &info) == api::kOk);
    EXPECT_EQ(VOZDFindClose(search), api::kOk);
    EXPECT_EQ(seen, expected);
    uint8_t out[200];
    size_t got = 0;
    EXPECT_EQ(VOZDFsIoControl(&device, VOZD::kIoGetVolumeInfo, nullptr, 0, out, sizeof(out), &got),
              api::kOk);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 4), "HFS+");
    EXPECT_EQ(VOZDOpenFile(&device, "/new", "wb"), nullptr);
    VOZDCloseVolume(volume);
    VOZDDone(true);
    EXPECT_EQ(device.writes, 0u);
}

}  // namespace

namespace {

// Searches on the driver objects: positions resume, lookups by the names
// read back find the same entries.
TEST_F(HfsHostile, SearchesResumeAtTheirPosition) {
    SliceDevice device(*g_seed);
    testing_services::EngineServices svc;
    hfs_test::FixedTime clock;
    VOZD::CFileSystem* fs = VOZD::CreateFsHfsPlus(svc.mm, svc.strings, &clock, svc.log);
    api::IDeviceRWBlock* devices[1] = {&device};
    ASSERT_EQ(fs->Init(devices, 1, 0, nullptr), api::kOk);
    VOZD::CDir* root = fs->GetRoot();
    VOZD::CEntryNumerator* e = nullptr;
    ASSERT_EQ(root->StartFind(&e, 0), api::kOk);
    std::vector<std::pair<uint64_t, uint64_t>> seen;  // position, id
    VOZD::FileInfo info;
    bool link = false;
    while (root->FindNext(e, &info) == api::kOk) {
        if ((info.attributes & VOZD::kAttrSymLink) != 0) {
            link = true;
            VOZD::CFile* file = nullptr;
            ASSERT_EQ(root->OpenFile(VOZD::kNameUtf16, info.name, info.nameLength, &file),
                      api::kOk);
            char target[256] = {};
            uint32_t length = 0;
            ASSERT_EQ(file->ReadSymLink(target, sizeof(target), &length), api::kOk);
            EXPECT_EQ(std::string(target, length), "café_0.txt");
            EXPECT_EQ(root->CloseFile(file), api::kOk);
        }
        // The position read after FindNext belongs to the entry just returned, not to the next
        // one: setting it below brings back that same entry.
        seen.push_back({e->GetPosition(), info.objectId});
        // Numbers below 16 are reserved for the root and the volume's own files.
        EXPECT_GE(info.objectId, 16u);
        VOZD::FileInfo byName;
        ASSERT_EQ(root->GetFileInfo(VOZD::kNameUtf16, info.name, info.nameLength, &byName),
                  api::kOk);
        EXPECT_EQ(byName.objectId, info.objectId);
        uint64_t id = 0;
        ASSERT_EQ(root->GetFSObjID(VOZD::kNameUtf16, info.name, info.nameLength, &id, false),
                  api::kOk);
        EXPECT_EQ(id, info.objectId);
    }
    EXPECT_TRUE(link);
    // All ones is the position of a search at its end, and asking again doesn't start it over.
    EXPECT_EQ(e->GetPosition(), ~uint64_t{0});
    EXPECT_EQ(root->FindNext(e, &info), api::kErrNotFound);
    e->Destroy();
    ASSERT_GT(seen.size(), 4u);
    for (size_t i : {size_t(0), size_t(3), seen.size() - 1}) {
        ASSERT_EQ(root->StartFind(&e, 0), api::kOk);
        e->SetPosition(seen[i].first);
        ASSERT_EQ(root->FindNext(e, &info), api::kOk);
        EXPECT_EQ(info.objectId, seen[i].second);
        if (i + 1 < seen.size()) {
            ASSERT_EQ(root->FindNext(e, &info), api::kOk);
            EXPECT_EQ(info.objectId, seen[i + 1].second);
        }
        e->Destroy();
    }
    bool empty = true;
    uint64_t dirs = 0;
    uint64_t files = 0;
    ASSERT_EQ(root->GetSubDirAndFilesCount(&empty, &dirs, &files), api::kOk);
    EXPECT_FALSE(empty);
    EXPECT_EQ(dirs + files, seen.size());
    EXPECT_EQ(root->OpenDir(VOZD::kNameUtf8, "absent", 6, nullptr), api::kErrInvalid);
    VOZD::CDir* none = nullptr;
    EXPECT_EQ(root->OpenDir(VOZD::kNameUtf8, "absent", 6, &none), api::kErrNotFound);
    fs->Destroy();
    EXPECT_EQ(device.writes, 0u);
}

}  // namespace

namespace {

// Header states that still mount: journaled (read-only, journal unopened),
// software-locked, not cleanly unmounted.
TEST_F(HfsHostile, HeaderStatesThatMountReadOnly) {
    struct Case {
        // Bits to turn on and off in the attributes at header offset 4; the other bits keep the
        // seed's values.
        uint32_t set;
        uint32_t clear;
        const char* trace;
        // Only the cleared 0x100 counts as dirty. The 0x800 row logs the same message and still
        // reports 0.
        uint32_t dirty;
        uint64_t status;
    } cases[] = {
        // Journaled without a journal to open: reported as a failed journal.
        {0x2000, 0, "Journal is deactivated", 0, 0x20000000},
        {0x8000, 0, "kHFSVolumeSoftwareLockMask is set => ReadOnly", 0, 0},
        {0, 0x100, "Filesystem was not cleanly unmounted", 1, 0},
        {0x800, 0, "Filesystem was not cleanly unmounted", 0, 0},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes = *g_seed;
        uint32_t attributes = base::LoadBe32(bytes.data() + 1024 + 4);
        attributes = (attributes | c.set) & ~c.clear;
        base::StoreBe32(bytes.data() + 1024 + 4, attributes);
        SliceDevice device(std::move(bytes));
        testing_services::EngineServices svc;
        hfs_test::FixedTime clock;
        VOZD::CFileSystem* fs = VOZD::CreateFsHfsPlus(svc.mm, svc.strings, &clock, svc.log);
        api::IDeviceRWBlock* devices[1] = {&device};
        // Starts at a value no row expects, so a zero has to come from Init.
        uint64_t status = 1;
        ASSERT_EQ(fs->Init(devices, 1, 0x20000000, &status), api::kOk) << c.trace;
        EXPECT_EQ(status, c.status) << c.trace;
        EXPECT_TRUE(svc.Logged(c.trace)) << c.trace;
        uint8_t out[200];
        size_t got = 0;
        ASSERT_EQ(fs->IoControl(VOZD::kIoGetDirty, nullptr, 0, out, 4, &got), api::kOk);
        EXPECT_EQ(out[0], c.dirty) << c.trace;
        ASSERT_EQ(fs->IoControl(VOZD::kIoGetVolumeInfo, nullptr, 0, out, 200, &got), api::kOk);
        VOZD::VOZD_VOLUME_INFO info;
        std::memcpy(&info, out, sizeof(info));
        EXPECT_NE(info.flags & VOZD::kVolReadOnly, 0u);
        EXPECT_EQ((info.flags & VOZD::kVolNotClean) != 0, c.dirty != 0) << c.trace;
        EXPECT_STREQ(fs->GetFsName(), "HFS+");
        VOZD::CFile* file = nullptr;
        EXPECT_EQ(fs->GetRoot()->CreateFile(VOZD::kNameUtf8, "n", 1, &file), api::kErrReadOnly);
        fs->Destroy();
        EXPECT_EQ(device.writes, 0u);
    }
}

}  // namespace

namespace {

// A file whose first eight extents sit in its record and the rest in an
// extents overflow record: the seed gets an extents tree with one leaf in
// blocks added at the end of the volume.
TEST_F(HfsHostile, OverflowExtentsAndBadBlocksComeFromTheExtentsTree) {
    // Works in three steps: read a file through the intact volume, spread its extents over the
    // record and a new tree without moving a data block, and read it again. The content must be
    // the same.
    std::vector<uint8_t> bytes = *g_seed;
    const Layout l = Parse(bytes);
    uint8_t* vh = bytes.data() + 1024;
    // A file of ten blocks or more in one extent.
    uint8_t* fork = nullptr;
    uint32_t fileId = 0;
    for (uint32_t n = l.firstLeaf; n != 0 && fork == nullptr;
         n = base::LoadBe32(Node(bytes, l, n))) {
        uint8_t* node = Node(bytes, l, n);
        const uint16_t count = base::LoadBe16(node + 10);
        for (uint32_t i = 0; i < count; ++i) {
            uint8_t* rec = node + Offset(node, l, i);
            uint8_t* data = rec + ((base::LoadBe16(rec) + 3) & ~1u);
            // Ten blocks leave at least two for the overflow record after eight single ones, and
            // block 9, read at the end, lies among them. A second extent of zero blocks means that
            // the file is in one piece.
            if (base::LoadBe16(data) == 2 && base::LoadBe32(data + 88 + 12) >= 10 &&
                base::LoadBe32(data + 88 + 16 + 12) == 0) {
                fork = data + 88;
                fileId = base::LoadBe32(data + 8);
                break;
            }
        }
    }
    ASSERT_NE(fork, nullptr);
    const uint32_t start = base::LoadBe32(fork + 16);
    const uint32_t blocks = base::LoadBe32(fork + 20);
    // The data as the intact seed gives it.
    std::string expected;
    std::string path;
    {
        SliceDevice device(bytes);
        Volume v(&device);
        ASSERT_EQ(v.Mount(), api::kOk);
        std::map<std::string, VOZD::FileInfo> tree;
        ASSERT_EQ(v.List(&tree), api::kOk);
        for (const auto& [p, info] : tree) {
            if (info.objectId == fileId) {
                path = "/" + p;
            }
        }
        ASSERT_FALSE(path.empty());
        ASSERT_EQ(v.Read(path, &expected), api::kOk);
    }
    // Eight extents of one block in the record, the rest in the tree.
    for (uint32_t i = 0; i < 8; ++i) {
        // With a start of 100 and 12 blocks, the record gets 100 to 107 and the overflow record
        // one extent of 4 from 108, so the data stays where it was.
        base::StoreBe32(fork + 16 + 8 * i, start + i);
        base::StoreBe32(fork + 20 + 8 * i, 1);
    }
    const uint64_t extHeader = uint64_t(base::LoadBe32(vh + 192 + 16)) * l.blockSize;
    std::vector<uint8_t> node0(bytes.begin() + long(extHeader),
                               bytes.begin() + long(extHeader + 512));
    const uint32_t nodeSize = base::LoadBe16(node0.data() + 14 + 18);
    node0.resize(nodeSize);
    std::memcpy(node0.data(), bytes.data() + extHeader, nodeSize);
    const uint32_t total = l.totalBlocks;
    // Two nodes, rounded up to whole blocks: nodes of 1024 bytes in blocks of 4096 need (2048 +
    // 4095) / 4096 = 1 block.
    const uint32_t added = (2 * nodeSize + l.blockSize - 1) / l.blockSize;
    bytes.resize(bytes.size() + size_t(added) * l.blockSize, 0);
    // The resize may have moved the bytes, so the pointer is taken again.
    vh = bytes.data() + 1024;
    base::StoreBe32(vh + 44, total + added);
    // The extents file now is the added space alone: size, block count and one extent that starts
    // where the volume used to end. The 64 bytes cleared are all eight extent slots.
    base::StoreBe64(vh + 192, uint64_t(added) * l.blockSize);
    base::StoreBe32(vh + 192 + 12, added);
    std::memset(vh + 192 + 16, 0, 64);
    base::StoreBe32(vh + 192 + 16, total);
    base::StoreBe32(vh + 192 + 20, added);
    const uint32_t nodes = added * l.blockSize / nodeSize;
    uint8_t* h = node0.data() + 14;
    // A tree of one level: node 1 is the root and both the first and last leaf, with two records.
    // Room beyond the two nodes counts as free nodes.
    base::StoreBe16(h, 1);
    base::StoreBe32(h + 2, 1);
    base::StoreBe32(h + 6, 2);
    base::StoreBe32(h + 10, 1);
    base::StoreBe32(h + 14, 1);
    base::StoreBe32(h + 22, nodes);
    base::StoreBe32(h + 26, nodes - 2);
    // The node map starts at 248, after the descriptor, the header record of 106 bytes and 128
    // reserved ones; the top two bits mark nodes 0 and 1 as used.
    node0[248] = 0xC0;
    std::vector<uint8_t> leaf(nodeSize, 0);
    leaf[8] = 0xFF;
    leaf[9] = 1;
    base::StoreBe16(leaf.data() + 10, 2);
    // The bad-block file's record first (file 5 sorts first): three extents.
    uint8_t* bad = leaf.data() + 14;
    // The key is 10 bytes after its length field: fork type, a filler byte, file number and first
    // block. With eight extents of 8 bytes the record takes 2 + 10 + 64 = 76. Slots not filled
    // stay zero.
    base::StoreBe16(bad, 10);
    base::StoreBe32(bad + 4, 5);
    const uint32_t badExtents[3][2] = {{10, 1}, {20, 2}, {30, 3}};
    for (int i = 0; i < 3; ++i) {
        base::StoreBe32(bad + 12 + 8 * i, badExtents[i][0]);
        base::StoreBe32(bad + 16 + 8 * i, badExtents[i][1]);
    }
    uint8_t* r = leaf.data() + 14 + 76;
    base::StoreBe16(r, 10);
    r[2] = 0;
    base::StoreBe32(r + 4, fileId);
    // The key names the first block of the file that this record covers, 8, as blocks 0 to 7 are
    // in the catalog.
    base::StoreBe32(r + 8, 8);
    base::StoreBe32(r + 12, start + 8);
    base::StoreBe32(r + 16, blocks - 8);
    // Records at 14 and 90, free space from 166.
    base::StoreBe16(leaf.data() + nodeSize - 2, 14);
    base::StoreBe16(leaf.data() + nodeSize - 4, 14 + 76);
    base::StoreBe16(leaf.data() + nodeSize - 6, 14 + 2 * 76);
    const uint64_t at = uint64_t(total) * l.blockSize;
    std::memcpy(bytes.data() + at, node0.data(), nodeSize);
    std::memcpy(bytes.data() + at + nodeSize, leaf.data(), nodeSize);

    SliceDevice device(bytes);
    {
        Volume v(&device);
        ASSERT_EQ(v.Mount(), api::kOk);
        std::string data;
        ASSERT_EQ(v.Read(path, &data), api::kOk);
        EXPECT_EQ(data, expected);
    }
    // Straight into the middle of the overflow record: the search lands
    // after it and steps back.
    testing_services::EngineServices svc;
    hfs_test::FixedTime clock;
    VOZD::CFileSystem* fs = VOZD::CreateFsHfsPlus(svc.mm, svc.strings, &clock, svc.log);
    api::IDeviceRWBlock* devices[1] = {&device};
    ASSERT_EQ(fs->Init(devices, 1, 0, nullptr), api::kOk);
    VOZD::CFSObject* object = nullptr;
    ASSERT_EQ(fs->OpenByID(fileId, &object, false), api::kOk);
    auto* file = static_cast<VOZD::CFile*>(object);
    // The bad extents: all counted, as many pairs as fit.
    uint8_t out[64];
    size_t got = 0;
    ASSERT_EQ(fs->IoControl(VOZD::kIoGetBadBlocks, nullptr, 0, out, sizeof(out), &got), api::kOk);
    EXPECT_EQ(got, 28u);
    uint32_t words[7];
    std::memcpy(words, out, sizeof(words));
    EXPECT_EQ(words[0], 3u);
    EXPECT_EQ(words[5], 30u);
    EXPECT_EQ(words[6], 3u);
    // Twelve bytes hold the count and one pair. The count still says 3, so a caller can tell how
    // much room the whole list needs: 4 + 3 * 8 = 28.
    ASSERT_EQ(fs->IoControl(VOZD::kIoGetBadBlocks, nullptr, 0, out, 12, &got), api::kErrMoreData);
    std::memcpy(words, out, 12);
    EXPECT_EQ(words[0], 3u);
    EXPECT_EQ(words[1], 10u);
    EXPECT_EQ(got, 12u);
    auto* hfs = static_cast<VOZD::CFileSystemHfs*>(fs);
    // Block 21 is the second of the run at 20. Blocks 11 to 19 fill the gap between two runs
    // exactly, so an end that is off by one would show.
    EXPECT_TRUE(hfs->IsBlockBad(21, 1, nullptr));
    EXPECT_FALSE(hfs->IsBlockBad(11, 9, nullptr));
    uint8_t sector[512];
    // It is the bad-block list, not the device, that makes this read fail. After it come a good
    // read, a write, told by the last argument, and an offset that isn't a multiple of the sector.
    EXPECT_EQ(hfs->DoIo(uint64_t(20) * l.blockSize, 512, sector, 0), api::kErrRead);
    EXPECT_EQ(hfs->DoIo(0, 512, sector, 0), api::kOk);
    EXPECT_EQ(hfs->DoIo(0, 512, sector, 1), api::kErrReadOnly);
    EXPECT_EQ(hfs->DoIo(3, 512, sector, 0), api::kErrInvalid);
    std::vector<char> buffer(l.blockSize);
    size_t done = 0;
    // Block 9 is the second one of the overflow record, whose key says 8, so no key matches it.
    const uint64_t offset = uint64_t(9) * l.blockSize;
    ASSERT_EQ(file->Read(offset, &done, buffer.data(), buffer.size()), api::kOk);
    ASSERT_EQ(done, std::min<size_t>(buffer.size(), expected.size() - offset));
    EXPECT_EQ(std::memcmp(buffer.data(), expected.data() + offset, done), 0);
    object->Destroy();
    fs->Destroy();
    EXPECT_EQ(device.writes, 0u);
}

}  // namespace

namespace {

// An HFSX volume with a binary catalog: its name, version and flags.
TEST_F(HfsHostile, HfsxVolumesCompareNamesBinary) {
    std::vector<uint8_t> bytes = *g_seed;
    const Layout l = Parse(bytes);
    // 0x4858 is the signature HX, which goes with version 5. The byte at 37 of the catalog's
    // header record says how names are compared, and 0xBC is binary. The records keep the order
    // the seed had.
    base::StoreBe16(bytes.data() + 1024, 0x4858);
    base::StoreBe16(bytes.data() + 1026, 5);
    bytes[l.catalog + 14 + 37] = 0xBC;
    SliceDevice device(std::move(bytes));
    testing_services::EngineServices svc;
    hfs_test::FixedTime clock;
    VOZD::CFileSystem* fs = VOZD::CreateFsHfsPlus(svc.mm, svc.strings, &clock, svc.log);
    api::IDeviceRWBlock* devices[1] = {&device};
    ASSERT_EQ(fs->Init(devices, 1, 0, nullptr), api::kOk);
    EXPECT_TRUE(svc.Logged("Detected case-sensitive catalog"));
    EXPECT_STREQ(fs->GetFsName(), "HFSX");
    uint8_t out[200];
    size_t got = 0;
    ASSERT_EQ(fs->IoControl(VOZD::kIoGetFsVersion, nullptr, 0, out, 4, &got), api::kOk);
    EXPECT_EQ(out[0], 5);
    ASSERT_EQ(fs->IoControl(VOZD::kIoGetVolumeInfo, nullptr, 0, out, 200, &got), api::kOk);
    VOZD::VOZD_VOLUME_INFO info;
    std::memcpy(&info, out, sizeof(info));
    EXPECT_STREQ(info.fsName, "HFSX");
    EXPECT_NE(info.flags & VOZD::kVolCaseSensitive, 0u);
    fs->Destroy();
    EXPECT_EQ(device.writes, 0u);
}

}  // namespace
