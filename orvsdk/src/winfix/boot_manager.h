// The engine's own boot manager on a BIOS (MBR) disk: a replacement MBR in
// sector 0 with the previous MBR kept in sector 1, the main program from
// sector 2, and two small areas at sectors 58 and 60. The code files come
// from the caller; their content is the boot manager program's own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/api/result_codes.h"
#include "orv/acts.h"

namespace api {
class IDeviceRWBlock;
}
class CDisk;

#pragma pack(push, 1)
// The record of acts 772 and 773 (at least 289 bytes). Each option field is
// tri-state: kBootManOptionSet, kBootManOptionClear, anything else leaves
// the flag as it is when written.
struct __BOOTMANAGER_OPTIONS {
    _OBJ_REF disk;
    uint32_t OptA;  // MBR flag 0x0002
    uint32_t OptB;  // 0x0010
    uint32_t OptC;  // 0x0004
    uint32_t OptD;  // 0x0020
    uint32_t OptE;  // 0x0001
    uint32_t OptF;  // 0x0040
    uint16_t Selection;
    uint8_t reserved190[2];
    uint32_t OptG;      // 0x0400
    uint64_t OptValue;  // MBR bytes 416 to 423
    __BOOTMAN_ALT_PARAMS Alt;
};
#pragma pack(pop)
static_assert(sizeof(__BOOTMANAGER_OPTIONS) == kBootManagerOptionsMinSize);
static_assert(offsetof(__BOOTMANAGER_OPTIONS, OptA) == 164);
static_assert(offsetof(__BOOTMANAGER_OPTIONS, Selection) == 188);
static_assert(offsetof(__BOOTMANAGER_OPTIONS, OptG) == 192);
static_assert(offsetof(__BOOTMANAGER_OPTIONS, Alt) == 204);

inline constexpr uint32_t kBootManOptionSet = 1;
inline constexpr uint32_t kBootManOptionClear = 2;

inline constexpr uint32_t kBootManExists = 0x11104;                 // "Boot Manager already exists"
inline constexpr uint32_t kBootManMissing = 0x11105;                // "Boot Manager doesn't exist"
inline constexpr uint32_t kBootManNoSpace = 0x1111F;                // "Insufficient space for ..."
inline constexpr uint32_t kBootManDiskRefused = kBioErrUnsuitable;  // "Disk is not valid"

// The disk's layout of the boot manager, in the disk's sectors.
inline constexpr uint64_t kBootManSavedMbrSector = 1;
inline constexpr uint64_t kBootManProgramSector = 2;
inline constexpr uint32_t kBootManProgramBytes = 20480;
inline constexpr uint64_t kBootManOptionsSector = 58;
inline constexpr uint64_t kBootManSecondAreaSector = 60;
inline constexpr uint32_t kBootManAreaBytes = 1024;
inline constexpr uint32_t kBootManOptionsMagic = 0xFEAA7C1D;
inline constexpr uint32_t kBootManSecondAreaMagic = 0xEE5517B9;
inline constexpr uint32_t kBootManMbrSignature = 0x1F2E593B;

// Checksum of a 512-byte MBR sector, the boot manager's own fields and the
// partition table left out.
uint32_t BootManMbrChecksum(const uint8_t* sector);

// The last sector the boot manager writes on a disk of that sector size.
uint64_t BootManLastSector(uint32_t sectorSize);

// Whether the boot manager may go onto the disk: 0 for a plain MBR disk
// (no GPT, no protective or hybrid entry, not dynamic) whose partitions all
// start after the boot manager's last sector; 0x11009 for a disk of another
// kind, 0x1111F for a partition too low, or the disk layer's read code.
uint32_t BootManCheckDisk(CDisk* disk);

// The boot manager MBR from the last 512 bytes of the code file, on the
// volume (mounted block) or, with none, an absolute host path. The old MBR
// goes to sector 1 first unless a boot manager is already there. 0x11104
// when an intact boot manager is there and force is 0.
uint32_t InstallMbrCom(api::IDeviceRWBlock* volume, const char* path, CDisk* disk, int force,
                       uint16_t flags);
// The main program (at most 20480 bytes) from sector 2, with the alternate
// parameters put after its "AlT_sIgN" tag when given.
uint32_t InstallBootCom(api::IDeviceRWBlock* volume, const char* path, CDisk* disk,
                        const __BOOTMAN_ALT_PARAMS* alt);
// The second area, then the options area stamped with the time.
uint32_t InitBootMan(CDisk* disk);
// Sector 0 gets back the code of the MBR saved in sector 1; its partition
// table stays. 0x11105 when the saved MBR does not match.
uint32_t UnInstallBootMan(CDisk* disk);
// The options of an installed boot manager; 0x11105 when there is none.
uint32_t GetBootManOptions(CDisk* disk, __BOOTMANAGER_OPTIONS* options);
uint32_t SetBootManOptions(CDisk* disk, const __BOOTMANAGER_OPTIONS* options);

// The sector where the OS loader of the disk's first bootable partition
// starts, for the options block's word at 19: the partition's start, plus
// for NTFS the first field of the object information of /BOOTMGR (else
// /NTLDR). 0 when no partition is bootable.
uint32_t BootManLoaderSector(CDisk* disk);

// The seconds InitBootMan lets pass between its two writes (more than
// this many); negative for no wait, as tests ask.
extern int g_bootManInitPause;
