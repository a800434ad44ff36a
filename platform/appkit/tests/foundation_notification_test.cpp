/*
 * Checks notifications inside one process and between processes. The local center calls an
 * observer without a queue during the post itself, and otherwise puts the call on the given queue,
 * so those tests run the main queue before they look at results. The distributed center is driven
 * by a separate poster program, by this process's own posts and by raw datagrams sent to its
 * socket. Its observers capture locals of the test while the shared center lives on, so each token
 * is removed before the test returns.
 */
#include "appkit/ns_notification_center.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dispatch/dispatch.h"
#include "testing/test_machine.h"
#include "testing/tools.h"

namespace plat {
namespace {

using std::chrono::seconds;

TEST(NotificationCenter, DeliversInOrderByNameAndSender) {
    NSNotificationCenter center;
    // Only the addresses matter: they stand for two different senders.
    int a = 0, b = 0;
    std::vector<std::string> seen;
    center.addObserverForName("N", nullptr, nullptr,
                              [&](const NSNotification& n) { seen.push_back("any:" + n.name); });
    NSObserverToken fromA = center.addObserverForName(
        "N", &a, nullptr,
        [&](const NSNotification& n) { seen.push_back("a:" + n.userInfo.at("k")); });
    // An empty name matches every notification.
    center.addObserverForName("", nullptr, nullptr,
                              [&](const NSNotification& n) { seen.push_back("all:" + n.name); });
    center.postNotificationName("N", &a, {{"k", "1"}});
    center.postNotificationName("N", &b, {{"k", "2"}});
    center.postNotificationName("M", nullptr);
    center.removeObserver(fromA);
    center.removeObserver(fromA);  // twice: ignored
    center.postNotificationName("N", &a, {{"k", "3"}});
    // The first post reaches all three in the order they were added. The second comes from b, so
    // "a:" is skipped; "M" matches only the observer without a name. After the removal, a post
    // from a gives two entries instead of three.
    EXPECT_EQ(seen, (std::vector<std::string>{"any:N", "a:1", "all:N", "any:N", "all:N", "all:M",
                                              "any:N", "all:N"}));
}

TEST(NotificationCenter, AnObserverRemovedBeforeItsQueueRunsIsNotCalled) {
    NSNotificationCenter center;
    int calls = 0;
    NSObserverToken t = center.addObserverForName("N", nullptr, dispatch_get_main_queue(),
                                                  [&](const NSNotification&) { ++calls; });
    // This only queues the call; nothing runs until the main queue is run below, so the removal
    // comes in between.
    center.postNotificationName("N", nullptr);
    center.removeObserver(t);
    // Adds 10 rather than 1 and is queued later, so a total of exactly 10 shows that the first
    // call was dropped; 11 would mean that it ran.
    center.addObserverForName("N", nullptr, dispatch_get_main_queue(),
                              [&](const NSNotification&) { calls += 10; });
    center.postNotificationName("N", nullptr);
    EXPECT_TRUE(dispatch::RunMainQueueUntil([&] { return calls >= 10; }, seconds(10)));
    EXPECT_EQ(calls, 10);
}

// The macro holds the path of the poster program; callers quote it for the shell.
std::string Poster() {
    return FOUNDATION_POSTER;
}

TEST(DistributedNotificationCenter, AnotherProcessReachesTheObserversOnTheMainQueue) {
    testing::TestMachine mac;
    auto& center = NSDistributedNotificationCenter::defaultCenter();
    std::vector<std::string> seen;
    // The main queue is run from this thread, so the observers must be called on it.
    const std::thread::id test_thread = std::this_thread::get_id();
    NSObserverToken any = center.addObserverForName(
        "com.example.Changed", std::nullopt, nullptr, [&](const NSNotification& n) {
            EXPECT_EQ(std::this_thread::get_id(), test_thread) << "the main queue's thread";
            // Looked up with find because the second post carries no user information.
            auto mode = n.userInfo.find("mode");
            seen.push_back("any " + n.senderName + " " +
                           (mode == n.userInfo.end() ? "" : mode->second));
        });
    // A given sender narrows the match, while std::nullopt accepts any.
    NSObserverToken fromTool = center.addObserverForName(
        "com.example.Changed", std::string("tool"), nullptr,
        [&](const NSNotification& n) { seen.push_back("tool " + n.senderName); });
    NSObserverToken other =
        center.addObserverForName("com.example.Other", std::nullopt, nullptr,
                                  [&](const NSNotification&) { seen.push_back("other"); });

    std::string out;
    ASSERT_EQ(
        testing::RunShell(testing::Quote(Poster()) + " com.example.Changed tool mode=dark", &out),
        0)
        << out;
    ASSERT_EQ(testing::RunShell(testing::Quote(Poster()) + " com.example.Changed someone", &out), 0)
        << out;
    EXPECT_TRUE(dispatch::RunMainQueueUntil([&] { return seen.size() >= 3; }, seconds(20)));
    // The first command has ended before the second starts, which fixes the order. "any someone "
    // ends in a space because its mode is empty.
    EXPECT_EQ(seen, (std::vector<std::string>{"any tool dark", "tool tool", "any someone "}));

    // This process's own posts come back to it the same way.
    seen.clear();
    // Success means that the post was sent; the observer is called only once the main queue runs.
    ASSERT_TRUE(center.postNotificationName("com.example.Other", "me"));
    EXPECT_TRUE(dispatch::RunMainQueueUntil([&] { return !seen.empty(); }, seconds(20)));
    EXPECT_EQ(seen, (std::vector<std::string>{"other"}));
    center.removeObserver(any);
    center.removeObserver(fromTool);
    center.removeObserver(other);
}

TEST(DistributedNotificationCenter, BadDatagramsAndLeftOverSocketsAreSkipped) {
    testing::TestMachine mac;
    auto& center = NSDistributedNotificationCenter::defaultCenter();
    int calls = 0;
    NSObserverToken t = center.addObserverForName("com.example.Ping", std::nullopt, nullptr,
                                                  [&](const NSNotification&) { ++calls; });
    // A socket file whose process is gone (pid 2^22 + 1 is above Linux's
    // limit), and one of a live process that has nobody bound there.
    mac.WriteFile("run/notify/4194305.sock", "");
    mac.WriteFile("run/notify/1.sock", "");
    mac.WriteFile("run/notify/notes.txt", "not a socket name");

    int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string self = mac / ("run/notify/" + std::to_string(::getpid()) + ".sock");
    // Through the folder's descriptor when the machine's path is long.
    int dirFd = ::open((mac / "run/notify").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dirFd, 0);
    // sun_path is a small fixed array, so a long path is replaced by a short one through the open
    // folder descriptor. That descriptor has to stay open until the last sendto. The length must
    // stay below the array's size, which leaves a zero byte at the end from the cleared addr.
    if (self.size() >= sizeof addr.sun_path) {
        self =
            "/proc/self/fd/" + std::to_string(dirFd) + "/" + std::to_string(::getpid()) + ".sock";
    }
    ASSERT_LT(self.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, self.data(), self.size());
    // Unfinished JSON, a list instead of an object, a name that is a number, a value that is not a
    // string, and an oversized message. The fourth has the observed name, so delivering it would
    // raise the count.
    for (std::string bad : {std::string("{"), std::string("[1]"), std::string("{\"name\":1}"),
                            std::string("{\"name\":\"com.example.Ping\",\"sender\":\"\","
                                        "\"userInfo\":{\"k\":1}}"),
                            std::string(70000, 'x')}) {
        ::sendto(fd, bad.data(), bad.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    ::close(fd);
    ::close(dirFd);
    // Goes to the same socket after the bad datagrams. Once it arrives they have been dealt with,
    // so a count of 1 shows that none of them was delivered.
    ASSERT_TRUE(center.postNotificationName("com.example.Ping"));
    EXPECT_TRUE(dispatch::RunMainQueueUntil([&] { return calls > 0; }, seconds(20)));
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(mac.Exists("run/notify/4194305.sock")) << "a dead process's file is removed";
    EXPECT_TRUE(mac.Exists("run/notify/1.sock")) << "a live process's file is kept";
    EXPECT_TRUE(mac.Exists("run/notify/notes.txt"));

    std::map<std::string, std::string> huge{{"k", std::string(70000, 'v')}};
    // User information too large to send makes the post fail instead of arriving cut short.
    EXPECT_FALSE(center.postNotificationName("com.example.Ping", "", huge));
    center.removeObserver(t);
}

}  // namespace
}  // namespace plat
