// The update's progress sheet in process: what it shows of a progress
// object, its two actions and their titles, and where cancelling goes.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "app/shell/vu_update_progress_controller.h"
#include "app/ui/view_classes.h"
#include "appkit/nib_loader.h"
#include "appkit/ns_application.h"

namespace app {
namespace {

class SheetEnvironment : public ::testing::Environment {
public:
    // Runs once before the first test. The sheets here take their window from a nib, so the view
    // classes and the search path must be set up before the first call to window().
    void SetUp() override {
        plat::NSApplication::sharedApplication();
        registerViewClasses();
        plat::NSNib::addSearchPath(ORV_TEST_SRCDIR "/resources");
    }
};
[[maybe_unused]] const auto* const g_env =
    ::testing::AddGlobalTestEnvironment(new SheetEnvironment);

// Holds the progress by value, so the pointer from progress() is good for as long as the reporter
// lives. The tests change the progress through it directly, in place of a real download.
class FakeReporter : public plat::NSProgressReporting {
public:
    explicit FakeReporter(int64_t total = 0) : m_progress(total) {}
    plat::NSProgress* progress() override { return &m_progress; }

private:
    plat::NSProgress m_progress;
};

// Counts notifications by key path, not changes of value; a path that was never reported reads as
// 0.
class Counter : public plat::NSObject {
public:
    void observeValueForKeyPath(const std::string& keyPath, plat::NSObject*,
                                const plat::NSKeyValueChange&, void*) override {
        ++changes[keyPath];
    }
    std::map<std::string, int> changes;
};

// Sets just the type and the characters, which is enough here for Return ("\r") and Escape
// ("\x1b") to reach a button.
plat::NSEvent Key(const std::string& characters) {
    plat::NSEvent event;
    event.type = plat::NSEventType::keyDown;
    event.characters = characters;
    return event;
}

TEST(UpdateProgressSheet, TextsNeedTheWindowAndButtonTitlesFollowTheActions) {
    VUUpdateProgressController sheet;
    // Before the window exists there is no field to hold a text, so it is dropped and not kept for
    // later. Actions behave differently, as the next steps show.
    sheet.setStatusText("ignored");
    EXPECT_EQ(sheet.statusText(), "");
    EXPECT_EQ(sheet.informationText(), "");
    // An action set before the window exists is shown once it does.
    sheet.setSecondaryAction(VUUpdateProgressController::Action{"Later", nullptr});
    // The first call to window() loads the window, and the buttons exist from then on.
    ASSERT_NE(sheet.window(), nullptr);
    ASSERT_NE(sheet.primaryActionButton(), nullptr);
    ASSERT_NE(sheet.secondaryActionButton(), nullptr);
    EXPECT_EQ(sheet.primaryActionButton()->title(), "Install");
    // Without a primary action the button keeps its default title and is disabled, so neither a
    // click nor Return can start anything.
    EXPECT_FALSE(sheet.primaryActionButton()->isEnabled());
    EXPECT_EQ(sheet.secondaryActionButton()->title(), "Later");

    int runs = 0;
    sheet.setPrimaryAction(VUUpdateProgressController::Action{"Restart", [&] { ++runs; }});
    EXPECT_EQ(sheet.primaryActionButton()->title(), "Restart");
    EXPECT_TRUE(sheet.primaryActionButton()->isEnabled());
    sheet.primaryActionButton()->performClick(nullptr);
    sheet.window()->performKeyEquivalent(Key("\r"));
    // One run comes from the click and one from Return, which is the key equivalent of the primary
    // button.
    EXPECT_EQ(runs, 2);
    sheet.setPrimaryAction(std::nullopt);
    sheet.setSecondaryAction(std::nullopt);
    EXPECT_EQ(sheet.primaryActionButton()->title(), "Install");
    EXPECT_EQ(sheet.secondaryActionButton()->title(), "Cancel");
    sheet.performPrimaryAction(nullptr);  // nothing to run
    EXPECT_EQ(runs, 2);

    sheet.setStatusText("Ready");
    sheet.setInformationText("Details");
    EXPECT_EQ(sheet.statusText(), "Ready");
    EXPECT_EQ(sheet.informationText(), "Details");
}

// A download's bytes: a bar with the server's length and "of" it, none
// without one; the texts stay when the reporter goes.
TEST(UpdateProgressSheet, ShowsTheBytesWithAndWithoutATotal) {
    VUUpdateProgressController sheet;
    // Called for its effect: without a loaded window the sheet would have no bar or text fields to
    // follow the progress.
    sheet.window();
    auto reporter = std::make_shared<FakeReporter>();
    plat::NSProgress* p = reporter->progress();
    p->setKind(plat::NSProgressKindFile);
    sheet.setProgressReporter(reporter);
    EXPECT_EQ(sheet.progress(), p);
    EXPECT_FALSE(sheet.progressIndicator()->isHidden());
    // The reporter starts with a total of 0, which gives no fraction to show, so the bar is
    // visible but indeterminate.
    EXPECT_TRUE(sheet.progressIndicator()->isIndeterminate());

    p->setTotalUnitCount(2000000);
    p->setCompletedUnitCount(500000);
    EXPECT_FALSE(sheet.progressIndicator()->isIndeterminate());
    // 500000 of 2000000 bytes is 0.25. The text uses decimal units, where 1 kB is 1000 bytes.
    EXPECT_DOUBLE_EQ(sheet.progressIndicator()->doubleValue(), 0.25);
    EXPECT_EQ(sheet.informationText(), "500 kB of 2 MB");

    // A negative total means that the length is unknown: the bar becomes indeterminate again and
    // the text loses its "of" part.
    auto unknown = std::make_shared<FakeReporter>(-1);
    unknown->progress()->setKind(plat::NSProgressKindFile);
    sheet.setProgressReporter(unknown);
    // The first reporter's progress is no longer followed.
    p->setCompletedUnitCount(1000000);
    unknown->progress()->setCompletedUnitCount(300000);
    EXPECT_TRUE(sheet.progressIndicator()->isIndeterminate());
    // Had the sheet still followed the first progress, the bar would show a fraction, as that one
    // has a total and now stands at half.
    EXPECT_EQ(sheet.informationText(), "300 kB");

    sheet.setProgressReporter(nullptr);
    EXPECT_EQ(sheet.progress(), nullptr);
    EXPECT_TRUE(sheet.progressIndicator()->isHidden());
    EXPECT_EQ(sheet.informationText(), "300 kB");
    EXPECT_EQ(sheet.statusText(), "Downloading the update…");
}

// An installer's progress: its own description and status line.
TEST(UpdateProgressSheet, ShowsTheDescriptionsAProgressSets) {
    VUUpdateProgressController sheet;
    sheet.window();
    auto reporter = std::make_shared<FakeReporter>(100);
    reporter->progress()->setLocalizedDescription("Installing Update");
    reporter->progress()->setLocalizedAdditionalDescription("");
    sheet.setProgressReporter(reporter);
    EXPECT_EQ(sheet.statusText(), "Installing Update");
    EXPECT_EQ(sheet.informationText(), "");
    reporter->progress()->setLocalizedAdditionalDescription("Copying files");
    reporter->progress()->setCompletedUnitCount(42);
    // A description set on the progress takes precedence over a text made from the counts, while
    // the bar still follows the counts: 42 of 100 is 0.42.
    EXPECT_EQ(sheet.informationText(), "Copying files");
    EXPECT_DOUBLE_EQ(sheet.progressIndicator()->doubleValue(), 0.42);
}

TEST(UpdateProgressSheet, CancellableFollowsTheProgressAndIsObservable) {
    VUUpdateProgressController sheet;
    sheet.window();
    Counter counter;
    sheet.addObserver(&counter, "cancellable", 0, nullptr);
    // With no reporter there is no progress to forbid it, so the sheet itself can be cancelled.
    // Once one is attached, its progress decides, and a new one is not cancellable.
    EXPECT_TRUE(sheet.cancellable());
    auto reporter = std::make_shared<FakeReporter>();
    sheet.setProgressReporter(reporter);
    EXPECT_FALSE(sheet.cancellable());
    EXPECT_FALSE(sheet.secondaryActionButton()->isEnabled());
    reporter->progress()->setCancellable(true);
    EXPECT_TRUE(sheet.cancellable());
    EXPECT_TRUE(sheet.secondaryActionButton()->isEnabled());
    sheet.setProgressReporter(nullptr);
    EXPECT_TRUE(sheet.cancellable());
    // The three steps are attaching the reporter, making its progress cancellable and removing the
    // reporter. The last leaves the value true as it was, so observers must expect a notification
    // without a change.
    EXPECT_EQ(counter.changes["cancellable"], 3);
    // The counter is declared after the sheet and so is destroyed first; it has to be removed
    // while both still exist.
    sheet.removeObserver(&counter, "cancellable");
}

// Cancel: the progress when one is shown, else the secondary action, else
// the end of the sheet with 0; the same through Escape and the button.
TEST(UpdateProgressSheet, CancellingGoesToTheProgressTheActionOrTheSheet) {
    enum class Way { method, escape, button };
    for (Way way : {Way::method, Way::escape, Way::button}) {
        SCOPED_TRACE(int(way));
        plat::NSWindow parent;
        VUUpdateProgressController sheet;
        std::optional<plat::NSModalResponse> ended;
        // `ended` stays empty until the handler runs, so a sheet that is still open can be told
        // from one that ended with 0.
        ASSERT_TRUE(parent.beginSheet(sheet.window(), [&](plat::NSModalResponse r) { ended = r; }));
        auto cancel = [&] {
            if (way == Way::method) {
                sheet.cancelOperation(nullptr);
            } else if (way == Way::escape) {
                sheet.window()->performKeyEquivalent(Key("\x1b"));
            } else {
                sheet.secondaryActionButton()->performClick(nullptr);
            }
        };

        auto reporter = std::make_shared<FakeReporter>();
        // The secondary button is disabled while the progress cannot be cancelled, so the button
        // way needs this for its click to have an effect.
        reporter->progress()->setCancellable(true);
        int secondary = 0;
        // Set together with the reporter so that the first cancel has both to choose from: the
        // progress is cancelled and the action does not run.
        sheet.setSecondaryAction(VUUpdateProgressController::Action{"Stop", [&] { ++secondary; }});
        sheet.setProgressReporter(reporter);
        cancel();
        EXPECT_TRUE(reporter->progress()->isCancelled());
        EXPECT_EQ(secondary, 0);
        EXPECT_FALSE(ended);

        sheet.setProgressReporter(nullptr);
        cancel();
        EXPECT_EQ(secondary, 1);
        EXPECT_FALSE(ended);

        // With neither a progress nor an action left, the next cancel falls through to the sheet
        // and ends it.
        sheet.setSecondaryAction(std::nullopt);
        cancel();
        ASSERT_TRUE(ended);
        EXPECT_EQ(*ended, 0);
        EXPECT_EQ(parent.attachedSheet(), nullptr);
    }
}

}  // namespace
}  // namespace app
