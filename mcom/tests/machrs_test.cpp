// The request decoder over hand-made messages, the reply checks, and the
// server and client bases over the Mach stand-in in one process.
#include "mcom/machrs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "mcom/tools/mach_messages.h"

namespace MachRS {
namespace {

using namespace plat;
using namespace std::chrono_literals;

const std::vector<MessageShape> kShapes = {
    {200, true, 40, {{DescriptorShape::kSendRight}}},
    {201, true, 52, {{DescriptorShape::kText, 8}}},
    {202,
     true,
     64,
     {
         {DescriptorShape::kText, 8},
         {DescriptorShape::kText, 4},
     }},
    {203, false, 24, {}},
};

// A message as the receive leaves it: header, body, then an audit trailer.
struct Built {
    std::vector<uint8_t> bytes;
    mach_msg_header_t* header() { return reinterpret_cast<mach_msg_header_t*>(bytes.data()); }
};

Built Make(int32_t id, uint32_t size, bool complex, uint32_t trailerType = 0,
           uint32_t trailerSize = kAuditTrailerSize) {
    Built b;
    b.bytes.assign(size + kAuditTrailerSize, 0);
    auto* h = b.header();
    h->msgh_bits =
        MACH_MSGH_BITS(MACH_MSG_TYPE_MOVE_SEND_ONCE, 0) | (complex ? MACH_MSGH_BITS_COMPLEX : 0);
    h->msgh_size = size;
    h->msgh_id = id;
    mach_msg_audit_trailer_t t{};
    t.msgh_trailer_type = trailerType;
    t.msgh_trailer_size = trailerSize;
    t.msgh_audit.val[5] = 4242;
    std::memcpy(b.bytes.data() + size, &t, sizeof t);
    return b;
}

void PutCount(Built& b, uint32_t count) {
    std::memcpy(b.bytes.data() + 24, &count, 4);
}

void PutPort(Built& b, size_t at, mach_port_name_t name, uint32_t disposition, uint32_t type = 0) {
    mach_msg_port_descriptor_t d{};
    d.name = name;
    d.disposition = disposition;
    d.type = type;
    std::memcpy(b.bytes.data() + at, &d, sizeof d);
}

void PutRegion(Built& b, size_t at, const void* address, uint32_t size, uint32_t type = 1) {
    mach_msg_ool_descriptor_t d{};
    d.address = const_cast<void*>(address);
    d.size = size;
    d.copy = MACH_MSG_VIRTUAL_COPY;
    d.type = type;
    std::memcpy(b.bytes.data() + at, &d, sizeof d);
}

Decoded DecodeBuilt(Built& b) {
    return DecodeRequest(b.bytes.data(), b.bytes.size(), kShapes);
}

TEST(RequestDecoder, ShapesTable) {
    const std::string text = "disk0s2";
    const std::string nul = std::string("ab\0c", 4);
    const std::string longer = "123456789";
    struct Case {
        const char* what;
        Built message;
        Decoded::Kind kind;
        int32_t code;
    };
    std::vector<Case> cases;
    auto port = [&](uint32_t size, uint32_t count, uint32_t disposition, uint32_t type) {
        Built b = Make(200, size, true);
        PutCount(b, count);
        PutPort(b, 28, 77, disposition, type);
        return b;
    };
    auto region = [&](const std::string& s, uint32_t size, uint32_t type = 1,
                      const void* address = nullptr) {
        Built b = Make(201, 52, true);
        PutCount(b, 1);
        PutRegion(b, 28, address ? address : s.data(), size, type);
        return b;
    };
    cases.push_back({"send right", port(40, 1, MACH_MSG_TYPE_MOVE_SEND, 0), Decoded::kRequest, 0});
    cases.push_back({"send-once right", port(40, 1, MACH_MSG_TYPE_MOVE_SEND_ONCE, 0),
                     Decoded::kReply, MIG_BAD_ARGUMENTS});
    cases.push_back({"region for a port", port(40, 1, MACH_MSG_TYPE_MOVE_SEND, 1), Decoded::kReply,
                     MIG_BAD_ARGUMENTS});
    cases.push_back({"two descriptors", port(40, 2, MACH_MSG_TYPE_MOVE_SEND, 0), Decoded::kReply,
                     MIG_BAD_ARGUMENTS});
    cases.push_back(
        {"size 44", port(44, 1, MACH_MSG_TYPE_MOVE_SEND, 0), Decoded::kReply, MIG_BAD_ARGUMENTS});
    {
        Built b = port(40, 1, MACH_MSG_TYPE_MOVE_SEND, 0);
        b.header()->msgh_bits &= ~MACH_MSGH_BITS_COMPLEX;
        cases.push_back({"not complex", std::move(b), Decoded::kReply, MIG_BAD_ARGUMENTS});
    }
    cases.push_back({"text", region(text, uint32_t(text.size())), Decoded::kRequest, 0});
    cases.push_back({"empty text", region(text, 0), Decoded::kRequest, 0});
    cases.push_back({"text at its bound", region(longer, 8), Decoded::kRequest, 0});
    cases.push_back({"text past its bound", region(longer, 9), Decoded::kReply, MIG_BAD_ARGUMENTS});
    cases.push_back({"NUL inside", region(nul, 4), Decoded::kReply, MIG_BAD_ARGUMENTS});
    cases.push_back({"port for a text", region(text, 7, 0), Decoded::kReply, MIG_BAD_ARGUMENTS});
    {
        Built b = Make(201, 52, true);
        PutCount(b, 1);
        PutRegion(b, 28, nullptr, 3);
        cases.push_back(
            {"no region behind a size", std::move(b), Decoded::kReply, MIG_BAD_ARGUMENTS});
    }
    cases.push_back({"simple", Make(203, 24, false), Decoded::kRequest, 0});
    cases.push_back(
        {"simple and complex", Make(203, 24, true), Decoded::kReply, MIG_BAD_ARGUMENTS});
    cases.push_back({"unknown id", Make(204, 24, false), Decoded::kReply, MIG_BAD_ID});
    cases.push_back(
        {"no-senders", Make(MACH_NOTIFY_NO_SENDERS, 32, false), Decoded::kNoSenders, 0});
    cases.push_back({"trailer of format 1", Make(203, 24, false, 1), Decoded::kDrop, 0});
    cases.push_back({"trailer of 36 bytes", Make(203, 24, false, 0, 36), Decoded::kDrop, 0});
    {
        Built b = Make(203, 24, false);
        b.header()->msgh_size = uint32_t(b.bytes.size()) + 4;
        cases.push_back({"size past the buffer", std::move(b), Decoded::kDrop, 0});
    }
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Decoded d = DecodeBuilt(c.message);
        EXPECT_EQ(d.kind, c.kind);
        EXPECT_EQ(d.code, c.code);
        if (d.kind != Decoded::kDrop) {
            EXPECT_EQ(d.token.val[5], 4242u);
        }
    }
}

TEST(RequestDecoder, TextsAndInlineFieldsComeOutWhole) {
    const std::string a = "disk2";
    const std::string b = "de";
    Built m = Make(202, 64, true);
    PutCount(m, 2);
    PutRegion(m, 28, a.data(), uint32_t(a.size()));
    PutRegion(m, 44, b.data(), uint32_t(b.size()));
    const uint64_t value = 0x1122334455667788ull;
    std::memcpy(m.bytes.data() + 60, &value, 4);
    const Decoded d = DecodeBuilt(m);
    ASSERT_EQ(d.kind, Decoded::kRequest);
    EXPECT_EQ(d.request.texts, (std::vector<std::string>{a, b}));
    EXPECT_EQ(d.request.U32At(60), 0x55667788u);
    EXPECT_EQ(d.request.U64At(60), 0u) << "past the message";
    EXPECT_EQ(d.request.bytes.size(), 64u);
}

TEST(RequestDecoder, TooShortBuffersAreDropped) {
    Built m = Make(203, 24, false);
    for (size_t n = 0; n < m.bytes.size(); ++n) {
        EXPECT_EQ(DecodeRequest(m.bytes.data(), n, kShapes).kind, Decoded::kDrop) << n;
    }
}

TEST(RequestDecoder, DetachPortsClearsOnlyPortNames) {
    const std::string text = "x";
    Built m = Make(202, 64, true);
    PutCount(m, 2);
    PutPort(m, 28, 91, MACH_MSG_TYPE_MOVE_SEND);
    PutRegion(m, 40, text.data(), 1);
    DetachPorts(m.header());
    mach_msg_port_descriptor_t p;
    std::memcpy(&p, m.bytes.data() + 28, sizeof p);
    EXPECT_EQ(p.name, 0u);
    mach_msg_ool_descriptor_t r;
    std::memcpy(&r, m.bytes.data() + 40, sizeof r);
    EXPECT_EQ(r.address, text.data());
}

TEST(ReplyChecks, Table) {
    struct Case {
        const char* what;
        int32_t id;
        uint32_t size;
        bool complex;
        int32_t code;
        uint32_t trailerType;
        uint32_t trailerSize;
        int32_t expected;
    } cases[] = {
        {"accepted", 100, 28, false, 0, 0, 52, 0},
        {"another id", 101, 28, false, 0, 0, 52, MIG_REPLY_MISMATCH},
        {"send-once notice", 71, 24, false, 0, 0, 52, MIG_SERVER_DIED},
        {"a code", 100, 28, false, 5, 0, 52, 5},
        {"32 bytes", 100, 32, false, 0, 0, 52, MIG_TYPE_ERROR},
        {"complex", 100, 28, true, 0, 0, 52, MIG_TYPE_ERROR},
        {"no trailer", 100, 28, false, 0, 0, 0, MIG_TRAILER_ERROR},
        {"trailer of another format", 100, 28, false, 0, 1, 52, MIG_TRAILER_ERROR},
        {"short trailer", 100, 28, false, 0, 0, 32, MIG_TRAILER_ERROR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Built b = Make(c.id, c.size, c.complex, c.trailerType, c.trailerSize);
        if (c.size >= 28) {
            std::memcpy(b.bytes.data() + 24, &c.code, 4);
        }
        const size_t received = c.trailerSize == 0 ? c.size : b.bytes.size();
        EXPECT_EQ(CheckReply(b.bytes.data(), received, 100), c.expected);
    }
}

// A server that answers 203 with 0 and counts no-senders notices.
class EchoServer : public ServerBase {
public:
    void dispatchMessage() override {
        auto received = ::mach::MessageBuffer::Receive(receiveRight(), 80);
        if (!received) {
            return;
        }
        mach_msg_header_t* h = received->Header();
        const size_t capacity = h->msgh_size + kAuditTrailerSize;
        const Decoded d = DecodeRequest(h, capacity, kShapes);
        if (d.kind == Decoded::kDrop) {
            return;
        }
        setAuditToken(d.token);
        if (d.kind == Decoded::kNoSenders) {
            noSenders();
            return;
        }
        const mach_msg_bits_t bits = h->msgh_bits;
        sendReply(received->TakeReplyPort().value_or(::mach::SendOnceRight()), bits, h->msgh_id,
                  d.kind == Decoded::kRequest ? 0 : d.code);
    }
    void noSenders() override { ++m_noSenders; }
    int m_noSenders = 0;
};

class Client : public ClientBase {
public:
    using ClientBase::ClientBase;
    int32_t Ask(int32_t id, uint32_t size) {
        std::vector<uint8_t> m(size);
        reinterpret_cast<mach_msg_header_t*>(m.data())->msgh_id = id;
        return request(m);
    }
};

TEST(ServerAndClient, RequestsAreAnsweredOnTheQueueAndTheTokenKept) {
    EchoServer server;
    ASSERT_TRUE(::mach::testing::MakeSend(server.port()));
    server.setQueue(mcom::dispatch::Queue::Main());
    EXPECT_EQ(server.auditToken().val[5], 0u);
    int32_t first = 1;
    int32_t second = 1;
    std::thread asker([&] {
        Client client(server.port(), -1);
        first = client.Ask(203, 24);
        second = client.Ask(204, 24);
    });
    plat::dispatch::RunMainQueueUntil([&] { return second != 1; }, 10s);
    asker.join();
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, MIG_BAD_ID);
    EXPECT_EQ(server.auditToken().val[5], unsigned(::getpid()));

    // The last send right gone, the server hears of it.
    mach_port_deallocate(mach_task_self(), server.port());
    plat::dispatch::RunMainQueueUntil([&] { return server.m_noSenders == 1; }, 10s);
    EXPECT_EQ(server.m_noSenders, 1);
}

TEST(ServerAndClient, AMessageTooLargeIsDestroyedAndTheClientHearsOfIt) {
    EchoServer server;
    ASSERT_TRUE(::mach::testing::MakeSend(server.port()));
    server.setQueue(mcom::dispatch::Queue::Main());
    int32_t got = 1;
    std::thread asker([&] {
        Client client(server.port(), -1);
        got = client.Ask(203, 200);
    });
    plat::dispatch::RunMainQueueUntil([&] { return got != 1; }, 10s);
    asker.join();
    EXPECT_EQ(got, MIG_SERVER_DIED);
    mach_port_deallocate(mach_task_self(), server.port());
}

TEST(ServerAndClient, APeerThatNeverAnswersCostsTheTimeOut) {
    const mach_port_t silent = ::mach::testing::NewReceiveRight();
    ASSERT_TRUE(::mach::testing::MakeSend(silent));
    Client client(silent, 0);
    client.setTimeout(300);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client.Ask(203, 24), MACH_RCV_TIMED_OUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    EXPECT_THROW(client.checkResult(MACH_RCV_TIMED_OUT), int32_t);
    EXPECT_NO_THROW(client.checkResult(0));
    mach_port_mod_refs(mach_task_self(), silent, MACH_PORT_RIGHT_RECEIVE, -1);
}

// Answers 300 with the code 7, 301 with no reply (-305), leaves the rest.
class Session : public MachServer {
protected:
    bool demux(const mach_msg_header_t* request, size_t, mach_msg_header_t* reply) override {
        auto* code = reinterpret_cast<int32_t*>(reinterpret_cast<uint8_t*>(reply) + 32);
        if (request->msgh_id == 300) {
            *code = 7;
            return true;
        }
        if (request->msgh_id == 301) {
            *code = MIG_NO_REPLY;
            return true;
        }
        return false;
    }
};

TEST(MachServerBase, RepliesCarryTheIdPlus100AndNoReplyMeansNone) {
    Session session;
    const mach_port_t port = ::mach::testing::NewReceiveRight();
    ASSERT_TRUE(::mach::testing::MakeSend(port));
    session.addReceivePort(::mach::ReceiveRight(port));
    const mach_port_t answers = ::mach::testing::NewReceiveRight();
    std::vector<int32_t> ids;
    std::vector<int32_t> codes;
    std::thread asker([&] {
        for (int32_t id : {300, 301, 302, 300}) {
            auto m = ::mach::testing::SimpleMessage(port, answers, id, 24);
            ASSERT_EQ(::mach::testing::Send(m.data(), 24), MACH_MSG_SUCCESS);
            std::vector<uint8_t> got;
            if (::mach::testing::Receive(answers, got, 256, 5000) == MACH_MSG_SUCCESS) {
                ids.push_back(::mach::testing::HeaderOf(got)->msgh_id);
                int32_t code = 0;
                std::memcpy(&code, got.data() + 32, 4);
                codes.push_back(code);
            }
        }
    });
    plat::dispatch::RunMainQueueUntil([&] { return ids.size() == 4; }, 10s);
    asker.join();
    // 301's unused reply right and 302's come back as send-once notices.
    EXPECT_EQ(ids, (std::vector<int32_t>{400, MACH_NOTIFY_SEND_ONCE, MACH_NOTIFY_SEND_ONCE, 400}));
    EXPECT_EQ(codes.front(), 7);
    mach_port_deallocate(mach_task_self(), port);
    mach_port_mod_refs(mach_task_self(), answers, MACH_PORT_RIGHT_RECEIVE, -1);
}

}  // namespace
}  // namespace MachRS
