// The volume's life: the boot sector, the engine's start (create or mount),
// its shutdown and the release of everything the volume holds.
#include <cstring>
#include <new>

#include "vozd/src/refs/refs3/refs3_alloc.h"
#include "vozd/src/refs/refs3/refs3_analyzer.h"
#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_cache.h"
#include "vozd/src/refs/refs3/refs3_checkpoint.h"
#include "vozd/src/refs/refs3/refs3_container.h"
#include "vozd/src/refs/refs3/refs3_crmap.h"
#include "vozd/src/refs/refs3/refs3_failover.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_global.h"
#include "vozd/src/refs/refs3/refs3_objtable.h"
#include "vozd/src/refs/refs3/refs3_rangemap.h"
#include "vozd/src/refs/refs3/refs3_refcount.h"
#include "vozd/src/refs/refs3/refs3_schema.h"
#include "vozd/src/refs/refs3/refs3_strategy.h"
#include "vozd/src/refs/refs3/refs3_superblock.h"
#include "vozd/src/refs/refs3/refs3_trash.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"
#include "vozd/src/refs/refs_boot.h"

namespace VOZD {

namespace {

// Turns a device into a running engine and takes that engine down again. InitFromBoot checks the
// boot sector and derives the geometry; Start then builds the engine, creating a volume when given
// a guid and mounting one when given null. StartEngine reads the superblock and the latest
// checkpoint before StartTables, which opens tables through references inside the checkpoint
// record. Shutdown writes the closing checkpoints and drops the tables, and Dtor calls it before
// freeing the parts. The m_owns members tell which parts were made here and must be destroyed
// here.
constexpr const char* kSource = "fsrefs";
// The template record: 13 references of 104 bytes after the self reference.
constexpr uint32_t kTemplateReferences = 13;
// The self reference fills 0xD0 to 0x137, since 0xD0 + 0x68 = 0x138. The 13 references follow from
// there and end at 0x138 + 13 * 0x68 = 0x680.
constexpr uint32_t kReferenceBytes = 0x68;
constexpr uint32_t kTemplateSelfOffset = 0xD0;
constexpr uint32_t kTemplateFirstReference = 0x138;
constexpr uint32_t kBootBytes = 512;
// Boot flags: the newer layout of child and extent tables.
constexpr uint32_t kBootNewerLayout = 0x4;
// Options: the mount's volume log is not started yet; dismount running.
constexpr uint32_t kOptionLogNotStarted = 0x40000000;
// Set at the very start of Shutdown, before anything is stopped.
constexpr uint32_t kOptionDismounting = 0x2000;
// While this is set, StartTables leaves the parent-child table alone.
constexpr uint32_t kOptionParentChildDoomed = 0x4000;
// Options: no volume analyzer on a writable mount.
constexpr uint32_t kOptionNoAnalyzer = 0x100000;

// Engine parts live in the volume's memory manager.
template <class T, class... Args>
T* MakePart(api::IBaseMemoryManager* mm, Args... args) {
    // Null means that memory ran out, which the callers turn into kErrNoMemory. The object sits in
    // memory from mm, so it must end through DestroyPart with the same manager and not through
    // delete.
    void* memory = mm->Malloc(sizeof(T), api::kMallocZero);
    return memory != nullptr ? ::new (memory) T(args...) : nullptr;
}

// Runs the destructor by hand and then frees the memory, the reverse of MakePart. The pointer is
// taken by reference and ends null, so a second call does nothing.
template <class T>
void DestroyPart(api::IBaseMemoryManager* mm, T*& part) {
    if (part != nullptr) {
        part->~T();
        mm->Free(part);
        part = nullptr;
    }
}

// Strategies end themselves through Destroy, so they must not go through DestroyPart, which would
// run the destructor and free the memory separately.
template <class T>
void DestroyStrategy(T*& strategy) {
    if (strategy != nullptr) {
        strategy->Destroy();
        strategy = nullptr;
    }
}

// A step whose engine part still answers with its least form (not built
// yet) is passed over; every other failure stops the start.
bool PartReady(Result status) {
    return status == api::kOk || status == api::kNtNotSupported;
}

// Writes byte by byte, so the result is little-endian on any host and p needs no alignment: 0x138
// is stored as 38 01 00 00.
void PutLe32(uint8_t* p, uint32_t v) {
    for (uint32_t i = 0; i < 4; ++i) {
        p[i] = uint8_t(v >> (8 * i));
    }
}

// The low half goes first, which keeps all eight bytes in little-endian order.
void PutLe64(uint8_t* p, uint64_t v) {
    PutLe32(p, uint32_t(v));
    PutLe32(p + 4, uint32_t(v >> 32));
}

// Accepts 1, 2, 4 and so on up to 2^25. Zero has to be refused by itself, because 0 & (0 - 1) is
// also 0.
bool PowerOfTwoUpTo25(uint32_t v) {
    return v != 0 && (v & (v - 1)) == 0 && v <= (1u << 25);
}

// Rounds down: 4096 gives 12, and so does 6000; 0 and 1 both give 0. Callers that need an exact
// shift check for a power of two first.
uint8_t Log2Of(uint64_t v) {
    uint8_t shift = 0;
    while (v > 1) {
        v >>= 1;
        ++shift;
    }
    return shift;
}

}  // namespace

// Tells a lost device from damaged data: CRC, data and checksum errors concern what was read and
// answer false, while any other failure counts as the whole device failing.
bool CFileSystemRefs::MsIsTotalDeviceFailure3(Result status) {
    return status != api::kOk && status != api::kNtCrcError && status != api::kNtDeviceDataError &&
           status != api::kNtChecksumError;
}

// Takes over the geometry of a boot sector that has already passed Check. The cluster size is
// stored first because InitInternals works from it. If that fails, the old size is put back and
// the version and size members below stay as they were.
Result CFileSystemRefs::ApplyBootSector(const RefsBoot* boot, uint64_t deviceBytes) {
    const uint64_t clusterBytes = uint64_t{boot->BytesPerSector} * boot->SectorsPerCluster;
    const uint32_t oldSize = m_clusterSize;
    // 512 bytes times 8 sectors gives 4096. A product that does not fit in 32 bits becomes 0
    // instead of a truncated size that might look valid.
    m_clusterSize = clusterBytes <= 0xFFFFFFFFu ? uint32_t(clusterBytes) : 0;
    if (!InitInternals()) {
        m_clusterSize = oldSize;
        return api::kNtDiskCorrupt;
    }
    m_majorVersion = boot->MajorVersion;
    m_minorVersion = boot->MinorVersion;
    std::memcpy(m_typeName, "Refs3.", 6);
    // Only the last digit of the minor version is shown: 4 gives "Refs3.4", and 14 would give the
    // same. The text with its closing zero takes exactly eight characters.
    m_typeName[6] = char('0' + m_minorVersion % 10);
    m_typeName[7] = 0;
    m_bytesPerSector = boot->BytesPerSector;
    // A sector size that is no power of two up to 2^25 falls back to shift 9, which is 512 bytes.
    m_sectorShift = PowerOfTwoUpTo25(m_bytesPerSector) ? Log2Of(m_bytesPerSector) : 9;
    m_serialNumber = boot->SerialNumber;
    m_volumeSize = boot->SectorsPerVolume << m_sectorShift;
    // A zero sector size is replaced by 512 so that the division below is defined. The device size
    // is then rounded up to whole sectors: 1000001 bytes with 512-byte sectors make 1954 sectors,
    // or 1000448 bytes.
    const uint64_t bps = m_bytesPerSector != 0 ? m_bytesPerSector : kBootBytes;
    m_deviceSize = ((deviceBytes + bps - 1) / bps) << m_sectorShift;
    // The number of clusters in 64 MiB (2^26 bytes): 4 KiB clusters have shift 12, which gives
    // 2^14 = 16384. The cluster count is cut down to a multiple of it, so 100000 clusters count as
    // 98304.
    const uint64_t unit = uint64_t{1} << (26 - m_clusterShift);
    m_clusterCount = (m_volumeSize >> m_clusterShift) & ~(unit - 1);
    m_bootFlags = boot->VolumeFlags;
    // Both conditions are needed: the boot flag with minor version 2, or a higher version without
    // the flag, still selects the older schema numbers.
    if ((m_bootFlags & kBootNewerLayout) != 0 && m_minorVersion > 2) {
        m_schemaSelfRootedChild = 0x180;
        m_schemaExtentTable = 0x1A0;
        m_schemaRootedChild = 0x190;
        m_newerLayout = true;
    } else {
        m_schemaSelfRootedChild = 0x110;
        m_schemaExtentTable = 0x120;
        m_schemaRootedChild = 0x170;
        m_newerLayout = false;
    }
    return api::kOk;
}

// The primary sector alone decides the result. alternateCheck only adds a trace of the last sector
// after a failure, and the primary's status is returned all the same. On success with bootOut set,
// the caller owns the buffer and frees it through m_pMM; every other path frees it here.
Result CFileSystemRefs::InitFromBoot(bool alternateCheck, uint8_t** bootOut) {
    if (bootOut != nullptr) {
        *bootOut = nullptr;
    }
    api::IDeviceRWBlock* device = m_pDevice;
    if (device == nullptr) {
        return REFS_ERROR(m_pLog, api::kErrInvalid, kSource);
    }
    const bool deviceReadOnly = device->IsReadOnly();
    // Only ever switches read-only on: a writable device does not lift a read-only mode chosen
    // earlier.
    if (deviceReadOnly) {
        m_readOnly = true;
    }
    const uint32_t sectorSize = device->GetSectorSize();
    const uint64_t deviceBytes = device->GetNumberOfBytes();
    // The sector size must be a power of two from 512 to 65536, which also makes the shift below
    // exact. The device must have room for two separate 512-byte boot sectors, one at each end.
    if (sectorSize < kBootBytes || sectorSize > 65536 || (sectorSize & (sectorSize - 1)) != 0 ||
        deviceBytes < 2 * uint64_t{kBootBytes}) {
        return api::kErrNotRecognised;
    }
    const uint64_t deviceSectors = deviceBytes >> Log2Of(sectorSize);
    // The check may read a whole device sector: each half holds one.
    const uint32_t half = sectorSize;
    // With 4096-byte sectors this is 8192 bytes: the primary sector goes to offset 0 and the copy
    // to 4096. Only 512 bytes are read into each half, and the rest stays zero.
    auto* buffer = static_cast<uint8_t*>(m_pMM->Malloc(size_t{2} * half, api::kMallocZero));
    if (buffer == nullptr) {
        return REFS_ERROR(m_pLog, api::kErrNoMemory, kSource);
    }
    std::memset(buffer, 0, size_t{2} * half);
    const auto* boot = reinterpret_cast<const RefsBoot*>(buffer);
    Result status = device->ReadBytes(0, buffer, kBootBytes, 0);
    bool accepted = false;
    if (status == api::kOk) {
        boot->Trace(deviceSectors, 0, sectorSize, "", deviceReadOnly ? "ro" : "rw", 3, m_pLog);
        accepted = boot->Check(deviceBytes, sectorSize, 3, "Primary Refs3", m_pLog);
        if (!accepted) {
            status = api::kErrNotRecognised;
        }
    }
    if (accepted) {
        status = ApplyBootSector(boot, deviceBytes);
        if (status != api::kOk) {
            // No superblock copy can be valid on such a volume.
            m_pMM->Free(buffer);
            return REFS_ERROR(m_pLog, status, kSource);
        }
        // The copy in the device's last 512 bytes: repaired only on a
        // writable start and only where it lies inside the volume.
        const uint64_t lastOffset = deviceBytes - kBootBytes;
        uint8_t* tail = buffer + half;
        // The copy never decides the mount: when it cannot be read it is passed over, and a failed
        // write is only logged, because the primary sector has already been accepted.
        if (device->ReadBytes(lastOffset, tail, kBootBytes, 0) == api::kOk && !WritesForbidden() &&
            lastOffset + kBootBytes <= m_volumeSize && std::memcmp(buffer, tail, kBootBytes) != 0) {
            const Result written = device->WriteBytes(lastOffset, buffer, kBootBytes, 0);
            if (written != api::kOk) {
                REFS_ERROR(m_pLog, written, kSource);
            }
        }
        // Replaced and not reused, because an earlier call may have sized the buffer for another
        // cluster size.
        m_pMM->Free(m_clusterBuffer);
        m_clusterBuffer = static_cast<uint8_t*>(m_pMM->Malloc(m_clusterSize, api::kMallocZero));
        if (m_clusterBuffer == nullptr) {
            m_pMM->Free(buffer);
            return REFS_ERROR(m_pLog, api::kErrNoMemory, kSource);
        }
        if (m_ownContext != nullptr) {
            status = m_ownContext->Init();
            if (status != api::kOk) {
                m_pMM->Free(buffer);
                return REFS_ERROR(m_pLog, status, kSource);
            }
        }
        if (bootOut != nullptr) {
            *bootOut = buffer;
        } else {
            m_pMM->Free(buffer);
        }
        return api::kOk;
    }
    if (alternateCheck) {
        // The last whole device sector, which can differ from the last 512 bytes used above: with
        // 4096-byte sectors it begins 4096 bytes before the end.
        const uint64_t last = deviceSectors - 1;
        std::memset(buffer, 0, size_t{2} * half);
        if (device->ReadBytes(last * sectorSize, buffer, kBootBytes, 0) == api::kOk) {
            boot->Trace(deviceSectors, last, sectorSize, "", deviceReadOnly ? "ro" : "rw", 3,
                        m_pLog);
            boot->Check(deviceBytes, sectorSize, 3, "Alternative Refs3", m_pLog);
        }
    }
    m_pMM->Free(buffer);
    return status;
}

// Also takes back the m_checkpointStop that Shutdown sets, so that a later start does not inherit
// it.
void CFileSystemRefs::InitializeCheckpointing() {
    m_checkpointCounterA = 5;
    m_checkpointCounterB = 0;
    m_checkpointStop = false;
}

// Needs the geometry from InitFromBoot, which is why a zero page size or cluster count is refused.
// A started volume answers kOk with a zero report and no further work. The unnamed argument is
// ignored.
Result CFileSystemRefs::Start(CmsTrCtx* ctx, const uint8_t* guid, uint64_t reservation, uint32_t,
                              uint64_t* report) {
    if (report != nullptr) {
        *report = 0;
    }
    if (m_started) {
        return api::kOk;
    }
    if (ctx == nullptr || m_metadataPageSize == 0 || m_clusterCount == 0) {
        return REFS_ERROR(m_pLog, api::kNtInvalidParameter, kSource);
    }
    const bool create = guid != nullptr;
    if (create && WritesForbidden()) {
        return REFS_ERROR(m_pLog, api::kErrReadOnly, kSource);
    }
    // Volumes made here past 1 TiB have been seen to free a page of their
    // first container twice: none is made until that is understood.
    if (create && (m_clusterCount << m_clusterShift) > kRefs3LargestCreatedVolume) {
        return REFS_ERROR(m_pLog, api::kErrTooLarge, kSource);
    }
    // The mark spans exactly StartEngine and is taken back on failure too, before any return.
    m_mounting = true;
    Result status = StartEngine(ctx, guid, reservation);
    m_mounting = false;
    // Filled in before the status is tested, so that a failed start still hands out its log
    // report.
    if (report != nullptr) {
        *report |= GetLogReport();
    }
    if (status != api::kOk) {
        return status;
    }
    // m_started is set part of the way through StartEngine, while m_running says that the whole
    // start succeeded.
    m_running = true;
    ClearVolumeOptions(kOptionLogNotStarted);
    return api::kOk;
}

// The order of steps matters. A mount reads the superblock, then sets up the block caches, then
// reads the latest checkpoint, and only then starts the storage tier and the tables. A new volume
// has nothing to read, so it makes its superblock after the storage tier and before the tables.
Result CFileSystemRefs::StartEngine(CmsTrCtx* ctx, const uint8_t* guid, uint64_t reservation) {
    const bool create = guid != nullptr;
    // The trim queue: what the checkpoints free waits there for its discard.
    Result status = InitializeTrimQueue(uint8_t(m_containerShiftOfVolume));
    if (status != api::kOk) {
        return REFS_ERROR(m_pLog, status, kSource);
    }
    // The record buffer starts as the template a created volume writes
    // first; a mount replaces it with the record read from disk.
    status = PrepareCheckpointRecord();
    if (status != api::kOk) {
        return REFS_ERROR(m_pLog, status, kSource);
    }
    // Parts that are already there are used again. Shutdown drops the read cache but keeps the
    // tier map, the strategies and the block caches, so a start after it makes only what is
    // missing.
    if (m_tierMap == nullptr) {
        m_tierMap = new (m_pMM) CmsRangeMap(m_pMM, CmsRangeMap::kEqualValue);
        if (m_tierMap == nullptr) {
            return REFS_ERROR(m_pLog, api::kErrNoMemory, kSource);
        }
    }
    if (m_readCache == nullptr) {
        m_readCache = new (m_pMM) CmsReadCache(m_pMM);
        if (m_readCache == nullptr) {
            return REFS_ERROR(m_pLog, api::kErrNoMemory, kSource);
        }
        const Result status = m_readCache->Init(this);
        if (status != api::kOk) {
            return REFS_ERROR(m_pLog, status, kSource);
        }
    }
    SetCheckpointLocation(0, kRefs3SuperBlockCluster, 1);
    SetCheckpointLocation(1, kRefs3SuperBlockCluster, 1);
    // Set before the steps that can still fail, because from here on there is something for
    // Shutdown to take down, and Dtor looks at this flag to decide whether to call it.
    m_started = true;
    // ApplyBootSector rounds in the same way, so a count that came from the boot sector does not
    // change here.
    const uint64_t unit = uint64_t{1} << (26 - m_clusterShift);
    m_clusterCount &= ~(unit - 1);
    status = MakeSearchStrategies();
    if (status != api::kOk) {
        return REFS_ERROR(m_pLog, status, kSource);
    }
    if (!create) {
        status = ReadSuperBlock(ctx);
        if (status != api::kOk) {
            return REFS_ERROR(m_pLog, status, kSource);
        }
    }
    for (uint32_t i = 0; i < 2; ++i) {
        if (m_blockCaches[i] == nullptr) {
            void* memory = m_pMM->Malloc(sizeof(CmsBlockCache), api::kMallocZero);
            if (memory == nullptr) {
                return REFS_ERROR(m_pLog, api::kErrNoMemory, kSource);
            }
            // The two caches are told apart by the last argument, true for the first and false for
            // the second. Init below runs for kept caches as well, because Shutdown tears them
            // down without destroying them.
            m_blockCaches[i] = ::new (memory) CmsBlockCache(m_pMM, i == 0);
            m_ownsBlockCaches = true;
        }
        status = m_blockCaches[i]->Init(this);
        if (status != api::kOk) {
            return REFS_ERROR(m_pLog, status, kSource);
        }
    }
    if (!create) {
        status = ReadLatestCheckpoint(ctx);
        if (status != api::kOk) {
            return REFS_ERROR(m_pLog, status, kSource);
        }
    }
    status = InitializeStorageTier(ctx);
    if (status != api::kOk) {
        return REFS_ERROR(m_pLog, status, kSource);
    }
    if (create) {
        status = CreateSuperBlock(ctx, guid);
        if (status != api::kOk) {
            return REFS_ERROR(m_pLog, status, kSource);
        }
    }
    status = StartTables(ctx, !create, reservation);
    if (status != api::kOk) {
        return REFS_ERROR(m_pLog, status, kSource);
    }
    return api::kOk;
}

// Tries all three allocations before testing any. After a failure some strategies may therefore
// exist; they stay in their members and FreeSearchStrategies ends them from Dtor.
Result CFileSystemRefs::MakeSearchStrategies() {
    if (m_metadataStrategy == nullptr) {
        m_metadataStrategy = new (m_pMM) CmsMetadataSearchStrategy(m_pMM, this);
    }
    if (m_composedStrategy == nullptr) {
        m_composedStrategy = new (m_pMM) CmsComposedSearchStrategy(m_pMM);
    }
    if (m_unboundedStrategy == nullptr) {
        m_unboundedStrategy = new (m_pMM) CmsUnboundedSearchStrategy(m_pMM);
    }
    if (m_metadataStrategy == nullptr || m_composedStrategy == nullptr ||
        m_unboundedStrategy == nullptr) {
        return REFS_ERROR(m_pLog, api::kErrNoMemory, kSource);
    }
    for (CmsSearchStrategy* strategy : {static_cast<CmsSearchStrategy*>(m_metadataStrategy),
                                        static_cast<CmsSearchStrategy*>(m_composedStrategy),
                                        static_cast<CmsSearchStrategy*>(m_unboundedStrategy)}) {
        const Result status = strategy->InitializeLock();
        if (status != api::kOk) {
            return REFS_ERROR(m_pLog, status, kSource);
        }
    }
    return api::kOk;
}

// Also ends m_tieringStrategy, which MakeSearchStrategies does not make. Strategies that were
// never made are null and are passed over.
void CFileSystemRefs::FreeSearchStrategies() {
    DestroyStrategy(m_metadataStrategy);
    DestroyStrategy(m_composedStrategy);
    DestroyStrategy(m_unboundedStrategy);
    DestroyStrategy(m_tieringStrategy);
}

// Returns a pointer into the checkpoint record itself and not a copy, so what is written through
// it changes the record, and it must not be used after the record's buffer is freed. Null means no
// record, a slot out of range, a record too short for the list, or an unset or overlong reference.
LcnWithChecksum* CFileSystemRefs::CheckpointReference(uint32_t slot) {
    uint8_t* record = GetCheckpointRecord();
    const uint32_t length = GetCheckpointRecordLength();
    if (record == nullptr || slot >= kRefs3GlobalTableSlots ||
        length < kRefs3CheckpointReferenceListOffset + 4 * kRefs3GlobalTableSlots) {
        return nullptr;
    }
    // The offsets were checked when the record was read (or are the
    // template's).
    uint32_t offset = 0;
    // The list holds one 4-byte offset for each slot. In the template, entry 2 is at list offset +
    // 8 and holds 0x138 + 2 * 0x68 = 0x208.
    std::memcpy(&offset, record + kRefs3CheckpointReferenceListOffset + 4 * slot, 4);
    // The sum is made in 64 bits, so an offset near 2^32 cannot wrap around and pass the length
    // test.
    if (offset == 0 || uint64_t{offset} + kRefs3CheckpointReferenceLength > length) {
        return nullptr;
    }
    return reinterpret_cast<LcnWithChecksum*>(record + offset);
}

// Opens the global tables through the checkpoint record's references, or makes them when open is
// false. The schema table comes in two phases: the first runs before everything else and needs no
// reference, the second follows once the allocator and the object table are up. Each part built
// here sets its m_owns member, which lets Dtor destroy it.
Result CFileSystemRefs::StartTables(CmsTrCtx* ctx, bool open, uint64_t reservation) {
    const TIER_MEDIA_TYPE media = m_metadataTier;
    Result status = api::kOk;
    if (m_schemaTable == nullptr) {
        m_schemaTable = MakePart<CmsSchemaTable>(m_pMM, m_pMM, this);
        if (m_schemaTable == nullptr) {
            return REFS_ERROR(m_pLog, api::kErrNoMemory, kSource);
        }
        m_ownsSchemaTable = true;
    }
    m_schemaTable->SetMinorVersion(m_minorVersion);
    status = m_schemaTable->InitializePhase1(ctx);
    if (status != api::kOk) {
        return REFS_ERROR(m_pLog, status, kSource);
    }
    status = InitializeVolumeAllocator(ctx, open);
    if (!PartReady(status)) {
        ctx->Abort();
        return REFS_ERROR(m_pLog, status, kSource);
    }
    status = ctx->Commit();
    if (status != api::kOk) {
        return REFS_ERROR(m_pLog, status, kSource);
    }
    if (!open) {
        // A new volume's global reserves, in whole pages; the sizes go into
        // the global allocator's summary.
        const uint64_t page = m_clustersPerMetadataPage;
        // Integer division rounds down to whole pages: with 4 clusters in a page, a reservation of
        // 10 clusters becomes 8.
        status = SetupGlobalReservations(ctx, reservation / page * page,
                                         m_reservations.FirstTarget / page * page, false);
        if (status != api::kOk) {
            return REFS_ERROR(m_pLog, status, kSource);
        }
    } else if (!WritesForbidden()) {
        // Holds from here through the rest of a writable mount; Start clears it once StartEngine
        // has succeeded.
        SetVolumeOptions(kOptionLogNotStarted);
    }
    if (m_objectTable == nullptr) {
        m_objectTable = MakePart<CmsObjectTable>(m_pMM, m_pMM, this);
        if (m_objectTable == nullptr) {
            return REFS_ERROR(m_pLog, api::kErrNoMemory, kSource);
        }
        m_ownsObjectTable = true;
        m_objectTable->SetLastObjectId(SmsBigIdentifier{0x500, 0});
    }
    status = m_objectTable->InitializeTable(ctx, open, CheckpointReference(kRefs3SlotObjectTable),
                                            CheckpointReference(kRefs3SlotObjectTable2), media);
    if (status != api::kOk) {
        return REFS_ERROR(m_pLog, status, kSource);
    }
    if ((m_volumeOptions & kOptionParentChildDoomed) == 0) {
        status = m_objectTable->InitializeParentChildTable(
            ctx, open, CheckpointReference(kRefs3SlotParentChild), media);
        if (!PartReady(status)) {
            // When the parent-child table fails for good, it is given up explicitly before the
            // start stops.
            m_objectTable->DoomParentChild(ctx);
            return REFS_ERROR(m_pLog, status, kSource);
        }
    }
    status = m_schemaTable->InitializePhase2(ctx, open, CheckpointReference(kRefs3SlotSchemaTable),
                                             CheckpointReference(kRefs3SlotSchemaTable2), media);
    if (status == api::kOk) {
        status =
            m_schemaTable->InitializePhase2(ctx, CheckpointReference(kRefs3SlotSchemaTable),
                                            CheckpointReference(kRefs3SlotSchemaTable2), media);
    }
    if (status != api::kOk) {
        return REFS_ERROR(m_pLog, status, kSource);
    }
    if (m_blockRefcount == nullptr) {
        m_blockRefcount = MakePart<CmsBlockRefcount>(m_pMM, m_pMM, this);
        if (m_blockRefcount == nullptr) {
            return REFS_ERROR(m_pLog, api::kErrNoMemory, kSource);
        }
        m_ownsBlockRefcount = true;
    }
    LcnWithChecksum* refcountRoot = CheckpointReference(kRefs3SlotBlockRefcount);
    if (!open && refcountRoot != nullptr && refcountRoot->Tuple.IsEmpty()) {
        // A new volume's table gets its root page before it is made.
        status = Refs3AllocateRootPage(ctx, this, refcountRoot, media);
        if (status != api::kOk) {
            return REFS_ERROR(m_pLog, status, kSource);
        }
    }
    status = m_blockRefcount->Init(ctx, refcountRoot, open, nullptr);
    if (!PartReady(status)) {
        return REFS_ERROR(m_pLog, status, kSource);
    }
    InitializeCheckpointing();
    status = ctx->Commit();
    if (status != api::kOk) {
        return REFS_ERROR(m_pLog, status, kSource);
    }
    // The analyzer exists only for the writable mount of an existing volume; a new volume, a
    // read-only mount or the option leaves m_analyzer null, and its users test for that.
    if (open && !WritesForbidden() && (m_volumeOptions & kOptionNoAnalyzer) == 0 &&
        m_analyzer == nullptr) {
        m_analyzer = new (m_pMM) CmsVolumeAnalyzer(m_pMM, this);
        if (m_analyzer == nullptr) {
            return REFS_ERROR(m_pLog, api::kErrNoMemory, kSource);
        }
        status = m_analyzer->Init(this);
        if (status != api::kOk) {
            return REFS_ERROR(m_pLog, status, kSource);
        }
        // Regions the global allocator changes refile their slots' bands.
        if (m_globalAllocator != nullptr) {
            // Dtor undoes this link before it destroys the analyzer.
            m_globalAllocator->SetVolumeAnalyzer(m_analyzer);
        }
    }
    status = InitializeUpcaseTable(ctx, open);
    if (!PartReady(status)) {
        return REFS_ERROR(m_pLog, status, kSource);
    }
    status = m_blockRefcount->InitCache(ctx);
    if (!PartReady(status)) {
        return REFS_ERROR(m_pLog, status, kSource);
    }
    status = ctx->Commit();
    // The read cache starts only after the tables above are committed, and gets a commit of its
    // own before the volume log begins.
    if (status == api::kOk && m_readCache != nullptr) {
        status = m_readCache->Start(ctx);
    }
    if (status == api::kOk) {
        status = ctx->Commit();
    }
    if (status != api::kOk) {
        return REFS_ERROR(m_pLog, status, kSource);
    }
    // volume log (log): the logfile information and the log's start; a
    // mounted log that may hold records is replayed inside.
    status = InitializeVolumeRedoLog(ctx, open, nullptr);
    if (status == api::kOk) {
        status = ctx->Commit();
    }
    if (status != api::kOk) {
        return REFS_ERROR(m_pLog, status, kSource);
    }
    if (m_trash == nullptr) {
        m_trash = MakePart<CmsTrashTable>(m_pMM, m_pMM, this);
        if (m_trash == nullptr) {
            return REFS_ERROR(m_pLog, api::kErrNoMemory, kSource);
        }
        m_ownsTrash = true;
    }
    status = m_trash->Init(ctx, open);
    if (!PartReady(status)) {
        return REFS_ERROR(m_pLog, status, kSource);
    }
    status = ctx->Commit();
    if (status != api::kOk) {
        return REFS_ERROR(m_pLog, status, kSource);
    }
    // volume containers (containers): a new volume sets free containers
    // aside for the allocators, SSD first; a mount takes the count kept
    // in the container table's root data.
    if (m_container != nullptr && m_container->IsTranslating()) {
        if (!open) {
            status = m_container->InitializeCachedRuns(ctx);
            // The status tests inside the loop make a failure on the first tier skip the second,
            // so one check after the loop is enough. Each tier is committed by itself.
            for (const TIER_MEDIA_TYPE tier : {TierMediaSsd, TierMediaHdd}) {
                if (status == api::kOk) {
                    status = m_container->ReserveContainers(ctx, tier);
                }
                if (status == api::kOk) {
                    status = ctx->Commit();
                }
            }
            if (status != api::kOk) {
                return REFS_ERROR(m_pLog, status, kSource);
            }
        } else {
            m_reservations.Container = m_container->RootData().ReservedClusters;
        }
    }
    // global reservations (reserve)
    if (open) {
        // A mount sets its reservations only now, after the container count has been read into
        // m_reservations; a new volume did so right after its allocator was set up.
        status = SetupGlobalReservations(ctx, 0, 0, true);
        if (status != api::kOk) {
            return REFS_ERROR(m_pLog, status, kSource);
        }
    }
    return RegisterGlobalTables();
}

// Enters the built tables into the volume's global slots. A table that is absent, such as one
// whose part answered kNtNotSupported, leaves its slot alone, and a slot that already holds the
// same table is passed over. Shutdown empties the slots again.
Result CFileSystemRefs::RegisterGlobalTables() {
    struct Slot {
        uint32_t slot;
        CmsBPlusTable* table;
    };
    CmsFailoverBPlusTable* objects = m_objectTable != nullptr ? m_objectTable->Table() : nullptr;
    CmsFailoverBPlusTable* schemas = m_schemaTable != nullptr ? m_schemaTable->Table() : nullptr;
    // The small and container allocators may be the same object as the medium one. They then give
    // null here, so that one table does not end up in several slots.
    const Slot slots[] = {
        {kRefs3SlotObjectTable, objects != nullptr ? objects->FirstCopy() : nullptr},
        {kRefs3SlotObjectTable2, objects != nullptr ? objects->SecondCopy() : nullptr},
        {kRefs3SlotParentChild,
         m_objectTable != nullptr ? m_objectTable->ParentChildTable() : nullptr},
        {kRefs3SlotBlockRefcount, m_blockRefcount != nullptr ? m_blockRefcount->Table() : nullptr},
        {kRefs3SlotSchemaTable, schemas != nullptr ? schemas->FirstCopy() : nullptr},
        {kRefs3SlotSchemaTable2, schemas != nullptr ? schemas->SecondCopy() : nullptr},
        {kRefs3SlotMediumAllocator,
         m_mediumAllocator != nullptr ? m_mediumAllocator->GetTable() : nullptr},
        {kRefs3SlotSmallAllocator,
         m_smallAllocator != nullptr && m_smallAllocator != m_mediumAllocator
             ? m_smallAllocator->GetTable()
             : nullptr},
        {kRefs3SlotContainerAllocator,
         m_containerAllocator != nullptr && m_containerAllocator != m_mediumAllocator
             ? m_containerAllocator->GetTable()
             : nullptr},
    };
    for (const Slot& s : slots) {
        if (s.table == nullptr || GetGlobalTable(s.slot) == s.table) {
            continue;
        }
        const Result status = SetGlobalTable(s.slot, s.table);
        if (status != api::kOk) {
            return REFS_ERROR(m_pLog, status, kSource);
        }
    }
    return api::kOk;
}

// Fills a buffer of one metadata page with the starting record. The buffer is kept between starts,
// so it is zeroed each time and nothing of an earlier record remains.
Result CFileSystemRefs::PrepareCheckpointRecord() {
    if (m_metadataPageSize == 0) {
        return REFS_ERROR(m_pLog, api::kNtInvalidParameter, kSource);
    }
    if (m_checkpointRecord == nullptr) {
        m_checkpointRecord =
            static_cast<uint8_t*>(m_pMM->Malloc(m_metadataPageSize, api::kMallocZero));
        if (m_checkpointRecord == nullptr) {
            return REFS_ERROR(m_pLog, api::kErrNoMemory, kSource);
        }
    }
    uint8_t* record = m_checkpointRecord;
    std::memset(record, 0, m_metadataPageSize);
    PutLe32(record + kRefs3CheckpointReferenceCountOffset, kTemplateReferences);
    PutLe32(record + kRefs3CheckpointSelfOffsetField, kTemplateSelfOffset);
    PutLe32(record + kRefs3CheckpointSelfLengthField, kReferenceBytes);
    const SmsChecksumFamily* family = MetadataChecksumFamilyOf(2);
    const uint32_t perPage = m_clustersPerMetadataPage;
    for (uint32_t i = 0; i < kTemplateReferences; ++i) {
        // Reference 12, the last one, lies at 0x138 + 12 * 0x68 = 0x618. The list entry written
        // next is where CheckpointReference finds this offset.
        const uint32_t offset = kTemplateFirstReference + kReferenceBytes * i;
        PutLe32(record + kRefs3CheckpointReferenceListOffset + 4 * i, offset);
        // Three references get fixed places, one metadata page each from cluster 36 on, in the
        // order 12, 7, 8. With 4 clusters in a page they begin at 36, 40 and 44. The others keep
        // zero cluster numbers.
        uint64_t first = 0;
        if (i == 12) {
            first = 36;
        } else if (i == 7) {
            first = 36 + perPage;
        } else if (i == 8) {
            first = 36 + 2 * uint64_t{perPage};
        }
        if (first != 0) {
            // A reference begins with room for four 8-byte cluster numbers, 32 bytes in all, and
            // the checksum blob follows at offset 32. With 4 clusters in a page, reference 7 holds
            // 40, 41, 42 and 43; with one cluster in a page only the first number is filled.
            const uint32_t entries = perPage > 1 ? 4 : 1;
            for (uint32_t e = 0; e < entries; ++e) {
                PutLe64(record + offset + 8 * e, first + e);
            }
        }
        auto* blob = reinterpret_cast<SmsChecksumBlob*>(record + offset + 32);
        // Without a checksum family the blob stays zero from the memset above.
        if (family != nullptr) {
            family->InitChecksumBlob(this, m_metadataPageSize, blob);
        }
    }
    return api::kOk;
}

// Takes the engine down in a fixed order: the background work stops, the closing checkpoints are
// written, and only then do the tables, the allocator and the caches go. A failed checkpoint does
// not end the work, since everything must still be released. The first checkpoint error is
// returned, and the trash's error only when there was none.
Result CFileSystemRefs::Shutdown(CmsTrCtx* ctx, uint32_t mode, const void* data, uint32_t length) {
    SetVolumeOptions(kOptionDismounting);
    if (m_analyzer != nullptr) {
        m_analyzer->CancelVolumeAnalysis(true);
    }
    m_checkpointStop = true;
    // The trash writes its table before the final checkpoints name it.
    Result trashed = api::kOk;
    if (m_trash != nullptr) {
        trashed = m_trash->Shutdown(m_started && !WritesForbidden() ? ctx : nullptr);
    }
    // Trim stops for good: what it still holds goes back undiscarded, and
    // the final checkpoints free straight to the allocator.
    CancelTrim(ctx, false, 1, true);
    Result first = api::kOk;
    if (ctx != nullptr && m_started && !WritesForbidden()) {
        // With mode 3, which Dtor passes for a writable volume, the mask leaves 3 and bit 0x2 adds
        // 0xC, so base is 0xF. The first checkpoint adds kRefs3CkptFromFlush and the second
        // kRefs3CkptFinal; a mode of 0x80 or more adds 0xA0 to the second instead.
        uint32_t base = mode & ~uint32_t{0xB0};
        if ((mode & 0x2) != 0) {
            base |= 0xC;
        }
        Result status = Checkpoint(ctx, base | kRefs3CkptFromFlush, data, length, nullptr);
        if (status != api::kOk) {
            first = status;
        }
        const uint32_t final = mode >= 0x80 ? base | 0xA0 : base | kRefs3CkptFinal;
        status = Checkpoint(ctx, final, data, length, nullptr);
        if (status != api::kOk) {
            // The volume takes no more metadata; one more closing
            // checkpoint, and the failure is answered.
            SetVolumeOptions(kRefs3OptionFailed);
            if (first == api::kOk) {
                first = status;
            }
            // The result is not looked at, because first already holds the error to report.
            Checkpoint(ctx, 14, nullptr, 0, nullptr);
        }
    }
    // What the queue still names is not written now: the list lets go of
    // its sets while the tables' volume parts are still there.
    Refs3ReleaseQueuedBoundSets(this);
    if (m_readCache != nullptr) {
        m_readCache->Shutdown();
        m_readCache->Release();
        m_readCache = nullptr;
    }
    ReleaseVolumeTables();
    // The tables go before the objects that own them.
    for (uint32_t slot = 0; slot < kRefs3GlobalTableSlots; ++slot) {
        SetGlobalTable(slot, nullptr);
    }
    if (m_objectTable != nullptr) {
        m_objectTable->Shutdown();
    }
    if (m_schemaTable != nullptr) {
        m_schemaTable->ReleaseTable();
    }
    ReleaseVolumeAllocator();
    // The caches are emptied and torn down but their objects stay, so StartEngine can initialize
    // them again or Dtor can destroy them.
    for (CmsBlockCache*& cache : m_blockCaches) {
        if (cache != nullptr) {
            cache->PurgeAll();
            cache->Teardown();
        }
    }
    // With both marks cleared, Dtor does not shut the engine down a second time, and Start no
    // longer returns early.
    m_started = false;
    m_running = false;
    if (first == api::kOk) {
        first = trashed;
    }
    if (first != api::kOk) {
        return REFS_ERROR(m_pLog, first, kSource);
    }
    return api::kOk;
}

// Runs its work once, however often it is called. Some releases below repeat what Shutdown does,
// because Shutdown is left out when the engine never started and the parts may exist all the same.
void CFileSystemRefs::Dtor() {
    if (m_dtorDone) {
        return;
    }
    m_dtorDone = true;
    // The directories and files the mount opened go first: they flush
    // through the engine that Shutdown then stops.
    ReleaseMountObjects();
    if (m_started) {
        // Shutdown writes no checkpoints when writes are forbidden, so mode 2 only takes the
        // engine down; mode 3 also writes the closing checkpoints.
        const Result status = Shutdown(m_trctx, WritesForbidden() ? 2 : 3, nullptr, 0);
        if (status != api::kOk) {
            REFS_ERROR(m_pLog, status, kSource);
        }
    }
    ReleaseTrimQueue();
    if (m_tierMap != nullptr) {
        m_tierMap->DeleteAll();
        delete m_tierMap;
        m_tierMap = nullptr;
    }
    // The caches were built in the manager's memory with placement new, so the destructor and the
    // Free are separate steps. Caches that were not made here are left alone.
    if (m_ownsBlockCaches) {
        for (CmsBlockCache*& cache : m_blockCaches) {
            if (cache != nullptr) {
                cache->~CmsBlockCache();
                m_pMM->Free(cache);
                cache = nullptr;
            }
        }
    }
    ReleaseVolumeTables();
    ReleaseSecurity();
    ReleaseVolumeAllocator();
    if (m_analyzer != nullptr) {
        // The allocator's pointer is cleared first, so that it is not left naming a destroyed
        // analyzer.
        if (m_globalAllocator != nullptr) {
            m_globalAllocator->SetVolumeAnalyzer(nullptr);
        }
        m_analyzer->Destroy();
        m_analyzer = nullptr;
    }
    FreeSearchStrategies();
    ReleaseCheckpointState();
    // CheckpointReference gave out pointers into this buffer, so it goes only after the tables and
    // the allocator have been released.
    m_pMM->Free(m_checkpointRecord);
    m_checkpointRecord = nullptr;
    m_pMM->Free(m_restartData);
    m_restartData = nullptr;
    m_restartDataLength = 0;
    m_pMM->Free(m_extraReferences);
    m_extraReferences = nullptr;
    m_extraReferenceBytes = 0;
    m_extraReferenceCount = 0;
    // The parts go in the reverse order of their making in StartTables: trash, reference counts,
    // object table, schema table. A part whose m_owns member is false was not made here and is not
    // destroyed here.
    if (m_ownsTrash) {
        DestroyPart(m_pMM, m_trash);
    }
    if (m_ownsBlockRefcount) {
        DestroyPart(m_pMM, m_blockRefcount);
    }
    if (m_ownsObjectTable) {
        DestroyPart(m_pMM, m_objectTable);
    }
    if (m_ownsSchemaTable) {
        DestroyPart(m_pMM, m_schemaTable);
    }
    // The remaining buffers are plain memory without destructors. Each pointer is set to null
    // after its Free, so that no member keeps a stale address.
    m_pMM->Free(m_clusterBuffer);
    m_clusterBuffer = nullptr;
    m_pMM->Free(m_upcaseData);
    m_upcaseData = nullptr;
    m_pMM->Free(m_label);
    m_label = nullptr;
}

}  // namespace VOZD
