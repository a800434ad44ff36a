// Test support: temporary folders, shell commands, and sample machines made
// by scripts/make-sample-mac.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

namespace plat::testing {

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it.
class TempDir {
public:
    explicit TempDir(const char* base = nullptr);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Sets an environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    bool had_ = false;
    std::string old_;
};

// Runs `command` through /bin/sh; stdout and stderr go to `output`. The
// exit status, or -1 when it could not run.
int RunShell(const std::string& command, std::string* output = nullptr);

// Quotes a word for /bin/sh.
std::string Quote(const std::string& s);

// The first of the tools not found on PATH (with /sbin and /usr/sbin), or
// empty when all are there.
std::string MissingTool(std::initializer_list<const char*> tools);

// The tools scripts/make-sample-mac needs.
std::initializer_list<const char*> SampleMacTools();

// Runs scripts/make-sample-mac into `dir`; false with its output on failure.
bool MakeSampleMac(const std::string& dir, std::string* output);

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
