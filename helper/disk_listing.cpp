/*
 * Finds the disks that carry a Boot Camp layout and fills the engine's records, lookup maps and
 * listing status from them. `scanDisks` drives it: it resets the state, probes for Windows and
 * BitLocker, then makes one pass to gather every disk's info and the CoreStorage logical volumes,
 * and a second that puts each disk through `loadDisks`. That check walks the partition chain from
 * the first partition to the right one and calls back into the engine for handles, limits and
 * names. Listed disks end up in one of two maps, which later let the resize and repair operations
 * find their object by BSD name.
 */
#include "helper/disk_listing.h"

#include <cstdio>
#include <cstring>

#include "base/guid_text.h"
#include "helper/orv_engine.h"
#include "iokit/iokit.h"
#include "syslog/syslog.h"

using orv::Le;
using orvact::fieldText;
using orvact::kNothingFound;
using P = _PARTITION_INFO;

namespace {

// These tables are filled by calls to `typeGuid` during static initialisation, so no other static
// initialiser may count on them.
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

// Compares the 16 raw type bytes of the record with each entry. The array length is deduced, so a
// braced list such as `{kEfiSystem}` works as a table of one.
template <size_t N>
bool TypeIn(const _PARTITION_INFO& p, const TypeGuid (&types)[N]) {
    for (const TypeGuid& t : types) {
        if (std::memcmp(p.raw + P::kOffPartTypeGuid, t.data(), t.size()) == 0) {
            return true;
        }
    }
    return false;
}

// `sectors` is the offset of a record field that holds a sector count, not a count itself. A field
// of 2048 with 512-byte sectors gives 1048576.
uint64_t Bytes(const _PARTITION_INFO& p, size_t sectors) {
    return p.u64(sectors) * p.u32(P::kOffSectorSize);
}

}  // namespace

// The parsed GUID goes through `StoreGuid` to get the byte order of the raw partition records,
// which `TypeIn` compares with `memcmp`. Nothing here reports a text that fails to parse, so pass
// well-formed GUID literals.
TypeGuid typeGuid(const char* text) {
    base::Guid g{};
    base::ParseGuid(text, &g);
    TypeGuid bytes;
    base::StoreGuid(bytes.data(), g);
    return bytes;
}

const char* redistributionRefusalText(int32_t reason) {
    // The position in this table is the reason code, so entries may not be reordered or dropped:
    // reason 7 is "suitable right part is not found".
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
    // The negative test comes first because the cast to `size_t` would turn -1 into a huge index.
    // With 14 texts, 13 is the last valid reason and 14 gets the fallback.
    if (reason < 0 || size_t(reason) >= sizeof kTexts / sizeof kTexts[0]) {
        return "reason is not defined";
    }
    return kTexts[reason];
}

std::string apfsVolumeNames(const std::string& storeBSDName) {
    std::string names;
    // `IOServiceGetMatchingService` consumes the matching dictionary, so only the returned service
    // has to be released here.
    plat::io_service_t store = plat::IOServiceGetMatchingService(
        plat::kIOMainPortDefault,
        plat::IOBSDNameMatching(plat::kIOMainPortDefault, 0, storeBSDName.c_str()));
    if (!store) {
        return names;
    }
    plat::io_iterator_t it = 0;
    // The iteration is recursive because the volumes are not direct children of the store: the
    // container's own objects lie between them in the service plane.
    if (plat::IORegistryEntryCreateIterator(store, plat::kIOServicePlane,
                                            plat::kIORegistryIterateRecursively, &it) == 0) {
        while (plat::io_object_t entry = plat::IOIteratorNext(it)) {
            plat::io_name_t name = {};
            if (plat::IOObjectConformsTo(entry, "AppleAPFSVolume") &&
                plat::IORegistryEntryGetName(entry, name) == 0) {
                std::string n = name;
                // Volumes named "Macintosh HD", "Preboot" and "Data" yield "Macintosh HD|Data".
                if (!n.empty() && n != "Preboot" && n != "VM" && n != "Recovery") {
                    names += names.empty() ? n : "|" + n;
                }
            }
            // The iterator hands over a reference with each entry, so skipped entries are released
            // as well.
            plat::IOObjectRelease(entry);
        }
        plat::IOObjectRelease(it);
    }
    plat::IOObjectRelease(store);
    return names;
}

// The checks run from cheap to specific, and each early return leaves `record` partly filled, so a
// caller may use `record` and `leftHandle` only after true. The output flags are not cleared on
// entry when the disk is not GPT; the caller has to start them at false.
bool loadDisks(OrvEngine& engine, uint64_t disk, const _DISK_INFO& info,
               const std::vector<_PARTITION_INFO>& logicalVolumes,
               const std::map<std::string, std::string>& groupNames, bool* hasNtfs, bool* efiFirst,
               lkDiskRecord* record, uint64_t* leftHandle) {
    const std::string description = fieldText(info, _DISK_INFO::kOffModel, _DISK_INFO::kModelSize);
    const std::string description2 =
        fieldText(info, _DISK_INFO::kOffDeviceText3, _DISK_INFO::kDeviceText3Size);
    const std::string bsdName =
        fieldText(info, _DISK_INFO::kOffDeviceName, _DISK_INFO::kDeviceNameSize);
    plat::syslog(plat::LOG_INFO, "loadDisks: check started: %s%s - %s\n", description.c_str(),
                 description2.c_str(), bsdName.c_str());
    const uint64_t diskFlags = info.Flags();
    if (!(diskFlags & kDiskInfoFlagGpt)) {
        plat::syslog(plat::LOG_INFO, "GPT check failed\n");
        return false;
    }
    if (diskFlags & (kDiskInfoFlagBit35 | kDiskInfoFlagApfs)) {
        record->flags |= kDiskRecordApfsOrCoreStorage;
        // The engine's flag outlasts this call even if a later check rejects the disk, whereas the
        // flag in `record` is dropped with the record.
        engine.setApfsFlag();
    }
    *hasNtfs = engine.hasNtfsPartition(info);

    _PART_FIND_INFO first{};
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
    const _PARTITION_INFO efi = engine.partitionInfo(Le(first.partHandle));
    // A lone first partition ends the check before `efiFirst` is set, so a disk with nothing but
    // an EFI partition does not count as having the Boot Camp shape.
    if (efi.u64(P::kOffNextHandle) == 0) {
        plat::syslog(plat::LOG_INFO, "No other partitions\n");
        return false;
    }
    plat::syslog(plat::LOG_INFO, "Other partitions check passed\n");
    if (!TypeIn(efi, {kEfiSystem})) {
        plat::syslog(plat::LOG_INFO, "First partition is not EFI\n");
        return false;
    }
    *efiFirst = true;

    // Only the direct neighbour of the EFI partition is considered as the left one; a macOS
    // partition further along is not searched for.
    const _PARTITION_INFO left = engine.partitionInfo(efi.u64(P::kOffNextHandle));
    if (!TypeIn(left, kMacTypes)) {
        plat::syslog(plat::LOG_INFO, "Second partition is not HFS or APFS\n");
        return false;
    }
    const uint64_t leftFlags = left.u64(P::kOffPartFlags);
    if (leftFlags & (kPartFlagApfsStore | kPartFlagApfsBit27)) {
        record->flags |= kDiskRecordApfsOrCoreStorage;
        engine.setApfsFlag();
    }

    const _REDISTRIBUTE_INFO limits = engine.redistributionInfo(left.u64(P::kOffSelf));
    const int32_t reason = int32_t(Le(limits.deniedReason));
    _PARTITION_INFO right;
    // A refusal does not end the check at once. The disk is still listed, as a bad layout, if the
    // partition to the right of the macOS one carries the engine's error flag; otherwise it is
    // dropped.
    if (reason != 0) {
        const char* text = redistributionRefusalText(reason);
        plat::syslog(plat::LOG_CRIT, "Redistribute error: %s (%s%s - %s)\n", text,
                     description.c_str(), description2.c_str(), bsdName.c_str());
        std::printf("Redistribute error: %s (%s%s - %s)\n", text, description.c_str(),
                    description2.c_str(), bsdName.c_str());
        std::fflush(stdout);
        right = engine.findRightPartition(left);
        // A handle of 0 is how `findRightPartition` says that it found nothing.
        if (right.u64(P::kOffSelf) == 0 || !(right.u64(P::kOffPartFlags) & kPartFlagError)) {
            plat::syslog(plat::LOG_INFO, "Redistribute is not avaliable for any partition.");
            return false;
        }
        record->flags |= kDiskRecordBadLayout;
        // Filled on this branch alone: `scanDisks` uses it as the key in `m_diskMap`, and the
        // printed list shows it for bad layouts.
        setField(record->diskBSDName, bsdName);
    } else {
        const uint64_t partner = Le(limits.partner);
        if (partner == 0) {
            plat::syslog(plat::LOG_INFO, "Right part check failed.\n");
            return false;
        }
        right = engine.partitionInfo(partner);
        // The NTFS test applies only to a partner the engine offers. On the bad layout branch the
        // file system is not tested.
        if (right.u8(P::kOffFSType) != kFsNtfs) {
            plat::syslog(plat::LOG_INFO, "Right partition is not NTFS\n");
            return false;
        }
    }

    const uint64_t leftSectorSize = left.u32(P::kOffSectorSize);
    setField(record->diskName, description);
    setField(record->diskDescription, description2);
    record->diskSize =
        uint64_t{info.u32(_DISK_INFO::kOffBytesPerSector)} * info.u64(_DISK_INFO::kOffChsSectors);
    record->leftSize = Bytes(left, P::kOffSize);
    // The limits come in sectors and the record holds bytes, so both are scaled by the left
    // partition's sector size.
    record->leftMinSize = Le(limits.minSize) * leftSectorSize;
    record->leftMaxSize = Le(limits.maxSize) * leftSectorSize;
    record->leftUsed = Bytes(left, P::kOffUsedSize);
    record->CSDeadweightSize = 0;
    if (leftFlags & kPartFlagCsPhysical) {
        // The group's name stands in until a logical volume with the same group values is found;
        // its label then replaces it. The first match wins.
        setField(record->leftName, fieldText(left, P::kOffCsGroupName, P::kCsNameSize));
        for (const _PARTITION_INFO& lv : logicalVolumes) {
            if (std::memcmp(lv.raw + P::kOffCsGroupValues, left.raw + P::kOffCsGroupValues,
                            P::kCsValuesSize) != 0) {
                continue;
            }
            setField(record->leftName, fieldText(lv, P::kOffVolumeLabel, P::kVolumeLabelSize));
            // With 512-byte sectors, a logical volume of 1000000 sectors on a partition of 900000
            // gives 51200000 bytes; one that is no larger leaves the 0 set above.
            if (lv.u64(P::kOffSize) > left.u64(P::kOffSize)) {
                record->CSDeadweightSize = Bytes(lv, P::kOffSize) - record->leftSize;
            }
            auto group = groupNames.find(fieldText(lv, P::kOffCsGroupValues, P::kCsValuesSize));
            if (group != groupNames.end()) {
                setField(record->CSBSDName, group->second);
            }
            break;
        }
    } else if (leftFlags & kPartFlagApfsStore) {
        std::string device = fieldText(left, P::kOffDeviceName, P::kDeviceNameSize);
        // The registry lookup wants the bare BSD name: "/dev/disk0s2" becomes "disk0s2". Without a
        // slash `rfind` gives `npos`, and adding 1 wraps to 0, which keeps the whole text.
        setField(record->leftName, apfsVolumeNames(device.substr(device.rfind('/') + 1)));
    } else {
        setField(record->leftName, fieldText(left, P::kOffVolumeLabel, P::kVolumeLabelSize));
    }

    // The left partition once more, found by its start on the engine's
    // current manager.
    _PART_FIND_INFO byStart{};
    byStart.start = Le(left.u64(P::kOffNewStart));
    byStart.diskHandle = Le(disk);
    byStart.findFlags = Le(kFindByStart);
    engine.act(0, orv::kActFindPartition, &byStart, sizeof byStart);
    const _PARTITION_INFO named = engine.partitionInfo(Le(byStart.partHandle));
    // This name becomes the key in `m_partitionMap`, and so the one `resize` and `givenSizes` must
    // be called with.
    setField(record->leftBSDName, fieldText(named, P::kOffDeviceName, P::kDeviceNameSize));

    record->rightSize = Bytes(right, P::kOffSize);
    record->rightUsed = Bytes(right, P::kOffUsedSize);
    setField(record->rightName, fieldText(right, P::kOffVolumeLabel, P::kVolumeLabelSize));
    setField(record->rightBSDName, fieldText(right, P::kOffDeviceName, P::kDeviceNameSize));

    plat::syslog(plat::LOG_INFO, "Disk %s detected successfully", record->diskName);
    *leftHandle = left.u64(P::kOffSelf);
    return true;
}

// Follows the next-handle chain of each disk and stops as soon as both findings are in. Until then
// a later partition's nonzero Windows flags replace an earlier one's.
void OrvEngine::probeWindows(const std::vector<uint64_t>& disks, uint8_t* bitLocker,
                             uint8_t* windowsFlags) {
    *bitLocker = 0;
    *windowsFlags = 0;
    bool seenWindows = false;
    for (uint64_t disk : disks) {
        uint64_t partition = 0;
        try {
            partition = Le(findPartition(disk, 0).partHandle);
        } catch (const OrvErrorException&) {
            // Whatever the error code, the disk is just skipped here, while `loadDisks` passes on
            // codes other than `kNothingFound`.
            continue;
        }
        while (partition != 0) {
            const _PARTITION_INFO p = partitionInfo(partition, true);
            if (p.u64(P::kOffPartFlags) & kPartFlagBitlocker) {
                *bitLocker = 1;
            }
            // Only the low byte counts: 0x0102 is stored as 2, and 0x0100 is treated as no Windows
            // at all.
            if (uint8_t flags = uint8_t(p.u32(P::kOffWinVersionFlags))) {
                *windowsFlags = flags;
                seenWindows = true;
            }
            if (*bitLocker && seenWindows) {
                return;
            }
            partition = p.u64(P::kOffNextHandle);
        }
    }
}

// Counts up partition numbers until the engine finds no more, instead of following next handles.
// An extended partition is replaced by its logical ones: primary A, an extended one holding L0 and
// L1, then primary B come out as A, L0, L1, B.
std::vector<uint64_t> OrvEngine::listPartitions(const _DISK_INFO& disk) {
    std::vector<uint64_t> handles;
    const uint64_t diskHandle = disk.u64(_DISK_INFO::kOffSelf);
    auto find = [&](uint32_t primary, uint32_t number, uint64_t* found) {
        _PART_FIND_INFO f{};
        f.primary = Le(primary);
        f.number = Le(number);
        f.diskHandle = Le(diskHandle);
        f.findFlags = Le(kFindHelperBit2);
        // `stubAct` returns a status that is tested here, since running out of numbers is the
        // normal end of both loops. Any nonzero status counts as that end.
        if (stubAct(m_step, orv::kActFindPartition, &f, sizeof f) != 0) {
            return false;
        }
        *found = Le(f.partHandle);
        return true;
    };
    uint64_t primary = 0;
    for (uint32_t n = 0; find(1, n, &primary); ++n) {
        _PARTITION_INFO p;
        p.set_u64(P::kOffSelf, primary);
        // If the query fails, the handle is still listed, as an ordinary primary partition.
        if (stubAct(m_step, orv::kActPartitionInfo, p.raw, sizeof p.raw) == 0 &&
            (p.u64(P::kOffPartFlags) & kPartFlagExtended)) {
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
        if (partitionInfo(handle).u8(P::kOffFSType) == kFsNtfs) {
            return true;
        }
    }
    return false;
}

// Starts after `left` and returns the first partition whose type is not in `kSkippedTypes`,
// whatever its file system. From macOS, Apple Boot, Microsoft reserved, NTFS it returns the NTFS
// one. At the end of the chain the result is an empty record.
_PARTITION_INFO OrvEngine::findRightPartition(const _PARTITION_INFO& left) {
    for (uint64_t h = left.u64(P::kOffNextHandle); h != 0;) {
        _PARTITION_INFO p = partitionInfo(h);
        if (!TypeIn(p, kSkippedTypes)) {
            return p;
        }
        h = p.u64(P::kOffNextHandle);
    }
    return _PARTITION_INFO{};
}

void OrvEngine::scanDisks(const std::vector<uint64_t>& disks) {
    m_records.clear();
    m_partitionMap.clear();
    m_diskMap.clear();
    // Found anew each time, like the other flags: a disk that has gone
    // leaves no mark.
    m_apfs = 0;
    probeWindows(disks, &m_bitLocker, &m_windowsFlags);

    std::vector<_DISK_INFO> infos;
    std::vector<_PARTITION_INFO> logicalVolumes;
    std::map<std::string, std::string> groupNames;
    for (uint64_t disk : disks) {
        // Pushed before any `continue`, so that `infos[i]` belongs to `disks[i]` in the second
        // loop. The reference taken next is good only until the following push.
        infos.push_back(diskInfo(disk));
        const _DISK_INFO& info = infos.back();
        if (!(info.Flags() & kDiskInfoFlagCsLogical)) {
            continue;
        }
        uint64_t found = 0;
        try {
            found = Le(findPartition(disk, 0).partHandle);
        } catch (const OrvErrorException& e) {
            // A logical volume the engine shows no partition of names no
            // group; the other disks are still listed.
            if (uint32_t(e.code) != kNothingFound) {
                throw;
            }
            continue;
        }
        _PARTITION_INFO lv = partitionInfo(found);
        if (lv.u64(P::kOffPartFlags) & kPartFlagCsLogical) {
            groupNames[fieldText(lv, P::kOffCsGroupValues, P::kCsValuesSize)] =
                fieldText(info, _DISK_INFO::kOffDeviceName, _DISK_INFO::kDeviceNameSize);
            logicalVolumes.push_back(lv);
        }
    }

    bool anyNtfs = false, anyBootCampShape = false;
    // Needs the first loop to be complete: the logical volume of a CoreStorage partition is a disk
    // of its own and may come later in `disks` than the disk that holds the partition.
    for (size_t i = 0; i < disks.size(); ++i) {
        lkDiskRecord record{};
        bool hasNtfs = false, efiFirst = false;
        uint64_t left = 0;
        const bool listed = loadDisks(*this, disks[i], infos[i], logicalVolumes, groupNames,
                                      &hasNtfs, &efiFirst, &record, &left);
        anyNtfs = anyNtfs || hasNtfs;
        // Both findings must come from the same disk. NTFS on one disk and a leading EFI partition
        // on another give status 2, not 1.
        anyBootCampShape = anyBootCampShape || (hasNtfs && efiFirst);
        if (!listed) {
            continue;
        }
        m_records.push_back(record);
        if (record.flags & kDiskRecordBadLayout) {
            // The maps keep object identifiers because a handle is valid only within its own
            // engine session or step. With two maps, `fixLayout` finds only damaged disks and
            // `resize` only sound ones.
            m_diskMap[record.diskBSDName] = objectId(disks[i]);
        } else {
            m_partitionMap[record.leftBSDName] = objectId(left);
        }
    }
    // Status 3 means no GPT disk has NTFS, 2 that none has both NTFS and a leading EFI partition,
    // 1 that some disk has both. `m_records` can still be empty at 1, for instance when the second
    // partition is not a macOS one.
    m_listingStatus = !anyNtfs ? 3 : !anyBootCampShape ? 2 : 1;
}
