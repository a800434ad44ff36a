// Helpers for the codec, hash and cipher tests: a log that keeps its
// records, memory managers that count or refuse, and running the Debian
// tools that check our output.
#pragma once

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "core/api/log.h"
#include "core/api/memory.h"
#include "core/mem_mgr.h"
#include "testing/tools.h"

namespace codec_test {

// Error records carry type kLogError and indent 0; trace records carry code 0 and an empty file
// name. The text is empty for an error logged without a format.
struct LogRecord {
    bool error;  // an Error record, else a Trace
    int32_t code;
    uint32_t type;
    int32_t indent;
    std::string file;
    std::string text;
};

// Keeps Trace and Error calls in the order they arrive; dumps and root errors are accepted and
// dropped. The test owns the object and reads the records directly.
class RecordingLog final : public api::ILog {
public:
    // Tracing is on for every type, so code that asks before it traces still leaves its records.
    bool CanTrace(uint32_t) override { return true; }
    int32_t Trace(uint32_t type, int32_t indent, const char* format, ...) override {
        va_list args;
        va_start(args, format);
        records.push_back({false, 0, type, indent, "", Format(format, args)});
        va_end(args);
        return 0;
    }
    int32_t Dump(uint32_t, int32_t, const void*, uint64_t) override { return 0; }
    int32_t Dump(uint32_t, int32_t, const void*, uint64_t, const char*, ...) override { return 0; }
    int32_t Error(int32_t code, const char* file, uint64_t) override {
        // A null file name is stored as an empty string, because a std::string must not be built
        // from a null pointer.
        records.push_back({true, code, api::kLogError, 0, file ? file : "", ""});
        return 0;
    }
    int32_t Error(int32_t code, const char* file, uint64_t, const char* format, ...) override {
        va_list args;
        va_start(args, format);
        records.push_back({true, code, api::kLogError, 0, file ? file : "", Format(format, args)});
        va_end(args);
        return 0;
    }
    int32_t RootError(int32_t, uint32_t, const char*, const char*, uint64_t) override { return 0; }
    int32_t RootError(int32_t, uint32_t, const char*, const char*, uint64_t, const char*,
                      ...) override {
        return 0;
    }
    int32_t GetRootError(int32_t*, uint32_t*) override { return 0; }
    int32_t GetRootDescription(char*, uint32_t, uint32_t*) override { return 0; }
    int32_t AddRootErrorParam(const char*, const char*, const char*) override { return 0; }
    int32_t GetRootErrorParams(char*, uint32_t, uint32_t*) override { return 0; }
    void ClearRootError() override {}
    uint32_t GetLogMask(bool) override { return 0xFFFFFFFF; }
    uint32_t GetIndent() override { return 0; }
    int32_t CreateLog(const char*, api::ILog**) override { return -1; }
    int32_t CreateLog(const char*, uint32_t, int32_t, api::ILog**) override { return -1; }
    // The count is fixed and Release deletes nothing, so the log can live on the stack but must
    // outlast the code that holds it.
    uint32_t AddRef() override { return 1; }
    uint32_t Release() override { return 1; }

    size_t Errors(int32_t code) const {
        size_t n = 0;
        for (const auto& r : records) {
            // The error flag is tested as well as the code, since traces have code 0 and would
            // otherwise be counted by Errors(0).
            n += r.error && r.code == code;
        }
        return n;
    }

    std::vector<LogRecord> records;

private:
    // Text beyond 511 characters is cut off, so a test should not look for the tail of a long
    // message. The list is used up here, and the caller still has to end it with va_end.
    static std::string Format(const char* format, va_list args) {
        char text[512];
        vsnprintf(text, sizeof(text), format, args);
        return text;
    }
};

// A root memory manager whose leaks fail the test.
class CountedMemory {
public:
    CountedMemory() : m_mm(new core::TMemMgr(nullptr, 0)) {}
    // The check comes before Release because the figures are read from the manager itself. Declare
    // this object before the ones that allocate from it: locals are destroyed in reverse order, so
    // their blocks are then freed before the check.
    ~CountedMemory() {
        EXPECT_EQ(BytesInUse(), 0u) << "memory left allocated";
        m_mm->Release();
    }
    // A copy would release the same manager a second time.
    CountedMemory(const CountedMemory&) = delete;
    CountedMemory& operator=(const CountedMemory&) = delete;

    api::IMemoryManager* get() const { return m_mm; }
    uint64_t BytesInUse() const {
        api::IMemoryManager::MemStat stat{};
        m_mm->GetStat(&stat);
        return stat.bytesInUse;
    }
    uint64_t Allocations() const {
        api::IMemoryManager::MemStat stat{};
        m_mm->GetStat(&stat);
        return stat.allocations;
    }

private:
    core::TMemMgr* m_mm;
};

// Passes the first `allow` allocations to a counted manager and refuses the
// rest.
class LimitedMemory final : public api::IMemoryManager {
public:
    // The parent is borrowed and must outlive this object. An allowance of 0 or less refuses from
    // the first allocation.
    explicit LimitedMemory(api::IMemoryManager* parent, int allow)
        : m_parent(parent), m_allow(allow) {}

    using api::IMemoryManager::Malloc;
    void* Memset(void* d, int v, size_t n) override { return m_parent->Memset(d, v, n); }
    void* Memcpy(void* d, const void* s, size_t n) override { return m_parent->Memcpy(d, s, n); }
    int Memcmp(const void* a, const void* b, size_t n) override {
        return m_parent->Memcmp(a, b, n);
    }
    void* Memmove(void* d, const void* s, size_t n) override { return m_parent->Memmove(d, s, n); }
    // With an allowance of 2 the first two calls reach the parent, and the third returns null and
    // raises `refused` to 1.
    void* Malloc(size_t size, uint32_t flags) override {
        if (m_allow <= 0) {
            ++refused;
            return nullptr;
        }
        --m_allow;
        return m_parent->Malloc(size, flags);
    }
    // Freeing does not give the allowance back: the limit is on the number of allocations made,
    // not on the blocks alive at one time.
    void Free(void* block) override { m_parent->Free(block); }
    // Drops the source position and goes through the other overload, so both forms draw on one
    // allowance.
    void* Malloc(size_t size, const char*, int, uint32_t flags) override {
        return Malloc(size, flags);
    }
    void Destroy() override {}
    uint32_t AddRef() override { return 1; }
    uint32_t Release() override { return 1; }
    int32_t Check() override { return 0; }
    // These are the parent's figures, so they include blocks allocated from it directly.
    int32_t GetStat(MemStat* out) override { return m_parent->GetStat(out); }
    // No child managers are handed out, so allocations cannot get round the allowance through one.
    int32_t CreateMemoryManager(uint32_t, api::IMemoryManager**) override { return -1; }
    int32_t CreateMemoryManager(uint32_t, uint64_t, api::ILimitedMManager**) override { return -1; }

    // Tells a test whether the limit was reached at all; at 0 the code under test ran with all the
    // memory it asked for.
    int refused = 0;

private:
    api::IMemoryManager* m_parent;
    int m_allow;
};

// The standard fixes the output of mt19937, so a seed gives the same bytes with every library.
// Each byte is the low 8 bits of one draw, and a shorter request with the same seed is a prefix of
// a longer one.
inline std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::vector<uint8_t> out(n);
    for (auto& b : out) {
        b = static_cast<uint8_t>(gen());
    }
    return out;
}

// Two lowercase digits a byte, high half first: the bytes 0A F0 give "0af0". Expected strings must
// be lowercase to match.
inline std::string Hex(const void* data, size_t n) {
    static const char kDigits[] = "0123456789abcdef";
    const auto* p = static_cast<const uint8_t*>(data);
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += kDigits[p[i] >> 4];
        s += kDigits[p[i] & 15];
    }
    return s;
}

// Takes either letter case. An odd last digit is ignored, so "abc" gives the single byte AB, and a
// pair such as "zz" makes stoul throw.
inline std::vector<uint8_t> FromHex(const std::string& hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// A folder under the system's temporary folder, removed at the end.
class TempDir {
public:
    std::string Path(const std::string& name) const { return m_dir / name; }
    // Creates or fills the named file and returns its full path, ready for a command line.
    std::string Write(const std::string& name, const void* data, size_t n) const {
        std::string path = Path(name);
        // The length is passed along, so zero bytes in the data do not end the string early.
        plat::testing::WriteFile(path, std::string(static_cast<const char*>(data), n));
        return path;
    }
    std::vector<uint8_t> Read(const std::string& name) const {
        const std::string text = plat::testing::ReadFile(Path(name));
        return std::vector<uint8_t>(text.begin(), text.end());
    }
    const std::string& path() const { return m_dir.path(); }

private:
    plat::testing::TempDir m_dir;
};

// Runs a shell command (its errors thrown away) and keeps its standard
// output; true when it succeeded.
inline bool Run(const std::string& command, std::string* output = nullptr) {
    // Only status 0 counts as success, so a tool that reports a difference through its exit status
    // also gives false.
    return plat::testing::RunShellStdout(command, output) == 0;
}

using plat::testing::HaveTool;

}  // namespace codec_test
