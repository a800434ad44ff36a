// The installer service's request decoding: the bytes of one received
// message (header, body and the audit trailer behind them) in, the request
// or the MIG code to answer it with out. Pure: it reads only the bytes it is
// given, so that a fuzzer can drive it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "mach/mach.h"

namespace plat::installer {

// Which port the message came in on: the service's own, or a client's
// session port.
enum class Port { kService, kSession };

enum class Kind {
    kNone,       // nothing usable
    kIdentify,   // 1002
    kAttach,     // 1001
    kConnect,    // 1050
    kNoSenders,  // the session port lost its last sender
};

struct Request {
    Kind kind = Kind::kNone;
    mach_msg_id_t id = 0;
    // Where the answer goes (the header's remote port) and its disposition
    // as received; null when the sender wants none.
    mach_port_t reply = MACH_PORT_NULL;
    mach_msg_type_name_t replyType = MACH_MSG_TYPE_PORT_NONE;
    // Attach: the client's session port (a send right) and its command port
    // (a send right, or null for an application).
    mach_port_t session = MACH_PORT_NULL;
    mach_port_t command = MACH_PORT_NULL;
    // Connect: the send-once right the helper's port goes to.
    mach_port_t sendOnce = MACH_PORT_NULL;
    // The sender, from the audit trailer (valid when `audited`).
    bool audited = false;
    audit_token_t audit{};
    pid_t pid = 0;
};

struct Decoded {
    // 0, or the MIG code the request is answered with: -304 for a wrong
    // size, descriptor count or complex bit, -300 for a descriptor of the
    // wrong type or disposition, -303 for an id this port does not serve,
    // -309 when the trailer is missing.
    kern_return_t code = MIG_BAD_ARGUMENTS;
    // Filled as far as the header allowed, also on error (the id and the
    // reply port, so that the error can be answered).
    Request request;
};

// `size`: the bytes available at `data` (the message and its trailer).
Decoded DecodeRequest(const uint8_t* data, size_t size, Port port);

}  // namespace plat::installer
