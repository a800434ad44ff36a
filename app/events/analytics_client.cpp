/*
 * Turns each event into one line of JSON text and appends it to a file below the user's Library
 * folder, which is looked up again for every event. The line and the path are built first; then,
 * under the client's mutex, the folders are made, the file is opened and the line is written. A
 * step that fails ends the call quietly, so the caller is not told that an event was lost.
 */
#include "app/events/analytics_client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "cf/cf_string.h"
#include "cfprefs/cf_preferences.h"
#include "mcom/cf_ref.h"
#include "simmac/json.h"

namespace app {

namespace {

constexpr char kFileName[] = "events.jsonl";

// An empty result means no usable parent: "a" and "/a" both give it, while "/a/b" gives "/a".
// Calls can therefore be chained and only the last result tested.
std::string Parent(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
}

// Makes the missing folders of `path` (owner only); the existing ones are
// left as they are.
bool MakeFolders(const std::string& path) {
    // Starting at 1 keeps the leading slash from yielding an empty part: "/a/b" tries "/a", then
    // "/a/b".
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') {
            const std::string part = path.substr(0, i);
            // EEXIST also covers a plain file of that name, so the stat after the loop decides
            // whether the whole path is a folder.
            if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
                return false;
            }
        }
    }
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        // A write may take only part of the text; the loop resumes at the first byte not yet
        // written.
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += size_t(n);
    }
    return true;
}

}  // namespace

JsonLinesAnalyticsClient::JsonLinesAnalyticsClient(std::string applicationIdentifier,
                                                   std::string productName,
                                                   std::string bundleIdentifier)
    : m_applicationIdentifier(std::move(applicationIdentifier)),
      m_productName(std::move(productName)),
      m_bundleIdentifier(std::move(bundleIdentifier)) {}

std::string JsonLinesAnalyticsClient::eventsFilePath(const std::string& applicationIdentifier) {
    // The user's Library folder as the preferences store finds it, so that
    // one rule decides who the user is.
    auto id = mcom::CFRef<plat::CFStringRef>::Adopt(plat::CFStringCreateWithCString(
        nullptr, applicationIdentifier.c_str(), plat::kCFStringEncodingUTF8));
    const std::string preferences = id ? plat::PreferencesPathForApplication(id.get()) : "";
    // Two levels up from the preferences file: "/U/Library/Preferences/a.plist" gives
    // "/U/Library". An identifier that makes no CFString leaves the path empty, and so the result.
    const std::string library = Parent(Parent(preferences));
    if (library.empty()) {
        return "";
    }
    return library + "/Application Support/" + applicationIdentifier + "/" + kFileName;
}

std::string JsonLinesAnalyticsClient::eventsFilePath() const {
    return eventsFilePath(m_applicationIdentifier);
}

void JsonLinesAnalyticsClient::logEvent(const std::string& name,
                                        const EventProperties& properties) {
    plat::json::Value props = plat::json::Value::Object();
    for (const auto& [key, value] : properties) {
        props.Set(key, plat::json::Value::String(value));
    }
    plat::json::Value line = plat::json::Value::Object();
    line.Set("event", plat::json::Value::String(name));
    line.Set("properties", std::move(props));
    const std::string text = plat::json::Write(line, 0) + "\n";

    const std::string path = eventsFilePath();
    if (path.empty()) {
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!MakeFolders(Parent(path))) {
        return;
    }
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return;
    }
    struct stat st {};
    // The size is the point to cut back to; -1 marks a failed fstat or something other than a
    // regular file, and then nothing is written.
    const off_t before = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? st.st_size : -1;
    if (before >= 0 && !WriteAll(fd, text)) {
        // A part line would spoil the next one: take it back.
        (void)::ftruncate(fd, before);
    }
    ::close(fd);
}

}  // namespace app
