#include "appkit/ns_sound.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <sstream>

#include "simmac/json.h"
#include "simmac/machine_root.h"

namespace plat {

namespace {

constexpr const char* kLog = "sounds.log";

// macOS's alert sounds in /System/Library/Sounds.
constexpr std::array<std::string_view, 14> kSystemSounds = {
    "Basso", "Blow", "Bottle", "Frog", "Funk",   "Glass",     "Hero",
    "Morse", "Ping", "Pop",    "Purr", "Sosumi", "Submarine", "Tink",
};

bool Record(const std::string& line) {
    if (!simmac::MakeRunDir("")) {
        return false;
    }
    int fd = ::open(simmac::RunPath(kLog).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    // One write with O_APPEND: lines of several processes do not mix.
    const std::string text = line + "\n";
    bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    return ::close(fd) == 0 && ok;
}

}  // namespace

NSSound* NSSound::soundNamed(std::string_view name) {
    if (std::find(kSystemSounds.begin(), kSystemSounds.end(), name) == kSystemSounds.end()) {
        return nullptr;
    }
    static auto* sounds = new std::map<std::string, std::unique_ptr<NSSound>, std::less<>>;
    auto it = sounds->find(name);
    if (it == sounds->end()) {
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
    std::vector<std::string> out;
    std::string error;
    auto text = json::ReadFile(simmac::RunPath(kLog), &error);
    if (!text) {
        return out;
    }
    std::istringstream in(*text);
    for (std::string line; std::getline(in, line);) {
        out.push_back(line);
    }
    return out;
}

void NSBeep() {
    Record("beep");
}

}  // namespace plat
