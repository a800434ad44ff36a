#include <errno.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "core/api/rwblock.h"
#include "dev/dev.h"
#include "rwmgm/platform_mac.h"
#include "rwmgm_fixture.h"

namespace {

using plat::testing::MissingTool;
using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::ScopedEnv;

constexpr uint64_t kDiskBytes = 64u << 20;

// A machine of its own: disk2 blank, disk3 with an MBR table, both 64 MiB.
class DiskDevice : public testing_rwmgm::FactoryTest {
protected:
    void SetUp() override {
        ORV_REQUIRE_TOOL("sfdisk", "cmp");
        std::string out;
        ASSERT_EQ(
            RunShell("mkdir -p " + Quote(m_dir / "disks") + " && cd " + Quote(m_dir / "disks") +
                         " && truncate -s 64M disk2.img && truncate -s 64M disk3.img"
                         " && printf 'label: dos\\nstart=2048, size=16M, type=7\\n' | "
                         "PATH=\"$PATH:/sbin:/usr/sbin\" sfdisk -q disk3.img",
                     &out),
            0)
            << out;
        WriteSystem(false);
        m_rootEnv = std::make_unique<ScopedEnv>("SIMMAC_ROOT", m_dir.path());
        FactoryTest::SetUp();
    }
    void WriteSystem(bool kext) {
        std::ofstream(m_dir / "system.json")
            << R"({"os": {"version": "14.4"}, "sip": {"csr_active_config": 0}, "root_volume": "disk0s1",)"
            << R"( "kexts": {"loaded": [)" << (kext ? R"("com.veridan-software.tarvex.kext")" : "")
            << "]}}";
    }
    std::string Image(int n) const { return m_dir / ("disks/disk" + std::to_string(n) + ".img"); }

    std::unique_ptr<ScopedEnv> m_rootEnv;
};

TEST_F(DiskDevice, OpensTheRawDiskWithASharedLock) {
    api::IDeviceRWBlock* dev = nullptr;
    ASSERT_EQ(Make(0, "devtype=disk;disknum=2", &dev), api::kOk) << m_env.Lines();
    EXPECT_TRUE(m_env.Logged("Device \"disk2\" successfully opened with posix"));
    EXPECT_EQ(dev->GetNumberOfBytes(), kDiskBytes);
    EXPECT_EQ(dev->GetSectorSize(), 512u);

    // Held shared: others may share it, nobody may take it exclusively.
    int exclusive = plat::open("/dev/rdisk2", O_RDWR | plat::O_EXLOCK | O_NONBLOCK);
    EXPECT_EQ(exclusive, -1);
    EXPECT_EQ(errno, EWOULDBLOCK);
    int shared = plat::open("/dev/rdisk2", O_RDONLY | plat::O_SHLOCK | O_NONBLOCK);
    EXPECT_GE(shared, 0);
    plat::close(shared);

    std::vector<uint8_t> data(8192);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>(i * 13 + 1);
    }
    ASSERT_EQ(dev->WriteBytes(1 << 20, data.data(), data.size(), 0), api::kOk);
    std::vector<uint8_t> back(data.size());
    ASSERT_EQ(dev->ReadBytes(1 << 20, back.data(), back.size(), 0), api::kOk);
    EXPECT_EQ(back, data);
    ASSERT_EQ(dev->WriteBytes(2 << 20, nullptr, 4096, api::kRwZero), api::kOk);
    EXPECT_EQ(dev->ReadBytes(kDiskBytes - 512, back.data(), 1024, 0), api::kErrInvalid);
    EXPECT_EQ(dev->WriteBytes(0, data.data(), 10, api::kRwZero), api::kErrInvalid);
    dev->Destroy();

    testing_rwmgm::WriteFile(m_dir / "expect.bin", data);
    EXPECT_EQ(
        RunShell("cmp -n 8192 -i 1048576:0 " + Quote(Image(2)) + " " + Quote(m_dir / "expect.bin")),
        0);
    exclusive = plat::open("/dev/rdisk2", O_RDWR | plat::O_EXLOCK | O_NONBLOCK);
    EXPECT_GE(exclusive, 0) << "the lock went with the device";
    plat::close(exclusive);
}

TEST_F(DiskDevice, AnExclusiveHolderMakesTheOpenFailAtOnce) {
    int holder = plat::open("/dev/rdisk2", O_RDWR | plat::O_EXLOCK | O_NONBLOCK);
    ASSERT_GE(holder, 0);
    api::IDeviceRWBlock* dev = nullptr;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Make(0, "devtype=disk;disknum=2", &dev), api::kErrCannotOpen);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << "no waiting";
    EXPECT_EQ(dev, nullptr);
    EXPECT_TRUE(m_env.Logged("Can't open \"disk2\""));
    // A read-only open takes no lock.
    ASSERT_EQ(Make(rwmgm::kOptReadOnly, "devtype=disk;disknum=2", &dev), api::kOk);
    EXPECT_TRUE(dev->IsReadOnly());
    uint8_t sector[512];
    EXPECT_EQ(dev->WriteBytes(0, sector, sizeof(sector), 0), api::kErrReadOnly);
    EXPECT_EQ(dev->ReadBytes(0, sector, sizeof(sector), 0), api::kOk);
    dev->Destroy();
    plat::close(holder);
}

TEST_F(DiskDevice, ARefusedOpenGoesThroughTheKernelExtension) {
    WriteSystem(true);
    std::ofstream(m_dir / "disks/disk2.json") << R"({"device_write_refused": true})";
    api::IDeviceRWBlock* dev = nullptr;
    ASSERT_EQ(Make(0, "devtype=disk;disknum=2", &dev), api::kOk) << m_env.Lines();
    EXPECT_TRUE(m_env.Logged("Device \"disk2\" successfully opened with tarvex"));
    std::vector<uint8_t> data(4096, 0x6B);
    ASSERT_EQ(dev->WriteBytes(8192, data.data(), data.size(), 0), api::kOk);
    dev->Destroy();
    EXPECT_EQ(testing_rwmgm::ReadFile(Image(2), 8192, 4096), data);
}

TEST_F(DiskDevice, DescribesTheDiskInItsRecord) {
    api::IDeviceRWBlock* dev = nullptr;
    ASSERT_EQ(m_factory->CreateRWBlock(rwmgm::kDevDisk, 0, "3", m_env.registry, &dev), api::kOk);
    uint8_t record[200];
    std::memset(record, 0xEE, sizeof(record));
    size_t returned = 0;
    ASSERT_EQ(dev->IoControl(api::RWIOCTL_GET_DISK_INFO, nullptr, 0, record, 160, &returned),
              api::kOk);
    EXPECT_EQ(returned, 160u);
    api::DISK_INFORMATION info;
    std::memcpy(&info, record, sizeof(info));
    EXPECT_EQ(info.totalSectors, kDiskBytes / 512);
    EXPECT_EQ(info.bytesPerSector, 512u);
    EXPECT_EQ(info.diskNumber, 3u);
    EXPECT_EQ(info.sectorsPerTrack, 63u);
    EXPECT_EQ(info.tracksPerCylinder, 4u);
    EXPECT_EQ(info.cylinders, 520u);
    EXPECT_EQ(info.mediaType, 0u) << "an internal disk leaves it 0";
    EXPECT_EQ(record[160], 0xEE);
    EXPECT_EQ(dev->IoControl(api::RWIOCTL_GET_DISK_INFO, nullptr, 0, record, 159, nullptr),
              api::kErrBufferTooSmall);
    EXPECT_EQ(dev->IoControl(api::RWIOCTL_GET_DISK_INFO, nullptr, 0, nullptr, 160, nullptr),
              api::kErrInvalid);
    EXPECT_EQ(dev->IoControl(api::RWIOCTL_UPDATE_DISK, nullptr, 0, nullptr, 0, nullptr),
              api::kErrNotSupported);
    dev->Destroy();
}

TEST_F(DiskDevice, DevicePathsNameWholeDisksOnly) {
    struct Case {
        const char* text;
        api::Result code;
        const char* message;
    } cases[] = {
        {"devtype=device;path=/dev/disk2", api::kOk, nullptr},
        {"devtype=device;path=/dev/rdisk2", api::kOk, nullptr},
        {"devtype=device;path=/dev/disk3s1", api::kErrInvalid, "is not suitable"},
        {"devtype=device;path=/dev/disk9", api::kErrInvalid, "not found in io registry"},
        {"devtype=device;path=/dev/sda", api::kErrInvalid, "invalid device path, should be"},
        {"devtype=disk;disknum=9", api::kErrInvalid, "DiskN=9 not found"},
    };
    for (const Case& c : cases) {
        m_env.capture.lines.clear();
        api::IDeviceRWBlock* dev = nullptr;
        EXPECT_EQ(Make(0, c.text, &dev), c.code) << c.text << "\n" << m_env.Lines();
        if (c.code == api::kOk) {
            ASSERT_NE(dev, nullptr);
            EXPECT_EQ(dev->GetNumberOfBytes(), kDiskBytes);
            dev->Destroy();
        } else {
            EXPECT_EQ(dev, nullptr);
            EXPECT_TRUE(m_env.Logged(c.message)) << c.text << "\n" << m_env.Lines();
        }
    }
}

TEST(DiskGeometry, LbaAssistFromTheSectorCount) {
    struct Case {
        uint64_t sectors;
        uint32_t heads;
        uint64_t cylinders;
    } cases[] = {
        {258299, 4, 1024}, {258300, 8, 512},      {516600, 16, 512},
        {131072, 4, 520},  {31457280, 255, 1958},
    };
    for (const Case& c : cases) {
        api::DISK_INFORMATION info = {};
        rwmgm::FillGeometry(c.sectors, &info);
        EXPECT_EQ(info.tracksPerCylinder, c.heads) << c.sectors;
        EXPECT_EQ(info.cylinders, c.cylinders) << c.sectors;
        EXPECT_EQ(info.sectorsPerTrack, 63u);
    }
}

}  // namespace
