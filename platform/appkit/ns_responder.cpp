/*
 * Passes events and actions along a chain of responders linked by m_nextResponder. An event moves
 * one link per call, so an override that does not call its base handler ends the route there, and
 * an event that reaches the end of the chain is dropped. Actions are looked up in a loop instead,
 * by selector. Both need a chain without cycles, or they would not end.
 */
#include "appkit/ns_responder.h"

namespace plat {

NSResponder::NSResponder() = default;
NSResponder::~NSResponder() = default;

void NSResponder::mouseDown(const NSEvent& event) {
    if (m_nextResponder != nullptr) {
        m_nextResponder->mouseDown(event);
    }
}

void NSResponder::mouseUp(const NSEvent& event) {
    if (m_nextResponder != nullptr) {
        m_nextResponder->mouseUp(event);
    }
}

void NSResponder::mouseDragged(const NSEvent& event) {
    if (m_nextResponder != nullptr) {
        m_nextResponder->mouseDragged(event);
    }
}

void NSResponder::mouseMoved(const NSEvent& event) {
    if (m_nextResponder != nullptr) {
        m_nextResponder->mouseMoved(event);
    }
}

// Entered and exited go to the view the pointer crossed only.
void NSResponder::mouseEntered(const NSEvent&) {}
void NSResponder::mouseExited(const NSEvent&) {}

void NSResponder::rightMouseDown(const NSEvent& event) {
    if (m_nextResponder != nullptr) {
        m_nextResponder->rightMouseDown(event);
    }
}

void NSResponder::keyDown(const NSEvent& event) {
    if (m_nextResponder != nullptr) {
        m_nextResponder->keyDown(event);
    }
}

void NSResponder::keyUp(const NSEvent& event) {
    if (m_nextResponder != nullptr) {
        m_nextResponder->keyUp(event);
    }
}

void NSResponder::flagsChanged(const NSEvent& event) {
    if (m_nextResponder != nullptr) {
        m_nextResponder->flagsChanged(event);
    }
}

void NSResponder::cancelOperation(NSObject* sender) {
    if (m_nextResponder != nullptr) {
        m_nextResponder->cancelOperation(sender);
    }
}

NSResponder* NSResponder::targetForAction(const std::string& selector) {
    // The search starts with this responder itself, so it takes an action before those further
    // along.
    for (NSResponder* r = this; r != nullptr; r = r->nextResponder()) {
        if (r->respondsToSelector(selector)) {
            return r;
        }
    }
    return nullptr;
}

bool NSResponder::tryToPerform(const std::string& selector, NSObject* sender) {
    NSResponder* target = targetForAction(selector);
    // Just the first responder that answers the selector is tried: if its performSelector returns
    // false, so does this, without going further along the chain.
    return target != nullptr && target->performSelector(selector, sender);
}

}  // namespace plat
