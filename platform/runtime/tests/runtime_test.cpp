/*
 * Checks the run-time look-ups on a test machine, once with the full set of libraries and classes
 * and once with a run/dl.json that takes some away. Both tests share the process-wide library
 * table, so a library that one opens stays open for the other.
 */
#include "runtime/runtime.h"

#include <gtest/gtest.h>

#include "simmac/system_facts.h"
#include "testing/test_machine.h"

namespace plat {
namespace {

using plat::testing::TestMachine;

constexpr char kApfs[] = "/System/Library/PrivateFrameworks/APFS.framework/APFS";

TEST(Runtime, FunctionsAreFoundWhereMacOSKeepsThem) {
    TestMachine machine;
    void* system = dlopen("/usr/lib/libSystem.dylib", RTLD_LAZY | RTLD_LOCAL);
    ASSERT_NE(system, nullptr);
    auto csr = reinterpret_cast<int (*)(uint32_t*)>(dlsym(system, "csr_get_active_config"));
    ASSERT_NE(csr, nullptr);
    // A value the call must overwrite: 99 left in place would show that the function found stored
    // nothing.
    uint32_t config = 99;
    EXPECT_EQ(csr(&config), 0);
    EXPECT_EQ(config, 0u);
    EXPECT_EQ(dlsym(system, "nope"), nullptr);
    EXPECT_NE(dlerror(), nullptr);
    EXPECT_EQ(dlerror(), nullptr) << "read once";

    EXPECT_NE(dlsym(RTLD_DEFAULT, "fs_snapshot_list"), nullptr);
    // Has to come before the real dlopen below, since the opened mark is never cleared and
    // RTLD_NOLOAD would then give a handle.
    EXPECT_EQ(dlopen(kApfs, RTLD_NOLOAD), nullptr) << "the APFS framework loads on demand";
    void* apfs = dlopen(kApfs, RTLD_NOW | RTLD_GLOBAL | RTLD_NODELETE);
    ASSERT_NE(apfs, nullptr);
    EXPECT_NE(dlsym(apfs, "APFSExtendedSpaceInfo"), nullptr);
    EXPECT_EQ(dlopen("/nowhere.dylib", RTLD_NOW), nullptr);
}

TEST(Runtime, AMachineCanLackThem) {
    TestMachine machine;
    EXPECT_TRUE(objc::ClassExists("DMCoreStorage"));
    EXPECT_TRUE(objc::InstancesRespondToSelector("DMAPFS", "capacityFreeForContainer:free:"));
    EXPECT_FALSE(objc::InstancesRespondToSelector("DMAPFS", "fly:"));
    // Written after the same look-ups succeeded, so the checks below also show that a change to
    // the file is noticed in a running process.
    machine.WriteFile("run/dl.json", R"({"missing_symbols": ["fs_snapshot_list"],
        "missing_libraries": ["/System/Library/PrivateFrameworks/APFS.framework/APFS"],
        "missing_classes": ["DMCoreStorage"],
        "missing_selectors": ["DMAPFS capacityFreeForContainer:free:"]})");
    EXPECT_EQ(dlsym(RTLD_DEFAULT, "fs_snapshot_list"), nullptr);
    EXPECT_EQ(dlopen(kApfs, RTLD_NOW), nullptr);
    EXPECT_FALSE(objc::ClassExists("DMCoreStorage"));
    EXPECT_FALSE(objc::InstancesRespondToSelector("DMAPFS", "capacityFreeForContainer:free:"));
    // Taking one selector away leaves the others of its class in place.
    EXPECT_TRUE(objc::InstancesRespondToSelector("DMAPFS", "containerForPhysicalStore:container:"));
}

}  // namespace
}  // namespace plat
