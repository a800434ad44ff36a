// Tables of cell views (rows, reuse by identifier, a cell's row, a reload
// run from a cell's own button) and child windows with the will-close
// notification.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "appkit/ns_button.h"
#include "appkit/ns_notification_center.h"
#include "appkit/ns_table_view.h"
#include "appkit/ns_text_field.h"
#include "appkit/ns_window.h"

namespace plat {
namespace {

// Rows of texts, each cell a text field in a cell view named "Cell"; a
// button in every cell removes its row and reloads.
class Rows : public NSObject, public NSTableViewDataSource, public NSTableViewDelegate {
public:
    explicit Rows(std::vector<std::string> texts) : texts(std::move(texts)) {
        defineAction("remove:", [this](NSObject* sender) {
            long row = table->rowForView(dynamic_cast<NSView*>(sender));
            if (row >= 0) {
                this->texts.erase(this->texts.begin() + row);
                // Twice: the pressed button's cell must outlive both.
                table->reloadData();
                table->reloadData();
            }
        });
    }
    long numberOfRowsInTableView(NSTableView*) override { return long(texts.size()); }
    NSView* viewForTableColumn(NSTableView* view, const std::string& column, long row) override {
        columns.push_back(column);
        auto* cell = dynamic_cast<NSTableCellView*>(view->makeViewWithIdentifier("Cell"));
        if (cell == nullptr) {
            ++made;
            cell = new NSTableCellView;
            cell->setIdentifier("Cell");
            NSTextField* field = NSTextField::labelWithString("").release();
            cell->addSubview(field);
            cell->setTextField(field);
            NSButton* button = NSButton::buttonWithTitle("x", this, "remove:").release();
            cell->addSubview(button);
        }
        cell->textField()->setStringValue(texts[size_t(row)]);
        return cell;
    }
    NSButton* button(long row) const {
        NSView* cell = table->viewAtColumn(0, row);
        return cell != nullptr ? dynamic_cast<NSButton*>(cell->subviews().back()) : nullptr;
    }
    std::string text(long row) const {
        auto* cell = dynamic_cast<NSTableCellView*>(table->viewAtColumn(0, row));
        return cell != nullptr ? cell->textField()->stringValue() : std::string();
    }

    std::vector<std::string> texts;
    std::vector<std::string> columns;
    int made = 0;
    NSTableView* table = nullptr;
};

TEST(TableView, RowsStackAndCellsAreReusedByIdentifier) {
    NSView root(NSMakeRect(0, 0, 300, 200));
    auto* table = new NSTableView(NSMakeRect(0, 0, 300, 10));
    root.addSubview(table);
    Rows rows({"a", "b", "c"});
    rows.table = table;
    table->addTableColumn({"Column", 50});
    table->setRowHeight(20);
    table->setDataSource(&rows);
    table->setDelegate(&rows);
    table->reloadData();
    ASSERT_EQ(table->numberOfRows(), 3);
    EXPECT_EQ(rows.made, 3);
    EXPECT_EQ(rows.columns, std::vector<std::string>({"Column", "Column", "Column"}));
    EXPECT_EQ(table->viewAtColumn(0, 2)->frame().origin.y, 40);
    EXPECT_EQ(table->viewAtColumn(0, 1)->frame().size.height, 20);
    EXPECT_EQ(table->viewAtColumn(1, 0), nullptr);
    EXPECT_EQ(table->viewAtColumn(0, 3), nullptr);
    table->sizeLastColumnToFit();
    EXPECT_EQ(table->tableColumns()[0].width, 300);
    EXPECT_EQ(table->viewAtColumn(0, 0)->frame().size.width, 300);
    // The table is as tall as its rows.
    EXPECT_EQ(table->frame().size.height, 60);

    // A cell's own button: its row, and the reload it runs leaves the
    // button whole until the next reload.
    EXPECT_EQ(table->rowForView(rows.button(1)), 1);
    EXPECT_EQ(table->rowForView(&root), -1);
    rows.button(1)->performClick(nullptr);
    ASSERT_EQ(table->numberOfRows(), 2);
    EXPECT_EQ(rows.text(0), "a");
    EXPECT_EQ(rows.text(1), "c");
    EXPECT_EQ(rows.made, 3);  // no new cell: the old ones came back
    EXPECT_EQ(table->frame().size.height, 40);

    rows.texts = {"d", "e", "f", "g"};
    table->reloadData();
    EXPECT_EQ(rows.made, 4);
    EXPECT_EQ(rows.text(3), "g");
    rows.texts.clear();
    table->reloadData();
    EXPECT_EQ(table->numberOfRows(), 0);
    EXPECT_EQ(table->viewAtColumn(0, 0), nullptr);
}

TEST(ChildWindows, LeaveTheirParentWhenTheyCloseOrGo) {
    NSWindow parent;
    auto first = std::make_unique<NSWindow>();
    auto second = std::make_unique<NSWindow>();
    parent.addChildWindow(first.get(), NSWindowOrderingMode::above);
    parent.addChildWindow(second.get(), NSWindowOrderingMode::above);
    parent.addChildWindow(second.get(), NSWindowOrderingMode::above);
    parent.addChildWindow(&parent, NSWindowOrderingMode::above);
    ASSERT_EQ(parent.childWindows(), std::vector<NSWindow*>({first.get(), second.get()}));
    EXPECT_EQ(first->parentWindow(), &parent);

    std::vector<const void*> closing;
    NSObserverToken token = NSNotificationCenter::defaultCenter().addObserverForName(
        NSWindowWillCloseNotification, nullptr, nullptr,
        [&](const NSNotification& n) { closing.push_back(n.object); });
    first->close();
    EXPECT_EQ(closing, std::vector<const void*>({first.get()}));
    EXPECT_EQ(first->parentWindow(), nullptr);
    EXPECT_EQ(parent.childWindows(), std::vector<NSWindow*>({second.get()}));

    // Another parent takes a child over; a destroyed child leaves.
    NSWindow other;
    other.addChildWindow(second.get(), NSWindowOrderingMode::above);
    EXPECT_TRUE(parent.childWindows().empty());
    second.reset();
    EXPECT_TRUE(other.childWindows().empty());

    // A destroyed parent lets its children go.
    auto parent2 = std::make_unique<NSWindow>();
    parent2->addChildWindow(first.get(), NSWindowOrderingMode::above);
    parent2.reset();
    EXPECT_EQ(first->parentWindow(), nullptr);
    NSNotificationCenter::defaultCenter().removeObserver(token);
}

}  // namespace
}  // namespace plat
