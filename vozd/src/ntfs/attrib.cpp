// Attribute object: header copy, run loading and its checks, reading
// (resident, plain, LZNT1 frames, system-compressed streams) and the
// mapping queries.
#include "vozd/src/ntfs/attrib.h"

#include <cstring>

#include "base/byte_order.h"
#include "vozd/src/lzx.h"
#include "vozd/src/ntfs/frecord.h"
#include "vozd/src/ntfs/ntfs_fs.h"
#include "vozd/src/ntfs/record.h"
#include "vozd/src/upcase.h"
#include "vozd/src/xpress.h"

namespace VOZD {

using base::LoadLe16;
using base::LoadLe32;
using base::LoadLe64;

namespace {

// Reads and maps the contents of one attribute through an object that holds a copy of its first
// header and a growing list of runs. Init fills the header copy; after that a request for a VCN
// goes through FindRun, which asks the run list and, on a miss, has LoadRuns fetch the segment
// from the file record and decode it. Read chooses between resident bytes, raw clusters, LZNT1
// frames and system-compressed chunks. A null run list marks a resident attribute. Decoded frames
// share one cache on the volume.
constexpr uint32_t kBadClusRecord = 8;
constexpr uint16_t kBadName[] = {'$', 'B', 'a', 'd'};
constexpr uint16_t kWofName[] = {'W', 'o', 'f', 'C', 'o', 'm', 'p', 'r', 'e',
                                 's', 's', 'e', 'd', 'D', 'a', 't', 'a'};
// Sixteen clusters make a frame, matching the compression unit of 4 that ReadFrames insists on (1
// << 4 = 16).
constexpr uint32_t kFrameClusters = 16;
constexpr uint64_t kDefaultRunHint = 0x10000;

struct WofAlgorithm {
    uint32_t chunkShift;
    bool lzx;
};
// Indexed by the algorithm number in the file's context. A shift of 12 stands for chunks of 4096
// bytes, 15 for 32768.
constexpr WofAlgorithm kWof[4] = {{12, false}, {15, true}, {13, false}, {14, false}};

}  // namespace

// --- header checks ---------------------------------------------------------

bool AttrSound(const Attribute& a) {
    if (!a.IsBounded())
        return false;
    // Mapping pairs that begin inside the fixed header are refused, because Init copies
    // PairsOffset() bytes and the size fields are later read from that copy.
    return a.NonResident() == 0 || a.PairsOffset() >= a.MinimumLength();
}

bool HasTotalAllocated(const Attribute& a) {
    // The separate total exists in the first segment of a compressed or sparse attribute; GetMap
    // falls back to the allocated size elsewhere.
    return a.NonResident() != 0 && (a.Flags() & (kAttrCompressed | kAttrSparse)) != 0 &&
           static_cast<uint32_t>(a.LowestVcn()) == 0;
}

// --- object ----------------------------------------------------------------

CAttribute::CAttribute(api::IBaseMemoryManager* mm, CFileSystemNtfs* volume)
    : m_Memory(mm), m_Volume(volume) {}

CAttribute::~CAttribute() {
    ClearAll();
}

api::IBaseLog* CAttribute::GetLog() const {
    return m_Volume != nullptr ? m_Volume->GetLog() : nullptr;
}

RunList* NewRunList(api::IBaseMemoryManager* mm) {
    // The memory comes from the manager and the object is built in place, so it has to be released
    // through DeleteRunList and not with delete. A null result means no memory.
    void* p = mm->Malloc(sizeof(RunList), 1);
    return p != nullptr ? new (p) RunList(mm, RunList::kNoLimit, RunBound::kBudget) : nullptr;
}

void DeleteRunList(api::IBaseMemoryManager* mm, RunList*& runs) {
    if (runs != nullptr) {
        runs->~RunList();
        mm->Free(runs);
        runs = nullptr;
    }
}

CAttribute* NewAttributeObject(api::IBaseMemoryManager* mm, CFileSystemNtfs* volume) {
    void* p = mm->Malloc(sizeof(CAttribute), 1);
    return p != nullptr ? new (p) CAttribute(mm, volume) : nullptr;
}

void DeleteAttributeObject(CAttribute*& attr) {
    if (attr == nullptr)
        return;
    // The manager pointer is read first, as the object holding it is gone after the destructor.
    api::IBaseMemoryManager* mm = attr->m_Memory;
    attr->~CAttribute();
    mm->Free(attr);
    attr = nullptr;
}

// Makes the object describe a new attribute. It can be called again on a used object, since the
// header buffer and the run list are reused where possible. The runs are not decoded here; FindRun
// brings them in on demand.
Result CAttribute::Init(const Attribute* header, CFileMFTRecord* file, uint64_t hint) {
    Clear();
    m_File = file;
    if (header == nullptr || !AttrSound(*header))
        return NTFS_FAIL(GetLog(), api::kErrInconsistent);
    const Attribute& v = *header;
    // The sizes stand in the segment that starts at VCN 0, so a later segment cannot serve as the
    // header.
    if (v.NonResident() != 0 && static_cast<uint32_t>(v.LowestVcn()) != 0) {
        if (GetLog() != nullptr)
            GetLog()->Trace(32, 8, "CAttribute nonprimary attribute segment %x",
                            static_cast<uint32_t>(v.LowestVcn()));
        return NTFS_FAIL(GetLog(), api::kErrInvalid);
    }
    // A resident attribute is copied whole, since its value follows the header. A non-resident one
    // is copied up to its mapping pairs, which LoadRuns takes from the file record instead.
    const uint32_t copy = v.NonResident() != 0 ? v.PairsOffset() : v.Length();
    if (m_HeaderCapacity < copy || m_Header == nullptr) {
        m_Memory->Free(m_Header);
        m_HeaderCapacity = 0;
        m_Header = static_cast<uint8_t*>(m_Memory->Malloc(copy, 1));
        if (m_Header == nullptr)
            return NTFS_FAIL(GetLog(), api::kErrNoMemory);
        m_HeaderCapacity = copy;
    }
    std::memset(m_Header, 0, m_HeaderCapacity);
    std::memcpy(m_Header, header, copy);
    if (v.NonResident() != 0) {
        // The bound is not applied: a run list that dropped runs while a
        // segment is decoded would lose the segment's head.
        (void)(hint == 0 ? kDefaultRunHint : hint);
        if (m_Runs == nullptr) {
            m_Runs = NewRunList(m_Memory);
            if (m_Runs == nullptr)
                return NTFS_FAIL(GetLog(), api::kErrNoMemory);
        }
    } else {
        DeleteRunList(m_Memory, m_Runs);
    }
    m_Dirty = 0;
    return api::kOk;
}

void CAttribute::Clear() {
    api::IBaseLog* log = GetLog();
    // Unsaved changes are dropped here with a trace as the only sign, so anything worth keeping
    // has to be flushed before.
    if (m_Dirty != 0) {
        if (log != nullptr)
            log->Trace(16, 6, "Clear dirty attribute, type: %x", Type());
        m_Dirty = 0;
    }
    if (m_NewRuns != nullptr && m_NewRuns->Count() != 0 && log != nullptr)
        log->Trace(16, 6, "Clear dirty attribute, new_run %zx",
                   static_cast<size_t>(m_NewRuns->Count()));
    DeleteRunList(m_Memory, m_NewRuns);
    // Emptied but kept, so that Init can fill it again for the next attribute.
    if (m_Runs != nullptr)
        m_Runs->Truncate(0);
}

void CAttribute::ClearAll() {
    DeleteRunList(m_Memory, m_Runs);
    // Runs before the header is freed, because its trace prints the attribute type. The run list
    // is already null by then, so Clear passes it by.
    Clear();
    m_Memory->Free(m_Header);
    m_Header = nullptr;
    m_HeaderCapacity = 0;
}

bool CAttribute::IsNamed(const uint16_t* name, uint32_t length) const {
    if (m_Header == nullptr || Header().NameLength() != length)
        return false;
    // Exact comparison of UTF-16 units, two bytes each, without case folding. With length 0 `name`
    // is not read, so it may be null.
    return length == 0 || std::memcmp(AttrName(Header()), name, 2u * length) == 0;
}

uint64_t CAttribute::GetDataSize() const {
    if (m_Header == nullptr)
        return 0;
    // A resident attribute has no separate sizes: its value length serves as data, valid and
    // allocated size alike.
    return Header().NonResident() ? Header().DataSize() : Header().ValueLength();
}

uint64_t CAttribute::GetValidSize() const {
    if (m_Header == nullptr)
        return 0;
    return Header().NonResident() ? Header().ValidSize() : Header().ValueLength();
}

uint64_t CAttribute::GetAllocatedSize() const {
    if (m_Header == nullptr)
        return 0;
    return Header().NonResident() ? Header().AllocatedSize() : Header().ValueLength();
}

uint64_t CAttribute::AllocatedClusters() const {
    // Zero for a resident attribute, so loops over the clusters end at once.
    if (m_Header == nullptr || !Header().NonResident())
        return 0;
    const uint64_t size = Header().AllocatedSize();
    // Rounds up: with 4096-byte clusters an allocated size of 10000 gives 3.
    return (size + m_Volume->m_ClusterSize - 1) >> m_Volume->m_ClusterBits;
}

bool CAttribute::IsBadData() const {
    // The stream named $Bad of record 8. It maps a bad cluster at the VCN equal to its LCN and has
    // holes elsewhere, which is why other methods ask it about LCNs.
    return m_File != nullptr && m_File->m_Number == kBadClusRecord && Type() == kAttrData &&
           IsNamed(kBadName, 4);
}

bool CAttribute::IsSystemCompressedData() const {
    // The unnamed stream does not hold its own bytes in this case; Read fetches them through the
    // stream named in kWofName.
    return m_File != nullptr && m_File->GetCompressionAlgorithm() != 0 && Type() == kAttrData &&
           Header().NameLength() == 0;
}

int32_t CAttribute::Compare(CFileSystemNtfs* volume, const Attribute* a, const Attribute* b) {
    return CompareAttributes(a, b, volume != nullptr ? volume->m_Upcase : nullptr);
}

// --- run loading -----------------------------------------------------------

Result CAttribute::LoadRuns(RunList* runs, uint32_t vcn, uint32_t* lcn, uint32_t* length,
                            uint32_t* runVcn) {
    api::IBaseLog* log = GetLog();
    if (m_File == nullptr || m_Header == nullptr || runs == nullptr)
        return NTFS_FAIL(log, api::kErrInvalid);
    const Attribute& h = Header();
    // The VCN goes along so that the file can pick the segment holding it, which may lie in
    // another record of the file.
    const Attribute* seg =
        m_File->LoadAttribute(h.Type(), AttrName(h), h.NameLength(), vcn, nullptr);
    if (seg == nullptr) {
        if (log != nullptr)
            log->Trace(2, 0, "Can't find attribute %x in r=%x", h.Type(), m_File->m_Number);
        return NTFS_FAIL(log, api::kErrInconsistent);
    }
    const Attribute& s = *seg;
    if (s.NonResident() == 0) {
        if (log != nullptr)
            log->Trace(2, 0, "LoadRuns attribute %x in r=%x is resident", h.Type(),
                       m_File->m_Number);
        return NTFS_FAIL(log, api::kErrInconsistent);
    }
    if (!AttrSound(s))
        return NTFS_FAIL(log, api::kErrInconsistent);
    const uint64_t lowest = s.LowestVcn();
    const uint64_t highest = s.HighestVcn();
    // The bad-cluster stream may be larger than its mapping describes; the rest counts as one
    // hole. With 1000 clusters in total and a segment ending at 599, VCN 600 gives a hole of 400.
    // For other attributes a VCN outside the segment is an error.
    if (vcn < lowest || vcn > highest) {
        if (IsBadData()) {
            const uint64_t total = AllocatedClusters();
            if (vcn >= total)
                return NTFS_FAIL(log, api::kErrInvalid);
            const uint32_t n = static_cast<uint32_t>(total - vcn);
            if (!runs->AddEntry(vcn, kLcnHole, n))
                return NTFS_FAIL(log, api::kErrNoMemory);
            if (lcn != nullptr)
                *lcn = kLcnHole;
            if (length != nullptr)
                *length = n;
            if (runVcn != nullptr)
                *runVcn = vcn;
            return api::kOk;
        }
        if (log != nullptr)
            log->Trace(2, 0, "Vcn %x is out of attribute [%x - %x]", vcn,
                       static_cast<uint32_t>(lowest), static_cast<uint32_t>(highest));
        return NTFS_FAIL(log, api::kErrInvalid);
    }
    bool bad = false;
    Result r = UnPackAndCheckRuns(runs, vcn, lowest, highest, s.Pairs(), s.PairsBytes(), log,
                                  m_Volume->m_TotalClusters, &bad);
    if (r != api::kOk)
        return r;
    uint32_t l = 0, n = 0, rv = 0;
    // Confirms that the decoded runs really cover the VCN. LCN and length count from `vcn`, while
    // `runVcn` is the start of the whole run.
    if (!runs->LookupEntry(vcn, &l, &n, nullptr, &rv) || n == 0) {
        if (log != nullptr)
            log->Trace(2, 0, "LoadRuns Vcn %x, Lcn %x, Len %x, [%x-%x]", vcn, l, n,
                       static_cast<uint32_t>(lowest), static_cast<uint32_t>(highest));
        return NTFS_FAIL(log, api::kErrInvalid);
    }
    if (lcn != nullptr)
        *lcn = l;
    if (length != nullptr)
        *length = n;
    if (runVcn != nullptr)
        *runVcn = rv;
    return api::kOk;
}

Result CAttribute::UnPackAndCheckRuns(RunList* runs, uint32_t from, uint64_t lowest,
                                      uint64_t highest, const uint8_t* pairs, uint32_t count,
                                      api::IBaseLog* /*log*/, uint32_t clusters,
                                      bool* badFragment) {
    // Decoding comes first, then the check against the volume size, then, where the bitmap can be
    // written, the marking of clusters that the bitmap shows as free although this attribute uses
    // them.
    api::IBaseLog* vlog = GetLog();
    if (badFragment != nullptr)
        *badFragment = false;
    bool outside = false;
    Result r =
        UnPackRuns(runs, from, lowest, highest, pairs, count, vlog, &clusters, &outside, nullptr);
    if (r != api::kOk)
        return r;
    if (outside) {
        // Clusters past the volume are never read or written: the decoded
        // segment is taken out again and the attribute is refused.
        if (badFragment != nullptr)
            *badFragment = true;
        // Cuts the list back to the start of this segment, so no run from it can be found later.
        runs->Truncate(static_cast<uint32_t>(lowest));
        return NTFS_FAIL(vlog, api::kErrInconsistent);
    }
    // Without a writable bitmap nothing could be corrected, so the decoded runs are accepted as
    // they are.
    if ((m_Volume->m_State & kNtfsBitmapWritable) == 0 || m_Volume->m_ClusterBitmap == nullptr)
        return api::kOk;
    const bool badData = IsBadData();
    uint64_t v = from < lowest ? lowest : from;
    while (v <= highest) {
        uint32_t lcn = 0, n = 0;
        if (!runs->LookupEntry(static_cast<uint32_t>(v), &lcn, &n) || n == 0)
            return NTFS_FAIL(vlog, api::kErrInvalid);
        // A run in the list may reach past this segment. With highest 99, v 90 and n 20 the count
        // is cut to 10.
        if (v + n > highest + 1)
            n = static_cast<uint32_t>(highest + 1 - v);
        if (lcn != kLcnHole && (m_Volume->m_State & kNtfsLogNotReplayed) == 0) {
            bool skip = false;
            CAttribute* bad = m_Volume->m_BadData;
            // The LCN is used as a VCN of the bad-cluster stream. A run touching a bad cluster is
            // reported and left out of the bitmap correction. The stream itself is excepted, as it
            // would otherwise query itself while its own runs are being loaded.
            if (!badData && bad != nullptr && bad != this && bad->m_Runs != nullptr &&
                bad->IsBlockAllocated(lcn, n, nullptr)) {
                if (badFragment != nullptr)
                    *badFragment = true;
                skip = true;
            }
            CWndBitmap* bitmap = m_Volume->m_ClusterBitmap;
            if (!skip && !bitmap->IsUsed(lcn, n)) {
                m_Volume->MarkVolumeDirty();
                uint64_t pos = lcn;
                const uint64_t end = uint64_t{lcn} + n;
                while (pos < end) {
                    // Marks the free stretches of the run and steps over the rest. In clusters 100
                    // to 107 with 103 and 104 free, the one call is MarkAsUsed(103, 2).
                    if (!bitmap->IsFree(pos, 1)) {
                        ++pos;
                        continue;
                    }
                    uint64_t e = pos + 1;
                    while (e < end && bitmap->IsFree(e, 1))
                        ++e;
                    const int32_t m = bitmap->MarkAsUsed(pos, e - pos);
                    if (m != 0)
                        return NTFS_FAIL(vlog, m);
                    pos = e;
                }
            }
        }
        v += n;
    }
    return api::kOk;
}

Result CAttribute::FindRun(RunList* runs, uint32_t vcn, uint32_t* lcn, uint32_t* length,
                           uint32_t* runVcn) {
    uint32_t n = 0;
    // The run list serves as a cache that LoadRuns fills on a miss. The length counts from `vcn`,
    // so a caller can step on by adding it.
    if (!runs->LookupEntry(vcn, lcn, &n, nullptr, runVcn)) {
        const Result r = LoadRuns(runs, vcn, lcn, &n, runVcn);
        if (r != api::kOk)
            return r;
    }
    // Callers advance by this length; a zero would keep their loops in place for ever.
    if (n == 0)
        return NTFS_FAIL(GetLog(), api::kErrInvalid);
    *length = n;
    return api::kOk;
}

Result CAttribute::LoadAllRuns() {
    if (m_Header == nullptr)
        return NTFS_FAIL(GetLog(), api::kErrInvalid);
    if (m_Runs == nullptr)
        return api::kOk;
    const uint64_t total = AllocatedClusters();
    uint64_t v = 0;
    while (v < total) {
        if (v > 0xFFFFFFFFu)
            return NTFS_FAIL(GetLog(), api::kErrInconsistent);
        uint32_t lcn = 0, n = 0;
        const Result r = FindRun(m_Runs, static_cast<uint32_t>(v), &lcn, &n, nullptr);
        if (r != api::kOk)
            return r;
        v += n;
    }
    // The last run must end exactly at the allocated size; one reaching past it means that header
    // and mapping disagree.
    if (v != total)
        return NTFS_FAIL(GetLog(), api::kErrInconsistent);
    return api::kOk;
}

Result CAttribute::IsFrameCompressed(uint32_t frame, uint32_t n, uint32_t* allocated,
                                     bool* compressed) {
    // A compressed frame shows itself in the mapping: fewer data clusters than n, with a hole
    // making up the rest. For n = 16, a run of 5 clusters followed by a hole of 11 gives allocated
    // 5 and compressed true.
    const uint64_t v64 = uint64_t{frame} * n;
    if (m_Runs == nullptr || v64 > 0xFFFFFFFFu)
        return NTFS_FAIL(GetLog(), api::kErrInvalid);
    const uint32_t v = static_cast<uint32_t>(v64);
    uint32_t lcn = 0, len = 0;
    Result r = FindRun(m_Runs, v, &lcn, &len, nullptr);
    if (r != api::kOk)
        return r;
    *compressed = false;
    // A frame that begins with a hole counts as having nothing stored, and ReadFrames turns it
    // into zeros.
    if (lcn == kLcnHole) {
        *allocated = 0;
        *compressed = true;
        return api::kOk;
    }
    if (len >= n) {
        *allocated = n;
        return api::kOk;
    }
    uint32_t alloc = len;
    uint32_t holes = 0;
    uint64_t pos = uint64_t{v} + len;
    const uint64_t total = AllocatedClusters();
    // The data of a frame may itself be fragmented, so runs are added up until data and holes
    // cover the frame. Two data runs of 5 and 20 reach 16 without a hole, which makes the frame
    // uncompressed.
    while (uint64_t{alloc} + holes < n) {
        if (pos >= total) {
            *allocated = alloc;
            return api::kOk;
        }
        r = FindRun(m_Runs, static_cast<uint32_t>(pos), &lcn, &len, nullptr);
        if (r != api::kOk)
            return r;
        if (lcn == kLcnHole) {
            holes += len;
        } else {
            // Data after a hole does not fit the layout of a compressed frame, so `compressed`
            // stays false.
            if (holes != 0) {
                *allocated = alloc;
                return api::kOk;
            }
            alloc += len;
        }
        pos += len;
    }
    if (holes == 0) {
        *allocated = n;
    } else {
        *allocated = alloc;
        *compressed = alloc < n;
    }
    return api::kOk;
}

// --- reading ---------------------------------------------------------------

Result CAttribute::ReadWriteRaw(uint64_t offset, void* buffer, uint64_t count, bool write) {
    api::IBaseLog* log = GetLog();
    if (count == 0)
        return api::kOk;
    // A null buffer is accepted for writing alone and is then passed down as null for each piece.
    if (m_Runs == nullptr || (!write && buffer == nullptr))
        return NTFS_FAIL(log, api::kErrInvalid);
    const uint8_t bits = m_Volume->m_ClusterBits;
    // Tests that the VCN of the last byte fits 32 bits and, separately, that offset plus count
    // does not wrap.
    if (((offset + count - 1) >> bits) > 0xFFFFFFFFu || offset + count < offset)
        return NTFS_FAIL(log, api::kErrInvalid);
    uint8_t* out = static_cast<uint8_t*>(buffer);
    uint64_t inCluster = offset & (m_Volume->m_ClusterSize - 1);
    uint32_t vcn = static_cast<uint32_t>(offset >> bits);
    while (count != 0) {
        uint32_t lcn = 0, len = 0;
        Result r = FindRun(m_Runs, vcn, &lcn, &len, nullptr);
        if (r != api::kOk)
            return r;
        // The offset inside the cluster matters for the first run alone. With 4096-byte clusters,
        // offset 10000 is VCN 2 plus 1808, and a run of 3 clusters from there gives 12288 - 1808 =
        // 10480 bytes.
        uint64_t piece = (uint64_t{len} << bits) - inCluster;
        if (piece > count)
            piece = count;
        if (lcn == kLcnHole) {
            // A hole has no clusters to write to; callers allocate first.
            if (write)
                return NTFS_FAIL(log, api::kErrInvalid);
            std::memset(out, 0, piece);
        } else {
            r = m_Volume->ReadWriteBytes((uint64_t{lcn} << bits) + inCluster, piece, out,
                                         write ? RW_WRITE : RW_READ);
            if (r != api::kOk)
                return NTFS_FAIL(log, r);
        }
        if (out != nullptr)
            out += piece;
        count -= piece;
        vcn += len;
        inCluster = 0;
    }
    return api::kOk;
}

Result CAttribute::Read(uint64_t offset, void* buffer, uint64_t count, uint64_t* read) {
    api::IBaseLog* log = GetLog();
    if (read != nullptr)
        *read = 0;
    if (m_Header == nullptr || (buffer == nullptr && count != 0))
        return NTFS_FAIL(log, api::kErrInvalid);
    const Attribute& h = Header();
    uint8_t* out = static_cast<uint8_t*>(buffer);
    // Encrypted contents are handed out undecrypted and up to the allocated size, not the data
    // size, so the padding behind the data comes along. An encrypted resident value is refused
    // unless it is empty.
    if ((h.Flags() & kAttrEncrypted) != 0) {
        if (h.NonResident() == 0) {
            if (h.ValueLength() == 0)
                return api::kOk;
            return NTFS_FAIL(log, api::kErrInconsistent);
        }
        const uint64_t alloc = h.AllocatedSize();
        if (offset >= alloc)
            return api::kOk;
        const uint64_t n = count < alloc - offset ? count : alloc - offset;
        const Result r = ReadWriteRaw(offset, out, n, false);
        if (r != api::kOk)
            return r;
        if (read != nullptr)
            *read = n;
        return api::kOk;
    }
    const uint64_t size = GetDataSize();
    // Reading at or past the end succeeds with 0 bytes, so callers have to look at `read` and not
    // at the result alone.
    if (offset >= size || count == 0)
        return api::kOk;
    if (count > size - offset)
        count = size - offset;
    if (h.NonResident() == 0) {
        std::memcpy(out, AttrValue(h) + offset, count);
        if (read != nullptr)
            *read = count;
        return api::kOk;
    }
    // Bytes past the valid size read as zeros without touching the disk. With size 10000, valid
    // size 6000 and a request for 3000 bytes at 5000, 1000 are read and 2000 cleared.
    const uint64_t valid = h.ValidSize() < size ? h.ValidSize() : size;
    uint64_t wanted = count;
    if (offset >= valid) {
        std::memset(out, 0, count);
        wanted = 0;
    } else if (offset + count > valid) {
        wanted = valid - offset;
        std::memset(out + wanted, 0, count - wanted);
    }
    Result r = api::kOk;
    if (wanted != 0) {
        // System compression is tested first because the runs of the unnamed stream do not hold
        // the data in that case.
        if (IsSystemCompressedData())
            r = ReadSystemCompressed(nullptr, offset, out, wanted);
        else if ((h.Flags() & kAttrCompressed) != 0)
            r = ReadFrames(offset, out, wanted);
        else
            r = ReadWriteRaw(offset, out, wanted, false);
    }
    if (r != api::kOk)
        return NTFS_FAIL(log, r);
    // The part filled with zeros counts as read.
    if (read != nullptr)
        *read = count;
    return api::kOk;
}

Result CAttribute::ReadFrames(uint64_t offset, uint8_t* buffer, uint64_t count) {
    api::IBaseLog* log = GetLog();
    CFileSystemNtfs* vol = m_Volume;
    if (Header().CompressionUnit() != 4 || vol->m_ClusterSize > 4096)
        return NTFS_FAIL(log, api::kErrWrite);
    // Clusters of at most 4096 bytes keep a frame within 65536 bytes.
    const uint32_t frameSize = vol->m_ClusterSize * kFrameClusters;
    const Result prepared = PrepareFrameBuffers(frameSize);
    if (prepared != api::kOk)
        return prepared;
    COMPESSED_FRAME& fc = vol->m_FrameCache;
    const uint64_t first = offset / frameSize;
    if (first > 0xFFFFFFFFu / kFrameClusters)
        return NTFS_FAIL(log, api::kErrInvalid);
    uint8_t cachedCompressed = 0;
    uint32_t cachedAllocated = 0;
    COMPESSED_FRAME* cache = nullptr;
    bool held = false;
    // The cache keys frames by file: only the unnamed data stream uses it.
    const bool cached = m_File != nullptr && IsUnnamedData();
    if (cached) {
        held = vol->GetCompressedCache(m_File, static_cast<int64_t>(first), &cachedCompressed,
                                       &cachedAllocated, &cache);
    } else {
        // The shared buffer is about to be overwritten with another stream's data, so the cached
        // frame is declared invalid first.
        fc.frame = -1;
    }
    const uint64_t valid = Header().ValidSize();
    uint64_t frame = first;
    // With 65536-byte frames, offset 70000 lies in frame 1 at 4464.
    uint64_t inFrame = offset - first * frameSize;
    uint32_t allocated = cachedAllocated;
    bool compressed = cachedCompressed != 0;
    while (count != 0) {
        // The first frame alone can come from the cache; `held` is cleared at the end of the pass,
        // so later frames are looked up in the mapping.
        if (!held) {
            const Result r = IsFrameCompressed(static_cast<uint32_t>(frame), kFrameClusters,
                                               &allocated, &compressed);
            if (r != api::kOk)
                return r;
        }
        uint64_t take = frameSize - inFrame;
        if (take > count)
            take = count;
        const uint64_t frameStart = frame * frameSize;
        if (held) {
            // The cache holds this frame as it was decoded.
        } else if (compressed && allocated == 0) {
            std::memset(fc.data, 0, frameSize);
        } else if (compressed) {
            // The decoder must deliver at least the valid bytes of this frame: with valid size
            // 100000, frame 1 starts at 65536 and needs 34464.
            const uint64_t left = valid > frameStart ? valid - frameStart : 0;
            const Result r =
                DecodeFrame(frame, frameSize, allocated,
                            static_cast<uint32_t>(left < frameSize ? left : frameSize));
            if (r != api::kOk)
                return r;
        } else {
            const Result r = ReadWriteRaw(frameStart, fc.data, frameSize, false);
            if (r != api::kOk)
                return r;
        }
        std::memcpy(buffer, fc.data + inFrame, take);
        buffer += take;
        count -= take;
        inFrame = 0;
        // After the last pass `frame` must still name the frame in the buffer, as it is recorded
        // in the cache below.
        if (count != 0)
            ++frame;
        held = false;
    }
    if (cached) {
        fc.frame = static_cast<int64_t>(frame);
        fc.compressed = compressed ? 1 : 0;
        fc.allocated = allocated;
    }
    return api::kOk;
}

Result CAttribute::DecodeFrame(uint64_t frame, uint32_t frameSize, uint32_t allocated,
                               uint32_t limit) {
    api::IBaseLog* log = GetLog();
    CFileSystemNtfs* vol = m_Volume;
    COMPESSED_FRAME& fc = vol->m_FrameCache;
    const uint64_t frameStart = frame * frameSize;
    // Reads the whole frame, its hole as zeros, but the decoder gets the allocated part alone: 5
    // clusters of 4096 bytes make 20480 bytes of input.
    Result r = ReadWriteRaw(frameStart, fc.raw, frameSize, false);
    if (r != api::kOk)
        return r;
    uint32_t produced = 0;
    r = vol->NTFSDecompress(fc.data, frameSize, fc.raw, allocated << vol->m_ClusterBits, &produced);
    if (r != api::kOk || produced == 0 || produced > frameSize || produced < limit) {
        // Undecodable data is never handed out, nor written back, as file
        // bytes.
        if (log != nullptr) {
            log->Trace(2, 0, "**** Failed to decompress frame %x, %x, %x",
                       static_cast<uint32_t>(frame), static_cast<uint32_t>(r), produced);
            log->Dump(32, 6, fc.raw, 256);
        }
        return NTFS_FAIL(log, api::kErrInconsistent);
    }
    // A frame may decode to less than its full size; without this, bytes of an earlier frame would
    // show through in the shared buffer.
    std::memset(fc.data + produced, 0, frameSize - produced);
    return api::kOk;
}

Result CAttribute::ReadSystemCompressed(CAttribute* stream, uint64_t offset, void* buffer,
                                        uint64_t count) {
    api::IBaseLog* log = GetLog();
    if (m_File == nullptr)
        return NTFS_FAIL(log, api::kErrInvalid);
    if (stream == nullptr) {
        // The data slot holds this attribute; the stream goes to the other
        // slot.
        const Result r =
            m_File->LoadAttributeEx(&stream, kAttrData, kWofName, 17, nullptr, false, 0, 0);
        if (r != api::kOk)
            return r;
    }
    if (stream == this || stream->IsResident())
        return NTFS_FAIL(log, api::kErrInvalid);
    SystemCompressCtx* ctx = nullptr;
    // The context is obtained from the file, and the offset window, the work space and the last
    // decoded chunk in it carry over from call to call.
    Result r = m_File->InitCompressCtx(&ctx);
    if (r != api::kOk)
        return r;
    if (count == 0)
        return api::kOk;
    const uint64_t chunkSize = ctx->chunkSize;
    const uint64_t dataSize = GetDataSize();
    if (offset >= dataSize || count > dataSize - offset)
        return NTFS_FAIL(log, api::kErrInvalid);
    const uint64_t first = offset >> ctx->chunkShift;
    const uint64_t last = (offset + count - 1) >> ctx->chunkShift;
    // One entry more than there are chunks, since a chunk ends where the next begins. Chunks 3 to
    // 5 with 4-byte entries need (5 - 3 + 2) << 2 = 16 bytes.
    const uint64_t needed = (last - first + 2) << ctx->entryShift;
    if (ctx->windowSize < needed) {
        m_Memory->Free(ctx->window);
        // Marks the window as empty before the new allocation, so a failure does not leave offsets
        // that seem loaded.
        ctx->windowFirst = ~uint64_t{0};
        ctx->windowSize = 0;
        ctx->window = static_cast<uint8_t*>(m_Memory->Malloc(needed, 1));
        if (ctx->window == nullptr)
            return NTFS_FAIL(log, api::kErrNoMemory);
        ctx->windowSize = needed;
    }
    const uint64_t streamSize = stream->GetDataSize();
    if (streamSize < ctx->tableSize)
        return NTFS_FAIL(log, api::kErrInconsistent);
    if (ctx->windowFirst != first || ctx->windowLast < last || ctx->windowFirst == ~uint64_t{0}) {
        ctx->windowFirst = ~uint64_t{0};
        // Entries of chunks first .. last + 1 that the table holds; chunk 0
        // starts right after the table, so its entry reads as 0.
        std::memset(ctx->window, 0, ctx->windowSize);
        const uint64_t top = last + 1 < ctx->lastChunk ? last + 1 : ctx->lastChunk;
        const uint64_t lo = first == 0 ? 1 : first;
        if (top >= lo) {
            // Chunk 0 has no entry, so the entry of chunk c is at index c - 1. For chunks 0 and 1
            // of a longer stream with 4-byte entries, 8 bytes are read from offset 0 into the
            // window at 4, which leaves slot 0 as zero.
            const uint64_t from = (lo - 1) << ctx->entryShift;
            const uint64_t want = (top - lo + 1) << ctx->entryShift;
            uint64_t got = 0;
            r = stream->Read(from, ctx->window + ((lo - first) << ctx->entryShift), want, &got);
            if (r != api::kOk)
                return r;
            if (got != want)
                return NTFS_FAIL(log, api::kErrRead);
        }
        // Set after a complete read, so a failed one is repeated by the next call.
        ctx->windowFirst = first;
        ctx->windowLast = last;
    }
    auto entryOf = [&](uint64_t c) -> uint64_t {
        const uint64_t k = c - ctx->windowFirst;
        return ctx->entryShift == 2 ? LoadLe32(ctx->window + 4 * k) : LoadLe64(ctx->window + 8 * k);
    };
    const WofAlgorithm& alg = kWof[ctx->algorithm];
    uint8_t* out = static_cast<uint8_t*>(buffer);
    uint64_t pos = offset & (chunkSize - 1);
    for (uint64_t c = first; c <= last && count != 0; ++c) {
        const uint64_t own = entryOf(c);
        // Offsets count from the end of the table. The last chunk has no successor and ends with
        // the stream.
        const uint64_t next = c < ctx->lastChunk ? entryOf(c + 1) : streamSize - ctx->tableSize;
        // Decoded size of the chunk. With 70000 bytes in chunks of 32768, the last one holds 4464.
        const uint64_t w = c < ctx->lastChunk ? chunkSize : ((dataSize - 1) & (chunkSize - 1)) + 1;
        // Refuses offsets that run backwards, sizes that would overflow the chunk-sized input
        // buffer, and chunks that reach past the end of the stream.
        if (next < own || next - own > chunkSize || w > chunkSize ||
            ctx->tableSize + next > streamSize) {
            if (log != nullptr)
                log->Trace(2, 0, "Bad chunk %llx of r=%x", static_cast<unsigned long long>(c),
                           m_File->m_Number);
            return NTFS_FAIL(log, api::kErrInconsistent);
        }
        const uint64_t a = next - own;
        const uint64_t s = ctx->tableSize + own;
        const uint64_t take = pos + count > w ? w - pos : count;
        // A chunk stored at its full size is not compressed, so the wanted part is read straight
        // from the stream.
        if (a == w) {
            uint64_t got = 0;
            r = stream->Read(s + pos, out, take, &got);
            if (r != api::kOk)
                return r;
            if (got != take)
                return NTFS_FAIL(log, api::kErrRead);
        } else if (c == ctx->cachedChunk) {
            std::memcpy(out, ctx->chunk + pos, take);
        } else {
            if (ctx->workSpace == nullptr) {
                uint32_t compressSize = 0, decompressSize = 0;
                const int32_t q =
                    alg.lzx ? GetCompressWorkSpaceSizeLzx(1, &compressSize, &decompressSize)
                            : GetCompressWorkSpaceSizeXpressHuff(1, &compressSize, &decompressSize);
                if (q != 0)
                    return NTFS_FAIL(log, api::kErrInvalid);
                ctx->workSpace = m_Memory->Malloc(decompressSize, 1);
                if (ctx->workSpace == nullptr)
                    return NTFS_FAIL(log, api::kErrNoMemory);
                if (alg.lzx &&
                    InitDecompressWorkSpaceLzx(m_Memory, ctx->workSpace, ctx->chunkShift) != 0) {
                    // Freed and cleared, so that a later call does not take an unprepared work
                    // space for a ready one.
                    m_Memory->Free(ctx->workSpace);
                    ctx->workSpace = nullptr;
                    return NTFS_FAIL(log, api::kErrInvalid);
                }
            }
            if (ctx->input == nullptr) {
                ctx->input = static_cast<uint8_t*>(m_Memory->Malloc(chunkSize, 0));
                if (ctx->input == nullptr)
                    return NTFS_FAIL(log, api::kErrNoMemory);
            }
            uint64_t got = 0;
            r = stream->Read(s, ctx->input, a, &got);
            if (r != api::kOk)
                return r;
            if (got != a)
                return NTFS_FAIL(log, api::kErrRead);
            // A chunk wanted whole is decoded right into the caller's buffer and is not cached.
            // Partial requests go through ctx->chunk, so small successive reads of one chunk
            // decode it once.
            const bool direct = pos == 0 && take == w;
            if (!direct && ctx->chunk == nullptr) {
                ctx->chunk = static_cast<uint8_t*>(m_Memory->Malloc(chunkSize, 0));
                if (ctx->chunk == nullptr)
                    return NTFS_FAIL(log, api::kErrNoMemory);
            }
            uint8_t* dst = direct ? out : ctx->chunk;
            // The cache is invalid while its buffer is rewritten; otherwise a failed decode would
            // leave a damaged chunk under a valid number.
            if (!direct)
                ctx->cachedChunk = ~uint64_t{0};
            uint32_t produced = 0;
            const int32_t q =
                alg.lzx ? DeCompressBufferLzx(m_Memory, dst, static_cast<uint32_t>(w), ctx->input,
                                              static_cast<uint32_t>(a), &produced, ctx->workSpace)
                        : DeCompressBufferXpressHuff(m_Memory, dst, static_cast<uint32_t>(w),
                                                     ctx->input, static_cast<uint32_t>(a),
                                                     &produced, ctx->workSpace);
            if (q != 0 || produced != w) {
                if (log != nullptr)
                    log->Trace(2, 0, "Failed to decompress chunk %llx of r=%x",
                               static_cast<unsigned long long>(c), m_File->m_Number);
                return NTFS_FAIL(log, api::kErrInconsistent);
            }
            if (!direct) {
                ctx->cachedChunk = c;
                std::memcpy(out, ctx->chunk + pos, take);
            }
        }
        out += take;
        count -= take;
        pos = 0;
    }
    return api::kOk;
}

Result CAttribute::UnPackSystemCompressed() {
    return NTFS_FAIL(GetLog(), api::kErrNotSupported);
}

// --- mapping ---------------------------------------------------------------

Result CAttribute::GetMap(uint64_t offset, uint64_t length, uint32_t flags, MapInfo* info) {
    api::IBaseLog* log = GetLog();
    if (info == nullptr || m_Header == nullptr)
        return NTFS_FAIL(log, api::kErrInvalid);
    // Cleared first, so that fields a branch does not fill read as 0. Where there is no plain
    // device position, deviceOffset carries one of the kMap markers instead.
    std::memset(info, 0, sizeof(*info));
    const Attribute& h = Header();
    if ((h.Flags() & kAttrEncrypted) != 0) {
        info->deviceOffset = kMapEncrypted;
        return api::kOk;
    }
    if (IsSystemCompressedData()) {
        if ((flags & 1) != 0)
            return NTFS_FAIL(log, api::kErrNotSupported);
        info->deviceOffset = kMapCompressed;
        return api::kOk;
    }
    // Allocation on demand belongs to the write path.
    if ((flags & 1) != 0)
        return NTFS_FAIL(log, api::kErrNotSupported);
    const uint8_t bits = m_Volume->m_ClusterBits;
    const uint64_t d = offset & (m_Volume->m_ClusterSize - 1);
    const uint64_t vcn64 = offset >> bits;
    auto sizes = [&]() {
        info->allocatedSize = h.AllocatedSize();
        // Holes take no clusters, so a compressed or sparse attribute reports its separate total
        // where the header has one.
        info->totalAllocatedSize =
            (h.Flags() & (kAttrCompressed | kAttrSparse)) != 0
                ? (HasTotalAllocated(h) ? h.TotalAllocated() : h.AllocatedSize())
                : h.AllocatedSize();
    };
    if (h.NonResident() == 0) {
        info->deviceOffset = kMapInline;
        info->length = h.ValueLength();
        if ((h.Flags() & kAttrCompressed) != 0)
            info->allocatedSize = info->totalAllocatedSize = h.ValueLength();
        return api::kOk;
    }
    if (length == 0 && h.AllocatedSize() == 0) {
        if ((h.Flags() & kAttrCompressed) == 0)
            info->deviceOffset = kMapInline;
        m_Runs->PreAllocate(8);
        return api::kOk;
    }
    if ((h.Flags() & kAttrCompressed) != 0) {
        if (offset >= h.DataSize())
            return NTFS_FAIL(log, api::kErrNotConnected);
        if (vcn64 > 0xFFFFFFFFu)
            return NTFS_FAIL(log, api::kErrInvalid);
        uint32_t alloc = 0;
        bool compressed = false;
        Result r = IsFrameCompressed(static_cast<uint32_t>(vcn64 / kFrameClusters), kFrameClusters,
                                     &alloc, &compressed);
        if (r != api::kOk)
            return r;
        if (compressed) {
            // The mapping ends with the frame, because the next one may be stored differently. At
            // offset 70000 with 4096-byte clusters, 65536 - 4464 = 61072 bytes remain.
            const uint64_t frameBytes = uint64_t{m_Volume->m_ClusterSize} * kFrameClusters;
            info->deviceOffset = kMapCompressed;
            info->length = frameBytes - (offset % frameBytes);
            sizes();
            return api::kOk;
        }
        uint32_t lcn = 0, len = 0, runVcn = 0;
        r = FindRun(m_Runs, static_cast<uint32_t>(vcn64), &lcn, &len, &runVcn);
        if (r != api::kOk)
            return r;
        const uint32_t fromRun = static_cast<uint32_t>(vcn64) - runVcn;
        const uint32_t runLen = fromRun + len;
        if (runLen > kFrameClusters) {
            // The run may go on into a compressed frame, so the length is cut to whole frames
            // counted from the start of the run. A VCN 3 clusters into a run with 34 left gives
            // 37, cut to 32, and a length of 29.
            const uint32_t cut = runLen & ~(kFrameClusters - 1);
            len = cut > fromRun ? cut - fromRun : len;
        }
        if (lcn == kLcnHole)
            return NTFS_FAIL(log, api::kErrInvalid);
        info->deviceOffset = (uint64_t{lcn} << bits) + d;
        info->length = (uint64_t{len} << bits) - d;
        info->head = (uint64_t{fromRun} << bits) + d;
        sizes();
        return api::kOk;
    }
    if (length == 0 && offset == 0 && (h.AllocatedSize() >> bits) >= (uint64_t{1} << 32))
        return NTFS_FAIL(log, api::kErrTooLarge);
    // Past the allocation there is nothing to map: the call succeeds with the sizes set and a
    // length of 0.
    if (offset >= h.AllocatedSize()) {
        sizes();
        return api::kOk;
    }
    if (vcn64 > 0xFFFFFFFFu)
        return NTFS_FAIL(log, api::kErrInvalid);
    uint32_t lcn = 0, len = 0, runVcn = 0;
    Result r = FindRun(m_Runs, static_cast<uint32_t>(vcn64), &lcn, &len, &runVcn);
    if (r != api::kOk)
        return r;
    if (lcn == kLcnHole) {
        info->deviceOffset = kMapHole;
        info->length = (uint64_t{len} << bits) - d;
        sizes();
        return api::kOk;
    }
    CAttribute* bad = m_Volume->m_BadData;
    // A range holding a known bad cluster is refused as a read error instead of giving out a
    // position on it.
    if (m_Volume->m_BadClusters != 0 && bad != nullptr && bad != this &&
        bad->IsBlockAllocated(lcn, len, nullptr))
        return NTFS_FAIL(log, api::kErrRead);
    info->deviceOffset = (uint64_t{lcn} << bits) + d;
    info->length = (uint64_t{len} << bits) - d;
    // `head` is how far the position lies inside its run. For offset 10000, 4096-byte clusters and
    // a run of 8 clusters from VCN 0 at LCN 500, VCN 2 is LCN 502: device offset 2058000, length
    // 22768, head 10000.
    info->head = (uint64_t{static_cast<uint32_t>(vcn64) - runVcn} << bits) + d;
    sizes();
    return api::kOk;
}

Result CAttribute::GetExtents(uint32_t start, RETRIEVAL_POINTERS_BUFFER* buffer, uint32_t capacity,
                              bool byAllocated, uint32_t* filled) {
    api::IBaseLog* log = GetLog();
    if (buffer == nullptr || filled == nullptr || m_Header == nullptr)
        return NTFS_FAIL(log, api::kErrInvalid);
    // `filled` counts bytes: 16 with the first extent and 8 for each further one, so three extents
    // give 32. It is 16 even when no extent follows.
    buffer->ExtentCount = 0;
    *filled = 16;
    if (m_Runs == nullptr)
        return api::kOk;
    const uint64_t bytes = byAllocated ? Header().AllocatedSize() : Header().DataSize();
    const uint64_t total = (bytes + m_Volume->m_ClusterSize - 1) >> m_Volume->m_ClusterBits;
    if (start >= total)
        return api::kOk;
    uint64_t v = start;
    while (v < total) {
        uint32_t lcn = 0, len = 0;
        const Result r = FindRun(m_Runs, static_cast<uint32_t>(v), &lcn, &len, nullptr);
        if (r != api::kOk)
            return NTFS_FAIL(log, r == api::kErrInvalid ? api::kErrInconsistent : r);
        // Running out of space is a normal outcome and is not logged. The extents so far stay
        // filled in, and the last NextVcn can serve as the start of the next call.
        if (buffer->ExtentCount >= capacity)
            return api::kErrMoreData;
        if (buffer->ExtentCount == 0)
            buffer->StartingVcn = static_cast<uint32_t>(v);
        else
            *filled += 8;
        buffer->Extents[buffer->ExtentCount].NextVcn = static_cast<uint32_t>(v + len);
        // Holes are reported as extents too, with kLcnHole as their position.
        buffer->Extents[buffer->ExtentCount].Lcn = lcn;
        ++buffer->ExtentCount;
        v += len;
    }
    return api::kOk;
}

Result CAttribute::EnumerateFragments(FragmentFn callback, void* context) {
    api::IBaseLog* log = GetLog();
    if (m_Header == nullptr)
        return NTFS_FAIL(log, api::kErrInvalid);
    if (m_Runs == nullptr)
        return api::kOk;
    const bool own = Type() == kAttrAttributeList || m_File == nullptr;
    // Segments are decoded into a temporary list that is emptied before the next load, so walking
    // a heavily fragmented file does not fill m_Runs. The attribute list, and an attribute without
    // a file, use m_Runs directly.
    RunList temp(m_Memory, RunList::kNoLimit, RunBound::kLimit);
    RunList* runs = own ? m_Runs : &temp;
    uint32_t* stats = static_cast<uint32_t*>(context);
    if (callback == nullptr && stats != nullptr)
        std::memset(stats, 0, 16);
    uint32_t nextLcn = 0;
    const uint64_t total = AllocatedClusters();
    uint64_t v = 0;
    while (v < total) {
        uint32_t lcn = 0, len = 0;
        if (!runs->LookupEntry(static_cast<uint32_t>(v), &lcn, &len)) {
            if (!own)
                temp.Truncate(0);
            const Result r = LoadRuns(runs, static_cast<uint32_t>(v), &lcn, &len, nullptr);
            if (r != api::kOk)
                return NTFS_FAIL(log, r);
        }
        if (len == 0)
            return NTFS_FAIL(log, api::kErrInvalid);
        if (callback != nullptr) {
            // A non-zero result stops the walk and is returned as it is, without being logged.
            const Result r = callback(static_cast<uint32_t>(v), lcn, len, context);
            if (r != 0)
                return r;
        } else if (lcn != kLcnHole && stats != nullptr) {
            // Without a callback the context receives four counters: number of fragments, first
            // LCN, the LCN after the last run, and clusters in use. Runs of 10 at 100, 5 at 110, a
            // hole and 2 at 300 give 2, 100, 302 and 17.
            stats[3] += len;
            if (stats[0] == 0) {
                stats[0] = 1;
                stats[1] = lcn;
            } else if (lcn != nextLcn) {
                ++stats[0];
            }
            nextLcn = lcn + len;
            stats[2] = nextLcn;
        }
        v += len;
    }
    if (v > total)
        return NTFS_FAIL(log, api::kErrInconsistent);
    return api::kOk;
}

bool CAttribute::GetFirstLcn(uint32_t* lcn) {
    if (m_Runs == nullptr || AllocatedClusters() == 0)
        return false;
    uint32_t l = 0, n = 0;
    // Quick way for a first cluster whose run is already loaded. If VCN 0 is a hole or not loaded,
    // the walk below looks for the first real run, with a temporary list so that m_Runs does not
    // grow.
    if (m_Runs->LookupEntry(0, &l, &n) && l != kLcnHole) {
        *lcn = l;
        return true;
    }
    if (m_File == nullptr)
        return false;
    RunList temp(m_Memory, RunList::kNoLimit, RunBound::kLimit);
    const uint64_t total = AllocatedClusters();
    uint64_t v = 0;
    while (v < total) {
        if (!temp.LookupEntry(static_cast<uint32_t>(v), &l, &n) &&
            LoadRuns(&temp, static_cast<uint32_t>(v), &l, &n, nullptr) != api::kOk)
            return false;
        if (n == 0)
            return false;
        if (l != kLcnHole) {
            *lcn = l;
            return true;
        }
        v += n;
    }
    return false;
}

bool CAttribute::GetLastLcn(uint32_t* lcn) {
    const uint64_t total = AllocatedClusters();
    // 2^32 clusters is the largest total whose last VCN still fits 32 bits.
    if (m_Runs == nullptr || total == 0 || total > 0x100000000ull)
        return false;
    const uint32_t v = static_cast<uint32_t>(total - 1);
    uint32_t l = 0, n = 0;
    if (!m_Runs->LookupEntry(v, &l, &n)) {
        if (m_File == nullptr || LoadRuns(m_Runs, v, &l, &n, nullptr) != api::kOk)
            return false;
    }
    // The LCN given back is that of the very last cluster, not the start of its run: a last run of
    // 5 clusters at 200 gives 204. A hole at the end gives false.
    if (l == kLcnHole)
        return false;
    *lcn = l;
    return true;
}

bool CAttribute::IsBlockAllocated(uint32_t vcn, uint32_t count, uint32_t* lcn) {
    if (m_Runs == nullptr)
        return false;
    // Looks for the first cluster of the range that has a place on the volume. Runs that cannot be
    // loaded give false, the same answer as a range of holes.
    uint64_t v = vcn;
    const uint64_t end = uint64_t{vcn} + count;
    while (v < end && v <= 0xFFFFFFFFu) {
        uint32_t l = 0, n = 0;
        if (!m_Runs->LookupEntry(static_cast<uint32_t>(v), &l, &n)) {
            if (m_File == nullptr ||
                LoadRuns(m_Runs, static_cast<uint32_t>(v), &l, &n, nullptr) != api::kOk)
                return false;
        }
        if (n == 0)
            return false;
        if (l != kLcnHole) {
            if (lcn != nullptr)
                *lcn = l;
            return true;
        }
        v += n;
    }
    return false;
}

}  // namespace VOZD
