// Boot entries for the Windows installations of a partition, a disk or the
// computer: every BCD store gets an entry for each Windows that can start
// from its disk and loses those that point at no bootable Windows; Windows
// started by NTLDR also gets its loader files next to the store.
#pragma once

#include <cstdint>

#include "stub1/windows_fixups.h"

class CComputer;
class CDisk;
class CPartition;

// Which boot-type rule applies: the one of Bcd_Correct_Obj, or the one of
// the fix-ups after a partition copy, restore or undelete.
enum class BcdBootRule { kCorrectObj, kCopyFixup };

// The BCD boot type (1 to 10 for Vista to Windows 10 generations, 11 for
// an NTLDR start) of the Windows a presence word describes, for a store on
// a UEFI boot disk or not; 0 when no entry is to be made.
uint32_t Bcd_BootTypeOf(WINVER_FLAGS flags, bool uefiStoreDisk, BcdBootRule rule);

// Adds and/or deletes entries in the stores of the partition, of the disk
// or (both null) of the computer. The computer is the disk's when null.
// 1 when any store changed. Stores on a partition that holds "/MININT"
// stay as they are. Nothing in virtual mode.
int32_t Bcd_Correct_Obj(CComputer* computer, CDisk* disk, CPartition* partition, int addEntries,
                        int deleteInvalid, int unused);

// Check-only: whether the partition's volume holds "/BOOT.INI" and
// "/NTDETECT.COM". Copy: both copied to the target's root as "boot.ini"
// and "NTDETECT.COM" (an existing file there is kept); true when both are
// there.
bool ntldrFixFiles(bool checkOnly, CPartition* partition, CPartition* target);

// Commands of the job runner and the boot-manager acts that this engine does
// not run: 0, *result untouched.
uint32_t Reg_PerformCommand(const char* command, uint32_t* result, int flag1, int flag2);
uint32_t Reg_ReloadBcdedit();
