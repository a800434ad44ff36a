// Burning archives to optical media, export of an archive into another
// container, its boot test and its conversion into a virtual machine.
#pragma once

#include <cstdint>

#include "stub1/ptrs_list.h"

class CBaseObj;
class CLogFile;
class CPartition;
class CStubMan;
struct _BACKUP_TO_VIRTUAL_DRIVES_INFO;
struct _CONVERT_VIRTUAL_DRIVES_ARCHIVE_TO_VM_INFO;
struct _EXPORT_VIRTUAL_DRIVES_ARCHIVE_INFO;
struct _VIRTUAL_DRIVE_INFO;
struct _VIRTUAL_DRIVES_ARCHIVE_SELECTOR;
namespace VD_Arc {
struct VDArc;
struct VDArcListItem;
}  // namespace VD_Arc
namespace VD_ArcCore {
struct _VDPartSelect;
}

namespace VD_ArcSuppOp {

uint32_t VD_ArcSuppOp_Burn(CStubMan* manager, _EXPORT_VIRTUAL_DRIVES_ARCHIVE_INFO* exportRequest,
                           _BACKUP_TO_VIRTUAL_DRIVES_INFO* backup, VD_Arc::VDArc* archive,
                           PtrsList<VD_ArcCore::_VDPartSelect>* selection, uint64_t excludeMaskList,
                           CLogFile* log);
uint32_t VD_ArcSuppOp_BurnItem(CStubMan* manager, CBaseObj* object, unsigned archiveNumber,
                               _EXPORT_VIRTUAL_DRIVES_ARCHIVE_INFO* exportRequest,
                               _BACKUP_TO_VIRTUAL_DRIVES_INFO* backup,
                               PtrsList<CPartition>* partitions, const char* maskList,
                               unsigned long maskListLength);
uint32_t VD_ArcSuppOp_ExportVDArc(CStubMan* manager, VD_Arc::VDArcListItem* archive,
                                  _EXPORT_VIRTUAL_DRIVES_ARCHIVE_INFO* request,
                                  _VIRTUAL_DRIVES_ARCHIVE_SELECTOR** newArchive,
                                  const char* jobName, PtrsList<_VIRTUAL_DRIVE_INFO>* templates,
                                  CLogFile* log, bool progress, bool writeIndex);
uint32_t VD_ArcSuppOp_CreateVDArcBootTest(CStubMan* manager, VD_Arc::VDArcListItem* archive,
                                          unsigned hypervisor, const char* utilityFile,
                                          CLogFile* log);
uint32_t VD_ArcSuppOp_ConvertVDArcToVM(CStubMan* manager, VD_Arc::VDArcListItem* archive,
                                       _CONVERT_VIRTUAL_DRIVES_ARCHIVE_TO_VM_INFO* request,
                                       CLogFile* log);

}  // namespace VD_ArcSuppOp
