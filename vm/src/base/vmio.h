// The ground of the configuration writers: the services every object keeps,
// creation in the caller's memory manager, failure reporting, and the
// buffered file streams that never pass the size counted for a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

#include "core/api/file_io.h"
#include "core/api/log.h"
#include "core/api/memory.h"
#include "core/api/result.h"

namespace VM {

using Result = api::Result;
using api::kOk;

// Reports `code` at the caller's place when there is a log and gives the
// code back, so that a failure is one line: return VM_FAIL(m_log, code);
inline Result ReportError(api::ILog* log, Result code, const char* file, unsigned line) {
    if (log != nullptr) {
        log->Error(static_cast<int32_t>(code), file, line);
    }
    return code;
}
#define VM_FAIL(log, code) ::VM::ReportError((log), (code), __FILE__, __LINE__)

// Objects live in the memory manager's blocks, taken with flags 0; null when
// the memory runs out (the constructors do not fail).
template <class T, class... Args>
T* VmNew(api::IMemoryManager* memory, Args&&... args) {
    if (memory == nullptr) {
        return nullptr;
    }
    void* block = memory->Malloc(sizeof(T), uint32_t{0});
    if (block == nullptr) {
        return nullptr;
    }
    return new (block) T(std::forward<Args>(args)...);
}

template <class T>
void VmDelete(api::IMemoryManager* memory, T* object) {
    if (object == nullptr || memory == nullptr) {
        return;
    }
    void* block;
    if constexpr (std::is_polymorphic_v<T>) {
        block = dynamic_cast<void*>(object);
    } else {
        block = object;
    }
    object->~T();
    memory->Free(block);
}

class MemBased {
public:
    explicit MemBased(api::IMemoryManager* memory) : m_memory(memory) {}
    api::IMemoryManager* GetMemory() const { return m_memory; }

protected:
    api::IMemoryManager* m_memory;
};

class LogBased : public MemBased {
public:
    LogBased(api::ILog* log, api::IMemoryManager* memory) : MemBased(memory), m_log(log) {}
    api::ILog* GetLog() const { return m_log; }

protected:
    api::ILog* m_log;  // may be null: nothing is reported then
};

// A window of the file between two offsets, buffered.
class FileStream : public LogBased {
public:
    FileStream(api::ILog* log, api::IMemoryManager* memory) : LogBased(log, memory) {}
    ~FileStream();
    FileStream(const FileStream&) = delete;
    FileStream& operator=(const FileStream&) = delete;

    Result Init(api::IFile* file, uint64_t start, uint64_t end, uint32_t bufferSize);

    uint64_t GetOffset() const { return m_offset; }
    uint64_t GetEnd() const { return m_end; }

protected:
    api::IFile* m_file = nullptr;
    uint64_t m_offset = 0;  // file offset of the buffer's first byte
    uint64_t m_end = 0;
    uint8_t* m_buffer = nullptr;
    uint32_t m_used = 0;    // bytes held (output) or read position (input)
    uint32_t m_window = 0;  // bytes the buffer may hold at m_offset
    uint32_t m_bufferSize = 0;
};

class OFStream : public FileStream {
public:
    using FileStream::FileStream;

    Result Write(const void* data, uint32_t length);
    Result WriteByte(uint8_t byte);
    // Writes the held bytes at the current offset and flushes the file.
    Result Flush();
};

class IFStream : public FileStream {
public:
    using FileStream::FileStream;

    // Reads the window at the current offset.
    Result Load();
    Result Read(void* buffer, uint32_t length);
    Result ReadByte(uint8_t* byte);

private:
    bool m_loaded = false;
};

}  // namespace VM
