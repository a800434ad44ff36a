// The table cursors: match rules and the private copy of the found entry.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/api/result_codes.h"
#include "vozd/src/refs/refs1_cursor.h"
#include "vozd/src/refs/refs1_keys.h"
#include "vozd/src/refs/refs1_schema.h"
#include "vozd/src/refs/refs1_trctx.h"
#include "vozd/src/refs/tests/pages_kit.h"
#include "vozd/src/refs/tests/refs1_kit.h"

namespace VOZD {
namespace {

using refs1_test::EngineServices;
using refs1_test::RefusingMemory;

// The key carries the vector's own data pointer, so callers keep the bytes in a named vector for
// as long as the key is in use; a key built from a temporary would point at freed memory.
CmsKey KeyOf(const std::vector<uint8_t>& bytes) {
    return CmsKey{uint32_t(bytes.size()), bytes.data()};
}

// The bytes are in host order. On a little-endian machine 0x0000000500000007 becomes 07 00 00 00
// 05 00 00 00, so the upper half sits in the last four bytes.
std::vector<uint8_t> U64(uint64_t v) {
    std::vector<uint8_t> b(8);
    std::memcpy(b.data(), &v, 8);
    return b;
}

TEST(CursorMatch, LongCursorComparesTheUpperHalfOfTheFirstWord) {
    EngineServices svc;
    const auto match = U64(0x0000000500000007ull);
    CmsRow row(match.data(), 8, nullptr, 0);
    CmsMatchLongCursor1 cursor(nullptr, &row, svc.mm);
    struct Case {
        uint64_t candidate;
        uint32_t mode;
        Result want;
    };
    // The cursor looks for 5 in the upper half and ignores the lower one, so 0x00000005FFFFFFFF
    // still matches. A different upper half is skipped in mode 0 and ends the search in mode 1; in
    // mode 2 the smaller value 4 is skipped.
    const Case cases[] = {
        {0x00000005FFFFFFFFull, 0, api::kOk},
        {0x0000000500000000ull, 1, api::kOk},
        {0x0000000600000000ull, 0, api::kNtNoMatch},
        {0x0000000600000000ull, 1, api::kNtNoMoreMatches},
        {0x0000000400000007ull, 2, api::kNtNoMatch},
    };
    for (const auto& c : cases) {
        // One cursor serves all the cases, so just the mode bits are replaced and the other flags
        // are left alone.
        cursor.Flags = (cursor.Flags & ~kRefs1CursorModeMask) | c.mode;
        const auto bytes = U64(c.candidate);
        const CmsKey key = KeyOf(bytes);
        EXPECT_EQ(cursor.Match(nullptr, &key), c.want) << std::hex << c.candidate;
    }
    // A key too short for a 64-bit word never matches.
    const std::vector<uint8_t> shortKey{5, 0, 0, 0};
    const CmsKey k = KeyOf(shortKey);
    // The last case left mode 2 behind. Back in mode 0, the short key has to come out as a skip,
    // not as the end of the search.
    cursor.Flags &= ~kRefs1CursorModeMask;
    EXPECT_EQ(cursor.Match(nullptr, &k), api::kNtNoMatch);
}

// A pair key: kind, form, UTF-16 name.
std::vector<uint8_t> PairKey(uint16_t kind, const char* name) {
    // The four bytes start as zero and the kind fills the first two, so the form stays 0.
    // PairKey(3, "name") is 4 + 4 * 2 = 12 bytes long.
    std::vector<uint8_t> k(4);
    std::memcpy(k.data(), &kind, 2);
    for (const char* p = name; *p != 0; ++p) {
        // An ASCII character becomes a little-endian UTF-16 unit by adding a zero byte. No
        // terminator is stored; the key's length ends the name.
        k.push_back(uint8_t(*p));
        k.push_back(0);
    }
    return k;
}

TEST(CursorMatch, KeyPairSkipsAndMetaEnds) {
    EngineServices svc;
    CmsTrCtx1 ctx(nullptr, svc.mm, svc.log);
    const auto match = PairKey(3, "name");
    CmsRow row(match.data(), uint32_t(match.size()), nullptr, 0);
    CmsMatchKeyPairCursor1 pair(nullptr, &row, svc.mm, false, false);
    EXPECT_EQ(pair.Flags, kRefs1CursorFresh);
    const auto same = PairKey(3, "name");
    const auto other = PairKey(3, "nane");
    const auto kind = PairKey(4, "name");
    // The loop goes over pointers so that the address tells which candidate is the equal one. A
    // different name and a different kind are both skipped, and neither ends the search.
    for (const auto* k : {&same, &other, &kind}) {
        const CmsKey key = KeyOf(*k);
        EXPECT_EQ(pair.Match(&ctx, &key), k == &same ? api::kOk : api::kNtNoMatch);
    }
    // Matches and mismatches alike must leave the context's expression stack empty, or later
    // matches would run out of room on it.
    EXPECT_EQ(ctx.ExpressionCount, 0);
    CmsMatchKeyPairCursor1 metaPair(nullptr, &row, svc.mm, true, false);
    EXPECT_EQ(metaPair.Flags, kRefs1CursorFresh | kRefs1CursorMeta);

    // Chunks of one meta row: the prefix's total and offset never matter.
    auto meta = [](uint32_t total, uint32_t offset, uint64_t inner) {
        // The first 8 bytes are the prefix, total at 0 and offset at 4, and the inner 64-bit key
        // follows at 8.
        std::vector<uint8_t> k(16);
        std::memcpy(k.data(), &total, 4);
        std::memcpy(k.data() + 4, &offset, 4);
        std::memcpy(k.data() + 8, &inner, 8);
        return k;
    };
    const auto start = meta(0, 0, 77);
    CmsRow metaRow(start.data(), 16, nullptr, 0);
    CmsMetaCursor1 chunks(nullptr, &metaRow, svc.mm, MS_KEY_ULONGLONG);
    const auto chunk = meta(9000, 4000, 77);
    const auto next = meta(0, 0, 78);
    // Three bytes cannot even hold the 8-byte prefix, and such a key ends the enumeration just as
    // a different inner key does.
    const std::vector<uint8_t> bare{1, 2, 3};
    const CmsKey kc = KeyOf(chunk);
    const CmsKey kn = KeyOf(next);
    const CmsKey kb = KeyOf(bare);
    EXPECT_EQ(chunks.Match(&ctx, &kc), api::kOk);
    EXPECT_EQ(chunks.Match(&ctx, &kn), api::kNtNoMoreMatches);
    EXPECT_EQ(chunks.Match(&ctx, &kb), api::kNtNoMoreMatches);
    EXPECT_EQ(ctx.ExpressionCount, 0);

    // A core whose expression stack is full fails the match with a status.
    CmsTransactionCore1 core(nullptr, svc.mm, svc.log);
    SmsPropertyDef1 def{};
    def.KeyType = MS_KEY_ULONG;
    // These two entries stay pushed and use up the core's stack, so the expression a match needs
    // for itself finds no room.
    ASSERT_NE(core.PushActiveExpression(nullptr, &kc, &def, 0), nullptr);
    ASSERT_NE(core.PushActiveExpression(nullptr, &kc, &def, 0), nullptr);
    // The same chunk key matched above with an empty stack, so the status comes from the full
    // stack and not from the key.
    EXPECT_EQ(chunks.Match(&core, &kc), api::kNtNoMemory);
    EXPECT_EQ(pair.Match(&core, &kc), api::kNtNoMemory);
}

// An entry with a key of keyLength bytes (0x41, 0x42, ...) and a value.
std::vector<uint8_t> Entry(uint32_t keyLength, uint32_t valueLength, uint16_t flags) {
    // The header takes 16 bytes, and key and value are each padded to 8. A 65-byte key takes 72
    // bytes, so its value starts at 88; with a 64-byte value the entry is 152 bytes long.
    const uint32_t keyArea = 16 + ((keyLength + 7) & ~7u);
    std::vector<uint8_t> e(keyArea + ((valueLength + 7) & ~7u), 0);
    auto* h = reinterpret_cast<SmsIndexEntry1*>(e.data());
    h->Length = uint32_t(e.size());
    h->KeyOffset = 16;
    h->KeyLength = uint16_t(keyLength);
    h->Flags = flags;
    h->DataOffset = uint16_t(keyArea);
    h->DataLength = valueLength;
    for (uint32_t i = 0; i < keyLength; ++i) {
        e[16 + i] = uint8_t(0x41 + i);
    }
    for (uint32_t i = 0; i < valueLength; ++i) {
        e[keyArea + i] = uint8_t(0xC0 + i);
    }
    return e;
}

TEST(CursorEntry, FoundEntryIsCopiedInlineOrIntoAGrownBuffer) {
    EngineServices svc;
    CmsTrCtx1 ctx(nullptr, svc.mm, svc.log);
    CmsMatchAllCursor1 cursor(svc.mm);
    struct Case {
        uint32_t keyLength;
        bool wholeEntry;
        bool grown;
        uint32_t capacity;
    };
    // Without the whole-entry flag the copy needs the header and the padded key: 16 + 64 = 80
    // still fits inline, while 16 + 72 = 88 does not. With the flag the value counts too, 16 + 8 +
    // 64 = 88. The last case needs 16 + 200 = 216 bytes and gets 224.
    const Case cases[] = {
        {8, false, false, 80},   // 24 bytes
        {0, false, false, 80},   // no key: 16 bytes
        {64, false, false, 80},  // 80 bytes exactly
        {65, false, true, 96},   // 88 bytes, 96 with the rounding
        {8, true, true, 96},     // the whole 88-byte entry
        {200, false, true, 224},
    };
    for (const auto& c : cases) {
        auto found = Entry(c.keyLength, 64, kRefs1EntryEnd);
        // This overwrites every flag, the fresh one included, so the case alone decides whether
        // the value is copied with the key.
        cursor.Flags = c.wholeEntry ? kRefs1CursorWholeEntry : 0;
        cursor.LookupStack.Entry = reinterpret_cast<SmsIndexEntry1*>(found.data());
        ASSERT_EQ(cursor.UpdateCursorFromFoundIndexEntry(&ctx), api::kOk) << c.keyLength;
        EXPECT_EQ(cursor.HasGrownEntryBuffer(), c.grown) << c.keyLength;
        // The first four bytes of the buffer give its capacity, not the size of the copy: 80 for a
        // copy of 24 bytes.
        uint32_t capacity;
        std::memcpy(&capacity, cursor.EntryBuffer, 4);
        EXPECT_EQ(capacity, c.capacity) << c.keyLength;
        EXPECT_EQ(cursor.EntryBuffer->Flags, kRefs1EntryEnd);
        ASSERT_EQ(cursor.CurrentRow.Key.Length, c.keyLength);
        EXPECT_EQ(0, std::memcmp(cursor.CurrentRow.Key.Data, found.data() + 16, c.keyLength));
        const uint8_t* bufferStart = reinterpret_cast<const uint8_t*>(cursor.EntryBuffer);
        EXPECT_GE(cursor.CurrentRow.Key.Data, bufferStart);
        if (c.wholeEntry) {
            ASSERT_EQ(cursor.CurrentRow.ValueLength, 64u);
            EXPECT_EQ(cursor.CurrentRow.Value[0], 0xC0);
        } else {
            EXPECT_EQ(cursor.CurrentRow.ValueLength, 0u);
        }
        // Re-initialisation gives a grown buffer back.
        cursor.ReInit(nullptr, nullptr);
        // The next case reuses this cursor, so both kinds of buffer must be forgotten here;
        // otherwise a small key could land in the earlier case's grown buffer.
        EXPECT_FALSE(cursor.HasGrownEntryBuffer());
        EXPECT_EQ(cursor.EntryBuffer, nullptr);
        EXPECT_EQ(cursor.Flags, kRefs1CursorFresh);
    }
}

TEST(CursorEntry, NoMemoryForALargerEntryLeavesTheCursorOnItsInlineBuffer) {
    EngineServices svc;
    RefusingMemory refusing(svc.mm);
    CmsTrCtx1 ctx(nullptr, svc.mm, svc.log);
    CmsMatchAllCursor1 cursor(&refusing);
    // A 100-byte key needs 16 + 104 = 120 bytes, more than the 80 inline ones, so this update
    // allocates while memory is still granted.
    auto big = Entry(100, 8, 0);
    cursor.LookupStack.Entry = reinterpret_cast<SmsIndexEntry1*>(big.data());
    ASSERT_EQ(cursor.UpdateCursorFromFoundIndexEntry(&ctx), api::kOk);
    ASSERT_TRUE(cursor.HasGrownEntryBuffer());
    // This one needs 16 + 304 = 320 bytes, too many for the buffer grown for 120, so a second
    // allocation must be tried, and that one is refused.
    auto bigger = Entry(300, 8, 0);
    cursor.LookupStack.Entry = reinterpret_cast<SmsIndexEntry1*>(bigger.data());
    refusing.refuse = true;
    EXPECT_EQ(cursor.UpdateCursorFromFoundIndexEntry(&ctx), api::kErrNoMemory);
    // The old grown buffer is gone and the cursor does not point at it.
    EXPECT_FALSE(cursor.HasGrownEntryBuffer());
    // A small entry still fits inline without memory.
    auto small = Entry(8, 8, 0);
    cursor.LookupStack.Entry = reinterpret_cast<SmsIndexEntry1*>(small.data());
    EXPECT_EQ(cursor.UpdateCursorFromFoundIndexEntry(&ctx), api::kOk);
    EXPECT_EQ(cursor.CurrentRow.Key.Length, 8u);
    // A whole entry whose key or data runs past its length is refused.
    cursor.Flags = kRefs1CursorWholeEntry;
    // The sound entry is 16 + 8 + 8 = 32 bytes long. A 40-byte key would end at 56. The data
    // length added to offset 24 wraps to 8 in 32 bits, so a narrow sum would look valid. A total
    // length of 8 is shorter than the header.
    for (int field = 0; field < 3; ++field) {
        auto bad = Entry(8, 8, 0);
        auto* h = reinterpret_cast<SmsIndexEntry1*>(bad.data());
        if (field == 0) {
            h->KeyLength = 40;
        } else if (field == 1) {
            h->DataLength = 0xFFFFFFF0;
        } else {
            h->Length = 8;
        }
        cursor.LookupStack.Entry = h;
        EXPECT_EQ(cursor.UpdateCursorFromFoundIndexEntry(&ctx), api::kNtCorruptTable) << field;
    }
    cursor.Flags = 0;
    // Without an entry there is nothing to copy.
    cursor.LookupStack.Entry = nullptr;
    EXPECT_EQ(cursor.UpdateCursorFromFoundIndexEntry(&ctx), api::kNtInvalidParameter);
}

}  // namespace
}  // namespace VOZD
