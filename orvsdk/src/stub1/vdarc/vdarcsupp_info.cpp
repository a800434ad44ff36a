/*
 * Describes an archive from its list entry, and the chain of base and increments it belongs to.
 * The main call fills a record addressed by byte offsets, finds the base, reads the chain's
 * references from the job history or the index file, and has them built into a tree. Each tree
 * item gets its links, level and permitted operations, and restrictions then travel from later
 * members to earlier ones. The asked archive's own item finally feeds its operations and flags
 * back into the record. Smaller helpers search such a tree, add up file sizes and list the
 * partitions that another one depends on.
 */
#include "stub1/vdarc/vdarcsupp_info.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "core/api/result_codes.h"
#include "runtime/log_api.h"
#include "stub1/model_root.h"
#include "stub1/part.h"
#include "stub1/part_guids.h"
#include "stub1/vd_arc.h"
#include "stub1/vdarc/vdarcsupp_paths.h"
#include "stub1/vdarc/vdarcsuppop_log.h"
#include "zodure/zodure.h"

namespace VD_ArcSupp {

// The lock service's answer for an archive (vdarcsupp_info_lock.cpp).
bool VD_ArcSupp_IsArchiveInUse(uint64_t vdGuid, const char* indexPath);

namespace {

using Info = _GET_VIRTUAL_DRIVES_ARCHIVE_INFO;
using Item = _VIRTUAL_DRIVES_ARCHIVE_TREE_ITEM;
using VD_Arc::VDArc;
using VD_Arc::VDArcListItem;
using VD_Arc::VDArcRef;

// Marks a missing position, index or level. Zero cannot serve, since it is the index and level of
// the base and a valid position.
constexpr uint32_t kNone = 0xFFFFFFFF;
constexpr size_t kJobValue76 = 76;
constexpr size_t kJobState = 48;
// An 8-byte value at an offset that is not a multiple of 8, which is why it is copied out with
// memcpy and not read through a pointer.
constexpr size_t kJobTime = 52;
constexpr size_t kJobByte85 = 85;
constexpr size_t kJobByte153 = 153;

// A zero job identifier is how the code below tells that an entry does not come from the job
// history.
bool IsEmptyGuid(const uint8_t* g) {
    for (size_t i = 0; i < 16; ++i) {
        if (g[i] != 0) {
            return false;
        }
    }
    return true;
}

// Records are plain bytes with file descriptions at arbitrary offsets, so PutFile and GetFile copy
// whole structures and need no alignment.
void PutFile(uint8_t* at, const _STUB_FILE_INFO& file) {
    std::memcpy(at, &file, sizeof file);
}

_STUB_FILE_INFO GetFile(const uint8_t* at) {
    _STUB_FILE_INFO f;
    std::memcpy(&f, at, sizeof f);
    return f;
}

void ResolveHost(_STUB_FILE_INFO* file) {
    if (file->isVozdPath == 0) {
        return;
    }
    uint32_t error = 0;
    CPartition* part = SFI_GetVozdPart(file, &error, nullptr);
    // The handle is overwritten even when no partition is found, so a stale one from the stored
    // description does not survive.
    file->partHandle = part != nullptr ? reinterpret_cast<uintptr_t>(part) : 0;
}

bool IndexFileExists(const _STUB_FILE_INFO& file) {
    // An empty path is refused first, before the flag that would accept a path without looking at
    // the disk.
    if (file.path[0] == '\0') {
        return false;
    }
    // A file on a partition only the engine's own library reads is taken
    // as there.
    return file.isVozdPath != 0 || access(file.path, F_OK) == 0;
}

// The set is stored as 24 bits, low byte first: 0x012345 becomes 45, 23, 01. Bits from 24 up are
// dropped.
void SetAllowed(Item* item, uint32_t ops) {
    item->set_u8(Item::kOffAllowed, uint8_t(ops));
    item->set_u8(Item::kOffAllowed + 1, uint8_t(ops >> 8));
    item->set_u8(Item::kOffAllowed + 2, uint8_t(ops >> 16));
}

// The same three-byte layout in the information record; the Windows check in
// VD_ArcSupp_GetVDArcInfo reads it back byte by byte.
void SetInfoAllowed(Info* info, uint32_t ops) {
    info->set_u8(Info::kOffAllowed, uint8_t(ops));
    info->set_u8(Info::kOffAllowed + 1, uint8_t(ops >> 8));
    info->set_u8(Info::kOffAllowed + 2, uint8_t(ops >> 16));
}

// Moves descriptor bits to their places in the information flags. 0x0413 has bits 0, 1, 4 and 10
// set and gives 0x4 + 0x8 + 0x10000 + 0x100 = 0x1010C. Bits 17, 18 and 21 stay clear here, as they
// are known only from the tree.
uint32_t ArchiveFlags(uint16_t a) {
    uint32_t f = 0;
    f |= uint32_t(a >> 8) & 0x3;         // raw policy
    f |= (a & 0x1) ? 1u << 2 : 0;        // increment
    f |= (uint32_t(a >> 1) & 0x7) << 3;  // increment kind
    f |= (a & (1u << 10)) ? 1u << 8 : 0;
    f |= (a & (1u << 11)) ? 1u << 9 : 0;
    f |= (a & (1u << 12)) ? 1u << 10 : 0;
    f |= (a & (1u << 13)) ? 1u << 11 : 0;
    f |= (a & (1u << 14)) ? 1u << 12 : 0;
    f |= (a & (1u << 4)) ? 1u << 16 : 0;
    f |= (a & (1u << 5)) ? 1u << 19 : 0;
    f |= (a & (1u << 6)) ? 1u << 20 : 0;
    f |= (a & (1u << 7)) ? 1u << 24 : 0;
    return f;
}

// One member of the chain while the tree is built.
struct Member {
    Item item;
    // Worked on here and copied into the item by SetAllowed, so a later change must be followed by
    // another copy.
    uint32_t ops = 0;
    bool busy = false;
    // Points into the caller's job vector, which must not be resized while the tree is being
    // built.
    const _STUB_JOB_HISTORY_ITEM* job = nullptr;
};

struct TreeContext {
    CModelRoot* manager = nullptr;
    // The flag bits that decide operations are read from this archive for the whole tree, while
    // the container kind and password come from the base.
    const VDArc* own = nullptr;   // the archive asked about
    const VDArc* base = nullptr;  // the chain's base
    const VDArcListItem* baseEntry = nullptr;
    // Tells that the references came from the job history, which changes how reachability is
    // decided.
    bool jobRecords = false;
    bool locked = false;
    CLogFile* log = nullptr;
};

uint16_t Flags(const Item& i) {
    return i.u16(Item::kOffFlags);
}

bool HasChild(const Item& i) {
    return i.u32(Item::kOffChildPosition) != kNone;
}

// The operations one member allows (the tree's per-item rules).
void ComputeAllowed(std::vector<Member>& m, size_t p, const TreeContext& c, uint32_t baseBranches,
                    bool chainBusy) {
    // Needs the members sorted, with positions and levels set. It also writes links into other
    // members, and an increment reads the parent position left by its parent's call, so calls run
    // in rising position.
    Member& me = m[p];
    Item& it = me.item;
    const uint16_t a = c.own->flags;
    const uint16_t flags = Flags(it);
    const bool pinned = (flags & kItemPinned) != 0;
    const uint32_t index = it.u32(Item::kOffIndex);
    uint32_t& o = me.ops;
    // Records this member as the parent inside the child. The first 16 bytes of the job record
    // serve as the job identifier.
    auto takeParent = [&](Member& child) {
        child.item.set_u32(Item::kOffParentPosition, uint32_t(p));
        child.item.set_u64(Item::kOffParentGuid, it.u64(Item::kOffGuid));
        std::memcpy(child.item.raw + Item::kOffParentJobGuid, it.raw + Item::kOffJobRecord, 16);
    };
    // An item has room for one child, so a second call replaces the first.
    auto takeChild = [&](size_t q) {
        const Item& ch = m[q].item;
        it.set_u32(Item::kOffChildPosition, uint32_t(q));
        it.set_u32(Item::kOffChildIndex, ch.u32(Item::kOffIndex));
        it.set_u64(Item::kOffChildGuid, ch.u64(Item::kOffGuid));
        std::memcpy(it.raw + Item::kOffChildLocation, ch.raw + Item::kOffLocation,
                    sizeof(_STUB_FILE_INFO));
        std::memcpy(it.raw + Item::kOffChildJobGuid, ch.raw + Item::kOffJobRecord, 16);
    };
    if ((flags & kItemIncrement) == 0) {
        // Bit 10 without bit 11 rules out increments; any other mix of the two allows them.
        if (!((a & (1u << 10)) != 0 && (a & (1u << 11)) == 0)) {
            o |= kAllowIncrement;
        }
        bool any = false;
        // The base links itself as parent to each branch, but keeps only the last one found as its
        // own child.
        for (size_t q = 0; q < m.size(); ++q) {
            if ((Flags(m[q].item) & kItemIncrement) != 0 &&
                m[q].item.u32(Item::kOffParentIndex) == index) {
                takeParent(m[q]);
                takeChild(q);
                any = true;
            }
        }
        if (!any) {
            // Without branches a pinned base gets no bit 4, and so no delete below. With branches
            // bit 4 is granted here, and the later pass in BuildTree takes delete away where a
            // branch must stay.
            if (!pinned) {
                o |= 1u << 4;
            }
        } else {
            o |= 1u << 4 | 1u << 6;
        }
        // For a base, delete simply follows bit 4.
        o = (o & ~kAllowDelete) | ((o & (1u << 4)) ? kAllowDelete : 0);
    } else {
        const uint32_t level = it.u32(Item::kOffLevel);
        // The test for kNone is needed because an unresolved level is a huge number and would pass
        // as 2 or more. With increments 1 and 2 both standing on the base there are two branches,
        // so neither, at level 1, may merge.
        if ((level != kNone && level >= 2) || baseBranches == 1) {
            o |= kAllowMerge;
        }
        o |= 1u << 4 | 1u << 6;
        for (size_t q = 0; q < m.size(); ++q) {
            // Skipping the member itself keeps a reference that names its own index as parent from
            // becoming its own child. The first match in index order is linked both ways.
            if (q != p && m[q].item.u32(Item::kOffParentIndex) == index) {
                takeChild(q);
                takeParent(m[q]);
                break;
            }
        }
        // Set by the parent's own call, which came earlier when its index is lower. A pinned
        // parent rules out merging into it.
        const uint32_t parentPos = it.u32(Item::kOffParentPosition);
        if (parentPos != kNone && parentPos < m.size() &&
            (Flags(m[parentPos].item) & kItemPinned) != 0) {
            o &= ~kAllowMerge;
        }
        // 165 is where the path text begins inside a stored location, as LogItem reads it; its
        // first byte tells whether there is a path.
        const bool located =
            it.u64(Item::kOffGuid) != 0 && it.raw[Item::kOffLocation + 165] != '\0';
        bool childDone = true;
        if (HasChild(it)) {
            const Member& ch = m[it.u32(Item::kOffChildPosition)];
            // Bits 0 and 2 must both be set: 0x05 and 0x07 pass, 0x01 does not. A child without a
            // job record also counts as not done, so its parent gets no new increment.
            childDone = ch.job != nullptr && (ch.job->bytes[kJobState] & 0x5) == 0x5;
        }
        if (located && childDone) {
            o |= kAllowIncrement;
        }
        // For a childless increment of level 1 whose job bytes match, this replaces the display
        // name BuildTree gave it with one from another message.
        if (me.job != nullptr && level == 1 && !HasChild(it) &&
            (me.job->bytes[kJobState] & 0x2) != 0 && (me.job->bytes[kJobByte85] & 0x40) != 0 &&
            me.job->bytes[kJobByte153] == 1) {
            char name[80];
            std::snprintf(name, sizeof name, "%s %u",
                          getMessage((flags & kItemFileLevel) ? 450 : 449), index);
            it.SetText(Item::kOffDisplayName, 80, name);
        }
    }
    // Reachability.
    _STUB_FILE_INFO location = GetFile(it.raw + Item::kOffLocation);
    bool reachable = false;
    if (c.jobRecords) {
        // With job records the bit must already have been set by BuildTree from the job; otherwise
        // the index file is not even looked for.
        if ((o & kAllowReachable) != 0 && !me.busy) {
            reachable = IndexFileExists(location);
            if (!reachable && it.u64(Item::kOffGuid) != 0 && location.path[0] != '\0') {
                // Last resort for a missing index file: its re-creation from the job record, and
                // success counts as reachable. It needs an identifier and a path.
                reachable = VD_ArcSupp_ReCreateArcIndex(c.manager, &location,
                                                        it.raw + Item::kOffJobRecord, nullptr);
            }
        }
    } else {
        reachable = IndexFileExists(location);
    }
    if (reachable) {
        o |= kAllowReachable | kAllowExport | kAllowPin | kAllowLabel | 1u << 10 | kAllowBootTest |
             kAllowRestore | kAllowConvert;
        const bool b10 = (a & (1u << 10)) != 0;
        const bool b11 = (a & (1u << 11)) != 0;
        const bool b12 = (a & (1u << 12)) != 0;
        const bool b13 = (a & (1u << 13)) != 0;
        const bool b14 = (a & (1u << 14)) != 0;
        // With none of these descriptor bits set, an item gets both bit 14 and bit 15. Bit 10
        // alone leaves only bit 15; bit 12 alone leaves only bit 14.
        if (b12 || b14 || (!b10 && !b11)) {
            o |= 1u << 14;
        }
        if (!b12 && !b14 && !(b11 && b13)) {
            o |= 1u << 15;
        }
        if (c.base->vdKind == kContainerVvhd) {
            o |= kAllowCheck;
        }
    } else {
        // Takes back the bit BuildTree may have preset from the job, now that the index file has
        // proved out of reach.
        o &= ~kAllowReachable;
    }
    if ((flags & kItemIncrement) != 0) {
        // An idle increment may be deleted unless it is pinned and still reachable; the pin no
        // longer holds once its index file is gone.
        if (!pinned && !me.busy) {
            o |= kAllowDelete;
        } else if (pinned && !me.busy && !reachable) {
            o |= kAllowDelete;
        }
    }
    if (!reachable) {
        // Strips what needs the index file. A member known to the job history by identifier and
        // path then gets delete in any case.
        o &= kAllowReachable | kAllowDelete | 1u << 4;
        if (c.jobRecords && it.u64(Item::kOffGuid) != 0 && location.path[0] != '\0') {
            o |= kAllowDelete;
        }
    }
    // From here on bits are only cleared, so these limits must come after the grants above or they
    // would be undone. 0x7C covers bits 2 to 6.
    if (c.locked) {
        o &= ~(0x7Cu | kAllowPin | kAllowLabel);
    }
    // One running job anywhere in the chain leaves each member nothing but its reachable bit.
    if (chainBusy) {
        o &= kAllowReachable;
    }
    if (location.isVozdPath != 0) {
        o &= ~kAllowMount;
    }
    // The narrower limit for bits 11 and 13 applies only to items that are not deduplicated, as
    // the first set already covers it.
    if ((flags & kItemDeduped) != 0) {
        o &= ~(kAllowExport | kAllowMerge | 1u << 6 | 1u << 10 | kAllowBootTest | kAllowConvert);
    } else if ((a & (1u << 11)) != 0 && (a & (1u << 13)) != 0) {
        o &= ~(kAllowExport | 1u << 10);
    }
}

void LogItem(CLogFile* log, const Item& it) {
    if (log == nullptr) {
        return;
    }
    const uint16_t f = Flags(it);
    using VD_ArcSuppOp::VD_ArcSuppOp_Log;
    VD_ArcSuppOp_Log(log, "Item is increment : %u\n", (f & kItemIncrement) ? 1u : 0u);
    VD_ArcSuppOp_Log(log, "Item is file-level: %u\n", (f & kItemFileLevel) ? 1u : 0u);
    VD_ArcSuppOp_Log(log, "Item is pinned    : %u\n", (f & kItemPinned) ? 1u : 0u);
    VD_ArcSuppOp_Log(log, "Item is deduped   : %u\n", (f & kItemDeduped) ? 1u : 0u);
    VD_ArcSuppOp_Log(log, "Item is meta-only : %u\n", (f & kItemMetaOnly) ? 1u : 0u);
    VD_ArcSuppOp_Log(log, "Item is locked    : %u\n", (f & kItemLocked) ? 1u : 0u);
    VD_ArcSuppOp_Log(log, "Item is encrypted : %u\n", (f & kItemEncrypted) ? 1u : 0u);
    VD_ArcSuppOp_Log(log, "Item level        : %u\n", it.u32(Item::kOffLevel));
    VD_ArcSuppOp_Log(log, "Item index        : %u\n", it.u32(Item::kOffIndex));
    // Takes the offset of a stored location, not of its path, and passes the path text through the
    // log's own path filter before printing.
    auto path = [](const Item& i, size_t at) {
        return VD_ArcSuppOp::VD_ArcSuppOp_LogSafePath(
            std::string(i.TextView(at + 165, kStubPathSize)).c_str());
    };
    VD_ArcSuppOp_Log(log, "Item path         : '%s'\n", path(it, Item::kOffLocation).c_str());
    if (it.u32(Item::kOffParentIndex) != kNone) {
        VD_ArcSuppOp_Log(log, "Item parent index : %u\n", it.u32(Item::kOffParentIndex));
        VD_ArcSuppOp_Log(log, "Item parent path  : '%s'\n",
                         path(it, Item::kOffParentLocation).c_str());
    }
    if (HasChild(it)) {
        VD_ArcSuppOp_Log(log, "Item child index  : %u\n", it.u32(Item::kOffChildIndex));
        VD_ArcSuppOp_Log(log, "Item child path   : '%s'\n",
                         path(it, Item::kOffChildLocation).c_str());
    }
    VD_ArcSuppOp::VD_ArcSuppOp_LogEmpty(log);
}

// Builds the tree of the chain from its references (the base first or not;
// the items are sorted by index).
uint32_t BuildTree(const TreeContext& c, const std::vector<VDArcRef>& refs,
                   const std::vector<_STUB_JOB_HISTORY_ITEM>* jobs,
                   _GET_VIRTUAL_DRIVES_ARCHIVE_TREE** out, uint32_t* baseBranchesOut) {
    const size_t n = refs.size();
    std::vector<Member> m(n);
    uint32_t baseBranches = 0;
    bool chainBusy = false;
    // A copy that stands in for the location of the base and serves as the reference place for
    // finding the other members.
    const _STUB_FILE_INFO baseLocation = c.baseEntry->selector.location;
    // Read from the base and applied to all members, together with the hint.
    const bool encrypted =
        c.base->vdKind == kContainerVvhd && (c.base->vdOptions & VD_Arc::kVDOptPassword) != 0;
    const char* hint = VD_Arc::VD_Arc_GetVDArcHint(c.base);
    for (size_t i = 0; i < n; ++i) {
        const VDArcRef& r = refs[i];
        Item& it = m[i].item;
        it.SetText(Item::kOffName, 80, std::string_view(r.name, strnlen(r.name, sizeof r.name)));
        it.SetText(Item::kOffLabel, 512,
                   std::string_view(r.label, strnlen(r.label, sizeof r.label)));
        it.set_u64(Item::kOffCreated, r.created);
        it.set_u64(Item::kOffDuration, r.duration);
        uint16_t flags = 0;
        flags |= (r.flags & VD_Arc::kVDRefIncrement) ? kItemIncrement : 0;
        flags |= (r.flags & VD_Arc::kVDRefArcBit4) ? kItemFileLevel : 0;
        flags |= (r.flags & VD_Arc::kVDRefPinned) ? kItemPinned : 0;
        flags |= (r.flags & VD_Arc::kVDRefArcBit5) ? kItemDeduped : 0;
        flags |= (r.flags & VD_Arc::kVDRefArcBit6) ? kItemMetaOnly : 0;
        flags |= c.locked ? kItemLocked : 0;
        if (encrypted) {
            flags |= kItemEncrypted;
            if (hint != nullptr) {
                it.SetText(Item::kOffHint, 512, std::string_view(hint, strnlen(hint, 512)));
            }
        }
        it.set_u16(Item::kOffFlags, flags);
        it.set_u64(Item::kOffGuid, r.self.guid);
        it.set_u32(Item::kOffIndex, r.chainNumber);
        // The record starts at kNone in these fields because a zero would read as a link to the
        // base.
        for (size_t off : {Item::kOffPosition, Item::kOffParentPosition, Item::kOffParentIndex,
                           Item::kOffChildPosition, Item::kOffChildIndex, Item::kOffLevel}) {
            it.set_u32(off, kNone);
        }
        // The base takes its location from the list entry instead of a lookup, and its level 0 is
        // the seed from which the others are worked out.
        if (r.chainNumber == 0) {
            it.SetText(Item::kOffDisplayName, 80, getMessage(451));
            it.set_u32(Item::kOffLevel, 0);
            _STUB_FILE_INFO loc = baseLocation;
            ResolveHost(&loc);
            PutFile(it.raw + Item::kOffLocation, loc);
        } else {
            char name[80];
            std::snprintf(name, sizeof name, "%s %u",
                          getMessage((flags & kItemFileLevel) ? 448 : 447), r.chainNumber);
            it.SetText(Item::kOffDisplayName, 80, name);
            _STUB_FILE_INFO loc;
            VD_ArcSupp_GetPathInfoFromArcID(c.manager, &r.self, &loc, &baseLocation, true, 3);
            PutFile(it.raw + Item::kOffLocation, loc);
            it.set_u32(Item::kOffParentIndex, r.parentChainNumber);
            // Parent number 0 means the member stands directly on the base. These branches are
            // counted because ComputeAllowed lets a first-level increment merge only when there is
            // one.
            if (r.parentChainNumber == 0) {
                PutFile(it.raw + Item::kOffParentLocation, baseLocation);
                ++baseBranches;
            } else {
                // The parent is looked up with the member's own location just found, not the
                // base's as for the member itself.
                _STUB_FILE_INFO parent;
                VD_ArcSupp_GetPathInfoFromArcID(c.manager, &r.parent, &parent, &loc, true, 2);
                PutFile(it.raw + Item::kOffParentLocation, parent);
            }
        }
        // Jobs match references by position in the two lists, so they must be paired before the
        // sort below.
        if (jobs != nullptr && i < jobs->size()) {
            const _STUB_JOB_HISTORY_ITEM& job = (*jobs)[i];
            m[i].job = &job;
            std::memcpy(it.raw + Item::kOffJobRecord, job.bytes, sizeof job.bytes);
            uint32_t v76 = 0;
            std::memcpy(&v76, job.bytes + kJobValue76, 4);
            // Presets the bit without which ComputeAllowed does not look for the index file of a
            // job-recorded member.
            if (v76 == 1) {
                m[i].ops = kAllowReachable;
            }
            m[i].busy = (job.bytes[kJobState] & 0x1) != 0;
            // State 0x1 blocks the whole chain, while 0x5 marks only this member as busy.
            if ((job.bytes[kJobState] & 0x5) == 0x1) {
                chainBusy = true;
            }
            // A reference without a creation time takes the job's, and if that is all ones, the
            // current time.
            if (it.u64(Item::kOffCreated) == 0) {
                uint64_t t = 0;
                std::memcpy(&t, job.bytes + kJobTime, 8);
                it.set_u64(Item::kOffCreated, t != ~0ull ? t : uint64_t(std::time(nullptr)));
            }
        }
    }
    // Tree order: by index. The job records travel with their items.
    for (size_t i = 1; i < n; ++i) {
        // An insertion sort that swaps whole members, so flags and job pointers stay with their
        // item. The strict comparison keeps members of equal index in their given order.
        for (size_t j = i;
             j > 0 && m[j - 1].item.u32(Item::kOffIndex) > m[j].item.u32(Item::kOffIndex); --j) {
            std::swap(m[j - 1], m[j]);
        }
    }
    // Gives a member its parent's level plus one, repeating until a pass changes nothing. A chain
    // 0, 1, 3, each on the one before, gets levels 0, 1, 2. Members whose parent is not in the
    // list keep kNone.
    for (bool changed = true; changed;) {
        changed = false;
        for (Member& x : m) {
            if (x.item.u32(Item::kOffLevel) != kNone) {
                continue;
            }
            for (const Member& y : m) {
                if (y.item.u32(Item::kOffLevel) != kNone &&
                    y.item.u32(Item::kOffIndex) == x.item.u32(Item::kOffParentIndex)) {
                    x.item.set_u32(Item::kOffLevel, y.item.u32(Item::kOffLevel) + 1);
                    changed = true;
                    break;
                }
            }
        }
    }
    for (size_t p = 0; p < n; ++p) {
        // Set only after sorting, because parent and child positions are used as indexes into the
        // finished item array.
        m[p].item.set_u32(Item::kOffPosition, uint32_t(p));
    }
    for (size_t p = 0; p < n; ++p) {
        ComputeAllowed(m, p, c, baseBranches, chainBusy);
        SetAllowed(&m[p].item, m[p].ops);
        LogItem(c.log, m[p].item);
    }
    // A member cannot go while a later one that cannot go stands on it.
    for (bool changed = true; changed;) {
        changed = false;
        // Going from last to first lets a limit run down a chain in one pass: if 2 cannot go, 1
        // loses delete and then 0. Passes only clear delete or set the later-pinned flag, so the
        // loop ends.
        for (size_t p = n; p-- > 0;) {
            Member& x = m[p];
            const bool increment = (Flags(x.item) & kItemIncrement) != 0;
            for (size_t q = 0; q < n; ++q) {
                // An increment looks at its one linked child, the base at each increment that
                // names it as parent, since its item links only one of them.
                const bool child =
                    increment
                        ? HasChild(x.item) && x.item.u32(Item::kOffChildPosition) == q
                        : (Flags(m[q].item) & kItemIncrement) != 0 &&
                              m[q].item.u32(Item::kOffParentIndex) == x.item.u32(Item::kOffIndex);
                if (!child) {
                    continue;
                }
                const Member& ch = m[q];
                if ((x.ops & kAllowDelete) != 0 && (ch.ops & kAllowDelete) == 0) {
                    x.ops &= ~kAllowDelete;
                    changed = true;
                }
                const uint16_t cf = Flags(ch.item);
                if ((cf & (kItemPinned | kItemLaterPinned)) != 0 &&
                    (Flags(x.item) & kItemLaterPinned) == 0) {
                    x.item.set_u16(Item::kOffFlags, Flags(x.item) | kItemLaterPinned);
                    changed = true;
                }
            }
        }
    }
    // Keeps room for one item even when the chain is empty; the count then says 0.
    const size_t bytes = kArchiveTreeHeaderSize + sizeof(Item) * (n == 0 ? 1 : n);
    // Plain C memory, to be released with free, as VD_ArcSupp_GetVDArcInfo does when its caller
    // wants no tree.
    auto* tree = static_cast<_GET_VIRTUAL_DRIVES_ARCHIVE_TREE*>(std::calloc(1, bytes));
    if (tree == nullptr) {
        return ORV_ERROR(api::kEngNoMemory);
    }
    tree->baseBranches = baseBranches;
    tree->count = uint32_t(n);
    for (size_t p = 0; p < n; ++p) {
        // Copied a second time because the pass above may have taken delete away since the first
        // copy.
        SetAllowed(&m[p].item, m[p].ops);
        std::memcpy(&tree->items[p], &m[p].item, sizeof(Item));
    }
    *out = tree;
    *baseBranchesOut = baseBranches;
    return 0;
}

// The Hyper-V machine record of the base's index file into the record and
// to the caller.
void ReadMachine(CModelRoot* manager, const VDArcListItem* base, Info* info,
                 VD_ArcHv::VDArcHv** out) {
    VD_ArcHv::VDArcHv* hv = nullptr;
    // No record (0x11037 among the reasons) leaves the machine fields empty.
    if (VD_ArcHv::VD_ArcHv_ReadUpdateVDArcHv(manager, &hv, &base->selector.location, false,
                                             nullptr) != 0 ||
        hv == nullptr) {
        VD_ArcHv::VD_ArcHv_FreeVDArcHv(hv);
        return;
    }
    if (info != nullptr) {
        info->SetText(Info::kOffMachineName, 260,
                      std::string_view(hv->name, strnlen(hv->name, sizeof hv->name)));
        for (int i = 0; i < 3; ++i) {
            info->set_u32(Info::kOffMachineWords + 4 * i, hv->words[i]);
        }
        const uint64_t created = hv->created;
        info->set_u64(Info::kOffMachineTime, created);
        const time_t t = time_t(created);
        tm local{};
        if (localtime_r(&t, &local) != nullptr) {
            char text[32];
            // tm counts months from 0 and years from 1900, hence the corrections. The text is 19
            // characters long, which fits the 20 bytes of the field.
            std::snprintf(text, sizeof text, "%02u.%02u.%04u %02u:%02u:%02u",
                          unsigned(local.tm_mday), unsigned(local.tm_mon + 1),
                          unsigned(local.tm_year + 1900), unsigned(local.tm_hour),
                          unsigned(local.tm_min), unsigned(local.tm_sec));
            info->SetText(Info::kOffMachineTimeText, 20, text);
        }
    }
    // With `out` the machine record passes to the caller, who has to release it; otherwise it is
    // freed here.
    if (out != nullptr) {
        *out = hv;
    } else {
        VD_ArcHv::VD_ArcHv_FreeVDArcHv(hv);
    }
}

}  // namespace

// BuildTree sizes its block with the constant but writes through the array member, so both must
// agree or the last item would run over the end.
static_assert(offsetof(_GET_VIRTUAL_DRIVES_ARCHIVE_TREE, items) == kArchiveTreeHeaderSize);

uint32_t VD_ArcSupp_GetVDArcInfo(CModelRoot* manager, VDArcListItem* entry, Info* info,
                                 VDArcListItem** baseOut,
                                 _GET_VIRTUAL_DRIVES_ARCHIVE_TREE** treeOut,
                                 VD_ArcHv::VDArcHv** machineOut, CLogFile* log) {
    // Outputs are cleared before anything can fail, so a caller finds null in them after an early
    // return.
    if (baseOut != nullptr) {
        *baseOut = nullptr;
    }
    if (treeOut != nullptr) {
        *treeOut = nullptr;
    }
    if (machineOut != nullptr) {
        *machineOut = nullptr;
    }
    if (entry == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    Info scratch;
    // Without a record from the caller a scratch one is filled, and the tree and the machine are
    // then worked out only if asked for.
    const bool own = info == nullptr;
    Info* rec = own ? &scratch : info;
    // The caller's record tells whether it asks for secrets it gave itself.
    _VIRTUAL_DRIVES_ARCHIVE_SELECTOR given;
    // Must be saved before the next copy overwrites it. A password of the entry stays in the
    // record only if the caller's selector already carried one.
    std::memcpy(&given, rec->raw, sizeof given);
    std::memcpy(rec->raw, &entry->selector, sizeof entry->selector);
    auto* sel = reinterpret_cast<_VIRTUAL_DRIVES_ARCHIVE_SELECTOR*>(rec->raw);
    if (given.password[0] == '\0') {
        explicit_bzero(sel->password, sizeof sel->password);
    }
    // The same rule for the share password, which also needs a credentials kind other than 0.
    if (!(given.location.netCredentials.kind != 0 &&
          given.location.netCredentials.smb.smbPassword[0] != '\0')) {
        explicit_bzero(sel->location.netCredentials.smb.smbPassword, 33);
    }
    _STUB_FILE_INFO location = entry->selector.location;
    ResolveHost(&location);
    PutFile(rec->raw + Info::kOffLocation, location);

    const VDArc* d = entry->descriptor;
    // An entry whose descriptor is not loaded still succeeds: it offers delete alone, and the
    // identifier comes from the job history if there is one.
    if (d == nullptr) {
        SetInfoAllowed(rec, kAllowDelete);
        if (!IsEmptyGuid(entry->selector.jobGuid1)) {
            VD_Arc::JobArchiveInfo job;
            if (VD_Arc::VD_Arc_GetJobHistory()->ReadVDArcInfo(entry->selector.jobGuid1, &job) ==
                0) {
                rec->set_u64(Info::kOffGuid, job.vdGuid);
            }
            explicit_bzero(job.password, sizeof job.password);
        }
        return 0;
    }
    rec->set_u32(Info::kOffFormatVersion, d->version);
    uint32_t flags = ArchiveFlags(d->flags);
    rec->set_u32(Info::kOffContainer, d->vdKind);
    rec->set_u32(Info::kOffContainerAttributes, d->vdKindWord);
    // The two container kinds use the option word differently: one holds a password bit and a
    // level, the other is passed on whole and takes its compression from the subtype.
    if (d->vdKind == kContainerVvhd) {
        rec->set_u32(Info::kOffPasswordSet, (d->vdOptions & VD_Arc::kVDOptPassword) ? 1 : 0);
        rec->set_u32(Info::kOffCompression, d->vdOptions & VD_Arc::kVDOptCompressionMask);
    } else if (d->vdKind == kContainerVmdk) {
        rec->set_u32(Info::kOffPasswordSet, d->vdOptions);
        rec->set_u32(Info::kOffCompression, d->vmdkSubtype);
    }
    rec->SetText(Info::kOffName, 80, std::string_view(d->name, strnlen(d->name, sizeof d->name)));
    rec->SetText(Info::kOffLabel, 512,
                 std::string_view(d->label, strnlen(d->label, sizeof d->label)));
    rec->set_u64(Info::kOffSize, entry->size);
    rec->set_u64(Info::kOffCreated, d->created);
    rec->set_u64(Info::kOffDuration, d->duration);
    rec->set_u32(Info::kOffChainNumber, d->chainNumber);
    rec->set_u64(Info::kOffGuid, d->self.guid);
    rec->set_u32(Info::kOffExcludeMasksLength, d->excludeMasksLength);
    rec->set_u32(Info::kOffExcludeWritersLength, d->excludeWritersLength);
    rec->set_u32(Info::kOffDisks, VD_Arc::VD_Arc_GetVDArcDisksNumber(d));
    const bool increment = (d->flags & VD_Arc::kVDArcIncrement) != 0;
    _STUB_FILE_INFO baseLocation = location;
    // A full archive is its own base and has no parent, which kNone marks since 0 would name the
    // base as parent.
    if (!increment) {
        rec->set_u64(Info::kOffBaseGuid, d->self.guid);
        PutFile(rec->raw + Info::kOffBaseLocation, location);
        rec->set_u32(Info::kOffParentChainNumber, kNone);
    } else {
        VD_ArcSupp_GetPathInfoFromArcID(manager, &d->base, &baseLocation, &location, true, 1);
        rec->set_u64(Info::kOffBaseGuid, d->base.guid);
        PutFile(rec->raw + Info::kOffBaseLocation, baseLocation);
        rec->set_u64(Info::kOffParentGuid, d->parent.guid);
        rec->set_u32(Info::kOffParentChainNumber, d->parentChainNumber);
        // Parent number 0 means the parent is the base just located, so a second lookup is spared.
        if (d->parentChainNumber == 0) {
            PutFile(rec->raw + Info::kOffParentLocation, baseLocation);
        } else {
            _STUB_FILE_INFO parent;
            VD_ArcSupp_GetPathInfoFromArcID(manager, &d->parent, &parent, &location, true, 2);
            PutFile(rec->raw + Info::kOffParentLocation, parent);
        }
    }
    // Stored now so that the record is complete even without a tree; written again below once the
    // item's pin and lock bits are known.
    rec->set_u32(Info::kOffFlags, flags);
    uint32_t result = 0;
    const bool fromJobs = !IsEmptyGuid(entry->selector.jobGuid1);
    VDArcListItem* base = nullptr;
    // Looking up the base can open another archive, so it is done only when something asked for
    // depends on it.
    if (!own || baseOut != nullptr || treeOut != nullptr || machineOut != nullptr) {
        // A full archive not found in the list leaves the base null. That is no error: the tree
        // and machine steps are passed over.
        if (!increment) {
            base = VD_Arc::VD_Arc_VDArcList_GetItemBy_VDGuid(d->self.guid, nullptr, nullptr);
        } else if (!fromJobs) {
            _VIRTUAL_DRIVES_ARCHIVE_SELECTOR s;
            const uint64_t key = d->base.guid;
            VD_ArcSupp_CreateArcSelector(&s, &baseLocation, nullptr, &key, nullptr, nullptr);
            uint32_t r = 0;
            base = VD_Arc::VD_Arc_VDArcList_GetItem(manager, nullptr, &s, &r, nullptr, false, true,
                                                    false, false, false);
            // The selector has room for a password, so it is wiped as soon as the lookup is done.
            explicit_bzero(&s, sizeof s);
            if (base == nullptr) {
                VD_LOG_ERROR(log, "Can not open base archive %s",
                             VD_ArcSuppOp::VD_ArcSuppOp_LogSafePath(baseLocation.path).c_str());
                result = ORV_ERROR(api::kEngBaseArchiveOpen);
            } else if (base->descriptor != nullptr &&
                       (base->descriptor->flags & VD_Arc::kVDArcIncrement) != 0) {
                VD_LOG_ERROR(log, "Base archive is incremental");
                result = ORV_ERROR(api::kEngBadArchive);
                base = nullptr;
            }
        } else {
            // A chain kept in the job history: what cannot be found there is
            // left out, not an error.
            VD_Arc::VDArc* hist = nullptr;
            uint64_t size = 0;
            if (VD_Arc::VD_Arc_GetJobHistory()->ReadVDArc(entry->selector.jobGuid1, &hist, &size) ==
                    0 &&
                hist != nullptr) {
                _VIRTUAL_DRIVES_ARCHIVE_SELECTOR s;
                const uint64_t key = hist->base.guid;
                VD_ArcSupp_CreateArcSelector(&s, &baseLocation, nullptr, &key, nullptr, nullptr);
                uint32_t r = 0;
                base = VD_Arc::VD_Arc_VDArcList_GetItem(manager, nullptr, &s, &r, nullptr, false,
                                                        true, false, false, false);
                // The same test as above, but here the base is dropped quietly and the call still
                // succeeds without a tree.
                if (base != nullptr && base->descriptor != nullptr &&
                    (base->descriptor->flags & VD_Arc::kVDArcIncrement) != 0) {
                    base = nullptr;
                }
            }
            // The base found is a list item and not part of this descriptor, so it can be freed
            // before the base is used.
            VD_Arc::VD_Arc_FreeVDArc(hist);
        }
        if (result == 0 && baseOut != nullptr) {
            *baseOut = base;
        }
    }
    if (result == 0 && base != nullptr && base->descriptor != nullptr &&
        (!own || treeOut != nullptr)) {
        std::vector<VDArcRef> privateRefs;
        std::vector<_STUB_JOB_HISTORY_ITEM> privateJobs;
        std::vector<VDArcRef>* refs = &privateRefs;
        std::vector<_STUB_JOB_HISTORY_ITEM>* jobs = nullptr;
        uint32_t r = 0;
        // The base's own job identifier, not the asked entry's, decides where the references are
        // read from.
        if (!IsEmptyGuid(base->selector.jobGuid1)) {
            jobs = &privateJobs;
            if (VD_Arc::VD_Arc_VDArcList_IsItemRefsCacheEnable()) {
                if (!base->refsCached) {
                    r = VD_Arc::VD_Arc_GetJobHistory()->ReadVDArcRefs(base->selector.jobGuid1,
                                                                      &base->refs, &base->jobItems);
                    // Marked as cached only after a good read, so a failed one is tried again on
                    // the next call.
                    base->refsCached = r == 0;
                }
                // Points at the vectors inside the list item, which must stay unchanged until the
                // tree is built.
                refs = &base->refs;
                jobs = &base->jobItems;
            } else {
                VD_Arc::VD_Arc_VDArcList_ClearItemRefsCache(base);
                r = VD_Arc::VD_Arc_GetJobHistory()->ReadVDArcRefs(base->selector.jobGuid1,
                                                                  &privateRefs, &privateJobs);
            }
        } else {
            PtrsList<VDArcRef> list;
            r = VD_Arc::VD_Arc_ReadVDArcRefs(manager, &base->selector.location, &list, nullptr);
            for (VDArcRef* ref : list) {
                privateRefs.push_back(*ref);
            }
        }
        // These two results mean there is no chain to show, not a failure: the record stays valid,
        // just without a tree.
        if (r == api::kEngJdbNoArchive || r == api::kEngIndexVersion) {
            r = 0;
            refs = nullptr;
        }
        if (r != 0) {
            result = r;
        } else if (refs != nullptr && !refs->empty()) {
            TreeContext c;
            c.manager = manager;
            c.own = d;
            c.base = base->descriptor;
            c.baseEntry = base;
            c.jobRecords = jobs != nullptr;
            // Asked once with the base's identifier, so the answer holds for the whole chain.
            c.locked = VD_ArcSupp_IsArchiveInUse(base->descriptor->self.guid,
                                                 base->selector.location.path);
            c.log = log;
            if (log != nullptr) {
                VD_ArcSuppOp::VD_ArcSuppOp_LogEmpty(log);
                VD_ArcSuppOp::VD_ArcSuppOp_Log(log, "Items number     : %u\n\n",
                                               uint32_t(refs->size()));
            }
            _GET_VIRTUAL_DRIVES_ARCHIVE_TREE* tree = nullptr;
            uint32_t branches = 0;
            result = BuildTree(c, *refs, jobs, &tree, &branches);
            if (result == 0) {
                rec->set_u32(Info::kOffMembers, tree->count);
                uint32_t next = 0;
                const Item* mine = nullptr;
                for (uint32_t i = 0; i < tree->count; ++i) {
                    const Item& it = tree->items[i];
                    // One more than the highest index in use: members 0, 1 and 4 give 5, so gaps
                    // left by deleted members are not filled.
                    next = std::max(next, it.u32(Item::kOffIndex) + 1);
                    if (it.u32(Item::kOffIndex) == d->chainNumber && mine == nullptr) {
                        mine = &it;
                    }
                }
                rec->set_u32(Info::kOffNextChainNumber, next);
                if (mine != nullptr) {
                    rec->set_u32(Info::kOffLevel, mine->u32(Item::kOffLevel));
                    std::memcpy(rec->raw + Info::kOffHint, mine->raw + Item::kOffHint, 512);
                    SetInfoAllowed(rec, TreeItemAllowed(*mine));
                    const uint16_t f = Flags(*mine);
                    // Adds the bits ArchiveFlags could not know, then stores the whole word again.
                    flags |= (f & kItemPinned) ? 1u << 17 : 0;
                    flags |= (f & kItemLaterPinned) ? 1u << 18 : 0;
                    flags |= (f & kItemLocked) ? 1u << 21 : 0;
                    rec->set_u32(Info::kOffFlags, flags);
                } else if (!fromJobs) {
                    VD_LOG_ERROR(log, "Can not find archive ref by it's index %u", d->chainNumber);
                    result = ORV_ERROR(api::kEngBadArchive);
                }
            }
            // The caller owns the tree from here and releases it with free. On failure, or if it
            // is not wanted, it goes at once.
            if (result == 0 && treeOut != nullptr) {
                *treeOut = tree;
            } else {
                std::free(tree);
            }
        }
    }
    // Passing null for the record keeps the scratch one untouched when only the machine was asked
    // for.
    if (result == 0 && (d->flags & VD_Arc::kVDArcHyperV) != 0 && (!own || machineOut != nullptr) &&
        base != nullptr) {
        ReadMachine(manager, base, own ? nullptr : rec, machineOut);
    }
    if (result == 0 && !own) {
        // Boot test and conversion need a Windows partition in the archive.
        uint32_t best = 0;
        // The walks know no end of their own: the counts bound them.
        VD_Arc::_VDArcDisk* disk =
            d->diskCount != 0 ? VD_Arc::VD_Arc_GetFirstVDArcDisk(d) : nullptr;
        for (uint32_t i = 0; disk != nullptr && i < d->diskCount;
             ++i, disk = i < d->diskCount ? VD_Arc::VD_Arc_GetNextVDArcDisk(disk) : nullptr) {
            if (!VD_Arc::VD_Arc_IsVDArcDiskListed(disk)) {
                continue;
            }
            VD_Arc::_VDArcPart* part =
                disk->partCount != 0 ? VD_Arc::VD_Arc_GetFirstVDArcPart(disk) : nullptr;
            for (uint32_t j = 0; part != nullptr && j < disk->partCount;
                 ++j, part = j < disk->partCount ? VD_Arc::VD_Arc_GetNextVDArcPart(part)
                                                 : nullptr) {
                if (!VD_Arc::VD_Arc_IsVDArcPartListed(part)) {
                    continue;
                }
                const uint32_t w = part->source.u32(VD_Arc::_VDPartHandle::kOffWinVersion);
                // Counts only if bit 16 is set and the low byte is not 0. An accepted word is
                // therefore never 0, which lets 0 mean that none was found.
                if ((w & (1u << 16)) == 0 || (w & 0xFF) == 0) {
                    continue;
                }
                // Compares the low byte first, then bit 18, then bit 17: 0x1000B beats 0x5000A
                // because 11 is more than 10.
                auto better = [](uint32_t x, uint32_t y) {
                    if ((x & 0xFF) != (y & 0xFF)) {
                        return (x & 0xFF) > (y & 0xFF);
                    }
                    if ((x & (1u << 18)) != (y & (1u << 18))) {
                        return (x & (1u << 18)) != 0;
                    }
                    return (x & (1u << 17)) != 0 && (y & (1u << 17)) == 0;
                };
                if (best == 0 || better(w, best)) {
                    best = w;
                }
            }
        }
        rec->set_u32(Info::kOffWindowsFlags, best);
        // Puts the three stored bytes together again to take out the two operations without losing
        // what the tree granted.
        if (best == 0) {
            uint32_t allowed = uint32_t(rec->u8(Info::kOffAllowed)) |
                               uint32_t(rec->u8(Info::kOffAllowed + 1)) << 8 |
                               uint32_t(rec->u8(Info::kOffAllowed + 2)) << 16;
            SetInfoAllowed(rec, allowed & ~(kAllowBootTest | kAllowConvert));
        }
    }
    if (own) {
        explicit_bzero(scratch.raw, sizeof scratch.raw);
    }
    return result;
}

uint64_t VD_ArcSupp_GetArcSize(CModelRoot*, const VDArc* d, const _STUB_FILE_INFO* indexFile,
                               const uint32_t* disk) {
    if (d == nullptr || indexFile == nullptr || indexFile->path[0] == '\0' ||
        indexFile->isVozdPath != 0) {
        return 0;
    }
    const std::string path(indexFile->path, strnlen(indexFile->path, sizeof indexFile->path));
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return 0;
    }
    uint64_t size = uint64_t(st.st_size);
    const size_t slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    VD_Arc::_VDArcDisk* rec = d->diskCount != 0 ? VD_Arc::VD_Arc_GetFirstVDArcDisk(d) : nullptr;
    for (uint32_t n = 0; rec != nullptr && n < d->diskCount;
         ++n, rec = n < d->diskCount ? VD_Arc::VD_Arc_GetNextVDArcDisk(rec) : nullptr) {
        // With a disk number given, the result is the index file plus the images of that disk
        // only.
        if (disk != nullptr && *disk != n) {
            continue;
        }
        // The image name without its extension serves as a prefix, so further files that begin the
        // same way count as well, whatever follows and in whatever case.
        std::string stem(rec->imageName, strnlen(rec->imageName, sizeof rec->imageName));
        const size_t dot = stem.find_last_of('.');
        if (dot != std::string::npos) {
            stem.erase(dot);
        }
        // An empty prefix would match each file in the folder.
        if (stem.empty()) {
            continue;
        }
        DIR* dir = opendir(folder.c_str());
        // An unreadable folder gives 0, not the part added up so far.
        if (dir == nullptr) {
            return 0;
        }
        while (dirent* e = readdir(dir)) {
            if (strncasecmp(e->d_name, stem.c_str(), stem.size()) != 0) {
                continue;
            }
            struct stat fs {};
            if (stat((folder + e->d_name).c_str(), &fs) == 0 && !S_ISDIR(fs.st_mode)) {
                size += uint64_t(fs.st_size);
            }
        }
        closedir(dir);
    }
    return size;
}

_VIRTUAL_DRIVES_ARCHIVE_TREE_ITEM* VD_ArcSupp_GetVDArcTreeItem(
    _GET_VIRTUAL_DRIVES_ARCHIVE_TREE* tree, uint32_t index) {
    if (tree == nullptr) {
        return nullptr;
    }
    // Searches by chain index, which differs from the position as soon as the chain has a gap: in
    // 0, 1, 4 index 4 is at position 2.
    for (uint32_t i = 0; i < tree->count; ++i) {
        if (tree->items[i].u32(Item::kOffIndex) == index) {
            return &tree->items[i];
        }
    }
    return nullptr;
}

_VIRTUAL_DRIVES_ARCHIVE_TREE_ITEM* VD_ArcSupp_GetVDArcTreeChainLastItem(
    _GET_VIRTUAL_DRIVES_ARCHIVE_TREE* tree, _VIRTUAL_DRIVES_ARCHIVE_TREE_ITEM* item) {
    // The base is refused because it may have several branches and so no single last item.
    if (tree == nullptr || item == nullptr || (Flags(*item) & kItemIncrement) == 0) {
        return nullptr;
    }
    // A damaged tree with a loop ends after every item was visited once.
    for (uint32_t steps = 0; steps < tree->count; ++steps) {
        const uint32_t child = item->u32(Item::kOffChildPosition);
        // A position outside the tree ends the walk at the last good item.
        if (child == kNone || child >= tree->count) {
            break;
        }
        item = &tree->items[child];
    }
    return item;
}

uint32_t VD_ArcSupp_GetVDArcTreeDeleteItemsCount(const _GET_VIRTUAL_DRIVES_ARCHIVE_TREE* tree) {
    if (tree == nullptr) {
        return 0;
    }
    uint32_t n = 0;
    for (uint32_t i = 0; i < tree->count; ++i) {
        const Item& it = tree->items[i];
        // Delete alone is not enough: an item without an identifier or a path cannot be addressed
        // and is left out of the count.
        if (it.u64(Item::kOffGuid) != 0 && it.raw[Item::kOffLocation + 165] != '\0' &&
            (TreeItemAllowed(it) & kAllowDelete) != 0) {
            ++n;
        }
    }
    return n;
}

uint32_t VD_ArcSupp_GetVDArcPartDepParts(const VD_Arc::_VDArcDisk* disk,
                                         const VD_Arc::_VDArcItemSelector* selector,
                                         _VIRTUAL_DRIVES_PART_DEPENDENCES_ITEM** out) {
    if (out == nullptr || disk == nullptr || selector == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    *out = nullptr;
    using VD_Arc::_VDPartHandle;
    const uint16_t diskFlags = disk->source.u16(VD_Arc::_VDDiskHandle::kOffFlags);
    // A dynamic disk reports no dependences: result 0 with a null list.
    if ((diskFlags & VD_Arc::kVDDiskDynamic) != 0) {
        return 0;
    }
    uint32_t r = 0;
    const VD_Arc::_VDArcPart* p = VD_Arc::VD_Arc_GetVDArcPart(disk, selector->partIndex, &r, false);
    if (p == nullptr) {
        return r;
    }
    const uint32_t w = p->source.u32(_VDPartHandle::kOffWinVersion) & 0xFF;
    // Bit 8 of the version word is tested apart from the low byte, for this partition here and for
    // the boot or EFI candidate below.
    const bool pBit8 = (p->source.u32(_VDPartHandle::kOffWinVersion) & (1u << 8)) != 0;
    const bool gpt = (diskFlags & VD_Arc::kVDDiskGpt) != 0;
    static const char kRetained[] = "(rGPT)";
    // Compares the six characters without the closing NUL. A disk marked this way goes through the
    // MBR rules even when its GPT flag is set.
    const bool retained = std::memcmp(disk->source.raw + VD_Arc::_VDDiskHandle::kOffGptRetained,
                                      kRetained, sizeof kRetained - 1) == 0;
    struct Found {
        const VD_Arc::_VDArcPart* part = nullptr;
        uint32_t index = 0;
    };
    Found boot, mbrRecovery, recovery1, recovery2, efi, msr;
    auto typeIs = [](const VD_Arc::_VDArcPart* q, const gpt_type::Bytes& type) {
        return gpt_type::Is(q->source.raw + _VDPartHandle::kOffPartTypeGuid, type);
    };
    const uint32_t listed = VD_Arc::VD_Arc_GetVDArcDiskPartsNumber(disk);
    Found lastFlagged;
    for (uint32_t i = 0; i < listed; ++i) {
        const VD_Arc::_VDArcPart* q = VD_Arc::VD_Arc_GetVDArcPart(disk, i, &r, false);
        if (q == nullptr || q == p) {
            continue;
        }
        const uint64_t flags = q->source.u64(_VDPartHandle::kOffFlags);
        if (gpt && !retained) {
            if (typeIs(q, gpt_type::kWinRecovery)) {
                // On GPT the first match of each type counts, with a second place for recovery
                // partitions.
                if (recovery1.part == nullptr) {
                    recovery1 = {q, i};
                } else if (recovery2.part == nullptr) {
                    recovery2 = {q, i};
                }
            } else if (typeIs(q, gpt_type::kEfi) && efi.part == nullptr) {
                efi = {q, i};
            } else if (typeIs(q, gpt_type::kMsReserved) && msr.part == nullptr) {
                msr = {q, i};
            }
        } else {
            // On MBR the last match wins, because each one overwrites the one before.
            if ((flags & kPartFlagBootable) != 0 && (flags & kPartFlagExtended) == 0) {
                boot = {q, i};
            }
            if ((flags & kPartFlagMsr) != 0) {
                lastFlagged = {q, i};
            }
            if (q->source.u8(_VDPartHandle::kOffMbrType) == 0x27) {
                mbrRecovery = {q, i};
            }
        }
    }
    // Without a bootable partition the last one flagged kPartFlagMsr takes its place; if there is
    // none either, nothing is reported.
    if (!(gpt && !retained)) {
        if (boot.part == nullptr) {
            boot = lastFlagged;
        }
        if (boot.part == nullptr) {
            return 0;
        }
        if (w < 11) {
            mbrRecovery = {};
        }
    }
    if (w < 7) {
        return 0;
    }
    const bool mbr = !(gpt && !retained);
    const VD_Arc::_VDArcPart* candidate = mbr ? boot.part : efi.part;
    bool reportBoot = false;
    bool reportEfi = false;
    if (candidate != nullptr &&
        (candidate->source.u32(_VDPartHandle::kOffWinVersion) & (1u << 8)) != 0) {
        if (!mbr) {
            reportEfi = true;
        } else {
            // A partition that has bit 8 itself needs the boot partition only if that one carries
            // kPartFlagMsr.
            reportBoot = !pBit8 || (boot.part->source.u64(_VDPartHandle::kOffFlags) & kPartFlagMsr);
        }
    }
    // The MBR recovery partition and the second GPT one count only from a low byte of 11 up.
    if (w <= 10) {
        mbrRecovery = {};
        recovery2 = {};
    }
    std::vector<std::pair<uint8_t, uint32_t>> list;
    if (reportBoot) {
        list.push_back({1, boot.index});
    }
    if (mbr && mbrRecovery.part != nullptr) {
        list.push_back({1, mbrRecovery.index});
    }
    // EFI and the first recovery partition are listed in disk order. With EFI at 2048, recovery at
    // 300000, a reserved partition and low byte 11 with a second recovery, the kinds are 4, 3, 5,
    // 3.
    const bool efiFirst = reportEfi && recovery1.part != nullptr &&
                          efi.part->source.u64(_VDPartHandle::kOffStart) <
                              recovery1.part->source.u64(_VDPartHandle::kOffStart);
    if (efiFirst) {
        list.push_back({4, efi.index});
    }
    if (!mbr && recovery1.part != nullptr) {
        list.push_back({3, recovery1.index});
    }
    if (reportEfi && !efiFirst) {
        list.push_back({4, efi.index});
    }
    if (!mbr && msr.part != nullptr) {
        list.push_back({5, msr.index});
    }
    if (!mbr && recovery2.part != nullptr) {
        list.push_back({3, recovery2.index});
    }
    if (list.empty()) {
        return 0;
    }
    auto* array = static_cast<_VIRTUAL_DRIVES_PART_DEPENDENCES_ITEM*>(
        std::calloc(list.size() + 1, sizeof(_VIRTUAL_DRIVES_PART_DEPENDENCES_ITEM)));
    if (array == nullptr) {
        return ORV_ERROR(api::kEngNoMemory);
    }
    for (size_t i = 0; i < list.size(); ++i) {
        array[i].kind = list[i].first;
        array[i].disk = selector->diskIndex;
        array[i].partition = list[i].second;
    }
    *out = array;
    return 0;
}

bool VD_ArcSupp_IsVDArcMounted(const void*) {
    return false;
}
bool VD_ArcSupp_IsVDArcChainMounted(const void*) {
    return false;
}
bool VD_ArcSupp_IsVDArcPartMounted(const void*, uint32_t, uint32_t) {
    return false;
}
bool VD_ArcSupp_IsVDArcChainConnected(const void*) {
    return false;
}

const _STUB_FILE_INFO* VD_ArcSupp_GetVDArcIndexInfo(CModelRoot* manager, const void* selector) {
    if (selector == nullptr) {
        return nullptr;
    }
    uint64_t key = 0;
    // The selector comes untyped, and only its first 8 bytes are used, as the archive identifier;
    // 0 names no archive.
    std::memcpy(&key, selector, sizeof key);
    if (key == 0) {
        return nullptr;
    }
    uint32_t r = 0;
    VDArcListItem* item = VD_Arc::VD_Arc_VDArcList_GetItem(manager, &key, nullptr, &r, nullptr,
                                                           false, true, false, false, false);
    // Points into the list item, not at a copy, so it is good only as long as the list keeps that
    // item.
    return item != nullptr ? &item->selector.location : nullptr;
}

}  // namespace VD_ArcSupp
