// The exFAT formatter's object: computes a layout, places the allocation
// bitmap, the up-case table and the root in the heap, then writes the FAT,
// those clusters, the bitmap and last the two boot regions, so that an
// interrupted format never leaves a boot sector over a half-made volume.
#pragma once

#include <cstdint>

#include "core/api/message.h"
#include "vozd/src/exfat/exfat.h"
#include "vozd/src/exfat/exfat_format.h"
#include "vozd/src/exfat/exfat_fs.h"

namespace VOZD {

// What the formatter reads from OptFormat: `serial` with `serialLength`
// (0 or 4), the partition start in sectors in `hiddenSectors`, the heap
// alignment in bytes in the four bytes from `media`, and in `optionA` byte
// 0 two FATs, byte 1 the "BHFAT" name on the main boot sector, byte 2 the
// alignment also written as the flash erase block.
struct ExFatFormatOptions {
    bool given = false;
    uint32_t serialLength = 0;
    uint32_t serial = 0;
    uint64_t partitionStart = 0;
    uint32_t alignmentValue = 0;  // as given
    uint32_t alignment = 0x400000;
    bool texFat = false;
    bool backupHaven = false;
    bool forceEraseBlock = false;
};
ExFatFormatOptions ReadExFatFormatOptions(const OptFormat* options);
// 1 MiB times the largest power of two not above (value >> 20) & 0xFFF.
uint32_t ExFatAlignment(uint32_t value);

// The volume object set up from computed parameters instead of a boot
// sector: its block sizes, FAT cache and cluster transfers lay the FAT
// chains, the up-case table and the root down. Made by FormatExFat and
// ended with Destroy.
class CExFatFormat final : public CFileSystemExFat {
public:
    static CExFatFormat* New(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm,
                             api::ITime* time);

    // Parameters and layout; reads sector 9 only.
    Result Create(api::IDeviceRWBlock* device, uint16_t sectorSize, uint32_t clusterSize,
                  const OptFormat* options, api::IMessage* sink);
    // Places the bitmap, the up-case table and the root, and fills the root
    // entries; writes nothing.
    Result PreFormat(const uint16_t* label, uint32_t labelLength, const t_BadBlock* badBlocks);
    // Writes the volume and reports it to the sink.
    Result PostFormat(api::IMessage* sink);
    // first -> first + 1 -> ... -> first + count - 1 -> end of chain.
    Result MarkContinuesChain(uint32_t first, uint32_t count);

    // ---- the formatter's own layout, beyond the volume's members ----
    bool m_eraseBlockForced = false;
    uint32_t m_bitmapCluster[2] = {};
    uint64_t m_bitmapBytes = 0;
    uint32_t m_bitmapClusters = 0;
    uint32_t m_upcaseCluster = 0;
    uint32_t m_upcaseClusters = 0;

private:
    CExFatFormat(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm, api::ITime* time);
    ~CExFatFormat() override;

    struct Run {
        uint32_t first;
        uint32_t count;
    };
    // The used runs of the heap (bad ranges and placed structures), sorted.
    Result MarkUsed(uint32_t first, uint32_t count);
    Result Allocate(uint32_t count, uint32_t* first);
    uint64_t UsedClusters() const;
    Result WriteFat(api::IMessage* sink, uint64_t* done);
    static bool Broken(api::IMessage* sink, uint64_t position);
    Result CopyFat(api::IMessage* sink, uint64_t* progress);
    Result WriteBitmap(api::IMessage* sink);
    Result WriteBootRegions();
    void Report(api::IMessage* sink, uint64_t freeClusters);

    ExFatFormatOptions m_options;
    uint8_t* m_work = nullptr;  // the working buffer, a whole number of clusters
    uint32_t m_workSize = 0;
    uint8_t* m_rootEntries = nullptr;  // one cluster
    uint32_t m_rootEntryCount = 0;
    Run* m_used = nullptr;
    uint32_t m_usedCount = 0;
    uint32_t m_usedMax = 0;
};

}  // namespace VOZD
