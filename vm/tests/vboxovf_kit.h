// Test support for the VirtualBox and OVF writers: real files through a
// POSIX file service, the engine's memory manager, xmllint as the reader,
// and the golden files beside this header.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "core/file_io_stub.h"
#include "core/mem_mgr.h"
#include "platform/testing/tools.h"
#include "vm/src/base/vmbase.h"

namespace vboxovf_kit {

class PosixFile final : public api::IFile {
public:
    explicit PosixFile(int fd) : m_fd(fd) {}
    api::Result Close() override {
        int rc = ::close(m_fd);
        delete this;
        return rc == 0 ? api::kOk : api::kErrNotSupported;
    }
    api::Result GetSize(uint64_t* size) override {
        struct stat st {};
        if (::fstat(m_fd, &st) != 0) {
            return api::kErrNotSupported;
        }
        *size = static_cast<uint64_t>(st.st_size);
        return api::kOk;
    }
    api::Result SetSize(const uint64_t& size) override {
        m_sizeSet = size;
        return ::ftruncate(m_fd, static_cast<off_t>(size)) == 0 ? api::kOk : api::kErrNotSupported;
    }
    using api::IFile::ReadBytes;
    api::Result ReadBytes(const uint64_t& offset, void* buffer, size_t length, size_t* done,
                          uint32_t) override {
        ssize_t n = ::pread(m_fd, buffer, length, static_cast<off_t>(offset));
        if (n < 0) {
            return api::kErrNotSupported;
        }
        *done = static_cast<size_t>(n);
        return api::kOk;
    }
    using api::IFile::WriteBytes;
    api::Result WriteBytes(const uint64_t& offset, const void* data, size_t length, size_t* done,
                           uint32_t) override {
        ssize_t n = ::pwrite(m_fd, data, length, static_cast<off_t>(offset));
        if (n != static_cast<ssize_t>(length)) {
            return api::kErrNotSupported;
        }
        if (done != nullptr) {
            *done = length;
        }
        return api::kOk;
    }
    api::Result Flush(uint32_t) override { return api::kOk; }
    api::Result GetTimes(uint64_t*, uint64_t*, uint64_t*) override { return api::kErrNotSupported; }
    api::Result GetFileInfo(api::FileInfo*) override { return api::kErrNotSupported; }

    // The size set last on any file: the writer's size pass.
    static inline uint64_t m_sizeSet = 0;

private:
    ~PosixFile() = default;
    int m_fd;
};

// Local paths as they are; parents made on create.
class PosixFileIo : public core::FileIoStub {
public:
    api::Result OpenCreate(const char* path, const char*, uint32_t flags,
                           api::IFile** out) override {
        *out = nullptr;
        std::string p(path);
        if ((flags & api::kFileCreate) != 0) {
            for (size_t i = 1; i < p.size(); ++i) {
                if (p[i] == '/') {
                    ::mkdir(p.substr(0, i).c_str(), 0755);
                }
            }
        }
        int oflags = O_RDWR | O_CLOEXEC | ((flags & api::kFileCreate) != 0 ? O_CREAT | O_TRUNC : 0);
        int fd = ::open(path, oflags, 0644);
        if (fd < 0) {
            return api::kErrNotSupported;
        }
        *out = new PosixFile(fd);
        return api::kOk;
    }
    api::Result Exists(const char* path, int* exists) override {
        *exists = ::access(path, F_OK) == 0 ? 1 : 0;
        return api::kOk;
    }
    api::Result Delete(const char* path) override {
        return ::unlink(path) == 0 ? api::kOk : api::kErrNotSupported;
    }
    api::Result MkDir(const char* path) override {
        return ::mkdir(path, 0755) == 0 || errno == EEXIST ? api::kOk : api::kErrNotSupported;
    }
    api::Result Rename(const char* from, const char* to) override {
        return ::rename(from, to) == 0 ? api::kOk : api::kErrNotSupported;
    }
};

// The engine's memory manager, released with the object.
class Memory {
public:
    Memory() : m_mm(new core::TMemMgr(static_cast<api::IBaseLog*>(nullptr), 0)) {}
    ~Memory() { m_mm->Release(); }
    Memory(const Memory&) = delete;
    Memory& operator=(const Memory&) = delete;
    api::IMemoryManager* get() const { return m_mm; }
    uint64_t InUse() const {
        api::IMemoryManager::MemStat st{};
        m_mm->GetStat(&st);
        return st.bytesInUse;
    }

private:
    core::TMemMgr* m_mm;
};

// The build names the folder: __FILE__ may be relative to a folder the
// tests do not run in.
inline std::string GoldenDir() {
    return VBOXOVF_GOLDEN_DIR;
}

inline std::string Golden(const std::string& name) {
    return plat::testing::ReadFile(GoldenDir() + name);
}

// Replaces every occurrence of `from` by `to`.
inline std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// xmllint's verdict on a file: empty when it is well-formed.
inline std::string XmlProblems(const std::string& path) {
    std::string out;
    int rc = plat::testing::RunShell("xmllint --noout " + plat::testing::Quote(path), &out);
    return rc == 0 ? std::string() : "xmllint " + std::to_string(rc) + ": " + out;
}

// The string value of an XPath expression, as libxml2 reads the file.
inline std::string XPath(const std::string& path, const std::string& expr) {
    std::string out;
    plat::testing::RunShellStdout("xmllint --xpath " +
                                      plat::testing::Quote("string(" + expr + ")") + " " +
                                      plat::testing::Quote(path),
                                  &out);
    // xmllint ends what it prints with a line break of its own.
    if (!out.empty() && out.back() == '\n') {
        out.pop_back();
    }
    return out;
}

// An element path that ignores namespaces: "a/b" becomes
// "/*[local-name()='a']/*[local-name()='b']".
inline std::string Local(const std::string& steps) {
    std::string out;
    size_t start = 0;
    while (start <= steps.size()) {
        size_t end = steps.find('/', start);
        if (end == std::string::npos) {
            end = steps.size();
        }
        std::string step = steps.substr(start, end - start);
        if (!step.empty() && step[0] == '@') {
            out += "/" + step;
        } else {
            size_t bracket = step.find('[');
            std::string name = step.substr(0, bracket);
            std::string rest = bracket == std::string::npos ? "" : step.substr(bracket);
            out += "/*[local-name()='" + name + "']" + rest;
        }
        start = end + 1;
    }
    return out;
}

}  // namespace vboxovf_kit
