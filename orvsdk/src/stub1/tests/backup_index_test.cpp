// The backup index blocks: the three blocks written, read back and written
// again byte for byte; the merge block's size steps; the plain and short
// layouts of older files; the checks that keep counts and offsets from a
// file inside their block; the chain flags across index files.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "backup_index_kit.h"
#include "enginetest/file_device.h"
#include "platform/testing/sha256.h"
#include "platform/testing/tools.h"
#include "runtime/services.h"
#include "stub1/arc_list.h"

namespace {

using namespace bkit;
using plat::testing::Sha256Of;
using plat::testing::TempDir;

constexpr uint64_t kGuid = 0x1122334455667788ull;

uint32_t U32(const std::vector<uint8_t>& b, size_t at) {
    uint32_t v = 0;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

void Put32(uint8_t* at, uint32_t v) {
    std::memcpy(at, &v, 4);
}

// A backup's record with its lists in the room past its fixed fields, as
// the act hands it over.
struct Record {
    std::vector<uint8_t> bytes;
    const _BACKUP_INFO* get() const { return reinterpret_cast<const _BACKUP_INFO*>(bytes.data()); }
    uint8_t* raw() { return bytes.data(); }
};

Record BackupRecord(const std::string& comment, const std::string& excludes,
                    const std::string& writers) {
    Record r;
    r.bytes.assign(sizeof(_BACKUP_INFO), 0);
    auto place = [&](const std::string& s, size_t offsetWord, size_t lengthWord) {
        if (s.empty()) {
            return;
        }
        Put32(r.raw() + offsetWord, uint32_t(r.bytes.size()));
        if (lengthWord != 0) {
            Put32(r.raw() + lengthWord, uint32_t(s.size()));
        }
        r.bytes.insert(r.bytes.end(), s.begin(), s.end());
    };
    place(excludes, _BACKUP_INFO::kOffExcludeOffset, _BACKUP_INFO::kOffExcludeOffset + 4);
    place(writers, _BACKUP_INFO::kOffWritersOffset, _BACKUP_INFO::kOffWritersOffset + 4);
    place(comment, _BACKUP_INFO::kOffLongLabelOffset, 0);
    Put32(r.raw(), uint32_t(r.bytes.size()));
    return r;
}

std::string Text(const uint8_t* p, uint32_t n) {
    return p != nullptr ? std::string(reinterpret_cast<const char*>(p), n) : "<null>";
}

// One of the sized texts of a block: (getter)(&length).
template <class Getter>
std::string TextOf(Getter get) {
    uint32_t n = 0;
    const uint8_t* p = get(&n);
    return Text(p, n);
}
#define TEXT_OF(obj, getter) TextOf([&](uint32_t* n) { return (obj).getter(n); })

// A backup's new index file, written in a backup's order, read back
// through Load without identifier, and written again from what was read:
// each of the three blocks equals its source byte for byte.
TEST(BackupIndexFile, NewFileRoundTripsByteForByte) {
    TempDir dir;
    const std::string first = dir / "first.vfi", second = dir / "second.vfi";
    const Record record = BackupRecord("weekly", "*.tmp\n/cache", "SqlWriter");
    std::vector<uint8_t> merge, info;
    {
        _STUB_FILE_INFO l = Locator(first);
        bi::CBackupIndexBlock b(nullptr, &l);
        ASSERT_EQ(b.Open(1), 0u);
        EXPECT_EQ(b.Open(1), 0x1004Fu);
        ASSERT_EQ(b.WriteBackupUUID(), 0u);
        ASSERT_EQ(b.CreateMergeBlock(2), 0u);
        ASSERT_EQ(b.AddMergedArchiveEx("part1.vbf", 0x99, 0, 3), 0u);
        ASSERT_EQ(b.AddMergedArchiveEx("disk.vbf", kGuid, 0, 0xFFFFFFFF), 0u);
        ASSERT_EQ(b.WriteMergeBlock(), 0u);
        ASSERT_EQ(b.Init(), 0u);
        b.SetArchiveGuid(uint32_t(kGuid), uint32_t(kGuid >> 32));
        b.SetArchivePartGuid(7, 8);
        b.SetArchiveBaseGuid(5, 6);
        b.SetArchivePath("/backups/disk.vbf");
        b.SetArchiveIndex("/backups/base.vfi");
        b.SetParentIndex("/backups/parent.vfi");
        b.SetArchiveType(bi::kTypeDisk);
        b.SetGeneration(2);
        b.AddChildIndex("/backups/c1.vfi");
        b.AddChildIndex("/backups/c2.vfi");
        ASSERT_EQ(b.AddStrings(record.get()), 0u);
        ASSERT_EQ(b.Save(), 0u);
        merge = Bytes(b.MergeBlock(), b.MergeBlockBytes());
        uint32_t size = 0;
        info = Bytes(const_cast<bi::IBackupInfoBlock*>(b.InfoBlock())->QueryBuffer(&size),
                     bi::kInfoSize);
    }
    const BlockList blocks = Blocks(first);
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_EQ(blocks[0].first, bi::kTagUid);
    ASSERT_EQ(blocks[0].second.size(), 48u);
    EXPECT_EQ(Bytes(blocks[0].second.data() + 32, 16), Bytes(bi::g_BackupV1Guid, 16));
    EXPECT_TRUE(SameBlock(blocks[1].second, merge));
    EXPECT_TRUE(SameBlock(blocks[2].second, info));

    _STUB_FILE_INFO l = Locator(first);
    bi::CBackupIndexBlock loaded(nullptr, &l);
    const std::string sha = Sha256Of(first);
    ASSERT_EQ(loaded.Load(nullptr, false), 0u);
    EXPECT_FALSE(loaded.IsOpen());
    EXPECT_EQ(Sha256Of(first), sha);
    EXPECT_NE(dynamic_cast<const bi::SuperInfoBlockImpl*>(loaded.InfoBlock()), nullptr);
    EXPECT_STREQ(loaded.GetArchivePath(), "/backups/disk.vbf");
    EXPECT_STREQ(loaded.GetBaseIndex(), "/backups/base.vfi");
    EXPECT_STREQ(loaded.GetParentIndex(), "/backups/parent.vfi");
    EXPECT_EQ(loaded.GetArchiveType(), bi::kTypeDisk);
    EXPECT_EQ(loaded.GetGeneration(), 2u);
    EXPECT_EQ(loaded.GetArchiveBaseGuid(), 0x600000005ull);
    EXPECT_EQ(loaded.GetArchivePartGuid(), 0x800000007ull);
    EXPECT_TRUE(loaded.IsArchiveComplex());
    EXPECT_EQ(loaded.GetOndiskPartNumber(), -1);  // the last entry has none
    EXPECT_EQ(loaded.GetArchiveMergedPartNumber(), -1);
    // Children newest first.
    ASSERT_EQ(loaded.GetChildren(), 2u);
    EXPECT_STREQ(loaded.GetChildIndexFileInfo(0)->path, "/backups/c2.vfi");
    EXPECT_STREQ(loaded.GetChildIndexFileInfo(1)->path, "/backups/c1.vfi");
    EXPECT_EQ(loaded.GetChildIndexFileInfo(2), nullptr);
    EXPECT_EQ(TEXT_OF(loaded, GetAdditionalData), "weekly");
    EXPECT_EQ(TEXT_OF(loaded, GetExcludes), "*.tmp\n/cache");
    EXPECT_EQ(TEXT_OF(loaded, GetVssWriters), "SqlWriter");

    // Written again from the loaded object.
    {
        RawIndex raw(second, ICopyIndexFiles::kWrite);
        ASSERT_NE(raw.index, nullptr);
        bi::CBackupIndexBlock out(raw.index);
        ASSERT_EQ(out.WriteBackupUUID(), 0u);
        ASSERT_TRUE(raw.Append(loaded.MergeBlock(), loaded.MergeBlockBytes()));
        ASSERT_TRUE(raw.Append(*const_cast<bi::IBackupInfoBlock*>(loaded.InfoBlock())));
    }
    const BlockList again = Blocks(second);
    ASSERT_EQ(again.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(again[i].second, blocks[i].second) << i;
    }
}

// Merge blocks at the step between one and two pages: the size made for
// n expected entries, how many entries a block takes, and a stored block
// read back at its own size and extended in place.
TEST(BackupIndexFile, MergeBlockBoundary) {
    struct Case {
        uint32_t expected;
        size_t size;
        uint32_t fits;
    };
    const Case cases[] = {{56, 16336, 58}, {57, 32720, 116}, {58, 32720, 116}, {59, 32720, 116}};
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(bi::MergeBlockSize(c.expected), c.size);
        const std::string path = dir / ("m" + std::to_string(c.expected) + ".vfi");
        {
            RawIndex raw(path, ICopyIndexFiles::kWrite);
            ASSERT_NE(raw.index, nullptr);
            bi::CBackupIndexBlock b(raw.index);
            ASSERT_EQ(b.CreateMergeBlock(c.expected), 0u);
            ASSERT_EQ(b.MergeBlockBytes(), c.size);
            uint32_t added = 0;
            while (b.AddMergedArchiveEx("p", added + 1, 0, added) == 0) {
                ++added;
            }
            EXPECT_EQ(added, c.fits);
            EXPECT_EQ(b.AddMergedArchiveEx("p", 1, 0, 0), 0x12027u);
            ASSERT_EQ(b.WriteMergeBlock(), 0u);
        }
        // Read back into a smaller buffer: taken at the stored size, its
        // room the one it was made with.
        RawIndex raw(path, 2);
        ASSERT_NE(raw.index, nullptr);
        bi::CBackupIndexBlock b(raw.index);
        ASSERT_EQ(b.CreateMergeBlock(0), 0u);
        EXPECT_GE(b.MergeBlockBytes(), c.size);
        EXPECT_EQ(U32(std::vector<uint8_t>(b.MergeBlock(), b.MergeBlock() + 32), 16), c.size - 32);
        EXPECT_EQ(b.GetMergedNumber(), int(c.fits) - 1);
        ARCHIV_GUID last = 0;
        EXPECT_EQ(b.GetArchiveGuid(last), 0u);
        EXPECT_EQ(last, c.fits);
        EXPECT_EQ(b.AddMergedArchiveEx("p", 1, 0, 0), 0x12027u);
    }
    // 40 + 58 * 280 = 16280 of 16336: the 58th fits, the 59th does not.
    bi::CBackupIndexBlock b(nullptr);
    ASSERT_EQ(b.CreateMergeBlock(1), 0u);
    for (int i = 0; i < 58; ++i) {
        ASSERT_EQ(b.AddMergedArchiveEx("x", ARCHIV_GUID(i + 1), 0, 0), 0u) << i;
    }
    EXPECT_EQ(b.AddMergedArchiveEx("x", 59, 0, 0), 0x12027u);
}

// Reading the stored merge block again: its errors, and a buffer too small
// for it.
TEST(BackupIndexFile, MergeBlockReadAgain) {
    TempDir dir;
    const std::string path = dir / "m.vfi", bare = dir / "bare.vfi";
    {
        RawIndex raw(path, ICopyIndexFiles::kWrite);
        ASSERT_TRUE(WriteHead(raw.index, kGuid));
        RawIndex none(bare, ICopyIndexFiles::kWrite);
        bi::CBackupIndexBlock b(none.index);
        ASSERT_EQ(b.WriteBackupUUID(), 0u);
    }
    std::vector<uint8_t> buffer(64 << 10);
    uint64_t stored = 0;
    bi::CBackupIndexBlock detached(nullptr);
    EXPECT_EQ(detached.find_and_read_merge_block(buffer.data(), buffer.size(), &stored), 0x10023u);
    RawIndex raw(path, ICopyIndexFiles::kRead);
    bi::CBackupIndexBlock b(raw.index);
    EXPECT_EQ(b.find_and_read_merge_block(nullptr, buffer.size(), &stored), 0x10022u);
    EXPECT_EQ(b.find_and_read_merge_block(buffer.data(), buffer.size(), nullptr), 0x10060u);
    EXPECT_EQ(b.find_and_read_merge_block(buffer.data(), 1000, &stored), 0x12027u);
    ASSERT_EQ(b.find_and_read_merge_block(buffer.data(), buffer.size(), &stored), 0u);
    EXPECT_GE(stored, 16336u);
    EXPECT_EQ(U32(buffer, 36), 1u);
    RawIndex rawBare(bare, ICopyIndexFiles::kRead);
    bi::CBackupIndexBlock nb(rawBare.index);
    EXPECT_EQ(nb.find_and_read_merge_block(buffer.data(), buffer.size(), &stored), 0x1100Cu);
}

// A stored merge block whose count claims more entries than it holds is
// refused instead of walked past its end.
TEST(BackupIndexFile, StoredMergeCountBeyondItsBlock) {
    TempDir dir;
    const std::string path = dir / "bad.vfi";
    std::vector<uint8_t> block(16336, 0);
    const uint32_t head[] = {bi::kTagMerge, 16336, 1, 0x120, 16304, 0, 0, 0, bi::kMergeVersion, 59};
    std::memcpy(block.data(), head, sizeof head);
    {
        RawIndex raw(path, ICopyIndexFiles::kWrite);
        ASSERT_TRUE(raw.Append(block.data(), block.size()));
    }
    const std::string sha = Sha256Of(path);
    RawIndex raw(path, ICopyIndexFiles::kRead);
    bi::CBackupIndexBlock b(raw.index);
    EXPECT_EQ(b.CreateMergeBlock(0), 0x12027u);
    EXPECT_EQ(b.GetMergedNumber(), -1);  // a fresh, empty block
    EXPECT_EQ(Sha256Of(path), sha);
}

// The walks over the merged archives never answer the last entry, the
// archive itself; the part numbers come from this archive's entries.
TEST(BackupIndexFile, MergedGuidWalks) {
    bi::CBackupIndexBlock b(nullptr);
    ARCHIV_GUID out = 1;
    EXPECT_EQ(b.GetFirstMergedGuid(0, out), 0x1001Au);
    EXPECT_EQ(out, 0u);
    ASSERT_EQ(b.CreateMergeBlock(4), 0u);
    ASSERT_EQ(b.AddMergedArchiveEx("self", kGuid, 7, 4), 0u);
    EXPECT_EQ(b.GetFirstMergedGuid(7, out), 0x12025u);  // one entry only
    EXPECT_EQ(b.GetLastMergedGuid(7, out), 0x12025u);
    // Entries: A(base 7), B(base 9), C(base 7), self(base 7).
    ASSERT_EQ(b.CreateMergeBlock(4), 0u);
    for (auto [g, base] : {std::pair<ARCHIV_GUID, ARCHIV_GUID>{0xA, 7}, {0xB, 9}, {0xC, 7}}) {
        ASSERT_EQ(b.AddMergedArchiveEx("p", g, base, uint32_t(g)), 0u);
    }
    ASSERT_EQ(b.AddMergedArchiveEx("self", kGuid, 7, 4), 0u);
    std::vector<ARCHIV_GUID> forward, backward;
    for (uint32_t r = b.GetFirstMergedGuid(7, out); r == 0; r = b.GetNextMergedGuid(7, out)) {
        forward.push_back(out);
    }
    for (uint32_t r = b.GetLastMergedGuid(7, out); r == 0; r = b.GetPrevMergedGuid(7, out)) {
        backward.push_back(out);
    }
    EXPECT_EQ(forward, (std::vector<ARCHIV_GUID>{0xA, 0xC}));
    EXPECT_EQ(backward, (std::vector<ARCHIV_GUID>{0xC, 0xA}));
    EXPECT_EQ(b.GetFirstMergedGuid(42, out), 0x12025u);
    EXPECT_EQ(b.GetNextMergedGuid(42, out), 0x12025u);
    // Part numbers need this archive's identifier from its information block.
    EXPECT_EQ(b.GetOndiskPartNumber(), -1);
    ASSERT_EQ(b.Init(), 0u);
    b.SetArchiveGuid(0xC, 0);
    EXPECT_EQ(b.GetArchiveMergedPartNumber(), 2);
    EXPECT_EQ(b.GetOndiskPartNumber(), 0xC);
    b.SetArchiveGuid(uint32_t(kGuid), uint32_t(kGuid >> 32));
    EXPECT_EQ(b.GetArchiveMergedPartNumber(), -1);  // only the last entry has it
    EXPECT_EQ(b.GetOndiskPartNumber(), 4);
}

// Files of the older layouts load: the super check sends a plain block on,
// the plain check a short one; a block older than both is refused.
TEST(BackupIndexFile, OlderLayoutsLoad) {
    struct Case {
        int layout;
        uint32_t version;
        uint32_t result;
    };
    const Case cases[] = {
        {0, bi::kInfoVersionSuper, 0},           {1, bi::kInfoVersionPlain, 0},
        {2, bi::kInfoVersionPlain, 0},           {1, bi::kInfoVersionPlain - 1, 0x11037},
        {2, bi::kInfoVersionPlain - 1, 0x11037}, {0, bi::kInfoVersionPlain - 1, 0x11037},
    };
    TempDir dir;
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(i);
        auto block = bi::MakeInfoBlock(c.layout);
        ASSERT_EQ(block->Initialize(bi::kInfoSize, true), 0u);
        block->SetArchiveGuid(uint32_t(kGuid), uint32_t(kGuid >> 32));
        ASSERT_EQ(block->SetArchivePath("/b/old.vbf"), 0u);
        ASSERT_EQ(block->AddChildIndexFileInfo("/b/child.vfi"), 0u);
        ASSERT_EQ(block->AddCommentStrings("old comment", nullptr), 0u);
        uint32_t size = 0;
        Put32(block->QueryBuffer(&size) + 32, c.version);
        const std::string path = dir / ("l" + std::to_string(i++) + ".vfi");
        ASSERT_TRUE(WriteIndexWith(path, kGuid, *block));
        _STUB_FILE_INFO l = Locator(path);
        bi::CBackupIndexBlock b(nullptr, &l);
        ASSERT_EQ(b.Load(nullptr, false), c.result);
        if (c.result != 0) {
            EXPECT_EQ(b.InfoBlock(), nullptr);
            continue;
        }
        const bi::IBackupInfoBlock* got = b.InfoBlock();
        EXPECT_EQ(dynamic_cast<const bi::BackupInfoBlockImpl*>(got) != nullptr, c.layout == 1);
        EXPECT_EQ(dynamic_cast<const bi::BackupInfoBlock_S_Impl*>(got) != nullptr, c.layout == 2);
        EXPECT_STREQ(b.GetArchivePath(), "/b/old.vbf");
        EXPECT_STREQ(b.GetChildIndexFileInfo(0)->path, "/b/child.vfi");
        EXPECT_EQ(TEXT_OF(b, GetAdditionalData), std::string("old comment", 12));
    }
}

// Load with an identifier passes over the blocks of other archives; the
// file must carry the "UID:" block.
TEST(BackupIndexFile, LoadByIdentifierAndSignature) {
    TempDir dir;
    const std::string path = dir / "two.vfi";
    {
        RawIndex raw(path, ICopyIndexFiles::kWrite);
        ASSERT_TRUE(WriteHead(raw.index, 1));
        for (uint64_t g : {1ull, 2ull}) {
            auto b = ChainBlock(g, uint32_t(g), "", {});
            ASSERT_TRUE(raw.Append(*b));
        }
    }
    _STUB_FILE_INFO l = Locator(path);
    bi::CBackupIndexBlock b(nullptr, &l);
    const ARCHIV_GUID two = 2, three = 3;
    ASSERT_EQ(b.Load(&two, true), 0u);
    EXPECT_TRUE(b.IsOpen());
    EXPECT_EQ(b.GetGeneration(), 2u);
    b.Close();
    EXPECT_EQ(b.Load(&three, false), 0x11035u);
    EXPECT_EQ(b.GetGeneration(), 2u);  // the earlier block stays

    const std::string bare = dir / "bare.vfi";
    {
        RawIndex raw(bare, ICopyIndexFiles::kWrite);
        auto blk = ChainBlock(1, 0, "", {});
        ASSERT_TRUE(raw.Append(*blk));
    }
    _STUB_FILE_INFO lb = Locator(bare);
    bi::CBackupIndexBlock nb(nullptr, &lb);
    const ARCHIV_GUID one = 1;
    EXPECT_EQ(nb.Load(&one, false), 0x12023u);
    EXPECT_EQ(nb.Load(nullptr, false), 0x12023u);
}

// The plain and short layouts refuse the child past their room (after 4
// and 34) and a strings area that would cover children; the bytes past
// the room stay as they were.
TEST(BackupInfoLayouts, SlotLayoutsRefuseWhatWouldNotFit) {
    struct Case {
        int layout;
        uint32_t room;
    };
    for (const Case c : {Case{1, 4}, Case{2, 34}}) {
        SCOPED_TRACE(c.layout);
        auto block = bi::MakeInfoBlock(c.layout);
        auto* slots = dynamic_cast<bi::SlotInfoBlock*>(block.get());
        ASSERT_NE(slots, nullptr);
        ASSERT_EQ(block->Initialize(bi::kInfoSize, true), 0u);
        EXPECT_EQ(slots->ChildRoom(), c.room);
        for (uint32_t i = 0; i < c.room; ++i) {
            ASSERT_EQ(block->AddChildIndexFileInfo(("/c/" + std::to_string(i)).c_str()), 0u);
        }
        uint32_t size = 0;
        const uint8_t* buf = block->QueryBuffer(&size);
        const std::vector<uint8_t> before(buf, buf + size);
        EXPECT_EQ(block->AddChildIndexFileInfo("/c/over"), 0x12027u);
        EXPECT_EQ(block->AddCommentStrings(std::string(2000, 'c').c_str(), nullptr), 0x12027u);
        EXPECT_EQ(std::vector<uint8_t>(buf, buf + size), before);
        EXPECT_EQ(block->Children(), c.room);
        // A path longer than its field is refused, not cut.
        const std::string longPath(c.layout == 1 ? 1024 : 260, 'p');
        EXPECT_EQ(block->SetArchivePath(longPath.c_str()), 0x10060u);
        EXPECT_EQ(block->SetArchivePath(longPath.substr(1).c_str()), 0u);
        // Deleting packs the kept children from the first slot.
        ASSERT_EQ(block->DeleteChildIndexFileInfo("/c/0"), 0u);
        EXPECT_EQ(block->Children(), c.room - 1);
        EXPECT_STREQ(block->GetChildIndexFileInfo(0)->path, "/c/1");
        // With a strings area the room shrinks.
        auto fresh = bi::MakeInfoBlock(c.layout);
        fresh->Initialize(bi::kInfoSize, true);
        ASSERT_EQ(fresh->AddCommentStrings(std::string(2000, 'c').c_str(), nullptr), 0u);
        EXPECT_LT(dynamic_cast<bi::SlotInfoBlock*>(fresh.get())->ChildRoom(), c.room);
    }
}

// The super layout: a text that does not fit is recorded as absent, the
// children come newest first, a deleted child gives its room back.
TEST(BackupInfoLayouts, SuperHeap) {
    bi::SuperInfoBlockImpl b;
    ASSERT_EQ(b.Initialize(bi::kInfoSize, true), 0u);
    uint32_t size = 0;
    const uint8_t* buf = b.QueryBuffer(&size);
    auto word = [&](size_t at) {
        uint32_t v;
        std::memcpy(&v, buf + at, 4);
        return v;
    };
    EXPECT_EQ(word(82), 1u);
    EXPECT_EQ(word(94), 16229u);
    EXPECT_EQ(std::memcmp(buf + 134, "000011112222\xB1\xB1\xB1\xB1", 16), 0);
    EXPECT_EQ(word(16380), bi::kSuperEndMarker);
    for (const char* p : {"/a/one.vfi", "/a/two.vfi", "/a/three.vfi"}) {
        ASSERT_EQ(b.AddChildIndexFileInfo(p), 0u);
    }
    EXPECT_STREQ(b.GetChildIndexFileInfo(0)->path, "/a/three.vfi");
    EXPECT_STREQ(b.GetChildIndexFileInfo(2)->path, "/a/one.vfi");
    const uint32_t freeBefore = word(94);
    ASSERT_EQ(b.DeleteChildIndexFileInfo("/a/two.vfi"), 0u);
    EXPECT_EQ(b.Children(), 2u);
    EXPECT_EQ(word(94), freeBefore + 13);
    EXPECT_STREQ(b.GetChildIndexFileInfo(0)->path, "/a/three.vfi");
    EXPECT_STREQ(b.GetChildIndexFileInfo(1)->path, "/a/one.vfi");
    EXPECT_EQ(b.Validate(), 0u);
    // Fill the heap: the text that no longer fits is absent.
    const std::string big(9000, 'x');
    ASSERT_EQ(b.SetArchivePath(big.c_str()), 0u);
    EXPECT_EQ(b.SetBaseIndexPath(big.c_str()), 0x12027u);
    EXPECT_EQ(b.BaseIndexPath(), nullptr);
    EXPECT_EQ(b.AddChildIndexFileInfo(big.c_str()), 0x12027u);
    EXPECT_EQ(b.Children(), 2u);
    // A parent path longer than a locator holds gives an empty locator.
    bi::SuperInfoBlockImpl p;
    p.Initialize(bi::kInfoSize, true);
    ASSERT_EQ(p.SetParentIndexPath(std::string(1024, 'q').c_str()), 0u);
    EXPECT_STREQ(p.GetPrevIndexFileInfo()->path, "");
    EXPECT_EQ(p.Validate(), 0u);
}

// A stored block whose counts or offsets leave its block is refused as a
// whole; nothing follows them.
TEST(BackupInfoLayouts, StoredGeometryIsChecked) {
    struct Case {
        const char* what;
        int layout;
        size_t at;
        uint32_t value;
    };
    const Case cases[] = {
        {"super children end past the heap", 0, 90, 20000},
        {"super child start past its end", 0, 86, 16230},
        {"super free count larger than the gap", 0, 94, 16300},
        {"super path offset outside the heap", 0, 102, 17000},
        {"super item length past the heap", 0, 118, 16229},
        {"super child count beyond its entries", 0, 60, 9},
        {"plain child count beyond four", 1, 60, 5},
        {"plain strings area past the block", 1, 7450, 9000},
        {"short child count beyond 34", 2, 60, 35},
        {"short strings item past the area", 2, 1778, 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto b = bi::MakeInfoBlock(c.layout);
        ASSERT_EQ(b->Initialize(bi::kInfoSize, true), 0u);
        ASSERT_EQ(b->AddChildIndexFileInfo("/x/child.vfi"), 0u);
        ASSERT_EQ(b->AddCommentStrings("note", nullptr), 0u);
        ASSERT_EQ(b->Validate(), 0u);
        uint32_t size = 0;
        uint8_t* buf = b->QueryBuffer(&size);
        Put32(buf + c.at, c.value);
        if (c.layout == 2 && c.at == 1778) {
            // The area claims to be 30 bytes long, its comment 100.
            Put32(buf + 1782, bi::kInfoSize - 30);
            Put32(buf + bi::kInfoSize - 30, 100);
        }
        if (c.layout == 0 && c.at == 118) {
            Put32(buf + 118, 1);  // an item at the heap start of length 0xFFFF
            buf[150 + 1] = 0xFF;
            buf[150 + 2] = 0xFF;
        }
        EXPECT_EQ(b->Validate(), 0x12023u);
    }
}

// Backup records whose lists lie outside the record are refused.
TEST(BackupInfoLayouts, RecordSpansAreChecked) {
    for (int layout : {0, 1, 2}) {
        SCOPED_TRACE(layout);
        auto b = bi::MakeInfoBlock(layout);
        b->Initialize(bi::kInfoSize, true);
        Record r = BackupRecord("c", "e", "w");
        Put32(r.raw() + _BACKUP_INFO::kOffExcludeOffset + 4, 0x7FFFFFFF);
        EXPECT_EQ(b->AddInfoStrings(r.get()), 0x10060u);
        r = BackupRecord("c", "e", "w");
        Put32(r.raw(), 100);  // shorter than its own fields
        EXPECT_EQ(b->AddInfoStrings(r.get()), 0x10060u);
        EXPECT_EQ(b->AddInfoStrings(nullptr), 0x10060u);
        uint32_t n = 1;
        EXPECT_EQ(b->GetExcludes(&n), nullptr);
        EXPECT_EQ(n, 0u);
    }
}

// Update changes the stored super block in place; a stored block of the
// plain layout is not rewritten.
TEST(BackupIndexFile, UpdateInPlaceOnlyForTheSuperLayout) {
    TempDir dir;
    const std::string path = dir / "u.vfi";
    auto block = ChainBlock(kGuid, 1, "/p.vfi", {});
    ASSERT_TRUE(WriteIndexWith(path, kGuid, *block));
    _STUB_FILE_INFO l = Locator(path);
    {
        bi::CBackupIndexBlock b(nullptr, &l);
        ASSERT_EQ(b.Load(nullptr, false), 0u);
        b.SetCanIncremented(false);
        ASSERT_EQ(b.Update(), 0u);
        EXPECT_FALSE(b.IsOpen());
    }
    const BlockList blocks = Blocks(path);
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_EQ(blocks[2].second[68], 0);
    {
        bi::CBackupIndexBlock b(nullptr, &l);
        ASSERT_EQ(b.Load(nullptr, false), 0u);
        EXPECT_FALSE(b.GetCanIncremented());
    }

    const std::string plainPath = dir / "plain.vfi";
    bi::BackupInfoBlockImpl plain;
    plain.Initialize(bi::kInfoSize, true);
    plain.SetArchiveGuid(uint32_t(kGuid), uint32_t(kGuid >> 32));
    ASSERT_TRUE(WriteIndexWith(plainPath, kGuid, plain));
    const std::string sha = Sha256Of(plainPath);
    _STUB_FILE_INFO lp = Locator(plainPath);
    bi::CBackupIndexBlock b(nullptr, &lp);
    ASSERT_EQ(b.Load(nullptr, false), 0u);
    b.SetCanIncremented(false);
    EXPECT_EQ(b.Update(), 0x11039u);
    EXPECT_EQ(Sha256Of(plainPath), sha);
}

// A full archive with two first-level increments: once one of them is
// incremented, both are closed and the full archive takes no more
// incrementable children; when neither has children any more, the first
// level opens again.
TEST(BackupIndexFile, ChainFlags) {
    TempDir dir;
    const std::string base = dir / "base.vfi", a = dir / "a.vfi", b = dir / "b.vfi";
    // The stored paths name another folder: the chain is found by file name
    // in the folder of the request's base index.
    ASSERT_TRUE(WriteIndexWith(base, 10, *ChainBlock(10, 0, "", {"/moved/a.vfi", "/moved/b.vfi"})));
    ASSERT_TRUE(WriteIndexWith(a, 11, *ChainBlock(11, 1, "/moved/base.vfi", {})));
    ASSERT_TRUE(WriteIndexWith(b, 12, *ChainBlock(12, 1, "/moved/base.vfi", {})));
    _MAKE_INCREMENT_INFO request;
    std::memset(request.raw, 0, sizeof request.raw);
    std::memcpy(
        request.raw + _MAKE_INCREMENT_INFO::kOffSourceIndex + offsetof(_STUB_FILE_INFO, path),
        a.data(), a.size());
    auto load = [&](const std::string& path) {
        _STUB_FILE_INFO l = Locator(path);
        auto blk = std::make_unique<bi::CBackupIndexBlock>(nullptr, &l);
        EXPECT_EQ(blk->Load(nullptr, false), 0u) << path;
        return blk;
    };
    auto first = load(a);
    ASSERT_EQ(first->UpdateCanIncrement(&request), 0u);
    EXPECT_FALSE(load(a)->GetCanIncremented());
    EXPECT_FALSE(load(b)->GetCanIncremented());
    EXPECT_FALSE(load(base)->GetCanIncrementChildren());
    EXPECT_TRUE(load(base)->GetCanIncremented());

    // Recomputed from the full archive, whose stored paths now name the
    // files as they lie.
    ASSERT_TRUE(WriteIndexWith(base, 10, *ChainBlock(10, 0, "", {a, b})));
    auto full = load(base);
    EXPECT_EQ(full->UpdateCanIncrementChildren(), 0u);
    EXPECT_TRUE(full->GetCanIncrementChildren());
    EXPECT_TRUE(load(a)->GetCanIncremented());
    EXPECT_TRUE(load(b)->GetCanIncremented());
    // A child with children of its own keeps the level closed.
    ASSERT_TRUE(WriteIndexWith(b, 12, *ChainBlock(12, 1, base, {dir / "c.vfi"})));
    auto child = load(a);
    child->SetCanIncremented(false);
    ASSERT_EQ(child->Update(), 0u);
    full = load(base);
    full->UpdateCanIncrementChildren();
    EXPECT_FALSE(full->GetCanIncrementChildren());
    EXPECT_FALSE(load(a)->GetCanIncremented());
}

// A child whose index file is gone: the others are still closed, and the
// answer is the failed load's.
TEST(BackupIndexFile, ChainWithAMissingChild) {
    TempDir dir;
    const std::string base = dir / "base.vfi", a = dir / "a.vfi";
    ASSERT_TRUE(WriteIndexWith(base, 10, *ChainBlock(10, 0, "", {a, dir / "gone.vfi"})));
    ASSERT_TRUE(WriteIndexWith(a, 11, *ChainBlock(11, 1, base, {})));
    _MAKE_INCREMENT_INFO request;
    std::memset(request.raw, 0, sizeof request.raw);
    std::memcpy(
        request.raw + _MAKE_INCREMENT_INFO::kOffSourceIndex + offsetof(_STUB_FILE_INFO, path),
        base.data(), base.size());
    _STUB_FILE_INFO l = Locator(base);
    bi::CBackupIndexBlock full(nullptr, &l);
    ASSERT_EQ(full.Load(nullptr, false), 0u);
    // The newest child (the missing one) comes first, the last handled is a.
    EXPECT_EQ(full.UpdateCanIncrement(&request), 0u);
    EXPECT_FALSE(full.GetCanIncrementChildren());
    _STUB_FILE_INFO la = Locator(a);
    bi::CBackupIndexBlock child(nullptr, &la);
    ASSERT_EQ(child.Load(nullptr, false), 0u);
    EXPECT_FALSE(child.GetCanIncremented());
    // Recomputed: the missing child is left alone, a (the last loaded)
    // opens again.
    EXPECT_EQ(full.UpdateCanIncrementChildren(), 0u);
    EXPECT_TRUE(full.GetCanIncrementChildren());
    ASSERT_EQ(child.Load(nullptr, false), 0u);
    EXPECT_TRUE(child.GetCanIncremented());
}

TEST(BackupIndexFile, ObjectWithoutFileOrBlocks) {
    bi::CBackupIndexBlock b(nullptr);
    EXPECT_EQ(b.Open(0), 0x10022u);
    EXPECT_EQ(b.CheckBackupUUID(), 0x10023u);
    EXPECT_EQ(b.WriteBackupUUID(), 0x10023u);
    EXPECT_EQ(b.GetMergedNumber(), -1);
    ARCHIV_GUID g = 5;
    EXPECT_EQ(b.GetArchiveGuid(g), 0x1001Au);
    EXPECT_EQ(g, 0u);
    EXPECT_EQ(b.GetArchivePath(), nullptr);
    uint32_t n = 9;
    EXPECT_EQ(b.GetExcludes(&n), nullptr);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(b.DeleteChildIndex(""), 0u);
    EXPECT_EQ(b.Save(), 0x10023u);
    _STUB_FILE_INFO l = Locator("/nonexistent/dir/x.vfi");
    bi::CBackupIndexBlock o(nullptr, &l);
    EXPECT_EQ(o.Open(3), 0x100A4u);
    EXPECT_NE(o.Open(0), 0u);
    EXPECT_NE(o.Load(nullptr, false), 0u);
    EXPECT_EQ(o.InfoBlock(), nullptr);
}

using ikit::CutIndex;

// The blocks of a new index file written in a backup's order over a device
// cut after its k-th write, for every k until all writes land: whatever the
// file then holds either loads whole and right, or fails to load with a
// code, and every write reported done before the cut is there.
TEST(BackupIndexFile, CutWhileWritingANewFile) {
    TempDir dir;
    const std::string path = dir / "cut.vfi";
    bool complete = false;
    int refused = 0;
    for (int k = 0; k < 64 && !complete; ++k) {
        SCOPED_TRACE(k);
        std::remove(path.c_str());
        uint32_t r = 0;
        {
            CutIndex cut(path, ite::kIndexAppend, k);
            if (cut.index == nullptr) {
                continue;  // the device took no write of the file's head
            }
            bi::CBackupIndexBlock b(cut.index);
            r = b.WriteBackupUUID();
            if (r == 0)
                r = b.CreateMergeBlock(1);
            if (r == 0)
                r = b.AddMergedArchiveEx("arc.vbf", kGuid, 0, 1);
            if (r == 0)
                r = b.WriteMergeBlock();
            if (r == 0)
                r = b.Init();
            if (r == 0)
                r = b.SetArchiveGuid(uint32_t(kGuid), uint32_t(kGuid >> 32));
            if (r == 0)
                r = b.SetArchivePath("/b/arc.vbf");
            if (r == 0)
                r = b.Save();
            if (r == 0)
                r = api::Result(cut.index->Flush()) == api::kOk ? 0u : 1u;
            complete = r == 0 && cut.device.writes < uint64_t(k);
        }
        CutIndex back(path, ite::kIndexRead, 0);
        if (back.index == nullptr) {
            EXPECT_FALSE(complete);
            continue;
        }
        bi::CBackupIndexBlock b(back.index);
        const uint32_t loaded = b.Load(nullptr, false);
        if (loaded == 0) {
            EXPECT_STREQ(b.GetArchivePath(), "/b/arc.vbf");
            uint32_t low = 0, high = 0;
            b.GetArchiveGuid(&low, &high);
            EXPECT_EQ((uint64_t(high) << 32) | low, kGuid);
        } else {
            EXPECT_EQ(b.InfoBlock(), nullptr);
            EXPECT_FALSE(complete);
            ++refused;
        }
    }
    EXPECT_TRUE(complete);
    EXPECT_GT(refused, 1);
}

// Update over a device cut after its k-th write: the stored block is the
// old or the new one, never neither, and a reported success is the new one.
TEST(BackupIndexFile, CutWhileUpdating) {
    TempDir dir;
    const std::string source = dir / "source.vfi", path = dir / "cut.vfi";
    {
        std::remove(source.c_str());
        CutIndex w(source, ite::kIndexAppend, 1 << 30);
        ASSERT_NE(w.index, nullptr);
        ASSERT_TRUE(WriteHead(w.index, kGuid));
        auto block = ChainBlock(kGuid, 1, "/p.vfi", {});
        uint32_t size = 0;
        uint8_t* buffer = block->QueryBuffer(&size);
        uint64_t written = 0;
        ASSERT_EQ(w.index->AppendBlock(buffer, size, true, &written), api::kOk);
    }
    bool done = false;
    for (int k = 0; k < 16 && !done; ++k) {
        SCOPED_TRACE(k);
        ASSERT_TRUE(plat::testing::WriteFile(path, plat::testing::ReadFile(source)));
        uint32_t r = 1;
        {
            CutIndex cut(path, ite::kIndexReadWrite, k);
            ASSERT_NE(cut.index, nullptr);
            bi::CBackupIndexBlock b(cut.index);
            ASSERT_EQ(b.Load(nullptr, false), 0u);
            b.SetCanIncremented(false);
            r = b.Update();
            done = r == 0 && cut.device.writes < uint64_t(k);
        }
        CutIndex back(path, ite::kIndexRead, 0);
        ASSERT_NE(back.index, nullptr);
        bi::CBackupIndexBlock b(back.index);
        ASSERT_EQ(b.Load(nullptr, false), 0u);
        if (r == 0) {
            EXPECT_FALSE(b.GetCanIncremented());
        }
        EXPECT_EQ(b.GetGeneration(), 1u);
    }
    EXPECT_TRUE(done);
}

TEST(ArchivePaths, ReHostFilePath) {
    struct Case {
        const char* other;
        const char* path;
        const char* want;
    };
    const Case cases[] = {
        {"/old/place/a.vfi", "/new/base.vfi", "/new/a.vfi"},
        {"C:\\old\\a.vfi", "D:\\new\\base.vfi", "D:\\new\\a.vfi"},
        {"a.vfi", "/new/base.vfi", "/new/a.vfi"},
        {"/old/a.vfi", "base.vfi", "a.vfi"},
        {"/old/a.vfi", "smb://host/share/base.vfi", "smb://host/share/a.vfi"},
        {"/old/", "/new/base.vfi", "/new/"},
    };
    for (const Case& c : cases) {
        char out[1024];
        EXPECT_STREQ(CArchive::ReHostFilePath(out, c.other, c.path), c.want) << c.other;
    }
    char small[8];
    EXPECT_STREQ(CArchive::ReHostFilePath(small, "/x/abcdefgh", "/y/z", 0, sizeof small), "");
}

}  // namespace
