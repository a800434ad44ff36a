#include "bio_lookups.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "bio.h"

using namespace plat;

namespace {

struct Kept {
    int depth = 0;
    std::optional<std::set<std::string>> media;
    std::map<std::pair<BioLookup, uint16_t>, std::string> texts;
};

std::mutex g_mutex;

Kept& State() {
    static auto* kept = new Kept;
    return *kept;
}

// Every BSD name the registry's media carry.
std::set<std::string> ListMedia() {
    std::set<std::string> names;
    io_iterator_t it = 0;
    if (IOServiceGetMatchingServices(kIOMainPortDefault, IOServiceMatching(kIOMediaClass), &it) !=
        kIOReturnSuccess) {
        return names;
    }
    while (io_registry_entry_t entry = IOIteratorNext(it)) {
        CFTypeRef name =
            IORegistryEntryCreateCFProperty(entry, CFStringMakeConstant(kIOBSDNameKey), nullptr, 0);
        if (name != nullptr) {
            char* text = BioCreateCStringFromCFString(static_cast<CFStringRef>(name));
            names.insert(text);
            std::free(text);
            CFRelease(name);
        }
        IOObjectRelease(entry);
    }
    IOObjectRelease(it);
    return names;
}

bool AskMedia(const char* bsdName) {
    io_registry_entry_t entry = 0;
    io_iterator_t found = 0;
    if (_IORegistryFindEntry(bsdName, &entry, &found) != kIOReturnSuccess) {
        return false;
    }
    IOObjectRelease(entry);
    IOObjectRelease(found);
    return true;
}

}  // namespace

BioLookupScope::BioLookupScope() {
    std::lock_guard lock(g_mutex);
    if (State().depth++ == 0) {
        State().media.reset();
        State().texts.clear();
    }
}

BioLookupScope::~BioLookupScope() {
    std::lock_guard lock(g_mutex);
    if (--State().depth == 0) {
        State().media.reset();
        State().texts.clear();
    }
}

void BioForgetLookups() {
    std::lock_guard lock(g_mutex);
    State().media.reset();
    State().texts.clear();
}

bool BioLookupsKept() {
    std::lock_guard lock(g_mutex);
    return State().depth > 0;
}

bool BioMediaExists(const char* bsdName) {
    if (bsdName == nullptr) {
        return false;
    }
    const char* name = std::strncmp(bsdName, "/dev/", 5) == 0 ? bsdName + 5 : bsdName;
    bool keep = false;
    {
        std::lock_guard lock(g_mutex);
        if (State().depth > 0 && State().media) {
            return State().media->count(name) != 0;
        }
        keep = State().depth > 0;
    }
    // Outside a build each question goes to the registry.
    if (!keep) {
        return AskMedia(name);
    }
    std::set<std::string> listed = ListMedia();
    const bool there = listed.count(name) != 0;
    std::lock_guard lock(g_mutex);
    if (State().depth > 0) {
        State().media = std::move(listed);
    }
    return there;
}

void BioKeptText(BioLookup kind, uint16_t device, char* out, size_t length,
                 const std::function<void(char*, size_t)>& ask) {
    if (out == nullptr || length == 0) {
        return;
    }
    const auto key = std::make_pair(kind, device);
    {
        std::lock_guard lock(g_mutex);
        if (State().depth > 0) {
            auto at = State().texts.find(key);
            if (at != State().texts.end()) {
                if (at->second.empty()) {
                    return;
                }
                const size_t n = std::min(at->second.size(), length - 1);
                std::memcpy(out, at->second.data(), n);
                out[n] = '\0';
                return;
            }
        }
    }
    // Asked into a buffer of its own, so that a short caller's buffer
    // keeps no cut answer for a later, longer one.
    char full[1024] = {};
    ask(full, sizeof full);
    if (full[0] != '\0') {
        const size_t n = std::min(std::strlen(full), length - 1);
        std::memcpy(out, full, n);
        out[n] = '\0';
    }
    std::lock_guard lock(g_mutex);
    if (State().depth > 0) {
        State().texts[key] = full;
    }
}
