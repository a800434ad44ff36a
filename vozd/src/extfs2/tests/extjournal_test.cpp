// Journal replay and the transaction writer, against logs that debugfs
// writes and checked by what e2fsck does with the same logs.
#include "vozd/src/extfs2/extjournal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "testing/tools.h"
#include "vozd/src/checksum.h"
#include "vozd/src/extfs2/tests/ext_test_util.h"

namespace {

using plat::testing::Quote;
using plat::testing::ReadFile;
using plat::testing::RunShell;
using plat::testing::TempDir;
using plat::testing::WriteFile;
using VOZD::ExtFS2::CJournal;
using VOZD::ExtFS2::IJournalHost;
using VOZD::ExtFS2::Result;
namespace J = VOZD::ExtFS2;

// The file system's superblock, descriptors and inodes are little-endian: the bytes 53 EF 00 00
// read as 0xEF53. Widening each byte first keeps the shift by 24 out of signed arithmetic.
uint32_t Le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t Le16(const uint8_t* p) {
    return uint16_t(p[0] | p[1] << 8);
}
// The journal's own records are big-endian, unlike the structures of the file system around them.
// A field read with the wrong helper gives a wrong number and no error.
uint32_t Be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
void PutBe32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}
void PutLe32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

// A journal host over an ext image file, with its own small reader of the
// journal inode's block map or extents, and a budget of writes after which
// every write fails as at a power cut.
class ImageHost : public IJournalHost {
public:
    // The superblock is loaded first, because mapping the journal needs its block size and inode
    // numbers. A failure at any step only leaves ok() false, so a test checks that before it uses
    // the host.
    explicit ImageHost(const std::string& path) {
        m_fd = ::open(path.c_str(), O_RDWR);
        if (m_fd < 0) {
            return;
        }
        m_ok = LoadSuper() && MapJournal();
    }
    ~ImageHost() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    bool ok() const { return m_ok; }

    // The number of writes still let through. With 2, two writes succeed and the third and later
    // ones fail, until a test sets another value.
    int64_t writesLeft = -1;  // negative: no cut
    // Counts attempts, refused ones included. The tests that expect an untouched image compare it
    // with 0.
    int writes = 0;
    // When it is not zero, this is the length reported for the journal inode. Reads and writes
    // still end at the mapped blocks.
    uint64_t journalBytesOverride = 0;

    api::IBaseLog* log = nullptr;
    api::IBaseLog* GetLog() override { return log; }
    uint32_t GetBlockSize() override { return m_bs; }
    uint64_t GetBlockCount() override { return m_blocks; }
    uint32_t GetJournalInum() override { return Le32(m_sb + 0xE0); }
    uint32_t GetJournalDev() override { return Le32(m_sb + 0xE4); }
    // This and the other superblock answers come from the copy in memory, which LoadSuper
    // refreshes and SetNeedsRecovery changes.
    bool NeedsRecovery() override { return (Le32(m_sb + 0x60) & 0x4) != 0; }
    bool HasMetadataCsum() override { return (Le32(m_sb + 0x64) & 0x400) != 0; }
    // Only the inode that was mapped on construction can be opened. The length follows from the
    // map: 1024 blocks of 4 KiB are 4 MiB.
    Result OpenJournalInode(uint32_t inum, uint64_t* bytes) override {
        if (inum != m_mappedInum) {
            return api::kErrInconsistent;
        }
        *bytes = journalBytesOverride ? journalBytesOverride : m_map.size() * uint64_t(m_bs);
        return api::kOk;
    }
    // Journal offsets are turned into image offsets block by block, since neighbouring journal
    // blocks need not be neighbours in the image. With 4 KiB blocks, 200 bytes at offset 4000 are
    // read as 96 bytes from block 0 and 104 from block 1. On failure done holds what was read
    // before it.
    Result ReadJournal(uint64_t offset, void* buffer, uint32_t length, uint32_t* done) override {
        *done = 0;
        auto* out = static_cast<uint8_t*>(buffer);
        while (*done < length) {
            const uint64_t at = offset + *done;
            const uint64_t lb = at / m_bs;
            // The end of the map is the end of the journal, so a request beyond it fails instead
            // of reading some unrelated block.
            if (lb >= m_map.size()) {
                return api::kErrRead;
            }
            const uint32_t within = uint32_t(at % m_bs);
            const uint32_t n = std::min<uint32_t>(m_bs - within, length - *done);
            if (::pread(m_fd, out + *done, n, off_t(m_map[lb] * m_bs + within)) != ssize_t(n)) {
                return api::kErrRead;
            }
            *done += n;
        }
        return api::kOk;
    }
    // Split at block borders like the read. Each piece is a write of its own in the budget, so a
    // cut can fall between two blocks of a single call.
    Result WriteJournal(uint64_t offset, const void* buffer, uint32_t length) override {
        const auto* in = static_cast<const uint8_t*>(buffer);
        for (uint32_t done = 0; done < length;) {
            const uint64_t at = offset + done;
            const uint64_t lb = at / m_bs;
            if (lb >= m_map.size()) {
                return api::kErrWrite;
            }
            const uint32_t within = uint32_t(at % m_bs);
            const uint32_t n = std::min<uint32_t>(m_bs - within, length - done);
            if (!Write(m_map[lb] * m_bs + within, in + done, n)) {
                return api::kErrWrite;
            }
            done += n;
        }
        return api::kOk;
    }
    Result WriteFsBlock(uint64_t block, const void* data) override {
        // Noted before the write is tried, in order and with repeats, so a test can count how
        // often replay sent a block home.
        fsWrites.push_back(block);
        return Write(block * m_bs, data, m_bs) ? api::kOk : api::kErrWrite;
    }
    Result SetNeedsRecovery(bool on) override {
        // Replay may have rewritten the superblock: reread it first.
        if (!LoadSuper()) {
            return api::kErrRead;
        }
        uint32_t incompat = Le32(m_sb + 0x60);
        // Only the recovery bit changes; the other feature bits stay as they were read.
        incompat = on ? incompat | 0x4 : incompat & ~0x4u;
        PutLe32(m_sb + 0x60, incompat);
        // The checksum covers the first 0x3FC bytes and sits in the four after them. It has to be
        // computed after the bit is changed, or the superblock would no longer match its own
        // checksum.
        if (HasMetadataCsum()) {
            PutLe32(m_sb + 0x3FC, VOZD::crc32c(0xFFFFFFFF, m_sb, 0x3FC));
        }
        // The primary superblock lies at byte 1024 whatever the block size is.
        return Write(1024, m_sb, 1024) ? api::kOk : api::kErrWrite;
    }
    // There is nothing to flush: a cut is modelled by refusing writes from some point on, and
    // those let through before it stay in the image in the order they were made.
    Result Sync() override { return api::kOk; }

    std::vector<uint64_t> fsWrites;

private:
    // Both kinds of write end here, so one budget covers the log and the blocks written home. A
    // refused write changes nothing in the image; none is torn in the middle. A negative budget is
    // not counted down.
    bool Write(uint64_t offset, const void* data, size_t n) {
        ++writes;
        if (writesLeft == 0) {
            return false;
        }
        if (writesLeft > 0) {
            --writesLeft;
        }
        return ::pwrite(m_fd, data, n, off_t(offset)) == ssize_t(n);
    }
    bool ReadAt(uint64_t offset, void* out, size_t n) {
        return ::pread(m_fd, out, n, off_t(offset)) == ssize_t(n);
    }
    bool LoadSuper() {
        // Fails on a short read or a wrong magic, which also covers an image that replay has
        // damaged when the superblock is read again.
        if (!ReadAt(1024, m_sb, 1024) || Le16(m_sb + 0x38) != 0xEF53) {
            return false;
        }
        // The field is a shift: 0 gives 1024 bytes and 2 gives 4096.
        m_bs = 1024u << Le32(m_sb + 0x18);
        // The upper half of the block count holds a value only when the 64-bit feature is set, so
        // it is left out otherwise.
        const bool wide = (Le32(m_sb + 0x60) & 0x80) != 0;
        m_blocks = Le32(m_sb + 4) | (wide ? uint64_t(Le32(m_sb + 0x150)) << 32 : 0);
        return true;
    }
    bool Block(uint64_t b, std::vector<uint8_t>* out) {
        out->resize(m_bs);
        return ReadAt(b * m_bs, out->data(), m_bs);
    }
    // Walks an extent tree from the 12-byte header of a node: entry count at 2, depth at 6, then
    // entries of 12 bytes. At depth 0 they are extents and fill the map; above that they point to
    // child nodes, which are read and walked the same way.
    bool Extents(const uint8_t* node) {
        if (Le16(node) != 0xF30A) {
            return false;
        }
        const uint16_t entries = Le16(node + 2), depth = Le16(node + 6);
        for (uint16_t i = 0; i < entries; ++i) {
            const uint8_t* e = node + 12 + 12 * i;
            if (depth == 0) {
                const uint32_t logical = Le32(e);
                uint32_t len = Le16(e + 4);
                // A length above 32768 marks an extent as unwritten, and the rest is its true
                // length: 33792 stands for 1024 blocks. The blocks belong to the journal all the
                // same.
                if (len > 32768) {
                    len -= 32768;
                }
                const uint64_t start = uint64_t(Le16(e + 6)) << 32 | Le32(e + 8);
                // Extents are placed by their logical block, so the map grows as needed and an
                // entry does not depend on the order of the extents.
                if (m_map.size() < logical + len) {
                    m_map.resize(logical + len);
                }
                for (uint32_t k = 0; k < len; ++k) {
                    m_map[logical + k] = start + k;
                }
            } else {
                std::vector<uint8_t> child;
                // The child has its own buffer, because the caller goes on reading its own node
                // after the recursion returns.
                if (!Block(uint64_t(Le16(e + 8)) << 32 | Le32(e + 4), &child) ||
                    !Extents(child.data())) {
                    return false;
                }
            }
        }
        return true;
    }
    // Level 0 is a block of pointers to journal blocks; level 1 is a block of pointers to such
    // blocks. Blocks are appended, so the walk must go in file order.
    bool Indirect(uint32_t block, int level) {
        std::vector<uint8_t> b;
        if (!Block(block, &b)) {
            return false;
        }
        for (uint32_t i = 0; i < m_bs / 4; ++i) {
            const uint32_t p = Le32(b.data() + 4 * i);
            // A zero pointer is taken as the end of the journal, as the pointers are filled from
            // the front.
            if (p == 0) {
                return true;
            }
            if (level == 0) {
                m_map.push_back(p);
            } else if (!Indirect(p, level - 1)) {
                return false;
            }
        }
        return true;
    }
    bool MapJournal() {
        m_mappedInum = GetJournalInum();
        if (m_mappedInum == 0) {
            // A volume without a journal inode is no error here; the map stays empty.
            return true;
        }
        const uint32_t perGroup = Le32(m_sb + 0x28);
        const uint32_t inodeSize = Le16(m_sb + 0x58);
        // Inode numbers start at 1, so inode 8 has index 7 in group 0.
        const uint32_t group = (m_mappedInum - 1) / perGroup;
        const uint32_t index = (m_mappedInum - 1) % perGroup;
        const bool wide = (Le32(m_sb + 0x60) & 0x80) != 0;
        const uint32_t descSize = wide ? Le16(m_sb + 0xFE) : 32;
        // The descriptors follow the block that holds the superblock. With 4 KiB blocks that is (0
        // + 1) * 4096 = 4096; with 1 KiB blocks the first data block is 1 and it is (1 + 1) * 1024
        // = 2048.
        const uint64_t gdt = (Le32(m_sb + 0x14) + 1) * uint64_t(m_bs);
        uint8_t desc[64] = {};
        if (!ReadAt(gdt + uint64_t(group) * descSize, desc, descSize)) {
            return false;
        }
        // Descriptors of 32 bytes have no upper half for the inode table's address, so it is added
        // for larger ones only.
        const uint64_t table =
            Le32(desc + 8) | (descSize > 32 ? uint64_t(Le32(desc + 40)) << 32 : 0);
        std::vector<uint8_t> inode(inodeSize);
        if (!ReadAt(table * m_bs + uint64_t(index) * inodeSize, inode.data(), inodeSize)) {
            return false;
        }
        const uint8_t* iblock = inode.data() + 0x28;
        // The inode flag for extents: the 60 bytes that would hold block pointers then hold the
        // root of the tree. An ext3 journal comes without it and takes the pointer path below.
        if (Le32(inode.data() + 0x20) & 0x80000) {
            return Extents(iblock);
        }
        for (int i = 0; i < 12; ++i) {
            if (Le32(iblock + 4 * i) != 0) {
                m_map.push_back(Le32(iblock + 4 * i));
            }
        }
        if (Le32(iblock + 48) != 0 && !Indirect(Le32(iblock + 48), 0)) {
            return false;
        }
        // After 12 direct pointers and one indirect block comes the double indirect one. A 4 MiB
        // journal in 1 KiB blocks has 4096 blocks; 12 + 256 are not enough for it, but the 65536
        // of this level are.
        return Le32(iblock + 52) == 0 || Indirect(Le32(iblock + 52), 1);
    }

    int m_fd = -1;
    bool m_ok = false;
    uint8_t m_sb[1024] = {};
    uint32_t m_bs = 0;
    uint64_t m_blocks = 0;
    uint32_t m_mappedInum = 0;
    // The index is the journal block and the value is the block of the image that holds it.
    std::vector<uint64_t> m_map;
};

int Sh(const std::string& command, std::string* out = nullptr) {
    return RunShell(command, out);
}

// The same seed gives the same bytes, so a test can make the expected data again instead of
// keeping it. A longer pattern begins with the shorter one of the same seed. The byte is taken
// from bit 16 up, as the low bits of such a generator repeat after a short cycle.
std::string Pattern(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = char(x >> 16);
    }
    return s;
}

std::string Blocks(const std::string& image, uint64_t first, uint64_t count, uint32_t bs = 4096) {
    const std::string all = ReadFile(image);
    // A range that runs past the end of the file gives an empty string.
    if (all.size() < (first + count) * bs) {
        return std::string();
    }
    return all.substr(first * bs, count * bs);
}

// Returns the rest of the line after the key, without the colon and the padding: "Journal start:
// 0" gives "0". A field that dumpe2fs does not print gives an empty string, which the callers that
// convert it to a number cannot take.
std::string JournalField(const std::string& image, const std::string& key) {
    std::string out;
    Sh("dumpe2fs -h " + Quote(image) + " 2>/dev/null", &out);
    const size_t at = out.find(key);
    if (at == std::string::npos) {
        return std::string();
    }
    size_t p = at + key.size();
    while (p < out.size() && (out[p] == ' ' || out[p] == ':')) {
        ++p;
    }
    return out.substr(p, out.find('\n', p) - p);
}

bool NeedsRecoveryOnDisk(const std::string& image) {
    return JournalField(image, "Filesystem features").find("needs_recovery") != std::string::npos;
}

bool FsckClean(const std::string& image, std::string* out) {
    // -f checks even a volume that is marked clean, and -n answers no to each question, so the
    // check itself repairs nothing. Only exit status 0, nothing found, counts.
    return Sh("e2fsck -fn " + Quote(image) + " 2>&1", out) == 0;
}

// A 64 MiB ext image with a journal of 4 MiB (1024 blocks of 4 KiB).
std::string MakeImage(const TempDir& tmp, const std::string& name, const std::string& type,
                      uint32_t bs = 4096) {
    // Gives an empty name on failure, which callers test for. truncate does not clear a file that
    // is already there, so callers read the blocks they want to compare with after this call and
    // not before. With 1 KiB blocks the same 4 MiB journal has 4096 blocks.
    const std::string image = tmp / name;
    const std::string cmd = "truncate -s 64M " + Quote(image) + " && mke2fs -q -F -t " + type +
                            " -b " + std::to_string(bs) + " -J size=4 " + Quote(image) +
                            " >/dev/null 2>&1";
    return Sh(cmd) == 0 ? image : std::string();
}

// Runs debugfs -w with one command a line.
bool Debugfs(const TempDir& tmp, const std::string& image, const std::string& commands) {
    const std::string script = tmp / "debugfs.cmd";
    WriteFile(script, commands);
    std::string out;
    const int rc = Sh("debugfs -w -f " + Quote(script) + " " + Quote(image) + " 2>&1", &out);
    // debugfs goes on after a failed command and can still exit with 0, so its output is searched
    // too. Leaving out the first letter matches both "Error" and "error".
    return rc == 0 && out.find("rror") == std::string::npos;
}

Result Replay(const std::string& image, int64_t writesLeft = -1, ImageHost** keep = nullptr) {
    // The host lives only for this one replay, so when the function returns the image is closed
    // and the next call starts from the disk alone, as a new mount would. The journal is declared
    // after the host and so goes before it.
    ImageHost host(image);
    if (!host.ok()) {
        return api::kErrRead;
    }
    host.writesLeft = writesLeft;
    CJournal journal;
    const Result r = J::ReplayJournalAtMount(&journal, &host, true);
    (void)keep;
    return r;
}

// Free blocks near the end of the 64 MiB image, away from any metadata.
constexpr uint64_t kA = 15000, kB = 15001, kC = 15002, kD = 15003;

class JournalReplay : public ::testing::Test {
protected:
    void SetUp() override {
        if (plat::testing::MissingTool({"mke2fs", "debugfs", "e2fsck", "dumpe2fs"}).size()) {
            ORV_REQUIRE_TOOL("mke2fs", "debugfs", "e2fsck", "dumpe2fs");
        }
        const std::string data = Pattern(4 * 4096, 7);
        std::string escaped = data;
        // The second block starts with the journal magic, so it is logged
        // escaped.
        escaped[4096] = char(0xC0);
        // With the byte before it this is the journal magic in disk order, and it lies at byte
        // 4096. In a log with 1 KiB blocks, A to D take only the first 4096 bytes of the file, so
        // no block is escaped there.
        escaped[4097] = char(0x3B);
        escaped[4098] = char(0x39);
        escaped[4099] = char(0x98);
        ASSERT_TRUE(WriteFile(m_tmp / "d.bin", escaped));
        ASSERT_TRUE(WriteFile(m_tmp / "e.bin", Pattern(2 * 4096, 9)));
    }

    // Transaction 1 logs A..D (B escaped), transaction 2 revokes A,
    // transaction 3 rewrites C; a fourth, uncommitted, rewrites D.
    std::string MakeLog(const std::string& type, const std::string& open, uint32_t bs = 4096) {
        const std::string image = MakeImage(m_tmp, "fs.img", type, bs);
        if (image.empty()) {
            return image;
        }
        // Each jw is one transaction; -c leaves out its commit block, and jc closes the journal.
        // In journal blocks this gives 1 descriptor, 2-5 copies, 6 commit; 7 revocation, 8 commit;
        // 9 descriptor, 10 copy, 11 commit; 12 descriptor, 13 copy. Other tests address the log by
        // these positions.
        const std::string cmds = open + "\n" + "jw -b 15000,15001,15002,15003 " + m_tmp / "d.bin" +
                                 "\n" + "jw -r 15000 /dev/null\n" + "jw -b 15002 " +
                                 m_tmp / "e.bin" + "\n" + "jw -b 15003 -c " + m_tmp / "e.bin" +
                                 "\n" + "jc\n";
        return Debugfs(m_tmp, image, cmds) ? image : std::string();
    }

    // Our replay on one copy, e2fsck -fy on another: the logged blocks
    // must agree, and our result must be clean without needs_recovery.
    void ExpectSameAsFsck(const std::string& image, uint32_t bs = 4096) {
        // The original image is not changed, and ours.img stays in the folder for the caller's own
        // checks. A second call in the same test writes over both copies.
        const std::string ours = m_tmp / "ours.img", theirs = m_tmp / "theirs.img";
        ASSERT_EQ(Sh("cp --sparse=always " + Quote(image) + " " + Quote(ours) + " && cp " +
                     "--sparse=always " + Quote(image) + " " + Quote(theirs)),
                  0);
        ASSERT_EQ(Replay(ours), api::kOk);
        std::string out;
        // The exit status is not used, because e2fsck reports a replayed and repaired volume with
        // a nonzero code. What counts is the blocks it leaves.
        Sh("e2fsck -fy " + Quote(theirs) + " 2>&1", &out);
        EXPECT_EQ(Blocks(ours, kA, 4, bs), Blocks(theirs, kA, 4, bs));
        EXPECT_FALSE(NeedsRecoveryOnDisk(ours));
        // A start of 0 is how a journal superblock says that the log is empty.
        EXPECT_EQ(JournalField(ours, "Journal start"), "0");
        EXPECT_TRUE(FsckClean(ours, &out)) << out;
    }

    TempDir m_tmp;
};

TEST_F(JournalReplay, MatchesFsckOnChecksummedExt4Log) {
    const std::string image = MakeLog("ext4", "jo -c");
    ASSERT_FALSE(image.empty());
    ASSERT_TRUE(NeedsRecoveryOnDisk(image));
    // Read from the image before any replay, since A is expected to keep just this.
    const std::string before = Blocks(image, kA, 4);
    ExpectSameAsFsck(image);
    const std::string ours = m_tmp / "ours.img";
    const std::string data = ReadFile(m_tmp / "d.bin"), more = ReadFile(m_tmp / "e.bin");
    // A revoked by a later committed transaction: untouched.
    EXPECT_EQ(Blocks(ours, kA, 1), before.substr(0, 4096));
    // B with its magic restored.
    EXPECT_EQ(Blocks(ours, kB, 1), data.substr(4096, 4096));
    EXPECT_EQ(Be32(reinterpret_cast<const uint8_t*>(Blocks(ours, kB, 1).data())), J::kJbdMagic);
    // C from the newest committed transaction; D from the first one, the
    // uncommitted rewrite ignored.
    EXPECT_EQ(Blocks(ours, kC, 1), more.substr(0, 4096));
    EXPECT_EQ(Blocks(ours, kD, 1), data.substr(3 * 4096, 4096));
    // Sequence: the committed ones were 1..3 and 4 was torn; never lower.
    const uint32_t seq = std::stoul(JournalField(ours, "Journal sequence"), nullptr, 16);
    // Sequence 4 was used by the torn transaction, whose blocks still lie in the ring. Going on
    // with 4 could join those old blocks to a new transaction, so the next number must be at least
    // 5.
    EXPECT_GE(seq, 5u);
}

TEST_F(JournalReplay, MatchesFsckOnPlainExt3Log) {
    // Block-mapped journal inode, 32-bit tags without checksums.
    const std::string image = MakeLog("ext3", "jo");
    ASSERT_FALSE(image.empty());
    ExpectSameAsFsck(image);
    // B was logged with its first four bytes changed, because a copy that starts with the magic
    // would look like a log record; replay has to put them back in this format too.
    EXPECT_EQ(Blocks(m_tmp / "ours.img", kB, 1), ReadFile(m_tmp / "d.bin").substr(4096, 4096));
}

TEST_F(JournalReplay, Ext4WithCsumV2AndNo64BitTags) {
    const std::string image = MakeLog("ext4", "jo -c -v 2");
    // An empty name means that a tool refused the format, so the test is skipped and not failed.
    if (image.empty()) {
        GTEST_SKIP() << "debugfs cannot write checksum v2 logs";
    }
    ExpectSameAsFsck(image);
}

// Flips one byte of the block at journal position `pos` (ours and e2fsck's
// verdict must then agree on which transactions survive).
void Corrupt(const std::string& image, uint64_t pos, uint32_t offset) {
    ImageHost host(image);
    ASSERT_TRUE(host.ok());
    uint8_t block[4096];
    uint32_t done = 0;
    ASSERT_EQ(host.ReadJournal(pos * 4096, block, 4096, &done), api::kOk);
    // XOR with a value other than zero changes the byte whatever it was, so the damage is real for
    // any contents. Nothing is written to a checksum to match.
    block[offset] ^= 0x5A;
    ASSERT_EQ(host.WriteJournal(pos * 4096, block, 4096), api::kOk);
}

TEST_F(JournalReplay, BadChecksumStopsBeforeItsTransaction) {
    // Log layout: 1 descriptor, 2-5 data, 6 commit (seq 1); 7 revoke, 8
    // commit (seq 2); 9 descriptor, 10 data, 11 commit (seq 3).
    struct Case {
        const char* what;
        uint64_t pos;
        uint32_t offset;
        bool firstKept;  // transaction 1 replayed
    };
    // Replay ends at the first transaction that does not check out, even when later ones are
    // whole. Damage in 3 leaves 1 and 2 in force, so C and D come from 1; damage in 1 leaves all
    // the blocks as they were, although 2 and 3 are intact.
    const Case cases[] = {
        {"commit block of 3", 11, 40, true},
        {"data block of 3", 10, 100, true},
        {"commit block of 1", 6, 40, false},
        {"descriptor of 1", 1, 200, false},
    };
    const std::string data = ReadFile(m_tmp / "d.bin");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Made again for each case, because the damage goes into the image itself and must not add
        // up.
        const std::string image = MakeLog("ext4", "jo -c");
        ASSERT_FALSE(image.empty());
        const std::string original = Blocks(image, kA, 4);
        Corrupt(image, c.pos, c.offset);
        ExpectSameAsFsck(image);
        const std::string ours = m_tmp / "ours.img";
        EXPECT_EQ(Blocks(ours, kD, 1),
                  c.firstKept ? data.substr(3 * 4096, 4096) : original.substr(3 * 4096, 4096));
        // Transaction 3 never survives: C keeps what 1 (or nothing) gave it.
        EXPECT_EQ(Blocks(ours, kC, 1),
                  c.firstKept ? data.substr(2 * 4096, 4096) : original.substr(2 * 4096, 4096));
    }
}

#ifdef VOZDFS_PATH
// A journal with checksums of the first version (journal_checksum on a
// volume without metadata_csum): transaction 1 logs A and B, transaction
// 2 logs C. Whole, vozdfs replay writes both home as e2fsck -fy does; with
// C's logged copy damaged, transaction 2 is not written home, as e2fsck
// finds it corrupt and aborts the replay there.
TEST_F(JournalReplay, ChecksumV1IsVerifiedByVozdfsReplay) {
    const std::string data = ReadFile(m_tmp / "d.bin"), more = ReadFile(m_tmp / "e.bin");
    for (const bool damaged : {false, true}) {
        SCOPED_TRACE(damaged ? "C's copy damaged" : "whole");
        // Removed before it is made, so the second round does not start with blocks of the first.
        const std::string image = m_tmp / "v1.img";
        ASSERT_EQ(Sh("rm -f " + Quote(image) + " && truncate -s 64M " + Quote(image) +
                     " && mke2fs -q -F -t ext4 -O ^metadata_csum -b 4096 -J size=4 " +
                     Quote(image) + " >/dev/null 2>&1"),
                  0);
        // The files are used the other way round than in MakeLog: A and B get the two blocks of
        // e.bin, and C gets the first block of d.bin, which is not the escaped one.
        ASSERT_TRUE(Debugfs(m_tmp, image,
                            "jo -c\njw -b 15000,15001 " + m_tmp / "e.bin" + "\njw -b 15002 " +
                                m_tmp / "d.bin" + "\njc\n"));
        // Checks the setup: if debugfs had written another checksum format, the rest would pass or
        // fail for the wrong reason.
        ASSERT_NE(JournalField(image, "Journal checksum type").find("crc32"), std::string::npos)
            << "debugfs made no checksum v1 log";
        const std::string original = Blocks(image, kA, 3);
        // 1 descriptor, 2-3 A and B, 4 commit; 5 descriptor, 6 C, 7 commit.
        if (damaged)
            Corrupt(image, 6, 100);
        const std::string ours = m_tmp / "ours.img", theirs = m_tmp / "theirs.img";
        ASSERT_EQ(Sh("cp --sparse=always " + Quote(image) + " " + Quote(ours) + " && cp " +
                     "--sparse=always " + Quote(image) + " " + Quote(theirs)),
                  0);
        std::string out;
        // The program must report success in the damaged round too: the log ends before the bad
        // transaction, and that is not an error.
        ASSERT_EQ(Sh(Quote(VOZDFS_PATH) + " replay " + Quote(ours) + " 2>&1", &out), 0) << out;
        Sh("e2fsck -fy " + Quote(theirs) + " 2>&1", &out);
        // Compares two truth values, so the message must appear when C's copy is damaged and must
        // be absent when the log is whole.
        EXPECT_EQ(out.find("Journal transaction 2 was corrupt") != std::string::npos, damaged)
            << out;
        EXPECT_EQ(Blocks(ours, kA, 3), Blocks(theirs, kA, 3));
        EXPECT_EQ(Blocks(ours, kA, 2), more.substr(0, 2 * 4096));
        // In the damaged round C keeps what it held before, while A and B from transaction 1 are
        // home in both rounds.
        EXPECT_EQ(Blocks(ours, kC, 1),
                  damaged ? original.substr(2 * 4096, 4096) : data.substr(0, 4096));
        EXPECT_FALSE(NeedsRecoveryOnDisk(ours));
        EXPECT_TRUE(FsckClean(ours, &out)) << out;
    }
}
#endif

TEST_F(JournalReplay, CutAnywhereThenMountAgainGivesTheSameBlocks) {
    const std::string image = MakeLog("ext4", "jo -c");
    ASSERT_FALSE(image.empty());
    const std::string reference = m_tmp / "ref.img";
    ASSERT_EQ(Sh("cp --sparse=always " + Quote(image) + " " + Quote(reference)), 0);
    ImageHost* unused = nullptr;
    ASSERT_EQ(Replay(reference, -1, &unused), api::kOk);
    // The blocks an uninterrupted replay leaves; each cut run must come to the same after its
    // second mount.
    const std::string expected = Blocks(reference, kA, 4);
    int total = 0;
    {
        ImageHost counting(m_tmp / "fs.img");
        ASSERT_TRUE(counting.ok());
        // Count the writes of an uncut replay on a scratch copy.
        const std::string scratch = m_tmp / "scratch.img";
        ASSERT_EQ(Sh("cp --sparse=always " + Quote(image) + " " + Quote(scratch)), 0);
        ImageHost host(scratch);
        CJournal journal;
        ASSERT_EQ(J::ReplayJournalAtMount(&journal, &host, true), api::kOk);
        // All writes of a full replay: blocks sent home, the journal superblock and the recovery
        // flag.
        total = host.writes;
    }
    ASSERT_GT(total, 3);
    // Both ends are included: 0 lets nothing through, and total lets the whole replay through.
    for (int k = 0; k <= total; ++k) {
        SCOPED_TRACE("cut after write " + std::to_string(k));
        const std::string cut = m_tmp / "cut.img";
        ASSERT_EQ(Sh("cp --sparse=always " + Quote(image) + " " + Quote(cut)), 0);
        const Result first = Replay(cut, k);
        // Any cut before the last write has to be reported, so this also fails when a replay
        // passes over a write error.
        EXPECT_EQ(first == api::kOk, k >= total);
        // The second replay has no cut and must work from whatever the first one left. That holds
        // only if the log stays valid until all its blocks are home; emptying it earlier would
        // lose the rest.
        ASSERT_EQ(Replay(cut), api::kOk);
        EXPECT_EQ(Blocks(cut, kA, 4), expected);
        EXPECT_FALSE(NeedsRecoveryOnDisk(cut));
        std::string out;
        EXPECT_TRUE(FsckClean(cut, &out)) << out;
    }
}

TEST_F(JournalReplay, NeedsRecoveryWithEmptyLogOnlyClearsTheFlag) {
    const std::string image = MakeImage(m_tmp, "fs.img", "ext4");
    ASSERT_FALSE(image.empty());
    // Sets only the flag in the file system's superblock; the log itself stays empty, so the two
    // disagree.
    ASSERT_TRUE(Debugfs(m_tmp, image, "feature needs_recovery\n"));
    ASSERT_TRUE(NeedsRecoveryOnDisk(image));
    ImageHost host(image);
    ASSERT_TRUE(host.ok());
    CJournal journal;
    unsigned long flags = 0;
    ASSERT_EQ(journal.Init(&host, &flags), api::kOk);
    // Init succeeds, as there is nothing to replay, and its flags name the two writes still owed:
    // clearing the recovery flag and writing the journal superblock. The replay call below carries
    // them out.
    EXPECT_EQ(flags, CJournal::kClearRecoveryFlag | CJournal::kWriteJournalSuper);
    EXPECT_EQ(journal.Super().s_sequence, 3u);
    EXPECT_EQ(J::ReplayJournalAtMount(&journal, &host, true), api::kOk);
    // Those two writes do not go through WriteFsBlock, so an empty list means that no block was
    // sent home.
    EXPECT_TRUE(host.fsWrites.empty());
    EXPECT_FALSE(NeedsRecoveryOnDisk(image));
    std::string out;
    EXPECT_TRUE(FsckClean(image, &out)) << out;
}

TEST_F(JournalReplay, PendingLogIsLeftAloneWithoutReplay) {
    const std::string image = MakeLog("ext4", "jo -c");
    ASSERT_FALSE(image.empty());
    const std::string before = ReadFile(image);
    ImageHost host(image);
    CJournal journal;
    // With replay not allowed, a pending log is an answer and not something to empty.
    EXPECT_EQ(J::ReplayJournalAtMount(&journal, &host, false), api::kErrJournalNotEmpty);
    EXPECT_FALSE(journal.IsReady());
    // The journal keeps refusing with the same code, because a new transaction would be written
    // over the log that still has to be replayed.
    EXPECT_EQ(journal.TransactionBegin(), api::kErrJournalNotEmpty);
    EXPECT_EQ(host.writes, 0);
    EXPECT_EQ(ReadFile(image), before);
}

// ---- Crafted journals ----

// Edits the journal superblock (disk order) and keeps its checksum right.
void EditJournalSuper(const std::string& image, const std::function<void(uint8_t*)>& edit) {
    ImageHost host(image);
    ASSERT_TRUE(host.ok());
    uint8_t sb[1024];
    uint32_t done = 0;
    ASSERT_EQ(host.ReadJournal(0, sb, 1024, &done), api::kOk);
    edit(sb);
    // Tests the feature word at byte 40 after the edit. Either of the two bits means that the
    // superblock carries a checksum, at byte 252. Renewing it lets an edited field reach the check
    // that is meant for it instead of failing at the checksum.
    if (Be32(sb + 40) & 0x18) {
        PutBe32(sb + 252, J::jbd2_superblock_csum(sb));
    }
    ASSERT_EQ(host.WriteJournal(0, sb, 1024), api::kOk);
}

void EditJournalSuperStart(const std::string& image, uint32_t start) {
    // Byte 28 holds the journal block where the log starts; 0 means that it is empty.
    EditJournalSuper(image, [start](uint8_t* sb) { PutBe32(sb + 28, start); });
}

// Rewrites log block `pos` with `fill` applied to it, fixing its checksum
// when the journal has v3 checksums.
void EditLogBlock(const std::string& image, uint64_t pos,
                  const std::function<void(uint8_t*)>& fill) {
    ImageHost host(image);
    ASSERT_TRUE(host.ok());
    uint8_t block[4096];
    uint32_t done = 0;
    ASSERT_EQ(host.ReadJournal(pos * 4096, block, 4096, &done), api::kOk);
    // The block goes back just as fill leaves it, so a fill whose block must pass a checksum has
    // to write that itself, after its other changes.
    fill(block);
    ASSERT_EQ(host.WriteJournal(pos * 4096, block, 4096), api::kOk);
}

// The diagnostic dump walks the whole journal, and failures carry the
// journal's source tag.
TEST_F(JournalReplay, DumpAndErrorsGoToTheLog) {
    const std::string image = MakeLog("ext4", "jo -c");
    ASSERT_FALSE(image.empty());
    testing_services::EngineServices svc(false);
    ImageHost host(image);
    ASSERT_TRUE(host.ok());
    host.log = svc.log;
    {
        CJournal journal;
        unsigned long flags = 0;
        // The log is pending, so Init answers with this code, but it has read enough for the dump
        // to walk the journal. The dump only reads, which the write count below confirms.
        ASSERT_EQ(journal.Init(&host, &flags), api::kErrJournalNotEmpty);
        journal.PrintJournalMetadata();
        EXPECT_TRUE(svc.Logged("Journal super block:"));
        EXPECT_TRUE(svc.Logged("Block type:     descriptor"));
        EXPECT_TRUE(svc.Logged("Block type:     revocation"));
        EXPECT_TRUE(svc.Logged("block 0x0, addr 0x3a98"));  // 15000 revoked
        EXPECT_EQ(host.writes, 0);
    }
    // Byte 12 is the journal's block size; 1024 no longer agrees with the 4096 of the volume and
    // gives the error looked for below.
    EditJournalSuper(image, [](uint8_t* sb) { PutBe32(sb + 12, 1024); });
    ImageHost bad(image);
    bad.log = svc.log;
    CJournal journal;
    EXPECT_EQ(J::ReplayJournalAtMount(&journal, &bad, true), api::kErrInconsistent);
    EXPECT_TRUE(svc.Logged("voz/vozd/src/extfs2/extjournal"));
    EXPECT_TRUE(svc.Logged("File system block size and journal block size are not equal!"));
}

TEST_F(JournalReplay, CraftedJournalsAreRefusedWithoutWriting) {
    struct Case {
        const char* what;
        std::function<void(const std::string&)> craft;
        Result expected;
    };
    const Case cases[] = {
        {"bad superblock magic",
         [](const std::string& img) { EditJournalSuper(img, [](uint8_t* sb) { sb[0] ^= 1; }); },
         api::kErrInconsistent},
        {"bad superblock checksum",
         [](const std::string& img) {
             // Written without EditJournalSuper, so that the checksum no longer fits the changed
             // byte.
             ImageHost host(img);
             uint8_t sb[1024];
             uint32_t done = 0;
             ASSERT_EQ(host.ReadJournal(0, sb, 1024, &done), api::kOk);
             sb[100] ^= 1;
             ASSERT_EQ(host.WriteJournal(0, sb, 1024), api::kOk);
         },
         api::kErrInconsistent},
        {"unknown superblock type",
         [](const std::string& img) { EditJournalSuper(img, [](uint8_t* sb) { sb[7] = 9; }); },
         api::kErrInconsistent},
        {"v2 and v3 checksums together",
         [](const std::string& img) { EditJournalSuper(img, [](uint8_t* sb) { sb[43] |= 0x18; }); },
         api::kErrInconsistent},
        {"block size differs",
         [](const std::string& img) {
             EditJournalSuper(img, [](uint8_t* sb) { PutBe32(sb + 12, 1024); });
         },
         api::kErrInconsistent},
        {"log shorter than 1024 blocks",
         [](const std::string& img) {
             // 1000 is just under the smallest log length that is accepted, 1024 blocks.
             EditJournalSuper(img, [](uint8_t* sb) { PutBe32(sb + 16, 1000); });
         },
         api::kErrInconsistent},
        {"log longer than the inode",
         [](const std::string& img) {
             // The journal inode has 1024 blocks, so a length of 5000 would lead reads past its
             // end.
             EditJournalSuper(img, [](uint8_t* sb) { PutBe32(sb + 16, 5000); });
         },
         api::kErrInconsistent},
        {"start outside the log",
         [](const std::string& img) {
             // 4000 lies outside a ring of 1024 blocks.
             EditJournalSuper(img, [](uint8_t* sb) { PutBe32(sb + 28, 4000); });
         },
         api::kErrInconsistent},
        {"log begins with a commit block",
         [](const std::string& img) {
             // Block 6 is the commit block of the first transaction in the log that MakeLog
             // writes. A log has to begin with something other than the end of a transaction.
             EditJournalSuper(img, [](uint8_t* sb) { PutBe32(sb + 28, 6); });
         },
         api::kErrInconsistent},
        {"committed tag past the device",
         [](const std::string& img) {
             ImageHost host(img);
             uint8_t sb[1024];
             uint32_t done = 0;
             ASSERT_EQ(host.ReadJournal(0, sb, 1024, &done), api::kOk);
             // The checksum seed comes from the journal's UUID at byte 48, so the superblock is
             // read first.
             const uint32_t seed = J::JournalCsumSeed(sb + 48);
             EditLogBlock(img, 1, [seed](uint8_t* b) {
                 // The first tag follows the 12-byte record header. The volume has 16384 blocks,
                 // far fewer than this number.
                 PutBe32(b + 12, 0x7FFFFFF0);  // the first tag's block number
                 // The tail checksum is the last four bytes of the block. It is renewed after the
                 // tag is changed, so the descriptor passes its checksum and the block number is
                 // the thing left to refuse.
                 PutBe32(b + 4092, J::JournalTailCsum(seed, b, 4096));
             });
         },
         api::kErrInconsistent},
        {"unknown incompatible journal feature",
         [](const std::string& img) { EditJournalSuper(img, [](uint8_t* sb) { sb[43] |= 0x20; }); },
         api::kErrNotSupported},
        {"external journal device",
         [](const std::string& img) {
             // This case edits the file system's superblock, not the journal's. A device number
             // other than zero at 0xE4 says that the journal is on another device, and the
             // checksum at 0x3FC is renewed so that the superblock is otherwise valid.
             const int fd = ::open(img.c_str(), O_RDWR);
             uint8_t sb[1024];
             ASSERT_EQ(::pread(fd, sb, 1024, 1024), 1024);
             PutLe32(sb + 0xE4, 0x0801);
             PutLe32(sb + 0x3FC, VOZD::crc32c(0xFFFFFFFF, sb, 0x3FC));
             ASSERT_EQ(::pwrite(fd, sb, 1024, 1024), 1024);
             ::close(fd);
         },
         api::kErrNotSupported},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string image = MakeLog("ext4", "jo -c");
        ASSERT_FALSE(image.empty());
        c.craft(image);
        // Read after the damage is done, so the comparison shows only what the replay changed.
        const std::string before = ReadFile(image);
        ImageHost host(image);
        ASSERT_TRUE(host.ok());
        CJournal journal;
        EXPECT_EQ(J::ReplayJournalAtMount(&journal, &host, true), c.expected);
        // The write count and the comparison of the image go together: an attempt that wrote the
        // same bytes would show only in the count.
        EXPECT_EQ(host.writes, 0);
        EXPECT_TRUE(ReadFile(image) == before);
    }
}

// A log whose transactions run all the way round the ring: the walk ends
// where it began instead of going round again.
TEST_F(JournalReplay, LogFillingTheWholeRingEnds) {
    const std::string image = MakeImage(m_tmp, "fs.img", "ext4");
    ASSERT_FALSE(image.empty());
    ASSERT_TRUE(Debugfs(m_tmp, image, "feature needs_recovery\n"));
    ImageHost host(image);
    ASSERT_TRUE(host.ok());
    // Plain journal: descriptor of one tag for block kA, its copy, commit;
    // three blocks per transaction, sequence rising, over all 1023 blocks.
    uint8_t block[4096];
    // Positions 1, 4, 7 up to 1021 make 341 transactions of three blocks, which fill positions 1
    // to 1023 exactly; position 0 is the journal superblock. seq ends at 342, so the last one used
    // is 341.
    uint32_t seq = 1;
    for (uint64_t pos = 1; pos + 2 < 1024; pos += 3, ++seq) {
        std::memset(block, 0, sizeof block);
        PutBe32(block, J::kJbdMagic);
        PutBe32(block + 4, J::kJbdDescriptor);
        PutBe32(block + 8, seq);
        PutBe32(block + 12, uint32_t(kA));
        // The low byte of the flags in the plain 8-byte tag that starts at 12. As the flag for a
        // shared UUID is not set, 16 bytes of UUID follow the tag, here zeros.
        block[19] = J::kJbdTagLast;
        ASSERT_EQ(host.WriteJournal(pos * 4096, block, 4096), api::kOk);
        // The copy is filled with the low byte of the sequence, so the block shows in the end
        // which transaction was written last: for 341 that is 85.
        std::memset(block, int(seq), sizeof block);
        ASSERT_EQ(host.WriteJournal((pos + 1) * 4096, block, 4096), api::kOk);
        std::memset(block, 0, sizeof block);
        PutBe32(block, J::kJbdMagic);
        PutBe32(block + 4, J::kJbdCommit);
        PutBe32(block + 8, seq);
        ASSERT_EQ(host.WriteJournal((pos + 2) * 4096, block, 4096), api::kOk);
    }
    EditJournalSuper(image, [](uint8_t* sb) {
        // Byte 24 is the sequence expected at the start and byte 28 the position of the start.
        // Both are 1, to fit the first descriptor.
        PutBe32(sb + 24, 1);
        PutBe32(sb + 28, 1);
    });
    ImageHost again(image);
    CJournal journal;
    ASSERT_EQ(J::ReplayJournalAtMount(&journal, &again, true), api::kOk);
    const uint32_t last = seq - 1;
    // One write home for each transaction, 341 in all. A walk that went round again would give
    // more.
    EXPECT_EQ(again.fsWrites.size(), size_t(last));
    EXPECT_EQ(uint8_t(Blocks(image, kA, 1)[0]), uint8_t(last));
    EXPECT_EQ(journal.Super().s_sequence, last + 2);
}

// A torn last transaction neither writes nor revokes, and the sequence
// afterwards is past everything the log held, never below where it was.
TEST_F(JournalReplay, TornTransactionWritesAndRevokesNothing) {
    const std::string image = MakeImage(m_tmp, "fs.img", "ext4");
    ASSERT_FALSE(image.empty());
    // Raise the sequence first: two transactions, replayed by e2fsck.
    ASSERT_TRUE(Debugfs(
        m_tmp, image,
        "jo -c\njw -b 15003 " + m_tmp / "e.bin" + "\njw -b 15003 " + m_tmp / "e.bin" + "\njc\n"));
    std::string out;
    // e2fsck replays the two transactions and empties the log, so what follows starts from a
    // sequence higher than that of a fresh journal.
    Sh("e2fsck -fy " + Quote(image) + " 2>&1", &out);
    const uint32_t start = std::stoul(JournalField(image, "Journal sequence"), nullptr, 16);
    ASSERT_GT(start, 2u);
    // Then one committed transaction logging A and B, and a torn one that
    // revokes A and rewrites B.
    ASSERT_TRUE(Debugfs(m_tmp, image,
                        "jo -c\njw -b 15000,15001 " + m_tmp / "d.bin" +
                            "\njw -r 15000 -b 15001 -c " + m_tmp / "e.bin" + "\njc\n"));
    ExpectSameAsFsck(image);
    const std::string ours = m_tmp / "ours.img";
    const std::string data = ReadFile(m_tmp / "d.bin");
    // A keeps its logged data although the torn transaction revokes it, and B keeps the first
    // rewrite.
    EXPECT_TRUE(Blocks(ours, kA, 2) == data.substr(0, 2 * 4096));
    const uint32_t after = std::stoul(JournalField(ours, "Journal sequence"), nullptr, 16);
    // The committed transaction takes one number and the torn one the next, so the first free
    // number is at least two higher than before.
    EXPECT_GE(after, start + 2);
}

// With nothing committed, nothing is written and the sequence still rises.
TEST_F(JournalReplay, OnlyATornTransaction) {
    const std::string image = MakeImage(m_tmp, "fs.img", "ext4");
    ASSERT_FALSE(image.empty());
    // debugfs leaves a log of only a torn transaction empty: point at it.
    ASSERT_TRUE(
        Debugfs(m_tmp, image,
                "jo -c\njw -b 15000 -c " + m_tmp / "d.bin" + "\njc\nfeature needs_recovery\n"));
    EditJournalSuperStart(image, 1);
    ASSERT_TRUE(NeedsRecoveryOnDisk(image));
    const uint32_t start = std::stoul(JournalField(image, "Journal sequence"), nullptr, 16);
    ImageHost host(image);
    ASSERT_TRUE(host.ok());
    CJournal journal;
    ASSERT_EQ(J::ReplayJournalAtMount(&journal, &host, true), api::kOk);
    // The log does hold a copy of A, but without a commit block it must not be sent home.
    EXPECT_TRUE(host.fsWrites.empty());
    EXPECT_FALSE(NeedsRecoveryOnDisk(image));
    EXPECT_GT(journal.Super().s_sequence, start);
    std::string out;
    EXPECT_TRUE(FsckClean(image, &out)) << out;
}

TEST_F(JournalReplay, OneKilobyteBlocks) {
    // The superblock shares no block with the descriptors here, and the
    // first data block is 1.
    const std::string image = MakeLog("ext4", "jo -c", 1024);
    ASSERT_FALSE(image.empty());
    const std::string before = Blocks(image, kA, 4, 1024);
    ExpectSameAsFsck(image, 1024);
    const std::string ours = m_tmp / "ours.img";
    EXPECT_EQ(Blocks(ours, kA, 1, 1024), before.substr(0, 1024));
    // B gets the second KiB of the file. Reading it at 4 KiB offsets, as the other tests do, would
    // give another block.
    EXPECT_EQ(Blocks(ours, kB, 1, 1024), ReadFile(m_tmp / "d.bin").substr(1024, 1024));
}

// The same log moved so that it starts four blocks before the end of the
// ring: the first descriptor's copies continue at the ring's start.
TEST_F(JournalReplay, LogWrappingRoundTheEnd) {
    const std::string image = MakeLog("ext4", "jo -c");
    ASSERT_FALSE(image.empty());
    {
        ImageHost host(image);
        ASSERT_TRUE(host.ok());
        std::vector<std::string> log;
        std::string block(4096, '\0');
        uint32_t done = 0;
        // The four transactions of MakeLog take 6 + 2 + 3 + 2 = 13 journal blocks.
        for (uint64_t pos = 1; pos <= 13; ++pos) {
            ASSERT_EQ(host.ReadJournal(pos * 4096, block.data(), 4096, &done), api::kOk);
            log.push_back(block);
        }
        const std::string zero(4096, '\0');
        // The old places are cleared before the log is written back, since part of the ring is
        // used again and leftovers there could be read as records.
        for (uint64_t pos = 1; pos <= 13; ++pos) {
            ASSERT_EQ(host.WriteJournal(pos * 4096, zero.data(), 4096), api::kOk);
        }
        for (uint64_t i = 0; i < log.size(); ++i) {
            // Position 0 is the superblock, so the ring has 1023 places and 1024 becomes 1. The
            // descriptor and the copies of A, B and C go to 1020 to 1023, the copy of D to 1, and
            // the last of the 13 blocks to 9.
            uint64_t pos = 1020 + i;
            if (pos >= 1024) {
                pos -= 1023;
            }
            ASSERT_EQ(host.WriteJournal(pos * 4096, log[i].data(), 4096), api::kOk);
        }
    }
    EditJournalSuperStart(image, 1020);
    std::string dump;
    Sh("debugfs -R \"logdump -a\" " + Quote(image) + " 2>&1", &dump);
    // Asks debugfs to confirm that D's copy is the first one after the turn, so the setup is right
    // before the replay is judged.
    ASSERT_NE(dump.find("FS block 15003 logged at journal block 1 "), std::string::npos) << dump;
    ExpectSameAsFsck(image);
    EXPECT_EQ(Blocks(m_tmp / "ours.img", kD, 1), ReadFile(m_tmp / "d.bin").substr(3 * 4096, 4096));
}

// Damage anywhere in a log: the replay answers, never crashes, and a
// refusal writes nothing.
TEST_F(JournalReplay, RandomDamageNeverCrashes) {
    for (const char* open : {"jo", "jo -c"}) {
        SCOPED_TRACE(open);
        const std::string image = MakeLog("ext4", open);
        ASSERT_FALSE(image.empty());
        // What a replay can change: the superblock's block and the log.
        std::string head(8192, '\0');
        std::vector<std::string> log(14, std::string(4096, '\0'));
        {
            const int fd = ::open(image.c_str(), O_RDONLY);
            ASSERT_EQ(::pread(fd, head.data(), head.size(), 0), ssize_t(head.size()));
            ::close(fd);
            ImageHost host(image);
            uint32_t done = 0;
            for (uint64_t pos = 0; pos < log.size(); ++pos) {
                ASSERT_EQ(host.ReadJournal(pos * 4096, log[pos].data(), 4096, &done), api::kOk);
            }
        }
        // A fixed start value makes the rounds the same on each run, so a failure can be repeated.
        uint32_t x = 12345;
        int replayed = 0, refused = 0;
        for (int round = 0; round < 150; ++round) {
            {
                const int fd = ::open(image.c_str(), O_WRONLY);
                // Put back before the host is opened, because the host reads the superblock when
                // it is constructed and an earlier replay may have changed the recovery flag.
                ASSERT_EQ(::pwrite(fd, head.data(), head.size(), 0), ssize_t(head.size()));
                ::close(fd);
                ImageHost host(image);
                ASSERT_TRUE(host.ok());
                for (uint64_t pos = 0; pos < log.size(); ++pos) {
                    ASSERT_EQ(host.WriteJournal(pos * 4096, log[pos].data(), 4096), api::kOk);
                }
                for (int flips = 0; flips < 3; ++flips) {
                    x = x * 1103515245u + 12345u;
                    // The live part of the log and the journal superblock,
                    // where damage matters.
                    const uint64_t pos = (x >> 8) % log.size();
                    x = x * 1103515245u + 12345u;
                    // In the journal superblock the bit may fall anywhere in its 1024 bytes. In
                    // the log blocks it falls in the first 64, where the record header and the
                    // first tags or entries are.
                    const uint32_t offset = (x >> 4) % (pos == 0 ? 1024 : 64);
                    uint8_t b[4096];
                    uint32_t done = 0;
                    ASSERT_EQ(host.ReadJournal(pos * 4096, b, 4096, &done), api::kOk);
                    b[offset] ^= uint8_t(1u << ((x >> 20) % 8));
                    ASSERT_EQ(host.WriteJournal(pos * 4096, b, 4096), api::kOk);
                }
            }
            ImageHost host(image);
            CJournal journal;
            const Result r = J::ReplayJournalAtMount(&journal, &host, true);
            // These are the answers a damaged log may give; another code means that some failure
            // came out in a form callers do not expect.
            const bool known = r == api::kOk || r == api::kErrInconsistent ||
                               r == api::kErrNotSupported || r == api::kErrRestartAreaSmall;
            EXPECT_TRUE(known) << std::hex << r;
            if (r != api::kOk) {
                // A refusal must come before the first write, or the volume would be left partly
                // replayed.
                EXPECT_EQ(host.writes, 0);
                ++refused;
            } else {
                ++replayed;
            }
        }
        // Both answers came up, so the damage reached what the checks read.
        EXPECT_GT(replayed, 0);
        EXPECT_GT(refused, 0);
    }
}

// ---- Replay inside the driver's mount ----

// A log that turns volume A into volume B: B is A after debugfs wrote two
// files and a folder; every block that differs is logged, with B's
// contents, into A's journal. Mounting A then replays it. B's superblock
// lacks the needs-recovery flag, so a replay that wrote it as logged and
// was then cut would leave a volume that forgot the rest of its log.
class JournalAtMount : public JournalReplay {
protected:
    void SetUp() override {
        JournalReplay::SetUp();
        // A fatal failure or a skip in the base class only returns from its own SetUp, so it has
        // to be looked for here before the work goes on.
        if (HasFatalFailure() || IsSkipped()) {
            return;
        }
        m_a = MakeImage(m_tmp, "a.img", "ext4");
        ASSERT_FALSE(m_a.empty());
        m_b = m_tmp / "b.img";
        // Both volumes start out identical, UUID and layout included, so the blocks that differ
        // later are just those that debugfs changes.
        ASSERT_EQ(Sh("cp --sparse=always " + Quote(m_a) + " " + Quote(m_b)), 0);
        ASSERT_TRUE(WriteFile(m_tmp / "f1", Pattern(40000, 21)));
        ASSERT_TRUE(WriteFile(m_tmp / "f2", Pattern(5000, 22)));
        ASSERT_TRUE(
            Debugfs(m_tmp, m_b,
                    "write " + m_tmp / "f1" + " f1\nmkdir d\nwrite " + m_tmp / "f2" + " d/f2\n"));
        const std::string before = ReadFile(m_a), after = ReadFile(m_b);
        ASSERT_EQ(before.size(), after.size());
        std::string list, data;
        for (uint64_t blk = 0; blk * 4096 < before.size(); ++blk) {
            if (before.compare(blk * 4096, 4096, after, blk * 4096, 4096) != 0) {
                m_changed.push_back(blk);
                // The numbers and the contents are collected in the same order, since debugfs
                // pairs the first number with the first block of the file and so on.
                list += (list.empty() ? "" : ",") + std::to_string(blk);
                data += after.substr(blk * 4096, 4096);
            }
        }
        ASSERT_GT(m_changed.size(), 5u);
        ASSERT_TRUE(WriteFile(m_tmp / "logged.bin", data));
        ASSERT_TRUE(
            Debugfs(m_tmp, m_a, "jo -c\njw -b " + list + " " + m_tmp / "logged.bin" + "\njc\n"));
        ASSERT_TRUE(NeedsRecoveryOnDisk(m_a));
    }

    // The logged blocks but the superblock's, which the mount itself
    // changes (state, times, the recovery flag).
    std::string LoggedBlocks(const std::string& image) {
        const std::string all = ReadFile(image);
        std::string out;
        for (const uint64_t blk : m_changed) {
            // Block 0 holds 1024 bytes before the superblock and then the superblock up to byte
            // 2048. Only the 2048 bytes after it are compared.
            out += blk == 0 ? all.substr(2048, 2048) : all.substr(blk * 4096, 4096);
        }
        return out;
    }
    void ExpectReplayed(const std::string& image) {
        EXPECT_TRUE(LoggedBlocks(image) == LoggedBlocks(m_b));
        EXPECT_FALSE(NeedsRecoveryOnDisk(image));
        std::string out;
        EXPECT_TRUE(FsckClean(image, &out)) << out;
        // Reads the file through its folder with debugfs, so names, inodes and mapping all have to
        // be in place, not only the logged blocks.
        plat::testing::RunShellStdout("debugfs -R 'cat /d/f2' " + Quote(image), &out);
        EXPECT_TRUE(out == Pattern(5000, 22)) << out.size();
    }

    std::string m_a, m_b;
    std::vector<uint64_t> m_changed;
};

TEST_F(JournalAtMount, MountReplaysLikeFsck) {
    const std::string theirs = m_tmp / "theirs.img";
    ASSERT_EQ(Sh("cp --sparse=always " + Quote(m_a) + " " + Quote(theirs)), 0);
    std::string out;
    Sh("e2fsck -fy " + Quote(theirs) + " 2>&1", &out);
    // Checks the crafted log against e2fsck first; if this fails, the log is at fault and not the
    // mount.
    EXPECT_TRUE(LoggedBlocks(theirs) == LoggedBlocks(m_b)) << out;
    {
        ext_test::Mounted m(m_a, false, true);
        ASSERT_EQ(m.rc, api::kOk) << m.svc.Lines();
        EXPECT_FALSE(m.super->IsReadOnly(0));
        // The flag must be gone from the mounted superblock too. A copy read before the replay
        // would still have it and could bring it back when it is written.
        EXPECT_FALSE(m.super->HasIncompat(0x4));
        EXPECT_TRUE(m.super->GetFreeBlocksCount() < 16384);
    }
    ExpectReplayed(m_a);
}

// A damaged log refuses the mount with the journal's code, names where it
// failed, and leaves the volume as it was.
TEST_F(JournalAtMount, DamagedLogRefusesTheMountUntouched) {
    struct Case {
        const char* what;
        std::function<void()> craft;
    };
    const Case cases[] = {
        {"journal superblock magic",
         [&] { EditJournalSuper(m_a, [](uint8_t* sb) { sb[1] ^= 1; }); }},
    };
    const std::string pristine = ReadFile(m_a);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from the same image, so the damage of one does not carry over to the
        // next.
        ASSERT_TRUE(WriteFile(m_a, pristine));
        c.craft();
        const std::string before = ReadFile(m_a);
        {
            ext_test::Mounted m(m_a, false, true);
            EXPECT_EQ(m.rc, api::kErrInconsistent);
            EXPECT_TRUE(m.svc.Logged("voz/vozd/src/extfs2/extjournal")) << m.svc.Lines();
        }
        // Compared after the mount object is gone, so writes made while closing would show as
        // well.
        EXPECT_TRUE(ReadFile(m_a) == before);
    }
}

// A log whose start holds no log block has nothing committed after it: as
// e2fsck reads it, the mount replays nothing and empties the log.
TEST_F(JournalAtMount, StartWithoutALogBlockIsAnEmptyLog) {
    // Position 700 lies well behind the short log. This differs from a start on a commit block,
    // which the crafted cases expect to be refused: here there is no record at all.
    EditJournalSuperStart(m_a, 700);
    {
        ext_test::Mounted m(m_a, false, true);
        ASSERT_EQ(m.rc, api::kOk) << m.svc.Lines();
    }
    std::string out;
    EXPECT_FALSE(NeedsRecoveryOnDisk(m_a));
    EXPECT_EQ(JournalField(m_a, "Journal start"), "0");
    EXPECT_TRUE(FsckClean(m_a, &out)) << out;
}

TEST_F(JournalAtMount, CutDuringTheMountThenMountAgain) {
    const std::string pristine = m_tmp / "pristine.img";
    ASSERT_EQ(Sh("cp --sparse=always " + Quote(m_a) + " " + Quote(pristine)), 0);
    int64_t total = 0;
    {
        ext_test::Mounted m(m_a, false, true);
        ASSERT_EQ(m.rc, api::kOk) << m.svc.Lines();
        // Closed before the count is read, so the writes made at the close are included and the
        // loop below cuts there too.
        m.Close();
        total = m.cut.writes;
    }
    // At least one write for each logged block is expected, and more for the superblocks.
    ASSERT_GT(total, int64_t(m_changed.size()));
    for (int64_t k = 0; k < total; ++k) {
        SCOPED_TRACE("cut after write " + std::to_string(k));
        ASSERT_EQ(Sh("cp --sparse=always " + Quote(pristine) + " " + Quote(m_a)), 0);
        { ext_test::Mounted m(m_a, false, true, 133000000000000000, k); }
        {
            ext_test::Mounted m(m_a, false, true);
            // The result of the cut mount is not looked at, since it depends on where the cut
            // fell. This one runs without a cut and must succeed each time.
            ASSERT_EQ(m.rc, api::kOk) << m.svc.Lines();
        }
        ExpectReplayed(m_a);
    }
}

// ---- The transaction writer ----

class JournalWriter : public JournalReplay {
protected:
    // A fresh volume whose journal is ready for transactions; `open` is
    // the debugfs command that sets the journal's format first.
    void Open(const std::string& type, const std::string& open, uint32_t bs = 4096) {
        m_image = MakeImage(m_tmp, "fs.img", type, bs);
        ASSERT_FALSE(m_image.empty());
        // Without a command the journal keeps the format that mke2fs gave it. Opening and closing
        // it in debugfs sets the checksum features but logs nothing.
        if (!open.empty()) {
            ASSERT_TRUE(Debugfs(m_tmp, m_image, open + "\njc\n"));
        }
        m_original = Blocks(m_image, kA, 4);
        m_host = std::make_unique<ImageHost>(m_image);
        ASSERT_TRUE(m_host->ok());
        // Replaying an empty log is also what makes the journal ready to write. A test may call
        // Open again: the same journal object is then set up against the new host.
        ASSERT_EQ(J::ReplayJournalAtMount(&m_journal, m_host.get(), true), api::kOk);
        ASSERT_TRUE(m_journal.IsReady());
    }
    // The pattern is 4096 bytes long even for 1 KiB blocks; there only its first 1024 bytes are
    // expected on the volume.
    std::string Image(uint32_t seed) const { return Pattern(4096, seed); }
    Result Log(uint64_t block, const std::string& data) {
        return m_journal.AddBlock(block, data.data());
    }
    // e2fsck -fy on a copy; the blocks A..D it leaves.
    std::string FsckReplay(std::string* out) {
        // Works on a copy while the journal object still has the image open. To e2fsck the copy
        // looks like a volume that lost power at this point.
        const std::string copy = m_tmp / "theirs.img";
        Sh("cp --sparse=always " + Quote(m_image) + " " + Quote(copy));
        Sh("e2fsck -fy " + Quote(copy) + " 2>&1", out);
        return Blocks(copy, kA, 4);
    }
    // Our replay on a copy.
    std::string OurReplay() {
        const std::string copy = m_tmp / "ours.img";
        Sh("cp --sparse=always " + Quote(m_image) + " " + Quote(copy));
        EXPECT_EQ(Replay(copy), api::kOk);
        std::string out;
        EXPECT_TRUE(FsckClean(copy, &out)) << out;
        return Blocks(copy, kA, 4);
    }

    std::string m_image, m_original;
    // Declared before the journal, so it outlives the journal object that works through it.
    std::unique_ptr<ImageHost> m_host;
    CJournal m_journal;
};

TEST_F(JournalWriter, TransactionsParseAndReplayInFsck) {
    for (const char* open : {"", "jo -c", "jo -c -v 2"}) {
        SCOPED_TRACE(*open ? open : "plain journal");
        Open("ext4", open);
        std::string magic = Image(2);
        // Makes B's data begin with the journal magic, so the writer has to escape it and mark the
        // tag.
        PutBe32(reinterpret_cast<uint8_t*>(magic.data()), J::kJbdMagic);
        ASSERT_EQ(m_journal.TransactionBegin(), api::kOk);
        ASSERT_EQ(Log(kA, Image(1)), api::kOk);
        ASSERT_EQ(Log(kB, magic), api::kOk);
        ASSERT_EQ(Log(kA, Image(3)), api::kOk);  // replaces the copy
        ASSERT_EQ(m_journal.DiscardBlock(kD), api::kOk);
        ASSERT_EQ(m_journal.DiscardBlock(kD), api::kOk);
        std::string got(4096, '\0');
        bool found = false;
        // The open transaction answers with its newest copy of a block, here the second one logged
        // for A.
        ASSERT_EQ(m_journal.GetBlock(kA, got.data(), &found), api::kOk);
        EXPECT_TRUE(found);
        EXPECT_EQ(got, Image(3));
        // A block that is not in the transaction is no error: the call succeeds and found is
        // false.
        ASSERT_EQ(m_journal.GetBlock(kC, got.data(), &found), api::kOk);
        EXPECT_FALSE(found);
        ASSERT_EQ(m_journal.TransactionEnd(), api::kOk);
        ASSERT_EQ(m_journal.TransactionBegin(), api::kOk);
        ASSERT_EQ(Log(kC, Image(4)), api::kOk);
        ASSERT_EQ(m_journal.TransactionEnd(), api::kOk);
        // The flag must be on the disk once a transaction is committed, or a mount after a cut
        // would not look at the log.
        EXPECT_TRUE(NeedsRecoveryOnDisk(m_image));
        uint64_t where = 0;
        EXPECT_EQ(m_journal.GetBlockAddress(kC, &where), api::kOk);
        EXPECT_EQ(where, 7u);  // 1 descriptor, 2-3 copies, 4 revocation, 5 commit, 6 descriptor
        // D was only revoked, so there is no copy of it to point to.
        EXPECT_EQ(m_journal.GetBlockAddress(kD, &where), api::kErrNothing);

        std::string dump;
        Sh("debugfs -R \"logdump -a\" " + Quote(m_image) + " 2>&1", &dump);
        EXPECT_NE(dump.find("FS block 15000 logged at journal block 2"), std::string::npos) << dump;
        EXPECT_NE(dump.find("FS block 15001 logged at journal block 3"), std::string::npos);
        // Block 4 is where a second copy of A would have gone. A took one place in the log, and
        // its later data replaced what was there.
        EXPECT_EQ(dump.find("FS block 15000 logged at journal block 4"), std::string::npos);
        // Revoked twice, listed once.
        const size_t revoke = dump.find("Revoke FS block 15003");
        EXPECT_NE(revoke, std::string::npos);
        EXPECT_EQ(dump.find("Revoke FS block 15003", revoke + 1), std::string::npos);
        EXPECT_NE(dump.find("FS block 15002 logged at journal block 7"), std::string::npos);

        // One descriptor: two tags, the first with the UUID, the last flagged
        // and the escaped one marked.
        uint8_t desc[4096];
        uint32_t done = 0;
        // Offset 4096 is journal block 1, the descriptor of the first transaction.
        ASSERT_EQ(m_host->ReadJournal(4096, desc, 4096, &done), api::kOk);
        std::vector<J::JournalTag> tags;
        J::ParseDescriptorTags(desc, 4096, m_journal.Super().s_feature_incompat, &tags);
        ASSERT_EQ(tags.size(), 2u);
        // The first tag must lack this flag, as the UUID follows it; the second has it, and so is
        // only as long as the tag itself.
        EXPECT_EQ(tags[0].flags & J::kJbdTagSameUuid, 0u);
        EXPECT_EQ(tags[1].flags, J::kJbdTagSameUuid | J::kJbdTagLast | J::kJbdTagEscape);

        // The blocks A to D after recovery: A in its second version, B with its magic back, C from
        // the second transaction, and D as it was, since a revocation writes nothing.
        const std::string want = Image(3) + magic + Image(4) + m_original.substr(3 * 4096);
        std::string out;
        EXPECT_EQ(FsckReplay(&out), want) << out;
        EXPECT_EQ(OurReplay(), want);
    }
}

TEST_F(JournalWriter, ManyBlocksSpanSeveralDescriptors) {
    struct Case {
        const char* type;
        const char* open;
        uint32_t bs;
    };
    // 16-byte checksummed tags in 4 KiB blocks; 8-byte plain tags in the
    // 1 KiB blocks of a block-mapped ext3 journal.
    for (const Case& c : {Case{"ext4", "jo -c", 4096}, Case{"ext3", "", 1024}}) {
        SCOPED_TRACE(c.type);
        Open(c.type, c.open, c.bs);
        // Three more blocks than one descriptor has tags for, so a second descriptor is needed and
        // holds only a few.
        const uint32_t n = m_journal.MaxTags() + 3;
        ASSERT_EQ(m_journal.TransactionBegin(), api::kOk);
        for (uint32_t i = 0; i < n; ++i) {
            ASSERT_EQ(Log(14000 + i, Image(100 + i)), api::kOk);
        }
        ASSERT_EQ(m_journal.TransactionEnd(), api::kOk);
        std::string out;
        FsckReplay(&out);
        const std::string theirs = m_tmp / "theirs.img";
        // Every 37th block is compared with its own pattern, and the last one apart, since the
        // steps may miss it. The comparison of ours with theirs below covers all of them.
        for (uint32_t i = 0; i < n; i += 37) {
            EXPECT_TRUE(Blocks(theirs, 14000 + i, 1, c.bs) == Image(100 + i).substr(0, c.bs)) << i;
        }
        EXPECT_TRUE(Blocks(theirs, 14000 + n - 1, 1, c.bs) == Image(100 + n - 1).substr(0, c.bs))
            << out;
        EXPECT_TRUE(OurReplay().size() > 0);
        const std::string ours = m_tmp / "ours.img";
        EXPECT_TRUE(Blocks(ours, 14000, n, c.bs) == Blocks(theirs, 14000, n, c.bs));
    }
}

TEST_F(JournalWriter, BreakEmptiesTheLogAndTheNextTransactionStillReplays) {
    Open("ext4", "");
    // The number that the transaction about to be broken off will have.
    const uint32_t id = m_journal.LastTransactionId() + 1;
    ASSERT_EQ(m_journal.TransactionBegin(), api::kOk);
    // Enough for a full descriptor to reach the log before the break.
    for (uint32_t i = 0; i <= m_journal.MaxTags(); ++i) {
        ASSERT_EQ(Log(14000 + i, Image(7)), api::kOk);
    }
    // Confirms that part of the transaction is in the log already; otherwise breaking it off would
    // have nothing to undo on the disk.
    ASSERT_GT(m_host->writes, 0);
    ASSERT_EQ(m_journal.TransactionBreak(), api::kOk);
    EXPECT_EQ(JournalField(m_image, "Journal start"), "0");
    EXPECT_FALSE(NeedsRecoveryOnDisk(m_image));
    // The number of the broken transaction is used up. Its records may still lie in the ring, and
    // with a higher number expected there they do not count as part of a later log.
    EXPECT_EQ(std::stoul(JournalField(m_image, "Journal sequence"), nullptr, 16), id + 1);
    std::string dump;
    Sh("debugfs -R \"logdump -a\" " + Quote(m_image) + " 2>&1", &dump);
    EXPECT_EQ(dump.find("logged at"), std::string::npos) << dump;

    ASSERT_EQ(m_journal.TransactionBegin(), api::kOk);
    ASSERT_EQ(Log(kA, Image(8)), api::kOk);
    ASSERT_EQ(m_journal.TransactionEnd(), api::kOk);
    std::string out;
    // Only the first block, A, is compared, since the new transaction logs nothing else.
    EXPECT_EQ(FsckReplay(&out).substr(0, 4096), Image(8)) << out;
}

TEST_F(JournalWriter, CallsOutOfOrderAndLimits) {
    Open("ext4", "");
    std::string data = Image(1);
    // Adding, revoking and ending all need an open transaction, and one journal has only one open
    // at a time.
    EXPECT_EQ(m_journal.AddBlock(kA, data.data()), api::kErrInvalid);
    EXPECT_EQ(m_journal.DiscardBlock(kA), api::kErrInvalid);
    EXPECT_EQ(m_journal.TransactionEnd(), api::kErrInvalid);
    ASSERT_EQ(m_journal.TransactionBegin(), api::kOk);
    EXPECT_EQ(m_journal.TransactionBegin(), api::kErrInvalid);
    // Blocks are numbered from 0, so the block count is the first number that is out of range.
    EXPECT_EQ(m_journal.AddBlock(m_host->GetBlockCount(), data.data()), api::kErrNotSupported);
    // Replaying in the middle of a transaction is refused, as both work on the same log.
    EXPECT_EQ(m_journal.PlayJournal(), api::kErrInvalid);
    // Fill the log: the writer refuses before it would overrun it.
    Result r = api::kOk;
    uint32_t logged = 0;
    // logged is raised after the failing call too. If index 900 is refused, the loop ends with
    // 901, so the last block accepted is logged - 2 = 899. The ring has 1023 places, so the limit
    // comes before 2000.
    for (; logged < 2000 && r == api::kOk; ++logged) {
        r = Log(10000 + logged, Image(logged));
    }
    EXPECT_EQ(r, api::kErrJournalTooBig);
    // The refusal must not spoil the transaction: the blocks accepted before it still commit and
    // replay.
    ASSERT_EQ(m_journal.TransactionEnd(), api::kOk);
    std::string out;
    FsckReplay(&out);
    const std::string theirs = m_tmp / "theirs.img";
    EXPECT_EQ(Blocks(theirs, 10000 + logged - 2, 1), Image(logged - 2)) << out;
    // The log is full and nothing has emptied it, so the next transaction is refused when it
    // begins.
    EXPECT_EQ(m_journal.TransactionBegin(), api::kErrJournalTooBig);
}

// A cut anywhere while a transaction is written leaves its blocks all old
// or all new after recovery, and a clean volume.
TEST_F(JournalWriter, CutWhileCommittingIsAllOrNothing) {
    Open("ext4", "jo -c");
    const std::string pristine = m_tmp / "pristine.img";
    ASSERT_EQ(Sh("cp --sparse=always " + Quote(m_image) + " " + Quote(pristine)), 0);
    const std::string want = Image(11) + Image(12) + Image(13) + m_original.substr(3 * 4096);
    // The number of writes is not known beforehand; the loop ends with the first budget that lets
    // the transaction finish.
    for (int k = 0;; ++k) {
        SCOPED_TRACE("cut after write " + std::to_string(k));
        ASSERT_EQ(Sh("cp --sparse=always " + Quote(pristine) + " " + Quote(m_image)), 0);
        ImageHost cut(m_image);
        CJournal j;
        ASSERT_EQ(J::ReplayJournalAtMount(&j, &cut, true), api::kOk);
        // Set only after the journal is ready, so that the budget covers the transaction alone.
        cut.writes = 0;
        cut.writesLeft = k;
        ASSERT_EQ(j.TransactionBegin(), api::kOk);
        // These calls must succeed even with a budget of 0: three blocks do not fill a descriptor,
        // so nothing has to be written before the transaction ends.
        ASSERT_EQ(j.AddBlock(kA, Image(11).data()), api::kOk);
        ASSERT_EQ(j.AddBlock(kB, Image(12).data()), api::kOk);
        ASSERT_EQ(j.AddBlock(kC, Image(13).data()), api::kOk);
        const Result r = j.TransactionEnd();
        const bool finished = r == api::kOk;
        const std::string got = OurReplay();
        // After a reported failure both results are allowed, because the commit block may have
        // reached the log before a later write failed. A mixture of old and new blocks is not.
        EXPECT_TRUE(got == want || got == m_original);
        if (finished) {
            // Once the end is reported as done, only the new blocks will do.
            EXPECT_EQ(got, want);
            std::string out;
            EXPECT_EQ(FsckReplay(&out), want) << out;
            break;
        }
        // Stops a loop that would otherwise go on for good if the transaction never succeeded.
        ASSERT_LT(k, 50);
    }
}

// ---- Record parsing ----

TEST(JournalRecords, TagLayoutsByFeature) {
    struct Case {
        uint32_t incompat;
        uint32_t bytes;
    };
    // A plain tag has 8 bytes: number, checksum and flags. 64-bit numbers add 4 for the upper
    // half, and version 2 checksums add 2. Version 3 tags have 16 bytes either way, as the upper
    // half has its place in them even when it is not used.
    const Case cases[] = {{0, 8},
                          {J::kJbdIncompat64Bit, 12},
                          {J::kJbdIncompatCsumV3, 16},
                          {J::kJbdIncompatCsumV3 | J::kJbdIncompat64Bit, 16},
                          {J::kJbdIncompatCsumV2, 10},
                          {J::kJbdIncompatCsumV2 | J::kJbdIncompat64Bit, 14}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.incompat);
        EXPECT_EQ(J::JournalTagBytes(c.incompat), c.bytes);
        // Three tags: the first with a UUID, the last flagged; a fourth
        // after the last flag is not read.
        std::vector<uint8_t> b(1024, 0);
        uint32_t at = 12;
        const bool v3 = c.incompat & J::kJbdIncompatCsumV3;
        for (uint32_t i = 0; i < 4; ++i) {
            uint8_t* t = b.data() + at;
            PutBe32(t, 100 + i);
            // Only the first tag lacks the shared-UUID flag, and the third is the last. The fourth
            // is filled in just to show that it is not read.
            const uint32_t flags = (i ? J::kJbdTagSameUuid : 0) | (i == 2 ? J::kJbdTagLast : 0);
            if (v3) {
                // Version 3 has 32 bits of flags at byte 4; the other layouts have 16 bits at byte
                // 6.
                PutBe32(t + 4, flags);
            } else {
                t[6] = uint8_t(flags >> 8);
                t[7] = uint8_t(flags);
            }
            if (c.incompat & J::kJbdIncompat64Bit) {
                // In each layout with 64-bit numbers the upper half is at byte 8. The second tag
                // gets 1 there, so its block is 2^32 + 101.
                PutBe32(t + 8, i == 1 ? 1 : 0);
            }
            // The UUID takes 16 bytes after the first tag only. Plain tags thus start at 12, 36,
            // 44 and 52.
            at += c.bytes + (i ? 0 : 16);
        }
        std::vector<J::JournalTag> tags;
        J::ParseDescriptorTags(b.data(), 1024, c.incompat, &tags);
        ASSERT_EQ(tags.size(), 3u);
        EXPECT_EQ(tags[0].block, 100u);
        EXPECT_EQ(tags[1].block,
                  (c.incompat & J::kJbdIncompat64Bit) ? (uint64_t(1) << 32) + 101 : 101u);
        EXPECT_EQ(tags[2].flags & J::kJbdTagLast, J::kJbdTagLast);
    }
}

TEST(JournalRecords, DescriptorWithoutLastFlagStopsAtTheBlockEnd) {
    std::vector<uint8_t> b(1024, 0);
    // Each 8-byte tag has only the shared-UUID flag, so no UUIDs lie between them and none is
    // marked as the last.
    for (uint32_t at = 12; at + 8 <= 1024; at += 8) {
        b[at + 7] = J::kJbdTagSameUuid;
    }
    std::vector<J::JournalTag> tags;
    J::ParseDescriptorTags(b.data(), 1024, 0, &tags);
    // 1012 bytes after the header hold 126 whole tags; the 4 bytes left over are no tag.
    EXPECT_EQ(tags.size(), (1024u - 12) / 8);
    // With checksums the tail is not a tag.
    J::ParseDescriptorTags(b.data(), 1024, J::kJbdIncompatCsumV3, &tags);
    // With the 4-byte tail taken off, 1008 bytes hold 63 tags of 16 bytes.
    EXPECT_EQ(tags.size(), (1024u - 12 - 4) / 16);
}

TEST(JournalRecords, RevocationBlockCounts) {
    std::vector<uint8_t> b(1024, 0);
    std::vector<uint64_t> blocks;
    // The field counts bytes from the start of the block, its 16-byte header included: 40 stands
    // for three entries of 8 bytes.
    PutBe32(b.data() + 12, 16 + 3 * 8);
    // The first entry is at 16 with its upper half first, so the low half is at 20 and the entry
    // reads 7. The second has 1 above and 2 below, and the third stays 0 and is still returned.
    PutBe32(b.data() + 16 + 4, 7);
    PutBe32(b.data() + 24, 1);
    PutBe32(b.data() + 28, 2);
    ASSERT_TRUE(J::ParseRevocationBlock(b.data(), 1024, J::kJbdIncompat64Bit, &blocks));
    EXPECT_EQ(blocks, (std::vector<uint64_t>{7, (uint64_t(1) << 32) | 2, 0}));
    ASSERT_TRUE(J::ParseRevocationBlock(b.data(), 1024, 0, &blocks));
    // The same 24 bytes read as entries of 4 bytes are six.
    EXPECT_EQ(blocks.size(), 6u);
    // 0 and 15 are shorter than the header, 1025 is longer than the block, and 21 leaves 5 bytes,
    // which is no whole number of 8-byte entries.
    for (const uint32_t bad : {0u, 15u, 1025u, 16u + 5u}) {
        PutBe32(b.data() + 12, bad);
        EXPECT_FALSE(J::ParseRevocationBlock(b.data(), 1024, J::kJbdIncompat64Bit, &blocks)) << bad;
    }
    // The checksum tail is not entry room.
    PutBe32(b.data() + 12, 1024);
    // 1024 - 16 = 1008 bytes would be 252 whole entries of 4 bytes, so only the room kept for the
    // checksum tail makes this count too large.
    EXPECT_FALSE(J::ParseRevocationBlock(b.data(), 1024, J::kJbdIncompatCsumV3, &blocks));
}

TEST(JournalRecords, RevocationKeepsTheNewestSequence) {
    J::RevocationList list;
    uint32_t count = 0;
    // Block 5 is revoked at 10 and then at 8, and the older number must not replace the newer one.
    // Block 6 rises from 10 to 12. A number too low here would let replay write a revoked copy
    // home.
    CJournal::CollectRevocationBlocks({5, 6}, 10, &list, &count);
    CJournal::CollectRevocationBlocks({6}, 12, &list, &count);
    CJournal::CollectRevocationBlocks({5}, 8, &list, &count);
    // Sequences wrap: 0x00000002 is after 0xFFFFFFF0.
    CJournal::CollectRevocationBlocks({9}, 0xFFFFFFF0u, &list, &count);
    CJournal::CollectRevocationBlocks({9}, 2, &list, &count);
    // The count covers the blocks handed in, 2 + 1 + 1 + 1 + 1 = 6, including the one that left
    // the list as it was.
    EXPECT_EQ(count, 6u);
    EXPECT_EQ(list[5], 10u);
    EXPECT_EQ(list[6], 12u);
    EXPECT_EQ(list[9], 2u);
}

TEST(JournalRecords, BlockTypeNames) {
    EXPECT_STREQ(J::BlockTypeToStr(1), "descriptor");
    EXPECT_STREQ(J::BlockTypeToStr(5), "revocation");
    // 6 is the first number after the known types; the string is compared exactly as the function
    // returns it.
    EXPECT_STREQ(J::BlockTypeToStr(6), "unknow type");
}

}  // namespace
