// The daily update check on a fake clock, with a scripted service: when it
// asks, what it stores, what it offers and how it retries. Then once over
// the user-center stand-in on the real clock.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/shell/app_delegate.h"
#include "app/shell/update_checker.h"
#include "app/ui/app_preferences.h"
#include "appkit/ns_application.h"
#include "appkit/ns_timer.h"
#include "appkit/ns_user_defaults.h"
#include "cf/cf_date.h"
#include "clock/clock.h"
#include "dispatch/dispatch.h"
#include "mach/mach.h"
#include "runloop/runloop.h"
#include "testing/eventually.h"
#include "testing/test_machine.h"

extern char** environ;

namespace app {
namespace {

using namespace std::chrono_literals;
constexpr double kDay = 86400;

// Serves the main queue until everything posted so far, and what that
// posted in turn, has run.
void DrainMainQueue() {
    for (int round = 0; round < 3; ++round) {
        bool done = false;
        plat::dispatch_async(plat::dispatch_get_main_queue(), [&done] { done = true; });
        ASSERT_TRUE(plat::dispatch::RunMainQueueUntil([&] { return done; }, 30s));
    }
}

// One scripted answer: an offered version (or none) and whether it failed.
struct Answer {
    std::optional<std::string> version;
    bool error = false;
};

class UpdateCheck : public ::testing::Test {
protected:
    void SetUp() override { Make(); }
    void TearDown() override {
        m_checker.reset();
        EXPECT_EQ(plat::NSRunLoop::mainRunLoop().timerCount(), 0u);
    }

    void Make() {
        m_checker = std::make_unique<UpdateChecker>(kDay, [this](const VUUpdateItem& item) {
            m_offered.push_back(item.version().description());
        });
        m_checker->setPreferences(&m_prefs);
        m_checker->setUpdateRequest([this](bool showUnpublished, const std::string& locale,
                                           KaServerConnection::UpdateCompletion completion) {
            m_requests.push_back(Elapsed());
            m_showUnpublished = showUnpublished;
            m_locale = locale;
            Answer answer = m_answers.empty() ? Answer{} : m_answers.front();
            if (!m_answers.empty()) {
                m_answers.pop_front();
            }
            plat::dispatch_async(plat::dispatch_get_main_queue(), [this, answer, completion] {
                std::shared_ptr<KaUpdateInformation> info;
                if (answer.version) {
                    info = KaUpdateInformation::make(
                        {*answer.version, "<p>new</p>", "https://127.0.0.1/LarkspanX.pkg"});
                }
                completion(info, answer.error ? MakeKaError(kKaProviderErrorDomain, 1) : KaError());
                // The handler runs in a later turn, never inside the answer.
                m_offeredInsideAnswer += int(m_offered.size()) - m_offeredBefore;
                m_offeredBefore = int(m_offered.size());
            });
        });
    }

    // Seconds since the test began, on the fake clock.
    double Elapsed() const { return plat::NSDateNowSince1970() - m_start; }

    // The checker's pending check, in seconds since the test began.
    double Due() const {
        const auto& timer = m_checker->updateCheckTimer();
        EXPECT_TRUE(timer && timer->isValid());
        return timer ? timer->fireDate() - m_start : NAN;
    }

    void Pump() {
        for (int i = 0; i < 3; ++i) {
            plat::CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, false);
            DrainMainQueue();
        }
        m_offeredBefore = int(m_offered.size());
    }

    // Moves the clock to `seconds` since the test began, stopping at every
    // check due on the way.
    void RunUntil(double seconds) {
        for (int guard = 0; guard < 1000; ++guard) {
            // Answers queued so far come first: they may move the check.
            Pump();
            const auto& timer = m_checker->updateCheckTimer();
            double next = seconds;
            // Within a millisecond counts as reached: each step overshoots
            // its date by a microsecond.
            if (timer && timer->isValid() && timer->fireDate() - m_start <= seconds + 1e-3) {
                next = timer->fireDate() - m_start;
            }
            const double step = next - Elapsed();
            if (step > 0) {
                // A microsecond past the date, so that rounding never leaves
                // the timer a hair short.
                m_clock.clock().Advance(plat::clock::Nanos(std::ceil(step * 1e9)) + 1000);
            }
            Pump();
            if (next >= seconds - 1e-3) {
                return;
            }
        }
        ADD_FAILURE() << "the checks never reached " << seconds;
    }

    void ExpectTimes(const std::vector<double>& want) const {
        ASSERT_EQ(m_requests.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) {
            EXPECT_NEAR(m_requests[i], want[i], 1e-3) << "request " << i;
        }
    }

    // "LastUpdateCheckDate", in seconds since the test began.
    std::optional<double> LastCheck() const {
        auto last = m_prefs.lastUpdateCheckDate();
        if (!last) {
            return std::nullopt;
        }
        return *last + plat::kCFAbsoluteTimeIntervalSince1970 - m_start;
    }
    void SetLastCheck(double secondsSinceStart) {
        m_prefs.setLastUpdateCheckDate(m_start + secondsSinceStart -
                                       plat::kCFAbsoluteTimeIntervalSince1970);
    }

    plat::testing::TestMachine m_machine;
    plat::clock::ScopedFakeClock m_clock;
    double m_start = plat::NSDateNowSince1970();
    plat::NSUserDefaults m_defaults{"com.example.updatecheck"};
    AppPreferences m_prefs{m_defaults};
    std::unique_ptr<UpdateChecker> m_checker;
    std::deque<Answer> m_answers;
    std::vector<double> m_requests;
    std::vector<std::string> m_offered;
    int m_offeredBefore = 0;
    int m_offeredInsideAnswer = 0;
    bool m_showUnpublished = false;
    std::string m_locale;
};

TEST_F(UpdateCheck, WhenTheFirstChecksRun) {
    const struct {
        const char* what;
        std::optional<double> last;  // since the test began; none: never checked
        bool disabled;
        bool asksAtOnce;
        double due;  // the pending check after start
    } cases[] = {
        {"first launch", std::nullopt, false, true, kDay},
        {"23 hours ago", -23 * 3600.0, false, false, 3600},
        {"a day ago exactly", -kDay, false, true, kDay},
        {"two days ago", -2 * kDay, false, true, kDay},
        // The clock was set back: the date must not hold checks back.
        {"five hours ahead", 5 * 3600.0, false, true, kDay},
        {"a year ahead", 365 * kDay, false, true, kDay},
        {"disabled, first launch", std::nullopt, true, false, kDay},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        m_checker.reset();
        m_requests.clear();
        m_defaults.removeObjectForKey("LastUpdateCheckDate");
        m_start = plat::NSDateNowSince1970();
        if (c.last) {
            SetLastCheck(*c.last);
        }
        m_prefs.setUpdateCheckDisabled(c.disabled);
        Make();

        m_checker->start();
        Pump();
        EXPECT_EQ(m_requests.size(), c.asksAtOnce ? 1u : 0u);
        EXPECT_NEAR(Due(), c.due, 1e-3);
        if (c.asksAtOnce || c.disabled) {
            // A check ran: it stored now, the date to count the day from.
            ASSERT_TRUE(LastCheck());
            EXPECT_NEAR(*LastCheck(), 0, 1e-3);
        } else {
            EXPECT_NEAR(*LastCheck(), *c.last, 1e-3);
        }
        EXPECT_EQ(plat::NSRunLoop::mainRunLoop().timerCount(), 1u);

        // Nothing more until the pending check, which asks unless disabled.
        RunUntil(c.due - 1);
        EXPECT_EQ(m_requests.size(), c.asksAtOnce ? 1u : 0u);
        RunUntil(c.due);
        EXPECT_EQ(m_requests.size(), c.disabled ? 0u : (c.asksAtOnce ? 2u : 1u));
        ASSERT_TRUE(LastCheck());
        EXPECT_NEAR(*LastCheck(), c.due, 1e-3);
        EXPECT_NEAR(Due(), c.due + kDay, 1e-3);
    }
    m_prefs.setUpdateCheckDisabled(false);
}

TEST_F(UpdateCheck, TheRequestCarriesTheSettingsAndTheLocale) {
    plat::NSUserDefaults global{std::string(plat::NSGlobalDomain)};
    const struct {
        std::optional<std::string> locale;
        std::optional<std::vector<std::string>> languages;
        bool unpublished;
        const char* code;
    } cases[] = {
        {"de_DE", std::nullopt, false, "de"},
        {"fr_CA@calendar=gregorian", std::vector<std::string>{"en"}, true, "fr"},
        {std::nullopt, std::vector<std::string>{"pt-BR", "en"}, false, "pt"},
        {"", std::vector<std::string>{"ja"}, false, "ja"},
        {std::nullopt, std::nullopt, true, "en"},
        {std::nullopt, std::vector<std::string>{}, false, "en"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        global.removeObjectForKey("AppleLocale");
        global.removeObjectForKey("AppleLanguages");
        if (c.locale) {
            global.setString(*c.locale, "AppleLocale");
        }
        if (c.languages) {
            global.setStringArray(*c.languages, "AppleLanguages");
        }
        m_defaults.setBool(c.unpublished, "ShowUnpublishedUpdates");
        m_checker->checkUpdate(nullptr);
        Pump();
        EXPECT_EQ(m_locale, c.code);
        EXPECT_EQ(m_showUnpublished, c.unpublished);
    }
}

TEST_F(UpdateCheck, SkippedVersionsAreNotOfferedInAnySpelling) {
    m_prefs.setSkippedUpdates({"1.2.3"});
    m_answers = {{"01.2.3"}, {"+1.2.3"}, {"1.2.4"}};
    m_checker->start();
    Pump();
    EXPECT_TRUE(m_offered.empty());
    RunUntil(kDay);
    EXPECT_TRUE(m_offered.empty());
    RunUntil(2 * kDay);
    EXPECT_EQ(m_offered, std::vector<std::string>{"1.2.4"});
    EXPECT_EQ(m_offeredInsideAnswer, 0);
    EXPECT_EQ(m_requests.size(), 3u);
    // A skipped offer is no failure: nothing was retried in between.
    EXPECT_EQ(m_checker->attempts(), 0);
}

TEST_F(UpdateCheck, FailuresAreRetriedFiveTimesPerRunUntilAnOffer) {
    for (int i = 0; i < 7; ++i) {
        m_answers.push_back({std::nullopt, true});
    }
    m_checker->start();
    RunUntil(100);
    ExpectTimes({0, 2, 4, 6, 8, 10});
    EXPECT_EQ(m_checker->attempts(), 5);
    // The last retry put the regular check back in place.
    EXPECT_NEAR(Due(), 10 + kDay, 1e-3);
    EXPECT_EQ(plat::NSRunLoop::mainRunLoop().timerCount(), 1u);

    // A failure on the next day is not retried at all.
    RunUntil(10 + kDay + 100);
    ASSERT_EQ(m_requests.size(), 7u);
    EXPECT_NEAR(m_requests.back(), 10 + kDay, 1e-3);
    EXPECT_NEAR(Due(), 10 + 2 * kDay, 1e-3);

    // An offer gives the retries back.
    m_answers = {{"2.0.0"}, {std::nullopt, true}, {std::nullopt, false}};
    RunUntil(10 + 2 * kDay);
    EXPECT_EQ(m_offered, std::vector<std::string>{"2.0.0"});
    EXPECT_EQ(m_checker->attempts(), 0);
    RunUntil(10 + 3 * kDay + 100);
    EXPECT_EQ(m_requests.size(), 10u);
    EXPECT_NEAR(m_requests[8], 10 + 3 * kDay, 1e-3);
    EXPECT_NEAR(m_requests[9], 12 + 3 * kDay, 1e-3);
    EXPECT_EQ(m_checker->attempts(), 1);
}

TEST_F(UpdateCheck, AnswersWithoutAnUpdateChangeNothing) {
    const struct {
        const char* what;
        Answer answer;
        bool retried;
    } cases[] = {
        {"no update", {std::nullopt, false}, false},
        {"a version that does not parse", {"1.2", false}, false},
        {"a version with blanks", {" 1.2.3", false}, false},
        // Failed as well: the error decides.
        {"a version that does not parse, and an error", {"v2", true}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        m_checker.reset();
        m_requests.clear();
        m_start = plat::NSDateNowSince1970();
        Make();
        m_answers = {c.answer};
        m_checker->checkUpdate(nullptr);
        Pump();
        EXPECT_TRUE(m_offered.empty());
        EXPECT_EQ(m_checker->attempts(), c.retried ? 1 : 0);
        EXPECT_NEAR(Due(), c.retried ? 2 : kDay, 1e-3);
    }
}

TEST_F(UpdateCheck, ACheckerGoneBeforeItsAnswerLeavesNothingBehind) {
    m_answers = {{"3.0.0"}};
    m_checker->checkUpdate(nullptr);
    // The answer is queued; the checker goes first.
    m_checker.reset();
    EXPECT_EQ(plat::NSRunLoop::mainRunLoop().timerCount(), 0u);
    DrainMainQueue();
    EXPECT_TRUE(m_offered.empty());
}

TEST_F(UpdateCheck, SchedulingReplacesThePendingCheck) {
    m_checker->scheduleCheck(m_start, 50.0);
    auto first = m_checker->updateCheckTimer();
    m_checker->scheduleCheck(m_start + 10, std::nullopt);
    EXPECT_FALSE(first->isValid());
    EXPECT_NEAR(Due(), 10 + kDay, 1e-3);
    EXPECT_EQ(plat::NSRunLoop::mainRunLoop().timerCount(), 1u);
    RunUntil(100);
    EXPECT_TRUE(m_requests.empty());
}

// The shared connection's request, here over a connection of its own to the
// user-center stand-in (simmac_usercenterd on a machine of its own), on the
// real clock.
class UpdateCheckOverTheService : public ::testing::Test {
protected:
    static constexpr char kServiceName[] = "com.veridan-software.usercenter";

    void SetUp() override {
        const std::string log = m_machine / "usercenterd.out";
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_addopen(&files, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0600);
        posix_spawn_file_actions_adddup2(&files, 1, 2);
        char* argv[] = {const_cast<char*>(USERCENTERD), nullptr};
        ASSERT_EQ(posix_spawn(&m_daemon, argv[0], &files, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&files);
        ASSERT_TRUE(plat::testing::Eventually([] {
            plat::mach_port_t probe = plat::MACH_PORT_NULL;
            if (plat::bootstrap_look_up(plat::bootstrap_port, kServiceName, &probe) !=
                plat::KERN_SUCCESS) {
                return false;
            }
            plat::mach_port_deallocate(plat::mach_task_self(), probe);
            return true;
        })) << m_machine.ReadFile("usercenterd.out");
    }
    void TearDown() override {
        if (m_daemon > 0) {
            ::kill(m_daemon, SIGKILL);
            int status = 0;
            ::waitpid(m_daemon, &status, 0);
        }
    }

    std::unique_ptr<KaServerConnection> Connect() {
        return std::make_unique<KaServerConnection>(
            [](KaError* error) -> plat::mach_port_name_t {
                plat::mach_port_t port = plat::MACH_PORT_NULL;
                if (plat::bootstrap_look_up(plat::bootstrap_port, kServiceName, &port) !=
                    plat::KERN_SUCCESS) {
                    *error = MakeKaError(kKaProviderErrorDomain, 1);
                    return plat::MACH_PORT_NULL;
                }
                return port;
            },
            "test.updatecheck");
    }

    plat::testing::TestMachine m_machine;
    pid_t m_daemon = -1;
};

TEST_F(UpdateCheckOverTheService, AnOfferOfTheServiceReachesTheHandler) {
    m_machine.WriteFile("run/usercenter.json", R"({"record_requests": true,
               "update": {"version": "2.1.0", "banner": "<p>New</p>",
                          "link": "https://127.0.0.1/LarkspanX-2.1.0.pkg"}})");
    auto connection = Connect();
    plat::NSUserDefaults defaults{"com.example.updatecheck"};
    AppPreferences prefs{defaults};
    std::vector<std::string> offered;
    UpdateChecker checker(kDay, [&](const VUUpdateItem& item) {
        offered.push_back(item.version().description() + " " + item.downloadURLText());
    });
    checker.setPreferences(&prefs);
    checker.setUpdateRequest([&](bool showUnpublished, const std::string& locale,
                                 KaServerConnection::UpdateCompletion completion) {
        connection->getUpdateInformation(showUnpublished, locale, std::move(completion));
    });
    checker.start();
    ASSERT_TRUE(plat::dispatch::RunMainQueueUntil([&] { return !offered.empty(); }, 30s));
    EXPECT_EQ(offered, std::vector<std::string>{"2.1.0 https://127.0.0.1/LarkspanX-2.1.0.pkg"});
    // One request of the update kind reached the service.
    const std::string recorded = m_machine.ReadFile("run/usercenter-requests.jsonl");
    EXPECT_EQ(std::count(recorded.begin(), recorded.end(), '\n'), 1) << recorded;
    EXPECT_NE(recorded.find("\"id\":211"), std::string::npos) << recorded;
    EXPECT_TRUE(prefs.lastUpdateCheckDate());
}

}  // namespace
}  // namespace app

namespace app {
namespace {

// The delegate's handler: an offer that comes before the main window exists
// makes none and shows nothing.
TEST(AvailableUpdate, WithoutAMainWindowIsDropped) {
    plat::testing::TestMachine machine;
    AppDelegate delegate;
    auto info = KaUpdateInformation::make({"2.1.0", "<p>new</p>", "https://127.0.0.1/u.pkg"});
    ASSERT_TRUE(info);
    auto item = VUUpdateItem::make(*info);
    ASSERT_TRUE(item);
    const size_t windows = NSApp->windows().size();
    delegate.handleAvailableUpdate(*item);
    DrainMainQueue();
    EXPECT_FALSE(delegate.hasMainWindowController());
    EXPECT_EQ(NSApp->windows().size(), windows);
}

}  // namespace
}  // namespace app
