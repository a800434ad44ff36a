#include "appkit/ns_collection_view.h"

#include <algorithm>
#include <cmath>

#include "appkit/ns_accessibility.h"
#include "appkit/ns_window.h"

namespace plat {

NSCollectionViewItem::NSCollectionViewItem() = default;

NSCollectionViewItem::~NSCollectionViewItem() {
    // The view may sit in the collection view's tree: take it out first, so
    // only this item frees it.
    if (m_view && m_view->superview())
        m_view->removeFromSuperview();
}

void NSCollectionViewItem::setView(std::unique_ptr<NSView> view) {
    if (m_view && m_view->superview())
        m_view->removeFromSuperview();
    m_view = std::move(view);
}

void NSCollectionViewItem::setSelected(bool selected) {
    changeValueForKey("selected", [&] { m_selected = selected; });
}

NSCollectionView::NSCollectionView(NSRect frame) : NSView(frame) {
    widget()->setFocusPolicy(Qt::StrongFocus);
    setAccessibilityRole(this, NSAccessibilityRole::list);
}

NSCollectionView::~NSCollectionView() {
    m_items.clear();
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
    m_items.clear();
    m_selection.clear();
    if (!m_dataSource)
        return;
    long count = std::max(0L, m_dataSource->numberOfItems(this));
    for (long i = 0; i < count; ++i) {
        auto item = m_dataSource->itemForIndex(this, i);
        if (!item)
            item = std::make_unique<NSCollectionViewItem>();
        if (!item->view())
            item->setView(std::make_unique<NSView>());
        NSView* view = item->view();
        addSubview(view);
        setAccessibilityRole(view, NSAccessibilityRole::listItem);
        view->setAccessibilityLabel(item->title());
        m_items.push_back(std::move(item));
    }
    layoutItems();
}

NSCollectionViewItem* NSCollectionView::itemAtIndex(long index) const {
    if (index < 0 || index >= numberOfItems())
        return nullptr;
    return m_items[size_t(index)].get();
}

NSRect NSCollectionView::frameForItemAtIndex(long index) const {
    const double width = frame().size.width;
    const double cellW = m_itemSize.width + m_spacing;
    long perRow = std::max(1L, long(std::floor((width - m_spacing) / std::max(1.0, cellW))));
    long row = index / perRow, column = index % perRow;
    return NSMakeRect(m_spacing + column * cellW, m_spacing + row * (m_itemSize.height + m_spacing),
                      m_itemSize.width, m_itemSize.height);
}

long NSCollectionView::indexOfItemAtPoint(NSPoint point) const {
    for (long i = 0; i < numberOfItems(); ++i)
        if (NSPointInRect(point, frameForItemAtIndex(i)))
            return i;
    return -1;
}

void NSCollectionView::layoutItems() {
    for (long i = 0; i < numberOfItems(); ++i)
        m_items[size_t(i)]->view()->setFrame(frameForItemAtIndex(i));
}

void NSCollectionView::setFrameSize(NSSize size) {
    NSView::setFrameSize(size);
    layoutItems();
}

void NSCollectionView::selectItems(const std::set<long>& indexes) {
    std::set<long> wanted;
    for (long i : indexes)
        if (i >= 0 && i < numberOfItems())
            wanted.insert(i);
    if (!m_multiple && wanted.size() > 1)
        wanted = {*wanted.begin()};
    std::set<long> removed, added;
    std::set_difference(m_selection.begin(), m_selection.end(), wanted.begin(), wanted.end(),
                        std::inserter(removed, removed.end()));
    std::set_difference(wanted.begin(), wanted.end(), m_selection.begin(), m_selection.end(),
                        std::inserter(added, added.end()));
    m_selection = wanted;
    for (long i : removed)
        m_items[size_t(i)]->setSelected(false);
    for (long i : added)
        m_items[size_t(i)]->setSelected(true);
    if (m_delegate && !removed.empty())
        m_delegate->didDeselectItems(this, removed);
    if (m_delegate && !added.empty())
        m_delegate->didSelectItems(this, added);
    setNeedsDisplay(true);
}

void NSCollectionView::mouseDown(const NSEvent& event) {
    if (!m_selectable)
        return;
    if (NSWindow* w = window())
        w->makeFirstResponder(this);
    long index = indexOfItemAtPoint(convertPointFromView(event.locationInWindow, nullptr));
    if (index < 0) {
        selectItems({});
        return;
    }
    if (m_multiple && (event.modifierFlags & NSEventModifierFlagCommand)) {
        std::set<long> next = m_selection;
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
    long current = m_selection.empty() ? -1 : *m_selection.begin();
    long next = current;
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

}  // namespace plat
