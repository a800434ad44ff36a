/*
 * Keeps a help text for each view and shows it as a tooltip at a screen point. Setting the text
 * stores it as a property of the view's widget; showing it reads that property back, adds an entry
 * to m_shown and a line to the help log, then opens the tooltip. The recorded help is read from
 * the log, not from m_shown.
 */
#include "appkit/ns_help_manager.h"

#include <QToolTip>
#include <QWidget>
#include <cmath>

#include "appkit/appkit_internal.h"

namespace plat {

namespace {

// Kept on the widget itself, so it goes with the view.
constexpr const char* kHelpProperty = "appkitContextHelp";
constexpr const char* kHelpLog = "help.log";

}  // namespace

NSHelpManager& NSHelpManager::sharedHelpManager() {
    static NSHelpManager manager;
    return manager;
}

void NSHelpManager::setContextHelp(const std::string& text, NSView* view) {
    if (!view)
        return;
    QString help = QString::fromStdString(text);
    // An invalid QVariant removes the dynamic property, so an empty text clears the help.
    view->widget()->setProperty(kHelpProperty, help.isEmpty() ? QVariant() : QVariant(help));
    view->setToolTip(text);
}

std::string NSHelpManager::contextHelpForObject(const NSView* view) const {
    if (!view)
        return {};
    return view->widget()->property(kHelpProperty).toString().toStdString();
}

bool NSHelpManager::showContextHelpForObject(NSView* view) {
    if (!view)
        return false;
    QWidget* w = view->widget();
    // The widget's bottom-left corner, in global coordinates.
    QPoint below = w->mapToGlobal(QPoint(0, w->height()));
    return showContextHelpForObject(view, NSPoint{double(below.x()), double(below.y())});
}

bool NSHelpManager::showContextHelpForObject(NSView* view, NSPoint screenPoint) {
    // A null view yields an empty text, so the return below comes before the view is dereferenced.
    std::string help = contextHelpForObject(view);
    if (help.empty())
        return false;
    QWidget* w = view->widget();
    QPoint at(int(std::lround(screenPoint.x)), int(std::lround(screenPoint.y)));
    // Keeps the text with its line breaks and the unrounded point, unlike the log line.
    m_shown.push_back({help, screenPoint, view->outletPath()});
    // One line each: the text's own line breaks and tabs become spaces.
    std::string flat = help;
    for (char& c : flat) {
        if (c == '\n' || c == '\r' || c == '\t')
            c = ' ';
    }
    // The tab divides the position and outlet path from the text, so the text itself must hold
    // none.
    appkit_internal::AppendRunLogLine(kHelpLog, "show " + std::to_string(at.x()) + " " +
                                                    std::to_string(at.y()) + " " +
                                                    view->outletPath() + "\t" + flat);
    QToolTip::showText(at, QString::fromStdString(help), w);
    return true;
}

std::vector<std::string> NSHelpManager::recordedHelp() {
    return appkit_internal::RunLogLines(kHelpLog);
}

}  // namespace plat
