// The hashed directory index of ext3/ext4: the name hash, and the index
// root and node records. The cursor that walks and changes an index is in
// extenum.h.
#pragma once

#include <cstdint>

#include "core/api/result.h"

namespace VOZD::ExtFS2 {

using api::Result;

// Hash versions of the index root; 3 to 5 are 0 to 2 with the name's
// bytes taken unsigned (volumes with the unsigned-hash flag).
enum ExtHashVersion : uint32_t {
    kHashLegacy = 0,
    kHashHalfMd4 = 1,
    kHashTea = 2,
    kHashLegacyUnsigned = 3,
    kHashHalfMd4Unsigned = 4,
    kHashTeaUnsigned = 5,
};

class CExtDirHash {
public:
    // The directory hash of a name (bit 0 cleared) and its minor hash. An
    // all-zero seed (or none) is the standard one. An unknown version
    // gives hash 0 and kErrNotSupported.
    static Result ext2fs_dirhash(uint32_t version, const char* name, uint32_t length,
                                 const uint32_t* seed, uint32_t* hash, uint32_t* minorHash);
    // The version a directory's names are hashed with: the root's, moved to
    // the unsigned form on volumes with that flag.
    static uint32_t EffectiveVersion(uint8_t rootVersion, bool unsignedFlag) {
        return rootVersion <= kHashTea && unsignedFlag ? rootVersion + 3u : rootVersion;
    }
};

// Index record geometry.
inline constexpr uint32_t kDxRootCountOffset = 32;  // limit, count, block 0 of the root
inline constexpr uint32_t kDxNodeCountOffset = 8;   // the same in a second-level node
inline constexpr uint32_t kDxTailSize = 8;
// Bit 0 of an index hash: this leaf continues the hash that ends the leaf
// before it, so a lookup of that hash goes on into it.
inline constexpr uint32_t kDxCollision = 1;

// Entries an index block of this kind holds.
inline uint32_t DxLimit(uint32_t blockSize, uint32_t countOffset, bool metadataCsum) {
    return (blockSize - countOffset) / 8 - (metadataCsum ? 1 : 0);
}

// Index of the last entry whose start hash is at most `hash` (entry 0
// starts at 0). Entries are pairs (hash, block), entry 0's hash field being
// the limit and count.
uint32_t SeekDxEntryByHash(const uint8_t* entries, uint32_t count, uint32_t hash);
// The entry pointing to `block`; false when none does.
bool SeekDxEntryByBlock(const uint8_t* entries, uint32_t count, uint32_t block, uint32_t* index);

// The index tail checksum of a root (countOffset 32) or node (8).
uint32_t GetDxChecksum(uint32_t seed, const uint8_t* block, uint32_t countOffset, uint32_t count,
                       uint32_t limit);

}  // namespace VOZD::ExtFS2
