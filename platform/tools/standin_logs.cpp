// dmesg and log show: the kernel's and the system log's lines.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "simmac/disk_table.h"
#include "simmac/system_info.h"
#include "syslog/syslog.h"
#include "tools/standin.h"

namespace plat::standin {
namespace {

// Prints the simulated Mac's kernel messages and its system log. Dmesg composes its lines on the
// spot from the system facts, the loaded kexts and the disks, and goes on when one of these cannot
// be read. Log checks its options, then lists the stored entries, narrowed by the sender text that
// SenderFilter takes out of a predicate. Lower serves both that parser and the entry match, which
// makes the two ignore case.
std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

const char* SchemeName(simmac::Scheme s) {
    switch (s) {
        case simmac::Scheme::kGpt:
            return "GUID partition table";
        case simmac::Scheme::kMbr:
            return "MBR partition table";
        default:
            return "no partition table";
    }
}

// The text the predicate `senderImagePath contains "X"` asks for (any case
// of the words, [c], [cd] or [n] after the operator, single or double
// quotes); nothing for any other predicate.
std::optional<std::string> SenderFilter(const std::string& predicate) {
    // `at` is the reading position that the two lambdas below share and move forward; it stays
    // within the length of the predicate, so substr can take it.
    size_t at = 0;
    auto skip = [&] {
        // isspace is undefined for negative values, which a plain char can hold, hence the cast.
        while (at < predicate.size() && std::isspace(static_cast<unsigned char>(predicate[at]))) {
            ++at;
        }
    };
    auto word = [&](const std::string& w) {
        skip();
        // `w` has to be in lower case, since just the predicate's side is folded. The position
        // moves past the word on a match alone.
        if (Lower(predicate.substr(at, w.size())) != w) {
            return false;
        }
        at += w.size();
        return true;
    };
    if (!word("senderimagepath") || !word("contains")) {
        return std::nullopt;
    }
    if (at < predicate.size() && predicate[at] == '[') {
        // The bracketed options are skipped unread, because Log ignores case whatever they say.
        size_t close = predicate.find(']', at);
        if (close == std::string::npos) {
            return std::nullopt;
        }
        at = close + 1;
    }
    skip();
    if (at >= predicate.size() || (predicate[at] != '"' && predicate[at] != '\'')) {
        return std::nullopt;
    }
    const char quote = predicate[at++];
    // The closing quote must be of the kind that opened the text, so the other kind may appear
    // inside. For senderImagePath contains[cd] "Apple" the result is Apple.
    size_t end = predicate.find(quote, at);
    if (end == std::string::npos) {
        return std::nullopt;
    }
    std::string text = predicate.substr(at, end - at);
    at = end + 1;
    skip();
    if (at != predicate.size()) {
        return std::nullopt;  // more to the predicate than one sender test
    }
    return text;
}

}  // namespace

int Dmesg(int argc, char** argv) {
    (void)argv;
    if (argc > 1) {
        std::fprintf(stderr, "dmesg: the simulated Mac takes no options\n");
        return 1;
    }
    std::string error;
    // Without the system facts the reason is printed in their place, and the kexts and disks still
    // follow with exit status 0.
    auto info = simmac::LoadSystemInfo(&error);
    if (info) {
        std::printf("Darwin Kernel of %s %s (%s), simulated\n", info->os_name.c_str(),
                    info->os_version.c_str(), info->os_build.c_str());
        std::printf("Model: %s, CPU: %s\n", info->model.c_str(), info->cpu_brand.c_str());
        std::printf("System Integrity Protection configuration: 0x%x\n", info->csr_active_config);
        if (info->t2_controller) {
            std::printf("AppleT2Controller: Apple T2 Controller attached\n");
        }
    } else {
        std::printf("system facts unreadable: %s\n", error.c_str());
    }
    if (auto kexts = simmac::LoadedKexts(nullptr)) {
        for (const auto& k : *kexts) {
            std::printf("kext %s loaded\n", k.c_str());
        }
    }
    // Disks that fail to load leave a message here instead of ending the listing; the messages
    // come after the disks that did load.
    std::vector<std::string> errors;
    for (const simmac::Disk& d : simmac::LoadDisks(&errors)) {
        std::string model = d.config.model.empty() ? "Simulated Disk" : d.config.model;
        std::printf("%s: %s, %llu bytes in %u-byte blocks, %s %s%s, %s\n", d.bsd_name.c_str(),
                    model.c_str(), static_cast<unsigned long long>(d.size), d.block_size,
                    d.config.internal ? "internal" : "external", d.config.protocol.c_str(),
                    d.config.removable ? " removable" : "", SchemeName(d.table.scheme));
        for (const auto& p : d.table.partitions) {
            std::printf("%ss%u: %llu bytes at %llu, %s\n", d.bsd_name.c_str(), p.number,
                        static_cast<unsigned long long>(p.length),
                        static_cast<unsigned long long>(p.offset), p.content.c_str());
        }
        for (const auto& w : d.table.warnings) {
            std::printf("%s: partition table: %s\n", d.bsd_name.c_str(), w.c_str());
        }
    }
    for (const auto& e : errors) {
        std::printf("disk not attached: %s\n", e.c_str());
    }
    return 0;
}

int Log(int argc, char** argv) {
    std::vector<std::string> a(argv + 1, argv + argc);
    if (a.empty() || a[0] != "show") {
        std::fprintf(stderr, "usage: log show [--predicate PREDICATE] [--style syslog]\n");
        return 64;
    }
    std::string predicate;
    bool have_predicate = false;
    for (size_t i = 1; i < a.size(); ++i) {
        // Checked for all options that take a value before any is handled, so the steps to the
        // next argument below cannot run past the end.
        if ((a[i] == "--predicate" || a[i] == "--style" || a[i] == "--last" || a[i] == "--start" ||
             a[i] == "--end") &&
            i + 1 >= a.size()) {
            std::fprintf(stderr, "log: %s needs a value\n", a[i].c_str());
            return 64;
        }
        if (a[i] == "--predicate") {
            // When the option is given twice, the later predicate replaces the earlier one.
            predicate = a[++i];
            have_predicate = true;
        } else if (a[i] == "--style" || a[i] == "--last" || a[i] == "--start" || a[i] == "--end") {
            ++i;  // one style, and the whole log of the simulated Mac
        } else if (a[i] == "--info" || a[i] == "--debug" || a[i] == "--system") {
        } else {
            std::fprintf(stderr, "log: unknown option %s\n", a[i].c_str());
            return 64;
        }
    }
    // A predicate that SenderFilter does not take leaves `sender` empty, and then the loop below
    // filters nothing out.
    std::optional<std::string> sender = have_predicate ? SenderFilter(predicate) : std::nullopt;
    if (have_predicate) {
        std::printf("Filtering the log data using \"%s\"\n", predicate.c_str());
    }
    std::printf("Timestamp                       (process)[PID]\n");
    size_t shown = 0;
    const std::string want = sender ? Lower(*sender) : "";
    for (const auto& e : system_log::Entries()) {
        // The sender text is looked for anywhere in the entry's process name, both in lower case:
        // "apfs" finds a process named "APFSHelper".
        if (sender && Lower(e.process).find(want) == std::string::npos) {
            continue;
        }
        std::printf("%s localhost %s[%d]: <%s> %s\n", e.time.c_str(), e.process.c_str(), e.pid,
                    e.level.c_str(), e.message.c_str());
        // Counts printed entries alone, so the closing total leaves out the filtered ones.
        ++shown;
    }
    std::printf("--------------------------------------------------------------------------\n");
    std::printf("Log - %zu entries shown\n", shown);
    return 0;
}

}  // namespace plat::standin
