// orv_arc backup and restore of whole disks (diskN) of the machine
// SIMMAC_ROOT names: the disk archive with its child archives, or its MBR,
// first track or partition layout alone.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

// Whether an orv_arc backup (OBJECT first) or restore (OBJECT second)
// names a whole disk.
bool OrvArcIsDiskObject(const char* name);
// Adds to the backup record what options the disk command does not parse
// itself take (e.g. where it is burnt); a code other than 0 ends the backup.
using OrvArcRecordHook = std::function<uint32_t(std::vector<uint8_t>* record)>;
// backup diskN ARCHIVE [--raw] [--level N] [--password TEXT]
//        [--mbr|--first-track|--layout]
int OrvArcDiskBackup(int argc, char** argv, const OrvArcRecordHook& hook = nullptr);
// restore ARCHIVE diskN [--fit] [--password TEXT]
//         [--mbr|--first-track|--layout]
int OrvArcDiskRestore(int argc, char** argv);
