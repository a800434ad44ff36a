/*
 * Tests the property list reader and writer with documents held in memory. Parse wraps a text in
 * CFData, hands it to the reader and passes back the value or the error message, and the tests
 * build on it in three ways. A document with many element kinds is checked value by value and then
 * survives a trip through the writer. A value built by hand is written and read by python3, which
 * therefore has to be on the path. Damaged documents have to give no value and a message that
 * contains a known fragment.
 */
#include "cf/cf_plist.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "cf/cf.h"
#include "testing/tools.h"

namespace plat {
namespace {

// Returns a value the caller must release, or null when the text is refused. The message goes to
// why, which stays untouched when there is no error, so pass in an empty string to tell the two
// apart.
CFPropertyListRef Parse(const std::string& text, std::string* why = nullptr) {
    CFDataRef d =
        CFDataCreate(nullptr, reinterpret_cast<const uint8_t*>(text.data()), CFIndex(text.size()));
    CFStringRef error = nullptr;
    CFPropertyListRef v = CFPropertyListCreateWithData(nullptr, d, 0, nullptr, &error);
    CFRelease(d);
    if (error) {
        if (why) {
            *why = CFStringGetCStringPtr(error, kCFStringEncodingUTF8);
        }
        // The reader hands over the error string with a reference, so it is released even when the
        // caller did not ask for the message.
        CFRelease(error);
    }
    return v;
}

std::string Str(CFTypeRef v) {
    return CFStringGetCStringPtr(static_cast<CFStringRef>(v), kCFStringEncodingUTF8);
}

TEST(PropertyList, ReadsTheXmlForm) {
    CFPropertyListRef v = Parse(R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<!-- a comment -->
<dict>
	<key>fsck_msg_type</key>
	<string>VERIFY</string>
	<key>fsck_msg_string</key>
	<string>Checking %1$@ &amp; &lt;more&gt; &#x263A;</string>
	<key>parameters</key>
	<array><integer>-42</integer><integer>0x10</integer><real>2.5</real><true/><string/></array>
	<key>blob</key><data>aGVs
bG8=</data>
	<key>empty</key><dict/>
	<key>cdata</key><string><![CDATA[<raw>]]></string>
</dict>
</plist>
)");
    ASSERT_NE(v, nullptr);
    auto d = static_cast<CFDictionaryRef>(v);
    EXPECT_EQ(Str(CFDictionaryGetValue(d, CFSTR("fsck_msg_type"))), "VERIFY");
    EXPECT_EQ(Str(CFDictionaryGetValue(d, CFSTR("fsck_msg_string"))),
              "Checking %1$@ & <more> \u263A");
    auto a = static_cast<CFArrayRef>(CFDictionaryGetValue(d, CFSTR("parameters")));
    // A count of 5 also shows that the empty string element took its place in the array. It is an
    // ASSERT because the lines below index into the array.
    ASSERT_EQ(CFArrayGetCount(a), 5);
    int64_t i = 0;
    CFNumberGetValue(static_cast<CFNumberRef>(CFArrayGetValueAtIndex(a, 0)), kCFNumberSInt64Type,
                     &i);
    EXPECT_EQ(i, -42);
    CFNumberGetValue(static_cast<CFNumberRef>(CFArrayGetValueAtIndex(a, 1)), kCFNumberSInt64Type,
                     &i);
    // The element is written as 0x10, so the reader has to take hexadecimal: 1 * 16 + 0 = 16.
    EXPECT_EQ(i, 16);
    // Booleans are shared constants, so comparing pointers is enough.
    EXPECT_EQ(CFArrayGetValueAtIndex(a, 3), kCFBooleanTrue);
    EXPECT_EQ(Str(CFArrayGetValueAtIndex(a, 4)), "");
    // The base64 text is broken by a newline after "aGVs". The reader has to skip it and join both
    // halves, "hel" and "lo".
    auto blob = static_cast<CFDataRef>(CFDictionaryGetValue(d, CFSTR("blob")));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(CFDataGetBytePtr(blob)),
                          size_t(CFDataGetLength(blob))),
              "hello");
    EXPECT_EQ(Str(CFDictionaryGetValue(d, CFSTR("cdata"))), "<raw>");

    // Written out and read back, the value is the same.
    CFDataRef xml = CFPropertyListCreateData(nullptr, v, kCFPropertyListXMLFormat_v1_0, 0, nullptr);
    ASSERT_NE(xml, nullptr);
    std::string text(reinterpret_cast<const char*>(CFDataGetBytePtr(xml)),
                     size_t(CFDataGetLength(xml)));
    CFPropertyListRef again = Parse(text);
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(CFEqual(v, again));
    CFRelease(again);
    CFRelease(xml);
    CFRelease(v);
}

// What our writer makes, python3's plistlib reads as the same values: an
// independent reader, so a shared mistake of our reader and writer shows.
TEST(PropertyList, WrittenXmlIsReadByPlistlib) {
    CFMutableDictionaryRef d = CFDictionaryCreateMutable(nullptr, 0, nullptr, nullptr);
    CFStringRef text = CFStringCreateWithCString(nullptr, "a & <b> \"c\" \u263A \U0001F600",
                                                 kCFStringEncodingUTF8);
    // The big value is -(2^53 + 1), which a double cannot hold. If the writer or reader went
    // through floating point, it would come out as -9007199254740992.
    const int64_t big = -9007199254740993, small = 16;
    CFNumberRef n1 = CFNumberCreate(nullptr, kCFNumberSInt64Type, &big);
    CFNumberRef n2 = CFNumberCreate(nullptr, kCFNumberSInt64Type, &small);
    // The bytes include 0 and 0xFF, so the data cannot pass for a C string or for UTF-8 text.
    const uint8_t bytes[] = {0, 1, 2, 0xFF, 'x'};
    CFDataRef data = CFDataCreate(nullptr, bytes, sizeof(bytes));
    CFMutableArrayRef list = CFArrayCreateMutable(nullptr, 0, nullptr);
    CFArrayAppendValue(list, n2);
    CFArrayAppendValue(list, kCFBooleanTrue);
    CFArrayAppendValue(list, kCFBooleanFalse);
    CFStringRef empty = CFStringCreateWithCString(nullptr, "", kCFStringEncodingUTF8);
    CFArrayAppendValue(list, empty);
    CFDictionarySetValue(d, CFSTR("text"), text);
    CFDictionarySetValue(d, CFSTR("big"), n1);
    CFDictionarySetValue(d, CFSTR("data"), data);
    CFDictionarySetValue(d, CFSTR("list"), list);
    CFDataRef xml = CFPropertyListCreateData(nullptr, d, kCFPropertyListXMLFormat_v1_0, 0, nullptr);
    ASSERT_NE(xml, nullptr);

    plat::testing::TempDir dir;
    const std::string path = dir / "plist.xml";
    ASSERT_TRUE(plat::testing::WriteFile(
        path, std::string(reinterpret_cast<const char*>(CFDataGetBytePtr(xml)),
                          size_t(CFDataGetLength(xml)))));
    // The script turns the data into hex because JSON has no type for bytes, sorts the keys so
    // that the output does not depend on their order, and escapes non-ASCII characters. Standard
    // error joins the output, so a Python traceback appears in the failure message.
    const std::string cmd = std::string(
                                "python3 -c 'import plistlib,sys,json;"
                                "v=plistlib.load(open(sys.argv[1],\"rb\"));"
                                "v[\"data\"]=v[\"data\"].hex();"
                                "print(json.dumps(v,sort_keys=True,ensure_ascii=True))' ") +
                            plat::testing::Quote(path) + " 2>&1";
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[512];
    // A read of 0 bytes means the end of the output and ends the loop. The pipe has to be drained
    // before pclose, which waits for the child.
    while (size_t k = std::fread(buf, 1, sizeof(buf), p)) {
        out.append(buf, k);
    }
    EXPECT_EQ(::pclose(p), 0) << out;
    // The keys come sorted, and U+1F600 appears as the surrogate pair d83d de00 because JSON
    // escapes are UTF-16 units.
    EXPECT_EQ(out,
              "{\"big\": -9007199254740993, \"data\": \"000102ff78\", "
              "\"list\": [16, true, false, \"\"], "
              "\"text\": \"a & <b> \\\"c\\\" \\u263a \\ud83d\\ude00\"}\n");

    // Gives back the references created above, one each. The CFSTR keys and the boolean constants
    // are not in the list because they were not created here.
    for (CFTypeRef r : {CFTypeRef(xml), CFTypeRef(d), CFTypeRef(text), CFTypeRef(n1), CFTypeRef(n2),
                        CFTypeRef(data), CFTypeRef(list), CFTypeRef(empty)}) {
        CFRelease(r);
    }
}

TEST(PropertyList, RefusesDamagedDocuments) {
    const struct {
        const char* text;
        // A fragment that the error message has to contain, not the whole message.
        const char* why;
    } kCases[] = {
        {"<plist><dict><key>a</key><string>x</string>", "expected"},
        {"<plist><string>x</plist>", "expected </string>"},
        {"<plist><dict><string>x</string></dict></plist>", "expected <key>"},
        {"<plist><dict><key>a</key><true/><key>a</key><false/></dict></plist>", "twice"},
        {"<plist><integer>12x</integer></plist>", "bad integer"},
        {"<plist><integer>99999999999999999999</integer></plist>", "bad integer"},
        {"<plist><string>&bogus;</string></plist>", "unknown entity"},
        {"<plist><date>2024-13-01T00:00:00Z</date></plist>", "bad date"},
        {"<plist><date>2024-01-01 00:00:00</date></plist>", "bad date"},
        {"<plist><data>@@@@</data></plist>", "base64"},
        {"<plist><string>a</string><string>b</string></plist>", "expected </plist>"},
        {"bplist00\x01\x02", "binary"},
        {"", "expected an element"},
    };
    for (const auto& c : kCases) {
        std::string why;
        CFPropertyListRef v = Parse(c.text, &why);
        EXPECT_EQ(v, nullptr) << c.text;
        // The reason is checked as well as the refusal, so a document turned down for some other
        // fault does not pass.
        EXPECT_NE(why.find(c.why), std::string::npos) << c.text << " -> " << why;
        if (v) {
            CFRelease(v);
        }
    }
    std::string deep = "<plist>";
    // One array more than the limit, and none of them closed. The depth check has to fire at the
    // last opening tag, before the reader can complain about the end of the text.
    for (int i = 0; i < kPropertyListMaxDepth + 1; ++i) {
        deep += "<array>";
    }
    std::string why;
    EXPECT_EQ(Parse(deep, &why), nullptr);
    EXPECT_NE(why.find("too deep"), std::string::npos) << why;
}

}  // namespace
}  // namespace plat
