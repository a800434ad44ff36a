/*
 * Shows the text about the finished media with its article link, and keeps text, footer and
 * colours in step with the theme. The constructor builds the message in black, viewDidLoad hands
 * it to the text view, and interfaceThemeUpdated recolours it there. viewWillAppear places the
 * footer against the view's current size. The article address comes from
 * RecoverySuccessModalController, so the screen and the sheet open the same page.
 */
#include "app/shell/recovery_success_controller.h"

#include <QString>
#include <string>

#include "app/shell/main_window_controller.h"
#include "app/shell/recovery_success_modal_controller.h"
#include "app/shell/screen_background.h"
#include "app/ui/linked_text.h"
#include "appkit/ns_bundle.h"

namespace app {

namespace {

constexpr char kSuccessText[] =
    "You can now safely resize system disk volumes in macOS Recovery mode even if your macOS "
    "does not boot or you encounter a software incompatibility.";

// The text names no place for its link: then it goes on a line of its own.
std::string SuccessTemplate() {
    std::string text = plat::NSLocalizedString(kSuccessText);
    // The search runs on the localised text, so a translation that places LEARN_MORE inside a
    // sentence keeps it there and gets no second link.
    if (text.find("LEARN_MORE") == std::string::npos)
        text += "\nLEARN_MORE";
    return text;
}

}  // namespace

RecoverySuccessController::RecoverySuccessController()
    : plat::NSViewController("RecoverySuccessController"),
      m_message(makeLinkedText(SuccessTemplate(),
                               {{"LEARN_MORE",
                                 {plat::NSLocalizedString("Learn more..."),
                                  RecoverySuccessModalController::learnMoreURL()}}},
                               plat::NSColor::blackColor())) {
    defineOutlet("footer", &m_footer);
    defineOutlet("textView", &m_textView);
    defineKey("textColor", [this] { return QVariant::fromValue(m_textColor); });
    defineKey("message", [this] { return QVariant(m_message.string()); });
    defineAction("donePressed:", [this](plat::NSObject* sender) { donePressed(sender); });
}

RecoverySuccessController::~RecoverySuccessController() = default;

void RecoverySuccessController::viewDidLoad() {
    if (m_textView != nullptr) {
        m_textView->setEditable(false);
        m_textView->setDrawsBackground(false);
        m_textView->setAttributedString(m_message);
        // Applied after the text is set, because the message carries black of its own and would
        // otherwise cover the current colour.
        m_textView->applyTextColor(m_textColor);
    }
}

void RecoverySuccessController::viewWillAppear() {
    if (m_footer == nullptr)
        return;
    const plat::NSRect bounds = view()->bounds();
    plat::NSRect frame = m_footer->frame();
    frame.origin.x = 0;
    // With a view height of 400 and a footer height of 60 the footer starts at y 340 and ends at
    // 400, the lower edge.
    frame.origin.y = bounds.size.height - frame.size.height;
    frame.size.width = bounds.size.width;
    m_footer->setFrame(frame);
}

void RecoverySuccessController::setTextColor(const plat::NSColor& color) {
    // Tells observers of "textColor" about the change; the text view is not touched here, so
    // callers that want it recoloured do that themselves.
    changeValueForKey("textColor", [&] { m_textColor = color; });
}

void RecoverySuccessController::donePressed(plat::NSObject* sender) {
    mainWindowController().showResizeView(sender);
}

bool RecoverySuccessController::textViewShouldChangeText(plat::NSTextView*, plat::NSRange,
                                                         const std::string&) const {
    return false;
}

void RecoverySuccessController::interfaceThemeUpdated() {
    const InterfaceTheme& theme = AppPreferences::shared().currentTheme();
    applyScreenBackground(*this, theme);
    setTextColor(theme.labelColor());
    if (m_footer != nullptr) {
        m_footer->setBackgroundColor(
            theme.isLightTheme() ? plat::NSColor::colorWithCalibratedWhite(242.0 / 255.0, 1.0)
                                 : plat::NSColor::colorWithCalibratedRed(63.0 / 255.0, 78.0 / 255.0,
                                                                         93.0 / 255.0, 1.0));
    }
    if (m_textView != nullptr) {
        // Needed besides setTextColor above, which reaches the observers but not this view.
        m_textView->applyTextColor(theme.labelColor());
        m_textView->setLinkColor(theme.linkColor());
    }
}

}  // namespace app
