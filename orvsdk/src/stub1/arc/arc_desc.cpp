#include "stub1/arc/arc_desc.h"

#include <algorithm>
#include <cstring>

#include "core/api/result_codes.h"
#include "stub1/arc/arc.h"
#include "stub1/disk.h"
#include "stub1/part.h"

namespace {

using PI = _PARTITION_INFO;
using DI = _DISK_INFO;

struct Field {
    uint16_t desc;
    uint16_t size;
    uint16_t rec;
};

// Fields copied as they stand between the large partition descriptor and
// the record.
constexpr Field kPartFields[] = {
    {0, 4, 369},      {4, 1, 368},      {5, 8, 385},      {13, 16, 417},   {29, 8, 433},
    {37, 16, 449},    {53, 8, 465},     {61, 4, 473},     {65, 4, 477},    {69, 8, 481},
    {77, 4, 489},     {81, 4, 493},     {85, 4, 497},     {89, 2, 533},    {91, 256, 535},
    {347, 256, 791},  {603, 4, 377},    {607, 4, 381},    {611, 4, 1047},  {615, 4, 1051},
    {619, 4, 1055},   {623, 1, 1059},   {628, 16, 1060},  {644, 2, 1120},  {646, 8, 1130},
    {654, 16, 1182},  {670, 1, 1198},   {671, 259, 1199}, {931, 1, 1458},  {932, 156, 12},
    {1088, 8, 1138},  {1096, 4, 1162},  {1100, 16, 401},  {5196, 1, 1463}, {5197, 1, 1464},
    {5710, 16, 1481}, {5726, 16, 1497}, {5742, 16, 1465}, {5758, 8, 1517}, {5766, 1, 1513},
};
// The dynamic volume's fields, kept only for a volume of a dynamic disk.
constexpr Field kPartDynFields[] = {{6254, 16, 1885}, {6270, 4, 1901}, {6274, 16, 1785}};

constexpr Field kDiskFields[] = {
    {0, 4, 336},    {4, 8, 344},      {12, 4, 352},    {16, 4, 356},    {20, 4, 368},
    {24, 4, 360},   {28, 16, 372},    {44, 2, 404},    {46, 4, 414},    {50, 16, 2750},
    {66, 4, 2766},  {70, 16, 2770},   {86, 8, 2786},   {94, 8, 2794},   {102, 8, 2802},
    {110, 156, 12}, {5394, 16, 2810}, {5410, 8, 2826}, {5418, 8, 2834}, {5426, 8, 2842},
};

constexpr uint64_t kPartFlagDynamic = 1ull << 10;
constexpr uint64_t kPartFlagFormatted = 1ull << 4;

uint16_t Le16(const uint8_t* p) {
    return orv::LoadLe<uint16_t>(p);
}
uint32_t Le32(const uint8_t* p) {
    return orv::LoadLe<uint32_t>(p);
}

template <class Rec>
void ClearRecord(Rec* info) {
    std::memset(info->raw + 4, 0, Rec::kSize - 4);
    info->set_u32(0, uint32_t(Rec::kSize));
}

bool IsSectorSize(uint32_t v) {
    return v >= 512 && v <= 65536 && (v & (v - 1)) == 0;
}

uint32_t ReadLargePart(const uint8_t* d, PI* info) {
    uint32_t sectorSize = Le32(d + 85);
    if (sectorSize == 0) {
        sectorSize = 512;
    }
    // Every later step divides by the sector size and scales by it.
    if (!IsSectorSize(sectorSize)) {
        return api::kEngBadArchive;
    }
    for (const Field& f : kPartFields) {
        std::memcpy(info->raw + f.rec, d + f.desc, f.size);
    }
    info->set_u32(PI::kOffSectorSize, sectorSize);
    const uint32_t reserved = Le32(d + 611);
    const uint32_t roots = Le32(d + 615);
    const uint32_t cluster = Le32(d + 619);
    info->set_u32(PI::FormatParam(0), reserved);
    info->set_u32(PI::FormatParam(1), reserved);
    info->set_u32(PI::FormatParam(2), roots);
    info->set_u32(PI::FormatParam(3), roots);
    info->set_u32(PI::kOffMaxCluster, cluster);
    info->set_u32(PI::kOffMinCluster, cluster);
    info->set_u32(PI::kOffClusterExtra, cluster);
    info->set_u32(PI::kOffIdWord, Le32(d + 960));
    const uint8_t entry = d[5766];
    info->set_u32(PI::kOffGptEntryWord, entry >= 1 && entry <= 254 ? entry : 0xFFFFFFFFu);
    info->SetText(PI::kOffGptTypeName, PI::kGptTypeNameSize,
                  CPartition::GetGptPartTypeDesc(info->raw + PI::kOffPartTypeGuid));
    const uint64_t flags = orv::LoadLe<uint64_t>(d + 1088);
    if ((flags & kPartFlagDynamic) != 0) {
        if ((flags & ((1ull << 14) | (1ull << 23))) == 0) {
            for (const Field& f : kPartDynFields) {
                std::memcpy(info->raw + f.rec, d + f.desc, f.size);
            }
            info->SetText(1905, 259, CPartition::GetLdmPartTypeDesc(info->u32(1901)));
        }
        info->set_u64(PI::kOffSize, info->u64(PI::kOffVolumeSize));
        info->set_u64(PI::kOffFsSize, info->u64(PI::kOffVolumeFsSize));
        info->set_u64(PI::kOffUsedSize, info->u64(PI::kOffVolumeUsedSize));
    }
    return api::kOk;
}

uint32_t ReadCompactPart(const uint8_t* d, PI* info) {
    const uint8_t bios = d[0];
    const uint8_t type = d[1];
    const uint32_t flags = Le32(d + 2);
    const uint32_t start = Le32(d + 16);
    const uint32_t size = Le32(d + 20);
    // A BIOS number below the first hard disk, or an empty partition, is no
    // partition an archive was made from.
    if (bios < 128 || size == 0) {
        return api::kEngBadArchive;
    }
    info->set_u32(PI::kOffId, type == 7 ? 7 : 6);
    info->set_u32(16, Le32(d + 145));
    info->set_u32(20, Le32(d + 149));
    info->set_u32(36, (flags >> 2) & 1);
    info->set_u32(40, Le32(d + 169));
    info->set_u8(PI::kOffPartMbrType, CPartition::GetTypeUnHidden(type));
    info->set_u8(PI::kOffFSType, d[53]);
    info->set_u32(PI::kOffDiskIndex, uint32_t(bios - 128));
    info->set_u64(PI::kOffRelativeSector, Le32(d + 12));
    info->set_u64(PI::kOffNewStart, start);
    info->set_u64(PI::kOffSize, size);
    info->set_u64(PI::kOffEnd, uint64_t{start} + size - 1);
    info->set_u64(PI::kOffVolumeSize, size);
    info->set_u32(PI::kOffSectorSize, 512);
    info->set_u16(PI::kOffDeviceCode, Le16(d + 32));
    info->set_u32(PI::kOffReservedSectors, Le16(d + 34));
    info->set_u32(PI::kOffRootEnries, Le32(d + 36));
    info->set_u32(PI::kOffClusterSize, d[40]);
    info->set_u8(PI::kOffFATCount, d[41]);
    info->set_u64(PI::kOffUsedSize, Le32(d + 56));
    info->set_u64(PI::kOffFsSize, Le32(d + 60));
    info->set_u64(PI::kOffVolumeFsSize, Le32(d + 60));
    info->set_u32(PI::FormatParam(0), Le16(d + 64));
    info->set_u32(PI::FormatParam(1), Le16(d + 66));
    info->set_u32(PI::FormatParam(2), Le32(d + 72));
    info->set_u32(PI::FormatParam(3), Le32(d + 76));
    info->set_u32(PI::kOffMaxCluster, d[80]);
    info->set_u32(PI::kOffMinCluster, d[81]);
    auto bit = [flags](int b) -> uint64_t { return (flags >> b) & 1; };
    uint64_t pf = bit(2) | bit(8) << 1 | bit(1) << 2 | bit(0) << 3 | bit(14) << 4 | bit(12) << 6 |
                  bit(7) << 7 | bit(10) << 15;
    if (bit(29) != 0 || CPartition::IsSupported(type)) {
        pf |= 1u << 5;
    }
    info->set_u64(PI::kOffPartFlags, pf);
    info->set_u64(PI::kOffFormatTypes, Le32(d + 132));
    info->set_u64(PI::kOffConvert, Le32(d + 136));
    info->set_u32(PI::kOffWinVersionFlags, Le32(d + 124));
    std::memcpy(info->raw + PI::kOffVolumeLabel, d + 42, 8);
    info->set_u32(1206, Le32(d + 49));
    info->set_u32(PI::kOffLinuxNumber, d[7]);
    return api::kOk;
}

void FinishPart(PI* info, IArcPartMinSize* arc) {
    uint8_t fs = info->u8(PI::kOffFSType);
    uint64_t flags = info->u64(PI::kOffPartFlags);
    if (fs == 25) {
        fs = 0;
        info->set_u8(PI::kOffFSType, 0);
        flags &= ~kPartFlagFormatted;
        info->set_u64(PI::kOffPartFlags, flags);
    }
    if (info->u8(PI::kOffPartMbrType) == 0) {
        info->set_u8(PI::kOffPartMbrType, 6);
        info->set_u8(PI::kOffHiddenMbrType, 6);
    }
    const uint64_t size = info->u64(PI::kOffSize);
    info->set_u64(PI::kOffUsedSize, std::min(info->u64(PI::kOffUsedSize), size));
    const uint32_t sectorSize = info->u32(PI::kOffSectorSize);
    const uint64_t maxFs = CPartition::GetMaxFSSize((flags & kPartFlagFormatted) != 0, false, fs,
                                                    info->u64(PI::kOffVolumeSize),
                                                    info->u32(PI::kOffClusterSize), sectorSize);
    info->set_u64(PI::kOffMaxFsSize, maxFs);
    info->set_u64(PI::kOffMaxSize, std::min(maxFs, size));
    if (arc == nullptr || arc->GetPartMinSize(info) != api::kOk) {
        uint64_t minSize = info->u64(PI::kOffMinSize);
        if (int64_t(minSize) <= 0) {
            minSize = info->u64(PI::kOffUsedSize);
        }
        if (fs == 2 && info->u64(PI::kOffMinSizeSaveFs) == 0) {
            info->set_u64(PI::kOffMinSizeSaveFs, minSize);
        }
        // Room to spare of 128 MiB, never beyond the partition.
        const uint64_t room = 0x8000000u / sectorSize;
        minSize = minSize > size - std::min(size, room) ? size : minSize + room;
        info->set_u64(PI::kOffMinSize, std::min(minSize, size));
    }
    const bool fsListed = fs <= 2 || (fs >= 4 && fs <= 8) || fs == 23 || fs == 24;
    if ((flags & kPartFlagFormatted) != 0 && (flags & (1ull << 11)) == 0 && fsListed) {
        info->set_u8(1167, info->u8(1167) | 0x10);
    }
    if (fs <= 2 || fs == 4) {
        info->set_u8(1170, info->u8(1170) | 0x08);
    }
}

// The packed flags of the disk descriptor: a 16-bit pair, then a byte.
void PackDiskFlags(uint32_t f, uint8_t* d) {
    auto b = [f](int i) -> uint32_t { return (f >> i) & 1; };
    uint32_t pair = (b(0) & b(1)) | b(6) << 7 | b(8) << 9 | b(9) << 10 | b(10) << 14 | b(11) << 15;
    for (int i = 1; i <= 5; ++i) {
        pair |= b(i) << i;
    }
    uint32_t more = b(12) | b(13) << 1 | b(14) << 2;
    for (int i = 16; i <= 20; ++i) {
        more |= b(i) << (i - 13);
    }
    orv::StoreLe(d + 266, uint16_t(pair));
    d[268] = uint8_t(more);
}

uint32_t UnpackDiskFlags(const uint8_t* d) {
    const uint32_t pair = Le16(d + 266);
    const uint32_t more = d[268];
    auto p = [pair](int i) -> uint32_t { return (pair >> i) & 1; };
    uint32_t f = (p(0) & p(1)) | p(7) << 6 | p(9) << 8 | p(10) << 9 | p(14) << 10 | p(15) << 11;
    for (int i = 1; i <= 5; ++i) {
        f |= p(i) << i;
    }
    f |= (more & 7) << 12;
    f |= (more >> 3) << 16;
    return f;
}

void ReadLargeDisk(const uint8_t* d, DI* info) {
    for (const Field& f : kDiskFields) {
        std::memcpy(info->raw + f.rec, d + f.desc, f.size);
    }
    info->set_u32(DI::kOffBiosNumber, Le32(d) + 128);
    info->set_u32(DI::kOffDiskMark, Le32(d + 138));
    const uint32_t pair = Le16(d + 266);
    const uint32_t flags = UnpackDiskFlags(d);
    const bool dynamicOnly = (pair & 2) != 0 && (pair & 1) == 0;
    info->set_u32(DI::kOffDiskFlags, flags);
    info->set_u8(DI::kOffDiskFlagsHigh, dynamicOnly ? 1 : 0);
    if ((flags & 4) != 0) {
        std::memcpy(info->raw + DI::kOffLayoutId, d + 4370, 16);
        info->set_u8(DI::kOffRetained, d[4386]);
    } else {
        info->set_u32(DI::kOffPrimaryCount, Le32(d + 4370));
        info->set_u32(DI::kOffLogicalCount, Le32(d + 4374));
    }
    if ((flags & 2) != 0 && dynamicOnly) {
        std::memcpy(info->raw + DI::kOffDynamicId, d + 4882, 16);
        info->set_u8(DI::kOffDynRetained, d[4898]);
    }
}

void ReadCompactDisk(const uint8_t* d, DI* info, bool layoutFlag) {
    const uint32_t number = uint32_t(d[0] - 128);
    const uint32_t total = Le32(d + 12);
    const uint32_t divisor = Le32(d + 24);
    info->set_u32(DI::kOffDiskNumber, number);
    info->set_u32(16, number);
    info->set_u64(DI::kOffCylinders, Le32(d + 16));
    info->set_u32(DI::kOffSectorsPerCylinder, total);
    info->set_u32(DI::kOffSectorsPerTrack, divisor);
    if (divisor != 0) {
        info->set_u32(DI::kOffHeads, total / divisor);
    }
    info->set_u32(DI::kOffBytesPerSector, 512);
    info->set_u64(DI::kOffChsSectors, Le32(d + 8));
    info->set_u64(DI::kOffFullSectors, Le32(d + 8));
    info->set_u32(DI::kOffId, 5);
    info->set_u32(36, 0);
    info->set_u32(40, Le32(d + 81));
    if (layoutFlag) {
        info->set_u32(DI::kOffDiskFlags, 4);
        info->set_u8(DI::kOffRetained, (Le32(d + 2) >> 25) & 1);
    } else {
        info->set_u32(DI::kOffDiskFlags, 0);
    }
}

}  // namespace

uint32_t CArchivePartMinSize::GetPartMinSize(_PARTITION_INFO* info) {
    uint64_t minimum = 0;
    uint64_t second = 0;
    if (m_archive == nullptr || info == nullptr || !m_archive->GetPartMinSize(&minimum, &second)) {
        return api::kEngBadParam;
    }
    info->set_u64(PI::kOffMinSize, minimum);
    if (info->u8(PI::kOffFSType) == 2) {
        info->set_u64(PI::kOffMinSizeSaveFs, second);
    }
    return api::kOk;
}

uint32_t FillPartHandleFromInfo(uint8_t* desc, size_t size, const _PARTITION_INFO* info) {
    if (desc == nullptr || info == nullptr) {
        return api::kEngBadParam;
    }
    if (size < kLargePartDescSize) {
        return api::kEngParamTooSmall;
    }
    std::memset(desc, 0, kLargePartDescSize);
    for (const Field& f : kPartFields) {
        std::memcpy(desc + f.desc, info->raw + f.rec, f.size);
    }
    const uint64_t dyn = (1ull << 10) | (1ull << 22);
    if ((info->u64(PI::kOffPartFlags) & dyn) == dyn) {
        for (const Field& f : kPartDynFields) {
            std::memcpy(desc + f.desc, info->raw + f.rec, f.size);
        }
    }
    return api::kOk;
}

uint32_t FillPartHandle(CPartition* part, uint8_t* desc, size_t size) {
    if (part == nullptr || desc == nullptr) {
        return api::kEngBadParam;
    }
    // The record as it is now, not as it was last asked for.
    _PARTITION_INFO info;
    const uint32_t rc = part->GetInfo(&info, 0, 0, 0);
    if (rc != api::kOk) {
        return rc;
    }
    return FillPartHandleFromInfo(desc, size, &info);
}

uint32_t FillDiskHandleFromInfo(uint8_t* desc, size_t size, const _DISK_INFO* info) {
    if (desc == nullptr || info == nullptr) {
        return api::kEngBadParam;
    }
    if (size < kLargeDiskDescSize) {
        return api::kEngParamTooSmall;
    }
    std::memset(desc, 0, kLargeDiskDescSize);
    for (const Field& f : kDiskFields) {
        std::memcpy(desc + f.desc, info->raw + f.rec, f.size);
    }
    const uint32_t flags = info->u32(DI::kOffDiskFlags);
    PackDiskFlags(flags, desc);
    if ((flags & 4) != 0) {
        std::memcpy(desc + 4370, info->raw + DI::kOffLayoutId, 16);
        desc[4386] = info->u8(DI::kOffRetained);
    } else {
        std::memcpy(desc + 4370, info->raw + DI::kOffPrimaryCount, 4);
        std::memcpy(desc + 4374, info->raw + DI::kOffLogicalCount, 4);
    }
    if ((flags & 2) != 0 && (info->u8(DI::kOffDiskFlagsHigh) & 1) != 0) {
        std::memcpy(desc + 4882, info->raw + DI::kOffDynamicId, 16);
        desc[4898] = info->u8(DI::kOffDynRetained);
    }
    return api::kOk;
}

uint32_t FillDiskHandle(CDisk* disk, uint8_t* desc, size_t size) {
    if (disk == nullptr || desc == nullptr) {
        return api::kEngBadParam;
    }
    _DISK_INFO info;
    const uint32_t rc = disk->GetInfo(&info);
    if (rc != api::kOk) {
        return rc;
    }
    return FillDiskHandleFromInfo(desc, size, &info);
}

uint32_t FillPartInfoFromHandle(const uint8_t* desc, size_t size, _PARTITION_INFO* info, bool large,
                                IArcPartMinSize* arc) {
    if (desc == nullptr || info == nullptr) {
        return api::kEngBadParam;
    }
    if (size < (large ? kLargePartDescSize : kCompactPartDescSize)) {
        return api::kEngParamTooSmall;
    }
    // Built aside, so that a refused descriptor leaves the caller's record.
    _PARTITION_INFO out;
    ClearRecord(&out);
    const uint32_t rc = large ? ReadLargePart(desc, &out) : ReadCompactPart(desc, &out);
    if (rc != api::kOk) {
        return rc;
    }
    FinishPart(&out, arc);
    *info = out;
    return api::kOk;
}

uint32_t FillDiskInfoFromHandle(const uint8_t* desc, size_t size, _DISK_INFO* info, bool large,
                                bool layoutFlag) {
    if (desc == nullptr || info == nullptr) {
        return api::kEngBadParam;
    }
    if (size < (large ? kLargeDiskDescSize : kCompactDiskDescSize)) {
        return api::kEngParamTooSmall;
    }
    if (desc[0] < 128 && !large) {
        return api::kEngBadArchive;
    }
    _DISK_INFO out;
    ClearRecord(&out);
    if (large) {
        ReadLargeDisk(desc, &out);
    } else {
        ReadCompactDisk(desc, &out, layoutFlag);
    }
    out.set_u32(DI::kOffDiskFlags, out.u32(DI::kOffDiskFlags) & ~uint32_t{1u << 6});
    std::memcpy(out.raw + DI::kOffMinSize, out.raw + DI::kOffChsSectors, 8);
    std::memcpy(out.raw + DI::kOffSize, out.raw + DI::kOffChsSectors, 8);
    out.set_u8(2738, out.u8(2738) | 0x08);
    *info = out;
    return api::kOk;
}
