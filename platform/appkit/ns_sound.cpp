/*
 * Looks a sound up by name in a fixed table and turns playing it, or beeping, into a line for one
 * log, which can be read back as a list of lines.
 */
#include "appkit/ns_sound.h"

#include <algorithm>
#include <array>
#include <map>
#include <memory>

#include "appkit/appkit_internal.h"

namespace plat {

namespace {

constexpr const char* kLog = "sounds.log";

// macOS's alert sounds in /System/Library/Sounds.
constexpr std::array<std::string_view, 14> kSystemSounds = {
    "Basso", "Blow", "Bottle", "Frog", "Funk",   "Glass",     "Hero",
    "Morse", "Ping", "Pop",    "Purr", "Sosumi", "Submarine", "Tink",
};

bool Record(const std::string& line) {
    return appkit_internal::AppendRunLogLine(kLog, line);
}

}  // namespace

NSSound* NSSound::soundNamed(std::string_view name) {
    if (std::find(kSystemSounds.begin(), kSystemSounds.end(), name) == kSystemSounds.end()) {
        return nullptr;
    }
    // Allocated once and not deleted, so the pointers handed out stay valid until the process
    // ends, static destructors included.
    static auto* sounds = new std::map<std::string, std::unique_ptr<NSSound>, std::less<>>;
    auto it = sounds->find(name);
    if (it == sounds->end()) {
        // Built with new because the constructor is private, out of std::make_unique's reach.
        it = sounds
                 ->emplace(std::string(name),
                           std::unique_ptr<NSSound>(new NSSound(std::string(name))))
                 .first;
    }
    return it->second.get();
}

bool NSSound::play() {
    return Record("play " + m_name);
}

std::vector<std::string> NSSound::recordedSounds() {
    return appkit_internal::RunLogLines(kLog);
}

void NSBeep() {
    Record("beep");
}

}  // namespace plat
