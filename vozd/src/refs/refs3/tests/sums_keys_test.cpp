// The key rules of the ReFS 3.x types: comparisons, director keys, director
// adjustments, key tests and table path components, as tables of cases.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/enginetest/engine_services.h"
#include "vozd/src/refs/refs3/refs3_keys.h"

namespace {

using namespace VOZD;
using Bytes = std::vector<uint8_t>;

// Runs the key rules over tables of hand-built keys, one loop per operation: compare, build a
// director key, adjust it, validate a length, pick the rule and find a table path component. The
// helpers assemble keys byte by byte in little-endian order, so the layouts don't depend on the
// structs under test. Put appends the low bytes of a value, and Fields, U16s, Utf16 and Path build
// on it. Key then wraps the bytes without copying them. Expected director keys are compared byte
// for byte, and comparison results must be exactly -1, 0 or 1.
void Put(Bytes* b, uint64_t v, int width) {
    for (int i = 0; i < width; ++i) {
        b->push_back(uint8_t(v >> (8 * i)));
    }
}

// A key of little-endian fields {value, width}.
Bytes Fields(std::initializer_list<std::pair<uint64_t, int>> fields) {
    Bytes b;
    for (const auto& f : fields) {
        Put(&b, f.first, f.second);
    }
    return b;
}

Bytes U16s(std::initializer_list<uint16_t> units) {
    Bytes b;
    for (uint16_t u : units) {
        Put(&b, u, 2);
    }
    return b;
}

// Widens each char to one 16-bit unit. The cast to uint8_t prevents sign extension, so this suits
// characters up to 0xFF.
Bytes Utf16(const std::string& s) {
    Bytes b;
    for (char c : s) {
        Put(&b, uint8_t(c), 2);
    }
    return b;
}

// A table path key: header, value pointers, then the components, each
// {order word, 8 unordered bytes, tail}.
Bytes Path(const std::vector<std::pair<uint32_t, std::string>>& components) {
    Bytes b;
    Put(&b, components.size(), 4);
    Put(&b, 8, 4);
    // Offsets count from the start of the key: the first component follows the 8-byte header and
    // one 8-byte {offset, length} pointer per component. For {1, "ab"}, {2, "xyz"} the pointers
    // are {24, 14} and {38, 15}, and the key is 53 bytes long.
    uint32_t at = 8 + 8 * uint32_t(components.size());
    for (const auto& c : components) {
        Put(&b, at, 4);
        Put(&b, 12 + c.second.size(), 4);
        at += 12 + uint32_t(c.second.size());
    }
    for (const auto& c : components) {
        Put(&b, c.first, 4);
        Put(&b, 0xA5A5A5A5A5A5A5A5ull, 8);
        b.insert(b.end(), c.second.begin(), c.second.end());
    }
    return b;
}

// A view of the vector's bytes: the vector must live on, unchanged in size, for as long as the key
// is used.
CmsKey Key(const Bytes& b) {
    return CmsKey{uint32_t(b.size()), b.data()};
}

TEST(Refs3Keys, CompareAsATable) {
    struct Case {
        const char* what;
        uint32_t type;
        // For Pair the sentinel flag turns kind 0xFFFF from the highest into the lowest kind and
        // leaves other kinds alone. For Str, ignoring case makes "abc" equal to "ABC". Without the
        // flag case just breaks ties: "ab" still sorts before "ABC" by length, although 'a' is
        // greater than 'A' as a code unit.
        uint32_t flags;
        // The type of the key inside a Meta key, which starts at byte 8. That inner key decides
        // first, then the word at byte 4 breaks ties, and the word at byte 0 has no influence.
        uint32_t inner;
        // For Range and SRange this is a single 8-byte cluster looked up in the row's run, so 0
        // means "inside the run". The run {100, 8} covers 100 to 107: 99 gives -1, 107 gives 0 and
        // 108 gives 1. A run of length 0 contains nothing, so even 100 counts as past it.
        Bytes search;
        // An SRange row says by its size how wide its length is: 4 bytes in a 12-byte key, 8 bytes
        // in a 16-byte key. With length 2^32 + 1 the cluster 100 + 2^32 is the last one inside.
        Bytes row;
        int32_t want;
    };
    const Bytes pc = Fields({{1, 8}, {2, 8}, {3, 8}, {4, 8}});
    const Bytes shortPath = [] {
        Bytes b = Path({{1, "ab"}});
        // Byte 4 is the low byte of the pointer array's offset, normally 8. The key has 30 bytes,
        // so no component can be reached. The comparison has no way to report an error, and the
        // table expects 0 even against a quite different row.
        b[4] = 200;  // the pointer array lies past the key
        return b;
    }();
    // The fixed-size types compare their fields out of storage order. BigId and CountMap take the
    // 8 bytes at 8 before those at 0, ParentChild does the same for the parent and then for the
    // child, and Container goes by byte 12, byte 0, byte 8. In "Pair binary words" the second word
    // 0x8000 marks a binary body, read as a little-endian number: 0x02000001 against 0x01000002
    // gives 1, though the first bytes alone would give -1.
    const Case cases[] = {
        {"BigId high first", MS_KEY_BIG_ID, 0, 0, Fields({{5, 8}, {1, 8}}),
         Fields({{1, 8}, {2, 8}}), -1},
        {"BigId low second", MS_KEY_BIG_ID, 0, 0, Fields({{5, 8}, {2, 8}}),
         Fields({{1, 8}, {2, 8}}), 1},
        {"BigId short key reads zeros", MS_KEY_BIG_ID, 0, 0, Bytes{1, 2, 3},
         Fields({{0, 8}, {1, 8}}), -1},
        {"ParentChild by child high", MS_KEY_PARENT_CHILD, 0, 0,
         Fields({{1, 8}, {2, 8}, {1, 8}, {2, 8}}), Fields({{1, 8}, {2, 8}, {9, 8}, {1, 8}}), 1},
        {"ParentChild by child low", MS_KEY_PARENT_CHILD, 0, 0,
         Fields({{1, 8}, {2, 8}, {1, 8}, {2, 8}}), Fields({{1, 8}, {2, 8}, {9, 8}, {2, 8}}), -1},
        {"ParentChild parent first", MS_KEY_PARENT_CHILD, 0, 0,
         Fields({{0, 8}, {3, 8}, {0, 8}, {0, 8}}), Fields({{9, 8}, {2, 8}, {9, 8}, {9, 8}}), 1},
        {"ParentChild equal", MS_KEY_PARENT_CHILD, 0, 0, pc, pc, 0},
        {"Pair 0xFFFF without sentinel", MS_KEY_PAIR, 0, 0, U16s({0xFFFF, 0, 'a'}),
         U16s({0xFFFE, 0, 'a'}), 1},
        {"Pair 0xFFFF with sentinel", MS_KEY_PAIR, kRefs3ExprPairSentinel, 0,
         U16s({0xFFFF, 0, 'a'}), U16s({1, 0, 'a'}), -1},
        {"Pair sentinel flag, other kind", MS_KEY_PAIR, kRefs3ExprPairSentinel, 0,
         U16s({3, 0, 'a'}), U16s({1, 0, 'a'}), 1},
        {"Pair kinds decide", MS_KEY_PAIR, 0, 0, U16s({3, 0, 'a'}), U16s({4, 0, 'Z', 'Z'}), -1},
        {"Pair binary words", MS_KEY_PAIR, 0, 0, Bytes{1, 0, 0, 0x80, 1, 0, 0, 2},
         Bytes{1, 0, 0, 0x80, 2, 0, 0, 1}, 1},
        {"Pair name only", MS_KEY_PAIR, kRefs3ExprNameOnly | kRefs3ExprIgnoreCase, 0, Utf16("AB"),
         [] {
             // The row keeps its 4-byte kind header while the search key is the bare name.
             // Name-only comparison has to skip the header on the row side alone.
             Bytes b = U16s({7, 0});
             const Bytes n = Utf16("ab");
             b.insert(b.end(), n.begin(), n.end());
             return b;
         }(),
         0},
        {"Str exact pass", MS_KEY_STR, 0, 0, Utf16("abc"), Utf16("ABC"), 1},
        {"Str ignore case", MS_KEY_STR, kRefs3ExprIgnoreCase, 0, Utf16("abc"), Utf16("ABC"), 0},
        {"Str shorter first", MS_KEY_STR, 0, 0, Utf16("ab"), Utf16("ABC"), -1},
        {"Range last cluster", MS_KEY_RANGE, 0, 0, Fields({{107, 8}}), Fields({{100, 8}, {8, 8}}),
         0},
        {"Range past the end", MS_KEY_RANGE, 0, 0, Fields({{108, 8}}), Fields({{100, 8}, {8, 8}}),
         1},
        {"Range of length 0", MS_KEY_RANGE, 0, 0, Fields({{100, 8}}), Fields({{100, 8}, {0, 8}}),
         1},
        {"SRange 12 below", MS_KEY_SRANGE, 0, 0, Fields({{99, 8}}), Fields({{100, 8}, {8, 4}}), -1},
        {"SRange 12 first", MS_KEY_SRANGE, 0, 0, Fields({{100, 8}}), Fields({{100, 8}, {8, 4}}), 0},
        {"SRange 12 last", MS_KEY_SRANGE, 0, 0, Fields({{107, 8}}), Fields({{100, 8}, {8, 4}}), 0},
        {"SRange 12 past", MS_KEY_SRANGE, 0, 0, Fields({{108, 8}}), Fields({{100, 8}, {8, 4}}), 1},
        {"SRange 16 long length", MS_KEY_SRANGE, 0, 0, Fields({{100 + (1ull << 32), 8}}),
         Fields({{100, 8}, {(1ull << 32) + 1, 8}}), 0},
        {"SRange 12 ignores bytes past 12", MS_KEY_SRANGE, 0, 0, Fields({{100 + (1ull << 32), 8}}),
         Fields({{100, 8}, {1, 4}}), 1},
        {"Container byte 12 first", MS_KEY_CONTAINER, 0, 0, Fields({{9, 8}, {1, 4}, {1, 4}}),
         Fields({{1, 8}, {9, 4}, {2, 4}}), -1},
        {"Container byte 0 second", MS_KEY_CONTAINER, 0, 0, Fields({{9, 8}, {1, 4}, {2, 4}}),
         Fields({{1, 8}, {9, 4}, {2, 4}}), 1},
        {"Container byte 8 third", MS_KEY_CONTAINER, 0, 0, Fields({{1, 8}, {1, 4}, {2, 4}}),
         Fields({{1, 8}, {9, 4}, {2, 4}}), -1},
        {"CountMap byte 8 first", MS_KEY_COUNT_MAP, 0, 0, Fields({{5, 8}, {1, 8}}),
         Fields({{1, 8}, {2, 8}}), -1},
        {"CountMap byte 0 second", MS_KEY_COUNT_MAP, 0, 0, Fields({{5, 8}, {2, 8}}),
         Fields({{1, 8}, {2, 8}}), 1},
        {"TablePath shorter tail first", MS_KEY_TABLE_PATH, 0, 0, Path({{1, "ab"}}),
         Path({{1, "abc"}}), -1},
        {"TablePath order word first", MS_KEY_TABLE_PATH, 0, 0, Path({{2, "a"}}),
         Path({{1, "abc"}}), 1},
        {"TablePath bytes", MS_KEY_TABLE_PATH, 0, 0, Path({{1, "abd"}}), Path({{1, "abc"}}), 1},
        {"TablePath prefix first", MS_KEY_TABLE_PATH, 0, 0, Path({{1, "ab"}}),
         Path({{1, "ab"}, {0, ""}}), -1},
        {"TablePath equal", MS_KEY_TABLE_PATH, 0, 0, Path({{1, "ab"}, {3, "x"}}),
         Path({{1, "ab"}, {3, "x"}}), 0},
        {"TablePath array past the key", MS_KEY_TABLE_PATH, 0, 0, shortPath,
         Path({{9, "zzz"}, {1, ""}}), 0},
        {"Meta by inner key", MS_KEY_META, 0, MS_KEY_ULONGLONG, Fields({{0, 4}, {9, 4}, {1, 8}}),
         Fields({{0, 4}, {1, 4}, {2, 8}}), -1},
        {"Meta by tie-break word", MS_KEY_META, 0, MS_KEY_ULONGLONG,
         Fields({{0, 4}, {9, 4}, {2, 8}}), Fields({{7, 4}, {1, 4}, {2, 8}}), 1},
        {"Meta ignores word 0", MS_KEY_META, 0, MS_KEY_ULONGLONG, Fields({{5, 4}, {1, 4}, {2, 8}}),
         Fields({{7, 4}, {1, 4}, {2, 8}}), 0},
        {"Meta over a second-table type", MS_KEY_META, 0, MS_KEY_COUNT_MAP,
         Fields({{0, 4}, {0, 4}, {9, 8}, {1, 8}}), Fields({{0, 4}, {0, 4}, {1, 8}, {2, 8}}), -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const SmsKeyContext context{nullptr, c.flags, c.inner};
        // Argument order matters: -1 means the search key sorts before the row, not the reverse.
        EXPECT_EQ(CmsKeyRules::CompareKeys(c.type, context, Key(c.search), Key(c.row)), c.want);
    }
}

// A director key separates two neighbouring pages: in each successful case it sorts no lower than
// the left key and below the right one.
TEST(Refs3Keys, DirectorKeysAsATable) {
    testing_services::EngineServices services;
    struct Case {
        const char* what;
        uint32_t type;
        uint32_t inner;
        Bytes left;
        Bytes right;
        Result status;
        Bytes want;
    };
    // Runs give the last cluster of the left run with length 1: {100, 8} becomes {107, 1}, in the
    // 16-byte form even if the left key had 12. Strings get a short separator if one fits: "abc"
    // and "b" give "ac", since "abc" < "ac" < "b", while "abc" and "abd" leave no room and copy
    // the left. Pair raises the kind if there is one in between, 3 and 7 giving 4, and otherwise
    // keeps 3 and puts 0xFFFF as the name. Meta keeps the left key's first 8 bytes and applies the
    // inner rule behind them.
    const Case cases[] = {
        {"SRange 12", MS_KEY_SRANGE, 0, Fields({{100, 8}, {8, 4}}), Fields({{200, 8}, {4, 4}}),
         api::kOk, Fields({{107, 8}, {1, 8}})},
        {"SRange 16", MS_KEY_SRANGE, 0, Fields({{100, 8}, {(1ull << 32), 8}}),
         Fields({{200, 8}, {4, 4}}), api::kOk, Fields({{99 + (1ull << 32), 8}, {1, 8}})},
        {"Range", MS_KEY_RANGE, 0, Fields({{100, 8}, {8, 8}}), Fields({{200, 8}, {1, 8}}), api::kOk,
         Fields({{107, 8}, {1, 8}})},
        {"Container copies left", MS_KEY_CONTAINER, 0, Fields({{1, 8}, {2, 4}, {3, 4}}),
         Fields({{9, 8}, {2, 4}, {3, 4}}), api::kOk, Fields({{1, 8}, {2, 4}, {3, 4}})},
        {"CountMap copies left", MS_KEY_COUNT_MAP, 0, Fields({{1, 8}, {2, 8}}),
         Fields({{9, 8}, {2, 8}}), api::kOk, Fields({{1, 8}, {2, 8}})},
        {"BigId copies left", MS_KEY_BIG_ID, 0, Fields({{1, 8}, {2, 8}}), Fields({{9, 8}, {2, 8}}),
         api::kOk, Fields({{1, 8}, {2, 8}})},
        {"Pair kinds 3 and 4", MS_KEY_PAIR, 0, U16s({3, 0, 'a'}), U16s({4, 0, 'a'}), api::kOk,
         U16s({3, 0, 0xFFFF})},
        {"Pair kinds 3 and 7", MS_KEY_PAIR, 0, U16s({3, 0, 'a'}), U16s({7, 0, 'a'}), api::kOk,
         U16s({4, 0, 0xFFFF})},
        {"Pair names", MS_KEY_PAIR, 0, U16s({3, 0, 'a', 'b'}), U16s({3, 0, 'a', 'd'}), api::kOk,
         U16s({3, 0, 'a', 'c'})},
        {"Str ab ad", MS_KEY_STR, 0, Utf16("ab"), Utf16("ad"), api::kOk, Utf16("ac")},
        {"Str abc b", MS_KEY_STR, 0, Utf16("abc"), Utf16("b"), api::kOk, Utf16("ac")},
        {"Str abc abd", MS_KEY_STR, 0, Utf16("abc"), Utf16("abd"), api::kOk, Utf16("abc")},
        {"Str ab abc", MS_KEY_STR, 0, Utf16("ab"), Utf16("abc"), api::kOk, Utf16("ab")},
        {"Meta over CountMap", MS_KEY_META, MS_KEY_COUNT_MAP,
         Fields({{7, 4}, {1, 4}, {5, 8}, {6, 8}}), Fields({{0, 4}, {0, 4}, {9, 8}, {9, 8}}),
         api::kOk, Fields({{7, 4}, {1, 4}, {5, 8}, {6, 8}})},
        {"Meta over SRange", MS_KEY_META, MS_KEY_SRANGE, Fields({{7, 4}, {1, 4}, {10, 8}, {5, 4}}),
         Fields({{0, 4}, {0, 4}, {90, 8}, {1, 4}}), api::kOk,
         Fields({{7, 4}, {1, 4}, {14, 8}, {1, 8}})},
        {"Meta without an inner type",
         MS_KEY_META,
         0,
         Fields({{0, 8}}),
         Fields({{0, 8}}),
         api::kNtNotSupported,
         {}},
        {"TablePath never splits",
         MS_KEY_TABLE_PATH,
         0,
         Path({{1, "a"}}),
         Path({{1, "b"}}),
         api::kNtUnsuccessful,
         {}},
        {"no such type", 0x1003, 0, Fields({{1, 8}}), Fields({{2, 8}}), api::kNtNotSupported, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new buffer for each case, so no row can be left over from the case before.
        CmsRowWithBuffer out(services.mm);
        const SmsKeyContext context{nullptr, 0, c.inner};
        ASSERT_EQ(CmsKeyRules::BuildDirectorKey(c.type, context, services.mm, &out, Key(c.left),
                                                Key(c.right)),
                  c.status);
        // On failure there is no row to look at, so the status is the whole result.
        if (c.status != api::kOk) {
            continue;
        }
        EXPECT_EQ(Bytes(out.Row.Key.Data, out.Row.Key.Data + out.Row.Key.Length), c.want);
        // Asserted before the value is read, since the next check reads that many bytes from the
        // pointer. A newly built director has a value of zeros.
        ASSERT_EQ(out.Row.ValueLength, kRefs3DirectorValue);
        EXPECT_EQ(Bytes(out.Row.Value, out.Row.Value + kRefs3DirectorValue),
                  Bytes(kRefs3DirectorValue, 0));
    }
}

TEST(Refs3Keys, DirectorAdjustment) {
    testing_services::EngineServices services;
    // A non-zero fill, so that a value carried over from the old director can be told from a
    // freshly zeroed one.
    const Bytes value(kRefs3DirectorValue, 0x5A);
    struct Case {
        const char* what;
        uint32_t type;
        Bytes director;
        Bytes inserted;
        bool changed;
        uint64_t start;
    };
    // Inserting a run that ends beyond the director's start must raise the director to the run's
    // last cluster, or the new key would lie outside its page: 100 + 8 - 1 = 107, and 100 + 20 - 1
    // = 119. A director already at 107 covers the first run and stays. CountMap directors are not
    // adjusted by an insertion, even of a higher key.
    const Case cases[] = {
        {"SRange 12 raises", MS_KEY_SRANGE, Fields({{50, 8}, {1, 8}}), Fields({{100, 8}, {8, 4}}),
         true, 107},
        {"SRange 16 raises", MS_KEY_SRANGE, Fields({{50, 8}, {1, 8}}), Fields({{100, 8}, {20, 8}}),
         true, 119},
        {"SRange already beyond", MS_KEY_SRANGE, Fields({{107, 8}, {1, 8}}),
         Fields({{100, 8}, {8, 4}}), false, 0},
        {"Range raises", MS_KEY_RANGE, Fields({{50, 8}, {1, 8}}), Fields({{100, 8}, {8, 8}}), true,
         107},
        {"CountMap never", MS_KEY_COUNT_MAP, Fields({{50, 8}, {1, 8}}), Fields({{100, 8}, {8, 8}}),
         false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const CmsRow director(c.director.data(), uint32_t(c.director.size()), value.data(),
                              uint32_t(value.size()));
        CmsRowWithBuffer out(services.mm);
        const SmsKeyRule* rule = CmsKeyRules::RuleOfType(c.type);
        ASSERT_NE(rule, nullptr);
        // The return value says whether a new row was built; for false the output row is not
        // examined.
        EXPECT_EQ(rule->AdjustDirectorKey(nullptr, &out, director, Key(c.inserted)), c.changed);
        if (c.changed) {
            uint64_t start = 0;
            std::memcpy(&start, out.Row.Key.Data, 8);
            EXPECT_EQ(start, c.start);
            // The adjusted key keeps the director's 16 bytes even when the inserted key has 12.
            EXPECT_EQ(out.Row.Key.Length, c.director.size());
            EXPECT_EQ(Bytes(out.Row.Value, out.Row.Value + out.Row.ValueLength), value);
            // The director row itself is left as it was.
            EXPECT_EQ(c.director[0], 50);
        }
    }
}

TEST(Refs3Keys, ValidKeysAsATable) {
    struct Case {
        uint32_t type;
        uint32_t length;
        bool valid;
    };
    // Most types are tested around a minimum length. SRange is different: 12 and 16 are accepted
    // but 13 and 20 are not, because the size selects the layout. Str and Pair accept an empty
    // key.
    const Case cases[] = {
        {MS_KEY_ULONGLONG, 7, false},   {MS_KEY_ULONGLONG, 8, true},
        {MS_KEY_ULONG, 4, true},        {MS_KEY_RANGE, 15, false},
        {MS_KEY_SIZE_FIRST, 16, true},  {MS_KEY_STR, 0, true},
        {MS_KEY_BIG_ID, 15, false},     {MS_KEY_BIG_ID, 16, true},
        {MS_KEY_META, 7, false},        {MS_KEY_PARENT_CHILD, 31, false},
        {MS_KEY_PAIR, 0, true},         {MS_KEY_CONTAINER, 15, false},
        {MS_KEY_CONTAINER, 16, true},   {MS_KEY_SRANGE, 8, false},
        {MS_KEY_SRANGE, 12, true},      {MS_KEY_SRANGE, 13, false},
        {MS_KEY_SRANGE, 16, true},      {MS_KEY_SRANGE, 20, false},
        {MS_KEY_COUNT_MAP, 15, false},  {MS_KEY_COUNT_MAP, 16, true},
        {MS_KEY_TABLE_PATH, 23, false}, {MS_KEY_TABLE_PATH, 24, true},
    };
    // Long enough for the longest length in the table, 31.
    const Bytes bytes(32, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.type << " of " << c.length);
        const SmsKeyRule* rule = CmsKeyRules::RuleOfType(c.type);
        ASSERT_NE(rule, nullptr);
        EXPECT_EQ(rule->IsValidKey(CmsKey{c.length, bytes.data()}), c.valid);
    }
}

TEST(Refs3Keys, RuleSelection) {
    // Types outside both tables give null, so callers have to test the result. Row 0 of the first
    // table exists but is empty, and type 0 must not return it. 12 is one past SRange, the row
    // with index 11.
    EXPECT_EQ(CmsKeyRules::RuleOfType(0), nullptr);
    EXPECT_EQ(CmsKeyRules::RuleOfType(12), nullptr);
    EXPECT_EQ(CmsKeyRules::RuleOfType(0x1000), nullptr);
    EXPECT_EQ(CmsKeyRules::RuleOfType(0x1003), nullptr);
    EXPECT_EQ(CmsKeyRules::KeyRuleTable[0].Compare, nullptr);
    // The second table is indexed from 0 by its own range of type numbers. Comparing addresses
    // shows that the table row itself is returned, not a copy.
    EXPECT_EQ(CmsKeyRules::RuleOfType(MS_KEY_COUNT_MAP), &CmsKeyRules::KeyRuleTable2[0]);
    EXPECT_EQ(CmsKeyRules::RuleOfType(MS_KEY_TABLE_PATH), &CmsKeyRules::KeyRuleTable2[1]);
    // The meta flag selects the Meta rule whatever the type.
    EXPECT_EQ(CmsKeyRules::SelectRule(MS_KEY_TABLE_PATH, kRefs3PropertyMetaKeys),
              &CmsKeyRules::KeyRuleTable[MS_KEY_META]);
    // Even a type without any rule gives the Meta rule here, so the flag has to be looked at
    // before the type.
    EXPECT_EQ(CmsKeyRules::SelectRule(0x5000, kRefs3PropertyMetaKeys),
              &CmsKeyRules::KeyRuleTable[MS_KEY_META]);
    EXPECT_EQ(CmsKeyRules::SelectRule(MS_KEY_SRANGE, 0), &CmsKeyRules::KeyRuleTable[11]);
    // The functions behind the rows.
    const SmsKeyRule& container = CmsKeyRules::KeyRuleTable[MS_KEY_CONTAINER];
    // Pins each function to its row: a swapped table entry could otherwise go unnoticed where two
    // types share a layout.
    EXPECT_EQ(container.Compare, &CmsKeyRules::CompareKeysContainer);
    EXPECT_EQ(container.CreateDirectorKey, &CmsKeyRules::CreateDirectorKeysContainer);
    EXPECT_EQ(container.AdjustDirectorKey, &CmsKeyRules::AdjustDirectorKeyFalse);
    EXPECT_EQ(CmsKeyRules::KeyRuleTable[MS_KEY_SRANGE].AdjustDirectorKey,
              &CmsKeyRules::AdjustDirectorKeySRange);
    EXPECT_EQ(CmsKeyRules::KeyRuleTable[MS_KEY_RANGE].AdjustDirectorKey,
              &CmsKeyRules::AdjustDirectorKeyRange);
    EXPECT_EQ(CmsKeyRules::KeyRuleTable2[1].Compare, &CmsKeyRules::CompareTablePath);
    EXPECT_EQ(CmsKeyRules::KeyRuleTable2[0].AdjustDirectorKey,
              &CmsKeyRules::AdjustDirectorKeysCountMap);
}

TEST(Refs3Keys, TablePathComponentsAreBoundsChecked) {
    const Bytes key = Path({{1, "ab"}, {2, "xyz"}});
    auto path = reinterpret_cast<const SmsTablePath*>(key.data());
    const SmsValuePointer* vp = nullptr;
    const SmsTablePathComponent* component = nullptr;
    ASSERT_EQ(GetTableKeyComponent(key.data(), uint32_t(key.size()), path, 1, &vp, &component),
              api::kOk);
    uint32_t order = 0;
    // Copied out because the component starts at offset 38, which is not aligned for a 32-bit
    // read.
    std::memcpy(&order, component, 4);
    EXPECT_EQ(order, 2u);
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(component)[12], 'x');
    // The key has two components, so index 2 is the first one out of range. That is a caller's
    // mistake, reported differently from a damaged key, and the output pointer is cleared.
    EXPECT_EQ(GetTableKeyComponent(key.data(), uint32_t(key.size()), path, 2, &vp, &component),
              api::kNtInvalidParameter);
    EXPECT_EQ(component, nullptr);

    struct Case {
        const char* what;
        size_t at;  // byte to change
        uint8_t value;
        // A shorter length than the vector's simulates a cut-off buffer: 7 bytes don't hold the
        // 8-byte header.
        uint32_t length;  // buffer length handed over (0: the key's)
        Result want;
    };
    // Each case damages one byte and asks for component 0. Bytes 0 to 3 are the count, 4 to 7 the
    // array offset, 8 to 11 the first component's offset and 12 to 15 its length. A count of 200
    // would need 8 + 200 * 8 = 1608 bytes, so the key is refused although the pointer for index 0
    // is itself in bounds. Setting byte 15 turns the length 14 into 0xFF00000E.
    const Case cases[] = {
        {"header past the buffer", 0, 1, 7, api::kNtDiskCorrupt},
        {"array past the buffer", 4, 250, 0, api::kNtDiskCorrupt},
        {"component shorter than 12", 12, 11, 0, api::kNtDiskCorrupt},
        {"component past the buffer", 8, 250, 0, api::kNtDiskCorrupt},
        {"component length wraps", 15, 0xFF, 0, api::kNtDiskCorrupt},
        {"count beyond the array", 0, 200, 0, api::kNtDiskCorrupt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes bad = key;
        bad[c.at] = c.value;
        const uint32_t length = c.length != 0 ? c.length : uint32_t(bad.size());
        EXPECT_EQ(GetTableKeyComponent(bad.data(), length,
                                       reinterpret_cast<const SmsTablePath*>(bad.data()), 0, &vp,
                                       &component),
                  c.want);
    }
}

}  // namespace
