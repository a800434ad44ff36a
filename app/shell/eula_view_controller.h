// The licence-agreement screen: the bundled agreement document, the check
// box for anonymous usage statistics, Agree and Disagree.
#pragma once

#include <string>

#include "app/shell/screen_protocols.h"
#include "app/ui/app_preferences.h"
#include "appkit/ns_window.h"

namespace plat {
class NSButton;
class NSTextView;
}  // namespace plat

namespace app {

class EULAViewController : public plat::NSViewController,
                           public InterfaceThemeUpdateObserver,
                           public PreferencesObserver {
public:
    EULAViewController();
    ~EULAViewController() override;

    // The layout, then the agreement document into licenseView.
    void loadView() override;

    // Stores the agreement and goes on to the start screen; nothing while
    // the document could not be shown.
    void agreePressed(plat::NSObject* sender);
    // Quits; nothing is stored.
    void disagreePressed(plat::NSObject* sender);
    // Takes effect at once, agreed or not.
    void analyticsChecked(plat::NSObject* sender);

    void preferencesChanged() override;
    void interfaceThemeUpdated() override;

    plat::NSTextView* licenseView() const { return m_licenseView; }
    plat::NSButton* checkBox() const { return m_checkBox; }
    // Disabled while the document cannot be shown.
    plat::NSButton* agreeButton() const { return m_agreeButton; }
    // Why the document is not shown; empty when it is.
    const std::string& licenseError() const { return m_licenseError; }

private:
    plat::NSTextView* m_licenseView = nullptr;
    plat::NSButton* m_checkBox = nullptr;
    plat::NSButton* m_agreeButton = nullptr;
    std::string m_licenseError;
};

}  // namespace app
