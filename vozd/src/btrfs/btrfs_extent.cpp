/*
 * Turns a file extent item of a Btrfs leaf into an object that copies file bytes out, whatever way
 * they are stored. CBtrfsExtentFactory::makeExtent checks the item's raw fields, picks one of
 * three extent classes by the type byte and, for compressed data, attaches a decompressor from
 * UCompressFactory. GetData then serves a range relative to the extent's start: from the leaf
 * itself, from the volume through the superblock object, or as zeros for holes and preallocated
 * space. GetData relies on the factory's size checks and does not repeat them. LZO has its own
 * decoder here because Btrfs wraps it in sector-aware framing.
 */
#include "vozd/src/btrfs/btrfs_extent.h"

#include <cstring>

#include "vozd/src/btrfs/btrfs_super.h"
#include "vozd/src/codecs/zlib_compressor.h"
#include "vozd/src/codecs/zstd_compression.h"

namespace VOZD::Btrfs {

namespace {

constexpr const char kSource[] = "voz/vozd/src/btrfs/btrfs_extent";

// The log may be null, and then the error is only returned, not recorded. Callers pass their own
// __LINE__, so the logged number points at the check that failed.
void ReportError(api::IBaseLog* log, Result code, int line) {
    if (log != nullptr) {
        log->Error(int32_t(code), kSource, uint64_t(line));
    }
}

// The trace formats use %llx, while uint64_t is unsigned long on some platforms, so each value is
// cast before it goes through the variable arguments.
unsigned long long Ull(uint64_t v) {
    return static_cast<unsigned long long>(v);
}

// The largest LZO1X encoding of one sector of data.
uint64_t LzoWorstCase(uint32_t sector) {
    // For a 4096-byte sector this gives 4096 + 256 + 64 + 3 = 4419 bytes. The decoder rejects a
    // segment that claims more.
    return uint64_t(sector) + sector / 16 + 64 + 3;
}

// Frees a memory-manager block when it goes out of scope.
struct ScopedBlock {
    api::IBaseMemoryManager* mm;
    uint8_t* p;
    ~ScopedBlock() {
        if (p != nullptr) {
            mm->Free(p);
        }
    }
};

}  // namespace

// --- Providers ---------------------------------------------------------------------

uint32_t UCompressFactory::CreateProvider(uint32_t type, api::ICompress** out) {
    // On success the result can still be null: kCompressNone needs no provider and returns kOk
    // with nothing in *out. On failure *out is null too, so a caller has to look at the return
    // code. A provider that is returned belongs to the caller, who ends it with Destroy.
    if (out == nullptr) {
        ReportError(m_pLog, api::kErrInvalid, __LINE__);
        return api::kErrInvalid;
    }
    *out = nullptr;
    switch (type) {
        case api::kCompressNone:
            return api::kOk;
        case api::kCompressZlib:
            *out = CZlibCompressor::Create(m_pMM);
            break;
        case kProviderBtrfsLzo:
            *out = new (m_pMM) CBtrfsLzoCompression(m_pMM, m_pLog);
            break;
        case kProviderZstd:
            *out = CZstdCompression::Create(m_pMM, m_pLog);
            break;
        default:
            ReportError(m_pLog, api::kErrNotSupported, __LINE__);
            return api::kErrNotSupported;
    }
    // Reached only by the cases that create something, so null here means the creation failed; the
    // kCompressNone case has already returned.
    if (*out == nullptr) {
        ReportError(m_pLog, api::kErrNoMemory, __LINE__);
        return api::kErrNoMemory;
    }
    return api::kOk;
}

Result CBtrfsLzoCompression::Fail(Result code, int line) const {
    ReportError(m_pLog, code, line);
    return code;
}

// The input is a 4-byte little-endian total, which counts itself, followed by segments that each
// have a 4-byte length and then LZO data. Segments are decoded one after another into target. The
// sector size must be set beforehand, as anything under 512 is refused. On an error *produced
// stays 0, although target may already hold some decoded bytes.
uint32_t CBtrfsLzoCompression::Decompress(const void* source, size_t sourceLength, void* target,
                                          size_t capacity, size_t* produced) {
    if (produced != nullptr) {
        *produced = 0;
    }
    if ((source == nullptr && sourceLength != 0) || (target == nullptr && capacity != 0) ||
        m_sector < 512) {
        return Fail(api::kErrInvalid, __LINE__);
    }
    const auto* in = static_cast<const uint8_t*>(source);
    auto* out = static_cast<uint8_t*>(target);
    if (sourceLength < 4) {
        return Fail(api::kErrInconsistent, __LINE__);
    }
    const uint64_t total = Le32(in);
    // The total may be smaller than sourceLength, since an extent on disk is padded to whole
    // sectors; bytes after the total are ignored.
    if (total < 4 || total > sourceLength) {
        return Fail(api::kErrInconsistent, __LINE__);
    }
    // Positions count from the start of the source, header included, because the sector boundaries
    // in the loop are measured from there.
    uint64_t pos = 4;
    size_t done = 0;
    bool partial = false;
    while (pos < total) {
        // A length never straddles a sector: the sector's tail is padding.
        const uint64_t left = m_sector - pos % m_sector;
        // With 4096-byte sectors, pos 4094 leaves 2 bytes, too few for a length, so pos moves to
        // 4096 and the length is read there. With exactly 4 bytes left the length is still read in
        // place.
        if (left < 4) {
            pos += left;
            if (pos >= total) {
                break;
            }
        }
        // Tested before the length is read and pos advances, so total - pos below cannot wrap
        // around.
        if (total - pos < 4) {
            return Fail(api::kErrInconsistent, __LINE__);
        }
        const uint64_t length = Le32(in + pos);
        pos += 4;
        if (length == 0 || length > total - pos || length > LzoWorstCase(m_sector)) {
            return Fail(api::kErrInconsistent, __LINE__);
        }
        // There is more input but no room left. This comes before the short-segment test, so a
        // last piece cut down by the capacity reports a small buffer and not damage.
        if (done == capacity) {
            return Fail(api::kErrBufferTooSmall, __LINE__);
        }
        // Only the last segment may hold less than a sector: after a short
        // one the data of the next would land at the wrong place.
        if (partial) {
            return Fail(api::kErrInconsistent, __LINE__);
        }
        // One segment holds at most one sector of data.
        size_t size = capacity - done < m_sector ? capacity - done : m_sector;
        const Result rc = DoDecompress(in + pos, size_t(length), out + done, &size);
        if (rc != api::kOk) {
            return Fail(rc, __LINE__);
        }
        // For 10000 bytes in 4096-byte sectors the segments give 4096, 4096 and 1808; the third
        // sets this flag, and a fourth segment would be an error.
        partial = size < m_sector;
        done += size;
        pos += length;
    }
    if (produced != nullptr) {
        *produced = done;
    }
    return api::kOk;
}

// --- Extents -----------------------------------------------------------------------

CBtrfsExtent::CBtrfsExtent(api::IBaseMemoryManager* mm, api::IBaseLog* log, const uint8_t* data,
                           const CLeafItem* item, CBtrFsSuperBlock* super)
    : UMemBased(mm),
      m_pLog(log),
      m_pData(data),
      m_size(item->DataSize()),
      m_key(item->Key()),
      m_pSuper(super) {}

// The extent owns its provider and releases it first. The object is gone after this call, so the
// caller must not use the pointer again.
void CBtrfsExtent::Destroy() {
    if (m_pProvider != nullptr) {
        m_pProvider->Destroy();
        m_pProvider = nullptr;
    }
    delete this;
}

// This and the next two accessors read the leaf item's bytes at each call, so that buffer has to
// outlive the extent. An inline item has file data from byte 21 on, where the other types keep
// these fields, hence the 0 for inline.
uint64_t CBtrfsExtent::DiskBytenr() const {
    return Type() == kExtentInline ? 0 : Le64(m_pData + 21);
}

uint64_t CBtrfsExtent::DiskNumBytes() const {
    return Type() == kExtentInline ? 0 : Le64(m_pData + 29);
}

uint64_t CBtrfsExtent::ExtentOffset() const {
    return Type() == kExtentInline ? 0 : Le64(m_pData + 37);
}

Result CBtrfsExtent::LogError(Result code, int line) const {
    ReportError(m_pLog, code, line);
    return code;
}

// Any failure of the provider comes back as kErrInconsistent, whatever its own code was. The
// number of bytes produced may be below capacity without an error; the callers check that it
// covers the range they need.
Result CBtrfsExtent::Decompress(const uint8_t* source, size_t sourceLength, uint8_t* target,
                                size_t capacity, size_t* produced) const {
    *produced = 0;
    if (m_pProvider == nullptr) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    // The framework's zlib provider takes a leading 0xFF as stored data; no
    // zlib stream begins so, and here it is damage.
    if (Compression() == kCompressionZlib && sourceLength != 0 && source[0] == 0xFF) {
        return LogError(api::kErrInconsistent, __LINE__);
    }
    size_t size = 0;
    const uint32_t rc = m_pProvider->Decompress(source, sourceLength, target, capacity, &size);
    if (rc != api::kOk) {
        return LogError(api::kErrInconsistent, __LINE__);
    }
    *produced = size;
    return api::kOk;
}

// A position at or past the end gives kOk with 0 bytes, which is how a reader sees the end of the
// extent. Compressed data is decoded whole at each call, since the stream can only be read from
// its start.
Result CBtrfsInlineExtent::GetData(void* destination, size_t length, uint64_t position,
                                   size_t* bytes) {
    if (destination == nullptr || length == 0 || bytes == nullptr) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    *bytes = 0;
    const uint64_t size = GetUncompressedSize();
    if (position >= size) {
        return api::kOk;
    }
    // A size of 100, position 90 and length 64 give 10 bytes. The subtraction cannot wrap, because
    // position is below size here.
    const size_t n = size - position < length ? size_t(size - position) : length;
    const uint8_t* stored = m_pData + kFileExtentInlineHeader;
    if (Compression() == kCompressionNone) {
        std::memcpy(destination, stored + position, n);
        *bytes = n;
        return api::kOk;
    }
    // ram_bytes was checked against the limit when the extent was made.
    ScopedBlock out{m_pMM, static_cast<uint8_t*>(m_pMM->Malloc(size_t(size)))};
    if (out.p == nullptr) {
        return LogError(api::kErrNoMemory, __LINE__);
    }
    size_t produced = 0;
    const Result rc = Decompress(stored, GetCompressedSize(), out.p, size_t(size), &produced);
    if (rc != api::kOk) {
        return rc;
    }
    // A stream that decodes to less than the declared size fails only if the requested range
    // reaches past what was produced.
    if (produced < position + n) {
        return LogError(api::kErrInconsistent, __LINE__);
    }
    std::memcpy(destination, out.p + position, n);
    *bytes = n;
    return api::kOk;
}

// Holes are filled with zeros, plain extents are read straight into the destination, and
// compressed ones go through two temporary blocks. Nothing decoded is kept between calls, so
// reading a compressed extent in small pieces repeats the whole read and decode each time.
Result CBtrfsRegExtent::GetData(void* destination, size_t length, uint64_t position,
                                size_t* bytes) {
    if (destination == nullptr || length == 0 || bytes == nullptr) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    *bytes = 0;
    const uint64_t size = GetUncompressedSize();
    m_pSuper->Trace(0x20, 8, "Extent: [%#llx; %#llx), InFile offset: %#llx", Ull(m_key.offset),
                    Ull(m_key.offset + size), Ull(ExtentOffset()));
    if (position >= size) {
        return api::kOk;
    }
    const size_t n = size - position < length ? size_t(size - position) : length;
    const uint64_t bytenr = DiskBytenr();
    // A disk address of 0 marks a hole. It must be handled before the compression test, as the
    // factory attaches no provider to a hole even when its compression byte is set.
    if (bytenr == 0) {
        m_pSuper->Trace(0x20, 8, "Hole: [%#llx; %#zx)", Ull(m_key.offset + position), n);
        std::memset(destination, 0, n);
        *bytes = n;
        return api::kOk;
    }
    Result rc;
    if (Compression() == kCompressionNone) {
        // The item may refer to a part of a larger extent. With the extent at 0x100000, an offset
        // of 0x2000 and position 0x500, the read starts at 0x102500.
        const uint64_t at = bytenr + ExtentOffset() + position;
        m_pSuper->Trace(0x20, 8, "Read %#zx bytes from %#llx (%#llx)", n,
                        Ull(m_key.offset + position), Ull(at));
        rc = m_pSuper->ReadData(at, destination, n);
        if (rc != api::kOk) {
            return LogError(rc, __LINE__);
        }
        *bytes = n;
        return api::kOk;
    }
    // Both sizes were checked against the 128 KiB limit when the extent was
    // made; the extent is read whole and decoded from its start.
    const uint64_t diskBytes = DiskNumBytes();
    // The decoded size of the whole extent, not of the part this item refers to, because decoding
    // begins at the extent's first byte.
    const uint64_t ramBytes = Le64(m_pData + 8);
    ScopedBlock in{m_pMM, static_cast<uint8_t*>(m_pMM->Malloc(size_t(diskBytes)))};
    if (in.p == nullptr) {
        return LogError(api::kErrNoMemory, __LINE__);
    }
    m_pSuper->Trace(0x20, 8, "Read %#zx bytes from %#llx (%#llx)", size_t(diskBytes),
                    Ull(m_key.offset), Ull(bytenr));
    // The checksums cover the compressed bytes as stored.
    rc = m_pSuper->ReadData(bytenr, in.p, size_t(diskBytes));
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    ScopedBlock out{m_pMM, static_cast<uint8_t*>(m_pMM->Malloc(size_t(ramBytes)))};
    if (out.p == nullptr) {
        return LogError(api::kErrNoMemory, __LINE__);
    }
    size_t produced = 0;
    rc = Decompress(in.p, size_t(diskBytes), out.p, size_t(ramBytes), &produced);
    if (rc != api::kOk) {
        return rc;
    }
    // For compressed data the extent offset counts decoded bytes, so it is applied to the output
    // here and not to the disk address.
    const uint64_t from = ExtentOffset() + position;
    if (produced < from + n) {
        return LogError(api::kErrInconsistent, __LINE__);
    }
    std::memcpy(destination, out.p + from, n);
    *bytes = n;
    return api::kOk;
}

// Preallocated space is reserved but not yet written, so it reads as zeros even though the item
// has a disk address; the volume is not read.
Result CBtrfsPreallocExtent::GetData(void* destination, size_t length, uint64_t position,
                                     size_t* bytes) {
    if (destination == nullptr || length == 0 || bytes == nullptr) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    *bytes = 0;
    const uint64_t size = GetUncompressedSize();
    m_pSuper->Trace(0x20, 8, "Extent: [%#llx; %#llx), InFile offset: %#llx", Ull(m_key.offset),
                    Ull(m_key.offset + size), Ull(ExtentOffset()));
    if (position >= size) {
        return api::kOk;
    }
    const size_t n = size - position < length ? size_t(size - position) : length;
    m_pSuper->Trace(0x20, 8, "Hole: [%#llx; %#zx)", Ull(m_key.offset + position), n);
    std::memset(destination, 0, n);
    *bytes = n;
    return api::kOk;
}

// --- Factory -----------------------------------------------------------------------

Result CBtrfsExtentFactory::LogError(Result code, int line) const {
    ReportError(m_pLog, code, line);
    return code;
}

// All checks on the item's fields come before anything is allocated. On success the caller owns
// the extent and ends it with Destroy; on failure *extent is null, provided the pointer itself was
// given.
Result CBtrfsExtentFactory::makeExtent(const uint8_t* data, const CLeafItem* item,
                                       CBtrFsSuperBlock* super, IExtent** extent) {
    if (extent == nullptr) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    *extent = nullptr;
    if (data == nullptr || item == nullptr || super == nullptr) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    const uint32_t size = item->DataSize();
    // Guards the fixed-offset reads that follow, the last of which is the type at byte 20.
    if (size < kFileExtentInlineHeader) {
        return LogError(api::kErrInconsistent, __LINE__);
    }
    const uint8_t compression = data[16];
    const uint8_t type = data[20];
    // Also keeps the value inside the kProviders table, which it indexes further down.
    if (compression > kCompressionZstd) {
        return LogError(api::kErrNotSupported, __LINE__);
    }
    // Encryption and other encodings are not defined for reading.
    if (data[17] != 0 || Le16(data + 18) != 0) {
        return LogError(api::kErrNotSupported, __LINE__);
    }
    const uint64_t fileOffset = item->Key().offset;
    const uint64_t ramBytes = Le64(data + 8);
    bool decodes = false;
    if (type == kExtentInline) {
        const uint64_t stored = size - kFileExtentInlineHeader;
        // Plain inline data must be present in full: with 100 stored bytes, a declared size of 101
        // is refused. For compressed data the declared size sets the size of a later allocation,
        // so it is capped, and an empty stream is refused.
        if (compression == kCompressionNone ? ramBytes > stored
                                            : ramBytes > kMaxCompressedExtent || stored == 0) {
            return LogError(api::kErrInconsistent, __LINE__);
        }
        decodes = compression != kCompressionNone;
    } else if (type == kExtentRegular || type == kExtentPrealloc) {
        // The regular layout ends with an 8-byte field at offset 45, so the longer item has to be
        // confirmed before these fields are read.
        if (size < kFileExtentRegularSize) {
            return LogError(api::kErrInconsistent, __LINE__);
        }
        const uint64_t bytenr = Le64(data + 21);
        const uint64_t diskBytes = Le64(data + 29);
        const uint64_t offset = Le64(data + 37);
        const uint64_t numBytes = Le64(data + 45);
        // Unsigned sums that wrap come out below their first operand: 0xFFFFFFFFFFFFF000 + 0x2000
        // gives 0x1000. Refusing them keeps the end of both ranges valid.
        if (fileOffset + numBytes < fileOffset || bytenr + diskBytes < bytenr) {
            return LogError(api::kErrInconsistent, __LINE__);
        }
        if (type == kExtentRegular && bytenr != 0) {
            // The file range lies inside what the extent holds: its disk
            // bytes, or its decompressed bytes when compressed.
            const uint64_t holds = compression == kCompressionNone ? diskBytes : ramBytes;
            // The offset is tested first so that holds - offset cannot wrap. If the extent holds
            // 0x20000 bytes and the offset is 0x1F000, a length of 0x1000 fits and 0x2000 does
            // not.
            if (offset > holds || numBytes > holds - offset) {
                return LogError(api::kErrInconsistent, __LINE__);
            }
            if (compression != kCompressionNone &&
                (diskBytes == 0 || diskBytes > kMaxCompressedExtent ||
                 ramBytes > kMaxCompressedExtent)) {
                super->Trace(2, 0, "Compressed extent too large: %#llx -> %#llx", Ull(diskBytes),
                             Ull(ramBytes));
                return LogError(api::kErrInconsistent, __LINE__);
            }
            decodes = compression != kCompressionNone;
        }
    } else {
        super->Trace(2, 0, "Unexpected file extent type: 0x%hhx", type);
        return LogError(api::kErrInconsistent, __LINE__);
    }

    api::ICompress* provider = nullptr;
    if (decodes) {
        static constexpr uint32_t kProviders[] = {api::kCompressNone, api::kCompressZlib,
                                                  kProviderBtrfsLzo, kProviderZstd};
        UCompressFactory factory(m_pMM, m_pLog);
        const Result rc = factory.CreateProvider(kProviders[compression], &provider);
        if (rc != api::kOk) {
            return LogError(rc, __LINE__);
        }
        // The cast holds because this compression value selects the LZO provider in the table.
        // Without the sector size the decoder would refuse its input.
        if (compression == kCompressionLzo) {
            static_cast<CBtrfsLzoCompression*>(provider)->SetSectorSize(super->SectorSize());
        }
    }
    CBtrfsExtent* made = nullptr;
    if (type == kExtentInline) {
        made = new (m_pMM) CBtrfsInlineExtent(m_pMM, m_pLog, data, item, super);
    } else if (type == kExtentRegular) {
        made = new (m_pMM) CBtrfsRegExtent(m_pMM, m_pLog, data, item, super);
    } else {
        made = new (m_pMM) CBtrfsPreallocExtent(m_pMM, m_pLog, data, item, super);
    }
    if (made == nullptr) {
        // The provider has no owner yet at this point, so it has to be released here.
        if (provider != nullptr) {
            provider->Destroy();
        }
        return LogError(api::kErrNoMemory, __LINE__);
    }
    // From here the extent owns the provider. It stays null for plain data, holes and preallocated
    // space, whose GetData paths do not decode.
    made->m_pProvider = provider;
    *extent = made;
    return api::kOk;
}

}  // namespace VOZD::Btrfs
