// Property bags: the binary stream byte for byte, the text form's reading
// rules, damaged streams and texts, and the meta-information pairs.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "fb/fb_bag.h"

namespace {

using namespace FB;
using Bytes = std::vector<uint8_t>;

CSmartPtr<IPropertyBag> NewBag() {
    CSmartPtr<IPropertyBag> bag;
    EXPECT_EQ(CreatePropertyBag(&bag), 0u);
    return bag;
}

CSmartPtr<ISerial> SerialOf(IPropertyBag* bag) {
    CSmartPtr<ISerial> serial;
    EXPECT_EQ(serial.QueryFrom(bag, IID_ISerial), 0u);
    return serial;
}

Bytes Save(IPropertyBag* bag) {
    uint8_t* buffer = nullptr;
    uint32_t length = 0;
    EXPECT_EQ(SerialOf(bag)->SaveToStream(&buffer, &length), 0u);
    Bytes out(buffer, buffer + length);
    SerialOf(bag)->FreeStream(buffer);
    return out;
}

std::string SaveText(IPropertyBag* bag) {
    char* text = nullptr;
    EXPECT_EQ(SerialOf(bag)->SaveToTextStream(&text), 0u);
    std::string out = text != nullptr ? text : "(null)";
    SerialOf(bag)->FreeStream(text);
    return out;
}

uint32_t Load(IPropertyBag* bag, const Bytes& b) {
    return SerialOf(bag)->LoadFromStream(b.data(), uint32_t(b.size()));
}

uint32_t LoadText(IPropertyBag* bag, const char* text) {
    return SerialOf(bag)->LoadFromTextStream(text);
}

void PutU32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        b[at + i] = uint8_t(v >> (8 * i));
    }
}

TEST(BagStream, EmptyBagAndOneStringAreByteExact) {
    auto bag = NewBag();
    const Bytes empty = Save(bag);
    ASSERT_EQ(empty.size(), 28u);
    const uint8_t signature[16] = {0xA1, 0x88, 0x82, 0x0E, 0x6A, 0x65, 0x10, 0x4A,
                                   0xA7, 0xB4, 0x78, 0xAA, 0x7C, 0x48, 0x99, 0x34};
    EXPECT_EQ(std::memcmp(empty.data(), signature, 16), 0);
    const Bytes tail28 = {28, 0, 0, 0, 28, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(Bytes(empty.begin() + 16, empty.end()), tail28);

    bag->Write(FB_PROPERTY_RESTORE_ROOT, Variant(String("ab")));
    const Bytes one = Save(bag);
    ASSERT_EQ(one.size(), 44u);
    const Bytes head = {44, 0, 0, 0, 28, 0, 0, 0, 1, 0, 0, 0};
    EXPECT_EQ(Bytes(one.begin() + 16, one.begin() + 28), head);
    // id 7, length 16, type 1, "ab", its NUL, the record's zero byte.
    const Bytes record = {7, 0, 0, 0, 16, 0, 0, 0, 1, 0, 0, 0, 'a', 'b', 0, 0};
    EXPECT_EQ(Bytes(one.begin() + 28, one.end()), record);
}

TEST(BagStream, EveryTypeRoundTripsInIdOrder) {
    auto bag = NewBag();
    Variant password(String("s3cret pass"));
    password.SetType(VT_CRYPTED_STRING);
    bag->Write(FB_PROPERTY_ARCHIVE_PASSWORD, password);
    bag->Write(FB_PROPERTY_WORKINGSET_CONSTRAINTS, Variant(StringList{"/a<I>*.doc</I>", "/b"}));
    bag->Write(FB_PROPERTY_META_DATA, Variant(StringList{}));
    bag->Write(FB_PROPERTY_CREATION_TIME, Variant::fromDate(132000000000000000ull));
    bag->Write(FB_PROPERTY_COMPRESS_LEVEL, Variant(7u));
    bag->Write(FB_PROPERTY_TOTAL_SIZE, Variant(0x123456789ull));
    bag->Write(FB_PROPERTY_ARCHIVE_PATH, Variant(String("/backups/one")));
    bag->Write(999, Variant(String("no text name")));
    bag->Write(1000, Variant());
    const Bytes stream = Save(bag);

    // The records come in ascending id order whatever the write order.
    uint32_t at = 28, previous = 0;
    for (int i = 0; i < 9; ++i) {
        const uint32_t id = stream[at] | stream[at + 1] << 8;
        EXPECT_GT(id, previous);
        previous = id;
        at += stream[at + 4] | stream[at + 5] << 8;
    }
    EXPECT_EQ(at, stream.size());
    // The password is never there in plain text.
    const std::string raw(stream.begin(), stream.end());
    EXPECT_EQ(raw.find("s3cret"), std::string::npos);

    auto back = NewBag();
    ASSERT_EQ(Load(back, stream), 0u);
    Variant v;
    ASSERT_TRUE(back->Read(FB_PROPERTY_ARCHIVE_PASSWORD, v));
    EXPECT_EQ(v.GetType(), uint32_t(VT_CRYPTED_STRING));
    EXPECT_EQ(v.ToString(), "s3cret pass");
    EXPECT_EQ(back->ReadStringList(FB_PROPERTY_WORKINGSET_CONSTRAINTS),
              (StringList{"/a<I>*.doc</I>", "/b"}));
    ASSERT_TRUE(back->Read(FB_PROPERTY_META_DATA, v));
    EXPECT_EQ(v.GetType(), uint32_t(VT_STRINGLIST));
    bool ok = false;
    EXPECT_EQ(back->ReadDate(FB_PROPERTY_CREATION_TIME, &ok), 132000000000000000ull);
    EXPECT_TRUE(ok);
    EXPECT_EQ(back->ReadUInt(FB_PROPERTY_COMPRESS_LEVEL), 7u);
    EXPECT_EQ(back->ReadUInt64(FB_PROPERTY_TOTAL_SIZE), 0x123456789ull);
    EXPECT_EQ(back->ReadString(999), "no text name");
    ASSERT_TRUE(back->Read(1000, v));
    EXPECT_FALSE(v.IsValid());
    EXPECT_EQ(Save(back), stream);

    // A type this program does not know reads as an empty value.
    Bytes unknown = stream;
    const size_t last = unknown.size() - 13;  // the empty value's record
    ASSERT_EQ(unknown[last], 0xE8);           // id 1000
    unknown[last + 8] = 7;
    auto other = NewBag();
    ASSERT_EQ(Load(other, unknown), 0u);
    EXPECT_EQ(other->ReadString(1000), "");
    EXPECT_TRUE(other->ReadStringList(1000).empty());
    EXPECT_EQ(other->ReadUInt(1000), 0u);
}

TEST(BagStream, DamageIsRefusedAndKeepsTheRecordsBefore) {
    auto src = NewBag();
    src->Write(FB_PROPERTY_RESTORE_ROOT, Variant(String("ab")));
    src->Write(FB_PROPERTY_ARCHIVE_PATH, Variant(String("cd")));
    const Bytes good = Save(src);  // records at 28 and 44, 60 bytes
    ASSERT_EQ(good.size(), 60u);

    struct Case {
        const char* what;
        size_t cut;      // length handed over, 0: whole
        size_t at;       // byte to patch, 0: none
        uint32_t value;  // u32 written there
        uint8_t flip;    // or a byte xor-ed there
        uint32_t result;
        bool firstKept;
    };
    const Case cases[] = {
        {"27 bytes", 27, 0, 0, 0, api::kFbInvalidArg, false},
        {"signature byte", 0, 3, 0, 0x01, api::kFbInvalidArg, false},
        {"second record cut", 59, 0, 0, 0, api::kFbInvalidArg, true},
        {"record length 0", 0, 48, 0, 0, api::kFbInvalidArg, true},
        {"record length 12", 0, 48, 12, 0, api::kFbInvalidArg, true},
        {"record past the end", 0, 48, 17, 0, api::kFbInvalidArg, true},
        {"text without its NUL", 0, 48 + 10, 0, 0xFF, 0, true},
        {"count above the records", 0, 24, 3, 0, api::kFbInvalidArg, true},
        {"count 0", 0, 24, 0, 0, 0, false},
        {"first offset past the end", 0, 20, 1000, 0, api::kFbInvalidArg, false},
        {"first offset huge", 0, 20, 0xFFFFFFF8u, 0, api::kFbInvalidArg, false},
    };
    for (const Case& c : cases) {
        Bytes b = good;
        if (c.at != 0) {
            if (c.flip != 0) {
                b[c.at] ^= c.flip;
            } else {
                PutU32(b, c.at, c.value);
            }
        }
        if (c.cut != 0) {
            b.resize(c.cut);
        }
        auto bag = NewBag();
        bag->Write(FB_PROPERTY_COMPRESS_LEVEL, Variant(3u));
        EXPECT_EQ(Load(bag, b), c.result) << c.what;
        EXPECT_EQ(bag->ReadString(FB_PROPERTY_RESTORE_ROOT) == "ab", c.firstKept) << c.what;
        // What the bag held before stays.
        EXPECT_EQ(bag->ReadUInt(FB_PROPERTY_COMPRESS_LEVEL), 3u) << c.what;
    }
    // The text of the flipped case: a NUL-less text runs into the record's
    // own zero byte and no further.
    Bytes flipped = good;
    flipped[48 + 10] ^= 0xFF;
    auto bag = NewBag();
    ASSERT_EQ(Load(bag, flipped), 0u);
    EXPECT_EQ(bag->ReadString(FB_PROPERTY_ARCHIVE_PATH).size(), 3u);

    flipped[48 + 11] = 0xFF;  // and the zero byte too: no end inside the record
    EXPECT_EQ(Load(NewBag(), flipped), api::kFbInvalidArg);
    EXPECT_EQ(SerialOf(NewBag())->LoadFromStream(nullptr, 60), api::kFbInvalidPointer);
}

TEST(BagStream, EveryCutAndRandomDamageIsAnsweredWithoutACrash) {
    auto src = NewBag();
    src->Write(FB_PROPERTY_WORKINGSET_CONSTRAINTS, Variant(StringList{"/x", "/y/z"}));
    src->Write(FB_PROPERTY_CREATION_TIME, Variant::fromDate(132000000000000000ull));
    src->Write(FB_PROPERTY_ARCHIVE_PATH, Variant(String("/b")));
    const Bytes good = Save(src);
    for (size_t n = 0; n <= good.size(); ++n) {
        const uint32_t r = SerialOf(NewBag())->LoadFromStream(good.data(), uint32_t(n));
        EXPECT_TRUE(r == 0 || r == api::kFbInvalidArg) << n;
        EXPECT_EQ(r == 0, n == good.size()) << n;
    }
    std::mt19937 rng(7);
    for (int round = 0; round < 3000; ++round) {
        Bytes b = good;
        const int flips = 1 + int(rng() % 4);
        for (int i = 0; i < flips; ++i) {
            b[16 + rng() % (b.size() - 16)] = uint8_t(rng());
        }
        auto bag = NewBag();
        const uint32_t r = Load(bag, b);
        EXPECT_TRUE(r == 0 || r == api::kFbInvalidArg);
        Save(bag);  // whatever was read writes again
    }
}

TEST(BagText, TwoEntriesInIdOrderAndBack) {
    auto bag = NewBag();
    bag->Write(FB_PROPERTY_COMPRESS_LEVEL, Variant(5u));
    bag->Write(FB_PROPERTY_ARCHIVE_PATH, Variant(String("/mnt/backups/b 1")));
    bag->Write(FB_PROPERTY_TOTAL_SIZE, Variant(10ull));  // no text name: left out
    const std::string text = SaveText(bag);
    EXPECT_EQ(text,
              "FB_PROPERTY_ARCHIVE_PATH=/mnt/backups/b 1\r\n"
              "FB_PROPERTY_COMPRESS_LEVEL=5\r\n");
    auto back = NewBag();
    ASSERT_EQ(LoadText(back, text.c_str()), 0u);
    EXPECT_EQ(back->ReadString(FB_PROPERTY_ARCHIVE_PATH), "/mnt/backups/b 1");
    EXPECT_EQ(back->ReadUInt(FB_PROPERTY_COMPRESS_LEVEL), 5u);
    EXPECT_EQ(SaveText(back), text);

    auto empty = NewBag();
    EXPECT_EQ(SaveText(empty), "");
}

// Each text is read into a fresh bag; the ids listed must then hold the
// values listed ("-" for absent).
TEST(BagText, ReadingRules) {
    struct Case {
        const char* what;
        const char* text;
        uint32_t result;
        std::vector<std::pair<uint32_t, const char*>> expect;
    };
    const Case cases[] = {
        {"case and spaces around the name", "  fb_property_compress_level = 7", 0, {{13, "7"}}},
        {"empty string leaves the next line alone",
         "FB_PROPERTY_RESTORE_ROOT=\r\nFB_PROPERTY_COMPRESS_LEVEL=3\r\n",
         0,
         {{7, ""}, {13, "3"}}},
        {"unknown name skipped", "FB_NO_SUCH=1\r\nFB_PROPERTY_IGNORE_ERRORS=1\r\n", 0, {{6, "1"}}},
        {"letters for a number stop the load",
         "FB_PROPERTY_ARCHIVE_PATH=/p\r\nFB_PROPERTY_COMPRESS_LEVEL=abc\r\n"
         "FB_PROPERTY_IGNORE_ERRORS=1\r\n",
         api::kFbUnexpected,
         {{8, "/p"}, {13, "-"}, {6, "-"}}},
        {"bare line feeds, an empty line between",
         "FB_PROPERTY_ARCHIVE_PATH=/p\n\nFB_PROPERTY_COMPRESS_LEVEL=2",
         0,
         {{8, "/p"}, {13, "2"}}},
        {"no text at all", "", 0, {}},
        {"no = anywhere", "just words\r\n", 0, {}},
        {"a line without = keeps the next name",
         "garbage line\r\nFB_PROPERTY_COMPRESS_LEVEL=4\r\n",
         0,
         {{13, "4"}}},
        {"value keeps inner = and spaces",
         "FB_PROPERTY_INCLUDE_MASK=\t a=b c \r\n",
         0,
         {{31, "a=b c "}}},
        {"list of masks ends at the writer's >",
         "FB_PROPERTY_WORKINGSET_CONSTRAINTS=<\r\n/d<I>*.doc</I><E>x</E>\r\n/e\r\n>\r\n"
         "FB_PROPERTY_COMPRESS_LEVEL=1\r\n",
         0,
         {{1, "/d<I>*.doc</I><E>x</E> /e"}, {13, "1"}}},
        {"element starting with >",
         "FB_PROPERTY_META_DATA=<\r\n>x\r\n>\r\nFB_PROPERTY_IGNORE_ERRORS=1",
         0,
         {{24, ">x"}, {6, "1"}}},
        {"a string starting with < ends with its line",
         "FB_PROPERTY_INCLUDE_MASK=<I>*.doc</I>\r\nFB_PROPERTY_META_DATA=<\r\na\r\n>\r\n",
         0,
         {{31, "<I>*.doc</I>"}, {24, "a"}}},
        {"an unknown list is skipped whole",
         "FB_OTHER=<\r\nFB_PROPERTY_COMPRESS_LEVEL=9\r\n>\r\nFB_PROPERTY_IGNORE_ERRORS=1\r\n",
         0,
         {{13, "-"}, {6, "1"}}},
        {"an unknown string starting with < is one line",
         "FB_OTHER=<x>\r\nFB_PROPERTY_COMPRESS_LEVEL=9\r\n",
         0,
         {{13, "9"}}},
        {"empty list as the writer puts it",
         "FB_PROPERTY_META_DATA=<>\r\nFB_PROPERTY_IGNORE_ERRORS=1\r\n",
         0,
         {{6, "1"}}},
        {"list without its end",
         "FB_PROPERTY_META_DATA=<\r\na\r\nb",
         api::kFbUnexpected,
         {{24, "-"}}},
        {"list last without line end", "FB_PROPERTY_META_DATA=<\r\na\r\n>", 0, {{24, "a"}}},
        {"64-bit number",
         "FB_PROPERTY_ARCHIVE_PATH_ID=123456789012\r\n",
         0,
         {{71, "123456789012"}}},
        {"last value without line end", "FB_PROPERTY_FILESPLIT_SIZE=100", 0, {{11, "100"}}},
    };
    for (const Case& c : cases) {
        auto bag = NewBag();
        EXPECT_EQ(LoadText(bag, c.text), c.result) << c.what;
        for (const auto& [id, value] : c.expect) {
            Variant v;
            if (std::string(value) == "-") {
                EXPECT_FALSE(bag->Read(id, v)) << c.what << " id " << id;
            } else {
                ASSERT_TRUE(bag->Read(id, v)) << c.what << " id " << id;
                EXPECT_EQ(v.ToString(), value) << c.what << " id " << id;
            }
        }
    }
    EXPECT_EQ(LoadText(NewBag(), nullptr), api::kFbInvalidPointer);
}

TEST(BagText, ListsAndPasswordRoundTrip) {
    auto bag = NewBag();
    const StringList masks = {"/home/u<I>*.doc;*.txt</I><E>*.tmp</E>", "/srv/a>b", "x"};
    bag->Write(FB_PROPERTY_WORKINGSET_CONSTRAINTS, Variant(masks));
    bag->Write(FB_PROPERTY_META_DATA, Variant(StringList{}));
    Variant password(String("pw 12345"));
    password.SetType(VT_CRYPTED_STRING);
    bag->Write(FB_PROPERTY_ARCHIVE_PASSWORD, password);
    bag->Write(FB_PROPERTY_COMPRESS_LEVEL, Variant(9u));
    const std::string text = SaveText(bag);
    EXPECT_EQ(text.find("pw 12345"), std::string::npos);
    EXPECT_NE(text.find("FB_PROPERTY_META_DATA=<>\r\n"), std::string::npos);

    auto back = NewBag();
    ASSERT_EQ(LoadText(back, text.c_str()), 0u);
    EXPECT_EQ(back->ReadStringList(FB_PROPERTY_WORKINGSET_CONSTRAINTS), masks);
    Variant v;
    ASSERT_TRUE(back->Read(FB_PROPERTY_META_DATA, v));
    EXPECT_TRUE(v.ToStringList().empty());
    ASSERT_TRUE(back->Read(FB_PROPERTY_ARCHIVE_PASSWORD, v));
    EXPECT_EQ(v.GetType(), uint32_t(VT_CRYPTED_STRING));
    EXPECT_EQ(v.ToString(), "pw 12345");
    EXPECT_EQ(back->ReadUInt(FB_PROPERTY_COMPRESS_LEVEL), 9u);
    EXPECT_EQ(SaveText(back), text);
}

TEST(BagText, RandomTextsNeverCrash) {
    const char pieces[][40] = {"FB_PROPERTY_META_DATA",
                               "FB_PROPERTY_COMPRESS_LEVEL",
                               "=",
                               "<",
                               ">",
                               "\r\n",
                               "\n",
                               "<I>",
                               "</I>",
                               " ",
                               "12",
                               "abc",
                               "\t",
                               "FB_PROPERTY_ARCHIVE_PASSWORD",
                               "0011223344556677"};
    std::mt19937 rng(11);
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        const int n = int(rng() % 12);
        for (int i = 0; i < n; ++i) {
            text += pieces[rng() % (sizeof pieces / sizeof pieces[0])];
        }
        auto bag = NewBag();
        const uint32_t r = LoadText(bag, text.c_str());
        EXPECT_TRUE(r == 0 || r == api::kFbUnexpected) << text;
        // What was read writes out and reads back to the same text.
        const std::string again = SaveText(bag);
        auto back = NewBag();
        EXPECT_EQ(LoadText(back, again.c_str()), 0u) << text;
        EXPECT_EQ(SaveText(back), again) << text;
    }
}

TEST(Bag, ReadsCopiesAndPointers) {
    auto bag = NewBag();
    bool ok = true;
    EXPECT_EQ(bag->ReadUInt(13, &ok), 0u);
    EXPECT_FALSE(ok);
    EXPECT_EQ(bag->ReadDate(17, &ok), 0u);
    EXPECT_FALSE(ok);
    EXPECT_EQ(bag->ReadUInt64(4, &ok), 0u);
    EXPECT_FALSE(ok);
    EXPECT_EQ(bag->ReadString(8), "");
    EXPECT_TRUE(bag->ReadStringList(1).empty());
    Variant untouched(String("keep"));
    EXPECT_FALSE(bag->Read(8, untouched));
    EXPECT_EQ(untouched.ToString(), "keep");

    bag->Write(13, Variant(5u));
    bag->Write(8, Variant(String("/src")));
    auto target = NewBag();
    target->Write(13, Variant(1u));
    EXPECT_EQ(bag->CopyDataTo(target), 0u);
    EXPECT_EQ(target->ReadUInt(13), 1u);
    EXPECT_EQ(target->ReadString(8), "/src");
    EXPECT_EQ(bag->CopyDataTo(nullptr), api::kFbInvalidPointer);

    EXPECT_EQ(CreatePropertyBag(nullptr), api::kFbInvalidPointer);
    EXPECT_EQ(bag->GetMetaInfoParser(nullptr), api::kFbInvalidPointer);
    uint32_t length = 5;
    EXPECT_EQ(SerialOf(bag)->SaveToStream(nullptr, &length), api::kFbInvalidPointer);
    EXPECT_EQ(length, 0u);
    uint8_t* buffer = reinterpret_cast<uint8_t*>(&length);
    EXPECT_EQ(SerialOf(bag)->SaveToStream(&buffer, nullptr), api::kFbInvalidPointer);
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(SerialOf(bag)->SaveToTextStream(nullptr), api::kFbInvalidPointer);

    void* p = nullptr;
    EXPECT_EQ(bag->QueryInterface(IID_IBaseInterface, &p), api::kFbNotSupported);
    EXPECT_EQ(bag->QueryInterface(IID_ILogEnum, &p), api::kFbNotSupported);

    EXPECT_EQ(CPropertyBag::GetPropNameByKey(71), "FB_PROPERTY_ARCHIVE_PATH_ID");
    EXPECT_EQ(CPropertyBag::GetPropNameByKey(4), "");
    const CPropertyBag::PropInfo* info =
        CPropertyBag::GetPropInfoByName(String("Fb_Property_Archive_Password"));
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->id, 48u);
    EXPECT_EQ(info->type, uint32_t(VT_CRYPTED_STRING));
    EXPECT_EQ(CPropertyBag::GetPropInfoByName(String("FB_PROPERTY_ARCHIVE")), nullptr);
}

TEST(MetaInfoParser, PairsByNameIgnoringCase) {
    auto bag = NewBag();
    bag->Write(FB_PROPERTY_META_DATA, Variant(StringList{"other=1", "backupCommentary=no"}));
    CSmartPtr<IMetaInfoParser> meta;
    ASSERT_EQ(bag->GetMetaInfoParser(&meta), 0u);
    EXPECT_EQ(meta->Write(String("backupComment"), String("A")), 0u);
    EXPECT_EQ(meta->Write(String("BACKUPCOMMENT"), String("B=C")), 0u);
    EXPECT_EQ(bag->ReadStringList(FB_PROPERTY_META_DATA),
              (StringList{"other=1", "backupCommentary=no", "BACKUPCOMMENT=B=C"}));
    EXPECT_EQ(meta->Read(String("backupcomment")), "B=C");
    EXPECT_EQ(meta->Read(String("backupCommentar")), "");
    EXPECT_EQ(meta->Read(String("")), "");
    EXPECT_EQ(meta->Write(String(""), String("x")), api::kFbInvalidArg);

    // The parser holds its bag.
    IPropertyBag* raw = bag.Detach();
    EXPECT_FALSE(raw->Release());
    EXPECT_EQ(meta->Read(String("other")), "1");

    CMetaInfoParser orphan(nullptr);
    EXPECT_EQ(orphan.Write(String("a"), String("b")), api::kFbInvalidPointer);
    EXPECT_EQ(orphan.Read(String("a")), "");
}

}  // namespace
