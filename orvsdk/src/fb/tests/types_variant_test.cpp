// Values in memory, in their binary and text forms, and the password cipher.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fb/fb_types.h"
#include "testing/tools.h"

namespace {

using namespace FB;
using plat::testing::Quote;
using plat::testing::RunShellStdout;

// Takes Variant values through their binary form, their text form and back, and checks what each
// conversion gives for each type that it accepts or refuses. The helper here builds the whole
// binary form: serialized_size counts only the payload, so 4 bytes are added for the type in
// front. Reads start from a variant that already holds something, which shows whether a refused
// read leaves the old value alone. The cipher key is state shared by the whole process, so the
// test that changes it must put it back before others compare enciphered texts.
std::vector<uint8_t> Binary(const Variant& v) {
    std::vector<uint8_t> out(4 + v.serialized_size(), 0);
    v.serialize(reinterpret_cast<STREAM_VAR*>(out.data()));
    return out;
}

// Taking int lets one braced list mix characters with values such as 0xFE, which would be a
// narrowing error for a list of char where char is signed.
std::vector<uint8_t> Bytes(std::initializer_list<int> b) {
    std::vector<uint8_t> out;
    for (int x : b) {
        out.push_back(uint8_t(x));
    }
    return out;
}

TEST(TypesVariant, BinaryForms) {
    EXPECT_EQ(Binary(Variant()), Bytes({0, 0, 0, 0}));
    EXPECT_EQ(Binary(Variant(String("ab"))), Bytes({1, 0, 0, 0, 'a', 'b', 0}));
    // Each element keeps its terminator and one more zero closes the list, which makes 2 + 3 + 1 =
    // 6 payload bytes. An empty list is just the closing zero.
    EXPECT_EQ(Binary(Variant(StringList{"x", "yz"})), Bytes({2, 0, 0, 0, 'x', 0, 'y', 'z', 0, 0}));
    EXPECT_EQ(Binary(Variant(StringList{})), Bytes({2, 0, 0, 0, 0}));
    EXPECT_EQ(Binary(Variant(0x01020304u)), Bytes({5, 0, 0, 0, 4, 3, 2, 1}));
    // A signed int shares type 5 with the unsigned one and is stored as its two's complement
    // bytes, lowest first.
    EXPECT_EQ(Binary(Variant(-2)), Bytes({5, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(Binary(Variant(uint64_t(0x0102030405060708ULL))),
              Bytes({6, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1}));
    EXPECT_EQ(Binary(Variant::fromDate(kDateUnixEpoch)),
              Bytes({4, 0, 0, 0, 0x00, 0x80, 0x3E, 0xD5, 0xDE, 0xB1, 0x9D, 0x01}));
    EXPECT_EQ(Variant(String("ab")).serialized_size(), 3u);
    EXPECT_EQ(Variant(StringList{"x", "yz"}).serialized_size(), 6u);

    // A password is written enciphered; it reads back plain.
    Variant pw(String("hunter2"));
    // SetType relabels the string as a password; the value in memory stays plain and is enciphered
    // on writing.
    pw.SetType(VT_CRYPTED_STRING);
    const std::vector<uint8_t> sealed = Binary(pw);
    // "hunter2" and its terminator fill one 8-byte block, which is written as 16 hexadecimal
    // digits. The type takes 4 bytes in front and the text's own terminator 1 byte behind.
    ASSERT_EQ(sealed.size(), 4u + 16u + 1u);
    EXPECT_EQ(sealed[0], 3);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(sealed.data()) + 4),
              CryptPassword("hunter2", false));
    Variant back;
    EXPECT_EQ(back.unserialize(sealed.data(), sealed.size()), sealed.size());
    EXPECT_EQ(back.GetType(), uint32_t(VT_CRYPTED_STRING));
    EXPECT_EQ(back.ToString(), "hunter2");
}

TEST(TypesVariant, BinaryRoundTripsAndBounds) {
    const Variant values[] = {Variant(),
                              Variant(String("text \xC3\xA4")),
                              Variant(StringList{"a", "b c", "<I>*.txt</I>"}),
                              Variant(4294967295u),
                              Variant(uint64_t(1) << 63),
                              Variant::fromDate(132000000000000000ULL)};
    for (const Variant& v : values) {
        const std::vector<uint8_t> b = Binary(v);
        Variant r(String("old"));
        EXPECT_EQ(r.unserialize(b.data(), b.size()), b.size());
        EXPECT_EQ(r, v);
        // Every cut of the form is refused and leaves the value as it was.
        for (size_t cut = 0; cut < b.size(); ++cut) {
            Variant c(String("old"));
            if (v.GetType() == VT_EMPTY && cut >= 4) {
                continue;
            }
            EXPECT_EQ(c.unserialize(b.data(), cut), 0u) << cut;
            EXPECT_EQ(c.ToString(), "old");
        }
    }
    // An unknown type takes only its 4 bytes and reads as empty.
    const std::vector<uint8_t> odd = Bytes({9, 0, 0, 0, 'z'});
    Variant u(7u);
    // The return value is how far the caller moves on, so 'z' is left for the next value. The old
    // 7 must be gone as well.
    EXPECT_EQ(u.unserialize(odd.data(), odd.size()), 4u);
    EXPECT_EQ(u.ToString(), "");
    EXPECT_EQ(u.ToUInt(), 0u);
    EXPECT_EQ(Variant().unserialize(nullptr, 10), 0u);
}

TEST(TypesVariant, EmptyListElementsNeverEndTheListEarly) {
    // An empty element would close the binary list and leave its tail to be
    // read as the next value: such elements are not written.
    const Variant v(StringList{"a", "", "b"});
    std::vector<uint8_t> b = Binary(v);
    b.push_back(0x55);  // the next value's first byte
    Variant r;
    // The list is written as 'a' 0 'b' 0 0 behind its type, 9 bytes in all, and the reader must
    // stop before the 0x55. With the empty element written it would be 'a' 0 0 'b' 0 0, and the
    // reader would end at the second zero.
    EXPECT_EQ(r.unserialize(b.data(), b.size()), b.size() - 1);
    EXPECT_EQ(r.ToStringList(), (StringList{"a", "b"}));
}

TEST(TypesVariant, Conversions) {
    Variant pw(String("p"));
    pw.SetType(VT_CRYPTED_STRING);
    // A password gives no list, though ToString returns its plain text.
    EXPECT_TRUE(pw.ToStringList().empty());
    EXPECT_EQ(pw.ToString(), "p");
    EXPECT_EQ(Variant(StringList{"a", "b"}).ToString(), "a b");
    EXPECT_EQ(Variant(4294967295u).ToString(), "4294967295");
    EXPECT_EQ(Variant(uint64_t(18446744073709551615ULL)).ToString(), "18446744073709551615");
    EXPECT_EQ(Variant(String("s")).ToStringList(), StringList{"s"});
    EXPECT_EQ(Variant(12u).ToStringList(), StringList{"12"});
    EXPECT_TRUE(Variant().ToStringList().empty());
    EXPECT_FALSE(Variant().IsValid());
    // Validity depends on the type, not on the value: a number 0 is valid.
    EXPECT_TRUE(Variant(0u).IsValid());

    bool ok = false;
    // Leading digits are enough for a number. With no digits at all the 32-bit reading clears ok,
    // while the 64-bit reading returns 0 and still sets it, so a caller of ToUInt64 cannot tell
    // "ab" from "0" by ok.
    EXPECT_EQ(Variant(String("12ab")).ToUInt(&ok), 12u);
    EXPECT_TRUE(ok);
    EXPECT_EQ(Variant(String("ab")).ToUInt(&ok), 0u);
    EXPECT_FALSE(ok);
    EXPECT_EQ(Variant(String("ab")).ToUInt64(&ok), 0u);
    EXPECT_TRUE(ok);
    // A minus sign wraps around: -2 becomes 2^64 - 2.
    EXPECT_EQ(Variant(String("-2")).ToUInt64(&ok), 18446744073709551614ULL);
    // A 64-bit number is cut to its low 32 bits without clearing ok: 0x100000005 gives 5.
    EXPECT_EQ(Variant(uint64_t(0x100000005ULL)).ToUInt(&ok), 5u);
    EXPECT_TRUE(ok);
    EXPECT_EQ(Variant(StringList{"1"}).ToUInt(&ok), 0u);
    EXPECT_FALSE(ok);
    EXPECT_EQ(Variant::fromDate(77).ToDate(&ok), 77u);
    EXPECT_TRUE(ok);
    // Dates and numbers do not stand in for each other, even with the same value inside.
    EXPECT_EQ(Variant(77u).ToDate(&ok), 0u);
    EXPECT_FALSE(ok);
    EXPECT_EQ(Variant(String("x")).ToCryptedString(), CryptPassword("x", false));
    // ToDecryptedString works on an ordinary string that holds the digits; the variant need not
    // have the password type.
    EXPECT_EQ(Variant(String(CryptPassword("x", false))).ToDecryptedString(), "x");
    EXPECT_EQ(Variant(3u).ToCryptedString(), "");

    // Copies are whole and independent; self-assignment keeps the value.
    Variant a(StringList{"q"});
    Variant b = a;
    a = Variant(1u);
    EXPECT_EQ(b.ToStringList(), StringList{"q"});
    b = b;
    EXPECT_EQ(b.ToStringList(), StringList{"q"});
    Variant c = std::move(b);
    EXPECT_EQ(c.ToStringList(), StringList{"q"});
    // A moved-from variant is left empty, not with a stale type.
    EXPECT_FALSE(b.IsValid());
}

TEST(TypesVariant, TextForms) {
    struct Case {
        Variant value;
        const char* text;
    } cases[] = {
        {Variant(), ""},
        {Variant(String("plain")), "plain"},
        {Variant(StringList{"x", "y"}), "<x\r\ny\r\n>"},
        {Variant(StringList{}), "<>"},
        {Variant::fromDate(kDateUnixEpoch), "1.1.1970 0:0:0"},
        {Variant::fromDate(kDateUnixEpoch + 10000000ULL * 951782400ULL), "29.2.2000 0:0:0"},
        {Variant::fromDate(kDateUnixEpoch - 1), ""},
        {Variant(4294967295u), "-1"},
        {Variant(uint64_t(18446744073709551615ULL)), "-1"},
    };
    // Numbers are written as signed here, so 4294967295 becomes "-1", unlike ToString, which gives
    // the unsigned digits. A date one tick before 1970 has no text form and gives an empty string.
    for (const Case& c : cases) {
        EXPECT_EQ(c.value.serialize_to_text(), c.text) << c.text;
    }
}

TEST(TypesVariant, ReadingTexts) {
    struct Case {
        const char* text;
        uint32_t type;
        bool ok;
        const char* asText;  // the value's text form after a successful read
    } cases[] = {
        {"x", VT_STRING, true, "x"},
        {"<x\r\ny\r\n>", VT_STRINGLIST, true, "<x\r\ny\r\n>"},
        {"<x\ny\n>", VT_STRINGLIST, true, "<x\r\ny\r\n>"},
        {"<x\n\ny>", VT_STRINGLIST, true, "<x\r\ny\r\n>"},
        {"<x>", VT_STRINGLIST, true, "<x\r\n>"},
        {"<<I>*.a</I>\r\n>", VT_STRINGLIST, true, "<<I>*.a</I>\r\n>"},
        {"<>", VT_STRINGLIST, false, nullptr},
        {"<x", VT_STRINGLIST, false, nullptr},
        {"<x\r\n", VT_STRINGLIST, false, nullptr},
        {"<", VT_STRINGLIST, false, nullptr},
        {"x>", VT_STRINGLIST, false, nullptr},
        {"", VT_STRINGLIST, false, nullptr},
        {"1.1.1970 0:0:0", VT_DATE, true, "1.1.1970 0:0:0"},
        {"1.13.2000 0:0:0", VT_DATE, true, "1.1.2001 0:0:0"},
        {"1.0.2000 0:0:0", VT_DATE, true, "1.12.1999 0:0:0"},
        {"32.1.2000 25:61:61", VT_DATE, true, "2.2.2000 2:2:1"},
        {"29.2.2000 0:0:0", VT_DATE, true, "29.2.2000 0:0:0"},
        {"19.1.2038 3:14:7", VT_DATE, true, "19.1.2038 3:14:7"},
        {"19.1.2038 3:14:8", VT_DATE, false, nullptr},
        {"31.12.1969 23:59:59", VT_DATE, false, nullptr},
        {"1.1.1968 0:0:0", VT_DATE, false, nullptr},
        {"1.1.2040 0:0:0", VT_DATE, false, nullptr},
        {"1.13.2039 0:0:0", VT_DATE, false, nullptr},
        {"1.1.1970 0:0", VT_DATE, false, nullptr},
        {"-1", VT_UINT, true, "-1"},
        {"4294967295", VT_UINT, true, "-1"},
        {"12", VT_UINT, true, "12"},
        {"4294967296", VT_UINT, false, nullptr},
        {"z", VT_UINT, false, nullptr},
        {"-9223372036854775808", VT_UINT64, true, "-9223372036854775808"},
        {"99999999999999999999", VT_UINT64, false, nullptr},
        {"1", 7, false, nullptr},
    };
    // Parts of a date beyond their range carry over. "32.1.2000 25:61:61" is 1 February plus 25 h,
    // 61 min and 61 s, which gives 2.2.2000 2:2:1. The result must lie from 1970 up to 2^31 - 1
    // seconds, which is 19.1.2038 3:14:7. In lists a lone \n ends an element too, blank lines are
    // skipped, and the last line end may be missing, but the closing ">" may not.
    for (const Case& c : cases) {
        Variant v(String("before"));
        EXPECT_EQ(v.unserialize_from_text(c.text, c.type), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v.GetType(), c.type) << c.text;
            EXPECT_EQ(v.serialize_to_text(), c.asText) << c.text;
        } else {
            // A refused text leaves both the old type and the old value.
            EXPECT_EQ(v.GetType(), uint32_t(VT_STRING)) << c.text;
            EXPECT_EQ(v.ToString(), "before") << c.text;
        }
    }
    Variant v(1u);
    EXPECT_FALSE(v.unserialize_from_text(nullptr, VT_STRING));
    // For VT_EMPTY the text is ignored and the old value is dropped.
    EXPECT_TRUE(v.unserialize_from_text("anything", VT_EMPTY));
    EXPECT_FALSE(v.IsValid());
    EXPECT_TRUE(v.unserialize_from_text("4294967295", VT_UINT));
    EXPECT_EQ(v.ToUInt(), 4294967295u);

    // A password's text form is enciphered; reading it gives the plain text.
    Variant pw(String("open sesame"));
    pw.SetType(VT_CRYPTED_STRING);
    const String text = pw.serialize_to_text();
    EXPECT_EQ(text, CryptPassword("open sesame", false));
    Variant r;
    ASSERT_TRUE(r.unserialize_from_text(text.c_str(), VT_CRYPTED_STRING));
    EXPECT_EQ(r.GetType(), uint32_t(VT_CRYPTED_STRING));
    EXPECT_EQ(r.ToString(), "open sesame");
}

TEST(TypesVariant, PasswordCipherLengths) {
    struct Case {
        const char* plain;
        size_t digits;
    } cases[] = {{"", 16},
                 {"1234567", 16},
                 {"12345678", 32},
                 {"123456789012345", 32},
                 {"1234567890123456", 48}};
    // The terminator is enciphered too and the whole is filled up to blocks of 8 bytes, with two
    // digits per byte. 7 characters need 8 bytes and give 16 digits; 8 characters need 9, filled
    // up to 16, and give 32.
    for (const Case& c : cases) {
        const String sealed = CryptPassword(c.plain, false);
        EXPECT_EQ(sealed.size(), c.digits) << c.plain;
        EXPECT_EQ(sealed.find_first_not_of("0123456789abcdef"), std::string::npos);
        EXPECT_EQ(CryptPassword(sealed, true), c.plain);
    }
    const String sealed = CryptPassword("abc", false);
    // 15 digits hold only 7 whole bytes, which is no full block, so nothing is deciphered.
    EXPECT_EQ(CryptPassword(sealed.substr(0, 15), true), "");  // 7 bytes
    EXPECT_EQ(CryptPassword("", true), "");
    EXPECT_EQ(CryptPassword(sealed + "00", true), "");  // 9 bytes
    // Pairs that are not hexadecimal count as zero bytes: still 8 bytes.
    const String zeros = CryptPassword("zzzzzzzzzzzzzzzz", true);
    EXPECT_EQ(zeros, CryptPassword("0000000000000000", true));
}

TEST(TypesVariant, PasswordKeyIsASetting) {
    const String usual = CryptPassword("pw", false);
    uint8_t other[kCryptPasswordKeyBytes];
    for (size_t i = 0; i < sizeof other; ++i) {
        other[i] = uint8_t(i * 7 + 1);
    }
    SetCryptPasswordKey(other);
    const String changed = CryptPassword("pw", false);
    EXPECT_NE(changed, usual);
    EXPECT_EQ(CryptPassword(changed, true), "pw");
    // The key is global, so without this reset later tests in the same process would encipher with
    // the other key. The checks above are EXPECTs, which go on after a failure, so the reset is
    // reached in any case.
    ResetCryptPasswordKey();
    EXPECT_EQ(CryptPassword("pw", false), usual);
    EXPECT_EQ(std::memcmp(GetCryptPasswordKey(), DefaultCryptPasswordKey(), kCryptPasswordKeyBytes),
              0);
}

// The cipher is standard Blowfish-ECB: an independent implementation
// (python3-cryptography over OpenSSL) gives the same digits.
TEST(TypesVariant, PasswordCipherAgreesWithAnIndependentBlowfish) {
    std::string have;
    // The "yes" is printed only if the import works, so the probe needs both a zero exit code and
    // that word.
    if (RunShellStdout("python3 -W ignore -c 'from cryptography.hazmat.primitives.ciphers "
                       "import algorithms' && echo yes",
                       &have) != 0 ||
        have.find("yes") == std::string::npos) {
        ORV_TOOL_MISSING("python3-cryptography (Blowfish) is not installed");
    }
    std::string keyHex;
    for (size_t i = 0; i < kCryptPasswordKeyBytes; ++i) {
        char b[3];
        std::snprintf(b, sizeof b, "%02x", GetCryptPasswordKey()[i]);
        keyHex += b;
    }
    for (const char* plain : {"", "1234567", "12345678", "p\xC3\xA4sswort with blanks"}) {
        // The script repeats the layout by hand: one zero byte, then zeros up to a multiple of 8.
        // For 8 characters the length is 9 and -9 % 8 is 7 in Python, which gives 16 bytes.
        const std::string script =
            "import sys\n"
            "from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes\n"
            "key = bytes.fromhex(sys.argv[1]); data = bytes.fromhex(sys.argv[2]) + b'\\0'\n"
            "data += b'\\0' * (-len(data) % 8)\n"
            "e = Cipher(algorithms.Blowfish(key), modes.ECB()).encryptor()\n"
            "print((e.update(data) + e.finalize()).hex())\n";
        std::string plainHex;
        for (const char* p = plain; *p; ++p) {
            char b[3];
            // Without the cast a byte such as 0xC3 could be sign-extended and print as ffffffc3,
            // of which the 3-byte buffer keeps only "ff".
            std::snprintf(b, sizeof b, "%02x", static_cast<unsigned char>(*p));
            plainHex += b;
        }
        std::string out;
        // An empty text needs the quotes: without them the shell would pass no second argument and
        // sys.argv[2] would fail.
        ASSERT_EQ(RunShellStdout("python3 -W ignore -c " + Quote(script) + " " + keyHex + " " +
                                     (plainHex.empty() ? "''" : plainHex),
                                 &out),
                  0);
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) {
            out.pop_back();
        }
        EXPECT_EQ(CryptPassword(plain, false), out) << plain;
    }
}

}  // namespace
