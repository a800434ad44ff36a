// The stand-ins of the macOS tools (see tools.h); SIMMAC_TOOL names the tool
// the runner started.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "cf/cf.h"
#include "cf/cf_plist.h"
#include "simmac/disk_table.h"
#include "simmac/machine_root.h"
#include "simmac/run_state.h"
#include "tools/standin.h"
#include "volumes/fsys.h"
#include "volumes/volumes.h"

namespace {

using plat::json::Value;

// Appends the whole command line, argv[0] included and joined by tabs, as one line of tools.log in
// the run folder. A log that cannot be opened or written is passed over silently, so logging never
// changes the tool's own result.
void LogRun(int argc, char** argv) {
    plat::simmac::MakeRunDir("");
    std::string line;
    for (int i = 0; i < argc; ++i) {
        line += (i ? "\t" : "") + std::string(argv[i]);
    }
    line += "\n";
    // O_APPEND, together with one write for the complete line, keeps tools that run at the same
    // time from writing over each other's lines.
    int fd = ::open(plat::simmac::RunPath("tools.log").c_str(),
                    O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        ssize_t n = ::write(fd, line.data(), line.size());
        (void)n;
        ::close(fd);
    }
}

// --- fsck ------------------------------------------------------------------

struct Message {
    std::string type;
    std::string text;
    // Text output shows a message only when this is 0; XML output carries the number whatever it
    // is.
    int verbosity = 0;
    Value parameters;  // array or null
};

// Converts a JSON value to its CF counterpart, calling itself for the contents of objects and
// arrays. The caller owns the result and must release it. Null, and any other type without a case
// here, gives nullptr, which each caller has to allow for.
plat::CFTypeRef ToCf(const Value& v) {
    using namespace plat;
    switch (v.type()) {
        case json::Type::kString:
            return CFStringCreateWithCString(nullptr, v.AsString().c_str(), kCFStringEncodingUTF8);
        case json::Type::kNumber: {
            int64_t i = v.AsInteger();
            return CFNumberCreate(nullptr, kCFNumberSInt64Type, &i);
        }
        case json::Type::kBool:
            // The boolean constants are shared objects, so they are retained here; the caller can
            // then release every result of ToCf in the same way.
            return CFRetain(v.AsBool() ? kCFBooleanTrue : kCFBooleanFalse);
        case json::Type::kObject: {
            CFMutableDictionaryRef d = CFDictionaryCreateMutable(
                nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
            for (size_t i = 0; i < v.keys().size(); ++i) {
                CFStringRef k =
                    CFStringCreateWithCString(nullptr, v.keys()[i].c_str(), kCFStringEncodingUTF8);
                CFTypeRef x = ToCf(v.ValueAt(i));
                // A member whose value has no CF form is left out of the dictionary, since a null
                // must not be stored in it. The dictionary retains what it takes, so the local
                // references are released below in either case.
                if (k && x) {
                    CFDictionarySetValue(d, k, x);
                }
                if (k) {
                    CFRelease(k);
                }
                if (x) {
                    CFRelease(x);
                }
            }
            return d;
        }
        case json::Type::kArray: {
            CFMutableArrayRef a = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
            for (size_t i = 0; i < v.size(); ++i) {
                // Elements without a CF form are skipped and later ones move up: [1, null, 2]
                // becomes an array of two numbers.
                if (CFTypeRef x = ToCf(v[i])) {
                    CFArrayAppendValue(a, x);
                    CFRelease(x);
                }
            }
            return a;
        }
        default:
            return nullptr;
    }
}

// Writes one checker message to standard output. In XML mode each message is a complete property
// list document of its own, so a reader gets a series of documents rather than one list.
void Print(const Message& m, bool xml) {
    using namespace plat;
    if (!xml) {
        // Progress and messages of nonzero verbosity appear in XML mode only.
        if (m.type != "PROGRESS" && m.verbosity == 0) {
            std::printf("** %s\n", m.text.c_str());
        }
        return;
    }
    Value doc = Value::Object();
    doc.Set("fsck_msg_type", Value::String(m.type));
    doc.Set("fsck_msg_string", Value::String(m.text));
    doc.Set("fsck_verbosity", Value::Integer(m.verbosity));
    // Without an array the key is omitted altogether instead of being written empty.
    if (m.parameters.IsArray()) {
        doc.Set("parameters", m.parameters);
    }
    CFTypeRef plist = ToCf(doc);
    CFDataRef data =
        CFPropertyListCreateData(nullptr, plist, kCFPropertyListXMLFormat_v1_0, 0, nullptr);
    if (data) {
        std::fwrite(CFDataGetBytePtr(data), 1, size_t(CFDataGetLength(data)), stdout);
        CFRelease(data);
    }
    // The document is always an object, so ToCf has returned a dictionary here and the release
    // never meets a null.
    CFRelease(plist);
    // Flushing after each message lets a reader on a pipe follow the run as it happens, not in one
    // block at the end.
    std::fflush(stdout);
}

// Builds the parameter array of a message; the first item is the one "%1$@" in the message text
// refers to.
Value Params(std::initializer_list<std::string> items) {
    Value a = Value::Array();
    for (auto& i : items) {
        a.Append(Value::String(i));
    }
    return a;
}

// Plays a check of one device from its entry in fsck.json, keyed by BSD name: an opening message,
// the scripted progress, the scripted messages, then an ending chosen by "outcome". The exit
// status is 0 for "clean" and 8 for the other endings that return.
int Fsck(const std::string& tool, int argc, char** argv) {
    bool xml = false;
    std::string device;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Options may be bundled, so an x anywhere in one turns on XML, as in "-nx". A lone "-"
        // counts as a device, and of several devices the last one wins.
        if (a.size() > 1 && a[0] == '-') {
            xml = xml || a.find('x') != std::string::npos;
        } else {
            device = a;
        }
    }
    const bool apfs = tool == "fsck_apfs";
    auto dev = plat::simmac::ParseDevicePath(device);
    int err = 0;
    if (!dev || !plat::simmac::ResolveDevice(*dev, &err, nullptr)) {
        std::fprintf(stderr, "%s: %s: No such file or directory\n", tool.c_str(), device.c_str());
        return 8;
    }
    std::string bsd = dev->BsdName();
    auto volume = plat::volumes::FindVolume(bsd);
    // A device without a known volume is still checked, with its BSD name standing in for the
    // volume name in the messages.
    std::string name = volume ? volume->name : bsd;

    auto script = plat::simmac::LoadRunState("fsck.json", nullptr);
    // The entry points into the loaded script, so the script has to stay alive until the last
    // message is printed.
    const Value* entry =
        script ? plat::simmac::Member(*script, bsd.c_str(), plat::json::Type::kObject) : nullptr;
    std::string outcome;
    if (entry) {
        if (auto o = plat::simmac::Member(*entry, "outcome", plat::json::Type::kString)) {
            outcome = o->AsString();
        }
    }
    Print({"VERIFY",
           apfs ? "Checking the container superblock." : "Checking Journaled HFS Plus volume.", 0,
           Value()},
          xml);
    if (entry) {
        if (auto p = plat::simmac::Member(*entry, "progress", plat::json::Type::kArray)) {
            for (size_t i = 0; i < p->size(); ++i) {
                Value params = Value::Array();
                params.Append((*p)[i]);
                // The number travels as a parameter beside a format string: with 50 in the script,
                // a reader that fills in the format gets "50 %".
                Print({"PROGRESS", "%1$@ %%", 0, params}, xml);
            }
        }
        if (auto ms = plat::simmac::Member(*entry, "messages", plat::json::Type::kArray)) {
            for (size_t i = 0; i < ms->size(); ++i) {
                const Value& m = (*ms)[i];
                // Fields the script leaves out keep their defaults: empty type and text, verbosity
                // 0 and no parameters.
                Message out;
                if (auto t = plat::simmac::Member(m, "type", plat::json::Type::kString)) {
                    out.type = t->AsString();
                }
                if (auto s = plat::simmac::Member(m, "string", plat::json::Type::kString)) {
                    out.text = s->AsString();
                }
                if (auto v = plat::simmac::Member(m, "verbosity", plat::json::Type::kNumber)) {
                    out.verbosity = int(v->AsInteger());
                }
                if (auto p = plat::simmac::Member(m, "parameters", plat::json::Type::kArray)) {
                    out.parameters = *p;
                }
                Print(out, xml);
            }
        }
    }
    if (outcome == "clean") {
        Print({"SUCCESS", "The volume %1$@ appears to be OK.", 0, Params({name})}, xml);
        return 0;
    }
    if (outcome == "errors") {
        Print({"FAIL", "The volume %1$@ could not be verified completely.", 0, Params({name})},
              xml);
        return 8;
    }
    if (outcome == "signal") {
        // SIGKILL ends the process without flushing stdio, and Print does not flush in text mode,
        // so the buffered text has to go out first.
        std::fflush(stdout);
        ::kill(::getpid(), SIGKILL);
    }
    if (outcome == "stop") {
        // Its output ends first, as a checker that is stopped once done.
        std::fclose(stdout);
        ::kill(::getpid(), SIGSTOP);
        // Reached only after something continues the stopped process.
        return 8;
    }
    // This ending also serves a device without a script entry and an outcome that none of the
    // cases above names.
    Print({"FAIL",
           "The volume %1$@ could not be verified: the simulated Mac has no checker for its "
           "contents.",
           0, Params({name})},
          xml);
    return 8;
}

// --- tmutil ----------------------------------------------------------------

int Tmutil(int argc, char** argv) {
    // Status 64 is the conventional exit code for a command line usage error; the unknown verb at
    // the end gives it too.
    if (argc < 2) {
        std::fprintf(stderr, "Usage: tmutil <verb> <options>\n");
        return 64;
    }
    std::string verb = argv[1];
    // A known verb with the wrong number of arguments matches neither branch and ends as a usage
    // error.
    if (verb == "deletelocalsnapshots" && argc == 3) {
        std::string date = argv[2];
        auto script = plat::simmac::LoadRunState("tmutil.json", nullptr);
        auto fail =
            script ? plat::simmac::Member(*script, "fail", plat::json::Type::kArray) : nullptr;
        // Scripted failures are looked up before anything is deleted, so a failed run leaves the
        // snapshot in place. "*" in the list fails every date.
        for (size_t i = 0; fail && i < fail->size(); ++i) {
            if ((*fail)[i].AsString() == date || (*fail)[i].AsString() == "*") {
                std::fprintf(stderr, "Failed to delete local snapshot '%s'\n", date.c_str());
                return 1;
            }
        }
        std::string base = "com.apple.TimeMachine." + date;
        std::string error;
        // The name ending in ".local" is tried first, and the bare name only when that deletion
        // fails. One call therefore deletes at most one snapshot.
        if (plat::volumes::DeleteSnapshot(base + ".local", &error) ||
            plat::volumes::DeleteSnapshot(base, &error)) {
            std::printf("Deleted local snapshot '%s'\n", date.c_str());
            return 0;
        }
        std::fprintf(stderr, "No local snapshot with date '%s'\n", date.c_str());
        return 1;
    }
    if (verb == "listlocalsnapshots" && argc == 3) {
        auto m = plat::volumes::MountHolding(argv[2]);
        if (!m) {
            std::fprintf(stderr, "%s: no such volume\n", argv[2]);
            return 1;
        }
        // The heading repeats the argument as the caller typed it, while the snapshots are looked
        // up by the BSD name of the mount found for it.
        std::printf("Snapshots for disk %s:\n", argv[2]);
        for (auto& s : plat::volumes::Snapshots(m->bsd_name)) {
            std::printf("%s\n", s.c_str());
        }
        return 0;
    }
    std::fprintf(stderr, "tmutil: unknown verb or arguments\n");
    return 64;
}

// --- tar -------------------------------------------------------------------

// The host's tar, with the arguments and working folder as given.
int Tar(char** argv) {
    ::unsetenv("SIMMAC_TOOL");
    // The first path that is executable is used; the second is not tried if executing the first
    // then fails.
    for (const char* host : {"/usr/bin/tar", "/bin/tar"}) {
        if (::access(host, X_OK) == 0) {
            ::execv(host, argv);
            // A successful execv does not return, so control gets here only on failure, with errno
            // still telling why.
            std::fprintf(stderr, "tar: %s: %s\n", host, std::strerror(errno));
            return 127;
        }
    }
    std::fprintf(stderr, "tar: the host has no tar\n");
    return 127;
}

}  // namespace

int main(int argc, char** argv) {
    // The runner names the tool; a caller that executes the resolved
    // program itself names it by the macOS path in argv[0].
    const char* tool = std::getenv("SIMMAC_TOOL");
    // The environment variable takes precedence. Without it only an absolute argv[0] is accepted,
    // so starting the program by a relative path ends in the message below.
    if (!tool && argc > 0 && argv[0][0] == '/') {
        tool = argv[0];
    }
    if (!tool) {
        std::fprintf(stderr, "simmac_tool: run it through the process runner\n");
        return 2;
    }
    // Keeps the last path component: "/sbin/fsck_hfs" becomes "fsck_hfs", and a name without a
    // slash stays whole.
    std::string name = std::strrchr(tool, '/') ? std::strrchr(tool, '/') + 1 : tool;
    // A new tool needs its name here as well as a branch or a kStandIns row below. A name missing
    // here is refused before it is logged; one present only here is logged and then refused at the
    // end.
    static const char* const kNames[] = {
        "fsck_hfs", "fsck_apfs", "tmutil", "tar", "diskutil", "bless", "gpt", "fdisk", "dmesg",
        "log", "csrutil", "kextstat", "ioreg", "mount", "system_profiler", "Startup Disk",
        // The disk-image tools.
        "hdiutil", "asr"};
    if (std::find(std::begin(kNames), std::end(kNames), name) == std::end(kNames)) {
        std::fprintf(stderr, "simmac_tool: %s is not a tool of the simulated Mac\n", tool);
        return 2;
    }
    // Logging comes before the dispatch because Tar replaces this process and Fsck may kill it,
    // and those runs must be in the log too.
    LogRun(argc, argv);
    if (name == "fsck_hfs" || name == "fsck_apfs") {
        return Fsck(name, argc, argv);
    }
    if (name == "tmutil") {
        return Tmutil(argc, argv);
    }
    if (name == "tar") {
        return Tar(argv);
    }
    static const struct {
        const char* name;
        int (*run)(int, char**);
    } kStandIns[] = {
        {"diskutil", plat::standin::Diskutil},
        {"bless", plat::standin::Bless},
        {"gpt", plat::standin::Gpt},
        {"fdisk", plat::standin::Fdisk},
        {"dmesg", plat::standin::Dmesg},
        {"log", plat::standin::Log},
        {"csrutil", plat::standin::Csrutil},
        {"kextstat", plat::standin::Kextstat},
        {"ioreg", plat::standin::Ioreg},
        {"mount", plat::standin::Mount},
        {"system_profiler", plat::standin::SystemProfiler},
        {"Startup Disk", plat::standin::StartupDisk},
        {"hdiutil", plat::standin::Hdiutil},
        {"asr", plat::standin::Asr},
    };
    for (const auto& s : kStandIns) {
        if (name == s.name) {
            int status = s.run(argc, argv);
            std::fflush(stdout);
            return status;
        }
    }
    std::fprintf(stderr, "simmac_tool: %s is not a tool of the simulated Mac\n", tool);
    return 2;
}
