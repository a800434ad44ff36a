// Burning, export, boot test and conversion of archives.
#include "entry/vdarc/vdarcsuppop_export.h"

#include "core/api/result_codes.h"
#include "entry/stub1man.h"

namespace VD_ArcSuppOp {

uint32_t VD_ArcSuppOp_Burn(CStubMan*, _EXPORT_VIRTUAL_DRIVES_ARCHIVE_INFO*,
                           _BACKUP_TO_VIRTUAL_DRIVES_INFO*, VD_Arc::VDArc*,
                           PtrsList<VD_ArcCore::_VDPartSelect>*, uint64_t, CLogFile*) {
    return api::kEngNotImplemented;
}

uint32_t VD_ArcSuppOp_BurnItem(CStubMan*, CBaseObj*, unsigned, _EXPORT_VIRTUAL_DRIVES_ARCHIVE_INFO*,
                               _BACKUP_TO_VIRTUAL_DRIVES_INFO*, PtrsList<CPartition>*, const char*,
                               unsigned long) {
    return api::kEngNotImplemented;
}

uint32_t VD_ArcSuppOp_ExportVDArc(CStubMan*, VD_Arc::VDArcListItem*,
                                  _EXPORT_VIRTUAL_DRIVES_ARCHIVE_INFO*,
                                  _VIRTUAL_DRIVES_ARCHIVE_SELECTOR**, const char*,
                                  PtrsList<_VIRTUAL_DRIVE_INFO>*, CLogFile*, bool, bool) {
    return api::kEngNotImplemented;
}

uint32_t VD_ArcSuppOp_CreateVDArcBootTest(CStubMan*, VD_Arc::VDArcListItem*, unsigned, const char*,
                                          CLogFile*) {
    return api::kEngNotImplemented;
}

uint32_t VD_ArcSuppOp_ConvertVDArcToVM(CStubMan*, VD_Arc::VDArcListItem*,
                                       _CONVERT_VIRTUAL_DRIVES_ARCHIVE_TO_VM_INFO*, CLogFile*) {
    return api::kEngNotImplemented;
}

}  // namespace VD_ArcSuppOp
