// The first NTFS defragmenter: every file in one piece, one after the
// other from the end of $Boot, in the order the request asks. A pass in
// memory plans the layout and learns whether anything would change; the
// pass on disk then moves piece by piece. Whatever stands where a file
// goes is moved aside first, and every move, of the file's own data or of
// what stood in its way, is written into its owner's record and the
// bitmaps before the clusters it left can be written over: a cut or a
// failed write at any point leaves every file readable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "core/api/message.h"
#include "core/api/result.h"
#include "core/api/rwblock.h"
#include "vozd/src/defrag_report.h"
#include "vozd/src/fs_options.h"
#include "vozd/src/fs_records.h"
#include "vozd/src/ntfs/ntdefrag_base.h"

namespace VOZD {

class CAttribute;
class CFileMFTRecord;

// One file to place: its clusters (every non-resident attribute, the
// attribute list included) and its ordering key (NtfsDefragKey). The
// record numbers stand in an array of their own, in the same order.
struct NtfsDefragItem {
    uint32_t clusters;
    uint32_t key;
};
static_assert(sizeof(NtfsDefragItem) == 8);

// The items with their record numbers and the request's ordering bits, as
// the sort's callbacks see them.
struct NtfsDefragOrder {
    NtfsDefragItem* items;
    uint32_t* records;
    uint64_t options;

    // $Boot first, then $MFT, then the ordering bits (kDefragOrder*).
    static int CmpItemsEx(size_t a, size_t b, void* order);
    // Exchanges two items and their record numbers.
    static void SwpItemsEx(size_t a, size_t b, void* order);
};

class CNtfsDefrag final : public CNtfsDefragBase {
public:
    CNtfsDefrag(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm, api::ITime* time);
    ~CNtfsDefrag() override;

    using CFileSystemNtfs::Init;
    // Mounts the device for the run and takes the move buffer.
    Result Init(api::IDeviceRWBlock* device, api::IMessage* sink, const VOZD_FS_DEFRAG* request);
    // Analysis, the plan in memory, the moves on disk, the final analysis.
    Result DoDefrag();
    // Clusters the plan found out of place (known after the memory pass).
    uint64_t ClustersToMove() const { return m_ClustersToMove; }
    // Clusters written by the disk pass (moves and what was moved aside).
    uint64_t ClustersMoved() const { return m_ClustersMoved; }
    // The record numbers in the order of the layout.
    const std::vector<uint32_t>& Order() const { return m_Records; }

protected:
    Result OnAnalyzeBegin(bool final) override;
    Result OnFileItem(uint32_t record, uint32_t clusters, uint32_t key) override;

private:
    struct Owned {
        uint32_t length;
        uint32_t record;
    };
    // A range where no file may be placed: files that stay where they are,
    // bad clusters.
    struct Fixed {
        uint32_t end;
    };

    // Sends the request's cancel-control code (when there is one).
    void EnableBreak(bool enable);
    // The planning pass (memory: nothing is written) or the moves (disk).
    Result Defrag(bool memoryPass, bool* changed);
    // Who owns what, and what stays where it is.
    Result CollectOwners();
    Result CollectRecord(uint32_t number, bool fixed);
    // Where a file of `clusters` begins when the layout has reached
    // `target`: the first place that holds it whole between fixed ranges,
    // else `target` (the file then goes around them).
    uint32_t PlaceFile(uint32_t target, uint32_t clusters) const;
    // The next place a piece may go at or after `at`, and how many
    // clusters from there are not fixed (at most `count`).
    uint32_t NextFree(uint32_t at, uint32_t count, uint32_t* room) const;
    // One file: plans (memory) or moves (disk) each of its attributes.
    Result DefragRecord(uint32_t number, uint32_t* target, bool memoryPass, bool* changed);
    Result DefragAttribute(CFileMFTRecord* file, CAttribute* attr, uint32_t* cursor,
                           uint32_t layoutEnd, bool memoryPass, bool* changed);
    // Empties [first, first + count) by moving what lies there to free
    // clusters outside [first, avoidEnd); *blocked when clusters no file
    // of the plan owns are there (they are fixed from then on).
    Result MakeRoom(uint32_t first, uint32_t count, uint32_t avoidEnd, bool* blocked);
    Result MoveAside(uint32_t record, uint32_t first, uint32_t count, uint32_t avoidStart,
                     uint32_t avoidEnd, uint32_t pieceEnd);
    // Free clusters (at most count) outside [lo, hi): their number, 0 for
    // none, and the first in *first.
    uint64_t FindRoom(uint32_t count, uint32_t lo, uint32_t hi, uint64_t* first);
    // Moves [vcn, vcn + count) of the attribute to `lcn` and writes the
    // attribute into its record, the record and the bitmaps out.
    Result MovePiece(CFileMFTRecord* file, CAttribute* attr, uint32_t vcn, uint32_t lcn,
                     uint32_t count);
    // Whether the user asked to stop and confirmed it (disk pass); in the
    // memory pass any break stops.
    bool IsDefragBreak(bool memoryPass);
    void SetOwner(uint32_t first, uint32_t count, uint32_t record);
    void DropOwner(uint32_t first, uint32_t count);
    bool FindOwner(uint32_t cluster, uint32_t* first, uint32_t* length, uint32_t* record) const;
    void Notice(uint32_t source, uint32_t destination, uint32_t count, uint32_t kind);
    // Whether clusters freed since the journal last reached the disk lie
    // in the range.
    bool Unsettled(uint32_t first, uint32_t count) const;

    std::vector<NtfsDefragItem> m_Items;
    std::vector<uint32_t> m_Records;
    // Physical start of each range a file owns.
    std::map<uint32_t, Owned> m_Owners;
    std::map<uint32_t, Fixed> m_Fixed;
    // Start and end of each range freed since the last journal flush.
    std::map<uint32_t, uint32_t> m_Unsettled;
    uint64_t m_ClustersToMove = 0;
    uint64_t m_ClustersMoved = 0;
    uint8_t* m_MoveBuffer = nullptr;
    uint32_t m_BufferClusters = 0;
    bool m_Stop = false;
    bool m_MoveNotices = false;
    bool m_NameFiles = false;
};

// The first defragmenter's entry: mm, device, sm and time are needed;
// sink, request and report may be null. The report buffer gets the
// 160-byte header and as many packed entries as fit when it holds at
// least the header.
Result FullNtfsDefrag(api::IBaseMemoryManager* mm, api::IDeviceRWBlock* device,
                      api::IBaseStringManager* sm, api::ITime* time, api::IMessage* sink,
                      const VOZD_FS_DEFRAG* request, VOZD_DEFRAG_REPORT* report,
                      uint32_t reportSize, uint32_t* reportSizeOut,
                      VOZD_FILESYSTEM_STATISTICS* statistics);

}  // namespace VOZD
