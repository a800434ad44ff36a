// The partition information record: its fill from the model, corrections
// from a caller's copy, the format and conversion parameters and the small
// tables the record uses.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "base/guid_text.h"
#include "core/api/result_codes.h"
#include "disk.h"
#include "extended.h"
#include "model_root.h"
#include "part.h"
#include "teletype.h"
#include "zodure/zodure.h"

namespace {

using I = _PARTITION_INFO;

bool IsZeroGuid(const uint8_t* g) {
    for (int i = 0; i < 16; ++i) {
        if (g[i] != 0) {
            return false;
        }
    }
    return true;
}

bool SameGuid(const uint8_t* bytes, const char* text) {
    base::Guid g{};
    if (!base::ParseGuid(text, &g)) {
        return false;
    }
    static_assert(sizeof g == 16);
    return std::memcmp(bytes, &g, 16) == 0;
}

// The previous or next used entry of the partition's own list.
CPartition* UsedNeighbour(CPartition* part, bool forward) {
    CPartition* p = part;
    for (;;) {
        p = forward ? p->GetNextPartition() : p->GetPrevPartition();
        if (p == nullptr) {
            return nullptr;
        }
        if (!p->IsFreeSpace()) {
            return p;
        }
    }
}

// Format-capability bits and the type codes asked for them.
struct CapBit {
    uint8_t bit;
    uint8_t type;
};
constexpr CapBit kCapBits[] = {
    {0, kFsFat16}, {1, kFsFat32}, {3, kFsNtfs},   {4, kFsExt2}, {6, kFsSwap2},  {8, kFsApfs},
    {9, kFsHfs},   {12, kFsReFs}, {13, kFsReFs3}, {14, kFsXfs}, {15, kFsBtrFs},
};

}  // namespace

uint8_t CPartition::GetSerialNumberBytes(uint8_t type) {
    switch (type) {
        case kFsFat16:
        case kFsFat12:
        case kFsFat32:
        case kFsExFat:
            return 4;
        case kFsApfs:
        case kFsExt2:
        case kFsSwap:
        case kFsSwap2:
        case kFsExt3:
        case kFsExt4:
        case kFsXfs:
        case kFsBtrFs:
            return 16;
        default:
            return 8;
    }
}

uint8_t CPartition::GetLabelSymbols(uint8_t type) {
    switch (type) {
        case kFsFat16:
        case kFsFat12:
        case kFsFat32:
            return 11;
        case kFsApfs:
        case kFsNtfs:
        case kFsHfs:
        case kFsReFs:
        case kFsReFs3:
            return 32;
        case kFsExt2:
        case kFsExt3:
        case kFsExt4:
        case kFsExFat:
            return 15;
        case kFsXfs:
            return 12;
        case kFsBtrFs:
            return 255;
        default:
            return 16;
    }
}

const char* CPartition::GetGptPartTypeDesc(const uint8_t* guid) {
    struct Row {
        const char* type;
        int32_t message;
    };
    static constexpr Row kRows[] = {
        {"DC3AA867-F13F-4A13-5645-524944414EBC", 1883},
        {nullptr, 1884},  // all zero
        {"DE94BBA4-06D1-4D40-A16A-BFD50179D6AC", 1885},
        {"C12A7328-F81F-11D2-BA4B-00A0C93EC93B", 1886},
        {"EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", 1887},
        {"48465300-0000-11AA-AA11-00306543ECAC", 1888},
        {"7C3457EF-0000-11AA-AA11-00306543ECAC", 1889},
        {"426F6F74-0000-11AA-AA11-00306543ECAC", 1892},
        {"21686148-6449-6E6F-744E-656564454649", 1893},
        {"024DEE41-33E7-11D3-9D69-0008C781F39F", 1894},
        {"E3C9E316-0B5C-4DB8-817D-F92DF00215AE", 1895},
        {"0FC63DAF-8483-4772-8E79-3D69D8477DE4", 1896},
        {"A19D880F-05FC-4D3B-A006-743F0F84911E", 1897},
        {"0657FD6D-A4AB-43C4-84E5-0933C84B4F4F", 1898},
        {"E6D6D379-F507-44C2-A23C-238F2A3DF928", 1899},
        {"AF9B60A0-1431-4F62-BC68-3311714A69AD", 1900},
        {"5808C8AA-7E8F-42E0-85D2-E1E90434CFB3", 1901},
        {"AA31E02A-400F-11DB-9590-000C2911D1B8", 1890},
        {"9D275380-40AD-11DB-BF97-000C2911D1B8", 1891},
        {"5361644D-6163-11AA-AA11-00306543ECAC", 1902},
    };
    if (guid == nullptr) {
        return "";
    }
    for (const Row& row : kRows) {
        if (row.type == nullptr ? IsZeroGuid(guid) : SameGuid(guid, row.type)) {
            const char* text = getMessage(row.message);
            return text != nullptr ? text : "";
        }
    }
    return "";
}

const char* CPartition::GetLdmPartTypeDesc(uint32_t flags) {
    struct Row {
        uint32_t bit;
        int32_t message;
    };
    static constexpr Row kRows[] = {{4, 360},    {8, 361}, {0x10, 362},
                                    {0x20, 363}, {2, 359}, {1, 358}};
    int32_t message = 357;
    for (const Row& row : kRows) {
        if (flags & row.bit) {
            message = row.message;
            break;
        }
    }
    const char* text = getMessage(message);
    return text != nullptr ? text : "";
}

const char* CPartition::GetLvmPartTypeDesc(uint32_t type) {
    static constexpr int32_t kMessages[] = {357, 358, 362, 364, 365, 361, 366};
    const char* text = getMessage(type <= 6 ? kMessages[type] : 357);
    return text != nullptr ? text : "";
}

uint32_t CPartition::GetFormatFlags(uint32_t type, ACT_FLAGS* flags) {
    if (flags == nullptr) {
        return api::kEngBadParam;
    }
    *flags = ACT_FLAGS{};
    switch (type) {
        case kFsFat16:
        case kFsFat12:
        case kFsFat32:
        case kFsNtfs:
        case kFsExt2:
        case kFsExt3:
        case kFsHfs:
        case kFsExt4:
        case kFsExFat:
        case kFsReFs:
        case kFsReFs3:
            flags->W = 0x1100000;
            break;
        default:
            break;
    }
    return 0;
}

uint32_t CPartition::GetFormatInfo(_PARTITION_INFO* info) {
    if (info == nullptr) {
        return api::kEngBadParam;
    }
    uint8_t type = info->u8(I::kOffFSType);
    if (type == kFsBackupHaven) {
        type = kFsNtfs;
    }
    uint32_t minCluster = 0;
    uint32_t maxCluster = 0;
    uint32_t defCluster = 0;
    uint32_t extra = 0;
    if (GetFormatVozdSdkParams(type, &minCluster, &maxCluster, &extra, &defCluster) != 0) {
        return api::kEngUnknownPartType;
    }
    uint32_t cluster = defCluster;
    info->set_u32(I::kOffMaxCluster, maxCluster);
    info->set_u32(I::kOffMinCluster, minCluster);
    info->set_u32(I::kOffClusterExtra, extra);
    uint32_t reserved = 1;
    uint32_t root = 512;
    uint32_t limits[4] = {1, 1, 512, 512};
    uint8_t fats = 2;
    if (type == kFsFat16) {
        if (minCluster <= 8 && maxCluster >= 16) {
            cluster = 16;
        }
    } else if (type == kFsFat32) {
        const uint64_t size = GetVolumeSize();
        cluster = size <= 0x7FFFF ? 4 : size <= 0xFFFFFF ? 8 : size <= 0x1FFFFFF ? 16 : 32;
    } else if (type == kFsNtfs) {
        fats = 0;
        reserved = 8;
        root = 16;
        limits[0] = limits[1] = 8;
        limits[2] = limits[3] = 16;
        const uint64_t fsSize = info->u64(I::kOffFsSize);
        if (fsSize != 0) {
            limits[3] = fsSize >= 0x3FFFFFFFCull ? 0xFFFFFFFFu : uint32_t(fsSize / 4);
        }
    }
    cluster = std::min(cluster, maxCluster);
    info->set_u32(I::kOffClusterSize, cluster);
    info->set_u32(I::kOffReservedSectors, reserved);
    info->set_u32(I::kOffRootEnries, root);
    for (int i = 0; i < 4; ++i) {
        info->set_u32(I::kOffFormatParams + 4 * size_t(i), limits[i]);
    }
    info->set_u8(I::kOffFATCount, fats);
    return 0;
}

uint32_t CPartition::GetConvertInfo(_PARTITION_INFO* info) {
    if (info == nullptr) {
        return api::kEngBadParam;
    }
    GetFormatInfo(info);
    auto* fresh = new (std::nothrow) _PARTITION_INFO{};
    if (fresh == nullptr) {
        return api::kEngNoMemory;
    }
    const uint32_t r = GetInfo(fresh, 0, 0, 0);
    if (r != 0) {
        delete fresh;
        return r;
    }
    if (info->u32(I::kOffClusterSize) == 0) {
        info->set_u32(I::kOffClusterSize, fresh->u32(I::kOffClusterSize));
    }
    uint16_t targets = 0;
    bool known = true;
    switch (info->u8(I::kOffFSType)) {
        case kFsFat16:
        case kFsFat12:
        case kFsFat32:
            targets = 1u << 0 | 1u << 1 | 1u << 3 | 1u << 11;
            break;
        case kFsApfs:
            targets = 1u << 8 | 1u << 9;
            break;
        case kFsNtfs:
            targets = 1u << 0 | 1u << 1 | 1u << 3 | 1u << 9 | 1u << 11 | 1u << 12 | 1u << 13;
            break;
        case kFsExt2:
        case kFsExt3:
        case kFsExt4:
            targets = 1u << 4 | 1u << 7 | 1u << 10;
            break;
        case kFsHfs:
            targets = 1u << 3 | 1u << 8 | 1u << 9 | 1u << 11;
            break;
        case kFsExFat:
            targets = 1u << 0 | 1u << 1 | 1u << 3 | 1u << 9 | 1u << 11;
            break;
        case kFsReFs:
        case kFsReFs3:
            targets = 1u << 3 | 1u << 12 | 1u << 13;
            break;
        case kFsXfs:
            targets = 1u << 14;
            break;
        case kFsBtrFs:
            targets = 1u << 15;
            break;
        default:
            known = false;
            break;
    }
    uint16_t word = info->u16(I::kOffConvert);
    if (known) {
        word = uint16_t(word | targets);
    }
    // Only what the formatter takes survives; bit 11 never does.
    const uint16_t caps = fresh->u16(I::kOffFormatTypes);
    const uint16_t checked = 0xF79B;  // bits 0, 1, 3, 4, 7 to 10, 12 to 15
    word = uint16_t((word & ~checked) | (word & checked & caps));
    word = uint16_t(word & ~(1u << 11));
    info->set_u16(I::kOffConvert, word);
    delete fresh;
    return 0;
}

void CPartition::CorrectInfo(const _PARTITION_INFO* info) {
    if (info == nullptr) {
        return;
    }
    I& r = m_info;
    r.set_u8(I::kOffPartMbrType, info->u8(I::kOffPartMbrType));
    r.set_u8(I::kOffHiddenMbrType, info->u8(I::kOffHiddenMbrType));
    r.set_u8(I::kOffFSType, info->u8(I::kOffFSType));
    r.set_u8(I::kOffFATCount, info->u8(I::kOffFATCount));
    r.set_u32(I::kOffReservedSectors, info->u32(I::kOffReservedSectors));
    r.set_u32(I::kOffRootEnries, info->u32(I::kOffRootEnries));
    r.set_u32(I::kOffClusterSize, info->u32(I::kOffClusterSize));
    std::memcpy(r.raw + I::kOffPartFlags, info->raw + I::kOffPartFlags, 24);
    std::memcpy(r.raw + I::kOffActions, info->raw + I::kOffActions, 16);
    std::memcpy(r.raw + I::kOffVolumeLabel, info->raw + I::kOffVolumeLabel, I::kVolumeLabelSize);
    const uint64_t from = info->u32(I::kOffSectorSize);
    const uint64_t own = GetSectorSize();
    if (from != 0 && own != 0) {
        auto convert = [&](uint64_t v) { return (v * from + own - 1) / own; };
        r.set_u64(I::kOffUsedSize, convert(info->u64(I::kOffUsedSize)));
        r.set_u64(I::kOffMinSize, convert(info->u64(I::kOffMinSize)));
    }
    if (m_pFileSystem != nullptr) {
        m_pFileSystem->SetInfo(&r);
    }
    GetInfo(nullptr, 0, 0, 0);
}

uint32_t CPartition::ReinitInfo(bool quiet) {
    if (!quiet) {
        CStub1Teletype(0, 858);
    }
    auto* fresh = new (std::nothrow) _PARTITION_INFO{};
    if (fresh == nullptr) {
        return api::kEngNoMemory;
    }
    uint32_t r = GetInfo(fresh, 0, 0, 0);
    if (r == 0 && m_pFileSystem == nullptr) {
        r = kBioErrInternal;
    }
    if (r == 0) {
        m_pFileSystem->Destroy();
        r = m_pFileSystem->Create(fresh, nullptr);
    }
    delete fresh;
    return r;
}

uint32_t CPartition::GetInfo(_PARTITION_INFO* info, int detectWindows, int flags, int bitlocker) {
    (void)detectWindows;  // no Windows installations are examined here
    I& r = m_info;
    const uint32_t request = info != nullptr ? info->u32(I::kOffRequestFlags) : 0;
    const uint64_t otherHandle = info != nullptr ? info->u64(I::kOffReference) : 0;
    CPartition* other = nullptr;
    CDisk* disk = nullptr;
    uint32_t result = 0;
    if (otherHandle != 0) {
        uint32_t error = 0;
        other = GetStubObj<CPartition>(GetStubMan(), otherHandle, nullptr, &error, 0, nullptr);
        if (other == nullptr) {
            result = api::kEngPartNotValid;
        } else {
            disk = other->GetDisk();
        }
    } else {
        disk = GetDisk();
    }
    if (result == 0 && disk == nullptr) {
        result = CDisk::kNotValid;
    }
    if (result == 0) {
        result = FillInfo(disk, flags);
    }
    if (info == nullptr) {
        return result;
    }
    std::memmove(info->raw, r.raw, sizeof info->raw);
    if (other != nullptr) {
        info->set_u64(I::kOffReference, otherHandle);
        ObjID_tag id{};
        if (other->GetID(&id) == 0) {
            std::memcpy(info->raw + I::kOffId, &id, sizeof id);
        }
        info->set_u64(I::kOffMinStart, other->GetStart());
        info->set_u64(I::kOffMaxEnd, other->GetEnd());
    }
    if (bitlocker) {
        for (int i = 0; i < 3; ++i) {
            info->set_u32(I::kOffBitlockerUnlocked + 4 * size_t(i), m_bitlocker[i] == 1 ? 1 : 0);
        }
        if (info->u8(I::kOffPartMbrType) == 0xBC ||
            SameGuid(m_gptTypeGuid, "DC3AA867-F13F-4A13-5645-524944414EBC")) {
            info->set_u8(I::kOffFSType, kFsBackupHaven);
        }
    }
    if (request & (1u << 25)) {
        info->set_u8(I::kOffHiddenMbrType, GetTypeHidden(info->u8(I::kOffPartMbrType)));
    }
    return result;
}

uint32_t CPartition::FillInfo(CDisk* disk, int flags) {
    I& r = m_info;
    // The file system's own fields.
    if (m_pFileSystem != nullptr) {
        const I& fs = *m_pFileSystem->GetInfoPtr();
        if (&fs != &r) {
            r.set_u8(I::kOffFSType, fs.u8(I::kOffFSType));
            r.set_u64(I::kOffMinSizeSaveFs, fs.u64(I::kOffMinSizeSaveFs));
            std::memcpy(r.raw + I::kOffReservedSectors, fs.raw + I::kOffReservedSectors, 21);
            r.set_u64(I::kOffFsSize, fs.u64(I::kOffFsSize));
            std::memcpy(r.raw + I::kOffSerialBytes, fs.raw + I::kOffSerialBytes,
                        I::kSerialBytesSize);
        }
    }
    const uint8_t fsType = r.u8(I::kOffFSType);
    r.set_u32(I::kOffDiskIndex, disk->GetDiskBIOSNumber() - 0x80);
    r.set_u32(I::kOffPartNumber, GetPartNumber());
    r.set_u32(I::kOffVolumeNumber, GetVolumeNumber());
    r.set_u32(I::kOffLinuxNumber, GetLinuxNumber());
    r.set_u8(I::kOffSerialLength, GetSerialNumberBytes(fsType));
    r.SetText(I::kOffVolumeLabel, I::kVolumeLabelSize, m_label);
    r.set_u8(I::kOffLabelMax, GetLabelSymbols(fsType));

    std::memset(r.raw + I::kOffDeviceName, 0, I::kDeviceNameSize);
    if (IsFreeSpace()) {
        r.set_u16(I::kOffDeviceCode, 0x100);
        m_mountPath[0] = '\0';
    } else {
        const auto device = uint16_t(((disk->GetDiskNumber() + 1) << 8) + GetLinuxNumber());
        r.set_u16(I::kOffDeviceCode, device);
        if (IVolumeLocks* volumes = Layers().Volumes()) {
            char name[I::kDeviceNameSize + 1] = {};
            volumes->PartName(device, 0, name, sizeof name);
            r.SetText(I::kOffDeviceName, I::kDeviceNameSize, BsdNameOf(name));
            // The system's answer fills an empty path; one the engine set stays.
            char path[I::kMountPointSize + 1] = {};
            volumes->PartMount(device, 0, path, sizeof path);
            if (path[0] != '\0' && m_mountPath[0] == '\0') {
                std::snprintf(m_mountPath, sizeof m_mountPath, "%s", path);
            }
        }
    }
    r.SetText(I::kOffMountPoint, I::kMountPointSize, m_mountPath);

    r.set_u8(I::kOffPartMbrType, GetTypeUnHidden(m_entry.type));
    r.set_u8(I::kOffHiddenMbrType, m_entry.type);

    r.set_u64(I::kOffSelf, GetHandle());
    ObjID_tag id{};
    if (GetID(&id) == 0) {
        std::memcpy(r.raw + I::kOffId, &id, sizeof id);
    }
    r.set_u32(I::kOffIdWord, id.mbrSignature);
    r.set_u64(I::kOffDiskHandle, disk->GetHandle());
    r.set_u64(I::kOffExtendedHandle,
              !IsPrimary() && m_pExtended != nullptr ? m_pExtended->GetHandle() : 0);
    r.set_u64(I::kOffRelativeSector, GetRelativeSector());
    r.set_u64(I::kOffNewStart, GetStart());
    r.set_u64(I::kOffEnd, GetEnd());
    r.set_u64(I::kOffSize, GetSize());
    auto chs = [&](size_t off, uint64_t lba) {
        r.set_u64(off, disk->GetPhysicalCylinder(lba));
        r.set_u32(off + 8, GetSide(lba));
        r.set_u32(off + 12, GetSector(lba));
    };
    chs(I::kOffStartCylinder, GetStart());
    chs(I::kOffEndCylinder, GetEnd());
    r.set_u32(I::kOffSectorSize, GetSectorSize());
    r.set_u64(I::kOffVolumeSize, GetVolumeSize());
    r.set_u64(I::kOffVolumeFsSize, GetVolumeFSSize());
    r.set_u64(I::kOffVolumeUsedSize, GetUsedSize());

    // State flags: the named bits are decided here, the others kept.
    uint64_t state = r.u64(I::kOffPartFlags);
    state &= ~((1ull << 10) | (1ull << 14) | (1ull << 17) | (1ull << 22) | (1ull << 23));
    auto put = [&state](uint64_t bit, bool on) { state = on ? state | bit : state & ~bit; };
    put(kPartFlagPrimary, IsPrimary());
    put(kPartFlagExtended, IsExtended());
    put(kPartFlagHidden, IsHidden());
    put(kPartFlagBootable, IsBootable());
    put(kPartFlagFreeSpace, IsFreeSpace());
    put(kPartFlagError, IsError());
    put(kPartFlagLba, (m_entry.flags & kEntryFromFDisk) != 0 ||
                          GetEnd() >= disk->GetPhysicalGeometry().totalSectors);
    CPartition* physical = GetPhysicalPartition();
    CDisk* physicalDisk = physical != nullptr ? physical->GetDisk() : nullptr;
    put(kPartFlagOnline,
        physicalDisk != nullptr && (physicalDisk->GetFlags() & kDiskFlagOffline) == 0);
    put(kPartFlagDirty, IsFsDirty());
    put(kPartFlagSupported, IsSupported());
    put(kPartFlagSystem, IsSystem());
    put(kPartFlagMsr, IsMsr());
    put(kPartFlagBitlocker, IsEncryptedByBitlocker());
    put(kPartFlagBitlockerUnlocked, IsUnlockedBitlocker());
    if (disk->DiskType == kDiskGpt) {
        state |= kPartFlagGptDisk;
        put(kPartFlagRetained, disk->DiskRetained != 0);
        std::memcpy(r.raw + I::kOffDiskGptGuid, disk->GetDiskGptGUID(), 16);
        std::memcpy(r.raw + I::kOffPartGuid, m_gptGuid, 16);
        std::memcpy(r.raw + I::kOffPartTypeGuid, m_gptTypeGuid, 16);
        r.set_u32(I::kOffGptEntryWord, m_gptEntryNumber);
        r.set_u64(I::kOffGptAttributes, m_gptAttributes);
        r.SetText(I::kOffGptTypeName, I::kGptTypeNameSize, GetGptPartTypeDesc(m_gptTypeGuid));
    } else if (disk->DiskType == kDiskApt) {
        state |= kPartFlagAptDisk;
    }
    if (IsExtended()) {
        r.set_u64(I::kOffUsedSize, ~uint64_t{0});
        state &= ~kPartFlagFormatted;
    }
    r.set_u64(I::kOffPartFlags, state);

    if (!IsFreeSpace()) {
        std::memset(r.raw + I::kOffFormatTypes, 0, 8);
        uint16_t caps = 0;
        auto takes = [this](uint8_t type) {
            uint32_t a = 0, b = 0, c = 0, d = 0;
            return GetFormatVozdSdkParams(type, &a, &b, &c, &d) == 0;
        };
        for (const CapBit& cap : kCapBits) {
            if (!takes(cap.type)) {
                continue;
            }
            caps = uint16_t(caps | 1u << cap.bit);
            if (cap.bit == 4) {
                caps = uint16_t(caps | (takes(kFsExt3) ? 1u << 7 : 0u) |
                                (takes(kFsExt4) ? 1u << 10 : 0u));
            } else if (cap.bit == 6 && takes(kFsSwap)) {
                caps = uint16_t(caps | 1u << 5);
            }
        }
        if (disk->IsDynamic() && disk->DiskType == kDiskMbr) {
            caps = uint16_t(caps & ~(1u << 9));
        }
        r.set_u16(I::kOffFormatTypes, caps);
    }
    std::memset(r.raw + I::kOffConvert, 0, 8);
    r.set_u32(I::kOffWinVersionFlags, 0);

    // Sizes and the range the partition may move and resize in.
    const uint64_t given = RecordMinSize();
    const uint64_t minimum = GetMinSize(disk, 1);
    r.set_u64(I::kOffUsedSize, IsExtended() ? ~uint64_t{0} : GetUsedSize());
    const uint64_t first = GetStart();
    const uint64_t last = GetEnd();
    auto correct = [&](uint64_t a) {
        return IsExtended()  ? disk->CorrectExtendedStart(a)
               : IsPrimary() ? disk->CorrectPrimaryStart(a)
                             : disk->CorrectLogicalStart(a);
    };
    r.set_u64(I::kOffCylinderBytes, disk->GetPhysicalCylinderSize() * GetSectorSize());
    CPartition* before = GetPrevPartition();
    CPartition* after = GetNextPartition();
    uint64_t lowStart =
        correct(before != nullptr && before->IsFreeSpace() ? before->GetStart() : first);
    lowStart = std::min(lowStart, first);
    uint64_t reach = after != nullptr && after->IsFreeSpace() ? after->GetEnd() : last;
    if (disk->DiskType == kDiskGpt && IsRetained()) {
        reach = std::min<uint64_t>(reach, 0xFFFFFFFFull);
    }
    reach = std::max(reach, last);
    uint64_t highStart = reach + 1 >= minimum ? correct(reach - minimum + 1) : first;
    if (highStart < first) {
        highStart = first;
    }
    const uint64_t span = minimum == 0 || reach + 1 < highStart ? 0 : reach + 1 - highStart;
    const uint64_t lowEnd =
        std::min(disk->CorrectPartitionEnd(lowStart + (minimum != 0 ? minimum - 1 : 0)), last);
    const uint64_t maxFs = GetMaxFSSize(false);
    uint64_t largest = std::max(disk->CorrectPartitionEnd(reach), last) - lowStart + 1;
    largest = std::min(largest, maxFs);
    r.set_u64(I::kOffMinSize, minimum);
    m_minSizeShown = minimum;
    m_minSizeGiven = given;
    r.set_u64(I::kOffMaxSize, largest);
    r.set_u64(I::kOffMinStart, lowStart);
    r.set_u64(I::kOffMaxStart, highStart);
    r.set_u64(I::kOffMinEnd, lowEnd);
    r.set_u64(I::kOffMaxEnd, highStart + span - 1);
    r.set_u64(I::kOffMaxFsSize, maxFs);
    r.set_u64(I::kOffMinFsSize, std::min(GetMinFSSize(nullptr), minimum));

    if (IsNTFS()) {
        r.set_u16(I::kOffNtfsVersion, m_ntfsVersion);
    }
    CPartition* prevUsed = UsedNeighbour(this, false);
    CPartition* nextUsed = UsedNeighbour(this, true);
    r.set_u64(I::kOffPrevHandle, prevUsed != nullptr ? prevUsed->GetHandle() : 0);
    r.set_u64(I::kOffNextHandle, nextUsed != nullptr ? nextUsed->GetHandle() : 0);

    ACT_FLAGS act{};
    const uint32_t result = GetActionFlags(&act, flags);
    std::memcpy(r.raw + I::kOffActions, &act, sizeof act);
    if (!IsFreeSpace() && m_pPhysical != nullptr && (act.W & (1ull << 9)) == 0) {
        // Not movable: the range is pinned to the present start.
        const uint64_t pinned = largest == 0 ? 0 : largest + lowStart - first;
        r.set_u64(I::kOffMinStart, first);
        r.set_u64(I::kOffMaxStart, first);
        r.set_u64(I::kOffMaxSize, pinned);
        r.set_u64(I::kOffMaxEnd, first + pinned - 1);
    }
    return result;
}
