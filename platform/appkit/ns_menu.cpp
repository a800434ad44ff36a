/*
 * Menus form a tree in which a menu owns its items and an item owns its submenu, with plain
 * pointers leading back up. A key press walks down this tree to find an item, whose action is then
 * sent through appkit_internal::SendAction. The way up serves to tell whether an item sits inside
 * a hidden one. Adding an item or setting a submenu keeps both directions in step.
 */
#include "appkit/ns_menu.h"

#include <QString>

#include "appkit/appkit_internal.h"

namespace plat {

NSMenuItem::NSMenuItem(std::string title, std::string action, std::string keyEquivalent)
    : m_title(std::move(title)),
      m_action(std::move(action)),
      m_keyEquivalent(std::move(keyEquivalent)) {
    // These closures capture `this`, so an item has to stay at one address for life; menus hold
    // items by unique_ptr for that reason too.
    defineKey(
        "hidden", [this] { return QVariant(m_hidden); },
        [this](const QVariant& v) { m_hidden = v.toBool(); });
    defineKey(
        "enabled", [this] { return QVariant(m_enabled); },
        [this](const QVariant& v) { m_enabled = v.toBool(); });
    // This key is given a getter and no setter.
    defineKey("title", [this] { return QVariant(QString::fromStdString(m_title)); });
}

NSMenuItem::~NSMenuItem() = default;

std::unique_ptr<NSMenuItem> NSMenuItem::separatorItem() {
    auto item = std::make_unique<NSMenuItem>("", "", "");
    item->m_separator = true;
    item->m_enabled = false;
    return item;
}

void NSMenuItem::setHidden(bool hidden) {
    // Setting the value it already has announces no change to observers. The assignment runs
    // inside changeValueForKey so that the change is tied to its announcement.
    if (hidden != m_hidden) {
        changeValueForKey("hidden", [&] { m_hidden = hidden; });
    }
}

void NSMenuItem::setEnabled(bool enabled) {
    if (enabled != m_enabled) {
        changeValueForKey("enabled", [&] { m_enabled = enabled; });
    }
}

void NSMenuItem::setSubmenu(std::unique_ptr<NSMenu> menu) {
    // The old submenu loses its way back before the assignment below destroys it, and the new one
    // gets its own afterwards.
    if (m_submenu) {
        m_submenu->m_owner = nullptr;
    }
    m_submenu = std::move(menu);
    if (m_submenu) {
        m_submenu->m_owner = this;
    }
}

bool NSMenuItem::isHiddenOrHasHiddenAncestor() const {
    // Each step goes from an item to the menu holding it and on to the item that owns that menu.
    // The walk ends at a menu without an owner, such as a main menu, or at an item not yet added
    // to one.
    for (const NSMenuItem* item = this; item != nullptr;
         item = item->m_menu != nullptr ? item->m_menu->m_owner : nullptr) {
        if (item->m_hidden) {
            return true;
        }
    }
    return false;
}

NSMenu::NSMenu(std::string title) : m_title(std::move(title)) {}

NSMenu::~NSMenu() = default;

NSMenuItem* NSMenu::addItem(std::unique_ptr<NSMenuItem> item) {
    if (!item) {
        return nullptr;
    }
    // The item is allocated on its own, so the pointer answered here stays valid when the vector
    // grows.
    item->m_menu = this;
    m_items.push_back(std::move(item));
    return m_items.back().get();
}

NSMenuItem* NSMenu::addItemWithTitle(const std::string& title, const std::string& action,
                                     const std::string& keyEquivalent) {
    return addItem(std::make_unique<NSMenuItem>(title, action, keyEquivalent));
}

NSMenuItem* NSMenu::itemAtIndex(int index) const {
    if (index < 0 || index >= int(m_items.size())) {
        return nullptr;
    }
    return m_items[size_t(index)].get();
}

NSMenuItem* NSMenu::itemWithTitle(const std::string& title) const {
    for (const auto& item : m_items) {
        if (item->title() == title) {
            return item.get();
        }
    }
    return nullptr;
}

std::vector<NSMenuItem*> NSMenu::itemArray() const {
    std::vector<NSMenuItem*> out;
    for (const auto& item : m_items) {
        out.push_back(item.get());
    }
    return out;
}

namespace {

// The key and its Shift: "Q" is Shift and "q".
void Normalize(const std::string& key, NSEventModifierFlags modifiers, QString* outKey,
               NSEventModifierFlags* outModifiers) {
    QString k = QString::fromStdString(key);
    NSEventModifierFlags m = modifiers;
    // "Q" with Command becomes "q" with Command and Shift, the same pair that "q" with both
    // modifiers gives. Keys longer than one character are lowered without adding Shift.
    if (k.size() == 1 && k[0].isUpper()) {
        m |= NSEventModifierFlagShift;
    }
    *outKey = k.toLower();
    *outModifiers = m;
}

}  // namespace

NSMenuItem* NSMenu::itemForKeyEquivalent(const std::string& key,
                                         NSEventModifierFlags modifiers) const {
    if (key.empty()) {
        return nullptr;
    }
    QString wantKey;
    NSEventModifierFlags wantModifiers = 0;
    Normalize(key, modifiers, &wantKey, &wantModifiers);
    for (const auto& item : m_items) {
        if (item->isHidden() || item->isSeparatorItem()) {
            continue;
        }
        // The search goes depth first in item order. An item with a submenu stands for its
        // contents: its own key equivalent is not compared and its enabled state is not looked at.
        // The key is passed on as given, since the inner call normalizes it again.
        if (item->submenu() != nullptr) {
            if (NSMenuItem* found = item->submenu()->itemForKeyEquivalent(key, modifiers)) {
                return found;
            }
            continue;
        }
        if (!item->isEnabled() || item->keyEquivalent().empty()) {
            continue;
        }
        QString itemKey;
        NSEventModifierFlags itemModifiers = 0;
        Normalize(item->keyEquivalent(), item->keyEquivalentModifierMask(), &itemKey,
                  &itemModifiers);
        if (itemKey == wantKey && itemModifiers == wantModifiers) {
            return item.get();
        }
    }
    return nullptr;
}

bool NSMenu::performKeyEquivalent(const std::string& key, NSEventModifierFlags modifiers) {
    NSMenuItem* item = itemForKeyEquivalent(key, modifiers);
    // The search stops at the first match, so a matching item without an action makes the whole
    // call answer false, even if a later item has the same key.
    if (item == nullptr || item->action().empty()) {
        return false;
    }
    return appkit_internal::SendAction(item->action(), item->target(), item, nullptr);
}

}  // namespace plat
