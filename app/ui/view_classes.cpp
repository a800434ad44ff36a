/*
 * Ties the class names used in layouts to functions that each make a new view. The toolkit's
 * controls are registered first, then the application's own views.
 */
#include "app/ui/view_classes.h"

#include "app/ui/background_view.h"
#include "app/ui/colored_view.h"
#include "app/ui/cornered_button.h"
#include "app/ui/enter_button.h"
#include "app/ui/flat_button.h"
#include "app/ui/focusless_text_view.h"
#include "app/ui/url_button.h"
#include "appkit/nib_loader.h"
#include "appkit/ns_control_classes.h"

namespace app {

void registerViewClasses() {
    plat::registerControlViewClasses();
    using plat::NSNib;
    NSNib::registerViewClass("ColoredView", [] { return new ColoredView; });
    NSNib::registerViewClass("BackgroundView", [] { return new BackgroundView; });
    NSNib::registerViewClass("FocuslessTextView", [] { return new FocuslessTextView; });
    NSNib::registerViewClass("EnterButton", [] { return new EnterButton; });
    NSNib::registerViewClass("CorneredButton", [] { return new CorneredButton; });
    NSNib::registerViewClass("FlatButton", [] { return new FlatButton; });
    // URLButton is a cell and cannot stand in a layout as a view, so the name makes an ordinary
    // button and gives it the cell, which the button then owns.
    NSNib::registerViewClass("URLButton", [] {
        auto* button = new plat::NSButton;
        button->setCell(std::make_unique<URLButton>());
        return button;
    });
}

}  // namespace app
