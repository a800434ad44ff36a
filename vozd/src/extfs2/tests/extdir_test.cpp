// ext directories and their hash index: the name hash against debugfs, the
// record format, and the directory cursor over blocks in memory and over
// directories of real images that e2fsck and debugfs judge.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "core/api/result.h"
#include "testing/tools.h"
#include "vozd/src/checksum.h"
#include "vozd/src/extfs2/extdir_cursor.h"
#include "vozd/src/extfs2/extdir_format.h"
#include "vozd/src/extfs2/exthtree.h"

namespace {

using namespace VOZD::ExtFS2;
using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;
using plat::testing::TempDir;

// --- Helpers -------------------------------------------------------------------------

class HeapMM final : public api::IBaseMemoryManager {
public:
    void* Memset(void* d, int v, size_t n) override { return std::memset(d, v, n); }
    void* Memcpy(void* d, const void* s, size_t n) override { return std::memcpy(d, s, n); }
    int Memcmp(const void* a, const void* b, size_t n) override { return std::memcmp(a, b, n); }
    void* Memmove(void* d, const void* s, size_t n) override { return std::memmove(d, s, n); }
    void* Malloc(size_t size, uint32_t flags) override {
        // Malloc of zero bytes may return null on some platforms, so a request for 0 asks for 1. A
        // null result then means that memory ran out, whatever the size was.
        void* p = std::malloc(size == 0 ? 1 : size);
        if (p != nullptr && (flags & api::kMallocZero) != 0) {
            std::memset(p, 0, size);
        }
        return p;
    }
    void Free(void* p) override { std::free(p); }
    void* Malloc(size_t size, const char*, int, uint32_t flags) override {
        // Going through the two-argument form keeps the zeroing under kMallocZero the same for
        // both overloads; the string and the integer are dropped.
        return Malloc(size, flags);
    }
    void Destroy() override {}
};

// Shared by the cursors of all tests here. It holds no state, so one test cannot disturb another
// through it.
HeapMM g_mm;

// Collects traces and errors.
class RecordingLog final : public api::IBaseLog {
public:
    // Answers yes for any type, so a caller that asks first still sends its trace and Traced() can
    // find it.
    bool CanTrace(uint32_t) override { return true; }
    int32_t Trace(uint32_t type, int32_t indent, const char* format, ...) override {
        // vsnprintf cuts at 511 characters and still terminates the text, so a long message is
        // shortened and cannot run over the buffer. Error() below formats the same way.
        char text[512];
        va_list ap;
        va_start(ap, format);
        std::vsnprintf(text, sizeof(text), format, ap);
        va_end(ap);
        traces.push_back({type, indent, text});
        return 0;
    }
    int32_t Dump(uint32_t, int32_t, const void*, uint64_t) override { return 0; }
    int32_t Dump(uint32_t, int32_t, const void*, uint64_t, const char*, ...) override { return 0; }
    int32_t Error(int32_t code, const char*, uint64_t) override {
        // Without a format there is no text, but the code is still recorded, so a check that
        // `errors` is empty also catches these.
        errors.push_back({code, ""});
        return 0;
    }
    int32_t Error(int32_t code, const char*, uint64_t, const char* format, ...) override {
        char text[512];
        va_list ap;
        va_start(ap, format);
        std::vsnprintf(text, sizeof(text), format, ap);
        va_end(ap);
        errors.push_back({code, text});
        return 0;
    }
    struct TraceLine {
        uint32_t mask;
        int32_t indent;
        std::string text;
    };
    struct ErrorLine {
        int32_t code;
        std::string text;
    };
    std::vector<TraceLine> traces;
    std::vector<ErrorLine> errors;
    // Text, mask and indent must all match exactly. A test that expects a trace therefore breaks
    // when the wording, the type or the nesting depth changes.
    bool Traced(const std::string& text, uint32_t mask, int32_t indent) const {
        for (const auto& t : traces) {
            if (t.text == text && t.mask == mask && t.indent == indent) {
                return true;
            }
        }
        return false;
    }
};

// A directory of blocks in memory; writes can be made to fail from the
// k-th one on.
class MemStore : public IExtDirStore {
public:
    MemStore(uint32_t bs, uint32_t ino, uint32_t seed) : m_bs(bs), m_ino(ino), m_seed(seed) {}
    Result ReadDirBlock(uint64_t index, uint8_t* buffer) override {
        ++reads;
        // Reading past the end is an inconsistency of the directory and not an I/O error, since an
        // index may name a block that does not exist.
        if (index >= blocks.size()) {
            return api::kErrInconsistent;
        }
        std::memcpy(buffer, blocks[index].data(), m_bs);
        return api::kOk;
    }
    Result WriteDirBlock(uint64_t index, const uint8_t* buffer) override {
        // A negative failAfter turns failures off. Otherwise it is compared with the writes let
        // through so far, and a refused write is not counted, so once the limit is reached the
        // following writes fail too until failAfter changes. With writes at 70 and failAfter at
        // 72, two more get through.
        if (failAfter >= 0 && writes >= failAfter) {
            return api::kEngWrite;
        }
        ++writes;
        if (index > blocks.size()) {
            return api::kErrInvalid;  // never a hole
        }
        // Writing the block just past the end is how the directory grows, by one block at a time.
        // An index further out was refused above.
        if (index == blocks.size()) {
            blocks.emplace_back(m_bs);
        }
        std::memcpy(blocks[index].data(), buffer, m_bs);
        return api::kOk;
    }
    uint64_t DirBlockCount() const override { return blocks.size(); }
    uint32_t DirInodeNumber() const override { return m_ino; }
    uint32_t DirChecksumSeed() const override { return m_seed; }
    bool DirIndexed() const override { return indexed; }
    void SetDirIndexed() override { indexed = true; }
    api::IBaseLog* DirLog() const override { return log; }
    // Writes here land at once and in call order, so there is nothing to flush; the call is merely
    // counted. CacheOrderStore overrides this with a barrier that matters.
    Result Barrier() override {
        ++barriers;
        return api::kOk;
    }
    int barriers = 0;

    // Public so that tests can damage blocks, build an index by hand, and compare the whole
    // content before and after a call.
    std::vector<std::vector<uint8_t>> blocks;
    bool indexed = false;
    int writes = 0;
    int reads = 0;
    int failAfter = -1;
    api::IBaseLog* log = nullptr;

private:
    uint32_t m_bs;
    uint32_t m_ino;
    uint32_t m_seed;
};

// The same pair of arguments gives the same name again, which lets tests look up names without
// storing them. The plain form has 10 characters for numbers up to 99999, and a width of 10 or
// less changes nothing. NameOf(7, 12) appends two letters 'a' + 7 and gives "name-00007hh".
std::string NameOf(int i, size_t width = 0) {
    char text[32];
    std::snprintf(text, sizeof(text), "name-%05d", i);
    std::string s = text;
    if (width > s.size()) {
        s += std::string(width - s.size(), char('a' + i % 26));
    }
    return s;
}

// Moves the cursor to the start and leaves it where the listing stopped. An error ends the loop
// just as the end of the directory does, so callers notice one by missing names. Names listed
// twice collapse into one, so the size of the set does not reveal duplicates.
std::set<std::string> ListAll(CExtDirCursor& cursor) {
    std::set<std::string> names;
    cursor.SetPosition(0);
    ExtDirEntry e{};
    // kErrExists is the result that says an entry was delivered; any other result ends the walk.
    while (cursor.Next(&e) == api::kErrExists) {
        names.insert(std::string(e.name, e.nameLength));
    }
    return names;
}

// --- Hash -----------------------------------------------------------------------------

struct HashCase {
    uint32_t version;
    std::string name;
};

// Writes the four seed words as the UUID text that debugfs takes. The words are stored
// little-endian first, so 0x67452301 gives the bytes 01 23 45 67 and 0xEFCDAB89 gives 89 ab cd ef,
// and the text begins "01234567-89ab-cdef". Printing the words as numbers would hand debugfs a
// different seed.
std::string SeedText(const uint32_t seed[4]) {
    uint8_t b[16];
    for (int i = 0; i < 4; ++i) {
        base::StoreLe32(b + 4 * i, seed[i]);
    }
    char text[40];
    std::snprintf(text, sizeof(text),
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    return text;
}

// One debugfs run per seed answers 6 versions times 11 names, 66 cases, and the answers are
// matched to the cases by their order alone.
TEST(ExtDirHash, MatchesDebugfsForEveryVersionAndSeed) {
    ORV_REQUIRE_TOOL("mke2fs", "debugfs");
    TempDir dir;
    const std::string img = dir / "h.img";
    ASSERT_EQ(RunShell("mke2fs -q -F -t ext4 " + img + " 4M"), 0);
    // Lengths around the 16- and 32-byte rounds of the block hashes, and
    // bytes above 0x7F where signed and unsigned differ.
    const std::vector<std::string> names = {
        "a",
        "hello",
        "0123456789abcde",
        "0123456789abcdef",
        "0123456789abcdefg",
        std::string(31, 'x'),
        std::string(32, 'y'),
        std::string(33, 'z'),
        "caf\xc3\xa9-\xff\x80\xfe",
        std::string(255, '\xe9'),
        std::string(200, 'q') + "\xd0\x96",
    };
    const uint32_t seeds[2][4] = {{0, 0, 0, 0},
                                  {0x67452301u, 0xEFCDAB89u, 0x01234567u, 0x9abcdef0u}};
    for (const auto& seed : seeds) {
        std::ostringstream cmds;
        std::vector<HashCase> cases;
        // Versions 0 to 5 cover the signed and the unsigned forms of the three hash families; 6 is
        // the first unknown one and is tested below.
        for (uint32_t version = 0; version <= 5; ++version) {
            for (const auto& n : names) {
                cases.push_back({version, n});
            }
        }
        // debugfs reads a name as one word: write each through a file of
        // commands with the raw bytes.
        std::string script;
        for (const auto& c : cases) {
            script += "dx_hash -h " + std::to_string(c.version) + " -s " + SeedText(seed) + " " +
                      c.name + "\n";
        }
        ASSERT_TRUE(plat::testing::WriteFile(dir / "cmds", script));
        std::string out;
        ASSERT_EQ(RunShellStdout("debugfs -f " + Quote(dir / "cmds") + " " + img, &out), 0);
        std::istringstream lines(out);
        std::string line;
        size_t i = 0;
        while (std::getline(lines, line)) {
            // The search runs from the right so that the text found is the one before the result
            // and not a part of the name. Lines lacking the prefix or this text are not answers
            // and must not advance `i`.
            const size_t at = line.rfind(" is 0x");
            if (line.rfind("Hash of ", 0) != 0 || at == std::string::npos) {
                continue;
            }
            // More answers than cases would index past the end, so this stops the test first.
            ASSERT_LT(i, cases.size());
            unsigned major = 0;
            unsigned minor = 0;
            ASSERT_EQ(std::sscanf(line.c_str() + at, " is 0x%x (minor 0x%x)", &major, &minor), 2)
                << line;
            uint32_t h = 0;
            uint32_t m = 0;
            ASSERT_EQ(CExtDirHash::ext2fs_dirhash(cases[i].version, cases[i].name.data(),
                                                  uint32_t(cases[i].name.size()), seed, &h, &m),
                      api::kOk);
            EXPECT_EQ(h, major) << "version " << cases[i].version << " length "
                                << cases[i].name.size();
            EXPECT_EQ(m, minor) << "version " << cases[i].version << " length "
                                << cases[i].name.size();
            ++i;
        }
        // Without this count a debugfs that answered nothing, or stopped early, would let the test
        // pass with cases unchecked.
        EXPECT_EQ(i, cases.size());
    }
}

// The hash variables start at 1 so that a call which leaves them untouched cannot look like one
// that cleared them.
TEST(ExtDirHash, FixedValuesAndUnknownVersion) {
    uint32_t h = 1;
    uint32_t m = 1;
    // Values debugfs prints for "hello" with the standard seed.
    ASSERT_EQ(CExtDirHash::ext2fs_dirhash(kHashHalfMd4, "hello", 5, nullptr, &h, &m), api::kOk);
    EXPECT_EQ(h, 0x1746da32u);
    EXPECT_EQ(m, 0x420013b5u);
    const uint32_t zero[4] = {};
    ASSERT_EQ(CExtDirHash::ext2fs_dirhash(kHashHalfMd4, "hello", 5, zero, &h, &m), api::kOk);
    EXPECT_EQ(h, 0x1746da32u);
    // An unknown version is refused and also clears the hash, which still held 0x1746da32 from the
    // call before. A caller that overlooks the result does not go on with a stale value.
    EXPECT_EQ(CExtDirHash::ext2fs_dirhash(6, "hello", 5, nullptr, &h, &m), api::kErrNotSupported);
    EXPECT_EQ(h, 0u);
    // The index stores the hash version in its signed form, and a flag of the volume selects the
    // unsigned sibling. Without the flag the version passes through unchanged.
    EXPECT_EQ(CExtDirHash::EffectiveVersion(kHashTea, true), uint32_t(kHashTeaUnsigned));
    EXPECT_EQ(CExtDirHash::EffectiveVersion(kHashTea, false), uint32_t(kHashTea));
}

// --- Records ----------------------------------------------------------------------------

TEST(ExtDirFormat, RecordNeedsAndLengths) {
    // A record is an 8-byte header plus the name, rounded up to 4. Lengths 1 and 4 give 9 and 12,
    // both 12 after rounding; 5 gives 13 and so 16; 255 gives 263 and so 264.
    EXPECT_EQ(DirRecNeed(1), 12u);
    EXPECT_EQ(DirRecNeed(4), 12u);
    EXPECT_EQ(DirRecNeed(5), 16u);
    EXPECT_EQ(DirRecNeed(255), 264u);
    uint8_t e[8] = {};
    // The length field at offset 4 has 16 bits, so a record that fills a 64 KiB block cannot be
    // stored as it is and becomes 0xFFFF. 65532 still fits and is kept literally. Each case is
    // read back, because the reader must turn 0xFFFF into 65536 again.
    struct {
        uint32_t blockSize, length, stored;
    } cases[] = {
        {4096, 4096, 4096},    {4096, 12, 12},  {65536, 65536, 0xFFFF},
        {65536, 65532, 65532}, {65536, 12, 12},
    };
    for (const auto& c : cases) {
        SetRecLen(e, c.length, c.blockSize);
        EXPECT_EQ(base::LoadLe16(e + 4), c.stored) << c.blockSize << " " << c.length;
        EXPECT_EQ(GetRecLen(e, c.blockSize), c.length) << c.blockSize << " " << c.length;
    }
    // The top four bits of the mode choose the type and the permission bits must not matter:
    // 0x81A4 is a regular file with mode 0644 and 0x41ED a directory with 0755. 0xE000 matches no
    // type.
    EXPECT_EQ(FileTypeOfMode(0x81A4), kFtRegular);
    EXPECT_EQ(FileTypeOfMode(0x41ED), kFtDir);
    EXPECT_EQ(FileTypeOfMode(0xA1FF), kFtSymLink);
    EXPECT_EQ(FileTypeOfMode(0xC000), kFtSocket);
    EXPECT_EQ(FileTypeOfMode(0x1000), kFtFifo);
    EXPECT_EQ(FileTypeOfMode(0x2000), kFtChar);
    EXPECT_EQ(FileTypeOfMode(0x6000), kFtBlock);
    EXPECT_EQ(FileTypeOfMode(0xE000), kFtUnknown);
}

TEST(ExtDirFormat, EncryptedNameText) {
    char text[16];
    uint32_t n = 0;
    // This encoding takes the low bits first, unlike the usual base64. "abc" read as a
    // little-endian number is 0x636261, and its six-bit groups from the bottom are 33, 9, 54 and
    // 24, which are 'h', 'J', '2' and 'Y'.
    ASSERT_EQ(VOZD::base64_encode(reinterpret_cast<const uint8_t*>("abc"), 3, text, &n), api::kOk);
    EXPECT_EQ(std::string(text, n), "hJ2Y");
    for (uint32_t len = 0; len < 40; ++len) {
        std::vector<uint8_t> data(len);
        for (uint32_t i = 0; i < len; ++i) {
            data[i] = uint8_t(i * 37 + 11);
        }
        // The text length is the bit count divided by 6, rounded up, with no padding: 1 byte gives
        // 2 characters, 2 give 3 and 3 give 4. The encoder writes into this buffer directly, so
        // the formula also has to be its upper bound.
        std::string t((len * 8 + 5) / 6, '\0');
        uint32_t tl = 0;
        ASSERT_EQ(VOZD::base64_encode(data.data(), len, t.data(), &tl), api::kOk);
        ASSERT_EQ(tl, t.size());
        // One spare byte gives the decoder a real buffer at length 0 as well.
        std::vector<uint8_t> back(len + 1);
        uint32_t bl = 0;
        ASSERT_EQ(VOZD::base64_decode(t.data(), tl, back.data(), &bl), api::kOk);
        ASSERT_EQ(bl, len);
        EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin()));
    }
    uint8_t out[8];
    // '/' is not in this alphabet, as a file name cannot contain it. The zero byte in the next
    // case needs its own check: a lookup in a C string that matches the terminator would take it
    // for a digit.
    EXPECT_EQ(VOZD::base64_decode("ab/c", 4, out, &n), api::kErrInvalid);
    EXPECT_EQ(VOZD::base64_decode("ab\0c", 4, out, &n), api::kErrInvalid);
    EXPECT_EQ(VOZD::base64_encode(nullptr, 0, nullptr, nullptr), api::kErrInvalid);
    // ',' stands at 63, where the usual alphabet has '/'. '=' is no digit, since the text carries
    // no padding.
    EXPECT_EQ(VOZD::base64_strchr(','), 63);
    EXPECT_EQ(VOZD::base64_strchr('='), -1);
}

// --- Cursor over memory --------------------------------------------------------------

// Walks a directory's index in memory and says what breaks the format:
// leaves out of their hash range, an equal hash split across leaves
// without the collision bit, blocks the index reaches twice or not at all.
std::string IndexProblems(const MemStore& store, const ExtDirVolume& vol) {
    const uint32_t bs = vol.blockSize;
    const uint8_t* root = store.blocks[0].data();
    // Byte 28 of the root holds the version. Hashing with the stored value alone would give wrong
    // hashes for bytes above 0x7F on a volume with the unsigned flag.
    const uint32_t version = CExtDirHash::EffectiveVersion(root[28], vol.unsignedHash);
    std::vector<std::pair<uint32_t, uint32_t>> leaves;  // (start hash, block) in order
    std::set<uint32_t> nodes;
    const uint32_t rootCount = base::LoadLe16(root + 34);
    for (uint32_t i = 0; i < rootCount; ++i) {
        // Entries are 8 bytes, hash first and block second, but the first one has no hash: those
        // bytes hold the limit at 32 and the count at 34. Its range starts at 0. The block at 36
        // is valid for entry 0 too.
        const uint32_t h = i == 0 ? 0 : base::LoadLe32(root + 32 + 8 * i);
        const uint32_t b = base::LoadLe32(root + 36 + 8 * i);
        // Byte 30 is the depth below the root. At 0 the root's entries name leaves; otherwise they
        // are taken as nodes with one more level of entries, so this helper reads indexes of up to
        // two levels.
        if (root[30] == 0) {
            leaves.push_back({h, b});
            continue;
        }
        nodes.insert(b);
        // at() throws on a block number past the end, which fails the test and avoids a read
        // outside the vector. The leaves below are fetched the same way.
        const uint8_t* node = store.blocks.at(b).data();
        const uint32_t n = base::LoadLe16(node + 10);
        for (uint32_t j = 0; j < n; ++j) {
            // A node's entries start at offset 8, and there too the first hash slot holds limit
            // and count. The first leaf of a node therefore inherits the hash `h` under which the
            // root lists the node.
            leaves.push_back(
                {j == 0 ? h : base::LoadLe32(node + 8 + 8 * j), base::LoadLe32(node + 12 + 8 * j)});
        }
    }
    std::string problems;
    std::set<uint32_t> seen;
    std::vector<std::vector<uint32_t>> hashes(leaves.size());
    for (size_t k = 0; k < leaves.size(); ++k) {
        if (!seen.insert(leaves[k].second).second) {
            problems += "leaf " + std::to_string(leaves[k].second) + " twice\n";
        }
        const uint8_t* leaf = store.blocks.at(leaves[k].second).data();
        for (uint32_t off = 0; off < bs;) {
            const uint32_t rec = GetRecLen(leaf + off, bs);
            // No record is shorter than 12 bytes, and a length of 0 would keep the loop in place
            // forever.
            if (rec < 12) {
                problems += "bad record\n";
                break;
            }
            // Inode 0 marks a record without a name, such as a removed first entry or the checksum
            // tail, so there is nothing to hash.
            if (DirEntryInode(leaf + off) != 0) {
                uint32_t h = 0;
                CExtDirHash::ext2fs_dirhash(version, reinterpret_cast<const char*>(leaf + off + 8),
                                            leaf[off + 6], vol.hashSeed, &h, nullptr);
                hashes[k].push_back(h);
            }
            off += rec;
        }
    }
    for (size_t k = 0; k < leaves.size(); ++k) {
        // The low bit of an index hash is not part of the hash but says that the leaf continues
        // the hash that ended the leaf before. An entry of 0x1235 starts at 0x1234 and continues
        // it.
        const uint32_t lo = leaves[k].first & ~1u;
        const bool continues = (leaves[k].first & 1u) != 0;
        for (uint32_t h : hashes[k]) {
            if (h < lo) {
                problems += "hash below its leaf\n";
            }
        }
        if (k == 0) {
            continue;
        }
        for (uint32_t h : hashes[k - 1]) {
            // The start of leaf k bounds leaf k - 1 from above. If the entry is 0x1234, a hash of
            // 0x1234 in the earlier leaf is an error, because a lookup would go straight to the
            // later one; if the entry is 0x1235 the same hash is allowed in both.
            if (h > lo || (h == lo && !continues)) {
                problems += "hash " + std::to_string(h) + " at or past the next leaf, bit " +
                            std::to_string(continues) + "\n";
            }
        }
    }
    // Block 0 is the root. Any other block must have been met as a leaf or as a node, or its names
    // could not be reached through the index.
    for (size_t b = 1; b < store.blocks.size(); ++b) {
        if (seen.count(uint32_t(b)) == 0 && nodes.count(uint32_t(b)) == 0) {
            problems += "block " + std::to_string(b) + " not in the index\n";
        }
    }
    return problems;
}

// Pairs of names with the same hash, found by search.
std::vector<std::pair<std::string, std::string>> Collisions(uint32_t version, const uint32_t* seed,
                                                            size_t wanted) {
    // The map keeps the first name seen for each hash, and a later name with that hash makes a
    // pair with it. The hashes have 31 useful bits, so 12 pairs can be expected after roughly
    // 227,000 names. The search gives up at 3,000,000 and may return fewer pairs than wanted,
    // which callers check. The names and their order are fixed, so a given seed yields the same
    // pairs on each run.
    std::map<uint32_t, std::string> byHash;
    std::vector<std::pair<std::string, std::string>> pairs;
    for (int i = 0; pairs.size() < wanted && i < 3000000; ++i) {
        const std::string n = "c" + std::to_string(i);
        uint32_t h = 0;
        CExtDirHash::ext2fs_dirhash(version, n.data(), uint32_t(n.size()), seed, &h, nullptr);
        auto [it, fresh] = byHash.emplace(h, n);
        if (!fresh) {
            pairs.push_back({it->second, n});
        }
    }
    return pairs;
}

// `hashVersion` is the form stored in the index; `unsignedHash` is the volume's flag that changes
// how it is computed.
struct Geometry {
    uint32_t blockSize;
    bool csum;
    uint8_t hashVersion;
    bool unsignedHash;
};

class ExtDirMemory : public ::testing::TestWithParam<Geometry> {
protected:
    void SetUp() override {
        const Geometry g = GetParam();
        vol.blockSize = g.blockSize;
        vol.metadataCsum = g.csum;
        vol.dirIndex = true;
        vol.unsignedHash = g.unsignedHash;
        vol.defHashVersion = g.hashVersion;
        vol.hashSeed[0] = 0x12345678;
        vol.hashSeed[3] = 0x9abcdef0;
        store.log = &log;
        ASSERT_EQ(cursor.Attach(vol, &store), api::kOk);
        // Inode 40 is also the number the store reports. The second argument is the parent, for
        // the ".." entry.
        ASSERT_EQ(cursor.InitNewDir(40, 2), api::kOk);
    }

    // The order of these members matters. They are destroyed in reverse, so the cursor goes before
    // the store it is attached to, and the store before the log it points at.
    ExtDirVolume vol;
    RecordingLog log;
    MemStore store{GetParam().blockSize, 40, 0xC0FFEE};
    CExtDirCursor cursor{&g_mm};
};

TEST_P(ExtDirMemory, ManyNamesAreFoundListedAndRemoved) {
    // The records here average about 30.5 bytes, so 6000 names need some 183,000 bytes. That is
    // more than 124 leaves of 1 KiB, the most a root of that size can list, and so a second level
    // is forced. 3000 names need about 91,500 bytes, which overflows even a single 64 KiB block
    // and forces an index there too.
    const int n = GetParam().blockSize == 1024 ? 6000 : 3000;
    for (int i = 0; i < n; ++i) {
        // The width is part of the name. The later loops must use the same `i % 40`, or they would
        // ask for names that were not added.
        const std::string s = NameOf(i, size_t(i % 40));
        ASSERT_EQ(cursor.Add(s.data(), uint32_t(s.size()), 100 + i, kFtRegular), api::kOk) << i;
    }
    EXPECT_TRUE(store.indexed);
    EXPECT_TRUE(cursor.IsHTree());
    EXPECT_EQ(IndexProblems(store, vol), "");
    EXPECT_TRUE(log.Traced("Directory converted to HTree format", 16, 6));
    if (GetParam().blockSize == 1024) {
        EXPECT_TRUE(log.Traced("HTree in Directory has 2 level now", 16, 6));
    }
    for (int i = 0; i < n; ++i) {
        const std::string s = NameOf(i, size_t(i % 40));
        ExtDirEntry e{};
        ASSERT_EQ(cursor.Lookup(s.data(), uint32_t(s.size()), &e), api::kErrExists) << s;
        EXPECT_EQ(e.inode, uint32_t(100 + i));
        EXPECT_EQ(e.fileType, kFtRegular);
    }
    // For i = 7 the loop used width 7, which is below the 10 characters of the plain form, so this
    // is the name "name-00007" added above.
    const std::string dup = NameOf(7, 7);
    EXPECT_EQ(cursor.Add(dup.data(), uint32_t(dup.size()), 5, kFtRegular), api::kErrExists);
    std::set<std::string> listed = ListAll(cursor);
    // The two extra names are "." and "..".
    EXPECT_EQ(listed.size(), size_t(n) + 2);
    EXPECT_TRUE(listed.count(".") && listed.count(".."));

    for (int i = 0; i < n; i += 3) {
        const std::string s = NameOf(i, size_t(i % 40));
        ExtDirEntry e{};
        ASSERT_EQ(cursor.Remove(s.data(), uint32_t(s.size()), &e), api::kOk) << s;
        EXPECT_EQ(e.inode, uint32_t(100 + i));
    }
    for (int i = 0; i < n; ++i) {
        const std::string s = NameOf(i, size_t(i % 40));
        EXPECT_EQ(cursor.Lookup(s.data(), uint32_t(s.size()), nullptr),
                  i % 3 == 0 ? api::kErrNotFound : api::kErrExists)
            << s;
    }
    // The loop above removed (n + 2) / 3 names. For n = 6000 that is 2000, which leaves 4000 and
    // the two dot entries.
    EXPECT_EQ(ListAll(cursor).size(), size_t(n - (n + 2) / 3) + 2);
    // Removed names come back without the directory growing.
    const uint64_t blocks = store.blocks.size();
    for (int i = 0; i < n; i += 3) {
        const std::string s = NameOf(i, size_t(i % 40));
        ASSERT_EQ(cursor.Add(s.data(), uint32_t(s.size()), 100 + i, kFtRegular), api::kOk);
    }
    // A name can return only to a leaf that covers its hash, so a few splits are tolerated. A
    // directory of 180 blocks may end with up to 198.
    EXPECT_LE(store.blocks.size(), blocks + blocks / 10);
    EXPECT_EQ(ListAll(cursor).size(), size_t(n) + 2);
    EXPECT_TRUE(log.errors.empty());
}

TEST_P(ExtDirMemory, LeafTailsAndChecksumsOnEveryBlock) {
    for (int i = 0; i < 800; ++i) {
        const std::string s = NameOf(i, 20);
        ASSERT_EQ(cursor.Add(s.data(), uint32_t(s.size()), 100 + i, kFtRegular), api::kOk);
    }
    const uint32_t bs = GetParam().blockSize;
    for (size_t b = 0; b < store.blocks.size(); ++b) {
        const uint8_t* blk = store.blocks[b].data();
        // An index node hides behind one unused record that spans the whole block, so that a
        // linear reader finds no names in it. An emptied leaf could look the same, but nothing is
        // removed in this test.
        const bool node = b != 0 && base::LoadLe32(blk) == 0 && GetRecLen(blk, bs) == bs;
        // The 800 records take 28 bytes each, 22,400 together. With 64 KiB blocks the directory
        // stays one linear block, and block 0 must then be checked as a leaf.
        if ((b == 0 && store.indexed) || node) {
            // Index blocks: the tail sits after `limit` entries.
            const uint32_t co = b == 0 ? kDxRootCountOffset : kDxNodeCountOffset;
            const uint32_t limit = base::LoadLe16(blk + co);
            // With 1 KiB blocks the root has (1024 - 32) / 8 = 124 places. With checksums one of
            // them is given up for the tail, which leaves 123.
            ASSERT_EQ(limit, DxLimit(bs, co, GetParam().csum)) << b;
            if (GetParam().csum) {
                // The tail takes the place of the entry given up. In a 1 KiB root it starts at 32
                // + 8 * 123 = 1016, and the checksum is its second word, at 1020. It covers the
                // count, so it must be renewed whenever an entry is added.
                EXPECT_EQ(base::LoadLe32(blk + co + 8 * limit + 4),
                          GetDxChecksum(0xC0FFEE, blk, co, base::LoadLe16(blk + co + 2), limit));
            }
            continue;
        }
        // A tail on a volume without checksums would be as wrong as a missing one on a volume with
        // them, so both directions are checked.
        EXPECT_EQ(HasLeafTail(blk, bs), GetParam().csum) << b;
        if (GetParam().csum) {
            EXPECT_TRUE(LeafChecksumOk(0xC0FFEE, blk, bs)) << b;
        }
    }
}

TEST_P(ExtDirMemory, NamesOfEveryLengthAndBadNames) {
    // The length written in front makes the names distinct, padded with 'k' to the exact size. For
    // 1 to 255 the digits are never longer than the name itself, so resize() does not cut them.
    auto nameOf = [](uint32_t len) {
        std::string s = std::to_string(len);
        s.resize(len, 'k');
        return s;
    };
    for (uint32_t len = 1; len <= 255; ++len) {
        const std::string s = nameOf(len);
        ASSERT_EQ(cursor.Add(s.data(), len, 1000 + len, kFtDir), api::kOk) << len;
    }
    for (uint32_t len = 1; len <= 255; ++len) {
        const std::string s = nameOf(len);
        ExtDirEntry e{};
        ASSERT_EQ(cursor.Lookup(s.data(), len, &e), api::kErrExists) << len;
        EXPECT_EQ(e.inode, 1000 + len);
        EXPECT_EQ(e.nameLength, len);
    }
    const std::string longName(256, 'x');
    // The name length is stored in one byte, so 255 is the longest possible. An empty name gets
    // the same result, and an entry for inode 0 is refused because 0 marks an unused record.
    EXPECT_EQ(cursor.Add(longName.data(), 256, 5, kFtRegular), api::kErrNameTooLong);
    EXPECT_EQ(cursor.Lookup("", 0, nullptr), api::kErrNameTooLong);
    EXPECT_EQ(cursor.Add("zero", 4, 0, kFtRegular), api::kErrInvalid);
    // "." and ".." are listed but never removed.
    EXPECT_EQ(cursor.Remove(".", 1, nullptr), api::kErrNotFound);
    EXPECT_EQ(cursor.Remove("..", 2, nullptr), api::kErrNotFound);
}

// Small blocks drive the index to two levels, and 64 KiB blocks exercise record lengths that do
// not fit 16 bits. Checksums and the unsigned flag change the limits and the hashes.
INSTANTIATE_TEST_SUITE_P(Geometries, ExtDirMemory,
                         ::testing::Values(Geometry{1024, false, kHashHalfMd4, false},
                                           Geometry{1024, true, kHashTea, true},
                                           Geometry{4096, true, kHashHalfMd4, false},
                                           Geometry{4096, false, kHashLegacy, true},
                                           Geometry{65536, true, kHashHalfMd4, false}));

TEST(ExtDirCursor, EqualHashesAcrossLeavesAreFoundAndKeptTogether) {
    ExtDirVolume vol;
    vol.blockSize = 1024;
    vol.dirIndex = true;
    vol.hashSeed[0] = 0x0BADCAFE;
    const auto pairs = Collisions(kHashHalfMd4, vol.hashSeed, 12);
    ASSERT_GE(pairs.size(), 4u);
    const auto& [p, q] = pairs[0];
    uint32_t h = 0;
    ASSERT_EQ(CExtDirHash::ext2fs_dirhash(kHashHalfMd4, p.data(), uint32_t(p.size()), vol.hashSeed,
                                          &h, nullptr),
              api::kOk);

    // An index whose second leaf continues the hash that ends the first.
    for (const bool bit : {true, false}) {
        MemStore store(1024, 11, 0);
        CExtDirCursor cursor(&g_mm);
        ASSERT_EQ(cursor.Attach(vol, &store), api::kOk);
        ASSERT_EQ(cursor.InitNewDir(11, 2), api::kOk);
        // The first block, with its dot entries, is kept, and two zeroed leaves are added behind
        // it.
        store.blocks.resize(3, std::vector<uint8_t>(1024));
        uint8_t* r = store.blocks[0].data();
        // The ".." record is stretched over the rest of the block, 12 + 1012 = 1024, so the index
        // data after offset 24 is invisible to a linear reader.
        SetRecLen(r + 12, 1012, 1024);
        std::memset(r + 24, 0, 1000);
        // The index header: hash version, then its own length of 8. The depth at byte 30 stays 0
        // from the memset, so the two entries name leaves.
        r[28] = kHashHalfMd4;
        r[29] = 8;
        base::StoreLe16(r + 32, uint16_t(DxLimit(1024, 32, false)));
        base::StoreLe16(r + 34, 2);
        base::StoreLe32(r + 36, 1);
        // The entry for leaf 2 starts at the hash that both names share. Whether its low bit is
        // set is the one thing that differs between the two rounds.
        base::StoreLe32(r + 40, h | (bit ? 1u : 0u));
        base::StoreLe32(r + 44, 2);
        for (int b = 1; b <= 2; ++b) {
            uint8_t* leaf = store.blocks[b].data();
            const std::string& n = b == 1 ? p : q;
            base::StoreLe32(leaf, 50 + b);
            // One record fills the leaf. The leaves carry inodes 51 and 52, which shows below that
            // the name was found in the right one.
            SetRecLen(leaf, 1024, 1024);
            leaf[6] = uint8_t(n.size());
            leaf[7] = kFtRegular;
            std::memcpy(leaf + 8, n.data(), n.size());
        }
        store.indexed = true;
        // If the hand-made root were not accepted, lookups would fall back to reading all blocks
        // and the marker bit would have no effect on them.
        ASSERT_TRUE(cursor.IsHTree());
        ExtDirEntry e{};
        // Say the shared hash is 0x1234. With the bit the second entry is 0x1235, so the search
        // lands on leaf 1 and must move on to leaf 2 to find q. Without it the entry is 0x1234 and
        // the search goes to leaf 2 directly.
        EXPECT_EQ(cursor.Lookup(q.data(), uint32_t(q.size()), &e), api::kErrExists) << bit;
        EXPECT_EQ(e.inode, 52u);
        // Without the bit the hash starts in the second leaf: the first is
        // not searched for it.
        EXPECT_EQ(cursor.Lookup(p.data(), uint32_t(p.size()), nullptr),
                  bit ? api::kErrExists : api::kErrNotFound)
            << bit;
        EXPECT_EQ(cursor.Lookup("absent", 6, nullptr), api::kErrNotFound);
    }

    // Splits never part equal hashes without marking the later leaf.
    MemStore store(1024, 11, 0);
    CExtDirCursor cursor(&g_mm);
    ASSERT_EQ(cursor.Attach(vol, &store), api::kOk);
    ASSERT_EQ(cursor.InitNewDir(11, 2), api::kOk);
    int ino = 100;
    for (int i = 0; i < 4000; ++i) {
        const std::string s = NameOf(i, 12);
        ASSERT_EQ(cursor.Add(s.data(), uint32_t(s.size()), ino++, kFtRegular), api::kOk);
        // Puts one more pair in after every 300 names, at i = 0, 300 and so on, so that the pairs
        // meet leaves at different stages of filling and splitting. The first pair not yet present
        // is taken; once all are in, this does nothing.
        if (i % 300 == 0) {
            for (const auto& [a, b] : pairs) {
                if (cursor.Lookup(a.data(), uint32_t(a.size()), nullptr) == api::kErrNotFound) {
                    ASSERT_EQ(cursor.Add(a.data(), uint32_t(a.size()), ino++, kFtRegular),
                              api::kOk);
                    ASSERT_EQ(cursor.Add(b.data(), uint32_t(b.size()), ino++, kFtRegular),
                              api::kOk);
                    break;
                }
            }
        }
    }
    EXPECT_EQ(IndexProblems(store, vol), "");
    for (const auto& [a, b] : pairs) {
        // The two names of a pair went in together, so if the first is found the second must be
        // too, whichever leaf it ended up in.
        if (cursor.Lookup(a.data(), uint32_t(a.size()), nullptr) == api::kErrExists) {
            EXPECT_EQ(cursor.Lookup(b.data(), uint32_t(b.size()), nullptr), api::kErrExists) << b;
        }
    }
}

TEST(ExtDirCursor, FirstIndexKeepsAnEqualHashPairInOneLeaf) {
    // A full one-block folder whose sorted middle is two names of one hash:
    // the index it gets must not part them.
    ExtDirVolume vol;
    vol.blockSize = 1024;
    vol.dirIndex = true;
    vol.hashSeed[1] = 0x5EED;
    auto pairs = Collisions(kHashHalfMd4, vol.hashSeed, 8);
    ASSERT_FALSE(pairs.empty());
    auto hashOf = [&](const std::string& n) {
        uint32_t h = 0;
        CExtDirHash::ext2fs_dirhash(kHashHalfMd4, n.data(), uint32_t(n.size()), vol.hashSeed, &h,
                                    nullptr);
        return h;
    };
    // The pair nearest the middle of the hash space.
    std::sort(pairs.begin(), pairs.end(), [&](const auto& a, const auto& b) {
        // The distance from 0x80000000, the middle of the 32-bit hash range. The hash is widened
        // to 64 bits so that the subtraction cannot wrap. A pair near the middle lets the search
        // below find names on both sides quickly.
        const auto d = [&](const std::string& n) {
            const int64_t h = hashOf(n);
            return h > 0x80000000LL ? h - 0x80000000LL : 0x80000000LL - h;
        };
        return d(a.first) < d(b.first);
    });
    const auto [p, q] = pairs[0];
    const uint32_t h = hashOf(p);
    // Equal lengths keep the layout balanced in bytes as well as in names: 24 records and one of
    // the pair on each side of the middle.
    ASSERT_EQ(p.size(), q.size());
    std::vector<std::string> below, above;
    for (int i = 0; below.size() < 24 || above.size() < 24; ++i) {
        const std::string n = NameOf(i);
        (hashOf(n) < h ? below : above).push_back(n);
    }
    // The loop runs until both groups have 24 names, so one of them may have more. Cut to 24 each,
    // they make the pair the 25th and 26th of 50 names in hash order, where a plain split in half
    // would fall between the two.
    below.resize(24);
    above.resize(24);
    MemStore store(1024, 11, 0);
    CExtDirCursor cursor(&g_mm);
    ASSERT_EQ(cursor.Attach(vol, &store), api::kOk);
    ASSERT_EQ(cursor.InitNewDir(11, 2), api::kOk);
    int ino = 100;
    for (const auto* group : {&below, &above}) {
        for (const auto& n : *group) {
            ASSERT_EQ(cursor.Add(n.data(), uint32_t(n.size()), ino++, kFtRegular), api::kOk);
        }
    }
    ASSERT_EQ(cursor.Add(p.data(), uint32_t(p.size()), ino++, kFtRegular), api::kOk);
    ASSERT_EQ(cursor.Add(q.data(), uint32_t(q.size()), ino++, kFtRegular), api::kOk);
    // The block must be nearly full but not yet split. The dot entries take 24 bytes, the 48 names
    // 20 each and the pair at most 16 each, 1016 in all. "name-trigger" needs 20 bytes and cannot
    // fit, so the next add has to build the index.
    ASSERT_EQ(store.blocks.size(), 1u);
    ASSERT_EQ(cursor.Add("name-trigger", 12, ino++, kFtRegular), api::kOk);
    ASSERT_TRUE(store.indexed);
    EXPECT_EQ(IndexProblems(store, vol), "");
    EXPECT_EQ(cursor.Lookup(p.data(), uint32_t(p.size()), nullptr), api::kErrExists);
    EXPECT_EQ(cursor.Lookup(q.data(), uint32_t(q.size()), nullptr), api::kErrExists);
    // 48 names around the pair, the pair itself, the trigger and the two dot entries.
    EXPECT_EQ(ListAll(cursor).size(), 53u);
}

TEST(ExtDirCursor, LinearWithoutDirIndexNeverIndexes) {
    ExtDirVolume vol;
    vol.blockSize = 1024;
    vol.dirIndex = false;
    MemStore store(1024, 11, 0);
    CExtDirCursor cursor(&g_mm);
    ASSERT_EQ(cursor.Attach(vol, &store), api::kOk);
    ASSERT_EQ(cursor.InitNewDir(11, 2), api::kOk);
    for (int i = 0; i < 300; ++i) {
        const std::string s = NameOf(i);
        ASSERT_EQ(cursor.Add(s.data(), uint32_t(s.size()), 100 + i, kFtRegular), api::kOk);
    }
    EXPECT_FALSE(store.indexed);
    EXPECT_FALSE(cursor.IsHTree());
    // At 20 bytes a record the first block holds 50 names beside the dot entries and later ones
    // 51, so 300 names take 6 blocks.
    EXPECT_GT(store.blocks.size(), 5u);
    EXPECT_EQ(ListAll(cursor).size(), 302u);
    // A removed record is taken again before the directory grows.
    const uint64_t blocks = store.blocks.size();
    const std::string s = NameOf(17);
    ASSERT_EQ(cursor.Remove(s.data(), uint32_t(s.size()), nullptr), api::kOk);
    // "other-017" also needs 20 bytes, exactly the space the removed name gave back.
    ASSERT_EQ(cursor.Add("other-017", 9, 999, kFtRegular), api::kOk);
    EXPECT_EQ(store.blocks.size(), blocks);
    ExtDirEntry e{};
    ASSERT_EQ(cursor.Lookup("other-017", 9, &e), api::kErrExists);
    // The last block has room left, so an unchanged block count alone would not show that the
    // freed record was reused. The position must lie before the last block.
    EXPECT_LT(e.position, blocks * 1024 - 1024);
}

TEST(ExtDirCursor, ListingGoesOnAcrossRemovals) {
    // Removing entries behind and just ahead of a listing's position: the
    // listing neither repeats a removed name nor skips a kept one.
    ExtDirVolume vol;
    vol.blockSize = 1024;
    MemStore store(1024, 11, 0);
    CExtDirCursor cursor(&g_mm);
    // A second cursor over the same store, so the listing keeps its own position while the other
    // cursor changes the blocks under it.
    CExtDirCursor lister(&g_mm);
    ASSERT_EQ(cursor.Attach(vol, &store), api::kOk);
    ASSERT_EQ(cursor.InitNewDir(11, 2), api::kOk);
    for (int i = 0; i < 120; ++i) {
        const std::string s = NameOf(i);
        ASSERT_EQ(cursor.Add(s.data(), uint32_t(s.size()), 100 + i, kFtRegular), api::kOk);
    }
    ASSERT_EQ(lister.Attach(vol, &store), api::kOk);
    std::vector<std::string> listed;
    std::set<std::string> removed;
    ExtDirEntry e{};
    while (lister.Next(&e) == api::kErrExists) {
        const std::string name(e.name, e.nameLength);
        listed.push_back(name);
        if (name == "." || name == "..") {
            continue;
        }
        // Skips "name-" and reads the digits, so "name-00017" gives 17.
        const int i = std::stoi(name.substr(5));
        // The one just listed goes, and every third the one after it.
        ASSERT_EQ(cursor.Remove(name.data(), uint32_t(name.size()), nullptr), api::kOk);
        removed.insert(name);
        // Removing the entry ahead takes away the one the listing would come to next. Names 0, 3,
        // 6 and so on take their successor with them, so 80 of the 120 names are listed and 40 go
        // unseen.
        if (i % 3 == 0 && i + 1 < 120) {
            const std::string next = NameOf(i + 1);
            ASSERT_EQ(cursor.Remove(next.data(), uint32_t(next.size()), nullptr), api::kOk);
            removed.insert(next);
        }
    }
    std::set<std::string> unique(listed.begin(), listed.end());
    EXPECT_EQ(unique.size(), listed.size());  // nothing twice
    for (const auto& name : listed) {
        if (name != "." && name != "..") {
            EXPECT_EQ(removed.count(name), 1u);
        }
    }
    // Every name either listed or removed unseen; none left behind.
    EXPECT_EQ(ListAll(cursor), (std::set<std::string>{".", ".."}));
}

TEST(ExtDirCursor, CorruptRecordsAreRefusedNotFollowed) {
    RecordingLog log;
    ExtDirVolume vol;
    vol.blockSize = 1024;
    vol.dirIndex = true;
    struct Damage {
        const char* what;
        uint32_t offset;
        uint16_t recLen;
    } damages[] = {
        {"zero length", 24, 0},
        {"odd length", 24, 13},
        {"past the block", 24, 2000},
        {"shorter than its name", 24, 12},
    };
    // The damaged record is the first after the dot entries, at offset 24. "first-entry-long"
    // needs 24 bytes, so a length of 12 cuts into its name; 13 is not a multiple of 4; 24 + 2000
    // runs past 1024; and 0 would never advance.
    for (const auto& d : damages) {
        MemStore store(1024, 11, 0);
        store.log = &log;
        CExtDirCursor cursor(&g_mm);
        ASSERT_EQ(cursor.Attach(vol, &store), api::kOk);
        ASSERT_EQ(cursor.InitNewDir(11, 2), api::kOk);
        ASSERT_EQ(cursor.Add("first-entry-long", 16, 20, kFtRegular), api::kOk);
        ASSERT_EQ(cursor.Add("second", 6, 21, kFtRegular), api::kOk);
        base::StoreLe16(store.blocks[0].data() + d.offset + 4, d.recLen);
        // Taken after the damage, so the comparison below shows that the refused calls wrote
        // nothing.
        const auto before = store.blocks;
        log.errors.clear();
        EXPECT_EQ(cursor.Lookup("second", 6, nullptr), api::kErrInconsistent) << d.what;
        EXPECT_EQ(cursor.Add("third", 5, 22, kFtRegular), api::kErrInconsistent) << d.what;
        EXPECT_EQ(cursor.Remove("second", 6, nullptr), api::kErrInconsistent) << d.what;
        ExtDirEntry e{};
        cursor.SetPosition(0);
        Result rc = api::kOk;
        // Two good entries come before the damage, so a correct walk ends well within 10 steps.
        // The bound keeps a cursor that stands still from hanging the test.
        for (int guard = 0; guard < 10 && (rc = cursor.Next(&e)) == api::kErrExists; ++guard) {
        }
        EXPECT_EQ(rc, api::kErrInconsistent) << d.what;
        EXPECT_TRUE(store.blocks == before) << d.what;
        ASSERT_FALSE(log.errors.empty());
        EXPECT_EQ(log.errors.front().text.rfind("nentry: name_len=", 0), 0u) << d.what;
    }
}

TEST(ExtDirCursor, WrongLeafChecksumIsNeverRewritten) {
    // A leaf whose checksum does not match is read, but not changed: a new
    // checksum would hide the damage.
    ExtDirVolume vol;
    vol.blockSize = 1024;
    vol.metadataCsum = true;
    vol.dirIndex = true;
    MemStore store(1024, 11, 0xABCD);
    CExtDirCursor cursor(&g_mm);
    ASSERT_EQ(cursor.Attach(vol, &store), api::kOk);
    ASSERT_EQ(cursor.InitNewDir(11, 2), api::kOk);
    ASSERT_EQ(cursor.Add("kept", 4, 20, kFtRegular), api::kOk);
    // Flips a bit in the last byte of the block, which belongs to the checksum stored in the
    // leaf's tail. The records stay intact, so the lookup below can still succeed.
    store.blocks[0][1023] ^= 0x40;
    const auto before = store.blocks;
    EXPECT_EQ(cursor.Lookup("kept", 4, nullptr), api::kErrExists);
    EXPECT_EQ(cursor.Add("more", 4, 21, kFtRegular), api::kErrInconsistent);
    EXPECT_EQ(cursor.Remove("kept", 4, nullptr), api::kErrInconsistent);
    EXPECT_TRUE(store.blocks == before);
}

TEST(ExtDirCursor, DamagedIndexFallsBackToReadingEveryBlock) {
    ExtDirVolume vol;
    vol.blockSize = 1024;
    vol.dirIndex = true;
    MemStore store(1024, 11, 0);
    CExtDirCursor cursor(&g_mm);
    ASSERT_EQ(cursor.Attach(vol, &store), api::kOk);
    ASSERT_EQ(cursor.InitNewDir(11, 2), api::kOk);
    for (int i = 0; i < 400; ++i) {
        const std::string s = NameOf(i);
        ASSERT_EQ(cursor.Add(s.data(), uint32_t(s.size()), 100 + i, kFtRegular), api::kOk);
    }
    ASSERT_TRUE(cursor.IsHTree());
    // Each row overwrites one byte of the root. Byte 35 is the high byte of the count, so 0x7F
    // makes it at least 32,512 against a limit of 124. Byte 39 is the top byte of the first
    // child's block number, so 0x40 moves it beyond 1,000,000,000.
    struct Damage {
        const char* what;
        uint32_t offset;
        uint8_t value;
    } damages[] = {
        {"depth", 30, 3},
        {"info length", 29, 9},
        {"hash version", 28, 7},
        {"count above limit", 35, 0x7F},
        {"child past the end", 39, 0x40},
    };
    for (const auto& d : damages) {
        auto saved = store.blocks[0];
        store.blocks[0][d.offset] = d.value;
        EXPECT_FALSE(cursor.IsHTree()) << d.what;
        // Every 37th name, 11 in all, spreads the lookups over different leaves.
        for (int i = 0; i < 400; i += 37) {
            const std::string s = NameOf(i);
            EXPECT_EQ(cursor.Lookup(s.data(), uint32_t(s.size()), nullptr), api::kErrExists)
                << d.what;
        }
        const auto before = store.blocks;
        // Lookups may fall back to reading all blocks, but an add may not: a name placed without
        // the index could land in a leaf where its hash does not belong.
        EXPECT_EQ(cursor.Add("new-name", 8, 7, kFtRegular), api::kErrInconsistent) << d.what;
        EXPECT_TRUE(store.blocks == before) << d.what;
        // Restoring the root keeps the damages separate, and the check after the loop shows that
        // the index is accepted again.
        store.blocks[0] = saved;
    }
    EXPECT_TRUE(cursor.IsHTree());
}

TEST(ExtDirCursor, RandomDamageGivesErrorsNotCrashes) {
    // Bytes of a one- and a two-level folder overwritten at random: every
    // call ends with a result (the sanitizers watch the reads).
    ExtDirVolume vol;
    vol.blockSize = 1024;
    vol.dirIndex = true;
    for (const int names : {300, 6000}) {
        // Built once and copied for each round, so that damage does not pile up from one round to
        // the next.
        MemStore pristine(1024, 11, 0);
        {
            CExtDirCursor cursor(&g_mm);
            ASSERT_EQ(cursor.Attach(vol, &pristine), api::kOk);
            ASSERT_EQ(cursor.InitNewDir(11, 2), api::kOk);
            for (int i = 0; i < names; ++i) {
                const std::string s = NameOf(i);
                ASSERT_EQ(cursor.Add(s.data(), uint32_t(s.size()), 100 + i, kFtRegular), api::kOk);
            }
        }
        // A fixed start for each size makes a failing round repeatable.
        uint32_t seed = 12345u + uint32_t(names);
        auto next = [&seed]() {
            seed = seed * 1103515245u + 12345u;
            // The low bits of such a generator repeat after short periods, so the lowest eight are
            // dropped.
            return seed >> 8;
        };
        const int rounds = names > 1000 ? 60 : 300;
        for (int round = 0; round < rounds; ++round) {
            MemStore store = pristine;
            const int hits = 1 + int(next() % 8);
            for (int h = 0; h < hits; ++h) {
                // Index blocks get hit more often than their share.
                const size_t b = next() % 3 == 0 ? (next() % 2 == 0 ? 0 : store.blocks.size() - 1)
                                                 : next() % store.blocks.size();
                store.blocks[b][next() % 1024] = uint8_t(next());
            }
            CExtDirCursor cursor(&g_mm);
            ASSERT_EQ(cursor.Attach(vol, &store), api::kOk);
            for (int i = 0; i < 20; ++i) {
                // Up to 50 numbers past the end are asked for as well, so names that were never
                // added are looked up in damaged blocks too.
                const std::string s = NameOf(int(next() % uint32_t(names + 50)));
                const Result found = cursor.Lookup(s.data(), uint32_t(s.size()), nullptr);
                EXPECT_TRUE(found == api::kErrExists || found == api::kErrNotFound ||
                            found == api::kErrInconsistent)
                    << std::hex << found;
            }
            ExtDirEntry e{};
            int listed = 0;
            Result rc = api::kOk;
            cursor.SetPosition(0);
            // The bound is far above the number of names, so reaching it means that the damage
            // sent the listing in circles.
            while ((rc = cursor.Next(&e)) == api::kErrExists && listed < 100000) {
                ++listed;
            }
            EXPECT_LT(listed, 100000);
            const std::string s = NameOf(int(next() % uint32_t(names)));
            // The results are ignored on purpose: depending on the damage these calls may succeed
            // or fail, and what matters is that they return.
            cursor.Remove(s.data(), uint32_t(s.size()), nullptr);
            cursor.Add("added-name", 10, 7, kFtRegular);
        }
    }
}

// A store that writes as the volume's block cache does: what was written
// since the last barrier reaches the disk in ascending block order, and a
// cut lets only the first `cutAt` of those writes through.
class CacheOrderStore : public MemStore {
public:
    using MemStore::MemStore;
    Result WriteDirBlock(uint64_t index, const uint8_t* buffer) override {
        if (index > DirBlockCount()) {
            return api::kErrInvalid;
        }
        // A second write to the same block replaces the first one, so two versions with no barrier
        // between them leave only the later. Code that depends on the order of its writes must
        // call Barrier() between them.
        pending[index].assign(buffer, buffer + blockSize());
        return api::kOk;
    }
    Result ReadDirBlock(uint64_t index, uint8_t* buffer) override {
        // Reads see what is pending, as a cache would show it, so the cursor works on its own
        // latest writes even when they have not reached `blocks`.
        const auto it = pending.find(index);
        if (it != pending.end()) {
            std::memcpy(buffer, it->second.data(), blockSize());
            return api::kOk;
        }
        return MemStore::ReadDirBlock(index, buffer);
    }
    uint64_t DirBlockCount() const override {
        uint64_t n = blocks.size();
        // Pending blocks that follow the end without a gap count as part of the directory, so
        // several can be appended before a barrier.
        while (pending.count(n) != 0) {
            ++n;
        }
        return n;
    }
    Result Barrier() override {
        // Once cut, the store stays cut: nothing more reaches `blocks`, as after a loss of power.
        if (cut) {
            return api::kEngWrite;
        }
        for (auto& [index, data] : pending) {
            // `landed` counts across barriers, so cutAt is a position in the whole operation. With
            // cutAt = 3 and barriers of two writes each, the first lands whole and the second
            // stops after one.
            if (cutAt >= 0 && landed >= cutAt) {
                cut = true;
                break;
            }
            if (index >= blocks.size()) {
                blocks.resize(index + 1, std::vector<uint8_t>(blockSize()));
            }
            blocks[index] = data;
            ++landed;
        }
        pending.clear();
        return cut ? api::kEngWrite : api::kOk;
    }
    // The size kept by the base class is private. This value has to agree with the 1024 passed to
    // the constructor.
    uint32_t blockSize() const { return 1024; }

    // The map's ordering by block number is what gives the ascending write order in Barrier().
    std::map<uint64_t, std::vector<uint8_t>> pending;
    int cutAt = -1;
    int landed = 0;
    bool cut = false;
};

TEST(ExtDirCursor, CacheOrderedWritesCutAnywhereKeepEveryName) {
    ExtDirVolume vol;
    vol.blockSize = 1024;
    vol.dirIndex = true;
    // The last step, the node split, needs the second level first, so finding it ends the search
    // loop below. Byte 30 of the root is its depth, and a split node shows as a higher count at
    // offset 34.
    struct Step {
        const char* what;
        // Whether the add that turned `before` into `after` is this step.
        bool (*is)(const CacheOrderStore& before, const CacheOrderStore& after);
    } steps[] = {
        {"first index", [](const CacheOrderStore& b,
                           const CacheOrderStore& a) { return !b.indexed && a.indexed; }},
        {"leaf split",
         [](const CacheOrderStore& b, const CacheOrderStore& a) {
             return b.indexed && b.blocks[0][30] == 0 && a.blocks[0][30] == 0 &&
                    a.blocks.size() > b.blocks.size();
         }},
        {"second level",
         [](const CacheOrderStore& b, const CacheOrderStore& a) {
             return b.indexed && b.blocks[0][30] == 0 && a.blocks[0][30] == 1;
         }},
        {"node split",
         [](const CacheOrderStore& b, const CacheOrderStore& a) {
             return b.blocks[0][30] == 1 && base::LoadLe16(a.blocks[0].data() + 34) >
                                                base::LoadLe16(b.blocks[0].data() + 34);
         }},
    };
    // One walk finds where each step happens.
    CacheOrderStore grow(1024, 11, 0);
    CExtDirCursor cursor(&g_mm);
    ASSERT_EQ(cursor.Attach(vol, &grow), api::kOk);
    ASSERT_EQ(cursor.InitNewDir(11, 2), api::kOk);
    // The predicates read blocks[0], so the new directory must have left `pending` before the
    // first snapshot.
    ASSERT_EQ(grow.Barrier(), api::kOk);
    std::vector<CacheOrderStore> before(std::size(steps), grow);
    std::vector<int> at(std::size(steps), -1);
    for (int i = 0; i < 9000 && at.back() < 0; ++i) {
        // A copy from before the add. If the add turns out to be one of the steps, the copy is the
        // state from which it is replayed.
        const CacheOrderStore snapshot = grow;
        const std::string s = NameOf(i, 6);
        ASSERT_EQ(cursor.Add(s.data(), uint32_t(s.size()), 100 + i, kFtRegular), api::kOk);
        ASSERT_EQ(grow.Barrier(), api::kOk);
        for (size_t k = 0; k < std::size(steps); ++k) {
            // Records the first add that shows the step; later ones of the same kind are passed
            // over.
            if (at[k] < 0 && steps[k].is(snapshot, grow)) {
                at[k] = i;
                before[k] = snapshot;
            }
        }
    }
    for (size_t k = 0; k < std::size(steps); ++k) {
        ASSERT_GE(at[k], 0) << steps[k].what;
        const std::string s = NameOf(at[k], 6);
        // Replays the same add with 0, 1, 2 and more writes let through. If it takes three writes,
        // 0 to 2 are cut, and at 3 the last write lands before the limit is tested again, so the
        // operation is whole and the loop ends.
        for (int cutAt = 0;; ++cutAt) {
            CacheOrderStore store = before[k];
            store.cutAt = cutAt;
            // The snapshot still carries the count from growing the directory, which would make
            // the cut come too early.
            store.landed = 0;
            CExtDirCursor c(&g_mm);
            ASSERT_EQ(c.Attach(vol, &store), api::kOk);
            const Result rc = c.Add(s.data(), uint32_t(s.size()), 100 + at[k], kFtRegular);
            store.Barrier();  // the end of the operation: the cut drops the rest
            const bool whole = !store.cut;
            // A barrier that fails because of an earlier cut returns before it clears the map, so
            // writes queued after the cut are dropped here.
            store.pending.clear();
            // Every name before is still in a block of the folder.
            MemStore plain(1024, 11, 0);
            // Only the blocks are taken over and not the index flag, so the listing shows what is
            // on the disk regardless of the state of the index. A name that was copied to its new
            // block but not yet removed from the old one appears twice, which the set accepts.
            plain.blocks = store.blocks;
            CExtDirCursor walk(&g_mm);
            ASSERT_EQ(walk.Attach(vol, &plain), api::kOk);
            std::set<std::string> names = ListAll(walk);
            for (int i = 0; i < at[k]; ++i) {
                ASSERT_EQ(names.count(NameOf(i, 6)), 1u)
                    << steps[k].what << " cut after " << cutAt << " lost " << NameOf(i, 6);
            }
            if (whole) {
                // After a cut the index may be incomplete and only the names count. With all
                // writes through, the add must succeed and the index must be in order.
                EXPECT_EQ(rc, api::kOk) << steps[k].what;
                EXPECT_EQ(IndexProblems(store, vol), "") << steps[k].what;
                break;
            }
        }
    }
}

TEST(ExtDirCursor, FailedWritesLoseNoName) {
    // Every k: the writes up to k land, the rest fail; every name added
    // before is still found (the names the failed add moved included).
    ExtDirVolume vol;
    vol.blockSize = 1024;
    vol.dirIndex = true;
    for (int k = 0; k < 12; ++k) {
        MemStore store(1024, 11, 0);
        CExtDirCursor cursor(&g_mm);
        ASSERT_EQ(cursor.Attach(vol, &store), api::kOk);
        ASSERT_EQ(cursor.InitNewDir(11, 2), api::kOk);
        int added = 0;
        // Enough names that the last adds convert and split.
        while (store.blocks.size() < 3 || added < 60) {
            const std::string s = NameOf(added);
            ASSERT_EQ(cursor.Add(s.data(), uint32_t(s.size()), 100 + added, kFtRegular), api::kOk);
            ++added;
            if (added > 2000) {
                break;
            }
        }
        // failAfter is compared with the running total, so the limit is set relative to the writes
        // already made: k more land and the next one fails.
        store.failAfter = store.writes + k;
        int tried = added;
        Result rc = api::kOk;
        // Stops at the first add that fails. The limit of 200 ends the loop should none do so.
        for (; rc == api::kOk && tried < added + 200; ++tried) {
            const std::string s = NameOf(tried);
            rc = cursor.Add(s.data(), uint32_t(s.size()), 100 + tried, kFtRegular);
        }
        store.failAfter = -1;
        // Checks the names added before the failures began. The failing add may have been moving
        // some of them between leaves.
        for (int i = 0; i < added; ++i) {
            const std::string s = NameOf(i);
            const Result found = cursor.Lookup(s.data(), uint32_t(s.size()), nullptr);
            if (found != api::kErrExists) {
                // Only a linear scan may still see it: the index waits for
                // the checker, the entry is on disk.
                bool inBlocks = false;
                for (const auto& b : store.blocks) {
                    // Searches the raw bytes of each block for the name, so neither the index nor
                    // the record chain has to be intact.
                    inBlocks =
                        inBlocks || std::search(b.begin(), b.end(), s.begin(), s.end()) != b.end();
                }
                EXPECT_TRUE(inBlocks) << "k=" << k << " " << s;
            }
        }
    }
}

}  // namespace
