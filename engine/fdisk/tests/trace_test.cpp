// Trace lines of layouts and disk descriptions, and the two text helpers.
#include <gtest/gtest.h>

#include "fdisk/text.h"
#include "fdisk/trace.h"
#include "image_builders.h"
#include "test_support.h"

namespace fdisk_test {
namespace {

class Traces : public LibraryFixture {};

TEST_F(Traces, GptLayoutLines) {
    MemDevice device(MakeGptImage(1 << 20, 128, 40, 100));
    Layout<api::DRIVE_LAYOUT_INFORMATION_EX> layout(m_mm);
    ASSERT_EQ(GetDriveLayoutEx(&device, m_mm, m_log, &layout.p, &layout.size), 0u);
    m_capture.text.clear();
    fdisk::TraceLayoutEx(layout.p, m_log, 2, 512);
    const std::string& t = m_capture.text;
    EXPECT_NE(t.find("============== Layout of PhysicalDrive 2 (Gpt partition style) ==========="),
              std::string::npos);
    EXPECT_NE(t.find("DiskId                : {0000cafe-0001-4002-8009-090909090909}"),
              std::string::npos);
    EXPECT_NE(t.find("StartingUsableOffset  : 0x22 sec"), std::string::npos);
    EXPECT_NE(t.find("  0               28                3D        1 "
                     "{ebd0a0a2-b9e5-4433-87c0-68b6b72699c7} "
                     "{12345678-9abc-4def-8001-020304050607}                0"),
              std::string::npos)
        << t;
}

TEST_F(Traces, DiskDescriptionLines) {
    api::DISK_INFORMATION info{};
    info.cylinders = 261;
    info.mediaType = 12;
    info.tracksPerCylinder = 255;
    info.sectorsPerTrack = 63;
    info.bytesPerSector = 512;
    info.totalSectors = 4194304;
    std::memcpy(info.description, "Test disk", 9);
    std::memcpy(info.serial, "   SN42              ", 20);
    fdisk::TraceDiskInfo(m_log, &info, 1);
    const std::string& t = m_capture.text;
    EXPECT_NE(t.find("============== PhysicalDrive 1 ,    2.00 Gb =============="),
              std::string::npos)
        << t;
    EXPECT_NE(t.find("  Model             : \"Test disk\""), std::string::npos);
    EXPECT_NE(t.find("  SerialNumber      : \"SN42"), std::string::npos);
    EXPECT_NE(t.find("  Media type        : Fixed hard disk"), std::string::npos);
    EXPECT_NE(t.find("  delta             : "), std::string::npos);
    // Fewer sectors than the geometry: no delta line.
    m_capture.text.clear();
    info.totalSectors = 1000;
    fdisk::TraceDiskInfo(m_log, &info, 1);
    EXPECT_EQ(m_capture.text.find("delta"), std::string::npos);
}

TEST(TextHelpers, StrtollAndU2A) {
    EXPECT_EQ(fdisk::strtoll(" -42x", 5), -42);
    EXPECT_EQ(fdisk::strtoll("   ", 3), 0);
    EXPECT_EQ(fdisk::strtoll("\t\n+17", 5), 17);
    EXPECT_EQ(fdisk::strtoll("123456", 3), 123);
    // Far beyond 64 bits: wraps instead of overflowing.
    fdisk::strtoll("99999999999999999999999999", 26);
    const uint16_t name[] = {'D', 'i', 's', 'k', 0, 'X'};
    char buffer[64];
    EXPECT_STREQ(fdisk::U2A(name, 36, buffer), "Disk");
    EXPECT_STREQ(fdisk::U2A(name, 2, nullptr), "Di");
}

}  // namespace
}  // namespace fdisk_test
