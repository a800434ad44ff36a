// The main window controller in process, attached to the fake helper
// through the installer stand-in: what the window tests cannot see. The
// helper's state events are handed to the attached client directly, so each
// test says exactly which state the window meets when.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <chrono>
#include <string>
#include <vector>

#include "app/lk_helper_client.h"
#include "app/shell/create_recovery_disk_controller.h"
#include "app/shell/larkspan_mode_selector.h"
#include "app/shell/main_window_controller.h"
#include "app/shell/progress_view_controller.h"
#include "app/shell/result_view_controller.h"
#include "app/shell/screen_protocols.h"
#include "app/shell/wait_view_controller.h"
#include "appkit/ns_text_field.h"
#include "dispatch/dispatch.h"
#include "helper/state_blob.h"
#include "mcom/installer_session.h"
#include "testing/test_machine.h"
#include "tools/tools.h"

// Drives a real MainWindowController in process and checks what it shows, when it counts as busy
// and which pending requests it runs. A test usually calls Attach(), which sends a request and
// waits for a client, and then State(), which hands the client a made-up helper state and drains
// the main queue so that the controller has reacted before the next expectation. State() uses the
// client directly, so it must come after a successful attach. Preferences, the installer session
// and the launchd job outlive a single test, so the fixture sets or clears them around each one.
extern char** environ;

namespace app {
namespace {

using namespace std::chrono_literals;

constexpr uint64_t kGiB = 1ull << 30;
constexpr char kDaemon[] = "/Library/LaunchDaemons/com.veridan-software.installer.plist";

// The 30 s limit turns a condition that never comes true into a failed expectation instead of a
// hang, but only where the caller checks the result, as the attach waits do.
bool RunMain(const std::function<bool()>& done) {
    return plat::dispatch::RunMainQueueUntil(done, 30s);
}

// Lets the main queue run what is already queued.
void Settle() {
    // The condition counts its own evaluations and turns true on the 21st. That gives blocks which
    // queue further blocks several turns to finish. It is a fixed number of turns, not a check
    // that the queue is empty.
    int turns = 0;
    RunMain([&] { return ++turns > 20; });
}

// An idle state's blob with one record per entry: true for a bad layout.
std::vector<uint8_t> IdleBlob(const std::vector<bool>& badLayouts) {
    // The layout is one header followed directly by the records. IdleBlob({false, true}) gives
    // disk0 with a good layout and disk1 with a bad one. IdleBlob({}) is still a header and so a
    // valid list of no disks, unlike an empty blob, which is no list at all. Fields not set here
    // are zero, protectedAccess among them.
    lkStateHeader header{};
    header.listingStatus = 1;
    std::vector<uint8_t> blob(reinterpret_cast<const uint8_t*>(&header),
                              reinterpret_cast<const uint8_t*>(&header) + sizeof header);
    for (size_t i = 0; i < badLayouts.size(); ++i) {
        lkDiskRecord r{};
        r.flags = badLayouts[i] ? kDiskRecordBadLayout : 0;
        const std::string n = std::to_string(i);
        setField(r.diskBSDName, ("disk" + n).c_str());
        setField(r.leftBSDName, ("disk" + n + "s2").c_str());
        setField(r.leftName, "Macintosh HD");
        setField(r.rightBSDName, ("disk" + n + "s3").c_str());
        setField(r.rightName, "BOOTCAMP");
        // The tests' resize amounts depend on these limits. Moving 10 GiB either way keeps the
        // left volume, at 90 or 110, within 20 to 200. Moving 95 GiB cannot fit: it would leave 5
        // GiB on the left, below its minimum, or take more than the 50 GiB on the right.
        r.leftSize = 100 * kGiB;
        r.leftMinSize = 20 * kGiB;
        r.leftMaxSize = 200 * kGiB;
        r.rightSize = 50 * kGiB;
        const auto* p = reinterpret_cast<const uint8_t*>(&r);
        blob.insert(blob.end(), p, p + sizeof r);
    }
    return blob;
}

// A screen whose busy answer the test switches by hand. Changing the flag notifies nobody, so
// updateBusyState() has to follow before the window's controls are checked.
class BusyScreen : public plat::NSViewController, public BusyController {
public:
    bool isBusy() const override { return busy; }
    bool busy = true;
};

// Some tests call TearDown() and SetUp() themselves between the cases of a loop, so both must work
// repeatedly on one fixture object. m_ran is not cleared by either and would carry over from case
// to case.
class MainWindow : public ::testing::Test {
protected:
    // The machine's files, the bundle and the preferences are put in place before the controller
    // is made, so it never runs against the leftovers of an earlier test.
    void SetUp() override {
        installer_session_testing::reset();
        m_machine.WriteFile("run/authorization.json", R"({"answer": "allow"})");
        m_machine.WriteFile("run/fake-helper.json", R"({"after_register": []})");
        // macOS 13: the Full Disk Access rule applies, the caption shows.
        m_machine.WriteFile("root/System/Library/CoreServices/SystemVersion.plist",
                            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">"
                            "<dict><key>ProductVersion</key><string>13.6.9</string></dict>"
                            "</plist>\n");
        lk_helper_client_testing::setApplicationBundle(APP_TEST_BUNDLE);
        lk_helper_client_testing::reset();
        AppPreferences::shared().setAgreementAccepted(true);
        AppPreferences::shared().setShowIntro(false);
        m_main = std::make_unique<MainWindowController>();
    }
    void TearDown() override {
        // The controller goes first, and the queue is drained while the bundle and the installer
        // session are still set up, so blocks it left behind run in the surroundings they were
        // queued in.
        m_main.reset();
        Settle();
        char bootout[] = "bootout";
        char system[] = "system";
        std::string plist = kDaemon;
        // posix_spawn takes pointers to non-const char, hence the local arrays and the string copy
        // of the plist path. The list must end with a null pointer.
        char* argv[] = {const_cast<char*>("/bin/launchctl"), bootout, system, plist.data(),
                        nullptr};
        pid_t pid = -1;
        // The wait reaps the child and keeps the next SetUp() from starting while launchctl is
        // still running. Its exit status is not looked at, because a test that never attached may
        // have no job to remove.
        if (plat::posix_spawn(&pid, "/bin/launchctl", nullptr, nullptr, argv, environ) == 0) {
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
        lk_helper_client_testing::setApplicationBundle("");
        installer_session_testing::reset();
    }

    // Attaches with a request that records the disk lists it gets.
    std::shared_ptr<LkHelperClient> Attach(const std::string& tag = "start") {
        // Without a client, this request is what starts the attach, and the client arrives later
        // on the main queue. The request itself stays pending until an idle state with a disk list
        // comes or a later request replaces it. If no client comes within the time limit, the
        // expectation fails and null is returned.
        m_main->waitForIdleHelper(Request(tag));
        EXPECT_TRUE(RunMain([&] { return m_main->helperClient() != nullptr; }));
        Settle();
        return m_main->helperClient();
    }
    // Each run is recorded as tag and disk count, so "second:2" means that the request tagged
    // "second" ran with two disks. The closure holds the fixture's address, so the controller that
    // keeps it must not outlive the fixture.
    MainWindowController::DiskListRequest Request(const std::string& tag) {
        return [this, tag](const LkDiskList& disks) {
            m_ran.push_back(tag + ":" + std::to_string(disks.size()));
        };
    }
    // Needs an attached client. The tests use 1 for idle and 2 for working. Leaving the blob out
    // gives a state without a header, which for state 1 means idle but with no disk list.
    void State(uint32_t state, std::vector<uint8_t> blob = {}) {
        m_main->helperClient()->setState(state, std::move(blob));
        Settle();
    }
    // An empty name means that the window has no content yet.
    std::string Screen() const {
        auto content = m_main->content();
        return content ? content->className() : std::string();
    }

    // Declared before the controller and therefore destroyed after it, should the controller still
    // exist when the fixture goes.
    plat::testing::TestMachine m_machine;
    std::unique_ptr<MainWindowController> m_main;
    std::vector<std::string> m_ran;
};

TEST_F(MainWindow, ProgressUnitsFollowTheStagesOfEachOperation) {
    // disksWithData() gets bare records, so the header is skipped and the length is that of
    // exactly one record.
    auto disk = LkDisk::disksWithData(IdleBlob({false}).data() + sizeof(lkStateHeader),
                                      sizeof(lkDiskRecord))[0];
    struct Case {
        const char* name;
        LkOperation operation;
        std::vector<uint32_t> percents;
        std::vector<int64_t> units;
    };
    // A percentage lower than the one before is taken as the start of the next run. Resize has one
    // run worth 100 units, so 100, 0, 50 ends at 150, beyond the total of 100. The media operation
    // has two runs worth 50 each: after a full first run, 33 adds 16.5 to 50 and is cut to 66, and
    // a drop from 100 to 10 gives 50 + 5 = 55.
    const std::vector<Case> cases = {
        {"resize: one run", LkOperation::resize(disk, 0), {0, 33, 100}, {0, 33, 100}},
        {"resize: a second run passes 100",
         LkOperation::resize(disk, 0),
         {0, 100, 0, 50},
         {0, 100, 100, 150}},
        {"repair: one run", LkOperation::fixLayout(disk), {0, 50, 100}, {0, 50, 100}},
        {"media: two runs",
         LkOperation::createRecoveryDisk("/dev/disk3", "Key", true),
         {0, 100, 0, 33, 100},
         {0, 50, 50, 66, 100}},
        {"media: 33 % of the first half is 16.5, cut",
         LkOperation::createRecoveryDisk("/dev/disk3", "Key", true),
         {33},
         {16}},
        {"media: a drop mid-run",
         LkOperation::createRecoveryDisk("/dev/disk3", "Key", true),
         {50, 100, 10},
         {25, 50, 55}},
        {"boot selection: one run",
         LkOperation::setDiskBootable("/dev/disk3s2"),
         {33, 99},
         {33, 99}},
    };
    // Before any operation there is nothing to follow.
    m_main->setProgress(50);
    EXPECT_EQ(m_main->currentProgress(), nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starting an operation must begin the count afresh; otherwise the units of the previous
        // case would show up in this one.
        m_main->startOperation(c.operation);
        ASSERT_NE(m_main->currentProgress(), nullptr);
        EXPECT_EQ(m_main->currentProgress()->totalUnitCount(), 100);
        std::vector<int64_t> units;
        for (uint32_t p : c.percents) {
            m_main->setProgress(p);
            units.push_back(m_main->currentProgress()->completedUnitCount());
        }
        EXPECT_EQ(units, c.units);
    }
}

// There is one slot for a pending request. "second" replaces "first", which had already replaced
// the "start" request made by Attach(), so neither of those two ever appears in m_ran.
TEST_F(MainWindow, OnlyTheLatestRequestRunsWhenTheHelperBecomesIdle) {
    Attach();
    EXPECT_EQ(Screen(), "WaitViewController");
    State(2);
    m_main->waitForIdleHelper(Request("first"));
    m_main->waitForIdleHelper(Request("second"));
    // An idle state without its header is no disk list: still pending.
    State(1);
    EXPECT_TRUE(m_main->hasIdleCompletion());
    EXPECT_EQ(m_ran, std::vector<std::string>{});
    State(1, IdleBlob({false, true}));
    EXPECT_EQ(m_ran, std::vector<std::string>{"second:2"});
    EXPECT_FALSE(m_main->hasIdleCompletion());
    // Idle with a list: a new request runs at once.
    m_main->waitForIdleHelper(Request("third"));
    EXPECT_EQ(m_ran, (std::vector<std::string>{"second:2", "third:2"}));
}

// During the attach the rule is the reverse of the one that holds once a client exists: the
// earlier request is kept and the later one is discarded.
TEST_F(MainWindow, ARequestDuringTheAttachIsDropped) {
    m_main->waitForIdleHelper(Request("start"));
    EXPECT_TRUE(m_main->isAttaching());
    m_main->waitForIdleHelper(Request("dropped"));
    EXPECT_EQ(Screen(), "WaitViewController");
    ASSERT_TRUE(RunMain([&] { return m_main->helperClient() != nullptr; }));
    EXPECT_FALSE(m_main->isAttaching());
    State(1, IdleBlob({false}));
    EXPECT_EQ(m_ran, std::vector<std::string>{"start:1"});
}

// One disk with a good layout is enough for the resize screen, even when the first in the list is
// bad. Only when every listed disk is bad does the invalid-disk screen appear, and an empty list
// has a screen of its own.
TEST_F(MainWindow, TheResizeFlowPicksItsScreenFromTheDisks) {
    struct Case {
        std::vector<bool> badLayouts;
        const char* screen;
    };
    for (const Case& c :
         {Case{{true, false, false}, "ResizeViewController"},
          Case{{true, true}, "InvalidDiskViewController"}, Case{{}, "NoBootcampViewController"}}) {
        SCOPED_TRACE(c.screen);
        Attach();
        State(1, IdleBlob(c.badLayouts));
        m_main->showResizeView(nullptr);
        Settle();
        EXPECT_EQ(Screen(), c.screen);
        // Gives the next case a new controller and client. Ending each pass with SetUp() also
        // leaves a live fixture for the TearDown() that the test framework runs at the end.
        TearDown();
        SetUp();
    }
}

TEST_F(MainWindow, FullDiskAccessDecidesBothModesOnMacOS13) {
    // No client yet: the resize mode shows nothing and forgets the flag;
    // the bootable-media mode then shows nothing either.
    m_main->showResizeView(nullptr);
    m_main->showCreateRecoveryView(nullptr);
    EXPECT_EQ(Screen(), "");
    EXPECT_FALSE(m_main->fullDiskAccessRequired().has_value());

    Attach();
    std::vector<uint8_t> blob = IdleBlob({false});
    // The header lies at the very start of the blob, so the flag can be set in place after the
    // records have been added.
    reinterpret_cast<lkStateHeader*>(blob.data())->protectedAccess = 1;
    State(1, blob);
    ASSERT_EQ(m_main->fullDiskAccessRequired(), std::optional<bool>(true));
    for (auto mode :
         {&MainWindowController::showResizeView, &MainWindowController::showCreateRecoveryView}) {
        // Puts a neutral screen back first, so the second mode cannot pass merely because the
        // first mode's screen is still showing.
        m_main->showContent(std::make_shared<WaitViewController>());
        (m_main.get()->*mode)(nullptr);
        Settle();
        EXPECT_EQ(Screen(), "ApproveFullDiskAccessViewController");
    }
}

TEST_F(MainWindow, TheOptionKeyChoosesVirtualDisks) {
    Attach();
    State(1, IdleBlob({false}));
    QWidget* window = m_main->window()->widget();
    for (bool held : {true, false}) {
        // The event is built with the modifiers as they were before the key moved.
        // QKeyEvent::modifiers() flips the bit of the modifier key that the event is about, so the
        // press reads as Alt held and the release as Alt not held.
        QKeyEvent key(held ? QEvent::KeyPress : QEvent::KeyRelease, Qt::Key_Alt,
                      held ? Qt::NoModifier : Qt::AltModifier);
        QApplication::sendEvent(window, &key);
        EXPECT_EQ(m_main->altPressed(), held);
        m_main->showCreateRecoveryView(nullptr);
        auto screen = std::dynamic_pointer_cast<CreateRecoveryDiskController>(m_main->content());
        ASSERT_NE(screen, nullptr);
        EXPECT_EQ(screen->valueForKey("enableVirtualDisks").toBool(), held);
    }
}

TEST_F(MainWindow, SheetsAndBusyScreensMakeTheWindowBusy) {
    Attach();
    // Initialising: busy, whatever else.
    EXPECT_TRUE(m_main->isBusy());
    State(1, IdleBlob({false}));
    m_main->showContent(std::make_shared<WaitViewController>());
    m_main->updateBusyState();
    plat::NSWindow* window = m_main->window();
    // The answer of isBusy() and the controls must agree: a busy window has both its mode selector
    // and its close button disabled.
    auto expectBusy = [&](bool busy) {
        EXPECT_EQ(m_main->isBusy(), busy);
        EXPECT_EQ(m_main->modeSelector()->enabled(), !busy);
        EXPECT_EQ(window->isStandardWindowButtonEnabled(plat::NSWindowButton::close), !busy);
    };
    expectBusy(false);
    // The sheet lives on the stack, so it has to be ended before the test returns.
    plat::NSWindow sheet(plat::NSMakeRect(0, 0, 200, 100));
    ASSERT_TRUE(window->beginSheet(&sheet, [&](plat::NSModalResponse) {
        // Ended, and the window is free again before the handler runs.
        EXPECT_FALSE(m_main->isBusy());
    }));
    expectBusy(true);
    window->endSheet(&sheet);
    expectBusy(false);
    // A screen busy on its own keeps the window busy.
    auto busy = std::make_shared<BusyScreen>();
    m_main->showContent(busy);
    m_main->updateBusyState();
    expectBusy(true);
    busy->busy = false;
    m_main->updateBusyState();
    expectBusy(false);
    // The helper at work: busy again, the close button off.
    State(2);
    // No updateBusyState() comes before this check: a change of the helper's state has to refresh
    // the controls by itself.
    expectBusy(true);
}

TEST_F(MainWindow, ProgressScreenOnlyForACurrentOperation) {
    Attach();
    State(1, IdleBlob({false}));
    m_main->showContent(std::make_shared<WaitViewController>());
    // Busy before any operation (attached while the helper worked).
    State(2);
    EXPECT_EQ(Screen(), "WaitViewController");
    State(1, IdleBlob({false}));
    // Starting the operation makes it current, but the progress screen is looked for only after
    // the helper reports that it is working. The earlier working state, with no operation started,
    // left the wait screen in place.
    m_main->startOperation(LkOperation::resize((*m_main->helperClient()->disks())[0], -10 * kGiB));
    Settle();
    State(2);
    auto progress = std::dynamic_pointer_cast<ProgressViewController>(m_main->content());
    ASSERT_NE(progress, nullptr);
    EXPECT_TRUE(m_main->resizeInProgress());
    State(1, IdleBlob({false}));
    EXPECT_FALSE(m_main->resizeInProgress());
    // Other operations never hold the application back.
    m_main->startOperation(LkOperation::createRecoveryDisk("/dev/disk3", "Key", true));
    State(2);
    EXPECT_FALSE(m_main->resizeInProgress());
}

TEST_F(MainWindow, AnUndeliveredCommandEndsItsOperation) {
    // No client: nothing can be sent, and the Result screen says so.
    auto disk = LkDisk::disksWithData(IdleBlob({false}).data() + sizeof(lkStateHeader),
                                      sizeof(lkDiskRecord))[0];
    m_main->startOperation(LkOperation::resize(disk, -10 * kGiB));
    Settle();
    EXPECT_EQ(Screen(), "ResultViewController");
    // Attached, a size outside the disk's limits is refused before sending.
    Attach();
    State(1, IdleBlob({false}));
    m_main->startOperation(LkOperation::fixLayout(disk));
    // Far more than the disk's limits allow, so this command never reaches the helper.
    m_main->startOperation(LkOperation::resize(disk, -95 * kGiB));
    // The refusal is not shown from within startOperation(). It comes through the main queue, so
    // the old screen is still there until Settle() has run.
    EXPECT_EQ(Screen(), "WaitViewController");
    Settle();
    EXPECT_EQ(Screen(), "ResultViewController");
}

}  // namespace
}  // namespace app

namespace app {
namespace {

TEST_F(MainWindow, AnIdleStateWithoutAClientChangesNothing) {
    m_main->showContent(std::make_shared<WaitViewController>());
    // Called on the controller directly, because State() goes through a client and there is none
    // here. Without one there is no disk list to read, so both optional values stay unset and the
    // window stays busy.
    m_main->helperStateChanged(1);
    EXPECT_TRUE(m_main->isBusy());
    EXPECT_FALSE(m_main->fullDiskAccessRequired().has_value());
    EXPECT_FALSE(m_main->canSetBootable().has_value());
    EXPECT_EQ(Screen(), "WaitViewController");
}

// The crash alert appears in all three cases. The sentence about the interrupted resize is added
// only when the operation was a resize and had no result yet.
TEST_F(MainWindow, HelperDeathDuringAResizeSaysWhatWasInterrupted) {
    struct Case {
        bool resize;
        bool finished;
        bool interrupted;
    };
    for (const Case& c :
         {Case{true, false, true}, Case{true, true, false}, Case{false, false, false}}) {
        SCOPED_TRACE(std::string(c.resize ? "resize" : "media") +
                     (c.finished ? ", finished" : ", running"));
        Attach();
        State(1, IdleBlob({false}));
        auto disk = (*m_main->helperClient()->disks())[0];
        m_main->startOperation(c.resize
                                   ? LkOperation::resize(disk, -10 * kGiB)
                                   : LkOperation::createRecoveryDisk("/dev/disk3", "Key", true));
        State(2);
        if (c.finished) {
            // Records the operation's end while the helper's last reported state is still 2, so
            // that state alone cannot decide what the alert says.
            m_main->setResult(nullptr);
        }
        // Only the attached client's death counts.
        plat::NSNotificationCenter::defaultCenter().postNotificationName(kLkHelperDiedNotification,
                                                                         this);
        Settle();
        EXPECT_EQ(m_main->window()->attachedSheet(), nullptr);
        // The sender is compared by address, so the notification has to carry the very client that
        // the controller holds.
        plat::NSNotificationCenter::defaultCenter().postNotificationName(
            kLkHelperDiedNotification, m_main->helperClient().get());
        Settle();
        plat::NSWindow* alert = m_main->window()->attachedSheet();
        ASSERT_NE(alert, nullptr);
        // Nothing runs any more: quitting is not held back.
        EXPECT_FALSE(m_main->resizeInProgress());
        // Gathers the text of all labels, so the check does not depend on which label carries
        // which sentence.
        std::string texts;
        for (QLabel* label : alert->widget()->findChildren<QLabel*>()) {
            texts += label->text().toStdString() + "\n";
        }
        EXPECT_NE(texts.find("Helper crashed."), std::string::npos) << texts;
        EXPECT_EQ(texts.find("The resize was interrupted.") != std::string::npos, c.interrupted)
            << texts;
        TearDown();
        SetUp();
    }
}

}  // namespace
}  // namespace app

namespace app {
namespace {

TEST_F(MainWindow, TheWaitSheetEndsThroughTheActionItGives) {
    Attach();
    State(1, IdleBlob({false}));
    m_main->updateBusyState();
    // Makes sure the window is free beforehand, so that the busy answer further down can only come
    // from the sheet.
    ASSERT_FALSE(m_main->isBusy());
    // Passing null for the window puts the sheet on the main window. The caller must keep the
    // returned action, since calling it is how the sheet is taken down here.
    std::function<void()> end = m_main->showWaitSheet("Checking for updates…", nullptr);
    plat::NSWindow* sheet = m_main->window()->attachedSheet();
    ASSERT_NE(sheet, nullptr);
    EXPECT_TRUE(m_main->isBusy());
    bool found = false;
    for (plat::NSView* v : sheet->contentView()->subviews()) {
        if (auto* field = dynamic_cast<plat::NSTextField*>(v)) {
            found = found || field->stringValue() == "Checking for updates…";
        }
    }
    EXPECT_TRUE(found);
    end();
    EXPECT_EQ(m_main->window()->attachedSheet(), nullptr);
    EXPECT_FALSE(m_main->isBusy());
    end();  // a second time does nothing
    Settle();
    // On a window of the caller's choosing.
    plat::NSWindow other(plat::NSMakeRect(0, 0, 500, 300));
    std::function<void()> endOther = m_main->showWaitSheet("", &other);
    EXPECT_NE(other.attachedSheet(), nullptr);
    EXPECT_EQ(m_main->window()->attachedSheet(), nullptr);
    endOther();
    EXPECT_EQ(other.attachedSheet(), nullptr);
}

// The completion has to run even when there is no helper to ask for logs; otherwise a caller
// waiting for it would never go on.
TEST_F(MainWindow, SavingLogsCompletesWithOrWithoutAClient) {
    bool done = false;
    m_main->saveHelperLogs("/Users/admin/Desktop/a.tar.gz", [&] { done = true; });
    EXPECT_TRUE(RunMain([&] { return done; }));
    Attach();
    // Without this reset the second wait would succeed at once on the first call's result.
    done = false;
    // Writing a placeholder file makes the Desktop folder exist inside the test machine's root
    // before the logs are saved there.
    m_machine.WriteFile("root/Users/admin/Desktop/.keep", "");
    m_main->saveHelperLogs("/Users/admin/Desktop/larkspan_x.tar.gz", [&] { done = true; });
    EXPECT_TRUE(RunMain([&] { return done; }));
    EXPECT_NE(m_machine.ReadFile("run/fake-helper.log").find("105 "), std::string::npos);
    // The helper is sent a private folder beside the chosen path.
    EXPECT_NE(
        m_machine.ReadFile("run/fake-helper.log").find("/Users/admin/Desktop/.larkspan-logs."),
        std::string::npos);
    EXPECT_NE(m_machine.ReadFile("run/fake-helper.log").find("/larkspan_x.tar.gz"),
              std::string::npos);
}

}  // namespace
}  // namespace app

namespace app {
namespace {

TEST_F(MainWindow, AnIdleClientWithoutADiskListIsAttachedAnew) {
    // Held weakly on purpose: a strong reference here would keep the old client alive, and the
    // later check that the controller has let go of it would fail.
    std::weak_ptr<LkHelperClient> first = Attach();
    State(1);  // no header: no disk list
    m_main->waitForIdleHelper(Request("again"));
    // The old client is dropped within the call itself, before the main queue runs, and the attach
    // for the new one is already under way.
    EXPECT_EQ(m_main->helperClient(), nullptr);
    EXPECT_TRUE(m_main->isAttaching());
    EXPECT_EQ(Screen(), "WaitViewController");
    ASSERT_TRUE(RunMain([&] { return m_main->helperClient() != nullptr; }));
    EXPECT_TRUE(first.expired());
    State(1, IdleBlob({false}));
    // The "start" request of the first attach never ran, as no disk list came, and "again" took
    // its place.
    EXPECT_EQ(m_ran, std::vector<std::string>{"again:1"});
    // The dropped client's end is no death of the helper.
    EXPECT_EQ(m_main->window()->attachedSheet(), nullptr);
}

}  // namespace
}  // namespace app

namespace app {
namespace {

// Counts the theme notices it gets, so the test can tell that the content screen is told as well
// as the window.
class ThemedScreen : public plat::NSViewController, public InterfaceThemeUpdateObserver {
public:
    void interfaceThemeUpdated() override { ++updates; }
    int updates = 0;
};

TEST_F(MainWindow, TheThemeColoursTheWindowTheSelectorAndTheScreen) {
    auto screen = std::make_shared<ThemedScreen>();
    m_main->showContent(screen);
    EXPECT_EQ(screen->updates, 1);
    AppPreferences& prefs = AppPreferences::shared();
    for (const InterfaceTheme* theme : {&InterfaceTheme::dark(), &InterfaceTheme::light()}) {
        prefs.setUserTheme(theme);
        EXPECT_EQ(m_main->window()->backgroundColor().qColor(),
                  theme->toolbarBackground().qColor());
        EXPECT_EQ(m_main->modeSelector()->isLight(), theme->isLightTheme());
    }
    // One notice comes from being shown and at least one from each of the two theme changes, which
    // makes three. More are accepted, as a change may notify more than once.
    EXPECT_GE(screen->updates, 3);
    // The preferences are shared by the whole process and SetUp() does not touch the theme, so
    // without this the light theme would stay set for later tests.
    prefs.setUserTheme(nullptr);
}

}  // namespace
}  // namespace app
