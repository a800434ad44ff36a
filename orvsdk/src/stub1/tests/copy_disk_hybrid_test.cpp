// The style changes the disk copies make on an emptied target, read back by
// sgdisk and sfdisk: a GPT written whole by the model is taken up by the
// partitioning library (its item, the partitions' items), and an emptied
// GPT disk becomes a basic MBR disk with nothing of the GPT left.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/api/result_codes.h"
#include "fdisk/fdisk_tree.h"
#include "stub1/model_root.h"
#include "stub1/part_guids.h"
#include "stub1/testing/model_fixture.h"
#include "testing/sha256.h"
#include "testing/tools.h"
#include "zodure/layout_ini.h"

namespace {

using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::Sha256Of;

// Whether the sector holds a GPT header.
bool GptHeaderAt(const std::string& image, uint64_t lba) {
    char magic[8] = {};
    FILE* f = std::fopen(image.c_str(), "rb");
    if (f == nullptr) {
        return false;
    }
    std::fseek(f, long(lba * 512), SEEK_SET);
    const size_t n = std::fread(magic, 1, sizeof magic, f);
    std::fclose(f);
    return n == sizeof magic && std::memcmp(magic, "EFI PART", 8) == 0;
}

std::string Output(const std::string& command) {
    std::string out;
    RunShell(command + " 2>&1", &out);
    return out;
}

class DiskStyleModel : public ModelFixture {
protected:
    void SetUp() override {
        ModelFixture::SetUp();
        TestLayers().lockFullDisk = [](uint32_t, int) { return 1; };
        TestLayers().unlockFullDisk = [](uint32_t, int) {};
    }
    void TearDown() override {
        Forget();
        ModelFixture::TearDown();
    }

    // An image of `mib` MiB with the table the command gives it.
    std::string Image(const std::string& name, uint64_t mib, const std::string& table) {
        std::filesystem::remove(m_dir / name);
        const std::string image = Truncated(name, mib);
        if (!table.empty()) {
            EXPECT_EQ(RunShell(table + " " + Quote(image) + " >/dev/null 2>&1"), 0) << table;
        }
        return image;
    }

    // The kind of the library's item of the built disk.
    uint32_t LibraryKind() {
        fdisk::IFDiskItem* d = m_fdisk->GetRootItem()->GetChild();
        fdisk::FDISK_ITEM info{};
        return d != nullptr && d->GetInfo(&info) == 0 ? info.ItemType : 0u;
    }

    void ExpectPlainMbr(const std::string& image) {
        const std::string dump = Output("sfdisk -d " + Quote(image));
        EXPECT_NE(dump.find("label: dos"), std::string::npos) << dump;
        EXPECT_FALSE(GptHeaderAt(image, 1));
        const uint64_t last = std::filesystem::file_size(image) / 512 - 1;
        EXPECT_FALSE(GptHeaderAt(image, last));
    }
};

// An emptied GPT disk, with writes on and off, and a disk it does not touch
// (GPT disks with partitions keep them: the to-MBR tests).
TEST_F(DiskStyleModel, ConvertToBasicMbrOfAnEmptiedDisk) {
    ORV_REQUIRE_TOOL("sgdisk", "sfdisk");
    struct Case {
        const char* what;
        const char* table;
        uint32_t writes;
        uint32_t expected;
        uint32_t style;  // the model's style afterwards
        bool written;
    };
    const Case cases[] = {
        {"empty GPT", "sgdisk -o", 1, 0, kDiskMbr, true},
        {"empty GPT in virtual mode", "sgdisk -o", 0, 0, kDiskMbr, false},
        {"MBR already", "printf 'label: dos\\n2048,8192,7\\n' | sfdisk -q", 1, 0, kDiskMbr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string image = Image("disk.img", 24, c.table);
        const std::string before = Sha256Of(image);
        CDisk* disk = Build(image);
        ASSERT_NE(disk, nullptr);
        CBaseObj::m_writeEnable = c.writes;
        EXPECT_EQ(disk->ConvertToBasicMbr(4, 0, 1), c.expected);
        CBaseObj::m_writeEnable = 0;
        EXPECT_EQ(disk->DiskType, c.style);
        if (!c.written) {
            EXPECT_EQ(Sha256Of(image), before);
            continue;
        }
        ExpectPlainMbr(image);
        EXPECT_EQ(disk->GetFirstUsableSector(), 1u);
        EXPECT_EQ(LibraryKind(), uint32_t(fdisk::FDISK_ITEM_MBR_DISK));
        // The disk goes on as an MBR disk: a partition made and committed
        // is what sfdisk reads.
        CBaseObj::m_writeEnable = 1;
        CPartition* made = nullptr;
        EXPECT_EQ(disk->CreatePartition1(0x07, 2048, 8192, &made, 0), 0u);
        EXPECT_EQ(disk->Commit(0, 1), 0u);
        CBaseObj::m_writeEnable = 0;
        const std::string dump = Output("sfdisk -d " + Quote(image));
        EXPECT_NE(dump.find("start=        2048, size=        8192, type=7"), std::string::npos)
            << dump;
        ASSERT_NE(made, nullptr);
        EXPECT_NE(made->GetFDiskItem(), nullptr);
    }
}

// The conversion cut after each write: the disk reads as an empty disk of
// one scheme or the other, and a second run ends with the plain MBR disk.
TEST_F(DiskStyleModel, ConvertToBasicMbrCutAfterEachWrite) {
    ORV_REQUIRE_TOOL("sgdisk", "sfdisk");
    bool finished = false;
    for (int k = 0; k < 40 && !finished; ++k) {
        SCOPED_TRACE("writes allowed: " + std::to_string(k));
        const std::string image = Image("cut.img", 24, "sgdisk -o");
        CDisk* disk = Build(image);
        ASSERT_NE(disk, nullptr);
        Device().writeBudget = k;
        CBaseObj::m_writeEnable = 1;
        const uint32_t r = disk->ConvertToBasicMbr(4, 0, 1);
        CBaseObj::m_writeEnable = 0;
        finished = r == 0;
        const std::string gpt = Output("sgdisk -p " + Quote(image));
        const std::string mbr = Output("sfdisk -d " + Quote(image));
        const bool emptyGpt = gpt.find("Number  Start") != std::string::npos &&
                              gpt.find("\n   1 ") == std::string::npos;
        const bool emptyMbr =
            mbr.find("label: dos") != std::string::npos && mbr.find("start=") == std::string::npos;
        EXPECT_TRUE(emptyGpt || emptyMbr) << gpt << mbr;
        // Again, on the disk as the cut left it.
        disk = Build(image);
        ASSERT_NE(disk, nullptr);
        CBaseObj::m_writeEnable = 1;
        EXPECT_EQ(disk->ConvertToBasicMbr(4, 0, 1), 0u);
        CBaseObj::m_writeEnable = 0;
        ExpectPlainMbr(image);
    }
    EXPECT_TRUE(finished) << "the conversion has more writes than the sweep reaches";
}

// A blank disk given a GPT in the model and committed: the library's item
// of the disk is a GPT one afterwards and the new partitions are bound to
// their items, which a hybrid MBR is then made through.
TEST_F(DiskStyleModel, NewGptIsTakenUpByTheLibrary) {
    ORV_REQUIRE_TOOL("sgdisk");
    const std::string image = Image("blank.img", 48, "");
    CDisk* disk = Build(image);
    ASSERT_NE(disk, nullptr);
    ASSERT_EQ(disk->DiskType, uint32_t(kDiskMbr));
    ASSERT_EQ(disk->ConvertToBasicGpt(0, 0, 0), 0u);  // the model only
    CBaseObj::m_writeEnable = 1;
    ASSERT_EQ(disk->Commit(0, 1), 0u);
    EXPECT_EQ(LibraryKind(), uint32_t(fdisk::FDISK_ITEM_GPT_DISK));
    CPartition* efi = nullptr;
    CPartition* data = nullptr;
    ASSERT_EQ(disk->CreatePartition1(0xEE, 2048, 16384, &efi, 0), 0u);
    ASSERT_NE(efi, nullptr);
    efi->SetVolumeGptTypeGUID(gpt_type::kEfi);
    ASSERT_EQ(disk->CreatePartition1(0x07, 18432, 16384, &data, 0), 0u);
    ASSERT_EQ(disk->Commit(0, 1), 0u);
    ASSERT_NE(data, nullptr);
    EXPECT_NE(efi->GetFDiskItem(), nullptr);
    EXPECT_NE(data->GetFDiskItem(), nullptr);
    const uint8_t entries = CModelRoot::GetLayout()->u8(layout::kOffRetainedEntries);
    CModelRoot::GetLayout()->set_u8(layout::kOffRetainedEntries, 4);
    EXPECT_EQ(disk->Retain(0, 0), 0u);
    EXPECT_EQ(disk->Commit(0, 1), 0u);
    CModelRoot::GetLayout()->set_u8(layout::kOffRetainedEntries, entries);
    CBaseObj::m_writeEnable = 0;
    EXPECT_NE(disk->DiskRetained, 0u);
    const std::string check = Output("sgdisk -v " + Quote(image));
    EXPECT_NE(check.find("No problems found"), std::string::npos) << check;
    // Sector 0: the protective entry over the EFI partition, then the data
    // partition mirrored.
    std::vector<uint8_t> sector(512);
    FILE* f = std::fopen(image.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fread(sector.data(), 1, 512, f), 512u);
    std::fclose(f);
    EXPECT_EQ(sector[446 + 4], 0xEE);
    EXPECT_EQ(sector[462 + 4], 0x07);
    uint32_t start = 0;
    std::memcpy(&start, sector.data() + 462 + 8, 4);
    EXPECT_EQ(start, 18432u);
}

}  // namespace
