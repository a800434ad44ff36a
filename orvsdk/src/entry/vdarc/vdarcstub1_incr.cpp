// Act 834: an increment of a virtual-drive archive over differencing
// drives laid on the parent's images. The increment is made in a marked
// folder beside the others and takes its name only when its index file is
// complete; the base learns of it last.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/api/result_codes.h"
#include "entry/stub1man.h"
#include "entry/vdarc/vdarcstub1_backup.h"
#include "entry/vdarc/vdarcstub1_backup_place.h"
#include "orv/acts.h"
#include "runtime/log_api.h"
#include "stub1/base_obj.h"
#include "stub1/comp.h"
#include "stub1/disk.h"
#include "stub1/vdarc/vdarccore_backup.h"
#include "stub1/vdarc/vdarccore_copy.h"
#include "stub1/vdarc/vdarccore_handles.h"
#include "stub1/vdarc/vdarccore_index.h"
#include "stub1/vdarc/vdarccore_list.h"
#include "stub1/vdarc/vdarccore_records.h"
#include "stub1/vdarc/vdarcsupp_db.h"
#include "stub1/vdarc/vdarcsupp_info.h"
#include "stub1/vdarc/vdarcsupp_paths.h"
#include "stub1/vdarc/vdarcsupp_select.h"
#include "stub1/vdarc/vdarcsupp_sync.h"
#include "stub1/vdarc/vdarcsuppop_check.h"
#include "stub1/vdarc/vdarcsuppop_log.h"

namespace {

using Inc = _BACKUP_INCREMENT_TO_VIRTUAL_DRIVES_INFO;
using vdbackup::Put32;
using vdbackup::Put64;

constexpr uint8_t kIncPin = 0x8;
constexpr uint8_t kIncNoParentMasks = 0x10;
constexpr size_t kBasicVmdkAdapter = 32;
constexpr size_t kBasicVmdkSubtype = 36;
constexpr size_t kBasicVhdxFlag = 56;
constexpr size_t kBasicSplitSize = 104;
constexpr size_t kBasicImageOptions = 120;
constexpr size_t kBasicCompression = 124;
constexpr size_t kBasicEncryption = 132;
constexpr size_t kBasicPassword = 136;
// The archive information's state flags that refuse an increment.
constexpr uint32_t kStateRefused = 0x100;
constexpr uint32_t kStateInUse = 0x200000;
constexpr uint32_t kStateMounted = 0xC00000;
constexpr uint32_t kInfoValid = 0x1;

struct TreeFree {
    void operator()(_GET_VIRTUAL_DRIVES_ARCHIVE_TREE* t) const { std::free(t); }
};

std::string PathOf(const _STUB_FILE_INFO& file) {
    return std::string(file.path, strnlen(file.path, sizeof file.path));
}

std::string FolderOf(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// The container fields of one differencing drive from the parent's
// descriptor; 0x10060 for a container or cipher the drives cannot have.
uint32_t FillDiffContainer(uint8_t* basic, const VD_Arc::VDArc* parent,
                           const vdbackup::Secret& password) {
    const uint32_t type = parent->vdKind;
    Put32(basic, 0, type);
    Put32(basic, 4, parent->vdKindWord);
    switch (type) {
        case VD_ArcSupp::kContainerVmdk:
            Put32(basic, kBasicVmdkAdapter, parent->vdOptions);
            Put32(basic, kBasicVmdkSubtype, parent->vmdkSubtype);
            return 0;
        case VD_ArcSupp::kContainerVhd:
            return 0;
        case VD_ArcSupp::kContainerVvhd: {
            Put64(basic, kBasicSplitSize, parent->maxImageSize);
            Put32(basic, kBasicCompression, parent->vdOptions & VD_Arc::kVDOptCompressionMask);
            Put32(basic, kBasicImageOptions, parent->vvhdWord);
            if ((parent->vdOptions & VD_Arc::kVDOptPassword) != 0 && !password.Empty()) {
                const uint32_t method =
                    (parent->vdOptions & VD_Arc::kVDOptCipherMask) >> VD_Arc::kVDOptCipherShift;
                if (method < 1 || method > 4) {
                    return ORV_ERROR(api::kEngBadParam);
                }
                Put32(basic, kBasicEncryption, method);
                std::memcpy(basic + kBasicPassword, password.Get().c_str(),
                            std::min<size_t>(password.Get().size(), 256));
            }
            return 0;
        }
        case VD_ArcSupp::kContainerVhdx:
            Put32(basic, kBasicVhdxFlag, 1);
            return 0;
        default:
            return ORV_ERROR(api::kEngBadParam);
    }
}

// The lock of the chain, held for the whole increment.
class ChainLock {
public:
    ChainLock() = default;
    ChainLock(const ChainLock&) = delete;
    ChainLock& operator=(const ChainLock&) = delete;
    ~ChainLock() {
        if (m_held) {
            unsigned error = 0;
            VD_ArcSuppSync::VD_ArcSuppSync_Lock_UpdateVDArcLockAt(&m_key, m_index.c_str(), nullptr,
                                                                  false, false, &error);
        }
    }
    uint32_t Take(VD_Arc::_VDGuid key, const std::string& index, CLogFile* log) {
        m_key = key;
        m_index = index;
        unsigned error = 0;
        m_held = VD_ArcSuppSync::VD_ArcSuppSync_Lock_UpdateVDArcLockAt(&m_key, m_index.c_str(), log,
                                                                       true, false, &error);
        return m_held || error == 0 ? 0 : error;
    }

private:
    VD_Arc::_VDGuid m_key = 0;
    std::string m_index;
    bool m_held = false;
};

// The physical part: the chain locked, differencing drives made in a work
// folder, the copy, the increment's index file, the folder put in place
// and the base told last.
uint32_t AddIncrement(CStubMan* man, uint8_t* p, size_t length, CLogFile* log,
                      VD_Arc::VDArc* parent, const _STUB_FILE_INFO& baseIndex,
                      const _STUB_FILE_INFO& parentIndex, const _STUB_FILE_INFO& incIndex,
                      const std::string& folder, const std::string& indexName, uint32_t index,
                      std::vector<CDisk*>& disks, VD_ArcSupp::SelectList& selection, bool onSelf,
                      const void* archiveKey, bool addToArchiveDb, bool excludeArchivePaths,
                      bool keepDeviceNames, _VIRTUAL_DRIVES_ARCHIVE_SELECTOR** selectorOut) {
    const uint8_t options = p[Inc::kOffIncrementOptions];
    vdbackup::Secret password;
    password.Set(p + Inc::kOffSource + offsetof(_VIRTUAL_DRIVES_ARCHIVE_SELECTOR, password), 256);
    VD_Arc::VDArc* baseArc = nullptr;
    uint32_t r = VD_Arc::VD_Arc_ReadUpdateVDArc(man, &baseArc, &baseIndex, false, nullptr);
    if (r != 0) {
        return r;
    }
    const VD_Arc::_VDGuid key = baseArc->self.guid;
    VD_Arc::VD_Arc_FreeVDArc(baseArc);
    ChainLock lock;
    if (r = lock.Take(key, PathOf(baseIndex), log); r != 0) {
        return r;
    }
    const uint64_t created = CStubMan::GetCurTime();
    std::vector<_VIRTUAL_DRIVE_LOCATOR> locators;
    r = VD_Arc::VD_Arc_GetVDArcDriveLocators(parent, &parentIndex, true, &locators, nullptr,
                                             nullptr);
    if (r != 0) {
        return r;
    }
    vdbackup::ArchivePlace place(folder);
    if (r = place.Prepare(man, log); r != 0) {
        return r;
    }
    _STUB_FILE_INFO workLocation = incIndex;
    _STUB_FILE_INFO workIndex = incIndex;
    const std::string workIndexPath = place.Work() + "/" + indexName;
    if (workIndexPath.size() >= sizeof workIndex.path) {
        return ORV_ERROR(api::kEngArcNameInvalid);
    }
    std::memset(workLocation.path, 0, sizeof workLocation.path);
    std::memcpy(workLocation.path, place.Work().c_str(), place.Work().size());
    std::memset(workIndex.path, 0, sizeof workIndex.path);
    std::memcpy(workIndex.path, workIndexPath.c_str(), workIndexPath.size());
    const uint32_t count = uint32_t(locators.size());
    std::vector<std::string> paths;
    for (uint32_t i = 0; r == 0 && i < count; ++i) {
        char buf[kStubPathSize] = {};
        std::memcpy(buf, place.Work().c_str(), place.Work().size());
        if (!VD_ArcSupp::VD_ArcSupp_FormatPath(buf, nullptr, false, true, parent->vdKind, i,
                                               index)) {
            r = ORV_ERROR(api::kEngArcNameInvalid);
            break;
        }
        auto info = std::make_unique<_VIRTUAL_DRIVE_INFO>();
        vdbackup::FillDriveRequest(info.get(), &workLocation, buf, 0);
        std::memcpy(info->raw + _VIRTUAL_DRIVE_INFO::kOffParentLocation, locators[i].raw,
                    sizeof locators[i].raw);
        r = FillDiffContainer(info->raw + _VIRTUAL_DRIVE_INFO::kOffDriveInfo, parent, password);
        if (r == 0) {
            r = man->CreateVHD(info.get(), false, nullptr, false, false);
        }
        std::memset(info->raw + _VIRTUAL_DRIVE_INFO::kOffDriveInfo + kBasicPassword, 0, 257);
        VD_ArcSuppOp::VD_ArcSuppOp_LogCreateDiffDrive(log, buf, i + 1, count, r, __FILE__,
                                                      __LINE__);
        if (r == 0) {
            paths.push_back(buf);
        }
    }
    vdbackup::ConnectedDrives connected(man, count);
    if (r == 0) {
        const bool encrypted = parent->vdKind == VD_ArcSupp::kContainerVvhd &&
                               (parent->vdOptions & VD_Arc::kVDOptPassword) != 0;
        std::vector<uint8_t> request =
            vdbackup::ConnectRequest(&workLocation, paths, encrypted ? password.Get() : "");
        r = VD_ArcSuppOp::VD_ArcSuppOp_ConnectVHDs(
            man, reinterpret_cast<_VIRTUAL_DRIVES_INFO*>(request.data()), connected.Data(), count,
            log, true, true);
        std::memset(request.data() + _VIRTUAL_DRIVES_INFO::kOffPassword, 0, 257);
    }
    // Only the slots of selected disks keep their connected disk for the
    // copy; the others stay empty of changes.
    std::vector<CDisk*> targets(count, nullptr);
    VD_ArcCore::DiskBList diskDescs;
    VD_ArcCore::PartBList partDescs;
    std::vector<CDisk*> sources(count, nullptr);
    for (uint32_t i = 0; r == 0 && i < count && i < disks.size(); ++i) {
        if (disks[i] == nullptr) {
            continue;
        }
        sources[i] = disks[i];
        targets[i] = connected.Data()[i];
        uint32_t e = 0;
        VD_Arc::_VDArcDisk* parentDisk = VD_Arc::VD_Arc_GetVDArcDisk(parent, i, &e, true);
        r = vdbackup::DescribeDisk(disks[i], &selection, &diskDescs, &partDescs, !keepDeviceNames,
                                   parentDisk);
    }
    if (r == 0) {
        const uint16_t flags = parent->flags;
        r = VD_ArcCore::VD_ArcCore_BackupRestoreDisks(
            man->GetComputer(), log, count, sources.data(), targets.data(), true, true,
            uint8_t((flags & VD_Arc::kVDArcRequestBits01) >> 8), p[Inc::kOffProcessPriority],
            (flags & VD_Arc::kVDArcRequestBit4) != 0, (flags & 0x2000) != 0, excludeArchivePaths,
            &diskDescs, &partDescs, vdbackup::Get64(p, Inc::kOffContainerExcludeMasks),
            vdbackup::Get64(p, Inc::kOffContainerExcludeWriters),
            onSelf ? place.Work().c_str() : nullptr, &workIndex, &parentIndex, nullptr, nullptr,
            nullptr, uint8_t(options & 0x7), parent, (options & kIncNoParentMasks) != 0);
    }
    if (uint32_t d = connected.Disconnect(); r == 0) {
        r = d;
    }
    VD_Arc::VDArc* arc = nullptr;
    PtrsList<char> drivePaths;
    drivePaths.SetOwnsItems(false);
    for (const std::string& path : paths) {
        drivePaths.AddTail(const_cast<char*>(path.c_str()));
    }
    if (r == 0) {
        r = VD_ArcCore::VD_ArcCoreBackup_CreateVDArc(
            man, &arc, sources.data(), &diskDescs, &partDescs, &drivePaths, nullptr, &incIndex,
            true, p, length, created, false, false, false, false, log,
            static_cast<const VD_Arc::_VDGuid*>(archiveKey), parent, index);
    }
    if (r == 0) {
        r = VD_Arc::VD_Arc_WriteNewIndexFile(man, arc, &workIndex, false, false, log);
    }
    if (r == 0) {
        r = place.Commit(man, indexName, log);
    }
    if (r == 0) {
        // The base learns of the increment last: until then the chain reads
        // as it was.
        r = VD_Arc::VD_Arc_CreateWriteVDArcRef(man, arc, &baseIndex, (options & kIncPin) != 0, log);
        if (r != 0) {
            vdbackup::RemoveOwnedTree(FolderOf(folder), folder, indexName);
        }
    }
    if (r == 0 && addToArchiveDb &&
        !VD_ArcSupp::VD_ArcSupp_ArchiveDB_AddVDArc(man, arc, &incIndex, false,
                                                   (options & kIncPin) != 0, 0)) {
        r = ORV_ERROR(kVdArcErrNotValidForOp);
    }
    VD_Arc::VD_Arc_FreeVDArc(arc);
    if (r == 0 && selectorOut != nullptr) {
        auto* selector = new _VIRTUAL_DRIVES_ARCHIVE_SELECTOR();
        VD_ArcSupp::VD_ArcSupp_CreateArcSelector(
            selector, &incIndex, password.Empty() ? nullptr : password.Get().c_str(), nullptr,
            nullptr, nullptr);
        *selectorOut = selector;
    }
    return r;
}

}  // namespace

uint32_t CStubMan::VD_BackupIncrement(void* record, size_t length, _STUBACTION* pending,
                                      _VIRTUAL_DRIVES_ARCHIVE_SELECTOR** selectorOut,
                                      const char* jobName, const void* archiveKey, unsigned index,
                                      CLogFile* log, bool addToArchiveDb, bool excludeArchivePaths,
                                      PtrsList<CDisk>* disksFilter, bool keepDeviceNames) {
    (void)jobName;  // no job database here: no job history to update
    if (record == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    if (length < sizeof(Inc)) {
        return ORV_ERROR(api::kEngParamTooSmall);
    }
    auto* p = static_cast<uint8_t*>(record);
    PrepareStubActForCommit(pending);
    const bool physical = CBaseObj::m_writeEnable != 0;
    const uint8_t options = p[Inc::kOffIncrementOptions];
    const bool pinned = (options & kIncPin) != 0;

    char name[81] = {};
    std::memcpy(name, p + Inc::kOffArchiveIncrementName, 80);
    if (CutStrEndSpaces(name)) {
        std::memset(p + Inc::kOffArchiveIncrementName, 0, 80);
        std::memcpy(p + Inc::kOffArchiveIncrementName, name, std::strlen(name));
    }
    // An increment may go without a name; one it has must be a file name.
    if (name[0] != '\0' && !IsWin32ValidFileName(name, false)) {
        return ORV_ERROR(api::kEngNameInvalidChars);
    }

    uint32_t r = 0;
    VD_Arc::VDArcListItem* item = VD_ArcSupp::VD_ArcSupp_GetRequestArchive(this, p, &r);
    if (item == nullptr) {
        return r;
    }
    VD_Arc::VDArc* parent = item->descriptor;
    if (parent == nullptr) {
        return ORV_ERROR(api::kEngVDArcOpUnsupported);
    }
    uint32_t type = parent->vdKind;
    if (r = VD_ArcSupp::VD_ArcSupp_CheckVendor(&type, false); r != 0) {
        return r;
    }
    if ((parent->flags & VD_Arc::kVDArcFromDrives) != 0 &&
        (parent->flags & VD_Arc::kVDArcHyperV) == 0) {
        return ORV_ERROR(api::kEngVDArcOpUnsupported);
    }
    auto info = std::make_unique<_GET_VIRTUAL_DRIVES_ARCHIVE_INFO>();
    VD_Arc::VDArcListItem* baseItem = nullptr;
    _GET_VIRTUAL_DRIVES_ARCHIVE_TREE* rawTree = nullptr;
    r = VD_ArcSupp::VD_ArcSupp_GetVDArcInfo(this, item, info.get(), &baseItem, &rawTree, nullptr,
                                            nullptr);
    std::unique_ptr<_GET_VIRTUAL_DRIVES_ARCHIVE_TREE, TreeFree> tree(rawTree);
    if (r != 0) {
        return r;
    }
    if (index == 0xFFFFFFFFu) {
        index = info->u32(_GET_VIRTUAL_DRIVES_ARCHIVE_INFO::kOffNextChainNumber);
    }
    if (index <= parent->chainNumber) {
        return ORV_ERROR(api::kEngBadArchive);
    }
    const VD_Arc::VDArc* base = parent;
    _STUB_FILE_INFO baseIndex = item->selector.location;
    if ((parent->flags & VD_Arc::kVDArcIncrement) != 0) {
        if (baseItem == nullptr || baseItem->descriptor == nullptr) {
            return ORV_ERROR(api::kEngBaseArchiveOpen);
        }
        base = baseItem->descriptor;
        baseIndex = baseItem->selector.location;
    }
    uint32_t level = 0;
    _VIRTUAL_DRIVES_ARCHIVE_TREE_ITEM* node =
        VD_ArcSupp::VD_ArcSupp_GetVDArcTreeItem(tree.get(), parent->chainNumber);
    if (node != nullptr && (VD_ArcSupp::TreeItemAllowed(*node) & VD_ArcSupp::kAllowIncrement)) {
        level = node->u32(_VIRTUAL_DRIVES_ARCHIVE_TREE_ITEM::kOffLevel);
    } else {
        const uint32_t state = info->u32(_GET_VIRTUAL_DRIVES_ARCHIVE_INFO::kOffFlags);
        if ((state & kInfoValid) == 0) {
            return ORV_ERROR(kArcErrPathNotAvailable);
        }
        if ((state & kStateRefused) != 0) {
            return ORV_ERROR(api::kEngIncrementRefused);
        }
        if ((state & kStateInUse) != 0) {
            return ORV_ERROR(kVdArcErrInUse);
        }
        if ((state & kStateMounted) != 0) {
            return ORV_ERROR(kVdArcErrMounted);
        }
        return ORV_ERROR(api::kEngIncrementNotLatest);
    }
    if (VD_ArcSupp::VD_ArcSupp_IsVDArcChainConnected(parent)) {
        return ORV_ERROR(api::kEngIncrementConnected);
    }
    if (VD_ArcSupp::VD_ArcSupp_IsVDArcChainMounted(parent)) {
        return ORV_ERROR(api::kEngIncrementMounted);
    }

    // Names: the increment lies in the folder of the base's index file.
    const std::string baseFolder = FolderOf(PathOf(baseIndex));
    char folderName[64];
    std::snprintf(folderName, sizeof folderName, "inc_%u_%u_%u", level + 1, parent->chainNumber,
                  index);
    char indexName[32];
    std::snprintf(indexName, sizeof indexName, "inc_%u.vfi", index);
    const std::string folder = baseFolder + "/" + folderName;
    _STUB_FILE_INFO incIndex = baseIndex;
    const std::string incPath = folder + "/" + indexName;
    if (baseFolder.empty() || incPath.size() >= sizeof incIndex.path) {
        return ORV_ERROR(api::kEngArcNameInvalid);
    }
    std::memset(incIndex.path, 0, sizeof incIndex.path);
    std::memcpy(incIndex.path, incPath.c_str(), incPath.size());

    CLogFile* own = nullptr;
    const char* task = VD_ArcSuppOp::VD_ArcSuppOp_TaskName(834, false);
    if (log != nullptr) {
        VD_ArcSuppOp::VD_ArcSuppOp_LogEmpty(log);
    } else {
        own = VD_ArcSuppOp::VD_ArcSuppOp_OpenTaskLog(task, 0);
        log = own;
    }
    VD_ArcSuppOp::VD_ArcSuppOp_LogIncrementStart(log, own != nullptr, physical);
    {
        VD_ArcSuppOp::IncrementLogHeader h;
        const std::string parentPath = PathOf(item->selector.location);
        const std::string basePath = PathOf(baseIndex);
        h.basePath = basePath.c_str();
        h.parentPath = parentPath.c_str();
        h.incrementPath = incPath.c_str();
        h.baseFormatVersion = base->version;
        h.baseAppVersion = base->engineVersion;
        h.diffMethod = uint8_t(options & 0x7);
        h.pinned = pinned;
        VD_ArcSuppOp::VD_ArcSuppOp_LogIncrementHeader(log, h);
    }

    VD_ArcSupp::SelectList selection;
    r = VD_ArcSupp::VD_ArcSupp_CreateBackupIncPartSelectList(this, static_cast<const Inc*>(record),
                                                             length, parent, &selection, false,
                                                             false, false, disksFilter, log);
    if (r == 0) {
        const uint32_t parts = uint32_t(selection.GetCount());
        VD_ArcSuppOp::VD_ArcSuppOp_LogPartsTotal(log, 834, parts, __FILE__, __LINE__);
        if (parts == 0) {
            r = ORV_ERROR(api::kEngNothingPassed);
        }
    }
    const uint32_t parentDisks = parent->diskCount;
    std::vector<CDisk*> disks(parentDisks, nullptr);
    if (r == 0 && parentDisks == 0) {
        r = ORV_ERROR(kBioErrInternal);
    }
    if (r == 0) {
        CDisk** list = nullptr;
        PtrsList<uint32_t> positions;
        const uint32_t count =
            VD_ArcSupp::VD_ArcSupp_GetPartSelectDisksList(&selection, 0, &list, &positions);
        std::unique_ptr<CDisk*[]> owner(list);
        for (uint32_t i = 0; i < count && i < positions.GetCount(); ++i) {
            const uint32_t at = *positions.Get(i);
            if (at < parentDisks) {
                disks[at] = list[i];
            }
        }
        VD_ArcSuppOp::VD_ArcSuppOp_LogDisksTotal(log, 834, count, physical, __FILE__, __LINE__);
        if (count == 0) {
            r = ORV_ERROR(kBioErrInternal);
        }
    }
    for (uint32_t i = 0; r == 0 && i < parentDisks; ++i) {
        if (disks[i] != nullptr && disks[i]->IsActionEnable(3) == 0) {
            r = ORV_ERROR(api::kEngDiskOpUnsupported);
            VD_ArcSuppOp::VD_ArcSuppOp_LogDiskNotSupported(log, disks[i]->GetDiskNumber(), __FILE__,
                                                           __LINE__);
        }
    }
    bool onSelf = false;
    if (r == 0) {
        r = VD_ArcSupp::VD_ArcSupp_CheckBackupToItself(this, &incIndex, &selection,
                                                       VD_ArcSupp::VD_ArcSupp_GetHpOptions(false),
                                                       &onSelf, false);
    }
    if (physical && r == 0) {
        r = AddIncrement(this, p, length, log, parent, baseIndex, item->selector.location, incIndex,
                         folder, indexName, index, disks, selection, onSelf, archiveKey,
                         addToArchiveDb, excludeArchivePaths, keepDeviceNames, selectorOut);
    }
    if (own != nullptr) {
        VD_ArcSuppOp::VD_ArcSuppOp_CloseTaskLog(own, task, r);
    }
    return r;
}
