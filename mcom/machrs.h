// Request/reply over Mach for the helper and the application: a server base
// that owns a receive right and serves it through a dispatch source, a client
// base whose requests wait a bounded time for a short reply, the installer
// session's base, and the one decoder that checks a received request against
// the shape of its id before anything reads it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "mach/mach.h"
#include "mcom/dispatch.h"
#include "mcom/mach_server.h"

namespace MachRS {

// ---- the request decoder ------------------------------------------------

// What one descriptor of a shape must be.
struct DescriptorShape {
    enum Kind : uint8_t { kSendRight, kText } kind;
    // kText: the longest text accepted, in bytes.
    uint32_t maxLength = 0;
};

// The shape of one message id: complex bit, exact size, descriptors in order
// from offset 28 (port descriptors 12 bytes, out-of-line ones 16).
struct MessageShape {
    int32_t id;
    bool complex;
    uint32_t size;
    std::vector<DescriptorShape> descriptors;
};

// A request that has the shape of its id. Texts are copies of exactly the
// region's bytes; ports are the names of the rights carried, in descriptor
// order; the message's own bytes (header and body) for inline fields.
struct Request {
    int32_t id = 0;
    plat::mach_msg_bits_t bits = 0;
    std::vector<plat::mach_port_name_t> ports;
    std::vector<std::string> texts;
    std::vector<uint8_t> bytes;

    uint32_t U32At(size_t offset) const;
    uint64_t U64At(size_t offset) const;
};

struct Decoded {
    enum Kind : uint8_t {
        kRequest,    // `request` holds it
        kReply,      // answer with `code` (-303 or -304) and do nothing else
        kDrop,       // no usable trailer: no reply at all
        kNoSenders,  // the port's no-senders notification
    } kind = kDrop;
    int32_t code = 0;
    Request request;
    plat::audit_token_t token{};
};

// The audit trailer must follow the message, have format 0 and hold at
// least the 52 bytes that reach the token.
inline constexpr uint32_t kAuditTrailerSize = sizeof(plat::mach_msg_audit_trailer_t);

// Decodes the message at `message`, of which `capacity` bytes may be read
// (header, body and trailer). Reads nothing outside [message, capacity) nor
// outside a region's [address, size); changes nothing, releases nothing.
Decoded DecodeRequest(const void* message, size_t capacity, std::span<const MessageShape> shapes);

// Clears the names of a received message's port descriptors, so that the
// message's destruction leaves the rights to whoever took them.
void DetachPorts(plat::mach_msg_header_t* message);

// ---- the server base -----------------------------------------------------

class ServerBase {
public:
    // Allocates the receive right and asks for its no-senders notification
    // (id 70) on itself; throws the kernel code when either fails.
    ServerBase();
    ServerBase(const ServerBase&) = delete;
    ServerBase& operator=(const ServerBase&) = delete;
    // Cancels the source and drops the receive right.
    virtual ~ServerBase();

    // Receives and handles one message (the source's handler).
    virtual void dispatchMessage() = 0;
    virtual void noSenders() {}

    // A queue: creates the source on first use and resumes it, or retargets
    // it. None: cancels a started source.
    void setQueue(const std::optional<mcom::dispatch::Queue>& queue);

    plat::mach_port_name_t port() const { return m_receivePort.Get(); }
    // The token of the last request received; zero before the first.
    const plat::audit_token_t& auditToken() const { return m_auditToken; }

protected:
    void setAuditToken(const plat::audit_token_t& token) { m_auditToken = token; }
    const mach::ReceiveRight& receiveRight() const { return m_receivePort; }
    // A 28-byte reply: the request's id and `code`; the reply right is moved
    // (disposition as `remoteBits`). Sent without waiting; a failure is
    // ignored, the right is released with the message.
    static void sendReply(mach::SendOnceRight reply, plat::mach_msg_bits_t remoteBits, int32_t id,
                          int32_t code);

private:
    mach::ReceiveRight m_receivePort;
    plat::audit_token_t m_auditToken{};
    mcom::dispatch::Source m_source;
    bool m_started = false;
};

// ---- the client base -----------------------------------------------------

// The outcome of one reply, by the checks every request of the client makes:
// another id -301 (71, the send-once notice of a peer gone: -308); a simple
// 28-byte reply with a non-zero code: that code; complex or another size
// -300; a trailer not of format 0 or shorter than 52 bytes -309; else 0.
// `received` is how many bytes the buffer holds (message and trailer).
int32_t CheckReply(const void* reply, size_t received, int32_t requestId);

class ClientBase {
public:
    // -1: unknown (messages copy the send right; the client never drops
    // it); 2: send-once (messages move it); other values: copied, and the
    // client drops the right when it is deleted.
    ClientBase(plat::mach_port_name_t port, int32_t rightType);
    ClientBase(const ClientBase&) = delete;
    ClientBase& operator=(const ClientBase&) = delete;
    virtual ~ClientBase();

    // Throws the code as an integer when it is not 0.
    virtual void checkResult(int32_t code);

    plat::mach_port_name_t port() const { return m_port; }
    // How long a request waits to be sent, and then for its reply.
    void setTimeout(plat::mach_msg_timeout_t milliseconds) { m_timeout = milliseconds; }
    plat::mach_msg_timeout_t timeout() const { return m_timeout; }

protected:
    // Sends `message` (header and body; the header's ports and bits are
    // filled here) with a fresh reply port and waits for the reply; the
    // result by CheckReply, or the kernel code of a failed send or receive
    // (a time-out included). The reply port is dropped in every case.
    int32_t request(std::vector<uint8_t>& message);

private:
    plat::mach_port_name_t m_port;
    int32_t m_rightType;
    plat::mach_msg_timeout_t m_timeout = 5000;
};

}  // namespace MachRS

// ---- the installer session's base ------------------------------------------

// Serves one or more receive ports of its own on a queue (none: the main
// queue). Each request gets a MIG reply prepared (the request's low five
// bits, 36 bytes, id + 100, the NDR record) that `demux` fills; the reply
// goes out unless it is simple with the code -305. An id `demux` does not
// handle gets no reply; the no-senders notice (70) calls noSenders.
class MachServer {
public:
    MachServer(const MachServer&) = delete;
    MachServer& operator=(const MachServer&) = delete;
    // Cancels every source and drops the receive rights.
    virtual ~MachServer();

    // Takes the receive right and starts serving it.
    void addReceivePort(mach::ReceiveRight right);
    void setQueue(const std::optional<mcom::dispatch::Queue>& queue) { m_queue = queue; }

    // Receives one message on `port` into a 4096-byte buffer and handles it.
    void receive(plat::mach_port_name_t port);

protected:
    MachServer() = default;
    // True when handled; `reply` holds at most 4096 bytes, its size set by
    // the handler when it differs from 36.
    virtual bool demux(const plat::mach_msg_header_t* request, size_t received,
                       plat::mach_msg_header_t* reply) = 0;
    virtual void noSenders() {}

private:
    void handle(const std::shared_ptr<mach::MessageBuffer>& message);

    std::optional<mcom::dispatch::Queue> m_queue;
    std::map<plat::mach_port_name_t, mcom::dispatch::Source> m_sources;
    std::vector<mach::ReceiveRight> m_rights;
};
