// Test kit of the Vbf layer: a counting memory manager, a log that keeps
// its error lines, an in-memory file that can be cut after its k-th change,
// and a host file service whose files can be cut the same way.
#pragma once

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "archive/arc_errors.h"
#include "core/api/file_io.h"
#include "core/api/log.h"
#include "core/host_file_io.h"
#include "core/mem_mgr.h"

namespace vbftest {

// A memory manager that tells whether everything it gave out came back.
class Memory {
public:
    Memory() : m_mm(new core::TMemMgr(static_cast<api::IBaseLog*>(nullptr), 0)) {}
    ~Memory() { m_mm->Release(); }
    Memory(const Memory&) = delete;
    Memory& operator=(const Memory&) = delete;
    api::IMemoryManager* get() const { return m_mm; }
    uint64_t InUse() const {
        api::IMemoryManager::MemStat s{};
        m_mm->GetStat(&s);
        return s.bytesInUse;
    }

private:
    core::TMemMgr* m_mm;
};

// A memory manager whose n-th allocation from now on fails (counted from
// 0; negative: none), over a counting one that tells what is left.
class FailingMemory final : public api::IMemoryManager {
public:
    int64_t failAt = -1;
    uint64_t allocations = 0;
    bool failed = false;

    api::IMemoryManager* get() { return this; }
    uint64_t InUse() const { return m_inner.InUse(); }

    void* Memset(void* d, int v, size_t n) override { return m_inner.get()->Memset(d, v, n); }
    void* Memcpy(void* d, const void* s, size_t n) override {
        return m_inner.get()->Memcpy(d, s, n);
    }
    int Memcmp(const void* a, const void* b, size_t n) override {
        return m_inner.get()->Memcmp(a, b, n);
    }
    void* Memmove(void* d, const void* s, size_t n) override {
        return m_inner.get()->Memmove(d, s, n);
    }
    void* Malloc(size_t size, uint32_t flags) override {
        if (failAt >= 0 && int64_t(allocations++) == failAt) {
            failed = true;
            return nullptr;
        }
        return m_inner.get()->Malloc(size, flags);
    }
    void Free(void* block) override { m_inner.get()->Free(block); }
    void* Malloc(size_t size, const char*, int, uint32_t flags) override {
        return Malloc(size, flags);
    }
    void Destroy() override {}
    uint32_t AddRef() override { return 1; }
    uint32_t Release() override { return 1; }
    int32_t Check() override { return 0; }
    int32_t GetStat(MemStat* out) override { return m_inner.get()->GetStat(out); }
    int32_t CreateMemoryManager(uint32_t, api::IMemoryManager**) override { return -1; }
    int32_t CreateMemoryManager(uint32_t, uint64_t, api::ILimitedMManager**) override { return -1; }

private:
    Memory m_inner;
};

// Keeps the codes of the Error lines and the Trace texts.
class Log final : public api::ILog {
public:
    std::vector<uint32_t> errors;
    std::vector<std::string> traces;

    bool CanTrace(uint32_t) override { return true; }
    int32_t Trace(uint32_t, int32_t, const char* format, ...) override {
        char line[4096];
        va_list args;
        va_start(args, format);
        std::vsnprintf(line, sizeof line, format, args);
        va_end(args);
        traces.emplace_back(line);
        return 0;
    }
    int32_t Dump(uint32_t, int32_t, const void*, uint64_t) override { return 0; }
    int32_t Dump(uint32_t, int32_t, const void*, uint64_t, const char*, ...) override { return 0; }
    int32_t Error(int32_t code, const char*, uint64_t) override {
        errors.push_back(uint32_t(code));
        return code;
    }
    int32_t Error(int32_t code, const char*, uint64_t, const char*, ...) override {
        errors.push_back(uint32_t(code));
        return code;
    }
    int32_t RootError(int32_t code, uint32_t, const char*, const char*, uint64_t) override {
        return code;
    }
    int32_t RootError(int32_t code, uint32_t, const char*, const char*, uint64_t, const char*,
                      ...) override {
        return code;
    }
    int32_t GetRootError(int32_t*, uint32_t*) override { return 0; }
    int32_t GetRootDescription(char*, uint32_t, uint32_t*) override { return 0; }
    int32_t AddRootErrorParam(const char*, const char*, const char*) override { return 0; }
    int32_t GetRootErrorParams(char*, uint32_t, uint32_t*) override { return 0; }
    void ClearRootError() override {}
    uint32_t GetLogMask(bool) override { return ~0u; }
    uint32_t GetIndent() override { return 0; }
    int32_t CreateLog(const char*, ILog**) override { return -1; }
    int32_t CreateLog(const char*, uint32_t, int32_t, ILog**) override { return -1; }
    uint32_t AddRef() override { return 1; }
    uint32_t Release() override { return 1; }
};

constexpr uint32_t kCutFailure = 0xA0001003;  // what a cut change answers

// Changes (SetSize and writes) stop after the budget; with `torn` the
// change that meets the cut writes half its bytes before it fails.
struct Cut {
    int64_t budget = -1;  // < 0: no cut
    bool torn = false;
    uint64_t changes = 0;
    // 0: the change fails; 1: it passes; 2: half of it goes through.
    int Take() {
        ++changes;
        if (budget < 0) {
            return 1;
        }
        if (budget == 0) {
            const int r = torn ? 2 : 0;
            torn = false;  // only the change at the cut is torn
            return r;
        }
        --budget;
        return 1;
    }
};

// A file in memory. The caller keeps the object; Close does not free it.
class MemFile : public api::IFile {
public:
    std::vector<uint8_t> bytes;
    Cut* cut = nullptr;
    uint64_t writes = 0;  // changes that reached the bytes
    bool closed = false;
    int64_t failReadsAfter = -1;  // >= 0: reads after that many fail

    MemFile() = default;
    explicit MemFile(std::vector<uint8_t> b) : bytes(std::move(b)) {}
    virtual ~MemFile() = default;

    api::Result Close() override {
        closed = true;
        return 0;
    }
    api::Result GetSize(uint64_t* size) override {
        *size = bytes.size();
        return 0;
    }
    api::Result SetSize(const uint64_t& size) override {
        const int t = cut != nullptr ? cut->Take() : 1;
        if (t == 0 || t == 2) {
            return kCutFailure;
        }
        ++writes;
        bytes.resize(size_t(size), 0);
        return 0;
    }
    using api::IFile::ReadBytes;
    api::Result ReadBytes(const uint64_t& offset, void* buffer, size_t length, size_t* done,
                          uint32_t) override {
        *done = 0;
        if (failReadsAfter == 0) {
            return 0xA0001002;
        }
        if (failReadsAfter > 0) {
            --failReadsAfter;
        }
        if (offset > bytes.size() || bytes.size() - offset < length) {
            return 0xA0001002;  // the readers ask only for what is there
        }
        std::memcpy(buffer, bytes.data() + offset, length);
        *done = length;
        return 0;
    }
    using api::IFile::WriteBytes;
    api::Result WriteBytes(const uint64_t& offset, const void* data, size_t length, size_t* done,
                           uint32_t) override {
        if (done != nullptr) {
            *done = 0;
        }
        const int t = cut != nullptr ? cut->Take() : 1;
        if (t == 0) {
            return kCutFailure;
        }
        const size_t n = t == 2 ? length / 2 : length;
        if (offset + n > bytes.size()) {
            bytes.resize(size_t(offset + n), 0);
        }
        if (data != nullptr) {
            std::memcpy(bytes.data() + offset, data, n);
        } else {
            std::memset(bytes.data() + offset, 0, n);
        }
        ++writes;
        if (t == 2) {
            return kCutFailure;
        }
        if (done != nullptr) {
            *done = n;
        }
        return 0;
    }
    api::Result Flush(uint32_t) override { return 0; }
    api::Result GetTimes(uint64_t* a, uint64_t* b, uint64_t* c) override {
        *a = 1;
        *b = 2;
        *c = 3;
        return 0;
    }
    api::Result GetFileInfo(api::FileInfo*) override { return api::kErrNotSupported; }
};

// Host files whose changes go through one shared cut.
class CutFileIo final : public core::HostFileIo {
public:
    Cut* cut = nullptr;

    api::Result OpenCreate(const char* path, const char* parameters, uint32_t flags,
                           api::IFile** out) override {
        api::IFile* inner = nullptr;
        if (cut != nullptr && (flags & api::kFileCreate) != 0 &&
            (flags & api::kFileOpenExisting) == 0 && cut->Take() == 0) {
            return kCutFailure;
        }
        api::Result rc = core::HostFileIo::OpenCreate(path, parameters, flags, &inner);
        if (rc != 0) {
            return rc;
        }
        *out = new Wrapped(inner, cut);
        return 0;
    }

private:
    class Wrapped final : public api::IFile {
    public:
        Wrapped(api::IFile* inner, Cut* cut) : m_inner(inner), m_cut(cut) {}
        api::Result Close() override {
            const api::Result rc = m_inner->Close();
            delete this;
            return rc;
        }
        api::Result GetSize(uint64_t* size) override { return m_inner->GetSize(size); }
        api::Result SetSize(const uint64_t& size) override {
            return Take() != 1 ? kCutFailure : m_inner->SetSize(size);
        }
        using api::IFile::ReadBytes;
        api::Result ReadBytes(const uint64_t& offset, void* buffer, size_t length, size_t* done,
                              uint32_t flags) override {
            return m_inner->ReadBytes(offset, buffer, length, done, flags);
        }
        using api::IFile::WriteBytes;
        api::Result WriteBytes(const uint64_t& offset, const void* data, size_t length,
                               size_t* done, uint32_t flags) override {
            const int t = Take();
            if (t == 0) {
                return kCutFailure;
            }
            if (t == 2) {
                m_inner->WriteBytes(offset, data, length / 2, nullptr, flags);
                return kCutFailure;
            }
            return m_inner->WriteBytes(offset, data, length, done, flags);
        }
        api::Result Flush(uint32_t flags) override { return m_inner->Flush(flags); }
        api::Result GetTimes(uint64_t* a, uint64_t* b, uint64_t* c) override {
            return m_inner->GetTimes(a, b, c);
        }
        api::Result GetFileInfo(api::FileInfo* info) override { return m_inner->GetFileInfo(info); }

    private:
        ~Wrapped() = default;
        int Take() { return m_cut != nullptr ? m_cut->Take() : 1; }
        api::IFile* m_inner;
        Cut* m_cut;
    };
};

inline std::vector<uint8_t> Bytes(const std::string& s) {
    return std::vector<uint8_t>(s.begin(), s.end());
}

inline uint32_t U32(const std::vector<uint8_t>& b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
           uint32_t(b[at + 3]) << 24;
}

inline uint8_t Sum(const std::vector<uint8_t>& b, size_t at, size_t n) {
    uint32_t s = 0;
    for (size_t i = 0; i < n; ++i) {
        s += b[at + i];
    }
    return uint8_t(s);
}

}  // namespace vbftest
