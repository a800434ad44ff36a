// Disk and partition handles of an archive descriptor, the selection of
// archive items and the structure dump.

#include "stub1/vdarc/vdarccore_handles.h"

#include <unistd.h>

#include <strings.h>
#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "core/api/result_codes.h"
#include "fdisk/guid_text.h"
#include "runtime/log_api.h"
#include "stub1/disk.h"
#include "stub1/log_file.h"
#include "stub1/part.h"
#include "stub1/vdarc/vdarccore_records.h"
#include "stub1/vhd/drive_address.h"

namespace VD_Arc {

namespace {

// One copied field: handle offset, record offset, width.
struct Field {
    uint16_t handle;
    uint16_t info;
    uint16_t width;
};

constexpr Field kDiskFields[] = {
    {0, 12, 156},    {156, 336, 4}, {160, 344, 8},    {168, 352, 4}, {172, 356, 4},
    {176, 368, 4},   {180, 360, 4}, {184, 372, 8},    {192, 380, 8}, {200, 2750, 20},
    {220, 2770, 80}, {300, 414, 4}, {568, 2850, 256},
};
constexpr Field kDiskGpt[] = {{824, 422, 16}, {840, 438, 1}};
constexpr Field kDiskOther[] = {{824, 422, 8}};
constexpr Field kDiskDynamicId[] = {{1336, 442, 16}};
constexpr Field kDiskLdm[] = {{1352, 458, 1}};
constexpr Field kDiskLvm[] = {{1352, 458, 24}};

constexpr Field kPartFields[] = {
    {0, 12, 156},    {156, 369, 16},   {172, 368, 1},   {173, 385, 8},    {181, 401, 32},
    {213, 433, 8},   {221, 449, 16},   {237, 465, 8},   {245, 473, 28},   {273, 533, 2},
    {275, 1047, 13}, {288, 1060, 16},  {320, 1120, 2},  {322, 1130, 8},   {330, 1182, 16},
    {346, 1198, 1},  {347, 1199, 259}, {607, 1458, 1},  {608, 1138, 8},   {616, 1162, 4},
    {620, 535, 256}, {1132, 1463, 1},  {1133, 1464, 1}, {1198, 1465, 48}, {1246, 1517, 8},
    {1254, 1513, 1},
};
constexpr Field kPartLdm[] = {{1374, 1801, 48}, {1422, 1853, 52}};
constexpr Field kPartLvm[] = {{1374, 1785, 72}, {1446, 1861, 148}};
constexpr Field kPartVmfs[] = {{1374, 1785, 1}, {1375, 1790, 32}, {1407, 1822, 128}};

template <size_t H, size_t I, size_t N>
void ToHandle(orv::ByteRecord<H>* handle, const orv::ByteRecord<I>& info,
              const Field (&fields)[N]) {
    for (const Field& f : fields) {
        std::memcpy(handle->raw + f.handle, info.raw + f.info, f.width);
    }
}

template <size_t H, size_t I, size_t N>
void ToInfo(orv::ByteRecord<I>* info, const orv::ByteRecord<H>& handle, const Field (&fields)[N]) {
    for (const Field& f : fields) {
        std::memcpy(info->raw + f.info, handle.raw + f.handle, f.width);
    }
}

bool Bit(uint64_t word, int bit) {
    return ((word >> bit) & 1) != 0;
}

// Apple boot partition type, as GPT stores it.
constexpr uint8_t kAppleBootType[16] = {0x74, 0x6F, 0x6F, 0x42, 0x00, 0x00, 0xAA, 0x11,
                                        0xAA, 0x11, 0x00, 0x30, 0x65, 0x43, 0xEC, 0xAC};

bool FsIn(uint8_t fs, std::initializer_list<int> codes) {
    return std::find(codes.begin(), codes.end(), int(fs)) != codes.end();
}

uint64_t PartFlags(const _VDPartHandle& h) {
    return h.u64(_VDPartHandle::kOffFlags);
}

// A disk's or partition's info block starts cleared and naming its own
// length, whether it is filled from a record or from the live object.
template <class Info>
void ClearInfo(Info* info) {
    *info = Info{};
    info->set_u32(Info::kOffLength, sizeof(Info));
}

template <class Info>
std::unique_ptr<Info> NewInfo() {
    auto info = std::make_unique<Info>();
    ClearInfo(info.get());
    return info;
}

}  // namespace

// ---------------------------------------------------------------------------
// Handles.

void VD_Arc_FillVDDiskHandleFromInfo(_VDDiskHandle* handle, const _DISK_INFO* info) {
    if (handle == nullptr || info == nullptr) {
        return;
    }
    *handle = _VDDiskHandle{};
    ToHandle(handle, *info, kDiskFields);
    const uint32_t k = info->u32(_DISK_INFO::kOffDiskFlags);
    const uint8_t m = info->u8(_DISK_INFO::kOffDiskFlagsHigh);
    const bool dynamic = Bit(k, 1);
    uint16_t h = 0;
    h |= (dynamic && Bit(k, 0)) ? kVDDiskLvm : 0;
    h |= dynamic ? kVDDiskDynamic : 0;
    h |= Bit(k, 2) ? kVDDiskGpt : 0;
    h |= Bit(k, 4) ? 0x8 : 0;
    h |= Bit(k, 5) ? 0x10 : 0;
    h |= Bit(k, 9) ? 0x20 : 0;
    h |= Bit(k, 10) ? 0x40 : 0;
    h |= Bit(k, 19) ? 0x80 : 0;
    h |= (dynamic && Bit(m, 0)) ? kVDDiskLdm : 0;
    h |= (dynamic && Bit(m, 1)) ? kVDDiskVmfs : 0;
    handle->set_u16(_VDDiskHandle::kOffFlags, h);
    if ((h & kVDDiskGpt) != 0) {
        ToHandle(handle, *info, kDiskGpt);
    } else {
        ToHandle(handle, *info, kDiskOther);
    }
    if (dynamic && ((h & kVDDiskLdm) != 0 || (h & kVDDiskLvm) != 0)) {
        ToHandle(handle, *info, kDiskDynamicId);
        if ((h & kVDDiskLdm) != 0) {
            ToHandle(handle, *info, kDiskLdm);
        } else {
            ToHandle(handle, *info, kDiskLvm);
        }
    }
}

void VD_Arc_FillVDDiskHandle(_VDDiskHandle* handle, CDisk* disk) {
    if (handle == nullptr || disk == nullptr) {
        return;
    }
    auto info = NewInfo<_DISK_INFO>();
    disk->GetInfo(info.get());
    VD_Arc_FillVDDiskHandleFromInfo(handle, info.get());
}

void VD_Arc_FillDiskInfoFromVDDiskHandle(_DISK_INFO* info, const _VDDiskHandle* handle) {
    if (info == nullptr || handle == nullptr) {
        return;
    }
    ClearInfo(info);
    ToInfo(info, *handle, kDiskFields);
    info->set_u32(_DISK_INFO::kOffBiosNumber, handle->u32(_VDDiskHandle::kOffDiskNumber) + 128);
    info->set_u32(_DISK_INFO::kOffDiskMark, handle->u32(_VDDiskHandle::kOffMbrSignature));
    const uint16_t h = handle->u16(_VDDiskHandle::kOffFlags);
    const bool h0 = Bit(h, 0), h1 = Bit(h, 1), h8 = Bit(h, 8), h9 = Bit(h, 9);
    uint32_t k = 0;
    k |= h1 ? 0x2u : 0;
    k |= (h1 && h0) ? 0x1u : 0;
    k |= Bit(h, 2) ? 1u << 2 : 0;
    k |= Bit(h, 3) ? 1u << 4 : 0;
    k |= Bit(h, 4) ? 1u << 5 : 0;
    k |= Bit(h, 5) ? 1u << 9 : 0;
    k |= Bit(h, 6) ? 1u << 10 : 0;
    k |= Bit(h, 7) ? 1u << 19 : 0;
    uint8_t m = 0;
    m |= (h1 && (h8 || (!h0 && !h9))) ? 0x1 : 0;
    m |= (h1 && h9) ? 0x2 : 0;
    info->set_u32(_DISK_INFO::kOffDiskFlags, k);
    info->set_u8(_DISK_INFO::kOffDiskFlagsHigh, m);
    if (Bit(h, 2)) {
        ToInfo(info, *handle, kDiskGpt);
    } else {
        ToInfo(info, *handle, kDiskOther);
    }
    if (h1) {
        if ((m & 1) != 0) {
            ToInfo(info, *handle, kDiskDynamicId);
            ToInfo(info, *handle, kDiskLdm);
        } else if (h0) {
            ToInfo(info, *handle, kDiskDynamicId);
            ToInfo(info, *handle, kDiskLvm);
        }
    }
}

void VD_Arc_FillDiskInfoFromVDArcDisk(_DISK_INFO* info, const _VDArcDisk* disk,
                                      const _VDArcItemSelector* selector) {
    if (info == nullptr || disk == nullptr) {
        return;
    }
    VD_Arc_FillDiskInfoFromVDDiskHandle(info, &disk->source);
    if (selector != nullptr) {
        info->set_u32(_DISK_INFO::kOffId + 4, selector->diskIndex);
        info->set_u32(_DISK_INFO::kOffDiskNumber, selector->diskIndex);
    }
}

void VD_Arc_FillVDPartHandleFromInfo(_VDPartHandle* handle, const _PARTITION_INFO* info) {
    if (handle == nullptr || info == nullptr) {
        return;
    }
    *handle = _VDPartHandle{};
    ToHandle(handle, *info, kPartFields);
    const uint64_t flags = info->u64(_PARTITION_INFO::kOffPartFlags);
    if ((flags & kVDPartDynamic) != 0) {
        if ((flags & kVDPartLvm) != 0 && (flags & kVDPartLdm) == 0) {
            ToHandle(handle, *info, kPartLvm);
        } else if ((flags & kVDPartVmfs) != 0 && (flags & kVDPartLdm) == 0) {
            ToHandle(handle, *info, kPartVmfs);
        } else {
            ToHandle(handle, *info, kPartLdm);
        }
    }
}

void VD_Arc_FillVDPartHandle(_VDPartHandle* handle, CPartition* partition) {
    if (handle == nullptr || partition == nullptr) {
        return;
    }
    auto info = NewInfo<_PARTITION_INFO>();
    partition->GetInfo(info.get(), 0, 0, 0);
    VD_Arc_FillVDPartHandleFromInfo(handle, info.get());
}

void VD_Arc_FillPartInfoFromVDPartHandle(_PARTITION_INFO* info, const _VDPartHandle* handle) {
    if (info == nullptr || handle == nullptr) {
        return;
    }
    ClearInfo(info);
    ToInfo(info, *handle, kPartFields);
    uint64_t flags = PartFlags(*handle);
    const bool member = (flags & kVDPartDynamic) != 0;
    if (member) {
        if ((flags & (kVDPartLdm | kVDPartLvm | kVDPartVmfs)) == 0) {
            flags |= kVDPartLdm;
            info->set_u64(_PARTITION_INFO::kOffPartFlags, flags);
        }
        if ((flags & kVDPartLdm) != 0) {
            ToInfo(info, *handle, kPartLdm);
        } else if ((flags & kVDPartLvm) != 0) {
            ToInfo(info, *handle, kPartLvm);
        } else {
            ToInfo(info, *handle, kPartVmfs);
        }
    }
    // 1. The format parameters the record repeats.
    const uint32_t reserved = info->u32(1047), roots = info->u32(1051),
                   cluster = info->u32(_PARTITION_INFO::kOffClusterSize);
    info->set_u32(1092, reserved);
    info->set_u32(1096, reserved);
    info->set_u32(1100, roots);
    info->set_u32(1104, roots);
    info->set_u32(1108, cluster);
    info->set_u32(1112, cluster);
    info->set_u32(1116, cluster);
    // 2. The identifier's word.
    info->set_u32(_PARTITION_INFO::kOffIdWord, info->u32(_PARTITION_INFO::kOffId + 28));
    // 3. The GPT entry number, all ones when not one.
    const uint8_t entry = handle->u8(_VDPartHandle::kOffGptEntry);
    info->set_u32(_PARTITION_INFO::kOffGptEntryWord,
                  entry >= 1 && entry <= 254 ? uint32_t(entry) : 0xFFFFFFFF);
    // 4. The GPT type's text.
    std::memset(info->raw + _PARTITION_INFO::kOffGptTypeName, 0, 260);
    const char* desc =
        CPartition::GetGptPartTypeDesc(info->raw + _PARTITION_INFO::kOffPartTypeGuid);
    info->SetText(_PARTITION_INFO::kOffGptTypeName, 260, desc != nullptr ? desc : "");
    // 5. The volume manager's type texts.
    if (member && (flags & kVDPartLdm) != 0) {
        const char* t = CPartition::GetLdmPartTypeDesc(info->u32(1901));
        info->SetText(1905, 260, t != nullptr ? t : "");
    } else if (member && (flags & kVDPartLvm) != 0) {
        const char* t = CPartition::GetLvmPartTypeDesc(info->u32(2005));
        info->SetText(2009, 260, t != nullptr ? t : "");
    }
    // 6. The largest file system and the largest size.
    const uint8_t fs = info->u8(_PARTITION_INFO::kOffFSType);
    const bool formatted = (flags & kVDPartFormatted) != 0;
    const uint64_t maxFs =
        CPartition::GetMaxFSSize(formatted, false, fs, info->u64(_PARTITION_INFO::kOffVolumeSize),
                                 cluster, info->u32(_PARTITION_INFO::kOffSectorSize));
    info->set_u64(_PARTITION_INFO::kOffMaxFsSize, maxFs);
    const uint64_t size = info->u64(_PARTITION_INFO::kOffSize);
    info->set_u64(_PARTITION_INFO::kOffMaxSize, std::min(size, maxFs));
    // 7. and 8. The operations the record allows.
    const bool gpt = (flags & kVDPartGpt) != 0;
    const bool appleBoot =
        gpt && std::memcmp(info->raw + _PARTITION_INFO::kOffPartTypeGuid, kAppleBootType, 16) == 0;
    const uint8_t mbr = info->u8(_PARTITION_INFO::kOffPartMbrType);
    const bool protective = Bit(flags, 16) && (mbr == 0xEE || mbr == 0xFE);
    if (formatted && !appleBoot && !protective && !Bit(flags, 11) && !Bit(flags, 18) &&
        FsIn(fs, {0, 1, 2, 4, 5, 6, 7, 8, 23, 24})) {
        info->raw[1167] |= 0x10;
    }
    if ((flags & 0x52) == 0x10 && FsIn(fs, {0, 1, 2, 3, 4, 5, 8, 23, 24, 25, 26, 27, 28, 29})) {
        info->raw[1169] |= 0x04;
    }
}

void VD_Arc_FillPartInfoFromVDArcPart(_PARTITION_INFO* info, const _VDArcPart* part,
                                      const _VDArcItemSelector* selector) {
    if (info == nullptr || part == nullptr) {
        return;
    }
    VD_Arc_FillPartInfoFromVDPartHandle(info, &part->source);
    std::memcpy(info->raw + 401, part->stored.raw + 181, 32);
    std::memcpy(info->raw + 433, part->stored.raw + 213, 8);
    std::memcpy(info->raw + 1060, part->stored.raw + 288, 8);
    if (selector != nullptr) {
        info->set_u32(_PARTITION_INFO::kOffId + 4, selector->diskIndex);
        info->set_u32(_PARTITION_INFO::kOffDiskIndex, selector->diskIndex);
        info->set_u32(_PARTITION_INFO::kOffPartNumber, selector->partIndex);
    }
}

// ---------------------------------------------------------------------------
// Selection.

namespace {

VDArcItemSelectorList::iterator Find(VDArcItemSelectorList* list, uint32_t disk, uint32_t part) {
    return std::find_if(list->begin(), list->end(), [&](const _VDArcItemSelector& s) {
        return s.diskIndex == disk && s.partIndex == part;
    });
}

void SetRestore(_VDArcItemSelector* s, const _VDArcItemOptions& o) {
    if (o.restoreFiles && o.cas == 0) {
        s->flags |= kSelRestoreFiles;
        s->flags = uint8_t((s->flags & ~0x0C) | ((o.liveMode & 3) << kSelLiveModeShift));
        s->fileMasks = o.fileMasks;
    } else {
        s->flags &= uint8_t(~0x0E);
        s->fileMasks = 0;
    }
}

// UUID texts compared as UUIDs: case and hyphens do not count.
bool SameUuidText(const uint8_t* a, const uint8_t* b, size_t size) {
    std::string x, y;
    for (size_t i = 0; i < size && a[i] != 0; ++i) {
        if (a[i] != '-') {
            x.push_back(char(std::tolower(a[i])));
        }
    }
    for (size_t i = 0; i < size && b[i] != 0; ++i) {
        if (b[i] != '-') {
            y.push_back(char(std::tolower(b[i])));
        }
    }
    return !x.empty() && x == y;
}

bool NonZero(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (p[i] != 0) {
            return true;
        }
    }
    return false;
}

constexpr size_t kLvmUuid = 1893;
constexpr size_t kVmfsGuid = 1790;
constexpr size_t kLdmGuid = 1885;

// Whether `other` belongs to the volume of `self`, on a disk of flags h.
bool SameVolume(const _PARTITION_INFO& self, const _PARTITION_INFO& other, uint16_t h) {
    const uint64_t a = self.u64(_PARTITION_INFO::kOffPartFlags);
    const uint64_t b = other.u64(_PARTITION_INFO::kOffPartFlags);
    if ((b & kVDPartDynamic) == 0) {
        return false;
    }
    if ((h & kVDDiskLvm) != 0 && (h & kVDDiskLdm) == 0) {
        return (a & kVDPartLvm) != 0 && (b & kVDPartLvm) != 0 &&
               SameUuidText(self.raw + kLvmUuid, other.raw + kLvmUuid, 40);
    }
    if ((h & kVDDiskVmfs) != 0) {
        return (a & kVDPartVmfs) != 0 && (b & kVDPartVmfs) != 0 &&
               NonZero(self.raw + kVmfsGuid, 16) &&
               std::memcmp(self.raw + kVmfsGuid, other.raw + kVmfsGuid, 16) == 0;
    }
    return (a & kVDPartLdm) != 0 && (b & kVDPartLdm) != 0 && NonZero(self.raw + kLdmGuid, 16) &&
           std::memcmp(self.raw + kLdmGuid, other.raw + kLdmGuid, 16) == 0;
}

}  // namespace

uint32_t VD_Arc_AddRemoveVDArcPartItemSelectorInternal(_VDArcPart* part, uint32_t diskIndex,
                                                       uint32_t partIndex,
                                                       VDArcItemSelectorList* list, bool add,
                                                       bool implicit,
                                                       const _VDArcItemOptions& options) {
    if (list == nullptr) {
        return ORV_ERROR(kBioErrInternal);
    }
    auto it = Find(list, diskIndex, partIndex);
    const uint8_t partBits = uint8_t((options.partBits & 3) << kSelPartBitsShift);
    if (!add) {
        if (it == list->end()) {
            return 0;
        }
        if ((it->flags & kSelImplicit) == 0 && implicit) {
            return 0;
        }
        list->erase(it);
        return 0;
    }
    if (it != list->end()) {
        if ((it->flags & kSelImplicit) == 0 || implicit) {
            return 0;
        }
        it->part = part;
        it->excludeMasks = options.excludeMasks;
        it->excludeWriters = options.excludeWriters;
        it->includeMasks = options.includeMasks;
        it->flags = uint8_t((it->flags & ~0x30) | partBits);
        it->cas = options.cas;
        it->flags &= uint8_t(~kSelImplicit);
        SetRestore(&*it, options);
        return 0;
    }
    _VDArcItemSelector s;
    s.diskIndex = diskIndex;
    s.partIndex = partIndex;
    s.flags = uint8_t((implicit ? kSelImplicit : 0) | partBits);
    s.cas = options.cas;
    s.part = part;
    s.excludeMasks = options.excludeMasks;
    s.excludeWriters = options.excludeWriters;
    s.includeMasks = options.includeMasks;
    if (options.restoreFiles && options.cas == 0) {
        s.flags |= kSelRestoreFiles;
        s.flags |= uint8_t((options.liveMode & 3) << kSelLiveModeShift);
        s.fileMasks = options.fileMasks;
    }
    list->push_back(s);
    return 0;
}

uint32_t VD_Arc_AddRemoveVDArcPartItemSelector(VDArc* arc, _VDArcPart* part, uint32_t diskIndex,
                                               uint32_t partIndex, VDArcItemSelectorList* list,
                                               bool add, bool implicit, bool firstMatchOnly,
                                               const _VDArcItemOptions& options) {
    if (part == nullptr || list == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    auto self = std::make_unique<_PARTITION_INFO>();
    VD_Arc_FillPartInfoFromVDArcPart(self.get(), part, nullptr);
    if ((self->u64(_PARTITION_INFO::kOffPartFlags) & kVDPartDynamic) == 0 || arc == nullptr) {
        return VD_Arc_AddRemoveVDArcPartItemSelectorInternal(part, diskIndex, partIndex, list, add,
                                                             implicit, options);
    }
    auto other = std::make_unique<_PARTITION_INFO>();
    const uint32_t disks = VD_Arc_GetVDArcDisksNumber(arc);
    for (uint32_t d = 0; d < disks; ++d) {
        uint32_t r = 0;
        _VDArcDisk* disk = VD_Arc_GetVDArcDisk(arc, d, &r, false);
        if (disk == nullptr) {
            return 0;
        }
        const uint16_t h = disk->source.u16(_VDDiskHandle::kOffFlags);
        if ((h & kVDDiskDynamic) == 0) {
            continue;
        }
        const uint32_t parts = VD_Arc_GetVDArcDiskPartsNumber(disk);
        for (uint32_t p = 0; p < parts; ++p) {
            _VDArcPart* candidate = VD_Arc_GetVDArcPart(disk, p, &r, false);
            if (candidate == nullptr) {
                return 0;
            }
            VD_Arc_FillPartInfoFromVDArcPart(other.get(), candidate, nullptr);
            if (!SameVolume(*self, *other, h)) {
                continue;
            }
            _VDArcItemOptions o = options;
            o.partBits =
                uint8_t((candidate->flags & kVDArcPartSelectMask) >> kVDArcPartSelectShift);
            r = VD_Arc_AddRemoveVDArcPartItemSelectorInternal(candidate, d, p, list, add, implicit,
                                                              o);
            if (r != 0 || firstMatchOnly) {
                return r;
            }
        }
    }
    return 0;
}

namespace {

bool IsFreeOrExtended(const _VDArcPart* p) {
    return (PartFlags(p->source) & (kVDPartExtended | kVDPartFree)) != 0;
}

bool IsLogical(const _VDArcPart* p) {
    return (PartFlags(p->source) & (kVDPartPrimary | kVDPartExtended | kVDPartFree)) == 0;
}

uint8_t PartBitsOf(const _VDArcPart* p) {
    return uint8_t((p->flags & kVDArcPartSelectMask) >> kVDArcPartSelectShift);
}

_VDArcItemOptions OptionsOf(const _VIRTUAL_DRIVES_ARCHIVE_ITEM& item) {
    _VDArcItemOptions o;
    o.excludeMasks = item.excludeMasks;
    o.excludeWriters = item.excludeWriters;
    o.includeMasks = item.hashMasks;
    o.fileMasks = item.fileMasks;
    o.cas = (item.archiveItemFlags & 0x200) != 0 ? 1 : 0;
    o.restoreFiles = (item.archiveItemFlags & 0x2) != 0;
    o.liveMode = uint8_t((item.archiveItemFlags >> 4) & 3);
    return o;
}

}  // namespace

uint32_t VD_Arc_CreateVDArcPartItemSelectorList(const _VIRTUAL_DRIVES_ARCHIVE_ITEM* items,
                                                uint32_t count, VDArc* arc,
                                                VDArcItemSelectorList* out, bool firstMatchOnly) {
    if (out == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    VDArcItemSelectorList work;
    const bool whole =
        items == nullptr || count == 0 || (count == 1 && items[0].DiskNumber == kArchiveItemAll);
    if (arc == nullptr) {
        return ORV_ERROR(api::kEngBadArchive);
    }
    if (!whole) {
        std::set<std::pair<uint32_t, uint32_t>> excluded;
        for (uint32_t i = 0; i < count; ++i) {
            const _VIRTUAL_DRIVES_ARCHIVE_ITEM& item = items[i];
            if ((item.archiveItemFlags & 0x1) == 0) {
                continue;
            }
            uint32_t r = 0;
            _VDArcDisk* disk = VD_Arc_GetVDArcDisk(arc, item.DiskNumber, &r, false);
            if (disk == nullptr) {
                return r;
            }
            if (item.PartitionNumber == kSelWholeDisk) {
                return ORV_ERROR(api::kEngExcludeWholeDisk);
            }
            _VDArcPart* part = VD_Arc_GetVDArcPart(disk, item.PartitionNumber, &r, false);
            if (part == nullptr) {
                return r;
            }
            if ((PartFlags(part->source) & kVDPartExtended) != 0) {
                const uint32_t parts = VD_Arc_GetVDArcDiskPartsNumber(disk);
                for (uint32_t p = 0; p < parts; ++p) {
                    _VDArcPart* q = VD_Arc_GetVDArcPart(disk, p, &r, false);
                    if (q != nullptr && IsLogical(q)) {
                        excluded.insert({uint32_t(item.DiskNumber), p});
                    }
                }
            } else {
                excluded.insert({uint32_t(item.DiskNumber), uint32_t(item.PartitionNumber)});
            }
        }
        for (uint32_t i = 0; i < count; ++i) {
            const _VIRTUAL_DRIVES_ARCHIVE_ITEM& item = items[i];
            if ((item.archiveItemFlags & 0x1) != 0) {
                continue;
            }
            uint32_t r = 0;
            _VDArcDisk* disk = VD_Arc_GetVDArcDisk(arc, item.DiskNumber, &r, false);
            if (disk == nullptr) {
                return r;
            }
            const _VDArcItemOptions base = OptionsOf(item);
            const uint32_t parts = VD_Arc_GetVDArcDiskPartsNumber(disk);
            auto addAll = [&](bool logicalOnly) -> uint32_t {
                for (uint32_t p = 0; p < parts; ++p) {
                    _VDArcPart* q = VD_Arc_GetVDArcPart(disk, p, &r, false);
                    if (q == nullptr || IsFreeOrExtended(q) || (logicalOnly && !IsLogical(q)) ||
                        excluded.count({uint32_t(item.DiskNumber), p}) != 0) {
                        continue;
                    }
                    _VDArcItemOptions o = base;
                    o.partBits = PartBitsOf(q);
                    uint32_t e = VD_Arc_AddRemoveVDArcPartItemSelector(
                        arc, q, item.DiskNumber, p, &work, true, true, firstMatchOnly, o);
                    if (e != 0) {
                        return e;
                    }
                }
                return 0;
            };
            uint32_t e = 0;
            if (item.PartitionNumber == kSelWholeDisk) {
                e = addAll(false);
            } else {
                _VDArcPart* part = VD_Arc_GetVDArcPart(disk, item.PartitionNumber, &r, false);
                if (part == nullptr) {
                    return r;
                }
                if (excluded.count({uint32_t(item.DiskNumber), uint32_t(item.PartitionNumber)}) !=
                    0) {
                    continue;
                }
                if ((PartFlags(part->source) & kVDPartExtended) != 0) {
                    e = addAll(true);
                } else {
                    _VDArcItemOptions o = base;
                    o.partBits = PartBitsOf(part);
                    e = VD_Arc_AddRemoveVDArcPartItemSelector(arc, part, item.DiskNumber,
                                                              item.PartitionNumber, &work, true,
                                                              false, firstMatchOnly, o);
                }
            }
            if (e != 0) {
                return e;
            }
        }
    } else {
        const bool withItem = items != nullptr && count == 1;
        const uint32_t disks = VD_Arc_GetVDArcDisksNumber(arc);
        for (uint32_t d = 0; d < disks; ++d) {
            uint32_t r = 0;
            _VDArcDisk* disk = VD_Arc_GetVDArcDisk(arc, d, &r, false);
            const uint32_t parts = VD_Arc_GetVDArcDiskPartsNumber(disk);
            for (uint32_t p = 0; p < parts; ++p) {
                _VDArcPart* q = VD_Arc_GetVDArcPart(disk, p, &r, false);
                if (q == nullptr || IsFreeOrExtended(q)) {
                    continue;
                }
                _VDArcItemOptions o;
                if (withItem) {
                    o = OptionsOf(items[0]);
                    if (!o.restoreFiles) {
                        o.fileMasks = 0;
                    }
                } else {
                    o.restoreFiles = (q->flags & kVDArcPartRestoreFiles) != 0;
                }
                o.partBits = PartBitsOf(q);
                uint32_t e =
                    VD_Arc_AddRemoveVDArcPartItemSelectorInternal(q, d, p, &work, true, true, o);
                if (e != 0) {
                    return e;
                }
            }
        }
    }
    // Descriptor order.
    VDArcItemSelectorList ordered;
    const size_t total = work.size();
    const uint32_t disks = VD_Arc_GetVDArcDisksNumber(arc);
    for (uint32_t d = 0; d < disks; ++d) {
        uint32_t r = 0;
        _VDArcDisk* disk = VD_Arc_GetVDArcDisk(arc, d, &r, false);
        const uint32_t parts = VD_Arc_GetVDArcDiskPartsNumber(disk);
        for (uint32_t p = 0; p < parts; ++p) {
            auto it = Find(&work, d, p);
            if (it != work.end()) {
                ordered.push_back(*it);
                work.erase(it);
            }
        }
    }
    if (ordered.size() != total) {
        return ORV_ERROR(kBioErrInternal);
    }
    *out = std::move(ordered);
    return 0;
}

uint32_t VD_Arc_GetVDArcPartItemsDisksNumber(const VDArcItemSelectorList* list) {
    if (list == nullptr) {
        return 0;
    }
    std::set<uint32_t> disks;
    for (const _VDArcItemSelector& s : *list) {
        disks.insert(s.diskIndex);
    }
    return uint32_t(disks.size());
}

// ---------------------------------------------------------------------------
// Structure dump.

namespace {

void Add(std::string* out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Add(std::string* out, const char* format, ...) {
    char buffer[4096];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    *out += buffer;
}

std::string Text(const uint8_t* field, size_t size) {
    size_t n = 0;
    while (n < size && field[n] != 0) {
        ++n;
    }
    return std::string(reinterpret_cast<const char*>(field), n);
}

constexpr const char* kSeparator = "__________________________________________________________\n";

const char* DiskTag(const _DISK_INFO& info) {
    const uint32_t k = info.u32(_DISK_INFO::kOffDiskFlags);
    const uint8_t m = info.u8(_DISK_INFO::kOffDiskFlagsHigh);
    if (Bit(k, 1)) {
        if (Bit(m, 0)) {
            return info.u8(_DISK_INFO::kOffDynRetained) != 0 ? "(rLDM)" : "(LDM)";
        }
        if (Bit(k, 0)) {
            return "(LVM)";
        }
        if (Bit(m, 1)) {
            return "(VMFS)";
        }
    } else if (Bit(k, 2)) {
        return info.u8(_DISK_INFO::kOffRetained) != 0 ? "(rGPT)" : "(GPT)";
    } else if (Bit(k, 3)) {
        return "(APT)";
    }
    return "(Basic)";
}

void DumpPart(std::string* out, uint32_t index, const _PARTITION_INFO& p) {
    const uint64_t flags = p.u64(_PARTITION_INFO::kOffPartFlags);
    const bool primary = (flags & kVDPartPrimary) != 0;
    const bool extended = (flags & kVDPartExtended) != 0;
    const bool free = (flags & kVDPartFree) != 0;
    const char* kind = free       ? (primary ? "Free     " : "  Free   ")
                       : extended ? "Extended "
                       : primary  ? "Primary  "
                                  : "  Logical";
    char type[8];
    const uint8_t mbr = p.u8(_PARTITION_INFO::kOffPartMbrType);
    if (mbr == 0 || ((flags & kVDPartGpt) != 0 && !Bit(flags, 16))) {
        std::snprintf(type, sizeof type, "   ");
    } else {
        std::snprintf(type, sizeof type, "%3X", mbr);
    }
    const uint8_t fs = p.u8(_PARTITION_INFO::kOffFSType);
    const char* fsName = (extended || free)                             ? "      "
                         : ((flags & kVDPartFormatted) == 0 || fs > 29) ? "UNFORM"
                                                                        : CPartition::LogFsName(fs);
    const char active = primary && (flags & kVDPartActive) != 0 ? 'A' : ' ';
    const char hidden = primary && (flags & kVDPartHidden) != 0 ? 'H' : ' ';
    Add(out, "%3u  %s %s  %s %016llX %016llX %016llX %016llX %016llX %3u  %c %c %s\n",
        std::min<uint32_t>(index, 999), kind, type, fsName,
        static_cast<unsigned long long>(p.u64(_PARTITION_INFO::kOffNewStart)),
        static_cast<unsigned long long>(p.u64(_PARTITION_INFO::kOffEnd)),
        static_cast<unsigned long long>(p.u64(_PARTITION_INFO::kOffSize)),
        static_cast<unsigned long long>(p.u64(_PARTITION_INFO::kOffFsSize)),
        static_cast<unsigned long long>(p.u64(_PARTITION_INFO::kOffUsedSize)),
        p.u32(_PARTITION_INFO::kOffClusterSize), active, hidden,
        Text(p.raw + _PARTITION_INFO::kOffVolumeLabel, 259).c_str());
}

}  // namespace

std::string VD_Arc_FormatArcComp(const VDArc* arc) {
    std::string out;
    Add(&out, "[%u]: Archive internal structure:\n", unsigned(getpid()));
    out += kSeparator;
    if (arc != nullptr) {
        auto disk = std::make_unique<_DISK_INFO>();
        auto part = std::make_unique<_PARTITION_INFO>();
        const uint32_t disks = VD_Arc_GetVDArcDisksNumber(arc);
        for (uint32_t i = 0; i < disks; ++i) {
            uint32_t r = 0;
            const _VDArcDisk* d = VD_Arc_GetVDArcDisk(arc, i, &r, false);
            if (d == nullptr) {
                break;
            }
            VD_Arc_FillDiskInfoFromVDDiskHandle(disk.get(), &d->source);
            const _DISK_INFO& info = *disk;
            std::string gpt;
            if (Bit(info.u32(_DISK_INFO::kOffDiskFlags), 2) &&
                !Bit(info.u32(_DISK_INFO::kOffDiskFlags), 1)) {
                char text[40] = {};
                core::GUID g;
                std::memcpy(&g, info.raw + _DISK_INFO::kOffLayoutId, sizeof g);
                Guid2String(&g, text, sizeof text, 1);
                gpt = std::string("GptID          : {") + text + "}\n";
            }
            const uint32_t bps = info.u32(_DISK_INFO::kOffBytesPerSector);
            const uint64_t chs = info.u64(_DISK_INFO::kOffChsSectors);
            Add(&out,
                "Disk %u %s  Size: %llu GB  Model: %s\n\nCHSSectors     : 0x%016llX\nFullSectors  "
                "  : 0x%016llX\nBytesPerSector : 0x%X (%u)\n%sMbrID          : 0x%08X\nFileName    "
                "   : %s\n\n",
                i, DiskTag(info), static_cast<unsigned long long>((chs * bps) >> 30),
                Text(info.raw + _DISK_INFO::kOffModel, 80).c_str(),
                static_cast<unsigned long long>(chs),
                static_cast<unsigned long long>(info.u64(_DISK_INFO::kOffFullSectors)), bps, bps,
                gpt.c_str(), info.u32(_DISK_INFO::kOffId + 28),
                Text(reinterpret_cast<const uint8_t*>(d->imageName), sizeof d->imageName).c_str());
            const uint64_t c = info.u64(_DISK_INFO::kOffCylinders);
            const uint32_t h = info.u32(_DISK_INFO::kOffHeads);
            const uint32_t s = info.u32(_DISK_INFO::kOffSectorsPerTrack);
            Add(&out, "C: 0x%016llX (%llu)\nH: 0x%08X (%u)\nS: 0x%08X (%u)\n\n",
                static_cast<unsigned long long>(c), static_cast<unsigned long long>(c), h, h, s, s);
            out +=
                "  N  PARTITION TYPE FSTYPE _____START______ ______END_______ ______SIZE______ "
                "____FS_SIZE_____ ______USED______ CLST A H LABEL\n";
            const uint32_t parts = VD_Arc_GetVDArcDiskPartsNumber(d);
            for (uint32_t j = 0; j < parts; ++j) {
                const _VDArcPart* p = VD_Arc_GetVDArcPart(d, j, &r, false);
                if (p == nullptr) {
                    break;
                }
                VD_Arc_FillPartInfoFromVDArcPart(part.get(), p, nullptr);
                DumpPart(&out, j, *part);
            }
            out += kSeparator;
        }
    }
    out += "\n";
    return out;
}

void VD_Arc_PutArcCompToLog(const VDArc* arc, CLogFile* log) {
    if (log == nullptr) {
        return;
    }
    log->Print(VD_Arc_FormatArcComp(arc).c_str());
}

// ---------------------------------------------------------------------------
// Drive locators.

uint32_t VD_Arc_GetVDArcDriveLocators(const VDArc* arc, const _STUB_FILE_INFO* indexFile,
                                      bool includeHidden,
                                      std::vector<_VIRTUAL_DRIVE_LOCATOR>* locators,
                                      std::vector<_VIRTUAL_DRIVE_BASIC_INFO>* basics,
                                      const std::vector<uint32_t>* filter) {
    if (arc == nullptr || indexFile == nullptr || locators == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    for (uint32_t i = 0; i < arc->diskCount; ++i) {
        if (filter != nullptr && std::find(filter->begin(), filter->end(), i) == filter->end()) {
            continue;
        }
        uint32_t r = 0;
        const _VDArcDisk* disk = VD_Arc_GetVDArcDisk(arc, i, &r, includeHidden);
        if (disk == nullptr) {
            break;
        }
        auto locator = std::make_unique<_VIRTUAL_DRIVE_LOCATOR>();
        // Only a host's address parses into a locator of its own; any other
        // index file names its images as files beside it.
        if (strncasecmp(indexFile->path, "esx://", 6) == 0) {
            char address[kStubPathSize];
            std::memcpy(address, indexFile->path, sizeof address);
            address[sizeof address - 1] = '\0';
            r = CreateDriveLocatorFromAddress(address, locator.get());
            if (r != 0) {
                return r;
            }
        }
        char path[kStubPathSize];
        size_t at = 0;
        size_t size = 0;
        if (locator->u32(_VIRTUAL_DRIVE_LOCATOR::kOffType) == 2) {
            at = _VIRTUAL_DRIVE_LOCATOR::kOffDisk;
            size = _VIRTUAL_DRIVE_LOCATOR::kDiskSize;
        } else {
            *locator = _VIRTUAL_DRIVE_LOCATOR{};
            locator->set_u32(_VIRTUAL_DRIVE_LOCATOR::kOffType, 1);
            std::memcpy(locator->raw + _VIRTUAL_DRIVE_LOCATOR::kOffFile, indexFile,
                        sizeof(_STUB_FILE_INFO));
            at = _VIRTUAL_DRIVE_LOCATOR::kOffFilePath;
            size = _VIRTUAL_DRIVE_LOCATOR::kFilePathSize;
        }
        locator->Text(at, size, path);
        r = VD_Arc_FormatVDArcDiskPath(disk, path);
        if (r != 0) {
            return r;
        }
        if (std::strlen(path) >= size) {
            return ORV_ERROR(api::kEngArcNameInvalid);
        }
        locator->SetText(at, size, path);
        locators->push_back(*locator);
        if (basics != nullptr) {
            _VIRTUAL_DRIVE_BASIC_INFO b;
            b.set_u32(_VIRTUAL_DRIVE_BASIC_INFO::kOffVendor, disk->vdKind);
            b.set_u32(_VIRTUAL_DRIVE_BASIC_INFO::kOffAttributes, disk->vdKindWord);
            if (disk->vdKind == 8) {
                b.set_u64(40, disk->vhdxParam1);
                b.set_u64(48, disk->vhdxParam2);
                b.set_u32(56, disk->vhdxParam3);
            }
            basics->push_back(b);
        }
    }
    return 0;
}

}  // namespace VD_Arc
