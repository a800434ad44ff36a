// The disk or partition image kept in a sector archive, seen as a read-only
// block device: the file-system drivers mount an archived volume through
// it, and engine code reads any sector of the archived object without a
// restore. Reads go through the container's direct access and a 2 MiB
// cache block.
#pragma once

#include <cstddef>
#include <cstdint>

#include "archive/direct_io_rwblock.h"

class CHDArchive;
class CNewArchive;

// 1 while a block device reaches an archive through direct access, so that
// the archive's own callbacks can tell those reads from a sequential pass.
extern uint8_t g_sbIsDirectAccess;

class CArcRWBlock : public DirectIORWBlock {
public:
    // Bytes of the read cache.
    static constexpr uint32_t kCacheBytes = 0x200000;
    static constexpr uint64_t kNoBlock = ~uint64_t{0};

    CArcRWBlock() = default;

    // Over an archive object of the disk model (kind 13): opens it for
    // reading, takes its sector size and object size and sets up direct
    // access (on the base first for an increment). 0, 0x10060 for another
    // object, 0x10025 for an archive of the old format, 0x10023 when no
    // library handle is open, or the archive's error. After Close it only
    // opens the archive again.
    uint32_t InitArcRWBlock(CNewArchive* archive);
    // Over a container archive the caller opened and keeps: `sectors`
    // sectors of the archive's sector size; direct access is set up here
    // (base first) unless it is ready. The handle is never closed by the
    // block. 0, 0x10060 for a null handle, a zero size or a sector size
    // the block cannot take, or the container's error.
    uint32_t InitArcRWBlock(CHDArchive* opened, uint64_t sectors);

    uint64_t GetNumberOfBytes() const override;
    // A block whose first initialisation failed tries it again first.
    api::Result ReadBytes(const uint64_t& offset, void* buffer, size_t length,
                          uint32_t flags) override;
    api::Result Flush(uint32_t) override { return 0; }
    // 0xA0001024 for every code.
    api::Result IoControl(size_t code, const void* in, size_t inLength, void* out, size_t outLength,
                          size_t* returned) override;
    // Closes the archive object (when the block has one) and answers its
    // result; the cache stays, a later read opens the archive again.
    api::Result Close() override;
    void Destroy() override;

    // The open library handle. When there is none and `status` is given,
    // the block is initialised again; *status gets its error, or 0x10022
    // when there is still no handle.
    CHDArchive* GetArchiveHandle(uint32_t* status);
    // Direct-access maps built by the container in memory only: nothing is
    // loaded from or saved to a map file (a reader that must write nothing,
    // beside the archive or in the map library). Set before initialising.
    void SetMapsInMemoryOnly(bool on) { m_mapsInMemory = on; }
    CNewArchive* GetArchive() const { return m_pArchive; }
    uint64_t GetSizeInSectors() const { return m_sizeSectors; }
    uint32_t GetSectorsPerCacheBlock() const { return m_sectorsPerBlock; }
    // The first sector of the cached block, kNoBlock when none.
    uint64_t GetCachedBlock() const { return m_cachedBlock; }
    // Cache blocks read from the archive so far.
    uint64_t GetCacheFills() const { return m_cacheFills; }

protected:
    // Closes the archive as Close does and frees the cache.
    ~CArcRWBlock() override;

    // Sectors past the archived object's end are refused (0xA0001001).
    api::Result ReadBlocks(const uint64_t& sector, void* memory, uint64_t count,
                           uint32_t flags) override;
    // Writes through direct access, dropping a cached block it overlaps.
    // Never reached through WriteBytes: the block is read-only.
    api::Result WriteBlocks(const uint64_t& sector, const void* memory, uint64_t count,
                            uint32_t flags) override;
    api::Result VerifyBlocks(uint64_t, uint64_t) override { return 0; }
    uint32_t MinReadWriteSize() override { return GetSectorSize(); }
    // Loads the cache block that starts at `block` unless it is cached.
    virtual uint32_t ReadCache(CHDArchive* handle, uint64_t block);

private:
    // Initialises again after Close (or a failed first initialisation).
    uint32_t Reinit();
    // The handle reads go to, initialising again when needed.
    uint32_t ReadyHandle(CHDArchive** handle);
    uint32_t TakeGeometry(uint32_t sectorSize, uint64_t sectors);
    uint32_t SetUpDirectAccess(CHDArchive* handle);

    CNewArchive* m_pArchive = nullptr;  // not owned
    CHDArchive* m_pOpened = nullptr;    // the caller's handle, not owned
    uint64_t m_sizeSectors = 0;
    uint8_t* m_pCache = nullptr;
    uint64_t m_cachedBlock = kNoBlock;
    uint32_t m_sectorsPerBlock = 0;
    uint32_t m_cacheBytes = 0;
    bool m_mapsInMemory = false;
    bool m_openHeld = false;  // one open of the archive object is this block's
    uint64_t m_cacheFills = 0;
};
