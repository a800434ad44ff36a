/*
 * Backs the about window with observable keys, which supply its two text lines and decide which
 * links show, and with actions that open the links. The constructor defines keys and actions, and
 * make loads the window afterwards. The text lines are computed from the main bundle on first read
 * and cached. Link presses end in openSupportURL, but only after the address has passed a check of
 * its form.
 */
#include "app/shell/about_window_controller.h"

#include "app/service/support_links.h"
#include "app/ui/app_preferences.h"
#include "app/ui/system_info.h"

namespace app {

namespace {

// A missing line becomes an empty string, so readers of the key get text in either case.
QVariant TextOrEmpty(const std::optional<std::string>& text) {
    return QVariant(QString::fromStdString(text.value_or(std::string())));
}

// A scheme, ':' and something after it.
bool LooksLikeURL(const std::string& text) {
    const size_t colon = text.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 >= text.size()) {
        return false;
    }
    for (size_t i = 0; i < colon; ++i) {
        const char c = text[i];
        // Digits, "+", "-" and "." are allowed from the second character on, as a scheme must
        // start with a letter.
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
        if (!ok) {
            return false;
        }
    }
    for (const char c : text) {
        // Refuses spaces and control characters anywhere in the text. Without the cast, bytes of
        // 0x80 and above would be negative where char is signed, and non-ASCII addresses would be
        // refused too.
        if (static_cast<unsigned char>(c) <= ' ') {
            return false;
        }
    }
    return true;
}

// The localized address of a symbolic key; nothing is opened for a key
// without one or for a text that is no URL.
void OpenLocalizedLink(const char* key) {
    const std::string address = plat::NSLocalizedString(key);
    // The lookup hands back the key itself when the table has no entry, so an address equal to its
    // key means there is none.
    if (address != key && LooksLikeURL(address)) {
        openSupportURL(address);
    }
}

}  // namespace

std::unique_ptr<AboutWindowController> AboutWindowController::make() {
    auto controller = std::make_unique<AboutWindowController>();
    // Loading waits until construction is complete, so the layout finds the keys and actions
    // already defined.
    controller->window();
    return controller;
}

AboutWindowController::AboutWindowController()
    : plat::NSWindowController("AboutWindowController"),
      m_supportLinkHidden(!AppPreferences::isSupportAvailable()),
      m_hyperLinksAvailable(!SystemInfo::isOSInstallEnvironment()) {
    defineKey(
        "supportLinkHidden", [this] { return QVariant(m_supportLinkHidden); },
        [this](const QVariant& v) { setSupportLinkHidden(v.toBool()); });
    defineKey(
        "hyperLinksAvailable", [this] { return QVariant(m_hyperLinksAvailable); },
        [this](const QVariant& v) { setHyperLinksAvailable(v.toBool()); });
    // The layout hides the web links by this one.
    defineKey("hyperLinksHidden", [this] { return QVariant(!m_hyperLinksAvailable); });
    defineKey("versionString", [this] { return TextOrEmpty(versionString()); });
    defineKey("copyrightString", [this] { return TextOrEmpty(copyrightString()); });
    // The actions call virtual methods when pressed, so an override in a subclass takes effect.
    defineAction("privacyLinkPressed:",
                 [this](plat::NSObject* sender) { privacyLinkPressed(sender); });
    defineAction("webpageLinkPressed:",
                 [this](plat::NSObject* sender) { webpageLinkPressed(sender); });
    defineAction("supportLinkPressed:",
                 [this](plat::NSObject* sender) { supportLinkPressed(sender); });
}

AboutWindowController::~AboutWindowController() = default;

void AboutWindowController::setSupportLinkHidden(bool value) {
    changeValueForKey("supportLinkHidden", [&] { m_supportLinkHidden = value; });
}

void AboutWindowController::setHyperLinksAvailable(bool value) {
    // hyperLinksHidden is computed from the same field and has no setter, so its change must be
    // announced by hand around the assignment. Without the pair its observers would keep the old
    // state.
    willChangeValueForKey("hyperLinksHidden");
    changeValueForKey("hyperLinksAvailable", [&] { m_hyperLinksAvailable = value; });
    didChangeValueForKey("hyperLinksHidden");
}

std::optional<std::string> AboutWindowController::versionString() const {
    // The outer optional says whether the line was computed, the inner one whether there is a
    // line. A bundle without a version is therefore looked up once, not on each read.
    if (!m_version) {
        m_version = versionLine(plat::NSBundle::mainBundle());
    }
    return *m_version;
}

void AboutWindowController::setVersionString(std::optional<std::string> value) {
    changeValueForKey("versionString", [&] { m_version = std::move(value); });
}

std::optional<std::string> AboutWindowController::copyrightString() const {
    if (!m_copyright) {
        m_copyright = copyrightLine(plat::NSBundle::mainBundle());
    }
    return *m_copyright;
}

void AboutWindowController::setCopyrightString(std::optional<std::string> value) {
    changeValueForKey("copyrightString", [&] { m_copyright = std::move(value); });
}

void AboutWindowController::privacyLinkPressed(plat::NSObject*) {
    OpenLocalizedLink("PrivacyLink");
}

void AboutWindowController::webpageLinkPressed(plat::NSObject*) {
    OpenLocalizedLink("HomeLink");
}

void AboutWindowController::supportLinkPressed(plat::NSObject*) {
    const std::string mail = supportMailAddress();
    // The mailbox comes first; the localized support page is the fallback when the mailbox is
    // empty or does not look like a URL.
    if (!mail.empty() && LooksLikeURL(mail)) {
        openSupportURL(mail);
        return;
    }
    OpenLocalizedLink("SupportLink");
}

std::optional<std::string> AboutWindowController::versionLine(const plat::NSBundle* bundle) {
    const std::optional<std::string> version =
        bundle != nullptr ? bundle->infoString("CFBundleVersion") : std::nullopt;
    if (!version) {
        return std::nullopt;
    }
    std::string line = bundle->localizedStringForKey("Version: %@");
    const size_t at = line.find("%@");
    if (at == std::string::npos) {
        // A translation that lost its placeholder still shows the number, appended after a space.
        // With the placeholder, "Version: %@" and 5.1.0 give "Version: 5.1.0".
        return line + " " + *version;
    }
    return line.replace(at, 2, *version);
}

std::optional<std::string> AboutWindowController::copyrightLine(const plat::NSBundle* bundle) {
    // The localized information keys are the table "InfoPlist".
    constexpr char kKey[] = "NSHumanReadableCopyright";
    if (bundle == nullptr) {
        return std::nullopt;
    }
    const std::string text = bundle->localizedStringForKey(kKey, {}, "InfoPlist");
    if (text == kKey) {
        return std::nullopt;
    }
    return text;
}

std::string AboutWindowController::supportMailAddress() {
    // The support mailbox is a setting of the service links.
    return Zendesk::supportMailLink();
}

}  // namespace app
