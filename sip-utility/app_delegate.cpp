#include "sip-utility/app_delegate.h"

#include <spawn.h>
#include <sys/wait.h>

#include <QCursor>
#include <QString>
#include <QToolTip>
#include <cstdio>

#include "appkit/nib_loader.h"
#include "appkit/ns_bundle.h"
#include "appkit/ns_button.h"
#include "appkit/ns_help_manager.h"
#include "appkit/ns_popup_button.h"
#include "appkit/ns_view.h"
#include "appkit/ns_workspace.h"
#include "tools/tools.h"

extern char** environ;

namespace sip {
namespace {

constexpr const char* kStartupDisk =
    "/Applications/Utilities/Startup Disk.app/Contents/MacOS/Startup Disk";
constexpr const char* kUtilitiesIdentifier = "com.apple.OS-X-Utilities";

// A button with a tag, as the layout's check boxes and help buttons are
// found by tag.
class SipButton : public plat::NSButton {
public:
    SipButton() {
        defineKey(
            "tag", [this] { return QVariant(qlonglong(m_tag)); },
            [this](const QVariant& v) { m_tag = v.toLongLong(); });
    }
    long tag() const { return m_tag; }

private:
    long m_tag = 0;
};

long TagOf(plat::NSObject* object) {
    auto* button = dynamic_cast<SipButton*>(object);
    return button != nullptr ? button->tag() : 0;
}

plat::NSView* FindTag(plat::NSView* view, long tag) {
    if (view == nullptr) {
        return nullptr;
    }
    if (TagOf(view) == tag) {
        return view;
    }
    for (plat::NSView* child : view->subviews()) {
        if (plat::NSView* found = FindTag(child, tag)) {
            return found;
        }
    }
    return nullptr;
}

}  // namespace

void registerLayoutClasses() {
    plat::NSNib::registerViewClass("SipButton", [] { return new SipButton; });
}

AppDelegate::AppDelegate()
    : m_configuration([](const std::string& key) { return plat::NSLocalizedString(key); }) {
    m_modeDescription = m_configuration.description(SipMode::enable);
    // The model's pending flag is the observable one; bound controls follow.
    m_configuration.canApplyChangesChanged = [this](bool) {
        willChangeValueForKey("canApplyChanges");
        didChangeValueForKey("canApplyChanges");
    };
    defineOutlet("modeSelector", &m_modeSelector);
    defineKey(
        "manualChoiceEnabled", [this] { return QVariant(m_manualChoiceEnabled); },
        [this](const QVariant& v) { setManualChoiceEnabled(v.toBool()); });
    defineKey(
        "canApplyChanges", [this] { return QVariant(canApplyChanges()); },
        [this](const QVariant& v) { setCanApplyChanges(v.toBool()); });
    defineKey(
        "modeDescription", [this] { return QVariant(QString::fromStdString(m_modeDescription)); },
        [this](const QVariant& v) { setModeDescription(v.toString().toStdString()); });
    defineAction("modeSelected:", [this](plat::NSObject* s) { modeSelected(s); });
    defineAction("checkBoxSelected:", [this](plat::NSObject* s) { checkBoxSelected(s); });
    defineAction("helpPressed:", [this](plat::NSObject* s) { helpPressed(s); });
    defineAction("cancelPressed:", [this](plat::NSObject* s) { cancelPressed(s); });
    defineAction("rebootPressed:", [this](plat::NSObject* s) { rebootPressed(s); });
}

AppDelegate::~AppDelegate() = default;

void AppDelegate::setWindow(std::unique_ptr<plat::NSWindow> window) {
    m_window = std::move(window);
}

void AppDelegate::setManualChoiceEnabled(bool enabled) {
    changeValueForKey("manualChoiceEnabled", [&] { m_manualChoiceEnabled = enabled; });
}

void AppDelegate::setCanApplyChanges(bool can) {
    m_configuration.setCanApplyChanges(can);
}

void AppDelegate::setModeDescription(const std::string& description) {
    changeValueForKey("modeDescription", [&] { m_modeDescription = description; });
}

void AppDelegate::applicationDidFinishLaunching(plat::NSApplication* /*app*/) {
    if (m_modeSelector != nullptr) {
        std::vector<std::string> titles;
        for (const auto& [title, mode] : m_configuration.modes) {
            titles.push_back(title);
        }
        m_modeSelector->removeAllItems();
        m_modeSelector->addItemsWithTitles(titles);
    }
    m_configuration.readCurrentState();
    setCanApplyChanges(m_configuration.hasPendingChanges());
}

bool AppDelegate::applicationShouldTerminateAfterLastWindowClosed(plat::NSApplication* /*app*/) {
    return true;
}

void AppDelegate::modeSelected(plat::NSObject* /*sender*/) {
    if (m_modeSelector == nullptr || m_modeSelector->indexOfSelectedItem() < 0) {
        return;
    }
    if (std::optional<SipMode> mode =
            m_configuration.modeForTitle(m_modeSelector->titleOfSelectedItem())) {
        selectMode(*mode);
        setCanApplyChanges(m_configuration.hasPendingChanges());
    }
}

void AppDelegate::selectMode(SipMode mode) {
    setManualChoiceEnabled(sipModeAllowsManualChoice(mode));
    setModeDescription(m_configuration.description(mode));
    // Manual starts from what is in force: earlier ticks are discarded.
    for (const auto& [flag, value] : m_configuration.choiceFor(mode)) {
        setProtection(flag, value);
    }
}

void AppDelegate::setProtection(CsrFlag flag, bool value) {
    m_configuration.setChoice(flag, value);
    auto it = m_configuration.options.find(flag);
    if (it == m_configuration.options.end() || !it->second.tag) {
        return;
    }
    if (auto* button = dynamic_cast<plat::NSButton*>(viewWithTag(*it->second.tag))) {
        button->setState(value ? plat::NSControlStateValueOn : plat::NSControlStateValueOff);
    }
}

void AppDelegate::checkBoxSelected(plat::NSObject* sender) {
    auto* button = dynamic_cast<plat::NSButton*>(sender);
    m_configuration.checkBoxChanged(
        static_cast<int>(TagOf(sender)),
        button != nullptr && button->state() == plat::NSControlStateValueOn);
}

void AppDelegate::helpPressed(plat::NSObject* sender) {
    auto it = m_configuration.tips.find(static_cast<int>(TagOf(sender)));
    auto* view = dynamic_cast<plat::NSView*>(sender);
    if (it == m_configuration.tips.end() || view == nullptr) {
        return;
    }
    auto& help = plat::NSHelpManager::sharedHelpManager();
    help.setContextHelp(it->second, view);
    // At the pointer, as the user asked from there.
    QToolTip::showText(QCursor::pos(), QString::fromStdString(help.contextHelpForObject(view)),
                       view->widget());
    help.removeContextHelpForObject(view);
}

void AppDelegate::cancelPressed(plat::NSObject* /*sender*/) {
    NSApp->terminate(this);
}

void AppDelegate::rebootPressed(plat::NSObject* /*sender*/) {
    const WriteOutcome outcome = m_configuration.writeConfiguration();
    if (!outcome.written) {
        // The user must not restart believing SIP changed.
        showFailure(outcome.output);
        return;
    }
    pid_t pid = 0;
    char* argv[] = {const_cast<char*>(kStartupDisk), nullptr};
    if (plat::posix_spawn(&pid, kStartupDisk, nullptr, nullptr, argv, environ) != 0) {
        std::fprintf(stderr, "Startup Disk could not be started\n");
    }
    for (const auto& app : plat::NSRunningApplication::runningApplicationsWithBundleIdentifier(
             kUtilitiesIdentifier)) {
        app.forceTerminate();
    }
    NSApp->terminate(this);
}

void AppDelegate::showFailure(const std::string& output) {
    m_alert = std::make_unique<plat::NSAlert>();
    m_alert->setAlertStyle(plat::NSAlertStyle::critical);
    m_alert->setMessageText(plat::NSLocalizedString("SIP settings were not changed"));
    m_alert->setInformativeText(output);
    if (m_window != nullptr) {
        m_alert->beginSheetModalForWindow(m_window.get(), [](plat::NSModalResponse) {});
    } else {
        m_alert->runModal();
    }
}

plat::NSView* AppDelegate::viewWithTag(long tag) const {
    return m_window != nullptr ? FindTag(m_window->contentView(), tag) : nullptr;
}

}  // namespace sip
