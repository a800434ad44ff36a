/*
 * Fits the Full Disk Access guidance to the running system and keeps its text colour observable.
 * The constructor ties the layout's outlet names to the fields; viewDidLoad then puts the settings
 * link into the first step and, from macOS 13 on, swaps texts and picture for a shorter procedure.
 * A theme change goes through setTextColor, so observers of the key are told.
 */
#include "app/shell/approve_full_disk_access_view_controller.h"

#include "app/shell/attach_link_button.h"
#include "appkit/ns_bundle.h"
#include "appkit/ns_image_view.h"
#include "appkit/ns_text_field.h"

namespace app {

ApproveFullDiskAccessViewController::ApproveFullDiskAccessViewController()
    : plat::NSViewController("ApproveFullDiskAccessViewController") {
    defineKey(
        "textColor", [this] { return QVariant::fromValue(m_textColor); },
        [this](const QVariant& v) {
            // A value that holds no colour is ignored and the old colour stays.
            if (v.canConvert<plat::NSColor>()) {
                setTextColor(v.value<plat::NSColor>());
            }
        });
    defineOutlet("header", &m_header);
    defineOutlet("firstStepDescription", &m_steps[0]);
    defineOutlet("secondStepDescription", &m_steps[1]);
    defineOutlet("thirdStepDescription", &m_steps[2]);
    defineOutlet("fourthStepDescription", &m_steps[3]);
    defineOutlet("fifthStepDescription", &m_steps[4]);
    defineOutlet("screenshotPicture", &m_screenshotPicture);
}

ApproveFullDiskAccessViewController::~ApproveFullDiskAccessViewController() = default;

const std::string& ApproveFullDiskAccessViewController::hereTranslation() {
    // Looked up once and kept, so the returned reference stays good for the controller's life.
    if (!m_hereTranslation) {
        m_hereTranslation = hereLinkTitle();
    }
    return *m_hereTranslation;
}

void ApproveFullDiskAccessViewController::setTextColor(const plat::NSColor& color) {
    changeValueForKey("textColor", [&] { m_textColor = color; });
}

void ApproveFullDiskAccessViewController::viewDidLoad() {
    plat::NSViewController::viewDidLoad();
    // Comes before the version test because both procedures need the link; without a first step
    // field it does nothing.
    attachLinkButton("HERE_URL", settingsURL, hereTranslation(), firstStepDescription());
    if (!runsMacOS13OrLater()) {
        return;  // the layout's five steps and screenshot stand
    }
    if (m_screenshotPicture != nullptr) {
        m_screenshotPicture->setImage(plat::NSImage::imageNamed("img_fda_screenshot_macos13"));
    }
    if (secondStepDescription() != nullptr) {
        secondStepDescription()->setStringValue(
            plat::NSLocalizedString("FullDiskAccessApprovalSecondStepMacos13"));
    }
    // The newer procedure has two steps, so the other three fields are emptied and stay in the
    // layout.
    for (plat::NSTextField* step :
         {thirdStepDescription(), fourthStepDescription(), fifthStepDescription()}) {
        if (step != nullptr) {
            step->setStringValue("");
        }
    }
    if (m_header != nullptr) {
        m_header->setStringValue(plat::NSLocalizedString("FullDiskAccessApprovalHeaderMacos13"));
    }
}

void ApproveFullDiskAccessViewController::interfaceThemeUpdated() {
    setTextColor(AppPreferences::shared().currentTheme().labelColor());
}

}  // namespace app
