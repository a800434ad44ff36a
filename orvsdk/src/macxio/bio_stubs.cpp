// Parts of the engine's portable disk interface that have nothing to do on
// macOS: each leaves its trace line and answers as if done.
#include "bio.h"

uint32_t GetCMOS(uint32_t address) {
    _BIOTrace("NOTIMPL GetCMOS Adr: 0x%X", address);
    return 0;
}

void SetCMOS(uint32_t address, uint32_t value) {
    _BIOTrace("NOTIMPL SetCMOS Adr: 0x%X, Val: 0x%X", address, value);
}

uint32_t GetDTCnct(long value) {
    _BIOTrace("NOTIMPL GetDTCnct(%ld)", value);
    return 0;
}

uint32_t TstPerf(const dprms_* drive, uint32_t flags) {
    _BIOTrace("NOTIMPL TstPerf  DPr: %p, Flgs: 0x%X", static_cast<const void*>(drive), flags);
    return 0;
}

uint32_t MountScan(uint32_t device) {
    _BIOTrace("NOTIMPL MountScan DevName:0x%X", device);
    return 0;
}

uint32_t NewMountScan(const char* directory, uint32_t, unsigned long flags) {
    _BIOTrace("NOTIMPL NewMountScan mountdir: \"%s\", flags: 0x%lX", directory ? directory : "",
              flags);
    return 0;
}

uint32_t IsLinuxPartitionMounted(uint16_t systemDrive) {
    _BIOTrace("NOTIMPL IsLinuxPartitionMounted SysDrv:0x%X", unsigned(systemDrive));
    return 0;
}

uint32_t MakeLinuxRaid() {
    _BIOTrace("NOTIMPL MakeLinuxRaid");
    return 0;
}

uint32_t RemoveLinuxRaid() {
    _BIOTrace("NOTIMPL RemoveLinuxRaid");
    return 0;
}

uint32_t StartHotplug() {
    _BIOTrace("NOTIMPL StartHotplug");
    return 0;
}

uint32_t StopHotplug() {
    _BIOTrace("NOTIMPL StopHotplug");
    return 0;
}

uint32_t GetMediaTypeByPath(long value) {
    _BIOTrace("NOTIMPL GetMediaTypeByPath(%ld)", value);
    return 0;
}

uint32_t GetMountPath(long value) {
    _BIOTrace("NOTIMPL GetMountPath(%ld)", value);
    return 0;
}

uint32_t RepartHD(uint32_t drive) {
    _BIOTrace("NOTIMPL RepartHD DriveN: 0x%X", drive);
    return 0;
}

void RepartAllDrives(void* newList) {
    _BIOTrace("RepartAllDrives pNewList:%p", newList);
}

uint32_t BlkPGRepartHD(uint32_t drive, void* oldList, void* newList) {
    _BIOTrace("NOTIMPL BlkPGRepartHD DriveN: 0x%X, old_list: %p, new_list: %p", drive, oldList,
              newList);
    return 0;
}

void BIO_UpdateDisk(uint32_t) {}
