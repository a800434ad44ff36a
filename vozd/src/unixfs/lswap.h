// The Linux swap area driver. A swap area holds no files: the volume mounts
// as a null file system over the area's header page, reports its size,
// label and UUID, and grows, shrinks or marks bad pages by rewriting that
// header. Both header versions are read and written: version 0 ("SWAP-SPACE",
// a page bitmap) and version 1 ("SWAPSPACE2", a record with a bad-page list).
// Beside the driver stand the free functions of the per-type dispatchers.
#pragma once

#include <cstdint>

#include "core/api/message.h"
#include "vozd/src/dummy_fs.h"
#include "vozd/src/fs_ioctl.h"
#include "vozd/src/fs_options.h"

namespace VOZD {

// The type bit of the Linux swap area.
inline constexpr uint64_t kLSwapTypeBit = 0x80;
inline constexpr uint32_t kLSwapPageSize = 4096;
// The smallest area accepted as sound, and the smallest a shrink goes to.
inline constexpr uint32_t kLSwapMinPages = 16;
inline constexpr uint32_t kLSwapMaxPagesV0 = 8 * kLSwapPageSize - 80;          // 32688
inline constexpr uint32_t kLSwapMaxPagesV1 = 0x7FFFFFFF / kLSwapPageSize - 1;  // 524286
// Entries of the version-1 bad-page list that fit in the header page.
inline constexpr uint32_t kLSwapMaxBadPages = (kLSwapPageSize - 1546) / 4;  // 637

// Layout of the version-1 header page.
inline constexpr uint32_t kLSwapBootArea = 1024;
inline constexpr uint32_t kLSwapVersionOffset = 1024;
inline constexpr uint32_t kLSwapLastPageOffset = 1028;
inline constexpr uint32_t kLSwapBadCountOffset = 1032;
inline constexpr uint32_t kLSwapUuidOffset = 1036;
inline constexpr uint32_t kLSwapLabelOffset = 1052;
inline constexpr uint32_t kLSwapBadListOffset = 1536;
inline constexpr uint32_t kLSwapUuidSize = 16;
inline constexpr uint32_t kLSwapLabelSize = 16;
inline constexpr uint32_t kLSwapMagicSize = 10;

class CLSwapFileSystem final : public CDummyFileSystem {
public:
    // Null when memory runs out.
    static CLSwapFileSystem* Create(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm,
                                    api::ITime* time, api::IBaseLog* log);

    void Destroy() override;
    Result Init(api::IDeviceRWBlock** devices, uint32_t count, uint64_t flags,
                uint64_t* status) override;
    Result Flush(bool unused) override;
    Result GetVolumeInfo(uint64_t* freeClusters, uint64_t* totalClusters, uint32_t* bytesPerCluster,
                         void* serial, uint32_t serialSize, uint32_t* serialLength,
                         uint8_t labelKind, void* label, uint32_t labelSize, VolumeState* state,
                         uint32_t* bytesPerSector) override;
    Result IoControl(uint64_t code, const void* in, size_t inLength, void* out, size_t outLength,
                     size_t* returned) override;
    // "lswap" (version 0), "lswap2" (version 1), "----" before a mount.
    const char* GetFsName() const override;

    // The behaviour of control codes 21, 29, 30, 33 and 34.
    Result VolumeInfo(VOZD_VOLUME_INFO* info);
    Result QueryExtendVolume(VOZD_EXTEND_INFO* info);
    Result ExtendVolume(const VOZD_FS_EXTEND* request);
    Result QueryShrinkVolume(uint64_t options, VOZD_SHRINK_INFO* info);
    // A null request shrinks to the smallest area without a message.
    Result ShrinkVolume(const VOZD_FS_SHRINK* request);
    // Rewrites the header for a new page count and writes it at once.
    Result ResizeVolume(api::IMessage* sink, uint32_t newCount);

    // -1 before a successful mount, else the header version.
    int32_t GetVersion() const { return m_version; }
    uint32_t GetPageSize() const { return m_pageSize; }
    uint32_t GetPageCount() const { return m_pageCount; }
    uint32_t GetBadCount() const { return m_badCount; }
    bool IsDirty() const { return m_dirty != 0; }
    // The mounted header page, null before the first Init.
    const uint8_t* GetHeader() const { return m_pHeader; }

private:
    CLSwapFileSystem(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm, api::ITime* time,
                     api::IBaseLog* log);
    ~CLSwapFileSystem() override;

    bool Mounted() const { return m_version >= 0 && m_pHeader != nullptr; }
    uint32_t MaxPages() const { return m_version == 0 ? kLSwapMaxPagesV0 : kLSwapMaxPagesV1; }
    // The largest page count the device can hold, at most `limit`.
    uint32_t DevicePages(uint32_t limit) const;
    // Writes `header` at offset 0; only when that succeeded it becomes the
    // mounted header (marked dirty) and the mounted counts follow it.
    Result CommitHeader(uint8_t* header);
    void ReadCounts();
    Result Err(Result code, int line) const;

    Result OnGetVolumeBitmap(const void* in, void* out, size_t outLength, size_t* returned);
    Result OnGetBadBlocks(void* out, size_t outLength, size_t* returned);
    Result OnSetBadBlocks(const void* in, size_t inLength);

    int32_t m_version = -1;
    uint32_t m_pageSize = kLSwapPageSize;
    uint32_t m_pageCount = 0;
    uint32_t m_badCount = 0;
    uint8_t* m_pHeader = nullptr;
    uint8_t m_dirty = 0;
};

// A new unmounted volume, or null when memory runs out.
CFileSystem* CreateLSwapFs(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm,
                           api::ITime* time, api::IBaseLog* log);

// Recognises a swap header page: 0 and the version, page count and bad-page
// count as stored, or kErrNotRecognised. The outputs may be null.
Result ParseLSwap(api::IBaseMemoryManager* mm, api::IBaseLog* log, const void* header,
                  uint32_t pageSize, int32_t* version, uint32_t* pageCount, uint32_t* badCount);

// True when a volume of that size can be formatted as a swap area.
bool GetLSwapFormatParameters(uint64_t sectors, uint16_t sectorSize, const OptFormat* options,
                              api::IMessage* sink, t_FormatParams* params);

// Formats the device as a swap area: version 0 when the options' version
// selector is kSwapVersion0, version 1 otherwise.
Result FormatLSwapfs(api::IBaseMemoryManager* mm, api::IDeviceRWBlock* device,
                     api::IBaseStringManager* sm, api::ITime* time, api::IMessage* sink,
                     api::IBaseLog* log, uint16_t sectorSize, uint32_t pageSize, uint8_t labelKind,
                     const void* label, uint32_t labelLength, const t_BadBlock* badBlocks,
                     const OptFormat* options);

// Checks the header of a swap area; kErrNotRecognised when the device holds
// none. The summary's status tells what was found.
Result CheckLSwap(api::IBaseMemoryManager* mm, api::IDeviceRWBlock* device,
                  api::IBaseStringManager* sm, api::ITime* time, api::IMessage* sink,
                  api::IBaseLog* log, const OptCheck* options, CHKDSK_INFO* info);

}  // namespace VOZD
