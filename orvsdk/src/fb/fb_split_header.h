// The 8-byte chunk header at the start of every split volume ("splt" and
// the volume number), the chunk header with the backup header that follows
// it in a first volume, and the guard that closes a file opened for a
// header read.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fb/fb_format.h"
#include "fb/fb_fsobject.h"
#include "fb/fb_types.h"

namespace FB {

inline constexpr uint32_t kChunkHeaderSize = 8;
inline constexpr uint8_t kChunkMagic[4] = {'s', 'p', 'l', 't'};

// Magic "splt" and a signed 32-bit chunk number, -1 for none.
struct CSplitChunkHeader {
    uint8_t magic[4] = {'s', 'p', 'l', 't'};
    int32_t chunkNumber = -1;

    CSplitChunkHeader() = default;
    explicit CSplitChunkHeader(int32_t number) : chunkNumber(number) {}
    // The number read from bytes that are at least 8 long and begin with
    // the magic; -1 otherwise (the magic stays "splt").
    CSplitChunkHeader(const void* bytes, size_t length);

    // Whether bytes begin with a chunk header (at least 8, the magic).
    static bool Recognise(const void* bytes, size_t length);
    void Store(uint8_t out[kChunkHeaderSize]) const;
};

// The chunk header, the 145 header bytes of the backup and whether they
// were found. New: chunk number -1, a zeroed header, flag clear.
struct CSplitHeader {
    CSplitChunkHeader chunk;
    uint8_t header[kBackupHeaderSize] = {};
    bool valid = false;

    CSplitHeader() = default;
    // Valid when the bytes hold 145 (153 after a recognised chunk header)
    // and the signature stands 4 bytes into the backup header.
    CSplitHeader(const void* bytes, size_t length);
};

// Closes and releases the file it holds when it goes; Close never throws
// out of it (an escaping exception ends the process).
class CFileCloser {
public:
    CFileCloser() = default;
    explicit CFileCloser(IFile* file) : m_file(file) {}
    ~CFileCloser() noexcept;
    CFileCloser(const CFileCloser&) = delete;
    CFileCloser& operator=(const CFileCloser&) = delete;

    // Holds file instead (the one held before is closed first).
    void Reset(IFile* file = nullptr);
    IFile* Get() const { return m_file; }

private:
    CSmartPtr<IFile> m_file;
};

}  // namespace FB
