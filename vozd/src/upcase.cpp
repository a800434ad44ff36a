/*
 * Maps 16-bit characters to upper case through a compact three-level table, and builds, checks and
 * expands such tables. The first 256 entries, picked by the high byte, point to middle blocks of
 * 16; these point to leaf blocks of 16, whose entries are added to the character. Lookups check no
 * index, so a table from elsewhere has to pass ValidateCompactUpcase first, as it does in
 * ExpandUpcaseTable. CompressUpcaseTable goes the other way, storing equal blocks once and in
 * sorted order, so that the result can be compared with the built-in tables. The name functions at
 * the end share one lookup and keep no state.
 */
#include "vozd/src/upcase.h"

#include <cstring>

namespace VOZD {

namespace {

constexpr uint32_t kTop = 256;
constexpr uint32_t kBlock = 16;
constexpr uint32_t kGroups = kUpcaseChars / kBlock;
// A real up-case table needs about sixty leaf blocks; a volume's table that
// needs more than 255 (ranks are kept in a byte) is not taken.
constexpr uint32_t kMaxBlocks = 255;

// The three-level lookup alone, as stored.
inline uint16_t Lookup(const uint16_t* t, uint16_t c) {
    // For 0x00E9 this reads entry 0, then entry 14 of the middle block, then entry 9 of the leaf.
    // If that holds 0xFFE0, the sum wraps in 16 bits to 0x00C9, so a subtraction needs no sign.
    uint16_t m = t[c >> 8];
    uint16_t l = t[m + ((c >> 4) & 15)];
    return static_cast<uint16_t>(c + t[l + (c & 15)]);
}

// With the fast path for the characters below 'a' and 'a'..'z'.
inline uint16_t Upper(const uint16_t* t, uint16_t c) {
    // Characters up to 'z' never consult the table, so a volume's table cannot change how they are
    // folded.
    if (c < 'a') {
        return c;
    }
    if (c <= 'z') {
        return static_cast<uint16_t>(c - 32);
    }
    return Lookup(t, c);
}

// Uses Lookup and not Upper, so the output shows the table as stored, also for the characters up
// to 'z'. The output needs room for kUpcaseChars entries.
void Expand(const uint16_t* t, uint16_t* out) {
    for (uint32_t c = 0; c < kUpcaseChars; ++c) {
        out[c] = Lookup(t, static_cast<uint16_t>(c));
    }
}

// Orders blocks by the value of their first differing entry. This order fixes the place of each
// block in the finished table, so changing it would break the match with the built-in ones.
template <class T>
int CompareBlocks(const T* a, const T* b) {
    for (uint32_t i = 0; i < kBlock; ++i) {
        if (a[i] != b[i]) {
            return a[i] < b[i] ? -1 : 1;
        }
    }
    return 0;
}

// A sorted set of at most kMaxBlocks distinct 16-entry blocks.
template <class T>
class BlockSet {
public:
    explicit BlockSet(api::IBaseMemoryManager* mm) : m_mm(mm) {
        // Room for the full set is taken at once, so Add never reallocates. The allocation may
        // fail, so Ok has to be asked before anything else is used.
        m_blocks = static_cast<T*>(mm->Malloc(sizeof(T) * kBlock * kMaxBlocks, uint32_t{0}));
    }
    ~BlockSet() { m_mm->Free(m_blocks); }
    BlockSet(const BlockSet&) = delete;
    BlockSet& operator=(const BlockSet&) = delete;

    bool Ok() const { return m_blocks != nullptr; }
    uint32_t Count() const { return m_count; }
    const T* At(uint32_t rank) const { return m_blocks + rank * kBlock; }

    // The rank the block has, or would be inserted at; `found` tells which.
    uint32_t Find(const T* block, bool* found) const {
        // Binary search for the lowest position not below the block; it relies on Add keeping the
        // set sorted. In an empty set it answers 0, not found.
        uint32_t lo = 0, hi = m_count;
        while (lo < hi) {
            uint32_t mid = (lo + hi) / 2;
            int r = CompareBlocks(At(mid), block);
            if (r == 0) {
                *found = true;
                return mid;
            }
            if (r < 0) {
                lo = mid + 1;
            } else {
                hi = mid;
            }
        }
        *found = false;
        return lo;
    }
    // False when the block is new and the set is full.
    bool Add(const T* block) {
        bool found = false;
        uint32_t at = Find(block, &found);
        if (found) {
            return true;
        }
        // Tested only after the search, so a full set still accepts a block it already holds.
        if (m_count == kMaxBlocks) {
            return false;
        }
        T* p = m_blocks + at * kBlock;
        // The ranges overlap, hence Memmove. Inserting at 2 in a set of 5 moves three blocks up,
        // so the ranks of those blocks change; ranks are final only when nothing more is added.
        m_mm->Memmove(p + kBlock, p, sizeof(T) * kBlock * (m_count - at));
        m_mm->Memcpy(p, block, sizeof(T) * kBlock);
        ++m_count;
        return true;
    }
    // The block must be in the set; for any other this would give the insertion point, as the flag
    // is not passed on.
    uint32_t Rank(const T* block) const {
        bool found = false;
        return Find(block, &found);
    }

private:
    api::IBaseMemoryManager* m_mm;
    T* m_blocks = nullptr;
    uint32_t m_count = 0;
};

// Reads a full table split into pages of 2^shift entries. With shift 11, character 0x1234 is entry
// 0x234 of page 2.
struct PagedTable {
    const uint16_t* const* pages;
    uint32_t shift;
    uint32_t mask;
    uint16_t At(uint32_t c) const { return pages[c >> shift][c & mask]; }
    void Leaf(uint32_t group, uint16_t* out) const {
        for (uint32_t i = 0; i < kBlock; ++i) {
            uint32_t c = group * kBlock + i;
            // Stores the distance modulo 2^16, which Lookup adds back: 'a' to 'A' is 0x41 - 0x61,
            // kept as 0xFFE0. Characters that are their own upper case give 0, so their blocks are
            // all alike.
            out[i] = static_cast<uint16_t>(At(c) - c);
        }
    }
};

bool SameAs(const uint16_t* t, uint32_t entries, const uint16_t* builtIn, uint32_t builtInEntries) {
    // Lengths are compared first, so the loop cannot read past the shorter table.
    if (entries != builtInEntries) {
        return false;
    }
    for (uint32_t i = 0; i < entries; ++i) {
        if (t[i] != builtIn[i]) {
            return false;
        }
    }
    return true;
}

}  // namespace

const uint16_t* GetUpcaseTable(UPCASE_TYPE type, uint32_t* entries) {
    const uint16_t* t = nullptr;
    uint32_t n = 0;
    switch (type) {
        case UPCASE_XP:
            t = s_TableXp;
            n = kUpcaseXpEntries;
            break;
        case UPCASE_VISTA:
            t = s_TableVista;
            n = kUpcaseVistaEntries;
            break;
        case UPCASE_WIN7:
            t = s_TableWin7;
            n = kUpcaseWin7Entries;
            break;
        // Any other type yields a null table and 0 entries; UpcaseUnicodeCharEx then returns the
        // character unchanged.
        default:
            break;
    }
    if (entries != nullptr) {
        *entries = n;
    }
    return t;
}

uint16_t UpcaseUnicodeCharEx(UPCASE_TYPE type, uint16_t c) {
    const uint16_t* t = GetUpcaseTable(type, nullptr);
    return t != nullptr ? Upper(t, c) : c;
}

void CreateUpCase(UPCASE_TYPE type, uint16_t* table) {
    if (table == nullptr) {
        return;
    }
    // Every type other than the first two gets the s_TableWin7 mapping here, where GetUpcaseTable
    // would answer null for an unknown one.
    const uint16_t* t = type == UPCASE_XP      ? s_TableXp
                        : type == UPCASE_VISTA ? s_TableVista
                                               : s_TableWin7;
    Expand(t, table);
}

void CreateUpCaseVista(uint16_t* table) {
    CreateUpCase(UPCASE_VISTA, table);
}

// Follows each path Lookup can take and checks that the blocks lie inside the table. Leaf values
// need no check, since any 16-bit sum is a valid result.
api::Result ValidateCompactUpcase(const uint16_t* table, uint32_t entries) {
    if (table == nullptr) {
        return api::kErrInvalid;
    }
    // The top level must be complete, and more than 0x10000 entries could not be reached by 16-bit
    // indices.
    if (entries < kTop || entries > 0x10000) {
        return api::kErrInconsistent;
    }
    for (uint32_t h = 0; h < kTop; ++h) {
        uint32_t m = table[h];
        // Computed in 32 bits, so an index near 0xFFFF cannot wrap and pass. In a table of 4096
        // entries the last block start accepted is 4080.
        if (m + kBlock > entries) {
            return api::kErrInconsistent;
        }
        for (uint32_t j = 0; j < kBlock; ++j) {
            if (uint32_t{table[m + j]} + kBlock > entries) {
                return api::kErrInconsistent;
            }
        }
    }
    return api::kOk;
}

api::Result ExpandUpcaseTable(const uint16_t* table, uint32_t entries, uint16_t* out) {
    if (out == nullptr) {
        return api::kErrInvalid;
    }
    // Checked before the first write, so a bad table leaves the output untouched.
    api::Result r = ValidateCompactUpcase(table, entries);
    if (r != api::kOk) {
        return r;
    }
    Expand(table, out);
    return api::kOk;
}

// On success the caller owns the new table, allocated from mm, even if its type stays
// UPCASE_UNKNOWN. The outputs are cleared first, so every false return leaves them empty.
bool CompressUpcaseTable(api::IBaseMemoryManager* mm, const uint16_t* const* pages,
                         uint32_t pageOrder, uint16_t** table, uint32_t* entries,
                         UPCASE_TYPE* type) {
    if (table != nullptr) {
        *table = nullptr;
    }
    if (entries != nullptr) {
        *entries = 0;
    }
    if (type != nullptr) {
        *type = UPCASE_UNKNOWN;
    }
    if (mm == nullptr || pages == nullptr || table == nullptr || entries == nullptr ||
        pageOrder < 1 || pageOrder > 17) {
        return false;
    }
    // The order counts bytes and an entry takes two, hence one less: order 12 is a page of 4096
    // bytes, or 2048 entries, with shift 11.
    const uint32_t shift = pageOrder - 1;
    // Leaf follows the page pointers unchecked, so all of them are tested before the first read.
    for (uint32_t p = 0; p < (kUpcaseChars >> shift); ++p) {
        if (pages[p] == nullptr) {
            return false;
        }
    }
    const PagedTable src{pages, shift, (1u << shift) - 1};

    BlockSet<uint16_t> leaves(mm);
    BlockSet<uint8_t> middles(mm);
    if (!leaves.Ok() || !middles.Ok()) {
        return false;
    }
    // Most leaf blocks repeat the one before (long runs of characters that
    // are their own upper case): a repeat is neither added nor looked up
    // again.
    uint16_t leaf[kBlock];
    uint16_t last[kBlock];
    bool haveLast = false;
    auto repeats = [&] { return haveLast && std::memcmp(leaf, last, sizeof leaf) == 0; };
    for (uint32_t g = 0; g < kGroups; ++g) {
        src.Leaf(g, leaf);
        if (repeats()) {
            continue;
        }
        if (!leaves.Add(leaf)) {
            return false;
        }
        std::memcpy(last, leaf, sizeof leaf);
        haveLast = true;
    }
    // The rank of every leaf block, once the set is complete.
    uint8_t leafRank[kGroups];
    // Reset so that the first group is looked up; otherwise it could match the block left from the
    // first pass and take the initial rank 0.
    haveLast = false;
    uint8_t lastRank = 0;
    for (uint32_t g = 0; g < kGroups; ++g) {
        src.Leaf(g, leaf);
        if (!repeats()) {
            lastRank = static_cast<uint8_t>(leaves.Rank(leaf));
            std::memcpy(last, leaf, sizeof leaf);
            haveLast = true;
        }
        leafRank[g] = lastRank;
    }
    // Middle block of high byte h: the ranks of its 16 leaf blocks.
    auto middleOf = [&](uint32_t h, uint8_t* out) {
        // Works on ranks and not table offsets, as the offsets of the leaves depend on how many
        // middle blocks there will be.
        std::memcpy(out, leafRank + h * kBlock, kBlock);
    };
    uint8_t middle[kBlock];
    uint8_t middleRank[kTop];
    for (uint32_t h = 0; h < kTop; ++h) {
        middleOf(h, middle);
        if (!middles.Add(middle)) {
            return false;
        }
    }
    for (uint32_t h = 0; h < kTop; ++h) {
        middleOf(h, middle);
        middleRank[h] = static_cast<uint8_t>(middles.Rank(middle));
    }

    const uint32_t nMiddle = middles.Count();
    const uint32_t nLeaf = leaves.Count();
    // With 10 middle and 60 leaf blocks this is 256 + 16 * 70 = 1376 entries. At 255 of each it is
    // 8416, so every offset fits in 16 bits.
    const uint32_t n = kTop + kBlock * (nMiddle + nLeaf);
    auto* out = static_cast<uint16_t*>(mm->Malloc(sizeof(uint16_t) * n, uint32_t{0}));
    if (out == nullptr) {
        return false;
    }
    // Leaves follow the middle blocks: with 10 of those they start at 416. Middle rank 3 then
    // becomes offset 304, and leaf rank 5 becomes 496.
    const uint32_t leafBase = kTop + kBlock * nMiddle;
    for (uint32_t h = 0; h < kTop; ++h) {
        out[h] = static_cast<uint16_t>(kTop + kBlock * middleRank[h]);
    }
    for (uint32_t k = 0; k < nMiddle; ++k) {
        for (uint32_t j = 0; j < kBlock; ++j) {
            out[kTop + k * kBlock + j] =
                static_cast<uint16_t>(leafBase + kBlock * middles.At(k)[j]);
        }
    }
    for (uint32_t k = 0; k < nLeaf; ++k) {
        mm->Memcpy(out + leafBase + k * kBlock, leaves.At(k), sizeof(uint16_t) * kBlock);
    }

    UPCASE_TYPE found = UPCASE_UNKNOWN;
    // An entry-by-entry match is meaningful because sorting makes the layout depend on the mapping
    // alone, not on the order in which blocks were found.
    if (SameAs(out, n, s_TableXp, kUpcaseXpEntries)) {
        found = UPCASE_XP;
    } else if (SameAs(out, n, s_TableVista, kUpcaseVistaEntries)) {
        found = UPCASE_VISTA;
    } else if (SameAs(out, n, s_TableWin7, kUpcaseWin7Entries)) {
        found = UPCASE_WIN7;
    }
    *table = out;
    *entries = n;
    if (type != nullptr) {
        *type = found;
    }
    return true;
}

// Works in place on count characters and needs no terminator. Without a table only 'a' to 'z' are
// changed.
void UppercaseStringN(uint16_t* name, uint32_t count, const uint16_t* table) {
    if (name == nullptr) {
        return;
    }
    for (uint32_t i = 0; i < count; ++i) {
        uint16_t c = name[i];
        if (table != nullptr) {
            name[i] = Upper(table, c);
        } else if (c >= 'a' && c <= 'z') {
            name[i] = static_cast<uint16_t>(c - 32);
        }
    }
}

// Compares by 16-bit value after folding both sides; without a table nothing is folded and case
// counts. A null name is treated as empty.
int32_t CompareNtfsNames(const uint16_t* a, uint32_t aLength, const uint16_t* b, uint32_t bLength,
                         const uint16_t* table) {
    if (a == nullptr) {
        aLength = 0;
    }
    if (b == nullptr) {
        bLength = 0;
    }
    const uint32_t n = aLength < bLength ? aLength : bLength;
    for (uint32_t i = 0; i < n; ++i) {
        uint16_t ca = a[i];
        uint16_t cb = b[i];
        if (table != nullptr) {
            ca = Upper(table, ca);
            cb = Upper(table, cb);
        }
        if (ca != cb) {
            return int32_t{ca} - int32_t{cb};
        }
    }
    // With a common prefix the shorter name sorts first: lengths 3 and 5 give 0xFFFFFFFE, which
    // becomes -2.
    return static_cast<int32_t>(aLength - bLength);
}

// Hashes the folded characters, so names differing only in case under the same table get the same
// value. A null argument gives 0, as an empty name does.
uint32_t GetNtfsNameHashIns(const uint16_t* name, uint32_t count, const uint16_t* table) {
    if (name == nullptr || table == nullptr) {
        return 0;
    }
    uint32_t h = 0;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t c = Upper(table, name[i]);
        // Wraps modulo 2^32 by design of unsigned arithmetic. For the name "a", folded to 65, it
        // is (0 + 1040 + 4) * 11 = 11484.
        h = (h + c * 16 + (c >> 4)) * 11;
    }
    return h;
}

}  // namespace VOZD
