// Windows boot moved between BIOS (MBR, "bootmgr" and "Boot" on the active
// partition) and UEFI (GPT, "EFI" on the EFI system partition) after a disk
// changed its partitioning, and the firmware menu entry of a copied disk as
// the disk's BCD store records it.
#pragma once

#include <cstdint>

class CComputer;
class CDisk;
class CPartition;

// Copies "bootmgr" and "EFI/Microsoft/Boot" of the disk's Windows to the
// active partition ("bootmgr", "Boot"), then corrects the disk's BCD
// stores. Does nothing for a UEFI boot disk, a disk without an active
// partition, with "Do not correct bcd files" on, or in virtual mode.
// Failures are logged only: 0.
uint32_t Bcd_Correct_DiskGptEfiBootMigrateToMbr(CDisk* disk);

// Places the Windows boot files and a BCD store on the EFI system partition
// of a UEFI boot disk, then corrects the disk's BCD stores. 1 when the
// store placed from the template was pointed at this disk and its ESP.
uint32_t Bcd_Correct_DiskGptEfiBootMigrateToGpt(CDisk* disk);

// The BCD template used by the migration to GPT: a store whose devices name
// the placeholder disk 00..01 and partition 00..02. Only an absolute path is
// taken (null or "" clears it); false, and the template unset, otherwise.
// Without one the installation's own "Boot/DVD/EFI/BCD" is copied.
bool Bcd_SetEfiTemplatePath(const char* path);
// The template in use, "" for none.
const char* Bcd_GetEfiTemplatePath();

// Adds to the stores on the ESPs of a copied disk's source and target the
// firmware boot entry of the target's ESP. 0x11009 for a missing disk or
// ESP or a disk that is not a UEFI boot disk, 0x10060 in virtual mode, else
// 0 (later failures are logged).
uint32_t Bcd_Correct_DiskGptEfiNvramBootAdd(CDisk* source, CDisk* target);

// The firmware boot order is not written by this engine: 0, or 0x10060 for
// missing objects and in virtual mode. With `onlyWhenEnabled`, 0 when the
// setting "Enable EFI fix-up for target disk" is off.
uint32_t Bcd_Correct_ObjGptEfiNvramBootSet(CComputer* computer, CDisk* disk, int onlyWhenEnabled);

// The hidden backup partition's EFI boot: not built here; answers 0, which
// its caller takes as failure. Nothing is written.
uint32_t Bcd_Correct_DiskGptEfiBootHaven(CPartition* partition, const char* message,
                                         uint16_t timeout);
