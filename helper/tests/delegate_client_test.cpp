// The helper's messages to the delegate, against the test application's
// delegate port answering in each way the reply checks know.
#include "helper/delegate_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

#include "helper/tools/app_client.h"

namespace {

using app_client::Answer;
using app_client::Delegate;

// The client reports a failure by throwing an int32_t code. This turns it into a value to compare,
// with 0 for no throw; exceptions of other types pass through.
int32_t Thrown(const std::function<void()>& f) {
    try {
        f();
    } catch (int32_t code) {
        return code;
    }
    return 0;
}

TEST(DelegateClient, TheFourMessagesAsTheApplicationSeesThem) {
    Delegate app;
    lk_delegateClient client(app.port());
    const std::vector<uint8_t> blob = {1, 2, 3, 4, 5};
    EXPECT_EQ(Thrown([&] { client.sendState(1, blob.data(), blob.size()); }), 0);
    // A null pointer with size 0 is a valid state message and arrives with an empty region.
    EXPECT_EQ(Thrown([&] { client.sendState(2, nullptr, 0); }), 0);
    EXPECT_EQ(Thrown([&] { client.sendProgress(42); }), 0);
    EXPECT_EQ(Thrown([&] { client.sendResult(0x10014, "not found"); }), 0);
    EXPECT_EQ(Thrown([&] { client.sendKextApprovalWarning(); }), 0);
    const auto events = app.events();
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[0].id, 100);
    // Header 24, descriptor count 4, memory descriptor 16 and the value's 4 make 48. Progress has
    // only header and value, 28, and the warning is a bare header of 24.
    EXPECT_EQ(events[0].size, 48u);
    EXPECT_EQ(events[0].value, 1u);
    EXPECT_EQ(events[0].region, blob);
    EXPECT_EQ(events[1].value, 2u);
    EXPECT_TRUE(events[1].region.empty());
    EXPECT_EQ(events[2].id, 101);
    EXPECT_EQ(events[2].size, 28u);
    EXPECT_EQ(events[2].value, 42u);
    EXPECT_EQ(events[3].id, 102);
    EXPECT_EQ(events[3].value, 0x10014u);
    EXPECT_EQ(std::string(events[3].region.begin(), events[3].region.end()), "not found");
    EXPECT_EQ(events[4].id, 103);
    EXPECT_EQ(events[4].size, 24u);
    // The blob stays the caller's.
    EXPECT_EQ(blob, (std::vector<uint8_t>{1, 2, 3, 4, 5}));
}

TEST(DelegateClient, ReplyChecks) {
    struct Case {
        Answer answer;
        int32_t expected;
    } cases[] = {
        {Answer::kAccept, 0},
        {Answer::kOtherId, plat::MIG_REPLY_MISMATCH},
        {Answer::kDropReply, plat::MIG_SERVER_DIED},
        {Answer::kCode5, 5},
        {Answer::kLonger, plat::MIG_TYPE_ERROR},
    };
    Delegate app;
    lk_delegateClient client(app.port());
    // One client goes through all the cases, so a bad reply must not spoil the next exchange. Both
    // a plain message and one with a region are tried, as each has to check its reply.
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.answer));
        app.setAnswer(c.answer);
        EXPECT_EQ(Thrown([&] { client.sendProgress(1); }), c.expected);
        EXPECT_EQ(Thrown([&] { client.sendState(0, nullptr, 0); }), c.expected);
    }
}

TEST(DelegateClient, AnApplicationThatNeverAnswersCostsFiveSeconds) {
    Delegate app;
    app.setAnswer(Answer::kNever);
    lk_delegateClient client(app.port());
    EXPECT_EQ(client.timeout(), 5000u);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Thrown([&] { client.sendKextApprovalWarning(); }), plat::MACH_RCV_TIMED_OUT);
    const auto spent = std::chrono::steady_clock::now() - start;
    EXPECT_GE(spent, std::chrono::milliseconds(5000));
    // The upper bound leaves 3 seconds for a slow machine and still shows that the wait happened
    // once, not twice.
    EXPECT_LT(spent, std::chrono::milliseconds(8000));
}

TEST(DelegateClient, ADeadDelegateFailsAtOnce) {
    Delegate app;
    lk_delegateClient client(app.port());
    // Killed after the client was built, so the client still holds the port's name when it sends.
    // Whichever code is thrown is accepted, as long as the failure is reported.
    app.kill();
    EXPECT_NE(Thrown([&] { client.sendProgress(1); }), 0);
}

}  // namespace
