#include "mcom/typed_value.h"

#include <gtest/gtest.h>

#include "cf/cf_number.h"

namespace mcom {
namespace {

using namespace plat;

TEST(CFRef, AdoptRetainCopyMoveAndRelease) {
    CFStringRef s = CFStringCreateWithCString(nullptr, "disk2s3", kCFStringEncodingUTF8);
    CFRetain(s);  // the test's own reference, to watch the count
    {
        auto adopted = CFRef<CFStringRef>::Adopt(s);
        EXPECT_EQ(CFGetRetainCount(s), 2) << "adopting takes the create-rule reference as is";
        auto retained = CFRef<CFStringRef>::Retain(s);
        EXPECT_EQ(CFGetRetainCount(s), 3);
        CFRef<CFStringRef> copy = adopted;
        EXPECT_EQ(CFGetRetainCount(s), 4);
        CFRef<CFStringRef> moved = std::move(copy);
        EXPECT_FALSE(copy) << "a move leaves the source empty";
        EXPECT_EQ(moved.get(), s);
        EXPECT_EQ(CFGetRetainCount(s), 4);
        moved = retained;  // releases its old reference, retains the new one
        EXPECT_EQ(CFGetRetainCount(s), 4);
        moved = std::move(moved);
        EXPECT_EQ(CFGetRetainCount(s), 4) << "self-move keeps the reference";
        EXPECT_EQ(moved.get(), s);
    }
    EXPECT_EQ(CFGetRetainCount(s), 1) << "every owner released";
    CFRelease(s);

    EXPECT_FALSE(CFRef<CFStringRef>::Adopt(nullptr));
    EXPECT_FALSE(CFRef<CFStringRef>::Retain(nullptr));
}

TEST(CopyTypedValue, ValueOfTheNamedTypeOrEmpty) {
    int32_t seven = 7;
    const uint8_t bytes[] = {1, 2, 3};
    auto number = CFRef<CFNumberRef>::Adopt(CFNumberCreate(nullptr, kCFNumberSInt32Type, &seven));
    auto text = CFRef<CFStringRef>::Adopt(
        CFStringCreateWithCString(nullptr, "Macintosh HD", kCFStringEncodingUTF8));
    auto data = CFRef<CFDataRef>::Adopt(CFDataCreate(nullptr, bytes, 3));
    auto inner = CFRef<CFMutableDictionaryRef>::Adopt(CFDictionaryCreateMutable(
        nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    auto dict = CFRef<CFMutableDictionaryRef>::Adopt(CFDictionaryCreateMutable(
        nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    CFDictionarySetValue(dict.get(), CFSTR("number"), number.get());
    CFDictionarySetValue(dict.get(), CFSTR("name"), text.get());
    CFDictionarySetValue(dict.get(), CFSTR("bytes"), data.get());
    CFDictionarySetValue(dict.get(), CFSTR("inner"), inner.get());
    const char kPath[] = "/Applications/Tool.app";
    auto url = CFRef<CFURLRef>::Adopt(CFURLCreateFromFileSystemRepresentation(
        nullptr, reinterpret_cast<const uint8_t*>(kPath), CFIndex(sizeof kPath - 1), true));
    auto date = CFRef<CFDateRef>::Adopt(CFDateCreate(nullptr, 800000000.5));
    CFDictionarySetValue(dict.get(), CFSTR("url"), url.get());
    CFDictionarySetValue(dict.get(), CFSTR("date"), date.get());
    const CFIndex dictCount = CFGetRetainCount(dict.get());
    const CFIndex textCount = CFGetRetainCount(text.get());

    {
        auto name = CopyTypedValue::String(dict.get(), CFSTR("name"));
        EXPECT_EQ(name.get(), text.get());
        EXPECT_EQ(CFGetRetainCount(text.get()), textCount + 1) << "retained for the caller";
    }
    EXPECT_EQ(CFGetRetainCount(text.get()), textCount);
    EXPECT_EQ(CopyTypedValue::Data(dict.get(), CFSTR("bytes")).get(), data.get());
    EXPECT_EQ(CopyTypedValue::Dictionary(dict.get(), CFSTR("inner")).get(),
              static_cast<CFDictionaryRef>(inner.get()));
    EXPECT_EQ(CopyTypedValue::Url(dict.get(), CFSTR("url")).get(), url.get());
    EXPECT_EQ(CopyTypedValue::Date(dict.get(), CFSTR("date")).get(), date.get());

    // Wrong type, missing key, no dictionary: all empty.
    EXPECT_FALSE(CopyTypedValue::String(dict.get(), CFSTR("number")));
    EXPECT_FALSE(CopyTypedValue::Dictionary(dict.get(), CFSTR("name")));
    EXPECT_FALSE(CopyTypedValue::Data(dict.get(), CFSTR("inner")));
    EXPECT_FALSE(CopyTypedValue::Url(dict.get(), CFSTR("name")));
    EXPECT_FALSE(CopyTypedValue::Date(dict.get(), CFSTR("number")));
    EXPECT_FALSE(CopyTypedValue::String(dict.get(), CFSTR("url")));
    EXPECT_FALSE(CopyTypedValue::String(dict.get(), CFSTR("absent")));
    EXPECT_FALSE(CopyTypedValue::String(nullptr, CFSTR("name")));

    EXPECT_EQ(CFDictionaryGetCount(dict.get()), 6) << "the dictionary is not changed";
    EXPECT_EQ(CFGetRetainCount(dict.get()), dictCount);
    EXPECT_EQ(CFDictionaryGetValue(dict.get(), CFSTR("number")), number.get());
}

}  // namespace
}  // namespace mcom
