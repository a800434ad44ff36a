// The volume queries: sizes, serial number and label, and the damage count.
#include <algorithm>
#include <cstring>

#include "vozd/src/refs/refs1_bptree.h"
#include "vozd/src/refs/refs1_fs.h"
#include "vozd/src/refs/refs1_table.h"
#include "vozd/src/refs/refs1_trctx.h"
#include "vozd/src/refs/refs_boot.h"
#include "vozd/src/refs/refs_rows.h"
#include "vozd/src/refs/refs_status.h"
#include "vozd/src/unicode_string.h"

namespace VOZD {

namespace {

constexpr uint32_t kBootSectorBytes = 512;
constexpr uint32_t kLabelMaxBytes = 0xFFFE;
constexpr uint32_t kLabelLogFullAttempts = 4;

}  // namespace

Result CFileSystemRefs1::BoundaryStatus(Result status) {
    return RefsBoundaryStatus(status, true);
}

void CFileSystemRefs1::NoteDamage(const char* what, uint64_t id) {
    ++m_damageCount;
    if (m_pLog != nullptr) {
        m_pLog->Trace(2, 0, "refs1: damage: %s (object 0x%llx)", what != nullptr ? what : "",
                      static_cast<unsigned long long>(id));
    }
}

uint32_t CFileSystemRefs1::OrphanName(uint64_t packed, uint16_t name[16]) {
    static const char digits[] = "0123456789ABCDEF";
    uint32_t count = 0;
    for (int shift = 60; shift >= 0; shift -= 4) {
        const uint32_t digit = uint32_t(packed >> shift) & 0xF;
        if (digit == 0 && count == 0) {
            continue;
        }
        name[count++] = uint16_t(digits[digit]);
    }
    return count;
}

Result CFileSystemRefs1::GetVolumeInfo(uint64_t* freeClusters, uint64_t* totalClusters,
                                       uint32_t* bytesPerCluster, void* serial, uint32_t serialSize,
                                       uint32_t* serialLength, uint8_t labelKind, void* label,
                                       uint32_t labelSize, VolumeState*, uint32_t* bytesPerSector) {
    if (m_started == 0) {
        return api::kErrNotMounted;
    }
    if (bytesPerCluster != nullptr) {
        *bytesPerCluster = kRefs1ClusterSize;
    }
    if (totalClusters != nullptr) {
        *totalClusters = m_pageCount / kRefs1BlocksPerCluster;
    }
    if (freeClusters != nullptr) {
        // The reserves and the running reservations are not free to the
        // framework; the deallocated counts come back at the next checkpoint.
        const uint64_t free = FreeCount();
        const uint64_t held =
            m_firstReserve.Held + m_spareCapacity.Held + m_reservedCount + m_secondReservedCount;
        *freeClusters = (free > held ? free - held : 0) / kRefs1BlocksPerCluster;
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
        const uint16_t* units = m_label;
        const uint32_t count = m_label != nullptr ? m_labelLength : 0;
        if ((labelKind & kNameKindMask) == kNameUtf8) {
            auto* text = static_cast<char*>(label);
            std::memset(text, 0, labelSize);
            uint64_t length = 0;
            if (count != 0 && m_pStrMan != nullptr &&
                m_pStrMan->Convert(api::kStrUtf16, units, count, api::kStrUtf8, text, labelSize - 1,
                                   &length) == 0) {
                text[std::min<uint64_t>(length, labelSize - 1)] = 0;
            } else {
                text[0] = 0;
            }
            text[labelSize - 1] = 0;
        } else {
            auto* out = static_cast<uint16_t*>(label);
            const uint32_t n = std::min(count, labelSize - 1);
            if (n != 0) {
                std::memcpy(out, units, size_t{n} * 2);
            }
            out[n] = 0;
        }
    }
    if (bytesPerSector != nullptr) {
        *bytesPerSector = m_bytesPerSector;
    }
    return api::kOk;
}

Result CFileSystemRefs1::SetVolumeInfo(const void* serial, uint32_t serialLength, uint8_t labelKind,
                                       const void* label, VolumeState) {
    if (m_started == 0 || m_pDevice == nullptr) {
        return api::kErrNotMounted;
    }
    if ((serial != nullptr || label != nullptr) && !MayWrite()) {
        return api::kErrReadOnly;
    }
    if (serial != nullptr) {
        if (serialLength < 8) {
            return REFS_ERROR(m_pLog, api::kErrInvalid, "fsrefs");
        }
        uint64_t number = 0;
        std::memcpy(&number, serial, 8);
        const uint32_t sectorSize =
            std::max<uint32_t>(m_pDevice->GetSectorSize(), kBootSectorBytes);
        auto* sector = static_cast<uint8_t*>(m_pMM->Malloc(sectorSize, api::kMallocZero));
        if (sector == nullptr) {
            return REFS_ERROR(m_pLog, api::kErrNoMemory, "fsrefs");
        }
        std::memset(sector, 0, sectorSize);
        Result status = m_pDevice->ReadBytes(0, sector, kBootSectorBytes, 0);
        auto* boot = reinterpret_cast<RefsBoot*>(sector);
        // The checksum covers what the boot test reads: BootSize bytes. A
        // size the test would refuse is not rewritten.
        const uint32_t bootSize = boot->BootSize;
        if (status == api::kOk && (bootSize < 4 || bootSize > kBootSectorBytes)) {
            status = api::kErrInconsistent;
        }
        if (status != api::kOk) {
            m_pMM->Free(sector);
            return REFS_ERROR(m_pLog, status, "fsrefs");
        }
        boot->SerialNumber = number;
        boot->BootCheckSum = boot->CheckSum(bootSize);
        status = m_pDevice->WriteBytes(0, sector, kBootSectorBytes, 0);
        if (status != api::kOk) {
            m_pMM->Free(sector);
            return REFS_ERROR(m_pLog, status, "fsrefs");
        }
        // The alternative copy lives in the device's last 512 bytes.
        const uint64_t end = m_pDevice->GetNumberOfBytes();
        status = end >= 2 * uint64_t{kBootSectorBytes}
                     ? m_pDevice->WriteBytes(end - kBootSectorBytes, sector, kBootSectorBytes, 0)
                     : api::kErrInvalid;
        m_pMM->Free(sector);
        if (status != api::kOk) {
            return REFS_ERROR(m_pLog, status, "fsrefs");
        }
        m_serialNumber = number;
    }
    if (label == nullptr) {
        return api::kOk;
    }

    CUnicodeString text(m_pMM);
    const uint8_t kind = labelKind & kNameKindMask;
    Result status = api::kOk;
    if (kind == kNameUtf8 || kind == kNameLocale || kind == kNameLocale2) {
        if (static_cast<const char*>(label)[0] != 0) {
            status = text.Init(kind, label, CUnicodeString::kWholeText, m_pStrMan, true);
        }
    } else if (kind == kNameUtf16 || kind == kName16Alt) {
        const auto* units = static_cast<const uint16_t*>(label);
        uint64_t length = 0;
        while (length <= kLabelMaxBytes / 2 && units[length] != 0) {
            ++length;
        }
        if (length > kLabelMaxBytes / 2) {
            return REFS_ERROR(m_pLog, api::kErrNameTooLong, "fsrefs");
        }
        if (length != 0) {
            status = text.Init(units, length);
        }
    }
    if (status != api::kOk) {
        return REFS_ERROR(m_pLog, status, "fsrefs");
    }
    const uint32_t units = text.Buffer() != nullptr ? text.Length() : 0;
    if (uint64_t{units} * 2 > kLabelMaxBytes) {
        return REFS_ERROR(m_pLog, api::kErrNameTooLong, "fsrefs");
    }
    if (m_volumeInfoTable == nullptr || m_trctx == nullptr) {
        return REFS_ERROR(m_pLog, api::kErrInvalid, "fsrefs");
    }
    uint16_t* copy =
        static_cast<uint16_t*>(m_pMM->Malloc((size_t{units} + 1) * 2, api::kMallocZero));
    if (copy == nullptr) {
        return REFS_ERROR(m_pLog, api::kErrNoMemory, "fsrefs");
    }
    if (units != 0) {
        std::memcpy(copy, text.Buffer(), size_t{units} * 2);
    }
    copy[units] = 0;

    const uint64_t keyNumber = kRefs1LabelRow;
    CmsRow row(&keyNumber, 8, units != 0 ? copy : nullptr, units * 2);
    CmsTrCtx1* ctx = m_trctx;
    // A full log is answered by a checkpoint and a new attempt, a few times.
    for (uint32_t attempt = 0;; ++attempt) {
        status = m_volumeInfoTable->HasMetaKeys() ? m_volumeInfoTable->UpdateMetaRow(ctx, &row)
                                                  : m_volumeInfoTable->UpdateInIndex(ctx, &row);
        if (status == api::kNtNotFound) {
            // A volume without a label row gets one.
            status = m_volumeInfoTable->InsertRow(ctx, &row, 90, 0);
        }
        if (status == api::kOk) {
            status = ctx->Commit(false);
        }
        if (status != api::kNtLogFull || attempt + 1 >= kLabelLogFullAttempts) {
            break;
        }
        ctx->Abort();
        FlushFlags(ctx, 3, m_userData, m_userDataLength);
        ctx->Commit(false);
    }
    if (status != api::kOk) {
        ctx->Abort();
        m_pMM->Free(copy);
        ctx->Release();
        // A label the row cannot hold is a name too long.
        status = status == api::kNtFileTooLarge ? api::kErrNameTooLong : BoundaryStatus(status);
        return REFS_ERROR(m_pLog, status, "fsrefs");
    }
    ctx->Release();
    if (m_label != nullptr) {
        m_pMM->Free(m_label);
    }
    if (units == 0) {
        m_pMM->Free(copy);
        m_label = nullptr;
    } else {
        m_label = copy;
    }
    m_labelLength = units;
    return api::kOk;
}

}  // namespace VOZD
