// Events and the responder chain. An event not handled by a responder goes
// to its next responder (a view's superview, then its view controller or
// window); the default handlers only pass it on.
#pragma once

#include <cstdint>
#include <string>

#include "appkit/ns_geometry.h"
#include "appkit/ns_object.h"

namespace plat {

class NSWindow;

enum class NSEventType : unsigned {
    leftMouseDown = 1,
    leftMouseUp = 2,
    rightMouseDown = 3,
    rightMouseUp = 4,
    mouseMoved = 5,
    leftMouseDragged = 6,
    mouseEntered = 8,
    mouseExited = 9,
    keyDown = 10,
    keyUp = 11,
    flagsChanged = 12,
};

using NSEventMask = uint64_t;
inline constexpr NSEventMask NSEventMaskFromType(NSEventType type) {
    return NSEventMask{1} << static_cast<unsigned>(type);
}
inline constexpr NSEventMask NSEventMaskLeftMouseDown =
    NSEventMaskFromType(NSEventType::leftMouseDown);
inline constexpr NSEventMask NSEventMaskLeftMouseUp = NSEventMaskFromType(NSEventType::leftMouseUp);
inline constexpr NSEventMask NSEventMaskLeftMouseDragged =
    NSEventMaskFromType(NSEventType::leftMouseDragged);

using NSEventModifierFlags = unsigned;
inline constexpr NSEventModifierFlags NSEventModifierFlagShift = 1u << 17;
inline constexpr NSEventModifierFlags NSEventModifierFlagControl = 1u << 18;
inline constexpr NSEventModifierFlags NSEventModifierFlagOption = 1u << 19;
inline constexpr NSEventModifierFlags NSEventModifierFlagCommand = 1u << 20;

// A mouse or key event. locationInWindow is in the coordinates of the
// window's content (top-left origin); characters holds the typed text
// ("\r" for Return, "\x1b" for Escape, "\t" for Tab, " " for Space).
struct NSEvent {
    NSEventType type = NSEventType::leftMouseDown;
    NSPoint locationInWindow;
    NSEventModifierFlags modifierFlags = 0;
    std::string characters;
    int keyCode = 0;  // Qt::Key value for key events
    int clickCount = 0;
    NSWindow* window = nullptr;
};

class NSResponder : public NSObject {
public:
    NSResponder();
    ~NSResponder() override;

    NSResponder* nextResponder() const { return m_nextResponder; }
    void setNextResponder(NSResponder* responder) { m_nextResponder = responder; }

    virtual bool acceptsFirstResponder() const { return false; }
    virtual bool becomeFirstResponder() { return true; }
    virtual bool resignFirstResponder() { return true; }

    virtual void mouseDown(const NSEvent& event);
    virtual void mouseUp(const NSEvent& event);
    virtual void mouseDragged(const NSEvent& event);
    virtual void mouseMoved(const NSEvent& event);
    virtual void mouseEntered(const NSEvent& event);
    virtual void mouseExited(const NSEvent& event);
    virtual void rightMouseDown(const NSEvent& event);
    virtual void keyDown(const NSEvent& event);
    virtual void keyUp(const NSEvent& event);
    // A modifier key went down or up; modifierFlags holds those down now.
    // The window sends it to its first responder.
    virtual void flagsChanged(const NSEvent& event);
    // Escape; the window ends a sheet with NSModalResponseCancel by default.
    virtual void cancelOperation(NSObject* sender);

    // The first responder in the chain from here that answers the action,
    // or null.
    NSResponder* targetForAction(const std::string& selector);
    // Sends the action along the chain; false when nobody answers it.
    bool tryToPerform(const std::string& selector, NSObject* sender);

private:
    NSResponder* m_nextResponder = nullptr;
};

}  // namespace plat
