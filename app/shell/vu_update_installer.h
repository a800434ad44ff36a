// Installs a downloaded update package through the maker's installer
// service: hands the package's path and its signature bytes to the
// service's update request and turns the service's reports into one
// progress object (100 units) and one call of the completion handler.
//
// Made as a shared_ptr (std::make_shared): while an installation runs the
// report handler holds the installer, so it lives until the finish report
// even when nobody else keeps it. Main thread only; every report arrives
// on the main queue after start has returned.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "appkit/ns_object.h"
#include "appkit/ns_progress.h"
#include "appkit/ns_url_session.h"
#include "mcom/installer_session.h"

namespace app {

inline constexpr char NSMachErrorDomain[] = "NSMachErrorDomain";

class VUUpdateInstaller : public plat::NSObject,
                          public plat::NSProgressReporting,
                          public std::enable_shared_from_this<VUUpdateInstaller> {
public:
    using CompletionHandler = std::function<void(std::optional<plat::NSError> error)>;

    // `fileURL`: the package, a file URL ("file:///…") or an absolute path.
    VUUpdateInstaller(std::string fileURL, std::vector<uint8_t> signature);
    ~VUUpdateInstaller() override;

    // Not cancellable, 100 units, "Installing Update"; the additional
    // description is the service's latest status line.
    plat::NSProgress* progress() override { return &m_progress; }
    const std::string& fileURL() const { return m_fileURL; }
    const std::vector<uint8_t>& signature() const { return m_signature; }

    const CompletionHandler& completionHandler() const { return m_completionHandler; }
    CompletionHandler& completionHandler() { return m_completionHandler; }
    void setCompletionHandler(CompletionHandler handler) {
        m_completionHandler = std::move(handler);
    }

    // Sends the request and returns once the service answered it (or at
    // once when it cannot be sent); the outcome comes later through the
    // completion. Each call sends a request of its own.
    void start();

    // One report: 0 the percent (above 100 counts as 100), 1 a status line
    // (none when it is not UTF-8), 2 the end (value: the result code, 0 for
    // success) — 100 of 100 and the completion, with an NSMachErrorDomain
    // error unless the code is 0. Other kinds change nothing.
    void handleProgressReport(const InstallEvent& event);

private:
    void finish(int32_t code);

    plat::NSProgress m_progress{100};
    std::string m_fileURL;
    std::vector<uint8_t> m_signature;
    CompletionHandler m_completionHandler;
};

}  // namespace app
