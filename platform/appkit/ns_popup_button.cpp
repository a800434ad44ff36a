/*
 * Keeps the titles in one vector with the selection as an index into it, and draws the selected
 * title as a combo box. Clicks, performClick and the Space, Return and Enter keys open the menu
 * through popUpMenu, whose choice ends in userSelectItemAtIndex, as the arrow keys do. That method
 * adds the binding write and the action to selectItemAtIndex, which stays silent towards both.
 * Methods that change the titles also keep m_selected inside the list or at -1, because popUpMenu
 * indexes its actions with it.
 */
#include "appkit/ns_popup_button.h"

#include <QApplication>
#include <QMenu>
#include <QPainter>
#include <QPointer>
#include <QStyle>
#include <QStyleOption>
#include <algorithm>

#include "appkit/ns_control_appearance.h"
#include "appkit/ns_font.h"
#include "appkit/ns_string_drawing.h"

namespace plat {

NSPopUpButton::NSPopUpButton(NSRect frame, bool) : NSControl(frame) {
    widget()->setFocusPolicy(Qt::StrongFocus);
    setAccessibilityRole(this, NSAccessibilityRole::popUpButton);
    defineKey(
        "selectedIndex", [this] { return QVariant(qlonglong(indexOfSelectedItem())); },
        [this](const QVariant& v) { selectItemAtIndex(long(v.toLongLong())); });
}

NSPopUpButton::~NSPopUpButton() {
    // Closing an open menu ends the exec loop that popUpMenu is waiting in.
    if (m_menu)
        m_menu->close();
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
    // AppKit keeps one item per title: an existing one moves.
    std::string selected = titleOfSelectedItem();
    long existing = indexOfItemWithTitle(title);
    // Erasing shifts later positions down by one, so a target behind the old place drops too:
    // inserting A at 3 into A, B, C erases 0 and inserts at 2, giving B, C, A.
    if (existing >= 0) {
        m_items.erase(m_items.begin() + existing);
        if (existing < index)
            --index;
    }
    m_items.insert(m_items.begin() + index, title);
    // Looking up the remembered title keeps the same item selected after positions have shifted.
    // With nothing selected, the first item becomes the selection.
    m_selected = m_selected < 0 ? 0 : indexOfItemWithTitle(selected);
    setAccessibilityLabel(titleOfSelectedItem());
    setNeedsDisplay(true);
}

void NSPopUpButton::removeItemAtIndex(long index) {
    if (index < 0 || index >= numberOfItems())
        return;
    m_items.erase(m_items.begin() + index);
    // Removing the only item gives 0 - 1 = -1, the value for no selection.
    if (m_selected >= numberOfItems())
        m_selected = numberOfItems() - 1;
    setAccessibilityLabel(titleOfSelectedItem());
    setNeedsDisplay(true);
}

void NSPopUpButton::removeAllItems() {
    m_items.clear();
    m_selected = -1;
    setAccessibilityLabel({});
    setNeedsDisplay(true);
}

long NSPopUpButton::numberOfItems() const {
    // Signed, so that numberOfItems() - 1 is -1 for an empty list instead of wrapping around;
    // removal and the Down key rely on it.
    return long(m_items.size());
}

std::vector<std::string> NSPopUpButton::itemTitles() const {
    return m_items;
}

std::string NSPopUpButton::itemTitleAtIndex(long index) const {
    if (index < 0 || index >= numberOfItems())
        return {};
    return m_items[size_t(index)];
}

long NSPopUpButton::indexOfItemWithTitle(const std::string& title) const {
    auto it = std::find(m_items.begin(), m_items.end(), title);
    return it == m_items.end() ? -1 : long(it - m_items.begin());
}

long NSPopUpButton::indexOfSelectedItem() const {
    return m_selected;
}

std::string NSPopUpButton::titleOfSelectedItem() const {
    return itemTitleAtIndex(m_selected);
}

void NSPopUpButton::selectItemAtIndex(long index) {
    if (index < 0 || index >= numberOfItems())
        index = -1;
    if (index == m_selected)
        return;
    // The one index is read under both keys, so observers of either are told around the same
    // assignment.
    changeValueForKey("selectedIndex",
                      [&] { changeValueForKey("value", [&] { m_selected = index; }); });
    setAccessibilityLabel(titleOfSelectedItem());
    setNeedsDisplay(true);
}

void NSPopUpButton::selectItemWithTitle(const std::string& title) {
    selectItemAtIndex(indexOfItemWithTitle(title));
}

void NSPopUpButton::setObjectValue(const QVariant& value) {
    bool ok = false;
    long index = long(value.toLongLong(&ok));
    // A value that does not convert to an integer leaves the selection alone, while a number out
    // of range clears it.
    if (ok)
        selectItemAtIndex(index);
}

void NSPopUpButton::userSelectItemAtIndex(long index) {
    if (!isEnabled() || index < 0 || index >= numberOfItems())
        return;
    // Selecting comes first, so the action's receiver already reads the new index. Choosing the
    // current item again still writes back and sends the action, as only selectItemAtIndex stops
    // early.
    selectItemAtIndex(index);
    reverseBoundValue("value", qlonglong(index));
    sendAction();
}

void NSPopUpButton::drawRect(NSRect) {
    auto* context = NSGraphicsContext::currentContext();
    if (!context || !context->painter())
        return;
    QPainter* painter = context->painter();
    QWidget* w = widget();
    QStyleOptionComboBox option;
    option.initFrom(w);
    option.palette = controlPaletteForView(this);
    option.rect = w->rect();
    option.currentText = QString::fromStdString(titleOfSelectedItem());
    option.editable = false;
    QStyle* style = w->style();
    // Qt leaves a combo box's label out of this call, so the title is drawn separately below,
    // inside the style's edit field.
    style->drawComplexControl(QStyle::CC_ComboBox, &option, painter, w);
    QRect text =
        style->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, w);
    painter->setFont(NSFontSystemFontOfSize(13));
    painter->setPen(option.palette.color(isEnabled() ? QPalette::Active : QPalette::Disabled,
                                         QPalette::ButtonText));
    painter->drawText(text.adjusted(2, 0, 0, 0), Qt::AlignVCenter | Qt::AlignLeft,
                      option.currentText);
}

void NSPopUpButton::popUpMenu() {
    // m_menu doubles as the guard against a second menu while exec runs its nested event loop.
    if (!isEnabled() || m_items.empty() || m_menu)
        return;
    // Events handled inside exec can destroy the view; this pointer turns null with the widget and
    // is checked before a member is touched.
    QPointer<QWidget> alive = widget();
    QMenu menu(widget());
    menu.setFont(NSFontSystemFontOfSize(13));
    std::vector<QAction*> actions;
    long chosenIndex = -1;
    for (const auto& title : m_items) {
        QAction* action = menu.addAction(QString::fromStdString(title));
        action->setCheckable(true);
        long index = long(actions.size());
        // Records a triggered action even when exec returns none; index is captured by value so
        // that each action keeps its own.
        QObject::connect(action, &QAction::triggered, &menu,
                         [&chosenIndex, index] { chosenIndex = index; });
        actions.push_back(action);
    }
    if (m_selected >= 0) {
        actions[size_t(m_selected)]->setChecked(true);
        menu.setActiveAction(actions[size_t(m_selected)]);
    }
    m_menu = &menu;
    QAction* chosen = menu.exec(widget()->mapToGlobal(QPoint(0, widget()->height())));
    if (!alive)
        return;  // the view went while the menu was open
    m_menu = nullptr;
    auto it = std::find(actions.begin(), actions.end(), chosen);
    // Falls back on exec's result when no signal set the index. A dismissed menu leaves -1, and
    // nothing is selected or sent.
    if (chosenIndex < 0 && it != actions.end())
        chosenIndex = long(it - actions.begin());
    if (chosenIndex >= 0)
        userSelectItemAtIndex(chosenIndex);
}

void NSPopUpButton::mouseDown(const NSEvent&) {
    popUpMenu();
}

void NSPopUpButton::keyDown(const NSEvent& event) {
    switch (event.keyCode) {
        case Qt::Key_Up:
            userSelectItemAtIndex(std::max(0L, m_selected - 1));
            return;
        case Qt::Key_Down:
            // With three items and the last selected, min(2, 3) stays at 2; with no selection, -1
            // + 1 picks the first. An empty list gives -1, which userSelectItemAtIndex ignores.
            userSelectItemAtIndex(std::min(numberOfItems() - 1, m_selected + 1));
            return;
        case Qt::Key_Space:
        case Qt::Key_Return:
        case Qt::Key_Enter:
            popUpMenu();
            return;
        default:
            NSControl::keyDown(event);
    }
}

void NSPopUpButton::performClick(NSObject*) {
    popUpMenu();
}

}  // namespace plat
