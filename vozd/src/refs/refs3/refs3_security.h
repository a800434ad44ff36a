// The security descriptor store of a ReFS 3.x volume.
//
// Descriptors are stored once each in the security table (object 0x530),
// keyed by (security id, hash); a file names its descriptor by the pair in
// its standard information. In memory equal descriptors share one
// reference-counted RefsSecurityShared entry, cached in 128 slots by the low
// seven bits of the hash. The row layouts, the shared entry, the hash and
// the two built-in system descriptors are the same as the 1.x driver's and
// come from refs1_security.h.
//
// The operations are members of CFileSystemRefs (refs3_fs.h, section
// "security"):
//   SecurityInitialize, OpenSecurityFile      mount steps
//   RefsLoadSecurityDescriptor                a record's entry, on demand
//   RefsModifySecurity                        a new descriptor for a record
//   RefsInheritSecurity                       the entry a new file or
//                                             directory takes from its parent
//   DefaultSecurity                           the entry of s_FileSecurity
// and the cache and table steps below them. A file record holds one
// reference on its entry (SharedSecurity) and drops it with
// RemoveReferenceSharedSecurityUnsafe when it is destroyed.
#pragma once

#include <cstdint>

#include "vozd/src/refs/refs1_security.h"

namespace VOZD {

// The security table.
inline constexpr uint64_t kRefs3SecurityTableId = 0x530;
inline constexpr uint32_t kRefs3SecuritySchema = 0x140;
inline constexpr uint32_t kRefs3SecurityCacheSlots = 128;
// Insert flags of a security row.
inline constexpr uint32_t kRefs3SecurityInsertFlags = 50;

// The "Security Descriptor Stream" file of the "File System Metadata"
// directory: {lo 0x200, hi 0x520}; its name is kRefs1SecurityFileName.
inline constexpr uint64_t kRefs3MetadataDirectoryHigh = 0x520;
inline constexpr uint64_t kRefs3SecurityFileLow = 0x200;

// The descriptor files and directories got before they inherited their
// parent's: owner Everyone, group 513 of a fixed domain, one entry giving
// Everyone full control, DACL protected and auto-inherited. Kept for
// DefaultSecurity; nothing the driver creates is given it.
inline constexpr uint32_t kFileSecurityLength = 88;
extern const uint8_t s_FileSecurity[kFileSecurityLength];

// Origin word of an entry built from a descriptor in memory (0: read from
// the table).
inline constexpr uint32_t kRefs3SecurityFromMemory = 3;

// Record change bit: the record's descriptor changed.
inline constexpr uint32_t kRefs3RecordSecurityChanged = 0x100;

}  // namespace VOZD
