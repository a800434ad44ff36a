// A zove image: the append-only store of deduplicated blocks. The file is a
// disk information record ("Ddi:"), a block table region ("Dba:") and the
// saved blocks, each a vvhd block record under the caller's 32-byte key.
// Through the disk interface the image shows no data of its own (reads give
// zeros, writes are refused); blocks are saved, fetched and listed through
// the control codes kZoveGetBlock, kZoveSaveBlock and kZoveListBlocks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "imagemgm/base/imbase.h"
#include "imagemgm/base/imdisk.h"

namespace api {
class ICompress;
class ICrypt;
class IHash;
class IHashFactory;
}  // namespace api

namespace imagemgm {

class VvhdBlock;

inline constexpr uint32_t kZoveGetBlock = 0x800011;
inline constexpr uint32_t kZoveSaveBlock = 0x800012;
inline constexpr uint32_t kZoveListBlocks = 0x800013;

// Address flags.
inline constexpr uint32_t kDedupWholeRecord = 0x1;
inline constexpr uint32_t kDedupKeepEncrypted = 0x2;  // reading only

inline constexpr uint32_t kDedupKeySize = 32;

// A block's address as callers exchange it.
struct DedupBlockAddress {
    uint8_t key[kDedupKeySize];  // bits 0-13 of the u16 at 6: data length in 512-byte sectors
    uint64_t entry;              // 1-based; 0: find by offset or key
    uint64_t offset;             // file offset of the record
    uint32_t size;               // allocated size of the record
    uint32_t flags;
    uint32_t bufferLength;  // reading: set to the bytes delivered
    void* buffer;
};
static_assert(sizeof(DedupBlockAddress) == 72);
static_assert(offsetof(DedupBlockAddress, entry) == 32);
static_assert(offsetof(DedupBlockAddress, flags) == 52);
static_assert(offsetof(DedupBlockAddress, buffer) == 64);

// The format parameters inside FormatInfo.
struct ZoveFormatInfo {
    uint8_t id[16];
    uint32_t reserved;
    uint32_t sectorSize;  // 0: 512
    uint32_t blockSize;   // 0: 0x80000
    uint32_t compressId;
    uint32_t compressLevel;
    uint32_t cipherWord;
};
static_assert(sizeof(ZoveFormatInfo) <= sizeof(FormatInfo));

// The disk information record.
inline constexpr uint32_t kZoveInfoMagic = 0x3A696444;   // "Ddi:"
inline constexpr uint32_t kZoveTableMagic = 0x3A616244;  // "Dba:"
inline constexpr uint32_t kZoveInfoBody = 1024;          // the key blob follows
inline constexpr uint32_t kZoveInfoMinUsed = 992;
inline constexpr uint32_t kZoveTableHead = 56;
inline constexpr uint32_t kZoveEntrySize = 48;

struct ZOVE_DiskInfo {
    uint32_t magic;
    uint32_t allocated;
    uint32_t recordVersion;
    uint32_t reserved12;
    uint32_t used;
    uint32_t reserved20;
    uint32_t headerCrc;
    uint32_t bodyCrc;
    uint8_t guid[16];
    uint64_t creationTime;
    uint64_t modificationTime;
    uint64_t totalSectors;
    uint32_t version;
    uint32_t flags;
    uint32_t sectorSize;
    uint32_t blockSize;
    uint32_t compressType;
    uint32_t compressLevel;
    uint32_t cryptType;
    uint32_t keyBlobLength;
    uint8_t reserved104[920];
};
static_assert(sizeof(ZOVE_DiskInfo) == kZoveInfoBody);
static_assert(offsetof(ZOVE_DiskInfo, totalSectors) == 64);
static_assert(offsetof(ZOVE_DiskInfo, cryptType) == 96);

// The block table's cache: 48-byte entries (or the size Init is given),
// writes kept in the window until it moves, at Flush or at destruction.
class ImAllocTableD final : public ImBaseAllocTable {
public:
    static constexpr uint32_t kMaxWindow = 65536;

    using ImBaseAllocTable::ImBaseAllocTable;
    using ImBaseAllocTable::Init;
    ~ImAllocTableD() override;

    Result Init(api::IFile* file, uint64_t offset, uint64_t totalEntries,
                uint32_t entrySize = kZoveEntrySize);
    Result Read(uint64_t index, void* entry) override;
    Result Write(uint64_t index, const void* entry);
    Result Flush();
    // Sets every byte of the whole table on the file to `fill`, window by
    // window.
    Result ZeroInit(uint8_t fill = 0);
    uint64_t GetBATSize() const { return m_totalEntries * m_entrySize; }

private:
    Result Reach(uint64_t index);

    bool m_dirty = false;
};

class ImDiskZove;

// The extent that owns the store; it shares the disk's file and providers.
class ImExtentZove final : public ImExtent {
public:
    ImExtentZove(ImDiskZove* disk, api::IMemoryManager* mm, api::ILog* log,
                 api::ICompress* compress, api::ICrypt* crypt, uint32_t compressId,
                 uint32_t cipherWord);

    Result Create(IMultiPartFile* file, uint64_t regionOffset, const ZOVE_DiskInfo* info);
    Result Open(IMultiPartFile* file, uint64_t regionOffset, uint32_t mode,
                const ZOVE_DiskInfo* info);
    // Writes the table head when the store changed.
    Result Flush(bool commit);

    Result Close(bool closeFile) override;
    Result ReadBytes(uint64_t offset, void* buffer, size_t length, size_t& done,
                     uint32_t flags) override;
    Result WriteBytes(uint64_t offset, const void* buffer, size_t length, uint32_t mask,
                      size_t& done, uint32_t flags) override;
    Result GetBlockAllocRange(uint64_t block, uint32_t sectorInBlock, uint32_t* run,
                              bool* allocated) override;
    uint64_t GetCapacity() override { return m_capacity; }
    uint32_t GetBlockSize() override { return m_sectorSize != 0 ? m_blockSize / m_sectorSize : 0; }
    IMultiPartFile* GetFile() override { return nullptr; }
    void TraceInfo() override;

    Result SaveBlock(const DedupBlockAddress* address, DedupBlockAddress* out);
    Result GetBlock(const DedupBlockAddress* address, DedupBlockAddress* out);
    // kErrStoreFull when the table ends before count entries.
    Result EnumBlocks(uint64_t first, DedupBlockAddress* addresses, uint32_t count,
                      uint32_t* returned);

    uint32_t GetUsedCount() const { return m_usedCount; }
    uint64_t GetEntryCount() const { return m_entryCount; }
    uint64_t GetWritePosition() const { return m_writePosition; }
    bool IsWritable() const { return (m_mode & api::kFileWrite) != 0; }

private:
    ~ImExtentZove() override;
    Result Setup(IMultiPartFile* file, uint64_t regionOffset, const ZOVE_DiskInfo* info);
    Result WriteHead();
    Result Fail(Result code, int line) const;
    Result ReadRecord(uint64_t index, uint8_t* entry, uint8_t** record, uint32_t* allocated);
    Result SaveWholeRecord(const DedupBlockAddress& in, uint8_t* work, uint32_t* allocated);

    ImDiskZove* m_pDisk;
    IMultiPartFile* m_pFile = nullptr;  // the disk's
    api::ICompress* m_pCompress;
    api::ICrypt* m_pCrypt;
    uint32_t m_compressId;
    uint32_t m_cipherWord;
    api::IHash* m_pHash = nullptr;  // stays empty: the fast CRC-32 is used
    uint32_t m_sectorSize = 0;
    uint32_t m_blockSize = 0;
    uint64_t m_capacity = 0;
    uint64_t m_writePosition = 0;
    uint32_t m_mode = 0;
    ImAllocTableD* m_pTable = nullptr;
    const ZOVE_DiskInfo* m_pInfo = nullptr;
    uint64_t m_regionOffset = 0;
    uint8_t m_head[kZoveTableHead] = {};
    uint64_t m_entryCount = 0;
    uint32_t m_usedCount = 0;
    bool m_dirty = false;
    VvhdBlock* m_pBlock = nullptr;
};

// The codec factories of an image of vvhd blocks: the settings' own, else
// the registry's.
void FindBlockFactories(const ImageParam& param, api::ICompressFactory** compress,
                        api::ICryptFactory** crypt, api::IHashFactory** hash);
// *key becomes a copy of `password` (the settings' default key when empty),
// the old one wiped; kErrNoMemory, unreported, leaves it as it was.
Result ReplaceBlockKey(api::IMemoryManager* mm, const void* password, uint32_t passwordLength,
                       uint8_t** key, uint32_t* keyLength);
// Wipes and frees the key and destroys the codecs (each may be null).
void ReleaseBlockServices(api::IMemoryManager* mm, uint8_t* key, uint32_t keyLength,
                          api::ICompress* compress, api::ICrypt* crypt, api::IHash* hash);

class ImDiskZove final : public ImDisk {
public:
    explicit ImDiskZove(const ImageParam& param);

    uint64_t GetExtentSize(uint32_t index) override;
    uint32_t GetVendor() override { return kFormatZove; }
    void GetFormatInfo(FormatInfo* info, bool forCreation) override;
    void GetGeometry(uint64_t& cylinders, uint32_t& heads, uint32_t& sectorsPerTrack) override;
    uint32_t GetSectorSize() override;
    void GetUuid(uint8_t uuid[16]) override;

    // The record as read or written; null before.
    const ZOVE_DiskInfo* GetDiskInfo() const {
        return reinterpret_cast<const ZOVE_DiskInfo*>(m_pInfo);
    }
    ImExtentZove* GetStore() const;

protected:
    Result IoControlInternal(uint32_t code, const void* in, uint32_t inLength, void* out,
                             uint32_t outLength, size_t* returned) override;
    Result CloseInternal(bool closeFiles) override;
    Result OpenInternal(IMultiPartFile* file, uint32_t flags, const void* password,
                        uint32_t passwordLength) override;
    Result CreateInternal(const char* path, uint32_t flags, const void* password,
                          uint32_t passwordLength, ImDisk* parent, const char* parentPath,
                          ImageCreationInfo* info) override;
    Result InternalCommit() override { return api::kOk; }
    uint32_t GetNumberOfFilesEx() override { return 1; }
    IMultiPartFile* GetFileEx(uint32_t index) override;
    void TraceFormatInfo() override;
    void TraceFormatExtentInfo(uint32_t) override {}

private:
    ~ImDiskZove() override;

    Result _InternalCommit(bool commit);
    Result CopyKey(const void* password, uint32_t passwordLength);
    Result MakeCompressor(uint32_t id, uint32_t level);
    Result ReadInfo(IMultiPartFile* file);

    api::ICompressFactory* m_pCompressFactory = nullptr;
    api::ICryptFactory* m_pCryptFactory = nullptr;
    api::IHashFactory* m_pHashFactory = nullptr;
    api::ICompress* m_pCompress = nullptr;
    api::ICrypt* m_pCrypt = nullptr;
    api::IHash* m_pHash = nullptr;
    uint8_t* m_pKey = nullptr;
    uint32_t m_keyLength = 0;
    uint8_t* m_pInfo = nullptr;  // allocated-size bytes
    IMultiPartFile* m_pFile = nullptr;
    uint32_t m_mode = 0;
    bool m_dirty = false;
};

// The geometry function of the zove row.
void GetZOVEGeometry(uint64_t size, FormatInfo* info, uint64_t& cylinders, uint32_t& heads,
                     uint32_t& sectorsPerTrack);

// Decodes one block record outside any open image into output (at least
// the block size the record names); *dataLength gets that size. A null key
// means the default key text of the image manager's settings.
Result UnpackZoveBlock(const ImageParam* param, const void* key, uint32_t keyLength,
                       const void* record, uint32_t recordLength, const uint8_t* expectedKey,
                       void* output, uint32_t outputLength, uint32_t* dataLength);

}  // namespace imagemgm
