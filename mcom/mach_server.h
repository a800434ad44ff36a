// Owning Mach port rights, received messages, and a server that receives on
// one receive right through a dispatch source and offers each message to its
// handlers in registration order until one claims it.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "mach/mach.h"
#include "mcom/dispatch.h"
#include "mcom/error.h"
#include "mcom/result.h"

namespace mach {

enum class PortRightType : uint32_t {
    Send = 0,
    Receive = 1,
    SendOnce = 2,
};

// Owns one user reference of one right; 0 (MACH_PORT_NULL) is empty.
template <PortRightType type>
class PortRight {
public:
    PortRight() noexcept = default;
    // Adopts the caller's reference.
    explicit PortRight(plat::mach_port_name_t name) noexcept : m_name(name) {}
    PortRight(const PortRight&) = delete;
    PortRight& operator=(const PortRight&) = delete;
    PortRight(PortRight&& other) noexcept : m_name(std::exchange(other.m_name, 0)) {}
    PortRight& operator=(PortRight&& other) noexcept {
        if (this != &other) {
            Drop();
            m_name = std::exchange(other.m_name, 0);
        }
        return *this;
    }
    ~PortRight() { Drop(); }

    plat::mach_port_name_t Get() const noexcept { return m_name; }
    // Gives the reference up, e.g. to a message that moves it.
    plat::mach_port_name_t Release() noexcept { return std::exchange(m_name, 0); }

private:
    void Drop() noexcept {
        if (m_name != 0) {
            plat::mach_port_mod_refs(plat::mach_task_self(), m_name,
                                     static_cast<plat::mach_port_right_t>(type), -1);
            m_name = 0;
        }
    }

    plat::mach_port_name_t m_name = 0;
};

using ReceiveRight = PortRight<PortRightType::Receive>;
using SendRight = PortRight<PortRightType::Send>;
using SendOnceRight = PortRight<PortRightType::SendOnce>;

// One received message: header, body, then the audit trailer at msgh_size.
// Destruction releases every right and region still described in it.
class MessageBuffer {
public:
    using Deallocator = void (*)(void*);

    MessageBuffer() noexcept = default;
    MessageBuffer(plat::mach_msg_header_t* message, Deallocator deallocator) noexcept
        : m_message(message), m_deallocator(deallocator) {}
    MessageBuffer(const MessageBuffer&) = delete;
    MessageBuffer& operator=(const MessageBuffer&) = delete;
    MessageBuffer(MessageBuffer&& other) noexcept;
    MessageBuffer& operator=(MessageBuffer&& other) noexcept;
    ~MessageBuffer();

    // Receives one message of at most `size` bytes (header and body) with
    // the audit trailer. A larger message is destroyed by the receive and
    // reported as MACH_RCV_TOO_LARGE.
    static mcom::Result<MessageBuffer> Receive(const ReceiveRight& right, uint64_t size);

    plat::mach_msg_header_t* Header() const noexcept { return m_message; }
    int32_t GetId() const noexcept;
    // The sender's token, read from this message's own trailer.
    plat::audit_token_t AuditToken() const noexcept;
    // The move-send-once reply right, taken out of the message so that its
    // destruction no longer releases it; empty when the sender asked for none.
    mcom::Optional<SendOnceRight> TakeReplyPort() noexcept;

private:
    void Reset() noexcept;

    plat::mach_msg_header_t* m_message = nullptr;
    Deallocator m_deallocator = nullptr;
};

class Server {
public:
    struct GlobalQueue {};
    struct MainQueue {};
    struct SerialQueue {
        mcom::dispatch::Queue queue;
    };
    using QueueChoice = std::variant<GlobalQueue, MainQueue, SerialQueue>;
    using Handler = std::function<bool(MessageBuffer&)>;
    // The largest message the handler accepts (header and body), and the
    // handler: true when it claimed the message.
    using HandlerEntry = std::pair<uint64_t, Handler>;

    // `right` is borrowed and must outlive the server. The source is left
    // suspended.
    Server(const ReceiveRight& right, QueueChoice queue);
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    ~Server();

    void RegisterHandler(HandlerEntry entry);
    void Resume();
    void Suspend();
    // Cancels the source and waits for its cancel handler and every message
    // in flight. Aborts when called from the server's own queue, where the
    // wait could never end.
    void Cancel();
    void HandleSourceEvent();

    static bool IsOnMainQueue();

private:
    bool IsMain() const noexcept { return m_queueChoice.index() == 1; }
    // Runs `work` where the handler list may be touched: under the registry
    // lock, or on the main queue.
    void WithHandlers(const std::function<void()>& work);
    void Dispatch(MessageBuffer& message);
    bool OnOwnQueue() const;

    const ReceiveRight& m_receiveRight;
    mcom::dispatch::Queue m_queue;
    QueueChoice m_queueChoice;
    mcom::dispatch::Source m_source;
    mcom::dispatch::Semaphore m_cancelDone{0};
    mcom::dispatch::Group m_inFlight;
    mcom::dispatch::Semaphore m_registryLock{1};
    // A deque: a handler may register another while it runs.
    std::deque<HandlerEntry> m_handlers;
    // Suspensions not matched by a resume (the source starts suspended).
    int m_suspended = 1;
    bool m_cancelled = false;
    // Key of the marker set on a serial queue to recognise it.
    char m_queueKey = 0;
};

}  // namespace mach
