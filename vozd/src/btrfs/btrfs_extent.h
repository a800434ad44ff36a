// The data of a Btrfs file: one extent object per EXTENT_DATA item (inline,
// regular or preallocated) and the decompressors of its compressed extents
// (zlib, LZO in this file system's per-sector framing, zstd). An extent
// points into its tree's cursor leaf, so it is used and destroyed before
// the next search on that tree.
#pragma once

#include <cstddef>
#include <cstdint>

#include "arc/api/compress.h"
#include "vozd/src/btrfs/btrfs_tree.h"
#include "vozd/src/codecs/lzo/ulzo.h"

namespace VOZD::Btrfs {

class CBtrFsSuperBlock;

inline constexpr uint32_t kFileExtentInlineHeader = 21;
inline constexpr uint32_t kFileExtentRegularSize = 53;
inline constexpr uint8_t kExtentInline = 0;
inline constexpr uint8_t kExtentRegular = 1;
inline constexpr uint8_t kExtentPrealloc = 2;
inline constexpr uint8_t kCompressionNone = 0;
inline constexpr uint8_t kCompressionZlib = 1;
inline constexpr uint8_t kCompressionLzo = 2;
inline constexpr uint8_t kCompressionZstd = 3;
// Writers never make a compressed extent larger than this, either side.
inline constexpr uint32_t kMaxCompressedExtent = 0x20000;

// Provider types of UCompressFactory beyond the base library's.
inline constexpr uint32_t kProviderBtrfsLzo = 6;
inline constexpr uint32_t kProviderZstd = 7;

class IExtent {
public:
    // Bytes of the file this extent holds.
    virtual uint64_t GetUncompressedSize() const = 0;
    // Bytes it occupies on disk (or in its item).
    virtual uint64_t GetCompressedSize() const = 0;
    // Copies at most `length` bytes from `position` within the extent's
    // file range; `bytes` receives how many (0 at or past the end).
    virtual Result GetData(void* destination, size_t length, uint64_t position, size_t* bytes) = 0;
    virtual void Destroy() = 0;

protected:
    virtual ~IExtent() = default;
};

class CBtrfsExtent : public IExtent, public UMemBased {
public:
    CBtrfsExtent(api::IBaseMemoryManager* mm, api::IBaseLog* log, const uint8_t* data,
                 const CLeafItem* item, CBtrFsSuperBlock* super);

    // Releases the provider, then the object.
    void Destroy() override;

    uint8_t Type() const { return m_pData[20]; }
    uint8_t Compression() const { return m_pData[16]; }
    uint64_t FileOffset() const { return m_key.offset; }
    // Zero for inline extents.
    uint64_t DiskBytenr() const;
    uint64_t DiskNumBytes() const;
    uint64_t ExtentOffset() const;

protected:
    friend class CBtrfsExtentFactory;

    ~CBtrfsExtent() override = default;

    // Decodes a whole compressed stream; any failure of the stream is
    // damage (0xA000101C), never a short success.
    Result Decompress(const uint8_t* source, size_t sourceLength, uint8_t* target, size_t capacity,
                      size_t* produced) const;
    Result LogError(Result code, int line) const;

    api::IBaseLog* m_pLog;
    const uint8_t* m_pData;
    uint32_t m_size;
    BtrFsKey m_key;
    api::ICompress* m_pProvider = nullptr;
    CBtrFsSuperBlock* m_pSuper;
};

class CBtrfsInlineExtent final : public CBtrfsExtent {
public:
    using CBtrfsExtent::CBtrfsExtent;
    uint64_t GetUncompressedSize() const override { return Le64(m_pData + 8); }
    uint64_t GetCompressedSize() const override { return m_size - kFileExtentInlineHeader; }
    Result GetData(void* destination, size_t length, uint64_t position, size_t* bytes) override;
};

class CBtrfsRegExtent final : public CBtrfsExtent {
public:
    using CBtrfsExtent::CBtrfsExtent;
    uint64_t GetUncompressedSize() const override { return Le64(m_pData + 45); }
    uint64_t GetCompressedSize() const override { return DiskNumBytes(); }
    Result GetData(void* destination, size_t length, uint64_t position, size_t* bytes) override;
};

class CBtrfsPreallocExtent final : public CBtrfsExtent {
public:
    using CBtrfsExtent::CBtrfsExtent;
    uint64_t GetUncompressedSize() const override { return Le64(m_pData + 45); }
    uint64_t GetCompressedSize() const override { return DiskNumBytes(); }
    Result GetData(void* destination, size_t length, uint64_t position, size_t* bytes) override;
};

class CBtrfsExtentFactory {
public:
    CBtrfsExtentFactory(api::IBaseMemoryManager* mm, api::IBaseLog* log) : m_pMM(mm), m_pLog(log) {}

    // Checks the item (sizes, kind, compression, the 128 KiB limits of
    // compressed extents, ranges that cannot overflow) and makes its extent.
    Result makeExtent(const uint8_t* data, const CLeafItem* item, CBtrFsSuperBlock* super,
                      IExtent** extent);

private:
    Result LogError(Result code, int line) const;

    api::IBaseMemoryManager* m_pMM;
    api::IBaseLog* m_pLog;
};

// LZO as this file system stores it: a 4-byte total length (itself
// included), then segments of a 4-byte length and raw LZO1X data, one
// segment per sector of decompressed data; a segment's length never
// straddles a sector boundary (the rest of the sector is padding then).
class CBtrfsLzoCompression final : public CLzoCompression {
public:
    CBtrfsLzoCompression(api::IBaseMemoryManager* mm, api::IBaseLog* log)
        : CLzoCompression(mm, log) {}

    void SetSectorSize(uint32_t sector) { m_sector = sector; }
    uint32_t Decompress(const void* source, size_t sourceLength, void* target, size_t capacity,
                        size_t* produced) override;

private:
    ~CBtrfsLzoCompression() override = default;
    Result Fail(Result code, int line) const;

    uint32_t m_sector = 4096;
};

// Providers by type: 0 none, 1 zlib, 6 this file system's LZO, 7 zstd.
class UCompressFactory final : public api::ICompressFactory {
public:
    UCompressFactory(api::IBaseMemoryManager* mm, api::IBaseLog* log) : m_pMM(mm), m_pLog(log) {}

    // Lives on its caller's stack.
    void Destroy() override {}
    uint32_t CreateProvider(uint32_t type, api::ICompress** out) override;

private:
    api::IBaseMemoryManager* m_pMM;
    api::IBaseLog* m_pLog;
};

}  // namespace VOZD::Btrfs
