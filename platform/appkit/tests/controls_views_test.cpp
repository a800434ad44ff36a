/*
 * Drives text views, a collection view, context help and the file panels with synthetic clicks,
 * keys and dialog answers, then checks what the views, their delegates and the accessibility tree
 * report. Views are put in a window through Shown before they get input. The link opener and the
 * help manager are shared by the whole process, so a test that sets them also clears them. The
 * save panel answers through a callback once events are processed, while the open panel blocks in
 * its own loop and must have its answer scheduled beforehand.
 */
#include <gtest/gtest.h>

#include <QAccessible>
#include <QFileDialog>
#include <QLineEdit>
#include <QTimer>
#include <cstdio>
#include <filesystem>

#include "appkit/ns_collection_view.h"
#include "appkit/ns_help_manager.h"
#include "appkit/ns_panels.h"
#include "appkit/ns_text_view.h"
#include "appkit/ns_workspace.h"
#include "controls_kit.h"
#include "testing/test_machine.h"
#include "testing/tools.h"

namespace plat {
namespace {

using testing::Shown;

// Shows the read-only text "Read the guide first." with a link on characters 5 to 13, and collects
// in m_opened the links that reach the opener.
class TextViewLinks : public ::testing::Test {
protected:
    void SetUp() override {
        // The opener is static and captures this fixture, so TearDown has to clear it before the
        // fixture is destroyed.
        NSTextView::setLinkOpener([this](const QUrl& url) { m_opened.push_back(url.toString()); });
        m_view = new NSTextView(NSMakeRect(0, 0, 300, 60));
        m_view->setEditable(false);
        NSMutableAttributedString text(QStringLiteral("Read "));
        text.appendAttributedString(NSAttributedString(
            QStringLiteral("the guide"),
            {{NSLinkAttributeName, QUrl(QStringLiteral("https://example.com/guide"))}}));
        text.appendAttributedString(NSAttributedString(QStringLiteral(" first.")));
        m_view->setAttributedString(text);
        m_shown = std::make_unique<Shown>(m_view);
    }
    void TearDown() override { NSTextView::setLinkOpener(nullptr); }

    // The middle of character `index` on the first line.
    QPoint pointOf(NSUInteger index) {
        // Scans to the first x at which the view reports the next index, then steps back two
        // pixels to land just before the switch. If no x within the width of 300 reports it, the
        // result is the point (0, 0).
        for (int x = 0; x < 300; ++x)
            if (m_view->characterIndexForPoint(NSMakePoint(x, 8)) == index + 1)
                return QPoint(x - 2, 8);
        return {};
    }

    NSTextView* m_view = nullptr;
    std::unique_ptr<Shown> m_shown;
    std::vector<QString> m_opened;
};

TEST_F(TextViewLinks, AClickOnALinkOpensItOrGoesToTheDelegate) {
    QWidget* w = m_view->widget();
    // Character 7 is the "e" of "the", inside the link; character 1 belongs to the plain word
    // "Read".
    QTest::mouseClick(w, Qt::LeftButton, Qt::NoModifier, pointOf(7));
    EXPECT_EQ(m_opened, std::vector<QString>{"https://example.com/guide"});
    QTest::mouseClick(w, Qt::LeftButton, Qt::NoModifier, pointOf(1));
    EXPECT_EQ(m_opened.size(), 1u) << "plain words open nothing";
    // Still inside the 300 by 60 view but under its single line of text, so a lookup that settles
    // for the nearest character must not open anything.
    QTest::mouseClick(w, Qt::LeftButton, Qt::NoModifier, QPoint(290, 50));
    EXPECT_EQ(m_opened.size(), 1u) << "below the text";

    struct Delegate : NSTextViewDelegate {
        std::vector<QString> links;
        bool take = true;
        // The return value decides who handles the click: true keeps the link from the opener,
        // false passes it on. The delegate is asked first in both cases.
        bool textViewClickedOnLink(NSTextView*, const QUrl& link, NSUInteger) override {
            links.push_back(link.toString());
            return take;
        }
    } delegate;
    m_view->setDelegate(&delegate);
    QTest::mouseClick(w, Qt::LeftButton, Qt::NoModifier, pointOf(8));
    EXPECT_EQ(delegate.links.size(), 1u);
    EXPECT_EQ(m_opened.size(), 1u) << "the delegate took it";
    delegate.take = false;
    QTest::mouseClick(w, Qt::LeftButton, Qt::NoModifier, pointOf(8));
    EXPECT_EQ(m_opened.size(), 2u);
    // The delegate is local to this test body, while the view lives on in the fixture, so the
    // pointer must be dropped here.
    m_view->setDelegate(nullptr);

    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w);
    EXPECT_EQ(a->text(QAccessible::Name), "Read the guide first.");
}

TEST_F(TextViewLinks, WithoutAnOpenerTheWorkspaceRecordsTheLink) {
    plat::testing::TestMachine mac;
    // Replaces the opener from SetUp, so that the click falls through to the workspace, which logs
    // the action where recordedActions can read it.
    NSTextView::setLinkOpener(nullptr);
    QTest::mouseClick(m_view->widget(), Qt::LeftButton, Qt::NoModifier, pointOf(7));
    std::vector<std::string> log = NSWorkspace::recordedActions();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("https://example.com/guide"), std::string::npos) << log[0];
    EXPECT_TRUE(m_opened.empty());
}

TEST_F(TextViewLinks, LinksAreDrawnInTheLinkColour) {
    m_view->setLinkColor(NSColor::colorWithRed(0, 0, 1, 1));
    m_view->setTextColor(NSColor::colorWithRed(0, 0, 0, 1));
    QImage image = m_view->widget()->grab().toImage();
    int blue = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            QColor c = image.pixelColor(x, y);
            // Black text fails on blue and a white background fails on red, so just the strongly
            // blue pixels count. Blended glyph edges may drop out and the total depends on the
            // font, hence a low bound instead of an exact number.
            if (c.blue() > 200 && c.red() < 60 && c.green() < 60)
                ++blue;
        }
    EXPECT_GT(blue, 10);
    EXPECT_GT(m_view->usedHeight(), 10);
}

TEST(TextView, TypingEditsTheEndWhileEditable) {
    struct Delegate : NSTextViewDelegate {
        int changes = 0;
        void textDidChange(NSTextView*) override { ++changes; }
    } delegate;
    auto* view = new NSTextView(NSMakeRect(0, 0, 200, 80));
    view->setString("Hi");
    view->setDelegate(&delegate);
    Shown shown(view);
    shown.window->makeFirstResponder(view);
    view->widget()->setFocus();
    QTest::keyClicks(view->widget(), " you");
    QTest::keyClick(view->widget(), Qt::Key_Return);
    QTest::keyClick(view->widget(), Qt::Key_Backspace);
    QTest::keyClick(view->widget(), Qt::Key_Backspace);
    EXPECT_EQ(view->string(), "Hi yo");
    // Four typed characters, Return and two Backspaces make seven changes. The first Backspace
    // removes the line break, the second the "u".
    EXPECT_EQ(delegate.changes, 7);
    EXPECT_EQ(view->valueForKey("string").toString(), "Hi yo");
    // Character 4 is the typed "o", so typed text must carry a font attribute too.
    EXPECT_TRUE(view->textStorage().attributeAtIndex(NSFontAttributeName, 4).isValid());

    view->setEditable(false);
    QTest::keyClicks(view->widget(), "zz");
    EXPECT_EQ(view->string(), "Hi yo");
    // Refused keys must not be announced as changes.
    EXPECT_EQ(delegate.changes, 7);
    view->setDelegate(nullptr);
}

// Items titled "item N".
class Items : public NSCollectionViewDataSource, public NSCollectionViewDelegate {
public:
    // Tests change this between reloads; the view has to ask again to see the new number.
    long count = 7;
    std::vector<std::string> log;
    long numberOfItems(NSCollectionView*) override { return count; }
    // Ownership of each new item passes to the caller.
    std::unique_ptr<NSCollectionViewItem> itemForIndex(NSCollectionView*, long index) override {
        auto item = std::make_unique<NSCollectionViewItem>();
        item->setTitle("item " + std::to_string(index));
        return item;
    }
    // Writes "+" for a selected and "-" for a deselected index into one log, so the order of the
    // two callbacks can be checked as well. The set yields its indexes in ascending order.
    void didSelectItems(NSCollectionView*, const std::set<long>& s) override {
        for (long i : s)
            log.push_back("+" + std::to_string(i));
    }
    void didDeselectItems(NSCollectionView*, const std::set<long>& s) override {
        for (long i : s)
            log.push_back("-" + std::to_string(i));
    }
};

TEST(CollectionView, FlowLayoutSelectionAndKeys) {
    Items items;
    auto* view = new NSCollectionView(NSMakeRect(0, 0, 340, 300));
    view->setItemSize({100, 50});
    view->setSpacing(10);
    view->setDataSource(&items);
    view->setDelegate(&items);
    view->reloadData();
    Shown shown(view, {400, 400});
    ASSERT_EQ(view->numberOfItems(), 7);
    // The spacing is also the outer margin: 10 + 3 * (100 + 10) = 340 fills the width exactly.
    // Item 2 starts at 10 + 2 * 110 = 230, and item 3 opens the second row at y = 10 + 60 = 70.
    EXPECT_EQ(view->frameForItemAtIndex(2), NSMakeRect(230, 10, 100, 50));
    EXPECT_EQ(view->frameForItemAtIndex(3), NSMakeRect(10, 70, 100, 50)) << "three a row";
    EXPECT_EQ(view->itemAtIndex(3)->view()->frame(), NSMakeRect(10, 70, 100, 50));
    EXPECT_EQ(view->itemAtIndex(7), nullptr);

    // The centre of item 3, whose frame spans x 10 to 110 and y 70 to 120.
    QTest::mouseClick(view->widget(), Qt::LeftButton, Qt::NoModifier, QPoint(60, 95));
    EXPECT_EQ(view->selectionIndexes(), std::set<long>{3});
    EXPECT_TRUE(view->itemAtIndex(3)->isSelected());
    NSEvent right;
    right.type = NSEventType::keyDown;
    right.keyCode = Qt::Key_Right;
    view->keyDown(right);
    EXPECT_EQ(view->selectionIndexes(), std::set<long>{4});
    EXPECT_FALSE(view->itemAtIndex(3)->isSelected());
    // 99 is beyond the seven items and is dropped; of 5 and 6 the lower one stays. The log shows
    // the old item deselected before the new one is selected.
    view->selectItems({5, 6, 99});
    EXPECT_EQ(view->selectionIndexes(), std::set<long>{5}) << "one at a time, in range";
    EXPECT_EQ(items.log, (std::vector<std::string>{"+3", "-3", "+4", "-4", "+5"}));

    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(view->widget());
    EXPECT_EQ(a->role(), QAccessible::List);
    QAccessibleInterface* first =
        QAccessible::queryAccessibleInterface(view->itemAtIndex(0)->view()->widget());
    EXPECT_EQ(first->role(), QAccessible::ListItem);
    EXPECT_EQ(first->text(QAccessible::Name), "item 0");

    // The selected item 5 no longer exists after this reload, so the selection must be empty.
    items.count = 2;
    view->reloadData();
    EXPECT_EQ(view->numberOfItems(), 2);
    EXPECT_TRUE(view->selectionIndexes().empty());
    EXPECT_EQ(view->subviews().size(), 2u) << "old item views are gone";
}

TEST(ContextHelp, IsTheViewsTooltipAndGoesWithIt) {
    NSHelpManager& help = NSHelpManager::sharedHelpManager();
    auto* view = new NSView(NSMakeRect(0, 0, 40, 20));
    Shown shown(view);
    // False reports that there is nothing to show, as no text has been set for this view yet.
    EXPECT_FALSE(help.showContextHelpForObject(view));
    help.setContextHelp("The size macOS keeps.", view);
    EXPECT_EQ(help.contextHelpForObject(view), "The size macOS keeps.");
    EXPECT_EQ(view->widget()->toolTip(), "The size macOS keeps.");
    EXPECT_TRUE(help.showContextHelpForObject(view));
    help.removeContextHelpForObject(view);
    EXPECT_EQ(help.contextHelpForObject(view), "");
    EXPECT_TRUE(view->widget()->toolTip().isEmpty());
    // A null object is a valid question and has no help.
    EXPECT_EQ(help.contextHelpForObject(nullptr), "");
}

TEST(SavePanel, SheetEndsWithTheChosenPathOrNothing) {
    testing::TempDir temp;
    ASSERT_FALSE(temp.path().empty());
    const std::filesystem::path dir = temp.path();
    NSWindow parent(NSMakeRect(0, 0, 600, 400));
    parent.makeKeyAndOrderFront(nullptr);

    for (bool accept : {true, false}) {
        SCOPED_TRACE(accept);
        auto panel = NSSavePanel::savePanel();
        panel->setDirectory(dir.string());
        panel->setNameFieldStringValue("larkspan_x.logs.tar.gz");
        panel->setAllowedFileTypes({"gz"});
        std::vector<NSModalResponse> responses;
        // Returns without waiting for an answer, so the dialog can be driven from the lines below.
        panel->beginSheetModalForWindow(&parent,
                                        [&](NSModalResponse r) { responses.push_back(r); });
        ASSERT_NE(panel->dialog(), nullptr);
        EXPECT_TRUE(panel->dialog()->testOption(QFileDialog::DontUseNativeDialog));
        // QFileDialog makes accept() protected, so the call goes through the public one in QDialog
        // and still dispatches virtually. reject() needs no cast.
        if (accept)
            static_cast<QDialog*>(panel->dialog())->accept();
        else
            panel->dialog()->reject();
        // Lets a queued completion arrive while `responses`, captured by reference, is still
        // alive. The callback must have run exactly once.
        QApplication::processEvents();
        ASSERT_EQ(responses.size(), 1u);
        EXPECT_EQ(responses[0], accept ? NSModalResponseOK : NSModalResponseCancel);
        EXPECT_EQ(panel->path(), accept ? (dir / "larkspan_x.logs.tar.gz").string() : "");
    }
}

TEST(OpenPanel, ChoosesAnExistingFileApplicationModal) {
    testing::TempDir temp;
    ASSERT_FALSE(temp.path().empty());
    const std::filesystem::path dir = temp.path();
    {
        // The file has to exist first, because a dialog in ExistingFile mode does not accept a
        // name it cannot find.
        std::FILE* f = std::fopen((dir / "License.rtf").c_str(), "w");
        std::fclose(f);
    }
    auto panel = NSOpenPanel::openPanel();
    panel->setDirectory(dir.string());
    panel->setNameFieldStringValue("License.rtf");
    // runModal blocks, so the answer is scheduled before it; the timer fires inside the loop that
    // runModal runs.
    QTimer::singleShot(0, [&] {
        ASSERT_NE(panel->dialog(), nullptr);
        EXPECT_EQ(panel->dialog()->fileMode(), QFileDialog::ExistingFile);
        static_cast<QDialog*>(panel->dialog())->accept();
    });
    EXPECT_EQ(panel->runModal(), NSModalResponseOK);
    EXPECT_EQ(panel->paths(), std::vector<std::string>{(dir / "License.rtf").string()});
    EXPECT_EQ(panel->dialog(), nullptr) << "gone once it ended";

    // The same panel runs again with a new dialog, which shows that mode and results are not
    // carried over from the first run.
    panel->setCanChooseFiles(false);
    panel->setCanChooseDirectories(true);
    QTimer::singleShot(0, [&] {
        EXPECT_EQ(panel->dialog()->fileMode(), QFileDialog::Directory);
        panel->dialog()->reject();
    });
    EXPECT_EQ(panel->runModal(), NSModalResponseCancel);
    EXPECT_TRUE(panel->path().empty());
    EXPECT_TRUE(panel->paths().empty()) << "the earlier choice is not reported again";
}

}  // namespace
}  // namespace plat
