/*
 * Turns the bytes of one received message into a Request, or into the MIG code to refuse it with.
 * DecodeRequest reads the header first, so that the id and reply port are kept when a later check
 * fails, then the audit trailer, and then picks by port and message id how the body is read. The
 * kind is set only after a request's checks have passed, so it stays kNone on an error. Port names
 * are copied out; no right is released here.
 */
#include "installer/request_decoder.h"

#include <cstring>
#include <initializer_list>

#include "installer/installer_messages.h"

namespace plat::installer {
namespace {

// Copies with memcpy because a message offset need not be aligned for T. It checks no bounds: the
// caller must know that sizeof(T) bytes are there.
template <typename T>
T Load(const uint8_t* at) {
    T value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

struct PortField {
    mach_port_t name;
    uint8_t disposition;
    uint8_t type;
};

PortField PortAt(const uint8_t* data, size_t offset) {
    return {Load<uint32_t>(data + offset), data[offset + 10], data[offset + 11]};
}

// The audit trailer the receive asked for, right behind the message.
bool ReadTrailer(const uint8_t* data, size_t size, uint32_t messageSize, Request& r) {
    // The caller has checked that messageSize is at most size, so the subtraction cannot wrap.
    // With 100 bytes and a 60-byte message, 40 remain, fewer than the trailer's 52, and the
    // message is refused.
    if (size - messageSize < sizeof(mach_msg_audit_trailer_t)) {
        return false;
    }
    const auto t = Load<mach_msg_audit_trailer_t>(data + messageSize);
    if (t.msgh_trailer_type != MACH_MSG_TRAILER_FORMAT_0 ||
        t.msgh_trailer_size < sizeof(mach_msg_audit_trailer_t)) {
        return false;
    }
    r.audited = true;
    r.audit = t.msgh_audit;
    // Element 5 of an audit token is the sender's pid.
    r.pid = pid_t(t.msgh_audit.val[5]);
    return true;
}

kern_return_t DecodeAttach(const uint8_t* data, uint32_t size, bool complex, Request& r) {
    // The descriptor count is the word behind the 24-byte header; DecodeRequest has already
    // refused a complex message too short to hold it.
    if (!complex || size != kAttachSize || Load<uint32_t>(data + 24) != 2) {
        return MIG_BAD_ARGUMENTS;
    }
    const PortField session = PortAt(data, offsetof(AttachRequest, session));
    const PortField command = PortAt(data, offsetof(AttachRequest, command));
    for (const PortField& p : {session, command}) {
        if (p.type != MACH_MSG_PORT_DESCRIPTOR || p.disposition != MACH_MSG_TYPE_PORT_SEND) {
            return MIG_TYPE_ERROR;
        }
    }
    // A session port is needed to answer at all; a dead command port could
    // never be handed out.
    if (!MACH_PORT_VALID(session.name) || command.name == MACH_PORT_DEAD) {
        return MIG_BAD_ARGUMENTS;
    }
    r.session = session.name;
    r.command = command.name;
    r.kind = Kind::kAttach;
    return KERN_SUCCESS;
}

kern_return_t DecodeConnect(const uint8_t* data, uint32_t size, bool complex, Request& r) {
    if (!complex || size != kConnectSize || Load<uint32_t>(data + 24) != 1) {
        return MIG_BAD_ARGUMENTS;
    }
    const PortField p = PortAt(data, offsetof(ConnectRequest, reply));
    if (p.type != MACH_MSG_PORT_DESCRIPTOR || p.disposition != MACH_MSG_TYPE_PORT_SEND_ONCE) {
        return MIG_TYPE_ERROR;
    }
    if (!MACH_PORT_VALID(p.name)) {
        return MIG_BAD_ARGUMENTS;
    }
    r.sendOnce = p.name;
    r.kind = Kind::kConnect;
    return KERN_SUCCESS;
}

}  // namespace

Decoded DecodeRequest(const uint8_t* data, size_t size, Port port) {
    // The code starts as MIG_BAD_ARGUMENTS, so each plain return below that sets no code answers
    // with that.
    Decoded out;
    Request& r = out.request;
    if (data == nullptr || size < sizeof(mach_msg_header_t)) {
        return out;
    }
    const auto h = Load<mach_msg_header_t>(data);
    r.id = h.msgh_id;
    r.replyType = MACH_MSGH_BITS_REMOTE(h.msgh_bits);
    if ((r.replyType == MACH_MSG_TYPE_PORT_SEND || r.replyType == MACH_MSG_TYPE_PORT_SEND_ONCE) &&
        MACH_PORT_VALID(h.msgh_remote_port)) {
        r.reply = h.msgh_remote_port;
    } else {
        r.replyType = MACH_MSG_TYPE_PORT_NONE;
    }
    const uint32_t msgSize = h.msgh_size;
    // The size is the sender's claim, so it is held against the bytes present before it serves as
    // the trailer's offset.
    if (msgSize < sizeof(mach_msg_header_t) || msgSize > size || msgSize % 4 != 0) {
        return out;
    }
    if (!ReadTrailer(data, size, msgSize, r)) {
        out.code = MIG_TRAILER_ERROR;
        return out;
    }
    const bool complex = MACH_MSGH_BITS_IS_COMPLEX(h.msgh_bits);
    if (complex && msgSize < sizeof(mach_msg_base_t)) {
        return out;
    }
    if (port == Port::kService) {
        switch (h.msgh_id) {
            case kIdentify:
                if (complex || msgSize != kIdentifySize) {
                    return out;
                }
                r.kind = Kind::kIdentify;
                out.code = KERN_SUCCESS;
                return out;
            case kAttach:
                out.code = DecodeAttach(data, msgSize, complex, r);
                return out;
            default:
                out.code = MIG_BAD_ID;
                return out;
        }
    }
    switch (h.msgh_id) {
        case kConnect:
            out.code = DecodeConnect(data, msgSize, complex, r);
            return out;
        // The body is an NDR record and a 4-byte count, so the whole message is 24 + 8 + 4 = 36
        // bytes.
        case MACH_NOTIFY_NO_SENDERS:
            // From the system, which wants no answer.
            if (complex || msgSize != sizeof(mach_msg_header_t) + sizeof(NDR_record_t) + 4) {
                return out;
            }
            r.kind = Kind::kNoSenders;
            out.code = KERN_SUCCESS;
            return out;
        default:
            // Installing an update is not offered.
            out.code = MIG_BAD_ID;
            return out;
    }
}

}  // namespace plat::installer
