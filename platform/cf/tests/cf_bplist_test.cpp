/*
 * Checks the binary property-list reader and writer through the public calls, then strings built
 * from UTF-16 units and data objects that take over bytes. Read and Write wrap the two
 * property-list calls with byte vectors, so a test can compare, cut or damage a document between
 * them. Good input comes from Sample, which spans the number widths and value kinds; bad input
 * comes mostly from Build, which lays out object bytes by hand and can lie about the count, the
 * top object and the table position. What Read, Str and Sample return belongs to the caller, who
 * releases it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "cf/cf.h"
#include "cf/cf_plist.h"

namespace plat {
namespace {

using Bytes = std::vector<uint8_t>;

// Null means the input was refused. `why` is written only when there is an error, so callers pass
// a fresh string. The data is released before the value is returned, so the list has to hold on to
// whatever it still needs from it.
CFTypeRef Read(const Bytes& b, std::string* why = nullptr, CFPropertyListFormat* format = nullptr) {
    CFDataRef d = CFDataCreate(nullptr, b.data(), CFIndex(b.size()));
    CFStringRef error = nullptr;
    CFTypeRef v = CFPropertyListCreateWithData(nullptr, d, 0, format, &error);
    CFRelease(d);
    if (error) {
        if (why) {
            char buf[256];
            CFStringGetCString(error, buf, sizeof buf, kCFStringEncodingUTF8);
            *why = buf;
        }
        CFRelease(error);
    }
    return v;
}

// Gives no bytes when the writer returns no data; a size check or the next Read then turns that
// into a test failure.
Bytes Write(CFTypeRef v, CFPropertyListFormat format = kCFPropertyListBinaryFormat_v1_0) {
    CFDataRef d = CFPropertyListCreateData(nullptr, v, format, 0, nullptr);
    Bytes b;
    if (d) {
        b.assign(CFDataGetBytePtr(d), CFDataGetBytePtr(d) + CFDataGetLength(d));
        CFRelease(d);
    }
    return b;
}

// Big-endian, the byte order of the format: value 0x0102 with size 2 shifts by 8, then by 0, and
// appends 01 02.
void PutBig(Bytes* b, uint64_t v, int size) {
    for (int i = size; i-- > 0;) {
        b->push_back(uint8_t(v >> (8 * i)));
    }
}

// A binary list of hand-made objects, one-byte references and offsets.
Bytes Build(const std::vector<Bytes>& objects, uint64_t top = 0, uint64_t count = 0,
            uint64_t table_shift = 0) {
    // Layout: magic, objects, offset table, trailer. Objects name each other by their index in
    // `objects`, so the order given is the numbering and `top` picks the root. A `count` of 0
    // stands for the true number, so a list claiming no objects can't be built here.
    Bytes b = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};
    std::vector<size_t> offsets;
    for (const Bytes& o : objects) {
        offsets.push_back(b.size());
        b.insert(b.end(), o.begin(), o.end());
    }
    uint64_t table = b.size();
    for (size_t o : offsets) {
        // The cast keeps the low byte, so an object is found at its own start only when that is
        // below 256. The 41 objects of the sharing test start at 8, 11, 14 and so on up to 128.
        b.push_back(uint8_t(o));
    }
    // The trailer is 6 bytes left zero, the offset size, the reference size and three 8-byte
    // numbers: 6 + 2 + 24 = 32. It is located from the end of the data, so nothing may be appended
    // after it.
    b.insert(b.end(), 6, 0);
    b.push_back(1);
    b.push_back(1);
    PutBig(&b, count ? count : objects.size(), 8);
    PutBig(&b, top, 8);
    // With a shift of 30 and the lone object 0x09 the data is 8 + 1 + 1 + 32 = 42 bytes; the table
    // offset goes from 9 to 39, past the trailer's start at 10.
    PutBig(&b, table + table_shift, 8);
    return b;
}

CFStringRef Str(const char* s) {
    return CFStringCreateWithCString(nullptr, s, kCFStringEncodingUTF8);
}

// A list with each kind of value, two-byte references and offsets.
CFTypeRef Sample() {
    CFMutableDictionaryRef d = CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                                         &kCFTypeDictionaryValueCallBacks);
    // The values sit on both sides of the 1-, 2-, 4- and 8-byte integer widths: 255 fits one byte,
    // 256 needs two, 4294967296 needs eight. Negative numbers take the 8-byte form.
    const int64_t ints[] = {0,  1,         255,      256, 65535, 65536, 4294967295ll, 4294967296ll,
                            -1, INT64_MIN, INT64_MAX};
    CFMutableArrayRef numbers = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
    for (int64_t i : ints) {
        CFNumberRef n = CFNumberCreate(nullptr, kCFNumberSInt64Type, &i);
        CFArrayAppendValue(numbers, n);
        CFRelease(n);
    }
    const double reals[] = {0.5, -1e300, 3.141592653589793};
    for (double r : reals) {
        CFNumberRef n = CFNumberCreate(nullptr, kCFNumberFloat64Type, &r);
        CFArrayAppendValue(numbers, n);
        CFRelease(n);
    }
    // 1.25 is exact in 32 bits, so widening it to a double or printing it as decimal loses nothing
    // and the equality checks hold.
    float f = 1.25f;
    CFNumberRef fn = CFNumberCreate(nullptr, kCFNumberFloat32Type, &f);
    CFArrayAppendValue(numbers, fn);
    CFRelease(fn);
    // The collection callbacks retain what is stored, so the local reference is dropped right
    // after each insertion and releasing `d` later frees the whole tree.
    CFDictionarySetValue(d, CFSTR("numbers"), numbers);
    CFRelease(numbers);

    CFMutableArrayRef many = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
    // 300 distinct strings push the object count past 255, which forces two-byte references, and
    // their text pushes the file past 255 bytes, which forces two-byte offsets.
    for (int i = 0; i < 300; ++i) {
        std::string t = "item " + std::to_string(i);
        CFStringRef s = Str(t.c_str());
        CFArrayAppendValue(many, s);
        CFRelease(s);
    }
    CFDictionarySetValue(d, CFSTR("many"), many);
    CFRelease(many);

    // Six units but five characters: the last two are a surrogate pair. Neither this nor the key
    // below is ASCII, so the UTF-16 string form is exercised.
    const UniChar units[] = {'c', 'a', 'f', 0xE9, 0xD83D, 0xDE00};
    CFStringRef wide = CFStringCreateWithCharacters(nullptr, units, 6);
    CFDictionarySetValue(d, CFSTR("w\xC3\xA9"), wide);
    CFRelease(wide);
    // A whole number of seconds, because the XML form drops fractions and the comparison after the
    // XML round trip would fail.
    CFDateRef date = CFDateCreate(nullptr, 725846400);
    CFDictionarySetValue(d, CFSTR("date"), date);
    CFRelease(date);
    // 40 bytes exceed the 14 that fit in a marker's low four bits, so the length has to be written
    // as a separate integer.
    Bytes raw(40, 0xAB);
    CFDataRef data = CFDataCreate(nullptr, raw.data(), CFIndex(raw.size()));
    CFDictionarySetValue(d, CFSTR("data"), data);
    CFRelease(data);
    CFArrayRef empty = CFArrayCreate(nullptr, nullptr, 0, &kCFTypeArrayCallBacks);
    CFDictionarySetValue(d, CFSTR("empty array"), empty);
    CFRelease(empty);
    CFDictionaryRef emptyDict =
        CFDictionaryCreate(nullptr, nullptr, nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                           &kCFTypeDictionaryValueCallBacks);
    CFDictionarySetValue(d, CFSTR("empty dict"), emptyDict);
    CFRelease(emptyDict);
    CFDictionarySetValue(d, CFSTR("yes"), kCFBooleanTrue);
    CFDictionarySetValue(d, CFSTR("no"), kCFBooleanFalse);
    CFDictionarySetValue(d, CFSTR(""), CFSTR(""));
    return d;
}

TEST(BinaryPropertyList, ReadsBackWhatItWrites) {
    CFTypeRef v = Sample();
    Bytes b = Write(v);
    ASSERT_GT(b.size(), 40u);
    EXPECT_EQ(std::string(b.begin(), b.begin() + 8), "bplist00");
    // The trailer is the last 32 bytes, so size - 26 is its byte 6, the offset size, and size - 25
    // is its byte 7, the reference size.
    EXPECT_EQ(b[b.size() - 26], 2) << "offsets need two bytes";
    EXPECT_EQ(b[b.size() - 25], 2) << "references need two bytes";
    // Preset to the other format, so the check below passes only if the reader really sets it.
    CFPropertyListFormat format = kCFPropertyListXMLFormat_v1_0;
    CFTypeRef back = Read(b, nullptr, &format);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(format, kCFPropertyListBinaryFormat_v1_0);
    EXPECT_TRUE(CFEqual(v, back));

    // The XML form holds the same values (dates to the second).
    Bytes xml = Write(v, kCFPropertyListXMLFormat_v1_0);
    CFTypeRef fromXml = Read(xml, nullptr, &format);
    ASSERT_NE(fromXml, nullptr);
    EXPECT_EQ(format, kCFPropertyListXMLFormat_v1_0);
    EXPECT_TRUE(CFEqual(v, fromXml));
    CFRelease(fromXml);
    CFRelease(back);
    CFRelease(v);

    // A lone value is a document too.
    CFStringRef s = Str("alone");
    CFTypeRef one = Read(Write(s));
    EXPECT_TRUE(CFEqual(s, one));
    CFRelease(one);
    CFRelease(s);
}

TEST(BinaryPropertyList, RefusesHostileInput) {
    // In a marker the high four bits give the kind and the low four the count, with 0xF meaning
    // that an integer object holds the count. The huge counts aim at overflow: 0x80000000 UTF-16
    // units times 2 bytes is 2^32, which is 0 in 32 bits.
    const std::vector<Bytes> bad = {
        // An array that holds itself, and two that hold each other.
        Build({{0xA1, 0x00}}),
        Build({{0xA1, 0x01}, {0xA1, 0x00}}),
        // A reference to no object, an offset into the trailer.
        Build({{0xA1, 0x05}}),
        Build({{0x09}}, 0, 0, 30),
        // Counts far past the end.
        Build({{0xAF, 0x13, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}}),
        Build({{0x4F, 0x13, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}}),
        Build({{0x6F, 0x12, 0x80, 0x00, 0x00, 0x00}}),
        Build({{0xDF, 0x12, 0x40, 0x00, 0x00, 0x00}}),
        // An object count past the table, a top object past the count.
        Build({{0x09}}, 0, 1ull << 62),
        Build({{0x09}}, 1),
        // A key that is not a string; a key twice; a null; a UID.
        Build({{0xD1, 0x01, 0x01}, {0x09}}),
        Build({{0xD2, 0x01, 0x01, 0x02, 0x02}, {0x51, 'k'}, {0x09}}),
        Build({{0x00}}),
        Build({{0x80, 0x01}}),
        // Integers past 64 bits, bad reals and dates.
        Build({{0x14, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}}),
        Build({{0x15, 1}}),
        Build({{0x21, 0, 0}}),
        Build({{0x32, 0, 0, 0, 0}}),
        {'b', 'p', 'l', 'i', 's', 't', '0', '0'},
    };
    for (size_t i = 0; i < bad.size(); ++i) {
        std::string why;
        CFTypeRef v = Read(bad[i], &why);
        EXPECT_EQ(v, nullptr) << "case " << i;
        // The wording shows that the binary reader did the refusing. Even the last case, the bare
        // magic without a trailer, must get that far.
        EXPECT_NE(why.find("binary property list"), std::string::npos) << why;
        if (v) {
            CFRelease(v);
        }
    }

    // Nesting past the limit.
    std::vector<Bytes> chain;
    // Object i is an array holding only object i + 1, so the list nests one level per object until
    // the final true.
    for (int i = 0; i < kPropertyListMaxDepth + 2; ++i) {
        chain.push_back({0xA1, uint8_t(i + 1)});
    }
    chain.push_back({0x09});
    std::string why;
    EXPECT_EQ(Read(Build(chain), &why), nullptr);
    EXPECT_NE(why.find("too deep"), std::string::npos) << why;

    // Every cut of a good list, and every byte set to 0xFF: no crash.
    CFTypeRef v = Sample();
    Bytes good = Write(v);
    CFRelease(v);
    // Cutting moves the end, so the last 32 bytes are no longer the real trailer; below 8 bytes
    // even the magic is incomplete.
    for (size_t n = 0; n < good.size(); ++n) {
        CFTypeRef r = Read(Bytes(good.begin(), good.begin() + std::ptrdiff_t(n)));
        EXPECT_EQ(r, nullptr) << "cut at " << n;
        if (r) {
            CFRelease(r);
        }
    }
    // Starts after the magic so the input still goes to the binary reader. Either outcome is fine:
    // a changed byte inside the 40 data bytes, for one, still leaves a valid list.
    for (size_t i = 8; i < good.size(); ++i) {
        Bytes b = good;
        b[i] = 0xFF;
        if (CFTypeRef r = Read(b)) {
            CFRelease(r);
        }
    }
}

TEST(BinaryPropertyList, SharedObjectsAreReadOnce) {
    // Each array holds the next one twice: 2^40 paths, 41 objects.
    std::vector<Bytes> objects;
    // Both references name the same next object. A reader that built a value per path would never
    // finish, while one that keeps built objects makes 41. The depth limit must also admit these
    // 40 nested arrays.
    for (int i = 0; i < 40; ++i) {
        objects.push_back({0xA2, uint8_t(i + 1), uint8_t(i + 1)});
    }
    objects.push_back({0x51, 'x'});
    auto start = std::chrono::steady_clock::now();
    CFTypeRef v = Read(Build(objects));
    ASSERT_NE(v, nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    CFRelease(v);
}

TEST(CfString, Utf16BackedStringsHaveNoCStringPointer) {
    // In UTF-8 the characters take 1, 2, 3 and 4 bytes, 10 in all, from 5 units.
    const UniChar units[] = {'a', 0xE9, 0x20AC, 0xD83D, 0xDE00};
    CFStringRef s = CFStringCreateWithCharacters(nullptr, units, 5);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(CFStringGetCStringPtr(s, kCFStringEncodingUTF8), nullptr);
    EXPECT_EQ(CFStringGetLength(s), 5);

    const std::string utf8 = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
    CFIndex used = 0;
    // The result counts UTF-16 units converted and `used` counts bytes written. A null buffer only
    // measures, which gives the size for the real call.
    EXPECT_EQ(
        CFStringGetBytes(s, CFRangeMake(0, 5), kCFStringEncodingUTF8, 0, false, nullptr, 0, &used),
        5);
    EXPECT_EQ(used, CFIndex(utf8.size()));
    std::string out(size_t(used), '\0');
    EXPECT_EQ(CFStringGetBytes(s, CFRangeMake(0, 5), kCFStringEncodingUTF8, 0, false,
                               reinterpret_cast<uint8_t*>(out.data()), used, &used),
              5);
    EXPECT_EQ(out, utf8);
    // No room for the last character: it stops before it.
    EXPECT_EQ(CFStringGetBytes(s, CFRangeMake(0, 5), kCFStringEncodingUTF8, 0, false,
                               reinterpret_cast<uint8_t*>(out.data()), used - 1, &used),
              3);
    // With 9 bytes of room the first three characters take 6; the 3 left can't hold the 4-byte
    // one, and no part of it is written.
    EXPECT_EQ(used, 6);
    // ASCII stops at the first other character, or writes the loss byte.
    uint8_t buf[8];
    EXPECT_EQ(
        CFStringGetBytes(s, CFRangeMake(0, 5), kCFStringEncodingASCII, 0, false, buf, 8, &used), 1);
    EXPECT_EQ(
        CFStringGetBytes(s, CFRangeMake(0, 5), kCFStringEncodingASCII, '?', false, buf, 8, &used),
        5);
    // One loss byte per unit, not per character: the surrogate pair alone gives two of the four.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), size_t(used)), "a????");
    EXPECT_EQ(
        CFStringGetBytes(s, CFRangeMake(1, 1), kCFStringEncodingISOLatin1, 0, false, buf, 8, &used),
        1);
    EXPECT_EQ(buf[0], 0xE9);
    EXPECT_EQ(
        CFStringGetBytes(s, CFRangeMake(2, 9), kCFStringEncodingUTF8, 0, false, buf, 8, &used), 0)
        << "a range outside the string";
    EXPECT_EQ(
        CFStringGetBytes(s, CFRangeMake(0, 2), kCFStringEncodingUTF16BE, 0, false, buf, 8, &used),
        2);
    EXPECT_EQ(Bytes(buf, buf + used), (Bytes{0, 'a', 0, 0xE9}));

    // Equality goes by content, not storage: this one comes from UTF-8 and can lend a C string
    // pointer, the other can't.
    CFStringRef same = Str(utf8.c_str());
    EXPECT_TRUE(CFEqual(s, same));
    EXPECT_NE(CFStringGetCStringPtr(same, kCFStringEncodingUTF8), nullptr);
    CFRelease(same);
    // UTF-16 bytes make a UTF-16 string too.
    const uint8_t le[] = {0xFF, 0xFE, 'h', 0, 'i', 0};
    // FF FE is the little-endian byte order mark; it picks the order and is not part of the text.
    CFStringRef hi = CFStringCreateWithBytes(nullptr, le, 6, kCFStringEncodingUTF16, true);
    char text[8];
    ASSERT_TRUE(CFStringGetCString(hi, text, sizeof text, kCFStringEncodingUTF8));
    EXPECT_STREQ(text, "hi");
    EXPECT_EQ(CFStringGetCStringPtr(hi, kCFStringEncodingUTF8), nullptr);
    CFRelease(hi);
    // Five bytes end in half a unit, so no string is made.
    EXPECT_EQ(CFStringCreateWithBytes(nullptr, le, 5, kCFStringEncodingUTF16, true), nullptr);
    CFRelease(s);

    // Four bytes for two units. The string takes the buffer over and frees it through the
    // allocator passed as its deallocator, so the test must not free it.
    UniChar* heap = static_cast<UniChar*>(CFAllocatorAllocate(kCFAllocatorMalloc, 4, 0));
    heap[0] = 'o';
    heap[1] = 'k';
    CFStringRef taken = CFStringCreateWithCharactersNoCopy(nullptr, heap, 2, kCFAllocatorMalloc);
    ASSERT_TRUE(CFStringGetCString(taken, text, sizeof text, kCFStringEncodingUTF8));
    EXPECT_STREQ(text, "ok");
    CFRelease(taken);  // LeakSanitizer: the units were freed
}

TEST(CfData, NoCopyDataUsesAndFreesTheBytes) {
    uint8_t* heap = static_cast<uint8_t*>(CFAllocatorAllocate(kCFAllocatorMalloc, 3, 0));
    heap[0] = 1;
    heap[1] = 2;
    heap[2] = 3;
    CFDataRef owned = CFDataCreateWithBytesNoCopy(nullptr, heap, 3, kCFAllocatorMalloc);
    // The same pointer proves that the bytes were not copied.
    EXPECT_EQ(CFDataGetBytePtr(owned), heap);
    EXPECT_EQ(CFDataGetLength(owned), 3);
    const uint8_t same[] = {1, 2, 3};
    CFDataRef copy = CFDataCreate(nullptr, same, 3);
    EXPECT_TRUE(CFEqual(owned, copy));
    CFRelease(copy);
    CFRelease(owned);  // frees `heap` (LeakSanitizer checks)

    static const uint8_t kept[] = {9, 8};
    // The null allocator as deallocator frees nothing, so the bytes must outlive the data object;
    // static storage does.
    CFDataRef borrowed = CFDataCreateWithBytesNoCopy(nullptr, kept, 2, kCFAllocatorNull);
    EXPECT_EQ(CFDataGetBytePtr(borrowed), kept);
    uint8_t out[2] = {};
    CFDataGetBytes(borrowed, CFRangeMake(1, 1), out);
    EXPECT_EQ(out[0], 8);
    CFRelease(borrowed);  // a static buffer: freeing it would crash
    EXPECT_EQ(CFDataCreateWithBytesNoCopy(nullptr, kept, -1, kCFAllocatorNull), nullptr);
    EXPECT_EQ(CFAllocatorAllocate(kCFAllocatorNull, 8, 0), nullptr);
}

}  // namespace
}  // namespace plat
