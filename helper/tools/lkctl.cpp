// lkctl: the application's stand-in, one command a run.
//
//   lkctl [--port-from NAME] COMMAND [ARGS]
//   lkctl hand-off NAME
//
// Attaches to the installer service, gets the helper's command port from it
// (or, with --port-from, from an `lkctl hand-off NAME` that holds one, and
// which registers its own delegate again before such a run ends),
// registers a delegate, waits for the helper to be idle, then runs one
// command:
//   list                        the Boot Camp disks, on standard error in
//                               the helper's own text
//   resize LEFT SIZE | fix DISK | create-recovery DISK APP SIP ERASE |
//   create-recovery DISK [--erase] |
//   set-bootable MEDIA          an operation: its progress and its result;
//                               the short create-recovery sends the
//                               application's own description keys
//   reload | language CODE | save-logs PATH | close
//   raw JSON                    {"id":N,"size":N,"complex":B,"ool":[texts],
//                               "inline":"hex"}, sent as exactly size bytes,
//                               without a delegate first
// Standard output gets "reply ID CODE" per reply, "progress: N%" per
// progress event and "result: 0xXXXXXXXX TEXT" for the result. Exits 0 on
// success, 1 on a failure (its reason on standard error), 2 on a usage
// error.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dispatch/dispatch.h"
#include "helper/disk_list_text.h"
#include "helper/tools/app_client.h"
#include "mach/mach.h"
#include "mcom/installer_session.h"
#include "mcom/lk_protocol.h"
#include "simmac/json.h"

namespace {

using namespace plat;

// How long a request waits to be sent and answered, and how long the
// helper may take to become idle (its engine start may finish a move).
constexpr mach_msg_timeout_t kRequestTimeoutMs = 120'000;
constexpr int kIdleWaitSeconds = 600;
constexpr int kOperationWaitSeconds = 3600;
constexpr int kCloseWaitSeconds = 60;
// Attempts, half a second apart, at a helper that ends just as its port is
// handed out; on a loaded machine the service may take seconds to start the
// next one.
constexpr int kConnectAttempts = 20;
// What an `lkctl hand-off` is asked: the helper's port; the same once it
// has registered its own delegate again.
constexpr mach_msg_id_t kHandOffPort = 1;
constexpr mach_msg_id_t kHandOffTakeBack = 2;

const char kUsage[] =
    "usage: lkctl [--port-from NAME] COMMAND [ARGS]\n"
    "  list | resize LEFT SIZE | fix DISK | reload | language CODE | save-logs PATH\n"
    "  create-recovery DISK APP SIP ERASE | create-recovery DISK [--erase]\n"
    "  set-bootable MEDIA | close | raw JSON\n"
    "       lkctl hand-off NAME\n";

// The localization keys of the application's and the SIP utility's
// descriptions in the recovery system's Utilities list.
constexpr char kAppDescriptionKey[] = "LARKSPAN_RECOVERY_DESCRIPTION";
constexpr char kSipDescriptionKey[] = "SIP_UTILITY_RECOVERY_DESCRIPTION";

[[noreturn]] void Usage() {
    std::fputs(kUsage, stderr);
    std::exit(2);
}

[[noreturn]] void Fail(const std::string& why) {
    std::fflush(stdout);
    std::fprintf(stderr, "lkctl: %s\n", why.c_str());
    std::exit(1);
}

std::string Hex(uint32_t code) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", code);
    return text;
}

std::optional<uint64_t> Number(const std::string& text) {
    if (text.empty() || text.size() > 20 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    errno = 0;
    const unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
    if (errno != 0) {
        return std::nullopt;
    }
    return uint64_t(v);
}

// The request a command sends, built before any connection is made so that
// a usage error costs nothing.
struct Plan {
    std::string word;
    std::vector<std::string> args;
    int32_t id = 0;
    bool operation = false;  // waits for the result event
    std::vector<uint8_t> raw;
    std::vector<std::string> rawTexts;  // the raw message's regions
};

bool ParseHex(const std::string& text, std::vector<uint8_t>* bytes) {
    if (text.size() % 2 != 0) {
        return false;
    }
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    for (size_t i = 0; i < text.size(); i += 2) {
        const int hi = nibble(text[i]), lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0) {
            return false;
        }
        bytes->push_back(uint8_t(hi * 16 + lo));
    }
    return true;
}

// {"id":N,"size":N,"complex":B,"ool":[texts],"inline":"hex"}: the header,
// then for a complex message the count and one region a text, then the
// inline bytes; cut or padded with zeros to `size`.
void PlanRaw(const std::string& text, Plan* plan) {
    std::string error;
    const std::optional<json::Value> doc = json::Parse(text, &error);
    if (!doc || !doc->IsObject()) {
        std::fprintf(stderr, "lkctl: raw: %s\n", doc ? "not an object" : error.c_str());
        Usage();
    }
    const json::Value* id = doc->Find("id");
    const json::Value* size = doc->Find("size");
    if (!id || !id->IsInteger() || id->AsInteger() < INT32_MIN || id->AsInteger() > INT32_MAX) {
        std::fputs("lkctl: raw: \"id\" must be a 32-bit integer\n", stderr);
        Usage();
    }
    if (!size || !size->IsInteger() || size->AsInteger() < 24 || size->AsInteger() > 65536) {
        std::fputs("lkctl: raw: \"size\" must be an integer from 24 to 65536\n", stderr);
        Usage();
    }
    const json::Value* complexValue = doc->Find("complex");
    const bool complex = complexValue && complexValue->AsBool();
    if (const json::Value* ool = doc->Find("ool")) {
        if (!ool->IsArray()) {
            std::fputs("lkctl: raw: \"ool\" must be an array of texts\n", stderr);
            Usage();
        }
        for (size_t i = 0; i < ool->size(); ++i) {
            if (!(*ool)[i].IsString()) {
                std::fputs("lkctl: raw: \"ool\" must be an array of texts\n", stderr);
                Usage();
            }
            plan->rawTexts.push_back((*ool)[i].AsString());
        }
    }
    std::vector<uint8_t> tail;
    if (const json::Value* inl = doc->Find("inline")) {
        if (!inl->IsString() || !ParseHex(inl->AsString(), &tail)) {
            std::fputs("lkctl: raw: \"inline\" must be a text of hex digit pairs\n", stderr);
            Usage();
        }
    }
    plan->id = int32_t(id->AsInteger());
    std::vector<uint8_t>& m = plan->raw;
    if (complex) {
        std::vector<std::string_view> views(plan->rawTexts.begin(), plan->rawTexts.end());
        m = app_client::Application::withTexts(plan->id, views, 0);
        // withTexts leaves 4 bytes for a count and descriptors of 16.
        m.resize(28 + 16 * views.size());
    } else {
        m.assign(24, 0);
        reinterpret_cast<mach_msg_header_t*>(m.data())->msgh_id = plan->id;
    }
    m.insert(m.end(), tail.begin(), tail.end());
    m.resize(size_t(size->AsInteger()));
}

Plan MakePlan(const std::vector<std::string>& a) {
    if (a.empty()) {
        Usage();
    }
    Plan p;
    p.word = a[0];
    p.args.assign(a.begin() + 1, a.end());
    const size_t n = p.args.size();
    struct Shape {
        const char* word;
        size_t args;
        int32_t id;
        bool operation;
    };
    static const Shape shapes[] = {
        {"list", 0, 0, false},
        {"resize", 2, kLkResizeDisk, true},
        {"fix", 1, kLkFixLayoutOnDisk, true},
        {"create-recovery", 4, kLkCreateRecoveryDisk, true},
        {"set-bootable", 1, kLkSetDiskBootable, true},
        {"save-logs", 1, kLkSaveLogs, false},
        {"reload", 0, kLkReloadEngine, false},
        {"language", 1, kLkSetEngineLocale, false},
        {"close", 0, kLkCloseClient, false},
        {"raw", 1, 0, false},
    };
    // The short form: the description keys the application sends.
    if (p.word == "create-recovery" && (n == 1 || (n == 2 && p.args[1] == "--erase"))) {
        const bool erase = n == 2;
        p.args = {p.args[0], kAppDescriptionKey, kSipDescriptionKey, erase ? "1" : "0"};
        p.id = kLkCreateRecoveryDisk;
        p.operation = true;
        return p;
    }
    for (const Shape& s : shapes) {
        if (p.word == s.word) {
            if (n != s.args) {
                Usage();
            }
            p.id = s.id;
            p.operation = s.operation;
            if (p.word == "resize" && !Number(p.args[1])) {
                std::fprintf(stderr, "lkctl: resize: '%s' is no size in bytes\n",
                             p.args[1].c_str());
                Usage();
            }
            if (p.word == "create-recovery" &&
                (!Number(p.args[3]) || *Number(p.args[3]) > UINT32_MAX)) {
                std::fprintf(stderr, "lkctl: create-recovery: '%s' is no erase flag\n",
                             p.args[3].c_str());
                Usage();
            }
            if (p.word == "raw") {
                PlanRaw(p.args[0], &p);
            }
            return p;
        }
    }
    Usage();
}

// Prints the delegate's events from `*printed` on; the text of each.
void PrintEvents(const std::vector<app_client::Event>& events, size_t* printed) {
    for (; *printed < events.size(); ++*printed) {
        const app_client::Event& e = events[*printed];
        switch (e.id) {
            case kLkStateEvent:
                std::printf("state: %u\n", e.value);
                break;
            case kLkProgressEvent:
                std::printf("progress: %u%%\n", e.value);
                break;
            case kLkResultEvent:
                std::printf("result: %s %s\n", Hex(e.value).c_str(),
                            std::string(e.region.begin(), e.region.end()).c_str());
                break;
            case kLkPolicyWarningEvent:
                std::printf("kernel extension awaits approval\n");
                break;
            default:
                std::printf("event %d\n", e.id);
                break;
        }
    }
    std::fflush(stdout);
}

// Tells when the helper's port dies (the helper ended).
class DeathWatch {
public:
    explicit DeathWatch(mach_port_name_t helper) {
        if (mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &m_notices) !=
            KERN_SUCCESS) {
            m_notices = MACH_PORT_NULL;
            return;
        }
        mach_port_t previous = MACH_PORT_NULL;
        // sync 1: a name already dead is told at once.
        if (mach_port_request_notification(mach_task_self(), helper, MACH_NOTIFY_DEAD_NAME, 1,
                                           m_notices, MACH_MSG_TYPE_MAKE_SEND_ONCE,
                                           &previous) != KERN_SUCCESS) {
            mach_port_mod_refs(mach_task_self(), m_notices, MACH_PORT_RIGHT_RECEIVE, -1);
            m_notices = MACH_PORT_NULL;
        }
    }
    ~DeathWatch() {
        if (m_notices != MACH_PORT_NULL) {
            mach_port_mod_refs(mach_task_self(), m_notices, MACH_PORT_RIGHT_RECEIVE, -1);
        }
    }
    DeathWatch(const DeathWatch&) = delete;
    DeathWatch& operator=(const DeathWatch&) = delete;

    // Whether the helper is gone, waiting up to `ms` for the notice.
    bool Dead(mach_msg_timeout_t ms) {
        if (m_dead || m_notices == MACH_PORT_NULL) {
            return m_dead;
        }
        alignas(8) uint8_t buffer[256] = {};
        auto* h = reinterpret_cast<mach_msg_header_t*>(buffer);
        if (mach_msg(h, MACH_RCV_MSG | MACH_RCV_TIMEOUT, 0, sizeof buffer, m_notices, ms,
                     MACH_PORT_NULL) == MACH_MSG_SUCCESS) {
            m_dead = h->msgh_id == MACH_NOTIFY_DEAD_NAME;
            mach_msg_destroy(h);
        }
        return m_dead;
    }

private:
    mach_port_name_t m_notices = MACH_PORT_NULL;
    bool m_dead = false;
};

// Waits until `done` holds over the events, printing them as they come;
// false when `seconds` pass first. A helper that ends meanwhile is a
// failure.
bool Pump(app_client::Delegate& delegate, DeathWatch& watch, size_t* printed, int seconds,
          const std::function<bool(const std::vector<app_client::Event>&)>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        const size_t seen = *printed;
        delegate.waitFor(
            [&](const std::vector<app_client::Event>& events) {
                return events.size() > seen || done(events);
            },
            1);
        const std::vector<app_client::Event> events = delegate.events();
        PrintEvents(events, printed);
        if (done(events)) {
            return true;
        }
        if (watch.Dead(0)) {
            // What it sent before it ended is shown first.
            PrintEvents(delegate.events(), printed);
            Fail("the helper ended");
        }
    }
    return false;
}

const app_client::Event* LastState(const std::vector<app_client::Event>& events) {
    for (auto e = events.rbegin(); e != events.rend(); ++e) {
        if (e->id == kLkStateEvent) {
            return &*e;
        }
    }
    return nullptr;
}

void PrintReply(int32_t id, int32_t code) {
    std::printf("reply %d %d\n", id, code);
    std::fflush(stdout);
}

// A --port-from run's: the hand-off it borrowed the helper from, and what
// gives the helper back at its end.
std::string g_handOff;
void GiveBackAtExit();

// Runs the plan against the helper's port and exits; returns only when the
// helper ended before it took the delegate (another may be started).
void Run(const Plan& plan, mach_port_name_t helper) {
    app_client::Application app(helper);
    app.setTimeout(kRequestTimeoutMs);
    if (plan.word == "raw") {
        // As it stands: no delegate first, so that any message can be tried
        // on its own.
        std::vector<uint8_t> m = plan.raw;
        const int32_t code = app.raw(m);
        PrintReply(plan.id, code);
        std::exit(code == 0 ? 0 : 1);
    }
    app_client::Delegate delegate;
    DeathWatch watch(helper);
    size_t printed = 0;
    const int32_t registered = app.setDelegate(delegate.port());
    PrintReply(kLkSetDelegate, registered);
    if (registered == 0 && !g_handOff.empty()) {
        std::atexit(GiveBackAtExit);
    }
    if (registered != 0) {
        if (registered == MIG_SERVER_DIED || registered == int32_t(MACH_SEND_INVALID_DEST)) {
            return;
        }
        Fail("the helper refused the delegate: " + Hex(uint32_t(registered)));
    }
    const bool idle = Pump(delegate, watch, &printed, kIdleWaitSeconds, [](const auto& events) {
        const app_client::Event* s = LastState(events);
        return s && s->value == 1;
    });
    if (!idle) {
        Fail("the helper did not become idle");
    }
    if (plan.word == "list") {
        const std::vector<app_client::Event> events = delegate.events();
        const std::vector<uint8_t>& blob = LastState(events)->region;
        if (blob.size() < sizeof(lkStateHeader) ||
            (blob.size() - sizeof(lkStateHeader)) % sizeof(lkDiskRecord) != 0) {
            Fail("the helper's state blob has " + std::to_string(blob.size()) +
                 " bytes, not a header and whole records");
        }
        std::vector<lkDiskRecord> records((blob.size() - sizeof(lkStateHeader)) /
                                          sizeof(lkDiskRecord));
        if (!records.empty()) {
            std::memcpy(records.data(), blob.data() + sizeof(lkStateHeader),
                        records.size() * sizeof(lkDiskRecord));
        }
        printBootCampDisks(stderr, records);
        std::exit(0);
    }
    const size_t before = delegate.events().size();
    int32_t code = 0;
    const std::vector<std::string>& a = plan.args;
    if (plan.word == "resize") {
        code = app.resize(a[0], *Number(a[1]));
    } else if (plan.word == "fix") {
        code = app.fixLayout(a[0]);
    } else if (plan.word == "create-recovery") {
        code = app.createRecovery(a[0], a[1], a[2], uint32_t(*Number(a[3])));
    } else if (plan.word == "set-bootable") {
        code = app.setBootable(a[0]);
    } else if (plan.word == "save-logs") {
        code = app.saveLogs(a[0]);
    } else if (plan.word == "reload") {
        code = app.reload();
    } else if (plan.word == "language") {
        code = app.setLanguage(a[0]);
    } else if (plan.word == "close") {
        code = app.close();
        PrintReply(kLkCloseClient, code);
        // The helper ends without a reply: its reply right dies with it.
        if (code != 0 && code != MIG_SERVER_DIED) {
            Fail("close: " + Hex(uint32_t(code)));
        }
        if (!watch.Dead(kCloseWaitSeconds * 1000)) {
            Fail("the helper did not end");
        }
        std::printf("helper ended\n");
        std::exit(0);
    }
    PrintReply(plan.id, code);
    if (code != 0) {
        Fail(plan.word + ": the helper answered " + Hex(uint32_t(code)));
    }
    if (!plan.operation) {
        std::exit(0);
    }
    const bool finished =
        Pump(delegate, watch, &printed, kOperationWaitSeconds, [&](const auto& events) {
            for (size_t i = before; i < events.size(); ++i) {
                if (events[i].id == kLkResultEvent) {
                    return true;
                }
            }
            return false;
        });
    if (!finished) {
        Fail(plan.word + ": no result came");
    }
    for (const auto& e : delegate.events()) {
        if (e.id == kLkResultEvent) {
            if (e.value != 0) {
                Fail(plan.word + " failed: " + Hex(e.value));
            }
            std::exit(0);
        }
    }
    Fail(plan.word + ": no result came");
}

// Checks in `name` and answers every request there with the helper's port
// in the reply's reply-port field, until killed. It keeps a delegate
// registered meanwhile, as the application does, so that the helper stays.
[[noreturn]] void HandOff(const std::string& name, mach_port_name_t helper) {
    app_client::Application app(helper);
    app.setTimeout(kRequestTimeoutMs);
    static app_client::Delegate delegate;
    const int32_t registered = app.setDelegate(delegate.port());
    PrintReply(kLkSetDelegate, registered);
    if (registered != 0) {
        Fail("the helper refused the delegate: " + Hex(uint32_t(registered)));
    }
    mach_port_t service = MACH_PORT_NULL;
    const kern_return_t kr = bootstrap_check_in(bootstrap_port, name.c_str(), &service);
    if (kr != KERN_SUCCESS) {
        Fail("could not check in " + name + ": " + Hex(uint32_t(kr)));
    }
    std::printf("handing off the helper's port as %s\n", name.c_str());
    std::fflush(stdout);
    for (;;) {
        alignas(8) uint8_t buffer[1024 + sizeof(mach_msg_audit_trailer_t)] = {};
        auto* h = reinterpret_cast<mach_msg_header_t*>(buffer);
        if (mach_msg(h, MACH_RCV_MSG | MACH_RCV_LARGE, 0, sizeof buffer, service,
                     MACH_MSG_TIMEOUT_NONE, MACH_PORT_NULL) != MACH_MSG_SUCCESS) {
            continue;
        }
        const mach_port_name_t reply = h->msgh_remote_port;
        const mach_msg_bits_t replyType = MACH_MSGH_BITS_REMOTE(h->msgh_bits);
        const int32_t id = h->msgh_id;
        h->msgh_remote_port = MACH_PORT_NULL;
        mach_msg_destroy(h);
        if (!MACH_PORT_VALID(reply)) {
            continue;
        }
        if (id == kHandOffTakeBack) {
            // A --port-from run ends: its delegate goes, ours comes again.
            PrintReply(kLkSetDelegate, app.setDelegate(delegate.port()));
        }
        mach_msg_header_t answer{};
        answer.msgh_bits =
            MACH_MSGH_BITS(replyType == MACH_MSG_TYPE_PORT_SEND_ONCE ? MACH_MSG_TYPE_MOVE_SEND_ONCE
                                                                     : MACH_MSG_TYPE_MOVE_SEND,
                           MACH_MSG_TYPE_COPY_SEND);
        answer.msgh_size = sizeof answer;
        answer.msgh_remote_port = reply;
        answer.msgh_local_port = helper;
        answer.msgh_id = id + 100;
        if (mach_msg(&answer, MACH_SEND_MSG | MACH_SEND_TIMEOUT, sizeof answer, 0, MACH_PORT_NULL,
                     5000, MACH_PORT_NULL) != MACH_MSG_SUCCESS) {
            mach_port_deallocate(mach_task_self(), reply);
        }
    }
}

// Asks an `lkctl hand-off NAME` with message `id`; the helper's port from
// its answer, or none with the reason in `why`.
mach_port_name_t AskHandOff(const std::string& name, mach_msg_id_t id, std::string* why) {
    mach_port_t service = MACH_PORT_NULL;
    kern_return_t kr = bootstrap_look_up(bootstrap_port, name.c_str(), &service);
    if (kr != KERN_SUCCESS) {
        *why = "no service " + name + ": " + Hex(uint32_t(kr));
        return MACH_PORT_NULL;
    }
    mach_port_name_t reply = MACH_PORT_NULL;
    if (mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &reply) != KERN_SUCCESS) {
        mach_port_deallocate(mach_task_self(), service);
        *why = "no reply port";
        return MACH_PORT_NULL;
    }
    mach_msg_header_t ask{};
    ask.msgh_bits = MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, MACH_MSG_TYPE_MAKE_SEND_ONCE);
    ask.msgh_size = sizeof ask;
    ask.msgh_remote_port = service;
    ask.msgh_local_port = reply;
    ask.msgh_id = id;
    kr = mach_msg(&ask, MACH_SEND_MSG | MACH_SEND_TIMEOUT, sizeof ask, 0, MACH_PORT_NULL, 10'000,
                  MACH_PORT_NULL);
    mach_port_deallocate(mach_task_self(), service);
    alignas(8) uint8_t buffer[256 + sizeof(mach_msg_audit_trailer_t)] = {};
    auto* h = reinterpret_cast<mach_msg_header_t*>(buffer);
    if (kr != MACH_MSG_SUCCESS) {
        *why = "could not ask " + name + ": " + Hex(uint32_t(kr));
    } else {
        // The hand-off may be registering its delegate first.
        kr = mach_msg(h, MACH_RCV_MSG | MACH_RCV_TIMEOUT, 0, sizeof buffer, reply,
                      kRequestTimeoutMs, MACH_PORT_NULL);
        if (kr != MACH_MSG_SUCCESS) {
            *why = name + " gave no port: " + Hex(uint32_t(kr));
        }
    }
    mach_port_mod_refs(mach_task_self(), reply, MACH_PORT_RIGHT_RECEIVE, -1);
    if (kr != MACH_MSG_SUCCESS) {
        return MACH_PORT_NULL;
    }
    const mach_port_name_t helper = h->msgh_remote_port;
    h->msgh_remote_port = MACH_PORT_NULL;
    if (!MACH_PORT_VALID(helper) ||
        MACH_MSGH_BITS_REMOTE(h->msgh_bits) != MACH_MSG_TYPE_PORT_SEND) {
        mach_msg_destroy(h);
        *why = name + " gave no send right";
        return MACH_PORT_NULL;
    }
    mach_msg_destroy(h);
    return helper;
}

// The helper's port from an `lkctl hand-off NAME`.
mach_port_name_t PortFrom(const std::string& name) {
    std::string why;
    const mach_port_name_t helper = AskHandOff(name, kHandOffPort, &why);
    if (helper == MACH_PORT_NULL) {
        Fail(why);
    }
    g_handOff = name;
    return helper;
}

// At the end of a --port-from run whose delegate the helper took: the
// hand-off registers its own again, so the helper is never left without a
// client (it would end a few seconds later, whoever still holds its port).
void GiveBack() {
    std::string why;
    const mach_port_name_t helper = AskHandOff(g_handOff, kHandOffTakeBack, &why);
    if (helper == MACH_PORT_NULL) {
        std::fprintf(stderr, "lkctl: %s\n", why.c_str());  // no exit inside exit
        return;
    }
    mach_port_deallocate(mach_task_self(), helper);
}

void GiveBackAtExit() {
    // Exit handlers run after this thread's thread-locals are gone, and a
    // Mach receive uses one: the asking is done on a thread of its own.
    std::thread(GiveBack).join();
}

struct Start {
    Plan plan;
    std::string handOff;
    int attempt = 0;
};

void Connect(Start* start);

void OnHelperPort(Start* start, mach_port_name_t helper) {
    if (helper != MACH_PORT_NULL) {
        if (!start->handOff.empty()) {
            HandOff(start->handOff, helper);
        }
        Run(start->plan, helper);
        // The helper ended as it was handed out: the installer starts another.
        mach_port_deallocate(mach_task_self(), helper);
    }
    // No port comes while an idle helper is leaving and the service has not
    // started the next one yet: ask again, as for a helper that ended.
    if (++start->attempt >= kConnectAttempts) {
        Fail(helper == MACH_PORT_NULL ? "the installer service gave no helper port"
                                      : "the helper ended before it took the delegate");
    }
    dispatch_after(dispatch_time(DISPATCH_TIME_NOW, 500'000'000), dispatch_get_main_queue(),
                   [start] { Connect(start); });
}

void Connect(Start* start) {
    attachToInstaller([start](int32_t code) {
        if (code != 0) {
            Fail("failed to attach to installer: " + Hex(uint32_t(code)));
        }
        connectToHelper([start](mach_port_name_t helper) { OnHelperPort(start, helper); });
    });
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    auto* start = new Start;
    std::string portFrom;
    if (args.size() >= 2 && args[0] == "--port-from") {
        portFrom = args[1];
        args.erase(args.begin(), args.begin() + 2);
    }
    if (!args.empty() && args[0] == "hand-off") {
        if (args.size() != 2 || !portFrom.empty()) {
            Usage();
        }
        start->handOff = args[1];
    } else {
        start->plan = MakePlan(args);
    }
    if (!portFrom.empty()) {
        Run(start->plan, PortFrom(portFrom));
        Fail("the helper ended before it took the delegate");
    }
    dispatch_async(dispatch_get_main_queue(), [start] { Connect(start); });
    dispatch_main();
}
