// The archive descriptor a virtual-drive backup builds from what its copy
// did: one disk record per new drive, one partition record per partition,
// identity, chain place, mask lists, names, times and container options.
// A password-protected archive whose cipher or key cannot be made gets no
// descriptor at all: the backup fails rather than store an unprotected one.
#pragma once

#include <cstddef>
#include <cstdint>

#include "orv/acts.h"
#include "stub1/ptrs_list.h"
#include "stub1/vdarc/vdarccore_desc.h"
#include "stub1/vdarc/vdarccore_records.h"

class CDisk;
class CLogFile;
class CModelRoot;
class CPartition;

namespace VD_ArcCore {

// The new descriptor into *out (the caller frees it with
// VD_Arc_FreeVDArc). `request` is the act's record (act 833 for a base,
// act 834 for an increment) of `requestLength` bytes. 0, 0x10060 (no out,
// an increment without parent), 0x1101A (a record too short), 0x10010 (a
// source disk or partition without descriptor), 0x1104E (a partition the
// copy never marked), 0x10022 (a logical partition before any extended
// one), 0x11001 (no cipher factory for a password), 0x10095 (the cipher or
// key could not be made). Nothing is handed out on failure.
uint32_t VD_ArcCoreBackup_CreateVDArc(
    CModelRoot* manager, VD_Arc::VDArc** out, CDisk** disks, DiskBList* diskDescs,
    PartBList* partDescs, PtrsList<char>* drivePaths,
    PtrsList<_VIRTUAL_DRIVE_BASIC_INFO>* basicInfos, const _STUB_FILE_INFO* indexLocation,
    bool increment, const void* request, size_t requestLength, unsigned long long startTime,
    bool flag4, bool flag5, bool hyperV, bool flag7, CLogFile* log,
    const VD_Arc::_VDGuid* archiveKey, VD_Arc::VDArc* parentArchive, unsigned chainNumber);

}  // namespace VD_ArcCore
