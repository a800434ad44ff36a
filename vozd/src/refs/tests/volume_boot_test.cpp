// The boot-sector step of a mount: the cluster size it accepts, what it
// keeps of the sector, and that it writes nothing, not even the backup copy.
#include <gtest/gtest.h>

#include <cstring>

#include "vozd/src/refs/refs1_fs.h"
#include "vozd/src/refs/refs_boot.h"
#include "vozd/src/refs/tests/refs1_kit.h"

namespace {

using namespace VOZD;

// 256 MiB serves both as the device size and, through SectorsPerVolume, as the size the boot
// sector states. In 16 KiB pages that is kBytes >> 14 = 16384.
constexpr uint64_t kBytes = uint64_t{256} << 20;

// Fills only the first 512 bytes. The last sector of the device is left alone, so no matching
// backup copy exists unless a test makes one.
void WriteBoot(testing_dev::MemDevice& device, uint32_t bytesPerSector,
               uint32_t sectorsPerCluster) {
    uint8_t* sector = device.bytes.data();
    std::memset(sector, 0, 512);
    std::memcpy(sector + 3, "ReFS", 4);
    std::memcpy(sector + 0x10, "FSRS", 4);
    auto* boot = reinterpret_cast<RefsBoot*>(sector);
    boot->BootSize = 512;
    boot->SectorsPerVolume = kBytes / bytesPerSector;
    boot->BytesPerSector = bytesPerSector;
    boot->SectorsPerCluster = sectorsPerCluster;
    boot->MajorVersion = 1;
    boot->MinorVersion = 2;
    boot->SerialNumber = 0x1122334455667788;
    // Taken last, because a checksum has to be computed over the finished fields. A field added to
    // this function must be set above this line.
    boot->BootCheckSum = boot->CheckSum(512);
}

TEST(Refs1Boot, ClusterSizeMustBe64KiB) {
    struct Case {
        uint32_t bytesPerSector;
        uint32_t sectorsPerCluster;
        Result status;
    };
    // The product decides, not either factor: 4096 x 16 and 512 x 128 are both 65536. The refused
    // rows lie on both sides of it, 32768 twice and 131072 once.
    const Case cases[] = {
        {4096, 16, api::kOk},
        {512, 128, api::kOk},
        {4096, 8, api::kErrNotRecognised},
        {512, 64, api::kErrNotRecognised},
        {512, 256, api::kErrNotRecognised},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bytesPerSector << " x " << c.sectorsPerCluster);
        refs1_test::EngineServices services;
        testing_dev::MemDevice device(kBytes, c.bytesPerSector);
        WriteBoot(device, c.bytesPerSector, c.sectorsPerCluster);
        CFileSystemRefs1* volume =
            CFileSystemRefs1::Create(services.mm, services.strings, nullptr, services.log);
        ASSERT_NE(volume, nullptr);
        api::IDeviceRWBlock* devices[] = {&device};
        // An accepted boot sector over an empty device: no superblock.
        EXPECT_EQ(volume->Init(devices, 1, 0, nullptr),
                  c.status == api::kOk ? api::kErrInconsistent : api::kErrNotRecognised);
        // Init has already failed in every case, so the boot step is run by itself to see its own
        // status and the fields it keeps.
        EXPECT_EQ(volume->InitFromBoot(false), c.status);
        if (c.status == api::kOk) {
            EXPECT_EQ(volume->GetBytesPerSector(), c.bytesPerSector);
            EXPECT_EQ(volume->GetSerialNumber(), 0x1122334455667788u);
            EXPECT_EQ(volume->GetPageCount(), kBytes >> 14);
            EXPECT_EQ(volume->GetVolumeBytes(), kBytes);
        }
        // The last sector differs from the primary: still nothing written.
        EXPECT_EQ(device.writes, 0);
        volume->Destroy();
    }
}

TEST(Refs1Boot, OtherSectorsAreNotThisFileSystem) {
    refs1_test::EngineServices services;
    testing_dev::MemDevice device(kBytes, 512);
    WriteBoot(device, 512, 128);
    // Changed after WriteBoot took the checksum, which stays as it was.
    device.bytes[3] = 'X';  // the signature
    CFileSystemRefs1* volume =
        CFileSystemRefs1::Create(services.mm, services.strings, nullptr, services.log);
    ASSERT_NE(volume, nullptr);
    api::IDeviceRWBlock* devices[] = {&device};
    EXPECT_EQ(volume->Init(devices, 1, 0, nullptr), api::kErrNotRecognised);
    // The alternative copy is traced but never mounts.
    std::memcpy(device.bytes.data() + kBytes - 512, device.bytes.data(), 512);
    // Puts back the first letter of the signature, so the last sector is again exactly what
    // WriteBoot made, checksum included. The refusal below therefore does not come from a damaged
    // copy.
    device.bytes[kBytes - 512 + 3] = 'R';
    EXPECT_EQ(volume->InitFromBoot(true), api::kErrNotRecognised);
    EXPECT_EQ(device.writes, 0);
    volume->Destroy();
}

}  // namespace
