/*
 * Drives buttons, text fields and pop-ups with Qt mouse and key events, then checks that the
 * control's state, the bound model value, the action count and the accessible interface agree. A
 * mouse press enters a tracking loop, so the moves and the release it needs are queued before it.
 * Controls are handed over as raw pointers to the window inside Shown or to a parent view. The
 * model and the delegate are declared before these owners, so they outlive the controls that point
 * at them.
 */
#include <gtest/gtest.h>

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QLineEdit>
#include <QMenu>
#include <QTimer>

#include "appkit/ns_button.h"
#include "appkit/ns_popup_button.h"
#include "appkit/ns_string_drawing.h"
#include "appkit/ns_text_field.h"
#include "controls_kit.h"

namespace plat {
namespace {

using testing::Model;
using testing::postMouse;
using testing::Shown;

// Qt owns the returned interface and drops it with the widget, so a caller must neither delete it
// nor use it after the view is gone. It is null when the widget has no interface.
QAccessibleInterface* accessible(NSView* view) {
    return QAccessible::queryAccessibleInterface(view->widget());
}

TEST(Button, CheckBoxTogglesByClickSpaceAndScreenReader) {
    Model model;
    model.value = qlonglong(0);
    auto box = NSButton::checkboxWithTitle("Hide warning", &model, "changed:");
    // The window in Shown takes the control, so from here the raw pointer is valid only while
    // `shown` lives.
    NSButton* button = box.release();
    button->bind(NSValueBinding, &model, "value");
    Shown shown(button);
    QWidget* w = button->widget();

    QAccessibleInterface* a = accessible(button);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->role(), QAccessible::CheckBox);
    EXPECT_EQ(a->text(QAccessible::Name), "Hide warning");
    EXPECT_FALSE(a->state().checked);

    // The release has to be queued first: mousePress comes back only when the tracking loop has
    // seen a release, so posting it afterwards would hang the test.
    postMouse(w, QEvent::MouseButtonRelease, QPoint(5, 8), Qt::NoButton);
    QTest::mousePress(w, Qt::LeftButton, Qt::NoModifier, QPoint(5, 8));
    EXPECT_EQ(button->state(), NSControlStateValueOn);
    EXPECT_EQ(model.value.toLongLong(), 1) << "the binding is written back";
    EXPECT_EQ(model.actions, 1);
    EXPECT_EQ(model.lastSender, button);
    EXPECT_TRUE(a->state().checked);

    // Focus is given twice, as the window's first responder and as Qt's focus widget, before the
    // key is sent.
    shown.window->makeFirstResponder(button);
    w->setFocus();
    QTest::keyClick(w, Qt::Key_Space);
    EXPECT_EQ(button->state(), NSControlStateValueOff);
    EXPECT_EQ(model.value.toLongLong(), 0);
    EXPECT_EQ(model.actions, 2);

    auto* actions = a->actionInterface();
    ASSERT_NE(actions, nullptr);
    EXPECT_TRUE(actions->actionNames().contains(QAccessibleActionInterface::toggleAction()));
    // The accessible toggle counts as a user's choice: the state flips and the action is sent,
    // taking the count from 2 to 3.
    actions->doAction(QAccessibleActionInterface::toggleAction());
    EXPECT_EQ(button->state(), NSControlStateValueOn);
    EXPECT_EQ(model.actions, 3);

    // The model changing moves the box (the binding's other direction).
    model.setValueForKey(qlonglong(0), "value");
    EXPECT_EQ(button->state(), NSControlStateValueOff);
}

TEST(Button, ReleaseOutsideAndDisabledSendNothing) {
    Model model;
    auto made = NSButton::buttonWithTitle("Continue", &model, "changed:");
    NSButton* button = made.release();
    button->setFrameSize({100, 24});
    Shown shown(button);
    QWidget* w = button->widget();
    EXPECT_EQ(accessible(button)->role(), QAccessible::Button);

    // The button is 100 wide, so x = 150 is outside it. The loop reads the queue in order: press
    // at 50, move to 150, release there.
    postMouse(w, QEvent::MouseMove, QPoint(150, 12), Qt::LeftButton);
    postMouse(w, QEvent::MouseButtonRelease, QPoint(150, 12), Qt::NoButton);
    QTest::mousePress(w, Qt::LeftButton, Qt::NoModifier, QPoint(50, 12));
    EXPECT_EQ(model.actions, 0) << "released outside";
    EXPECT_FALSE(button->isHighlighted());

    // Leaving the button must not cancel the click for good: the second move returns to x = 40,
    // inside, and the release there raises the count from 0 to 1.
    postMouse(w, QEvent::MouseMove, QPoint(150, 12), Qt::LeftButton);
    postMouse(w, QEvent::MouseMove, QPoint(40, 12), Qt::LeftButton);
    postMouse(w, QEvent::MouseButtonRelease, QPoint(40, 12), Qt::NoButton);
    QTest::mousePress(w, Qt::LeftButton, Qt::NoModifier, QPoint(50, 12));
    EXPECT_EQ(model.actions, 1) << "out and back in";
    EXPECT_EQ(button->state(), NSControlStateValueOff) << "a push button keeps its state";

    button->setEnabled(false);
    // Neither a click made in code nor the space key gets through a disabled button, so the count
    // stays at 1.
    button->performClick(nullptr);
    QTest::keyClick(w, Qt::Key_Space);
    EXPECT_EQ(model.actions, 1);
    EXPECT_TRUE(accessible(button)->state().disabled);
}

TEST(Button, RadioButtonsSharingAnActionAreOneGroup) {
    Model model;
    NSView box(NSMakeRect(0, 0, 200, 100));
    std::vector<NSButton*> radios;
    for (const char* title : {"Light", "Dark", "System"}) {
        radios.push_back(NSButton::radioButtonWithTitle(title, &model, "changed:").release());
        box.addSubview(radios.back());
    }
    NSButton* other = NSButton::radioButtonWithTitle("Elsewhere", &model, "other:").release();
    box.addSubview(other);
    // Turned on before the others are clicked, so that a group reaching across different actions
    // would show by switching it off.
    other->setState(NSControlStateValueOn);

    // Clicking two different radios makes the second click clear the first one; the middle radio
    // is never on.
    radios[0]->performClick(nullptr);
    radios[2]->performClick(nullptr);
    EXPECT_EQ(radios[0]->state(), NSControlStateValueOff);
    EXPECT_EQ(radios[1]->state(), NSControlStateValueOff);
    EXPECT_EQ(radios[2]->state(), NSControlStateValueOn);
    EXPECT_EQ(other->state(), NSControlStateValueOn) << "another action, another group";
    radios[2]->performClick(nullptr);
    EXPECT_EQ(radios[2]->state(), NSControlStateValueOn) << "a chosen radio stays on";
    // Three clicks, three sends: the last one counts although it changed no state.
    EXPECT_EQ(model.actions, 3);
    EXPECT_EQ(accessible(radios[1])->role(), QAccessible::RadioButton);
}

TEST(Button, AttributedTitleNamesTheButtonAndSizesIt) {
    NSButton button;
    NSMutableAttributedString title(QStringLiteral("Big "),
                                    {{NSFontAttributeName, NSFontSystemFontOfSize(30)}});
    title.appendAttributedString(NSAttributedString(
        QStringLiteral("small"), {{NSFontAttributeName, NSFontSystemFontOfSize(9)}}));
    button.setAttributedTitle(title);
    EXPECT_EQ(button.title(), "Big small");
    EXPECT_EQ(button.attributedTitle(), title);
    EXPECT_EQ(accessible(&button)->text(QAccessible::Name), "Big small");
    button.sizeToFit();
    // The 30 point run sets the line height, so the fitted frame must be at least as tall as the
    // measured string.
    EXPECT_GE(button.frame().size.height, NSAttributedStringSize(title).height);
    NSButton plain;
    plain.setTitle("Big small");
    plain.sizeToFit();
    // The plain button has the same text in its default font, so the extra height can only come
    // from the attributes.
    EXPECT_GT(button.frame().size.height, plain.frame().size.height);
}

TEST(TextField, LabelIsStaticTextAndFieldEditsGoBack) {
    auto label = NSTextField::labelWithString("Volume size:");
    EXPECT_FALSE(label->isEditable());
    QAccessibleInterface* a = accessible(label.get());
    EXPECT_EQ(a->role(), QAccessible::StaticText);
    EXPECT_EQ(a->text(QAccessible::Name), "Volume size:");
    EXPECT_GT(label->frame().size.width, 20);

    auto wrapping = NSTextField::wrappingLabelWithString(
        "Windows keeps the rest of the disk after the resize is done.");
    // The height at width 2000 stands for one line; at width 80 the text must need more than twice
    // that.
    EXPECT_GT(wrapping->heightForWidth(80), 2 * wrapping->heightForWidth(2000))
        << "narrow: several lines";

    struct Delegate : NSTextFieldDelegate {
        int changes = 0, ends = 0;
        void controlTextDidChange(NSTextField*) override { ++changes; }
        void controlTextDidEndEditing(NSTextField*) override { ++ends; }
    } delegate;
    Model model;
    model.value = QStringLiteral("10");
    auto* field = new NSTextField(NSMakeRect(0, 0, 120, 24));
    field->bind(NSValueBinding, &model, "value");
    EXPECT_EQ(field->stringValue(), "10");
    field->setDelegate(&delegate);
    field->setTarget(&model);
    field->setAction("changed:");
    Shown shown(field);
    field->editor()->setFocus();
    // With "10" selected, the first key replaces it with "2" and the second makes "25", hence two
    // change calls below. Without the selection the digits would be added to the old text.
    field->editor()->selectAll();
    QTest::keyClicks(field->editor(), "25");
    EXPECT_EQ(field->stringValue(), "25");
    // The binding is written while typing, before Return ends the edit.
    EXPECT_EQ(model.value.toString(), "25");
    EXPECT_EQ(delegate.changes, 2);
    QTest::keyClick(field->editor(), Qt::Key_Return);
    EXPECT_EQ(model.actions, 1);
    // Only a lower bound, so the test does not depend on how often the end of editing is reported.
    EXPECT_GE(delegate.ends, 1);

    // A value set in code is no user edit.
    field->setStringValue("7");
    EXPECT_EQ(field->editor()->text(), "7");
    EXPECT_EQ(delegate.changes, 2);
    // The binding is not written either, so field and model now differ: "7" against "25".
    EXPECT_EQ(model.value.toString(), "25");
}

TEST(Appearance, DarkControlsDrawDarkerThanLightOnes) {
    // A push button, a label in the default colour, a pop-up and a stepper,
    // drawn under each appearance: the dark pixels' mean is lower.
    auto brightness = [](const QImage& image) {
        // Each pixel's gray is weighted by its alpha: gray 200 adds 200 when opaque, 40 at alpha
        // 51 and nothing when clear. The sum is divided by the whole image area, which is the same
        // for both appearances.
        double sum = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                sum += qGray(image.pixel(x, y)) * qAlpha(image.pixel(x, y)) / 255.0;
        return sum / (image.width() * image.height());
    };
    auto draw = [&](const char* appearance) {
        NSView root(NSMakeRect(0, 0, 300, 120));
        root.setAppearance(NSAppearance(appearance));
        auto button = NSButton::buttonWithTitle("Continue", nullptr, "");
        button->setFrame(NSMakeRect(0, 0, 120, 30));
        root.addSubview(button.release());
        auto label = NSTextField::labelWithString("Volume size:");
        // The label has no parent yet, so it still resolves to the default colour; the check after
        // the drawing shows that joining a dark root changes it.
        EXPECT_EQ(label->effectiveTextColor(), NSColor::controlTextColor());
        label->setFrameOrigin({0, 40});
        NSTextField* l = label.release();
        root.addSubview(l);
        auto* popup = new NSPopUpButton(NSMakeRect(130, 0, 150, 26));
        popup->addItemWithTitle("ExFAT");
        root.addSubview(popup);
        QImage image(300, 120, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        // DrawChildren alone leaves out the root's own background, so the mean comes from the
        // controls and not from the surface behind them.
        root.widget()->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
        // Made a std::string so that the texts are compared and not two pointers.
        if (std::string(appearance) == NSAppearanceNameDarkAqua) {
            EXPECT_NE(l->effectiveTextColor(), NSColor::controlTextColor());
        }
        return brightness(image);
    };
    EXPECT_LT(draw(NSAppearanceNameDarkAqua), draw(NSAppearanceNameAqua));
}

TEST(PopUpButton, UserChoiceSendsTheActionCodeDoesNot) {
    Model model;
    auto* popup = new NSPopUpButton(NSMakeRect(0, 0, 150, 26));
    EXPECT_EQ(popup->indexOfSelectedItem(), -1);
    popup->addItemsWithTitles({"APFS", "ExFAT", "FAT32", "ExFAT"});
    // A repeated title moves to the end instead of being ignored: the second "ExFAT" replaces the
    // first, which leaves "FAT32" at index 1 and "ExFAT" at 2.
    EXPECT_EQ(popup->itemTitles(), (std::vector<std::string>{"APFS", "FAT32", "ExFAT"}))
        << "one item per title";
    EXPECT_EQ(popup->indexOfSelectedItem(), 0);
    popup->setTarget(&model);
    popup->setAction("changed:");
    popup->bind(NSValueBinding, &model, "value");
    Shown shown(popup);

    popup->selectItemWithTitle("ExFAT");
    EXPECT_EQ(popup->indexOfSelectedItem(), 2);
    EXPECT_EQ(model.actions, 0);
    popup->selectItemAtIndex(9);
    EXPECT_EQ(popup->indexOfSelectedItem(), -1) << "out of range selects nothing";
    EXPECT_EQ(popup->titleOfSelectedItem(), "");
    EXPECT_EQ(popup->itemTitleAtIndex(-3), "");

    // Starting again from index 0 makes the Down key land on index 1, "FAT32". The bound value is
    // the index, not the title.
    popup->selectItemAtIndex(0);
    popup->widget()->setFocus();
    QTest::keyClick(popup->widget(), Qt::Key_Down);
    EXPECT_EQ(popup->indexOfSelectedItem(), 1);
    EXPECT_EQ(model.actions, 1);
    EXPECT_EQ(model.value.toLongLong(), 1);
    EXPECT_EQ(accessible(popup)->role(), QAccessible::ComboBox);
    EXPECT_EQ(accessible(popup)->text(QAccessible::Name), "FAT32");
    EXPECT_EQ(accessible(popup)->childCount(), 0) << "no hidden menu items to read";

    // A click opens the menu; choosing its last item is the user's choice.
    QTimer::singleShot(0, [&] {
        // Runs inside the open menu's event loop. The timer is set before the click because
        // mouseClick returns only once the menu has closed. A failing ASSERT leaves just this
        // lambda, not the test.
        ASSERT_NE(popup->openMenu(), nullptr);
        QAction* last = popup->openMenu()->actions().back();
        popup->openMenu()->setActiveAction(last);
        last->trigger();
        // Closing the menu ends its loop and lets mouseClick return.
        popup->openMenu()->close();
    });
    QTest::mouseClick(popup->widget(), Qt::LeftButton, Qt::NoModifier, QPoint(20, 10));
    EXPECT_EQ(popup->titleOfSelectedItem(), "ExFAT");
    EXPECT_EQ(model.actions, 2);
    // "ExFAT" is the last of three items, so index 2 is written back.
    EXPECT_EQ(model.value.toLongLong(), 2);
    EXPECT_EQ(popup->openMenu(), nullptr);
}

}  // namespace
}  // namespace plat
