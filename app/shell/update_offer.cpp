#include "app/shell/update_offer.h"

#include <cstdio>

#include "app/shell/app_delegate.h"
#include "app/shell/main_window_controller.h"
#include "appkit/ns_application.h"
#include "appkit/ns_bundle.h"
#include "appkit/ns_workspace.h"
#include "security/update_package.h"

namespace app {

namespace {

std::string Localized(std::string_view key) {
    return plat::NSLocalizedString(key);
}

std::string Dirname(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

bool updatesAllowedNow() {
    AppDelegate* delegate = AppDelegate::shared();
    if (delegate == nullptr || !delegate->hasMainWindowController()) {
        return true;
    }
    MainWindowController& main = delegate->mainWindowController();
    if (main.resizeInProgress() || main.isAttaching()) {
        return false;
    }
    // An attached helper must be idle (state 1); without one nothing runs.
    const std::shared_ptr<LkHelperClient> client = main.helperClient();
    return !client || client->state() == 1;
}

PreparedUpdatePackage prepareUpdatePackage(const std::string& downloaded, std::string_view caPem,
                                           const std::optional<std::string>& team) {
    PreparedUpdatePackage prepared;
    if (!team) {
        plat::security::DeletePackage(downloaded);
        prepared.error = Localized(
            "The update cannot be checked: this copy of the "
            "application is not signed by its maker.");
        return prepared;
    }
    std::string error;
    std::optional<std::string> moved =
        plat::security::MovePackageIntoPrivateFolder(downloaded, Dirname(downloaded), &error);
    if (!moved) {
        plat::security::DeletePackage(downloaded);
        prepared.error = error;
        return prepared;
    }
    plat::security::UpdatePackageCheck check =
        plat::security::CheckUpdatePackage(*moved, caPem, *team);
    if (!check.ok) {
        plat::security::DeletePackage(*moved);
        std::printf("Update package refused: %s\n", check.error.c_str());
        std::fflush(stdout);
        prepared.error = Localized("The downloaded update is damaged or not signed by its maker.");
        return prepared;
    }
    prepared.path = *moved;
    return prepared;
}

std::optional<std::string> installUpdatePackage(const std::string& downloaded) {
    if (!updatesAllowedNow()) {
        plat::security::DeletePackage(downloaded);
        return Localized("The update cannot be installed while the helper is busy.");
    }
    PreparedUpdatePackage prepared = prepareUpdatePackage(
        downloaded, plat::security::UpdateSigningAuthority(), plat::security::OwnSigningTeam());
    if (!prepared.ok()) {
        return prepared.error;
    }
    AppDelegate* delegate = AppDelegate::shared();
    if (delegate != nullptr && delegate->hasMainWindowController()) {
        if (plat::NSWindow* window = delegate->mainWindowController().window()) {
            window->orderOut(nullptr);
        }
    }
    std::printf("Downloaded file: %s\n", prepared.path.c_str());
    std::fflush(stdout);
    plat::NSBundle* bundle = plat::NSBundle::mainBundle();
    const std::string runner = bundle != nullptr ? bundle->resourcePath() + "/PatchRunner" : "";
    std::string error;
    plat::NSWorkspaceLaunchConfiguration configuration;
    configuration.arguments = {prepared.path};
    if (runner.empty() || !plat::NSWorkspace::sharedWorkspace().launchApplicationAtURL(
                              runner, plat::NSWorkspaceLaunchDefault, configuration, &error)) {
        std::printf("PatchRunner launch error: %s\n",
                    runner.empty() ? "no main bundle" : error.c_str());
        std::fflush(stdout);
        // Nobody will read it.
        plat::security::DeletePackage(prepared.path);
    }
    // As from the menu: the helper hears the close and the no-quit guard
    // holds (it cannot refuse here: no resize runs).
    if (NSApp != nullptr) {
        NSApp->terminate(nullptr);
    }
    return std::nullopt;
}

void offerUpdate(const VUUpdateItem& item, plat::NSWindow* parent) {
    // The update window and the download come with their groups.
    (void)item;
    (void)parent;
}

}  // namespace app
