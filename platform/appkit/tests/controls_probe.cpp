// A window of the controls for the tests that read it through AT-SPI: one
// window "Controls" with a check box, a label and a field, a slider over a
// disk's bytes, a stepper, a progress bar and a pop-up. It prints what the
// user (or a screen reader) changes: "hide: 0|1", "size: BYTES",
// "ready" once the window shows.
#include <QTimer>
#include <cstdio>

#include "appkit/ns_application.h"
#include "appkit/ns_button.h"
#include "appkit/ns_popup_button.h"
#include "appkit/ns_progress_indicator.h"
#include "appkit/ns_slider.h"
#include "appkit/ns_stepper.h"
#include "appkit/ns_text_field.h"
#include "appkit/ns_window.h"

using namespace plat;

namespace {

// Prints a line for each change the user makes. The actions read the control pointers when they
// fire, so both must be set before the controls can be used; the controller does not own them.
class Controller : public NSObject {
public:
    NSButton* hideBox = nullptr;
    NSSlider* sizeSlider = nullptr;
    Controller() {
        defineAction("hideChanged:", [this](NSObject*) {
            std::printf("hide: %ld\n", hideBox->state());
            // Standard output into a pipe is buffered in blocks, so without the flush a waiting
            // reader would not see the line.
            std::fflush(stdout);
        });
        defineAction("sizeChanged:", [this](NSObject*) {
            // Prints whole bytes without an exponent: 3.25e12 comes out as 3250000000000.
            std::printf("size: %.0f\n", sizeSlider->doubleValue());
            std::fflush(stdout);
        });
    }
};

}  // namespace

int main(int argc, char** argv) {
    return NSApplicationMain(argc, argv, [](NSApplication*) {
        // Static because the controls keep its address after this function has returned.
        static Controller controller;
        auto* window = new NSWindow(NSMakeRect(0, 0, 460, 300));
        window->setTitle("Controls");
        auto* content = new NSView(NSMakeRect(0, 0, 460, 300));
        window->setContentView(content);
        content->setAccessibilityDescription("ControlsProbe");

        auto* group = new NSView(NSMakeRect(20, 20, 420, 260));
        group->setOutletName("sizeControls");
        content->addSubview(group);

        NSButton* box =
            NSButton::checkboxWithTitle("Hide warning", &controller, "hideChanged:").release();
        box->setFrameOrigin({0, 0});
        box->setOutletName("hideBox");
        group->addSubview(box);
        controller.hideBox = box;

        NSTextField* label = NSTextField::labelWithString("Windows size:").release();
        label->setFrameOrigin({0, 40});
        group->addSubview(label);
        auto* field = new NSTextField(NSMakeRect(150, 38, 120, 24));
        // Fixed text that matches the slider's start, 3.25e12 bytes; nothing here links the two,
        // so moving the slider leaves it as it is.
        field->setStringValue("3250 GB");
        field->setOutletName("sizeField");
        group->addSubview(field);

        auto* slider = new NSSlider(NSMakeRect(0, 80, 400, 24));
        slider->setMinValue(0);
        slider->setMaxValue(5e12);
        // 3.25e12 of 5e12 puts the divider at 65% of the range.
        slider->setDoubleValue(3.25e12);
        slider->setTarget(&controller);
        slider->setAction("sizeChanged:");
        slider->setOutletName("divider");
        // The slider, the stepper and the progress bar show no text of their own, so a screen
        // reader gets their names from these labels.
        slider->setAccessibilityLabel("Partition divider");
        group->addSubview(slider);
        controller.sizeSlider = slider;

        auto* stepper = new NSStepper(NSMakeRect(280, 36, 19, 28));
        stepper->setMaxValue(10);
        stepper->setAccessibilityLabel("Size step");
        group->addSubview(stepper);

        auto* progress = new NSProgressIndicator(NSMakeRect(0, 130, 400, 20));
        progress->setIndeterminate(false);
        progress->setDoubleValue(42);
        progress->setAccessibilityLabel("Progress");
        group->addSubview(progress);

        auto* popup = new NSPopUpButton(NSMakeRect(0, 170, 160, 26));
        popup->addItemsWithTitles({"ExFAT", "FAT32"});
        popup->setOutletName("formatPopUp");
        group->addSubview(popup);

        // Called once the whole tree is built and before the window shows, so a reader finds the
        // finished set of controls.
        content->updateAccessibility();
        window->makeKeyAndOrderFront(nullptr);
        // The timer fires only from the running event loop, so "ready" also tells the reader that
        // events are being served; the 300 ms give the window time to appear.
        QTimer::singleShot(300, [] {
            std::puts("ready");
            std::fflush(stdout);
        });
    });
}
