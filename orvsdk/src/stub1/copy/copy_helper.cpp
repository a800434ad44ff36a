// One partition of a disk copy: created at exactly its planned start, its
// data copied by the data step, deleted again when the copy fails.

#include "copy_helper.h"

#include <cstring>
#include <memory>
#include <vector>

#include "copy_core.h"
#include "copy_flags.h"
#include "core/api/result_codes.h"
#include "macxio/bio.h"
#include "runtime/log_api.h"
#include "stub1/comp.h"
#include "stub1/disk.h"
#include "stub1/engine_services.h"
#include "stub1/model_root.h"
#include "stub1/oper_statistic.h"
#include "stub1/part.h"
#include "stub1/partdyn.h"
#include "stub1/windows_fixups.h"
#include "zodure/layout_ini.h"
#include "zodure/zodure.h"

namespace {

constexpr int32_t kKeyNoHideTargets = 34;
constexpr uint32_t kCodeCopyResizeImpossible = 0x11151;

bool Setting(int32_t key) {
    return GetLayoutKeyValue(CModelRoot::GetLayout(), key) != 0;
}

uint64_t ToTargetSectors(uint64_t sectors, uint32_t from, uint32_t to) {
    if (from == 0 || to == 0) {
        return sectors;
    }
    return (sectors * from + to - 1) / to;
}

// Locks taken here, released on every return.
struct Held {
    CPartition* source = nullptr;
    CPartition* created = nullptr;
    bool createdLocked = false;
    ~Held() {
        if (created != nullptr && createdLocked) {
            created->UnLock();
        }
        if (source != nullptr) {
            source->UnLock();
        }
    }
};

}  // namespace

void CopyPartitionIdentity(CPartition* source, CPartition* target, bool metaIds) {
    if (source == nullptr || target == nullptr) {
        return;
    }
    auto own = std::make_unique<_PARTITION_INFO>();
    target->GetInfo(own.get(), 0, 0, 0);
    const _PARTITION_INFO* from = source->GetInfoPtr();
    std::memcpy(own->raw + _PARTITION_INFO::kOffVolumeLabel,
                from->raw + _PARTITION_INFO::kOffVolumeLabel, _PARTITION_INFO::kVolumeLabelSize);
    std::memcpy(own->raw + _PARTITION_INFO::kOffSerialBytes,
                from->raw + _PARTITION_INFO::kOffSerialBytes, _PARTITION_INFO::kSerialBytesSize);
    own->set_u8(_PARTITION_INFO::kOffSerialLength, from->u8(_PARTITION_INFO::kOffSerialLength));
    own->set_u16(_PARTITION_INFO::kOffNtfsVersion, from->u16(_PARTITION_INFO::kOffNtfsVersion));
    if (metaIds) {
        own->set_u32(_PARTITION_INFO::kOffIdWord, from->u32(_PARTITION_INFO::kOffIdWord));
    }
    std::memcpy(target->GetInfoPtr()->raw + _PARTITION_INFO::kOffVolumeLabel,
                own->raw + _PARTITION_INFO::kOffVolumeLabel, _PARTITION_INFO::kVolumeLabelSize);
    std::memcpy(target->GetInfoPtr()->raw + _PARTITION_INFO::kOffSerialBytes,
                own->raw + _PARTITION_INFO::kOffSerialBytes, _PARTITION_INFO::kSerialBytesSize + 1);
    target->GetInfoPtr()->set_u16(_PARTITION_INFO::kOffNtfsVersion,
                                  own->u16(_PARTITION_INFO::kOffNtfsVersion));
    if (metaIds) {
        target->GetInfoPtr()->set_u32(_PARTITION_INFO::kOffIdWord,
                                      own->u32(_PARTITION_INFO::kOffIdWord));
    }
    if (target->IsGPT() && source->IsGPT()) {
        target->SetVolumeGptTypeGUID(source->GetVolumeGptTypeGUID());
        target->SetGPTAttributes(source->GetGPTAttributes());
        if (metaIds) {
            target->SetVolumeGptGUID(source->GetVolumeGptGUID());
        }
    }
    if (metaIds && target->IsDynamic()) {
        static_cast<CDynamicVolume*>(target)->SetVolumeDynGUID(source->GetVolumeDynGUID());
    }
}

uint32_t CopyPartitionHelper(CComputer* computer, CDisk* targetDisk, CPartition* source,
                             unsigned long long newStart, unsigned long long newSize,
                             const _COPY_INFO* request, size_t requestLength, int bFixFsAndCopy,
                             float startPercent, float endPercent) {
    if (targetDisk == nullptr || source == nullptr || request == nullptr ||
        !CopyRequestListsFit(request, requestLength)) {
        return ORV_ERROR(api::kEngBadParam);
    }
    logprintfp(
        "CopyPartitionHelper:entry. Source partition: %s, newStart: 0x%llx, newSize: 0x%llx, "
        "bFixFsAndCopy: %u\n",
        CPartition::PartitionGetDescription(source), newStart, newSize, unsigned(bFixFsAndCopy));
    // The options changed below stay with this partition.
    std::vector<uint8_t> privateCopy(reinterpret_cast<const uint8_t*>(request),
                                     reinterpret_cast<const uint8_t*>(request) + requestLength);
    auto* info = reinterpret_cast<_COPY_INFO*>(privateCopy.data());
    stub1PutStatPercentLimits(startPercent, startPercent);

    Held held;
    CPartition* created = nullptr;
    bool resizeAfter = false;
    uint32_t result = 0;
    uint32_t resizeResult = 0;
    bool partial = false;
    do {
        result = CheckAndCorrectFlags(CCopyFlagsWrapper(info, nullptr, nullptr), source, targetDisk,
                                      newStart);
        if (result != 0) {
            break;
        }
        uint64_t options = CopyOptions(info);
        const bool fileLevel = (options & CCopyFlagsWrapper::kFileLevel) != 0;
        const bool syncFiles = (options & CCopyFlagsWrapper::kSyncFiles) != 0;
        const unsigned srcLive = CopySrcLiveFs(options);
        const uint32_t ss = source->GetSectorSize();
        const uint32_t ts = targetDisk->GetSectorSize();

        // Size: a source that fits at its own size is copied so and grown
        // afterwards.
        uint64_t createSize = newSize;
        CPartition* block = targetDisk->GetPartByAddress(newStart);
        if (block != nullptr && (options & CCopyFlagsWrapper::kAutoresize) != 0 && !fileLevel) {
            const uint64_t size0 = ToTargetSectors(source->GetVolumeSize(), ss, ts);
            const bool fits = size0 != 0 && newStart >= block->GetStart() &&
                              newStart + size0 - 1 <= block->GetEnd();
            if (fits) {
                options &= ~CCopyFlagsWrapper::kAutoresize;
                SetCopyOptions(info, options);
                createSize = size0;
                resizeAfter = size0 != newSize;
            } else if ((options & CCopyFlagsWrapper::kPartRawCopy) != 0) {
                errprintf(__FILE__, __LINE__, kCodeCopyResizeImpossible,
                          "Simultaneously copy&resize is required but not possible.");
                result = ORV_ERROR(kCodeCopyResizeImpossible);
                break;
            }
        }

        // Hot processing of the source.
        CPartition::hotProcessingModes mode = CPartition::hpOff;
        int liveSource = 0;
        if (fileLevel && !syncFiles && srcLive == 1 && source->IsLiveFsAvailable(nullptr)) {
            liveSource = 1;
        } else {
            result = source->GetHotProcessingMode(
                mode, (options & CCopyFlagsWrapper::kPartRawCopy) != 0,
                (options & CCopyFlagsWrapper::kAutoresize) != 0,
                (options & CCopyFlagsWrapper::kVSSCopy) != 0, info->u32(_COPY_INFO::kOffHBOptions));
            if (result != 0) {
                ORV_ERROR(result);
            } else if (mode == CPartition::hpOff) {
                result = source->LockToRead();
                if (result != 0) {
                    ORV_ERROR(result);
                } else {
                    held.source = source;
                }
            }
            if (result == kBioErrRestartNeeded && fileLevel && !syncFiles && srcLive == 0 &&
                source->IsLiveFsAvailable(nullptr)) {
                logprintfp("Lock is denied, use LiveFs copy.\n");
                liveSource = 1;
                result = 0;
            }
        }
        if (result != 0) {
            ORV_ERROR(result);
            break;
        }

        logprintfp("Create target partition. Start: 0x%llx. Size: 0x%llx\n", newStart,
                   static_cast<unsigned long long>(createSize));
        result = targetDisk->CreatePartition1(source->GetType(), newStart, createSize, &created, 0);
        if (result != 0 || created == nullptr) {
            result = ORV_ERROR(result != 0 ? result : uint32_t(kBioErrInternal));
            created = nullptr;
            break;
        }
        held.created = created;

        logprintfp("Set type GUID, update hidden flag if necessary and commit.\n");
        CopyPartitionIdentity(source, created, (options & CCopyFlagsWrapper::kHddMetaIDCopy) != 0);
        if (created->IsPrimary() && !created->IsExtended() && !created->IsOEM() &&
            !Setting(kKeyNoHideTargets) && (!source->IsGPT() || source->IsRetained())) {
            created->HidePartition(0);
        }
        result = targetDisk->Commit(0, 1);
        if (result != 0) {
            ORV_ERROR(result);
            break;
        }
        if ((options & CCopyFlagsWrapper::kKeepEncrypted) != 0) {
            result = ORV_ERROR(api::kEngNotImplemented);
            break;
        }
        if (fileLevel && source->IsFormatted()) {
            const uint8_t type = (options & CCopyFlagsWrapper::kCustomFsType) != 0
                                     ? info->u8(_COPY_INFO::kOffCustomFs)
                                     : uint8_t(0xFF);
            const uint32_t f = created->FormatAsPart(source, type);
            if (f == api::kEngUnknownPartType) {
                logprintfp("Format target part as source failed, err = 0x%x\n", f);
            } else if (f != 0) {
                result = ORV_ERROR(f);
                break;
            }
        }
        logprintfp("Lock created partition. %s\n", CPartition::PartitionGetDescription(created));
        result = created->LockToWrite(1, 1);
        if (result != 0) {
            ORV_ERROR(result);
            break;
        }
        held.createdLocked = true;
        if (IsBrkEnabled() && GetBreakFlags() != 0) {
            BrokenOp = 1;
            result = ORV_ERROR(kBioErrAborted);
            break;
        }
        if ((options & CCopyFlagsWrapper::kSkipRegistryFixups) == 0) {
            logprintfp("Copy partition using CopyPartitionCore.\n");
            unsigned long long size = ToTargetSectors(source->GetFSSize(), ss, ts);
            result = CopyPartitionCore(computer, source, created, info, mode, size, bFixFsAndCopy,
                                       liveSource, 0, startPercent, endPercent);
            if (result != 0 && fileLevel &&
                (source->IsProcessOneToOne(true) ||
                 (!liveSource && !source->IsActionEnable(CPartition::pafX4)))) {
                // The partition stays, prepared but without its files: the
                // caller learns that the copy is not whole.
                logprintf("Skip file-level copy partition %s\n",
                          CPartition::PartitionGetDescription(source));
                ORV_ERROR(result);
                partial = true;
                result = 0;
            } else if (result != 0) {
                ORV_ERROR(result);
                break;
            }
        }

        stub1PutStatPercentLimits(endPercent, endPercent);
        if (CBaseObj::m_writeEnable && created->IsHFS()) {
            logprintf("Update serial number on target partition.\n");
            uint8_t serial[16] = {};
            const uint64_t first = GtHsTime();
            const uint64_t second = GtHsTime();
            std::memcpy(serial, &first, 8);
            std::memcpy(serial + 8, &second, 8);
            created->ChangeSerialNumber(serial);
        }
        created->GetInfo(nullptr, 0, 0, 0);
        created->CorrectPartIDByFSType();
        if (CBaseObj::m_writeEnable) {
            if ((options & (CCopyFlagsWrapper::kNoBootFixups |
                            CCopyFlagsWrapper::kSkipRegistryFixups)) == 0) {
                logprintf("Make boot fix ups, if required.\n");
                created->CorrectBootRecord();
                created->CorrectBootStatFile();
            }
            if ((options & CCopyFlagsWrapper::kEsxiFixup) != 0) {
                logprintf("Make ESXi fixup.\n");
                if (IWindowsFixups* fixups = WindowsFixups()) {
                    uint32_t esxi = 0;
                    fixups->FixVMWareEsxi(created, 1, &esxi);
                }
            }
        }
        created->UnLock();
        held.createdLocked = false;
        if (resizeAfter) {
            resizeResult = created->Resize(
                newSize, 0, 0, (options & CCopyFlagsWrapper::kSurfaceTest) != 0 ? 1 : 0);
        }
        if (!CBaseObj::m_writeEnable && source->IsEncryptedByBitlocker()) {
            const bool keep = (options & CCopyFlagsWrapper::kKeepEncrypted) != 0;
            if (!keep || source->IsSystem()) {
                _CRIT_MESSAGE note{getMessage(keep ? 947 : 946), 0x80000000u};
                CritAns(273, reinterpret_cast<int32_t*>(&note));
            }
        }
    } while (false);

    if (result == 0) {
        if (resizeResult != 0) {
            errprintf(__FILE__, __LINE__, 0, "Can not resize copied partition.");
            result = resizeResult;
        } else if (partial) {
            result = api::kEngCopyPartial;
        }
    } else {
        errprintf(__FILE__, __LINE__, result, "Can not copy partition.");
        if (created != nullptr) {
            if (held.createdLocked) {
                created->UnLock();
                held.createdLocked = false;
            }
            logprintfp("Delete target partition.\n");
            held.created = nullptr;
            const uint32_t d = targetDisk->DeletePartition(created, 0, 1, 0);
            targetDisk->Commit(0, 1);
            if (d == kBioErrAborted) {
                result = d;
            }
        }
    }
    logprintfp("CopyPartitionHelper:return. arg0=0x%08x\n", result);
    return result;
}
