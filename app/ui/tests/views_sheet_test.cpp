/*
 * Follows a GenericSheet through its life: loading on first use, recolouring when the theme
 * changes, closing with or without a parent window, and destruction. SampleSheet builds its window
 * in code, so no layout is needed. The thread through the tests is the observer list in the shared
 * AppPreferences: a sheet must join it on loading and leave it on closing or destruction, or a
 * later theme change would reach a sheet that is closed or freed. The fixture fixes the theme
 * before each test and clears it afterwards, because that object is shared.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "app/ui/app_preferences.h"
#include "app/ui/generic_sheet.h"
#include "views_kit.h"

namespace app {
namespace {

using plat::NSMakeRect;

// A sheet whose window is built in code: a content area and a footer.
class SampleSheet : public GenericSheet {
public:
    // Counts loadWindow calls, to show that asking for the window again does not rebuild it.
    int loads = 0;
    void loadWindow() override {
        ++loads;
        auto* window = new plat::NSWindow(NSMakeRect(0, 0, 200, 100));
        auto* root = new plat::NSView(NSMakeRect(0, 0, 200, 100));
        auto* content = new ColoredView(NSMakeRect(0, 0, 200, 60));
        auto* bar = new ColoredView(NSMakeRect(0, 60, 200, 40));
        root->addSubview(content);
        root->addSubview(bar);
        window->setContentView(root);
        setWindow(window);
        setContentView(content);
        setFooter(bar);
        // Called last, when the window and both areas are in place. This class neither colours its
        // views nor registers as an observer, so what the tests see of either is the base class's
        // work.
        GenericSheet::loadWindow();
    }
};

// Compares addresses only, so the sheet itself is not touched.
bool observing(const GenericSheet* sheet) {
    const auto& list = AppPreferences::shared().themeUpdateObservers();
    return std::find(list.begin(), list.end(), sheet) != list.end();
}

// The machine is a member, so it is built before SetUp and outlives TearDown; both theme changes
// happen while it exists.
class GenericSheetTest : public ::testing::Test {
protected:
    void SetUp() override { AppPreferences::shared().setUserTheme(&InterfaceTheme::light()); }
    void TearDown() override { AppPreferences::shared().setUserTheme(nullptr); }
    plat::testing::TestMachine m_mac;
};

// Text colours are read from the sheet, backgrounds from its two areas. Each area's smoothing
// colour must match its background, so both have to change together.
void expectThemeColours(SampleSheet& sheet, const InterfaceTheme& theme) {
    EXPECT_EQ(sheet.contentView()->backgroundColor(), theme.sheetContentColor());
    EXPECT_EQ(sheet.contentView()->fontSmoothingBackgroundColor(), theme.sheetContentColor());
    EXPECT_EQ(sheet.footer()->backgroundColor(), theme.sheetFooterColor());
    EXPECT_EQ(sheet.footer()->fontSmoothingBackgroundColor(), theme.sheetFooterColor());
    EXPECT_EQ(sheet.textColor(), theme.labelColor());
    EXPECT_EQ(sheet.secondaryTextColor(), theme.subCaptionColor());
}

// Counts the changes of one key it is told of.
class KeyCounter : public plat::NSObject {
public:
    int changes = 0;
    void observeValueForKeyPath(const std::string&, plat::NSObject*, const plat::NSKeyValueChange&,
                                void*) override {
        ++changes;
    }
};

TEST_F(GenericSheetTest, LoadingRegistersOnceAndFollowsTheTheme) {
    SampleSheet sheet;
    // Nothing is loaded yet, so the system's control colours are still in force and the sheet is
    // not on the observer list.
    EXPECT_EQ(sheet.textColor(), plat::NSColor::controlTextColor());
    EXPECT_EQ(sheet.secondaryTextColor(), plat::NSColor::disabledControlTextColor());
    EXPECT_FALSE(observing(&sheet));
    // The first window() call loads; the second, below, must leave the count at 1.
    ASSERT_NE(sheet.window(), nullptr);
    sheet.window();
    EXPECT_EQ(sheet.loads, 1);
    EXPECT_TRUE(observing(&sheet));
    expectThemeColours(sheet, InterfaceTheme::light());

    KeyCounter counter;
    sheet.addObserver(&counter, "textColor", plat::NSKeyValueObservingOptionNew, nullptr);
    // The sheet is not called directly here: the new colours have to arrive through its
    // registration.
    AppPreferences::shared().setUserTheme(&InterfaceTheme::dark());
    expectThemeColours(sheet, InterfaceTheme::dark());
    EXPECT_GE(counter.changes, 1) << "layouts bound to textColor are told";
    EXPECT_EQ(sheet.valueForKey("secondaryTextColor").value<plat::NSColor>(),
              InterfaceTheme::dark().subCaptionColor());
    // counter is declared after sheet and so is destroyed first; left registered, it would leave
    // the sheet with a dangling observer.
    sheet.removeObserver(&counter, "textColor");
}

TEST_F(GenericSheetTest, CloseWithoutParentOnlyOrdersOut) {
    SampleSheet sheet;
    sheet.window()->makeKeyAndOrderFront(nullptr);
    ASSERT_TRUE(sheet.window()->isVisible());
    // Sent by name, the way an action string in a layout names it.
    EXPECT_TRUE(sheet.performSelector("close:", nullptr));
    EXPECT_FALSE(sheet.window()->isVisible());
    EXPECT_FALSE(observing(&sheet));
    // No longer coloured by later changes.
    AppPreferences::shared().setUserTheme(&InterfaceTheme::dark());
    // The light colour set on loading stays, though the theme is now dark.
    EXPECT_EQ(sheet.textColor(), InterfaceTheme::light().labelColor());
}

TEST_F(GenericSheetTest, EndingOnAParentRunsTheHandlerWithTheResponse) {
    struct Case {
        bool withResponse;
        plat::NSModalResponse expected;
    };
    // A plain close must report NSModalResponseStop to the handler; closeWithResponse must pass on
    // the value it was given.
    for (Case c : {Case{true, plat::NSModalResponseOK}, Case{false, plat::NSModalResponseStop}}) {
        SCOPED_TRACE(c.withResponse);
        plat::NSWindow parent(NSMakeRect(0, 0, 400, 300));
        parent.makeKeyAndOrderFront(nullptr);
        SampleSheet sheet;
        std::vector<plat::NSModalResponse> responses;
        ASSERT_TRUE(parent.beginSheet(sheet.window(),
                                      [&](plat::NSModalResponse r) { responses.push_back(r); }));
        if (c.withResponse)
            sheet.closeWithResponse(plat::NSModalResponseOK);
        else
            sheet.close(nullptr);
        // Comparing the whole vector also checks that the handler ran exactly once, and before the
        // closing call returned.
        EXPECT_EQ(responses, std::vector<plat::NSModalResponse>{c.expected});
        EXPECT_EQ(parent.attachedSheet(), nullptr);
        EXPECT_FALSE(sheet.window()->isVisible());
        EXPECT_FALSE(observing(&sheet));
    }
}

TEST_F(GenericSheetTest, AHandlerMayReleaseTheSheetItEnds) {
    plat::NSWindow parent(NSMakeRect(0, 0, 400, 300));
    parent.makeKeyAndOrderFront(nullptr);
    // Held by pointer so that the handler can destroy the sheet while its closeWithResponse is
    // still running. Whatever that method does after calling the handler must therefore not use
    // the sheet's members.
    auto sheet = std::make_unique<SampleSheet>();
    std::vector<plat::NSModalResponse> responses;
    ASSERT_TRUE(parent.beginSheet(sheet->window(), [&](plat::NSModalResponse r) {
        responses.push_back(r);
        sheet.reset();
    }));
    // Under the address sanitizer, a touch of the freed sheet fails here.
    sheet->closeWithResponse(plat::NSModalResponseOK);
    EXPECT_EQ(sheet, nullptr);
    EXPECT_EQ(responses, std::vector<plat::NSModalResponse>{plat::NSModalResponseOK});
    EXPECT_EQ(parent.attachedSheet(), nullptr);
}

TEST_F(GenericSheetTest, ASheetFreedWithoutClosingLeavesTheObservers) {
    {
        SampleSheet sheet;
        // Called for its effect: loading is what puts the sheet on the observer list.
        sheet.window();
        EXPECT_TRUE(observing(&sheet));
    }
    // Would call a freed sheet if it were still registered.
    AppPreferences::shared().setUserTheme(&InterfaceTheme::dark());
    EXPECT_TRUE(AppPreferences::shared().themeUpdateObservers().empty());
}

}  // namespace
}  // namespace app
