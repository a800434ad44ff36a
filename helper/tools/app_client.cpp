/*
 * Plays the application's end of the helper's Mach messages. Delegate owns a receive port and a
 * thread that turns each message arriving there into an Event, wakes waiting callers and then
 * replies as the current Answer says. A mutex guards the events, the answer, the held replies and
 * the stop and killed flags between that thread and its callers. Application goes the other way:
 * its methods lay out a request in a byte vector and pass it to the inherited request(), whose
 * code they return.
 */
#include "helper/tools/app_client.h"

#include <chrono>
#include <cstring>

#include "mcom/lk_protocol.h"

namespace app_client {

using namespace plat;

Delegate::Delegate() {
    mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &m_port);
    // The send right the helper's client copies in a test of the client alone.
    mach_port_insert_right(mach_task_self(), m_port, m_port, MACH_MSG_TYPE_MAKE_SEND);
    // Started last, because serve() uses m_port from its first pass.
    m_thread = std::thread([this] { serve(); });
}

Delegate::~Delegate() {
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    // Once the thread has ended, nothing else appends to m_heldReplies, so the list is walked
    // without the lock.
    m_thread.join();
    for (mach_port_name_t reply : m_heldReplies) {
        mach_port_mod_refs(mach_task_self(), reply, MACH_PORT_RIGHT_SEND_ONCE, -1);
    }
    // Drops the send right inserted by the constructor. After kill() the same name denotes a dead
    // name, and this call releases that too.
    mach_port_deallocate(mach_task_self(), m_port);
    if (!m_killed) {
        mach_port_mod_refs(mach_task_self(), m_port, MACH_PORT_RIGHT_RECEIVE, -1);
    }
}

void Delegate::setAnswer(Answer answer) {
    std::lock_guard lock(m_mutex);
    m_answer = answer;
}

std::vector<Event> Delegate::events() const {
    std::lock_guard lock(m_mutex);
    return m_events;
}

// `done` runs with m_mutex held, so it must judge by the vector it is given: calling events() or
// setAnswer() on this delegate from it would deadlock. Events already recorded count, as the
// condition is tested before the first wait.
bool Delegate::waitFor(const std::function<bool(const std::vector<Event>&)>& done, int seconds) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::seconds(seconds), [&] { return done(m_events); });
}

void Delegate::kill() {
    std::lock_guard lock(m_mutex);
    // The flag makes a second call harmless and tells the destructor that the receive right is
    // already gone.
    if (!m_killed) {
        m_killed = true;
        mach_port_mod_refs(mach_task_self(), m_port, MACH_PORT_RIGHT_RECEIVE, -1);
    }
}

void Delegate::serve() {
    for (;;) {
        {
            std::lock_guard lock(m_mutex);
            if (m_stop || m_killed) {
                return;
            }
        }
        // The audit trailer requested below is written after the message, so it needs room beyond
        // the 4096 bytes.
        alignas(8) uint8_t buffer[4096 + MachRS::kAuditTrailerSize];
        auto* h = reinterpret_cast<mach_msg_header_t*>(buffer);
        // The 50 ms timeout lets the loop look at m_stop and m_killed again when no message comes;
        // a port destroyed by kill() also ends the receive with an error.
        const mach_msg_return_t kr = mach_msg(h,
                                              MACH_RCV_MSG | MACH_RCV_TIMEOUT |
                                                  MACH_RCV_TRAILER_TYPE(MACH_MSG_TRAILER_FORMAT_0) |
                                                  MACH_RCV_TRAILER_ELEMENTS(MACH_RCV_TRAILER_AUDIT),
                                              0, sizeof buffer, m_port, 50, MACH_PORT_NULL);
        if (kr != MACH_MSG_SUCCESS) {
            continue;
        }
        Event e;
        e.id = h->msgh_id;
        e.size = h->msgh_size;
        // The region is copied out here because mach_msg_destroy below unmaps it. A message too
        // short for either layout is still recorded, with value 0.
        if (MACH_MSGH_BITS_IS_COMPLEX(h->msgh_bits) && h->msgh_size >= kLkRegionEventSize) {
            mach_msg_ool_descriptor_t d;
            std::memcpy(&d, buffer + kLkDescriptorsOffset, sizeof d);
            if (d.address && d.size) {
                const auto* p = static_cast<const uint8_t*>(d.address);
                e.region.assign(p, p + d.size);
            }
            std::memcpy(&e.value, buffer + kLkRegionEventValueOffset, 4);
        } else if (h->msgh_size >= kLkProgressEventSize) {
            std::memcpy(&e.value, buffer + kLkProgressValueOffset, 4);
        }
        const mach_port_name_t reply = h->msgh_remote_port;
        // Cleared so that mach_msg_destroy leaves the reply right alone; every path below must
        // then hold, release or send it.
        h->msgh_remote_port = MACH_PORT_NULL;
        mach_msg_destroy(h);
        Answer answer;
        {
            std::lock_guard lock(m_mutex);
            m_events.push_back(e);
            // Read under the same lock that records the event, so a setAnswer() made after seeing
            // this event affects only later messages.
            answer = m_answer;
            if (answer == Answer::kNever) {
                m_heldReplies.push_back(reply);
            }
        }
        m_changed.notify_all();
        if (answer == Answer::kNever) {
            continue;
        }
        if (answer == Answer::kDropReply) {
            mach_port_mod_refs(mach_task_self(), reply, MACH_PORT_RIGHT_SEND_ONCE, -1);
            continue;
        }
        uint8_t out[32] = {};
        auto* r = reinterpret_cast<mach_msg_header_t*>(out);
        // The code follows the 24-byte header, giving 24 + 4 = 28 bytes; kLonger adds four zero
        // bytes.
        const uint32_t size = answer == Answer::kLonger ? 32 : 28;
        r->msgh_bits = MACH_MSGH_BITS(MACH_MSG_TYPE_MOVE_SEND_ONCE, 0);
        r->msgh_size = size;
        r->msgh_remote_port = reply;
        r->msgh_id = answer == Answer::kOtherId ? e.id + 1 : e.id;
        const int32_t code = answer == Answer::kCode5 ? 5 : 0;
        std::memcpy(out + 24, &code, 4);
        if (mach_msg(r, MACH_SEND_MSG, size, 0, MACH_PORT_NULL, 0, MACH_PORT_NULL) !=
            MACH_MSG_SUCCESS) {
            mach_port_mod_refs(mach_task_self(), reply, MACH_PORT_RIGHT_SEND_ONCE, -1);
        }
    }
}

std::vector<uint8_t> Application::withTexts(int32_t id, const std::vector<std::string_view>& texts,
                                            size_t tail) {
    // With descriptors of 16 bytes starting at 28, three texts and no tail take 28 + 3 * 16 = 76
    // bytes. The header's size and ports stay zero here.
    std::vector<uint8_t> m(kLkDescriptorsOffset + kLkRegionDescriptorSize * texts.size() + tail);
    auto* h = reinterpret_cast<mach_msg_header_t*>(m.data());
    h->msgh_bits = MACH_MSGH_BITS_COMPLEX;
    h->msgh_id = id;
    const uint32_t count = uint32_t(texts.size());
    std::memcpy(m.data() + kLkDescriptorCountOffset, &count, 4);
    for (size_t i = 0; i < texts.size(); ++i) {
        mach_msg_ool_descriptor_t d{};
        d.address = texts[i].empty() ? nullptr : const_cast<char*>(texts[i].data());
        d.size = uint32_t(texts[i].size());
        d.copy = MACH_MSG_VIRTUAL_COPY;
        d.type = MACH_MSG_OOL_DESCRIPTOR;
        // Copied bytewise, since a descriptor holding a pointer need not be aligned for it at this
        // offset.
        std::memcpy(m.data() + kLkDescriptorsOffset + kLkRegionDescriptorSize * i, &d, sizeof d);
    }
    return m;
}

// The default disposition makes a new send right from the receive right, so `delegate` must name a
// live receive right; the caller keeps its own rights.
int32_t Application::setDelegate(mach_port_name_t delegate, mach_msg_type_name_t disposition) {
    std::vector<uint8_t> m(kLkSetDelegateSize);
    auto* h = reinterpret_cast<mach_msg_header_t*>(m.data());
    h->msgh_bits = MACH_MSGH_BITS_COMPLEX;
    h->msgh_id = kLkSetDelegate;
    const uint32_t count = 1;
    std::memcpy(m.data() + kLkDescriptorCountOffset, &count, 4);
    mach_msg_port_descriptor_t d{};
    d.name = delegate;
    d.disposition = disposition;
    d.type = MACH_MSG_PORT_DESCRIPTOR;
    std::memcpy(m.data() + kLkDescriptorsOffset, &d, sizeof d);
    return request(m);
}

int32_t Application::resize(const std::string& left, uint64_t size) {
    // The tail runs from the size field to the message's end, so the buffer has its full length
    // only while kLkResizeSizeOffset is where one descriptor ends.
    auto m = withTexts(kLkResizeDisk, {left}, kLkResizeDiskSize - kLkResizeSizeOffset);
    std::memcpy(m.data() + kLkResizeSizeOffset, &size, 8);
    return request(m);
}

int32_t Application::fixLayout(const std::string& disk) {
    auto m = withTexts(kLkFixLayoutOnDisk, {disk}, 0);
    return request(m);
}

int32_t Application::createRecovery(const std::string& disk, const std::string& app,
                                    const std::string& sip, uint32_t erase) {
    auto m = withTexts(kLkCreateRecoveryDisk, {disk, app, sip},
                       kLkCreateRecoveryDiskSize - kLkRecoveryEraseOffset);
    std::memcpy(m.data() + kLkRecoveryEraseOffset, &erase, 4);
    return request(m);
}

int32_t Application::setBootable(const std::string& media) {
    auto m = withTexts(kLkSetDiskBootable, {media}, 0);
    return request(m);
}

int32_t Application::saveLogs(const std::string& path) {
    auto m = withTexts(kLkSaveLogs, {path}, 0);
    return request(m);
}

int32_t Application::reload() {
    return simple(kLkReloadEngine, kLkHeaderSize);
}

int32_t Application::setLanguage(const std::string& code) {
    auto m = withTexts(kLkSetEngineLocale, {code}, 0);
    return request(m);
}

// The helper may end without replying, so lkctl accepts MIG_SERVER_DIED as well as 0 from this
// call.
int32_t Application::close() {
    return simple(kLkCloseClient, kLkHeaderSize);
}

// `size` must cover at least the Mach header, as the id is written into it.
int32_t Application::simple(int32_t id, uint32_t size) {
    std::vector<uint8_t> m(size);
    reinterpret_cast<mach_msg_header_t*>(m.data())->msgh_id = id;
    return request(m);
}

}  // namespace app_client
