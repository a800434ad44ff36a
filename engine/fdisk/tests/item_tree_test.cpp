// The item tree over a set of disks: the manager, reference counts,
// recognition counters, refreshes and the metadata extents of a disk.
#include <gtest/gtest.h>

#include "fdisk/fdisk_tree.h"
#include "image_builders.h"
#include "test_support.h"

namespace fdisk_test {
namespace {

constexpr uint64_t kSmallDisk = 4u << 20;

// A GPT image whose entries are the given (type, first LBA, last LBA).
struct Entry {
    core::GUID type;
    uint64_t first;
    uint64_t last;
};
std::vector<uint8_t> GptWith(const std::vector<Entry>& entries) {
    std::vector<uint8_t> b = MakeGptImage(kSmallDisk, 128, 2048, 4095);
    const uint64_t total = b.size() / 512;
    uint8_t* array = b.data() + 2 * 512;
    std::memset(array, 0, 128 * 128);
    uint32_t k = 0;
    for (const Entry& e : entries) {
        const core::GUID unique = {0x1000 + k, 1, 0x4001, {0x80, 1, 2, 3, 4, 5, 6, uint8_t(k)}};
        PutGptEntry(array + 128 * k++, e.type, unique, e.first, e.last);
    }
    std::memcpy(b.data() + (total - 33) * 512, array, 32 * 512);
    FixGptCrcs(b);
    return b;
}

std::vector<uint8_t> MbrWith(std::initializer_list<uint8_t> types) {
    std::vector<uint8_t> b(kSmallDisk);
    int k = 0;
    uint32_t start = 64;
    for (uint8_t t : types) {
        PutSlot(b, 0, k++, t, start, 64);
        start += 64;
    }
    return b;
}

fdisk::FDISK_ITEM InfoOf(fdisk::IFDiskItem* item) {
    fdisk::FDISK_ITEM info{};
    size_t returned = 0;
    EXPECT_EQ(item->IoCtl(fdisk::FDISK_IOCTL_GET_INFO, nullptr, 0, &info, sizeof info, &returned),
              0u);
    return info;
}

class Observer : public fdisk::IFDiskNotify {
public:
    void Notify(fdisk::FDISK_NOTIFICATION code, void*) override { codes.push_back(code); }
    std::vector<fdisk::FDISK_NOTIFICATION> codes;
};

class Tree : public LibraryFixture {
protected:
    void Open(std::vector<api::IDeviceRWBlock*> list) {
        m_devices = std::move(list);
        ASSERT_EQ(
            CreateFDisk(m_devices.data(), uint32_t(m_devices.size()), m_mm, m_log, &m_manager), 0u)
            << m_capture.text;
    }
    void TearDown() override {
        if (m_manager != nullptr) {
            EXPECT_EQ(m_manager->Release(), 0u);
        }
        LibraryFixture::TearDown();
    }
    std::vector<api::IDeviceRWBlock*> m_devices;
    fdisk::IFDiskManager* m_manager = nullptr;
};

TEST_F(Tree, CountsAndDynamicCandidates) {
    using fdisk::EfiPartTypeLdmDataGuid;
    using fdisk::EfiPartTypeLdmMetaDataGuid;
    struct Disk {
        const char* what;
        std::vector<uint8_t> image;
        bool candidate;
    };
    std::vector<Disk> disks;
    disks.push_back({"LDM metadata and two adjacent data entries",
                     GptWith({{EfiPartTypeLdmMetaDataGuid, 34, 2081},
                              {EfiPartTypeLdmDataGuid, 2082, 4095},
                              {EfiPartTypeLdmDataGuid, 4096, 6000}}),
                     true});
    disks.push_back({"LDM data entries with a gap",
                     GptWith({{EfiPartTypeLdmMetaDataGuid, 34, 2081},
                              {EfiPartTypeLdmDataGuid, 2082, 4095},
                              {EfiPartTypeLdmDataGuid, 4200, 6000}}),
                     false});
    disks.push_back({"0x42 beside NTFS", MbrWith({0x42, 0x07}), false});
    disks.push_back({"0x42 with recovery and utility types", MbrWith({0x42, 0x27, 0xDE}), true});
    disks.push_back({"empty disk", std::vector<uint8_t>(kSmallDisk), true});
    disks.push_back({"Apple map", MakeAptImage(kSmallDisk), false});

    std::vector<std::unique_ptr<MemDevice>> owned;
    std::vector<api::IDeviceRWBlock*> list;
    uint32_t candidates = 0;
    for (const Disk& d : disks) {
        owned.push_back(std::make_unique<MemDevice>(d.image));
        list.push_back(owned.back().get());
        candidates += d.candidate ? 1 : 0;
    }
    list.push_back(nullptr);  // a slot without a device is skipped
    Open(list);

    fdisk::IFDiskItem* root = m_manager->GetRootItem();
    ASSERT_NE(root, nullptr);
    const fdisk::FDISK_ITEM info = InfoOf(root);
    EXPECT_EQ(info.ItemType, uint32_t(fdisk::FDISK_ITEM_COMPUTER));
    EXPECT_EQ(info.Computer.Devices, 7u);
    EXPECT_EQ(info.Computer.LdmDisks, candidates);
    EXPECT_EQ(info.Computer.GptDisks, 2u);
    EXPECT_EQ(info.Computer.AptDisks, 1u);
    EXPECT_NE(m_capture.text.find("Merge Ldm partitions 1 and 2"), std::string::npos);
    // Each candidate is tested alone too, so that one wrong answer shows.
    for (const Disk& d : disks) {
        SCOPED_TRACE(d.what);
        MemDevice one(d.image);
        api::IDeviceRWBlock* only[] = {&one};
        fdisk::IFDiskManager* m = nullptr;
        ASSERT_EQ(CreateFDisk(only, 1, m_mm, m_log, &m), 0u);
        EXPECT_EQ(InfoOf(m->GetRootItem()).Computer.LdmDisks, d.candidate ? 1u : 0u);
        m->Release();
    }

    // The disks with items below the computer, in device order: the two
    // GPT disks and the three MBR ones (Apple-map disks have no items of
    // their own yet).
    std::vector<uint32_t> types;
    for (fdisk::IFDiskItem* c = root->GetChild(); c != nullptr; c = c->GetNext()) {
        types.push_back(InfoOf(c).ItemType);
        EXPECT_EQ(c->GetParent(), root);
    }
    EXPECT_EQ(types, (std::vector<uint32_t>{fdisk::FDISK_ITEM_GPT_DISK, fdisk::FDISK_ITEM_GPT_DISK,
                                            fdisk::FDISK_ITEM_MBR_DISK, fdisk::FDISK_ITEM_MBR_DISK,
                                            fdisk::FDISK_ITEM_MBR_DISK}));
    EXPECT_EQ(root->GetNext(), nullptr);
    EXPECT_EQ(root->GetPrev(), nullptr);
    size_t returned = 0;
    uint8_t small[16];
    EXPECT_EQ(root->IoCtl(fdisk::FDISK_IOCTL_GET_INFO, nullptr, 0, small, sizeof small, &returned),
              api::kErrBufferTooSmall);
    EXPECT_EQ(root->IoCtl(fdisk::FDISK_IOCTL_DELETE, nullptr, 0, nullptr, 0, &returned),
              api::kErrInvalid);
}

TEST_F(Tree, ReferencesNotificationsAndRefresh) {
    MemDevice disk(MakeGptImage(kSmallDisk, 128, 2048, 4095));
    Open({&disk});
    EXPECT_EQ(m_manager->GetFDiskVersion(), 0x00030002u);
    EXPECT_EQ(m_manager->AddRef(), 1u);
    EXPECT_EQ(m_manager->GetRef(), 2u);
    EXPECT_EQ(m_manager->Release(), 1u);
    EXPECT_EQ(m_manager->GetDiskRW(0), &disk);
    EXPECT_EQ(m_manager->GetDiskRW(1), nullptr);
    api::DISK_INFORMATION info{};
    EXPECT_EQ(m_manager->GetDiskInfo(0, &info), 0u);
    EXPECT_EQ(info.totalSectors, kSmallDisk / 512);
    EXPECT_EQ(m_manager->GetDiskInfo(1, &info), api::kErrInvalid);

    fdisk::IFDiskItem* gptDisk = m_manager->GetRootItem()->GetChild();
    ASSERT_NE(gptDisk, nullptr);
    fdisk::IFDiskItem* part = gptDisk->GetChild();
    ASSERT_NE(part, nullptr);
    EXPECT_EQ(part->GetFDiskManager(), m_manager);
    EXPECT_EQ(part->GetDiskRWBlock(), &disk);
    EXPECT_EQ(part->AddRef(), 1u);
    EXPECT_EQ(part->GetRef(), 2u);

    Observer watcher;
    Observer stranger;
    ASSERT_EQ(part->AddNotify(&watcher), 0u);
    EXPECT_EQ(part->RemoveNotify(&stranger), api::kErrInvalid);

    // A refresh of the computer rebuilds the tree; an item someone still
    // holds leaves it, told so, and no longer reaches its old disk item.
    size_t returned = 0;
    ASSERT_EQ(m_manager->GetRootItem()->IoCtl(fdisk::FDISK_IOCTL_REFRESH, nullptr, 0, nullptr, 0,
                                              &returned),
              0u);
    EXPECT_EQ(watcher.codes, std::vector<fdisk::FDISK_NOTIFICATION>{fdisk::FDISK_NOTIFY_RELEASED});
    EXPECT_EQ(part->GetParent(), nullptr);
    EXPECT_EQ(part->GetNext(), nullptr);
    EXPECT_EQ(part->GetDiskRWBlock(), nullptr);
    uint32_t number = 0;
    EXPECT_EQ(part->IoCtl(fdisk::FDISK_IOCTL_GET_DISK_NUMBER, nullptr, 0, &number, 4, &returned),
              api::kErrInvalid);
    api::IDeviceRWBlock* block = nullptr;
    EXPECT_EQ(part->CreateRWBlock(&block, true), api::kErrInvalid);
    EXPECT_EQ(part->Release(), 0u);

    fdisk::IFDiskItem* rebuilt = m_manager->GetRootItem()->GetChild();
    ASSERT_NE(rebuilt, nullptr);
    ASSERT_NE(rebuilt->GetChild(), nullptr);
    EXPECT_EQ(InfoOf(rebuilt->GetChild()).Partition.StartingOffset, 2048 * 512);
    ASSERT_EQ(m_manager->Refresh(), 0u);
    EXPECT_NE(m_manager->GetRootItem()->GetChild(), nullptr);
}

TEST_F(Tree, MetadataExtentsOfAGptDisk) {
    MemDevice gpt(MakeGptImage(kSmallDisk, 128, 2048, 4095));
    MemDevice apt(MakeAptImage(kSmallDisk));
    Open({&gpt, &apt});
    const uint64_t end = kSmallDisk;
    // MBR, header and array as one range; the backup array and header.
    const std::vector<fdisk::FDISK_EXTENT> expected = {{0, 34 * 512}, {end - 33 * 512, 33 * 512}};

    std::vector<uint8_t> record(8 + 16 * 4, 0xFF);
    auto* extents = reinterpret_cast<fdisk::FDISK_EXTENTS*>(record.data());
    ASSERT_EQ(m_manager->GetFDiskExtents(0, extents, record.size()), 0u);
    ASSERT_EQ(extents->Count, expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(extents->Extent[i].Offset, expected[i].Offset) << i;
        EXPECT_EQ(extents->Extent[i].Length, expected[i].Length) << i;
    }

    struct Case {
        uint64_t size;
        api::Result rc;
    };
    for (const Case c :
         {Case{3, api::kErrBufferTooSmall}, Case{4, api::kErrMoreData}, Case{8, api::kErrMoreData},
          Case{8 + 16, api::kErrMoreData}, Case{8 + 32, api::kOk}}) {
        SCOPED_TRACE(c.size);
        std::fill(record.begin(), record.end(), 0xFF);
        EXPECT_EQ(m_manager->GetFDiskExtents(0, extents, c.size), c.rc);
        if (c.size >= 4) {
            // The count tells the caller the size it needs.
            EXPECT_EQ(extents->Count, 2u);
        }
        if (c.size == 8 + 16) {
            EXPECT_EQ(extents->Extent[0].Length, expected[0].Length);
            EXPECT_EQ(record[8 + 16], 0xFF) << "an extent beyond the record was written";
        }
    }
    // The Apple-map disk lists only what volume managers keep on it.
    ASSERT_EQ(m_manager->GetFDiskExtents(1, extents, record.size()), 0u);
    EXPECT_EQ(extents->Count, 0u);
    EXPECT_EQ(m_manager->GetFDiskExtents(2, extents, record.size()), api::kErrInvalid);

    size_t returned = 0;
    fdisk::FDISK_ITEM_EXTENT whole{};
    fdisk::IFDiskItem* disk = m_manager->GetRootItem()->GetChild();
    ASSERT_EQ(
        disk->IoCtl(fdisk::FDISK_IOCTL_GET_EXTENTS, nullptr, 0, &whole, sizeof whole, &returned),
        0u);
    EXPECT_EQ(returned, 32u);
    EXPECT_EQ(whole.Count, 1u);
    EXPECT_EQ(whole.Offset, 0u);
    EXPECT_EQ(whole.Length, kSmallDisk);
    EXPECT_EQ(whole.DiskNumber, 3u);
}

// Whatever sector 0 holds, a valid GPT makes a GPT disk item with its
// partitions, and building the tree writes nothing; a disk with only an
// MBR stays an MBR disk.
TEST_F(Tree, GptDiskWhateverSectorZeroHolds) {
    struct Case {
        const char* what;
        void (*damage)(std::vector<uint8_t>&);
        bool gpt;
    };
    const Case cases[] = {
        {"sector 0 zeroed", [](std::vector<uint8_t>& b) { std::memset(b.data(), 0, 512); }, true},
        {"no 0x55AA", [](std::vector<uint8_t>& b) { b[510] = b[511] = 0; }, true},
        {"0xEE slot at LBA 2",
         [](std::vector<uint8_t>& b) { PutSlot(b, 0, 0, 0xEE, 2, uint32_t(b.size() / 512 - 2)); },
         true},
        {"hybrid slot past the end",
         [](std::vector<uint8_t>& b) { PutSlot(b, 0, 1, 0x07, 2048, 0x100000); }, true},
        {"the GPT signatures gone",
         [](std::vector<uint8_t>& b) {
             std::memset(b.data() + 512, 0, 512);
             std::memset(b.data() + b.size() - 512, 0, 512);
             std::memset(b.data(), 0, 512);
             PutSlot(b, 0, 0, 0x07, 2048, 2048);
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> image = GptWith({{fdisk::EfiPartTypeBasicDataGuid, 2048, 4095}});
        c.damage(image);
        MemDevice disk(image);
        Layout<api::DRIVE_LAYOUT_INFORMATION_EX> layout(m_mm);
        ASSERT_EQ(GetDriveLayoutEx(&disk, m_mm, m_log, &layout.p, &layout.size), 0u);
        EXPECT_EQ(layout->PartitionStyle,
                  c.gpt ? api::PARTITION_STYLE_GPT : api::PARTITION_STYLE_MBR);
        EXPECT_EQ(layout->PartitionEntry[0].StartingOffset, 2048 * 512);
        fdisk::IFDiskManager* m = nullptr;
        api::IDeviceRWBlock* only[] = {&disk};
        ASSERT_EQ(CreateFDisk(only, 1, m_mm, m_log, &m), 0u);
        fdisk::IFDiskItem* item = m->GetRootItem()->GetChild();
        if (c.gpt) {
            EXPECT_NE(item, nullptr);
        }
        if (item != nullptr) {
            EXPECT_EQ(InfoOf(item).ItemType == fdisk::FDISK_ITEM_GPT_DISK, c.gpt);
        }
        if (c.gpt && item != nullptr) {
            fdisk::IFDiskItem* part = item->GetChild();
            EXPECT_NE(part, nullptr);
            if (part != nullptr) {
                EXPECT_EQ(InfoOf(part).Partition.StartingOffset, 2048 * 512);
            }
        }
        EXPECT_EQ(disk.writes, 0);
        EXPECT_EQ(disk.bytes, image);
        EXPECT_EQ(m->Release(), 0u);
    }
}

TEST_F(LibraryFixture, CreateFDiskArguments) {
    MemDevice disk{std::vector<uint8_t>(kSmallDisk)};
    api::IDeviceRWBlock* list[] = {&disk};
    fdisk::IFDiskManager* manager = nullptr;
    EXPECT_EQ(CreateFDisk(nullptr, 1, m_mm, m_log, &manager), api::kErrInvalid);
    EXPECT_EQ(CreateFDisk(list, 0, m_mm, m_log, &manager), api::kErrInvalid);
    EXPECT_EQ(CreateFDisk(list, 1, nullptr, m_log, &manager), api::kErrInvalid);
    EXPECT_EQ(CreateFDisk(list, 1, m_mm, m_log, nullptr), api::kErrInvalid);
    EXPECT_EQ(manager, nullptr);
}

}  // namespace
}  // namespace fdisk_test
