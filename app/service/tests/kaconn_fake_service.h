// A user-center service inside the test process: a receive right served by
// a thread of its own, which records each request as it arrived and answers
// as the test's script says (an answer, none, none yet, or the service's
// end while the request waits).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mach/mach.h"

namespace app::kaconn_test {

struct Received {
    plat::mach_msg_bits_t bits = 0;
    uint32_t size = 0;
    int32_t id = 0;
    std::vector<uint8_t> bytes;  // header and body as received
    // The out-of-line region of a complex request: its size in the
    // descriptor and its bytes.
    std::optional<std::vector<uint8_t>> region;
};

// A message to send back: header fields, the bytes after the header, and
// the region that goes out of line at offset 28 (complex answers).
struct Reply {
    int32_t id = 0;
    uint32_t size = 0;
    bool complex = false;
    std::vector<uint8_t> body;  // from offset 24, zero-filled to `size`
    std::optional<std::vector<uint8_t>> region;
};

struct Action {
    enum Kind { kAnswer, kSilent, kDie, kLate } kind = kAnswer;
    Reply reply;
};

// The answer of request 200.
inline Action Status(uint8_t flag) {
    Action a;
    a.reply.id = 300;
    a.reply.size = 28;
    a.reply.body = {flag, 0, 0, 0};
    return a;
}

inline void Append32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(uint8_t(v >> (8 * i)));
    }
}
inline void AppendText(std::vector<uint8_t>& out, const std::string& text) {
    Append32(out, uint32_t(text.size()));
    out.insert(out.end(), text.begin(), text.end());
    while (out.size() % 4) {
        out.push_back(0);
    }
}

// A complex 44-byte answer carrying `region`.
inline Action Region(int32_t id, std::vector<uint8_t> region) {
    Action a;
    a.reply.id = id;
    a.reply.size = 44;
    a.reply.complex = true;
    a.reply.region = std::move(region);
    return a;
}
inline std::vector<uint8_t> TextValue(const std::string& text) {
    std::vector<uint8_t> r;
    Append32(r, 1);
    AppendText(r, text);
    return r;
}
inline std::vector<uint8_t> Failure(uint32_t status) {
    std::vector<uint8_t> r;
    Append32(r, 0);
    Append32(r, status);
    return r;
}
inline std::vector<uint8_t> NoUpdate() {
    std::vector<uint8_t> r;
    Append32(r, 1);
    Append32(r, 0);
    return r;
}
inline std::vector<uint8_t> Update(const std::string& version, const std::string& banner,
                                   const std::string& link) {
    std::vector<uint8_t> r;
    Append32(r, 1);
    Append32(r, 1);
    AppendText(r, version);
    AppendText(r, banner);
    AppendText(r, link);
    return r;
}

class FakeService {
public:
    using Script = std::function<Action(const Received&)>;

    explicit FakeService(Script script) : m_script(std::move(script)) {
        plat::mach_port_allocate(plat::mach_task_self(), plat::MACH_PORT_RIGHT_RECEIVE, &m_port);
        m_thread = std::thread([this] { Serve(); });
    }

    ~FakeService() {
        m_stop = true;
        m_thread.join();
        ReleaseHeld();
        if (!m_dead) {
            plat::mach_port_mod_refs(plat::mach_task_self(), m_port, plat::MACH_PORT_RIGHT_RECEIVE,
                                     -1);
        }
    }

    // A new send right for a client (the provider's answer).
    plat::mach_port_name_t NewSendRight() {
        if (m_dead) {
            // The name, dead now, with one more reference for the caller.
            plat::mach_port_mod_refs(plat::mach_task_self(), m_port,
                                     plat::MACH_PORT_RIGHT_DEAD_NAME, 1);
            return m_port;
        }
        plat::mach_port_insert_right(plat::mach_task_self(), m_port, m_port,
                                     plat::MACH_MSG_TYPE_MAKE_SEND);
        return m_port;
    }
    plat::mach_port_name_t port() const { return m_port; }

    std::vector<Received> requests() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_requests;
    }
    size_t count() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_requests.size();
    }
    // Ends the service now: its port dies, held requests learn it.
    void Die() {
        m_dieNow = true;
        std::unique_lock<std::mutex> lock(m_lock);
        m_changed.wait(lock, [this] { return m_dead.load(); });
    }

private:
    void Serve() {
        while (!m_stop && !m_dead) {
            if (m_dieNow) {
                EndService();
                continue;
            }
            alignas(8) uint8_t buffer[512] = {};
            auto* h = reinterpret_cast<plat::mach_msg_header_t*>(buffer);
            const auto kr =
                plat::mach_msg(h,
                               plat::MACH_RCV_MSG | plat::MACH_RCV_TIMEOUT |
                                   plat::MACH_RCV_TRAILER_ELEMENTS(plat::MACH_RCV_TRAILER_AUDIT),
                               0, sizeof buffer, m_port, 10, plat::MACH_PORT_NULL);
            if (kr != plat::MACH_MSG_SUCCESS) {
                continue;
            }
            Received r;
            r.bits = h->msgh_bits;
            r.size = h->msgh_size;
            r.id = h->msgh_id;
            r.bytes.assign(buffer, buffer + std::min<size_t>(h->msgh_size, 256));
            if (plat::MACH_MSGH_BITS_IS_COMPLEX(h->msgh_bits) && h->msgh_size >= 44) {
                plat::mach_msg_ool_descriptor_t d;
                std::memcpy(&d, buffer + 28, sizeof d);
                const auto* p = static_cast<const uint8_t*>(d.address);
                r.region = p ? std::vector<uint8_t>(p, p + d.size) : std::vector<uint8_t>();
                r.region->resize(d.size);
            }
            const plat::mach_port_name_t reply = h->msgh_remote_port;
            h->msgh_remote_port = plat::MACH_PORT_NULL;
            plat::mach_msg_destroy(h);
            Action action = m_script(r);
            {
                std::lock_guard<std::mutex> lock(m_lock);
                m_requests.push_back(std::move(r));
            }
            // A late answer goes out when the next request has come.
            if (m_late) {
                Send(m_late->first, m_late->second);
                m_late.reset();
            }
            switch (action.kind) {
                case Action::kAnswer:
                    Send(reply, action.reply);
                    break;
                case Action::kSilent:
                    m_held.push_back(reply);
                    break;
                case Action::kLate:
                    m_late.emplace(reply, action.reply);
                    break;
                case Action::kDie:
                    m_held.push_back(reply);
                    EndService();
                    break;
            }
        }
    }

    void Send(plat::mach_port_name_t to, const Reply& reply) {
        alignas(8) uint8_t out[256] = {};
        auto* h = reinterpret_cast<plat::mach_msg_header_t*>(out);
        h->msgh_bits = plat::MACH_MSGH_BITS(plat::MACH_MSG_TYPE_MOVE_SEND_ONCE, 0) |
                       (reply.complex ? plat::MACH_MSGH_BITS_COMPLEX : 0);
        h->msgh_size = reply.size;
        h->msgh_remote_port = to;
        h->msgh_id = reply.id;
        if (!reply.body.empty()) {
            std::memcpy(out + 24, reply.body.data(), std::min<size_t>(reply.body.size(), 200));
        }
        if (reply.complex) {
            const uint32_t one = 1;
            std::memcpy(out + 24, &one, 4);
            plat::mach_msg_ool_descriptor_t d{};
            d.deallocate = 1;
            d.copy = plat::MACH_MSG_VIRTUAL_COPY;
            d.type = plat::MACH_MSG_OOL_DESCRIPTOR;
            if (reply.region && !reply.region->empty()) {
                plat::mach_vm_address_t a = 0;
                plat::mach_vm_allocate(plat::mach_task_self(), &a, reply.region->size(),
                                       plat::VM_FLAGS_ANYWHERE);
                std::memcpy(reinterpret_cast<void*>(a), reply.region->data(), reply.region->size());
                d.address = reinterpret_cast<void*>(a);
                d.size = uint32_t(reply.region->size());
            }
            std::memcpy(out + 28, &d, sizeof d);
        }
        if (plat::mach_msg(h, plat::MACH_SEND_MSG | plat::MACH_SEND_TIMEOUT, reply.size, 0,
                           plat::MACH_PORT_NULL, 1000,
                           plat::MACH_PORT_NULL) != plat::MACH_MSG_SUCCESS) {
            plat::mach_port_mod_refs(plat::mach_task_self(), to, plat::MACH_PORT_RIGHT_SEND_ONCE,
                                     -1);
        }
    }

    void ReleaseHeld() {
        for (plat::mach_port_name_t r : m_held) {
            plat::mach_port_mod_refs(plat::mach_task_self(), r, plat::MACH_PORT_RIGHT_SEND_ONCE,
                                     -1);
        }
        m_held.clear();
        if (m_late) {
            plat::mach_port_mod_refs(plat::mach_task_self(), m_late->first,
                                     plat::MACH_PORT_RIGHT_SEND_ONCE, -1);
            m_late.reset();
        }
    }

    void EndService() {
        plat::mach_port_mod_refs(plat::mach_task_self(), m_port, plat::MACH_PORT_RIGHT_RECEIVE, -1);
        // The rights of the requests it held go with it, unused.
        ReleaseHeld();
        std::lock_guard<std::mutex> lock(m_lock);
        m_dead = true;
        m_changed.notify_all();
    }

    Script m_script;
    plat::mach_port_name_t m_port = plat::MACH_PORT_NULL;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_dieNow{false};
    std::atomic<bool> m_dead{false};
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<Received> m_requests;
    std::vector<plat::mach_port_name_t> m_held;
    std::optional<std::pair<plat::mach_port_name_t, Reply>> m_late;
};

}  // namespace app::kaconn_test
