#include "appkit/ns_popup_button.h"

#include <QComboBox>

namespace plat {

NSPopUpButton::NSPopUpButton(NSRect frame, bool) : NSControl(frame, new QComboBox) {
    m_combo = static_cast<QComboBox*>(widget());
    m_combo->setFocusPolicy(Qt::StrongFocus);
    QObject::connect(m_combo, &QComboBox::activated, m_combo, [this](int index) {
        if (m_programmatic)
            return;
        // activated comes from the user (mouse, keys, a screen reader).
        willChangeValueForKey("value");
        didChangeValueForKey("value");
        setAccessibilityLabel(titleOfSelectedItem());
        reverseBoundValue("value", qlonglong(index));
        sendAction();
    });
    defineKey(
        "selectedIndex", [this] { return QVariant(qlonglong(indexOfSelectedItem())); },
        [this](const QVariant& v) { selectItemAtIndex(long(v.toLongLong())); });
}

NSPopUpButton::~NSPopUpButton() {
    QObject::disconnect(m_combo, nullptr, nullptr, nullptr);
}

void NSPopUpButton::addItemWithTitle(const std::string& title) {
    insertItemWithTitle(title, numberOfItems());
}

void NSPopUpButton::addItemsWithTitles(const std::vector<std::string>& titles) {
    for (const auto& t : titles)
        addItemWithTitle(t);
}

void NSPopUpButton::insertItemWithTitle(const std::string& title, long index) {
    if (index < 0 || index > numberOfItems())
        return;
    m_programmatic = true;
    // AppKit keeps one item per title: an existing one moves.
    int existing = m_combo->findText(QString::fromStdString(title), Qt::MatchExactly);
    if (existing >= 0) {
        m_combo->removeItem(existing);
        if (existing < index)
            --index;
    }
    bool wasEmpty = m_combo->count() == 0;
    m_combo->insertItem(int(index), QString::fromStdString(title));
    if (wasEmpty)
        m_combo->setCurrentIndex(0);
    m_programmatic = false;
    setAccessibilityLabel(titleOfSelectedItem());
}

void NSPopUpButton::removeItemAtIndex(long index) {
    if (index < 0 || index >= numberOfItems())
        return;
    m_programmatic = true;
    m_combo->removeItem(int(index));
    m_programmatic = false;
    setAccessibilityLabel(titleOfSelectedItem());
}

void NSPopUpButton::removeAllItems() {
    m_programmatic = true;
    m_combo->clear();
    m_programmatic = false;
    setAccessibilityLabel({});
}

long NSPopUpButton::numberOfItems() const {
    return m_combo->count();
}

std::vector<std::string> NSPopUpButton::itemTitles() const {
    std::vector<std::string> titles;
    for (int i = 0; i < m_combo->count(); ++i)
        titles.push_back(m_combo->itemText(i).toStdString());
    return titles;
}

std::string NSPopUpButton::itemTitleAtIndex(long index) const {
    if (index < 0 || index >= numberOfItems())
        return {};
    return m_combo->itemText(int(index)).toStdString();
}

long NSPopUpButton::indexOfItemWithTitle(const std::string& title) const {
    return m_combo->findText(QString::fromStdString(title), Qt::MatchExactly);
}

long NSPopUpButton::indexOfSelectedItem() const {
    return m_combo->currentIndex();
}

std::string NSPopUpButton::titleOfSelectedItem() const {
    return itemTitleAtIndex(indexOfSelectedItem());
}

void NSPopUpButton::selectItemAtIndex(long index) {
    if (index < 0 || index >= numberOfItems())
        index = -1;
    if (index == indexOfSelectedItem())
        return;
    changeValueForKey("selectedIndex", [&] {
        willChangeValueForKey("value");
        m_programmatic = true;
        m_combo->setCurrentIndex(int(index));
        m_programmatic = false;
        didChangeValueForKey("value");
    });
    setAccessibilityLabel(titleOfSelectedItem());
}

void NSPopUpButton::selectItemWithTitle(const std::string& title) {
    selectItemAtIndex(indexOfItemWithTitle(title));
}

void NSPopUpButton::setObjectValue(const QVariant& value) {
    bool ok = false;
    long index = long(value.toLongLong(&ok));
    if (ok)
        selectItemAtIndex(index);
}

void NSPopUpButton::setEnabled(bool enabled) {
    NSControl::setEnabled(enabled);
    m_combo->setEnabled(enabled);
}

}  // namespace plat
