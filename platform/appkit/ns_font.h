// Fonts: QFonts sized in points, one point being one device-independent
// pixel whatever the screen's dpi (as on a Mac).
#pragma once

#include <QFont>

namespace plat {

enum class NSControlSize { regular = 0, small = 1, mini = 2, large = 3 };

// 13, 11, 9 and 13 points.
double NSFontSystemFontSizeForControlSize(NSControlSize size);
double NSFontSystemFontSize();
// The system (sans-serif) font at `points`.
QFont NSFontSystemFontOfSize(double points);
QFont NSFontBoldSystemFontOfSize(double points);
// The size a font was made with, in points.
double NSFontPointSize(const QFont& font);

}  // namespace plat
