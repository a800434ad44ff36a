// The image manager's settings: values a caller may change before it opens
// or creates images. There is no locking (the image manager takes none):
// a setting is set before images are opened, from one thread, and stays as
// it is while images are in use.
#pragma once

#include <cstdint>

#include "core/api/result.h"

namespace imagemgm {

using api::Result;

// The key text an enciphered image is created or opened with when the
// caller gives none. An image made under one text opens only under it.
inline constexpr char kDefaultKeyText[] = "ZoveDefaultKey!";
inline constexpr uint32_t kDefaultKeyTextLength = sizeof(kDefaultKeyText) - 1;
static_assert(kDefaultKeyTextLength == 15);
inline constexpr uint32_t kMaxDefaultKeyTextLength = 128;

struct ImageSettings {
    uint8_t defaultKeyText[kMaxDefaultKeyTextLength];
    uint32_t defaultKeyTextLength;
};

// The process-wide record; starts with the texts above.
const ImageSettings& GetImageSettings();

// Replaces the default key text; an empty text or one longer than
// kMaxDefaultKeyTextLength is refused (kErrInvalid) and changes nothing.
Result SetDefaultKeyText(const void* text, uint32_t length);

}  // namespace imagemgm
