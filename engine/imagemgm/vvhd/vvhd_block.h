// The block record of vvhd extents (also zove's): a 96-byte header, an
// optional self-describing extension with the cipher's wrapped key, and the
// payload: [sector bitmap] [sector data], possibly compressed, then possibly
// enciphered. Stored images depend on this layout; it must not change.
//
// VvhdBlock is one block in memory. Its buffer is laid out as an unpacked
// record: header, bitmap, block data. PackBlock and UnpackBlock turn it into
// a record and back; the caller stamps the checksums (SealVvhdBlock).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/api/log.h"
#include "core/api/memory.h"
#include "core/api/result.h"

namespace api {
class ICompress;
class ICrypt;
class IHash;
}  // namespace api

namespace imagemgm {

struct ImageParam;

using api::Result;

// ---- the record ---------------------------------------------------------------

inline constexpr uint32_t kVvhdBlockMagic = 0x3A646256;  // "Vbd:"
inline constexpr uint32_t kVvhdBlockHeaderSize = 96;
inline constexpr uint32_t kVvhdExtensionSize = 32;  // before the key blob
inline constexpr uint16_t kVvhdExtensionMarker = 0x6452;
inline constexpr uint32_t kVvhdMaxKeyBlob = 2048;

// Header offsets.
inline constexpr uint32_t kVbdAllocated = 4;
inline constexpr uint32_t kVbdNumber = 8;  // block number + 1
inline constexpr uint32_t kVbdUsed = 16;   // bytes after the first 32
inline constexpr uint32_t kVbdBlock = 32;  // u64, also the per-block IV
inline constexpr uint32_t kVbdFlags = 48;  // 24 bits
inline constexpr uint32_t kVbdFill = 51;
inline constexpr uint32_t kVbdKey = 52;  // 32 bytes
inline constexpr uint32_t kVbdExtLength = 88;
inline constexpr uint32_t kVbdPayload = 92;  // after compression, before the cipher
// Extension offsets, from the record's start.
inline constexpr uint32_t kVbdExtMarker = 96;
inline constexpr uint32_t kVbdExtLength16 = 98;
inline constexpr uint32_t kVbdExtSectorSize = 100;
inline constexpr uint32_t kVbdExtBlockSize = 104;
inline constexpr uint32_t kVbdExtCompress = 108;
inline constexpr uint32_t kVbdExtCipher = 112;
inline constexpr uint32_t kVbdExtBlobLength = 124;
inline constexpr uint32_t kVbdExtBlob = 126;

// Block flags (header offset 48).
inline constexpr uint32_t kVbdUnwritten = 0x001;
inline constexpr uint32_t kVbdFilled = 0x008;  // read only: every present sector is the fill byte
inline constexpr uint32_t kVbdBitmap = 0x010;
inline constexpr uint32_t kVbdSparse = 0x020;
inline constexpr uint32_t kVbdCompressed = 0x040;
inline constexpr uint32_t kVbdEncrypted = 0x080;
inline constexpr uint32_t kVbdCrc32c = 0x100;
inline constexpr uint32_t kVbdKnownFlags = 0x1FF;

// Extent flags a block is made with, and the block's own loaded bit.
inline constexpr uint32_t kVvhdUnpacked = 0x2;  // the record is the buffer itself
inline constexpr uint32_t kVvhdFixedSlots = 0x4;
inline constexpr uint32_t kVvhdWholeBlockWrites = 0x8;
inline constexpr uint32_t kVvhdSelfDescribing = 0x10000;  // records carry the extension
inline constexpr uint32_t kVvhdLoaded = 0x20000;

// Cipher word: the provider id in bits 0-15 and this bit.
inline constexpr uint32_t kVvhdPerBlockIv = 0x10000;

// ---- the block in memory ----------------------------------------------------

class VvhdBlock : public api::CMemBased<VvhdBlock> {
public:
    // The providers are borrowed and may be null; compressId and cipherWord
    // are what the extension records.
    VvhdBlock(api::IMemoryManager* mm, api::ILog* log, api::ICompress* compress, api::ICrypt* crypt,
              uint32_t compressId, uint32_t cipherWord);
    ~VvhdBlock();
    VvhdBlock(const VvhdBlock&) = delete;
    VvhdBlock& operator=(const VvhdBlock&) = delete;

    // A fresh, never-written block: header, empty bitmap, and zeroed data
    // with zeroFill (else the data is left for UnpackBlock to fill). The
    // buffer is kept when its size does not change. fileOffset ~0: none.
    Result Init(uint64_t block, uint32_t sectorSize, uint32_t blockSize, uint32_t flags,
                uint64_t fileOffset, bool zeroFill);

    // Any sector the byte range touches is absent (also for a range outside
    // the block).
    bool IsSparsed(uint32_t offset, uint32_t length) const;
    bool IsFullBitmap() const;
    // sparse: only bytes of present sectors are written to destination.
    Result GetData(uint32_t offset, uint32_t length, void* destination, bool sparse) const;
    // Copies source (null: zeros) in and marks every touched sector present.
    Result SetData(uint32_t offset, uint32_t length, const void* source);
    // From `sector`, the run of sectors that share its presence.
    Result GetAllocRange(uint32_t sector, uint32_t* count, bool* present) const;

    // The record into output (at least GetBufferSize() bytes); its used
    // length is set, its checksums are not.
    Result PackBlock(void* output, uint32_t outputSize, uint32_t* packedLength);
    // Loads a record of recordLength bytes. With a password the record's
    // own key blob is imported into the cipher first. On failure the block
    // reads as never written.
    Result UnpackBlock(const void* record, uint32_t recordLength, const void* password,
                       uint32_t passwordLength);

    uint8_t* GetHeader() const { return m_pBuffer; }
    uint8_t* GetBitmap() const { return m_pBuffer + kVvhdBlockHeaderSize; }
    uint8_t* GetBlockData() const { return m_pBuffer + kVvhdBlockHeaderSize + m_bitmapLength; }
    uint32_t GetBufferSize() const { return m_bufferSize; }
    uint32_t GetMaxPackedLength() const { return m_maxPacked; }
    uint32_t GetBitmapLength() const { return m_bitmapLength; }
    uint32_t GetSectorSize() const { return m_sectorSize; }
    uint32_t GetBlockSize() const { return m_blockSize; }
    uint32_t GetFlags() const { return m_flags; }
    uint32_t GetCipherWord() const { return m_cipherWord; }
    uint64_t GetFileOffset() const { return m_fileOffset; }
    void SetFileOffset(uint64_t offset) { m_fileOffset = offset; }
    bool IsDirty() const { return m_dirty != 0; }
    void SetDirty(bool dirty) { m_dirty = dirty ? 1 : 0; }

    // The owner's most-recently-used list.
    VvhdBlock* m_pPrev = nullptr;
    VvhdBlock* m_pNext = nullptr;

private:
    uint32_t Sectors() const { return m_blockSize / m_sectorSize; }
    Result Fail(Result code, int line) const;
    Result SetCipherIv(const uint8_t* header, bool perBlock);
    Result Decipher(const uint8_t* stored, uint32_t length, const uint8_t* header, bool perBlock,
                    uint8_t* out);
    Result Decode(const uint8_t* record, uint32_t recordLength, const void* password,
                  uint32_t passwordLength);

    api::ILog* m_pLog;
    api::ICompress* m_pCompress;
    api::ICrypt* m_pCrypt;
    uint32_t m_compressId;
    uint32_t m_cipherWord;
    uint32_t m_flags = 0;
    uint32_t m_sectorSize = 0;
    uint32_t m_blockSize = 0;
    uint32_t m_bitmapLength = 0;
    uint32_t m_bufferSize = 0;
    uint32_t m_maxPacked = 0;
    uint8_t* m_pBuffer = nullptr;
    uint64_t m_fileOffset = ~uint64_t{0};
    uint8_t m_dirty = 0;
};

// ---- single records -------------------------------------------------------------

// Stamps both checksums of a packed record of `length` bytes: CRC-32C (and
// flag 0x100) when the provider's method is CRC-32C, else CRC-32; a null
// provider means the fast CRC-32.
Result SealVvhdBlock(api::IHash* hash, void* record, uint32_t length);

// The record is a block record whose checksums hold, with its sizes inside
// `length` and its allocated size. The checksum provider comes from the
// hash factory of param->registry: CRC-32C for records flagged so, else
// CRC-32.
Result CheckVvhdBlock(const ImageParam* param, const void* record, uint32_t length);

// Decodes a self-describing record (one with the extension) into output,
// which takes the block size the record names; *written gets that size. The
// providers the record names come from the param's factories. An
// enciphered record needs the password its key blob was wrapped with: the
// caller passes the image's default key text where it has no other.
Result UnpackVvhdBlock(const ImageParam* param, const void* password, uint32_t passwordLength,
                       const void* record, uint32_t length, void* output, uint32_t outputSize,
                       uint32_t* written);

}  // namespace imagemgm
