/*
 * Exercises CFError objects from creation to release through the C calls. An error is built from a
 * domain, a code and optional details, then read back through the getters, the copying calls and
 * the generic calls for type, equality and description. Strings go through Text, or through
 * Description when the error itself has to supply them, so that the checks compare std::string
 * values. What a Create or Copy call returns is released by the test or helper that asked for it,
 * while results of Get calls are left alone.
 */
#include "cf/cf_error.h"

#include <gtest/gtest.h>

#include <string>

#include "cf/cf_dictionary.h"
#include "cf/cf_number.h"

namespace plat {
namespace {

// A null string and a string without a direct UTF-8 pointer both come out as "(null)", so a failed
// lookup shows up as a mismatch and not as a crash.
std::string Text(CFStringRef s) {
    const char* p = s ? CFStringGetCStringPtr(s, kCFStringEncodingUTF8) : nullptr;
    return p ? p : "(null)";
}

// The description of an error, released after reading.
std::string Description(CFErrorRef error) {
    CFStringRef s = CFErrorCopyDescription(error);
    // The text has to be copied before the release, because the pointer that Text reads belongs to
    // the string.
    std::string text = Text(s);
    if (s) {
        CFRelease(s);
    }
    return text;
}

TEST(CfError, KeepsDomainCodeAndDetails) {
    CFStringRef message =
        CFStringCreateWithCString(nullptr, "disk went away", kCFStringEncodingUTF8);
    CFMutableDictionaryRef info = CFDictionaryCreateMutable(
        nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    CFDictionarySetValue(info, kCFErrorLocalizedDescriptionKey, message);
    CFErrorRef error = CFErrorCreate(nullptr, kCFErrorDomainOSStatus, -50, info);
    ASSERT_NE(error, nullptr);

    // The details were copied: a later change does not show.
    CFDictionarySetValue(info, kCFErrorLocalizedDescriptionKey, CFSTR("changed"));
    CFRelease(info);
    CFRelease(message);

    EXPECT_EQ(CFGetTypeID(error), CFErrorGetTypeID());
    EXPECT_TRUE(CFEqual(CFErrorGetDomain(error), CFSTR("NSOSStatusErrorDomain")));
    EXPECT_EQ(CFErrorGetCode(error), -50);
    EXPECT_EQ(Description(error), "disk went away");
    // A detail that was not given is reported as null, so there is nothing to release here.
    EXPECT_EQ(CFErrorCopyFailureReason(error), nullptr);

    CFDictionaryRef copy = CFErrorCopyUserInfo(error);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(CFDictionaryGetCount(copy), 1);
    CFRelease(copy);
    CFStringRef described = CFCopyDescription(error);
    EXPECT_EQ(Text(described), "Error Domain=NSOSStatusErrorDomain Code=-50 \"disk went away\"");
    CFRelease(described);
    // Back at one reference: none of the reads above may leave an extra retain on the error.
    EXPECT_EQ(CFGetRetainCount(error), 1);
    CFRelease(error);
}

TEST(CfError, WithoutDescriptionNamesDomainAndCode) {
    CFErrorRef error = CFErrorCreate(nullptr, kCFErrorDomainPOSIX, 2, nullptr);
    ASSERT_NE(error, nullptr);
    // With no details the description is built from the domain and the code, here 2.
    EXPECT_EQ(Description(error),
              "The operation couldn\u2019t be completed. (NSPOSIXErrorDomain error 2.)");
    CFDictionaryRef info = CFErrorCopyUserInfo(error);
    ASSERT_NE(info, nullptr);
    // Null details at creation read back as an empty dictionary, not as null.
    EXPECT_EQ(CFDictionaryGetCount(info), 0);
    CFRelease(info);
    CFRelease(error);
}

TEST(CfError, FromKeysAndValuesAndEquality) {
    const void* keys[] = {kCFErrorLocalizedDescriptionKey, kCFErrorLocalizedFailureReasonKey};
    const void* values[] = {CFSTR("no room"), CFSTR("the volume is full")};
    CFErrorRef a =
        CFErrorCreateWithUserInfoKeysAndValues(nullptr, kCFErrorDomainCocoa, 640, keys, values, 2);
    CFErrorRef b =
        CFErrorCreateWithUserInfoKeysAndValues(nullptr, kCFErrorDomainCocoa, 640, keys, values, 2);
    CFErrorRef c =
        CFErrorCreateWithUserInfoKeysAndValues(nullptr, kCFErrorDomainCocoa, 641, keys, values, 2);
    ASSERT_TRUE(a && b && c);
    EXPECT_TRUE(CFEqual(a, b));
    // The details are the same and the codes differ by one, 640 against 641, which is enough to
    // make the errors unequal.
    EXPECT_FALSE(CFEqual(a, c));
    CFStringRef reason = CFErrorCopyFailureReason(a);
    EXPECT_EQ(Text(reason), "the volume is full");
    CFRelease(reason);
    CFRelease(a);
    CFRelease(b);
    CFRelease(c);
}

TEST(CfError, RefusesWhatIsNotAnError) {
    EXPECT_EQ(CFErrorCreate(nullptr, nullptr, 1, nullptr), nullptr);
    int32_t n = 5;
    CFNumberRef number = CFNumberCreate(nullptr, kCFNumberSInt32Type, &n);
    EXPECT_EQ(CFErrorCreate(nullptr, reinterpret_cast<CFStringRef>(number), 1, nullptr), nullptr);
    // The cast gets a live CF object of another type past the compiler, so the calls have to look
    // at the object's own type. They answer null, or 0 for the code.
    auto* notError = reinterpret_cast<CFErrorRef>(number);
    EXPECT_EQ(CFErrorGetDomain(notError), nullptr);
    EXPECT_EQ(CFErrorGetCode(notError), 0);
    EXPECT_EQ(CFErrorCopyDescription(notError), nullptr);
    EXPECT_EQ(CFErrorCopyUserInfo(notError), nullptr);
    CFRelease(number);
}

}  // namespace
}  // namespace plat
