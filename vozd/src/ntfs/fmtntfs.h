// The NTFS formatter, its parameter rules and the minimum volume size.
//
// The formatter lays the whole volume out in memory first (records,
// indexes, security store, bitmaps) and writes it in an order that keeps a
// cut format unmountable: both boot sectors are cleared first and written
// last, the backup before the primary.
#pragma once

#include <cstdint>
#include <vector>

#include "core/api/log.h"
#include "core/api/memory.h"
#include "core/api/message.h"
#include "core/api/result.h"
#include "core/api/rwblock.h"
#include "core/api/string.h"
#include "core/api/time.h"
#include "vozd/src/fs_options.h"
#include "vozd/src/fs_records.h"
#include "vozd/src/ntfs/ntfs.h"

namespace VOZD {

using api::Result;

inline constexpr uint32_t kNtfsMaxLabel = 128;
inline constexpr uint32_t kNtfsAttrDefSize = 2560;
inline constexpr uint32_t kNtfsAttrDefOldSize = 36000;

// The $LogFile the formatter gives a device of `bytes` bytes.
uint64_t NtfsDefaultLogSize(uint64_t bytes);

// Size of $Boot for a cluster of 2^clusterBits bytes; with `buffer` (that
// many bytes) also its data: the boot sector, then zeros, and our note in
// the last 59 bytes.
uint32_t CreateBootData(uint8_t* buffer, const uint8_t* boot, uint32_t clusterBits);
// Puts our boot code (it says the volume is not bootable and halts) at
// offset 84 of a boot sector.
void CreateBootCode(uint8_t* boot);
// Size of the attribute definitions; with `buffer` also the table.
uint32_t CreateAttrDefData(uint8_t* buffer, bool ntfs3);

// The formatter. Create sets the geometry and the boot sector, PreFormat
// builds every record in memory, PostFormat writes the volume.
class CNtfsFormat {
public:
    CNtfsFormat(api::IBaseMemoryManager* mm, api::ITime* time, api::IMessage* sink,
                api::IBaseLog* log);

    Result Create(api::IDeviceRWBlock* device, uint16_t sectorSize, uint32_t clusterSize,
                  const OptFormat* options);
    Result PreFormat(uint32_t records, const uint16_t* label, uint32_t labelLength,
                     const OptFormat* options, const t_BadBlock* badBlocks);
    Result PostFormat(api::IMessage* sink);
    void FillCommonInfo();
    // Copies the prepared boot sector over `boot`; true when it differed.
    bool PostUpdateBoot(uint8_t* boot) const;

    // Geometry (after Create).
    uint64_t m_DeviceBytes = 0;
    uint32_t m_SectorSize = 0;
    uint32_t m_ClusterSize = 0;
    uint32_t m_ClusterBits = 0;
    uint32_t m_RecordSize = 0;
    uint32_t m_IndexSize = 0;
    uint32_t m_TotalClusters = 0;
    uint32_t m_MftRecords = 0;
    uint32_t m_MftLcn = 0;
    uint32_t m_MftMirrLcn = 0;
    uint64_t m_LogSize = 0;
    uint32_t m_UpcaseLevel = 3;
    uint32_t m_BootLevel = 6;
    uint64_t m_Serial = 0;
    uint8_t m_Boot[512] = {};
    uint32_t m_ObjectId[4] = {};

    // In-memory volume (after PreFormat).
    struct Run {
        int64_t lcn;  // -1: a hole
        uint32_t length;
    };
    std::vector<uint8_t> m_Bitmap;     // one bit per cluster
    std::vector<uint8_t> m_MftBitmap;  // one bit per record
    std::vector<uint8_t> m_Mft;        // all records, before the update sequence
    struct Content {                   // a stream to write at PostFormat
        std::vector<Run> runs;
        std::vector<uint8_t> data;
        uint8_t fill = 0;    // beyond data
        uint64_t bytes = 0;  // of the runs to write
    };
    std::vector<Content> m_Contents;
    std::vector<Run> m_BitmapRuns;
    std::vector<uint16_t> m_Upcase;  // 65536 entries

    // One MFT record image being built (defined with the formatter).
    struct Rec;
    // The creators fill `record` with their system file during PreFormat;
    // the three in $Extend add their indexes only with `indexes`.
    Result CreateMftFile(uint32_t records, uint32_t bitmapBytes, Rec& record);
    Result CreateMftMirrFile(uint32_t records, Rec& record);
    Result CreateLogFile(uint64_t size, Rec& record);
    Result CreateVolumeFile(const uint16_t* label, uint32_t length, Rec& record);
    Result CreateAttrDefFile(uint32_t size, Rec& record);
    Result CreateBitmapFile(uint64_t size, Rec& record);
    Result CreateBootFile(uint32_t size, Rec& record);
    Result CreateBadClusFile(const t_BadBlock* badBlocks, Rec& record);
    Result CreateSecureFile(Rec& record);
    Result CreateUpcaseFile(Rec& record);
    Result CreateExtendFile(Rec& record);
    Result CreateQuotaFile5(Rec& record, bool indexes);
    Result CreateObjIdFile(Rec& record, bool indexes);
    Result CreateReparseFile(Rec& record, bool indexes);
    Result CreateRmMetadata(Rec& record);
    Result CreateRepaire(Rec& record);
    Result CreateTxfLog(Rec& record);
    Result CreateTxf(Rec& record);
    Result CreateTops(Rec& record);
    Result CreateTxfLogBlf(Rec& record);
    Result CreateTxfLogContainer(uint32_t which, Rec& record);
    Result CreateRootFile(bool compressed, Rec& record);

    // One system record of a mounted volume rebuilt by a creator (the
    // check's repairs): the volume's geometry and the runs the caller took
    // for the record's stream stand in for the layout of a format; indexes
    // start empty and small. The image is the record before its update
    // sequence is applied. Records 0 ($MFT) and 6 ($Bitmap) are never made
    // anew: their contents are the volume's.
    struct Rebuild {
        uint32_t clusterSize = 0;
        uint32_t recordSize = 0;
        uint32_t indexSize = 0;
        uint32_t totalClusters = 0;
        uint32_t upcaseLevel = 3;
        bool level6 = false;
        int64_t now = 0;
        uint32_t objectId[4] = {};
        std::vector<Run> runs;  // of the record's stream
        uint64_t bytes = 0;     // the stream's size
        const uint16_t* label = nullptr;
        uint32_t labelLength = 0;
    };
    Result RebuildRecord(uint32_t number, const Rebuild& spec, std::vector<uint8_t>* image);

private:
    struct Layout;
    Layout* m_layout = nullptr;
    Result Allocate(uint64_t bytes, std::vector<Run>* runs);
    void AlignHint(uint32_t multiple);
    bool RangeFree(uint32_t first, uint32_t count) const;
    void Mark(uint32_t first, uint32_t count);
    // Writes `data` then `fill` over the first `total` bytes of the runs;
    // with a progress piece, in pieces of that size, each a step.
    Result WriteRuns(const std::vector<Run>& runs, const uint8_t* data, uint64_t length,
                     uint8_t fill, uint64_t total, uint32_t progressPiece = 0);
    Result Write(uint64_t offset, const void* data, size_t length);
    Result Fail(Result code, int line);

    api::IBaseMemoryManager* m_memory;
    api::ITime* m_time;
    api::IMessage* m_sink;
    api::IBaseLog* m_log;
    api::IDeviceRWBlock* m_device = nullptr;
    uint32_t m_hint = 0;
    int64_t m_now = 0;
};

}  // namespace VOZD
