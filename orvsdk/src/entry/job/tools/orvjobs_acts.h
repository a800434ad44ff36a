// The orvjobs commands that start the engine on the simulated Mac named by
// SIMMAC_ROOT and go through its acts, and the helpers they share with the
// commands over the databases alone.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvjobs {

// Prints the code and its text on standard error; 1.
int Fail(uint32_t code, const char* what);
// Prints why and the usage; 1 with the bad-parameter code.
int BadUsage(const char* why);
// A secret read from standard input into `out` (size bytes): everything up
// to the end or the first newline ("\r\n" too). False for one that does not
// fit with its terminator or holds a NUL; `out` is then all zero.
bool ReadSecret(char* out, size_t size);

// Whether argv (orvjobs DATA_DIR CMD ...) names an engine command.
bool IsActCommand(int argc, char** argv);
// Runs it: the engine started over DATA_DIR, the act, the engine stopped.
int RunActCommand(int argc, char** argv);

}  // namespace orvjobs
