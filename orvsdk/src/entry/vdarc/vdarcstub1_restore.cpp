// Acts 835, 850 and 851: restore from a virtual-drive archive and the
// counts of what a restore would change.
//
// A restore holds the archive's lock from before its drives are connected
// until they are disconnected again, so that no merge or delete changes
// the chain while it is read.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/api/result_codes.h"
#include "entry/stub1man.h"
#include "fdisk/fdisk.h"
#include "fdisk/fdisk_tree.h"
#include "orv/acts.h"
#include "runtime/engine_state.h"
#include "runtime/log_api.h"
#include "stub1/comp.h"
#include "stub1/disk.h"
#include "stub1/oper_statistic.h"
#include "stub1/part.h"
#include "stub1/vdarc/vdarccore_copy.h"
#include "stub1/vdarc/vdarccore_desc.h"
#include "stub1/vdarc/vdarccore_handles.h"
#include "stub1/vdarc/vdarccore_list.h"
#include "stub1/vdarc/vdarccore_records.h"
#include "stub1/vdarc/vdarccore_restparts.h"
#include "stub1/vdarc/vdarcsupp_info.h"
#include "stub1/vdarc/vdarcsupp_jobs.h"
#include "stub1/vdarc/vdarcsupp_restore.h"
#include "stub1/vdarc/vdarcsupp_select.h"
#include "stub1/vdarc/vdarcsupp_sync.h"
#include "stub1/vdarc/vdarcsuppop_check.h"
#include "stub1/vdarc/vdarcsuppop_log.h"
#include "zodure/zodure.h"

namespace {

using Req = _RESTORE_FROM_VIRTUAL_DRIVES_INFO;

// Byte offsets of two result fields in the request record. The second is also an input: act 835
// reads from it how many partition handles the caller has room for, then puts the real count
// there.
constexpr size_t kOffChangedDisks = 2150;
constexpr size_t kOffChangedParts = 2154;
constexpr uint32_t kAct = 835;
constexpr uint16_t kArcMetadataOnly = 1u << 6;
constexpr uint16_t kArcJobDatabase = 1u << 14;
constexpr uint32_t kInfoLocked = 1u << 21;
// Two neighbouring bits, 22 and 23 (0xC00000); a test with this mask is true when either one is
// set.
constexpr uint32_t kInfoMounted = 3u << 22;
constexpr uint32_t kMessageBitLocker = 945;
constexpr int32_t kQuestionYesNo = 273;
constexpr uint32_t kNoticeOnly = 0x80000000u;

// The allowed actions lie in the record as three bytes, lowest first, so they are read singly:
// bytes 01 02 00 give 0x000201. The top eight bits of the result stay zero.
uint32_t Allowed(const _GET_VIRTUAL_DRIVES_ARCHIVE_INFO& info) {
    return uint32_t(info.u8(info.kOffAllowed)) | uint32_t(info.u8(info.kOffAllowed + 1)) << 8 |
           uint32_t(info.u8(info.kOffAllowed + 2)) << 16;
}

// The record's fixed part and its counts checked against its length.
uint32_t CheckRecord(const void* record, size_t length, VD_ArcSupp::RestoreRequestView* view) {
    if (record == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    if (length < sizeof(Req)) {
        return ORV_ERROR(api::kEngParamTooSmall);
    }
    return VD_ArcSupp::VD_ArcSupp_ReadRestoreRequest(static_cast<const Req*>(record), length, view);
}

// Where the changed-partition references start.
size_t ChangedAt(const VD_ArcSupp::RestoreRequestView& v) {
    // The variable part of the record holds the items, then the targets, then the 8-byte partition
    // handles, so the start of the handles moves with both earlier counts. The view passed in must
    // come from CheckRecord on the same record.
    return Req::TargetsAt(v.items) +
           size_t(v.targets) * sizeof(_RESTORE_FROM_VIRTUAL_DRIVES_TARGET);
}

// Taking the array by reference lets N be deduced from the field, and strnlen stops there, so a
// text that fills its field without a terminating zero is still read within bounds.
template <size_t N>
std::string FieldText(const char (&text)[N]) {
    return std::string(text, strnlen(text, N));
}

std::string IndexPath(const VD_Arc::VDArcListItem* item) {
    const _STUB_FILE_INFO& f = item->selector.location;
    return std::string(f.path, strnlen(f.path, sizeof f.path));
}

// Everything one restore holds, given back in the order the drives need:
// the models over them first, then the drives, then the archive's lock.
struct RestoreState {
    CStubMan* manager = nullptr;
    CComputer* modelCopy = nullptr;
    fdisk::IFDiskManager* modelCopyTables = nullptr;
    CComputer* driveModel = nullptr;
    fdisk::IFDiskManager* driveModelTables = nullptr;
    std::vector<CDisk*> drives;
    // The restored member and the members below it that its drives stack
    // on: a merge or delete of any of them waits for the restore.
    std::vector<std::pair<VD_Arc::_VDGuid, std::string>> locks;

    // Takes the lock of one archive member and remembers it for Unlock. A zero key locks nothing
    // and succeeds. A key already held also succeeds without a second lock: if an increment's
    // parent and base carry the same key, the member is locked once and later released once.
    uint32_t Lock(VD_Arc::_VDGuid key, const std::string& index, CLogFile* log) {
        if (key == 0) {
            return 0;
        }
        for (const auto& held : locks) {
            if (held.first == key) {
                return 0;
            }
        }
        unsigned error = 0;
        if (VD_ArcSuppSync::VD_ArcSuppSync_Lock_UpdateVDArcLockAt(&key, index.c_str(), log, true,
                                                                  false, &error)) {
            locks.emplace_back(key, index);
            return 0;
        }
        return error;
    }

    // Deletes both models before it releases the table managers they were built with. Each pointer
    // is cleared, so the later call from the destructor finds nothing left to do. With
    // correctBootIni set, the disks of the target copy are corrected first, while the model still
    // exists.
    void ReleaseModels(bool correctBootIni) {
        if (modelCopy != nullptr) {
            if (correctBootIni) {
                for (CBaseObj* o = modelCopy->GetHead(); o != nullptr;
                     o = modelCopy->GetNextObj(o)) {
                    if (CDisk::Valid(o)) {
                        static_cast<CDisk*>(o)->BootIni_CorrectErrors(0);
                    }
                }
            }
            delete modelCopy;
            modelCopy = nullptr;
        }
        if (driveModel != nullptr) {
            delete driveModel;
            driveModel = nullptr;
        }
        if (modelCopyTables != nullptr) {
            modelCopyTables->Release();
            modelCopyTables = nullptr;
        }
        if (driveModelTables != nullptr) {
            driveModelTables->Release();
            driveModelTables = nullptr;
        }
    }
    // The list is emptied whatever the manager returns, so a failed disconnection is reported once
    // and not tried again by the destructor. An empty list gives 0 without touching the manager.
    uint32_t Disconnect() {
        uint32_t r = 0;
        if (!drives.empty()) {
            r = manager->DisconnectVHDs(drives.data(), drives.size());
            drives.clear();
        }
        return r;
    }
    void Unlock() {
        for (auto& [key, index] : locks) {
            VD_ArcSuppSync::VD_ArcSuppSync_Lock_UpdateVDArcLockAt(&key, index.c_str(), nullptr,
                                                                  false, false, nullptr);
        }
        locks.clear();
    }
    // VD_Restore runs these three steps itself to collect their results, after which the
    // destructor finds cleared pointers and empty lists. It does real work only when an exception
    // leaves VD_Restore earlier.
    ~RestoreState() {
        ReleaseModels(false);
        Disconnect();
        Unlock();
    }
};

// The disks of a connection request once it ran, logged as the shared
// connection logs them; a drive without its disk fails the connection.
uint32_t ConnectedDisks(CLogFile* log, const std::vector<uint8_t>& bytes, size_t count,
                        uint32_t result, std::vector<CDisk*>* out) {
    using Loc = _VIRTUAL_DRIVE_LOCATOR;
    // The locators follow the fixed header without gaps, so entry i starts at kOffLocations plus i
    // locator sizes. The buffer is the one the connection ran on, because the disk handles are
    // read out of it afterwards.
    auto at = [&](size_t i) {
        return reinterpret_cast<const Loc*>(bytes.data() + _VIRTUAL_DRIVES_INFO::kOffLocations +
                                            i * sizeof(Loc));
    };
    if (result != 0) {
        VD_LOG_FAILED(log, result, "Connect virtual drives");
        return result;
    }
    for (size_t i = 0; i < count; ++i) {
        const Loc* loc = at(i);
        CBaseObj* obj = CBaseObj::FromHandle(loc->u64(Loc::kOffDiskHandle));
        const std::string shown =
            VD_ArcSuppOp::VD_ArcSuppOp_LogSafePath(VD_ArcSuppOp::VD_ArcSuppOp_DrivePath(loc));
        if (!CDisk::Valid(obj)) {
            const uint32_t r = ORV_ERROR(kBioErrInternal);
            VD_LOG_FAILED(log, r, "Connect virtual drive '%s' (%zu of %zu)", shown.c_str(), i + 1,
                          count);
            return r;
        }
        auto* disk = static_cast<CDisk*>(obj);
        // Disks are added one by one, so when a later drive fails the earlier ones are already in
        // the list and RestoreState disconnects them.
        out->push_back(disk);
        VD_ArcSuppOp::VD_ArcSuppOp_LogOk(log, "Connect virtual drive '%s' (%zu of %zu) to disk %u",
                                         shown.c_str(), i + 1, count, disk->GetDiskNumber());
    }
    VD_ArcSuppOp::VD_ArcSuppOp_LogEmpty(log);
    return 0;
}

// The disks of a model in its order.
std::vector<CDisk*> DisksOf(CComputer* computer) {
    std::vector<CDisk*> out;
    for (CBaseObj* o = computer != nullptr ? computer->GetHead() : nullptr; o != nullptr;
         o = computer->GetNextObj(o)) {
        if (CDisk::Valid(o)) {
            out.push_back(static_cast<CDisk*>(o));
        }
    }
    return out;
}

// The changed partitions of a planned restore into the record's array.
uint32_t PutChangedParts(CStubMan* manager, Req* req, size_t length,
                         const VD_ArcSupp::RestoreRequestView& v, CLogFile* log) {
    const uint32_t room = req->u32(kOffChangedParts);
    const size_t at = ChangedAt(v);
    // The first test must come before the subtraction, which would wrap around for unsigned
    // values. With length 4000 and the array at 3960 there are 40 bytes, so a room of 5 passes and
    // a room of 6 is refused.
    if (at > length || (length - at) / 8 < room) {
        // The caller's room lies beyond its record.
        return ORV_ERROR(api::kEngParamTooSmall);
    }
    PtrsList<CPartition> parts;
    parts.SetOwnsItems(false);
    if (uint32_t r = VD_ArcSupp::VD_ArcSupp_GetRestorePartList(manager, req, length, &parts, false,
                                                               false, log);
        r != 0) {
        return r;
    }
    const uint32_t count = uint32_t(parts.GetCount());
    if (count > room) {
        const uint32_t r = ORV_ERROR(api::kEngParamTooSmall);
        VD_LOG_FAILED(log, r, "Changed partitions %u do not fit into %u places", count, room);
        return r;
    }
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t handle = parts.Get(i)->GetHandle();
        std::memcpy(req->raw + at + size_t(i) * 8, &handle, 8);
    }
    // Larger counts were refused above, so this can only lower the field: a room of 8 with 5
    // changed partitions comes back as 5.
    if (count != room) {
        req->set_u32(kOffChangedParts, count);
    }
    return 0;
}

// The disk-level restore: every used partition of every source disk back
// onto the targets in order.
uint32_t RestoreDisks(CStubMan* manager, CComputer* computer, CLogFile* log, Req* req,
                      const VD_ArcSupp::RestoreRequestView& v, VD_Arc::VDArc* arc,
                      VD_ArcSupp::SelectList* selection, VD_ArcCore::TargetList* targets,
                      const _STUB_FILE_INFO* location, bool physical, bool* bitLockerNote) {
    CDisk** disks = nullptr;
    const uint32_t count =
        VD_ArcSupp::VD_ArcSupp_GetPartSelectDisksList(selection, 0, &disks, nullptr);
    std::unique_ptr<CDisk*[]> owned(disks);
    if (count == 0) {
        const uint32_t r = ORV_ERROR(kBioErrInternal);
        VD_ArcSuppOp::VD_ArcSuppOp_LogDisksTotal(log, kAct, 0, physical, __FILE__, __LINE__);
        return r;
    }
    VD_ArcSuppOp::VD_ArcSuppOp_LogDisksTotal(log, kAct, count, physical, __FILE__, __LINE__);
    // Source disk i goes to target i, so the shorter side sets the number of pairs. With 3 source
    // disks and 2 targets, used is 2: the third disk still gets descriptors below but lies outside
    // the count given to the copy and outside the check after it.
    const uint32_t used = std::min<uint32_t>(count, v.targets);
    std::vector<CDisk*> targetDisks;
    VD_ArcCore::TargetList usedTargets;
    usedTargets.SetOwnsItems(false);
    for (uint32_t i = 0; i < used; ++i) {
        VD_ArcCore::_VDTargetRDesc* t = targets->Get(i);
        if (t == nullptr || !CDisk::Valid(t->target)) {
            return ORV_ERROR(kBioErrInternal);
        }
        targetDisks.push_back(static_cast<CDisk*>(t->target));
        usedTargets.AddTail(t);
    }
    VD_ArcCore::PartRList descs;
    for (uint32_t d = 0; d < count; ++d) {
        for (CPartition* p = disks[d]->GetFirstNotFreePartitionEx(); p != nullptr;
             p = disks[d]->GetNextNotFreePartitionEx(p)) {
            // Extended partitions get no descriptor, and the check after the copy passes over them
            // in the same way; the two loops have to agree on this.
            if (p->IsExtended()) {
                continue;
            }
            // kEngDedupUnavailable from one partition does not stop the restore; any other error
            // ends it here, before the copy starts.
            if (uint32_t r = VD_ArcSupp::VD_ArcSupp_AddPartDesc(selection, &descs, p, false);
                r != 0 && r != api::kEngDedupUnavailable) {
                return r;
            }
        }
    }
    const bool metadataOnly = (arc->flags & kArcMetadataOnly) != 0;
    // descs goes in with the descriptors collected above and is read again afterwards for the
    // marks on them. The BitLocker note is passed only in the planning run; the physical run
    // passes null.
    uint32_t r = VD_ArcCore::VD_ArcCore_BackupRestoreDisks(
        computer, log, used, targetDisks.data(), disks, false, false,
        uint8_t(req->u8(Req::kOffRawPolicy) & 3u), req->u8(Req::kOffProcessPriority), metadataOnly,
        false, false, nullptr, nullptr, 0, 0, nullptr, location, nullptr, &descs, &usedTargets,
        physical ? nullptr : bitLockerNote, 0, nullptr, false);
    if (r != 0) {
        return r;
    }
    // A copy that left a selected partition untouched did not restore it.
    for (uint32_t d = 0; d < used; ++d) {
        for (CPartition* p = disks[d]->GetFirstNotFreePartitionEx(); p != nullptr;
             p = disks[d]->GetNextNotFreePartitionEx(p)) {
            if (p->IsExtended()) {
                continue;
            }
            VD_ArcCore::_VDPartRDesc* desc =
                VD_ArcCore::VD_ArcCore_GetPartDesc(&descs, p, nullptr, nullptr, nullptr);
            // A descriptor with neither the handled nor the skipped mark turns an otherwise
            // successful copy into an error. Partitions without a descriptor are passed over.
            if (desc != nullptr &&
                !(desc->flags & (VD_ArcCore::kPartRHandled | VD_ArcCore::kPartRSkipped))) {
                r = ORV_ERROR(kBioErrInternal);
                VD_LOG_FAILED(log, r, "Partition %u of disk %u was not restored",
                              p->GetPartNumber(), p->GetDiskNumber());
                return r;
            }
        }
    }
    (void)manager;
    return 0;
}

}  // namespace

// Serves both the planning run and the physical run, told apart by m_writeEnable. Up to the
// opening of the log a failure returns at once; from there on r carries the first error, the
// stages run only while r is 0, and control goes on to the release, log and rebuild steps at the
// end.
uint32_t CStubMan::VD_Restore(void* record, size_t length, _STUBACTION* pending) {
    VD_ArcSupp::RestoreRequestView view;
    if (uint32_t r = CheckRecord(record, length, &view); r != 0) {
        return r;
    }
    auto* req = static_cast<Req*>(record);
    PrepareStubActForCommit(pending);

    _VIRTUAL_DRIVES_ARCHIVE_SELECTOR selector;
    // A private copy, so that the password can be cut off with a zero at its end and wiped without
    // changing the caller's record.
    std::memcpy(&selector, req->raw + Req::kOffSource, sizeof selector);
    selector.passwordEnd = 0;
    struct Wipe {
        _VIRTUAL_DRIVES_ARCHIVE_SELECTOR* s;
        // explicit_bzero is used because the compiler may drop a plain memset of memory that is
        // about to die. Sitting in a destructor, it covers each return below, early ones included.
        ~Wipe() { explicit_bzero(s->password, sizeof s->password); }
    } wipe{&selector};
    uint32_t r = 0;
    VD_Arc::VDArcListItem* item = VD_Arc::VD_Arc_VDArcList_GetItem(
        this, nullptr, &selector, &r, nullptr, false, true, true, true, false);
    if (item == nullptr) {
        return r != 0 ? r : ORV_ERROR(api::kEngBadArchive);
    }
    VD_Arc::VDArc* arc = item->descriptor;
    if (arc == nullptr) {
        return ORV_ERROR(api::kEngVDArcOpUnsupported);
    }
    {
        auto info = std::make_unique<_GET_VIRTUAL_DRIVES_ARCHIVE_INFO>();
        if (VD_ArcSupp::VD_ArcSupp_GetVDArcInfo(this, item, info.get(), nullptr, nullptr, nullptr,
                                                nullptr) == 0 &&
            !(Allowed(*info) & VD_ArcSupp::kAllowRestore)) {
            const uint32_t flags = info->u32(info->kOffFlags);
            // An unreachable archive is reported as such whatever its flags say; for a reachable
            // one the lock is tested before the mount. Flags of 0x600000 have bits 21 and 22 set
            // and give kVdArcErrInUse.
            if (Allowed(*info) & VD_ArcSupp::kAllowReachable) {
                r = (flags & kInfoLocked)    ? kVdArcErrInUse
                    : (flags & kInfoMounted) ? kVdArcErrMounted
                                             : kVdArcErrNotRestorable;
            } else {
                r = kArcErrPathNotAvailable;
            }
            return ORV_ERROR(r);
        }
    }
    // The physical run takes locks, builds private models, writes history and rebuilds the
    // computer; the planning run does none of these and instead fills the changed-partition list
    // and collects the BitLocker note.
    const bool physical = CBaseObj::m_writeEnable != 0;
    const bool jobDatabase = (arc->flags & kArcJobDatabase) != 0;
    const uint8_t mode = req->u8(Req::kOffRestoreMode);
    const uint8_t rawPolicy = uint8_t(req->u8(Req::kOffRawPolicy) & 3u);
    const std::string index = IndexPath(item);
    const _STUB_FILE_INFO location = item->selector.location;
    const char* task = VD_ArcSuppOp::VD_ArcSuppOp_TaskName(kAct, false);
    CLogFile* log = VD_ArcSuppOp::VD_ArcSuppOp_OpenTaskLog(task, 0);
    VD_ArcSuppOp::RestoreLogHeader header;
    header.physical = physical;
    header.indexPath = index.c_str();
    header.formatVersion = arc->version;
    header.appVersion = arc->engineVersion;
    header.jobDatabase = jobDatabase;
    header.rawPolicy = rawPolicy;
    header.mode = mode;
    VD_ArcSuppOp::VD_ArcSuppOp_LogRestoreHeader(log, header);
    VD_Arc::VD_Arc_PutArcCompToLog(arc, log);

    RestoreState state;
    state.manager = this;
    bool checked = false;
    bool bitLockerNote = false;
    // An archive with the job-database flag is not restored while a job is running. The buffer has
    // room for 64 characters and a zero, matching the %.64s in the message.
    if (physical && jobDatabase) {
        char job[65] = {};
        if (Stub_JobSupp::Stub_JobSupp_IsAnyJobRunning(this, job, nullptr)) {
            r = ORV_ERROR(kVdArcErrJobRunning);
            VD_LOG_FAILED(log, r, "Job '%.64s' is running", job);
        }
    }
    CComputer* computer = nullptr;
    if (r == 0) {
        computer = GetComputer();
        if (computer == nullptr) {
            r = GetLastError();
            if (r == 0) {
                r = ORV_ERROR(api::kEngBadComputer);
            }
        }
    }
    const bool partitionLevel =
        mode == VD_ArcSupp::kRestoreAsIs || mode == VD_ArcSupp::kRestorePartition;
    // The copy of the target disks is built before the archive's drives are connected: those join
    // the manager's own model, and would otherwise be mapped in as targets too.
    if (r == 0 && mode == VD_ArcSupp::kRestoreAsIs && physical) {
        std::vector<CDisk*> all = DisksOf(computer);
        r = all.empty()
                ? ORV_ERROR(kBioErrInternal)
                : VD_ArcCore::VD_ArcCore_MapDisksToComp(this, all.data(), uint32_t(all.size()),
                                                        &state.modelCopyTables, &state.modelCopy);
        if (r != 0) {
            VD_LOG_FAILED(log, r, "Build computer for target disks");
        }
    }
    VD_ArcCore::TargetList targets;
    if (r == 0) {
        r = VD_ArcSupp::VD_ArcSupp_CreateRestoreTargetObjList(this, req, length, arc, &targets,
                                                              true, false, state.modelCopy, log);
    }
    if (r == 0 && !physical && req->u32(kOffChangedParts) != 0) {
        r = PutChangedParts(this, req, length, view, log);
    }
    if (r == 0 && physical) {
        r = state.Lock(arc->self.guid, index, log);
        // A full archive needs only its own lock; an increment also depends on its parent and its
        // base. A failure here skips the connection, and the locks already taken are released at
        // the end.
        if (r == 0 && (arc->flags & VD_Arc::kVDArcIncrement)) {
            r = state.Lock(arc->parent.guid, FieldText(arc->parent.indexPath), log);
            if (r == 0) {
                r = state.Lock(arc->base.guid, FieldText(arc->base.indexPath), log);
            }
        }
    }
    std::vector<_VIRTUAL_DRIVE_LOCATOR> locators;
    if (r == 0) {
        r = VD_Arc::VD_Arc_GetVDArcDriveLocators(arc, &location, false, &locators, nullptr,
                                                 nullptr);
    }
    if (r == 0 && (VD_Arc::VD_Arc_GetVDArcDisksNumber(arc) == 0 || locators.empty())) {
        r = ORV_ERROR(kBioErrInternal);
    }
    if (r == 0) {
        const size_t size =
            _VIRTUAL_DRIVES_INFO::kOffLocations + locators.size() * sizeof(_VIRTUAL_DRIVE_LOCATOR);
        std::vector<uint8_t> bytes(size, 0);
        auto* drives = reinterpret_cast<_VIRTUAL_DRIVES_INFO*>(bytes.data());
        drives->set_u32(_VIRTUAL_DRIVES_INFO::kOffFlags, 9);
        std::memcpy(bytes.data() + _VIRTUAL_DRIVES_INFO::kOffPassword, selector.password,
                    sizeof selector.password);
        for (size_t i = 0; i < locators.size(); ++i) {
            std::memcpy(bytes.data() + _VIRTUAL_DRIVES_INFO::kOffLocations +
                            i * sizeof(_VIRTUAL_DRIVE_LOCATOR),
                        locators[i].raw, sizeof locators[i].raw);
        }
        // The drives join this manager's model: a planning step has its own.
        drives->set_u32(_VIRTUAL_DRIVES_INFO::kOffDisksNumber, uint32_t(locators.size()));
        r = ConnectVHDs(bytes.data(), bytes.size(), nullptr, nullptr, false);
        // The connection has used the password, so it is cleared at once, on failure too. The
        // locators in the same buffer stay, because ConnectedDisks still reads handles and paths
        // from them.
        explicit_bzero(bytes.data() + _VIRTUAL_DRIVES_INFO::kOffPassword, 256);
        r = ConnectedDisks(log, bytes, locators.size(), r, &state.drives);
    }
    PtrsList<CDisk> sources;
    sources.SetOwnsItems(false);
    if (r == 0) {
        if (partitionLevel && physical) {
            r = VD_ArcCore::VD_ArcCore_MapDisksToComp(this, state.drives.data(),
                                                      uint32_t(state.drives.size()),
                                                      &state.driveModelTables, &state.driveModel);
            if (r != 0) {
                VD_LOG_FAILED(log, r, "Build computer for source virtual disks");
            }
            // The private model numbers its disks as the drives are numbered.
            for (size_t i = 0; r == 0 && i < state.drives.size(); ++i) {
                // Disk numbers are the link between the two sets: the selection must point to the
                // private model's disks, not to the connected ones they were mapped from.
                CDisk* d = state.driveModel->GetDiskByNumber(state.drives[i]->GetDiskNumber());
                if (d == nullptr) {
                    r = ORV_ERROR(kBioErrInternal);
                }
                sources.AddTail(d);
            }
        } else {
            for (CDisk* d : state.drives) {
                sources.AddTail(d);
            }
        }
    }
    VD_ArcSupp::SelectList selection;
    if (r == 0) {
        r = VD_ArcSupp::VD_ArcSupp_CreateArcPartSelectList(
            reinterpret_cast<const _VIRTUAL_DRIVES_ARCHIVE_ITEM*>(req->raw + Req::kOffItems),
            view.items, arc, &selection, &sources, partitionLevel);
        if (r == 0 && selection.IsEmpty()) {
            r = ORV_ERROR(api::kEngNothingPassed);
        }
        if (r == 0 || r == api::kEngNothingPassed) {
            VD_ArcSuppOp::VD_ArcSuppOp_LogPartsTotal(log, kAct, uint32_t(selection.GetCount()),
                                                     __FILE__, __LINE__);
        }
    }
    if (r == 0) {
        r = VD_ArcSupp::VD_ArcSupp_CheckRestoreScenario(this, req, length, &selection, &sources,
                                                        log);
    }
    if (r == 0) {
        // The partition that holds the archive's index file. Both checks get it along with the
        // targets, to stop a restore from overwriting the archive it reads.
        CPartition* archivePart = SFI_GetPart(&location, nullptr);
        r = partitionLevel
                ? VD_ArcSupp::VD_ArcSupp_CheckRestorePartsToItself(this, archivePart, &selection,
                                                                   &targets)
                : VD_ArcSupp::VD_ArcSupp_CheckRestoreDisksToItself(this, archivePart, &targets);
        // From here on the attempt counts for the job history, even when the copy itself fails
        // later; a restore refused earlier leaves no entry.
        checked = r == 0;
    }
    if (r == 0 && partitionLevel) {
        // The job database is locked just for the copy, and the release does not depend on r, so a
        // failed copy unlocks it as well.
        const bool jdbLock = jobDatabase && physical;
        if (jdbLock) {
            Stub_JobSupp_Jdb::Stub_JobSupp_Jdb_LockUnlock(true, true);
        }
        // Which lists are passed depends on the mode. An as-is restore works on the model copy, or
        // on sources when the planning run has built none; a partition restore gets the first
        // target. The arguments that do not apply are null.
        r = VD_ArcCore::VD_ArcCore_RestoreParts(
            computer, log, &selection, rawPolicy, req->u8(Req::kOffProcessPriority),
            (arc->flags & kArcMetadataOnly) != 0, jobDatabase, state.modelCopy,
            mode == VD_ArcSupp::kRestoreAsIs && state.modelCopy == nullptr ? &sources : nullptr,
            mode == VD_ArcSupp::kRestorePartition ? targets.Get(0) : nullptr, &location,
            physical ? nullptr : &bitLockerNote);
        if (jdbLock) {
            Stub_JobSupp_Jdb::Stub_JobSupp_Jdb_LockUnlock(false, false);
        }
    } else if (r == 0 && mode == VD_ArcSupp::kRestoreDisks) {
        r = RestoreDisks(this, computer, log, req, view, arc, &selection, &targets, &location,
                         physical, &bitLockerNote);
    }
    if (checked && physical && !jobDatabase &&
        !Stub_JobSupp::Stub_JobSupp_IsAnyJobRunning(this, nullptr, nullptr)) {
        // A needed restart is not a failure, so it is entered as 0; any other code goes in as it
        // is.
        Stub_JobSupp_Jdb::Stub_JobSupp_Jdb_JobHistory_Create(
            this, arc->self.guid, kAct, r == kBioErrRestartNeeded ? 0 : r, 0, nullptr, nullptr,
            nullptr, nullptr, nullptr, nullptr, nullptr, 0, ~uint64_t{0});
    }
    state.ReleaseModels(r == 0 && physical);
    const uint32_t d = state.Disconnect();
    if (r == 0 && d != 0) {
        r = d;
    }
    state.Unlock();
    VD_ArcSuppOp::VD_ArcSuppOp_CloseTaskLog(log, task, r);
    // The manager's model may no longer match the disks after a physical run, so it is rebuilt
    // after failures as well, which may have written part of the data. The rebuild is skipped when
    // a restart is due or the statistics report the last operation.
    if (physical && r != kBioErrRestartNeeded &&
        !(g_pOperStat != nullptr && g_pOperStat->IsLastOperation())) {
        const uint32_t rebuilt = RebuildComputer(true);
        if (r == 0) {
            r = rebuilt;
        }
    }
    if (!physical && r == 0 && bitLockerNote && CritAns != nullptr) {
        _CRIT_MESSAGE notice{getMessage(kMessageBitLocker), kNoticeOnly};
        CritAns(kQuestionYesNo, reinterpret_cast<int32_t*>(&notice));
    }
    return r;
}

// Finds the archive and counts the disks behind the requested items without connecting a drive or
// opening a log. The record is changed in one field only, and only when the count succeeded.
uint32_t CStubMan::VD_RestoreGetChangedDisksNumber(void* record, size_t length) {
    VD_ArcSupp::RestoreRequestView view;
    if (uint32_t r = CheckRecord(record, length, &view); r != 0) {
        return r;
    }
    auto* req = static_cast<Req*>(record);
    _VIRTUAL_DRIVES_ARCHIVE_SELECTOR selector;
    std::memcpy(&selector, req->raw + Req::kOffSource, sizeof selector);
    selector.passwordEnd = 0;
    uint32_t r = 0;
    VD_Arc::VDArcListItem* item = VD_Arc::VD_Arc_VDArcList_GetItem(
        this, nullptr, &selector, &r, nullptr, false, true, true, false, false);
    explicit_bzero(selector.password, sizeof selector.password);
    if (item == nullptr) {
        return r != 0 ? r : ORV_ERROR(api::kEngBadArchive);
    }
    // An archive without a descriptor gives success here and leaves the count field as the caller
    // filled it.
    if (item->descriptor == nullptr) {
        return 0;
    }
    VD_Arc::VDArcItemSelectorList list;
    r = VD_Arc::VD_Arc_CreateVDArcPartItemSelectorList(
        reinterpret_cast<const _VIRTUAL_DRIVES_ARCHIVE_ITEM*>(req->raw + Req::kOffItems),
        view.items, item->descriptor, &list, false);
    if (r == 0) {
        req->set_u32(kOffChangedDisks, VD_Arc::VD_Arc_GetVDArcPartItemsDisksNumber(&list));
    }
    return r;
}

// Counts with the same call and the same two flags as PutChangedParts, so a caller can size its
// array with this act first and expect the list of act 835 to fit, as long as neither the archive
// nor the disks change in between.
uint32_t CStubMan::VD_RestoreGetChangedPartsNumber(void* record, size_t length) {
    VD_ArcSupp::RestoreRequestView view;
    if (uint32_t r = CheckRecord(record, length, &view); r != 0) {
        return r;
    }
    auto* req = static_cast<Req*>(record);
    const char* task = VD_ArcSuppOp::VD_ArcSuppOp_TaskName(851, false);
    CLogFile* log = VD_ArcSuppOp::VD_ArcSuppOp_OpenTaskLog(task, 0);
    PtrsList<CPartition> parts;
    parts.SetOwnsItems(false);
    const uint32_t r =
        VD_ArcSupp::VD_ArcSupp_GetRestorePartList(this, req, length, &parts, false, false, log);
    if (r == 0) {
        req->set_u32(kOffChangedParts, uint32_t(parts.GetCount()));
    }
    VD_ArcSuppOp::VD_ArcSuppOp_CloseTaskLog(log, task, r);
    return r;
}
