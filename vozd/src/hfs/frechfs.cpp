// Forks and file records: the extents of a fork (its descriptor, then the
// extents overflow tree), their runs, fork I/O straight on the device, and
// the shared in-memory records of open catalog entries.
#include <algorithm>
#include <cstring>
#include <new>

#include "vozd/src/hfs/hfs_fs.h"

namespace VOZD {

namespace {

constexpr const char kSource[] = "frechfs";

uint64_t CoveredBlocks(const HfsExtent* extents) {
    uint64_t total = 0;
    for (int i = 0; i < 8 && extents[i].blockCount != 0; ++i) {
        total += extents[i].blockCount;
    }
    return total;
}

}  // namespace

Result CFileSystemHfs::FindExtents(const HfsFork* fork, uint8_t forkType, uint32_t owner,
                                   uint32_t vbn, HfsExtent* extents, uint32_t* firstVbn) {
    if (owner == kHfsExtentsFileID || owner == kHfsCatalogFileID || owner == kHfsAllocationFileID ||
        owner == kHfsStartupFileID || owner == kHfsAttributesFileID) {
        fork = TreeFork(owner);
    }
    const uint64_t own = fork != nullptr ? CoveredBlocks(fork->extents) : 0;
    if (vbn < own) {
        std::memcpy(extents, fork->extents, sizeof(fork->extents));
        *firstVbn = 0;
        return api::kOk;
    }
    if (forkType != 0 && forkType != 0xFF) {
        return LogError(forkType == 1 ? api::kErrNotSupported : api::kErrInvalid, __LINE__,
                        kSource);
    }
    // The extents file itself has no overflow records.
    if (m_pExtents == nullptr || m_pExtents->Header().treeDepth == 0 ||
        owner == kHfsExtentsFileID) {
        return api::kErrNotFound;
    }
    HfsExtentKey key{10, forkType, 0, owner, vbn};
    HfsFindData path;
    uint32_t length = 64;
    bool found = false;
    Result r =
        m_pExtents->FindEntry(&key, owner, &path, &found, extents, &length, nullptr, nullptr);
    uint32_t first = vbn;
    if (r == api::kOk && found) {
        if (length != 64) {
            r = LogError(api::kErrInconsistent, __LINE__, kSource);
        }
    } else if (r == api::kOk && vbn != own) {
        HfsExtentKey prev{};
        uint32_t keyLength = 0;
        length = 0;
        r = m_pExtents->IncPos(-1, extents, 64, &length, &prev, sizeof(prev), &keyLength, &path);
        if (r == api::kOk && (length != 64 || prev.fileID != owner || prev.forkType != forkType)) {
            r = LogError(api::kErrInconsistent, __LINE__, kSource);
        } else if (r == api::kErrNotFound) {
            r = LogError(api::kErrInconsistent, __LINE__, kSource);
        }
        first = prev.startBlock;
    } else if (r == api::kOk) {
        r = api::kErrNotFound;
    }
    m_pExtents->ClearPath(&path);
    if (r != api::kOk) {
        return r == api::kErrNotFound ? r : LogError(r, __LINE__, kSource);
    }
    if (first > vbn || uint64_t(first) + CoveredBlocks(extents) <= vbn) {
        Trace(2, 0, "Failed to find extent for r=%x, vcn=%x, total=%x(%d)", owner, vbn,
              fork != nullptr ? fork->totalBlocks : 0, int(forkType));
        return LogError(api::kErrInconsistent, __LINE__, kSource);
    }
    *firstVbn = first;
    return api::kOk;
}

Result CFileSystemHfs::LoadRuns(HfsRuns* runs, const HfsFork* fork, uint8_t forkType,
                                uint32_t owner, uint32_t vbn, uint32_t* lbn, uint32_t* length) {
    HfsExtent extents[8];
    uint32_t first = 0;
    Result r = FindExtents(fork, forkType, owner, vbn, extents, &first);
    if (r != api::kOk) {
        return r == api::kErrNotFound ? LogError(api::kErrInconsistent, __LINE__, kSource) : r;
    }
    uint64_t virt = first;
    for (const HfsExtent& x : extents) {
        if (x.blockCount == 0) {
            break;
        }
        // An extent outside the volume, or one that wraps the fork's block
        // numbers, is damage.
        if (uint64_t(x.startBlock) + x.blockCount > m_vh.totalBlocks ||
            virt + x.blockCount > 0xFFFFFFFFu) {
            return LogError(api::kErrInconsistent, __LINE__, kSource);
        }
        if (!runs->AddEntry(uint32_t(virt), x.startBlock, x.blockCount)) {
            return api::kErrNoMemory;
        }
        virt += x.blockCount;
    }
    uint32_t phys = 0;
    uint32_t run = 0;
    if (!runs->LookupEntry(vbn, &phys, &run) || run == 0 || phys == HfsRuns::kHole) {
        return LogError(api::kErrInvalid, __LINE__, kSource);
    }
    if (lbn != nullptr) {
        *lbn = phys;
    }
    if (length != nullptr) {
        *length = run;
    }
    return api::kOk;
}

Result CFileSystemHfs::ReadWrite(HfsRuns* runs, const HfsFork* fork, uint8_t forkType,
                                 uint32_t owner, uint64_t offset, void* buffer, uint64_t length,
                                 uint64_t* done, int command) {
    *done = 0;
    if (command != 0 && command != 1) {
        return LogError(api::kErrInvalid, __LINE__, kSource);
    }
    if (command == 1 && m_readOnly) {
        return api::kErrReadOnly;
    }
    if (owner >= kHfsExtentsFileID && owner <= kHfsAttributesFileID && owner != 5) {
        fork = TreeFork(owner);
    }
    if (fork != nullptr) {
        if (offset >= fork->logicalSize) {
            return api::kOk;
        }
        const uint64_t mask = (uint64_t{1} << m_blockShift) - 1;
        const uint64_t end = (fork->logicalSize + mask) & ~mask;
        length = std::min(length, end - offset);
    }
    auto* bytes = static_cast<uint8_t*>(buffer);
    while (length > 0) {
        const uint64_t vbn64 = offset >> m_blockShift;
        if (vbn64 > 0xFFFFFFFFu) {
            return LogError(api::kErrInconsistent, __LINE__, kSource);
        }
        const uint32_t vbn = uint32_t(vbn64);
        uint32_t phys = 0;
        uint32_t run = 0;
        if (!runs->LookupEntry(vbn, &phys, &run)) {
            Result r = LoadRuns(runs, fork, forkType, owner, vbn, &phys, &run);
            if (r != api::kOk) {
                return r;
            }
        }
        if (run == 0 || phys == HfsRuns::kHole) {
            return LogError(api::kErrInconsistent, __LINE__, kSource);
        }
        const uint64_t within = offset & ((uint64_t{1} << m_blockShift) - 1);
        const uint64_t room = (uint64_t(run) << m_blockShift) - within;
        const uint64_t n = std::min(length, room);
        const uint64_t device = (uint64_t(phys) << m_blockShift) + within;
        Result r = command == 1 ? m_pDevice->WriteBytes(device, bytes, size_t(n), 0)
                                : m_pDevice->ReadBytes(device, bytes, size_t(n), 0);
        if (r != api::kOk) {
            return LogError(r, __LINE__, kSource);
        }
        bytes += n;
        offset += n;
        length -= n;
        *done += n;
    }
    return api::kOk;
}

bool CFileSystemHfs::IsBlockBad(uint32_t first, uint32_t count, uint32_t* value) {
    if (m_badRuns.Count() == 0) {
        return false;
    }
    uint64_t at = first;
    const uint64_t end = uint64_t(first) + count;
    while (at < end) {
        uint32_t phys = 0;
        uint32_t run = 0;
        if (!m_badRuns.LookupEntry(uint32_t(at), &phys, &run) || run == 0) {
            return false;
        }
        if (phys != HfsRuns::kHole) {
            if (value != nullptr) {
                *value = phys;
            }
            return true;
        }
        at += run;
    }
    return false;
}

// --- records -----------------------------------------------------------------

Result CFileHfsRecord::Init(const HfsCatalogKey* key, const HfsCatalogRec* rec) {
    const uint32_t keyBytes = std::min<uint32_t>(key->keyLength, 516) + 2;
    if (m_pKey == nullptr) {
        m_pKey =
            static_cast<HfsCatalogKey*>(m_pMM->Malloc(sizeof(HfsCatalogKey), api::kMallocZero));
        if (m_pKey == nullptr) {
            return api::kErrNoMemory;
        }
    }
    std::memset(m_pKey, 0, sizeof(HfsCatalogKey));
    std::memcpy(m_pKey, key, keyBytes);
    std::memset(&m_rec, 0, sizeof(m_rec));
    std::memcpy(&m_rec, rec, rec->recordType == kHfsFileRecord ? 248 : 88);
    if (!IsFolder()) {
        m_validData[0] = m_rec.file.dataFork.logicalSize;
        m_validData[1] = m_rec.file.resourceFork.logicalSize;
    }
    return api::kOk;
}

void CFileHfsRecord::ClearAll() {
    m_pMM->Free(m_pKey);
    m_pKey = nullptr;
    m_dataRuns.Truncate(0);
    m_rsrcRuns.Truncate(0);
}

Result CFileHfsRecord::ReadWrite(int32_t fork, uint64_t offset, void* buffer, uint64_t length,
                                 uint64_t* done, int command) {
    *done = 0;
    if (command != 0) {
        return command == 1 ? api::kErrReadOnly
                            : m_pFs->LogError(api::kErrInvalid, __LINE__, kSource);
    }
    if (IsFolder()) {
        return m_pFs->LogError(api::kErrInvalid, __LINE__, kSource);
    }
    HfsFork* f = Fork(fork);
    HfsRuns* runs = Runs(fork);
    if (runs == nullptr) {
        return api::kErrNoMemory;
    }
    if (offset >= f->logicalSize) {
        return api::kOk;
    }
    length = std::min(length, f->logicalSize - offset);
    const uint64_t valid = m_validData[fork == 0 ? 0 : 1];
    uint64_t want = length;
    if (offset >= valid) {
        want = 0;
    } else if (offset + length > valid) {
        want = valid - offset;
    }
    uint64_t got = 0;
    if (want != 0) {
        Result r =
            m_pFs->ReadWrite(runs, f, fork == 0 ? 0 : 0xFF, Id(), offset, buffer, want, &got, 0);
        if (r != api::kOk) {
            return m_pFs->LogError(r, __LINE__, kSource);
        }
    }
    if (got < length) {
        std::memset(static_cast<uint8_t*>(buffer) + got, 0, size_t(length - got));
    }
    *done = length;
    return api::kOk;
}

Result CFileHfsRecord::GetMap(int32_t fork, uint64_t offset, uint64_t length, uint32_t flags,
                              MapInfo* map) {
    std::memset(map, 0, sizeof(*map));
    if ((flags & 1) != 0) {
        return api::kErrReadOnly;
    }
    HfsFork* f = Fork(fork);
    HfsRuns* runs = Runs(fork);
    if (runs == nullptr) {
        return api::kErrNoMemory;
    }
    const uint32_t shift = m_pFs->BlockShift();
    if (length == 0 && f->logicalSize == 0) {
        return runs->PreAllocate(8) ? api::kOk : api::kErrNoMemory;
    }
    const uint64_t vbn = offset >> shift;
    if (vbn >= f->totalBlocks) {
        map->allocatedSize = uint64_t(f->totalBlocks) << shift;
        return api::kOk;
    }
    uint32_t phys = 0;
    uint32_t run = 0;
    if (!runs->LookupEntry(uint32_t(vbn), &phys, &run)) {
        Result r = m_pFs->LoadRuns(runs, f, fork == 0 ? 0 : 0xFF, Id(), uint32_t(vbn), &phys, &run);
        if (r != api::kOk) {
            return m_pFs->LogError(r, __LINE__, kSource);
        }
    }
    const uint64_t within = offset & ((uint64_t{1} << shift) - 1);
    map->deviceOffset = (uint64_t(phys) << shift) + within;
    map->length = (uint64_t(run) << shift) - within;
    map->allocatedSize = uint64_t(f->totalBlocks) << shift;
    uint32_t start = 0;
    uint64_t index = 0;
    runs->LookupEntry(uint32_t(vbn), nullptr, nullptr, &index, &start);
    map->head = offset - (uint64_t(start) << shift);
    return api::kOk;
}

Result CFileSystemHfs::LoadRecord(const HfsCatalogKey* key, const HfsCatalogRec* rec,
                                  CFileHfsRecord** out, uint32_t* linkId) {
    *out = nullptr;
    if (linkId != nullptr) {
        *linkId = 0;
    }
    HfsCatalogRec target;
    HfsCatalogKey targetKey;
    uint32_t link = 0;
    if (rec->recordType == kHfsFileRecord && rec->file.fileID != 0) {
        const bool fileLink =
            rec->file.fileType == kHfsHardLinkType && rec->file.fileCreator == kHfsPlusCreator;
        const bool dirLink = (rec->file.flags & kHfsHasLinkChain) != 0 &&
                             rec->file.fileType == kHfsDirLinkType &&
                             rec->file.fileCreator == kHfsDirLinkCreator;
        if (fileLink || dirLink) {
            Result r =
                ReadLinkEntry(rec->file.bsdInfo.special, fileLink ? 1 : 0, &target, &targetKey);
            if (r != api::kOk) {
                return LogError(r, __LINE__, kSource);
            }
            link = rec->file.fileID;
            key = &targetKey;
            rec = &target;
        }
    }
    const uint32_t id =
        rec->recordType == kHfsFolderRecord ? rec->folder.folderID : rec->file.fileID;
    CFileHfsRecord* record = nullptr;
    auto it = m_records.find(id);
    if (it != m_records.end()) {
        record = it->second;
        ++record->m_nOpen;
    } else {
        record =
            static_cast<CFileHfsRecord*>(m_pMM->Malloc(sizeof(CFileHfsRecord), api::kMallocZero));
        if (record == nullptr) {
            return api::kErrNoMemory;
        }
        new (record) CFileHfsRecord(m_pMM, this);
        record->m_nOpen = 1;
        Result r = record->Init(key, rec);
        if (r != api::kOk) {
            record->~CFileHfsRecord();
            m_pMM->Free(record);
            return r;
        }
        m_records.emplace(id, record);
    }
    record->m_linkId = link;
    if (linkId != nullptr) {
        *linkId = link;
    }
    *out = record;
    return api::kOk;
}

void CFileSystemHfs::ReleaseRecord(CFileHfsRecord* rec) {
    if (rec == nullptr) {
        return;
    }
    if (--rec->m_nOpen <= 0) {
        m_records.erase(rec->Id());
        rec->~CFileHfsRecord();
        m_pMM->Free(rec);
    }
}

}  // namespace VOZD
