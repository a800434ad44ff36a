/*
 * Covers the basic CF types: reference counts, strings, numbers, data, dictionaries and arrays.
 * Values are made with the Create calls and either released by hand, where the test follows the
 * count, or given to Owned, which releases them when the scope ends. Str and Text convert between
 * C strings and CF strings for the checks. Besides the normal results, the tests pin down what
 * happens at the edges, such as an index out of range, a null argument, a buffer too small or a
 * number that does not fit.
 */
#include "cf/cf.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <thread>
#include <vector>

namespace plat {
namespace {

// Releases a created value at the end of a scope.
struct Owned {
    // Takes over the reference that a Create or Copy call returned and adds none of its own. A
    // value from a Get call must not be put in here, since the destructor would release a
    // reference nobody took.
    explicit Owned(CFTypeRef r) : ref(r) {}
    ~Owned() { CFRelease(ref); }
    // A copy would release the same reference a second time.
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    CFTypeRef ref;
};

// The caller owns the result. It is null when the bytes are not valid UTF-8, which
// EncodingsAndLengths relies on.
CFStringRef Str(const char* s) {
    return CFStringCreateWithCString(kCFAllocatorDefault, s, kCFStringEncodingUTF8);
}

std::string Text(CFTypeRef s) {
    const char* p = CFStringGetCStringPtr(static_cast<CFStringRef>(s), kCFStringEncodingUTF8);
    return p ? p : "(null)";
}

TEST(CfRetain, ContainersHoldTheirValues) {
    CFStringRef s = Str("value");
    EXPECT_EQ(CFGetRetainCount(s), 1);
    EXPECT_EQ(CFRetain(s), s);
    EXPECT_EQ(CFGetRetainCount(s), 2);
    CFRelease(s);

    CFMutableArrayRef a = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
    CFArrayAppendValue(a, s);
    CFArrayAppendValue(a, s);
    // One reference from the creation and two from the array: a value that is in an array twice is
    // retained twice.
    EXPECT_EQ(CFGetRetainCount(s), 3);
    CFMutableDictionaryRef d = CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                                         &kCFTypeDictionaryValueCallBacks);
    CFDictionarySetValue(d, CFSTR("k"), s);
    EXPECT_EQ(CFGetRetainCount(s), 4);
    CFDictionarySetValue(d, CFSTR("k"), a);
    EXPECT_EQ(CFGetRetainCount(s), 3) << "the replaced value is released";
    // The array is now held by this test and by the dictionary. That is why the first release
    // below does not free it.
    EXPECT_EQ(CFGetRetainCount(a), 2);
    CFArrayRemoveValueAtIndex(a, 0);
    // One of the two array slots is gone. What remains is this test's reference and the other
    // slot.
    EXPECT_EQ(CFGetRetainCount(s), 2);
    CFRelease(a);
    CFRelease(d);  // frees the array, which releases its element
    EXPECT_EQ(CFGetRetainCount(s), 1);
    CFRelease(s);  // LeakSanitizer checks that all of it is gone

    // Constants live for ever; retains and releases leave them alone.
    CFStringRef c = CFSTR("constant");
    EXPECT_EQ(c, CFSTR("constant"));
    // The actual count of a constant does not matter, so it is read first and then compared with
    // itself after the releases.
    CFIndex n = CFGetRetainCount(c);
    CFRelease(c);
    CFRelease(kCFBooleanTrue);
    EXPECT_EQ(CFGetRetainCount(c), n);
    EXPECT_TRUE(CFBooleanGetValue(kCFBooleanTrue));
    // Null is accepted by both calls, so cleanup code may release a value that was never made.
    // Owned needs this too when a creation fails.
    CFRelease(nullptr);
    EXPECT_EQ(CFRetain(nullptr), nullptr);
}

TEST(CfRetain, ThreadsShareValues) {
    CFStringRef s = Str("shared");
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // This test keeps its own reference until the threads are joined, so the count cannot
        // reach 0 while they run. If the count were not atomic, a lost update among the 80000
        // pairs could leave a number other than 1.
        threads.emplace_back([s] {
            for (int i = 0; i < 10000; ++i) {
                CFRetain(s);
                CFRelease(s);
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(CFGetRetainCount(s), 1);
    CFRelease(s);
}

TEST(CfString, EncodingsAndLengths) {
    // "é€😀": 2 + 3 + 4 UTF-8 bytes, 1 + 1 + 2 UTF-16 units.
    const char* utf8 = "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
    Owned s(Str(utf8));
    auto str = static_cast<CFStringRef>(s.ref);
    ASSERT_TRUE(str);
    EXPECT_EQ(CFStringGetTypeID(), CFGetTypeID(str));
    EXPECT_EQ(CFStringGetLength(str), 4);
    EXPECT_EQ(CFStringGetCharacterAtIndex(str, 0), 0xE9);
    // Indices count UTF-16 units. Index 2 is the first half of U+1F600, which is stored as D83D
    // DE00.
    EXPECT_EQ(CFStringGetCharacterAtIndex(str, 2), 0xD83D);
    // An index past the end reads as 0.
    EXPECT_EQ(CFStringGetCharacterAtIndex(str, 9), 0);

    char buf[16];
    // 9 bytes of text and the NUL need exactly 10. With 9 the call fails and leaves an empty
    // string instead of a cut one.
    EXPECT_TRUE(CFStringGetCString(str, buf, 10, kCFStringEncodingUTF8));
    EXPECT_STREQ(buf, utf8);
    EXPECT_FALSE(CFStringGetCString(str, buf, 9, kCFStringEncodingUTF8)) << "no room for NUL";
    EXPECT_STREQ(buf, "");
    EXPECT_FALSE(CFStringGetCString(str, buf, 16, kCFStringEncodingASCII));
    EXPECT_FALSE(CFStringGetCString(str, buf, 16, kCFStringEncodingISOLatin1))
        << "€ is not Latin-1";
    EXPECT_EQ(CFStringGetCStringPtr(str, kCFStringEncodingASCII), nullptr);
    // The bound has to hold for any 4 units, and these 4 already take 9 bytes.
    EXPECT_GE(CFStringGetMaximumSizeForEncoding(4, kCFStringEncodingUTF8), 9);

    UniChar units[4];
    CFStringGetCharacters(str, CFRangeMake(0, 4), units);
    Owned again(CFStringCreateWithCharacters(nullptr, units, 4));
    EXPECT_TRUE(CFEqual(again.ref, str));

    Owned latin(CFStringCreateWithCString(nullptr, "caf\xE9", kCFStringEncodingISOLatin1));
    // Latin-1 E9 is U+00E9, held as the two UTF-8 bytes C3 A9. Reading it back as Latin-1 gives
    // the single byte again.
    EXPECT_EQ(Text(latin.ref), "caf\xC3\xA9");
    ASSERT_TRUE(CFStringGetCString(static_cast<CFStringRef>(latin.ref), buf, 16,
                                   kCFStringEncodingISOLatin1));
    EXPECT_STREQ(buf, "caf\xE9");

    // Bytes that are not text in the encoding give no string.
    const char* bad[] = {"\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF"};
    for (const char* b : bad) {
        EXPECT_EQ(Str(b), nullptr) << b;
    }
    EXPECT_EQ(CFStringCreateWithCString(nullptr, "caf\xE9", kCFStringEncodingASCII), nullptr);
    EXPECT_EQ(CFStringCreateWithCString(nullptr, "x", 0x12345), nullptr);
    EXPECT_EQ(CFStringCreateWithCString(nullptr, nullptr, kCFStringEncodingUTF8), nullptr);
    // The length decides, not the NUL: 2 of the 3 bytes are taken.
    Owned bytes(CFStringCreateWithBytes(nullptr, reinterpret_cast<const uint8_t*>("abc"), 2,
                                        kCFStringEncodingUTF8, false));
    EXPECT_EQ(Text(bytes.ref), "ab");
    // An unpaired surrogate becomes U+FFFD.
    UniChar lone[] = {'a', 0xD800};
    Owned fixed(CFStringCreateWithCharacters(nullptr, lone, 2));
    ASSERT_TRUE(
        CFStringGetCString(static_cast<CFStringRef>(fixed.ref), buf, 16, kCFStringEncodingUTF8));
    EXPECT_STREQ(buf, "a\xEF\xBF\xBD");
}

TEST(CfString, CompareAndEqual) {
    Owned a(Str("BSD Name")), b(Str("BSD Name")), c(Str("bsd name")), d(Str("BSD"));
    auto s = [](const Owned& o) { return static_cast<CFStringRef>(o.ref); };
    // Two separate objects with the same text, so the equality below cannot come from comparing
    // pointers.
    EXPECT_NE(a.ref, b.ref);
    EXPECT_TRUE(CFEqual(a.ref, b.ref));
    // Equal values must have equal hashes, or a hashed lookup could miss a key that is there.
    EXPECT_EQ(CFHash(a.ref), CFHash(b.ref));
    EXPECT_TRUE(CFEqual(a.ref, CFSTR("BSD Name")));
    EXPECT_FALSE(CFEqual(a.ref, c.ref));
    EXPECT_EQ(CFStringCompare(s(a), s(b), 0), kCFCompareEqualTo);
    // The comparison goes by character code: 'B' is 0x42 and 'b' is 0x62, so capitals come first.
    EXPECT_EQ(CFStringCompare(s(a), s(c), 0), kCFCompareLessThan);
    EXPECT_EQ(CFStringCompare(s(a), s(c), kCFCompareCaseInsensitive), kCFCompareEqualTo);
    // A string that is a prefix of another sorts before it.
    EXPECT_EQ(CFStringCompare(s(d), s(a), 0), kCFCompareLessThan);
    EXPECT_FALSE(CFEqual(a.ref, nullptr));
    // Null equals nothing, not even null, unlike a plain pointer comparison.
    EXPECT_FALSE(CFEqual(nullptr, nullptr));
}

// Stores a number as int64 or double, reads it back as another type, and checks both the result
// and the flag that says whether the value survived. Integers out of range stop at the nearest
// limit: 300 as int8 gives 127 and -300 gives -128. A fraction is cut off, so 2.5 gives 2.
TEST(CfNumber, ConversionsTellWhenTheyLose) {
    struct Case {
        double value;
        // Selects how the number is stored before the conversion: as a double when true, otherwise
        // as an int64.
        bool is_float;
        CFNumberType to;
        bool exact;
        // The value expected in the output even when the conversion is not exact, since the call
        // still writes its closest result.
        double got;
    };
    const Case cases[] = {
        {300, false, kCFNumberSInt8Type, false, 127},
        {-300, false, kCFNumberSInt8Type, false, -128},
        {100, false, kCFNumberSInt8Type, true, 100},
        {70000, false, kCFNumberSInt16Type, false, 32767},
        {4294967296.0, false, kCFNumberSInt32Type, false, 2147483647},
        {4294967296.0, false, kCFNumberSInt64Type, true, 4294967296.0},
        {2.5, true, kCFNumberSInt32Type, false, 2},
        {-2.0, true, kCFNumberIntType, true, -2},
        {1e30, true, kCFNumberSInt64Type, false, 9223372036854775807.0},
        {7, false, kCFNumberFloat64Type, true, 7},
        {0.1, true, kCFNumberFloat32Type, false, double(0.1f)},
        {0.5, true, kCFNumberFloatType, true, 0.5},
    };
    for (const Case& c : cases) {
        CFNumberRef n;
        if (c.is_float) {
            n = CFNumberCreate(nullptr, kCFNumberFloat64Type, &c.value);
        } else {
            int64_t i = int64_t(c.value);
            n = CFNumberCreate(nullptr, kCFNumberSInt64Type, &i);
        }
        double got;
        bool exact;
        // CFNumberGetValue writes through an untyped pointer, as many bytes as the requested type
        // has. Each case therefore needs a variable of that very width; a new type in the table
        // needs a matching case unless it is a double.
        switch (c.to) {
            case kCFNumberSInt8Type: {
                int8_t v;
                exact = CFNumberGetValue(n, c.to, &v);
                got = v;
                break;
            }
            case kCFNumberSInt16Type: {
                int16_t v;
                exact = CFNumberGetValue(n, c.to, &v);
                got = v;
                break;
            }
            case kCFNumberSInt32Type:
            case kCFNumberIntType: {
                int32_t v;
                exact = CFNumberGetValue(n, c.to, &v);
                got = v;
                break;
            }
            case kCFNumberSInt64Type: {
                int64_t v;
                exact = CFNumberGetValue(n, c.to, &v);
                // The largest int64 has no exact double and rounds to 2^63. The expected literal
                // rounds the same way, so the comparison holds.
                got = double(v);
                break;
            }
            case kCFNumberFloat32Type:
            case kCFNumberFloatType: {
                float v;
                exact = CFNumberGetValue(n, c.to, &v);
                got = v;
                break;
            }
            default: {
                double v;
                exact = CFNumberGetValue(n, c.to, &v);
                got = v;
            }
        }
        EXPECT_EQ(exact, c.exact) << c.value << " to " << c.to;
        EXPECT_EQ(got, c.got) << c.value << " to " << c.to;
        CFRelease(n);
    }
}

TEST(CfNumber, TypesEqualityAndOrder) {
    int32_t five = 5;
    double five_f = 5.0, five_half = 5.5;
    uint64_t big = 0xFFFFFFFFFFFFFFFFull;  // IOKit sizes arrive as 64-bit patterns
    Owned a(CFNumberCreate(nullptr, kCFNumberIntType, &five));
    Owned b(CFNumberCreate(nullptr, kCFNumberDoubleType, &five_f));
    Owned c(CFNumberCreate(nullptr, kCFNumberFloat64Type, &five_half));
    Owned d(CFNumberCreate(nullptr, kCFNumberSInt64Type, &big));
    auto n = [](const Owned& o) { return static_cast<CFNumberRef>(o.ref); };
    // The type reported is the fixed-size one, not the name the number was created with.
    EXPECT_EQ(CFNumberGetType(n(a)), kCFNumberSInt32Type);
    EXPECT_EQ(CFNumberGetByteSize(n(a)), 4);
    EXPECT_EQ(CFNumberGetType(n(b)), kCFNumberFloat64Type);
    EXPECT_TRUE(CFNumberIsFloatType(n(b)));
    EXPECT_TRUE(CFEqual(a.ref, b.ref));
    // 5 and 5.0 are equal though one is stored as an integer and the other as a double, so their
    // hashes must agree as well.
    EXPECT_EQ(CFHash(a.ref), CFHash(b.ref));
    EXPECT_FALSE(CFEqual(a.ref, c.ref));
    EXPECT_FALSE(CFEqual(a.ref, kCFBooleanTrue));
    EXPECT_EQ(CFNumberCompare(n(a), n(c), nullptr), kCFCompareLessThan);
    EXPECT_EQ(CFNumberCompare(n(c), n(b), nullptr), kCFCompareGreaterThan);
    uint64_t back = 0;
    // Stored as int64 the pattern means -1, but the same 64 bits come back, so an unsigned value
    // survives the round trip.
    EXPECT_TRUE(CFNumberGetValue(n(d), kCFNumberSInt64Type, &back));
    EXPECT_EQ(back, big);
    EXPECT_EQ(CFNumberCreate(nullptr, CFNumberType(99), &five), nullptr);
    EXPECT_EQ(CFNumberCreate(nullptr, kCFNumberIntType, nullptr), nullptr);
    EXPECT_NE(CFGetTypeID(a.ref), CFGetTypeID(kCFBooleanFalse));
    EXPECT_EQ(CFGetTypeID(kCFBooleanFalse), CFBooleanGetTypeID());
}

TEST(CfData, BytesAndRanges) {
    const uint8_t bytes[] = {1, 2, 3, 4};
    Owned d(CFDataCreate(nullptr, bytes, 4));
    auto data = static_cast<CFDataRef>(d.ref);
    EXPECT_EQ(CFDataGetLength(data), 4);
    EXPECT_EQ(CFDataGetBytePtr(data)[3], 4);
    uint8_t out[4] = {9, 9, 9, 9};
    // A range is a location and a length, so this copies bytes 1 and 2, not 1 to 2 exclusive.
    CFDataGetBytes(data, CFRangeMake(1, 2), out);
    EXPECT_EQ(out[0], 2);
    EXPECT_EQ(out[1], 3);
    // 3 + 2 goes beyond the 4 bytes. The one byte that does exist is not copied either, or out[0]
    // would be 4.
    CFDataGetBytes(data, CFRangeMake(3, 2), out);  // past the end: nothing
    EXPECT_EQ(out[0], 2);

    CFMutableDataRef m = CFDataCreateMutable(nullptr, 0);
    CFDataAppendBytes(m, bytes, 2);
    CFDataAppendBytes(m, bytes + 2, 2);
    // Mutable and fixed data compare by content.
    EXPECT_TRUE(CFEqual(m, data));
    CFRelease(m);
    EXPECT_EQ(CFDataCreate(nullptr, nullptr, 3), nullptr);
}

TEST(CfDictionary, KeysByValueInTheirOrder) {
    // Even without callbacks, this dictionary compares keys by value, as the lookup of "Size"
    // below shows.
    CFMutableDictionaryRef d = CFDictionaryCreateMutable(nullptr, 0, nullptr, nullptr);
    Owned key(Str("Size"));
    int64_t size = 1 << 30;
    Owned num(CFNumberCreate(nullptr, kCFNumberSInt64Type, &size));
    CFDictionarySetValue(d, key.ref, num.ref);
    CFDictionarySetValue(d, CFSTR("Whole"), kCFBooleanTrue);
    CFDictionaryAddValue(d, CFSTR("Whole"), kCFBooleanFalse);  // present: not replaced
    // Replacing works on keys that are present; an absent one is not added.
    CFDictionaryReplaceValue(d, CFSTR("Absent"), kCFBooleanFalse);
    // A null key or a null value is ignored. Of the six calls, two leave an entry, which gives the
    // count of 2.
    CFDictionarySetValue(d, nullptr, kCFBooleanTrue);
    CFDictionarySetValue(d, CFSTR("Null"), nullptr);
    EXPECT_EQ(CFDictionaryGetCount(d), 2);
    // Another string object with the same text finds the value.
    EXPECT_EQ(CFDictionaryGetValue(d, CFSTR("Size")), num.ref);
    EXPECT_EQ(CFDictionaryGetValue(d, CFSTR("Whole")), kCFBooleanTrue);
    EXPECT_EQ(CFDictionaryGetValue(d, CFSTR("Absent")), nullptr);
    EXPECT_FALSE(CFDictionaryContainsKey(d, CFSTR("Absent")));

    const void* keys[2];
    const void* values[2];
    // The arrays are filled without a size being passed, so they need room for the full count.
    // Keys and values match by index and come in the order they were first set.
    CFDictionaryGetKeysAndValues(d, keys, values);
    EXPECT_EQ(Text(keys[0]), "Size");
    EXPECT_EQ(values[1], kCFBooleanTrue);

    CFMutableDictionaryRef copy = CFDictionaryCreateMutableCopy(nullptr, 0, d);
    CFDictionaryRemoveValue(copy, CFSTR("Size"));
    EXPECT_EQ(CFDictionaryGetCount(copy), 1);
    EXPECT_EQ(CFDictionaryGetCount(d), 2) << "copies are independent";
    EXPECT_FALSE(CFEqual(copy, d));

    // Equality ignores order.
    const void* k2[] = {CFSTR("Whole"), CFSTR("Size")};
    const void* v2[] = {kCFBooleanTrue, num.ref};
    Owned other(CFDictionaryCreate(nullptr, k2, v2, 2, &kCFTypeDictionaryKeyCallBacks,
                                   &kCFTypeDictionaryValueCallBacks));
    EXPECT_TRUE(CFEqual(other.ref, d));

    int seen = 0;
    // The callback is a plain function pointer, so the lambda cannot capture and reaches the
    // counter through the context argument.
    CFDictionaryApplyFunction(
        d, [](const void*, const void*, void* ctx) { ++*static_cast<int*>(ctx); }, &seen);
    EXPECT_EQ(seen, 2);
    CFRelease(copy);
    CFRelease(d);
}

TEST(CfArray, ValuesAndDescription) {
    int32_t one = 1;
    Owned n(CFNumberCreate(nullptr, kCFNumberSInt32Type, &one));
    const void* items[] = {CFSTR("a\"b"), n.ref, kCFBooleanFalse};
    Owned a(CFArrayCreate(nullptr, items, 3, &kCFTypeArrayCallBacks));
    auto arr = static_cast<CFArrayRef>(a.ref);
    EXPECT_EQ(CFArrayGetCount(arr), 3);
    EXPECT_EQ(CFArrayGetValueAtIndex(arr, 1), n.ref);
    EXPECT_EQ(CFArrayGetValueAtIndex(arr, 3), nullptr);
    EXPECT_EQ(CFArrayGetValueAtIndex(arr, -1), nullptr);
    // A second object with the value 1, so finding it shows that the search compares values and
    // not pointers.
    Owned one_again(CFNumberCreate(nullptr, kCFNumberSInt32Type, &one));
    EXPECT_TRUE(CFArrayContainsValue(arr, CFRangeMake(0, 3), one_again.ref));
    // The range covers just index 2, the boolean. The number sits at index 1 and must not be
    // found.
    EXPECT_FALSE(CFArrayContainsValue(arr, CFRangeMake(2, 1), one_again.ref));
    Owned copy(CFArrayCreateCopy(nullptr, arr));
    EXPECT_TRUE(CFEqual(copy.ref, arr));

    const uint8_t bytes[] = {0xAB, 0x01};
    Owned data(CFDataCreate(nullptr, bytes, 2));
    const void* k[] = {CFSTR("list"), CFSTR("data")};
    const void* v[] = {arr, data.ref};
    Owned dict(CFDictionaryCreate(nullptr, k, v, 2, nullptr, nullptr));
    Owned text(CFCopyDescription(dict.ref));
    // Nested values are indented by four more spaces, quotes inside strings are escaped, and data
    // is shown as hex between angle brackets.
    EXPECT_EQ(Text(text.ref),
              "{\n    \"list\" = (\n        \"a\\\"b\",\n        1,\n        false\n    );\n"
              "    \"data\" = <ab01>;\n}");
}

}  // namespace
}  // namespace plat
