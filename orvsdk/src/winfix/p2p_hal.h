// Kernel and HAL switching of Windows 2000, XP and Server 2003 (32-bit) for
// other physical hardware: the installed kernel and HAL are kept as old
// copies, the other variants come out of the driver cabinets, the variant
// the settings name is installed, BOOT.INI gets one entry per usable
// variant, and the computer device of the registry follows an ACPI HAL.
#pragma once

#include <cstdint>

#include "reg/reg.h"
#include "stub1/windows_fixups.h"

namespace api {
class IDeviceRWBlock;
}
class CLogFile;
class CPartition;
class IBreakPoll;
class IModelLayers;

// HAL types, in the order of their display names.
inline constexpr int32_t kHalAcpi = 0;
inline constexpr int32_t kHalUniprocessor = 1;
inline constexpr int32_t kHalMultiprocessor = 2;
inline constexpr int32_t kHalLegacy = 3;
inline constexpr int32_t kHalOld = 4;
inline constexpr int32_t kHalTypeCount = 5;

extern const char g_halTypeNames[kHalTypeCount][20];

// The preparation list: the installed files backed up, the variants
// extracted and some of them kept under a second name.
struct P2pHalFile {
    int32_t type;        // the HAL type the row serves, -1 for none
    const char* file;    // in system32
    const char* second;  // null: none
};
extern const P2pHalFile Reg_P2P_FilesSetHal1[11];

// The installation list: the rows of the chosen type are copied.
struct P2pHalCopy {
    int32_t type;
    const char* source;
    const char* destination;
};
extern const P2pHalCopy Reg_P2P_FilesSetHal2[9];

// The HAL type the settings text names, compared without regard to case:
// "Old", "ACPI", "Uni", "Multi", "Standard"; anything else is "Old".
int32_t P2P_HalTypeFromSetting(const char* setting);

// One switching run over an installation whose volume is mounted.
struct P2pHalRun {
    CPartition* partition = nullptr;        // the Windows partition, on a disk
    api::IDeviceRWBlock* volume = nullptr;  // its volume, mounted
    const char* windowsDir = nullptr;       // "/WINDOWS": from the root, no trailing slash
    const char* cabBase = nullptr;          // the driver cache on the volume
    char* altCabBase = nullptr;             // kP2CabPathSize bytes on the host, or null
    WINVER_FLAGS version = 0;
    reg::HREG hive = nullptr;  // the SYSTEM hive, or null: no registry step
    uint32_t controlSet = 0;   // 0: unknown, no registry step
    const char* halSetting = nullptr;
    CLogFile* log = nullptr;         // null: no log lines
    IBreakPoll* breaks = nullptr;    // polled at the percent points; null: none
    IModelLayers* layers = nullptr;  // for the cabinet reader
};

// The switching, for an installation of 2000, XP or Server 2003 without the
// 64-bit bit (any other version: 0 and nothing done). 0; 0x10062 when the
// BOOT.INI could not be committed or the volume refused the backups or
// every extraction; 0x12017 when the registry of the chosen ACPI HAL cannot
// be set (the installed kernel and HAL are then left, or put back, as they
// were); 0x10091 at a break; 0x10060 for missing arguments. Without writes
// enabled it finds the BOOT.INI entry and writes nothing.
uint32_t P2P_SwitchKernelAndHal(const P2pHalRun& run);
