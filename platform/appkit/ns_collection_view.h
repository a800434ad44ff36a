// Collection views: items laid out in a flow (rows, left to right), each
// item a view made by the data source, or from the content (represented
// objects) through newItemForRepresentedObject and the item prototype;
// selectable by click and arrow keys. A list for screen readers, its items
// list items named by their titles.
//
// Scroll and clip views: a clip view shows part of its document view (its
// first subview), a scroll view frames a clip view with an optional bezel
// border and rounded corners. A collection view inside a clip view is sized
// to what its items need, and keeps its selected item in sight.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "appkit/ns_view.h"
#include "cf/cf_types.h"

namespace plat {

class NSCollectionView;
class NSImageView;
class NSTextField;

// An item's view controller: its view and whether it is selected.
class NSCollectionViewItem : public NSObject {
public:
    NSCollectionViewItem();
    ~NSCollectionViewItem() override;
    // The item takes the view.
    NSView* view() const { return m_view.get(); }
    void setView(std::unique_ptr<NSView> view);
    // Makes the view when the item has none (the base makes nothing).
    virtual void loadView() {}
    bool isSelected() const { return m_selected; }
    virtual void setSelected(bool selected);
    std::string title() const { return m_title; }
    void setTitle(const std::string& title) { m_title = title; }
    // The content object the item shows, retained; null when none.
    CFTypeRef representedObject() const { return m_representedObject; }
    void setRepresentedObject(CFTypeRef object);
    // Outlets "imageView" and "textField": views of the item's view.
    NSImageView* imageView() const { return m_imageView; }
    void setImageView(NSImageView* view) { m_imageView = view; }
    NSTextField* textField() const { return m_textField; }
    void setTextField(NSTextField* field) { m_textField = field; }

private:
    std::unique_ptr<NSView> m_view;
    bool m_selected = false;
    std::string m_title;
    CFTypeRef m_representedObject = nullptr;
    NSImageView* m_imageView = nullptr;
    NSTextField* m_textField = nullptr;
};

class NSCollectionViewDataSource {
public:
    virtual ~NSCollectionViewDataSource() = default;
    virtual long numberOfItems(NSCollectionView* view) = 0;
    virtual std::unique_ptr<NSCollectionViewItem> itemForIndex(NSCollectionView* view,
                                                               long index) = 0;
};

class NSCollectionViewDelegate {
public:
    virtual ~NSCollectionViewDelegate() = default;
    virtual void didSelectItems(NSCollectionView* /*view*/, const std::set<long>& /*indexes*/) {}
    virtual void didDeselectItems(NSCollectionView* /*view*/, const std::set<long>& /*indexes*/) {}
};

class NSCollectionView : public NSView {
public:
    explicit NSCollectionView(NSRect frame = {});
    ~NSCollectionView() override;

    NSCollectionViewDataSource* dataSource() const { return m_dataSource; }
    void setDataSource(NSCollectionViewDataSource* source) { m_dataSource = source; }
    NSCollectionViewDelegate* delegate() const { return m_delegate; }
    void setDelegate(NSCollectionViewDelegate* delegate) { m_delegate = delegate; }

    NSSize itemSize() const { return m_itemSize; }
    void setItemSize(NSSize size);
    double spacing() const { return m_spacing; }
    void setSpacing(double spacing);
    bool isSelectable() const { return m_selectable; }
    void setSelectable(bool selectable) { m_selectable = selectable; }
    bool allowsMultipleSelection() const { return m_multiple; }
    void setAllowsMultipleSelection(bool multiple) { m_multiple = multiple; }

    // The represented objects, retained. Setting them remakes every item
    // (when there is no data source) and clears the selection.
    const std::vector<CFTypeRef>& content() const { return m_content; }
    void setContent(const std::vector<CFTypeRef>& objects);
    // Makes the items of the content; made with the prototype's factory.
    using ItemFactory = std::function<std::unique_ptr<NSCollectionViewItem>()>;
    void setItemPrototype(ItemFactory factory) { m_prototype = std::move(factory); }
    bool hasItemPrototype() const { return static_cast<bool>(m_prototype); }
    // A new item from the prototype (a plain item without one), its view
    // loaded and `object` its represented object.
    virtual std::unique_ptr<NSCollectionViewItem> newItemForRepresentedObject(CFTypeRef object);

    // Grid limits: 0 is no limit. Items are itemSize bounded by the minimum
    // and the maximum item size (a zero extent bounds nothing); rows are as
    // wide as the frame allows, but at least wide enough for maxNumberOfRows
    // and at most maxNumberOfColumns items.
    long maxNumberOfRows() const { return m_maxRows; }
    void setMaxNumberOfRows(long rows);
    long maxNumberOfColumns() const { return m_maxColumns; }
    void setMaxNumberOfColumns(long columns);
    NSSize minItemSize() const { return m_minItemSize; }
    void setMinItemSize(NSSize size);
    NSSize maxItemSize() const { return m_maxItemSize; }
    void setMaxItemSize(NSSize size);
    // The size of one item as laid out.
    NSSize effectiveItemSize() const;
    long numberOfColumns() const;
    long numberOfRows() const;
    // What the items need (spacing included).
    NSSize contentSize() const;
    // The first colour fills the background; none draws nothing.
    const std::vector<NSColor>& backgroundColors() const { return m_backgroundColors; }
    void setBackgroundColors(const std::vector<NSColor>& colors);

    // Asks the data source (or the content) again for every item.
    void reloadData();
    long numberOfItems() const { return long(m_items.size()); }
    NSCollectionViewItem* itemAtIndex(long index) const;
    NSRect frameForItemAtIndex(long index) const;
    // -1 when no item is there.
    long indexOfItemAtPoint(NSPoint point) const;

    // Observable key "selectionIndexes" (a list of the indexes, ascending).
    const std::set<long>& selectionIndexes() const { return m_selection; }
    // Selects exactly these (out-of-range indexes are dropped) and tells the
    // delegate what changed, as a user's selection does.
    void selectItems(const std::set<long>& indexes);

    void setFrame(NSRect frame) override;
    void setFrameSize(NSSize size) override;
    void drawRect(NSRect dirtyRect) override;
    void mouseDown(const NSEvent& event) override;
    void keyDown(const NSEvent& event) override;
    bool acceptsFirstResponder() const override { return m_selectable; }

private:
    void layoutItems();
    void setSelection(const std::set<long>& selection);
    void scrollSelectionToVisible();
    // The enclosing clip view sizes the view anew.
    void contentSizeChanged();

    NSCollectionViewDataSource* m_dataSource = nullptr;
    NSCollectionViewDelegate* m_delegate = nullptr;
    std::vector<std::unique_ptr<NSCollectionViewItem>> m_items;
    std::set<long> m_selection;
    NSSize m_itemSize{100, 100};
    double m_spacing = 10;
    bool m_selectable = true;
    bool m_multiple = false;
    std::vector<CFTypeRef> m_content;
    ItemFactory m_prototype;
    long m_maxRows = 0;
    long m_maxColumns = 0;
    NSSize m_minItemSize{0, 0};
    NSSize m_maxItemSize{0, 0};
    std::vector<NSColor> m_backgroundColors;
};

// Shows the part of its document view (its first subview) that its
// bounds cover. The document view is at least as large as the clip view;
// a collection view is as wide as its items need. Wheel turns that reach
// it scroll it (a vertical turn scrolls sideways when only the width
// overflows).
class NSClipView : public NSView {
public:
    explicit NSClipView(NSRect frame = {});
    ~NSClipView() override;

    NSView* documentView() const;
    // The document's point shown at the clip view's origin.
    NSPoint documentVisibleOrigin() const { return m_origin; }
    // Clamped to the document's extent.
    void scrollToPoint(NSPoint point);
    // Scrolls the least that brings `rect` (document coordinates) into view.
    void scrollRectToVisible(NSRect rect);
    // Sizes the document view anew and keeps the scroll position in range.
    void tile();

    void setFrame(NSRect frame) override;
    void setFrameSize(NSSize size) override;
    void awakeFromNib() override { tile(); }

private:
    NSPoint m_origin{0, 0};
};

enum class NSBorderType { none = 0, line = 1, bezel = 2, groove = 3 };

// A frame around a clip view (its first NSClipView subview): the border,
// and the background painted with rounded corners.
class NSScrollView : public NSView {
public:
    explicit NSScrollView(NSRect frame = {});
    ~NSScrollView() override;

    NSClipView* contentView() const;
    NSView* documentView() const;
    NSBorderType borderType() const { return m_borderType; }
    void setBorderType(NSBorderType type);
    double cornerRadius() const { return m_cornerRadius; }
    void setCornerRadius(double radius);

    void setFrame(NSRect frame) override;
    void setFrameSize(NSSize size) override;
    void drawRect(NSRect dirtyRect) override;
    void awakeFromNib() override { tile(); }
    // Lays the clip view over the bounds inside the border.
    void tile();

private:
    void updateMask();

    NSBorderType m_borderType = NSBorderType::none;
    double m_cornerRadius = 0;
};

// The nearest scroll view among the view's superviews, or null.
NSScrollView* enclosingScrollView(const NSView* view);

}  // namespace plat
