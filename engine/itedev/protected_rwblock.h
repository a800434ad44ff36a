// A copy-on-write overlay over a device: writes land in a saved-block list
// and never reach the device below; reads give the device's data with the
// saved blocks laid over it. Registered bad sectors read as zeros.
#pragma once

#include "core/api/log.h"
#include "core/api/memory.h"
#include "core/api/rwblock.h"
#include "save_blist.h"
#include "vozd/api/run_mapper.h"

namespace ite {

// Controls that only read: the ones a view that must leave its device as
// it is may pass on.
bool IsReadingControl(size_t code);

// Input of RWIOCTL_SET_BADBLOCKS: a header and `count` runs of 12 bytes
// (first sector as 8 bytes, then the sector count as 4 bytes).
struct BadBlocksHeader {
    uint32_t operation;  // 0 adds the runs; anything else adds nothing
    uint32_t count;
};
inline constexpr size_t kBadBlockRunSize = 12;

class CProtectedRWBlock : public api::CRWBlockA, public api::CMemBased<CProtectedRWBlock> {
public:
    // Neither `device` nor `swap` is owned. With `blankBase` unsaved blocks
    // read as zeros and the device is never read.
    CProtectedRWBlock(api::IMemoryManager* mm, api::ILog* log, api::IDeviceRWBlock* device,
                      api::IDeviceRWBlock* swap, bool blankBase);
    virtual ~CProtectedRWBlock() = default;

    bool IsReadOnly() const override { return m_readOnly != 0; }
    uint64_t GetNumberOfBytes() const override { return m_sizeBytes; }
    // Nothing of the overlay may reach the device below, a trim included.
    Result DiscardRange(const uint64_t&, const uint64_t&) override { return api::kOk; }
    Result ReadBytes(const uint64_t& offset, void* buffer, size_t length, uint32_t flags) override;
    // Null data (or the zero flag) saves zeros.
    Result WriteBytes(const uint64_t& offset, const void* data, size_t length,
                      uint32_t flags) override;
    Result Flush(uint32_t) override { return api::kOk; }
    Result IoControl(size_t code, const void* in, size_t inLength, void* out, size_t outLength,
                     size_t* returned) override;
    Result Close() override { return Flush(0); }
    // Frees the overlay (when it was made by the factory); the device below
    // and the swap device stay their owners'.
    void Destroy() override;

    void SetReadOnly(bool readOnly) { m_readOnly = readOnly ? 1 : 0; }
    // The view's size in bytes, also past the device's end (a file system
    // is extended into it): bytes beyond the device read as zeros until
    // they are written.
    void SetSize(uint64_t bytes) { m_sizeBytes = bytes; }
    SaveBList* GetSavedList() { return &m_saved; }
    // Whether the saved-block list could be set up.
    bool IsValid() const { return m_saved.IsValid(); }
    // Set by the factory for objects it allocated.
    void SetOwnedByFactory() { m_heap = true; }

private:
    // Reads a block for merging a partial write; bytes past the device's
    // end read as zeros.
    Result ReadBlock(uint64_t block, uint8_t* buffer);
    bool HasBadBlocks(uint64_t first, uint64_t last) const;
    Result ReadAroundBadBlocks(uint64_t offset, uint8_t* buffer, size_t length, uint32_t flags);

    api::ILog* m_pLog;
    bool m_blankBase;
    bool m_heap = false;
    uint32_t m_readOnly = 0;
    uint32_t m_innerSectorSize;
    uint64_t m_sizeBytes;
    uint64_t m_innerBytes;
    uint32_t m_blockSize;
    SaveBListNew m_saved;
    // Sectors of the whole 64-bit range: a bad sector past 2^32 must not
    // hide the good sector of the same low bits.
    api::CRunMapperT<unsigned long long> m_badSectors;
};

}  // namespace ite
