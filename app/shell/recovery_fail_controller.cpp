/*
 * Shows a failure text with three ways out, each of which hands over to the main window
 * controller. The layout reaches the text, its colour and the three actions through the keys and
 * action names set up in the constructor, and both setters announce their change to whatever
 * observes those keys.
 */
#include "app/shell/recovery_fail_controller.h"

#include <QString>

#include "app/events/event_logger.h"
#include "app/shell/main_window_controller.h"
#include "app/shell/screen_background.h"

namespace app {

RecoveryFailController::RecoveryFailController()
    : plat::NSViewController("RecoveryFailController") {
    defineKey("error", [this] { return QVariant(QString::fromStdString(m_error)); });
    defineKey("textColor", [this] { return QVariant::fromValue(m_textColor); });
    defineAction("onRetryPressed:", [this](plat::NSObject* sender) { onRetryPressed(sender); });
    defineAction("onCancelPressed:", [this](plat::NSObject* sender) { onCancelPressed(sender); });
    defineAction("onSupportPressed:", [this](plat::NSObject* sender) { onSupportPressed(sender); });
}

RecoveryFailController::~RecoveryFailController() = default;

void RecoveryFailController::setError(std::string error) {
    changeValueForKey("error", [&] { m_error = std::move(error); });
}

void RecoveryFailController::setTextColor(const plat::NSColor& color) {
    changeValueForKey("textColor", [&] { m_textColor = color; });
}

void RecoveryFailController::onRetryPressed(plat::NSObject* sender) {
    mainWindowController().showCreateRecoveryView(sender);
}

void RecoveryFailController::onCancelPressed(plat::NSObject* sender) {
    mainWindowController().showResizeView(sender);
}

void RecoveryFailController::onSupportPressed(plat::NSObject*) {
    // shared() may return null; the support step below runs either way.
    if (EventLogger* logger = EventLogger::shared())
        logger->logContactSupport();
    mainWindowController().support();
}

void RecoveryFailController::interfaceThemeUpdated() {
    const InterfaceTheme& theme = AppPreferences::shared().currentTheme();
    applyScreenBackground(*this, theme);
    // Goes through the setter, so that text bound to textColor is recoloured as well; assigning
    // the member would not show.
    setTextColor(theme.subCaptionColor());
}

}  // namespace app
