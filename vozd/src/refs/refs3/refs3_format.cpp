// The ReFS 3.x formatter and its parameters.
#include "vozd/src/refs/refs3/refs3_format.h"

#include <cstring>
#include <new>

#include "vozd/src/fs_helpers.h"
#include "vozd/src/refs/refs1_format.h"
#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_container.h"
#include "vozd/src/refs/refs3/refs3_failover.h"
#include "vozd/src/refs/refs3/refs3_schema.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"
#include "vozd/src/refs/refs_boot.h"
#include "vozd/src/refs/refs_format.h"

namespace VOZD {

namespace {

// Creates a new ReFS 3.x volume on a device. FormatReFs3 converts the label and drives a temporary
// CReFsFormat3: Create checks the request, clears both device ends and starts the engine, then
// DoFormat writes the volume information, flushes, shuts the engine down and writes the boot
// sectors last. The choices parsed in Create stay in m_choices for the later steps. The same
// builder makes the boot sector twice, first in memory for the geometry and at the end for the
// device. A successful format is then mounted once.
constexpr const char kSource[] = "mkrefs";
constexpr uint8_t kSerialFromOptions = 8;
// The option bytes only this formatter reads.
constexpr size_t kOptionIntegrity = 24;
// These are offsets into the raw bytes of OptFormat, so a change to that structure's layout
// changes what is read here.
constexpr size_t kOptionAlternateName = 25;
constexpr size_t kOptionMinor = 26;
constexpr uint32_t kZeroFill = 0x80000000u;
// Volume information rows and their table.
constexpr uint64_t kInfoFirstId = 0x500;
constexpr uint64_t kInfoSecondId = 0x501;
constexpr uint32_t kInfoSchema = 0x150;
// The label, information and verify rows share one table and are told apart by these 8-byte keys.
constexpr uint64_t kLabelRow = 0x510;
constexpr uint64_t kInfoRow = 0x520;
constexpr uint64_t kVerifyRow = 0x540;
constexpr uint32_t kInfoBytes = 448;
constexpr uint32_t kInsertSplit = 90;
// The start's fourth argument on a new volume.
constexpr uint32_t kStartArgument = 80;

void Put(api::IMessage* sink, const char* text) {
    if (sink != nullptr) {
        sink->PutMessage(api::kMsgInfo, "%s", text);
    }
}

bool SectorSizeUsable(uint32_t size) {
    return size == 512 || size == 1024 || size == 2048 || size == 4096;
}

// A row as the volume tables take it: meta tables through their own entry.
Result InsertRow(CmsTrCtx* ctx, CmsTable* table, const CmsRow& row) {
    return table->IsMetaTable()
               ? table->InsertMetaRow(ctx, &row, kInsertSplit, 0, nullptr, nullptr)
               : table->AddToIndex(ctx, &row, kInsertSplit, 0, nullptr, nullptr, nullptr, 0);
}

}  // namespace

Result ReadRefs3FormatChoices(const OptFormat* options, Refs3FormatChoices* choices) {
    *choices = Refs3FormatChoices();
    if (options == nullptr) {
        return api::kOk;
    }
    // A serial is either absent (length 0) or exactly 8 bytes; a length of 4, say, is refused, and
    // the choices keep their defaults.
    if (options->serialLength != 0 && options->serialLength != kSerialFromOptions) {
        return api::kErrInvalid;
    }
    choices->serialGiven = options->serialLength == kSerialFromOptions;
    choices->serial = options->serial;
    const auto* bytes = reinterpret_cast<const uint8_t*>(options);
    choices->integrity = bytes[kOptionIntegrity] != 0;
    choices->alternateName = bytes[kOptionAlternateName] != 0;
    // A zero byte means the caller made no choice and gives minor version 1; any other value is
    // taken as it is, so 4 stays 4.
    choices->minorVersion = bytes[kOptionMinor] != 0 ? bytes[kOptionMinor] : 1;
    return api::kOk;
}

// The caller's buffer must hold kRefs3BootSectorBytes. Nothing is written to a device here.
void BuildRefs3BootSector(uint8_t* sector, uint64_t deviceBytes, uint32_t bytesPerSector,
                          uint32_t clusterSize, uint8_t minorVersion, bool alternateName,
                          uint64_t serial) {
    std::memset(sector, 0, kRefs3BootSectorBytes);
    auto* boot = reinterpret_cast<RefsBoot*>(sector);
    std::memcpy(boot->Signature, alternateName ? "ZUDI" : "ReFS", 4);
    std::memcpy(boot->RecordTag, "FSRS", 4);
    boot->BootSize = uint16_t(kRefs3BootSectorBytes);
    // Rounded down to whole size units: a device of ten and a half units gives a volume of ten,
    // and the rest lies outside it.
    const uint64_t volumeBytes = deviceBytes / kRefs3FormatSizeUnit * kRefs3FormatSizeUnit;
    boot->SectorsPerVolume = bytesPerSector != 0 ? volumeBytes / bytesPerSector : 0;
    boot->BytesPerSector = bytesPerSector;
    // With 64K clusters and 512-byte sectors this is 65536 / 512 = 128. A sector size of 0 gives 0
    // here and in the sector count instead of a division by zero.
    boot->SectorsPerCluster = bytesPerSector != 0 ? clusterSize / bytesPerSector : 0;
    boot->MajorVersion = 3;
    boot->MinorVersion = minorVersion;
    boot->VolumeFlags = kRefs3FormatBootFlags;
    boot->SerialNumber = serial;
    // Has to stay last, since the sum is taken over the finished sector while its own field is
    // still 0 from the memset. A field changed after this line would leave the sum stale.
    boot->BootCheckSum = boot->CheckSum(kRefs3BootSectorBytes);
}

// Judges a request from its numbers alone, without a device, so it can run before anything is
// overwritten. Create calls it too, with the size it got from the device.
Result CheckReFs3FormatRequest(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm,
                               uint64_t bytes, uint32_t sectorSize, uint32_t clusterSize,
                               uint8_t labelKind, const void* label, uint32_t labelLength,
                               const OptFormat* options, api::IMessage* sink) {
    const uint32_t sector = sectorSize != 0 ? sectorSize : 512;
    if (!SectorSizeUsable(sector)) {
        if (sink != nullptr) {
            sink->PutMessage(api::kMsgInfo, "REFS(3): Unsupported sector size %u.", sector);
        }
        return api::kErrInvalid;
    }
    // The cluster is never smaller than a sector. Cluster size 0 with 4096-byte sectors becomes
    // 4096 and passes; with 512-byte sectors it becomes 512 and is refused below.
    const uint32_t cluster = clusterSize > sector ? clusterSize : sector;
    if (cluster != kRefs3SmallClusterSize && cluster != kRefs3LargeClusterSize) {
        Put(sink, "REFS(3) supports 64K or 4K per cluster only");
        return api::kErrInvalid;
    }
    // The size is rounded up to whole MiB before the comparison, so a device of 511 MiB plus one
    // byte counts as 512 and passes, while exactly 511 MiB is refused.
    if (((bytes + 0xFFFFF) >> 20) < (kRefs3FormatMinBytes >> 20)) {
        Put(sink, "Volume is too small to be formatted as REFS(3). Required 512M+");
        return api::kErrInvalid;
    }
    // The engine makes no larger volume; refused here, before the device's
    // ends are cleared.
    if (bytes / kRefs3FormatSizeUnit * kRefs3FormatSizeUnit > kRefs3LargestCreatedVolume) {
        Put(sink, "Volume is too big to be formatted as REFS(3).");
        return api::kErrTooLarge;
    }
    Refs3FormatChoices choices;
    // Only the validity of the options counts here. The parsed choices are dropped, and Create
    // parses them again into m_choices.
    Result status = ReadRefs3FormatChoices(options, &choices);
    if (status != api::kOk) {
        return status;
    }
    if (mm == nullptr) {
        return api::kErrInvalid;
    }
    uint16_t* units = nullptr;
    uint32_t count = 0;
    // The conversion is a trial run that shows whether the label can be converted within the
    // length limit. Its result is freed at once, whatever the status.
    status = ConvertRefsFormatLabel(mm, sm, labelKind, label, labelLength,
                                    kRefs3FormatMaxLabelUnits, &units, &count);
    mm->Free(units);
    return status;
}

bool GetReFs3FormatParameters(uint64_t sectors, uint16_t sectorSize, const OptFormat*,
                              api::IMessage* sink, t_FormatParams* params) {
    const uint64_t bytes = sectors * sectorSize;
    if (((bytes + 0xFFFFF) >> 20) < (kRefs3FormatMinBytes >> 20)) {
        Put(sink, "Volume is too small to be formatted as REFS(3). Required 512M+");
        return false;
    }
    if (sectorSize < 512 || sectorSize > 32768) {
        if (sink != nullptr) {
            sink->PutMessage(api::kMsgInfo, "REFS(3): Unsupported sector size %u.",
                             uint32_t{sectorSize});
        }
        return false;
    }
    // A caller that only wants the yes or no may pass null here.
    if (params != nullptr) {
        params->minClusterSize = kRefs3SmallClusterSize;
        params->maxClusterSize = kRefs3LargeClusterSize;
        params->defaultClusterSize = kRefs3SmallClusterSize;
        // Both sizes are powers of two, so the value works as a bit mask: 0x1000 | 0x10000 =
        // 0x11000.
        params->allowedSizes = kRefs3SmallClusterSize | kRefs3LargeClusterSize;
    }
    return true;
}

Result GetReFs3MinSize(uint16_t sectorSize, uint32_t clusterSize, uint64_t dataClusters,
                       uint64_t files, uint64_t directories, uint64_t* size) {
    // Only an empty volume has an answer. A nonzero count of clusters, files or directories is not
    // supported, and this is tested before the output pointer.
    if ((clusterSize != kRefs3SmallClusterSize && clusterSize != kRefs3LargeClusterSize) ||
        dataClusters != 0 || files != 0 || directories != 0) {
        return api::kErrNotSupported;
    }
    if (size == nullptr) {
        return api::kErrInvalid;
    }
    // In sectors, and what the parameters ask for: a smaller answer would
    // only lead to a refused format.
    uint32_t shift = 9;
    // Finds the sector shift by counting up: 4096 gives 12, and 512 MiB >> 12 is 131072 sectors. A
    // size that is 0, above 32768 or no power of two, such as 520, keeps the shift of 9 and is
    // answered in 512-byte sectors.
    if (sectorSize != 0 && (sectorSize & (sectorSize - 1)) == 0 && sectorSize <= 32768) {
        shift = 0;
        while ((uint32_t{1} << shift) < sectorSize) {
            ++shift;
        }
    }
    *size = kRefs3FormatMinBytes >> shift;
    return api::kOk;
}

CReFsFormat3::CReFsFormat3(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm,
                           api::ITime* time, api::IBaseLog* log)
    : CFileSystemRefs(mm, sm, time, log) {}

CReFsFormat3::~CReFsFormat3() = default;

// The caller owns the result and ends it with Destroy. Null comes back for a missing memory
// manager or when either allocation fails.
CReFsFormat3* CReFsFormat3::Make(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm,
                                 api::ITime* time, api::IBaseLog* log) {
    if (mm == nullptr) {
        return nullptr;
    }
    auto* format = new (mm) CReFsFormat3(mm, sm, time, log);
    if (format == nullptr) {
        return nullptr;
    }
    // The context is built with the formatter as its volume, so the formatter has to exist first;
    // if this block cannot be had, Destroy takes the formatter down again.
    void* block = mm->Malloc(sizeof(CmsTrCtx), api::kMallocZero);
    if (block == nullptr) {
        format->Destroy();
        return nullptr;
    }
    format->m_ownContext = ::new (block) CmsTrCtx(format, mm, log);
    format->m_trctx = format->m_ownContext;
    return format;
}

// Everything up to the clearing of the device ends works in memory, so a refusal before that point
// leaves the old contents untouched. After it the previous volume is gone, whatever the result.
Result CReFsFormat3::Create(api::IDeviceRWBlock* device, uint32_t sectorSize, uint32_t clusterSize,
                            const OptFormat* options, api::IMessage* sink) {
    if (device == nullptr) {
        return REFS_ERROR(m_pLog, api::kErrInvalid, kSource);
    }
    if (sectorSize == 0) {
        sectorSize = device->GetSectorSize();
    }
    const uint64_t deviceBytes = device->GetNumberOfBytes();
    // A sector size still 0 is passed as 1 on purpose: the check would read 0 as 512 and accept
    // it, while 1 is refused as unsupported. No label is passed, because DoFormat receives it
    // already converted.
    Result status =
        CheckReFs3FormatRequest(m_pMM, m_pStrMan, deviceBytes, sectorSize == 0 ? 1 : sectorSize,
                                clusterSize, 0, nullptr, 0, options, sink);
    if (status != api::kOk) {
        return REFS_ERROR(m_pLog, status, kSource);
    }
    // A read-only device would drop the writes: no format may answer
    // success over that.
    if (device->IsReadOnly()) {
        return REFS_ERROR(m_pLog, api::kErrReadOnly, kSource);
    }
    // Repeats the adjustment made inside the check, which worked on its own copy. Without it a
    // cluster size of 0 would reach the boot sector.
    if (clusterSize < sectorSize) {
        clusterSize = sectorSize;
    }
    // The result needs no test, since the check above has already accepted the same options.
    ReadRefs3FormatChoices(options, &m_choices);
    uint64_t serial = m_choices.serial;
    if (!m_choices.serialGiven) {
        // The first id seeds the second, and the two become the halves of the serial: low
        // 0x11111111 and high 0x22222222 give 0x2222222211111111.
        const uint32_t low = ComputeVolId(0, m_pTime);
        const uint32_t high = ComputeVolId(low, m_pTime);
        serial = uint64_t{low} | (uint64_t{high} << 32);
    }
    // The geometry is the one the boot sector written last will give.
    uint8_t sector[kRefs3BootSectorBytes];
    BuildRefs3BootSector(sector, deviceBytes, sectorSize, clusterSize, m_choices.minorVersion,
                         m_choices.alternateName, serial);
    AttachDevice(device);
    // The volume takes its geometry from the sector in memory, although the device holds no such
    // sector yet. The device has to be attached before this.
    status = ApplyBootSector(reinterpret_cast<const RefsBoot*>(sector), deviceBytes);
    if (status != api::kOk) {
        return REFS_ERROR(m_pLog, status, kSource);
    }
    CmsTrCtx* ctx = GetVolumeContext();
    status = ctx->Init();
    if (status != api::kOk) {
        return REFS_ERROR(m_pLog, status, kSource);
    }
    VOZD_UuidCreate(m_pTime, m_guid);

    // Both ends go first, each boot sector with them: a format cut at any
    // later write leaves no boot sector naming the half-made volume. Done
    // before the start, so the superblock copies near the end survive.
    uint64_t offset = 0;
    status = device->WriteBytes(offset, nullptr, kRefs3FormatClearedEnd, kZeroFill);
    if (status == api::kOk) {
        offset = deviceBytes - kRefs3FormatClearedEnd;
        status = device->WriteBytes(offset, nullptr, kRefs3FormatClearedEnd, kZeroFill);
    }
    // The clearing is flushed before Start, so the old boot sectors are not left waiting on a
    // cached write while new structures go out.
    if (status == api::kOk) {
        status = device->Flush(0);
    }
    if (status != api::kOk) {
        return REFS_ERROR(m_pLog, status, kSource);
    }

    status = Start(ctx, m_guid, kRefs3FormatReservation, kStartArgument, nullptr);
    if (status != api::kOk) {
        REFS_ERROR(m_pLog, status, kSource);
        ctx->Abort();
        return status;
    }
    // The schemas are committed here, before WriteVolumeInfo creates a table by its schema number.
    GetSchemaTable()->InitializeRefsSchemas(ctx);
    status = ctx->Commit();
    if (status != api::kOk) {
        REFS_ERROR(m_pLog, status, kSource);
        ctx->Abort();
    }
    return status;
}

// Works in separately committed stages: first the information and label rows, then the verify row,
// then the trees. A failure aborts only the current stage; what was committed earlier stays, and
// the format as a whole fails.
Result CReFsFormat3::WriteVolumeInfo(CmsTrCtx* ctx, const uint16_t* label, uint32_t labelLength) {
    CmsFailoverBPlusTable* pair = nullptr;
    Result status = CreateDurableFailoverTableObject(&pair, ctx, kInfoFirstId, kInfoSecondId,
                                                     kInfoSchema, false);
    if (status != api::kOk) {
        return REFS_ERROR(m_pLog, status, kSource);
    }
    // The volume holds the pair from here on and releases it at shutdown.
    SetVolumeInfoTable(pair);

    // Starts zeroed, so the bytes that get no value below are stored as 0 and not as stack
    // contents.
    uint8_t info[kInfoBytes] = {};
    // Bytes 128 and 129 hold the same version pair that the boot sector carries, both taking the
    // minor number from m_choices. Flags follow at 132 and the creation time at 144.
    info[128] = 3;
    info[129] = m_choices.minorVersion;
    const uint32_t flags =
        kRefs3FormatVolumeFlags | (m_choices.integrity ? kRefs3FormatIntegrityFlag : 0);
    std::memcpy(info + 132, &flags, 4);
    // Without a time source the creation time is stored as 0.
    const uint64_t created = m_pTime != nullptr ? uint64_t(m_pTime->Time()) : 0;
    std::memcpy(info + 144, &created, 8);
    const uint64_t infoKey = kInfoRow;
    status = InsertRow(ctx, pair, CmsRow(&infoKey, 8, info, kInfoBytes));
    if (status == api::kOk) {
        const uint64_t labelKey = kLabelRow;
        // The length is in UTF-16 units and the row wants bytes: a label of 5 units is stored as
        // 10. An empty label still gets its row, with length 0.
        status = InsertRow(ctx, pair, CmsRow(&labelKey, 8, label, labelLength * 2));
    }
    if (status == api::kOk) {
        status = ctx->Commit();
    }
    if (status != api::kOk) {
        ctx->Abort();
        return REFS_ERROR(m_pLog, status, kSource);
    }

    // The verify block's container must not move.
    uint64_t container = 0;
    CmsVolumeContainer* containers = GetVolumeContainer();
    // The range of one cluster is enough to find the container around it. A missing container
    // table ends the format, because the block could not be pinned.
    status = containers != nullptr ? containers->GetContainerIdFromRealRange(
                                         ctx, RANGE{kRefs3FormatVerifyCluster, 1}, &container)
                                   : api::kErrInvalid;
    if (status == api::kOk) {
        status = containers->SetContainerStationary(ctx, container);
    }
    if (status == api::kOk) {
        // The row is a start and a length: the verify cluster and a count of 1, 16 bytes in all.
        const uint64_t verify[2] = {kRefs3FormatVerifyCluster, 1};
        const uint64_t verifyKey = kVerifyRow;
        status = InsertRow(ctx, pair, CmsRow(&verifyKey, 8, verify, sizeof verify));
    }
    if (status == api::kOk) {
        status = ctx->Commit();
    }
    // Both trees of the pair are written back.
    for (int i = 0; i < 2 && status == api::kOk; ++i) {
        // Each pass is committed before the next begins, and the status in the loop condition
        // stops the second after a failed first.
        status = pair->UpdateTree(ctx, nullptr, 0, nullptr, nullptr);
        if (status == api::kOk) {
            status = ctx->Commit();
        }
    }
    if (status != api::kOk) {
        ctx->Abort();
        return REFS_ERROR(m_pLog, status, kSource);
    }
    return api::kOk;
}

// Builds the sector anew from the volume's fields, because the one in Create lived on its stack.
// Version and name choices come from m_choices again, so both sectors agree on them.
Result CReFsFormat3::WriteBootSectors() {
    uint8_t sector[kRefs3BootSectorBytes];
    BuildRefs3BootSector(sector, m_pDevice->GetNumberOfBytes(), m_bytesPerSector, m_clusterSize,
                         m_choices.minorVersion, m_choices.alternateName, m_serialNumber);
    const Result status = refs_format::WriteBootSectors(m_pDevice, m_pDevice->GetNumberOfBytes(),
                                                        sector, sizeof sector);
    if (status != api::kOk) {
        return REFS_ERROR(m_pLog, status, kSource);
    }
    return api::kOk;
}

// The shift turns clusters into bytes: 131072 clusters with a shift of 12 are 536870912 bytes. The
// free figure is the one DoFormat stored earlier.
void CReFsFormat3::PutSummary(api::IMessage* sink) const {
    refs_format::PutSummary(sink, '3', m_guid, m_bytesPerSector, m_clusterSize,
                            m_clusterCount << m_clusterShift, m_freeAtFormat << m_clusterShift);
}

// Needs a successful Create on the same object; otherwise the started test refuses the call. The
// label is in UTF-16 units and may be null only with length 0.
Result CReFsFormat3::DoFormat(const uint16_t* label, uint32_t labelLength, api::IMessage* sink) {
    CmsTrCtx* ctx = GetVolumeContext();
    if (ctx == nullptr || m_pDevice == nullptr || !IsStarted() ||
        (label == nullptr && labelLength != 0)) {
        return REFS_ERROR(m_pLog, api::kErrInvalid, kSource);
    }
    if (labelLength > kRefs3FormatMaxLabelUnits) {
        return REFS_ERROR(m_pLog, api::kErrNameTooLong, kSource);
    }
    Result status = WriteVolumeInfo(ctx, label, labelLength);
    if (status != api::kOk) {
        return status;
    }

    // The last clusters stay allocated.
    CmsAllocatorBase* medium = GetMediumAllocator();
    // The count is compared first because the subtraction below is unsigned and would wrap on a
    // volume with fewer clusters than the reserved tail.
    if (medium == nullptr || m_clusterCount < kRefs3FormatEndClusters) {
        return REFS_ERROR(m_pLog, api::kErrInvalid, kSource);
    }
    status = medium->AllocateRange(
        ctx, RANGE{m_clusterCount - kRefs3FormatEndClusters, kRefs3FormatEndClusters}, 0);
    // Clusters that were already allocated are as good as newly allocated ones here, so this
    // answer counts as success.
    if (status == api::kNtAlreadyCommitted) {
        status = api::kOk;
    }
    if (status == api::kOk) {
        status = ctx->Commit();
    }
    if (status == api::kOk) {
        status = vFlush(ctx, 1, nullptr, 0, nullptr);
    }
    if (status == api::kOk) {
        status = vFlush(ctx, 3, nullptr, 0, nullptr);
    }
    if (status != api::kOk) {
        ctx->Abort();
        return REFS_ERROR(m_pLog, status, kSource);
    }
    // Taken while the engine is still running, since the summary is printed only after Shutdown.
    m_freeAtFormat = GetReportedFreeClusters();

    status = Shutdown(ctx, WritesForbidden() ? 2 : 3, nullptr, 0);
    if (status != api::kOk) {
        return REFS_ERROR(m_pLog, status, kSource);
    }
    // Reached only after a successful Shutdown. Until this write the cleared device ends name no
    // volume, so a format that fails earlier is not taken for a finished one.
    status = WriteBootSectors();
    if (status != api::kOk) {
        return status;
    }
    PutSummary(sink);
    return api::kOk;
}

Result FormatReFs3(api::IBaseMemoryManager* mm, api::IDeviceRWBlock* device,
                   api::IBaseStringManager* sm, api::ITime* time, api::IMessage* sink,
                   api::IBaseLog* log, uint16_t sectorSize, uint32_t clusterSize, uint8_t labelKind,
                   const void* label, uint32_t labelLength, const t_BadBlock*,
                   const OptFormat* options) {
    if (mm == nullptr || device == nullptr || options == nullptr) {
        return REFS_ERROR(log, api::kErrInvalid, kSource);
    }
    uint16_t* units = nullptr;
    uint32_t unitCount = 0;
    Result status = ConvertRefsFormatLabel(mm, sm, labelKind, label, labelLength,
                                           kRefs3FormatMaxLabelUnits, &units, &unitCount);
    if (status != api::kOk) {
        return REFS_ERROR(log, status, kSource);
    }
    // The formatter gets no log of its own, so a failure inside it reaches the caller's log once,
    // through the status reported below.
    CReFsFormat3* format = CReFsFormat3::Make(mm, sm, time, nullptr);
    if (format == nullptr) {
        mm->Free(units);
        return REFS_ERROR(log, api::kErrNoMemory, kSource);
    }
    status = format->Create(device, sectorSize, clusterSize, options, sink);
    if (status == api::kOk) {
        status = format->DoFormat(units, unitCount, sink);
    }
    if (status != api::kOk) {
        REFS_ERROR(log, status, kSource);
        // A failed format writes nothing more.
        format->SetReadOnlyMount(true);
    }
    // The formatter goes before the mount, so two volume objects never work on the device at once.
    // The label units are freed after it on success and failure alike.
    format->Destroy();
    mm->Free(units);

    // The first mount makes the system directories and files; a failed
    // format leaves no volume to mount.
    if (status == api::kOk) {
        CFileSystem* volume = CFileSystemRefs::Create(mm, sm, time, log);
        if (volume != nullptr) {
            api::IDeviceRWBlock* devices[1] = {device};
            uint64_t report = 0;
            // The mount has its own status, which is logged but not returned: the volume is
            // already complete on the device, so a failed mount does not turn the format into a
            // failure.
            const Result mounted = volume->Init(devices, 1, 0, &report);
            if (mounted == api::kOk) {
                volume->Flush(false);
            } else {
                REFS_ERROR(log, mounted, kSource);
            }
            volume->Destroy();
        }
    }
    return status;
}

}  // namespace VOZD
