// The first defragmenter's allocation and I/O overrides, its view as the
// volume's device, the special files and the stop with its trial.
#include <algorithm>
#include <cstring>

#include "vozd/src/ntfs/ntdefrag.h"

namespace VOZD {

namespace {

// Lowest record number tried when the caller asks on behalf of $MFT itself; other requests start
// at kNtfsFirstUserRecord.
constexpr uint32_t kExtensionRecords = 16;
// Records added in one go when a trial or a stop finds no free one; ResizeMft rounds the resulting
// total up to a multiple of 128.
constexpr uint32_t kTrialMftGrowth = 1024;

}  // namespace

// One bit per record, lowest bit first: number 10 is bit 2 of byte 1. The range test comes first,
// so a number past the covered records answers "used" without touching the vector. The const_cast
// is there only to reach the bitmap, which is read and not changed.
bool CNtfsDefrag::WorkRecordUsed(uint32_t number) const {
    const std::vector<uint8_t>& bits = const_cast<CNtfsDefrag*>(this)->m_remap.WorkRecords();
    return number >= m_workRecordCount || (bits[number >> 3] >> (number & 7) & 1) != 0;
}

void CNtfsDefrag::MarkWorkRecord(uint32_t number, bool used) {
    std::vector<uint8_t>& bits = m_remap.WorkRecords();
    // Planned numbers past the MFT's end have no bit here; they are counted in m_extraInUse
    // instead, so marking one is a no-op.
    if (number >= m_workRecordCount)
        return;
    const uint8_t mask = uint8_t(1u << (number & 7));
    if (used)
        bits[number >> 3] |= mask;
    else
        bits[number >> 3] &= uint8_t(~mask);
}

// Counts bit by bit over the covered records, so the cost grows with the MFT. Numbers handed out
// past the end are not part of the result.
uint32_t CNtfsDefrag::FreeWorkRecords() const {
    uint32_t n = 0;
    for (uint32_t i = 0; i < m_workRecordCount; ++i)
        n += WorkRecordUsed(i) ? 0 : 1;
    return n;
}

void CNtfsDefrag::InstallView() {
    // Only over the device the run writes to (not the analysis's view).
    if (m_rawDevice != nullptr || m_pDevice == nullptr || m_pDevice != m_defragDevice)
        return;
    // A non-null m_rawDevice doubles as the sign that the view is installed. That is why a second
    // call returns early: it would otherwise store the view here and lose the raw device.
    m_rawDevice = m_pDevice;
    m_pDevice = m_remap.View();
}

void CNtfsDefrag::RemoveView() {
    if (m_rawDevice == nullptr)
        return;
    m_pDevice = m_rawDevice;
    m_rawDevice = nullptr;
}

// Runs are gathered per special file only while m_collectSpecial is set, so later analyses leave
// m_specialOld alone. A refused AddEntry is reported as lack of memory. Each run that gets past
// this goes on to the base class, special or not.
Result CNtfsDefrag::OnAnalyzeRun(const NtfsDefragRun& run) {
    // The first analysis gives the special files' runs as the passes
    // find them.
    if (m_collectSpecial && run.special >= 0 && run.special < int32_t(kDefragSpecialFiles) &&
        !m_specialOld[run.special].AddEntry(run.vcn, run.lcn, run.length))
        return api::kErrNoMemory;
    return CNtfsDefragBase::OnAnalyzeRun(run);
}

int32_t CNtfsDefrag::SpecialIndex(uint32_t record) const {
    // The test for a positive number must come before the cast: the absent mark -1 would turn into
    // 0xFFFFFFFF, which is also what m_currentRecord holds while no file is being placed.
    for (uint32_t i = 0; i < kDefragSpecialFiles; ++i)
        if (m_specialNumber[i] > 0 && uint32_t(m_specialNumber[i]) == record)
            return int32_t(i);
    return -1;
}

// Rebuilds the plan's state from the volume's bitmaps, so leftovers of an earlier pass do not
// matter. The order counts: the special files' old runs are treated last, because the fill and the
// copy of the cluster bitmap would undo them.
Result CNtfsDefrag::PrepareWork() {
    std::vector<uint8_t>& work = m_remap.WorkClusters();
    std::fill(work.begin(), work.end(), uint8_t{0});
    for (uint32_t c = 0; c < m_TotalClusters; ++c)
        if (m_ClusterBitmap->IsUsed(c, 1))
            m_remap.MarkUsed(c, 1, true);
    // Without an MFT bitmap the size comes from m_TotalRecords and the loop below marks each
    // record used, so the plan can only hand out numbers past the end.
    const uint32_t records =
        m_MftBitmap != nullptr ? uint32_t(m_MftBitmap->m_nBits) : m_TotalRecords;
    try {
        // Rounded up to whole bytes: 129 records take 17 bytes.
        m_remap.WorkRecords().assign((size_t{records} + 7) / 8, 0);
    } catch (const std::bad_alloc&) {
        return api::kErrNoMemory;
    }
    m_workRecordCount = records;
    for (uint32_t n = 0; n < records; ++n)
        if (m_MftBitmap == nullptr || m_MftBitmap->IsUsed(n, 1))
            MarkWorkRecord(n, true);
    const Result r = m_remap.ResetMaps();
    if (r != 0)
        return r;
    // Searches for free clusters start right behind the boot area.
    m_remap.AllocationHint() = m_bootClusters;
    m_extraInUse = 0;
    m_extraNeeded = 0;
    m_notPredictable = false;
    m_flushAllocates = false;
    // A disposable file's data is not carried over: the plan may use its
    // clusters. On disk they stay its own until its turn, so that a cut
    // never leaves them named by two files.
    for (uint32_t i = 0; i < kDefragSpecialFiles; ++i) {
        m_specialNew[i].Truncate(0);
        const uint32_t record = Special(i).record;
        // A special file without a record or without runs gets -1, which makes SpecialIndex and
        // DefragSkipped pass over it.
        if (record != 0 && m_specialOld[i].Count() != 0) {
            m_specialNumber[i] = record;
            m_remap.MarkAllRunsInNewBitmap(m_specialOld[i], true);
        } else {
            m_specialNumber[i] = -1;
        }
    }
    return 0;
}

Result CNtfsDefrag::DefragSkipped(uint32_t* target, bool memoryPass, bool stopping, bool* breakFlag,
                                  bool* changed) {
    for (uint32_t i = 0; i < kDefragSpecialFiles; ++i) {
        // A non-empty new run list means the pass has already placed this file. The item index
        // handed to DefragRecord is one past the last real item, since these files are reached
        // outside the ordered list.
        if (m_specialNumber[i] <= 0 || m_specialNew[i].Count() != 0)
            continue;
        const Result r = DefragRecord(uint32_t(m_specialNumber[i]), m_records.size(), target,
                                      memoryPass, stopping, changed, breakFlag);
        if (r != 0)
            return r;
    }
    return 0;
}

Result CNtfsDefrag::ReadWriteBytes(uint64_t offset, uint64_t length, void* buffer, RW_CMD cmd) {
    // A dropped write reports success, so the callers run the same path in a plan or trial as on
    // disk. Reads still go through.
    if (cmd == RW_WRITE && (m_mode & kModeNoWrites) != 0)
        return 0;
    // Taken before the call, because m_pDevice is swapped below and could not be tested
    // afterwards.
    const bool onView = m_rawDevice != nullptr && m_pDevice == m_remap.View();
    Result r = 0;
    if (cmd == RW_WRITE && onView) {
        // Writes name physical clusters: past the view.
        m_pDevice = m_rawDevice;
        r = CNtfsDefragBase::ReadWriteBytes(offset, length, buffer, cmd);
        // The view comes back whether or not the write succeeded; later reads depend on it to find
        // data by its old cluster numbers.
        m_pDevice = m_remap.View();
    } else {
        r = CNtfsDefragBase::ReadWriteBytes(offset, length, buffer, cmd);
    }
    // Only transfers that succeeded while the view was in place are counted.
    if (r == 0 && onView) {
        if (cmd == RW_WRITE) {
            ++m_writeRequests;
            m_bytesWritten += length;
        } else if (cmd == RW_READ) {
            ++m_readRequests;
            m_bytesRead += length;
        }
    }
    return r;
}

Result CNtfsDefrag::ReadWriteRecord(uint32_t number, void* buffer, RW_CMD cmd, bool* damaged) {
    // Unlike ReadWriteBytes, this sends reads past the view as well. That holds only after $MFT's
    // turn, when its run list names the real clusters; before that the base call goes through
    // whatever device is installed.
    if ((m_mode & (kModeDisk | kModeStop)) != 0 && m_mftDone && m_rawDevice != nullptr &&
        m_pDevice == m_remap.View()) {
        m_pDevice = m_rawDevice;
        const Result r = CNtfsDefragBase::ReadWriteRecord(number, buffer, cmd, damaged);
        m_pDevice = m_remap.View();
        return r;
    }
    return CNtfsDefragBase::ReadWriteRecord(number, buffer, cmd, damaged);
}

// The cases are tested in order: a record flush at the layout position, the plan or trial, parking
// on disk, then the driver's own request. The parking case returns its range without marking it
// used; the others mark what they give out.
Result CNtfsDefrag::LookForFreeSpace(uint32_t hint, uint32_t count, uint32_t* start,
                                     uint32_t* length, int32_t option) {
    api::IBaseLog* log = GetLog();
    if ((m_mode & (kModeMemory | kModeDisk)) == 0 || count == 0)
        return NTFS_FAIL(log, api::kErrInvalid);
    const bool inMemory = (m_mode & kModeNoWrites) != 0;
    if (m_flushAllocates) {
        // The record of the file being placed: what it allocates follows
        // the file in the layout.
        if (hint != 0 || uint64_t{m_flushAt} + count > m_TotalClusters)
            return NTFS_FAIL(log, api::kErrInvalid);
        // Lowered while the hole is made: a request for room to park what stands there would
        // otherwise be answered with m_flushAt, the very range being emptied. It is raised again
        // before the result is checked, so a failure leaves it as it was.
        m_flushAllocates = false;
        Result r = m_remap.CreateAHole(m_flushAt, count, inMemory);
        m_flushAllocates = true;
        if (r != 0)
            return NTFS_FAIL(log, r);
        m_remap.MarkUsed(m_flushAt, count, true);
        if (!inMemory) {
            const int32_t m = m_ClusterBitmap->MarkAsUsed(m_flushAt, count);
            if (m != 0)
                return NTFS_FAIL(log, Result(m));
        }
        *start = m_flushAt;
        *length = count;
        // The next request continues behind this one: 3 clusters at 1000 put the next at 1003.
        m_flushAt += count;
        return 0;
    }
    if (inMemory) {
        const Result r = m_remap.FindWorkFree(hint, count, start, length, option < 1 ? 0 : 1);
        if (r != 0) {
            if (log != nullptr)
                (void)log->Trace(16, 6, "Can not allocate %x cluster(s).", count);
            return NTFS_FAIL(log, api::kErrFormatLimit);
        }
        // Marks the length found, not the count asked for, as the two may differ.
        m_remap.MarkUsed(*start, *length, true);
        return 0;
    }
    if (m_parkingOnDisk) {
        // Free clusters past the file being placed, else before it; on a
        // full volume, anywhere but the piece's own place (what lands in
        // the file's later room moves once more).
        uint64_t x = 0;
        // A parked piece is held to what the move buffer takes, so the caller may get less than it
        // asked for and has to repeat for the rest.
        const uint32_t want = std::min(count, m_bufferClusters);
        uint64_t n = FindRoom(want, m_avoidStart, m_avoidEnd, &x);
        if (n == 0)
            n = FindRoom(want, m_avoidStart, m_pieceEnd, &x);
        if (n == 0) {
            if (log != nullptr)
                (void)log->Trace(16, 6, "Can not allocate %x cluster(s).", count);
            return NTFS_FAIL(log, api::kErrFormatLimit);
        }
        *start = uint32_t(x);
        *length = uint32_t(n);
        return 0;
    }
    // The driver's own allocations on disk take the volume's bitmap; the
    // work bitmap follows.
    const Result r = CNtfsDefragBase::LookForFreeSpace(hint, count, start, length, option);
    if (r == 0)
        m_remap.MarkUsed(*start, *length, true);
    return r;
}

Result CNtfsDefrag::LookForFreeRecord(uint32_t* number, bool forMft, const uint32_t* limit) {
    api::IBaseLog* log = GetLog();
    if ((m_mode & (kModeMemory | kModeDisk)) == 0)
        return NTFS_FAIL(log, api::kErrInvalid);
    if ((m_mode & kModeNoWrites) == 0) {
        const Result r = CNtfsDefragBase::LookForFreeRecord(number, forMft, limit);
        if (r == 0)
            MarkWorkRecord(*number, true);
        return r;
    }
    const uint32_t first = forMft ? kExtensionRecords : kNtfsFirstUserRecord;
    // The second round is reached only in a trial or stop, after the work bitmap has grown; if
    // that finds nothing either, the request fails.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const uint32_t end =
            limit != nullptr ? std::min(*limit, m_workRecordCount) : m_workRecordCount;
        for (uint32_t n = first; n < end; ++n) {
            if (!WorkRecordUsed(n)) {
                MarkWorkRecord(n, true);
                *number = n;
                return 0;
            }
        }
        if ((m_mode & (kModeTrial | kModeStop)) == 0) {
            // The plan: numbers past the end, which the disk pass adds
            // before it starts.
            *number = m_TotalRecords + m_extraInUse;
            ++m_extraInUse;
            m_extraNeeded = std::max(m_extraNeeded, m_extraInUse);
            return 0;
        }
        if (attempt == 0) {
            const Result r = ResizeMft(kTrialMftGrowth);
            if (r != 0)
                return NTFS_FAIL(log, r);
        }
    }
    return NTFS_FAIL(log, api::kErrInvalid);
}

Result CNtfsDefrag::ResizeMft(uint32_t records) {
    api::IBaseLog* log = GetLog();
    if ((m_mode & (kModeMemory | kModeDisk)) == 0)
        return NTFS_FAIL(log, api::kErrInvalid);
    if (records == 0)
        return 0;
    uint32_t count = m_workRecordCount;
    if ((m_mode & kModeNoWrites) != 0) {
        // A pass that writes nothing leaves $MFT as it is: only the work
        // MFT bitmap learns the new records (the trial's state puts it
        // back).
        const uint64_t grown = (uint64_t{m_workRecordCount} + records + 127) & ~uint64_t{127};
        if (grown > 0xFFFFFF00ull)
            return NTFS_FAIL(log, api::kErrFormatLimit);
        if (log != nullptr)
            (void)log->Trace(16, 6, "Increase MFT: %u => %u", m_workRecordCount, uint32_t(grown));
        count = uint32_t(grown);
    } else {
        const Result r = CNtfsDefragBase::ResizeMft(records);
        if (r != 0)
            return NTFS_FAIL(log, r);
        // The larger of the two, so that the work bitmap does not shrink.
        count = std::max(count, m_TotalRecords);
        m_State |= kNtfsMirrorStale;
    }
    try {
        // Old bits stay and the added bytes are zero, meaning free. The count is raised only after
        // the resize has succeeded, or WorkRecordUsed could read past the vector.
        m_remap.WorkRecords().resize((size_t{count} + 7) / 8, 0);
    } catch (const std::bad_alloc&) {
        return NTFS_FAIL(log, api::kErrNoMemory);
    }
    m_workRecordCount = count;
    return 0;
}

// Holds a single state: a second save replaces the first. When the remapping cannot save its part,
// the counters are left alone and the caller must not restore.
bool CNtfsDefrag::SaveState() {
    if (!m_remap.SaveState())
        return false;
    m_savedExtraInUse = m_extraInUse;
    m_savedExtraNeeded = m_extraNeeded;
    m_savedRecordCount = m_workRecordCount;
    return true;
}

void CNtfsDefrag::RestoreState() {
    m_extraInUse = m_savedExtraInUse;
    m_extraNeeded = m_savedExtraNeeded;
    m_workRecordCount = m_savedRecordCount;
    m_remap.RestoreState();
}

// Three outcomes: an error, 0 with *done set when the stop is complete, and 0 with *done false
// when stopping proved impossible and the pass should carry on.
Result CNtfsDefrag::StopDefrag(size_t item, bool* done) {
    *done = false;
    const uint64_t parked = m_remap.GetMappedCount();
    uint32_t target = 0;
    bool breakFlag = false;
    bool changed = false;
    if (parked == 0) {
        // Nothing lies where only the maps know of it: the special files
        // not reached yet keep what they hold.
        const Result r = DefragSkipped(&target, false, true, &breakFlag, &changed);
        if (r != 0)
            return r;
        m_mode &= ~kModeStop;
        *done = true;
        return 0;
    }
    // The trial runs only when the plan was marked as not predictable; otherwise the real stop
    // follows directly.
    if (m_notPredictable && SaveState()) {
        // Whether the files after this one give every parked piece a
        // home, tried in memory first.
        if (m_sink != nullptr)
            (void)m_sink->NewProgress(0, parked, "Trying to stop defragmentator...");
        const uint32_t recordsBefore = m_workRecordCount;
        m_mode |= kModeTrial;
        // Starts behind the item just finished. The trial bit makes ReadWriteBytes drop writes
        // while the same cycle runs as in the real stop.
        Result r = MainCycle(&target, item + 1, true, true, &breakFlag, &changed);
        m_mode &= ~kModeTrial;
        // The run counts and the MFT growth must be read here, because RestoreState puts the maps
        // and the record count back.
        const uint64_t directRuns = m_remap.DirectMap().Count();
        const uint64_t inverseRuns = m_remap.InverseMap().Count();
        const uint32_t grown =
            m_workRecordCount > recordsBefore ? m_workRecordCount - recordsBefore : 0;
        // Comes before each return below, so a cancelled or failed trial leaves the maps as the
        // disk has them.
        RestoreState();
        if (r == api::kErrCancelled)
            return r;
        bool possible = true;
        if (r != 0) {
            if (GetLog() != nullptr)
                (void)GetLog()->Trace(1, 0, "Impossible to stop defragmentator: Status %x",
                                      unsigned(r));
            possible = false;
        } else if (directRuns != 1 || !changed || inverseRuns != directRuns) {
            if (GetLog() != nullptr)
                (void)GetLog()->Trace(
                    1, 0, "Impossible to stop defragmentator: changed %s, MapsCount %zx",
                    changed ? "yes" : "no", size_t(directRuns));
            possible = false;
        } else if (grown != 0 && ResizeMft(grown) != 0) {
            possible = false;
        }
        if (!possible) {
            if (m_sink != nullptr)
                (void)m_sink->PutMessage(1, "Impossible to stop defragmentator.");
            // Defragmentation goes on.
            m_mode &= ~kModeStop;
            return 0;
        }
        // The trial advanced these; the real cycle has to start from the same values as the trial
        // did.
        target = 0;
        breakFlag = false;
        changed = false;
    }
    if (m_sink != nullptr)
        (void)m_sink->NewProgress(0, parked, "Stopping defragmentator...");
    m_mode = (m_mode & ~kModeTrial) | kModeStop;
    // The same cycle as the trial, now with writes reaching the disk. An error returns with *done
    // still false.
    const Result r = MainCycle(&target, item + 1, false, true, &breakFlag, &changed);
    if (r != 0)
        return r;
    m_mode &= ~kModeStop;
    *done = true;
    return 0;
}

}  // namespace VOZD
