// Byte-order conversions of the HFS+ structures, field by field between two
// buffers. Each field is read in the source's order and written in the
// other; counts that bound a loop are taken in the source's order.
#include <algorithm>
#include <bit>
#include <cstring>

#include "base/byte_order.h"
#include "vozd/src/hfs/ondisk.h"

namespace VOZD {

namespace {

// memcpy rather than a cast pointer, because keys and records in a node need not be aligned for
// the type.
inline uint16_t Host16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}
inline uint32_t Host32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// The swaps: reversing the bytes serves both directions.
inline void S16(uint8_t* d, const uint8_t* s, size_t off) {
    // The first write lands before the second read, so a buffer swapped onto itself would end up
    // with the same byte twice.
    d[off] = s[off + 1];
    d[off + 1] = s[off];
}
inline void S32(uint8_t* d, const uint8_t* s, size_t off) {
    // The disk bytes 00 00 10 00 become 00 10 00 00, which a little-endian host loads as 0x1000,
    // or 4096.
    for (int i = 0; i < 4; ++i) {
        d[off + i] = s[off + 3 - i];
    }
}
inline void S64(uint8_t* d, const uint8_t* s, size_t off) {
    for (int i = 0; i < 8; ++i) {
        d[off + i] = s[off + 7 - i];
    }
}

// A 16-bit count read in the source's order.
inline uint16_t Count16(const uint8_t* s, bool srcIsDisk) {
    // A count read in the wrong order goes far off: the disk bytes 00 03 mean 3, but a
    // little-endian host would load 768.
    return srcIsDisk ? base::LoadBe16(s) : Host16(s);
}
inline uint32_t Count32(const uint8_t* s, bool srcIsDisk) {
    return srcIsDisk ? base::LoadBe32(s) : Host32(s);
}

// On a big-endian host the mirrors equal the disk bytes.
constexpr bool kHostIsBig = std::endian::native == std::endian::big;

inline void Field16(uint8_t* d, const uint8_t* s, size_t off) {
    if (kHostIsBig) {
        std::memcpy(d + off, s + off, 2);
    } else {
        S16(d, s, off);
    }
}
inline void Field32(uint8_t* d, const uint8_t* s, size_t off) {
    if (kHostIsBig) {
        std::memcpy(d + off, s + off, 4);
    } else {
        S32(d, s, off);
    }
}
inline void Field64(uint8_t* d, const uint8_t* s, size_t off) {
    if (kHostIsBig) {
        std::memcpy(d + off, s + off, 8);
    } else {
        S64(d, s, off);
    }
}

void ForkAt(uint8_t* d, const uint8_t* s) {
    Field64(d, s, 0);
    Field32(d, s, 8);
    Field32(d, s, 12);
    // Eight extents of two words each, taken as sixteen 32-bit fields from byte 16 to byte 79.
    for (size_t i = 0; i < 16; ++i) {
        Field32(d, s, 16 + 4 * i);
    }
}

void CatKey(void* dst, const void* src, bool srcIsDisk) {
    auto* d = static_cast<uint8_t*>(dst);
    const auto* s = static_cast<const uint8_t*>(src);
    Field16(d, s, 0);
    Field32(d, s, 2);
    const uint16_t n = Count16(s + 6, srcIsDisk);
    Field16(d, s, 6);
    // The cap keeps a damaged length from running past the name array. The length field itself
    // goes over as it was, and units beyond the count are not written to the destination.
    for (size_t i = 0; i < std::min<size_t>(n, 255); ++i) {
        Field16(d, s, 8 + 2 * i);
    }
}

void AtrKey(void* dst, const void* src, bool srcIsDisk) {
    auto* d = static_cast<uint8_t*>(dst);
    const auto* s = static_cast<const uint8_t*>(src);
    Field16(d, s, 0);
    Field16(d, s, 2);
    Field32(d, s, 4);
    Field32(d, s, 8);
    const uint16_t n = Count16(s + 12, srcIsDisk);
    Field16(d, s, 12);
    // The same bound as for catalog names, with 127 units as the size of the array.
    for (size_t i = 0; i < std::min<size_t>(n, 127); ++i) {
        Field16(d, s, 14 + 2 * i);
    }
}

void AtrRec(void* dst, const void* src, uint32_t length, bool srcIsDisk) {
    auto* d = static_cast<uint8_t*>(dst);
    const auto* s = static_cast<const uint8_t*>(src);
    const uint32_t type = Count32(s, srcIsDisk);
    // Such a type leaves the destination wholly untouched. Other unknown types, up to 0xFF, get
    // just their first eight bytes converted.
    if ((type & 0xFFFFFF00u) != 0) {
        return;
    }
    Field32(d, s, 0);
    Field32(d, s, 4);
    if (type == 0x30) {
        for (size_t i = 0; i < 16; ++i) {
            Field32(d, s, 8 + 4 * i);
        }
    } else if (type == 0x20) {
        ForkAt(d + 8, s + 8);
    } else if (type == 0x10) {
        Field32(d, s, 8);
        Field32(d, s, 12);
        // The size is needed in host order, and which buffer holds it so depends on the direction.
        // Coming from disk it is in the destination, and only after the Field32 at 12 has run.
        const uint32_t size = srcIsDisk ? Host32(d + 12) : Host32(s + 12);
        // Tested first because the unsigned subtraction would wrap for a length below 16. With
        // length 20 and a stored size of 100, room is 4 and four bytes are copied.
        const uint32_t room = length > 16 ? length - 16 : 0;
        std::memcpy(d + 16, s + 16, std::min(size, room));
    }
}

}  // namespace

// The direction goes unused: the header has no counts that bound a loop, and the swap is its own
// inverse.
void ConvertVolumeHeader(HfsVolumeHeader* dst, const void* src, bool) {
    auto* d = reinterpret_cast<uint8_t*>(dst);
    const auto* s = static_cast<const uint8_t*>(src);
    Field16(d, s, 0);
    Field16(d, s, 2);
    // The seventeen 32-bit fields from attributes at 4 to writeCount at 68.
    for (size_t off = 4; off < 72; off += 4) {
        Field32(d, s, off);
    }
    Field64(d, s, 72);
    std::memcpy(d + 80, s + 80, 24);
    Field64(d, s, 104);
    // Visits the forks at 112, 192, 272, 352 and 432.
    for (size_t off = 112; off < 512; off += 80) {
        ForkAt(d + off, s + off);
    }
}

void SwapFork(void* dst, const void* src) {
    ForkAt(static_cast<uint8_t*>(dst), static_cast<const uint8_t*>(src));
}

void SwapExtents(void* dst, const void* src) {
    auto* d = static_cast<uint8_t*>(dst);
    const auto* s = static_cast<const uint8_t*>(src);
    for (size_t i = 0; i < 16; ++i) {
        Field32(d, s, 4 * i);
    }
}

void SwapExtKey(void* dst, const void* src) {
    auto* d = static_cast<uint8_t*>(dst);
    const auto* s = static_cast<const uint8_t*>(src);
    Field16(d, s, 0);
    // forkType and pad are single bytes and have no order to change.
    d[2] = s[2];
    d[3] = s[3];
    Field32(d, s, 4);
    Field32(d, s, 8);
}

// The length is ignored because an extent record has a fixed size of 64 bytes.
void SwapExtRec(void* dst, const void* src, uint32_t) {
    SwapExtents(dst, src);
}

void CatKeyToBe(void* dst, const void* src) {
    CatKey(dst, src, false);
}

void CatKeyToLe(void* dst, const void* src) {
    CatKey(dst, src, true);
}

void SwapCatRec(void* dst, const void* src, bool toDisk) {
    auto* d = static_cast<uint8_t*>(dst);
    const auto* s = static_cast<const uint8_t*>(src);
    const bool srcIsDisk = !toDisk;
    // Taken from the source, since the type picks the layout for everything after it.
    const uint16_t type = Count16(s, srcIsDisk);
    Field16(d, s, 0);
    if (type == kHfsFolderThread || type == kHfsFileThread) {
        std::memcpy(d + 2, s + 2, 2);
        Field32(d, s, 4);
        const uint16_t n = Count16(s + 8, srcIsDisk);
        Field16(d, s, 8);
        for (size_t i = 0; i < std::min<size_t>(n, 255); ++i) {
            Field16(d, s, 10 + 2 * i);
        }
        return;
    }
    // For an unknown type only the two type bytes have been written. The rest of the destination
    // keeps what it held.
    if (type != kHfsFolderRecord && type != kHfsFileRecord) {
        return;
    }
    Field16(d, s, 2);
    // Nine 32-bit fields, from byte 4 to backupDate at 36, the same in folders and files.
    for (size_t off = 4; off < 40; off += 4) {
        Field32(d, s, off);
    }
    d[40] = s[40];
    d[41] = s[41];
    Field16(d, s, 42);
    Field32(d, s, 44);
    if (type == kHfsFolderRecord) {
        // A folder has eight 16-bit words here. A file has two 32-bit fields and then four 16-bit
        // ones, so sharing this loop would swap its type and creator wrongly.
        for (size_t off = 48; off < 64; off += 2) {
            Field16(d, s, off);
        }
        std::memcpy(d + 64, s + 64, 16);
        Field32(d, s, 80);
        Field32(d, s, 84);
        return;
    }
    Field32(d, s, 48);
    Field32(d, s, 52);
    for (size_t off = 56; off < 64; off += 2) {
        Field16(d, s, off);
    }
    std::memcpy(d + 64, s + 64, 16);
    Field32(d, s, 80);
    // reserved2 at 84 is carried along: a record written back keeps it.
    std::memcpy(d + 84, s + 84, 4);
    ForkAt(d + 88, s + 88);
    ForkAt(d + 168, s + 168);
}

void CatRecToBe(void* dst, const void* src, uint32_t) {
    SwapCatRec(dst, src, true);
}

void CatRecToLe(void* dst, const void* src, uint32_t) {
    SwapCatRec(dst, src, false);
}

void AtrKeyToBe(void* dst, const void* src) {
    AtrKey(dst, src, false);
}

void AtrKeyToLe(void* dst, const void* src) {
    AtrKey(dst, src, true);
}

void AtrRecToBe(void* dst, const void* src, uint32_t length) {
    AtrRec(dst, src, length, false);
}

void AtrRecToLe(void* dst, const void* src, uint32_t length) {
    AtrRec(dst, src, length, true);
}

// Extent keys and records use one function for both directions, as they hold no counts. The other
// two trees need a pair, because name lengths, record types and inline sizes must be read in the
// source's order.
void HfsConvert::Init(uint32_t treeId) {
    switch (treeId) {
        case kHfsExtentsFileID:
            *this = HfsConvert{12, 64, SwapExtKey, SwapExtKey, SwapExtRec, SwapExtRec};
            break;
        case kHfsCatalogFileID:
            *this = HfsConvert{520, 520, CatKeyToBe, CatKeyToLe, CatRecToBe, CatRecToLe};
            break;
        case kHfsAttributesFileID:
            *this = HfsConvert{268, 272, AtrKeyToBe, AtrKeyToLe, AtrRecToBe, AtrRecToLe};
            break;
        default:
            break;
    }
}

}  // namespace VOZD
