#include "app/shell/support.h"

#include <optional>

#include "appkit/ns_user_defaults.h"
#include "appkit/ns_workspace.h"

namespace app {

namespace {

constexpr const char* kDefaultSupportURL = "https://help.veridan-software.com/larkspan";

}  // namespace

std::string supportURL() {
    const std::optional<std::string> url =
        plat::NSUserDefaults::standardUserDefaults().stringValue("SupportURL");
    // Only a web address: the setting must not open local files or other
    // handlers.
    if (url && (url->rfind("https://", 0) == 0 || url->rfind("http://", 0) == 0)) {
        return *url;
    }
    return kDefaultSupportURL;
}

void openSupport() {
    openSupportURL(supportURL());
}

void openSupportURL(const std::string& url) {
    plat::NSWorkspace::sharedWorkspace().openURL(url);
}

}  // namespace app
