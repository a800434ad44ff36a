// The ReFS 3.x checksum families over a geometry, parity in GF(2^32) and
// GF(2^64), and the two tables of operations.
#include "vozd/src/refs/refs3/refs3_checksum.h"

#include <cstring>

#include "vozd/src/checksum.h"

namespace VOZD {

namespace {

using Id = SmsChecksumFamilyId;
using Geo = SmsChecksumGeometry;

// Shifts of 32-bit values that stay defined for any count: what a 32-bit
// register would hold.
uint32_t Shl(uint32_t x, uint32_t s) {
    return s < 32 ? x << s : 0;
}
uint32_t Shr(uint32_t x, uint32_t s) {
    return s < 32 ? x >> s : 0;
}

bool Is32(Id f) {
    return f == kRefs3FamilyM32 || f == kRefs3FamilyS32;
}
bool IsStream(Id f) {
    return f == kRefs3FamilyS32 || f == kRefs3FamilyS64;
}

// The 64-bit metadata chunk comes from the volume; a geometry that does not
// describe one (no volume, or a volume not set up) checksums nothing.
bool UsableChunk(Id f, const Geo& g) {
    // The other families have a chunk size fixed in code, so only the 64-bit metadata family needs
    // its geometry looked at; the none family is refused here, and callers that accept it return
    // before asking.
    if (f != kRefs3FamilyM64) {
        return f != kRefs3FamilyNone;
    }
    // A zeroed geometry fails on the shift alone. The range also keeps the later 1u << shift
    // within 32 bits, and length and shift must agree: 16384 goes with 14.
    return g.MetadataChunkShift >= 9 && g.MetadataChunkShift <= 24 &&
           g.MetadataChunkLength == (uint32_t{1} << g.MetadataChunkShift);
}

// Entries are copied out byte by byte because they may lie unaligned inside a row or page. A width
// other than 4 is treated as 8.
uint64_t Load(const uint8_t* at, uint32_t width) {
    if (width == 4) {
        uint32_t v = 0;
        std::memcpy(&v, at, 4);
        return v;
    }
    uint64_t v = 0;
    std::memcpy(&v, at, 8);
    return v;
}

void Store(uint8_t* at, uint32_t width, uint64_t value) {
    if (width == 4) {
        const uint32_t v = uint32_t(value);
        std::memcpy(at, &v, 4);
    } else {
        std::memcpy(at, &value, 8);
    }
}

uint64_t MatchAll(uint32_t width) {
    return width == 4 ? kRefs3MatchAll32 : kRefs3MatchAll64;
}
uint64_t NearMatchAll(uint32_t width) {
    return width == 4 ? kRefs3NearMatchAll32 : kRefs3NearMatchAll64;
}

// Chunks of `length` bytes, a short tail counted.
uint32_t ChunkCount(uint32_t length, uint32_t shift) {
    const uint64_t chunk = uint64_t{1} << shift;
    // The sum is taken in 64 bits so that a length near 4 GiB cannot wrap. With 4096-byte chunks,
    // 5000 bytes give (5000 + 4095) >> 12 = 2.
    return uint32_t((uint64_t{length} + chunk - 1) >> shift);
}

// Entry slots of [index, index + count) inside an area of `bytes` bytes.
bool Fits(uint32_t bytes, uint32_t index, uint32_t count, uint32_t width) {
    // A trailing part of an entry is no slot: 20 bytes of 8-byte entries hold 2, so index 1 with
    // count 1 fits and index 1 with count 2 does not. The 64-bit sum keeps a huge index from
    // wrapping into range.
    const uint64_t slots = bytes / width;
    return uint64_t{index} + count <= slots;
}

uint64_t CrcOf(const uint8_t* data, uint32_t length, uint32_t width) {
    return width == 4 ? DoCrc32(data, length) : DoCrc64(data, length);
}

// The CRC of one chunk as the family stores it: the stream 64-bit family
// never stores the match-all value itself.
uint64_t ChunkValue(Id f, const uint8_t* data, uint32_t length, uint32_t width) {
    const uint64_t value = CrcOf(data, length, width);
    // Verify accepts a stored match-all for whatever data it covers, so a real CRC that happens to
    // equal it must be stored as the neighbouring value. Verify makes the same replacement before
    // it compares.
    if (f == kRefs3FamilyS64 && value == kRefs3MatchAll64) {
        return kRefs3NearMatchAll64;
    }
    return value;
}

}  // namespace

// --- geometry and accessors ---------------------------------------------------------

bool Refs3ChecksumGeometryForCluster(uint32_t clusterSize, SmsChecksumGeometry* out) {
    if (out == nullptr) {
        return false;
    }
    // In both geometries the metadata chunk length is one shifted left by its chunk shift (16384
    // and 14, 65536 and 16), which UsableChunk demands. For another cluster size *out stays as it
    // was.
    if (clusterSize == kRefs3SmallClusterSize) {
        *out = SmsChecksumGeometry{12, 16384, 14, 0, 2, 2};
        return true;
    }
    if (clusterSize == kRefs3LargeClusterSize) {
        *out = SmsChecksumGeometry{16, 65536, 16, 0, 0, 0};
        return true;
    }
    return false;
}

// The none family gives 0, which as a shift would mean one-byte chunks, so callers have to sort
// that family out before they use the result.
uint32_t CmsChecksumCore::ChunkShift(Id f, const Geo& g) {
    switch (f) {
        case kRefs3FamilyM32:
        case kRefs3FamilyS32:
            return kRefs3Chunk32Shift;
        case kRefs3FamilyS64:
            return kRefs3ChunkS64Shift;
        case kRefs3FamilyM64:
            return g.MetadataChunkShift;
        default:
            return 0;
    }
}

// The base-two logarithm of the entry's size: 2 for 4-byte entries, 3 for 8-byte ones. It is used
// both to scale indexes and, as 1 << shift, as the entry width.
uint32_t CmsChecksumCore::EntryShift(Id f) {
    if (f == kRefs3FamilyNone) {
        return 0;
    }
    return Is32(f) ? 2 : 3;
}

uint8_t CmsChecksumCore::Kind(Id f) {
    if (f == kRefs3FamilyNone) {
        return kRefs3ChecksumNone;
    }
    return Is32(f) ? kRefs3Checksum32 : kRefs3Checksum64;
}

uint32_t CmsChecksumCore::BufferShift(Id f, const Geo& g) {
    switch (f) {
        case kRefs3FamilyM32:
        case kRefs3FamilyS32:
            return g.BufferShift32;
        case kRefs3FamilyS64:
            return g.StreamBufferShift64;
        case kRefs3FamilyM64:
            return g.MetadataBufferShift64;
        default:
            return 0;
    }
}

uint32_t CmsChecksumCore::BufferLength(Id f, const Geo& g) {
    switch (f) {
        case kRefs3FamilyM32:
        case kRefs3FamilyS32:
            return 4096;
        case kRefs3FamilyS64:
            return 16384;
        case kRefs3FamilyM64:
            return g.MetadataChunkLength;
        default:
            return 0;
    }
}

// The reverse of EntryBytes: how much data n bytes of entries can describe. A part of an entry is
// dropped first. For the 32-bit families n = 10 becomes 8, two entries, and 8 << 10 = 8192 bytes
// of data. Without checksums there is nothing to limit the length, hence the largest positive
// value.
uint32_t CmsChecksumCore::MaxBufferLength(Id f, const Geo& g, uint32_t n) {
    switch (f) {
        case kRefs3FamilyM32:
        case kRefs3FamilyS32:
            return Shl(n & ~uint32_t{3}, 10);
        case kRefs3FamilyS64:
            return Shl(n & ~uint32_t{7}, 11);
        case kRefs3FamilyM64:
            return Shl(n / 8, g.MetadataChunkShift);
        default:
            return 0x7FFFFFFF;
    }
}

// Entry bytes for k clusters of 1 << s bytes. The shift divides by the chunk and multiplies by the
// entry width in one step, and the mask clears what a partial chunk leaves. Eight 4 KiB clusters
// are 32768 bytes: 32 bytes of entries in the 32-bit families, 16 in the 64-bit stream family. The
// cluster product is kept in 32 bits, so it has to stay below 4 GiB.
uint32_t CmsChecksumCore::BytesForLcns(Id f, const Geo& g, uint32_t k, uint32_t s) {
    const uint32_t bytes = Shl(k, s);
    switch (f) {
        case kRefs3FamilyM32:
        case kRefs3FamilyS32:
            return (bytes >> 10) & 0x3FFFFC;
        case kRefs3FamilyS64:
            return (bytes >> 11) & 0x1FFFF8;
        case kRefs3FamilyM64:
            return Shr(bytes, g.MetadataChunkShift) * 8;
        default:
            return 0;
    }
}

// Only whole chunks count here, while Generate also writes an entry for a short tail. For 5000
// bytes of a 32-bit family this gives 4 bytes, one entry, yet Generate would write two; an area
// sized by this method therefore suits lengths that are multiples of the chunk.
uint32_t CmsChecksumCore::EntryBytes(Id f, const Geo& g, uint32_t length) {
    switch (f) {
        case kRefs3FamilyM32:
        case kRefs3FamilyS32:
            return (length / 4096) * 4;
        case kRefs3FamilyS64:
            return (length >> 11) & 0x1FFFF8;
        case kRefs3FamilyM64:
            return Shr(length, g.MetadataChunkShift) * 8;
        default:
            return 0;
    }
}

// Like EntryBytes, but the fixed-chunk families are masked to 16 bits because InitRun adds the
// result into the 16-bit HeaderLength. A run of a 32-bit family must be shorter than 64 MiB, whose
// 65536 bytes of entries would mask to 0.
uint32_t CmsChecksumCore::RunEntryBytes(Id f, const Geo& g, uint32_t length) {
    switch (f) {
        case kRefs3FamilyM32:
        case kRefs3FamilyS32:
            return (length >> 10) & 0xFFFC;
        case kRefs3FamilyS64:
            return (length >> 11) & 0xFFF8;
        case kRefs3FamilyM64:
            return Shr(length, g.MetadataChunkShift) * 8;
        default:
            return 0;
    }
}

// Rounds down to the chunk that holds the offset: with 16 KiB chunks offset 40000 lies in entry 2,
// which covers 32768 to 49151.
uint32_t CmsChecksumCore::EntryIndex(Id f, const Geo& g, uint32_t offset) {
    return f == kRefs3FamilyNone ? 0 : Shr(offset, ChunkShift(f, g));
}

// Whole entries only: a copy never moves part of an entry.
uint32_t CmsChecksumCore::CopyBytes(Id f, const Geo& g, uint32_t length) {
    if (f == kRefs3FamilyNone) {
        return 0;
    }
    // Shifting down before up drops a short tail. With 16 KiB chunks and 8-byte entries 40960
    // bytes are two whole chunks, so 16 bytes are copied.
    return Shl(Shr(length, ChunkShift(f, g)), EntryShift(f));
}

// Writes the header fields only; the entries keep whatever the memory held until GenerateBlob,
// CopyBlob or SetMatchallBlob fills them.
void CmsChecksumCore::InitBlob(Id f, const Geo& g, uint32_t length, SmsChecksumBlob* blob) {
    if (blob == nullptr) {
        return;
    }
    blob->Reserved = 0;
    blob->ChecksumType = Kind(f);
    blob->ChecksumOffset = kRefs3BlobHeader;
    blob->ChecksumLength = EntryBytes(f, g, length);
}

// With setFlags the run is set up for this family; without it only the header length follows a new
// data length and the flags stay as they are, which is what ResizeRun relies on.
void CmsChecksumCore::InitRun(Id f, const Geo& g, uint32_t length, SmsRunHeader* run,
                              bool setFlags) {
    if (run == nullptr) {
        return;
    }
    if (setFlags) {
        // Bits outside the keep mask are cleared before the family's own bit is set, so the flags
        // are rebuilt rather than added to. The none family leaves just the kept bits.
        uint16_t flags = uint16_t(run->Flags & kRefs3RunHeaderKeep);
        if (f != kRefs3FamilyNone) {
            flags |= Is32(f) ? kRefs3RunChecksum32 : kRefs3RunChecksum64;
        }
        run->Flags = flags;
    }
    // The length spans the fixed header and the entries behind it, so it must be set again
    // whenever the data length changes. Without checksums it is the size of the struct.
    run->HeaderLength = uint16_t(sizeof(SmsRunHeader) + RunEntryBytes(f, g, length));
}

// Writes one entry per chunk from entry `index` on, a short tail included. The room behind
// `entries` is not known here: the caller must provide it, as GenerateBlob does by checking first.
Result CmsChecksumCore::Generate(Id f, const Geo& g, const void* data, uint32_t length,
                                 uint32_t index, void* entries) {
    if (f == kRefs3FamilyNone || length == 0) {
        return api::kOk;
    }
    if (!UsableChunk(f, g) || entries == nullptr) {
        return api::kNtInvalidParameter;
    }
    const uint32_t width = 1u << EntryShift(f);
    const uint32_t shift = ChunkShift(f, g);
    const uint32_t chunk = 1u << shift;
    // Without data the 32-bit family has nothing to store; the 64-bit ones
    // mark the entries unknown.
    if (data == nullptr && width == 4) {
        return api::kOk;
    }
    const auto* bytes = static_cast<const uint8_t*>(data);
    uint8_t* entry = static_cast<uint8_t*>(entries) + uint64_t{index} * width;
    uint32_t remaining = length;
    while (remaining != 0) {
        // A tail's CRC covers just its own bytes, with no padding to a full chunk, so Verify has
        // to be given the same length to reach the same value.
        const uint32_t n = remaining < chunk ? remaining : chunk;
        Store(entry, width, bytes != nullptr ? ChunkValue(f, bytes, n, width) : ~uint64_t{0});
        if (bytes != nullptr) {
            bytes += n;
        }
        entry += width;
        remaining -= n;
    }
    return api::kOk;
}

Result CmsChecksumCore::GenerateBlob(Id f, const Geo& g, const void* data, uint32_t length,
                                     uint32_t index, SmsChecksumBlob* blob) {
    if (f == kRefs3FamilyNone || length == 0) {
        return api::kOk;
    }
    if (!UsableChunk(f, g)) {
        return api::kNtInvalidParameter;
    }
    const uint32_t width = 1u << EntryShift(f);
    // The count includes the entry of a short tail, and it is checked before anything is written,
    // so a blob that is too small is left unchanged. Only the blob's own ChecksumLength is
    // consulted; that it fits its buffer is what Refs3CheckChecksumBlob tests.
    if (blob == nullptr || blob->ChecksumOffset < kRefs3BlobHeader ||
        !Fits(blob->ChecksumLength, index, ChunkCount(length, ChunkShift(f, g)), width)) {
        return api::kNtFileCorrupt;
    }
    return Generate(f, g, data, length, index, blob->Entries());
}

Result CmsChecksumCore::Copy(Id f, const Geo& g, uint32_t sourceIndex, const void* source,
                             uint32_t length, uint32_t targetIndex, void* target) {
    const uint32_t bytes = CopyBytes(f, g, length);
    if (bytes == 0) {
        return api::kOk;
    }
    if (source == nullptr || target == nullptr) {
        return api::kNtInvalidParameter;
    }
    const uint32_t width = 1u << EntryShift(f);
    // The two areas may overlap, as when entries move within one blob, so memmove is needed. Both
    // index products are 64-bit; the bounds are the caller's duty, and CopyBlob checks them.
    std::memmove(static_cast<uint8_t*>(target) + uint64_t{targetIndex} * width,
                 static_cast<const uint8_t*>(source) + uint64_t{sourceIndex} * width, bytes);
    return api::kOk;
}

Result CmsChecksumCore::CopyBlob(Id f, const Geo& g, uint32_t sourceIndex,
                                 const SmsChecksumBlob* source, uint32_t length,
                                 uint32_t targetIndex, SmsChecksumBlob* target) {
    const uint32_t bytes = CopyBytes(f, g, length);
    if (bytes == 0) {
        return api::kOk;
    }
    const uint32_t width = 1u << EntryShift(f);
    const uint32_t count = bytes / width;
    // Source and target are both checked before a byte moves, so a refusal leaves the target
    // whole.
    if (source == nullptr || target == nullptr || source->ChecksumOffset < kRefs3BlobHeader ||
        target->ChecksumOffset < kRefs3BlobHeader ||
        !Fits(source->ChecksumLength, sourceIndex, count, width) ||
        !Fits(target->ChecksumLength, targetIndex, count, width)) {
        return api::kNtFileCorrupt;
    }
    return Copy(f, g, sourceIndex, source->Entries(), length, targetIndex, target->Entries());
}

// Folds the entries of the whole chunks in `length` into a parity block. `position` is the place
// of the first of them in the set the parity protects, while `index` is just where they lie in
// `entries`; the two need not agree.
Result CmsChecksumCore::Merge(Id f, const Geo& g, uint32_t index, const void* entries,
                              uint32_t length, uint32_t position, void* parity) {
    if (f == kRefs3FamilyNone) {
        return api::kOk;
    }
    if (!UsableChunk(f, g)) {
        return api::kNtInvalidParameter;
    }
    const uint32_t count = Shr(length, ChunkShift(f, g));
    if (count == 0) {
        return api::kOk;
    }
    if (entries == nullptr || parity == nullptr) {
        return api::kNtInvalidParameter;
    }
    const uint32_t width = 1u << EntryShift(f);
    const uint8_t* first = static_cast<const uint8_t*>(entries) + uint64_t{index} * width;
    if (width == 4) {
        // The block is worked on in an aligned local copy, since `parity` is a plain byte address
        // that may not suit 4- or 8-byte words.
        uint32_t block[kRefs3ParityWords];
        std::memcpy(block, parity, sizeof(block));
        ParityEncode32(position, first, count, block);
        std::memcpy(parity, block, sizeof(block));
    } else {
        uint64_t block[kRefs3ParityWords];
        std::memcpy(block, parity, sizeof(block));
        ParityEncode64(position, first, count, block);
        std::memcpy(parity, block, sizeof(block));
    }
    return api::kOk;
}

// Compares each chunk's CRC with its entry and stops at the first mismatch, or, when the caller
// can take a report, at the end of the first run of bad chunks. For stream families the last
// argument is both input and output: it brings in a mode and, on a mismatch, takes the bad length
// instead. The entries are not const because mode 2 writes into them.
Result CmsChecksumCore::Verify(Id f, const Geo& g, const void* data, uint32_t length,
                               uint32_t index, void* entries, uint32_t* firstBad,
                               uint32_t* modeOrBadLength) {
    if (f == kRefs3FamilyNone || length == 0) {
        return api::kOk;
    }
    if (!UsableChunk(f, g) || data == nullptr || entries == nullptr) {
        return api::kNtInvalidParameter;
    }
    const bool stream = IsStream(f);
    // The metadata form reports only with both outs; the stream form with
    // the first-bad out, the bad length going into the mode word.
    const bool report =
        stream ? firstBad != nullptr : firstBad != nullptr && modeOrBadLength != nullptr;
    uint32_t* mode = stream ? modeOrBadLength : nullptr;
    const uint32_t width = 1u << EntryShift(f);
    const uint32_t chunk = 1u << ChunkShift(f, g);
    const auto* bytes = static_cast<const uint8_t*>(data);
    uint8_t* entry = static_cast<uint8_t*>(entries) + uint64_t{index} * width;
    uint32_t at = index;
    uint32_t remaining = length;
    bool runOpen = false;
    while (remaining != 0) {
        const uint32_t n = remaining < chunk ? remaining : chunk;
        uint64_t value = CrcOf(bytes, n, width);
        const uint64_t stored = Load(entry, width);
        bool good = false;
        if (stream) {
            // The writer never leaves a computed match-all in a 64-bit stream entry, so the
            // computed value gets the same replacement before it is compared. It also comes before
            // the store below, so mode 2 cannot put a match-all back.
            if (value == MatchAll(width)) {
                value = NearMatchAll(width);
            }
            // A stored match-all stands for "not known" and passes whatever the data is. Mode 0
            // turns to 1, which tells the caller that such an entry was met; mode 2 stays 2 and
            // has the entry filled with the value just computed.
            if (stored == MatchAll(width)) {
                good = true;
                // Once a bad run is open the same word holds its length in bytes and must no
                // longer be read as a mode.
                if (mode != nullptr && !runOpen) {
                    if (*mode == 0) {
                        *mode = 1;
                    } else if (*mode == 2) {
                        Store(entry, width, value);
                    }
                }
            }
        }
        if (!good) {
            good = value == stored;
        }
        if (!good) {
            if (!report) {
                return api::kNtChecksumError;
            }
            // The first bad place is an entry index counted from the start of `entries`, not from
            // the data. With index 10, 4096-byte chunks and the third and fourth of five bad, the
            // report is 12 and 8192, and the fifth chunk, being good, ends the walk.
            if (!runOpen) {
                *firstBad = at;
                if (modeOrBadLength != nullptr) {
                    *modeOrBadLength = n;
                }
                runOpen = true;
            } else if (modeOrBadLength != nullptr) {
                *modeOrBadLength += n;
            }
        } else if (runOpen) {
            // Only the first run of bad chunks is reported.
            return api::kNtChecksumError;
        }
        bytes += n;
        entry += width;
        remaining -= n;
        ++at;
    }
    // A bad run that reaches the end of the data was never closed by a good chunk, so it is
    // reported here.
    return runOpen ? api::kNtChecksumError : api::kOk;
}

namespace {

// Marks the entries of whole chunks; a short tail keeps its entry. Unlike the other operations,
// which answer kOk for the none family, this one says not supported, and the metadata rows of the
// table depend on that.
Result FillMatchAll(Id f, const Geo& g, uint32_t index, uint8_t* entries, uint32_t areaBytes,
                    uint32_t length) {
    if (f == kRefs3FamilyNone) {
        return api::kNtNotSupported;
    }
    if (!UsableChunk(f, g)) {
        return api::kNtInvalidParameter;
    }
    const uint32_t count = Shr(length, CmsChecksumCore::ChunkShift(f, g));
    if (count == 0) {
        return api::kOk;
    }
    const uint32_t width = 1u << CmsChecksumCore::EntryShift(f);
    // Checked before the first store, so an area that is too small is not partly marked.
    if (!Fits(areaBytes, index, count, width)) {
        return api::kNtFileCorrupt;
    }
    uint8_t* entry = entries + uint64_t{index} * width;
    for (uint32_t i = 0; i < count; ++i, entry += width) {
        Store(entry, width, MatchAll(width));
    }
    return api::kOk;
}

}  // namespace

Result CmsChecksumCore::SetMatchallBlob(Id f, const Geo& g, uint32_t index, SmsChecksumBlob* blob,
                                        uint32_t length) {
    // A null blob gets through for the none family alone, which FillMatchAll refuses before it
    // would touch the null entries.
    if (f != kRefs3FamilyNone && (blob == nullptr || blob->ChecksumOffset < kRefs3BlobHeader)) {
        return api::kNtFileCorrupt;
    }
    return FillMatchAll(f, g, index, blob != nullptr ? blob->Entries() : nullptr,
                        blob != nullptr ? blob->ChecksumLength : 0, length);
}

Result CmsChecksumCore::SetMatchallRun(Id f, const Geo& g, uint32_t index, SmsRunHeader* run,
                                       uint32_t length) {
    // The same rule as for a blob, except that the room for entries is what the run's header
    // reports.
    if (f != kRefs3FamilyNone && run == nullptr) {
        return api::kNtFileCorrupt;
    }
    return FillMatchAll(f, g, index, run != nullptr ? run->Entries() : nullptr,
                        run != nullptr ? run->EntryBytes() : 0, length);
}

// --- parity -------------------------------------------------------------------------

uint32_t Refs3GfMultiply32(uint32_t d, uint32_t a) {
    // Multiplies by walking the bits of `a` from the top: double the result, then add `d` where
    // the bit is set, addition being XOR. So 5 times 3 is 5, doubled to 10, XOR 5 = 15.
    uint32_t r = 0;
    for (int bit = 31; bit >= 0; --bit) {
        const bool top = (r & 0x80000000u) != 0;
        r <<= 1;
        if (top) {
            // When doubling pushes a bit out of the 32-bit field, that bit is replaced by 0x8D,
            // its remainder under x^32 + x^7 + x^3 + x^2 + 1. Thus 0x80000000 times 2 is 0x8D.
            r ^= 0x8D;
        }
        if (((a >> bit) & 1) != 0) {
            r ^= d;
        }
    }
    return r;
}

uint64_t Refs3GfMultiply64(uint64_t d, uint32_t a) {
    uint64_t r = 0;
    // Only 32 rounds are needed, since the multiplier is a 32-bit position even though the field
    // has 64 bits.
    for (int bit = 31; bit >= 0; --bit) {
        const bool top = (r & 0x8000000000000000ull) != 0;
        r <<= 1;
        if (top) {
            // The same reduction for the wider field, whose polynomial is x^64 + x^4 + x^3 + x +
            // 1.
            r ^= 0x1B;
        }
        if (((a >> bit) & 1) != 0) {
            r ^= d;
        }
    }
    return r;
}

void ParityEncode32(uint32_t position, const void* entries, uint32_t count,
                    uint32_t parity[kRefs3ParityWords]) {
    if (count == 0 || entries == nullptr) {
        return;
    }
    uint32_t sums[kRefs3ParityWords] = {};
    const auto* at = static_cast<const uint8_t*>(entries);
    for (uint32_t i = 0; i < count; ++i, at += 4) {
        uint32_t d = uint32_t(Load(at, 4));
        // The weight is the entry's place plus one, because a weight of 0 would let the first
        // entry count in word 0 only.
        const uint32_t a = position + i + 1;
        // Word j collects each entry times its weight to the power j. Entries 5 and 7 at position
        // 0 have weights 1 and 2: word 0 is 5 ^ 7 = 2, and word 1 is 5 ^ 14 = 11.
        for (uint32_t j = 0; j < kRefs3ParityWords; ++j) {
            sums[j] ^= d;
            d = Refs3GfMultiply32(d, a);
        }
    }
    for (uint32_t j = 0; j < kRefs3ParityWords; ++j) {
        // The sums are XORed into what the block holds, so a range may be merged in pieces and in
        // whatever order, as long as each piece has its own position. Merging the same entries at
        // the same position again takes them out.
        parity[j] ^= sums[j];
    }
}

void ParityEncode64(uint32_t position, const void* entries, uint32_t count,
                    uint64_t parity[kRefs3ParityWords]) {
    if (count == 0 || entries == nullptr) {
        return;
    }
    uint64_t sums[kRefs3ParityWords] = {};
    const auto* at = static_cast<const uint8_t*>(entries);
    for (uint32_t i = 0; i < count; ++i, at += 8) {
        uint64_t d = Load(at, 8);
        // Weights follow the 32-bit rule, so both encoders number entries alike; the entries and
        // sums are 8 bytes wide here.
        const uint32_t a = position + i + 1;
        for (uint32_t j = 0; j < kRefs3ParityWords; ++j) {
            sums[j] ^= d;
            d = Refs3GfMultiply64(d, a);
        }
    }
    for (uint32_t j = 0; j < kRefs3ParityWords; ++j) {
        parity[j] ^= sums[j];
    }
}

// --- the tables ---------------------------------------------------------------------

namespace {

using V = const CFileSystemRefs*;

// Adapts the core, which takes family and geometry as arguments, to the plain functions a table
// column can point to. The family is fixed at compile time and the geometry is fetched from the
// volume on every call.
template <Id F>
struct Family {
    // The none family uses an empty geometry and never consults the volume.
    static Geo G(V v) { return F == kRefs3FamilyNone ? Geo{} : Refs3ChecksumGeometryOf(v); }
    static uint32_t MaxLength(V v, uint32_t n) {
        return CmsChecksumCore::MaxBufferLength(F, G(v), n);
    }
    static uint32_t BytesForLcns(V v, uint32_t k, uint32_t s) {
        return CmsChecksumCore::BytesForLcns(F, G(v), k, s);
    }
    static void InitBlob(V v, uint32_t l, SmsChecksumBlob* b) {
        CmsChecksumCore::InitBlob(F, G(v), l, b);
    }
    static void InitRun(V v, uint32_t l, SmsRunHeader* r) {
        CmsChecksumCore::InitRun(F, G(v), l, r, true);
    }
    // Sets the length alone: entries are neither moved nor filled, so a longer blob needs room
    // behind it and its new entries written.
    static void ResizeBlob(V v, uint32_t l, SmsChecksumBlob* b) {
        if (b != nullptr) {
            b->ChecksumLength = CmsChecksumCore::EntryBytes(F, G(v), l);
        }
    }
    static void ResizeRun(V v, uint32_t l, SmsRunHeader* r) {
        CmsChecksumCore::InitRun(F, G(v), l, r, false);
    }
    static uint32_t Length(V v, uint32_t l) { return CmsChecksumCore::EntryBytes(F, G(v), l); }
    static uint32_t Offset(V v, uint32_t o) { return CmsChecksumCore::EntryIndex(F, G(v), o); }
    static Result Generate(V v, const void* d, uint32_t l, uint32_t i, void* e) {
        return CmsChecksumCore::Generate(F, G(v), d, l, i, e);
    }
    static Result GenerateBlob(V v, const void* d, uint32_t l, uint32_t i, SmsChecksumBlob* b) {
        return CmsChecksumCore::GenerateBlob(F, G(v), d, l, i, b);
    }
    static Result GenerateAndMerge(V, const void*, uint32_t, uint32_t, void*, uint32_t, void*) {
        return api::kOk;
    }
    // Gives null, not an error, when the index is past the blob's last whole entry, so the caller
    // must test the pointer.
    static void* Pointer(SmsChecksumBlob* b, uint32_t i) {
        const uint32_t width = 1u << CmsChecksumCore::EntryShift(F);
        if (F == kRefs3FamilyNone || b == nullptr || b->ChecksumOffset < kRefs3BlobHeader ||
            !Fits(b->ChecksumLength, i, 1, width)) {
            return nullptr;
        }
        return b->Entries() + uint64_t{i} * width;
    }
    static Result Copy(V v, uint32_t si, const void* s, uint32_t l, uint32_t ti, void* t) {
        return CmsChecksumCore::Copy(F, G(v), si, s, l, ti, t);
    }
    static Result CopyBlob(V v, uint32_t si, const SmsChecksumBlob* s, uint32_t l, uint32_t ti,
                           SmsChecksumBlob* t) {
        return CmsChecksumCore::CopyBlob(F, G(v), si, s, l, ti, t);
    }
    static Result Merge(V v, uint32_t i, const void* e, uint32_t l, uint32_t p, void* parity) {
        return CmsChecksumCore::Merge(F, G(v), i, e, l, p, parity);
    }
    static Result Verify(V v, const void* d, uint32_t l, uint32_t i, void* e, uint32_t* bad,
                         uint32_t* mode) {
        return CmsChecksumCore::Verify(F, G(v), d, l, i, e, bad, mode);
    }
    // What is counted is entries, not clusters: 32 bytes of 8-byte entries give 4, however many
    // clusters one chunk spans.
    static uint32_t LcnCount(V, const SmsChecksumBlob* b) {
        if (F == kRefs3FamilyNone || b == nullptr) {
            return 0;
        }
        return b->ChecksumLength >> CmsChecksumCore::EntryShift(F);
    }
    // A missing entry and a stored zero both read as 0. The const_cast only lets this share the
    // bounds check in Pointer; nothing is written.
    static uint64_t One(const SmsChecksumBlob* b, uint32_t i) {
        const void* at = Pointer(const_cast<SmsChecksumBlob*>(b), i);
        return at != nullptr
                   ? Load(static_cast<const uint8_t*>(at), 1u << CmsChecksumCore::EntryShift(F))
                   : 0;
    }
    static uint32_t BufferShift(V v) { return CmsChecksumCore::BufferShift(F, G(v)); }
    static uint32_t BufferLength(V v) { return CmsChecksumCore::BufferLength(F, G(v)); }
    static Result MatchBlob(V v, uint32_t i, SmsChecksumBlob* b, uint32_t l) {
        return CmsChecksumCore::SetMatchallBlob(F, G(v), i, b, l);
    }
    static Result MatchRun(V v, uint32_t i, SmsRunHeader* r, uint32_t l) {
        return CmsChecksumCore::SetMatchallRun(F, G(v), i, r, l);
    }
    static uint32_t ChunkShift(V v) { return CmsChecksumCore::ChunkShift(F, G(v)); }
    static uint32_t Shift(V) { return CmsChecksumCore::EntryShift(F); }
};

// Changes nothing and answers what Verify answers on a mismatch, so a caller that asks for a
// repair still ends with a checksum error.
Result RepairNone(void*, uint32_t, uint32_t, const void*) {
    return api::kNtChecksumError;
}

using None = Family<kRefs3FamilyNone>;
using M32 = Family<kRefs3FamilyM32>;
using S32 = Family<kRefs3FamilyS32>;
using S64 = Family<kRefs3FamilyS64>;
using M64 = Family<kRefs3FamilyM64>;

// A row of one family in every column; the tables then replace the columns
// that differ.
template <class F>
constexpr SmsChecksumFamily Row() {
    // The order here must match the members of SmsChecksumFamily. Neighbours such as Length and
    // Offset, or BufferShift and BufferLength, have the same signature, so a swap would compile
    // without a word.
    return SmsChecksumFamily{
        F::MaxLength,        F::BytesForLcns, F::InitBlob, F::InitRun,    F::ResizeBlob,
        F::ResizeRun,        F::Length,       F::Offset,   F::Generate,   F::GenerateBlob,
        F::GenerateAndMerge, F::Pointer,      F::Copy,     F::CopyBlob,   F::Merge,
        F::Verify,           RepairNone,      F::LcnCount, F::One,        F::BufferShift,
        F::BufferLength,     F::MatchBlob,    F::MatchRun, F::ChunkShift, F::Shift,
    };
}

// The two 32-bit families share chunk and entry size, so the metadata functions serve streams as
// well. Verify has to be the stream one, since the metadata form would compare a match-all entry
// as an ordinary CRC and fail it.
constexpr SmsChecksumFamily StreamRow1() {
    SmsChecksumFamily row = Row<M32>();
    row.VerifyChecksum = S32::Verify;
    row.SetMatchallChecksum = S32::MatchBlob;
    row.SetMatchallChecksumStream = S32::MatchRun;
    return row;
}

// Pointer and One depend on the entry width alone, 8 bytes in both 64-bit families, so the
// metadata versions give the same results. What depends on chunk size or on match-all stays with
// the stream family.
constexpr SmsChecksumFamily StreamRow2() {
    SmsChecksumFamily row = Row<S64>();
    row.GetChecksumPointer = M64::Pointer;
    row.GetOneChecksum = M64::One;
    return row;
}

template <class F>
constexpr SmsChecksumFamily MetadataRow() {
    // Metadata verification knows no match-all value, so an entry marked that way would simply
    // fail. The none family's versions make such a request end in kNtNotSupported instead of
    // writing one.
    SmsChecksumFamily row = Row<F>();
    row.SetMatchallChecksum = None::MatchBlob;
    row.SetMatchallChecksumStream = None::MatchRun;
    return row;
}

}  // namespace

// The checksum kind is the index. Row 0 is an empty entry with nothing to call, and
// MetadataChecksumFamilyOf gives null rather than hand it out.
const SmsChecksumFamily MetadataChecksumTable[kRefs3ChecksumRows] = {
    SmsChecksumFamily{},
    MetadataRow<M32>(),
    MetadataRow<M64>(),
};

// Here row 0 can be called: for a stream without checksums Generate and Verify answer kOk and do
// nothing, and entry lengths are 0, so callers need no special case.
const SmsChecksumFamily StreamChecksumTable[kRefs3ChecksumRows] = {
    Row<None>(),
    StreamRow1(),
    StreamRow2(),
};

const SmsChecksumFamily* MetadataChecksumFamilyOf(uint32_t kind) {
    return kind == kRefs3Checksum32 || kind == kRefs3Checksum64 ? &MetadataChecksumTable[kind]
                                                                : nullptr;
}

const SmsChecksumFamily* StreamChecksumFamilyOf(uint32_t kind) {
    // The bound keeps an unknown kind from indexing past the table; the caller gets null and has
    // to test for it.
    return kind < kRefs3ChecksumRows ? &StreamChecksumTable[kind] : nullptr;
}

// Copies the entries of `count` clusters to the start of `target`. `source` is indexed as if its
// entry 0 covered cluster 0, so firstCluster counts from there.
Result CopyChecksumLcns(const SmsChecksumFamily* row, const CFileSystemRefs* volume,
                        uint64_t firstCluster, const void* source, uint32_t count, void* target) {
    if (row == nullptr || row->CopyChecksum == nullptr) {
        return api::kNtInvalidParameter;
    }
    const uint32_t s = Refs3ChecksumGeometryOf(volume).ClusterShift;
    const uint32_t c = row->GetChecksumChunkShift(volume);
    // Clusters become entries by way of bytes, since a chunk may span several clusters. With 4 KiB
    // clusters, cluster 8 is byte 32768: entry 8 for 4 KiB chunks, entry 2 for 16 KiB ones. A
    // first cluster inside a chunk rounds down to that chunk's entry.
    const uint64_t firstByte = s < 64 ? firstCluster << s : 0;
    const uint32_t sourceIndex = uint32_t(c < 64 ? firstByte >> c : 0);
    // The length in bytes is a 32-bit value, so count clusters must come to less than 4 GiB. Whole
    // chunks alone are copied: two 4 KiB clusters under a 16 KiB chunk copy nothing and still
    // return kOk.
    return row->CopyChecksum(volume, sourceIndex, source, Shl(count, s), 0, target);
}

Result Refs3CheckChecksumBlob(const SmsChecksumBlob* blob, uint32_t available) {
    // The size is tested before a field is read, since a buffer shorter than the header cannot
    // even supply its offset and length.
    if (blob == nullptr || available < sizeof(SmsChecksumBlob)) {
        return api::kNtFileCorrupt;
    }
    // Type, lower bound and end are all checked, the end in 64 bits so that a huge length cannot
    // wrap. The type only has to name a table row; whether it is the kind the caller expects is
    // not decided here.
    if (blob->ChecksumType >= kRefs3ChecksumRows || blob->ChecksumOffset < kRefs3BlobHeader ||
        uint64_t{blob->ChecksumOffset} + blob->ChecksumLength > available) {
        return api::kNtFileCorrupt;
    }
    return api::kOk;
}

}  // namespace VOZD
