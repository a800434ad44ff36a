// Usage statistics. No analytics service exists yet: there is no logger,
// and the logging calls do nothing. The one lasting effect is the
// user's choice, which setAnalyticsEnabled stores at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/lk_disk.h"
#include "app/shell/update_checker.h"

namespace app {

class EventLogger {
public:
    // The logger, or null when analytics are disabled; fixed at the first
    // call. Null in this form either way.
    static EventLogger* shared();

    // False stores analyticsDisabled = true, true stores false.
    static void setAnalyticsEnabled(bool enabled);

    static void logConfiguration(bool bitLockerFound, bool APFSFound, bool fullDiskAccessRequired,
                                 const LkDisk* systemDisk,
                                 const std::optional<std::string>& windowsType);
    static void logNoConfiguration(uint32_t bootCampStatus);
    static void logNoSupportedConfigAction(bool contactSupport);
    static void logResize(int64_t delta);
    static void logBootMediaCreated(bool success);
    // `manually`: the user asked ("Manually"), else "Automatically".
    static void logUpdateCheck(bool manually, const VUUpdateItem& item);

private:
    EventLogger() = default;
};

}  // namespace app
