#include "mcom/message_payload.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <memory>

namespace mach {
namespace {

// The bytes in a heap block of exactly their size, so that ASan sees any
// read past the end.
struct ExactBuffer {
    explicit ExactBuffer(const std::vector<uint8_t>& bytes)
        : size(bytes.size()), data(new uint8_t[bytes.size()]) {
        if (size) {
            std::memcpy(data.get(), bytes.data(), size);
        }
    }
    Cursor cursor() const { return Cursor(data.get(), size); }
    size_t size;
    std::unique_ptr<uint8_t[]> data;
};

std::vector<uint8_t> Length(uint32_t n) {
    std::vector<uint8_t> out(4);
    std::memcpy(out.data(), &n, 4);
    return out;
}

std::vector<uint8_t> Cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(AppendPadded, PadsEachItemToFourBytes) {
    const uint8_t src[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    struct Case {
        size_t n;
        size_t grown;
    } cases[] = {{0, 0}, {1, 4}, {2, 4}, {3, 4}, {4, 4}, {5, 8}, {8, 8}, {9, 12}};
    for (const auto& c : cases) {
        std::vector<uint8_t> body = {0xEE, 0xEE, 0xEE, 0xEE};
        AppendPadded(body, src, c.n);
        ASSERT_EQ(body.size(), 4 + c.grown) << c.n;
        EXPECT_EQ(std::vector<uint8_t>(body.begin(), body.begin() + 4),
                  std::vector<uint8_t>(4, 0xEE));
        EXPECT_EQ(std::memcmp(body.data() + 4, src, c.n), 0);
        for (size_t i = 4 + c.n; i < body.size(); ++i) {
            EXPECT_EQ(body[i], 0) << "filler byte " << i << " of " << c.n;
        }
    }
}

TEST(ReadBlob, ReadsLengthAndBytesAndSkipsThePadding) {
    std::vector<uint8_t> body;
    const char text[] = "hello";
    uint32_t five = 5;
    AppendPadded(body, &five, 4);
    AppendPadded(body, text, 5);
    uint32_t tag = 0xA1B2C3D4;
    AppendPadded(body, &tag, 4);
    ASSERT_EQ(body.size(), 16u);

    ExactBuffer buf(body);
    Cursor cursor = buf.cursor();
    auto blob = ReadBlob(cursor);
    ASSERT_TRUE(blob.has_value());
    EXPECT_EQ(blob->size, 5u);
    EXPECT_EQ(std::memcmp(blob->data, "hello", 5), 0);
    EXPECT_EQ(cursor.position(), buf.data.get() + 12) << "4 + 5 made up to 8";
    auto value = TakeBytes(cursor, 4);
    ASSERT_TRUE(value.has_value());
    uint32_t read;
    std::memcpy(&read, *value, 4);
    EXPECT_EQ(read, tag);
    EXPECT_EQ(cursor.remaining(), 0u);

    // One byte takes a whole 4-byte slot.
    Cursor again = buf.cursor();
    ASSERT_TRUE(TakeBytes(again, 1).has_value());
    EXPECT_EQ(again.position(), buf.data.get() + 4);
}

TEST(ReadBlob, ALengthPastTheEndIsAnErrorAndReadsNothing) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        bool ok;
        size_t consumed;  // when ok
    } cases[] = {
        {"empty body", {}, false, 0},
        {"cut length", {5, 0, 0}, false, 0},
        {"length past the end", Cat(Length(5), {'a', 'b', 'c', 'd'}), false, 0},
        {"length one past", Cat(Length(9), std::vector<uint8_t>(8, 'x')), false, 0},
        {"negative length", Cat(Length(0xFFFFFFFF), std::vector<uint8_t>(8, 'x')), false, 0},
        {"length 2^31", Cat(Length(0x80000000u), std::vector<uint8_t>(8, 'x')), false, 0},
        {"zero length", Length(0), true, 4},
        {"padding cut by the end", Cat(Length(5), {'a', 'b', 'c', 'd', 'e'}), true, 9},
        {"exact fit", Cat(Length(4), {'a', 'b', 'c', 'd'}), true, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExactBuffer buf(c.bytes);
        Cursor cursor = buf.cursor();
        auto blob = ReadBlob(cursor);
        ASSERT_EQ(blob.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(size_t(cursor.position() - buf.data.get()), c.consumed);
            // Every byte of the string lies inside the body.
            EXPECT_LE(blob->data + blob->size, buf.data.get() + buf.size);
        } else {
            EXPECT_EQ(blob.error(), std::errc::bad_message);
            EXPECT_EQ(cursor.position(), buf.data.get()) << "a failed read leaves the cursor";
        }
    }
}

TEST(TakeBytes, BoundedByTheBodyAndBelowTwoToThe31) {
    ExactBuffer buf(std::vector<uint8_t>(8, 7));
    Cursor cursor = buf.cursor();
    EXPECT_FALSE(TakeBytes(cursor, 9).has_value());
    EXPECT_EQ(cursor.remaining(), 8u);
    ASSERT_TRUE(TakeBytes(cursor, 6).has_value());
    EXPECT_EQ(cursor.remaining(), 0u) << "the cut padding of the last item is no error";
    EXPECT_TRUE(TakeBytes(cursor, 0).has_value());
    EXPECT_FALSE(TakeBytes(cursor, 1).has_value());

    // A length of 2^31 or more is refused even where the region is that large
    // (address space reserved, never touched).
    const size_t big = (size_t(1) << 31) + 4096;
    void* region =
        ::mmap(nullptr, big, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(region, MAP_FAILED);
    Cursor huge(region, big);
    EXPECT_EQ(TakeBytes(huge, size_t(1) << 31).error(), std::errc::bad_message);
    EXPECT_EQ(huge.remaining(), big);
    EXPECT_TRUE(TakeBytes(huge, (size_t(1) << 31) - 4).has_value());
    ::munmap(region, big);
}

}  // namespace
}  // namespace mach
