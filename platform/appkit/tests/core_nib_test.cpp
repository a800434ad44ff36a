// The layout loader: views by class name, outlets, actions, bindings,
// toolbars, and the errors of a bad layout.
#include <gtest/gtest.h>

#include "appkit/nib_loader.h"
#include "appkit/ns_application.h"

namespace plat {
namespace {

// A control whose title is a key, as the application's controls have.
class TitledControl : public NSControl {
public:
    // Both keys need a setter because the layout fills them: its text property ends up in title,
    // and its cornerRadius property in radius. The lambdas capture this, so they are good only for
    // the object that defined them.
    TitledControl() {
        defineKey(
            "title", [this] { return QVariant(title); },
            [this](const QVariant& v) { title = v.toString(); });
        defineKey(
            "cornerRadius", [this] { return QVariant(radius); },
            [this](const QVariant& v) { radius = v.toDouble(); });
    }
    // Only sets a flag, so a test can tell that the loader called the hook on this view.
    void awakeFromNib() override { awoke = true; }
    QString title;
    double radius = 0;
    bool awoke = false;
};

// The object a layout is loaded for. Its outlets receive views, its actions are called by
// controls, and its keys feed bindings, so one load exercises all three kinds of connection.
class Owner : public NSObject {
public:
    Owner() {
        // An outlet is matched by the name attribute of a widget in the layout, and the address of
        // the member is what gets filled in. Renaming either side breaks the match.
        defineOutlet("controls", &controls);
        defineOutlet("okButton", &okButton);
        // No widget in the layouts below has this name. It shows that an unmatched outlet is
        // reported in the result and does not make the load fail.
        defineOutlet("missing", &missingView);
        defineAction("okPressed:", [this](NSObject* sender) { pressedBy = sender; });
        // The layout names this key in bind_value, so a view can follow it without the owner
        // knowing the view.
        defineKey(
            "showIntro", [this] { return QVariant(showIntro); },
            [this](const QVariant& v) { showIntro = v.toBool(); });
    }
    void awakeFromNib() override { awoke = true; }
    NSView* controls = nullptr;
    TitledControl* okButton = nullptr;
    NSView* missingView = nullptr;
    NSObject* pressedBy = nullptr;
    // Starts true so that the later write of false is a real change for the binding to carry.
    bool showIntro = true;
    bool awoke = false;
};

// Several tests of one load hang on details here. Inside controls the views come in the order
// okButton, sizeLabel, introBox, which fixes their subview indexes as 0, 1 and 2. The buddy of
// sizeLabel is introBox, which gives that view its accessible name. The noSuchKey property matches
// no key and has to produce the one warning. As this is a raw string, the key equivalent is a
// backslash followed by an r, not a carriage return.
const char* kSheetLayout = R"(<?xml version="1.0" encoding="UTF-8"?>
<ui version="4.0">
 <class>SampleSheet</class>
 <widget class="QWidget" name="SampleSheet">
  <property name="geometry"><rect><x>0</x><y>0</y><width>300</width><height>120</height></rect></property>
  <property name="windowTitle"><string>Sample</string></property>
  <widget class="NSView" name="controls">
   <property name="geometry"><rect><x>0</x><y>80</y><width>300</width><height>40</height></rect></property>
   <widget class="TitledControl" name="okButton">
    <property name="geometry"><rect><x>200</x><y>8</y><width>90</width><height>24</height></rect></property>
    <property name="text"><string>OK</string></property>
    <property name="cornerRadius" stdset="0"><double>4.5</double></property>
    <property name="action" stdset="0"><string>okPressed:</string></property>
    <property name="keyEquivalent" stdset="0"><string>\r</string></property>
   </widget>
   <widget class="TitledControl" name="sizeLabel">
    <property name="geometry"><rect><x>110</x><y>8</y><width>40</width><height>24</height></rect></property>
    <property name="text"><string>Size:</string></property>
    <property name="buddy"><cstring>introBox</cstring></property>
   </widget>
   <widget class="TitledControl" name="introBox">
    <property name="geometry"><rect><x>10</x><y>8</y><width>90</width><height>24</height></rect></property>
    <property name="bind_value" stdset="0"><string>showIntro</string></property>
    <property name="toolTip"><string>Show the introduction</string></property>
    <property name="noSuchKey" stdset="0"><string>x</string></property>
   </widget>
  </widget>
 </widget>
</ui>
)";

class Nib : public ::testing::Test {
protected:
    // Runs before each test, so the same class name is registered again every time. The
    // application object comes first because Qt widgets cannot be created without one.
    void SetUp() override {
        NSApplication::sharedApplication();
        NSNib::registerViewClass("TitledControl", [] { return new TitledControl(); });
    }
};

TEST_F(Nib, ConnectsOutletsActionsAndBindings) {
    Owner owner;
    // The owner is declared before the result, so it outlives the views, which send it actions and
    // follow its key. Its outlets are plain pointers and do not keep the views alive.
    NSNib::Result r = NSNib::loadData(kSheetLayout, &owner);
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_TRUE(r.view);
    EXPECT_EQ(r.title, "Sample");
    EXPECT_EQ(r.view->frame(), NSMakeRect(0, 0, 300, 120));
    ASSERT_NE(owner.controls, nullptr);
    ASSERT_NE(owner.okButton, nullptr);
    EXPECT_EQ(owner.okButton->frame(), NSMakeRect(200, 8, 90, 24));
    EXPECT_EQ(owner.okButton->title, "OK");
    EXPECT_DOUBLE_EQ(owner.okButton->radius, 4.5);
    // The loader turns the two characters of the layout's escape into one carriage return.
    EXPECT_EQ(owner.okButton->keyEquivalent(), "\r");
    EXPECT_TRUE(owner.okButton->awoke);
    EXPECT_TRUE(owner.awoke);
    // The action goes to the owner.
    EXPECT_TRUE(owner.okButton->sendAction());
    EXPECT_EQ(owner.pressedBy, owner.okButton);
    // The outlet path and action reach the accessibility description; a
    // view that is no outlet adds nothing to the path.
    EXPECT_EQ(owner.okButton->widget()->accessibleDescription(), "controls/okButton okPressed:");
    // The binding follows the owner's key.
    auto* box = dynamic_cast<TitledControl*>(owner.controls->subviews()[2]);
    // This view is no outlet of the owner, so it is reached by position: index 2 is introBox. The
    // cast also proves that the registered factory made it.
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->objectValue().toBool(), true);
    // The write has to go through the key. Assigning owner.showIntro directly would change the
    // field without telling the binding.
    owner.setValueForKey(false, "showIntro");
    EXPECT_EQ(box->objectValue().toBool(), false);
    EXPECT_EQ(box->widget()->toolTip(), "Show the introduction");
    // Named by its label.
    EXPECT_EQ(box->widget()->accessibleName(), "Size:");
    // The whole list is compared, so it also shows that controls and okButton were connected.
    EXPECT_EQ(r.unconnected, (std::vector<std::string>{"missing"}));
    // An unknown key is only a warning, and r.ok stays true. The count of one also means that the
    // buddy, tool tip and binding properties were accepted.
    ASSERT_EQ(r.warnings.size(), 1u);
    EXPECT_NE(r.warnings[0].find("noSuchKey"), std::string::npos);
}

// Each case must fail with a message that contains the given reason, and must leave neither a view
// nor a window in the result.
TEST_F(Nib, BadLayoutsAreRefusedWithAReason) {
    struct Case {
        const char* name;
        std::string xml;
        const char* reason;
    };
    const Case cases[] = {
        {"not xml", "this is not a layout", "not a Designer layout"},
        {"cut short", "<ui version=\"4.0\"><widget class=\"QWidget\" name=\"a\">", "bad layout"},
        {"no widget", "<ui version=\"4.0\"><class>X</class></ui>", "no widget"},
        {"unknown class",
         "<ui version=\"4.0\"><widget class=\"QWidget\" name=\"a\"><widget class=\"NoSuchView\" "
         "name=\"b\"/></widget></ui>",
         "unknown class NoSuchView"},
    };
    // Builds 5000 nested widgets with as many closing tags. The markup is complete, so the refusal
    // comes from the depth limit and not from a cut-short document.
    std::string deep = "<ui version=\"4.0\">";
    for (int i = 0; i < 5000; ++i) {
        deep += "<widget class=\"QWidget\" name=\"w\">";
    }
    for (int i = 0; i < 5000; ++i) {
        deep += "</widget>";
    }
    deep += "</ui>";
    const Case more[] = {{"nested too deep", deep, "nested more than 64 levels"}};
    // The fixed cases and the generated one are joined so that a single loop applies the same
    // checks to both.
    std::vector<Case> all(std::begin(cases), std::end(cases));
    all.insert(all.end(), std::begin(more), std::end(more));
    for (const Case& c : all) {
        SCOPED_TRACE(c.name);
        // A fresh owner for each case keeps one load from affecting the next.
        Owner owner;
        NSNib::Result r = NSNib::loadData(c.xml, &owner);
        EXPECT_FALSE(r.ok);
        EXPECT_NE(r.error.find(c.reason), std::string::npos) << r.error;
        EXPECT_FALSE(r.view);
        EXPECT_FALSE(r.window);
        EXPECT_EQ(owner.controls, nullptr);
    }
    NSNib::Result missing = NSNib::load("NoSuchLayoutAnywhere", nullptr);
    EXPECT_FALSE(missing.ok);
    // Names that would leave the search folders are not looked up.
    EXPECT_EQ(NSNib::pathForNib("../etc/passwd"), "");
}

TEST_F(Nib, MainWindowLayoutGivesWindowAndToolbar) {
    const char* xml = R"(<ui version="4.0">
 <widget class="QMainWindow" name="PreferencesWindow">
  <property name="geometry"><rect><x>0</x><y>0</y><width>400</width><height>200</height></rect></property>
  <property name="windowTitle"><string>Preferences</string></property>
  <widget class="QWidget" name="centralwidget">
   <widget class="TitledControl" name="okButton">
    <property name="geometry"><rect><x>300</x><y>150</y><width>80</width><height>24</height></rect></property>
   </widget>
  </widget>
  <widget class="QToolBar" name="toolbar">
   <addaction name="general"/>
   <addaction name="updates"/>
  </widget>
  <action name="general">
   <property name="text"><string>General</string></property>
   <property name="action" stdset="0"><string>toolbarItemAction:</string></property>
  </action>
  <action name="updates">
   <property name="text"><string>Updates</string></property>
   <property name="action" stdset="0"><string>toolbarItemAction:</string></property>
  </action>
 </widget>
</ui>)";
    // Extends the owner with the action that both toolbar items name. The base constructor has
    // already defined the outlets, so okButton is connected here as well.
    class ToolbarOwner : public Owner {
    public:
        ToolbarOwner() {
            defineAction("toolbarItemAction:", [this](NSObject* sender) {
                // The sender of a toolbar action is expected to be the item itself. Anything else
                // is recorded as "?", which makes the final comparison fail instead of crashing.
                auto* item = dynamic_cast<NSToolbarItem*>(sender);
                clicked.push_back(item ? item->itemIdentifier() : "?");
            });
        }
        std::vector<std::string> clicked;
    } owner;
    NSNib::Result r = NSNib::loadData(xml, &owner);
    // This layout has no view named controls or missing, and the load still succeeds: outlets left
    // unconnected are not errors.
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_TRUE(r.window);
    EXPECT_EQ(r.window->title(), "Preferences");
    ASSERT_NE(owner.okButton, nullptr);
    // The button lies inside the central widget, so this shows that the nested views really became
    // part of the window.
    EXPECT_EQ(owner.okButton->window(), r.window.get());
    NSToolbar* toolbar = r.window->toolbar();
    ASSERT_NE(toolbar, nullptr);
    ASSERT_EQ(toolbar->items().size(), 2u);
    // Items follow the order of the addaction entries, so index 1 is updates, and the label comes
    // from the action's text property.
    EXPECT_EQ(toolbar->items()[1]->label(), "Updates");
    // Items are identified by the name of their action element. One click both selects the item
    // and sends its action exactly once.
    toolbar->clickItem("updates");
    EXPECT_EQ(toolbar->selectedItemIdentifier(), "updates");
    EXPECT_EQ(owner.clicked, (std::vector<std::string>{"updates"}));
}

}  // namespace
}  // namespace plat
