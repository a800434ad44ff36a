// Key order and director keys per key type, over plain keys.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "vozd/src/refs/refs1_keys.h"
#include "vozd/src/refs/refs1_schema.h"
#include "vozd/src/refs/refs1_trctx.h"
#include "vozd/src/refs/tests/refs1_kit.h"
#include "vozd/src/upcase.h"

namespace {

using namespace VOZD;

// Key bytes built from little-endian fields and UTF-16 text.
struct K {
    std::vector<uint8_t> b;
    K& u64(uint64_t v) { return put(&v, 8); }
    K& u32(uint32_t v) { return put(&v, 4); }
    K& u16(uint16_t v) { return put(&v, 2); }
    // The terminator is not stored: "abc" becomes 6 bytes.
    K& str(const char16_t* s) {
        for (; *s != 0; ++s) {
            u16(uint16_t(*s));
        }
        return *this;
    }
    K& put(const void* p, size_t n) {
        const auto* c = static_cast<const uint8_t*>(p);
        b.insert(b.end(), c, c + n);
        return *this;
    }
    // Points into b, so the key is good until b changes or this object goes. A temporary such as
    // Str(u"ab").key() lasts to the end of the full expression, enough for one call; a key kept
    // longer needs a named K.
    CmsKey key() const { return CmsKey{uint32_t(b.size()), b.data()}; }
};

K Str(const char16_t* s) {
    return K().str(s);
}
// Kind and form take four bytes, so the name starts at offset 4. The cases with form 0x8000 hold
// binary data there instead of text.
K Pair(uint16_t kind, uint16_t form, const char16_t* name) {
    return K().u16(kind).u16(form).str(name);
}
// Puts an 8-byte prefix before the inner key: a word that comparison ignores, then a word that
// counts only when the inner keys are equal.
K Meta(uint32_t ignored, uint32_t tie, K inner) {
    K k = K().u32(ignored).u32(tie);
    k.b.insert(k.b.end(), inner.b.begin(), inner.b.end());
    return k;
}

class Refs1Keys : public testing::Test {
public:
    void SetUp() override { CreateUpCaseVista(upcase.data()); }
    // The order refers to the fixture's table rather than copying it, so it must not outlive the
    // fixture.
    SmsKeyOrder Order(uint32_t flags = 0, uint32_t inner = 0) const {
        return SmsKeyOrder{upcase.data(), flags, inner};
    }
    // One entry for each 16-bit unit, so no unit can index past the end.
    std::vector<uint16_t> upcase = std::vector<uint16_t>(65536);
};

TEST_F(Refs1Keys, Comparisons) {
    struct Case {
        const char* name;
        uint32_t rule;
        uint32_t flags;
        uint32_t inner;
        K search, row;
        // Compared exactly, so the rules must return -1, 0 or 1 and not just a number with the
        // right sign.
        int32_t expect;
    };
    // A range row {100, 8} covers 100 to 107: 107 matches and 108 sorts after. With a count of 0
    // the row covers nothing, so even 100 sorts after it. For the row at the top, start plus count
    // wraps to 0, yet the last cluster must still match. Strings compare up-cased first and by raw
    // units only on a tie, so "abc" sorts after "ABC". Binary pairs compare as little-endian
    // 32-bit words: 0x02000001 beats 0x01000002, though byte by byte it would lose. Row keys that
    // are too short give the result that zeros in the missing places would give.
    const Case cases[] = {
        {"u64 unsigned", MS_KEY_ULONGLONG, 0, 0, K().u64(~0ull), K().u64(1), 1},
        {"u64 equal", MS_KEY_ULONGLONG, 0, 0, K().u64(7), K().u64(7), 0},
        {"u32", MS_KEY_ULONG, 0, 0, K().u32(1), K().u32(0x80000000u), -1},
        {"range last cluster", MS_KEY_RANGE, 0, 0, K().u64(107), K().u64(100).u64(8), 0},
        {"range first cluster", MS_KEY_RANGE, 0, 0, K().u64(100), K().u64(100).u64(8), 0},
        {"range one past", MS_KEY_RANGE, 0, 0, K().u64(108), K().u64(100).u64(8), 1},
        {"range before", MS_KEY_RANGE, 0, 0, K().u64(99), K().u64(100).u64(8), -1},
        {"range empty row", MS_KEY_RANGE, 0, 0, K().u64(100), K().u64(100).u64(0), 1},
        {"range at the top", MS_KEY_RANGE, 0, 0, K().u64(~0ull), K().u64(~0ull - 1).u64(2), 0},
        {"size first: u16 first", MS_KEY_SIZE_FIRST, 0, 0, K().u64(1).u32(0).u16(0).u16(2),
         K().u64(9).u32(0).u16(0).u16(1), 1},
        {"size first: then u64", MS_KEY_SIZE_FIRST, 0, 0, K().u64(1).u32(5).u16(5).u16(2),
         K().u64(9).u32(0).u16(0).u16(2), -1},
        {"str exact pass", MS_KEY_STR, 0, 0, Str(u"abc"), Str(u"ABC"), 1},
        {"str ignore case", MS_KEY_STR, kRefs1ExprIgnoreCase, 0, Str(u"abc"), Str(u"ABC"), 0},
        {"str shorter first", MS_KEY_STR, 0, 0, Str(u"ab"), Str(u"ABC"), -1},
        {"str shorter first, case", MS_KEY_STR, kRefs1ExprIgnoreCase, 0, Str(u"ab"), Str(u"abc"),
         -1},
        {"str up-case decides", MS_KEY_STR, 0, 0, Str(u"b"), Str(u"AZ"), 1},
        {"str beyond ascii", MS_KEY_STR, kRefs1ExprIgnoreCase, 0, Str(u"\u00e9"), Str(u"\u00c9"),
         0},
        {"big id high first", MS_KEY_BIG_ID, 0, 0, K().u64(1).u64(9), K().u64(2).u64(0), -1},
        {"big id then low", MS_KEY_BIG_ID, 0, 0, K().u64(2).u64(9), K().u64(2).u64(3), 1},
        {"parent child", MS_KEY_PARENT_CHILD, 0, 0, K().u64(1).u64(2).u64(3).u64(4),
         K().u64(1).u64(2).u64(3).u64(5), -1},
        {"pair kinds first", MS_KEY_PAIR, 0, 0, Pair(3, 0, u"zzz"), Pair(4, 0, u"a"), -1},
        {"pair names", MS_KEY_PAIR, 0, 0, Pair(3, 0, u"b"), Pair(3, 0, u"A"), 1},
        {"pair binary words", MS_KEY_PAIR, 0, 0, K().u16(3).u16(0x8000).put("\x01\x00\x00\x02", 4),
         K().u16(3).u16(0x8000).put("\x02\x00\x00\x01", 4), 1},
        {"pair binary tail bytes", MS_KEY_PAIR, 0, 0, K().u16(3).u16(0x8000).put("\x01\x02", 2),
         K().u16(3).u16(0x8000).put("\x01\x03", 2), -1},
        {"pair binary longer after", MS_KEY_PAIR, 0, 0,
         K().u16(3).u16(0x8000).put("\x01\x02\x03", 3), K().u16(3).u16(0x8000).put("\x01\x02", 2),
         1},
        {"pair name only", MS_KEY_PAIR, kRefs1ExprNameOnly | kRefs1ExprIgnoreCase, 0, Str(u"NAME"),
         Pair(9, 0, u"name"), 0},
        {"meta tie-break", MS_KEY_META, 0, MS_KEY_ULONGLONG, Meta(0, 2, K().u64(5)),
         Meta(0, 1, K().u64(5)), 1},
        {"meta word 0 ignored", MS_KEY_META, 0, MS_KEY_ULONGLONG, Meta(9, 1, K().u64(5)),
         Meta(0, 1, K().u64(5)), 0},
        {"meta inner first", MS_KEY_META, 0, MS_KEY_ULONGLONG, Meta(0, 9, K().u64(4)),
         Meta(0, 1, K().u64(5)), -1},
        {"meta inner strings", MS_KEY_META, kRefs1ExprIgnoreCase, MS_KEY_STR,
         Meta(0, 1, Str(u"ab")), Meta(0, 1, Str(u"AB")), 0},
        // Malformed row keys read as far as they go.
        {"short big id", MS_KEY_BIG_ID, 0, 0, K().u64(1).u64(0), K().u32(1), 0},
        {"empty row key", MS_KEY_ULONGLONG, 0, 0, K().u64(1), K(), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(
            CmsKeyRules1::CompareKeys(c.rule, Order(c.flags, c.inner), c.search.key(), c.row.key()),
            c.expect);
    }
}

// Reads the text of a built key from byte offset prefix on: 0 for a plain string, 4 for a pair.
std::u16string Name(const CmsRowWithBuffer& row, uint32_t prefix) {
    std::u16string s;
    // Stops before a lone last byte, so an odd length is never read past.
    for (uint32_t i = prefix; i + 1 < row.Row.Key.Length; i += 2) {
        uint16_t u;
        // Copied out because the key's bytes need not be aligned for a 16-bit read.
        std::memcpy(&u, row.Row.Key.Data + i, 2);
        s += char16_t(u);
    }
    return s;
}

TEST_F(Refs1Keys, StringDirectors) {
    struct Case {
        const char16_t* left;
        const char16_t* right;
        const char16_t* director;
    };
    // The director is the left key cut after the first place where raising a unit by one keeps it
    // below the right key. For "ab" and "ad", b becomes c, giving "ac". For "abc" and "b", raising
    // a would reach b, so a stays and the next unit is raised: "ac" again. For "abc" and "abd" no
    // place works, and all of left is used. The unit 0xFFFF cannot be raised, so it is kept.
    const Case cases[] = {
        {u"ab", u"ad", u"ac"},          {u"abc", u"b", u"ac"}, {u"abc", u"abd", u"abc"},
        {u"ab", u"abc", u"ab"},         {u"aB", u"AD", u"aC"}, {u"a", u"b", u"a"},
        {u"ab", u"Ab", u"ab"},  // equal under up-case: all of left
        {u"a\uffff", u"b", u"a\uffff"},
    };
    refs1_test::EngineServices env;
    for (const Case& c : cases) {
        // Narrows each unit to a char, which is good enough for a label in failure output.
        SCOPED_TRACE(std::string(c.left, c.left + std::char_traits<char16_t>::length(c.left)));
        CmsRowWithBuffer out(env.mm);
        ASSERT_EQ(CmsKeyRules1::BuildDirectorKey(MS_KEY_STR, Order(), env.mm, &out,
                                                 Str(c.left).key(), Str(c.right).key()),
                  api::kOk);
        EXPECT_EQ(Name(out, 0), std::u16string(c.director));
        // The director row carries a 16-byte value whatever the length of its key.
        EXPECT_EQ(out.Row.ValueLength, 16u);
        // The director sorts at or after left and before right.
        EXPECT_LE(CmsKeyRules1::CompareKeys(MS_KEY_STR, Order(), Str(c.left).key(), out.Row.Key),
                  0);
        // "ab" and "Ab" are equal under up-case, but the raw pass puts left after right. Nothing
        // can sort between them, so the check against right is left out for that pair.
        if (CmsKeyRules1::CompareKeys(MS_KEY_STR, Order(), Str(c.left).key(), Str(c.right).key()) <
            0) {
            EXPECT_LT(
                CmsKeyRules1::CompareKeys(MS_KEY_STR, Order(), out.Row.Key, Str(c.right).key()), 0);
        }
    }
}

// Whatever the names, a split's director sorts at or after the left key and
// before the right one, so every key of both pages stays reachable.
TEST_F(Refs1Keys, StringDirectorsSeparateRandomNames) {
    refs1_test::EngineServices env;
    std::mt19937 random(153);
    // Case pairs inside and outside ASCII bring out ties under up-case, and 0xFFFF is the unit
    // that cannot be raised. It is an array of units, not a string, so std::size counts no
    // terminator.
    const char16_t alphabet[] = {u'a', u'A',      u'b',      u'B',      u'c', u'z',
                                 u'Z', u'\u00e9', u'\u00c9', u'\uffff', u'0'};
    // Takes the prefix by value and appends 0 to 5 units, so empty names occur too.
    auto name = [&](K prefix) {
        const size_t n = random() % 6;
        for (size_t i = 0; i < n; ++i) {
            prefix.u16(uint16_t(alphabet[random() % std::size(alphabet)]));
        }
        return prefix;
    };
    for (int round = 0; round < 3000; ++round) {
        const bool pair = round % 2 == 1;
        const uint32_t rule = pair ? MS_KEY_PAIR : MS_KEY_STR;
        const uint16_t kind = uint16_t(random() % 2);
        K left = name(pair ? K().u16(kind).u16(0) : K());
        // The right kind equals the left one or is one higher, so both the name comparison and the
        // step between neighbouring kinds are reached.
        K right = name(pair ? K().u16(uint16_t(kind + random() % 2)).u16(0) : K());
        int32_t order = CmsKeyRules1::CompareKeys(rule, Order(), left.key(), right.key());
        // No director can be at or after one key and before an equal one.
        if (order == 0) {
            continue;
        }
        // The director is built for a left key that sorts before the right one, so the pair is put
        // in that order first.
        if (order > 0) {
            std::swap(left, right);
        }
        CmsRowWithBuffer out(env.mm);
        ASSERT_EQ(
            CmsKeyRules1::BuildDirectorKey(rule, Order(), env.mm, &out, left.key(), right.key()),
            api::kOk);
        EXPECT_LE(CmsKeyRules1::CompareKeys(rule, Order(), left.key(), out.Row.Key), 0)
            << round << " " << refs1_test::Hex(left.b) << " " << refs1_test::Hex(right.b) << " "
            << refs1_test::Hex(out.Row.Key.Data, out.Row.Key.Length);
        // Strict on this side: a director's key is the inclusive top of its page, so one equal to
        // the right key would send that key to the left page.
        EXPECT_LT(CmsKeyRules1::CompareKeys(rule, Order(), out.Row.Key, right.key()), 0) << round;
    }
}

TEST_F(Refs1Keys, OtherDirectors) {
    refs1_test::EngineServices env;
    struct Case {
        const char* name;
        uint32_t rule, inner;
        K left, right, director;
    };
    // A run's director is its last cluster with a count of 1: {100, 8} gives 100 + 8 - 1 = 107. A
    // left key without a count gives 99, as a count of 0 would. Between kinds 3 and 4 the director
    // stays in kind 3 with 0xFFFF as its name; between 3 and 7 it can use kind 4. If the left name
    // sorts above 0xFFFF, that name would lie before left, so left is copied instead. Meta keys
    // keep left's 8-byte prefix and use the inner type's rule for the rest: 10 + 5 - 1 = 14.
    const Case cases[] = {
        {"range", MS_KEY_RANGE, 0, K().u64(100).u64(8), K().u64(200).u64(1), K().u64(107).u64(1)},
        {"range short left", MS_KEY_RANGE, 0, K().u64(100), K().u64(200).u64(1),
         K().u64(99).u64(1)},
        {"u64 copies left", MS_KEY_ULONGLONG, 0, K().u64(5), K().u64(9), K().u64(5)},
        {"big id copies left", MS_KEY_BIG_ID, 0, K().u64(5).u64(6), K().u64(9).u64(0),
         K().u64(5).u64(6)},
        {"pair kinds 3 and 4", MS_KEY_PAIR, 0, Pair(3, 0, u"x"), Pair(4, 0, u"a"),
         K().u16(3).u16(0).u16(0xFFFF)},
        {"pair kinds 3 and 7", MS_KEY_PAIR, 0, Pair(3, 0, u"x"), Pair(7, 0, u"a"),
         K().u16(4).u16(0).u16(0xFFFF)},
        {"pair left name above the sentinel", MS_KEY_PAIR, 0, Pair(3, 0, u"\uffff0"),
         Pair(4, 0, u"a"), Pair(3, 0, u"\uffff0")},
        {"pair same kind", MS_KEY_PAIR, 0, Pair(3, 0, u"ab"), Pair(3, 0, u"ad"), Pair(3, 0, u"ac")},
        {"pair binary copies", MS_KEY_PAIR, 0, K().u16(3).u16(0x8000).u32(1),
         K().u16(3).u16(0x8000).u32(2), K().u16(3).u16(0x8000).u32(1)},
        {"meta over strings", MS_KEY_META, MS_KEY_STR, Meta(7, 8, Str(u"ab")),
         Meta(1, 2, Str(u"ad")), Meta(7, 8, Str(u"ac"))},
        {"meta over runs", MS_KEY_META, MS_KEY_RANGE, Meta(1, 1, K().u64(10).u64(5)),
         Meta(1, 1, K().u64(40).u64(1)), Meta(1, 1, K().u64(14).u64(1))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CmsRowWithBuffer out(env.mm);
        ASSERT_EQ(CmsKeyRules1::BuildDirectorKey(c.rule, Order(0, c.inner), env.mm, &out,
                                                 c.left.key(), c.right.key()),
                  api::kOk);
        EXPECT_EQ(std::vector<uint8_t>(out.Row.Key.Data, out.Row.Key.Data + out.Row.Key.Length),
                  c.director.b);
        EXPECT_EQ(out.Row.ValueLength, 16u);
    }
    CmsRowWithBuffer out(env.mm);
    // A meta key cannot have a meta key as its inner type, so the nesting is one level deep.
    EXPECT_EQ(
        CmsKeyRules1::BuildDirectorKey(MS_KEY_META, Order(0, MS_KEY_META), env.mm, &out,
                                       Meta(0, 0, K().u64(1)).key(), Meta(0, 0, K().u64(2)).key()),
        api::kNtNotSupported);
    // Rule number 0 has no director builder either.
    EXPECT_EQ(CmsKeyRules1::BuildDirectorKey(0, Order(), env.mm, &out, K().u64(1).key(),
                                             K().u64(2).key()),
              api::kNtNotSupported);
}

TEST_F(Refs1Keys, RangeDirectorAdjustment) {
    refs1_test::EngineServices env;
    // The director of a run whose last cluster is 107.
    const K director = K().u64(107).u64(1);
    const uint8_t child[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const CmsRow row(director.b.data(), 16, child, 16);
    CmsRowWithBuffer out(env.mm);
    // A run ending below or at the director changes nothing.
    EXPECT_FALSE(AdjustDirectorKeyRange(nullptr, &out, row, K().u64(100).u64(8).key()));
    // One ending beyond it moves the director to its last cluster.
    ASSERT_TRUE(AdjustDirectorKeyRange(nullptr, &out, row, K().u64(105).u64(10).key()));
    // 105 + 10 - 1 = 114, and the count stays 1.
    EXPECT_EQ(std::vector<uint8_t>(out.Row.Key.Data, out.Row.Key.Data + 16), K().u64(114).u64(1).b);
    // The value travels with the new key unchanged; an adjusted director must still carry what the
    // old one did.
    EXPECT_EQ(std::memcmp(out.Row.Value, child, 16), 0);
    // The run that moved the director above changes nothing here: this variant answers false.
    EXPECT_FALSE(AdjustDirectorKeyFalse(nullptr, &out, row, K().u64(105).u64(10).key()));
}

TEST_F(Refs1Keys, RuleSelectionAndStartKeys) {
    EXPECT_EQ(CmsKeyRules1::SelectRuleNumber(MS_KEY_STR, 0), uint32_t{MS_KEY_STR});
    // The meta property wins over the key type, which then describes only the inner key.
    EXPECT_EQ(CmsKeyRules1::SelectRuleNumber(MS_KEY_STR, kRefs1PropertyMetaKeys),
              uint32_t{MS_KEY_META});
    // The rule count serves as the answer for "no rule", both past the table's end and for its
    // empty rows.
    EXPECT_EQ(CmsKeyRules1::SelectRuleNumber(12, 0), kRefs1KeyRuleCount);
    EXPECT_EQ(CmsKeyRules1::SelectRuleNumber(0, 0), kRefs1KeyRuleCount);
    EXPECT_EQ(CmsKeyRules1::SelectRuleNumber(10, 0), kRefs1KeyRuleCount);

    struct Case {
        bool (*valid)(const CmsKey&);
        uint32_t shortest;
    };
    // Each length is the sum of the key's fixed fields, for instance 8 + 4 + 2 + 2 for size first
    // and four times 8 for parent and child. A meta key needs only its prefix, so an empty inner
    // key passes.
    const Case cases[] = {
        {IsValidKeyULONGLONG, 8},    {IsValidKeyULONG, 4},  {IsValidKeyRange, 16},
        {IsValidKeySizeFirst, 16},   {IsValidKeyBigId, 16}, {IsValidKeyMeta, 8},
        {IsValidKeyParentChild, 32}, {IsValidKeyTrue, 0},
    };
    const uint8_t bytes[32] = {};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shortest);
        EXPECT_TRUE(c.valid(CmsKey{c.shortest, bytes}));
        // Taking one from a length of 0 would wrap to a length of about 4 GB over a 32-byte array.
        if (c.shortest != 0) {
            EXPECT_FALSE(c.valid(CmsKey{c.shortest - 1, bytes}));
        }
    }
}

TEST_F(Refs1Keys, RuleTableThroughAnExpression) {
    // Rows 0, 10 and 11 are empty; selection never hands them out.
    for (uint32_t empty : {0u, 10u, 11u}) {
        EXPECT_EQ(CmsKeyRules1::KeyRuleTable[empty].Compare, nullptr);
        EXPECT_EQ(CmsKeyRules1::SelectRule(empty, 0), nullptr);
    }
    EXPECT_EQ(CmsKeyRules1::SelectRule(MS_KEY_RANGE, 0)->AdjustDirectorKey,
              &AdjustDirectorKeyRange);
    // The address is compared: the selected rule is the table's own row, not a copy.
    EXPECT_EQ(CmsKeyRules1::SelectRule(MS_KEY_ULONG, kRefs1PropertyMetaKeys),
              &CmsKeyRules1::KeyRuleTable[MS_KEY_META]);

    // A meta table over 64-bit keys: the expression's definition names the
    // inner type, its flags reach the comparison.
    SmsPropertyDef1 def{};
    def.KeyType = MS_KEY_ULONGLONG;
    def.PropertyFlags = kRefs1PropertyMetaKeys;
    const K search = Meta(0, 3, K().u64(40));
    // The expression stores a pointer to this key, which in turn points into search, so both stay
    // as locals.
    const CmsKey searchKey = search.key();
    SmsExpression1 e{
        &searchKey, &def, nullptr, CmsKeyRules1::SelectRule(def.KeyType, def.PropertyFlags), 0, 0};
    ASSERT_NE(e.KeyRule, nullptr);
    // The first words 0 and 5 differ but are ignored, so the keys match. Next, tie word 3 against
    // 2 gives 1. Last, inner key 40 against 41 gives -1, although the tie word is the larger one.
    EXPECT_EQ(e.KeyRule->Compare(nullptr, &e, Meta(5, 3, K().u64(40)).key()), 0);
    EXPECT_EQ(e.KeyRule->Compare(nullptr, &e, Meta(5, 2, K().u64(40)).key()), 1);
    EXPECT_EQ(e.KeyRule->Compare(nullptr, &e, Meta(0, 0, K().u64(41)).key()), -1);

    const K name = Str(u"abc");
    const CmsKey nameKey = name.key();
    // The string rule works without a property definition, and without a transaction as long as
    // the letters are a to z.
    SmsExpression1 s{&nameKey, nullptr,
                     nullptr,  CmsKeyRules1::SelectRule(MS_KEY_STR, 0),
                     0,        kRefs1ExprIgnoreCase};
    EXPECT_EQ(s.KeyRule->Compare(nullptr, &s, Str(u"ABC").key()), 0);
    // The flags are read at each comparison, so the same expression now tells the cases apart.
    s.Flags = 0;
    EXPECT_EQ(s.KeyRule->Compare(nullptr, &s, Str(u"ABC").key()), 1);

    // Names beyond a-z need the volume's up-case table, which the
    // transaction carries.
    refs1_test::EngineServices env;
    CmsTransactionCore1 core(nullptr, env.mm, env.log);
    const K accented = Str(u"\u00e9t\u00e9");
    const CmsKey accentedKey = accented.key();
    SmsExpression1 a{
        &accentedKey,        nullptr, nullptr, CmsKeyRules1::SelectRule(MS_KEY_STR, 0), 0,
        kRefs1ExprIgnoreCase};
    // The transaction has no table yet, so the accented letters stay different even though case is
    // to be ignored.
    EXPECT_NE(a.KeyRule->Compare(&core, &a, Str(u"\u00c9T\u00c9").key()), 0);
    // The table stays owned by the fixture; the transaction only points to it.
    core.Upcase = upcase.data();
    EXPECT_EQ(a.KeyRule->Compare(&core, &a, Str(u"\u00c9T\u00c9").key()), 0);

    CmsRowWithBuffer out(env.mm);
    ASSERT_EQ(CmsKeyRules1::KeyRuleTable[MS_KEY_STR].CreateDirectorKey(
                  nullptr, nullptr, &out, Str(u"ab").key(), Str(u"ad").key()),
              api::kOk);
    EXPECT_EQ(Name(out, 0), u"ac");
    // The last argument is the byte offset of the name. Past the four bytes of kind and form,
    // "abc" and "b" give "ac", as they do for plain strings. The row in out is built anew over the
    // earlier one.
    ASSERT_EQ(CmsKeyRules1::CreateUnicodeStringDirectorKey(
                  nullptr, nullptr, &out, Pair(3, 0, u"abc").key(), Pair(3, 0, u"b").key(), 4),
              api::kOk);
    EXPECT_EQ(Name(out, 4), u"ac");
}

}  // namespace
