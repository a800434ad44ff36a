// Pop-up buttons: a list of item titles, one selected, drawn as a button
// whose click opens a menu of the titles. Choosing an item (menu, arrow
// keys, a screen reader) selects it, writes the bound value (the index)
// back and sends the action. A combo box named by the selected title for
// screen readers; the menu's items exist only while it is open.
#pragma once

#include <string>
#include <vector>

#include "appkit/ns_accessibility.h"
#include "appkit/ns_view.h"

class QMenu;

namespace plat {

class NSPopUpButton : public NSControl {
public:
    explicit NSPopUpButton(NSRect frame = {}, bool pullsDown = false);
    ~NSPopUpButton() override;

    void addItemWithTitle(const std::string& title);
    void addItemsWithTitles(const std::vector<std::string>& titles);
    void insertItemWithTitle(const std::string& title, long index);
    void removeItemAtIndex(long index);
    void removeAllItems();
    long numberOfItems() const;
    std::vector<std::string> itemTitles() const;
    std::string itemTitleAtIndex(long index) const;             // empty outside the list
    long indexOfItemWithTitle(const std::string& title) const;  // -1 when none

    // -1 when nothing is selected (an empty list).
    long indexOfSelectedItem() const;
    std::string titleOfSelectedItem() const;
    // Out of range: nothing is selected.
    void selectItemAtIndex(long index);
    void selectItemWithTitle(const std::string& title);

    // The value is the selected index.
    QVariant objectValue() const override { return qlonglong(indexOfSelectedItem()); }
    void setObjectValue(const QVariant& value) override;
    // A user's choice of `index`: selects it, writes the binding back, sends
    // the action.
    void userSelectItemAtIndex(long index);

    // Opens the menu (the screen reader's press too).
    void performClick(NSObject* sender) override;
    void drawRect(NSRect dirtyRect) override;
    void mouseDown(const NSEvent& event) override;
    void keyDown(const NSEvent& event) override;
    bool acceptsFirstResponder() const override { return isEnabled(); }
    // The menu while it is open (tests choose from it), else null.
    QMenu* openMenu() const { return m_menu; }

private:
    void popUpMenu();

    std::vector<std::string> m_items;
    long m_selected = -1;
    QMenu* m_menu = nullptr;
};

}  // namespace plat
