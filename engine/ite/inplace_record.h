// The restart record of an in-place restructuring (conversion, merge,
// split, file sync). Everything the operation still has to write once it
// starts writing the volume lies on the temporary device: the saved blocks
// of the new file systems, the data copies still to make, the swap map and
// how far the run has got, under CRC-32C and the identity of the volume and
// the operation. A run cut at any write is finished by
// ITE_RestartInPlaceFs from what the record says.
#pragma once

#include <cstdint>

#include "core/api/interface.h"
#include "core/api/log.h"
#include "core/api/memory.h"
#include "core/api/message.h"
#include "core/api/result.h"
#include "core/api/rwblock.h"

namespace ite {

using api::Result;

class SaveBList;
class SCopyList;
class STailClusters;
class UFileTree;
class CProtectedRWBlock;
class CSwapRWBlock;
class CFreeRWBlock;

inline constexpr uint32_t kInPlaceConvert = 1;
inline constexpr uint32_t kInPlaceMerge = 2;
inline constexpr uint32_t kInPlaceSplit = 3;
inline constexpr uint32_t kInPlaceFileSync = 4;

// One data copy of an in-place run: a copy list written into a window of
// the volume that starts at `targetSector` (volume sectors).
struct InPlaceStage {
    SCopyList* list = nullptr;
    UFileTree* targetTree = nullptr;        // kept while the stage copies; may be null
    STailClusters* tails = nullptr;         // target clusters zeroed after it; may be null
    api::IDeviceRWBlock* target = nullptr;  // the window written
    uint64_t targetSector = 0;
};

// What RunInPlace writes, in the order it writes it.
struct InPlaceJob {
    uint32_t op = 0;                        // kInPlace*
    api::IDeviceRWBlock* volume = nullptr;  // the device written
    api::IDeviceRWBlock* source = nullptr;  // the data's device when not the volume
    // Where the tree's own device (the old data) starts on the volume, in
    // volume sectors, when it is a window of it (merge); else 0.
    uint64_t sourceSector = 0;
    api::IDeviceRWBlock* tmp = nullptr;  // holds the record; required
    CProtectedRWBlock* view = nullptr;   // its saved blocks are written first
    uint64_t tmpUsedBytes = 0;           // bytes of tmp the view's spill already uses
    bool swapUnderSaved = true;          // keep the data under the saved runs first
    uint32_t stageCount = 0;
    InPlaceStage stages[2];
};

class CInPlaceRecord {
public:
    CInPlaceRecord(api::IMemoryManager* mm, api::ILog* log, api::IMessage* msg);
    ~CInPlaceRecord();
    CInPlaceRecord(const CInPlaceRecord&) = delete;
    CInPlaceRecord& operator=(const CInPlaceRecord&) = delete;

    // Lays the plan out on the temporary device (nothing on the volume):
    // without a temporary device, or without room on it, kErrNoRoom; while
    // another run's record is pending there, kErrExists. The tree's swap
    // device, when set, keeps its data in a CShiftRWBlock over `tmp` past
    // the view's spill or in a CFreeRWBlock over the volume: the two a
    // restart can find again.
    Result Prepare(UFileTree* tree, const InPlaceJob& job);
    // Writes and flushes the whole record: from here on the run is finished
    // forward, and the break question is no longer asked.
    Result Commit();
    bool Committed() const { return m_committed; }
    // A swapped run, made durable before the caller overwrites its source.
    Result NoteSwapped(uint64_t sourceSector, uint64_t swapSector, uint64_t count);
    // Several at once: `runs` holds (source, swap, count) triples.
    Result NoteSwappedRuns(const uint64_t* runs, uint32_t count);
    // The saved blocks are on the volume.
    Result NoteSavedWritten();
    // Stage `stage` has copied its chains before `chain`.
    Result NotePosition(uint32_t stage, uint64_t chain);
    // Clears the record: the run is complete.
    Result Finish();
    // Writes what the record still lists, on `tree` (the tree of the run, or
    // a bare one a restart set up with Restore).
    Result Run(UFileTree* tree);

    // A restart: reads the record of `tmp` (kErrNoRestartRecord when none
    // is pending), checks it belongs to `volume` and `source`, and sets up
    // `tree` and the devices the rest of the run needs.
    Result Load(api::IDeviceRWBlock* tmp);
    Result Restore(UFileTree* tree, api::IDeviceRWBlock* volume, api::IDeviceRWBlock* source);

private:
    api::IMemoryManager* m_mm;
    api::ILog* m_log;
    api::IMessage* m_msg;
    bool m_committed = false;
    void* m_state = nullptr;  // the record's working state (see the source)
};

// Finishes the in-place run a temporary device's record describes:
// kErrNoRestartRecord when none is pending (also for a run cut before its
// first volume write), kErrInvalid and nothing written when the record is
// another volume's or another source's. `source` is needed only for a file
// sync (the device the data were read from).
Result ITE_RestartInPlaceFs(api::IInterface* services, api::IDeviceRWBlock* volume,
                            api::IDeviceRWBlock* source, api::IDeviceRWBlock* tmp);

}  // namespace ite
