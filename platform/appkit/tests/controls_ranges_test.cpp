/*
 * Checks that a slider, a stepper and a progress indicator keep their values inside the set range
 * and report the same numbers to screen readers. Each test sets a range, changes the value by
 * mouse, key, method call or accessibility interface, and reads it back from the control. Where a
 * model is bound, a change must also travel between model and control. The range is set before the
 * values it is meant to clamp.
 */
#include <gtest/gtest.h>

#include <QAccessible>
#include <cmath>
#include <limits>

#include "appkit/ns_progress_indicator.h"
#include "appkit/ns_slider.h"
#include "appkit/ns_stepper.h"
#include "controls_kit.h"

namespace plat {
namespace {

using testing::Model;
using testing::postMouse;
using testing::Shown;

// Null means that the widget has no accessible interface, or has one without a value. The result
// belongs to Qt and must not be deleted.
QAccessibleValueInterface* valueOf(NSView* view) {
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(view->widget());
    return a ? a->valueInterface() : nullptr;
}

// Byte counts far beyond an int: 5 TB disks, volumes moved by single bytes.
constexpr double kDisk = 5e12;

TEST(Slider, HoldsByteCountsAsDoubles) {
    Model model;
    auto* slider = new NSSlider(NSMakeRect(0, 0, 216, 24));
    slider->setMinValue(2.0 * (1LL << 33));
    slider->setMaxValue(kDisk);
    slider->setDoubleValue(kDisk - 1);
    // 5e12 - 1 is a whole number below 2^53, so a double holds it exactly; passing through an int
    // or a float would lose it.
    EXPECT_EQ(slider->doubleValue(), kDisk - 1) << "one byte below the top stays distinct";
    slider->setDoubleValue(kDisk * 2);
    EXPECT_EQ(slider->doubleValue(), kDisk) << "clamped";
    // NaN compares false with every number, so checks against minimum and maximum alone need not
    // stop it. The clamped value set before must survive.
    slider->setDoubleValue(std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(slider->doubleValue(), kDisk) << "NaN is refused";
    slider->bind(NSValueBinding, &model, "value");
    slider->setTarget(&model);
    slider->setAction("changed:");
    Shown shown(slider);

    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(slider->widget());
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->role(), QAccessible::Slider);
    QAccessibleValueInterface* v = valueOf(slider);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->maximumValue().toDouble(), kDisk);
    EXPECT_EQ(v->minimumValue().toDouble(), 2.0 * (1LL << 33));
    EXPECT_EQ(v->currentValue().toDouble(), kDisk);

    // A screen reader's change is a user's change.
    v->setCurrentValue(3.25e12);
    EXPECT_EQ(slider->doubleValue(), 3.25e12);
    EXPECT_EQ(model.value.toDouble(), 3.25e12);
    EXPECT_EQ(model.actions, 1);

    // Both ends of the track give the exact extremes.
    QWidget* w = slider->widget();
    // Move and release are queued before the press, which handles them while it tracks the mouse.
    // That is why a press at x = 0 ends at the maximum: the queued move to x = 300, past the
    // 216-wide control, comes after it.
    postMouse(w, QEvent::MouseMove, QPoint(300, 12), Qt::LeftButton);
    postMouse(w, QEvent::MouseButtonRelease, QPoint(300, 12), Qt::NoButton);
    QTest::mousePress(w, Qt::LeftButton, Qt::NoModifier, QPoint(0, 12));
    EXPECT_EQ(slider->doubleValue(), kDisk);
    EXPECT_EQ(model.value.toDouble(), kDisk);
    postMouse(w, QEvent::MouseButtonRelease, QPoint(0, 12), Qt::NoButton);
    QTest::mousePress(w, Qt::LeftButton, Qt::NoModifier, QPoint(0, 12));
    EXPECT_EQ(slider->doubleValue(), 2.0 * (1LL << 33));
    // The middle of the track is the middle of the range.
    postMouse(w, QEvent::MouseButtonRelease, QPoint(108, 12), Qt::NoButton);
    QTest::mousePress(w, Qt::LeftButton, Qt::NoModifier, QPoint(108, 12));
    // The midpoint is (5e12 + 17179869184) / 2, about 2.509e12. The tolerance of 2.5e10 is about
    // half a percent of the range, roughly one pixel of travel.
    EXPECT_NEAR(slider->doubleValue(), (kDisk + 2.0 * (1LL << 33)) / 2, kDisk / 200);

    slider->setEnabled(false);
    int before = model.actions;
    v->setCurrentValue(4e12);
    EXPECT_EQ(model.actions, before) << "a disabled slider takes no change";
}

TEST(Slider, TickMarksAndKeys) {
    NSSlider slider(NSMakeRect(0, 0, 200, 24));
    slider.setMinValue(0);
    slider.setMaxValue(100);
    // Five marks include both ends of 0 to 100, so they lie 100 / (5 - 1) = 25 apart.
    slider.cell()->setNumberOfTickMarks(5);
    EXPECT_EQ(slider.cell()->tickMarkValueAtIndex(3), 75);
    EXPECT_EQ(slider.cell()->closestTickMarkValueToValue(60), 50);
    slider.cell()->setAllowsTickMarkValuesOnly(true);
    // 63 is 13 away from 50 but 12 from 75, so it snaps up. Left then moves a whole mark, to 50.
    slider.setDoubleValue(63);
    EXPECT_EQ(slider.doubleValue(), 75);
    NSEvent key;
    key.type = NSEventType::keyDown;
    key.keyCode = Qt::Key_Left;
    slider.keyDown(key);
    EXPECT_EQ(slider.doubleValue(), 50);
    EXPECT_DOUBLE_EQ(valueOf(&slider)->minimumStepSize().toDouble(), 25);

    // Upright, the minimum is at the bottom.
    NSSliderCell upright;
    upright.setVertical(true);
    upright.setMaxValue(10);
    const NSRect frame = NSMakeRect(0, 0, 24, 116);
    // Point y grows downwards. Mapping y over the full 116 would give about 0.086 at y = 115, so
    // an exact 0 needs a track that stops short of the frame's edges.
    EXPECT_EQ(upright.valueForPoint({12, 115}, frame), 0);
    EXPECT_EQ(upright.valueForPoint({12, 0}, frame), 10);
    EXPECT_DOUBLE_EQ(upright.valueForPoint({12, 58}, frame), 5);
}

TEST(Stepper, StepsClampAndWrap) {
    // Declared before the stepper so that it outlives the control that is bound to it and targets
    // it.
    Model model;
    NSStepper stepper(NSMakeRect(0, 0, 19, 27));
    stepper.setMinValue(1);
    stepper.setMaxValue(4);
    stepper.setIncrement(1.5);
    stepper.setTarget(&model);
    stepper.setAction("changed:");
    stepper.bind(NSValueBinding, &model, "value");
    EXPECT_EQ(stepper.doubleValue(), 1) << "the old value clamped into the new range";
    // 1 goes to 2.5, then to 4. A third step would reach 5.5 and is held at 4, yet it still sends
    // its action, hence three actions below.
    stepper.stepUp();
    stepper.stepUp();
    EXPECT_EQ(stepper.doubleValue(), 4);
    stepper.stepUp();
    EXPECT_EQ(stepper.doubleValue(), 4) << "no wrap: held at the top";
    EXPECT_EQ(model.actions, 3);
    EXPECT_EQ(model.value.toDouble(), 4);
    stepper.setValueWraps(true);
    // Wrapping lands on the opposite end itself and carries no remainder over: 5.5 becomes 1, and
    // the step down to -0.5 becomes 4.
    stepper.stepUp();
    EXPECT_EQ(stepper.doubleValue(), 1);
    stepper.stepDown();
    EXPECT_EQ(stepper.doubleValue(), 4);

    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(stepper.widget());
    EXPECT_EQ(a->role(), QAccessible::SpinBox);
    EXPECT_EQ(a->valueInterface()->maximumValue().toDouble(), 4);
    EXPECT_EQ(a->valueInterface()->minimumStepSize().toDouble(), 1.5);
}

TEST(ProgressIndicator, ClampsAndShowsItsValueToReaders) {
    NSProgressIndicator progress(NSMakeRect(0, 0, 200, 20));
    EXPECT_TRUE(progress.isIndeterminate());
    progress.setIndeterminate(false);
    progress.setMaxValue(1e12);
    progress.setDoubleValue(2.5e11);
    progress.incrementBy(1e12);
    EXPECT_EQ(progress.doubleValue(), 1e12);
    progress.setMinValue(-5);
    progress.setDoubleValue(-10);
    EXPECT_EQ(progress.doubleValue(), -5);
    EXPECT_TRUE(progress.setValueForKey(42.0, "doubleValue"));
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(progress.widget());
    EXPECT_EQ(a->role(), QAccessible::ProgressBar);
    EXPECT_EQ(a->valueInterface()->currentValue().toDouble(), 42);
    EXPECT_EQ(a->valueInterface()->maximumValue().toDouble(), 1e12);
    // Bound to a model's count, as a progress screen follows its operation.
    Model model;
    // Set before binding, because bind itself must pull the current value into the control.
    model.value = 10.0;
    progress.bind(NSValueBinding, &model, "value");
    EXPECT_EQ(progress.doubleValue(), 10);
    model.setValueForKey(55.5, "value");
    EXPECT_EQ(progress.doubleValue(), 55.5);
    // The model is declared after the indicator and so is destroyed first; the binding has to end
    // before that.
    progress.unbind(NSValueBinding);
    progress.startAnimation(nullptr);
    EXPECT_TRUE(progress.isAnimating());
    progress.stopAnimation(nullptr);
    EXPECT_FALSE(progress.isAnimating());
}

}  // namespace
}  // namespace plat
