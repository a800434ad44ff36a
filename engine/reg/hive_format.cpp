/*
 * Computes the base-block checksum and handles names: folding them to upper case, comparing,
 * storing and hashing them. FoldChar is the shared base: CompareNames and LhHash both go through
 * it, so names that differ only in case compare equal and hash alike. It looks most characters up
 * in a table that is expanded from ranges on first use and stays constant afterwards. StoreName
 * and StoredNameBytes both take the 8-bit or UTF-16 choice from FitsCompressed, so a size asked
 * for beforehand matches what is written.
 */
#include "reg/hive_format.h"

namespace reg {

uint32_t HeaderChecksum(const uint8_t* header) {
    uint32_t x = 0;
    // 127 words cover bytes 0 to 507. The checksum field sits at byte 508 and stays out of the
    // sum, so the result is the same before and after the field is stored.
    for (uint32_t i = 0; i < 127; ++i) {
        x ^= base::LoadLe32(header + 4 * i);
    }
    if (x == 0) {
        return 1;
    }
    if (x == 0xFFFFFFFF) {
        return 0xFFFFFFFE;
    }
    return x;
}

namespace {

// Folding deltas as ranges: first, last, step (1 all, 2 every second), delta.
struct FoldRange {
    uint16_t first;
    uint16_t last;
    uint8_t step;
    int16_t delta;
};

constexpr FoldRange kFoldRanges[] = {
    {0x0061, 0x007A, 1, -32},  {0x00E0, 0x00F6, 1, -32},  {0x00F8, 0x00FE, 1, -32},
    {0x03B1, 0x03C1, 1, -32},  {0x03C3, 0x03CB, 1, -32},  {0x0430, 0x044F, 1, -32},
    {0xFF41, 0xFF5A, 1, -32},  {0x00FF, 0x00FF, 1, 121},  {0x0101, 0x012F, 2, -1},
    {0x0133, 0x0137, 2, -1},   {0x013A, 0x0148, 2, -1},   {0x014B, 0x0177, 2, -1},
    {0x017A, 0x017E, 2, -1},   {0x0183, 0x0185, 2, -1},   {0x0188, 0x0188, 1, -1},
    {0x018C, 0x018C, 1, -1},   {0x0192, 0x0192, 1, -1},   {0x0199, 0x0199, 1, -1},
    {0x01A1, 0x01A5, 2, -1},   {0x01A8, 0x01A8, 1, -1},   {0x01AD, 0x01AD, 1, -1},
    {0x01B0, 0x01B0, 1, -1},   {0x01B4, 0x01B6, 2, -1},   {0x01B9, 0x01B9, 1, -1},
    {0x01BD, 0x01BD, 1, -1},   {0x01CE, 0x01DC, 2, -1},   {0x01DF, 0x01EF, 2, -1},
    {0x01F5, 0x01F5, 1, -1},   {0x01FB, 0x0217, 2, -1},   {0x03E3, 0x03EF, 2, -1},
    {0x0461, 0x0481, 2, -1},   {0x0491, 0x04BF, 2, -1},   {0x04C2, 0x04C4, 2, -1},
    {0x04C8, 0x04C8, 1, -1},   {0x04CC, 0x04CC, 1, -1},   {0x04D1, 0x04EB, 2, -1},
    {0x04EF, 0x04F5, 2, -1},   {0x04F9, 0x04F9, 1, -1},   {0x1E01, 0x1E95, 2, -1},
    {0x1EA1, 0x1EF9, 2, -1},   {0x01C6, 0x01C6, 1, -2},   {0x01C9, 0x01C9, 1, -2},
    {0x01CC, 0x01CC, 1, -2},   {0x01F3, 0x01F3, 1, -2},   {0x01DD, 0x01DD, 1, -79},
    {0x0259, 0x0259, 1, -202}, {0x025B, 0x025B, 1, -203}, {0x0256, 0x0257, 1, -205},
    {0x0260, 0x0260, 1, -205}, {0x0254, 0x0254, 1, -206}, {0x0263, 0x0263, 1, -207},
    {0x0268, 0x0268, 1, -209}, {0x0253, 0x0253, 1, -210}, {0x0269, 0x0269, 1, -211},
    {0x026F, 0x026F, 1, -211}, {0x0272, 0x0272, 1, -213}, {0x0275, 0x0275, 1, -214},
    {0x028A, 0x028B, 1, -217}, {0x0283, 0x0283, 1, -218}, {0x0288, 0x0288, 1, -218},
    {0x0292, 0x0292, 1, -219}, {0x03C2, 0x03C2, 1, -31},  {0x03AD, 0x03AF, 1, -37},
    {0x03AC, 0x03AC, 1, -38},  {0x03CD, 0x03CE, 1, -63},  {0x03CC, 0x03CC, 1, -64},
    {0x0451, 0x045C, 1, -80},  {0x045E, 0x045F, 1, -80},  {0x0561, 0x0586, 1, -48},
    {0x1F00, 0x1F07, 1, 8},    {0x1F10, 0x1F15, 1, 8},    {0x1F20, 0x1F27, 1, 8},
    {0x1F30, 0x1F37, 1, 8},    {0x1F40, 0x1F45, 1, 8},    {0x1F51, 0x1F57, 2, 8},
    {0x1F60, 0x1F67, 1, 8},    {0x1FB0, 0x1FB1, 1, 8},    {0x1FD0, 0x1FD1, 1, 8},
    {0x1FE0, 0x1FE1, 1, 8},    {0x1FE5, 0x1FE5, 1, 7},    {0x1F70, 0x1F71, 1, 74},
    {0x1F72, 0x1F75, 1, 86},   {0x1F76, 0x1F77, 1, 100},  {0x1F7A, 0x1F7B, 1, 112},
    {0x1F7C, 0x1F7D, 1, 126},  {0x1F78, 0x1F79, 1, 128},  {0x2170, 0x217F, 1, -16},
    {0x24D0, 0x24E9, 1, -26},
};

// Three levels: high byte -> block of 16 (bits 4-7) -> block of 16 deltas
// (bits 0-3). Blocks are shared; block 0 of each level is all zeros.
struct FoldTable {
    uint16_t top[256];
    uint16_t mid[64 * 16];
    int16_t leaf[256 * 16];
    // Counting starts at 1 because block 0 is the zero block that unset entries lead to. The first
    // character set, 0x0061, gets top[0] = 16, mid[16 + 6] = 16 and leaf[16 + 1] = -32, so Fold
    // turns it into 0x0041.
    uint32_t mids = 1;
    uint32_t leaves = 1;
    uint32_t folded = 0;

    FoldTable() : top(), mid(), leaf() {
        for (const FoldRange& r : kFoldRanges) {
            for (uint32_t c = r.first; c <= r.last; c += r.step) {
                Set(uint16_t(c), r.delta);
            }
        }
    }
    void Set(uint16_t c, int16_t delta) {
        uint32_t hi = c >> 8;
        if (top[hi] == 0) {
            top[hi] = uint16_t(mids++ * 16);
        }
        uint32_t m = top[hi] + ((c >> 4) & 15);
        if (mid[m] == 0) {
            mid[m] = uint16_t(leaves++ * 16);
        }
        int16_t& slot = leaf[mid[m] + (c & 15)];
        // A zero slot means not set yet, so a character listed twice is counted once, and the
        // later delta wins.
        if (slot == 0) {
            ++folded;
        }
        slot = delta;
    }
    uint16_t Fold(uint16_t c) const {
        uint32_t m = top[c >> 8];
        uint32_t l = mid[m + ((c >> 4) & 15)];
        // A character without an entry runs through zero blocks to delta 0 and comes back
        // unchanged.
        return uint16_t(c + leaf[l + (c & 15)]);
    }
};

const FoldTable& Table() {
    static const FoldTable t;
    return t;
}

}  // namespace

uint16_t FoldChar(uint16_t c) {
    // No range starts below 0x0061, so smaller characters need no lookup. The shortcut for a to z
    // gives the same result as the table's first range.
    if (c < 'a') {
        return c;
    }
    if (c <= 'z') {
        return uint16_t(c - 32);
    }
    return Table().Fold(c);
}

uint32_t FoldedCount() {
    return Table().folded;
}

int CompareNames(const Name& a, const Name& b) {
    uint32_t n = a.length < b.length ? a.length : b.length;
    for (uint32_t i = 0; i < n; ++i) {
        int d = int(FoldChar(a.At(i))) - int(FoldChar(b.At(i)));
        if (d != 0) {
            return d;
        }
    }
    // When one name is a prefix of the other, the shorter sorts first: "Ab" against "abc" ties on
    // two characters and gives -1.
    return a.length < b.length ? -1 : (a.length > b.length ? 1 : 0);
}

bool FitsCompressed(const Name& n) {
    if (!n.wide) {
        return true;
    }
    for (uint32_t i = 0; i < n.length; ++i) {
        if (n.At(i) > 255) {
            return false;
        }
    }
    return true;
}

uint32_t StoredNameBytes(const Name& n) {
    return FitsCompressed(n) ? n.length : 2 * n.length;
}

// The buffer must have room for StoredNameBytes(n) bytes. A UTF-16 name of three characters takes
// 3 bytes when all are at most 0xFF, but 6 as soon as one of them is 0x0416.
uint32_t StoreName(const Name& n, uint8_t* out) {
    bool compressed = FitsCompressed(n);
    for (uint32_t i = 0; i < n.length; ++i) {
        if (compressed) {
            out[i] = uint8_t(n.At(i));
        } else {
            base::StoreLe16(out + 2 * i, n.At(i));
        }
    }
    return compressed ? n.length : 2 * n.length;
}

uint32_t LhHash(const Name& n) {
    uint32_t h = 0;
    for (uint32_t i = 0; i < n.length; ++i) {
        // Wraps modulo 2^32. For "ab" the folded characters are 65 and 66, giving 65 * 37 + 66 =
        // 2471.
        h = h * 37 + FoldChar(n.At(i));
    }
    return h;
}

// Takes up to four characters with their case kept. Short names are padded with zeros, and the
// first character above 0xFF ends the hint: 'a', 0x0416, 'b' gives 61 00 00 00.
void LfHint(const Name& n, uint8_t out[4]) {
    for (uint32_t i = 0; i < 4; ++i) {
        out[i] = 0;
    }
    for (uint32_t i = 0; i < 4 && i < n.length; ++i) {
        uint16_t c = n.At(i);
        if (c > 255) {
            break;
        }
        out[i] = uint8_t(c);
    }
}

}  // namespace reg
