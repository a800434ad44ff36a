/*
 * Turns badge changes and attention requests into lines of one run log. The tile keeps the current
 * label in memory, while the recorded actions are read back from the log and so include the
 * attention lines.
 */
#include "appkit/ns_dock_tile.h"

#include <atomic>

#include "appkit/appkit_internal.h"
#include "appkit/ns_application.h"

namespace plat {

namespace {
constexpr char kDockLog[] = "dock.log";
// Atomic, so that concurrent requests get different numbers; the first is 1.
std::atomic<int> g_nextRequest{1};
}  // namespace

void NSDockTile::setBadgeLabel(const std::string& label) {
    // One line per change: a label never spans lines.
    std::string line;
    for (char c : label) {
        line += (c == '\n' || c == '\r') ? ' ' : c;
    }
    // The stored label is the flattened one: two lines "a" and "b" read back as "a b".
    m_badgeLabel = line;
    appkit_internal::AppendRunLogLine(kDockLog, line.empty() ? "badge" : "badge " + line);
}

std::vector<std::string> NSDockTile::recordedActions() {
    return appkit_internal::RunLogLines(kDockLog);
}

NSDockTile& NSApplication::dockTile() {
    static NSDockTile tile;
    return tile;
}

int NSApplication::requestUserAttention(NSRequestUserAttentionType type) {
    appkit_internal::AppendRunLogLine(kDockLog, type == NSRequestUserAttentionType::critical
                                                    ? "attention critical"
                                                    : "attention informational");
    return g_nextRequest.fetch_add(1);
}

}  // namespace plat
