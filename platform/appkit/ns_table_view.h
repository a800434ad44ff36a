// View-based tables: rows of cell views stacked top to bottom, each made by
// the delegate for a row and a column, in columns of fixed identifiers. No
// header is drawn and nothing is selected by a click; what a row shows and
// does is up to its cell view. Cell views handed back by reloadData can be
// taken again with makeViewWithIdentifier.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "appkit/ns_view.h"

namespace plat {

class NSImageView;
class NSTableView;
class NSTextField;

class NSTableViewDataSource {
public:
    virtual ~NSTableViewDataSource() = default;
    virtual long numberOfRowsInTableView(NSTableView* tableView) = 0;
};

class NSTableViewDelegate {
public:
    virtual ~NSTableViewDelegate() = default;
    // The view of one cell; the table takes it. Null leaves the cell empty.
    virtual NSView* viewForTableColumn(NSTableView* /*tableView*/,
                                       const std::string& /*columnIdentifier*/, long /*row*/) {
        return nullptr;
    }
};

// A cell view with the usual outlets "imageView" and "textField".
class NSTableCellView : public NSView {
public:
    explicit NSTableCellView(NSRect frame = {});
    ~NSTableCellView() override;
    NSImageView* imageView() const { return m_imageView; }
    void setImageView(NSImageView* view) { m_imageView = view; }
    NSTextField* textField() const { return m_textField; }
    void setTextField(NSTextField* field) { m_textField = field; }

private:
    NSImageView* m_imageView = nullptr;
    NSTextField* m_textField = nullptr;
};

struct NSTableColumn {
    std::string identifier;
    double width = 100;
};

enum class NSTableViewSelectionHighlightStyle { none = -1, regular = 0 };

class NSTableView : public NSView {
public:
    explicit NSTableView(NSRect frame = {});
    ~NSTableView() override;

    NSTableViewDataSource* dataSource() const { return m_dataSource; }
    void setDataSource(NSTableViewDataSource* source) { m_dataSource = source; }
    NSTableViewDelegate* delegate() const { return m_delegate; }
    void setDelegate(NSTableViewDelegate* delegate) { m_delegate = delegate; }

    void addTableColumn(NSTableColumn column);
    const std::vector<NSTableColumn>& tableColumns() const { return m_columns; }
    // The last column takes the width the others leave.
    void sizeLastColumnToFit();

    double rowHeight() const { return m_rowHeight; }
    void setRowHeight(double height);
    bool headerVisible() const { return m_headerVisible; }
    void setHeaderVisible(bool visible) { m_headerVisible = visible; }
    NSColor backgroundColor() const { return m_backgroundColor; }
    void setBackgroundColor(const NSColor& color);
    NSTableViewSelectionHighlightStyle selectionHighlightStyle() const { return m_highlight; }
    void setSelectionHighlightStyle(NSTableViewSelectionHighlightStyle style) {
        m_highlight = style;
    }

    // Asks the data source for the rows and the delegate for every cell.
    void reloadData();
    long numberOfRows() const { return m_rows; }
    // The cell's view, or null.
    NSView* viewAtColumn(long column, long row) const;
    // The row whose cell holds `view` (or is it), -1 when none.
    long rowForView(const NSView* view) const;
    // A cell view the last reload gave back with that identifier, which the
    // caller then owns; null when none is left.
    NSView* makeViewWithIdentifier(const std::string& identifier);

    void setFrameSize(NSSize size) override;
    void drawRect(NSRect dirtyRect) override;

private:
    void layoutCells();

    NSTableViewDataSource* m_dataSource = nullptr;
    NSTableViewDelegate* m_delegate = nullptr;
    std::vector<NSTableColumn> m_columns;
    double m_rowHeight = 20;
    bool m_headerVisible = true;
    NSColor m_backgroundColor = NSColor::whiteColor();
    NSTableViewSelectionHighlightStyle m_highlight = NSTableViewSelectionHighlightStyle::regular;
    long m_rows = 0;
    // Per row, per column; owned as subviews.
    std::vector<std::vector<NSView*>> m_cells;
    // Cells the current reload may take again.
    std::vector<std::unique_ptr<NSView>> m_reusable;
    // Cells the last reload left over: kept for the next one (or the
    // table's end), since the reload may run inside an action of one of
    // them.
    std::vector<std::unique_ptr<NSView>> m_retired;
};

}  // namespace plat
