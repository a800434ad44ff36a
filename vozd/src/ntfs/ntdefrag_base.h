// What both NTFS defragmenters share: the mount for the run, the analysis
// pass over the whole MFT with its refusals, the fragmentation report and
// the refusal of a volume that must not be written.
#pragma once

#include <cstdint>
#include <vector>

#include "core/api/message.h"
#include "core/api/result.h"
#include "core/api/rwblock.h"
#include "vozd/src/defrag_report.h"
#include "vozd/src/fs_options.h"
#include "vozd/src/ntfs/ntfs_fs.h"

namespace VOZD {

using api::Result;

// pagefile.sys, hiberfil.sys and swapfile.sys, in that order.
inline constexpr uint32_t kDefragSpecialFiles = 3;
inline constexpr uint32_t kDefragKeyDirectory = 0x80000000;
// Report entries kept without a request record.
inline constexpr uint32_t kDefragDefaultListLimit = 50;

// The ordering key of a file: seconds since 2000-01-01 of its last access
// (100 ns units since 1601), capped at 0x7FFFFFFF, and the directory bit.
uint32_t NtfsDefragKey(uint64_t lastAccess, bool directory);

// Whether the first bytes of hiberfil.sys hold a live hibernation or
// fast-startup image.
bool IsLiveHibernationHead(const uint8_t head[4]);

struct NtfsDefragSpecial {
    uint32_t record = 0;  // 0: not found
    uint32_t clusters = 0;
    uint32_t firstCluster = 0;
};

// One run of a measured attribute, as the pass hands it to the engine.
struct NtfsDefragRun {
    uint32_t record;      // the base record
    uint32_t type;        // attribute type
    bool unnamedData;     // the unnamed $DATA
    uint32_t vcn;         // within the attribute
    uint32_t lcn;         // never a hole
    uint32_t length;      // clusters
    uint32_t fileOffset;  // clusters of the file before this run
    int32_t special;      // index of the special file whose data this is, or -1
    uint16_t attrFlags;   // the attribute's flags (compressed, sparse...)
};

// A device seen read-only: the analysis mount cannot write, so a refusal
// leaves the volume as it was (the driver's mount mends what it finds
// when it may write).
class CReadOnlyView final : public api::IDeviceRWBlock {
public:
    api::IDeviceRWBlock* target = nullptr;
    bool IsReadOnly() const override { return true; }
    uint32_t GetSectorSize() const override { return target->GetSectorSize(); }
    uint64_t GetNumberOfBytes() const override { return target->GetNumberOfBytes(); }
    Result DiscardRange(const uint64_t&, const uint64_t&) override;
    Result ReadBytes(const uint64_t& offset, void* buffer, size_t length, uint32_t flags) override {
        return target->ReadBytes(offset, buffer, length, flags);
    }
    Result WriteBytes(const uint64_t&, const void*, size_t, uint32_t) override;
    Result Flush(uint32_t) override { return 0; }
    // No control goes through: a copy inside the device would be a write.
    Result IoControl(size_t, const void*, size_t, void*, size_t, size_t*) override;
    Result Close() override { return 0; }
    void Destroy() override {}
};

class CNtfsDefragBase : public CFileSystemNtfs {
public:
    CNtfsDefragBase(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm, api::ITime* time);
    ~CNtfsDefragBase() override;

    // Mounts the device read-only for the analysis and tells about bad
    // clusters (with a request the user is asked whether to go on).
    Result MountForDefrag(api::IDeviceRWBlock* device, api::IMessage* sink,
                          const VOZD_FS_DEFRAG* request);
    // Before the first write: RefuseUnsafeVolume, then the volume is
    // mounted again on the device itself, writable.
    Result AllowWrites();
    bool WritesAllowed() const { return !m_onView; }
    // The pass over every record: refuses an inconsistent volume, collects
    // the file items, the special files and the report. Reads only.
    Result Analyze(bool final, uint32_t seconds);
    // Called before the first write: a volume marked dirty, a live
    // hibernation image in hiberfil.sys (the engines empty that file), an
    // unreplayed log or a read-only mount is refused with a message.
    Result RefuseUnsafeVolume();
    // Copies the header and the packed list to the caller's buffer (nothing
    // for a buffer under the header's size).
    void DeliverReport(VOZD_DEFRAG_REPORT* report, uint32_t reportSize, uint32_t* returned);

    const VOZD_DEFRAG_REPORT& ReportHeader() const { return m_reportHeader; }
    const VOZD_FILE_FRAGMENTS2* ReportList() const { return m_reportList; }
    uint32_t ReportCount() const { return m_reportCount; }
    const NtfsDefragSpecial& Special(uint32_t i) const { return m_special[i]; }
    uint32_t SafebootCount() const { return m_safebootCount; }
    uint64_t SpecialTotal() const { return m_specialTotal; }
    // The special files are disposable (the request's flag, or no request).
    bool SpecialFilesDisposable() const;

protected:
    // Hooks of the pass; each failure stops it.
    virtual Result OnAnalyzeBegin(bool final);
    // A run that passed the cross-link check and is marked in the work
    // bitmap.
    virtual Result OnAnalyzeRun(const NtfsDefragRun& run);
    // A file with clusters, in the first pass.
    virtual Result OnFileItem(uint32_t record, uint32_t clusters, uint32_t key);

    bool WorkClusterUsed(uint32_t first, uint32_t count) const;
    void MarkWorkClusters(uint32_t first, uint32_t count);
    void FreeWorkBitmaps();

    api::IMessage* m_sink = nullptr;
    const VOZD_FS_DEFRAG* m_defragRequest = nullptr;
    VOZD_DEFRAG_REPORT m_reportHeader{};
    VOZD_FILE_FRAGMENTS2* m_reportList = nullptr;
    uint32_t m_reportCount = 0;
    NtfsDefragSpecial m_special[kDefragSpecialFiles];
    uint64_t m_specialTotal = 0;
    uint32_t m_safebootCount = 0;
    // $Boot's clusters: the first position a layout may use.
    uint32_t m_bootClusters = 0;
    // The second engine refuses file runs in bad clusters.
    bool m_refuseBadRuns = false;
    api::IDeviceRWBlock* m_defragDevice = nullptr;
    CReadOnlyView m_view;
    bool m_onView = false;
    // One bit per cluster and per record, as the pass finds them used.
    std::vector<uint8_t> m_workClusters;
    std::vector<uint8_t> m_workRecords;
    // The packed report of the last pass (header included).
    std::vector<uint8_t> m_packedReport;

private:
    Result AnalyzeRecord(uint32_t number, bool final);
    Result CompareWithVolume();
    void FillHeader(bool final, uint32_t seconds);
    bool HiberfilLive();
};

}  // namespace VOZD
