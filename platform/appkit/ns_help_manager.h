// Context help: a text kept for a view and shown as its tooltip (on hover,
// or at once with showContextHelpForObject).
#pragma once

#include <map>
#include <string>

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

private:
    NSHelpManager() = default;
};

}  // namespace plat
