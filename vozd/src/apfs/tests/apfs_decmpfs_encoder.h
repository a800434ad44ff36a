// Compressed files as the system stores them, for the tests: the
// "com.apple.decmpfs" attribute and, for the fork types, the resource fork,
// made from plain bytes. zlib data come from the library; LZVN data are
// literal runs closed by the end-of-stream opcode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace apfs_test {

using Bytes = std::vector<uint8_t>;

struct DecmpfsFile {
    Bytes attribute;  // the attribute's value
    Bytes fork;       // the resource fork (types 4 and 8), else empty
};

// How the chunks (or the inline payload) are stored.
enum class Storage {
    kCompressed,  // zlib or LZVN data
    kStored,      // the stored form: a 0xFF (zlib) or 0x06 (LZVN) mark and the bytes
    kAlternate,   // chunk 0 compressed, chunk 1 stored, and so on
};

// `type` is 3, 4, 7 or 8.
DecmpfsFile EncodeDecmpfs(const Bytes& plain, uint32_t type,
                          Storage storage = Storage::kCompressed);

// An LZVN stream of `data` (literal runs and the end of the stream).
Bytes LzvnLiterals(const uint8_t* data, size_t length);
// A zlib stream of `data`.
Bytes ZlibStream(const uint8_t* data, size_t length);

// The attribute's 16-byte header.
Bytes DecmpfsHeader(uint32_t type, uint64_t size);
// Resource forks around chunks already in their stored form: the zlib
// fork (header, chunk table, map) and the LZVN fork (end-offset table).
Bytes ZlibFork(const std::vector<Bytes>& chunks);
Bytes LzvnFork(const std::vector<Bytes>& chunks);

}  // namespace apfs_test
