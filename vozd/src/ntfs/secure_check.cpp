// Check and repair of $Secure: the record and its three attributes, every
// descriptor of $SDS against its index entries, and the mirror copy of each
// $SDS block. Nothing is written without fix; every offset and length taken
// from $SDS is checked against the block buffer before it is used.
#include <cstring>

#include "vozd/src/fs_helpers.h"
#include "vozd/src/ntfs/attrib.h"
#include "vozd/src/ntfs/fix_step.h"
#include "vozd/src/ntfs/frecord.h"
#include "vozd/src/ntfs/ntfs_fs.h"
#include "vozd/src/ntfs/secure.h"

namespace VOZD {

namespace {

constexpr uint32_t kSecureRecord = 9;
constexpr uint64_t kBlock = ntfs_sds::kBlock;
constexpr uint64_t kPair = 2 * kBlock;
constexpr uint32_t kMinEntry = 36;
constexpr uint32_t kMaxEntry = 0x20000;
constexpr uint32_t kShownPerKind = 19;

// Repeating messages: the first 19 of a kind are shown, then one line, then
// the total when there were more than 20.
enum MessageKind : uint32_t {
    kMsgCleared,
    kMsgHeader,
    kMsgSii,
    kMsgSdh,
    kMsgOrphanSii,
    kMsgOrphanSdh,
    kMsgKinds
};
const char* const kKindText[kMsgKinds] = {
    "cleared security descriptors", "repaired security descriptor headers",
    "$Secure::$SII index entries",  "$Secure::$SDH index entries",
    "orphan $Secure::$SII entries", "orphan $Secure::$SDH entries",
};

const uint16_t kSds[] = {'$', 'S', 'D', 'S'};
const uint16_t kSii[] = {'$', 'S', 'I', 'I'};
const uint16_t kSdh[] = {'$', 'S', 'D', 'H'};
const uint8_t kBothKeys = 1;  // $SDH lookups compare hash and id

template <class... A>
void Say(api::IMessage* sink, const char* format, A... args) {
    if (sink != nullptr)
        sink->PutMessage(api::kMsgInfo, format, args...);
}

// A message of a repeating kind, counted in `counts`.
void SayCounted(uint32_t* counts, api::IMessage* sink, uint32_t kind, const char* format,
                uint32_t value) {
    const uint32_t n = ++counts[kind];
    if (n <= kShownPerKind)
        Say(sink, format, value);
    else if (n == kShownPerKind + 1)
        Say(sink, "Skipping further messages about %s.", kKindText[kind]);
}

// A growing array of u64 in the manager's memory, kept sorted when asked.
struct U64Array {
    api::IBaseMemoryManager* mm;
    uint64_t* p = nullptr;
    size_t n = 0, cap = 0;
    explicit U64Array(api::IBaseMemoryManager* m) : mm(m) {}
    ~U64Array() { mm->Free(p); }
    U64Array(const U64Array&) = delete;
    U64Array& operator=(const U64Array&) = delete;

    bool Grow() {
        if (n < cap)
            return true;
        auto* q = static_cast<uint64_t*>(mm->Malloc((cap + 8) * sizeof(uint64_t), 0));
        if (q == nullptr)
            return false;
        if (n != 0)
            std::memcpy(q, p, n * sizeof(uint64_t));
        mm->Free(p);
        p = q;
        cap += 8;
        return true;
    }
    bool Push(uint64_t v) {
        if (!Grow())
            return false;
        p[n++] = v;
        return true;
    }
    size_t LowerBound(uint64_t v) const {
        size_t lo = 0, hi = n;
        while (lo < hi) {
            const size_t mid = (lo + hi) / 2;
            if (p[mid] < v)
                lo = mid + 1;
            else
                hi = mid;
        }
        return lo;
    }
    bool InsertSorted(uint64_t v) {
        const size_t at = LowerBound(v);
        if (at < n && p[at] == v)
            return true;
        if (!Grow())
            return false;
        std::memmove(p + at + 1, p + at, (n - at) * sizeof(uint64_t));
        p[at] = v;
        ++n;
        return true;
    }
    bool RemoveSorted(uint64_t v) {
        const size_t at = LowerBound(v);
        if (at >= n || p[at] != v)
            return false;
        std::memmove(p + at, p + at + 1, (n - at - 1) * sizeof(uint64_t));
        --n;
        return true;
    }
};

uint64_t PairOf(uint32_t hash, uint32_t id) {
    return uint64_t{hash} | (uint64_t{id} << 32);
}

// A view entry's data when it lies inside the entry.
const uint8_t* EntryData(const uint8_t* entry, uint32_t min) {
    const auto* e = reinterpret_cast<const NtfsDirEntry*>(entry);
    if (e->DataLength() < min || uint32_t{e->DataOffset()} + e->DataLength() > e->Length())
        return nullptr;
    return entry + e->DataOffset();
}

bool AllZero(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i] != 0)
            return false;
    return true;
}

// The state of a view root: absent (or not usable as a root), right, or of
// another type or collation.
enum class RootState { kAbsent, kRight, kWrong };

RootState ViewRoot(CFileMFTRecord* rec, const uint16_t* name, uint32_t collation, bool* exists) {
    const Attribute* a =
        rec->FindAttributeEx(nullptr, nullptr, kAttrIndexRoot, name, 4, nullptr, nullptr);
    *exists = a != nullptr;
    if (a == nullptr || a->NonResident() != 0 || !AttrSound(*a) ||
        a->Length() < uint32_t{a->ValueOffset()} + ntfs_ir::kSize ||
        a->ValueLength() < ntfs_ir::kSize)
        return RootState::kAbsent;
    const uint8_t* v = AttrValue(*a);
    return NtfsLoad32(v, ntfs_ir::kIndexedType) == 0 &&
                   NtfsLoad32(v, ntfs_ir::kCollation) == collation
               ? RootState::kRight
               : RootState::kWrong;
}

// Removes a view index whole: its root, buffers and bitmap, so that a new
// root does not meet buffers of the old tree.
Result RemoveView(CFileMFTRecord* rec, const uint16_t* name) {
    for (uint32_t type :
         {uint32_t{kAttrIndexRoot}, uint32_t{kAttrIndexAllocation}, uint32_t{kAttrBitmap}}) {
        const Result r = rec->RemoveAndFreeAttribute(type, name, 4, nullptr);
        if (r != api::kOk)
            return r;
    }
    return api::kOk;
}

Result AddViewRoot(CFileSystemNtfs* vol, CFileMFTRecord* rec, CAttribute* scratch,
                   const uint16_t* name, uint32_t collation) {
    uint8_t root[16] = {};
    NtfsStore32(root, ntfs_ir::kIndexedType, 0);
    NtfsStore32(root, ntfs_ir::kCollation, collation);
    NtfsStore32(root, ntfs_ir::kBufferSize, vol->m_IndexSize);
    const uint32_t units =
        vol->m_IndexSize < vol->m_ClusterSize
            ? vol->m_IndexSize / 512
            : vol->m_IndexSize / (vol->m_ClusterSize != 0 ? vol->m_ClusterSize : 1);
    root[ntfs_ir::kUnits] = uint8_t(units);
    scratch->Clear();
    Result r = scratch->CreateIndexRoot(root, nullptr, name, 4, 0);
    if (r != api::kOk)
        return r;
    scratch->m_File = rec;
    r = scratch->InsertIntoFile(rec);
    scratch->Clear();
    return r;
}

}  // namespace

// --- index entries of one descriptor ------------------------------------------

Result CNtfsSecurityManager::ValidateAndFixEntries(api::IMessage* sink, bool fix,
                                                   const uint8_t* header, bool* changed) {
    api::IBaseLog* log = m_Volume->GetLog();
    *changed = false;
    if (header == nullptr || !m_Sii.IsBound() || !m_Sdh.IsBound())
        return NTFS_FAIL(log, api::kErrInvalid);
    auto say = [&](uint32_t kind, const char* format, uint32_t value) {
        SayCounted(m_CheckMessages, sink, kind, format, value);
    };
    const uint32_t hash = NtfsLoad32(header, ntfs_sds::kHash);
    const uint32_t id = NtfsLoad32(header, ntfs_sds::kId);

    uint8_t key[8];
    NtfsStore32(key, 0, id);
    int cmp = -1;
    uint8_t* e = nullptr;
    Result r = m_Sii.FindEntry(key, 4, nullptr, &cmp, &e);
    if (r != api::kOk)
        return NTFS_FAIL(log, r);
    bool insert = true;
    if (cmp == 0 && e != nullptr) {
        const uint8_t* data = EntryData(e, ntfs_sds::kSize);
        if (data != nullptr && std::memcmp(data, header, ntfs_sds::kSize) == 0) {
            insert = false;
        } else {
            *changed = true;
            say(kMsgSii, "Fixing $Secure::$SII index entry.", id);
            if (!fix)
                return api::kOk;
            r = m_Sii.RemoveEntry(nullptr);
            if (r != api::kOk)
                return NTFS_FAIL(log, r);
        }
    } else {
        *changed = true;
        say(kMsgSii, "Inserting $Secure::$SII index entry.", id);
        if (!fix)
            return api::kOk;
    }
    if (insert) {
        uint8_t sii[40] = {};
        NtfsStore16(sii, ntfs_ie::kDataOffset, 20);
        NtfsStore16(sii, ntfs_ie::kDataLength, 20);
        NtfsStore16(sii, ntfs_ie::kLength, 40);
        NtfsStore16(sii, ntfs_ie::kKeyLength, 4);
        NtfsStore32(sii, ntfs_ie::kKey, id);
        std::memcpy(sii + 20, header, ntfs_sds::kSize);
        r = m_Sii.InsertEntry(sii, nullptr, true);
        if (r == api::kOk)
            r = m_Sii.Flush();
        if (r != api::kOk)
            return NTFS_FAIL(log, r);
    }

    NtfsStore32(key, 0, hash);
    NtfsStore32(key, 4, id);
    r = m_Sdh.FindEntry(key, 8, &kBothKeys, &cmp, &e);
    if (r != api::kOk)
        return NTFS_FAIL(log, r);
    if (cmp == 0 && e != nullptr) {
        const uint8_t* data = EntryData(e, ntfs_sds::kSize);
        if (data != nullptr && std::memcmp(data, header, ntfs_sds::kSize) == 0)
            return api::kOk;
        const auto* x = reinterpret_cast<const NtfsDirEntry*>(e);
        const uint32_t old = x->KeyLength() >= 8 ? NtfsLoad32(x->Key(), 4) : id;
        *changed = true;
        say(kMsgSdh, "Removing $SDH index entry id=0x%x.", old);
        if (!fix)
            return api::kOk;
        r = m_Sdh.RemoveEntry(&kBothKeys);
        if (r != api::kOk)
            return NTFS_FAIL(log, r);
    }
    *changed = true;
    say(kMsgSdh, "Inserting $SDH index entry id=0x%x.", id);
    if (!fix)
        return api::kOk;
    uint8_t sdh[48] = {};
    NtfsStore16(sdh, ntfs_ie::kDataOffset, 24);
    NtfsStore16(sdh, ntfs_ie::kDataLength, 20);
    NtfsStore16(sdh, ntfs_ie::kLength, 48);
    NtfsStore16(sdh, ntfs_ie::kKeyLength, 8);
    NtfsStore32(sdh, ntfs_ie::kKey, hash);
    NtfsStore32(sdh, ntfs_ie::kKey + 4, id);
    std::memcpy(sdh + 24, header, ntfs_sds::kSize);
    sdh[44] = 'I';
    sdh[46] = 'I';
    r = m_Sdh.InsertEntry(sdh, &kBothKeys, true);
    if (r == api::kOk)
        r = m_Sdh.Flush();
    return r != api::kOk ? NTFS_FAIL(log, r) : r;
}

// --- the record, the descriptors and the orphans ----------------------------------

// What one check of $Secure carries from step to step.
struct CNtfsSecurityManager::SecureCheck {
    // An entry of the block being walked; id 0: not in the set.
    struct Kept {
        bool is = false;
        uint32_t p = 0, n = 0;
        uint32_t id = 0, hash = 0;  // id 0: not in the set
    };
    // The walk of one block: where it is, the two entries before, and
    // how it ended.
    struct Block {
        bool modified = false;
        Kept prev, before;
        uint32_t validEnd = 0;
        uint32_t p = 0;
        bool endOfEntries = false, bad = false;
    };

    SecureCheck(api::IBaseMemoryManager* memory, api::IMessage* s, bool f, CAttribute* sc,
                CNumSetT<unsigned int>* v, bool* c)
        : mm(memory), sink(s), fix(f), scratch(sc), valid(v), changed(c), pairs(memory) {}
    ~SecureCheck() { mm->Free(buffer); }
    SecureCheck(const SecureCheck&) = delete;
    SecureCheck& operator=(const SecureCheck&) = delete;

    void Fail(Result code) {
        if (first == api::kOk)
            first = code;
    }
    bool Cancelled() const { return sink != nullptr && sink->IsBreak(false); }

    api::IBaseMemoryManager* mm;
    api::IMessage* sink;
    bool fix;
    CAttribute* scratch;
    CNumSetT<unsigned int>* valid;
    bool* changed;
    // (hash, id) of every kept descriptor, for the $SDH orphans.
    U64Array pairs;
    uint8_t* buffer = nullptr;
    // $SDS was made anew: its clusters hold whatever was there before.
    bool fresh = false;
    // Where the stream ends when it is cut.
    bool haveEnd = false;
    uint64_t streamEnd = 0;
    Block block;
    Result first = api::kOk;  // the first failure, which the exit keeps
};

Result CNtfsSecurityManager::CheckSecureFile(api::IMessage* sink, bool fix, CAttribute* scratch,
                                             CNumSetT<unsigned int>* valid, bool* changed) {
    api::IBaseLog* log = m_Volume->GetLog();
    *changed = false;
    std::memset(m_CheckMessages, 0, sizeof(m_CheckMessages));
    if (scratch == nullptr || valid == nullptr)
        return NTFS_FAIL(log, api::kErrInvalid);
    SecureCheck c(m_Memory, sink, fix, scratch, valid, changed);
    bool goOn = false;
    Result r = CheckSecureRecord(c, &goOn);
    if (r != api::kOk || !goOn)
        return r;
    r = BindSecureStore(c);
    if (r == api::kOk)
        r = ScanSds(c);
    if (r != api::kOk)
        return r;
    TruncateSds(c);

    // Orphan entries: keys collected first, removed after the walk.
    m_NextId = kFirstSecurityId;
    for (int pass = 0; pass < 2 && c.first == api::kOk; ++pass)
        if (!RemoveOrphanEntries(c, pass))
            break;  // without fix the first orphan ends the check

    // Exit: the last flush never hides an earlier failure.
    if (fix && *changed) {
        NtfsFixStep step(m_Volume, true);
        r = step.End(Flush());
        if (r != api::kOk)
            c.Fail(NTFS_FAIL(log, r));
    }
    for (uint32_t k = 0; k < kMsgKinds; ++k)
        if (m_CheckMessages[k] > kShownPerKind + 1)
            Say(sink, "%u messages about %s in all.", m_CheckMessages[k], kKindText[k]);
    return c.first;
}

// The record, its $SDS and its two view roots, made anew with fix. Without
// fix a missing or wrong attribute ends the check here.
Result CNtfsSecurityManager::CheckSecureRecord(SecureCheck& c, bool* goOn) {
    api::IBaseLog* log = m_Volume->GetLog();
    api::IMessage* sink = c.sink;
    const bool fix = c.fix;
    bool* changed = c.changed;
    *goOn = false;

    // The record.
    if (m_Record == nullptr) {
        CFileMFTRecord* rec = m_Volume->CreateFileMFTRecord(kSecureRecord);
        if (rec == nullptr)
            return NTFS_FAIL(log, api::kErrNoMemory);
        Result r = rec->Image() == nullptr ? rec->Init(kSecureRecord) : api::kOk;
        if (r != api::kOk) {
            rec->Release();
            *changed = true;
            Say(sink, "File $Secure is still incorrect.");
            return NTFS_FAIL(log, api::kErrInvalid);
        }
        m_Record = rec;
    }
    if (!m_Record->InUse() || m_Record->BaseReference().number != 0 ||
        m_Record->BaseReference().sequence != 0) {
        *changed = true;
        Say(sink, "File $Secure is still incorrect.");
        return NTFS_FAIL(log, api::kErrInvalid);
    }

    // $SDS must be there and non-resident.
    NtfsFixStep repairRecord(m_Volume, fix);
    Result r = api::kOk;
    const Attribute* sds =
        m_Record->FindAttributeEx(nullptr, nullptr, kAttrData, kSds, 4, nullptr, nullptr);
    if (sds == nullptr || sds->NonResident() == 0) {
        *changed = true;
        if (!fix) {
            Say(sink, "$Secure::$SDS is missing or invalid.");
            return api::kOk;
        }
        if (sds != nullptr) {
            Say(sink, "Remove invalid $Secure::$SDS.");
            r = m_Record->RemoveAndFreeAttribute(kAttrData, kSds, 4, nullptr);
            if (r != api::kOk)
                return r;
        }
        Say(sink, "Add $Secure::$SDS.");
        r = m_Record->AddNonResidentData(kAttrData, kBlock, kSds, 4, false, nullptr);
        if (r != api::kOk)
            return r;
        c.fresh = true;
    }

    // The two roots. An attribute under a root's name that cannot serve as
    // a root is removed with fix like a root of the wrong kind.
    struct View {
        const uint16_t* name;
        uint32_t collation;
        const char* missing;
        const char* invalid;
        const char* remove;
        const char* add;
    } const views[2] = {
        {kSii, kCollationUlong, "$Secure::$SII is missing.", "$Secure::$SII is invalid.",
         "Remove invalid $Secure::$SII.", "Add $Secure::$SII."},
        {kSdh, kCollationSecurityHash, "$Secure::$SDH is missing.", "$Secure::$SDH is invalid.",
         "Remove invalid $Secure::$SDH.", "Add $Secure::$SDH."},
    };
    for (const View& v : views) {
        bool exists = false;
        const RootState state = ViewRoot(m_Record, v.name, v.collation, &exists);
        if (state == RootState::kRight)
            continue;
        *changed = true;
        if (!fix) {
            Say(sink, state == RootState::kWrong ? v.invalid : v.missing);
            return api::kOk;
        }
        // Buffers and bitmap of the old tree go too, even without a root.
        if (exists && state == RootState::kWrong)
            Say(sink, v.remove);
        r = RemoveView(m_Record, v.name);
        if (r != api::kOk)
            return r;
        Say(sink, v.add);
        r = AddViewRoot(m_Volume, m_Record, c.scratch, v.name, v.collation);
        if (r != api::kOk)
            return r;
    }
    if (fix && *changed)
        r = m_Record->Flush(nullptr, false);
    r = repairRecord.End(r);
    if (r != api::kOk)
        return r;
    *goOn = true;
    return api::kOk;
}

// Bind the indexes and the stream.
Result CNtfsSecurityManager::BindSecureStore(SecureCheck& c) {
    api::IBaseLog* log = m_Volume->GetLog();
    if (m_Sii.IsBound())
        m_Sii.ReleaseAttributes();
    if (m_Sdh.IsBound())
        m_Sdh.ReleaseAttributes();
    Result r = m_Sii.InitEx(m_Record, kSii, 4);
    if (r == api::kOk && (m_Sii.IndexedType() != 0 || m_Sii.Collation() != kCollationUlong))
        r = api::kErrInconsistent;
    if (r == api::kOk)
        r = m_Sdh.InitEx(m_Record, kSdh, 4);
    if (r == api::kOk && (m_Sdh.IndexedType() != 0 || m_Sdh.Collation() != kCollationSecurityHash))
        r = api::kErrInconsistent;
    if (r != api::kOk)
        return NTFS_FAIL(log, r);
    DeleteAttributeObject(m_Sds);
    const Attribute* sds =
        m_Record->FindAttributeEx(nullptr, nullptr, kAttrData, kSds, 4, nullptr, nullptr);
    if (sds == nullptr)
        return NTFS_FAIL(log, api::kErrInconsistent);
    m_Sds = NewAttributeObject(m_Memory, m_Volume);
    if (m_Sds == nullptr)
        return NTFS_FAIL(log, api::kErrNoMemory);
    r = m_Sds->Init(sds, m_Record, 0);
    if (r != api::kOk)
        return NTFS_FAIL(log, r);
    if (c.fresh) {
        // New clusters hold whatever was there before.
        NtfsFixStep zero(m_Volume, c.fix);
        r = zero.End(m_Sds->Fill(0, kBlock, 0, 0));
        if (r != api::kOk)
            return NTFS_FAIL(log, r);
    }
    return api::kOk;
}

// The size of $SDS, then its blocks pair by pair; a failure on the way is
// kept in `c.first`.
Result CNtfsSecurityManager::ScanSds(SecureCheck& c) {
    api::IBaseLog* log = m_Volume->GetLog();
    char hex[24];
    const uint64_t size = m_Sds->GetDataSize();
    if (size > 0xFFFFFFFFull)
        Say(c.sink, "$Secure::$SDS has too big size (0x%s).", U64toAh(size, hex));
    m_NextOffset = size > kBlock ? (size - kBlock + 15) & ~uint64_t{15} : 0;
    m_Entries = 0;
    if (size < kBlock) {
        // Too short to hold a block: it grows to one block, empty.
        c.haveEnd = true;
        c.streamEnd = 0;
        *c.changed = true;
    } else if (size > kBlock) {
        c.buffer = static_cast<uint8_t*>(m_Memory->Malloc(kBlock, 1));
        if (c.buffer == nullptr)
            return NTFS_FAIL(log, api::kErrNoMemory);
        uint64_t d = 0;
        uint64_t remain = size - kBlock;  // R
        uint64_t latestEnd = 0;
        while (c.first == api::kOk)
            if (!CheckSdsBlock(c, &d, &remain, &latestEnd))
                break;
    }
    return api::kOk;
}

// The block at `*d` (its mirror follows it) with `*remain` bytes of the
// stream from there: its entries, the damage cleared or the stream cut,
// the block written back with fix. Steps to the next pair; false when the
// walk ends.
bool CNtfsSecurityManager::CheckSdsBlock(SecureCheck& c, uint64_t* dAt, uint64_t* remainAt,
                                         uint64_t* latestEnd) {
    api::IBaseLog* log = m_Volume->GetLog();
    const uint64_t d = *dAt;
    const uint64_t remain = *remainAt;
    char hex[24];
    NtfsFixStep step(m_Volume, c.fix);
    if (c.Cancelled()) {
        c.Fail(api::kErrCancelled);
        return false;
    }
    uint32_t blockLen = uint32_t(remain < kBlock ? remain : kBlock);
    uint64_t got = 0;
    Result r = m_Sds->Read(d, c.buffer, blockLen, &got);
    if (r != api::kOk || got != blockLen) {
        *c.changed = true;
        Say(c.sink, "Can't read security data stream at offset 0x%s.", U64toAh(d, hex));
        c.Fail(r != api::kOk ? r : NTFS_FAIL(log, api::kErrRead));
        return false;
    }
    c.block = SecureCheck::Block();
    CheckSdsEntries(c, d, remain, blockLen);
    if (c.first != api::kOk)
        return false;
    SecureCheck::Block& b = c.block;
    if (b.p > blockLen)
        b.p = blockLen;  // the last entry ended within its padding of the end
    CutSdsDamage(c, d, remain, *latestEnd, &blockLen);
    if (c.fix && b.modified && blockLen != 0) {
        uint64_t written = 0;
        // A whole block of data: it bypasses the journal, and a
        // torn write leaves sectors a rerun checks again.
        r = m_Sds->Write(d, c.buffer, blockLen, &written, true);
        if (r != api::kOk || written != blockLen) {
            Say(c.sink, "Can't fix security data stream $SDS.");
            c.Fail(r != api::kOk ? r : NTFS_FAIL(log, api::kErrWrite));
            return false;
        }
    }
    r = step.End(api::kOk);
    if (r != api::kOk) {
        c.Fail(r);
        return false;
    }
    if (remain - blockLen > kBlock) {
        if (b.validEnd != 0)
            *latestEnd = d + b.validEnd;
        *dAt = d + kPair;
        *remainAt = remain - (uint64_t{blockLen} + kBlock);
        if (*remainAt == 0)
            return false;
        return true;
    }
    return false;
}

// The entries of the block in `c.buffer` in turn, until zeros, damage or
// the stream's last entry end them.
void CNtfsSecurityManager::CheckSdsEntries(SecureCheck& c, uint64_t d, uint64_t remain,
                                           uint32_t blockLen) {
    SecureCheck::Block& b = c.block;
    uint8_t* buffer = c.buffer;
    while (true) {
        const uint32_t p = b.p;
        if (p >= kBlock) {
            b.endOfEntries = true;
            break;
        }
        if (uint64_t{p} + ntfs_sds::kSize > blockLen) {
            // No room for a header: zeros end the entries, else damage.
            if (AllZero(buffer + p, blockLen - p))
                b.endOfEntries = true;
            else
                b.bad = true;
            break;
        }
        uint8_t* h = buffer + p;
        const uint32_t hash = NtfsLoad32(h, ntfs_sds::kHash);
        const uint32_t id = NtfsLoad32(h, ntfs_sds::kId);
        const uint32_t n = NtfsLoad32(h, ntfs_sds::kLength);
        if (hash == 0 && id == 0 && n == 0) {
            b.endOfEntries = true;
            break;
        }
        const uint64_t L = remain - p;
        const uint64_t a = (uint64_t{n} + 15) & ~uint64_t{15};
        const bool shaped = L >= kMinEntry && n >= kMinEntry && n <= kMaxEntry &&
                            uint64_t{p} + n <= kBlock && (L == n || L >= a);
        if (!shaped) {
            b.bad = true;
            break;
        }
        SecureCheck::Kept cur;
        cur.is = true;
        cur.p = p;
        cur.n = n;
        if (id != 0 && !CheckSdsDescriptor(c, d, p, n, &cur.id, &cur.hash))
            break;
        if (L == n || L == a) {
            b.validEnd = p + n;  // the last entry of the stream's data
            break;
        }
        b.before = b.prev;
        b.prev = cur;
        b.p += uint32_t(a);
        if (c.Cancelled()) {
            c.Fail(api::kErrCancelled);
            break;
        }
    }
}

// The descriptor of the entry of `n` bytes at `p`: cleared when unsound or
// a duplicate, else kept (its id and hash given back) with its header put
// right and its index entries matched; false on a failure, kept in
// `c.first`.
bool CNtfsSecurityManager::CheckSdsDescriptor(SecureCheck& c, uint64_t d, uint32_t p, uint32_t n,
                                              uint32_t* keptId, uint32_t* keptHash) {
    api::IBaseLog* log = m_Volume->GetLog();
    uint8_t* h = c.buffer + p;
    const uint32_t hash = NtfsLoad32(h, ntfs_sds::kHash);
    const uint32_t id = NtfsLoad32(h, ntfs_sds::kId);
    const uint8_t* desc = h + ntfs_sds::kSize;
    const uint32_t dlen = n - ntfs_sds::kSize;
    const bool sound = CheckValidSecurityDescriptor(desc, dlen);
    if (!sound || c.valid->Lookup(id)) {
        std::memset(h, 0, ntfs_sds::kOffset + 8);
        std::memset(h + ntfs_sds::kSize, 0, dlen);
        SayCounted(m_CheckMessages, c.sink, kMsgCleared,
                   sound ? "Clearing duplicate security descriptor for 0x%x."
                         : "Clearing invalid security descriptor 0x%x.",
                   id);
        *c.changed = true;
        c.block.modified = true;
        return true;
    }
    if (!c.valid->Add(id, 1)) {
        c.Fail(NTFS_FAIL(log, api::kErrNoMemory));
        return false;
    }
    const uint32_t right = SecurityHash(desc, dlen);
    if (right != hash) {
        NtfsStore32(h, ntfs_sds::kHash, right);
        SayCounted(m_CheckMessages, c.sink, kMsgHeader,
                   "Repairing hash value of a security descriptor header Id=0x%x.", id);
        *c.changed = true;
        c.block.modified = true;
    }
    if (NtfsLoad64(h, ntfs_sds::kOffset) != d + p) {
        NtfsStore64(h, ntfs_sds::kOffset, d + p);
        SayCounted(m_CheckMessages, c.sink, kMsgHeader,
                   "Repairing offset value of a security descriptor header "
                   "Id=0x%x.",
                   id);
        *c.changed = true;
        c.block.modified = true;
    }
    if (!c.pairs.InsertSorted(PairOf(right, id))) {
        c.Fail(NTFS_FAIL(log, api::kErrNoMemory));
        return false;
    }
    *keptId = id;
    *keptHash = right;
    bool changedEntries = false;
    const Result r = ValidateAndFixEntries(c.sink, c.fix, h, &changedEntries);
    if (changedEntries)
        *c.changed = true;
    if (r != api::kOk) {
        c.Fail(r);
        return false;
    }
    return true;
}

// How the walk of the block ended: zeros after the entries are cleared;
// damage is cleared to the block's end, or, in the stream's last block,
// cuts the stream after the last sound entry.
void CNtfsSecurityManager::CutSdsDamage(SecureCheck& c, uint64_t d, uint64_t remain,
                                        uint64_t latestEnd, uint32_t* blockLenAt) {
    SecureCheck::Block& b = c.block;
    uint8_t* buffer = c.buffer;
    uint32_t& blockLen = *blockLenAt;
    const uint32_t p = b.p;
    char hex[24];
    if (b.endOfEntries) {
        if (remain >= kPair) {
            if (!AllZero(buffer + p, blockLen - p)) {
                std::memset(buffer + p, 0, blockLen - p);
                Say(c.sink, "Clearing till end of the security descriptors block at 0x%s.",
                    U64toAh(d, hex));
                *c.changed = true;
                b.modified = true;
            }
            b.validEnd = p;
        } else {
            b.bad = true;
        }
    }
    if (!b.bad)
        return;
    *c.changed = true;
    const SecureCheck::Kept& prev = b.prev;
    const SecureCheck::Kept& before = b.before;
    if (remain > kBlock) {
        uint32_t from = p;
        b.validEnd = prev.is ? prev.p + prev.n : 0;
        if (blockLen - p < ntfs_sds::kSize && prev.is) {
            // The entry before the damage goes with it.
            if (prev.id != 0) {
                c.valid->Remove(prev.id, 1);
                c.pairs.RemoveSorted(PairOf(prev.hash, prev.id));
            }
            from = prev.p;
            b.validEnd = before.is ? before.p + before.n : 0;
        }
        std::memset(buffer + from, 0, blockLen - from);
        Say(c.sink, "Clearing at 0x%s till end of the security descriptors block.",
            U64toAh(d + b.validEnd, hex));
        b.modified = true;
    } else {
        Say(c.sink, "Truncating the security descriptors block.");
        c.haveEnd = true;
        c.streamEnd = prev.is ? d + prev.p + prev.n : latestEnd;
        // What lay past the new end stays inside the stream's
        // first half: it is cleared so that no reader takes
        // it for entries.
        if (c.streamEnd < d) {
            blockLen = 0;
        } else {
            const uint32_t keep = uint32_t(c.streamEnd - d);
            if (keep < blockLen && !AllZero(buffer + keep, blockLen - keep)) {
                std::memset(buffer + keep, 0, blockLen - keep);
                b.modified = true;
            }
        }
    }
}

// Truncation, with fix, where the scan cut the stream; then the indexes
// and the record are written.
void CNtfsSecurityManager::TruncateSds(SecureCheck& c) {
    api::IBaseLog* log = m_Volume->GetLog();
    Result r = api::kOk;
    NtfsFixStep truncate(m_Volume, c.fix && c.first == api::kOk);
    if (c.first == api::kOk && c.fix && c.haveEnd) {
        const uint64_t want = c.streamEnd + kBlock;
        const uint64_t had = m_Sds->GetDataSize();
        r = m_Sds->Resize(want, 0, false);
        if (r == api::kOk && want > had)
            r = m_Sds->Fill(had, want - had, 0, 0);
        if (r == api::kOk)
            r = m_Sds->UpdateInFile(m_Record);
        if (r != api::kOk)
            Say(c.sink, "Can't fix security data stream $SDS.");
        else
            m_NextOffset = (c.streamEnd + 15) & ~uint64_t{15};
    }
    if (c.first == api::kOk && c.fix && *c.changed) {
        r = Flush();
        if (r != api::kOk)
            c.Fail(NTFS_FAIL(log, r));
    }
    r = truncate.End(c.first);
    if (r != api::kOk)
        c.Fail(r);
}

// The orphans of one index ($SII in pass 0, $SDH in pass 1): entries of no
// kept descriptor. False when the check stops: without fix, at the first.
bool CNtfsSecurityManager::RemoveOrphanEntries(SecureCheck& c, int pass) {
    api::IBaseLog* log = m_Volume->GetLog();
    Result r = api::kOk;
    CIndex& index = pass == 0 ? m_Sii : m_Sdh;
    const void* context = pass == 0 ? nullptr : &kBothKeys;
    NtfsFixStep step(m_Volume, c.fix);
    U64Array orphans(m_Memory);
    U64Array left(m_Memory);  // pairs not yet matched by an $SDH entry
    if (pass == 1)
        for (size_t i = 0; i < c.pairs.n; ++i)
            if (!left.Push(c.pairs.p[i])) {
                c.Fail(NTFS_FAIL(log, api::kErrNoMemory));
                break;
            }
    bool stop = false;
    uint8_t* e = nullptr;
    while (c.first == api::kOk && !stop) {
        r = index.FindNextSorted(&e);
        if (r != api::kOk) {
            c.Fail(NTFS_FAIL(log, r));
            break;
        }
        if (e == nullptr)
            break;
        if (c.Cancelled()) {
            c.Fail(api::kErrCancelled);
            break;
        }
        const auto* x = reinterpret_cast<const NtfsDirEntry*>(e);
        bool orphan;
        uint64_t key;
        uint32_t id;
        if (pass == 0) {
            id = x->KeyLength() >= 4 ? NtfsLoad32(x->Key(), 0) : 0;
            key = id;
            orphan = x->KeyLength() < 4 || !c.valid->Lookup(id);
            if (!orphan && id != 0xFFFFFFFF && id + 1 > m_NextId)
                m_NextId = id + 1;
        } else {
            const uint32_t hash = x->KeyLength() >= 8 ? NtfsLoad32(x->Key(), 0) : 0;
            id = x->KeyLength() >= 8 ? NtfsLoad32(x->Key(), 4) : 0;
            key = PairOf(hash, id);
            orphan = x->KeyLength() < 8 || !left.RemoveSorted(key);
        }
        if (!orphan) {
            if (pass == 0)
                ++m_Entries;
            continue;
        }
        *c.changed = true;
        SayCounted(m_CheckMessages, c.sink, pass == 0 ? kMsgOrphanSii : kMsgOrphanSdh,
                   pass == 0 ? "Deleting orphan $Secure::$SII entry 0x%x."
                             : "Deleting orphan $Secure::$SDH entry Id=0x%x.",
                   id);
        if (!c.fix) {
            stop = true;
            break;
        }
        if (!orphans.Push(key))
            c.Fail(NTFS_FAIL(log, api::kErrNoMemory));
    }
    index.ReleasePath(&index.Path());
    if (stop)
        return false;
    for (size_t i = 0; i < orphans.n && c.first == api::kOk; ++i) {
        uint8_t k[8];
        NtfsStore32(k, 0, uint32_t(orphans.p[i]));
        NtfsStore32(k, 4, uint32_t(orphans.p[i] >> 32));
        r = index.DeleteEntry(k, pass == 0 ? 4 : 8, context);
        if (r != api::kOk)
            c.Fail(NTFS_FAIL(log, r));
    }
    if (c.first == api::kOk && c.fix && index.IsDirty()) {
        r = index.Flush();
        if (r == api::kOk && m_Record->IsDirtyEx())
            r = m_Record->Flush(nullptr, false);
        if (r != api::kOk)
            c.Fail(NTFS_FAIL(log, r));
    }
    r = step.End(c.first);
    if (r != api::kOk)
        c.Fail(r);
    return true;
}

// --- mirror blocks -------------------------------------------------------------

Result CNtfsSecurityManager::CheckCopies(api::IMessage* sink, bool fix, uint64_t budget,
                                         bool* changed) {
    api::IBaseLog* log = m_Volume->GetLog();
    *changed = false;
    if (m_Sds == nullptr || m_Record == nullptr)
        return NTFS_FAIL(log, api::kErrInvalid);
    // One window pair: a whole block each without a tight budget, else
    // half the budget each. A window of no bytes would never advance.
    const uint64_t window = budget == 0 || budget >= kPair ? kBlock : budget / 2;
    if (window == 0)
        return NTFS_FAIL(log, api::kErrInvalid);
    auto* a = static_cast<uint8_t*>(m_Memory->Malloc(size_t(2 * window), 0));
    if (a == nullptr)
        return NTFS_FAIL(log, api::kErrNoMemory);
    uint8_t* b = a + window;
    struct Holder {
        api::IBaseMemoryManager* mm;
        uint8_t* p;
        ~Holder() { mm->Free(p); }
    } hold{m_Memory, a};

    auto read = [&](uint64_t offset, uint8_t* into, uint64_t count) -> Result {
        uint64_t got = 0;
        const Result rr = m_Sds->Read(offset, into, count, &got);
        if (rr != api::kOk || got != count) {
            Say(sink, "Can't read $SDS.");
            return NTFS_FAIL(log, api::kErrRead);
        }
        return api::kOk;
    };
    // Copies `count` primary bytes from `from` to their mirror place.
    auto copy = [&](uint64_t from, uint64_t count) -> Result {
        for (uint64_t done = 0; done < count;) {
            const uint64_t chunk = count - done < window ? count - done : window;
            Result rr = read(from + done, a, chunk);
            if (rr != api::kOk)
                return rr;
            uint64_t written = 0;
            rr = m_Sds->Write(from + kBlock + done, a, chunk, &written, true);
            if (rr != api::kOk || written != chunk) {
                Say(sink, "Can't write $SDS.");
                return NTFS_FAIL(log, api::kErrWrite);
            }
            done += chunk;
        }
        return api::kOk;
    };

    const uint64_t size = m_Sds->GetDataSize();
    int kind = 0;  // of the first mismatch: 1 size, 2 content
    for (uint64_t d = 0; d < size; d += kPair) {
        if (sink != nullptr && sink->IsBreak(false))
            return api::kErrCancelled;
        const uint64_t left = size - d;
        if (left < kBlock) {
            *changed = true;
            if (kind == 0)
                kind = 1;
            if (fix) {
                NtfsFixStep step(m_Volume, true);
                const Result rr = step.End(copy(d, left));
                if (rr != api::kOk)
                    return rr;
            }
            continue;
        }
        const uint64_t count = (left < kPair ? left : kPair) - kBlock;
        bool differ = false;
        for (uint64_t done = 0; done < count && !differ;) {
            const uint64_t chunk = count - done < window ? count - done : window;
            Result rr = read(d + done, a, chunk);
            if (rr == api::kOk)
                rr = read(d + kBlock + done, b, chunk);
            if (rr != api::kOk)
                return rr;
            differ = std::memcmp(a, b, size_t(chunk)) != 0;
            done += chunk;
        }
        if (!differ)
            continue;
        *changed = true;
        if (kind == 0)
            kind = 2;
        if (fix) {
            NtfsFixStep step(m_Volume, true);
            const Result rr = step.End(copy(d, count));
            if (rr != api::kOk)
                return rr;
        }
    }
    if (!*changed)
        return api::kOk;
    Say(sink, kind == 1 ? "Fixing mirror copy of the $Secure::$SDS (size mismatch)."
                        : "Fixing mirror copy of the $Secure::$SDS (content mismatch).");
    if (!fix)
        return api::kOk;
    NtfsFixStep step(m_Volume, true);
    Result r = m_Sds->UpdateInFile(m_Record);
    if (r == api::kOk && m_Record->IsDirtyEx())
        r = m_Record->Flush(nullptr, false);
    r = step.End(r);
    return r != api::kOk ? NTFS_FAIL(log, r) : r;
}

}  // namespace VOZD
