// The application views' class names for layouts (ColoredView,
// BackgroundView, FocuslessTextView, EnterButton, CorneredButton,
// FlatButton, and URLButton as a button with that cell), with the
// controls'. Called once before the first layout loads.
#pragma once

namespace app {

void registerViewClasses();

}  // namespace app
