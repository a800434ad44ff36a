#include "imagemgm/base/imsettings.h"

#include <cstring>

namespace imagemgm {

namespace {

constexpr ImageSettings MakeDefaults() {
    ImageSettings s = {};
    for (uint32_t i = 0; i < kDefaultKeyTextLength; ++i) {
        s.defaultKeyText[i] = static_cast<uint8_t>(kDefaultKeyText[i]);
    }
    s.defaultKeyTextLength = kDefaultKeyTextLength;
    return s;
}

// Set at compile time, so no static constructor can see it unset; no lock
// (see the header).
constinit ImageSettings g_settings = MakeDefaults();

}  // namespace

const ImageSettings& GetImageSettings() {
    return g_settings;
}

Result SetDefaultKeyText(const void* text, uint32_t length) {
    if (text == nullptr || length == 0 || length > kMaxDefaultKeyTextLength) {
        return api::kErrInvalid;
    }
    std::memset(g_settings.defaultKeyText, 0, sizeof g_settings.defaultKeyText);
    std::memcpy(g_settings.defaultKeyText, text, length);
    g_settings.defaultKeyTextLength = length;
    return api::kOk;
}

}  // namespace imagemgm
