// The first NTFS defragmenter: every file in one piece, one after the
// other from the end of $Boot, in the order the request asks. A pass in
// memory plans the layout over the cluster remapping (what stands in a
// file's way is parked, and followed through the maps until its own turn)
// and learns whether anything would change and how much moves; the pass
// on disk then moves piece by piece. Whatever stands where a file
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
#include "vozd/src/ntfs/ntdefrag_remap.h"

namespace VOZD {

class CAttribute;
class CFileMFTRecord;
using RunList = CRunMapperT<uint32_t>;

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

class CNtfsDefrag;

// What the run callbacks of one attribute share: the new run list the
// attribute gets, the next cluster of the layout and the pass.
struct DefragFragmets {
    CNtfsDefrag* engine;
    RunList* newRuns;
    uint32_t target;
    uint8_t memoryPass;
    uint8_t changed;
    uint8_t special;
    uint8_t stop;
    // The attribute walked, its file and where the file's room ends.
    CFileMFTRecord* file;
    CAttribute* attr;
    uint32_t layoutEnd;
};

class CNtfsDefrag final : public CNtfsDefragBase {
    // The remapping on disk: parking and moving go through the engine's
    // moves, which write each owner as its data moves, and free space is
    // the volume's, away from the file being placed.
    class CEngineRemap final : public CNtfsDefragRemap {
    public:
        CEngineRemap(api::IBaseMemoryManager* mm, CNtfsDefrag* engine);
        Result LookForFreeSpace(uint32_t hint, uint32_t count, uint32_t* start, uint32_t* length,
                                uint32_t option) override;

    protected:
        Result CopyAside(uint32_t a, uint32_t x, uint32_t n, bool* persisted) override;
        Result CopyToTarget(uint32_t source, uint32_t target, uint32_t count) override;

    private:
        CNtfsDefrag* m_engine;
    };

public:
    CNtfsDefrag(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm, api::ITime* time);
    ~CNtfsDefrag() override;

    using CFileSystemNtfs::Init;
    // Mounts the device for the run and takes the move buffer.
    Result Init(api::IDeviceRWBlock* device, api::IMessage* sink, const VOZD_FS_DEFRAG* request);
    // Analysis, the plan in memory, the moves on disk, the final analysis.
    Result DoDefrag();
    // Clusters the plan found out of place (known after the memory pass).
    uint64_t ClustersToMove() const { return m_clustersToMove; }
    // Clusters written by the disk pass (moves and what was moved aside).
    uint64_t ClustersMoved() const { return m_clustersMoved; }
    // The record numbers in the order of the layout.
    const std::vector<uint32_t>& Order() const { return m_records; }

protected:
    // Writes of the memory pass and of a stop's trial are dropped (they
    // write nothing); the disk pass's writes go to the raw device, past
    // the view, and its transfers are counted.
    Result ReadWriteBytes(uint64_t offset, uint64_t length, void* buffer, RW_CMD cmd) override;
    // The one allocator of the passes: the plan's work bitmap in memory
    // (a record written while the layout is placed takes the layout's next
    // clusters), the volume's bitmap on disk.
    Result LookForFreeSpace(uint32_t hint, uint32_t count, uint32_t* start, uint32_t* length,
                            int32_t option) override;
    // In memory: the work MFT bitmap, then numbers past the end, counted
    // as records the disk pass must add first.
    Result LookForFreeRecord(uint32_t* number, bool forMft, const uint32_t* limit) override;
    // In memory only the work MFT bitmap grows; on disk $MFT itself.
    Result ResizeMft(uint32_t records) override;
    // Once $MFT is done on disk, records go to the raw device.
    Result ReadWriteRecord(uint32_t number, void* buffer, RW_CMD cmd, bool* damaged) override;
    Result OnAnalyzeBegin(bool final) override;
    Result OnFileItem(uint32_t record, uint32_t clusters, uint32_t key) override;
    Result OnAnalyzeRun(const NtfsDefragRun& run) override;

private:
    static constexpr uint32_t kNameBufferBytes = 256;
    struct Owned {
        uint32_t length;
        uint32_t record;
    };
    // A range where no file may be placed: files that stay where they are,
    // bad clusters.
    struct Fixed {
        uint32_t end;
    };

    // Mode word bits.
    static constexpr uint32_t kModeMemory = 1;
    static constexpr uint32_t kModeDisk = 2;
    static constexpr uint32_t kModeTrial = 4;
    static constexpr uint32_t kModeStop = 8;
    // Writes reach the disk in these modes only.
    static constexpr uint32_t kModeNoWrites = kModeMemory | kModeTrial;

    friend struct NtfsDefragProbe;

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
    // The files in order from `first`, each through DefragRecord, until a
    // break ends the cycle.
    Result MainCycle(uint32_t* target, size_t first, bool memoryPass, bool stopping,
                     bool* breakFlag, bool* changed);
    // One file: plans (memory) or moves (disk) each of its attributes.
    Result DefragRecord(uint32_t number, size_t item, uint32_t* target, bool memoryPass,
                        bool stopping, bool* changed, bool* breakFlag);
    static Result s_OnDefragFragments(uint32_t vcn, uint32_t lcn, uint32_t length, void* context);
    static Result s_OnStopDefragFragments(uint32_t vcn, uint32_t lcn, uint32_t length,
                                          void* context);
    // One run of the attribute: placed at the target (moved on disk).
    Result OnDefragFragments(uint32_t vcn, uint32_t lcn, uint32_t length, DefragFragmets* ctx);
    // One run kept where its data lies; a piece the plan parked gets its
    // parked place.
    Result OnStopDefragFragments(uint32_t vcn, uint32_t lcn, uint32_t length, DefragFragmets* ctx);
    // Moves the owner's [first, first + count) (within one run) to dest..,
    // each piece written into the owner at once.
    Result MoveAside(uint32_t record, uint32_t first, uint32_t count, uint32_t dest);
    // Moves whatever files own in [first, first + count) to dest.. .
    Result ParkOwned(uint32_t first, uint32_t count, uint32_t dest);
    // Whether clusters no file of the plan owns lie in the range (they are
    // fixed from then on).
    bool Blocked(uint32_t first, uint32_t count);
    // The remapping's bitmap takes the volume's bits over the range.
    void SyncWork(uint32_t first, uint32_t count);
    // Free clusters (at most count) outside [lo, hi): their number, 0 for
    // none, and the first in *first.
    uint64_t FindRoom(uint32_t count, uint32_t lo, uint32_t hi, uint64_t* first);
    // Moves [vcn, vcn + count) of the attribute to `lcn` and writes the
    // attribute into its record, the record and the bitmaps out.
    Result MovePiece(CFileMFTRecord* file, CAttribute* attr, uint32_t vcn, uint32_t lcn,
                     uint32_t count);
    // Whether the user asked to stop and confirmed it (disk pass); in the
    // memory pass any break stops.
    bool IsDefragBreak(bool memoryPass, bool stopping);
    // Carries out a confirmed stop after item: *done when every file keeps
    // consistent runs.
    Result StopDefrag(size_t item, bool* done);
    // The special files no pass has reached yet, each through DefragRecord.
    Result DefragSkipped(uint32_t* target, bool memoryPass, bool stopping, bool* breakFlag,
                         bool* changed);
    // The pass's start: work bitmaps from the volume's, empty maps, the
    // special files' old runs given back in the work bitmap.
    Result PrepareWork();
    // Which special file the record's unnamed data is, or -1.
    int32_t SpecialIndex(uint32_t record) const;
    // The stop's trial: the maps, work bitmaps and counters kept aside.
    bool SaveState();
    void RestoreState();
    // The view becomes the volume's device (disk pass), and back.
    void InstallView();
    void RemoveView();
    // The work MFT bitmap (records past its end count as used).
    bool WorkRecordUsed(uint32_t number) const;
    void MarkWorkRecord(uint32_t number, bool used);
    uint32_t FreeWorkRecords() const;
    // Tells the user the record's file cannot be laid out whole because of
    // bad clusters; a cancel answers kErrCancelled.
    Result ShowBad(CFileMFTRecord* record);
    // The name in the engine's string encoding (in the name buffer).
    const char* GetAName(const uint8_t* fileName, uint32_t* length);
    // After a move of one of the volume's own attributes ($MFT's data and
    // bitmap, $MFTMirr's and $Bitmap's data, already moved through the
    // volume's objects): a new first cluster of $MFT or $MFTMirr goes into
    // the boot sectors, in the move's transaction.
    Result UpdateMetaAttributes(uint32_t record, CAttribute* attr, const RunList* runs);
    // $MFT's turn ended on disk: the boot sectors name its place, breaks
    // may be asked for again.
    Result FinishMft();
    // The first cluster at or after `from` where `length` clusters lie
    // clear of $BadClus:$Bad inside the volume; kLcnHole for none.
    uint32_t GetNextNonBad(uint32_t from, uint32_t length) const;
    // Moves the piece planned at *want (of `count` clusters, *room of them
    // clear of fixed ranges) off bad clusters, to the first good stretch
    // that holds it; the memory pass tells the user about the file.
    Result PlaceAroundBad(DefragFragmets* ctx, uint32_t count, uint32_t* want, uint32_t* room);
    void SetOwner(uint32_t first, uint32_t count, uint32_t record);
    void DropOwner(uint32_t first, uint32_t count);
    bool FindOwner(uint32_t cluster, uint32_t* first, uint32_t* length, uint32_t* record) const;
    void Notice(uint32_t source, uint32_t destination, uint32_t count, uint32_t kind);
    // Whether clusters freed since the journal last reached the disk lie
    // in the range.
    bool Unsettled(uint32_t first, uint32_t count) const;

    std::vector<NtfsDefragItem> m_items;
    std::vector<uint32_t> m_records;
    // Physical start of each range a file owns.
    std::map<uint32_t, Owned> m_owners;
    std::map<uint32_t, Fixed> m_fixed;
    // Start and end of each range freed since the last journal flush.
    std::map<uint32_t, uint32_t> m_unsettled;
    uint64_t m_clustersToMove = 0;
    uint64_t m_clustersMoved = 0;
    uint8_t* m_moveBuffer = nullptr;
    uint32_t m_bufferClusters = 0;
    bool m_stop = false;
    uint32_t m_mode = 0;
    // $MFT's turn has passed on disk: a stop may be asked for.
    bool m_mftDone = false;
    // The plan's remapping ran out of room: it no longer tells whether
    // every parked piece went home.
    bool m_planLost = false;
    bool m_crowded = false;
    // Transfers of the disk pass.
    uint64_t m_readRequests = 0;
    uint64_t m_writeRequests = 0;
    uint64_t m_bytesRead = 0;
    uint64_t m_bytesWritten = 0;
    CEngineRemap m_remap;
    // The piece being moved on disk and where parked data must not go.
    CFileMFTRecord* m_pieceFile = nullptr;
    CAttribute* m_pieceAttr = nullptr;
    uint32_t m_pieceVcn = 0;
    uint32_t m_pieceLcn = 0;
    uint32_t m_avoidStart = 0;
    uint32_t m_avoidEnd = 0;
    uint32_t m_pieceEnd = 0;
    char m_name[kNameBufferBytes + 1] = {};
    bool m_moveNotices = false;
    bool m_nameFiles = false;
    // The attribute DefragAttribute is placing, and its file.
    uint32_t m_currentRecord = ~uint32_t{0};
    CAttribute* m_currentAttr = nullptr;
    // The file whose pieces move without their data (a disposable one).
    uint32_t m_noCopyRecord = ~uint32_t{0};
    // The raw device while the view is the volume's device.
    api::IDeviceRWBlock* m_rawDevice = nullptr;
    // The remapping asks for room to park in (disk pass).
    bool m_parkingOnDisk = false;
    // A record written while its file is placed takes its clusters at
    // the layout position.
    bool m_flushAllocates = false;
    uint32_t m_flushAt = 0;
    // Records handed out past the MFT's end, in use and at most.
    uint32_t m_extraInUse = 0;
    uint32_t m_extraNeeded = 0;
    uint32_t m_savedExtraInUse = 0;
    uint32_t m_savedExtraNeeded = 0;
    bool m_notPredictable = false;
    // Records the work MFT bitmap covers, and that count kept aside.
    uint32_t m_workRecordCount = 0;
    uint32_t m_savedRecordCount = 0;
    // The first analysis is running: it gives the special files' runs.
    bool m_collectSpecial = false;
    // Per special file: its record (0 none, -1 absent in this pass), its
    // runs at the pass's start and those the pass gave it.
    int64_t m_specialNumber[kDefragSpecialFiles] = {};
    RunList m_specialOld[kDefragSpecialFiles];
    RunList m_specialNew[kDefragSpecialFiles];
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
