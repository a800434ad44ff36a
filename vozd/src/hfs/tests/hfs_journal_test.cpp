// Journals written by hand into a volume of our formatter, in either byte
// order, replayed by a writable mount: which transactions reach their
// homes, and which journals make the volume read-only without a write.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/byte_order.h"
#include "hfs_testkit.h"
#include "testing/tools.h"
#include "vozd/src/hfs/hfs_fs.h"

namespace {

using hfs_test::CutDevice;
using hfs_test::Volume;
using plat::testing::TempDir;

constexpr uint32_t kJhdr = 512;    // the journal's block: bnum unit
constexpr uint32_t kBlhdr = 4096;  // block list header size

struct Block {
    uint64_t offset;   // on the volume, a multiple of 512
    std::string data;  // a multiple of 512 bytes
};

struct Txn {
    Txn(uint32_t s, std::vector<Block> b, bool bad = false, std::vector<size_t> k = {})
        : sequence(s), blocks(std::move(b)), badChecksum(bad), killed(std::move(k)) {}
    uint32_t sequence;
    std::vector<Block> blocks;
    bool badChecksum;
    std::vector<size_t> killed;  // entries whose block number is all ones
};

class Journal {
public:
    explicit Journal(std::vector<uint8_t>* image) : m_image(image) {
        const uint8_t* vh = image->data() + 1024;
        m_blockSize = base::LoadBe32(vh + 40);
        m_totalBlocks = base::LoadBe32(vh + 44);
        m_info = uint64_t(base::LoadBe32(vh + 12)) * m_blockSize;
        m_area = base::LoadBe64(image->data() + m_info + 36);
        m_size = base::LoadBe64(image->data() + m_info + 44);
        // Set up already: the header below is the one to read.
        base::StoreBe32(image->data() + m_info, 1);
    }

    uint64_t Size() const { return m_size; }
    uint64_t Area() const { return m_area; }
    uint64_t Info() const { return m_info; }
    // A free block of the volume near its end, as a byte offset.
    uint64_t Target(uint32_t i) const { return uint64_t(m_totalBlocks - 100 + i) * m_blockSize; }

    // The transactions from `start` on (journal offsets wrap at the size
    // back to the header's block); the header's end follows the last one
    // unless `end` is given.
    void Write(const std::vector<Txn>& txns, bool bigEndian, uint64_t start = kJhdr,
               uint64_t end = 0) {
        m_be = bigEndian;
        uint64_t p = start;
        for (const Txn& t : txns) {
            std::vector<uint8_t> h(kBlhdr, 0);
            uint32_t used = kBlhdr;
            Put16(&h[0], uint16_t(kBlhdr / 16 - 1));
            Put16(&h[2], uint16_t(t.blocks.size() + 1));
            Put32(&h[12], 1 | (&t == &txns.front() ? 2 : 0));
            Put32(&h[28], t.sequence);
            for (size_t i = 0; i < t.blocks.size(); ++i) {
                uint8_t* e = &h[32 + 16 * i];
                const bool kill = std::find(t.killed.begin(), t.killed.end(), i) != t.killed.end();
                Put64(e, kill ? ~uint64_t{0} : t.blocks[i].offset / kJhdr);
                Put32(e + 8, uint32_t(t.blocks[i].data.size()));
                Put32(e + 12, VOZD::HfsJournalChecksum(t.blocks[i].data.data(),
                                                       uint32_t(t.blocks[i].data.size())));
                used += uint32_t(t.blocks[i].data.size());
            }
            Put32(&h[4], used);
            Put32(&h[8], VOZD::HfsJournalChecksum(h.data(), 32) ^ (t.badChecksum ? 1 : 0));
            p = Copy(p, h.data(), h.size());
            for (const Block& b : t.blocks) {
                p = Copy(p, b.data.data(), b.data.size());
            }
        }
        uint8_t hdr[512] = {};
        Put32(hdr, 0x4A4E4C78);
        Put32(hdr + 4, 0x12345678);
        Put64(hdr + 8, start);
        Put64(hdr + 16, end != 0 ? end : p);
        Put64(hdr + 24, m_size);
        Put32(hdr + 32, kBlhdr);
        Put32(hdr + 40, kJhdr);
        Put32(hdr + 44, 77);
        Put32(hdr + 36, VOZD::HfsJournalChecksum(hdr, 44));
        std::memcpy(m_image->data() + m_area, hdr, sizeof(hdr));
    }

    // Raw header fields for the refusal cases.
    void Patch(size_t at, uint32_t value) {
        Put32(m_image->data() + m_area + at, value);
        uint8_t* h = m_image->data() + m_area;
        Put32(h + 36, 0);
        Put32(h + 36, VOZD::HfsJournalChecksum(h, 44));
    }

private:
    uint64_t Copy(uint64_t p, const void* bytes, size_t n) {
        const auto* b = static_cast<const uint8_t*>(bytes);
        while (n > 0) {
            if (p >= m_size) {
                p = kJhdr;
            }
            const size_t piece = size_t(std::min<uint64_t>(n, m_size - p));
            std::memcpy(m_image->data() + m_area + p, b, piece);
            b += piece;
            n -= piece;
            p += piece;
        }
        return p >= m_size ? kJhdr : p;
    }
    void Put16(uint8_t* p, uint16_t v) { m_be ? base::StoreBe16(p, v) : base::StoreLe16(p, v); }
    void Put32(uint8_t* p, uint32_t v) { m_be ? base::StoreBe32(p, v) : base::StoreLe32(p, v); }
    void Put64(uint8_t* p, uint64_t v) { m_be ? base::StoreBe64(p, v) : base::StoreLe64(p, v); }

    std::vector<uint8_t>* m_image;
    uint32_t m_blockSize = 0;
    uint32_t m_totalBlocks = 0;
    uint64_t m_info = 0;
    uint64_t m_area = 0;
    uint64_t m_size = 0;
    bool m_be = false;
};

std::string Fill(char c, size_t n = 4096) {
    return std::string(n, c);
}

std::string At(const std::vector<uint8_t>& image, uint64_t offset, size_t n = 4096) {
    return std::string(reinterpret_cast<const char*>(image.data() + offset), n);
}

class HfsJournal : public testing::Test {
protected:
    static void SetUpTestSuite() {
        base_ = new std::vector<uint8_t>(hfs_test::FormattedImage(40 << 20, "--journal=1M"));
    }
    static void TearDownTestSuite() {
        delete base_;
        base_ = nullptr;
    }
    void SetUp() override {
        ASSERT_NE(base_, nullptr);
        ASSERT_FALSE(base_->empty()) << "vozdfs format failed";
        m_image = *base_;
    }

    // Mounts, unmounts; the device's writes.
    int64_t MountOnce(bool* readOnly = nullptr) {
        CutDevice dev(&m_image, INT64_MAX, false);
        {
            Volume v(&dev);
            EXPECT_EQ(v.Mount(), api::kOk);
            if (readOnly != nullptr && v.facade.GetFileSystem() != nullptr) {
                auto* fs = static_cast<VOZD::CFileSystemHfs*>(v.facade.GetFileSystem());
                *readOnly = fs->IsReadOnly();
            }
        }
        return dev.writes;
    }

    void ExpectEmptyHostOrderHeader(const Journal& j) {
        const uint8_t* h = m_image.data() + j.Area();
        EXPECT_EQ(base::LoadLe32(h), 0x4A4E4C78u) << "written back in host order";
        EXPECT_EQ(base::LoadLe64(h + 8), base::LoadLe64(h + 16)) << "start = end";
    }

    void ExpectReadersAccept() {
        TempDir dir;
        ASSERT_TRUE(hfs_test::WriteImage(m_image, dir / "v.img"));
        ORV_REQUIRE_TOOL("fsstat", "fls", "fshfsinfo", "7zz");
        EXPECT_EQ(hfs_test::ReadersRefuse(dir / "v.img"), "");
    }

    static std::vector<uint8_t>* base_;
    std::vector<uint8_t> m_image;
};

std::vector<uint8_t>* HfsJournal::base_ = nullptr;

TEST_F(HfsJournal, BigEndianJournalIsReplayedAndWrittenBackInHostOrder) {
    Journal j(&m_image);
    j.Write({{5, {{j.Target(0), Fill('a')}, {j.Target(1), Fill('b', 1024)}}},
             {6, {{j.Target(2), Fill('c')}}}},
            true);
    MountOnce();
    EXPECT_EQ(At(m_image, j.Target(0)), Fill('a'));
    EXPECT_EQ(At(m_image, j.Target(1), 1024), Fill('b', 1024));
    EXPECT_EQ(At(m_image, j.Target(2)), Fill('c'));
    ExpectEmptyHostOrderHeader(j);
    ExpectReadersAccept();
}

TEST_F(HfsJournal, SequencesReplayUntilTheyJump) {
    {
        Journal j(&m_image);
        j.Write({{5, {{j.Target(0), Fill('5')}}},
                 {6, {{j.Target(1), Fill('6')}}},
                 {6, {{j.Target(2), Fill('6')}}},
                 {7, {{j.Target(3), Fill('7')}}}},
                false);
        MountOnce();
        for (uint32_t i = 0; i < 4; ++i) {
            EXPECT_EQ(At(m_image, j.Target(i)), Fill("5667"[i])) << i;
        }
        ExpectEmptyHostOrderHeader(j);
    }
    m_image = *base_;
    Journal j(&m_image);
    j.Write({{5, {{j.Target(0), Fill('5')}}},
             {6, {{j.Target(1), Fill('6')}}},
             {9, {{j.Target(2), Fill('9')}}}},
            false);
    MountOnce();
    EXPECT_EQ(At(m_image, j.Target(0)), Fill('5'));
    EXPECT_EQ(At(m_image, j.Target(1)), Fill('6'));
    EXPECT_EQ(At(m_image, j.Target(2)), Fill('\0')) << "the jump ends the replay";
    ExpectEmptyHostOrderHeader(j);
    ExpectReadersAccept();
}

TEST_F(HfsJournal, BadFirstBlockListHeaderMeansAnEmptyJournal) {
    Journal j(&m_image);
    Txn bad{5, {{j.Target(0), Fill('x')}}};
    bad.badChecksum = true;
    j.Write({bad, {6, {{j.Target(1), Fill('y')}}}}, false);
    MountOnce();
    EXPECT_EQ(At(m_image, j.Target(0)), Fill('\0'));
    EXPECT_EQ(At(m_image, j.Target(1)), Fill('\0'));
    ExpectEmptyHostOrderHeader(j);
    ExpectReadersAccept();
}

TEST_F(HfsJournal, KilledEntriesAndRepeatedBlocks) {
    Journal j(&m_image);
    Txn first{5, {{j.Target(0), Fill('a')}, {j.Target(1), Fill('k')}, {j.Target(2), Fill('b')}}};
    first.killed = {1};
    // The same block again later: the later copy is the one written.
    j.Write({first, {6, {{j.Target(0), Fill('A')}}}}, false);
    MountOnce();
    EXPECT_EQ(At(m_image, j.Target(0)), Fill('A'));
    EXPECT_EQ(At(m_image, j.Target(1)), Fill('\0')) << "killed";
    EXPECT_EQ(At(m_image, j.Target(2)), Fill('b'));
    ExpectReadersAccept();
}

TEST_F(HfsJournal, TransactionsWrapAroundTheEnd) {
    Journal j(&m_image);
    // The first block list header ends the area; its data and the next
    // transaction start again after the journal header.
    const uint64_t start = j.Size() - kBlhdr - 1024;
    j.Write({{5, {{j.Target(0), Fill('w')}, {j.Target(1), Fill('v')}}},
             {6, {{j.Target(2), Fill('u')}}}},
            false, start);
    MountOnce();
    EXPECT_EQ(At(m_image, j.Target(0)), Fill('w'));
    EXPECT_EQ(At(m_image, j.Target(1)), Fill('v'));
    EXPECT_EQ(At(m_image, j.Target(2)), Fill('u'));
    ExpectEmptyHostOrderHeader(j);
    ExpectReadersAccept();

    // start = size with end = the header's block: empty after the wrap.
    m_image = *base_;
    Journal e(&m_image);
    e.Write({}, false, e.Size(), kJhdr);
    MountOnce();
    ExpectReadersAccept();
}

// A journal that cannot be trusted is neither replayed nor replaced: the
// volume mounts read-only and nothing is written.
TEST_F(HfsJournal, UntrustedJournalsMountReadOnlyWithoutAWrite) {
    struct Case {
        const char* what;
        size_t at;  // header field, or SIZE_MAX for the info block's flags
        uint32_t value;
    } cases[] = {
        {"bad magic", 0, 0x12345678},
        {"header block not a power of two", 40, 768},
        {"block list header below 32 bytes", 32, 16},
        {"journal on another device", SIZE_MAX, 3},
    };
    for (const Case& c : cases) {
        m_image = *base_;
        Journal j(&m_image);
        j.Write({{5, {{j.Target(0), Fill('a')}}}}, false);
        if (c.at == SIZE_MAX) {
            base::StoreBe32(m_image.data() + j.Info(), c.value);
        } else {
            j.Patch(c.at, c.value);
        }
        const std::vector<uint8_t> before = m_image;
        bool readOnly = false;
        EXPECT_EQ(MountOnce(&readOnly), 0) << c.what;
        EXPECT_TRUE(readOnly) << c.what;
        EXPECT_TRUE(m_image == before) << c.what;
    }
    // An entry whose size is no multiple of 512: the replay gives up and
    // the journal stays for another try; the volume is only read.
    m_image = *base_;
    Journal j(&m_image);
    j.Write({{5, {{j.Target(0), Fill('a', 1000)}}}}, false);
    const std::vector<uint8_t> before = m_image;
    bool readOnly = false;
    EXPECT_EQ(MountOnce(&readOnly), 0);
    EXPECT_TRUE(readOnly);
    EXPECT_TRUE(m_image == before);
}

// A home write that fails leaves the journal as it was, for the next mount.
TEST_F(HfsJournal, JournalStaysUntilEveryHomeWriteLands) {
    Journal j(&m_image);
    j.Write({{5, {{j.Target(0), Fill('a')}}}, {6, {{j.Target(1), Fill('b')}}}}, false);
    const std::string header = At(m_image, j.Area(), 512);
    {
        CutDevice dev(&m_image, 1, false);
        Volume v(&dev);
        v.Mount();
    }
    EXPECT_EQ(At(m_image, j.Area(), 512), header) << "the journal still holds both";
    MountOnce();
    EXPECT_EQ(At(m_image, j.Target(0)), Fill('a'));
    EXPECT_EQ(At(m_image, j.Target(1)), Fill('b'));
    ExpectEmptyHostOrderHeader(j);
    ExpectReadersAccept();
}

}  // namespace
