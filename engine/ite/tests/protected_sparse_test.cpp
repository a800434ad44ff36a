// The protected device over a base of terabytes: bad sectors past 2^32 and
// controls that would write around the overlay.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "enginetest/engine_services.h"
#include "file_device.h"
#include "ite/ite_rwblock.h"
#include "testing/sha256.h"
#include "testing/tools.h"

namespace {

using ite_test::FileDevice;
using testing_services::EngineServices;

constexpr uint64_t kSector = 512;
constexpr uint64_t kBaseBytes = 3ull << 40;   // 3 TiB
// The base has 6,442,450,944 sectors, so this one and its neighbours fit. Code that kept only 32
// bits of a sector number would hit sector 5 instead, which is why the tests watch that sector
// too.
constexpr uint64_t kHigh = (1ull << 32) + 5;  // a sector whose low 32 bits are 5

// The base's hash and its cleared write counter are taken before a test starts, so the tests can
// show that whatever the protected device was asked to do, the base stayed as it was.
class SparseBase : public ::testing::Test {
protected:
    void SetUp() override {
        m_path = m_dir / "base.img";
        ASSERT_TRUE(plat::testing::WriteFile(m_path, ""));
        // Grows the empty file to 3 TiB as a hole, without storing that much.
        ASSERT_EQ(::truncate(m_path.c_str(), static_cast<off_t>(kBaseBytes)), 0);
        m_base = std::make_unique<FileDevice>(m_path);
        ASSERT_TRUE(m_base->ok());
        ASSERT_EQ(m_base->GetNumberOfBytes(), kBaseBytes);
        // Sectors 5, 2^32 + 4 .. 2^32 + 6 hold data of their own.
        for (uint64_t s : {uint64_t{5}, kHigh - 1, kHigh, kHigh + 1}) {
            // The fill byte is 0x40 plus the low four bits of the sector number: 0x45 for sector 5
            // and for kHigh, 0x44 and 0x46 for the neighbours of kHigh.
            std::vector<uint8_t> data(kSector, static_cast<uint8_t>(0x40 + (s & 0xF)));
            ASSERT_EQ(m_base->WriteBytes(s * kSector, data.data(), kSector, 0), api::kOk);
        }
        // Takes the four writes above out of the count, so a later 0 means that the protected
        // device wrote nothing to the base.
        m_base->writeCalls = 0;
        m_hashBefore = plat::testing::SparseSha256Of(m_path);
        ASSERT_FALSE(m_hashBefore.empty());
        ASSERT_EQ(ite::ITE_CreateProtectedRWBlock(m_env.registry, m_base.get(), nullptr, &m_dev),
                  api::kOk);
    }
    // Runs after a failed SetUp too, when m_dev may still be null. m_base is freed later with the
    // fixture, so the device goes before the base it stands on.
    void TearDown() override {
        if (m_dev != nullptr) {
            m_dev->Destroy();
        }
    }
    std::vector<uint8_t> Read(uint64_t sector, uint64_t count) {
        // Filled with 0xCC so that a buffer the device never touched is not taken for the zeros of
        // a bad sector.
        std::vector<uint8_t> out(count * kSector, 0xCC);
        EXPECT_EQ(m_dev->ReadBytes(sector * kSector, out.data(), out.size(), 0), api::kOk);
        return out;
    }
    api::Result MarkBad(uint64_t sector, uint32_t count) {
        // One run in raw bytes: 8 for the first sector, 4 for the number of sectors. A struct of
        // uint64_t and uint32_t would usually be padded to 16 bytes; this record is 20 in all. Its
        // own `count` is the number of runs, not of sectors, and `operation` stays 0.
        struct {
            uint32_t operation;
            uint32_t count;
            uint8_t run[12];
        } record = {};
        record.count = 1;
        std::memcpy(record.run, &sector, 8);
        std::memcpy(record.run + 8, &count, 4);
        return m_dev->IoControl(api::RWIOCTL_SET_BADBLOCKS, &record, sizeof(record), nullptr, 0,
                                nullptr);
    }

    EngineServices m_env{false};
    plat::testing::TempDir m_dir;
    std::string m_path;
    std::string m_hashBefore;
    std::unique_ptr<FileDevice> m_base;
    api::IDeviceRWBlock* m_dev = nullptr;
};

TEST_F(SparseBase, BadSectorAboveFourGiSectorsMasksOnlyItself) {
    ASSERT_EQ(MarkBad(kHigh, 1), api::kOk);
    EXPECT_EQ(Read(5, 1), std::vector<uint8_t>(kSector, 0x45)) << "sector 5 is good";
    EXPECT_EQ(Read(kHigh, 1), std::vector<uint8_t>(kSector, 0)) << "the bad one reads zeros";
    // One read across the bad sector: its neighbours come from the base.
    std::vector<uint8_t> span = Read(kHigh - 1, 3);
    std::vector<uint8_t> want(3 * kSector, 0);
    std::fill(want.begin(), want.begin() + kSector, 0x44);
    std::fill(want.begin() + 2 * kSector, want.end(), 0x46);
    EXPECT_EQ(span, want);
    // The last sector of the base may be bad too.
    const uint64_t last = kBaseBytes / kSector - 1;
    ASSERT_EQ(MarkBad(last, 1), api::kOk);
    EXPECT_EQ(Read(last, 1), std::vector<uint8_t>(kSector, 0));
    // Marking a second sector bad leaves this good neighbour of the first one readable.
    EXPECT_EQ(Read(kHigh + 1, 1), std::vector<uint8_t>(kSector, 0x46));
    // Runs past the 64-bit sector numbers are refused.
    EXPECT_EQ(MarkBad(~0ull - 1, 4), api::kErrInvalid);
    EXPECT_EQ(plat::testing::SparseSha256Of(m_path), m_hashBefore);
    EXPECT_EQ(m_base->writeCalls, 0u);
}

TEST_F(SparseBase, OnlyControlsThatReadReachTheBase) {
    const size_t refused[] = {api::RWIOCTL_GET_FREE_SPACE,
                              api::RWIOCTL_IMAGE_CONTROL,
                              10,
                              api::RWIOCTL_SET_RW_MODE,
                              api::RWIOCTL_SET_DRIVE_LAYOUT_EX,
                              api::RWIOCTL_GROW_PARTITION,
                              api::RWIOCTL_UPDATE_DISK,
                              1000};
    for (size_t code : refused) {
        uint8_t buffer[512] = {};
        EXPECT_EQ(m_dev->IoControl(code, buffer, sizeof(buffer), buffer, sizeof(buffer), nullptr),
                  api::kErrNotSupported)
            << code;
    }
    // The refusals come from the protected device itself; none of these codes was handed down.
    EXPECT_EQ(m_base->ioctls, 0);
    EXPECT_EQ(plat::testing::SparseSha256Of(m_path), m_hashBefore) << "nothing was written";

    const size_t passed[] = {api::RWIOCTL_IS_CACHED, api::RWIOCTL_NEW_GUID,
                             api::RWIOCTL_GET_DISK_INFO, api::RWIOCTL_GET_DRIVE_LAYOUT,
                             api::RWIOCTL_GET_DRIVE_PARAMS};
    for (size_t code : passed) {
        uint8_t buffer[512] = {};
        EXPECT_EQ(m_dev->IoControl(code, nullptr, 0, buffer, sizeof(buffer), nullptr), api::kOk)
            << code;
        // Checks that the code arrives at the base unchanged, beyond the success of the call.
        EXPECT_EQ(m_base->lastIoctl, code);
    }
    EXPECT_EQ(m_base->ioctls, 5);
    EXPECT_EQ(plat::testing::SparseSha256Of(m_path), m_hashBefore);
}

// Writes far up stay in the overlay and read back; the base never changes.
TEST_F(SparseBase, HighWritesStayInTheOverlay) {
    std::vector<uint8_t> data(3 * kSector);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>(i * 7);
    }
    // Starts 100 bytes into a sector, so the 1536 bytes cover 412 bytes of the first sector, two
    // whole ones and 100 bytes of a fourth. Both ends are partial sectors the overlay has to
    // merge.
    ASSERT_EQ(m_dev->WriteBytes(kHigh * kSector + 100, data.data(), data.size(), 0), api::kOk);
    std::vector<uint8_t> back(data.size());
    ASSERT_EQ(m_dev->ReadBytes(kHigh * kSector + 100, back.data(), back.size(), 0), api::kOk);
    EXPECT_EQ(back, data);
    // Would show the written pattern if the overlay had filed the write under a 32-bit sector
    // number.
    EXPECT_EQ(Read(5, 1), std::vector<uint8_t>(kSector, 0x45));
    EXPECT_EQ(m_base->writeCalls, 0u);
    EXPECT_EQ(plat::testing::SparseSha256Of(m_path), m_hashBefore);
}

}  // namespace
