// One partition of a disk copy: a new partition at exactly the planned
// start, the data copied into it, no Windows registry fix-ups (the disk copy
// makes those once for the whole disk).
#pragma once

#include <cstddef>
#include <cstdint>

class CComputer;
class CDisk;
class CPartition;
struct _COPY_INFO;

// `request` (of `requestLength` bytes, its lists included) is not changed.
// The partition it creates is deleted again when the copy fails.
uint32_t CopyPartitionHelper(CComputer* computer, CDisk* targetDisk, CPartition* source,
                             unsigned long long newStart, unsigned long long newSize,
                             const _COPY_INFO* request, size_t requestLength, int bFixFsAndCopy,
                             float startPercent, float endPercent);

// The identity a copy takes from its source in the model: label, serial
// number, NTFS version, GPT type and attributes; with metaIds also the GPT
// partition GUID, the dynamic-volume GUID and the volume identity word.
void CopyPartitionIdentity(CPartition* source, CPartition* target, bool metaIds);
