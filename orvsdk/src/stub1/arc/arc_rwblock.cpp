#include "stub1/arc/arc_rwblock.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "archive/hd_archive.h"
#include "archive/na_api.h"
#include "core/api/result_codes.h"
#include "stub1/arc/arc.h"

uint8_t g_sbIsDirectAccess = 0;

namespace {

// Header byte 38 bit 6: an archive of the old format.
constexpr uint8_t kHeaderOldFormat = 0x40;

// The flag is up for exactly the span of one direct-access call.
class DirectAccessScope {
public:
    DirectAccessScope() { g_sbIsDirectAccess = 1; }
    ~DirectAccessScope() { g_sbIsDirectAccess = 0; }
    DirectAccessScope(const DirectAccessScope&) = delete;
    DirectAccessScope& operator=(const DirectAccessScope&) = delete;
};

}  // namespace

CArcRWBlock::~CArcRWBlock() {
    Close();
    delete[] m_pCache;
}

void CArcRWBlock::Destroy() {
    delete this;
}

uint64_t CArcRWBlock::GetNumberOfBytes() const {
    return m_sizeSectors * GetSectorSize();
}

api::Result CArcRWBlock::IoControl(size_t, const void*, size_t, void*, size_t, size_t* returned) {
    if (returned != nullptr) {
        *returned = 0;
    }
    return api::kErrNotSupported;
}

api::Result CArcRWBlock::ReadBytes(const uint64_t& offset, void* buffer, size_t length,
                                   uint32_t flags) {
    if (CheckInvariant(api::kStateInitialised) != api::kOk && m_pArchive != nullptr) {
        if (uint32_t rc = Reinit(); rc != 0) {
            return rc;
        }
    }
    return DirectIORWBlock::ReadBytes(offset, buffer, length, flags);
}

uint32_t CArcRWBlock::TakeGeometry(uint32_t sectorSize, uint64_t sectors) {
    if (sectorSize == 0 || (sectorSize & (sectorSize - 1)) != 0 || sectorSize > (1u << 25)) {
        return api::kEngBadArchive;
    }
    if (CheckInvariant(api::kStateInitialised) == api::kOk && sectorSize != GetSectorSize()) {
        // Opened again on an archive of another geometry: the cache and
        // every caller's offsets would disagree with it.
        return api::kEngBadArchive;
    }
    if (m_pCache == nullptr) {
        // A sector above 2 MiB still makes a cache block of one sector.
        const uint32_t bytes = std::max(kCacheBytes, sectorSize);
        m_pCache = new (std::nothrow) uint8_t[bytes];
        if (m_pCache == nullptr) {
            return api::kEngNoMemory;
        }
        m_cacheBytes = bytes;
        m_sectorsPerBlock = bytes / sectorSize;
        m_cachedBlock = kNoBlock;
    }
    m_sizeSectors = sectors;
    if (CheckInvariant(api::kStateInitialised) != api::kOk &&
        InitDirectIORWBlock(sectorSize, true) != api::kOk) {
        return api::kEngBadParam;
    }
    return 0;
}

uint32_t CArcRWBlock::SetUpDirectAccess(CHDArchive* handle) {
    if (handle == nullptr) {
        return 0;
    }
    // An increment reads the sectors it lacks through its base's maps.
    if (uint32_t rc = SetUpDirectAccess(handle->GetBaseArchive()); rc != 0) {
        return rc;
    }
    if (handle->IsDirectAccessReady()) {
        return 0;
    }
    return naArchAbsRWInit(handle);
}

uint32_t CArcRWBlock::InitArcRWBlock(CHDArchive* opened, uint64_t sectors) {
    if (opened == nullptr || !opened->IsOpen() || sectors == 0 || m_pArchive != nullptr) {
        return api::kEngBadParam;
    }
    if (uint32_t rc = TakeGeometry(opened->SectorSize(), sectors); rc != 0) {
        return rc;
    }
    if (uint32_t rc = SetUpDirectAccess(opened); rc != 0) {
        return rc;
    }
    m_pOpened = opened;
    // Whatever the cache held may belong to an earlier archive.
    m_cachedBlock = kNoBlock;
    return 0;
}

uint32_t CArcRWBlock::ReadyHandle(CHDArchive** handle) {
    uint32_t status = 0;
    *handle = GetArchiveHandle(&status);
    if (*handle == nullptr) {
        return status != 0 ? status : uint32_t(kBioErrInternal);
    }
    return 0;
}

api::Result CArcRWBlock::ReadBlocks(const uint64_t& sector, void* memory, uint64_t count,
                                    uint32_t) {
    CHDArchive* handle = nullptr;
    if (uint32_t rc = ReadyHandle(&handle); rc != 0) {
        return rc;
    }
    if (count == 0) {
        return 0;
    }
    if (memory == nullptr || sector >= m_sizeSectors || count > m_sizeSectors - sector) {
        return api::kErrInvalid;
    }
    const uint32_t ss = GetSectorSize();
    uint64_t block = sector - sector % m_sectorsPerBlock;
    uint64_t offset = sector - block;
    auto* out = static_cast<uint8_t*>(memory);
    for (;;) {
        if (uint32_t rc = ReadCache(handle, block); rc != 0) {
            return rc;
        }
        const uint64_t n = std::min<uint64_t>(count, m_sectorsPerBlock - offset);
        std::memcpy(out, m_pCache + offset * ss, size_t(n * ss));
        out += n * ss;
        count -= n;
        if (count == 0) {
            return 0;
        }
        block += m_sectorsPerBlock;
        offset = 0;
    }
}

uint32_t CArcRWBlock::ReadCache(CHDArchive* handle, uint64_t block) {
    if (block == m_cachedBlock) {
        return 0;
    }
    m_cachedBlock = kNoBlock;
    // Sectors the archive does not keep (free clusters, zero units) are
    // left untouched by the container: they read as zeros here.
    std::memset(m_pCache, 0, m_cacheBytes);
    const uint64_t left = block < m_sizeSectors ? m_sizeSectors - block : 0;
    const uint32_t n = uint32_t(std::min<uint64_t>(m_sectorsPerBlock, left));
    uint32_t rc = 0;
    if (n != 0) {
        DirectAccessScope scope;
        uint32_t done = 0;
        rc = naArchAbsRW2(0, handle, block, n, m_pCache, &done);
    }
    ++m_cacheFills;
    if (rc != 0) {
        return rc;
    }
    m_cachedBlock = block;
    return 0;
}

api::Result CArcRWBlock::WriteBlocks(const uint64_t& sector, const void* memory, uint64_t count,
                                     uint32_t) {
    CHDArchive* handle = nullptr;
    if (uint32_t rc = ReadyHandle(&handle); rc != 0) {
        return rc;
    }
    if (count == 0) {
        return 0;
    }
    if (memory == nullptr || sector >= m_sizeSectors || count > m_sizeSectors - sector ||
        count > UINT32_MAX) {
        return api::kErrInvalid;
    }
    // A cached copy of what is overwritten would read stale afterwards.
    if (m_cachedBlock != kNoBlock && sector < m_cachedBlock + m_sectorsPerBlock &&
        m_cachedBlock < sector + count) {
        m_cachedBlock = kNoBlock;
    }
    DirectAccessScope scope;
    uint32_t done = 0;
    return naArchAbsRW2(1, handle, sector, uint32_t(count), const_cast<void*>(memory), &done);
}

uint32_t CArcRWBlock::InitArcRWBlock(CNewArchive* archive) {
    // A pointer that is no archive object is never called through.
    if (!CBaseObj::Valid(archive) || archive->GetKind() != kObjNewArchive || m_pOpened != nullptr ||
        (m_pArchive != nullptr && m_pArchive != archive)) {
        return api::kEngBadParam;
    }
    m_pArchive = archive;
    if (m_openHeld && archive->GetLibArchive() == nullptr) {
        // An open that counted without opening: given back, tried anew.
        archive->Close(0);
        m_openHeld = false;
    }
    if (!m_openHeld) {
        const uint32_t before = archive->GetOpenCount();
        const uint32_t rc = archive->Open(1, 1);
        // An open that failed after counting still has to be closed once.
        m_openHeld = archive->GetOpenCount() > before;
        if (rc != 0) {
            return rc;
        }
    }
    const IMGHDR* h = archive->ReadHeader();
    if (h == nullptr) {
        const uint32_t last = archive->GetLastError();
        return last != 0 ? last : uint32_t(api::kEngBadArchive);
    }
    const uint32_t sectorSize = h->sectorShift != 0 ? uint32_t{1} << (h->sectorShift & 31) : 512;
    _GET_ARCHIVE_INFO info;
    const uint32_t infoRc = archive->GetInfo(&info, 1);
    uint64_t sectors = 0;
    if (infoRc == 0) {
        const uint32_t type = info.u32(_GET_ARCHIVE_INFO::kOffArchiveType);
        sectors = type == 1 || type == 2
                      ? info.u64(_GET_ARCHIVE_INFO::kOffPartSize)
                      : info.u64(_GET_ARCHIVE_INFO::kOffObjectInfo + _DISK_INFO::kOffSize);
    }
    if ((h->archFlags & kHeaderOldFormat) != 0) {
        return api::kEngBadArchive;
    }
    if (infoRc != 0) {
        return infoRc;
    }
    CHDArchive* lib = archive->GetLibArchive();
    if (lib == nullptr) {
        return api::kEngCannotOpen;
    }
    if (sectors == 0) {
        // Nothing to read: an archive that names no object size.
        return api::kEngBadArchive;
    }
    if (uint32_t rc = TakeGeometry(sectorSize, sectors); rc != 0) {
        return rc;
    }
    if (m_mapsInMemory) {
        return SetUpDirectAccess(lib);
    }
    CHDArchive* base = archive->GetBaseLibArchive();
    if ((h->archFlags & IMGHDR::kArcFlagIncrement) != 0 && base != nullptr &&
        !base->IsDirectAccessReady()) {
        const archprms_* p = base->GetArchParams();
        if (uint32_t rc = archive->DirectAccessInit(base, p != nullptr ? p->ref : nullptr);
            rc != 0) {
            return rc;
        }
    }
    if (!lib->IsDirectAccessReady()) {
        if (uint32_t rc = archive->DirectAccessInit(lib, archive->GetArchiveRef()); rc != 0) {
            return rc;
        }
    }
    return 0;
}

uint32_t CArcRWBlock::Reinit() {
    if (m_pOpened != nullptr) {
        return 0;
    }
    if (m_pArchive == nullptr) {
        return api::kEngBadParam;
    }
    return InitArcRWBlock(m_pArchive);
}

CHDArchive* CArcRWBlock::GetArchiveHandle(uint32_t* status) {
    if (m_pOpened != nullptr) {
        return m_pOpened;
    }
    // Only an open this block holds keeps the handle alive for it.
    CHDArchive* lib =
        m_openHeld && CBaseObj::Valid(m_pArchive) ? m_pArchive->GetLibArchive() : nullptr;
    if (lib != nullptr || status == nullptr) {
        return lib;
    }
    const uint32_t rc = Reinit();
    lib = m_openHeld && CBaseObj::Valid(m_pArchive) ? m_pArchive->GetLibArchive() : nullptr;
    *status = rc != 0 ? rc : lib == nullptr ? uint32_t(kBioErrInternal) : 0;
    return rc == 0 ? lib : nullptr;
}

api::Result CArcRWBlock::Close() {
    if (m_openHeld && CBaseObj::Valid(m_pArchive) && m_pArchive->GetKind() == kObjNewArchive) {
        // Close answers the opens left, which are other holders' business.
        m_pArchive->Close(0);
    }
    m_openHeld = false;
    return 0;
}
