// The about window and the save-logs sheet in process: their lines from a
// bundle, the installer environment, the proposed name, and the sheet's
// road through the save panel to the Finder or to its message.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QApplication>
#include <QFileDialog>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include "app/shell/about_window_controller.h"
#include "app/shell/collect_logs_for_ticket.h"
#include "app/shell/save_logs_controller.h"
#include "app/ui/view_classes.h"
#include "appkit/nib_loader.h"
#include "appkit/ns_application.h"
#include "appkit/ns_bundle.h"
#include "appkit/ns_button.h"
#include "appkit/ns_text_field.h"
#include "appkit/ns_workspace.h"
#include "dispatch/dispatch.h"
#include "simmac/machine_root.h"
#include "testing/test_machine.h"
#include "testing/tools.h"

namespace app {
namespace {

using namespace std::chrono_literals;

// Drives the about window, the account strings and the save-logs sheet in process, without a
// running application. This environment prepares the application object, the view classes and the
// layout folder once, before the first test makes a window. The about tests feed bundles built on
// the spot or switch the installer variable, then compare the controller's answers with the views
// found by identifier. The sheet tests attach the sheet to a parent window, answer its save panel,
// and hold back the saver's reply until the test gives it.
class ShellEnvironment : public ::testing::Environment {
public:
    // GoogleTest calls this before the first test. The controllers' make() functions depend on it,
    // since the windows come from the layouts in this folder.
    void SetUp() override {
        plat::NSApplication::sharedApplication();
        registerViewClasses();
        plat::NSNib::addSearchPath(LOGS_LAYOUTS);
    }
};
// GoogleTest takes ownership of the environment and deletes it, so nothing here may free it.
// Registration happens while globals are initialised, ahead of the test run.
[[maybe_unused]] const auto* const g_env =
    ::testing::AddGlobalTestEnvironment(new ShellEnvironment);

// Depth-first search that returns the first match, or null when nothing matches. A null start view
// is returned as null before its identifier is read.
plat::NSView* Find(plat::NSView* view, const std::string& identifier) {
    if (view == nullptr || view->identifier() == identifier) {
        return view;
    }
    for (plat::NSView* sub : view->subviews()) {
        if (plat::NSView* found = Find(sub, identifier)) {
            return found;
        }
    }
    return nullptr;
}

class ScopedInstallerEnvironment {
public:
    // Passing false clears the variable instead of leaving it alone, so a value inherited from
    // outside cannot change a desktop case.
    explicit ScopedInstallerEnvironment(bool on) {
        if (on) {
            ::setenv("__OSINSTALL_ENVIRONMENT", "1", 1);
        } else {
            ::unsetenv("__OSINSTALL_ENVIRONMENT");
        }
    }
    // The variable is removed, not put back to an earlier value, so nested scopes would not
    // restore each other.
    ~ScopedInstallerEnvironment() { ::unsetenv("__OSINSTALL_ENVIRONMENT"); }
};

// A bundle made for the test: its information keys and, when asked, the
// tables of the application compiled from their sources.
std::unique_ptr<plat::NSBundle> MakeBundle(const plat::testing::TestMachine& mac,
                                           const std::string& name, const std::string& infoKeys,
                                           bool tables) {
    // The name serves as both folder and identifier: "bare" gives bare.app/Contents and
    // com.example.bare. Cases sharing one machine therefore need different names.
    const std::string contents = name + ".app/Contents";
    mac.WriteFile(contents + "/Info.plist",
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                  "<key>CFBundleIdentifier</key><string>com.example." +
                      name + "</string>" + infoKeys + "</dict></plist>\n");
    // Makes the language folder exist even without tables, and before the string compiler has to
    // write into it.
    mac.WriteFile(contents + "/Resources/en.lproj/.keep", "");
    if (tables) {
        for (const char* table : {"Account", "InfoPlist"}) {
            const std::string out = mac / (contents + "/Resources/en.lproj/" + table + ".qm");
            std::string log;
            // The compiler's output is collected in log and printed if the exit status is not 0. A
            // failed table does not stop the function; the caller still gets a bundle, and its
            // text comparisons fail afterwards.
            EXPECT_EQ(plat::testing::RunShell(plat::testing::Quote(LOGS_LRELEASE) + " -silent " +
                                                  plat::testing::Quote(std::string(LOGS_STRINGS) +
                                                                       "/" + table + ".ts") +
                                                  " -qm " + plat::testing::Quote(out),
                                              &log),
                      0)
                << log;
        }
    }
    return plat::NSBundle::bundleWithPath(mac / (name + ".app"));
}

TEST(AboutWindow, TheVersionAndCopyrightLinesComeFromTheBundle) {
    plat::testing::TestMachine mac;
    struct Case {
        const char* name;
        const char* infoKeys;
        bool tables;
        std::optional<std::string> version;
        std::optional<std::string> copyright;
    };
    // "full" has both sources, a version key and the compiled tables. "bare" has neither and must
    // give no line at all rather than an empty one.
    const Case cases[] = {
        {"full", "<key>CFBundleVersion</key><string>123</string>", true, "Version: 123",
         "Copyright © 2027 Veridan Software. All rights reserved."},
        {"bare", "", false, std::nullopt, std::nullopt},
        // A number is no text; the copyright is read from the localized
        // keys only.
        {"number",
         "<key>CFBundleVersion</key><integer>5</integer>"
         "<key>NSHumanReadableCopyright</key><string>unlocalized</string>",
         false, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<plat::NSBundle> bundle = MakeBundle(mac, c.name, c.infoKeys, c.tables);
        ASSERT_NE(bundle, nullptr);
        EXPECT_EQ(AboutWindowController::versionLine(bundle.get()), c.version);
        EXPECT_EQ(AboutWindowController::copyrightLine(bundle.get()), c.copyright);
    }
    // A null bundle is allowed and answers like one without the keys.
    EXPECT_EQ(AboutWindowController::versionLine(nullptr), std::nullopt);
    EXPECT_EQ(AboutWindowController::copyrightLine(nullptr), std::nullopt);
}

TEST(AboutWindow, InsideTheInstallerTheWebLinksAndSupportAreNotOffered) {
    for (const bool installer : {false, true}) {
        SCOPED_TRACE(installer ? "installer" : "desktop");
        plat::testing::TestMachine mac;
        // Set before the controller is made, since the variable decides what the new window
        // offers. Being declared first, it is also cleared after the window has been destroyed.
        ScopedInstallerEnvironment env(installer);
        std::unique_ptr<AboutWindowController> about = AboutWindowController::make();
        ASSERT_TRUE(about->isWindowLoaded());
        EXPECT_EQ(about->supportLinkHidden(), installer);
        // The two getters have opposite senses: inside the installer supportLinkHidden() is true
        // and hyperLinksAvailable() is false.
        EXPECT_EQ(about->hyperLinksAvailable(), !installer);
        plat::NSView* content = about->window()->contentView();
        for (const char* link : {"privacyLink", "webpageLink", "supportLink"}) {
            plat::NSView* button = Find(content, link);
            ASSERT_NE(button, nullptr) << link;
            EXPECT_EQ(button->isHidden(), installer) << link;
        }
        // The lines the layout shows; a line set replaces the computed one.
        about->setVersionString(std::string("Version: 9"));
        // The cast gives null both for a missing view and for one of another class, so the
        // assertion below covers the two cases.
        auto* version = dynamic_cast<plat::NSTextField*>(Find(content, "versionLabel"));
        ASSERT_NE(version, nullptr);
        EXPECT_EQ(version->stringValue(), "Version: 9");
        EXPECT_EQ(about->versionString(), "Version: 9");
    }
}

TEST(AboutWindow, TheSupportLinkOpensTheMailbox) {
    plat::testing::TestMachine mac;
    std::unique_ptr<AboutWindowController> about = AboutWindowController::make();
    about->supportLinkPressed(nullptr);
    // The test program has no strings table: the symbolic keys name no
    // address, and nothing is opened for them.
    about->privacyLinkPressed(nullptr);
    about->webpageLinkPressed(nullptr);
    // The whole list is compared, so three presses must leave exactly one action: the other two
    // links opened nothing.
    EXPECT_EQ(plat::NSWorkspace::recordedActions(),
              std::vector<std::string>{"open-url " + AboutWindowController::supportMailAddress()});
}

TEST(AccountStrings, AKeyTheTableLacksAnswersTheFallbackOrItself) {
    plat::testing::TestMachine mac;
    std::unique_ptr<plat::NSBundle> bundle = MakeBundle(mac, "account", "", true);
    ASSERT_NE(bundle, nullptr);
    struct Case {
        const plat::NSBundle* bundle;
        const char* key;
        std::optional<std::string> fallback;
        const char* answer;
    };
    // A translation wins over the fallback. For a missing key the fallback is used even when it is
    // empty, so "" answers "", and the key itself comes back when no fallback was given. A null
    // bundle behaves like a table without the key.
    const Case cases[] = {
        {bundle.get(), "Email contains invalid characters.", std::nullopt,
         "The email address contains characters that are not allowed."},
        {bundle.get(), "Email contains invalid characters.", "fallback",
         "The email address contains characters that are not allowed."},
        {bundle.get(), "No such key", "fallback", "fallback"},
        {bundle.get(), "No such key", std::nullopt, "No such key"},
        {bundle.get(), "No such key", "", ""},
        {nullptr, "Email is required.", "fallback", "fallback"},
        {nullptr, "Email is required.", std::nullopt, "Email is required."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(localizedAccountString(c.bundle, c.key, c.fallback), c.answer);
    }
    // The main table is not the account table.
    EXPECT_EQ(localizedAccountString(bundle.get(), "ProductName"), "ProductName");
}

TEST(SaveLogs, TheProposedNameUsesTheCalendarYearAndA24HourClock) {
    // Seconds since 2001-01-01 UTC.
    struct Case {
        plat::CFAbsoluteTime at;
        const char* name;
    };
    // The first two moments are 43200 seconds, or 12 hours, apart and must differ in the hour: 14
    // and 02. The last two catch a week-based year, which would write 2025 for 2024-12-30 and 2026
    // for 2027-01-01, wrong in either direction.
    const Case cases[] = {
        // 2024-03-05 14:07:09: not "02" as a 12-hour clock would have it.
        {731340429.0, "larkspan_x.2024-03-05-14-07-09.tar.gz"},
        {731297229.0, "larkspan_x.2024-03-05-02-07-09.tar.gz"},
        // 2024-12-30 lies in the first week of 2025.
        {757209600.0, "larkspan_x.2024-12-30-00-00-00.tar.gz"},
        // 2027-01-01 lies in the last week of 2026.
        {820454400.0, "larkspan_x.2027-01-01-00-00-00.tar.gz"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SaveLogsController::proposedFileName(c.at, true), c.name);
    }
}

class SaveLogsSheet : public ::testing::Test {
protected:
    void SetUp() override {
        m_machine.WriteFile("root/Users/admin/Desktop/.keep", "");
        m_sheet = SaveLogsController::make();
        // This saver saves nothing: it notes the path and keeps the completion, so the test
        // chooses when the answer comes and what it says.
        m_sheet->setSaver([this](const std::string& macPath,
                                 std::function<void(std::optional<std::string>)> done) {
            m_saves.push_back(macPath);
            m_done = std::move(done);
        });
        // The sheet must really be attached, because the tests judge success by its end: the
        // handler sets m_ended, and the parent loses its attached sheet.
        ASSERT_TRUE(m_parent.beginSheet(m_sheet->window(),
                                        [this](plat::NSModalResponse) { m_ended = true; }));
    }
    void Settle() {
        int turns = 0;
        // The condition is counted, not awaited: it turns true on its 11th check, which gives
        // blocks that queue further blocks several turns to finish. Qt's own events follow
        // afterwards.
        plat::dispatch::RunMainQueueUntil([&] { return ++turns > 10; }, 5s);
        QApplication::processEvents();
    }
    // Presses Save and answers the panel with `name` in the Desktop folder,
    // or cancels it.
    void Save(const std::optional<std::string>& name) {
        // Progress begins with the button, while the panel is still open, and an earlier message
        // is cleared at the same moment. The checks before the panel is answered rely on that.
        m_sheet->saveLogsPressed(nullptr);
        EXPECT_TRUE(m_sheet->inProgress());
        EXPECT_FALSE(m_sheet->showError());
        EXPECT_EQ(m_sheet->errorMessage(), "");
        plat::NSSavePanel* panel = m_sheet->savePanel();
        ASSERT_NE(panel, nullptr);
        ASSERT_NE(panel->dialog(), nullptr);
        EXPECT_EQ(panel->directory(), SaveLogsController::desktopFolder());
        EXPECT_EQ(panel->prompt(), "Save");
        // rfind with position 0 tests for a prefix; the time after "larkspan_x." varies from run
        // to run.
        EXPECT_EQ(panel->nameFieldStringValue().rfind("larkspan_x.", 0), 0u);
        if (name) {
            panel->dialog()->selectFile(
                QString::fromStdString(SaveLogsController::desktopFolder() + "/" + *name));
            // accept() is protected in QFileDialog but public in QDialog. The cast makes the call
            // possible, and being virtual it still runs the file dialog's version.
            static_cast<QDialog*>(panel->dialog())->accept();
        } else {
            panel->dialog()->reject();
        }
        Settle();
    }

    plat::testing::TestMachine m_machine;
    plat::NSWindow m_parent{plat::NSMakeRect(0, 0, 600, 400)};
    // Declared after m_parent, so the fixture lets go of the sheet before the parent window is
    // destroyed.
    std::shared_ptr<SaveLogsController> m_sheet;
    std::vector<std::string> m_saves;
    std::function<void(std::optional<std::string>)> m_done;
    bool m_ended = false;
};

TEST_F(SaveLogsSheet, ARefusedSaveShowsTheMessageAndASecondSaveClearsItAndSucceeds) {
    EXPECT_EQ(SaveLogsController::desktopFolder(), plat::simmac::HostPath("/Users/admin/Desktop"));
    Save("first.tar.gz");
    // The panel was answered with a host path, but the saver must be given the macOS path.
    ASSERT_EQ(m_saves, std::vector<std::string>{"/Users/admin/Desktop/first.tar.gz"});
    EXPECT_TRUE(m_sheet->inProgress());
    // A file there is no success when the save failed.
    m_machine.WriteFile("root/Users/admin/Desktop/first.tar.gz", "an older archive");
    m_done(std::string("the helper could not save its logs"));
    Settle();
    EXPECT_FALSE(m_sheet->inProgress());
    EXPECT_TRUE(m_sheet->showError());
    // The sheet shows its own fixed message; the text passed to m_done does not reach the user.
    EXPECT_EQ(m_sheet->errorMessage(), "Unable to create a log file!");
    auto* error =
        dynamic_cast<plat::NSTextField*>(Find(m_sheet->window()->contentView(), "errorLabel"));
    ASSERT_NE(error, nullptr);
    EXPECT_FALSE(error->isHidden());
    EXPECT_EQ(error->stringValue(), "Unable to create a log file!");
    EXPECT_FALSE(m_ended);
    // After a failure the sheet stays attached, which is what makes a second try possible.
    EXPECT_EQ(m_parent.attachedSheet(), m_sheet->window());

    // Save again: the message goes first, and this time the archive is there.
    Save("second.tar.gz");
    // The label is hidden again while the second save is still unanswered, so an old failure is
    // not shown next to running progress.
    EXPECT_TRUE(error->isHidden());
    ASSERT_EQ(m_saves.size(), 2u);
    // The file must exist before the completion runs, because a success is believed only with an
    // archive in place.
    m_machine.WriteFile("root/Users/admin/Desktop/second.tar.gz", "archive");
    m_done(std::nullopt);
    Settle();
    EXPECT_FALSE(m_sheet->inProgress());
    EXPECT_TRUE(m_ended);
    EXPECT_EQ(m_parent.attachedSheet(), nullptr);
    // The list covers both tries, so it also shows that the failed first save revealed nothing,
    // although a file was lying at its path.
    EXPECT_EQ(plat::NSWorkspace::recordedActions(),
              std::vector<std::string>{"reveal /Users/admin/Desktop/second.tar.gz"});
}

TEST_F(SaveLogsSheet, ASuccessWithoutAFileInPlaceIsNoSuccess) {
    Save("gone.tar.gz");
    // The saver reports no error, yet no file was written. The sheet must show its message, stay
    // open and reveal nothing in the Finder.
    m_done(std::nullopt);
    Settle();
    EXPECT_TRUE(m_sheet->showError());
    EXPECT_FALSE(m_ended);
    EXPECT_EQ(plat::NSWorkspace::recordedActions(), std::vector<std::string>{});
}

TEST_F(SaveLogsSheet, CancellingThePanelClosesTheWholeSheet) {
    Save(std::nullopt);
    // The saver was never called. Cancelling also ends progress, and it closes the sheet itself
    // rather than returning to it.
    EXPECT_TRUE(m_saves.empty());
    EXPECT_FALSE(m_sheet->inProgress());
    EXPECT_TRUE(m_ended);
    EXPECT_EQ(m_parent.attachedSheet(), nullptr);
}

TEST_F(SaveLogsSheet, InsideTheInstallerTheSupportButtonIsHidden) {
    plat::NSView* support = Find(m_sheet->window()->contentView(), "supportButton");
    ASSERT_NE(support, nullptr);
    // In this test supportAvailable() goes with the hidden button: false where it is shown, true
    // where it is hidden.
    EXPECT_FALSE(m_sheet->supportAvailable());
    EXPECT_FALSE(support->isHidden());
    ScopedInstallerEnvironment env(true);
    // A second controller is needed, because m_sheet was made in SetUp, before the variable was
    // set here.
    std::shared_ptr<SaveLogsController> other = SaveLogsController::make();
    EXPECT_TRUE(other->supportAvailable());
    EXPECT_TRUE(Find(other->window()->contentView(), "supportButton")->isHidden());
}

}  // namespace
}  // namespace app
