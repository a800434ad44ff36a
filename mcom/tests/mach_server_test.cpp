#include "mcom/mach_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "mcom/tools/mach_messages.h"
#include "testing/eventually.h"

namespace mach {
namespace {

using namespace std::chrono_literals;
using testing::NewReceiveRight;
using testing::Receive;
using testing::Send;
using testing::SimpleMessage;

using plat::testing::Eventually;

// A served port with a send right, and a reply port whose send-once rights
// the tests hand out: a reply right destroyed unused comes back to the reply
// port as a send-once notice.
class MachServerThreads : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(m_port.Get(), 0u);
        ASSERT_NE(m_reply.Get(), 0u);
        ASSERT_TRUE(testing::MakeSend(m_port.Get()));
        m_send = SendRight(m_port.Get());
    }

    void SendRequest(int32_t id, uint32_t size = 32, bool withReply = true) {
        auto bytes = SimpleMessage(m_port.Get(), withReply ? m_reply.Get() : 0, id, size);
        ASSERT_EQ(Send(bytes.data(), size), plat::MACH_MSG_SUCCESS);
    }

    // The id of the next message on the reply port, or -1 when none comes.
    int32_t NextOnReplyPort(uint32_t timeoutMs = 5000) {
        std::vector<uint8_t> got;
        if (Receive(m_reply.Get(), got, 256, timeoutMs) != plat::MACH_MSG_SUCCESS) {
            return -1;
        }
        return testing::HeaderOf(got)->msgh_id;
    }

    ReceiveRight m_port{NewReceiveRight()};
    SendRight m_send;
    ReceiveRight m_reply{NewReceiveRight()};
};

TEST_F(MachServerThreads, WithoutHandlersNothingFitsAndNothingIsPrinted) {
    ::testing::internal::CaptureStderr();
    {
        Server server(m_port, Server::GlobalQueue{});
        server.Resume();
        SendRequest(300, 24);
        // Even a bare header does not fit a 52-byte buffer with its
        // trailer: the receive destroys it, reply right included.
        EXPECT_EQ(NextOnReplyPort(), plat::MACH_NOTIFY_SEND_ONCE);
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(MachServerThreads, ReceiveBufferIsTheLargestHandlerSize) {
    std::atomic<int> small{0}, large{0};
    std::atomic<uint32_t> seenSize{0};
    ::testing::internal::CaptureStderr();
    {
        Server server(m_port, Server::GlobalQueue{});
        server.RegisterHandler({64, [&](MessageBuffer&) {
                                    small++;
                                    return false;
                                }});
        server.RegisterHandler({1024, [&](MessageBuffer& m) {
                                    // Size first: the test waits on the count.
                                    seenSize = m.Header()->msgh_size;
                                    large++;
                                    return true;
                                }});
        server.Resume();
        SendRequest(400, 600);
        ASSERT_TRUE(Eventually([&] { return large.load() == 1; }));
        EXPECT_EQ(seenSize.load(), 600u);
        // Offered in order: the first declined before the second claimed.
        EXPECT_EQ(small.load(), 1);
        // Unclaimed reply right released with the message.
        EXPECT_EQ(NextOnReplyPort(), plat::MACH_NOTIFY_SEND_ONCE);

        SendRequest(401, 1028);  // past every handler: lost without a word
        EXPECT_EQ(NextOnReplyPort(), plat::MACH_NOTIFY_SEND_ONCE);
        EXPECT_EQ(large.load(), 1);
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(MachServerThreads, UnclaimedIdIsReportedOnceAndItsRightsReleased) {
    ::testing::internal::CaptureStderr();
    {
        Server server(m_port, Server::SerialQueue{mcom::dispatch::Queue::Serial("test.unclaimed")});
        server.RegisterHandler({128, [](MessageBuffer& m) { return m.GetId() == 1; }});
        server.Resume();
        SendRequest(-7);
        EXPECT_EQ(NextOnReplyPort(), plat::MACH_NOTIFY_SEND_ONCE);
        // A port descriptor in an unclaimed message goes with it too.
        auto m = testing::PortCarrier(m_port.Get(), 0, 1234, m_reply.Get(),
                                      plat::MACH_MSG_TYPE_MAKE_SEND_ONCE);
        ASSERT_EQ(Send(&m, sizeof m), plat::MACH_MSG_SUCCESS);
        EXPECT_EQ(NextOnReplyPort(), plat::MACH_NOTIFY_SEND_ONCE);
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "no handler for msg(-7)\nno handler for msg(1234)\n");
}

// A handler may register another while it runs: the next message finds it.
TEST_F(MachServerThreads, HandlerRegisteringAHandlerServesTheNextMessage) {
    std::atomic<int> second{0};
    {
        Server server(m_port, Server::GlobalQueue{});
        server.RegisterHandler({128, [&](MessageBuffer& m) {
                                    if (m.GetId() != 1) {
                                        return false;
                                    }
                                    server.RegisterHandler({128, [&](MessageBuffer& n) {
                                                                second++;
                                                                return n.GetId() == 2;
                                                            }});
                                    return true;
                                }});
        server.Resume();
        SendRequest(1);
        EXPECT_EQ(NextOnReplyPort(), plat::MACH_NOTIFY_SEND_ONCE);
        SendRequest(2);
        EXPECT_EQ(NextOnReplyPort(), plat::MACH_NOTIFY_SEND_ONCE);
        EXPECT_EQ(second.load(), 1);
    }
}

TEST_F(MachServerThreads, TakenReplyPortOutlivesTheMessage) {
    for (const bool take : {true, false}) {
        SCOPED_TRACE(take ? "taken" : "left in the message");
        std::mutex mutex;
        std::optional<SendOnceRight> kept;
        std::atomic<int> handled{0};
        Server server(m_port, Server::GlobalQueue{});
        server.RegisterHandler({64, [&](MessageBuffer& m) {
                                    if (take) {
                                        auto reply = m.TakeReplyPort();
                                        if (reply.has_value()) {
                                            std::lock_guard lock(mutex);
                                            kept.emplace(std::move(reply.value()));
                                        }
                                        // A second take finds nothing.
                                        EXPECT_FALSE(m.TakeReplyPort().has_value());
                                    }
                                    handled++;
                                    return true;
                                }});
        server.Resume();
        SendRequest(500);
        ASSERT_TRUE(Eventually([&] { return handled.load() == 1; }));
        if (!take) {
            EXPECT_EQ(NextOnReplyPort(), plat::MACH_NOTIFY_SEND_ONCE);
            continue;
        }
        EXPECT_EQ(NextOnReplyPort(200), -1);
        std::lock_guard lock(mutex);
        ASSERT_TRUE(kept.has_value());
        plat::mach_msg_header_t answer{};
        answer.msgh_bits = plat::MACH_MSGH_BITS(plat::MACH_MSG_TYPE_MOVE_SEND_ONCE, 0);
        answer.msgh_size = sizeof answer;
        answer.msgh_remote_port = kept->Release();
        answer.msgh_id = 600;
        ASSERT_EQ(Send(&answer, sizeof answer), plat::MACH_MSG_SUCCESS);
        EXPECT_EQ(NextOnReplyPort(), 600);
    }
}

TEST_F(MachServerThreads, NoReplyRightMeansNothingToTake) {
    std::atomic<int> empty{0};
    Server server(m_port, Server::GlobalQueue{});
    server.RegisterHandler({64, [&](MessageBuffer& m) {
                                if (!m.TakeReplyPort().has_value()) {
                                    empty++;
                                }
                                return true;
                            }});
    server.Resume();
    SendRequest(501, 32, false);
    EXPECT_TRUE(Eventually([&] { return empty.load() == 1; }));
}

TEST_F(MachServerThreads, EachMessageCarriesItsSendersToken) {
    std::atomic<int> handled{0};
    std::atomic<bool> allOurs{true};
    Server server(m_port, Server::SerialQueue{mcom::dispatch::Queue::Serial("test.token")});
    server.RegisterHandler({96, [&](MessageBuffer& m) {
                                const plat::audit_token_t token = m.AuditToken();
                                // pid at 5, euid at 1, as the kernel lays it out
                                if (pid_t(token.val[5]) != getpid() ||
                                    uid_t(token.val[1]) != geteuid()) {
                                    allOurs = false;
                                }
                                handled++;
                                return true;
                            }});
    server.Resume();
    // Bodies shaped like a trailer (type 0, size 52, a forged pid) change
    // nothing: the token is read after msgh_size.
    for (int i = 0; i < 8; ++i) {
        auto bytes = SimpleMessage(m_port.Get(), 0, 700 + i, 96);
        const uint32_t forged[] = {0, 52, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        std::memcpy(bytes.data() + 24, forged, sizeof forged);
        ASSERT_EQ(Send(bytes.data(), 96), plat::MACH_MSG_SUCCESS);
    }
    ASSERT_TRUE(Eventually([&] { return handled.load() == 8; }));
    EXPECT_TRUE(allOurs.load());
}

TEST_F(MachServerThreads, ReceiveFailuresCarryTheMachCode) {
    struct Case {
        const char* name;
        uint32_t queued;  // size of the message queued first, 0: none
        uint64_t limit;
        int code;
    };
    for (const Case c :
         {Case{"nothing queued", 0, 64, plat::MACH_RCV_TIMED_OUT},
          Case{"too large", 100, 64, plat::MACH_RCV_TOO_LARGE},
          Case{"unrepresentable size", 0, UINT32_MAX, plat::KERN_INVALID_ARGUMENT}}) {
        SCOPED_TRACE(c.name);
        if (c.queued) {
            SendRequest(10, c.queued);
        }
        auto r = MessageBuffer::Receive(m_port, c.limit);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().value(), c.code);
        EXPECT_EQ(&r.error().category(), &ErrorCategory());
        if (c.queued) {
            // The message is gone, and its reply right with it.
            EXPECT_EQ(NextOnReplyPort(), plat::MACH_NOTIFY_SEND_ONCE);
            EXPECT_EQ(MessageBuffer::Receive(m_port, 1024).error().value(),
                      plat::MACH_RCV_TIMED_OUT);
        }
    }
    // A fitting message keeps the served right out of the buffer.
    SendRequest(11, 40);
    auto r = MessageBuffer::Receive(m_port, 40);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->GetId(), 11);
    EXPECT_EQ(r->Header()->msgh_local_port, plat::MACH_PORT_NULL);
}

TEST_F(MachServerThreads, HandlersOfOneServerNeverOverlap) {
    for (const bool serial : {false, true}) {
        SCOPED_TRACE(serial ? "serial queue" : "global queue");
        std::atomic<int> inside{0}, overlaps{0}, handled{0};
        std::vector<int32_t> order;  // touched by handlers only
        Server::QueueChoice choice = Server::GlobalQueue{};
        if (serial) {
            choice = Server::SerialQueue{mcom::dispatch::Queue::Serial("test.order")};
        }
        Server server(m_port, choice);
        server.RegisterHandler({64, [&](MessageBuffer& m) {
                                    if (inside.fetch_add(1) != 0) {
                                        overlaps++;
                                    }
                                    order.push_back(m.GetId());
                                    std::this_thread::sleep_for(100us);
                                    inside--;
                                    handled++;
                                    return true;
                                }});
        server.Resume();
        constexpr int kMessages = 200;
        for (int i = 0; i < kMessages; ++i) {
            SendRequest(i, 32, false);
        }
        ASSERT_TRUE(Eventually([&] { return handled.load() == kMessages; }));
        server.Cancel();
        EXPECT_EQ(overlaps.load(), 0);
        if (serial) {
            ASSERT_EQ(order.size(), size_t(kMessages));
            for (int i = 0; i < kMessages; ++i) {
                ASSERT_EQ(order[size_t(i)], i);
            }
        }
    }
}

TEST_F(MachServerThreads, DestructionWaitsForARunningHandler) {
    std::atomic<bool> started{false}, finished{false};
    auto server = std::make_unique<Server>(m_port, Server::GlobalQueue{});
    server->RegisterHandler({64, [&](MessageBuffer&) {
                                 started = true;
                                 std::this_thread::sleep_for(300ms);
                                 finished = true;
                                 return true;
                             }});
    server->Resume();
    SendRequest(800);
    ASSERT_TRUE(Eventually([&] { return started.load(); }));
    server.reset();
    EXPECT_TRUE(finished.load());
}

TEST_F(MachServerThreads, DestructionAfterCancelReturnsAtOnce) {
    struct Case {
        const char* name;
        bool resume;
        bool suspendAgain;
    };
    // A server never resumed, or suspended again, is still torn down: its
    // cancel handler would otherwise never run.
    for (const Case c : {Case{"resumed", true, false}, Case{"never resumed", false, false},
                         Case{"suspended again", true, true}}) {
        SCOPED_TRACE(c.name);
        auto server = std::make_unique<Server>(m_port, Server::GlobalQueue{});
        if (c.resume) {
            server->Resume();
        }
        if (c.suspendAgain) {
            server->Suspend();
        }
        server->Cancel();
        server->Cancel();
        const auto start = std::chrono::steady_clock::now();
        server.reset();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    }
    // The right was never the server's: it still receives.
    SendRequest(801);
    std::vector<uint8_t> got;
    ASSERT_EQ(Receive(m_port.Get(), got, 64, 1000), plat::MACH_MSG_SUCCESS);
    EXPECT_EQ(testing::HeaderOf(got)->msgh_id, 801);
}

TEST_F(MachServerThreads, MainQueueServerTakesHandlersFromABackgroundThread) {
    std::atomic<int> first{0}, second{0};
    std::atomic<bool> onMain{true};
    std::unique_ptr<Server> server;
    std::atomic<bool> done{false};
    // The main thread counts as on the main queue once a main-queue server
    // marked it; before that nothing is.
    static bool marked = false;
    EXPECT_EQ(Server::IsOnMainQueue(), marked);
    std::thread background([&] {
        server = std::make_unique<Server>(m_port, Server::MainQueue{});
        EXPECT_FALSE(Server::IsOnMainQueue());
        server->RegisterHandler({64, [&](MessageBuffer& m) {
                                     onMain = onMain && Server::IsOnMainQueue();
                                     if (m.GetId() != 900) {
                                         return false;
                                     }
                                     first++;
                                     return true;
                                 }});
        server->Resume();
        SendRequest(900);
        ASSERT_TRUE(Eventually([&] { return first.load() == 1; }));
        // Registered from here, seen by the very next message.
        server->RegisterHandler({64, [&](MessageBuffer& m) {
                                     second += m.GetId() == 901;
                                     return true;
                                 }});
        SendRequest(901);
        ASSERT_TRUE(Eventually([&] { return second.load() == 1; }));
        server.reset();
        done = true;
    });
    EXPECT_TRUE(plat::dispatch::RunMainQueueUntil([&] { return done.load(); }, 20s));
    background.join();
    marked = true;
    EXPECT_TRUE(Server::IsOnMainQueue());
    EXPECT_TRUE(onMain.load());
}

TEST(MachServerDeathTest, CancelFromItsOwnQueueAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    enum Kind { kSerialQueue, kOwnHandler };
    for (const Kind kind : {kSerialQueue, kOwnHandler}) {
        SCOPED_TRACE(kind == kSerialQueue ? "serial queue" : "own handler");
        EXPECT_DEATH(
            {
                ReceiveRight port{NewReceiveRight()};
                testing::MakeSend(port.Get());
                mcom::dispatch::Queue queue = mcom::dispatch::Queue::Serial("test.own");
                Server* server = nullptr;
                if (kind == kSerialQueue) {
                    server = new Server(port, Server::SerialQueue{queue});
                    server->Resume();
                    queue.Async([&] { server->Cancel(); });
                } else {
                    server = new Server(port, Server::GlobalQueue{});
                    server->RegisterHandler({64, [&](MessageBuffer&) {
                                                 server->Cancel();
                                                 return true;
                                             }});
                    server->Resume();
                    auto bytes = SimpleMessage(port.Get(), 0, 1, 32);
                    Send(bytes.data(), 32);
                }
                std::this_thread::sleep_for(10s);
            },
            "cancelled from its own queue");
    }
}

}  // namespace
}  // namespace mach
