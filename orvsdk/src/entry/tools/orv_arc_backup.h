// orv_arc backup, restore, verify, predict and delete: partition archives of
// the machine SIMMAC_ROOT names, through the engine's disk model.
#pragma once

// backup OBJECT ARCHIVE [--raw] [--level N] [--split BYTES] [--password TEXT]
//        [--base ARCHIVE] [--exclude MASK]... [--replace] [--plan]
int OrvArcBackup(int argc, char** argv);
// restore ARCHIVE OBJECT [--fs-copy] [--password TEXT] [--plan]; a VHD or
// VHDX image as ARCHIVE takes --part N, the partition of the image.
int OrvArcRestore(int argc, char** argv);
// verify ARCHIVE [--password TEXT] [--plan]: reads every block and checks it.
int OrvArcVerify(int argc, char** argv);
// restore-check ARCHIVE OBJECT [--password TEXT]: whether the restore
// would succeed, asking nothing and changing nothing.
int OrvArcRestoreCheck(int argc, char** argv);
// predict OBJECT [--level N]: the predicted archive size in bytes.
int OrvArcPredict(int argc, char** argv);
// delete ARCHIVE [--password TEXT] [--plan]: the archive's volumes and
// companion files.
int OrvArcDelete(int argc, char** argv);
