// The pieces the export, boot test and conversion stand on: machine
// descriptions built and read back (and cut ones refused), the names and
// drive paths a machine folder accepts, and the folders this program alone
// makes and removes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "core/api/result_codes.h"
#include "entry/vdarc/vdarcsuppop_export_util.h"
#include "orv/acts.h"
#include "testing/tools.h"

namespace {

using namespace VD_ArcSuppOp;
using VM = _VIRTUAL_MACHINE_CREATE_CONFIG;

bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

uint32_t At32(const std::vector<uint8_t>& b, size_t at) {
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

TEST(ExportMachine, DescriptionReadsBackItsDisks) {
    const MachineHypervisor* vmware = MachineHypervisorOf(3);
    const MachineHypervisor* hyperv = MachineHypervisorOf(8);
    ASSERT_NE(vmware, nullptr);
    ASSERT_NE(hyperv, nullptr);
    EXPECT_EQ(MachineHypervisorOf(5), nullptr);
    EXPECT_EQ(hyperv->application, 512u);
    const std::vector<MachineDrive> drives = {{"a/hdd-0.vmdk", 1ull << 30},
                                              {"hdd-1.vmdk", 5 << 20}};
    for (bool lengthFirst : {false, true}) {
        const std::vector<uint8_t> d =
            BuildMachineDescription(*vmware, OsCodeOf(10), true, drives, "VM", lengthFirst);
        EXPECT_EQ(At32(d, 0), lengthFirst ? uint32_t(d.size()) : 0u);
        EXPECT_EQ(At32(d, VM::kMachineOperatingSystem), 0x10000u);
        EXPECT_EQ(At32(d, VM::kMachineBootMode), 1u);
        // Controller, two disks, processor and memory.
        EXPECT_EQ(At32(d, VM::kMachineDeviceCount), 5u);
        const size_t mem = VM::kMachineBase + 4 * VM::kDeviceSize;
        EXPECT_EQ(At32(d, mem + VM::kDeviceType), 2u);
        EXPECT_EQ(At32(d, mem + VM::kDeviceValue), 768u);
        EXPECT_EQ(At32(d, mem + VM::kDeviceParentIndex), 0xFFFFFFFFu);
        // The name after one zero byte at the offset the header gives.
        const size_t name = VM::kMachineBase + At32(d, VM::kMachineNameOffset);
        ASSERT_LT(name, d.size());
        EXPECT_EQ(d[name - 1], 0);
        EXPECT_STREQ(reinterpret_cast<const char*>(d.data() + name), "VM");

        std::vector<MachineDisk> disks;
        ASSERT_EQ(MachineDisks(d.data(), d.size(), &disks, nullptr), 0u);
        ASSERT_EQ(disks.size(), 2u);
        EXPECT_EQ(disks[0].device, 1u);
        EXPECT_EQ(disks[0].path, "a/hdd-0.vmdk");
        EXPECT_EQ(disks[0].capacity, 1ull << 30);
        EXPECT_EQ(disks[1].path, "hdd-1.vmdk");
        EXPECT_EQ(disks[1].capacity, 5u << 20);
    }
    // The operating-system codes of the version values.
    const std::pair<uint32_t, uint32_t> codes[] = {
        {4, 1},
        {5, 4},
        {5 | 1u << 18, 8},
        {6, 16},
        {7 | 1u << 18, 128},
        {8, 0x400},
        {9, 0x2000},
        {10, 0x10000},
        {10 | 1u << 18, 0x20000},
        {11, 0x80000},
        {3 | 1u << 18, 0x100000},
    };
    for (const auto& [version, code] : codes) {
        EXPECT_EQ(OsCodeOf(version | 1u << 16), code) << std::hex << version;
    }
}

TEST(ExportMachine, BrokenDescriptionsAreRefused) {
    const MachineHypervisor* h = MachineHypervisorOf(8);
    const std::vector<uint8_t> good =
        BuildMachineDescription(*h, 1, false, {{"x.vhdx", 1 << 20}}, "VM", true);
    std::vector<MachineDisk> disks;
    // Every cut length: refused or read, never read past the end (ASan).
    for (size_t n = 0; n < good.size(); ++n) {
        std::vector<uint8_t> cut(good.begin(), good.begin() + ptrdiff_t(n));
        const uint32_t r = MachineDisks(cut.data(), cut.size(), &disks, nullptr);
        // The header, four devices and the one string are needed.
        const size_t needed = VM::kMachineBase + 4 * VM::kDeviceSize + 4 + 7;
        EXPECT_EQ(r, n < needed ? api::kEngBadParam : 0u) << n;
    }
    // No disk device, an empty path, a string index past the strings, a
    // string without its NUL, a device table past the end.
    std::vector<uint8_t> noDisk = BuildMachineDescription(*h, 1, false, {}, "VM", true);
    EXPECT_EQ(MachineDisks(noDisk.data(), noDisk.size(), &disks, nullptr), api::kEngBadParam);
    std::vector<uint8_t> empty = BuildMachineDescription(*h, 1, false, {{"", 1 << 20}}, "VM", true);
    EXPECT_EQ(MachineDisks(empty.data(), empty.size(), &disks, nullptr), api::kEngBadParam);
    std::vector<uint8_t> index = good;
    const size_t disk = VM::kMachineBase + VM::kDeviceSize;
    std::memset(index.data() + disk + VM::kDeviceFileIndex, 7, 1);
    EXPECT_EQ(MachineDisks(index.data(), index.size(), &disks, nullptr), api::kEngBadParam);
    std::vector<uint8_t> noNul = good;
    const size_t strings = VM::kMachineBase + At32(good, VM::kMachineStringsOffset);
    noNul[strings] = 0xFF;  // the string claims far more than there is
    EXPECT_EQ(MachineDisks(noNul.data(), noNul.size(), &disks, nullptr), api::kEngBadParam);
    std::vector<uint8_t> table = good;
    const uint32_t many = 0x10000000;
    std::memcpy(table.data() + VM::kMachineDeviceCount, &many, 4);
    EXPECT_EQ(MachineDisks(table.data(), table.size(), &disks, nullptr), api::kEngBadParam);
}

TEST(ExportMachine, NamesAndDrivePaths) {
    const std::pair<const char*, bool> names[] = {
        {"VM", true},   {"My VM 2", true}, {"", false},   {".", false},     {"..", false},
        {"a/b", false}, {"a\\b", false},   {"c:", false}, {"a\tb", false},  {"x\x7f", false},
        {"a?b", false}, {"a*b", false},    {"...", true}, {nullptr, false},
    };
    for (const auto& [name, ok] : names) {
        EXPECT_EQ(SafeItemName(name), ok) << (name != nullptr ? name : "(null)");
    }
    const std::string folder = "/out/VM";
    struct Case {
        const char* given;
        const char* path;  // null: refused
    };
    const Case cases[] = {
        {"VM-0.vmdk", "/out/VM/VM-0.vmdk"},
        {"disks\\VM-1.vhdx", "/out/VM/disks/VM-1.vhdx"},
        {"/out/VM/VM-2.vmdk", "/out/VM/VM-2.vmdk"},
        {"/out/VMX/a.vmdk", nullptr},
        {"/etc/passwd", nullptr},
        {"../x.vmdk", nullptr},
        {"a/../../x.vmdk", nullptr},
        {"./x.vmdk", nullptr},
        {"a//x.vmdk", nullptr},
        {"sub/", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        std::string path;
        const bool ok = DrivePathInFolder(folder, c.given, &path);
        EXPECT_EQ(ok, c.path != nullptr) << c.given;
        if (ok && c.path != nullptr) {
            EXPECT_EQ(path, c.path) << c.given;
        }
    }
}

TEST(ExportMachine, OnlyOwnFoldersAreRemoved) {
    plat::testing::TempDir dir;
    const std::string own = dir / "BootTest";
    ASSERT_EQ(MakeOwnFolder(own), 0u);
    ASSERT_TRUE(plat::testing::WriteFile(own + "/left.vmdk", "old test"));
    // Made again: emptied, and still ours.
    ASSERT_EQ(MakeOwnFolder(own), 0u);
    EXPECT_FALSE(Exists(own + "/left.vmdk"));
    EXPECT_EQ(RemoveOwnFolder(own), 0u);
    EXPECT_FALSE(Exists(own));
    EXPECT_EQ(RemoveOwnFolder(own), 0u);  // nothing there

    // A folder, a file and a link of that name that this program did not
    // make stay as they are.
    const std::string theirs = dir / "Theirs";
    ASSERT_EQ(::mkdir(theirs.c_str(), 0700), 0);
    ASSERT_TRUE(plat::testing::WriteFile(theirs + "/keep.txt", "keep"));
    const std::string file = dir / "File";
    ASSERT_TRUE(plat::testing::WriteFile(file, "keep"));
    const std::string link = dir / "Link";
    ASSERT_EQ(MakeOwnFolder(dir / "Target"), 0u);
    ASSERT_EQ(::symlink((dir / "Target").c_str(), link.c_str()), 0);
    for (const std::string& p : {theirs, file, link}) {
        EXPECT_EQ(MakeOwnFolder(p), api::kEngVDArcFolderNotOurs) << p;
        EXPECT_EQ(RemoveOwnFolder(p), api::kEngVDArcFolderNotOurs) << p;
    }
    EXPECT_TRUE(Exists(theirs + "/keep.txt"));
    EXPECT_TRUE(Exists(file));
    EXPECT_TRUE(Exists(link));
    EXPECT_TRUE(Exists(dir / "Target"));
}

}  // namespace
