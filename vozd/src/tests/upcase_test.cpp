/*
 * Checks the NTFS and exFAT upper-casing code: its three built-in compact tables, the compression
 * and validation of such tables, name comparison and the name hash. The table tests expand a
 * compact table to a flat array of 65536 entries, run it through the fixture's Compress helper and
 * compare the results entry by entry. Three tests take their expected data from outside, reading a
 * table or a directory order from volumes made with mkntfs and mkfs.exfat. The fixture owns one
 * memory manager per test and checks at teardown that no bytes are still in use, so a test must
 * free what it receives.
 */
#include "vozd/src/upcase.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "core/mem_mgr.h"
#include "testing/tools.h"

namespace {

using Table = std::vector<uint16_t>;
using plat::testing::Quote;
using plat::testing::TempDir;

// Hands out `allowed` blocks, then fails; everything goes to a real manager
// that the fixture checks for leaks.
class FailingMemory : public api::IBaseMemoryManager {
public:
    // The inner manager is borrowed and must outlive this object.
    FailingMemory(api::IBaseMemoryManager* inner, int allowed) : m_inner(inner), m_left(allowed) {}
    void* Memset(void* d, int v, size_t n) override { return m_inner->Memset(d, v, n); }
    void* Memcpy(void* d, const void* s, size_t n) override { return m_inner->Memcpy(d, s, n); }
    int Memcmp(const void* a, const void* b, size_t n) override { return m_inner->Memcmp(a, b, n); }
    void* Memmove(void* d, const void* s, size_t n) override { return m_inner->Memmove(d, s, n); }
    void* Malloc(size_t size, uint32_t flags) override {
        // The count stays at zero once used up: with 2 allowed, the third request fails and so
        // does any after it.
        if (m_left == 0) {
            return nullptr;
        }
        --m_left;
        return m_inner->Malloc(size, flags);
    }
    void Free(void* p) override { m_inner->Free(p); }
    void* Malloc(size_t size, const char*, int, uint32_t flags) override {
        // Goes through the two-argument overload, so a request counts once whichever form is
        // called.
        return Malloc(size, flags);
    }
    // Left empty because the inner manager belongs to the fixture, which releases it in TearDown.
    void Destroy() override {}

private:
    api::IBaseMemoryManager* m_inner;
    int m_left;
};

// A fresh manager for each test ties the leak check to the test that just ran.
class UpcaseTest : public ::testing::Test {
protected:
    void SetUp() override { m_mm = new core::TMemMgr(nullptr, 0); }
    void TearDown() override {
        api::IMemoryManager::MemStat stat{};
        m_mm->GetStat(&stat);
        EXPECT_EQ(stat.bytesInUse, 0u) << "memory left allocated";
        m_mm->Release();
    }

    // Compresses a full table split into pages of the order's size.
    bool Compress(const Table& full, uint32_t order, Table* out, VOZD::UPCASE_TYPE* type,
                  api::IBaseMemoryManager* with = nullptr) {
        std::vector<const uint16_t*> pages;
        // A page of order n holds 2^n bytes, thus 2^(n-1) characters: order 12 gives 32 pages of
        // 2048 characters, order 17 a single page. Callers must keep to 1..17, since order 0 would
        // make the shift invalid.
        const uint32_t per = 1u << (order - 1);
        for (uint32_t c = 0; c < VOZD::kUpcaseChars; c += per) {
            pages.push_back(full.data() + c);
        }
        // Both outputs start with junk, so the checks below show that the function sets them
        // itself, to null and 0 on failure.
        uint16_t* t = reinterpret_cast<uint16_t*>(1);
        uint32_t n = 77;
        bool ok = VOZD::CompressUpcaseTable(with ? with : m_mm, pages.data(), order, &t, &n, type);
        out->clear();
        if (ok) {
            EXPECT_NE(t, nullptr);
            out->assign(t, t + n);
            // Freed through the real manager even when `with` was used, because FailingMemory
            // takes its blocks from there.
            m_mm->Free(t);
        } else {
            EXPECT_EQ(t, nullptr);
            EXPECT_EQ(n, 0u);
        }
        return ok;
    }

    core::TMemMgr* m_mm = nullptr;
};

Table Expanded(VOZD::UPCASE_TYPE type) {
    // Starts from zeros and not from the identity, so a character left unwritten shows up as 0
    // instead of passing for one without an upper case.
    Table t(VOZD::kUpcaseChars, 0);
    VOZD::CreateUpCase(type, t.data());
    return t;
}

Table Identity() {
    Table t(VOZD::kUpcaseChars);
    for (uint32_t c = 0; c < VOZD::kUpcaseChars; ++c) {
        t[c] = static_cast<uint16_t>(c);
    }
    return t;
}

// Counts the characters that do not map to themselves.
int Changed(const Table& t) {
    int n = 0;
    for (uint32_t c = 0; c < VOZD::kUpcaseChars; ++c) {
        n += t[c] != c;
    }
    return n;
}

int Apart(const Table& a, const Table& b) {
    int n = 0;
    for (uint32_t c = 0; c < VOZD::kUpcaseChars; ++c) {
        n += a[c] != b[c];
    }
    return n;
}

// Reads little-endian units whatever the host's byte order: bytes 41 00 give 0x0041. An odd last
// byte is dropped. The uint8_t casts keep a signed char from spreading its sign into the high
// bits.
Table FromBytes(const std::string& bytes) {
    Table t(bytes.size() / 2);
    for (size_t i = 0; i < t.size(); ++i) {
        t[i] = static_cast<uint16_t>(static_cast<uint8_t>(bytes[2 * i]) |
                                     static_cast<uint8_t>(bytes[2 * i + 1]) << 8);
    }
    return t;
}

// Works from the highest byte down, so 78 56 34 12 gives 0x12345678. The caller must make sure
// that at + 3 is inside the string.
uint32_t Le32(const std::string& d, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) {
        v = v << 8 | static_cast<uint8_t>(d[at + i]);
    }
    return v;
}

// The up-case table of an exFAT volume: boot sector, root directory, the
// up-case table entry (0x82), then its run-length form (0xFFFF, n: n
// characters that are their own upper case). Empty when anything is amiss.
Table ExfatUpcase(const std::string& d) {
    if (d.size() < 512) {
        return {};
    }
    const uint32_t sectorShift = static_cast<uint8_t>(d[108]);
    const uint32_t clusterShift = static_cast<uint8_t>(d[109]);
    // The shifts come from the image and are bounded before use. A cluster is then at most 2^28
    // bytes, and that times a 32-bit cluster number still fits in 64 bits.
    if (sectorShift < 9 || sectorShift > 12 || clusterShift > 16) {
        return {};
    }
    const uint64_t sector = 1ull << sectorShift;
    const uint64_t cluster = sector << clusterShift;
    const uint64_t heap = Le32(d, 88) * sector;
    // Cluster numbers start at 2, so cluster 2 lies at the start of the heap. A smaller number
    // would wrap, hence the test for it ahead of each use.
    auto at = [&](uint32_t c) { return heap + (uint64_t{c} - 2) * cluster; };
    const uint32_t root = Le32(d, 96);
    if (root < 2 || at(root) + cluster > d.size()) {
        return {};
    }
    // Searches the first cluster of the root directory, in entries of 32 bytes; type 0 marks the
    // end of the directory.
    for (uint64_t e = at(root); e < at(root) + cluster; e += 32) {
        const uint8_t type = static_cast<uint8_t>(d[e]);
        if (type == 0) {
            break;
        }
        if (type != 0x82) {
            continue;
        }
        const uint32_t first = Le32(d, e + 20);
        const uint64_t length = Le32(d, e + 24) | uint64_t{Le32(d, e + 28)} << 32;
        // 131072 bytes are 65536 characters of two bytes, the largest full table. The data is then
        // read as one contiguous stretch, without following a cluster chain.
        if (first < 2 || length > 131072 || at(first) + length > d.size()) {
            return {};
        }
        Table units = FromBytes(d.substr(at(first), length));
        Table t;
        for (size_t i = 0; i < units.size(); ++i) {
            // For example 0xFFFF, 0x0061, 0x0041 yields entries 0 to 0x60 unchanged and then 0x61
            // mapped to 0x41. A 0xFFFF in the last unit has no count after it and is taken as a
            // plain entry.
            if (units[i] == 0xFFFF && i + 1 < units.size()) {
                for (uint32_t k = 0; k < units[i + 1]; ++k) {
                    t.push_back(static_cast<uint16_t>(t.size()));
                }
                ++i;
            } else {
                t.push_back(units[i]);
            }
        }
        // A table that stops early leaves the remaining characters as their own upper case. One
        // whose runs add up to more than 65536 entries fails the size test that follows.
        while (t.size() < VOZD::kUpcaseChars) {
            t.push_back(static_cast<uint16_t>(t.size()));
        }
        if (t.size() != VOZD::kUpcaseChars) {
            return {};
        }
        return t;
    }
    return {};
}

// Decodes UTF-8 without validating it. The lead byte gives its low bits and the number of bytes to
// follow, which add six bits each: C3 A9 starts with 3 and becomes 3 * 64 + 0x29 = 0xE9. A
// sequence cut short by the end of the string yields what was gathered so far.
std::u16string Utf16(const std::string& s) {
    std::u16string out;
    for (size_t i = 0; i < s.size();) {
        const uint8_t b = static_cast<uint8_t>(s[i]);
        uint32_t c = b;
        int more = 0;
        if (b >= 0xF0) {
            c = b & 7;
            more = 3;
        } else if (b >= 0xE0) {
            c = b & 15;
            more = 2;
        } else if (b >= 0xC0) {
            c = b & 31;
            more = 1;
        }
        ++i;
        for (; more > 0 && i < s.size(); --more, ++i) {
            c = c << 6 | (static_cast<uint8_t>(s[i]) & 63);
        }
        // Characters above 0xFFFF need a surrogate pair: 0x1F600 leaves 0xF600, whose upper ten
        // bits give 0xD83D and whose lower ten give 0xDE00.
        if (c >= 0x10000) {
            c -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 | c >> 10));
            out.push_back(static_cast<char16_t>(0xDC00 | (c & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(c));
        }
    }
    return out;
}

// Lengths are passed in 16-bit units, so a surrogate pair counts as two. A null table asks for the
// binary comparison.
int32_t Compare(const std::u16string& a, const std::u16string& b, const uint16_t* table) {
    return VOZD::CompareNtfsNames(
        reinterpret_cast<const uint16_t*>(a.data()), static_cast<uint32_t>(a.size()),
        reinterpret_cast<const uint16_t*>(b.data()), static_cast<uint32_t>(b.size()), table);
}

uint32_t Hash(const std::u16string& s, const uint16_t* table) {
    return VOZD::GetNtfsNameHashIns(reinterpret_cast<const uint16_t*>(s.data()),
                                    static_cast<uint32_t>(s.size()), table);
}

TEST_F(UpcaseTest, BuiltInTablesHaveTheirFiguresAndAreSound) {
    const Table xp = Expanded(VOZD::UPCASE_XP);
    const Table vista = Expanded(VOZD::UPCASE_VISTA);
    const Table win7 = Expanded(VOZD::UPCASE_WIN7);
    // Vista changes 874 - 636 = 238 more characters than XP and differs from it in exactly 238,
    // which fits a pure extension. Windows 7 changes 99 more than Vista but differs in 109, so it
    // also drops or alters some mappings; 0x03C2 is one of them.
    EXPECT_EQ(Changed(xp), 636);
    EXPECT_EQ(Changed(vista), 874);
    EXPECT_EQ(Changed(win7), 973);
    EXPECT_EQ(Apart(xp, vista), 238);
    EXPECT_EQ(Apart(vista, win7), 109);
    for (auto type : {VOZD::UPCASE_XP, VOZD::UPCASE_VISTA, VOZD::UPCASE_WIN7}) {
        uint32_t n = 0;
        const uint16_t* t = VOZD::GetUpcaseTable(type, &n);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(VOZD::ValidateCompactUpcase(t, n), api::kOk);
        // The fast path for 'a'..'z' and below agrees with the stored data.
        const Table full = Expanded(type);
        for (uint32_t c = 0; c < 128; ++c) {
            EXPECT_EQ(full[c], c >= 'a' && c <= 'z' ? c - 32 : c) << type << " " << c;
        }
    }
    // Starts at 5 to show that an unknown type sets the count to 0 besides returning null.
    uint32_t n = 5;
    EXPECT_EQ(VOZD::GetUpcaseTable(VOZD::UPCASE_UNKNOWN, &n), nullptr);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(sizeof(VOZD::s_TableXp) / 2, 1152u);
    EXPECT_EQ(sizeof(VOZD::s_TableVista) / 2, 1408u);
    EXPECT_EQ(sizeof(VOZD::s_TableWin7) / 2, 1488u);
    // The XP table holds no mapping that Vista lacks.
    for (uint32_t c = 0; c < VOZD::kUpcaseChars; ++c) {
        if (xp[c] != c) {
            EXPECT_EQ(xp[c], vista[c]) << c;
        }
    }
}

TEST_F(UpcaseTest, EachBuiltInTableCompressesBackToItself) {
    struct Case {
        VOZD::UPCASE_TYPE type;
        const uint16_t* table;
        uint32_t entries;
    };
    const Case cases[] = {{VOZD::UPCASE_XP, VOZD::s_TableXp, VOZD::kUpcaseXpEntries},
                          {VOZD::UPCASE_VISTA, VOZD::s_TableVista, VOZD::kUpcaseVistaEntries},
                          {VOZD::UPCASE_WIN7, VOZD::s_TableWin7, VOZD::kUpcaseWin7Entries}};
    for (const Case& c : cases) {
        // 65536 pages of one character, 32 pages of 2048 and a single page: the output must not
        // depend on the split.
        for (uint32_t order : {1u, 12u, 17u}) {
            Table out;
            VOZD::UPCASE_TYPE type = VOZD::UPCASE_UNKNOWN;
            ASSERT_TRUE(Compress(Expanded(c.type), order, &out, &type)) << c.type;
            EXPECT_EQ(type, c.type) << order;
            // Equality of the arrays requires the compressor to lay out its blocks in the same
            // order as the stored tables; an equivalent table in another order would fail.
            EXPECT_EQ(out, Table(c.table, c.table + c.entries)) << c.type << " " << order;
        }
    }
}

TEST_F(UpcaseTest, Windows7TableIsTheUpCaseFileOfMkntfs) {
    ORV_REQUIRE_TOOL("mkntfs", "ntfscat");
    TempDir dir;
    const std::string img = dir / "ntfs.img";
    // The single quotes keep the shell from expanding $UpCase as a variable. That file holds one
    // uncompressed 16-bit entry for each of the 65536 characters.
    ASSERT_EQ(plat::testing::RunShell("truncate -s 16M " + Quote(img) + " && mkntfs -F -Q " +
                                      Quote(img) + " && ntfscat " + Quote(img) + " '$UpCase' > " +
                                      Quote(dir / "upcase.bin")),
              0);
    const Table volume = FromBytes(plat::testing::ReadFile(dir / "upcase.bin"));
    ASSERT_EQ(volume.size(), VOZD::kUpcaseChars);
    EXPECT_EQ(Expanded(VOZD::UPCASE_WIN7), volume);
    Table out;
    VOZD::UPCASE_TYPE type = VOZD::UPCASE_UNKNOWN;
    ASSERT_TRUE(Compress(volume, 12, &out, &type));
    EXPECT_EQ(type, VOZD::UPCASE_WIN7);
}

TEST_F(UpcaseTest, VistaTableIsTheUpCaseTableOfMkfsExfat) {
    ORV_REQUIRE_TOOL("mkfs.exfat");
    TempDir dir;
    const std::string img = dir / "exfat.img";
    ASSERT_EQ(
        plat::testing::RunShell("truncate -s 16M " + Quote(img) + " && mkfs.exfat " + Quote(img)),
        0);
    const Table volume = ExfatUpcase(plat::testing::ReadFile(img));
    // ExfatUpcase returns an empty table on failure, so the size is asserted before any
    // comparison.
    ASSERT_EQ(volume.size(), VOZD::kUpcaseChars) << "no up-case table found";
    EXPECT_EQ(Expanded(VOZD::UPCASE_VISTA), volume);
    Table vista(VOZD::kUpcaseChars);
    // A separate entry point, which must give the same table as CreateUpCase with the Vista type.
    VOZD::CreateUpCaseVista(vista.data());
    EXPECT_EQ(vista, volume);
    Table out;
    VOZD::UPCASE_TYPE type = VOZD::UPCASE_UNKNOWN;
    ASSERT_TRUE(Compress(volume, 12, &out, &type));
    EXPECT_EQ(type, VOZD::UPCASE_VISTA);
}

TEST_F(UpcaseTest, OtherTablesCompressWithoutTypeAndExpandBack) {
    struct Case {
        const char* what;
        Table table;
    };
    Table oneOff = Expanded(VOZD::UPCASE_WIN7);
    oneOff[0x3C2] = 0x3A3;  // final sigma, as Vista has it
    Table tail = Expanded(VOZD::UPCASE_WIN7);
    // The compact form stores differences modulo 2^16: here the difference is 1, since 0xFFFF + 1
    // wraps to 0.
    tail[0xFFFF] = 0;
    Table lowerA = Expanded(VOZD::UPCASE_VISTA);
    lowerA['a'] = 'a';  // the stored data may disagree with the fast path
    const Case cases[] = {{"one character off Windows 7", oneOff},
                          {"last character wraps", tail},
                          {"identity", Identity()},
                          {"'a' kept", lowerA}};
    for (const Case& c : cases) {
        Table out;
        // Starts as a known type, so the call must set it back to UPCASE_UNKNOWN when the table
        // matches none of the three.
        VOZD::UPCASE_TYPE type = VOZD::UPCASE_WIN7;
        ASSERT_TRUE(Compress(c.table, 12, &out, &type)) << c.what;
        EXPECT_EQ(type, VOZD::UPCASE_UNKNOWN) << c.what;
        Table back(VOZD::kUpcaseChars, 0);
        ASSERT_EQ(
            VOZD::ExpandUpcaseTable(out.data(), static_cast<uint32_t>(out.size()), back.data()),
            api::kOk);
        EXPECT_EQ(back, c.table) << c.what;
        // Canonical: compressing the expansion again gives the same array.
        Table again;
        // Order 5 makes pages of 16 characters, so this pass also uses another split than the
        // first.
        ASSERT_TRUE(Compress(back, 5, &again, &type));
        EXPECT_EQ(again, out) << c.what;
    }
    Table out;
    VOZD::UPCASE_TYPE type;
    ASSERT_TRUE(Compress(Identity(), 12, &out, &type));
    // 256 top entries, one middle block and one leaf block: in the identity every difference is 0,
    // so all characters share the same two blocks.
    EXPECT_EQ(out.size(), 256u + 16 + 16);
}

TEST_F(UpcaseTest, TooManyDistinctBlocksAreRefused) {
    // Group g (of 16 characters) gets the difference d(g) at its first
    // character; groups 0..count-1 differ, the rest are plain.
    auto leaves = [](uint32_t count) {
        Table t = Identity();
        // Starts at 1 because group 0 has difference 0, like the plain groups: leaves(255) holds
        // the differences 0 to 254. For g = 4095 the sum 65520 + 4095 wraps to 4079, but the
        // difference modulo 2^16 is still 4095 and stays distinct.
        for (uint32_t g = 1; g < count; ++g) {
            t[g * 16] = static_cast<uint16_t>(g * 16 + g);
        }
        return t;
    };
    // High byte h has leaf (h & 15) in its first group and (h >> 4) in its
    // second: 16 distinct leaves, `count` distinct middle blocks.
    auto middles = [](uint32_t count) {
        Table t = Identity();
        for (uint32_t h = 0; h < 256; ++h) {
            // High bytes from `count` on repeat the last pattern; with count 255 that is only h =
            // 255, which reuses 254. A value of 0x25 puts difference 5 into the first group and 2
            // into the second.
            const uint32_t v = h < count ? h : count - 1;
            const uint32_t c = h * 256;
            t[c] = static_cast<uint16_t>(c + (v & 15));
            t[c + 16] = static_cast<uint16_t>(c + 16 + (v >> 4));
        }
        return t;
    };
    struct Case {
        const char* what;
        Table table;
        bool ok;
    };
    // The limit is 255 distinct blocks of either kind, and the cases with 255 and 256 sit on its
    // two sides.
    const Case cases[] = {{"255 leaf blocks", leaves(255), true},
                          {"256 leaf blocks", leaves(256), false},
                          {"4096 leaf blocks", leaves(4096), false},
                          {"255 middle blocks", middles(255), true},
                          {"256 middle blocks", middles(256), false}};
    for (const Case& c : cases) {
        Table out;
        VOZD::UPCASE_TYPE type = VOZD::UPCASE_XP;
        EXPECT_EQ(Compress(c.table, 12, &out, &type), c.ok) << c.what;
        if (c.ok) {
            Table back(VOZD::kUpcaseChars);
            ASSERT_EQ(
                VOZD::ExpandUpcaseTable(out.data(), static_cast<uint32_t>(out.size()), back.data()),
                api::kOk);
            EXPECT_EQ(back, c.table) << c.what;
        } else {
            EXPECT_EQ(type, VOZD::UPCASE_UNKNOWN) << c.what;
        }
    }
}

TEST_F(UpcaseTest, CompressRefusesBadArgumentsAndRunsOutOfMemoryCleanly) {
    const Table win7 = Expanded(VOZD::UPCASE_WIN7);
    std::vector<const uint16_t*> pages;
    // Built by hand with 2048 characters per page, since the Compress helper cannot pass null
    // arguments or invalid orders.
    for (uint32_t c = 0; c < VOZD::kUpcaseChars; c += 2048) {
        pages.push_back(win7.data() + c);
    }
    uint16_t* t = nullptr;
    uint32_t n = 0;
    VOZD::UPCASE_TYPE type = VOZD::UPCASE_UNKNOWN;
    // 0 and 18 lie just outside the valid range of 1 to 17; for 33 a 32-bit shift by order - 1
    // would be undefined.
    for (uint32_t order : {0u, 18u, 33u}) {
        EXPECT_FALSE(VOZD::CompressUpcaseTable(m_mm, pages.data(), order, &t, &n, &type)) << order;
    }
    EXPECT_FALSE(VOZD::CompressUpcaseTable(nullptr, pages.data(), 12, &t, &n, &type));
    EXPECT_FALSE(VOZD::CompressUpcaseTable(m_mm, nullptr, 12, &t, &n, &type));
    EXPECT_FALSE(VOZD::CompressUpcaseTable(m_mm, pages.data(), 12, nullptr, &n, &type));
    // This is the last of the 32 pages, so a null check that stops early would miss it.
    pages[31] = nullptr;
    EXPECT_FALSE(VOZD::CompressUpcaseTable(m_mm, pages.data(), 12, &t, &n, &type));
    EXPECT_EQ(t, nullptr);
    // Every allocation in turn fails; nothing is left allocated (TearDown).
    for (int allowed = 0; allowed < 3; ++allowed) {
        FailingMemory failing(m_mm, allowed);
        Table out;
        type = VOZD::UPCASE_WIN7;
        EXPECT_FALSE(Compress(win7, 12, &out, &type, &failing)) << allowed;
        EXPECT_EQ(type, VOZD::UPCASE_UNKNOWN);
    }
    // Three blocks are enough for this table, which shows that the loop above failed each
    // allocation in turn. If the compressor's number of allocations changes, both figures must
    // follow.
    FailingMemory enough(m_mm, 3);
    Table out;
    EXPECT_TRUE(Compress(win7, 12, &out, &type, &enough));
    EXPECT_EQ(type, VOZD::UPCASE_WIN7);
}

TEST_F(UpcaseTest, HostileCompactTablesAreRefusedBeforeUse) {
    Table good(VOZD::s_TableWin7, VOZD::s_TableWin7 + VOZD::kUpcaseWin7Entries);
    const uint32_t n = VOZD::kUpcaseWin7Entries;
    struct Case {
        const char* what;
        Table table;
        uint32_t entries;
    };
    Table topOut = good;
    // With n = 1488 the block would start at 1473 and end at 1489, one entry too far. Top entry
    // 0x12 serves the characters 0x1200 to 0x12FF.
    topOut[0x12] = static_cast<uint16_t>(n - 15);  // middle block runs past the end
    Table middleOut = good;
    // good[0x03] is the start of the middle block for 0x0300 to 0x03FF; its entry 4 points to the
    // leaf for 0x0340 to 0x034F.
    middleOut[good[0x03] + 4] = 0xFFF0;  // leaf block far outside
    Table leafEdge = good;
    // Start 1472 plus 16 entries ends exactly at 1488. Validation looks at ranges, not at whether
    // the mappings make sense.
    leafEdge[good[0x00] + 1] = static_cast<uint16_t>(n - 16);  // last 16 entries: allowed
    // The last two cases keep the data and shorten the stated size: one cuts off 16 entries that
    // an index still points to, the other goes below the 256 entries of the top level.
    const Case bad[] = {{"top index past the end", topOut, n},
                        {"middle index past the end", middleOut, n},
                        {"shorter than its indexes", good, n - 16},
                        {"no room for the top level", good, 255}};
    // The fill shows whether a refused expansion touched its output; all 65536 entries must still
    // hold it after the four bad tables.
    Table out(VOZD::kUpcaseChars, 0x5A5A);
    for (const Case& c : bad) {
        EXPECT_EQ(VOZD::ValidateCompactUpcase(c.table.data(), c.entries), api::kErrInconsistent)
            << c.what;
        EXPECT_EQ(VOZD::ExpandUpcaseTable(c.table.data(), c.entries, out.data()),
                  api::kErrInconsistent)
            << c.what;
    }
    EXPECT_EQ(std::count(out.begin(), out.end(), 0x5A5A), 65536) << "refusal wrote";
    EXPECT_EQ(VOZD::ValidateCompactUpcase(leafEdge.data(), n), api::kOk);
    EXPECT_EQ(VOZD::ValidateCompactUpcase(nullptr, n), api::kErrInvalid);
    EXPECT_EQ(VOZD::ExpandUpcaseTable(good.data(), n, nullptr), api::kErrInvalid);
}

TEST_F(UpcaseTest, UpcaseCharAndCreateUpCaseByType) {
    using VOZD::UPCASE_TYPE;
    struct Case {
        uint16_t c, xp, vista, win7;
    };
    // The rows include a character left as it is by the three tables (0x00DF) and ones on which
    // they disagree: 0x0219 maps from Vista on, 0x0250 only in Windows 7, and 0x03C2 in XP and
    // Vista but not in Windows 7.
    const Case cases[] = {
        {'a', 'A', 'A', 'A'},
        {'Z', 'Z', 'Z', 'Z'},
        {0x00E9, 0x00C9, 0x00C9, 0x00C9},
        {0x00DF, 0x00DF, 0x00DF, 0x00DF},
        {0x00FF, 0x0178, 0x0178, 0x0178},
        {0x03C2, 0x03A3, 0x03A3, 0x03C2},
        {0x03C3, 0x03A3, 0x03A3, 0x03A3},
        {0x0219, 0x0219, 0x0218, 0x0218},
        {0x2C30, 0x2C30, 0x2C00, 0x2C00},
        {0x1F80, 0x1F80, 0x1F88, 0x1F88},
        {0x0250, 0x0250, 0x0250, 0x2C6F},
        {0xFF41, 0xFF21, 0xFF21, 0xFF21},
        {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VOZD::UpcaseUnicodeCharEx(VOZD::UPCASE_XP, c.c), c.xp) << c.c;
        EXPECT_EQ(VOZD::UpcaseUnicodeCharEx(VOZD::UPCASE_VISTA, c.c), c.vista) << c.c;
        EXPECT_EQ(VOZD::UpcaseUnicodeCharEx(VOZD::UPCASE_WIN7, c.c), c.win7) << c.c;
        // For a single character an unknown type means no change, whereas CreateUpCase below falls
        // back to the Windows 7 table.
        EXPECT_EQ(VOZD::UpcaseUnicodeCharEx(VOZD::UPCASE_UNKNOWN, c.c), c.c);
        EXPECT_EQ(VOZD::UpcaseUnicodeCharEx(static_cast<UPCASE_TYPE>(7), c.c), c.c);
    }
    EXPECT_EQ(Expanded(VOZD::UPCASE_UNKNOWN), Expanded(VOZD::UPCASE_WIN7));
    EXPECT_EQ(Expanded(static_cast<UPCASE_TYPE>(9)), Expanded(VOZD::UPCASE_WIN7));
    // There is no expectation to check: a null output only has to be ignored without a crash.
    VOZD::CreateUpCase(VOZD::UPCASE_XP, nullptr);
    VOZD::CreateUpCaseVista(nullptr);
    const Table win7 = Expanded(VOZD::UPCASE_WIN7);
    // Covers the whole range, so the single-character lookup cannot drift from the expanded table.
    for (uint32_t c = 0; c < VOZD::kUpcaseChars; ++c) {
        ASSERT_EQ(VOZD::UpcaseUnicodeCharEx(VOZD::UPCASE_WIN7, static_cast<uint16_t>(c)), win7[c]);
    }
}

TEST_F(UpcaseTest, UppercaseStringWithAndWithoutTable) {
    std::u16string with = u"straße ς σ é z{";
    std::u16string without = with;
    // Works in place, which is possible because one unit maps to one unit: ß stays as it is
    // instead of growing to SS.
    VOZD::UppercaseStringN(reinterpret_cast<uint16_t*>(with.data()),
                           static_cast<uint32_t>(with.size()), VOZD::s_TableVista);
    EXPECT_EQ(with, u"STRAßE Σ Σ É Z{");
    // Without a table only a to z change; '{' is the code right after 'z' and checks the upper end
    // of that range.
    VOZD::UppercaseStringN(reinterpret_cast<uint16_t*>(without.data()),
                           static_cast<uint32_t>(without.size()), nullptr);
    EXPECT_EQ(without, u"STRAßE ς σ é Z{");
    std::u16string part = u"abcd";
    VOZD::UppercaseStringN(reinterpret_cast<uint16_t*>(part.data()), 2, VOZD::s_TableWin7);
    EXPECT_EQ(part, u"ABcd");
    VOZD::UppercaseStringN(nullptr, 5, VOZD::s_TableWin7);
}

TEST_F(UpcaseTest, CompareNamesCases) {
    struct Case {
        std::u16string a, b;
        int32_t withTable, binary;
    };
    // The result is the difference of the first unequal units, mapped if there is a table, or -1
    // or 1 when one name is a prefix of the other. For abc against ABCD the mapped units agree to
    // the end of the shorter name, giving -1, while the binary comparison stops at 'a' - 'A' = 32.
    // The 0xFFFF row would turn negative if the difference were cut to a signed 16-bit value.
    const Case cases[] = {
        {u"abc", u"ABCD", -1, 32},
        {u"ABCD", u"abc", 1, -32},
        {u"Straße", u"STRASSE", 0xDF - 'S', 't' - 'T'},
        {u"é", u"É", 0, 0xE9 - 0xC9},
        {u"é", u"F", 0xC9 - 'F', 0xE9 - 'F'},
        {u"", u"", 0, 0},
        {u"", u"a", -1, -1},
        {u"x\uFFFF", u"x\u0001", 0xFFFE, 0xFFFE},
        {u"ς", u"σ", 0x3C2 - 0x3A3, -1},  // Windows 7 keeps final sigma
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Compare(c.a, c.b, VOZD::s_TableWin7), c.withTable);
        EXPECT_EQ(Compare(c.a, c.b, nullptr), c.binary);
    }
    EXPECT_EQ(Compare(u"ς", u"σ", VOZD::s_TableVista), 0);
    const uint16_t x[] = {'x'};
    // A null name counts as empty whatever length comes with it.
    EXPECT_EQ(VOZD::CompareNtfsNames(nullptr, 4, x, 1, VOZD::s_TableWin7), -1);
    EXPECT_EQ(VOZD::CompareNtfsNames(x, 1, nullptr, 9, nullptr), 1);
}

// Names that ntfs-3g puts into the root directory of an mkntfs volume come
// back from ntfsls in the order of the directory index, which
// CompareNtfsNames must reproduce. ntfsls walks the index root and then the
// index blocks in disk order, which is the sorted order only while the
// directory has a single index block, so each group goes into a volume of
// its own and the test checks that the index root points to one block.
TEST_F(UpcaseTest, CompareOrdersNamesAsTheNtfsIndexOfNtfs3g) {
    ORV_REQUIRE_TOOL("mkntfs", "ntfscp", "ntfsls", "ntfsinfo");
    // Names in a group must still differ after upper-casing, because the neighbour check below
    // demands a strict order; hence suffixes as in É1. The signs between Z and a tell upper-casing
    // from lower-casing: ABCD precedes Abc_ because 'D' (0x44) is below '_' (0x5F), while 'd'
    // (0x64) is above it.
    const std::vector<std::vector<std::string>> groups = {
        {"abc", "ABCD", "abd", "Abc_", "x~", "x_", "x[", "x{", "x0", "Zeta", "zz", "e"},
        {"Straße", "STRASSE", "strasse2", "ß", "äpfel", "Äpfel2", "apfel", "é", "É1", "ÿ", "Ÿ1",
         "µ"},
        {"Σ", "σοφία", "ς", "Ωmega", "ωμέγα", "ά", "Ά1", "Μ1", "ᾀ", "ᾈ1", "ΐ", "ΰ1"},
        {"ǆ", "Ǆ1", "ǅ2", "ı", "I1", "İ2", "ŉ", "ſ", "S1", "ǉ", "Ǉ1", "ǰ"},
        {"ﬀ", "Ａwide", "ａ1", "Ж", "ж1", "ё", "Ё1", "ⓐ", "Ⓑ", "ȿ", "ɐ", "Ɐ1", "ⴀ", "Ⴀ1"},
    };
    TempDir dir;
    const std::string file = dir / "data";
    ASSERT_TRUE(plat::testing::WriteFile(file, "x"));
    for (size_t g = 0; g < groups.size(); ++g) {
        const std::string img = dir / ("ntfs" + std::to_string(g) + ".img");
        ASSERT_EQ(plat::testing::RunShell("truncate -s 16M " + Quote(img) + " && mkntfs -F -Q " +
                                          Quote(img)),
                  0);
        for (const std::string& n : groups[g]) {
            // The UTF-8 locale makes the tools take and print names as UTF-8, which Utf16 relies
            // on.
            ASSERT_EQ(plat::testing::RunShell("LC_ALL=C.UTF-8 ntfscp -q " + Quote(img) + " " +
                                              Quote(file) + " " + Quote(n)),
                      0)
                << n;
        }
        std::string info;
        // Inode 5 is the root directory of an NTFS volume.
        ASSERT_EQ(plat::testing::RunShellStdout("ntfsinfo -v -i 5 " + Quote(img), &info), 0);
        const size_t root = info.find("Dumping index root:");
        ASSERT_NE(root, std::string::npos) << info;
        const size_t total = info.find("Index entries total:", root);
        ASSERT_NE(total, std::string::npos) << info;
        // 20 is the length of the label searched for; stoi skips the blanks before the number.
        ASSERT_EQ(std::stoi(info.substr(total + 20)), 1) << "group " << g << " needs more than "
                                                         << "one index block";

        std::string listing;
        ASSERT_EQ(plat::testing::RunShellStdout("LC_ALL=C.UTF-8 ntfsls " + Quote(img), &listing),
                  0);
        std::vector<std::u16string> listed;
        std::istringstream lines(listing);
        for (std::string line; std::getline(lines, line);) {
            if (!line.empty()) {
                listed.push_back(Utf16(line));
            }
        }
        ASSERT_EQ(listed.size(), groups[g].size()) << listing;
        for (size_t i = 1; i < listed.size(); ++i) {
            EXPECT_LT(Compare(listed[i - 1], listed[i], VOZD::s_TableWin7), 0)
                << "group " << g << " entry " << i;
        }
        std::vector<std::u16string> ours;
        for (const std::string& n : groups[g]) {
            ours.push_back(Utf16(n));
        }
        // The neighbour check above names the entry that is out of place; this sort also confirms
        // that the names themselves came back unchanged.
        std::sort(ours.begin(), ours.end(), [](const std::u16string& a, const std::u16string& b) {
            return Compare(a, b, VOZD::s_TableWin7) < 0;
        });
        EXPECT_EQ(ours, listed) << "group " << g;
    }
}

TEST_F(UpcaseTest, NameHashIgnoresCaseThroughTheTable) {
    // One character: (c * 16 + (c >> 4)) * 11.
    EXPECT_EQ(Hash(u"A", VOZD::s_TableWin7), (65u * 16 + 4) * 11);
    EXPECT_EQ(Hash(u"a", VOZD::s_TableWin7), (65u * 16 + 4) * 11);
    uint32_t h = 0;
    for (uint32_t c : {'A', 'B'}) {
        // A gives 1044 * 11 = 11484, then B gives (11484 + 1060) * 11 = 137984. In the other order
        // the result is 139744, so position counts.
        h = (h + c * 16 + (c >> 4)) * 11;
    }
    EXPECT_EQ(Hash(u"ab", VOZD::s_TableXp), h);
    // ß is written the same in both names because the table leaves it alone; SS would hash
    // differently.
    EXPECT_EQ(Hash(u"Straße σοφία", VOZD::s_TableWin7), Hash(u"STRAßE ΣΟΦΊΑ", VOZD::s_TableWin7));
    EXPECT_NE(Hash(u"ab", VOZD::s_TableWin7), Hash(u"ba", VOZD::s_TableWin7));
    // Tables disagree on final sigma.
    EXPECT_EQ(Hash(u"ς", VOZD::s_TableVista), Hash(u"Σ", VOZD::s_TableVista));
    EXPECT_NE(Hash(u"ς", VOZD::s_TableWin7), Hash(u"Σ", VOZD::s_TableWin7));
    // A long name wraps modulo 2^32 the same way 64-bit arithmetic masked does.
    std::u16string longName(4000, u'\uFF5A');
    uint64_t wide = 0;
    for (size_t i = 0; i < longName.size(); ++i) {
        // This is the upper case of 0xFF5A, since the hash runs over mapped characters.
        const uint64_t c = 0xFF3A;
        wide = ((wide + c * 16 + (c >> 4)) * 11) & 0xFFFFFFFF;
    }
    EXPECT_EQ(Hash(longName, VOZD::s_TableWin7), wide);
    // Zero is the answer for an empty name, a null table and a null name alike.
    EXPECT_EQ(Hash(u"", VOZD::s_TableWin7), 0u);
    EXPECT_EQ(Hash(u"abc", nullptr), 0u);
    EXPECT_EQ(VOZD::GetNtfsNameHashIns(nullptr, 3, VOZD::s_TableWin7), 0u);
}

}  // namespace
