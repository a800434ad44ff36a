// The block record: packing, unpacking and the checks of single records.
#include "imagemgm/vvhd/vvhd_block.h"

#include <algorithm>
#include <cstring>

#include "arc/api/compress.h"
#include "base/byte_order.h"
#include "core/api/interface.h"
#include "crypto/api/crypt.h"
#include "hash/api/hash.h"
#include "imagemgm/base/imutil.h"
#include "imagemgm/image_disk.h"

namespace imagemgm {

namespace {

constexpr char kSource[] = "imagemgm/src/vvhd/vvhddisk";

using base::LoadLe16;
using base::LoadLe32;
using base::LoadLe64;
using base::StoreLe16;
using base::StoreLe32;
using base::StoreLe64;

Result Report(api::ILog* log, Result code, int line) {
    if (log != nullptr) {
        log->Error(static_cast<int32_t>(code), kSource, static_cast<uint64_t>(line));
    }
    return code;
}

uint32_t LoadFlags(const uint8_t* header) {
    return uint32_t{header[kVbdFlags]} | uint32_t{header[kVbdFlags + 1]} << 8 |
           uint32_t{header[kVbdFlags + 2]} << 16;
}

void StoreFlags(uint8_t* header, uint32_t flags) {
    header[kVbdFlags] = uint8_t(flags);
    header[kVbdFlags + 1] = uint8_t(flags >> 8);
    header[kVbdFlags + 2] = uint8_t(flags >> 16);
}

uint32_t BitmapLength(uint32_t sectors) {
    return (sectors + 31) / 32 * 4;
}

uint32_t RoundUp4K(uint64_t n) {
    return uint32_t((n + 4095) & ~uint64_t{4095});
}

// The extension's lengths agree with each other and with the record's
// used size; 0, or the code of the first that does not.
Result CheckExtension(const uint8_t* rec, uint64_t used) {
    const uint32_t extension = LoadLe32(rec + kVbdExtLength);
    if (uint64_t{kVvhdBlockHeaderSize} + extension > used) {
        return api::kErrBadRecord;
    }
    if (extension != 0 &&
        (extension < kVvhdExtensionSize || LoadLe16(rec + kVbdExtMarker) != kVvhdExtensionMarker ||
         LoadLe16(rec + kVbdExtLength16) != extension ||
         kVvhdExtensionSize + uint32_t{LoadLe16(rec + kVbdExtBlobLength)} != extension)) {
        return kErrDamaged;
    }
    return api::kOk;
}

// A scratch block of the memory manager, freed on every path.
class Scratch {
public:
    Scratch(api::IMemoryManager* mm, size_t size)
        : m_mm(mm), m_p(static_cast<uint8_t*>(mm->Malloc(size, uint32_t{0}))) {}
    ~Scratch() { m_mm->Free(m_p); }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    uint8_t* get() const { return m_p; }

private:
    api::IMemoryManager* m_mm;
    uint8_t* m_p;
};

}  // namespace

VvhdBlock::VvhdBlock(api::IMemoryManager* mm, api::ILog* log, api::ICompress* compress,
                     api::ICrypt* crypt, uint32_t compressId, uint32_t cipherWord)
    : api::CMemBased<VvhdBlock>(mm),
      m_pLog(log),
      m_pCompress(compress),
      m_pCrypt(crypt),
      m_compressId(compressId),
      m_cipherWord(cipherWord) {}

VvhdBlock::~VvhdBlock() {
    m_pMemMgr->Free(m_pBuffer);
}

Result VvhdBlock::Fail(Result code, int line) const {
    return Report(m_pLog, code, line);
}

Result VvhdBlock::Init(uint64_t block, uint32_t sectorSize, uint32_t blockSize, uint32_t flags,
                       uint64_t fileOffset, bool zeroFill) {
    if (!CheckSectorSize(sectorSize) || !CheckBlockSize(blockSize)) {
        return Fail(api::kErrInvalid, __LINE__);
    }
    m_flags = flags;
    m_fileOffset = fileOffset;
    m_dirty = 0;
    const uint32_t bitmapLength = BitmapLength(blockSize / sectorSize);
    uint64_t maxPacked = uint64_t{blockSize} + bitmapLength + (kVvhdBlockHeaderSize - 32);
    if ((flags & kVvhdSelfDescribing) != 0) {
        uint32_t blob = 0;
        if (m_pCrypt != nullptr) {
            if (m_pCrypt->GetBlobKey(nullptr, 0, &blob) != api::kOk) {
                return Fail(kErrCipher, __LINE__);
            }
            if (blob > kVvhdMaxKeyBlob) {
                return Fail(kErrCipher, __LINE__);
            }
        }
        maxPacked += kVvhdExtensionSize + blob;
    }
    const uint32_t bufferSize = RoundUp4K(maxPacked + 32);
    if (m_pBuffer == nullptr || bufferSize != m_bufferSize) {
        m_pMemMgr->Free(m_pBuffer);
        m_pBuffer = static_cast<uint8_t*>(m_pMemMgr->Malloc(bufferSize, uint32_t{0}));
        m_bufferSize = 0;
        if (m_pBuffer == nullptr) {
            return Fail(api::kErrNoMemory, __LINE__);
        }
        m_bufferSize = bufferSize;
    }
    m_sectorSize = sectorSize;
    m_blockSize = blockSize;
    m_bitmapLength = bitmapLength;
    m_maxPacked = uint32_t(maxPacked);
    // The bitmap is cleared in every case: a block not yet loaded must not
    // claim sectors of the block this buffer held before.
    std::memset(m_pBuffer, 0,
                zeroFill ? m_bufferSize : size_t{kVvhdBlockHeaderSize} + m_bitmapLength);
    uint8_t* h = m_pBuffer;
    StoreLe32(h, kVvhdBlockMagic);
    StoreLe32(h + kVbdAllocated, m_bufferSize);
    StoreLe32(h + kVbdNumber, uint32_t(block + 1));
    StoreLe32(h + kVbdUsed, m_maxPacked);
    StoreLe64(h + kVbdBlock, block);
    StoreFlags(h, kVbdBitmap | kVbdUnwritten);
    return api::kOk;
}

bool VvhdBlock::IsSparsed(uint32_t offset, uint32_t length) const {
    if (m_pBuffer == nullptr || length == 0) {
        return false;
    }
    if (uint64_t{offset} + length > m_blockSize) {
        return true;
    }
    const uint32_t first = offset / m_sectorSize;
    const uint32_t last = (offset + length - 1) / m_sectorSize;
    const uint32_t count = last - first + 1;
    return GetFreeBitPos(GetBitmap(), first, count) != count;
}

bool VvhdBlock::IsFullBitmap() const {
    return m_pBuffer != nullptr && GetFreeBitPos(GetBitmap(), 0, Sectors()) == Sectors();
}

Result VvhdBlock::GetData(uint32_t offset, uint32_t length, void* destination, bool sparse) const {
    if (m_pBuffer == nullptr || uint64_t{offset} + length > m_blockSize ||
        (destination == nullptr && length != 0)) {
        return Fail(api::kErrInvalid, __LINE__);
    }
    auto* out = static_cast<uint8_t*>(destination);
    const uint8_t* data = GetBlockData();
    if (!sparse) {
        std::memcpy(out, data + offset, length);
        return api::kOk;
    }
    uint32_t pos = offset;
    const uint32_t end = offset + length;
    while (pos < end) {
        const uint32_t sector = pos / m_sectorSize;
        const uint32_t next = std::min(end, (sector + 1) * m_sectorSize);
        if (!AreBitsClear(GetBitmap(), sector, 1)) {
            std::memcpy(out + (pos - offset), data + pos, next - pos);
        }
        pos = next;
    }
    return api::kOk;
}

Result VvhdBlock::SetData(uint32_t offset, uint32_t length, const void* source) {
    if (m_pBuffer == nullptr || uint64_t{offset} + length > m_blockSize) {
        return Fail(api::kErrInvalid, __LINE__);
    }
    if (length == 0) {
        return api::kOk;
    }
    m_dirty = 1;
    m_flags &= ~kVvhdLoaded;
    StoreFlags(m_pBuffer, LoadFlags(m_pBuffer) & ~kVbdUnwritten);
    uint8_t* data = GetBlockData() + offset;
    if (source != nullptr) {
        std::memcpy(data, source, length);
    } else {
        std::memset(data, 0, length);
    }
    const uint32_t first = offset / m_sectorSize;
    const uint32_t last = (offset + length - 1) / m_sectorSize;
    SetBits(GetBitmap(), first, last - first + 1);
    return api::kOk;
}

Result VvhdBlock::GetAllocRange(uint32_t sector, uint32_t* count, bool* present) const {
    if (count == nullptr || present == nullptr) {
        return Fail(api::kErrInvalid, __LINE__);
    }
    if (m_pBuffer == nullptr || sector >= Sectors()) {
        return Fail(api::kErrNothing, __LINE__);
    }
    const uint32_t rest = Sectors() - sector;
    *present = !AreBitsClear(GetBitmap(), sector, 1);
    *count = uint32_t(*present ? GetFreeBitPos(GetBitmap(), sector, rest)
                               : GetUsedBitPos(GetBitmap(), sector, rest));
    return api::kOk;
}

Result VvhdBlock::SetCipherIv(const uint8_t* header, bool perBlock) {
    // The provider is shared by the extent's blocks: a block without its own
    // IV must not inherit the IV the previous block left set.
    const Result r =
        perBlock ? m_pCrypt->SetIV(header + kVbdBlock, 8) : m_pCrypt->SetIV(nullptr, 0);
    return r == api::kOk ? api::kOk : Fail(kErrCipher, __LINE__);
}

Result VvhdBlock::PackBlock(void* output, uint32_t outputSize, uint32_t* packedLength) {
    if (m_pBuffer == nullptr || output == nullptr || packedLength == nullptr ||
        outputSize < m_bufferSize) {
        return Fail(api::kErrInvalid, __LINE__);
    }
    auto* out = static_cast<uint8_t*>(output);
    if ((m_flags & kVvhdUnpacked) != 0) {
        std::memcpy(out, m_pBuffer, m_bufferSize);
        *packedLength = m_bufferSize;
        return api::kOk;
    }
    // A block meant to be enciphered is never written plain.
    if ((m_cipherWord & 0xFFFF) != 0 && m_pCrypt == nullptr) {
        return Fail(kErrCipher, __LINE__);
    }
    std::memcpy(out, m_pBuffer, kVvhdBlockHeaderSize);
    uint32_t flags = 0;
    uint32_t pos = kVvhdBlockHeaderSize;
    uint32_t extension = 0;
    if ((m_flags & kVvhdSelfDescribing) != 0) {
        uint32_t blob = 0;
        if (m_pCrypt != nullptr) {
            if (m_pCrypt->GetBlobKey(nullptr, 0, &blob) != api::kOk) {
                return Fail(kErrCipher, __LINE__);
            }
            // The buffer was sized for the blob Init saw; a longer one does
            // not fit the slot.
            if (blob > kVvhdMaxKeyBlob || uint64_t{kVvhdBlockHeaderSize} + kVvhdExtensionSize +
                                                  blob + m_bitmapLength + m_blockSize >
                                              m_bufferSize) {
                return Fail(kErrCipher, __LINE__);
            }
        }
        extension = kVvhdExtensionSize + blob;
        std::memset(out + pos, 0, extension);
        if (m_pCrypt != nullptr) {
            uint32_t got = 0;
            if (m_pCrypt->GetBlobKey(out + kVbdExtBlob, blob, &got) != api::kOk || got != blob) {
                return Fail(kErrCipher, __LINE__);
            }
            StoreLe16(out + kVbdExtBlobLength, uint16_t(blob));
        }
        StoreLe16(out + kVbdExtMarker, kVvhdExtensionMarker);
        StoreLe16(out + kVbdExtLength16, uint16_t(extension));
        StoreLe32(out + kVbdExtSectorSize, m_sectorSize);
        StoreLe32(out + kVbdExtBlockSize, m_blockSize);
        StoreLe32(out + kVbdExtCompress, m_compressId);
        StoreLe32(out + kVbdExtCipher, m_cipherWord);
        pos += extension;
    }
    StoreLe32(out + kVbdExtLength, extension);
    const uint32_t payloadStart = pos;
    if (IsFullBitmap()) {
        std::memcpy(out + pos, GetBlockData(), m_blockSize);
        pos += m_blockSize;
    } else {
        std::memcpy(out + pos, GetBitmap(), m_bitmapLength);
        pos += m_bitmapLength;
        const uint32_t sectors = Sectors();
        for (uint32_t s = 0; s < sectors;) {
            uint32_t run = 0;
            bool present = false;
            GetAllocRange(s, &run, &present);
            if (present) {
                const uint32_t bytes = run * m_sectorSize;
                std::memcpy(out + pos, GetBlockData() + s * m_sectorSize, bytes);
                pos += bytes;
            }
            s += run;
        }
        flags |= kVbdBitmap | kVbdSparse;
    }
    uint32_t payload = pos - payloadStart;
    if (m_pCompress != nullptr && payload != 0) {
        const size_t capacity = size_t{payload} + payload / 20;
        Scratch scratch(m_pMemMgr, capacity);
        if (scratch.get() == nullptr) {
            return Fail(api::kErrNoMemory, __LINE__);
        }
        size_t produced = 0;
        // Kept only when it saves more than a sector: a record is read whole,
        // and a saving below that buys nothing on disk.
        if (m_pCompress->Compress(out + payloadStart, payload, scratch.get(), capacity,
                                  &produced) == 0 &&
            produced + m_sectorSize < payload) {
            std::memcpy(out + payloadStart, scratch.get(), produced);
            payload = uint32_t(produced);
            flags |= kVbdCompressed;
        }
    }
    StoreLe32(out + kVbdPayload, payload);
    if (m_pCrypt != nullptr && payload != 0) {
        Result r = SetCipherIv(out, (m_cipherWord & kVvhdPerBlockIv) != 0);
        if (r != api::kOk) {
            return r;
        }
        uint32_t done = 0;
        if (m_pCrypt->Encrypt(out + payloadStart, payload, &done) != api::kOk || done != payload) {
            return Fail(kErrCipher, __LINE__);
        }
        flags |= kVbdEncrypted;
    }
    StoreFlags(out, flags);
    const uint32_t packed = payloadStart + payload;
    StoreLe32(out + kVbdUsed, packed - 32);
    *packedLength = packed;
    return api::kOk;
}

Result VvhdBlock::Decipher(const uint8_t* stored, uint32_t length, const uint8_t* header,
                           bool perBlock, uint8_t* out) {
    std::memcpy(out, stored, length);
    Result r = SetCipherIv(header, perBlock);
    if (r != api::kOk) {
        return r;
    }
    uint32_t done = 0;
    if (m_pCrypt->Decrypt(out, length, &done) != api::kOk || done != length) {
        return Fail(kErrCipher, __LINE__);
    }
    return api::kOk;
}

Result VvhdBlock::UnpackBlock(const void* record, uint32_t recordLength, const void* password,
                              uint32_t passwordLength) {
    if (m_pBuffer == nullptr || record == nullptr) {
        return Fail(api::kErrInvalid, __LINE__);
    }
    const Result r =
        Decode(static_cast<const uint8_t*>(record), recordLength, password, passwordLength);
    if (r != api::kOk) {
        // Nothing of a record that failed may be served, nor what the
        // buffer held before.
        std::memset(GetBitmap(), 0, size_t{m_bitmapLength} + m_blockSize);
        StoreFlags(m_pBuffer, kVbdBitmap | kVbdUnwritten);
        m_flags &= ~kVvhdLoaded;
        return r;
    }
    m_flags |= kVvhdLoaded;
    m_dirty = 0;
    return api::kOk;
}

Result VvhdBlock::Decode(const uint8_t* rec, uint32_t recordLength, const void* password,
                         uint32_t passwordLength) {
    if (recordLength < kVvhdBlockHeaderSize) {
        return Fail(api::kErrBadRecord, __LINE__);
    }
    const uint64_t used = uint64_t{LoadLe32(rec + kVbdUsed)} + 32;
    if (used < kVvhdBlockHeaderSize || used > recordLength) {
        return Fail(api::kErrBadRecord, __LINE__);
    }
    const uint32_t flags = LoadFlags(rec);
    if ((flags & ~kVbdKnownFlags) != 0) {
        if (m_pLog != nullptr) {
            m_pLog->Trace(api::kLogTrace, 6, "Unsupprted flags: 0x%x", flags & ~kVbdKnownFlags);
        }
        return Fail(api::kErrNotImplemented, __LINE__);
    }
    const uint32_t extension = LoadLe32(rec + kVbdExtLength);
    const Result bad = CheckExtension(rec, used);
    if (bad != api::kOk) {
        return Fail(bad, __LINE__);
    }
    if (extension != 0) {
        // The block this object was made for must be the block described.
        if (LoadLe32(rec + kVbdExtSectorSize) != m_sectorSize ||
            LoadLe32(rec + kVbdExtBlockSize) != m_blockSize) {
            return Fail(kErrDamaged, __LINE__);
        }
    }
    const uint32_t payloadStart = kVvhdBlockHeaderSize + extension;
    const uint32_t stored = uint32_t(used - payloadStart);
    const uint32_t packedLength = LoadLe32(rec + kVbdPayload);
    // Nothing a packer writes is longer than the buffer's own record.
    if (stored > m_maxPacked - (kVvhdBlockHeaderSize - 32) || packedLength > stored) {
        return Fail(kErrDamaged, __LINE__);
    }
    const bool encrypted = (flags & kVbdEncrypted) != 0;
    const bool compressed = (flags & kVbdCompressed) != 0;

    std::memcpy(m_pBuffer, rec, kVvhdBlockHeaderSize);
    StoreFlags(m_pBuffer, kVbdBitmap);
    m_pBuffer[kVbdFill] = 0;
    StoreLe32(m_pBuffer + kVbdAllocated, m_bufferSize);
    StoreLe32(m_pBuffer + kVbdPayload, 0);
    // The buffer holds no extension; as a record of its own (unpacked
    // extents) it is as long as Init makes it.
    StoreLe32(m_pBuffer + kVbdExtLength, 0);
    StoreLe32(m_pBuffer + kVbdUsed, m_maxPacked);

    if (encrypted && password != nullptr && passwordLength != 0 && extension != 0) {
        if (m_pCrypt == nullptr) {
            return Fail(kErrCipher, __LINE__);
        }
        if (m_pCrypt->SetBlobKey(password, passwordLength, rec + kVbdExtBlob,
                                 LoadLe16(rec + kVbdExtBlobLength)) != api::kOk) {
            return Fail(kErrCipher, __LINE__);
        }
    }
    if (encrypted && m_pCrypt == nullptr) {
        return Fail(kErrCipher, __LINE__);
    }
    if (compressed && m_pCompress == nullptr) {
        return Fail(kErrCompression, __LINE__);
    }

    const uint8_t* src = rec + payloadStart;
    uint32_t srcLength = stored;
    Scratch plain(m_pMemMgr, encrypted ? stored : 0);
    Scratch unpacked(m_pMemMgr, compressed ? m_bufferSize : 0);
    if ((encrypted && stored != 0 && plain.get() == nullptr) ||
        (compressed && unpacked.get() == nullptr)) {
        return Fail(api::kErrNoMemory, __LINE__);
    }
    const bool perBlock = (m_cipherWord & kVvhdPerBlockIv) != 0;
    if (encrypted) {
        Result r = Decipher(rec + payloadStart, stored, rec, perBlock, plain.get());
        if (r != api::kOk) {
            return r;
        }
        src = plain.get();
    }
    if (compressed) {
        size_t produced = 0;
        if (m_pCompress->Decompress(src, packedLength, unpacked.get(), m_bufferSize, &produced) !=
            0) {
            if (!(encrypted && perBlock)) {
                return Fail(kErrCompression, __LINE__);
            }
            // Blocks written before per-block IVs were used carry none; read
            // this one, and the rest of this object's, without.
            Result r = Decipher(rec + payloadStart, stored, rec, false, plain.get());
            if (r != api::kOk) {
                return r;
            }
            produced = 0;
            if (m_pCompress->Decompress(src, packedLength, unpacked.get(), m_bufferSize,
                                        &produced) != 0) {
                return Fail(kErrCompression, __LINE__);
            }
            m_cipherWord &= ~kVvhdPerBlockIv;
            if (m_pLog != nullptr) {
                m_pLog->Trace(api::kLogTrace, 6, "Discard IV");
            }
        }
        if (produced > m_bufferSize) {
            return Fail(kErrCompression, __LINE__);
        }
        src = unpacked.get();
        srcLength = uint32_t(produced);
    }

    const uint32_t sectors = Sectors();
    uint8_t* bitmap = GetBitmap();
    uint8_t* data = GetBlockData();
    if ((flags & kVbdBitmap) != 0) {
        if (srcLength < m_bitmapLength) {
            return Fail(kErrDamaged, __LINE__);
        }
        std::memcpy(bitmap, src, m_bitmapLength);
        // Bits past the last sector mean nothing.
        ClearBits(bitmap, sectors, uint64_t{m_bitmapLength} * 8 - sectors);
        src += m_bitmapLength;
        srcLength -= m_bitmapLength;
    } else {
        std::memset(bitmap, 0, m_bitmapLength);
        SetBits(bitmap, 0, sectors);
    }
    const bool filled = (flags & kVbdFilled) != 0;
    const uint8_t fill = rec[kVbdFill];
    if ((flags & kVbdSparse) != 0) {
        if ((flags & kVbdBitmap) == 0) {
            return Fail(kErrDamaged, __LINE__);
        }
        std::memset(data, 0, m_blockSize);
        for (uint32_t s = 0; s < sectors;) {
            uint32_t run = 0;
            bool present = false;
            GetAllocRange(s, &run, &present);
            if (present) {
                const uint32_t bytes = run * m_sectorSize;
                if (filled) {
                    std::memset(data + s * m_sectorSize, fill, bytes);
                } else {
                    if (srcLength < bytes) {
                        return Fail(kErrDamaged, __LINE__);
                    }
                    std::memcpy(data + s * m_sectorSize, src, bytes);
                    src += bytes;
                    srcLength -= bytes;
                }
            }
            s += run;
        }
    } else if (filled) {
        std::memset(data, fill, m_blockSize);
    } else {
        if (srcLength < m_blockSize) {
            return Fail(kErrDamaged, __LINE__);
        }
        std::memcpy(data, src, m_blockSize);
    }
    return api::kOk;
}

// ---- single records -------------------------------------------------------------

Result SealVvhdBlock(api::IHash* hash, void* record, uint32_t length) {
    auto* rec = static_cast<uint8_t*>(record);
    if (rec == nullptr || length < kVvhdBlockHeaderSize) {
        return api::kErrInvalid;
    }
    uint32_t flags = LoadFlags(rec) & ~kVbdCrc32c;
    if (hash != nullptr && (hash->GetMethod() & 0x8) != 0) {
        flags |= kVbdCrc32c;
    }
    StoreFlags(rec, flags);
    return CalcBlockCrc(hash, rec, length, true);
}

namespace {

// The checksum provider a record names, from the registry's hash factory.
Result CreateRecordHash(const ImageParam* param, const uint8_t* rec, api::IHash** out) {
    auto* factory = param->registry != nullptr
                        ? param->registry->Query<api::IHashFactory>(api::kSvcHashFactory)
                        : nullptr;
    if (factory == nullptr) {
        return Report(param->log, kErrNoHash, __LINE__);
    }
    const uint32_t method = (LoadFlags(rec) & kVbdCrc32c) != 0 ? api::kHashCrc32c : api::kHashCrc32;
    const Result r = factory->CreateProvider(method, out);
    if (r != api::kOk || *out == nullptr) {
        *out = nullptr;
        return Report(param->log, r != api::kOk ? r : kErrNoHash, __LINE__);
    }
    return api::kOk;
}

struct HashHolder {
    api::IHash* hash = nullptr;
    ~HashHolder() {
        if (hash != nullptr) {
            hash->Destroy();
        }
    }
};

struct CompressHolder {
    api::ICompress* p = nullptr;
    ~CompressHolder() {
        if (p != nullptr) {
            p->Destroy();
        }
    }
};

struct CryptHolder {
    api::ICrypt* p = nullptr;
    ~CryptHolder() {
        if (p != nullptr) {
            p->Destroy();
        }
    }
};

Result CheckRecord(const ImageParam* param, const uint8_t* rec, uint32_t length,
                   bool noHashIsOwnCode) {
    if (length < kVvhdBlockHeaderSize) {
        return Report(param->log, api::kErrBadRecord, __LINE__);
    }
    const uint64_t used = uint64_t{LoadLe32(rec + kVbdUsed)} + 32;
    if (used < kVvhdBlockHeaderSize || used > length || used > LoadLe32(rec + kVbdAllocated)) {
        return Report(param->log, api::kErrBadRecord, __LINE__);
    }
    HashHolder hash;
    Result r = CreateRecordHash(param, rec, &hash.hash);
    if (r != api::kOk) {
        return noHashIsOwnCode ? Report(param->log, kErrNoHash, __LINE__) : r;
    }
    if (!CheckBlockCrc(hash.hash, rec, length, true)) {
        return Report(param->log, kErrChecksum, __LINE__);
    }
    if (LoadLe32(rec) != kVvhdBlockMagic) {
        return Report(param->log, api::kErrBadRecord, __LINE__);
    }
    return api::kOk;
}

}  // namespace

Result CheckVvhdBlock(const ImageParam* param, const void* record, uint32_t length) {
    if (param == nullptr || record == nullptr) {
        return api::kErrInvalid;
    }
    return CheckRecord(param, static_cast<const uint8_t*>(record), length, false);
}

Result UnpackVvhdBlock(const ImageParam* param, const void* password, uint32_t passwordLength,
                       const void* record, uint32_t length, void* output, uint32_t outputSize,
                       uint32_t* written) {
    if (param == nullptr || record == nullptr || param->memoryManager == nullptr) {
        return api::kErrInvalid;
    }
    api::ILog* log = param->log;
    const auto* rec = static_cast<const uint8_t*>(record);
    Result r = CheckRecord(param, rec, length, true);
    if (r != api::kOk) {
        return r;
    }
    const uint32_t extension = LoadLe32(rec + kVbdExtLength);
    const uint64_t used = uint64_t{LoadLe32(rec + kVbdUsed)} + 32;
    if (extension < kVvhdExtensionSize || kVvhdBlockHeaderSize + uint64_t{extension} > used) {
        return Report(log, api::kErrBadRecord, __LINE__);
    }
    r = CheckExtension(rec, used);
    if (r != api::kOk) {
        return Report(log, r, __LINE__);
    }
    const uint32_t sectorSize = LoadLe32(rec + kVbdExtSectorSize);
    const uint32_t blockSize = LoadLe32(rec + kVbdExtBlockSize);
    if (!CheckSectorSize(sectorSize) || !CheckBlockSize(blockSize)) {
        return Report(log, kErrDamaged, __LINE__);
    }
    if (output == nullptr || written == nullptr) {
        return Report(log, api::kErrInvalid, __LINE__);
    }
    if (outputSize < blockSize) {
        return Report(log, api::kErrBufferTooSmall, __LINE__);
    }
    const uint32_t flags = LoadFlags(rec);
    const uint32_t compressId = LoadLe32(rec + kVbdExtCompress);
    const uint32_t cipherWord = LoadLe32(rec + kVbdExtCipher);
    // Providers only for the steps the record took: a plain record reads
    // where its named provider is missing.
    CompressHolder compress;
    if ((flags & kVbdCompressed) != 0) {
        if (param->compress == nullptr ||
            param->compress->CreateProvider(compressId, &compress.p) != 0 ||
            compress.p == nullptr) {
            compress.p = nullptr;
            return Report(log, kErrCompression, __LINE__);
        }
    }
    CryptHolder crypt;
    if ((flags & kVbdEncrypted) != 0) {
        if (param->crypt == nullptr ||
            param->crypt->CreateProvider(cipherWord, &crypt.p) != api::kOk || crypt.p == nullptr) {
            crypt.p = nullptr;
            return Report(log, kErrCipher, __LINE__);
        }
        if (password == nullptr || passwordLength == 0) {
            return Report(log, kErrCipher, __LINE__);
        }
        if (crypt.p->SetBlobKey(password, passwordLength, rec + kVbdExtBlob,
                                LoadLe16(rec + kVbdExtBlobLength)) != api::kOk) {
            return Report(log, kErrCipher, __LINE__);
        }
    }
    VvhdBlock* block = api::MemNew<VvhdBlock>(param->memoryManager, param->memoryManager, log,
                                              compress.p, crypt.p, compressId, cipherWord);
    if (block == nullptr) {
        return Report(log, api::kErrNoMemory, __LINE__);
    }
    r = block->Init(LoadLe64(rec + kVbdBlock), sectorSize, blockSize, 0, ~uint64_t{0}, false);
    if (r == api::kOk) {
        r = block->UnpackBlock(rec, length, nullptr, 0);
    }
    if (r == api::kOk) {
        std::memcpy(output, block->GetBlockData(), blockSize);
        *written = blockSize;
    }
    delete block;
    return r == api::kOk ? api::kOk : Report(log, r, __LINE__);
}

}  // namespace imagemgm
