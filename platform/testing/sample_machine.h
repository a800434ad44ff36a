// Sample machines made by scripts/make-sample-mac, and copies and digests of
// pieces of their images.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

#include "testing/tools.h"

namespace plat::testing {

// The tools scripts/make-sample-mac needs.
std::initializer_list<const char*> SampleMacTools();

// The vozdfs program of this build, which makes HFS+ volumes (Debian has no
// HFS+ formatter).
const char* Vozdfs();

// Runs scripts/make-sample-mac into `dir`; false with its output on failure.
// A non-empty `runningFrom` names the running system's volume (disk0s2 when
// empty); `options` go to the script as they stand (e.g. "--hostile").
bool MakeSampleMac(const std::string& dir, std::string* output, const std::string& runningFrom = "",
                   const std::string& options = "");

// As MakeSampleMac, but each machine (by `runningFrom` and `options`) is made
// once per test process and copied into `dir` (holes and times kept) from
// then on: the same machine for a fraction of the cost.
bool CopyOfSampleMac(const std::string& dir, std::string* output,
                     const std::string& runningFrom = "", const std::string& options = "");

// One sample machine per test process, made on first use in a temporary
// folder; its root, or empty with `why` set when it cannot be made (a tool
// missing, or the script failed).
const std::string& SharedSampleMac(std::string* why);

// SHA-256 in hex of `length` bytes at `offset` of a file, read by dd and
// sha256sum (independent of the code under test).
std::string Sha256Of(const std::string& file, uint64_t offset, uint64_t length);

// Copies `length` bytes at `offset` of `file` into `out` with dd.
bool Extract(const std::string& file, uint64_t offset, uint64_t length, const std::string& out);

}  // namespace plat::testing
