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
constexpr uint32_t kBootRecord = 7;
constexpr uint32_t kBadClusRecord = 8;
constexpr int kAnswerYes = 6;
constexpr uint64_t kDefragNameFiles = 0x40000000;
constexpr uint32_t kNameBytes = 256;

// Files that stay where they are: $MFT and its mirror (the boot sector
// names their places), $LogFile (the driver journal lives in it), $Bitmap
// (written through while everything moves), $Boot and $BadClus.
bool StaysInPlace(uint32_t number) {
    return number <= 2 || number == 6 || number == kBootRecord || number == kBadClusRecord;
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
        CAttribute* attr = nullptr;
        CAttribute* temp = nullptr;
        if (file->m_Index != nullptr && indexAllocation) {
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
    if (!rec->InUse() || rec->BaseReference().number != 0) {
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
    : CNtfsDefragBase(mm, sm, time) {}

CNtfsDefrag::~CNtfsDefrag() {
    if (m_MoveBuffer != nullptr)
        Memory()->Free(m_MoveBuffer);
}

Result CNtfsDefrag::Init(api::IDeviceRWBlock* device, api::IMessage* sink,
                         const VOZD_FS_DEFRAG* request) {
    m_MoveNotices = request != nullptr && request->moveCode != 0;
    m_NameFiles = request != nullptr && (request->flags & kDefragNameFiles) != 0;
    Result r = MountForDefrag(device, sink, request);
    if (r != 0)
        return r;
    m_MoveBuffer = static_cast<uint8_t*>(Memory()->Malloc(kMoveBufferBytes, 0));
    if (m_MoveBuffer == nullptr)
        return api::kErrNoMemory;
    m_BufferClusters = std::max<uint32_t>(1, kMoveBufferBytes >> m_ClusterBits);
    return 0;
}

void CNtfsDefrag::EnableBreak(bool enable) {
    if (m_Sink != nullptr && m_DefragRequest != nullptr && m_DefragRequest->breakCode != 0)
        (void)m_Sink->SyncRequest(uint32_t(m_DefragRequest->breakCode),
                                  reinterpret_cast<void*>(uintptr_t(enable ? 1 : 0)));
}

Result CNtfsDefrag::OnAnalyzeBegin(bool final) {
    if (!final) {
        m_Items.clear();
        m_Records.clear();
    }
    return CNtfsDefragBase::OnAnalyzeBegin(final);
}

Result CNtfsDefrag::OnFileItem(uint32_t record, uint32_t clusters, uint32_t key) {
    // The items stay only with a request, as the analysis of a volume
    // without one is for the report.
    try {
        m_Items.push_back({clusters, key});
        m_Records.push_back(record);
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
    if (m_Items.size() > 1) {
        NtfsDefragOrder order{m_Items.data(), m_Records.data(),
                              m_DefragRequest != nullptr ? m_DefragRequest->ordering : 0};
        QsortEx(m_Items.size(), NtfsDefragOrder::CmpItemsEx, NtfsDefragOrder::SwpItemsEx, &order);
    }
    bool changed = false;
    r = Defrag(true, &changed);
    if (r != 0)
        return r;
    if (!changed) {
        if (m_Sink != nullptr)
            (void)m_Sink->MessageBox(0, "Volume is already defragged!");
        return 0;
    }
    // McAfee's boot-time encryption keeps its own map of where its files
    // lie: the user is asked twice whether to go on.
    if (SafebootCount() != 0) {
        for (int i = 0; i < 2; ++i)
            if (m_Sink == nullptr ||
                m_Sink->MessageBox(4,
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
    if (m_DefragRequest != nullptr && (m_DefragRequest->flags & kDefragNoAfterAnalysis) != 0)
        return 0;
    const uint64_t ended = clock != nullptr ? clock->Time() : 0;
    const uint64_t seconds = ended > started ? (ended - started) / 10000000 : 0;
    return Analyze(true, uint32_t(std::min<uint64_t>(seconds, UINT32_MAX)));
}

void CNtfsDefrag::SetOwner(uint32_t first, uint32_t count, uint32_t record) {
    if (count != 0)
        m_Owners[first] = {count, record};
}

bool CNtfsDefrag::FindOwner(uint32_t cluster, uint32_t* first, uint32_t* length,
                            uint32_t* record) const {
    auto it = m_Owners.upper_bound(cluster);
    if (it == m_Owners.begin())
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
    auto it = m_Owners.upper_bound(first);
    if (it != m_Owners.begin())
        --it;
    while (it != m_Owners.end() && it->first < end) {
        const uint32_t s = it->first;
        const uint64_t e = uint64_t{s} + it->second.length;
        const uint32_t record = it->second.record;
        if (e <= first) {
            ++it;
            continue;
        }
        it = m_Owners.erase(it);
        if (s < first)
            m_Owners[s] = {first - s, record};
        if (e > end) {
            m_Owners[uint32_t(end)] = {uint32_t(e - end), record};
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
                m_Fixed[lcn] = {lcn + length};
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
    m_Owners.clear();
    m_Fixed.clear();
    for (uint32_t number : m_Records) {
        if (m_Sink != nullptr && m_Sink->IsBreak(false))
            return api::kErrCancelled;
        const Result r = CollectRecord(number, StaysInPlace(number));
        if (r != 0)
            return r;
    }
    // What no movable file owns stays: the gaps between what is known are
    // looked at, cluster by cluster only where they are not free.
    std::vector<std::pair<uint32_t, uint32_t>> known;
    for (const auto& [first, owned] : m_Owners)
        known.emplace_back(first, first + owned.length);
    for (const auto& [first, fixed] : m_Fixed)
        known.emplace_back(first, fixed.end);
    std::sort(known.begin(), known.end());
    known.emplace_back(m_TotalClusters, m_TotalClusters);
    uint32_t at = 0;
    for (const auto& [first, end] : known) {
        if (first > at && !m_ClusterBitmap->IsFree(at, first - at)) {
            for (uint32_t c = at; c < first; ++c)
                if (m_ClusterBitmap->IsUsed(c, 1))
                    m_Fixed[c] = {c + 1};
        }
        at = std::max(at, end);
    }
    // Neighbours merged, so that a lookup sees whole stretches.
    for (auto it = m_Fixed.begin(); it != m_Fixed.end();) {
        auto next = std::next(it);
        if (next != m_Fixed.end() && next->first <= it->second.end) {
            it->second.end = std::max(it->second.end, next->second.end);
            m_Fixed.erase(next);
            continue;
        }
        it = next;
    }
    return 0;
}

uint32_t CNtfsDefrag::NextFree(uint32_t at, uint32_t count, uint32_t* room) const {
    for (;;) {
        auto it = m_Fixed.upper_bound(at);
        if (it != m_Fixed.begin() && std::prev(it)->second.end > at) {
            at = std::prev(it)->second.end;
            continue;
        }
        uint64_t limit = it != m_Fixed.end() ? it->first : uint64_t{m_TotalClusters};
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
    auto it = m_Unsettled.lower_bound(first);
    if (it != m_Unsettled.end() && it->first < end)
        return true;
    // Ranges never overlap one another, so only the one before can reach in.
    return it != m_Unsettled.begin() && std::prev(it)->second > first;
}

void CNtfsDefrag::Notice(uint32_t source, uint32_t destination, uint32_t count, uint32_t kind) {
    if (!m_MoveNotices || m_Sink == nullptr)
        return;
    VOZD_DEFRAG_MOVE move{source, destination, count, kind, nullptr};
    (void)m_Sink->SyncRequest(uint32_t(m_DefragRequest->moveCode), &move);
}

bool CNtfsDefrag::IsDefragBreak(bool memoryPass) {
    if (m_Sink == nullptr || !m_Sink->IsBreak(true))
        return false;
    if (memoryPass)
        return true;
    // Every move so far is written: a stop leaves a sound volume.
    return m_Sink->MessageBox(4, "Do you really want to stop defragmentation?") == kAnswerYes;
}

Result CNtfsDefrag::MovePiece(CFileMFTRecord* file, CAttribute* attr, uint32_t vcn, uint32_t lcn,
                              uint32_t count) {
    api::IBaseLog* log = GetLog();
    uint32_t from = 0, length = 0;
    if (!attr->Runs()->LookupEntry(vcn, &from, &length) || from == kLcnHole)
        return NTFS_FAIL(log, api::kErrInconsistent);
    Notice(from, lcn, count, kDefragMoveDone);
    // Clusters given back since the journal last reached the disk are
    // still the old places of data as the disk knows them: those commits
    // go out before anything is written over them.
    Result r = 0;
    if (m_JournalActive && Unsettled(lcn, count)) {
        r = JnlFlush();
        m_Unsettled.clear();
        if (r != 0)
            return NTFS_FAIL(log, r);
    }
    r = StartTransaction();
    if (r != 0)
        return NTFS_FAIL(log, r);
    uint32_t moved = 0;
    r = attr->Move(vcn, lcn, count, nullptr, m_MoveBuffer, m_BufferClusters, false, &moved);
    // What moved is written back even after a failure: the data are in
    // place and the bitmap agrees with the runs.
    Result w = 0;
    if (attr->IsDirty()) {
        if (Device() != nullptr && !m_JournalActive)
            w = Device()->Flush(0);
        if (w == 0 && attr->Type() != kAttrAttributeList)
            w = attr->UpdateInFile(file);
        if (w == 0 && !m_JournalActive)
            w = Flush(false);
    }
    if (r == 0)
        r = w;
    if (r != 0) {
        (void)AbortTransaction();
        return NTFS_FAIL(log, r);
    }
    const bool due = m_FreesDue;
    m_FreesDue = true;
    r = EndTransaction();
    m_FreesDue = due;
    if (r != 0)
        return NTFS_FAIL(log, r);
    if (m_JournalActive && moved != 0)
        m_Unsettled[from] = from + moved;
    DropOwner(from, moved);
    SetOwner(lcn, moved, file->m_Number);
    m_ClustersMoved += moved;
    if (m_Sink != nullptr)
        (void)m_Sink->StepIt(moved);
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

Result CNtfsDefrag::MoveAside(uint32_t record, uint32_t first, uint32_t count, uint32_t avoidStart,
                              uint32_t avoidEnd, uint32_t pieceEnd) {
    api::IBaseLog* log = GetLog();
    Result r = 0;
    CAutoFileMFTRecord rec(LoadBase(this, record, &r));
    if (rec.Get() == nullptr)
        return NTFS_FAIL(log, r == api::kErrNotFound ? api::kErrInconsistent : r);
    bool found = false;
    r = ForEachMovable(rec.Get(), [&](CAttribute* attr) -> Result {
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
                // Free clusters past the file being placed, else before it;
                // on a full volume, anywhere but the piece's own place (what
                // lands in the file's later room moves once more).
                uint64_t x = 0;
                const uint32_t want = std::min(left, m_BufferClusters);
                uint64_t n = FindRoom(want, avoidStart, avoidEnd, &x);
                if (n == 0)
                    n = FindRoom(want, avoidStart, pieceEnd, &x);
                if (n == 0)
                    return NTFS_FAIL(log, api::kErrFormatLimit);
                const Result m = MovePiece(rec.Get(), attr, at, uint32_t(x), uint32_t(n));
                if (m != 0)
                    return m;
                at += uint32_t(n);
                left -= uint32_t(n);
            }
        }
        return 0;
    });
    if (r != 0)
        return r;
    // The owner map said so, the runs do not: an internal fault.
    return found ? 0 : NTFS_FAIL(log, api::kErrInconsistent);
}

Result CNtfsDefrag::MakeRoom(uint32_t first, uint32_t count, uint32_t avoidEnd, bool* blocked) {
    *blocked = false;
    const uint64_t end = uint64_t{first} + count;
    for (;;) {
        auto it = m_Owners.upper_bound(first);
        if (it != m_Owners.begin() &&
            uint64_t{std::prev(it)->first} + std::prev(it)->second.length > first)
            --it;
        if (it == m_Owners.end() || it->first >= end)
            break;
        const uint32_t s = std::max(it->first, first);
        const uint32_t e =
            uint32_t(std::min<uint64_t>(uint64_t{it->first} + it->second.length, end));
        const Result r = MoveAside(it->second.record, s, e - s, first, avoidEnd, uint32_t(end));
        if (r != 0)
            return r;
    }
    if (m_ClusterBitmap->IsFree(first, count))
        return 0;
    // Clusters taken since the plan (a grown $MFT, a new attribute list)
    // stay where they are.
    for (uint32_t c = first; c < end; ++c)
        if (m_ClusterBitmap->IsUsed(c, 1))
            m_Fixed[c] = {c + 1};
    *blocked = true;
    return 0;
}

Result CNtfsDefrag::DefragAttribute(CFileMFTRecord* file, CAttribute* attr, uint32_t* cursor,
                                    uint32_t layoutEnd, bool memoryPass, bool* changed) {
    const uint64_t total = attr->AllocatedClusters();
    uint64_t vcn = 0;
    while (vcn < total) {
        RunList* runs = attr->Runs();
        uint32_t lcn = 0, length = 0;
        if (runs == nullptr || !runs->LookupEntry(uint32_t(vcn), &lcn, &length) || length == 0)
            return NTFS_FAIL(GetLog(), api::kErrInconsistent);
        length = uint32_t(std::min<uint64_t>(length, total - vcn));
        if (lcn == kLcnHole) {
            vcn += length;
            continue;
        }
        uint32_t room = 0;
        const uint32_t want = NextFree(*cursor, std::min(length, m_BufferClusters), &room);
        if (room == 0) {
            // The layout reached the end of the volume (its gaps before
            // fixed ranges took the room): what is not placed stays.
            m_Stop = true;
            return 0;
        }
        if (lcn == want) {
            *cursor = want + room;
            vcn += room;
            continue;
        }
        *changed = true;
        if (memoryPass) {
            m_ClustersToMove += room;
            if (m_Sink != nullptr)
                (void)m_Sink->StepIt(room);
            if (IsDefragBreak(true))
                return api::kErrCancelled;
            *cursor = want + room;
            vcn += room;
            continue;
        }
        if (IsDefragBreak(false)) {
            m_Stop = true;
            return 0;
        }
        bool blocked = false;
        Result r = MakeRoom(want, room, std::max(layoutEnd, want + room), &blocked);
        if (r != 0)
            return r;
        if (blocked)
            continue;
        // Moving aside may have taken some of this very piece.
        if (!runs->LookupEntry(uint32_t(vcn), &lcn, &length) || lcn == kLcnHole)
            return NTFS_FAIL(GetLog(), api::kErrInconsistent);
        const uint32_t n = std::min(room, length);
        r = MovePiece(file, attr, uint32_t(vcn), want, n);
        if (r != 0)
            return r;
        *cursor = want + n;
        vcn += n;
    }
    return 0;
}

Result CNtfsDefrag::DefragRecord(uint32_t number, uint32_t* target, bool memoryPass,
                                 bool* changed) {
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
    if (!memoryPass && m_NameFiles && m_Sink != nullptr) {
        const uint8_t* name = rec->GetNameByPos(0);
        char text[kNameBytes + 1] = {};
        uint64_t got = 0;
        if (name != nullptr && GetStringManager() != nullptr &&
            GetStringManager()->Convert(kNameUtf16, name + ntfs_fn::kName,
                                        name[ntfs_fn::kNameLength], kNameUtf8, text, kNameBytes,
                                        &got) == 0)
            (void)m_Sink->PutMessage(2, "%s", text);
    }
    const uint32_t start = PlaceFile(*target, clusters);
    const uint32_t end = start + clusters;
    uint32_t cursor = start;
    r = ForEachMovable(rec.Get(), [&](CAttribute* attr) -> Result {
        if (m_Stop)
            return 0;  // a confirmed stop, or the layout is full
        return DefragAttribute(rec.Get(), attr, &cursor, end, memoryPass, changed);
    });
    // The file's room stays its own even when it did not move in whole.
    *target = std::max(cursor, end);
    return r;
}

Result CNtfsDefrag::Defrag(bool memoryPass, bool* changed) {
    *changed = false;
    m_Stop = false;
    Result r = CollectOwners();
    if (r != 0)
        return r;
    if (memoryPass) {
        m_ClustersToMove = 0;
        if (m_Sink != nullptr)
            (void)m_Sink->NewProgress(0, m_ClusterBitmap->GetOnes(),
                                      "Defragging NTFS in memory...");
    } else if (m_Sink != nullptr) {
        (void)m_Sink->NewProgress(0, m_ClustersToMove, "Defragging NTFS on disk...");
    }
    // Moves may use the MFT zone; they run in the driver journal, one
    // transaction per piece, so that a cut leaves each piece at its old
    // place or wholly at its new one.
    const uint64_t zoneFirst = m_ClusterBitmap->GetZoneBit();
    const uint64_t zoneLength = m_ClusterBitmap->GetZoneLen();
    m_ClusterBitmap->SetZone(0, 0);
    NtfsWorkJournal journal(this);
    if (!memoryPass)
        r = journal.Open();
    uint32_t target = m_BootClusters;
    bool crowded = false;
    for (size_t i = 0; r == 0 && i < m_Records.size() && !m_Stop; ++i) {
        const uint32_t number = m_Records[i];
        if (StaysInPlace(number))
            continue;
        if (IsDefragBreak(memoryPass)) {
            if (memoryPass)
                r = api::kErrCancelled;
            else
                m_Stop = true;
            break;
        }
        r = DefragRecord(number, &target, memoryPass, changed);
        // Without room to move aside what stands in its way, the file
        // keeps what did not move yet and the next one goes on.
        if (r == api::kErrFormatLimit && !memoryPass) {
            crowded = true;
            r = 0;
        }
    }
    Result c = memoryPass ? 0 : Flush(false);
    const Result j = memoryPass ? 0 : journal.Close();
    if (c == 0)
        c = j;
    m_ClusterBitmap->SetZone(zoneFirst, zoneLength);
    if (r == 0 && c == 0 && crowded)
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
