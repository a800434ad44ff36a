// The object base of the image manager's classes, the windowed block tables
// most formats keep on disk, and a small buffered stream over a byte range
// of a file. The tables and the stream move bytes only: byte order and the
// meaning of an entry belong to each format.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/api/file_io.h"
#include "core/api/log.h"
#include "core/api/memory.h"
#include "core/api/result.h"

namespace imagemgm {

using api::Result;

// A stream that has no more bytes to give, or no room left to take them.
inline constexpr Result kErrStreamEnd = api::kErrNoRoom;

// Holds the memory manager it lives in and the log it reports to; the log
// is borrowed (whoever made the object keeps it alive).
class ImBase : public api::CMemBased<ImBase> {
public:
    ImBase(api::IMemoryManager* mm, api::ILog* log) : api::CMemBased<ImBase>(mm), m_pLog(log) {}
    virtual ~ImBase() = default;
    ImBase(const ImBase&) = delete;
    ImBase& operator=(const ImBase&) = delete;

    api::ILog* GetLog() const { return m_pLog; }

protected:
    // Reports `code` at `line` of `source` and returns it.
    Result Report(Result code, const char* source, int line) const;
    // Reports `code` with `why`, a sentence a user can act on, for images
    // refused as damaged or not of the format's rules.
    Result Refuse(Result code, const char* source, int line, const char* why) const;

    api::ILog* m_pLog;
};

// A table of fixed-size entries at an offset of a file, read through a
// window of consecutive entries so that the whole table is never loaded.
class ImBaseAllocTable : public ImBase {
public:
    using ImBase::ImBase;
    ~ImBaseAllocTable() override;

    virtual Result Init(api::IFile* file, uint64_t offset, uint32_t entrySize,
                        uint64_t totalEntries, uint32_t windowEntries);
    // The table moved to `offset`; nothing cached is trusted any more.
    virtual void Replace(uint64_t offset);
    virtual Result Read(uint64_t index, void* entry);
    virtual uint64_t GetOffset() { return m_offset; }
    virtual uint64_t GetTotalBlocks() { return m_totalEntries; }
    // Loads the window so that it starts at `index`.
    virtual Result ReadWindow(uint64_t index);

protected:
    bool InWindow(uint64_t index) const {
        return m_windowStart < m_totalEntries && index >= m_windowStart &&
               index - m_windowStart < m_windowEntries;
    }

    api::IFile* m_pFile = nullptr;
    uint64_t m_offset = 0;
    uint32_t m_entrySize = 0;
    uint64_t m_totalEntries = 0;
    uint64_t m_windowStart = 0;  // == m_totalEntries: nothing cached
    uint32_t m_windowEntries = 0;
    uint8_t* m_pWindow = nullptr;
};

// Adds writing: every Write is one write of the file, and the cached copy
// follows when the entry lies in the window.
class ImAllocTable : public ImBaseAllocTable {
public:
    using ImBaseAllocTable::ImBaseAllocTable;

    virtual Result Write(uint64_t index, const void* entry);
};

// The table of 4-byte entries, 2048 of them in the window.
class ImDWORDAllocTable : public ImAllocTable {
public:
    static constexpr uint32_t kWindowEntries = 2048;

    using ImAllocTable::ImAllocTable;
    using ImAllocTable::Init;

    virtual Result Init(api::IFile* file, uint64_t offset, uint32_t totalEntries);
};

// Sequential buffered reading or writing of [start, start + length) of a
// file; one object does one or the other.
class ImFileStream : public ImBase {
public:
    using ImBase::ImBase;
    ~ImFileStream() override;

    Result Init(api::IFile* file, uint64_t start, uint64_t length, uint32_t bufferSize);
    // Fills the buffer from the next window of the file; kErrStreamEnd when
    // the range is used up.
    Result Load();
    // kErrStreamEnd, unreported, when the range ends first.
    Result Read(void* buffer, uint32_t length);
    // kErrStreamEnd when the range has no room for all of it.
    Result Write(const void* buffer, uint32_t length);
    // Writes what the buffer holds and flushes the file; call once at the end.
    Result Flush();

private:
    api::IFile* m_pFile = nullptr;
    uint64_t m_start = 0;
    uint64_t m_position = 0;  // file offset of the buffer's first byte
    uint64_t m_end = 0;
    uint8_t* m_pBuffer = nullptr;
    uint32_t m_used = 0;    // read: consumed; write: filled
    uint32_t m_window = 0;  // bytes the buffer covers
    bool m_loaded = false;
};

}  // namespace imagemgm
