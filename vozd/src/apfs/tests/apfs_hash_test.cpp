// The name hash of directory records and folded-name comparison: the
// published reference values, UTF-8 checks, the non-folding form, Hangul,
// mark order, and agreement with apfsck, which checks the hash of every
// directory record of a container made by mkapfs after one record is given
// a new name.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "testing/tools.h"
#include "vozd/src/apfs/apfs_hash.h"
#include "vozd/src/apfs/apfs_object.h"

namespace {

using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::TempDir;
using VOZD::apfs::ApfsNameHash;
using VOZD::apfs::FoldedNamesEqual;
using VOZD::apfs::FoldName;

uint32_t Hash(const std::string& name, bool fold = true) {
    bool valid = false;
    const uint32_t h = ApfsNameHash(name.data(), name.size(), fold, &valid);
    EXPECT_TRUE(valid) << name;
    return h;
}

std::vector<uint32_t> Folded(const std::string& name, bool fold) {
    size_t count = 0;
    EXPECT_EQ(FoldName(name.data(), name.size(), fold, nullptr, 0, &count),
              name.empty() ? api::kOk : api::kErrMoreData);
    std::vector<uint32_t> out(count);
    EXPECT_EQ(FoldName(name.data(), name.size(), fold, out.data(), out.size(), &count), api::kOk);
    return out;
}

bool Same(const std::string& a, const std::string& b, bool fold) {
    return FoldedNamesEqual(a.data(), a.size(), b.data(), b.size(), fold);
}

TEST(ApfsNameHash, ReferenceValues) {
    const struct {
        const char* name;
        uint32_t hash;
    } kCases[] = {
        {"root", 0x2D9C79},   {"private-dir", 0x2B29A3}, {"\u00DF", 0x201E6B}, {"\u00C5", 0x261EED},
        {"\u03D1", 0x137B24}, {"\u1FC2", 0xBB0D1},       {"\u24B6", 0x20CCD3}, {"\u0419", 0x113252},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(Hash(c.name), c.hash) << c.name;
    }
}

TEST(ApfsNameHash, InvalidUtf8HashesToZero) {
    const char* const kNames[] = {
        "\x80",              // continuation without a lead
        "a\xC3",             // cut sequence
        "\xE2\x82",          // cut three-byte sequence
        "\xC0\x80",          // overlong NUL
        "\xC1\xBF",          // overlong
        "\xE0\x80\xAF",      // overlong three-byte form
        "\xF0\x80\x80\xAF",  // overlong four-byte form
        "\xED\xA0\x80",      // surrogate U+D800
        "\xED\xBF\xBF",      // surrogate U+DFFF
        "\xF4\x90\x80\x80",  // above U+10FFFF
        "\xF5\x80\x80\x80",  // lead byte past F4
        "\xFF",              // never a UTF-8 byte
        "ok\xC3(",           // bad continuation
        "e\xCC",             // cut inside a run of marks
    };
    for (const char* n : kNames) {
        const std::string name(n);
        for (bool fold : {true, false}) {
            bool valid = true;
            EXPECT_EQ(ApfsNameHash(name.data(), name.size(), fold, &valid), 0u) << name;
            EXPECT_FALSE(valid) << name;
            size_t count = 7;
            uint32_t out[16];
            EXPECT_EQ(FoldName(name.data(), name.size(), fold, out, 16, &count), api::kErrInvalid);
            EXPECT_EQ(count, 0u);
        }
    }
    // The longest forms that are valid.
    EXPECT_NE(Hash("\xF4\x8F\xBF\xBF"), 0u);
    EXPECT_NE(Hash("\xEE\x80\x80"), 0u);
}

TEST(ApfsNameHash, FoldingAndNonFoldingForms) {
    // Folding lowers case; the plain form keeps it; both decompose.
    EXPECT_EQ(Hash("README"), Hash("readme"));
    EXPECT_NE(Hash("README", false), Hash("readme", false));
    EXPECT_EQ(Hash("root", false), Hash("root"));
    EXPECT_EQ(Folded("\u00C5", false), (std::vector<uint32_t>{0x41, 0x30A}));
    EXPECT_EQ(Folded("\u00C5", true), (std::vector<uint32_t>{0x61, 0x30A}));
    EXPECT_EQ(Folded("\u00DF", false), (std::vector<uint32_t>{0xDF}));
    EXPECT_EQ(Folded("\u00DF", true), (std::vector<uint32_t>{0x73, 0x73}));
    // Full case folding: the ypogegrammeni of a decomposition folds too,
    // and a symbol letter folds to its letter.
    EXPECT_EQ(Folded("\u1FB3", true), (std::vector<uint32_t>{0x3B1, 0x3B9}));
    EXPECT_EQ(Folded("\u1FC2", true), (std::vector<uint32_t>{0x3B7, 0x300, 0x3B9}));
    EXPECT_EQ(Folded("\u03D1", true), (std::vector<uint32_t>{0x3B8}));
    EXPECT_EQ(Folded("\u03D1", false), (std::vector<uint32_t>{0x3D1}));
    // Letters beyond the basic plane fold (Deseret, Osage); a compatibility
    // decomposition is not applied.
    EXPECT_EQ(Folded("\U00010400", true), (std::vector<uint32_t>{0x10428}));
    EXPECT_EQ(Folded("\U000104B0", true), (std::vector<uint32_t>{0x104D8}));
    EXPECT_EQ(Folded("\U000104B0", false), (std::vector<uint32_t>{0x104B0}));
    EXPECT_EQ(Folded("\u24B6", true), (std::vector<uint32_t>{0x24D0}));
    // Case pairs and decompositions newer than the volumes' Unicode stay.
    EXPECT_EQ(Folded("\u1C90", true), (std::vector<uint32_t>{0x1C90}));
    EXPECT_EQ(Folded("\U00011938", false), (std::vector<uint32_t>{0x11938}));
    EXPECT_EQ(Folded("", true), std::vector<uint32_t>{});
    EXPECT_EQ(Hash(""), 0x3FFFFFu);
}

TEST(ApfsNameHash, HangulSyllablesDecompose) {
    // U+AC00 has no trailing consonant, U+AC01 and U+D7A3 have one.
    EXPECT_EQ(Folded("\uAC00", true), (std::vector<uint32_t>{0x1100, 0x1161}));
    EXPECT_EQ(Folded("\uAC01", false), (std::vector<uint32_t>{0x1100, 0x1161, 0x11A8}));
    EXPECT_EQ(Folded("\uD7A3", true), (std::vector<uint32_t>{0x1112, 0x1175, 0x11C2}));
    // A syllable and its conjoining letters are one name.
    EXPECT_EQ(Hash("\uD55C\uAE00"), Hash("\u1112\u1161\u11AB\u1100\u1173\u11AF"));
    EXPECT_TRUE(Same("\uD55C\uAE00", "\u1112\u1161\u11AB\u1100\u1173\u11AF", false));
    // The syllables' neighbours are not syllables.
    EXPECT_EQ(Folded("\uD7A4", true), (std::vector<uint32_t>{0xD7A4}));
    EXPECT_EQ(Folded("\uABFF", true), (std::vector<uint32_t>{0xABFF}));
}

TEST(ApfsNameHash, MarksTakeCanonicalOrder) {
    // Dot below (class 220) goes before acute (230), whichever was stored
    // first and whether it came from a precomposed letter.
    const std::vector<uint32_t> ordered = {0x61, 0x323, 0x301};
    EXPECT_EQ(Folded("a\u0301\u0323", false), ordered);
    EXPECT_EQ(Folded("a\u0323\u0301", false), ordered);
    EXPECT_EQ(Folded("\u00E1\u0323", false), ordered);
    EXPECT_EQ(Folded("\u1EA1\u0301", false), ordered);
    // Marks of one class keep their order.
    EXPECT_EQ(Folded("a\u0301\u0300\u0323", false),
              (std::vector<uint32_t>{0x61, 0x323, 0x301, 0x300}));
    EXPECT_NE(Hash("a\u0301\u0300"), Hash("a\u0300\u0301"));
    // The folded ypogegrammeni is a letter, not a mark: the acute stays
    // behind it.
    EXPECT_EQ(Folded("\u03B1\u0345\u0301", true), (std::vector<uint32_t>{0x3B1, 0x3B9, 0x301}));
    EXPECT_EQ(Folded("\u03B1\u0345\u0301", false), (std::vector<uint32_t>{0x3B1, 0x301, 0x345}));
    // A run of marks longer than any buffer, ending the name.
    std::string many = "x";
    std::vector<uint32_t> expect = {'x'};
    for (int i = 0; i < 300; ++i) {
        many += i % 2 == 0 ? "\u0301" : "\u0323";
    }
    expect.insert(expect.end(), 150, 0x323);
    expect.insert(expect.end(), 150, 0x301);
    EXPECT_EQ(Folded(many, true), expect);
    // A starter after the run, and a run at the very start of a name.
    EXPECT_EQ(Folded("\u0301\u0323b", true), (std::vector<uint32_t>{0x323, 0x301, 'b'}));
}

TEST(ApfsNameHash, FoldedNamesCompare) {
    const struct {
        const char* a;
        const char* b;
        bool fold;
        bool same;
    } kCases[] = {
        {"README", "readme", true, true},
        {"README", "readme", false, false},
        {"\u00E9", "e\u0301", true, true},  // precomposed and decomposed
        {"\u00E9", "e\u0301", false, true},
        {"\u00C9", "e\u0301", true, true},
        {"\u00C9", "e\u0301", false, false},
        {"Stra\u00DFe", "STRASSE", true, true},
        {"Stra\u00DFe", "strasse", false, false},
        {"a\u0301\u0323", "\u1EA1\u0301", true, true},
        {"\u212B", "\u00E5", true, true},  // the angstrom sign is A with ring
        {"file", "files", true, false},
        {"files", "file", true, false},
        {"", "", true, true},
        {"a", "", true, false},
        // Bytes that are not UTF-8 are one name only with themselves.
        {"a\xFF", "a\xFF", true, true},
        {"A\xFF", "a\xFF", true, false},
        {"a\xFF", "a", true, false},
        {"a", "a\xFF", true, false},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(Same(c.a, c.b, c.fold), c.same) << c.a << " / " << c.b << " fold " << c.fold;
        EXPECT_EQ(Same(c.b, c.a, c.fold), c.same) << c.b << " / " << c.a << " fold " << c.fold;
        if (c.same) {
            EXPECT_EQ(ApfsNameHash(c.a, std::strlen(c.a), c.fold, nullptr),
                      ApfsNameHash(c.b, std::strlen(c.b), c.fold, nullptr))
                << c.a;
        }
    }
}

TEST(ApfsNameHash, FoldNameReportsRoomNeeded) {
    uint32_t out[2] = {0xAAAA, 0xAAAA};
    size_t count = 0;
    // Three code points for two: nothing written past the room.
    EXPECT_EQ(FoldName("\uAC01", 3, true, out, 1, &count), api::kErrMoreData);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(out[0], 0x1100u);
    EXPECT_EQ(out[1], 0xAAAAu);
    EXPECT_EQ(FoldName(nullptr, 3, true, out, 2, &count), api::kErrInvalid);
    EXPECT_EQ(FoldName(nullptr, 0, true, out, 2, &count), api::kOk);
    EXPECT_EQ(count, 0u);
}

// --- apfsck ----------------------------------------------------------------

const std::string kOld("private-dir", 12);  // with its NUL

// A container made by mkapfs whose directory record "private-dir" (11
// bytes) can be renamed: the record's key and the inode's name field are
// rewritten in place, with a chosen hash, and the node's checksum renewed.
class RenamedRecord {
public:
    RenamedRecord(const TempDir& dir, const std::string& options) : m_path(dir / "c.img") {
        const std::string make = "truncate -s 512M " + Quote(m_path) + " && mkapfs " + options +
                                 " " + Quote(m_path) + " >/dev/null 2>&1";
        if (RunShell(make) != 0) {
            ADD_FAILURE() << "mkapfs failed";
            return;
        }
        Find();
    }

    bool Ready() const { return !m_block.empty(); }

    // apfsck's verdict on the record renamed to `name` with `hash`: false
    // only when it finds the record's hash wrong.
    bool HashAccepted(const std::string& name, uint32_t hash) {
        std::vector<uint8_t> b = m_block;
        EXPECT_EQ(name.size(), kOld.size() - 1);
        for (size_t at : m_names) {
            std::memcpy(b.data() + at, name.data(), name.size());
        }
        VOZD::apfs::Put32(b.data() + m_names[0] - 4, hash << 10 | uint32_t(kOld.size()));
        VOZD::apfs::CreateFSum(b.data(), b.size());
        const int fd = open(m_path.c_str(), O_WRONLY);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(pwrite(fd, b.data(), b.size(), off_t(m_offset)), ssize_t(b.size()));
        close(fd);
        std::string out;
        RunShell("timeout 20 apfsck " + Quote(m_path), &out);
        return out.find("filename hash is corrupted") == std::string::npos;
    }

private:
    // The block holding the record: its key is the header of parent 1,
    // type 9, then the length-and-hash word and the name.
    void Find() {
        const int fd = open(m_path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        std::vector<uint8_t> block(kBlock);
        off_t at = 0;
        while ((at = lseek(fd, at, SEEK_DATA)) >= 0) {
            if (pread(fd, block.data(), kBlock, at) != ssize_t(kBlock)) {
                break;
            }
            for (size_t i = 12; i + kOld.size() <= kBlock; ++i) {
                if (std::memcmp(block.data() + i, kOld.data(), kOld.size()) == 0 &&
                    VOZD::apfs::Le64(block.data() + i - 12) == 0x9000000000000001ull) {
                    m_offset = uint64_t(at);
                    m_block = block;
                    for (size_t j = 0; j + kOld.size() <= kBlock; ++j) {
                        if (std::memcmp(block.data() + j, kOld.data(), kOld.size()) == 0) {
                            m_names.push_back(j);
                        }
                    }
                    // The record's own name first.
                    std::swap(*std::find(m_names.begin(), m_names.end(), i), m_names[0]);
                    close(fd);
                    return;
                }
            }
            at += off_t(kBlock);
        }
        close(fd);
        ADD_FAILURE() << "no record of private-dir in the image";
    }

    static constexpr size_t kBlock = 4096;
    std::string m_path;
    uint64_t m_offset = 0;
    std::vector<uint8_t> m_block;
    std::vector<size_t> m_names;
};

// Names that exercise every rule, padded with 'x' to the record's 11 bytes.
// apfsck loops on the precomposed Greek letters with a ypogegrammeni behind
// another mark (U+1F80..), so they are left out.
const char* const kOracleNames[] = {
    "\u00C5\u00C9\u00CE",  // Latin decompositions
    "\u00DF",              // folds to two letters
    "\u03D1",
    "\u24B6",
    "\u0419",
    "\u1FB3",        // ypogegrammeni in a decomposition
    "\u017F\u03C2",  // long s, final sigma
    "\uFB03",        // a ligature: no compatibility decomposition
    "\u0130",        // I with dot above
    "\u2126\u212B",  // ohm and angstrom signs
    "\u01C5",        // a titlecase letter
    "\uAC00\uAC01",  // Hangul
    "a\u0301\u0323",
    "\u00E9\u0323",
    "\u0F73",  // Tibetan: two marks of different classes
    "\u0344",  // two marks from one
    "\U00010400",
    "\U000104B0",
    "\uAB70",
    "\u1C90",      // Georgian capital of Unicode 11: no case pair yet
    "\U00011938",  // a decomposition of Unicode 13: none yet
    "\u0345\u0301",
    "AbC\u0345",
};

std::string Padded(const std::string& name) {
    std::string out = name;
    out.resize(11, 'x');
    return out;
}

void CheckAgainstApfsck(const std::string& options, bool fold) {
    ORV_REQUIRE_TOOL("mkapfs", "apfsck", "truncate", "timeout");
    TempDir dir;
    RenamedRecord image(dir, options);
    ASSERT_TRUE(image.Ready());
    for (const char* n : kOracleNames) {
        const std::string name = Padded(n);
        ASSERT_EQ(name.size(), 11u) << n;
        const uint32_t h = Hash(name, fold);
        EXPECT_TRUE(image.HashAccepted(name, h)) << "apfsck refuses the hash of " << n;
        EXPECT_FALSE(image.HashAccepted(name, h ^ 1)) << "apfsck takes any hash of " << n;
    }
}

TEST(ApfsNameHash, AgreesWithApfsckOnCaseInsensitiveVolume) {
    CheckAgainstApfsck("", true);
}

TEST(ApfsNameHash, AgreesWithApfsckOnCaseSensitiveVolume) {
    CheckAgainstApfsck("-s", false);
}

}  // namespace
