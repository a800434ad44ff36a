// Archive locks: a process announces that it uses a virtual-drive archive
// and asks whether another one does. A lock is an exclusive flock on a
// lock file beside the archive's index file, named by the archive's VD
// GUID, and on its twin in the engine's lock folder (so that a question by
// GUID alone finds it), held until it is given back or the process ends; a
// second holder, in this process or another, is refused with 0x1202F.
#pragma once

#include <cstdint>
#include <string>

class CLogFile;
namespace VD_Arc {
using _VDGuid = uint64_t;  // as vdarccore_records.h declares it
}

namespace VD_ArcSuppSync {

// Where the lock of `key` lives: the folder of `indexPath`. Calls by key
// alone use the folder given last for that key, else the engine's lock
// folder (VD_ArcSuppSync_Lock_SetDefaultFolder). 0x10060 for bad
// arguments.
uint32_t VD_ArcSuppSync_Lock_SetVDArcIndexPath(const VD_Arc::_VDGuid* key, const char* indexPath);
// The folder of locks whose index file is unknown; empty takes the temp
// folder of the process.
void VD_ArcSuppSync_Lock_SetDefaultFolder(const char* folder);

// Takes (lock) or gives back (!lock) the use of the archive `key`. True
// when a lock was taken that the caller must give back later. A refusal
// (0x1202F held elsewhere, or the lock file's own failure) goes into
// *error, and a line into `log`. `wait` blocks until the holder lets go.
bool VD_ArcSuppSync_Lock_UpdateVDArcLock(const VD_Arc::_VDGuid* key, CLogFile* log, bool lock,
                                         bool wait, unsigned* error);
// As above with the index file named: the lock file sits beside it.
bool VD_ArcSuppSync_Lock_UpdateVDArcLockAt(const VD_Arc::_VDGuid* key, const char* indexPath,
                                           CLogFile* log, bool lock, bool wait, unsigned* error);

// Sets *locked when the archive is in use: some process holds its lock,
// this one included (a restore reading it here still forbids a merge).
// Leaves *locked alone when it is free. 0, or 0x10060 for null arguments.
uint32_t VD_ArcSuppSync_Lock_IsVDArcLocked(const VD_Arc::_VDGuid* key, bool* locked);
uint32_t VD_ArcSuppSync_Lock_IsVDArcLockedAt(const VD_Arc::_VDGuid* key, const char* indexPath,
                                             bool* locked);

// The lock file of `key` beside `indexPath` (".vdarc-<GUID bytes>.lock").
std::string VD_ArcSuppSync_Lock_FileName(const VD_Arc::_VDGuid* key, const char* indexPath);

// Gives back every lock the process holds.
void VD_ArcSuppSync_Lock_CloseVDArcLocks();

}  // namespace VD_ArcSuppSync

namespace VD_ArcSuppOp {

// Runs a backup's start (beforeBackup) or end command: the line is split
// into words (quotes group, backslash escapes; no shell) and the program
// started with exactly "VERIDAN_BACKUPLEVEL" and "VERIDAN_BACKUPERROR" in
// its environment. A null or empty command runs nothing. The command's own
// outcome does not change the backup's: the result is 0.
uint32_t VD_ArcSuppOp_ExecuteBackupCmd(const char* command, bool wait, bool beforeBackup,
                                       unsigned backupResult);

}  // namespace VD_ArcSuppOp
