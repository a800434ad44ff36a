// Pop-up buttons over a QComboBox: a list of item titles, one selected.
// Choosing an item (by mouse, keys or a screen reader) selects it, writes the
// bound "selectedIndex" back and sends the action. A combo box named by the
// selected title for screen readers.
#pragma once

#include <string>
#include <vector>

#include "appkit/ns_view.h"

class QComboBox;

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
    void setEnabled(bool enabled) override;

    QComboBox* comboBox() const { return m_combo; }

private:
    QComboBox* m_combo;
    bool m_programmatic = false;
};

}  // namespace plat
