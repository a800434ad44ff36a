// orv_arc backup onto CD/DVD media: the partition or disk archive burnt
// through the engine's disc sessions.
#pragma once

// Whether the backup's arguments ask for a burn.
bool OrvArcHasBurnOption(int argc, char** argv);
// backup OBJECT ARCHIVE --burn e|f|g|h|DRIVE [--iso-dir DIR] [--raw]
//        [--level N] [--password TEXT]
int OrvArcBurnBackup(int argc, char** argv);
