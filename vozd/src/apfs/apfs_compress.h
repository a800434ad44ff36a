// Files compressed by the operating system (decmpfs): the header kept in the
// "com.apple.decmpfs" attribute, the chunk tables of the resource fork, and
// reads of the uncompressed bytes. The layer reaches the file only through
// the attribute's bytes and a reader of the resource fork, so that the inode
// code owns where those live.
#pragma once

#include <cstddef>
#include <cstdint>

#include "arc/api/compress.h"
#include "core/api/log.h"
#include "core/api/memory.h"
#include "core/api/result.h"

namespace VOZD::apfs {

using Result = api::Result;

inline constexpr char kDecmpfsAttrName[] = "com.apple.decmpfs";
inline constexpr char kResourceForkAttrName[] = "com.apple.ResourceFork";
// BSD flag of a compressed file (UF_COMPRESSED).
inline constexpr uint32_t kBsdFlagCompressed = 0x20;

inline constexpr uint32_t kDecmpfsMagic = 0x636D7066;  // "fpmc" read little-endian
inline constexpr size_t kDecmpfsHeaderSize = 16;
// Every chunk of a file in the resource fork holds this many bytes
// uncompressed, the last one the rest.
inline constexpr uint32_t kDecmpfsChunkSize = 65536;
// Compressed chunks are never this long: zlib and LZVN outgrow 64 KiB by a
// few hundred bytes at most, and a stored chunk by its one-byte mark.
inline constexpr uint32_t kDecmpfsMaxStoredChunk = 2 * kDecmpfsChunkSize;

// Compression types of the header.
inline constexpr uint32_t kDecmpfsZlibAttr = 3;
inline constexpr uint32_t kDecmpfsZlibFork = 4;
inline constexpr uint32_t kDecmpfsZeros = 5;
inline constexpr uint32_t kDecmpfsLzvnAttr = 7;
inline constexpr uint32_t kDecmpfsLzvnFork = 8;

// Provider kinds of UCompressFactory.
inline constexpr uint32_t kCompressKindZlib = 1;
inline constexpr uint32_t kCompressKindLzvn = 5;

// The decompressors of compressed files: kind 1 the framework's zlib
// decompressor, kind 5 its LZFSE decoder (LZVN data in LZFSE frames).
// Embedded in its user; Destroy does nothing.
class UCompressFactory final : public api::ICompressFactory {
public:
    UCompressFactory(api::IBaseMemoryManager* mm, api::IBaseLog* log) : m_pMM(mm), m_pLog(log) {}

    void Destroy() override {}
    // kErrInvalid for a null `out`, kErrNotSupported (and null) for another
    // kind, kErrNoMemory when the provider cannot be made.
    uint32_t CreateProvider(uint32_t type, api::ICompress** out) override;

private:
    api::IBaseMemoryManager* m_pMM;
    api::IBaseLog* m_pLog;
};

// The stream of a compressed file's resource fork.
class IApfsForkReader {
public:
    // Reads up to `length` bytes at `offset`; `done` (never null) gets what
    // was read, less than asked only at the end of the fork.
    virtual Result ReadFork(uint64_t offset, void* buffer, size_t length, size_t* done) = 0;
    virtual uint64_t ForkSize() const = 0;

protected:
    ~IApfsForkReader() = default;
};

// One chunk of the resource fork: where it starts in the fork and its
// stored length.
struct apfs_compressed_block {
    uint64_t offset;
    uint32_t size;
};

// The chunk table of a zlib resource fork (type 4) for the first `chunks`
// chunks, checked against the fork: every chunk is non-empty, no longer
// than kDecmpfsMaxStoredChunk and inside the fork, and the table lists at
// least `chunks`. The table comes from `mm` (null for no chunks);
// `largest` is the longest chunk. A table that does not hold gives
// kErrInconsistent, a fork read error is returned as it came.
Result ReadZlibBlockInfo(api::IBaseMemoryManager* mm, api::IBaseLog* log, IApfsForkReader* fork,
                         uint64_t chunks, apfs_compressed_block** table, uint64_t* count,
                         uint32_t* largest);
// The same for an LZVN resource fork (type 8), whose table is the chunks'
// end offsets; `largest` is the longest chunk plus the 16 bytes of the
// LZFSE frame the decoder wants around it.
Result ReadLZBlockInfo(api::IBaseMemoryManager* mm, api::IBaseLog* log, IApfsForkReader* fork,
                       uint64_t chunks, apfs_compressed_block** table, uint64_t* count,
                       uint32_t* largest);

// The uncompressed view of one compressed file. Keeps its own copy of the
// header, the chunk table once it is needed, and the last chunk it
// decoded, all from the memory manager.
class CApfsDecmpfs {
public:
    CApfsDecmpfs(api::IBaseMemoryManager* mm, api::IBaseLog* log, api::ICompressFactory* factory)
        : m_pMM(mm), m_pLog(log), m_pFactory(factory) {}
    ~CApfsDecmpfs();
    CApfsDecmpfs(const CApfsDecmpfs&) = delete;
    CApfsDecmpfs& operator=(const CApfsDecmpfs&) = delete;

    // Whether an attribute value starts with a decmpfs header.
    static bool IsDecmpfs(const void* attribute, size_t length);

    // Takes the value of "com.apple.decmpfs" (null when the attribute is
    // missing: kErrRead, as for a short header or a wrong magic). `fork`
    // serves the fork types and must outlive this object; it may be null
    // for the others. A type this layer cannot read is accepted here (its
    // kind is still asked for) and refused by Read. Calling it again
    // starts over.
    Result InitCompression(const void* attribute, size_t length, IApfsForkReader* fork);
    // Back to the uninitialised state, every buffer freed.
    void Reset();

    bool IsInitialized() const { return m_pHeader != nullptr; }
    uint32_t Type() const { return m_type; }
    uint64_t Size() const { return m_size; }
    // What the compression control code reports: 2 for LZVN, 3 for zlib,
    // 0 for any other type.
    uint32_t CompressionKind() const;

    // Copies up to `length` uncompressed bytes at `offset` into `buffer`;
    // `done` (may be null) gets the count, 0 at or past the end. Damaged
    // data gives kErrInconsistent, a type it cannot read kErrNotSupported.
    Result Read(uint64_t offset, void* buffer, size_t length, size_t* done);

private:
    Result LogError(Result code, int line) const;
    Result Provider(api::ICompress** out);
    Result LoadTable();
    Result DecodeInline();
    Result DecodeChunk(uint64_t index);
    Result ReadChunkBytes(const apfs_compressed_block& block, uint8_t* to);
    Result CheckDecoded(Result rc, size_t produced, size_t expected, int line) const;

    api::IBaseMemoryManager* m_pMM;
    api::IBaseLog* m_pLog;
    api::ICompressFactory* m_pFactory;
    IApfsForkReader* m_pFork = nullptr;
    api::ICompress* m_pProvider = nullptr;
    uint8_t* m_pHeader = nullptr;  // copy of the attribute value
    size_t m_headerLength = 0;
    uint32_t m_type = 0;
    uint64_t m_size = 0;
    uint64_t m_chunks = 0;  // chunks the size needs
    apfs_compressed_block* m_pTable = nullptr;
    uint64_t m_tableCount = 0;
    uint32_t m_largest = 0;
    uint8_t* m_pInput = nullptr;  // one stored chunk, framed for LZVN
    size_t m_inputSize = 0;
    uint8_t* m_pChunk = nullptr;  // kDecmpfsChunkSize bytes
    uint64_t m_cachedChunk = UINT64_MAX;
};

}  // namespace VOZD::apfs
