#include "mcom/message_payload.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "mcom/error.h"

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

TEST(MakeOutOfLineDescriptor, CopiesTheBytesIntoANewRegion) {
    std::vector<uint8_t> bytes(1 << 20);
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = uint8_t(i * 7 + (i >> 12));
    }
    const std::vector<uint8_t> before = bytes;
    auto made = MakeOutOfLineDescriptor(bytes);
    ASSERT_TRUE(made.has_value()) << made.error().message();
    const plat::mach_msg_ool_descriptor_t d = *made;
    EXPECT_EQ(bytes, before) << "the vector is the caller's, unchanged";
    ASSERT_NE(d.address, nullptr);
    EXPECT_NE(d.address, static_cast<const void*>(bytes.data()));
    EXPECT_EQ(std::memcmp(d.address, bytes.data(), bytes.size()), 0);

    // The system's 16-byte layout, field by field.
    uint8_t raw[16];
    static_assert(sizeof d == sizeof raw);
    std::memcpy(raw, &d, sizeof raw);
    uint64_t address;
    uint32_t size;
    std::memcpy(&address, raw, 8);
    std::memcpy(&size, raw + 12, 4);
    EXPECT_EQ(address, reinterpret_cast<uint64_t>(d.address));
    EXPECT_EQ(raw[8], 1) << "deallocate: the region leaves the sender with the message";
    EXPECT_EQ(raw[9], plat::MACH_MSG_VIRTUAL_COPY);
    EXPECT_EQ(raw[10], 0);
    EXPECT_EQ(raw[11], plat::MACH_MSG_OOL_DESCRIPTOR);
    EXPECT_EQ(size, bytes.size());
    EXPECT_EQ(
        plat::mach_vm_deallocate(plat::mach_task_self(),
                                 reinterpret_cast<plat::mach_vm_address_t>(d.address), d.size),
        plat::KERN_SUCCESS);

    auto empty = MakeOutOfLineDescriptor({});
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->size, 0u);
    EXPECT_EQ(empty->type, plat::MACH_MSG_OOL_DESCRIPTOR);
}

// Ends the process: 0 when the descriptor fails with KERN_NO_SPACE in the
// mach category once the address space may not grow.
[[noreturn]] void AllocateWithoutAddressSpace(const std::vector<uint8_t>& bytes) {
    struct rlimit none = {0, 0};
    ::setrlimit(RLIMIT_AS, &none);
    auto made = MakeOutOfLineDescriptor(bytes);
    int status = 0;
    if (made.has_value()) {
        status = 1;
    } else if (made.error().category() != mach::ErrorCategory()) {
        status = 2;
    } else if (made.error().value() != plat::KERN_NO_SPACE) {
        status = 3;
    }
    ::_exit(status);
}

TEST(MakeOutOfLineDescriptor, AnUnallocatableRegionIsAnError) {
    std::vector<uint8_t> bytes(1 << 20, 0x5A);
    (void)plat::mach_task_self();  // the task's set-up is done before the limit
    // In a child whose address space cannot grow, the allocation fails: the
    // answer is the kern_return_t, not a descriptor of nothing.
    EXPECT_EXIT(AllocateWithoutAddressSpace(bytes), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace mach
