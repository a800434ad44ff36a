// The battery warning, the busy-volume sheet, the disk-manager warning and
// the invalid-layout screen in process, on a simulated Mac of the test's
// own, with Qt's offscreen platform.
#include <gtest/gtest.h>

#include <QApplication>
#include <QUrl>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "app/lk_disk.h"
#include "app/shell/battery_message_controler.h"
#include "app/shell/invalid_disk_view_controller.h"
#include "app/shell/mount_lock_controller.h"
#include "app/shell/no_bootcamp_view_controller.h"
#include "app/shell/orv_warning_controller.h"
#include "app/ui/app_preferences.h"
#include "app/ui/view_classes.h"
#include "appkit/nib_loader.h"
#include "appkit/ns_application.h"
#include "appkit/ns_sound.h"
#include "clock/clock.h"
#include "diskarb/diskarb.h"
#include "dispatch/dispatch.h"
#include "helper/state_blob.h"
#include "runloop/runloop.h"
#include "testing/test_machine.h"
#include "testing/tools.h"
#include "volumes/volumes.h"

namespace app {
namespace {

using namespace std::chrono_literals;

// These tests run the shell's disk sheets and screens in one process, creating a TestMachine where
// they need machine state and changing it by writing its files. Controllers are driven directly
// through their methods and button selectors, and a sheet counts as up when the parent window's
// attachedSheet() returns it. Results that arrive later are awaited with Serve(), which keeps this
// thread's event sources running. The shared AppPreferences object outlives each test, so the
// theme and the hidden flag are put back at the end. The environment registered first prepares the
// application, the view classes and the nib path once for the whole run.
class ShellEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        plat::NSApplication::sharedApplication();
        registerViewClasses();
        plat::NSNib::addSearchPath(DISK_TEST_RESOURCES);
    }
};
// Registration has to happen before the tests start, so it is done while statics are initialised.
// googletest takes ownership of the environment, which is why nothing here deletes it.
[[maybe_unused]] const auto* const g_env =
    ::testing::AddGlobalTestEnvironment(new ShellEnvironment);

// The main queue and this thread's run loop until `done`, or `limit` of
// real time (far more than a slow run needs: the limit is for what never
// comes).
bool Serve(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
    // Real steady time, so a fake clock installed by a test neither stretches nor shortens the
    // limit.
    const auto end = std::chrono::steady_clock::now() + limit;
    // `done` is asked before anything is pumped and many times after that, so it has to be cheap
    // and free of side effects.
    while (!done() && std::chrono::steady_clock::now() < end) {
        // The three sources take turns in short slices: up to 10 ms for the run loop, up to 5 ms
        // for the main queue, then whatever Qt has pending. A long wait in one of them would hold
        // up work the others must deliver.
        plat::CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.01, true);
        plat::dispatch::RunMainQueueUntil(done, 5ms);
        QApplication::processEvents();
    }
    // Asked once more after the deadline, so a condition met during the last slice still counts.
    // Callers that only want time to pass give a condition that is never true and ignore the
    // result.
    return done();
}

// The caller owns the window and has to keep it alive for as long as a sheet hangs on it.
std::unique_ptr<plat::NSWindow> parentWindow() {
    auto window = std::make_unique<plat::NSWindow>(plat::NSMakeRect(0, 0, 640, 400));
    window->makeKeyAndOrderFront(nullptr);
    return window;
}

// ---- Battery warning

constexpr const char* kMains = R"("battery": {"present": true, "power_source": "AC Power"})";
// Like kMains, a bare "battery" member without the braces of an object, so it is only valid where
// the rest of the JSON is put around it.
constexpr const char* kBattery = R"("battery": {"present": true, "power_source": "Battery Power"})";

// Starts on mains power with no resize and no parent window, so a test has to bring about the
// conditions for the warning itself, usually with resizeOnBattery().
class BatteryWarning : public ::testing::Test {
protected:
    void SetUp() override {
        // The query reads m_resizing through `this` at each call, so a test can flip the flag
        // later without installing a new query.
        m_warning.setResizeInProgressQuery([this] { return m_resizing; });
        ASSERT_NE(m_warning.window(), nullptr);  // the window-load work
    }
    // The preference belongs to the process, so a test that hid the warning would otherwise keep
    // it hidden for the next one.
    void TearDown() override { AppPreferences::shared().setHideBatteryWarning(false); }

    // The conditions of a resize on battery power.
    void resizeOnBattery() {
        // The resize flag is raised last, so on a first call the steps before it still run with no
        // resize in progress. The hide preference is not touched here.
        m_mac.WriteSystem(0, "disk0s2", kBattery);
        m_warning.setParentWindow(m_parent.get());
        m_warning.setClientState(2);
        m_resizing = true;
    }
    // Compares with this warning's own window, so another sheet on the same parent does not count
    // as shown.
    bool shown() { return m_parent->attachedSheet() == m_warning.window(); }

    // The order of these members matters: they are destroyed in reverse, so the warning goes
    // before the flag its query reads, the parent it points to and the machine.
    plat::testing::TestMachine m_mac{kMains};
    std::unique_ptr<plat::NSWindow> m_parent = parentWindow();
    bool m_resizing = false;
    BatteryMessageControler m_warning;
};

TEST_F(BatteryWarning, ShowTestNeedsEveryCondition) {
    resizeOnBattery();
    EXPECT_TRUE(m_warning.shouldShow());
    // An estimate of its own is still battery, and -1.0 too.
    m_mac.WriteSystem(0, "disk0s2",
                      R"("battery": {"present": true, "power_source": "Battery Power",
                                     "minutes_remaining": 12})");
    EXPECT_TRUE(m_warning.shouldShow());

    struct Case {
        const char* what;
        std::function<void()> undo;
    };
    // Each entry takes away exactly one condition, so a refusal can be traced to that condition by
    // its name.
    const Case cases[] = {
        {"no parent", [&] { m_warning.setParentWindow(nullptr); }},
        {"mains", [&] { m_mac.WriteSystem(0, "disk0s2", kMains); }},
        {"helper idle", [&] { m_warning.setClientState(1); }},
        {"no resize", [&] { m_resizing = false; }},
        {"hidden", [&] { AppPreferences::shared().setHideBatteryWarning(true); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Puts back the parent, the power source, the helper state and the resize flag; the next
        // line does the same for the preference. Without this, "mains" would still lack the parent
        // that "no parent" removed, and would pass for the wrong reason.
        resizeOnBattery();
        AppPreferences::shared().setHideBatteryWarning(false);
        c.undo();
        EXPECT_FALSE(m_warning.shouldShow());
        // The timer and the power change are two separate ways to a warning, and both have to
        // respect the missing condition.
        m_warning.onBatteryTimer();
        m_warning.powerSourceChanged();
        EXPECT_FALSE(shown());
        EXPECT_FALSE(m_warning.isVisible());
    }
}

TEST_F(BatteryWarning, ShowsWithSoundAndClosesWhenMainsReturns) {
    // The power source's own look at system.json finds the battery.
    resizeOnBattery();
    ASSERT_TRUE(Serve([&] { return shown(); }));
    EXPECT_TRUE(m_warning.isVisible());
    // The repeat timer rests while the warning is up and runs again once it is closed, as the last
    // checks of this test confirm.
    EXPECT_FALSE(m_warning.timerRunning());
    EXPECT_EQ(plat::NSSound::recordedSounds(), std::vector<std::string>{"play Basso"});
    // Shown once: another reason to show does nothing.
    EXPECT_FALSE(m_warning.shouldShow());
    m_warning.onBatteryTimer();
    EXPECT_EQ(plat::NSSound::recordedSounds().size(), 1u);

    // Mains again: the source closes it.
    m_mac.WriteSystem(0, "disk0s2", kMains);
    EXPECT_TRUE(Serve([&] { return !shown(); }));
    EXPECT_FALSE(m_warning.isVisible());
    EXPECT_TRUE(m_warning.timerRunning());
    // Detaching from the parent is not enough; the window itself must be off the screen too.
    EXPECT_FALSE(m_warning.window()->isVisible());
}

TEST_F(BatteryWarning, ClosedItComesBackAFullPeriodLater) {
    plat::clock::ScopedFakeClock fake;
    // A fresh controller on the fake clock.
    BatteryMessageControler warning;
    // The fixture's own warning stays out of this test: it has no parent and m_resizing is false,
    // so the sounds counted below come from this controller.
    warning.setResizeInProgressQuery([] { return true; });
    ASSERT_NE(warning.window(), nullptr);
    m_mac.WriteSystem(0, "disk0s2", kBattery);
    warning.setParentWindow(m_parent.get());
    warning.setClientState(2);

    warning.showWarning();
    // An hour covers twelve periods of 300 s, so a timer left running would have had ample
    // occasion to fire.
    ASSERT_TRUE(warning.isVisible());
    // Hours pass while it is up: no period runs, nothing is shown again.
    fake.clock().Advance(3600 * plat::clock::kSecond);
    // The condition is never true, so the queue is served for the full 20 ms and a stray warning
    // gets its chance to appear.
    plat::dispatch::RunMainQueueUntil([] { return false; }, 20ms);
    EXPECT_EQ(plat::NSSound::recordedSounds().size(), 1u);

    // Taken just before close(), because the waiting period is measured from the closing and not
    // from when the warning was first shown.
    const plat::clock::Nanos closed = fake.Now();
    warning.close(nullptr);
    EXPECT_FALSE(warning.isVisible());
    EXPECT_EQ(m_parent->attachedSheet(), nullptr);
    ASSERT_TRUE(warning.timerRunning());
    // On the fake clock every timed wait returns at once, so its waiters
    // spin: under a tracer beside other traced runs this took up to 21 s.
    // The limit is for a warning that never comes.
    ASSERT_TRUE(plat::dispatch::RunMainQueueUntil([&] { return warning.isVisible(); }, 120s));
    // Simulated time allows an exact comparison: the gap is 300 s, not merely at least that.
    EXPECT_EQ(fake.Now() - closed, 300 * plat::clock::kSecond);
    EXPECT_EQ(plat::NSSound::recordedSounds().size(), 2u);
    // Takes the sheet off m_parent before this local controller is destroyed, since the parent
    // belongs to the fixture and lives longer.
    warning.close(nullptr);
}

TEST_F(BatteryWarning, TheBoxHidesItForTheRunOnly) {
    // Every run starts with the warning enabled, whatever was stored.
    AppPreferences::shared().setHideBatteryWarning(true);
    BatteryMessageControler fresh;
    fresh.setResizeInProgressQuery([] { return true; });
    ASSERT_NE(fresh.window(), nullptr);
    // The stored true is already gone once the window is loaded, before a parent or a helper state
    // has been set.
    EXPECT_FALSE(AppPreferences::shared().hideBatteryWarning());
    ASSERT_NE(fresh.checkBox(), nullptr);

    // Called here for the battery state of the machine; `fresh` still needs a parent and a helper
    // state of its own.
    resizeOnBattery();
    fresh.setParentWindow(m_parent.get());
    fresh.setClientState(2);
    fresh.showWarning();
    EXPECT_EQ(fresh.checkBox()->state(), plat::NSControlStateValueOff);
    // A click runs the box's action, and it is the action that writes the preference.
    fresh.checkBox()->performClick(nullptr);
    EXPECT_TRUE(AppPreferences::shared().hideBatteryWarning());
    // A warning that is up also makes shouldShow() false, so it is closed first to let the
    // preference alone decide the next check.
    fresh.close(nullptr);
    EXPECT_FALSE(fresh.shouldShow());
    // The state's arrival sets the box from the preference.
    fresh.checkBox()->setState(plat::NSControlStateValueOff);
    // The box was just set to off without a click while the preference still says hidden, so the
    // two disagree until this call turns the box on again.
    fresh.setClientState(2);
    EXPECT_EQ(fresh.checkBox()->state(), plat::NSControlStateValueOn);
    // Unticked, the next look shows it again.
    fresh.checkBox()->performClick(nullptr);
    EXPECT_FALSE(AppPreferences::shared().hideBatteryWarning());
    fresh.onBatteryTimer();
    EXPECT_TRUE(fresh.isVisible());
    // Shown again, it follows the theme as the first time.
    AppPreferences::shared().setUserTheme(&InterfaceTheme::dark());
    EXPECT_EQ(fresh.textColor(), InterfaceTheme::dark().labelColor());
    AppPreferences::shared().setUserTheme(&InterfaceTheme::light());
    EXPECT_EQ(fresh.textColor(), InterfaceTheme::light().labelColor());
    AppPreferences::shared().setUserTheme(nullptr);
    fresh.close(nullptr);
}

// ---- Busy-volume sheet

class BusyVolume : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        // Partitions are numbered in list order, so BOOTCAMP, the third, is the disk0s3 that the
        // tests mount, hold busy and release.
        if (!m_mac.AddGptDisk(
                0, 64, {{"EF00", 8, "EFI"}, {"AF00", 24, "Macintosh HD"}, {"AF00", 0, "BOOTCAMP"}},
                &why)) {
            ORV_TOOL_MISSING(why);
        }
        // Empties the request log, so a forced unmount found later was made by the test itself and
        // not left over from before.
        plat::da::ClearRequests();
    }

    // Null both when nothing is attached and when the attached sheet belongs to another kind of
    // controller. Comparing the result with an earlier pointer therefore shows that the same sheet
    // is still up.
    MountLockController* sheet() const {
        auto* w = m_parent->attachedSheet();
        return w ? dynamic_cast<MountLockController*>(w->windowController()) : nullptr;
    }
    void show() {
        // show() hands back no controller, so the tests reach it through the parent's attached
        // sheet.
        MountLockController::show("disk0s3", "BOOTCAMP", m_parent.get(), [this] { ++m_continued; });
        ASSERT_NE(sheet(), nullptr);
        EXPECT_EQ(sheet()->volumeName(), "BOOTCAMP");
        EXPECT_FALSE(sheet()->busy());
    }
    bool mounted() const { return plat::volumes::MountPoint("disk0s3").has_value(); }

    plat::testing::TestMachine m_mac;
    std::unique_ptr<plat::NSWindow> m_parent = parentWindow();
    // A count instead of a flag, so that a completion called twice is noticed.
    int m_continued = 0;
};

TEST_F(BusyVolume, AFailedRetryStaysUntilForced) {
    // Held by someone: plain unmounts are refused, a forced one goes through.
    m_mac.WriteFile("run/diskarb.json", R"({"busy": {"disk0s3": {}}})");
    show();
    MountLockController* s = sheet();
    s->performSelector("retryPressed:", nullptr);
    // Busy is set before the press returns. The wait below therefore cannot succeed before the
    // attempt has even begun.
    EXPECT_TRUE(s->busy());
    EXPECT_TRUE(s->valueForKey("idle").toBool() == false);
    ASSERT_TRUE(Serve([&] { return !s->busy(); }));
    // The refusal leaves the same sheet in place and does not call the completion.
    EXPECT_EQ(sheet(), s);
    EXPECT_EQ(m_continued, 0);
    // Ready for another try.
    s->performSelector("retryPressed:", nullptr);
    ASSERT_TRUE(Serve([&] { return !s->busy(); }));
    EXPECT_EQ(sheet(), s);

    s->performSelector("unmountPressed:", nullptr);
    // Waits on the fixture's counter and not on the controller, because the sheet has ended by
    // then and `s` is not used again.
    ASSERT_TRUE(Serve([&] { return m_continued > 0; }));
    EXPECT_EQ(m_parent->attachedSheet(), nullptr);
    EXPECT_EQ(m_continued, 1);
    // Forced, and mounted again for the resize's own step.
    bool forced = false;
    for (const auto& r : plat::da::Requests()) {
        // Tested as a bit, so other options in the same request do not matter.
        if (r.operation == "unmount" && (r.options & plat::kDADiskUnmountOptionForce))
            forced = true;
    }
    EXPECT_TRUE(forced);
    // The completion may run before the volume is mounted again, so the mount is awaited
    // separately.
    EXPECT_TRUE(Serve([&] { return mounted(); }));
    // Leaves 50 ms for a second completion to turn up before the count is checked once more.
    Serve([] { return false; }, 50ms);
    EXPECT_EQ(m_continued, 1);
}

TEST_F(BusyVolume, ForcingAnUnmountedVolumeEndsAtOnce) {
    m_mac.WriteFile("run/diskarb.json", R"({"busy": {"disk0s3": {}}})");
    show();
    // The volume is released behind the sheet's back while it is up. With nothing left to unmount,
    // the press must still end the sheet and call the completion.
    ASSERT_TRUE(plat::volumes::SetMount("disk0s3", "", nullptr));
    ASSERT_FALSE(mounted());
    sheet()->performSelector("unmountPressed:", nullptr);
    ASSERT_TRUE(Serve([&] { return m_continued == 1; }));
    EXPECT_EQ(m_parent->attachedSheet(), nullptr);
}

TEST_F(BusyVolume, CancelNeverContinues) {
    m_mac.WriteFile("run/diskarb.json", R"({"busy": {"disk0s3": {}}})");
    show();
    sheet()->performSelector("close:", nullptr);
    EXPECT_EQ(m_parent->attachedSheet(), nullptr);
    // Cancelled while an attempt runs, whose success comes late.
    show();
    // With the busy entry gone the next attempt can succeed, which is needed to produce a success
    // that arrives after the cancel.
    m_mac.WriteFile("run/diskarb.json", "{}");
    MountLockController* s = sheet();
    s->performSelector("retryPressed:", nullptr);
    // Pressed before this thread serves its queues again, so the attempt is still under way when
    // the sheet closes.
    s->performSelector("close:", nullptr);
    // A count of zero means something only after the late result has had time to arrive.
    Serve([] { return false; }, 300ms);
    EXPECT_EQ(m_continued, 0);
    EXPECT_EQ(m_parent->attachedSheet(), nullptr);
}

// ---- Disk-manager warning

TEST(DiskManagerWarning, EveryEndReachesTheCompletion) {
    plat::testing::TestMachine mac;
    auto parent = parentWindow();
    // Gathers one response per show() call, so the size rises by exactly one at each ending: 1, 2,
    // 3, 4. The response values are not compared.
    std::vector<plat::NSModalResponse> ends;
    OrvWarningController::show(parent.get(), [&](plat::NSModalResponse r) { ends.push_back(r); });
    plat::NSWindow* sheet = parent->attachedSheet();
    ASSERT_NE(sheet, nullptr);
    auto* controller = dynamic_cast<OrvWarningController*>(sheet->windowController());
    ASSERT_NE(controller, nullptr);
    controller->performSelector("quitPressed:", nullptr);
    EXPECT_EQ(ends.size(), 1u);
    EXPECT_EQ(parent->attachedSheet(), nullptr);

    // Escape ends it too.
    OrvWarningController::show(parent.get(), [&](plat::NSModalResponse r) { ends.push_back(r); });
    ASSERT_NE(parent->attachedSheet(), nullptr);
    // AppKit sends cancelOperation: for the Escape key, so the key is tested without a keyboard
    // event.
    parent->attachedSheet()->cancelOperation(nullptr);
    EXPECT_EQ(ends.size(), 2u);

    // A window that holds another sheet: not shown, and still ended.
    plat::NSWindow other;
    ASSERT_TRUE(parent->beginSheet(&other, nullptr));
    OrvWarningController::show(parent.get(), [&](plat::NSModalResponse r) { ends.push_back(r); });
    EXPECT_EQ(ends.size(), 3u);
    EXPECT_EQ(parent->attachedSheet(), &other);
    // `other` lives on the stack and has to leave the parent before it goes out of scope.
    parent->endSheet(&other);
    // With no parent there is nowhere to put a sheet, yet the completion still has to run so that
    // a caller waiting for it can go on.
    OrvWarningController::show(nullptr, [&](plat::NSModalResponse r) { ends.push_back(r); });
    EXPECT_EQ(ends.size(), 4u);
    // Lets work still queued run while the parent and `ends`, which the handlers hold by
    // reference, exist.
    Serve([] { return false; }, 20ms);
}

// ---- Invalid-layout screen

LkDiskList disks(std::initializer_list<bool> badLayouts) {
    LkDiskList out;
    int i = 0;
    for (bool bad : badLayouts) {
        // Zeroed first, so fields not set below have a defined value.
        lkDiskRecord r{};
        r.flags = bad ? kDiskRecordBadLayout : 0;
        setField(r.diskName, "Disk " + std::to_string(i));
        // The position in the list gives the names: the third entry becomes "Disk 2" on disk2,
        // with disk2s2 and disk2s3 as its two sides.
        setField(r.diskBSDName, "disk" + std::to_string(i));
        setField(r.leftName, "Macintosh HD");
        setField(r.leftBSDName, "disk" + std::to_string(i) + "s2");
        setField(r.rightName, "BOOTCAMP");
        setField(r.rightBSDName, "disk" + std::to_string(i) + "s3");
        out.push_back(std::make_shared<LkDisk>(reinterpret_cast<const uint8_t*>(&r)));
        ++i;
    }
    return out;
}

// The link of the text and where it lies.
struct Link {
    QUrl url;
    // NSNotFound marks "no link", since 0 is a valid place: a text that starts with the
    // placeholder has its link there.
    plat::NSRange range{plat::NSNotFound, 0};
};
Link linkOf(const plat::NSAttributedString& text) {
    Link found;
    // Walks the attribute runs of the whole text. A later run with a link overwrites an earlier
    // one, so the last link is the one reported.
    text.enumerateAttributes(plat::NSMakeRange(0, text.length()),
                             [&](const plat::NSAttributes& a, plat::NSRange r) {
                                 if (a.contains(plat::NSLinkAttributeName)) {
                                     found.url = a.value(plat::NSLinkAttributeName).toUrl();
                                     found.range = r;
                                 }
                             });
    return found;
}

TEST(InvalidLayout, ExplanationLinksTheArticleInTheThemesColour) {
    plat::testing::TestMachine mac;
    InvalidDiskViewController screen(disks({true, true}), 1);
    for (const InterfaceTheme* theme : {&InterfaceTheme::light(), &InterfaceTheme::dark()}) {
        const plat::NSAttributedString text = screen.invalidLayoutText(*theme);
        EXPECT_FALSE(text.string().contains("LEARN_MORE"));
        EXPECT_TRUE(text.string().startsWith("About Invalid Boot Camp Configuration\n"));
        const Link link = linkOf(text);
        ASSERT_NE(link.range.location, plat::NSNotFound);
        // NSRange and QString both count UTF-16 units, so the range can be used for mid() without
        // conversion.
        EXPECT_EQ(text.string().mid(qsizetype(link.range.location), qsizetype(link.range.length)),
                  QString::fromUtf8("Learn more\u2026"));
        EXPECT_TRUE(link.url.toString().endsWith("/article/5806"))
            << link.url.toString().toStdString();
        EXPECT_EQ(link.url.toString().toStdString(), invalidLayoutArticleURL());
        // The words around the link carry the theme's colour; the link
        // takes the view's link colour instead.
        EXPECT_EQ(
            text.attributeAtIndex(plat::NSForegroundColorAttributeName, 0).value<plat::NSColor>(),
            theme->subCaptionColor());
        EXPECT_FALSE(
            text.attributeAtIndex(plat::NSForegroundColorAttributeName, link.range.location)
                .isValid());
    }
}

TEST(InvalidLayout, ThemeChangeKeepsTheLink) {
    plat::testing::TestMachine mac;
    // A known theme is set before the screen is made, so that the later switch to dark is a real
    // change.
    AppPreferences::shared().setUserTheme(&InterfaceTheme::light());
    auto screen = std::make_shared<InvalidDiskViewController>(disks({true}), 0);
    // Asking for the view loads it, and the text view checked next depends on that.
    ASSERT_NE(screen->view(), nullptr);
    ASSERT_NE(screen->referenceTextView(), nullptr);
    EXPECT_EQ(screen->referenceTextView()->linkColor(), plat::NSColor::linkColor());
    AppPreferences::shared().setUserTheme(&InterfaceTheme::dark());
    const plat::NSAttributedString& shown = screen->referenceTextView()->textStorage();
    // Recolouring for the new theme must not lose the link attribute, so the link is looked up
    // again in the text on display.
    EXPECT_NE(linkOf(shown).range.location, plat::NSNotFound);
    EXPECT_EQ(
        shown.attributeAtIndex(plat::NSForegroundColorAttributeName, 0).value<plat::NSColor>(),
        InterfaceTheme::dark().subCaptionColor());
    EXPECT_EQ(screen->textColor(), InterfaceTheme::dark().subCaptionColor());
    EXPECT_EQ(screen->backgroundView()->backgroundColor(),
              InterfaceTheme::dark().backgroundColor());
    AppPreferences::shared().setUserTheme(nullptr);
}

TEST(InvalidLayout, ATranslationWithoutThePlaceholderHasNoLink) {
    const plat::NSAttributedString text =
        invalidLayoutText(InterfaceTheme::light(), "Ohne Verweis.\nKein Platzhalter hier.");
    // Without the placeholder the text comes through unchanged, line break included.
    EXPECT_EQ(text.string(), QString("Ohne Verweis.\nKein Platzhalter hier."));
    EXPECT_EQ(linkOf(text).range.location, plat::NSNotFound);
    // Only the first placeholder becomes the link.
    const plat::NSAttributedString twice =
        invalidLayoutText(InterfaceTheme::light(), "LEARN_MORE and LEARN_MORE");
    // The first LEARN_MORE is replaced and the remaining " and LEARN_MORE" stays as plain text.
    EXPECT_TRUE(twice.string().endsWith(" and LEARN_MORE"));
}

TEST(InvalidLayout, ABadDiskChosenOnlyChangesTheDiskShown) {
    plat::testing::TestMachine mac;
    InvalidDiskViewController screen(disks({true, true, true}), 0);
    // Set by key, so the selection is tested along the key-value path and not through a direct
    // setter.
    screen.setValueForKey(qlonglong(2), "selectedDiskIndex");
    EXPECT_EQ(screen.selectedDiskIndex(), 2);
    ASSERT_NE(screen.disk(), nullptr);
    EXPECT_EQ(screen.disk()->diskBSDName(), "disk2");
    // The "disk" key gives the title to display, name and BSD name together, while disk() gives
    // the disk object.
    EXPECT_EQ(screen.valueForKey("disk").toString(), QString("Disk 2 (disk2)"));
    EXPECT_EQ(screen.disks().size(), 3u);
    EXPECT_EQ(screen.valueForKey("disks").toStringList(),
              (QStringList{"Disk 0 (disk0)", "Disk 1 (disk1)", "Disk 2 (disk2)"}));
}

TEST(DiskScreens, NoSupportInsideTheInstaller) {
    plat::testing::TestMachine mac;
    // Both values set the variable, so the test shows that its content decides and not its mere
    // presence: "0" leaves support available.
    for (const char* value : {"1", "0"}) {
        plat::testing::ScopedEnv env("__OSINSTALL_ENVIRONMENT", value);
        const bool available = std::string(value) == "0";
        // Both screens are made inside the loop, after the variable is set, so neither carries an
        // answer over from the previous value.
        InvalidDiskViewController invalid(disks({true}), 0);
        NoBootcampViewController none;
        EXPECT_EQ(invalid.supportAvailable(), available);
        EXPECT_EQ(none.supportAvailable(), available);
        EXPECT_EQ(none.valueForKey("supportHidden").toBool(), !available);
    }
}

TEST(DiskScreens, NoBootcampFollowsTheTheme) {
    plat::testing::TestMachine mac;
    AppPreferences::shared().setUserTheme(&InterfaceTheme::dark());
    NoBootcampViewController screen;
    ASSERT_NE(screen.view(), nullptr);
    // The header takes the sub-caption colour and the body text the label colour; on the
    // invalid-layout screen textColor() is the sub-caption colour.
    EXPECT_EQ(screen.headerColor(), InterfaceTheme::dark().subCaptionColor());
    EXPECT_EQ(screen.textColor(), InterfaceTheme::dark().labelColor());
    AppPreferences::shared().setUserTheme(&InterfaceTheme::light());
    // Nothing is pumped after the switch, so the screen has to take the new colours within the
    // setUserTheme() call or when asked.
    EXPECT_EQ(screen.headerColor(), InterfaceTheme::light().subCaptionColor());
    EXPECT_EQ(screen.textColor(), InterfaceTheme::light().labelColor());
    AppPreferences::shared().setUserTheme(nullptr);
}

}  // namespace
}  // namespace app
