/*
 * Runs the volume and mount functions against simulated machines and compares the answers with
 * disks whose contents are known. The fixture prepares sample disks for the listing and mount
 * tests, while the APFS test builds its own disk and writes the container description by hand. The
 * functions under test take no machine argument, so a TestMachine has to be set up before they are
 * called.
 */
#include "volumes/volumes.h"

#include <gtest/gtest.h>

#include "testing/test_machine.h"
#include "volumes/apfs.h"

namespace plat::volumes {
namespace {

using plat::testing::TestMachine;

class SampleVolumes : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!m_machine.UseSampleDisks(&why)) {
            ORV_TOOL_MISSING(why);
        }
    }
    TestMachine m_machine;
};

TEST_F(SampleVolumes, FileSystemsAndTheMountsTheMachineBootsWith) {
    auto all = AllVolumes();
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0].bsd_name, "disk0s1");
    EXPECT_EQ(all[0].fs_type, "msdos");
    EXPECT_FALSE(all[0].automount) << "EFI stays unmounted";
    EXPECT_EQ(all[1].fs_type, "hfs");
    EXPECT_EQ(all[1].name, "Macintosh HD");
    EXPECT_EQ(all[2].fs_type, "ntfs");
    EXPECT_EQ(all[3].bsd_name, "disk1s1");
    EXPECT_EQ(all[3].name, "USBDISK") << "the FAT label names an MBR partition";

    auto mounts = Mounts();
    ASSERT_TRUE(mounts);
    ASSERT_EQ(mounts->size(), 3u);
    EXPECT_EQ((*mounts)[0].bsd_name, "disk0s2");
    EXPECT_EQ((*mounts)[0].path, "/");
    EXPECT_EQ(MountPoint("disk0s3"), "/Volumes/BOOTCAMP");
    EXPECT_EQ(MountPoint("disk1s1"), "/Volumes/USBDISK");
    EXPECT_FALSE(MountPoint("disk0s1"));
    EXPECT_EQ(MountHolding("/Volumes/BOOTCAMP/Windows/x")->bsd_name, "disk0s3");
    // BOOTCAMPX begins with the text of the mount point /Volumes/BOOTCAMP, but the next character
    // is no slash, so the path falls to the root volume.
    EXPECT_EQ(MountHolding("/Volumes/BOOTCAMPX")->bsd_name, "disk0s2");
}

TEST_F(SampleVolumes, MountChangesKeepTheRestAndManageMountPointFolders) {
    std::string error;
    ASSERT_TRUE(SetMount("disk0s3", "", &error)) << error;
    EXPECT_FALSE(MountPoint("disk0s3"));
    EXPECT_EQ(MountPoint("disk1s1"), "/Volumes/USBDISK") << "boot mounts written down";
    // Only disk0s3 was changed, yet the point of disk1s1 is there now: SetMount also makes the
    // points of the mounts that stay.
    EXPECT_TRUE(m_machine.Exists("root/Volumes/USBDISK"));
    EXPECT_FALSE(m_machine.Exists("root/Volumes/BOOTCAMP"));

    // disk1s1 still holds /Volumes/USBDISK, so the first free suffix is 1.
    EXPECT_EQ(FreeMountPath("USBDISK"), "/Volumes/USBDISK 1");
    ASSERT_TRUE(SetMount("disk0s1", FreeMountPath("EFI"), &error));
    EXPECT_EQ(MountPoint("disk0s1"), "/Volumes/EFI");
    EXPECT_TRUE(m_machine.Exists("root/Volumes/EFI"));

    ASSERT_TRUE(SetVolumeFact("disk0s2", "used", uint64_t(4096), &error));
    ASSERT_TRUE(SetVolumeFact("disk0s2", "name", "System", &error));
    // The second fact must not wipe out the first, so both are read back after both are set.
    EXPECT_EQ(FindVolume("disk0s2")->used, 4096u);
    EXPECT_EQ(FindVolume("disk0s2")->name, "System");
}

TEST(Volumes, ApfsContainersFromTheirDescription) {
    TestMachine machine;
    std::string why;
    if (!machine.AddGptDisk(0, 64, {{"EF00", 8, "EFI"}, {"AF0A", 0, ""}}, &why)) {
        ORV_TOOL_MISSING(why);
    }
    machine.WriteSystem(0, "disk1s1");
    machine.WriteFile("disks/apfs.json", R"({"containers": [
        {"bsd_name": "disk1", "uuid": "U1", "used": 1000, "reserve": 10,
         "stores": [{"bsd_name": "disk0s2"}],
         "volumes": [{"bsd_name": "disk1s1", "name": "Macintosh HD", "role": "System"},
                     {"bsd_name": "disk1s2", "name": "Data"}]}],
        "limits": {"disk0s2": {"Min": 100}}})");
    std::string error;
    auto apfs = LoadApfs(&error);
    ASSERT_TRUE(apfs) << error;
    const ApfsContainer* c = apfs->ContainerOfStore("disk0s2");
    ASSERT_NE(c, nullptr);
    // The description gives the container no size, which is what brings the default into play.
    EXPECT_EQ(c->size, c->stores[0].size) << "capacity defaults to the stores";
    EXPECT_GT(c->size, 50u << 20);
    EXPECT_EQ(apfs->ContainerOfVolume("disk1s2"), c);

    auto root = FindVolume("disk1s1");
    ASSERT_TRUE(root);
    EXPECT_EQ(root->fs_type, "apfs");
    EXPECT_EQ(root->whole, "disk1");
    // The root volume gets "/" and not /Volumes/Macintosh HD; its sibling is mounted by name.
    EXPECT_EQ(MountPoint("disk1s1"), "/");
    EXPECT_EQ(MountPoint("disk1s2"), "/Volumes/Data");
    EXPECT_FALSE(MountPoint("disk0s2")) << "a physical store carries no file system";

    machine.WriteFile("disks/apfs.json", R"({"containers": [{"uuid": "x"}]})");
    // A container without its BSD name fails the whole load, and the message has to name the
    // missing key.
    EXPECT_FALSE(LoadApfs(&error));
    EXPECT_NE(error.find("bsd_name is missing"), std::string::npos) << error;
}

}  // namespace
}  // namespace plat::volumes
