// The settings check with the backup on a library-mounted FAT volume: the
// task folder and task file written through the volume objects, read back
// by mtools and found clean by fsck.vfat; the split size from FAT's file
// size; and restore mode deciding from the stored volumes whether the
// restore writes onto the backup's own volume.
#include <gtest/gtest.h>

#include <string>

#include "fb/fb_bag.h"
#include "fb/fb_controller.h"
#include "fb/fb_engine.h"
#include "storage_kit.h"
#include "vozd_kit.h"

namespace {

using namespace FB;  // NOLINT
using vozdtest::kVolume;
using vozdtest::Quote;
using vozdtest::Sh;
using vozdtest::ShOut;
using vozdtest::TempDir;
using vozdtest::Volume;

#define NEED_FAT_TOOLS() ORV_REQUIRE_TOOL("mkfs.vfat", "mtype", "mdir", "fsck.vfat")

struct FatImage {
    TempDir dir;
    std::string image = dir / "fat.img";
    FatImage() { Sh("mkfs.vfat -C " + Quote(image) + " 8192 >/dev/null"); }
};

CSmartPtr<IPropertyBag> Bag() {
    CSmartPtr<IPropertyBag> bag;
    EXPECT_EQ(CreatePropertyBag(&bag), 0u);
    return bag;
}

TEST(ControlVolume, TaskFolderAndTaskFileOnAFatVolume) {
    NEED_FAT_TOOLS();
    FatImage fat;
    const String volume = kVolume;
    CRunCreations made;
    CSmartPtr<IPropertyBag> settings;
    uint32_t rc = 0;
    {
        Volume mounted(fat.image);
        CSmartPtr<IPropertyBag> given = Bag();
        given->Write(FB_PROPERTY_ARCHIVE_PATH, Variant(volume + "/bk/task"));
        given->Write(FB_PROPERTY_WORKINGSET_CONSTRAINTS,
                     Variant(StringList{"/home/ann/", volume + "/docs/"}));
        given->Write(FB_PROPERTY_INCLUDE_MASK, Variant("*.txt"));
        given->Write(FB_PROPERTY_FILESPLIT_SIZE, Variant(0u));
        CPropertyController controller(CPropertyController::kModeCreate);
        controller.SetCreations(&made);
        rc = controller.ValidateSettings(given, nullptr);
        ASSERT_EQ(controller.GetPropertyBag(&settings), 0u);
    }
    ASSERT_EQ(rc, 0u);
    EXPECT_EQ(settings->ReadString(FB_PROPERTY_ARCHIVE_PATH),
              volume + "/bk/task/FL000000000000000000/");
    // A constraint lies on the volume that receives the backup.
    EXPECT_EQ(settings->ReadUInt(FB_PROPERTY_ARCHIVE_ON_SOURCE_VOLUME), 1u);
    // Backup files are split where the volume's largest file ends (this
    // small FAT takes 2 GiB less a sector).
    EXPECT_EQ(settings->ReadUInt(FB_PROPERTY_FILESPLIT_SIZE), 2147483136u);

    ASSERT_EQ(made.Count(), 3u);
    EXPECT_EQ(made.Entries()[0].path, volume + "/bk/");
    EXPECT_EQ(made.Entries()[1].path, volume + "/bk/task/");
    EXPECT_EQ(made.Entries()[2].path, volume + "/bk/task/task_file.vft");
    EXPECT_FALSE(made.Entries()[2].isFolder);

    // mtools reads the bytes the run wrote; fsck finds the volume clean.
    EXPECT_EQ(ShOut("mtype -i " + Quote(fat.image) + " ::/bk/task/task_file.vft | od -An -c"),
              ShOut("printf '/home/ann/ <I>*.txt</I>\\r\\n" + std::string(kVolume) +
                    "/docs/ <I>*.txt</I>\\r\\n' | od -An -c"));
    Sh("fsck.vfat -n " + Quote(fat.image) + " >/dev/null");
}

// A backup in a folder of the mounted FAT volume holding one stored folder.
void MakeBackupOnVolume(const String& folder, const String& storedFolder) {
    storage_kit::Opened o = storage_kit::OpenBackup(folder, kBackupCreate);
    ASSERT_EQ(o.rc, 0u) << folder;
    ASSERT_EQ(storage_kit::AppendFolder(o.storage, o.backup, storedFolder), 0u);
    ASSERT_EQ(storage_kit::AppendFile(o.storage, o.backup, storedFolder + "a.txt", "abc"), 0u);
    ASSERT_EQ(o.backup->CommitMetaData(), 0u);
    o.storage->Close();
}

TEST(ControlVolume, RestoreOntoTheBackupVolumeIsTakenFromTheStoredVolumes) {
    NEED_FAT_TOOLS();
    const String volume = kVolume;
    struct Case {
        const char* name;
        String stored;
        int flag;  // -1: not written
    };
    const Case cases[] = {
        {"backed up from the same volume", volume + "/docs/", 1},
        {"backed up from another volume", "voz://disk3.part1.partlog1.primaryno/docs/", 0},
        {"a POSIX tree", "/home/ann/", -1},
    };
    for (const Case& c : cases) {
        FatImage fat;
        Volume mounted(fat.image);
        const String folder = volume + "/bk/FL000000000000000000/";
        MakeBackupOnVolume(folder, c.stored);
        CSmartPtr<IPropertyBag> given = Bag();
        given->Write(FB_PROPERTY_ARCHIVE_PATH, Variant(folder + kBackupDataFileName));
        CPropertyController controller(CPropertyController::kModeRestore);
        EXPECT_EQ(controller.ValidateSettings(given, nullptr), 0u) << c.name;
        CSmartPtr<IPropertyBag> settings;
        ASSERT_EQ(controller.GetPropertyBag(&settings), 0u);
        Variant flag;
        const bool present = settings->Read(FB_PROPERTY_RESTORE_TO_ARCHIVE_VOLUME, flag);
        EXPECT_EQ(present ? int(flag.ToUInt()) : -1, c.flag) << c.name;
    }
}

}  // namespace
