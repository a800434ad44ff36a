// The published act interface as a caller outside the engine sees it: the
// header stands alone, byte records are little-endian whatever the host,
// and text fields are read and written within their field.
#include "orv/acts.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace {

TEST(ActsHeader, ByteRecordFieldsAreLittleEndian) {
    _PARTITION_INFO p;
    for (uint8_t b : p.raw) {
        ASSERT_EQ(b, 0);  // zeroed at construction
    }
    p.set_u64(_PARTITION_INFO::kOffSize, 0x0102030405060708ull);
    p.set_u32(_PARTITION_INFO::kOffSectorSize, 0x0A0B0C0Du);
    p.set_u16(_PARTITION_INFO::kOffDeviceCode, 0x1122);
    const uint8_t size[] = {8, 7, 6, 5, 4, 3, 2, 1};
    const uint8_t sector[] = {0x0D, 0x0C, 0x0B, 0x0A};
    const uint8_t code[] = {0x22, 0x11};
    EXPECT_EQ(std::memcmp(p.raw + _PARTITION_INFO::kOffSize, size, 8), 0);
    EXPECT_EQ(std::memcmp(p.raw + _PARTITION_INFO::kOffSectorSize, sector, 4), 0);
    EXPECT_EQ(std::memcmp(p.raw + _PARTITION_INFO::kOffDeviceCode, code, 2), 0);
    EXPECT_EQ(p.u64(_PARTITION_INFO::kOffSize), 0x0102030405060708ull);
    EXPECT_EQ(p.u32(_PARTITION_INFO::kOffSectorSize), 0x0A0B0C0Du);
    EXPECT_EQ(p.u16(_PARTITION_INFO::kOffDeviceCode), 0x1122);
    // Fields at odd offsets, next to each other, leave their neighbours.
    EXPECT_EQ(p.u64(_PARTITION_INFO::kOffSize + 8), 0u);
    EXPECT_EQ(p.u64(_PARTITION_INFO::kOffSize - 8), 0u);
}

TEST(ActsHeader, DiskFlagsJoinTheirTwoParts) {
    _DISK_INFO d;
    d.set_u32(_DISK_INFO::kOffDiskFlags, uint32_t(kDiskInfoFlagGpt));
    d.set_u8(_DISK_INFO::kOffDiskFlagsHigh, uint8_t(kDiskInfoFlagApfs >> 32));
    EXPECT_EQ(d.Flags(), kDiskInfoFlagGpt | kDiskInfoFlagApfs);
    // The byte after the high part is not a flag.
    d.set_u8(_DISK_INFO::kOffDiskFlagsHigh + 1, 0xFF);
    EXPECT_EQ(d.Flags(), kDiskInfoFlagGpt | kDiskInfoFlagApfs);
}

TEST(ActsHeader, TextFieldsStayInsideTheirField) {
    _DISK_INFO d;
    constexpr size_t off = _DISK_INFO::kOffModel;
    constexpr size_t n = _DISK_INFO::kModelSize;
    // A field filled to its last byte, no NUL: the text ends with the field.
    std::memset(d.raw + off, 'M', n);
    std::memset(d.raw + off + n, 'X', _DISK_INFO::kDeviceText3Size);
    EXPECT_EQ(d.TextView(off, n), std::string(n, 'M'));
    char out[n];
    d.Text(off, n, out);
    EXPECT_EQ(std::string(out), std::string(n - 1, 'M'));

    struct Case {
        std::string text;
        std::string stored;
    };
    const Case cases[] = {
        {"", ""},
        {"APPLE SSD", "APPLE SSD"},
        {std::string(n - 1, 'a'), std::string(n - 1, 'a')},
        {std::string(n, 'b'), std::string(n - 1, 'b')},
        {std::string(n + 5, 'c'), std::string(n - 1, 'c')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.size());
        d.SetText(off, n, c.text);
        EXPECT_EQ(d.TextView(off, n), c.stored);
        // The rest of the field is zeroed, the next field untouched.
        for (size_t i = c.stored.size(); i < n; ++i) {
            ASSERT_EQ(d.raw[off + i], 0) << i;
        }
        EXPECT_EQ(d.raw[off + n], 'X');
    }
    d.SetText(off, n, static_cast<const char*>(nullptr));
    EXPECT_EQ(d.TextView(off, n), "");
}

TEST(ActsHeader, PackedRecordFieldsConvertBothWays) {
    EXPECT_EQ(orv::ByteSwap(uint16_t{0x1234}), 0x3412);
    EXPECT_EQ(orv::ByteSwap(uint32_t{0x12345678}), 0x78563412u);
    EXPECT_EQ(orv::ByteSwap(uint64_t{0x0102030405060708}), 0x0807060504030201ull);
    EXPECT_EQ(orv::ByteSwap(int32_t{-2}), int32_t(0xFEFFFFFF));
    // The record's bytes are little-endian whatever the host.
    _REDISTRIBUTE_INFO r{};
    r.NewSize = orv::Le(uint64_t{0x1122334455667788});
    const auto* bytes =
        reinterpret_cast<const uint8_t*>(&r) + offsetof(_REDISTRIBUTE_INFO, NewSize);
    EXPECT_EQ(bytes[0], 0x88);
    EXPECT_EQ(bytes[7], 0x11);
    EXPECT_EQ(orv::Le(r.NewSize), 0x1122334455667788u);
}

}  // namespace
