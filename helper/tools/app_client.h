// The application's side of the helper's messages, for the tests: requests
// to the command port (100 to 109, and any raw message), and a delegate port
// served on a thread of its own that records what the helper sends and
// answers as the test tells it. Usable in the test's process and from the
// child program helper_test_app.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "mcom/machrs.h"

namespace app_client {

// One message the helper sent to the delegate.
struct Event {
    int32_t id = 0;
    uint32_t value = 0;  // the state, percent or result code
    std::vector<uint8_t> region;
    uint32_t size = 0;  // of the message
};

// How the delegate answers.
enum class Answer {
    kAccept,     // 28 bytes, the request's id, code 0
    kOtherId,    // id + 1
    kCode5,      // code 5
    kLonger,     // 32 bytes
    kDropReply,  // destroys the reply right unanswered (a send-once notice)
    kNever,      // keeps the reply right and never answers
};

class Delegate {
public:
    Delegate();
    ~Delegate();
    Delegate(const Delegate&) = delete;
    Delegate& operator=(const Delegate&) = delete;

    plat::mach_port_name_t port() const { return m_port; }
    void setAnswer(Answer answer);
    std::vector<Event> events() const;
    // Waits (real time, up to `seconds`) until `done` holds over the events.
    bool waitFor(const std::function<bool(const std::vector<Event>&)>& done, int seconds = 20);
    // Destroys the receive right: the helper's send right becomes dead.
    void kill();

private:
    void serve();

    plat::mach_port_name_t m_port = 0;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Event> m_events;
    std::vector<plat::mach_port_name_t> m_heldReplies;
    Answer m_answer = Answer::kAccept;
    bool m_stop = false;
    bool m_killed = false;
    std::thread m_thread;
};

// Requests to the helper's command port. Every call answers the reply's code,
// or the kernel code of a send or receive that failed.
class Application : public MachRS::ClientBase {
public:
    // `server`: a send right to the command port, owned by the caller.
    explicit Application(plat::mach_port_name_t server) : ClientBase(server, -1) {}

    // 100 with a send right made from `delegate`, or with another disposition.
    int32_t setDelegate(plat::mach_port_name_t delegate,
                        plat::mach_msg_type_name_t disposition = plat::MACH_MSG_TYPE_MAKE_SEND);
    int32_t resize(const std::string& left, uint64_t size);
    int32_t fixLayout(const std::string& disk);
    int32_t createRecovery(const std::string& disk, const std::string& app, const std::string& sip,
                           uint32_t erase);
    int32_t setBootable(const std::string& media);
    int32_t saveLogs(const std::string& path);
    int32_t reload();
    int32_t setLanguage(const std::string& code);
    int32_t close();
    // A message of `size` bytes and id `id` (simple, zero body), or any bytes.
    int32_t simple(int32_t id, uint32_t size);
    int32_t raw(std::vector<uint8_t> message) { return request(message); }

    // The message with one region per text after the header and count, then
    // `tail` inline bytes. The regions are the texts' own bytes: they must
    // outlive the message.
    static std::vector<uint8_t> withTexts(int32_t id, const std::vector<std::string_view>& texts,
                                          size_t tail);
};

}  // namespace app_client
