// The disk copy with layout options (act 30): the chosen partitions of one
// disk (or, in selective mode, of several) onto a target whose layout the
// planner calculates from the request's options. The target's partitions
// are deleted only once the new layout is known to fit.
#include "copy_disk_ex.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/api/interface.h"
#include "core/api/log.h"
#include "core/api/memory.h"
#include "core/api/result_codes.h"
#include "runtime/error_text.h"
#include "runtime/log_api.h"
#include "runtime/services.h"
#include "stub1/comp.h"
#include "stub1/copy/copy_disk.h"
#include "stub1/copy/copy_flags.h"
#include "stub1/copy/copy_helper.h"
#include "stub1/disk.h"
#include "stub1/engine_services.h"
#include "stub1/extended.h"
#include "stub1/model_root.h"
#include "stub1/oper_statistic.h"
#include "stub1/part.h"
#include "stub1/teletype.h"
#include "stub1/windows_fixups.h"
#include "zodure/layout_ini.h"

using fdisk::DISK_PARTITIONING_ENTRY;
using fdisk::DISK_PARTITIONING_FACET;
using Options = DISK_PARTITIONING_CALCULATE_OPTIONS;
using R = ACT_COPY_DISK_IOSTRUCT;

namespace {

constexpr uint32_t kBadParam = api::kEngBadParam;  // 0x10060
constexpr uint32_t kNoStubManager = api::kEngNoStubManager;
constexpr uint32_t kDynamicTarget = 0x1200F;
constexpr uint32_t kInternal = kBioErrInternal;
// The largest cylinder geometry mode 4 takes, in sectors.
constexpr uint64_t kMaxCylinder = 512000;

bool IsLogical(CPartition* p) {
    return !p->IsPrimary() && !p->IsExtended();
}

// Both are looked up in one model, so the disk is that very object.
bool OnDisk(CPartition* p, CDisk* disk) {
    return p->GetDisk() == disk;
}

}  // namespace

CDisk* CopyEx_LookUpDisk(CModelRoot* manager, const uint8_t* at, uint32_t* error) {
    ObjID_tag id;
    std::memcpy(&id, at + 8, sizeof id);
    return GetStubObj<CDisk>(manager, CopyExRequest::Load<uint64_t>(at), &id, error, 0, nullptr);
}

CPartition* CopyEx_LookUpPartition(CModelRoot* manager, const uint8_t* at, uint32_t* error) {
    ObjID_tag id;
    std::memcpy(&id, at + 8, sizeof id);
    return GetStubObj<CPartition>(manager, CopyExRequest::Load<uint64_t>(at), &id, error, 0,
                                  nullptr);
}

CPartition* CopyEx_EntryPartition(CModelRoot* manager, const uint8_t* entry, uint32_t* error) {
    uint32_t e = 0;
    CPartition* p = CopyEx_LookUpPartition(manager, entry, &e);
    if (p == nullptr || p->IsExtended()) {
        *error = ORV_ERROR(p == nullptr && e != 0 ? e : kBadParam);
        return nullptr;
    }
    return p;
}

uint32_t CopyDisk_CheckAndCorrectParams(CComputer* computer, ACT_COPY_DISK_IOSTRUCT* request,
                                        CDisk** source, CDisk** target) {
    logprintf("Check and correct parameters.\n");
    if (computer == nullptr || request == nullptr || source == nullptr || target == nullptr) {
        return ORV_ERROR(kBadParam);
    }
    CModelRoot* man = computer->GetStubMan();
    if (man == nullptr) {
        return ORV_ERROR(kBadParam);
    }
    const CopyExRequest q(request->raw);
    uint32_t e = 0;
    CDisk* src = CopyEx_LookUpDisk(man, q.Bytes() + R::kOffSource, &e);
    if (src == nullptr) {
        return ORV_ERROR(e != 0 ? e : kBadParam);
    }
    CDisk* dst = CopyEx_LookUpDisk(man, q.Bytes() + R::kOffTarget, &e);
    if (dst == nullptr) {
        return ORV_ERROR(e != 0 ? e : kBadParam);
    }
    if (src == dst) {
        return ORV_ERROR(kBadParam);
    }
    if (dst->IsDynamic()) {
        return ORV_ERROR(kDynamicTarget);
    }
    if (src->DiskType == kDiskGpt && src->DiskRetained != 0 &&
        !CopyDisk_HybridMirrorsPartitions(src)) {
        // The model lists entries of a hybrid MBR that mirror no partition
        // beside the partitions: a layout planned from that list would copy
        // them twice.
        logprintf("A disk with a hybrid MBR of its own entries is not copied.\n");
        return ORV_ERROR(api::kEngNotImplemented);
    }
    if (q.Has(kCopyExHddMetaIDCopy)) {
        if (uint32_t r = CopyDisk_CheckTargetDiskCollision(computer, src, dst); r != 0) {
            return ORV_ERROR(r);
        }
    }
    const uint32_t count = q.Count();
    if (count == 0) {
        return ORV_ERROR(kBadParam);
    }
    const bool selective = q.Has(kCopyExSelectiveCopyMode);
    for (uint32_t i = 0; i < count; ++i) {
        CPartition* p = CopyEx_LookUpPartition(man, q.Entry(i), &e);
        if (p == nullptr) {
            return ORV_ERROR(e != 0 ? e : kBadParam);
        }
        // Selective mode takes partitions of other disks, but none of the
        // target, whose partitions go before they would be read; the checks
        // below still hold for the whole request.
        if ((!OnDisk(p, src) && !selective) || OnDisk(p, dst)) {
            return ORV_ERROR(kBadParam);
        }
    }
    logprintf("%s is using.\n", selective ? "Selective Copy Mode" : "Disk Copy Mode");
    const bool keep = q.Has(kCopyExKeepLayout);
    if (selective && (keep || q.Has(kCopyExDiskRawCopy))) {
        return ORV_ERROR(kBadParam);
    }
    if (!selective && keep && q.Has(kCopyExResizeProportionaly)) {
        return ORV_ERROR(kBadParam);
    }
    bool logicalSeen = false, primaryAfterLogical = false;
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t* entry = q.Entry(i);
        CPartition* p = CopyEx_EntryPartition(man, entry, &e);
        if (p == nullptr) {
            return e;
        }
        const uint16_t flags = q.EntryFlags(i);
        const uint64_t requested =
            CopyExRequest::Load<uint64_t>(entry + CopyExRequest::kEntryRequestedSize);
        if ((flags & kCopyExPartAutoresize) != 0 && requested != 0 &&
            (keep || !p->IsResizeEnable())) {
            return ORV_ERROR(kBadParam);
        }
        if (!selective) {
            if (IsLogical(p)) {
                if (primaryAfterLogical) {
                    return ORV_ERROR(kBadParam);
                }
                logicalSeen = true;
            } else if (logicalSeen) {
                primaryAfterLogical = true;
            }
        }
        unsigned long long start = 0;
        CCopyFlagsWrapper wrapper(nullptr, entry, request);
        if (uint32_t r = CheckAndCorrectFlags(wrapper, p, dst, start); r != 0) {
            return ORV_ERROR(r);
        }
    }
    if (q.Get<uint8_t>(R::kOffAlignment) == 4) {
        const uint64_t cylinder = uint64_t(q.Get<uint32_t>(R::kOffSectorsPerTrack)) *
                                  q.Get<uint32_t>(R::kOffTracksPerCylinder);
        if (cylinder == 0 || cylinder - 1 >= kMaxCylinder) {
            return ORV_ERROR(kBadParam);
        }
    }
    *source = src;
    *target = dst;
    return 0;
}

namespace {

// The target geometry of the geometry mode; 0 or the refusal.
uint32_t TargetGeometry(const CopyExRequest& q, CDisk* source, CDisk* target, fdisk::_GEOMETRY* g) {
    const DiskGeometry& device = target->GetPhysicalGeometry();
    g->BytesPerSector = target->GetSectorSize();
    g->TotalSectors = target->GetSize();
    g->Cylinders = device.cylinders;
    g->TracksPerCylinder = device.heads;
    g->SectorsPerTrack = device.sectorsPerTrack;
    const uint8_t mode = q.Get<uint8_t>(R::kOffAlignment);
    if (mode == 0) {
        return 0;
    }
    if (mode == 1) {
        g->TracksPerCylinder = 2;
        g->SectorsPerTrack = 2048 / std::max<uint32_t>(g->BytesPerSector / 512, 1);
    } else if (mode == 2) {
        const DiskGeometry& current = target->GetLogicalGeometry();
        const DiskGeometry& from = source->GetLogicalGeometry();
        g->Cylinders = current.cylinders;
        g->TracksPerCylinder = from.heads;
        g->SectorsPerTrack = g->BytesPerSector != 0
                                 ? uint32_t(uint64_t(from.sectorsPerTrack) *
                                            source->GetSectorSize() / g->BytesPerSector)
                                 : 0;
        if (uint64_t(g->TracksPerCylinder) * g->SectorsPerTrack == 0) {
            return ORV_ERROR(kInternal);
        }
    } else {
        g->TracksPerCylinder = q.Get<uint32_t>(R::kOffTracksPerCylinder);
        g->SectorsPerTrack = q.Get<uint32_t>(R::kOffSectorsPerTrack);
        if (g->TracksPerCylinder == 0 || g->SectorsPerTrack == 0) {
            return ORV_ERROR(kBadParam);
        }
    }
    g->Cylinders = g->TotalSectors / (uint64_t(g->TracksPerCylinder) * g->SectorsPerTrack);
    return 0;
}

// One facet entry from a request entry; `slots` counts the MBR slots left
// in selective mode.
uint32_t FillEntry(const CopyExRequest& q, uint32_t i, CPartition* p, CDisk* target,
                   uint32_t* slots, DISK_PARTITIONING_FACET* facet, uint64_t areaLast) {
    DISK_PARTITIONING_ENTRY& e = facet->Partitions[i];
    const uint8_t* entry = q.Entry(i);
    const uint32_t ss = p->GetSectorSize();
    const uint32_t ts = target->GetSectorSize();
    CopyDisk_FillFacetEntry(&e, p, target, ss, ts);
    e.MinSize = p->GetMinSize(target, 0);
    if (e.bFormatted != 0) {
        const uint64_t excluded = CopyDisk_ToTargetSectors(
            CopyExRequest::Load<uint64_t>(entry + CopyExRequest::kEntryMinSizeWithExcludes), ss,
            ts);
        if (excluded != 0 && excluded < e.MinSize) {
            e.MinSize = excluded;
        }
    }
    const uint16_t flags = q.EntryFlags(i);
    const bool resize = (flags & kCopyExPartAutoresize) != 0 && (flags & kCopyExPartRawCopy) == 0;
    if (e.bResizable == 0 || !resize) {
        e.MinSize = e.MaxSize = e.Size;
    }
    const uint64_t requested =
        CopyExRequest::Load<uint64_t>(entry + CopyExRequest::kEntryRequestedSize);
    if (requested != 0) {
        const uint64_t size = CopyDisk_ToTargetSectors(requested, ss, ts);
        if (!resize || size < e.MinSize || size > e.MaxSize) {
            return ORV_ERROR(kBadParam);
        }
        e.MinSize = e.MaxSize = size;
    }
    CDisk* disk = p->GetDisk();
    if (!q.Has(kCopyExSelectiveCopyMode)) {
        CExtendedPartition* ext = disk != nullptr ? disk->GetExtended() : nullptr;
        if (IsLogical(p) && ext != nullptr) {
            const uint64_t extStart = ext->GetStart();
            facet->ExtendedStart = CopyDisk_ToTargetSectors(extStart, ss, ts);
            if (!q.Has(kCopyExKeepLayout)) {
                facet->bExtendedPresents = 1;
                facet->ExtendedSize = CopyDisk_ToTargetSectors(ext->GetSize(), ss, ts);
            } else {
                facet->bExtendedPresents = 1;
                const uint64_t size = CopyDisk_ToTargetSectors(p->GetEnd() - extStart + 1, ss, ts);
                const unsigned __int128 end = (unsigned __int128)facet->ExtendedStart + size - 1;
                const unsigned __int128 current =
                    (unsigned __int128)facet->ExtendedStart + facet->ExtendedSize;
                if (end <= areaLast && (facet->ExtendedSize == 0 || end >= current)) {
                    facet->ExtendedSize = size;
                }
            }
        }
    } else if (e.bFreeSpace == 0) {
        const bool mbr = target->DiskType == kDiskMbr;
        if (*slots > 0 || !mbr) {
            e.bPrimary = 1;
        } else {
            e.bPrimary = 0;
            facet->bExtendedPresents = 1;
        }
        if (*slots > 0) {
            --*slots;
        }
    }
    return 0;
}

}  // namespace

uint32_t CopyDisk_PrepareParams(ACT_COPY_DISK_IOSTRUCT* request, CDisk* source, CDisk* target,
                                DISK_PARTITIONING_CALCULATE_OPTIONS* options,
                                fdisk::DISK_PARTITIONING_FACET** facet) {
    if (facet != nullptr) {
        *facet = nullptr;
    }
    if (request == nullptr || source == nullptr || target == nullptr || options == nullptr ||
        facet == nullptr) {
        return ORV_ERROR(kBadParam);
    }
    const CopyExRequest q(request->raw);
    std::memset(options, 0, sizeof *options);
    if (uint32_t r = TargetGeometry(q, source, target, &options->Geometry); r != 0) {
        logprintf("Prepare parameters failed.\n");
        return r;
    }
    const uint64_t first = target->GetFirstUsableSector();
    const uint64_t last = target->GetLastUsableSector();
    const uint64_t askedStart = q.Get<uint64_t>(R::kOffNewStart);
    const uint64_t start = askedStart != 0 ? askedStart : first;
    uint64_t size = q.Get<uint64_t>(R::kOffNewSize);
    const bool toEnd = size != 0 && (unsigned __int128)start + size - 1 == target->GetEnd();
    if (size == 0 || (toEnd && (askedStart == 0 || target->GetUsableSize() != target->GetSize()))) {
        size = start <= last ? last - start + 1 : 0;
    }
    // An area outside the usable sectors is no place for a layout.
    if (start < first || start > last || size == 0 || (unsigned __int128)start + size - 1 > last) {
        logprintf("Prepare parameters failed.\n");
        return ORV_ERROR(kBadParam);
    }
    q.Set<uint64_t>(R::kOffNewStart, start);
    q.Set<uint64_t>(R::kOffNewSize, size);
    options->newStart = start;
    options->newSize = size;
    options->ResizeProportionaly = q.Has(kCopyExResizeProportionaly) ? 1 : 0;
    options->AutoConvertToFat32 = 1;
    options->AlignPartitions = q.Has(kCopyExKeepLayout) ? 0 : 1;
    options->dstFirstUsableSector = first;
    options->dstLastUsableSector = last;

    const uint32_t count = q.Count();
    CModelRoot* man = source->GetStubMan();
    if (man == nullptr) {
        logprintf("Prepare parameters failed.\n");
        return ORV_ERROR(kNoStubManager);
    }
    const size_t bytes = fdisk::DiskPartitioningFacetSize(count);
    std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[bytes]());
    if (block == nullptr) {
        return ORV_ERROR(api::kEngNoMemory);
    }
    auto* f = reinterpret_cast<DISK_PARTITIONING_FACET*>(block.get());
    const bool selective = q.Has(kCopyExSelectiveCopyMode);
    uint32_t slots = 4;
    uint32_t e = 0;
    if (selective && target->DiskType == kDiskMbr) {
        uint32_t used = 0;
        for (uint32_t i = 0; i < count; ++i) {
            CPartition* p = CopyEx_LookUpPartition(man, q.Entry(i), &e);
            if (p == nullptr) {
                logprintf("Prepare parameters failed.\n");
                return ORV_ERROR(e != 0 ? e : kBadParam);
            }
            used += p->IsFreeSpace() ? 0 : 1;
        }
        if (used > 4) {
            slots = 3;
        }
    }
    const DiskGeometry& g = source->GetLogicalGeometry();
    f->Geometry.Cylinders = g.cylinders;
    f->Geometry.TracksPerCylinder = g.heads;
    f->Geometry.SectorsPerTrack = g.sectorsPerTrack;
    f->Geometry.BytesPerSector = source->GetSectorSize();
    f->Geometry.TotalSectors = source->GetSize();
    f->PartitionsNumber = count;
    for (uint32_t i = 0; i < count; ++i) {
        CPartition* p = CopyEx_LookUpPartition(man, q.Entry(i), &e);
        uint32_t r = p == nullptr ? ORV_ERROR(e != 0 ? e : kBadParam)
                                  : FillEntry(q, i, p, target, &slots, f, start + size - 1);
        if (r != 0) {
            logprintf("Prepare parameters failed.\n");
            return r;
        }
    }
    *facet = reinterpret_cast<DISK_PARTITIONING_FACET*>(block.release());
    return 0;
}

// --- the copy ---------------------------------------------------------------

namespace {

constexpr uint32_t kNoFreeSpace = api::kEngNoFreeSpace;
constexpr uint32_t kNotImplemented = api::kEngNotImplemented;  // 0x100A4
constexpr uint32_t kLocked = kBioErrRestartNeeded;
constexpr uint32_t kAborted = kBioErrAborted;
constexpr uint32_t kCannotRetain = api::kEngCantRetainGpt;
constexpr int32_t kKeyCheckFsPolicy = 134;
constexpr int32_t kKeyInheritGeometry = 21;
constexpr int32_t kKeyKeepPrimariesVisible = 34;
constexpr uint64_t kCheckFsNever = 0;

bool FileLevel(uint16_t entryFlags) {
    return (entryFlags & kCopyExPartFileLevel) != 0;
}

uint64_t Setting(int32_t key) {
    return GetLayoutKeyValue(CModelRoot::GetLayout(), key);
}

// The partition copy request for one entry: its options, the index-file
// blocks it is given and its four lists in the tail.
std::vector<uint8_t> PartitionRequest(CModelRoot* man, const CopyExRequest& q, uint32_t i) {
    const uint8_t* entry = q.Entry(i);
    const uint16_t f = q.EntryFlags(i);
    const uint8_t more = entry[CopyExRequest::kEntryMoreOptions];
    using W = CCopyFlagsWrapper;
    uint64_t o = f & 0xFu;
    auto put = [&](bool on, uint64_t bit) {
        if (on) {
            o |= bit;
        }
    };
    put(f & kCopyExPartVSSCopy, W::kVSSCopy);
    put(f & kCopyExPartFileLevel, W::kFileLevel);
    put(f & (1u << 7), W::kKeepEncrypted);
    put(f & (1u << 8), W::kDedupCopy);
    put(f & (1u << 9), W::kDedupRestore);
    put(q.Has(kCopyExNoBootFixups), W::kNoBootFixups);
    put(q.Has(kCopyExHddMetaIDCopy), W::kHddMetaIDCopy);
    put(q.Has(kCopyExUseSrcIndexFile), W::kUseSrcIndexFile);
    put(q.Has(kCopyExSaveDstIndexFile), W::kSaveDstIndexFile);
    put(q.Has(kCopyExCopyMetadataOnly), W::kCopyMetadataOnly);
    put(f & (1u << 10), W::kSyncFiles);
    o |= uint64_t((f >> 11) & 3u) << W::kSrcLiveFsShift;
    put(f & kCopyExPartCustomFsType, W::kCustomFsType);
    o |= uint64_t((f >> 14) & 3u) << W::kIncludeModeShift;
    put(more & 1u, W::kPreheatCopy);
    put(more & 2u, W::kSkipRegistryFixups);
    put(more & 4u, W::kEsxiFixup);

    const std::string excludes = CopyEx_MergeMaskLists(
        CopyEx_MergeMaskLists(
            CopyEx_MaskList(man, CopyExRequest::Load<uint64_t>(
                                     entry + ACT_COPY_DISK_IOSTRUCT::kEntryExcludeMasks)),
            CopyEx_MaskList(man, q.Get<uint64_t>(R::kOffDiskExcludeMasks))),
        CopyEx_MaskList(man, q.Get<uint64_t>(CopyExRequest::kOffDiskExcludeMasks2)));
    const std::string writers = CopyEx_MergeMaskLists(
        CopyEx_MaskList(man, CopyExRequest::Load<uint64_t>(
                                 entry + ACT_COPY_DISK_IOSTRUCT::kEntryExcludeWriters)),
        CopyEx_MaskList(man, q.Get<uint64_t>(R::kOffDiskExcludeWriters)));
    const std::string copyMasks =
        FileLevel(f) ? CopyEx_MaskList(man, CopyExRequest::Load<uint64_t>(
                                                entry + ACT_COPY_DISK_IOSTRUCT::kEntryFileMasks))
                     : std::string();
    const std::string includes =
        (f & kCopyExPartNoIncludeMasks) == 0
            ? CopyEx_MaskList(
                  man, CopyExRequest::Load<uint64_t>(entry + CopyExRequest::kEntryIncludeMasks))
            : std::string();

    const size_t fixed = _COPY_INFO::kOffExcludeMasks;
    std::vector<uint8_t> info(
        std::max(sizeof(_COPY_INFO),
                 fixed + excludes.size() + writers.size() + copyMasks.size() + includes.size()),
        0);
    auto* ci = reinterpret_cast<_COPY_INFO*>(info.data());
    std::memcpy(info.data() + _COPY_INFO::kOffSource, entry, 164);
    SetCopyOptions(ci, o);
    std::memcpy(info.data() + _COPY_INFO::kOffHBOptions, q.Bytes() + R::kOffHBOptions, 4);
    info[_COPY_INFO::kOffTempDrive] = q.Get<uint8_t>(R::kOffTempDrive);
    constexpr size_t kSrcIndex = _COPY_INFO::kOffTargetIndex - _COPY_INFO::kFileInfoSize;
    constexpr size_t kSrcSignature = 4051, kDstSignature = 4059;
    if (q.Has(kCopyExUseSrcIndexFile)) {
        std::memcpy(info.data() + kSrcIndex, q.Bytes() + CopyExRequest::kOffSrcIndex,
                    _COPY_INFO::kFileInfoSize);
        std::memcpy(info.data() + kSrcSignature, entry + CopyExRequest::kEntrySrcIndexValue, 8);
    }
    if (q.Has(kCopyExSaveDstIndexFile)) {
        std::memcpy(info.data() + _COPY_INFO::kOffTargetIndex, q.Bytes() + R::kOffTargetIndex,
                    _COPY_INFO::kFileInfoSize);
        std::memcpy(info.data() + kDstSignature, entry + CopyExRequest::kEntryDstIndexValue, 8);
    }
    info[_COPY_INFO::kOffCustomFs] =
        (f & kCopyExPartCustomFsType) != 0 ? entry[CopyExRequest::kEntryCustomFs] : 0xFF;
    auto length = [&](size_t off, const std::string& s) {
        const uint32_t n = uint32_t(s.size());
        std::memcpy(info.data() + off, &n, 4);
    };
    length(_COPY_INFO::kOffCopyMasksLength, copyMasks);
    length(_COPY_INFO::kOffWritersLength, writers);
    length(_COPY_INFO::kOffCopyMasksLength + 8, includes);
    length(_COPY_INFO::kOffExcludeLength, excludes);
    size_t at = fixed;
    for (const std::string* s : {&excludes, &writers, &copyMasks, &includes}) {
        std::memcpy(info.data() + at, s->data(), s->size());
        at += s->size();
    }
    return info;
}

CPartition* TagOf(const DISK_PARTITIONING_ENTRY& e) {
    CPartition* p = nullptr;
    std::memcpy(&p, e.Tag, sizeof p);
    return p;
}

// The used partition of the disk that starts at `start`.
CPartition* PartAt(CDisk* disk, uint64_t start) {
    CPartition* p = disk->GetPartByAddress(start);
    return p != nullptr && !p->IsFreeSpace() && !p->IsExtended() && p->GetStart() == start
               ? p
               : nullptr;
}

// The layout the request gets, planned on a scratch copy of the target that
// was emptied and given the source's style with writes off, so that a copy
// that cannot convert or fit is refused before the target changes. The
// scratch disk goes; the facets stay the caller's (the planned one freed
// through the planner's memory manager).
struct Plan {
    Options options{};
    DISK_PARTITIONING_FACET* source = nullptr;
    DISK_PARTITIONING_FACET* planned = nullptr;
    ~Plan() {
        CopyDisk_FreePreparedFacet(source);
        CopyDisk_FreeCalculated(planned);
    }
};

// The emptied target's style made the source's: GPT from MBR, MBR from GPT
// unless the target had a hybrid MBR before it was emptied (it stays GPT).
uint32_t MatchStyle(CDisk* source, CDisk* target, bool hybridTarget) {
    if (target->DiskType == source->DiskType) {
        return 0;
    }
    if (source->DiskType == kDiskGpt && target->DiskType == kDiskMbr) {
        logprintf("MBR -> GPT\n");
        return target->ConvertToBasicGpt(0, 0, 0);
    }
    if (source->DiskType == kDiskMbr && target->DiskType == kDiskGpt) {
        logprintf("GPT -> MBR\n");
        return hybridTarget ? 0 : target->ConvertToBasicMbr(4, 0, 1);
    }
    return ORV_ERROR(kNotImplemented);
}

uint32_t Calculate(ACT_COPY_DISK_IOSTRUCT* request, CDisk* source, CDisk* target, Plan* plan) {
    uint32_t r = CopyDisk_PrepareParams(request, source, target, &plan->options, &plan->source);
    if (r != 0) {
        return r;
    }
    r = CopyDisk_CalculateLayout(plan->source, plan->options, &plan->planned);
    if (r == 0 && plan->planned->PartitionsNumber != plan->source->PartitionsNumber) {
        errprintf(__FILE__, __LINE__, kNoFreeSpace,
                  "Could not fit all partitions in requested area.");
        r = kNoFreeSpace;
    }
    return r;
}

class WritesOff {
public:
    WritesOff() : m_saved(CBaseObj::m_writeEnable) { CBaseObj::m_writeEnable = 0; }
    ~WritesOff() { CBaseObj::m_writeEnable = m_saved; }

private:
    uint32_t m_saved;
};

}  // namespace

uint32_t CopyDisk_PlanOnScratch(ACT_COPY_DISK_IOSTRUCT* request, CDisk* source, CDisk* target,
                                uint64_t* minimum, uint64_t* maximum) {
    WritesOff off;
    std::unique_ptr<CDisk> scratch(new (std::nothrow) CDisk());
    if (scratch == nullptr) {
        return ORV_ERROR(api::kEngNoMemory);
    }
    uint32_t r = scratch->CreateCopy(target->GetComputer(), target);
    if (r == 0) {
        scratch->DeleteAllPartitions(0);
        r = scratch->CorrectPartitionsList();
    }
    if (r == 0) {
        r = MatchStyle(source, scratch.get(),
                       target->DiskType == kDiskGpt && target->DiskRetained != 0);
    }
    Plan plan;
    const bool limits = minimum != nullptr && maximum != nullptr;
    if (r == 0 && limits && CopyExRequest(request->raw).Has(kCopyExResizeProportionaly)) {
        r = CopyDisk_PrepareParams(request, source, scratch.get(), &plan.options, &plan.source);
        if (r == 0) {
            const Options& o = plan.options;
            uint64_t low = 0, high = 0;
            r = MapVozError(int32_t(::CopyDisk_CalculateMinMaxSize(
                static_cast<api::IBaseMemoryManager*>(VOZD_GetInterface(api::kSvcMemoryManager)),
                static_cast<api::ILog*>(VOZD_GetInterface(api::kSvcLog)), plan.source, &o.Geometry,
                o.newStart, o.newStart + o.newSize - 1, &low, &high)));
            if (r == 0) {
                *minimum = low;
                *maximum = high;
            }
        }
        return r;
    }
    if (r == 0) {
        r = Calculate(request, source, scratch.get(), &plan);
    }
    if (r == 0 && limits) {
        // The end of the last planned entry, as a sector of the target.
        const uint32_t n = plan.planned->PartitionsNumber;
        const uint64_t end = n == 0 ? 0
                                    : plan.planned->Partitions[n - 1].Start +
                                          plan.planned->Partitions[n - 1].Size - 1;
        *minimum = *maximum = end;
    }
    return r;
}

namespace {

// The MBR attributes of a copied partition, from its source. In selective
// mode a primary copy of a partition of the source disk takes its slot, the
// extended partition giving up its own for one after it.
void SetMbrAttributes(const CopyExRequest& q, CDisk* source, CDisk* target, CPartition* from,
                      CPartition* copy, uint32_t* result) {
    if (!q.Has(kCopyExSelectiveCopyMode)) {
        CopyDisk_SetMbrAttributes(target, from, copy, true);
        return;
    }
    const bool takeSlot = OnDisk(from, source) && from->IsPrimary() && copy->IsPrimary();
    CExtendedPartition* ext = takeSlot ? target->GetExtended() : nullptr;
    if (ext != nullptr) {
        *result = target->DeletePrimarySlotByPart(ext);
        ext->SetSlotNumber(kNoSlot);
    }
    CopyDisk_SetMbrAttributes(target, from, copy, takeSlot);
    if (ext != nullptr) {
        target->AddPartitionSlot(ext);
        (void)target->Commit(0, 1);
    }
}

bool SlotsFromMbr(CDisk* disk) {
    return disk->DiskType == kDiskMbr || (disk->DiskType == kDiskGpt && disk->DiskRetained != 0);
}

}  // namespace

// The partitions of the plan, one after another, each into its planned
// place; `skipped` keeps the first code of a partition left out.
uint32_t CopyEx_CopyPartitions(CComputer* computer, ACT_COPY_DISK_IOSTRUCT* request, CDisk* source,
                               CDisk* target, DISK_PARTITIONING_FACET* planned, int skipFailed,
                               float low, float high, uint32_t* skipped,
                               std::vector<CPartition*>* copied) {
    const CopyExRequest q(request->raw);
    CModelRoot* man = computer->GetStubMan();
    const bool selective = q.Has(kCopyExSelectiveCopyMode);
    uint32_t used = 0;
    for (uint32_t i = 0; i < planned->PartitionsNumber; ++i) {
        used += planned->Partitions[i].bFreeSpace == 0 ? 1 : 0;
    }
    const float share = used != 0 ? (high - low) / float(used) : 0.0f;
    float position = low;
    uint32_t r = 0;
    if (planned->bExtendedPresents != 0) {
        logprintf("Create extended partition.\n");
        CPartition* ext = nullptr;
        r = target->CreatePartition1(
            target->GetExtendedType(planned->ExtendedStart, planned->ExtendedSize),
            planned->ExtendedStart, planned->ExtendedSize, &ext, 0);
        if (r != 0) {
            return ORV_ERROR(r);
        }
        CExtendedPartition* from = source->GetExtended();
        if (!selective && from != nullptr && target->AreMbrSlotsUsed() && ext != nullptr) {
            ext->SetSlotNumber(from->GetSlotNumber());
            target->AddPartitionSlot(ext);
        }
    }
    const int fixFs = Setting(kKeyCheckFsPolicy) == kCheckFsNever ? 0 : 1;
    std::vector<bool> taken(q.Count(), false);
    for (uint32_t i = 0; i < planned->PartitionsNumber && r == 0; ++i) {
        const DISK_PARTITIONING_ENTRY& e = planned->Partitions[i];
        if (e.bFreeSpace != 0) {
            continue;
        }
        CPartition* from = TagOf(e);
        // The request entry of this planned entry: the one naming its source.
        uint32_t k = q.Count();
        for (uint32_t j = 0; j < q.Count(); ++j) {
            uint32_t err = 0;
            if (!taken[j] && CopyEx_LookUpPartition(man, q.Entry(j), &err) == from) {
                k = j;
                break;
            }
        }
        if (k == q.Count() || !CPartition::Valid(from)) {
            return ORV_ERROR(kInternal);
        }
        taken[k] = true;
        stub1PutStatPercentLimits(position, position);
        std::vector<uint8_t> info = PartitionRequest(man, q, k);
        r = CopyPartitionHelper(computer, target, from, e.Start, e.Size,
                                reinterpret_cast<const _COPY_INFO*>(info.data()), info.size(),
                                fixFs, position, position + share);
        position += share;
        if (r != 0 && r != kAborted) {
            const char* name = CPartition::PartitionGetDescription(from);
            if (skipFailed) {
                logprintf("Can not copy partition %s. Skip it.\n", name);
                if (*skipped == 0) {
                    *skipped = r;
                }
                r = 0;
                continue;
            }
            logprintf("Can not copy partition %s. Break.\n", name);
        }
        if (r != 0) {
            break;
        }
        CPartition* copy = PartAt(target, e.Start);
        if (copy == nullptr) {
            r = ORV_ERROR(kInternal);
            break;
        }
        q.Set<uint64_t>(size_t(q.Entry(k) - q.Bytes()) + CopyExRequest::kEntryNewPartition,
                        copy->GetHandle());
        CDisk* fromDisk = from->GetDisk();
        if (fromDisk != nullptr && SlotsFromMbr(fromDisk)) {
            SetMbrAttributes(q, source, target, from, copy, &r);
        }
        if (CBaseObj::m_writeEnable) {
            copied->push_back(from);
        }
    }
    return r;
}

namespace {

// Hot backup, VSS and the snapshot service do not exist here; a frozen file
// system lets a source in use be read without a lock.
bool ReadsWithoutLock() {
    constexpr uint32_t kFreezeHfs = 1u << 21;
    return (CModelRoot::GetLayout()->u32(layout::kOffOptions32) & kFreezeHfs) != 0;
}

void DiskCopyFixups(CDisk* source, CDisk* target, const std::vector<CPartition*>& copied,
                    bool efiMenu) {
    if (IWindowsFixups* fix = WindowsFixups()) {
        fix->CorrectAfterPartitionsCopy(target, copied);
        if (efiMenu) {
            CDisk* from = source;
            for (CPartition* p : copied) {
                if (p->IsBootable() && p->GetDisk() != nullptr) {
                    from = p->GetDisk();
                    break;
                }
            }
            (void)fix->AddCopyToEfiMenu(from, target);
        }
    }
    target->BootIni_SetCorrect(1);
}

}  // namespace

uint32_t CComputer::CopyDiskEx(ACT_COPY_DISK_IOSTRUCT* request, int skipFailed, float low,
                               float high) {
    logprintf("CComputer::CopyDiskEx entry.\n");
    if (request == nullptr) {
        return ORV_ERROR(kBadParam);
    }
    stub1PutStatPercentLimits(0, 0);
    RWStat = _RWStat{};
    CDisk* source = nullptr;
    CDisk* target = nullptr;
    uint32_t r = CopyDisk_CheckAndCorrectParams(this, request, &source, &target);
    if (r != 0) {
        return r;
    }
    const CopyExRequest q(request->raw);
    CModelRoot* man = GetStubMan();
    logprintf("Check if any partition on source disk is locked.\n");
    const unsigned mode =
        CopyDisk_LockCheckMode(q.Get<uint32_t>(R::kOffHBOptions), q.Has(kCopyExVSSCopy));
    for (uint32_t i = 0; i < q.Count(); ++i) {
        if (FileLevel(q.EntryFlags(i))) {
            continue;
        }
        uint32_t e = 0;
        CPartition* p = CopyEx_LookUpPartition(man, q.Entry(i), &e);
        if (p == nullptr) {
            return ORV_ERROR(e != 0 ? e : kBadParam);
        }
        if (p->CheckLock(mode) != 0) {
            return ORV_ERROR(kLocked);
        }
    }
    if (q.Has(kCopyExDiskRawCopy) || source->IsEmpty()) {
        logprintf("Copy whole disk in raw mode.\n");
        return CopyDiskRaw(source, target, q.Has(kCopyExHddMetaIDCopy) ? 1 : 0,
                           q.Has(kCopyExNoBootFixups) ? 1 : 0,
                           q.Has(kCopyExAddCopyToEfiMenu) ? 1 : 0);
    }

    uint32_t skipped = 0;
    std::vector<CPartition*> copied;
    std::vector<CPartition*> sourceLocked;
    bool targetLocked = false;
    logprintf("Lock destination disk's partitions.\n");
    r = target->Lock(2);
    if (r != 0) {
        ORV_ERROR(r);
    } else {
        targetLocked = true;
    }
    if (r == 0) {
        CopyDisk_InheritGeometry(source, target);
        if (CopyDisk_AskBootableTarget(target) != 0) {
            target->UnLock();
            return kAborted;
        }
    }
    // Whether the layout fits and the style can change is known before the
    // target's partitions go.
    if (r == 0) {
        r = CopyDisk_PlanOnScratch(request, source, target, nullptr, nullptr);
        if (r != 0) {
            // Refused while the target is as it was: no closing steps.
            target->UnLock();
            logprintf("CComputer::CopyDiskEx return. Return value: 0x%08X\n", r);
            return r;
        }
    }
    Plan plan;
    const bool hybridTarget = target->DiskType == kDiskGpt && target->DiskRetained != 0;
    if (r == 0) {
        logprintf("Unlock destination disk's partitions.\n");
        target->UnLock();
        targetLocked = false;
        logprintf("Delete all partitions on destination disk.\n");
        target->DeleteAllPartitions(1);
        r = target->CorrectPartitionsList();
    }
    if (r == 0) {
        if (q.Has(kCopyExHddMetaIDCopy) && source->DiskType == kDiskGpt) {
            target->SetDiskGptGUID(source->GetDiskGptGUID());
        }
        r = target->Commit(0, 1);
    }
    if (r == 0 && target->DiskType != source->DiskType) {
        logprintf("Change partition style on destination disk.\n");
        r = MatchStyle(source, target, hybridTarget);
    }
    if (r == 0 && source->DiskType == kDiskMbr && source->IsMBRAbsent() &&
        q.Has(kCopyExKeepLayout)) {
        logprintf("Convert partition style on destination disk into superfloppy.\n");
        r = target->ConvertEmptyDiskToSuperFloppy();
    }
    if (r == 0 && !q.Has(kCopyExNoBootFixups)) {
        CopyDisk_FixEmptyMbrId(target, SlotsFromMbr(source) && source->DiskType == kDiskGpt);
    }
    if (r == 0) {
        logprintf("Prepare parameters to calculate partitioning.\n");
        logprintf("Calculate partitioning.\n");
        r = Calculate(request, source, target, &plan);
    }
    if (r == 0) {
        if (!ReadsWithoutLock()) {
            logprintf("Lock source disk's partitions.\n");
            for (uint32_t i = 0; i < plan.planned->PartitionsNumber; ++i) {
                CPartition* p = TagOf(plan.planned->Partitions[i]);
                if (plan.planned->Partitions[i].bFreeSpace == 0 && i < q.Count() &&
                    !FileLevel(q.EntryFlags(i)) && CPartition::Valid(p)) {
                    sourceLocked.push_back(p);
                }
            }
            r = source->LockParts(1, sourceLocked);
            if (r != 0) {
                ORV_ERROR(r);
                sourceLocked.clear();
            }
        }
    }
    if (r == 0) {
        r = CopyEx_CopyPartitions(this, request, source, target, plan.planned, skipFailed, low,
                                  high, &skipped, &copied);
        if (r == 0 && CBaseObj::m_writeEnable && q.Has(kCopyExCopyTestFile)) {
            CopyDisk_SaveTestFile(this, request->raw, R::kOffCopyTestFile, plan.source,
                                  plan.planned, plan.options);
        }
    }
    if (!sourceLocked.empty()) {
        logprintf("Unlock source disk's partitions.\n");
        source->UnLockParts(sourceLocked);
    }
    if (r == kNoFreeSpace && !target->IsEmpty()) {
        // Some partitions are there, not all: a partial copy, not success.
        logprintf("Some partition(s) copied.\n");
        r = api::kEngCopyPartial;
    }
    if (r == 0 && source->DiskType == kDiskGpt && source->DiskRetained != 0) {
        logprintf("Retain destination disk's partitions.\n");
        const uint32_t retained = target->Retain(0, 0);
        if (retained == 0) {
            r = target->Commit(0, 1);
        } else if (retained != kCannotRetain) {
            r = retained;
        }
    }
    if (r == 0 && CBaseObj::m_writeEnable) {
        logprintf("Copy \"first track\" from source to destination disk.\n");
        r = CopyDisk_CopyFirstTrack(source, target, q.Has(kCopyExHddMetaIDCopy) ? 1 : 0);
        if (r == 0 && target->AreMbrSlotsUsed()) {
            logprintf("Correct MBR flags according to the partitions content.\n");
            r = CopyDisk_CorrectActivePartition(target);
        }
    }
    if (targetLocked || CDisk::Valid(target)) {
        logprintf("Unlock destination disk's partitions.\n");
        target->UnLock();
    }
    RWStat = _RWStat{};
    if (r != kAborted && r != kLocked && CBaseObj::m_writeEnable && !target->IsEmpty() &&
        !q.Has(kCopyExNoBootFixups)) {
        logprintf("Make corrections in registry.\n");
        DiskCopyFixups(source, target, copied, q.Has(kCopyExAddCopyToEfiMenu));
    }
    if (r == 0) {
        r = skipped;
    }
    logprintf("CComputer::CopyDiskEx return. Return value: 0x%08X\n", r);
    return r;
}
