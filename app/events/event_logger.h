// Anonymous usage events: one launch report of the machine's disk and
// backup set-up, the outcomes of a resize and of making recovery media, the
// failure screens' support presses, the update flow, and the user's own
// switching of analytics.
//
// The user's choice is read at every send: once analytics is switched off,
// nothing but the "Analytics Disabled" that says so leaves the application.
// A run that started with analytics off has no logger at all; switching it
// on takes effect at the next start.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/events/analytics_client.h"
#include "app/lk_disk.h"
#include "app/service/update_model.h"
#include "cf/cf_error.h"
#include "mcom/cf_ref.h"
#include "sipstatus/sip_status.h"

namespace app {

// The update window's answer; the raw value is its sheet's return code.
enum class VUUpdateWindowResponse : int {
    cancel = 0,
    skip = 1,
    install = 2,
};

class EventLogger {
public:
    // How getting and installing an offered update ended.
    class UpdateInstallationResult {
    public:
        enum class Kind {
            downloadError,
            installationError,
            downloadCancelled,
            installationCancelled,
            success,
        };
        static UpdateInstallationResult downloadError(mcom::CFRef<plat::CFErrorRef> error);
        static UpdateInstallationResult installationError(mcom::CFRef<plat::CFErrorRef> error);
        static UpdateInstallationResult downloadCancelled();
        static UpdateInstallationResult installationCancelled();
        static UpdateInstallationResult success();

        Kind kind() const { return m_kind; }
        // Set for the two error kinds only (may still be null).
        const mcom::CFRef<plat::CFErrorRef>& error() const { return m_error; }

    private:
        UpdateInstallationResult(Kind kind, mcom::CFRef<plat::CFErrorRef> error)
            : m_kind(kind), m_error(std::move(error)) {}

        Kind m_kind;
        mcom::CFRef<plat::CFErrorRef> m_error;
    };

    // Made on first use (once per process, safe across threads): none when
    // analytics is off at that moment, else a logger over the JSON-lines
    // client. The same answer for the rest of the run.
    static EventLogger* shared();
    // The creation rule of shared(), for one reading of the preference.
    static std::unique_ptr<EventLogger> makeForRun(bool analyticsDisabled);

    // The negation of the stored "AnalyticsDisabled".
    static bool analyticsEnabled();
    // The user clicked an analytics check box. Off: "Analytics Disabled" is
    // sent, then the choice stored; on: the choice is stored, then
    // "Analytics Enabled" sent. The shared logger is neither made nor
    // dropped here.
    static void setAnalyticsEnabled(bool enabled);

    // Without a client nothing is ever sent.
    explicit EventLogger(std::shared_ptr<AnalyticsClient> client);

    // "Launch", once per process: the first call queues the gathering of
    // the launch properties on a serial queue of its own and sends from
    // there; later calls do nothing.
    void logLaunch(bool bitLockerFound, bool APFSFound, bool fullDiskAccessRequired,
                   std::shared_ptr<const LkDisk> systemDisk,
                   std::optional<std::string> windowsType);
    // "Failure" for the Boot Camp statuses 1 to 3; others send nothing.
    void logNoSupportedConfiguration(uint32_t bootCampStatus);
    // "Failure" with "No supported config action": "Contact Support".
    void logContactSupport();
    // `delta`: the change of the macOS side in bytes.
    void logSuccessfulResize(int64_t delta);
    void logCreateBootMedia(bool created);
    // `startedByUser`: "Manually", else "Automatically".
    void logUpdateCheck(bool startedByUser, const VUUpdateItem& item);
    // `install` is not an answer to log: what follows it is.
    void logUpdateWindowResponse(VUUpdateWindowResponse response, const VUUpdateItem& item);
    void logUpdateInstallationResult(const UpdateInstallationResult& result,
                                     const VUUpdateItem& item);

    // The launch properties as they stand now: the eleven fixed keys, then
    // one per kind of backup or virtualisation software. Queries the
    // registry, disk arbitration, disk management and preferences.
    static EventProperties launchProperties(bool bitLockerFound, bool APFSFound,
                                            bool fullDiskAccessRequired, const LkDisk* systemDisk,
                                            const std::optional<std::string>& windowsType);
    // "Unknown", "Disabled", "FS Protection Enabled" or "FS Protection
    // Disabled".
    static std::string sipStatusText(const SIPStatus& status);

    const std::shared_ptr<AnalyticsClient>& client() const { return m_client; }

private:
    void send(const std::string& name, const EventProperties& properties) const;
    void logUpdate(const std::string& response, const VUUpdateItem& item);

    std::shared_ptr<AnalyticsClient> m_client;
};

}  // namespace app
