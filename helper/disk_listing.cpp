#include "helper/disk_listing.h"

#include <cstdio>

#include "base/guid_text.h"
#include "helper/orv_engine.h"
#include "iokit/iokit.h"
#include "syslog/syslog.h"

using namespace orvact;

namespace {

const TypeGuid kEfiSystem = typeGuid("C12A7328-F81F-11D2-BA4B-00A0C93EC93B");
const TypeGuid kMacTypes[] = {
    typeGuid("48465300-0000-11AA-AA11-00306543ECAC"),  // HFS+
    typeGuid("53746F72-6167-11AA-AA11-00306543ECAC"),  // CoreStorage
    typeGuid("7C3457EF-0000-11AA-AA11-00306543ECAC"),  // APFS
};
// Partitions between macOS and Windows that are not the right partition.
const TypeGuid kSkippedTypes[] = {
    typeGuid("E3C9E316-0B5C-4DB8-817D-F92DF00215AE"),  // Microsoft reserved
    typeGuid("DE94BBA4-06D1-4D40-A16A-BFD50179D6AC"),  // Windows recovery
    typeGuid("426F6F74-0000-11AA-AA11-00306543ECAC"),  // Apple Boot
};

template <size_t N>
bool TypeIn(const _PARTITION_INFO& p, const TypeGuid (&types)[N]) {
    for (const TypeGuid& t : types) {
        if (p.equals(_PARTITION_INFO::kTypeGuid, t.data())) {
            return true;
        }
    }
    return false;
}

uint64_t Bytes(const _PARTITION_INFO& p, Field sectors) {
    return p.u64(sectors) * p.u32(_PARTITION_INFO::kSectorSize);
}

}  // namespace

TypeGuid typeGuid(const char* text) {
    base::Guid g{};
    base::ParseGuid(text, &g);
    TypeGuid bytes;
    base::StoreGuid(bytes.data(), g);
    return bytes;
}

const char* redistributionRefusalText(int32_t reason) {
    static const char* const kTexts[] = {
        "operation is allowed",
        "left partition is erroneous",
        "left partition is freespace",
        "left partition is extended",
        "left partition is not formated or CSPV/APFSPS",
        "left partition is OEM",
        "disk is offline",
        "suitable right part is not found",
        "left partition is not resizable",
        "some intermediate partitions are not movable",
        "right partition is not resizable",
        "right partition is not movable",
        "patcharea allows only HFS+ left partition",
        "the disk is neither MBR nor GPT",
    };
    if (reason < 0 || size_t(reason) >= sizeof kTexts / sizeof kTexts[0]) {
        return "reason is not defined";
    }
    return kTexts[reason];
}

std::string apfsVolumeNames(const std::string& storeBSDName) {
    std::string names;
    plat::io_service_t store = plat::IOServiceGetMatchingService(
        plat::kIOMainPortDefault,
        plat::IOBSDNameMatching(plat::kIOMainPortDefault, 0, storeBSDName.c_str()));
    if (!store) {
        return names;
    }
    plat::io_iterator_t it = 0;
    if (plat::IORegistryEntryCreateIterator(store, plat::kIOServicePlane,
                                            plat::kIORegistryIterateRecursively, &it) == 0) {
        while (plat::io_object_t entry = plat::IOIteratorNext(it)) {
            plat::io_name_t name = {};
            if (plat::IOObjectConformsTo(entry, "AppleAPFSVolume") &&
                plat::IORegistryEntryGetName(entry, name) == 0) {
                std::string n = name;
                if (!n.empty() && n != "Preboot" && n != "VM" && n != "Recovery") {
                    names += names.empty() ? n : "|" + n;
                }
            }
            plat::IOObjectRelease(entry);
        }
        plat::IOObjectRelease(it);
    }
    plat::IOObjectRelease(store);
    return names;
}

bool loadDisks(OrvEngine& engine, uint64_t disk, const _DISK_INFO& info,
               const std::vector<_PARTITION_INFO>& logicalVolumes,
               const std::map<std::string, std::string>& groupNames, bool* hasNtfs, bool* efiFirst,
               lkDiskRecord* record, uint64_t* leftHandle) {
    const std::string description = info.text(_DISK_INFO::kDescription);
    const std::string description2 = info.text(_DISK_INFO::kDescription2);
    const std::string bsdName = info.text(_DISK_INFO::kBsdName);
    plat::syslog(plat::LOG_INFO, "loadDisks: check started: %s%s - %s\n", description.c_str(),
                 description2.c_str(), bsdName.c_str());
    const uint64_t diskFlags = info.flags();
    if (!(diskFlags & kDiskGpt)) {
        plat::syslog(plat::LOG_INFO, "GPT check failed\n");
        return false;
    }
    if (diskFlags & (kDiskApfsBit35 | kDiskApfsContainer)) {
        record->flags |= kDiskRecordApfsOrCoreStorage;
        engine.setApfsFlag();
    }
    *hasNtfs = engine.hasNtfsPartition(info);

    _PART_FIND_INFO first;
    try {
        first = engine.findPartition(disk, 0);
    } catch (const OrvErrorException& e) {
        // A GPT disk without partitions is not a Boot Camp disk; it must not
        // end the listing of the others.
        if (uint32_t(e.code) != kNothingFound) {
            throw;
        }
        plat::syslog(plat::LOG_INFO, "No other partitions\n");
        return false;
    }
    const _PARTITION_INFO efi = engine.partitionInfo(first.u64(_PART_FIND_INFO::kFound));
    if (efi.u64(_PARTITION_INFO::kNext) == 0) {
        plat::syslog(plat::LOG_INFO, "No other partitions\n");
        return false;
    }
    plat::syslog(plat::LOG_INFO, "Other partitions check passed\n");
    if (!efi.equals(_PARTITION_INFO::kTypeGuid, kEfiSystem.data())) {
        plat::syslog(plat::LOG_INFO, "First partition is not EFI\n");
        return false;
    }
    *efiFirst = true;

    const _PARTITION_INFO left = engine.partitionInfo(efi.u64(_PARTITION_INFO::kNext));
    if (!TypeIn(left, kMacTypes)) {
        plat::syslog(plat::LOG_INFO, "Second partition is not HFS or APFS\n");
        return false;
    }
    const uint64_t leftFlags = left.u64(_PARTITION_INFO::kFlags);
    if (leftFlags & (kPartApfsStore | kPartApfsBit27)) {
        record->flags |= kDiskRecordApfsOrCoreStorage;
        engine.setApfsFlag();
    }

    const _REDISTRIBUTE_INFO limits = engine.redistributionInfo(left.u64(_PARTITION_INFO::kHandle));
    const int32_t reason = limits.i32(_REDISTRIBUTE_INFO::kReason);
    _PARTITION_INFO right;
    if (reason != 0) {
        const char* text = redistributionRefusalText(reason);
        plat::syslog(plat::LOG_CRIT, "Redistribute error: %s (%s%s - %s)\n", text,
                     description.c_str(), description2.c_str(), bsdName.c_str());
        std::printf("Redistribute error: %s (%s%s - %s)\n", text, description.c_str(),
                    description2.c_str(), bsdName.c_str());
        std::fflush(stdout);
        right = engine.findRightPartition(left);
        if (right.u64(_PARTITION_INFO::kHandle) == 0 ||
            !(right.u64(_PARTITION_INFO::kFlags) & kPartErroneous)) {
            plat::syslog(plat::LOG_INFO, "Redistribute is not avaliable for any partition.");
            return false;
        }
        record->flags |= kDiskRecordBadLayout;
        setField(record->diskBSDName, bsdName);
    } else {
        const uint64_t partner = limits.u64(_REDISTRIBUTE_INFO::kPartner);
        if (partner == 0) {
            plat::syslog(plat::LOG_INFO, "Right part check failed.\n");
            return false;
        }
        right = engine.partitionInfo(partner);
        if (right.u8(_PARTITION_INFO::kFsCode) != kFsNtfs) {
            plat::syslog(plat::LOG_INFO, "Right partition is not NTFS\n");
            return false;
        }
    }

    const uint64_t leftSectorSize = left.u32(_PARTITION_INFO::kSectorSize);
    setField(record->diskName, description);
    setField(record->diskDescription, description2);
    record->diskSize =
        uint64_t{info.u32(_DISK_INFO::kBytesPerSector)} * info.u64(_DISK_INFO::kSectorCount);
    record->leftSize = Bytes(left, _PARTITION_INFO::kSectors);
    record->leftMinSize = limits.u64(_REDISTRIBUTE_INFO::kMinSectors) * leftSectorSize;
    record->leftMaxSize = limits.u64(_REDISTRIBUTE_INFO::kMaxSectors) * leftSectorSize;
    record->leftUsed = Bytes(left, _PARTITION_INFO::kUsedSectors);
    record->CSDeadweightSize = 0;
    if (leftFlags & kPartCsPhysicalVolume) {
        setField(record->leftName, left.text(_PARTITION_INFO::kCsGroupName));
        for (const _PARTITION_INFO& lv : logicalVolumes) {
            if (!lv.equals(_PARTITION_INFO::kCsGroupUuid, left.at(_PARTITION_INFO::kCsGroupUuid))) {
                continue;
            }
            setField(record->leftName, lv.text(_PARTITION_INFO::kLabel));
            if (lv.u64(_PARTITION_INFO::kSectors) > left.u64(_PARTITION_INFO::kSectors)) {
                record->CSDeadweightSize = Bytes(lv, _PARTITION_INFO::kSectors) - record->leftSize;
            }
            auto group = groupNames.find(lv.text(_PARTITION_INFO::kCsGroupUuid));
            if (group != groupNames.end()) {
                setField(record->CSBSDName, group->second);
            }
            break;
        }
    } else if (leftFlags & kPartApfsStore) {
        std::string device = left.text(_PARTITION_INFO::kDeviceName);
        setField(record->leftName, apfsVolumeNames(device.substr(device.rfind('/') + 1)));
    } else {
        setField(record->leftName, left.text(_PARTITION_INFO::kLabel));
    }

    // The left partition once more, found by its start on the engine's
    // current manager.
    _PART_FIND_INFO byStart;
    byStart.set_u64(_PART_FIND_INFO::kStart, left.u64(_PARTITION_INFO::kStart));
    byStart.set_u64(_PART_FIND_INFO::kDisk, disk);
    byStart.set_u8(_PART_FIND_INFO::kFlags, kFindByStart);
    engine.act(0, kActFindPartition, byStart.raw, sizeof byStart.raw);
    const _PARTITION_INFO named = engine.partitionInfo(byStart.u64(_PART_FIND_INFO::kFound));
    setField(record->leftBSDName, named.text(_PARTITION_INFO::kDeviceName));

    record->rightSize = Bytes(right, _PARTITION_INFO::kSectors);
    record->rightUsed = Bytes(right, _PARTITION_INFO::kUsedSectors);
    setField(record->rightName, right.text(_PARTITION_INFO::kLabel));
    setField(record->rightBSDName, right.text(_PARTITION_INFO::kDeviceName));

    plat::syslog(plat::LOG_INFO, "Disk %s detected successfully", record->diskName);
    *leftHandle = left.u64(_PARTITION_INFO::kHandle);
    return true;
}

void OrvEngine::probeWindows(const std::vector<uint64_t>& disks, uint8_t* bitLocker,
                             uint8_t* windowsFlags) {
    *bitLocker = 0;
    *windowsFlags = 0;
    bool seenWindows = false;
    for (uint64_t disk : disks) {
        uint64_t partition = 0;
        try {
            partition = findPartition(disk, 0).u64(_PART_FIND_INFO::kFound);
        } catch (const OrvErrorException&) {
            continue;
        }
        while (partition != 0) {
            const _PARTITION_INFO p = partitionInfo(partition, true);
            if (p.u64(_PARTITION_INFO::kFlags) & kPartBitLocker) {
                *bitLocker = 1;
            }
            if (uint8_t flags = uint8_t(p.u32(_PARTITION_INFO::kWindows))) {
                *windowsFlags = flags;
                seenWindows = true;
            }
            if (*bitLocker && seenWindows) {
                return;
            }
            partition = p.u64(_PARTITION_INFO::kNext);
        }
    }
}

std::vector<uint64_t> OrvEngine::listPartitions(const _DISK_INFO& disk) {
    std::vector<uint64_t> handles;
    const uint64_t diskHandle = disk.u64(_DISK_INFO::kHandle);
    auto find = [&](uint32_t primary, uint32_t number, uint64_t* found) {
        _PART_FIND_INFO f;
        f.set_u32(_PART_FIND_INFO::kPrimary, primary);
        f.set_u32(_PART_FIND_INFO::kNumber, number);
        f.set_u64(_PART_FIND_INFO::kDisk, diskHandle);
        f.set_u8(_PART_FIND_INFO::kFlags, kFindHelperFlags);
        if (stubAct(step_, kActFindPartition, f.raw, sizeof f.raw) != 0) {
            return false;
        }
        *found = f.u64(_PART_FIND_INFO::kFound);
        return true;
    };
    uint64_t primary = 0;
    for (uint32_t n = 0; find(1, n, &primary); ++n) {
        _PARTITION_INFO p;
        p.set_u64(_PARTITION_INFO::kHandle, primary);
        if (stubAct(step_, kActPartitionInfo, p.raw, sizeof p.raw) == 0 &&
            (p.u64(_PARTITION_INFO::kFlags) & kPartExtended)) {
            uint64_t logical = 0;
            for (uint32_t m = 0; find(0, m, &logical); ++m) {
                handles.push_back(logical);
            }
        } else {
            handles.push_back(primary);
        }
    }
    return handles;
}

bool OrvEngine::hasNtfsPartition(const _DISK_INFO& disk) {
    for (uint64_t handle : listPartitions(disk)) {
        if (partitionInfo(handle).u8(_PARTITION_INFO::kFsCode) == kFsNtfs) {
            return true;
        }
    }
    return false;
}

_PARTITION_INFO OrvEngine::findRightPartition(const _PARTITION_INFO& left) {
    for (uint64_t h = left.u64(_PARTITION_INFO::kNext); h != 0;) {
        _PARTITION_INFO p = partitionInfo(h);
        if (!TypeIn(p, kSkippedTypes)) {
            return p;
        }
        h = p.u64(_PARTITION_INFO::kNext);
    }
    return _PARTITION_INFO{};
}

void OrvEngine::scanDisks(const std::vector<uint64_t>& disks) {
    records_.clear();
    partitionMap_.clear();
    diskMap_.clear();
    // Found anew each time, like the other flags: a disk that has gone
    // leaves no mark.
    apfs_ = 0;
    probeWindows(disks, &bitLocker_, &windowsFlags_);

    std::vector<_DISK_INFO> infos;
    std::vector<_PARTITION_INFO> logicalVolumes;
    std::map<std::string, std::string> groupNames;
    for (uint64_t disk : disks) {
        infos.push_back(diskInfo(disk));
        const _DISK_INFO& info = infos.back();
        if (!(info.flags() & kDiskCsLogicalVolume)) {
            continue;
        }
        uint64_t found = 0;
        try {
            found = findPartition(disk, 0).u64(_PART_FIND_INFO::kFound);
        } catch (const OrvErrorException& e) {
            // A logical volume the engine shows no partition of names no
            // group; the other disks are still listed.
            if (uint32_t(e.code) != kNothingFound) {
                throw;
            }
            continue;
        }
        _PARTITION_INFO lv = partitionInfo(found);
        if (lv.u64(_PARTITION_INFO::kFlags) & kPartCsLogicalVolume) {
            groupNames[lv.text(_PARTITION_INFO::kCsGroupUuid)] = info.text(_DISK_INFO::kBsdName);
            logicalVolumes.push_back(lv);
        }
    }

    bool anyNtfs = false, anyBootCampShape = false;
    for (size_t i = 0; i < disks.size(); ++i) {
        lkDiskRecord record{};
        bool hasNtfs = false, efiFirst = false;
        uint64_t left = 0;
        const bool listed = loadDisks(*this, disks[i], infos[i], logicalVolumes, groupNames,
                                      &hasNtfs, &efiFirst, &record, &left);
        anyNtfs = anyNtfs || hasNtfs;
        anyBootCampShape = anyBootCampShape || (hasNtfs && efiFirst);
        if (!listed) {
            continue;
        }
        records_.push_back(record);
        if (record.flags & kDiskRecordBadLayout) {
            diskMap_[record.diskBSDName] = objectId(disks[i]);
        } else {
            partitionMap_[record.leftBSDName] = objectId(left);
        }
    }
    listingStatus_ = !anyNtfs ? 3 : !anyBootCampShape ? 2 : 1;
}
