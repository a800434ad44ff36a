// Test support for the whole tree: temporary folders, environment
// variables, shell commands, files, and the Debian tools a test needs.
//
// A test that needs a tool says so with ORV_REQUIRE_TOOL("sgdisk", ...): it
// skips, naming the tool, where the tool is missing, but fails under
// ORV_REQUIRE_TOOLS=1 (as CI sets), so that a missing package cannot pass
// for a green run.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace plat::testing {

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it.
// Beside it an owner file names the process that made it, so that the first
// TempDir a later process makes in that folder removes the folders of
// processes that were killed before their destructors ran.
class TempDir {
public:
    explicit TempDir(const char* base = nullptr);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return m_path; }
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// Sets an environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string m_name;
    bool m_had = false;
    std::string m_old;
};

// Runs `command` through /bin/sh; stdout and stderr go to `output`. The
// exit status, or -1 when it could not run.
int RunShell(const std::string& command, std::string* output = nullptr);

// As RunShell, with only stdout in `output`; stderr is thrown away.
int RunShellStdout(const std::string& command, std::string* output = nullptr);

// Quotes a word for /bin/sh.
std::string Quote(const std::string& s);

// Whether a tool is there: a name found on PATH (with /sbin and /usr/sbin),
// or an absolute path of an executable file.
bool HaveTool(const std::string& tool);

// The first of the tools that HaveTool misses, or empty when all are there.
std::string MissingTool(std::initializer_list<const char*> tools);

// The whole file, or empty when it cannot be read.
std::string ReadFile(const std::string& path);
// Replaces the file with `data`; false when it cannot be written.
bool WriteFile(const std::string& path, const std::string& data);

// `length` bytes of the file from `offset`, or empty when they cannot all
// be read.
std::vector<uint8_t> ReadFileRange(const std::string& path, uint64_t offset, size_t length);
// Writes `bytes` at `offset` of an existing file; false when it cannot.
bool WriteFileRange(const std::string& path, uint64_t offset, const std::vector<uint8_t>& bytes);
// Makes (or empties) the file as a sparse one of `bytes` bytes.
bool MakeSparseFile(const std::string& path, uint64_t bytes);
// Copies `length` bytes of `from` at `fromOffset` to `to` at `toOffset`, as
// `dd bs=1M conv=notrunc,sparse` does: MiB blocks of zeros, and the source's
// holes, are not written, so what `to` held there stays (a new file gets
// holes). Reads
// only the source's data, so copying a volume out of a sparse disk of
// gigabytes costs what it holds. `to` is made when missing and grown to the
// copy's end. False when it cannot.
bool CopySparse(const std::string& from, uint64_t fromOffset, uint64_t length,
                const std::string& to, uint64_t toOffset = 0);

// True when ORV_REQUIRE_TOOLS=1: a missing tool then fails the test.
bool ToolsRequired();

}  // namespace plat::testing

// Skips the test (or fails it under ORV_REQUIRE_TOOLS=1) with `reason`, a
// text naming what is missing. Use in a test body or SetUp.
#define ORV_TOOL_MISSING(reason)                                  \
    do {                                                          \
        if (::plat::testing::ToolsRequired()) {                   \
            GTEST_FAIL() << (reason) << " (ORV_REQUIRE_TOOLS=1)"; \
        } else {                                                  \
            GTEST_SKIP() << (reason);                             \
        }                                                         \
    } while (0)

// Skips (or fails, see above) unless every named tool is there.
#define ORV_REQUIRE_TOOL(...)                                                              \
    do {                                                                                   \
        const std::string orv_missing_tool_ = ::plat::testing::MissingTool({__VA_ARGS__}); \
        if (!orv_missing_tool_.empty()) {                                                  \
            ORV_TOOL_MISSING(orv_missing_tool_ + " is not installed");                     \
        }                                                                                  \
    } while (0)
