#include "app/shell/vu_update_installer.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>

#include "appkit/ns_bundle.h"
#include "cf/cf_string.h"
#include "cf/cf_url.h"
#include "dispatch/dispatch.h"
#include "mcom/cf_ref.h"

namespace app {

namespace {

// The package's path: the decoded path of a file URL, or an absolute path
// as it stands. Empty for anything else.
std::string FileSystemPath(const std::string& fileURL) {
    if (!fileURL.empty() && fileURL.front() == '/') {
        return fileURL.find('\0') == std::string::npos ? fileURL : std::string();
    }
    // Only a file URL of its own: a relative reference would name a file
    // below whatever the current folder is.
    if (fileURL.size() < 7 || strncasecmp(fileURL.c_str(), "file://", 7) != 0) {
        return {};
    }
    auto text = mcom::CFRef<plat::CFStringRef>::Adopt(
        plat::CFStringCreateWithCString(nullptr, fileURL.c_str(), plat::kCFStringEncodingUTF8));
    if (!text) {
        return {};
    }
    auto url = mcom::CFRef<plat::CFURLRef>::Adopt(
        plat::CFURLCreateWithString(nullptr, text.get(), nullptr));
    if (!url) {
        return {};
    }
    uint8_t buffer[1024] = {};
    if (!plat::CFURLGetFileSystemRepresentation(url.get(), true, buffer, sizeof buffer)) {
        return {};
    }
    const std::string path = reinterpret_cast<const char*>(buffer);
    return !path.empty() && path.front() == '/' ? path : std::string();
}

// The text when it is valid UTF-8.
std::optional<std::string> Utf8Text(const char* text) {
    if (text == nullptr) {
        return std::nullopt;
    }
    auto s = mcom::CFRef<plat::CFStringRef>::Adopt(
        plat::CFStringCreateWithCString(nullptr, text, plat::kCFStringEncodingUTF8));
    if (!s) {
        return std::nullopt;
    }
    return std::string(text);
}

}  // namespace

VUUpdateInstaller::VUUpdateInstaller(std::string fileURL, std::vector<uint8_t> signature)
    : m_fileURL(std::move(fileURL)), m_signature(std::move(signature)) {
    m_progress.setCancellable(false);
    m_progress.setCompletedUnitCount(0);
    m_progress.setLocalizedDescription(plat::NSLocalizedString("Installing Update"));
    m_progress.setLocalizedAdditionalDescription(std::string());
}

VUUpdateInstaller::~VUUpdateInstaller() = default;

void VUUpdateInstaller::start() {
    std::shared_ptr<VUUpdateInstaller> self = weak_from_this().lock();
    if (!self) {
        // Nothing could keep it alive until the reports arrive.
        std::fprintf(stderr, "ERROR: an update installer must be owned by a shared_ptr\n");
        finish(EINVAL);
        return;
    }
    const std::string path = FileSystemPath(m_fileURL);
    if (path.empty()) {
        // A URL that names no file: nothing is asked of the service.
        plat::dispatch_async(plat::dispatch_get_main_queue(), [self] {
            self->handleProgressReport(InstallEvent{2, EINVAL, nullptr});
        });
        return;
    }
    requestUpdateInstall(path.c_str(), m_signature.data(), m_signature.size(),
                         [self](const InstallEvent& event) { self->handleProgressReport(event); });
}

void VUUpdateInstaller::handleProgressReport(const InstallEvent& event) {
    switch (event.kind) {
        case 0: {
            // The percent is a 32-bit count; a value past the total would
            // show a bar beyond its end.
            const int64_t percent = std::min<int64_t>(int64_t(event.value), 100);
            m_progress.setCompletedUnitCount(percent);
            break;
        }
        case 1:
            m_progress.setLocalizedAdditionalDescription(Utf8Text(event.text));
            break;
        case 2:
            finish(int32_t(event.value));
            break;
        default:
            break;
    }
}

void VUUpdateInstaller::finish(int32_t code) {
    m_progress.setCompletedUnitCount(100);
    std::optional<plat::NSError> error;
    if (code != 0) {
        error = plat::NSError{NSMachErrorDomain, int64_t(code), {}};
    }
    if (m_completionHandler) {
        // A copy: the handler may replace itself.
        CompletionHandler handler = m_completionHandler;
        handler(error);
    }
}

}  // namespace app
