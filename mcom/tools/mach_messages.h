// Small Mach helpers shared by the server tests, the peer program and the
// benchmark: ports, and messages built the way a client builds them.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "mach/mach.h"

namespace mach::testing {

inline plat::mach_port_t NewReceiveRight() {
    plat::mach_port_t name = plat::MACH_PORT_NULL;
    if (plat::mach_port_allocate(plat::mach_task_self(), plat::MACH_PORT_RIGHT_RECEIVE, &name) !=
        plat::KERN_SUCCESS) {
        return plat::MACH_PORT_NULL;
    }
    return name;
}

// Adds a send right to a receive right of ours (one more user reference).
inline bool MakeSend(plat::mach_port_t name) {
    return plat::mach_port_insert_right(plat::mach_task_self(), name, name,
                                        plat::MACH_MSG_TYPE_MAKE_SEND) == plat::KERN_SUCCESS;
}

// A simple message of `size` bytes (header included, at least 24) to
// `dest` with id `id`; `reply` gets a made send-once right when not null.
// The body is a pattern of `seed`.
inline std::vector<uint8_t> SimpleMessage(plat::mach_port_t dest, plat::mach_port_t reply,
                                          int32_t id, uint32_t size, uint8_t seed = 0) {
    std::vector<uint8_t> bytes(size);
    auto* h = reinterpret_cast<plat::mach_msg_header_t*>(bytes.data());
    h->msgh_bits = plat::MACH_MSGH_BITS(plat::MACH_MSG_TYPE_COPY_SEND,
                                        reply ? plat::MACH_MSG_TYPE_MAKE_SEND_ONCE : 0);
    h->msgh_size = size;
    h->msgh_remote_port = dest;
    h->msgh_local_port = reply;
    h->msgh_id = id;
    for (uint32_t i = sizeof(plat::mach_msg_header_t); i < size; ++i) {
        bytes[i] = uint8_t(seed + i);
    }
    return bytes;
}

// A complex message carrying one port descriptor.
struct PortMessage {
    plat::mach_msg_header_t header;
    plat::mach_msg_body_t body;
    plat::mach_msg_port_descriptor_t port;
};

inline PortMessage PortCarrier(plat::mach_port_t dest, plat::mach_port_t reply, int32_t id,
                               plat::mach_port_t carried, uint32_t disposition) {
    PortMessage m{};
    m.header.msgh_bits = plat::MACH_MSGH_BITS(plat::MACH_MSG_TYPE_COPY_SEND,
                                              reply ? plat::MACH_MSG_TYPE_MAKE_SEND_ONCE : 0) |
                         plat::MACH_MSGH_BITS_COMPLEX;
    m.header.msgh_size = sizeof m;
    m.header.msgh_remote_port = dest;
    m.header.msgh_local_port = reply;
    m.header.msgh_id = id;
    m.body.msgh_descriptor_count = 1;
    m.port.name = carried;
    m.port.disposition = disposition;
    m.port.type = plat::MACH_MSG_PORT_DESCRIPTOR;
    return m;
}

inline plat::mach_msg_return_t Send(void* message, uint32_t size) {
    return plat::mach_msg(static_cast<plat::mach_msg_header_t*>(message), plat::MACH_SEND_MSG, size,
                          0, plat::MACH_PORT_NULL, plat::MACH_MSG_TIMEOUT_NONE,
                          plat::MACH_PORT_NULL);
}

// Receives one message of at most `capacity` bytes on `port` within
// `timeoutMs`; the trailer requested is the audit one.
inline plat::mach_msg_return_t Receive(plat::mach_port_t port, std::vector<uint8_t>& into,
                                       uint32_t capacity, uint32_t timeoutMs) {
    into.assign(capacity + sizeof(plat::mach_msg_audit_trailer_t), 0);
    return plat::mach_msg(reinterpret_cast<plat::mach_msg_header_t*>(into.data()),
                          plat::MACH_RCV_MSG | plat::MACH_RCV_TIMEOUT |
                              plat::MACH_RCV_TRAILER_TYPE(plat::MACH_MSG_TRAILER_FORMAT_0) |
                              plat::MACH_RCV_TRAILER_ELEMENTS(plat::MACH_RCV_TRAILER_AUDIT),
                          0, uint32_t(into.size()), port, timeoutMs, plat::MACH_PORT_NULL);
}

inline const plat::mach_msg_header_t* HeaderOf(const std::vector<uint8_t>& bytes) {
    return reinterpret_cast<const plat::mach_msg_header_t*>(bytes.data());
}

}  // namespace mach::testing
