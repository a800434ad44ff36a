/*
 * Runs the application's life cycle: it builds the menu, gates the launch, opens the windows and
 * answers quit requests. Launch is a strict sequence in which a second instance, a conflicting
 * disk manager, translated execution or an unsupported system version stops everything after it,
 * so the client and the update checker start only when all checks pass. The main window controller
 * and the update checker are created on first use, and code that must not create the former asks
 * hasMainWindowController or tests the member first. The busy state is bound to the main window
 * controller. Callbacks registered elsewhere capture the delegate, so its destructor withdraws
 * them.
 */
#include "app/shell/app_delegate.h"

#include <signal.h>
#include <unistd.h>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <vector>

#include "app/events/event_logger.h"
#include "app/shell/collect_logs_for_ticket.h"
#include "app/shell/main_window_controller.h"
#include "app/shell/orv_warning_controller.h"
#include "app/shell/save_logs_controller.h"
#include "app/support/support_host.h"
#include "app/support/zendesk_chat_window_controller.h"
#include "app/support/zendesk_ticket_window_controller.h"
#include "app/ui/system_info.h"
#include "appkit/ns_bundle.h"
#include "appkit/ns_workspace.h"
#include "dispatch/dispatch.h"
#include "mcom/system_version.h"
#include "simmac/system_facts.h"
#include "syslog/syslog.h"

namespace app {

namespace {

// Not owning: the constructor sets it and the destructor clears it, so shared() returns null
// outside the delegate's lifetime.
AppDelegate* g_shared = nullptr;

constexpr const char* kDiskManagerIdentifier = "com.veridan-software.sorn";
constexpr const char* kDiskManagerHelperIdentifier = "com.veridan-software.sorn.helper";
constexpr double kUpdateCheckInterval = 86400;

std::string Localized(std::string_view key) {
    return plat::NSLocalizedString(key);
}

// Bundle identifiers compared as the launch does: two missing ones are
// equal. A running entry's empty identifier is a missing one.
bool SameIdentifier(const std::string& running, const std::optional<std::string>& own) {
    // Reached when at least one side is missing, and true only if both are. An unidentified
    // process therefore never matches an application that has an identifier.
    if (running.empty() || !own) {
        return running.empty() && !own;
    }
    return running == *own;
}

std::string ReplaceFirst(std::string text, std::string_view placeholder, const std::string& value) {
    const size_t at = text.find(placeholder);
    if (at != std::string::npos) {
        // Replaces one occurrence; a text without the placeholder comes back unchanged.
        text.replace(at, placeholder.size(), value);
    }
    return text;
}

// sysctl.proc_translated is 1: the process runs translated on Apple
// silicon. A failed read is not translated.
bool RunsTranslated() {
    int32_t value = 0;
    size_t size = sizeof value;
    if (plat::sysctlbyname("sysctl.proc_translated", &value, &size, nullptr, 0) != 0) {
        return false;
    }
    // The size is checked as well, so a result of another width is not read as a flag.
    return size == sizeof value && value == 1;
}

bool IsAlive(pid_t pid) {
    // Signal 0 delivers nothing and only tests whether the process can be signalled. A refusal for
    // lack of permission still proves that the process exists, so just ESRCH counts as dead.
    return ::kill(pid, 0) == 0 || errno != ESRCH;
}

}  // namespace

AppDelegate::AppDelegate()
    : m_preferencesWindowController(std::make_unique<PreferencesWindowController>()),
      m_aboutWindowController(AboutWindowController::make()) {
    // The member initialisers have already run by now, so code called while the preferences and
    // about controllers are built still gets the previous value from shared(), normally null.
    g_shared = this;
    defineKey(
        "isBusy", [this] { return QVariant(m_isBusy); },
        [this](const QVariant& v) { m_isBusy = v.toBool(); });
    defineAction("showAboutPanel:", [this](plat::NSObject* sender) { showAboutPanel(sender); });
    defineAction("showPreferencesWindow:",
                 [this](plat::NSObject* sender) { showPreferencesWindow(sender); });
    defineAction("showFeedbackWindow:",
                 [this](plat::NSObject* sender) { showFeedbackWindow(sender); });
    defineAction("showSaveLogsWindow:",
                 [this](plat::NSObject* sender) { showSaveLogsWindow(sender); });
    defineAction("showSupportRequest:", [](plat::NSObject*) {
        ZendeskTicketWindowController::show(std::nullopt, std::nullopt);
    });
    defineAction("showSupportChat:", [](plat::NSObject*) { ZendeskChatWindowController::show(); });
    defineOutlet("feedbackMenuItem", &m_feedbackMenuItem);
    defineOutlet("helpMenuItem", &m_helpMenuItem);
    defineOutlet("windowMenuItem", &m_windowMenuItem);
    buildMainMenu();
}

AppDelegate::~AppDelegate() {
    // The window provider captures this delegate, so it is withdrawn before any member goes away.
    setSupportMainWindowProvider(nullptr);
    setSupportLogCollector(nullptr);
    if (m_observingTheme) {
        AppPreferences::shared().removeThemeUpdateObserver(this);
    }
    // The binding follows the main window controller's key, so it is undone before that controller
    // is destroyed below.
    unbind("isBusy");
    // The application holds a plain pointer to the menu this delegate owns. It is cleared only if
    // it is still ours, leaving a menu installed by someone else alone.
    if (NSApp->mainMenu() == m_mainMenu.get()) {
        NSApp->setMainMenu(nullptr);
    }
    // The windows go before the menu their actions may name.
    m_mainWindowController.reset();
    // Cleared after the windows are gone, so their teardown can still reach the delegate. The
    // comparison keeps a delegate created later registered.
    if (g_shared == this) {
        g_shared = nullptr;
    }
}

AppDelegate* AppDelegate::shared() {
    return g_shared;
}

MainWindowController& AppDelegate::mainWindowController() {
    // Creates the controller on first call, so merely asking for it has an effect. Callers that
    // can do without one check hasMainWindowController first.
    if (!m_mainWindowController) {
        m_mainWindowController = std::make_unique<MainWindowController>();
    }
    return *m_mainWindowController;
}

UpdateChecker& AppDelegate::updateChecker() {
    if (!m_updateChecker) {
        // The callback captures this delegate, which owns the checker.
        m_updateChecker = std::make_unique<UpdateChecker>(
            kUpdateCheckInterval,
            [this](const VUUpdateItem& item) { handleAvailableUpdate(item); });
    }
    return *m_updateChecker;
}

void AppDelegate::setIsBusy(bool busy) {
    // Goes through the key, whose setter from the constructor assigns m_isBusy, instead of writing
    // the field directly.
    setValueForKey(QVariant(busy), "isBusy");
}

plat::NSMenu* AppDelegate::mainMenu() {
    return m_mainMenu.get();
}

// Builds the application, Window and Help menus. Each submenu is moved into its top-level item, so
// the menu tree owns everything, and the three kept item pointers are valid only as long as
// m_mainMenu. Action names are plain strings that must match those given to defineAction;
// updateMenuItems also finds the support items by them.
void AppDelegate::buildMainMenu() {
    using plat::NSMenu;
    using plat::NSMenuItem;
    const std::string product = Localized("ProductName");
    m_mainMenu = std::make_unique<NSMenu>("Main Menu");

    auto appMenu = std::make_unique<NSMenu>(product);
    appMenu->addItemWithTitle(Localized("About LarkspanX"), "showAboutPanel:", "");
    appMenu->addItem(NSMenuItem::separatorItem());
    appMenu->addItemWithTitle(Localized("Preferences…"), "showPreferencesWindow:", ",");
    appMenu->addItem(NSMenuItem::separatorItem());
    m_feedbackMenuItem =
        appMenu->addItemWithTitle(Localized("Feedback"), "showFeedbackWindow:", "");
    // A capital letter as key equivalent means Shift is held along with Command, here and for the
    // support items in the Help menu.
    appMenu->addItemWithTitle(Localized("Save Logs…"), "showSaveLogsWindow:", "L");
    appMenu->addItem(NSMenuItem::separatorItem());
    appMenu->addItemWithTitle(Localized("Quit LarkspanX"), "terminate:", "q");
    m_mainMenu->addItemWithTitle(product, "", "")->setSubmenu(std::move(appMenu));

    auto windowMenu = std::make_unique<NSMenu>(Localized("Window"));
    windowMenu->addItemWithTitle(Localized("Minimize"), "performMiniaturize:", "");
    windowMenu->addItemWithTitle(Localized("Bring All to Front"), "arrangeInFront:", "");
    m_windowMenuItem = m_mainMenu->addItemWithTitle(Localized("Window"), "", "");
    m_windowMenuItem->setSubmenu(std::move(windowMenu));

    auto helpMenu = std::make_unique<NSMenu>(Localized("Help"));
    helpMenu->addItemWithTitle(Localized("LarkspanX Help"), "showHelp:", "");
    helpMenu->addItem(NSMenuItem::separatorItem());
    helpMenu->addItemWithTitle(Localized("Support Request…"), "showSupportRequest:", "R");
    helpMenu->addItemWithTitle(Localized("Support Chat…"), "showSupportChat:", "C");
    m_helpMenuItem = m_mainMenu->addItemWithTitle(Localized("Help"), "", "");
    m_helpMenuItem->setSubmenu(std::move(helpMenu));
}

void AppDelegate::terminateApplication() {
    NSApp->terminate(this);
}

void AppDelegate::applicationDidFinishLaunching(plat::NSApplication*) {
    // 1. The appearance before any window shows.
    AppPreferences::shared().addThemeUpdateObserver(this);
    // Remembered so that the destructor removes the observer only if launch got far enough to add
    // it.
    m_observingTheme = true;

    // 2. One instance. The list holds this process too; an entry a copy
    // that crashed left behind names no live process and is no instance.
    const std::optional<std::string> ownIdentifier =
        plat::NSBundle::mainBundle() != nullptr ? plat::NSBundle::mainBundle()->bundleIdentifier()
                                                : std::nullopt;
    for (const plat::NSRunningApplication& running :
         plat::NSWorkspace::sharedWorkspace().runningApplications()) {
        // Skips entries with another identifier, this very process and entries whose process is
        // gone; whatever is left is a second running copy.
        if (!SameIdentifier(running.bundleIdentifier(), ownIdentifier) ||
            running.processIdentifier() == ::getpid() || !IsAlive(running.processIdentifier())) {
            continue;
        }
        const std::string line = "Another instance of Veridan Larkspan is running.";
        plat::system_log::Append(plat::LOG_NOTICE, line);
        std::fprintf(stderr, "%s\n", line.c_str());
        terminateApplication();
    }
    // terminate: does not return on the Mac; here it ends the loop later,
    // so the launch must not go on to attach the helper.
    if (NSApp->didTerminate()) {
        return;
    }

    // 3. and 4. The main window, which the support windows also use.
    MainWindowController& main = mainWindowController();
    setSupportMainWindowProvider([this]() -> plat::NSWindow* {
        // Answers null instead of creating the controller or loading its window, because asking
        // for a parent window should not bring one into being.
        if (!hasMainWindowController() || !mainWindowController().isWindowLoaded()) {
            return nullptr;
        }
        return mainWindowController().window();
    });
    setSupportLogCollector(
        [](SupportLogsCompletion completion) { collectLogsForTicket(std::move(completion)); });
    // From here on the delegate's isBusy follows the main window controller's.
    bind("isBusy", &main, "isBusy");
    plat::NSWindow* window = main.window();
    if (window != nullptr) {
        window->makeKeyAndOrderFront(nullptr);
    }

    // 5. The maker's disk manager must not run beside us.
    std::string detected;
    // The manager is looked for before its helper, and the first match ends the search, so the
    // printed line names one identifier even when both run.
    for (const char* identifier : {kDiskManagerIdentifier, kDiskManagerHelperIdentifier}) {
        if (!plat::NSRunningApplication::runningApplicationsWithBundleIdentifier(identifier)
                 .empty()) {
            detected = identifier;
            break;
        }
    }
    if (!detected.empty()) {
        std::printf("ORV detected: %s\n", detected.c_str());
        // Output to a pipe or file is buffered, so the line is pushed out now rather than at exit.
        std::fflush(stdout);
        // The launch stops at the warning: dismissing it quits the application, and the return
        // keeps the client from starting behind it.
        OrvWarningController::show(window,
                                   [this](plat::NSModalResponse) { terminateApplication(); });
        return;
    }

    // 6. Not translated on Apple silicon.
    const mcom::SystemVersion current = mcom::currentSystemVersion();
    // Apple silicon needs macOS 11 or later, so the translation flag is not read on older systems.
    if (mcom::compareSystemVersions(current, mcom::parseSystemVersion("11.0")) >= 0 &&
        RunsTranslated()) {
        auto alert = std::make_shared<plat::NSAlert>();
        // The product's name comes in place of its placeholder whether or not
        // the table translates the text.
        std::string text =
            Localized("PRODUCT_NAME cannot be run on Mac with %@ chip (Apple silicon)");
        // The two placeholders are filled one after the other. With the product name "Disk" and
        // the chip "M1", the untranslated text becomes "Disk cannot be run on Mac with M1 chip
        // (Apple silicon)".
        text = ReplaceFirst(text, "PRODUCT_NAME", Localized("ProductName"));
        alert->setInformativeText(ReplaceFirst(text, "%@", appleChipName()));
        alert->setMessageText(Localized("Your device is not supported."));
        alert->addButtonWithTitle(Localized("Close LarkSpan"));
        // The handler holds the alert, which keeps it alive after this method returns while the
        // sheet is still open. The empty block passed to the main queue prolongs that until after
        // the handler has finished.
        alert->beginSheetModalForWindow(window, [this, alert](plat::NSModalResponse) {
            plat::dispatch_async(plat::dispatch_get_main_queue(), [alert] {});
            terminateApplication();
        });
        return;
    }

    // 7. A supported macOS; an unknown version passes.
    if (mcom::compareSystemVersions(current, mcom::parseSystemVersion("10.12")) == -1) {
        showUnsupportedSystemAlert(Localized("Minimum required macOS version is 10.12."));
        return;
    }
    if (mcom::compareSystemVersions(current, mcom::parseSystemVersion("26")) == 1) {
        showUnsupportedSystemAlert(Localized("Maximum required macOS version is 26."));
        return;
    }

    // 8. Start.
    main.start();
    updateChecker().start();
    updateMenuItems();
}

// Shared end of both version checks: it shows the reason as a sheet, and closing the sheet quits
// the application.
void AppDelegate::showUnsupportedSystemAlert(const std::string& informativeText) {
    auto alert = std::make_shared<plat::NSAlert>();
    alert->setInformativeText(informativeText);
    alert->setMessageText(Localized("Unsupported macOS version."));
    alert->addButtonWithTitle(Localized("OK"));
    plat::NSWindow* window = hasMainWindowController() ? mainWindowController().window() : nullptr;
    alert->beginSheetModalForWindow(window, [this, alert](plat::NSModalResponse) {
        // The alert is released after its sheet is fully gone.
        plat::dispatch_async(plat::dispatch_get_main_queue(), [alert] {});
        terminateApplication();
    });
}

void AppDelegate::applicationWillTerminate(plat::NSApplication*) {
    // Tests the member directly, so quitting before the main window exists does not create a
    // controller just to close its client.
    if (m_mainWindowController) {
        m_mainWindowController->closeClient();
    }
}

plat::NSApplicationTerminateReply AppDelegate::applicationShouldTerminate(plat::NSApplication*) {
    // Quitting is refused while a resize is in progress, and a sheet tells the user so. Without a
    // controller there can be no resize, and the quit goes ahead.
    if (m_mainWindowController && m_mainWindowController->resizeInProgress()) {
        m_mainWindowController->showNoQuittingSheet();
        return plat::NSApplicationTerminateReply::cancel;
    }
    return plat::NSApplicationTerminateReply::now;
}

void AppDelegate::showAboutPanel(plat::NSObject*) {
    plat::NSWindow* about = m_aboutWindowController->window();
    if (about == nullptr) {
        return;
    }
    // The main window is passed along only if its controller already exists, so opening the about
    // panel does not create one.
    about->makeKeyAndOrderFront(hasMainWindowController() ? mainWindowController().window()
                                                          : nullptr);
    about->center();
}

void AppDelegate::showPreferencesWindow(plat::NSObject* sender) {
    if (plat::NSWindow* preferences = m_preferencesWindowController->window()) {
        preferences->makeKeyAndOrderFront(sender);
    }
}

void AppDelegate::showFeedbackWindow(plat::NSObject*) {
    // Unlike the about panel, this creates the main window controller if there is none yet.
    mainWindowController().support();
}

void AppDelegate::showSaveLogsWindow(plat::NSObject*) {
    std::shared_ptr<SaveLogsController> controller = SaveLogsController::make();
    plat::NSWindow* parent = mainWindowController().window();
    plat::NSWindow* sheet = controller->window();
    if (parent == nullptr || sheet == nullptr) {
        return;
    }
    // The handler shares ownership of the controller; otherwise it would be destroyed when this
    // method returns, with its sheet still open.
    parent->beginSheet(sheet, [controller](plat::NSModalResponse) {
        // Kept until the sheet has been taken down.
        plat::dispatch_async(plat::dispatch_get_main_queue(), [controller] {});
    });
}

void AppDelegate::updateMenuItems() {
    // The item pointers may be null, so each is tested before use.
    if (m_windowMenuItem != nullptr) {
        m_windowMenuItem->setHidden(SystemInfo::isOSInstallEnvironment());
    }
    if (m_feedbackMenuItem != nullptr) {
        m_feedbackMenuItem->setHidden(!AppPreferences::isSupportAvailable());
    }
    if (m_helpMenuItem != nullptr && m_helpMenuItem->submenu() != nullptr) {
        for (plat::NSMenuItem* item : m_helpMenuItem->submenu()->itemArray()) {
            // Hides just the two support entries, recognised by their actions; the help entry and
            // the separator stay as they are.
            if (item->action() == "showSupportRequest:" || item->action() == "showSupportChat:") {
                item->setHidden(!AppPreferences::isSupportAvailable());
            }
        }
    }
}

void AppDelegate::interfaceThemeUpdated() {
    // Application-wide appearances exist from macOS 10.14 on, so older systems skip the call.
    if (mcom::compareSystemVersions(mcom::currentSystemVersion(),
                                    mcom::parseSystemVersion("10.14")) >= 0) {
        NSApp->setAppearance(AppPreferences::shared().currentTheme().sheetAppearance());
    }
}

void AppDelegate::handleAvailableUpdate(const VUUpdateItem& item) {
    // No main window yet counts as busy: there is nothing to offer it over.
    if (!hasMainWindowController() || mainWindowController().isBusy()) {
        return;
    }
    // Logging is optional: without a logger the update is still offered.
    if (EventLogger* logger = EventLogger::shared()) {
        logger->logUpdateCheck(false, item);
    }
    preferencesWindowController().updatesViewController().offerUpdate(
        item, mainWindowController().window());
}

std::string AppDelegate::chipNameFromBrand(std::string_view brand) {
    // Up to the first zero byte, invalid UTF-8 repaired.
    const size_t end = brand.find('\0');
    const std::string_view text = brand.substr(0, end);
    const QString decoded = QString::fromUtf8(text.data(), qsizetype(text.size()));
    // Skipping empty pieces makes repeated spaces harmless. "Apple M1 Pro" splits into three
    // pieces and gives "M1"; a brand that does not start with "Apple", or has nothing after it, is
    // returned whole.
    const QStringList pieces = decoded.split(' ', Qt::SkipEmptyParts);
    if (pieces.size() >= 2 && pieces[0] == "Apple") {
        return pieces[1].toStdString();
    }
    return decoded.toStdString();
}

std::string AppDelegate::appleChipName() {
    // Asks for the size first, then reads into a buffer of that size. If either call fails the
    // name is empty, and the alert text simply has nothing in place of its placeholder.
    size_t size = 0;
    if (plat::sysctlbyname("machdep.cpu.brand_string", nullptr, &size, nullptr, 0) != 0) {
        return chipNameFromBrand({});
    }
    // The extra zero byte guarantees a terminator even if the system returns none, and keeps the
    // buffer from being empty when the size is 0.
    std::vector<char> buffer(size + 1, '\0');
    if (plat::sysctlbyname("machdep.cpu.brand_string", buffer.data(), &size, nullptr, 0) != 0) {
        return chipNameFromBrand({});
    }
    // The second call rewrites size with the bytes actually delivered, so the view covers those
    // and is capped at the buffer's length.
    return chipNameFromBrand(std::string_view(buffer.data(), std::min(size, buffer.size())));
}

}  // namespace app
