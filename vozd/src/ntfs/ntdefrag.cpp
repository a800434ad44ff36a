#include "vozd/src/ntfs/ntdefrag.h"

#include <algorithm>
#include <cstring>

#include "vozd/src/ntfs/attr_list.h"
#include "vozd/src/ntfs/attrib.h"
#include "vozd/src/ntfs/dirntfs.h"
#include "vozd/src/ntfs/frecord.h"
#include "vozd/src/ntfs/index.h"
#include "vozd/src/ntfs/ntfs_resize.h"
#include "vozd/src/qsort_ex.h"

namespace VOZD {

namespace {

constexpr uint32_t kMoveBufferBytes = 0x2000000;
constexpr uint32_t kLogFileRecord = 2;
constexpr uint32_t kBootRecord = 7;
constexpr uint32_t kBadClusRecord = 8;
constexpr int kAnswerYes = 6;
constexpr uint64_t kDefragNameFiles = 0x40000000;
constexpr const char* kStoppingQuestion =
    "Defragmentator is stopping. If you break this operation NTFS will be nonconsistancy and "
    "you can lose some of the files.\nSelect \"Yes\" to stop defragmentator and lose your "
    "data\nSelect \"No\" to continue defragmentator stopping";

// Files that stay where they are: $LogFile (the driver journal the moves
// commit in lives in its first run), $Boot and $BadClus.
bool StaysInPlace(uint32_t number) {
    return number == kLogFileRecord || number == kBootRecord || number == kBadClusRecord;
}

// The attributes of a file whose clusters move, each reached through the
// object that the rest of the driver uses for it: the first segment of
// every non-resident attribute, then a non-resident attribute list. The
// walk finds its place again after each call, since a write-back may move
// attributes within the records. `fn` answers a code; the first failure
// ends the walk.
template <class Fn>
Result ForEachMovable(CFileMFTRecord* file, Fn fn) {
    api::IBaseLog* log = file->GetLog();
    CFileSystemNtfs* v = file->m_Volume;
    const AttributeListEntry* cursor = nullptr;
    for (const Attribute* a = file->EnumAttributesEx(nullptr, &cursor); a != nullptr;
         a = file->EnumAttributesEx(a, &cursor)) {
        if (a->NonResident() == 0 || a->LowestVcn() != 0)
            continue;
        if (file->m_Number == kBadClusRecord && a->Type() == kAttrData && NtfsAttrNameIs(a, "$Bad"))
            continue;
        const bool unnamedData = a->Type() == kAttrData && a->NameLength() == 0;
        const bool indexAllocation = a->Type() == kAttrIndexAllocation && NtfsAttrNameIs(a, "$I30");
        CAttribute* attr = NtfsVolumeAttribute(v, file->m_Number, a);
        CAttribute* temp = nullptr;
        if (attr != nullptr) {
            // Moved through the volume's own object.
        } else if (file->m_Index != nullptr && indexAllocation) {
            attr = file->m_Index->Allocation();
        } else if (file->m_Index != nullptr && a->Type() == kAttrBitmap &&
                   NtfsAttrNameIs(a, "$I30")) {
            // An open index keeps its own object for its bitmap: it stays.
            continue;
        } else if (unnamedData || file->m_Index == nullptr) {
            const Result r = file->LoadAttributeByAttr(a, &attr);
            if (r != 0)
                return NTFS_FAIL(log, r);
        }
        if (attr == nullptr) {
            temp = NewAttributeObject(file->m_Memory, v);
            if (temp == nullptr)
                return NTFS_FAIL(log, api::kErrNoMemory);
            const Result r = temp->Init(a, file, ~uint64_t{0});
            if (r != 0) {
                DeleteAttributeObject(temp);
                return NTFS_FAIL(log, r);
            }
            attr = temp;
        }
        const uint32_t type = a->Type();
        uint16_t name[256];
        const uint32_t nameLength = a->NameLength();
        std::memcpy(name, AttrName(*a), 2 * size_t(nameLength));
        Result r = attr->LoadAllRuns();
        if (r == 0)
            r = fn(attr);
        if (temp != nullptr)
            DeleteAttributeObject(temp);
        if (r != 0)
            return r;
        cursor = nullptr;
        const Attribute* again = nullptr;
        for (a = file->EnumAttributesEx(nullptr, &cursor); a != nullptr;
             a = file->EnumAttributesEx(a, &cursor))
            if (a->Type() == type && a->NameLength() == nameLength && a->LowestVcn() == 0 &&
                std::memcmp(AttrName(*a), name, 2 * size_t(nameLength)) == 0) {
                again = a;
                break;
            }
        if (again == nullptr)
            return NTFS_FAIL(log, api::kErrInconsistent);
        a = again;
    }
    if (file->m_AttrList != nullptr && file->m_AttrList->Attr().IsValid() &&
        !file->m_AttrList->Attr().IsResident()) {
        CAttribute& list = file->m_AttrList->Attr();
        if ((list.Flags() & (kAttrCompressed | kAttrSparse)) != 0)
            return NTFS_FAIL(log, api::kErrInconsistent);
        // The list's header goes back into the base record with the file.
        if (list.File() == nullptr)
            list.m_File = file;
        Result r = list.LoadAllRuns();
        if (r == 0)
            r = fn(&list);
        if (r != 0)
            return r;
    }
    return 0;
}

CFileMFTRecord* LoadBase(CFileSystemNtfs* v, uint32_t number, Result* r) {
    CFileMFTRecord* rec = LoadRecord(v, number, r);
    if (rec == nullptr)
        return nullptr;
    if (!rec->InUse() || !rec->IsBaseRecord()) {
        rec->Release();
        *r = api::kErrNotFound;
        return nullptr;
    }
    *r = rec->LoadAttributeList();
    if (*r == 0)
        *r = rec->LoadAllSubRecords();
    if (*r != 0) {
        rec->Release();
        return nullptr;
    }
    return rec;
}

}  // namespace

CNtfsDefrag::CNtfsDefrag(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm, api::ITime* time)
    : CNtfsDefragBase(mm, sm, time),
      m_remap(mm, this),
      m_specialOld{RunList(mm, RunList::kNoLimit), RunList(mm, RunList::kNoLimit),
                   RunList(mm, RunList::kNoLimit)},
      m_specialNew{RunList(mm, RunList::kNoLimit), RunList(mm, RunList::kNoLimit),
                   RunList(mm, RunList::kNoLimit)} {}

CNtfsDefrag::~CNtfsDefrag() {
    // The volume's teardown goes to the raw device.
    RemoveView();
    if (m_moveBuffer != nullptr)
        Memory()->Free(m_moveBuffer);
    if (m_readRequests != 0 && GetLog() != nullptr) {
        (void)GetLog()->Trace(1, 0, "Fast defrag NTFS statistic:");
        (void)GetLog()->Trace(1, 0, " Reads :  %llx bytes in %llx requests",
                              static_cast<unsigned long long>(m_bytesRead),
                              static_cast<unsigned long long>(m_readRequests));
        (void)GetLog()->Trace(1, 0, " Writes:  %llx bytes in %llx requests",
                              static_cast<unsigned long long>(m_bytesWritten),
                              static_cast<unsigned long long>(m_writeRequests));
    }
}

Result CNtfsDefrag::Init(api::IDeviceRWBlock* device, api::IMessage* sink,
                         const VOZD_FS_DEFRAG* request) {
    m_moveNotices = request != nullptr && request->moveCode != 0;
    m_nameFiles = request != nullptr && (request->flags & kDefragNameFiles) != 0;
    Result r = MountForDefrag(device, sink, request);
    if (r != 0)
        return r;
    m_moveBuffer = static_cast<uint8_t*>(Memory()->Malloc(kMoveBufferBytes, 0));
    if (m_moveBuffer == nullptr)
        return api::kErrNoMemory;
    m_bufferClusters = std::max<uint32_t>(1, kMoveBufferBytes >> m_ClusterBits);
    return m_remap.InitRemap(m_defragDevice, m_TotalClusters, m_ClusterBits,
                             std::max<uint32_t>(kMoveBufferBytes, 1u << m_ClusterBits));
}

void CNtfsDefrag::EnableBreak(bool enable) {
    if (m_sink != nullptr && m_defragRequest != nullptr && m_defragRequest->breakCode != 0)
        (void)m_sink->SyncRequest(uint32_t(m_defragRequest->breakCode),
                                  reinterpret_cast<void*>(uintptr_t(enable ? 1 : 0)));
}

Result CNtfsDefrag::OnAnalyzeBegin(bool final) {
    if (!final) {
        m_items.clear();
        m_records.clear();
        for (RunList& runs : m_specialOld)
            runs.Truncate(0);
    }
    m_collectSpecial = !final;
    return CNtfsDefragBase::OnAnalyzeBegin(final);
}

Result CNtfsDefrag::OnFileItem(uint32_t record, uint32_t clusters, uint32_t key) {
    // The items stay only with a request, as the analysis of a volume
    // without one is for the report.
    try {
        m_items.push_back({clusters, key});
        m_records.push_back(record);
    } catch (const std::bad_alloc&) {
        return api::kErrNoMemory;
    }
    return 0;
}

Result CNtfsDefrag::DoDefrag() {
    EnableBreak(true);
    Result r = Analyze(false, 0);
    if (r != 0)
        return r;
    if (m_items.size() > 1) {
        NtfsDefragOrder order{m_items.data(), m_records.data(),
                              m_defragRequest != nullptr ? m_defragRequest->ordering : 0};
        QsortEx(m_items.size(), NtfsDefragOrder::CmpItemsEx, NtfsDefragOrder::SwpItemsEx, &order);
    }
    bool changed = false;
    r = Defrag(true, &changed);
    if (r != 0)
        return r;
    if (!changed) {
        if (m_sink != nullptr)
            (void)m_sink->MessageBox(0, "Volume is already defragged!");
        return 0;
    }
    // McAfee's boot-time encryption keeps its own map of where its files
    // lie: the user is asked twice whether to go on.
    if (SafebootCount() != 0) {
        for (int i = 0; i < 2; ++i)
            if (m_sink == nullptr ||
                m_sink->MessageBox(4,
                                   "%u safeboot file(s) found.\nIf McAfee's safeboot is activated "
                                   "you should cancel defragmentator!\nSelect \"Yes\" to stop "
                                   "defragmentator\nSelect \"No\" to continue defragmentator",
                                   SafebootCount()) == kAnswerYes)
                return api::kErrCancelled;
    }
    // A dirty volume or a live hibernation image is refused here, before
    // the volume is mounted again for writing.
    r = AllowWrites();
    if (r != 0)
        return r;
    EnableBreak(false);
    api::ITime* clock = GetTimeSource();
    const uint64_t started = clock != nullptr ? clock->Time() : 0;
    r = Defrag(false, &changed);
    EnableBreak(true);
    if (r != 0)
        return r;
    if (m_defragRequest != nullptr && (m_defragRequest->flags & kDefragNoAfterAnalysis) != 0)
        return 0;
    const uint64_t ended = clock != nullptr ? clock->Time() : 0;
    const uint64_t seconds = ended > started ? (ended - started) / 10000000 : 0;
    return Analyze(true, uint32_t(std::min<uint64_t>(seconds, UINT32_MAX)));
}

void CNtfsDefrag::SetOwner(uint32_t first, uint32_t count, uint32_t record) {
    if (count != 0)
        m_owners[first] = {count, record};
}

bool CNtfsDefrag::FindOwner(uint32_t cluster, uint32_t* first, uint32_t* length,
                            uint32_t* record) const {
    auto it = m_owners.upper_bound(cluster);
    if (it == m_owners.begin())
        return false;
    --it;
    if (uint64_t{it->first} + it->second.length <= cluster)
        return false;
    *first = it->first;
    *length = it->second.length;
    *record = it->second.record;
    return true;
}

// Cuts the owned ranges that meet [first, first + count) to what lies
// outside it.
void CNtfsDefrag::DropOwner(uint32_t first, uint32_t count) {
    const uint64_t end = uint64_t{first} + count;
    auto it = m_owners.upper_bound(first);
    if (it != m_owners.begin())
        --it;
    while (it != m_owners.end() && it->first < end) {
        const uint32_t s = it->first;
        const uint64_t e = uint64_t{s} + it->second.length;
        const uint32_t record = it->second.record;
        if (e <= first) {
            ++it;
            continue;
        }
        it = m_owners.erase(it);
        if (s < first)
            m_owners[s] = {first - s, record};
        if (e > end) {
            m_owners[uint32_t(end)] = {uint32_t(e - end), record};
            break;
        }
    }
}

Result CNtfsDefrag::CollectRecord(uint32_t number, bool fixed) {
    Result r = 0;
    CAutoFileMFTRecord rec(LoadBase(this, number, &r));
    if (rec.Get() == nullptr)
        return r == api::kErrNotFound ? 0 : r;
    return ForEachMovable(rec.Get(), [&](CAttribute* attr) -> Result {
        RunList* runs = attr->Runs();
        if (runs == nullptr)
            return 0;
        for (uint64_t i = 0; i < runs->Count(); ++i) {
            uint32_t vcn = 0, lcn = 0, length = 0;
            if (!runs->GetEntry(i, &vcn, &lcn, &length) || lcn == kLcnHole || length == 0)
                continue;
            if (fixed)
                m_fixed[lcn] = {lcn + length};
            else
                SetOwner(lcn, length, number);
        }
        return 0;
    });
}

// Every cluster a movable file holds has its owner; everything else that
// is used (files that stay, bad clusters, attributes an open index keeps)
// is fixed.
Result CNtfsDefrag::CollectOwners() {
    m_owners.clear();
    m_fixed.clear();
    for (uint32_t number : m_records) {
        if (m_sink != nullptr && m_sink->IsBreak(false))
            return api::kErrCancelled;
        const Result r = CollectRecord(number, StaysInPlace(number));
        if (r != 0)
            return r;
    }
    // What no movable file owns stays: the gaps between what is known are
    // looked at, cluster by cluster only where they are not free.
    std::vector<std::pair<uint32_t, uint32_t>> known;
    for (const auto& [first, owned] : m_owners)
        known.emplace_back(first, first + owned.length);
    for (const auto& [first, fixed] : m_fixed)
        known.emplace_back(first, fixed.end);
    std::sort(known.begin(), known.end());
    known.emplace_back(m_TotalClusters, m_TotalClusters);
    uint32_t at = 0;
    for (const auto& [first, end] : known) {
        if (first > at && !m_ClusterBitmap->IsFree(at, first - at)) {
            // Bad clusters are stepped over piece by piece instead.
            for (uint32_t c = at; c < first; ++c)
                if (m_ClusterBitmap->IsUsed(c, 1) &&
                    !HitsBadCluster(uint64_t{c} << m_ClusterBits, m_ClusterSize))
                    m_fixed[c] = {c + 1};
        }
        at = std::max(at, end);
    }
    // Neighbours merged, so that a lookup sees whole stretches.
    for (auto it = m_fixed.begin(); it != m_fixed.end();) {
        auto next = std::next(it);
        if (next != m_fixed.end() && next->first <= it->second.end) {
            it->second.end = std::max(it->second.end, next->second.end);
            m_fixed.erase(next);
            continue;
        }
        it = next;
    }
    return 0;
}

uint32_t CNtfsDefrag::NextFree(uint32_t at, uint32_t count, uint32_t* room) const {
    for (;;) {
        auto it = m_fixed.upper_bound(at);
        if (it != m_fixed.begin() && std::prev(it)->second.end > at) {
            at = std::prev(it)->second.end;
            continue;
        }
        uint64_t limit = it != m_fixed.end() ? it->first : uint64_t{m_TotalClusters};
        *room = uint32_t(std::min<uint64_t>(count, limit > at ? limit - at : 0));
        return at;
    }
}

uint32_t CNtfsDefrag::PlaceFile(uint32_t target, uint32_t clusters) const {
    uint32_t at = target;
    while (uint64_t{at} + clusters <= m_TotalClusters) {
        uint32_t room = 0;
        at = NextFree(at, clusters, &room);
        if (room == clusters)
            return at;
        at += room;
    }
    return target;
}

bool CNtfsDefrag::Unsettled(uint32_t first, uint32_t count) const {
    const uint64_t end = uint64_t{first} + count;
    auto it = m_unsettled.lower_bound(first);
    if (it != m_unsettled.end() && it->first < end)
        return true;
    // Ranges never overlap one another, so only the one before can reach in.
    return it != m_unsettled.begin() && std::prev(it)->second > first;
}

void CNtfsDefrag::Notice(uint32_t source, uint32_t destination, uint32_t count, uint32_t kind) {
    if (!m_moveNotices || m_sink == nullptr)
        return;
    VOZD_DEFRAG_MOVE move{source, destination, count, kind, nullptr};
    (void)m_sink->SyncRequest(uint32_t(m_defragRequest->moveCode), &move);
}

bool CNtfsDefrag::IsDefragBreak(bool memoryPass, bool stopping) {
    if (m_sink == nullptr || !m_sink->IsBreak(true))
        return false;
    if (stopping)
        return m_sink->MessageBox(4, kStoppingQuestion) == kAnswerYes;
    if (memoryPass)
        return true;  // nothing was written yet
    if (!m_mftDone) {
        (void)m_sink->PutMessage(1, "$MFT is not defragmented yet. To avoid problems please wait.");
        return false;
    }
    // Parked data must find room in files or free space when the stop
    // gives it back. On disk every piece is written into its owner as it
    // moves, so nothing is parked there and this is predictable.
    const uint64_t parked = m_remap.GetMappedCount();
    const uint64_t freeAll = m_remap.FreeClusters();
    const uint64_t free = freeAll > SpecialTotal() ? freeAll - SpecialTotal() : 0;
    uint64_t room = FreeWorkRecords();
    room += m_RecordBits >= m_ClusterBits ? free >> (m_RecordBits - m_ClusterBits)
                                          : free << (m_ClusterBits - m_RecordBits);
    m_notPredictable = room < parked / 270;
    if (m_notPredictable) {
        if (m_sink->MessageBox(4,
                               "The situation is not predictable.\n%u cluster(s) are not in "
                               "files.\nand there are only %u free cluster(s).\nDo you really "
                               "want to stop defragmentation?\n",
                               unsigned(parked), unsigned(free)) != kAnswerYes)
            return false;
        if (!SaveState()) {
            if (GetLog() != nullptr)
                (void)GetLog()->Trace(1, 0, "No memory to stop defragmentator");
            (void)m_sink->PutMessage(1, "No memory to stop defragmentator.");
            return false;
        }
    } else if (m_sink->MessageBox(4, "Do you really want to stop defragmentation?") != kAnswerYes) {
        return false;
    }
    m_mode |= kModeStop;
    return true;
}

Result CNtfsDefrag::MovePiece(CFileMFTRecord* file, CAttribute* attr, uint32_t vcn, uint32_t lcn,
                              uint32_t count) {
    api::IBaseLog* log = GetLog();
    uint32_t from = 0, length = 0;
    if (!attr->Runs()->LookupEntry(vcn, &from, &length) || from == kLcnHole)
        return NTFS_FAIL(log, api::kErrInconsistent);
    // A disposable file's pieces move without their data.
    const bool mapOnly = file->m_Number == m_noCopyRecord;
    if (!mapOnly)
        Notice(from, lcn, count, kDefragMoveDone);
    // Clusters given back since the journal last reached the disk are
    // still the old places of data as the disk knows them: those commits
    // go out before anything is written over them.
    Result r = 0;
    if (m_JournalActive && Unsettled(lcn, count)) {
        r = JnlFlush();
        m_unsettled.clear();
        if (r != 0)
            return NTFS_FAIL(log, r);
    }
    r = StartTransaction();
    if (r != 0)
        return NTFS_FAIL(log, r);
    uint32_t moved = 0;
    // While $MFT's data moves its first records are found through its runs,
    // not at the start the boot sector names.
    const bool mft = file->m_Number == kNtfsMftNumber;
    if (mft)
        m_State |= kNtfsMftByRuns;
    r = attr->Move(vcn, lcn, count, nullptr, m_moveBuffer, m_bufferClusters, mapOnly, &moved);
    // What moved is written back even after a failure: the data are in
    // place and the bitmap agrees with the runs.
    Result w = 0;
    if (attr->IsDirty()) {
        if (Device() != nullptr && !m_JournalActive)
            w = Device()->Flush(0);
        if (w == 0)
            w = UpdateMetaAttributes(file->m_Number, attr, attr->Runs());
        if (w == 0 && attr->Type() != kAttrAttributeList)
            w = attr->UpdateInFile(file);
        if (w == 0 && !m_JournalActive)
            w = Flush(false);
    }
    if (r == 0)
        r = w;
    if (r != 0) {
        (void)AbortTransaction();
        if (mft)
            m_State &= ~kNtfsMftByRuns;
        return NTFS_FAIL(log, r);
    }
    const bool due = m_FreesDue;
    m_FreesDue = true;
    r = EndTransaction();
    m_FreesDue = due;
    if (mft)
        m_State &= ~kNtfsMftByRuns;
    if (r != 0)
        return NTFS_FAIL(log, r);
    if (m_JournalActive && moved != 0)
        m_unsettled[from] = from + moved;
    DropOwner(from, moved);
    SetOwner(lcn, moved, file->m_Number);
    m_clustersMoved += moved;
    if (m_sink != nullptr)
        (void)m_sink->StepIt(moved);
    return 0;
}

uint64_t CNtfsDefrag::FindRoom(uint32_t count, uint32_t lo, uint32_t hi, uint64_t* first) {
    // The bitmap's own search picks the run that suits it best, which may
    // lie in [lo, hi): then the clusters past hi, and those below lo, are
    // walked in order.
    uint64_t n = m_ClusterBitmap->FindFree(count, hi, nullptr, 0, first);
    if (n != 0 && (*first + n <= lo || *first >= hi))
        return n;
    auto walk = [&](uint64_t from, uint64_t to) -> uint64_t {
        for (uint64_t c = from; c < to; ++c) {
            if (m_ClusterBitmap->IsUsed(c, 1))
                continue;
            uint64_t e = c + 1;
            while (e < to && e - c < count && !m_ClusterBitmap->IsUsed(e, 1))
                ++e;
            *first = c;
            return e - c;
        }
        return 0;
    };
    n = walk(hi, m_TotalClusters);
    return n != 0 ? n : walk(0, lo);
}

Result CNtfsDefrag::MoveAside(uint32_t record, uint32_t first, uint32_t count, uint32_t dest) {
    api::IBaseLog* log = GetLog();
    Result r = 0;
    CAutoFileMFTRecord rec(LoadBase(this, record, &r));
    if (rec.Get() == nullptr)
        return NTFS_FAIL(log, r == api::kErrNotFound ? api::kErrInconsistent : r);
    bool found = false;
    r = ForEachMovable(rec.Get(), [&](CAttribute* attr) -> Result {
        // The attribute being placed moves through the object its pass
        // holds, so that the pass sees its runs as they are.
        if (record == m_currentRecord && m_currentAttr != nullptr && attr != m_currentAttr &&
            attr->Type() == m_currentAttr->Type() && attr->IsValid() &&
            m_currentAttr->IsNamed(AttrName(attr->Header()), attr->Header().NameLength()))
            attr = m_currentAttr;
        RunList* runs = attr->Runs();
        if (found || runs == nullptr)
            return 0;
        for (uint64_t i = 0; i < runs->Count() && !found; ++i) {
            uint32_t vcn = 0, lcn = 0, length = 0;
            if (!runs->GetEntry(i, &vcn, &lcn, &length) || lcn == kLcnHole || first < lcn ||
                first >= uint64_t{lcn} + length)
                continue;
            found = true;
            uint32_t at = vcn + (first - lcn);
            uint32_t left = std::min<uint32_t>(count, lcn + length - first);
            while (left != 0) {
                const uint32_t n = std::min(left, m_bufferClusters);
                const Result m = MovePiece(rec.Get(), attr, at, dest, n);
                if (m != 0)
                    return m;
                at += n;
                dest += n;
                left -= n;
            }
        }
        return 0;
    });
    if (r != 0)
        return r;
    // The owner map said so, the runs do not: an internal fault.
    return found ? 0 : NTFS_FAIL(log, api::kErrInconsistent);
}

Result CNtfsDefrag::ParkOwned(uint32_t first, uint32_t count, uint32_t dest) {
    const uint64_t end = uint64_t{first} + count;
    for (;;) {
        auto it = m_owners.upper_bound(first);
        if (it != m_owners.begin() &&
            uint64_t{std::prev(it)->first} + std::prev(it)->second.length > first)
            --it;
        if (it == m_owners.end() || it->first >= end)
            return 0;
        const uint32_t s = std::max(it->first, first);
        const uint32_t e =
            uint32_t(std::min<uint64_t>(uint64_t{it->first} + it->second.length, end));
        const Result r = MoveAside(it->second.record, s, e - s, dest + (s - first));
        if (r != 0)
            return r;
    }
}

bool CNtfsDefrag::Blocked(uint32_t first, uint32_t count) {
    // Clusters taken since the plan (a grown $MFT, a new attribute list)
    // belong to no file of the plan: they stay where they are.
    bool blocked = false;
    for (uint32_t c = first; c < first + count; ++c) {
        uint32_t s = 0, n = 0, record = 0;
        if (m_ClusterBitmap->IsUsed(c, 1) && !FindOwner(c, &s, &n, &record)) {
            m_fixed[c] = {c + 1};
            blocked = true;
        }
    }
    return blocked;
}

void CNtfsDefrag::SyncWork(uint32_t first, uint32_t count) {
    for (uint32_t c = first; c < first + count; ++c)
        m_remap.MarkUsed(c, 1, m_ClusterBitmap->IsUsed(c, 1));
}

CNtfsDefrag::CEngineRemap::CEngineRemap(api::IBaseMemoryManager* mm, CNtfsDefrag* engine)
    : CNtfsDefragRemap(mm), m_engine(engine) {}

Result CNtfsDefrag::CEngineRemap::LookForFreeSpace(uint32_t hint, uint32_t count, uint32_t* start,
                                                   uint32_t* length, uint32_t option) {
    // One allocator: the engine's, told that the room is for parking.
    CNtfsDefrag& e = *m_engine;
    const bool parking = e.m_parkingOnDisk;
    e.m_parkingOnDisk = (e.m_mode & kModeNoWrites) == 0;
    const Result r = e.LookForFreeSpace(hint, count, start, length, int32_t(option));
    e.m_parkingOnDisk = parking;
    return r;
}

Result CNtfsDefrag::CEngineRemap::CopyAside(uint32_t a, uint32_t x, uint32_t n, bool* persisted) {
    // Each owner is written with the new place as its piece moves.
    *persisted = true;
    return m_engine->ParkOwned(a, n, x);
}

Result CNtfsDefrag::CEngineRemap::CopyToTarget(uint32_t source, uint32_t target, uint32_t count) {
    CNtfsDefrag& e = *m_engine;
    return e.MovePiece(e.m_pieceFile, e.m_pieceAttr, e.m_pieceVcn + (source - e.m_pieceLcn), target,
                       count);
}

Result CNtfsDefrag::s_OnDefragFragments(uint32_t vcn, uint32_t lcn, uint32_t length,
                                        void* context) {
    auto* ctx = static_cast<DefragFragmets*>(context);
    return ctx->engine->OnDefragFragments(vcn, lcn, length, ctx);
}

Result CNtfsDefrag::s_OnStopDefragFragments(uint32_t vcn, uint32_t lcn, uint32_t length,
                                            void* context) {
    auto* ctx = static_cast<DefragFragmets*>(context);
    return ctx->engine->OnStopDefragFragments(vcn, lcn, length, ctx);
}

Result CNtfsDefrag::OnStopDefragFragments(uint32_t vcn, uint32_t lcn, uint32_t length,
                                          DefragFragmets* ctx) {
    if (lcn == kLcnHole)
        return 0;
    // Breaking a stop loses data only while some lies where the maps
    // alone know of it.
    if ((m_mode & kModeStop) != 0 && m_remap.GetMappedCount() != 0 && m_sink != nullptr &&
        m_sink->IsBreak(true) && m_sink->MessageBox(4, kStoppingQuestion) == kAnswerYes) {
        ctx->stop = 1;
        return api::kErrCancelled;
    }
    // On disk every piece moved, parked ones included, is already in its
    // owner: the data lies where the runs say (a special file not reached
    // yet still holds its clusters). Only the plan has pieces that its
    // maps alone place.
    if (!ctx->memoryPass) {
        if (!ctx->newRuns->AddEntry(vcn, lcn, length))
            return NTFS_FAIL(GetLog(), api::kErrNoMemory);
        return 0;
    }
    if (ctx->special != 0) {
        // The plan gave its clusters back: what is still free is taken
        // where it is, the rest anywhere.
        uint32_t v = vcn, at = lcn, left = length;
        while (left != 0) {
            const bool free = m_remap.IsFree(at, 1);
            uint32_t k = 1;
            while (k < left && m_remap.IsFree(at + k, 1) == free)
                ++k;
            uint32_t place = at, n = k;
            if (free) {
                m_remap.MarkUsed(at, k, true);
            } else {
                const Result r = LookForFreeSpace(0, k, &place, &n, 1);
                if (r != 0)
                    return r;
                ctx->changed = 1;
            }
            if (!ctx->newRuns->AddEntry(v, place, n))
                return NTFS_FAIL(GetLog(), api::kErrNoMemory);
            v += n;
            at += n;
            left -= n;
        }
        return 0;
    }
    RunList piece(Memory(), RunList::kNoLimit);
    bool changed = false;
    if (!piece.AddEntry(vcn, lcn, length))
        return NTFS_FAIL(GetLog(), api::kErrNoMemory);
    const Result r = m_remap.UpdateMappedRun(&piece, &changed);
    if (r != 0)
        return NTFS_FAIL(GetLog(), r);
    for (uint64_t i = 0; i < piece.Count(); ++i) {
        uint32_t v = 0, l = 0, n = 0;
        piece.GetEntry(i, &v, &l, &n);
        if (!ctx->newRuns->AddEntry(v, l, n))
            return NTFS_FAIL(GetLog(), api::kErrNoMemory);
    }
    if (changed)
        ctx->changed = 1;
    return 0;
}

Result CNtfsDefrag::OnDefragFragments(uint32_t vcn, uint32_t lcn, uint32_t length,
                                      DefragFragmets* ctx) {
    if (ctx->stop != 0 || m_stop)
        return OnStopDefragFragments(vcn, lcn, length, ctx);
    if (lcn == kLcnHole)
        return 0;
    api::IBaseLog* log = GetLog();
    if (m_BadClusters != 0 &&
        HitsBadCluster(uint64_t{lcn} << m_ClusterBits, uint64_t{length} << m_ClusterBits))
        return NTFS_FAIL(log, api::kErrRead);
    const uint64_t end = uint64_t{vcn} + length;
    uint64_t v = vcn;
    while (v < end) {
        uint32_t cur = 0, len = 0;
        if (ctx->memoryPass) {
            // The plan changes no run: the enumerated one stands.
            cur = lcn + uint32_t(v - vcn);
            len = uint32_t(end - v);
        } else {
            // Moves so far may have changed the runs being walked.
            RunList* runs = ctx->attr->Runs();
            if (runs == nullptr || !runs->LookupEntry(uint32_t(v), &cur, &len) || len == 0)
                return NTFS_FAIL(log, api::kErrInconsistent);
            len = uint32_t(std::min<uint64_t>(len, end - v));
            if (cur == kLcnHole) {
                v += len;
                continue;
            }
        }
        uint32_t room = 0;
        const uint32_t piece = std::min(len, m_bufferClusters);
        uint32_t want = NextFree(ctx->target, piece, &room);
        if (m_BadClusters != 0) {
            const Result r = PlaceAroundBad(ctx, piece, &want, &room);
            if (r != 0)
                return r;
        }
        if (room == 0) {
            // The layout reached the end of the volume (its gaps before
            // fixed ranges took the room): what is not placed stays.
            m_stop = true;
            return OnStopDefragFragments(uint32_t(v), cur, uint32_t(end - v), ctx);
        }
        if (cur == want) {
            // A special file's clusters the plan gave back are its own again.
            if (ctx->memoryPass && ctx->special != 0)
                m_remap.MarkUsed(want, room, true);
            if (!ctx->newRuns->AddEntry(uint32_t(v), want, room))
                return NTFS_FAIL(log, api::kErrNoMemory);
            ctx->target = want + room;
            v += room;
            if (ctx->memoryPass && ctx->special == 0 && m_sink != nullptr)
                (void)m_sink->StepIt(room);
            continue;
        }
        ctx->changed = 1;
        if (ctx->memoryPass) {
            if (IsDefragBreak(true, false)) {
                ctx->stop = 1;
                return api::kErrCancelled;
            }
            if (!m_planLost && ctx->special != 0) {
                // Its data is not carried over: the place is only emptied.
                const Result r = m_remap.CreateAHole(want, room, true);
                if (r == api::kErrFormatLimit)
                    m_planLost = true;
                else if (r != 0)
                    return NTFS_FAIL(log, r);
                else
                    m_remap.MarkUsed(want, room, true);
            } else if (!m_planLost) {
                const Result r = m_remap.MoveClusters(cur, want, room, true);
                // Without room to park in, the plan's maps stop telling
                // the truth; the layout itself is still known.
                if (r == api::kErrFormatLimit)
                    m_planLost = true;
                else if (r != 0)
                    return NTFS_FAIL(log, r);
            }
            if (!ctx->newRuns->AddEntry(uint32_t(v), want, room))
                return NTFS_FAIL(log, api::kErrNoMemory);
            if (ctx->special == 0) {
                m_clustersToMove += room;
                if (m_sink != nullptr)
                    (void)m_sink->StepIt(room);
            }
            ctx->target = want + room;
            v += room;
            continue;
        }
        if (IsDefragBreak(false, false)) {
            ctx->stop = 1;
            return OnStopDefragFragments(uint32_t(v), cur, uint32_t(end - v), ctx);
        }
        if (Blocked(want, room))
            continue;
        // The remapping sees the clusters as the volume's bitmap has them.
        const uint32_t n = std::min(room, len);
        SyncWork(want, room);
        SyncWork(cur, n);
        m_pieceFile = ctx->file;
        m_pieceAttr = ctx->attr;
        m_pieceVcn = uint32_t(v);
        m_pieceLcn = cur;
        m_avoidStart = want;
        m_avoidEnd = std::max(ctx->layoutEnd, want + room);
        m_pieceEnd = want + room;
        if (ctx->special != 0)
            m_noCopyRecord = ctx->file->m_Number;
        const Result r = m_remap.MoveClusters(cur, want, n, false);
        m_noCopyRecord = ~uint32_t{0};
        if (r != 0)
            return r;
        if (!ctx->newRuns->AddEntry(uint32_t(v), want, n))
            return NTFS_FAIL(log, api::kErrNoMemory);
        ctx->target = want + n;
        v += n;
    }
    return 0;
}

const char* CNtfsDefrag::GetAName(const uint8_t* fileName, uint32_t* length) {
    const uint32_t units = fileName[ntfs_fn::kNameLength];
    const uint8_t* name = fileName + ntfs_fn::kName;
    uint64_t got = 0;
    if (GetStringManager() == nullptr ||
        GetStringManager()->Convert(kNameUtf16, name, units, kNameUtf8, m_name, kNameBufferBytes,
                                    &got) != 0) {
        if (GetLog() != nullptr)
            (void)GetLog()->Trace(1, 0, "Impossible to convert name with supplied string manager");
        got = std::min<uint32_t>(units, kNameBufferBytes);
        for (uint64_t i = 0; i < got; ++i)
            m_name[i] = char(name[2 * i]);
    }
    got = std::min<uint64_t>(got, kNameBufferBytes);
    m_name[got] = 0;
    *length = uint32_t(std::strlen(m_name));
    return m_name;
}

Result CNtfsDefrag::ShowBad(CFileMFTRecord* record) {
    if (m_sink == nullptr || m_defragRequest == nullptr || m_defragRequest->badCode == 0)
        return api::kErrObjectsOpen;
    // The first name, the Win32 one when the first is for DOS only.
    const uint8_t* name = record->FindName(nullptr, [](const uint8_t* value) {
        return value[ntfs_fn::kNamespace] != ntfs_fn::kNamespaceDos;
    });
    if (name == nullptr)
        return NTFS_FAIL(GetLog(), api::kErrInconsistent);
    uint32_t length = 0;
    const char* text = GetAName(name, &length);
    uint32_t attributes = 0;
    std::memcpy(&attributes, name + ntfs_fn::kFileAttributes, sizeof attributes);
    const bool directory = (attributes & ntfs_fa::kDirectoryIndex) != 0;
    std::vector<uint8_t> notice(size_t{length} + 5, 0);
    notice[0] = uint8_t(length);
    notice[1] = uint8_t(length >> 8);
    notice[3] = directory ? 1 : 0;
    std::memcpy(notice.data() + 4, text, length);
    if (GetLog() != nullptr)
        (void)GetLog()->Trace(1, 0, "%s %s cannot be defragmented because of bad blocks.",
                              directory ? "Dir" : "File", text);
    if (m_sink->SyncRequest(uint32_t(m_defragRequest->badCode), notice.data()) == 0)
        return api::kErrCancelled;
    return 0;
}

Result CNtfsDefrag::DefragRecord(uint32_t number, size_t item, uint32_t* target, bool memoryPass,
                                 bool stopping, bool* changed, bool* breakFlag) {
    const uint32_t entry = *target;
    for (;;) {
        Result r = 0;
        CAutoFileMFTRecord rec(LoadBase(this, number, &r));
        if (rec.Get() == nullptr)
            return r == api::kErrNotFound ? 0 : r;
        uint32_t clusters = 0;
        r = ForEachMovable(rec.Get(), [&](CAttribute* attr) -> Result {
            RunList* runs = attr->Runs();
            for (uint64_t i = 0; runs != nullptr && i < runs->Count(); ++i) {
                uint32_t vcn = 0, lcn = 0, length = 0;
                if (runs->GetEntry(i, &vcn, &lcn, &length) && lcn != kLcnHole)
                    clusters += length;
            }
            return 0;
        });
        if (r != 0 || clusters == 0)
            return r;
        if (!memoryPass && m_nameFiles && m_sink != nullptr) {
            const uint8_t* name = rec->GetNameByPos(0);
            uint32_t length = 0;
            if (name != nullptr)
                (void)m_sink->PutMessage(2, "%s", GetAName(name, &length));
        }
        const uint32_t start = PlaceFile(*target, clusters);
        const uint32_t end = start + clusters;
        RunList newRuns(Memory(), RunList::kNoLimit);
        DefragFragmets ctx{this,
                           &newRuns,
                           start,
                           uint8_t(memoryPass ? 1 : 0),
                           0,
                           0,
                           uint8_t(stopping ? 1 : 0),
                           rec.Get(),
                           nullptr,
                           end};
        r = ForEachMovable(rec.Get(), [&](CAttribute* attr) -> Result {
            if (ctx.stop == 0 && !m_stop && IsDefragBreak(memoryPass, stopping)) {
                ctx.stop = 1;
                if (memoryPass)
                    return api::kErrCancelled;
            }
            newRuns.Truncate(0);
            ctx.attr = attr;
            const int32_t special = attr->IsUnnamedData() ? SpecialIndex(number) : -1;
            ctx.special = special >= 0 ? 1 : 0;
            m_currentRecord = number;
            m_currentAttr = attr;
            const Result d = attr->EnumerateFragments(
                ctx.stop != 0 ? s_OnStopDefragFragments : s_OnDefragFragments, &ctx);
            m_currentRecord = ~uint32_t{0};
            m_currentAttr = nullptr;
            ctx.special = 0;
            // A special file's new runs are kept (the skipped ones are
            // those without).
            if (d == 0 && special >= 0 && !m_specialNew[special].Clone(newRuns))
                return NTFS_FAIL(GetLog(), api::kErrNoMemory);
            return d;
        });
        if (ctx.changed != 0)
            *changed = true;
        // The file's room stays its own even when it did not move in whole.
        *target = std::max(ctx.target, end);
        if (r != 0)
            return r;
        if (number == kNtfsMftNumber && !memoryPass) {
            r = FinishMft();
            if (r != 0)
                return r;
        }
        if (ctx.stop == 0 || memoryPass || stopping)
            return 0;
        *breakFlag = true;
        bool done = false;
        r = StopDefrag(item, &done);
        if (r != 0 || done)
            return r;
        // The stop could not be carried out: the file goes on.
        *breakFlag = false;
        *target = entry;
        if (m_sink != nullptr)
            (void)m_sink->NewProgress(0, m_clustersToMove, "Continue defragging NTFS on disk...");
    }
}

Result CNtfsDefrag::MainCycle(uint32_t* target, size_t first, bool memoryPass, bool stopping,
                              bool* breakFlag, bool* changed) {
    for (size_t i = first; i < m_records.size(); ++i) {
        if (*breakFlag)
            return 0;
        // Past the layout's end only the plan has pieces to give back.
        if (m_stop && !memoryPass)
            return 0;
        const uint32_t number = m_records[i];
        if (StaysInPlace(number))
            continue;
        Result r = DefragRecord(number, i, target, memoryPass, stopping, changed, breakFlag);
        // Without room to move aside what stands in its way, the file
        // keeps what did not move yet and the next one goes on.
        if (r == api::kErrFormatLimit && !memoryPass) {
            m_crowded = true;
            r = 0;
        }
        if (r != 0)
            return r;
        // A stop with nothing parked any more: the special files not
        // reached keep their clusters.
        if (stopping && m_remap.DirectMap().Count() == 1)
            return DefragSkipped(target, memoryPass, stopping, breakFlag, changed);
    }
    return 0;
}

Result CNtfsDefrag::Defrag(bool memoryPass, bool* changed) {
    *changed = false;
    m_stop = false;
    m_crowded = false;
    m_mftDone = false;
    m_planLost = false;
    m_mode = memoryPass ? kModeMemory : kModeDisk;
    // Moves run in the driver journal, one transaction per piece, so that
    // a cut leaves each piece at its old place or wholly at its new one.
    // The journal writes to the raw device; the driver reads through the
    // view, which shows the volume as the moves so far left it (every
    // parked piece being written into its owner at once, that is the disk
    // itself).
    NtfsWorkJournal journal(this);
    Result r = 0;
    if (!memoryPass) {
        r = journal.Open();
        InstallView();
    }
    // Records the plan needed beyond the MFT's end are added first.
    if (r == 0 && !memoryPass && m_extraNeeded != 0) {
        if (m_sink != nullptr)
            (void)m_sink->PutMessage(1, "Increasing MFT...");
        m_mftDone = false;
        const uint64_t before = m_ClusterBitmap->GetOnes();
        r = ResizeMft(m_extraNeeded);
        if (r == 0)
            r = Flush(false);
        const uint64_t after = m_ClusterBitmap->GetOnes();
        if (after > before)
            m_clustersToMove += after - before;
    }
    if (r == 0)
        r = CollectOwners();
    // The plan starts from the volume's bitmaps and an empty remapping.
    if (r == 0)
        r = PrepareWork();
    if (memoryPass) {
        m_clustersToMove = 0;
        const uint64_t used = m_ClusterBitmap->GetOnes();
        const uint64_t fixed = uint64_t{m_bootClusters} + SpecialTotal();
        if (m_sink != nullptr)
            (void)m_sink->NewProgress(0, used > fixed ? used - fixed : 0,
                                      "Defragging NTFS in memory...");
    } else if (m_sink != nullptr) {
        (void)m_sink->NewProgress(0, m_clustersToMove, "Defragging NTFS on disk...");
    }
    // Moves may use the MFT zone.
    const uint64_t zoneFirst = m_ClusterBitmap->GetZoneBit();
    const uint64_t zoneLength = m_ClusterBitmap->GetZoneLen();
    m_ClusterBitmap->SetZone(0, 0);
    uint32_t target = m_bootClusters;
    bool breakFlag = false;
    if (r == 0)
        r = MainCycle(&target, 0, memoryPass, false, &breakFlag, changed);
    // The special files' new places are taken (on disk their moves took
    // them already).
    for (uint32_t i = 0; r == 0 && !memoryPass && i < kDefragSpecialFiles; ++i) {
        m_remap.MarkAllRunsInNewBitmap(m_specialNew[i], false);
        for (uint64_t k = 0; k < m_specialNew[i].Count(); ++k) {
            uint32_t vcn = 0, lcn = 0, length = 0;
            m_specialNew[i].GetEntry(k, &vcn, &lcn, &length);
            if (lcn != kLcnHole && length != 0 && !m_ClusterBitmap->IsUsed(lcn, length)) {
                for (uint32_t c = lcn; c < lcn + length; ++c)
                    if (!m_ClusterBitmap->IsUsed(c, 1))
                        (void)m_ClusterBitmap->MarkAsUsed(c, 1);
            }
        }
    }
    Result c = memoryPass ? 0 : Flush(false);
    const Result j = memoryPass ? 0 : journal.Close();
    if (c == 0)
        c = j;
    RemoveView();
    m_ClusterBitmap->SetZone(zoneFirst, zoneLength);
    m_mode = 0;
    if (memoryPass && m_extraNeeded != 0 && GetLog() != nullptr)
        (void)GetLog()->Trace(1, 0, "The operation requires %u additional MFT records",
                              m_extraNeeded);
    // Every piece the plan parks belongs to a file it reaches later; on disk
    // nothing stays parked at all, each owner being written as it moves.
    const bool parkedLeft = memoryPass ? *changed && !m_planLost && m_remap.DirectMap().Count() != 1
                                       : m_remap.GetMappedCount() != 0;
    if (r == 0 && c == 0 && parkedLeft) {
        if (m_sink != nullptr)
            (void)m_sink->MessageBox(0, "Impossible defragment due to internal error!");
        if (GetLog() != nullptr) {
            (void)GetLog()->Trace(16, 0, "Direct Map");
            m_remap.DirectMap().Trace(GetLog());
            (void)GetLog()->Trace(16, 0, "Inverse Map");
            m_remap.InverseMap().Trace(GetLog());
        }
        return NTFS_FAIL(GetLog(), api::kErrInvalid);
    }
    if (r == 0 && c == 0 && m_crowded)
        r = NTFS_FAIL(GetLog(), api::kErrFormatLimit);
    return r != 0 ? r : c;
}

Result FullNtfsDefrag(api::IBaseMemoryManager* mm, api::IDeviceRWBlock* device,
                      api::IBaseStringManager* sm, api::ITime* time, api::IMessage* sink,
                      const VOZD_FS_DEFRAG* request, VOZD_DEFRAG_REPORT* report,
                      uint32_t reportSize, uint32_t* reportSizeOut,
                      VOZD_FILESYSTEM_STATISTICS* statistics) {
    (void)statistics;
    if (mm == nullptr || device == nullptr || sm == nullptr || time == nullptr)
        return api::kErrInvalid;
    if (sink != nullptr)
        (void)sink->IsBreak(true);
    auto* engine = new (mm) CNtfsDefrag(mm, sm, time);
    if (engine == nullptr)
        return api::kErrNoMemory;
    Result r = engine->Init(device, sink, request);
    if (r == 0)
        r = engine->DoDefrag();
    uint32_t local = 0;
    if (r == 0)
        engine->DeliverReport(report, reportSize,
                              reportSizeOut != nullptr ? reportSizeOut : &local);
    engine->Destroy();
    return r;
}

}  // namespace VOZD
