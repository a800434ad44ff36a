// The utility's application delegate: fills the mode pop-up, keeps the
// five protections' choices and their check boxes in step, shows help, and
// on Restart writes the choice with csrutil before handing over to Startup
// Disk. A csrutil run that fails keeps the current states and shows its
// output; the utility then stays open.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "appkit/ns_application.h"
#include "appkit/ns_object.h"
#include "appkit/ns_window.h"
#include "sip-utility/sip_configuration.h"

namespace plat {
class NSPopUpButton;
class NSView;
}  // namespace plat

namespace sip {

class AppDelegate : public plat::NSObject, public plat::NSApplicationDelegate {
public:
    AppDelegate();
    ~AppDelegate() override;

    // The window made from the layout; the delegate keeps it.
    void setWindow(std::unique_ptr<plat::NSWindow> window);
    plat::NSWindow* window() const { return m_window.get(); }
    plat::NSPopUpButton* modeSelector() const { return m_modeSelector; }
    void setModeSelector(plat::NSPopUpButton* selector) { m_modeSelector = selector; }

    void applicationDidFinishLaunching(plat::NSApplication* app) override;
    bool applicationShouldTerminateAfterLastWindowClosed(plat::NSApplication* app) override;

    void modeSelected(plat::NSObject* sender);
    void checkBoxSelected(plat::NSObject* sender);
    void helpPressed(plat::NSObject* sender);
    void cancelPressed(plat::NSObject* sender);
    void rebootPressed(plat::NSObject* sender);

    void selectMode(SipMode mode);
    void setProtection(CsrFlag flag, bool value);

    bool manualChoiceEnabled() const { return m_manualChoiceEnabled; }
    void setManualChoiceEnabled(bool enabled);
    bool canApplyChanges() const { return m_configuration.canApplyChanges(); }
    void setCanApplyChanges(bool can);
    const std::string& modeDescription() const { return m_modeDescription; }
    void setModeDescription(const std::string& description);

    const SipConfiguration& configuration() const { return m_configuration; }

private:
    // The content view's subview with that tag (the layout's "tag"), or null.
    plat::NSView* viewWithTag(long tag) const;
    void showFailure(const std::string& output);

    std::unique_ptr<plat::NSWindow> m_window;
    plat::NSPopUpButton* m_modeSelector = nullptr;
    SipConfiguration m_configuration;
    bool m_manualChoiceEnabled = false;
    std::string m_modeDescription;
    std::unique_ptr<plat::NSAlert> m_alert;
};

// The layout's class names the utility adds ("SipButton": a button with a
// tag). Called once before the layout loads.
void registerLayoutClasses();

}  // namespace sip
