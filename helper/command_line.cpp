/*
 * Turns the program's arguments into one command, starts the engine and lets the command's result
 * end the process. parseCommand checks the input and returns a closure that has not run yet.
 * runCommandLine stores it and starts the engine, and onCommandLineEngineReady runs it with
 * finishCommandLine as its completion. Nothing returns to the caller with a result: the exit
 * status is 0 for a zero code and 1 otherwise.
 */
#include "helper/command_line.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "dispatch/dispatch.h"
#include "helper/disk_list_text.h"
#include "syslog/syslog.h"

namespace {

// The command word of this run and its command, for the completions.
std::string g_commandWord;
// Kept here because the engine's ready callback brings only a result code. It must be set before
// initialize is called.
Command g_command;

}  // namespace

void usage() {
    std::fputs("Usage: helper <command> [args]\n", stderr);
    std::fputs(" Commands: \n", stderr);
    std::fputs("   list - list disks available for resize\n", stderr);
    std::fputs("   resize <leftBSDName> <newSize> - resize partitions\n", stderr);
    std::fputs("   fix <diskBSDName> - fix disk layout\n", stderr);
    std::exit(1);
}

// Twenty characters is the length of the largest 64-bit value, so leading zeros count against the
// limit too.
std::optional<uint64_t> parseSize(const std::string& text) {
    if (text.empty() || text.size() > 20) {
        return std::nullopt;
    }
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const uint64_t digit = uint64_t(c - '0');
        // Tests before multiplying, as the product could wrap. With 1844674407370955161 read so
        // far, a next digit of 5 gives exactly UINT64_MAX and passes, while 6 lowers the bound to
        // 1844674407370955160 and is refused.
        if (value > (UINT64_MAX - digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    return value;
}

std::optional<Command> parseCommand(int argc, char** argv) {
    if (argc <= 1) {
        return std::nullopt;
    }
    std::vector<std::string> arguments(argv + 1, argv + argc);
    g_commandWord = arguments[0];
    if (arguments[0] == "list") {
        return Command(listDisksCommand);
    }
    if (arguments[0] == "resize" && arguments.size() == 3) {
        return buildResizeCommand(arguments);
    }
    if (arguments[0] == "fix" && arguments.size() == 2) {
        return buildFixCommand(arguments[1]);
    }
    // Reached by an unknown word or a wrong argument count for resize or fix. usage ends the
    // process, so no value is returned here.
    usage();
}

void printProgress(int percent) {
    std::printf("progress: %d%%\n", percent);
    // Without the flush, a reader on a pipe would get the lines late and in bulk.
    std::fflush(stdout);
}

void runCommandLine(Command command) {
    g_command = std::move(command);
    OrvEngine::instance().initialize(printProgress, onCommandLineEngineReady);
}

void onCommandLineEngineReady(uint32_t result) {
    if (result != 0) {
        plat::syslog(plat::LOG_CRIT, "Failed to init stub engine: 0x%08x", result);
        std::exit(1);
    }
    g_command(OrvEngine::instance(), finishCommandLine);
}

void finishCommandLine(uint32_t result) {
    if (result == 0) {
        std::exit(0);
    }
    plat::syslog(plat::LOG_CRIT, "Failed to perform operation %s: 0x%08x", g_commandWord.c_str(),
                 result);
    std::exit(1);
}

void listDisksCommand(OrvEngine& engine, OrvEngine::Completion completion) {
    printBootCampDisks(stderr, engine.records());
    // Posted rather than called, so this function has returned before the completion ends the
    // process.
    plat::dispatch_async(plat::dispatch_get_main_queue(), [completion] { completion(0); });
}

Command buildResizeCommand(const std::vector<std::string>& arguments) {
    // Parsed whole before the engine starts: a typo such as "10GB" or "-1"
    // must not become a size.
    const std::optional<uint64_t> size = parseSize(arguments[2]);
    if (!size) {
        std::fprintf(stderr, "error: failed to parse new left partition size: '%s'\n",
                     arguments[2].c_str());
        usage();
    }
    // Name and size are copied into the closure, because it runs only after the engine is ready,
    // when the argument list may be gone.
    return
        [name = arguments[1], bytes = *size](OrvEngine& engine, OrvEngine::Completion completion) {
            OrvEngine* bridge = &engine;
            engine.resize(name, bytes, [bridge, name, completion](uint32_t result) {
                if (result != 0) {
                    completion(result);
                    return;
                }
                // A second request reads what the partitions were given. Its own failure is only
                // printed: the completion still gets 0.
                bridge->givenSizes(
                    name, [bridge, name, completion](uint32_t read, OrvEngine::GivenSizes sizes) {
                        printGivenSizes(*bridge, name, read, sizes);
                        completion(0);
                    });
            });
        };
}

void printGivenSizes(const OrvEngine& engine, const std::string& leftBSDName, uint32_t result,
                     const OrvEngine::GivenSizes& sizes) {
    const auto& records = engine.records();
    auto r = std::find_if(records.begin(), records.end(),
                          [&](const lkDiskRecord& d) { return leftBSDName == d.leftBSDName; });
    // The disk is found by its left partition's name; if the records no longer hold it, nothing is
    // printed.
    if (r == records.end()) {
        return;
    }
    std::fprintf(stderr, "* Resized Boot Camp disk:\n");
    std::fprintf(stderr, "- %s: %llu\n", r->diskName, (unsigned long long)r->diskSize);
    if (result != 0) {
        // The resize itself succeeded; only its outcome cannot be shown.
        std::fprintf(stderr, "  the new sizes could not be read: 0x%08x\n", result);
        return;
    }
    std::fprintf(stderr, "  Left: %s (%s): %llu\n", r->leftName, r->leftBSDName,
                 (unsigned long long)sizes.left);
    std::fprintf(stderr, "  Right: %s: %llu\n", r->rightName, (unsigned long long)sizes.right);
}

Command buildFixCommand(const std::string& diskBSDName) {
    return [name = diskBSDName](OrvEngine& engine, OrvEngine::Completion completion) {
        engine.fixLayout(name, std::move(completion));
    };
}
