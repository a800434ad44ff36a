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
