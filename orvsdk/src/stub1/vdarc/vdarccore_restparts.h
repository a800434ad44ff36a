// Single partitions restored out of an archive whose drives are connected
// as disks, onto named targets or the places they were backed up from.
#pragma once

#include <cstdint>

#include "stub1/ptrs_list.h"
#include "stub1/vdarc/vdarccore_desc.h"
#include "stub1/vdarc/vdarcsupp_select.h"

class CComputer;
class CDisk;
class CLogFile;
struct _STUB_FILE_INFO;

namespace VD_ArcCore {

// 0 when every selected partition was restored or skipped.
uint32_t VD_ArcCore_RestoreParts(CComputer* computer, CLogFile* log,
                                 PtrsList<_VDPartSelect>* selection, uint8_t rawPolicy,
                                 uint8_t priority, bool metadataOnly, bool jobDatabaseArchive,
                                 CComputer* privateModel, PtrsList<CDisk>* sourceDisks,
                                 _VDTargetRDesc* target, const _STUB_FILE_INFO* archiveLocation,
                                 bool* bitLockerNote);

}  // namespace VD_ArcCore
