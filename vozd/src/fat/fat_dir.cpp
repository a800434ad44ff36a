// FAT directories: the in-memory entry table, long and short names, lookup,
// creation, removal and renaming of entry sets.
#include <algorithm>
#include <cstring>
#include <string>

#include "base/byte_order.h"
#include "vozd/src/fat/fat_fs.h"
#include "vozd/src/fat/fat_journal.h"
#include "vozd/src/fat_time.h"
#include "vozd/src/fs_helpers.h"

namespace VOZD {

namespace {

constexpr uint32_t kMaxLongUnits = 255;
constexpr uint32_t kLfnOffsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};

// An 8-bit text as UTF-16: ASCII as it is, the rest through the code page.
uint32_t BytesToUtf16(api::IBaseStringManager* sm, const char* text, uint32_t n, uint16_t* out,
                      uint32_t capacity) {
    bool plain = true;
    for (uint32_t i = 0; i < n; ++i) {
        plain = plain && uint8_t(text[i]) < 0x80;
    }
    if (plain || sm == nullptr) {
        n = std::min(n, capacity);
        for (uint32_t i = 0; i < n; ++i) {
            out[i] = uint8_t(text[i]);
        }
        return n;
    }
    uint64_t length = 0;
    if (sm->Convert(kNameLocale, text, n, kNameUtf16, out, capacity, &length) != 0) {
        return 0;
    }
    return uint32_t(length);
}

bool IsDotName(const uint16_t* name, uint32_t length) {
    return (length == 1 && name[0] == '.') || (length == 2 && name[0] == '.' && name[1] == '.');
}

}  // namespace

// Any name kind to UTF-16, at most `capacity` units.
Result FatNameToUtf16(api::IBaseStringManager* sm, uint8_t kind, const void* name, uint32_t length,
                      uint16_t* out, uint32_t capacity, uint32_t* outLength) {
    *outLength = 0;
    if (name == nullptr) {
        return api::kErrInvalid;
    }
    if (NameUnitSize(kind) == 0) {
        return api::kErrBadNameKind;
    }
    if ((kind & kNameKindMask) == kNameUtf16 || (kind & kNameKindMask) == kName16Alt) {
        if (length > capacity) {
            return api::kErrNameTooLong;
        }
        std::memcpy(out, name, size_t(length) * 2);
        *outLength = length;
        return api::kOk;
    }
    uint64_t n = 0;
    const int32_t r = sm->Convert(kind, name, length, kNameUtf16, out, capacity, &n);
    if (Result(r) == api::kErrBufferTooSmall) {
        return api::kErrNameTooLong;
    }
    if (r != 0) {
        return r;
    }
    *outLength = uint32_t(n);
    return api::kOk;
}

CFatEntryNumerator* CFatEntryNumerator::Create(api::IBaseMemoryManager* mm) {
    return new (mm) CFatEntryNumerator(mm);
}

void CFatEntryNumerator::Destroy() {
    delete this;
}

Result CFatEntryNumerator::Init(api::IBaseStringManager* sm, uint8_t kind, const void* pattern,
                                uint32_t length) {
    Reset();
    m_haveWide = m_haveNarrow = false;
    m_wide.clear();
    m_narrow.clear();
    if (kind == 0 || pattern == nullptr) {
        return api::kErrInvalid;
    }
    const uint32_t unit = NameUnitSize(kind);
    if (unit == 0) {
        return api::kErrBadNameKind;
    }
    const bool star = length == 1 && (unit == 1 ? *static_cast<const char*>(pattern) == '*'
                                                : *static_cast<const uint16_t*>(pattern) == '*');
    m_matchAll = star;
    if (star) {
        return api::kOk;
    }
    m_wide.assign(size_t(length) + 1, 0);
    uint32_t n = 0;
    const Result r = FatNameToUtf16(sm, kind, pattern, length, m_wide.data(), length * 2 + 1, &n);
    if (r == api::kErrNameTooLong) {
        m_wide.assign(size_t(length) * 2 + 2, 0);
    }
    if (r != api::kOk) {
        const Result again =
            FatNameToUtf16(sm, kind, pattern, length, m_wide.data(), uint32_t(m_wide.size()), &n);
        if (again != api::kOk) {
            return again;
        }
    }
    m_wide.resize(n);
    m_haveWide = true;
    // The short-name form: up-cased 8-bit; a pattern without one never
    // matches a short name.
    m_narrow.assign(size_t(n) * 4 + 1, 0);
    uint64_t out = 0;
    bool plain = true;
    for (uint32_t i = 0; i < n; ++i) {
        plain = plain && m_wide[i] < 0x80;
    }
    if (plain) {
        for (uint32_t i = 0; i < n; ++i) {
            const uint16_t c = m_wide[i];
            m_narrow[i] = char(c >= 'a' && c <= 'z' ? c - 32 : c);
        }
        out = n;
    } else if (sm->Convert(kNameUtf16, m_wide.data(), n, 0x80 | kNameLocale, m_narrow.data(),
                           m_narrow.size() - 1, &out) != 0) {
        m_narrow.clear();
        return api::kOk;
    }
    m_narrow.resize(size_t(out));
    m_haveNarrow = true;
    return api::kOk;
}

Result CFatEntryNumerator::MatchName(api::IBaseStringManager* sm, uint8_t kind, const void* name,
                                     uint32_t length, bool* match) {
    *match = false;
    if (m_matchAll) {
        *match = true;
        return api::kOk;
    }
    if ((kind & kNameKindMask) == kNameUtf16) {
        if (!m_haveWide) {
            return api::kErrInvalid;
        }
        const auto* text = static_cast<const uint16_t*>(name);
        *match = length == m_wide.size();
        for (uint32_t i = 0; *match && i < length; ++i) {
            *match = text[i] == m_wide[i] || sm->toupper(text[i]) == sm->toupper(m_wide[i]);
        }
        return api::kOk;
    }
    if (kind == kNameLocale) {
        if (!m_haveWide) {
            return api::kErrInvalid;
        }
        if (!m_haveNarrow) {
            return api::kOk;
        }
        const auto* text = static_cast<const char*>(name);
        *match = length == m_narrow.size();
        for (uint32_t i = 0; *match && i < length; ++i) {
            char c = text[i];
            c = c >= 'a' && c <= 'z' ? char(c - 32) : c;
            *match = c == m_narrow[i];
        }
        return api::kOk;
    }
    return api::kErrInvalid;
}

uint8_t CFatDir::GetShortNameCheckSum(const uint8_t* name) {
    uint8_t sum = 0;
    for (int i = 0; i < 11; ++i) {
        sum = uint8_t(((sum & 1) << 7) + (sum >> 1) + name[i]);
    }
    return sum;
}

char* CFatDir::GetEntryShortName(const uint8_t* e, char* out, bool applyCase, uint16_t* length) {
    uint32_t n = 0;
    for (int i = 0; i < 8 && e[i] != 0; ++i) {
        out[n++] = char(i == 0 && e[0] == 0x05 ? 0xE5 : e[i]);
    }
    while (n > 0 && out[n - 1] == ' ') {
        --n;
    }
    if (applyCase && (e[12] & 0x08) != 0) {
        for (uint32_t i = 0; i < n; ++i) {
            if (out[i] >= 'A' && out[i] <= 'Z') {
                out[i] = char(out[i] + 32);
            }
        }
    }
    if (n != 0) {
        const uint32_t dot = n;
        out[n++] = '.';
        for (int i = 8; i < 11 && e[i] != 0; ++i) {
            out[n++] = char(e[i]);
        }
        while (n > dot + 1 && out[n - 1] == ' ') {
            --n;
        }
        if (n == dot + 1) {
            n = dot;
        }
        if (applyCase && (e[12] & 0x10) != 0) {
            for (uint32_t i = dot; i < n; ++i) {
                if (out[i] >= 'A' && out[i] <= 'Z') {
                    out[i] = char(out[i] + 32);
                }
            }
        }
    }
    out[n] = 0;
    if (length != nullptr) {
        *length = uint16_t(n);
    }
    return out;
}

uint64_t CFileSystemFat::GetObjectPos(const CFatDir* dir, uint32_t index) const {
    return uint64_t(DirIdCluster(dir)) << 32 | index;
}

Result CFatDir::CreateInitDirObject(const FATSearchInfo& set, CFatDir** out) {
    *out = nullptr;
    CFatDir* child = CFatDir::New(m_pFs);
    if (child == nullptr) {
        return api::kErrNoMemory;
    }
    const Result r = child->Init(this, &set);
    if (r != api::kOk) {
        child->Destroy();
        return r;
    }
    *out = child;
    return api::kOk;
}

CFatDir* CFatDir::New(CFileSystemFat* fs) {
    return new (fs->GetMemMgr()) CFatDir(fs);
}

CFatDir::CFatDir(CFileSystemFat* fs) : CDir(fs->GetMemMgr()), m_pFs(fs) {
    ++m_pFs->m_liveDirs;
}

CFatDir::~CFatDir() {
    m_pFs->UnlinkDirty(this);
    --m_pFs->m_liveDirs;
}

void CFatDir::Destroy() {
    delete this;
}

Result CFatDir::Init(CDir* parent, const FATSearchInfo* set) {
    Result r;
    if (set == nullptr) {
        m_start = m_pFs->RootCluster();
        m_id = 0;
        r = CFSObject::Init(nullptr, kNameUtf8, "/", kDirectory, 1, kNameUtf8, "/", 1);
    } else {
        m_start = m_pFs->GetStartLcn(set->entry);
        m_entryPos = set->position;
        m_entrySlots = set->slots;
        m_id = m_pFs->GetObjectPos(static_cast<CFatDir*>(parent), set->position);
        r = CFSObject::Init(parent, kNameUtf16, set->name, kDirectory, set->nameLength, kNameLocale,
                            set->shortName, set->shortLength);
    }
    if (r != api::kOk) {
        return r;
    }
    return Load();
}

Result CFatDir::Load() {
    if (m_start == 0) {
        if (m_pFs->RootCluster() != 0 || GetParent() != nullptr) {
            return m_pFs->LogError(api::kErrInconsistent, __LINE__);
        }
        const Result r = m_pFs->ReadFixedRoot(&m_table);
        if (r != api::kOk) {
            return r;
        }
        m_slots = uint32_t(m_table.size() / 32);
        return api::kOk;
    }
    if (m_start < 2 || m_start >= m_pFs->MaxLcn()) {
        return m_pFs->LogError(api::kErrInconsistent, __LINE__);
    }
    const uint64_t limit = (kFatDirLimit - 1) >> m_pFs->ClusterShift();
    uint32_t last = 0;
    Result r = m_pFs->GetChain(m_start, 0, limit + 1, &m_runs, &last);
    if (r != api::kOk) {
        return r;
    }
    const uint64_t clusters = m_runs.empty() ? 0 : m_runs.back().vcn + m_runs.back().length;
    const uint64_t bytes = clusters << m_pFs->ClusterShift();
    if (clusters == 0 || bytes >= kFatDirLimit) {
        return m_pFs->LogError(api::kErrInconsistent, __LINE__);
    }
    m_table.assign(size_t(bytes), 0);
    m_slots = uint32_t(bytes / 32);
    return m_pFs->ReadWriteClusters(false, m_runs, 0, m_table.data(), m_table.size());
}

bool CFatDir::NextSet(uint32_t from, FATSearchInfo* set, bool all) const {
    const uint8_t* t = m_table.data();
    uint32_t i = from;
    while (i < m_slots) {
        const uint8_t* e = t + size_t(i) * 32;
        if (e[0] == 0) {
            return false;
        }
        if (e[0] == 0xE5) {
            ++i;
            continue;
        }
        uint32_t position = i;
        uint32_t nameLength = 0;
        bool haveLong = false;
        if (e[11] == 0x0F) {
            // A long name counts only with a full run of ordinals and the
            // checksum of the short entry that follows it.
            const uint32_t n = e[0] & 0x3F;
            if ((e[0] & 0x40) == 0 || n == 0 || n > 20 || uint64_t(i) + n >= m_slots) {
                ++i;
                continue;
            }
            const uint8_t sum = e[13];
            uint16_t units[20 * 13 + 1];
            bool good = true;
            for (uint32_t k = 0; k < n && good; ++k) {
                const uint8_t* p = t + size_t(i + k) * 32;
                const uint32_t ordinal = n - k;
                good = p[11] == 0x0F && p[13] == sum && (p[0] & 0x3F) == ordinal &&
                       ((k == 0) == ((p[0] & 0x40) != 0)) && p[0] != 0xE5;
                for (uint32_t u = 0; u < 13 && good; ++u) {
                    units[(ordinal - 1) * 13 + u] = base::LoadLe16(p + kLfnOffsets[u]);
                }
            }
            const uint8_t* s = t + size_t(i + n) * 32;
            if (!good || s[0] == 0 || s[0] == 0xE5 || s[11] == 0x0F || (s[11] & 0x08) != 0 ||
                GetShortNameCheckSum(s) != sum) {
                ++i;  // an orphan: its short entry, if any, is read alone
                continue;
            }
            uint32_t len = 0;
            while (len < n * 13 && units[len] != 0) {
                ++len;
            }
            if (len == 0 || len > kMaxLongUnits) {
                ++i;
                continue;
            }
            std::memcpy(set->name, units, size_t(len) * 2);
            nameLength = len;
            haveLong = true;
            i += n;
            e = s;
        }
        if ((e[11] & 0x08) != 0 && !all) {
            ++i;
            continue;
        }
        if (!all && e[0] == '.' && (e[1] == ' ' || (e[1] == '.' && e[2] == ' '))) {
            ++i;
            continue;
        }
        set->position = position;
        set->shortSlot = i;
        set->slots = i - position + 1;
        std::memcpy(set->entry, e, 32);
        uint16_t shortLength = 0;
        GetEntryShortName(e, set->shortName, false, &shortLength);
        set->shortLength = shortLength;
        if (!haveLong) {
            char readable[13];
            uint16_t n = 0;
            GetEntryShortName(e, readable, true, &n);
            nameLength = BytesToUtf16(m_pFs->GetStringManager(), readable, n, set->name, 259);
        }
        set->nameLength = nameLength;
        set->name[nameLength] = 0;
        return true;
    }
    return false;
}

Result CFatDir::Find(uint8_t kind, const void* name, uint32_t length, FATSearchInfo* set) const {
    api::IBaseStringManager* sm = m_pFs->GetStringManager();
    CFatEntryNumerator* pattern = CFatEntryNumerator::Create(m_pFs->GetMemMgr());
    if (pattern == nullptr) {
        return api::kErrNoMemory;
    }
    Result r = length == 0 ? api::kErrNotFound : pattern->Init(sm, kind, name, length);
    if (r == api::kOk && pattern->m_matchAll) {
        r = api::kErrNotFound;  // a lookup names one entry
    }
    if (r != api::kOk) {
        pattern->Destroy();
        return r;
    }
    r = api::kErrNotFound;
    for (uint32_t from = 0; NextSet(from, set, false); from = set->shortSlot + 1) {
        bool match = false;
        Result m = pattern->MatchName(sm, kNameLocale, set->shortName, set->shortLength, &match);
        if (m == api::kOk && !match) {
            m = pattern->MatchName(sm, kNameUtf16, set->name, set->nameLength, &match);
        }
        if (m != api::kOk) {
            r = m;
            break;
        }
        if (match) {
            r = api::kOk;
            break;
        }
    }
    pattern->Destroy();
    return r;
}

void CFatDir::GetEntryInfo(const FATSearchInfo& set, FileInfo* info) const {
    std::memset(info, 0, sizeof(*info));
    const uint8_t* e = set.entry;
    const int32_t bias = m_pFs->Bias();
    info->objectId = m_pFs->GetObjectPos(this, set.position);
    info->creationTime =
        FatTs2VOZD(uint32_t(base::LoadLe16(e + 16)) << 16 | base::LoadLe16(e + 14), e[13], 0, bias);
    info->accessTime = FatTs2VOZD(uint32_t(base::LoadLe16(e + 18)) << 16, 0, 0, bias);
    info->writeTime =
        FatTs2VOZD(uint32_t(base::LoadLe16(e + 24)) << 16 | base::LoadLe16(e + 22), 0, 0, bias);
    info->changeTime = info->writeTime;
    const uint64_t size = (e[11] & 0x10) != 0 ? 0 : base::LoadLe32(e + 28);
    const uint64_t mask = m_pFs->ClusterSize() - 1;
    info->dataSize = size;
    info->driverValue64[0] = size;
    info->allocatedSize = (size + mask) & ~mask;
    info->attributes = e[11] | kFatObjectFlag;
    info->attributes2 = e[11];
    info->links = 1;
    info->nameLength = uint16_t(std::min<uint32_t>(set.nameLength, 257));
    std::memcpy(info->name, set.name, size_t(info->nameLength) * 2);
    info->nameKind = kNameUtf16;
    info->altNameLength = uint16_t(set.shortLength);
    std::memcpy(info->altName, set.shortName, set.shortLength);
    info->altNameKind = kNameLocale;
    info->mode = (e[11] & 0x10) != 0 ? kModeDir : kModeRegular;
}

Result CFatDir::GetObjectInfo(FileInfo* info) {
    if (info == nullptr) {
        return api::kErrInvalid;
    }
    auto* parent = static_cast<CFatDir*>(GetParent());
    if (parent == nullptr) {
        std::memset(info, 0, sizeof(*info));
        info->attributes = 0x10 | kFatObjectFlag;
        info->attributes2 = 0x10;
        info->links = 1;
        info->mode = kModeDir;
        info->nameLength = 1;
        info->name[0] = '/';
        info->nameKind = kNameUtf16;
        return api::kOk;
    }
    FATSearchInfo set;
    if (!parent->NextSet(m_entryPos, &set, false) || set.position != m_entryPos) {
        return m_pFs->LogError(api::kErrNotFound, __LINE__);
    }
    parent->GetEntryInfo(set, info);
    return api::kOk;
}

Result CFatDir::SetObjectInfo(const FileInfo* info, uint32_t mask) {
    auto* parent = static_cast<CFatDir*>(GetParent());
    if (info == nullptr || parent == nullptr) {
        return api::kErrInvalid;
    }
    FATSearchInfo set;
    if (!parent->NextSet(m_entryPos, &set, false) || set.position != m_entryPos) {
        return m_pFs->LogError(api::kErrNotFound, __LINE__);
    }
    return parent->SetFileInfo(kNameUtf16, set.name, set.nameLength, info, mask & ~kSetDataSize);
}

Result CFatDir::WriteBack() {
    if (!m_dirty) {
        m_pFs->UnlinkDirty(this);
        return api::kOk;
    }
    Result r = m_start == 0
                   ? m_pFs->WriteFixedRoot(m_table)
                   : m_pFs->ReadWriteClusters(true, m_runs, 0, m_table.data(), m_table.size());
    if (r == api::kOk) {
        m_dirty = false;
        m_pFs->UnlinkDirty(this);
    }
    return r;
}

Result CFatDir::Flush(bool close) {
    Result r = api::kOk;
    if (!m_pFs->ReadOnly()) {
        r = m_pFs->FlushFat();
        const Result w = WriteBack();
        r = r != api::kOk ? r : w;
    }
    if (close) {
        if (m_deleteOnClose && r == api::kOk) {
            // Entries were removed when it was unlinked; now its clusters go.
            r = m_pFs->ShrinkChain(&m_runs, 0);
            if (r == api::kOk) {
                r = m_pFs->Flush(false);
            }
        }
        CloseAll_hlp(this, m_pFs->GetLog());
        Destroy();
    }
    return r;
}

bool CFatDir::IsEmpty() const {
    FATSearchInfo set;
    return !NextSet(0, &set, false);
}

Result CFatDir::StartFind(CEntryNumerator** out, uint32_t) {
    if (out == nullptr) {
        return api::kErrInvalid;
    }
    CFatEntryNumerator* e = CFatEntryNumerator::Create(GetMemMgr());
    *out = e;
    return e != nullptr ? api::kOk : api::kErrNoMemory;
}

Result CFatDir::FindNext(CEntryNumerator* numerator, FileInfo* info) {
    if (numerator == nullptr || info == nullptr) {
        return api::kErrInvalid;
    }
    auto* e = static_cast<CFatEntryNumerator*>(numerator);
    uint64_t from = e->GetPosition();
    FATSearchInfo set;
    for (;;) {
        if (from >= m_slots || !NextSet(uint32_t(from), &set, false)) {
            e->CEntryNumerator::SetPosition(m_slots);
            e->m_first = false;
            return api::kErrNotFound;
        }
        if (!e->m_first && set.position == from) {
            from = set.shortSlot + 1;
            e->m_first = true;
            continue;
        }
        bool match = true;
        if (!e->m_matchAll) {
            api::IBaseStringManager* sm = m_pFs->GetStringManager();
            Result r = e->MatchName(sm, kNameLocale, set.shortName, set.shortLength, &match);
            if (r == api::kOk && !match) {
                r = e->MatchName(sm, kNameUtf16, set.name, set.nameLength, &match);
            }
            if (r != api::kOk) {
                return r;
            }
        }
        if (!match) {
            from = set.shortSlot + 1;
            e->m_first = true;
            continue;
        }
        break;
    }
    e->CEntryNumerator::SetPosition(set.position);
    e->m_first = false;
    GetEntryInfo(set, info);
    return api::kOk;
}

Result CFatDir::GetFileInfo(uint8_t kind, const void* name, uint32_t length, FileInfo* info) {
    if (info == nullptr) {
        return api::kErrInvalid;
    }
    FATSearchInfo set;
    const Result r = Find(kind, name, length, &set);
    if (r != api::kOk) {
        return r;
    }
    GetEntryInfo(set, info);
    return api::kOk;
}

Result CFatDir::GetFSObjID(uint8_t kind, const void* name, uint32_t length, uint64_t* id, bool) {
    if (id == nullptr) {
        return api::kErrInvalid;
    }
    FATSearchInfo set;
    const Result r = Find(kind, name, length, &set);
    if (r == api::kOk) {
        *id = m_pFs->GetObjectPos(this, set.position);
    }
    return r;
}

bool CFatDir::IsWithinSubtreeOf(const CFatDir* ancestor) const {
    for (const CDir* d = this; d != nullptr; d = d->GetParent()) {
        if (d == ancestor) {
            return true;
        }
    }
    return false;
}

Result CFatDir::OpenSet(const FATSearchInfo& set, CFSObject** out) {
    *out = nullptr;
    const bool dir = (set.entry[11] & 0x10) != 0;
    const uint32_t start = m_pFs->GetStartLcn(set.entry);
    if (dir) {
        for (CFSObject* o = FirstOpenDir(); o != nullptr; o = NextOpen(o)) {
            if (static_cast<CFatDir*>(o)->m_entryPos == set.position) {
                *out = o;
                return api::kOk;
            }
        }
        // A subdirectory sharing the cluster of one of its ancestors is a cycle.
        for (const CDir* d = this; d != nullptr; d = d->GetParent()) {
            const uint32_t c = static_cast<const CFatDir*>(d)->m_start;
            if (c == start || start == 0) {
                return m_pFs->LogError(api::kErrInconsistent, __LINE__);
            }
        }
        CFatDir* child = nullptr;
        const Result r = CreateInitDirObject(set, &child);
        if (r != api::kOk) {
            return r;
        }
        LinkChild(child);
        *out = child;
        return api::kOk;
    }
    for (CFSObject* o = FirstOpenFile(); o != nullptr; o = NextOpen(o)) {
        if (static_cast<CFatFile*>(o)->Position() == set.position) {
            *out = o;
            return api::kOk;
        }
    }
    CFatFile* file = CFatFile::New(m_pFs);
    if (file == nullptr) {
        return api::kErrNoMemory;
    }
    const Result r = file->Init(this, set);
    if (r != api::kOk) {
        file->Destroy();
        return r;
    }
    LinkChild(file);
    *out = file;
    return api::kOk;
}

Result CFatDir::Open(uint8_t kind, const void* name, uint32_t length, CFSObject** out,
                     FileInfo* info) {
    if (out == nullptr) {
        return api::kErrInvalid;
    }
    *out = nullptr;
    FATSearchInfo set;
    Result r = Find(kind, name, length, &set);
    if (r != api::kOk) {
        return r;
    }
    r = OpenSet(set, out);
    if (r == api::kOk && info != nullptr) {
        GetEntryInfo(set, info);
    }
    return r;
}

Result CFatDir::OpenDir(uint8_t kind, const void* name, uint32_t length, CDir** out) {
    if (out == nullptr) {
        return api::kErrInvalid;
    }
    *out = nullptr;
    FATSearchInfo set;
    Result r = Find(kind, name, length, &set);
    if (r != api::kOk) {
        return r;
    }
    if ((set.entry[11] & 0x10) == 0) {
        return api::kErrNotFound;
    }
    CFSObject* object = nullptr;
    r = OpenSet(set, &object);
    *out = static_cast<CDir*>(object);
    return r;
}

Result CFatDir::OpenFile(uint8_t kind, const void* name, uint32_t length, CFile** out) {
    if (out == nullptr) {
        return api::kErrInvalid;
    }
    *out = nullptr;
    FATSearchInfo set;
    Result r = Find(kind, name, length, &set);
    if (r != api::kOk) {
        return r;
    }
    if ((set.entry[11] & 0x10) != 0) {
        return api::kErrNotFound;
    }
    CFSObject* object = nullptr;
    r = OpenSet(set, &object);
    *out = static_cast<CFile*>(object);
    return r;
}

uint32_t CFatDir::FindFreeRun(uint32_t count) const {
    uint32_t run = 0;
    for (uint32_t i = 0; i < m_slots; ++i) {
        const uint8_t first = m_table[size_t(i) * 32];
        if (first == 0x00 || first == 0xE5) {
            if (++run == count) {
                return i + 1 - count;
            }
        } else {
            run = 0;
        }
    }
    return ~0u;
}

Result CFatDir::Grow() {
    if (m_start == 0) {
        return api::kErrNoRoom;
    }
    if (uint64_t(m_table.size()) + m_pFs->ClusterSize() >= kFatDirLimit) {
        return api::kErrNoRoom;
    }
    std::vector<uint8_t> zero(m_pFs->ClusterSize(), 0);
    Result r = m_pFs->ExtendChain(&m_runs, 1, nullptr);
    if (r != api::kOk) {
        return r;
    }
    // The new cluster is zeroed on disk before the table counts it.
    const uint32_t last = m_runs.back().lcn + m_runs.back().length - 1;
    r = m_pFs->DeviceWrite(m_pFs->ClusterOffset(last), zero.data(), zero.size());
    if (r != api::kOk) {
        return r;
    }
    m_table.insert(m_table.end(), zero.begin(), zero.end());
    m_slots = uint32_t(m_table.size() / 32);
    return api::kOk;
}

bool CFatDir::ShortNameTaken(const uint8_t field[11]) const {
    for (uint32_t i = 0; i < m_slots; ++i) {
        const uint8_t* e = m_table.data() + size_t(i) * 32;
        if (e[0] == 0) {
            break;
        }
        if (e[0] != 0xE5 && e[11] != 0x0F && std::memcmp(e, field, 11) == 0) {
            return true;
        }
    }
    return false;
}

Result CFatDir::MakeShortName(const uint16_t* name, uint32_t length, uint8_t field[11],
                              uint8_t* caseByte, bool* needLong) {
    *caseByte = 0;
    *needLong = true;
    bool plain = true;
    for (uint32_t i = 0; i < length; ++i) {
        plain = plain && name[i] < 0x80;
    }
    char narrow[600];
    uint32_t n = 0;
    if (plain) {
        for (uint32_t i = 0; i < length; ++i) {
            narrow[n++] = char(name[i]);
        }
    } else {
        uint64_t out = 0;
        if (m_pFs->GetStringManager()->Convert(kNameUtf16, name, length, 0x80 | kNameLocale, narrow,
                                               sizeof(narrow) - 1, &out) != 0) {
            out = 0;
            for (uint32_t i = 0; i < length && out < sizeof(narrow) - 1; ++i) {
                narrow[out++] = name[i] < 0x80 ? char(name[i]) : '_';
            }
        }
        n = uint32_t(out);
        // Characters without a code-page form become '_'.
        for (uint32_t i = 0; i < n; ++i) {
            if (uint8_t(narrow[i]) >= 0x80) {
                narrow[i] = '_';
            }
        }
    }
    narrow[n] = 0;
    char basis[16] = {};
    uint32_t basisLength = 0;
    if (n != 0) {
        const Result r = GetShortName(m_pFs->GetStringManager(), kNameLocale, narrow, n, basis,
                                      sizeof(basis), false, &basisLength);
        if (r != api::kOk) {
            return r;
        }
    }
    if (basisLength == 0) {
        std::memcpy(basis, "_", 2);
        basisLength = 1;
    }
    // Case analysis on the basis.
    const char* dot = std::strchr(basis, '.');
    const uint32_t baseLen = dot != nullptr ? uint32_t(dot - basis) : basisLength;
    bool baseLower = false, baseUpper = false, extLower = false, extUpper = false;
    for (uint32_t i = 0; i < basisLength; ++i) {
        char& c = basis[i];
        const bool inBase = i < baseLen;
        if (c >= 'a' && c <= 'z') {
            (inBase ? baseLower : extLower) = true;
            c = char(c - 32);
        } else if (c >= 'A' && c <= 'Z') {
            (inBase ? baseUpper : extUpper) = true;
        }
    }
    if (plain) {
        bool same = basisLength == length;
        for (uint32_t i = 0; same && i < length; ++i) {
            same = uint16_t(uint8_t(basis[i])) == name[i];
        }
        if (same) {
            *needLong = false;
        } else {
            bool folded = basisLength == length;
            for (uint32_t i = 0; folded && i < length; ++i) {
                const uint16_t c = name[i] >= 'a' && name[i] <= 'z' ? name[i] - 32 : name[i];
                folded = c == uint8_t(basis[i]);
            }
            if (folded && !(baseLower && baseUpper) && !(extLower && extUpper)) {
                *needLong = false;
                if (!baseUpper) {
                    *caseByte |= 0x08;
                }
                if (basisLength > baseLen + 1 && !extUpper) {
                    *caseByte |= 0x10;
                }
            }
        }
    }
    auto fill = [&](const char* text) {
        std::memset(field, ' ', 11);
        const char* d = std::strchr(text, '.');
        const size_t b = d != nullptr ? size_t(d - text) : std::strlen(text);
        std::memcpy(field, text, std::min<size_t>(b, 8));
        if (d != nullptr) {
            std::memcpy(field + 8, d + 1, std::min<size_t>(std::strlen(d + 1), 3));
        }
        for (int i = 0; i < 11; ++i) {
            const uint8_t c = field[i];
            if (c < 0x20 || std::strchr("\"*+,/:;<=>?[\\]|", c) != nullptr) {
                field[i] = '_';
            }
        }
        if (field[0] == 0xE5) {
            field[0] = 0x05;
        }
    };
    if (!*needLong) {
        fill(basis);
        return api::kOk;
    }
    // A numbered tail: ~1 when that name is free, else the lowest number
    // no entry of the directory carries after its '~'. One pass over the
    // table notes the numbers, so a create stays linear in the directory.
    const char* d = std::strchr(basis, '.');
    std::string ext = d != nullptr ? std::string(d) : std::string();
    std::string base(basis, d != nullptr ? size_t(d - basis) : std::strlen(basis));
    auto candidate = [&](uint32_t number) {
        const std::string tail = "~" + std::to_string(number);
        fill((base.substr(0, std::min<size_t>(base.size(), 8 - tail.size())) + tail + ext).c_str());
    };
    candidate(1);
    if (!ShortNameTaken(field)) {
        return api::kOk;
    }
    std::vector<bool> taken(1000000, false);
    for (uint32_t i = 0; i < m_slots; ++i) {
        const uint8_t* e = m_table.data() + size_t(i) * 32;
        if (e[0] == 0) {
            break;
        }
        if (e[0] == 0xE5 || e[11] == 0x0F || (e[11] & 0x08) != 0) {
            continue;
        }
        // The last '~' at places 1 to 6, then digits up to place 7.
        int tilde = -1;
        for (int k = 1; k <= 6; ++k) {
            if (e[k] == '~') {
                tilde = k;
            }
        }
        if (tilde < 0) {
            continue;
        }
        uint32_t number = 0;
        bool digits = tilde < 7;
        for (int k = tilde + 1; k < 8 && e[k] != ' ' && e[k] != 0; ++k) {
            digits = digits && e[k] >= '0' && e[k] <= '9';
            number = number * 10 + uint32_t(e[k] - '0');
        }
        if (digits && number >= 2 && number < taken.size()) {
            taken[number] = true;
        }
    }
    for (uint32_t number = 2; number < taken.size(); ++number) {
        if (taken[number]) {
            continue;
        }
        candidate(number);
        if (!ShortNameTaken(field)) {
            return api::kOk;
        }
    }
    return api::kErrExists;
}

Result CFatDir::CreateEx(uint8_t kind, const void* name, uint32_t length, bool dir,
                         CFSObject** out) {
    if (out != nullptr) {
        *out = nullptr;
    }
    if (m_pFs->ReadOnly()) {
        return api::kErrReadOnly;
    }
    if (m_deleteOnClose) {
        return api::kErrNotFound;  // a directory pending deletion takes no entries
    }
    if (length == 0) {
        return api::kErrBadValue;
    }
    uint16_t units[300];
    uint32_t n = 0;
    Result r = FatNameToUtf16(m_pFs->GetStringManager(), kind, name, length, units, 299, &n);
    if (r != api::kOk) {
        return r;
    }
    if (n == 0) {
        return api::kErrBadValue;
    }
    if (n > kMaxLongUnits) {
        return api::kErrNameTooLong;
    }
    for (uint32_t i = 0; i < n; ++i) {
        const uint16_t c = units[i];
        if (c < 0x20 || c == '/' || c == '\\' || c == ':' || c == '*' || c == '?' || c == '"' ||
            c == '<' || c == '>' || c == '|') {
            return api::kErrBadValue;
        }
    }
    if (IsDotName(units, n)) {
        return api::kErrExists;
    }
    FATSearchInfo found;
    r = Find(kNameUtf16, units, n, &found);
    if (r == api::kOk) {
        return api::kErrExists;
    }
    if (r != api::kErrNotFound) {
        return r;
    }
    uint8_t field[11];
    uint8_t caseByte = 0;
    bool needLong = false;
    r = MakeShortName(units, n, field, &caseByte, &needLong);
    if (r != api::kOk) {
        return r;
    }
    const uint32_t k = needLong ? (n + 12) / 13 + 1 : 1;
    uint32_t at = k < m_slots ? FindFreeRun(k) : ~0u;
    while (at == ~0u) {
        r = Grow();
        if (r != api::kOk) {
            return r;
        }
        at = FindFreeRun(k);
    }
    uint8_t ms10 = 0;
    const uint32_t stamp = uint32_t(m_pFs->NowStamp(&ms10));
    const uint32_t write = uint32_t(m_pFs->NowStamp(nullptr));
    uint32_t first = 0;
    std::vector<FatRun> runs;
    if (dir) {
        r = m_pFs->ExtendChain(&runs, 1, &first);
        if (r != api::kOk) {
            return r;
        }
        std::vector<uint8_t> cluster(m_pFs->ClusterSize(), 0);
        uint8_t* dot = cluster.data();
        std::memset(dot, ' ', 11);
        dot[0] = '.';
        dot[11] = 0x10;
        dot[13] = ms10;
        base::StoreLe16(dot + 14, stamp & 0xFFFF);
        base::StoreLe16(dot + 16, stamp >> 16);
        base::StoreLe16(dot + 18, write >> 16);
        base::StoreLe16(dot + 22, write & 0xFFFF);
        base::StoreLe16(dot + 24, write >> 16);
        m_pFs->SetStartLcn(dot, first);
        uint8_t* dotdot = dot + 32;
        std::memcpy(dotdot, dot, 32);
        dotdot[1] = '.';
        m_pFs->SetStartLcn(dotdot, GetParent() == nullptr ? 0 : m_start);
        r = m_pFs->DeviceWrite(m_pFs->ClusterOffset(first), cluster.data(), cluster.size());
        if (r != api::kOk) {
            m_pFs->ShrinkChain(&runs, 0);
            return r;
        }
    }
    uint16_t padded[21 * 13];
    std::fill(std::begin(padded), std::end(padded), 0xFFFF);
    std::memcpy(padded, units, size_t(n) * 2);
    padded[n] = 0;
    const uint8_t sum = GetShortNameCheckSum(field);
    for (uint32_t s = 0; s + 1 < k; ++s) {
        uint8_t* e = Slot(at + s);
        const uint32_t ordinal = k - 1 - s;
        std::memset(e, 0, 32);
        e[0] = uint8_t(ordinal | (s == 0 ? 0x40 : 0));
        e[11] = 0x0F;
        e[13] = sum;
        for (uint32_t u = 0; u < 13; ++u) {
            base::StoreLe16(e + kLfnOffsets[u], padded[(ordinal - 1) * 13 + u]);
        }
    }
    uint8_t* e = Slot(at + k - 1);
    std::memset(e, 0, 32);
    std::memcpy(e, field, 11);
    e[11] = dir ? 0x10 : 0x20;
    e[12] = caseByte;
    e[13] = ms10;
    base::StoreLe16(e + 14, stamp & 0xFFFF);
    base::StoreLe16(e + 16, stamp >> 16);
    base::StoreLe16(e + 18, write >> 16);
    base::StoreLe16(e + 22, write & 0xFFFF);
    base::StoreLe16(e + 24, write >> 16);
    m_pFs->SetStartLcn(e, first);
    MarkDirty();
    m_pFs->LinkDirty(this);
    if (out == nullptr) {
        return api::kOk;
    }
    FATSearchInfo set;
    if (!NextSet(at, &set, false) || set.position != at) {
        return m_pFs->LogError(api::kErrInconsistent, __LINE__);
    }
    return OpenSet(set, out);
}

Result CFatDir::Create(uint8_t kind, const void* name, uint32_t length, uint16_t mode, uint32_t,
                       uint32_t, const void*, uint32_t, CFSObject** inout) {
    Result r;
    switch (mode & kModeTypeMask) {
        case kModeRegular:
            r = CreateEx(kind, name, length, false, inout);
            break;
        case kModeDir:
            r = CreateEx(kind, name, length, true, inout);
            break;
        default:
            return api::kErrNotSupported;
    }
    m_pFs->CountCreate(r == api::kOk);
    return r;
}

Result CFatDir::CreateDir(uint8_t kind, const void* name, uint32_t length, CDir** out) {
    CFSObject* object = nullptr;
    const Result r = CreateEx(kind, name, length, true, out != nullptr ? &object : nullptr);
    m_pFs->CountCreate(r == api::kOk);
    if (out != nullptr) {
        *out = static_cast<CDir*>(object);
    }
    return r;
}

Result CFatDir::CreateFile(uint8_t kind, const void* name, uint32_t length, CFile** out) {
    CFSObject* object = nullptr;
    const Result r = CreateEx(kind, name, length, false, out != nullptr ? &object : nullptr);
    m_pFs->CountCreate(r == api::kOk);
    if (out != nullptr) {
        *out = static_cast<CFile*>(object);
    }
    return r;
}

Result CFatDir::SetFileInfo(uint8_t kind, const void* name, uint32_t length, const FileInfo* info,
                            uint32_t mask) {
    if (info == nullptr) {
        return api::kErrInvalid;
    }
    if (m_pFs->ReadOnly()) {
        return api::kErrReadOnly;
    }
    FATSearchInfo set;
    Result r = Find(kind, name, length, &set);
    if (r != api::kOk) {
        return r;
    }
    uint8_t* e = Slot(set.shortSlot);
    // The size of an entry follows its chain: never set from here.
    m_pFs->UpdateEntry(e, info, mask & ~kSetDataSize);
    // An open file keeps its own copy of the entry.
    for (CFSObject* o = FirstOpenFile(); o != nullptr; o = NextOpen(o)) {
        auto* f = static_cast<CFatFile*>(o);
        if (f->Position() == set.position) {
            std::memcpy(f->m_entry, e, 32);
            base::StoreLe32(f->m_entry + 28, uint32_t(f->m_size));
        }
    }
    MarkDirty();
    m_pFs->LinkDirty(this);
    return api::kOk;
}

Result CFatDir::RemoveSet(const FATSearchInfo& set) {
    for (uint32_t i = set.position; i <= set.shortSlot; ++i) {
        Slot(i)[0] = 0xE5;
    }
    MarkDirty();
    m_pFs->LinkDirty(this);
    return api::kOk;
}

Result CFatDir::Unlink(uint8_t kind, const void* name, uint32_t length, CFSObject* open) {
    if (m_pFs->ReadOnly()) {
        return api::kErrReadOnly;
    }
    FATSearchInfo set;
    Result r = Find(kind, name, length, &set);
    if (r != api::kOk) {
        return r;
    }
    const bool dir = (set.entry[11] & 0x10) != 0;
    const uint32_t start = m_pFs->GetStartLcn(set.entry);
    CFSObject* object = open;
    if (object == nullptr) {
        for (CFSObject* o = dir ? FirstOpenDir() : FirstOpenFile(); o != nullptr; o = NextOpen(o)) {
            const uint32_t pos =
                dir ? static_cast<CFatDir*>(o)->m_entryPos : static_cast<CFatFile*>(o)->Position();
            if (pos == set.position) {
                object = o;
                break;
            }
        }
    }
    if (dir) {
        auto* d = static_cast<CFatDir*>(object);
        CFatDir* probe = d;
        if (probe == nullptr) {
            probe = CFatDir::New(m_pFs);
            if (probe == nullptr) {
                return api::kErrNoMemory;
            }
            r = probe->Init(this, &set);
            if (r != api::kOk) {
                probe->Destroy();
                return r;
            }
        }
        const bool empty = probe->IsEmpty();
        if (!empty) {
            if (probe != d) {
                probe->Destroy();
            }
            return api::kErrDirNotEmpty;
        }
        RemoveSet(set);
        if (probe != d) {
            r = m_pFs->ShrinkChain(&probe->m_runs, 0);
            probe->Destroy();
            return r;
        }
        d->m_deleteOnClose = true;
        return api::kOk;
    }
    RemoveSet(set);
    if (object != nullptr) {
        // The clusters stay with the open file until it is closed.
        static_cast<CFatFile*>(object)->MarkUnlinked();
        return api::kOk;
    }
    std::vector<FatRun> runs;
    const uint64_t size = base::LoadLe32(set.entry + 28);
    const uint64_t clusters = (size + m_pFs->ClusterSize() - 1) >> m_pFs->ClusterShift();
    if (start != 0) {
        r = m_pFs->GetChain(start, 0, std::max<uint64_t>(clusters, 1) + 1, &runs, nullptr);
        if (r != api::kOk) {
            return r;
        }
    }
    return m_pFs->ShrinkChain(&runs, 0);
}

Result CFatDir::Rename(uint8_t kind, const void* oldName, uint32_t oldLength, CFSObject* open,
                       CDir* newDir, const void* newName, uint32_t newLength) {
    if (m_pFs->ReadOnly()) {
        return api::kErrReadOnly;
    }
    auto* target = static_cast<CFatDir*>(newDir != nullptr ? newDir : this);
    FATSearchInfo set;
    Result r = Find(kind, oldName, oldLength, &set);
    if (r != api::kOk) {
        return r;
    }
    const bool dir = (set.entry[11] & 0x10) != 0;
    const uint32_t start = m_pFs->GetStartLcn(set.entry);
    CFSObject* object = open;
    for (CFSObject* o = dir ? FirstOpenDir() : FirstOpenFile(); object == nullptr && o != nullptr;
         o = NextOpen(o)) {
        const uint32_t pos =
            dir ? static_cast<CFatDir*>(o)->m_entryPos : static_cast<CFatFile*>(o)->Position();
        if (pos == set.position) {
            object = o;
        }
    }
    if (dir) {
        // Into its own subtree: the directory would hang below itself.
        for (const CDir* d = target; d != nullptr; d = d->GetParent()) {
            if (static_cast<const CFatDir*>(d)->m_start == start) {
                return api::kErrInvalid;
            }
        }
    }
    FATSearchInfo clash;
    r = target->Find(kind, newName, newLength, &clash);
    if (r == api::kOk && !(target == this && clash.position == set.position)) {
        return api::kErrExists;
    }
    if (target->m_deleteOnClose) {
        return api::kErrNotFound;
    }
    // Builds the new set in the target, then drops the old one; a failure
    // puts the old slots back as they were.
    uint8_t saved[32];
    std::memcpy(saved, set.entry, 32);
    std::vector<uint8_t> oldSlots(Slot(set.position), Slot(set.shortSlot) + 32);
    RemoveSet(set);
    r = target->CreateEx(kind, newName, newLength, false, nullptr);
    if (r != api::kOk) {
        std::memcpy(Slot(set.position), oldSlots.data(), oldSlots.size());
        return r;
    }
    FATSearchInfo fresh;
    r = target->Find(kind, newName, newLength, &fresh);
    if (r != api::kOk) {
        return r;
    }
    uint8_t* e = target->Slot(fresh.shortSlot);
    const uint8_t caseByte = e[12];
    uint8_t name11[11];
    std::memcpy(name11, e, 11);
    std::memcpy(e, saved, 32);
    std::memcpy(e, name11, 11);
    e[12] = caseByte;
    if (dir && target != this) {
        // ".." of the moved directory names its new parent.
        CFatDir* moved = static_cast<CFatDir*>(object);
        CFatDir* probe = moved;
        if (probe == nullptr) {
            probe = CFatDir::New(m_pFs);
            if (probe == nullptr) {
                return api::kErrNoMemory;
            }
            r = probe->Init(this, &set);
            if (r != api::kOk) {
                probe->Destroy();
                return r;
            }
        }
        if (probe->m_slots > 1) {
            m_pFs->SetStartLcn(probe->Slot(1),
                               target->GetParent() == nullptr ? 0 : target->m_start);
            probe->MarkDirty();
            r = probe->WriteBack();
        }
        if (probe != moved) {
            probe->Destroy();
        }
        if (r != api::kOk) {
            return r;
        }
    }
    if (object != nullptr) {
        if (dir) {
            auto* d = static_cast<CFatDir*>(object);
            d->m_entryPos = fresh.position;
            d->m_entrySlots = fresh.slots;
            d->m_id = m_pFs->GetObjectPos(target, fresh.position);
        } else {
            auto* f = static_cast<CFatFile*>(object);
            f->m_pos = fresh.position;
            f->m_slots = fresh.slots;
            f->m_id = m_pFs->GetObjectPos(target, fresh.position);
        }
        object->SetName(kNameUtf16, fresh.name, fresh.nameLength);
        object->SetAltName(kNameLocale, fresh.shortName, fresh.shortLength);
        if (target != this) {
            target->Relink(object);
        }
    }
    target->MarkDirty();
    m_pFs->LinkDirty(target);
    return api::kOk;
}

}  // namespace VOZD

namespace VOZD {

Result FatCheckMoveTarget(CFileSystemFat* fs, const std::vector<uint32_t>& old,
                          uint32_t destination, uint32_t count);
void FatMarkMoved(CFileSystemFat* fs, const std::vector<uint32_t>& old, uint32_t destination,
                  uint32_t count);

// The sector of the table that holds a slot goes to the disk now.
Result CFatDir::WriteSlotSector(uint32_t slot) {
    if (slot >= m_slots) {
        return api::kErrInvalid;
    }
    if (m_start == 0) {
        return m_pFs->WriteFixedRoot(m_table);
    }
    const uint64_t sector = m_pFs->SectorSize();
    const uint64_t at = (uint64_t(slot) * 32) & ~(sector - 1);
    return m_pFs->ReadWriteClusters(true, m_runs, at, m_table.data() + at, size_t(sector));
}

Result CFatDir::MoveFile(uint32_t vcn, uint32_t destination, uint32_t count,
                         FatMoveCallback callback, void* context, bool noTransfer) {
    if (count == 0 || m_start == 0) {
        return api::kErrInvalid;  // the fixed root has no clusters
    }
    if (m_pFs->ReadOnly()) {
        return api::kErrReadOnly;
    }
    std::vector<uint32_t> old;
    for (uint64_t v = vcn; v < uint64_t(vcn) + count; ++v) {
        bool found = false;
        for (const FatRun& r : m_runs) {
            if (v >= r.vcn && v < uint64_t(r.vcn) + r.length) {
                old.push_back(r.lcn + uint32_t(v - r.vcn));
                found = true;
                break;
            }
        }
        if (!found) {
            return m_pFs->LogError(api::kErrInvalid, __LINE__);
        }
    }
    Result r = FatCheckMoveTarget(m_pFs, old, destination, count);
    if (r != api::kOk) {
        return m_pFs->LogError(r, __LINE__);
    }
    // The table goes out first, so that the copy moves what we hold.
    r = WriteBack();
    if (r != api::kOk) {
        return m_pFs->LogError(r, __LINE__);
    }
    for (uint32_t i = 0; i < count; ++i) {
        m_pFs->MarkCluster(destination + i, true);
    }
    std::vector<uint32_t> freed;
    r = m_pFs->MoveFile(m_start, vcn, destination, count, &m_runs, this, callback, context,
                        noTransfer, &freed);
    if (r != api::kOk) {
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t c = destination + i;
            if (std::find(old.begin(), old.end(), c) == old.end()) {
                m_pFs->MarkCluster(c, false);
            }
        }
        return m_pFs->LogError(r, __LINE__);
    }
    if (vcn != 0) {
        r = m_pFs->ClearEntries(freed);
        FatMarkMoved(m_pFs, old, destination, count);
        return r;
    }
    // A new first cluster: the new chain reaches the disk before anything
    // names it, and the old clusters go only after every name was changed.
    r = m_pFs->FlushFat();
    // The names of the new cluster (".", the parent's entry or the boot
    // sectors, ".." of each subdirectory) change together: they go through
    // a journal kept in the engine's restart area.
    CFatJournal journal(m_pFs->GetDevice(), m_pFs->GetLog());
    journal.Protect(0, m_pFs->GetDevice()->GetNumberOfBytes());
    api::IDeviceRWBlock* device = m_pFs->SwapDevice(&journal);
    auto isDot = [](const uint8_t* e) { return std::memcmp(e, ".          ", 11) == 0; };
    auto isDotDot = [](const uint8_t* e) { return std::memcmp(e, "..         ", 11) == 0; };
    if (r == api::kOk && m_slots > 0 && isDot(Slot(0))) {
        m_pFs->SetStartLcn(Slot(0), destination);
        r = WriteSlotSector(0);
    }
    auto* parent = static_cast<CFatDir*>(GetParent());
    if (r == api::kOk && parent != nullptr) {
        const uint32_t slot = EntryShortSlot();
        if (slot < parent->SlotCount()) {
            m_pFs->SetStartLcn(parent->Slot(slot), destination);
            r = parent->WriteSlotSector(slot);
        }
    } else if (r == api::kOk) {
        m_pFs->SetRootCluster(destination);
        r = m_pFs->WriteBoot(false);
    }
    // ".." of every subdirectory, open or not.
    const uint32_t parentValue = parent == nullptr ? 0 : destination;
    FATSearchInfo set;
    for (uint32_t from = 0; r == api::kOk && NextSet(from, &set, false); from = set.shortSlot + 1) {
        if ((set.entry[11] & 0x10) == 0) {
            continue;
        }
        const uint32_t child = m_pFs->GetStartLcn(set.entry);
        if (child < 2 || child >= m_pFs->MaxLcn()) {
            continue;
        }
        CFatDir* open = nullptr;
        for (CFSObject* o = FirstOpenDir(); o != nullptr; o = NextOpen(o)) {
            if (static_cast<CFatDir*>(o)->m_start == child) {
                open = static_cast<CFatDir*>(o);
            }
        }
        if (open != nullptr) {
            if (open->m_slots > 1 && isDotDot(open->Slot(1))) {
                m_pFs->SetStartLcn(open->Slot(1), parentValue);
                r = open->WriteSlotSector(1);
            }
            continue;
        }
        std::vector<uint8_t> sector(m_pFs->SectorSize(), 0);
        r = m_pFs->DeviceRead(m_pFs->ClusterOffset(child), sector.data(), sector.size());
        if (r == api::kOk && isDotDot(sector.data() + 32)) {
            m_pFs->SetStartLcn(sector.data() + 32, parentValue);
            r = m_pFs->DeviceWrite(m_pFs->ClusterOffset(child), sector.data(), sector.size());
        }
    }
    m_pFs->SwapDevice(device);
    if (r == api::kOk) {
        r = journal.Commit(m_pFs->RestartSaver());
    }
    if (r != api::kOk) {
        return m_pFs->LogError(r, __LINE__);
    }
    m_start = destination;
    r = m_pFs->ClearEntries(freed);
    FatMarkMoved(m_pFs, old, destination, count);
    return r;
}

}  // namespace VOZD
