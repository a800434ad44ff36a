// Path and mask lists of a file tree: exclusions, the current selection and
// the paths whose objects are hashed.
#pragma once

#include <cstdint>

namespace ite {

// Mask flags.
inline constexpr uint64_t kMaskRecursive = 0x1;
inline constexpr uint64_t kMaskAbsolute = 0x2;
inline constexpr uint64_t kMaskWildcard = 0x4;
inline constexpr uint64_t kMaskWholeVolume = 0x8;
inline constexpr uint64_t kMaskBitmapOnly = 0x10;
inline constexpr uint64_t kMaskInclude = 0x20;
inline constexpr uint64_t kMaskRecursionPoint = 0x40;
inline constexpr uint64_t kMaskSkip = 0x80;

// Name marks set by the mask walks (nameFlags).
inline constexpr uint16_t kNameDeleted = 0x8;
inline constexpr uint16_t kNameSelected = 0x100;
inline constexpr uint16_t kNameMatched = 0x200;
inline constexpr uint16_t kNameSkipped = 0x400;

// Object marks (flags of the object record).
inline constexpr uint16_t kObjIncluded = 0x20;
inline constexpr uint16_t kObjRecursionPoint = 0x80;
inline constexpr uint16_t kObjHash = 0x8000;

// Scan flags: the hash paths marked the objects to hash; a partial scan
// marks what the exclusion paths match.
inline constexpr uint64_t kScanHashMarked = 0x20000;
inline constexpr uint64_t kScanMarkMatches = 0x80000;

// One parsed entry; 2 x length + 40 bytes from the tree's memory manager.
struct FileMask {
    FileMask* next;
    FileMask* prev;
    uint64_t reserved;
    uint64_t flags;
    uint16_t length;
    uint16_t path[1];  // normalised, terminated
};

// A doubly linked list of entries, owned by the tree that holds it.
struct FileMaskList {
    FileMask* first = nullptr;
    FileMask* last = nullptr;
    bool Empty() const { return first == nullptr; }
};

}  // namespace ite
