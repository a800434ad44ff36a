// The records of the file-level backup acts 560 to 566 beside the holder
// of fb/fb_arch_info.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fb/fb_arch_info.h"

namespace FB {
class IPropertyBag;
}

// Act 560: 8 bytes, the new bag's pointer out (one reference).
inline constexpr size_t kFBCreateBagRecordSize = 8;

// Act 565: a bag from its text form; 20 packed bytes.
#pragma pack(push, 1)
struct FB_BAG_FROM_TEXT {
    uint64_t bag;                  // out: FB::IPropertyBag*, one reference for the caller
    uint64_t text;                 // in: NUL-terminated text
    uint32_t findLatestIncrement;  // non-zero: property 34 becomes 1

    FB::IPropertyBag* Bag() const { return reinterpret_cast<FB::IPropertyBag*>(uintptr_t(bag)); }
    const char* Text() const { return reinterpret_cast<const char*>(uintptr_t(text)); }
};
#pragma pack(pop)
static_assert(sizeof(FB_BAG_FROM_TEXT) == 20);

// Acts 563 and 564 take an FB::FB_ARCH_INFOHOLDER (20 bytes).
inline constexpr size_t kFBHolderRecordSize = sizeof(FB::FB_ARCH_INFOHOLDER);

// Where each act begins: what RegisterFBServices and RegisterFBVolumes
// must have done before a backup runs.
void FBActsPrepare();
