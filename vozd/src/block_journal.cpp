// Every step that the next one relies on is ordered by a device flush: the
// block lists before the header that points at them, the header before the
// home writes, the home writes before the header that empties the journal,
// and that header before the journal area is used again.
#include "vozd/src/block_journal.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "base/byte_order.h"

namespace VOZD {

namespace {

constexpr const char kSource[] = "block_journal";
// As the block number of a list entry it means that the data is not to be written home; Replay
// steps over it. homeOf also answers it for an address that would overflow.
constexpr uint64_t kKilled = ~uint64_t{0};
// Bounds the rounds of Replay, so that a damaged journal ends in an error instead of an endless
// search.
constexpr uint32_t kMaxReplayRestarts = 4096;

// Block list fields.
constexpr uint32_t kBlMax = 0x00, kBlNum = 0x02, kBlBytes = 0x04, kBlChksum = 0x08, kBlFlags = 0x0C,
                   kBlSeq = 0x1C, kBlEntries = 0x20;
// kBlChecked makes Replay verify the entries' data. kBlTxStart marks the first list of a flush,
// the place where Replay can cut the journal when something later is damaged.
constexpr uint32_t kBlChecked = 0x1, kBlTxStart = 0x2;

// Goes from the embedded node back to its block, so n must be the node of a JournalBlock and not
// null.
JournalBlock* Blk(api::rb_node* n) {
    return reinterpret_cast<JournalBlock*>(reinterpret_cast<uint8_t*>(n) -
                                           offsetof(JournalBlock, node));
}

JournalBlock* Find(api::rb_node* root, uint64_t key) {
    while (root != nullptr) {
        JournalBlock* b = Blk(root);
        if (key == b->key) {
            return b;
        }
        root = key < b->key ? root->rb_left : root->rb_right;
    }
    return nullptr;
}

// Equal keys are not detected: a second block with the same key would be linked to the right of
// the first and Find would not reach it. Callers therefore look the key up first.
void Insert(api::rb_node** root, JournalBlock* b) {
    api::rb_node** slot = root;
    api::rb_node* parent = nullptr;
    while (*slot != nullptr) {
        parent = *slot;
        slot = b->key < Blk(parent)->key ? &parent->rb_left : &parent->rb_right;
    }
    b->node.link(parent, slot);
    b->node.insert_color(root);
}

// swapped means that the journal was written big-endian; the three readers take the byte order
// from it, whatever the host's own.
uint16_t Get16(const uint8_t* p, bool swapped) {
    return swapped ? base::LoadBe16(p) : base::LoadLe16(p);
}
uint32_t Get32(const uint8_t* p, bool swapped) {
    return swapped ? base::LoadBe32(p) : base::LoadLe32(p);
}
uint64_t Get64(const uint8_t* p, bool swapped) {
    return swapped ? base::LoadBe64(p) : base::LoadLe64(p);
}

// One block a replay writes home.
struct ReplayEntry {
    // Must stay the first member, because Entry casts the node pointer straight to the entry.
    api::rb_node node;  // by (block, size)
    uint64_t block;
    uint32_t size;
    uint32_t offset;
    ReplayEntry* next;  // list order
};

ReplayEntry* Entry(api::rb_node* n) {
    return reinterpret_cast<ReplayEntry*>(n);
}

// The size is part of the key: block 8 with 4096 bytes and block 8 with 8192 bytes are two
// entries, and both are written home.
int CompareEntry(uint64_t block, uint32_t size, const ReplayEntry* e) {
    if (block != e->block) {
        return block < e->block ? -1 : 1;
    }
    if (size != e->size) {
        return size < e->size ? -1 : 1;
    }
    return 0;
}

// The blocks a replay writes home in the order first seen, the latest copy
// of each, with an index by block and size.
class ReplayList {
public:
    explicit ReplayList(api::IBaseMemoryManager* mm) : m_pMM(mm) {}
    ~ReplayList() { Clear(); }
    ReplayList(const ReplayList&) = delete;
    ReplayList& operator=(const ReplayList&) = delete;

    // The list reaches every entry that the tree holds, so freeing along it and dropping the root
    // is enough.
    void Clear() {
        while (m_pHead != nullptr) {
            ReplayEntry* e = m_pHead;
            m_pHead = e->next;
            m_pMM->Free(e);
        }
        m_pTail = nullptr;
        m_root = nullptr;
        m_largest = 0;
    }
    // A pair already known only gets the new offset, so the later copy wins while the entry keeps
    // its place in the list. False means that no memory was left.
    bool Record(uint64_t block, uint32_t size, uint32_t offset) {
        api::rb_node** slot = &m_root;
        api::rb_node* parent = nullptr;
        while (*slot != nullptr) {
            parent = *slot;
            const int c = CompareEntry(block, size, Entry(parent));
            if (c == 0) {
                Entry(parent)->offset = offset;
                return true;
            }
            slot = c < 0 ? &parent->rb_left : &parent->rb_right;
        }
        // The zeroed memory also gives next its null, which ends the list; nothing below sets it.
        auto* e = static_cast<ReplayEntry*>(m_pMM->Malloc(sizeof(ReplayEntry), api::kMallocZero));
        if (e == nullptr) {
            return false;
        }
        e->block = block;
        e->size = size;
        e->offset = offset;
        e->node.link(parent, slot);
        e->node.insert_color(&m_root);
        if (m_pTail != nullptr) {
            m_pTail->next = e;
        } else {
            m_pHead = e;
        }
        m_pTail = e;
        m_largest = std::max(m_largest, size);
        return true;
    }
    ReplayEntry* Head() const { return m_pHead; }
    uint32_t Largest() const { return m_largest; }

private:
    api::IBaseMemoryManager* m_pMM;
    ReplayEntry* m_pHead = nullptr;
    ReplayEntry* m_pTail = nullptr;
    api::rb_node* m_root = nullptr;
    uint32_t m_largest = 0;
};

}  // namespace

// The sum is returned without the final inversion, so that it can serve as the seed for the bytes
// that follow; callers invert once at the end. Bytes 01 02 with seed 0 give 1, then 0x100 ^ 3 =
// 0x103, the same as summing 01 first and passing 1 as the seed for 02.
uint32_t JournalChecksum(const void* bytes, size_t length, uint32_t seed) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    uint32_t c = seed;
    for (size_t i = 0; i < length; ++i) {
        c = (c << 8) ^ (c + p[i]);
    }
    return c;
}

// Hands r back so that callers can log and return in one step. It does not mark the journal
// invalid; a caller that must stop further use sets kInvalid itself.
Result CBlockJournal::Fail(Result r, int line) const {
    if (m_log != nullptr) {
        m_log->Error(static_cast<int32_t>(r), kSource, uint64_t(line));
    }
    return r;
}

// --- header ------------------------------------------------------------------

bool CBlockJournal::DecodeHeader(const uint8_t* raw, JournalHeader* out, bool* swapped,
                                 uint32_t* computed) {
    uint8_t copy[kHeaderFields];
    std::memcpy(copy, raw, sizeof(copy));
    // The checksum field counts as zero in its own sum, as in WriteHeader. Clearing it in a copy
    // leaves raw as it was.
    std::memset(copy + 36, 0, 4);
    *computed = ~JournalChecksum(copy, kHeaderSummed);
    *swapped = base::LoadBe32(raw) == kMagic;
    const bool s = *swapped;
    out->magic = Get32(raw, s);
    out->endian = Get32(raw + 4, s);
    out->start = Get64(raw + 8, s);
    out->end = Get64(raw + 16, s);
    out->size = Get64(raw + 24, s);
    out->blhdrSize = Get32(raw + 32, s);
    out->checksum = Get32(raw + 36, s);
    out->jhdrSize = Get32(raw + 40, s);
    out->sequence = Get32(raw + 44, s);
    // The answer covers the magic alone. Whether the checksum fits is left open: the stored and
    // the computed value go out separately.
    return out->magic == kMagic || out->magic == kOldMagic;
}

void CBlockJournal::NextSequence(uint32_t time) {
    const uint32_t old = hdr.sequence;
    // Sequence numbers stay below 2^24. With old 16000000, a size of 1048576 and time 70000 the
    // sum is 4464 + 1048576 + 16000000 = 17053040, which wraps to 275824. An old number of 0
    // carries nothing over, so the time alone decides.
    hdr.sequence =
        old != 0 ? (time % 65536 + uint32_t(hdr.size) + old) % (1u << 24) : time % (1u << 24);
    if (m_log != nullptr) {
        m_log->Trace(8, 4, "  seq:     %x,%x", hdr.sequence, old);
    }
}

void CBlockJournal::FreshHeader(uint64_t size, uint32_t time) {
    hdr = JournalHeader{};
    hdr.magic = kMagic;
    hdr.endian = kEndian;
    // Equal start and end mean an empty journal. The header takes the first block, so the data
    // area begins at blockSize. Only the fields in memory change here.
    hdr.start = hdr.end = blockSize;
    hdr.size = size;
    hdr.blhdrSize = blockSize;
    hdr.jhdrSize = blockSize;
    hdr.sequence = time % (1u << 24);
    if (m_log != nullptr) {
        m_log->Trace(8, 4, "  seq:     %x", hdr.sequence);
    }
}

Result CBlockJournal::WriteHeaderDurably() {
    Result r = WriteHeader(0);
    if (r != api::kOk) {
        return r;
    }
    r = m_device->Flush(0);
    if (r != api::kOk) {
        // After a failed flush it is unknown which header is on the disk, so the journal is closed
        // to further reads and flushes.
        flags |= kInvalid;
        return Fail(r, __LINE__);
    }
    return api::kOk;
}

Result CBlockJournal::WriteHeader(uint32_t writeFlags) {
    uint8_t* h = header;
    // Clears the checksum field as well. It must still be zero when the sum is taken below, or
    // DecodeHeader would compute another value.
    std::memset(h, 0, headerBytes);
    base::StoreLe32(h, hdr.magic);
    // The header is always written little-endian, even if it was read swapped; kSwapped is dropped
    // once the write has succeeded.
    base::StoreLe32(h + 4, kEndian);
    base::StoreLe64(h + 8, hdr.start);
    base::StoreLe64(h + 16, hdr.end);
    base::StoreLe64(h + 24, hdr.size);
    base::StoreLe32(h + 32, hdr.blhdrSize);
    base::StoreLe32(h + 40, hdr.jhdrSize);
    base::StoreLe32(h + 44, hdr.sequence);
    hdr.endian = kEndian;
    hdr.checksum = ~JournalChecksum(h, kHeaderSummed);
    base::StoreLe32(h + 36, hdr.checksum);
    Result r = m_host->JournalWriteHeader(h, headerBytes, writeFlags | kSyncWrite);
    if (r != api::kOk) {
        if (m_log != nullptr) {
            m_log->Trace(2, 0, "WriteJournalHeader: failed!");
        }
        flags |= kInvalid;
        return Fail(r, __LINE__);
    }
    // What is on disk now is in host order.
    flags &= ~kSwapped;
    return api::kOk;
}

// --- journal-area I/O -------------------------------------------------------------

Result CBlockJournal::AreaIo(uint64_t pos, void* buffer, uint64_t length, bool write,
                             uint64_t* next) {
    // pos may equal the size, which stands for the wrap. A header as large as the area would leave
    // no data bytes, and the loop below could not advance.
    if (pos > hdr.size || hdr.jhdrSize >= hdr.size) {
        if (m_log != nullptr) {
            m_log->Trace(2, 0, "Jbo=%llx, Size=%llx", (unsigned long long)pos,
                         (unsigned long long)hdr.size);
        }
        return Fail(api::kErrInconsistent, __LINE__);
    }
    auto* p = static_cast<uint8_t*>(buffer);
    while (length > 0) {
        if (pos == hdr.size) {
            pos = hdr.jhdrSize;
        }
        // The area behind the header is a ring. With size 0x10000, a header of 0x1000, pos 0xF000
        // and length 0x3000, the first piece is 0x1000 bytes at 0xF000; the rest continues at
        // 0x1000 and leaves the position at 0x3000.
        const uint64_t piece = std::min<uint64_t>({length, kMaxIo, hdr.size - pos});
        Result r = m_host->JournalAreaIo(pos, p, uint32_t(piece), write);
        if (r != api::kOk) {
            return Fail(r, __LINE__);
        }
        p += piece;
        length -= piece;
        pos += piece;
        // Wrapped after the transfer as well, so that the position handed out is the place of the
        // next byte and not the end of the area.
        if (pos == hdr.size) {
            pos = hdr.jhdrSize;
        }
    }
    if (next != nullptr) {
        *next = pos;
    }
    return api::kOk;
}

// --- blocks ------------------------------------------------------------------------

JournalBlock* CBlockJournal::TakeBlock() {
    // A reused block still holds its old key and data; the caller must set both before the block
    // goes into a tree.
    JournalBlock* b = freeList;
    if (b != nullptr) {
        freeList = b->nextFree;
        --freeCount;
    } else {
        b = static_cast<JournalBlock*>(m_mm->Malloc(sizeof(JournalBlock), api::kMallocZero));
        uint8_t* data = b != nullptr ? static_cast<uint8_t*>(m_mm->Malloc(blockSize, 0)) : nullptr;
        // Reached when either allocation fails, so a block without data never gets out.
        if (data == nullptr) {
            m_mm->Free(b);
            return nullptr;
        }
        b->data = data;
    }
    b->nextFree = nullptr;
    return b;
}

// Spare blocks are kept for reuse, at most as many as the journal holds.
void CBlockJournal::Recycle(JournalBlock* b) {
    if (freeCount < units) {
        b->nextFree = freeList;
        freeList = b;
        ++freeCount;
    } else {
        FreeBlock(b);
    }
}

// Data and block are separate allocations, which is what lets Commit exchange the data pointers of
// two blocks.
void CBlockJournal::FreeBlock(JournalBlock* b) {
    m_mm->Free(b->data);
    m_mm->Free(b);
}

Result CBlockJournal::Read(uint64_t offset, void* buffer, uint64_t length) {
    if ((flags & kInvalid) != 0) {
        return Fail(api::kErrInvalid, __LINE__);
    }
    auto* out = static_cast<uint8_t*>(buffer);
    // The device is read in runs of the blocks the journal does not hold:
    // a data move reads megabytes at a time, not a block per call.
    uint64_t missAt = 0;
    uint64_t missLength = 0;
    // Reads the pending run and clears it, so the next miss starts a new one. With no run pending
    // it does nothing.
    auto readMisses = [&]() -> Result {
        if (missLength == 0) {
            return api::kOk;
        }
        Result r = m_device->ReadBytes(missAt, out + (missAt - offset), size_t(missLength), 0);
        missLength = 0;
        return r == api::kOk ? r : Fail(r, __LINE__);
    };
    uint64_t at = offset;
    const uint64_t end = offset + length;
    while (at < end) {
        const uint64_t key = at / blockSize;
        const uint32_t in = uint32_t(at % blockSize);
        const uint64_t piece = std::min<uint64_t>(blockSize - in, end - at);
        // The running transaction is newer than the committed blocks, and those may be newer than
        // the device, so the order of the lookups decides which version the caller sees.
        const JournalBlock* b = Find(current, key);
        if (b == nullptr) {
            b = Find(committed, key);
        }
        if (b != nullptr) {
            // A held block ends the run before it. Reading four blocks of 4096 from offset 0 with
            // block 2 held takes a device read of 8192 at 0, a copy, and a read of 4096 at 12288.
            Result r = readMisses();
            if (r != api::kOk) {
                return r;
            }
            std::memcpy(out + (at - offset), b->data + in, size_t(piece));
        } else {
            if (missLength == 0) {
                missAt = at;
            }
            missLength += piece;
        }
        at += piece;
    }
    return readMisses();
}

// Changes only blocks in memory, those of the running transaction; a null data pointer writes
// zeros. When a later piece fails, the earlier ones stay in the transaction until it is committed
// or dropped with FreeTransaction.
Result CBlockJournal::Write(uint64_t offset, const void* data, uint64_t length, bool blank) {
    const auto* src = static_cast<const uint8_t*>(data);
    uint64_t at = offset;
    const uint64_t end = offset + length;
    while (at < end) {
        const uint64_t key = at / blockSize;
        const uint32_t in = uint32_t(at % blockSize);
        const uint32_t piece = uint32_t(std::min<uint64_t>(blockSize - in, end - at));
        JournalBlock* b = Find(current, key);
        if (b == nullptr) {
            b = TakeBlock();
            if (b == nullptr) {
                return Fail(api::kErrNoMemory, __LINE__);
            }
            b->key = key;
            if (blank) {
                // The caller does not want the old contents, so the rest of the block is zeroed
                // instead of being read from the volume.
                std::memset(b->data, 0, blockSize);
            } else if (piece != blockSize) {
                // A part of a block: the rest as the volume holds it now.
                const JournalBlock* c = Find(committed, key);
                // A committed block may not have gone home yet, so its copy is preferred to the
                // one on the volume.
                if (c != nullptr) {
                    std::memcpy(b->data, c->data, blockSize);
                } else {
                    Result r = m_host->JournalReadHome(key * blockSize, b->data, blockSize);
                    if (r != api::kOk) {
                        // A block that was never read must not reach the disk.
                        Recycle(b);
                        return Fail(r, __LINE__);
                    }
                }
            }
            // Linked only when its contents are complete, so the tree never shows a block that
            // still has to be filled.
            Insert(&current, b);
            ++currentCount;
        } else if (blank) {
            std::memset(b->data, 0, in);
        }
        if (src != nullptr) {
            std::memcpy(b->data + in, src + (at - offset), piece);
        } else {
            std::memset(b->data + in, 0, piece);
        }
        at += piece;
    }
    return api::kOk;
}

// Moves the running transaction into the committed tree without any I/O, and so cannot fail.
// Transactions pile up there until Flush writes them as one.
void CBlockJournal::Commit() {
    while (current != nullptr) {
        JournalBlock* b = Blk(api::rb_node::first(current));
        b->node.remove(&current);
        JournalBlock* old = Find(committed, b->key);
        if (old != nullptr) {
            // The committed block keeps its place in the tree and takes over the new data by
            // pointer. The outdated data leaves with b, so only the latest version of a block
            // reaches the journal.
            std::swap(old->data, b->data);
            Recycle(b);
        } else {
            Insert(&committed, b);
            ++committedCount;
        }
    }
    currentCount = 0;
}

// Drops the running transaction; committed blocks are untouched, so reads see the state of the
// last Commit again.
void CBlockJournal::FreeTransaction() {
    while (current != nullptr) {
        JournalBlock* b = Blk(current);
        b->node.remove(&current);
        Recycle(b);
    }
    currentCount = 0;
}

// Finds the smallest key not below the range's first block and tests whether that block begins
// before the range ends. With blocks of 4096, offset 5000 and length 100, key 1 counts since 4096
// < 5100, but key 2 at 8192 does not.
bool CBlockJournal::HoldsIn(const api::rb_node* root, uint64_t offset, uint64_t length) const {
    // The first key at or past the range's first block.
    const uint64_t from = offset / blockSize;
    const JournalBlock* best = nullptr;
    for (const api::rb_node* n = root; n != nullptr;) {
        const JournalBlock* b = Blk(const_cast<api::rb_node*>(n));
        if (b->key >= from) {
            best = b;
            n = n->rb_left;
        } else {
            n = n->rb_right;
        }
    }
    return best != nullptr && best->key * blockSize < offset + length;
}

uint64_t CBlockJournal::FreeBlocks() const {
    uint64_t free;
    // With start below end the used part lies between them: size 0x10000, header 0x1000, start
    // 0x3000 and end 0x7000 leave 0xB000 bytes, or 11 blocks of 4096. With start above end the gap
    // between them is free. Equal positions count as empty, not full.
    if (hdr.start < hdr.end) {
        free = hdr.size - (hdr.end - hdr.start) - hdr.jhdrSize;
    } else if (hdr.start > hdr.end) {
        free = hdr.start - hdr.end;
    } else {
        free = hdr.size - hdr.jhdrSize;
    }
    return std::min<uint64_t>(free / blockSize, units);
}

// --- flush -------------------------------------------------------------------------

Result CBlockJournal::Flush() {
    // Tested before kInvalid, so a journal with nothing to write answers kOk even when it is
    // invalid.
    if (committedCount == 0) {
        return api::kOk;
    }
    if ((flags & kInvalid) != 0) {
        return Fail(api::kErrInvalid, __LINE__);
    }
    if (m_log != nullptr) {
        m_log->Trace(8, 4, "Flush journal (%u): %x blocks", flushes, committedCount);
    }
    ++flushes;
    const uint32_t u = blockSize;
    const uint32_t listBytes = hdr.blhdrSize;
    // Entries take 16 bytes. A list of 4096 bytes gives 255 slots, the first of which lies inside
    // the 32-byte list header, so 254 runs fit behind it.
    const uint32_t slots = listBytes / 16 - 1;
    // For failures after writing may have begun: what the journal area holds is then uncertain, so
    // the journal is closed to further use.
    auto fail = [&](Result r, int line) {
        flags |= kInvalid;
        return Fail(r, line);
    };
    // Lists and blocks go out in transfers of up to kMaxIo bytes, gathered
    // in a buffer kept from one flush to the next: a driver flushes once a
    // transaction, and a fresh half megabyte each time cost more than the
    // flush. A flush reached from within this one takes a buffer of its own.
    uint8_t* stage = stageBuffer;
    stageBuffer = nullptr;
    if (stage == nullptr) {
        stage = static_cast<uint8_t*>(m_mm->Malloc(kMaxIo, 0));
    }
    if (stage == nullptr) {
        // Nothing has been written yet, so the journal stays valid and the committed blocks wait
        // for another try.
        return Fail(api::kErrNoMemory, __LINE__);
    }
    // Gives the buffer back on every way out. If a flush from within has left its own buffer
    // meanwhile, that one is kept and this one is freed.
    struct StageGuard {
        CBlockJournal* j;
        uint8_t* p;
        ~StageGuard() {
            if (j->stageBuffer == nullptr) {
                j->stageBuffer = p;
            } else {
                j->m_mm->Free(p);
            }
        }
    } guard{this, stage};
    uint64_t p = hdr.end;
    uint32_t staged = 0;
    // Appends n bytes to the journal stream. p is the position on the device and moves only with a
    // transfer, so it lags behind by the staged bytes until the last part has gone out.
    auto put = [&](const uint8_t* src, uint32_t n) -> Result {
        if (!gatherWrites) {
            return AreaIo(p, const_cast<uint8_t*>(src), n, true, &p);
        }
        while (n != 0) {
            const uint32_t piece = std::min(kMaxIo - staged, n);
            std::memcpy(stage + staged, src, piece);
            staged += piece;
            src += piece;
            n -= piece;
            if (staged == kMaxIo) {
                const Result w = AreaIo(p, stage, staged, true, &p);
                staged = 0;
                if (w != api::kOk) {
                    return w;
                }
            }
        }
        return api::kOk;
    };
    uint64_t used = 0;
    const uint64_t room = hdr.size - hdr.jhdrSize;
    uint32_t listFlags = kBlChecked | kBlTxStart;
    api::rb_node* next = api::rb_node::first(committed);
    while (next != nullptr) {
        uint8_t* list = blhdr;
        std::memset(list, 0, listBytes);
        uint32_t entries = 0;
        uint32_t bytesUsed = listBytes;
        // The list precedes its data in the journal but carries the data's checksums, so the
        // blocks are walked twice: once to fill the entries, then from here to write them.
        api::rb_node* listFirst = next;
        // The runs this list describes, each as one entry.
        while (next != nullptr && entries + 1 < slots) {
            const JournalBlock* first = Blk(next);
            uint64_t bytes = u;
            uint32_t sum = JournalChecksum(first->data, u);
            next = next->next();
            // Blocks that follow each other on the volume share an entry, up to maxRunBytes, and
            // the sum runs on through the seed. Keys 5, 6, 7 and 9 make one entry of three blocks
            // and one of a single block.
            while (next != nullptr && Blk(next)->key * u == first->key * u + bytes &&
                   bytes + u <= maxRunBytes) {
                sum = JournalChecksum(Blk(next)->data, u, sum);
                bytes += u;
                next = next->next();
            }
            uint8_t* e = list + kBlEntries + 16 * entries;
            // Block numbers on disk count units of jhdrSize, which Replay multiplies back. Key 5
            // with blocks of 4096 and a unit of 512 is stored as 40, and 40 * 512 is 20480 again.
            base::StoreLe64(e, first->key * u / hdr.jhdrSize);
            base::StoreLe32(e + 8, uint32_t(bytes));
            base::StoreLe32(e + 12, ~sum);
            bytesUsed += uint32_t(bytes);
            ++entries;
        }
        base::StoreLe16(list + kBlMax, uint16_t(slots));
        // The count includes the slot inside the list header, which is why Replay reads entries
        // from 1 up to this number.
        base::StoreLe16(list + kBlNum, uint16_t(entries + 1));
        base::StoreLe32(list + kBlBytes, bytesUsed);
        base::StoreLe32(list + kBlFlags, listFlags);
        // Each list gets the next number; Replay relies on that to tell a following list from
        // leftovers of earlier use.
        base::StoreLe32(list + kBlSeq, hdr.sequence++);
        // Covers the 32 bytes of the list header, with the checksum field still zero from the
        // memset. The entries are outside the sum, so the filling after it does not matter.
        base::StoreLe32(list + kBlChksum, ~JournalChecksum(list, kBlEntries));
        std::memset(list + kBlEntries + 16 * entries, 0xFF, listBytes - kBlEntries - 16 * entries);
        // Only the first list carries kBlTxStart, so Replay keeps or drops all lists of this flush
        // together.
        listFlags = kBlChecked;
        used += bytesUsed;
        // Tested before the list is handed on, so a flush larger than the ring stops before it
        // would wrap over its own first blocks.
        if (used > room) {
            return fail(api::kErrJournalTooBig, __LINE__);
        }
        Result r = put(list, listBytes);
        for (api::rb_node* k = listFirst; r == api::kOk && k != next; k = k->next()) {
            r = put(Blk(k)->data, u);
        }
        if (r != api::kOk) {
            return fail(r, __LINE__);
        }
    }
    Result r = staged != 0 ? AreaIo(p, stage, staged, true, &p) : api::kOk;
    // The lists reach the device before the header that commits them.
    if (r == api::kOk) {
        r = m_device->Flush(0);
    }
    if (r != api::kOk) {
        return fail(r, __LINE__);
    }
    // Moved only once the lists and data are flushed. start stays where it was, so the header
    // written next encloses them.
    hdr.end = p;
    r = WriteHeaderDurably();
    if (r != api::kOk) {
        return r;
    }
    bytesWritten += uint64_t(committedCount) * u;
    m_host->JournalCommitted();
    Result home = api::kOk;
    const uint32_t homeIo = gatherWrites ? kMaxIo : u;
    for (api::rb_node* n = api::rb_node::first(committed); n != nullptr;) {
        // Neighbouring blocks go home in one transfer.
        const uint64_t key = Blk(n)->key;
        uint32_t bytes = 0;
        // Everything staged has been written by now, so the same buffer gathers the home writes.
        // Without gatherWrites homeIo is a single block and each one goes alone.
        while (n != nullptr && Blk(n)->key * u == key * u + bytes && bytes + u <= homeIo) {
            std::memcpy(stage + bytes, Blk(n)->data, u);
            bytes += u;
            n = n->next();
        }
        const Result w = m_host->JournalWriteHome(key * u, stage, bytes, false);
        // The other blocks are still written after a failure; only the first error is kept.
        if (w != api::kOk && home == api::kOk) {
            home = w;
        }
    }
    if (home == api::kOk) {
        home = m_device->Flush(0);
    }
    if (home != api::kOk) {
        // The journal keeps the transactions; the next mount writes them.
        return fail(home, __LINE__);
    }
    // The blocks are given up only when their home copies are flushed; until then Read must find
    // them here.
    while (committed != nullptr) {
        JournalBlock* b = Blk(committed);
        b->node.remove(&committed);
        Recycle(b);
    }
    committedCount = 0;
    hdr.start = hdr.end = u;
    return WriteHeaderDurably();
}

// --- replay ------------------------------------------------------------------------

Result CBlockJournal::Replay() {
    // Kept in a local because the lists stay in the old byte order, while WriteHeader clears the
    // flag at the end.
    const bool swapped = (flags & kSwapped) != 0;
    const uint64_t size = hdr.size;
    const uint64_t jhdr = hdr.jhdrSize;
    // The end of the area and the first byte behind the header are the same place in the ring;
    // bringing both to one form makes the comparisons below work.
    uint64_t start = hdr.start == size ? jhdr : hdr.start;
    uint64_t end = hdr.end == size ? jhdr : hdr.end;
    if (start == end) {
        return api::kOk;
    }
    const uint64_t firstStart = start;
    const uint32_t listBytes = hdr.blhdrSize;
    const uint32_t slots = listBytes / 16 - 1;
    const uint64_t span = size - jhdr;
    // Moves round the ring the way AreaIo does: with size 0x10000 and a header of 0x1000, 0xF000
    // plus 0x3000 is 0x12000 and becomes 0x3000.
    auto advance = [&](uint64_t pos, uint64_t by) {
        pos += by;
        while (pos >= size) {
            pos = pos - size + jhdr;
        }
        return pos;
    };
    auto* list = static_cast<uint8_t*>(m_mm->Malloc(listBytes, api::kMallocZero));
    if (list == nullptr) {
        return Fail(api::kErrNoMemory, __LINE__);
    }
    ReplayList replay(m_mm);
    uint8_t* data = nullptr;
    uint32_t dataSize = 0;
    // Frees both buffers on the way out; the entries in replay are freed by its destructor.
    auto finish = [&](Result r) {
        m_mm->Free(list);
        m_mm->Free(data);
        return r;
    };
    auto trace = [&](uint32_t mask, int32_t level, const char* format, auto... args) {
        if (m_log != nullptr) {
            m_log->Trace(mask, level, format, args...);
        }
    };
    // The first round also looks beyond the header's end, because lists can have reached the
    // journal after the last header write. uncharted tells that the walk has come to that end, and
    // toWrite ends the walk early.
    bool checkPastEnd = true;
    bool uncharted = false;
    bool toWrite = false;
    uint32_t lastSeq = 0;
    uint64_t txStart = 0;
    uint32_t restarts = 0;
    // A round walks the lists and only collects what to write home. If one proves damaged, the
    // next round covers just the part before that transaction. Nothing goes home until a round
    // ends without damage.
    for (;;) {
        bool bad = false;
        Result badCode = api::kErrInconsistent;
        uint64_t walked = 0;
        while (!toWrite && (checkPastEnd || start != end)) {
            const uint64_t h = start;
            uint64_t d = 0;
            Result r = AreaIo(h, list, listBytes, false, &d);
            if (r != api::kOk) {
                trace(2, 0, "Replay: Could not read block list header block @ %llx!",
                      (unsigned long long)h);
                bad = true;
                badCode = r;
                break;
            }
            const uint32_t stored = Get32(list + kBlChksum, swapped);
            // The stored value is taken first, then its field is cleared, because the sum was made
            // with zeros there.
            std::memset(list + kBlChksum, 0, 4);
            const uint32_t computed = ~JournalChecksum(list, kBlEntries);
            const uint32_t maxBlocks = Get16(list + kBlMax, swapped);
            const uint32_t numBlocks = Get16(list + kBlNum, swapped);
            const uint32_t bytesUsed = Get32(list + kBlBytes, swapped);
            const uint32_t listFlags = Get32(list + kBlFlags, swapped);
            const uint32_t s = Get32(list + kBlSeq, swapped);
            if (swapped && numBlocks >= slots) {
                trace(2, 0,
                      "blhdr num blocks looks suspicious (%d / blhdr size %d).  not swapping.",
                      int(numBlocks), int(listBytes));
            }
            if (stored != computed) {
                // Beyond the header's end a wrong checksum is the expected sign that no further
                // list follows. The walk ends there and keeps what it has collected.
                if (uncharted && checkPastEnd) {
                    if (h != end) {
                        trace(8, 4, "Extra txn replay stopped @ %llx", (unsigned long long)h);
                    }
                    end = h;
                    checkPastEnd = false;
                    continue;
                }
                trace(2, 0, "Replay: bad block list header @ %llx (checksum %x != %x)",
                      (unsigned long long)h, stored, computed);
                // With the very first list unreadable there is no earlier transaction to keep, so
                // the journal is emptied without an error.
                if (h == firstStart) {
                    trace(2, 0, "This is the first bad block list header. Assume journal is empty");
                    end = start;
                    toWrite = true;
                    break;
                }
                bad = true;
                break;
            }
            // A list may repeat the last number or be one higher, and 0 on either side skips the
            // test: after 8, a 9 passes and a 4 does not. While checkPastEnd holds, the walk just
            // ends before this list; in a restarted round it counts as damage.
            if (lastSeq != 0 && s != 0 && s != lastSeq && s != lastSeq + 1) {
                end = h;
                if (checkPastEnd) {
                    trace(8, 4, "2: extra replay stopped @ %llx (seq %x ~= %x)",
                          (unsigned long long)h, s, lastSeq + 1);
                    checkPastEnd = false;
                    continue;
                }
                trace(2, 0, "txn sequence numbers out of order in txn @ %llx! (%x ~= %x)",
                      (unsigned long long)h, s, lastSeq + 1);
                bad = true;
                break;
            }
            if (h == end) {
                // Without sequence numbers a leftover list with a good checksum looks like a new
                // one, so the walk stops at the header's end.
                if (s == 0) {
                    trace(8, 4, "pre-sequence-num-enabled txn's - can not go further than end");
                    start = end;
                    toWrite = true;
                    break;
                }
                trace(8, 4, "examining extra transactions starting @ %llx", (unsigned long long)h);
            }
            // The entries must lie inside the list and the data inside the circle.
            if (maxBlocks < 1 || maxBlocks > slots || numBlocks < 1 || numBlocks - 1 >= maxBlocks ||
                bytesUsed < listBytes || bytesUsed > span) {
                trace(2, 0, "Replay: bad looking journal entry: max: %d num: %d", int(maxBlocks),
                      int(numBlocks));
                bad = true;
                break;
            }
            // Noted before the entries are checked, so damage in this very list cuts off its whole
            // transaction. With transactions at 0x1000 and 0x5000 and a torn block in the second,
            // the next round covers 0x1000 to 0x5000.
            if ((listFlags & kBlTxStart) != 0) {
                txStart = h;
            }
            lastSeq = s;
            // Must follow the same condition as the trace above: with a count of slots or more the
            // entries are read as little-endian although the list header was swapped.
            const bool swapEntries = swapped && numBlocks < slots;
            uint64_t entriesBytes = 0;
            for (uint32_t i = 1; i < numBlocks && !bad; ++i) {
                const uint8_t* e = list + 16 + 16 * i;
                const uint64_t bnum = Get64(e, swapEntries);
                const uint32_t bsize = Get32(e + 8, swapEntries);
                const uint32_t cksum = Get32(e + 12, swapEntries);
                entriesBytes += bsize;
                // A size of 0 is allowed only for a killed entry, sizes are multiples of 512, and
                // the entries together must fit into the bytes the list claims. The earlier test
                // of bytesUsed against listBytes keeps this subtraction from wrapping.
                if ((bsize == 0 && bnum != kKilled) || (bsize & 511) != 0 ||
                    entriesBytes > bytesUsed - listBytes) {
                    trace(2, 0, "Replay: bad looking journal entry: size %x", bsize);
                    bad = true;
                    break;
                }
                if (bnum == kKilled) {
                    // The data of a killed entry still takes up its place in the journal, so the
                    // position moves on past it.
                    d = advance(d, bsize);
                    continue;
                }
                if ((listFlags & kBlChecked) != 0) {
                    if (bsize > dataSize) {
                        m_mm->Free(data);
                        data = static_cast<uint8_t*>(m_mm->Malloc(bsize, 0));
                        dataSize = data != nullptr ? bsize : 0;
                        if (data == nullptr) {
                            return finish(Fail(api::kErrNoMemory, __LINE__));
                        }
                    }
                    // The data is read here only to check it. The list records where it lies, and
                    // the home writes read it again.
                    r = AreaIo(d, data, bsize, false, nullptr);
                    if (r != api::kOk) {
                        trace(2, 0, "Replay: Could not read journal entry data @ offset %llx!",
                              (unsigned long long)d);
                        bad = true;
                        badCode = r;
                        break;
                    }
                    // A torn block: its transaction did not reach the journal whole.
                    const uint32_t sum = ~JournalChecksum(data, bsize);
                    // A stored checksum of 0 counts as not given and is not compared.
                    if (cksum != 0 && cksum != sum) {
                        trace(2, 0, "**** %llx, %x => %llx: bi->cksum != cksum %x != %x",
                              (unsigned long long)d, bsize, (unsigned long long)bnum, cksum, sum);
                        bad = true;
                        break;
                    }
                }
                if (!replay.Record(bnum, bsize, uint32_t(d))) {
                    return finish(Fail(api::kErrNoMemory, __LINE__));
                }
                d = advance(d, bsize);
            }
            if (bad) {
                break;
            }
            start = advance(start, bytesUsed);
            if (start == end) {
                uncharted = true;
            }
            walked += bytesUsed;
            if (walked > size) {
                // Around the whole journal: nothing further is a transaction.
                end = start;
                checkPastEnd = false;
            }
        }
        if (!bad) {
            break;
        }
        // 0 means that this round met no transaction start; no list can lie at 0, since the header
        // is there.
        if (txStart == 0 || ++restarts > kMaxReplayRestarts) {
            trace(2, 0, "no known good txn start offset! aborting journal replay.");
            // Nothing was written; the volume stays as it is.
            return finish(Fail(badCode, __LINE__));
        }
        start = firstStart;
        end = txStart;
        // The entries so far may belong to the damaged transaction, or may have replaced the
        // offset of an older good copy, so all of them are collected anew.
        replay.Clear();
        trace(4, 2, "Restarting journal replay (%llx - %llx)!", (unsigned long long)start,
              (unsigned long long)end);
        lastSeq = 0;
        txStart = 0;
        // The round now ends at a place known to come before the damage, so looking further would
        // only lead back to it.
        checkPastEnd = false;
        uncharted = false;
        toWrite = false;
    }
    auto homeOf = [&](const ReplayEntry* e) {
        // An address that would overflow becomes the highest one, instead of wrapping round to a
        // low address on the volume.
        return e->block > kKilled / jhdr ? kKilled : e->block * jhdr;
    };
    // All targets are checked before the first home write, so an entry out of place fails the
    // replay with the volume unchanged.
    for (const ReplayEntry* e = replay.Head(); e != nullptr; e = e->next) {
        if (!m_host->JournalHomeValid(homeOf(e), e->size)) {
            return finish(Fail(api::kErrInconsistent, __LINE__));
        }
    }
    // Home writes; the journal is emptied only when every one succeeded.
    if (replay.Largest() > dataSize) {
        // The walk loads data only for lists with kBlChecked, so the buffer may still be missing
        // or too small for the largest entry.
        m_mm->Free(data);
        data = static_cast<uint8_t*>(m_mm->Malloc(replay.Largest(), 0));
        if (data == nullptr) {
            return finish(Fail(api::kErrNoMemory, __LINE__));
        }
    }
    Result failed = api::kOk;
    for (const ReplayEntry* e = replay.Head(); e != nullptr; e = e->next) {
        Result r = AreaIo(e->offset, data, e->size, false, nullptr);
        if (r != api::kOk) {
            return finish(Fail(r, __LINE__));
        }
        r = m_host->JournalWriteHome(homeOf(e), data, e->size, true);
        // The remaining entries are still written after a failure. The first error is returned and
        // the header is left alone, so the journal can be replayed again.
        if (r != api::kOk && failed == api::kOk) {
            failed = Fail(r, __LINE__);
        }
    }
    if (failed != api::kOk) {
        return finish(failed);
    }
    Result r = m_device->Flush(0);
    if (r != api::kOk) {
        return finish(Fail(r, __LINE__));
    }
    // The journal becomes empty at the place where the walk ended, not at the front of the area.
    hdr.start = hdr.end = end;
    r = WriteHeader(0);
    if (r != api::kOk) {
        return finish(r);
    }
    m_device->Flush(0);
    trace(4, 2, "Journal replay done.");
    return finish(api::kOk);
}

// Writes nothing: the running transaction is dropped, and committed blocks that were never flushed
// are reported in the log and freed.
void CBlockJournal::Release() {
    FreeTransaction();
    if (committed != nullptr && m_log != nullptr) {
        m_log->Trace(2, 0, "~Jnldtor: memory leak");
    }
    while (committed != nullptr) {
        JournalBlock* b = Blk(committed);
        b->node.remove(&committed);
        // Freed directly rather than recycled, which would put the block on the free list that is
        // emptied below.
        FreeBlock(b);
    }
    committedCount = 0;
    if (m_log != nullptr && (units != 0 || flushes != 0)) {
        m_log->Trace(8, 4, "Journal statistic: Written 0x%llx bytes. Flush %u",
                     (unsigned long long)bytesWritten, flushes);
        m_log->Trace(8, 4, "Journal: %x free blocks of %x bytes", freeCount, blockSize);
    }
    while (freeList != nullptr) {
        JournalBlock* b = freeList;
        freeList = b->nextFree;
        FreeBlock(b);
    }
    freeCount = 0;
    if (m_mm != nullptr) {
        m_mm->Free(header);
        m_mm->Free(blhdr);
        m_mm->Free(stageBuffer);
    }
    // The pointers are cleared so that none is left to memory already given back.
    header = nullptr;
    blhdr = nullptr;
    stageBuffer = nullptr;
}

}  // namespace VOZD
