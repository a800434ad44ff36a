// orv_arc backup and restore of whole disks (diskN) of the machine
// SIMMAC_ROOT names: the disk archive with its child archives, or its MBR,
// first track or partition layout alone.
#pragma once

// Whether an orv_arc backup (OBJECT first) or restore (OBJECT second)
// names a whole disk.
bool OrvArcIsDiskObject(const char* name);
// backup diskN ARCHIVE [--raw] [--level N] [--password TEXT]
//        [--mbr|--first-track|--layout]
int OrvArcDiskBackup(int argc, char** argv);
// restore ARCHIVE diskN [--fit] [--password TEXT]
//         [--mbr|--first-track|--layout]
int OrvArcDiskRestore(int argc, char** argv);
