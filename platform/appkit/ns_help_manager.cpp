#include "appkit/ns_help_manager.h"

#include <QToolTip>
#include <QWidget>

namespace plat {

namespace {

// Kept on the widget itself, so it goes with the view.
constexpr const char* kHelpProperty = "appkitContextHelp";

}  // namespace

NSHelpManager& NSHelpManager::sharedHelpManager() {
    static NSHelpManager manager;
    return manager;
}

void NSHelpManager::setContextHelp(const std::string& text, NSView* view) {
    if (!view)
        return;
    QString help = QString::fromStdString(text);
    view->widget()->setProperty(kHelpProperty, help.isEmpty() ? QVariant() : QVariant(help));
    view->setToolTip(text);
}

std::string NSHelpManager::contextHelpForObject(const NSView* view) const {
    if (!view)
        return {};
    return view->widget()->property(kHelpProperty).toString().toStdString();
}

bool NSHelpManager::showContextHelpForObject(NSView* view) {
    std::string help = contextHelpForObject(view);
    if (help.empty())
        return false;
    QWidget* w = view->widget();
    QToolTip::showText(w->mapToGlobal(QPoint(0, w->height())), QString::fromStdString(help), w);
    return true;
}

}  // namespace plat
