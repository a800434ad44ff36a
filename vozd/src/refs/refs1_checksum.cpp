// The checksum table of ReFS 1.x: CRC-32C and CRC-64/NVME per 16 KiB chunk.
#include "vozd/src/refs/refs1_checksum.h"

#include <cstring>

#include "vozd/src/checksum.h"

namespace VOZD {

namespace {

// Entries covering `length` data bytes from `index` on, in a blob whose
// entries are `width` bytes: true when all lie within the entry area.
bool EntriesFit(const SmsChecksumBlob* blob, uint64_t index, uint64_t length, uint32_t width) {
    // A null blob has no entries, so this turns it into a plain false, even for a zero length, and
    // callers need no null check of their own.
    if (blob == nullptr) {
        return false;
    }
    // The chunk count rounds up because a short tail still needs an entry. With ChecksumLength 24
    // and width 8 there are 3 slots: 20000 bytes make 2 chunks, which fit from index 1 but not
    // from index 2.
    const uint64_t chunks = (length + kRefs1ChecksumChunk - 1) / kRefs1ChecksumChunk;
    const uint64_t slots = blob->ChecksumLength / width;
    // The index is tested first so that slots - index cannot wrap below zero. An index equal to
    // slots is accepted only for zero chunks.
    return index <= slots && chunks <= slots - index;
}

// Bytes of entries that cover `length` data bytes, as the copy moves them:
// width bytes per whole 16 KiB.
uint64_t CopiedBytes(uint64_t length, uint32_t width) {
    // Rounds down, unlike EntriesFit: 40000 bytes at width 8 give 2 whole chunks and 16 bytes, and
    // the tail's entry is not counted.
    return (length / kRefs1ChecksumChunk) * width;
}

// Reads through memcpy, since an entry's address depends on ChecksumOffset and need not be
// aligned. A 4-byte entry comes back with zero upper bits, so Verify can compare both widths as
// 64-bit values.
uint64_t LoadEntry(const uint8_t* at, uint32_t width) {
    if (width == 4) {
        uint32_t v = 0;
        std::memcpy(&v, at, 4);
        return v;
    }
    uint64_t v = 0;
    std::memcpy(&v, at, 8);
    return v;
}

// Counterpart of LoadEntry: at width 4 only the low 32 bits are kept and exactly 4 bytes are
// written, leaving the next entry alone.
void StoreEntry(uint8_t* at, uint32_t width, uint64_t value) {
    if (width == 4) {
        const uint32_t v = uint32_t(value);
        std::memcpy(at, &v, 4);
    } else {
        std::memcpy(at, &value, 8);
    }
}

// The width doubles as the choice of algorithm, so callers must pass the same width for the CRC
// and for the entry it is stored in or compared with.
uint64_t ChunkCrc(const uint8_t* data, uint64_t length, uint32_t width) {
    return width == 4 ? DoCrc32(data, size_t(length)) : DoCrc64(data, size_t(length));
}

// Writes the header only. Entries() depends on ChecksumOffset, so a new blob must pass through
// here before entries are generated or copied into it.
void InitBlob(SmsChecksumBlob* blob, uint8_t kind, uint32_t length) {
    blob->Reserved = 0;
    blob->ChecksumType = kind;
    blob->ChecksumOffset = kRefs1ChecksumHeader;
    blob->ChecksumLength = length;
}

Result Generate(const void* data, uint64_t length, uint64_t firstIndex, SmsChecksumBlob* blob,
                uint32_t width) {
    // The whole range is checked before the first store, so a refused call leaves the blob as it
    // was. The loop below relies on this and has no bounds test.
    if (!EntriesFit(blob, firstIndex, length, width)) {
        return api::kNtFileCorrupt;
    }
    const auto* bytes = static_cast<const uint8_t*>(data);
    uint8_t* entry = blob->Entries() + firstIndex * width;
    uint64_t remaining = length;
    while (remaining != 0) {
        const uint64_t chunk = remaining < kRefs1ChecksumChunk ? remaining : kRefs1ChecksumChunk;
        // Kind 2 without data marks the entries as unknown: all ones.
        const uint64_t value = bytes != nullptr ? ChunkCrc(bytes, chunk, width) : ~uint64_t{0};
        StoreEntry(entry, width, value);
        if (bytes != nullptr) {
            bytes += chunk;
        }
        entry += width;
        remaining -= chunk;
    }
    return api::kOk;
}

Result Copy(uint64_t sourceIndex, const SmsChecksumBlob* source, uint64_t dataLength,
            uint64_t targetIndex, SmsChecksumBlob* target, uint32_t width) {
    const uint64_t bytes = CopiedBytes(dataLength, width);
    // The fit test uses the length rounded down to whole chunks so that it agrees with
    // CopiedBytes: 40000 becomes 32768, and 2 slots are enough. Below 16384 bytes nothing moves,
    // but both blobs and indexes are still checked.
    const uint64_t whole = (dataLength / kRefs1ChecksumChunk) * kRefs1ChecksumChunk;
    if (!EntriesFit(source, sourceIndex, whole, width) ||
        !EntriesFit(target, targetIndex, whole, width)) {
        return api::kNtFileCorrupt;
    }
    if (bytes != 0) {
        // Source and target may be the same blob with overlapping ranges, which memmove handles
        // and memcpy does not.
        std::memmove(target->Entries() + targetIndex * width,
                     source->Entries() + sourceIndex * width, size_t(bytes));
    }
    return api::kOk;
}

Result Verify(const void* data, uint64_t length, uint64_t firstIndex, const SmsChecksumBlob* blob,
              uint64_t* firstBad, uint64_t* badLength, uint32_t width) {
    // Empty data matches before the other arguments are looked at, so even a null blob is accepted
    // here.
    if (length == 0) {
        return api::kOk;
    }
    if (data == nullptr) {
        return api::kNtInvalidParameter;
    }
    if (!EntriesFit(blob, firstIndex, length, width)) {
        return api::kNtFileCorrupt;
    }
    // Both outs are needed to report; with only one given, it is ignored and the first bad chunk
    // ends the check. They are written only when a bad chunk is found, so on success they keep the
    // caller's values.
    const bool report = firstBad != nullptr && badLength != nullptr;
    const auto* bytes = static_cast<const uint8_t*>(data);
    const uint8_t* entry = blob->Entries() + firstIndex * width;
    uint64_t index = firstIndex;
    uint64_t remaining = length;
    bool runOpen = false;
    // Example from firstIndex 5: if entries 6 and 7 are bad and 8 is good, firstBad is 6 and
    // badLength is 32768. The good chunk at 8 closes the run, and later chunks are not read.
    while (remaining != 0) {
        const uint64_t chunk = remaining < kRefs1ChecksumChunk ? remaining : kRefs1ChecksumChunk;
        const bool good = ChunkCrc(bytes, chunk, width) == LoadEntry(entry, width);
        if (!good) {
            if (!report) {
                return api::kNtChecksumError;
            }
            if (!runOpen) {
                *firstBad = index;
                *badLength = chunk;
                runOpen = true;
            } else {
                *badLength += chunk;
            }
        } else if (runOpen) {
            // Only the first run of bad chunks is reported.
            return api::kNtChecksumError;
        }
        bytes += chunk;
        entry += width;
        remaining -= chunk;
        ++index;
    }
    // Reached with an open run when the bad chunks extend to the end of the data.
    return runOpen ? api::kNtChecksumError : api::kOk;
}

}  // namespace

uint64_t CalculateMaxBufferLengthNone(uint64_t) {
    return ~uint64_t{0};
}

// An 8-byte entry covers 16384 bytes, hence the factor 2048. Rounding down to 8 first drops a
// partial entry: 20 becomes 16 and gives 32768.
uint64_t CalculateMaxBufferLength32_64(uint64_t entryAreaLength) {
    return (entryAreaLength & ~uint64_t{7}) * 2048;
}

void InitChecksumBlobNone(uint64_t, SmsChecksumBlob* blob) {
    InitBlob(blob, kRefs1ChecksumNone, 0);
}

// Shifting by 12 and clearing the low two bits equals whole chunks times 4: 40000 gives 9, then 8,
// which is 2 entries. A partial tail gets no entry, so generating over all 40000 bytes would be
// refused.
void InitChecksumBlob32(uint64_t dataLength, SmsChecksumBlob* blob) {
    InitBlob(blob, kRefs1ChecksumCrc32, uint32_t((dataLength >> 12) & ~uint64_t{3}));
}

// The same sizing with 8-byte entries: 40000 >> 11 is 19, rounded down to 16, again 2 entries.
void InitChecksumBlob64(uint64_t dataLength, SmsChecksumBlob* blob) {
    InitBlob(blob, kRefs1ChecksumCrc64, uint32_t((dataLength >> 11) & ~uint64_t{7}));
}

Result GenerateChecksumNone(const void*, uint64_t, uint64_t, SmsChecksumBlob*) {
    return api::kOk;
}

// Kind 1 stores the CRC-32C of each chunk, as VerifyChecksum32 expects.
// Without data there is nothing to compute and the entries stay.
Result GenerateChecksum32(const void* data, uint64_t length, uint64_t firstIndex,
                          SmsChecksumBlob* blob) {
    if (data == nullptr) {
        return EntriesFit(blob, firstIndex, length, 4) ? api::kOk : api::kNtFileCorrupt;
    }
    return Generate(data, length, firstIndex, blob, 4);
}

Result GenerateChecksum64(const void* data, uint64_t length, uint64_t firstIndex,
                          SmsChecksumBlob* blob) {
    return Generate(data, length, firstIndex, blob, 8);
}

Result CopyChecksumNone(uint64_t, const SmsChecksumBlob*, uint64_t, uint64_t, SmsChecksumBlob*,
                        api::IBaseMemoryManager*) {
    return api::kOk;
}

Result CopyChecksum32(uint64_t sourceIndex, const SmsChecksumBlob* source, uint64_t dataLength,
                      uint64_t targetIndex, SmsChecksumBlob* target, api::IBaseMemoryManager*) {
    return Copy(sourceIndex, source, dataLength, targetIndex, target, 4);
}

Result CopyChecksum64(uint64_t sourceIndex, const SmsChecksumBlob* source, uint64_t dataLength,
                      uint64_t targetIndex, SmsChecksumBlob* target, api::IBaseMemoryManager*) {
    return Copy(sourceIndex, source, dataLength, targetIndex, target, 8);
}

Result VerifyChecksumNone(const void*, uint64_t, uint64_t, const SmsChecksumBlob*, uint64_t*,
                          uint64_t*) {
    return api::kOk;
}

Result VerifyChecksum32(const void* data, uint64_t length, uint64_t firstIndex,
                        const SmsChecksumBlob* blob, uint64_t* firstBad, uint64_t* badLength) {
    return Verify(data, length, firstIndex, blob, firstBad, badLength, 4);
}

Result VerifyChecksum64(const void* data, uint64_t length, uint64_t firstIndex,
                        const SmsChecksumBlob* blob, uint64_t* firstBad, uint64_t* badLength) {
    return Verify(data, length, firstIndex, blob, firstBad, badLength, 8);
}

Result AttemptRepairFromChecksumNone(void*, uint64_t, uint64_t, const SmsChecksumBlob*) {
    return api::kNtChecksumError;
}

const SmsChecksumOps ChecksumTable[kRefs1ChecksumKinds] = {
    {CalculateMaxBufferLengthNone, InitChecksumBlobNone, GenerateChecksumNone, CopyChecksumNone,
     VerifyChecksumNone, AttemptRepairFromChecksumNone},
    {CalculateMaxBufferLength32_64, InitChecksumBlob32, GenerateChecksum32, CopyChecksum32,
     VerifyChecksum32, AttemptRepairFromChecksumNone},
    {CalculateMaxBufferLength32_64, InitChecksumBlob64, GenerateChecksum64, CopyChecksum64,
     VerifyChecksum64, AttemptRepairFromChecksumNone},
};

// Takes a 32-bit kind and compares it before indexing, so a wider value is not cut down to a valid
// row.
const SmsChecksumOps* ChecksumOpsOf(uint32_t kind) {
    return kind < kRefs1ChecksumKinds ? &ChecksumTable[kind] : nullptr;
}

Result CheckChecksumBlob(const SmsChecksumBlob* blob, uint64_t available) {
    // The size test comes first because the header fields may be read only when all 8 bytes are
    // present.
    if (blob == nullptr || available < sizeof(SmsChecksumBlob)) {
        return api::kNtFileCorrupt;
    }
    // TotalLength adds in 64 bits, so a huge ChecksumLength cannot wrap around and pass as small.
    if (blob->ChecksumType >= kRefs1ChecksumKinds || blob->ChecksumOffset < kRefs1ChecksumHeader ||
        blob->TotalLength() > available) {
        return api::kNtFileCorrupt;
    }
    return api::kOk;
}

Result ChecksumOpsOfBlob(const SmsChecksumBlob* blob, uint64_t available,
                         const SmsChecksumOps** ops) {
    *ops = nullptr;
    // The kind range is part of this check, which is why the table can be indexed directly
    // afterwards.
    const Result status = CheckChecksumBlob(blob, available);
    if (status != api::kOk) {
        return status;
    }
    *ops = &ChecksumTable[blob->ChecksumType];
    return api::kOk;
}

}  // namespace VOZD
