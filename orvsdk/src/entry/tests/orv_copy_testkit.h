// What the orv_copy tests share: running the tool and the Debian tools
// through the shell, and reading the tool's --stats line.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "testing/tools.h"

namespace orvcopytest {

inline const std::string kTool = ORV_COPY_TOOL;
inline const std::string kVozdfs = VOZDFS_TOOL;

struct Outcome {
    int rc;
    std::string out;
};

inline Outcome Sh(const std::string& command) {
    Outcome o;
    o.rc = plat::testing::RunShell(command, &o.out);
    return o;
}

inline std::string Stdout(const std::string& command) {
    std::string out;
    plat::testing::RunShellStdout(command, &out);
    return out;
}

// The digest of what a command prints. A reader that fails adds a line of
// its own: no digest of a file.
inline std::string ShaOfOutput(const std::string& command) {
    const std::string out = Stdout("{ " + command + " || echo READ-FAILED; } | sha256sum");
    return out.substr(0, out.find(' '));
}

// The writes the tool made (its --stats line), or 0 when it printed none.
inline uint64_t Writes(const std::string& out) {
    const size_t at = out.find("orv_copy: writes ");
    unsigned long long writes = 0;
    if (at == std::string::npos ||
        std::sscanf(out.c_str() + at, "orv_copy: writes %llu", &writes) != 1)
        return 0;
    return writes;
}

}  // namespace orvcopytest
