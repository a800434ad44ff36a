/*
 * Loads a sheet from layout text and follows it from the parsed views to a click that hides its
 * window. registerViewClasses supplies the class names, NSNib builds the views and fills the
 * outlets of the GenericSheet passed as owner, and the test then looks up each child by its
 * identifier to compare its properties with the layout. Finally the loaded window is handed to the
 * sheet, which is coloured, shown and closed through its Cancel button.
 */
#include <gtest/gtest.h>

#include "app/ui/app_preferences.h"
#include "app/ui/cornered_button.h"
#include "app/ui/flat_button.h"
#include "app/ui/generic_sheet.h"
#include "app/ui/url_button.h"
#include "app/ui/view_classes.h"
#include "appkit/nib_loader.h"
#include "appkit/ns_slider.h"
#include "appkit/ns_text_field.h"
#include "testing/test_machine.h"

namespace app {
namespace {

// The names contentView and footer are the ones expected to reach the sheet's outlets; the other
// names are only looked up as identifiers. Child positions are relative to the parent: the content
// area (0 to 150) and the footer (150 to 200) together fill the sheet's height of 200, and
// okButton at y 10 sits inside the footer. stdset="0" is the Qt form's mark for a dynamic
// property, one without a setter of its own.
const char* kSheetLayout = R"(<ui version="4.0">
 <widget class="QDialog" name="SampleSheet">
  <property name="geometry"><rect><x>0</x><y>0</y><width>420</width><height>200</height></rect></property>
  <widget class="ColoredView" name="contentView">
   <property name="geometry"><rect><x>0</x><y>0</y><width>420</width><height>150</height></rect></property>
   <property name="cornerRadius"><double>6</double></property>
   <widget class="NSTextField" name="message">
    <property name="geometry"><rect><x>20</x><y>20</y><width>380</width><height>40</height></rect></property>
    <property name="editable"><bool>false</bool></property>
    <property name="text"><string>The volume is busy.</string></property>
   </widget>
   <widget class="NSSlider" name="sizeSlider">
    <property name="geometry"><rect><x>20</x><y>80</y><width>380</width><height>24</height></rect></property>
    <property name="maxValue"><double>5000000000000</double></property>
   </widget>
   <widget class="CorneredButton" name="leftHalf">
    <property name="geometry"><rect><x>20</x><y>110</y><width>100</width><height>30</height></rect></property>
    <property name="text"><string>Windows</string></property>
    <property name="alignedRight"><bool>false</bool></property>
    <property name="isSelected"><bool>true</bool></property>
   </widget>
   <widget class="URLButton" name="helpLink">
    <property name="geometry"><rect><x>130</x><y>110</y><width>100</width><height>30</height></rect></property>
    <property name="text"><string>Learn more</string></property>
   </widget>
  </widget>
  <widget class="ColoredView" name="footer">
   <property name="geometry"><rect><x>0</x><y>150</y><width>420</width><height>50</height></rect></property>
   <widget class="FlatButton" name="okButton">
    <property name="geometry"><rect><x>300</x><y>10</y><width>100</width><height>30</height></rect></property>
    <property name="title"><string>OK</string></property>
    <property name="fill"><bool>false</bool></property>
   </widget>
   <widget class="NSButton" name="cancelButton">
    <property name="geometry"><rect><x>190</x><y>10</y><width>100</width><height>30</height></rect></property>
    <property name="text"><string>Cancel</string></property>
    <property name="action" stdset="0"><string>close:</string></property>
   </widget>
  </widget>
 </widget>
</ui>)";

TEST(ViewLayouts, ASheetLayoutMakesTheViewsAndFillsTheOutlets) {
    plat::testing::TestMachine mac;
    // The layout refers to its classes by name, so the names must be known before loadData runs.
    registerViewClasses();
    GenericSheet sheet;
    plat::NSNib::Result r = plat::NSNib::loadData(kSheetLayout, &sheet);
    ASSERT_TRUE(r.ok) << r.error;
    // The message after << is evaluated only when the expectation fails, so front() is not called
    // on an empty list.
    EXPECT_TRUE(r.warnings.empty()) << r.warnings.front();
    ASSERT_TRUE(r.window);
    ASSERT_NE(sheet.contentView(), nullptr);
    ASSERT_NE(sheet.footer(), nullptr);
    EXPECT_DOUBLE_EQ(sheet.contentView()->cornerRadius(), 6);

    // Searches direct subviews only and gives null when nothing matches. That is why each lookup
    // starts from the area that holds the view, and why each result is asserted before use.
    auto find = [&](plat::NSView* root, const std::string& name) -> plat::NSView* {
        for (plat::NSView* v : root->subviews())
            if (v->identifier() == name)
                return v;
        return nullptr;
    };
    auto* message = dynamic_cast<plat::NSTextField*>(find(sheet.contentView(), "message"));
    ASSERT_NE(message, nullptr);
    EXPECT_FALSE(message->isEditable());
    EXPECT_EQ(message->stringValue(), "The volume is busy.");
    auto* slider = dynamic_cast<plat::NSSlider*>(find(sheet.contentView(), "sizeSlider"));
    ASSERT_NE(slider, nullptr);
    // The value is far beyond a 32-bit integer, yet a double holds it exactly, so plain equality
    // works.
    EXPECT_EQ(slider->maxValue(), 5e12);
    auto* half = dynamic_cast<CorneredButton*>(find(sheet.contentView(), "leftHalf"));
    ASSERT_NE(half, nullptr);
    EXPECT_EQ(half->title(), "Windows");
    // The two flags are set to opposite values, so a loader that mixed them up would be caught.
    EXPECT_FALSE(half->alignedRight());
    EXPECT_TRUE(half->isSelected());
    // URLButton is a cell, not a view. The registered name makes an NSButton carrying that cell,
    // so the type check is made in two steps. The cell starts with an empty title, which means
    // "Learn more" can only have come from the layout.
    auto* link = dynamic_cast<plat::NSButton*>(find(sheet.contentView(), "helpLink"));
    ASSERT_NE(link, nullptr);
    EXPECT_NE(dynamic_cast<URLButton*>(link->cell()), nullptr);
    EXPECT_EQ(link->title(), "Learn more");
    auto* ok = dynamic_cast<FlatButton*>(find(sheet.footer(), "okButton"));
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(ok->title(), "OK");
    EXPECT_FALSE(ok->fill());

    // The sheet's window: Cancel's close: ends it.
    sheet.setWindow(r.window.release());
    sheet.applyThemeColors();
    EXPECT_EQ(sheet.footer()->backgroundColor(),
              AppPreferences::shared().currentTheme().sheetFooterColor());
    auto* cancel = dynamic_cast<plat::NSButton*>(find(sheet.footer(), "cancelButton"));
    ASSERT_NE(cancel, nullptr);
    // Shown first, so that the window has something to lose when the click arrives.
    sheet.window()->makeKeyAndOrderFront(nullptr);
    // The test sets neither target nor action: the click relies on the close: string in the layout
    // finding its way to the sheet.
    cancel->performClick(nullptr);
    EXPECT_FALSE(sheet.window()->isVisible());
}

}  // namespace
}  // namespace app
