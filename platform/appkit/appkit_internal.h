// What the sources of the window layer share and nobody else calls.
#pragma once

#include <QWidget>
#include <string>
#include <vector>

#include "appkit/ns_color.h"

namespace plat {

class NSObject;
class NSWindow;

namespace appkit_internal {

// The application's appearance when the application exists, else unset.
NSAppearance ApplicationAppearance();
// Writes a screenshot of each visible window when APPKIT_INSPECT names a
// folder (soon after the call, once the windows have painted).
void InspectSoon();
// Sends an action along the chain (first responder, window, controllers,
// delegates) when the target is null.
bool SendAction(const std::string& selector, NSObject* target, NSObject* sender, NSWindow* window);
// True when the main queue holds a block that may start now.
bool MainQueueHasDueBlock();
// After a window closed: the application may end when it was the last.
void WindowClosed(NSWindow* window);
// Every NSWindow that exists, in creation order.
std::vector<NSWindow*>& AllWindows();
// The windows as last ordered front, the frontmost last.
std::vector<NSWindow*>& StackOrder();
// After Qt made a new native window for a shown window (a view that draws
// through OpenGL came into it): the new one comes up in front of all and
// without the old one's parent, so both are given back.
void WindowRemade(NSWindow* window);
// The records the stand-ins keep in the machine's run/ folder for tests
// (run/<name>): one line appended in one write, so that the lines of
// several processes do not mix; and every line so far (none when the file
// cannot be read).
bool AppendRunLogLine(const char* name, const std::string& line);
std::vector<std::string> RunLogLines(const char* name);

}  // namespace appkit_internal
}  // namespace plat
