// The daily check for a newer version of the application: at start, when
// the last check is a day old (or has no trustworthy date), and then once
// a day on a main-run-loop timer, the user-center service is asked for the
// update information. An offer whose version the user did not skip goes to
// the handler; a failed request is retried two seconds later, at most five
// times until an update has been offered.
//
// Main thread only. Dates are seconds since 1970 on the timers' scale
// (plat::NSDateNowSince1970), so the check follows an injected clock.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/service/ka_server_connection.h"
#include "app/service/update_model.h"
#include "appkit/ns_object.h"
#include "appkit/ns_timer.h"

namespace app {

class AppPreferences;

class UpdateChecker {
public:
    using Handler = std::function<void(const VUUpdateItem& item)>;
    // How a check asks the service: (show unpublished, language code,
    // completion on the main queue).
    using UpdateRequest = std::function<void(bool showUnpublished, const std::string& locale,
                                             KaServerConnection::UpdateCompletion completion)>;

    // `interval` in seconds between regular checks. No timer yet.
    UpdateChecker(double interval, Handler handler);
    ~UpdateChecker();
    UpdateChecker(const UpdateChecker&) = delete;
    UpdateChecker& operator=(const UpdateChecker&) = delete;

    // Checks now when the last check is at least an interval ago, has no
    // date, or has a date in the future (the clock went back); otherwise
    // schedules the check an interval after the last one.
    void start();
    // The check itself (the timer's action; `sender` is ignored): renews
    // "LastUpdateCheckDate", schedules the next regular check and, unless
    // checks are disabled, asks the service.
    void checkUpdate(plat::NSObject* sender);
    // The next check at `baseDate` + `seconds` (the interval when none),
    // replacing the pending one.
    void scheduleCheck(double baseDate, std::optional<double> seconds);

    int attempts() const { return m_attempts; }
    double updateCheckInterval() const { return m_interval; }
    const std::shared_ptr<plat::NSTimer>& updateCheckTimer() const { return m_timer; }

    // For tests and other hosts: the request (default: the shared service
    // connection's) and the settings (default: AppPreferences::shared()).
    void setUpdateRequest(UpdateRequest request) { m_request = std::move(request); }
    void setPreferences(AppPreferences* preferences) { m_preferences = preferences; }

    // The language code of the user's locale: "AppleLocale", else the
    // first of "AppleLanguages", up to its first "_" or "-"; "en" without.
    static std::string currentLanguageCode();

private:
    AppPreferences& preferences() const;
    void handleAnswer(const std::shared_ptr<KaUpdateInformation>& information, bool failed);

    double m_interval;
    Handler m_handler;
    std::shared_ptr<plat::NSTimer> m_timer;
    int m_attempts = 0;
    UpdateRequest m_request;
    AppPreferences* m_preferences = nullptr;
    // Answers and queued calls that outlive the checker find it gone.
    std::shared_ptr<UpdateChecker*> m_self;
};

}  // namespace app
