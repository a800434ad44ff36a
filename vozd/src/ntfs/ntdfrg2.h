// The second (default) NTFS defragmenter: it plans a target for every
// fragment (the files packed in rank order), then moves pieces of files to
// their targets in three phases, parking what stands in the way. Every
// piece is a transaction of the driver journal, written out before the
// next starts, so a stop or a cut leaves a consistent volume.
#pragma once

#include <cstdint>
#include <vector>

#include "vozd/src/ntfs/ntdefrag_base.h"
#include "vozd/src/ntfs/ntfs.h"
#include "vozd/src/num_set.h"

namespace VOZD {

struct NtfsDfrgItem2 {
    uint32_t record;
    uint32_t clusters;
    uint32_t rank;
    uint32_t key;
};
static_assert(sizeof(NtfsDfrgItem2) == 16);

// The ordering of the files (request's kDefragOrder* options): $Boot first,
// then directories first or last, by size, by last access.
int CmpItemsEx(const NtfsDfrgItem2& a, const NtfsDfrgItem2& b, uint64_t options);
void SwpItemsEx(NtfsDfrgItem2& a, NtfsDfrgItem2& b);

// One fragment of the plan: where it lies, whose it is and where it goes.
struct NtfsDfrgPosition {
    uint32_t first;
    uint32_t length;
};
struct NtfsDfrgDetail {
    uint32_t owner;       // record number (its rank while planning)
    uint32_t fileOffset;  // clusters of the file before it
    uint32_t target;      // kNoTarget while unplanned
};

class CNtfsDfrg final : public CNtfsDefragBase {
public:
    static constexpr uint32_t kNoTarget = 0xFFFFFFFF;
    // The engine's flag word: a record write of a move is on, a volume
    // flush of a move is on, a parking that may come back short.
    static constexpr uint64_t kRecordWrite = 0x1;
    static constexpr uint64_t kVolumeFlush = 0x2;
    static constexpr uint64_t kPartialOk = 0x80000000;

    CNtfsDfrg(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm, api::ITime* time);
    ~CNtfsDfrg() override;

    Result Init(api::IDeviceRWBlock* device, api::IMessage* sink, const VOZD_FS_DEFRAG* request);
    Result DoDefrag();

    // The fragment list, kept sorted by first cluster while moving.
    Result ReserveRange(uint32_t count);
    Result InsertRange(uint32_t first, uint32_t fileOffset, uint32_t length, uint32_t owner,
                       uint32_t target);
    Result RemoveRange(uint32_t first, uint32_t length);
    static Result s_OnEnumerateFragments(uint32_t vcn, uint32_t lcn, uint32_t length,
                                         void* context);
    Result OnEnumerateFragments(const NtfsDefragRun& run);

    const std::vector<NtfsDfrgPosition>& Positions() const { return m_positions; }
    const std::vector<NtfsDfrgDetail>& Details() const { return m_details; }
    uint64_t ReadBytesCounted() const { return m_readBytes; }
    uint64_t WriteBytesCounted() const { return m_writeBytes; }

    Result ReadWriteBytes(uint64_t offset, uint64_t length, void* buffer, RW_CMD cmd) override;
    // While moving, the driver's own allocations keep off the planned
    // targets.
    Result LookForFreeSpace(uint32_t hint, uint32_t count, uint32_t* start, uint32_t* length,
                            int32_t option) override;
    // A grown $MFT shifts the file offsets of its pieces past the growth.
    Result ResizeMft(uint32_t records) override;
    // The cluster bitmap's change callback: clusters the driver frees while
    // a move writes its record drop out of the plan.
    static void SpBitmapCallBack(uint64_t first, uint64_t count, int32_t used, void* context);
    uint64_t EngineFlags() const { return m_engineFlags; }

protected:
    Result OnAnalyzeBegin(bool final) override;
    Result OnAnalyzeRun(const NtfsDefragRun& run) override;
    Result OnFileItem(uint32_t record, uint32_t clusters, uint32_t key) override;

private:
    friend struct NtfsDfrgPlanProbe;  // the tests set up plans by hand
    // Targets for every fragment; kErrNotSupported when a file would need
    // too many pieces, kErrObjectsOpen when the plan does not add up.
    Result Plan();
    Result PlanFile(size_t begin, size_t end);
    Result MainCycle();
    // Moves the clusters at [fileOffset, fileOffset + count) of the file to
    // target; planned: where they belong at last (0: target itself).
    Result MoveFileEx(uint32_t record, uint32_t fileOffset, uint32_t target, uint32_t count,
                      uint32_t planned);
    Result MoveClusters(CAttribute* attr, CFileMFTRecord* file, uint32_t vcn, uint32_t count,
                        uint32_t target, uint32_t fileOffset, uint32_t planned);
    // A free run off the planned targets for parking (*length may be
    // shorter with partial); nothing is taken.
    bool FindParking(uint32_t count, bool partial, uint32_t* start, uint32_t* length);
    bool Reserved(uint32_t first, uint32_t count) const;
    // before: the special files are emptied and drop out of the work;
    // after: they get their clusters back (their contents are not kept).
    Result ProcessSkip(bool before, bool silent);
    bool IndexOf(uint32_t cluster, size_t* index) const;
    void SendMove(uint32_t source, uint32_t destination, uint32_t count);
    void SortByCluster();
    void InstallBitmapCallback();
    // $MFT's records past the last one in use (never below 25) go, as far
    // as $MFT grew during the run beyond the sizes given.
    Result TrimMftTail(uint64_t dataStart, uint64_t bitmapStart);
    // $MFT's base record written anew with everything its extension
    // records held, when it all fits; the volume is mounted again after it.
    Result RebuildMftBase();
    // A range for the driver while a move writes its record: free space off
    // the plan, listed as a new piece of the current file.
    bool TakeForRecordWrite(uint32_t count, uint32_t* start, uint32_t* length);

    std::vector<NtfsDfrgItem2> m_items;
    std::vector<NtfsDfrgPosition> m_positions;
    std::vector<NtfsDfrgDetail> m_details;
    uint8_t* m_buffer = nullptr;
    uint32_t m_bufferClusters = 0;
    bool m_moveNotices = false;
    bool m_specialsEmptied = false;
    uint32_t m_phase = 0;
    CNumSetT<unsigned int> m_reserved;
    uint64_t m_toProcess = 0;
    uint64_t m_toMove = 0;
    uint32_t m_plannedEnd = 0;
    uint32_t m_plannedSpecial[kDefragSpecialFiles] = {};
    uint64_t m_reads = 0, m_readBytes = 0, m_writes = 0, m_writeBytes = 0;
    uint64_t m_engineFlags = 0;
    // The file being moved (valid inside MoveFileEx).
    CFileMFTRecord* m_current = nullptr;
    // $MFT's $DATA and $BITMAP allocated sizes before the run.
    uint64_t m_mftDataStart = 0;
    uint64_t m_mftBitmapStart = 0;
};

}  // namespace VOZD
