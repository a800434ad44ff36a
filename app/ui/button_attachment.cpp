/*
 * Forwards drawing and measuring to a button cell made on first need, and runs its own mouse loop
 * for clicks. The loop takes events from the window until the button is released, keeping the
 * highlight in step with the pointer.
 */
#include "app/ui/button_attachment.h"

#include "appkit/ns_window.h"

namespace app {

ButtonAttachment::ButtonAttachment(const std::string& title, std::function<void()> callback)
    : m_callback(std::move(callback)), m_title(title) {}

ButtonAttachment::~ButtonAttachment() = default;

plat::NSButtonCell* ButtonAttachment::buttonCell() {
    if (!m_buttonCell) {
        m_buttonCell = std::make_unique<plat::NSButtonCell>(m_title);
        m_buttonCell->setBezelStyle(plat::NSBezelStyle::inline_);
        m_buttonCell->setState(plat::NSControlStateValueOn);
        m_buttonCell->setControlSize(plat::NSControlSize::small);
    }
    return m_buttonCell.get();
}

void ButtonAttachment::drawWithFrame(plat::NSRect frame, plat::NSView* view) {
    if (view)
        buttonCell()->drawWithFrame(frame, view);
}

plat::NSSize ButtonAttachment::cellSize() const {
    // Measuring may be the first use and so create the cell, which is why const is cast away.
    return const_cast<ButtonAttachment*>(this)->buttonCell()->cellSize();
}

bool ButtonAttachment::trackMouse(const plat::NSEvent& event, plat::NSRect cellFrame,
                                  plat::NSView* view, bool untilMouseUp) {
    // Declines the click without a window, since the loop draws its later events from it.
    if (!untilMouseUp || !view || !view->window())
        return false;
    plat::NSButtonCell* cell = buttonCell();
    plat::NSWindow* window = view->window();
    cell->setHighlighted(true);
    view->setNeedsDisplayInRect(cellFrame);

    // Starts with the event passed in; an empty next event ends the loop.
    std::optional<plat::NSEvent> current = event;
    while (current) {
        // Window coordinates must become view coordinates before they can be compared with
        // cellFrame.
        plat::NSPoint point = view->convertPointFromView(current->locationInWindow, nullptr);
        bool inside = plat::NSPointInRect(point, cellFrame);
        // Redraws only when the pointer crosses the edge, not on each drag.
        if (cell->isHighlighted() != inside) {
            cell->setHighlighted(inside);
            view->setNeedsDisplayInRect(cellFrame);
        }
        if (current->type == plat::NSEventType::leftMouseUp) {
            if (inside && m_callback) {
                // The closure may change the text and free the view: the
                // highlight goes first, and nothing is touched after it.
                cell->setHighlighted(false);
                view->setNeedsDisplayInRect(cellFrame);
                // Runs a copy, because m_callback would be destroyed in mid-call if the closure
                // freed this attachment.
                auto callback = m_callback;
                callback();
                return true;
            }
            break;
        }
        current = window->nextEventMatchingMask(plat::NSEventMaskLeftMouseUp |
                                                plat::NSEventMaskLeftMouseDragged);
    }
    // Still highlighted after a release inside with no closure set, or when events ran out while
    // inside.
    if (cell->isHighlighted()) {
        cell->setHighlighted(false);
        view->setNeedsDisplayInRect(cellFrame);
    }
    return true;
}

}  // namespace app
