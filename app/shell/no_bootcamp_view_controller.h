// The main window's content when the helper found no supported Boot Camp
// configuration on any disk: what that means, a page with more, support
// and quitting.
#pragma once

#include "app/ui/app_preferences.h"
#include "appkit/ns_color.h"
#include "appkit/ns_window.h"

namespace app {

class NoBootcampViewController : public plat::NSViewController,
                                 public InterfaceThemeUpdateObserver {
public:
    NoBootcampViewController();
    ~NoBootcampViewController() override;

    // Observable keys of the layout.
    plat::NSColor headerColor() const { return m_headerColor; }
    plat::NSColor textColor() const { return m_textColor; }
    bool supportAvailable() const { return m_supportAvailable; }

    void viewDidLoad() override;

    // Actions "quitPressed:", "supportPressed:", "readMorePressed:".
    virtual void quitPressed(plat::NSObject* sender);
    virtual void supportPressed(plat::NSObject* sender);
    virtual void readMorePressed(plat::NSObject* sender);

    void interfaceThemeUpdated() override;

private:
    void setHeaderColor(const plat::NSColor& color);
    void setTextColor(const plat::NSColor& color);

    plat::NSColor m_headerColor = plat::NSColor::blackColor();
    plat::NSColor m_textColor = plat::NSColor::blackColor();
    bool m_supportAvailable;
    bool m_observing = false;
};

}  // namespace app
