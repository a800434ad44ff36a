// "search://" over a disk model whose FAT32 partition is an image made by
// mkfs.fat: without a catalogue on it nothing is created and the image keeps
// its bytes; with one that mtools put there, the catalogue is found, read
// and rewritten through the engine's drivers, and fsck.fat still passes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "arcdir/arcdir_filer.h"
#include "arcdir_test_support.h"
#include "enginetest/file_device.h"
#include "stub1/comp.h"
#include "stub1/disk.h"
#include "stub1/partbas.h"
#include "stub1/testing/test_root.h"
#include "testing/sha256.h"
#include "testing/tools.h"
#include "vozd/src/manager/vozd_api.h"
#include "zodure/layout_ini.h"

namespace {

using namespace arcdir_test;
using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;
using plat::testing::TempDir;

// Fills in the number and the geometry directly, with no real device behind them. Disk number 0
// appears as 128 in identifiers and as hard128 in addresses.
class ModelDisk : public CDisk {
public:
    explicit ModelDisk(CComputer* computer) {
        m_pComputer = computer;
        m_diskNumber = 0;
        m_physical = {1000, 255, 63, 512, 1u << 24};
        m_logical = m_physical;
    }
};

// A FAT32 partition whose volume is the test's image.
class FatPart : public CBasicVolume {
public:
    // Borrows the device, which the fixture owns and has to keep alive longer than the partition.
    // The start sector 2048 is what the addresses in the tests show as partstart2048.
    FatPart(CDisk* disk, api::IDeviceRWBlock* device) : m_device(device) {
        m_pDisk = disk;
        m_entry.type = 0x0C;
        m_entry.firstSector = 2048;
        m_entry.lastSector = 2048 + 80000;
        m_entry.flags = kEntryPrimary | kEntryFromFDisk | uint8_t(kNoSlot << 5);
    }
    uint8_t GetFSType() override { return kFsFat32; }
    // Every request gets the same device, the whole image. The count is set against the releases
    // in TearDown.
    api::IDeviceRWBlock* GetVolumeRWBlock(int, int) override {
        ++lent;
        return m_device;
    }
    void ReleaseVolumeRWBlock() override { ++released; }
    int lent = 0;
    int released = 0;

private:
    api::IDeviceRWBlock* m_device;
};

// Builds a model of one disk with one partition over a real FAT32 image. The order matters: the
// image comes first, then the engine and its layout, then the model root, and last the disk and
// partition that are added to it.
class ArcdirSearch : public ListsFixture {
protected:
    void SetUp() override {
        ORV_REQUIRE_TOOL("mkfs.fat", "mcopy", "mtype", "mmd", "fsck.fat");
        m_image = m_dir / "fat32.img";
        // The FAT size is forced to 32 bits so that the image matches what GetFSType reports for
        // the partition.
        ASSERT_EQ(RunShell("truncate -s 40M " + Quote(m_image) + " && mkfs.fat -F 32 -n ARC " +
                           Quote(m_image) + " >/dev/null"),
                  0);
        // Closes whatever an earlier test left open, so that the engine starts anew.
        VOZDDone(true);
        ASSERT_EQ(VOZDInit(nullptr), 0u);
        SetLayoutDefaults(&CModelRoot::m_Layout);
        // One bit is added to the options and the others keep their defaults.
        CModelRoot::m_Layout.set_u64(layout::kOffOptions64,
                                     CModelRoot::m_Layout.u64(layout::kOffOptions64) |
                                         uint64_t{1} << layout::kLoadedMarkerBit);
        const std::string logs = m_dir / "logs";
        // The field has 256 bytes. It is zeroed first and takes at most 255, so the path stays
        // terminated. The logs go to the temporary folder.
        std::memset(CModelRoot::m_Layout.raw + layout::kOffLogsDirMac, 0, 256);
        std::memcpy(CModelRoot::m_Layout.raw + layout::kOffLogsDirMac, logs.c_str(),
                    logs.size() < 255 ? logs.size() : 255);
        uint32_t r = 1;
        m_man = std::make_unique<TestModelRoot>();
        r = m_man->GetLastError();
        ASSERT_EQ(r, 0u);
        m_device = std::make_unique<testing_dev::FileDevice>(m_image, false);
        auto* disk = new ModelDisk(m_man->GetComputer());
        m_part = new FatPart(disk, m_device.get());
        disk->AddTail(m_part);
        m_man->GetComputer()->AddTail(disk);
    }
    void TearDown() override {
        // The pointer is still null when SetUp ended early, before the partition was made. The
        // counts are read before the model is taken down.
        if (m_part != nullptr) {
            EXPECT_EQ(m_part->lent, m_part->released) << "every volume device is given back";
        }
        // The model goes first because its partition holds a plain pointer to the device. The
        // engine is closed after both.
        m_man.reset();
        m_device.reset();
        VOZDDone(true);
        ListsFixture::TearDown();
    }

    TempDir m_dir;
    std::string m_image;
    std::unique_ptr<TestModelRoot> m_man;
    std::unique_ptr<testing_dev::FileDevice> m_device;
    FatPart* m_part = nullptr;
};

// The image has no archive_db folder. Load and save both fail, the location keeps its search form,
// and equal hashes show that not one byte of the image was written.
TEST_F(ArcdirSearch, NoCatalogueAnywhereCreatesNothing) {
    const std::string before = plat::testing::Sha256Of(m_image);
    CArchiveTable table;
    table.setLocation("search://archive_db");
    table.setName("arcdir");
    EXPECT_EQ(table.load(), kCannotOpen);
    table.insert_(Row(Guid(0, 1), "/a.vbf"));
    EXPECT_EQ(table.save(), kCannotOpen) << "a search never picks a volume to write on";
    EXPECT_STREQ(table.location(), "search://archive_db");
    EXPECT_EQ(plat::testing::Sha256Of(m_image), before);
}

TEST_F(ArcdirSearch, ManagerNamesPartitionsAndIdentifiers) {
    ObjID_tag id{};
    // The model's disk 0 is reported as 128, and the start is the partition's first sector.
    EXPECT_EQ(m_man->GetObjID(m_part->GetHandle(), &id), 0u);
    EXPECT_EQ(id.diskNumber, 128u);
    EXPECT_EQ(id.start64, 2048u);
    EXPECT_NE(m_man->GetObjID(12345, &id), 0u) << "no object has that handle";
    EXPECT_EQ(m_man->GetObjID(m_part->GetHandle(), nullptr), 0x10060u);
    EXPECT_EQ(m_man->GetBhPart(), nullptr);
    EXPECT_EQ(m_man->GetPartByLetter('C'), nullptr);
    char nowhere[] = "/nowhere/at/all";
    EXPECT_EQ(m_man->GetPartByPath(nowhere, 0), nullptr);
    char text[kFilerText];
    EXPECT_GT(FormatVozdPath(m_part, text, "/dir"), 0u);
    // The model disk has no signature or GUID set, so the address goes straight from the disk to
    // the start sector.
    EXPECT_STREQ(text, "vozd://hard128/partstart2048/dir");
    // The address names the partition again.
    CFiler filer;
    filer.setLocation(text, false);
    EXPECT_EQ(filer.partition(), m_part);
    // Setting an address of an absent disk reports nothing itself. The partition stays null, and
    // the error comes when the file is opened.
    filer.setLocation("vozd://hard129/partstart2048/dir", false);
    EXPECT_EQ(filer.partition(), nullptr);
    EXPECT_EQ(filer.openForRead(), kCannotOpen) << "the disk is absent";
}

TEST_F(ArcdirSearch, FindsReadsAndRewritesAnExistingCatalogue) {
    const std::string catalogue = m_dir / "arcdir";
    ASSERT_TRUE(
        plat::testing::WriteFile(catalogue,
                                 "\"ArchiveID\",\"Location\",\"ArchiveType\",\"DBVersion\"\n"
                                 "0000000000000001,\"/old.vbf\",2,8\n"));
    // The folder and the catalogue are put on the image from outside before the table first looks
    // for them.
    ASSERT_EQ(RunShell("mmd -i " + Quote(m_image) + " ::/archive_db && mcopy -i " + Quote(m_image) +
                       " " + Quote(catalogue) + " ::/archive_db/arcdir"),
              0);
    CArchiveTable table;
    table.setLocation("search://archive_db");
    table.setName("arcdir");
    ASSERT_EQ(table.load(), 0);
    ASSERT_EQ(table.rows().size(), 1u);
    // The load replaces the search by the address where the catalogue was found. The save below
    // therefore has a definite partition to write to, which the search alone does not give.
    EXPECT_STREQ(table.location(), "vozd://hard128/partstart2048/archive_db");
    EXPECT_TRUE(table.locationResolved());

    table.insert_(Row(Guid(0, 2), "/new.vbf"));
    ASSERT_EQ(table.save(), 0);
    std::string text;
    // Reads the file back with mtype and not through the engine, so an error made alike in the
    // engine's reading and writing would still show.
    ASSERT_EQ(RunShellStdout("mtype -i " + Quote(m_image) + " ::/archive_db/arcdir", &text), 0);
    EXPECT_NE(text.find("0000000000000002,\"/new.vbf\""), std::string::npos) << text;
    EXPECT_NE(text.find("/old.vbf"), std::string::npos) << text;
    std::string dir;
    ASSERT_EQ(RunShellStdout("mdir -b -i " + Quote(m_image) + " ::/archive_db", &dir), 0);
    // The new file written beside the catalogue must be gone from the folder after the save.
    EXPECT_EQ(dir.find(".new"), std::string::npos) << dir;
    // With -n the check changes nothing on the image, and 0 means it found no errors in the file
    // system.
    EXPECT_EQ(RunShell("fsck.fat -n " + Quote(m_image) + " >/dev/null"), 0);

    CArchiveTable again;
    // The second table starts from the resolved address, so it reads both rows without a search.
    again.setLocation(table.location());
    again.setName("arcdir");
    ASSERT_EQ(again.load(), 0);
    EXPECT_EQ(again.rows().size(), 2u);
}

}  // namespace
