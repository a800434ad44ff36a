// Recovery media on a whole disk or beside the system: the target is
// prepared with engine acts in one step, applied at once, and the new HFS+
// partition is then filled by the recovery content builder.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cf/cf.h"
#include "diskarb/diskarb.h"
#include "diskmgmt/diskmgmt.h"
#include "helper/orv_engine.h"
#include "helper/recovery_content.h"
#include "iokit/iokit.h"
#include "mcom/cf_ref.h"
#include "syslog/syslog.h"

using orv::Le;
using orvact::kBadParameter;
using orvact::kObjectNotFound;
using orvact::kRecoveryRoom;
using orvact::kRecoveryVolumeName;
using P = _PARTITION_INFO;

namespace {

using namespace plat;

constexpr uint32_t kActSetPartitionType = 183;
constexpr uint32_t kActCriticalAnswers = 257;

constexpr int32_t kQuestionVolumeLocked = 289;
constexpr int32_t kQuestionApfsResizeBelowLimit = 293;
constexpr size_t kLockedVolumeNameSize = 256;

// 48465300-0000-11AA-AA11-00306543ECAC as a record holds it.
constexpr std::array<uint8_t, 16> kHfsPlusType = {0x00, 0x53, 0x46, 0x48, 0x00, 0x00, 0xAA, 0x11,
                                                  0xAA, 0x11, 0x00, 0x30, 0x65, 0x43, 0xEC, 0xAC};

// The disk whose volumes the critical answers may dismount; set and read on
// the engine queue, which also runs the engine's questions.
std::mutex g_targetMutex;
std::string g_targetDisk;

std::string TargetDisk() {
    std::lock_guard lock(g_targetMutex);
    return g_targetDisk;
}

// "disk1s2", "/dev/disk1s2" or "/dev/rdisk1s2" lie on "disk1"; "disk10s1"
// does not.
bool OnDisk(std::string_view device, const std::string& disk) {
    if (disk.empty()) {
        return false;
    }
    if (device.substr(0, 5) == "/dev/") {
        device.remove_prefix(5);
        if (device.substr(0, 5) == "rdisk") {
            device.remove_prefix(1);
        }
    }
    if (device.substr(0, disk.size()) != disk) {
        return false;
    }
    device.remove_prefix(disk.size());
    if (device.empty()) {
        return true;
    }
    if (device.size() < 2 || device[0] != 's') {
        return false;
    }
    return std::all_of(device.begin() + 1, device.end(),
                       [](char c) { return c >= '0' && c <= '9'; });
}

// Refusals go to the helper's trace and the system log.
void Refuse(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    syslog(LOG_ERR, "%s", text.c_str());
}

void PostResult(const OrvEngine::Completion& completion, uint32_t result) {
    plat::dispatch_async(plat::dispatch_get_main_queue(),
                         [completion, result] { completion(result); });
}

// The whole-disk BSD name of a DiskArbitration disk, or empty.
std::string WholeDiskName(DADiskRef disk) {
    if (disk == nullptr) {
        return "";
    }
    auto whole = mcom::CFRef<DADiskRef>::Adopt(DADiskCopyWholeDisk(disk));
    const char* name = whole ? DADiskGetBSDName(whole.get()) : nullptr;
    return name ? name : "";
}

// A string property of an IORegistry entry, or empty.
std::string RegistryText(io_registry_entry_t entry, const char* key) {
    auto name = mcom::CFRef<CFStringRef>::Adopt(
        CFStringCreateWithCString(kCFAllocatorDefault, key, kCFStringEncodingUTF8));
    auto value = mcom::CFRef<CFTypeRef>::Adopt(
        IORegistryEntryCreateCFProperty(entry, name.get(), kCFAllocatorDefault, 0));
    char text[256] = {};
    if (!value || CFGetTypeID(value.get()) != CFStringGetTypeID() ||
        !CFStringGetCString(static_cast<CFStringRef>(value.get()), text, sizeof text,
                            kCFStringEncodingUTF8)) {
        return "";
    }
    return text;
}

bool RegistryFlag(io_registry_entry_t entry, const char* key) {
    auto name = mcom::CFRef<CFStringRef>::Adopt(
        CFStringCreateWithCString(kCFAllocatorDefault, key, kCFStringEncodingUTF8));
    auto value = mcom::CFRef<CFTypeRef>::Adopt(
        IORegistryEntryCreateCFProperty(entry, name.get(), kCFAllocatorDefault, 0));
    return value && CFGetTypeID(value.get()) == CFBooleanGetTypeID() &&
           CFBooleanGetValue(static_cast<CFBooleanRef>(value.get()));
}

// Every whole disk the volume `bsdName` lives on: the disk of its device
// and, for a volume of an APFS container or of a CoreStorage group, the
// disks of the container's physical stores or of the group's physical
// volumes, which the IORegistry shows above it.
std::set<std::string> DisksUnder(const std::string& bsdName) {
    std::set<std::string> disks;
    io_service_t media = IOServiceGetMatchingService(
        kIOMainPortDefault, IOBSDNameMatching(kIOMainPortDefault, 0, bsdName.c_str()));
    if (!media) {
        return disks;
    }
    io_iterator_t it = 0;
    if (IORegistryEntryCreateIterator(media, kIOServicePlane,
                                      kIORegistryIterateRecursively | kIORegistryIterateParents,
                                      &it) == 0) {
        while (io_object_t entry = IOIteratorNext(it)) {
            if (IOObjectConformsTo(entry, kIOMediaClass) && RegistryFlag(entry, kIOMediaWholeKey)) {
                if (std::string name = RegistryText(entry, kIOBSDNameKey); !name.empty()) {
                    disks.insert(name);
                }
            }
            IOObjectRelease(entry);
        }
        IOObjectRelease(it);
    }
    IOObjectRelease(media);
    return disks;
}

// The whole disks of the physical stores of the APFS container that holds
// `volume`, as DiskManagement tells them: every store of a Fusion
// container, not only the one the IORegistry hangs the container below.
void AddApfsStoreDisks(DASessionRef session, DADiskRef volume, std::set<std::string>* disks) {
    DMManager manager;
    manager.setDefaultDASession(session);
    DMAPFS apfs(&manager);
    DADiskRef container = nullptr;
    CFArrayRef stores = nullptr;
    if (apfs.containerForVolume(volume, &container) == 0 && container != nullptr &&
        apfs.physicalStoresForContainer(container, &stores) == 0 && stores != nullptr) {
        for (CFIndex i = 0; i < CFArrayGetCount(stores); ++i) {
            auto* store =
                static_cast<DADiskRef>(const_cast<void*>(CFArrayGetValueAtIndex(stores, i)));
            if (std::string name = WholeDiskName(store); !name.empty()) {
                disks->insert(name);
            }
        }
    }
    if (stores != nullptr) {
        CFRelease(stores);
    }
    if (container != nullptr) {
        CFRelease(container);
    }
    manager.done();
}

// disksUnderVolume: the IORegistry's disks above the volume, its own whole
// disk and its APFS container's stores.
std::set<std::string> VolumeDisks(const std::string& bsdName) {
    std::set<std::string> disks = DisksUnder(bsdName);
    auto session = mcom::CFRef<DASessionRef>::Adopt(DASessionCreate(kCFAllocatorDefault));
    auto volume = session ? mcom::CFRef<DADiskRef>::Adopt(DADiskCreateFromBSDName(
                                kCFAllocatorDefault, session.get(), bsdName.c_str()))
                          : mcom::CFRef<DADiskRef>::Adopt(nullptr);
    if (volume) {
        if (std::string whole = WholeDiskName(volume.get()); !whole.empty()) {
            disks.insert(whole);
        }
        AddApfsStoreDisks(session.get(), volume.get(), &disks);
    }
    return disks;
}

// Erasing is for external media: an internal disk, the disk the running
// system started from (through its APFS container or CoreStorage group to
// the physical disks below), and a disk DiskArbitration cannot describe
// are refused.
uint32_t SystemDiskRefusal(const std::string& target) {
    auto session = mcom::CFRef<DASessionRef>::Adopt(DASessionCreate(kCFAllocatorDefault));
    if (!session) {
        return kBadParameter;
    }
    auto disk = mcom::CFRef<DADiskRef>::Adopt(
        DADiskCreateFromBSDName(kCFAllocatorDefault, session.get(), target.c_str()));
    if (!disk || WholeDiskName(disk.get()) != target) {
        Refuse("Recovery media: " + target + " is no whole disk");
        return kBadParameter;
    }
    auto description = mcom::CFRef<CFDictionaryRef>::Adopt(DADiskCopyDescription(disk.get()));
    const void* internal =
        description ? CFDictionaryGetValue(description.get(), kDADiskDescriptionDeviceInternalKey)
                    : nullptr;
    if (internal == nullptr || CFGetTypeID(internal) != CFBooleanGetTypeID() ||
        CFBooleanGetValue(static_cast<CFBooleanRef>(internal))) {
        Refuse("Recovery media: " + target + " is no external disk");
        return kBadParameter;
    }
    auto rootUrl = mcom::CFRef<CFURLRef>::Adopt(CFURLCreateFromFileSystemRepresentation(
        kCFAllocatorDefault, reinterpret_cast<const uint8_t*>("/"), 1, true));
    auto root = mcom::CFRef<DADiskRef>::Adopt(
        DADiskCreateFromVolumePath(kCFAllocatorDefault, session.get(), rootUrl.get()));
    const char* rootName = root ? DADiskGetBSDName(root.get()) : nullptr;
    if (!root || rootName == nullptr) {
        Refuse("Recovery media: " + target + ": the running system's disk is not known");
        return kBadParameter;
    }
    std::set<std::string> system = VolumeDisks(rootName);
    system.insert(WholeDiskName(root.get()));
    if (system.count(target) != 0) {
        Refuse("Recovery media: " + target + " holds the running system");
        return kBadParameter;
    }
    return 0;
}

// Whether a disk's retained (hybrid) MBR may start Windows: the GPT-only
// disk act 332 makes would no longer start it.
bool StartsWindowsThroughMbr(const _DISK_INFO& disk, const std::vector<_PARTITION_INFO>& parts) {
    if (disk.u32(_DISK_INFO::kOffRetained) == 0) {
        return false;
    }
    return std::any_of(parts.begin(), parts.end(), [](const _PARTITION_INFO& p) {
        return p.u32(P::kOffWinVersionFlags) != 0 || p.u8(P::kOffFSType) == kFsNtfs;
    });
}

}  // namespace

std::set<std::string> disksUnderVolume(const std::string& bsdName) {
    return VolumeDisks(bsdName);
}

void setRecoveryTargetDisk(const std::string& bsdName) {
    std::lock_guard lock(g_targetMutex);
    g_targetDisk = bsdName;
}

int32_t recoveryCriticalAnswer(int32_t question, int32_t* info) {
    switch (question) {
        case kQuestionApfsResizeBelowLimit:
            // The resize goes on.
            return 0;
        case kQuestionVolumeLocked: {
            if (info == nullptr) {
                return 0;
            }
            const auto* bytes = reinterpret_cast<const uint8_t*>(info);
            const auto* name = reinterpret_cast<const char*>(bytes);
            const std::string_view device(name, strnlen(name, kLockedVolumeNameSize));
            uint32_t forced = 0;
            std::memcpy(&forced, bytes + kLockedVolumeNameSize, sizeof forced);
            // Forcing once is enough: a volume still held is given up.
            return forced == 0 && OnDisk(device, TargetDisk()) ? 1 : 0;
        }
        default:
            return 0;
    }
}

void OrvEngine::formatPartition(uint64_t partition, uint8_t fsCode, const std::string& volumeName) {
    using F = _FORMAT_PARTITION_INFO;
    if (volumeName.size() > 255) {
        throw OrvErrorException{int32_t(orv::kActFormatPartition), int32_t(kBadParameter)};
    }
    F format;
    format.set_u64(F::kOffPartition, partition);
    format.set_u8(F::kOffFsType, fsCode);
    actOnStep(orv::kActFormatDefaults, format.raw, sizeof format.raw);
    // The defaults bring the partition's present label: the name replaces it
    // whole.
    std::memset(format.raw + F::kOffVolumeLabel, 0, F::kVolumeLabelSize);
    std::memcpy(format.raw + F::kOffVolumeLabel, volumeName.data(), volumeName.size());
    format.set_u8(F::kOffLabelMax, uint8_t(volumeName.size()));
    actOnStep(orv::kActFormatPartition, format.raw, sizeof format.raw);
}

uint64_t OrvEngine::createPartition(uint64_t disk, int32_t index, uint64_t startOffset,
                                    uint64_t size, uint32_t sectorSize, bool explicitPosition,
                                    const std::array<uint8_t, 16>& typeGuid, uint8_t fsCode,
                                    const std::string& volumeName) {
    using C = _CREATE_PARTITION_INFO;
    if (sectorSize == 0) {
        throw OrvErrorException{int32_t(orv::kActCreatePartition), int32_t(kBadParameter)};
    }
    const uint64_t region = Le(findPartition(disk, index).partHandle);
    const _PARTITION_INFO free = partitionInfo(region);
    const uint64_t regionStart = free.u64(P::kOffNewStart) * sectorSize;
    const uint64_t regionSize = free.u64(P::kOffSize) * sectorSize;
    if (startOffset >= regionSize || size > regionSize - startOffset) {
        throw OrvErrorException{int32_t(orv::kActCreatePartition), int32_t(kBadParameter)};
    }
    C create;
    create.set_u64(C::kOffTarget, region);
    create.set_u64(C::kOffStart, (regionStart + startOffset) / sectorSize);
    create.set_u64(C::kOffSize, (size != 0 ? size : regionSize - startOffset) / sectorSize);
    create.set_u8(C::kOffCreateFlags, explicitPosition ? kCreateAsIs : 0);
    actOnStep(orv::kActCreatePartition, create.raw, sizeof create.raw);
    const uint64_t made = create.u64(C::kOffNewPartition);
    if (made == 0) {
        throw OrvErrorException{int32_t(orv::kActCreatePartition), int32_t(kObjectNotFound)};
    }

    _PARTITION_INFO typed = partitionInfo(made);
    typed.set_u8(P::kOffPartMbrType, 0);
    std::memcpy(typed.raw + P::kOffPartTypeGuid, typeGuid.data(), typeGuid.size());
    actOnStep(kActSetPartitionType, typed.raw, sizeof typed.raw);

    formatPartition(made, fsCode, volumeName);
    return made;
}

_PARTITION_INFO OrvEngine::commitAndReread(uint64_t partition) {
    const orvact::ObjID_tag id = objectId(partition);
    applyStep();
    // The handles of the session that made the step name nothing now.
    if (m_step != 0) {
        stubDone();
        m_step = 0;
    }
    open();
    struct SessionEnd {
        ~SessionEnd() { stubDone(); }
    } end;
    const uint64_t again = objectById(id);
    if (again == 0) {
        throw OrvErrorException{int32_t(orv::kActObjectById), int32_t(kObjectNotFound)};
    }
    return partitionInfo(again);
}

uint32_t OrvEngine::createRecoveryDiskOnQueue(const std::string& target, _PARTITION_INFO* made) {
    // Nothing reaches the engine for a disk that may not be erased.
    const uint32_t refusal =
        m_wholeDiskRefusal ? m_wholeDiskRefusal(target) : SystemDiskRefusal(target);
    if (refusal != 0) {
        return refusal;
    }
    try {
        // A step of this operation's own: nothing queued before is applied.
        closeOwnStep();
        open();
        openStep();
        const _DISK_INFO disk = findDisk(target);
        for (uint64_t handle : listPartitions(disk)) {
            const _PARTITION_INFO p = partitionInfo(handle);
            if (orvact::fieldText(p, P::kOffMountPoint, P::kMountPointSize) == "/") {
                Refuse("Recovery media: " + target + " holds the running system");
                return kBadParameter;
            }
        }
        const uint32_t number = disk.u32(_DISK_INFO::kOffDiskNumber);
        const uint32_t sectorSize = disk.u32(_DISK_INFO::kOffBytesPerSector);
        uint64_t handle = diskHandle(number);
        setRecoveryTargetDisk(target);
        actOnStep(kActCriticalAnswers, reinterpret_cast<void*>(&recoveryCriticalAnswer), 0);
        deleteAllPartitions(handle);
        handle = diskHandle(number);
        convertToGpt(handle);
        handle = diskHandle(number);
        // Behind the EFI system partition the conversion made.
        const uint64_t partition = createPartition(handle, 1, 0, 0, sectorSize, true, kHfsPlusType,
                                                   kFsHfs, kRecoveryVolumeName);
        *made = commitAndReread(partition);
        return 0;
    } catch (const OrvErrorException& e) {
        return uint32_t(e.code);
    }
}

uint32_t OrvEngine::createRecoveryPartitionOnQueue(const std::string& target,
                                                   _PARTITION_INFO* made) {
    try {
        closeOwnStep();
        open();
        openStep();
        const _DISK_INFO disk = findDisk(target);
        const uint32_t number = disk.u32(_DISK_INFO::kOffDiskNumber);
        const uint32_t diskSectorSize = disk.u32(_DISK_INFO::kOffBytesPerSector);
        diskHandle(number);
        const std::vector<uint64_t> handles = listPartitions(disk);
        if (handles.empty()) {
            return kObjectNotFound;
        }
        std::vector<_PARTITION_INFO> parts;
        for (uint64_t h : handles) {
            parts.push_back(partitionInfo(h, true));
        }
        if (StartsWindowsThroughMbr(disk, parts)) {
            Refuse("Recovery media: the hybrid MBR of " + target + " starts Windows");
            return kBadParameter;
        }

        const _PARTITION_INFO last = partitionInfo(handles.back());
        uint64_t freeSectors = 0;
        _PARTITION_INFO shrink = last;
        if (last.u64(P::kOffPartFlags) & kPartFlagFreeSpace) {
            if (handles.size() < 2) {
                return kObjectNotFound;
            }
            freeSectors = last.u64(P::kOffSize);
            shrink = partitionInfo(handles[handles.size() - 2]);
        }
        const uint64_t shrinkHandle = shrink.u64(P::kOffSelf);
        if (shrinkHandle == 0) {
            return kObjectNotFound;
        }
        if (freeSectors * diskSectorSize < kRecoveryRoom) {
            const uint32_t sectorSize = shrink.u32(P::kOffSectorSize);
            const uint64_t start = shrink.u64(P::kOffNewStart);
            const uint64_t sectors = shrink.u64(P::kOffSize);
            if (sectorSize == 0) {
                return kObjectNotFound;
            }
            const uint64_t cut = (kRecoveryRoom - freeSectors * sectorSize) / sectorSize;
            if (cut >= sectors) {
                return kObjectNotFound;
            }
            // The engine ends a partition on a cylinder, rounding up: an end
            // asked for on one stays, and so does the room behind it. A
            // geometry the record does not tell is met by asking again.
            const uint32_t cylinder = disk.u32(_DISK_INFO::kOffSectorsPerCylinder);
            const uint64_t align = cylinder != 0 ? cylinder : (1u << 20) / sectorSize;
            const uint64_t limit = start + sectors - cut;  // the first sector of the room
            uint64_t end = limit / align * align;
            for (int attempt = 0;; ++attempt) {
                if (end <= start) {
                    return kObjectNotFound;
                }
                _MOVE_PARTITION_INFO move{};
                move.moveFlags = Le(kMoveAutoresize);
                move.NewStart = Le(start);
                move.NewSize = Le(end - start);
                move.partition.handle = Le(shrinkHandle);
                actOnStep(orv::kActMovePartition, &move, sizeof move);
                const _PARTITION_INFO now = partitionInfo(shrinkHandle);
                const uint64_t reached = now.u64(P::kOffNewStart) + now.u64(P::kOffSize);
                if (reached <= limit) {
                    break;
                }
                if (attempt == 2) {
                    Refuse("Recovery media: " + target + " cannot give the room it needs");
                    return kObjectNotFound;
                }
                end -= std::min(end, std::max(align, reached - limit));
            }
        }

        convertToGpt(diskHandle(number));
        const uint64_t handle = diskHandle(number);
        _DISK_INFO converted;
        converted.set_u64(_DISK_INFO::kOffSelf, handle);
        const size_t count = listPartitions(converted).size();
        setRecoveryTargetDisk(target);
        actOnStep(kActCriticalAnswers, reinterpret_cast<void*>(&recoveryCriticalAnswer), 0);
        if (count == 0) {
            return kObjectNotFound;
        }
        const uint32_t index = uint32_t(count - 1);
        plat::syslog(plat::LOG_INFO, "NEW PART INDEX: %lu\n", static_cast<unsigned long>(index));
        const uint64_t partition = createPartition(handle, int32_t(index), 0, 0, diskSectorSize,
                                                   true, kHfsPlusType, kFsHfs, kRecoveryVolumeName);
        *made = commitAndReread(partition);
        return 0;
    } catch (const OrvErrorException& e) {
        return uint32_t(e.code);
    }
}

void OrvEngine::prepareRecovery(bool wholeDisk, const std::string& target,
                                const std::string& bundlePath, const std::string& appDescriptionKey,
                                const std::string& sipDescriptionKey, Completion completion) {
    plat::dispatch_async(m_queue, [this, wholeDisk, target, bundlePath, appDescriptionKey,
                                   sipDescriptionKey, completion = std::move(completion)] {
        _PARTITION_INFO made;
        // The preparation's apply is a short part of the work: the percents
        // the user sees are the filling's, which start at 0.
        OrvEngine::ProgressCallback shown = exchangeProgress(nullptr);
        const uint32_t result = wholeDisk ? createRecoveryDiskOnQueue(target, &made)
                                          : createRecoveryPartitionOnQueue(target, &made);
        exchangeProgress(std::move(shown));
        // Later runs of the engine dismount nothing by force.
        setRecoveryTargetDisk("");
        plat::dispatch_async(plat::dispatch_get_main_queue(), [this, result, made, bundlePath,
                                                               appDescriptionKey, sipDescriptionKey,
                                                               completion] {
            if (result != 0) {
                completion(result);
                return;
            }
            writeRecoveryData(made, bundlePath, appDescriptionKey, sipDescriptionKey, completion);
        });
    });
}

void OrvEngine::createRecoveryDisk(const std::string& target, const std::string& bundlePath,
                                   const std::string& appDescriptionKey,
                                   const std::string& sipDescriptionKey, Completion completion) {
    prepareRecovery(true, target, bundlePath, appDescriptionKey, sipDescriptionKey,
                    std::move(completion));
}

void OrvEngine::createRecoveryPartition(const std::string& target, const std::string& bundlePath,
                                        const std::string& appDescriptionKey,
                                        const std::string& sipDescriptionKey,
                                        Completion completion) {
    prepareRecovery(false, target, bundlePath, appDescriptionKey, sipDescriptionKey,
                    std::move(completion));
}

void OrvEngine::writeRecoveryData(_PARTITION_INFO partition, const std::string& bundlePath,
                                  const std::string& appDescriptionKey,
                                  const std::string& sipDescriptionKey, Completion completion) {
    plat::dispatch_async(m_queue, [this, partition, bundlePath, appDescriptionKey,
                                   sipDescriptionKey, completion = std::move(completion)] {
        const OrvEngine::ProgressCallback shown = currentProgress();
        // Only a rise is shown, whole percents: a later stage that starts
        // again from 0 shows nothing until it passes the highest already sent.
        float last = 0;
        auto progress = [&](float v) {
            if (v > last) {
                last = v;
                if (shown) {
                    shown(int(v));
                }
            }
        };
        const std::string device =
            orvact::fieldText(partition, P::kOffDeviceName, P::kDeviceNameSize);
        const bool filled =
            m_recoveryFill
                ? m_recoveryFill(device, bundlePath, appDescriptionKey, sipDescriptionKey, progress)
                : buildRecoveryContent(device, bundlePath, appDescriptionKey, sipDescriptionKey,
                                       progress);
        if (filled && last < 100) {
            progress(100);
        }
        PostResult(completion, filled ? 0 : orvact::kRecoveryFillFailed);
    });
}
