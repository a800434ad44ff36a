// FAT files: the cluster chain as a run list, reads and writes with a valid
// data size, size changes and block maps.
#include <algorithm>
#include <cstring>

#include "vozd/src/fat/fat_fs.h"
#include "vozd/src/fat_time.h"

namespace VOZD {

namespace {

uint32_t Get32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void Put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = uint8_t(v >> (8 * i));
    }
}

void Put16(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

constexpr uint64_t kMaxFileSize = 0xFFFFFFFF;

}  // namespace

CFatFile* CFatFile::New(CFileSystemFat* fs) {
    return new (fs->GetMemMgr()) CFatFile(fs);
}

CFatFile::CFatFile(CFileSystemFat* fs) : CFile(fs->GetMemMgr()), m_pFs(fs) {
    ++m_pFs->m_liveFiles;
}

CFatFile::~CFatFile() {
    --m_pFs->m_liveFiles;
}

void CFatFile::Destroy() {
    delete this;
}

Result CFatFile::Init(CFatDir* parent, const FatEntrySet& set) {
    std::memcpy(m_entry, set.entry, 32);
    m_start = m_pFs->GetStartLcn(set.entry);
    m_pos = set.position;
    m_slots = set.slots;
    m_size = Get32(set.entry + 28);
    m_validSize = m_size;
    m_id = parent->IdOf(set.position);
    if (m_start != 0 && (m_start < 2 || m_start >= m_pFs->MaxLcn())) {
        return m_pFs->LogError(api::kErrInconsistent, __LINE__);
    }
    return CFSObject::Init(parent, kNameUtf16, set.name, kFileObject, set.nameLength, kNameLocale,
                           set.shortName, set.shortLength);
}

uint64_t CFatFile::Allocated() const {
    return m_runs.empty()
               ? 0
               : uint64_t(m_runs.back().vcn + m_runs.back().length) << m_pFs->ClusterShift();
}

Result CFatFile::LoadRuns() {
    if (m_runsLoaded) {
        return api::kOk;
    }
    const uint64_t need = (m_size + m_pFs->ClusterSize() - 1) >> m_pFs->ClusterShift();
    if (m_start == 0) {
        if (need != 0) {
            return m_pFs->LogError(api::kErrInconsistent, __LINE__);
        }
        m_runs.clear();
        m_runsLoaded = true;
        return api::kOk;
    }
    // Only the clusters the size needs are followed; a longer chain's tail
    // is the checker's business. An empty file with a chain keeps one.
    const Result r =
        m_pFs->GetChain(m_start, uint32_t(std::max<uint64_t>(need, 1)), need + 1, &m_runs, nullptr);
    if (r != api::kOk) {
        return r;
    }
    if (Allocated() < m_size) {
        return m_pFs->LogError(api::kErrInconsistent, __LINE__);
    }
    m_runsLoaded = true;
    return api::kOk;
}

Result CFatFile::GetObjectInfo(FileInfo* info) {
    auto* parent = static_cast<CFatDir*>(GetParent());
    if (info == nullptr || parent == nullptr) {
        return api::kErrInvalid;
    }
    FatEntrySet set;
    std::memset(&set, 0, sizeof(set));
    std::memcpy(set.entry, m_entry, 32);
    Put32(set.entry + 28, uint32_t(m_size));
    set.position = m_pos;
    set.slots = m_slots;
    uint8_t kind = 0;
    uint32_t length = 0;
    const void* name = GetName(&kind, false, &length);
    if (name != nullptr && kind == kNameUtf16) {
        set.nameLength = std::min<uint32_t>(length, 257);
        std::memcpy(set.name, name, size_t(set.nameLength) * 2);
    }
    const void* alt = GetName(&kind, true, &length);
    if (alt != nullptr) {
        set.shortLength = std::min<uint32_t>(length, 12);
        std::memcpy(set.shortName, alt, set.shortLength);
    }
    parent->SetToInfo(set, info);
    info->driverValue64[0] = m_validSize;
    return api::kOk;
}

Result CFatFile::SetObjectInfo(const FileInfo* info, uint32_t mask) {
    auto* parent = static_cast<CFatDir*>(GetParent());
    if (info == nullptr || parent == nullptr) {
        return api::kErrInvalid;
    }
    if ((mask & kSetDataSize) != 0) {
        const Result r = SetSize(info->dataSize, nullptr, nullptr);
        if (r != api::kOk) {
            return r;
        }
    }
    const int32_t bias = m_pFs->Bias();
    uint8_t* e = m_entry;
    if ((mask & kSetAttributes) != 0) {
        e[11] = uint8_t((info->attributes & 0x27) | (e[11] & 0xD8));
    }
    if ((mask & kSetAttributes2) != 0) {
        e[11] = uint8_t((info->attributes2 & 0x27) | (e[11] & 0xD8));
    }
    if ((mask & kSetCreationTime) != 0) {
        uint8_t ms10 = 0;
        const uint32_t t = VOZD2FatTs(info->creationTime, bias, &ms10);
        e[13] = ms10;
        Put16(e + 14, t & 0xFFFF);
        Put16(e + 16, t >> 16);
    }
    if ((mask & kSetWriteTime) != 0) {
        const uint32_t t = VOZD2FatTs(info->writeTime, bias, nullptr);
        Put16(e + 22, t & 0xFFFF);
        Put16(e + 24, t >> 16);
    }
    if ((mask & kSetAccessTime) != 0) {
        Put16(e + 18, VOZD2FatTs(info->accessTime, bias, nullptr) >> 16);
    }
    m_entryDirty = true;
    return UpdateEntry();
}

Result CFatFile::UpdateEntry() {
    auto* parent = static_cast<CFatDir*>(GetParent());
    if (!m_entryDirty || parent == nullptr || m_unlinked) {
        return api::kOk;
    }
    m_pFs->SetStartLcn(m_entry, m_runs.empty() ? (m_runsLoaded ? 0 : m_start) : m_runs[0].lcn);
    Put32(m_entry + 28, uint32_t(m_size));
    const uint32_t slot = m_pos + m_slots - 1;
    if (slot >= parent->SlotCount()) {
        return m_pFs->LogError(api::kErrInconsistent, __LINE__);
    }
    std::memcpy(parent->EntryAt(slot), m_entry, 32);
    parent->MarkDirty();
    m_pFs->LinkDirty(parent);
    m_entryDirty = false;
    return api::kOk;
}

Result CFatFile::Flush(bool close) {
    Result r = api::kOk;
    if (!m_pFs->ReadOnly()) {
        r = UpdateEntry();
        if (close && m_unlinked && r == api::kOk) {
            // Unlinked while open: the clusters go with the last close.
            r = LoadRuns();
            if (r == api::kOk) {
                r = m_pFs->ShrinkChain(&m_runs, 0);
            }
        }
        const Result f = m_pFs->Flush(false);
        r = r != api::kOk ? r : f;
    }
    if (close) {
        Destroy();
    }
    return r;
}

Result CFatFile::GetSize(uint64_t* size, uint64_t* validSize, uint64_t* allocatedSize) {
    if (size != nullptr) {
        *size = m_size;
    }
    if (validSize != nullptr) {
        *validSize = m_validSize;
    }
    if (allocatedSize != nullptr) {
        const uint64_t mask = m_pFs->ClusterSize() - 1;
        *allocatedSize = m_runsLoaded ? Allocated() : (m_size + mask) & ~mask;
    }
    return api::kOk;
}

Result CFatFile::Resize(uint64_t size) {
    Result r = LoadRuns();
    if (r != api::kOk) {
        return r;
    }
    const uint64_t need = (size + m_pFs->ClusterSize() - 1) >> m_pFs->ClusterShift();
    const uint64_t have = Allocated() >> m_pFs->ClusterShift();
    if (need > have) {
        r = m_pFs->ExtendChain(&m_runs, uint32_t(need - have), nullptr);
    } else if (need < have) {
        r = m_pFs->ShrinkChain(&m_runs, uint32_t(need));
    }
    if (r != api::kOk) {
        return r;
    }
    m_entryDirty = true;
    return api::kOk;
}

Result CFatFile::ZeroRange(uint64_t from, uint64_t to) {
    std::vector<uint8_t> zero(std::min<uint64_t>(to - from, 1u << 20), 0);
    while (from < to) {
        const size_t n = size_t(std::min<uint64_t>(to - from, zero.size()));
        const Result r = m_pFs->ReadWriteClusters(true, m_runs, from, zero.data(), n);
        if (r != api::kOk) {
            return r;
        }
        from += n;
    }
    return api::kOk;
}

Result CFatFile::SetSize(uint64_t size, const uint64_t* validSize, uint64_t* allocatedSize) {
    if (m_pFs->ReadOnly()) {
        return api::kErrReadOnly;
    }
    if (size > kMaxFileSize || (validSize != nullptr && *validSize > size)) {
        return api::kErrInvalid;
    }
    Result r = Resize(size);
    if (r != api::kOk) {
        return r;
    }
    // FAT keeps no valid-data size on disk: what lies below the size reads
    // as written, so a gap is zeroed now.
    if (size > m_validSize) {
        r = ZeroRange(m_validSize, size);
        if (r != api::kOk) {
            return r;
        }
    }
    m_size = size;
    m_validSize = size;
    if (allocatedSize != nullptr) {
        *allocatedSize = Allocated();
    }
    return UpdateEntry();
}

Result CFatFile::Read(uint64_t offset, size_t* done, void* buffer, size_t length) {
    if (done != nullptr) {
        *done = 0;
    }
    if (buffer == nullptr && length != 0) {
        return api::kErrInvalid;
    }
    if (offset >= m_size || length == 0) {
        return api::kOk;
    }
    Result r = LoadRuns();
    if (r != api::kOk) {
        return r;
    }
    const size_t n = size_t(std::min<uint64_t>(length, m_size - offset));
    r = m_pFs->ReadWriteClusters(false, m_runs, offset, buffer, n);
    if (r == api::kOk && done != nullptr) {
        *done = n;
    }
    return r;
}

Result CFatFile::Write(uint64_t offset, size_t* done, const void* buffer, size_t length) {
    if (done != nullptr) {
        *done = 0;
    }
    if (m_pFs->ReadOnly()) {
        return api::kErrReadOnly;
    }
    if (buffer == nullptr && length != 0) {
        return api::kErrInvalid;
    }
    if (offset + length > kMaxFileSize || offset + length < offset) {
        return api::kErrInvalid;
    }
    if (length == 0) {
        return api::kOk;
    }
    Result r = LoadRuns();
    if (r != api::kOk) {
        return r;
    }
    const uint64_t end = offset + length;
    if (end > Allocated()) {
        r = Resize(end);
        if (r != api::kOk) {
            return r;
        }
    }
    if (offset > m_size) {
        r = ZeroRange(m_size, offset);
        if (r != api::kOk) {
            return r;
        }
    }
    r = m_pFs->ReadWriteClusters(true, m_runs, offset, const_cast<void*>(buffer), length);
    if (r != api::kOk) {
        return r;
    }
    if (end > m_size) {
        m_size = end;
        m_validSize = end;
    }
    uint8_t ms10 = 0;
    (void)ms10;
    const uint32_t stamp = uint32_t(m_pFs->NowStamp(nullptr));
    Put16(m_entry + 22, stamp & 0xFFFF);
    Put16(m_entry + 24, stamp >> 16);
    Put16(m_entry + 18, stamp >> 16);
    m_entry[11] |= 0x20;
    m_entryDirty = true;
    if (done != nullptr) {
        *done = length;
    }
    return api::kOk;
}

Result CFatFile::GetMap(uint64_t offset, uint64_t count, uint32_t flags, MapInfo* map) {
    if (map == nullptr) {
        return api::kErrInvalid;
    }
    std::memset(map, 0, sizeof(*map));
    Result r = LoadRuns();
    if (r != api::kOk) {
        return r;
    }
    if ((flags & 1) != 0 && offset + count > Allocated()) {
        if (offset + count > kMaxFileSize + 1) {
            return api::kErrInvalid;
        }
        const uint64_t old = Allocated();
        r = Resize(offset + count);
        if (r == api::kOk && Allocated() > old) {
            // New clusters are zeroed before anything can read them.
            r = ZeroRange(old, Allocated());
            map->flags = 1;
        }
        if (r != api::kOk) {
            return r;
        }
    }
    map->allocatedSize = Allocated();
    const uint64_t vcn = offset >> m_pFs->ClusterShift();
    for (const FatRun& run : m_runs) {
        if (vcn >= run.vcn && vcn < uint64_t(run.vcn) + run.length) {
            const uint64_t within = offset - (uint64_t(run.vcn) << m_pFs->ClusterShift());
            map->deviceOffset = m_pFs->ClusterOffset(run.lcn) + within;
            map->length = (uint64_t(run.length) << m_pFs->ClusterShift()) - within;
            map->head = within;
            return api::kOk;
        }
    }
    map->deviceOffset = kMapHole;
    map->length = count;
    return api::kOk;
}

}  // namespace VOZD
