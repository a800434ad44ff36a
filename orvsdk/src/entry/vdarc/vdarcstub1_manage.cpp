// The management acts of the virtual-drive archives: delete, merge, pin,
// label, registration, integrity check, new index files and mounts. Each
// checks its record, finds the archive and hands over to the operation.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "core/api/result_codes.h"
#include "entry/job/job_supp.h"
#include "entry/stub1man.h"
#include "entry/vdarc/vdarcsuppop_chain.h"
#include "orv/acts.h"
#include "runtime/log_api.h"
#include "stub1/ptrs_list.h"
#include "stub1/vdarc/vdarccore_handles.h"
#include "stub1/vdarc/vdarccore_index.h"
#include "stub1/vdarc/vdarccore_list.h"
#include "stub1/vdarc/vdarccore_records.h"
#include "stub1/vdarc/vdarcsupp_db.h"
#include "stub1/vdarc/vdarcsupp_info.h"
#include "stub1/vdarc/vdarcsupp_jobs.h"
#include "stub1/vdarc/vdarcsuppop_check.h"
#include "stub1/vdarc/vdarcsuppop_log.h"

namespace {

using Manage = _MANAGE_VIRTUAL_DRIVES_ARCHIVE_INFO;
using Selector = _VIRTUAL_DRIVES_ARCHIVE_SELECTOR;

// The caller's record, checked for its length first.
uint32_t CheckRecord(const void* record, size_t length, size_t minimum) {
    if (record == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    if (length < minimum) {
        return ORV_ERROR(api::kEngParamTooSmall);
    }
    return 0;
}

// A copy of the record's selector that the lookup may complete; its
// password is wiped when it goes.
struct SelectorCopy {
    Selector s;
    explicit SelectorCopy(const void* record) { std::memcpy(&s, record, sizeof s); }
    ~SelectorCopy() { explicit_bzero(&s, sizeof s); }
    std::string Path() const {
        return std::string(s.location.path, strnlen(s.location.path, 1024));
    }
};

// The task block of one act, closed with the result.
struct Task {
    const char* name;
    CLogFile* log = nullptr;
    uint32_t* result;
    Task(uint32_t act, bool second, uint32_t* r)
        : name(VD_ArcSuppOp::VD_ArcSuppOp_TaskName(act, second)), result(r) {
        log = VD_ArcSuppOp::VD_ArcSuppOp_OpenTaskLog(name, 0);
    }
    ~Task() { VD_ArcSuppOp::VD_ArcSuppOp_CloseTaskLog(log, name, *result); }
};

VD_Arc::VDArcListItem* Find(CStubMan* manager, Selector* s, uint32_t* result, bool lockJobs) {
    *result = 0;
    VD_Arc::VDArcListItem* item = VD_Arc::VD_Arc_VDArcList_GetItem(
        manager, nullptr, s, result, nullptr, false, true, true, lockJobs, false);
    if (item == nullptr && *result == 0) {
        *result = ORV_ERROR(api::kEngBadArchive);
    }
    return item;
}

}  // namespace

uint32_t CStubMan::VD_DeleteMergeArc(void* record, size_t length, int remove) {
    if (uint32_t r = CheckRecord(record, length, sizeof(Manage)); r != 0) {
        return r;
    }
    Manage rec;
    std::memcpy(rec.raw, record, sizeof rec.raw);
    SelectorCopy sel(record);
    const bool isDelete = remove != 0;
    const bool whole = rec.u32(Manage::kOffWholeChain) != 0;
    const uint32_t index = rec.u32(Manage::kOffChainIndex);
    uint32_t r = 0;
    VD_Arc::VDArcListItem* item = Find(this, &sel.s, &r, true);
    if (item == nullptr) {
        return r;
    }
    Task task(isDelete ? 857 : 858, false, &r);
    const bool historyOnly = item->descriptor == nullptr && [&] {
        for (uint8_t b : sel.s.jobGuid1) {
            if (b != 0) {
                return true;
            }
        }
        return false;
    }();
    char guidText[Stub_JobSupp::kJobGuidTextSize + 2] = {};
    if (historyOnly) {
        char text[Stub_JobSupp::kJobGuidTextSize];
        Stub_JobSupp::Stub_JobSupp_JobGuid2Str(sel.s.jobGuid1, text, false);
        std::snprintf(guidText, sizeof guidText, "{%s}", text);
    }
    VD_ArcSuppOp::VD_ArcSuppOp_LogDeleteMergeHeader(task.log, isDelete, sel.Path().c_str(),
                                                    historyOnly ? guidText : nullptr, whole, index);
    VD_ArcSuppOp::VDArcChainPassword password(sel.s.password);
    if (isDelete) {
        if (!historyOnly) {
            bool pinnedSkipped = false;
            r = VD_ArcSuppOp::VD_ArcSuppOp_DeleteMergeVDArcChain(this, true, item, &pinnedSkipped,
                                                                 index, whole, task.log, true);
            // The caller asked for a delete that a pinned item stopped: that
            // is no success.
            if (r == 0 && pinnedSkipped) {
                r = ORV_ERROR(api::kEngVDArcPinned);
            }
        } else {
            r = Stub_JobSupp_Jdb::Stub_JobSupp_Jdb_JobHistory_DeleteVDArc(this, sel.s.jobGuid1);
        }
    } else if (item->descriptor == nullptr) {
        r = ORV_ERROR(api::kEngVDArcOpUnsupported);
    } else if (whole) {
        r = VD_ArcSuppOp::VD_ArcSuppOp_DeleteMergeVDArcChain(
            this, false, item, nullptr, item->descriptor->chainNumber, true, task.log, true);
    } else {
        r = VD_ArcSuppOp::VD_ArcSuppOp_ManageVDArc(this, VD_ArcSuppOp::VDArcManage_Merge, item,
                                                   item->descriptor->chainNumber, task.log, true,
                                                   nullptr, true, 858);
    }
    return r;
}

uint32_t CStubMan::VD_PinArc(void* record, size_t length) {
    if (uint32_t r = CheckRecord(record, length, sizeof(Manage)); r != 0) {
        return r;
    }
    Manage rec;
    std::memcpy(rec.raw, record, sizeof rec.raw);
    SelectorCopy sel(record);
    const bool pin = rec.u32(Manage::kOffPin) != 0;
    uint32_t r = 0;
    VD_Arc::VDArcListItem* item = Find(this, &sel.s, &r, true);
    if (item == nullptr) {
        return r;
    }
    Task task(859, !pin, &r);
    VD_ArcSuppOp::VD_ArcSuppOp_LogArchivePathHeader(task.log, sel.Path().c_str());
    if (item->descriptor == nullptr) {
        r = ORV_ERROR(api::kEngVDArcOpUnsupported);
        return r;
    }
    VD_ArcSuppOp::VDArcChainPassword password(sel.s.password);
    r = VD_ArcSuppOp::VD_ArcSuppOp_ManageVDArc(
        this, pin ? VD_ArcSuppOp::VDArcManage_Pin : VD_ArcSuppOp::VDArcManage_Unpin, item,
        item->descriptor->chainNumber, task.log, false, nullptr, false, 0);
    return r;
}

uint32_t CStubMan::VD_ChangeArcLabel(void* record, size_t length) {
    if (uint32_t r = CheckRecord(record, length, sizeof(Manage)); r != 0) {
        return r;
    }
    Manage rec;
    std::memcpy(rec.raw, record, sizeof rec.raw);
    SelectorCopy sel(record);
    char label[Manage::kLabelSize + 1] = {};
    std::memcpy(label, rec.raw + Manage::kOffLabel, Manage::kLabelSize);
    uint32_t r = 0;
    VD_Arc::VDArcListItem* item = Find(this, &sel.s, &r, true);
    if (item == nullptr) {
        return r;
    }
    Task task(860, false, &r);
    VD_ArcSuppOp::VD_ArcSuppOp_LogLabelHeader(task.log, sel.Path().c_str(), label);
    if (item->descriptor == nullptr) {
        r = ORV_ERROR(api::kEngVDArcOpUnsupported);
        return r;
    }
    VD_ArcSuppOp::VDArcChainPassword password(sel.s.password);
    r = VD_ArcSuppOp::VD_ArcSuppOp_ManageVDArc(this, VD_ArcSuppOp::VDArcManage_ChangeLabel, item,
                                               item->descriptor->chainNumber, task.log, false,
                                               label, false, 0);
    return r;
}

uint32_t CStubMan::VD_AddArcToArchiveDB(void* record, size_t length) {
    if (uint32_t r = CheckRecord(record, length, sizeof(Selector)); r != 0) {
        return r;
    }
    SelectorCopy sel(record);
    uint32_t r = 0;
    VD_Arc::VDArcListItem* item = Find(this, &sel.s, &r, false);
    if (item == nullptr) {
        return r;
    }
    if (item->descriptor == nullptr) {
        return ORV_ERROR(api::kEngVDArcOpUnsupported);
    }
    if (!VD_ArcSupp::VD_ArcSupp_ArchiveDB_AddVDArc(this, item->descriptor, &item->selector.location,
                                                   false, false, 0)) {
        return ORV_ERROR(kBioErrFailed);
    }
    return 0;
}

uint32_t CStubMan::VD_DeleteArcFromArchiveDB(void* record, size_t length) {
    if (uint32_t r = CheckRecord(record, length, sizeof(Selector)); r != 0) {
        return r;
    }
    SelectorCopy sel(record);
    uint32_t r = 0;
    VD_Arc::VDArcListItem* item = Find(this, &sel.s, &r, false);
    if (item != nullptr) {
        if (item->descriptor != nullptr) {
            VD_ArcSupp::VD_ArcSupp_ArchiveDB_RemoveVDArc(item->descriptor);
        }
        return 0;
    }
    // An archive that is gone still leaves its rows by its key.
    if (sel.s.imageId != 0) {
        VD_Arc::_VDGuid key = sel.s.imageId;
        VD_ArcSupp::VD_ArcSupp_ArchiveDB_RemoveVDArc(&key);
    }
    return r;
}

uint32_t CStubMan::VD_CheckArcIntegrity(void* record, size_t length) {
    if (uint32_t r = CheckRecord(record, length, sizeof(Selector)); r != 0) {
        return r;
    }
    SelectorCopy sel(record);
    uint32_t r = 0;
    VD_Arc::VDArcListItem* item = Find(this, &sel.s, &r, true);
    if (item == nullptr) {
        return r;
    }
    Task task(863, false, &r);
    VD_ArcSuppOp::VD_ArcSuppOp_LogArchivePathHeader(task.log, sel.Path().c_str());
    r = VD_ArcSuppOp::VD_ArcSuppOp_CheckVDArcIntegrity(this, item, task.log);
    return r;
}

uint32_t CStubMan::VD_CreateArcIndex(void* record, size_t length) {
    using R = _CREATE_VIRTUAL_DRIVES_ARCHIVE_INDEX_INFO;
    if (uint32_t r = CheckRecord(record, length, sizeof(R)); r != 0) {
        return r;
    }
    const auto* bytes = static_cast<const uint8_t*>(record);
    char name[R::kArchiveNameSize + 1] = {};
    std::memcpy(name, bytes + R::kOffArchiveName, R::kArchiveNameSize);
    char password[R::kPasswordSize + 1] = {};
    std::memcpy(password, bytes + R::kOffPassword, R::kPasswordSize);
    struct Wipe {
        char* p;
        ~Wipe() { explicit_bzero(p, R::kPasswordSize + 1); }
    } wipe{password};
    if (name[0] == '\0') {
        return api::kEngBadParam;
    }
    // The name becomes a file name beside the drives: one name, no path.
    if (!IsWin32ValidFileName(name, false)) {
        return ORV_ERROR(api::kEngNameInvalidChars);
    }
    uint32_t r = 0;
    Task task(868, false, &r);
    uint32_t count = 0;
    std::memcpy(&count, bytes + R::kOffDrivesNumber, sizeof count);
    // Entries beyond the record's length are not there.
    const size_t room = (length - R::kOffDrives) / R::kDriveSize;
    if (count > room) {
        count = uint32_t(room);
    }
    PtrsList<char> drives;
    drives.SetOwnsItems(false);
    std::vector<std::string> paths;
    paths.reserve(count);
    _STUB_FILE_INFO last{};
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* entry = bytes + R::kOffDrives + size_t(i) * R::kDriveSize;
        uint32_t kind = 0;
        std::memcpy(&kind, entry, sizeof kind);
        if (kind != R::kDriveGiven) {
            continue;
        }
        std::memcpy(&last, entry + _VIRTUAL_DRIVE_LOCATOR::kOffFile, sizeof last);
        const char* p = reinterpret_cast<const char*>(entry + _VIRTUAL_DRIVE_LOCATOR::kOffFilePath);
        paths.emplace_back(p, strnlen(p, _VIRTUAL_DRIVE_LOCATOR::kFilePathSize));
    }
    for (std::string& p : paths) {
        drives.AddTail(p.data());
    }
    if (paths.empty()) {
        r = ORV_ERROR(api::kEngBadParam);
        VD_LOG_ERROR(task.log, "No drives are selected to create the archive index");
        return r;
    }
    // The index file goes beside the last drive.
    std::string folder = paths.back();
    const size_t slash = folder.find_last_of("/\\");
    folder = slash == std::string::npos ? std::string() : folder.substr(0, slash + 1);
    const std::string indexPath = folder + name + ".vfi";
    if (indexPath.size() >= sizeof last.path) {
        r = ORV_ERROR(api::kEngArcNameInvalid);
        return r;
    }
    _STUB_FILE_INFO index = last;
    std::memset(index.path, 0, sizeof index.path);
    std::memcpy(index.path, indexPath.data(), indexPath.size());
    VD_ArcSuppOp::VD_ArcSuppOp_LogEmpty(task.log);
    VD_ArcSuppOp::VD_ArcSuppOp_Log(
        task.log, "Archive index path: '%s'\n",
        VD_ArcSuppOp::VD_ArcSuppOp_LogSafePath(indexPath.c_str()).c_str());
    r = VD_Arc::VD_Arc_CreateWriteVDArc(this, &drives, &index, password, nullptr, nullptr, name,
                                        nullptr, nullptr, false, false, false, nullptr, nullptr);
    return r;
}

uint32_t CStubMan::VD_MountArcPart(void* record, size_t length) {
    using R = _MOUNT_VIRTUAL_DRIVES_ARCHIVE_PART_INFO;
    if (uint32_t r = CheckRecord(record, length, sizeof(R)); r != 0) {
        return r;
    }
    R rec;
    std::memcpy(rec.raw, record, sizeof rec.raw);
    const uint64_t key = rec.u64(R::kOffKey);
    const uint16_t letter = rec.u16(R::kOffLetter);
    const bool mount = IsWin32Letter(letter);
    const uint8_t flags = rec.u8(R::kOffFlags);
    uint32_t r = 0;
    VD_Arc::VDArcListItem* item = VD_Arc::VD_Arc_VDArcList_GetItem(this, &key, nullptr, &r, nullptr,
                                                                   true, false, true, false, false);
    if (item == nullptr) {
        return r != 0 ? r : uint32_t(ORV_ERROR(api::kEngBadArchive));
    }
    Task task(871, !mount, &r);
    const std::string path(item->selector.location.path,
                           strnlen(item->selector.location.path, kStubPathSize));
    const uint32_t diskIndex = rec.u32(R::kOffDiskIndex);
    const uint32_t partIndex = rec.u32(R::kOffPartIndex);
    VD_ArcSuppOp::VD_ArcSuppOp_LogMountHeader(
        task.log, mount, path.c_str(), diskIndex, partIndex, mount ? char(letter) : '\0',
        mount ? (flags & kVDArcMountReadOnly) != 0 : (flags & kVDArcUnmountForce) != 0);
    auto info = std::make_unique<_GET_VIRTUAL_DRIVES_ARCHIVE_INFO>();
    if (VD_ArcSupp::VD_ArcSupp_GetVDArcInfo(this, item, info.get(), nullptr, nullptr, nullptr,
                                            task.log) == 0) {
        const uint32_t allowed = uint32_t(info->u8(info->kOffAllowed)) |
                                 uint32_t(info->u8(info->kOffAllowed + 1)) << 8 |
                                 uint32_t(info->u8(info->kOffAllowed + 2)) << 16;
        if ((allowed & VD_ArcSupp::kAllowMount) == 0) {
            const uint32_t f = info->u32(info->kOffFlags);
            if ((allowed & VD_ArcSupp::kAllowReachable) == 0) {
                r = ORV_ERROR(kArcErrPathNotAvailable);
            } else if ((f & 0x200000) != 0) {
                r = ORV_ERROR(kVdArcErrInUse);
            } else if ((f & 0xC00000) != 0) {
                r = ORV_ERROR(kVdArcErrMounted);
            } else {
                r = ORV_ERROR(kVdArcErrNotValidForOp);
            }
            return r;
        }
    }
    if (item->descriptor == nullptr) {
        r = ORV_ERROR(api::kEngVDArcOpUnsupported);
        return r;
    }
    VD_Arc::_VDArcDisk* disk = VD_Arc::VD_Arc_GetVDArcDisk(item->descriptor, diskIndex, &r, false);
    if (disk == nullptr) {
        return r;
    }
    VD_Arc::_VDArcPart* part = VD_Arc::VD_Arc_GetVDArcPart(disk, partIndex, &r, false);
    if (part == nullptr) {
        return r;
    }
    auto partition = std::make_unique<_PARTITION_INFO>();
    VD_Arc::VD_Arc_FillPartInfoFromVDArcPart(partition.get(), part, nullptr);
    _STUB_FILE_INFO location = item->selector.location;
    r = VD_ArcSuppOp::VD_ArcSuppOp_MountVDArcPart(
        this, item->descriptor, disk, uint8_t(mount ? letter : 0), partition.get(), &location,
        item->selector.password, task.log, (flags & kVDArcMountReadOnly) != 0,
        (flags & kVDArcUnmountForce) != 0);
    return r;
}
