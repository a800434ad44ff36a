// Restore scenarios and targets. The request's counts come from the caller:
// every array they describe is checked against the record's length first.
#include "stub1/vdarc/vdarcsupp_restore.h"

#include <string.h>
#include <cstring>
#include <memory>
#include <vector>

#include "core/api/result_codes.h"
#include "runtime/log_api.h"
#include "stub1/comp.h"
#include "stub1/disk.h"
#include "stub1/model_root.h"
#include "stub1/part.h"
#include "stub1/vdarc/vdarccore_list.h"
#include "stub1/vdarc/vdarcsuppop_log.h"
#include "zodure/layout_ini.h"

namespace VD_ArcSupp {

using VD_ArcCore::_VDPartSelect;
using VD_ArcCore::_VDTargetRDesc;

namespace {

// When this layout key is 0, VD_ArcSupp_CheckRestoreDisksToItself refuses targets with
// kEngRestoreOverBh; another value turns both of those checks off.
constexpr int32_t kKeyTreatBhAsVolume = 104;
// The same bit as kItemFiles further down, used where a request's item is read directly.
constexpr uint16_t kArcItemFileLevel = 1u << 1;

// The null-terminated array the identifier look-ups pass over.
std::vector<const CDisk*> Excluded(PtrsList<CDisk>* disks) {
    // The pointers are borrowed from the list, which has to outlive the look-up. With a null list
    // the result still holds the closing null, so data() is always a valid, empty list for the
    // callee.
    std::vector<const CDisk*> v;
    if (disks != nullptr) {
        for (CDisk* d : *disks) {
            v.push_back(d);
        }
    }
    v.push_back(nullptr);
    return v;
}

// The caller passes its own __FILE__ and __LINE__, so the code and the log line both point to the
// failing check and not to this helper. The text goes through "%s", so a percent sign in it is
// printed as it is.
uint32_t Fail(CLogFile* log, uint32_t code, const char* file, unsigned line, const char* text) {
    const uint32_t r = OrvError(code, file, line);
    VD_ArcSuppOp::VD_ArcSuppOp_LogErrorAt(log, file, line, true, "%s", text);
    return r;
}

// Compares disk and partition numbers, not pointers, so two objects that stand for the same
// partition match. An object that is not a valid partition never matches, which lets callers pass
// a disk target here.
bool SamePartition(CBaseObj* obj, CPartition* part) {
    if (!CPartition::Valid(obj) || !CPartition::Valid(part)) {
        return false;
    }
    auto* p = static_cast<CPartition*>(obj);
    return p->GetDiskNumber() == part->GetDiskNumber() &&
           p->GetPartNumber() == part->GetPartNumber();
}

// A restore onto the archive's own partition is possible only file by file
// through the live file system.
bool LiveFileLevel(const _VDPartSelect* e, CPartition* target) {
    // The live mode is a small field inside the flags, so it is masked and shifted down before it
    // can be compared with kLiveNever.
    const uint8_t live =
        uint8_t((e->flags & VD_ArcCore::kSelLiveMask) >> VD_ArcCore::kSelLiveShift);
    return (e->flags & VD_ArcCore::kSelFileLevel) && live != VD_ArcCore::kLiveNever &&
           CPartition::Valid(target) && target->IsLiveFsAvailable(nullptr);
}

}  // namespace

// Checks the record against its length and gives back pointers into it. Nothing is copied, so the
// request has to live as long as the view, and the view is written only when each check has
// passed.
uint32_t VD_ArcSupp_ReadRestoreRequest(const _RESTORE_FROM_VIRTUAL_DRIVES_INFO* request,
                                       size_t length, RestoreRequestView* view) {
    if (request == nullptr || view == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    using R = _RESTORE_FROM_VIRTUAL_DRIVES_INFO;
    // The fixed part has to be there before the mode and the two counts are read from it.
    if (length < R::kOffItems) {
        return ORV_ERROR(api::kEngParamTooSmall);
    }
    RestoreRequestView v;
    v.mode = request->u8(R::kOffRestoreMode);
    v.targets = request->u32(R::kOffTargetsNumber);
    v.items = request->u32(R::kOffItemsNumber);
    // The sums are done in 64 bits: a 32-bit count times an item size could wrap in 32 bits and
    // make a huge count look as if it fitted.
    const uint64_t itemsEnd =
        uint64_t(R::kOffItems) + uint64_t(sizeof(_VIRTUAL_DRIVES_ARCHIVE_ITEM)) * v.items;
    // One item has a fixed place in the record, so with 0 or 1 items the targets start at the same
    // offset. With 3 items they start three item sizes after kOffItems.
    const uint64_t targetsAt = v.items > 1 ? itemsEnd : R::TargetsAt(0);
    const uint64_t targetsEnd =
        targetsAt + uint64_t(sizeof(_RESTORE_FROM_VIRTUAL_DRIVES_TARGET)) * v.targets;
    // Both ends are tested because either array may be the one that runs past the record; the
    // counts are in range for the callers' loops only after this.
    if (itemsEnd > length || targetsEnd > length) {
        return ORV_ERROR(api::kEngParamTooSmall);
    }
    v.item = reinterpret_cast<const _VIRTUAL_DRIVES_ARCHIVE_ITEM*>(request->raw + R::kOffItems);
    v.target =
        reinterpret_cast<const _RESTORE_FROM_VIRTUAL_DRIVES_TARGET*>(request->raw + targetsAt);
    *view = v;
    return 0;
}

namespace {

// Restore as is: every selected archive partition back to where it came
// from.
uint32_t AsIsTargets(CModelRoot* manager, const RestoreRequestView& v, VD_Arc::VDArc* archive,
                     VD_ArcCore::TargetList* out, bool firstMemberOnly, bool preferLive,
                     CComputer* computer, CLogFile* log) {
    if (archive == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    if (archive->flags & VD_Arc::kVDArcFromDrives) {
        return ORV_ERROR(api::kEngVDArcOpUnsupported);
    }
    // The selectors turn the request's items into single archive partitions, which are then
    // handled one by one. The first that cannot be restored ends the whole run.
    VD_Arc::VDArcItemSelectorList selectors;
    if (uint32_t r = VD_Arc::VD_Arc_CreateVDArcPartItemSelectorList(v.item, v.items, archive,
                                                                    &selectors, firstMemberOnly);
        r != 0) {
        return r;
    }
    // A computer given by the caller wins over the manager's own. If neither exists, the manager's
    // last error is preferred to the general code, as it tells why.
    CComputer* comp = computer != nullptr ? computer : manager->GetComputer();
    if (comp == nullptr) {
        const uint32_t e = manager->GetLastError();
        return ORV_ERROR(e != 0 ? e : api::kEngBadComputer);
    }
    const uint32_t total = uint32_t(selectors.size());
    VD_ArcSuppOp::VD_ArcSuppOp_LogEmpty(log);
    VD_ArcSuppOp::VD_ArcSuppOp_Log(
        log, "Try to find original locations for %u archive partitions:\n", total);
    for (uint32_t n = 0; n < total; ++n) {
        const VD_Arc::_VDArcItemSelector& s = selectors[n];
        CPartition* p = nullptr;
        // Not strict, so a looser disk match is accepted when the exact one fails. On success p is
        // set, and it may be free space large enough for the archived partition, not only an
        // existing partition.
        uint32_t r = VD_ArcSupp_GetVDArcPartDefPart(comp, nullptr, s.part, &p, nullptr, false);
        if (r != 0) {
            VD_LOG_FAILED(log, r,
                          "Original location for archive partition %u of disk %u not found (%u "
                          "of %u)",
                          s.partIndex, s.diskIndex, n + 1, total);
            return r;
        }
        VD_ArcSuppOp::VD_ArcSuppOp_LogOk(log,
                                         "Original location for archive partition %u of disk %u "
                                         "found on physical disk %u, partition %u (%u of %u)",
                                         s.partIndex, s.diskIndex, p->GetDiskNumber(),
                                         p->GetPartNumber(), n + 1, total);
        if (p->IsExtended()) {
            r = ORV_ERROR(api::kEngExtendedNotValid);
            VD_LOG_FAILED(log, r, "original target partition is extended");
            return r;
        }
        if (!p->IsActionEnable(CPartition::pafRestoreFromVd)) {
            r = ORV_ERROR(p->IsReadOnly() ? api::kEngProtectedPart : api::kEngPartOpUnsupported);
            VD_LOG_ERROR(log, "Partition %u of disk %u is not support restore operation",
                         p->GetPartNumber(), p->GetDiskNumber());
            return r;
        }
        // File level is wanted either by the item or by the archive partition's own record, where
        // bit 0x8 is the one named kRecFileLevel below.
        const bool files = (s.flags & VD_Arc::kSelRestoreFiles) || (s.part->flags & 0x8u);
        if (s.cas == 0 && files) {
            const uint8_t live = uint8_t((s.flags >> VD_Arc::kSelLiveModeShift) & 3u);
            const bool liveUsable = live != VD_ArcCore::kLiveNever && p->IsLiveFsAvailable(nullptr);
            // A partition that will be restored through its live file system gets no target entry,
            // so the list may be shorter than the number of selectors, or empty.
            if (liveUsable && preferLive) {
                continue;
            }
            // File restore needs at least one of three ways: one-to-one processing, the pafX5
            // action or a usable live file system. It is refused only when all three are missing.
            if (!p->IsProcessOneToOne(true) && !p->IsActionEnable(CPartition::pafX5) &&
                !liveUsable) {
                r = ORV_ERROR(api::kEngFileLevelInvalid);
                VD_LOG_ERROR(log, "Partition %u of disk %u is not support files restore operation",
                             p->GetPartNumber(), p->GetDiskNumber());
                return r;
            }
        }
        // Targets are added as the loop goes. When a later partition fails, the earlier ones are
        // still in the output list, so its content means nothing unless the result is 0.
        r = VD_ArcCore::VD_ArcCoreRestore_AddTarget(manager, out, p, false, false, false, 0, 0,
                                                    nullptr, nullptr);
        if (r != 0) {
            return r;
        }
    }
    VD_ArcSuppOp::VD_ArcSuppOp_LogEmpty(log);
    return 0;
}

}  // namespace

// Judges the request against the selection without building anything: the counts must agree and
// each target must resolve to an object of the right kind. Whether the object allows a restore is
// tested later, by VD_ArcSupp_CreateRestoreTargetObjList. The source disks are passed to the
// look-up by identifier as excluded, so that the archive's own drives are not taken for the
// target.
uint32_t VD_ArcSupp_CheckRestoreScenario(CModelRoot* manager,
                                         const _RESTORE_FROM_VIRTUAL_DRIVES_INFO* request,
                                         size_t length, const SelectList* selection,
                                         PtrsList<CDisk>* sourceDisks, CLogFile* log) {
    if (manager == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    RestoreRequestView v;
    if (uint32_t r = VD_ArcSupp_ReadRestoreRequest(request, length, &v); r != 0) {
        return r;
    }
    std::vector<const CDisk*> excluded = Excluded(sourceDisks);
    switch (v.mode) {
        case kRestoreDisks: {
            // Disks are paired with targets by count: two selected disks with one target are
            // refused here, before any target is looked up.
            const uint32_t disks =
                VD_ArcSupp_GetPartSelectDisksList(selection, 0, nullptr, nullptr);
            if (disks == 0) {
                return Fail(log, api::kEngObjNotValid, __FILE__, __LINE__,
                            "No disks are selected for restore");
            }
            if (disks != v.targets) {
                return Fail(log, api::kEngObjNotValid, __FILE__, __LINE__,
                            "Number of selected disks is not equal to number of target disks");
            }
            for (uint32_t i = 0; i < v.targets; ++i) {
                const _RESTORE_FROM_VIRTUAL_DRIVES_TARGET& t = v.target[i];
                ObjID_tag id = t.object.id;
                // The handle is tried first. The search by identifier follows only if the handle
                // does not lead to a disk, and works on a local copy so the request stays as it
                // was.
                CBaseObj* obj = manager->FindStubObj(t.object.handle, nullptr);
                if (!CDisk::Valid(obj)) {
                    obj = manager->GetObjByID(&id, 0, 0, excluded.data());
                }
                if (!CDisk::Valid(obj)) {
                    uint32_t code = kBioErrUnsuitable;
                    // The manager's error is used only when nothing was found. An object that was
                    // found but is not a disk keeps kBioErrUnsuitable, as the last error would not
                    // describe it.
                    if (obj == nullptr && manager->GetLastError() != 0) {
                        code = manager->GetLastError();
                    }
                    const uint32_t r = OrvError(code, __FILE__, __LINE__);
                    VD_LOG_ERROR(log, "Input target disk %u is not valid", i);
                    return r;
                }
            }
            return 0;
        }
        case kRestoreAsIs:
            // The targets of this mode are worked out from the archive by AsIsTargets, so passed
            // ones would contradict it.
            if (v.targets != 0) {
                return Fail(log, api::kEngObjNotValid, __FILE__, __LINE__,
                            "No need to pass targets to restore as is");
            }
            return 0;
        case kRestorePartition: {
            const size_t selected = selection != nullptr ? selection->GetCount() : 0;
            if (selected >= 2) {
                return Fail(log, api::kEngObjNotValid, __FILE__, __LINE__,
                            "More than one partition is selected for restore");
            }
            // With at most one partition selected, this leaves two cases: one and one, or none and
            // none. The second passes here but still ends in the error below, as it has neither a
            // partition nor a folder.
            if (selected != v.targets) {
                return Fail(log, api::kEngObjNotValid, __FILE__, __LINE__,
                            "More than one targets are given");
            }
            CBaseObj* obj = nullptr;
            bool folder = false;
            if (v.targets > 0) {
                const _RESTORE_FROM_VIRTUAL_DRIVES_TARGET& t = v.target[0];
                ObjID_tag id = t.object.id;
                obj = manager->FindStubObj(t.object.handle, nullptr);
                if (!CPartition::Valid(obj)) {
                    obj = manager->GetObjByID(&id, 0, 0, excluded.data());
                }
                // A destination folder is enough by itself, so a target whose partition cannot be
                // found is accepted when it names one.
                folder = t.FileLevelDstDir[0] != '\0';
            }
            if (CPartition::Valid(obj) || folder) {
                return 0;
            }
            uint32_t code = api::kEngPartNotValid;
            if (obj == nullptr && v.targets > 0 && manager->GetLastError() != 0) {
                code = manager->GetLastError();
            }
            return Fail(log, code, __FILE__, __LINE__, "Input target partition is not valid");
        }
        default:
            return Fail(log, api::kEngBadParam, __FILE__, __LINE__,
                        "Invalid restore scenario type");
    }
}

// Turns a request into the list of targets the restore works on. Disk mode adds one entry for each
// target, as-is mode finds the original places, and partition mode adds at most one entry. The
// archive, the computer and firstMemberOnly matter in as-is mode only. On failure the list may
// already hold some entries.
uint32_t VD_ArcSupp_CreateRestoreTargetObjList(CModelRoot* manager,
                                               const _RESTORE_FROM_VIRTUAL_DRIVES_INFO* request,
                                               size_t length, VD_Arc::VDArc* archive,
                                               VD_ArcCore::TargetList* out, bool firstMemberOnly,
                                               bool preferLive, CComputer* computer,
                                               CLogFile* log) {
    if (manager == nullptr || out == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    RestoreRequestView v;
    if (uint32_t r = VD_ArcSupp_ReadRestoreRequest(request, length, &v); r != 0) {
        return r;
    }
    if (v.mode == kRestoreDisks) {
        if (v.targets == 0) {
            return Fail(log, api::kEngNothingPassed, __FILE__, __LINE__, "No input target disks");
        }
        for (uint32_t i = 0; i < v.targets; ++i) {
            const _RESTORE_FROM_VIRTUAL_DRIVES_TARGET& t = v.target[i];
            ObjID_tag id = t.object.id;
            uint32_t e = 0;
            // Unlike the scenario check, this look-up takes no list of excluded disks, and it
            // reports its own error through e; kBioErrUnsuitable stands in when e is 0.
            CDisk* disk = GetStubObj<CDisk>(manager, t.object.handle, &id, &e, 0, nullptr);
            if (disk == nullptr) {
                const uint32_t r = OrvError(e != 0 ? e : kBioErrUnsuitable, __FILE__, __LINE__);
                VD_LOG_ERROR(log, "Input target disk %u is not valid", i);
                return r;
            }
            if (!disk->IsActionEnable(CDisk::dafRestoreFromVd)) {
                const uint32_t r = ORV_ERROR(api::kEngDiskOpUnsupported);
                VD_LOG_ERROR(log, "Disk %u is not support restore operation",
                             disk->GetDiskNumber());
                return r;
            }
            // The three low bits become three separate switches for the target: a value of 5 turns
            // on the first and the third.
            const uint8_t f = t.targetFlags;
            if (uint32_t r = VD_ArcCore::VD_ArcCoreRestore_AddTarget(manager, out, disk, f & 1u,
                                                                     f & 2u, f & 4u, t.NewStart,
                                                                     t.NewSize, nullptr, nullptr);
                r != 0) {
                return r;
            }
        }
        return 0;
    }
    if (v.mode == kRestoreAsIs) {
        if (v.targets != 0) {
            return Fail(log, api::kEngObjNotValid, __FILE__, __LINE__,
                        "No need to pass targets to restore as is");
        }
        return AsIsTargets(manager, v, archive, out, firstMemberOnly, preferLive, computer, log);
    }
    // Another mode adds nothing and returns 0; unknown modes are refused by
    // VD_ArcSupp_CheckRestoreScenario.
    if (v.mode != kRestorePartition) {
        return 0;
    }
    if (v.targets != 1) {
        return Fail(log, api::kEngObjNotValid, __FILE__, __LINE__,
                    "Only one target partition must be selected for restore");
    }
    // Exactly one item is required because its flags are read as v.item[0] below.
    if (v.items != 1) {
        return Fail(log, api::kEngObjNotValid, __FILE__, __LINE__,
                    "Only one archive item must be selected for restore");
    }
    const _RESTORE_FROM_VIRTUAL_DRIVES_TARGET& t = v.target[0];
    ObjID_tag id = t.object.id;
    uint32_t e = 0;
    CPartition* part = GetStubObj<CPartition>(manager, t.object.handle, &id, &e, 0, nullptr);
    // The folder is noted before the partition is judged, since with a folder a missing partition
    // is no error.
    const bool folder = t.FileLevelDstDir[0] != '\0';
    if (part != nullptr) {
        if (part->IsExtended()) {
            const uint32_t r = ORV_ERROR(api::kEngExtendedNotValid);
            VD_LOG_FAILED(log, r, "Input target partition is extended");
            return r;
        }
        if (!part->IsActionEnable(CPartition::pafRestoreFromVd)) {
            const uint32_t r =
                ORV_ERROR(part->IsReadOnly() ? api::kEngProtectedPart : api::kEngPartOpUnsupported);
            VD_LOG_ERROR(log, "Partition %u of disk %u is not support restore operation",
                         part->GetPartNumber(), part->GetDiskNumber());
            return r;
        }
        const _VIRTUAL_DRIVES_ARCHIVE_ITEM& item = v.item[0];
        if (item.archiveItemFlags & kArcItemFileLevel) {
            // Bits 4 and 5 of the item's flags hold the live policy: flags of 0x22 mean file level
            // with policy 2.
            const uint8_t live = uint8_t((item.archiveItemFlags >> 4) & 3u);
            const bool liveUsable =
                live != VD_ArcCore::kLiveNever && part->IsLiveFsAvailable(nullptr);
            // The live file system does the work here, so the call succeeds with no target added.
            // A caller must not take an empty list for a failure.
            if (liveUsable && preferLive) {
                return 0;
            }
            if (!part->IsProcessOneToOne(true) && !part->IsActionEnable(CPartition::pafX5) &&
                !liveUsable) {
                const uint32_t r = ORV_ERROR(api::kEngFileLevelInvalid);
                VD_LOG_ERROR(log, "Partition %u of disk %u is not support file restore operation",
                             part->GetPartNumber(), part->GetDiskNumber());
                return r;
            }
        }
    } else if (!folder) {
        return Fail(log, api::kEngPartNotValid, __FILE__, __LINE__,
                    "Input target partition is not valid");
    }
    // The partition may be null at this point, but only with a folder given; the entry then rests
    // on the folder and the credentials. Of the target flags only the lowest bit is used in this
    // mode.
    return VD_ArcCore::VD_ArcCoreRestore_AddTarget(
        manager, out, part, t.targetFlags & 1u, false, false, t.NewStart, t.NewSize,
        folder ? t.FileLevelDstDir : nullptr, &t.credentials);
}

namespace {

// Bits of an item's archiveItemFlags. Bits 4 and 5 have no constant here because they form one
// two-bit number, the live policy, which is read by shifting.
constexpr uint16_t kItemExclude = 1u << 0;
constexpr uint16_t kItemFiles = 1u << 1;
constexpr uint16_t kItemLeaveExisting = 1u << 2;
constexpr uint16_t kItemNewSize = 1u << 3;
constexpr uint16_t kItemSkipData = 1u << 6;
constexpr uint16_t kItemReplaceOnReboot = 1u << 7;
constexpr uint16_t kItemSecurity = 1u << 8;
constexpr uint16_t kItemNeedsRaw = 1u << 9;
constexpr uint16_t kItemEsxi = 1u << 10;
// These two belong to the archive partition's record, not to the item. The values overlap, for
// example 1 << 3 is kItemNewSize in an item, so testing one against the wrong flags would compile
// and give a wrong answer.
constexpr uint16_t kRecFileLevel = 1u << 3;
constexpr uint16_t kRecEsxi = 1u << 8;

using H = VD_Arc::_VDPartHandle;

uint64_t SourceFlags(const VD_Arc::_VDArcPart* p) {
    return p->source.u64(H::kOffFlags);
}
// Entries like these are passed over when a whole disk or archive is taken; the logical partitions
// inside an extended one are entries of their own.
bool ExtendedOrFree(const VD_Arc::_VDArcPart* p) {
    return (SourceFlags(p) & (VD_Arc::kVDPartExtended | VD_Arc::kVDPartFree)) != 0;
}
// There is no flag for logical partitions: one is recognised by being neither primary, extended
// nor free. The loops below rely on logical partitions directly following their extended one.
bool Logical(const VD_Arc::_VDArcPart* p) {
    return (SourceFlags(p) &
            (VD_Arc::kVDPartPrimary | VD_Arc::kVDPartExtended | VD_Arc::kVDPartFree)) == 0;
}

// Gathers the selection for VD_ArcSupp_CreateArcPartSelectList. It owns none of what its pointers
// refer to: the archive, the drives and the work list must outlive it. The drives are indexed by
// the archive's disk number, so their order has to match the archive's disks.
struct ArcSelection {
    const VD_Arc::VDArc* archive;
    PtrsList<CDisk>* drives;
    SelectList* work;
    std::vector<const VD_Arc::_VDArcPart*> excluded;

    bool IsExcluded(const VD_Arc::_VDArcPart* p) const {
        for (const VD_Arc::_VDArcPart* e : excluded) {
            // Compared by address, so the entries must come from the same archive descriptor as
            // the partition that is asked about.
            if (e == p) {
                return true;
            }
        }
        return false;
    }
    // The drive's partition at the archived start: 0x10025 when there is
    // none or it is free or extended, 0x10022 for a missing drive.
    uint32_t Map(uint32_t disk, const VD_Arc::_VDArcPart* p, CPartition** out) const {
        CDisk* d = drives != nullptr ? drives->Get(disk) : nullptr;
        if (d == nullptr) {
            return ORV_ERROR(kBioErrInternal);
        }
        // The link between archive and drive is the start position, not the partition index, so
        // the two need not number their partitions alike.
        CPartition* part = d->GetPartByStart(p->source.u64(H::kOffStart));
        if (part == nullptr || part->IsFreeSpace() || part->IsExtended()) {
            return ORV_ERROR(api::kEngBadArchive);
        }
        *out = part;
        return 0;
    }
    // Adds one archive partition with the settings of its item. implicit marks a partition that
    // came in through its disk, its extended partition or the whole archive. A null item leaves
    // the default settings, apart from the live policy the archive may force.
    uint32_t Add(uint32_t disk, uint32_t index, const VD_Arc::_VDArcPart* p, bool implicit,
                 const _VIRTUAL_DRIVES_ARCHIVE_ITEM* item, bool withNewSize) {
        CPartition* part = nullptr;
        if (uint32_t r = Map(disk, p, &part); r != 0) {
            return r;
        }
        PartSelectValues v;
        if (item != nullptr) {
            const uint16_t f = item->archiveItemFlags;
            // The record alone can make the restore file level, but the finer file options need
            // the item's own bit. Flags of 0x06 turn on leaveExisting; flags of 0x04 with
            // kRecFileLevel in the record give fileLevel without it.
            const bool files = (f & kItemFiles) || (p->flags & kRecFileLevel);
            v.excludeMasks = item->excludeMasks;
            v.excludeWriters = item->excludeWriters;
            v.lastList = item->hashMasks;
            v.needsRaw = (f & kItemNeedsRaw) != 0;
            v.skipData = (f & kItemSkipData) != 0;
            v.fileLevel = files;
            v.leaveExisting = (f & kItemFiles) && (f & kItemLeaveExisting);
            v.fileMasks = (f & kItemFiles) ? item->fileMasks : 0;
            v.replaceOnReboot = (f & kItemFiles) && (f & kItemReplaceOnReboot);
            v.securityMessages = (f & kItemFiles) && (f & kItemSecurity);
            // Needs both sides: the item must ask for it and the archived partition's record must
            // carry the matching bit.
            v.esxiFix = (f & kItemEsxi) && (p->flags & kRecEsxi);
            v.livePolicy = uint8_t((f >> 4) & 3u);
            // A new size describes one partition, so it is taken only when the caller named that
            // partition, not when the item stands for many.
            if (withNewSize && (f & kItemNewSize)) {
                v.newSize = item->NewSize;
            }
        }
        // The archive's flags overrule the item's live policy, so this has to follow the block
        // above. With both bits set, 0x4000 wins.
        if (archive->flags & 0x4000) {
            v.livePolicy = VD_ArcCore::kLiveAlways;
        } else if (archive->flags & 0x1000) {
            v.livePolicy = VD_ArcCore::kLiveNever;
        }
        uint8_t selector[8];
        // The selector is the disk number in the first four bytes and the partition index in the
        // last four, both in the machine's own byte order.
        std::memcpy(selector, &disk, 4);
        std::memcpy(selector + 4, &index, 4);
        return VD_ArcSupp_AddRemovePartSelectInternal(
            work, part, true, implicit, const_cast<VD_Arc::_VDArcPart*>(p), selector, v);
    }
};

}  // namespace

// Builds the selection in a local list and hands it over only at the end, so the caller's list is
// untouched on failure. Partitions are gathered in item order, then sorted into the order of the
// drives.
uint32_t VD_ArcSupp_CreateArcPartSelectList(const _VIRTUAL_DRIVES_ARCHIVE_ITEM* items,
                                            uint32_t count, const VD_Arc::VDArc* archive,
                                            SelectList* out, PtrsList<CDisk>* drives,
                                            bool firstMemberOnly) {
    (void)firstMemberOnly;
    if (archive == nullptr || out == nullptr || (count != 0 && items == nullptr)) {
        return ORV_ERROR(api::kEngBadParam);
    }
    SelectList work;
    // Writes into work through a pointer, so work must stay in place until all items are handled.
    ArcSelection s{archive, drives, &work, {}};
    const uint32_t disks = VD_Arc::VD_Arc_GetVDArcDisksNumber(archive);
    auto partsOf = [](const VD_Arc::_VDArcDisk* d) {
        return VD_Arc::VD_Arc_GetVDArcDiskPartsNumber(d);
    };
    uint32_t r = 0;
    // No items at all means the whole archive with default settings; a single item for all disks
    // means the same with that item's settings applied to each partition.
    if (count == 0 || (count == 1 && items[0].DiskNumber == kArchiveItemAll)) {
        const _VIRTUAL_DRIVES_ARCHIVE_ITEM* item = count == 1 ? &items[0] : nullptr;
        for (uint32_t d = 0; d < disks && r == 0; ++d) {
            const VD_Arc::_VDArcDisk* disk = VD_Arc::VD_Arc_GetVDArcDisk(archive, d, &r, false);
            for (uint32_t i = 0; disk != nullptr && i < partsOf(disk) && r == 0; ++i) {
                const VD_Arc::_VDArcPart* p = VD_Arc::VD_Arc_GetVDArcPart(disk, i, &r, false);
                if (p != nullptr && !ExtendedOrFree(p)) {
                    r = s.Add(d, i, p, true, item, false);
                }
            }
        }
    } else {
        // Exclusions first, then the inclusions in item order.
        for (uint32_t n = 0; n < count && r == 0; ++n) {
            const _VIRTUAL_DRIVES_ARCHIVE_ITEM& it = items[n];
            if (!(it.archiveItemFlags & kItemExclude)) {
                continue;
            }
            // Excluding needs a named partition; a whole disk is left out by not selecting it.
            if (it.PartitionNumber == kArchiveItemAll) {
                r = ORV_ERROR(api::kEngExcludeWholeDisk);
                break;
            }
            const VD_Arc::_VDArcDisk* disk =
                VD_Arc::VD_Arc_GetVDArcDisk(archive, it.DiskNumber, &r, false);
            const VD_Arc::_VDArcPart* p =
                disk ? VD_Arc::VD_Arc_GetVDArcPart(disk, it.PartitionNumber, &r, false) : nullptr;
            // Leaves the loop with r as the failed look-up set it, and the test after the loops
            // turns that into the result.
            if (p == nullptr) {
                break;
            }
            s.excluded.push_back(p);
            if (SourceFlags(p) & VD_Arc::kVDPartExtended) {
                // An excluded extended partition takes its logical ones along. With entries
                // primary, extended, logical, logical, primary, excluding index 1 also excludes 2
                // and 3 and stops at 4.
                for (uint32_t i = it.PartitionNumber + 1; i < partsOf(disk); ++i) {
                    const VD_Arc::_VDArcPart* l = VD_Arc::VD_Arc_GetVDArcPart(disk, i, &r, false);
                    if (l == nullptr || !Logical(l)) {
                        break;
                    }
                    s.excluded.push_back(l);
                }
                // A look-up that fails inside the run only marks its end, so its error must not
                // end the whole selection.
                r = 0;
            }
        }
        for (uint32_t n = 0; n < count && r == 0; ++n) {
            const _VIRTUAL_DRIVES_ARCHIVE_ITEM& it = items[n];
            if (it.archiveItemFlags & kItemExclude) {
                continue;
            }
            const VD_Arc::_VDArcDisk* disk =
                VD_Arc::VD_Arc_GetVDArcDisk(archive, it.DiskNumber, &r, false);
            if (disk == nullptr) {
                break;
            }
            if (it.PartitionNumber == kArchiveItemAll) {
                for (uint32_t i = 0; i < partsOf(disk) && r == 0; ++i) {
                    const VD_Arc::_VDArcPart* p = VD_Arc::VD_Arc_GetVDArcPart(disk, i, &r, false);
                    // Exclusions were all collected in the pass before, so an exclusion works even
                    // when its item stands after the one for the whole disk.
                    if (p != nullptr && !ExtendedOrFree(p) && !s.IsExcluded(p)) {
                        r = s.Add(it.DiskNumber, i, p, true, &it, false);
                    }
                }
                continue;
            }
            const VD_Arc::_VDArcPart* p =
                VD_Arc::VD_Arc_GetVDArcPart(disk, it.PartitionNumber, &r, false);
            // An excluded partition is dropped without an error, even when it is also named
            // directly. After a failed look-up r is set, and the loop condition ends the pass.
            if (p == nullptr || s.IsExcluded(p)) {
                continue;
            }
            // An extended partition is not selected itself; naming it selects its logical ones.
            // The drive must have an extended partition at the same start, otherwise the drive and
            // the archive do not belong together.
            if (SourceFlags(p) & VD_Arc::kVDPartExtended) {
                CDisk* drive = drives != nullptr ? drives->Get(it.DiskNumber) : nullptr;
                CPartition* ext =
                    drive ? drive->GetPartByStart(p->source.u64(H::kOffStart)) : nullptr;
                if (ext == nullptr || !ext->IsExtended()) {
                    r = ORV_ERROR(api::kEngBadArchive);
                    break;
                }
                for (uint32_t i = it.PartitionNumber + 1; i < partsOf(disk) && r == 0; ++i) {
                    const VD_Arc::_VDArcPart* l = VD_Arc::VD_Arc_GetVDArcPart(disk, i, &r, false);
                    if (l == nullptr || !Logical(l)) {
                        // As with the exclusions, the end of the logical run is no error, so the
                        // code is cleared before leaving.
                        r = 0;
                        break;
                    }
                    if (!s.IsExcluded(l)) {
                        r = s.Add(it.DiskNumber, i, l, true, &it, false);
                    }
                }
                continue;
            }
            // The one place where a partition counts as named and not implied, and where the
            // item's new size is honoured.
            r = s.Add(it.DiskNumber, it.PartitionNumber, p, false, &it, true);
        }
    }
    if (r != 0) {
        return r;
    }
    // The drives' order, then their partitions' order.
    SelectList ordered;
    // Walks the drives and moves each matching entry from one list to the other, so the result no
    // longer depends on the order of the request's items.
    for (size_t d = 0; drives != nullptr && d < drives->GetCount(); ++d) {
        CDisk* drive = drives->Get(d);
        for (CPartition* p = drive ? drive->GetFirstNotFreePartitionEx() : nullptr; p != nullptr;
             p = drive->GetNextNotFreePartitionEx(p)) {
            for (_VDPartSelect* e : work) {
                if (e->partition == p) {
                    // The entry has to leave the first list before it joins the second. The break
                    // must follow at once, because the loop cannot go on over a list that has just
                    // lost its current entry.
                    work.Detach(e);
                    ordered.AddTail(e);
                    break;
                }
            }
        }
    }
    // An entry left over points to a partition that the walk did not meet, so the drives and the
    // selection disagree. Failing is better than losing that partition from the restore without
    // notice.
    if (!work.IsEmpty()) {
        return ORV_ERROR(kBioErrInternal);
    }
    VD_ArcSupp_ReplaceSelectList(out, &ordered);
    return 0;
}

// Lists the partitions a restore would touch, by building the targets in a temporary list and
// expanding each disk target into its partitions. Partitions that go through the live file system
// have no target and so do not appear.
uint32_t VD_ArcSupp_GetRestorePartList(CModelRoot* manager,
                                       const _RESTORE_FROM_VIRTUAL_DRIVES_INFO* request,
                                       size_t length, PtrsList<CPartition>* objects,
                                       bool firstMemberOnly, bool preferLive, CLogFile* log) {
    if (manager == nullptr || request == nullptr || objects == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    RestoreRequestView v;
    if (uint32_t r = VD_ArcSupp_ReadRestoreRequest(request, length, &v); r != 0) {
        return r;
    }
    uint32_t r = 0;
    VD_Arc::VDArcListItem* item = VD_ArcSupp_GetRequestArchive(manager, request->raw, &r);
    if (item == nullptr) {
        return r;
    }
    VD_ArcCore::TargetList targets;
    // Without a descriptor there are no targets, so the call succeeds and adds nothing.
    if (item->descriptor != nullptr) {
        r = VD_ArcSupp_CreateRestoreTargetObjList(manager, request, length, item->descriptor,
                                                  &targets, firstMemberOnly, preferLive, nullptr,
                                                  log);
        if (r != 0) {
            return r;
        }
    }
    // The partitions belong to the disk model. Ownership is turned off before the first is added,
    // so the list cannot delete them when it is cleared.
    objects->SetOwnsItems(false);
    for (const _VDTargetRDesc* t : targets) {
        if (CDisk::Valid(t->target)) {
            auto* d = static_cast<CDisk*>(t->target);
            // A disk target contributes each partition this walk returns, because restoring a disk
            // affects more than the partitions being restored.
            for (CPartition* p = d->GetFirstPartitionEx(); p != nullptr;
                 p = d->GetNextPartitionEx(p)) {
                objects->AddTail(p);
            }
        } else if (CPartition::Valid(t->target)) {
            objects->AddTail(static_cast<CPartition*>(t->target));
        }
    }
    return 0;
}

// Finds the disk an archived partition came from in two passes. The first accepts an exact match;
// the second, left out when strict, accepts a looser one but turns down a disk in use. Disks in
// the given list are passed over in both.
uint32_t VD_ArcSupp_GetVDArcPartDefDisk(CComputer* computer, const ObjID_tag* id,
                                        PtrsList<CDisk>* disks, CDisk** out, bool strict) {
    if (out != nullptr) {
        *out = nullptr;
    }
    if (computer == nullptr || id == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    std::vector<const CDisk*> excluded = Excluded(disks);
    int searched = 0;
    int unique = 1;
    CDisk* d = computer->GetDiskByID(id, excluded.data(), 1, 0, &searched, &unique, 0, 1, nullptr);
    if (d != nullptr) {
        *out = d;
        return 0;
    }
    // More than one disk fits the identifier. That ends the search, since the looser pass could
    // only pick one of them by chance.
    if (!unique) {
        return ORV_ERROR(api::kEngDiskCollision);
    }
    if (strict) {
        return ORV_ERROR(api::kEngTargetDiskNotFound);
    }
    d = computer->GetDiskByID(id, excluded.data(), 0, 1, &searched, &unique, 0, 0, nullptr);
    if (d == nullptr) {
        return ORV_ERROR(api::kEngTargetDiskNotFound);
    }
    // The emptiness test applies only when the look-up reports a search and the identifier names a
    // disk; other matches are accepted as they are.
    if (searched && CBaseObj::IsDiskObj(id->kind) && !d->IsEmpty()) {
        // A loose match must not land on a disk that holds data; a GPT disk
        // with nothing but its reserved partition counts as empty.
        CPartition* first = d->GetFirstNotFreePartition();
        // A GPT disk that holds only the reserved partition passes; one more partition after it
        // and the disk is refused.
        const bool onlyMsr = d->DiskType == kDiskGpt && first != nullptr && first->IsMsr() &&
                             d->GetNextNotFreePartition(first) == nullptr;
        if (!onlyMsr) {
            return ORV_ERROR(api::kEngTargetDiskNotFound);
        }
    }
    *out = d;
    return 0;
}

// Finds the place an archived partition came from: first its disk, then whatever lies at its old
// start, then a check that it fits. The result may be a free area as well as a partition, so
// callers have to allow for both.
uint32_t VD_ArcSupp_GetVDArcPartDefPart(CComputer* computer, PtrsList<CDisk>* disks,
                                        const VD_Arc::_VDArcPart* archivePart, CPartition** out,
                                        uint64_t* start, bool strict) {
    if (out != nullptr) {
        *out = nullptr;
    }
    if (computer == nullptr || archivePart == nullptr || out == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    auto info = std::make_unique<_PARTITION_INFO>();
    VD_Arc::VD_Arc_FillPartInfoFromVDArcPart(info.get(), archivePart, nullptr);
    ObjID_tag id{};
    // The identifier is copied out of the raw bytes, which avoids reading it through a pointer
    // that may not be aligned for its type.
    std::memcpy(&id, info->raw + _PARTITION_INFO::kOffId, sizeof id);
    CDisk* disk = nullptr;
    if (uint32_t r = VD_ArcSupp_GetVDArcPartDefDisk(computer, &id, disks, &disk, strict); r != 0) {
        return r;
    }
    const uint64_t at = info->u64(_PARTITION_INFO::kOffNewStart);
    // For a volume member the size that counts is the volume's, not that of the single piece. The
    // comparison below does the same with GetVolumeSize for a dynamic partition.
    const bool volumeMember = (info->u64(_PARTITION_INFO::kOffPartFlags) & (1ull << 10)) != 0;
    const uint64_t size =
        info->u64(volumeMember ? _PARTITION_INFO::kOffVolumeSize : _PARTITION_INFO::kOffSize);
    CPartition* p = disk->GetPartByAddress(at);
    if (p == nullptr) {
        // When nothing lies at the exact position, the next cylinder boundary is tried. This helps
        // mainly with free space, since a used partition must still start at the archived position
        // to pass the test below.
        p = disk->GetPartByAddress(disk->GetNextCylinderStart(at));
    }
    if (p == nullptr) {
        return ORV_ERROR(api::kEngPartStructDiffers);
    }
    // Set before the fit is tested, so the caller learns the archived start even when the
    // structure differs.
    if (start != nullptr) {
        *start = at;
    }
    // Free space only has to be large enough, while an existing partition must match in both start
    // and size. For an archived size of 100, a free area of 150 is accepted and a partition of 150
    // is refused.
    const bool fits = p->IsFreeSpace()
                          ? p->GetSize() >= size
                          : !p->IsExtended() && p->GetStart() == at &&
                                (p->IsDynamic() ? p->GetVolumeSize() : p->GetSize()) == size;
    if (!fits) {
        return ORV_ERROR(api::kEngPartStructDiffers);
    }
    *out = p;
    return 0;
}

// Refuses to overwrite the partition that holds the archive being read. Only the first target and
// the first selected partition are looked at, as a partition restore has one of each. An unknown
// archive partition passes, since there is nothing to compare.
uint32_t VD_ArcSupp_CheckRestorePartsToItself(CModelRoot*, CPartition* archivePart,
                                              const SelectList* selection,
                                              const VD_ArcCore::TargetList* targets) {
    if (archivePart == nullptr || !CPartition::Valid(archivePart) || targets == nullptr) {
        return 0;
    }
    const _VDTargetRDesc* first = targets->Get(0);
    if (first == nullptr || !SamePartition(first->target, archivePart)) {
        return 0;
    }
    const _VDPartSelect* e = selection != nullptr ? selection->Get(0) : nullptr;
    // The exception: a file-level restore through the live file system replaces files and not the
    // whole partition. The cast holds because SamePartition has just confirmed that the target is
    // a partition.
    if (e != nullptr && LiveFileLevel(e, static_cast<CPartition*>(first->target))) {
        return 0;
    }
    return ORV_ERROR(api::kEngRestoreToItself);
}

// The counterpart for lists that may hold whole disks. The first conflict found decides the
// result, and for each target the archive's own place is tested before the haven.
uint32_t VD_ArcSupp_CheckRestoreDisksToItself(CModelRoot*, CPartition* archivePart,
                                              const VD_ArcCore::TargetList* targets) {
    if (targets == nullptr) {
        return 0;
    }
    const bool bhChecked = GetLayoutKeyValue(CModelRoot::GetLayout(), kKeyTreatBhAsVolume) == 0;
    const bool archiveKnown = archivePart != nullptr && CPartition::Valid(archivePart);
    for (const _VDTargetRDesc* t : *targets) {
        if (CDisk::Valid(t->target)) {
            auto* d = static_cast<CDisk*>(t->target);
            // A whole-disk target is refused when the archive lies on any partition of that disk,
            // because the restore would replace it along with the rest.
            if (archiveKnown && d->GetDiskNumber() == archivePart->GetDiskNumber()) {
                return ORV_ERROR(api::kEngRestoreToItself);
            }
            if (bhChecked && d->GetBhPart() != nullptr) {
                return ORV_ERROR(api::kEngRestoreOverBh);
            }
        } else if (CPartition::Valid(t->target)) {
            // Here the partitions themselves are compared, so another partition of the archive's
            // disk remains allowed. There is no exception for live file-level restores in this
            // function.
            if (archiveKnown && SamePartition(t->target, archivePart)) {
                return ORV_ERROR(api::kEngRestoreToItself);
            }
            if (bhChecked && static_cast<CPartition*>(t->target)->IsBackupHaven()) {
                return ORV_ERROR(api::kEngRestoreOverBh);
            }
        }
    }
    return 0;
}

}  // namespace VD_ArcSupp
