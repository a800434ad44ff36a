#include "app/shell/no_bootcamp_view_controller.h"

#include "app/events/event_logger.h"
#include "app/service/support_links.h"
#include "app/shell/main_window_controller.h"
#include "appkit/ns_application.h"
#include "appkit/ns_bundle.h"

namespace app {

NoBootcampViewController::NoBootcampViewController()
    : plat::NSViewController("NoBootcampViewController"),
      m_supportAvailable(AppPreferences::isSupportAvailable()) {
    defineKey("headerColor", [this] { return QVariant::fromValue(m_headerColor); });
    defineKey("textColor", [this] { return QVariant::fromValue(m_textColor); });
    defineKey("supportAvailable", [this] { return QVariant(m_supportAvailable); });
    // The layout hides the button by this one.
    defineKey("supportHidden", [this] { return QVariant(!m_supportAvailable); });
    defineAction("quitPressed:", [this](plat::NSObject* sender) { quitPressed(sender); });
    defineAction("supportPressed:", [this](plat::NSObject* sender) { supportPressed(sender); });
    defineAction("readMorePressed:", [this](plat::NSObject* sender) { readMorePressed(sender); });
}

NoBootcampViewController::~NoBootcampViewController() {
    if (m_observing)
        AppPreferences::shared().removeThemeUpdateObserver(this);
}

void NoBootcampViewController::viewDidLoad() {
    plat::NSViewController::viewDidLoad();
    m_observing = true;
    AppPreferences::shared().addThemeUpdateObserver(this);
}

void NoBootcampViewController::quitPressed(plat::NSObject*) {
    NSApp->terminate(nullptr);
}

void NoBootcampViewController::supportPressed(plat::NSObject*) {
    if (EventLogger* logger = EventLogger::shared())
        logger->logContactSupport();
    mainWindowController().support();
}

void NoBootcampViewController::readMorePressed(plat::NSObject*) {
    // The page is a translation; one that is no URL opens nothing.
    openSupportURL(plat::NSLocalizedString("OrvPageLink"));
}

void NoBootcampViewController::setHeaderColor(const plat::NSColor& color) {
    changeValueForKey("headerColor", [&] { m_headerColor = color; });
}

void NoBootcampViewController::setTextColor(const plat::NSColor& color) {
    changeValueForKey("textColor", [&] { m_textColor = color; });
}

void NoBootcampViewController::interfaceThemeUpdated() {
    const InterfaceTheme& theme = AppPreferences::shared().currentTheme();
    setHeaderColor(theme.subCaptionColor());
    setTextColor(theme.labelColor());
}

}  // namespace app
