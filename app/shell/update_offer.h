// Offering an update: the update window, the remembered skip, the download
// with its progress sheet, and the hand-off of the checked package to
// PatchRunner, after which the application quits as from its menu.
//
// Nothing downloaded runs unchecked: the package is moved into a private
// folder of its own, checked there (a CMS signature under the maker's update
// CA by a signer of the running application's own team), and PatchRunner
// checks it again before it unpacks it. Installing waits for an idle helper
// and no resize (updatesAllowedNow).
//
// Every call comes on the main thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/events/event_logger.h"
#include "app/service/update_model.h"
#include "appkit/ns_window.h"

namespace app {

// The whole sequence for one offered update, its sheets on `parent`.
void offerUpdate(const VUUpdateItem& item, plat::NSWindow* parent);

// False while a resize is in progress or the helper is attached but not
// idle (or still attaching): then no update is checked for by hand and none
// is installed.
bool updatesAllowedNow();

// A downloaded package made ready for PatchRunner: moved into a new private
// folder in the same temporary folder and checked there.
struct PreparedUpdatePackage {
    // The package's path in its private folder; empty when refused.
    std::string path;
    // What was wrong; empty when the package is good.
    std::string error;
    bool ok() const { return error.empty(); }
};

// Moves the file at `downloaded` into a private folder beside it and checks
// it against `caPem` and `team` (none: the application is unsigned, so
// nothing is taken). A refused package is deleted, wherever it was.
PreparedUpdatePackage prepareUpdatePackage(const std::string& downloaded, std::string_view caPem,
                                           const std::optional<std::string>& team);

// The Install button's work for the downloaded package: refused while
// updates are not allowed now, then prepared against the compiled-in CA and
// the application's own team; a good one hides the main window, starts the
// main bundle's Resources/PatchRunner with the package's path and ends the
// application through its normal termination. Answers the error to present
// when it did not hand off (the package is then deleted).
std::optional<std::string> installUpdatePackage(const std::string& downloaded);

// The two steps of the offer that leave the process's own hands: showing
// the update window (VUUpdateWindowController::showUpdate) and handing the
// package off (installUpdatePackage). Tests replace them; an empty function
// restores the default.
using UpdateWindowPresenter = std::function<void(const VUUpdateItem&, plat::NSWindow*,
                                                 std::function<void(VUUpdateWindowResponse)>)>;
using UpdateInstallStep = std::function<std::optional<std::string>(const std::string& downloaded)>;
void setUpdateWindowPresenter(UpdateWindowPresenter presenter);
void setUpdateInstallStep(UpdateInstallStep step);

}  // namespace app
