// The shared connection's provider over a helper session: request 108 as
// the helper client sends it, and each form of answer the client must
// refuse, against a helper inside the test process.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "app/lk_helper_client.h"
#include "app/service/ka_server_connection.h"
#include "app/service/tests/kaconn_test_util.h"
#include "mach/mach.h"
#include "testing/test_machine.h"

namespace app::kaconn_test {
namespace {

using namespace plat;

// A helper that takes the delegate (100) and answers 108 as told.
class FakeHelper {
public:
    // Fills the answer to 108 (`out`, 128 bytes) and gives its size; 0 for
    // no answer at all.
    using Answer108 = std::function<uint32_t(uint8_t* out, mach_port_name_t reply)>;

    // The receive right must exist before the thread starts, because Serve() waits on m_port at
    // once. The thread is started in the body, when all the members, also those declared after
    // m_thread, are constructed.
    explicit FakeHelper(Answer108 answer) : m_answer(std::move(answer)) {
        mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &m_port);
        m_thread = std::thread([this] { Serve(); });
    }
    // The thread is joined first: after that m_kept can be read without a lock and no receive is
    // under way when the port goes. An idle Serve() sees m_stop within about 10 ms, the timeout of
    // its receive.
    ~FakeHelper() {
        m_stop = true;
        m_thread.join();
        for (mach_port_name_t r : m_kept) {
            mach_port_deallocate(mach_task_self(), r);
        }
        mach_port_mod_refs(mach_task_self(), m_port, MACH_PORT_RIGHT_RECEIVE, -1);
    }
    // Adds one send reference, which the caller owns. A task has one name for the send and receive
    // rights of a port, so the same m_port is returned.
    mach_port_name_t NewSendRight() {
        mach_port_insert_right(mach_task_self(), m_port, m_port, MACH_MSG_TYPE_MAKE_SEND);
        return m_port;
    }
    std::vector<std::vector<uint8_t>> requests108() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_requests;
    }

private:
    void Serve() {
        while (!m_stop) {
            alignas(8) uint8_t in[256] = {};
            auto* h = reinterpret_cast<mach_msg_header_t*>(in);
            if (mach_msg(h, MACH_RCV_MSG | MACH_RCV_TIMEOUT, 0, sizeof in, m_port, 10,
                         MACH_PORT_NULL) != MACH_MSG_SUCCESS) {
                continue;
            }
            const mach_port_name_t reply = h->msgh_remote_port;
            alignas(8) uint8_t out[128] = {};
            auto* o = reinterpret_cast<mach_msg_header_t*>(out);
            uint32_t size = 0;
            if (h->msgh_id == 100) {
                mach_msg_port_descriptor_t d;
                std::memcpy(&d, in + 28, sizeof d);
                m_kept.push_back(d.name);  // the delegate's right, held
                o->msgh_id = 100;
                size = 28;
            } else if (h->msgh_id == 108) {
                {
                    std::lock_guard<std::mutex> lock(m_lock);
                    // msgh_size leaves out the trailer that the receive adds after the message, so
                    // a stored request has just the bytes sent: 24 for request 108.
                    m_requests.emplace_back(in, in + h->msgh_size);
                }
                size = m_answer(out, reply);
            }
            if (size == 0) {
                // Reached for an answer of size 0 and for ids other than 100 and 108; the reply
                // right is released here, or it would stay in the process.
                mach_port_mod_refs(mach_task_self(), reply, MACH_PORT_RIGHT_SEND_ONCE, -1);
                continue;
            }
            // Or-ed in, so that the complex bit set by PortAnswer() stays; without it the
            // descriptor would be sent as plain bytes and no right would move.
            o->msgh_bits |= MACH_MSGH_BITS(MACH_MSG_TYPE_MOVE_SEND_ONCE, 0);
            o->msgh_size = size;
            o->msgh_remote_port = reply;
            if (mach_msg(o, MACH_SEND_MSG | MACH_SEND_TIMEOUT, size, 0, MACH_PORT_NULL, 1000,
                         MACH_PORT_NULL) != MACH_MSG_SUCCESS) {
                // A message that could not be sent still holds its rights, the reply right and a
                // carried one, and destroying it releases them.
                mach_msg_destroy(o);
            }
        }
    }

    Answer108 m_answer;
    mach_port_name_t m_port = MACH_PORT_NULL;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::mutex m_lock;
    std::vector<std::vector<uint8_t>> m_requests;
    std::vector<mach_port_name_t> m_kept;
};

// The 40-byte answer moving a right with `disposition`.
uint32_t PortAnswer(uint8_t* out, mach_port_name_t right, mach_msg_type_name_t disposition,
                    int32_t id = 108, uint32_t size = 40) {
    auto* o = reinterpret_cast<mach_msg_header_t*>(out);
    o->msgh_bits = MACH_MSGH_BITS_COMPLEX;
    o->msgh_id = id;
    const uint32_t one = 1;
    // The layout is a header of 24 bytes, a descriptor count of 4 and a descriptor of 12, which
    // makes 40. A larger size, such as 44, sends zero bytes of out after the descriptor.
    std::memcpy(out + 24, &one, 4);
    mach_msg_port_descriptor_t d{};
    d.name = right;
    d.disposition = disposition;
    d.type = MACH_MSG_PORT_DESCRIPTOR;
    std::memcpy(out + 28, &d, sizeof d);
    return size;
}

class Provider : public ::testing::Test {
protected:
    void SetUp() override {
        mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &m_service);
    }
    void TearDown() override {
        // The client goes while the helper still serves its port, and m_service goes last, when
        // the joined thread can no longer make an answer from it.
        m_client.reset();
        m_helper.reset();
        mach_port_mod_refs(mach_task_self(), m_service, MACH_PORT_RIGHT_RECEIVE, -1);
    }
    void Attach(FakeHelper::Answer108 answer) {
        // The helper must be serving before initWithPort(), because attaching sends it the
        // delegate in request 100.
        m_helper = std::make_unique<FakeHelper>(std::move(answer));
        m_client = LkHelperClient::initWithPort(m_helper->NewSendRight());
        ASSERT_TRUE(m_client);
    }
    // A send right to our service, made for an answer that moves it.
    mach_port_name_t ServiceRight() {
        mach_port_insert_right(mach_task_self(), m_service, m_service, MACH_MSG_TYPE_MAKE_SEND);
        return m_service;
    }
    // Client and fake helper are in one task, so a right the client receives is counted under the
    // same name as m_service. The receive right is not counted: the number is 0 until a send right
    // is made.
    mach_port_urefs_t SendRefs() {
        mach_port_urefs_t refs = 0;
        mach_port_get_refs(mach_task_self(), m_service, MACH_PORT_RIGHT_SEND, &refs);
        return refs;
    }

    plat::testing::TestMachine m_machine;
    mach_port_name_t m_service = MACH_PORT_NULL;
    std::unique_ptr<FakeHelper> m_helper;
    std::shared_ptr<LkHelperClient> m_client;
};

TEST_F(Provider, TheSessionsPortReachesTheProvider) {
    Attach([this](uint8_t* out, mach_port_name_t) {
        return PortAnswer(out, ServiceRight(), MACH_MSG_TYPE_MOVE_SEND);
    });
    EXPECT_EQ(LkHelperClient::session(), m_client);
    KaError error;
    const mach_port_name_t name = KaServicePortProvider(&error);
    EXPECT_EQ(name, m_service);
    EXPECT_FALSE(error);
    EXPECT_EQ(SendRefs(), 1u) << "one reference, the caller's";
    mach_port_deallocate(mach_task_self(), name);
    // The request: simple, 24 bytes, id 108.
    const auto requests = m_helper->requests108();
    ASSERT_EQ(requests.size(), 1u);
    mach_msg_header_t h;
    std::memcpy(&h, requests[0].data(), sizeof h);
    EXPECT_EQ(h.msgh_size, 24u);
    EXPECT_FALSE(MACH_MSGH_BITS_IS_COMPLEX(h.msgh_bits));
    EXPECT_EQ(MACH_MSGH_BITS_REMOTE(h.msgh_bits), MACH_MSG_TYPE_PORT_SEND_ONCE);

    // Once the session is gone there is no provider.
    m_client.reset();
    // session() does not keep the client alive: with the fixture's reference gone it is empty.
    EXPECT_FALSE(LkHelperClient::session());
    EXPECT_EQ(KaServicePortProvider(&error), MACH_PORT_NULL);
    EXPECT_EQ(FromError(error), Outcome::Error("LK", 1));
}

TEST_F(Provider, AnswersOfAnotherFormGiveNoPortAndKeepNoRight) {
    struct Case {
        const char* what;
        std::function<uint32_t(uint8_t*)> answer;
    } cases[] = {
        {"the helper's refusal",
         [](uint8_t* out) {
             auto* o = reinterpret_cast<mach_msg_header_t*>(out);
             o->msgh_id = 108;
             const int32_t code = -67062;
             std::memcpy(out + 24, &code, 4);
             return 28u;
         }},
        {"another id",
         [&](uint8_t* out) {
             // The right is real, so refusing the answer is not enough: the client has to release
             // it, or SendRefs() would stay at 1.
             return PortAnswer(out, ServiceRight(), MACH_MSG_TYPE_MOVE_SEND, 208);
         }},
        {"44 bytes",
         [&](uint8_t* out) {
             return PortAnswer(out, ServiceRight(), MACH_MSG_TYPE_MOVE_SEND, 108, 44);
         }},
        {"a send-once right",
         [&](uint8_t* out) { return PortAnswer(out, m_service, MACH_MSG_TYPE_MAKE_SEND_ONCE); }},
        {"no right", [](uint8_t* out) { return PortAnswer(out, 0, MACH_MSG_TYPE_MOVE_SEND); }},
        {"no answer", [](uint8_t*) { return 0u; }},
    };
    // One session serves all the cases. The helper's thread reads current while it answers, so it
    // is changed only between requests.
    std::function<uint32_t(uint8_t*)> current;
    Attach([&](uint8_t* out, mach_port_name_t) { return current(out); });
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        current = k.answer;
        EXPECT_EQ(m_client->getKaServicePort(), MACH_PORT_NULL);
        EXPECT_EQ(SendRefs(), 0u) << "the carried right was released";
    }
    // One request for each case, six in all: the client did not ask again after an answer it
    // refused.
    EXPECT_EQ(m_helper->requests108().size(), std::size(cases));
}

}  // namespace
}  // namespace app::kaconn_test
