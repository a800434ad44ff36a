/*
 * Tests the RAM disk through its factory: data written at an odd offset comes back surrounded by
 * zeros, the disk answers two control codes itself, and a swap device passed in is left alone when
 * the disk is destroyed. Each disk is released with Destroy, while the services and the swap
 * device live on the test's stack and must outlast it.
 */
#include "itedev/tmp_rwblock.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "enginetest/engine_services.h"
#include "enginetest/mem_device.h"
#include "itedev/itedev.h"

namespace {

using testing_dev::MemDevice;
using testing_services::EngineServices;

constexpr uint64_t kGiB = uint64_t{1} << 30;

TEST(TmpRWBlock, RoundTripsAndReadsZerosWhereNothingWasWritten) {
    EngineServices env(false);
    api::IDeviceRWBlock* ram = nullptr;
    ASSERT_EQ(ite::ITE_CreateTmpRWBlock(env.registry, nullptr, kGiB, &ram), api::kOk);
    EXPECT_EQ(ram->GetNumberOfBytes(), kGiB);
    EXPECT_EQ(ram->GetSectorSize(), 512u);
    EXPECT_FALSE(ram->IsReadOnly());

    std::vector<uint8_t> data(70000);
    // Since 7 is odd, the values repeat only after 256 bytes, so data shifted by less than that
    // would not match.
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    // The data ends 333 bytes before the end of the disk, which leaves room for the 300 bytes read
    // after it.
    const uint64_t at = kGiB - 70000 - 333;  // unaligned, near the end
    ASSERT_EQ(ram->WriteBytes(at, data.data(), data.size(), 0), api::kOk);
    std::vector<uint8_t> back(data.size() + 800, 0xCC);  // 500 before, 300 after
    ASSERT_EQ(ram->ReadBytes(at - 500, back.data(), back.size(), 0), api::kOk);
    EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.begin() + 500), std::vector<uint8_t>(500, 0));
    EXPECT_EQ(std::vector<uint8_t>(back.begin() + 500, back.begin() + 500 + 70000), data);
    EXPECT_EQ(std::vector<uint8_t>(back.begin() + 70500, back.end()), std::vector<uint8_t>(300, 0));
    // Ten bytes are left and eleven are asked for.
    EXPECT_EQ(ram->WriteBytes(kGiB - 10, data.data(), 11, 0), api::kErrInvalid) << "past the end";
    ram->Destroy();
}

TEST(TmpRWBlock, AnswersItsControlCodes) {
    EngineServices env(false);
    api::IDeviceRWBlock* ram = nullptr;
    ASSERT_EQ(ite::ITE_CreateTmpRWBlock(env.registry, nullptr, kGiB, &ram), api::kOk);
    uint8_t record[200];
    // The fill shows whether the call writes past the 160 bytes it is told it may use, as the
    // buffer itself has 200.
    std::memset(record, 0xEE, sizeof(record));
    size_t returned = 0;
    ASSERT_EQ(ram->IoControl(api::RWIOCTL_GET_DISK_INFO, nullptr, 0, record, 160, &returned),
              api::kOk);
    EXPECT_EQ(returned, 160u);
    api::DISK_INFORMATION info;
    std::memcpy(&info, record, sizeof(info));
    EXPECT_EQ(info.totalSectors, 2097152u);
    EXPECT_EQ(info.cylinders, 130u);
    EXPECT_EQ(info.tracksPerCylinder, 255u);
    EXPECT_EQ(info.sectorsPerTrack, 63u);
    EXPECT_EQ(info.bytesPerSector, 512u);
    EXPECT_EQ(info.mediaType, 12u);
    EXPECT_STREQ(info.description, "ITE RAM disk");
    EXPECT_EQ(record[160], 0xEE) << "160 bytes and no more";

    // One byte less than the record needs: it is refused, not cut short.
    EXPECT_EQ(ram->IoControl(api::RWIOCTL_GET_DISK_INFO, nullptr, 0, record, 159, nullptr),
              api::kErrInvalid);
    EXPECT_TRUE(env.Logged("Insufficient output buffer."));
    uint8_t cached = 7;
    EXPECT_EQ(ram->IoControl(api::RWIOCTL_IS_CACHED, nullptr, 0, &cached, 1, nullptr), api::kOk);
    EXPECT_EQ(cached, 0);
    EXPECT_EQ(ram->IoControl(api::RWIOCTL_IS_CACHED, nullptr, 0, nullptr, 0, nullptr),
              api::kErrInvalid);
    // The buffer is large enough, so it is the code itself that is refused.
    EXPECT_EQ(ram->IoControl(api::RWIOCTL_GET_DRIVE_PARAMS, nullptr, 0, record, 200, nullptr),
              api::kErrNotSupported);
    ram->Destroy();
}

TEST(TmpRWBlock, TheSwapDeviceStaysItsCreators) {
    EngineServices env(false);
    MemDevice swap(1 << 20, 512);
    api::IDeviceRWBlock* ram = nullptr;
    ASSERT_EQ(ite::ITE_CreateTmpRWBlock(env.registry, &swap, 1 << 20, &ram), api::kOk);
    // Written so that the disk has saved data when it is destroyed, not just an unused swap
    // pointer.
    std::vector<uint8_t> data(4096, 0x31);
    ASSERT_EQ(ram->WriteBytes(0, data.data(), data.size(), 0), api::kOk);
    ram->Destroy();
    EXPECT_EQ(swap.destroys, 0);
    EXPECT_EQ(swap.closes, 0);

    api::IDeviceRWBlock* none = nullptr;
    EXPECT_EQ(ite::ITE_CreateTmpRWBlock(nullptr, nullptr, 4096, &none), api::kErrInvalid);
    EXPECT_EQ(ite::ITE_CreateTmpRWBlock(env.registry, nullptr, 4096, nullptr), api::kErrInvalid);
    // Done last, because the registry has no memory manager from here on.
    env.registry->SaveInterface(api::kSvcMemoryManager, nullptr);
    EXPECT_EQ(ite::ITE_CreateTmpRWBlock(env.registry, nullptr, 4096, &none), api::kErrInvalid);
}

}  // namespace
