// Guidance for allowing the disk I/O kernel extension in the security
// settings; shown as a sheet whose end quits the application.
#pragma once

#include <optional>
#include <string>

#include "appkit/ns_window.h"

namespace plat {
class NSButton;
class NSImageView;
class NSTextField;
}  // namespace plat

namespace app {

class KextApprovalViewController : public plat::NSViewController {
public:
    static constexpr const char* settingsURL =
        "x-apple.systempreferences:com.apple.preference.security?General";

    KextApprovalViewController();
    ~KextApprovalViewController() override;

    void viewDidLoad() override;
    // Ends the sheet the view is shown in, if any.
    void close();
    void closeButtonPushed(plat::NSObject* sender);

    plat::NSTextField* firstStepLabel() const { return m_firstStepLabel; }
    plat::NSButton* closeButton() const { return m_closeButton; }
    plat::NSImageView* imageView() const { return m_imageView; }
    const std::string& hereTranslation();

private:
    plat::NSTextField* m_firstStepLabel = nullptr;
    plat::NSButton* m_closeButton = nullptr;
    plat::NSImageView* m_imageView = nullptr;
    std::optional<std::string> m_hereTranslation;
};

}  // namespace app
