// The introduction shown at start while the user has not switched it off:
// its check box stores "ShowIntro" itself, Continue goes on to the resize
// screen.
#pragma once

#include "app/ui/app_preferences.h"
#include "appkit/ns_window.h"

namespace plat {
class NSButton;
class NSTextField;
}  // namespace plat

namespace app {

class IntroViewController : public plat::NSViewController, public InterfaceThemeUpdateObserver {
public:
    IntroViewController();
    ~IntroViewController() override;

    // Outlets.
    plat::NSButton* checkBox() const { return m_checkBox; }
    plat::NSTextField* subCaption() const { return m_subCaption; }

    void viewDidLoad() override;
    void continuePressed(plat::NSObject* sender);
    void interfaceThemeUpdated() override;

private:
    plat::NSButton* m_checkBox = nullptr;
    plat::NSTextField* m_subCaption = nullptr;
};

}  // namespace app
