// Reference counting, rows, the row buffer and packed identifiers.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "vozd/src/refs/refs_rows.h"
#include "vozd/src/refs/tests/refs1_kit.h"
#include "vozd/src/refs/tests/rows_test_util.h"

namespace {

using namespace VOZD;

// Checks the pieces that rows are made of: an object that destroys itself on its last release, an
// identifier of two halves packed into 64 bits, rows that only point at bytes, and a buffer that
// takes copies of such rows. A row does not own what it points to, so its source must outlive it,
// while the row buffer lays key and value out in one block of its own. That block is inline up to
// 64 bytes and otherwise comes from the memory manager. Layouts are tested as offsets from the
// buffer's start, then the copied bytes and their zero padding, then failure when memory is
// refused.
class Counted final : public CmsReferenced {
public:
    Counted(api::IBaseMemoryManager* mm, int* destroyed)
        : CmsReferenced(mm), m_destroyed(destroyed) {}
    ~Counted() override { ++*m_destroyed; }

private:
    // Lives in the test and not in the object, so it can still be read after the object is gone.
    int* m_destroyed;
};

TEST(RefsReferenced, LastReleaseDestroysAndFrees) {
    refs1_test::EngineServices env;
    int destroyed = 0;
    // Held through the base class, so the final release has to reach the derived destructor
    // through the virtual one.
    CmsReferenced* object = new (env.mm) Counted(env.mm, &destroyed);
    ASSERT_NE(object, nullptr);
    // The creator holds the first reference, so one AddRef needs two releases.
    EXPECT_EQ(object->RefCount(), 1);
    EXPECT_EQ(object->MemoryManager(), env.mm);
    object->AddRef();
    EXPECT_EQ(object->Release(), 1);
    EXPECT_EQ(destroyed, 0);
    // From here on the pointer dangles; only the counter may be looked at.
    EXPECT_EQ(object->Release(), 0);
    EXPECT_EQ(destroyed, 1);
    // The services' manager reports a leak if the block was not returned.
}

TEST(RefsBigIdentifier, PackAndUnPack) {
    // {0x520, 0x100}: h 3, l 3: 0x520 | 0x100 << 12 | 3 << 24.
    EXPECT_EQ((SmsBigIdentifier1{0x520, 0x100}.Pack()), 0x3100520ull);
    // High takes the lowest digits, Low the ones above, and the top digit says how many digits
    // High has: here 3 and then 600. The next one, with High 0x10 and Low 5, packs as 2, 5, 10.
    EXPECT_EQ((SmsBigIdentifier1{0x600, 0}.Pack()), 0x3600ull);
    EXPECT_EQ((SmsBigIdentifier1{0x10, 0x5}.Pack()), 0x2510ull);
    EXPECT_EQ((SmsBigIdentifier1{0, 0xE}.Pack()), 0xEull);
    // With 16 digits in High there is no room for the count digit, and 0 reports that. Two halves
    // of 8 digits fail the same way, while 7 and 8 digits just fit under the count.
    EXPECT_EQ((SmsBigIdentifier1{0xFFFFFFFFFFFFFFFFull, 0}.Pack()), 0ull);
    EXPECT_EQ((SmsBigIdentifier1{0x12345678ull, 0x12345678ull}.Pack()), 0ull);  // 16 digits
    EXPECT_EQ((SmsBigIdentifier1{0x1234567ull, 0x12345678ull}.Pack()), 0x7123456781234567ull);
    // The 3.x form packs alike; only the memory order differs.
    EXPECT_EQ((SmsBigIdentifier{0x100, 0x520}.Pack()), 0x3100520ull);
    // The two forms store their halves in opposite order, so a swapped field stops the build here.
    static_assert(offsetof(SmsBigIdentifier1, High) == 0 && offsetof(SmsBigIdentifier1, Low) == 8);
    static_assert(offsetof(SmsBigIdentifier, Low) == 0 && offsetof(SmsBigIdentifier, High) == 8);
    static_assert(sizeof(SmsBigIdentifier1) == 16 && sizeof(SmsBigIdentifier) == 16);

    const SmsBigIdentifier1 roundTrips[] = {{0x600, 0},
                                            {0x520, 0x100},
                                            {0x10, 0x5},
                                            {0x1, 0},
                                            {0x1234567ull, 0x12345678ull},
                                            {0xF, 0xFFFFFFFFFFFFFull}};
    for (const SmsBigIdentifier1& id : roundTrips) {
        SCOPED_TRACE(id.High);
        // Starts from values that none of the identifiers has in both halves, so an UnPack that
        // writes nothing is noticed.
        SmsBigIdentifier1 back{1, 1};
        ASSERT_EQ(back.UnPack(id.Pack()), api::kOk);
        EXPECT_EQ(back, id);
        SmsBigIdentifier back3{1, 1};
        ASSERT_EQ(back3.UnPack(id.Pack()), api::kOk);
        EXPECT_EQ(back3.High, id.High);
        EXPECT_EQ(back3.Low, id.Low);
    }

    // Refused values leave the identifier as it was.
    const uint64_t refused[] = {0, 0xE, 0x2F, 0x3FF};
    // A value is refused when its top digit promises more digits than follow it: 0x2F promises two
    // and has one, 0x3FF promises three and has two, and 0xE has none at all. 0 is what Pack
    // returns when nothing fits.
    for (uint64_t p : refused) {
        SCOPED_TRACE(p);
        SmsBigIdentifier1 id{7, 8};
        EXPECT_EQ(id.UnPack(p), api::kNtInvalidParameter);
        EXPECT_EQ(id, (SmsBigIdentifier1{7, 8}));
    }
}

TEST(RefsRow, FromRunAndRangeMapEntry) {
    const RANGE run{100, 8};
    // Without preallocated space, key and value both point at the run itself and nothing is
    // copied, so the run must outlive the row.
    CmsRow plain(run);
    EXPECT_EQ(plain.Key.Length, 16u);
    EXPECT_EQ(plain.ValueLength, 16u);
    EXPECT_EQ(plain.Key.Data, reinterpret_cast<const uint8_t*>(&run));
    EXPECT_EQ(plain.Value, plain.Key.Data);

    alignas(8) uint8_t key[16] = {}, value[16] = {};
    SmsPreAllocatedRow pre{16, key, 16, value, nullptr};
    // With preallocated space the run is copied into both places and the row points there instead.
    CmsRow copied(run, &pre);
    EXPECT_EQ(copied.Key.Data, key);
    EXPECT_EQ(copied.Value, value);
    EXPECT_EQ(std::memcmp(key, &run, 16), 0);
    EXPECT_EQ(std::memcmp(value, &run, 16), 0);

    // A range-map entry: 24 bytes, the run first.
    alignas(8) uint64_t entry[3] = {5, 6, 7};
    const auto& asEntry = *reinterpret_cast<const SmsRangeMapEntry*>(entry);
    // The key covers only the leading run of 16 bytes, the value the whole entry of 24.
    CmsRow mapped(asEntry);
    EXPECT_EQ(mapped.Key.Length, 16u);
    EXPECT_EQ(mapped.ValueLength, 24u);
    alignas(8) uint8_t both[24] = {};
    // Key and value share one buffer here. This works because the key is the value's first 16
    // bytes, so both copies put the same bytes there.
    SmsPreAllocatedRow pre2{16, both, 24, both, nullptr};
    CmsRow mappedPre(asEntry, &pre2);
    EXPECT_EQ(std::memcmp(both, entry, 24), 0);
    EXPECT_EQ(mappedPre.Key.Data, both);
    EXPECT_EQ(mappedPre.ValueLength, 24u);
}

// The bytes of a row copied into a buffer.
std::vector<uint8_t> Bytes(const uint8_t* p, uint32_t n) {
    return std::vector<uint8_t>(p, p + n);
}

TEST(RefsRowWithBuffer, NewLengthLayouts) {
    refs1_test::EngineServices env;
    rows_test::CountingMemory mm(env.mm);
    alignas(8) uint8_t value[40];
    for (int i = 0; i < 40; ++i) {
        value[i] = uint8_t(0xA0 + i);
    }
    alignas(8) uint8_t separateKey[5] = {1, 2, 3, 4, 5};

    struct Case {
        const char* name;
        CmsRow source;
        uint32_t valueGrowth, keyGrowth;
        Result status;
        uint32_t keyOffset, keyLength, valueOffset, valueLength;
    };
    // A 5-byte key puts the value at 8; with the 8-byte prefix it is 13 bytes long and the value
    // moves to 16. When the key starts the value, the prefix goes in front of both: the key is 16
    // bytes at 0, the value begins at 8, and they share the key's original bytes. A key further
    // inside has value bytes in front of it, where the prefix would have to go, so that is
    // refused.
    const Case cases[] = {
        // Separate key: key at 0, value at r8(key length).
        {"separate", CmsRow(separateKey, 5, value, 20), 0, 0, api::kOk, 0, 5, 8, 20},
        {"separate, meta prefix", CmsRow(separateKey, 5, value, 20), 0, 8, api::kOk, 0, 13, 16, 20},
        {"separate, value grows", CmsRow(separateKey, 5, value, 20), 12, 0, api::kOk, 0, 5, 8, 32},
        // Key inside the value keeps its distance from the value's start.
        {"embedded", CmsRow(value + 8, 8, value, 40), 0, 0, api::kOk, 8, 8, 0, 40},
        {"embedded at start, meta prefix", CmsRow(value, 8, value, 40), 0, 8, api::kOk, 0, 16, 8,
         40},
        {"embedded elsewhere, prefix refused", CmsRow(value + 8, 8, value, 40), 0, 8,
         api::kNtNotSupported, 0, 0, 0, 0},
        {"odd key growth refused", CmsRow(separateKey, 5, value, 20), 0, 3, api::kNtNotSupported, 0,
         0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CmsRowWithBuffer row(&mm);
        const Result status = row.NewLength(c.source, c.valueGrowth, c.keyGrowth);
        ASSERT_EQ(status, c.status);
        // A refused layout leaves this fresh row empty, so there are no offsets to look at.
        if (status != api::kOk) {
            EXPECT_EQ(row.Row.Key.Length, 0u);
            continue;
        }
        EXPECT_EQ(row.Row.Key.Data - row.Buffer, ptrdiff_t(c.keyOffset));
        EXPECT_EQ(row.Row.Key.Length, c.keyLength);
        EXPECT_EQ(row.Row.Value - row.Buffer, ptrdiff_t(c.valueOffset));
        EXPECT_EQ(row.Row.ValueLength, c.valueLength);
    }
    // Rows that fit in 64 bytes never ask the manager.
    EXPECT_EQ(mm.calls, 0);
}

TEST(RefsRowWithBuffer, GrowthPaddingAndFailure) {
    refs1_test::EngineServices env;
    rows_test::CountingMemory mm(env.mm);
    CmsRowWithBuffer row(&mm);
    std::vector<uint8_t> key(13, 0x11), value(100, 0x22);

    // Dirty the inline buffer, then copy: the padding behind key and value
    // comes out zero.
    std::memset(row.InlineBuffer, 0xEE, sizeof(row.InlineBuffer));
    ASSERT_EQ(row.Copy(CmsRow(key.data(), 13, value.data(), 20)), api::kOk);
    // 13 rounds up to 16 and 20 to 24; together that is 40 bytes, which fit inline.
    EXPECT_EQ(row.Buffer, row.InlineBuffer);
    EXPECT_EQ(Bytes(row.Buffer, 16),
              (std::vector<uint8_t>{0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                    0x11, 0x11, 0x11, 0, 0, 0}));
    // The value starts at 16 and has 20 bytes, so its padding is the four bytes from 36 on.
    EXPECT_EQ(Bytes(row.Buffer + 16 + 20, 4), (std::vector<uint8_t>{0, 0, 0, 0}));

    // A larger row takes one block; a later small row keeps it.
    ASSERT_EQ(row.Copy(CmsRow(key.data(), 13, value.data(), 100)), api::kOk);
    EXPECT_EQ(mm.granted, 1);
    EXPECT_NE(row.Buffer, row.InlineBuffer);
    // Both lengths are rounded up to 8, which makes 120 bytes, past the inline 64. The block is
    // exactly that large.
    EXPECT_EQ(row.BufferLength, 16u + 104u);
    EXPECT_EQ(Bytes(row.ValueBuffer(), 100), value);
    ASSERT_EQ(row.Copy(CmsRow(key.data(), 13, value.data(), 10)), api::kOk);
    EXPECT_EQ(mm.granted, 1);

    // Out of memory: the old buffer and row stay.
    mm.refuseAfter = mm.granted;
    // Remembered because a new block must be obtained before the old one is given up; otherwise a
    // refusal would lose the row.
    const uint8_t* before = row.Buffer;
    const uint32_t beforeLength = row.Row.ValueLength;
    std::vector<uint8_t> big(4000, 0x33);
    EXPECT_EQ(row.Copy(CmsRow(key.data(), 13, big.data(), 4000)), api::kErrNoMemory);
    EXPECT_EQ(row.Buffer, before);
    EXPECT_EQ(row.Row.ValueLength, beforeLength);
    EXPECT_EQ(row.NewLength(8, 5000, 0, 0), api::kErrNoMemory);
    // Done by hand so that the count of live blocks can be checked while the row still exists.
    row.FreeBuffer();
    EXPECT_EQ(mm.live, 0);
}

// Random rows, separate or with the key inside the value: a copy holds the
// same bytes, inside the buffer, with zero padding up to the next word.
TEST(RefsRowWithBuffer, RandomCopiesStayInsideAndPadWithZeros) {
    refs1_test::EngineServices env;
    std::mt19937 random(7);
    for (int round = 0; round < 2000; ++round) {
        SCOPED_TRACE(round);
        CmsRowWithBuffer row(env.mm);
        std::memset(row.InlineBuffer, 0xEE, sizeof(row.InlineBuffer));
        // Up to 120 bytes of value and 40 of key, so some rounds stay inline and others need a
        // block.
        std::vector<uint8_t> value(1 + random() % 120), key(1 + random() % 40);
        for (auto& b : value) {
            // The lowest bit is set, so no source byte is zero and a zero found behind the data
            // has to be padding.
            b = uint8_t(random() | 1);
        }
        for (auto& b : key) {
            b = uint8_t(random() | 1);
        }
        CmsRow source(key.data(), uint32_t(key.size()), value.data(), uint32_t(value.size()));
        const bool embedded = random() % 2 == 0;
        if (embedded) {
            // Each third round puts the key at the value's start, the one embedded place where a
            // meta prefix is allowed.
            const uint32_t at = round % 3 == 0 ? 0 : uint32_t(random() % value.size());
            const uint32_t length = 1 + uint32_t(random() % (value.size() - at));
            source.Key = CmsKey{length, value.data() + at};
        }
        // A prefix is asked for only where it can succeed: with a separate key, or with one that
        // starts the value.
        const bool meta = random() % 2 == 0 && (!embedded || source.Key.Data == value.data());
        ASSERT_EQ(meta ? row.AddMetaKey(source) : row.Copy(source), api::kOk);
        const uint32_t prefix = meta ? 8 : 0;
        ASSERT_EQ(row.Row.Key.Length, source.Key.Length + prefix);
        ASSERT_EQ(row.Row.ValueLength, source.ValueLength);
        const uint8_t* begin = row.Buffer;
        const uint8_t* end = row.Buffer + row.BufferLength;
        for (const auto& [p, n] : {std::pair{row.Row.Key.Data, row.Row.Key.Length},
                                   std::pair{row.Row.Value, row.Row.ValueLength}}) {
            ASSERT_GE(p, begin);
            ASSERT_LE(p + n, end);
            // A key inside the value has the value's bytes as its padding,
            // or lies at the row's end; only the value's padding counts then.
            const bool embeddedKey = embedded && !meta && p == row.Row.Key.Data;
            const uint64_t padded = embeddedKey ? n : RefsAlign8(n);
            for (uint64_t i = n; i < padded; ++i) {
                // Key and value can overlap, so a byte behind one may belong to the other. Only
                // bytes outside both have to be zero.
                const bool inValue =
                    p + i >= row.Row.Value && p + i < row.Row.Value + row.Row.ValueLength;
                const bool inKey =
                    p + i >= row.Row.Key.Data && p + i < row.Row.Key.Data + row.Row.Key.Length;
                if (!inValue && !inKey) {
                    EXPECT_EQ(p[i], 0) << i;
                }
            }
        }
        EXPECT_EQ(Bytes(row.Row.Value, row.Row.ValueLength), value);
        EXPECT_EQ(Bytes(row.Row.Key.Data + prefix, source.Key.Length),
                  Bytes(source.Key.Data, source.Key.Length));
        if (meta) {
            // The prefix itself is zero too, not left over from the 0xEE fill.
            EXPECT_EQ(Bytes(row.Row.Key.Data, 8), std::vector<uint8_t>(8, 0));
        }
    }
}

TEST(RefsRowWithBuffer, MetaKeysAndKeyAreas) {
    refs1_test::EngineServices env;
    CmsRowWithBuffer row(env.mm);
    // A row whose key starts its value.
    alignas(8) uint8_t value[24] = {9, 8, 7, 6, 5, 4, 3, 2, 0x77, 0x77, 0x77, 0x77};
    ASSERT_EQ(row.AddMetaKey(CmsRow(value, 8, value, 24)), api::kOk);
    ASSERT_EQ(row.Row.Key.Length, 16u);
    // The last 8 of these bytes are also the first 8 of the value, which starts 8 bytes into the
    // key.
    EXPECT_EQ(Bytes(row.Row.Key.Data, 16),
              (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 9, 8, 7, 6, 5, 4, 3, 2}));
    EXPECT_EQ(row.Row.ValueLength, 24u);
    EXPECT_EQ(Bytes(row.Row.Value, 24), Bytes(value, 24));

    // A bare key: prefix and key, empty value.
    const uint8_t bare[3] = {1, 2, 3};
    ASSERT_EQ(row.AddMetaKey(CmsKey{3, bare}), api::kOk);
    EXPECT_EQ(Bytes(row.Row.Key.Data, 11), (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3}));
    EXPECT_EQ(row.Row.ValueLength, 0u);

    // Key area with the key inside it; a key leaving the area is refused.
    ASSERT_EQ(row.NewLength(20, 9, 4, 16), api::kOk);
    // The arguments are area length, value length, key length and key offset. A key of 4 at 16
    // ends exactly at 20, the area's end, which is still allowed.
    EXPECT_EQ(row.Row.Key.Data, row.Buffer + 16);
    EXPECT_EQ(row.Row.Key.Length, 4u);
    // The value goes behind the whole key area rounded up, 20 to 24, and not right behind the key.
    EXPECT_EQ(row.Row.Value, row.Buffer + 24);
    // A key length of 0 means that the key fills the area.
    ASSERT_EQ(row.NewLength(20, 9, 0, 0), api::kOk);
    EXPECT_EQ(row.Row.Key.Length, 20u);
    // 16 + 8 = 24 is beyond the area of 20. It is refused even though the rounded area would hold
    // it.
    EXPECT_EQ(row.NewLength(20, 9, 8, 16), api::kNtInvalidParameter);
}

}  // namespace
