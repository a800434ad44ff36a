// Conversion of an archive item into a virtual machine: its partitions
// exported into the machine's drives, the Windows on them adjusted to the
// virtual hardware and the configuration written into the machine folder.
#include <cstring>
#include <string>
#include <vector>

#include "core/api/result_codes.h"
#include "entry/stub1man.h"
#include "entry/vdarc/vdarcsuppop_export.h"
#include "entry/vdarc/vdarcsuppop_export_util.h"
#include "orv/acts.h"
#include "runtime/log_api.h"
#include "stub1/disk.h"
#include "stub1/vdarc/vdarccore_list.h"
#include "stub1/vdarc/vdarcsuppop_log.h"

namespace VD_ArcSuppOp {

namespace {

using C = _CONVERT_VIRTUAL_DRIVES_ARCHIVE_TO_VM_INFO;
using E = _EXPORT_VIRTUAL_DRIVES_ARCHIVE_INFO;

}  // namespace

uint32_t VD_ArcSuppOp_ConvertVDArcToVM(CStubMan* manager, VD_Arc::VDArcListItem* archive,
                                       _CONVERT_VIRTUAL_DRIVES_ARCHIVE_TO_VM_INFO* request,
                                       CLogFile* log) {
    if (manager == nullptr || archive == nullptr || request == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    uint32_t result =
        ArchiveRefusal(manager, archive, kAllowConvertBit, kVdArcErrNotValidForOp, log, true);
    if (result != 0) {
        return result;
    }
    // The chain may not change while it is read.
    ArchiveUse use;
    result = use.Take(archive, log);
    if (result != 0) {
        return result;
    }
    // The machine folder takes the machine's name below the chosen folder,
    // and only a folder this program made is ever removed.
    char name[C::kMachineNameSize + 1] = {};
    request->Text(C::kOffMachineName, C::kMachineNameSize, name);
    const auto* target = reinterpret_cast<const _STUB_FILE_INFO*>(request->raw + C::kOffTarget);
    if (!SafeItemName(name)) {
        result = ORV_ERROR(api::kEngBadParam);
        VD_LOG_ERROR(log, "Invalid virtual machine name '%s'", name);
        return result;
    }
    if (target->isVozdPath != 0) {
        return ORV_ERROR(api::kEngPartNotValid);
    }
    const std::string parent = FolderOf(target->path);
    if (parent.empty()) {
        return ORV_ERROR(api::kEngBadParam);
    }
    const std::string folder = parent + "/" + name;
    if (folder.size() + 2 >= kStubPathSize) {
        return ORV_ERROR(api::kEngBadParam);
    }
    const uint32_t items = request->u32(C::kOffItemsNumber);
    const uint8_t* description = request->raw + C::MachineAt(items);
    uint32_t descriptionLength = 0;
    std::memcpy(&descriptionLength, description, 4);

    // The drives the description names, checked before anything is made.
    std::vector<MachineDisk> disks;
    result = MachineDisks(description, descriptionLength, &disks, log);
    std::vector<std::string> paths;
    for (size_t i = 0; result == 0 && i < disks.size(); ++i) {
        std::string path;
        if (!DrivePathInFolder(folder, disks[i].path, &path) || path.size() >= kStubPathSize) {
            result = ORV_ERROR(api::kEngBadParam);
            VD_LOG_FAILED(log, result, "Virtual hard disk '%s' of device %u lies outside '%s'",
                          disks[i].path.c_str(), disks[i].device, folder.c_str());
        }
        paths.push_back(path);
    }
    if (result != 0) {
        return result;
    }
    // What an earlier conversion left goes; anything else stays, and refuses.
    result = RemoveOwnFolder(folder);
    if (result != 0) {
        VD_LOG_FAILED(log, result, "Remove folder '%s'", folder.c_str());
        return result;
    }
    ProgressRun run(manager, 872);

    // The export into the machine's drives.
    PtrsList<_VIRTUAL_DRIVE_INFO> templates;
    for (size_t i = 0; i < disks.size(); ++i) {
        auto* t = new _VIRTUAL_DRIVE_INFO;
        t->set_u32(_VIRTUAL_DRIVE_INFO::kOffActionType, 2);
        t->set_u64(_VIRTUAL_DRIVE_INFO::kOffSize, disks[i].capacity);
        t->set_u32(_VIRTUAL_DRIVE_INFO::kOffDriveLocation + _VIRTUAL_DRIVE_LOCATOR::kOffType, 1);
        t->SetText(_VIRTUAL_DRIVE_INFO::kOffDriveLocation + _VIRTUAL_DRIVE_LOCATOR::kOffFilePath,
                   _VIRTUAL_DRIVE_LOCATOR::kFilePathSize, paths[i].c_str());
        templates.AddTail(t);
    }
    std::vector<uint8_t> exportBytes(E::SizeFor(items), 0);
    auto* exp = reinterpret_cast<E*>(exportBytes.data());
    std::memcpy(exp->raw, request->raw, sizeof(_VIRTUAL_DRIVES_ARCHIVE_SELECTOR));
    exp->set_u8(E::kOffProcessPriority, request->u8(C::kOffProcessPriority));
    _STUB_FILE_INFO into = *target;
    std::memset(into.path, 0, sizeof into.path);
    std::memcpy(into.path, parent.c_str(), parent.size());
    std::memcpy(exp->raw + E::kOffTarget, &into, sizeof into);
    exp->SetText(E::kOffArchiveName, E::kArchiveNameSize, name);
    std::memcpy(exp->raw + E::kOffDriveInfo, request->raw + C::kOffDriveInfo, 393);
    exp->set_u32(E::kOffItemsNumber, items);
    std::memcpy(exp->raw + E::kOffItems, request->raw + C::kOffItems,
                sizeof(_VIRTUAL_DRIVES_ARCHIVE_ITEM) * (items > 1 ? items : 1));
    result = VD_ArcSuppOp_ExportVDArc(manager, archive, exp, nullptr, nullptr, &templates, log,
                                      false, false);
    std::memset(exportBytes.data(), 0, exportBytes.size());
    if (result == 0) {
        // The export made the machine folder: from now on it is this run's.
        result = MarkOwnFolder(folder);
    }
    // The drives are where the export put them.
    for (size_t i = 0; result == 0 && i < paths.size(); ++i) {
        char path[_VIRTUAL_DRIVE_LOCATOR::kFilePathSize];
        templates.Get(i)->Text(
            _VIRTUAL_DRIVE_INFO::kOffDriveLocation + _VIRTUAL_DRIVE_LOCATOR::kOffFilePath,
            _VIRTUAL_DRIVE_LOCATOR::kFilePathSize, path);
        paths[i] = path;
    }

    // Windows on the new drives, adjusted to the virtual hardware.
    ConnectedDrives drives(manager);
    if (result == 0) {
        std::vector<_VIRTUAL_DRIVE_LOCATOR> locators(paths.size());
        for (size_t i = 0; i < paths.size(); ++i) {
            std::memcpy(locators[i].raw + _VIRTUAL_DRIVE_LOCATOR::kOffFile,
                        &archive->selector.location, sizeof(_STUB_FILE_INFO));
            locators[i].set_u32(_VIRTUAL_DRIVE_LOCATOR::kOffType, 1);
            locators[i].SetText(_VIRTUAL_DRIVE_LOCATOR::kOffFilePath,
                                _VIRTUAL_DRIVE_LOCATOR::kFilePathSize, paths[i].c_str());
        }
        result = drives.Connect(locators, 8, archive->selector.password, log, false, false);
    }
    const uint32_t application = request->u32(C::kOffApplicationCode);
    const uint32_t version = request->u32(C::kOffVersionCode);
    const uint32_t format = request->u32(C::kOffFormat);
    _ADJUST_OS_INFO adjust;
    if (result == 0) {
        result = MachineAdjustInfo(manager, application, version, format, description,
                                   descriptionLength, &adjust, log);
    }
    if (result == 0) {
        // Every disk is adjusted; the first failure is the result.
        const unsigned count = unsigned(drives.Disks().size());
        for (unsigned n = 1; n <= count; ++n) {
            CDisk* disk = drives.Disks()[n - 1];
            const uint32_t r = CDisk::Valid(disk)
                                   ? disk->MakeP2Changes(0, &adjust, nullptr, nullptr)
                                   : ORV_ERROR(api::kEngBadParam);
            if (r != 0) {
                ORV_ERROR(r);
                VD_LOG_FAILED(log, r, "Adjust p2v disk %u of %u", n, count);
                if (result == 0) {
                    result = r;
                }
            } else {
                VD_ArcSuppOp_LogOk(log, "Adjust p2v disk %u of %u", n, count);
            }
        }
    }
    const uint32_t disconnected = drives.Disconnect();
    if (result == 0) {
        result = disconnected;
    }
    if (result == 0) {
        _STUB_FILE_INFO where = *target;
        std::memset(where.path, 0, sizeof where.path);
        std::memcpy(where.path, folder.c_str(), folder.size());
        std::string written;
        result =
            WriteMachineConfig(manager, request->u32(C::kOffConfigFlags), application, version,
                               format, where, description, descriptionLength, false, &written, log);
    }
    if (result != 0) {
        // A failed conversion leaves no machine folder.
        RemoveOwnFolder(folder);
    }
    run.Close(result);
    return result;
}

}  // namespace VD_ArcSuppOp
