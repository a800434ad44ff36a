// The engine's partitions as the block devices of the file-level backup:
// volume paths ("voz://diskD.partP.partlogL.primaryyes|no", drive forms
// "C:") resolved through GetRWBlock, and the volume path of a partition.
#pragma once

#include <cstdint>
#include <string>

class CPartition;

// Makes the partitions of the engine's current machine the block source of
// the file-level backup's device cache. Called by the acts at their start;
// calling it again changes nothing.
void RegisterFBVolumes();

// The volume path of a partition: "voz://disk%u.part%u.partlog%u.primary%s"
// with its disk number, its volume number on the disk, its device number
// (less 4 for a logical partition) and "yes" or "no". 0, or
// kFbInvalidPointer / kFbVolumeFailed.
uint32_t FBVolumePathOfPartition(CPartition* partition, std::string* out);

// The same for a partition named by its BSD name ("disk0s3") on the
// engine's current machine: kFbBadPath for a name of another form,
// kFbNotFound when no such partition exists, kFbVolumeFailed without an
// engine.
uint32_t FBVolumePathOfBsdName(const char* bsdName, std::string* out);
