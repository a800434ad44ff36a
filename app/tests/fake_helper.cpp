// A stand-in for the privileged helper, for the application's tests: it
// registers its command port through the installer service, answers the
// requests 100 to 109 with the codes of a script, records each request in
// run/fake-helper.log ("ID SIZE TEXTS...", a resize adding its new size, a
// media request its erase flag),
// and after the registration of the application's receive side (100) sends
// the states, progress and results of the script, its blobs written with
// the helper's record types.
//
// The script, run/fake-helper.json:
//   { "codes": {"101": 0, "104": 42},
//     "after_register": [ {"state": 0}, {"state": 1, "disks": 1},
//                         {"progress": 40}, {"result": 0, "text": "done"} ],
//     "on": {"101": [ {"state": 2}, {"progress": 0}, {"progress": 100},
//                     {"result": 0}, {"state": 1, "disks": 1} ]} }
// "on" sends its steps after the reply to each request of that id. Steps:
//   {"state": N, "disks": COUNT or [DISK...], "full_disk_access": true,
//    "can_set_bootable": true, "boot_camp_status": 2}   (header values for
//    state 1 only; a DISK is {"bad": true, "apfs": true, "disk_name": "...",
//    "left_name": "...", "right_name": "...", "left_bsd": "...",
//    "right_bsd": "...", "disk_bsd": "...", and the sizes "left", "left_min",
//    "left_max", "left_used", "cs_deadweight", "right", "right_used", each
//    as KEY_gib (GiB) or KEY_bytes (bytes, taken first), every member
//    optional: 100 GiB left within 20..140 GiB, 50 GiB right, nothing used;
//    the left sizes without the overhead, as the helper writes them)
//   {"progress": PERCENT}  {"result": CODE, "text": "..."}
//   {"policy_warning": true}  (event 103: waiting for the extension's
//    approval)  {"sleep_ms": N}  {"exit": STATUS}  (the helper ends)
// Without it every request is answered with 0 and the application gets
// state 0 and then an idle state with one disk. A save-logs request (105)
// answered with 0 writes a small gzip-compressed tar archive at its path as
// the helper does (a new file, never through a link; a failure answers
// 0xC000 | errno). The user-center port request (108) is answered, when
// the stand-in "com.veridan-software.usercenter" is registered, with a send
// right to it, as the helper hands it out.
#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "cf/cf_dictionary.h"
#include "cf/cf_number.h"
#include "cf/cf_string.h"
#include "dispatch/dispatch.h"
#include "helper/state_blob.h"
#include "mach/mach.h"
#include "mcom/installer_session.h"
#include "simmac/json.h"
#include "simmac/machine_root.h"

extern char** environ;

namespace {

using namespace plat;

constexpr uint64_t kGiB = 1ull << 30;

mach_port_t g_command = MACH_PORT_NULL;
mach_port_t g_delegate = MACH_PORT_NULL;

void Record(const std::string& line) {
    std::ofstream(simmac::RunPath("fake-helper.log"), std::ios::app) << line << "\n";
}

std::optional<json::Value> Script() {
    return json::ParseFile(simmac::RunPath("fake-helper.json"), nullptr);
}

std::string Text(const json::Value& disk, const char* key, const char* absent) {
    const json::Value* v = disk.IsObject() ? disk.Find(key) : nullptr;
    return v && v->IsString() ? v->AsString() : absent;
}

// A size of a disk: KEY_bytes, else KEY_gib in GiB, else `absentGib` GiB.
uint64_t Size(const json::Value& disk, const std::string& key, uint64_t absentGib) {
    if (disk.IsObject()) {
        if (const json::Value* v = disk.Find(key + "_bytes"); v && v->IsInteger()) {
            return uint64_t(v->AsInteger());
        }
        if (const json::Value* v = disk.Find(key + "_gib"); v && v->IsInteger()) {
            return uint64_t(v->AsInteger()) * kGiB;
        }
    }
    return absentGib * kGiB;
}

bool Flag(const json::Value& object, const char* key) {
    const json::Value* v = object.IsObject() ? object.Find(key) : nullptr;
    return v && v->IsBool() && v->AsBool();
}

// The state-1 blob of a step: its header values and its disks (a count of
// good disks, or one object each).
std::string Blob(const json::Value& step) {
    lkStateHeader header{};
    header.listingStatus = 1;
    header.windowsFlags = 11;
    if (const json::Value* status = step.Find("boot_camp_status"); status && status->IsInteger()) {
        header.listingStatus = uint32_t(status->AsInteger());
    }
    header.protectedAccess = Flag(step, "full_disk_access") ? 1 : 0;
    header.noT2Controller = Flag(step, "can_set_bootable") ? 1 : 0;
    std::string blob(reinterpret_cast<const char*>(&header), sizeof header);
    std::vector<json::Value> disks;
    if (const json::Value* d = step.Find("disks")) {
        if (d->IsArray()) {
            for (size_t i = 0; i < d->size(); ++i) {
                disks.push_back((*d)[i]);
            }
        } else if (d->IsInteger()) {
            disks.resize(size_t(std::max<int64_t>(0, d->AsInteger())));
        }
    }
    for (size_t i = 0; i < disks.size(); ++i) {
        const json::Value& disk = disks[i];
        const std::string n = std::to_string(i);
        lkDiskRecord r{};
        if (Flag(disk, "bad")) {
            r.flags |= kDiskRecordBadLayout;
        }
        if (Flag(disk, "apfs")) {
            r.flags |= kDiskRecordApfsOrCoreStorage;
        }
        setField(r.diskName, Text(disk, "disk_name", "APPLE SSD").c_str());
        setField(r.diskBSDName, Text(disk, "disk_bsd", ("disk" + n).c_str()).c_str());
        setField(r.leftBSDName, Text(disk, "left_bsd", ("disk" + n + "s2").c_str()).c_str());
        setField(r.leftName, Text(disk, "left_name", "Macintosh HD").c_str());
        setField(r.rightBSDName, Text(disk, "right_bsd", ("disk" + n + "s3").c_str()).c_str());
        setField(r.rightName, Text(disk, "right_name", "BOOTCAMP").c_str());
        r.leftSize = Size(disk, "left", 100);
        r.leftMinSize = Size(disk, "left_min", 20);
        r.leftMaxSize = Size(disk, "left_max", 140);
        r.leftUsed = Size(disk, "left_used", 0);
        r.CSDeadweightSize = Size(disk, "cs_deadweight", 0);
        r.rightSize = Size(disk, "right", 50);
        r.rightUsed = Size(disk, "right_used", 0);
        // As the helper writes them, the left sizes leave the CoreStorage
        // overhead out; the application adds it.
        r.diskSize = r.leftSize + r.rightSize;
        blob.append(reinterpret_cast<const char*>(&r), sizeof r);
    }
    return blob;
}

// One event to the application, waiting for its answer.
void Send(int32_t id, uint32_t size, uint32_t value, size_t valueAt, const std::string* region) {
    std::vector<uint8_t> m(std::max<uint32_t>(size, 48), 0);
    auto* h = reinterpret_cast<mach_msg_header_t*>(m.data());
    mach_port_t reply = MACH_PORT_NULL;
    mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &reply);
    h->msgh_bits = MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, MACH_MSG_TYPE_MAKE_SEND_ONCE);
    h->msgh_size = size;
    h->msgh_remote_port = g_delegate;
    h->msgh_local_port = reply;
    h->msgh_id = id;
    if (region) {
        h->msgh_bits |= MACH_MSGH_BITS_COMPLEX;
        const uint32_t count = 1;
        std::memcpy(m.data() + 24, &count, 4);
        mach_msg_ool_descriptor_t d{};
        d.address = const_cast<char*>(region->data());
        d.copy = MACH_MSG_VIRTUAL_COPY;
        d.type = MACH_MSG_OOL_DESCRIPTOR;
        d.size = uint32_t(region->size());
        std::memcpy(m.data() + 28, &d, sizeof d);
    }
    if (valueAt) {
        std::memcpy(m.data() + valueAt, &value, 4);
    }
    std::vector<uint8_t> in(256, 0);
    auto* r = reinterpret_cast<mach_msg_header_t*>(in.data());
    std::memcpy(r, m.data(), size);
    const mach_msg_return_t mr =
        mach_msg(reinterpret_cast<mach_msg_header_t*>(m.data()), MACH_SEND_MSG | MACH_SEND_TIMEOUT,
                 size, 0, MACH_PORT_NULL, 5000, MACH_PORT_NULL);
    if (mr == MACH_MSG_SUCCESS) {
        mach_msg(r, MACH_RCV_MSG | MACH_RCV_TIMEOUT, 0, uint32_t(in.size()), reply, 5000,
                 MACH_PORT_NULL);
    }
    mach_port_mod_refs(mach_task_self(), reply, MACH_PORT_RIGHT_RECEIVE, -1);
}

void RunSteps(const json::Value& steps) {
    for (size_t i = 0; i < steps.size(); ++i) {
        const json::Value& step = steps[i];
        if (!step.IsObject()) {
            continue;
        }
        if (const json::Value* state = step.Find("state")) {
            const std::string blob = state->AsInteger() == 1 ? Blob(step) : "";
            Send(100, 48, uint32_t(state->AsInteger()), 44, &blob);
        } else if (const json::Value* percent = step.Find("progress")) {
            Send(101, 28, uint32_t(percent->AsInteger()), 24, nullptr);
        } else if (const json::Value* result = step.Find("result")) {
            const json::Value* text = step.Find("text");
            const std::string t = text && text->IsString() ? text->AsString() : "";
            Send(102, 48, uint32_t(result->AsInteger()), 44, &t);
        } else if (Flag(step, "policy_warning")) {
            Send(103, 24, 0, 0, nullptr);
        } else if (const json::Value* pause = step.Find("sleep_ms")) {
            std::this_thread::sleep_for(std::chrono::milliseconds(pause->AsInteger()));
        } else if (const json::Value* status = step.Find("exit")) {
            Record("exit");
            std::_Exit(int(status->AsInteger()));
        }
    }
}

void AfterRegistration() {
    std::optional<json::Value> script = Script();
    const json::Value* steps = script ? script->Find("after_register") : nullptr;
    if (!steps || !steps->IsArray()) {
        const std::string none;
        Send(100, 48, 0, 44, &none);
        json::Value idle = json::Value::Object();
        idle.Set("disks", json::Value::Integer(1));
        const std::string blob = Blob(idle);
        Send(100, 48, 1, 44, &blob);
        return;
    }
    RunSteps(*steps);
}

// The archive of a save-logs request: run/fake-helper.log packed by the
// host's tar into a file made new at the macOS path. 0 or an errno.
int WriteArchive(const std::string& macPath) {
    const std::string path = simmac::HostPath(macPath);
    const int out =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        return errno;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    const std::string run = simmac::RunPath("");
    char* argv[] = {const_cast<char*>("tar"),
                    const_cast<char*>("-czf"),
                    const_cast<char*>("-"),
                    const_cast<char*>("-C"),
                    const_cast<char*>(run.c_str()),
                    const_cast<char*>("fake-helper.log"),
                    nullptr};
    pid_t pid = -1;
    int failure = ::posix_spawnp(&pid, "tar", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (failure == 0 &&
        (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)) {
        failure = EIO;
    }
    ::close(out);
    if (failure != 0) {
        ::unlink(path.c_str());
    }
    return failure;
}

// The steps the script sends after answering a request of this id.
void AfterRequest(int32_t id) {
    std::optional<json::Value> script = Script();
    const json::Value* on = script ? script->Find("on") : nullptr;
    const json::Value* steps = on && on->IsObject() ? on->Find(std::to_string(id)) : nullptr;
    if (steps && steps->IsArray()) {
        RunSteps(*steps);
    }
}

// The user-center stand-in's send right moved to the caller; false when
// it is not registered (the caller then gets the plain answer).
bool ReplyWithUserCenter(mach_port_t replyPort) {
    mach_port_t service = MACH_PORT_NULL;
    if (bootstrap_look_up(bootstrap_port, "com.veridan-software.usercenter", &service) !=
            KERN_SUCCESS ||
        !MACH_PORT_VALID(service)) {
        return false;
    }
    struct {
        mach_msg_header_t header;
        uint32_t count;
        mach_msg_port_descriptor_t port;
    } reply{};
    reply.header.msgh_bits =
        MACH_MSGH_BITS(MACH_MSG_TYPE_MOVE_SEND_ONCE, 0) | MACH_MSGH_BITS_COMPLEX;
    reply.header.msgh_size = sizeof reply;
    reply.header.msgh_remote_port = replyPort;
    reply.header.msgh_id = 108;
    reply.count = 1;
    reply.port.name = service;
    reply.port.disposition = MACH_MSG_TYPE_MOVE_SEND;
    reply.port.type = MACH_MSG_PORT_DESCRIPTOR;
    mach_msg(&reply.header, MACH_SEND_MSG, sizeof reply, 0, MACH_PORT_NULL, 0, MACH_PORT_NULL);
    return true;
}

void Serve() {
    for (;;) {
        std::vector<uint8_t> in(4096 + 64, 0);
        auto* h = reinterpret_cast<mach_msg_header_t*>(in.data());
        if (mach_msg(h, MACH_RCV_MSG, 0, uint32_t(in.size()), g_command, 0, MACH_PORT_NULL) !=
            MACH_MSG_SUCCESS) {
            return;
        }
        std::string line = std::to_string(h->msgh_id) + " " + std::to_string(h->msgh_size);
        std::vector<std::string> texts;
        bool registration = false;
        if (MACH_MSGH_BITS_IS_COMPLEX(h->msgh_bits)) {
            uint32_t count = 0;
            std::memcpy(&count, in.data() + 24, 4);
            size_t at = 28;
            for (uint32_t i = 0; i < count && at + 12 <= h->msgh_size; ++i) {
                if (in[at + 11] == MACH_MSG_PORT_DESCRIPTOR) {
                    mach_msg_port_descriptor_t p{};
                    std::memcpy(&p, in.data() + at, sizeof p);
                    if (h->msgh_id == 100) {
                        g_delegate = p.name;
                        registration = true;
                    }
                    at += sizeof p;
                } else {
                    mach_msg_ool_descriptor_t d{};
                    std::memcpy(&d, in.data() + at, sizeof d);
                    texts.emplace_back(static_cast<const char*>(d.address), d.size);
                    line += " " + texts.back();
                    mach_vm_deallocate(mach_task_self(), mach_vm_address_t(uintptr_t(d.address)),
                                       d.size);
                    at += sizeof d;
                }
            }
        }
        // The resize's new size rides inline after its name.
        if (h->msgh_id == 101 && h->msgh_size >= 52) {
            uint64_t size = 0;
            std::memcpy(&size, in.data() + 44, 8);
            line += " " + std::to_string(size);
        }
        // The media request's erase flag rides inline after its texts.
        if (h->msgh_id == 103 && h->msgh_size >= 80) {
            uint32_t erase = 0;
            std::memcpy(&erase, in.data() + 76, 4);
            line += " " + std::to_string(erase);
        }
        Record(line);
        int32_t code = 0;
        if (std::optional<json::Value> script = Script()) {
            const json::Value* codes = script->Find("codes");
            const json::Value* c = codes ? codes->Find(std::to_string(h->msgh_id)) : nullptr;
            code = c && c->IsInteger() ? int32_t(c->AsInteger()) : 0;
        }
        if (h->msgh_id == 105 && code == 0 && texts.size() == 1) {
            if (const int failure = WriteArchive(texts[0])) {
                code = int32_t(0xC000 | failure);
            }
        }
        if (h->msgh_id == 108 && code == 0 && ReplyWithUserCenter(h->msgh_remote_port)) {
            AfterRequest(h->msgh_id);
            continue;
        }
        struct {
            mach_msg_header_t header;
            int32_t code;
        } reply{};
        reply.header.msgh_bits = MACH_MSGH_BITS(MACH_MSG_TYPE_MOVE_SEND_ONCE, 0);
        reply.header.msgh_size = sizeof reply;
        reply.header.msgh_remote_port = h->msgh_remote_port;
        reply.header.msgh_id = h->msgh_id;
        reply.code = code;
        mach_msg(&reply.header, MACH_SEND_MSG, sizeof reply, 0, MACH_PORT_NULL, 0, MACH_PORT_NULL);
        if (registration && code == 0) {
            AfterRegistration();
        } else if (!registration) {
            AfterRequest(h->msgh_id);
        }
        if (h->msgh_id == 109) {
            std::_Exit(0);
        }
    }
}

}  // namespace

int main() {
    // Ends with the service that started it.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &g_command);
    int32_t number = int32_t(g_command);
    CFNumberRef value = CFNumberCreate(nullptr, kCFNumberSInt32Type, &number);
    CFStringRef key = CFStringCreateWithCString(nullptr, "service-port", kCFStringEncodingUTF8);
    const void* keys[] = {key};
    const void* values[] = {value};
    CFDictionaryRef info = CFDictionaryCreate(
        nullptr, keys, values, 1, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    setRegistrationDictionary(info);
    CFRelease(info);
    CFRelease(key);
    CFRelease(value);
    Record("started");
    dispatch_async(dispatch_get_main_queue(), [] {
        attachToInstaller([](int32_t code) {
            Record("attached " + std::to_string(code));
            if (code != 0) {
                std::_Exit(1);
            }
            std::thread(Serve).detach();
        });
    });
    dispatch_main();
}
