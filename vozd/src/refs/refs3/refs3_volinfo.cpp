// Volume information of a mounted ReFS 3.x volume (sizes, serial number,
// label) and the metadata survey behind the metadata-bitmap dispatcher.
#include <algorithm>
#include <cstring>

#include "vozd/src/fs_records.h"
#include "vozd/src/refs/refs.h"
#include "vozd/src/refs/refs1_ioctl_internal.h"
#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_container.h"
#include "vozd/src/refs/refs3/refs3_cursor.h"
#include "vozd/src/refs/refs3/refs3_dir.h"
#include "vozd/src/refs/refs3/refs3_dir_internal.h"
#include "vozd/src/refs/refs3/refs3_failover.h"
#include "vozd/src/refs/refs3/refs3_format.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_objtable.h"
#include "vozd/src/refs/refs3/refs3_schema.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"
#include "vozd/src/refs/refs_boot.h"
#include "vozd/src/unicode_string.h"

namespace VOZD {

namespace {

// Reports and changes the sizes, serial number and label of a mounted volume, and builds a bitmap
// of the clusters its metadata is read from. Queries are answered from members; changes go to the
// device or the volume information table first and reach the members only after that succeeds. The
// survey runs on a volume object of its own: it sizes the map from the boot sector, attaches it
// before mounting, then walks tables and directories so that their reads mark it.
constexpr const char kSource[] = "fsrefs";
constexpr uint64_t kLabelRow = 0x510;
// Survey walks stop after this many rows of one table (damage).
constexpr uint64_t kMostScannedRows = uint64_t{1} << 32;

}  // namespace

// Output pointers may be null and are then skipped. They are filled in order, so a serial buffer
// under 8 bytes ends the call with the size figures already stored and serialLength and label
// untouched. With a null serial, serialSize is not looked at.
Result CFileSystemRefs::GetVolumeInfo(uint64_t* freeClusters, uint64_t* totalClusters,
                                      uint32_t* bytesPerCluster, void* serial, uint32_t serialSize,
                                      uint32_t* serialLength, uint8_t labelKind, void* label,
                                      uint32_t labelSize, VolumeState*, uint32_t* bytesPerSector) {
    if (!m_started) {
        return api::kErrNotMounted;
    }
    if (bytesPerSector != nullptr) {
        *bytesPerSector = m_bytesPerSector;
    }
    if (bytesPerCluster != nullptr) {
        *bytesPerCluster = m_clusterSize;
    }
    if (totalClusters != nullptr) {
        *totalClusters = m_clusterCount;
    }
    if (freeClusters != nullptr) {
        *freeClusters = GetReportedFreeClusters();
    }
    if (serial != nullptr) {
        if (serialSize < 8) {
            return api::kErrBufferTooSmall;
        }
        std::memcpy(serial, &m_serialNumber, 8);
    }
    if (serialLength != nullptr) {
        *serialLength = 8;
    }
    if (label != nullptr && labelSize != 0) {
        const uint32_t count = m_label != nullptr ? m_labelLength : 0;
        if ((labelKind & kNameKindMask) == kNameUtf8) {
            auto* text = static_cast<char*>(label);
            std::memset(text, 0, labelSize);
            if (count != 0 && m_pStrMan != nullptr) {
                refs1_ioctl::LabelToUtf8(m_pMM, m_pStrMan, m_label, count, text, labelSize);
            }
        } else {
            auto* out = static_cast<uint16_t*>(label);
            // labelSize counts 16-bit units in this branch and one is kept for the terminator:
            // with labelSize 12 and a 20-unit label, 11 units are copied and out[11] becomes 0. A
            // missing label gives a count of 0, so a null m_label is not read.
            const uint32_t n = std::min(count, labelSize - 1);
            if (n != 0) {
                std::memcpy(out, m_label, size_t{n} * 2);
            }
            out[n] = 0;
        }
    }
    return api::kOk;
}

// Reads the boot sector, patches serial and checksum in memory, then writes the same bytes to both
// places and flushes. Each step runs only if the one before it succeeded, and a single free serves
// success and failure alike.
Result CFileSystemRefs::WriteSerialNumber(uint64_t serial) {
    auto* sector = static_cast<uint8_t*>(m_pMM->Malloc(kRefs3BootSectorBytes, api::kMallocZero));
    if (sector == nullptr) {
        return REFS_ERROR(m_pLog, api::kErrNoMemory, kSource);
    }
    uint64_t offset = 0;
    Result status = ReadWriteBytes(offset, kRefs3BootSectorBytes, sector, 0);
    auto* boot = reinterpret_cast<RefsBoot*>(sector);
    if (status == api::kOk) {
        boot->SerialNumber = serial;
        boot->BootCheckSum = boot->CheckSum(kRefs3BootSectorBytes);
        // The formatter's alternative copy, in the device's last 512 bytes;
        // then the primary one. The serial in memory changes only when
        // both are written.
        const uint64_t end = m_pDevice->GetNumberOfBytes();
        // The device must hold two boot sectors, or the copy would overlap the primary. With
        // 512-byte sectors the smallest size accepted is 1024 bytes, and the copy then starts at
        // 512.
        status = end >= 2 * uint64_t{kRefs3BootSectorBytes}
                     ? m_pDevice->WriteBytes(end - kRefs3BootSectorBytes, sector,
                                             kRefs3BootSectorBytes, 0)
                     : api::kErrInvalid;
    }
    if (status == api::kOk) {
        offset = 0;
        status = ReadWriteBytes(offset, kRefs3BootSectorBytes, sector, 1);
    }
    if (status == api::kOk) {
        status = m_pDevice->Flush(0);
    }
    m_pMM->Free(sector);
    if (status != api::kOk) {
        return REFS_ERROR(m_pLog, status, kSource);
    }
    m_serialNumber = serial;
    return api::kOk;
}

// Serial and label are independent, and null leaves either unchanged; with both null, even a
// read-only volume gives kOk. The serial is on the device before the label is examined, so a label
// error does not take it back.
Result CFileSystemRefs::SetVolumeInfo(const void* serial, uint32_t serialLength, uint8_t labelKind,
                                      const void* label, VolumeState) {
    if (!m_started || m_pDevice == nullptr) {
        return api::kErrNotMounted;
    }
    if ((serial != nullptr || label != nullptr) && WritesForbidden()) {
        return api::kErrReadOnly;
    }
    if (serial != nullptr) {
        if (serialLength < 8) {
            return REFS_ERROR(m_pLog, api::kErrInvalid, kSource);
        }
        uint64_t number = 0;
        std::memcpy(&number, serial, 8);
        const Result status = WriteSerialNumber(number);
        if (status != api::kOk) {
            return status;
        }
    }
    if (label == nullptr) {
        return api::kOk;
    }
    CUnicodeString text(m_pMM);
    const uint8_t kind = labelKind & kNameKindMask;
    Result status = api::kOk;
    if (kind == kNameUtf8 || kind == kNameLocale || kind == 16) {
        if (static_cast<const char*>(label)[0] != 0) {
            status = text.Init(kind, label, CUnicodeString::kWholeText, m_pStrMan, true);
        }
    } else if (kind == kNameUtf16 || kind == kName16Alt) {
        const auto* units = static_cast<const uint16_t*>(label);
        uint64_t length = 0;
        // The scan can go one unit past the limit: an overlong label yields
        // kRefs3FormatMaxLabelUnits + 1, which the length check below turns into kErrNameTooLong,
        // and the caller's text is not read further than that.
        while (length <= kRefs3FormatMaxLabelUnits && units[length] != 0) {
            ++length;
        }
        if (length != 0) {
            status = text.Init(units, length);
        }
    }
    if (status != api::kOk) {
        return REFS_ERROR(m_pLog, status, kSource);
    }
    const uint32_t units = text.Buffer() != nullptr ? text.Length() : 0;
    if (units > kRefs3FormatMaxLabelUnits) {
        return REFS_ERROR(m_pLog, api::kErrNameTooLong, kSource);
    }
    CmsFailoverBPlusTable* table = m_volumeInfoTable;
    if (table == nullptr) {
        return REFS_ERROR(m_pLog, api::kErrInvalid, kSource);
    }
    // Allocated before the table step, so that after its success only pointer changes are left and
    // the cached label cannot miss the change for lack of memory. The row points into this buffer
    // too.
    auto* copy = static_cast<uint16_t*>(m_pMM->Malloc((size_t{units} + 1) * 2, api::kMallocZero));
    if (copy == nullptr) {
        return REFS_ERROR(m_pLog, api::kErrNoMemory, kSource);
    }
    if (units != 0) {
        std::memcpy(copy, text.Buffer(), size_t{units} * 2);
    }
    copy[units] = 0;
    const uint64_t key = kLabelRow;
    // The stored value has no terminator: a 5-unit label takes 12 bytes in copy and 10 in the row.
    // An empty label is stored as a row without a value.
    const CmsRow row(&key, 8, units != 0 ? copy : nullptr, units * 2);
    status = Refs3RunStep(this, kSource, true, [&](CmsTrCtx* ctx) {
        Result r = table->IsMetaTable() ? table->UpdateMetaRow(ctx, &row)
                                        : table->UpdateInIndex(ctx, &row);
        if (r == api::kNtNotFound) {
            // A volume without a label row gets one.
            r = table->IsMetaTable()
                    ? table->InsertMetaRow(ctx, &row, 90, 0, nullptr, nullptr)
                    : table->AddToIndex(ctx, &row, 90, 0, nullptr, nullptr, nullptr, 0);
        }
        // The pair's trees are on the volume's queue: the next flush or
        // checkpoint writes them.
        return r;
    });
    if (status != api::kOk) {
        m_pMM->Free(copy);
        return REFS_ERROR(m_pLog, status, kSource);
    }
    m_pMM->Free(m_label);
    m_label = copy;
    m_labelLength = uint16_t(units);
    return api::kOk;
}

// Steps through a whole table for the sake of the page reads; the rows themselves are not used. A
// null table counts as done, so the caller can list tables the volume may lack. Running out of
// rows is the normal end and becomes kOk. Cursor and row go back to the context on failure as
// well.
Result CFileSystemRefs::ScanTable(CmsTrCtx* ctx, CmsTable* table) {
    if (table == nullptr) {
        return api::kOk;
    }
    CmsMatchAllCursor* cursor = nullptr;
    CmsRowWithBuffer* row = nullptr;
    Result status = table->EnterTree(ctx);
    if (status == api::kOk) {
        status = ctx->PopCursor(&cursor);
    }
    if (status == api::kOk) {
        status = ctx->PopRow(&row);
    }
    if (status == api::kOk) {
        // The walk starts below every key: an all-zero one of the longest
        // form the volume's tables use (the parent-child table's 32 bytes).
        static const uint8_t kLowest[32] = {};
        const CmsRow start(kLowest, sizeof kLowest, nullptr, 0);
        cursor->ReInit(table, &start);
        uint32_t flags = kRefs3EnumForward;
        for (uint64_t rows = 0;; ++rows) {
            if (rows == kMostScannedRows) {
                status = api::kNtCorruptTable;
                break;
            }
            status = table->Enumerate(ctx, cursor, flags, row, 0);
            flags |= kRefs3EnumStep;
            if (status != api::kOk) {
                if (status == api::kNtNoMoreMatches || status == api::kNtNotFound) {
                    status = api::kOk;
                }
                break;
            }
        }
    }
    if (cursor != nullptr) {
        ctx->PushCursor(cursor);
    }
    if (row != nullptr) {
        ctx->PushRow(row);
    }
    return status;
}

Result CFileSystemRefs::GetVolumeMetaBitmap(api::IDeviceRWBlock* device, api::IMessage* sink,
                                            uint8_t** bitmap, uint64_t* bits, uint32_t* shift,
                                            uint64_t* outside) {
    *bitmap = nullptr;
    // The survey writes nothing, whatever the device allows.
    AttachDevice(device);
    SetReadOnlyMount(true);
    // Only the boot sector's figures are needed at this point: m_clusterCount gives the size of
    // the map, which has to exist before Init starts reading.
    Result status = InitFromBoot(true, nullptr);
    if (status != api::kOk) {
        return status;
    }
    if (m_clusterCount > UINT32_MAX) {
        if (sink != nullptr) {
            sink->PutMessage(api::kMsgInfo, "%s", "Volume is too big to dump it");
        }
        return api::kErrNotSupported;
    }
    // One bit per cluster, rounded up to whole bytes: 20 clusters take 3. The limit above keeps
    // this at 512 MiB or less.
    const size_t bytes = size_t((m_clusterCount + 7) / 8);
    auto* map = static_cast<uint8_t*>(m_pMM->Malloc(bytes, api::kMallocZero));
    if (map == nullptr) {
        return REFS_ERROR(m_pLog, api::kErrNoMemory, kSource);
    }
    std::memset(map, 0, bytes);
    // In place before Init, so that metadata read while mounting is recorded along with what the
    // walks below read.
    SetMetadataReadMap(map);
    api::IDeviceRWBlock* devices[1] = {device};
    uint64_t report = 0;
    status = Init(devices, 1, kRefs3MountReadOnly, &report);
    if (status != api::kOk) {
        REFS_ERROR(m_pLog, status, kSource);
    }
    CmsTrCtx* ctx = m_trctx;
    if (status == api::kOk) {
        CmsTable* tables[] = {
            m_objectTable != nullptr ? m_objectTable->Table() : nullptr,
            m_schemaTable != nullptr ? m_schemaTable->Table() : nullptr,
            m_container != nullptr ? m_container->ContainerTable() : nullptr,
            m_volumeInfoTable,
            m_reparseIndexTable,
        };
        for (CmsTable* table : tables) {
            status = ScanTable(ctx, table);
            if (status != api::kOk) {
                REFS_ERROR(m_pLog, status, kSource);
                break;
            }
        }
        status = EndStep(ctx, status);
    }
    if (status == api::kOk && GetRootDirectory() != nullptr) {
        Refs3EnumerateContext walk;
        status = GetRootDirectory()->DoEnumerate(&walk);
        if (status != api::kOk) {
            REFS_ERROR(m_pLog, status, kSource);
        }
    }
    // Detached on both paths before the map is freed or handed to the caller, as reads made later
    // must not write into it.
    SetMetadataReadMap(nullptr);
    if (status != api::kOk) {
        m_pMM->Free(map);
        return status;
    }
    // The boot sector and its copy are read before the map is kept; a copy
    // of the metadata needs them.
    const uint64_t deviceBytes = device->GetNumberOfBytes();
    // Bits go lowest first: cluster 13 sets bit 5 of byte 1. The last sector can lie beyond the
    // counted clusters, where the map has no bit for it, hence the range check.
    for (const uint64_t at : {uint64_t{0}, deviceBytes - kRefs3BootSectorBytes}) {
        const uint64_t cluster = at >> m_clusterShift;
        if (cluster < m_clusterCount) {
            map[cluster / 8] = uint8_t(map[cluster / 8] | (1u << (cluster % 8)));
        }
    }
    *bitmap = map;
    if (bits != nullptr) {
        *bits = m_clusterCount;
    }
    if (shift != nullptr) {
        *shift = m_clusterShift;
    }
    if (outside != nullptr) {
        *outside = GetReadsOutsideVolume();
    }
    return api::kOk;
}

// Commits after success and aborts after failure; the context is released in both cases. The first
// error wins, so a release error shows only when everything before it succeeded.
Result CFileSystemRefs::EndStep(CmsTrCtx* ctx, Result status) {
    if (status == api::kOk) {
        status = ctx->Commit();
    } else {
        ctx->Abort();
    }
    const Result released = ctx->Release();
    return status == api::kOk ? released : status;
}

// Runs the survey on a temporary volume that is destroyed whether the survey succeeds or not. Once
// the first check has passed, *bitmap is null after a failure; on success the map outlives the
// volume and is the caller's to free.
Result Refs3GetVolumeMetaBitmap(api::IBaseMemoryManager* mm, api::IDeviceRWBlock* device,
                                api::IMessage* sink, uint8_t** bitmap, uint64_t* bits,
                                uint32_t* shift, uint64_t* outside) {
    if (bitmap == nullptr) {
        return api::kErrInvalid;
    }
    *bitmap = nullptr;
    if (mm == nullptr || device == nullptr) {
        return api::kErrInvalid;
    }
    CFileSystemRefs* volume = CFileSystemRefs::Create(mm, nullptr, nullptr, nullptr);
    if (volume == nullptr) {
        return api::kErrNoMemory;
    }
    const Result status = volume->GetVolumeMetaBitmap(device, sink, bitmap, bits, shift, outside);
    volume->Destroy();
    return Refs3Boundary(status);
}

}  // namespace VOZD
