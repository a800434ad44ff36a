// The NTFS driver's place for the block journal: the first run of
// $LogFile's data, and while $LogFile moves its new place too. A clean
// journal gives Windows back the empty log it expects; an empty log found
// at mount becomes an empty journal at the first transaction.
#include <algorithm>
#include <cstring>

#include "vozd/src/ntfs/attrib.h"
#include "vozd/src/ntfs/frecord.h"
#include "vozd/src/ntfs/ntfs_fs.h"
#include "vozd/src/ntfs/ondisk.h"

namespace VOZD {

namespace {

// Short names for the journal's own flag bits, which live in m_Jnl.flags and steer the methods
// below.
constexpr uint32_t kJnlMagic = CBlockJournal::kMagic;
constexpr uint64_t kJnlInvalid = CBlockJournal::kInvalid;
constexpr uint64_t kJnlSwapped = CBlockJournal::kSwapped;
// Set while the header exists in memory but $LogFile has not been turned into a journal.
// JnlWriteBytes or JnlTakeOver clears it, and JnlClose leaves $LogFile alone while it is still
// set.
constexpr uint64_t kJnlFresh = CBlockJournal::kFresh;
// Marks a transaction that has begun but written nothing. The first JnlWriteBytes clears it; if it
// is still set at the end or abort, there is nothing to commit or drop.
constexpr uint64_t kJnlEmptyTx = CBlockJournal::kBegun;
constexpr uint64_t kJnlUnusable = CBlockJournal::kUnusable;
// The smallest block list: its header and one entry.
constexpr uint32_t kMinList = 0x30;

void TraceGeometry(api::IBaseLog* log, const JournalHeader& h) {
    if (log != nullptr)
        log->Trace(8, 4, "[%llx - %llx) sz=%llx, blhdr=%x, jhdr=%x",
                   static_cast<unsigned long long>(h.start), static_cast<unsigned long long>(h.end),
                   static_cast<unsigned long long>(h.size), h.blhdrSize, h.jhdrSize);
}

}  // namespace

// Equal start and end mean there are no lists to replay. With no header loaded the answer is also
// true, so callers that need a journal must test the header themselves, as JnlCreate does.
bool CFileSystemNtfs::JnlIsClean() const {
    return m_Jnl.header == nullptr || m_Jnl.hdr.start == m_Jnl.hdr.end;
}

// ---------------------------------------------------------------------------
// Opening

Result CFileSystemNtfs::JnlInit(CAttribute* logData) {
    // Finds the journal's area and decodes the header there. A usable header is kept; anything
    // else is replaced in memory by a fresh one, still with success, and nothing is written to the
    // device here.
    api::IBaseLog* log = GetLog();
    m_Jnl.Attach(this, m_pDevice, GetMemMgr(), log);
    m_Jnl.flags = 0;
    m_JournalActive = false;
    const uint32_t t = m_pTime != nullptr ? uint32_t(uint64_t(m_pTime->Time()) >> 10) : 0;
    uint32_t lcn = 0, length = 0;
    // Only the run at the start of the data is used, because the journal is addressed as one
    // unbroken range of the device. A hole has no clusters behind it, so it cannot hold one.
    if (logData == nullptr || logData->Runs() == nullptr ||
        !logData->Runs()->LookupEntry(0, &lcn, &length) || lcn == kLcnHole || length == 0)
        return NTFS_FAIL(log, api::kErrNotRecognised);
    m_JnlOffset = uint64_t{lcn} << m_ClusterBits;
    const uint64_t runBytes = uint64_t{length} << m_ClusterBits;
    // The area is kept in 32 bits. A run of 0x100000 clusters of 4 KiB is 0x100000000 bytes, which
    // would be cut to 0, so it becomes 0x80000000 instead.
    m_JnlArea = runBytes >= (uint64_t{1} << 32) ? 0x80000000u : uint32_t(runBytes);
    // The area never reaches past the volume.
    if (m_JnlOffset >= m_VolumeBytes)
        return NTFS_FAIL(log, api::kErrInconsistent);
    if (m_JnlOffset + m_JnlArea > m_VolumeBytes)
        m_JnlArea = uint32_t(m_VolumeBytes - m_JnlOffset);
    // JnlCreate divides the block size by the sector size and gives the header a whole block, so a
    // block smaller than a sector would break its sums.
    if (m_JnlArea < 4 * m_BlockSize || m_BlockSize < m_SectorSize)
        return NTFS_FAIL(log, api::kErrInconsistent);
    m_Jnl.blockSize = m_BlockSize;
    m_Jnl.headerBytes = m_SectorSize;
    GetMemMgr()->Free(m_Jnl.header);
    m_Jnl.header = static_cast<uint8_t*>(GetMemMgr()->Malloc(m_SectorSize, api::kMallocZero));
    if (m_Jnl.header == nullptr)
        return NTFS_FAIL(log, api::kErrNoMemory);
    Result r = m_pDevice->ReadBytes(m_JnlOffset, m_Jnl.header, m_SectorSize, 0);
    if (r != 0)
        return NTFS_FAIL(log, r);
    JournalHeader& h = m_Jnl.hdr;
    bool swapped = false;
    uint32_t computed = 0;
    const bool known =
        CBlockJournal::DecodeHeader(m_Jnl.header, &h, &swapped, &computed) && h.magic == kJnlMagic;
    if (known) {
        if (swapped)
            m_Jnl.flags |= kJnlSwapped;
        if (log != nullptr) {
            log->Trace(8, 4, "Journal header:");
            log->Trace(8, 6, "  magic:   %x (%c%c%c%c)", kJnlMagic, 'x', 'L', 'N', 'J');
            log->Trace(8, 6, "  endian:  %x", h.endian);
            log->Trace(8, 6, "  start:   %llx", static_cast<unsigned long long>(h.start));
            log->Trace(8, 6, "  end:     %llx", static_cast<unsigned long long>(h.end));
            log->Trace(8, 6, "  size:    %llx", static_cast<unsigned long long>(h.size));
            log->Trace(8, 6, "  blhdr:   %x", h.blhdrSize);
            log->Trace(8, 6, "  chksum:  %x", h.checksum);
            log->Trace(8, 6, "  jhdr:    %x", h.jhdrSize);
        }
        // The checksum is taken over the bytes as stored, and stored in the
        // writer's order.
        if (h.checksum != computed && log != nullptr)
            log->Trace(2, 0, "Warning: journal checksum is bad (%x != %x)", h.checksum, computed);
        // The size is cut before the checks below, so they judge the header against the real area.
        // With an area of 0x400000, a stored size of 0x800000 and an end of 0x500000, the end lies
        // past the cut size and the header is refused.
        if (h.size > m_JnlArea) {
            if (log != nullptr)
                log->Trace(2, 0, "Warning: truncate journal size %llx to %x",
                           static_cast<unsigned long long>(h.size), m_JnlArea);
            h.size = m_JnlArea;
        }
        // The order of the tests matters: jhdrSize < size comes before size - jhdrSize, so the
        // unsigned subtraction cannot wrap. Start and end may equal size, but never 0.
        const uint64_t size = h.size;
        // Lists live in [jhdr, size): a list header must fit there.
        const bool usable = size != 0 && h.start >= 1 && h.start <= size && h.end >= 1 &&
                            h.end <= size && h.jhdrSize >= m_SectorSize && h.jhdrSize < size &&
                            h.blhdrSize >= kMinList && h.blhdrSize <= size - h.jhdrSize;
        if (usable) {
            m_Jnl.NextSequence(t);
            TraceGeometry(log, h);
            return 0;
        }
        if (log != nullptr)
            log->Trace(2, 0, "Can't open journal: [start,end,size] looks bad [%llx, %llx, %llx]",
                       static_cast<unsigned long long>(h.start),
                       static_cast<unsigned long long>(h.end),
                       static_cast<unsigned long long>(size));
    }
    // Reached for an unknown magic as well as for bad geometry. The flags are assigned, not added,
    // so kJnlSwapped from a refused header is dropped; kJnlUnusable records that the magic was
    // right but the geometry was not.
    m_Jnl.FreshHeader(m_JnlArea, t);
    m_Jnl.flags = kJnlFresh | (known ? kJnlUnusable : 0);
    TraceGeometry(log, h);
    return 0;
}

// Works out the journal's geometry from its size and allocates the list header buffer. JnlInit
// must have run first. Only memory changes; the header reaches the disk with a later WriteHeader.
Result CFileSystemNtfs::JnlCreate() {
    api::IBaseLog* log = GetLog();
    if (m_Jnl.header == nullptr)
        return NTFS_FAIL(log, api::kErrInvalid);
    // An unreplayed journal keeps its geometry.
    if (!JnlIsClean())
        return NTFS_FAIL(log, api::kErrJournalNotEmpty);
    JournalHeader& h = m_Jnl.hdr;
    const uint64_t size = h.size;
    // The largest transaction is half the journal, at most 256 KiB. For a 4 MiB journal with 4 KiB
    // blocks that is 0x40000 bytes, or 64 blocks.
    const uint64_t trBytes = size / 2 < 0x40000 ? size / 2 : 0x40000;
    const uint32_t trBlocks = uint32_t(trBytes >> m_BlockBits);
    // Sixteen bytes for each sector of the largest transaction: 64 blocks of 8 sectors give 0x2000
    // bytes. The result is at least one block and is rounded up to whole blocks, which needs a
    // block size that is a power of two.
    uint64_t blhdr = uint64_t{trBlocks} * (m_BlockSize / m_SectorSize) * 16;
    if (blhdr < m_BlockSize)
        blhdr = m_BlockSize;
    blhdr = (blhdr + m_BlockSize - 1) & ~uint64_t(m_BlockSize - 1);
    // Lists of more than 0xFFFF slots cannot be counted in 16 bits.
    if (blhdr / 16 - 1 > 0xFFFF)
        blhdr = (uint64_t{0xFFFF} + 1) * 16 - m_BlockSize;
    // Rounds down, so a tail shorter than a block stays unused once h.size is set from this count.
    const uint32_t blocks = uint32_t(size >> m_BlockBits);
    m_Jnl.maxTransaction = trBlocks;
    m_Jnl.units = blocks;
    // A run stays shorter than the transaction buffer.
    m_Jnl.maxRunBytes = uint64_t{trBlocks} * m_BlockSize - 1;
    // Leaves room for a largest transaction plus four blocks. Six blocks give a transaction of 3
    // and fail, as 6 < 7; seven blocks also give 3 and pass this part.
    if (trBlocks < 2 || blocks < trBlocks + 4 ||
        blhdr + m_BlockSize * 2 > uint64_t{blocks} * m_BlockSize)
        return NTFS_FAIL(log, api::kErrInconsistent);
    h.blhdrSize = uint32_t(blhdr);
    h.jhdrSize = m_BlockSize;
    h.size = uint64_t{blocks} << m_BlockBits;
    // The header takes the first block, so lists start right after it, and equal values mark the
    // journal as empty.
    h.start = h.end = m_BlockSize;
    TraceGeometry(log, h);
    GetMemMgr()->Free(m_Jnl.blhdr);
    m_Jnl.blhdr = static_cast<uint8_t*>(GetMemMgr()->Malloc(size_t(blhdr), 0));
    if (m_Jnl.blhdr == nullptr)
        return NTFS_FAIL(log, api::kErrNoMemory);
    if (log != nullptr)
        log->Trace(8, 4, "JnlNtfs: use %x blocks of %x bytes", blocks, m_BlockSize);
    return 0;
}

// ---------------------------------------------------------------------------
// The journal's place

Result CFileSystemNtfs::JournalAreaIo(uint64_t pos, void* buffer, uint32_t length, bool write) {
    // Comparing the length with what is left after pos, instead of adding the two, keeps the test
    // right for values near the top of the range.
    if (pos > m_JnlArea || length > m_JnlArea - pos)
        return NTFS_FAIL(GetLog(), api::kErrInconsistent);
    // The write below goes straight to the device, so cached copies of the same bytes are dropped
    // first, at both places.
    if (write) {
        ForgetCachedBytes(m_JnlOffset + pos, length);
        if (m_JnlMirror != 0)
            ForgetCachedBytes(m_JnlMirror + pos, length);
    }
    Result r = write ? m_pDevice->WriteBytes(m_JnlOffset + pos, buffer, length, 0)
                     : m_pDevice->ReadBytes(m_JnlOffset + pos, buffer, length, 0);
    if (r == 0 && write && m_JnlMirror != 0)
        r = m_pDevice->WriteBytes(m_JnlMirror + pos, buffer, length, 0);
    // Counts only once JnlTakeOver has made the value nonzero; 0 means JnlClose must reset the
    // whole log. It grows even after a failed write, since part of it may have reached the disk. A
    // write of 0x3000 bytes at 0x1000 raises 0x200 to 0x4000.
    if (write && m_JnlDirtyEnd != 0 && pos + length > m_JnlDirtyEnd)
        m_JnlDirtyEnd = pos + length;
    return r == 0 ? r : NTFS_FAIL(GetLog(), r);
}

// The header sits at the very start of the area. m_JnlDirtyEnd is not touched here because
// JnlTakeOver starts it at one sector to cover the header. The second place is written only if the
// first write succeeded.
Result CFileSystemNtfs::JournalWriteHeader(const uint8_t* header, uint32_t length, uint32_t flags) {
    ForgetCachedBytes(m_JnlOffset, length);
    if (m_JnlMirror != 0)
        ForgetCachedBytes(m_JnlMirror, length);
    Result r = m_pDevice->WriteBytes(m_JnlOffset, header, length, flags);
    if (r == 0 && m_JnlMirror != 0)
        r = m_pDevice->WriteBytes(m_JnlMirror, header, length, flags);
    return r;
}

Result CFileSystemNtfs::JournalReadHome(uint64_t offset, void* buffer, uint32_t length) {
    return m_pDevice->ReadBytes(offset, buffer, length, 0);
}

// Home blocks bypass the cache too, so a cached copy is forgotten before the new bytes go out.
// Replay and ordinary flushes are treated alike.
Result CFileSystemNtfs::JournalWriteHome(uint64_t offset, const void* buffer, uint32_t length,
                                         bool /*replay*/) {
    ForgetCachedBytes(offset, length);
    return m_pDevice->WriteBytes(offset, buffer, length, 0);
}

bool CFileSystemNtfs::JournalHomeValid(uint64_t offset, uint32_t length) {
    // The backup boot sector lies past the volume's last cluster: its
    // block reaches the device's end.
    const uint64_t limit = std::max(m_VolumeBytes, m_DeviceBytes);
    return offset <= limit && length <= limit - offset;
}

// ---------------------------------------------------------------------------
// Blocks

// Whether `blocks` blocks, with the headers of their lists, fit between
// jhdr and size: every flush starts at the block size and never wraps.
static bool JnlFits(const CFileSystemNtfs* vol, uint64_t blocks) {
    const JournalHeader& hdr = vol->m_Jnl.hdr;
    // Two of the 16-byte slots in a list header do not count for blocks: 0x2000 bytes give 510.
    // The smallest header JnlInit accepts, 0x30, gives 1, so the division below never meets a
    // zero.
    const uint64_t perList = hdr.blhdrSize / 16 - 2;
    // One list more than the quotient, so an exact multiple is overestimated, never under. For 64
    // blocks of 4 KiB and a 0x2000 header this is 0x42000, and the journal's own header block is
    // added in the comparison.
    const uint64_t need = (blocks << vol->m_BlockBits) + (blocks / perList + 1) * hdr.blhdrSize;
    return need + vol->m_BlockSize <= hdr.size;
}

// Adds a change to the open transaction in four steps: turn a fresh log into a journal, make room
// by flushing, refuse what can never fit, then hand over to Write. The size checks come before
// Write, so a refused change adds nothing to the transaction.
Result CFileSystemNtfs::JnlWriteBytes(uint64_t offset, const void* data, uint32_t length) {
    api::IBaseLog* log = GetLog();
    CBlockJournal& j = m_Jnl;
    if ((j.flags & kJnlInvalid) != 0)
        return NTFS_FAIL(log, api::kErrInvalid);
    if ((j.flags & kJnlEmptyTx) != 0) {
        j.flags &= ~kJnlEmptyTx;
        if ((j.flags & kJnlFresh) != 0) {
            // $LogFile held an empty NTFS log: it becomes an empty journal.
            m_JournalActive = false;
            // The reset must come before the header, because it fills $LogFile and would wipe a
            // header already there. The journal is inactive meanwhile, and is switched on again
            // only when both steps succeed.
            Result r = ResetLog(nullptr);
            if (r == 0)
                r = j.WriteHeader(0);
            if (r != 0) {
                j.flags |= kJnlInvalid;
                return NTFS_FAIL(log, r);
            }
            j.flags &= ~(kJnlInvalid | kJnlFresh);
            m_JournalActive = true;
        }
    } else if (j.currentCount == 0) {
        // No blocks and no begun mark means that no transaction is open to take the write.
        return NTFS_FAIL(log, api::kErrInvalid);
    }
    // Reserves space for a largest transaction ahead of time. With 1024 units and a maximum of 64,
    // a flush comes once current and committed blocks reach 960. It is tried only when something
    // is committed, as nothing else can be freed.
    if (j.committedCount != 0 &&
        (j.currentCount + j.committedCount + j.maxTransaction >= j.units ||
         !JnlFits(this, uint64_t{j.currentCount} + j.committedCount + j.maxTransaction))) {
        // Only committed blocks go out: the open transaction stays whole.
        const Result r = JnlFlush();
        if (r != 0)
            return r;
    }
    // Counts the blocks the range touches, not just its length: 4 bytes at 0xFFE with 4 KiB blocks
    // touch blocks 0 and 0x1000, so 2. An empty range is counted as one byte, since otherwise the
    // last block could fall before the first.
    const uint64_t first = offset & ~uint64_t(m_BlockSize - 1);
    const uint64_t last = (offset + (length != 0 ? length : 1) - 1) & ~uint64_t(m_BlockSize - 1);
    const uint64_t touched = ((last - first) >> m_BlockBits) + 1;
    uint32_t n = length >> m_BlockBits;
    if (n == 0)
        n = 1;
    // The limit itself is refused: with a 64-block buffer, one write may touch at most 63 blocks.
    if (n >= j.maxTransaction || touched >= j.maxTransaction) {
        if (log != nullptr)
            log->Trace(2, 0, "Transaction too big: %x > tr buffer %x blocks", length,
                       j.maxTransaction);
        return NTFS_FAIL(log, api::kErrNotRecognised);
    }
    // Every touched block is counted as new, even one the transaction already holds, so the test
    // errs on the strict side. The flush above cannot help here, as the open transaction must stay
    // in one piece.
    if (touched + j.currentCount + 1 >= j.units || !JnlFits(this, touched + j.currentCount)) {
        if (log != nullptr)
            log->Trace(2, 0, "Transaction too big: %x + %x >= %x blocks", j.currentCount, length,
                       j.units - 1);
        return NTFS_FAIL(log, api::kErrNotRecognised);
    }
    return j.Write(offset, data, length, false);
}

Result CFileSystemNtfs::JnlReadBytes(uint64_t offset, void* buffer, uint32_t length) {
    return m_Jnl.Read(offset, buffer, length);
}

// ---------------------------------------------------------------------------
// Transactions

Result CFileSystemNtfs::JnlEndTransaction() {
    api::IBaseLog* log = GetLog();
    CBlockJournal& j = m_Jnl;
    if ((j.flags & kJnlInvalid) != 0) {
        // Work after a failed journal write is dropped; the caller learns
        // that it did not reach the disk.
        j.FreeTransaction();
        j.flags &= ~kJnlEmptyTx;
        j.nesting = 0;
        return NTFS_FAIL(log, api::kErrInvalid);
    }
    // Ends of nested transactions only count down; the outermost one commits the work of all of
    // them together.
    if (--j.nesting > 0)
        return 0;
    j.nesting = 0;
    // Nothing was written, so nothing is committed, and a fresh journal still has not touched
    // $LogFile.
    if ((j.flags & kJnlEmptyTx) != 0) {
        j.flags &= ~kJnlEmptyTx;
        return 0;
    }
    if (j.currentCount == 0)
        return NTFS_FAIL(log, api::kErrInvalid);
    // One flush must hold everything committed: make room first.
    if (!JnlFits(this, uint64_t{j.committedCount} + j.currentCount)) {
        // If the flush fails, the open transaction is dropped whole before it is committed, so no
        // part of it can go out later.
        const Result r = JnlFlush();
        if (r != 0) {
            j.FreeTransaction();
            return NTFS_FAIL(log, r);
        }
    }
    j.Commit();
    // Flushes early when a next transaction of the largest size might not fit. An error here
    // differs from the one above: the transaction is already committed and is not dropped.
    if (j.committedCount + j.maxTransaction >= j.units ||
        !JnlFits(this, uint64_t{j.committedCount} + j.maxTransaction)) {
        const Result r = JnlFlush();
        if (r != 0)
            return NTFS_FAIL(log, r);
    }
    return 0;
}

// Leaves out the open transaction, whose blocks an abort can still drop; JnlHoldsIn looks at both
// lists.
bool CFileSystemNtfs::JnlCommittedIn(uint64_t offset, uint64_t length) const {
    return m_Jnl.HoldsIn(m_Jnl.committed, offset, length);
}

bool CFileSystemNtfs::JnlHoldsIn(uint64_t offset, uint64_t length) const {
    return m_Jnl.HoldsIn(m_Jnl.current, offset, length) ||
           m_Jnl.HoldsIn(m_Jnl.committed, offset, length);
}

// Whether $LogFile holds only 0xFF bytes (the empty log a reset leaves).
static bool LogIsBlank(CFileSystemNtfs* v) {
    // MFT record 2 is $LogFile. Any failure here answers false, which costs JnlTakeOver a reset
    // but never lets it skip one that is needed.
    CAutoFileMFTRecord rec(v->CreateFileMFTRecord(2));
    if (rec.Get() == nullptr || (rec->Image() == nullptr && rec->Init(2) != 0))
        return false;
    CAttribute* data = nullptr;
    if (rec->LoadAttributeEx(&data, kAttrData, nullptr, 0, nullptr, false, 0, 0) != 0 ||
        data->IsResident())
        return false;
    constexpr uint64_t kStep = 0x100000;
    const uint64_t size = data->GetDataSize();
    uint8_t* buffer = static_cast<uint8_t*>(v->Memory()->Malloc(kStep, 0));
    if (buffer == nullptr)
        return false;
    // Data of size 0 counts as blank, because the loop never runs.
    bool blank = true;
    for (uint64_t at = 0; at < size && blank; at += kStep) {
        const uint64_t n = std::min(kStep, size - at);
        if (data->ReadWriteRaw(at, buffer, n, false) != 0) {
            blank = false;
            break;
        }
        // All bytes 0xFF: the first is, and each equals the next.
        blank = buffer[0] == 0xFF && std::memcmp(buffer, buffer + 1, n - 1) == 0;
    }
    v->Memory()->Free(buffer);
    return blank;
}

// Makes the first `bytes` of $LogFile blank again.
static Result BlankLogHead(CFileSystemNtfs* v, uint64_t bytes) {
    CAutoFileMFTRecord rec(v->CreateFileMFTRecord(2));
    if (rec.Get() == nullptr)
        return api::kErrNoMemory;
    Result r = rec->Image() == nullptr ? rec->Init(2) : 0;
    CAttribute* data = nullptr;
    if (r == 0)
        r = rec->LoadAttributeEx(&data, kAttrData, nullptr, 0, nullptr, false, 0, 0);
    if (r != 0)
        return r;
    if (data->IsResident())
        return api::kErrInconsistent;
    // The dirty end comes from a run of whole clusters, which may reach past the data size, so it
    // is cut to what the attribute holds.
    bytes = std::min(bytes, data->GetDataSize());
    if (bytes == 0)
        return 0;
    // In pieces: the dirty head can be the whole log, tens of MiB.
    const uint64_t piece = std::min<uint64_t>(bytes, 0x100000);
    uint8_t* ones = static_cast<uint8_t*>(v->Memory()->Malloc(piece, 0));
    if (ones == nullptr)
        return api::kErrNoMemory;
    std::memset(ones, 0xFF, piece);
    // For 0x280000 bytes this writes two pieces of 0x100000 and one of 0x80000, and stops at the
    // first error.
    for (uint64_t at = 0; at < bytes && r == 0; at += piece)
        r = data->ReadWriteRaw(at, ones, std::min(piece, bytes - at), true);
    v->Memory()->Free(ones);
    return r;
}

// Turns an empty log into a journal ahead of the first write. With kJnlFresh cleared,
// JnlWriteBytes later skips its own reset. Does nothing if the journal is already on disk, invalid
// or inactive.
Result CFileSystemNtfs::JnlTakeOver() {
    if ((m_Jnl.flags & kJnlFresh) == 0 || (m_Jnl.flags & kJnlInvalid) != 0 || !m_JournalActive)
        return 0;
    // Cleared first: whatever the reset starts finds nothing left to do.
    m_Jnl.flags &= ~kJnlFresh;
    m_JournalActive = false;
    // An empty log a reset left needs no second one: reading it costs
    // less than writing it and waiting for it.
    const bool blank = LogIsBlank(this);
    // The same answer decides the cleaning at close: a log found blank only needs its written head
    // blanked again, while one that was reset here leaves the count at 0 and is reset in full.
    Result r = blank ? 0 : ResetLog(nullptr);
    // From here on the journal's writes are counted (the header's sector
    // at least).
    m_JnlDirtyEnd = blank ? m_SectorSize : 0;
    if (r == 0)
        r = m_Jnl.WriteHeader(0);
    // Switched on even after a failure; kJnlInvalid then makes JnlWriteBytes refuse further
    // changes.
    m_JournalActive = true;
    if (r != 0) {
        // Nothing more goes through the journal: the work fails unwritten.
        m_Jnl.flags |= kJnlInvalid;
        return NTFS_FAIL(GetLog(), r);
    }
    return 0;
}

// Only the abort that brings the nesting to zero drops blocks, and it drops those of the whole
// outer transaction.
Result CFileSystemNtfs::JnlAbortTransaction() {
    CBlockJournal& j = m_Jnl;
    if ((j.flags & kJnlInvalid) != 0)
        return 0;
    if (j.nesting > 0)
        --j.nesting;
    if (j.nesting > 0)
        return 0;
    if ((j.flags & kJnlEmptyTx) != 0) {
        j.flags &= ~kJnlEmptyTx;
        return 0;
    }
    // Dropping the blocks in memory is enough to undo the work, since a flush sends out committed
    // blocks only.
    j.FreeTransaction();
    return 0;
}

Result CFileSystemNtfs::JnlFlush() {
    return m_Jnl.Flush();
}

Result CFileSystemNtfs::JnlReplay() {
    return m_Jnl.Replay();
}

// ---------------------------------------------------------------------------
// Closing

Result CFileSystemNtfs::JnlClose(bool fillLog) {
    api::IBaseLog* log = GetLog();
    CBlockJournal& j = m_Jnl;
    // Nothing was opened, so there is nothing to release and $LogFile stays as it is.
    if (j.header == nullptr && j.freeList == nullptr && j.committed == nullptr &&
        j.current == nullptr) {
        m_JournalActive = false;
        j.flags = 0;
        return 0;
    }
    if ((j.flags & kJnlInvalid) != 0) {
        if (log != nullptr)
            log->Trace(2, 0, "close: journal %p, is invalid.  aborting outstanding transactions",
                       static_cast<void*>(this));
        j.FreeTransaction();
    } else if (j.currentCount != 0) {
        // A transaction nobody ended is never committed half done.
        if (log != nullptr)
            log->Trace(2, 0, "close: dropping an open transaction of %x blocks", j.currentCount);
        j.FreeTransaction();
    }
    // The result is not needed: the flags and JnlIsClean decide below whether $LogFile may be
    // emptied.
    if (m_JournalActive && (j.flags & kJnlInvalid) == 0 && j.committedCount != 0)
        (void)JnlFlush();
    // Taken before Release, which the header and flags do not outlive. A fresh journal never
    // replaced the log, and one that is not clean must stay on disk to be replayed, so neither
    // leads to a reset.
    const bool written =
        m_JournalActive && (j.flags & (kJnlInvalid | kJnlFresh)) == 0 && JnlIsClean();
    m_JournalActive = false;
    j.Release();
    j = CBlockJournal{};
    // Saved because the fields are cleared before the log is blanked; writes made while blanking
    // must not be taken for journal writes or go to a second place.
    const uint64_t dirtyEnd = m_JnlDirtyEnd;
    m_JnlDirtyEnd = 0;
    m_JnlOffset = 0;
    m_JnlMirror = 0;
    m_JnlArea = 0;
    // An empty journal on disk becomes the empty log Windows reads.
    if (fillLog && written && (m_State & kNtfsReadOnly) == 0) {
        // A nonzero end means everything past it is still 0xFF, so blanking the head restores the
        // whole empty log at a fraction of the writes.
        const Result r = dirtyEnd != 0 ? BlankLogHead(this, dirtyEnd) : ResetLog(nullptr);
        if (r != 0 && log != nullptr)
            log->Trace(2, 0, "Journal: $LogFile not reset: %x", unsigned(r));
        return r;
    }
    return 0;
}

}  // namespace VOZD
