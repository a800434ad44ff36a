// The boot program of sector 0 as the build assembles it from mbr_boot.S.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "test_support.h"

namespace fdisk_test {
namespace {

std::vector<uint8_t> AssembledProgram() {
    std::ifstream in(ORV_MBR_BOOT_BIN, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in),
                                std::istreambuf_iterator<char>());
}

class MbrBootProgram : public LibraryFixture {};

TEST_F(MbrBootProgram, SectorZeroGetsTheAssembledBytes) {
    const std::vector<uint8_t> program = AssembledProgram();
    ASSERT_EQ(program.size(), 440u) << ORV_MBR_BOOT_BIN;
    EXPECT_EQ(std::memcmp(program.data(), fdisk::s_MbrBootCode, 440), 0);

    std::vector<uint8_t> bytes(1 << 20, 0xCC);
    bytes[446 + 4] = 0x07;
    MemDevice device(bytes);
    ASSERT_EQ(CreateMbrBootCode(&device, m_mm, true), 0u);
    EXPECT_EQ(std::vector<uint8_t>(device.bytes.begin(), device.bytes.begin() + 440), program);
    // The signature, the slots and everything behind sector 0 stay.
    EXPECT_EQ(device.bytes[440], 0xCC);
    EXPECT_EQ(device.bytes[446 + 4], 0x07);
    EXPECT_EQ(device.bytes[512], 0xCC);
}

// Disks carry this program already: a change of mbr_boot.S that changes
// its bytes must be meant, and this check changed with it.
TEST_F(MbrBootProgram, BytesAreThoseOnDisksSoFar) {
    EXPECT_EQ(CalculateCrc32(fdisk::s_MbrBootCode, 440), 0xA12E94DCu);
}

}  // namespace
}  // namespace fdisk_test
