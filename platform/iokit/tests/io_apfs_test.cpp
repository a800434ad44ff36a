/*
 * Checks how a two-store APFS container is attached to the registry. The disks and the JSON are
 * written first, BuildSnapshot then reads the machine, and AddApfsMedia extends that same
 * snapshot. The checks walk down from each store by class name.
 */
#include "iokit/io_apfs.h"

#include <gtest/gtest.h>

#include "iokit/iokit.h"
#include "testing/test_machine.h"

namespace plat::iokit {
namespace {

// A missing property reads as "", so entries without the key just fail a comparison. The cast is
// unchecked: pass only keys whose values are strings.
std::string Str(const Entry* e, const char* key) {
    CFStringRef k = CFStringCreateWithCString(nullptr, key, kCFStringEncodingUTF8);
    auto v = static_cast<CFStringRef>(CFDictionaryGetValue(e->properties, k));
    CFRelease(k);
    const char* p = v ? CFStringGetCStringPtr(v, kCFStringEncodingUTF8) : nullptr;
    return p ? p : "";
}

// Looks one level down and returns the first match; `e` must not be null.
const Entry* Child(const Entry* e, const std::string& cls) {
    for (const Entry* c : e->children) {
        if (c->class_name == cls) {
            return c;
        }
    }
    return nullptr;
}

TEST(ApfsRegistry, ContainersHangBelowTheirStores) {
    plat::testing::TestMachine machine;
    std::string why;
    // The AF0A partition comes second on disk 0 and first on disk 1, hence disk0s2 and disk1s1 in
    // the JSON below.
    if (!machine.AddGptDisk(0, 64, {{"EF00", 8, "EFI"}, {"AF0A", 0, ""}}, &why) ||
        !machine.AddGptDisk(1, 32, {{"AF0A", 0, ""}}, &why)) {
        ORV_TOOL_MISSING(why);
    }
    machine.WriteFile("disks/apfs.json", R"({"containers": [{"bsd_name": "disk2", "fusion": true,
        "stores": [{"bsd_name": "disk0s2", "tier": "Primary"},
                   {"bsd_name": "disk1s1", "tier": "Secondary"}],
        "volumes": [{"bsd_name": "disk2s1", "name": "Macintosh HD", "role": "System"}]}]})");
    auto snap = BuildSnapshot();
    AddApfsMedia(snap.get());

    const Entry* store = nullptr;
    const Entry* second = nullptr;
    for (auto& e : snap->entries) {
        if (Str(e.get(), kIOBSDNameKey) == "disk0s2") {
            store = e.get();
        }
        if (Str(e.get(), kIOBSDNameKey) == "disk1s1") {
            second = e.get();
        }
    }
    ASSERT_NE(store, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(Str(store, "TierType"), "Primary");
    EXPECT_EQ(Str(second, "TierType"), "Secondary");
    const Entry* scheme = Child(store, "AppleAPFSContainerScheme");
    ASSERT_NE(scheme, nullptr);
    const Entry* media = Child(scheme, "AppleAPFSMedia");
    ASSERT_NE(media, nullptr);
    EXPECT_TRUE(media->ConformsTo(kIOMediaClass));
    EXPECT_EQ(Str(media, kIOBSDNameKey), "disk2");
    const Entry* container = Child(media, "AppleAPFSContainer");
    ASSERT_NE(container, nullptr);
    const Entry* volume = Child(container, "AppleAPFSVolume");
    ASSERT_NE(volume, nullptr);
    EXPECT_EQ(Str(volume, kIOBSDNameKey), "disk2s1");
    EXPECT_EQ(Str(volume, "Role"), "System");
    // Both stores get a scheme, but the media hangs below the first store's only. This assertion
    // must come first, because the next check passes the scheme to Child, which dereferences it.
    ASSERT_NE(Child(second, "AppleAPFSContainerScheme"), nullptr);
    EXPECT_EQ(Child(Child(second, "AppleAPFSContainerScheme"), "AppleAPFSMedia"), nullptr)
        << "one container media for the container";
}

}  // namespace
}  // namespace plat::iokit
