// The about window: the version and copyright lines and the links to the
// privacy policy, the web page and support.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "appkit/ns_bundle.h"
#include "appkit/ns_window.h"

namespace app {

class AboutWindowController : public plat::NSWindowController {
public:
    // From the layout "AboutWindowController", its window loaded.
    static std::unique_ptr<AboutWindowController> make();

    AboutWindowController();
    ~AboutWindowController() override;

    // Observable keys. The support link is hidden and the web links are not
    // offered inside the macOS installer environment.
    bool supportLinkHidden() const { return m_supportLinkHidden; }
    void setSupportLinkHidden(bool value);
    bool hyperLinksAvailable() const { return m_hyperLinksAvailable; }
    void setHyperLinksAvailable(bool value);
    // Computed from the main bundle on first use and then kept; a value set
    // replaces it.
    std::optional<std::string> versionString() const;
    void setVersionString(std::optional<std::string> value);
    std::optional<std::string> copyrightString() const;
    void setCopyrightString(std::optional<std::string> value);

    // Actions "privacyLinkPressed:", "webpageLinkPressed:",
    // "supportLinkPressed:".
    virtual void privacyLinkPressed(plat::NSObject* sender);
    virtual void webpageLinkPressed(plat::NSObject* sender);
    virtual void supportLinkPressed(plat::NSObject* sender);

    // "Version: <CFBundleVersion>" when the bundle has that text, else none.
    static std::optional<std::string> versionLine(const plat::NSBundle* bundle);
    // The bundle's localized "NSHumanReadableCopyright", else none.
    static std::optional<std::string> copyrightLine(const plat::NSBundle* bundle);
    // The support mailbox as a "mailto:" address.
    static std::string supportMailAddress();

private:
    bool m_supportLinkHidden = false;
    bool m_hyperLinksAvailable = true;
    mutable std::optional<std::optional<std::string>> m_version;
    mutable std::optional<std::optional<std::string>> m_copyright;
};

}  // namespace app
