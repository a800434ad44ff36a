// The copy routine of the storages: one file-system object into a backup
// being created, or out of a backup into the live file systems. The routine
// itself is CGenericStorage::protectedCopyFileToStorage (fb_storage.h); this
// header names what its callers pass and what it reads.
#pragma once

#include <cstdint>

#include "fb/fb_storage.h"

namespace FB {

// Caller flags of CopyFileToStorage.
inline constexpr uint32_t kCopyOverwrite = 0x1;     // replace existing targets
inline constexpr uint32_t kCopySkipExisting = 0x2;  // skip existing targets (restore)
inline constexpr uint32_t kCopyDirect = 0x4;        // move the data unchanged (restore)

// Creation flags handed to IFile::Create: the low two bits 2 create a new
// file (refused when it exists), 1 create or truncate; 0x4 makes the
// missing folders first; 0x8 marks a restore.
inline constexpr uint32_t kCreateBackup = 6;
inline constexpr uint32_t kCreateRestore = 14;

// Break flags of a progress sink.
inline constexpr uint8_t kBreakAsk = 0x1;
inline constexpr uint8_t kBreakNow = 0x2;

// Log event of an information that could not be applied on restore.
inline constexpr uint32_t kEventFileInfoNotSet = 28;

}  // namespace FB
