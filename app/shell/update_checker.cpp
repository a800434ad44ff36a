/*
 * Runs the cycle of automatic update checks as a chain of one-shot timers. start either checks at
 * once or arms the first timer; checkUpdate records the date, arms the next timer and only then
 * sends the request, and handleAnswer passes an offer on or brings the next check forward. All of
 * them share m_timer, which holds one pending timer, so a retry takes the place of the regular
 * check until it runs. Closures reach the checker through m_self, which is nulled when the checker
 * ends.
 */
#include "app/shell/update_checker.h"

#include <time.h>

#include <cmath>
#include <cstdio>
#include <utility>

#include "app/ui/app_preferences.h"
#include "appkit/ns_user_defaults.h"
#include "cf/cf_date.h"
#include "dispatch/dispatch.h"
#include "syslog/syslog.h"

namespace app {

namespace {

// handleAnswer compares before it counts, so m_attempts values 0 to 4 allow a retry and 5 does
// not; the regular timer armed by checkUpdate then stays in force.
constexpr int kMaximumRetries = 5;
constexpr double kRetryDelay = 2;

// The date as the system describes it: "2024-05-01 10:10:10 +0000".
std::string DateDescription(double since1970) {
    // Rounding goes down to the earlier second before 1970 too: -0.5 becomes -1, where a plain
    // cast would give 0.
    const time_t seconds = time_t(std::floor(since1970));
    tm parts{};
    gmtime_r(&seconds, &parts);
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S +0000", &parts);
    return text;
}

// "de_CH" gives "de" and "de" stays whole, because substr accepts npos; "_CH" gives an empty
// string, which the caller takes as no language.
std::string LanguageOf(const std::string& identifier) {
    const size_t end = identifier.find_first_of("_-@");
    return identifier.substr(0, end);
}

}  // namespace

UpdateChecker::UpdateChecker(double interval, Handler handler)
    : m_interval(interval),
      m_handler(std::move(handler)),
      m_request([](bool showUnpublished, const std::string& locale,
                   KaServerConnection::UpdateCompletion completion) {
          KaServerConnection::shared().getUpdateInformation(showUnpublished, locale,
                                                            std::move(completion));
      }),
      m_self(std::make_shared<UpdateChecker*>(this)) {}

UpdateChecker::~UpdateChecker() {
    *m_self = nullptr;
    // The cell is already null at this point, so a closure that still holds it finds no checker.
    if (m_timer) {
        m_timer->invalidate();
    }
}

AppPreferences& UpdateChecker::preferences() const {
    return m_preferences ? *m_preferences : AppPreferences::shared();
}

std::string UpdateChecker::currentLanguageCode() {
    plat::NSUserDefaults& defaults = plat::NSUserDefaults::standardUserDefaults();
    if (auto locale = defaults.stringValue("AppleLocale")) {
        const std::string language = LanguageOf(*locale);
        if (!language.empty()) {
            return language;
        }
    }
    if (auto languages = defaults.stringArrayValue("AppleLanguages")) {
        if (!languages->empty()) {
            const std::string language = LanguageOf(languages->front());
            if (!language.empty()) {
                return language;
            }
        }
    }
    return "en";
}

void UpdateChecker::start() {
    const double now = plat::NSDateNowSince1970();
    if (auto last = preferences().lastUpdateCheckDate()) {
        // The stored date counts from 2001 and the timers from 1970; checkUpdate subtracts the
        // same constant when it stores.
        const double lastDate = *last + plat::kCFAbsoluteTimeIntervalSince1970;
        const double elapsed = now - lastDate;
        // A date after now means the clock was set back: it says nothing
        // about when the last check ran, so it must not postpone this one.
        if (elapsed >= 0 && m_interval > elapsed) {
            std::printf("schedule update...: %s\n", DateDescription(lastDate).c_str());
            std::fflush(stdout);
            // Counting from the last check keeps restarts from pushing the next one back: with an
            // interval of 86400 and a check 3600 seconds ago, the timer is due in 82800 seconds.
            scheduleCheck(lastDate, std::nullopt);
            return;
        }
        std::printf("time interval is too big: %f\n", elapsed);
        std::fflush(stdout);
    }
    checkUpdate(nullptr);
}

void UpdateChecker::checkUpdate(plat::NSObject*) {
    std::printf("check for update!\n");
    std::fflush(stdout);
    const double now = plat::NSDateNowSince1970();
    AppPreferences& prefs = preferences();
    // Stored before the request, so a check that fails, or is disabled below, still counts as the
    // last one at the next start.
    prefs.setLastUpdateCheckDate(now - plat::kCFAbsoluteTimeIntervalSince1970);
    // Armed ahead of the early returns, so the chain goes on while checks are disabled and the
    // setting is read again at the next firing.
    scheduleCheck(now, std::nullopt);
    if (prefs.updateCheckDisabled()) {
        return;
    }
    if (!m_request) {
        return;
    }
    std::weak_ptr<UpdateChecker*> weak = m_self;
    m_request(prefs.showUnpublishedUpdates(), currentLanguageCode(),
              [weak](std::shared_ptr<KaUpdateInformation> information, KaError error) {
                  auto self = weak.lock();
                  if (!self || !*self) {
                      return;
                  }
                  (*self)->handleAnswer(information, bool(error));
              });
}

void UpdateChecker::handleAnswer(const std::shared_ptr<KaUpdateInformation>& information,
                                 bool failed) {
    std::shared_ptr<const VUUpdateItem> item =
        information ? VUUpdateItem::make(*information) : nullptr;
    if (item) {
        if (preferences().skippedUpdates().count(item->version().description()) != 0) {
            return;
        }
        m_attempts = 0;
        std::weak_ptr<UpdateChecker*> weak = m_self;
        plat::dispatch_async(plat::dispatch_get_main_queue(), [weak, item] {
            auto self = weak.lock();
            if (self && *self && (*self)->m_handler) {
                (*self)->m_handler(*item);
            }
        });
        return;
    }
    if (failed && m_attempts < kMaximumRetries) {
        plat::syslog(plat::LOG_NOTICE, "Rescheduling update check in two seconds.");
        // This replaces the regular timer; the retry's own checkUpdate arms a regular one again.
        scheduleCheck(plat::NSDateNowSince1970(), kRetryDelay);
        ++m_attempts;
    }
}

void UpdateChecker::scheduleCheck(double baseDate, std::optional<double> seconds) {
    std::weak_ptr<UpdateChecker*> weak = m_self;
    auto timer = plat::NSTimer::timerWithFireDate(baseDate + seconds.value_or(m_interval), 0, false,
                                                  [weak](plat::NSTimer&) {
                                                      auto self = weak.lock();
                                                      if (self && *self) {
                                                          (*self)->checkUpdate(nullptr);
                                                      }
                                                  });
    plat::NSRunLoop::mainRunLoop().addTimer(timer, plat::NSRunLoopCommonModes);
    // When a timer's closure led here, the replaced timer is the one now firing; the local pointer
    // keeps it alive until it is invalidated.
    std::shared_ptr<plat::NSTimer> previous = std::exchange(m_timer, std::move(timer));
    if (previous) {
        previous->invalidate();
    }
}

}  // namespace app
