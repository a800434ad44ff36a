/*
 * Receives Mach messages through a dispatch source and offers each one to registered handlers
 * until one claims it. An event makes HandleSourceEvent size a buffer from the handler list and
 * receive one message; Dispatch then runs in place for a main-queue server, or as group work on
 * the chosen queue otherwise. Registration, sizing and dispatching share the handler list and
 * reach it through WithHandlers. The source starts suspended, so handlers are registered first and
 * Resume is called after. Cancel ends delivery and waits for running work, which is why it must
 * come from outside the server's own queue.
 */
#include "mcom/mach_server.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

namespace mach {

namespace {

using plat::DISPATCH_TIME_FOREVER;

// The kernel writes the trailer behind the message, so a receive buffer needs these 52 bytes on
// top of the message's own size.
constexpr uint64_t kTrailerSize = sizeof(plat::mach_msg_audit_trailer_t);
static_assert(kTrailerSize == 52);
constexpr size_t kTokenOffset = offsetof(plat::mach_msg_audit_trailer_t, msgh_audit);
static_assert(kTokenOffset == 20);

// The main-queue marker: its key and value only need distinct addresses.
const char kMainQueueKey = 0;
char kMainQueueMarker = 0;

// The server whose handlers the calling thread is running, if any.
thread_local const Server* tServing = nullptr;

mcom::dispatch::Queue ChooseQueue(const Server::QueueChoice& choice) {
    switch (choice.index()) {
        case 0:
            return mcom::dispatch::Queue::Global();
        case 1: {
            static std::once_flag marked;
            // Every main-queue server shares this one marker, so setting it once per process is
            // enough.
            std::call_once(marked, [] {
                plat::dispatch_queue_set_specific(plat::dispatch_get_main_queue(), &kMainQueueKey,
                                                  &kMainQueueMarker, nullptr);
            });
            return mcom::dispatch::Queue::Main();
        }
        default:
            return std::get<2>(choice).queue;
    }
}

}  // namespace

// MessageBuffer

MessageBuffer::MessageBuffer(MessageBuffer&& other) noexcept
    : m_message(std::exchange(other.m_message, nullptr)),
      m_deallocator(std::exchange(other.m_deallocator, nullptr)) {}

MessageBuffer& MessageBuffer::operator=(MessageBuffer&& other) noexcept {
    if (this != &other) {
        // What this buffer held must be released before its pointer is overwritten, or its rights
        // and memory would leak. The self-check above keeps a self-assignment from destroying its
        // own message.
        Reset();
        m_message = std::exchange(other.m_message, nullptr);
        m_deallocator = std::exchange(other.m_deallocator, nullptr);
    }
    return *this;
}

MessageBuffer::~MessageBuffer() {
    Reset();
}

void MessageBuffer::Reset() noexcept {
    if (m_message) {
        // Releasing the rights and regions reads the header and descriptors, so it has to come
        // before the memory is freed.
        plat::mach_msg_destroy(m_message);
        if (m_deallocator) {
            m_deallocator(m_message);
        }
    }
    m_message = nullptr;
    m_deallocator = nullptr;
}

mcom::Result<MessageBuffer> MessageBuffer::Receive(const ReceiveRight& right, uint64_t size) {
    // Keeps the sum below within 32 bits: the largest size let through is 4294967295 - 52 =
    // 4294967243. One byte more would wrap to a capacity of 0.
    if (size > UINT32_MAX - kTrailerSize) {
        return std::error_code(plat::KERN_INVALID_ARGUMENT, ErrorCategory());
    }
    const auto capacity = static_cast<plat::mach_msg_size_t>(size + kTrailerSize);
    auto* message = static_cast<plat::mach_msg_header_t*>(std::malloc(capacity));
    if (!message) {
        return std::error_code(plat::KERN_RESOURCE_SHORTAGE, ErrorCategory());
    }
    // The source says a message is queued, but a frame the port dropped as
    // malformed may have been all there was: a receive without a time-out
    // would then hold the source's handler, and Cancel, for ever.
    const plat::mach_msg_option_t options =
        plat::MACH_RCV_MSG | plat::MACH_RCV_TIMEOUT |
        plat::MACH_RCV_TRAILER_TYPE(plat::MACH_MSG_TRAILER_FORMAT_0) |
        plat::MACH_RCV_TRAILER_ELEMENTS(plat::MACH_RCV_TRAILER_AUDIT);
    plat::mach_msg_return_t kr =
        plat::mach_msg(message, options, 0, capacity, right.Get(), 0, plat::MACH_PORT_NULL);
    if (kr != plat::MACH_MSG_SUCCESS) {
        std::free(message);
        return std::error_code(kr, ErrorCategory());
    }
    // The served receive right must never be released with the message.
    message->msgh_local_port = plat::MACH_PORT_NULL;
    return MessageBuffer(message, std::free);
}

int32_t MessageBuffer::GetId() const noexcept {
    return m_message ? m_message->msgh_id : 0;
}

plat::audit_token_t MessageBuffer::AuditToken() const noexcept {
    plat::audit_token_t token{};
    if (!m_message) {
        return token;
    }
    const auto* trailer = reinterpret_cast<const unsigned char*>(m_message) + m_message->msgh_size;
    plat::mach_msg_trailer_size_t trailerSize = 0;
    std::memcpy(&trailerSize, trailer + offsetof(plat::mach_msg_audit_trailer_t, msgh_trailer_size),
                sizeof trailerSize);
    // A message received without the audit trailer names no sender.
    if (trailerSize >= kTrailerSize) {
        std::memcpy(&token, trailer + kTokenOffset, sizeof token);
    }
    return token;
}

mcom::Optional<SendOnceRight> MessageBuffer::TakeReplyPort() noexcept {
    // In a received message the remote port is the reply port. A right of another disposition is
    // left in the message and goes with it.
    if (!m_message || (m_message->msgh_bits & 0x1f) != plat::MACH_MSG_TYPE_MOVE_SEND_ONCE ||
        m_message->msgh_remote_port == plat::MACH_PORT_NULL) {
        return {};
    }
    plat::mach_port_name_t name = m_message->msgh_remote_port;
    m_message->msgh_remote_port = plat::MACH_PORT_NULL;
    return SendOnceRight(name);
}

// Server

Server::Server(const ReceiveRight& right, QueueChoice queue)
    : m_receiveRight(right),
      m_queue(ChooseQueue(queue)),
      m_queueChoice(std::move(queue)),
      m_source(mcom::dispatch::Source::MachReceive(right.Get(), m_queue)),
      m_inFlight(mcom::dispatch::Group::Create()) {
    if (m_queueChoice.index() == 2) {
        // The key is the address of a member, so several servers on one serial queue each find
        // their own marker.
        plat::dispatch_queue_set_specific(m_queue.Get(), &m_queueKey, this, nullptr);
    }
    m_source.SetEventHandler([this] { HandleSourceEvent(); });
    // The handler holds its own reference: the waiter may destroy the server
    // as soon as the signal lands.
    plat::dispatch_semaphore_t done = m_cancelDone.Get();
    plat::dispatch_retain(done);
    m_source.SetCancelHandler([done] {
        plat::dispatch_semaphore_signal(done);
        plat::dispatch_release(done);
    });
}

Server::~Server() {
    Cancel();
    if (m_queueChoice.index() == 2) {
        plat::dispatch_queue_set_specific(m_queue.Get(), &m_queueKey, nullptr, nullptr);
    }
    // Handlers go in reverse order of registration, after Cancel has made sure that none is
    // running.
    while (!m_handlers.empty()) {
        m_handlers.pop_back();
    }
}

// The marker is set when the first main-queue server is built; before that this returns false even
// on the main queue.
bool Server::IsOnMainQueue() {
    return plat::dispatch_get_specific(&kMainQueueKey) == &kMainQueueMarker;
}

void Server::WithHandlers(const std::function<void()>& work) {
    if (tServing == this) {
        work();  // from one of our handlers, which holds the registry already
        return;
    }
    // For a main-queue server the queue itself is the lock. Work already there runs directly,
    // because a dispatch_sync onto the current serial queue would deadlock.
    if (IsMain()) {
        if (IsOnMainQueue()) {
            work();
        } else {
            plat::dispatch_sync(plat::dispatch_get_main_queue(), work);
        }
        return;
    }
    // The semaphore is not recursive: a handler that waited here while Dispatch holds it would
    // block for ever, hence the tServing test above.
    m_registryLock.Wait(DISPATCH_TIME_FOREVER);
    work();
    m_registryLock.Signal();
}

void Server::RegisterHandler(HandlerEntry entry) {
    WithHandlers([&] { m_handlers.push_back(std::move(entry)); });
}

void Server::Resume() {
    // The count starts at 1, so the first call starts delivery. Calls beyond the balance are
    // ignored, since libdispatch treats an extra resume as a fatal error.
    if (m_suspended > 0) {
        --m_suspended;
        m_source.Resume();
    }
}

void Server::Suspend() {
    ++m_suspended;
    m_source.Suspend();
}

bool Server::OnOwnQueue() const {
    if (tServing == this) {
        return true;
    }
    switch (m_queueChoice.index()) {
        case 1:
            return IsOnMainQueue();
        case 2:
            return plat::dispatch_get_specific(&m_queueKey) == this;
        default:
            return false;
    }
}

// A repeated call returns at once, so the destructor may follow an explicit Cancel.
void Server::Cancel() {
    if (m_cancelled) {
        return;
    }
    if (OnOwnQueue()) {
        std::fputs(
            "mach::Server cancelled from its own queue: its cancel handler could never run\n",
            stderr);
        std::abort();
    }
    m_cancelled = true;
    m_source.Cancel();
    // The cancel handler runs only for a resumed source, so a server never
    // resumed (or suspended again) is resumed here; a cancelled source
    // delivers no further events.
    while (m_suspended > 0) {
        --m_suspended;
        m_source.Resume();
    }
    // The order matters: once the cancel handler has run, no event handler can add work to the
    // group, so the second wait covers all that was queued. The other way round, a last event
    // could add work after the wait.
    m_cancelDone.Wait(DISPATCH_TIME_FOREVER);
    m_inFlight.Wait(DISPATCH_TIME_FOREVER);
}

void Server::HandleSourceEvent() {
    uint64_t size = 0;
    WithHandlers([&] {
        for (const auto& entry : m_handlers) {
            // With handlers of 40 and 76 bytes the size is 76 and the buffer 128 bytes. With no
            // handlers it stays 0.
            size = std::max(size, entry.first);
        }
    });
    auto received = MessageBuffer::Receive(m_receiveRight, size);
    if (!received) {
        return;
    }
    // The source already delivers on the main queue, so the message is handled within this event.
    if (IsMain()) {
        Dispatch(*received);
        return;
    }
    // A MessageBuffer can only be moved; the shared holder makes the closure copyable.
    auto holder = std::make_shared<MessageBuffer>(std::move(*received));
    m_inFlight.Async(m_queue, [this, holder]() mutable {
        Dispatch(*holder);
        holder.reset();
    });
}

void Server::Dispatch(MessageBuffer& message) {
    // Read first, because a handler gets the message by non-const reference and may empty it
    // before the log line below.
    const int32_t id = message.GetId();
    bool claimed = false;
    WithHandlers([&] {
        const Server* outer = std::exchange(tServing, this);
        // Indexing, not iterators: a push_back from a running handler invalidates a deque's
        // iterators but leaves its elements in place. The size is read anew each time, so a
        // handler added in this pass is offered the message too if nobody claims it earlier.
        for (size_t i = 0; i < m_handlers.size(); ++i) {
            if (m_handlers[i].second(message)) {
                claimed = true;
                break;
            }
        }
        tServing = outer;
    });
    if (!claimed) {
        std::fprintf(stderr, "no handler for msg(%d)\n", id);
    }
}

}  // namespace mach
