// The second NTFS defragmenter. The analysis (shared with the first engine)
// refuses an inconsistent volume and lists every fragment; the files are
// put in the requested order and each fragmented attribute moves, in that
// order, into the lowest free run that holds it whole. The special files
// are emptied first and get their space back on every way out.
#include "vozd/src/ntfs/ntdfrg2.h"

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

constexpr uint32_t kMoveBuffer = 0x2000000;
constexpr uint32_t kBootRecord = 7;
constexpr uint32_t kFirstMovableRecord = 16;
const char* const kSpecialShort[kDefragSpecialFiles] = {"pagefile", "hiberfil", "swapfile"};

struct SortContext {
    std::vector<NtfsDfrgItem2>* items;
    uint64_t options;
};

int CompareAt(size_t a, size_t b, void* context) {
    auto* c = static_cast<SortContext*>(context);
    return CmpItemsEx((*c->items)[a], (*c->items)[b], c->options);
}

void SwapAt(size_t a, size_t b, void* context) {
    auto* c = static_cast<SortContext*>(context);
    SwpItemsEx((*c->items)[a], (*c->items)[b]);
}

// An attribute of a file to be moved, named again after every write-back
// (which may move the headers inside the records).
struct AttrKey {
    uint32_t type;
    uint32_t nameLength;
    uint16_t name[256];
};

bool SameName(const Attribute* a, const AttrKey& n) {
    return a->Type() == n.type && a->NameLength() == n.nameLength && a->LowestVcn() == 0 &&
           a->NonResident() != 0 &&
           std::memcmp(AttrName(*a), n.name, 2 * size_t(n.nameLength)) == 0;
}

}  // namespace

int CmpItemsEx(const NtfsDfrgItem2& a, const NtfsDfrgItem2& b, uint64_t options) {
    if (a.record == kBootRecord)
        return b.record == kBootRecord ? 0 : -1;
    if (b.record == kBootRecord)
        return 1;
    const bool aDir = (a.key & kDefragKeyDirectory) != 0;
    const bool bDir = (b.key & kDefragKeyDirectory) != 0;
    if ((options & (kDefragOrderDirsFirst | kDefragOrderDirsLast)) != 0 && aDir != bDir) {
        const int dirFirst = aDir ? -1 : 1;
        return (options & kDefragOrderDirsFirst) != 0 ? dirFirst : -dirFirst;
    }
    if ((options & kDefragOrderSmallFirst) != 0) {
        if (a.clusters != b.clusters)
            return a.clusters < b.clusters ? -1 : 1;
    } else if ((options & kDefragOrderLargeFirst) != 0) {
        if (a.clusters != b.clusters)
            return a.clusters > b.clusters ? -1 : 1;
    }
    const uint32_t aTime = a.key & ~kDefragKeyDirectory;
    const uint32_t bTime = b.key & ~kDefragKeyDirectory;
    if ((options & kDefragOrderOldFirst) != 0) {
        if (aTime != bTime)
            return aTime < bTime ? -1 : 1;
    } else if ((options & kDefragOrderNewFirst) != 0) {
        if (aTime != bTime)
            return aTime > bTime ? -1 : 1;
    }
    return 0;
}

void SwpItemsEx(NtfsDfrgItem2& a, NtfsDfrgItem2& b) {
    const NtfsDfrgItem2 t = a;
    a = b;
    b = t;
}

CNtfsDfrg::CNtfsDfrg(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm, api::ITime* time)
    : CNtfsDefragBase(mm, sm, time) {
    m_RefuseBadRuns = true;
}

CNtfsDfrg::~CNtfsDfrg() {
    Memory()->Free(m_Buffer);
    m_Buffer = nullptr;
}

Result CNtfsDfrg::Init(api::IDeviceRWBlock* device, api::IMessage* sink,
                       const VOZD_FS_DEFRAG* request) {
    Result r = MountForDefrag(device, sink, request);
    if (r != 0)
        return r;
    m_MoveNotices = request != nullptr && request->moveCode != 0;
    m_Buffer = static_cast<uint8_t*>(Memory()->Malloc(kMoveBuffer, 0));
    if (m_Buffer == nullptr)
        return api::kErrNoMemory;
    m_BufferClusters = kMoveBuffer >> m_ClusterBits;
    return 0;
}

Result CNtfsDfrg::ReadWriteBytes(uint64_t offset, uint64_t length, void* buffer, RW_CMD cmd) {
    if (m_Phase >= 1 && m_Phase <= 3) {
        if (cmd == RW_READ) {
            ++m_Reads;
            m_ReadBytes += length;
        } else {
            ++m_Writes;
            m_WriteBytes += length;
        }
    }
    return CFileSystemNtfs::ReadWriteBytes(offset, length, buffer, cmd);
}

// ---------------------------------------------------------------------------
// The fragment list

Result CNtfsDfrg::ReserveRange(uint32_t count) {
    const size_t need = m_Positions.size() + count;
    if (need <= m_Positions.capacity())
        return 0;
    size_t capacity = m_Positions.size() > 512 ? m_Positions.size() * 2 : 1024;
    capacity = std::max(capacity, need);
    try {
        m_Positions.reserve(capacity);
        m_Details.reserve(capacity);
    } catch (const std::bad_alloc&) {
        return api::kErrNoMemory;
    }
    return 0;
}

bool CNtfsDfrg::IndexOf(uint32_t cluster, size_t* index) const {
    auto it = std::upper_bound(m_Positions.begin(), m_Positions.end(), cluster,
                               [](uint32_t c, const NtfsDfrgPosition& p) { return c < p.first; });
    if (it == m_Positions.begin())
        return false;
    --it;
    if (cluster - it->first >= it->length)
        return false;
    *index = size_t(it - m_Positions.begin());
    return true;
}

Result CNtfsDfrg::InsertRange(uint32_t first, uint32_t fileOffset, uint32_t length, uint32_t owner,
                              uint32_t target) {
    if (length == 0)
        return 0;
    size_t at = 0;
    if (IndexOf(first, &at))
        return api::kErrInvalid;
    const size_t next =
        size_t(std::upper_bound(m_Positions.begin(), m_Positions.end(), first,
                                [](uint32_t c, const NtfsDfrgPosition& p) { return c < p.first; }) -
               m_Positions.begin());
    if (next < m_Positions.size() && first + length > m_Positions[next].first)
        return api::kErrInvalid;
    auto continues = [&](size_t lower, uint32_t lowFirst, uint32_t lowLength, uint32_t lowOffset,
                         size_t) {
        return lower < m_Positions.size() && m_Details[lower].owner == owner &&
               lowFirst + lowLength == first && lowOffset + lowLength == fileOffset;
    };
    // Joins the following entry when it continues the piece on disk and in
    // the file; then perhaps the preceding one as well.
    if (next < m_Positions.size() && m_Details[next].owner == owner &&
        first + length == m_Positions[next].first &&
        fileOffset + length == m_Details[next].fileOffset) {
        m_Positions[next].first = first;
        m_Positions[next].length += length;
        m_Details[next].fileOffset = fileOffset;
        if (m_Details[next].target != kNoTarget)
            m_Details[next].target -= length;
        if (next > 0) {
            const size_t prev = next - 1;
            if (m_Details[prev].owner == owner &&
                m_Positions[prev].first + m_Positions[prev].length == first &&
                m_Details[prev].fileOffset + m_Positions[prev].length == fileOffset) {
                m_Positions[prev].length += m_Positions[next].length;
                m_Positions.erase(m_Positions.begin() + ptrdiff_t(next));
                m_Details.erase(m_Details.begin() + ptrdiff_t(next));
            }
        }
        return 0;
    }
    if (next > 0) {
        const size_t prev = next - 1;
        if (continues(prev, m_Positions[prev].first, m_Positions[prev].length,
                      m_Details[prev].fileOffset, next)) {
            m_Positions[prev].length += length;
            return 0;
        }
    }
    const Result r = ReserveRange(1);
    if (r != 0)
        return r;
    m_Positions.insert(m_Positions.begin() + ptrdiff_t(next), NtfsDfrgPosition{first, length});
    m_Details.insert(m_Details.begin() + ptrdiff_t(next),
                     NtfsDfrgDetail{owner, fileOffset, target == 0 ? first : target});
    return 0;
}

Result CNtfsDfrg::RemoveRange(uint32_t first, uint32_t length) {
    size_t i = 0;
    if (!IndexOf(first, &i))
        return api::kErrInvalid;
    NtfsDfrgPosition& p = m_Positions[i];
    NtfsDfrgDetail& d = m_Details[i];
    const uint32_t head = first - p.first;
    if (uint64_t{head} + length > p.length)
        return api::kErrInvalid;
    const uint32_t tail = p.length - head - length;
    if (head == 0 && tail == 0) {
        m_Positions.erase(m_Positions.begin() + ptrdiff_t(i));
        m_Details.erase(m_Details.begin() + ptrdiff_t(i));
        return 0;
    }
    if (head == 0) {
        p.first += length;
        p.length -= length;
        d.fileOffset += length;
        if (d.target != kNoTarget)
            d.target += length;
        return 0;
    }
    if (tail == 0) {
        p.length = head;
        return 0;
    }
    // Split in two.
    const Result r = ReserveRange(1);
    if (r != 0)
        return r;
    const uint32_t skip = head + length;
    const NtfsDfrgPosition second{p.first + skip, tail};
    const NtfsDfrgDetail secondDetail{d.owner, d.fileOffset + skip,
                                      d.target != kNoTarget ? d.target + skip : kNoTarget};
    m_Positions[i].length = head;
    m_Positions.insert(m_Positions.begin() + ptrdiff_t(i + 1), second);
    m_Details.insert(m_Details.begin() + ptrdiff_t(i + 1), secondDetail);
    return 0;
}

Result CNtfsDfrg::s_OnEnumerateFragments(uint32_t vcn, uint32_t lcn, uint32_t length,
                                         void* context) {
    auto* self = static_cast<CNtfsDfrg*>(context);
    NtfsDefragRun run{0, 0, false, vcn, lcn, length, vcn, -1};
    return self->OnEnumerateFragments(run);
}

Result CNtfsDfrg::OnEnumerateFragments(const NtfsDefragRun& run) {
    if (!m_Positions.empty()) {
        NtfsDfrgPosition& p = m_Positions.back();
        NtfsDfrgDetail& d = m_Details.back();
        if (d.owner == run.record && p.first + p.length == run.lcn &&
            d.fileOffset + p.length == run.fileOffset) {
            p.length += run.length;
            return 0;
        }
    }
    const Result r = ReserveRange(1);
    if (r != 0)
        return r;
    // The first piece of $MFT, $LogFile, $Bitmap and $Boot never moves.
    const bool fixed = run.unnamedData && run.vcn == 0 &&
                       (run.record == 0 || run.record == 2 || run.record == 6 || run.record == 7);
    m_Positions.push_back(NtfsDfrgPosition{run.lcn, run.length});
    m_Details.push_back(NtfsDfrgDetail{run.record, run.fileOffset, fixed ? run.lcn : kNoTarget});
    return 0;
}

// ---------------------------------------------------------------------------
// Analysis hooks

Result CNtfsDfrg::OnAnalyzeBegin(bool final) {
    if (final)
        return 0;
    m_Items.clear();
    m_Positions.clear();
    m_Details.clear();
    return 0;
}

Result CNtfsDfrg::OnAnalyzeRun(const NtfsDefragRun& run) {
    // The measuring pass after the work keeps no list.
    if (m_Phase == 4)
        return 0;
    return OnEnumerateFragments(run);
}

Result CNtfsDfrg::OnFileItem(uint32_t record, uint32_t clusters, uint32_t key) {
    try {
        m_Items.push_back(NtfsDfrgItem2{record, clusters, 0, key});
    } catch (const std::bad_alloc&) {
        return api::kErrNoMemory;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Planning

Result CNtfsDfrg::Plan(std::vector<uint32_t>* files) {
    SortContext context{&m_Items,
                        m_DefragRequest != nullptr ? m_DefragRequest->ordering : uint64_t{0}};
    QsortEx(m_Items.size(), CompareAt, SwapAt, &context);
    for (size_t i = 0; i < m_Items.size(); ++i)
        m_Items[i].rank = uint32_t(i);
    // Entries per file: a file in more than one is a candidate.
    std::vector<std::pair<uint32_t, uint32_t>> count;  // (record, entries)
    {
        std::vector<uint32_t> owners;
        owners.reserve(m_Details.size());
        for (const NtfsDfrgDetail& d : m_Details)
            owners.push_back(d.owner);
        std::sort(owners.begin(), owners.end());
        for (size_t i = 0; i < owners.size();) {
            size_t j = i;
            while (j < owners.size() && owners[j] == owners[i])
                ++j;
            count.emplace_back(owners[i], uint32_t(j - i));
            i = j;
        }
    }
    auto entries = [&](uint32_t record) {
        auto it = std::lower_bound(count.begin(), count.end(), std::make_pair(record, 0u));
        return it != count.end() && it->first == record ? it->second : 0u;
    };
    // The moves may use the MFT zone; this mount is read-only and goes.
    m_ClusterBitmap->SetZone(0, 0);
    if (MftTailTarget(nullptr))
        files->push_back(kNtfsMftNumber);
    for (const NtfsDfrgItem2& item : m_Items) {
        if (item.record < kFirstMovableRecord || entries(item.record) < 2)
            continue;
        bool special = false;
        for (const NtfsDefragSpecial& s : m_Special)
            special = special || s.record == item.record;
        if (special)
            continue;
        // Only what has a free run to go to is worth a write.
        Result r = 0;
        CAutoFileMFTRecord rec(LoadRecord(this, item.record, &r));
        if (rec.Get() == nullptr)
            return r;
        r = rec->LoadAttributeList();
        if (r == 0)
            r = rec->LoadAllSubRecords();
        if (r != 0)
            return r;
        bool movable = false;
        const AttributeListEntry* cursor = nullptr;
        for (const Attribute* a = rec->EnumAttributesEx(nullptr, &cursor); a != nullptr && !movable;
             a = rec->EnumAttributesEx(a, &cursor)) {
            if (a->NonResident() == 0 || a->LowestVcn() != 0 || a->IsCompressedOrSparse())
                continue;
            CAttribute* attr = NewAttributeObject(Memory(), this);
            if (attr == nullptr)
                return api::kErrNoMemory;
            uint32_t stats[4] = {};
            r = attr->Init(a, rec.Get(), ~uint64_t{0});
            if (r == 0)
                r = attr->EnumerateFragments(nullptr, stats);
            const uint64_t clusters = attr->AllocatedClusters();
            DeleteAttributeObject(attr);
            if (r != 0)
                return r;
            if (stats[0] < 2)
                continue;
            const uint64_t limit = m_TotalClusters;
            uint64_t at = 0;
            movable = m_ClusterBitmap->FindFree(clusters, 0, &limit, kFindExact, &at) == clusters;
        }
        if (movable)
            files->push_back(item.record);
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Moving

void CNtfsDfrg::SendMove(uint32_t source, uint32_t destination, uint32_t count) {
    if (!m_MoveNotices || m_Sink == nullptr)
        return;
    VOZD_DEFRAG_MOVE notice{source, destination, count, kDefragMoveDone, nullptr};
    (void)m_Sink->SyncRequest(uint32_t(m_DefragRequest->moveCode), &notice);
}

Result CNtfsDfrg::MoveClusters(CAttribute* attr, CFileMFTRecord* file, uint32_t target) {
    const uint64_t total = attr->AllocatedClusters();
    Result r = StartTransaction();
    if (r != 0)
        return r;
    uint64_t vcn = 0;
    while (vcn < total && r == 0) {
        uint32_t lcn = 0, length = 0;
        if (!attr->m_Runs->LookupEntry(uint32_t(vcn), &lcn, &length) || length == 0) {
            r = api::kErrInconsistent;
            break;
        }
        length = uint32_t(std::min<uint64_t>(length, total - vcn));
        const uint32_t to = target + uint32_t(vcn);
        if (lcn != to) {
            SendMove(lcn, to, length);
            uint32_t moved = 0;
            r = attr->Move(uint32_t(vcn), to, length, nullptr, m_Buffer, m_BufferClusters, false,
                           &moved);
            if (moved != 0) {
                size_t index = 0;
                const bool listed = IndexOf(lcn, &index);
                const uint32_t offset =
                    listed ? m_Details[index].fileOffset + (lcn - m_Positions[index].first)
                           : uint32_t(vcn);
                if (listed)
                    (void)RemoveRange(lcn, moved);
                (void)InsertRange(to, offset, moved, file->m_Number, to);
                if (m_Sink != nullptr)
                    m_Sink->StepIt(moved);
            }
        }
        vcn += length;
    }
    // What moved is written back, also after a failure: the data are in
    // place and the bitmap agrees with the runs.
    Result w = 0;
    if (attr->IsDirty()) {
        if (Device() != nullptr && !m_JournalActive)
            w = Device()->Flush(0);
        if (w == 0)
            w = attr->UpdateInFile(file);
        if (w == 0 && !m_JournalActive)
            w = Flush(false);
    }
    if (r == 0)
        r = w;
    if (r != 0) {
        (void)AbortTransaction();
        return r;
    }
    const bool due = m_FreesDue;
    m_FreesDue = true;
    r = EndTransaction();
    m_FreesDue = due;
    // Each move reaches the disk before the next starts.
    if (r == 0)
        r = Flush(false);
    return r;
}

bool CNtfsDfrg::MftTailTarget(uint32_t* target) {
    CAttribute* data = m_MftRecord != nullptr ? m_MftRecord->m_DataAttr : nullptr;
    if (data == nullptr || !data->IsValid() || data->IsResident() || data->Runs() == nullptr)
        return false;
    if (data->LoadAllRuns() != 0)
        return false;
    // The first piece: the runs from VCN 0 that follow each other on disk.
    const uint64_t total = data->AllocatedClusters();
    uint32_t first = 0, length = 0;
    if (!data->Runs()->LookupEntry(0, &first, &length) || first == kLcnHole || length == 0)
        return false;
    uint64_t piece = length;
    while (piece < total) {
        uint32_t lcn = 0, n = 0;
        if (!data->Runs()->LookupEntry(uint32_t(piece), &lcn, &n) || n == 0)
            return false;
        if (lcn != first + piece)
            break;
        piece += n;
    }
    const uint64_t end = first + piece;
    if (piece >= total || end + (total - piece) > m_TotalClusters ||
        !m_ClusterBitmap->IsFree(end, total - piece))
        return false;
    if (target != nullptr)
        *target = first;
    return true;
}

Result CNtfsDfrg::MoveMftTail(bool* moved) {
    *moved = false;
    uint32_t target = 0;
    if (!MftTailTarget(&target))
        return 0;
    // The first piece stays where the boot sector names it; the rest goes
    // right behind it. Records are found through the runs while they move.
    m_State |= kNtfsMftByRuns;
    const Result r = MoveClusters(m_MftRecord->m_DataAttr, m_MftRecord, target);
    m_State &= ~kNtfsMftByRuns;
    *moved = r == 0;
    return r;
}

Result CNtfsDfrg::MoveFileEx(uint32_t record, bool* moved) {
    *moved = false;
    if (record == kNtfsMftNumber)
        return MoveMftTail(moved);
    Result r = 0;
    CAutoFileMFTRecord rec(LoadRecord(this, record, &r));
    if (rec.Get() == nullptr)
        return r;
    r = rec->LoadAttributeList();
    if (r == 0)
        r = rec->LoadAllSubRecords();
    if (r != 0)
        return r;
    std::vector<AttrKey> names;
    const AttributeListEntry* cursor = nullptr;
    for (const Attribute* a = rec->EnumAttributesEx(nullptr, &cursor); a != nullptr;
         a = rec->EnumAttributesEx(a, &cursor)) {
        if (a->NonResident() == 0 || a->LowestVcn() != 0 || a->IsCompressedOrSparse())
            continue;
        AttrKey n{a->Type(), a->NameLength(), {}};
        std::memcpy(n.name, AttrName(*a), 2 * size_t(n.nameLength));
        names.push_back(n);
    }
    for (const AttrKey& n : names) {
        const Attribute* a = nullptr;
        cursor = nullptr;
        for (a = rec->EnumAttributesEx(nullptr, &cursor); a != nullptr;
             a = rec->EnumAttributesEx(a, &cursor))
            if (SameName(a, n))
                break;
        if (a == nullptr)
            continue;
        CAttribute* attr = nullptr;
        CAttribute* temp = nullptr;
        if (rec->m_Index != nullptr && n.type == kAttrIndexAllocation && NtfsAttrNameIs(a, "$I30"))
            attr = rec->m_Index->Allocation();
        const bool unnamedData = n.type == kAttrData && n.nameLength == 0;
        if (attr == nullptr && (unnamedData || rec->m_Index == nullptr)) {
            r = rec->LoadAttributeByAttr(a, &attr);
            if (r != 0)
                return r;
        }
        if (attr == nullptr) {
            temp = NewAttributeObject(Memory(), this);
            if (temp == nullptr)
                return api::kErrNoMemory;
            r = temp->Init(a, rec.Get(), ~uint64_t{0});
            if (r != 0) {
                DeleteAttributeObject(temp);
                return r;
            }
            attr = temp;
        }
        r = attr->LoadAllRuns();
        uint32_t stats[4] = {};
        if (r == 0)
            r = attr->EnumerateFragments(nullptr, stats);
        const uint64_t clusters = attr->AllocatedClusters();
        if (r == 0 && stats[0] > 1 && clusters != 0) {
            const uint64_t limit = m_TotalClusters;
            uint64_t at = 0;
            if (m_ClusterBitmap->FindFree(clusters, 0, &limit, kFindExact, &at) == clusters) {
                r = MoveClusters(attr, rec.Get(), uint32_t(at));
                *moved = *moved || r == 0;
            }
        }
        if (temp != nullptr)
            DeleteAttributeObject(temp);
        if (r != 0)
            return r;
        if (m_Sink != nullptr && m_Sink->IsBreak(false))
            return api::kErrCancelled;
    }
    return 0;
}

Result CNtfsDfrg::ProcessSkip(bool before, bool silent) {
    if (!before && !m_SpecialsEmptied)
        return 0;
    Result first = 0;
    for (uint32_t i = 0; i < kDefragSpecialFiles; ++i) {
        NtfsDefragSpecial& s = m_Special[i];
        if (s.record == 0 || s.clusters == 0)
            continue;
        Result r = 0;
        CAutoFileMFTRecord rec(LoadRecord(this, s.record, &r));
        if (rec.Get() == nullptr) {
            first = first != 0 ? first : r;
            continue;
        }
        if (!before && !silent && m_Sink != nullptr)
            m_Sink->PutMessage(1, "Restoring %s.", kSpecialShort[i]);
        const uint64_t zero = 0;
        const uint64_t size = before ? 0 : uint64_t{s.clusters} << m_ClusterBits;
        r = StartTransaction();
        if (r == 0) {
            r = rec->SetSizeEx(kAttrData, nullptr, 0, nullptr, &size, &zero, nullptr, false,
                               nullptr);
            if (r == 0)
                r = rec->Flush(nullptr, false);
            if (r == 0)
                r = EndTransaction();
            else
                (void)AbortTransaction();
        }
        if (r == 0)
            r = Flush(false);
        if (r != 0 && first == 0)
            first = r;
    }
    m_SpecialsEmptied = before;
    return first;
}

Result CNtfsDfrg::MainCycle(const std::vector<uint32_t>& files) {
    m_Phase = 1;
    for (uint32_t record : files) {
        if (m_Sink != nullptr && m_Sink->IsBreak(false))
            return api::kErrCancelled;
        bool moved = false;
        const Result r = MoveFileEx(record, &moved);
        if (r != 0)
            return r;
    }
    return 0;
}

Result CNtfsDfrg::DoDefrag() {
    Result r = Analyze(false, 0);
    if (r != 0)
        return r;
    if (m_Sink != nullptr)
        m_Sink->PutMessage(0, "Sorting elements...");
    std::vector<uint32_t> files;
    try {
        r = Plan(&files);
    } catch (const std::bad_alloc&) {
        r = api::kErrNoMemory;
    }
    if (r != 0)
        return r;
    if (files.empty()) {
        if (m_Sink != nullptr)
            m_Sink->MessageBox(0, "Volume is already defragged!");
        return 0;
    }
    std::vector<NtfsDfrgItem2>().swap(m_Items);
    if (m_SafebootCount != 0) {
        for (int i = 0; i < 2; ++i)
            if (m_Sink == nullptr ||
                m_Sink->MessageBox(4,
                                   "%u safeboot file(s) found.\nIf McAfee's safeboot is "
                                   "activated you should cancel defragmentator!\nSelect \"Yes\" "
                                   "to stop defragmentator\nSelect \"No\" to continue "
                                   "defragmentator",
                                   m_SafebootCount) == 6)
                return api::kErrCancelled;
    }
    r = AllowWrites();
    if (r != 0)
        return r;
    api::ITime* clock = GetTimeSource();
    const int64_t started = clock != nullptr ? int64_t(clock->Time()) : 0;
    uint64_t toMove = 0;
    for (size_t i = 0; i < m_Positions.size(); ++i)
        if (std::find(files.begin(), files.end(), m_Details[i].owner) != files.end())
            toMove += m_Positions[i].length;
    // The positions are looked up by cluster while moving.
    {
        std::vector<size_t> order(m_Positions.size());
        for (size_t i = 0; i < order.size(); ++i)
            order[i] = i;
        std::sort(order.begin(), order.end(),
                  [&](size_t a, size_t b) { return m_Positions[a].first < m_Positions[b].first; });
        std::vector<NtfsDfrgPosition> p(order.size());
        std::vector<NtfsDfrgDetail> d(order.size());
        for (size_t i = 0; i < order.size(); ++i) {
            p[i] = m_Positions[order[i]];
            d[i] = m_Details[order[i]];
        }
        m_Positions.swap(p);
        m_Details.swap(d);
    }
    NtfsWorkJournal journal(this);
    r = journal.Open();
    // The MFT zone is only a preference of ordinary allocations.
    if (m_ClusterBitmap != nullptr)
        m_ClusterBitmap->SetZone(0, 0);
    if (r == 0)
        r = ProcessSkip(true, true);
    if (r == 0) {
        if (m_Sink != nullptr)
            m_Sink->NewProgress(0, toMove, "Defragging NTFS...");
        r = MainCycle(files);
    }
    m_Phase = 4;
    // The special files get their space back on every way out.
    const Result restored = ProcessSkip(false, r != 0 && r != api::kErrCancelled);
    const Result flushed = Flush(false);
    const Result closed = journal.Close();
    (void)RefreshMftZone();
    std::vector<NtfsDfrgPosition>().swap(m_Positions);
    std::vector<NtfsDfrgDetail>().swap(m_Details);
    if (r == 0)
        r = restored != 0 ? restored : flushed != 0 ? flushed : closed;
    if (r != 0)
        return r;
    if (m_DefragRequest != nullptr && (m_DefragRequest->flags & kDefragNoAfterAnalysis) != 0)
        return 0;
    const int64_t now = clock != nullptr ? int64_t(clock->Time()) : started;
    return Analyze(true, uint32_t(std::max<int64_t>(0, now - started) / 10000000));
}

Result FullNtfsDefrag2(uint64_t, api::IBaseMemoryManager* mm, api::IDeviceRWBlock* device,
                       api::IBaseStringManager* sm, api::ITime* time, api::IMessage* sink,
                       const VOZD_FS_DEFRAG* request, VOZD_DEFRAG_REPORT* report,
                       uint32_t reportSize, uint32_t* reportSizeOut, VOZD_FILESYSTEM_STATISTICS*) {
    if (mm == nullptr || device == nullptr || sm == nullptr || time == nullptr)
        return api::kErrInvalid;
    if (sink != nullptr)
        sink->IsBreak(true);  // a break left over from before is dropped
    auto* engine = new (mm) CNtfsDfrg(mm, sm, time);
    if (engine == nullptr)
        return api::kErrNoMemory;
    Result r = 0;
    try {
        r = engine->Init(device, sink, request);
        if (r == 0)
            r = engine->DoDefrag();
    } catch (const std::bad_alloc&) {
        r = api::kErrNoMemory;
    }
    if (r == 0)
        engine->DeliverReport(report, reportSize, reportSizeOut);
    engine->Destroy();
    return r;
}

}  // namespace VOZD
