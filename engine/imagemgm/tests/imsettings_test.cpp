// The image manager's settings record: its default, and the texts a change
// refuses.
#include "imagemgm/base/imsettings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace imagemgm;

// Built from pointer and length, so a zero byte inside the text is kept and compared.
std::string KeyText() {
    const ImageSettings& s = GetImageSettings();
    return std::string(reinterpret_cast<const char*>(s.defaultKeyText), s.defaultKeyTextLength);
}

// The settings are shared by the whole process. The first checks need the default still in place,
// and the end of the test puts it back for whatever runs next.
TEST(ImageSettings, DefaultKeyTextStartsAsBeforeAndRefusesEmptyOrLongTexts) {
    EXPECT_EQ(KeyText(), "ZoveDefaultKey!");
    EXPECT_EQ(GetImageSettings().defaultKeyTextLength, 15u);

    // Exactly as long as the limit allows. The case that is one byte too long passes this same
    // buffer, so the length must be refused before the text is read.
    const std::vector<uint8_t> longest(kMaxDefaultKeyTextLength, 'k');
    struct Case {
        const char* name;
        const void* text;
        uint32_t length;
        api::Result expect;
    } cases[] = {
        {"null", nullptr, 4, api::kErrInvalid},
        {"empty", "x", 0, api::kErrInvalid},
        {"one byte too long", longest.data(), kMaxDefaultKeyTextLength + 1, api::kErrInvalid},
        {"longest", longest.data(), kMaxDefaultKeyTextLength, api::kOk},
        {"bytes, not a C text", "a\0b", 3, api::kOk},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = KeyText();
        EXPECT_EQ(SetDefaultKeyText(c.text, c.length), c.expect);
        if (c.expect == api::kOk) {
            EXPECT_EQ(KeyText(), std::string(static_cast<const char*>(c.text), c.length));
        } else {
            EXPECT_EQ(KeyText(), before) << "a refused text changes nothing";
        }
    }
    // A shorter text after a longer one leaves none of the longer behind.
    ASSERT_EQ(SetDefaultKeyText(kDefaultKeyText, kDefaultKeyTextLength), api::kOk);
    EXPECT_EQ(KeyText(), "ZoveDefaultKey!");
    const ImageSettings& s = GetImageSettings();
    // Index 15 is the first byte behind the default text. The run of 'k' accepted earlier may not
    // show through there.
    EXPECT_EQ(s.defaultKeyText[kDefaultKeyTextLength], 0);
}

}  // namespace
