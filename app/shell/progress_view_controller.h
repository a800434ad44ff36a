// The progress screen of a running operation: fixed texts chosen by the
// operation, and a bar that follows the operation's progress object.
#pragma once

#include <string>

#include "app/shell/lk_operation.h"
#include "app/ui/app_preferences.h"
#include "appkit/ns_color.h"
#include "appkit/ns_progress.h"
#include "appkit/ns_window.h"

namespace plat {
class NSProgressIndicator;
}  // namespace plat

namespace app {

class ProgressViewController : public plat::NSViewController, public InterfaceThemeUpdateObserver {
public:
    // `progress` stays the caller's (the main window's current progress);
    // it is read only while it exists.
    ProgressViewController(LkOperation operation, plat::NSProgress* progress);
    ~ProgressViewController() override;

    const LkOperation& operation() const { return m_operation; }
    plat::NSProgress* progress() const { return m_progress; }
    plat::NSProgressIndicator* progressBar() const { return m_progressBar; }

    // Observable keys of the same names, for the layout.
    const std::string& header1String() const { return m_header1String; }
    const std::string& header2String() const { return m_header2String; }
    const std::string& stageString() const { return m_stageString; }
    bool showWarning() const { return m_showWarning; }
    plat::NSColor warningColor() const { return m_warningColor; }
    plat::NSColor headerColor() const { return m_headerColor; }

    void viewDidLoad() override;
    void viewDidAppear() override;
    void interfaceThemeUpdated() override;
    void observeValueForKeyPath(const std::string& keyPath, plat::NSObject* object,
                                const plat::NSKeyValueChange& change, void* context) override;

private:
    void setWarningColor(const plat::NSColor& color);
    void setHeaderColor(const plat::NSColor& color);
    void showFraction(double fraction);

    LkOperation m_operation;
    plat::NSProgress* m_progress;
    plat::NSProgressIndicator* m_progressBar = nullptr;
    std::string m_header1String;
    std::string m_header2String;
    std::string m_stageString;
    bool m_showWarning = false;
    double m_fraction = 0;
    plat::NSColor m_warningColor = plat::NSColor::blackColor();
    plat::NSColor m_headerColor = plat::NSColor::whiteColor();
};

}  // namespace app
