// The factory's refusals and the disk folder of each format.
#include <gtest/gtest.h>

#include <string>

#include "vm/src/base/vmbase.h"

namespace {

TEST(CreateConfig, RefusesTypesOutsideTheTable) {
    VM::VMConfig* config = reinterpret_cast<VM::VMConfig*>(1);
    for (uint32_t type : {0u, 3u, 5u, 64u, 0xFFFFFFFFu}) {
        EXPECT_EQ(VM::CreateConfig(nullptr, nullptr, nullptr, type, &config), VM::kErrUnknownFormat)
            << type;
        EXPECT_EQ(config, nullptr);
    }
    EXPECT_EQ(VM::CreateConfig(nullptr, nullptr, nullptr, 1, nullptr), VM::kErrInvalidArg);
}

TEST(GetVirtualDiskLocation, FolderAndDiskSubfolder) {
    struct Case {
        uint32_t type;
        const char* folder;
        const char* expected;
    };
    const Case cases[] = {
        {8, "C:\\VMs\\", "C:/VMs/Virtual Hard Disks/"},
        {1, "C:\\VMs", "C:/VMs/"},
        {16, "", "Virtual Hard Disks/"},
        {2, "", ""},
        {32, "/srv/vm/", "/srv/vm/"},
        {16, "a\\b/", "a/b/Virtual Hard Disks/"},
    };
    for (const Case& c : cases) {
        uint32_t n = VM::GetVirtualDiskLocation(c.type, c.folder, nullptr);
        std::string text(n, '#');
        EXPECT_EQ(VM::GetVirtualDiskLocation(c.type, c.folder, text.data()), n);
        EXPECT_EQ(text, c.expected) << c.type << " " << c.folder;
    }
    char untouched = '#';
    for (uint32_t type : {1u, 2u, 4u, 8u, 16u, 32u}) {
        EXPECT_EQ(VM::GetVirtualDiskLocation(type, nullptr, &untouched), 0u);
    }
    EXPECT_EQ(untouched, '#');
}

}  // namespace
