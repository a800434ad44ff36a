// NSSound and NSBeep on the simulated Mac: nothing is heard; each sound
// played is a line of run/sounds.log ("play Basso", "beep") that tests
// read. The named sounds are the system's alert sounds.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "appkit/ns_object.h"

namespace plat {

class NSSound : public NSObject {
public:
    // The system sound of that name, kept for the process; null for a name
    // the system has no sound of.
    static NSSound* soundNamed(std::string_view name);

    const std::string& name() const { return m_name; }
    // Records the sound; false when it is playing already or cannot be
    // recorded. A sound has ended by the time play answers.
    bool play();
    bool stop() { return false; }
    bool isPlaying() const { return false; }

    // The lines of run/sounds.log, for tests.
    static std::vector<std::string> recordedSounds();

private:
    explicit NSSound(std::string name) : m_name(std::move(name)) {}
    std::string m_name;
};

// The alert sound: a "beep" line.
void NSBeep();

}  // namespace plat
