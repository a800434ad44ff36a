// The ReFS 3.x cursors: match rules of every kind as tables, and the copy
// of a found entry.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/api/result_codes.h"
#include "enginetest/engine_services.h"
#include "vozd/src/refs/refs1_keys.h"
#include "vozd/src/refs/refs3/refs3_cursor.h"
#include "vozd/src/refs/refs3/refs3_keys.h"
#include "vozd/src/refs/refs3/refs3_table.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"
#include "vozd/src/refs/tests/pages_kit.h"

namespace {

using namespace VOZD;

// Checks what the cursors answer for hand-built keys, and how a found index entry becomes the
// cursor's current row. Helpers lay keys out as raw bytes, a CmsRow hands one to a cursor as the
// search key, a direction bit is set in Flags, and Match is called with a candidate. The copy
// tests instead aim LookupStack.Entry at an entry built in a local buffer and read CurrentRow,
// EntryFlags and the state of the entry buffer afterwards. The fixture's transaction core is
// shared by both groups; it supplies the up-case table and the expression stack, which Match has
// to leave as it found it.
constexpr Result kMatch = api::kOk;
constexpr Result kSkip = api::kNtNoMatch;
// Unlike a skip, which only passes over one candidate, this ends the scan: keys are ordered, so
// nothing further in the scan direction can match.
constexpr Result kStop = api::kNtNoMoreMatches;

// Bytes 0 and 1 hold the first word, bytes 2 and 3 stay zero from the vector's initialisation, and
// the name follows as UTF-16 with the low byte first. NameKey(1, u"abc") gives 10 bytes: 01 00 00
// 00 61 00 62 00 63 00.
std::vector<uint8_t> NameKey(uint16_t first, const std::u16string& name) {
    std::vector<uint8_t> k(4 + 2 * name.size());
    std::memcpy(k.data(), &first, 2);
    for (size_t i = 0; i < name.size(); ++i) {
        k[4 + 2 * i] = uint8_t(name[i]);
        k[5 + 2 * i] = uint8_t(name[i] >> 8);
    }
    return k;
}

// The second word 0x8000 is what sets this form apart from a name key, where it is zero. The
// string takes one byte a character, so "abcde" gives a 9-byte key whose tail is not a whole
// number of UTF-16 units.
std::vector<uint8_t> BytesKey(uint16_t first, const std::string& bytes) {
    std::vector<uint8_t> k(4 + bytes.size());
    const uint16_t second = 0x8000;
    std::memcpy(k.data(), &first, 2);
    std::memcpy(k.data() + 2, &second, 2);
    std::memcpy(k.data() + 4, bytes.data(), bytes.size());
    return k;
}

// The two numbers are copied one after the other because the key is 12 bytes without padding; a
// struct of the same two fields would usually be rounded up to 16.
std::vector<uint8_t> Words(uint64_t a, uint32_t b) {
    std::vector<uint8_t> k(12);
    std::memcpy(k.data(), &a, 8);
    std::memcpy(k.data() + 8, &b, 4);
    return k;
}

// The key only borrows the vector's storage, so pass a vector that outlives it, never a temporary.
CmsKey KeyOf(const std::vector<uint8_t>& bytes) {
    return CmsKey{uint32_t(bytes.size()), bytes.data()};
}

class CursorTest : public ::testing::Test {
protected:
    CursorTest() : m_core(nullptr, m_services.mm, m_services.log) {
        // Up-case: ASCII and one letter beyond it (e acute).
        for (uint32_t c = 0; c < 65536; ++c) {
            // Letters a to z move down by 32, so 97 becomes 65; every other code unit maps to
            // itself.
            m_upcase[c] = uint16_t(c >= 'a' && c <= 'z' ? c - 32 : c);
        }
        // Has to come after the loop, which would otherwise set this entry back to itself.
        m_upcase[0xE9] = 0xC9;
        m_core.Upcase = m_upcase.data();
    }
    api::IBaseMemoryManager* mm() { return m_services.mm; }

    // Stays declared before m_core: members are built in declaration order, and the core's
    // constructor takes the memory manager and log from here.
    testing_services::EngineServices m_services;
    // One entry for every 16-bit code unit, so no character can index past the end. The core keeps
    // a raw pointer to this storage, so the vector must not be resized.
    std::vector<uint16_t> m_upcase = std::vector<uint16_t>(65536);
    CmsTransactionCore m_core;
};

// Outside pair mode the whole string has to agree, and a different length is a skip even when one
// name is a prefix of the other. A first word already past the wanted one in the scan direction
// stops the scan: 6 against 5 going forward, 4 against 5 going backward.
TEST_F(CursorTest, KeyPairRules) {
    struct Case {
        const char* name;
        std::vector<uint8_t> match;
        std::vector<uint8_t> candidate;
        bool caseless;
        bool pair;
        bool forward;
        Result expected;
    };
    // In the pair mode rows the string is not compared: first word 3 accepts the byte string "q"
    // although the search name is "x", and first word 0xFFFF accepts a row whose first word is 7.
    // The last row is a 2-byte candidate, too short for the 4-byte head; it is skipped and does
    // not end the scan.
    const Case cases[] = {
        {"other case, caseless", NameKey(1, u"Abc"), NameKey(1, u"aBC"), true, false, true, kMatch},
        {"other case, exact", NameKey(1, u"Abc"), NameKey(1, u"aBC"), false, false, true, kSkip},
        {"same name, exact", NameKey(1, u"abc"), NameKey(1, u"abc"), false, false, true, kMatch},
        {"up-case table beyond ASCII", NameKey(1, u"\u00e9t\u00e9"), NameKey(1, u"\u00c9T\u00c9"),
         true, false, true, kMatch},
        {"3 against 4 characters", NameKey(1, u"abc"), NameKey(1, u"abcd"), true, false, true,
         kSkip},
        {"4 against 3 characters", NameKey(1, u"abcd"), NameKey(1, u"abc"), true, false, true,
         kSkip},
        {"later first word, forward", NameKey(5, u"a"), NameKey(6, u"a"), true, false, true, kStop},
        {"earlier first word, backward", NameKey(5, u"a"), NameKey(4, u"a"), true, false, false,
         kStop},
        {"pair mode, all rows", NameKey(0xFFFF, u""), NameKey(7, u"zz"), false, true, true, kMatch},
        {"pair mode, byte-string candidate", NameKey(3, u"x"), BytesKey(3, "q"), false, true, true,
         kMatch},
        {"bytes equal", BytesKey(2, "abcde"), BytesKey(2, "abcde"), false, false, true, kMatch},
        {"bytes differ", BytesKey(2, "abcde"), BytesKey(2, "abcdf"), false, false, true, kSkip},
        {"bytes shorter", BytesKey(2, "abcde"), BytesKey(2, "abcd"), false, false, true, kSkip},
        {"candidate without a head", NameKey(1, u"a"), std::vector<uint8_t>{1, 0}, true, false,
         true, kSkip},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CmsRow row(c.match.data(), uint32_t(c.match.size()), nullptr, 0);
        CmsMatchKeyPairCursor cursor(nullptr, &row, mm(), c.caseless, c.pair);
        EXPECT_EQ(cursor.KeyRule, 9u);
        EXPECT_NE(cursor.Flags & kRefs3CursorFresh, 0u);
        EXPECT_EQ(cursor.MatchKeyPointer, &cursor.MatchKey);
        // Added with OR so that the bits set by the constructor survive; 1 is forward and 2 is
        // backward.
        cursor.Flags |= c.forward ? 1u : 2u;
        const CmsKey candidate = KeyOf(c.candidate);
        EXPECT_EQ(cursor.Match(&m_core, &candidate), c.expected);
    }
}

// The constructor starts from 0x08, caseless adds 0x10 and pair mode adds 0x20, so both together
// give 0x38. Exact equality also shows that no direction bit is set yet, which is why the match
// tests add one themselves.
TEST_F(CursorTest, KeyPairFlags) {
    const std::vector<uint8_t> key = NameKey(1, u"a");
    const CmsRow row(key.data(), uint32_t(key.size()), nullptr, 0);
    const std::pair<std::pair<bool, bool>, uint32_t> cases[] = {
        {{false, false}, 0x08}, {{true, false}, 0x18}, {{false, true}, 0x28}, {{true, true}, 0x38}};
    for (const auto& [flags, expected] : cases) {
        CmsMatchKeyPairCursor cursor(nullptr, &row, mm(), flags.first, flags.second);
        EXPECT_EQ(cursor.Flags, expected);
    }
}

// The 64-bit word decides first and the 32-bit container part only breaks a tie. Zero in the
// search key is a wildcard: a zero first word accepts any candidate, and a zero container part
// accepts 77 once the first words agree. Otherwise Words(5, 7) against Words(5, 8) stops going
// forward, but is a skip going backward, since smaller keys are still to come.
TEST_F(CursorTest, ContainerRules) {
    struct Case {
        const char* name;
        std::vector<uint8_t> match;
        std::vector<uint8_t> candidate;
        bool forward;
        Result expected;
    };
    const Case cases[] = {
        {"zero first word, anything", Words(0, 0), Words(99, 3), true, kMatch},
        {"smaller, forward", Words(5, 0), Words(4, 0), true, kSkip},
        {"greater, forward", Words(5, 0), Words(6, 0), true, kStop},
        {"smaller, backward", Words(5, 0), Words(4, 0), false, kStop},
        {"greater, backward", Words(5, 0), Words(6, 0), false, kSkip},
        {"equal, no container part", Words(5, 0), Words(5, 77), true, kMatch},
        {"equal with the container part", Words(5, 7), Words(5, 7), true, kMatch},
        {"smaller container part, forward", Words(5, 7), Words(5, 6), true, kSkip},
        {"greater container part, forward", Words(5, 7), Words(5, 8), true, kStop},
        {"greater container part, backward", Words(5, 7), Words(5, 8), false, kSkip},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CmsRow row(c.match.data(), uint32_t(c.match.size()), nullptr, 0);
        CmsContainerCursor cursor(nullptr, &row, mm());
        cursor.Flags |= c.forward ? 1u : 2u;
        const CmsKey candidate = KeyOf(c.candidate);
        EXPECT_EQ(cursor.Match(&m_core, &candidate), c.expected);
        // Whatever the outcome, Match must pop what it pushed; one leaked entry would soon exhaust
        // the small stack.
        EXPECT_EQ(m_core.ExpressionCount, 0u);
    }
}

// Two pushes fill the stack, so Match finds no slot for its own expression. It must report that as
// a status, neither as a skip nor a stop, and must leave the two foreign entries in place. Once
// they are popped the same cursor and candidate match, so the failure leaves nothing behind in the
// cursor.
TEST_F(CursorTest, AFullExpressionStackIsAStatus) {
    const std::vector<uint8_t> match = Words(5, 7);
    const std::vector<uint8_t> candidate = Words(5, 7);
    const CmsRow row(match.data(), uint32_t(match.size()), nullptr, 0);
    CmsContainerCursor cursor(nullptr, &row, mm());
    cursor.Flags |= 1;
    const CmsKey key{0, nullptr};
    // An assertion that ends the test, because the pops below rely on both pushes having
    // succeeded.
    ASSERT_NE(m_core.PushActiveExpression(nullptr, &key, nullptr, 0), nullptr);
    ASSERT_NE(m_core.PushActiveExpression(nullptr, &key, nullptr, 0), nullptr);
    const CmsKey c = KeyOf(candidate);
    EXPECT_EQ(cursor.Match(&m_core, &c), api::kNtNoMemory);
    EXPECT_EQ(m_core.ExpressionCount, 2u);
    m_core.PopActiveExpression();
    m_core.PopActiveExpression();
    EXPECT_EQ(cursor.Match(&m_core, &c), kMatch);
}

// Only the upper 32 bits are compared: 0x0000000500000001 accepts 0x0000000500000009, while an
// upper half of 6 stops a forward scan and is skipped by a backward one.
TEST_F(CursorTest, MatchLongAndMatchAll) {
    struct Case {
        uint64_t match;
        uint64_t candidate;
        bool forward;
        Result expected;
    };
    const Case cases[] = {
        {0x0000000500000001ull, 0x0000000500000009ull, true, kMatch},
        {0x0000000500000001ull, 0x0000000600000001ull, true, kStop},
        {0x0000000500000001ull, 0x0000000600000001ull, false, kSkip},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.candidate);
        const CmsRow row(&c.match, 8, nullptr, 0);
        CmsMatchLongCursor cursor(nullptr, &row, mm());
        cursor.Flags |= c.forward ? 1u : 2u;
        const CmsKey candidate{8, reinterpret_cast<const uint8_t*>(&c.candidate)};
        EXPECT_EQ(cursor.Match(&m_core, &candidate), c.expected);
    }
    // Four bytes cannot hold the 8-byte number, and such a candidate ends the scan. The match-all
    // cursor accepts the same short key, with no search row and no direction bit set.
    const uint32_t shortKey = 5;
    const CmsKey tooShort{4, reinterpret_cast<const uint8_t*>(&shortKey)};
    const uint64_t m = 1;
    const CmsRow row(&m, 8, nullptr, 0);
    CmsMatchLongCursor cursor(nullptr, &row, mm());
    cursor.Flags |= 1;
    EXPECT_EQ(cursor.Match(&m_core, &tooShort), kStop);
    CmsMatchAllCursor all(mm());
    EXPECT_EQ(all.Match(&m_core, &tooShort), kMatch);
}

// Entries of one row lie together, so the first different value ends the scan, without the skip
// other cursors would give. The offset in the prefix takes no part in the comparison: 4096 with
// value 42 still matches the search key with offset 0.
TEST_F(CursorTest, MetaCursorEndsAtTheFirstOtherKey) {
    // Meta keys: an 8-byte prefix {total length, offset}, then a ULONGLONG.
    auto metaKey = [](uint32_t offset, uint64_t value) {
        std::vector<uint8_t> k(16);
        const uint32_t total = 100;
        std::memcpy(k.data(), &total, 4);
        std::memcpy(k.data() + 4, &offset, 4);
        std::memcpy(k.data() + 8, &value, 8);
        return k;
    };
    const std::vector<uint8_t> match = metaKey(0, 42);
    const CmsRow row(match.data(), uint32_t(match.size()), nullptr, 0);
    SmsPropertyDef def{};
    def.KeyType = MS_KEY_ULONGLONG;
    CmsMetaCursor cursor(nullptr, &row, mm(), MS_KEY_ULONGLONG);
    // The cursor holds a pointer to the local definition, which therefore has to live as long as
    // the Match calls.
    cursor.PropertyDef = &def;
    cursor.Flags |= 1;
    const struct {
        std::vector<uint8_t> candidate;
        Result expected;
    } cases[] = {
        {metaKey(0, 42), kMatch},
        {metaKey(4096, 42), kMatch},  // a later piece of the same row
        {metaKey(0, 43), kStop},
        {std::vector<uint8_t>(6, 0), kStop},  // shorter than the prefix
    };
    for (const auto& c : cases) {
        const CmsKey candidate = KeyOf(c.candidate);
        EXPECT_EQ(cursor.Match(&m_core, &candidate), c.expected);
        EXPECT_EQ(m_core.ExpressionCount, 0u);
    }
    // Flag 0x20 sets the option bit; a number without a rule ends at once.
    cursor.Flags |= kRefs3CursorPair;
    const CmsKey same = KeyOf(match);
    EXPECT_EQ(cursor.Match(&m_core, &same), kMatch);
    EXPECT_NE(cursor.Options & kRefs3CursorOptionMeta, 0u);
    CmsMetaCursor noRule(nullptr, &row, mm(), 12);
    EXPECT_EQ(noRule.Match(&m_core, &same), kStop);
}

// Entries as a bucket holds them, for the cursor to copy.
struct EntryBytes {
    // Aligned because the bytes are read through an SmsIndexEntry pointer, and zeroed so that
    // header fields a test leaves alone read as 0. The size leaves room for the largest entry used
    // here, 200 bytes.
    alignas(8) uint8_t bytes[256] = {};
    SmsIndexEntry* entry() { return reinterpret_cast<SmsIndexEntry*>(bytes); }
};

// One cursor takes all the entries in turn, so each copy must fully replace the row and flags of
// the one before.
TEST_F(CursorTest, FoundEntriesAreCopiedInEveryForm) {
    CmsMatchAllCursor cursor(mm());

    // Normal form: key and data at their offsets.
    EntryBytes normal;
    SmsIndexEntry* e = normal.entry();
    // Key at 16 to 24 and data at 24 to 40 fill the entry exactly, so Value[15] below is its last
    // byte. The different fill letters would expose a key and value that were swapped or shifted.
    e->Length = 40;
    e->KeyOffset = 16;
    e->KeyLength = 8;
    e->Flags = 0x10;
    e->DataOffset = 24;
    e->DataLength = 16;
    std::memset(normal.bytes + 16, 'k', 8);
    std::memset(normal.bytes + 24, 'd', 16);
    cursor.LookupStack.Entry = e;
    ASSERT_EQ(cursor.UpdateCursorFromFoundIndexEntry(&m_core, false), api::kOk);
    EXPECT_EQ(cursor.CurrentRow.Key.Length, 8u);
    EXPECT_EQ(cursor.CurrentRow.Key.Data[0], 'k');
    EXPECT_EQ(cursor.CurrentRow.ValueLength, 16u);
    EXPECT_EQ(cursor.CurrentRow.Value[15], 'd');
    EXPECT_EQ(cursor.EntryFlags, 0x10);
    // The row points into the cursor's copy, not the bucket.
    EXPECT_EQ(cursor.CurrentRow.Key.Data, reinterpret_cast<uint8_t*>(cursor.EntryBuffer) + 16);
    EXPECT_FALSE(cursor.HasGrownEntryBuffer());

    // Compact form: the 12 key bytes after the header, the entry its own value.
    EntryBytes compact;
    e = compact.entry();
    // Length stays 0 here: in this form the size comes from DataOffset, and the value is the whole
    // 30-byte entry, header included.
    e->Flags = kRefs3EntryCompact;
    e->DataOffset = 30;  // the compact length
    std::memset(compact.bytes + 12, 'c', 12);
    cursor.LookupStack.Entry = e;
    ASSERT_EQ(cursor.UpdateCursorFromFoundIndexEntry(&m_core, false), api::kOk);
    EXPECT_EQ(cursor.CurrentRow.Key.Length, 12u);
    EXPECT_EQ(cursor.CurrentRow.Key.Data[11], 'c');
    EXPECT_EQ(cursor.CurrentRow.ValueLength, 30u);
    EXPECT_EQ(cursor.CurrentRow.Value, reinterpret_cast<uint8_t*>(cursor.EntryBuffer));

    // The alternate key: its length at 27, its bytes at 32, its flags at 28.
    EntryBytes alt;
    e = alt.entry();
    // The data covers 16 to 48, so the alternate key's fields lie inside it. The ordinary key
    // length is 8 and the ordinary flags are 0, so reading back 6 and 0x21 proves that the
    // alternate ones were used.
    e->Length = 48;
    e->KeyOffset = 16;
    e->KeyLength = 8;
    e->DataOffset = 16;
    e->DataLength = 32;
    alt.bytes[27] = 6;
    alt.bytes[28] = 0x21;
    std::memset(alt.bytes + 32, 'a', 6);
    cursor.LookupStack.Entry = e;
    ASSERT_EQ(cursor.UpdateCursorFromFoundIndexEntry(&m_core, true), api::kOk);
    EXPECT_EQ(cursor.CurrentRow.Key.Length, 6u);
    EXPECT_EQ(cursor.CurrentRow.Key.Data[5], 'a');
    EXPECT_EQ(cursor.EntryFlags, 0x21);

    // An entry larger than the inline buffer grows it.
    EntryBytes big;
    e = big.entry();
    e->Length = 200;
    e->KeyOffset = 16;
    e->KeyLength = 4;
    e->DataOffset = 24;
    // The data runs from 24 to 200, which puts Value[175] at byte 199, the last one; finding the z
    // there shows that the copy was not cut short.
    e->DataLength = 176;
    big.bytes[199] = 'z';
    cursor.LookupStack.Entry = e;
    ASSERT_EQ(cursor.UpdateCursorFromFoundIndexEntry(&m_core, false), api::kOk);
    EXPECT_TRUE(cursor.HasGrownEntryBuffer());
    EXPECT_EQ(cursor.CurrentRow.Value[175], 'z');
    // Gives up the grown buffer, so the row that points into it is checked before this call.
    cursor.ReInit(nullptr, nullptr);
    EXPECT_FALSE(cursor.HasGrownEntryBuffer());
}

TEST_F(CursorTest, EntriesWhoseInsidesLeaveThemAreRefused) {
    struct Case {
        const char* name;
        uint32_t length;
        uint16_t keyOffset;
        uint16_t keyLength;
        uint16_t flags;
        uint16_t dataOffset;
        uint32_t dataLength;
        bool alternate;
        uint8_t altLength;
    };
    // The sums that leave the entry: the key ends at 16 + 24 = 40 of 32; the data length 0x10000
    // would read as 0 and pass if cut to 16 bits; a compact entry of 16 cannot hold its 12-byte
    // header and 12-byte key. In the last row the ordinary key and data end at 20 and 24 and fit
    // in 40, so only the alternate key, ending at 32 + 12 = 44, can cause the refusal.
    const Case cases[] = {
        {"shorter than its header", 8, 0, 0, 0, 0, 0, false, 0},
        {"key past the end", 32, 16, 24, 0, 16, 0, false, 0},
        {"data past the end", 32, 16, 8, 0, 24, 0x10000, false, 0},
        {"compact below 24 bytes", 0, 0, 0, kRefs3EntryCompact, 16, 0, false, 0},
        {"alternate key past the end", 40, 16, 4, 0, 16, 8, true, 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EntryBytes bytes;
        SmsIndexEntry* e = bytes.entry();
        e->Length = c.length;
        e->KeyOffset = c.keyOffset;
        e->KeyLength = c.keyLength;
        e->Flags = c.flags;
        e->DataOffset = c.dataOffset;
        e->DataLength = c.dataLength;
        bytes.bytes[27] = c.altLength;
        CmsMatchAllCursor cursor(mm());
        cursor.LookupStack.Entry = e;
        EXPECT_EQ(cursor.UpdateCursorFromFoundIndexEntry(&m_core, c.alternate),
                  api::kNtCorruptTable);
    }
}

// The entry itself is in bounds, with its key ending at 20 and its data at 124 of 200, so the
// refused allocation is the only reason to fail.
TEST_F(CursorTest, GrowingWithoutMemoryFails) {
    refs1_test::RefusingMemory refusing(mm());
    refusing.refuse = true;
    CmsMatchAllCursor cursor(&refusing);
    EntryBytes big;
    SmsIndexEntry* e = big.entry();
    e->Length = 200;
    e->KeyOffset = 16;
    e->KeyLength = 4;
    e->DataOffset = 24;
    e->DataLength = 100;
    cursor.LookupStack.Entry = e;
    EXPECT_EQ(cursor.UpdateCursorFromFoundIndexEntry(&m_core, false), api::kErrNoMemory);
    // A failed growth must not be recorded as a grown buffer, or the cursor would later treat
    // memory it never received as its own.
    EXPECT_FALSE(cursor.HasGrownEntryBuffer());
}

}  // namespace
