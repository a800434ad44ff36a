// The resize screen in process, in the main window, on a simulated Mac of
// the tests' own (macOS 13, so snapshots are removed outside the
// installer): the disk choice and what the bar shows, the busy lock of an
// APFS container, the sequence behind Resize with its sheets, declining,
// the snapshot removal, Reset, the APFS link and the theme.
#include <gtest/gtest.h>

#include <QApplication>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/lk_disk.h"
#include "app/shell/app_delegate.h"
#include "app/shell/invalid_disk_view_controller.h"
#include "app/shell/lk_resize_controls_view.h"
#include "app/shell/lk_resize_view.h"
#include "app/shell/main_window_controller.h"
#include "app/shell/mount_lock_controller.h"
#include "app/shell/resize_confirmation_controller.h"
#include "app/shell/resize_view_controller.h"
#include "app/ui/app_preferences.h"
#include "app/ui/colored_view.h"
#include "app/ui/view_classes.h"
#include "appkit/nib_loader.h"
#include "appkit/ns_application.h"
#include "appkit/ns_button.h"
#include "appkit/ns_popup_button.h"
#include "appkit/ns_text_field.h"
#include "dispatch/dispatch.h"
#include "helper/state_blob.h"
#include "runloop/runloop.h"
#include "testing/test_machine.h"
#include "testing/tools.h"
#include "tools/tools.h"

namespace app {
namespace {

using namespace std::chrono_literals;
using Kind = LkOperation::Kind;

constexpr uint64_t kGB = 1'000'000'000ULL;

// The run's machine: set before anything reads the system version, which
// is read once for the process. Its disk0 holds the running system
// (disk0s2 at "/", where the snapshots are) and a Boot Camp volume
// disk0s3; a disk record naming disk9s3 has its Boot Camp volume on no
// disk, so its unmount succeeds at once.
plat::testing::TestMachine* g_machine = nullptr;
std::string g_noDisk;  // why disk0 could not be made

class ScreenEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        g_machine = new plat::testing::TestMachine();
        g_machine->WriteFile("root/System/Library/CoreServices/SystemVersion.plist",
                             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">"
                             "<dict><key>ProductVersion</key><string>13.6.9</string></dict>"
                             "</plist>\n");
        if (!g_machine->AddGptDisk(
                0, 64, {{"EF00", 8, "EFI"}, {"AF00", 24, "Macintosh HD"}, {"AF00", 0, "BOOTCAMP"}},
                &g_noDisk)) {
            g_noDisk = g_noDisk.empty() ? "no disk0" : g_noDisk;
        }
        plat::NSApplication::sharedApplication();
        // The screens reach the main window through the delegate.
        static AppDelegate* delegate = new AppDelegate;
        (void)delegate;
        registerViewClasses();
        plat::NSNib::addSearchPath(ORV_TEST_SRCDIR "/resources");
    }
};
[[maybe_unused]] const auto* const g_env =
    ::testing::AddGlobalTestEnvironment(new ScreenEnvironment);

// The main queue, this thread's run loop and Qt's events until `done`.
bool Serve(const std::function<bool()>& done, std::chrono::milliseconds limit = 20000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end) {
        plat::CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.01, true);
        plat::dispatch::RunMainQueueUntil(done, 5ms);
        QApplication::processEvents();
    }
    return done();
}

void Settle() {
    Serve([] { return false; }, 300ms);
}

struct DiskSpec {
    const char* name = "APPLE SSD";
    bool bad = false;
    bool apfs = false;
    uint64_t left = 200 * kGB;
    uint64_t leftMin = 120 * kGB;
    uint64_t leftMax = 260 * kGB;
    uint64_t right = 100 * kGB;
    const char* rightBSD = "disk0s3";
};

std::shared_ptr<LkDisk> Disk(const DiskSpec& s) {
    lkDiskRecord r{};
    r.flags = (s.bad ? kDiskRecordBadLayout : 0) | (s.apfs ? kDiskRecordApfsOrCoreStorage : 0);
    setField(r.diskName, s.name);
    setField(r.leftName, "Macintosh HD");
    setField(r.rightName, "BOOTCAMP");
    setField(r.leftBSDName, "disk0s2");
    setField(r.rightBSDName, s.rightBSD);
    r.leftSize = s.left;
    r.leftMinSize = s.leftMin;
    r.leftMaxSize = s.leftMax;
    r.leftUsed = 100 * kGB;
    r.rightSize = s.right;
    r.rightUsed = 30 * kGB;
    r.diskSize = s.left + s.right;
    return std::make_shared<LkDisk>(reinterpret_cast<const uint8_t*>(&r));
}

std::vector<std::string> TmutilRuns() {
    std::vector<std::string> verbs;
    for (const auto& run : plat::tools::Runs()) {
        if (run.size() >= 2 && run[0].find("tmutil") != std::string::npos) {
            verbs.push_back(run[1]);
        }
    }
    return verbs;
}

class ResizeScreen : public ::testing::Test {
protected:
    void SetUp() override {
        AppPreferences::shared().setUserTheme(&InterfaceTheme::light());
        unsetenv("__OSINSTALL_ENVIRONMENT");
        g_machine->WriteFile("run/tools.log", "");
        g_machine->WriteFile("run/diskarb.json", "{}");
        g_machine->WriteFile("run/snapshots.json", "{}");
        m_window = mainWindowController().window();
        ASSERT_NE(m_window, nullptr);
    }
    void TearDown() override {
        // No sheet is left for the next test (a started operation that
        // found no helper puts its own up on a later turn).
        Settle();
        while (m_window->attachedSheet() != nullptr) {
            m_window->endSheet(m_window->attachedSheet(), plat::NSModalResponseCancel);
            Settle();
        }
        unsetenv("__OSINSTALL_ENVIRONMENT");
    }

    std::shared_ptr<ResizeViewController> show(LkDiskList disks, size_t index = 0) {
        m_disks = disks;
        auto screen = std::make_shared<ResizeViewController>(std::move(disks), index);
        mainWindowController().showContent(screen);
        Settle();
        return screen;
    }

    // The operation started for one of this test's disks.
    const LkOperation* started() const {
        const auto& op = mainWindowController().currentOperation();
        if (!op || op->kind != Kind::resize) {
            return nullptr;
        }
        for (const auto& d : m_disks) {
            if (op->disk == d) {
                return &*op;
            }
        }
        return nullptr;
    }

    template <class Sheet>
    Sheet* sheet() const {
        plat::NSWindow* s = m_window->attachedSheet();
        return s ? dynamic_cast<Sheet*>(s->windowController()) : nullptr;
    }
    bool waitSheet() {
        return Serve([this] { return sheet<ResizeConfirmationController>() != nullptr; });
    }

    plat::NSWindow* m_window = nullptr;
    LkDiskList m_disks;
};

TEST_F(ResizeScreen, OneGoodDiskIsShownInTheBarFromNoChange) {
    for (bool apfs : {false, true}) {
        SCOPED_TRACE(apfs ? "APFS" : "HFS+");
        auto screen = show({Disk({.apfs = apfs})});
        ASSERT_NE(screen->resizeView(), nullptr);
        EXPECT_EQ(screen->disk(), m_disks[0]);
        EXPECT_EQ(screen->isAPFS(), apfs);
        EXPECT_EQ(screen->resizeView()->disk(), m_disks[0]);
        EXPECT_EQ(screen->resizeView()->delta(), 0);
        EXPECT_TRUE(screen->canResize());
        ASSERT_NE(screen->resizeButton(), nullptr);
        EXPECT_TRUE(screen->resizeButton()->isEnabled());
        EXPECT_EQ(screen->volumesText(), "Macintosh HD: 200 GB    BOOTCAMP: 100 GB");
        // The words follow the divider.
        screen->resizeView()->setDelta(-50 * int64_t(kGB));
        EXPECT_EQ(screen->volumesText(), "Macintosh HD: 150 GB    BOOTCAMP: 150 GB");
        EXPECT_EQ(screen->valueForKey("volumesText").toString().toStdString(),
                  "Macintosh HD: 150 GB    BOOTCAMP: 150 GB");
        // Reset returns the divider.
        screen->resetDelta(nullptr);
        EXPECT_EQ(screen->resizeView()->delta(), 0);
    }
}

TEST_F(ResizeScreen, IndexOutsideTheListShowsNoDiskAndStays) {
    for (int64_t index : {int64_t(2), int64_t(-1), int64_t(100)}) {
        SCOPED_TRACE(index);
        auto screen = show({Disk({}), Disk({.name = "Second"})});
        screen->setSelectedDiskIndex(index);
        Settle();
        EXPECT_EQ(screen->disk(), nullptr);
        EXPECT_EQ(screen->resizeView()->disk(), nullptr);
        EXPECT_FALSE(screen->canResize());
        EXPECT_EQ(m_window->contentViewController(), screen.get());
        // Resize with nothing chosen does nothing and is not left busy.
        screen->onResizePressed(nullptr);
        Settle();
        EXPECT_FALSE(screen->busy());
        EXPECT_EQ(m_window->attachedSheet(), nullptr);
    }
}

TEST_F(ResizeScreen, EmptyListOffersNothing) {
    auto screen = show({});
    EXPECT_EQ(screen->disk(), nullptr);
    EXPECT_FALSE(screen->canResize());
    EXPECT_FALSE(screen->resizeButton()->isEnabled());
    EXPECT_EQ(screen->volumesText(), "");
    screen->onResizePressed(nullptr);
    Settle();
    EXPECT_FALSE(screen->busy());
    EXPECT_EQ(m_window->attachedSheet(), nullptr);
}

TEST_F(ResizeScreen, ChoosingAnotherDiskStartsItFromNoChangeAndABadOneOpensTheRepairScreen) {
    auto screen = show({Disk({}), Disk({.name = "Second", .left = 150 * kGB}),
                        Disk({.name = "Broken", .bad = true})});
    ASSERT_NE(screen->diskList(), nullptr);
    EXPECT_EQ(screen->diskList()->itemTitles(),
              (std::vector<std::string>{"APPLE SSD", "Second", "Broken"}));
    screen->resizeView()->setDelta(5 * int64_t(kGB));
    screen->diskList()->userSelectItemAtIndex(1);
    EXPECT_EQ(screen->selectedDiskIndex(), 1);
    EXPECT_EQ(screen->resizeView()->disk(), m_disks[1]);
    EXPECT_EQ(screen->resizeView()->delta(), 0);

    screen->diskList()->userSelectItemAtIndex(2);
    Settle();
    auto* invalid = dynamic_cast<InvalidDiskViewController*>(m_window->contentViewController());
    ASSERT_NE(invalid, nullptr);
    EXPECT_EQ(invalid->disks(), m_disks);
    EXPECT_EQ(invalid->selectedDiskIndex(), 2);
    EXPECT_EQ(screen->disk(), nullptr);
}

TEST_F(ResizeScreen, BusyLocksTheBarOnlyForAnApfsContainer) {
    for (bool apfs : {false, true}) {
        SCOPED_TRACE(apfs ? "APFS" : "HFS+");
        auto screen = show({Disk({.apfs = apfs})});
        screen->setBusy(true);
        EXPECT_EQ(screen->resizeView()->isLocked(), apfs);
        EXPECT_FALSE(screen->resizeButton()->isEnabled());
        EXPECT_FALSE(screen->canResize());
        screen->setBusy(false);
        EXPECT_FALSE(screen->resizeView()->isLocked());
        EXPECT_TRUE(screen->resizeButton()->isEnabled());
    }
}

TEST_F(ResizeScreen, ApfsBarIsLockedUntilTheUnmountAnswers) {
    // disk9s3 is on no disk: the unmount succeeds, answered on the main
    // queue, later than the press.
    auto screen = show({Disk({.apfs = true, .rightBSD = "disk9s3"})});
    screen->onResizePressed(nullptr);
    EXPECT_TRUE(screen->busy());
    EXPECT_TRUE(screen->resizeView()->isLocked());
    ASSERT_TRUE(waitSheet());
    EXPECT_FALSE(screen->busy());
    EXPECT_FALSE(screen->resizeView()->isLocked());
}

TEST_F(ResizeScreen, ConfirmedResizeRemovesTheSnapshotsThenStartsWithTheDeltaOfThePress) {
    if (!g_noDisk.empty()) {
        ORV_TOOL_MISSING(g_noDisk);
    }
    g_machine->WriteFile("run/snapshots.json", R"({"disk0s2": [
        "com.apple.TimeMachine.2024-05-01-101010.local",
        "com.apple.TimeMachine.2024-05-02-111111.local"]})");
    auto screen = show({Disk({.rightBSD = "disk9s3"})});
    const int64_t delta = -30 * int64_t(kGB);
    screen->resizeView()->setDelta(delta);
    screen->onResizePressed(nullptr);
    ASSERT_TRUE(waitSheet());
    // What the user does while the sheet is up does not count.
    screen->resizeView()->setDelta(10 * int64_t(kGB));
    EXPECT_EQ(TmutilRuns(), std::vector<std::string>{});
    sheet<ResizeConfirmationController>()->onContinue(nullptr);
    ASSERT_TRUE(Serve([this] { return started() != nullptr; }));
    EXPECT_EQ(started()->delta, delta);
    const std::vector<std::string> runs = TmutilRuns();
    EXPECT_EQ(runs, (std::vector<std::string>{"listlocalsnapshots", "deletelocalsnapshots",
                                              "deletelocalsnapshots"}));
    EXPECT_EQ(m_window->attachedSheet(), nullptr);
}

TEST_F(ResizeScreen, ResizeCommitsASizeTypedAndNotYetCommitted) {
    // Return presses Resize straight from a size box.
    auto screen = show({Disk({.rightBSD = "disk9s3"})});
    ASSERT_NE(screen->resizeView()->leftVolumeControls(), nullptr);
    plat::NSTextField* left = screen->resizeView()->leftVolumeControls()->sizeField();
    left->setStringValue("150");
    screen->onResizePressed(nullptr);
    ASSERT_TRUE(waitSheet());
    EXPECT_EQ(screen->resizeView()->delta(), -50 * int64_t(kGB));
    sheet<ResizeConfirmationController>()->onContinue(nullptr);
    ASSERT_TRUE(Serve([this] { return started() != nullptr; }));
    EXPECT_EQ(started()->delta, -50 * int64_t(kGB));
}

TEST_F(ResizeScreen, ATypedTextThatIsNoSizeStopsResize) {
    for (const char* text : {"abc", "-1", "20000000000"}) {
        SCOPED_TRACE(text);
        auto screen = show({Disk({.rightBSD = "disk9s3"})});
        screen->resizeView()->setDelta(-10 * int64_t(kGB));
        screen->resizeView()->rightVolumeControls()->sizeField()->setStringValue(text);
        screen->onResizePressed(nullptr);
        Settle();
        EXPECT_EQ(m_window->attachedSheet(), nullptr);
        EXPECT_FALSE(screen->busy());
        EXPECT_EQ(screen->resizeView()->delta(), -10 * int64_t(kGB));
        EXPECT_EQ(started(), nullptr);
    }
}

TEST_F(ResizeScreen, NoChangeRunsTheSameSequence) {
    auto screen = show({Disk({.rightBSD = "disk9s3"})});
    screen->onResizePressed(nullptr);
    ASSERT_TRUE(waitSheet());
    sheet<ResizeConfirmationController>()->onContinue(nullptr);
    ASSERT_TRUE(Serve([this] { return started() != nullptr; }));
    EXPECT_EQ(started()->delta, 0);
}

TEST_F(ResizeScreen, InsideTheInstallerNoSnapshotIsTouched) {
    setenv("__OSINSTALL_ENVIRONMENT", "1", 1);
    g_machine->WriteFile("run/snapshots.json",
                         R"({"disk0s2": ["com.apple.TimeMachine.2024-05-01-101010.local"]})");
    auto screen = show({Disk({.rightBSD = "disk9s3"})});
    screen->onResizePressed(nullptr);
    ASSERT_TRUE(waitSheet());
    sheet<ResizeConfirmationController>()->onContinue(nullptr);
    // Started at once, on this turn.
    ASSERT_NE(started(), nullptr);
    EXPECT_EQ(TmutilRuns(), std::vector<std::string>{});
}

TEST_F(ResizeScreen, DecliningStartsNothingAndResizeAsksAgain) {
    auto screen = show({Disk({.rightBSD = "disk9s3"})});
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        screen->onResizePressed(nullptr);
        ASSERT_TRUE(waitSheet());
        sheet<ResizeConfirmationController>()->close(nullptr);
        Settle();
        EXPECT_EQ(m_window->attachedSheet(), nullptr);
        EXPECT_EQ(started(), nullptr);
        EXPECT_FALSE(screen->busy());
    }
    EXPECT_EQ(TmutilRuns(), std::vector<std::string>{});
}

TEST_F(ResizeScreen, BusyVolumeShowsTheInUseSheetAndCancellingEndsTheSequence) {
    if (!g_noDisk.empty()) {
        ORV_TOOL_MISSING(g_noDisk);
    }
    g_machine->WriteFile("run/diskarb.json", R"({"busy": {"disk0s3": {"force": false}}})");
    auto screen = show({Disk({})});
    screen->onResizePressed(nullptr);
    ASSERT_TRUE(Serve([this] { return sheet<MountLockController>() != nullptr; }));
    EXPECT_FALSE(screen->busy());
    ASSERT_TRUE(sheet<MountLockController>()->diskInfo());
    EXPECT_EQ(sheet<MountLockController>()->diskInfo()->bsdName, "disk0s3");
    EXPECT_EQ(sheet<MountLockController>()->volumeName(), "BOOTCAMP");
    sheet<MountLockController>()->close(nullptr);
    Settle();
    EXPECT_EQ(m_window->attachedSheet(), nullptr);
    EXPECT_EQ(started(), nullptr);
    EXPECT_FALSE(screen->busy());

    // Released on a retry: the confirmation follows.
    screen->onResizePressed(nullptr);
    ASSERT_TRUE(Serve([this] { return sheet<MountLockController>() != nullptr; }));
    g_machine->WriteFile("run/diskarb.json", "{}");
    sheet<MountLockController>()->retryPressed(nullptr);
    ASSERT_TRUE(waitSheet());
    sheet<ResizeConfirmationController>()->onContinue(nullptr);
    EXPECT_TRUE(Serve([this] { return started() != nullptr; }));
}

TEST_F(ResizeScreen, RecordBreakingItsLimitsIsShownButNeverResized) {
    const DiskSpec broken[] = {
        {.left = 200 * kGB, .leftMin = 210 * kGB},                      // min above the size
        {.left = 200 * kGB, .leftMax = 190 * kGB},                      // max below the size
        {.left = 200 * kGB, .leftMax = 400 * kGB, .right = 100 * kGB},  // grows beyond the right
    };
    for (const DiskSpec& spec : broken) {
        auto screen = show({Disk(spec)});
        EXPECT_EQ(screen->disk(), m_disks[0]);
        EXPECT_FALSE(screen->canResize());
        EXPECT_FALSE(screen->valueForKey("canResize").toBool());
        EXPECT_FALSE(screen->resizeButton()->isEnabled());
        EXPECT_EQ(screen->volumesText(), "Macintosh HD: 200 GB    BOOTCAMP: 100 GB");
        screen->onResizePressed(nullptr);
        Settle();
        EXPECT_EQ(m_window->attachedSheet(), nullptr);
        EXPECT_EQ(started(), nullptr);
        EXPECT_FALSE(screen->busy());
    }
}

TEST_F(ResizeScreen, ApfsLinkOpensTheSupportPage) {
    auto screen = show({Disk({.apfs = true})});
    EXPECT_FALSE(screen->valueForKey("apfsHidden").toBool());
    screen->checkLatestPressed(nullptr);
    EXPECT_TRUE(Serve([] {
        return g_machine->ReadFile("run/workspace.log").find("open-url " + apfsSupportURL()) !=
               std::string::npos;
    }));
    auto plain = show({Disk({})});
    EXPECT_TRUE(plain->valueForKey("apfsHidden").toBool());
}

TEST_F(ResizeScreen, ThemeColoursTheExplanationTheUnitsAndTheBackground) {
    auto screen = show({Disk({})});
    for (const InterfaceTheme* theme : {&InterfaceTheme::dark(), &InterfaceTheme::light()}) {
        SCOPED_TRACE(theme->isLightTheme() ? "light" : "dark");
        AppPreferences::shared().setUserTheme(theme);
        Settle();
        ASSERT_NE(screen->explanationLabel(), nullptr);
        EXPECT_EQ(screen->explanationLabel()->textColor(), theme->subCaptionColor());
        ASSERT_NE(screen->resizeView()->leftVolumeControls(), nullptr);
        EXPECT_EQ(screen->resizeView()->leftVolumeControls()->gbLabelColor(), theme->labelColor());
        EXPECT_EQ(screen->resizeView()->rightVolumeControls()->gbLabelColor(), theme->labelColor());
        ASSERT_NE(screen->backgroundView(), nullptr);
        EXPECT_EQ(screen->backgroundView()->backgroundColor(), theme->backgroundColor());
        EXPECT_EQ(screen->backgroundView()->customFontSmoothingBackgroundColor(),
                  std::optional<plat::NSColor>(theme->fontSmoothingBackgroundColor()));
        EXPECT_EQ(screen->headerLabel()->textColor(), theme->labelColor());
    }
}

}  // namespace
}  // namespace app
