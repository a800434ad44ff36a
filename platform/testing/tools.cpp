#include "testing/tools.h"

#include "simmac/owned_temp_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace plat::testing {

TempDir::TempDir(const char* base)
    : m_path(MakeOwnedTempDir(base && *base ? base : TempBase(), "plat-test.")) {}

TempDir::~TempDir() {
    RemoveOwnedTempDir(m_path);
}

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : m_name(name) {
    if (const char* old = std::getenv(name)) {
        m_had = true;
        m_old = old;
    }
    ::setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
    if (m_had) {
        ::setenv(m_name.c_str(), m_old.c_str(), 1);
    } else {
        ::unsetenv(m_name.c_str());
    }
}

namespace {

int Run(const std::string& full, std::string* output) {
    FILE* p = ::popen(full.c_str(), "r");
    if (!p) {
        return -1;
    }
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) {
        out.append(buf, n);
    }
    int status = ::pclose(p);
    if (output) {
        *output = std::move(out);
    }
    if (status == -1 || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

}  // namespace

int RunShell(const std::string& command, std::string* output) {
    return Run(command + " 2>&1", output);
}

int RunShellStdout(const std::string& command, std::string* output) {
    return Run("(" + command + ") 2>/dev/null", output);
}

std::string Quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

bool HaveTool(const std::string& tool) {
    if (tool.empty()) {
        return false;
    }
    if (tool[0] == '/') {
        struct stat st;
        return ::stat(tool.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
               ::access(tool.c_str(), X_OK) == 0;
    }
    return RunShell("PATH=\"$PATH:/sbin:/usr/sbin\" command -v " + Quote(tool) + " >/dev/null") ==
           0;
}

std::string MissingTool(std::initializer_list<const char*> tools) {
    for (const char* t : tools) {
        if (!HaveTool(t)) {
            return t;
        }
    }
    return {};
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool WriteFile(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), std::streamsize(data.size()));
    return bool(out);
}

std::vector<uint8_t> ReadFileRange(const std::string& path, uint64_t offset, size_t length) {
    std::vector<uint8_t> bytes(length);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return {};
    }
    const ssize_t n = ::pread(fd, bytes.data(), length, off_t(offset));
    ::close(fd);
    return n == ssize_t(length) ? bytes : std::vector<uint8_t>{};
}

bool WriteFileRange(const std::string& path, uint64_t offset, const std::vector<uint8_t>& bytes) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), off_t(offset));
    ::close(fd);
    return n == ssize_t(bytes.size());
}

bool CopySparse(const std::string& from, uint64_t fromOffset, uint64_t length,
                const std::string& to, uint64_t toOffset) {
    constexpr uint64_t kChunk = 1 << 20;
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        return false;
    }
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (out < 0) {
        ::close(in);
        return false;
    }
    struct stat source {};
    bool ok = ::fstat(in, &source) == 0 && fromOffset + length <= uint64_t(source.st_size);
    std::vector<char> buffer(kChunk);
    const uint64_t end = fromOffset + length;
    uint64_t at = fromOffset;
    while (ok && at < end) {
        off_t data = ::lseek(in, off_t(at), SEEK_DATA);
        if (data < 0 || uint64_t(data) >= end) {
            break;  // holes to the end
        }
        off_t hole = ::lseek(in, data, SEEK_HOLE);
        const uint64_t stop = hole < 0 ? end : std::min<uint64_t>(uint64_t(hole), end);
        for (uint64_t pos = uint64_t(data); ok && pos < stop; pos += kChunk) {
            const size_t want = size_t(std::min<uint64_t>(kChunk, stop - pos));
            ok = ::pread(in, buffer.data(), want, off_t(pos)) == ssize_t(want);
            if (ok && std::any_of(buffer.begin(), buffer.begin() + long(want),
                                  [](char c) { return c != 0; })) {
                ok = ::pwrite(out, buffer.data(), want, off_t(toOffset + pos - fromOffset)) ==
                     ssize_t(want);
            }
        }
        at = stop;
    }
    struct stat st {};
    if (ok && ::fstat(out, &st) == 0 && uint64_t(st.st_size) < toOffset + length) {
        ok = ::ftruncate(out, off_t(toOffset + length)) == 0;
    }
    ok = ::close(out) == 0 && ok;
    ::close(in);
    return ok;
}

bool MakeSparseFile(const std::string& path, uint64_t bytes) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    const bool ok = ::ftruncate(fd, off_t(bytes)) == 0;
    ::close(fd);
    return ok;
}

bool ToolsRequired() {
    const char* v = std::getenv("ORV_REQUIRE_TOOLS");
    return v != nullptr && std::strcmp(v, "1") == 0;
}

}  // namespace plat::testing
