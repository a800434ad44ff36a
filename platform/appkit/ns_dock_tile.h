// The application's Dock tile and attention requests. There is no Dock on
// the simulated Mac: each change is a line of run/dock.log ("badge TEXT",
// "badge" when cleared, "attention informational" or "attention
// critical"), for tests and for review.
#pragma once

#include <string>
#include <vector>

namespace plat {

enum class NSRequestUserAttentionType { critical = 0, informational = 10 };

class NSDockTile {
public:
    // Empty: no badge.
    const std::string& badgeLabel() const { return m_badgeLabel; }
    // Every call is recorded, also one that repeats the label.
    void setBadgeLabel(const std::string& label);

    // The lines of run/dock.log, for tests.
    static std::vector<std::string> recordedActions();

private:
    std::string m_badgeLabel;
};

}  // namespace plat
