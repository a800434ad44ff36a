/*
 * Carries one offered update from the question to the hand-off. offerUpdate shows the window,
 * Answered remembers a skip or starts the download, DownloadFinished turns the progress sheet into
 * an install prompt or ends it, and Install passes the package on to be prepared and launched. The
 * closures of these steps share one Offer: the window's and the sheet's hold it strongly, the
 * downloader's and the install button's weakly. The package is moved before it is checked, and the
 * path that was checked is the one given to PatchRunner.
 */
#include "app/shell/update_offer.h"

#include <cstdio>
#include <memory>

#include "app/shell/app_delegate.h"
#include "app/shell/main_window_controller.h"
#include "app/shell/vu_update_downloader.h"
#include "app/shell/vu_update_progress_controller.h"
#include "app/shell/vu_update_window_controller.h"
#include "app/ui/app_preferences.h"
#include "appkit/ns_application.h"
#include "appkit/ns_bundle.h"
#include "appkit/ns_workspace.h"
#include "dispatch/dispatch.h"
#include "security/update_package.h"

namespace app {

namespace {

std::string Localized(std::string_view key) {
    return plat::NSLocalizedString(key);
}

// "/tmp/u.pkg" gives "/tmp", "/u.pkg" gives "/" and a bare "u.pkg" gives ".", so the result is a
// usable folder even when the path names none.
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
    // With no main window controller there is no resize, attach or helper to ask about, so nothing
    // stands against an update.
    if (delegate == nullptr || !delegate->hasMainWindowController()) {
        return true;
    }
    MainWindowController& main = delegate->mainWindowController();
    // Attaching is tested on its own because a missing client counts as idle below; an attach
    // without a client yet would otherwise pass.
    if (main.resizeInProgress() || main.isAttaching()) {
        return false;
    }
    // An attached helper must be idle (state 1); without one nothing runs.
    const std::shared_ptr<LkHelperClient> client = main.helperClient();
    return !client || client->state() == 1;
}

// Each refusal sets `error` and leaves `path` empty, and success does the opposite, so ok() can go
// by `error` alone. The package is deleted at the place it has reached: `downloaded` before the
// move, the new path after it.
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
    // The move comes first so that the check and the later launch use the same path. For
    // "/tmp/u.pkg" the private folder is made in "/tmp".
    std::optional<std::string> moved =
        plat::security::MovePackageIntoPrivateFolder(downloaded, Dirname(downloaded), &error);
    if (!moved) {
        plat::security::DeletePackage(downloaded);
        std::printf("Update package not prepared: %s\n", error.c_str());
        std::fflush(stdout);
        prepared.error = Localized("The downloaded update could not be prepared for installation.");
        return prepared;
    }
    plat::security::UpdatePackageCheck check =
        plat::security::CheckUpdatePackage(*moved, caPem, *team);
    // The exact reason goes to the output, while the caller gets a general text fit for an alert.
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
    // Asked at this late point because a resize or helper operation may have begun during the
    // download. The package is dropped here, so a new attempt needs a new download.
    if (!updatesAllowedNow()) {
        plat::security::DeletePackage(downloaded);
        return Localized("The update cannot be installed while an operation is running.");
    }
    PreparedUpdatePackage prepared = prepareUpdatePackage(
        downloaded, plat::security::UpdateSigningAuthority(), plat::security::OwnSigningTeam());
    // The package is already deleted when this is reached, so the error only has to be passed up.
    if (!prepared.ok()) {
        return prepared.error;
    }
    AppDelegate* delegate = AppDelegate::shared();
    if (delegate != nullptr && delegate->hasMainWindowController()) {
        // The main window is hidden only after the package has passed, so a refusal leaves it on
        // screen with its sheets.
        if (plat::NSWindow* window = delegate->mainWindowController().window()) {
            window->orderOut(nullptr);
        }
    }
    std::printf("Downloaded file: %s\n", prepared.path.c_str());
    std::fflush(stdout);
    plat::NSBundle* bundle = plat::NSBundle::mainBundle();
    // Without a main bundle the path stays empty, and the test below then skips the launch call
    // altogether.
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

namespace {

// Allocated on first use and never freed, so the function object is there whenever it is first
// asked for and no destructor runs at exit.
UpdateWindowPresenter& Presenter() {
    static auto* presenter = new UpdateWindowPresenter;
    return *presenter;
}

UpdateInstallStep& InstallStep() {
    static auto* step = new UpdateInstallStep;
    return *step;
}

void ShowUpdateWindow(const VUUpdateItem& item, plat::NSWindow* parent,
                      std::function<void(VUUpdateWindowResponse)> completion) {
    // The completion is moved into exactly one of the two presenters. It holds the offer, so the
    // presenter has to keep it until the user has answered.
    if (Presenter()) {
        Presenter()(item, parent, std::move(completion));
        return;
    }
    VUUpdateWindowController::showUpdate(item, parent, std::move(completion));
}

// One offer, held by the closures of its sheets until they end.
struct Offer {
    // The item is copied, since the sheets use it long after the caller's reference may have
    // ended.
    explicit Offer(const VUUpdateItem& offered) : item(offered) {}
    VUUpdateItem item;
    // Not owned: the window has to outlive the offer's sheets and the alert queued after them.
    plat::NSWindow* parent = nullptr;
    // Null, like `sheet`, until StartDownload; the functions that run after it use both without a
    // test.
    std::shared_ptr<VUUpdateDownloader> downloader;
    std::shared_ptr<VUUpdateProgressController> sheet;
    // Install was pressed: a second press finds nothing to do.
    bool installing = false;
};

// Builds the error object that the event log takes. The created strings are adopted, so they are
// released on return, and they stay alive through the call that reads their raw pointers.
mcom::CFRef<plat::CFErrorRef> ErrorObject(const plat::NSError& error) {
    auto domain = mcom::CFRef<plat::CFStringRef>::Adopt(plat::CFStringCreateWithCString(
        nullptr, error.domain.c_str(), plat::kCFStringEncodingUTF8));
    auto text = mcom::CFRef<plat::CFStringRef>::Adopt(plat::CFStringCreateWithCString(
        nullptr, error.localizedDescription.c_str(), plat::kCFStringEncodingUTF8));
    const void* keys[] = {kCFErrorLocalizedDescriptionKey};
    const void* values[] = {text.get()};
    // Either string may fail to convert: a missing domain falls back to the Cocoa one, and a
    // missing text gives a count of 0, so the null in `values` is not read.
    return mcom::CFRef<plat::CFErrorRef>::Adopt(plat::CFErrorCreateWithUserInfoKeysAndValues(
        nullptr, domain.get() ? domain.get() : CFSTR("NSCocoaErrorDomain"),
        plat::CFIndex(error.code), keys, values, text.get() ? 1 : 0));
}

void LogResult(const EventLogger::UpdateInstallationResult& result, const VUUpdateItem& item) {
    if (EventLogger* logger = EventLogger::shared()) {
        logger->logUpdateInstallationResult(result, item);
    }
}

// The system's error presentation: the text as an alert sheet.
void PresentError(plat::NSWindow* parent, const std::string& text) {
    // The handler's captured copy keeps the alert alive while its sheet is up, as the local
    // pointer ends with this function.
    auto alert = std::make_shared<plat::NSAlert>();
    alert->setMessageText(text);
    alert->addButtonWithTitle(Localized("OK"));
    alert->beginSheetModalForWindow(parent, [alert](plat::NSModalResponse) {
        // Released once its sheet is fully gone.
        plat::dispatch_async(plat::dispatch_get_main_queue(), [alert] {});
    });
}

// Ends the progress sheet with the plain end (never 0), then shows `error`.
void EndWithError(const std::shared_ptr<Offer>& offer, const std::optional<std::string>& error) {
    if (offer->parent != nullptr && offer->sheet->window() != nullptr) {
        offer->parent->endSheet(offer->sheet->window());
    }
    if (error && offer->parent != nullptr) {
        plat::NSWindow* parent = offer->parent;
        const std::string text = *error;
        // Queued so that endSheet has returned before another sheet begins on the same parent. The
        // block takes the window and the text by value and needs no offer.
        plat::dispatch_async(plat::dispatch_get_main_queue(),
                             [parent, text] { PresentError(parent, text); });
    }
}

void Install(const std::shared_ptr<Offer>& offer, const std::string& package) {
    if (offer->installing) {
        return;
    }
    // Set before the step runs, so a press handled during it is refused. It stays set after an
    // error too, because the sheet is then ended.
    offer->installing = true;
    std::optional<std::string> error =
        InstallStep() ? InstallStep()(package) : installUpdatePackage(package);
    if (error) {
        EndWithError(offer, error);
    }
    // Handed off: the application is ending; the sheet stays up until then.
}

void DownloadFinished(const std::shared_ptr<Offer>& offer, const VUUpdateDownloadResult& result) {
    switch (result.kind) {
        case VUUpdateDownloadResult::Kind::success: {
            const std::string package = result.filePath();
            offer->sheet->setProgressReporter(nullptr);
            offer->sheet->setStatusText(
                Localized("A new version of PRODUCT_NAME is ready to install!"));
            offer->sheet->setInformationText("");
            // The offer holds the sheet and the sheet holds this action; a strong capture would
            // close the ring and keep all of them alive.
            std::weak_ptr<Offer> weak = offer;
            offer->sheet->setPrimaryAction(VUUpdateProgressController::Action{
                Localized("Install"), [weak, package] {
                    if (std::shared_ptr<Offer> held = weak.lock()) {
                        Install(held, package);
                    }
                }});
            break;
        }
        case VUUpdateDownloadResult::Kind::error:
            // The failure is used twice: as an error object for the event log and as plain text
            // for the alert.
            LogResult(
                EventLogger::UpdateInstallationResult::downloadError(ErrorObject(result.error)),
                offer->item);
            EndWithError(offer, result.error.localizedDescription);
            break;
        case VUUpdateDownloadResult::Kind::cancel:
            LogResult(EventLogger::UpdateInstallationResult::downloadCancelled(), offer->item);
            // No text means no alert: the user cancelled, so only the sheet is ended.
            EndWithError(offer, std::nullopt);
            break;
    }
}

void ProgressSheetEnded(const std::shared_ptr<Offer>& offer, plat::NSModalResponse code) {
    // The package is not left behind: whatever the sheet's end, nobody
    // reads it any more.
    if (std::optional<std::string> url =
            offer->downloader->progress()->userInfoObject(kVUUpdateDownloadURLKey)) {
        // The result object serves only to turn the stored URL into a path, by the same filePath()
        // that DownloadFinished uses. Without a stored URL there is no package to delete.
        VUUpdateDownloadResult downloaded;
        downloaded.fileURL = *url;
        plat::security::DeletePackage(downloaded.filePath());
    }
    // Ends made by EndWithError do not carry 0, so a download that failed or was cancelled,
    // already logged in DownloadFinished, is not logged again as a cancelled installation.
    if (code == 0) {
        LogResult(EventLogger::UpdateInstallationResult::installationCancelled(), offer->item);
    }
    // The sheet's controller goes after its window is fully gone.
    plat::dispatch_async(plat::dispatch_get_main_queue(),
                         [offer] { offer->sheet->setPrimaryAction(std::nullopt); });
}

void StartDownload(const std::shared_ptr<Offer>& offer) {
    offer->downloader = VUUpdateDownloader::make(offer->item);
    offer->sheet = std::make_shared<VUUpdateProgressController>();
    offer->sheet->setProgressReporter(offer->downloader);
    plat::NSWindow* window = offer->sheet->window();
    // Neither the download nor the sheet has begun here, so returning just lets the offer go with
    // its last closure.
    if (offer->parent == nullptr || window == nullptr) {
        std::puts("update offer dropped: no window to show its progress on");
        std::fflush(stdout);
        return;
    }
    offer->parent->beginSheet(
        window, [offer](plat::NSModalResponse code) { ProgressSheetEnded(offer, code); });
    // The sheet's end holds the offer; the downloader (which the offer
    // holds) only refers to it.
    std::weak_ptr<Offer> weak = offer;
    offer->downloader->setCompletionHandler([weak](const VUUpdateDownloadResult& result) {
        if (std::shared_ptr<Offer> held = weak.lock()) {
            DownloadFinished(held, result);
        }
    });
    // Started last: the sheet is up and the handler is set, so even a download that ends at once
    // finds both.
    offer->downloader->start();
}

void Answered(const std::shared_ptr<Offer>& offer, VUUpdateWindowResponse response) {
    // An install answer is left out here; the later steps log how it fails or is cancelled.
    if (response != VUUpdateWindowResponse::install) {
        if (EventLogger* logger = EventLogger::shared()) {
            logger->logUpdateWindowResponse(response, offer->item);
        }
    }
    switch (response) {
        case VUUpdateWindowResponse::skip: {
            // The whole set is read, extended and written back; skipping the same version twice
            // changes nothing. UpdateChecker::handleAnswer looks for this same description string
            // before it offers an update.
            std::set<std::string> skipped = AppPreferences::shared().skippedUpdates();
            skipped.insert(offer->item.version().description());
            AppPreferences::shared().setSkippedUpdates(skipped);
            break;
        }
        case VUUpdateWindowResponse::install:
            StartDownload(offer);
            break;
        case VUUpdateWindowResponse::cancel:
            // Nothing is remembered, so a later check can offer the same version again.
            break;
    }
}

}  // namespace

void offerUpdate(const VUUpdateItem& item, plat::NSWindow* parent) {
    // The window's closure is the first holder of the offer. After an install answer the progress
    // sheet's closure takes over; after a skip or cancel the offer ends with the window's closure.
    auto offer = std::make_shared<Offer>(item);
    offer->parent = parent;
    ShowUpdateWindow(item, parent,
                     [offer](VUUpdateWindowResponse response) { Answered(offer, response); });
}

void setUpdateWindowPresenter(UpdateWindowPresenter presenter) {
    Presenter() = std::move(presenter);
}

void setUpdateInstallStep(UpdateInstallStep step) {
    // Looked up when Install is pressed, so a change also applies to an offer already on screen.
    InstallStep() = std::move(step);
}

}  // namespace app
