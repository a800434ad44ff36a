// The check of a ReFS 3.x volume: a mount (read-only unless a repair is
// asked, when the mount's own log replay is the repair), a walk over every
// directory and file below the root reading their data, a read of every
// other table of the engine, and a comparison, both ways, of the clusters
// the volume owns (read, or a file's runs, or its fixed places) with the
// clusters the allocators hold.
#pragma once

#include <cstdint>

#include "core/api/message.h"
#include "vozd/src/fs_options.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs_check_walk.h"

namespace VOZD {

// Stray clusters of one kind the comparison keeps before it stops, and
// how many ranges it names one by one.
inline constexpr uint64_t kRefs3CheckMostRanges = 50;
inline constexpr uint64_t kRefs3CheckNamedRanges = 21;

class CCheckRefs3 : public CFileSystemRefs, private RefsCheckFileVisitor {
public:
    static CCheckRefs3* Make(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm,
                             api::ITime* time);
    void Destroy() override;

    // Mounts, reports the version, the serial number and the log, walks the
    // tree and compares the bitmap. 0 when the check ran (what it found is
    // the summary's status: kCheckErrorsLeft when anything was), else the
    // failure that kept it from running.
    Result DoCheck(api::IMessage* sink, api::IDeviceRWBlock* device, const OptCheck* options);
    // The clusters the check read against those the allocators hold, both
    // ways: *errors when a cluster read is free (the allocator may hand it
    // out again) or an allocated one was read by nothing (leaked); each
    // range, or a count, is named to the sink. An allocator table that
    // cannot be read is damage found, not a failure.
    Result CheckBitmap(bool* errors);

    const CHKDSK_INFO& Summary() const { return m_summary; }
    const OptCheck& Options() const { return m_options; }

protected:
    CCheckRefs3(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm, api::ITime* time);
    ~CCheckRefs3() override;

private:
    // Marks each file's allocated runs as owned: clusters allocated above
    // the valid data length are never read, yet belong to the file.
    Result OnFile(CFSObject* file) override;
    // Marks the stream's allocated runs (as far as its allocated size) as
    // owned; a run the stream cannot name is kErrInconsistent.
    Result MarkStreamRuns(CmsTrCtx* ctx, class CmsStream* stream);
    // The same for each named stream of the file that keeps its data in
    // runs (a resident one lives in its row): opened as a stream, which
    // reads its run table's pages too.
    Result MarkNamedStreams(class CFileReFsRecord* record);
    // One bit per cluster the allocators hold (used) and of the reserved
    // rows' clusters (skip), each map the volume's size.
    Result AllocatedMap(uint8_t* used, uint8_t* skip);
    // Reads every row of every table of the engine besides the directory
    // tree: both copies of each pair, the checkpoint's tables, the security
    // and trash tables, the upcase and log information pairs. A copy that
    // cannot be read is counted in *damaged and named.
    Result ReadEngineTables(uint32_t* damaged);
    // Reads every table the object table names whose root nothing has read
    // yet (a table a log replay made, which no directory names): what the
    // object table names is owned. One that cannot be read is counted in
    // *damaged and named.
    Result ReadObjectTableTables(uint32_t* damaged);
    // Reads every row of one table (nothing when null): false, counted in
    // *damaged, when it cannot be read; ScanNamed also names it.
    bool ScanCopy(CmsTable* table, uint32_t* damaged);
    // Opens each file of the system directory and reads its information.
    Result ReadSystemFiles(class CDirRefs* system);
    void ScanNamed(CmsTable* table, uint64_t id, uint32_t* damaged);
    // Marks clusters as read (bounded by the volume).
    void MarkRead(uint64_t first, uint64_t count);
    // Reads the places the mount may have taken only one copy of: every
    // superblock copy and checkpoint record, the verify block and the
    // volume's last clusters; marks the log area and the volume's head.
    Result ReadFixedPlaces(uint32_t* damaged);

    api::IMessage* m_sink = nullptr;
    OptCheck m_options = {};
    CHKDSK_INFO m_summary = {};
    uint8_t* m_readBitmap = nullptr;
    CRefsReadOnlyDevice* m_readOnlyDevice = nullptr;
};

}  // namespace VOZD
