// Start-up volume selection: makes the Mac start from a volume next time,
// with whatever the running macOS offers (DiskManagement before 10.13, the
// bless tool on 10.13, nothing from 10.14 on), and the small tool runner it
// uses.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The running system's packed version (major high, minor low; -1 for an
// unknown part), read anew on every call.
uint64_t runningSystemVersion();

// Selects the volume of `device` ("disk2s1" or "/dev/disk2s1") for the
// next start; false when the system cannot or the selection failed (the
// reason goes to the log).
bool setBootVolume(const std::string& device);

// Runs `tool` (a macOS path) with `arguments`, its standard output and
// standard error in one pipe; true when it exited normally with status 0.
// A tool that does not end within the bound is killed and counts as failed.
bool runTool(const std::string& tool, const std::vector<std::string>& arguments);
