// The connected-drive list: entries by reference, the read-only switch of
// a drive's block, and the pieces this engine does not offer.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/api/rwblock.h"
#include "stub1/vd_arc.h"
#include "stub1/vhd/local_image.h"

namespace {

// A writable image in memory; counts its destruction.
class MemoryImage final : public ImageRWBlock {
public:
    // The image is 64 zeroed sectors of 512 bytes, matching the 64 that IoControl reports; change
    // them together. The counter is required here, since Destroy increments it without a null
    // check.
    explicit MemoryImage(int* destroyed) : m_data(64 * 512, 0), m_destroyed(destroyed) {}
    uint64_t GetNumberOfBytes() override { return m_data.size(); }
    uint32_t GetSectorSize() override { return 512; }
    bool IsReadOnly() override { return false; }
    uint32_t ReadBytes(uint64_t offset, void* buffer, size_t length) override {
        std::memcpy(buffer, m_data.data() + offset, length);
        return 0;
    }
    uint32_t WriteBytes(uint64_t offset, const void* buffer, size_t length) override {
        std::memcpy(m_data.data() + offset, buffer, length);
        ++writes;
        return 0;
    }
    // Every control code gets the same disk information, as the code is not looked at. The
    // diskNumber and flags fields stay zero, so other values seen through a drive's block were
    // filled in above this image. The copy is made bytewise and needs no alignment of the output.
    uint32_t IoControl(uint32_t, const void*, size_t, void* out, size_t outLength,
                       size_t* returned) override {
        if (out == nullptr || outLength < sizeof(api::DISK_INFORMATION)) {
            return 0x10060;
        }
        api::DISK_INFORMATION d{};
        d.bytesPerSector = 512;
        d.totalSectors = 64;
        std::memcpy(out, &d, sizeof d);
        if (returned != nullptr) {
            *returned = sizeof d;
        }
        return 0;
    }
    void Destroy() override {
        ++*m_destroyed;
        delete this;
    }
    uint32_t GetType() override { return 1; }
    uint32_t Commit() override { return 0; }
    void GetInfo(_VIRTUAL_DRIVE_BASIC_INFO* info) override { *info = {}; }
    void GetLocator(_VIRTUAL_DRIVE_LOCATOR* locator, bool) override { *locator = {}; }
    bool CompareLocator(CModelRoot*, const _VIRTUAL_DRIVE_LOCATOR*) override { return false; }
    uint32_t GetAllocationBlockSize() override { return 0; }
    uint32_t QueryAllocatedBlocks(uint64_t, uint64_t, uint64_t*, bool*) override { return 0; }
    uint32_t Check(void*) override { return 0; }
    uint64_t GetTotalFileSize() override { return 0; }
    uint32_t SetDelete() override { return 0; }
    uint32_t GetNumberOfParentPaths() override { return 0; }
    const char* GetParentPath(uint32_t) override { return nullptr; }
    uint32_t SetParentPath(const char*) override { return 0; }

    int writes = 0;

private:
    ~MemoryImage() = default;
    std::vector<uint8_t> m_data;
    int* m_destroyed;
};

TEST(ConnectedDrives, EntriesGoWithTheirLastReference) {
    // Both images share this counter, so it reads 1 once the first is gone and 2 after the list is
    // destroyed.
    int destroyed = 0;
    ExtDriveList* list = CreateExtDriveList();
    ASSERT_NE(list, nullptr);
    auto* first = new MemoryImage(&destroyed);
    auto* second = new MemoryImage(&destroyed);
    api::IDeviceRWBlock* a = nullptr;
    api::IDeviceRWBlock* b = nullptr;
    ASSERT_EQ(list->AddDrive(first, 130, nullptr, &a), 0u);
    ASSERT_EQ(list->AddDrive(second, 131, nullptr, &b), 0u);
    EXPECT_EQ(list->GetNumberOfDrives(), 2u);
    ImageRWBlock* image = nullptr;
    // Indexes start at 0 and follow the order of adding, so index 1 is the second drive.
    EXPECT_EQ(list->GetDrive(1, &image), b);
    EXPECT_EQ(image, second);
    EXPECT_EQ(list->GetDrive(2, &image), nullptr) << "an index equal to the count";
    // The variable held the second image from the call before, so null here shows that a failed
    // lookup clears the output.
    EXPECT_EQ(image, nullptr);
    EXPECT_EQ(list->GetInternalRWBlock(a), first);

    // AddDrive leaves an entry with one reference and this call makes it two. The first
    // RemoveDrive only drops the count to one and returns false. The second takes the entry out,
    // destroys the image and returns true, after which first must not be used.
    EXPECT_TRUE(list->AddDriveRef(a));
    EXPECT_EQ(list->GetReferences(a), 2u);
    EXPECT_FALSE(list->RemoveDrive(a)) << "still referenced";
    EXPECT_EQ(destroyed, 0);
    EXPECT_TRUE(list->RemoveDrive(a));
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(list->GetNumberOfDrives(), 1u);
    EXPECT_FALSE(list->RemoveDrive(a)) << "no longer listed";
    EXPECT_FALSE(list->AddDriveRef(a));
    // The second drive still has its reference from AddDrive. Destroying the list does not wait
    // for RemoveDrive.
    list->Destroy();
    EXPECT_EQ(destroyed, 2) << "the list's drives go with it";
}

TEST(ConnectedDrives, ReadOnlySwitch) {
    int destroyed = 0;
    ExtDriveList* list = CreateExtDriveList();
    auto* image = new MemoryImage(&destroyed);
    api::IDeviceRWBlock* block = nullptr;
    ASSERT_EQ(list->AddDrive(image, 131, nullptr, &block), 0u);
    EXPECT_FALSE(block->IsReadOnly());
    ASSERT_TRUE(list->SetReadWriteMode(block, true));
    EXPECT_TRUE(block->IsReadOnly()) << "even over a writable image";
    uint8_t sector[512] = {1};
    EXPECT_NE(block->WriteBytes(0, sector, sizeof sector, 0), api::kOk);
    // The image would accept the write and count it, so 0 shows that the drive's block stopped it
    // first.
    EXPECT_EQ(image->writes, 0);
    api::DISK_INFORMATION d{};
    size_t returned = 0;
    ASSERT_EQ(block->IoControl(api::RWIOCTL_GET_DISK_INFO, nullptr, 0, &d, sizeof d, &returned),
              api::kOk);
    // The image reports disk number 0, so 131 is the number given to AddDrive, added by the
    // drive's block. The write protection flag likewise follows the switch and not the image,
    // which calls itself writable.
    EXPECT_EQ(d.diskNumber, 131u);
    EXPECT_NE(d.flags & api::kDiskInfoWriteProtected, 0);
    // The switch works both ways on a live block: the same write now passes and reaches the image
    // exactly once.
    ASSERT_TRUE(list->SetReadWriteMode(block, false));
    EXPECT_EQ(block->WriteBytes(0, sector, sizeof sector, 0), api::kOk);
    EXPECT_EQ(image->writes, 1);
    list->Destroy();
}

TEST(ConnectedDrives, FeaturesNotOffered) {
    // A non-null start value, never dereferenced, makes the null check below prove that the failed
    // open clears its output.
    ImageRWBlock* out = reinterpret_cast<ImageRWBlock*>(1);
    uint8_t esx[1418] = {};
    EXPECT_NE(OpenEsxRWBlock(esx, 0, &out), 0u);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(VSS_IsSupported(), 0u);
    VEGate* gate = CreateVEGate();
    ASSERT_NE(gate, nullptr);
    uint32_t id = 0;
    EXPECT_EQ(gate->AddToShared("<virtual disk>", nullptr, &id), 0x100A4u);
    // The id started as 0, so this value was stored by the failing call.
    EXPECT_EQ(id, 0xFFFFFFFFu);
    gate->Destroy();
}

}  // namespace
