// The ReFS 1.x formatter and its parameters.
#include "vozd/src/refs/refs1_format.h"

#include <cstring>
#include <new>

#include "vozd/src/fs_helpers.h"
#include "vozd/src/fs_records.h"
#include "vozd/src/refs/refs.h"
#include "vozd/src/refs/refs1_alloc.h"
#include "vozd/src/refs/refs1_bptree.h"
#include "vozd/src/refs/refs1_schema.h"
#include "vozd/src/refs/refs1_stream.h"
#include "vozd/src/refs/refs1_trctx.h"
#include "vozd/src/refs/refs_boot.h"
#include "vozd/src/refs/refs_format.h"
#include "vozd/src/upcase.h"

namespace VOZD {

namespace {

// Lays a new, empty ReFS 1.x volume on a device and answers the questions asked before such a
// format. FormatReFs drives the work: it converts the label, makes the volume object, lets Create
// check the request, zero the start of the device and start the engine, then lets DoFormat fill
// the volume. Create must succeed before DoFormat, which relies on the device, the transaction
// context and the block count set up there. Both share one buffer, m_upcase, first as a block of
// zeros and later as the up-case table. The boot sectors are written last, so a format that stops
// earlier has not reached the step that makes the volume recognisable.
constexpr const char kSource[] = "mkrefs";
// Bytes zeroed at the start of the device before anything else is written:
// an older boot sector there must not name the half-made volume.
constexpr uint32_t kZeroedHead = 0x40000;
// A step that meets a full log gets a checkpoint and a few more attempts.
constexpr uint32_t kLogFullAttempts = 3;

// Clearing the lowest set bit leaves nothing for a power of two: 4096 & 4095 is 0, while 520 & 519
// is 512. Zero is excluded by hand because it would pass the mask test; 1 counts as a power of
// two.
bool PowerOfTwo(uint64_t v) {
    return v != 0 && (v & (v - 1)) == 0;
}

// Rounds down, so the result is exact only for powers of two: 512 gives 9, 4096 gives 12, and 520
// would also give 9. Both 0 and 1 give 0.
uint32_t Log2(uint64_t v) {
    uint32_t shift = 0;
    while (v > 1) {
        v >>= 1;
        ++shift;
    }
    return shift;
}

// A sector size the formatter takes: a power of two from 512 to 4096.
bool SectorSizeUsable(uint32_t sectorSize) {
    return PowerOfTwo(sectorSize) && sectorSize >= kRefs1FormatMinSectorSize &&
           sectorSize <= kRefs1FormatMaxSectorSize;
}

// True when the device is too small: at most 511 MiB.
bool TooSmall(uint64_t bytes) {
    // The limit is 0x1FFFFFFF - 0xFFFFF = 0x1FF00000, exactly 511 MiB: that size is refused and
    // one byte more passes. The margin is taken off the constant instead of being added to bytes,
    // so the saturated size from GetReFsFormatParameters cannot wrap round to a small number.
    return bytes <= kRefs1FormatTooSmall - 0xFFFFF;
}

// The text goes through "%s", so a percent sign in it is not taken for a format directive. Without
// a sink the message is dropped and the caller's result alone tells of the refusal.
void Put(api::IMessage* sink, const char* text) {
    if (sink != nullptr) {
        sink->PutMessage(api::kMsgInfo, "%s", text);
    }
}

// The engine's statuses in the framework's words.
Result ToFramework(Result status) {
    // Only codes whose top four bits are 0xC are translated. Success and codes of any other class
    // come back unchanged, so a framework error raised inside a step keeps its meaning on the way
    // out.
    if (status == api::kOk || (status & 0xF0000000u) != 0xC0000000u) {
        return status;
    }
    if (status == api::kNtDiskFull) {
        return api::kErrFormatLimit;
    }
    if (status == api::kNtInvalidParameter) {
        return api::kErrInvalid;
    }
    // Any engine failure without its own translation ends here, so the precise code is found in
    // the log entries made before the conversion, not in the result.
    return api::kErrInconsistent;
}

// A row key of the volume information table.
struct RowKey {
    // number must stay declared before key, and a RowKey must not be copied: key.Data points at
    // the number inside this very object, so a copy would still refer to the original. The object
    // also has to outlive the rows built on its key.
    uint64_t number;
    CmsKey key;
    explicit RowKey(uint64_t n) : number(n), key{8, reinterpret_cast<const uint8_t*>(&number)} {}
};

}  // namespace

// Works in two passes: the first call has no buffer and only measures, the second converts into
// memory of the measured size. The outputs are cleared first and set only on success, so after an
// error the caller has nothing to free. mm must not be null when there is a label.
Result ConvertRefsFormatLabel(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm,
                              uint8_t kind, const void* label, uint32_t length, uint32_t maxUnits,
                              uint16_t** out, uint32_t* units) {
    *out = nullptr;
    *units = 0;
    // An absent label is a valid request and needs no string manager, hence this test comes before
    // the one for sm.
    if (label == nullptr || length == 0) {
        return api::kOk;
    }
    if (sm == nullptr) {
        return api::kErrInvalid;
    }
    uint64_t needed = 0;
    Result r = Result(sm->Convert(kind, label, length, kNameUtf16, nullptr, 0, &needed));
    // A measuring call has no room to write into, so "buffer too small" is an expected answer here
    // and needed is still used.
    if (r != api::kOk && r != api::kErrBufferTooSmall) {
        return r;
    }
    // Refused before anything is written: a longer row would fail the
    // insert after the device was zeroed.
    if (needed > maxUnits) {
        return api::kErrNameTooLong;
    }
    // A label with a length that converts to no units at all is refused, not quietly treated as no
    // label.
    if (needed == 0) {
        return api::kErrInvalid;
    }
    // With room for the terminator the manager writes.
    auto* buffer = static_cast<uint16_t*>(mm->Malloc((needed + 1) * 2, api::kMallocZero));
    if (buffer == nullptr) {
        return api::kErrNoMemory;
    }
    uint64_t produced = 0;
    r = Result(sm->Convert(kind, label, length, kNameUtf16, buffer, needed + 1, &produced));
    // The second pass is held to the limits of the first: a count above needed or maxUnits would
    // let callers read past the text or build a row that is too long. The buffer is freed here
    // because ownership passes to the caller only on success.
    if (r != api::kOk || produced > needed || produced > maxUnits) {
        mm->Free(buffer);
        return r != api::kOk ? r : api::kErrInvalid;
    }
    *out = buffer;
    *units = uint32_t(produced);
    return api::kOk;
}

void BuildRefs1BootSector(uint8_t* sector, uint64_t deviceBytes, uint32_t bytesPerSector,
                          uint64_t serial) {
    // The sector is cleared in full, so fields not set below are zero; the caller must supply at
    // least 512 bytes.
    std::memset(sector, 0, kRefs1BootSectorBytes);
    auto* boot = reinterpret_cast<RefsBoot*>(sector);
    std::memcpy(boot->Signature, "ReFS", 4);
    std::memcpy(boot->RecordTag, "FSRS", 4);
    boot->BootSize = uint16_t(kRefs1BootSectorBytes);
    // Rounds down to whole 64 MiB units, the same sum Create uses for m_volumeBytes; the two must
    // stay equal or the boot sector would describe another volume size than the engine laid out. A
    // device of 1000 MiB gives 15 units, 960 MiB, which is 1966080 sectors of 512 bytes.
    const uint64_t volumeBytes = deviceBytes / kRefs1FormatSizeUnit * kRefs1FormatSizeUnit;
    boot->SectorsPerVolume = bytesPerSector != 0 ? volumeBytes / bytesPerSector : 0;
    boot->BytesPerSector = bytesPerSector;
    // The cluster is fixed at 64 KiB, so this is 128 for 512-byte sectors and 16 for 4096-byte
    // sectors.
    boot->SectorsPerCluster = bytesPerSector != 0 ? kRefs1FormatClusterSize / bytesPerSector : 0;
    boot->MajorVersion = 1;
    boot->MinorVersion = 1;
    boot->SerialNumber = serial;
    // The checksum comes last because it covers the fields filled in above; a field changed after
    // this line would make it stale.
    boot->BootCheckSum = boot->CheckSum(kRefs1BootSectorBytes);
}

Result CheckReFsFormatRequest(uint64_t bytes, uint32_t sectorSize, uint32_t clusterSize,
                              const OptFormat* options, api::IMessage* sink) {
    const uint32_t sector = sectorSize != 0 ? sectorSize : kRefs1FormatMinSectorSize;
    // The larger of the two sizes has to be 64 KiB, so a cluster size of 0 is refused, not
    // replaced by a default. A 64 KiB sector with a small cluster size gets past this test and is
    // stopped by the sector check that follows.
    if ((clusterSize > sector ? clusterSize : sector) != kRefs1FormatClusterSize) {
        Put(sink, "REFS supports 64K per cluster only");
        return api::kErrInvalid;
    }
    if (!SectorSizeUsable(sector)) {
        if (sink != nullptr) {
            sink->PutMessage(api::kMsgInfo, "REFS(1): Unsupported sector size %u.", sector);
        }
        return api::kErrInvalid;
    }
    if (TooSmall(bytes)) {
        Put(sink, "Volume is too small to be formatted as REFS(1). Required 512M+");
        return api::kErrInvalid;
    }
    // A serialLength of 0 lets Create generate the serial number and 8 takes the one in the
    // options. Other lengths are refused here, so that Create need not handle them.
    if (options != nullptr && options->serialLength != 0 &&
        options->serialLength != kRefs1SerialFromOptions) {
        return api::kErrInvalid;
    }
    return api::kOk;
}

Result CheckReFsFormatRequest(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm,
                              uint64_t bytes, uint32_t sectorSize, uint32_t clusterSize,
                              uint8_t labelKind, const void* label, uint32_t labelLength,
                              const OptFormat* options, api::IMessage* sink) {
    // The numeric checks run first, so a bad size is reported even when the label is bad too.
    Result status = CheckReFsFormatRequest(bytes, sectorSize, clusterSize, options, sink);
    if (status != api::kOk) {
        return status;
    }
    if (mm == nullptr) {
        return api::kErrInvalid;
    }
    // The converted text is thrown away: the conversion serves only to show that the label fits,
    // and FormatReFs does it again for the real format.
    uint16_t* units = nullptr;
    uint32_t count = 0;
    status = ConvertRefsFormatLabel(mm, sm, labelKind, label, labelLength,
                                    kRefs1FormatMaxLabelUnits, &units, &count);
    mm->Free(units);
    return status;
}

CReFsFormat::CReFsFormat(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm, api::ITime* time,
                         api::IBaseLog* log)
    : CFileSystemRefs1(mm, sm, time, log) {}

CReFsFormat::~CReFsFormat() = default;

CReFsFormat* CReFsFormat::Make(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm,
                               api::ITime* time, api::IBaseLog* log) {
    if (mm == nullptr) {
        return nullptr;
    }
    auto* format = new (mm) CReFsFormat(mm, sm, time, log);
    if (format == nullptr) {
        return nullptr;
    }
    // A half-built object is taken down through Destroy, so callers of Make get either a usable
    // object or null and have nothing to clean up.
    if (format->MakeServices() != api::kOk) {
        format->Destroy();
        return nullptr;
    }
    return format;
}

Result CReFsFormat::Create(api::IDeviceRWBlock* device, uint32_t sectorSize, uint32_t clusterSize,
                           const OptFormat* options, api::IMessage* sink) {
    if (device == nullptr) {
        return REFS_ERROR(m_pLog, api::kErrInvalid, kSource);
    }
    if (sectorSize == 0) {
        sectorSize = device->GetSectorSize();
    }
    const uint64_t deviceBytes = device->GetNumberOfBytes();
    // The shared check reads 0 as "take 512". By now 0 means that the device gave no sector size
    // either, so 1 is passed to have the request refused as an unsupported size.
    Result status = CheckReFsFormatRequest(deviceBytes, sectorSize == 0 ? 1 : sectorSize,
                                           clusterSize, options, sink);
    if (status != api::kOk) {
        return REFS_ERROR(m_pLog, status, kSource);
    }
    // Writes to a read-only device would be suppressed: a format that
    // wrote nothing must not answer success.
    if (device->IsReadOnly()) {
        return REFS_ERROR(m_pLog, api::kErrReadOnly, kSource);
    }
    // Object state changes only from here on, after all refusals. DoFormat turns away an object
    // whose m_pDevice is still null.
    m_options = options;
    m_pDevice = device;
    m_verifiedPages.Clear();
    m_bytesPerSector = sectorSize;
    // Exact, since the check above let only powers of two through.
    m_bytesPerSectorShift = Log2(sectorSize);
    m_majorVersion = 1;
    m_minorVersion = 1;
    m_deviceBytes = deviceBytes;
    // The tail beyond the last whole 64 MiB stays outside the volume: for 1000 MiB the volume is
    // 960 MiB, and m_pageCount is 61440 blocks of 16 KiB.
    m_volumeBytes = deviceBytes / kRefs1FormatSizeUnit * kRefs1FormatSizeUnit;
    m_pageCount = m_volumeBytes >> kRefs1BlockShift;
    NoteDeviceState(device);
    status = PrepareVolumeBuffers();
    if (status != api::kOk) {
        return status;
    }

    VOZD_UuidCreate(m_pTime, m_guid);
    if (options != nullptr && options->serialLength == kRefs1SerialFromOptions) {
        m_serialNumber = options->serial;
    } else {
        // The second half is seeded with the first, and the two 32-bit values are joined into one
        // 64-bit serial number.
        const uint32_t low = ComputeVolId(0, m_pTime);
        const uint32_t high = ComputeVolId(low, m_pTime);
        m_serialNumber = uint64_t{low} | (uint64_t{high} << 32);
    }

    // The old start of the device goes first, its boot sector with it. The
    // zeroed buffer is the one the format later fills; the volume keeps it
    // as its up-case table.
    if (m_upcase == nullptr) {
        m_upcase = static_cast<uint16_t*>(m_pMM->Malloc(kRefs1UpcaseBytes, api::kMallocZero));
        if (m_upcase == nullptr) {
            return REFS_ERROR(m_pLog, api::kErrNoMemory, kSource);
        }
    }
    // Needed even after a zeroing allocation, because the buffer may already exist and hold other
    // data.
    std::memset(m_upcase, 0, kRefs1UpcaseBytes);
    // 0x40000 bytes go out in two writes of 0x20000. kZeroedHead must remain a multiple of the
    // buffer size, or the last write would run past the intended stretch.
    for (uint64_t at = 0; at < kZeroedHead; at += kRefs1UpcaseBytes) {
        uint64_t offset = at;
        status = ReadWriteBytes(offset, kRefs1UpcaseBytes, m_upcase, 1);
        if (status != api::kOk) {
            return REFS_ERROR(m_pLog, status, kSource);
        }
    }
    // Flushed before the engine starts, so the removal of the old boot sector is asked for ahead
    // of the first new structures.
    status = m_pDevice->Flush(0);
    if (status != api::kOk) {
        return REFS_ERROR(m_pLog, status, kSource);
    }

    CmsTrCtx1* ctx = m_trctx;
    status = Start(ctx, m_guid, kRefs1FormatSpareCapacity, kRefs1FormatFirstReserve);
    if (status != api::kOk) {
        REFS_ERROR(m_pLog, status, kSource);
    } else {
        status = m_schemaTable->InitializeRefsSchemas(ctx);
        // Rows that are already present are what this step wants to achieve, so this answer counts
        // as success.
        if (status == kNtRowExists) {
            status = api::kOk;
        }
        if (status != api::kOk) {
            REFS_ERROR(m_pLog, status, kSource);
        }
    }
    if (status == api::kOk) {
        uint64_t total = 0;
        uint64_t free = 0;
        uint32_t bytesPerCluster = 0;
        status = QueryClusterCounts(ctx, &total, &free, &bytesPerCluster);
    }
    if (status == api::kOk) {
        status = ctx->Commit(false);
        if (status != api::kOk) {
            REFS_ERROR(m_pLog, status, kSource);
        }
    } else {
        // Reached by a failed start as well as by a failed schema or count query: whatever the
        // context still holds is dropped, and the error is translated below.
        ctx->Abort();
    }
    return ToFramework(status);
}

// Creates a stream under a row of the volume information table, gives it blocks and fills them
// from data, which must hold blocks * 16 KiB. Needs m_volumeInfoTable, so DoFormat calls it after
// its table loop has succeeded. Errors are returned in the engine's codes; DoFormat translates
// them.
Result CReFsFormat::CreateSystemStream(CmsTrCtx1* ctx, uint64_t keyNumber, uint64_t blocks,
                                       const uint8_t* data) {
    RowKey key(keyNumber);
    CmsStream1* stream = nullptr;
    Result status = m_volumeInfoTable->MsCreateStream(
        &stream, ctx, &key.key, kRefs1VolumeInfoObject, kRefs1StreamCreateNew, 2);
    if (status != api::kOk || stream == nullptr) {
        return REFS_ERROR(m_pLog, status != api::kOk ? status : api::kErrNoMemory, kSource);
    }
    status = stream->InitializeEmptyStream(ctx);
    if (status != api::kOk) {
        REFS_ERROR(m_pLog, status, kSource);
    }
    if (status == api::kOk) {
        status = stream->AddAllocation(ctx, VRANGE{0, blocks});
        if (status != api::kOk) {
            REFS_ERROR(m_pLog, status, kSource);
        }
    }
    // The data goes straight to the blocks the runs name; every run is
    // checked against the volume before its device offset is formed.
    for (uint64_t vcn = 0; status == api::kOk && vcn < blocks;) {
        RANGE run{};
        status = stream->LookupAllocation(ctx, vcn, &run, nullptr);
        if (status != api::kOk) {
            REFS_ERROR(m_pLog, status, kSource);
            break;
        }
        // A run may reach beyond the part still to be written, so it is cut to the remaining
        // blocks. With 8 blocks wanted and runs of 4 and 16, the writes are 4 and 4.
        const uint64_t count = run.Length < blocks - vcn ? run.Length : blocks - vcn;
        // A count of 0 has to be an error, because vcn would not advance and the loop would never
        // end. The start is tested before the subtraction, so m_pageCount - run.Start cannot wrap,
        // and comparing this way avoids an overflowing start + count.
        if (run.Start == kRefs1HoleLcn || count == 0 || run.Start >= m_pageCount ||
            count > m_pageCount - run.Start) {
            status = REFS_ERROR(m_pLog, api::kErrInconsistent, kSource);
            break;
        }
        uint64_t offset = run.Start << kRefs1BlockShift;
        status = ReadWriteBytes(offset, uint32_t(count << kRefs1BlockShift),
                                const_cast<uint8_t*>(data + (vcn << kRefs1BlockShift)), 1);
        if (status != api::kOk) {
            REFS_ERROR(m_pLog, status, kSource);
            break;
        }
        vcn += count;
    }
    // The allocation is committed only after the data has been written, so a failed write still
    // leaves it to be undone by the Abort below.
    if (status == api::kOk) {
        status = ctx->Commit(false);
        if (status != api::kOk) {
            REFS_ERROR(m_pLog, status, kSource);
        }
    }
    // Updating the bound trees of the run table is a change of its own and therefore gets a second
    // commit.
    if (status == api::kOk) {
        status = stream->RunTable()->UpdateBoundTrees(ctx, nullptr, 1, nullptr);
        if (status != api::kOk) {
            REFS_ERROR(m_pLog, status, kSource);
        }
    }
    if (status == api::kOk) {
        status = ctx->Commit(false);
        if (status != api::kOk) {
            REFS_ERROR(m_pLog, status, kSource);
        }
    }
    // The changes go while the stream still holds its run table.
    if (status != api::kOk) {
        ctx->Abort();
    }
    // Reached on success and failure alike once the stream exists; the steps above use status or
    // break instead of returning, so that this reference is not leaked.
    stream->Release();
    return status;
}

Result CReFsFormat::WriteBootSectors() {
    uint8_t sector[kRefs1BootSectorBytes];
    BuildRefs1BootSector(sector, m_deviceBytes, m_bytesPerSector, m_serialNumber);
    // The sector is built for the volume's size but placed by the full device size, since the
    // second copy belongs at the end of the device, beyond any tail the volume leaves out.
    const Result status =
        refs_format::WriteBootSectors(m_pDevice, m_deviceBytes, sector, sizeof sector);
    if (status != api::kOk) {
        return REFS_ERROR(m_pLog, status, kSource);
    }
    return api::kOk;
}

void CReFsFormat::PutSummary(api::IMessage* sink) const {
    refs_format::PutSummary(sink, '1', m_guid, m_bytesPerSector, kRefs1FormatClusterSize,
                            m_pageCount << kRefs1BlockShift, m_freeBlocks << kRefs1BlockShift);
}

Result CReFsFormat::DoFormat(const uint16_t* label, uint32_t labelLength, api::IMessage* sink) {
    CmsTrCtx1* ctx = m_trctx;
    // m_started is still 0 when Create has not started the engine, so calls out of order end here
    // before anything is written.
    if (ctx == nullptr || m_pDevice == nullptr || m_started == 0 ||
        (label == nullptr && labelLength != 0)) {
        return REFS_ERROR(m_pLog, api::kErrInvalid, kSource);
    }
    if (labelLength > kRefs1FormatMaxLabelUnits) {
        return REFS_ERROR(m_pLog, api::kErrNameTooLong, kSource);
    }
    // Zeros for the verify block first, then the up-case table.
    if (m_upcase == nullptr) {
        m_upcase = static_cast<uint16_t*>(m_pMM->Malloc(kRefs1UpcaseBytes, api::kMallocZero));
        if (m_upcase == nullptr) {
            return REFS_ERROR(m_pLog, api::kErrNoMemory, kSource);
        }
    }
    std::memset(m_upcase, 0, kRefs1UpcaseBytes);
    auto* buffer = reinterpret_cast<uint8_t*>(m_upcase);

    Result status = api::kOk;
    // An attempt covers the table, both rows and the commit as one unit. A full log undoes all of
    // it and the next attempt begins from nothing; success or any other error leaves the loop at
    // once.
    for (uint32_t attempt = 0; attempt < kLogFullAttempts; ++attempt) {
        status = CreateDurableTableObject(&m_volumeInfoTable, ctx, kRefs1VolumeInfoObject,
                                          kRefs1VolumeInfoSchema, false, false);
        if (status == api::kOk) {
            RefsVolumeInfo1 info{};
            info.MajorVersion = 1;
            info.MinorVersion = 1;
            info.Flags = kRefs1InfoNew;
            info.FormatTime = m_pTime != nullptr ? uint64_t(m_pTime->Time()) : 0;
            info.SpareCapacity = kRefs1FormatSpareCapacity;
            info.FirstReserve = kRefs1FormatFirstReserve;
            RowKey infoKey(kRefs1VolumeInfoRow);
            const CmsRow infoRow(infoKey.key.Data, 8, &info, sizeof info);
            status = m_volumeInfoTable->InsertRow(ctx, &infoRow, kRefs1FormatSplitPercent, 0);
        }
        if (status == api::kOk) {
            // The label row is inserted even without a label, with a value of length 0. The length
            // is in bytes, so the longest label of 2040 units gives 4080.
            RowKey labelKey(kRefs1LabelRow);
            const CmsRow labelRow(labelKey.key.Data, 8, label, labelLength * 2);
            status = m_volumeInfoTable->InsertRow(ctx, &labelRow, kRefs1FormatSplitPercent, 0);
        }
        if (status == api::kOk) {
            status = ctx->Commit(false);
        }
        if (status != api::kNtLogFull) {
            break;
        }
        // The order matters: the changes are aborted, then the table object that belonged to them
        // is let go and its pointer cleared for the next creation, and only then is the checkpoint
        // asked for to make room in the log. Its result is not needed, as the next attempt shows
        // whether there is room.
        ctx->Abort();
        if (m_volumeInfoTable != nullptr) {
            m_volumeInfoTable->UninitializeCaching();
            m_volumeInfoTable->Release();
            m_volumeInfoTable = nullptr;
        }
        FlushFlags(ctx, 1, nullptr, 0);
    }
    if (status != api::kOk) {
        REFS_ERROR(m_pLog, status, kSource);
        ctx->Abort();
        return ToFramework(status);
    }

    // buffer and m_upcase are the same memory. The verify block must be written while it still
    // holds zeros, and it uses the first 4 blocks, 64 KiB; the call below then overwrites the
    // buffer with the table and all 8 blocks are written.
    status = CreateSystemStream(ctx, kRefs1VerifyBlockRow, kRefs1VerifyBlockBlocks, buffer);
    if (status == api::kOk) {
        CreateUpCaseVista(m_upcase);
        status = CreateSystemStream(ctx, kRefs1UpcaseRow, kRefs1UpcaseBlocks, buffer);
    }
    if (status == api::kOk) {
        status = m_volumeInfoTable->UpdateBoundTrees(ctx, nullptr, 1, nullptr);
        if (status != api::kOk) {
            REFS_ERROR(m_pLog, status, kSource);
        }
    }
    if (status == api::kOk) {
        status = ReserveEnd(ctx);
    }
    if (status == api::kOk) {
        // Counted after ReserveEnd, so the figure in the summary leaves out the blocks kept back
        // at the end.
        m_freeBlocks = FreeCount();
        status = FlushFlags(ctx, 1, nullptr, 0);
        if (status == api::kOk) {
            status = ctx->Commit(false);
        }
        if (status == api::kOk) {
            status = FlushFlags(ctx, 3, nullptr, 0);
        }
        if (status == api::kOk) {
            status = ctx->Commit(false);
        }
        if (status != api::kOk) {
            REFS_ERROR(m_pLog, status, kSource);
        }
    }
    // Leaving here means that no boot sector has been written, and the old one was zeroed by
    // Create.
    if (status != api::kOk) {
        ctx->Abort();
        return ToFramework(status);
    }
    // The engine is shut down before the boot sectors are written, so they appear only after its
    // last checkpoint has succeeded.
    status = Shutdown(ctx, 3, nullptr, 0);
    if (status != api::kOk) {
        return ToFramework(REFS_ERROR(m_pLog, status, kSource));
    }
    status = WriteBootSectors();
    if (status != api::kOk) {
        return ToFramework(status);
    }
    PutSummary(sink);
    return api::kOk;
}

// Walks the last 16 blocks in units of 4, one 64 KiB cluster each, and joins neighbouring free
// units into one allocation. Commits on success; after a failure the abort is left to DoFormat.
Result CReFsFormat::ReserveEnd(CmsTrCtx1* ctx) {
    CmsAllocator* allocator = m_mediumAllocator;
    if (allocator == nullptr || m_pageCount < kRefs1EndReserveBlocks) {
        return REFS_ERROR(m_pLog, api::kErrInvalid, kSource);
    }
    // The last blocks hold superblock copies and are already taken by the
    // engine's start: only the free units of the stretch are allocated, and
    // each allocation must succeed.
    const uint64_t start = (m_pageCount - kRefs1EndReserveBlocks) & ~uint64_t{3};
    // For a 512 MiB volume of 32768 blocks the stretch runs from 32752 up to, but not including,
    // 32768.
    const uint64_t end = start + kRefs1EndReserveBlocks;
    Result status = api::kOk;
    uint64_t runStart = 0;
    uint64_t runLength = 0;
    // The loop takes one extra turn at unit == end. There taken keeps its initial true, which
    // closes a free run that reaches the end of the stretch; with "<" such a run would never be
    // allocated.
    for (uint64_t unit = start; status == api::kOk && unit <= end; unit += 4) {
        bool taken = true;
        if (unit < end) {
            status = allocator->IsAnyAllocated(ctx, RANGE{unit, 4}, true, &taken);
            if (status != api::kOk) {
                break;
            }
        }
        if (!taken) {
            if (runLength == 0) {
                runStart = unit;
            }
            runLength += 4;
            continue;
        }
        // A taken unit ends the run collected so far. If the units at 32752, 32756 and 32760 are
        // free and 32764 is taken, this makes a single allocation of 12 blocks from 32752.
        if (runLength != 0) {
            status =
                allocator->AllocateRange(ctx, RANGE{runStart, runLength}, kRefs1EndReserveOwner);
            runLength = 0;
        }
    }
    if (status == api::kOk) {
        status = ctx->Commit(false);
    }
    if (status != api::kOk) {
        return REFS_ERROR(m_pLog, status, kSource);
    }
    return api::kOk;
}

bool GetReFsFormatParameters(uint64_t sectors, uint16_t sectorSize, const OptFormat*,
                             api::IMessage* sink, t_FormatParams* params) {
    if (params == nullptr) {
        return false;
    }
    // A product that would overflow is held at the largest 64-bit value, so a huge device is not
    // mistaken for a small one. A sector size of 0 gives 0 bytes and is refused as too small.
    const uint64_t bytes = sectorSize != 0 && sectors > ~uint64_t{0} / sectorSize
                               ? ~uint64_t{0}
                               : sectors * sectorSize;
    if (TooSmall(bytes)) {
        Put(sink, "Volume is too small to be formatted as REFS(1). Required 512M+");
        return false;
    }
    // The sizes the format itself refuses are refused here already.
    if (!SectorSizeUsable(sectorSize)) {
        if (sink != nullptr) {
            sink->PutMessage(api::kMsgInfo, "REFS(1): Unsupported sector size %u.",
                             uint32_t(sectorSize));
        }
        return false;
    }
    // Minimum, maximum and default are the same, which leaves the caller 64 KiB as the one choice.
    // params is written only when the answer is true.
    params->minClusterSize = kRefs1FormatClusterSize;
    params->maxClusterSize = kRefs1FormatClusterSize;
    params->defaultClusterSize = kRefs1FormatClusterSize;
    return true;
}

// The answer depends on the sector size alone: 512 MiB is 1048576 sectors of 512 bytes or 131072
// of 4096. A size that is not a power of two is counted as 512. Another cluster size, or a nonzero
// flags or reserved value, is reported as not supported before size is looked at.
Result GetReFsMinSize(uint16_t sectorSize, uint32_t clusterSize, uint64_t flags, uint64_t reserved,
                      uint64_t, uint64_t* size) {
    if (clusterSize != kRefs1FormatClusterSize || flags != 0 || reserved != 0) {
        return api::kErrNotSupported;
    }
    if (size == nullptr) {
        return api::kErrInvalid;
    }
    // In sectors, as the dispatcher's other entries answer.
    const uint32_t shift = PowerOfTwo(sectorSize) ? Log2(sectorSize) : 9;
    *size = kRefs1FormatMinBytes >> shift;
    return api::kOk;
}

Result FormatReFs(api::IBaseMemoryManager* mm, api::IDeviceRWBlock* device,
                  api::IBaseStringManager* sm, api::ITime* time, api::IMessage* sink,
                  api::IBaseLog* log, uint16_t sectorSize, uint32_t clusterSize, uint8_t labelKind,
                  const void* label, uint32_t labelLength, const t_BadBlock*,
                  const OptFormat* options) {
    if (mm == nullptr || device == nullptr) {
        return REFS_ERROR(log, api::kErrInvalid, kSource);
    }
    // This function owns the converted label until it returns, so the exits after a successful
    // conversion free it. The conversion comes first, so that a bad label is refused while the
    // device is untouched.
    uint16_t* units = nullptr;
    uint32_t unitCount = 0;
    Result status = ConvertRefsFormatLabel(mm, sm, labelKind, label, labelLength,
                                           kRefs1FormatMaxLabelUnits, &units, &unitCount);
    if (status != api::kOk) {
        return REFS_ERROR(log, status, kSource);
    }
    CReFsFormat* format = CReFsFormat::Make(mm, sm, time, log);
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
        // A failed format writes nothing more: the teardown's checkpoints
        // would only add to a device that is failing or half made.
        format->SetVolumeFlags(kRefs1WritesSuppressed);
        format->Shutdown(nullptr, 3, nullptr, 0);
    }
    // Destroyed after success too: the object serves one format, and the device stays with the
    // caller.
    format->Destroy();
    mm->Free(units);
    return status;
}

}  // namespace VOZD
