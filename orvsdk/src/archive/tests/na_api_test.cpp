// The archive library's process-wide values and utilities.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "archive/na_api.h"
#include "archive/na_lib.h"

namespace {

// EXPECT_STREQ tells a null pointer from an empty string, so a code without a row must give "" and
// not null. 0x210A4 and 0x210B0 lie between listed codes, which shows that gaps inside the range
// get "" as well.
TEST(NaLib, ErrorTexts) {
    struct Case {
        uint32_t code;
        const char* text;
    } cases[] = {
        {0x210A3, "End of archive"},
        {0x210A7, "Bad signature of the archive"},
        // The last row of the table is found as well as the others.
        {0x210BA, "Creation of archive was aborted during backup"},
        {0x210A4, ""},
        {0x210B0, ""},
        {0x2001B, ""},
        {0x10001, ""},
        {0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_STREQ(naGetErrorDescriptionNonLocalized(c.code), c.text);
    }
}

// The caller's variable is zeroed after the set, and the getter must still show 0x1234, so the
// library has to keep its own copy and not the pointer. The value is process-wide, hence the null
// set at the start and again at the end.
TEST(NaLib, SessionGuidIsCopiedAndCleared) {
    naSetSessionGuid(nullptr);
    EXPECT_EQ(naGetSessionGuid(), nullptr);
    ARCHIV_GUID g = 0x1234;
    naSetSessionGuid(&g);
    g = 0;
    ASSERT_NE(naGetSessionGuid(), nullptr);
    EXPECT_EQ(*naGetSessionGuid(), 0x1234u);
    naSetSessionGuid(nullptr);
    EXPECT_EQ(naGetSessionGuid(), nullptr);
}

// The set drops duplicates, so a size of 5 means five distinct values. Note the return convention:
// 1 for success and 0 for a null target, the reverse of naGetLibVer below, where 0 is success.
TEST(NaLib, NewGuidsDifferAndAreNeverZero) {
    std::set<ARCHIV_GUID> seen;
    for (int i = 0; i < 5; ++i) {
        ARCHIV_GUID g = 0;
        ASSERT_EQ(naGetNewGUID(&g), 1u);
        EXPECT_NE(g, 0u);
        seen.insert(g);
    }
    EXPECT_EQ(seen.size(), 5u);
    EXPECT_EQ(naGetNewGUID(nullptr), 0u);
}

TEST(NaLib, VersionsAndSettings) {
    uint32_t v = 0;
    EXPECT_EQ(naGetLibVer(&v), 0u);
    EXPECT_EQ(v, 0x30001u);
    EXPECT_EQ(naGetDisksCount(), 1u);
    // 7 reads back as 1, so callers can't get back the number they passed. The mode goes back to 0
    // at the end because it outlives this test.
    naSetNoBufferingMode(7);
    EXPECT_EQ(naGetNoBufferingMode(), 1u);
    naSetNoBufferingMode(0);
    EXPECT_EQ(naGetNoBufferingMode(), 0u);
}

// A header of 1240 bytes, a variable area of 16, a reference area of
// `room` and a reserved tail of 8 marked with 0xEE.
struct Header {
    // The sizes are derived from the vector, which must be complete before h() is used. With room
    // 600 the header is 1240 + 16 + 600 + 8 = 1864 bytes long and area() starts at offset 1256.
    explicit Header(uint32_t room) : bytes(IMGHDR::kFixedSize + 16 + room + 8, 0) {
        h()->headerLength = uint32_t(bytes.size());
        h()->varLength = 16;
        h()->tailLength = 8;
        std::memset(bytes.data() + bytes.size() - 8, 0xEE, 8);
    }
    // Points into the vector, so it holds only while bytes is neither resized nor reassigned.
    IMGHDR* h() { return reinterpret_cast<IMGHDR*>(bytes.data()); }
    uint8_t* area() { return bytes.data() + IMGHDR::kFixedSize + 16; }
    std::vector<uint8_t> bytes;
};

// A record of n bytes whose file name is the letter.
std::vector<uint8_t> Record(size_t n, char letter) {
    // The length goes into the first two bytes, low byte first: 170 is stored as AA 00. The zero
    // fill ends the name after its one letter. The index is unchecked, so n must be greater than
    // kOffTexts + 1.
    std::vector<uint8_t> r(n, 0);
    r[0] = uint8_t(n);
    r[1] = uint8_t(n >> 8);
    r[imgref_::kOffTexts + 1] = uint8_t(letter);
    return r;
}

const imgref_* Ref(const std::vector<uint8_t>& r) {
    return reinterpret_cast<const imgref_*>(r.data());
}

// '?' keeps a record without a name visible in the string that Names builds.
char NameOf(const imgref_* r) {
    const char* n = imgRef_GetFileName(r);
    return n != nullptr ? n[0] : '?';
}

// The count bounds the walk, because naGetNextRef gets no header and can't know where the list
// ends. The step after the last record yields a pointer that is not read.
std::string Names(IMGHDR* h) {
    std::string s;
    imgref_* r = naGetFirstRef(h);
    for (uint32_t i = 0; i < naGetRefCnt(h); ++i) {
        s += NameOf(r);
        r = naGetNextRef(r);
    }
    return s;
}

TEST(NaRefs, InsertAppendAndRemove) {
    Header hd(600);
    IMGHDR* h = hd.h();
    const auto a = Record(170, 'a'), b = Record(180, 'b'), c = Record(200, 'c');
    // naGetLastRef gives the place just after the last record, not the record itself, which is why
    // it equals the first place while the list is empty.
    EXPECT_EQ(naGetLastRef(h), naGetFirstRef(h));
    ASSERT_NE(naInsertFirstRef(h, Ref(b)), nullptr);
    ASSERT_NE(naInsertFirstRef(h, Ref(a)), nullptr);
    EXPECT_EQ(Names(h), "ab");
    // The end of the list appends; the first record's place inserts after it.
    ASSERT_NE(naInsertRef(h, Ref(c), naGetLastRef(h)), nullptr);
    EXPECT_EQ(Names(h), "abc");
    // 170 + 180 + 200 = 550 bytes are in use, which leaves the 50 of 600 that the next insert
    // fails on.
    EXPECT_EQ(reinterpret_cast<uint8_t*>(naGetLastRef(h)), hd.area() + 550);
    // No room for one more record of 170 bytes (50 left).
    EXPECT_EQ(naInsertRef(h, Ref(a), nullptr), nullptr);
    EXPECT_EQ(Names(h), "abc");

    imgref_* second = naGetNextRef(naGetFirstRef(h));
    // Removal closes the gap by moving the later records down, so the returned address, 170 bytes
    // into the area, now holds 'c'. Pointers to records behind a removed one are stale.
    EXPECT_EQ(naRemoveRef(h, second), second);
    EXPECT_EQ(Names(h), "ac");
    EXPECT_EQ(NameOf(second), 'c');
    ASSERT_NE(naInsertRef(h, Ref(b), naGetFirstRef(h)), nullptr);
    EXPECT_EQ(Names(h), "abc");
    // The tail is never touched.
    EXPECT_EQ(std::vector<uint8_t>(hd.bytes.end() - 8, hd.bytes.end()),
              std::vector<uint8_t>(8, 0xEE));
}

TEST(NaRefs, PlacesOutsideTheListAreRefused) {
    Header hd(600);
    IMGHDR* h = hd.h();
    const auto a = Record(170, 'a');
    ASSERT_NE(naInsertFirstRef(h, Ref(a)), nullptr);
    const auto before = hd.bytes;
    auto* end = reinterpret_cast<uint8_t*>(naGetLastRef(h));
    struct Case {
        const char* name;
        uint8_t* at;
    } cases[] = {
        {"one byte beyond the list end", end + 1},
        {"inside a record", hd.area() + 3},
        {"before the area", hd.area() - 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // 430 of the 600 bytes are still free, so the refusal can only come from the place and not
        // from a lack of room.
        EXPECT_EQ(naInsertRef(h, Ref(a), reinterpret_cast<imgref_*>(c.at)), nullptr);
        EXPECT_EQ(naRemoveRef(h, reinterpret_cast<imgref_*>(c.at)), nullptr);
        EXPECT_EQ(hd.bytes, before);
    }
    // The end of the list is a valid place for an insert but not for a removal, as no record
    // starts there.
    EXPECT_EQ(naRemoveRef(h, reinterpret_cast<imgref_*>(end)), nullptr);
    EXPECT_EQ(naGetFirstRef(nullptr), nullptr);
    EXPECT_EQ(naGetLastRef(nullptr), nullptr);
    EXPECT_EQ(naGetNextRef(nullptr), nullptr);
    EXPECT_EQ(naInsertFirstRef(nullptr, Ref(a)), nullptr);
    EXPECT_EQ(naInsertFirstRef(h, nullptr), nullptr);
}

// Lengths read from a file do not carry the walks out of the header.
TEST(NaRefs, DamagedListsAnswerNull) {
    Header hd(400);
    IMGHDR* h = hd.h();
    const auto a = Record(170, 'a');
    ASSERT_NE(naInsertFirstRef(h, Ref(a)), nullptr);
    // The bytes behind the one real record are zeros, so the walk meets a record length of 0 where
    // the count promises a second one.
    h->refCount = 3;  // two records that are not there
    EXPECT_EQ(naGetLastRef(h), nullptr);
    EXPECT_EQ(naInsertFirstRef(h, Ref(a)), nullptr);
    h->refCount = 1;
    // FF 7F reads as 0x7FFF, 32767 bytes against an area of 400. The count is back at 1, so the
    // length is the only damage left.
    hd.area()[0] = 0xFF;
    hd.area()[1] = 0x7F;  // a record longer than the area
    EXPECT_EQ(naGetLastRef(h), nullptr);
    Header bad(100);
    bad.h()->varLength = 0x7FFFFFFF;  // a variable area beyond the header
    EXPECT_EQ(naGetFirstRef(bad.h()), nullptr);
    EXPECT_EQ(naInsertFirstRef(bad.h(), Ref(a)), nullptr);
}

TEST(NaHandles, NullHandles) {
    uint8_t buf[512];
    EXPECT_EQ(naCloseArch(nullptr), 0u);
    EXPECT_EQ(naGetDiskInfo(nullptr), nullptr);
    EXPECT_EQ(naReadHeader(nullptr, nullptr), 0x210A6u);
    EXPECT_EQ(naUpdtArchHdr(nullptr, nullptr), 0x210A6u);
    EXPECT_EQ(naGetCallbackError(nullptr), 0x210A6u);
    EXPECT_EQ(naArchRW(0, nullptr, nullptr, nullptr, buf, nullptr), 0x210A6u);
    EXPECT_EQ(naArchAbsRWInit(nullptr), 0x210A6u);
    EXPECT_EQ(naArchAbsRW(0, nullptr, 0, 1, buf), 0x210A6u);
    EXPECT_EQ(naCrtArch(nullptr, nullptr, nullptr, nullptr, nullptr), 0x210A6u);
    CHDArchive* handle = reinterpret_cast<CHDArchive*>(buf);
    // The handle starts as a non-null address so that the check after the call proves a failed
    // open clears it.
    EXPECT_NE(naOpenArch(nullptr, nullptr, &handle, nullptr, 0), 0u);
    EXPECT_EQ(handle, nullptr);
    void* p = std::malloc(4);
    // The call takes the address of the pointer so that it can null it, and a null address is
    // accepted too.
    naFreeBuffer(&p);
    EXPECT_EQ(p, nullptr);
    naFreeBuffer(nullptr);
}

}  // namespace
