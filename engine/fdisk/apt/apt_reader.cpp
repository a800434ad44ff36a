// Recognition of an Apple partition map.
#include <cstring>

#include "fdisk/apt/apt_ondisk.h"
#include "fdisk/fdisk.h"
#include "fdisk/scheme_io.h"

namespace fdisk {
namespace {

// Length up to the last byte that is neither NUL nor blank.
size_t TrimmedLength(const char* text, size_t size) {
    // The size is tested before the index, so a field of blanks or NULs ends at 0 without a read
    // in front of it. "Apple_HFS" padded to 32 bytes gives 9; a blank inside the text is kept.
    while (size > 0 && (text[size - 1] == '\0' || text[size - 1] == ' ')) {
        --size;
    }
    return size;
}

}  // namespace

// A disk without a recognized map is no error: the result is kOk and *out stays null, so the
// caller must test the pointer. Lack of memory is the one failure returned. A layout that is
// returned comes from mm and belongs to the caller.
api::Result ProbeAptLayout(api::IDeviceRWBlock* device, api::IBaseMemoryManager* mm,
                           api::IBaseLog* log, api::DRIVE_LAYOUT_INFORMATION_EX** out) {
    *out = nullptr;
    MemBuf map(mm, kAptMapBytes);
    if (!map) {
        return LogError(log, api::kErrNoMemory);
    }
    // A read failure counts as "no Apple map" too, and its code is not passed on.
    if (device->ReadBytes(0, map.get(), kAptMapBytes, 0) != api::kOk) {
        return api::kOk;
    }
    t_AptDescriptor d{};
    LoadAptDescriptor(map.get(), &d);
    // A signature of 1 is let through as well; such a disk still has to pass the checks of the
    // first entry.
    if (d.sbSig != kAptDescriptorSignature && d.sbSig != 1) {
        return api::kOk;
    }
    Trace(log, "%s", "");
    Trace(log, "====== Driver Descriptor Map ======");
    // The high byte is printed first, so 0x4552 shows as "ER".
    Trace(log, "Signature         : 0x%x, %c%c", d.sbSig, d.sbSig >> 8, d.sbSig & 0xFF);
    Trace(log, "BlkSize           : 0x%x", d.sbBlkSize);
    Trace(log, "BlkCount          : 0x%x", d.sbBlkCount);
    Trace(log, "===================================");
    // Entry positions below are multiples of kAptBlockSize, so a map with another block size
    // cannot be walked.
    if (d.sbBlkSize != kAptBlockSize) {
        Trace(log, "Apt: unsupported block size");
        return api::kOk;
    }
    t_Apt first{};
    LoadAptEntry(map.get() + kAptBlockSize, &first);
    if (first.pmSig != kAptEntrySignature) {
        Trace(log, "Apt: Invalid signature of apm: 0x%x", first.pmSig);
        return api::kOk;
    }
    // The length is compared first, so a longer type that merely begins with these 19 letters does
    // not match. The trace bounds the text by the length because the field may lack a NUL.
    size_t typeLength = TrimmedLength(first.pmParType, sizeof first.pmParType);
    if (typeLength != 19 || std::memcmp(first.pmParType, "Apple_partition_map", 19) != 0) {
        Trace(log, "Apt: Invalid partition signature: %.*s", int(typeLength), first.pmParType);
        return api::kOk;
    }
    // The first entry describes the map itself, which begins in block 1, right after the
    // descriptor.
    if (first.pmPyPartStart != 1) {
        Trace(log, "Apt: Invalid partition start: 0x%x", first.pmPyPartStart);
        return api::kOk;
    }
    // The limit keeps the walk inside the buffer: entry 63 lies at byte 32256 and ends at 32768.
    if (first.pmMapBlkCnt < 1 || first.pmMapBlkCnt > kAptMaxEntries) {
        Trace(log, "Apt: Invalid partition count : 0x%x", first.pmMapBlkCnt);
        return api::kOk;
    }
    // Entry 1 is already checked, so the walk begins with block 2. It stops at the first bad
    // signature and keeps what came before: a map that claims 10 entries but has a bad block 5
    // gives 4.
    uint32_t count = 1;
    while (count < first.pmMapBlkCnt) {
        t_Apt e{};
        LoadAptEntry(map.get() + kAptBlockSize * (count + 1), &e);
        if (e.pmSig != kAptEntrySignature) {
            break;
        }
        ++count;
    }

    // The memory must be zeroed: the texts below are copied at their trimmed length, and the zeros
    // after them end or pad them.
    auto* layout = static_cast<api::DRIVE_LAYOUT_INFORMATION_EX*>(
        mm->Malloc(api::DriveLayoutExSize(count), api::kMallocZero));
    if (layout == nullptr) {
        return LogError(log, api::kErrNoMemory);
    }
    layout->PartitionStyle = api::PARTITION_STYLE_APT;
    layout->PartitionCount = count;
    // Widened before the multiplication, since 0x800000 blocks of 512 bytes already exceed 32
    // bits.
    layout->Apt.DiskLength = uint64_t{d.sbBlkCount} * kAptBlockSize;
    for (uint32_t i = 0; i < count; ++i) {
        t_Apt e{};
        LoadAptEntry(map.get() + kAptBlockSize * (i + 1), &e);
        auto& p = layout->PartitionEntry[i];
        p.PartitionStyle = api::PARTITION_STYLE_APT;
        p.StartingOffset = int64_t(uint64_t{e.pmPyPartStart} * kAptBlockSize);
        p.PartitionLength = int64_t(uint64_t{e.pmPartBlkCnt} * kAptBlockSize);
        // Numbers follow the position in the map from 1, with free entries counted too.
        p.PartitionNumber = i + 1;
        std::memcpy(p.Apt.Name, e.pmPartName, TrimmedLength(e.pmPartName, 32));
        std::memcpy(p.Apt.Type, e.pmParType, TrimmedLength(e.pmParType, 32));
        p.Apt.LgDataStart = e.pmLgDataStart;
        p.Apt.DataCnt = e.pmDataCnt;
        p.Apt.PartStatus = e.pmPartStatus;
        p.Apt.LgBootStart = e.pmLgBootStart;
        p.Apt.BootSize = e.pmBootSize;
        p.Apt.BootAddr = e.pmBootAddr;
        p.Apt.BootEntry = e.pmBootEntry;
        p.Apt.BootCksum = e.pmBootCksum;
        std::memcpy(p.Apt.Processor, e.pmProcessor, TrimmedLength(e.pmProcessor, 16));
    }
    *out = layout;
    return api::kOk;
}

}  // namespace fdisk
