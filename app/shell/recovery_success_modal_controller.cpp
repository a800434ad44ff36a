/*
 * Runs the sheet that follows the making of media, in two forms chosen by canRestartNow.
 * setCanRestartNow is the centre: it rebuilds the message, adjusts both buttons and ends in
 * showMessage, which puts text and theme colours into the view. enterButtonPressed records the
 * answer before closing, and the owner reads it through shouldRestart afterwards.
 */
#include "app/shell/recovery_success_modal_controller.h"

#include "app/ui/linked_text.h"
#include "appkit/ns_bundle.h"

namespace app {

namespace {

constexpr char kArticleKey[] = "RecoveryMediaArticleURL";
constexpr char kDefaultArticle[] = "https://kb.veridan-software.com/article/5802";

constexpr char kRestartText[] =
    "1.\tRestart your Mac in macOS Recovery mode by clicking Restart Now or at any time later "
    "(LEARN_MORE).\n2.\tIn macOS Recovery mode (macOS Utilities), click PRODUCT_NAME and resize "
    "your volumes.";
constexpr char kByHandText[] =
    "1. Restart your Mac, then immediately press and hold the Option / alt (⌥) key on your "
    "keyboard during startup (LEARN_MORE).\n2. Select the created PRODUCT_NAME media and hit "
    "Enter to boot up your Mac.";

}  // namespace

RecoverySuccessModalController::RecoverySuccessModalController(bool canRestartNow)
    : GenericSheet("RecoverySuccessModalController") {
    defineOutlet("textView", &m_textView);
    defineOutlet("cancelButton", &m_cancelButton);
    defineOutlet("enterButton", &m_enterButton);
    defineKey("canRestartNow", [this] { return QVariant(m_canRestartNow); });
    // Observers get the plain text; the text view shows the attributed one.
    defineKey("message", [this] { return QVariant(m_message.string()); });
    defineAction("enterButtonPressed:",
                 [this](plat::NSObject* sender) { enterButtonPressed(sender); });
    // The order matters: the outlets are defined first, window() then loads the layout that fills
    // them, and setCanRestartNow last finds the buttons and the text view in place.
    window();
    setCanRestartNow(canRestartNow);
}

RecoverySuccessModalController::~RecoverySuccessModalController() = default;

std::string RecoverySuccessModalController::learnMoreURL() {
    std::string url = plat::NSLocalizedString(kArticleKey);
    // A lookup without a translation gives back the key itself, so both that and an empty entry
    // count as no address and lead to the default.
    if (url.empty() || url == kArticleKey)
        url = kDefaultArticle;
    return url;
}

void RecoverySuccessModalController::windowDidLoad() {
    if (m_textView != nullptr) {
        m_textView->setEditable(false);
        m_textView->setDrawsBackground(false);
    }
}

void RecoverySuccessModalController::setCanRestartNow(bool canRestartNow) {
    // The message changes inside the "canRestartNow" change, so its own notice is opened before
    // and closed after it. Observers told of either key then read a message that fits the new
    // flag.
    willChangeValueForKey("message");
    changeValueForKey("canRestartNow", [&] {
        m_canRestartNow = canRestartNow;
        const AttributedLink link{plat::NSLocalizedString("learn more"), learnMoreURL()};
        m_message =
            makeLinkedText(plat::NSLocalizedString(canRestartNow ? kRestartText : kByHandText),
                           {{"LEARN_MORE", link}}, plat::NSColor::blackColor());
    });
    didChangeValueForKey("message");
    if (m_cancelButton != nullptr)
        m_cancelButton->setHidden(!canRestartNow);
    if (m_enterButton != nullptr)
        m_enterButton->setTitle(plat::NSLocalizedString(canRestartNow ? "Restart Now" : "Close"));
    showMessage();
}

void RecoverySuccessModalController::showMessage() {
    if (m_textView == nullptr)
        return;
    // The text goes in before the colours, since the new text brings its black with it.
    m_textView->setAttributedString(m_message);
    // The message is built in black; the text view shows it in the theme's.
    const InterfaceTheme& theme = AppPreferences::shared().currentTheme();
    m_textView->applyTextColor(theme.labelColor());
    m_textView->setLinkColor(theme.linkColor());
}

void RecoverySuccessModalController::enterButtonPressed(plat::NSObject* sender) {
    // The null test keeps a call without a sender from matching an enter button that was not
    // connected. With m_canRestartNow false the same button is titled Close, and the answer stays
    // false.
    m_shouldRestart = m_canRestartNow && sender != nullptr && sender == m_enterButton;
    close(nullptr);
}

bool RecoverySuccessModalController::textViewShouldChangeText(plat::NSTextView*, plat::NSRange,
                                                              const std::string&) const {
    return false;
}

void RecoverySuccessModalController::applyThemeColors() {
    GenericSheet::applyThemeColors();
    // Setting the whole text again repeats both colour steps with the theme now in force.
    showMessage();
}

}  // namespace app
