/*
 * Reads and writes the headers at the front of split volumes. Bytes that do not match leave the
 * defaults in place instead of raising an error, so callers test chunkNumber or valid.
 */
#include "fb/fb_split_header.h"

#include <cstdlib>
#include <cstring>

namespace FB {

bool CSplitChunkHeader::Recognise(const void* bytes, size_t length) {
    return bytes != nullptr && length >= kChunkHeaderSize &&
           std::memcmp(bytes, kChunkMagic, sizeof kChunkMagic) == 0;
}

CSplitChunkHeader::CSplitChunkHeader(const void* bytes, size_t length) {
    if (Recognise(bytes, length)) {
        chunkNumber = int32_t(GetLE32(static_cast<const uint8_t*>(bytes) + 4));
    }
}

void CSplitChunkHeader::Store(uint8_t out[kChunkHeaderSize]) const {
    std::memcpy(out, magic, sizeof magic);
    PutLE32(out + 4, uint32_t(chunkNumber));
}

CSplitHeader::CSplitHeader(const void* bytes, size_t length) : chunk(bytes, length) {
    if (bytes == nullptr) {
        return;
    }
    // The backup header may stand with or without a chunk header before it: after a recognised one
    // it starts at byte 8 and 8 + 145 = 153 bytes are needed, otherwise it starts at 0.
    const size_t start = CSplitChunkHeader::Recognise(bytes, length) ? kChunkHeaderSize : 0;
    if (length < start + kBackupHeaderSize) {
        return;
    }
    const auto* h = static_cast<const uint8_t*>(bytes) + start;
    if (std::memcmp(h + 4, kBackupSignature, sizeof kBackupSignature) != 0) {
        return;
    }
    std::memcpy(header, h, kBackupHeaderSize);
    valid = true;
}

CFileCloser::~CFileCloser() noexcept {
    try {
        Reset();
    } catch (...) {
        std::abort();
    }
}

void CFileCloser::Reset(IFile* file) {
    if (m_file) {
        m_file->Close();
    }
    m_file = file;
}

}  // namespace FB
