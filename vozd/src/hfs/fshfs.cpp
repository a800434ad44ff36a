// The HFS+ volume: mount, the volume header and its alternate copy, block
// I/O, the allocation bitmap, volume information and teardown.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "base/byte_order.h"
#include "vozd/src/fs_helpers.h"
#include "vozd/src/hfs/hfs.h"
#include "vozd/src/hfs/hfs_fs.h"

namespace VOZD {

namespace {

constexpr const char kSource[] = "fshfs";

bool Printable(uint8_t c) {
    return c >= 0x20 && c <= 0x7E;
}

int32_t HfsBitmapRead(void* context, uint64_t& offset, size_t count, void* dst) {
    auto* fs = static_cast<CFileSystemHfs*>(context);
    uint64_t done = 0;
    Result r = fs->ReadWrite(fs->AllocationRuns(), &fs->Header().allocationFile, 0,
                             kHfsAllocationFileID, offset, dst, count, &done, 0);
    if (r == api::kOk && done < count) {
        // Bits past the file's end read as used.
        std::memset(static_cast<uint8_t*>(dst) + done, 0xFF, count - size_t(done));
    }
    return r;
}

int32_t HfsBitmapWrite(void*, uint64_t&, size_t, const void*) {
    return api::kErrReadOnly;
}

const api::bitmap_operations kBitmapOps = {HfsBitmapRead, HfsBitmapWrite};

}  // namespace

CFileSystem* CreateFsHfsPlus(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm,
                             api::ITime* time, api::IBaseLog* log) {
    return CFileSystemHfs::New(mm, sm, time, log);
}

CFileSystemHfs* CFileSystemHfs::New(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm,
                                    api::ITime* time, api::IBaseLog* log) {
    return new (mm) CFileSystemHfs(mm, sm, time, log);
}

CFileSystemHfs::CFileSystemHfs(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm,
                               api::ITime* time, api::IBaseLog* log)
    : CFileSystem(mm, sm, time, log),
      m_allocRuns(mm, HfsRuns::kNoLimit),
      m_badRuns(mm, HfsRuns::kNoLimit) {}

CFileSystemHfs::~CFileSystemHfs() {
    Dtor();
}

void CFileSystemHfs::Destroy() {
    delete this;
}

Result CFileSystemHfs::LogError(Result code, int line, const char* source) const {
    if (m_pLog != nullptr) {
        m_pLog->Error(code, source, uint64_t(line));
    }
    return code;
}

void CFileSystemHfs::Trace(uint32_t mask, int32_t level, const char* format, ...) const {
    if (m_pLog == nullptr) {
        return;
    }
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    m_pLog->Trace(mask, level, "%s", line);
}

void CFileSystemHfs::TraceExtents(const char* label, const HfsFork& fork) const {
    Trace(32, 8, "%s        : 0x%08x [0x%08x + 0x%x), clump = %x", label, fork.totalBlocks,
          fork.extents[0].startBlock, fork.extents[0].blockCount, fork.clumpSize);
    for (int i = 1; i < 8 && fork.extents[i].blockCount != 0; ++i) {
        Trace(32, 8, "                               [0x%08x + 0x%x)", fork.extents[i].startBlock,
              fork.extents[i].blockCount);
    }
}

// --- the header --------------------------------------------------------------

Result CFileSystemHfs::ReadVolumeHeader(uint64_t offset) {
    Result r = m_pDevice->ReadBytes(offset, m_pBlock, 512, 0);
    if (r != api::kOk) {
        return LogError(r, __LINE__, kSource);
    }
    if (base::LoadBe16(m_pBlock) == kHfsWrapperSignature) {
        Trace(2, 0, "HFS+: embedded volume is not supported");
        return api::kErrNotRecognised;
    }
    ConvertVolumeHeader(&m_vh, m_pBlock, false);
    const uint8_t* raw = m_pBlock;
    Trace(8, 4, "=== HfsVolumeHeader->le at %llx =========", (unsigned long long)offset);
    if (Printable(raw[0]) && Printable(raw[1])) {
        Trace(8, 4, "Signature         : %c%c", raw[0], raw[1]);
    } else {
        Trace(8, 4, "Signature         : 0x%04x", m_vh.signature);
    }
    Trace(8, 4, "Version           : %d", m_vh.version);
    Trace(8, 4, "Attributes        : 0x%x", m_vh.attributes);
    if (Printable(raw[8]) && Printable(raw[9]) && Printable(raw[10]) && Printable(raw[11])) {
        Trace(8, 4, "LastMounted       : %c%c%c%c", raw[8], raw[9], raw[10], raw[11]);
    } else {
        Trace(8, 4, "LastMounted       : 0x%04x", m_vh.lastMountedVersion);
    }
    Trace(8, 4, "BytesPerBlock     : 0x%x, %uK", m_vh.blockSize, m_vh.blockSize >> 10);
    const uint32_t bs = m_vh.blockSize;
    bool bad = false;
    if (m_vh.signature != kHfsPlusSignature && m_vh.signature != kHfsXSignature) {
        Trace(2, 0, "HFS+: invalid signature at %llx", (unsigned long long)offset);
        bad = true;
    } else if (bs < 512 || bs > 33554432 || (bs & (bs - 1)) != 0) {
        Trace(2, 0, "HFS+: invalid block size 0x%x", bs);
        bad = true;
    } else if (m_vh.version < kHfsPlusVersion) {
        Trace(2, 0, "HFS+: invalid filesystem version %u", m_vh.version);
        bad = true;
    } else if (m_vh.version > kHfsXVersion) {
        Trace(2, 0, "HFS+: unknown filesystem version %u", m_vh.version);
        bad = true;
    } else if (m_vh.totalBlocks == 0) {
        Trace(2, 0, "HFS+: no blocks");
        bad = true;
    }
    if (bad) {
        Trace(8, 4, "===========================");
        return api::kErrNotRecognised;
    }
    m_blockShift = 0;
    while ((1u << m_blockShift) < bs) {
        ++m_blockShift;
    }
    m_headerBlock = 1024 >> m_blockShift;
    m_headerOffset = 1024 - (m_headerBlock << m_blockShift);
    m_tailBlocks = bs == 512 ? 2 : 1;
    m_allocLimit = m_vh.totalBlocks;
    const bool deviceRo = m_pDevice->IsReadOnly();
    Trace(8, 4, "RWBlocks          : 0x%llx x 0x%x, %s, %s",
          (unsigned long long)(m_deviceSize / 512), 512, "", deviceRo ? "ro" : "rw");
    Trace(8, 4, "TotalSectors      : 0x%llx",
          (unsigned long long)(uint64_t(m_vh.totalBlocks) << (m_blockShift - 9)));
    Trace(8, 4, "TotalBlocks       : 0x%x", m_vh.totalBlocks);
    Trace(8, 4, "FilesCount        : %u", m_vh.fileCount);
    Trace(8, 4, "FoldersCount      : %u", m_vh.folderCount);
    Trace(8, 4, "Serial number     : %x-%x", uint32_t(m_vh.volumeId),
          uint32_t(m_vh.volumeId >> 32));
    Trace(8, 4, "ModifyDate        : 0x%x", m_vh.modifyDate);
    Trace(8, 4, "FreeBlocks        : 0x%x", m_vh.freeBlocks);
    Trace(8, 4, "NextCatalogId     : 0x%x", m_vh.nextCatalogID);
    Trace(8, 4, "WriteCount        : 0x%x", m_vh.writeCount);
    TraceExtents("Allocation", m_vh.allocationFile);
    TraceExtents("Extens    ", m_vh.extentsFile);
    TraceExtents("Catalog   ", m_vh.catalogFile);
    TraceExtents("Attributes", m_vh.attributesFile);
    Trace(8, 4, "AltHdrOffset      : 0x%llx", (unsigned long long)(m_deviceSize - 1024));
    Trace(8, 4, "===========================");
    const uint64_t fsBytes = uint64_t(m_vh.totalBlocks) << m_blockShift;
    uint32_t fsHundredths = 0;
    const uint32_t fsGb = FormatSizeGb(fsBytes, &fsHundredths);
    if (fsBytes > m_deviceSize) {
        uint32_t devHundredths = 0;
        const uint32_t devGb = FormatSizeGb(m_deviceSize, &devHundredths);
        Trace(2, 0, "VolumeHeader's size of Volume is greater then allowed in RWBlock!!");
        Trace(2, 0,
              "RAW HFS volume: Filesystem size %u.%02u Gb > volume size %u.%02u Gb. Mount in "
              "read-only",
              fsGb, fsHundredths, devGb, devHundredths);
        m_readOnly = true;
    }
    Trace(8, 4, "VolumeHeader is accepted as HFS+ %d.0 of size %u.%02u Gb", m_vh.version, fsGb,
          fsHundredths);
    return api::kOk;
}

Result CFileSystemHfs::ReadVolumeHeaderAndJournal(bool tryAlternate, uint64_t* status) {
    if (status != nullptr) {
        *status = 0;
    }
    m_deviceSize = m_pDevice->GetNumberOfBytes();
    m_pMM->Free(m_pBlock);
    m_pBlock = static_cast<uint8_t*>(m_pMM->Malloc(512, api::kMallocZero));
    if (m_pBlock == nullptr) {
        return api::kErrNoMemory;
    }
    if (m_deviceSize < 2048) {
        return api::kErrNotRecognised;
    }
    Result r = ReadVolumeHeader(1024);
    if (r == api::kErrNotRecognised && tryAlternate) {
        r = ReadVolumeHeader(m_deviceSize - 1024);
        if (r == api::kOk) {
            m_volumeFlags |= kHfsFlagAltHeader;
        }
    }
    if (r != api::kOk) {
        return r;
    }
    // The journal is not opened by this build: a journaled volume is only
    // read, whatever its journal holds.
    m_journaled = (m_vh.attributes & kHfsVolJournaled) != 0;
    if (m_journaled) {
        m_readOnly = true;
        Trace(8, 4, "Journal is deactivated");
    }
    return api::kOk;
}

Result CFileSystemHfs::LoadBitmap(bool) {
    if (m_pBitmap == nullptr) {
        auto* full = dynamic_cast<api::IMemoryManager*>(m_pMM);
        m_pBitmap = full != nullptr ? api::MemNew<api::CWndBitmap>(m_pMM, full, nullptr) : nullptr;
        if (m_pBitmap == nullptr) {
            return api::kErrNoMemory;
        }
        m_pBitmap->SetBigEndian(true);
        if (m_lightBitmap) {
            m_pBitmap->SetLazy(true);
        }
    }
    const uint32_t window = std::min<uint32_t>(m_vh.blockSize, 4096);
    int32_t r = m_pBitmap->Init(m_vh.totalBlocks, window, &kBitmapOps, this);
    if (r != 0) {
        return LogError(Result(r), __LINE__, kSource);
    }
    return api::kOk;
}

Result CFileSystemHfs::DoIo(uint64_t offset, uint64_t length, void* buffer, int command) {
    if ((offset & 511) != 0 || (length & 511) != 0 || length == 0) {
        return LogError(api::kErrInvalid, __LINE__, kSource);
    }
    const uint64_t first = offset >> m_blockShift;
    const uint64_t last = (offset + length - 1) >> m_blockShift;
    if (m_badRuns.Count() != 0 && first <= 0xFFFFFFFFu &&
        IsBlockBad(uint32_t(first), uint32_t(std::min<uint64_t>(last - first + 1, 0xFFFFFFFFu)),
                   nullptr)) {
        return LogError(api::kErrRead, __LINE__, kSource);
    }
    Result r;
    if (command == 1) {
        if (m_readOnly) {
            return api::kErrReadOnly;
        }
        r = m_pDevice->WriteBytes(offset, buffer, size_t(length), 0);
    } else if (command == 0) {
        r = m_pDevice->ReadBytes(offset, buffer, size_t(length), 0);
    } else {
        return LogError(api::kErrInvalid, __LINE__, kSource);
    }
    return r == api::kOk ? r : LogError(r, __LINE__, kSource);
}

Result CFileSystemHfs::DoIoAltHdr(void* header, int command) {
    const uint64_t offset = m_deviceSize - 1024;
    Result r;
    if (command == 1) {
        r = m_readOnly ? api::kErrReadOnly : m_pDevice->WriteBytes(offset, header, 512, 0);
    } else {
        r = m_pDevice->ReadBytes(offset, header, 512, 0);
    }
    if (r != api::kOk) {
        Trace(2, 0, "Can't %s alternative volume header at 0x%llx", command == 1 ? "write" : "read",
              (unsigned long long)offset);
    }
    return r;
}

// --- mount -------------------------------------------------------------------

Result CFileSystemHfs::ReInit(uint64_t flags, uint64_t* status) {
    if (status != nullptr) {
        *status = 0;
    }
    if (m_pBitmap == nullptr) {
        m_lightBitmap = (flags & kHfsMountLightBitmap) != 0;
    }
    // Writing comes with the journal; until then every mount only reads.
    m_readOnly = true;
    m_mountFlags = flags;
    if (m_mounted) {
        return api::kOk;
    }
    Result r = ReadVolumeHeaderAndJournal(false, status);
    if (r != api::kOk) {
        return r == api::kErrNotRecognised ? r : LogError(r, __LINE__, kSource);
    }
    if ((m_vh.attributes & kHfsVolSoftwareLock) != 0) {
        Trace(2, 0, "kHFSVolumeSoftwareLockMask is set => ReadOnly");
    }
    if ((m_vh.attributes & kHfsVolUnmounted) == 0 || (m_vh.attributes & kHfsVolInconsistent) != 0) {
        m_volumeFlags |= kHfsFlagNotClean;
        Trace(2, 0, "Filesystem was not cleanly unmounted");
    }
    m_attrReserve = std::min<uint32_t>(262144000u >> m_blockShift, m_vh.totalBlocks / 64);
    m_pMM->Free(m_pBlock);
    m_pBlock = static_cast<uint8_t*>(m_pMM->Malloc(m_vh.blockSize, api::kMallocZero));
    if (m_pBlock == nullptr) {
        return api::kErrNoMemory;
    }
    m_pExtents = new (m_pMM) CBTreeHfs(this, m_pMM, kHfsExtentsFileID);
    m_pCatalog = new (m_pMM) CBTreeHfs(this, m_pMM, kHfsCatalogFileID);
    if (m_pExtents == nullptr || m_pCatalog == nullptr) {
        return api::kErrNoMemory;
    }
    r = m_pExtents->Init();
    if (r == api::kOk) {
        r = m_pCatalog->Init();
    }
    if (r != api::kOk) {
        return LogError(r, __LINE__, kSource);
    }
    Trace(
        8, 4, "Detected %s catalog",
        m_pCatalog->Comparator() == CompareCatKeysCaseBin ? "case-sensitive" : "case-insensitive");
    if (m_vh.attributesFile.logicalSize != 0) {
        m_pAttributes = new (m_pMM) CBTreeHfs(this, m_pMM, kHfsAttributesFileID);
        if (m_pAttributes == nullptr) {
            return api::kErrNoMemory;
        }
        r = m_pAttributes->Init();
        if (r != api::kOk) {
            return LogError(r, __LINE__, kSource);
        }
    }
    static const char* const kJournalNames[2] = {".journal_info_block", ".journal"};
    for (int i = 0; i < 2; ++i) {
        HfsCatalogRec rec;
        r = ReadCatEntry(kHfsRootFolderID, nullptr, kNameUtf8, kJournalNames[i],
                         uint32_t(std::strlen(kJournalNames[i])), &rec, nullptr);
        if (r == api::kOk && rec.recordType == kHfsFileRecord) {
            (i == 0 ? m_journalInfoFileId : m_journalFileId) = rec.file.fileID;
        } else if (r != api::kOk && r != api::kErrNotFound) {
            return LogError(r, __LINE__, kSource);
        }
    }
    m_vh.lastMountedVersion = FourCC('v', 'o', 'z', 'd');
    Trace(8, 4, "Loading Bitmap...");
    r = LoadBitmap(true);
    if (r != api::kOk) {
        return LogError(r, __LINE__, kSource);
    }
    if (m_pExtents->Header().treeDepth != 0) {
        r = m_pExtents->LoadBadBlocks(&m_badRuns);
        if (r != api::kOk) {
            return LogError(r, __LINE__, kSource);
        }
    }
    return api::kOk;
}

Result CFileSystemHfs::Init(api::IDeviceRWBlock** devices, uint32_t count, uint64_t flags,
                            uint64_t* status) {
    if (devices == nullptr || count == 0 || devices[0] == nullptr) {
        return api::kErrInvalid;
    }
    SetDevices(devices, count, flags);
    Result r = ReInit(flags, status);
    if (r != api::kOk) {
        return r;
    }
    Trace(32, 8, "sizeof(CFileSystemHfs) = %u", uint32_t(sizeof(CFileSystemHfs)));
    r = OpenCatRoot();
    if (r != api::kOk) {
        return r;
    }
    m_mounted = true;
    r = InitCatRoot();
    if (r != api::kOk) {
        return LogError(r, __LINE__, kSource);
    }
    return api::kOk;
}

// --- the trees' host ---------------------------------------------------------

HfsFork* CFileSystemHfs::TreeFork(uint32_t treeId) {
    switch (treeId) {
        case kHfsExtentsFileID:
            return &m_vh.extentsFile;
        case kHfsCatalogFileID:
            return &m_vh.catalogFile;
        case kHfsAttributesFileID:
            return &m_vh.attributesFile;
        case kHfsAllocationFileID:
            return &m_vh.allocationFile;
        case kHfsStartupFileID:
            return &m_vh.startupFile;
        default:
            return nullptr;
    }
}

Result CFileSystemHfs::TreeReadWrite(CBTreeHfs* tree, uint64_t offset, void* buffer,
                                     uint32_t length, bool write) {
    if (write && m_readOnly) {
        return api::kErrReadOnly;
    }
    uint64_t done = 0;
    Result r = ReadWrite(tree->Runs(), TreeFork(tree->Id()), 0, tree->Id(), offset, buffer, length,
                         &done, write ? 1 : 0);
    if (r == api::kOk && done != length) {
        r = LogError(api::kErrInconsistent, __LINE__, kSource);
    }
    return r;
}

uint64_t CFileSystemHfs::TreeFreeBlocks() const {
    return m_lightBitmap || m_pBitmap == nullptr ? m_vh.freeBlocks : m_pBitmap->GetZeros();
}

Result CFileSystemHfs::TreeResize(CBTreeHfs*, uint64_t) {
    return api::kErrReadOnly;
}

Result CFileSystemHfs::TreeFill(CBTreeHfs*, uint64_t, uint64_t) {
    return api::kErrReadOnly;
}

// --- information -------------------------------------------------------------

Result CFileSystemHfs::Flush(bool) {
    // Nothing is changed on a read-only mount.
    return api::kOk;
}

Result CFileSystemHfs::GetVolumeInfo(uint64_t* freeClusters, uint64_t* totalClusters,
                                     uint32_t* bytesPerCluster, void* serial, uint32_t serialSize,
                                     uint32_t* serialLength, uint8_t labelKind, void* label,
                                     uint32_t labelSize, VolumeState* state,
                                     uint32_t* bytesPerSector) {
    const uint64_t free =
        m_lightBitmap || m_pBitmap == nullptr ? m_vh.freeBlocks : m_pBitmap->GetZeros();
    if (freeClusters != nullptr) {
        *freeClusters = free;
    }
    if (totalClusters != nullptr) {
        *totalClusters = m_vh.totalBlocks;
    }
    if (bytesPerCluster != nullptr) {
        *bytesPerCluster = m_vh.blockSize;
    }
    if (serial != nullptr) {
        if (serialSize < 8) {
            return api::kErrBufferTooSmall;
        }
        std::memcpy(serial, &m_vh.volumeId, 8);
        if (serialLength != nullptr) {
            *serialLength = 8;
        }
    }
    if (label != nullptr && labelSize != 0) {
        Result r = GetLabel(labelKind, label, labelSize);
        if (r != api::kOk) {
            return r;
        }
    }
    const bool clean = (m_vh.attributes & kHfsVolUnmounted) != 0;
    if (state != nullptr) {
        *state = clean ? kVolumeClean : kVolumeDirty;
    }
    if (bytesPerSector != nullptr) {
        *bytesPerSector = 512;
    }
    Trace(16, 6, "GetVolumeInfo: Free = %x, State = %s", uint32_t(free), clean ? "clean" : "dirty");
    return api::kOk;
}

Result CFileSystemHfs::SetVolumeInfo(const void*, uint32_t, uint8_t, const void*, VolumeState) {
    return api::kErrReadOnly;
}

const char* CFileSystemHfs::GetFsName() const {
    const bool binary = m_pCatalog != nullptr && m_pCatalog->Comparator() == CompareCatKeysCaseBin;
    // The journal is never active on these mounts.
    return binary ? "HFSX" : "HFS+";
}

void CFileSystemHfs::Dtor() {
    CloseAll();
    if (m_pFileLinkDir != nullptr) {
        m_pFileLinkDir->Destroy();
        m_pFileLinkDir = nullptr;
    }
    if (m_pDirLinkDir != nullptr) {
        m_pDirLinkDir->Destroy();
        m_pDirLinkDir = nullptr;
    }
    for (auto& [id, rec] : m_records) {
        Trace(32, 8, "Close lost record r=%x, ref=%d", id, rec->m_nOpen);
        rec->~CFileHfsRecord();
        m_pMM->Free(rec);
    }
    m_records.clear();
    m_pMM->Free(m_pBlock);
    m_pBlock = nullptr;
    m_pMM->Free(m_pLabel);
    m_pLabel = nullptr;
    if (m_pBitmap != nullptr) {
        m_pBitmap->Destroy();
        m_pBitmap = nullptr;
    }
    delete m_pAttributes;
    delete m_pCatalog;
    delete m_pExtents;
    m_pAttributes = m_pCatalog = m_pExtents = nullptr;
    if (m_mounted) {
        Trace(4, 2, "Hfs %p is closed", static_cast<void*>(this));
        m_mounted = false;
    }
}

}  // namespace VOZD
