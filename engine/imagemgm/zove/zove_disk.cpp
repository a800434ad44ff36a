/*
 * Keeps keyed block records in one file: an information record, a table of entries, then the
 * records, each appended behind the last. IoControlInternal takes the requests and passes them to
 * the store, which packs, checks and enciphers records and reaches their entries through a cached
 * window of the table. A save writes its record at once, but its entry and the counts may reach
 * the file only at a later flush, head last. CloseInternal commits, gives a new image its valid
 * checksum, then closes the store before the file. The store borrows the information record and
 * the providers from the disk object, so both must outlive it.
 */
#include "imagemgm/zove/zove_disk.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "arc/api/compress.h"
#include "base/byte_order.h"
#include "core/api/interface.h"
#include "core/api/rwblock.h"
#include "crypto/api/crypt.h"
#include "hash/api/hash.h"
#include "imagemgm/base/imfile.h"
#include "imagemgm/base/impart.h"
#include "imagemgm/base/imsettings.h"
#include "imagemgm/base/imutil.h"
#include "imagemgm/vvhd/vvhd_block.h"

namespace imagemgm {

namespace {

// Source name passed with each error report; the line number that goes with it tells the reports
// apart.
constexpr char kSource[] = "imagemgm/src/zove/dvhddisk";

using base::LoadLe16;
using base::LoadLe32;
using base::LoadLe64;
using base::StoreLe32;
using base::StoreLe64;

constexpr uint32_t kModeWritable = api::kFileRead | api::kFileWrite;
constexpr uint32_t kModeReadOnly = api::kFileRead | 0x400;
constexpr uint32_t kPassThrough = 0x200000;
// Block size in bytes when the creation request gives none: 0x80000 is 524288 bytes, or 1024
// sectors of 512 bytes.
constexpr uint32_t kDefaultBlockSize = 0x80000;
// Smallest image CreateInternal accepts, counted in sectors and not in bytes: 16384 sectors, which
// is 8 MiB with 512-byte sectors.
constexpr uint64_t kMinimumSectors = 0x4000;
// Nothing this format writes needs a disk information record this long;
// a longer one is taken for damage rather than allocated.
constexpr uint32_t kMaxInfoSize = 1 << 20;

// Table head offsets.
constexpr uint32_t kHeadDataEnd = 32;
constexpr uint32_t kHeadEntrySize = 40;
constexpr uint32_t kHeadEntryCount = 44;
constexpr uint32_t kHeadUsedCount = 48;

// Entry offsets.
constexpr uint32_t kEntryOffset = 32;
// An entry starts with the block's key at byte 0, and the record's file offset and allocated size
// follow. EnumBlocks hands this size out without reading the record, so it has to be the same
// rounded size that SaveBlock writes into the record itself.
constexpr uint32_t kEntrySizeField = 40;

// Next multiple of 4096, with exact multiples left alone: 1 gives 4096, 4096 stays 4096, 4097
// gives 8192. Records, the table region and the information record are all sized this way, which
// keeps every record this code appends on a 4096-byte boundary when the region starts on one.
uint64_t RoundUp4K(uint64_t n) {
    return (n + 4095) & ~uint64_t{4095};
}

// The key carries the length of its data: the low 14 bits of the little-endian word at byte 6
// count 512-byte units, whatever the image's sector size. The bytes 80 C0 load as 0xC080, the mask
// leaves 0x80, and 128 units are 65536 bytes. The two masked bits are dropped and do not disturb
// the length.
uint32_t KeySectors(const uint8_t* key) {
    return LoadLe16(key + 6) & 0x3FFF;
}

// The flags take three bytes, low byte first, so 01 02 00 reads as 0x000201. They are assembled
// byte by byte because a 32-bit load would pull in the byte behind them.
uint32_t RecordFlags(const uint8_t* rec) {
    return uint32_t{rec[kVbdFlags]} | uint32_t{rec[kVbdFlags + 1]} << 8 |
           uint32_t{rec[kVbdFlags + 2]} << 16;
}

// Counterpart of RecordFlags: writes exactly three bytes and leaves the fourth alone. The flags
// lie inside the checksummed record, so callers recompute the checksum afterwards.
void StoreRecordFlags(uint8_t* rec, uint32_t flags) {
    rec[kVbdFlags] = uint8_t(flags);
    rec[kVbdFlags + 1] = uint8_t(flags >> 8);
    rec[kVbdFlags + 2] = uint8_t(flags >> 16);
}

// Hands the code back unchanged, so that a caller can report and return in one statement. A null
// log is allowed and only drops the message.
Result Report(api::ILog* log, Result code, int line) {
    if (log != nullptr) {
        log->Error(static_cast<int32_t>(code), kSource, static_cast<uint64_t>(line));
    }
    return code;
}

// Sets the IV a record's payload is enciphered under: its entry index with
// per-block IVs, none otherwise (the provider is shared between records).
Result SetRecordIv(api::ICrypt* crypt, uint32_t cipherWord, const uint8_t* rec) {
    // Both branches call the provider. Without the explicit reset, a record that has no IV of its
    // own would be processed under the IV of whichever record came before it.
    const Result r = (cipherWord & kVvhdPerBlockIv) != 0 ? crypt->SetIV(rec + kVbdBlock, 8)
                                                         : crypt->SetIV(nullptr, 0);
    return r == api::kOk ? api::kOk : kErrCipher;
}

// The payload of a record of `used + 32` bytes: start and length; false
// when its extension does not fit.
bool PayloadRange(const uint8_t* rec, uint32_t* start, uint32_t* length) {
    const uint64_t whole = uint64_t{LoadLe32(rec + kVbdUsed)} + 32;
    // Both sums are made in 64 bits, so a used field near 0xFFFFFFFF cannot wrap and pass the
    // comparison. With used = 4064 the record is 4096 bytes, and the payload is what remains after
    // the header and the extension. A payload of zero bytes is valid. The narrowing below relies
    // on callers having bounded the record by a 32-bit buffer size first, as SaveWholeRecord and
    // ReadRecord do.
    const uint64_t begin = uint64_t{kVvhdBlockHeaderSize} + LoadLe32(rec + kVbdExtLength);
    if (begin > whole) {
        return false;
    }
    *start = uint32_t(begin);
    *length = uint32_t(whole - begin);
    return true;
}

// Bytes from the system's generator: interrupted or short draws go on, any
// other failure is false.
bool DrawRandom(void* buffer, size_t length) {
    auto* p = static_cast<uint8_t*>(buffer);
    while (length > 0) {
        const ssize_t n = ::getrandom(p, length, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        // A draw may deliver fewer bytes than asked for, so pointer and remaining length move on
        // by what came and the loop asks for the rest. A length of zero succeeds without a call.
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

// ---- block table cache ----------------------------------------------------------

ImAllocTableD::~ImAllocTableD() {
    // The destructor writes a changed window back, so the file must still be open when the table
    // is deleted. A failure can only be reported from here; callers who need the result flush
    // first.
    Flush();
}

Result ImAllocTableD::Init(api::IFile* file, uint64_t offset, uint64_t totalEntries,
                           uint32_t entrySize) {
    if (totalEntries == 0) {
        return Report(api::kErrInvalid, kSource, __LINE__);
    }
    // The window holds the whole table when that is small, and kMaxWindow entries otherwise. Since
    // a table of zero entries is refused above, the window has at least one entry and the stepping
    // in ZeroInit moves forward.
    const uint32_t window =
        totalEntries < kMaxWindow ? static_cast<uint32_t>(totalEntries) : kMaxWindow;
    m_dirty = false;
    return ImBaseAllocTable::Init(file, offset, entrySize, totalEntries, window);
}

// Brings the window that holds the index into memory. The current window is written back first,
// because loading another one overwrites the buffer. If that write fails, nothing is loaded, and
// the changed entries stay in the buffer, still marked, for another attempt.
Result ImAllocTableD::Reach(uint64_t index) {
    if (InWindow(index)) {
        return api::kOk;
    }
    Result r = Flush();
    if (r == api::kOk) {
        r = ReadWindow(index);
    }
    return r == api::kOk ? r : Report(r, kSource, __LINE__);
}

Result ImAllocTableD::Read(uint64_t index, void* entry) {
    if (entry == nullptr || index >= m_totalEntries) {
        return Report(api::kErrInvalid, kSource, __LINE__);
    }
    Result r = Reach(index);
    if (r != api::kOk) {
        return r;
    }
    // The pointer is relative to the window and not to the table: Reach may just have moved
    // m_windowStart, so the position is computed after it and may not be kept across calls.
    std::memcpy(entry, m_pWindow + (index - m_windowStart) * m_entrySize, m_entrySize);
    return api::kOk;
}

Result ImAllocTableD::Write(uint64_t index, const void* entry) {
    if (entry == nullptr || index >= m_totalEntries) {
        return Report(api::kErrInvalid, kSource, __LINE__);
    }
    Result r = Reach(index);
    if (r != api::kOk) {
        return r;
    }
    std::memcpy(m_pWindow + (index - m_windowStart) * m_entrySize, entry, m_entrySize);
    // The change stays in memory until the window moves, Flush is called or the table is
    // destroyed. Consecutive saves therefore usually share one table write.
    m_dirty = true;
    return api::kOk;
}

Result ImAllocTableD::Flush() {
    // A window start at or beyond the table's end means that no window is loaded. ZeroInit uses
    // this state after a failed write, and here it makes the flush a successful no-op.
    if (!m_dirty || m_pFile == nullptr || m_windowStart >= m_totalEntries) {
        m_dirty = false;
        return api::kOk;
    }
    // The last window may reach past the table, and only the entries that exist are written. With
    // 1000 entries, a window of 300 and a start of 900, the count is cut to 100; writing all 300
    // would run into whatever follows the table.
    uint64_t count = m_totalEntries - m_windowStart;
    if (count > m_windowEntries) {
        count = m_windowEntries;
    }
    const size_t bytes = static_cast<size_t>(count * m_entrySize);
    size_t done = 0;
    Result r =
        m_pFile->WriteBytes(m_offset + m_windowStart * m_entrySize, m_pWindow, bytes, &done, 0);
    if (r == api::kOk && done != bytes) {
        r = api::kErrWrite;
    }
    if (r != api::kOk) {
        return Report(r, kSource, __LINE__);
    }
    // Cleared only after the full length was written; a short write counts as an error and leaves
    // the window marked as changed.
    m_dirty = false;
    return api::kOk;
}

// Fills every entry on disk by pushing a filled window through Flush at each window position. On
// success the last window stays loaded with the fill value, which matches the file.
Result ImAllocTableD::ZeroInit(uint8_t fill) {
    if (m_pFile == nullptr || m_pWindow == nullptr) {
        return Report(api::kErrInvalid, kSource, __LINE__);
    }
    for (uint64_t start = 0; start < m_totalEntries; start += m_windowEntries) {
        // Filled again on each pass, although Flush leaves the buffer as it was. The memset covers
        // the full window, and Flush trims the last one to the table's end.
        std::memset(m_pWindow, fill, size_t{m_windowEntries} * m_entrySize);
        m_windowStart = start;
        m_dirty = true;
        Result r = Flush();
        if (r != api::kOk) {
            // Marks the window as not loaded, so that the destructor's flush does not write the
            // half-initialised table once more and later accesses do not take the buffer for table
            // content.
            m_windowStart = m_totalEntries;
            return r;
        }
    }
    return api::kOk;
}

// ---- the store ------------------------------------------------------------------

ImExtentZove::ImExtentZove(ImDiskZove* disk, api::IMemoryManager* mm, api::ILog* log,
                           api::ICompress* compress, api::ICrypt* crypt, uint32_t compressId,
                           uint32_t cipherWord)
    : ImExtent(mm, log),
      m_pDisk(disk),
      m_pCompress(compress),
      m_pCrypt(crypt),
      m_compressId(compressId),
      m_cipherWord(cipherWord) {}

// Deleting the table flushes its window through the file, so the store must go before the file is
// closed. The block object holds bare pointers to the compressor and the cipher, which the disk
// object releases later.
ImExtentZove::~ImExtentZove() {
    delete m_pTable;
    delete m_pBlock;
}

Result ImExtentZove::Fail(Result code, int line) const {
    return Report(code, kSource, line);
}

// Shared first half of Create and Open: takes the sizes from the information record, checks them,
// and builds the table cache and the block object. The record is borrowed and may come from a
// file, so its sizes are checked here for both callers.
Result ImExtentZove::Setup(IMultiPartFile* file, uint64_t regionOffset, const ZOVE_DiskInfo* info) {
    m_sectorSize = info->sectorSize;
    m_blockSize = info->blockSize;
    m_capacity = info->totalSectors;
    if (!CheckSectorSize(m_sectorSize) || !CheckBlockSize(m_blockSize) ||
        m_blockSize < m_sectorSize || m_capacity == 0) {
        return Fail(kErrDamaged, __LINE__);
    }
    const uint64_t perBlock = m_blockSize / m_sectorSize;
    // Rounds up to whole blocks without adding to the capacity, which could overflow. With 1024
    // sectors per block, 16384 sectors give 16 entries and 16385 give 17. The size checks above
    // make perBlock at least 1, so the division is defined.
    const uint64_t n = m_capacity / perBlock + (m_capacity % perBlock != 0 ? 1 : 0);
    // Entry numbers and counts are stored as 32-bit fields, in the table head and in each record,
    // so a table of 2^32 entries or more cannot be described.
    if (n >= (uint64_t{1} << 32)) {
        return Fail(api::kErrInvalid, __LINE__);
    }
    m_entryCount = n;
    m_pTable = api::MemNew<ImAllocTableD>(m_pMemMgr, m_pMemMgr, m_pLog);
    if (m_pTable == nullptr) {
        return Fail(api::kErrNoMemory, __LINE__);
    }
    Result r = m_pTable->Init(file, regionOffset + kZoveTableHead, n);
    if (r != api::kOk) {
        return Fail(r, __LINE__);
    }
    m_pBlock = api::MemNew<VvhdBlock>(m_pMemMgr, m_pMemMgr, m_pLog, m_pCompress, m_pCrypt,
                                      m_compressId, m_cipherWord);
    if (m_pBlock == nullptr) {
        return Fail(api::kErrNoMemory, __LINE__);
    }
    // Set last, after everything that can fail. A null m_pFile is the sign that there is no store
    // yet: SaveBlock and GetBlock refuse, and Flush does nothing. Once it is set, a second Create
    // or Open is refused.
    m_pFile = file;
    m_pInfo = info;
    m_regionOffset = regionOffset;
    return api::kOk;
}

Result ImExtentZove::Create(IMultiPartFile* file, uint64_t regionOffset,
                            const ZOVE_DiskInfo* info) {
    if (file == nullptr || info == nullptr || m_pFile != nullptr) {
        return Fail(api::kErrInvalid, __LINE__);
    }
    Result r = Setup(file, regionOffset, info);
    if (r != api::kOk) {
        return r;
    }
    // The region is the head followed by one fixed-size entry per block, rounded up to 4096 bytes.
    // Records start right behind it, at regionOffset + allocated. The table is laid out at full
    // size from the start and does not grow, which is why SaveBlock can run into kErrStoreFull.
    const uint64_t tableEnd = kZoveTableHead + kZoveEntrySize * m_entryCount;
    const uint64_t allocated = RoundUp4K(tableEnd);
    // The region size goes into a 32-bit field of the head, so a larger table is refused before
    // anything is written.
    if (allocated > 0xFFFFFFFF) {
        return Fail(api::kErrInvalid, __LINE__);
    }
    std::memset(m_head, 0, sizeof m_head);
    StoreLe32(m_head, kZoveTableMagic);
    StoreLe32(m_head + 4, uint32_t(allocated));
    StoreLe32(m_head + 8, 1);
    StoreLe32(m_head + 16, uint32_t(kZoveEntrySize * m_entryCount + 16));
    StoreLe64(m_head + kHeadDataEnd, regionOffset + allocated);
    StoreLe32(m_head + kHeadEntrySize, kZoveEntrySize);
    StoreLe32(m_head + kHeadEntryCount, uint32_t(m_entryCount));
    m_usedCount = 0;
    m_writePosition = regionOffset + allocated;
    // The head goes out first with a used count of zero, so none of the entries behind it is
    // counted yet while ZeroInit fills them.
    r = WriteHead();
    if (r != api::kOk) {
        return r;
    }
    r = m_pTable->ZeroInit();
    if (r != api::kOk) {
        return Fail(r, __LINE__);
    }
    // Fills the gap between the last entry and the 4096-byte boundary, so that the file really
    // extends to the first record position. The gap is at most 4095 bytes, because allocated is
    // tableEnd rounded up, so one zeroed 4096-byte buffer is enough.
    if (allocated > tableEnd) {
        void* zeros = m_pMemMgr->Malloc(4096, api::kMallocZero);
        if (zeros == nullptr) {
            return Fail(api::kErrNoMemory, __LINE__);
        }
        size_t done = 0;
        r = file->WriteBytes(regionOffset + tableEnd, zeros, size_t(allocated - tableEnd), &done,
                             0);
        m_pMemMgr->Free(zeros);
        if (r != api::kOk) {
            return Fail(r, __LINE__);
        }
    }
    m_mode = kModeWritable;
    // The block object is initialised here although each unpacked save or read sets it up again
    // for its own index: SaveBlock and ReadRecord ask it for its buffer size before they reach any
    // Init of their own.
    return m_pBlock->Init(0, m_sectorSize, m_blockSize, kVvhdSelfDescribing, m_writePosition, true);
}

Result ImExtentZove::Open(IMultiPartFile* file, uint64_t regionOffset, uint32_t mode,
                          const ZOVE_DiskInfo* info) {
    if (file == nullptr || info == nullptr || m_pFile != nullptr) {
        return Fail(api::kErrInvalid, __LINE__);
    }
    size_t done = 0;
    // The head is read and verified before Setup allocates anything. A file that ends within the
    // head shows up as a short count and not as an error code, so the count is tested together
    // with the magic.
    Result r = file->ReadBytes(regionOffset, m_head, kZoveTableHead, &done, 0);
    if (r != api::kOk) {
        return Fail(r, __LINE__);
    }
    if (done != kZoveTableHead || LoadLe32(m_head) != kZoveTableMagic ||
        LoadLe32(m_head + 8) != 1 || LoadLe32(m_head + 4) < kZoveTableHead ||
        LoadLe32(m_head + 4) < LoadLe32(m_head + 16)) {
        return Fail(kErrDamaged, __LINE__);
    }
    // A stored checksum of zero means that none was recorded, and the test is skipped. Otherwise
    // it covers the 24 bytes in front of its own field, the same range that WriteHead sums.
    const uint32_t crc = LoadLe32(m_head + 24);
    if (crc != 0 && crc != FastCrc32(m_head, 24, 0)) {
        return Fail(kErrChecksum, __LINE__);
    }
    if (LoadLe32(m_head + kHeadEntrySize) < kZoveEntrySize) {
        return Fail(kErrDamaged, __LINE__);
    }
    r = Setup(file, regionOffset, info);
    if (r != api::kOk) {
        return r;
    }
    // The head is outside data: the entries must lie inside the region,
    // records behind it, and no more entries used than there are.
    const uint64_t allocated = LoadLe32(m_head + 4);
    const uint64_t dataEnd = LoadLe64(m_head + kHeadDataEnd);
    m_usedCount = LoadLe32(m_head + kHeadUsedCount);
    if (kZoveTableHead + kZoveEntrySize * m_entryCount > allocated ||
        dataEnd < regionOffset + allocated || m_usedCount > m_entryCount) {
        return Fail(kErrDamaged, __LINE__);
    }
    // New records are appended at the recorded data end. Anything lying behind it was not counted
    // by the last head written and is overwritten by the next save.
    m_writePosition = dataEnd;
    m_mode = mode;
    return m_pBlock->Init(0, m_sectorSize, m_blockSize, kVvhdSelfDescribing, m_writePosition, true);
}

// Brings the two moving values, data end and used count, from the members into the head image,
// renews the checksum and writes the head. The members are the current state; m_head is only as
// recent as the last call. Flush calls this after the entries are on the medium.
Result ImExtentZove::WriteHead() {
    StoreLe64(m_head + kHeadDataEnd, m_writePosition);
    StoreLe32(m_head + kHeadUsedCount, m_usedCount);
    StoreLe32(m_head + 28, 0);
    StoreLe32(m_head + 24, FastCrc32(m_head, 24, 0));
    size_t done = 0;
    Result r = m_pFile->WriteBytes(m_regionOffset, m_head, kZoveTableHead, &done, 0);
    return r == api::kOk ? r : Fail(r, __LINE__);
}

Result ImExtentZove::Flush(bool commit) {
    if (!m_dirty || !IsWritable() || !commit || m_pFile == nullptr) {
        return api::kOk;
    }
    // Records and their entries on the medium before the head that counts
    // them: after a power cut the head never counts an entry, nor an entry
    // names a record, that was lost. Entries the head does not count are
    // never read, so they need no barrier of their own.
    Result r = m_pTable->Flush();
    if (r == api::kOk) {
        r = m_pFile->Flush(0);
    }
    if (r == api::kOk) {
        r = WriteHead();
    }
    if (r == api::kOk) {
        r = m_pFile->Flush(0);
    }
    if (r != api::kOk) {
        return Fail(r, __LINE__);
    }
    // Cleared only when all four steps succeeded, so a failed commit is repeated in full by the
    // next Flush.
    m_dirty = false;
    return api::kOk;
}

// Ends the object's life: the caller's pointer is invalid afterwards, whatever the result. The
// flush has to come first because it needs the table and the file. It does nothing for a store
// that is read-only or unchanged, which includes one that failed while being opened or created.
Result ImExtentZove::Close(bool) {
    Result r = Flush(true);
    delete this;
    return r;
}

// Ordinary sector reads do not look at the stored records. They go to the parent disk if there is
// one, and otherwise deliver zeros for the full length. Records are reached through GetBlock.
Result ImExtentZove::ReadBytes(uint64_t offset, void* buffer, size_t length, size_t& done,
                               uint32_t flags) {
    done = 0;
    ImageDisk* parent = m_pDisk != nullptr ? m_pDisk->GetParent() : nullptr;
    if (parent != nullptr) {
        Result r = parent->ReadBytes(offset, buffer, length, done, flags);
        if (r != api::kOk && m_pLog != nullptr) {
            m_pLog->RootError(static_cast<int32_t>(r), 0, "parent_disk->ReadBytes failed", kSource,
                              __LINE__);
            m_pLog->AddRootErrorParam("imagemgm", "ParentDiskReadBytes", "");
        }
        return r;
    }
    // A prefetch has no data to deliver, so the buffer is left alone, but the length is still
    // reported as done.
    if (buffer != nullptr && (flags & api::kRwPrefetch) == 0) {
        std::memset(buffer, 0, length);
    }
    done = length;
    return api::kOk;
}

// Sector writes are refused even when the store is writable; SaveBlock is the way to add data.
Result ImExtentZove::WriteBytes(uint64_t, const void*, size_t, uint32_t, size_t& done, uint32_t) {
    done = 0;
    return Fail(api::kErrReadOnly, __LINE__);
}

// Reports each block as not allocated, in line with ReadBytes, which takes nothing from the
// records. The run reaches to the end of the block: with 1024 sectors per block, sector 1000 gives
// 24, and a sector beyond the block gives 0.
Result ImExtentZove::GetBlockAllocRange(uint64_t, uint32_t sectorInBlock, uint32_t* run,
                                        bool* allocated) {
    const uint32_t perBlock = GetBlockSize();
    if (run != nullptr) {
        *run = sectorInBlock < perBlock ? perBlock - sectorInBlock : 0;
    }
    if (allocated != nullptr) {
        *allocated = false;
    }
    return api::kOk;
}

void ImExtentZove::TraceInfo() {
    if (m_pLog != nullptr) {
        m_pLog->Trace(api::kLogInfo, 4, "ZOVE dedup extent");
    }
}

// Takes over a record packed elsewhere: checks it, renumbers it for this table, enciphers it if
// this store has a cipher and seals it with a new checksum. The work buffer must hold the block
// object's buffer size. Nothing in the store changes here; SaveBlock writes the result and
// advances the counters.
Result ImExtentZove::SaveWholeRecord(const DedupBlockAddress& in, uint8_t* work,
                                     uint32_t* allocated) {
    const uint32_t bufferSize = m_pBlock->GetBufferSize();
    const auto* rec = static_cast<const uint8_t*>(in.buffer);
    if (in.bufferLength < kVvhdBlockHeaderSize || LoadLe32(rec) != kVvhdBlockMagic) {
        return Fail(api::kErrInvalid, __LINE__);
    }
    // The used field does not count the first 32 bytes, hence the addition, made in 64 bits so
    // that it cannot wrap. The result is held against the input and against the work buffer before
    // a byte is copied.
    const uint64_t whole = uint64_t{LoadLe32(rec + kVbdUsed)} + 32;
    if (whole < kVvhdBlockHeaderSize || whole > in.bufferLength || whole > bufferSize) {
        return Fail(api::kErrInvalid, __LINE__);
    }
    if (!CheckBlockCrc(nullptr, rec, size_t(whole), true)) {
        return Fail(kErrChecksum, __LINE__);
    }
    std::memcpy(work, rec, size_t(whole));
    if (std::memcmp(work + kVbdKey, in.key, kDedupKeySize) != 0) {
        return Fail(api::kErrInvalid, __LINE__);
    }
    const uint32_t flags = RecordFlags(work);
    // The payload of an enciphered record belongs to the key of the store it came from and could
    // not be read here. GetBlock delivers a record that this path accepts unless it was asked to
    // keep the encryption.
    if ((flags & kVbdEncrypted) != 0) {
        return Fail(kErrCipher, __LINE__);
    }
    // Only a record this store can read back is taken: known flags, and an
    // extension that describes a block of this store's sizes.
    uint32_t payloadStart = 0;
    uint32_t payload = 0;
    // The order of the tests matters: PayloadRange shows that header and extension lie inside the
    // record, the length test shows that the extension is long enough, and only then are its size
    // fields read.
    if ((flags & ~kVbdKnownFlags) != 0 || !PayloadRange(work, &payloadStart, &payload) ||
        LoadLe32(work + kVbdExtLength) < kVvhdExtensionSize ||
        LoadLe32(work + kVbdExtSectorSize) != m_sectorSize ||
        LoadLe32(work + kVbdExtBlockSize) != m_blockSize) {
        return Fail(api::kErrInvalid, __LINE__);
    }
    const uint32_t size = uint32_t(RoundUp4K(whole));
    std::memset(work + whole, 0, size - size_t(whole));
    // The record's number is the entry index plus one, and ReadRecord compares it on the way back.
    // With four records stored, the new one gets index 4 and number 5. The index also goes into
    // the block field, which SetRecordIv uses as the IV, so it has to be stored before the payload
    // is enciphered.
    StoreLe32(work + kVbdAllocated, size);
    StoreLe32(work + kVbdNumber, m_usedCount + 1);
    StoreLe64(work + kVbdBlock, m_usedCount);  // this store's IV for it
    if (m_pCrypt != nullptr && payload != 0) {
        // A record meant to be enciphered is never stored plain.
        if (SetRecordIv(m_pCrypt, m_cipherWord, work) != api::kOk) {
            return Fail(kErrCipher, __LINE__);
        }
        uint32_t done = 0;
        // The payload is enciphered in place, so the output must have exactly the input's length;
        // anything else would not fit the sizes already in the header. The flag is set only after
        // this has succeeded.
        if (m_pCrypt->Encrypt(work + payloadStart, payload, &done) != api::kOk || done != payload) {
            return Fail(kErrCipher, __LINE__);
        }
        StoreRecordFlags(work, flags | kVbdEncrypted);
    }
    // Computed last, because number, block index, size, payload and flags have all changed since
    // the incoming checksum was verified.
    Result r = CalcBlockCrc(nullptr, work, size, true);
    if (r != api::kOk) {
        return Fail(r, __LINE__);
    }
    *allocated = size;
    return api::kOk;
}

// Builds the record in a work buffer, writes it at the end of the data, then puts its entry into
// the table. The input is either a finished record, marked kDedupWholeRecord, or plain data whose
// length is taken from the key. The same key is not looked for, so saving it twice makes two
// records.
Result ImExtentZove::SaveBlock(const DedupBlockAddress* address, DedupBlockAddress* out) {
    if (address == nullptr || m_pFile == nullptr) {
        return Fail(api::kErrInvalid, __LINE__);
    }
    if (!IsWritable()) {
        return Fail(api::kErrReadOnly, __LINE__);
    }
    const DedupBlockAddress in = *address;  // out may be the same record
    if (m_usedCount >= m_entryCount) {
        return Fail(kErrStoreFull, __LINE__);
    }
    if (in.buffer == nullptr) {
        return Fail(api::kErrInvalid, __LINE__);
    }
    const uint32_t bufferSize = m_pBlock->GetBufferSize();
    auto* work = static_cast<uint8_t*>(m_pMemMgr->Malloc(bufferSize, uint32_t{0}));
    if (work == nullptr) {
        return Fail(api::kErrNoMemory, __LINE__);
    }
    uint32_t size = 0;
    Result r = api::kOk;
    if ((in.flags & kDedupWholeRecord) != 0) {
        r = SaveWholeRecord(in, work, &size);
    } else {
        r = m_pBlock->Init(m_usedCount, m_sectorSize, m_blockSize, kVvhdSelfDescribing,
                           m_writePosition, true);
        // At most 0x3FFF units of 512 bytes, 8388096 in all, so the product fits 32 bits. It may
        // be shorter than a block, in which case the remainder of the block is set without source
        // data below, but neither longer than a block nor longer than the caller's buffer.
        const uint32_t length = KeySectors(in.key) * 512;
        if (r == api::kOk && (length > m_blockSize || length > in.bufferLength)) {
            r = Fail(api::kErrInvalid, __LINE__);
        }
        if (r == api::kOk && length != 0) {
            r = m_pBlock->SetData(0, length, in.buffer);
        }
        if (r == api::kOk && length < m_blockSize) {
            r = m_pBlock->SetData(length, m_blockSize - length, nullptr);
        }
        uint32_t packed = 0;
        if (r == api::kOk) {
            r = m_pBlock->PackBlock(work, bufferSize, &packed);
        }
        if (r == api::kOk) {
            size = uint32_t(RoundUp4K(packed));
            std::memset(work + packed, 0, size - packed);
            // The rounded size and the key go into the header after packing, which makes the
            // checksum from PackBlock outdated; it is computed again once the record has its final
            // content.
            StoreLe32(work + kVbdAllocated, size);
            std::memcpy(work + kVbdKey, in.key, kDedupKeySize);
            r = CalcBlockCrc(nullptr, work, size, true);
        }
    }
    if (r == api::kOk) {
        size_t done = 0;
        // The record goes out before its entry is made, so a failed or short write leaves no entry
        // for it.
        r = m_pFile->WriteBytes(m_writePosition, work, size, &done, 0);
        if (r == api::kOk && done != size) {
            r = api::kErrWrite;
        }
    }
    if (r == api::kOk) {
        uint8_t entry[kZoveEntrySize] = {};
        std::memcpy(entry, in.key, kDedupKeySize);
        StoreLe64(entry + kEntryOffset, m_writePosition);
        StoreLe32(entry + kEntrySizeField, size);
        r = m_pTable->Write(m_usedCount, entry);
    }
    m_pMemMgr->Free(work);
    if (r != api::kOk) {
        return Fail(r, __LINE__);
    }
    // Filled only on success, and from the copy of the address, since the memset would otherwise
    // erase the input when both are the same object. The entry number is one-based, which leaves
    // zero free to mean that GetBlock should search.
    if (out != nullptr) {
        std::memset(out, 0, sizeof *out);
        std::memcpy(out->key, in.key, kDedupKeySize);
        out->entry = uint64_t{m_usedCount} + 1;
        out->offset = m_writePosition;
        out->size = size;
    }
    // The counters move only after record and entry are both in place. A save that fails earlier
    // leaves them alone, and the next one uses the same offset and index again. The dirty mark
    // makes the next Flush write the head that counts the new record.
    m_writePosition += size;
    m_dirty = true;
    ++m_usedCount;
    return api::kOk;
}

// Reads entry `index` and its record, checked against the entry; the
// record buffer (allocated-size bytes, padding zeroed) is the caller's to
// free.
Result ImExtentZove::ReadRecord(uint64_t index, uint8_t* entry, uint8_t** record,
                                uint32_t* allocated) {
    *record = nullptr;
    Result r = m_pTable->Read(index, entry);
    if (r != api::kOk) {
        return Fail(r, __LINE__);
    }
    const uint64_t offset = LoadLe64(entry + kEntryOffset);
    uint8_t frame[kBlockFrameSize];
    size_t done = 0;
    // Only the frame is read at first, because the allocation size comes from it. Magic, number
    // and sizes are tested before that size is used, and it may not exceed the block object's
    // buffer size, so a damaged field cannot cause a huge allocation.
    r = m_pFile->ReadBytes(offset, frame, sizeof frame, &done, 0);
    if (r != api::kOk) {
        return Fail(r, __LINE__);
    }
    const uint32_t size = LoadLe32(frame + kVbdAllocated);
    const uint64_t whole = uint64_t{LoadLe32(frame + kVbdUsed)} + 32;
    if (done != sizeof frame || LoadLe32(frame) != kVvhdBlockMagic ||
        LoadLe32(frame + kVbdNumber) != index + 1 || size < kVvhdBlockHeaderSize || size < whole ||
        size > m_pBlock->GetBufferSize()) {
        return Fail(kErrDamaged, __LINE__);
    }
    auto* rec = static_cast<uint8_t*>(m_pMemMgr->Malloc(size, uint32_t{0}));
    if (rec == nullptr) {
        return Fail(api::kErrNoMemory, __LINE__);
    }
    std::memcpy(rec, frame, sizeof frame);
    const size_t body = size_t(whole) - sizeof frame;
    r = m_pFile->ReadBytes(offset + sizeof frame, rec + sizeof frame, body, &done, 0);
    if (r == api::kOk && done != body) {
        r = kErrDamaged;  // the file ends inside the record
    }
    if (r == api::kOk) {
        // The file is read only up to the record's used end. The rest is zeroed, as the save paths
        // write it, so the caller gets a buffer of the full allocated size without uninitialised
        // bytes.
        std::memset(rec + whole, 0, size - size_t(whole));
        // The checksum shows that the record is intact, the key comparison that it is the one the
        // entry means. On either failure the buffer is freed here, and the caller's pointer stays
        // null.
        if (!CheckBlockCrc(nullptr, rec, size, true)) {
            r = kErrChecksum;
        } else if (std::memcmp(rec + kVbdKey, entry, kDedupKeySize) != 0) {
            r = kErrDamaged;
        }
    }
    if (r != api::kOk) {
        m_pMemMgr->Free(rec);
        return Fail(r, __LINE__);
    }
    *record = rec;
    *allocated = size;
    return api::kOk;
}

// Finds a record by number or by search and delivers it either as the whole record or as the
// unpacked block. The result address is filled only on success; on failure the caller's fields
// stay as they were.
Result ImExtentZove::GetBlock(const DedupBlockAddress* address, DedupBlockAddress* out) {
    if (address == nullptr || out == nullptr || m_pFile == nullptr) {
        return Fail(api::kErrInvalid, __LINE__);
    }
    const DedupBlockAddress in = *address;  // out may be the same record
    // The output's own buffer is preferred, and the input's is used when it has none. The capacity
    // is always taken from the same side as the pointer, so that a length cannot be paired with
    // the other buffer.
    void* buffer = out->buffer;
    uint32_t capacity = out->bufferLength;
    if (buffer == nullptr) {
        buffer = in.buffer;
        capacity = in.bufferLength;
    }
    if (buffer == nullptr) {
        return Fail(api::kErrInvalid, __LINE__);
    }
    uint8_t entry[kZoveEntrySize];
    uint64_t index = 0;
    Result r = api::kOk;
    // Entry numbers start at 1: number 5 is index 4, and the highest valid number equals the used
    // count. An entry beyond that count is not looked at, even though the table has room for it.
    if (in.entry != 0) {
        if (in.entry > m_usedCount) {
            return Fail(api::kErrInvalid, __LINE__);
        }
        index = in.entry - 1;
    } else {
        // The search runs from the first entry and stops at the first one whose offset or key
        // matches, so either is enough. Each step may move the table window, and the cost grows
        // with the number of records; callers that know the entry number avoid this.
        for (index = 0; index < m_usedCount; ++index) {
            r = m_pTable->Read(index, entry);
            if (r != api::kOk) {
                return Fail(r, __LINE__);
            }
            if (LoadLe64(entry + kEntryOffset) == in.offset ||
                std::memcmp(entry, in.key, kDedupKeySize) == 0) {
                break;
            }
        }
        if (index == m_usedCount) {
            return Fail(api::kErrInvalid, __LINE__);
        }
    }
    uint8_t* rec = nullptr;
    uint32_t size = 0;
    r = ReadRecord(index, entry, &rec, &size);
    if (r != api::kOk) {
        return r;
    }
    uint32_t flagsOut = 0;
    uint32_t delivered = 0;
    if ((in.flags & kDedupWholeRecord) != 0) {
        const uint32_t flags = RecordFlags(rec);
        // The payload is deciphered only if the record carries the flag and the caller did not ask
        // to keep it. The IV is set from this record's own index first, since the provider may
        // still hold that of another record.
        if ((flags & kVbdEncrypted) != 0 && (in.flags & kDedupKeepEncrypted) == 0) {
            uint32_t start = 0;
            uint32_t payload = 0;
            if (m_pCrypt == nullptr) {
                r = kErrCipher;
            } else if (!PayloadRange(rec, &start, &payload)) {
                r = kErrDamaged;
            } else if (SetRecordIv(m_pCrypt, m_cipherWord, rec) != api::kOk) {
                r = kErrCipher;
            } else if (payload != 0) {
                uint32_t done = 0;
                if (m_pCrypt->Decrypt(rec + start, payload, &done) != api::kOk || done != payload) {
                    r = kErrCipher;
                }
            }
            if (r == api::kOk) {
                // The deciphered record has to be consistent in itself: flag cleared and checksum
                // renewed. SaveWholeRecord checks both when the record is passed on to another
                // store.
                StoreRecordFlags(rec, flags & ~kVbdEncrypted);
                r = CalcBlockCrc(nullptr, rec, size, true);
            }
        }
        // A buffer that is too small is an error and not a partial copy. A whole record needs its
        // allocated size, while the other branch always needs a full block, even when the key
        // stands for less data.
        if (r == api::kOk && capacity < size) {
            r = api::kErrMoreData;
        }
        if (r == api::kOk) {
            std::memcpy(buffer, rec, size);
            flagsOut = kDedupWholeRecord;
            delivered = size;
        }
    } else {
        if (capacity < m_blockSize) {
            r = api::kErrMoreData;
        }
        if (r == api::kOk) {
            r = m_pBlock->Init(index, m_sectorSize, m_blockSize, kVvhdSelfDescribing,
                               LoadLe64(entry + kEntryOffset), false);
        }
        if (r == api::kOk) {
            r = m_pBlock->UnpackBlock(rec, size, nullptr, 0);
            // The record's flags are unknown to this reader: not the "not
            // served" answer of a control code.
            if (r == api::kErrNotImplemented) {
                r = api::kErrNotSupported;
            }
        }
        if (r == api::kOk) {
            std::memcpy(buffer, m_pBlock->GetBlockData(), m_blockSize);
            delivered = m_blockSize;
        }
        // A record read without its IV leaves the block object without
        // per-block IVs; the blocks this store saves keep them.
        if (m_pBlock->GetCipherWord() != m_cipherWord) {
            auto* fresh = api::MemNew<VvhdBlock>(m_pMemMgr, m_pMemMgr, m_pLog, m_pCompress,
                                                 m_pCrypt, m_compressId, m_cipherWord);
            if (fresh == nullptr) {
                r = r == api::kOk ? api::kErrNoMemory : r;
            } else {
                // The replacement exists before the old object is deleted, so m_pBlock stays valid
                // even when memory runs out. The block data was copied out above, because it
                // belongs to the old object.
                delete m_pBlock;
                m_pBlock = fresh;
                // A fresh block must be through Init before the next call asks it for its buffer
                // size. A failure here is reported only if the read itself succeeded, so an
                // earlier error is not hidden.
                Result init = m_pBlock->Init(0, m_sectorSize, m_blockSize, kVvhdSelfDescribing,
                                             m_writePosition, true);
                if (init != api::kOk && r == api::kOk) {
                    r = init;
                }
            }
        }
    }
    m_pMemMgr->Free(rec);
    if (r != api::kOk) {
        return Fail(r, __LINE__);
    }
    std::memcpy(out->key, entry, kDedupKeySize);
    out->entry = index + 1;
    out->offset = LoadLe64(entry + kEntryOffset);
    out->size = size;
    out->flags = flagsOut;
    out->bufferLength = delivered;
    out->buffer = buffer;
    return api::kOk;
}

Result ImExtentZove::EnumBlocks(uint64_t first, DedupBlockAddress* addresses, uint32_t count,
                                uint32_t* returned) {
    if (returned != nullptr) {
        *returned = 0;
    }
    if (addresses == nullptr && count != 0) {
        return Fail(api::kErrInvalid, __LINE__);
    }
    for (uint32_t k = 0; k < count; ++k) {
        // The first test keeps the subtraction in the second from wrapping. With 10 records, first
        // = 8 and count = 4, the loop stops at k = 2 and returns 2 with kErrStoreFull. A request
        // that ends exactly at the last record returns kOk, so the end shows only when one more is
        // asked for.
        if (first >= m_usedCount || k >= m_usedCount - first) {
            if (returned != nullptr) {
                *returned = k;
            }
            return kErrStoreFull;  // the end of the table
        }
        uint8_t entry[kZoveEntrySize];
        Result r = m_pTable->Read(first + k, entry);
        if (r != api::kOk) {
            return Fail(r, __LINE__);
        }
        // Only key, number, offset and size are set. The other fields keep what the caller put
        // there, and IoControlInternal zeroes the whole array beforehand for that reason.
        DedupBlockAddress& a = addresses[k];
        std::memcpy(a.key, entry, kDedupKeySize);
        a.entry = first + k + 1;
        a.offset = LoadLe64(entry + kEntryOffset);
        a.size = LoadLe32(entry + kEntrySizeField);
    }
    if (returned != nullptr) {
        *returned = count;
    }
    return api::kOk;
}

// ---- the image ------------------------------------------------------------------

void GetZOVEGeometry(uint64_t size, FormatInfo*, uint64_t& cylinders, uint32_t& heads,
                     uint32_t& sectorsPerTrack) {
    CalculateLBAGeometry(size, cylinders, heads, sectorsPerTrack);
}

void FindBlockFactories(const ImageParam& param, api::ICompressFactory** compress,
                        api::ICryptFactory** crypt, api::IHashFactory** hash) {
    *compress = param.compress;
    *crypt = param.crypt;
    *hash = nullptr;
    // Factories given directly in the parameters win, and the registry only fills the gaps. The
    // hash factory has no parameter of its own here and stays null without a registry, which makes
    // opening and creating fail with kErrNoHash.
    if (param.registry != nullptr) {
        if (*compress == nullptr) {
            *compress = param.registry->Query<api::ICompressFactory>(api::kSvcCompressFactory);
        }
        if (*crypt == nullptr) {
            *crypt = param.registry->Query<api::ICryptFactory>(api::kSvcCryptFactory);
        }
        *hash = param.registry->Query<api::IHashFactory>(api::kSvcHashFactory);
    }
}

Result ReplaceBlockKey(api::IMemoryManager* mm, const void* password, uint32_t passwordLength,
                       uint8_t** key, uint32_t* keyLength) {
    if (password == nullptr || passwordLength == 0) {
        password = GetImageSettings().defaultKeyText;
        passwordLength = GetImageSettings().defaultKeyTextLength;
    }
    // The copy is complete before the old key is touched. If memory runs out the old key stays in
    // use, and the password may even point into it.
    auto* copy = static_cast<uint8_t*>(mm->Malloc(passwordLength, uint32_t{0}));
    if (copy == nullptr) {
        return api::kErrNoMemory;
    }
    std::memcpy(copy, password, passwordLength);
    if (*key != nullptr) {
        std::memset(*key, 0, *keyLength);
        mm->Free(*key);
    }
    *key = copy;
    *keyLength = passwordLength;
    return api::kOk;
}

// Every argument may be null, so this also serves an object whose opening stopped halfway. The
// store must be gone by then, since it and its block object use the same providers.
void ReleaseBlockServices(api::IMemoryManager* mm, uint8_t* key, uint32_t keyLength,
                          api::ICompress* compress, api::ICrypt* crypt, api::IHash* hash) {
    if (key != nullptr) {
        std::memset(key, 0, keyLength);
        mm->Free(key);
    }
    if (compress != nullptr) {
        compress->Destroy();
    }
    if (crypt != nullptr) {
        crypt->Destroy();
    }
    if (hash != nullptr) {
        hash->Destroy();
    }
}

ImDiskZove::ImDiskZove(const ImageParam& param) : ImDisk(param) {
    FindBlockFactories(param, &m_pCompressFactory, &m_pCryptFactory, &m_pHashFactory);
}

ImDiskZove::~ImDiskZove() {
    m_pMemMgr->Free(m_pInfo);
    ReleaseBlockServices(m_pMemMgr, m_pKey, m_keyLength, m_pCompress, m_pCrypt, m_pHash);
}

ImExtentZove* ImDiskZove::GetStore() const {
    return static_cast<ImExtentZove*>(GetExtent(0));
}

uint64_t ImDiskZove::GetExtentSize(uint32_t index) {
    return index == 0 && GetStore() != nullptr ? GetStore()->GetCapacity() : 0;
}

uint32_t ImDiskZove::GetSectorSize() {
    return m_pInfo != nullptr ? GetDiskInfo()->sectorSize : 512;
}

void ImDiskZove::GetGeometry(uint64_t& cylinders, uint32_t& heads, uint32_t& sectorsPerTrack) {
    cylinders = 0;
    heads = 0;
    sectorsPerTrack = 0;
    if (m_pInfo != nullptr) {
        CalculateLBAGeometry(GetDiskInfo()->totalSectors, cylinders, heads, sectorsPerTrack);
    }
}

void ImDiskZove::GetUuid(uint8_t uuid[16]) {
    // Without an information record the result is all zeros and not left unset, so the caller need
    // not know whether the image is open.
    if (m_pInfo != nullptr) {
        std::memcpy(uuid, GetDiskInfo()->guid, 16);
    } else {
        std::memset(uuid, 0, 16);
    }
}

void ImDiskZove::GetFormatInfo(FormatInfo* info, bool) {
    if (info == nullptr) {
        return;
    }
    std::memset(info, 0, sizeof *info);
    if (m_pInfo == nullptr) {
        return;
    }
    const ZOVE_DiskInfo* d = GetDiskInfo();
    ZoveFormatInfo z = {};
    std::memcpy(z.id, d->guid, 16);
    z.sectorSize = d->sectorSize;
    z.blockSize = d->blockSize;
    z.compressId = d->compressType;
    z.compressLevel = d->compressLevel;
    z.cipherWord = d->cryptType;
    std::memcpy(info, &z, sizeof z);
}

IMultiPartFile* ImDiskZove::GetFileEx(uint32_t index) {
    // Number 0 is the image's main file and extents count from 1. The store works in the main file
    // too, so numbers 0 and 1 lead to the same file object once the image is open.
    if (index == 0) {
        return m_pFile;
    }
    ImExtent* extent = GetExtent(index - 1);
    return extent != nullptr ? extent->GetFile() : nullptr;
}

Result ImDiskZove::CopyKey(const void* password, uint32_t passwordLength) {
    Result r = ReplaceBlockKey(m_pMemMgr, password, passwordLength, &m_pKey, &m_keyLength);
    return r == api::kOk ? r : ImBase::Report(r, kSource, __LINE__);
}

Result ImDiskZove::MakeCompressor(uint32_t id, uint32_t level) {
    if (m_pCompressFactory == nullptr ||
        m_pCompressFactory->CreateProvider(id, &m_pCompress) != 0 || m_pCompress == nullptr) {
        // A failed creation may leave the pointer in any state. It is set to null so that the
        // destructor does not destroy a provider that does not exist.
        m_pCompress = nullptr;
        return ImBase::Report(kErrCompression, kSource, __LINE__);
    }
    if (m_pCompress->SetCompressLevel(level) != 0) {
        return ImBase::Report(kErrCompression, kSource, __LINE__);
    }
    return api::kOk;
}

// Reads the record at the start of the file in two steps, the frame for its size and then the
// rest, and keeps it in m_pInfo only after every check has passed. The cipher's key blob lies
// behind the fixed part of the same allocation.
Result ImDiskZove::ReadInfo(IMultiPartFile* file) {
    uint8_t frame[kBlockFrameSize];
    size_t done = 0;
    Result r = file->ReadBytes(0, frame, sizeof frame, &done, 0);
    if (r != api::kOk) {
        return ImBase::Report(r, kSource, __LINE__);
    }
    if (done != sizeof frame || LoadLe32(frame) != kZoveInfoMagic || LoadLe32(frame + 8) != 1) {
        return api::kErrNotImplemented;  // not a zove file; unreported
    }
    const uint32_t allocated = LoadLe32(frame + 4);
    const uint32_t used = LoadLe32(frame + 16);
    // The body checksum covers `used` bytes from offset 32, all of them
    // inside the record.
    if (allocated < kZoveInfoBody || used < kZoveInfoMinUsed || allocated < used ||
        uint64_t{used} + 32 > allocated || allocated > kMaxInfoSize) {
        return ImBase::Report(kErrDamaged, kSource, __LINE__);
    }
    auto* info = static_cast<uint8_t*>(m_pMemMgr->Malloc(allocated, uint32_t{0}));
    if (info == nullptr) {
        return ImBase::Report(api::kErrNoMemory, kSource, __LINE__);
    }
    std::memcpy(info, frame, sizeof frame);
    r = file->ReadBytes(sizeof frame, info + sizeof frame, allocated - sizeof frame, &done, 0);
    if (r == api::kOk && done != allocated - sizeof frame) {
        r = kErrDamaged;  // the file ends inside the record
    }
    if (r == api::kOk && !CheckBlockCrc(nullptr, info, allocated, true)) {
        r = kErrChecksum;
    }
    const auto* d = reinterpret_cast<const ZOVE_DiskInfo*>(info);
    if (r == api::kOk && d->version == 0) {
        r = kErrRecordVersion;
    }
    // The blob length comes from the file and is later passed to the cipher together with a
    // pointer into this buffer. The record's used size limits it, and the test on used above keeps
    // this subtraction from going below zero.
    if (r == api::kOk && d->keyBlobLength > used - kZoveInfoMinUsed) {
        r = kErrDamaged;
    }
    if (r != api::kOk) {
        m_pMemMgr->Free(info);
        return ImBase::Report(r, kSource, __LINE__);
    }
    m_pInfo = info;
    return api::kOk;
}

Result ImDiskZove::OpenInternal(IMultiPartFile* file, uint32_t, const void* password,
                                uint32_t passwordLength) {
    if (file == nullptr) {
        return ImBase::Report(api::kErrInvalid, kSource, __LINE__);
    }
    // The magic first: a file of another format must stay "not this
    // format" whatever the services, so that probing goes on.
    Result r = ReadInfo(file);
    if (r != api::kOk) {
        return r;
    }
    if (m_pHashFactory == nullptr) {
        return ImBase::Report(kErrNoHash, kSource, __LINE__);
    }
    r = CopyKey(password, passwordLength);
    if (r != api::kOk) {
        return r;
    }
    const ZOVE_DiskInfo* d = GetDiskInfo();
    if (d->compressType != 0) {
        r = MakeCompressor(d->compressType, d->compressLevel);
        if (r != api::kOk) {
            return ImBase::Report(r, kSource, __LINE__);
        }
    }
    if (d->cryptType != 0) {
        if (m_pCryptFactory == nullptr ||
            m_pCryptFactory->CreateProvider(d->cryptType, &m_pCrypt) != api::kOk ||
            m_pCrypt == nullptr) {
            m_pCrypt = nullptr;
            return ImBase::Report(kErrCipher, kSource, __LINE__);
        }
        // The blob sits right behind the fixed part of the information record and is handed to the
        // provider with the caller's key. Any failure here is reported as kErrCipher and the image
        // is not opened.
        if (d->keyBlobLength != 0 &&
            m_pCrypt->SetBlobKey(m_pKey, m_keyLength, m_pInfo + kZoveInfoBody, d->keyBlobLength) !=
                api::kOk) {
            return ImBase::Report(kErrCipher, kSource, __LINE__);
        }
    }
    // Records other writers put before the table are skipped, each by its
    // own allocated size; one shorter than a frame would never move on.
    uint64_t region = d->allocated;
    // Walks from record to record until the table's magic is found. With an information record of
    // 4096 bytes and one foreign record of 8192, the table is found at 12288. The walk ends even
    // without a table, because each step moves forward and a read at the file's end comes back
    // short.
    for (;;) {
        uint8_t frame[kBlockFrameSize];
        size_t done = 0;
        r = file->ReadBytes(region, frame, sizeof frame, &done, 0);
        if (r != api::kOk) {
            return ImBase::Report(r, kSource, __LINE__);
        }
        if (done != sizeof frame) {
            return ImBase::Report(kErrDamaged, kSource, __LINE__);
        }
        if (LoadLe32(frame) == kZoveTableMagic) {
            break;
        }
        const uint32_t step = LoadLe32(frame + 4);
        if (step < kBlockFrameSize) {
            return ImBase::Report(kErrDamaged, kSource, __LINE__);
        }
        region += step;
    }
    // The mode follows from how the file itself was opened, not from a parameter, and both the
    // store and the commit test it.
    m_mode = (file->GetMode() & api::kFileWrite) != 0 ? kModeWritable : kModeReadOnly;
    if (m_pLog != nullptr) {
        m_pLog->Trace(api::kLogInfo, 4, "Zove::OpenInternal flags 0x%x mode 0x%x\n", d->flags,
                      m_mode);
    }
    r = ReallocateExtents(1);
    if (r != api::kOk) {
        return ImBase::Report(r, kSource, __LINE__);
    }
    auto* extent = api::MemNew<ImExtentZove>(m_pMemMgr, this, m_pMemMgr, m_pLog, m_pCompress,
                                             m_pCrypt, d->compressType, d->cryptType);
    if (extent == nullptr) {
        return ImBase::Report(api::kErrNoMemory, kSource, __LINE__);
    }
    r = extent->Open(file, region, m_mode, d);
    if (r == api::kOk) {
        r = SetExtent(extent);
    }
    // A failed open closes the extent, which deletes it, but leaves the file alone: m_pFile is set
    // only at the very end, and until then the file belongs to the caller.
    if (r != api::kOk) {
        extent->Close(false);
        return ImBase::Report(r, kSource, __LINE__);
    }
    m_pFile = file;
    return api::kOk;
}

Result ImDiskZove::CreateInternal(const char* path, uint32_t flags, const void* password,
                                  uint32_t passwordLength, ImDisk* parent, const char* parentPath,
                                  ImageCreationInfo* info) {
    if (path == nullptr || info == nullptr || parent != nullptr || parentPath != nullptr ||
        info->size == 0) {
        return ImBase::Report(api::kErrInvalid, kSource, __LINE__);
    }
    ZoveFormatInfo z;
    std::memcpy(&z, &info->format, sizeof z);
    auto* record = static_cast<uint8_t*>(m_pMemMgr->Malloc(4096, api::kMallocZero));
    if (record == nullptr) {
        return ImBase::Report(api::kErrNoMemory, kSource, __LINE__);
    }
    m_pInfo = record;
    auto* d = reinterpret_cast<ZOVE_DiskInfo*>(m_pInfo);
    d->used = kZoveInfoMinUsed;
    d->allocated = 4096;
    if (z.sectorSize != 0 && !CheckSectorSize(z.sectorSize)) {
        return ImBase::Report(api::kErrInvalid, kSource, __LINE__);
    }
    if (z.blockSize != 0 && !CheckBlockSize(z.blockSize)) {
        return ImBase::Report(api::kErrInvalid, kSource, __LINE__);
    }
    d->sectorSize = z.sectorSize != 0 ? z.sectorSize : 512;
    d->blockSize = z.blockSize != 0 ? z.blockSize : kDefaultBlockSize;
    // The size is in sectors and must be a whole number of blocks. With the defaults a block has
    // 1024 sectors, so 16384 is accepted and 16385 is not. The first test also protects the last
    // one, where a block smaller than a sector would give a division by zero.
    if (d->blockSize < d->sectorSize || info->size < kMinimumSectors ||
        info->size % (d->blockSize / d->sectorSize) != 0) {
        return ImBase::Report(api::kErrInvalid, kSource, __LINE__);
    }
    d->totalSectors = info->size;
    std::memcpy(d->guid, z.id, 16);
    if (m_pHashFactory == nullptr) {
        return ImBase::Report(kErrNoHash, kSource, __LINE__);
    }
    Result r = api::kOk;
    if (z.compressId != 0) {
        r = MakeCompressor(z.compressId, z.compressLevel);
        if (r != api::kOk) {
            return ImBase::Report(r, kSource, __LINE__);
        }
        d->compressType = z.compressId;
        d->compressLevel = z.compressLevel;
    }
    r = CreateImageFileEx(m_pMemMgr, m_param.log, m_param.fileIo, path,
                          (flags & 0x2000) != 0 ? kPassThrough : 0, &m_pFile);
    if (r != api::kOk) {
        m_pFile = nullptr;
        return ImBase::Report(r, kSource, __LINE__);
    }
    // Until the store is made, a failure leaves no file behind.
    m_pFile->SetDeleteOnExit(true);
    uint64_t created = 0;
    uint64_t modified = 0;
    uint64_t accessed = 0;
    r = m_pFile->GetTimes(&created, &modified, &accessed);
    if (r != api::kOk) {
        return ImBase::Report(r, kSource, __LINE__);
    }
    if (m_pLog != nullptr) {
        m_pLog->Trace(api::kLogTrace, 6, "md_time 0x%llx\n",
                      static_cast<unsigned long long>(modified));
    }
    if (z.cipherWord != 0) {
        if (m_pCryptFactory == nullptr ||
            m_pCryptFactory->CreateProvider(z.cipherWord, &m_pCrypt) != api::kOk ||
            m_pCrypt == nullptr) {
            m_pCrypt = nullptr;
            return ImBase::Report(kErrCipher, kSource, __LINE__);
        }
        if ((password == nullptr || passwordLength == 0) && m_pLog != nullptr) {
            m_pLog->Trace(api::kLogTrace, 6, "no key given: the default key is used\n");
        }
        r = CopyKey(password, passwordLength);
        if (r != api::kOk) {
            return r;
        }
        // The provider draws the data key from the system's generator; the
        // seed is drawn the same way so that nothing guessable goes in, and
        // without it there is no image.
        uint32_t seed = 0;
        if (!DrawRandom(&seed, sizeof seed)) {
            return ImBase::Report(kErrCipher, kSource, __LINE__);
        }
        uint32_t blob = 0;
        // The blob's length is asked for first with a null buffer, then the record is enlarged and
        // the blob is fetched into it. A length of zero or above kVvhdMaxKeyBlob is refused before
        // it is used for an allocation.
        if (m_pCrypt->GenKey(m_pKey, m_keyLength, 0, seed) != api::kOk ||
            m_pCrypt->GetBlobKey(nullptr, 0, &blob) != api::kOk || blob == 0 ||
            blob > kVvhdMaxKeyBlob) {
            return ImBase::Report(kErrCipher, kSource, __LINE__);
        }
        // A 4096-byte record may be too small for the blob, so a new one is allocated at the
        // rounded size of both and the fixed part is copied. The old one is freed, so d must be
        // pointed at the new buffer before it is used again.
        const uint32_t size = uint32_t(RoundUp4K(uint64_t{kZoveInfoBody} + blob));
        auto* bigger = static_cast<uint8_t*>(m_pMemMgr->Malloc(size, api::kMallocZero));
        if (bigger == nullptr) {
            return ImBase::Report(api::kErrNoMemory, kSource, __LINE__);
        }
        std::memcpy(bigger, m_pInfo, kZoveInfoBody);
        m_pMemMgr->Free(m_pInfo);
        m_pInfo = bigger;
        d = reinterpret_cast<ZOVE_DiskInfo*>(m_pInfo);
        uint32_t got = 0;
        if (m_pCrypt->GetBlobKey(m_pInfo + kZoveInfoBody, blob, &got) != api::kOk || got != blob) {
            return ImBase::Report(kErrCipher, kSource, __LINE__);
        }
        d->cryptType = z.cipherWord;
        d->keyBlobLength = blob;
        d->used = kZoveInfoMinUsed + blob;
        d->allocated = size;
    } else {
        r = CopyKey(password, passwordLength);
        if (r != api::kOk) {
            return r;
        }
    }
    d->creationTime = created;
    bool zeroId = true;
    for (int i = 0; i < 8; ++i) {
        zeroId = zeroId && d->guid[i] == 0;
    }
    if (zeroId) {
        generate_id(created, d->guid);
    }
    d->magic = kZoveInfoMagic;
    d->recordVersion = 1;
    d->version = 1;
    d->flags = 0;
    r = CalcBlockCrc(nullptr, m_pInfo, d->allocated, true);
    if (r != api::kOk) {
        return ImBase::Report(r, kSource, __LINE__);
    }
    // Marked until this object closes the image: a file never closed
    // cleanly fails its checksum.
    d->headerCrc = 0xFFFFFFFF;
    m_dirty = true;
    size_t done = 0;
    r = m_pFile->WriteBytes(0, m_pInfo, d->allocated, &done, 0);
    if (r != api::kOk) {
        return ImBase::Report(r, kSource, __LINE__);
    }
    m_mode = kModeWritable;
    auto* extent = api::MemNew<ImExtentZove>(m_pMemMgr, this, m_pMemMgr, m_pLog, m_pCompress,
                                             m_pCrypt, d->compressType, d->cryptType);
    if (extent == nullptr) {
        return ImBase::Report(api::kErrNoMemory, kSource, __LINE__);
    }
    // The table region starts directly behind the information record. That record must have its
    // final size by now, since the store keeps the pointer d and offsets derived from this
    // position.
    r = extent->Create(m_pFile, d->allocated, d);
    if (r == api::kOk) {
        r = ReallocateExtents(1);
    }
    if (r == api::kOk) {
        r = SetExtent(extent);
    }
    // The store is closed here because the disk object has not taken it over yet. The file stays
    // in m_pFile with its delete mark set, and the later close removes it.
    if (r != api::kOk) {
        extent->Close(false);
        return ImBase::Report(r, kSource, __LINE__);
    }
    m_pFile->SetDeleteOnExit(false);
    return api::kOk;
}

Result ImDiskZove::_InternalCommit(bool commit) {
    ImExtentZove* store = GetStore();
    // A commit on a read-only image, or on one without a store, counts as done and is not an
    // error.
    if (store == nullptr || !commit || (m_mode & api::kFileWrite) == 0) {
        return api::kOk;
    }
    Result r = store->Flush(true);
    return r == api::kOk ? r : ImBase::Report(r, kSource, __LINE__);
}

// The order is fixed: commit the store, validate the information record, close the store, close
// the file. The closing steps run even after an error, and the first error is the one returned.
Result ImDiskZove::CloseInternal(bool) {
    Result first = api::kOk;
    ImExtentZove* store = GetStore();
    if (m_pInfo != nullptr && m_pFile != nullptr && store != nullptr &&
        (m_mode & api::kFileWrite) != 0) {
        first = _InternalCommit(true);
        // CreateInternal sets m_dirty when it writes the record with the blank checksum. If the
        // commit has failed, this step is left out and the file keeps the mark that makes ReadInfo
        // refuse it.
        if (first == api::kOk && m_dirty) {
            // The valid checksum makes the new image usable: the store it
            // describes goes to the medium first.
            auto* d = reinterpret_cast<ZOVE_DiskInfo*>(m_pInfo);
            uint64_t modified = 0;
            first = m_pFile->Flush(0);
            if (first == api::kOk) {
                // The time is read after the flush, so it includes the writes of the store. It
                // lies inside the checksummed record and must be filled in before the checksum is
                // computed.
                first = m_pFile->GetTimes(nullptr, &modified, nullptr);
            }
            if (first == api::kOk) {
                d->modificationTime = modified;
                first = CalcBlockCrc(nullptr, m_pInfo, d->allocated, true);
            }
            if (first == api::kOk) {
                size_t done = 0;
                first = m_pFile->WriteBytes(0, m_pInfo, d->allocated, &done, 0);
            }
            if (first == api::kOk) {
                first = m_pFile->Flush(0);
            }
            if (first != api::kOk) {
                ImBase::Report(first, kSource, __LINE__);
            }
        }
    }
    if (store != nullptr) {
        Result r = store->Close(false);
        // Close has deleted the store, so its slot is emptied at once. GetStore then returns null,
        // and nobody reaches the dead object through the extent list.
        m_ppExtents[0] = nullptr;
        if (r != api::kOk && first == api::kOk) {
            first = ImBase::Report(r, kSource, __LINE__);
        }
    }
    // The file is this object's once it is kept: a failed open leaves it
    // to the caller, a failed create to this close (it is then deleted).
    if (m_pFile != nullptr) {
        Result r = m_pFile->Close();
        m_pFile = nullptr;
        if (r != api::kOk && first == api::kOk) {
            first = ImBase::Report(r, kSource, __LINE__);
        }
    }
    m_dirty = false;
    return first;
}

Result ImDiskZove::IoControlInternal(uint32_t code, const void* in, uint32_t inLength, void* out,
                                     uint32_t outLength, size_t* returned) {
    // Codes this class does not know are turned down without a report, so that the caller can tell
    // an unserved code from a failed request. This is also why GetBlock turns that same code into
    // kErrNotSupported.
    if (code != kZoveGetBlock && code != kZoveSaveBlock && code != kZoveListBlocks) {
        return api::kErrNotImplemented;
    }
    if (returned != nullptr) {
        *returned = 0;
    }
    ImExtentZove* store = GetStore();
    if (store == nullptr) {
        return ImBase::Report(api::kErrInvalid, kSource, __LINE__);
    }
    constexpr uint32_t kAddress = sizeof(DedupBlockAddress);
    if (code == kZoveListBlocks) {
        if (in == nullptr || inLength < 8 || out == nullptr || outLength < kAddress) {
            return ImBase::Report(api::kErrInvalid, kSource, __LINE__);
        }
        uint64_t first = 0;
        // The input is the zero-based index of the first entry, copied out because the caller's
        // buffer need not be aligned. Entry numbers in the results are one higher.
        std::memcpy(&first, in, 8);
        std::memset(out, 0, outLength);
        uint32_t filled = 0;
        Result r = store->EnumBlocks(first, static_cast<DedupBlockAddress*>(out),
                                     outLength / kAddress, &filled);
        // Reaching the end of the table still delivers entries: with 10 records and room for 16
        // addresses, the call returns kErrStoreFull and the size of 10 addresses. Any other error
        // reports zero bytes.
        if (returned != nullptr) {
            *returned = r == api::kOk || r == kErrStoreFull ? size_t{filled} * kAddress : 0;
        }
        return r;
    }
    if (in == nullptr || inLength < kAddress || out == nullptr || outLength < kAddress) {
        return ImBase::Report(api::kErrInvalid, kSource, __LINE__);
    }
    const auto* a = static_cast<const DedupBlockAddress*>(in);
    auto* o = static_cast<DedupBlockAddress*>(out);
    Result r = api::kOk;
    if (code == kZoveGetBlock) {
        // The same choice of buffer as in GetBlock, repeated here so that the tests below apply to
        // the buffer that will really be filled.
        const void* buffer = o->buffer != nullptr ? o->buffer : a->buffer;
        const uint32_t length = o->buffer != nullptr ? o->bufferLength : a->bufferLength;
        if (a->flags > 3 || buffer == nullptr || length <= 95) {
            return ImBase::Report(api::kErrInvalid, kSource, __LINE__);
        }
        r = store->GetBlock(a, o);
    } else {
        if ((m_mode & api::kFileWrite) == 0) {
            return ImBase::Report(api::kErrReadOnly, kSource, __LINE__);
        }
        // Saving accepts fewer flag values than reading and takes its data from the input address
        // alone. The buffer must have at least 96 bytes, even if the key stands for less data.
        if (a->flags >= 2 || a->buffer == nullptr || a->bufferLength <= 95) {
            return ImBase::Report(api::kErrInvalid, kSource, __LINE__);
        }
        r = store->SaveBlock(a, o);
    }
    if (r != api::kOk) {
        return ImBase::Report(r, kSource, __LINE__);
    }
    if (returned != nullptr) {
        *returned = 8;
    }
    return api::kOk;
}

void ImDiskZove::TraceFormatInfo() {
    if (m_pLog == nullptr) {
        return;
    }
    m_pLog->Trace(api::kLogInfo, 4, "ZOVE DiskInfo (%u bytes)", kZoveInfoBody);
    // The heading is traced even when there is no information record; the fields follow only if
    // there is one.
    if (m_pInfo == nullptr) {
        return;
    }
    const ZOVE_DiskInfo* d = GetDiskInfo();
    GUID guid;
    std::memcpy(&guid, d->guid, sizeof guid);
    char text[40] = {};
    uuid2str(&guid, text);
    m_pLog->Trace(api::kLogInfo, 4, "Guid:                         %s", text);
    m_pLog->Trace(api::kLogInfo, 4, "CreationTime:                 0x%016llx",
                  static_cast<unsigned long long>(d->creationTime));
    m_pLog->Trace(api::kLogInfo, 4, "ModificationTime:             0x%016llx",
                  static_cast<unsigned long long>(d->modificationTime));
    m_pLog->Trace(api::kLogInfo, 4, "TotalSectors:                 0x%016llx",
                  static_cast<unsigned long long>(d->totalSectors));
    m_pLog->Trace(api::kLogInfo, 4, "Version:                      0x%08x", d->version);
    m_pLog->Trace(api::kLogInfo, 4, "SectorSize:                   0x%08x", d->sectorSize);
    m_pLog->Trace(api::kLogInfo, 4, "BlockSize:                    0x%08x", d->blockSize);
    m_pLog->Trace(api::kLogInfo, 4, "CompressType:                 0x%08x", d->compressType);
    m_pLog->Trace(api::kLogInfo, 4, "CryptType:                    0x%08x", d->cryptType);
}

// ---- single records -------------------------------------------------------------

Result UnpackZoveBlock(const ImageParam* param, const void* key, uint32_t keyLength,
                       const void* record, uint32_t recordLength, const uint8_t* expectedKey,
                       void* output, uint32_t outputLength, uint32_t* dataLength) {
    if (param == nullptr || param->memoryManager == nullptr || record == nullptr ||
        expectedKey == nullptr || output == nullptr) {
        return api::kErrInvalid;
    }
    api::ILog* log = nullptr;
    // This function runs without an image object, so it makes its own log and releases it at the
    // end. If that fails, work goes on without messages.
    if (param->log != nullptr && param->log->CreateLog("imagemgm", &log) != 0) {
        log = nullptr;
    }
    // The services are copied so that the log can be exchanged without changing the caller's
    // parameters.
    ImageParam services = *param;
    services.log = log;
    Result r = api::kOk;
    const auto* rec = static_cast<const uint8_t*>(record);
    if (param->registry == nullptr ||
        param->registry->QueryInterface(api::kSvcHashFactory) == nullptr) {
        r = Report(log, kErrNoHash, __LINE__);
    } else if (recordLength < kVvhdBlockHeaderSize) {
        r = Report(log, api::kErrInvalid, __LINE__);
    } else if (!CheckBlockCrc(nullptr, rec, recordLength, true)) {
        r = Report(log, kErrChecksum, __LINE__);
    } else {
        const uint64_t whole = uint64_t{LoadLe32(rec + kVbdUsed)} + 32;
        const uint32_t allocated = LoadLe32(rec + kVbdAllocated);
        // The order of the tests matters here too. The record must lie inside the given length and
        // be long enough for header and extension before the block size is read from the
        // extension. That size must fit the output buffer, since the record is unpacked to a full
        // block.
        if (LoadLe32(rec) != kVvhdBlockMagic || allocated < kVvhdBlockHeaderSize ||
            allocated < whole - 32 || std::memcmp(rec + kVbdKey, expectedKey, kDedupKeySize) != 0 ||
            recordLength < whole || LoadLe32(rec + kVbdExtLength) < kVvhdExtensionSize ||
            whole < kVvhdBlockHeaderSize + kVvhdExtensionSize ||
            outputLength < LoadLe32(rec + kVbdExtBlockSize)) {
            r = Report(log, api::kErrInvalid, __LINE__);
        }
    }
    if (r == api::kOk) {
        // Without a key the default from the image settings is used, the same rule as in
        // ReplaceBlockKey, so a record from an image created without a password opens here as
        // well.
        if (key == nullptr || keyLength == 0) {
            key = GetImageSettings().defaultKeyText;
            keyLength = GetImageSettings().defaultKeyTextLength;
        }
        r = UnpackVvhdBlock(&services, key, keyLength, record, recordLength, output, outputLength,
                            dataLength);
        if (r != api::kOk) {
            Report(log, r, __LINE__);
        }
    }
    if (log != nullptr) {
        log->Release();
    }
    return r;
}

}  // namespace imagemgm
