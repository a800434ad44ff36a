// Facts about the running Mac, each computed once per process: the System
// Integrity Protection configuration, the macOS version and whether an
// Apple T2 controller is present.
#pragma once

#include <cstdint>
#include <string>

#include "mcom/platform_facts.h"
#include "sipstatus/sip_status.h"

// Major version in the high 32 bits, minor in the low; -1 for an unknown
// part (10.15 is 0xA0000000F).
uint64_t systemVersion();
// The packed version of a SystemVersion.plist file (a host path); -1.-1
// when it cannot be read or has no usable ProductVersion.
uint64_t readSystemVersion(const std::string& plistPath);
uint64_t packVersion(int32_t major, int32_t minor);
int compareVersions(uint64_t a, uint64_t b);

// The shared test, computed once per process.
using mcom::isT2Platform;
