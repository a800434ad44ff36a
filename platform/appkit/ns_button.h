// Buttons and their cells: push buttons, check boxes, radio buttons and
// borderless buttons, with plain or attributed titles.
//
// A button draws itself through its cell in drawRect (bezel, then the
// title), so a subclass changes its look by overriding drawRect or by
// giving the button a cell of its own. A click tracks the mouse: the button
// stays highlighted while the pointer is inside, and the action is sent on a
// release inside. Space presses a focused button (and toggles a check box).
// Screen readers see a push button, check box or radio button named by the
// title.
#pragma once

#include <QFont>
#include <memory>
#include <string>

#include "appkit/ns_attributed_string.h"
#include "appkit/ns_color.h"
#include "appkit/ns_font.h"
#include "appkit/ns_geometry.h"
#include "appkit/ns_view.h"

namespace plat {

class NSButton;

using NSControlStateValue = long;
inline constexpr NSControlStateValue NSControlStateValueMixed = -1;
inline constexpr NSControlStateValue NSControlStateValueOff = 0;
inline constexpr NSControlStateValue NSControlStateValueOn = 1;

enum class NSButtonType {
    momentaryLight = 0,
    pushOnPushOff = 1,
    toggle = 2,
    switchButton = 3,
    radio = 4,
    momentaryChange = 5,
    onOff = 6,
    momentaryPushIn = 7
};

enum class NSBezelStyle {
    rounded = 1,
    regularSquare = 2,
    shadowlessSquare = 6,
    texturedSquare = 8,
    recessed = 13,
    inline_ = 15
};

// The title, state and look of a button, and its drawing. Not a view: it
// draws into the view it is given.
class NSButtonCell : public NSObject {
public:
    NSButtonCell();
    explicit NSButtonCell(const std::string& title);  // initTextCell:
    ~NSButtonCell() override;

    std::string title() const;
    void setTitle(const std::string& title);
    // The attributed title; a plain title reads back with the cell's font.
    NSAttributedString attributedTitle() const;
    void setAttributedTitle(const NSAttributedString& title);
    QFont font() const { return m_font; }
    void setFont(const QFont& font);

    NSButtonType buttonType() const { return m_type; }
    void setButtonType(NSButtonType type);
    NSBezelStyle bezelStyle() const { return m_bezel; }
    void setBezelStyle(NSBezelStyle style);
    bool isBordered() const { return m_bordered; }
    void setBordered(bool bordered);
    NSControlSize controlSize() const { return m_controlSize; }
    void setControlSize(NSControlSize size);
    NSControlStateValue state() const { return m_state; }
    void setState(NSControlStateValue state);
    bool isHighlighted() const { return m_highlighted; }
    void setHighlighted(bool highlighted);
    bool isEnabled() const { return m_enabled; }
    void setEnabled(bool enabled);
    bool showsBorderOnlyWhileMouseInside() const { return m_borderOnlyInside; }
    // Turns on mouseEntered/mouseExited for the cell.
    void setShowsBorderOnlyWhileMouseInside(bool show);
    bool isCheckBox() const;
    bool isRadio() const;

    // The view the cell draws for (its button), or null.
    NSView* controlView() const { return m_controlView; }
    void setControlView(NSView* view) { m_controlView = view; }

    // The size the cell needs for its title and bezel.
    virtual NSSize cellSize() const;
    // Bezel, then interior; with a current drawing context only.
    virtual void drawWithFrame(NSRect frame, NSView* view);
    virtual void drawBezelWithFrame(NSRect frame, NSView* view);
    virtual void drawInteriorWithFrame(NSRect frame, NSView* view);
    virtual void drawFocusRingMaskWithFrame(NSRect frame, NSView* view);
    // Draws the title in `frame`, centred; the rectangle used.
    virtual NSRect drawTitle(const NSAttributedString& title, NSRect frame, NSView* view);

    // Pointer hover, delivered while showsBorderOnlyWhileMouseInside.
    virtual void mouseEntered(const NSEvent& event);
    virtual void mouseExited(const NSEvent& event);
    // Called once the cell belongs to a button (AppKit's awakeFromNib).
    void awakeFromNib() override {}

    // The state after a click: toggles for check boxes and toggle buttons,
    // switches on for radio buttons, stays for momentary buttons.
    NSControlStateValue nextState() const;

private:
    std::string m_title;
    std::optional<NSAttributedString> m_attributedTitle;
    QFont m_font;
    NSButtonType m_type = NSButtonType::momentaryPushIn;
    NSBezelStyle m_bezel = NSBezelStyle::rounded;
    bool m_bordered = true;
    NSControlSize m_controlSize = NSControlSize::regular;
    NSControlStateValue m_state = NSControlStateValueOff;
    bool m_highlighted = false;
    bool m_enabled = true;
    bool m_borderOnlyInside = false;
    NSView* m_controlView = nullptr;
};

class NSButton : public NSControl {
public:
    explicit NSButton(NSRect frame = {});
    ~NSButton() override;

    static std::unique_ptr<NSButton> buttonWithTitle(const std::string& title, NSObject* target,
                                                     const std::string& action);
    static std::unique_ptr<NSButton> checkboxWithTitle(const std::string& title, NSObject* target,
                                                       const std::string& action);
    static std::unique_ptr<NSButton> radioButtonWithTitle(const std::string& title,
                                                          NSObject* target,
                                                          const std::string& action);

    // The button takes the cell; the old one is destroyed.
    NSButtonCell* cell() const { return m_cell.get(); }
    void setCell(std::unique_ptr<NSButtonCell> cell);

    std::string title() const { return m_cell->title(); }
    void setTitle(const std::string& title);
    NSAttributedString attributedTitle() const { return m_cell->attributedTitle(); }
    void setAttributedTitle(const NSAttributedString& title);
    QFont font() const { return m_cell->font(); }
    void setFont(const QFont& font);
    void setButtonType(NSButtonType type);
    void setBezelStyle(NSBezelStyle style);
    bool isBordered() const { return m_cell->isBordered(); }
    void setBordered(bool bordered);
    NSControlStateValue state() const { return m_cell->state(); }
    void setState(NSControlStateValue state);
    bool isHighlighted() const { return m_cell->isHighlighted(); }
    void highlight(bool on);

    // The value is the state ("value" key and binding).
    QVariant objectValue() const override;
    void setObjectValue(const QVariant& value) override;
    bool isEnabled() const override;
    void setEnabled(bool enabled) override;

    // Highlights, advances the state, sends the action. A radio button turns
    // off the radio buttons beside it that share its action.
    void performClick(NSObject* sender) override;

    void drawRect(NSRect dirtyRect) override;
    void mouseDown(const NSEvent& event) override;
    void mouseEntered(const NSEvent& event) override;
    void mouseExited(const NSEvent& event) override;
    void keyDown(const NSEvent& event) override;
    bool acceptsFirstResponder() const override { return isEnabled(); }

    // The size the title and bezel need.
    NSSize intrinsicContentSize() const { return m_cell->cellSize(); }
    void sizeToFit();

private:
    void cellChanged();
    std::unique_ptr<NSButtonCell> m_cell;
};

}  // namespace plat
