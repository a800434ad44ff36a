// The boot files of Windows partitions: one call that looks up a file or
// walks a folder on a volume of the file-system library or on the host,
// the version of a Windows executable, and whether (and which) Windows a
// partition holds.
#pragma once

#include <cstdint>

#include "bootini_man.h"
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

// The Windows presence word of the partition: the best installation in
// `dir` (a path from the root) or, for a null or empty one, in any folder
// of the root but "MININT". 0 when the partition does not qualify.
WINVER_FLAGS CheckContainWindows(CPartition* partition, const char* dir);
