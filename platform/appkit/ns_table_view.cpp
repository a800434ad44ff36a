/*
 * Builds a grid of delegate-made cell views and recycles them across reloads. A cell in use is
 * owned by the view tree and only pointed to by m_cells. On reload it passes to the m_reusable
 * pool, from which the delegate may take it back, and what remains waits in m_retired. Row height
 * and column widths fix the frames of the cells, which layoutCells computes again when they
 * change.
 */
#include "appkit/ns_table_view.h"

#include <algorithm>

#include "appkit/ns_collection_view.h"
#include "appkit/ns_image_view.h"
#include "appkit/ns_text_field.h"

namespace plat {

NSTableCellView::NSTableCellView(NSRect frame) : NSView(frame) {
    defineOutlet("imageView", &m_imageView);
    defineOutlet("textField", &m_textField);
}

NSTableCellView::~NSTableCellView() = default;

NSTableView::NSTableView(NSRect frame) : NSView(frame) {}

NSTableView::~NSTableView() {
    // The cells are subviews; the base destroys them.
    m_cells.clear();
}

// Existing rows get no cell for the new column until reloadData asks the delegate for one.
void NSTableView::addTableColumn(NSTableColumn column) {
    m_columns.push_back(std::move(column));
    layoutCells();
}

void NSTableView::sizeLastColumnToFit() {
    if (m_columns.empty()) {
        return;
    }
    double others = 0;
    for (size_t i = 0; i + 1 < m_columns.size(); ++i) {
        others += m_columns[i].width;
    }
    // With columns of 100, 50 and 80 in bounds 400 wide, the last becomes 250; if the others
    // already fill the bounds, it becomes 0.
    m_columns.back().width = std::max(0.0, bounds().size.width - others);
    layoutCells();
}

void NSTableView::setRowHeight(double height) {
    m_rowHeight = std::max(1.0, height);
    layoutCells();
}

void NSTableView::setBackgroundColor(const NSColor& color) {
    m_backgroundColor = color;
    setNeedsDisplay();
}

void NSTableView::reloadData() {
    // Cells left over by the last reload may serve again; none is destroyed
    // here, since a reload may run inside an action of any of them.
    for (auto& cell : m_retired) {
        m_reusable.push_back(std::move(cell));
    }
    m_retired.clear();
    for (auto& row : m_cells) {
        for (NSView* cell : row) {
            if (cell != nullptr) {
                // Taken out of the view tree first, so that the unique_ptr made below is the only
                // owner.
                cell->removeFromSuperview();
                cell->setHidden(true);
                m_reusable.emplace_back(cell);
            }
        }
    }
    m_cells.clear();
    m_rows =
        m_dataSource != nullptr ? std::max(0L, m_dataSource->numberOfRowsInTableView(this)) : 0;
    for (long row = 0; row < m_rows; ++row) {
        std::vector<NSView*> cells;
        for (const NSTableColumn& column : m_columns) {
            // The delegate may call makeViewWithIdentifier from here. The pool is emptied at the
            // end of the reload, so a later call finds nothing.
            NSView* cell = m_delegate != nullptr
                               ? m_delegate->viewForTableColumn(this, column.identifier, row)
                               : nullptr;
            if (cell != nullptr) {
                addSubview(cell);
                cell->setHidden(false);
            }
            // Nulls are stored too, so that a cell's index in its row stays the index of its
            // column.
            cells.push_back(cell);
        }
        m_cells.push_back(std::move(cells));
    }
    // Kept, hidden, until a later reload takes them or the table goes.
    m_retired = std::move(m_reusable);
    m_reusable.clear();
    // As tall as the rows; a clip view around it makes it at least as tall
    // as itself.
    setFrameSize({frame().size.width, double(m_rows) * m_rowHeight});
    if (auto* clip = dynamic_cast<NSClipView*>(superview())) {
        clip->tile();
    }
    layoutCells();
    setNeedsDisplay();
}

NSView* NSTableView::viewAtColumn(long column, long row) const {
    if (row < 0 || row >= long(m_cells.size()) || column < 0 ||
        column >= long(m_cells[size_t(row)].size())) {
        return nullptr;
    }
    return m_cells[size_t(row)][size_t(column)];
}

long NSTableView::rowForView(const NSView* view) const {
    for (size_t row = 0; row < m_cells.size(); ++row) {
        for (NSView* cell : m_cells[row]) {
            if (cell != nullptr && view != nullptr && view->isDescendantOf(cell)) {
                return long(row);
            }
        }
    }
    return -1;
}

NSView* NSTableView::makeViewWithIdentifier(const std::string& identifier) {
    auto found = std::find_if(m_reusable.begin(), m_reusable.end(),
                              [&](const auto& view) { return view->identifier() == identifier; });
    if (found == m_reusable.end()) {
        return nullptr;
    }
    // Released before the erase, which would otherwise destroy the view.
    NSView* view = found->release();
    m_reusable.erase(found);
    return view;
}

void NSTableView::setFrameSize(NSSize size) {
    // Never shorter than the rows: 10 rows of 20 asked to be 150 tall become 200, while 300 is
    // kept.
    NSSize fitted{size.width, std::max(size.height, double(m_rows) * m_rowHeight)};
    NSView::setFrameSize(fitted);
    layoutCells();
}

void NSTableView::layoutCells() {
    for (size_t row = 0; row < m_cells.size(); ++row) {
        double x = 0;
        // Stops at the shorter of the two, since a column added after the last reload has no cells
        // yet.
        for (size_t column = 0; column < m_cells[row].size() && column < m_columns.size();
             ++column) {
            if (NSView* cell = m_cells[row][column]) {
                cell->setFrame(
                    NSMakeRect(x, double(row) * m_rowHeight, m_columns[column].width, m_rowHeight));
            }
            x += m_columns[column].width;
        }
    }
}

void NSTableView::drawRect(NSRect dirtyRect) {
    if (m_backgroundColor.alphaComponent() > 0) {
        m_backgroundColor.setFill();
        NSRectFill(dirtyRect);
    }
}

}  // namespace plat
