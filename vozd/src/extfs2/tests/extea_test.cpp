// Extended attributes over an in-memory volume and over ext4 images whose
// attributes debugfs sets and reads and e2fsck checks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "enginetest/cut_device.h"
#include "enginetest/engine_services.h"
#include "enginetest/file_device.h"
#include "testing/tools.h"
#include "vozd/src/extfs2/ext_ondisk.h"
#include "vozd/src/extfs2/extea.h"
#include "vozd/src/extfs2/tests/ext_test_util.h"
#include "vozd/src/extfs2/tests/ext_test_volume.h"

namespace {

using ext_test::E2fsSuper;
using ext_test::MemSuper;
using VOZD::CUnixSuperBlock;
using VOZD::Result;
using VOZD::ExtFS2::CExtEa;
using VOZD::ExtFS2::ExtFsEaEntry;
using VOZD::ExtFS2::IEaHost;
using VOZD::ExtFS2::Le16;
using VOZD::ExtFS2::Le32;
using VOZD::ExtFS2::PutLe16;
using VOZD::ExtFS2::PutLe32;

// An inode record of 256 bytes with 32 extra bytes: 88 bytes of in-inode
// area for entries and values.
class MemEaHost final : public IEaHost {
public:
    // The field at offset 128 holds the count of extra bytes beyond the first 128, so the
    // attribute area starts at 128 + 32 = 160. Of the 96 bytes left, 4 go to the magic and 4 to
    // the zero word that ends the entries, which gives the 88.
    explicit MemEaHost(CUnixSuperBlock* s, uint64_t number = 12) : super(s), ino(number) {
        PutLe16(record, 128, 32);
    }
    CUnixSuperBlock* EaSuper() const override { return super; }
    uint8_t* EaRecord() override { return record; }
    uint32_t EaRecordSize() const override { return sizeof(record); }
    bool EaDynamicRev() const override { return true; }
    uint64_t EaBlock() const override { return block; }
    void EaSetBlock(uint64_t b) override { block = b; }
    void EaInodeChanged() override { ++changes; }
    bool EaChecksums() const override { return checksums; }
    // The seed is the same for each MemEaHost whatever its inode number, so two hosts can point at
    // one block and both accept its checksum.
    uint32_t EaChecksumSeed() const override { return 0xC0FFEE; }
    uint64_t EaGoal() const override { return goal; }
    void EaSetGoal(uint64_t g) override { goal = g; }
    // The count is signed and in volume blocks: a new attribute block adds 1 and a freed one takes
    // it away, so blocks returns to 0 once the block is gone.
    void EaBlocksChanged(int64_t n) override { blocks += n; }
    uint64_t EaInodeNumber() const override { return ino; }

    CUnixSuperBlock* super;
    uint64_t ino;
    uint8_t record[256] = {};
    uint64_t block = 0;
    int changes = 0;
    bool checksums = true;
    uint64_t goal = 0;
    int64_t blocks = 0;
};

// Runs the attribute code over a 2 MiB image held in a vector, with blocks of 1024 bytes. The
// members are declared in the order they depend on each other: the image must exist before the
// device that points at it, and the services must outlive the superblock object made from their
// memory manager.
class ExtEaTest : public ::testing::Test {
protected:
    static constexpr uint32_t kBs = 1024;
    ExtEaTest() : m_image(2048 * kBs), m_dev(&m_image) {}
    void SetUp() override {
        m_super = new (m_env.mm) MemSuper(m_env.mm, m_env.log, &m_dev, kBs);
        m_host = std::make_unique<MemEaHost>(m_super);
    }
    // The superblock object goes here, before the members are destroyed, because it was built on
    // m_env and m_dev.
    void TearDown() override { delete m_super; }

    // Each call builds a fresh CExtEa, so nothing passes from one call to the next except through
    // the host's record and the superblock object. A null host means the fixture's own.
    Result Set(const std::string& name, const std::string& value, uint32_t flags = 0,
               bool inodeOnly = false, MemEaHost* h = nullptr) {
        CExtEa ea(m_env.mm, h != nullptr ? h : m_host.get());
        return ea.SetEa(name.data(), uint32_t(name.size()), value.data(), uint32_t(value.size()),
                        flags, inodeOnly);
    }
    // A failure comes back as "<" and the result code, so a test can compare the string directly
    // or look at its first character. This works because no value stored by these tests starts
    // with "<". Pass rc to check for one particular error.
    std::string Get(const std::string& name, Result* rc = nullptr, MemEaHost* h = nullptr) {
        CExtEa ea(m_env.mm, h != nullptr ? h : m_host.get());
        std::vector<char> buf(4096);
        uint32_t len = 0;
        const Result r =
            ea.GetEa(name.data(), uint32_t(name.size()), buf.data(), uint32_t(buf.size()), &len);
        if (rc != nullptr)
            *rc = r;
        return r == api::kOk ? std::string(buf.data(), len) : std::string("<") + std::to_string(r);
    }
    // The list is names back to back, each ended by a zero byte. The step is therefore the length
    // plus one: "user.a" takes 7 bytes, and the next name starts at offset 7.
    std::vector<std::string> List(MemEaHost* h = nullptr) {
        CExtEa ea(m_env.mm, h != nullptr ? h : m_host.get());
        std::vector<char> buf(4096);
        uint32_t len = 0;
        EXPECT_EQ(ea.ListEa(buf.data(), uint32_t(buf.size()), &len), api::kOk);
        std::vector<std::string> names;
        for (uint32_t at = 0; at < len;) {
            names.emplace_back(buf.data() + at);
            at += uint32_t(names.back().size()) + 1;
        }
        return names;
    }
    // Entry hashes folded in list order into h_hash, then the checksum
    // over the block.
    void ExpectSealed(const char* when) {
        // Fetching the block through Block flushes first, so the hash and checksum are checked as
        // they reached the device and not as they stand in a cache.
        const uint8_t* b = Block(m_host->block);
        uint32_t h = 0;
        // Entries start after the 32-byte header. Each is 16 bytes plus the name, rounded up to 4:
        // a name of 1 byte gives (1 + 19) & ~3 = 20, one of 5 gives 24. A zero first word ends the
        // list.
        for (uint32_t off = 32; Le32(b, off) != 0; off += (b[off] + 19) & ~3u) {
            const uint32_t e = Le32(b, off + 12);
            EXPECT_EQ(e, ExtFsEaEntry::CalcHash(reinterpret_cast<const char*>(b + off + 16), b[off],
                                                b + Le16(b, off + 2), Le32(b, off + 8)))
                << when;
            // The running hash is rotated by 16 bits before each entry hash is mixed in, so the
            // result depends on the order of the entries as well as on their contents.
            h = (h << 16 | h >> 16) ^ e;
        }
        EXPECT_EQ(Le32(b, 12), h) << when;
        EXPECT_EQ(Le32(b, 16), VOZD::ExtFS2::EaBlockChecksum(0xC0FFEE, m_host->block, b, kBs))
            << when;
    }
    // The block as it is on the device.
    const uint8_t* Block(uint64_t n) {
        // The returned pointer looks straight into the image, so a later flush can change what it
        // shows. Copy the bytes if they must be compared across a change.
        EXPECT_EQ(m_super->Flush(), api::kOk);
        return m_image.data() + n * kBs;
    }

    testing_services::EngineServices m_env{false};
    std::vector<uint8_t> m_image;
    testing_dev::CutDevice m_dev;
    MemSuper* m_super = nullptr;
    std::unique_ptr<MemEaHost> m_host;
};

// The two ACL names are matched whole and leave an empty stored name. One more letter, as in
// accessX, makes the name fall back to the plain "system." prefix with index 7. A name with no
// known prefix is stored in full under index 64.
TEST_F(ExtEaTest, NamesAreStoredUnderTheirPrefixIndex) {
    struct Case {
        const char* name;
        uint8_t index;
        const char* stored;
    } cases[] = {
        {"user.abc", 1, "abc"},
        {"system.posix_acl_access", 2, ""},
        {"system.posix_acl_default", 3, ""},
        {"trusted.t", 4, "t"},
        {"security.selinux", 6, "selinux"},
        {"system.posix_acl_accessX", 7, "posix_acl_accessX"},
        {"abc.def", 64, "abc.def"},
    };
    for (const Case& c : cases) {
        // A new host has an empty record, so the entry under test is the first one in the area,
        // where the fixed offsets below expect it.
        m_host = std::make_unique<MemEaHost>(m_super);
        ASSERT_EQ(Set(c.name, "v"), api::kOk) << c.name;
        // The magic takes the first 4 bytes of the area. In the entry after it, byte 0 is the
        // length of the stored name and byte 1 the prefix index; the name follows the 16-byte
        // entry header, at 4 + 16 = 20.
        const uint8_t* area = m_host->record + 160;
        ASSERT_EQ(Le32(area, 0), VOZD::ExtFS2::kEaMagic);
        EXPECT_EQ(area[4 + 1], c.index) << c.name;
        EXPECT_EQ(area[4], std::strlen(c.stored)) << c.name;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(area + 20), area[4]), c.stored);
        EXPECT_EQ(Get(c.name), "v") << c.name;
        EXPECT_EQ(List(), std::vector<std::string>{c.name});
    }
}

// Flag 1 asks that the name be new and flag 2 that it exist, so 3 contradicts itself and is
// invalid. The size cases go just past a limit: 256 name bytes after the prefix, a value one byte
// larger than a block, and 200 bytes confined to a record with 88.
TEST_F(ExtEaTest, RefusalsChangeNothing) {
    ASSERT_EQ(Set("user.here", "x"), api::kOk);
    const std::vector<uint8_t> record(m_host->record, m_host->record + 256);
    struct Case {
        std::string name;
        std::string value;
        uint32_t flags;
        Result want;
    } cases[] = {
        {"", "v", 0, api::kErrNameTooLong},
        {"user.", "v", 0, api::kErrNameTooLong},
        {"a.b.", "v", 0, api::kErrNameTooLong},
        {"user." + std::string(256, 'n'), "v", 0, api::kErrNameTooLong},
        {"user.here", "v", 1, api::kErrExists},
        {"user.gone", "v", 2, api::kErrNotFound},
        {"user.here", "v", 3, api::kErrInvalid},
        {"user.big", std::string(kBs + 1, 'b'), 0, api::kErrFormatLimit},
        {"user.inode", std::string(200, 'b'), 0, api::kErrFormatLimit},  // inode-only
    };
    for (const Case& c : cases) {
        // Only the user.inode case is confined to the record; without that, its 200 bytes would
        // fit in a block and the call would succeed.
        EXPECT_EQ(Set(c.name, c.value, c.flags, c.name == "user.inode"), c.want) << c.name;
        EXPECT_TRUE(std::equal(record.begin(), record.end(), m_host->record)) << c.name;
        EXPECT_EQ(m_host->block, 0u) << c.name;
    }
    // The longest name takes (255 + 19) & ~3 = 272 bytes for its entry alone, so it cannot go in
    // the record and needs the block.
    EXPECT_EQ(Set("user." + std::string(255, 'n'), "v"), api::kOk) << "255 bytes after the prefix";
}

// The sizes are chosen to the byte. An entry with a one-letter name takes 20 bytes and a 10-byte
// value is padded to 12, so user.a and user.b use 64 of the 88 and leave 24. user.c needs 32 and
// goes to the block, while security.z needs 20 + 4 = 24 and still fits the record. Changing a name
// or value length here moves attributes to other places.
TEST_F(ExtEaTest, TheInodeFillsFirstThenTheBlockWithHashAndChecksum) {
    ASSERT_EQ(Set("user.a", std::string(10, 'a')), api::kOk);
    ASSERT_EQ(Set("user.b", std::string(10, 'b')), api::kOk);
    EXPECT_EQ(m_host->block, 0u) << "both fit the 88 bytes of the record";
    ASSERT_EQ(Set("user.c", std::string(10, 'c')), api::kOk);
    ASSERT_NE(m_host->block, 0u);
    EXPECT_EQ(m_host->blocks, 1);
    ASSERT_EQ(Set("security.z", "zz"), api::kOk) << "fills the record exactly";
    ASSERT_EQ(Set("user.aa", "q"), api::kOk);
    EXPECT_EQ(List(),
              (std::vector<std::string>{"user.a", "user.b", "security.z", "user.c", "user.aa"}))
        << "the record first, then the block in the kernel's order";
    const uint8_t* b = Block(m_host->block);
    // Offset 4 of the block header is the count of inodes that share the block and offset 8 the
    // number of blocks used; both are 1 for a block that was just made.
    EXPECT_EQ(Le32(b, 4), 1u);
    EXPECT_EQ(Le32(b, 8), 1u);
    ExpectSealed("after appends");
    for (const char* n : {"user.a", "user.b", "user.c", "security.z", "user.aa"}) {
        EXPECT_NE(Get(n)[0], '<') << n;
    }
    // Replacing and removing in the block keep hash and checksum right.
    ASSERT_EQ(Set("user.c", "a new value for c"), api::kOk);
    // The new value has 17 bytes and the record is full, so the replacement stays in the block and
    // its hashes must be recomputed there.
    ExpectSealed("after a replace");
    ASSERT_EQ(Set("user.aa", ""), api::kOk);
    ExpectSealed("after a removal");
    EXPECT_EQ(Get("user.c"), "a new value for c");
}

// A buffer that is too small gives kErrMoreData and still sets the length to the size needed, so a
// caller can ask again with enough room.
TEST_F(ExtEaTest, ShortBuffersReportTheFullSize) {
    ASSERT_EQ(Set("user.one", "12345"), api::kOk);
    // A value of size 0 creates an empty attribute when the name is not there yet. On a name that
    // exists the same call removes it, as other tests here rely on.
    ASSERT_EQ(Set("user.two", ""), api::kOk);
    CExtEa ea(m_env.mm, m_host.get());
    char buf[64];
    uint32_t len = 0;
    // sizeof counts the ending zero of each literal, just as the list does: 9 + 9 = 18.
    const uint32_t full = sizeof("user.one") + sizeof("user.two");
    EXPECT_EQ(ea.ListEa(buf, full - 1, &len), api::kErrMoreData);
    EXPECT_EQ(len, full);
    EXPECT_EQ(ea.GetEa("user.one", 8, buf, 4, &len), api::kErrMoreData);
    EXPECT_EQ(len, 5u);
    EXPECT_EQ(ea.GetEa("user.two", 8, buf, 0, &len), api::kOk) << "an empty value";
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(ea.GetEa("user.none", 9, buf, 64, &len), api::kErrNotFound);
}

// A cursor covers a single area, picked by inInode, and starts from a zeroed struct. Each
// successful call moves it to the next entry, so walking everything takes two cursors, one for the
// record and one for the block.
TEST_F(ExtEaTest, CursorsWalkTheRecordThenTheBlock) {
    CExtEa ea(m_env.mm, m_host.get());
    EXPECT_FALSE(ea.HasEa());
    ExtFsEaEntry none{};
    none.inInode = 1;
    EXPECT_EQ(ea.ReadEaEntry(&none), api::kErrFailed) << "no area yet";
    ASSERT_EQ(Set("user.r1", "1"), api::kOk);
    ASSERT_EQ(Set("trusted.r2", "22"), api::kOk);
    // 300 bytes are more than the record can hold, which puts an entry in the block for the second
    // cursor to find.
    ASSERT_EQ(Set("user.b", std::string(300, 'b')), api::kOk);
    EXPECT_TRUE(ea.HasEa());
    std::vector<std::string> seen;
    for (uint8_t inInode : {1, 0}) {
        ExtFsEaEntry c{};
        c.inInode = inInode;
        // The walk ends on the first result other than kOk, so the comparison of the collected
        // names after the loop is what shows that no entry was lost to an error.
        while (ea.ReadEaEntry(&c) == api::kOk) {
            seen.push_back(std::string(c.prefix, c.prefixLength) +
                           std::string(c.name, c.nameLength) + "=" + std::to_string(c.valueLength));
        }
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"user.r1=1", "trusted.r2=2", "user.b=300"}));
}

TEST_F(ExtEaTest, ReplacingAndRemovingKeepTheAreaPacked) {
    ASSERT_EQ(Set("user.x", "1"), api::kOk);
    ASSERT_EQ(Set("user.y", "2"), api::kOk);
    ASSERT_EQ(Set("user.z", "3"), api::kOk);
    ASSERT_EQ(Set("user.x", "12345678"), api::kOk);
    EXPECT_EQ(m_host->block, 0u);
    EXPECT_EQ(Get("user.x"), "12345678");
    EXPECT_EQ(Get("user.y"), "2");
    EXPECT_EQ(Get("user.z"), "3");
    // Values lie back to back from the end of the record, in entry order.
    const uint8_t* area = m_host->record + 160 + 4;
    // Value offsets in the record count from the first entry, not from the start of the record, so
    // the end is 256 - 160 - 4 = 92. With values of 1, 1 and 8 bytes, padded to 4, 4 and 8, the
    // offsets come out as 88, 84 and 76.
    uint32_t end = 256 - 160 - 4;
    uint32_t off = 0;
    for (; Le32(area, off) != 0; off += (area[off] + 19) & ~3u) {
        end -= (Le32(area, off + 8) + 3) & ~3u;
        EXPECT_EQ(Le16(area, off + 2), end);
        EXPECT_EQ(Le32(area, off + 12), 0u) << "no hash in the record";
    }
    EXPECT_EQ(off, 3 * 20u);
    // A value of size 0 removes an attribute.
    ASSERT_EQ(Set("user.y", ""), api::kOk);
    EXPECT_EQ(List(), (std::vector<std::string>{"user.z", "user.x"}));
    Result rc = 0;
    Get("user.y", &rc);
    EXPECT_EQ(rc, api::kErrNotFound);
}

// The new value has to be known to fit before the old one is taken out; otherwise a refused
// replace would lose the attribute.
TEST_F(ExtEaTest, AReplaceThatFitsNowhereKeepsTheOldValue) {
    ASSERT_EQ(Set("user.k", "old"), api::kOk);
    const std::vector<uint8_t> record(m_host->record, m_host->record + 256);
    EXPECT_EQ(Set("user.k", std::string(120, 'n'), 2, true), api::kErrFormatLimit);
    EXPECT_TRUE(std::equal(record.begin(), record.end(), m_host->record));
    EXPECT_EQ(Get("user.k"), "old");
    // Not confined to the record: it moves to the block.
    ASSERT_EQ(Set("user.k", std::string(120, 'n'), 2), api::kOk);
    EXPECT_NE(m_host->block, 0u);
    EXPECT_EQ(Get("user.k"), std::string(120, 'n'));
    // A single name in the list shows that the copy in the record was removed when the value moved
    // to the block.
    EXPECT_EQ(List(), std::vector<std::string>{"user.k"});
    // Back into the record: the emptied block is freed.
    const uint64_t block = m_host->block;
    // The move back leaves the block without entries, so three things must agree: the inode no
    // longer names the block, its block count drops to 0, and the allocation map shows the block
    // as unused.
    ASSERT_EQ(Set("user.k", "small"), api::kOk);
    EXPECT_EQ(m_host->block, 0u);
    EXPECT_EQ(m_host->blocks, 0);
    EXPECT_FALSE(m_super->used[block]);
    EXPECT_EQ(Get("user.k"), "small");
}

// A block with a count above 1 belongs to other inodes too. A change must go to a new block with
// count 1 while the old block's count drops by one, or the other inodes would see attributes they
// never had.
TEST_F(ExtEaTest, ASharedBlockIsCopiedBeforeItChanges) {
    ASSERT_EQ(Set("user.big", std::string(200, 's')), api::kOk);
    const uint64_t shared = m_host->block;
    // A second inode shares the block (count 2).
    MemEaHost other(m_super, 13);
    other.block = shared;
    {
        CUnixSuperBlock* s = m_super;
        VOZD::CUnixSmartBlockPtr p;
        ASSERT_EQ(p.Init(s, shared), api::kOk);
        PutLe32(p.Data(), 4, 2);
        // The checksum covers the header, so raising the count to 2 makes the stored one stale.
        // Without this line the block would be refused as damaged before any sharing was tested.
        PutLe32(p.Data(), 16, VOZD::ExtFS2::EaBlockChecksum(0xC0FFEE, shared, p.Data(), kBs));
        p.SetDirty(true);
    }
    const std::vector<uint8_t> before(Block(shared), Block(shared) + kBs);
    // A 100-byte value with its 20-byte entry is too big for the 88 bytes of the record, which
    // forces a change to the shared block.
    ASSERT_EQ(Set("user.more", std::string(100, 'm')), api::kOk);
    ASSERT_NE(m_host->block, shared);
    const uint8_t* old = Block(shared);
    EXPECT_EQ(Le32(old, 4), 1u);
    // The comparison skips the 32-byte header, where the count and with it the checksum are
    // expected to change.
    EXPECT_EQ(std::memcmp(old + 32, before.data() + 32, kBs - 32), 0)
        << "the other inode's attributes are untouched";
    EXPECT_EQ(Le32(Block(m_host->block), 4), 1u);
    EXPECT_EQ(Get("user.more"), std::string(100, 'm'));
    EXPECT_EQ(Get("user.big"), std::string(200, 's'));
    EXPECT_EQ(List(&other), std::vector<std::string>{"user.big"});
    Result rc = 0;
    Get("user.more", &rc, &other);
    EXPECT_EQ(rc, api::kErrNotFound);
}

// Damage in either area makes reads, listing and setting fail alike, and neither the image nor the
// record may change. The block holds user.a and the record user.i, so each area has an entry to
// damage.
TEST_F(ExtEaTest, DamagedAreasAreRefusedAndNeverWritten) {
    ASSERT_EQ(Set("user.a", std::string(200, 'a')), api::kOk);
    ASSERT_EQ(Set("user.i", "i"), api::kOk);
    const uint64_t b = m_host->block;
    ASSERT_NE(b, 0u);
    // Called for its flush only: the block has to be in m_image before it is copied from there.
    Block(b);
    const std::vector<uint8_t> good(m_image.begin() + b * kBs, m_image.begin() + (b + 1) * kBs);
    const std::vector<uint8_t> goodRecord(m_host->record, m_host->record + 256);
    struct Case {
        const char* what;
        void (*poke)(uint8_t* block, uint8_t* record);
        // When set, the checksum is recomputed after the damage, so the refusal has to come from
        // the check of the structure. It stays false for the checksum case itself and for damage
        // in the record, which this checksum does not cover.
        bool reseal;
    } cases[] = {
        {"bad block magic", [](uint8_t* k, uint8_t*) { k[0] ^= 1; }, true},
        {"bad checksum", [](uint8_t* k, uint8_t*) { k[40] ^= 1; }, false},
        {"value past the block", [](uint8_t* k, uint8_t*) { PutLe16(k, 32 + 2, 1000); }, true},
        {"huge value size", [](uint8_t* k, uint8_t*) { PutLe32(k, 32 + 8, 0xFFFFFFF0); }, true},
        {"no terminator", [](uint8_t* k, uint8_t*) { std::memset(k + 32, 0x41, 1024 - 32); }, true},
        {"value over the entries", [](uint8_t* k, uint8_t*) { PutLe16(k, 32 + 2, 36); }, true},
        {"record value past the end", [](uint8_t*, uint8_t* r) { PutLe16(r, 160 + 4 + 2, 200); },
         false},
        {"record entry past the end", [](uint8_t*, uint8_t* r) { r[160 + 4] = 200; }, false},
    };
    // The bad values each break one bound. A value at 1000 with 200 bytes ends at 1200 in a block
    // of 1024. A size of 0xFFFFFFF0 added to an offset in 32 bits wraps to the offset minus 16, so
    // it passes a check done on a plain sum. Offset 36 falls inside the first entry, which spans
    // 32 to 52. In the record, 200 is past the 92 bytes that follow the magic.
    for (const Case& c : cases) {
        uint8_t* k = m_image.data() + b * kBs;
        std::memcpy(k, good.data(), kBs);
        std::memcpy(m_host->record, goodRecord.data(), 256);
        c.poke(k, m_host->record);
        if (c.reseal)
            PutLe32(k, 16, VOZD::ExtFS2::EaBlockChecksum(0xC0FFEE, b, k, kBs));
        // The damage was written to the image behind the cache. The cached block must be dropped
        // or the calls below would read the good copy and succeed.
        m_super->DeleteBlockFromCache(b);
        const std::vector<uint8_t> img = m_image;
        const std::vector<uint8_t> rec(m_host->record, m_host->record + 256);
        CExtEa ea(m_env.mm, m_host.get());
        char buf[512];
        uint32_t len = 0;
        const bool inRecord = std::string(c.what).rfind("record", 0) == 0;
        // For damage in the record the name asked for does not exist, so the answer must be the
        // inconsistency and not kErrNotFound. Adding the bool makes the length 7 for user.zz and 6
        // for user.a.
        EXPECT_EQ(ea.GetEa(inRecord ? "user.zz" : "user.a", 6 + inRecord, buf, sizeof(buf), &len),
                  api::kErrInconsistent)
            << c.what;
        EXPECT_EQ(ea.ListEa(buf, sizeof(buf), &len), api::kErrInconsistent) << c.what;
        // This attribute needs only 24 bytes and would fit in the record, yet damage in the block
        // alone must still refuse it.
        EXPECT_EQ(Set("user.new", "n"), api::kErrInconsistent) << c.what;
        // The flush pushes out any block that was wrongly marked dirty, so that the comparison
        // with the image can catch it.
        EXPECT_EQ(m_super->Flush(), api::kOk);
        EXPECT_TRUE(img == m_image) << c.what;
        EXPECT_TRUE(std::equal(rec.begin(), rec.end(), m_host->record)) << c.what;
    }
}

TEST(ExtEaHash, NameBytesCountSigned) {
    // A high name byte enters the hash sign-extended, as the kernel's does.
    const char hi[] = {'\xE9'};
    // The byte 0xE9 is -23 as a signed char, which widens to 0xFFFFFFE9; an unsigned char would
    // give 0xE9.
    EXPECT_EQ(ExtFsEaEntry::CalcHash(hi, 1, nullptr, 0), 0xFFFFFFE9u);
    // The value counts in 32-bit little-endian words, the last one padded.
    const uint8_t v[5] = {1, 0, 0, 0, 2};
    const uint32_t h = ExtFsEaEntry::CalcHash("a", 1, v, 5);
    // Worked through: 'a' is 0x61, rotated by 16 it is 0x00610000, and with the word 1 it becomes
    // 0x00610001. Rotated again it is 0x00010061, and with the padded word 2 the result is
    // 0x00010063.
    uint32_t want = 'a';
    want = (want << 16 | want >> 16) ^ 1u;
    want = (want << 16 | want >> 16) ^ 2u;
    EXPECT_EQ(h, want);
}

// --- Real ext4 images -----------------------------------------------------

class E2fsEaHost final : public IEaHost {
public:
    E2fsEaHost(CUnixSuperBlock* s, ext2_filsys fs, ext2_ino_t ino)
        : super(s), m_fs(fs), m_ino(ino) {
        // The record takes the full inode size of the image, because the in-inode attributes lie
        // beyond the 128 bytes of a plain ext2_inode.
        record.resize(EXT2_INODE_SIZE(fs->super));
        EXPECT_EQ(ext2fs_read_inode_full(fs, ino, Raw(), record.size()), 0);
    }
    ext2_inode* Raw() { return reinterpret_cast<ext2_inode*>(record.data()); }
    CUnixSuperBlock* EaSuper() const override { return super; }
    uint8_t* EaRecord() override { return record.data(); }
    uint32_t EaRecordSize() const override { return uint32_t(record.size()); }
    bool EaDynamicRev() const override { return m_fs->super->s_rev_level != 0; }
    uint64_t EaBlock() const override { return ext2fs_file_acl_block(m_fs, RawC()); }
    void EaSetBlock(uint64_t b) override { ext2fs_file_acl_block_set(m_fs, Raw(), b); }
    void EaInodeChanged() override {}
    bool EaChecksums() const override { return ext2fs_has_feature_metadata_csum(m_fs->super); }
    uint32_t EaChecksumSeed() const override { return m_fs->csum_seed; }
    uint64_t EaGoal() const override { return 0; }
    void EaSetGoal(uint64_t) override {}
    void EaBlocksChanged(int64_t n) override {
        // The library takes an unsigned number of blocks, so a negative change is negated and
        // subtracted. It also converts volume blocks to the units of the inode's own counter.
        if (n > 0)
            ext2fs_iblk_add_blocks(m_fs, Raw(), n);
        if (n < 0)
            ext2fs_iblk_sub_blocks(m_fs, Raw(), -n);
    }
    uint64_t EaInodeNumber() const override { return m_ino; }
    void Store() { EXPECT_EQ(ext2fs_write_inode_full(m_fs, m_ino, Raw(), record.size()), 0); }

    CUnixSuperBlock* super;
    std::vector<uint8_t> record;

private:
    const ext2_inode* RawC() const { return reinterpret_cast<const ext2_inode*>(record.data()); }
    ext2_filsys m_fs;
    ext2_ino_t m_ino;
};

// Makes a fresh ext4 image with 1024-byte blocks for each test, holding two empty files. f gets
// the attributes; g serves as the second owner of a shared block.
class ExtEaImageTest : public ::testing::Test {
protected:
    void SetUp() override {
        ORV_REQUIRE_TOOL("mke2fs", "debugfs", "e2fsck");
        m_img = m_dir / "ext4.img";
        ASSERT_EQ(plat::testing::RunShell("mke2fs -q -F -t ext4 -b 1024 " +
                                          plat::testing::Quote(m_img) + " 8M"),
                  0);
        ASSERT_EQ(Debugfs("-w", "write /dev/null f"), 0);
        ASSERT_EQ(Debugfs("-w", "write /dev/null g"), 0);
    }
    int Debugfs(const std::string& mode, const std::string& req, std::string* out = nullptr) {
        return plat::testing::RunShellStdout("debugfs " + mode + " -R " +
                                                 plat::testing::Quote(req) + " " +
                                                 plat::testing::Quote(m_img) + " 2>/dev/null",
                                             out);
    }
    std::string DebugfsValue(const std::string& file, const std::string& name) {
        // The output file is removed first, so that when ea_get fails, the value of an earlier
        // call cannot be taken for the new one.
        const std::string out = m_dir / "value";
        ::unlink(out.c_str());
        Debugfs("", "ea_get -f " + out + " " + file + " " + name);
        return plat::testing::ReadFile(out);
    }
    // Runs `body` with our attribute code over inode `file`, then writes
    // the inode and closes the volume.
    template <class Body>
    void With(const char* file, Body body) {
        ext2_filsys fs = nullptr;
        ASSERT_EQ(
            ext2fs_open(m_img.c_str(), EXT2_FLAG_RW | EXT2_FLAG_64BITS, 0, 0, unix_io_manager, &fs),
            0);
        // ext2fs_open does not load the bitmaps, and allocating or freeing a block through fs
        // needs them in memory.
        ASSERT_EQ(ext2fs_read_bitmaps(fs), 0);
        ext2_ino_t ino = 0;
        ASSERT_EQ(ext2fs_namei(fs, EXT2_ROOT_INO, EXT2_ROOT_INO, file, &ino), 0);
        {
            testing_dev::FileDevice dev(m_img, false);
            auto* super = new (m_env.mm) E2fsSuper(m_env.mm, m_env.log, &dev, fs);
            E2fsEaHost host(super, fs, ino);
            CExtEa ea(m_env.mm, &host);
            // An ASSERT that fails inside the body returns from the body alone; the inode is still
            // stored and the volume still closed.
            body(ea);
            host.Store();
            // The cached blocks are written and the superblock object deleted while fs is still
            // open, because it was built on fs. The closing call after this scope then writes what
            // libext2fs itself holds, such as changed bitmaps.
            EXPECT_EQ(super->Flush(), api::kOk);
            delete super;
        }
        ASSERT_EQ(ext2fs_close_free(&fs), 0);
    }
    int Fsck(std::string* out) {
        // -f checks even a volume marked clean and -n answers no to each question, so the image is
        // left as it is and 0 means nothing was found.
        return plat::testing::RunShell("e2fsck -fn " + plat::testing::Quote(m_img), out);
    }

    testing_services::EngineServices m_env{false};
    plat::testing::TempDir m_dir;
    std::string m_img;
};

TEST_F(ExtEaImageTest, WeReadWhatDebugfsSets) {
    const std::string big(700, 'B');
    ASSERT_TRUE(plat::testing::WriteFile(m_dir / "big", big));
    ASSERT_EQ(Debugfs("-w", "ea_set f user.alpha hello"), 0);
    ASSERT_EQ(Debugfs("-w", "ea_set -f " + (m_dir / "big") + " f user.big"), 0);
    ASSERT_EQ(Debugfs("-w", "ea_set f trusted.t 12"), 0);
    With("f", [&](CExtEa& ea) {
        char buf[1024];
        uint32_t len = 0;
        ASSERT_EQ(ea.GetEa("user.alpha", 10, buf, sizeof(buf), &len), api::kOk);
        EXPECT_EQ(std::string(buf, len), "hello");
        ASSERT_EQ(ea.GetEa("user.big", 8, buf, sizeof(buf), &len), api::kOk);
        EXPECT_EQ(std::string(buf, len), big);
        ASSERT_EQ(ea.GetEa("trusted.t", 9, buf, sizeof(buf), &len), api::kOk);
        EXPECT_EQ(std::string(buf, len), "12");
        ASSERT_EQ(ea.ListEa(buf, sizeof(buf), &len), api::kOk);
        std::vector<std::string> names;
        for (uint32_t at = 0; at < len; at += uint32_t(names.back().size()) + 1) {
            names.emplace_back(buf + at);
        }
        // The order of the list depends on where debugfs put each attribute, so the names are
        // sorted before they are compared.
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"trusted.t", "user.alpha", "user.big"}));
    });
}

TEST_F(ExtEaImageTest, DebugfsReadsWhatWeSetAndTheCheckerFindsItClean) {
    const std::string big(600, 'x');
    With("f", [&](CExtEa& ea) {
        ASSERT_EQ(ea.SetEa("user.small", 10, "tiny", 4, 0, false), api::kOk);
        ASSERT_EQ(ea.SetEa("user.big", 8, big.data(), uint32_t(big.size()), 0, false), api::kOk);
        ASSERT_EQ(ea.SetEa("security.s", 10, "sec", 3, 0, false), api::kOk);
        ASSERT_EQ(ea.SetEa("user.gone", 9, "bye", 3, 0, false), api::kOk);
        // A null value of size 0 removes the attribute that was just set.
        ASSERT_EQ(ea.SetEa("user.gone", 9, nullptr, 0, 0, false), api::kOk);
        ASSERT_EQ(ea.SetEa("user.small", 10, "replaced", 8, VOZD::ExtFS2::kEaReplace, false),
                  api::kOk);
    });
    EXPECT_EQ(DebugfsValue("f", "user.small"), "replaced");
    EXPECT_EQ(DebugfsValue("f", "user.big"), big);
    EXPECT_EQ(DebugfsValue("f", "security.s"), "sec");
    std::string list;
    ASSERT_EQ(Debugfs("", "ea_list f", &list), 0);
    EXPECT_EQ(list.find("user.gone"), std::string::npos) << list;
    std::string out;
    EXPECT_EQ(Fsck(&out), 0) << out;

    // Shared with a second inode by debugfs' own means is not possible, so
    // share by hand: g names f's block with a count of 2; then f changes.
    ext2_filsys fs = nullptr;
    ASSERT_EQ(
        ext2fs_open(m_img.c_str(), EXT2_FLAG_RW | EXT2_FLAG_64BITS, 0, 0, unix_io_manager, &fs), 0);
    ext2_ino_t f = 0, g = 0;
    ASSERT_EQ(ext2fs_namei(fs, EXT2_ROOT_INO, EXT2_ROOT_INO, "f", &f), 0);
    ASSERT_EQ(ext2fs_namei(fs, EXT2_ROOT_INO, EXT2_ROOT_INO, "g", &g), 0);
    ext2_inode fi{}, gi{};
    ASSERT_EQ(ext2fs_read_inode(fs, f, &fi), 0);
    ASSERT_EQ(ext2fs_read_inode(fs, g, &gi), 0);
    const blk64_t shared = ext2fs_file_acl_block(fs, &fi);
    ASSERT_NE(shared, 0u);
    ext2fs_file_acl_block_set(fs, &gi, shared);
    // An inode's block count includes its attribute block even when the block is shared, so g has
    // to count it too or e2fsck would report a wrong count.
    ext2fs_iblk_add_blocks(fs, &gi, 1);
    ASSERT_EQ(ext2fs_write_inode(fs, g, &gi), 0);
    __u32 count = 0;
    // Raises the count in the block's header by 1 and returns the new one. With a null buffer the
    // library allocates its own for the block.
    ASSERT_EQ(ext2fs_adjust_ea_refcount3(fs, shared, nullptr, 1, &count, f), 0);
    EXPECT_EQ(count, 2u);
    ASSERT_EQ(ext2fs_close_free(&fs), 0);
    // The check runs before our code touches the shared block, so an error found later comes from
    // our change and not from this setup.
    ASSERT_EQ(Fsck(&out), 0) << "the hand-made sharing is sound\n" << out;

    With("f", [&](CExtEa& ea) {
        ASSERT_EQ(ea.SetEa("user.big", 8, "now small", 9, 0, false), api::kOk);
    });
    EXPECT_EQ(DebugfsValue("f", "user.big"), "now small");
    EXPECT_EQ(DebugfsValue("g", "user.big"), big) << "the other inode keeps the shared block";
    EXPECT_EQ(Fsck(&out), 0) << out;
}

// --- Through the driver's inodes ------------------------------------------------

class EaDriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        ORV_REQUIRE_TOOL("mke2fs", "debugfs", "e2fsck");
        const std::string src = m_tmp / "src";
        ASSERT_EQ(plat::testing::RunShell("mkdir -p " + plat::testing::Quote(src)), 0);
        m_other = ext_test::Pattern(30000, 5);
        ASSERT_TRUE(plat::testing::WriteFile(src + "/other", m_other));
        ASSERT_TRUE(plat::testing::WriteFile(src + "/f", "data of f"));
        m_image = ext_test::MakeImage(m_tmp, "v.img", {"ext4", "-t ext4 -b 4096", 32u << 20}, src);
        ASSERT_FALSE(m_image.empty());
        m_ino = ext_test::InodeOf(m_image, "/f");
        ASSERT_NE(m_ino, 0u);
    }
    std::string Value(const std::string& name) {
        const std::string out = m_tmp / "value";
        ::unlink(out.c_str());
        ext_test::Debugfs(m_image, "ea_get -f " + out + " /f " + name);
        return plat::testing::ReadFile(out);
    }
    // Our attribute changes on f, then the flush; the first failure.
    Result Change(ext_test::Mounted& m) {
        VOZD::ExtFS2::CExtFsInode* inode = m.Inode(m_ino);
        if (inode == nullptr)
            return api::kErrNotFound;
        const std::string big(3000, 'B');
        Result rc = inode->SetEa("user.small", 10, "tiny", 4, 0);
        if (rc == api::kOk)
            rc = inode->SetEa("user.big", 8, big.data(), uint32_t(big.size()), 0);
        if (rc == api::kOk)
            rc = inode->SetEa("trusted.gone", 12, "x", 1, 0);
        if (rc == api::kOk)
            rc = inode->SetEa("trusted.gone", 12, nullptr, 0, 0);
        if (rc == api::kOk)
            rc = inode->SetEa("user.small", 10, "replaced", 8, 2);
        inode->Release();
        const Result f = m.super->Flush();
        return rc != api::kOk ? rc : f;
    }

    plat::testing::TempDir m_tmp;
    std::string m_image, m_other;
    uint64_t m_ino = 0;
};

TEST_F(EaDriverTest, TheInodeReadsWhatDebugfsSets) {
    const std::string big(2000, 'q');
    ASSERT_TRUE(plat::testing::WriteFile(m_tmp / "big", big));
    ASSERT_EQ(ext_test::RunShell("debugfs -w -R " + ext_test::Quote("ea_set /f user.alpha hello") +
                                 " " + ext_test::Quote(m_image) + " >/dev/null 2>&1"),
              0);
    ASSERT_EQ(ext_test::RunShell("debugfs -w -R " +
                                 ext_test::Quote("ea_set -f " + (m_tmp / "big") + " /f user.big") +
                                 " " + ext_test::Quote(m_image) + " >/dev/null 2>&1"),
              0);
    ext_test::Mounted m(m_image, true);
    ASSERT_EQ(m.rc, api::kOk);
    VOZD::ExtFS2::CExtFsInode* inode = m.Inode(m_ino);
    ASSERT_NE(inode, nullptr);
    EXPECT_TRUE(inode->HasExtendedAttributes());
    std::vector<char> buf(4096);
    uint32_t len = 0;
    ASSERT_EQ(inode->GetEa("user.alpha", 10, buf.data(), uint32_t(buf.size()), &len), api::kOk);
    EXPECT_EQ(std::string(buf.data(), len), "hello");
    ASSERT_EQ(inode->GetEa("user.big", 8, buf.data(), uint32_t(buf.size()), &len), api::kOk);
    EXPECT_EQ(std::string(buf.data(), len), big);
    ASSERT_EQ(inode->ListEa(buf.data(), uint32_t(buf.size()), &len), api::kOk);
    // The literal contains zero bytes, so its length must be given: 11 for user.alpha and 9 for
    // user.big, with their ending zeros, make 20.
    EXPECT_EQ(std::string(buf.data(), len), std::string("user.alpha\0user.big\0", 20));
    inode->Release();
}

TEST_F(EaDriverTest, DebugfsReadsWhatTheInodeSetsAndTheCheckerFindsItClean) {
    {
        // The inner scope ends the mount before debugfs and e2fsck open the image.
        ext_test::Mounted m(m_image);
        ASSERT_EQ(m.rc, api::kOk);
        ASSERT_EQ(Change(m), api::kOk) << m.svc.Lines();
    }
    EXPECT_EQ(Value("user.small"), "replaced");
    EXPECT_EQ(Value("user.big"), std::string(3000, 'B'));
    EXPECT_EQ(ext_test::Debugfs(m_image, "ea_list /f").find("trusted.gone"), std::string::npos);
    std::string out;
    EXPECT_EQ(ext_test::Fsck(m_image, &out), 0) << out;
    EXPECT_TRUE(ext_test::CatOf(m_image, "/f") == "data of f");
    EXPECT_TRUE(ext_test::CatOf(m_image, "/other") == m_other);
}

// A run without a cut counts the writes, then the same change is repeated on a restored image with
// the device cut after 0, 1, 2 and so on up to that count. The attributes of /f are not compared,
// because a cut may leave them old, new or partly set.
TEST_F(EaDriverTest, ACutAfterAnyWriteIsRepairedAndOtherFilesKeepTheirData) {
    const std::string pristine = ext_test::ReadFile(m_image);
    int64_t total = 0;
    {
        ext_test::Mounted m(m_image);
        ASSERT_EQ(Change(m), api::kOk);
        total = m.cut.accepted;
    }
    // With two writes or fewer there would be hardly any point in the middle of the change to cut
    // at.
    ASSERT_GT(total, 2);
    for (int64_t k = 0; k <= total; ++k) {
        ASSERT_TRUE(ext_test::WriteFile(m_image, pristine));
        {
            ext_test::Mounted m(m_image, false, true, 133000000000000000, k);
            // The mount has to succeed even for k = 0, when no write is accepted at all.
            ASSERT_EQ(m.rc, api::kOk);
            // The result is ignored: whether the change reports the cut depends on where it falls,
            // and only the image counts here.
            Change(m);
        }
        std::string out;
        const int fixed =
            ext_test::RunShell("e2fsck -fy " + ext_test::Quote(m_image) + " 2>&1", &out);
        // e2fsck exits with 0 when it finds nothing and with 1 when it corrected all errors.
        // Higher codes mean errors were left or the check failed, and the second check must then
        // find nothing more.
        EXPECT_TRUE(fixed == 0 || fixed == 1) << "cut after " << k << ": " << out;
        EXPECT_EQ(ext_test::Fsck(m_image, &out), 0) << "cut after " << k << ": " << out;
        EXPECT_TRUE(ext_test::CatOf(m_image, "/other") == m_other) << "cut after " << k;
        EXPECT_TRUE(ext_test::CatOf(m_image, "/f") == "data of f") << "cut after " << k;
    }
}

// vozdfs setea, the way a user reaches the attributes.
int Vozdfs(const std::string& args) {
    // The program path is quoted here but args is passed to the shell as it stands, so callers
    // quote what needs it.
    return ext_test::RunShell(ext_test::Quote(VOZDFS_PATH) + " " + args + " >/dev/null 2>&1");
}

TEST_F(EaDriverTest, VozdfsSetsWhatDebugfsReadsAndACutSetIsRepaired) {
    const std::string big(2500, 'v');
    // The order matters: user.one is set and later replaced, and user.gone is set and then removed
    // by leaving out the value. The cut loop below uses the first two entries by index.
    const std::vector<std::string> sets = {
        ext_test::Quote(m_image) + " /f user.one first",
        ext_test::Quote(m_image) + " /f user.big " + big,
        ext_test::Quote(m_image) + " /f user.one second",
        ext_test::Quote(m_image) + " /f user.gone x",
        ext_test::Quote(m_image) + " /f user.gone",
    };
    const std::string pristine = ext_test::ReadFile(m_image);
    // Each set is a separate run of the program, so it has to find on the image what the run
    // before left there.
    for (const std::string& set : sets)
        ASSERT_EQ(Vozdfs("setea " + set), 0) << set;
    EXPECT_EQ(Value("user.one"), "second");
    EXPECT_EQ(Value("user.big"), big);
    EXPECT_EQ(ext_test::Debugfs(m_image, "ea_list /f").find("user.gone"), std::string::npos);
    std::string out;
    EXPECT_EQ(ext_test::Fsck(m_image, &out), 0) << out;

    // The set that makes the attribute block, cut after each of its writes.
    ASSERT_TRUE(ext_test::WriteFile(m_image, pristine));
    ASSERT_EQ(Vozdfs("setea " + sets[0]), 0);
    // The cut runs start from an image that already holds user.one, so they cut only the writes of
    // the set with the 2500-byte value.
    const std::string afterOne = ext_test::ReadFile(m_image);
    int runs = 0;
    for (int n = 1; n < 64; ++n) {
        ASSERT_TRUE(ext_test::WriteFile(m_image, afterOne));
        // n grows by one each round until the set finishes under the cut and exits with 0; the
        // bound of 64 keeps the loop finite if that never happens.
        const int cut = Vozdfs("setea --cut-after " + std::to_string(n) + " " + sets[1]);
        EXPECT_TRUE(cut == 99 || cut == 0) << n;
        const int fixed =
            ext_test::RunShell("e2fsck -fy " + ext_test::Quote(m_image) + " 2>&1", &out);
        EXPECT_TRUE(fixed == 0 || fixed == 1) << "cut after " << n << ": " << out;
        EXPECT_EQ(ext_test::Fsck(m_image, &out), 0) << "cut after " << n << ": " << out;
        EXPECT_TRUE(ext_test::CatOf(m_image, "/other") == m_other) << "cut after " << n;
        ++runs;
        if (cut == 0)
            break;  // the whole set fitted under the cut
    }
    // The run that finished without a cut is counted too, so three runs mean that at least two
    // were really cut.
    EXPECT_GT(runs, 2);
}

}  // namespace
