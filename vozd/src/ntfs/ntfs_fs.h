// The NTFS volume object: what the attribute, file-record and attribute-list
// layers use of it. The mount, the record I/O and the allocation fill it in.
#pragma once

#include <cstdint>

#include "core/api/log.h"
#include "core/api/memory.h"
#include "core/api/result.h"
#include "vozd/src/containers.h"
#include "vozd/src/fs_object.h"

namespace VOZD {

class CAttribute;
class CFileMFTRecord;

enum RW_CMD : uint32_t {
    RW_READ = 0,
    RW_WRITE = 1,
};

// Volume state bits.
inline constexpr uint32_t kNtfsMounted = 0x1;
inline constexpr uint32_t kNtfsBitmapWritable = 0x400;  // cluster bitmap loaded for writing
inline constexpr uint32_t kNtfsWritesSuppressed = 0x800;
inline constexpr uint32_t kNtfsMirrorStale = 0x1000;
inline constexpr uint32_t kNtfsReadOnly = 0x200000;
inline constexpr uint32_t kNtfsDirtyOnDisk = 0x400000;
inline constexpr uint32_t kNtfsDirty = 0x800000;
inline constexpr uint32_t kNtfsLogNotReplayed = 0x4000000;

// One-entry cache of a decompressed compression frame, keyed by the file.
struct COMPESSED_FRAME {
    uint32_t record;
    uint16_t zero;  // high part of the record number, always 0
    uint16_t sequence;
    int64_t frame;     // cached frame index, -1 for none
    uint8_t* raw;      // one frame as it lies on disk
    uint8_t* data;     // one frame decompressed
    uint32_t rawSize;  // bytes allocated for each buffer
    uint32_t dataSize;
    uint32_t allocated;  // clusters allocated to the cached frame
    uint8_t compressed;  // the cached frame was compressed
};

class CFileSystemNtfs : public CFileSystem {
public:
    // Raw volume bytes (a null buffer on a write writes zeros).
    virtual Result ReadWriteBytes(uint64_t offset, uint64_t length, void* buffer, RW_CMD cmd) = 0;
    // One MFT record of m_RecordSize bytes, update sequence removed on read.
    virtual Result ReadWriteRecord(uint32_t number, void* buffer, RW_CMD cmd, bool* damaged) = 0;

    // The cached file record with one more reference, or a new unloaded one;
    // null when memory runs out.
    CFileMFTRecord* CreateFileMFTRecord(uint32_t number);
    // The record under `number` in the tree; otherwise links `node` (when
    // given) and returns null.
    static CFileMFTRecord* InsertMFTRecord(rb_node** root, uint32_t number, rb_node* node);

    // Records that the volume needs checking. Only the in-memory state is
    // set here; the flag of $Volume is written by the volume-state layer.
    void MarkVolumeDirty();

    // LZNT1 glue with the volume's work space and frame cache.
    Result NTFSCompress(const uint8_t* src, uint32_t srcLength, uint8_t* dst, uint32_t dstLength,
                        uint32_t* outLength);
    Result NTFSDecompress(uint8_t* dst, uint32_t dstLength, const uint8_t* src, uint32_t srcLength,
                          uint32_t* outLength);
    bool GetCompressedCache(const CFileMFTRecord* file, int64_t frame, uint8_t* compressed,
                            uint32_t* allocated, COMPESSED_FRAME** cache);
    // Frees the glue's buffers (teardown).
    void FreeCompression();

    api::IBaseMemoryManager* Memory() const { return GetMemMgr(); }

    uint64_t m_VolumeBytes = 0;
    uint32_t m_RecordSize = 0;
    uint32_t m_SectorSize = 0;
    uint32_t m_ClusterSize = 0;
    uint8_t m_ClusterBits = 0;
    uint8_t m_RecordBits = 0;
    uint32_t m_MftLcn = 0;
    uint32_t m_TotalClusters = 0;
    uint32_t m_UsedRecords = 0;
    uint32_t m_State = 0;
    rb_node* m_Records = nullptr;
    int32_t m_RecordKeep = 0;
    CFileMFTRecord* m_MftRecord = nullptr;
    CAttribute* m_BadData = nullptr;  // $BadClus:$Bad, when loaded
    uint32_t m_BadClusters = 0;
    uint16_t m_NtfsVersion = 0x0300;
    uint32_t m_ObjIdRecord = 0;
    uint32_t m_QuotaRecord = 0;
    uint32_t m_ReparseRecord = 0;
    COMPESSED_FRAME m_FrameCache{0, 0, 0, -1, nullptr, nullptr, 0, 0, 0, 0};
    void* m_LzntWorkspace = nullptr;
    uint64_t m_LzntLevel = 0;
    // Cluster bitmap; while absent, run loading cannot check clusters
    // against it (see CAttribute::UnPackAndCheckRuns).
    CWndBitmap* m_ClusterBitmap = nullptr;
    const uint16_t* m_Upcase = nullptr;  // compact up-case table, or null
    uint8_t* m_PairBuffer = nullptr;

protected:
    using CFileSystem::CFileSystem;
    ~CFileSystemNtfs() override;
};

// Reports `code` with the source position through the volume's log and
// returns it.
#define NTFS_FAIL(log, code)                                   \
    ([&](api::IBaseLog* l_, Result c_) {                       \
        if (l_ != nullptr)                                     \
            l_->Error(static_cast<int32_t>(c_), __FILE__, __LINE__); \
        return c_;                                             \
    }((log), (code)))

}  // namespace VOZD
