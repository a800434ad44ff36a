// The partition bar in process, over Qt's offscreen platform: its delta and
// the sizes derived from it, the round trip with the size boxes, the slider
// and its keys, locking, the layer frames for the worked example, and disk
// records whose limits contradict each other.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>

#include "app/lk_disk.h"
#include "app/shell/lk_resize_controls_view.h"
#include "app/shell/lk_resize_slider.h"
#include "app/shell/lk_resize_view.h"
#include "app/shell/lk_resize_volume_layer.h"
#include "appkit/nib_loader.h"
#include "appkit/ns_application.h"
#include "appkit/ns_stepper.h"
#include "appkit/ns_text_field.h"
#include "appkit/ns_window.h"
#include "helper/state_blob.h"

namespace app {
namespace {

// Decimal gigabytes, not 2^30. The constant is unsigned, so a product such as -50 * GB wraps
// modulo 2^64 and becomes -50,000,000,000 again once it is converted to a signed delta;
// int64_t(GB) is used where the signed value itself is compared or computed with.
constexpr uint64_t GB = 1'000'000'000ULL;

// The application object has to exist before any test creates a view. googletest runs SetUp once,
// ahead of the first test.
class ShellEnvironment : public ::testing::Environment {
public:
    void SetUp() override { plat::NSApplication::sharedApplication(); }
};
// Registered during static initialisation, so it is in place before the tests are run whatever
// main does. googletest takes ownership of the environment and deletes it, so nothing here may.
[[maybe_unused]] const auto* const g_env =
    ::testing::AddGlobalTestEnvironment(new ShellEnvironment);

// The disk that most expectations are worked out from: 500 GB in all, 300 left and 200 right. The
// left side may shrink to 120 GB and grow to 450 GB, so delta runs from -180 GB to +150 GB, and
// the right side from 50 GB to 380 GB.
struct Record {
    uint64_t leftSize = 300 * GB;
    uint64_t leftSizeMin = 120 * GB;
    uint64_t leftSizeMax = 450 * GB;
    uint64_t leftUsed = 100 * GB;
    uint64_t rightSize = 200 * GB;
    uint64_t rightUsed = 40 * GB;
    std::string leftName = "Macintosh HD";
    std::string rightName = "BOOTCAMP";
};

// Builds the raw record and hands it to LkDisk as bytes. The record starts zeroed, so fields that
// are not set here, CSDeadweightSize among them, are 0; diskSize is derived, which keeps the two
// sides adding up to the whole disk.
std::shared_ptr<LkDisk> makeDisk(const Record& in) {
    lkDiskRecord r{};
    std::snprintf(r.leftName, sizeof r.leftName, "%s", in.leftName.c_str());
    std::snprintf(r.rightName, sizeof r.rightName, "%s", in.rightName.c_str());
    std::snprintf(r.leftBSDName, sizeof r.leftBSDName, "disk0s2");
    std::snprintf(r.rightBSDName, sizeof r.rightBSDName, "disk0s3");
    r.leftSize = in.leftSize;
    r.leftMinSize = in.leftSizeMin;
    r.leftMaxSize = in.leftSizeMax;
    r.leftUsed = in.leftUsed;
    r.rightSize = in.rightSize;
    r.rightUsed = in.rightUsed;
    r.diskSize = in.leftSize + in.rightSize;
    return std::make_shared<LkDisk>(reinterpret_cast<const uint8_t*>(&r));
}

// Counts the changes of one key and keeps the last new value.
class Counter : public plat::NSObject {
public:
    // Only the New option is asked for, so registering does not count as a change and count starts
    // at 0 even when the key already has a value.
    Counter(plat::NSObject* object, const std::string& key) : m_object(object), m_key(key) {
        object->addObserver(this, key, plat::NSKeyValueObservingOptionNew, nullptr);
    }
    // Reaches back into the observed object, so a Counter must be destroyed before it. Tests get
    // this by declaring the Counter as a local after the bar, or beside the fixture's bar, which
    // outlives the test body.
    ~Counter() override { m_object->removeObserver(this, m_key); }
    void observeValueForKeyPath(const std::string&, plat::NSObject*,
                                const plat::NSKeyValueChange& change, void*) override {
        ++count;
        last = change.newValue;
    }
    int count = 0;
    QVariant last;

private:
    plat::NSObject* m_object;
    std::string m_key;
};

// keyCode carries a Qt::Key value here, not a hardware key code.
plat::NSEvent keyEvent(int key) {
    plat::NSEvent e;
    e.type = plat::NSEventType::keyDown;
    e.keyCode = key;
    return e;
}

QRectF frameOf(const plat::CALayer* layer) {
    return layer->frame();
}

class ResizeBar : public ::testing::Test {
protected:
    // The worked example's bar: 642 points wide.
    std::unique_ptr<LkResizeView> m_bar =
        std::make_unique<LkResizeView>(plat::NSMakeRect(0, 0, 642, 120));
    // These accessors dereference m_bar, so they are valid only while the fixture holds the view.
    // A test that calls m_bar.release() has to go on with its own pointer.
    LkResizeView& bar() { return *m_bar; }
    LkResizeSlider& slider() { return *m_bar->slider(); }
    LkResizeControlsView& left() { return *m_bar->leftVolumeControls(); }
    LkResizeControlsView& right() { return *m_bar->rightVolumeControls(); }
};

// ---- Without a disk

TEST_F(ResizeBar, WithoutADiskSizesAreZeroAndNothingMoves) {
    Counter deltas(&bar(), "delta");
    EXPECT_EQ(bar().leftSize(), 0u);
    EXPECT_EQ(bar().rightSize(), 0u);
    // With no disk there are no limits to hold a typed size to, so both setters leave delta at 0
    // and notify nobody.
    bar().setLeftSize(200 * GB);
    bar().setRightSize(10 * GB);
    EXPECT_EQ(bar().delta(), 0);
    EXPECT_EQ(deltas.count, 0);
    EXPECT_FALSE(bar().canResize());
    bar().updateLayer();
    EXPECT_EQ(frameOf(bar().leftVolumeLayer()), QRectF());
    EXPECT_EQ(frameOf(bar().rightVolumeLayer()), QRectF());

    // After a disk is taken away the segments keep their last frames.
    // The background and border follow the bar's size all the same.
    bar().setFrameSize(plat::NSMakeSize(500, 100));
    // The layer's frame is in the bar's own coordinates: its origin stays at 0, 0, also when the
    // bar itself is moved to 5, 5 below.
    EXPECT_EQ(bar().layer()->frame(), QRectF(0, 0, 500, 100));
    bar().setFrame(plat::NSMakeRect(5, 5, 642, 120));
    EXPECT_EQ(bar().layer()->frame(), QRectF(0, 0, 642, 120));

    bar().setDisk(makeDisk({}));
    // Draws once with a disk so that there are real frames to compare with after the disk is gone.
    bar().updateLayer();
    const QRectF shown = frameOf(bar().leftVolumeLayer());
    bar().setDisk(nullptr);
    EXPECT_EQ(bar().leftSize(), 0u);
    // Nothing left to choose: the divider is off and the boxes hold 0.
    EXPECT_FALSE(slider().isEnabled());
    EXPECT_EQ(left().maxVolumeSize(), 0u);
    EXPECT_EQ(right().maxVolumeSize(), 0u);
    EXPECT_EQ(right().volumeSize(), 0u);
    // Neither a new delta nor another drawing may move the segments now, as there are no sizes to
    // lay them out from.
    bar().setDelta(-50 * GB);
    bar().updateLayer();
    EXPECT_EQ(frameOf(bar().leftVolumeLayer()), shown);
}

// ---- A disk

TEST_F(ResizeBar, ADiskConfiguresTheSliderAndTheBoxes) {
    bar().setDisk(makeDisk({}));
    // The slider holds the delta, not a size: 120 - 300 = -180 GB at one end and 450 - 300 = 150
    // GB at the other.
    EXPECT_EQ(slider().minValue(), -180e9);
    EXPECT_EQ(slider().maxValue(), 150e9);
    EXPECT_TRUE(slider().isEnabled());
    EXPECT_FALSE(slider().isHidden());
    EXPECT_EQ(left().minVolumeSize(), 120 * GB);
    EXPECT_EQ(left().maxVolumeSize(), 450 * GB);
    // The right limits mirror the left ones within the 500 GB total: 500 - 450 = 50 GB at least,
    // 500 - 120 = 380 GB at most.
    EXPECT_EQ(right().minVolumeSize(), 50 * GB);
    EXPECT_EQ(right().maxVolumeSize(), 380 * GB);
    EXPECT_EQ(left().usedSize(), 100 * GB);
    EXPECT_EQ(right().usedSize(), 40 * GB);
    EXPECT_EQ(left().volumeSize(), 300 * GB);
    EXPECT_EQ(right().volumeSize(), 200 * GB);
    EXPECT_EQ(bar().leftVolumeLayer()->title(), "Macintosh HD");
    EXPECT_EQ(bar().rightVolumeLayer()->title(), "BOOTCAMP");
    EXPECT_TRUE(bar().canResize());
}

TEST_F(ResizeBar, EveryNewDiskStartsFromNoChange) {
    Counter deltas(&bar(), "delta");
    Counter lefts(&bar(), "leftSize");
    bar().setDisk(makeDisk({}));
    EXPECT_EQ(deltas.count, 1);  // told, although delta was 0 already
    bar().setDelta(-30 * GB);
    EXPECT_EQ(slider().doubleValue(), -30e9);

    Record other;
    other.leftSize = 500 * GB;
    other.leftSizeMin = 200 * GB;
    other.leftSizeMax = 600 * GB;
    other.rightSize = 400 * GB;
    // Changing the disk also resets delta from -30 GB to 0. Observers must hear of that as a
    // single change, hence before + 1 below.
    const int before = deltas.count;
    bar().setDisk(makeDisk(other));
    EXPECT_EQ(bar().delta(), 0);
    EXPECT_EQ(slider().doubleValue(), 0);
    EXPECT_EQ(deltas.count, before + 1);
    EXPECT_EQ(lefts.last.toULongLong(), 500 * GB);
    EXPECT_EQ(left().volumeSize(), 500 * GB);
    EXPECT_EQ(right().volumeSize(), 400 * GB);
    // With 900 GB in all, the right side keeps 900 - 600 = 300 GB and can reach 900 - 200 = 700
    // GB.
    EXPECT_EQ(right().minVolumeSize(), 300 * GB);
    EXPECT_EQ(right().maxVolumeSize(), 700 * GB);
}

TEST_F(ResizeBar, TheDiskTravelsThroughABinding) {
    // The resize screen's "disk" drives the bar's.
    class Owner : public plat::NSObject {
    public:
        Owner() {
            defineKey("disk", [this] { return lkDiskToVariant(disk); });
        }
        void set(std::shared_ptr<LkDisk> d) {
            // The assignment runs inside changeValueForKey so that observers of "disk" are told.
            // The bar learns of the later nullptr only through this notification.
            changeValueForKey("disk", [&] { disk = std::move(d); });
        }
        std::shared_ptr<LkDisk> disk;
    } owner;
    auto first = makeDisk({});
    owner.set(first);
    bar().bind("disk", &owner, "disk");
    EXPECT_EQ(bar().disk(), first);
    EXPECT_EQ(bar().leftSize(), 300 * GB);
    owner.set(nullptr);
    EXPECT_EQ(bar().disk(), nullptr);
    EXPECT_EQ(bar().leftSize(), 0u);
    // Unbound while owner still exists: it is a local and is destroyed before the fixture's bar.
    bar().unbind("disk");
    // Something that is no disk is none.
    EXPECT_EQ(lkDiskFromVariant(QVariant(42)), nullptr);
}

TEST_F(ResizeBar, TypedSizesAreBoundedByTheDisksLimits) {
    bar().setDisk(makeDisk({}));
    // Each expected delta comes from the size after it has been held to its limits. For the left
    // side it is size - 300 GB; for the right side it is 200 GB - size, so 1 GB typed on the right
    // becomes 50 GB and gives 150 GB. The largest uint64_t values show that the bounding happens
    // before any subtraction could wrap.
    struct Case {
        const char* what;
        bool rightSide;
        uint64_t typed;
        int64_t delta;
    } cases[] = {
        {"left inside", false, 320 * GB + 1, 20 * int64_t(GB) + 1},
        {"left below the minimum", false, 5 * GB, -180 * int64_t(GB)},
        {"left zero", false, 0, -180 * int64_t(GB)},
        {"left above the maximum", false, 999 * GB, 150 * int64_t(GB)},
        {"left largest", false, std::numeric_limits<uint64_t>::max(), 150 * int64_t(GB)},
        {"right inside", true, 150 * GB, 50 * int64_t(GB)},
        {"right below its minimum", true, 1 * GB, 150 * int64_t(GB)},
        {"right above its maximum", true, 450 * GB, -180 * int64_t(GB)},
        {"right beyond the disk", true, std::numeric_limits<uint64_t>::max(), -180 * int64_t(GB)},
    };
    for (const Case& c : cases) {
        // Starts each case from a delta that is none of the expected ones, so a setter that did
        // nothing would be noticed.
        bar().setDelta(7);
        if (c.rightSide) {
            bar().setRightSize(c.typed);
        } else {
            bar().setLeftSize(c.typed);
        }
        EXPECT_EQ(bar().delta(), c.delta) << c.what;
        // Whatever is typed, bytes only move from one side to the other.
        EXPECT_EQ(bar().leftSize() + bar().rightSize(), 500 * GB) << c.what;
        EXPECT_EQ(left().volumeSize(), bar().leftSize()) << c.what;
        EXPECT_EQ(right().volumeSize(), bar().rightSize()) << c.what;
        EXPECT_EQ(slider().doubleValue(), double(c.delta)) << c.what;
    }
}

// ---- The round trip with the boxes

TEST_F(ResizeBar, OneDeltaChangePerEdit) {
    bar().setDisk(makeDisk({}));
    Counter deltas(&bar(), "delta");
    // Watches the box that is edited first: a second notification would mean that the bar had
    // written the size back into it.
    Counter rights(&right(), "volumeSize");

    // A size the user gives the right box moves the divider once; the left
    // box follows and what comes back is not stored again.
    right().setVolumeSize(150 * GB);
    EXPECT_EQ(deltas.count, 1);
    // The right side gave up 200 - 150 = 50 GB, so the left side grew by as much and delta is
    // positive.
    EXPECT_EQ(bar().delta(), 50 * int64_t(GB));
    EXPECT_EQ(left().volumeSize(), 350 * GB);
    EXPECT_EQ(rights.count, 1);

    left().setVolumeSize(200 * GB);
    EXPECT_EQ(deltas.count, 2);
    EXPECT_EQ(right().volumeSize(), 300 * GB);

    // The stepper's 10^9 bytes are one edit as well.
    right().stepper()->stepUp();
    EXPECT_EQ(deltas.count, 3);
    // The step adds 1 GB to the 300 GB left by the previous edit, which takes delta from -100 GB
    // to -101 GB.
    EXPECT_EQ(right().volumeSize(), 301 * GB);
    EXPECT_EQ(left().volumeSize(), 199 * GB);
    // The counts below are relative to this one, so that edits added above do not disturb them.
    const int afterStep = deltas.count;

    // The owner's changes: one each; the same value again is none.
    bar().setDelta(-10 * int64_t(GB));
    EXPECT_EQ(deltas.count, afterStep + 1);
    bar().setDelta(-10 * int64_t(GB));
    // 290 GB is 300 - 10, the delta already stored, so this second way of saying the same thing
    // must not notify either.
    bar().setLeftSize(290 * GB);
    EXPECT_EQ(deltas.count, afterStep + 1);
    EXPECT_EQ(left().volumeSize(), 290 * GB);
    EXPECT_EQ(right().volumeSize(), 210 * GB);

    // Written by key (a binding's way), the same holds.
    bar().setValueForKey(QVariant(qlonglong(-10 * int64_t(GB))), "delta");
    // delta -10 GB, left 290 GB and right 210 GB describe one and the same state, so these three
    // writes leave the count alone. The 200 GB written after them is the first real change and
    // brings delta back to 0.
    bar().setValueForKey(QVariant(qulonglong(290 * GB)), "leftSize");
    bar().setValueForKey(QVariant(qulonglong(210 * GB)), "rightSize");
    EXPECT_EQ(deltas.count, afterStep + 1);
    bar().setValueForKey(QVariant(qulonglong(200 * GB)), "rightSize");
    EXPECT_EQ(deltas.count, afterStep + 2);
    EXPECT_EQ(bar().delta(), 0);
}

TEST_F(ResizeBar, ATextTypedIntoABoxMovesTheDivider) {
    bar().setDisk(makeDisk({}));
    // Fixes the decimal separator, so that "150.5" is read the same on every machine.
    right().setLocale("en_US");
    Counter deltas(&bar(), "delta");
    right().sizeField()->setStringValue("150.5");
    // The handler is called directly, standing in for the notification that typing would cause.
    right().sizeFieldDidChange(right().sizeField());
    EXPECT_EQ(deltas.count, 1);
    EXPECT_EQ(bar().rightSize(), 150'500'000'000ULL);
    EXPECT_EQ(bar().leftSize(), 349'500'000'000ULL);
    EXPECT_EQ(slider().doubleValue(), 49.5e9);
    // Beyond the box's limit: the limit, the divider at its end.
    right().sizeField()->setStringValue("1000");
    right().sizeFieldDidChange(right().sizeField());
    EXPECT_EQ(deltas.count, 2);
    // The right box is held at 380 GB, its maximum, which is the left side's minimum: 200 - 380 =
    // -180 GB. A large right size therefore puts the divider at the slider's low end.
    EXPECT_EQ(bar().delta(), -180 * int64_t(GB));
    EXPECT_EQ(slider().doubleValue(), slider().minValue());
}

// ---- The slider

TEST_F(ResizeBar, DraggingTruncatesTowardZero) {
    bar().setDisk(makeDisk({}));
    // The fraction is dropped, not floored: -1234.7 gives -1234 where flooring would give -1235,
    // and -0.5 is no change at all.
    const struct {
        double value;
        int64_t delta;
    } cases[] = {{-1234.7, -1234},
                 {1234.7, 1234},
                 {-0.5, 0},
                 {-180e9, -180 * int64_t(GB)},
                 {150e9, 150 * int64_t(GB)}};
    for (const auto& c : cases) {
        // Setting the value and then running the action by hand stands in for a drag of the knob.
        slider().setDoubleValue(c.value);
        bar().sliderAction(&slider());
        EXPECT_EQ(bar().delta(), c.delta) << c.value;
        // The sum is done in signed arithmetic because delta may be negative, then turned back
        // into an unsigned size.
        EXPECT_EQ(left().volumeSize(), uint64_t(int64_t(300 * GB) + c.delta)) << c.value;
    }
}

TEST_F(ResizeBar, TheDividersEndsAreTheRecordsLimitsExactly) {
    // Sizes beyond 2^53 bytes: the slider's double limits round, the delta
    // must not go past the record's limits.
    Record r;
    r.leftSize = (1ULL << 60) + 1;
    r.leftSizeMin = 1;
    r.leftSizeMax = r.leftSize + (1ULL << 59) + 100;  // 2^59 + 100 rounds up
    r.leftUsed = 0;
    r.rightSize = 1ULL << 60;
    r.rightUsed = 0;
    bar().setDisk(makeDisk(r));
    ASSERT_TRUE(bar().canResize());
    // Makes sure that the rounding really occurs, or the checks below would prove nothing. Near
    // 2^59 doubles are 128 apart, so 2^59 + 100 becomes 2^59 + 128, and a delta taken straight
    // from the slider would be 28 bytes past the limit.
    ASSERT_GT(uint64_t(slider().maxValue()), r.leftSizeMax - r.leftSize);
    slider().keyDown(keyEvent(Qt::Key_End));
    EXPECT_EQ(bar().leftSize(), r.leftSizeMax);
    slider().keyDown(keyEvent(Qt::Key_Home));
    EXPECT_EQ(bar().leftSize(), r.leftSizeMin);
}

TEST_F(ResizeBar, KeysMoveTheDividerByGigabytesUpToTheLimits) {
    Record r;
    r.leftSize = 300 * GB + 123;  // the limits are no whole gigabytes away
    bar().setDisk(makeDisk(r));
    // Because of the extra 123 bytes the range runs from -180,000,000,123 to 149,999,999,877, so
    // neither limit can be reached by whole steps from 0.
    const int64_t lo = int64_t(r.leftSizeMin) - int64_t(r.leftSize);
    const int64_t hi = int64_t(r.leftSizeMax) - int64_t(r.leftSize);
    const struct {
        // The rows are cumulative, each one starting where the last ended: arrows move by 1 GB and
        // page keys by 10 GB. A step that would pass a limit stops on it, and the next step counts
        // from that limit, as in lo + 10 GB, without returning to whole gigabytes.
        int key;
        int64_t delta;
    } steps[] = {
        {Qt::Key_Right, 1 * int64_t(GB)},
        {Qt::Key_Right, 2 * int64_t(GB)},
        {Qt::Key_Left, 1 * int64_t(GB)},
        {Qt::Key_PageUp, 11 * int64_t(GB)},
        {Qt::Key_PageDown, 1 * int64_t(GB)},
        {Qt::Key_PageDown, -9 * int64_t(GB)},
        {Qt::Key_End, hi},
        {Qt::Key_Right, hi},
        {Qt::Key_PageUp, hi},
        {Qt::Key_Home, lo},
        {Qt::Key_Left, lo},
        {Qt::Key_PageDown, lo},
        {Qt::Key_PageUp, lo + 10 * int64_t(GB)},
    };
    for (const auto& s : steps) {
        slider().keyDown(keyEvent(s.key));
        EXPECT_EQ(bar().delta(), s.delta) << "key " << s.key;
        EXPECT_GE(bar().delta(), lo);
        EXPECT_LE(bar().delta(), hi);
    }
    // Home and End give the record's limits in both boxes.
    slider().keyDown(keyEvent(Qt::Key_End));
    EXPECT_EQ(left().volumeSize(), r.leftSizeMax);
    // 200 GB - 149,999,999,877 leaves 50,000,000,123 bytes, so the odd bytes show up on the right
    // side as well.
    EXPECT_EQ(right().volumeSize(), r.rightSize - (r.leftSizeMax - r.leftSize));
    slider().keyDown(keyEvent(Qt::Key_Home));
    EXPECT_EQ(left().volumeSize(), r.leftSizeMin);
}

TEST_F(ResizeBar, ScreenReadersSeeTheLeftSizeInBytes) {
    plat::NSView holder(plat::NSMakeRect(0, 0, 700, 200));
    // The fixture gives the bar up before it joins a parent view, so that two owners do not delete
    // it. m_bar is null from here on, and the local name hides the bar() accessor.
    LkResizeView* bar = m_bar.release();
    // The outlet name becomes the first part of the divider's description checked below.
    bar->setOutletName("resizeView");
    holder.addSubview(bar);
    bar->setDisk(makeDisk({}));
    LkResizeSlider* divider = bar->slider();
    EXPECT_EQ(divider->widget()->accessibleDescription().toStdString(), "resizeView/slider");
    // Accessibility values are the delta shifted by the disk's left size: 0 + 300 GB now, -180 +
    // 300 = 120 GB at the low end and 150 + 300 = 450 GB at the high end. Setting one goes the
    // other way, so 321 GB becomes a delta of 21 GB.
    EXPECT_EQ(divider->accessibilityValue(), 300e9);
    EXPECT_EQ(divider->accessibilityMinValue(), 120e9);
    EXPECT_EQ(divider->accessibilityMaxValue(), 450e9);
    divider->setAccessibilityValue(321e9);
    EXPECT_EQ(bar->delta(), 21 * int64_t(GB));
    EXPECT_EQ(divider->accessibilityValue(), 321e9);
    // Out of the limits: held there.
    divider->setAccessibilityValue(1e15);
    EXPECT_EQ(bar->leftSize(), 450 * GB);
    divider->setAccessibilityValue(-5);
    EXPECT_EQ(bar->leftSize(), 120 * GB);
    // Locked, a screen reader moves nothing either.
    bar->setLocked(true);
    divider->setAccessibilityValue(300e9);
    EXPECT_EQ(bar->leftSize(), 120 * GB);
}

TEST_F(ResizeBar, ADeltaFromOutsideIsStoredAsGivenWithoutWrappingTheSizes) {
    bar().setDisk(makeDisk({}));
    bar().setDelta(400 * int64_t(GB));  // beyond the slider's range
    EXPECT_EQ(bar().delta(), 400 * int64_t(GB));
    EXPECT_EQ(slider().doubleValue(), slider().maxValue());
    EXPECT_EQ(bar().leftSize(), 700 * GB);
    EXPECT_EQ(bar().rightSize(), 0u);  // not 2^64 - 200 GB
    bar().setDelta(std::numeric_limits<int64_t>::min());
    // 300 GB plus the most negative delta lies far below zero, and the size is held at 0 instead
    // of wrapping.
    EXPECT_EQ(bar().leftSize(), 0u);
    // The right side grows by 2^63 - 1 and not 2^63, because the most negative int64_t has no
    // positive counterpart of the same type.
    EXPECT_EQ(bar().rightSize(), 200 * GB + uint64_t(std::numeric_limits<int64_t>::max()));
    bar().setDelta(std::numeric_limits<int64_t>::max());
    EXPECT_EQ(bar().rightSize(), 0u);
}

TEST_F(ResizeBar, NoRoomToMoveDisablesTheSlider) {
    Record r;
    // Both limits equal the size, so the record is consistent but the range is empty, from 0 to 0.
    r.leftSizeMin = r.leftSizeMax = r.leftSize;
    bar().setDisk(makeDisk(r));
    EXPECT_EQ(slider().minValue(), 0);
    EXPECT_EQ(slider().maxValue(), 0);
    EXPECT_FALSE(slider().isEnabled());
    EXPECT_EQ(left().minVolumeSize(), left().maxVolumeSize());
    EXPECT_EQ(right().minVolumeSize(), right().maxVolumeSize());
    // Unlocking must not switch on a slider that has nowhere to go. The boxes do stay enabled,
    // unlike those of a record whose limits contradict each other.
    bar().setLocked(false);
    EXPECT_FALSE(slider().isEnabled());
    EXPECT_TRUE(left().controlsEnabled());
}

TEST_F(ResizeBar, LockingStopsTheSliderAndBothBoxes) {
    bar().setDisk(makeDisk({}));
    bar().setLocked(true);
    EXPECT_FALSE(slider().isEnabled());
    for (LkResizeControlsView* box : {&left(), &right()}) {
        EXPECT_FALSE(box->controlsEnabled());
        EXPECT_FALSE(box->sizeField()->isEnabled());
        EXPECT_FALSE(box->stepper()->isEnabled());
    }
    // The key goes straight to the slider's handler, so it is the disabled state that has to stop
    // it, not a lack of focus.
    slider().keyDown(keyEvent(Qt::Key_End));
    EXPECT_EQ(bar().delta(), 0);
    // A new disk keeps the lock.
    bar().setDisk(makeDisk({}));
    // setDisk works out the enabled state afresh, and the lock has to be part of that.
    EXPECT_FALSE(slider().isEnabled());
    bar().setLocked(false);
    EXPECT_TRUE(slider().isEnabled());
    for (LkResizeControlsView* box : {&left(), &right()}) {
        EXPECT_TRUE(box->controlsEnabled());
        EXPECT_TRUE(box->sizeField()->isEnabled());
    }
}

TEST_F(ResizeBar, LabelColourReachesBothBoxes) {
    const plat::NSColor red = plat::NSColor::colorWithCalibratedRed(1, 0, 0, 1);
    bar().setLabelColor(red);
    EXPECT_EQ(left().gbLabelColor().qColor(), red.qColor());
    EXPECT_EQ(right().gbLabelColor().qColor(), red.qColor());
}

// ---- Geometry

TEST_F(ResizeBar, LayersFollowTheLayoutOfTheWorkedExample) {
    bar().setDisk(makeDisk({}));
    // The 642 points less two margins of 20 and a gap of 2 leave 600 for 500 GB, or 1.2 points per
    // GB. At delta 0 the left side is 300 * 1.2 = 360 wide and the right one starts at 20 + 360 +
    // 2 = 382. At the limits the widths are 541 and 143, a point away from the plain 540 and 144;
    // the gap's centre is then at 562 and 164, each 10 points inside the slider's ends at 572 and
    // 154.
    const struct {
        int64_t delta;
        double leftWidth, rightLeading, rightWidth, leftUsed, rightUsed;
    } cases[] = {
        {0, 360, 382, 240, 120, 48},
        {-50 * int64_t(GB), 300, 322, 300, 120, 48},
        {150 * int64_t(GB), 541, 563, 59, 120, 48},
        {-180 * int64_t(GB), 143, 165, 457, 120, 48},
    };
    for (const auto& c : cases) {
        bar().setDelta(c.delta);
        // The segment frames are computed while drawing, so a drawing is forced before they are
        // read.
        bar().updateLayer();
        EXPECT_EQ(frameOf(bar().leftVolumeLayer()), QRectF(20, 36, c.leftWidth, 28)) << c.delta;
        EXPECT_EQ(frameOf(bar().rightVolumeLayer()), QRectF(c.rightLeading, 36, c.rightWidth, 28))
            << c.delta;
        // Used widths depend on the used bytes alone, 100 * 1.2 = 120 and 40 * 1.2 = 48, so moving
        // the divider must not change them.
        EXPECT_EQ(bar().leftVolumeLayer()->usedWidth(), c.leftUsed) << c.delta;
        EXPECT_EQ(bar().rightVolumeLayer()->usedWidth(), c.rightUsed) << c.delta;
        // The slider does not move: its knob does.
        EXPECT_EQ(slider().frame(), plat::NSMakeRect(154, 24, 418, 26)) << c.delta;
        // The threshold covers what a side must keep beyond its used bytes: 120 - 100 = 20 GB
        // gives 24 points on the left, and 50 - 40 = 10 GB gives 12 on the right.
        EXPECT_EQ(frameOf(bar().leftVolumeLayer()->thresholdArea().get()).width(), 24) << c.delta;
        EXPECT_EQ(frameOf(bar().rightVolumeLayer()->thresholdArea().get()).width(), 12) << c.delta;
        // The knob's centre sits in the gap between the segments.
        const plat::NSRect knob = slider().cell()->knobRectFlipped(slider().bounds());
        // The gap is 2 points wide and ends where the right segment starts, so its centre is one
        // point before that. Half a point is allowed for rounding.
        EXPECT_NEAR(slider().frame().origin.x + knob.origin.x + knob.size.width / 2,
                    c.rightLeading - 1, 0.5)
            << c.delta;
    }
    // The bar's own layer covers it, with its look.
    EXPECT_EQ(bar().layer()->frame(), QRectF(0, 0, 642, 120));
    EXPECT_EQ(bar().layer()->cornerRadius(), 4);
    EXPECT_EQ(bar().layer()->borderWidth(), 1);
}

TEST_F(ResizeBar, BoxesSitAtTheirPreferredSizesAboveTheBottomEdge) {
    bar().setDisk(makeDisk({}));
    bar().setFrame(plat::NSMakeRect(10, 10, 700, 130));
    const plat::NSSize l = left().preferredSize();
    const plat::NSSize r = right().preferredSize();
    // y grows downwards here, so a box that ends 14 points above the bottom edge starts at 130 -
    // 14 - height. The bar's own origin of 10, 10 plays no part, as the boxes are placed in its
    // coordinates.
    EXPECT_EQ(left().frame(), plat::NSMakeRect(20, 130 - 14 - l.height, l.width, l.height));
    EXPECT_EQ(right().frame(),
              plat::NSMakeRect(700 - 20 - r.width, 130 - 14 - r.height, r.width, r.height));
}

TEST_F(ResizeBar, ContentsScaleFollowsTheWindow) {
    plat::NSWindow window(plat::NSMakeRect(0, 0, 700, 200));
    LkResizeView* bar = m_bar.release();
    window.contentView()->addSubview(bar);
    const double scale = window.backingScaleFactor();
    // A scale no window is expected to have, so that the match below can only come from the call
    // under test.
    bar->leftVolumeLayer()->setContentsScale(7);
    bar->rightVolumeLayer()->setContentsScale(7);
    bar->viewDidChangeBackingProperties();
    EXPECT_EQ(bar->leftVolumeLayer()->contentsScale(), scale);
    EXPECT_EQ(bar->rightVolumeLayer()->contentsScale(), scale);
    // Checked against the outside setting only when the run provides one; otherwise agreement with
    // the window is enough.
    if (const char* expected = std::getenv("QT_SCALE_FACTOR")) {
        EXPECT_EQ(scale, std::atof(expected));
    }
}

TEST_F(ResizeBar, LayoutsKnowTheClass) {
    EXPECT_TRUE(plat::NSNib::isViewClassRegistered("LkResizeView"));
}

// ---- Records whose limits contradict each other

TEST_F(ResizeBar, AnInconsistentRecordIsShownAsRecordedAndCannotBeResized) {
    struct Case {
        const char* what;
        Record r;
    };
    // A minimum of 310 GB would make the lowest delta +10 GB, leaving the recorded state itself,
    // delta 0, outside the range. The 250 GB maximum in the next record does the same from the
    // other end, with a highest delta of -50 GB.
    Record below;  // leftSizeMin above leftSize
    below.leftSizeMin = 310 * GB;
    Record above;  // leftSizeMax below leftSize
    above.leftSizeMax = 250 * GB;
    // Growing from 300 to 600 GB would take 300 GB from a right side that has 200 GB, and its
    // minimum would fall below zero.
    Record beyond;  // the left side would grow by more than the right has
    beyond.leftSizeMax = 600 * GB;
    // Shrinking from 2^63 to 0 is a distance of 2^63, one more than the largest int64_t. The sizes
    // still add up within uint64_t, so only the delta is out of reach.
    Record huge;  // limits a signed delta cannot reach
    huge.leftSize = 1ULL << 63;
    huge.leftSizeMin = 0;
    huge.leftSizeMax = huge.leftSize + 1;
    huge.rightSize = 1ULL << 62;
    const Case cases[] = {{"min above size", below},
                          {"max below size", above},
                          {"max beyond the right side", beyond},
                          {"deltas beyond 63 bits", huge}};
    for (const Case& c : cases) {
        auto bar = std::make_unique<LkResizeView>(plat::NSMakeRect(0, 0, 642, 120));
        // canResize is false before a disk is set as well, so the count of 1 below means that
        // observers are told with the new disk even though the value stays false.
        Counter resizable(bar.get(), "canResize");
        bar->setDisk(makeDisk(c.r));
        EXPECT_FALSE(bar->canResize()) << c.what;
        EXPECT_EQ(resizable.count, 1) << c.what;
        EXPECT_EQ(bar->leftSize(), c.r.leftSize) << c.what;
        EXPECT_EQ(bar->rightSize(), c.r.rightSize) << c.what;
        EXPECT_EQ(bar->leftVolumeControls()->volumeSize(), c.r.leftSize) << c.what;
        EXPECT_EQ(bar->rightVolumeControls()->volumeSize(), c.r.rightSize) << c.what;
        // No divider and nothing to type.
        EXPECT_TRUE(bar->slider()->isHidden()) << c.what;
        EXPECT_FALSE(bar->slider()->isEnabled()) << c.what;
        EXPECT_EQ(bar->slider()->minValue(), 0) << c.what;
        EXPECT_EQ(bar->slider()->maxValue(), 0) << c.what;
        // Unlocking is not enough to enable the controls: an inconsistent record keeps them off by
        // itself.
        bar->setLocked(false);
        EXPECT_FALSE(bar->leftVolumeControls()->controlsEnabled()) << c.what;
        EXPECT_FALSE(bar->rightVolumeControls()->sizeField()->isEnabled()) << c.what;
        // Tries the bar's two setters and a box's own setter, since each is a separate way to
        // reach delta.
        bar->setLeftSize(c.r.leftSize - 1);
        bar->setRightSize(1);
        bar->rightVolumeControls()->setVolumeSize(c.r.rightSize / 2);
        EXPECT_EQ(bar->delta(), 0) << c.what;
        // Drawn in proportion, inside the bar.
        bar->updateLayer();
        const QRectF l = frameOf(bar->leftVolumeLayer());
        const QRectF r = frameOf(bar->rightVolumeLayer());
        EXPECT_EQ(l.left(), 20) << c.what;
        // The right segment ends at the margin, 642 - 20 = 622, however far apart the two sizes
        // are.
        EXPECT_EQ(r.right(), 622) << c.what;
        EXPECT_EQ(r.left() - l.right(), 2) << c.what;
        EXPECT_GE(l.width(), 0) << c.what;
        EXPECT_GE(r.width(), 0) << c.what;
        // The used part is held within its segment, so it cannot be drawn over the gap or the
        // neighbour.
        EXPECT_LE(bar->leftVolumeLayer()->usedWidth(), l.width()) << c.what;
        EXPECT_LE(bar->rightVolumeLayer()->usedWidth(), r.width()) << c.what;
        EXPECT_GE(bar->rightVolumeLayer()->usedWidth(), 0) << c.what;

        // A consistent disk afterwards is resizable again.
        bar->setDisk(makeDisk({}));
        EXPECT_TRUE(bar->canResize()) << c.what;
        EXPECT_EQ(resizable.count, 2) << c.what;
        EXPECT_FALSE(bar->slider()->isHidden()) << c.what;
        EXPECT_TRUE(bar->leftVolumeControls()->controlsEnabled()) << c.what;
    }
}

TEST_F(ResizeBar, AnEmptyRecordDrawsWithoutDividingByZero) {
    Record empty;
    // Both sides are 0, so a share of the total would be 0 / 0. The result of that is NaN, which
    // the isfinite checks below would catch in a position or a width.
    empty.leftSize = empty.leftSizeMin = empty.leftSizeMax = empty.leftUsed = 0;
    empty.rightSize = empty.rightUsed = 0;
    bar().setDisk(makeDisk(empty));
    bar().updateLayer();
    const QRectF l = frameOf(bar().leftVolumeLayer());
    const QRectF r = frameOf(bar().rightVolumeLayer());
    for (double v : {l.x(), l.width(), r.x(), r.width()}) {
        EXPECT_TRUE(std::isfinite(v));
    }
    EXPECT_GE(l.width(), 0);
    EXPECT_GE(r.width(), 0);
}

}  // namespace
}  // namespace app
