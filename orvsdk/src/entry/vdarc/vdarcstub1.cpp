// The virtual-drive archive acts: the table of the range and the full
// backup of disks into new virtual drives.
#include <cstddef>
#include <cstdint>

#include "core/api/result_codes.h"
#include "entry/stub1man.h"
#include "entry/unbuilt_act.h"
#include "orv/acts.h"
#include "runtime/log_api.h"

uint32_t CStubMan::ActVDCodes(int32_t code, void* record, size_t length, _STUBACTION* pending) {
    switch (code) {
        case 833:
            return VD_Backup(record, length, pending, nullptr, nullptr, nullptr, nullptr, nullptr,
                             false, true, true, false, false, false, false, nullptr, nullptr);
        case 834:
            return VD_BackupIncrement(record, length, pending, nullptr, nullptr, nullptr,
                                      0xFFFFFFFFu, nullptr, false, true, nullptr, false);
        case 835:
            return VD_Restore(record, length, pending);
        case 836:
            return VD_BackupHv(record, length, pending);
        case 837:
            return VD_BackupHvIncrement(record, length, pending);
        case 838:
            return VD_RestoreHv(record, length, pending);
        case 839:
            return VD_BackupVss(record, length, pending);
        case 840:
            return VD_BackupJdb(record, length, pending);
        case 848:
            return VD_QueryHvMachines(record, length, 1);
        case 849:
            return VD_QueryHvMachineSnapshots(record, length);
        case 850:
            return VD_RestoreGetChangedDisksNumber(record, length);
        case 851:
            return VD_RestoreGetChangedPartsNumber(record, length);
        case 852:
            return VD_GetArcInfo(record, length);
        case 853:
            return VD_GetArcDiskInfo(record, length);
        case 854:
            return VD_GetArcPartInfo(record, length);
        case 855:
            return VD_QueryArcVolumeParts(record, length);
        case 856:
            return VD_QueryArcPartDependences(record, length);
        case 857:
        case 858:
            return VD_DeleteMergeArc(record, length, code == 857 ? 1 : 0);
        case 859:
            return VD_PinArc(record, length);
        case 860:
            return VD_ChangeArcLabel(record, length);
        case 861:
            return VD_AddArcToArchiveDB(record, length);
        case 862:
            return VD_DeleteArcFromArchiveDB(record, length);
        case 863:
            return VD_CheckArcIntegrity(record, length);
        case 864:
            return VD_GetArcTree(record, length);
        case 865:
        case 866:
            return VD_GetArcVolumeRWBlock(record, length, code == 865 ? 1 : 0, 1);
        case 867:
            return VD_GetArcItemSourceObject(record, length);
        case 868:
            return VD_CreateArcIndex(record, length);
        case 869:
            return VD_ExportArc(record, length, nullptr, nullptr);
        case 870:
            return VD_CreateArcBootTest(record, length);
        case 871:
            return VD_MountArcPart(record, length);
        case 872:
            return VD_ConvertArcToVM(record, length);
        default:
            return api::kEngBadOpCode;
    }
}

uint32_t CStubMan::VD_Backup(void* record, size_t length, _STUBACTION*,
                             _VIRTUAL_DRIVES_ARCHIVE_SELECTOR**, const char*, const void*,
                             CLogFile*, PtrsList<_VIRTUAL_DRIVE_INFO>*, bool, bool, bool, bool,
                             bool, bool, bool, const uint8_t*,
                             PtrsList<_VIRTUAL_DRIVE_BASIC_INFO>*) {
    return UnbuiltAct(record, length, sizeof(_BACKUP_TO_VIRTUAL_DRIVES_INFO));
}

// Hyper-V machines, the system state and the job database are Windows
// sources: this platform has none.
uint32_t CStubMan::VD_BackupHv(void*, size_t, _STUBACTION*) {
    return api::kEngBadOpCode;
}

uint32_t CStubMan::VD_BackupHvIncrement(void*, size_t, _STUBACTION*) {
    return api::kEngBadOpCode;
}

uint32_t CStubMan::VD_RestoreHv(void*, size_t, _STUBACTION*) {
    return api::kEngBadOpCode;
}

uint32_t CStubMan::VD_BackupVss(void*, size_t, _STUBACTION*) {
    return api::kEngBadOpCode;
}

uint32_t CStubMan::VD_BackupJdb(void*, size_t, _STUBACTION*) {
    return api::kEngBadOpCode;
}
