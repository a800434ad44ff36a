/*
 * Runs the saving of the helper's logs from button press to outcome. A press opens a save panel;
 * the chosen host path is translated to a macOS path for the saver, and finishSave decides by the
 * error and by the file on disk whether to reveal the archive and close, or to show a message and
 * stay. The in-progress flag is held from the press until cancel or finishSave and blocks a second
 * run. Both callbacks first check a liveness token, as the sheet may be gone when they arrive.
 */
#include "app/shell/save_logs_controller.h"

#include <sys/stat.h>

#include <cstdio>
#include <utility>

#include "app/shell/main_window_controller.h"
#include "app/ui/app_preferences.h"
#include "appkit/ns_bundle.h"
#include "appkit/ns_formatters.h"
#include "appkit/ns_workspace.h"
#include "simmac/machine_root.h"
#include "simmac/system_info.h"
#include "volumes/volumes.h"

namespace app {

namespace {

std::string UserName() {
    std::optional<plat::simmac::SystemInfo> info = plat::simmac::LoadSystemInfo(nullptr);
    const plat::json::Value* user = info ? info->document.Find("user") : nullptr;
    // The name becomes one component of a path under /Users, so an empty name, one with a slash,
    // "." or ".." is refused: "a/b" would point a level too deep and ".." out of /Users. These and
    // a missing entry give "admin".
    return user && user->IsString() && !user->AsString().empty() &&
                   user->AsString().find('/') == std::string::npos && user->AsString() != "." &&
                   user->AsString() != ".."
               ? user->AsString()
               : std::string("admin");
}

}  // namespace

std::shared_ptr<SaveLogsController> SaveLogsController::make() {
    auto controller = std::make_shared<SaveLogsController>();
    controller->window();
    return controller;
}

SaveLogsController::SaveLogsController()
    : GenericSheet("SaveLogsController"),
      m_supportAvailable(!AppPreferences::isSupportAvailable()) {
    // Writes through a key go to the setter, so observers hear of them just as they do of changes
    // made in code.
    defineKey(
        "inProgress", [this] { return QVariant(m_inProgress); },
        [this](const QVariant& v) { setInProgress(v.toBool()); });
    defineKey(
        "showError", [this] { return QVariant(m_showError); },
        [this](const QVariant& v) { setShowError(v.toBool()); });
    defineKey(
        "errorMessage", [this] { return QVariant(QString::fromStdString(m_errorMessage)); },
        [this](const QVariant& v) { setErrorMessage(v.toString().toStdString()); });
    defineKey(
        "supportAvailable", [this] { return QVariant(m_supportAvailable); },
        [this](const QVariant& v) { setSupportAvailable(v.toBool()); });
    // What the layout binds besides: the buttons wait while a save runs,
    // the message shows only when asked for.
    defineKey("idle", [this] { return QVariant(!m_inProgress); });
    defineKey("errorHidden", [this] { return QVariant(!m_showError); });
    defineAction("saveLogsPressed:", [this](plat::NSObject* sender) { saveLogsPressed(sender); });
    defineAction("contactSupportPressed:",
                 [this](plat::NSObject* sender) { contactSupportPressed(sender); });
    // Looks up the main window at the time of the save and captures nothing, so the stored
    // function does not tie itself to this sheet.
    m_saver = [](const std::string& path, std::function<void(std::optional<std::string>)> done) {
        mainWindowController().saveHelperLogs(path, std::move(done));
    };
}

SaveLogsController::~SaveLogsController() = default;

void SaveLogsController::setInProgress(bool value) {
    // "idle" has no storage of its own and is computed from m_inProgress, so its change must be
    // announced around the assignment; otherwise bound buttons would keep their old state.
    willChangeValueForKey("idle");
    changeValueForKey("inProgress", [&] { m_inProgress = value; });
    didChangeValueForKey("idle");
}

void SaveLogsController::setShowError(bool value) {
    // Same bracket as for "idle": "errorHidden" is the negation of m_showError.
    willChangeValueForKey("errorHidden");
    changeValueForKey("showError", [&] { m_showError = value; });
    didChangeValueForKey("errorHidden");
}

void SaveLogsController::setErrorMessage(const std::string& value) {
    changeValueForKey("errorMessage", [&] { m_errorMessage = value; });
}

void SaveLogsController::setSupportAvailable(bool value) {
    changeValueForKey("supportAvailable", [&] { m_supportAvailable = value; });
}

void SaveLogsController::contactSupportPressed(plat::NSObject* sender) {
    mainWindowController().support();
    close(sender);
}

std::string SaveLogsController::proposedFileName(plat::CFAbsoluteTime date, bool utc) {
    // Calendar year and 24-hour clock: names sort by time and never repeat
    // within a day.
    plat::NSDateFormatter formatter;
    // Case matters: MM is the month and mm the minute. Fields run from largest to smallest with
    // fixed widths, which is what makes sorting by name work.
    formatter.dateFormat = "yyyy-MM-dd-HH-mm-ss";
    formatter.utc = utc;
    return "larkspan_x." + formatter.stringFromDate(date) + ".tar.gz";
}

std::string SaveLogsController::desktopFolder() {
    return plat::simmac::HostPath("/Users/" + UserName() + "/Desktop");
}

void SaveLogsController::saveLogsPressed(plat::NSObject*) {
    if (m_inProgress) {
        return;
    }
    // Clears what an earlier failed attempt left, since the sheet stays open after a failure.
    setErrorMessage("");
    setShowError(false);
    setInProgress(true);
    // Held in a member because the answer arrives in a callback, after this function has returned.
    m_panel = plat::NSSavePanel::savePanel();
    m_panel->setPrompt(plat::NSLocalizedString("Save"));
    m_panel->setDirectory(desktopFolder());
    m_panel->setNameFieldStringValue(proposedFileName(plat::CFAbsoluteTimeGetCurrent()));
    // The token dies with the controller. The lambdas hold a raw this, so they must test the token
    // before touching any member.
    std::weak_ptr<int> alive = m_alive;
    m_panel->beginSheetModalForWindow(window(), [this, alive](plat::NSModalResponse response) {
        if (alive.expired()) {
            return;
        }
        const std::string path = m_panel ? m_panel->path() : std::string();
        // Cancel, or an answer without a path, closes the sheet with no message; the flag is reset
        // first.
        if (response != plat::NSModalResponseOK || path.empty()) {
            setInProgress(false);
            close(this);
            return;
        }
        // The panel deals in host paths and the saver in macOS paths. A place with no macOS
        // equivalent fails here, before the saver is asked; an empty saver does too, as calling it
        // would throw.
        const std::optional<std::string> macPath = plat::volumes::MacPathOfHostPath(path);
        if (!macPath || !m_saver) {
            finishSave(path, std::string("no place the helper can reach"));
            return;
        }
        // Checked a second time, because the sheet can go away while the save runs. The host path
        // is captured by value for finishSave.
        m_saver(*macPath, [this, alive, path](std::optional<std::string> error) {
            if (!alive.expired()) {
                finishSave(path, error);
            }
        });
    });
}

void SaveLogsController::finishSave(const std::string& path,
                                    const std::optional<std::string>& error) {
    setInProgress(false);
    struct stat st {};
    const std::optional<std::string> macPath = plat::volumes::MacPathOfHostPath(path);
    // No reported error is not enough: a regular file must exist at the path. lstat does not
    // follow links, so a symbolic link there counts as failure, as does a directory.
    if (!error && macPath && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        plat::NSWorkspace::sharedWorkspace().activateFileViewerSelectingURLs({*macPath});
        close(this);
        return;
    }
    // The detail goes to stderr only, while the user gets the general message. A file missing
    // without a reported error logs nothing.
    if (error) {
        std::fprintf(stderr, "save logs: %s\n", error->c_str());
    }
    // The text is set before it is made visible, so the message never appears empty.
    setErrorMessage(plat::NSLocalizedString("Unable to create a log file!"));
    setShowError(true);
}

}  // namespace app
