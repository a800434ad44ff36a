/*
 * Starts from a copy of the application's palette and lays dark colours over it when the view's
 * effective appearance is dark; a null view gets the plain copy.
 */
#include "appkit/ns_control_appearance.h"

#include <QApplication>

namespace plat {

QPalette controlPaletteForView(const NSView* view) {
    QPalette palette = QApplication::palette();
    if (view && view->effectiveAppearance().isDark()) {
        palette.setColor(QPalette::Button, QColor(80, 80, 84));
        palette.setColor(QPalette::ButtonText, Qt::white);
        palette.setColor(QPalette::Window, QColor(50, 50, 52));
        palette.setColor(QPalette::WindowText, Qt::white);
        palette.setColor(QPalette::Base, QColor(40, 40, 42));
        palette.setColor(QPalette::Text, Qt::white);
        palette.setColor(QPalette::Mid, QColor(100, 100, 104));
        // Must follow the lines above: setting a role without a group fills every group, the
        // disabled one included.
        palette.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(140, 140, 140));
        palette.setColor(QPalette::Disabled, QPalette::Text, QColor(140, 140, 140));
    }
    return palette;
}

}  // namespace plat
