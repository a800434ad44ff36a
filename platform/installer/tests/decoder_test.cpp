// The request decoding on its own: messages as the receive hands them over
// (header, body, audit trailer), good and bad.
#include "installer/request_decoder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "installer/fuzz/decode_fuzz.h"
#include "installer/installer_messages.h"

namespace plat::installer {
namespace {

constexpr mach_port_t kReply = 0x1203;

// `body` after a header of `id`, `size` (0: the real one) and `bits`, then
// an audit trailer naming pid 4242.
std::vector<uint8_t> Message(mach_msg_id_t id, std::vector<uint8_t> body, bool complex,
                             uint32_t size = 0) {
    mach_msg_header_t h{};
    h.msgh_bits = MACH_MSGH_BITS(MACH_MSG_TYPE_PORT_SEND_ONCE, MACH_MSG_TYPE_PORT_SEND) |
                  (complex ? MACH_MSGH_BITS_COMPLEX : 0);
    h.msgh_size = size ? size : uint32_t(sizeof h + body.size());
    h.msgh_remote_port = kReply;
    h.msgh_local_port = 0x77;
    h.msgh_id = id;
    std::vector<uint8_t> out(sizeof h);
    std::memcpy(out.data(), &h, sizeof h);
    out.insert(out.end(), body.begin(), body.end());
    mach_msg_audit_trailer_t t{};
    t.msgh_trailer_type = MACH_MSG_TRAILER_FORMAT_0;
    t.msgh_trailer_size = sizeof t;
    t.msgh_audit.val[5] = 4242;
    const auto* tp = reinterpret_cast<const uint8_t*>(&t);
    out.insert(out.end(), tp, tp + sizeof t);
    return out;
}

void Put32(std::vector<uint8_t>& v, uint32_t x) {
    const auto* p = reinterpret_cast<const uint8_t*>(&x);
    v.insert(v.end(), p, p + 4);
}

void PutPort(std::vector<uint8_t>& v, mach_port_t name, uint8_t disposition,
             uint8_t type = MACH_MSG_PORT_DESCRIPTOR) {
    Put32(v, name);
    Put32(v, 0);
    v.push_back(0);
    v.push_back(0);
    v.push_back(disposition);
    v.push_back(type);
}

std::vector<uint8_t> AttachBody(uint32_t count, mach_port_t session, uint8_t d1,
                                mach_port_t command, uint8_t d2,
                                uint8_t type2 = MACH_MSG_PORT_DESCRIPTOR) {
    std::vector<uint8_t> b;
    Put32(b, count);
    PutPort(b, session, d1);
    PutPort(b, command, d2, type2);
    return b;
}

std::vector<uint8_t> ConnectBody(uint32_t count, mach_port_t name, uint8_t d) {
    std::vector<uint8_t> b;
    Put32(b, count);
    PutPort(b, name, d);
    return b;
}

constexpr uint8_t kSend = MACH_MSG_TYPE_PORT_SEND;
constexpr uint8_t kOnce = MACH_MSG_TYPE_PORT_SEND_ONCE;

TEST(InstallerDecoder, GoodRequestsOfEachPort) {
    auto identify = Message(kIdentify, {}, false);
    Decoded d = DecodeRequest(identify.data(), identify.size(), Port::kService);
    EXPECT_EQ(d.code, 0);
    EXPECT_EQ(d.request.kind, Kind::kIdentify);
    EXPECT_EQ(d.request.reply, kReply);
    EXPECT_EQ(d.request.replyType, kOnce);
    EXPECT_EQ(d.request.pid, 4242);

    auto helper = Message(kAttach, AttachBody(2, 0x501, kSend, 0x601, kSend), true);
    d = DecodeRequest(helper.data(), helper.size(), Port::kService);
    ASSERT_EQ(d.code, 0);
    EXPECT_EQ(d.request.kind, Kind::kAttach);
    EXPECT_EQ(d.request.session, 0x501u);
    EXPECT_EQ(d.request.command, 0x601u);

    auto application = Message(kAttach, AttachBody(2, 0x501, kSend, 0, kSend), true);
    d = DecodeRequest(application.data(), application.size(), Port::kService);
    ASSERT_EQ(d.code, 0);
    EXPECT_EQ(d.request.command, 0u);

    auto connect = Message(kConnect, ConnectBody(1, 0x701, kOnce), true);
    d = DecodeRequest(connect.data(), connect.size(), Port::kSession);
    ASSERT_EQ(d.code, 0);
    EXPECT_EQ(d.request.kind, Kind::kConnect);
    EXPECT_EQ(d.request.sendOnce, 0x701u);
}

TEST(InstallerDecoder, BadShapesGetTheirCodesAndKeepTheReplyPort) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        Port port;
        kern_return_t code;
    } cases[] = {
        {"identify with a body", Message(kIdentify, {1, 2, 3, 4}, false), Port::kService,
         MIG_BAD_ARGUMENTS},
        {"identify marked complex", Message(kIdentify, {0, 0, 0, 0}, true), Port::kService,
         MIG_BAD_ARGUMENTS},
        {"attach not complex", Message(kAttach, AttachBody(2, 1, kSend, 2, kSend), false),
         Port::kService, MIG_BAD_ARGUMENTS},
        {"attach counting one", Message(kAttach, AttachBody(1, 1, kSend, 2, kSend), true),
         Port::kService, MIG_BAD_ARGUMENTS},
        {"attach counting three", Message(kAttach, AttachBody(3, 1, kSend, 2, kSend), true),
         Port::kService, MIG_BAD_ARGUMENTS},
        {"attach cut short", Message(kAttach, ConnectBody(2, 1, kSend), true), Port::kService,
         MIG_BAD_ARGUMENTS},
        {"attach with a send-once session",
         Message(kAttach, AttachBody(2, 1, kOnce, 2, kSend), true), Port::kService, MIG_TYPE_ERROR},
        {"attach with a send-once command",
         Message(kAttach, AttachBody(2, 1, kSend, 2, kOnce), true), Port::kService, MIG_TYPE_ERROR},
        {"attach with an out-of-line second",
         Message(kAttach, AttachBody(2, 1, kSend, 2, kSend, 1), true), Port::kService,
         MIG_TYPE_ERROR},
        {"attach without a session port", Message(kAttach, AttachBody(2, 0, kSend, 2, kSend), true),
         Port::kService, MIG_BAD_ARGUMENTS},
        {"attach with a dead command port",
         Message(kAttach, AttachBody(2, 1, kSend, MACH_PORT_DEAD, kSend), true), Port::kService,
         MIG_BAD_ARGUMENTS},
        {"connect on the service port", Message(kConnect, ConnectBody(1, 1, kOnce), true),
         Port::kService, MIG_BAD_ID},
        {"attach on a session port", Message(kAttach, AttachBody(2, 1, kSend, 2, kSend), true),
         Port::kSession, MIG_BAD_ID},
        {"connect with a send right", Message(kConnect, ConnectBody(1, 1, kSend), true),
         Port::kSession, MIG_TYPE_ERROR},
        {"connect counting two", Message(kConnect, ConnectBody(2, 1, kOnce), true), Port::kSession,
         MIG_BAD_ARGUMENTS},
        {"connect not complex", Message(kConnect, ConnectBody(1, 1, kOnce), false), Port::kSession,
         MIG_BAD_ARGUMENTS},
        {"connect without a right", Message(kConnect, ConnectBody(1, 0, kOnce), true),
         Port::kSession, MIG_BAD_ARGUMENTS},
        {"install update", Message(kInstallUpdate, ConnectBody(1, 1, kOnce), true), Port::kSession,
         MIG_BAD_ID},
        {"unknown id", Message(4711, {}, false), Port::kService, MIG_BAD_ID},
        {"size past the bytes", Message(kIdentify, {}, false, 4096), Port::kService,
         MIG_BAD_ARGUMENTS},
        {"size not a multiple of four", Message(kIdentify, {}, false, 25), Port::kService,
         MIG_BAD_ARGUMENTS},
        {"complex without a body", Message(kAttach, {}, true), Port::kService, MIG_BAD_ARGUMENTS},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Decoded d = DecodeRequest(c.bytes.data(), c.bytes.size(), c.port);
        EXPECT_EQ(d.code, c.code);
        EXPECT_EQ(d.request.reply, kReply);
        EXPECT_EQ(d.request.kind, Kind::kNone);
    }
}

TEST(InstallerDecoder, MissingTrailerOrHeaderIsRefused) {
    auto identify = Message(kIdentify, {}, false);
    // Without its trailer.
    Decoded d = DecodeRequest(identify.data(), 24, Port::kService);
    EXPECT_EQ(d.code, MIG_TRAILER_ERROR);
    // A trailer of another format.
    auto other = identify;
    other[24] = 1;
    d = DecodeRequest(other.data(), other.size(), Port::kService);
    EXPECT_EQ(d.code, MIG_TRAILER_ERROR);
    // Less than a header: nothing to answer to.
    d = DecodeRequest(identify.data(), 23, Port::kService);
    EXPECT_EQ(d.code, MIG_BAD_ARGUMENTS);
    EXPECT_EQ(d.request.reply, 0u);
    d = DecodeRequest(nullptr, 0, Port::kService);
    EXPECT_EQ(d.code, MIG_BAD_ARGUMENTS);
}

TEST(InstallerDecoder, FuzzEntryTakesAnyBytes) {
    std::mt19937 random(7);
    const auto good = Message(kAttach, AttachBody(2, 0x501, kSend, 0x601, kSend), true);
    for (int i = 0; i < 20000; ++i) {
        std::vector<uint8_t> bytes = good;
        bytes.resize(random() % (good.size() + 8));
        for (int flips = random() % 4; flips > 0 && !bytes.empty(); --flips) {
            bytes[random() % bytes.size()] = uint8_t(random());
        }
        EXPECT_EQ(InstallerDecodeFuzzOne(bytes.data(), bytes.size()), 0);
    }
}

}  // namespace
}  // namespace plat::installer
