/*
 * Serves reads of files stored compressed in an extended attribute or in the resource fork.
 * InitCompression copies the attribute and takes type and size from it. Read does the rest on
 * demand: it allocates the chunk buffer, loads the fork's chunk table on first use and decodes one
 * chunk at a time into the buffer, which doubles as a one-chunk cache. The two table readers turn
 * different fork layouts into the same list of offsets and sizes, already checked against the
 * fork's size. Reset drops all this state, and InitCompression begins with it.
 */
#include "vozd/src/apfs/apfs_compress.h"

#include <algorithm>
#include <cstring>

#include "vozd/src/apfs/apfs_object.h"
#include "vozd/src/codecs/lzfse_compression.h"
#include "vozd/src/codecs/zlib_compressor.h"

namespace VOZD::apfs {

namespace {

constexpr const char* kSource = "voz/vozd/src/apfs/apfs_compress";

constexpr uint32_t kFrameLzvn = 0x6E787662;  // "bvxn"
constexpr uint32_t kFrameEnd = 0x24787662;   // "bvx$"
// Magic, decoded size and payload size, four bytes each. The end mark behind the payload takes
// four more, which makes the 16 bytes of overhead.
constexpr size_t kFrameLzvnHeader = 12;
constexpr size_t kFrameOverhead = 16;  // header and end mark
// First byte of an LZVN chunk or inline payload whose bytes follow as they
// are (the end-of-stream opcode, which no non-empty stream starts with).
constexpr uint8_t kLzvnStoredMark = 0x06;

// The zlib resource fork: a big-endian header, the resource's own length at
// the data offset, and the chunk table behind it.
constexpr size_t kForkHeaderSize = 16;
constexpr size_t kZlibTableHead = 4 + 4;  // resource length, chunk count
constexpr size_t kZlibEntrySize = 8;

uint32_t Be32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

Result LogTo(api::IBaseLog* log, Result code, int line) {
    if (log != nullptr) {
        log->Error(int32_t(code), kSource, uint64_t(line));
    }
    return code;
}

// Reads exactly `length` bytes; a fork that ends first is damaged.
Result ReadExact(api::IBaseLog* log, IApfsForkReader* fork, uint64_t offset, void* buffer,
                 size_t length) {
    size_t done = 0;
    Result rc = fork->ReadFork(offset, buffer, length, &done);
    if (rc != api::kOk) {
        return LogTo(log, rc, __LINE__);
    }
    // The byte count is checked as well as the result, so callers do not go on to parse bytes of
    // their buffer that were not filled.
    if (done != length) {
        return LogTo(log, api::kErrInconsistent, __LINE__);
    }
    return api::kOk;
}

uint64_t ChunksFor(uint64_t size) {
    // Rounds up by the remainder, since adding first could overflow for sizes near the 64-bit
    // limit. One byte past a whole chunk gives one more chunk; size 0 gives none.
    return size / kDecmpfsChunkSize + (size % kDecmpfsChunkSize != 0 ? 1 : 0);
}

// The table of `count` entries, from `mm`; kErrInconsistent when it could
// not fit in the fork at all (so that a damaged count asks for no memory).
Result AllocTable(api::IBaseMemoryManager* mm, api::IBaseLog* log, uint64_t count,
                  uint64_t entryBytes, uint64_t forkSize, apfs_compressed_block** table) {
    // Dividing the fork size, not multiplying the count, keeps a huge count from wrapping past the
    // test.
    if (count > forkSize / entryBytes) {
        return LogTo(log, api::kErrInconsistent, __LINE__);
    }
    *table = static_cast<apfs_compressed_block*>(
        mm->Malloc(size_t(count) * sizeof(apfs_compressed_block), uint32_t{0}));
    if (*table == nullptr) {
        return LogTo(log, api::kErrNoMemory, __LINE__);
    }
    return api::kOk;
}

// Table entries are read in slices of this many bytes.
constexpr size_t kTableSlice = 4096;

}  // namespace

// The caller owns the decoder and ends it with Destroy, as Reset does. Once out itself has been
// checked, *out is null after any failure.
uint32_t UCompressFactory::CreateProvider(uint32_t type, api::ICompress** out) {
    if (out == nullptr) {
        return LogTo(m_pLog, api::kErrInvalid, __LINE__);
    }
    *out = nullptr;
    switch (type) {
        case kCompressKindZlib:
            *out = CZlibCompressor::Create(m_pMM);
            break;
        case kCompressKindLzvn:
            *out = CLzfseCompression::Create(m_pMM, m_pLog);
            break;
        default:
            return LogTo(m_pLog, api::kErrNotSupported, __LINE__);
    }
    return *out != nullptr ? api::kOk : LogTo(m_pLog, api::kErrNoMemory, __LINE__);
}

// Past the argument check, a failure leaves *table null and nothing allocated. On success the
// caller frees the table through the same mm. With no chunks the call succeeds without a table,
// once the header has been checked.
Result ReadZlibBlockInfo(api::IBaseMemoryManager* mm, api::IBaseLog* log, IApfsForkReader* fork,
                         uint64_t chunks, apfs_compressed_block** table, uint64_t* count,
                         uint32_t* largest) {
    if (mm == nullptr || fork == nullptr || table == nullptr || count == nullptr ||
        largest == nullptr) {
        return LogTo(log, api::kErrInvalid, __LINE__);
    }
    *table = nullptr;
    *count = 0;
    *largest = 0;
    const uint64_t forkSize = fork->ForkSize();
    uint8_t head[kForkHeaderSize];
    if (forkSize < kForkHeaderSize) {
        return LogTo(log, api::kErrInconsistent, __LINE__);
    }
    Result rc = ReadExact(log, fork, 0, head, sizeof(head));
    if (rc != api::kOk) {
        return rc;
    }
    const uint64_t dataOffset = Be32(head);
    // The offset must be known to lie inside the fork before it is subtracted; then the resource
    // length and the chunk count must still fit behind it.
    if (dataOffset < kForkHeaderSize || dataOffset > forkSize ||
        forkSize - dataOffset < kZlibTableHead) {
        return LogTo(log, api::kErrInconsistent, __LINE__);
    }
    uint8_t tableHead[kZlibTableHead];
    rc = ReadExact(log, fork, dataOffset, tableHead, sizeof(tableHead));
    if (rc != api::kOk) {
        return rc;
    }
    // Chunk offsets count from the resource's first byte, behind its length.
    const uint64_t base = dataOffset + 4;
    const uint64_t listed = Le32(tableHead + 4);
    // With dataOffset 256 the base is 260 and the entries start at 264. Three entries end at 288,
    // so a chunk right behind the table is listed with offset 28.
    const uint64_t entriesAt = dataOffset + kZlibTableHead;
    const uint64_t room = forkSize - entriesAt;
    // Too few chunks for the size, or more than the fork could list.
    if (listed < chunks || listed > room / kZlibEntrySize) {
        return LogTo(log, api::kErrInconsistent, __LINE__);
    }
    if (chunks == 0) {
        return api::kOk;
    }
    apfs_compressed_block* out = nullptr;
    rc = AllocTable(mm, log, chunks, kZlibEntrySize, room, &out);
    if (rc != api::kOk) {
        return rc;
    }
    uint8_t slice[kTableSlice];
    uint32_t longest = 0;
    // A slice holds 4096 / 8 = 512 entries. The inner loop advances i, so this loop has no step of
    // its own, and a failure in rc ends both.
    for (uint64_t i = 0; i < chunks && rc == api::kOk;) {
        const uint64_t n = std::min<uint64_t>(chunks - i, sizeof(slice) / kZlibEntrySize);
        rc =
            ReadExact(log, fork, entriesAt + i * kZlibEntrySize, slice, size_t(n) * kZlibEntrySize);
        for (uint64_t k = 0; k < n && rc == api::kOk; ++k, ++i) {
            const uint8_t* e = slice + k * kZlibEntrySize;
            // Both terms come from 32-bit fields, so the 64-bit sum cannot overflow. It may still
            // lie past the fork's end, which is tested before the subtraction below.
            const uint64_t at = base + Le32(e);
            const uint32_t size = Le32(e + 4);
            if (size == 0 || size > kDecmpfsMaxStoredChunk || at > forkSize ||
                forkSize - at < size) {
                rc = LogTo(log, api::kErrInconsistent, __LINE__);
                break;
            }
            out[i] = {at, size};
            longest = std::max(longest, size);
        }
    }
    if (rc != api::kOk) {
        mm->Free(out);
        return rc;
    }
    *table = out;
    *count = chunks;
    *largest = longest;
    return api::kOk;
}

// Each chunk runs from one table offset to the next, so sizes come from differences. For two
// chunks, the offsets 12, 112 and 300 give {12, 100} and {112, 188}. Results and ownership are as
// in ReadZlibBlockInfo, except that *largest also counts the frame built around a chunk.
Result ReadLZBlockInfo(api::IBaseMemoryManager* mm, api::IBaseLog* log, IApfsForkReader* fork,
                       uint64_t chunks, apfs_compressed_block** table, uint64_t* count,
                       uint32_t* largest) {
    if (mm == nullptr || fork == nullptr || table == nullptr || count == nullptr ||
        largest == nullptr) {
        return LogTo(log, api::kErrInvalid, __LINE__);
    }
    *table = nullptr;
    *count = 0;
    *largest = 0;
    const uint64_t forkSize = fork->ForkSize();
    if (forkSize < 4) {
        return LogTo(log, api::kErrInconsistent, __LINE__);
    }
    uint8_t first[4];
    Result rc = ReadExact(log, fork, 0, first, sizeof(first));
    if (rc != api::kOk) {
        return rc;
    }
    // The first end offset is the table's own size: one offset per chunk
    // and the table's end.
    const uint64_t tableSize = Le32(first);
    // The test for less than 4 has to come first, as 0 / 4 - 1 would wrap to a huge count. Two
    // chunks need a table of 12 bytes: 12 / 4 - 1 = 2. Offsets beyond the chunks needed are
    // accepted and not read.
    if (tableSize < 4 || tableSize % 4 != 0 || tableSize > forkSize || tableSize / 4 - 1 < chunks) {
        return LogTo(log, api::kErrInconsistent, __LINE__);
    }
    if (chunks == 0) {
        return api::kOk;
    }
    apfs_compressed_block* out = nullptr;
    rc = AllocTable(mm, log, chunks, 4, forkSize, &out);
    if (rc != api::kOk) {
        return rc;
    }
    uint8_t slice[kTableSlice];
    uint64_t start = tableSize;
    uint32_t longest = 0;
    // Offsets 1..chunks are the chunks' ends.
    for (uint64_t i = 0; i < chunks && rc == api::kOk;) {
        const uint64_t n = std::min<uint64_t>(chunks - i, sizeof(slice) / 4);
        // The first offset was read above, so the end of chunk i is at 4 + i * 4.
        rc = ReadExact(log, fork, 4 + i * 4, slice, size_t(n) * 4);
        for (uint64_t k = 0; k < n && rc == api::kOk; ++k, ++i) {
            const uint64_t end = Le32(slice + k * 4);
            // Ends must rise strictly, so no chunk is empty and none overlaps the one before.
            // DecodeChunk relies on this when it looks at a chunk's first byte.
            if (end <= start || end > forkSize || end - start > kDecmpfsMaxStoredChunk) {
                rc = LogTo(log, api::kErrInconsistent, __LINE__);
                break;
            }
            out[i] = {start, uint32_t(end - start)};
            longest = std::max(longest, uint32_t(end - start));
            start = end;
        }
    }
    if (rc != api::kOk) {
        mm->Free(out);
        return rc;
    }
    *table = out;
    *count = chunks;
    *largest = longest + uint32_t(kFrameOverhead);
    return api::kOk;
}

CApfsDecmpfs::~CApfsDecmpfs() {
    Reset();
}

bool CApfsDecmpfs::IsDecmpfs(const void* attribute, size_t length) {
    return attribute != nullptr && length >= kDecmpfsHeaderSize &&
           Le32(static_cast<const uint8_t*>(attribute)) == kDecmpfsMagic;
}

Result CApfsDecmpfs::LogError(Result code, int line) const {
    return LogTo(m_pLog, code, line);
}

// The provider, the buffers and the table belong to this object; the fork is borrowed, and only
// its pointer is dropped. The cached index goes to UINT64_MAX, which no chunk can have, because 0
// would name the first chunk. The factory is kept for the next file.
void CApfsDecmpfs::Reset() {
    if (m_pProvider != nullptr) {
        m_pProvider->Destroy();
        m_pProvider = nullptr;
    }
    m_pMM->Free(m_pHeader);
    m_pMM->Free(m_pTable);
    m_pMM->Free(m_pInput);
    m_pMM->Free(m_pChunk);
    m_pHeader = nullptr;
    m_pTable = nullptr;
    m_pInput = nullptr;
    m_pChunk = nullptr;
    m_headerLength = 0;
    m_inputSize = 0;
    m_tableCount = 0;
    m_largest = 0;
    m_type = 0;
    m_size = 0;
    m_chunks = 0;
    m_pFork = nullptr;
    m_cachedChunk = UINT64_MAX;
}

// The type is not judged and the fork is not read until Read is called. The fork may be null when
// the data are inline; otherwise it must outlive the reads. After a failure the object is left
// reset.
Result CApfsDecmpfs::InitCompression(const void* attribute, size_t length, IApfsForkReader* fork) {
    Reset();
    if (attribute == nullptr) {
        if (m_pLog != nullptr) {
            m_pLog->Trace(2, 0, "Inode has a compressed flag but '%s' extended attribute missed",
                          kDecmpfsAttrName);
        }
        return api::kErrRead;
    }
    const auto* value = static_cast<const uint8_t*>(attribute);
    if (length < kDecmpfsHeaderSize) {
        return LogError(api::kErrRead, __LINE__);
    }
    if (Le32(value) != kDecmpfsMagic) {
        if (m_pLog != nullptr) {
            m_pLog->Error(int32_t(api::kErrRead), kSource, uint64_t(__LINE__),
                          "Bad magic in compressed file: %x", Le32(value));
        }
        return api::kErrRead;
    }
    m_pHeader = static_cast<uint8_t*>(m_pMM->Malloc(length, uint32_t{0}));
    if (m_pHeader == nullptr) {
        return LogError(api::kErrNoMemory, __LINE__);
    }
    // The whole attribute is kept, not just the header fields, because DecodeInline takes its
    // payload from this copy and the caller's buffer may be gone by then.
    std::memcpy(m_pHeader, value, length);
    m_headerLength = length;
    m_type = Le32(value + 4);
    m_size = Le64(value + 8);
    m_chunks = ChunksFor(m_size);
    m_pFork = fork;
    return api::kOk;
}

// The attribute and fork variants of a codec share one kind. Types without a codec give 0, and
// kDecmpfsZeros is among them.
uint32_t CApfsDecmpfs::CompressionKind() const {
    switch (m_type) {
        case kDecmpfsLzvnAttr:
        case kDecmpfsLzvnFork:
            return 2;
        case kDecmpfsZlibAttr:
        case kDecmpfsZlibFork:
            return 3;
        default:
            return 0;
    }
}

// The decoder is made on first need and reused until Reset. Any type that is not LZVN gets zlib,
// which relies on Read having dealt with the other types before.
Result CApfsDecmpfs::Provider(api::ICompress** out) {
    if (m_pProvider == nullptr) {
        if (m_pFactory == nullptr) {
            return LogError(api::kErrInvalid, __LINE__);
        }
        const bool lzvn = m_type == kDecmpfsLzvnAttr || m_type == kDecmpfsLzvnFork;
        const Result rc =
            m_pFactory->CreateProvider(lzvn ? kCompressKindLzvn : kCompressKindZlib, &m_pProvider);
        if (rc != api::kOk) {
            // Left null so that the next call tries to create it again.
            m_pProvider = nullptr;
            return LogError(rc, __LINE__);
        }
    }
    *out = m_pProvider;
    return api::kOk;
}

// A decoder's answer for one chunk: anything but all of the expected bytes
// means the stored data do not hold.
Result CApfsDecmpfs::CheckDecoded(Result rc, size_t produced, size_t expected, int line) const {
    // Kept apart so that a lack of memory is not reported as damaged data. The line comes from the
    // caller, so the log points at the decode that failed.
    if (rc == api::kErrNoMemory) {
        return LogTo(m_pLog, rc, line);
    }
    if (rc != api::kOk || produced != expected) {
        return LogTo(m_pLog, api::kErrInconsistent, line);
    }
    return api::kOk;
}

// The table gets m_chunks entries, so every index Read forms from an offset below m_size has one.
Result CApfsDecmpfs::LoadTable() {
    if (m_pFork == nullptr) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    Result rc = m_type == kDecmpfsZlibFork ? ReadZlibBlockInfo(m_pMM, m_pLog, m_pFork, m_chunks,
                                                               &m_pTable, &m_tableCount, &m_largest)
                                           : ReadLZBlockInfo(m_pMM, m_pLog, m_pFork, m_chunks,
                                                             &m_pTable, &m_tableCount, &m_largest);
    if (rc != api::kOk) {
        return rc;
    }
    if (m_chunks == 0) {
        return api::kOk;
    }
    // For LZVN m_largest already includes the 16 bytes of frame overhead, so the longest chunk
    // fits together with its frame header and end mark. Zlib chunks are read bare.
    m_inputSize = m_largest;
    m_pInput = static_cast<uint8_t*>(m_pMM->Malloc(m_inputSize, uint32_t{0}));
    if (m_pInput == nullptr) {
        // Read takes a non-null m_pTable as proof that loading finished. Without this, the next
        // read would skip LoadTable and decode with a null input buffer.
        m_pMM->Free(m_pTable);
        m_pTable = nullptr;
        m_tableCount = 0;
        return LogError(api::kErrNoMemory, __LINE__);
    }
    return api::kOk;
}

Result CApfsDecmpfs::DecodeInline() {
    // Inline data decode in one go into m_pChunk, which is one chunk long, so a larger size cannot
    // be held. It follows that chunk 0 is the only one an inline file has.
    if (m_size > kDecmpfsChunkSize) {
        return LogError(api::kErrInconsistent, __LINE__);
    }
    const uint8_t* payload = m_pHeader + kDecmpfsHeaderSize;
    const size_t payloadLength = m_headerLength - kDecmpfsHeaderSize;
    const size_t expected = size_t(m_size);
    // The mark byte is followed by the plain bytes, so a 100-byte file has a payload of 101. The
    // test for an empty payload guards both payload[0] and the subtraction.
    if (m_type == kDecmpfsLzvnAttr && payloadLength != 0 && payload[0] == kLzvnStoredMark) {
        if (payloadLength - 1 != expected) {
            return LogError(api::kErrInconsistent, __LINE__);
        }
        std::memcpy(m_pChunk, payload + 1, expected);
        m_cachedChunk = 0;
        return api::kOk;
    }
    api::ICompress* provider = nullptr;
    Result rc = Provider(&provider);
    if (rc != api::kOk) {
        return rc;
    }
    size_t produced = 0;
    if (m_type == kDecmpfsZlibAttr) {
        rc = provider->Decompress(payload, payloadLength, m_pChunk, expected, &produced);
        rc = CheckDecoded(rc, produced, expected, __LINE__);
    } else {
        if (payloadLength == 0 || payloadLength > kDecmpfsMaxStoredChunk) {
            return LogError(api::kErrInconsistent, __LINE__);
        }
        // The attribute holds a bare LZVN stream, so a frame is built around it for the decoder. A
        // 50-byte payload goes to offset 12 and the end mark to offset 62, 66 bytes in all.
        auto* frame =
            static_cast<uint8_t*>(m_pMM->Malloc(payloadLength + kFrameOverhead, uint32_t{0}));
        if (frame == nullptr) {
            return LogError(api::kErrNoMemory, __LINE__);
        }
        Put32(frame, kFrameLzvn);
        Put32(frame + 4, uint32_t(expected));
        Put32(frame + 8, uint32_t(payloadLength));
        std::memcpy(frame + kFrameLzvnHeader, payload, payloadLength);
        Put32(frame + kFrameLzvnHeader + payloadLength, kFrameEnd);
        rc = provider->Decompress(frame, payloadLength + kFrameOverhead, m_pChunk, expected,
                                  &produced);
        // Freed before the result is judged, so a failed decode releases it too.
        m_pMM->Free(frame);
        rc = CheckDecoded(rc, produced, expected, __LINE__);
    }
    if (rc == api::kOk) {
        m_cachedChunk = 0;
    }
    return rc;
}

Result CApfsDecmpfs::ReadChunkBytes(const apfs_compressed_block& block, uint8_t* to) {
    return ReadExact(m_pLog, m_pFork, block.offset, to, block.size);
}

Result CApfsDecmpfs::DecodeChunk(uint64_t index) {
    const apfs_compressed_block& block = m_pTable[index];
    // The index must be below m_chunks, or the subtraction wraps. The last chunk may be short: a
    // file of two chunks and 5 bytes expects 5 bytes for index 2.
    const uint64_t left = m_size - index * kDecmpfsChunkSize;
    const size_t expected = size_t(std::min<uint64_t>(left, kDecmpfsChunkSize));
    // Until the chunk decodes, the cache holds nothing.
    m_cachedChunk = UINT64_MAX;
    api::ICompress* provider = nullptr;
    Result rc = api::kOk;
    size_t produced = 0;
    if (m_type == kDecmpfsZlibFork) {
        rc = ReadChunkBytes(block, m_pInput);
        if (rc == api::kOk) {
            rc = Provider(&provider);
        }
        if (rc != api::kOk) {
            return rc;
        }
        rc = provider->Decompress(m_pInput, block.size, m_pChunk, expected, &produced);
    } else {
        // Read 12 bytes into the buffer, so that the frame header can be put before the chunk and
        // the end mark behind it without moving the data.
        rc = ReadChunkBytes(block, m_pInput + kFrameLzvnHeader);
        if (rc != api::kOk) {
            return rc;
        }
        // The table reader lets no empty chunk through, so this byte did come from the fork and
        // block.size - 1 cannot wrap. A stored chunk needs no decoder, hence the test before
        // Provider.
        if (m_pInput[kFrameLzvnHeader] == kLzvnStoredMark) {
            if (block.size - 1 != expected) {
                return LogError(api::kErrInconsistent, __LINE__);
            }
            std::memcpy(m_pChunk, m_pInput + kFrameLzvnHeader + 1, expected);
            m_cachedChunk = index;
            return api::kOk;
        }
        rc = Provider(&provider);
        if (rc != api::kOk) {
            return rc;
        }
        Put32(m_pInput, kFrameLzvn);
        Put32(m_pInput + 4, uint32_t(expected));
        Put32(m_pInput + 8, block.size);
        Put32(m_pInput + kFrameLzvnHeader + block.size, kFrameEnd);
        rc = provider->Decompress(m_pInput, block.size + kFrameOverhead, m_pChunk, expected,
                                  &produced);
    }
    rc = CheckDecoded(rc, produced, expected, __LINE__);
    if (rc == api::kOk) {
        m_cachedChunk = index;
    }
    return rc;
}

// Reading at or past the end gives kOk with 0 bytes, and a request that crosses the end is cut
// short. When a chunk fails, *done still tells how many bytes of the earlier chunks were copied.
Result CApfsDecmpfs::Read(uint64_t offset, void* buffer, size_t length, size_t* done) {
    if (done != nullptr) {
        *done = 0;
    }
    if (!IsInitialized()) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    if (buffer == nullptr && length != 0) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    const bool inlineData = m_type == kDecmpfsZlibAttr || m_type == kDecmpfsLzvnAttr;
    const bool forkData = m_type == kDecmpfsZlibFork || m_type == kDecmpfsLzvnFork;
    // Tested before the offset, so an unsupported type fails even when there would be nothing to
    // copy.
    if (!inlineData && !forkData && m_type != kDecmpfsZeros) {
        if (m_pLog != nullptr) {
            m_pLog->Error(int32_t(api::kErrNotSupported), kSource, uint64_t(__LINE__),
                          "Reading of compressed files of type %d is not implemented", int(m_type));
        }
        return api::kErrNotSupported;
    }
    if (offset >= m_size || length == 0) {
        return api::kOk;
    }
    const size_t want = size_t(std::min<uint64_t>(length, m_size - offset));
    auto* out = static_cast<uint8_t*>(buffer);
    // The size alone describes such a file, so this returns before any buffer, table or decoder is
    // set up.
    if (m_type == kDecmpfsZeros) {
        std::memset(out, 0, want);
        if (done != nullptr) {
            *done = want;
        }
        return api::kOk;
    }
    // Allocated by the first read that needs it and kept until Reset, so that a decoded chunk
    // outlasts the call.
    if (m_pChunk == nullptr) {
        m_pChunk = static_cast<uint8_t*>(m_pMM->Malloc(kDecmpfsChunkSize, uint32_t{0}));
        if (m_pChunk == nullptr) {
            return LogError(api::kErrNoMemory, __LINE__);
        }
    }
    if (forkData && m_pTable == nullptr) {
        const Result rc = LoadTable();
        if (rc != api::kOk) {
            return rc;
        }
    }
    size_t copied = 0;
    while (copied < want) {
        const uint64_t at = offset + copied;
        const uint64_t index = at / kDecmpfsChunkSize;
        // Small reads in sequence decode each chunk once, while reads that alternate between two
        // chunks decode again every time.
        if (m_cachedChunk != index) {
            const Result rc = inlineData ? DecodeInline() : DecodeChunk(index);
            if (rc != api::kOk) {
                if (done != nullptr) {
                    *done = copied;
                }
                return rc;
            }
        }
        // With a chunk size of C, 20 bytes at offset C - 10 take two passes: 10 bytes from
        // position C - 10 of chunk 0, then 10 from the start of chunk 1.
        const size_t within = size_t(at % kDecmpfsChunkSize);
        const size_t chunkBytes =
            size_t(std::min<uint64_t>(m_size - index * kDecmpfsChunkSize, kDecmpfsChunkSize));
        // The position lies below m_size, so within is less than chunkBytes. Each pass therefore
        // copies at least one byte and the loop ends.
        const size_t n = std::min(chunkBytes - within, want - copied);
        std::memcpy(out + copied, m_pChunk + within, n);
        copied += n;
    }
    if (done != nullptr) {
        *done = copied;
    }
    return api::kOk;
}

}  // namespace VOZD::apfs
