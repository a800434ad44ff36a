// The factory's refusals and the disk folder of each format.
#include <gtest/gtest.h>

#include <string>

#include "vm/tests/vm_test_kit.h"

namespace {

TEST(CreateConfig, RefusesTypesOutsideTheTable) {
    // The pointer starts as a non-null junk value, so the null check in the first round shows that
    // a refused call writes the out-pointer and does not just leave it alone.
    VM::VMConfig* config = reinterpret_cast<VM::VMConfig*>(1);
    for (uint32_t type : {0u, 3u, 5u, 64u, 0xFFFFFFFFu}) {
        EXPECT_EQ(VM::CreateConfig(nullptr, nullptr, nullptr, type, &config), VM::kErrUnknownFormat)
            << type;
        EXPECT_EQ(config, nullptr);
    }
    EXPECT_EQ(VM::CreateConfig(nullptr, nullptr, nullptr, 1, nullptr), VM::kErrInvalidArg);
}

// Every allocation of the making in turn fails: the object is not made, or is
// released again when its Create fails, and the out-pointer stays null.
TEST(CreateConfig, NoMemoryLeavesNothing) {
    vm_test::Services services(true);
    for (const VM::FormatRow& row : VM::s_FormatTable) {
        // A row without a factory has nothing to create, so no allocation can fail for it.
        if (row.factory == nullptr) {
            continue;
        }
        vm_test::FailingMemory failing(services.mm);
        for (uint64_t step = 1;; ++step) {
            // The failure point counts from the allocations made so far. If a making takes five,
            // steps 1 to 5 each fail one of them and step 6 succeeds, which ends the loop.
            failing.failAt = failing.mallocs + step;
            VM::VMConfig* config = reinterpret_cast<VM::VMConfig*>(1);
            VM::Result r =
                VM::CreateConfig(services.log, &failing, &services.files, row.type, &config);
            failing.failAt = 0;
            if (r == VM::kOk) {
                ASSERT_NE(config, nullptr);
                config->Release();
                break;
            }
            EXPECT_EQ(r, VM::kErrNoMemory) << row.type << " step " << step;
            EXPECT_EQ(config, nullptr) << row.type << " step " << step;
            // This bound stops the loop if creation never succeeds.
            ASSERT_LT(step, 10000u);
        }
    }
}

TEST(GetVirtualDiskLocation, FolderAndDiskSubfolder) {
    struct Case {
        uint32_t type;
        const char* folder;
        const char* expected;
    };
    // Types 8 and 16 get the extra subfolder, the others just the folder. Backslashes become
    // slashes and a missing last separator is added, but an empty folder gets none, so type 2
    // yields an empty text.
    const Case cases[] = {
        {8, "C:\\VMs\\", "C:/VMs/Virtual Hard Disks/"},
        {1, "C:\\VMs", "C:/VMs/"},
        {16, "", "Virtual Hard Disks/"},
        {2, "", ""},
        {32, "/srv/vm/", "/srv/vm/"},
        {16, "a\\b/", "a/b/Virtual Hard Disks/"},
    };
    for (const Case& c : cases) {
        // The first call has no buffer and returns the length without a terminator; the second
        // fills a text of exactly that length.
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
