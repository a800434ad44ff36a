// A stored file-level backup as a block device: one read-only 512-byte
// sector that marks it as such and names the backup's storage and root
// directory. The sector carries opaque handles, never addresses: a reader
// turns them back into objects through LookupFBRWBlock, which checks them
// against the table of live blocks, so a forged sector names nothing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/api/rwblock.h"
#include "fb/fb_fsobject.h"
#include "fb/fb_storage.h"
#include "fb/fb_types.h"

namespace FB {

// Bytes 0-15 of the sector.
inline constexpr uint8_t c_FBRWBlockID[16] = {0xa2, 0x10, 0x3b, 0xc3, 0x07, 0xaf, 0x6f, 0x42,
                                              0x8e, 0xa1, 0xd8, 0x52, 0xef, 0x7b, 0x82, 0xad};

class CFBRWBlock final : public api::IDeviceRWBlock {
public:
    static constexpr uint32_t kSectorSize = 512;
    static constexpr size_t kOffRootHandle = 16;     // u64, little-endian
    static constexpr size_t kOffStorageHandle = 24;  // u64, little-endian

    CFBRWBlock();
    ~CFBRWBlock();
    CFBRWBlock(const CFBRWBlock&) = delete;
    CFBRWBlock& operator=(const CFBRWBlock&) = delete;

    // Takes the storage's root and a reference to both; kFbInvalidArg
    // for no storage, GetRoot's failure as it stands (the block is then
    // left as it was), kFbUnexpected for a block already initialised.
    uint32_t Initialize(IStorage* storage);

    bool IsReadOnly() const override { return true; }
    uint32_t GetSectorSize() const override { return kSectorSize; }
    uint64_t GetNumberOfBytes() const override { return kSectorSize; }
    api::Result DiscardRange(const uint64_t& offset, const uint64_t& length) override;
    api::Result ReadBytes(const uint64_t& offset, void* buffer, size_t length,
                          uint32_t flags) override;
    api::Result WriteBytes(const uint64_t& offset, const void* buffer, size_t length,
                           uint32_t flags) override;
    api::Result Flush(uint32_t flags) override;
    api::Result IoControl(size_t code, const void* in, size_t inLength, void* out, size_t outLength,
                          size_t* returned) override;
    api::Result Close() override;
    // Deletes the block; its handles stop naming anything.
    void Destroy() override;

private:
    uint8_t m_sector[kSectorSize];
    uint64_t m_handle = 0;  // this block's row in the table, 0 before Initialize
};

// The objects a sector names while its block lives: true, with one
// reference in each non-null out, when the sector holds the identifier and
// handles of a live block; false (outs cleared) for anything else.
bool LookupFBRWBlock(const void* sector, size_t length, IDirectory** root, IStorage** storage);

// True when the first bytes of `sector` are c_FBRWBlockID.
bool IsFBRWBlockSector(const void* sector, size_t length);

}  // namespace FB
