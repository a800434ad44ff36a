// Guidance for granting Full Disk Access in the privacy settings, shown in
// place of the resize or bootable-media screen while the helper needs it.
#pragma once

#include <optional>
#include <string>

#include "app/ui/app_preferences.h"
#include "appkit/ns_color.h"
#include "appkit/ns_window.h"

namespace plat {
class NSImageView;
class NSTextField;
}  // namespace plat

namespace app {

class ApproveFullDiskAccessViewController : public plat::NSViewController,
                                            public InterfaceThemeUpdateObserver {
public:
    static constexpr const char* settingsURL =
        "x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles";

    ApproveFullDiskAccessViewController();
    ~ApproveFullDiskAccessViewController() override;

    void viewDidLoad() override;
    // Observable key "textColor", bound by the layout's texts.
    const plat::NSColor& textColor() const { return m_textColor; }
    void setTextColor(const plat::NSColor& color);
    void interfaceThemeUpdated() override;

    plat::NSTextField* header() const { return m_header; }
    plat::NSTextField* firstStepDescription() const { return m_steps[0]; }
    plat::NSTextField* secondStepDescription() const { return m_steps[1]; }
    plat::NSTextField* thirdStepDescription() const { return m_steps[2]; }
    plat::NSTextField* fourthStepDescription() const { return m_steps[3]; }
    plat::NSTextField* fifthStepDescription() const { return m_steps[4]; }
    plat::NSImageView* screenshotPicture() const { return m_screenshotPicture; }
    const std::string& hereTranslation();

private:
    plat::NSColor m_textColor = plat::NSColor::controlTextColor();  // the label colour
    plat::NSTextField* m_header = nullptr;
    plat::NSTextField* m_steps[5] = {};
    plat::NSImageView* m_screenshotPicture = nullptr;
    std::optional<std::string> m_hereTranslation;
};

}  // namespace app
