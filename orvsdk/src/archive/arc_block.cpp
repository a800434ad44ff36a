// Archive blocks on one part: storing, reading, the stream framing and the
// codings.
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "archive/arc_compress.h"
#include "archive/arc_sign.h"
#include "archive/hd_archive.h"

namespace {

// Headroom for the part limit test in WriteBlock: a block stays on the current part only while its
// stored bytes plus this amount are strictly less than the space left.
constexpr uint32_t kPartReserveBytes = 2333;
// Filler is written in pieces of at most this size, so the scratch buffer stays at 1 MiB however
// large the gap is.
constexpr uint32_t kFillerPiece = 1u << 20;
// No block is larger than this (the engine's are 2 MiB), whatever the
// header says; a larger size field is damage and must not size a buffer.
constexpr uint64_t kMaxBlockBytes = 64u << 20;

// Holds the mutex for a scope, so every early return in WriteBlock and ReadNextBlockHeader
// releases it. Whatever those two call, the user's progress callback included, runs with the lock
// held.
class Locked {
public:
    explicit Locked(CMutex& m) : m_m(m) { m_m.Lock(); }
    ~Locked() { m_m.Unlock(); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    CMutex& m_m;
};

// Counts the set bits among the first `units`, lowest bit of each byte first. For the byte 0x0B
// and units = 4 the result is 3; with units = 2 it is 2, as bits past the end are ignored. The
// bitmap must hold (units + 7) / 8 bytes.
uint32_t PresentUnits(const uint8_t* bitmap, uint32_t units) {
    uint32_t n = 0;
    for (uint32_t i = 0; i < units; ++i) {
        n += (bitmap[i / 8] >> (i % 8)) & 1;
    }
    return n;
}

bool Present(const uint8_t* bitmap, uint32_t i) {
    return ((bitmap[i / 8] >> (i % 8)) & 1) != 0;
}

// Folds both cancel codes into one, so callers can tell a user's cancel from a real failure; every
// other nonzero code becomes an I/O error.
uint32_t ReadError(uint32_t rc) {
    return rc == kNaFileCancelled || rc == kNaCancelled ? kNaCancelled : kNaIoFailed;
}

// Fixes the byte order on disk whatever the host uses: 0x00000102 is stored as 02 01 00 00.
void PutLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = uint8_t(v >> (8 * i));
    }
}

// Each byte is widened to unsigned before the shift; shifting a promoted int by 24 could run into
// its sign bit.
uint32_t GetLe32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

// Upper bound for the plain bytes of one block. Sectors per block times sector size is multiplied
// in 64 bits and then capped; for instance 4096 sectors of 512 bytes give 2 MiB. With no header,
// or a zero count in it, the cap alone applies. WriteBlock and CheckBlockHeader share this bound,
// so what one writes the other accepts.
uint64_t CHDArchive::MaxBlockBytes() const {
    if (m_header != nullptr && m_header->sectorsPerBlock != 0) {
        return std::min(uint64_t{m_header->sectorsPerBlock} * SectorSize(), kMaxBlockBytes);
    }
    return kMaxBlockBytes;
}

// The flag alone is not enough: the archive must also be a new increment. GetBlockDataSize and
// ReadCurrentBlockData both ask here, and must agree, or the computed block size and the streams
// really read would drift apart.
bool CHDArchive::HasBitmap2(const imgblk_& block) const {
    return (block.flags & imgblk_::kFlagBitmap2) != 0 && IsNewIncrement();
}

// The callback gets the address of a local copy, so a value it writes there is dropped and the
// pointer is good only during the call.
void CHDArchive::Progress(uint32_t code, uint32_t percent) {
    if (m_params.callback != nullptr) {
        uint32_t p = percent;
        m_params.callback(code, nullptr, &p, nullptr, nullptr);
    }
}

// Changes the caller's header in place before choosing the path: with a child the increment code
// decides what to store, otherwise the block is written directly and without a second bitmap.
uint32_t CHDArchive::SequenceWriteBlock(imgblk_* header, const uint8_t* bitmap, const void* data,
                                        uint32_t* units) {
    if (header == nullptr) {
        return kNaBadParam;
    }
    header->flags |= imgblk_::kFlagStart64;
    header->flags2 &= uint8_t(~imgblk_::kFlag2Delta);
    if (m_child != nullptr) {
        return IncrementWriteBlock(header, bitmap, data, units);
    }
    return WriteBlock(header, bitmap, nullptr, data, units);
}

// Works in a fixed order: check the block, report progress, decide whether it still fits on this
// part, write it through WriteArchBlock, then widen the part's sector range. `data` must hold all
// units, absent ones included, since the gathering is done further down.
uint32_t CHDArchive::WriteBlock(imgblk_* header, const uint8_t* bitmap, const uint8_t* bitmap2,
                                const void* data, uint32_t* units) {
    Locked lock(m_lock);
    if (m_open == 0 || m_curPart == nullptr || header == nullptr) {
        return header == nullptr ? kNaBadParam : kNaIoFailed;
    }
    m_written = 1;
    const bool hasBitmap = (header->flags & imgblk_::kFlagBitmap) != 0;
    uint32_t stored = 0;
    // Only units that really go to disk count here; a header-only block stores none, and with a
    // bitmap the set bits decide.
    if (!header->HeaderOnly()) {
        if (hasBitmap) {
            if (bitmap == nullptr) {
                return kNaBadParam;
            }
            stored = PresentUnits(bitmap, header->units);
        } else {
            stored = header->units;
        }
    }
    const uint64_t unitBytes = UnitBytes(*header);
    const uint64_t storedBytes = uint64_t{stored} * unitBytes;
    // A block its readers would refuse is not written.
    if (unitBytes > MaxBlockBytes() || uint64_t{header->units} * unitBytes > MaxBlockBytes()) {
        return kNaBadParam;
    }
    const uint8_t media = m_params.ref != nullptr ? m_params.ref->media : 0;
    const bool optical = media == kRefMediaCd || media == kRefMediaDvd;
    // All ones stands for no limit. An explicit part limit is given in sectors, so 1000 with
    // 512-byte sectors means 512000 bytes; without one, optical media are limited by the file size
    // reported for the part.
    uint64_t limit = ~uint64_t{0};
    if (m_params.partLimit != archprms_::kNoPartLimit) {
        limit = uint64_t{m_params.partLimit} * SectorSize();
    } else if (optical && m_curPart->m_file != nullptr) {
        limit = m_curPart->m_file->GetFileSize();
    }
    if (optical) {
        // Position 3000000 against a limit of 12000000 reports 25. The zero test keeps the
        // division from failing, and an unknown file size reports 0. Other media get the all-ones
        // value in place of a percentage.
        uint64_t pos = m_curPart->m_position;
        Progress(kArcCbBeforeWrite,
                 limit == 0 || limit == kNaBadSize ? 0 : uint32_t(pos * 100 / limit));
    } else {
        Progress(kArcCbBeforeWrite, 0xFFFFFFFF);
    }

    // A part that holds no block yet takes the block whatever its size, so
    // that a limit smaller than one block cannot switch parts for ever.
    const bool partHasBlocks = m_curPart->m_position > HeaderLength();
    if (partHasBlocks) {
        const uint64_t pos = m_curPart->m_position;
        // Clamped at zero, because a position already past the limit would otherwise wrap to a
        // huge amount of free space.
        const uint64_t left = limit > pos ? limit - pos : 0;
        uint32_t r = 0;
        bool switched = false;
        // With 10000 bytes left, 7667 stored bytes plus the 2333 reserved reach the limit and
        // switch parts, while 7666 still fit. The uncompressed size is used, as the coded size is
        // not known until the block is written.
        if (limit != ~uint64_t{0} && storedBytes + kPartReserveBytes >= left) {
            r = MoveToNextPart(kMoveNextToWrite, nullptr, nullptr);
            switched = true;
        } else {
            const uint64_t full =
                storedBytes + imgblk_::kSize + (hasBitmap ? (uint64_t{header->units} + 7) / 8 : 0);
            CNAFile* file = m_curPart->m_file;
            uint64_t room = naGetMediaFreeSpace(file, m_curPart->m_ref);
            uint64_t max = file != nullptr ? file->GetMaxFileSize() : kNaBadSize;
            // Lack of free space on the medium and the largest file size are told apart, since
            // MoveToNextPart gets a different reason for each. Below, max < pos is tested first so
            // that max - pos cannot wrap.
            if (room < full) {
                r = MoveToNextPart(kMoveNextToWriteNoRoom, nullptr, nullptr);
                switched = true;
            } else if (max != kNaBadSize && (max < pos || max - pos < full)) {
                r = MoveToNextPart(kMoveNextToWrite, nullptr, nullptr);
                switched = true;
            }
        }
        if (r != 0) {
            return r;
        }
        // A fresh part starts with an empty range at this block's first sector; the end is moved
        // up only after the write has succeeded. Archives marked kNoRange keep no range at all.
        if (switched && m_header->firstSector != IMGHDR::kNoRange) {
            m_curPart->m_firstSector = header->Start();
            m_curPart->m_endSector = header->Start();
        }
    }
    const uint32_t spu = header->SectorsPerUnit();
    // Adds sectors rather than units: 512 units of 8 sectors add 4096. Absent units are counted
    // too.
    m_curPart->m_unitsWritten += spu * header->units;
    if (optical && m_curPart->m_file != nullptr &&
        m_curPart->m_file->GetMediaSize() > m_curPart->m_file->GetFileSize()) {
        // Clearing the flag in the header is what turns compression off: WriteArchBlock reads it
        // to choose between WriteCompressedData and WriteData, and readers see the same flag.
        header->flags &= uint8_t(~imgblk_::kFlagCompressed);
    }
    uint32_t r = WriteArchBlock(&m_curPart->m_position, header, bitmap, bitmap2, data, 1);
    if (r != 0) {
        return r;
    }
    if (m_header->firstSector != IMGHDR::kNoRange) {
        // The end is exclusive: start 1000 with 512 units of 8 sectors gives 5096. It only ever
        // grows, so a block lying earlier on the part does not shrink the range.
        uint64_t end = header->Start() + uint64_t{spu} * header->units;
        if (end > m_curPart->m_endSector) {
            m_curPart->m_endSector = end;
        }
    }
    // The stored count is reported only if the archive's option asks for it. With 100 of 512 units
    // present the caller gets 100 or 512; a block with nothing stored reports the full 512 either
    // way.
    if (units != nullptr) {
        *units = (m_header->optionFlags & IMGHDR::kOptReportStored) != 0 && stored != 0
                     ? stored
                     : header->units;
    }
    return 0;
}

// Writes one block at *position: header, bitmap, optional second bitmap, data. All header fields
// must be final before the first write, as the header goes out first and carries the size and
// signature of what follows. With `gather` nonzero `data` holds every unit and is packed here;
// with zero it is taken as already packed. *position moves on only on success.
uint32_t CHDArchive::WriteArchBlock(uint64_t* position, imgblk_* header, const uint8_t* bitmap,
                                    const uint8_t* bitmap2, const void* data, uint32_t gather) {
    if (header == nullptr || position == nullptr || *position == 0 ||
        (data == nullptr && header->units != 0 && (header->flags2 & imgblk_::kFlag2Delta) == 0)) {
        return kNaBadParam;
    }
    CNAFile* file = m_curPart != nullptr ? m_curPart->m_file : nullptr;
    if (file == nullptr) {
        return kNaIoFailed;
    }
    if (file->SetFilePointer(*position) != 0) {
        return kNaIoFailed;
    }
    header->magic = imgblk_::kMagic;
    header->flags |= imgblk_::kFlagStart64;
    // Replaces a zero by the effective value, so the stored header carries the number itself.
    if (header->sectorsPerUnit == 0) {
        header->sectorsPerUnit = header->SectorsPerUnit();
    }
    const bool compressed = (header->flags & imgblk_::kFlagCompressed) != 0;
    // Must be the same level WriteCompressedData codes with; both take it from m_params.
    if (compressed) {
        header->level = m_params.level;
    }
    const uint64_t unitBytes = UnitBytes(*header);
    const bool hasBitmap = (header->flags & imgblk_::kFlagBitmap) != 0;
    const bool headerOnly = header->HeaderOnly();
    const void* toStore = data;
    if (hasBitmap && header->units != 0) {
        if (bitmap == nullptr) {
            return kNaBadParam;
        }
        // The size covers present units only and is always the plain size, even in a compressed
        // block. The header field has 32 bits, so anything larger is refused instead of cut off.
        uint64_t size = uint64_t{PresentUnits(bitmap, header->units)} * unitBytes;
        if (size > 0xFFFFFFFFu) {
            return kNaBadParam;
        }
        header->dataSize = uint32_t(size);
        if (gather != 0) {
            if (!m_data.Reserve(size == 0 ? 1 : size)) {
                return kNaOutOfMemory;
            }
            // Packs present units without gaps. With bits 0x0B, four units of 4096 bytes and
            // gathering on, units 0, 1 and 3 land at offsets 0, 4096 and 8192, and dataSize is
            // 12288.
            const auto* from = static_cast<const uint8_t*>(data);
            uint8_t* to = m_data.data;
            for (uint32_t i = 0; i < header->units && from != nullptr; ++i) {
                if (Present(bitmap, i)) {
                    std::memcpy(to, from + i * unitBytes, size_t(unitBytes));
                    to += unitBytes;
                }
            }
            // The gathered copy is no longer what the current block holds.
            m_blockLoaded = 0;
            toStore = m_data.data;
        }
        // The flag is made to match what is written below, whatever the caller had set, because a
        // reader counts the streams of a block from it.
        if (bitmap2 != nullptr && IsNewIncrement()) {
            header->flags |= imgblk_::kFlagBitmap2;
        } else {
            header->flags &= uint8_t(~imgblk_::kFlagBitmap2);
        }
    } else if (headerOnly) {
        header->dataSize = 0;
    } else if (header->units != 0) {
        uint64_t size = uint64_t{header->units} * unitBytes;
        if (size > 0xFFFFFFFFu) {
            return kNaBadParam;
        }
        header->dataSize = uint32_t(size);
    } else if ((header->flags2 & imgblk_::kFlag2Delta) != 0) {
        header->dataSize = 0;
    }
    if (toStore == nullptr && header->dataSize != 0 && !headerOnly) {
        return kNaBadParam;
    }
    // Cleared first, so an unsigned block or a signature shorter than the field leaves no old
    // bytes behind. The signature covers the packed data before compression and enciphering, which
    // is the form ReadCurrentBlockData checks.
    std::memset(header->signature, 0, sizeof(header->signature));
    if (header->dataSize != 0 && m_signature != nullptr && toStore != nullptr) {
        _SIGNATURE_DESCRIPTOR d{};
        if (m_signature->SignBlock(&d, toStore, header->dataSize) == 0 && d.data != nullptr) {
            std::memcpy(header->signature, d.data, std::min<uint32_t>(d.length, 8));
        }
    }
    // The part's index entry points at the block header, not at its data, and its end sector is
    // exclusive. Its flags merge bits from two different header bytes.
    ImgBlock fragment;
    fragment.start = header->Start();
    fragment.end = fragment.start + uint64_t{header->SectorsPerUnit()} * header->units;
    fragment.offset = *position;
    fragment.flags = uint8_t((header->flags & imgblk_::kFlagBitmap) |
                             (header->flags2 & (imgblk_::kFlag2StandAlone | imgblk_::kFlag2Delta)));
    m_curPart->addFragment(fragment);

    // Enciphering works in place, so it is done on a copy; the caller and the code below still
    // need the plain header.
    imgblk_ stored = *header;
    CipherPiece(&stored, imgblk_::kSize);
    if (file->WriteFile(&stored, imgblk_::kSize) != 0) {
        return kNaIoFailed;
    }
    if (!headerOnly) {
        // In a compressed block each bitmap and the data are coded as separate streams, each with
        // its own chunk header.
        auto piece = [&](const void* p, uint32_t n) {
            return compressed ? WriteCompressedData(p, n) : WriteData(p, n);
        };
        if (header->units != 0) {
            const uint32_t bitmapBytes = (header->units + 7) / 8;
            uint32_t r = 0;
            if (hasBitmap) {
                r = piece(bitmap, bitmapBytes);
                if (r == 0 && (header->flags & imgblk_::kFlagBitmap2) != 0) {
                    r = piece(bitmap2, bitmapBytes);
                }
            }
            if (r == 0) {
                // WriteCompressedData refuses a null pointer, yet an empty data stream still needs
                // its chunk header, because readers expect one for every stream.
                static const uint8_t kNothing = 0;
                r = piece(toStore != nullptr ? toStore : &kNothing, header->dataSize);
            }
            if (r != 0) {
                return r;
            }
        } else if (data != nullptr && header->dataSize != 0) {
            // Data of a block without units is stored raw even if the compressed flag is set;
            // GetBlockDataSize and ReadCurrentBlockData follow the same rule.
            if (uint32_t r = WriteData(data, header->dataSize); r != 0) {
                return r;
            }
        }
    }
    *position = file->GetFilePointer();
    return 0;
}

// Fills exactly `total` bytes, header included, so `total` must be at least one header; when it
// equals that, no body follows. The body length has to fit the header's 32-bit size field.
uint32_t CHDArchive::WriteEmptyArchBlock(uint64_t* position, uint64_t total) {
    if (position == nullptr || total < imgblk_::kSize || total - imgblk_::kSize > 0xFFFFFFFFu) {
        return kNaBadParam;
    }
    CNAFile* file = m_curPart != nullptr ? m_curPart->m_file : nullptr;
    if (file == nullptr || file->SetFilePointer(*position) != 0) {
        return kNaIoFailed;
    }
    imgblk_ h{};
    h.magic = imgblk_::kMagic;
    h.flags = 0x90;
    h.dataSize = uint32_t(total - imgblk_::kSize);
    CipherPiece(&h, imgblk_::kSize);
    if (file->WriteFile(&h, imgblk_::kSize) != 0) {
        return kNaIoFailed;
    }
    uint64_t left = total - imgblk_::kSize;
    if (left != 0) {
        const uint32_t piece = uint32_t(std::min<uint64_t>(left, kFillerPiece));
        if (!m_scratch.Reserve(piece)) {
            return kNaOutOfMemory;
        }
        while (left != 0) {
            const uint32_t n = uint32_t(std::min<uint64_t>(left, kFillerPiece));
            // Zeroed anew for each piece, since CipherPiece has changed the buffer in place during
            // the previous round.
            std::memset(m_scratch.data, 0, n);
            CipherPiece(m_scratch.data, n);
            if (file->WriteFile(m_scratch.data, n) != 0) {
                return kNaIoFailed;
            }
            left -= n;
        }
    }
    *position = file->GetFilePointer();
    return 0;
}

// Writes at the current file position, so successive calls lay the streams of a block end to end.
// A length of zero succeeds without touching the file, even with a null pointer.
uint32_t CHDArchive::WriteData(const void* bytes, uint32_t length) {
    CNAFile* file = m_curPart != nullptr ? m_curPart->m_file : nullptr;
    if (file == nullptr) {
        return kNaIoFailed;
    }
    if (length == 0) {
        return 0;
    }
    if (bytes == nullptr) {
        return kNaBadParam;
    }
    const void* out = bytes;
    if (m_encrypted != 0) {
        // The caller's bytes stay as they are; the enciphered copy is written.
        if (!m_scratch.Reserve(length)) {
            return kNaOutOfMemory;
        }
        std::memcpy(m_scratch.data, bytes, length);
        CipherPiece(m_scratch.data, length);
        out = m_scratch.data;
    }
    return file->WriteFile(out, length) != 0 ? kNaIoFailed : 0;
}

// Writes one stream: a chunk header with the byte count and the method, then the bytes. Method 0
// is raw, 1 is RLE, 2 is LZRW3, and any other value means zlib. Input that does not gain from
// coding is stored raw, so incompressible data costs only the chunk header.
uint32_t CHDArchive::WriteCompressedData(const void* bytes, uint32_t length) {
    if (bytes == nullptr) {
        return kNaBadParam;
    }
    const auto* in = static_cast<const uint8_t*>(bytes);
    const uint8_t level = m_params.level;
    // For zlib 1000000 input bytes get a buffer of 1001013. Should that ever be too small,
    // compress2 fails and the stream is stored raw, so no data is lost.
    uint64_t room = level == archprms_::kLevelRle     ? uint64_t{length}
                    : level == archprms_::kLevelLzrw3 ? uint64_t{arc::Lzrw3Bound(length)}
                                                      : uint64_t{length} + length / 1000 + 13;
    if (!m_compressed.Reserve(room == 0 ? 1 : room)) {
        return kNaOutOfMemory;
    }
    uint32_t method = 0;
    uint32_t coded = 0;
    if (length != 0) {
        if (level == archprms_::kLevelRle) {
            coded = arc::RleEncode(in, length, m_compressed.data);
            method = coded != 0 ? 1 : 0;
        } else if (level == archprms_::kLevelLzrw3) {
            uint8_t* work = LzrwWork();
            if (work == nullptr) {
                return kNaOutOfMemory;
            }
            coded = arc::Lzrw3Encode(work, in, length, m_compressed.data);
            method = coded < length ? 2 : 0;
        } else {
            uLongf n = uLongf(room);
            if (compress2(m_compressed.data, &n, in, length, level) == Z_OK && n < length) {
                coded = uint32_t(n);
                // For zlib the method field is a length, not a fixed code: 5000 coded bytes with
                // an 8-byte chunk header give 5008. As the chunk header holds two 32-bit fields,
                // the sum cannot collide with methods 0 to 2.
                method = coded + m_chunkHeaderSize;
            }
        }
    }
    const uint8_t* out = method != 0 ? m_compressed.data : in;
    const uint32_t n = method != 0 ? coded : length;
    // m_chunkHeaderSize may be 9 at most. Two fields fill the first eight bytes; a ninth stays
    // zero until it is enciphered.
    uint8_t chunk[9] = {};
    PutLe32(chunk, n);
    PutLe32(chunk + 4, method);
    CipherPiece(chunk, m_chunkHeaderSize);
    CNAFile* file = m_curPart != nullptr ? m_curPart->m_file : nullptr;
    if (file == nullptr) {
        return kNaIoFailed;
    }
    if (file->WriteFile(chunk, m_chunkHeaderSize) != 0) {
        return kNaIoFailed;
    }
    if (n == 0) {
        return 0;
    }
    // Coded bytes sit in our own buffer and can be enciphered in place. Raw bytes belong to the
    // caller, so they go through WriteData, which enciphers a copy.
    if (method != 0 && m_encrypted != 0) {
        CipherPiece(m_compressed.data, n);
        return file->WriteFile(m_compressed.data, n) != 0 ? kNaIoFailed : 0;
    }
    return method != 0 ? (file->WriteFile(out, n) != 0 ? kNaIoFailed : 0) : WriteData(out, n);
}

// Reads from the current file position and deciphers in place. Headers and data are deciphered in
// the same pieces in which they were written.
uint32_t CHDArchive::ReadData(void* dest, uint32_t length) {
    CNAFile* file = m_curPart != nullptr ? m_curPart->m_file : nullptr;
    if (file == nullptr) {
        return kNaIoFailed;
    }
    if (length == 0) {
        return 0;
    }
    if (dest == nullptr) {
        return kNaBadParam;
    }
    if (uint32_t rc = file->ReadFile(dest, length); rc != 0) {
        return ReadError(rc);
    }
    CipherPiece(dest, length);
    return 0;
}

// Reads one stream written by WriteCompressedData. `capacity` bounds the output whatever the chunk
// header claims, and `length` receives the number of plain bytes, which may be less.
uint32_t CHDArchive::ReadCompressedData(void* dest, uint32_t capacity, uint32_t* length) {
    if (dest == nullptr) {
        return kNaBadParam;
    }
    uint8_t chunk[9];
    if (uint32_t r = ReadData(chunk, m_chunkHeaderSize); r != 0) {
        return r;
    }
    const uint32_t n = GetLe32(chunk);
    const uint32_t method = GetLe32(chunk + 4);
    uint32_t out = 0;
    if (method == 0) {
        if (n > capacity) {
            return kNaBadArchive;
        }
        if (uint32_t r = ReadData(dest, n); r != 0) {
            return r;
        }
        out = n;
    } else {
        // Writers keep a coding only when it is shorter than its input.
        if (n > uint64_t{capacity} + 1024) {
            // The limit is computed in 64 bits, so a capacity close to the 32-bit maximum does not
            // wrap. It bounds the buffer reserved below, as n comes straight from the disk.
            return kNaBadArchive;
        }
        if (!m_compressed.Reserve(n == 0 ? 1 : n)) {
            return kNaOutOfMemory;
        }
        if (uint32_t r = ReadData(m_compressed.data, n); r != 0) {
            return r;
        }
        auto* to = static_cast<uint8_t*>(dest);
        if (method == 1) {
            if (!arc::RleDecode(m_compressed.data, n, to, capacity, &out)) {
                return kNaBadArchive;
            }
        } else if (method == 2) {
            if (!arc::Lzrw3Decode(m_compressed.data, n, to, capacity, &out)) {
                return kNaBadArchive;
            }
        } else {
            // In and out value for zlib: the room in `dest` before the call, the decoded length
            // after it.
            uLongf got = capacity;
            if (uncompress(to, &got, m_compressed.data, n) != Z_OK) {
                return kNaInternal;
            }
            out = uint32_t(got);
        }
    }
    if (length != nullptr) {
        *length = out;
    }
    return 0;
}

// Runs right after a header is read, before any size in it is used for seeking or for a buffer.
// Filler passes unchecked, as its body is skipped and never loaded.
uint32_t CHDArchive::CheckBlockHeader(const imgblk_& h) const {
    const uint8_t type = h.Type();
    if (type == imgblk_::kTypeFiller) {
        return 0;
    }
    if (type == imgblk_::kTypeLink && h.units == 0) {
        // The next part's reference: at least a record head, at most what
        // its 16-bit length can say.
        return h.dataSize < sizeof(imgref_) || h.dataSize > 0xFFFF ? kNaBadArchive : 0;
    }
    // The unit size is bounded before it is multiplied, which keeps the product for a 32-bit unit
    // count within 64 bits.
    const uint64_t unitBytes = UnitBytes(h);
    if (unitBytes > MaxBlockBytes()) {
        return kNaBadArchive;
    }
    const uint64_t all = uint64_t{h.units} * unitBytes;
    if (all > MaxBlockBytes() || (h.units == 0 && h.dataSize > MaxBlockBytes())) {
        return kNaBadArchive;
    }
    // For 512 units of 4096 bytes, a block without a bitmap must state exactly 2097152 bytes. With
    // a bitmap any multiple of 4096 up to that passes; ReadCurrentBlockData later compares it with
    // the bits that are set.
    if (h.units != 0 && !h.HeaderOnly()) {
        if ((h.flags & imgblk_::kFlagBitmap) != 0) {
            if (h.dataSize > all || h.dataSize % unitBytes != 0) {
                return kNaBadArchive;
            }
        } else if (h.dataSize != all) {
            return kNaBadArchive;
        }
    }
    return 0;
}

// Reads, deciphers and checks the header at `offset` and works out how many bytes the whole block
// takes. The member state of the current block is not touched, so a failure leaves it as it was.
uint32_t CHDArchive::ReadBlockHeaderRaw(uint64_t offset, imgblk_* header, uint64_t* total) {
    CNAFile* file = m_curPart != nullptr ? m_curPart->m_file : nullptr;
    if (file == nullptr || header == nullptr) {
        return file == nullptr ? kNaIoFailed : kNaBadParam;
    }
    if (file->SetFilePointer(offset) != 0) {
        return kNaIoFailed;
    }
    if (uint32_t rc = file->ReadFile(header, imgblk_::kSize); rc != 0) {
        return ReadError(rc);
    }
    CipherPiece(header, imgblk_::kSize);
    if (header->magic != imgblk_::kMagic) {
        return kNaIoFailed;
    }
    header->sectorsPerUnit = header->SectorsPerUnit();
    if (uint32_t r = CheckBlockHeader(*header); r != 0) {
        return r;
    }
    // The file pointer now stands just behind the header, which GetBlockDataSize relies on to find
    // the first chunk header.
    uint64_t size = 0;
    if (header->Type() == imgblk_::kTypeFiller) {
        size = uint64_t{header->dataSize} + imgblk_::kSize;
    } else if (uint32_t r = GetBlockDataSize(header, &size); r != 0) {
        return r;
    }
    if (total != nullptr) {
        *total = size;
    }
    return 0;
}

// Size of the block on disk, header included. For compressed blocks the file pointer must stand
// right behind the block header, and it is moved; other blocks are computed from the header alone.
uint32_t CHDArchive::GetBlockDataSize(const imgblk_* header, uint64_t* total) {
    if (header == nullptr || total == nullptr) {
        return kNaBadParam;
    }
    if (header->HeaderOnly()) {
        *total = imgblk_::kSize;
        return 0;
    }
    const bool hasBitmap = (header->flags & imgblk_::kFlagBitmap) != 0 && header->units != 0;
    const uint64_t bitmapBytes = hasBitmap ? (uint64_t{header->units} + 7) / 8 : 0;
    const bool second = hasBitmap && HasBitmap2(*header);
    // With 512 units, 100 of them present at 4096 bytes, this is the header plus 409600 plus 64
    // bytes of bitmap, or 128 with a second one.
    if ((header->flags & imgblk_::kFlagCompressed) == 0 || header->units == 0) {
        *total = imgblk_::kSize + uint64_t{header->dataSize} + bitmapBytes * (second ? 2 : 1);
        return 0;
    }
    CNAFile* file = m_curPart != nullptr ? m_curPart->m_file : nullptr;
    if (file == nullptr) {
        return kNaIoFailed;
    }
    uint64_t at = file->GetFilePointer();
    if (at == kNaBadSize) {
        return kNaIoFailed;
    }
    uint64_t size = imgblk_::kSize;
    // One to three streams. The header gives only plain sizes, so the coded lengths are gathered
    // by hopping from chunk header to chunk header without reading the data between them.
    const int streams = (hasBitmap ? 1 : 0) + (second ? 1 : 0) + 1;
    for (int i = 0; i < streams; ++i) {
        uint8_t chunk[9];
        if (uint32_t r = ReadData(chunk, m_chunkHeaderSize); r != 0) {
            return r;
        }
        const uint64_t n = GetLe32(chunk);
        // A stream is never much longer than what it holds.
        const uint64_t holds =
            i + 1 < streams ? bitmapBytes : uint64_t{header->units} * UnitBytes(*header);
        if (n > holds + 1024) {
            return kNaBadArchive;
        }
        at += m_chunkHeaderSize + n;
        size += m_chunkHeaderSize + n;
        if (i + 1 < streams && file->SetFilePointer(at) != 0) {
            return kNaIoFailed;
        }
    }
    *total = size;
    return 0;
}

// Keeps damaged links from sending the reader round in circles: each part's name may be entered
// once. With parts A and B, a link from B back to A finds A in the list and is refused.
uint32_t CHDArchive::EnterNextPart(const imgref_* next) {
    const char* name = imgRef_GetFileName(next);
    if (name == nullptr) {
        return kNaBadArchive;
    }
    // The part where reading began is entered first, or a link back to it would go unnoticed the
    // first time.
    if (m_readChain.empty() && m_curPart != nullptr) {
        const char* current = imgRef_GetFileName(m_curPart->m_ref);
        m_readChain.emplace_back(current != nullptr ? current : "");
    }
    for (const auto& seen : m_readChain) {
        if (seen == name) {
            return kNaBadArchive;
        }
    }
    m_readChain.emplace_back(name);
    return 0;
}

// Advances to the next block that matters to the caller, skipping filler and following links into
// further parts. On success m_block, m_blockOffset and m_blockSize describe it, while its data is
// still unread; ReadCurrentBlockData must follow. End and aborted blocks come back as result
// codes.
uint32_t CHDArchive::ReadNextBlockHeader() {
    Locked lock(m_lock);
    if (m_open == 0 || m_curPart == nullptr) {
        return kNaIoFailed;
    }
    for (;;) {
        // The members change only after the header has been read and checked, so a call after a
        // failed read tries the same offset again.
        const uint64_t offset = m_blockOffset + m_blockSize;
        uint64_t total = 0;
        imgblk_ h;
        if (uint32_t r = ReadBlockHeaderRaw(offset, &h, &total); r != 0) {
            return r;
        }
        m_block = h;
        m_blockOffset = offset;
        m_blockSize = total;
        m_blockPart = m_curPart;
        m_blockLoaded = 0;
        m_dataLength = 0;
        const uint8_t type = h.Type();
        if (type == imgblk_::kTypeFiller) {
            continue;
        }
        if (h.units != 0) {
            return 0;
        }
        if (type == imgblk_::kTypeLink) {
            if (uint32_t r = ReadCurrentBlockData(); r != 0) {
                return r;
            }
            auto* next = reinterpret_cast<imgref_*>(m_data.data);
            // The record's own length must cover its fixed head and stay within the bytes just
            // read, as the name lookup works on this record. CheckBlockHeader has already made
            // sure the head itself is there.
            if (next->length < sizeof(imgref_) || next->length > m_dataLength) {
                return kNaBadArchive;
            }
            // `next` points into m_data, so nothing may refill that buffer until MoveToNextPart is
            // done with it. The loop check comes first, before the other part is opened.
            if (uint32_t r = EnterNextPart(next); r != 0) {
                return r;
            }
            if (uint32_t r = MoveToNextPart(kMoveNextToRead, nullptr, next); r != 0) {
                return r;
            }
            // A zero size makes the sum at the top of the loop land on the first block behind the
            // new part's header.
            m_blockOffset = HeaderLength();
            m_blockSize = 0;
            continue;
        }
        if (type == imgblk_::kTypeEnd) {
            return kNaEndOfArchive;
        }
        if (type == imgblk_::kTypeAborted) {
            return kNaAborted;
        }
        return 0;
    }
}

// Loads bitmaps and packed data of the current block into m_bitmap, m_bitmap2 and m_data. It seeks
// by itself, so it does not matter where the header walk left the file pointer. m_blockLoaded is
// set last, so after a failure TranslateCurrentBlockData refuses to hand out half-read data.
uint32_t CHDArchive::ReadCurrentBlockData() {
    if (m_block.magic != imgblk_::kMagic) {
        return kNaBadParam;
    }
    CNAFile* file = m_curPart != nullptr ? m_curPart->m_file : nullptr;
    if (file == nullptr || file->SetFilePointer(m_blockOffset + imgblk_::kSize) != 0) {
        return kNaIoFailed;
    }
    m_blockLoaded = 0;
    m_dataLength = 0;
    const imgblk_& h = m_block;
    if (h.Type() == imgblk_::kTypeFiller || h.HeaderOnly()) {
        m_blockLoaded = 1;
        return 0;
    }
    const bool compressed = (h.flags & imgblk_::kFlagCompressed) != 0 && h.units != 0;
    // A coded stream must yield exactly the expected number of bytes; a shorter one counts as
    // damage and would otherwise leave old buffer contents at the end.
    auto piece = [&](uint8_t* to, uint32_t n) -> uint32_t {
        if (!compressed) {
            return ReadData(to, n);
        }
        uint32_t got = 0;
        if (uint32_t r = ReadCompressedData(to, n, &got); r != 0) {
            return r;
        }
        return got == n ? 0 : kNaBadArchive;
    };
    const uint64_t unitBytes = UnitBytes(h);
    uint64_t expected = h.dataSize;
    if (h.units != 0) {
        expected = uint64_t{h.units} * unitBytes;
        if ((h.flags & imgblk_::kFlagBitmap) != 0) {
            const uint32_t bitmapBytes = (h.units + 7) / 8;
            if (!m_bitmap.Reserve(bitmapBytes)) {
                return kNaOutOfMemory;
            }
            if (uint32_t r = piece(m_bitmap.data, bitmapBytes); r != 0) {
                return r;
            }
            if (HasBitmap2(h)) {
                if (!m_bitmap2.Reserve(bitmapBytes)) {
                    return kNaOutOfMemory;
                }
                if (uint32_t r = piece(m_bitmap2.data, bitmapBytes); r != 0) {
                    return r;
                }
            }
            expected = uint64_t{PresentUnits(m_bitmap.data, h.units)} * unitBytes;
        }
        // The header's size must be what the units say, or a reader would
        // take the wrong bytes for sectors.
        if (expected != h.dataSize) {
            return kNaBadArchive;
        }
    }
    // At least one byte is reserved because an empty compressed stream still has a chunk header to
    // read, and ReadCompressedData refuses a null destination.
    if (!m_data.Reserve(expected == 0 ? 1 : expected)) {
        return kNaOutOfMemory;
    }
    if (uint32_t r = piece(m_data.data, uint32_t(expected)); r != 0) {
        return r;
    }
    m_dataLength = uint32_t(expected);
    if (m_signature != nullptr && m_acceptMismatch == 0 && h.units != 0 && expected != 0) {
        _SIGNATURE_DESCRIPTOR d{const_cast<uint8_t*>(h.signature), 4};
        if (m_signature->CheckSignature(&d, m_data.data, m_dataLength) != 0) {
            // Damaged data is never handed on unless the user chose to
            // ignore mismatches.
            imgblk_ copy = h;
            if (Callback(kArcCbBadSignature, &copy) != 1) {
                return kNaBadSignature;
            }
            // Accepting once holds for the blocks that follow as well: the test above then skips
            // the check entirely.
            m_acceptMismatch = 1;
        }
    }
    m_blockLoaded = 1;
    return 0;
}

// Spreads the packed data back to one slot per unit. `dest` must have room for all units, not just
// the present ones. The returned bitmap points into m_bitmap and is valid only until another block
// is loaded.
uint32_t CHDArchive::TranslateCurrentBlockData(imgblk_* header, uint8_t** bitmap, void* dest,
                                               uint32_t* units) {
    const imgblk_& h = m_block;
    if (header != nullptr) {
        *header = h;
    }
    if (bitmap != nullptr) {
        *bitmap = nullptr;
    }
    // A header-only block leaves `dest` untouched, returns a null bitmap and reports its full unit
    // count.
    if (h.HeaderOnly()) {
        if (units != nullptr) {
            *units = h.units;
        }
        return 0;
    }
    if (dest == nullptr || m_blockLoaded == 0) {
        return kNaBadParam;
    }
    auto* to = static_cast<uint8_t*>(dest);
    if ((h.flags & imgblk_::kFlagBitmap) == 0 || h.units == 0) {
        if (m_dataLength != 0) {
            std::memcpy(to, m_data.data, m_dataLength);
        }
        if (units != nullptr) {
            *units = h.units;
        }
        return 0;
    }
    const uint64_t unitBytes = UnitBytes(h);
    // In a new increment absent units keep what `dest` already held, and the bitmap tells the
    // caller which those are. In other archives they are filled with zeros.
    const bool keepAbsent = IsNewIncrement();
    const uint8_t* from = m_data.data;
    uint32_t present = 0;
    for (uint32_t i = 0; i < h.units; ++i) {
        uint8_t* at = to + i * unitBytes;
        // With bits 0x0B, the packed units 0, 1 and 2 go to slots 0, 1 and 3; `from` moves on only
        // for present units.
        if (Present(m_bitmap.data, i)) {
            std::memcpy(at, from, size_t(unitBytes));
            from += unitBytes;
            ++present;
        } else if (!keepAbsent) {
            std::memset(at, 0, size_t(unitBytes));
        }
    }
    if (bitmap != nullptr) {
        *bitmap = m_bitmap.data;
    }
    if (units != nullptr) {
        *units = present;
    }
    return 0;
}

// Reads from this archive alone, without regard to a base or child; SequenceReadBlock handles
// those. The bitmap is dropped, so absent units cannot be told from the result.
uint32_t CHDArchive::ReadNextBlock(imgblk_* header, void* dest, uint32_t* units) {
    if (uint32_t r = ReadNextBlockHeader(); r != 0) {
        return r;
    }
    if (uint32_t r = ReadCurrentBlockData(); r != 0) {
        return r;
    }
    return TranslateCurrentBlockData(header, nullptr, dest, units);
}

uint32_t CHDArchive::SequenceReadBlock(imgblk_* header, uint8_t** bitmap, void* dest,
                                       uint32_t* units) {
    if (header == nullptr || dest == nullptr) {
        return kNaBadParam;
    }
    // The newest increment of a chain hands the read to its base, which
    // reads its child's blocks completed from its own.
    if (m_base != nullptr && m_child == nullptr && m_childReadsOwn == 0) {
        // Only an archive with a base and no child gets here, and a nonzero m_childReadsOwn turns
        // the detour off so that it reads its own blocks.
        return m_base->SequenceReadBlock(header, bitmap, dest, units);
    }
    if (m_child != nullptr) {
        uint8_t* map = nullptr;
        const IMGHDR* ch = m_child->GetHeader();
        uint32_t r = ch != nullptr && ch->version >= 0x20010
                         ? IncrementReadBlock(header, &map, dest, units)
                         : ov_IncrementReadBlock(header, &map, dest, units);
        if (r != 0) {
            return r;
        }
        if (bitmap != nullptr) {
            *bitmap = map;
        }
        if (units != nullptr) {
            *units = map != nullptr ? PresentUnits(map, header->units) : header->units;
        }
        // Progress covers both files together: offsets 30 and 20 in two files of 100 bytes report
        // 25. A missing file simply adds nothing.
        uint64_t size = 0;
        if (m_curPart != nullptr && m_curPart->m_file != nullptr) {
            size += m_curPart->m_file->GetFileSize();
        }
        if (m_child->m_curPart != nullptr && m_child->m_curPart->m_file != nullptr) {
            size += m_child->m_curPart->m_file->GetFileSize();
        }
        if (size != 0 && size != kNaBadSize) {
            Progress(kArcCbAfterRead,
                     uint32_t((m_blockOffset + m_child->m_blockOffset) * 100 / size));
        }
        return 0;
    }
    if (uint32_t r = ReadNextBlockHeader(); r != 0) {
        return r;
    }
    if (uint32_t r = ReadCurrentBlockData(); r != 0) {
        return r;
    }
    if (uint32_t r = TranslateCurrentBlockData(header, bitmap, dest, units); r != 0) {
        return r;
    }
    // m_curPart and its file need no null test here, as ReadCurrentBlockData has already failed
    // without them.
    uint64_t size = m_curPart->m_file->GetFileSize();
    if (size != 0 && size != kNaBadSize) {
        Progress(kArcCbAfterRead, uint32_t(m_blockOffset * 100 / size));
    }
    return 0;
}
