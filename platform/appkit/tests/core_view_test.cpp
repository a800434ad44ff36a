// Views over Qt widgets: the tree, drawing, appearance and what the
// accessibility bridge is given.
#include <gtest/gtest.h>

#include <QImage>
#include <QPushButton>

#include "appkit/ns_application.h"
#include "appkit/ns_view.h"
#include "appkit/ns_window.h"

namespace plat {
namespace {

// Fills itself with one color and counts its draws, so that a test can check both that drawing
// happened and which pixels it reached.
class Filled : public NSView {
public:
    explicit Filled(NSRect frame, NSColor color, CGFloat radius = 0)
        : NSView(frame), m_color(color), m_radius(radius) {}
    void drawRect(NSRect dirty) override {
        ++draws;
        m_color.setFill();
        // A plain rectangle may fill just the dirty part. The rounded shape has to be built from
        // the full bounds, because its corners depend on the whole view and not on the part being
        // redrawn.
        if (m_radius == 0) {
            NSRectFill(dirty);
        } else {
            NSBezierPath::bezierPathWithRoundedRect(bounds(), m_radius, m_radius).fill();
        }
    }
    int draws = 0;

private:
    NSColor m_color;
    CGFloat m_radius;
};

// Reports its destruction through a counter that lives outside it, and so can be read after the
// view is gone.
class Destroyed : public NSView {
public:
    explicit Destroyed(int* count) : m_count(count) {}
    ~Destroyed() override { ++*m_count; }
    int* m_count;
};

TEST(View, OwnsItsSubviewsAndStacksThemInOrder) {
    NSApplication::sharedApplication();
    int gone = 0;
    auto root = std::make_unique<NSView>(NSMakeRect(0, 0, 100, 100));
    auto* a = new Destroyed(&gone);
    auto* b = new Destroyed(&gone);
    auto* c = new Destroyed(&gone);
    root->addSubview(a);
    root->addSubview(b);
    // With no sibling given, below means below all of them, so the order becomes c, a, b.
    root->addSubview(c, NSWindowOrderingMode::below, nullptr);
    // Here a is already a subview, so it is moved and not added twice. Its place right above c is
    // the one it had, and the order stays c, a, b.
    root->addSubview(a, NSWindowOrderingMode::above, c);  // moves a
    EXPECT_EQ(root->subviews(), (std::vector<NSView*>{c, a, b}));
    // Qt's stacking follows: the last child is on top.
    QList<QWidget*> kids;
    // The children of a QObject need not all be widgets, so the others are filtered out before
    // counting.
    for (QObject* o : root->widget()->children()) {
        if (auto* w = qobject_cast<QWidget*>(o)) {
            kids.push_back(w);
        }
    }
    ASSERT_EQ(kids.size(), 3);
    EXPECT_EQ(kids.last(), b->widget());
    // A view cannot become its own descendant's subview.
    a->addSubview(root.get());
    // The request was ignored: root is still at the top, and no cycle was made that would break
    // ownership.
    EXPECT_EQ(root->superview(), nullptr);
    // Removal hands ownership back to the caller. That is why destroying root takes only a and c,
    // for a count of 2, and b needs its own delete to reach 3.
    b->removeFromSuperview();
    EXPECT_EQ(root->subviews().size(), 2u);
    EXPECT_EQ(b->superview(), nullptr);
    root.reset();
    EXPECT_EQ(gone, 2);
    delete b;
    EXPECT_EQ(gone, 3);
}

TEST(View, DrawRectPaintsIntoTheWidget) {
    NSApplication::sharedApplication();
    NSWindow window(NSMakeRect(0, 0, 60, 40));
    auto* square = new Filled(NSMakeRect(0, 0, 30, 40), NSColor::colorWithRed(1, 0, 0, 1));
    auto* round = new Filled(NSMakeRect(30, 0, 30, 40), NSColor::colorWithRed(0, 0, 1, 1), 10);
    window.contentView()->addSubview(square);
    window.contentView()->addSubview(round);
    // Rendering into a pixmap needs no visible window, so the test never shows one.
    QImage image = window.contentView()->widget()->grab().toImage();
    EXPECT_GT(square->draws, 0);
    // The two views are 30 wide and lie side by side, from x 0 and from x 30. The points at x 15
    // and x 45 are their middles, well away from edges and corners.
    EXPECT_EQ(image.pixelColor(15, 20), QColor(255, 0, 0));
    EXPECT_EQ(image.pixelColor(45, 20), QColor(0, 0, 255));
    // The rounded corner leaves the content view's background there.
    EXPECT_NE(image.pixelColor(30, 0), QColor(0, 0, 255));
}

TEST(View, AccessibleDescriptionIsOutletPathAndAction) {
    NSApplication::sharedApplication();
    NSView root(NSMakeRect(0, 0, 200, 100));
    auto* group = new NSView(NSMakeRect(0, 0, 200, 100));
    auto* field = new NSControl(NSMakeRect(0, 0, 50, 20));
    auto* button = new NSControl(NSMakeRect(60, 0, 50, 20));
    auto* anonymous = new NSControl(NSMakeRect(120, 0, 50, 20));
    root.addSubview(group);
    group->addSubview(field);
    group->addSubview(button);
    group->addSubview(anonymous);
    // Names and actions are set after the tree is built, so the descriptions must be worked out
    // again when an ancestor's name changes, not just when a view is added.
    group->setOutletName("leftVolumeControls");
    field->setOutletName("sizeField");
    button->setOutletName("modeSelector");
    button->setAction("modeSelected:");
    anonymous->setAction("continuePressed:");
    EXPECT_EQ(field->widget()->accessibleDescription(), "leftVolumeControls/sizeField");
    EXPECT_EQ(button->widget()->accessibleDescription(),
              "leftVolumeControls/modeSelector modeSelected:");
    // Without a name of its own, the view keeps its superview's path, followed by its action.
    EXPECT_EQ(anonymous->widget()->accessibleDescription(), "leftVolumeControls continuePressed:");
    // Moving a view elsewhere rewrites its path.
    root.addSubview(button);
    EXPECT_EQ(button->widget()->accessibleDescription(), "modeSelector modeSelected:");
    // A description set by hand takes the place of the computed one.
    root.setAccessibilityDescription("IntroViewController");
    EXPECT_EQ(root.widget()->accessibleDescription(), "IntroViewController");
    field->setAccessibilityLabel("Size");
    EXPECT_EQ(field->widget()->accessibleName(), "Size");
}

TEST(View, AppearanceIsInheritedFromSuperviewsThenWindow) {
    NSApplication::sharedApplication();
    NSWindow window;
    auto* outer = new NSView();
    auto* inner = new NSView();
    window.contentView()->addSubview(outer);
    outer->addSubview(inner);
    // The default when neither the view, its superviews nor the window has an appearance set.
    EXPECT_EQ(inner->effectiveAppearance().name(), NSAppearanceNameAqua);
    window.setAppearance(NSAppearance(NSAppearanceNameVibrantDark));
    EXPECT_EQ(inner->effectiveAppearance().name(), NSAppearanceNameVibrantDark);
    // The nearest setting wins: outer lies between inner and the window, so it hides the window's
    // dark appearance.
    outer->setAppearance(NSAppearance(NSAppearanceNameVibrantLight));
    EXPECT_EQ(inner->effectiveAppearance().name(), NSAppearanceNameVibrantLight);
    EXPECT_EQ(inner->window(), &window);
}

TEST(View, PointsConvertBetweenViewsOfOneWindow) {
    NSApplication::sharedApplication();
    NSWindow window(NSMakeRect(0, 0, 300, 200));
    auto* a = new NSView(NSMakeRect(10, 20, 100, 100));
    auto* b = new NSView(NSMakeRect(5, 7, 50, 50));
    window.contentView()->addSubview(a);
    a->addSubview(b);
    // A null view stands for the window's coordinates. The origins of both frames are subtracted:
    // 100 - 10 - 5 = 85 across and 100 - 20 - 7 = 73 down.
    NSPoint p = b->convertPointFromView(NSMakePoint(100, 100), nullptr);
    EXPECT_EQ(p, NSMakePoint(85, 73));
    // The origin of b seen from its superview is simply the origin of its frame.
    NSPoint q = b->convertPointToView(NSMakePoint(0, 0), a);
    EXPECT_EQ(q, NSMakePoint(5, 7));
}

TEST(View, ControlValuesAndKeys) {
    NSApplication::sharedApplication();
    NSControl control;
    // One value is stored and read in several forms: 2.5 gives the string "2.5" and, cut to a
    // whole number, 2.
    control.setDoubleValue(2.5);
    EXPECT_EQ(control.stringValue(), "2.5");
    EXPECT_EQ(control.intValue(), 2);
    // Setting the string replaces that same value, so the number read back is 7.
    EXPECT_TRUE(control.setValueForKey(QString("7"), "stringValue"));
    EXPECT_EQ(control.intValue(), 7);
    EXPECT_TRUE(control.setValueForKey(false, "enabled"));
    EXPECT_FALSE(control.isEnabled());
    // A disabled control sends nothing when clicked.
    class Target : public NSObject {
    public:
        Target() {
            defineAction("go:", [this](NSObject*) { ++calls; });
        }
        int calls = 0;
    } target;
    control.setTarget(&target);
    control.setAction("go:");
    control.performClick(nullptr);
    EXPECT_EQ(target.calls, 0);
    control.setEnabled(true);
    // The same click now gets through, so it was the disabled state that held back the first one
    // and not a missing target or action.
    control.performClick(nullptr);
    EXPECT_EQ(target.calls, 1);
}

}  // namespace
}  // namespace plat
