/*
 * Lays out item views in a grid, tracks which are selected, and scrolls them inside a clip view
 * framed by a scroll view. reloadData fills the item list from the data source or the content; the
 * layout then works out the frames from the item count, the spacing and the view's own width.
 * Clicks and arrow keys both go through selectItems, which updates the items, tells the delegate
 * and asks the clip view to show the selection. Sizes flow down: the scroll view's tile frames the
 * clip view, whose tile sizes the document, and a collection view then places its items again.
 */
#include "appkit/ns_collection_view.h"

#include <QPainterPath>
#include <QRegion>
#include <QVariantList>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>

#include "appkit/ns_accessibility.h"
#include "appkit/ns_image_view.h"
#include "appkit/ns_text_field.h"
#include "appkit/ns_window.h"
#include "cf/cf_object.h"

namespace plat {

namespace {

// An extent bounded by a minimum and a maximum; 0 bounds nothing.
double Bounded(double value, double lowest, double highest) {
    if (highest > 0)
        value = std::min(value, highest);
    // The minimum is applied last, so it wins when the two conflict: 50 with a minimum of 60 and a
    // maximum of 40 gives 60.
    if (lowest > 0)
        value = std::max(value, lowest);
    return value;
}

}  // namespace

NSCollectionViewItem::NSCollectionViewItem() {
    defineOutlet("imageView", &m_imageView);
    defineOutlet("textField", &m_textField);
}

NSCollectionViewItem::~NSCollectionViewItem() {
    // The view may sit in the collection view's tree: take it out first, so
    // only this item frees it.
    if (m_view && m_view->superview())
        m_view->removeFromSuperview();
    if (m_representedObject)
        CFRelease(m_representedObject);
}

void NSCollectionViewItem::setRepresentedObject(CFTypeRef object) {
    // Retained before the old object is released, so setting the same object again can't free it
    // in between.
    if (object)
        CFRetain(object);
    if (m_representedObject)
        CFRelease(m_representedObject);
    m_representedObject = object;
}

void NSCollectionViewItem::setView(std::unique_ptr<NSView> view) {
    if (m_view && m_view->superview())
        m_view->removeFromSuperview();
    m_view = std::move(view);
}

void NSCollectionViewItem::setSelected(bool selected) {
    // The flag changes inside changeValueForKey, under the key "selected"; an override that stores
    // the state itself would bypass that.
    changeValueForKey("selected", [&] { m_selected = selected; });
}

NSCollectionView::NSCollectionView(NSRect frame) : NSView(frame) {
    widget()->setFocusPolicy(Qt::StrongFocus);
    setAccessibilityRole(this, NSAccessibilityRole::list);
    // The getter reads m_selection at each call. The indexes are widened to qlonglong, a type
    // QVariant holds directly.
    defineKey("selectionIndexes", [this] {
        QVariantList indexes;
        for (long i : m_selection)
            indexes.push_back(qlonglong(i));
        return QVariant(indexes);
    });
}

NSCollectionView::~NSCollectionView() {
    // The items go before the content's references, the order setContent keeps too: an item never
    // outlives the collection's hold on its object.
    m_items.clear();
    for (CFTypeRef object : m_content)
        CFRelease(object);
}

void NSCollectionView::setContent(const std::vector<CFTypeRef>& objects) {
    std::vector<CFTypeRef> kept;
    kept.reserve(objects.size());
    // Nulls are dropped, so item indexes follow the kept objects: {a, null, b} makes two items,
    // with b at index 1. The new objects are retained before the old ones are released, so an
    // object in both lists survives.
    for (CFTypeRef object : objects)
        if (object)
            kept.push_back(CFRetain(object));
    // After the swap `kept` holds the old objects, which must live until reloadData has destroyed
    // their items.
    std::swap(m_content, kept);
    reloadData();
    // The items made from the old objects are gone by now.
    for (CFTypeRef object : kept)
        CFRelease(object);
}

std::unique_ptr<NSCollectionViewItem> NSCollectionView::newItemForRepresentedObject(
    CFTypeRef object) {
    std::unique_ptr<NSCollectionViewItem> item =
        m_prototype ? m_prototype() : std::make_unique<NSCollectionViewItem>();
    // A prototype may return null; reloadData then puts a plain item in its place.
    if (!item)
        return nullptr;
    // The view is loaded before the represented object is set, so setRepresentedObject runs on an
    // item whose loadView has already had its turn.
    if (!item->view())
        item->loadView();
    item->setRepresentedObject(object);
    return item;
}

void NSCollectionView::setMaxNumberOfRows(long rows) {
    // A negative limit becomes 0, which means no limit.
    m_maxRows = std::max(0L, rows);
    layoutItems();
}

void NSCollectionView::setMaxNumberOfColumns(long columns) {
    m_maxColumns = std::max(0L, columns);
    layoutItems();
}

void NSCollectionView::setMinItemSize(NSSize size) {
    m_minItemSize = size;
    layoutItems();
}

void NSCollectionView::setMaxItemSize(NSSize size) {
    m_maxItemSize = size;
    layoutItems();
}

void NSCollectionView::setBackgroundColors(const std::vector<NSColor>& colors) {
    m_backgroundColors = colors;
    setNeedsDisplay(true);
}

NSSize NSCollectionView::effectiveItemSize() const {
    return NSMakeSize(Bounded(m_itemSize.width, m_minItemSize.width, m_maxItemSize.width),
                      Bounded(m_itemSize.height, m_minItemSize.height, m_maxItemSize.height));
}

long NSCollectionView::numberOfColumns() const {
    const long count = numberOfItems();
    const double cellW = effectiveItemSize().width + m_spacing;
    // Each column takes its width plus one spacing, and one more spacing leads the row. At the
    // default 100 point items and spacing of 10, a 450 point frame gives (450 - 10) / 110 = 4
    // columns. The divisor is kept at 1 or more, so a zero cell width can't divide by zero.
    long perRow =
        std::max(1L, long(std::floor((frame().size.width - m_spacing) / std::max(1.0, cellW))));
    // Rounded up, so that the rows suffice: 10 items in at most 3 rows need (10 + 2) / 3 = 4
    // columns, even where the frame is narrower.
    if (m_maxRows > 0 && count > 0)
        perRow = std::max(perRow, (count + m_maxRows - 1) / m_maxRows);
    // Applied after the row limit, so the column limit wins: 10 items with at most 3 rows and 2
    // columns make 5 rows.
    if (m_maxColumns > 0)
        perRow = std::min(perRow, m_maxColumns);
    // At least 1, because numberOfRows and frameForItemAtIndex divide by this.
    return std::max(1L, perRow);
}

long NSCollectionView::numberOfRows() const {
    const long count = numberOfItems();
    if (count == 0)
        return 0;
    const long perRow = numberOfColumns();
    return (count + perRow - 1) / perRow;
}

NSSize NSCollectionView::contentSize() const {
    const NSSize item = effectiveItemSize();
    const long count = numberOfItems();
    // A row that isn't full counts only its items: 2 items where 4 columns fit need 10 + 2 * 110 =
    // 230 points at the default sizes. With no items, one spacing remains each way.
    const long columns = count == 0 ? 0 : std::min(count, numberOfColumns());
    return NSMakeSize(m_spacing + double(columns) * (item.width + m_spacing),
                      m_spacing + double(numberOfRows()) * (item.height + m_spacing));
}

void NSCollectionView::setItemSize(NSSize size) {
    m_itemSize = size;
    layoutItems();
}

void NSCollectionView::setSpacing(double spacing) {
    m_spacing = spacing;
    layoutItems();
}

void NSCollectionView::reloadData() {
    // Destroying the items takes their views out of this view. The selection goes with them, since
    // its indexes name positions in the old list and selectItems uses them to index m_items. Only
    // the observable key reports this; the delegate isn't called.
    m_items.clear();
    if (!m_selection.empty())
        changeValueForKey("selectionIndexes", [&] { m_selection.clear(); });
    // A data source takes precedence over the content; the prototype is used only without one.
    const bool fromContent = m_dataSource == nullptr;
    const long count =
        fromContent ? long(m_content.size()) : std::max(0L, m_dataSource->numberOfItems(this));
    for (long i = 0; i < count; ++i) {
        auto item = fromContent ? newItemForRepresentedObject(m_content[size_t(i)])
                                : m_dataSource->itemForIndex(this, i);
        // Every index gets an item and every item a view, as layoutItems uses both unchecked.
        // loadView isn't called here for a data source's item: one that comes without a view gets
        // an empty one.
        if (!item)
            item = std::make_unique<NSCollectionViewItem>();
        if (!item->view())
            item->setView(std::make_unique<NSView>());
        NSView* view = item->view();
        addSubview(view);
        setAccessibilityRole(view, NSAccessibilityRole::listItem);
        // The title is read once, here, so a data source has to set it before it returns the item.
        view->setAccessibilityLabel(item->title());
        m_items.push_back(std::move(item));
    }
    // Runs only once all the items are in, because the column count can depend on their number.
    // Inside a clip view, contentSizeChanged then resizes this view, which lays the items out
    // again.
    layoutItems();
    contentSizeChanged();
    setNeedsDisplay(true);
}

NSCollectionViewItem* NSCollectionView::itemAtIndex(long index) const {
    if (index < 0 || index >= numberOfItems())
        return nullptr;
    return m_items[size_t(index)].get();
}

NSRect NSCollectionView::frameForItemAtIndex(long index) const {
    const NSSize item = effectiveItemSize();
    const long perRow = numberOfColumns();
    // With 4 columns, index 5 falls in row 1, column 1; at the default sizes its origin is (120,
    // 120). The index isn't checked against the item count.
    const long row = index / perRow, column = index % perRow;
    return NSMakeRect(m_spacing + double(column) * (item.width + m_spacing),
                      m_spacing + double(row) * (item.height + m_spacing), item.width, item.height);
}

long NSCollectionView::indexOfItemAtPoint(NSPoint point) const {
    // A point in the spacing between items matches none and gives -1, which mouseDown takes as a
    // click on the background.
    for (long i = 0; i < numberOfItems(); ++i)
        if (NSPointInRect(point, frameForItemAtIndex(i)))
            return i;
    return -1;
}

void NSCollectionView::layoutItems() {
    for (long i = 0; i < numberOfItems(); ++i)
        m_items[size_t(i)]->view()->setFrame(frameForItemAtIndex(i));
}

void NSCollectionView::setFrame(NSRect frame) {
    // The base class goes first: the column count is worked out from the new frame width.
    NSView::setFrame(frame);
    layoutItems();
}

void NSCollectionView::setFrameSize(NSSize size) {
    NSView::setFrameSize(size);
    layoutItems();
}

void NSCollectionView::drawRect(NSRect dirtyRect) {
    if (m_backgroundColors.empty())
        return;
    m_backgroundColors.front().setFill();
    NSRectFill(dirtyRect);
}

void NSCollectionView::contentSizeChanged() {
    if (auto* clip = dynamic_cast<NSClipView*>(superview()))
        clip->tile();
}

void NSCollectionView::setSelection(const std::set<long>& selection) {
    changeValueForKey("selectionIndexes", [&] { m_selection = selection; });
}

void NSCollectionView::scrollSelectionToVisible() {
    auto* clip = dynamic_cast<NSClipView*>(superview());
    if (clip == nullptr || m_selection.empty())
        return;
    // The set is ordered, so this is the lowest selected index; with several selected, the others
    // may stay out of sight.
    clip->scrollRectToVisible(frameForItemAtIndex(*m_selection.begin()));
}

void NSCollectionView::selectItems(const std::set<long>& indexes) {
    std::set<long> wanted;
    for (long i : indexes)
        if (i >= 0 && i < numberOfItems())
            wanted.insert(i);
    // Without multiple selection the lowest valid index is kept: {3, 7} becomes {3}.
    if (!m_multiple && wanted.size() > 1)
        wanted = {*wanted.begin()};
    // Only the differences are acted on: going from {1, 2} to {2, 5} deselects 1, selects 5 and
    // leaves item 2 untouched. Both sets are worked out before setSelection overwrites
    // m_selection.
    std::set<long> removed, added;
    std::set_difference(m_selection.begin(), m_selection.end(), wanted.begin(), wanted.end(),
                        std::inserter(removed, removed.end()));
    std::set_difference(wanted.begin(), wanted.end(), m_selection.begin(), m_selection.end(),
                        std::inserter(added, added.end()));
    if (wanted != m_selection)
        setSelection(wanted);
    for (long i : removed)
        m_items[size_t(i)]->setSelected(false);
    for (long i : added)
        m_items[size_t(i)]->setSelected(true);
    // The delegate hears after the selection and the items' flags are up to date, deselections
    // first. Selecting what is already selected calls neither method but still scrolls to it
    // below.
    if (m_delegate && !removed.empty())
        m_delegate->didDeselectItems(this, removed);
    if (m_delegate && !added.empty())
        m_delegate->didSelectItems(this, added);
    scrollSelectionToVisible();
    setNeedsDisplay(true);
}

void NSCollectionView::mouseDown(const NSEvent& event) {
    if (!m_selectable)
        return;
    if (NSWindow* w = window())
        w->makeFirstResponder(this);
    long index = indexOfItemAtPoint(convertPointFromView(event.locationInWindow, nullptr));
    // A click on the background clears the selection, with or without the Command key.
    if (index < 0) {
        selectItems({});
        return;
    }
    if (m_multiple && (event.modifierFlags & NSEventModifierFlagCommand)) {
        std::set<long> next = m_selection;
        // erase returns how many it removed, so a selected item is dropped and an unselected one
        // added.
        if (!next.erase(index))
            next.insert(index);
        selectItems(next);
    } else {
        selectItems({index});
    }
}

void NSCollectionView::keyDown(const NSEvent& event) {
    if (!m_selectable || numberOfItems() == 0) {
        NSView::keyDown(event);
        return;
    }
    // Movement starts from the lowest selected index, and the result replaces a multiple
    // selection. With nothing selected, -1 makes any arrow pick item 0: forward gives -1 + 1, back
    // is held at 0.
    long current = m_selection.empty() ? -1 : *m_selection.begin();
    long next = current;
    // Down and Up move by one item in reading order, just as Right and Left do, not by a row.
    if (event.keyCode == Qt::Key_Right || event.keyCode == Qt::Key_Down)
        next = std::min(numberOfItems() - 1, current + 1);
    else if (event.keyCode == Qt::Key_Left || event.keyCode == Qt::Key_Up)
        next = std::max(0L, current - 1);
    else {
        NSView::keyDown(event);
        return;
    }
    if (next != current)
        selectItems({next});
}

// ---- Clip and scroll views

namespace {

// Wheel and touchpad turns the document's views leave to the clip view
// scroll it: along the rows when the turn is vertical and the document is
// only wider.
class ClipWheel : public QObject {
public:
    // Parented to the clip view's widget, so Qt deletes the filter along with it.
    explicit ClipWheel(NSClipView* clip) : QObject(clip->widget()), m_clip(clip) {}

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() != QEvent::Wheel)
            return false;
        auto* wheel = static_cast<QWheelEvent*>(event);
        QPoint step = wheel->pixelDelta();
        // Devices that report no pixel distance give a null pixelDelta; the angle is used instead.
        if (step.isNull())
            step = wheel->angleDelta() / 4;  // 120 a notch: 30 points
        NSView* document = m_clip->documentView();
        if (document == nullptr)
            return false;
        const NSSize doc = document->frame().size;
        const NSSize own = m_clip->bounds().size;
        // Qt's deltas are positive for turns up or left, while the origin grows down and right,
        // hence the signs.
        double dx = -step.x(), dy = -step.y();
        // For a 900 x 200 document in a 300 x 200 clip view, one notch down (0, 30) becomes (30,
        // 0) and scrolls right.
        if (dx == 0 && doc.height <= own.height) {
            std::swap(dx, dy);
        }
        const NSPoint at = m_clip->documentVisibleOrigin();
        m_clip->scrollToPoint(NSMakePoint(at.x + dx, at.y + dy));
        // The turn is consumed even when the document is already at its edge and nothing moves.
        return true;
    }

private:
    NSClipView* m_clip;
};

}  // namespace

NSClipView::NSClipView(NSRect frame) : NSView(frame) {
    widget()->installEventFilter(new ClipWheel(this));
}

NSClipView::~NSClipView() = default;

NSView* NSClipView::documentView() const {
    return subviews().empty() ? nullptr : subviews().front();
}

void NSClipView::tile() {
    NSView* document = documentView();
    if (document == nullptr)
        return;
    NSSize size = bounds().size;
    if (auto* collection = dynamic_cast<NSCollectionView*>(document)) {
        // The items' extent along the rows; the height is the clip view's.
        size.width = std::max(size.width, collection->contentSize().width);
    } else {
        // Any other document only grows to fill the clip view; a larger one keeps its size.
        size.width = std::max(size.width, document->frame().size.width);
        size.height = std::max(size.height, document->frame().size.height);
    }
    document->setFrame(NSMakeRect(-m_origin.x, -m_origin.y, size.width, size.height));
    // The new size may leave the old origin out of range, so it is clamped again: a 900 point
    // document scrolled to 600 moves back to 500 when the clip view widens from 300 to 400.
    scrollToPoint(m_origin);
}

void NSClipView::scrollToPoint(NSPoint point) {
    NSView* document = documentView();
    if (document == nullptr)
        return;
    const NSSize doc = document->frame().size;
    const NSSize own = bounds().size;
    // The upper bound is held at 0 for a document smaller than the clip view; std::clamp needs it
    // to be no less than the lower one.
    point.x = std::clamp(point.x, 0.0, std::max(0.0, doc.width - own.width));
    point.y = std::clamp(point.y, 0.0, std::max(0.0, doc.height - own.height));
    m_origin = point;
    // Scrolling moves the document itself: showing its point (150, 0) puts its frame at (-150, 0).
    document->setFrameOrigin(NSMakePoint(-point.x, -point.y));
}

void NSClipView::scrollRectToVisible(NSRect rect) {
    const NSSize own = bounds().size;
    NSPoint origin = m_origin;
    // Each axis moves only if the rect sticks out: x from 350 to 450 in a 300 point clip view at 0
    // scrolls to 450 - 300 = 150.
    if (rect.origin.x < origin.x)
        origin.x = rect.origin.x;
    else if (rect.origin.x + rect.size.width > origin.x + own.width)
        origin.x = rect.origin.x + rect.size.width - own.width;
    if (rect.origin.y < origin.y)
        origin.y = rect.origin.y;
    else if (rect.origin.y + rect.size.height > origin.y + own.height)
        origin.y = rect.origin.y + rect.size.height - own.height;
    scrollToPoint(origin);
}

void NSClipView::setFrame(NSRect frame) {
    NSView::setFrame(frame);
    tile();
}

void NSClipView::setFrameSize(NSSize size) {
    NSView::setFrameSize(size);
    tile();
}

NSScrollView::NSScrollView(NSRect frame) : NSView(frame) {}

NSScrollView::~NSScrollView() = default;

NSClipView* NSScrollView::contentView() const {
    for (NSView* view : subviews())
        if (auto* clip = dynamic_cast<NSClipView*>(view))
            return clip;
    return nullptr;
}

NSView* NSScrollView::documentView() const {
    NSClipView* clip = contentView();
    return clip ? clip->documentView() : nullptr;
}

void NSScrollView::setBorderType(NSBorderType type) {
    m_borderType = type;
    tile();
    setNeedsDisplay(true);
}

void NSScrollView::tile() {
    NSClipView* clip = contentView();
    if (clip == nullptr)
        return;
    const double inset = m_borderType == NSBorderType::none ? 0 : 1;
    const NSSize size = bounds().size;
    // With a border, a 200 x 100 scroll view gives its clip view 198 x 98 at (1, 1). Setting that
    // frame runs the clip view's own tile, which resizes the document.
    clip->setFrame(NSMakeRect(inset, inset, std::max(0.0, size.width - 2 * inset),
                              std::max(0.0, size.height - 2 * inset)));
}

void NSScrollView::setCornerRadius(double radius) {
    m_cornerRadius = std::max(0.0, radius);
    updateMask();
    setNeedsDisplay(true);
}

void NSScrollView::setFrame(NSRect frame) {
    NSView::setFrame(frame);
    tile();
    updateMask();
}

void NSScrollView::setFrameSize(NSSize size) {
    NSView::setFrameSize(size);
    tile();
    updateMask();
}

// The mask is built from the current bounds, so it has to be rebuilt after each change of size or
// radius.
void NSScrollView::updateMask() {
    const NSSize size = bounds().size;
    if (m_cornerRadius <= 0 || size.width <= 0 || size.height <= 0) {
        widget()->clearMask();
        return;
    }
    // The subviews are clipped to the rounded frame too.
    QPainterPath path;
    path.addRoundedRect(QRectF(0, 0, size.width, size.height), m_cornerRadius, m_cornerRadius);
    widget()->setMask(QRegion(path.toFillPolygon().toPolygon()));
}

void NSScrollView::drawRect(NSRect) {
    if (m_borderType == NSBorderType::none)
        return;
    NSRect frame = bounds();
    // The half point inset centres the 1 point line inside the outermost points, so it isn't cut
    // off at the edge. Every border type but none draws this same line.
    NSBezierPath path = NSBezierPath::bezierPathWithRoundedRect(
        NSMakeRect(0.5, 0.5, frame.size.width - 1, frame.size.height - 1), m_cornerRadius,
        m_cornerRadius);
    path.setLineWidth(1);
    NSColor::colorWithWhite(0.6, 1).setStroke();
    path.stroke();
}

NSScrollView* enclosingScrollView(const NSView* view) {
    // The search starts at the superview, so a scroll view passed in doesn't find itself.
    for (NSView* up = view ? view->superview() : nullptr; up != nullptr; up = up->superview())
        if (auto* scroll = dynamic_cast<NSScrollView*>(up))
            return scroll;
    return nullptr;
}

}  // namespace plat
