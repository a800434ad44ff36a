// The driver's block journal kept inside $LogFile. Its header and block
// lists have the layout of the HFS Plus journal. A flush writes the lists,
// makes them durable, commits them with the header, writes the blocks home
// and empties the journal; a crash anywhere in between leaves either the
// old state or a journal that the next writable mount replays.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>

#include "vozd/src/ntfs/attrib.h"
#include "vozd/src/ntfs/frecord.h"
#include "vozd/src/ntfs/ntfs_fs.h"
#include "vozd/src/ntfs/ondisk.h"

namespace VOZD {

// One journalled block and the buffer it owns.
struct JnlBlock {
    rb_node node;
    uint64_t key;  // device byte offset, a multiple of the block size
    JnlBlock* nextFree;
    uint8_t* data;
};

namespace {

constexpr uint32_t kJnlMagic = 0x4A4E4C78;
constexpr uint32_t kJnlEndian = 0x12345678;
constexpr uint32_t kMaxIo = 0x80000;
constexpr uint32_t kSyncWrite = 0x1000;

// m_JnlFlags.
constexpr uint64_t kJnlInvalid = 0x2;
constexpr uint64_t kJnlSwapped = 0x4;
constexpr uint64_t kJnlFresh = 0x8;
constexpr uint64_t kJnlEmptyTx = 0x20;
// The header carried the journal's magic but no usable geometry: what it
// held cannot be replayed, and nothing may overwrite it.
constexpr uint64_t kJnlUnusable = 0x40;

// Header fields.
constexpr uint32_t kHdrMagic = 0x00, kHdrEndian = 0x04, kHdrStart = 0x08, kHdrEnd = 0x10,
                   kHdrSize = 0x18, kHdrBlhdr = 0x20, kHdrChksum = 0x24, kHdrJhdr = 0x28,
                   kHdrSeq = 0x2C, kHdrSummed = 0x2C;
// Block-list fields.
constexpr uint32_t kBlMax = 0x00, kBlNum = 0x02, kBlBytes = 0x04, kBlChksum = 0x08,
                   kBlFlags = 0x0C, kBlSeq = 0x1C, kBlEntries = 0x20, kBlSummed = 0x20;
constexpr uint32_t kBlChecked = 0x1, kBlTxStart = 0x2;

uint32_t Checksum(const uint8_t* p, size_t n, uint32_t h = 0) {
    for (size_t i = 0; i < n; ++i)
        h = (h << 8) ^ (h + p[i]);
    return h;
}

uint32_t Swap32(uint32_t v) {
    return __builtin_bswap32(v);
}

void SwapField(uint8_t* p, uint32_t at, uint32_t bytes) {
    if (bytes == 2)
        NtfsStore16(p, at, __builtin_bswap16(NtfsLoad16(p, at)));
    else if (bytes == 4)
        NtfsStore32(p, at, Swap32(NtfsLoad32(p, at)));
    else
        NtfsStore64(p, at, __builtin_bswap64(NtfsLoad64(p, at)));
}

void SwapHeader(uint8_t* h) {
    for (uint32_t at : {kHdrMagic, kHdrEndian, kHdrBlhdr, kHdrChksum, kHdrJhdr, kHdrSeq})
        SwapField(h, at, 4);
    for (uint32_t at : {kHdrStart, kHdrEnd, kHdrSize})
        SwapField(h, at, 8);
}

JnlBlock* NodeOf(rb_node* n) {
    return reinterpret_cast<JnlBlock*>(reinterpret_cast<uint8_t*>(n) - offsetof(JnlBlock, node));
}

JnlBlock* Find(rb_node* root, uint64_t key) {
    while (root != nullptr) {
        JnlBlock* b = NodeOf(root);
        if (key < b->key)
            root = root->rb_left;
        else if (key > b->key)
            root = root->rb_right;
        else
            return b;
    }
    return nullptr;
}

void Insert(rb_node** root, JnlBlock* block) {
    rb_node* parent = nullptr;
    rb_node** slot = root;
    while (*slot != nullptr) {
        parent = *slot;
        slot = block->key < NodeOf(parent)->key ? &parent->rb_left : &parent->rb_right;
    }
    block->node.link(parent, slot);
    block->node.insert_color(root);
}

// One block to write back during a replay.
struct ReplayItem {
    uint64_t block;
    uint32_t bytes;
    uint32_t position;
};

}  // namespace

// ---------------------------------------------------------------------------
// Header fields in the driver's order.

namespace {

struct Header {
    uint8_t* p;
    uint64_t Start() const { return NtfsLoad64(p, kHdrStart); }
    uint64_t End() const { return NtfsLoad64(p, kHdrEnd); }
    uint64_t Size() const { return NtfsLoad64(p, kHdrSize); }
    uint32_t Blhdr() const { return NtfsLoad32(p, kHdrBlhdr); }
    uint32_t Jhdr() const { return NtfsLoad32(p, kHdrJhdr); }
    uint32_t Seq() const { return NtfsLoad32(p, kHdrSeq); }
    void SetStart(uint64_t v) { NtfsStore64(p, kHdrStart, v); }
    void SetEnd(uint64_t v) { NtfsStore64(p, kHdrEnd, v); }
    void SetSize(uint64_t v) { NtfsStore64(p, kHdrSize, v); }
    void SetBlhdr(uint32_t v) { NtfsStore32(p, kHdrBlhdr, v); }
    void SetSeq(uint32_t v) { NtfsStore32(p, kHdrSeq, v); }
};

}  // namespace

bool CFileSystemNtfs::JnlIsClean() const {
    if (m_JnlHeader == nullptr)
        return true;
    const Header h{m_JnlHeader};
    return h.Start() == h.End();
}

// ---------------------------------------------------------------------------
// Opening

Result CFileSystemNtfs::JnlInit(CAttribute* logData) {
    api::IBaseLog* log = GetLog();
    m_JnlFlags = 0;
    m_JournalActive = false;
    const uint32_t t = m_pTime != nullptr ? uint32_t(uint64_t(m_pTime->Time()) >> 10) : 0;
    uint32_t lcn = 0, length = 0;
    if (logData == nullptr || logData->Runs() == nullptr ||
        !logData->Runs()->LookupEntry(0, &lcn, &length) || lcn == kLcnHole || length == 0)
        return NTFS_FAIL(log, api::kErrNotRecognised);
    m_JnlOffset = uint64_t{lcn} << m_ClusterBits;
    const uint64_t runBytes = uint64_t{length} << m_ClusterBits;
    m_JnlArea = runBytes >= (uint64_t{1} << 32) ? 0x80000000u : uint32_t(runBytes);
    // The area never reaches past the volume.
    if (m_JnlOffset >= m_VolumeBytes)
        return NTFS_FAIL(log, api::kErrInconsistent);
    if (m_JnlOffset + m_JnlArea > m_VolumeBytes)
        m_JnlArea = uint32_t(m_VolumeBytes - m_JnlOffset);
    if (m_JnlArea < 4 * m_BlockSize || m_BlockSize < m_SectorSize)
        return NTFS_FAIL(log, api::kErrInconsistent);
    GetMemMgr()->Free(m_JnlHeader);
    m_JnlHeader = static_cast<uint8_t*>(GetMemMgr()->Malloc(m_SectorSize, api::kMallocZero));
    if (m_JnlHeader == nullptr)
        return NTFS_FAIL(log, api::kErrNoMemory);
    Result r = m_pDevice->ReadBytes(m_JnlOffset, m_JnlHeader, m_SectorSize, 0);
    if (r != 0)
        return NTFS_FAIL(log, r);
    Header h{m_JnlHeader};
    const uint32_t magic = NtfsLoad32(m_JnlHeader, kHdrMagic);
    bool known = false;
    if (magic == kJnlMagic || magic == Swap32(kJnlMagic)) {
        known = true;
        const uint32_t stored = NtfsLoad32(m_JnlHeader, kHdrChksum);
        NtfsStore32(m_JnlHeader, kHdrChksum, 0);
        const uint32_t computed = ~Checksum(m_JnlHeader, kHdrSummed);
        NtfsStore32(m_JnlHeader, kHdrChksum, stored);
        if (magic != kJnlMagic) {
            SwapHeader(m_JnlHeader);
            m_JnlFlags |= kJnlSwapped;
        }
        const uint32_t storedNative = NtfsLoad32(m_JnlHeader, kHdrChksum);
        if (log != nullptr) {
            log->Trace(8, 4, "Journal header:");
            log->Trace(8, 6, "  magic:   %x (%c%c%c%c)", kJnlMagic, 'x', 'L', 'N', 'J');
            log->Trace(8, 6, "  endian:  %x", NtfsLoad32(m_JnlHeader, kHdrEndian));
            log->Trace(8, 6, "  start:   %llx", static_cast<unsigned long long>(h.Start()));
            log->Trace(8, 6, "  end:     %llx", static_cast<unsigned long long>(h.End()));
            log->Trace(8, 6, "  size:    %llx", static_cast<unsigned long long>(h.Size()));
            log->Trace(8, 6, "  blhdr:   %x", h.Blhdr());
            log->Trace(8, 6, "  chksum:  %x", storedNative);
            log->Trace(8, 6, "  jhdr:    %x", h.Jhdr());
        }
        // The checksum is taken over the bytes as stored, and stored in the
        // writer's order.
        if (storedNative != computed && log != nullptr)
            log->Trace(2, 0, "Warning: journal checksum is bad (%x != %x)", storedNative,
                       computed);
        if (h.Size() > m_JnlArea) {
            if (log != nullptr)
                log->Trace(2, 0, "Warning: truncate journal size %llx to %x",
                           static_cast<unsigned long long>(h.Size()), m_JnlArea);
            h.SetSize(m_JnlArea);
        }
        const uint64_t size = h.Size();
        // Lists live in [jhdr, size): a list header must fit there.
        const bool usable = size != 0 && h.Start() >= 1 && h.Start() <= size && h.End() >= 1 &&
                            h.End() <= size && h.Jhdr() >= m_SectorSize && h.Jhdr() < size &&
                            h.Blhdr() >= kBlEntries + 16 && h.Blhdr() <= size - h.Jhdr();
        if (usable) {
            const uint32_t old = h.Seq();
            const uint32_t seq = old != 0 ? (uint32_t(t & 0xFFFF) + uint32_t(size) + old) & 0xFFFFFF
                                          : t & 0xFFFFFF;
            h.SetSeq(seq);
            if (log != nullptr)
                log->Trace(8, 6, "  seq:     %x,%x", seq, old);
            if (log != nullptr)
                log->Trace(8, 4, "[%llx - %llx) sz=%llx, blhdr=%x, jhdr=%x",
                           static_cast<unsigned long long>(h.Start()),
                           static_cast<unsigned long long>(h.End()),
                           static_cast<unsigned long long>(size), h.Blhdr(), h.Jhdr());
            return 0;
        }
        if (log != nullptr)
            log->Trace(2, 0, "Can't open journal: [start,end,size] looks bad [%llx, %llx, %llx]",
                       static_cast<unsigned long long>(h.Start()),
                       static_cast<unsigned long long>(h.End()),
                       static_cast<unsigned long long>(size));
    }
    std::memset(m_JnlHeader, 0, m_SectorSize);
    NtfsStore32(m_JnlHeader, kHdrMagic, kJnlMagic);
    NtfsStore32(m_JnlHeader, kHdrEndian, kJnlEndian);
    h.SetStart(m_BlockSize);
    h.SetEnd(m_BlockSize);
    h.SetSize(m_JnlArea);
    h.SetBlhdr(m_BlockSize);
    NtfsStore32(m_JnlHeader, kHdrJhdr, m_BlockSize);
    h.SetSeq(t & 0xFFFFFF);
    m_JnlFlags = kJnlFresh | (known ? kJnlUnusable : 0);
    if (log != nullptr) {
        log->Trace(8, 6, "  seq:     %x", h.Seq());
        log->Trace(8, 4, "[%llx - %llx) sz=%llx, blhdr=%x, jhdr=%x",
                   static_cast<unsigned long long>(h.Start()),
                   static_cast<unsigned long long>(h.End()),
                   static_cast<unsigned long long>(h.Size()), h.Blhdr(), h.Jhdr());
    }
    return 0;
}

Result CFileSystemNtfs::JnlCreate() {
    api::IBaseLog* log = GetLog();
    if (m_JnlHeader == nullptr)
        return NTFS_FAIL(log, api::kErrInvalid);
    // An unreplayed journal keeps its geometry.
    if (!JnlIsClean())
        return NTFS_FAIL(log, api::kErrJournalNotEmpty);
    Header h{m_JnlHeader};
    const uint64_t size = h.Size();
    const uint64_t trBytes = size / 2 < 0x40000 ? size / 2 : 0x40000;
    m_JnlTrBlocks = uint32_t(trBytes >> m_BlockBits);
    uint64_t blhdr = uint64_t{m_JnlTrBlocks} * (m_BlockSize / m_SectorSize) * 16;
    if (blhdr < m_BlockSize)
        blhdr = m_BlockSize;
    blhdr = (blhdr + m_BlockSize - 1) & ~uint64_t(m_BlockSize - 1);
    // Lists of more than 0xFFFF slots cannot be counted in 16 bits.
    if (blhdr / 16 - 1 > 0xFFFF)
        blhdr = (uint64_t{0xFFFF} + 1) * 16 - m_BlockSize;
    m_JnlBlocks = uint32_t(size >> m_BlockBits);
    if (m_JnlTrBlocks < 2 || m_JnlBlocks < m_JnlTrBlocks + 4 ||
        blhdr + m_BlockSize * 2 > uint64_t{m_JnlBlocks} * m_BlockSize)
        return NTFS_FAIL(log, api::kErrInconsistent);
    h.SetBlhdr(uint32_t(blhdr));
    NtfsStore32(m_JnlHeader, kHdrJhdr, m_BlockSize);
    h.SetSize(uint64_t{m_JnlBlocks} << m_BlockBits);
    h.SetStart(m_BlockSize);
    h.SetEnd(m_BlockSize);
    if (log != nullptr)
        log->Trace(8, 4, "[%llx - %llx) sz=%llx, blhdr=%x, jhdr=%x",
                   static_cast<unsigned long long>(h.Start()),
                   static_cast<unsigned long long>(h.End()),
                   static_cast<unsigned long long>(h.Size()), h.Blhdr(), h.Jhdr());
    GetMemMgr()->Free(m_JnlListBuffer);
    m_JnlListBuffer = static_cast<uint8_t*>(GetMemMgr()->Malloc(size_t(blhdr), 0));
    if (m_JnlListBuffer == nullptr)
        return NTFS_FAIL(log, api::kErrNoMemory);
    if (log != nullptr)
        log->Trace(8, 4, "JnlNtfs: use %x blocks of %x bytes", m_JnlBlocks, m_BlockSize);
    return 0;
}

// ---------------------------------------------------------------------------
// Device transfers

Result CFileSystemNtfs::JnlWriteHdr(uint32_t flags) {
    api::IBaseLog* log = GetLog();
    NtfsStore32(m_JnlHeader, kHdrChksum, 0);
    NtfsStore32(m_JnlHeader, kHdrChksum, ~Checksum(m_JnlHeader, kHdrSummed));
    ForgetCachedBytes(m_JnlOffset, m_SectorSize);
    if (m_JnlMirror != 0)
        ForgetCachedBytes(m_JnlMirror, m_SectorSize);
    Result r = m_pDevice->WriteBytes(m_JnlOffset, m_JnlHeader, m_SectorSize, flags | kSyncWrite);
    if (r == 0 && m_JnlMirror != 0)
        r = m_pDevice->WriteBytes(m_JnlMirror, m_JnlHeader, m_SectorSize, flags | kSyncWrite);
    if (r != 0) {
        if (log != nullptr)
            log->Trace(2, 0, "WriteJnlHeader: failed!");
        m_JnlFlags |= kJnlInvalid;
        return NTFS_FAIL(log, r);
    }
    m_JnlFlags &= ~kJnlSwapped;
    return 0;
}

Result CFileSystemNtfs::JnlDoIo(uint32_t position, void* buffer, uint32_t length, int direction,
                                uint32_t* after) {
    const Header h{m_JnlHeader};
    const uint64_t size = h.Size();
    const uint32_t jhdr = h.Jhdr();
    uint8_t* p = static_cast<uint8_t*>(buffer);
    uint64_t pos = position;
    while (length != 0) {
        if (pos >= size)
            pos = jhdr;
        uint64_t piece = length < kMaxIo ? length : kMaxIo;
        if (piece > size - pos)
            piece = size - pos;
        if (piece > m_JnlArea - pos)
            piece = m_JnlArea - pos;
        if (piece == 0)
            return NTFS_FAIL(GetLog(), api::kErrInconsistent);
        if (direction == 1) {
            ForgetCachedBytes(m_JnlOffset + pos, piece);
            if (m_JnlMirror != 0)
                ForgetCachedBytes(m_JnlMirror + pos, piece);
        }
        Result r = direction == 1
                       ? m_pDevice->WriteBytes(m_JnlOffset + pos, p, size_t(piece), 0)
                       : m_pDevice->ReadBytes(m_JnlOffset + pos, p, size_t(piece), 0);
        if (r == 0 && direction == 1 && m_JnlMirror != 0)
            r = m_pDevice->WriteBytes(m_JnlMirror + pos, p, size_t(piece), 0);
        if (direction == 1 && m_JnlDirtyEnd != 0 && pos + piece > m_JnlDirtyEnd)
            m_JnlDirtyEnd = pos + piece;
        if (r != 0)
            return NTFS_FAIL(GetLog(), r);
        p += piece;
        length -= uint32_t(piece);
        pos += piece;
        if (pos >= size && length != 0)
            pos = jhdr;
    }
    if (after != nullptr)
        *after = uint32_t(pos);
    return 0;
}

// ---------------------------------------------------------------------------
// Blocks

namespace {

JnlBlock* NewBlock(api::IBaseMemoryManager* mm, uint32_t blockSize) {
    void* mem = mm->Malloc(sizeof(JnlBlock), api::kMallocZero);
    if (mem == nullptr)
        return nullptr;
    JnlBlock* b = new (mem) JnlBlock{};
    b->data = static_cast<uint8_t*>(mm->Malloc(blockSize, 0));
    if (b->data == nullptr) {
        mm->Free(mem);
        return nullptr;
    }
    return b;
}

void FreeBlock(api::IBaseMemoryManager* mm, JnlBlock* b) {
    mm->Free(b->data);
    mm->Free(b);
}

}  // namespace

// Whether `blocks` blocks, with the headers of their lists, fit between
// jhdr and size: every flush starts at the block size and never wraps.
static bool JnlFits(const CFileSystemNtfs* vol, uint64_t blocks) {
    const uint8_t* hdr = vol->m_JnlHeader;
    const uint64_t size = NtfsLoad64(hdr, kHdrSize);
    const uint32_t blhdr = NtfsLoad32(hdr, kHdrBlhdr);
    const uint64_t perList = blhdr / 16 - 2;
    const uint64_t need = (blocks << vol->m_BlockBits) + (blocks / perList + 1) * blhdr;
    return need + vol->m_BlockSize <= size;
}

// Spare nodes are kept for reuse, at most as many as the journal holds.
static void RecycleBlock(CFileSystemNtfs* vol, JnlBlock* b) {
    if (vol->m_JnlFreeCount < vol->m_JnlBlocks) {
        b->nextFree = vol->m_JnlFree;
        vol->m_JnlFree = b;
        ++vol->m_JnlFreeCount;
    } else {
        FreeBlock(vol->Memory(), b);
    }
}

void CFileSystemNtfs::JnlFreeTransaction() {
    while (m_JnlCurrent != nullptr) {
        JnlBlock* b = NodeOf(m_JnlCurrent);
        b->node.remove(&m_JnlCurrent);
        RecycleBlock(this, b);
    }
    m_JnlCurrentCount = 0;
}

Result CFileSystemNtfs::JnlWriteBytes(uint64_t offset, const void* data, uint32_t length) {
    api::IBaseLog* log = GetLog();
    if ((m_JnlFlags & kJnlInvalid) != 0)
        return NTFS_FAIL(log, api::kErrInvalid);
    if ((m_JnlFlags & kJnlEmptyTx) != 0) {
        m_JnlFlags &= ~kJnlEmptyTx;
        if ((m_JnlFlags & kJnlFresh) != 0) {
            // $LogFile held an empty NTFS log: it becomes an empty journal.
            m_JournalActive = false;
            Result r = ResetLog(nullptr);
            if (r == 0)
                r = JnlWriteHdr(0);
            if (r != 0) {
                m_JnlFlags |= kJnlInvalid;
                return NTFS_FAIL(log, r);
            }
            m_JnlFlags &= ~(kJnlInvalid | kJnlFresh);
            m_JournalActive = true;
        }
    } else if (m_JnlCurrentCount == 0) {
        return NTFS_FAIL(log, api::kErrInvalid);
    }
    if (m_JnlCommittedCount != 0 &&
        (m_JnlCurrentCount + m_JnlCommittedCount + m_JnlTrBlocks >= m_JnlBlocks ||
         !JnlFits(this, uint64_t{m_JnlCurrentCount} + m_JnlCommittedCount + m_JnlTrBlocks))) {
        // Only committed blocks go out: the open transaction stays whole.
        const Result r = JnlFlush();
        if (r != 0)
            return r;
    }
    const uint64_t first = offset & ~uint64_t(m_BlockSize - 1);
    const uint64_t last = (offset + (length != 0 ? length : 1) - 1) & ~uint64_t(m_BlockSize - 1);
    const uint64_t touched = ((last - first) >> m_BlockBits) + 1;
    uint32_t n = length >> m_BlockBits;
    if (n == 0)
        n = 1;
    if (n >= m_JnlTrBlocks || touched >= m_JnlTrBlocks) {
        if (log != nullptr)
            log->Trace(2, 0, "Transaction too big: %x > tr buffer %x blocks", length,
                       m_JnlTrBlocks);
        return NTFS_FAIL(log, api::kErrNotRecognised);
    }
    if (touched + m_JnlCurrentCount + 1 >= m_JnlBlocks ||
        !JnlFits(this, touched + m_JnlCurrentCount)) {
        if (log != nullptr)
            log->Trace(2, 0, "Transaction too big: %x + %x >= %x blocks", m_JnlCurrentCount,
                       length, m_JnlBlocks - 1);
        return NTFS_FAIL(log, api::kErrNotRecognised);
    }
    const uint8_t* src = static_cast<const uint8_t*>(data);
    uint64_t at = offset;
    uint32_t left = length;
    for (uint64_t key = first; left != 0; key += m_BlockSize) {
        const uint32_t in = uint32_t(at - key);
        const uint32_t piece = m_BlockSize - in < left ? m_BlockSize - in : left;
        JnlBlock* b = Find(m_JnlCurrent, key);
        if (b == nullptr) {
            if (m_JnlFree != nullptr) {
                b = m_JnlFree;
                m_JnlFree = b->nextFree;
                --m_JnlFreeCount;
            } else if ((b = NewBlock(GetMemMgr(), m_BlockSize)) == nullptr) {
                return NTFS_FAIL(log, api::kErrNoMemory);
            }
            b->key = key;
            b->nextFree = nullptr;
            if (piece != m_BlockSize) {
                const JnlBlock* committed = Find(m_JnlCommitted, key);
                if (committed != nullptr) {
                    std::memcpy(b->data, committed->data, m_BlockSize);
                } else {
                    const Result r = m_pDevice->ReadBytes(key, b->data, m_BlockSize, 0);
                    if (r != 0) {
                        // A block that was never read must not reach the disk.
                        RecycleBlock(this, b);
                        return NTFS_FAIL(log, r);
                    }
                }
            }
            Insert(&m_JnlCurrent, b);
            ++m_JnlCurrentCount;
        }
        if (src != nullptr)
            std::memcpy(b->data + in, src, piece);
        else
            std::memset(b->data + in, 0, piece);
        if (src != nullptr)
            src += piece;
        at += piece;
        left -= piece;
    }
    return 0;
}

Result CFileSystemNtfs::JnlReadBytes(uint64_t offset, void* buffer, uint32_t length) {
    api::IBaseLog* log = GetLog();
    if ((m_JnlFlags & kJnlInvalid) != 0)
        return NTFS_FAIL(log, api::kErrInvalid);
    uint8_t* dst = static_cast<uint8_t*>(buffer);
    // The device is read in runs of the blocks the journal does not hold:
    // a data move reads megabytes at a time, not a block per call.
    uint64_t at = offset;
    uint32_t left = length;
    uint8_t* runDst = dst;
    uint64_t runAt = at;
    uint32_t runLength = 0;
    auto readRun = [&]() -> Result {
        if (runLength == 0)
            return 0;
        const Result r = m_pDevice->ReadBytes(runAt, runDst, runLength, 0);
        runLength = 0;
        return r;
    };
    while (left != 0) {
        const uint64_t key = at & ~uint64_t(m_BlockSize - 1);
        const uint32_t in = uint32_t(at - key);
        const uint32_t piece = m_BlockSize - in < left ? m_BlockSize - in : left;
        const JnlBlock* b = Find(m_JnlCurrent, key);
        if (b == nullptr)
            b = Find(m_JnlCommitted, key);
        if (b != nullptr) {
            const Result r = readRun();
            if (r != 0)
                return NTFS_FAIL(log, r);
            std::memcpy(dst, b->data + in, piece);
        } else {
            if (runLength == 0) {
                runDst = dst;
                runAt = at;
            }
            runLength += piece;
        }
        dst += piece;
        at += piece;
        left -= piece;
    }
    const Result r = readRun();
    if (r != 0)
        return NTFS_FAIL(log, r);
    return 0;
}

// ---------------------------------------------------------------------------
// Transactions

Result CFileSystemNtfs::JnlEndTransaction() {
    api::IBaseLog* log = GetLog();
    if ((m_JnlFlags & kJnlInvalid) != 0) {
        // Work after a failed journal write is dropped; the caller learns
        // that it did not reach the disk.
        JnlFreeTransaction();
        m_JnlFlags &= ~kJnlEmptyTx;
        m_JnlDepth = 0;
        return NTFS_FAIL(log, api::kErrInvalid);
    }
    if (--m_JnlDepth > 0)
        return 0;
    m_JnlDepth = 0;
    if ((m_JnlFlags & kJnlEmptyTx) != 0) {
        m_JnlFlags &= ~kJnlEmptyTx;
        return 0;
    }
    if (m_JnlCurrentCount == 0)
        return NTFS_FAIL(log, api::kErrInvalid);
    // One flush must hold everything committed: make room first.
    if (!JnlFits(this, uint64_t{m_JnlCommittedCount} + m_JnlCurrentCount)) {
        const Result r = JnlFlush();
        if (r != 0) {
            JnlFreeTransaction();
            return NTFS_FAIL(log, r);
        }
    }
    while (m_JnlCurrent != nullptr) {
        JnlBlock* b = NodeOf(m_JnlCurrent->first());
        b->node.remove(&m_JnlCurrent);
        JnlBlock* old = Find(m_JnlCommitted, b->key);
        if (old != nullptr) {
            uint8_t* swap = old->data;
            old->data = b->data;
            b->data = swap;
            RecycleBlock(this, b);
        } else {
            Insert(&m_JnlCommitted, b);
            ++m_JnlCommittedCount;
        }
    }
    m_JnlCurrentCount = 0;
    if (m_JnlCommittedCount + m_JnlTrBlocks >= m_JnlBlocks ||
        !JnlFits(this, uint64_t{m_JnlCommittedCount} + m_JnlTrBlocks)) {
        const Result r = JnlFlush();
        if (r != 0)
            return NTFS_FAIL(log, r);
    }
    return 0;
}

bool CFileSystemNtfs::JnlCommittedIn(uint64_t offset, uint64_t length) const {
    return JnlTreeIn(m_JnlCommitted, offset, length);
}

bool CFileSystemNtfs::JnlHoldsIn(uint64_t offset, uint64_t length) const {
    return JnlTreeIn(m_JnlCurrent, offset, length) || JnlTreeIn(m_JnlCommitted, offset, length);
}

bool CFileSystemNtfs::JnlTreeIn(const rb_node* root, uint64_t offset, uint64_t length) const {
    // The first key at or past the range's first block.
    const uint64_t from = offset & ~uint64_t(m_BlockSize - 1);
    const rb_node* n = root;
    const JnlBlock* best = nullptr;
    while (n != nullptr) {
        const JnlBlock* b = NodeOf(const_cast<rb_node*>(n));
        if (b->key >= from) {
            best = b;
            n = n->rb_left;
        } else {
            n = n->rb_right;
        }
    }
    return best != nullptr && best->key < offset + length;
}

// Whether $LogFile holds only 0xFF bytes (the empty log a reset leaves).
static bool LogIsBlank(CFileSystemNtfs* v) {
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
    bool blank = true;
    for (uint64_t at = 0; at < size && blank; at += kStep) {
        const uint64_t n = std::min(kStep, size - at);
        if (data->ReadWriteRaw(at, buffer, n, false) != 0) {
            blank = false;
            break;
        }
        for (uint64_t i = 0; i < n && blank; ++i)
            blank = buffer[i] == 0xFF;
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
    bytes = std::min(bytes, data->GetDataSize());
    if (bytes == 0)
        return 0;
    // In pieces: the dirty head can be the whole log, tens of MiB.
    const uint64_t piece = std::min<uint64_t>(bytes, 0x100000);
    uint8_t* ones = static_cast<uint8_t*>(v->Memory()->Malloc(piece, 0));
    if (ones == nullptr)
        return api::kErrNoMemory;
    std::memset(ones, 0xFF, piece);
    for (uint64_t at = 0; at < bytes && r == 0; at += piece)
        r = data->ReadWriteRaw(at, ones, std::min(piece, bytes - at), true);
    v->Memory()->Free(ones);
    return r;
}

Result CFileSystemNtfs::JnlTakeOver() {
    if ((m_JnlFlags & kJnlFresh) == 0 || (m_JnlFlags & kJnlInvalid) != 0 || !m_JournalActive)
        return 0;
    // Cleared first: whatever the reset starts finds nothing left to do.
    m_JnlFlags &= ~kJnlFresh;
    m_JournalActive = false;
    // An empty log a reset left needs no second one: reading it costs
    // less than writing it and waiting for it.
    const bool blank = LogIsBlank(this);
    Result r = blank ? 0 : ResetLog(nullptr);
    // From here on the journal's writes are counted (the header's sector
    // at least).
    m_JnlDirtyEnd = blank ? m_SectorSize : 0;
    if (r == 0)
        r = JnlWriteHdr(0);
    m_JournalActive = true;
    if (r != 0) {
        // Nothing more goes through the journal: the work fails unwritten.
        m_JnlFlags |= kJnlInvalid;
        return NTFS_FAIL(GetLog(), r);
    }
    return 0;
}

Result CFileSystemNtfs::JnlAbortTransaction() {
    if ((m_JnlFlags & kJnlInvalid) != 0)
        return 0;
    if (m_JnlDepth > 0)
        --m_JnlDepth;
    if (m_JnlDepth > 0)
        return 0;
    if ((m_JnlFlags & kJnlEmptyTx) != 0) {
        m_JnlFlags &= ~kJnlEmptyTx;
        return 0;
    }
    JnlFreeTransaction();
    return 0;
}

// ---------------------------------------------------------------------------
// Flush

Result CFileSystemNtfs::JnlFlush() {
    api::IBaseLog* log = GetLog();
    if (m_JnlCommittedCount == 0)
        return 0;
    if ((m_JnlFlags & kJnlInvalid) != 0)
        return NTFS_FAIL(log, api::kErrInvalid);
    if (log != nullptr)
        log->Trace(8, 4, "Flush journal (%u): %x blocks", m_JnlFlushes, m_JnlCommittedCount);
    ++m_JnlFlushes;
    Header h{m_JnlHeader};
    const uint32_t blhdr = h.Blhdr();
    const uint32_t slots = blhdr / 16 - 1;
    const uint32_t perList = slots - 1;
    auto fail = [&](Result r) {
        m_JnlFlags |= kJnlInvalid;
        return NTFS_FAIL(log, r);
    };
    // Lists and blocks go out in transfers of up to kMaxIo bytes.
    uint8_t* stage = static_cast<uint8_t*>(GetMemMgr()->Malloc(kMaxIo, 0));
    if (stage == nullptr)
        return NTFS_FAIL(log, api::kErrNoMemory);
    struct StageGuard {
        api::IBaseMemoryManager* mm;
        uint8_t* p;
        ~StageGuard() { mm->Free(p); }
    } guard{GetMemMgr(), stage};
    uint32_t p = uint32_t(h.End());
    uint32_t staged = 0;
    auto put = [&](const uint8_t* src, uint32_t n) -> Result {
        while (n != 0) {
            const uint32_t piece = kMaxIo - staged < n ? kMaxIo - staged : n;
            std::memcpy(stage + staged, src, piece);
            staged += piece;
            src += piece;
            n -= piece;
            if (staged == kMaxIo) {
                const Result w = JnlDoIo(p, stage, staged, 1, &p);
                staged = 0;
                if (w != 0)
                    return w;
            }
        }
        return 0;
    };
    bool firstList = true;
    Result r = 0;
    rb_node* next = rb_node::first(m_JnlCommitted);
    while (next != nullptr) {
        // Pack the next run of blocks into one list.
        uint8_t* list = m_JnlListBuffer;
        std::memset(list, 0, blhdr);
        uint32_t entries = 0;
        uint32_t used = blhdr;
        rb_node* listFirst = next;
        while (next != nullptr && entries < perList) {
            JnlBlock* b = NodeOf(next);
            uint64_t bytes = m_BlockSize;
            uint32_t sum = Checksum(b->data, m_BlockSize);
            next = next->next();
            while (next != nullptr && NodeOf(next)->key == b->key + bytes &&
                   bytes + m_BlockSize < m_JnlTrBlocks * uint64_t{m_BlockSize}) {
                sum = Checksum(NodeOf(next)->data, m_BlockSize, sum);
                bytes += m_BlockSize;
                next = next->next();
            }
            uint8_t* e = list + kBlEntries + 16 * entries;
            NtfsStore64(e, 0, b->key >> m_BlockBits);
            NtfsStore32(e, 8, uint32_t(bytes));
            NtfsStore32(e, 12, ~sum);
            used += uint32_t(bytes);
            ++entries;
        }
        NtfsStore16(list, kBlMax, uint16_t(slots));
        NtfsStore16(list, kBlNum, uint16_t(entries + 1));
        NtfsStore32(list, kBlBytes, used);
        NtfsStore32(list, kBlFlags, firstList ? kBlChecked | kBlTxStart : kBlChecked);
        NtfsStore32(list, kBlSeq, h.Seq());
        h.SetSeq(h.Seq() + 1);
        NtfsStore32(list, kBlChksum, ~Checksum(list, kBlSummed));
        std::memset(list + kBlEntries + 16 * entries, 0xFF, blhdr - kBlEntries - 16 * entries);
        firstList = false;
        r = put(list, blhdr);
        for (rb_node* n = listFirst; r == 0 && n != next; n = n->next())
            r = put(NodeOf(n)->data, m_BlockSize);
        if (r != 0)
            return fail(r);
    }
    if (staged != 0 && (r = JnlDoIo(p, stage, staged, 1, &p)) != 0)
        return fail(r);
    // The lists reach the device before the header that commits them.
    r = m_pDevice->Flush(0);
    if (r != 0)
        return fail(r);
    h.SetEnd(p);
    r = JnlWriteHdr(kSyncWrite);
    if (r == 0)
        r = m_pDevice->Flush(0);
    if (r != 0)
        return fail(r);
    if (log != nullptr)
        log->Trace(16, 6, "jnlntfs+");
    m_JnlWritten += m_JnlCommittedCount;
    Result home = 0;
    for (rb_node* n = rb_node::first(m_JnlCommitted); n != nullptr;) {
        // Neighbouring blocks go home in one transfer.
        const uint64_t at = NodeOf(n)->key;
        uint32_t bytes = 0;
        while (n != nullptr && NodeOf(n)->key == at + bytes && bytes + m_BlockSize <= kMaxIo) {
            std::memcpy(stage + bytes, NodeOf(n)->data, m_BlockSize);
            bytes += m_BlockSize;
            n = n->next();
        }
        ForgetCachedBytes(at, bytes);
        const Result w = m_pDevice->WriteBytes(at, stage, bytes, 0);
        if (w != 0 && home == 0)
            home = w;
    }
    if (home == 0)
        home = m_pDevice->Flush(0);
    if (home != 0) {
        // The journal still holds every block: the next mount replays it.
        return fail(home);
    }
    while (m_JnlCommitted != nullptr) {
        JnlBlock* b = NodeOf(m_JnlCommitted);
        b->node.remove(&m_JnlCommitted);
        RecycleBlock(this, b);
    }
    m_JnlCommittedCount = 0;
    h.SetStart(m_BlockSize);
    h.SetEnd(m_BlockSize);
    r = JnlWriteHdr(kSyncWrite);
    if (r != 0)
        return fail(r);
    if (log != nullptr)
        log->Trace(16, 6, "-jnlntfs");
    return 0;
}

// ---------------------------------------------------------------------------
// Replay

Result CFileSystemNtfs::JnlReplay() {
    api::IBaseLog* log = GetLog();
    api::IBaseMemoryManager* mm = GetMemMgr();
    Header h{m_JnlHeader};
    const uint64_t size = h.Size();
    const uint32_t jhdr = h.Jhdr();
    const uint32_t blhdr = h.Blhdr();
    const bool swapped = (m_JnlFlags & kJnlSwapped) != 0;
    uint64_t start = h.Start() == size ? jhdr : h.Start();
    uint64_t end = h.End() == size ? jhdr : h.End();
    if (start == end)
        return 0;
    uint8_t* list = static_cast<uint8_t*>(mm->Malloc(blhdr, 0));
    uint32_t capacity = 64, count = 0;
    ReplayItem* items = static_cast<ReplayItem*>(mm->Malloc(capacity * sizeof(ReplayItem), 0));
    uint32_t dataBytes = m_BlockSize;
    uint8_t* data = static_cast<uint8_t*>(mm->Malloc(dataBytes, 0));
    auto done = [&](Result r) {
        mm->Free(list);
        mm->Free(items);
        mm->Free(data);
        return r;
    };
    if (list == nullptr || items == nullptr || data == nullptr)
        return done(NTFS_FAIL(log, api::kErrNoMemory));
    auto advance = [&](uint64_t pos, uint64_t by) {
        pos += by;
        while (pos >= size)
            pos = pos - size + jhdr;
        return pos;
    };
    const uint64_t initialStart = start;
    bool firstPass = true, reachedEnd = false, haveGood = false;
    uint64_t goodStart = 0;
    Result readError = 0;
    const uint64_t span = size - jhdr;
    // Each pass walks at most the whole circle.
    for (;;) {
        if (log != nullptr)
            log->Trace(8, 4, "Replay: from: %llx to %llx", static_cast<unsigned long long>(start),
                       static_cast<unsigned long long>(end));
        uint32_t lastSeq = 0;
        bool restart = false, finished = false;
        uint64_t walked = 0;
        while (!restart && !finished) {
            if (!firstPass && start == end)
                break;
            if (walked > span) {
                restart = true;
                break;
            }
            Result r = JnlDoIo(uint32_t(start), list, blhdr, 2, nullptr);
            if (r != 0) {
                if (log != nullptr)
                    log->Trace(2, 0, "Replay: Could not read block list header block @ %llx!",
                               static_cast<unsigned long long>(start));
                readError = r;
                restart = true;
                break;
            }
            const uint32_t storedSum =
                swapped ? Swap32(NtfsLoad32(list, kBlChksum)) : NtfsLoad32(list, kBlChksum);
            NtfsStore32(list, kBlChksum, 0);
            const uint32_t sum = ~Checksum(list, kBlSummed);
            if (swapped) {
                for (uint32_t at : {kBlMax, kBlNum})
                    SwapField(list, at, 2);
                for (uint32_t at : {kBlBytes, kBlFlags, kBlSeq})
                    SwapField(list, at, 4);
            }
            const uint32_t max = NtfsLoad16(list, kBlMax);
            const uint32_t num = NtfsLoad16(list, kBlNum);
            if (swapped) {
                if (num < blhdr / 16 - 1) {
                    for (uint32_t i = 1; i < num; ++i) {
                        SwapField(list, 0x10 + 16 * i, 8);
                        SwapField(list, 0x10 + 16 * i + 8, 4);
                        SwapField(list, 0x10 + 16 * i + 12, 4);
                    }
                } else if (log != nullptr) {
                    log->Trace(2, 0,
                               "blhdr num blocks looks suspicious (%d / blhdr size %d).  not "
                               "swapping.",
                               int(num), int(blhdr));
                }
            }
            if (storedSum != sum) {
                if (firstPass && reachedEnd) {
                    if (start != end && log != nullptr)
                        log->Trace(8, 4, "Extra txn replay stopped @ %llx",
                                   static_cast<unsigned long long>(start));
                    end = start;
                    firstPass = false;
                    finished = true;
                    break;
                }
                if (log != nullptr)
                    log->Trace(2, 0, "Replay: bad block list header @ %llx (checksum %x != %x)",
                               static_cast<unsigned long long>(start), storedSum, sum);
                if (start == initialStart) {
                    if (log != nullptr)
                        log->Trace(2, 0,
                                   "This is the first bad block list header. Assume journal is "
                                   "empty");
                    finished = true;
                    break;
                }
                restart = true;
                break;
            }
            const uint32_t seq = NtfsLoad32(list, kBlSeq);
            if (log != nullptr)
                log->Trace(8, 4, "Sequence number: %x, %u blocks", seq, num != 0 ? num - 1 : 0);
            if (lastSeq != 0 && seq != lastSeq + 1 && seq != 0 && seq != lastSeq) {
                end = start;
                goodStart = start;
                haveGood = true;
                if (firstPass) {
                    if (log != nullptr)
                        log->Trace(8, 4, "2: extra replay stopped @ %llx (seq %d < %d)",
                                   static_cast<unsigned long long>(start), int(seq), int(lastSeq));
                    firstPass = false;
                    finished = true;
                    break;
                }
                if (log != nullptr)
                    log->Trace(2, 0, "txn sequence numbers out of order in txn @ %llx! (%d < %d)",
                               static_cast<unsigned long long>(start), int(seq), int(lastSeq));
                restart = true;
                break;
            }
            if (firstPass && reachedEnd && start == end) {
                if (seq == 0) {
                    if (log != nullptr)
                        log->Trace(8, 4,
                                   "pre-sequence-num-enabled txn's - can not go further than end "
                                   "[%llx %llx).",
                                   static_cast<unsigned long long>(start),
                                   static_cast<unsigned long long>(end));
                    start = end;
                    finished = true;
                    break;
                }
                if (log != nullptr)
                    log->Trace(8, 4, "examining extra transactions starting @ %llx",
                               static_cast<unsigned long long>(start));
            }
            const uint32_t bytesUsed = NtfsLoad32(list, kBlBytes);
            // The slots must lie inside the list and the list inside the circle.
            if (max == 0 || max > size || max > blhdr / 16 - 1 || num == 0 || num - 1 >= max ||
                bytesUsed < blhdr || bytesUsed > span) {
                if (log != nullptr)
                    log->Trace(2, 0, "Replay: bad looking journal entry: max: %d num: %d",
                               int(max), int(num));
                restart = true;
                break;
            }
            const uint32_t flags = NtfsLoad32(list, kBlFlags);
            if ((flags & kBlTxStart) != 0) {
                goodStart = start;
                haveGood = true;
            }
            uint64_t pos = advance(start, blhdr);
            uint64_t entriesBytes = 0;
            for (uint32_t i = 1; i < num && !restart; ++i) {
                const uint8_t* e = list + 0x10 + 16 * i;
                const uint64_t block = NtfsLoad64(e, 0);
                const uint32_t bytes = NtfsLoad32(e, 8);
                const uint32_t entrySum = NtfsLoad32(e, 12);
                entriesBytes += bytes;
                if (bytes == 0 || entriesBytes > bytesUsed - blhdr) {
                    restart = true;
                    break;
                }
                if (block == ~uint64_t{0}) {
                    pos = advance(pos, bytes);
                    continue;
                }
                if ((flags & kBlChecked) != 0) {
                    if (bytes > dataBytes) {
                        mm->Free(data);
                        dataBytes = bytes;
                        data = static_cast<uint8_t*>(mm->Malloc(dataBytes, 0));
                        if (data == nullptr)
                            return done(NTFS_FAIL(log, api::kErrNoMemory));
                    }
                    r = JnlDoIo(uint32_t(pos), data, bytes, 2, nullptr);
                    if (r != 0) {
                        if (log != nullptr)
                            log->Trace(2, 0, "Replay: Could not read journal entry data @ offset %llx!",
                                       static_cast<unsigned long long>(pos));
                        readError = r;
                        restart = true;
                        break;
                    }
                    if (entrySum != 0 && entrySum != ~Checksum(data, bytes)) {
                        restart = true;
                        break;
                    }
                }
                uint32_t k = 0;
                while (k < count && !(items[k].block == block && items[k].bytes == bytes))
                    ++k;
                if (k < count) {
                    if (log != nullptr)
                        log->Trace(16, 6, "Replay: replace block %x %llx => %llx",
                                   items[k].position, static_cast<unsigned long long>(pos),
                                   static_cast<unsigned long long>(block));
                    items[k].position = uint32_t(pos);
                } else {
                    if (count == capacity) {
                        auto* grown = static_cast<ReplayItem*>(
                            mm->Malloc(size_t(capacity) * 2 * sizeof(ReplayItem), 0));
                        if (grown == nullptr)
                            return done(NTFS_FAIL(log, api::kErrNoMemory));
                        std::memcpy(grown, items, size_t(count) * sizeof(ReplayItem));
                        mm->Free(items);
                        items = grown;
                        capacity *= 2;
                    }
                    if (log != nullptr)
                        log->Trace(16, 6, "Replay: adding block %llx, %x => %llx",
                                   static_cast<unsigned long long>(pos), bytes,
                                   static_cast<unsigned long long>(block));
                    items[count++] = ReplayItem{block, bytes, uint32_t(pos)};
                }
                pos = advance(pos, bytes);
            }
            if (restart)
                break;
            start = advance(start, bytesUsed);
            walked += bytesUsed;
            if (start == end)
                reachedEnd = true;
            lastSeq = seq;
        }
        if (!restart)
            break;
        if (!haveGood) {
            if (log != nullptr)
                log->Trace(2, 0, "no known good txn start offset! aborting journal replay.");
            // Nothing was written; the volume stays as it is, read-only.
            return done(NTFS_FAIL(log, readError != 0 ? readError : api::kErrInconsistent));
        }
        count = 0;
        start = initialStart;
        end = goodStart;
        firstPass = false;
        reachedEnd = false;
        haveGood = false;
        if (log != nullptr)
            log->Trace(2, 0, "Restarting journal replay (%llx - %llx)!",
                       static_cast<unsigned long long>(start),
                       static_cast<unsigned long long>(end));
        if (start == end)
            break;
    }
    if (start != end) {
        if (log != nullptr)
            log->Trace(8, 4, "start %llx != end %llx. resetting end.",
                       static_cast<unsigned long long>(start), static_cast<unsigned long long>(end));
        end = start;
    }
    if (count != 0) {
        if (log != nullptr)
            log->Trace(8, 4, "Replay: replaying %zx blocks", size_t(count));
        uint64_t total = 0;
        for (uint32_t k = 0; k < count; ++k) {
            const ReplayItem& it = items[k];
            if (log != nullptr)
                log->Trace(16, 6, "Replay: replaying block %x, %x => %llx", it.position, it.bytes,
                           static_cast<unsigned long long>(it.block));
            const uint64_t home = it.block << m_BlockBits;
            // The backup boot sector lies past the volume's last cluster:
            // its block reaches the device's end.
            if ((it.block >> (64 - m_BlockBits)) != 0 ||
                home + it.bytes > std::max(m_VolumeBytes, m_DeviceBytes))
                return done(NTFS_FAIL(log, api::kErrInconsistent));
            if (it.bytes > dataBytes) {
                mm->Free(data);
                dataBytes = it.bytes;
                data = static_cast<uint8_t*>(mm->Malloc(dataBytes, 0));
                if (data == nullptr)
                    return done(NTFS_FAIL(log, api::kErrNoMemory));
            }
            Result r = JnlDoIo(it.position, data, it.bytes, 2, nullptr);
            if (r == 0) {
                ForgetCachedBytes(home, it.bytes);
                r = m_pDevice->WriteBytes(home, data, it.bytes, 0);
            }
            if (r != 0)
                return done(NTFS_FAIL(log, r));
            total += it.bytes;
        }
        if (log != nullptr)
            log->Trace(8, 4, "Total replayed %llx", static_cast<unsigned long long>(total));
        const Result f = m_pDevice->Flush(0);
        if (f != 0)
            return done(NTFS_FAIL(log, f));
    }
    h.SetStart(start);
    h.SetEnd(end);
    const Result r = JnlWriteHdr(0);
    if (r != 0)
        return done(NTFS_FAIL(log, r));
    if (log != nullptr)
        log->Trace(8, 4, "Journal replay done.");
    return done(0);
}

// ---------------------------------------------------------------------------
// Closing

Result CFileSystemNtfs::JnlClose(bool fillLog) {
    api::IBaseLog* log = GetLog();
    if (m_JnlHeader == nullptr && m_JnlFree == nullptr && m_JnlCommitted == nullptr &&
        m_JnlCurrent == nullptr) {
        m_JournalActive = false;
        m_JnlFlags = 0;
        return 0;
    }
    if ((m_JnlFlags & kJnlInvalid) != 0) {
        if (log != nullptr)
            log->Trace(2, 0, "close: journal %p, is invalid.  aborting outstanding transactions",
                       static_cast<void*>(this));
        JnlFreeTransaction();
    } else if (m_JnlCurrentCount != 0) {
        // A transaction nobody ended is never committed half done.
        if (log != nullptr)
            log->Trace(2, 0, "close: dropping an open transaction of %x blocks",
                       m_JnlCurrentCount);
        JnlFreeTransaction();
    }
    if (m_JournalActive && (m_JnlFlags & kJnlInvalid) == 0 && m_JnlCommittedCount != 0)
        (void)JnlFlush();
    if (m_JnlCommittedCount != 0) {
        if (log != nullptr)
            log->Trace(2, 0, "~Jnldtor: memory leak");
        while (m_JnlCommitted != nullptr) {
            JnlBlock* b = NodeOf(m_JnlCommitted);
            b->node.remove(&m_JnlCommitted);
            FreeBlock(GetMemMgr(), b);
        }
    }
    const bool written = m_JournalActive && (m_JnlFlags & (kJnlInvalid | kJnlFresh)) == 0 &&
                         JnlIsClean();
    if (m_JournalActive && log != nullptr) {
        log->Trace(8, 4, "Journal statistic: Written 0x%llx. Flush %u",
                   static_cast<unsigned long long>(m_JnlWritten), m_JnlFlushes);
        log->Trace(8, 4, "JnlNtfs: %x free blocks of %x bytes", m_JnlFreeCount, m_BlockSize);
    }
    m_JournalActive = false;
    while (m_JnlFree != nullptr) {
        JnlBlock* b = m_JnlFree;
        m_JnlFree = b->nextFree;
        FreeBlock(GetMemMgr(), b);
    }
    GetMemMgr()->Free(m_JnlHeader);
    GetMemMgr()->Free(m_JnlListBuffer);
    m_JnlHeader = m_JnlListBuffer = nullptr;
    m_JnlFlags = 0;
    const uint64_t dirtyEnd = m_JnlDirtyEnd;
    m_JnlDirtyEnd = 0;
    m_JnlOffset = 0;
    m_JnlMirror = 0;
    m_JnlArea = 0;
    m_JnlBlocks = m_JnlTrBlocks = 0;
    m_JnlDepth = 0;
    m_JnlFreeCount = m_JnlCommittedCount = m_JnlCurrentCount = 0;
    m_JnlCommitted = m_JnlCurrent = nullptr;
    m_JnlWritten = 0;
    m_JnlFlushes = 0;
    // An empty journal on disk becomes the empty log Windows reads.
    if (fillLog && written && (m_State & kNtfsReadOnly) == 0) {
        const Result r = dirtyEnd != 0 ? BlankLogHead(this, dirtyEnd) : ResetLog(nullptr);
        if (r != 0 && log != nullptr)
            log->Trace(2, 0, "Journal: $LogFile not reset: %x", unsigned(r));
        return r;
    }
    return 0;
}

}  // namespace VOZD
