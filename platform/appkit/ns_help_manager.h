// Context help: a text kept for a view and shown as its tooltip (on hover,
// or at once with showContextHelpForObject). Each help shown at once is
// also recorded (in process, and as a line of run/help.log when a machine's
// run folder is there) so that tests can tell what the user was shown.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "appkit/ns_view.h"

namespace plat {

class NSHelpManager {
public:
    static NSHelpManager& sharedHelpManager();

    // An empty text removes the view's help.
    void setContextHelp(const std::string& text, NSView* view);
    void removeContextHelpForObject(NSView* view) { setContextHelp({}, view); }
    // Empty when the view has none.
    std::string contextHelpForObject(const NSView* view) const;
    // Shows the help beside the view now; false when it has none.
    bool showContextHelpForObject(NSView* view);
    // Shows it at `screenPoint` (global coordinates, y downwards).
    bool showContextHelpForObject(NSView* view, NSPoint screenPoint);

    struct ShownHelp {
        std::string text;
        NSPoint screenPoint;
        // The view's outlet path ("sizeField").
        std::string viewPath;
    };
    // Every help shown at once, oldest first.
    const std::vector<ShownHelp>& shownHelp() const { return m_shown; }
    void clearShownHelp() { m_shown.clear(); }
    // The lines of run/help.log: "show X Y PATH\tTEXT".
    static std::vector<std::string> recordedHelp();

private:
    NSHelpManager() = default;

    std::vector<ShownHelp> m_shown;
};

}  // namespace plat
