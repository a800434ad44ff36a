/*
 * Fills the approval sheet with the wording and picture that suit the running macOS version, and
 * ends the sheet when its button is pushed.
 */
#include "app/shell/kext_approval_view_controller.h"

#include "app/shell/attach_link_button.h"
#include "appkit/ns_bundle.h"
#include "appkit/ns_button.h"
#include "appkit/ns_image_view.h"
#include "appkit/ns_text_field.h"

namespace app {

KextApprovalViewController::KextApprovalViewController()
    : plat::NSViewController("KextApprovalViewController") {
    defineOutlet("firstStepLabel", &m_firstStepLabel);
    defineOutlet("closeButton", &m_closeButton);
    defineOutlet("imageView", &m_imageView);
    defineAction("closeButtonPushed:", [this](plat::NSObject* s) { closeButtonPushed(s); });
}

KextApprovalViewController::~KextApprovalViewController() = default;

const std::string& KextApprovalViewController::hereTranslation() {
    // Looked up at the first call and kept, so later calls return a reference to the same string
    // for as long as the controller lives.
    if (!m_hereTranslation) {
        m_hereTranslation = hereLinkTitle();
    }
    return *m_hereTranslation;
}

void KextApprovalViewController::viewDidLoad() {
    plat::NSViewController::viewDidLoad();
    // One test picks both the text and the picture, so the two always describe the same version of
    // the settings.
    const bool ventura = runsMacOS13OrLater();
    const char* key = ventura ? "KextApprovalFirstStepMacos13" : "KextApprovalFirstStep";
    const char* image = ventura ? "kext_approve_message_macos13" : "kext_approve_message";
    if (m_firstStepLabel != nullptr) {
        m_firstStepLabel->setStringValue(plat::NSLocalizedString(key));
    }
    if (m_imageView != nullptr) {
        m_imageView->setImage(plat::NSImage::imageNamed(image));
    }
    // Comes after the label has been given its text, as the label is passed on together with the
    // placeholder's name.
    attachLinkButton("HERE_URL", settingsURL, hereTranslation(), m_firstStepLabel);
    if (m_closeButton != nullptr) {
        m_closeButton->setTitle(plat::NSLocalizedString("Close Larkspan"));
    }
}

void KextApprovalViewController::close() {
    // isViewLoaded is asked first because view() would otherwise load the layout merely to close
    // it. A window without a sheet parent is left alone.
    plat::NSWindow* window = isViewLoaded() ? view()->window() : nullptr;
    if (window != nullptr && window->sheetParent() != nullptr) {
        window->sheetParent()->endSheet(window);
    }
}

void KextApprovalViewController::closeButtonPushed(plat::NSObject* /*sender*/) {
    close();
}

}  // namespace app
