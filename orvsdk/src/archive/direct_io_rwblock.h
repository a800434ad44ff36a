// The base of sector devices that move only whole sectors from suitably
// aligned memory (the physical disk, the archive seen as a device). It
// offers the byte-addressed block-device calls over the subclass's sector
// calls, staging an unaligned request in whole-sector buffers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/api/rwblock.h"

// One staging buffer of whole sectors.
struct CPrefetch {
    uint64_t start;     // byte offset on the device, sector-aligned
    uint64_t size;      // bytes held, whole sectors
    uint64_t useCount;  // requests it served
    uint8_t keep;       // never evicted
    uint8_t* data;
    uint8_t bufferIsArray;
    CPrefetch* prev;
    CPrefetch* next;
};

class DirectIORWBlock : public api::IDeviceRWBlock {
public:
    DirectIORWBlock() = default;
    DirectIORWBlock(const DirectIORWBlock&) = delete;
    DirectIORWBlock& operator=(const DirectIORWBlock&) = delete;

    bool IsReadOnly() const override { return m_readOnly != 0; }
    uint32_t GetSectorSize() const override { return m_sectorSize; }
    api::Result DiscardRange(const uint64_t& offset, const uint64_t& length) override;
    // Flags: kRwVerify checks the covering sectors, kRwPrefetch does
    // nothing; every other bit goes to the sector calls unchanged.
    api::Result ReadBytes(const uint64_t& offset, void* buffer, size_t length,
                          uint32_t flags) override;
    // kRwZero writes zeros and does not read the buffer.
    api::Result WriteBytes(const uint64_t& offset, const void* buffer, size_t length,
                           uint32_t flags) override;

    // State 1: not yet initialised; state 2: initialised. 0xA0001001 when
    // the device is not in that state, 0 for any other state.
    virtual api::Result CheckInvariant(api::_INSTANCE_STATE state);

    // Once, with a power of two from 1 to 32 MiB; 0xA0001001 otherwise.
    api::Result InitDirectIORWBlock(uint32_t sectorSize, bool readOnly);

    uint32_t GetSectorShift() const { return m_shift; }
    uint32_t GetPrefetchCount() const { return m_count; }

protected:
    virtual ~DirectIORWBlock();

    // Whole sectors; offsets, counts and memory follow MinReadWriteSize.
    virtual api::Result ReadBlocks(const uint64_t& sector, void* memory, uint64_t count,
                                   uint32_t flags) = 0;
    virtual api::Result WriteBlocks(const uint64_t& sector, const void* memory, uint64_t count,
                                    uint32_t flags) = 0;
    virtual api::Result VerifyBlocks(uint64_t sector, uint64_t count) = 0;
    // Alignment in bytes the sector calls need of offsets and lengths.
    virtual uint32_t MinReadWriteSize() = 0;

    // The sectors that cover a byte range; 0xA0001001 for a zero length.
    api::Result GetContainingBlock(uint64_t offset, uint64_t length, uint64_t* first,
                                   uint64_t* count) const;
    // Stages the covering sectors of a range unless an entry holds it.
    api::Result Prefetch(uint64_t offset, uint64_t length, bool keep, uint32_t flags);
    // From the first entry that holds the range whole.
    api::Result PrefetchRead(uint64_t offset, void* memory, uint64_t length);
    // Into every entry the range overlaps; *holder gets one that holds it
    // whole (or null).
    void PrefetchUpdate(uint64_t offset, const void* data, uint64_t length, CPrefetch** holder);
    // PrefetchUpdate, then the entry that holds the range is written whole.
    api::Result PrefetchWrite(uint64_t offset, const void* data, uint64_t length, uint32_t flags);
    // Frees every entry that overlaps the range.
    void PrefetchClose(uint64_t offset, uint64_t length);

    uint32_t m_sectorSize = 0;
    uint32_t m_shift = 0;
    uint32_t m_readOnly = 0;

private:
    bool Aligned(uint64_t offset, uint64_t length, const void* memory);
    api::Result WriteZeros(uint64_t offset, uint64_t length, uint32_t flags);
    void Unlink(CPrefetch* entry);
    static void Free(CPrefetch* entry);

    CPrefetch* m_first = nullptr;
    CPrefetch* m_last = nullptr;
    uint32_t m_count = 0;
};

// Entries without the keep flag that may exist at once.
inline constexpr uint32_t kMaxUnkeptPrefetch = 11;
