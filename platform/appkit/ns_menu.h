// Menus as a model: the application's main menu with its items' actions and
// key equivalents. Nothing is drawn; a key press the focused control does
// not take is matched against the main menu's enabled, visible items, and a
// match sends the item's action (to its target, else along the key window's
// responder chain to the application's delegate).
//
// On this platform the Command key of a key equivalent is Ctrl.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "appkit/ns_object.h"
#include "appkit/ns_responder.h"

namespace plat {

class NSMenu;

class NSMenuItem : public NSObject {
public:
    // `keyEquivalent` is one character ("q", ","), empty for none; it takes
    // the Command modifier unless setKeyEquivalentModifierMask says else.
    NSMenuItem(std::string title, std::string action, std::string keyEquivalent);
    static std::unique_ptr<NSMenuItem> separatorItem();
    ~NSMenuItem() override;

    const std::string& title() const { return m_title; }
    void setTitle(const std::string& title) { m_title = title; }
    const std::string& action() const { return m_action; }
    void setAction(const std::string& selector) { m_action = selector; }
    // Not owned; null sends along the responder chain.
    NSObject* target() const { return m_target; }
    void setTarget(NSObject* target) { m_target = target; }
    const std::string& keyEquivalent() const { return m_keyEquivalent; }
    void setKeyEquivalent(const std::string& key) { m_keyEquivalent = key; }
    NSEventModifierFlags keyEquivalentModifierMask() const { return m_modifiers; }
    void setKeyEquivalentModifierMask(NSEventModifierFlags mask) { m_modifiers = mask; }
    // Observable keys "hidden" and "enabled" (a menu item may be bound).
    bool isHidden() const { return m_hidden; }
    void setHidden(bool hidden);
    bool isEnabled() const { return m_enabled; }
    void setEnabled(bool enabled);
    bool isSeparatorItem() const { return m_separator; }
    int tag() const { return m_tag; }
    void setTag(int tag) { m_tag = tag; }

    // The item takes the submenu.
    NSMenu* submenu() const { return m_submenu.get(); }
    void setSubmenu(std::unique_ptr<NSMenu> menu);
    NSMenu* menu() const { return m_menu; }

    // Hidden itself or inside a hidden item.
    bool isHiddenOrHasHiddenAncestor() const;

private:
    friend class NSMenu;
    std::string m_title;
    std::string m_action;
    std::string m_keyEquivalent;
    NSEventModifierFlags m_modifiers = NSEventModifierFlagCommand;
    NSObject* m_target = nullptr;
    bool m_hidden = false;
    bool m_enabled = true;
    bool m_separator = false;
    int m_tag = 0;
    std::unique_ptr<NSMenu> m_submenu;
    NSMenu* m_menu = nullptr;
};

class NSMenu : public NSObject {
public:
    explicit NSMenu(std::string title = {});
    ~NSMenu() override;

    const std::string& title() const { return m_title; }
    // The menu takes the item; answers it.
    NSMenuItem* addItem(std::unique_ptr<NSMenuItem> item);
    NSMenuItem* addItemWithTitle(const std::string& title, const std::string& action,
                                 const std::string& keyEquivalent);
    int numberOfItems() const { return int(m_items.size()); }
    NSMenuItem* itemAtIndex(int index) const;
    // The first item of this menu with that title, or null.
    NSMenuItem* itemWithTitle(const std::string& title) const;
    std::vector<NSMenuItem*> itemArray() const;
    // The item holding this menu as its submenu, or null.
    NSMenuItem* supermenuItem() const { return m_owner; }

    // The first visible, enabled item here or in a visible submenu whose
    // key equivalent is `key` (compared without case; a capital letter
    // stands for the key with Shift) with exactly `modifiers`; null when
    // none is.
    NSMenuItem* itemForKeyEquivalent(const std::string& key, NSEventModifierFlags modifiers) const;
    // Sends that item's action (sender: the item). False when no item has
    // the key, or nobody answered the action.
    bool performKeyEquivalent(const std::string& key, NSEventModifierFlags modifiers);

private:
    friend class NSMenuItem;
    std::string m_title;
    std::vector<std::unique_ptr<NSMenuItem>> m_items;
    NSMenuItem* m_owner = nullptr;
};

}  // namespace plat
