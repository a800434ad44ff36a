// The index file: an append-only container of tagged, checksummed blocks on
// a block device, optionally compressed and enciphered. Tags are four
// characters read as a little-endian word ("Prt:" is 0x3A747250).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/api/interface.h"
#include "core/api/log.h"
#include "core/api/memory.h"
#include "core/api/result.h"
#include "core/api/rwblock.h"

namespace api {

class IHash;
class ICompress;
class ICrypt;

// The 32-byte header of every block, little-endian.
struct BlockHeader {
    uint32_t Tag;
    uint32_t BlockSize;
    uint32_t Number;
    uint32_t RecordSize;
    uint32_t DataSize;
    uint32_t Reserved;
    uint32_t HeaderCrc;
    uint32_t DataCrc;
};
static_assert(sizeof(BlockHeader) == 32);

class IIndexFile {
public:
    virtual void Destroy() = 0;
    virtual Result Flush() = 0;
    virtual uint64_t GetCurPos() = 0;
    virtual Result Rewind() = 0;
    // Moves to the next block with the tag (all ones: any); `skip` matching
    // blocks are passed first. `size` (may be null) gets its stored size.
    virtual Result FindBlock(uint32_t tag, uint32_t skip, uint64_t* size) = 0;
    virtual Result GetBlockHeader(BlockHeader* out) = 0;
    // Reads, checks and unpacks the current block (header and data).
    virtual Result ReadBlock(void* buffer, uint64_t size, uint64_t* got) = 0;
    // `block` is a header followed by the data.
    virtual Result AppendBlock(const void* block, uint64_t length, bool align,
                               uint64_t* written) = 0;
    virtual Result ChangeBlock(void* block, uint64_t length, uint64_t* written) = 0;

protected:
    virtual ~IIndexFile() = default;

public:
    virtual uint64_t GetCurBlkPos() = 0;
    virtual Result SetCurPos(uint64_t position) = 0;
    virtual Result RewindStart() = 0;
};

}  // namespace api

namespace ite {

using api::Result;

// The caller's open parameters; copied at open.
struct IndexFileParams {
    uint32_t CompressMethod;
    uint32_t CompressLevel;
    uint32_t CipherMethod;
    uint32_t KeySize;
    const uint8_t* Key;
};

// Open modes; any other value counts as read-only.
inline constexpr int kIndexRead = 0;
inline constexpr int kIndexAppend = 1;
inline constexpr int kIndexReadWrite = 2;

inline constexpr uint32_t kTagAnyBlock = 0xFFFFFFFF;
inline constexpr uint32_t kTagParams = 0x3A706950;  // "Pip:"
inline constexpr uint32_t kParamsBlockSize = 1024;
inline constexpr uint32_t kParamsVersion = 2;
inline constexpr uint32_t kParamsMaxBlob = 100;
inline constexpr uint16_t kPackMagic = 0x7049;
inline constexpr uint32_t kIndexPageSize = 16384;
// The largest unpacked size of a compressed block: what a reader allocates
// for a block it has not checked yet stays bounded.
inline constexpr uint32_t kMaxPlainSize = 8u << 20;
// Longer passwords are refused at open.
inline constexpr uint32_t kMaxIndexKeySize = 1024;

// The 16 bytes in front of a packed block's payload.
struct PackHeader {
    uint16_t Magic;
    uint16_t HeaderSize;
    uint32_t PlainSize;
    uint32_t PackedSize;  // 0: enciphered only
    uint32_t Reserved;
};
static_assert(sizeof(PackHeader) == 16);

// The standard reflected CRC-32 continued from `previous` (0 starts one).
uint32_t CRC32get(const void* data, size_t length, uint32_t previous);

// The one-page cache all file access of an index file goes through.
class CFileRW {
public:
    CFileRW(api::IMemoryManager* mm, api::IDeviceRWBlock* device, api::ILog* log, int mode);
    ~CFileRW();
    CFileRW(const CFileRW&) = delete;
    CFileRW& operator=(const CFileRW&) = delete;

    Result Init();
    Result Read(void* buffer, uint64_t length, uint64_t* got);
    Result Write(const void* data, uint64_t length);
    Result LoadBlockOffset(uint64_t offset);
    // Writes a dirty page back and flushes the device.
    Result Flush();

    uint64_t Pos() const { return m_pos; }
    void SetPos(uint64_t position) { m_pos = position; }
    uint64_t End() const { return m_end; }
    int Mode() const { return m_mode; }

private:
    static constexpr uint64_t kNoPage = ~uint64_t{0};
    Result WriteBack();
    // Device bytes of the page at `offset` that lie before the end.
    uint64_t PageBytes(uint64_t offset) const;

    api::IMemoryManager* m_mm;
    api::IDeviceRWBlock* m_device;
    api::ILog* m_log;
    int m_mode;
    uint8_t* m_page = nullptr;
    uint64_t m_pageSize = kIndexPageSize;
    uint64_t m_pos = 0;
    uint64_t m_end = 0;
    bool m_dirty = false;
    uint64_t m_pageOffset = kNoPage;
};

class UIndexFile final : public api::IIndexFile, public api::CMemBased<UIndexFile> {
public:
    UIndexFile(api::IMemoryManager* mm, api::ILog* log, api::IInterface* services,
               api::IDeviceRWBlock* device, int mode);
    UIndexFile(const UIndexFile&) = delete;
    UIndexFile& operator=(const UIndexFile&) = delete;

    // The page buffer, the opening position and the copy of the parameters.
    Result Init(const IndexFileParams* params);

    void Destroy() override;
    Result Flush() override;
    uint64_t GetCurPos() override;
    Result Rewind() override;
    Result FindBlock(uint32_t tag, uint32_t skip, uint64_t* size) override;
    Result GetBlockHeader(api::BlockHeader* out) override;
    Result ReadBlock(void* buffer, uint64_t size, uint64_t* got) override;
    Result AppendBlock(const void* block, uint64_t length, bool align, uint64_t* written) override;
    Result ChangeBlock(void* block, uint64_t length, uint64_t* written) override;
    uint64_t GetCurBlkPos() override;
    Result SetCurPos(uint64_t position) override;
    Result RewindStart() override;

    // The checksum of a buffer for a block of `tag`: CRC-32C once a
    // parameter block is in force, else the built-in CRC; all ones for 0.
    uint32_t CalcCRC(const void* data, uint64_t length, uint32_t tag = 0);
    void CalcBlockCRC(void* block);
    // kErrBadData when a word that is asked for and not 0 does not match.
    Result CheckBlockCRC(const void* block, bool header, bool data);
    // `length` is the write length; `fixed` keeps it.
    Result PackBlock(void* block, uint64_t* length, bool fixed);
    Result UnpackBlock(void* block);
    Result ReadIndexParams();
    Result WriteIndexParams();
    Result ReadBlockInt(void* buffer, uint64_t size, uint64_t* got, bool check);

private:
    ~UIndexFile() override;
    friend class api::CMemBased<UIndexFile>;

    Result Fail(Result code, int line);
    void DestroyProviders();
    bool Packs() const { return m_pCompress != nullptr || m_pCrypt != nullptr; }
    bool HasPack() const { return m_pack.Magic == kPackMagic; }
    // The current block's header as a caller sees it.
    api::BlockHeader ShownHeader(bool dataRead) const;
    uint32_t Crc(uint32_t tag, const void* a, uint64_t aLength, const void* b, uint64_t bLength);

    api::ILog* m_pLog;
    api::IInterface* m_pServices;
    CFileRW m_file;
    api::BlockHeader m_header{};
    PackHeader m_pack{};
    uint64_t m_blockPos = 0;
    uint64_t m_openPos = 0;
    int m_readState = -1;
    bool m_paramsWritten = false;
    IndexFileParams* m_pParams = nullptr;
    uint8_t* m_pKey = nullptr;
    api::IHash* m_pHash = nullptr;
    api::ICompress* m_pCompress = nullptr;
    api::ICrypt* m_pCrypt = nullptr;
};

api::Result ITE_GetIndexFile(api::IInterface* services, api::IDeviceRWBlock* device, int mode,
                             api::IIndexFile** out);
api::Result ITE_GetIndexFileEx(api::IInterface* services, api::IDeviceRWBlock* device, int mode,
                               const IndexFileParams* params, api::IIndexFile** out);

}  // namespace ite
