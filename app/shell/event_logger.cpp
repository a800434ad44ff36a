#include "app/shell/event_logger.h"

#include "app/ui/app_preferences.h"

namespace app {

EventLogger* EventLogger::shared() {
    return nullptr;
}

void EventLogger::setAnalyticsEnabled(bool enabled) {
    AppPreferences::shared().setAnalyticsDisabled(!enabled);
}

void EventLogger::logConfiguration(bool, bool, bool, const LkDisk*,
                                   const std::optional<std::string>&) {}
void EventLogger::logNoConfiguration(uint32_t) {}
void EventLogger::logNoSupportedConfigAction(bool) {}
void EventLogger::logResize(int64_t) {}
void EventLogger::logBootMediaCreated(bool) {}
void EventLogger::logUpdateCheck(bool, const VUUpdateItem&) {}

}  // namespace app
