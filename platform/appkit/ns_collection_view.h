// Collection views: items laid out in a flow (rows, left to right), each
// item a view made by the data source, selectable by click and arrow keys.
// A list for screen readers, its items list items named by their titles.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "appkit/ns_view.h"

namespace plat {

class NSCollectionView;

// An item's view controller: its view and whether it is selected.
class NSCollectionViewItem : public NSObject {
public:
    NSCollectionViewItem();
    ~NSCollectionViewItem() override;
    // The item takes the view.
    NSView* view() const { return m_view.get(); }
    void setView(std::unique_ptr<NSView> view);
    bool isSelected() const { return m_selected; }
    virtual void setSelected(bool selected);
    std::string title() const { return m_title; }
    void setTitle(const std::string& title) { m_title = title; }

private:
    std::unique_ptr<NSView> m_view;
    bool m_selected = false;
    std::string m_title;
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

    // Asks the data source again for every item.
    void reloadData();
    long numberOfItems() const { return long(m_items.size()); }
    NSCollectionViewItem* itemAtIndex(long index) const;
    NSRect frameForItemAtIndex(long index) const;
    // -1 when no item is there.
    long indexOfItemAtPoint(NSPoint point) const;

    const std::set<long>& selectionIndexes() const { return m_selection; }
    // Selects exactly these (out-of-range indexes are dropped) and tells the
    // delegate what changed, as a user's selection does.
    void selectItems(const std::set<long>& indexes);

    void setFrameSize(NSSize size) override;
    void mouseDown(const NSEvent& event) override;
    void keyDown(const NSEvent& event) override;
    bool acceptsFirstResponder() const override { return m_selectable; }

private:
    void layoutItems();

    NSCollectionViewDataSource* m_dataSource = nullptr;
    NSCollectionViewDelegate* m_delegate = nullptr;
    std::vector<std::unique_ptr<NSCollectionViewItem>> m_items;
    std::set<long> m_selection;
    NSSize m_itemSize{100, 100};
    double m_spacing = 10;
    bool m_selectable = true;
    bool m_multiple = false;
};

}  // namespace plat
