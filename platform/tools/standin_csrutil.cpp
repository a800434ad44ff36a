// csrutil: reports the active protection and, on the recovery system,
// writes the configuration word of the next start into run/csrutil.json
// ("next_config"). Startup Disk only records its start.
#include <cstdio>
#include <string>
#include <vector>

#include "simmac/run_state.h"
#include "simmac/system_info.h"
#include "tools/standin.h"

namespace plat::standin {
namespace {

using json::Value;

// The protections csrutil reports and the configuration bit that lifts
// each one.
struct Protection {
    const char* name;
    // A set bit in the configuration word means that the protection is off.
    uint32_t bit;
};
// The last entry, 0x100, is reported but is no part of kDisabled, and no "--without" name sets it.
constexpr Protection kProtections[] = {
    {"Kext Signing", 0x1},           {"Filesystem Protections", 0x2},
    {"Debugging Restrictions", 0x4}, {"DTrace Restrictions", 0x20},
    {"NVRAM Protections", 0x40},     {"BaseSystem Verification", 0x100},
};
// This bit reads the other way round from the protections: when it is set, Status prints
// "enabled".
constexpr uint32_t kAppleInternal = 0x10;
// Every protection of a plain "csrutil disable" lifted.
constexpr uint32_t kDisabled = 0x1 | 0x2 | 0x4 | 0x20 | 0x40;

// The names "enable --without" takes and their bits.
struct Without {
    const char* name;
    uint32_t bit;
};
// These five bits together make up kDisabled, so leaving out all five gives 0x67, a word Status
// reports as plainly disabled.
constexpr Without kWithout[] = {
    {"kext", 0x1}, {"fs", 0x2}, {"debug", 0x4}, {"dtrace", 0x20}, {"nvram", 0x40},
};

int Usage() {
    std::fprintf(stderr,
                 "usage: csrutil <command>\n"
                 "    clear\n"
                 "    disable\n"
                 "    enable [--without kext | fs | debug | dtrace | nvram]...\n"
                 "    status\n");
    return 1;
}

// Reports the word the running system started with, taken from the system information. A
// "next_config" stored by Change is not looked at here.
int Status() {
    std::string error;
    auto info = simmac::LoadSystemInfo(&error);
    if (!info) {
        std::fprintf(stderr, "csrutil: could not read the configuration: %s\n", error.c_str());
        return 1;
    }
    const uint32_t word = info->csr_active_config;
    if (word == 0) {
        std::printf("System Integrity Protection status: enabled.\n");
        return 0;
    }
    // All five bits must be set, and further ones do not matter: 0x77, the word of "csrutil
    // disable", passes, while 0x3 goes on to the custom listing.
    if ((word & kDisabled) == kDisabled) {
        std::printf("System Integrity Protection status: disabled.\n");
        return 0;
    }
    std::printf("System Integrity Protection status: enabled (Custom Configuration).\n\n");
    std::printf("Configuration:\n");
    std::printf("\tApple Internal: %s\n", word & kAppleInternal ? "enabled" : "disabled");
    // For the word 0x2 this prints "Filesystem Protections: disabled" and "enabled" for the other
    // five.
    for (const Protection& p : kProtections) {
        std::printf("\t%s: %s\n", p.name, word & p.bit ? "disabled" : "enabled");
    }
    std::printf(
        "\nThis configuration (0x%x) is not one Apple supports: some protections are off.\n", word);
    return 0;
}

// Counts this change in run/csrutil.json and, unless it is scripted to fail
// ("fail": run numbers from 1, or "*"), stores its word as "next_config".
// A scripted failure prints "message" when there is one.
int Change(uint32_t word) {
    std::string error;
    auto info = simmac::LoadSystemInfo(&error);
    if (!info) {
        std::fprintf(stderr, "csrutil: could not read the configuration: %s\n", error.c_str());
        return 1;
    }
    const Value* recovery = simmac::Member(info->document, "recovery", json::Type::kBool);
    // A missing "recovery" member counts as not being on the recovery system. The refusal comes
    // before the run is counted, so it uses up no scripted run number.
    if (!recovery || !recovery->AsBool()) {
        std::fprintf(stderr,
                     "csrutil: failed to modify system integrity configuration. This tool needs "
                     "to be executed from the Recovery OS.\n");
        return 1;
    }
    // Both variables outlive the callback, which fills them in while the state file is updated;
    // the outcome is printed after that.
    bool fail = false;
    std::string message;
    bool ok = simmac::UpdateRunState(
        "csrutil.json",
        [&](Value& doc) {
            auto runs = simmac::Member(doc, "runs", json::Type::kNumber);
            int run = int(runs ? runs->AsInteger() : 0) + 1;
            if (auto list = simmac::Member(doc, "fail", json::Type::kArray)) {
                for (size_t i = 0; i < list->size(); ++i) {
                    const Value& f = (*list)[i];
                    fail = fail || (f.IsInteger() && f.AsInteger() == run) ||
                           (f.IsString() && f.AsString() == "*");
                }
            }
            if (auto text = simmac::Member(doc, "message", json::Type::kString)) {
                // Picked up on every run but printed only if this one is scripted to fail.
                message = text->AsString();
            }
            doc.Set("runs", Value::Integer(run));
            // A scripted failure is counted but leaves the previous "next_config" as it was.
            // Otherwise the word is stored even when it is 0, which replaces an earlier disable.
            if (!fail) {
                doc.Set("next_config", Value::Integer(word));
            }
            return true;
        },
        &error);
    // A state file that cannot be updated fails the command, so success is reported only after the
    // update went through.
    if (!ok) {
        std::fprintf(stderr, "csrutil: %s\n", error.c_str());
        return 1;
    }
    if (fail) {
        std::fprintf(stderr, "%s\n",
                     message.empty() ? "csrutil: failed to modify system integrity configuration."
                                     : message.c_str());
        return 1;
    }
    std::printf(
        "Successfully %s System Integrity Protection. Please restart the machine for the "
        "changes to take effect.\n",
        word == 0 ? "enabled" : "disabled");
    return 0;
}

}  // namespace

int Csrutil(int argc, char** argv) {
    // Without a verb the string is empty, matches none of the commands and ends in the usage text.
    std::string verb = argc > 1 ? argv[1] : "";
    if (verb == "status" && argc == 2) {
        return Status();
    }
    if ((verb == "clear" || verb == "disable") && argc == 2) {
        // "disable" stores 0x67 with the Apple Internal bit added, which makes 0x77; "clear"
        // stores 0.
        return Change(verb == "clear" ? 0 : kDisabled | kAppleInternal);
    }
    if (verb != "enable") {
        return Usage();
    }
    // A plain "enable" leaves this at 0 and so stores the same word as "clear".
    uint32_t word = 0;
    // Arguments are read in pairs of "--without" and a name, so a missing name or a stray word
    // ends in the usage text before anything is stored.
    for (int i = 2; i < argc; i += 2) {
        if (std::string(argv[i]) != "--without" || i + 1 >= argc) {
            return Usage();
        }
        const Without* found = nullptr;
        for (const Without& w : kWithout) {
            // One side is made a std::string so that the characters are compared and not the two
            // pointers.
            if (argv[i + 1] == std::string(w.name)) {
                found = &w;
            }
        }
        if (!found) {
            std::fprintf(stderr, "csrutil: unknown protection \"%s\"\n", argv[i + 1]);
            return Usage();
        }
        // Names add up and repeating one changes nothing: "fs" and "dtrace" give 0x2 | 0x20, which
        // is 0x22.
        word |= found->bit;
    }
    return Change(word);
}

// The start is already in tools.log, written by LogRun before main calls this, so all that is left
// is to answer success.
int StartupDisk(int argc, char** argv) {
    (void)argc;
    (void)argv;
    return 0;
}

}  // namespace plat::standin
