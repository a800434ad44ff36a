// The bootable-media target screen in process, from its layouts: which
// disks it lists and how the strip lays them out, how disk announcements
// during a listing coalesce, which question Continue asks, and that the
// media starts once, at the helper's idle state after the engine reload.
#include <gtest/gtest.h>

#include <unistd.h>

#include <QApplication>
#include <QCoreApplication>
#include <QImage>
#include <QWheelEvent>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/shell/app_delegate.h"
#include "app/shell/create_recovery_disk_controller.h"
#include "app/shell/disk_list_collection_view.h"
#include "app/shell/main_window_controller.h"
#include "app/shell/no_recovery_found_controller.h"
#include "app/shell/recovery_confirmation_controller.h"
#include "app/shell/recovery_disk_item.h"
#include "app/shell/recovery_type_controller.h"
#include "app/ui/view_classes.h"
#include "appkit/nib_loader.h"
#include "appkit/ns_accessibility.h"
#include "appkit/ns_button.h"
#include "appkit/ns_collection_view.h"
#include "appkit/ns_text_field.h"
#include "diskarb/diskarb.h"
#include "mcom/cf.h"
#include "testing/eventually.h"
#include "testing/test_machine.h"
#include "testing/tools.h"

namespace app {
namespace {

using mcom::CFRef;
using Screen = CreateRecoveryDiskController;

// The result owns the string. Taking `.get()` of the temporary is fine within one expression, but
// the bare pointer must not be kept beyond it.
CFRef<plat::CFStringRef> Str(const char* text) {
    return mcom::MakeString(text);
}

// Create hands its reference to the caller, so Adopt takes it over without another retain. The
// number is read from the parameter's address during the call only.
CFRef<plat::CFNumberRef> Num(int64_t value) {
    return CFRef<plat::CFNumberRef>::Adopt(
        plat::CFNumberCreate(nullptr, plat::kCFNumberSInt64Type, &value));
}

// A whole disk's description; a negative size leaves "DAMediaSize" out.
CFRef<plat::CFDictionaryRef> Disk(const char* bsd, const char* name, int64_t size) {
    auto d = mcom::MakeMutableDictionary();
    mcom::SetValue(d.get(), Str("DAMediaBSDName").get(), Str(bsd).get());
    // A null name leaves "DAMediaName" out, which is not the same as an empty name.
    if (name != nullptr) {
        mcom::SetValue(d.get(), Str("DAMediaName").get(), Str(name).get());
    }
    if (size >= 0) {
        mcom::SetValue(d.get(), Str("DAMediaSize").get(), Num(size).get());
    }
    // The mutable reference is given up and adopted under the immutable type, so it is the same
    // object and its count stays balanced.
    return CFRef<plat::CFDictionaryRef>::Adopt(d.release());
}

// The bare pointers are borrowed from `disks`, which outlives the call that makes the array.
CFRef<plat::CFArrayRef> Array(const std::vector<CFRef<plat::CFDictionaryRef>>& disks) {
    std::vector<plat::CFTypeRef> values;
    for (const auto& d : disks) {
        values.push_back(d.get());
    }
    return mcom::MakeArray(values);
}

std::string BSDName(plat::CFDictionaryRef d) {
    // A value got from a dictionary is only borrowed, so it is not adopted; adopting it would
    // release it once too often. A missing name gives an empty string.
    auto v =
        static_cast<plat::CFStringRef>(plat::CFDictionaryGetValue(d, Str("DAMediaBSDName").get()));
    return v ? mcom::ToString(v) : std::string();
}

// Processes events before each look at the condition, so the main queue and Qt get at least one
// turn even if the condition already holds. The tests use `RunUntil([] { return true; })` for just
// that: one turn for work that is already queued.
template <typename F>
bool RunUntil(F done) {
    return plat::testing::Eventually([&] {
        QCoreApplication::processEvents();
        return done();
    });
}

// The screen with the available space a test chooses.
class TestScreen : public Screen {
public:
    using Screen::Screen;
    uint64_t space = 0;
    // Records each disk whose space was asked for. An empty list proves that the screen stopped
    // before it came to choose a question.
    std::vector<std::string> asked;
    uint64_t availableSpace(const std::string& bsdName) override {
        asked.push_back(bsdName);
        return space;
    }
};

// The tests share one main window and the screen's static sources, so both are put back after each
// test. The disks and the recovery flag come from the fixture's members, which a test may change
// at any time.
class RecoveryScreenTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static plat::testing::TempDir mac;
        // Set before the delegate is created, so that anything it reads while it is built is under
        // the temporary directory.
        setenv("SIMMAC_ROOT", mac.path().c_str(), 1);
        static AppDelegate* delegate = new AppDelegate;
        (void)delegate;
        registerViewClasses();
        plat::NSNib::addSearchPath(ORV_TEST_SRCDIR "/resources");
    }

    void SetUp() override {
        AppPreferences::shared().setUserTheme(&InterfaceTheme::light());
        // One disk well above the smallest size listed, enough for the tests that only need
        // something to select.
        m_disks = {Disk("disk1", "SanDisk Ultra", 16'000'000'000)};
        // Both functions read the members when they are called, not now, so a test can change the
        // disks between two listings. The first one also notes the options, which makes m_options
        // a log with one entry per listing.
        Screen::setSourcesForTesting(Screen::Sources{[this](uint32_t options) {
                                                         m_options.push_back(options);
                                                         return Array(m_disks);
                                                     },
                                                     [this] { return m_hasRecovery; }});
    }

    void TearDown() override {
        // The sources captured the fixture, so they go before anything else here processes events;
        // a listing started after the fixture's end would read freed members.
        Screen::setSourcesForTesting(std::nullopt);
        // A sheet left on the shared window would make it refuse the next test's sheet.
        if (plat::NSWindow* sheet = window()->attachedSheet()) {
            window()->endSheet(sheet);
        }
        // One turn of the loop, so that what the sheet's end has queued runs while the fixture
        // still exists.
        RunUntil([] { return true; });
    }

    static plat::NSWindow* window() { return mainWindowController().window(); }

    // The screen shown, with its first listing done.
    std::shared_ptr<TestScreen> Show(bool virtualDisks = false) {
        // Showing the screen starts its first listing, whose answer comes through the main loop,
        // hence the wait. The caller's pointer is held in addition to the window's, so the screen
        // outlives being replaced for as long as the test keeps it.
        auto screen = std::make_shared<TestScreen>(virtualDisks);
        mainWindowController().showContent(screen);
        EXPECT_TRUE(RunUntil([&] { return !screen->isBusy(); }));
        return screen;
    }

    template <class Sheet>
    Sheet* AttachedSheet() {
        // Null both without a sheet and with a sheet of another controller, so a check for
        // non-null also proves which question is up.
        plat::NSWindow* sheet = window()->attachedSheet();
        return sheet ? dynamic_cast<Sheet*>(sheet->windowController()) : nullptr;
    }

    std::vector<CFRef<plat::CFDictionaryRef>> m_disks;
    std::vector<uint32_t> m_options;
    bool m_hasRecovery = true;
};

// Sizes are divided by powers of 1024 and shown with at most two decimals, without trailing zeros:
// 16,000,000,000 / 1,073,741,824 is 14.901, shown as 14.9, and exactly one such unit is shown as
// 1. Without a name there is no text at all, even if the size is known.
TEST_F(RecoveryScreenTest, DisplayNameIsTheNameWithItsBinarySize) {
    struct Case {
        const char* name;
        int64_t size;
        const char* shown;
    } cases[] = {
        {"SanDisk Ultra", 16'000'000'000, "SanDisk Ultra (14.9 GB)"},
        {"Stick", 1'073'741'824, "Stick (1 GB)"},
        {"No size", -1, "No size"},
        {nullptr, 16'000'000'000, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        EXPECT_EQ(RecoveryDiskItem::displayName(Disk("disk1", c.name, c.size).get()), c.shown);
    }
    // A size that is not a number is no size.
    auto d = mcom::MutableCopy(Disk("disk1", "Odd", -1).get());
    // Puts a string where a number belongs. The size has to be left out then, not read through the
    // wrong type.
    mcom::SetValue(d.get(), Str("DAMediaSize").get(), Str("16 GB").get());
    EXPECT_EQ(RecoveryDiskItem::displayName(d.get()), "Odd");
    EXPECT_EQ(RecoveryDiskItem::displayName(nullptr), "");
}

// The icon a description names, from the kernel extension's bundle of its
// identifier; any missing piece, or a resource outside the bundle's
// resources, gives none.
TEST_F(RecoveryScreenTest, IconComesFromTheNamedBundlesResource) {
    plat::testing::TestMachine mac;
    const std::string kext = "root/System/Library/Extensions/IOStorageFamily.kext/Contents";
    // The description names the bundle by identifier, so the extension needs an Info.plist that
    // carries it.
    mac.WriteFile(kext + "/Info.plist",
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                  "<key>CFBundleIdentifier</key><string>com.apple.iokit.IOStorageFamily</string>"
                  "</dict></plist>\n");
    // Writing this file creates the Resources directory, which QImage::save would not do.
    mac.WriteFile(kext + "/Resources/.keep", "");
    // Width and height differ, so swapping them would be noticed below.
    QImage picture(8, 6, QImage::Format_ARGB32);
    picture.fill(Qt::red);
    // The system's icons are icns files; the image is read by its content.
    ASSERT_TRUE(
        picture.save(QString::fromStdString(mac / kext + "/Resources/Removable.icns"), "PNG"));
    // Describes a USB disk with an icon entry. A null argument leaves its key out, so the rows
    // below can drop either half.
    auto withIcon = [](const char* identifier, const char* resource) {
        auto d = mcom::MutableCopy(Disk("disk1", "USB", 16'000'000'000).get());
        auto icon = mcom::MakeMutableDictionary();
        if (identifier != nullptr) {
            mcom::SetValue(icon.get(), Str("CFBundleIdentifier").get(), Str(identifier).get());
        }
        if (resource != nullptr) {
            mcom::SetValue(icon.get(), Str("IOBundleResourceFile").get(), Str(resource).get());
        }
        mcom::SetValue(d.get(), Str("DAMediaIcon").get(), icon.get());
        return CFRef<plat::CFDictionaryRef>::Adopt(d.release());
    };
    std::shared_ptr<plat::NSImage> icon =
        RecoveryDiskItem::icon(withIcon("com.apple.iokit.IOStorageFamily", "Removable.icns").get());
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(icon->size().width, 8);
    EXPECT_EQ(icon->size().height, 6);
    struct Case {
        const char* identifier;
        // Each row breaks one thing: a file that is not there, an unknown bundle, a path that
        // leaves the resources, and each key missing. "../Info.plist" does exist beside the
        // Resources directory, so it is not refused for being absent.
        const char* resource;
    } none[] = {
        {"com.apple.iokit.IOStorageFamily", "External.icns"},
        {"com.example.none", "Removable.icns"},
        {"com.apple.iokit.IOStorageFamily", "../Info.plist"},
        {"com.apple.iokit.IOStorageFamily", nullptr},
        {nullptr, "Removable.icns"},
    };
    for (const Case& c : none) {
        SCOPED_TRACE(std::string(c.identifier ? c.identifier : "-") + " " +
                     (c.resource ? c.resource : "-"));
        EXPECT_EQ(RecoveryDiskItem::icon(withIcon(c.identifier, c.resource).get()), nullptr);
    }
    // A description without any icon entry gives no icon either.
    EXPECT_EQ(RecoveryDiskItem::icon(Disk("disk1", "USB", 1).get()), nullptr);
}

TEST_F(RecoveryScreenTest, ListsDisksAboveTheSmallestSizeInOneRowOfTiles) {
    // The limit is 900 x 1,048,576 = 943,718,400 bytes, and a disk must be larger than that: disk2
    // has exactly this size and is left out, disk3 has one byte more and is listed. Without a size
    // a disk is left out (disk4), without a name it stays (disk5).
    m_disks = {Disk("disk2", "Exactly 900 MiB", 943'718'400),
               Disk("disk3", "One byte more", 943'718'401),
               Disk("disk4", "Unknown size", -1),
               Disk("disk5", nullptr, 16'000'000'000),
               Disk("disk6", "Big", 64'000'000'000),
               Disk("disk7", "Bigger", 128'000'000'000),
               Disk("disk8", "Biggest", 256'000'000'000)};
    auto screen = Show();
    std::vector<std::string> listed;
    for (const auto& d : screen->disks()) {
        listed.push_back(BSDName(d.get()));
    }
    EXPECT_EQ(listed, (std::vector<std::string>{"disk3", "disk5", "disk6", "disk7", "disk8"}));
    // One entry: showing the screen listed the disks once, without any option.
    EXPECT_EQ(m_options, std::vector<uint32_t>{0});

    DiskListCollectionView* strip = screen->collectionView();
    ASSERT_NE(strip, nullptr);
    ASSERT_EQ(strip->numberOfItems(), 5);
    EXPECT_EQ(strip->numberOfRows(), 1);
    EXPECT_EQ(strip->numberOfColumns(), 5);
    const double height = strip->bounds().size.height;
    EXPECT_GT(height, 0);
    for (long i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        const plat::NSRect f = strip->itemAtIndex(i)->view()->frame();
        // Tiles stand side by side without gaps, 178 wide, so tile 3 starts at 534.
        EXPECT_EQ(f.origin.x, 178.0 * double(i));
        EXPECT_EQ(f.origin.y, 0);
        EXPECT_EQ(f.size.width, 178);
        EXPECT_EQ(f.size.height, height);
    }
    // Five tiles are wider than the strip's window: the strip grows and
    // its clip view shows the part in sight.
    EXPECT_EQ(strip->frame().size.width, 5 * 178.0);
    plat::NSClipView* clip = screen->clipView();
    ASSERT_NE(clip, nullptr);
    // The furthest the strip can scroll: 890 less the width of the clip view. It must be above 0,
    // or the scrolling checks below would prove nothing.
    const double hidden = 5 * 178.0 - clip->bounds().size.width;
    ASSERT_GT(hidden, 0);
    // The wheel and the keyboard bring the hidden tiles in sight, never
    // beyond the last (a turn over a tile reaching the clip view is the
    // window test's: only the window system's turns climb the widgets).
    auto turn = [&](QWidget* over, int notches) {
        // Qt counts a wheel notch as 120. The sign is turned round so that positive notches move
        // on to the later tiles.
        QWheelEvent wheel(QPointF(5, 5), QPointF(5, 5), QPoint(), QPoint(0, -120 * notches),
                          Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(over, &wheel);
    };
    turn(clip->widget(), 1);
    // One notch scrolls by 30. The strip itself moves the other way, to -30, since it slides
    // beneath the clip view.
    EXPECT_EQ(clip->documentVisibleOrigin().x, 30);
    EXPECT_EQ(strip->frame().origin.x, -30);
    // A hundred notches would be 3000, far more than the strip is wide, so the position has to
    // stop at the last tile, and on the way back at 0.
    turn(clip->widget(), 100);
    EXPECT_EQ(clip->documentVisibleOrigin().x, hidden);
    turn(clip->widget(), -100);
    EXPECT_EQ(clip->documentVisibleOrigin().x, 0);
    // Selecting the last tile must scroll it into sight without the wheel.
    strip->selectItems({4});
    EXPECT_EQ(clip->documentVisibleOrigin().x, hidden);
    strip->selectItems({});

    // Screen readers: a list of items named by the display names; a disk
    // without a name is an item without one.
    EXPECT_EQ(plat::accessibilityRole(strip), plat::NSAccessibilityRole::list);
    // Below 1024 MB the unit is MB: 943,718,401 bytes are a hair over 900 MB and show as 900. For
    // disk7, 128,000,000,000 / 1,073,741,824 is 119.209, rounded to 119.21.
    const char* names[] = {"One byte more (900 MB)", "", "Big (59.6 GB)", "Bigger (119.21 GB)",
                           "Biggest (238.42 GB)"};
    for (long i = 0; i < 5; ++i) {
        plat::NSView* tile = strip->itemAtIndex(i)->view();
        EXPECT_EQ(plat::accessibilityRole(tile), plat::NSAccessibilityRole::listItem);
        EXPECT_EQ(tile->widget()->accessibleName().toStdString(), names[i]);
        auto* item = dynamic_cast<RecoveryDiskItem*>(strip->itemAtIndex(i));
        ASSERT_NE(item, nullptr);
        ASSERT_NE(item->textField(), nullptr);
        EXPECT_EQ(item->textField()->stringValue(), names[i]);
    }
}

// Each screen lists once when shown, so the log has two entries in the order of the calls: option
// 2 with virtual disks, 0 without.
TEST_F(RecoveryScreenTest, VirtualDisksAreAskedForOnlyWithTheOptionKey) {
    Show(true);
    Show(false);
    EXPECT_EQ(m_options, (std::vector<uint32_t>{2, 0}));
}

TEST_F(RecoveryScreenTest, AnnouncementsDuringAListingLeadToExactlyOneMore) {
    // Show() would wait for the listing to finish, so the screen is put up by hand and caught
    // while it is still busy.
    auto screen = std::make_shared<TestScreen>(false);
    mainWindowController().showContent(screen);
    // The first listing is under way (its answer waits for the main loop).
    ASSERT_TRUE(screen->isBusy());
    EXPECT_FALSE(screen->continueButton()->isEnabled());
    for (int i = 0; i < 10; ++i) {
        screen->disksChanged();
    }
    // The ten announcements are only remembered: the count stays at the listing already under way.
    EXPECT_EQ(screen->reloadCount(), 1);
    ASSERT_TRUE(RunUntil([&] { return !screen->isBusy(); }));
    // The screen becomes idle only after the one follow-up listing. That one covers all ten
    // announcements, because it reads the disks after the last of them.
    EXPECT_EQ(screen->reloadCount(), 2);
    EXPECT_EQ(m_options.size(), 2u);
    // An announcement while idle: one listing again.
    m_disks.push_back(Disk("disk4", "Added", 32'000'000'000));
    screen->disksChanged();
    ASSERT_TRUE(RunUntil([&] { return !screen->isBusy(); }));
    EXPECT_EQ(screen->reloadCount(), 3);
    EXPECT_EQ(screen->collectionView()->numberOfItems(), 2);
}

TEST_F(RecoveryScreenTest, ContinueNeedsASelectionAndAnIdleScreen) {
    auto screen = Show();
    plat::NSButton* next = screen->continueButton();
    ASSERT_NE(next, nullptr);
    EXPECT_FALSE(next->isEnabled());
    screen->collectionView()->selectItems({0});
    EXPECT_TRUE(next->isEnabled());
    // A listing makes the selection go (the tiles are new).
    screen->disksChanged();
    // Off at once because the screen is busy, and off after the listing too, since the new tiles
    // have no selection.
    EXPECT_FALSE(next->isEnabled());
    ASSERT_TRUE(RunUntil([&] { return !screen->isBusy(); }));
    EXPECT_FALSE(next->isEnabled());
    // Without a selection Continue asks nothing.
    screen->showConfirmation(nullptr);
    EXPECT_EQ(window()->attachedSheet(), nullptr);
    EXPECT_TRUE(screen->asked.empty());
}

// The missing recovery system is checked before the space: the notice appears although a disk is
// selected, and no space was asked for.
TEST_F(RecoveryScreenTest, WithoutARecoverySystemOnlyTheNoticeShows) {
    m_hasRecovery = false;
    auto screen = Show();
    screen->collectionView()->selectItems({0});
    screen->showConfirmation(nullptr);
    auto* notice = AttachedSheet<NoRecoveryFoundController>();
    ASSERT_NE(notice, nullptr);
    EXPECT_TRUE(screen->asked.empty());
    notice->okPressed(nullptr);
    RunUntil([] { return true; });
    EXPECT_EQ(window()->attachedSheet(), nullptr);
    EXPECT_FALSE(screen->hasPendingStart());
    EXPECT_FALSE(screen->isBusy());
    // The notice keeps the selection and starts nothing, so Continue can be pressed again.
    EXPECT_TRUE(screen->continueButton()->isEnabled());
}

// Each way out of each question: what starts, if anything.
TEST_F(RecoveryScreenTest, TheQuestionFollowsTheAvailableSpace) {
    // Up to 2,400,000,000 bytes there is no room to keep the data, so the screen only asks whether
    // to erase. From one byte more, kSmallestSpaceToKeep, it offers the choice between keeping and
    // erasing. Each row then answers by one action; closing a sheet starts nothing in either case.
    struct Case {
        uint64_t space;
        const char* press;  // the sheet's action
        bool starts;
        bool erase;
    } cases[] = {
        {2'400'000'000, "close:", false, false},
        {2'400'000'000, "yesButtonPressed:", true, true},
        {0, "yesButtonPressed:", true, true},
        {2'400'000'001, "cancelPressed:", false, false},
        {2'400'000'001, "close:", false, false},
        {2'400'000'001, "keepPressed:", true, false},
        {2'400'000'001, "erasePressed:", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.space) + " " + c.press);
        // A fresh screen for each row, so a start that one row left behind does not block the
        // next. The main window's operation and progress do carry over, which is why the progress
        // is noted further down.
        auto screen = Show();
        screen->space = c.space;
        screen->collectionView()->selectItems({0});
        screen->showConfirmation(nullptr);
        // Asked once, with the bare name; the device path is only made for the operation.
        EXPECT_EQ(screen->asked, std::vector<std::string>{"disk1"});
        plat::NSWindowController* sheet = nullptr;
        if (c.space < Screen::kSmallestSpaceToKeep) {
            auto* confirm = AttachedSheet<RecoveryConfirmationController>();
            ASSERT_NE(confirm, nullptr);
            EXPECT_EQ(confirm->diskName(), std::optional<std::string>("SanDisk Ultra (14.9 GB)"));
            sheet = confirm;
        } else {
            sheet = AttachedSheet<RecoveryTypeController>();
            ASSERT_NE(sheet, nullptr);
        }
        // The action is called by name, and the assertion also fails if the sheet has no such
        // action.
        ASSERT_TRUE(sheet->performSelector(c.press, nullptr));
        RunUntil([] { return true; });
        EXPECT_EQ(window()->attachedSheet(), nullptr);
        // After a yes the creation waits for the helper. The screen is busy from then on and
        // Continue is off, so no second question can be asked meanwhile.
        EXPECT_EQ(screen->hasPendingStart(), c.starts);
        EXPECT_EQ(screen->isBusy(), c.starts);
        EXPECT_EQ(screen->continueButton()->isEnabled(), !c.starts);
        if (!c.starts) {
            continue;
        }
        // Nothing before the helper is idle again; then once.
        const plat::NSProgress* before = mainWindowController().currentProgress();
        // State 2 is not the idle state, so the pending start has to stay pending; state 1 is the
        // one that sets it off.
        screen->stateChanged(2);
        EXPECT_TRUE(screen->hasPendingStart());
        EXPECT_EQ(mainWindowController().currentProgress(), before);
        screen->stateChanged(1);
        EXPECT_FALSE(screen->hasPendingStart());
        const auto& op = mainWindowController().currentOperation();
        ASSERT_TRUE(op.has_value());
        EXPECT_EQ(op->kind, LkOperation::Kind::createRecoveryDisk);
        EXPECT_EQ(op->BSDName, "/dev/disk1");
        EXPECT_EQ(op->visibleName, "SanDisk Ultra (14.9 GB)");
        EXPECT_EQ(op->erase, c.erase);
        const plat::NSProgress* started = mainWindowController().currentProgress();
        EXPECT_NE(started, before);
        // The helper comes back to idle more than once. The second time must not start the media
        // again, which shows in the progress object being the same.
        screen->stateChanged(1);
        EXPECT_EQ(mainWindowController().currentProgress(), started);
        EXPECT_TRUE(screen->isBusy());
    }
}

// The helper's events may replace the screen while its question is up: the
// answer then starts nothing (and touches no screen that is gone).
TEST_F(RecoveryScreenTest, AnAnswerAfterTheScreenWentStartsNothing) {
    // No space brings up the confirmation and the smallest space to keep brings up the choice, so
    // both kinds of sheet are tried.
    for (uint64_t space : {uint64_t(0), Screen::kSmallestSpaceToKeep}) {
        SCOPED_TRACE(space);
        // Watches the screen without owning it, so the test itself does not keep it alive.
        std::weak_ptr<TestScreen> gone;
        {
            auto screen = Show();
            screen->space = space;
            screen->collectionView()->selectItems({0});
            screen->showConfirmation(nullptr);
            gone = screen;
        }
        // The two sheets have different types; the cast to their common base gives both branches
        // of the expression one type.
        plat::NSWindowController* sheet = space < Screen::kSmallestSpaceToKeep
                                              ? static_cast<plat::NSWindowController*>(
                                                    AttachedSheet<RecoveryConfirmationController>())
                                              : AttachedSheet<RecoveryTypeController>();
        ASSERT_NE(sheet, nullptr);
        const plat::NSProgress* before = mainWindowController().currentProgress();
        // Replaces the screen while the sheet stays up on the window.
        mainWindowController().showContent(std::make_shared<plat::NSViewController>());
        // The screen can only expire if the sheet's callback does not own it. A callback holding a
        // shared pointer would keep it alive until the answer.
        ASSERT_TRUE(RunUntil([&] { return gone.expired(); }));
        // Gives the answer that would start a creation if the screen were still there; a cancel
        // would prove nothing.
        ASSERT_TRUE(sheet->performSelector(
            space < Screen::kSmallestSpaceToKeep ? "yesButtonPressed:" : "erasePressed:", nullptr));
        RunUntil([] { return true; });
        EXPECT_EQ(window()->attachedSheet(), nullptr);
        EXPECT_EQ(mainWindowController().currentProgress(), before);
    }
}

TEST_F(RecoveryScreenTest, ADiskWithoutAPlainBSDNameStartsNothing) {
    // Both disks are large enough to be listed, so they can be selected; only their names stop
    // them. The name becomes part of a path such as "/dev/disk1", so one with other characters, or
    // an empty one, is not used.
    m_disks = {Disk("disk1;reboot", "Odd", 16'000'000'000), Disk("", "Empty", 16'000'000'000)};
    auto screen = Show();
    for (long i : {0, 1}) {
        screen->collectionView()->selectItems({i});
        screen->showConfirmation(nullptr);
        EXPECT_EQ(window()->attachedSheet(), nullptr);
    }
    // Goes past the question and calls the start itself, which has to check the name again.
    screen->startCreation("../disk1", "Odd", true);
    EXPECT_FALSE(screen->hasPendingStart());
    EXPECT_FALSE(screen->isBusy());
}

TEST_F(RecoveryScreenTest, ThemeColoursTheStripTheTextsAndTheTiles) {
    auto screen = Show();
    plat::NSScrollView* scroll = plat::enclosingScrollView(screen->collectionView());
    ASSERT_NE(scroll, nullptr);
    // Fetched once and used under both themes: a change of theme recolours the tiles that exist
    // and does not make new ones.
    auto* tile = dynamic_cast<RecoveryDiskItem*>(screen->collectionView()->itemAtIndex(0));
    ASSERT_NE(tile, nullptr);
    struct Case {
        const InterfaceTheme* theme;
        plat::NSBorderType border;
        plat::NSColor background;
        plat::NSColor tileText;
    } cases[] = {
        {&InterfaceTheme::light(), plat::NSBorderType::bezel,
         plat::NSColor::colorWithWhite(242.0 / 255, 1), plat::NSColor::blackColor()},
        {&InterfaceTheme::dark(), plat::NSBorderType::none,
         plat::NSColor::colorWithRed(66.0 / 255, 77.0 / 255, 91.0 / 255, 1),
         plat::NSColor::whiteColor()},
    };
    for (const Case& c : cases) {
        // Setting the preference is enough for a screen that is shown; the test makes no further
        // call.
        AppPreferences::shared().setUserTheme(c.theme);
        EXPECT_EQ(scroll->borderType(), c.border);
        EXPECT_EQ(scroll->cornerRadius(), 5.0);
        ASSERT_EQ(screen->collectionView()->backgroundColors().size(), 1u);
        EXPECT_EQ(screen->collectionView()->backgroundColors()[0], c.background);
        EXPECT_EQ(screen->textContentColor(), c.theme->subCaptionColor());
        EXPECT_EQ(screen->warningTextColor(), c.theme->labelColor());
        // The selection is cleared first to see the plain colour. Selected text is white under
        // both themes, so only the light one, with its black text, shows a difference.
        screen->collectionView()->selectItems({});
        EXPECT_EQ(tile->textField()->textColor(), c.tileText);
        screen->collectionView()->selectItems({0});
        EXPECT_EQ(tile->textField()->textColor(), plat::NSColor::whiteColor());
    }
}

// The space on a machine's disk: outside its partitions, and the free space
// of its last partition while that one is mounted.
TEST_F(RecoveryScreenTest, AvailableSpaceCountsUnpartitionedAndTheLastVolumesFreeSpace) {
    ORV_REQUIRE_TOOL("sgdisk", "mkfs.vfat");
    constexpr uint64_t kMiB = 1 << 20;
    plat::testing::TestMachine mac;
    std::string why;
    // 64 MiB with partitions of 8 and 32 MiB. The disk has to be real enough for the screen's own
    // availableSpace().
    ASSERT_TRUE(mac.AddGptDisk(1, 64, {{"EF00", 8, "EFI"}, {"0700", 32, "TARGET"}}, &why)) << why;
    // The FAT volume at sector 40 + 8 MiB.
    ASSERT_EQ(plat::testing::RunShell("mkfs.vfat -n TARGET --offset " +
                                      std::to_string(40 + 8 * kMiB / 512) + " " +
                                      plat::testing::Quote(mac / "disks/disk1.img") + " " +
                                      std::to_string(32 * 1024) + " >/dev/null 2>&1"),
              0);
    // 1 MiB of the 32 is in use, which leaves 31 MiB free on the volume.
    mac.WriteFile("run/volumes.json", R"({"disk1s2": {"used": 1048576}})");
    // The plain class, since TestScreen answers with a number of the test's own.
    Screen screen(false);
    // 64 - 8 - 32 = 24 MiB. While TARGET is not mounted, only these count; once it is, its 31 free
    // MiB are added, making 55.
    const uint64_t outside = (64 - 8 - 32) * kMiB;
    mac.WriteFile("run/mounts.json", R"({"disk0s2": "/"})");
    EXPECT_EQ(screen.availableSpace("disk1"), outside);
    mac.WriteFile("run/mounts.json", R"({"disk0s2": "/", "disk1s2": "/Volumes/TARGET"})");
    EXPECT_EQ(screen.availableSpace("disk1"), outside + 31 * kMiB);
    // Partitions and disks it does not have answer nothing.
    EXPECT_EQ(screen.availableSpace("disk9"), 0u);
    EXPECT_EQ(screen.availableSpace("disk1s2"), 0u);
}

// The machine's own disks: the system's disk left out, a disk image added
// while the screen shows appears, one removed goes; the screen leaves
// DiskArbitration when it goes.
TEST_F(RecoveryScreenTest, DisksComingAndGoingWhileShownAreListed) {
    ORV_REQUIRE_TOOL("sgdisk");
    // Takes the fixture's disks away again, so that the screen lists those of the test machine.
    Screen::setSourcesForTesting(std::nullopt);
    plat::testing::TestMachine mac;
    std::string why;
    ASSERT_TRUE(mac.AddGptDisk(0, 64, {{"EF00", 8, "EFI"}, {"AF00", 0, "Macintosh HD"}}, &why))
        << why;
    // 1024 MiB, above the 900 MiB a disk must exceed to be listed.
    ASSERT_TRUE(mac.AddGptDisk(1, 1024, {{"0700", 0, "USB"}}, &why)) << why;
    mac.WriteFile("disks/disk1.json", R"({"internal": false, "protocol": "USB"})");
    // No screen of an earlier test holds a session any more.
    mainWindowController().showContent(std::make_shared<plat::NSViewController>());
    RunUntil([] { return true; });
    // Counted once the earlier screens are gone, so that the end of the test can ask for exactly
    // this number again.
    const size_t sessions = plat::da::LiveSessionCount();
    auto names = [](const Screen& screen) {
        std::vector<std::string> out;
        for (const auto& d : screen.disks()) {
            out.push_back(BSDName(d.get()));
        }
        return out;
    };
    {
        auto screen = std::make_shared<Screen>(false);
        mainWindowController().showContent(screen);
        ASSERT_TRUE(RunUntil([&] { return !screen->isBusy(); }));
        EXPECT_EQ(names(*screen), std::vector<std::string>{"disk1"});
        EXPECT_GT(plat::da::LiveSessionCount(), sessions);

        // The image and its description are written before the announcement, because the listing
        // that the announcement sets off reads them.
        ASSERT_TRUE(mac.AddGptDisk(3, 1024, {{"0700", 0, "STICK"}}, &why)) << why;
        mac.WriteFile("disks/disk3.json", R"({"internal": false, "protocol": "USB"})");
        ASSERT_TRUE(plat::da::Announce(true, "disk3"));
        EXPECT_TRUE(RunUntil([&] {
            // A matching list is not enough: the screen must be idle with no further listing due,
            // or the tiles could be replaced while they are counted.
            return !screen->isBusy() && names(*screen).size() == 2 && !screen->shouldReload();
        }));
        EXPECT_EQ(names(*screen), (std::vector<std::string>{"disk1", "disk3"}));
        EXPECT_EQ(screen->collectionView()->numberOfItems(), 2);

        // Removed before the announcement for the same reason: a listing made while the file is
        // there would still show the disk.
        ASSERT_EQ(::unlink((mac / "disks/disk3.img").c_str()), 0);
        ASSERT_TRUE(plat::da::Announce(false, "disk3"));
        EXPECT_TRUE(RunUntil([&] { return !screen->isBusy() && names(*screen).size() == 1; }));
        EXPECT_EQ(names(*screen), std::vector<std::string>{"disk1"});
        // Another screen replaces it.
        mainWindowController().showContent(std::make_shared<Screen>(false));
        RunUntil([] { return true; });
    }
    mainWindowController().showContent(std::make_shared<plat::NSViewController>());
    // By now the first screen has lost its last owner with the block and the second one was
    // replaced, so the count is back only if both gave up their sessions.
    EXPECT_TRUE(RunUntil([&] { return plat::da::LiveSessionCount() == sessions; }));
}

}  // namespace
}  // namespace app
