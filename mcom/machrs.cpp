/*
 * Checks Mach requests against a table of expected shapes, answers them, and makes the matching
 * client calls. On the serving side, ServerBase owns one receive port whose source calls
 * dispatchMessage, DecodeRequest turns raw bytes into a checked Request, and sendReply returns a
 * 28-byte status. On the calling side, ClientBase::request sends to the peer, waits on a reply
 * port made for that call, and lets CheckReply judge the answer. MachServer is a separate path for
 * several ports, which passes each message to demux and sends back the reply that it fills in.
 */
#include "mcom/machrs.h"

#include <cstring>
#include <utility>

namespace MachRS {
namespace {

using namespace plat;

constexpr size_t kHeaderSize = sizeof(mach_msg_header_t);
constexpr size_t kPortDescriptorSize = sizeof(mach_msg_port_descriptor_t);
constexpr size_t kRegionDescriptorSize = sizeof(mach_msg_ool_descriptor_t);
// The type byte is the last of a descriptor's third word in both kinds.
constexpr size_t kTypeOffset = 11;

// Copies instead of casting, since a position in the byte buffer need not be aligned for T.
template <class T>
T Load(const uint8_t* p) {
    T value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

// Trailers start on a 4-byte boundary: 28 stays 28, 30 becomes 32.
constexpr size_t RoundUp4(size_t n) {
    return (n + 3) & ~size_t(3);
}

Decoded Answer(int32_t code) {
    Decoded d;
    d.kind = Decoded::kReply;
    d.code = code;
    return d;
}

// The audit trailer after a message of `size` bytes, when there is one of
// format 0 and at least 52 bytes inside the buffer.
bool ReadTrailer(const uint8_t* base, size_t capacity, size_t size, audit_token_t* token) {
    const size_t at = RoundUp4(size);
    // The first test keeps the subtraction from wrapping. A message of 30 bytes puts the trailer
    // at 32, so the buffer must hold at least 84 bytes.
    if (at > capacity || capacity - at < kAuditTrailerSize) {
        return false;
    }
    const auto trailer = Load<mach_msg_audit_trailer_t>(base + at);
    if (trailer.msgh_trailer_type != MACH_MSG_TRAILER_FORMAT_0 ||
        trailer.msgh_trailer_size < kAuditTrailerSize) {
        return false;
    }
    *token = trailer.msgh_audit;
    return true;
}

}  // namespace

// An offset whose four bytes do not all lie in the message gives 0, which a caller cannot tell
// from a stored 0.
uint32_t Request::U32At(size_t offset) const {
    return offset + 4 <= bytes.size() ? Load<uint32_t>(bytes.data() + offset) : 0;
}

uint64_t Request::U64At(size_t offset) const {
    return offset + 8 <= bytes.size() ? Load<uint64_t>(bytes.data() + offset) : 0;
}

// Works from the outside in. A bad header or trailer gives a default Decoded, a no-senders
// notification its own kind, and a mismatch with the shapes a reply code. The kind becomes
// kRequest only after every check has passed. The message itself is not changed, so its rights and
// regions remain described in it.
Decoded DecodeRequest(const void* message, size_t capacity, std::span<const MessageShape> shapes) {
    const auto* base = static_cast<const uint8_t*>(message);
    if (capacity < kHeaderSize) {
        return {};
    }
    const auto header = Load<mach_msg_header_t>(base);
    if (header.msgh_size < kHeaderSize || header.msgh_size > capacity) {
        return {};
    }
    audit_token_t token{};
    // Done before the id is looked at, so every result past this point carries the sender's token.
    if (!ReadTrailer(base, capacity, header.msgh_size, &token)) {
        return {};
    }
    if (header.msgh_id == MACH_NOTIFY_NO_SENDERS) {
        Decoded d;
        d.kind = Decoded::kNoSenders;
        d.token = token;
        return d;
    }
    const MessageShape* shape = nullptr;
    for (const auto& s : shapes) {
        if (s.id == header.msgh_id) {
            shape = &s;
            break;
        }
    }
    // The failure answer is prepared up front, and each early return below hands it out: an
    // unknown id gives MIG_BAD_ID, a known id with a wrong body MIG_BAD_ARGUMENTS.
    Decoded out = Answer(shape ? MIG_BAD_ARGUMENTS : MIG_BAD_ID);
    out.token = token;
    // The size must match exactly, so neither missing nor surplus bytes pass. The null test comes
    // first because the others read the shape.
    if (!shape || MACH_MSGH_BITS_IS_COMPLEX(header.msgh_bits) != shape->complex ||
        header.msgh_size != shape->size) {
        return out;
    }
    Request request;
    request.id = header.msgh_id;
    request.bits = header.msgh_bits;
    if (shape->complex) {
        // The count is compared with the table before the walk, so the loop can follow the
        // expected descriptors rather than a number from the sender.
        if (header.msgh_size < kHeaderSize + 4 ||
            Load<uint32_t>(base + kHeaderSize) != shape->descriptors.size()) {
            return out;
        }
        size_t at = kHeaderSize + 4;
        for (const auto& want : shape->descriptors) {
            // Port descriptors take 12 bytes and regions 16. The recovery disk request has three
            // regions at 28, 44 and 60; the walk ends at 76, where its 32-bit value lies, and the
            // message is 80 bytes long.
            const size_t length = want.kind == DescriptorShape::kSendRight ? kPortDescriptorSize
                                                                           : kRegionDescriptorSize;
            if (at + length > header.msgh_size) {
                return out;
            }
            const uint8_t type = base[at + kTypeOffset];
            if (want.kind == DescriptorShape::kSendRight) {
                const auto port = Load<mach_msg_port_descriptor_t>(base + at);
                // Only a moved send right is accepted, so that the receiver really owns a
                // reference to the port it is given.
                if (type != MACH_MSG_PORT_DESCRIPTOR ||
                    port.disposition != MACH_MSG_TYPE_MOVE_SEND) {
                    return out;
                }
                // Only the name is copied. The message still describes the right, so whoever keeps
                // the port must call DetachPorts before the message is destroyed.
                request.ports.push_back(port.name);
            } else {
                const auto region = Load<mach_msg_ool_descriptor_t>(base + at);
                // The length is bounded before anything is copied, and a null address is allowed
                // only for an empty text.
                if (type != MACH_MSG_OOL_DESCRIPTOR || region.size > want.maxLength ||
                    (region.size != 0 && region.address == nullptr)) {
                    return out;
                }
                std::string text(static_cast<const char*>(region.address), region.size);
                // A text such as "ab", NUL, "cd" has a length of 5 but would end after "ab" for
                // code that reads C strings, so the two views must not differ.
                if (text.find('\0') != std::string::npos) {
                    return out;
                }
                request.texts.push_back(std::move(text));
            }
            at += length;
        }
    }
    // The header is kept as well, so U32At and U64At take offsets counted from the start of the
    // message.
    request.bytes.assign(base, base + header.msgh_size);
    out.kind = Decoded::kRequest;
    out.code = 0;
    out.request = std::move(request);
    return out;
}

// Clears the port names in the descriptors, so that destroying the message no longer releases
// rights that have a new owner. Regions are left alone and still go with the message.
void DetachPorts(mach_msg_header_t* message) {
    if (!message || !MACH_MSGH_BITS_IS_COMPLEX(message->msgh_bits)) {
        return;
    }
    auto* base = reinterpret_cast<uint8_t*>(message);
    const size_t size = message->msgh_size;
    if (size < kHeaderSize + 4) {
        return;
    }
    const uint32_t count = Load<uint32_t>(base + kHeaderSize);
    size_t at = kHeaderSize + 4;
    // The count comes from the message, so the walk also stops at its end. Room for 12 bytes is
    // enough to read the type byte at offset 11 in both kinds.
    for (uint32_t i = 0; i < count && at + kPortDescriptorSize <= size; ++i) {
        const uint8_t type = base[at + kTypeOffset];
        if (type == MACH_MSG_PORT_DESCRIPTOR) {
            const mach_port_name_t none = MACH_PORT_NULL;
            // The port name is the first field of its descriptor, so overwriting four bytes clears
            // it.
            std::memcpy(base + at, &none, sizeof none);
            at += kPortDescriptorSize;
        } else {
            at += kRegionDescriptorSize;
        }
    }
}

// ---- ServerBase ----

ServerBase::ServerBase() {
    mach_port_name_t name = MACH_PORT_NULL;
    kern_return_t kr = mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &name);
    if (kr != KERN_SUCCESS) {
        throw int32_t(kr);
    }
    // Adopted before the next call that can fail: if the constructor throws below, this member is
    // already built and releases the right.
    m_receivePort = ::mach::ReceiveRight(name);
    mach_port_t previous = MACH_PORT_NULL;
    // The notification is sent to the port itself, so it arrives through the same source as the
    // requests, and DecodeRequest reports it as kNoSenders.
    kr = mach_port_request_notification(mach_task_self(), name, MACH_NOTIFY_NO_SENDERS, 0, name,
                                        MACH_MSG_TYPE_MAKE_SEND_ONCE, &previous);
    if (kr != KERN_SUCCESS) {
        throw int32_t(kr);
    }
    if (previous != MACH_PORT_NULL) {
        mach_port_deallocate(mach_task_self(), previous);
    }
}

ServerBase::~ServerBase() {
    // Ends the source while the receive right still exists; the members are destroyed only after
    // this body.
    setQueue(std::nullopt);
}

void ServerBase::setQueue(const std::optional<mcom::dispatch::Queue>& queue) {
    // The stand-in's sources cannot change queue: a new one replaces the old.
    if (m_source) {
        if (m_started) {
            m_source.Cancel();
        } else {
            m_source.Resume();
            m_source.Cancel();
        }
        m_source = {};
        m_started = false;
    }
    if (!queue) {
        // Without a queue nothing is received; messages wait in the port until a queue is set.
        return;
    }
    m_source = mcom::dispatch::Source::MachReceive(m_receivePort.Get(), *queue);
    m_source.SetEventHandler([this] { dispatchMessage(); });
    m_source.Resume();
    m_started = true;
}

void ServerBase::sendReply(::mach::SendOnceRight reply, mach_msg_bits_t remoteBits, int32_t id,
                           int32_t code) {
    if (reply.Get() == MACH_PORT_NULL) {
        return;
    }
    struct {
        mach_msg_header_t header;
        int32_t code;
    } message{};
    // The reply uses the disposition the request arrived with and names no reply port of its own.
    message.header.msgh_bits = MACH_MSGH_BITS(remoteBits & MACH_MSGH_BITS_REMOTE_MASK, 0);
    message.header.msgh_size = sizeof message;
    // Ownership passes to the message here, so after a failed send the right has to be dropped by
    // hand below. The zero time-out means a full queue fails at once instead of blocking the
    // server.
    message.header.msgh_remote_port = reply.Release();
    message.header.msgh_id = id;
    message.code = code;
    static_assert(sizeof message == 28);
    const mach_msg_return_t kr = mach_msg(&message.header, MACH_SEND_MSG | MACH_SEND_TIMEOUT,
                                          sizeof message, 0, MACH_PORT_NULL, 0, MACH_PORT_NULL);
    if (kr != MACH_MSG_SUCCESS) {
        mach_port_mod_refs(mach_task_self(), message.header.msgh_remote_port,
                           MACH_PORT_RIGHT_SEND_ONCE, -1);
    }
}

// ---- ClientBase ----

int32_t CheckReply(const void* reply, size_t received, int32_t requestId) {
    const auto* base = static_cast<const uint8_t*>(reply);
    if (received < kHeaderSize) {
        return MIG_TYPE_ERROR;
    }
    const auto header = Load<mach_msg_header_t>(base);
    if (header.msgh_id != requestId) {
        // The kernel sends this notification when the reply right is destroyed unused, so the peer
        // died or dropped the request without answering.
        return header.msgh_id == MACH_NOTIFY_SEND_ONCE ? MIG_SERVER_DIED : MIG_REPLY_MISMATCH;
    }
    const bool complex = MACH_MSGH_BITS_IS_COMPLEX(header.msgh_bits);
    if (complex || header.msgh_size != 28 || received < 28) {
        return MIG_TYPE_ERROR;
    }
    const auto code = Load<int32_t>(base + kHeaderSize);
    // An error from the peer is passed on before the trailer is looked at; only a success needs a
    // valid trailer.
    if (code != 0) {
        return code;
    }
    audit_token_t token;
    if (!ReadTrailer(base, received, header.msgh_size, &token)) {
        return MIG_TRAILER_ERROR;
    }
    return 0;
}

ClientBase::ClientBase(mach_port_name_t port, int32_t rightType)
    : m_port(port), m_rightType(rightType) {}

ClientBase::~ClientBase() {
    // Right type 2 is a send-once right that request moves to the peer, so it is not released
    // here. Type -1 leaves the port alone too.
    if (m_rightType != -1 && m_rightType != 2 && MACH_PORT_VALID(m_port)) {
        mach_port_deallocate(mach_task_self(), m_port);
    }
}

void ClientBase::checkResult(int32_t code) {
    if (code != 0) {
        throw code;
    }
}

// Returns one number for every outcome: 0, a Mach error from this end, a MIG error from
// CheckReply, or the peer's own code.
int32_t ClientBase::request(std::vector<uint8_t>& message) {
    if (message.size() < kHeaderSize) {
        return MIG_TYPE_ERROR;
    }
    mach_port_name_t replyName = MACH_PORT_NULL;
    kern_return_t kr = mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &replyName);
    if (kr != KERN_SUCCESS) {
        return kr;
    }
    // The port lives for this call only and goes on every return, so an answer that comes after
    // the time-out cannot be taken for the reply to a later request.
    const ::mach::ReceiveRight replyPort(replyName);
    auto* header = reinterpret_cast<mach_msg_header_t*>(message.data());
    const mach_msg_bits_t remote =
        m_rightType == 2 ? MACH_MSG_TYPE_MOVE_SEND_ONCE : MACH_MSG_TYPE_COPY_SEND;
    // Only the complex bit of the caller's bits survives. Copying a send right keeps m_port usable
    // for further calls, while a send-once right is used up by the first.
    header->msgh_bits = (header->msgh_bits & MACH_MSGH_BITS_COMPLEX) |
                        MACH_MSGH_BITS(remote, MACH_MSG_TYPE_MAKE_SEND_ONCE);
    header->msgh_size = mach_msg_size_t(message.size());
    header->msgh_remote_port = m_port;
    header->msgh_local_port = replyName;
    header->msgh_voucher_port = MACH_PORT_NULL;
    const int32_t id = header->msgh_id;
    // Sending and receiving wait a bounded time each: a peer that never
    // drains its queue or never answers must not hold the caller for ever.
    kr = mach_msg(header, MACH_SEND_MSG | MACH_SEND_TIMEOUT, mach_msg_size_t(message.size()), 0,
                  MACH_PORT_NULL, m_timeout, MACH_PORT_NULL);
    if (kr != MACH_MSG_SUCCESS) {
        return kr;
    }
    // Room beyond the 28-byte reply and its trailer, so that a reply of
    // another shape is seen for what it is rather than refused by the
    // receive.
    alignas(8) uint8_t buffer[132 + kAuditTrailerSize] = {};
    auto* in = reinterpret_cast<mach_msg_header_t*>(buffer);
    kr = mach_msg(in,
                  MACH_RCV_MSG | MACH_RCV_TIMEOUT |
                      MACH_RCV_TRAILER_TYPE(MACH_MSG_TRAILER_FORMAT_0) |
                      MACH_RCV_TRAILER_ELEMENTS(MACH_RCV_TRAILER_AUDIT),
                  0, sizeof buffer, replyName, m_timeout, MACH_PORT_NULL);
    if (kr != MACH_MSG_SUCCESS) {
        return kr;
    }
    // A 28-byte reply gives 80. The cap keeps CheckReply inside the buffer whatever size the
    // header states.
    const size_t received =
        std::min<size_t>(sizeof buffer, RoundUp4(in->msgh_size) + kAuditTrailerSize);
    const int32_t result = CheckReply(buffer, received, id);
    // Runs after the check, which still needs the bytes, and releases any rights or memory that an
    // unexpected reply brought along.
    mach_msg_destroy(in);
    return result;
}

}  // namespace MachRS

// ---- MachServer ----

MachServer::~MachServer() {
    // Events must stop before the members go, since the handlers look up m_rights.
    for (auto& [name, source] : m_sources) {
        source.Cancel();
    }
    m_sources.clear();
}

void MachServer::addReceivePort(::mach::ReceiveRight right) {
    // Read before the move below empties the right. The event handler captures this name and looks
    // the right up again in receive.
    const plat::mach_port_name_t name = right.Get();
    auto source = mcom::dispatch::Source::MachReceive(
        name, m_queue ? *m_queue : mcom::dispatch::Queue::Main());
    source.SetEventHandler([this, name] { receive(name); });
    source.Resume();
    m_sources[name] = std::move(source);
    m_rights.push_back(std::move(right));
}

void MachServer::receive(plat::mach_port_name_t port) {
    const ::mach::ReceiveRight* right = nullptr;
    for (const auto& r : m_rights) {
        if (r.Get() == port) {
            right = &r;
        }
    }
    if (!right) {
        return;
    }
    // Message and trailer together may fill 4096 bytes, which leaves 4044 for the message; a
    // larger one is dropped.
    auto received = ::mach::MessageBuffer::Receive(*right, 4096 - MachRS::kAuditTrailerSize);
    if (!received) {
        return;
    }
    // The handlers find their object through the receiving port's context,
    // as a MIG server's do; the name is cleared again before the message is
    // released.
    received->Header()->msgh_local_port = port;
    auto message = std::make_shared<::mach::MessageBuffer>(std::move(*received));
    // With a queue the message is handled as a work item of its own, and the shared pointer keeps
    // it alive until then.
    if (m_queue) {
        m_queue->Async([this, message] { handle(message); });
    } else {
        handle(message);
    }
}

void MachServer::handle(const std::shared_ptr<::mach::MessageBuffer>& message) {
    using namespace plat;
    mach_msg_header_t* request = message->Header();
    if (request->msgh_id == MACH_NOTIFY_NO_SENDERS) {
        noSenders();
        return;
    }
    struct MigReply {
        mach_msg_header_t header;
        NDR_record_t ndr;
        int32_t code;
    };
    // Zeroed, so the result code reads 0 unless demux writes another.
    alignas(8) uint8_t buffer[4096] = {};
    auto* reply = reinterpret_cast<mach_msg_header_t*>(buffer);
    // A default reply, which demux may change: it goes to the request's reply port with the same
    // disposition, and its id follows the MIG rule of request id plus 100, so 100 is answered with
    // 200.
    reply->msgh_bits = request->msgh_bits & MACH_MSGH_BITS_REMOTE_MASK;
    reply->msgh_size = sizeof(MigReply);
    reply->msgh_remote_port = request->msgh_remote_port;
    reply->msgh_id = request->msgh_id + 100;
    reinterpret_cast<MigReply*>(buffer)->ndr = NDR_record;
    const size_t received = size_t(request->msgh_size) + MachRS::kAuditTrailerSize;
    const bool handled = demux(request, received, reply);
    request->msgh_local_port = MACH_PORT_NULL;
    // An unhandled request gets no reply. Here and at the returns below, the reply right still
    // belongs to the request and is released with it.
    if (!handled) {
        return;
    }
    const auto* mig = reinterpret_cast<const MigReply*>(buffer);
    // A complex reply has descriptors where a plain one has its code, so the code is read only
    // from a plain one.
    if (!MACH_MSGH_BITS_IS_COMPLEX(reply->msgh_bits) && mig->code == MIG_NO_REPLY) {
        return;
    }
    // Tested again after demux, which could have altered the reply's header; a size beyond the
    // buffer would send bytes from outside it.
    if (reply->msgh_remote_port == MACH_PORT_NULL || reply->msgh_size > sizeof buffer) {
        return;
    }
    // The reply moves the request's reply right.
    request->msgh_remote_port = MACH_PORT_NULL;
    if (mach_msg(reply, MACH_SEND_MSG | MACH_SEND_TIMEOUT, reply->msgh_size, 0, MACH_PORT_NULL, 0,
                 MACH_PORT_NULL) != MACH_MSG_SUCCESS) {
        // After a failed send the moved right is still in the reply, and the request no longer
        // names it, so it is released here.
        mach_msg_destroy(reply);
    }
}
