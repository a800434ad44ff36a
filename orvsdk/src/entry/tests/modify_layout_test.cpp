// The partitioning style of an empty disk: what is already so answers 0,
// what would need a conversion is refused with nothing written.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "entry/stub1man.h"
#include "orv/acts.h"
#include "stub1/disk.h"
#include "stub1/testing/model_fixture.h"
#include "testing/sha256.h"
#include "testing/tools.h"

namespace {

using plat::testing::Quote;

class ModifyLayout : public ModelFixtureOn<CStubMan> {};

// The table below separates a request for the current style, which succeeds, from a refusal. The
// GPT image asked for style 1 answers 0, but the same request on the partitioned image gives
// kEngBadParam, so being in use outweighs an already matching style.
TEST_F(ModifyLayout, EmptyDisksAndRefusals) {
    ORV_REQUIRE_TOOL("sgdisk", "sfdisk");
    const std::string mbr = Truncated("mbr.img", 16);
    const std::string gpt = Truncated("gpt.img", 16);
    const std::string used = Truncated("used.img", 16);
    ASSERT_EQ(plat::testing::RunShell("printf 'label: dos\\n' | sfdisk -q " + Quote(mbr)), 0);
    ASSERT_EQ(plat::testing::RunShell("sgdisk -o " + Quote(gpt) + " >/dev/null"), 0);
    ASSERT_EQ(
        plat::testing::RunShell("sgdisk -o -n 1:2048:+4M -t 1:0700 " + Quote(used) + " >/dev/null"),
        0);
    struct Case {
        const std::string* image;
        uint8_t style, dynamicKind;
        uint32_t want;
    };
    const Case cases[] = {
        {&gpt, 1, 0, 0},                        // already GPT
        {&mbr, 0, 0, 0},                        // already MBR
        {&mbr, 1, 0, api::kEngNotImplemented},  // a conversion
        {&gpt, 0, 0, api::kEngNotImplemented},
        {&used, 0, 0, api::kEngBadParam},  // a used partition
        {&used, 1, 0, api::kEngBadParam},
        {&gpt, 1, 1, api::kEngBadParam},  // a dynamic kind of a basic disk
        {&gpt, 2, 0, api::kEngBadParam},  // no such style
    };
    // Writing is enabled so that an unchanged image shows that ModifyLayout itself held back, not
    // that writes were switched off.
    CBaseObj::m_writeEnable = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(*c.image + " style " + std::to_string(c.style) + " kind " +
                     std::to_string(c.dynamicKind));
        // The hash is taken before Build opens the image and compared after Forget, so a write
        // anywhere between the two fails the case.
        const std::string before = plat::testing::Sha256Of(*c.image);
        CDisk* disk = Build(*c.image);
        ASSERT_NE(disk, nullptr);
        _DISK_LAYOUT layout;
        // Zeroing the whole record leaves style and dynamicKind as the only inputs that differ
        // between cases.
        std::memset(&layout, 0, sizeof layout);
        layout.style = c.style;
        layout.dynamicKind = c.dynamicKind;
        EXPECT_EQ(disk->ModifyLayout(&layout), c.want);
        // A null layout must be refused on every image, including those where the call before it
        // succeeded.
        EXPECT_EQ(disk->ModifyLayout(nullptr), api::kEngBadParam);
        Forget();
        EXPECT_EQ(plat::testing::Sha256Of(*c.image), before) << "nothing written";
    }
}

}  // namespace
