// The backup selection: entries are keyed by disk number and start sector,
// so that a model rebuilt between planning and copy still finds them.
#include "stub1/vdarc/vdarcsupp_select.h"

#include <string.h>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/api/result_codes.h"
#include "runtime/log_api.h"
#include "stub1/comp.h"
#include "stub1/disk.h"
#include "stub1/extended.h"
#include "stub1/model_root.h"
#include "stub1/part.h"
#include "stub1/partdyn.h"
#include "stub1/vdarc/vdarccore_desc.h"
#include "stub1/vdarc/vdarccore_handles.h"
#include "stub1/vdarc/vdarccore_list.h"
#include "stub1/vdarc/vdarccore_records.h"
#include "stub1/vdarc/vdarcsupp_restore.h"
#include "stub1/vdarc/vdarcsuppop_log.h"
#include "stub1/windows_fixups.h"
#include "zodure/layout_ini.h"

namespace VD_ArcSupp {

using VD_ArcCore::_VDPartSelect;
using namespace VD_ArcCore;

namespace {

// The kKey values are layout setting numbers that Setting and VD_ArcSupp_GetHpOptions look up. The
// kArcPart bits are tested in an archive part's own 16-bit flags, while kInfoBitLocker is tested
// in the 64-bit flags word of its source handle, so the two sets must not be mixed.
constexpr int32_t kKeyTreatBhAsVolume = 104;
constexpr int32_t kKeyUseVss = 3;
constexpr int32_t kKeyHotProcessing = 6;
constexpr int32_t kKeyDedup = 128;
constexpr uint16_t kArcPartFileLevel = 1u << 3;
constexpr uint16_t kArcPartDedup = 1u << 4;
constexpr uint16_t kArcPartEsxi = 1u << 8;
constexpr uint64_t kInfoBitLocker = 1ull << 20;

// Bits of a backup item's itemFlags. Bits 2-3 and 6-7 have no constant here because they hold
// two-bit numbers, the live policy and the hash policy, which ItemValues takes out by shifting.
constexpr uint16_t kItemExclude = 1u << 0;
constexpr uint16_t kItemFileLevel = 1u << 1;
constexpr uint16_t kItemCustomFs = 1u << 4;
constexpr uint16_t kItemRecordFs = 1u << 5;
constexpr uint16_t kItemAllDrives = 1u << 8;
constexpr uint16_t kItemNeedsRaw = 1u << 9;

// Any nonzero value counts as on. The layout is asked at each call and nothing is cached, so two
// calls within one operation can see different settings.
bool Setting(int32_t key) {
    return GetLayoutKeyValue(CModelRoot::GetLayout(), key) != 0;
}

// Compares disk number and start sector instead of pointers, so two different objects for the same
// place are equal. Neither argument is checked here: FindEntry tests the entry's partition and
// relies on its caller for the other.
bool SamePlace(CPartition* a, CPartition* b) {
    return a->GetDiskNumber() == b->GetDiskNumber() && a->GetStart() == b->GetStart();
}

// The entry of `part` whatever its state; the caller checked `part`.
_VDPartSelect* FindEntry(const SelectList* list, CPartition* part) {
    // An entry whose partition is no longer valid is passed over, so it can be neither found nor
    // updated through this look-up. The scan is linear and the first match wins; adds look here
    // first, which keeps one entry per place.
    for (_VDPartSelect* e : *list) {
        if (CPartition::Valid(e->partition) && SamePlace(e->partition, part)) {
            return e;
        }
    }
    return nullptr;
}

// Reverses the shift in PutFileLevel and gives a number from 0 to 3, to be compared with
// kLiveNever and kLiveAlways.
uint8_t LivePolicy(const _VDPartSelect* e) {
    return uint8_t((e->flags & kSelLiveMask) >> kSelLiveShift);
}

// Bits 1-7 and 11 with their bytes, for a file-level request without raw.
void PutFileLevel(_VDPartSelect* e, const PartSelectValues& v) {
    // Flags are only ORed in, so the file-level bits must be clear on entry. A new entry starts
    // that way; an entry that is taken over is cleared by VD_ArcSupp_AddRemovePartSelectInternal
    // first.
    e->flags |= kSelFileLevel;
    // The mask keeps an oversized policy from spilling into the neighbouring flag bits.
    e->flags |= uint16_t((v.livePolicy & 3u) << kSelLiveShift);
    if (v.leaveExisting) {
        e->flags |= kSelLeaveExisting;
    }
    // 0xFF stands for "no type given": the flag stays clear and the entry keeps the 0xFF its
    // caller has set.
    if (v.customFsType != 0xFF) {
        e->flags |= kSelCustomFs;
        e->customFsType = v.customFsType;
    }
    if (v.recordFsType != 0xFF) {
        e->flags |= kSelRecordFs;
        e->recordFsType = v.recordFsType;
    }
    if (v.replaceOnReboot) {
        e->flags |= kSelReplaceOnReboot;
    }
    if (v.securityMessages) {
        e->flags |= kSelSecurityMessages;
    }
    e->fileMasks = v.fileMasks;
}

// Bits 8-10, 12 and 13 and the values every add replaces.
void PutCommon(_VDPartSelect* e, VD_Arc::_VDArcPart* archivePart, const uint8_t* itemSelector,
               const PartSelectValues& v) {
    // The entry keeps the bare pointer, so the archive part must live as long as the selection is
    // in use.
    e->archivePart = archivePart;
    // sizeof itemSelector bytes are read, so a non-null selector has to be that long. Without one
    // the bytes become zero, which VD_ArcSupp_GetPartSelectDisksList reads as archive disk 0.
    if (itemSelector != nullptr) {
        std::memcpy(e->itemSelector, itemSelector, sizeof e->itemSelector);
    } else {
        std::memset(e->itemSelector, 0, sizeof e->itemSelector);
    }
    e->newSize = v.newSize;
    e->excludeMasks = v.excludeMasks;
    e->excludeWriters = v.excludeWriters;
    e->lastList = v.lastList;
    // Clearing before setting matters for an entry that is taken over: an old hash policy of 1
    // ORed with a new one of 2 would read back as 3.
    e->flags &= uint16_t(~(kSelHashMask | kSelSkipData | kSelNeedsRaw | kSelEsxiFix));
    e->flags |= uint16_t((v.hashPolicy & 3u) << kSelHashShift);
    if (v.skipData) {
        e->flags |= kSelSkipData;
    }
    if (v.needsRaw) {
        e->flags |= kSelNeedsRaw;
    }
    if (v.esxiFix) {
        e->flags |= kSelEsxiFix;
    }
}

// The text goes through "%s" so that a percent sign in it is printed and not taken as a format.
void LogFailed(CLogFile* log, uint32_t code, const char* file, unsigned line, const char* text) {
    VD_ArcSuppOp::VD_ArcSuppOp_LogFailedAt(log, code, file, line, "%s", text);
}

}  // namespace

// Opens the archive named by the selector at the start of a request record. There is no length
// parameter, so the caller must have checked that the record holds a whole selector, and `result`
// must not be null.
VD_Arc::VDArcListItem* VD_ArcSupp_GetRequestArchive(CModelRoot* manager, const uint8_t* record,
                                                    uint32_t* result) {
    _VIRTUAL_DRIVES_ARCHIVE_SELECTOR selector;
    // Copying the bytes out avoids reading a structure through a pointer that may not be aligned
    // for it.
    std::memcpy(&selector, record, sizeof selector);
    VD_Arc::VDArcListItem* item = VD_Arc::VD_Arc_VDArcList_GetItem(
        manager, nullptr, &selector, result, nullptr, false, true, true, false, false);
    // The password must not stay on the stack after the look-up. explicit_bzero is used because a
    // plain memset of a local that is about to go out of scope may be optimised away.
    explicit_bzero(selector.password, sizeof selector.password);
    // A null item with code 0 would look like success to a caller that returns the code, so a
    // missing item is given a code of its own.
    if (item == nullptr && *result == 0) {
        *result = ORV_ERROR(api::kEngBadArchive);
    }
    return item;
}

// Moves the entries over in their order without copying them and leaves `from` empty. The lists
// must be two different objects: with the same one, the Clear would drop everything before the
// loop starts.
void VD_ArcSupp_ReplaceSelectList(SelectList* out, SelectList* from) {
    out->Clear();
    while (_VDPartSelect* e = from->Get(0)) {
        // Detaching comes before adding, so that an entry belongs to one list at a time and the
        // next Get(0) yields the following entry.
        from->Detach(e);
        out->AddTail(e);
    }
}

// The single place where entries are made, changed or removed. An explicit entry outranks an
// implicit one: implicit requests neither overwrite nor remove it. Free space, supported actions
// and dynamic volumes are not looked at here; VD_ArcSupp_AddRemovePartSelect does that before it
// calls this.
uint32_t VD_ArcSupp_AddRemovePartSelectInternal(SelectList* list, CPartition* part, bool add,
                                                bool implicit, VD_Arc::_VDArcPart* archivePart,
                                                const uint8_t* itemSelector,
                                                const PartSelectValues& values) {
    if (list == nullptr || !CPartition::Valid(part)) {
        return ORV_ERROR(api::kEngBadParam);
    }
    _VDPartSelect* e = FindEntry(list, part);
    // Raw processing wins when both are asked for: the file-level values are then not stored at
    // all.
    const bool fileLevel = values.fileLevel && !values.needsRaw;
    if (!add) {
        // Removing what is not listed counts as success, and so does an implicit removal that
        // meets an explicit entry, which stays.
        if (e == nullptr || (!(e->flags & kSelImplicit) && implicit)) {
            return 0;
        }
        if (!list->Remove(e)) {
            return ORV_ERROR(kBioErrInternal);
        }
        return 0;
    }
    if (e != nullptr) {
        // An explicit entry keeps the values of the first explicit request; a later one for the
        // same place changes nothing. An implicit request on an implicit entry is dropped in the
        // same way.
        if (!(e->flags & kSelImplicit) || implicit) {
            return 0;
        }
        // An explicit request takes over the entry a disk or volume made.
        e->flags &= uint16_t(~kSelImplicit);
        PutCommon(e, archivePart, itemSelector, values);
        // Wipes bits 1-7 and the security message bit left by the implicit request, since
        // PutFileLevel only adds bits. It has to run before that call; the types and masks are
        // reset for the same reason.
        e->flags &= uint16_t(~(0xFEu | kSelSecurityMessages));
        e->customFsType = 0xFF;
        e->recordFsType = 0xFF;
        e->fileMasks = 0;
        if (fileLevel) {
            PutFileLevel(e, values);
        }
        return 0;
    }
    // The braces zero the whole entry, and nothrow turns a failed allocation into an error code
    // instead of an exception.
    auto* n = new (std::nothrow) _VDPartSelect{};
    if (n == nullptr) {
        return ORV_ERROR(api::kEngNoMemory);
    }
    // The partition is borrowed: it stays with the disk model, and the entry just points to it.
    n->partition = part;
    n->flags = implicit ? kSelImplicit : 0;
    n->customFsType = 0xFF;
    n->recordFsType = 0xFF;
    PutCommon(n, archivePart, itemSelector, values);
    if (fileLevel) {
        PutFileLevel(n, values);
    }
    list->AddTail(n);
    return 0;
}

// The checked way into the selection. It filters out what cannot be backed up and spreads a
// dynamic volume over its member partitions, then leaves the entries themselves to
// VD_ArcSupp_AddRemovePartSelectInternal.
uint32_t VD_ArcSupp_AddRemovePartSelect(bool checkForBackup, SelectList* list, CPartition* part,
                                        bool add, bool implicit, VD_Arc::_VDArcPart* archivePart,
                                        const uint8_t* itemSelector, bool firstMemberOnly,
                                        const PartSelectValues& values) {
    if (list == nullptr || !CPartition::Valid(part)) {
        return ORV_ERROR(api::kEngBadParam);
    }
    // These filters apply to adding alone, so a removal is not stopped by a partition that has
    // since become unsupported.
    if (add) {
        // Free space is skipped as success, even when it was asked for by name.
        if (part->IsFreeSpace()) {
            return 0;
        }
        if (checkForBackup) {
            // A partition that came in with its disk is quietly left out if it does not support
            // backup, so one such partition does not fail the whole disk. Named directly, it is an
            // error.
            if (!part->IsActionEnable(CPartition::pafBackupToVd)) {
                return implicit ? 0 : ORV_ERROR(api::kEngPartOpUnsupported);
            }
            // A backup haven is left out of disk and volume selections unless the layout says to
            // treat it as a volume. An explicit request for it still goes through.
            if (implicit && part->IsBackupHaven() && !Setting(kKeyTreatBhAsVolume)) {
                return 0;
            }
        }
    }
    if (part->IsDynamic()) {
        if (!CDynamicVolume::Valid(part)) {
            return ORV_ERROR(kBioErrInternal);
        }
        // The volume returns a new array that ends with a null pointer. The unique_ptr frees the
        // array, not the partitions it points to.
        std::unique_ptr<CPartition*[]> members(
            static_cast<CDynamicVolume*>(part)->GetVolumePartitions(nullptr));
        if (members == nullptr) {
            return ORV_ERROR(kBioErrInternal);
        }
        // The size belongs to the volume as a whole, so it is not handed on to the individual
        // members.
        PartSelectValues v = values;
        v.newSize = 0;
        for (size_t i = 0; members[i] != nullptr; ++i) {
            const uint32_t r = VD_ArcSupp_AddRemovePartSelectInternal(
                list, members[i], add, implicit, archivePart, itemSelector, v);
            // With firstMemberOnly one member stands for the whole volume. Otherwise the first
            // failure ends the loop, and members added before it remain in the list.
            if (r != 0 || firstMemberOnly) {
                return r;
            }
        }
        return 0;
    }
    return VD_ArcSupp_AddRemovePartSelectInternal(list, part, add, implicit, archivePart,
                                                  itemSelector, values);
}

// Finds an entry by partition or, when `part` is null, by archive part. A `part` that is given but
// not valid yields null; it does not fall back to the archive part.
_VDPartSelect* VD_ArcSupp_GetPartSelect(const SelectList* list, CPartition* part,
                                        const VD_Arc::_VDArcPart* archivePart) {
    if (list == nullptr) {
        return nullptr;
    }
    if (part != nullptr) {
        return CPartition::Valid(part) ? FindEntry(list, part) : nullptr;
    }
    for (_VDPartSelect* e : *list) {
        // The null test keeps a call without either key from matching entries that have no archive
        // part. Several members of a volume can share one archive part; the first such entry
        // decides the answer.
        if (archivePart != nullptr && e->archivePart == archivePart) {
            return CPartition::Valid(e->partition) ? e : nullptr;
        }
    }
    return nullptr;
}

// Gathers the distinct disks behind a selection, in order of first appearance, and returns how
// many there are. Entries on disks 1, 1 and 0 give the array {1, 0} and the count 2. Both outputs
// are optional.
uint32_t VD_ArcSupp_GetPartSelectDisksList(const SelectList* list, uint32_t, CDisk*** disks,
                                           PtrsList<uint32_t>* archiveDisks) {
    std::vector<CDisk*> found;
    std::vector<uint32_t> indexes;
    if (list != nullptr) {
        for (const _VDPartSelect* e : *list) {
            if (archiveDisks != nullptr) {
                uint32_t index = 0;
                // The first four selector bytes are the archive disk index, as
                // VD_ArcSupp_CreateBackupIncPartSelectList writes them. This runs before the
                // validity test, so an entry whose partition has gone still reports its archive
                // disk.
                std::memcpy(&index, e->itemSelector, sizeof index);
                bool seen = false;
                for (uint32_t i : indexes) {
                    seen = seen || i == index;
                }
                if (!seen) {
                    indexes.push_back(index);
                    archiveDisks->AddTail(new uint32_t(index));
                }
            }
            if (!CPartition::Valid(e->partition)) {
                continue;
            }
            CDisk* d = e->partition->GetDisk();
            bool seen = false;
            for (CDisk* f : found) {
                seen = seen || f == d;
            }
            if (d != nullptr && !seen) {
                found.push_back(d);
            }
        }
    }
    // The caller receives an array made with new[] and has to release it with delete[]. With no
    // disk found the pointer is null and the count 0.
    if (disks != nullptr) {
        *disks = nullptr;
        if (!found.empty()) {
            *disks = new CDisk*[found.size()];
            std::memcpy(*disks, found.data(), found.size() * sizeof(CDisk*));
        }
    }
    return uint32_t(found.size());
}

// Describes one partition for the backup copy. A partition that is not selected still gets a
// descriptor, marked as skipped, and an entry's flags are translated into the kPartB bits the copy
// reads.
uint32_t VD_ArcSupp_AddPartDesc(const SelectList* list, PtrsList<_VDPartBDesc>* descs,
                                CPartition* part, bool, bool dedupNewPartitions) {
    using H = VD_Arc::_VDPartHandle;
    if (descs == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    auto d = std::make_unique<_VDPartBDesc>();
    // Every field not set below must read as zero; in particular, a selected extended partition
    // goes out with flags 0 and without a GUID.
    std::memset(static_cast<void*>(d.get()), 0, sizeof *d);
    const bool valid = part != nullptr && CPartition::Valid(part);
    if (valid) {
        VD_Arc::VD_Arc_FillVDPartHandle(&d->source, part);
    }
    // FindEntry does not check its partition, so it is asked only after `valid` has been
    // established.
    const _VDPartSelect* e = valid && list != nullptr ? FindEntry(list, part) : nullptr;
    if (e == nullptr) {
        d->flags = kPartBSkipped;
        descs->AddTail(d.release());
        return 0;
    }
    d->archivePart = e->archivePart;
    uint32_t r = 0;
    if (!part->IsExtended()) {
        VD_Arc::_VDGuid guid = 0;
        VD_Arc::VD_Arc_GetNewGUID(&guid);
        d->guid = guid;
        d->excludeMasks = e->excludeMasks;
        d->excludeWriters = e->excludeWriters;
        d->hashMasks = e->lastList;
        uint16_t f = uint16_t(e->flags & kSelHashMask);  // the same bits 8-9
        // Raw excludes the file-level settings here as well: a raw entry gets no live policy,
        // types or file masks.
        if (e->flags & kSelNeedsRaw) {
            f |= kPartBRaw;
        } else if (e->flags & kSelFileLevel) {
            f |= kPartBFileLevel;
            f |= uint16_t(LivePolicy(e) << kPartBLiveShift);
            if (e->flags & kSelCustomFs) {
                f |= kPartBCustomFs;
                d->customFsType = e->customFsType;
            }
            // The type to be recorded replaces the one read from the disk. Both MBR type bytes are
            // changed along with it, so that the handle does not name two different file systems.
            if (e->flags & kSelRecordFs) {
                d->source.set_u8(H::kOffFsType, e->recordFsType);
                const uint8_t type = part->GetTypeByFSType(e->recordFsType);
                d->source.set_u8(H::kOffMbrType, type);
                d->source.set_u8(H::kOffHiddenMbrType, type);
            }
            d->fileMasks = e->fileMasks;
        }
        const bool dedupOn = Setting(kKeyDedup);
        // A partition that already has an archive part follows that part: a deduplicated one
        // cannot go on while the setting is off, and the call fails. For a new partition dedup is
        // a wish, dropped without an error when the setting is off.
        if (e->archivePart != nullptr) {
            if (e->archivePart->flags & kArcPartDedup) {
                if (dedupOn) {
                    f |= kPartBDedup;
                } else {
                    r = ORV_ERROR(api::kEngDedupUnavailable);
                }
            }
        } else {
            if (dedupNewPartitions && dedupOn) {
                f |= kPartBDedup;
            }
            // Asked only for partitions without an archive part; without a fix-up object the
            // question is skipped.
            if (::WindowsFixups() != nullptr &&
                ::WindowsFixups()->FixVMWareEsxi(part, 0, nullptr)) {
                f |= kPartBEsxiFix;
            }
        }
        d->flags = f;
    }
    // On failure nothing is added, and the unique_ptr frees the descriptor.
    if (r == 0) {
        descs->AddTail(d.release());
    }
    return r;
}

// The restore counterpart: the flags combine what the entry asks for with what the archive part
// holds. The entry's own file-level bit is not consulted; the archive part decides that.
uint32_t VD_ArcSupp_AddPartDesc(const SelectList* list, PtrsList<_VDPartRDesc>* descs,
                                CPartition* part, bool) {
    using H = VD_Arc::_VDPartHandle;
    if (descs == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    auto d = std::make_unique<_VDPartRDesc>();
    std::memset(static_cast<void*>(d.get()), 0, sizeof *d);
    const bool valid = part != nullptr && CPartition::Valid(part);
    if (valid) {
        d->diskNumber = part->GetDiskNumber();
        d->start = part->GetStart();
    }
    const _VDPartSelect* e = valid && list != nullptr ? FindEntry(list, part) : nullptr;
    // Without an archive part there is nothing to restore from, so the partition is marked as
    // skipped. Disk number and start are filled in already if it is valid.
    if (e == nullptr || e->archivePart == nullptr) {
        d->flags = kPartRSkipped;
        descs->AddTail(d.release());
        return 0;
    }
    const VD_Arc::_VDArcPart* ap = e->archivePart;
    d->archivePart = e->archivePart;
    d->newSize = e->newSize;
    uint16_t f = 0;
    if (ap->source.u64(H::kOffFlags) & kInfoBitLocker) {
        f |= kPartRBitLocker;
    }
    if (e->flags & kSelSkipData) {
        f |= kPartRSkipData;
    }
    if (e->flags & kSelNeedsRaw) {
        f |= kPartRRaw;
    }
    // Both sides must agree: the fix is requested by the entry and the archive part is marked for
    // it.
    if ((e->flags & kSelEsxiFix) && (ap->flags & kArcPartEsxi)) {
        f |= kPartREsxiFix;
    }
    uint32_t r = 0;
    // A raw restore takes the data as it is, so neither the file system comparison nor the dedup
    // setting matters to it.
    if (!(e->flags & kSelNeedsRaw)) {
        const uint8_t was = ap->source.u8(H::kOffFsType);
        // A file-level part whose source and stored types differ is restored as files into the
        // source type. With source type 3 and stored type 5, both flags are set and customFsType
        // becomes 3; with 3 and 3 nothing is set.
        if ((ap->flags & kArcPartFileLevel) && was != ap->stored.u8(H::kOffFsType)) {
            f |= kPartRFileLevel | kPartRFsDiffers;
            d->customFsType = was;
        }
        if (ap->flags & kArcPartDedup) {
            if (Setting(kKeyDedup)) {
                f |= kPartRDedup;
            } else {
                r = ORV_ERROR(api::kEngDedupUnavailable);
            }
        }
    }
    d->flags = f;
    // The descriptor is added even when `r` holds the dedup error, unlike in the backup variant,
    // so the returned code has to be looked at, not the length of the list.
    descs->AddTail(d.release());
    return r;
}

namespace {

// Does no bounds check: the item count must have been compared with the record length before the
// result is indexed.
const _BACKUP_TO_VIRTUAL_DRIVES_ITEM* Items(const _BACKUP_TO_VIRTUAL_DRIVES_INFO* request) {
    return reinterpret_cast<const _BACKUP_TO_VIRTUAL_DRIVES_ITEM*>(
        request->raw + _BACKUP_TO_VIRTUAL_DRIVES_INFO::kOffItems);
}

// Turns one request item into selection values. Flags 0x8A, for example, have bits 1, 3 and 7 set:
// file-level, live policy (0x8A >> 2) & 3 = 2 and hash policy (0x8A >> 6) & 3 = 2.
PartSelectValues ItemValues(const _BACKUP_TO_VIRTUAL_DRIVES_ITEM& item) {
    PartSelectValues v;
    const uint16_t f = item.itemFlags;
    v.excludeMasks = item.excludeMasks;
    v.excludeWriters = item.excludeWriters;
    v.lastList = item.hashMasks;
    v.needsRaw = (f & kItemNeedsRaw) != 0;
    v.fileLevel = (f & kItemFileLevel) != 0;
    v.fileMasks = v.fileLevel ? item.fileMasks : 0;
    v.livePolicy = uint8_t((f >> 2) & 3u);
    // The two types count only in a file-level item and with their own flag set; otherwise the
    // default of PartSelectValues stays.
    if (v.fileLevel && (f & kItemCustomFs)) {
        v.customFsType = item.customFsType;
    }
    if (v.fileLevel && (f & kItemRecordFs)) {
        // Despite its name, reserved193 carries the file system type to be recorded.
        v.recordFsType = item.reserved193;
    }
    v.hashPolicy = uint8_t((f >> 6) & 3u);
    return v;
}

// Matches by place, so it also works when the item and the disk walk reach the partition through
// different objects. `part` must be valid.
bool Excluded(const SelectList& excluded, CPartition* part) {
    return FindEntry(&excluded, part) != nullptr;
}

// Pass 1: the exclusion items into `excluded`.
uint32_t CollectExclusions(CModelRoot* manager, const _BACKUP_TO_VIRTUAL_DRIVES_ITEM* items,
                           uint32_t count, SelectList* excluded, CLogFile* log) {
    // Runs over all items before any inclusion is handled, so an exclusion works wherever it
    // stands in the request.
    for (uint32_t i = 0; i < count; ++i) {
        const _BACKUP_TO_VIRTUAL_DRIVES_ITEM& item = items[i];
        if (!(item.itemFlags & kItemExclude)) {
            continue;
        }
        if (item.itemFlags & kItemAllDrives) {
            const uint32_t r = ORV_ERROR(api::kEngBadParam);
            LogFailed(log, r, __FILE__, __LINE__, "All drives cannot be excluded");
            return r;
        }
        ObjID_tag id = item.object.id;
        uint32_t e = 0;
        CBaseObj* obj = GetStubObj<CBaseObj>(manager, item.object.handle, &id, &e, 0, nullptr);
        // An object that cannot be found has nothing to exclude and is ignored. For an inclusion,
        // the same case is an error.
        if (obj == nullptr) {
            continue;
        }
        if (CDisk::Valid(obj)) {
            const uint32_t r = ORV_ERROR(api::kEngExcludeWholeDisk);
            LogFailed(log, r, __FILE__, __LINE__, "Disk is not valid exclude object");
            return r;
        }
        if (!CPartition::Valid(obj)) {
            continue;
        }
        auto* part = static_cast<CPartition*>(obj);
        PartSelectValues none;
        // An extended partition is excluded through its logical partitions, because those are what
        // CollectInclusions tests and adds.
        if (part->IsExtended()) {
            auto* ext = static_cast<CExtendedPartition*>(part);
            for (CPartition* l = ext->GetFirstNotFreePartition(); l != nullptr;
                 l = ext->GetNextNotFreePartition(l)) {
                VD_ArcSupp_AddRemovePartSelectInternal(excluded, l, true, false, nullptr, nullptr,
                                                       none);
            }
        } else {
            // Goes past the checks for supported actions, so a partition that could not be backed
            // up can still be excluded. A dynamic volume is listed as itself and not by members,
            // since Excluded is asked before the volume is spread out.
            VD_ArcSupp_AddRemovePartSelectInternal(excluded, part, true, false, nullptr, nullptr,
                                                   none);
        }
    }
    return 0;
}

// Adds the used partitions of a disk as implicit entries: unsupported ones drop out quietly, and
// an explicit item for one of them can still replace its values.
uint32_t AddUsedOfDisk(CDisk* disk, const SelectList& excluded, SelectList* work, bool listing,
                       const PartSelectValues& v) {
    for (CPartition* p = disk->GetFirstNotFreePartitionEx(); p != nullptr;
         p = disk->GetNextNotFreePartitionEx(p)) {
        if (Excluded(excluded, p)) {
            continue;
        }
        const uint32_t r =
            VD_ArcSupp_AddRemovePartSelect(true, work, p, true, true, nullptr, nullptr, listing, v);
        if (r != 0) {
            return r;
        }
    }
    return 0;
}

// Pass 2: the inclusion items into `work`.
uint32_t CollectInclusions(CModelRoot* manager, const _BACKUP_TO_VIRTUAL_DRIVES_ITEM* items,
                           uint32_t count, const SelectList& excluded, SelectList* work,
                           bool listing, CLogFile* log) {
    // The order of items does not matter between a disk and one of its partitions. Disk first, and
    // the partition item takes over the implicit entry; partition first, and the disk leaves the
    // explicit entry alone.
    for (uint32_t i = 0; i < count; ++i) {
        const _BACKUP_TO_VIRTUAL_DRIVES_ITEM& item = items[i];
        if (item.itemFlags & kItemExclude) {
            continue;
        }
        const PartSelectValues v = ItemValues(item);
        uint32_t r = 0;
        if (item.itemFlags & kItemAllDrives) {
            CComputer* comp = manager->GetComputer();
            if (comp == nullptr) {
                return ORV_ERROR(api::kEngBadComputer);
            }
            for (CBaseObj* o = comp->GetHead(); o != nullptr && r == 0; o = comp->GetNextObj(o)) {
                auto* d = static_cast<CDisk*>(o);
                // "All drives" takes the disks that have flag bits 0, 2 and 3 all clear. A disk
                // left out here can still be backed up by naming it, as that path does not test
                // the flags.
                if (CDisk::Valid(d) && (d->GetFlags() & 0xDu) == 0) {
                    r = AddUsedOfDisk(d, excluded, work, listing, v);
                }
            }
            if (r != 0) {
                return r;
            }
            continue;
        }
        ObjID_tag id = item.object.id;
        CBaseObj* obj = GetStubObj<CBaseObj>(manager, item.object.handle, &id,
                                             static_cast<uint32_t*>(nullptr), 0, nullptr);
        // A missing source has to fail the request; skipping it would produce a backup that lacks
        // something the user asked for.
        if (obj == nullptr) {
            r = ORV_ERROR(api::kEngBackupSourceNotFound);
            VD_ArcSuppOp::VD_ArcSuppOp_LogFailedAt(log, r, __FILE__, __LINE__,
                                                   "object given for backup is not found");
            return r;
        }
        if (CDisk::Valid(obj)) {
            r = AddUsedOfDisk(static_cast<CDisk*>(obj), excluded, work, listing, v);
        } else if (CPartition::Valid(obj) && static_cast<CPartition*>(obj)->IsExtended()) {
            auto* ext = static_cast<CExtendedPartition*>(obj);
            for (CPartition* l = ext->GetFirstNotFreePartition(); l != nullptr && r == 0;
                 l = ext->GetNextNotFreePartition(l)) {
                if (!Excluded(excluded, l)) {
                    r = VD_ArcSupp_AddRemovePartSelect(true, work, l, true, true, nullptr, nullptr,
                                                       listing, v);
                }
            }
        } else if (CPartition::Valid(obj)) {
            auto* part = static_cast<CPartition*>(obj);
            // The exclusion wins even over an item that names the partition directly.
            if (Excluded(excluded, part)) {
                continue;
            }
            // File-level work needs a way to reach the files: the pafX4 action or a live file
            // system that the policy allows. A partition that must be processed one to one is
            // refused in any case. Partitions that come in through a disk or an extended partition
            // do not pass this test.
            if (v.fileLevel) {
                const bool liveUsable =
                    v.livePolicy != kLiveNever && part->IsLiveFsAvailable(nullptr);
                if (part->IsProcessOneToOne(true) ||
                    (!part->IsActionEnable(CPartition::pafX4) && !liveUsable)) {
                    r = ORV_ERROR(api::kEngFileLevelInvalid);
                    LogFailed(log, r, __FILE__, __LINE__,
                              "Selected object is not valid for file-level operation");
                    return r;
                }
            }
            r = VD_ArcSupp_AddRemovePartSelect(true, work, part, true, false, nullptr, nullptr,
                                               listing, v);
        } else {
            r = ORV_ERROR(api::kEngObjNotValid);
            VD_ArcSuppOp::VD_ArcSuppOp_LogErrorAt(log, __FILE__, __LINE__, true,
                                                  "Invalid object is given for backup");
        }
        if (r != 0) {
            return r;
        }
    }
    return 0;
}

}  // namespace

// Builds the selection in two passes, exclusions and then inclusions, and puts the result in disk
// order. With a null `out` the call just checks the request. All work happens in local lists, so a
// failure leaves `out` as it was.
uint32_t VD_ArcSupp_CreateBackupPartSelectList(CModelRoot* manager,
                                               const _BACKUP_TO_VIRTUAL_DRIVES_INFO* request,
                                               size_t requestLength, SelectList* out, bool listing,
                                               bool preferLive, bool skipRaw, CLogFile* log) {
    if (manager == nullptr || request == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    // The fixed part must be present before the item count can be read from it.
    if (requestLength < _BACKUP_TO_VIRTUAL_DRIVES_INFO::kOffItems) {
        return ORV_ERROR(api::kEngParamTooSmall);
    }
    const uint32_t count = request->u32(_BACKUP_TO_VIRTUAL_DRIVES_INFO::kOffItemsNumber);
    // No items is a valid request for an empty selection: old entries are dropped and the call
    // succeeds.
    if (count == 0) {
        if (out != nullptr) {
            out->Clear();
        }
        return 0;
    }
    // The count comes from the caller's record: it must fit the record.
    if ((requestLength - _BACKUP_TO_VIRTUAL_DRIVES_INFO::kOffItems) /
            sizeof(_BACKUP_TO_VIRTUAL_DRIVES_ITEM) <
        count) {
        // Dividing the space that is left avoids the overflow that count times item size could
        // cause. If two and a half items fit, the quotient is 2 and a count of 3 is refused.
        return ORV_ERROR(api::kEngParamTooSmall);
    }
    const _BACKUP_TO_VIRTUAL_DRIVES_ITEM* items = Items(request);
    SelectList excluded;
    SelectList work;
    uint32_t r = CollectExclusions(manager, items, count, &excluded, log);
    if (r == 0) {
        r = CollectInclusions(manager, items, count, excluded, &work, listing, log);
    }
    if (r != 0 || out == nullptr) {
        return r;
    }
    CComputer* comp = manager->GetComputer();
    if (comp == nullptr) {
        return ORV_ERROR(api::kEngBadComputer);
    }
    // Entries are picked up by walking the disks and their partitions, so the result follows the
    // computer's layout and not the order of the request. An entry whose partition the walk does
    // not meet stays behind in `work`.
    SelectList ordered;
    for (CBaseObj* o = comp->GetHead(); o != nullptr; o = comp->GetNextObj(o)) {
        auto* d = static_cast<CDisk*>(o);
        if (!CDisk::Valid(d)) {
            continue;
        }
        for (CPartition* p = d->GetFirstNotFreePartitionEx(); p != nullptr;
             p = d->GetNextNotFreePartitionEx(p)) {
            _VDPartSelect* e = FindEntry(&work, p);
            if (e == nullptr) {
                continue;
            }
            work.Detach(e);
            // Once detached, the entry belongs to no list. The unique_ptr frees it when one of the
            // tests below drops it, and release() hands it to `ordered`.
            std::unique_ptr<_VDPartSelect> entry(e);
            // Drops partitions that need raw processing, either because the request says so or
            // because the partition itself does.
            if (skipRaw && ((e->flags & kSelNeedsRaw) || p->IsProcessOneToOne(true))) {
                continue;
            }
            // File-level entries that can be read through a live file system are dropped in two
            // cases: for a listing when the policy is kLiveAlways, and under preferLive for every
            // policy except kLiveNever. Without a live file system the entry stays.
            if ((e->flags & kSelFileLevel) && LivePolicy(e) != kLiveNever &&
                p->IsLiveFsAvailable(nullptr) &&
                ((LivePolicy(e) == kLiveAlways && listing) || preferLive)) {
                continue;
            }
            ordered.AddTail(entry.release());
        }
    }
    VD_ArcSupp_ReplaceSelectList(out, &ordered);
    return 0;
}

// Lists the partitions a backup request would touch by building the same selection and throwing it
// away. Results are appended to what `objects` already holds, and nothing is appended on failure.
uint32_t VD_ArcSupp_GetBackupPartList(CModelRoot* manager,
                                      const _BACKUP_TO_VIRTUAL_DRIVES_INFO* request,
                                      size_t requestLength, PtrsList<CPartition>* objects,
                                      bool listing, bool preferLive) {
    if (objects == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    SelectList list;
    const uint32_t r = VD_ArcSupp_CreateBackupPartSelectList(manager, request, requestLength, &list,
                                                             listing, preferLive, false, nullptr);
    // The partitions belong to the model; an owning list would delete them with itself.
    objects->SetOwnsItems(false);
    if (r == 0) {
        for (const _VDPartSelect* e : list) {
            objects->AddTail(e->partition);
        }
    }
    return r;
}

// Selects partitions for an increment by starting from the archive: each archived partition is
// looked up at its original place on this computer. A null request is accepted and passed on as no
// items. `out` is replaced only after every archived partition has been handled without an error.
uint32_t VD_ArcSupp_CreateBackupIncPartSelectList(
    CModelRoot* manager, const _BACKUP_INCREMENT_TO_VIRTUAL_DRIVES_INFO* request,
    size_t requestLength, VD_Arc::VDArc* archive, SelectList* out, bool firstMemberOnly,
    bool preferLive, bool skipRaw, PtrsList<CDisk>* disks, CLogFile* log) {
    using R = _BACKUP_INCREMENT_TO_VIRTUAL_DRIVES_INFO;
    if (manager == nullptr || archive == nullptr || out == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    const _VIRTUAL_DRIVES_ARCHIVE_ITEM* items = nullptr;
    uint32_t count = 0;
    if (request != nullptr) {
        if (requestLength < R::kOffItems) {
            return ORV_ERROR(api::kEngParamTooSmall);
        }
        count = request->u32(R::kOffItemsNumber);
        // Divides for the same reason as in the full backup: the count cannot overflow the
        // comparison.
        if ((requestLength - R::kOffItems) / sizeof(_VIRTUAL_DRIVES_ARCHIVE_ITEM) < count) {
            return ORV_ERROR(api::kEngParamTooSmall);
        }
        items = reinterpret_cast<const _VIRTUAL_DRIVES_ARCHIVE_ITEM*>(request->raw + R::kOffItems);
    }
    VD_Arc::VDArcItemSelectorList selectors;
    if (uint32_t r = VD_Arc::VD_Arc_CreateVDArcPartItemSelectorList(items, count, archive,
                                                                    &selectors, firstMemberOnly);
        r != 0) {
        return r;
    }
    CComputer* comp = manager->GetComputer();
    if (comp == nullptr) {
        // The manager's own error says more about the cause, but it may be 0, which would be taken
        // for success, hence the fallback.
        const uint32_t e = manager->GetLastError();
        return ORV_ERROR(e != 0 ? e : api::kEngBadComputer);
    }
    SelectList work;
    const uint32_t total = uint32_t(selectors.size());
    for (uint32_t n = 0; n < total; ++n) {
        const VD_Arc::_VDArcItemSelector& s = selectors[n];
        CPartition* p = nullptr;
        // The last argument allows the loose disk match, so a disk whose identity is not an exact
        // match can still be accepted.
        uint32_t r = VD_ArcSupp_GetVDArcPartDefPart(comp, disks, s.part, &p, nullptr, false);
        if (r != 0) {
            VD_LOG_FAILED(
                log, r,
                "Original location for archive partition %u of disk %u not found (%u of %u)",
                s.partIndex, s.diskIndex, n + 1, total);
            return r;
        }
        // The look-up may answer with a free block, which suits a restore, but an increment needs
        // an existing partition to read from.
        if (p->IsExtended() || p->IsFreeSpace()) {
            r = ORV_ERROR(api::kEngPartStructDiffers);
            VD_LOG_FAILED(log, r,
                          p->IsExtended() ? "original target partition is extended"
                                          : "original target partition is free block");
            return r;
        }
        // With skipRaw such a partition is left out silently. Otherwise this step only logs the
        // warning, and the entry goes on to the checks below.
        if (p->IsProcessOneToOne(true)) {
            if (skipRaw) {
                continue;
            }
            VD_ArcSuppOp::VD_ArcSuppOp_Log(log,
                                           "!!!Warning: Partition %u of disk %u is not support "
                                           "backup increment operation ... Will be skipped (Raw "
                                           "process is required)\n",
                                           p->GetPartNumber(), p->GetDiskNumber());
        }
        if (!p->IsActionEnable(CPartition::pafIncrementToVd)) {
            r = ORV_ERROR(api::kEngPartOpUnsupported);
            VD_LOG_ERROR(log, "Partition %u of disk %u is not support backup increment operation",
                         p->GetPartNumber(), p->GetDiskNumber());
            return r;
        }
        // A part that was archived file by file stays file-level in the increment, even when the
        // selector does not ask for it.
        const bool fileLevel =
            (s.flags & VD_Arc::kSelRestoreFiles) || (s.part->flags & kArcPartFileLevel);
        const uint8_t live = uint8_t((s.flags >> VD_Arc::kSelLiveModeShift) & 3u);
        // Under preferLive, partitions that the live file system can serve are left out, as in the
        // full backup selection.
        if (fileLevel && live != kLiveNever && p->IsLiveFsAvailable(nullptr) && preferLive) {
            continue;
        }
        PartSelectValues v;
        v.excludeMasks = s.excludeMasks;
        v.excludeWriters = s.excludeWriters;
        v.fileLevel = fileLevel;
        v.fileMasks = fileLevel ? s.fileMasks : 0;
        v.livePolicy = live;
        v.hashPolicy = uint8_t((s.flags >> VD_Arc::kSelPartBitsShift) & 3u);
        v.lastList = s.includeMasks;
        // Disk index first, then partition index, four bytes each in native byte order: disk 1,
        // partition 3 is stored as the two numbers 1 and 3. PutCommon copies sizeof itemSelector
        // bytes from this buffer, so the two sizes must match.
        uint8_t selector[8];
        std::memcpy(selector, &s.diskIndex, 4);
        std::memcpy(selector + 4, &s.partIndex, 4);
        // Added as an explicit entry and as it stands, without spreading a volume over its
        // members: the look-up has already settled on one partition.
        r = VD_ArcSupp_AddRemovePartSelectInternal(&work, p, true, false, s.part, selector, v);
        if (r != 0) {
            return r;
        }
    }
    VD_ArcSupp_ReplaceSelectList(out, &work);
    return 0;
}

// Answers which partitions an increment would touch. The record begins with the archive selector,
// so the archive is opened first and the selection is then built from it.
uint32_t VD_ArcSupp_GetBackupIncPartList(CModelRoot* manager,
                                         const _BACKUP_INCREMENT_TO_VIRTUAL_DRIVES_INFO* request,
                                         size_t requestLength, PtrsList<CPartition>* objects,
                                         bool listing, bool preferLive) {
    if (manager == nullptr || request == nullptr || objects == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    // This check also has to come before VD_ArcSupp_GetRequestArchive, which reads the record
    // without knowing its length.
    if (requestLength < _BACKUP_INCREMENT_TO_VIRTUAL_DRIVES_INFO::kOffItems) {
        return ORV_ERROR(api::kEngParamTooSmall);
    }
    objects->SetOwnsItems(false);
    uint32_t r = 0;
    VD_Arc::VDArcListItem* item = VD_ArcSupp_GetRequestArchive(manager, request->raw, &r);
    if (item == nullptr) {
        return r;
    }
    // An archive made from connected drives, or an item without a descriptor, cannot take an
    // increment.
    if (item->descriptor == nullptr || (item->descriptor->flags & VD_Arc::kVDArcFromDrives)) {
        return ORV_ERROR(api::kEngVDArcOpUnsupported);
    }
    static constexpr char kTask[] = "GetBackupIncrementPartList";
    CLogFile* log = VD_ArcSuppOp::VD_ArcSuppOp_OpenTaskLog(kTask, 0);
    VD_ArcSuppOp::VD_ArcSuppOp_Log(
        log, "Archive path: '%s'\n",
        VD_ArcSuppOp::VD_ArcSuppOp_LogSafePath(item->descriptor->self.indexPath).c_str());
    SelectList list;
    // `listing` is passed as firstMemberOnly, so one member is enough to represent a volume in the
    // list.
    r = VD_ArcSupp_CreateBackupIncPartSelectList(manager, request, requestLength, item->descriptor,
                                                 &list, listing, preferLive, false, nullptr, log);
    // Closed before the code is examined, so the log ends with its result on success and on
    // failure alike.
    VD_ArcSuppOp::VD_ArcSuppOp_CloseTaskLog(log, kTask, r);
    if (r == 0) {
        for (const _VDPartSelect* e : list) {
            objects->AddTail(e->partition);
        }
    }
    return r;
}

// Turns a run of zero-terminated paths into the partitions that hold them. The count is four bytes
// at offset 2841, and the paths follow directly at 2845.
uint32_t VD_ArcSupp_GetBackupVssPartList(CModelRoot* manager, const void* request,
                                         size_t requestLength, PtrsList<CPartition>* objects,
                                         void*) {
    constexpr size_t kOffPathCount = 2841;
    constexpr size_t kOffPaths = 2845;
    if (manager == nullptr || request == nullptr || objects == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    objects->SetOwnsItems(false);
    const auto* bytes = static_cast<const uint8_t*>(request);
    if (requestLength < kOffPaths) {
        return ORV_ERROR(api::kEngParamTooSmall);
    }
    uint32_t count = 0;
    // The offset is odd, so the count is copied out rather than read through a uint32_t pointer.
    std::memcpy(&count, bytes + kOffPathCount, 4);
    // The count serves only as a yes or no. How many paths there are is decided by the empty
    // string that ends the run.
    if (count == 0) {
        return 0;
    }
    // The whole run first: its end must lie inside the record.
    std::vector<std::string> paths;
    size_t at = kOffPaths;
    for (;;) {
        // The search is limited to the bytes left in the record. For "/a", "/b" and the closing
        // empty string, `at` moves by 3 and then by 3 again, and n = 0 ends the loop.
        const void* nul = std::memchr(bytes + at, 0, requestLength - at);
        if (nul == nullptr) {
            return ORV_ERROR(api::kEngParamTooSmall);
        }
        const size_t n = size_t(static_cast<const uint8_t*>(nul) - (bytes + at));
        if (n == 0) {
            break;
        }
        paths.emplace_back(reinterpret_cast<const char*>(bytes + at), n);
        at += n + 1;
        // A last path that ends exactly at the end of the record leaves no room for the closing
        // empty string, so the record is refused.
        if (at >= requestLength) {
            return ORV_ERROR(api::kEngParamTooSmall);
        }
    }
    for (std::string& path : paths) {
        CPartition* p = nullptr;
        // Symbolic link paths have their own look-up and are tested first. Reading path[0] is fine
        // because an empty path ends the run and is not stored.
        if (CModelRoot::IsWin32SymLinkPath(path.c_str())) {
            p = manager->GetPartBySymLink(path.c_str(), nullptr);
        } else if (CModelRoot::IsWin32LocalPath(path.c_str()) || path[0] == '/') {
            p = manager->GetPartByPath(path.data(), 0);
        }
        // A path that leads to no valid partition is dropped without an error, and two paths on
        // the same partition give one entry.
        if (CPartition::Valid(p) && !objects->Contains(p)) {
            objects->AddTail(p);
        }
    }
    return 0;
}

// Both settings must be on to get 5; if either is off the answer is 0. `noVss` has no influence on
// the result.
uint8_t VD_ArcSupp_GetHpOptions(bool noVss) {
    const uint64_t hot = GetLayoutKeyValue(CModelRoot::GetLayout(), kKeyHotProcessing);
    if (hot == 0 || !Setting(kKeyUseVss)) {
        return 0;
    }
    // This platform has no system snapshot service: never 6.
    (void)noVss;
    return 5;
}

// Refuses a backup whose destination folder lies on one of the selected partitions. A folder that
// cannot be traced to a partition passes, as does a null selection.
uint32_t VD_ArcSupp_CheckBackupToItself(CModelRoot*, const _STUB_FILE_INFO* folder,
                                        const SelectList* list, uint8_t, bool* onItself, bool) {
    // Cleared first so that the flag is defined on every return; it becomes true together with the
    // error code.
    if (onItself != nullptr) {
        *onItself = false;
    }
    CPartition* holder = SFI_GetPart(folder, nullptr);
    if (holder == nullptr || !CPartition::Valid(holder) || list == nullptr) {
        return 0;
    }
    // Compares disk and partition numbers, not the start sector used elsewhere for look-ups. One
    // matching entry is enough to refuse the whole backup, and entries that are no longer valid
    // are ignored.
    for (const _VDPartSelect* e : *list) {
        if (CPartition::Valid(e->partition) &&
            e->partition->GetDiskNumber() == holder->GetDiskNumber() &&
            e->partition->GetPartNumber() == holder->GetPartNumber()) {
            if (onItself != nullptr) {
                *onItself = true;
            }
            return ORV_ERROR(api::kEngBackupToItself);
        }
    }
    return 0;
}

}  // namespace VD_ArcSupp
