// The command server against the test application over the Mach stand-in,
// in this process, over the recording fake engine.
#include "helper/command_server.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <atomic>
#include <condition_variable>

#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "clock/clock.h"
#include "helper/tests/engine_test_support.h"
#include "helper/tools/app_client.h"
#include "security/security.h"

namespace helper_test {
using namespace app_client;
namespace {

using namespace std::chrono_literals;

// Looks at id and value only, not at order or region. A test that cares about either reads the
// event list itself.
bool Has(const std::vector<Event>& events, int32_t id, uint32_t value) {
    for (const auto& e : events) {
        if (e.id == id && e.value == value) {
            return true;
        }
    }
    return false;
}

// Fixture with one server and one client in the same process. The server's queue is the main
// queue, which moves only while a test pumps it, so between pumps a test can check the server's
// state without racing that queue.
class ServerTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        // The disk must be there before the engine starts below. It is the one disk record the
        // state blob is later expected to hold.
        fake_engine::addBootCampDisk();
        fake_engine::table().texts[0] = "The operation completed.";
        lkServerHooks hooks;
        // Notes the code and returns, where a real exit would not. Server code after an exit
        // therefore goes on running here, and tests compare the whole list to catch a second exit.
        hooks.exit = [this](int code) { m_exits.push_back(code); };
        hooks.unloadKernelExtension = [this] { ++m_unloads; };
        // One call brings both catalogue paths, so each accepted language adds two entries to
        // m_catalogues.
        hooks.loadTranslator = [this](const char* a, const char* b) {
            m_catalogues.push_back(a);
            m_catalogues.push_back(b);
            return 1;
        };
        // With the flag set the hook stays as lkServerHooks made it, and the server's own sender
        // check decides.
        if (!m_realSenderCheck) {
            hooks.checkSender = [](const plat::audit_token_t&) { return 0; };
        }
        hooks.bundlePathOf = [](const plat::audit_token_t&) {
            return std::optional<std::string>("/Applications/Tester.app");
        };
        m_server = std::make_unique<lkServer>(m_engine, hooks);
        m_server->setQueue(mcom::dispatch::Queue::Main());
        // The server's port starts with a receive right. The client sends from this same task, so
        // it needs a send right, which is added under the same port name.
        ASSERT_EQ(plat::mach_port_insert_right(plat::mach_task_self(), m_server->port(),
                                               m_server->port(), plat::MACH_MSG_TYPE_MAKE_SEND),
                  plat::KERN_SUCCESS);
        m_app = std::make_unique<Application>(m_server->port());
        m_server->initEngineWhenIdle();
        // Tests start from the idle state. If it is not reached, the fatal failure keeps the test
        // body from running.
        ASSERT_TRUE(Pump([&] { return m_server->state() == kStateIdle; }));
    }

    // Client first, then server, and only then the engine fixture, since the server was built on
    // m_engine.
    void TearDown() override {
        m_app.reset();
        m_server.reset();
        EngineTest::TearDown();
    }

    // Serves the main queue until done returns true or kWait has passed. The condition can be
    // evaluated many times, so one that notes a time must do so on the first hit only.
    bool Pump(const std::function<bool()>& done) {
        return plat::dispatch::RunMainQueueUntil(done, kWait);
    }

    // Runs a request on a thread of its own while the main queue is served.
    int32_t Call(const std::function<int32_t()>& request) {
        // The request blocks for its reply, and the reply comes from the main queue. Called
        // directly from the test it would wait for itself.
        std::atomic<bool> done = false;
        int32_t code = 1;
        std::thread t([&] {
            code = request();
            // Set after the code is stored, so the pump cannot stop before there is a result.
            done = true;
        });
        // An EXPECT, not an ASSERT: returning here would destroy a joinable thread, which ends the
        // whole process.
        EXPECT_TRUE(Pump([&] { return done.load(); }));
        t.join();
        return code;
    }

    // Holds the engine's queue until Release.
    void Hold() {
        // The block occupies the engine's queue, so an operation queued after it stays pending and
        // the server stays busy. Waiting on a flag also covers a Release that comes before the
        // block has started. The flag is not reset, so Hold works once per test.
        plat::dispatch_async(m_engine.queue(), [this] {
            std::unique_lock lock(m_gateMutex);
            m_gate.wait(lock, [this] { return m_released; });
        });
    }
    void Release() {
        {
            // Changing the flag under the mutex keeps the waiter from missing the notification
            // between its check and its sleep.
            std::lock_guard lock(m_gateMutex);
            m_released = true;
        }
        m_gate.notify_all();
    }

    // Read once, in SetUp. A derived fixture has to set it before calling ServerTest::SetUp.
    bool m_realSenderCheck = false;
    std::unique_ptr<lkServer> m_server;
    std::unique_ptr<Application> m_app;
    std::vector<int> m_exits;
    int m_unloads = 0;
    std::vector<std::string> m_catalogues;
    std::mutex m_gateMutex;
    std::condition_variable m_gate;
    bool m_released = false;
};

TEST_F(ServerTest, DelegateGetsTheStatesWithTheBlobsBytes) {
    Delegate app;
    EXPECT_EQ(Call([&] { return m_app->setDelegate(app.port()); }), 0);
    ASSERT_TRUE(Pump([&] { return Has(app.events(), 100, kStateIdle); }));
    const std::vector<uint8_t> blob = buildStateBlob(m_engine);
    ASSERT_EQ(blob.size(), sizeof(lkStateHeader) + sizeof(lkDiskRecord));
    EXPECT_EQ(app.events().back().region, blob);

    EXPECT_EQ(Call([&] { return m_app->reload(); }), 0);
    // One event came from setDelegate and the reload adds two, initialising and idle. Waiting for
    // all three matters because the checks below go by index.
    ASSERT_TRUE(Pump([&] { return m_server->state() == kStateIdle && app.events().size() >= 3; }));
    const auto events = app.events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[1].id, 100);
    EXPECT_EQ(events[1].value, kStateInitialising);
    EXPECT_TRUE(events[1].region.empty()) << "no blob outside the idle state";
    EXPECT_EQ(events[2].value, kStateIdle);
    EXPECT_EQ(events[2].region, buildStateBlob(m_engine));
}

// Each request must be refused with its own code and leave state, delegate, exits and engine log
// as they were.
TEST_F(ServerTest, MalformedAndUnknownRequests) {
    Delegate app;
    const std::string big(2000, 'a');
    // The cases run in order against one server, so a refusal that left it stuck would show up in
    // the next case.
    struct Case {
        const char* what;
        std::function<int32_t()> request;
        int32_t expected;
    } cases[] = {
        {"101 of size 48",
         [&] {
             // A 24-byte header, a 4-byte descriptor count, one 16-byte memory descriptor and 4
             // bytes of data make 48.
             auto m = Application::withTexts(101, {"disk0s2"}, 4);
             return m_app->raw(m);
         },
         plat::MIG_BAD_ARGUMENTS},
        {"101 with two descriptors",
         [&] {
             // Two texts make two descriptors, where 101 takes one.
             return m_app->raw(Application::withTexts(101, {"disk0s2", "x"}, 0));
         },
         plat::MIG_BAD_ARGUMENTS},
        {"100 with a send-once right",
         [&] { return m_app->setDelegate(app.port(), plat::MACH_MSG_TYPE_MAKE_SEND_ONCE); },
         plat::MIG_BAD_ARGUMENTS},
        {"103 with a region of 2000 bytes",
         [&] { return m_app->createRecovery(big, "app", "sip", 0); }, plat::MIG_BAD_ARGUMENTS},
        {"101 with a name of 64 bytes", [&] { return m_app->resize(std::string(64, 'd'), 1); },
         plat::MIG_BAD_ARGUMENTS},
        {"105 with a NUL inside", [&] { return m_app->saveLogs(std::string("/tmp/a\0b", 8)); },
         plat::MIG_BAD_ARGUMENTS},
        {"106 complex", [&] { return m_app->raw(Application::withTexts(106, {}, 0)); },
         plat::MIG_BAD_ARGUMENTS},
        {"110", [&] { return m_app->simple(110, 24); }, plat::MIG_BAD_ID},
        {"108 with no user-center service", [&] { return m_app->simple(108, 24); },
         plat::BOOTSTRAP_UNKNOWN_SERVICE},
        {"108 of size 28", [&] { return m_app->simple(108, 28); }, plat::MIG_BAD_ARGUMENTS},
        {"a message past the buffer", [&] { return m_app->simple(109, 200); },
         plat::MIG_SERVER_DIED},
    };
    // Counted after the engine's start, which may have logged events of its own. Only what the
    // requests add would change it.
    const size_t acts = fake_engine::log().events.size();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Call(c.request), c.expected);
    }
    EXPECT_EQ(m_server->state(), kStateIdle);
    EXPECT_FALSE(m_server->hasDelegate());
    // Only the send-once right of the refused 100, destroyed with it.
    for (const auto& e : app.events()) {
        EXPECT_EQ(e.id, plat::MACH_NOTIFY_SEND_ONCE);
    }
    EXPECT_TRUE(m_exits.empty());
    EXPECT_EQ(fake_engine::log().events.size(), acts) << "no engine call";
}

// A reply of 0 does not tell the client whether its command ran. The server gives it both to the
// resize that starts and to those it drops while busy, so the test looks at the state and the
// engine log instead.
TEST_F(ServerTest, ACommandOutsideTheIdleStateIsDroppedWithZero) {
    Delegate app;
    EXPECT_EQ(Call([&] { return m_app->setDelegate(app.port()); }), 0);
    Hold();
    // 30ull << 30 is 32212254720, more than 32 bits can hold, hence the ull suffix.
    EXPECT_EQ(Call([&] { return m_app->resize("disk0s2", 30ull << 30); }), 0);
    EXPECT_EQ(m_server->state(), kStateBusy);
    // Taken while the engine's queue is held, so the pending resize cannot add to the log during
    // the loop.
    const size_t acts = fake_engine::log().events.size();
    for (auto request : std::vector<std::function<int32_t()>>{
             [&] { return m_app->resize("disk0s2", 25ull << 30); },
             [&] { return m_app->fixLayout("disk0"); },
             [&] { return m_app->createRecovery("disk1", "a", "b", 1); },
             [&] { return m_app->setBootable("disk1s2"); },
             [&] { return m_app->saveLogs("/Users/x/logs.tgz"); },
             [&] { return m_app->reload(); },
             [&] { return m_app->close(); },
         }) {
        EXPECT_EQ(Call(request), 0);
        // Checked after each request, as a dropped one must not end the busy state of the resize
        // still pending.
        EXPECT_EQ(m_server->state(), kStateBusy);
    }
    EXPECT_TRUE(m_exits.empty());
    EXPECT_EQ(fake_engine::log().events.size(), acts);
    Release();
    // The held resize still completes with code 0: the dropped commands did not disturb it.
    ASSERT_TRUE(Pump([&] { return m_server->state() == kStateIdle && Has(app.events(), 102, 0); }));
}

TEST_F(ServerTest, AResizeStreamsProgressThenItsResultThenTheStates) {
    Delegate app;
    EXPECT_EQ(Call([&] { return m_app->setDelegate(app.port()); }), 0);
    EXPECT_EQ(Call([&] { return m_app->resize("disk0s2", 30ull << 30); }), 0);
    // The idle state sent on setDelegate already matches the check of the last event. Asking for a
    // 102 as well makes the wait last until the resize has gone through.
    ASSERT_TRUE(Pump([&] {
        auto e = app.events();
        return m_server->state() == kStateIdle && !e.empty() && e.back().id == 100 &&
               e.back().value == kStateIdle && Has(e, 102, 0);
    }));
    const auto events = app.events();
    std::vector<int32_t> ids;
    size_t result = 0;
    for (size_t i = 0; i < events.size(); ++i) {
        // Folds runs of the same id into one entry, since the number of progress messages is not
        // settled. Ids 100 100 101 101 102 100 100 become 100 101 102 100.
        if (ids.empty() || ids.back() != events[i].id) {
            ids.push_back(events[i].id);
        }
        if (events[i].id == 102) {
            // Keeps the index of the 102. It would stay 0 if there were none, but then the
            // comparison of ids below fails too.
            result = i;
        }
    }
    EXPECT_EQ(ids, (std::vector<int32_t>{100, 101, 102, 100}));
    EXPECT_EQ(events[1].value, kStateBusy);
    EXPECT_EQ(events[result].value, 0u);
    // Built from the exact region, so a trailing NUL in the message would make the texts differ.
    EXPECT_EQ(std::string(events[result].region.begin(), events[result].region.end()),
              m_engine.resultText(0));
    // After an operation the engine is read again, so initialising comes before the final idle
    // state with its new blob.
    EXPECT_EQ(events[result + 1].value, kStateInitialising);
    EXPECT_EQ(events.back().region, buildStateBlob(m_engine));
}

// The reply of 0 only says that the operation was taken. Its failure arrives later in a 102
// message with the engine's code.
TEST_F(ServerTest, OperationsCompleteWithTheirCode) {
    Delegate app;
    EXPECT_EQ(Call([&] { return m_app->setDelegate(app.port()); }), 0);
    EXPECT_EQ(Call([&] { return m_app->createRecovery("disk1", "app", "sip", 1); }), 0);
    ASSERT_TRUE(Pump([&] {
        return m_server->state() == kStateIdle && Has(app.events(), 102, orvact::kBadParameter);
    }));
    // The engine knows no disk1.
    EXPECT_EQ(Call([&] { return m_app->setBootable("disk1"); }), 0);
    // The earlier 102 is still in the list but carries another code, so it cannot end this wait.
    ASSERT_TRUE(Pump([&] {
        return m_server->state() == kStateIdle && Has(app.events(), 102, orvact::kObjectNotFound);
    }));
}

TEST_F(ServerTest, SavedLogsAreAnsweredOnceTheArchiveIsThereAndOnlyWhereTheCallerMayWrite) {
    ORV_REQUIRE_TOOL("tar", "gzip");
    const std::string home = m_machine / "root/Users/tester";
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(m_machine / "root/Users/other");
    // The caller's uid is the test's own, so a folder owned by the next uid is one that belongs to
    // somebody else. Giving it away needs the privilege to chown.
    ASSERT_EQ(::chown((m_machine / "root/Users/other").c_str(), ::geteuid() + 1, ::getegid()), 0);
    // The link leads to the caller's own folder, where saving is allowed. A refusal is therefore
    // due to the link itself.
    std::filesystem::create_symlink(home, m_machine / "root/Users/linked");
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const int32_t saved = Call([&] { return m_app->saveLogs("/Users/tester/logs.tgz"); });
    // The reply comes when the work is done: the archive is there by then.
    struct stat st {};
    // Looked at before any other request runs. With lstat a symbolic link in place of the archive
    // would not pass for it.
    const bool there = ::lstat((home + "/logs.tgz").c_str(), &st) == 0;
    // The first entry depends on the archive saved just above: an existing file is refused with
    // EEXIST, not overwritten. The order of save and refusals therefore matters.
    const struct {
        const char* path;
        int error;
    } refusals[] = {
        {"/Users/tester/logs.tgz", EEXIST},
        {"/Users/other/logs.tgz", EPERM},
        {"/Users/linked/logs.tgz", ELOOP},
        {"/Users/missing/logs.tgz", ENOENT},
        {"logs.tgz", EINVAL},
    };
    // Codes are collected first and checked after the capture has ended. A failure reported in
    // between would disappear into the captured output.
    std::vector<int32_t> codes;
    for (const auto& r : refusals) {
        codes.push_back(Call([&] { return m_app->saveLogs(r.path); }));
    }
    ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(saved, 0) << err;
    ASSERT_TRUE(there) << err;
    // The mask takes in the setuid, setgid and sticky bits too, so exactly read and write for the
    // owner is accepted.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    for (size_t i = 0; i < codes.size(); ++i) {
        // The errno is or-ed into kSaveLogsFailed, so the client can tell why the save was
        // refused.
        EXPECT_EQ(codes[i], kSaveLogsFailed | refusals[i].error) << refusals[i].path;
    }
    // A refusal must not leave an empty or partial file behind.
    EXPECT_TRUE(std::filesystem::is_empty(m_machine / "root/Users/other"));
    EXPECT_EQ(m_server->state(), kStateIdle);
    EXPECT_FALSE(m_server->savingLogs());
}

TEST_F(ServerTest, LanguageCatalogues) {
    EXPECT_EQ(Call([&] { return m_app->setLanguage("de"); }), 0);
    // Both catalogues come from the sender's bundle path, which the bundlePathOf hook supplies,
    // and the language code becomes part of the file name.
    EXPECT_EQ(m_catalogues, (std::vector<std::string>{
                                "/Applications/Tester.app/Contents/Resources/lang/zodure_de.qm",
                                "/Applications/Tester.app/Contents/Resources/lang/vozd_de.qm"}));
    EXPECT_EQ(Call([&] { return m_app->setLanguage("pt_BR"); }), 0);
    // The code ends up in a path, so separators, dots and an embedded NUL are refused, along with
    // parts that are too short or too long. The explicit length 4 keeps the NUL and the x behind
    // it in the string.
    for (const std::string& bad :
         std::vector<std::string>{"../x", std::string("de\0x", 4), "d", "deutsch", "de/x", "de_",
                                  "de_B", "de_ABCDEFGHI", ""}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(Call([&] { return m_app->setLanguage(bad); }), plat::MIG_BAD_ARGUMENTS);
    }
    // Two for de and two for pt_BR; the refused codes added nothing.
    EXPECT_EQ(m_catalogues.size(), 4u);

    // A catalogue that leads out of the bundle's lang/ is not loaded.
    const std::string lang = m_machine / "root/Applications/Tester.app/Contents/Resources/lang";
    std::filesystem::create_directories(lang);
    // The code fr is well formed, so here the refusal comes from where the link leads. One bad
    // catalogue is enough to keep both from loading.
    std::filesystem::create_symlink("/etc/passwd", lang + "/zodure_fr.qm");
    EXPECT_EQ(Call([&] { return m_app->setLanguage("fr"); }), plat::MIG_BAD_ARGUMENTS);
    EXPECT_EQ(m_catalogues.size(), 4u);
}

TEST_F(ServerTest, CloseInTheIdleStateEndsTheProcessWithoutReply) {
    // With no reply sent, the client gets MIG_SERVER_DIED. That is the expected outcome of a
    // close, not an error.
    EXPECT_EQ(Call([&] { return m_app->close(); }), plat::MIG_SERVER_DIED);
    EXPECT_EQ(m_exits, std::vector<int>{0});
}

TEST_F(ServerTest, ASecondDelegateReplacesTheFirstAndIsWarnedAgain) {
    // Set before any delegate exists, so the warning has to be kept for each one that attaches.
    m_server->setApprovalPending(true);
    Delegate first;
    Delegate second;
    EXPECT_EQ(Call([&] { return m_app->setDelegate(first.port()); }), 0);
    ASSERT_TRUE(Pump([&] { return Has(first.events(), 100, kStateIdle); }));
    EXPECT_EQ(Call([&] { return m_app->setDelegate(second.port()); }), 0);
    ASSERT_TRUE(Pump([&] { return Has(second.events(), 100, kStateIdle); }));
    // The 103 comes ahead of the first state message, for the second delegate just as for the
    // first.
    EXPECT_EQ(first.events().front().id, 103);
    EXPECT_EQ(second.events().front().id, 103);
    // The first one's end is no longer the server's business.
    first.kill();
    // The condition is never true, so this serves the queue for the full 300 ms. A notice of the
    // first delegate's death would be handled in that time and would clear the second if it were
    // taken for it.
    plat::dispatch::RunMainQueueUntil([] { return false; }, 300ms);
    EXPECT_TRUE(m_server->hasDelegate());
}

// Searches again one character after each hit, so overlapping matches count: "aa" occurs twice in
// "aaa".
size_t Count(const std::string& text, const std::string& line) {
    size_t n = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
        ++n;
    }
    return n;
}

TEST_F(ServerTest, WithNoClientEverTheHelperExitsAfterTheDelay) {
    // Put in place before the timer is armed, so the ten seconds pass in fake time.
    plat::clock::ScopedFakeClock clock;
    const auto start = clock.Now();
    ::testing::internal::CaptureStderr();
    m_server->armNoClientExitTimer(10);
    plat::clock::Nanos at = 0;
    ASSERT_TRUE(Pump([&] {
        // Zero stands for not seen yet, which keeps the time of the first exit when the condition
        // is evaluated again.
        if (!m_exits.empty() && at == 0) {
            at = clock.Now();
        }
        return !m_exits.empty();
    }));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(m_exits, std::vector<int>{0});
    EXPECT_EQ(m_unloads, 1);
    // Not before the ten seconds are over, and less than one second late.
    EXPECT_GE(at - start, 10 * plat::clock::kSecond);
    EXPECT_LT(at - start, 11 * plat::clock::kSecond);
    EXPECT_EQ(Count(err, "no client: will exit in 10 seconds\n"), 1u) << err;
    EXPECT_EQ(Count(err, "no client: exit\n"), 1u) << err;
}

TEST_F(ServerTest, AnAttachedClientKeepsTheHelper) {
    Delegate app;
    // Attached before the fake clock is in place, because Call waits for another thread and fake
    // time could run ahead meanwhile.
    EXPECT_EQ(Call([&] { return m_app->setDelegate(app.port()); }), 0);
    plat::clock::ScopedFakeClock clock;
    const auto start = clock.Now();
    m_server->armNoClientExitTimer(10);
    // Three times the delay. Only the passing of time matters here, and the check is that no exit
    // was noted.
    Pump([&] { return clock.Now() - start > 30 * plat::clock::kSecond; });
    EXPECT_TRUE(m_exits.empty());
}

// A client that came and went while the start's timer ran: the helper waits
// its full delay from the loss, not the rest of the earlier one.
TEST_F(ServerTest, AClientLostJustBeforeAnEarlierTimerEndsGetsTheFullDelay) {
    plat::clock::ScopedFakeClock clock;
    ::testing::internal::CaptureStderr();
    // A client comes while the start's timer runs, on the main queue itself
    // so that the fake time cannot jump past the timer meanwhile.
    m_server->armNoClientExitTimer(10);
    auto app = std::make_unique<Delegate>();
    // No message carries the right to the server here, so the test makes the send right that
    // setDelegate is given.
    ASSERT_EQ(plat::mach_port_insert_right(plat::mach_task_self(), app->port(), app->port(),
                                           plat::MACH_MSG_TYPE_MAKE_SEND),
              plat::KERN_SUCCESS);
    m_server->setDelegate(app->port());
    ASSERT_TRUE(m_server->hasDelegate());
    // Leaves one second of the first timer. If that timer still counted, the helper would exit
    // about 1 s after the loss, at 10 s instead of 14.
    clock.clock().Advance(9 * plat::clock::kSecond);
    app->kill();
    // The loss is noticed on the main queue, so it needs pumping before the time of the loss can
    // be read.
    ASSERT_TRUE(Pump([&] { return !m_server->hasDelegate(); }));
    const auto lost = clock.Now();
    plat::clock::Nanos exited = 0;
    ASSERT_TRUE(Pump([&] {
        if (exited == 0 && !m_exits.empty()) {
            exited = clock.Now();
        }
        return exited != 0;
    }));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(m_exits, std::vector<int>{0});
    // A lost client is given 5 seconds, not the 10 the start's timer was armed with.
    EXPECT_GE(exited - lost, 5 * plat::clock::kSecond) << err;
    EXPECT_LT(exited - lost, 6 * plat::clock::kSecond) << err;
    EXPECT_EQ(Count(err, "no client: exit\n"), 1u) << err;
}

TEST_F(ServerTest, AKilledClientIsLostAndTheHelperExitsOnceIdleAgain) {
    auto app = std::make_unique<Delegate>();
    EXPECT_EQ(Call([&] { return m_app->setDelegate(app->port()); }), 0);
    ASSERT_TRUE(Pump([&] { return Has(app->events(), 100, kStateIdle); }));
    Hold();
    EXPECT_EQ(Call([&] { return m_app->resize("disk0s2", 30ull << 30); }), 0);
    ASSERT_EQ(m_server->state(), kStateBusy);

    // Installed after the last Call, so the requests above run in real time.
    plat::clock::ScopedFakeClock clock;
    const auto start = clock.Now();
    ::testing::internal::CaptureStderr();
    app->kill();
    ASSERT_TRUE(Pump([&] { return !m_server->hasDelegate(); }));
    // Busy for a while: the timer finds the helper busy and waits again.
    Pump([&] { return clock.Now() - start > 12 * plat::clock::kSecond; });
    EXPECT_TRUE(m_exits.empty());
    Release();
    plat::clock::Nanos idle = 0;
    plat::clock::Nanos exited = 0;
    ASSERT_TRUE(Pump([&] {
        // Idle is noted before the exit within one evaluation, so idle cannot be later than exited
        // even if both are first seen together.
        if (idle == 0 && m_server->state() == kStateIdle) {
            idle = clock.Now();
        }
        if (exited == 0 && !m_exits.empty()) {
            exited = clock.Now();
        }
        return exited != 0;
    }));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(m_exits, std::vector<int>{0});
    // Without this an idle state that was missed would leave 0 here and make the difference below
    // meaningless.
    EXPECT_NE(idle, 0);
    // The timer already running when the helper turns idle has at most its 5 seconds left, so the
    // exit may come sooner but not later.
    EXPECT_LE(exited - idle, 5 * plat::clock::kSecond);
    EXPECT_EQ(Count(err, "client lost\n"), 1u) << err;
    EXPECT_GE(Count(err, "no client: will exit in 5 seconds\n"), 3u) << err;
    EXPECT_EQ(Count(err, "no client: exit\n"), 1u) << err;
    EXPECT_LT(err.find("client lost"), err.find("no client: will exit in 5 seconds"));
}

TEST_F(ServerTest, ADelegateThatCannotBeWatchedEndsTheHelperAfterFiveTries) {
    ::testing::internal::CaptureStderr();
    // The number names no port of this task, so watching it fails. All tries happen inside this
    // call, which is why nothing is pumped before the checks.
    m_server->setDelegate(0x7777);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(Count(err, "failed to set delegate: 0x"), 5u) << err;
    // Code 1 tells this failure from the ordinary exits, which use 0.
    EXPECT_EQ(m_exits, std::vector<int>{1});
}

TEST_F(ServerTest, AnApplicationThatNeverAnswersCostsFiveSecondsAndTheStatesGoOn) {
    Delegate app;
    EXPECT_EQ(Call([&] { return m_app->setDelegate(app.port()); }), 0);
    ASSERT_TRUE(Pump([&] { return Has(app.events(), 100, kStateIdle); }));
    // Switched only after the first state was answered, so the reload's messages are the ones left
    // waiting.
    app.setAnswer(Answer::kNever);
    // The reply to 106 follows the state message the delegate never answers.
    m_app->setTimeout(30'000);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Call([&] { return m_app->reload(); }), 0);
    // 100 with state 0 waits its 5 s; the engine's start goes on behind it.
    ASSERT_TRUE(Pump([&] { return m_server->state() == kStateIdle; }));
    // Measured in real time, as no fake clock is installed. A delegate that does not answer costs
    // the wait but does not end the helper.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_TRUE(m_exits.empty());
}

TEST_F(ServerTest, DatedFoldersArePrivateToRoot) {
    std::filesystem::create_directories(m_machine / "root/tmp");
    const std::string made = lkServer::makeDatedDirectory("/tmp", "larkspan_x");
    ASSERT_FALSE(made.empty());
    EXPECT_EQ(made.rfind("/tmp/larkspan_x_", 0), 0u) << made;
    // The sample only lends its length: each part of the date and time has a set width, so the
    // length is the same on any day.
    EXPECT_EQ(made.size(), std::string("/tmp/larkspan_x_2026-12-29-174455").size()) << made;
    struct stat st {};
    ASSERT_EQ(::stat((m_machine / ("root" + made)).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // A missing base gives an empty string, which callers have to check for.
    EXPECT_TRUE(lkServer::makeDatedDirectory("/nonexistent-base", "larkspan_x").empty());
}

// Request 108 as the application sends it; the answer's id, size, complex
// bit and either its one port descriptor's right or its code.
struct ServicePortAnswer {
    // The zero defaults stay when no answer arrives, so the caller's check of the id fails in that
    // case.
    int32_t id = 0;
    uint32_t size = 0;
    bool complex = false;
    plat::mach_port_name_t right = plat::MACH_PORT_NULL;
    plat::mach_msg_type_name_t disposition = 0;
    int32_t code = 0;
};

// Talks Mach directly so that tests can see the reply's own layout. A right found in the answer
// belongs to the caller, who must use it up or release it.
ServicePortAnswer AskServicePort(plat::mach_port_name_t helper) {
    using namespace plat;
    ServicePortAnswer out;
    mach_port_name_t reply = MACH_PORT_NULL;
    EXPECT_EQ(mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &reply), KERN_SUCCESS);
    alignas(8) uint8_t buffer[128 + sizeof(mach_msg_audit_trailer_t)] = {};
    auto* h = reinterpret_cast<mach_msg_header_t*>(buffer);
    // Copying leaves the send right made in SetUp in place for later requests. The reply right is
    // good for one message.
    h->msgh_bits = MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, MACH_MSG_TYPE_MAKE_SEND_ONCE);
    h->msgh_size = sizeof(mach_msg_header_t);
    h->msgh_remote_port = helper;
    h->msgh_local_port = reply;
    h->msgh_id = 108;
    // Sends and then waits up to 10 seconds for the answer on the reply port, in one call.
    if (mach_msg(h, MACH_SEND_MSG | MACH_RCV_MSG | MACH_RCV_TIMEOUT, sizeof(mach_msg_header_t),
                 sizeof buffer, reply, 10000, MACH_PORT_NULL) == MACH_MSG_SUCCESS) {
        out.id = h->msgh_id;
        out.size = h->msgh_size;
        out.complex = MACH_MSGH_BITS_IS_COMPLEX(h->msgh_bits);
        // 24 bytes of header, 4 of descriptor count and a 12-byte port descriptor make 40, so the
        // descriptor starts at 28. A plain reply has its code right after the header, at 24.
        if (out.complex && out.size == 40) {
            mach_msg_port_descriptor_t d;
            std::memcpy(&d, buffer + 28, sizeof d);
            out.right = d.name;
            out.disposition = d.disposition;
        } else {
            std::memcpy(&out.code, buffer + 24, sizeof out.code);
        }
    }
    // Gives up the receive right, which destroys the reply port. Without it each request would
    // leave one behind.
    mach_port_mod_refs(mach_task_self(), reply, MACH_PORT_RIGHT_RECEIVE, -1);
    return out;
}

TEST_F(ServerTest, Request108MovesASendRightToTheUserCenterService) {
    plat::mach_port_t service = plat::MACH_PORT_NULL;
    // Checking the name in makes this test the service and gives it the receive right. With nobody
    // checked in, 108 answers BOOTSTRAP_UNKNOWN_SERVICE.
    ASSERT_EQ(plat::bootstrap_check_in(plat::bootstrap_port, kUserCenterServiceName, &service),
              plat::KERN_SUCCESS);
    ServicePortAnswer answer;
    Call([&] {
        answer = AskServicePort(m_server->port());
        return 0;
    });
    EXPECT_EQ(answer.id, 108);
    EXPECT_EQ(answer.size, 40u);
    EXPECT_TRUE(answer.complex);
    EXPECT_EQ(answer.disposition, plat::MACH_MSG_TYPE_PORT_SEND);
    ASSERT_TRUE(plat::MACH_PORT_VALID(answer.right));
    // The right reaches the service that checked the name in.
    plat::mach_msg_header_t hello{};
    // Moving the right uses it up with the message, so there is nothing to release afterwards.
    hello.msgh_bits = plat::MACH_MSGH_BITS(plat::MACH_MSG_TYPE_MOVE_SEND, 0);
    hello.msgh_size = sizeof hello;
    hello.msgh_remote_port = answer.right;
    hello.msgh_id = 200;
    ASSERT_EQ(plat::mach_msg(&hello, plat::MACH_SEND_MSG, sizeof hello, 0, plat::MACH_PORT_NULL, 0,
                             plat::MACH_PORT_NULL),
              plat::MACH_MSG_SUCCESS);
    alignas(8) uint8_t got[128] = {};
    auto* h = reinterpret_cast<plat::mach_msg_header_t*>(got);
    ASSERT_EQ(plat::mach_msg(h, plat::MACH_RCV_MSG | plat::MACH_RCV_TIMEOUT, 0, sizeof got, service,
                             5000, plat::MACH_PORT_NULL),
              plat::MACH_MSG_SUCCESS);
    EXPECT_EQ(h->msgh_id, 200);
    plat::mach_port_mod_refs(plat::mach_task_self(), service, plat::MACH_PORT_RIGHT_RECEIVE, -1);
    EXPECT_EQ(m_server->state(), kStateIdle) << "108 changes nothing";
}

class SenderCheckTest : public ServerTest {
protected:
    void SetUp() override {
        // Has to come first, because ServerTest::SetUp reads the flag when it fills in the hooks.
        m_realSenderCheck = true;
        ServerTest::SetUp();
    }
};

TEST_F(SenderCheckTest, AnUnsignedSenderIsRefusedEverythingAndChangesNothing) {
    // A user-center service is there to be handed out, and is not.
    plat::mach_port_t service = plat::MACH_PORT_NULL;
    ASSERT_EQ(plat::bootstrap_check_in(plat::bootstrap_port, kUserCenterServiceName, &service),
              plat::KERN_SUCCESS);
    ServicePortAnswer answer;
    Call([&] {
        answer = AskServicePort(m_server->port());
        return 0;
    });
    EXPECT_EQ(answer.size, 28u);
    EXPECT_FALSE(answer.complex);
    // The service exists, so without the sender check this request would have got a port and not a
    // code.
    EXPECT_EQ(answer.code, plat::errSecCSUnsigned);
    Delegate app;
    for (const auto& request : std::vector<std::function<int32_t()>>{
             [&] { return m_app->setDelegate(app.port()); },
             [&] { return m_app->resize("disk0s2", 30ull << 30); },
             [&] { return m_app->fixLayout("disk0"); },
             [&] { return m_app->createRecovery("disk1", "a", "b", 1); },
             [&] { return m_app->setBootable("disk1s2"); },
             [&] { return m_app->saveLogs("/Users/x/logs.tgz"); },
             [&] { return m_app->reload(); },
             [&] { return m_app->setLanguage("de"); },
             [&] { return m_app->close(); },
             [&] { return m_app->simple(110, 24); },
             [&] { return m_app->simple(108, 24); },
         }) {
        // Even the unknown 110 gets the signature error and not MIG_BAD_ID, so the sender is
        // checked before the id is looked at.
        EXPECT_EQ(Call(request), plat::errSecCSUnsigned);
    }
    EXPECT_EQ(m_server->state(), kStateIdle);
    EXPECT_FALSE(m_server->hasDelegate());
    EXPECT_TRUE(app.events().empty());
    EXPECT_TRUE(m_catalogues.empty());
    EXPECT_TRUE(m_exits.empty());
    // The token stays all zero, so a refused sender is not remembered as the caller.
    for (unsigned v : m_server->auditToken().val) {
        EXPECT_EQ(v, 0u) << "no caller taken";
    }
}

}  // namespace
}  // namespace helper_test
