// File operations on a partition's volume through the file-system library,
// and the library's lifetime and volume queries on a block device.
#pragma once

#include <cstdint>

#include "stub1/arc/vozd_file.h"

namespace api {
class IDeviceRWBlock;
}

class CPartition;

// One reference of the library each. The engine's start and end call the
// library directly; these are for callers that run without the engine.
uint32_t InitVozd();
void DoneVozd();
// The device-type answer of InitVozd: every file-system type may be
// probed on every block.
uint64_t getRWBlockType(api::IDeviceRWBlock* block);

// Free bytes of the volume on the block; 0 when it cannot be mounted (the
// library's last error then tells why).
uint64_t GetVozdFreeSpace(api::IDeviceRWBlock* block);
// Before a volume's block device goes away. The library keeps its mounts;
// only its last error is cleared.
void InformVozdRWBlockDestroy(api::IDeviceRWBlock* block);

// Each borrows the partition's volume block for the call: for reading, or
// under the partition's lock for writing (the lock is dropped again on
// every path). 0x10060 for a missing or invalid partition or path; the
// partition's error when it lends no block; else the library's code through
// MapVozError. Paths are UTF-8 from the volume's root.
uint32_t GetFileAttributesVozd(CPartition* partition, const char* path, uint32_t* attributes,
                               uint32_t* second);
// Creation, last access and last write, 100 ns since 1601.
uint32_t GetTimesVozd(CPartition* partition, const char* path, uint64_t* creation, uint64_t* access,
                      uint64_t* write);
uint32_t GetFileSizeVozd(CPartition* partition, const char* path, uint64_t* size);
uint32_t SetFileAttributesVozd(CPartition* partition, const char* path, uint32_t attributes);
uint32_t CreateDirVozd(CPartition* partition, const char* path);
uint32_t DeleteFileVozd(CPartition* partition, const char* path);
// Removes the folder with everything in it.
uint32_t DeleteDirVozd(CPartition* partition, const char* path);
// The source over the target (made when missing).
uint32_t CopyFileVozd(CPartition* partition, const char* source, const char* target);
// The source appended to the target.
uint32_t MergeFileVozd(CPartition* partition, const char* source, const char* target);
// An existing target is refused: nothing is renamed.
uint32_t RenameFileVozd(CPartition* partition, const char* oldPath, const char* newPath);
