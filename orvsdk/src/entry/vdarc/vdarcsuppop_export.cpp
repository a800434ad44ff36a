// Export of an archive item: its drives connected for the run, the items
// chosen on them, then a new archive made by the backup act or discs by
// the burn.
#include "entry/vdarc/vdarcsuppop_export.h"

#include <cstring>
#include <memory>
#include <vector>

#include "core/api/result_codes.h"
#include "entry/stub1man.h"
#include "entry/vdarc/vdarcsuppop_export_util.h"
#include "orv/acts.h"
#include "runtime/log_api.h"
#include "stub1/disk.h"
#include "stub1/model_root.h"
#include "stub1/part.h"
#include "stub1/vdarc/vdarccore_handles.h"
#include "stub1/vdarc/vdarccore_list.h"
#include "stub1/vdarc/vdarcsupp_info.h"
#include "stub1/vdarc/vdarcsupp_restore.h"
#include "stub1/vdarc/vdarcsupp_select.h"
#include "stub1/vdarc/vdarcsuppop_check.h"
#include "stub1/vdarc/vdarcsuppop_log.h"

namespace VD_ArcSuppOp {

namespace {

using E = _EXPORT_VIRTUAL_DRIVES_ARCHIVE_INFO;
using K = _BACKUP_TO_VIRTUAL_DRIVES_INFO;
using VD_ArcCore::_VDPartSelect;

// Both the index file and the target on one partition that the file-system
// library reaches: the drives may be opened for writing.
bool SameLibraryPartition(const _STUB_FILE_INFO& index, const _STUB_FILE_INFO& target) {
    if (index.isVozdPath == 0 || target.isVozdPath == 0) {
        return false;
    }
    CPartition* a = SFI_GetVozdPart(&index, nullptr, nullptr);
    CPartition* b = SFI_GetVozdPart(&target, nullptr, nullptr);
    return a != nullptr && b != nullptr && a->GetDiskNumber() == b->GetDiskNumber() &&
           a->GetPartNumber() == b->GetPartNumber();
}

// The act-833 request of an export: one item per selected partition.
std::vector<uint8_t> BackupRequest(const E& request, const PtrsList<_VDPartSelect>& selection) {
    const size_t count = selection.GetCount();
    std::vector<uint8_t> bytes(
        sizeof(K) + sizeof(_BACKUP_TO_VIRTUAL_DRIVES_ITEM) * (count > 1 ? count - 1 : 0), 0);
    uint8_t* b = bytes.data();
    const uint8_t options = request.u8(E::kOffExportOptions);
    uint16_t flags = 1;  // raw policy: sector by sector where the file system is unknown
    if ((options & kExportOptionPin) != 0) {
        flags |= 1u << 3;
    }
    if ((options & kExportOptionMetadataOnly) != 0) {
        flags |= 1u << 4;
    }
    std::memcpy(b + K::kOffBackupOptions, &flags, 2);
    b[K::kOffProcessPriority] = request.u8(E::kOffProcessPriority);
    std::memcpy(b + K::kOffTarget, request.raw + E::kOffTarget, sizeof(_STUB_FILE_INFO));
    std::memcpy(b + K::kOffArchiveName, request.raw + E::kOffArchiveName, E::kArchiveNameSize);
    std::memcpy(b + K::kOffArchiveLabel, request.raw + E::kOffArchiveLabel, E::kArchiveLabelSize);
    std::memcpy(b + K::kOffHint, request.raw + E::kOffHint, E::kHintSize);
    std::memcpy(b + K::kOffDriveInfo, request.raw + E::kOffDriveInfo, 393);
    std::memcpy(b + K::kOffContainerExcludeMasks, request.raw + E::kOffExcludeMasks, 8);
    const uint32_t n = uint32_t(count);
    std::memcpy(b + K::kOffItemsNumber, &n, 4);
    auto* items = reinterpret_cast<_BACKUP_TO_VIRTUAL_DRIVES_ITEM*>(b + K::kOffItems);
    for (size_t i = 0; i < count; ++i) {
        const _VDPartSelect* e = selection.Get(i);
        _BACKUP_TO_VIRTUAL_DRIVES_ITEM& item = items[i];
        const uint64_t handle = e->partition->GetHandle();
        std::memcpy(&item.object, &handle, sizeof handle);
        uint16_t f = 0;
        if ((e->flags & VD_ArcCore::kSelFileLevel) != 0) {
            f |= 1u << 1;
            if (e->archivePart != nullptr) {
                const uint8_t was = e->archivePart->source.u8(VD_Arc::_VDPartHandle::kOffFsType);
                const uint8_t is = e->archivePart->stored.u8(VD_Arc::_VDPartHandle::kOffFsType);
                if (was != is) {
                    f |= 1u << 5;
                    item.reserved193 = was;
                }
            }
        }
        uint16_t hash =
            uint16_t((e->flags & VD_ArcCore::kSelHashMask) >> VD_ArcCore::kSelHashShift);
        if (hash == 1) {
            hash = 0;
        }
        f |= uint16_t(hash << 6);
        item.itemFlags = f;
        item.excludeMasks = e->excludeMasks;
        item.hashMasks = e->lastList;
        item.fileMasks = e->fileMasks;
        item.customFsType = 0xFF;
    }
    return bytes;
}

}  // namespace

uint32_t VD_ArcSuppOp_ExportVDArc(CStubMan* manager, VD_Arc::VDArcListItem* archive,
                                  _EXPORT_VIRTUAL_DRIVES_ARCHIVE_INFO* request,
                                  _VIRTUAL_DRIVES_ARCHIVE_SELECTOR** newArchive,
                                  const char* jobName, PtrsList<_VIRTUAL_DRIVE_INFO>* templates,
                                  CLogFile* log, bool progress, bool writeIndex) {
    if (manager == nullptr || archive == nullptr || request == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    uint32_t result =
        ArchiveRefusal(manager, archive, kAllowExportBit, kVdArcErrNotExportable, log);
    if (result != 0) {
        return result;
    }
    // The chain may not change while it is read.
    ArchiveUse use;
    result = use.Take(archive, log);
    if (result != 0) {
        return result;
    }
    ProgressRun run(manager, progress ? 869u : 0u);
    VD_Arc::VDArc* arc = archive->descriptor;
    std::vector<_VIRTUAL_DRIVE_LOCATOR> locators;
    if (arc != nullptr) {
        result = VD_Arc::VD_Arc_GetVDArcDriveLocators(arc, &archive->selector.location, false,
                                                      &locators, nullptr, nullptr);
    }
    const _STUB_FILE_INFO* target =
        reinterpret_cast<const _STUB_FILE_INFO*>(request->raw + E::kOffTarget);
    const uint32_t openFlags = SameLibraryPartition(archive->selector.location, *target) ? 8u : 9u;
    ConnectedDrives drives(manager);
    if (result == 0) {
        result = drives.Connect(locators, openFlags, archive->selector.password, log, false, true);
    }
    PtrsList<_VDPartSelect> selection;
    // An archive known only by its job history has no drives to choose from.
    if (result == 0 && arc != nullptr) {
        PtrsList<CDisk> disks;
        disks.SetOwnsItems(false);
        for (CDisk* d : drives.Disks()) {
            disks.AddTail(d);
        }
        const auto* items =
            reinterpret_cast<const _VIRTUAL_DRIVES_ARCHIVE_ITEM*>(request->raw + E::kOffItems);
        result = VD_ArcSupp::VD_ArcSupp_CreateArcPartSelectList(
            items, request->u32(E::kOffItemsNumber), arc, &selection, &disks, true);
    }
    if (result == 0 && selection.IsEmpty()) {
        result = ORV_ERROR(api::kEngNothingPassed);
        VD_LOG_ERROR(log, "No parts are selected for export");
    } else if (result == 0) {
        VD_ArcSuppOp_LogEmpty(log);
        VD_ArcSuppOp_Log(log, "Total parts to export : %u\n", unsigned(selection.GetCount()));
    }
    if (result == 0 && (request->u8(E::kOffExportOptions) & kExportOptionBurn) != 0) {
        result = VD_ArcSuppOp_Burn(manager, request, nullptr, arc, &selection,
                                   request->u64(E::kOffExcludeMasks), log);
    } else if (result == 0) {
        std::vector<uint8_t> backup = BackupRequest(*request, selection);
        result = manager->VD_Backup(backup.data(), backup.size(), nullptr, newArchive, jobName,
                                    nullptr, log, templates, false, false, writeIndex, false, false,
                                    false, false, nullptr, nullptr);
        // The request copied the drive format, which may hold a password.
        std::memset(backup.data(), 0, backup.size());
    }
    drives.Disconnect();
    run.Close(result);
    return result;
}

}  // namespace VD_ArcSuppOp
