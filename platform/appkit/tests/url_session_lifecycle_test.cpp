// The URL session around the Qt application object: without one a task
// fails at once (no hang); when it goes, its network thread ends, and the
// next application object serves the same sessions again.
#include <QCoreApplication>
#include <condition_variable>
#include <mutex>

#include "appkit/ns_url_session.h"

namespace {

using plat::NSError;
using plat::NSURLSession;

// The error a request to a closed port of 127.0.0.1 ends with.
std::optional<NSError> Refused(const std::shared_ptr<NSURLSession>& session) {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    std::optional<NSError> result;
    session
        ->dataTaskWithURL("https://127.0.0.1:1/",
                          [&](const std::string&, std::shared_ptr<plat::NSURLResponse>,
                              std::optional<NSError> error) {
                              std::lock_guard lock(mutex);
                              result = std::move(error);
                              done = true;
                              cv.notify_all();
                          })
        ->resume();
    std::unique_lock lock(mutex);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return done; }));
    return result;
}

TEST(UrlSessionLifecycle, NeedsTheApplicationObjectAndSurvivesItsEnd) {
    static int argc = 1;
    static char name[] = "url_session_lifecycle_test";
    static char* argv[] = {name, nullptr};
    auto shared = NSURLSession::sharedSession();
    auto own = NSURLSession::ephemeralSession();

    auto none = Refused(shared);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->code, plat::NSURLErrorUnknown);
    EXPECT_NE(none->localizedDescription.find("application object"), std::string::npos);

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        auto* app = new QCoreApplication(argc, argv);
        for (const auto& session : {shared, own}) {
            auto refused = Refused(session);
            ASSERT_TRUE(refused);
            EXPECT_EQ(refused->code, plat::NSURLErrorCannotConnectToHost);
        }
        delete app;
    }
    // A session that ends with no application object left.
    own.reset();
    auto after = Refused(shared);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->code, plat::NSURLErrorUnknown);
}

}  // namespace
