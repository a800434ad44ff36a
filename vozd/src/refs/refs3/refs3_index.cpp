// Bucket records of the B+ tables: the checks that stand between bytes read
// from disk and every pointer the lookups form from them.
#include "vozd/src/refs/refs3/refs3_index.h"

namespace VOZD {

namespace {

// Copies the bytes out, since neither the key index offset nor a blob's position is checked for
// alignment.
uint32_t Read32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// The bytes an entry occupies by its own fields, or 0 when they are not
// sane. The fixed part lies in the buffer.
uint32_t EntrySpan(const SmsIndexEntry* e) {
    // The minimum is tested on the compact length, while the span handed back is the stored
    // length. A normal entry's length goes out as it is, and EntryFieldsFit rejects one that is
    // too short.
    if (e->IsCompact()) {
        return e->CompactLength() < SmsIndexEntry::kCompactMinLength ? 0 : e->StoredLength();
    }
    return e->Length;
}

// Key and data inside the entry's span (normal form), or the compact form's
// unit array inside its length.
bool EntryFieldsFit(const SmsIndexEntry* e, uint32_t span) {
    // Callers first make sure the span is not 0 and ends by the key index, because the count at
    // 0x14 lies behind the fixed part. With 4-byte units and a count of 3 the entry needs 24 + 12
    // = 36 bytes.
    if (e->IsCompact()) {
        uint16_t count;
        std::memcpy(&count, e->Base() + 0x14, 2);
        uint64_t need = SmsIndexEntry::kCompactMinLength;
        if ((e->Flags & kRefs3EntryCompactUnits4) != 0) {
            need += 4ull * count;
        } else if ((e->Flags & kRefs3EntryCompactUnits32) != 0) {
            need += 32ull * count;
        }
        return e->CompactLength() >= need;
    }
    if (span < SmsIndexEntry::kFixedSize || (span & 7u) != 0) {
        return false;
    }
    // The data end is summed in 64 bits so that a huge length cannot wrap round to a value below
    // the span.
    return e->KeyOffset >= SmsIndexEntry::kFixedSize &&
           uint32_t{e->KeyOffset} + e->KeyLength <= span &&
           e->DataOffset >= SmsIndexEntry::kFixedSize &&
           uint64_t{e->DataOffset} + e->DataLength <= span;
}

}  // namespace

// Writes the header only, and length must be at least 40 or the free count wraps. A length of 4000
// gives 3960 free bytes and a key index at 4000, the very end, from where slots grow down.
void SmsIndexHeader::InitEmpty(uint32_t length, uint8_t level, uint8_t bucketFlags) {
    std::memset(this, 0, kSize);
    EntryStart = kSize;
    EntryEnd = kSize;
    FreeBytes = length - kSize;
    Level = level;
    BucketFlags = bucketFlags;
    KeyIndexOffset = length;
    KeyCount = 0;
    BucketLength = length;
}

// Goes from the outside in: each test bounds the bytes that the next one reads, so the order
// matters.
Result SmsIndexHeader::CheckBucket(uint32_t available) const {
    if (available < kSize || BucketLength < kSize || BucketLength > available) {
        return api::kNtCorruptTable;
    }
    // Also bounds the loop below, as a key count too large for the bucket fails here; the 64-bit
    // sum keeps it from wrapping.
    if (EntryStart < kSize || EntryStart > EntryEnd || EntryEnd > KeyIndexOffset ||
        uint64_t{KeyIndexOffset} + 4ull * KeyCount > BucketLength) {
        return api::kNtCorruptTable;
    }
    // Inserts trust the free count to decide whether a row fits.
    if (uint64_t{FreeBytes} + kSize + 4ull * KeyCount > BucketLength) {
        return api::kNtCorruptTable;
    }
    const uint8_t* base = Base();
    for (uint32_t i = 0; i < KeyCount; ++i) {
        uint32_t offset = Read32(base + KeyIndexOffset + 4u * i) & 0xFFFFu;
        // The fixed part has to lie before the key index before the entry's own length and offsets
        // may be read.
        if (offset < EntryStart || (offset & 3u) != 0 ||
            uint64_t{offset} + SmsIndexEntry::kFixedSize > KeyIndexOffset) {
            return api::kNtCorruptTable;
        }
        const auto* e = reinterpret_cast<const SmsIndexEntry*>(base + offset);
        uint32_t span = EntrySpan(e);
        if (span == 0 || uint64_t{offset} + span > KeyIndexOffset || !EntryFieldsFit(e, span)) {
            return api::kNtCorruptTable;
        }
        if (!IsInner()) {
            // An end marker stands only above the children of an inner bucket.
            if (e->IsEnd()) {
                return api::kNtCorruptTable;
            }
            continue;
        }
        // Every director entry, the end marker included, names a child: a
        // cluster tuple and a blob whose checksums lie within the data.
        if (e->IsCompact() || e->DataLength < LcnWithChecksum::kHeadSize) {
            return api::kNtCorruptTable;
        }
        // The head size test guarantees the 8 blob header bytes behind the 32-byte tuple. Byte 3
        // is where the checksum starts within the blob and the word at 4 its length: with 48 data
        // bytes 16 remain for the blob, so a start of 8 allows a length of up to 8.
        const uint8_t* blob = e->DataBytes() + sizeof(LcnTuple);
        uint64_t blobEnd = uint64_t{blob[3]} + Read32(blob + 4);
        if (blob[3] < sizeof(SmsChecksumBlob) || blobEnd > e->DataLength - sizeof(LcnTuple)) {
            return api::kNtCorruptTable;
        }
    }
    return api::kOk;
}

SmsIndexRoot* FindIndexRootInBucket(uint8_t* first, const uint8_t* end, uint16_t rootId) {
    uint8_t* at = first;
    while (at < end && uint64_t(end - at) >= SmsIndexRoot::kMinimum) {
        auto* root = reinterpret_cast<SmsIndexRoot*>(at);
        if (root->IsFree()) {
            return nullptr;
        }
        // A root length of at least 40 also makes every step move forward, so a zero length cannot
        // loop for ever.
        if (root->RootLength < SmsIndexRoot::kSize ||
            uint64_t{root->RootLength} + SmsIndexHeader::kSize > uint64_t(end - at)) {
            return nullptr;
        }
        if (root->RootId == rootId) {
            return root;
        }
        // Tested after the id, so that the last root itself can still be found.
        if ((root->RootFlags & kRefs3RootLast) != 0) {
            return nullptr;
        }
        at += root->RootLength;
    }
    return nullptr;
}

// Applies CheckBucket's entry tests to a single offset but reports a checksum error. The key index
// offset is taken from the header unchecked, so the header must have passed CheckBucket; child
// references are not looked at here.
Result MsCheckIndexEntry(const SmsIndexHeader* header, uint32_t entryOffset,
                         bool compactLeavesOnly) {
    if (entryOffset < SmsIndexHeader::kSize ||
        uint64_t{entryOffset} + SmsIndexEntry::kFixedSize > header->KeyIndexOffset) {
        return api::kNtChecksumError;
    }
    const auto* e = reinterpret_cast<const SmsIndexEntry*>(header->Base() + entryOffset);
    uint32_t span = EntrySpan(e);
    if (span == 0 || uint64_t{entryOffset} + span > header->KeyIndexOffset ||
        !EntryFieldsFit(e, span)) {
        return api::kNtChecksumError;
    }
    if (e->IsEnd() && !header->IsInner()) {
        return api::kNtChecksumError;
    }
    if (compactLeavesOnly && !header->IsInner() && !e->IsCompact()) {
        return api::kNtChecksumError;
    }
    return api::kOk;
}

// Ties the page to the place and volume it was read for, which a matching checksum alone does not
// prove. The bucket behind the page header is not checked beyond its first word.
Result CheckPageBytes(const uint8_t* page, uint32_t pageSize, const LcnTuple& readFrom,
                      uint32_t volumeSignature, const LcnTuple* rootTuple) {
    constexpr uint32_t kSignature = 0x2B42534D;  // "MSB+"
    if (page == nullptr || pageSize < kRefs3PageHeaderSize + 4) {
        return api::kNtChecksumError;
    }
    LcnTuple tuple;
    std::memcpy(&tuple, page + 0x20, sizeof(tuple));
    // A page that is intact but was written for other clusters fails here.
    if (!(tuple == readFrom)) {
        return api::kNtChecksumError;
    }
    if (page[4] != 2 || Read32(page) != kSignature) {
        return api::kNtChecksumError;
    }
    if (Read32(page + 0x0C) != volumeSignature) {
        return api::kNtChecksumError;
    }
    // This word is the index header's offset within the bucket, 8 in a child. With a null
    // rootTuple every root bucket is refused.
    if (Read32(page + kRefs3PageHeaderSize) < kRefs3ChildHeaderOffset &&
        (rootTuple == nullptr || !(*rootTuple == readFrom))) {
        return api::kNtChecksumError;
    }
    return api::kOk;
}

// A cleared stack answers false, as it has no page.
bool SmsLookupStack::CanPageBeOptimized() const {
    return Page != nullptr && (OldPage == nullptr || OldPage == Page);
}

}  // namespace VOZD
