// The boot files of Windows partitions: one call that looks up a file or
// walks a folder on a volume of the file-system library or on the host,
// the version of a Windows executable, and whether (and which) Windows a
// partition holds.
#pragma once

#include <cstdint>

#include "stub1/windows_fixups.h"

namespace api {
class IDeviceRWBlock;
}
class CPartition;
struct _NetCredentials;

// Family codes of the low byte.
inline constexpr uint8_t kWin95or98 = 1;
inline constexpr uint8_t kWinMe = 2;
inline constexpr uint8_t kWinNt4 = 3;
inline constexpr uint8_t kWin2000 = 4;
inline constexpr uint8_t kWinXp = 5;
inline constexpr uint8_t kWin2003 = 6;
inline constexpr uint8_t kWinVista = 7;
inline constexpr uint8_t kWin7 = 8;
inline constexpr uint8_t kWin8 = 9;
inline constexpr uint8_t kWin81 = 10;
inline constexpr uint8_t kWin10 = 11;
inline constexpr uint8_t kWinOtherNt = 12;

// What BI_EnumFiles finds.
struct tbi_FindData {
    uint8_t flags;  // kBiDirectory, kBiHidden, kBiReparse
    uint64_t objectId;
    uint64_t size;
    uint64_t creationTime;  // seconds since 1970-01-01 UTC
    uint64_t accessTime;
    uint64_t writeTime;
    char name[1024];  // UTF-8
};
inline constexpr uint8_t kBiDirectory = 0x1;
inline constexpr uint8_t kBiHidden = 0x2;
inline constexpr uint8_t kBiReparse = 0x4;

// One file (handle null), or a walk of a folder: the first call with *handle
// null starts it, later calls with the handle it got continue. `volume` is
// a mounted volume's block, or null for the host's files; on the host,
// `isDirectory` says that the path names the folder to walk rather than a
// file or a mask. True when `info` holds an entry. Credentials and the last
// argument are not used.
bool BI_EnumFiles(api::IDeviceRWBlock* volume, void** handle, tbi_FindData& info, const char* path,
                  const _NetCredentials* credentials, bool isDirectory, unsigned* reserved);
// Ends a walk; 0, also for a null handle.
uint32_t BI_CloseEnumFiles(api::IDeviceRWBlock* volume, void* handle);

class CDisk;

// The BOOT.INI manager: the Windows search's file probes, and the rewrite
// of a disk's boot.ini files after its partitions were renumbered.
class CBootIniMan {
public:
    // 0 when boot.ini files of the disk were found and read. The rewrite of
    // their partition references is not built: no file is taken, so the
    // correction after a table change has nothing to do.
    uint32_t Init(CDisk* disk);
    // Rewrites the partition references of the files Init read.
    uint32_t CorrectErrors();

    // The fixed version of a PE or NE executable on the volume: 0 with the
    // file version's high and low words and (PE only) the machine; 1 on any
    // failure, the outputs then untouched. `info` describes the same file:
    // its size bounds every read.
    static uint32_t GetFileVersion(api::IDeviceRWBlock* volume, const char* path,
                                   const tbi_FindData& info, uint32_t& versionHigh,
                                   uint32_t& versionLow, uint16_t& machine);

    // The installation in one folder of the volume (a path from the root,
    // no trailing slash): true with its version word (family in the high
    // byte, edition class in bits 4 to 7, service pack in bits 0 to 3), the
    // kernel's machine (0 for Windows 9x) and whether it is Windows 9x.
    static bool ProbeWindowsDir(api::IDeviceRWBlock* volume, const char* dir, uint32_t diskNumber,
                                uint32_t partNumber, uint16_t* version, uint16_t* machine,
                                bool* win9x);
};

// The Windows presence word of the partition: the best installation in
// `dir` (a path from the root) or, for a null or empty one, in any folder
// of the root but "MININT". 0 when the partition does not qualify.
WINVER_FLAGS CheckContainWindows(CPartition* partition, const char* dir);
