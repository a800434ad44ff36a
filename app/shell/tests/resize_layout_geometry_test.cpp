// The partition bar's geometry: the worked disk on a 642-point bar and its
// variants, the clamping of the input, and records no layout may take.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "app/lk_disk.h"
#include "app/shell/lk_resize_layout.h"
#include "helper/state_blob.h"

using app::InputPartitionsLayout;
using app::LkResizeBasicHorizontalLayout;

namespace {

constexpr uint64_t kGB = 1000000000ull;

struct Disk {
    uint64_t left, min, max, used, right, rightUsed;
};

// The worked disk: 300 GB left (120 to 450), 100 GB used; 200 GB right,
// 40 GB used.
constexpr Disk kSample{300 * kGB, 120 * kGB, 450 * kGB, 100 * kGB, 200 * kGB, 40 * kGB};

InputPartitionsLayout input(const Disk& d) {
    return InputPartitionsLayout::init(d.left, d.min, d.max, d.used, d.right, d.rightUsed);
}

LkResizeBasicHorizontalLayout layout(const Disk& d, int64_t delta, double width = 642) {
    return LkResizeBasicHorizontalLayout(input(d), delta, plat::NSMakeRect(0, 0, width, 28));
}

}  // namespace

TEST(ResizeLayout, WorkedDiskAndItsVariants) {
    struct Case {
        const char* what;
        Disk disk;
        int64_t delta;
        double sliderLeading, sliderTrailing, knob;
        double leftWidth, rightLeading, rightWidth;
        double leftUsed, rightUsed, leftThreshold, rightThreshold;
    };
    const int64_t g = static_cast<int64_t>(kGB);
    const Case cases[] = {
        {"as it is", kSample, 0, 164, 562, 381, 360, 382, 240, 120, 48, 24, 12},
        {"50 GB smaller", kSample, -50 * g, 164, 562, 321, 300, 322, 300, 120, 48, 24, 12},
        {"at the maximum", kSample, 150 * g, 164, 562, 562, 541, 563, 59, 120, 48, 24, 12},
        {"at the minimum", kSample, -180 * g, 164, 562, 164, 143, 165, 457, 120, 48, 24, 12},
        // The range is made one byte wide below the only size there is.
        {"min = size = max",
         {300 * kGB, 300 * kGB, 300 * kGB, 100 * kGB, 200 * kGB, 40 * kGB},
         0,
         380,
         382,
         382,
         361,
         383,
         239,
         120,
         48,
         240,
         192},
        // Used above size: the whole side is used, as wide as its segment.
        {"left used above size",
         {300 * kGB, 120 * kGB, 450 * kGB, 400 * kGB, 200 * kGB, 40 * kGB},
         0,
         164,
         562,
         381,
         360,
         382,
         240,
         360,
         48,
         -216,
         12},
        {"right used above size",
         {300 * kGB, 120 * kGB, 450 * kGB, 100 * kGB, 200 * kGB, 900 * kGB},
         0,
         164,
         562,
         381,
         360,
         382,
         240,
         120,
         240,
         24,
         -180},
        // A used part never runs past its segment's end.
        {"full left side at the minimum",
         {300 * kGB, 120 * kGB, 450 * kGB, 300 * kGB, 200 * kGB, 40 * kGB},
         -180 * g,
         164,
         562,
         164,
         143,
         165,
         457,
         143,
         48,
         1,
         12},
        {"full right side at the maximum",
         {300 * kGB, 120 * kGB, 450 * kGB, 100 * kGB, 200 * kGB, 200 * kGB},
         150 * g,
         164,
         562,
         562,
         541,
         563,
         59,
         120,
         59,
         24,
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto l = layout(c.disk, c.delta);
        EXPECT_EQ(l.leftVolumeLeading(), 20);
        EXPECT_EQ(l.rightVolumeTrailing(), 622);
        EXPECT_EQ(l.sliderLeading(), c.sliderLeading);
        EXPECT_EQ(l.sliderTrailing(), c.sliderTrailing);
        EXPECT_EQ(l.sliderWidth(), c.sliderTrailing - c.sliderLeading);
        EXPECT_EQ(l.knobPosition(), c.knob);
        EXPECT_EQ(l.leftVolumeTrailing(), c.knob - 1);
        EXPECT_EQ(l.leftVolumeWidth(), c.leftWidth);
        EXPECT_EQ(l.rightVolumeLeading(), c.rightLeading);
        EXPECT_EQ(l.rightVolumeWidth(), c.rightWidth);
        EXPECT_EQ(l.leftUsedWidth(), c.leftUsed);
        EXPECT_EQ(l.rightUsedWidth(), c.rightUsed);
        EXPECT_EQ(l.leftThresholdWidth(), c.leftThreshold);
        EXPECT_EQ(l.rightThresholdWidth(), c.rightThreshold);
    }
}

TEST(ResizeLayout, DividerMovesWithTheLeftSizeAndIsNotClamped) {
    // One point of travel is 330 GB / 398 of left size; each step of a
    // gigabyte moves the divider by at most one point, never backwards.
    double last = layout(kSample, -180 * static_cast<int64_t>(kGB)).knobPosition();
    for (int64_t gb = -179; gb <= 150; ++gb) {
        const double x = layout(kSample, gb * static_cast<int64_t>(kGB)).knobPosition();
        EXPECT_GE(x, last) << gb;
        EXPECT_LE(x - last, 2) << gb;
        last = x;
    }
    // Outside the slider's range the divider goes past its ends.
    EXPECT_LT(layout(kSample, -200 * static_cast<int64_t>(kGB)).knobPosition(), 164);
    EXPECT_GT(layout(kSample, 200 * static_cast<int64_t>(kGB)).knobPosition(), 562);
}

TEST(ResizeLayout, InputIsClampedToItsOwnInvariants) {
    struct Case {
        const char* what;
        Disk given;
        Disk clamped;
    };
    const Case cases[] = {
        {"already sound", kSample, kSample},
        {"minimum above size", {300, 350, 450, 100, 200, 40}, {300, 300, 450, 100, 200, 40}},
        {"maximum below size", {300, 120, 250, 100, 200, 40}, {300, 120, 300, 100, 200, 40}},
        {"used above size", {300, 120, 450, 301, 200, 201}, {300, 120, 450, 300, 200, 200}},
        {"everything zero", {0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto in = input(c.given);
        EXPECT_EQ(in.leftSize, c.clamped.left);
        EXPECT_EQ(in.leftSizeMin, c.clamped.min);
        EXPECT_EQ(in.leftSizeMax, c.clamped.max);
        EXPECT_EQ(in.leftUsed, c.clamped.used);
        EXPECT_EQ(in.rightSize, c.clamped.right);
        EXPECT_EQ(in.rightUsed, c.clamped.rightUsed);
    }
}

namespace {

lkDiskRecord recordOf(const Disk& d) {
    lkDiskRecord r{};
    std::strcpy(r.diskName, "Disk");
    std::strcpy(r.leftName, "Macintosh HD");
    std::strcpy(r.leftBSDName, "disk0s2");
    std::strcpy(r.rightName, "BOOTCAMP");
    std::strcpy(r.rightBSDName, "disk0s4");
    r.leftSize = d.left;
    r.leftMinSize = d.min;
    r.leftMaxSize = d.max;
    r.leftUsed = d.used;
    r.rightSize = d.right;
    r.rightUsed = d.rightUsed;
    r.diskSize = d.left + d.right;
    return r;
}

}  // namespace

TEST(ResizeLayout, RecordsThatBreakTheInvariantAreRefused) {
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    struct Case {
        const char* what;
        Disk disk;
        bool consistent;
        bool drawable;
    };
    // drawable: what is left after the input's clamping, which mends the
    // order of the left values but not the right side's limit.
    const Case cases[] = {
        {"the worked disk", kSample, true, true},
        {"the left side can take all of the right", {300, 120, 500, 0, 200, 0}, true, true},
        {"one byte more than the right side has", {300, 120, 501, 0, 200, 0}, false, false},
        {"minimum above size", {300, 301, 450, 0, 200, 0}, false, true},
        {"size above maximum", {300, 120, 299, 0, 200, 0}, false, true},
        // leftSize - leftSizeMin or leftSizeMax - leftSize would wrap here.
        {"size above maximum, nothing on the right", {kMax, 0, 1, 0, 0, 0}, false, true},
        {"maximum far above, tiny right side", {1, 0, kMax, 0, 5, 0}, false, false},
        {"min = size = max", {300, 300, 300, 0, 0, 0}, true, true},
        {"an empty left side", {0, 0, 0, 0, 200, 0}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(
            app::lkResizeRecordIsConsistent(c.disk.left, c.disk.min, c.disk.max, c.disk.right),
            c.consistent);
        // Through the disk record, field by field as the helper sends it.
        const lkDiskRecord r = recordOf(c.disk);
        const app::LkDisk disk(reinterpret_cast<const uint8_t*>(&r));
        EXPECT_EQ(app::lkResizeRecordIsConsistent(disk), c.consistent);
        EXPECT_EQ(InputPartitionsLayout::init(disk).isDrawable(), c.drawable);
    }
}

TEST(ResizeLayout, ExtremeRecordsGiveFinitePositions) {
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    constexpr int64_t kLow = std::numeric_limits<int64_t>::min();
    constexpr int64_t kHigh = std::numeric_limits<int64_t>::max();
    struct Case {
        const char* what;
        Disk disk;
        int64_t delta;
        double width;
    };
    const Case cases[] = {
        {"an empty disk", {0, 0, 0, 0, 0, 0}, 0, 642},
        {"a one-byte left side", {1, 1, 1, 1, 0, 0}, 0, 642},
        {"sizes whose sum passes 64 bits", {kMax - 50, kMax / 2, kMax, kMax, 100, 100}, 0, 642},
        {"the lowest delta", kSample, kLow, 642},
        {"the highest delta", kSample, kHigh, 642},
        {"a bar not yet laid out", kSample, 0, 0},
        {"a bar exactly as wide as its margins", {0, 0, 0, 0, 0, 0}, 0, 42},
        {"a record breaking the right side's limit", {300, 120, 900, 0, 200, 0}, 0, 642},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto l = layout(c.disk, c.delta, c.width);
        for (double v : {l.leftVolumeLeading(), l.leftUsedWidth(), l.sliderLeading(),
                         l.knobPosition(), l.sliderTrailing(), l.rightUsedWidth(),
                         l.rightVolumeTrailing(), l.leftThresholdWidth(), l.rightThresholdWidth()})
            EXPECT_TRUE(std::isfinite(v)) << v;
    }
    // The sum of the two sides is taken without wrapping: half the disk is
    // the left minimum, and the left side ends at the right margin.
    const auto big = layout({kMax - 50, kMax / 2, kMax, kMax, 100, 100}, 0);
    EXPECT_EQ(big.sliderLeading(), 320);
    EXPECT_EQ(big.sliderTrailing(), 622);
    EXPECT_EQ(big.knobPosition(), 622);
}
