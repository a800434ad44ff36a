// The HFS+ journal: the info block and the journal header, replay of the
// transactions the header holds, and the journaling of the volume's
// metadata writes. Changes collect in memory per unit (the block size, at
// most 4096 bytes); a transaction's units are committed at its end and a
// flush writes them into the journal and then to their homes.
//
// Every step that the next one relies on is ordered by a device flush: the
// journal blocks before the header that points at them, the header before
// the home writes, the home writes before the header that empties the
// journal, and that header before the journal area is used again.
#include <algorithm>
#include <cstring>

#include "base/byte_order.h"
#include "vozd/src/hfs/hfs_fs.h"

namespace VOZD {

namespace {

constexpr const char kSource[] = "jnlhfs";
constexpr uint32_t kJnlMagic = 0x4A4E4C78;
constexpr uint32_t kJnlOldMagic = 0x4A484452;
constexpr uint32_t kJnlEndian = 0x12345678;
constexpr uint32_t kJnlSwappedMagic = 0x784C4E4A;
constexpr uint32_t kHeaderWriteFlags = 0x1000;
constexpr uint64_t kKilled = ~uint64_t{0};
// A block list header may describe at most 65535 entries.
constexpr uint32_t kMaxBlhdrSize = 16 * 65536;
constexpr uint32_t kMaxReplayRestarts = 4096;

HfsJnlBuffer* Buf(api::rb_node* n) {
    return reinterpret_cast<HfsJnlBuffer*>(n);
}

HfsJnlBuffer* FindUnit(api::rb_node* root, uint32_t unit) {
    while (root != nullptr) {
        HfsJnlBuffer* b = Buf(root);
        if (unit == b->unit) {
            return b;
        }
        root = unit < b->unit ? root->rb_left : root->rb_right;
    }
    return nullptr;
}

void InsertUnit(api::rb_node** root, HfsJnlBuffer* b) {
    api::rb_node** slot = root;
    api::rb_node* parent = nullptr;
    while (*slot != nullptr) {
        parent = *slot;
        slot = b->unit < Buf(parent)->unit ? &parent->rb_left : &parent->rb_right;
    }
    b->node.link(parent, slot);
    b->node.insert_color(root);
}

bool PowerOfTwo(uint64_t v) {
    return v != 0 && (v & (v - 1)) == 0;
}

uint32_t Get32(const uint8_t* p, bool swapped) {
    return swapped ? base::LoadBe32(p) : base::LoadLe32(p);
}
uint64_t Get64(const uint8_t* p, bool swapped) {
    return swapped ? base::LoadBe64(p) : base::LoadLe64(p);
}
uint16_t Get16(const uint8_t* p, bool swapped) {
    return swapped ? base::LoadBe16(p) : base::LoadLe16(p);
}

// One entry to write home after a replay.
struct ReplayEntry {
    api::rb_node node;  // by (block, size)
    uint64_t block;
    uint32_t size;
    uint32_t offset;
    ReplayEntry* next;  // list order
};

ReplayEntry* Entry(api::rb_node* n) {
    return reinterpret_cast<ReplayEntry*>(n);
}

int CompareEntry(uint64_t block, uint32_t size, const ReplayEntry* e) {
    if (block != e->block) {
        return block < e->block ? -1 : 1;
    }
    if (size != e->size) {
        return size < e->size ? -1 : 1;
    }
    return 0;
}

// The list of blocks a replay writes home, with an index by block and size.
class ReplayList {
public:
    explicit ReplayList(api::IBaseMemoryManager* mm) : m_pMM(mm) {}
    ~ReplayList() { Clear(); }
    ReplayList(const ReplayList&) = delete;
    ReplayList& operator=(const ReplayList&) = delete;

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

uint32_t HfsJournalChecksum(const void* bytes, uint32_t length) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    uint32_t c = 0;
    for (uint32_t i = 0; i < length; ++i) {
        c = (c << 8) ^ (c + p[i]);
    }
    return ~c;
}

// --- opening -----------------------------------------------------------------

Result CFileSystemHfs::JnlInit() {
    m_jnl.flags = 0;
    const uint32_t t = m_pTime != nullptr ? uint32_t(uint64_t(m_pTime->Time()) >> 10) : 0;
    m_pMM->Free(m_jnl.info);
    m_pMM->Free(m_jnl.header);
    m_jnl.info = static_cast<uint8_t*>(m_pMM->Malloc(512, api::kMallocZero));
    m_jnl.header = static_cast<uint8_t*>(m_pMM->Malloc(512, api::kMallocZero));
    if (m_jnl.info == nullptr || m_jnl.header == nullptr) {
        return api::kErrNoMemory;
    }
    if (m_vh.journalInfoBlock == 0 || m_vh.journalInfoBlock >= m_vh.totalBlocks) {
        Trace(2, 0, "Journal info block %x is outside the volume", m_vh.journalInfoBlock);
        return LogError(api::kErrInconsistent, __LINE__, kSource);
    }
    m_jnl.infoOffset = uint64_t(m_vh.journalInfoBlock) << m_blockShift;
    Result r = m_pDevice->ReadBytes(m_jnl.infoOffset, m_jnl.info, 512, 0);
    if (r != api::kOk) {
        return LogError(r, __LINE__, kSource);
    }
    const uint32_t flags = base::LoadBe32(m_jnl.info);
    const uint64_t offset = base::LoadBe64(m_jnl.info + 36);
    const uint64_t size = base::LoadBe64(m_jnl.info + 44);
    Trace(8, 4, "Journal info:");
    Trace(8, 4, "  flags:   %x", flags);
    Trace(8, 4, "  offset:  %llx", (unsigned long long)offset);
    Trace(8, 4, "  size:    %llx", (unsigned long long)size);
    if ((flags & 1) == 0 || (flags & 2) != 0) {
        LogError(24, __LINE__, kSource);
        return api::kErrNotSupported;
    }
    // The area must lie inside the volume and hold a header and some units.
    const uint64_t volumeBytes = std::min<uint64_t>(
        m_deviceSize, uint64_t(m_vh.totalBlocks) << m_blockShift);
    if ((offset & 511) != 0 || size < 8ull * m_jnlUnit || size > 0x40000000 ||
        offset > volumeBytes || size > volumeBytes - offset) {
        Trace(2, 0, "Journal area [%llx + %llx) is not inside the volume",
              (unsigned long long)offset, (unsigned long long)size);
        return LogError(api::kErrInconsistent, __LINE__, kSource);
    }
    m_jnl.areaOffset = offset;
    m_jnl.infoSize = uint32_t(size);
    m_jnl.lastSector = (m_deviceSize - 1024) / 512;
    if ((flags & 4) == 0) {
        m_pMM->Free(m_jnl.info);
        m_jnl.info = nullptr;
        r = m_pDevice->ReadBytes(offset, m_jnl.header, 512, 0);
        if (r != api::kOk) {
            return LogError(r, __LINE__, kSource);
        }
        uint8_t copy[48];
        std::memcpy(copy, m_jnl.header, sizeof(copy));
        std::memset(copy + 36, 0, 4);
        const uint32_t computed = HfsJournalChecksum(copy, 44);
        const uint8_t* h = m_jnl.header;
        const bool swapped = base::LoadLe32(h) == kJnlSwappedMagic;
        if (swapped) {
            m_jnl.flags |= kJnlSwapped;
        }
        HfsJnlHeader& j = m_jnl.hdr;
        j.magic = Get32(h, swapped);
        j.endian = Get32(h + 4, swapped);
        j.start = Get64(h + 8, swapped);
        j.end = Get64(h + 16, swapped);
        j.size = Get64(h + 24, swapped);
        j.blhdrSize = Get32(h + 32, swapped);
        j.checksum = Get32(h + 36, swapped);
        j.jhdrSize = Get32(h + 40, swapped);
        j.sequence = Get32(h + 44, swapped);
        Trace(8, 4, "Journal header:");
        Trace(8, 4, "  magic:   %x (%c%c%c%c)", j.magic, char(j.magic >> 24), char(j.magic >> 16),
              char(j.magic >> 8), char(j.magic));
        Trace(8, 4, "  endian:  %x", j.endian);
        Trace(8, 4, "  start:   %llx", (unsigned long long)j.start);
        Trace(8, 4, "  end:     %llx", (unsigned long long)j.end);
        Trace(8, 4, "  size:    %llx", (unsigned long long)j.size);
        Trace(8, 4, "  blhdr:   %x", j.blhdrSize);
        Trace(8, 4, "  chksum:  %x", j.checksum);
        Trace(8, 4, "  jhdr:    %x", j.jhdrSize);
        bool bad = false;
        // A header unit that is no power of two, or one the sizes do not
        // divide, cannot address the journal.
        if (!PowerOfTwo(j.jhdrSize) || j.jhdrSize < 512 || j.jhdrSize > (1u << 25) ||
            j.start % j.jhdrSize != 0 || j.end % j.jhdrSize != 0 || j.size % j.jhdrSize != 0) {
            Trace(2, 0, "Journal [start,end,size] looks bad [%llx, %llx, %llx]",
                  (unsigned long long)j.start, (unsigned long long)j.end,
                  (unsigned long long)j.size);
            bad = true;
        } else if (j.magic != kJnlMagic && j.magic != kJnlOldMagic) {
            Trace(2, 0, "Can't open journal: journal magic is bad (%x != %x)", j.magic, kJnlMagic);
            bad = true;
        } else if (j.size == 0 || j.size > 0x40000000 || j.start == 0 || j.start > j.size ||
                   j.end == 0 || j.end > j.size) {
            Trace(2, 0, "Can't open journal: [start,end,size] looks bad [%llx, %llx, %llx]",
                  (unsigned long long)j.start, (unsigned long long)j.end,
                  (unsigned long long)j.size);
            bad = true;
        } else if (j.size > size) {
            Trace(2, 0, "Can't open journal: internal size %llx > external size %llx",
                  (unsigned long long)j.size, (unsigned long long)size);
            bad = true;
        } else if (j.blhdrSize < 32 || j.blhdrSize > kMaxBlhdrSize ||
                   j.blhdrSize > j.size - j.jhdrSize) {
            Trace(2, 0, "Can't open journal: block list header size %x is bad", j.blhdrSize);
            bad = true;
        } else if (j.magic == kJnlMagic && computed != j.checksum) {
            Trace(2, 0, "Warning: journal checksum is bad (%x != %x)", j.checksum, computed);
        }
        if (!bad) {
            j.magic = kJnlMagic;
            const uint32_t old = j.sequence;
            if (j.sequence != 0) {
                j.sequence = (t % 65536 + uint32_t(j.size) + j.sequence) % (1u << 24);
            } else {
                j.sequence = t % (1u << 24);
            }
            Trace(8, 4, "  seq:     %x,%x", j.sequence, old);
            return api::kOk;
        }
        m_jnl.flags |= kJnlBadHeader;
    }
    // A fresh, empty header.
    std::memset(m_jnl.header, 0, 512);
    HfsJnlHeader& j = m_jnl.hdr;
    j = HfsJnlHeader{};
    j.magic = kJnlMagic;
    j.endian = kJnlEndian;
    j.start = j.end = m_jnlUnit;
    j.blhdrSize = m_jnlUnit;
    j.jhdrSize = m_jnlUnit;
    j.size = m_jnl.infoSize;
    j.sequence = t % (1u << 24);
    m_jnl.flags |= kJnlFreshHeader;
    m_jnl.flags &= ~kJnlSwapped;
    Trace(8, 4, "  seq:     %x", j.sequence);
    return api::kOk;
}

Result CFileSystemHfs::JnlCreate() {
    HfsJnlHeader& j = m_jnl.hdr;
    const uint64_t s = j.size;
    const uint64_t t = std::min<uint64_t>(s * 256, 0x40000);
    const uint32_t u = m_jnlUnit;
    m_jnl.maxTransaction = uint32_t(t / u);
    uint64_t blhdr = 16 * (t / u) * (u / 512);
    blhdr = blhdr < u ? u : (blhdr + u - 1) / u * u;
    m_jnl.blhdrUnits = uint32_t(blhdr / u);
    m_jnl.units = uint32_t(s / u);
    j.size = uint64_t(m_jnl.units) * u;
    j.start = j.end = u;
    j.blhdrSize = uint32_t(blhdr);
    if (m_jnl.units < 4 || m_jnl.maxTransaction == 0) {
        return LogError(api::kErrInconsistent, __LINE__, kSource);
    }
    m_pMM->Free(m_jnl.blhdr);
    m_jnl.blhdr = static_cast<uint8_t*>(m_pMM->Malloc(j.blhdrSize, api::kMallocZero));
    if (m_jnl.blhdr == nullptr) {
        return api::kErrNoMemory;
    }
    Trace(8, 4, "JnlHfs: use %x blocks of %x bytes", m_jnl.units, u);
    while (m_jnl.freeList != nullptr) {
        HfsJnlBuffer* b = m_jnl.freeList;
        m_jnl.freeList = b->nextFree;
        m_pMM->Free(b->data);
        m_pMM->Free(b);
    }
    m_jnl.freeCount = 0;
    return api::kOk;
}

// --- journal-area I/O ---------------------------------------------------------

Result CFileSystemHfs::JnlDoIo(uint64_t offset, void* buffer, uint64_t length, int mode,
                               uint64_t* next) {
    const HfsJnlHeader& j = m_jnl.hdr;
    if (offset > j.size || j.jhdrSize >= j.size) {
        Trace(2, 0, "Jbo=%x, Size=%x", uint32_t(offset), uint32_t(j.size));
        return LogError(api::kErrInconsistent, __LINE__, kSource);
    }
    auto* p = static_cast<uint8_t*>(buffer);
    while (length > 0) {
        if (offset == j.size) {
            offset = j.jhdrSize;
        }
        const uint64_t piece = std::min<uint64_t>({length, 0x80000, j.size - offset});
        const uint64_t at = m_jnl.areaOffset + offset;
        Result r = mode == 2 ? m_pDevice->ReadBytes(at, p, size_t(piece), 0)
                             : m_pDevice->WriteBytes(at, p, size_t(piece), 0);
        if (r != api::kOk) {
            return LogError(r, mode == 2 ? __LINE__ : __LINE__ + 1, kSource);
        }
        p += piece;
        length -= piece;
        offset += piece;
        if (offset == j.size) {
            offset = j.jhdrSize;
        }
    }
    if (next != nullptr) {
        *next = offset;
    }
    return api::kOk;
}

Result CFileSystemHfs::JnlWriteHdr(uint32_t flags) {
    uint8_t* h = m_jnl.header;
    const HfsJnlHeader& j = m_jnl.hdr;
    std::memset(h, 0, 512);
    base::StoreLe32(h, j.magic);
    base::StoreLe32(h + 4, kJnlEndian);
    base::StoreLe64(h + 8, j.start);
    base::StoreLe64(h + 16, j.end);
    base::StoreLe64(h + 24, j.size);
    base::StoreLe32(h + 32, j.blhdrSize);
    base::StoreLe32(h + 40, j.jhdrSize);
    base::StoreLe32(h + 44, j.sequence);
    const uint32_t sum = HfsJournalChecksum(h, 44);
    base::StoreLe32(h + 36, sum);
    m_jnl.hdr.checksum = sum;
    Result r = m_pDevice->WriteBytes(m_jnl.areaOffset, h, 512, flags | kHeaderWriteFlags);
    if (r != api::kOk) {
        Trace(2, 0, "WriteJournalHeader: failed!");
        m_jnl.flags |= kJnlInvalid;
        return LogError(r, __LINE__, kSource);
    }
    return api::kOk;
}

// --- replay ------------------------------------------------------------------

Result CFileSystemHfs::JnlReplay() {
    HfsJnlHeader& j = m_jnl.hdr;
    const bool swapped = (m_jnl.flags & kJnlSwapped) != 0;
    if (j.start == j.size) {
        j.start = j.jhdrSize;
    }
    if (j.end == j.size) {
        j.end = j.jhdrSize;
    }
    if (j.start == j.end) {
        return api::kOk;
    }
    const uint64_t firstStart = j.start;
    const uint32_t blhdrSize = j.blhdrSize;
    // Entries must fit the buffer and their data the journal.
    const uint32_t maxEntries = blhdrSize / 16;
    const uint64_t maxData = j.size - j.jhdrSize - blhdrSize;
    auto* blhdr = static_cast<uint8_t*>(m_pMM->Malloc(blhdrSize, api::kMallocZero));
    if (blhdr == nullptr) {
        return api::kErrNoMemory;
    }
    ReplayList list(m_pMM);
    uint8_t* data = nullptr;
    uint32_t dataSize = 0;
    auto finish = [&](Result r) {
        m_pMM->Free(blhdr);
        m_pMM->Free(data);
        return r;
    };
    bool checkPastEnd = true;
    bool uncharted = false;
    uint32_t lastSeq = 0;
    uint64_t txStart = 0;
    uint32_t restarts = 0;
    bool toWrite = false;
    for (;;) {
        bool bad = false;
        Result badCode = api::kErrInconsistent;
        uint64_t walked = 0;
        while (!toWrite && (checkPastEnd || j.start != j.end)) {
            const uint64_t h = j.start;
            uint64_t d = 0;
            Result r = JnlDoIo(h, blhdr, blhdrSize, 2, &d);
            if (r != api::kOk) {
                Trace(2, 0, "Replay: Could not read block list header block @ %llx!",
                      (unsigned long long)h);
                bad = true;
                badCode = r;
                break;
            }
            const uint32_t stored = Get32(blhdr + 8, swapped);
            std::memset(blhdr + 8, 0, 4);
            const uint32_t computed = HfsJournalChecksum(blhdr, 32);
            const uint32_t maxBlocks = Get16(blhdr, swapped);
            const uint32_t numBlocks = Get16(blhdr + 2, swapped);
            const uint32_t bytesUsed = Get32(blhdr + 4, swapped);
            const uint32_t flags = Get32(blhdr + 12, swapped);
            const uint32_t s = Get32(blhdr + 28, swapped);
            if (swapped && numBlocks >= blhdrSize / 16 - 1) {
                Trace(2, 0, "blhdr num blocks looks suspicious (%d / blhdr size %d).  not swapping.",
                      int(numBlocks), int(blhdrSize));
            }
            if (stored != computed) {
                if (uncharted && checkPastEnd) {
                    if (h != j.end) {
                        Trace(8, 4, "Extra txn replay stopped @ %x", uint32_t(h));
                    }
                    j.end = h;
                    checkPastEnd = false;
                    continue;
                }
                Trace(2, 0, "Replay: bad block list header @ %x (checksum %x != %x)", uint32_t(h),
                      stored, computed);
                if (h == firstStart) {
                    Trace(2, 0, "This is the first bad block list header. Assume journal is empty");
                    j.end = j.start;
                    toWrite = true;
                    break;
                }
                bad = true;
                break;
            }
            if (lastSeq != 0 && s != 0 && s != lastSeq && s != lastSeq + 1) {
                j.end = h;
                if (checkPastEnd) {
                    Trace(8, 4, "2: extra replay stopped @ %x (seq %x ~= %x)", uint32_t(h), s,
                          lastSeq + 1);
                    checkPastEnd = false;
                    continue;
                }
                Trace(2, 0, "txn sequence numbers out of order in txn @ %x! (%x ~= %x)",
                      uint32_t(h), s, lastSeq + 1);
                bad = true;
                break;
            }
            if (h >= j.end && j.start <= j.end) {
                if (s == 0) {
                    Trace(8, 4,
                          "pre-sequence-num-enabled txn's - can not go further than end [%llx "
                          "%llx).",
                          (unsigned long long)j.start, (unsigned long long)j.end);
                    j.start = j.end;
                    toWrite = true;
                    break;
                }
                Trace(8, 4, "examining extra transactions starting @ %x", uint32_t(h));
            }
            if (maxBlocks < 1 || maxBlocks > j.size || numBlocks < 1 || numBlocks > maxBlocks ||
                numBlocks > maxEntries || bytesUsed < blhdrSize ||
                bytesUsed > j.size - j.jhdrSize) {
                Trace(2, 0, "Replay: bad looking journal entry: max: %d num: %d", int(maxBlocks),
                      int(numBlocks));
                bad = true;
                break;
            }
            if ((flags & 2) != 0) {
                txStart = h;
            }
            lastSeq = s;
            const bool swapEntries = swapped && numBlocks < blhdrSize / 16 - 1;
            for (uint32_t i = 1; i < numBlocks && !bad; ++i) {
                const uint8_t* e = blhdr + 32 + 16 * (i - 1);
                const uint64_t bnum = Get64(e, swapEntries);
                const uint32_t bsize = Get32(e + 8, swapEntries);
                const uint32_t cksum = Get32(e + 12, swapEntries);
                if (bsize > maxData || (bsize & 511) != 0) {
                    Trace(2, 0, "Replay: bad looking journal entry: size %x", bsize);
                    bad = true;
                    break;
                }
                bool record = bnum != kKilled;
                if (record && (flags & 1) != 0) {
                    if (bsize > dataSize) {
                        m_pMM->Free(data);
                        data = static_cast<uint8_t*>(m_pMM->Malloc(bsize, 0));
                        dataSize = data != nullptr ? bsize : 0;
                        if (data == nullptr) {
                            return finish(api::kErrNoMemory);
                        }
                    }
                    r = JnlDoIo(d, data, bsize, 2, nullptr);
                    if (r != api::kOk) {
                        Trace(2, 0, "Replay: Could not read journal entry data @ offset %x!",
                              uint32_t(d));
                        bad = true;
                        badCode = r;
                        break;
                    }
                    const uint32_t sum = HfsJournalChecksum(data, bsize);
                    if (cksum != 0 && cksum != sum) {
                        Trace(2, 0, "**** %x, %x => %llx: bi->cksum != cksum %x != %x",
                              uint32_t(d), bsize, (unsigned long long)bnum, cksum, sum);
                        record = false;
                    }
                }
                if (record && !list.Record(bnum, bsize, uint32_t(d))) {
                    return finish(api::kErrNoMemory);
                }
                d += bsize;
                if (d >= j.size) {
                    d = d - j.size + j.jhdrSize;
                }
            }
            if (bad) {
                break;
            }
            j.start += bytesUsed;
            if (j.start >= j.size) {
                j.start = j.start % j.size + j.jhdrSize;
            }
            if (j.start == j.end) {
                uncharted = true;
            }
            walked += bytesUsed;
            if (walked > j.size) {
                // Around the whole journal: nothing further is a transaction.
                j.end = j.start;
                checkPastEnd = false;
            }
        }
        if (!bad) {
            break;
        }
        if (txStart == 0 || ++restarts > kMaxReplayRestarts) {
            Trace(2, 0, "no known good txn start offset! aborting journal replay.");
            return finish(LogError(badCode, __LINE__, kSource));
        }
        j.start = firstStart;
        j.end = txStart;
        list.Clear();
        Trace(4, 2, "Restarting journal replay (%llx - %llx)!", (unsigned long long)j.start,
              (unsigned long long)j.end);
        lastSeq = 0;
        txStart = 0;
        checkPastEnd = false;
        uncharted = false;
        toWrite = false;
    }
    // Home writes; the journal is emptied only when every one succeeded.
    if (list.Largest() > dataSize) {
        m_pMM->Free(data);
        data = static_cast<uint8_t*>(m_pMM->Malloc(list.Largest(), 0));
        if (data == nullptr) {
            return finish(api::kErrNoMemory);
        }
    }
    Result failed = api::kOk;
    for (ReplayEntry* e = list.Head(); e != nullptr; e = e->next) {
        Result r = JnlDoIo(e->offset, data, e->size, 2, nullptr);
        if (r != api::kOk) {
            return finish(LogError(r, __LINE__, kSource));
        }
        if (e->block > (~uint64_t{0}) / j.jhdrSize) {
            continue;
        }
        const uint64_t b = e->block * j.jhdrSize;
        const uint64_t f = b / 512;
        uint64_t length = e->size;
        if (f + length / 512 > m_jnl.lastSector) {
            if (f > m_jnl.lastSector || b >= m_deviceSize) {
                continue;
            }
            length = std::min<uint64_t>(length, (m_deviceSize - b) & ~uint64_t{511});
        }
        if (length == 0) {
            continue;
        }
        r = m_pDevice->WriteBytes(f * 512, data, size_t(length), 0);
        if (r != api::kOk && failed == api::kOk) {
            failed = LogError(r, __LINE__, kSource);
        }
    }
    if (failed != api::kOk) {
        return finish(failed);
    }
    Result r = m_pDevice->Flush(0);
    if (r != api::kOk) {
        return finish(LogError(r, __LINE__, kSource));
    }
    j.start = j.end;
    r = JnlWriteHdr(0);
    if (r != api::kOk) {
        return finish(r);
    }
    m_pDevice->Flush(0);
    Trace(4, 2, "Journal replay done.");
    return finish(api::kOk);
}

// --- journaled I/O -------------------------------------------------------------

namespace {

// The part of a request that falls in one unit.
struct UnitPiece {
    uint32_t unit;
    uint32_t first;  // sector within the unit
    uint32_t count;  // sectors
};

}  // namespace

Result CFileSystemHfs::JnlReadSectors(uint64_t sector, void* buffer, uint64_t count) {
    if ((m_jnl.flags & kJnlInvalid) != 0) {
        LogError(3, __LINE__, kSource);
        return api::kErrInvalid;
    }
    auto* out = static_cast<uint8_t*>(buffer);
    const uint32_t spu = m_jnlUnitSectors;
    if (sector == m_jnl.lastSector && count == 1) {
        const uint32_t unit = uint32_t(sector / spu);
        HfsJnlBuffer* b = FindUnit(m_jnl.current, unit);
        if (b == nullptr) {
            b = FindUnit(m_jnl.committed, unit);
        }
        if (b != nullptr) {
            std::memcpy(out, b->data + (sector % spu) * 512, 512);
            return api::kOk;
        }
        Result r = m_pDevice->ReadBytes(sector * 512, out, 512, 0);
        return r == api::kOk ? r : LogError(r, __LINE__, kSource);
    }
    uint64_t s = sector;
    const uint64_t end = sector + count;
    // Sectors not held in memory are read from the device in runs.
    uint64_t missStart = 0;
    uint64_t missCount = 0;
    auto readMisses = [&]() -> Result {
        if (missCount == 0) {
            return api::kOk;
        }
        Result r = m_pDevice->ReadBytes(missStart * 512, out + (missStart - sector) * 512,
                                        size_t(missCount * 512), 0);
        missCount = 0;
        return r == api::kOk ? r : LogError(r, __LINE__, kSource);
    };
    while (s < end) {
        const uint64_t unit64 = s / spu;
        if (unit64 > 0xFFFFFFFFu) {
            return LogError(api::kErrInvalid, __LINE__, kSource);
        }
        const uint32_t within = uint32_t(s % spu);
        const uint64_t n = std::min<uint64_t>(spu - within, end - s);
        HfsJnlBuffer* b = FindUnit(m_jnl.current, uint32_t(unit64));
        if (b == nullptr) {
            b = FindUnit(m_jnl.committed, uint32_t(unit64));
        }
        if (b != nullptr) {
            Result r = readMisses();
            if (r != api::kOk) {
                return r;
            }
            std::memcpy(out + (s - sector) * 512, b->data + within * 512, size_t(n * 512));
        } else {
            if (missCount == 0) {
                missStart = s;
            }
            missCount += n;
        }
        s += n;
    }
    return readMisses();
}

Result CFileSystemHfs::JnlWriteSectors(uint64_t sector, const void* buffer, uint64_t count) {
    if ((m_jnl.flags & kJnlInvalid) != 0) {
        LogError(3, __LINE__, kSource);
        return api::kErrInvalid;
    }
    const uint32_t spu = m_jnlUnitSectors;
    const uint32_t u = m_jnlUnit;
    const bool alt = sector == m_jnl.lastSector && count == 1;
    const uint64_t firstUnit = sector / spu;
    const uint64_t lastUnit = (sector + count - 1) / spu;
    if (count == 0 || lastUnit > 0xFFFFFFFFu) {
        return LogError(api::kErrInvalid, __LINE__, kSource);
    }
    const uint64_t n = alt ? 1 : lastUnit - firstUnit + 1;
    // Room for this write and the block list headers of a whole journal.
    auto overhead = [&](uint64_t units) {
        const uint64_t perHeader = std::max<uint64_t>(m_jnl.hdr.blhdrSize / 16, 2) - 2;
        return (units + perHeader - 1) / perHeader * m_jnl.blhdrUnits;
    };
    if (n >= m_jnl.maxTransaction) {
        Trace(2, 0, "Transaction too big: %x > tr buffer %x blocks", uint32_t(n),
              m_jnl.maxTransaction);
        LogError(27, __LINE__, kSource);
        return api::kErrJournalTooBig;
    }
    // A refused write leaves the transaction as it was.
    const uint64_t current = (m_jnl.flags & kJnlBegun) != 0 ? 0 : m_jnl.currentCount;
    const uint64_t total = n + current;
    if (total + overhead(total) + 1 >= m_jnl.units) {
        Trace(2, 0, "Transaction too big: %x + %x >= %x blocks", uint32_t(current), uint32_t(n),
              m_jnl.units - 1);
        LogError(27, __LINE__, kSource);
        return api::kErrJournalTooBig;
    }
    if ((m_jnl.flags & kJnlBegun) != 0) {
        m_jnl.flags &= ~kJnlBegun;
        m_jnl.currentCount = 0;
        if ((m_jnl.flags & kJnlFreshHeader) != 0) {
            m_jnl.flags |= kJnlInvalid;
            Result r = JnlWriteHdr(0);
            if (r == api::kOk) {
                r = m_pDevice->Flush(0);
            }
            if (r != api::kOk) {
                return r;
            }
            if (m_jnl.info != nullptr) {
                base::StoreBe32(m_jnl.info, base::LoadBe32(m_jnl.info) & ~4u);
                r = m_pDevice->WriteBytes(m_jnl.infoOffset, m_jnl.info, 512, 0);
                if (r != api::kOk) {
                    return LogError(r, __LINE__, kSource);
                }
                m_pMM->Free(m_jnl.info);
                m_jnl.info = nullptr;
            }
            r = m_pDevice->Flush(0);
            if (r != api::kOk) {
                return LogError(r, __LINE__, kSource);
            }
            m_jnl.flags &= ~(kJnlInvalid | kJnlFreshHeader);
        }
    } else if (m_jnl.currentCount == 0) {
        LogError(3, __LINE__, kSource);
        return api::kErrInvalid;
    }
    const uint64_t pending = uint64_t(m_jnl.currentCount) + m_jnl.committedCount;
    if (pending + m_jnl.maxTransaction + overhead(pending + m_jnl.maxTransaction) + 1 >=
            m_jnl.units &&
        m_jnl.committedCount != 0) {
        Result r = JnlFlush();
        if (r != api::kOk) {
            return r;
        }
    }
    const auto* in = static_cast<const uint8_t*>(buffer);
    uint64_t s = sector;
    const uint64_t end = sector + count;
    while (s < end) {
        const uint32_t unit = uint32_t(s / spu);
        const uint32_t within = uint32_t(s % spu);
        const uint32_t pieceSectors = uint32_t(std::min<uint64_t>(spu - within, end - s));
        HfsJnlBuffer* b = FindUnit(m_jnl.current, unit);
        if (b == nullptr) {
            b = m_jnl.freeList;
            if (b != nullptr) {
                m_jnl.freeList = b->nextFree;
                --m_jnl.freeCount;
            } else {
                b = static_cast<HfsJnlBuffer*>(m_pMM->Malloc(sizeof(HfsJnlBuffer), api::kMallocZero));
                uint8_t* data = b != nullptr ? static_cast<uint8_t*>(m_pMM->Malloc(u, 0)) : nullptr;
                if (data == nullptr) {
                    m_pMM->Free(b);
                    return api::kErrNoMemory;
                }
                b->data = data;
            }
            b->unit = unit;
            b->nextFree = nullptr;
            if (alt) {
                std::memset(b->data, 0, u);
            } else if (pieceSectors != spu) {
                // A part of a unit: the rest as the volume holds it now.
                const HfsJnlBuffer* c = FindUnit(m_jnl.committed, unit);
                if (c != nullptr) {
                    std::memcpy(b->data, c->data, u);
                } else {
                    std::memset(b->data, 0, u);
                    const uint64_t at = uint64_t(unit) * u;
                    const uint64_t avail = at < m_deviceSize ? std::min<uint64_t>(u, m_deviceSize - at) : 0;
                    Result r = avail != 0 ? m_pDevice->ReadBytes(at, b->data, size_t(avail), 0)
                                          : api::kOk;
                    if (r != api::kOk) {
                        b->nextFree = m_jnl.freeList;
                        m_jnl.freeList = b;
                        ++m_jnl.freeCount;
                        return LogError(r, __LINE__, kSource);
                    }
                }
            }
            InsertUnit(&m_jnl.current, b);
            ++m_jnl.currentCount;
        } else if (alt) {
            std::memset(b->data, 0, within * 512);
        }
        std::memcpy(b->data + within * 512, in + (s - sector) * 512, pieceSectors * 512);
        s += pieceSectors;
    }
    return api::kOk;
}

// --- transactions ----------------------------------------------------------------

void CFileSystemHfs::JnlFreeTransaction() {
    while (m_jnl.current != nullptr) {
        HfsJnlBuffer* b = Buf(m_jnl.current);
        b->node.remove(&m_jnl.current);
        m_pMM->Free(b->data);
        m_pMM->Free(b);
    }
    m_jnl.currentCount = 0;
}

bool CFileSystemHfs::JnlLeaveTransaction() {
    if ((m_jnl.flags & kJnlInvalid) != 0) {
        JnlFreeTransaction();
        m_jnl.flags &= ~kJnlBegun;
        return false;
    }
    if (--m_jnl.nesting > 0) {
        return false;
    }
    m_jnl.nesting = 0;
    if ((m_jnl.flags & kJnlBegun) != 0) {
        m_jnl.flags &= ~kJnlBegun;
        return false;
    }
    return true;
}

Result CFileSystemHfs::JnlEndTransaction() {
    if (!JnlLeaveTransaction()) {
        return api::kOk;
    }
    if (m_jnl.currentCount == 0) {
        return LogError(api::kErrInvalid, __LINE__, kSource);
    }
    while (m_jnl.current != nullptr) {
        HfsJnlBuffer* b = Buf(m_jnl.current);
        b->node.remove(&m_jnl.current);
        HfsJnlBuffer* old = FindUnit(m_jnl.committed, b->unit);
        if (old != nullptr) {
            std::swap(old->data, b->data);
            if (m_jnl.freeCount < m_jnl.units) {
                b->nextFree = m_jnl.freeList;
                m_jnl.freeList = b;
                ++m_jnl.freeCount;
            } else {
                m_pMM->Free(b->data);
                m_pMM->Free(b);
            }
        } else {
            InsertUnit(&m_jnl.committed, b);
            ++m_jnl.committedCount;
        }
    }
    m_jnl.currentCount = 0;
    const HfsJnlHeader& j = m_jnl.hdr;
    uint64_t free;
    if (j.start < j.end) {
        free = j.size - (j.end - j.start) - j.jhdrSize;
    } else if (j.start > j.end) {
        free = j.start - j.end;
    } else {
        free = j.size - j.jhdrSize;
    }
    free = std::min<uint64_t>(free / m_jnlUnit, m_jnl.units);
    if (free < m_jnl.committedCount) {
        Result r = JnlFlush();
        if (r != api::kOk) {
            return LogError(r, __LINE__, kSource);
        }
    }
    return api::kOk;
}

Result CFileSystemHfs::JnlAbortTransaction() {
    if (JnlLeaveTransaction()) {
        JnlFreeTransaction();
    }
    return api::kOk;
}

Result CFileSystemHfs::JnlFlush() {
    if (m_jnl.committedCount == 0) {
        return api::kOk;
    }
    if ((m_jnl.flags & kJnlInvalid) != 0) {
        LogError(3, __LINE__, kSource);
        return api::kErrInvalid;
    }
    ++m_jnl.flushes;
    HfsJnlHeader& j = m_jnl.hdr;
    const uint32_t u = m_jnlUnit;
    const uint32_t maxBlocks = j.blhdrSize / 16 - 1;
    uint8_t* bh = m_jnl.blhdr;
    auto fail = [&](Result r, int line) {
        m_jnl.flags |= kJnlInvalid;
        return LogError(r, line, kSource);
    };
    uint64_t p = j.end;
    uint64_t used = 0;
    const uint64_t room = j.size - j.jhdrSize;
    uint32_t firstFlags = 3;
    api::rb_node* next = api::rb_node::first(m_jnl.committed);
    while (next != nullptr) {
        std::memset(bh, 0, j.blhdrSize);
        base::StoreLe16(bh, uint16_t(maxBlocks));
        base::StoreLe32(bh + 12, firstFlags);
        base::StoreLe32(bh + 28, j.sequence++);
        uint32_t bytesUsed = j.blhdrSize;
        uint32_t entries = 0;
        api::rb_node* runStartNode = next;
        // The runs this header describes, each as one entry.
        api::rb_node* walk = next;
        while (walk != nullptr && entries + 1 < maxBlocks) {
            HfsJnlBuffer* first = Buf(walk);
            uint32_t length = 1;
            uint32_t sum = 0;
            api::rb_node* n = walk->next();
            while (n != nullptr && Buf(n)->unit == first->unit + length &&
                   uint64_t(length + 1) * u <= 0x80000000u) {
                ++length;
                n = n->next();
            }
            // One checksum over the run taken as one byte string.
            {
                uint32_t c = 0;
                api::rb_node* k = walk;
                for (uint32_t i = 0; i < length; ++i, k = k->next()) {
                    const uint8_t* data = Buf(k)->data;
                    for (uint32_t b = 0; b < u; ++b) {
                        c = (c << 8) ^ (c + data[b]);
                    }
                }
                sum = ~c;
            }
            uint8_t* e = bh + 32 + 16 * entries;
            base::StoreLe64(e, uint64_t(first->unit) * u / j.jhdrSize);
            base::StoreLe32(e + 8, length * u);
            base::StoreLe32(e + 12, sum);
            bytesUsed += length * u;
            ++entries;
            walk = n;
        }
        base::StoreLe16(bh + 2, uint16_t(entries + 1));
        base::StoreLe32(bh + 4, bytesUsed);
        base::StoreLe32(bh + 8, HfsJournalChecksum(bh, 32));
        std::memset(bh + 32 + 16 * entries, 0xFF, j.blhdrSize - 32 - 16 * entries);
        used += bytesUsed;
        if (used > room) {
            return fail(api::kErrJournalTooBig, __LINE__);
        }
        Result r = JnlDoIo(p, bh, j.blhdrSize, 1, &p);
        if (r != api::kOk) {
            return fail(r, __LINE__);
        }
        for (api::rb_node* k = runStartNode; k != walk; k = k->next()) {
            r = JnlDoIo(p, Buf(k)->data, u, 1, &p);
            if (r != api::kOk) {
                return fail(r, __LINE__);
            }
        }
        firstFlags = 1;
        next = walk;
    }
    Result r = m_pDevice->Flush(0);
    if (r != api::kOk) {
        return fail(r, __LINE__);
    }
    j.end = p;
    r = JnlWriteHdr(0);
    if (r != api::kOk) {
        return r;
    }
    r = m_pDevice->Flush(0);
    if (r != api::kOk) {
        return fail(r, __LINE__);
    }
    m_jnl.bytesWritten += uint64_t(m_jnl.committedCount) * u;
    // The changes are safe in the journal: what they freed may now be
    // discarded on the device, before the blocks are written again.
    uint32_t dFirst = 0;
    uint32_t dCount = 0;
    for (bool more = m_discardPending.GetFirstRange(&dFirst, &dCount); more;
         more = m_discardPending.GetNextRange(&dFirst, &dCount)) {
        DiscardBlocks(dFirst, dCount);
    }
    m_discardPending.RemoveAll();
    Result home = api::kOk;
    const uint32_t spu = m_jnlUnitSectors;
    while (m_jnl.committed != nullptr) {
        HfsJnlBuffer* b = Buf(api::rb_node::first(m_jnl.committed));
        b->node.remove(&m_jnl.committed);
        const uint64_t first = uint64_t(b->unit) * spu;
        if (home == api::kOk && first <= m_jnl.lastSector) {
            const uint64_t count = std::min<uint64_t>(spu, m_jnl.lastSector + 1 - first);
            r = m_pDevice->WriteBytes(first * 512, b->data, size_t(count * 512), 0);
            if (r != api::kOk) {
                home = r;
            }
        }
        if (m_jnl.freeCount < m_jnl.units) {
            b->nextFree = m_jnl.freeList;
            m_jnl.freeList = b;
            ++m_jnl.freeCount;
        } else {
            m_pMM->Free(b->data);
            m_pMM->Free(b);
        }
    }
    m_jnl.committedCount = 0;
    if (home != api::kOk) {
        // The journal keeps the transactions; the next mount writes them.
        return fail(home, __LINE__);
    }
    r = m_pDevice->Flush(0);
    if (r != api::kOk) {
        return fail(r, __LINE__);
    }
    j.start = j.end = u;
    r = JnlWriteHdr(0);
    if (r != api::kOk) {
        return r;
    }
    r = m_pDevice->Flush(0);
    if (r != api::kOk) {
        return fail(r, __LINE__);
    }
    m_freedUnsettled = false;
    return api::kOk;
}

void CFileSystemHfs::JnlClose() {
    if (m_jnl.header == nullptr && m_jnl.committed == nullptr && m_jnl.current == nullptr &&
        m_jnl.freeList == nullptr) {
        m_jnl = HfsJournal{};
        return;
    }
    if ((m_jnl.flags & kJnlInvalid) != 0) {
        Trace(2, 0, "close: journal %p, is invalid.  aborting outstanding transactions",
              static_cast<void*>(&m_jnl));
        JnlFreeTransaction();
    } else if (m_jnl.currentCount != 0) {
        m_jnl.nesting = 1;
        m_jnl.flags &= ~kJnlBegun;
        if (JnlEndTransaction() == api::kOk) {
            JnlFlush();
        }
    }
    if (m_jnl.committed != nullptr) {
        Trace(2, 0, "~Jnldtor: memory leak");
        while (m_jnl.committed != nullptr) {
            HfsJnlBuffer* b = Buf(m_jnl.committed);
            b->node.remove(&m_jnl.committed);
            m_pMM->Free(b->data);
            m_pMM->Free(b);
        }
    }
    JnlFreeTransaction();
    Trace(8, 4, "JnlHfs: %x free blocks of %x bytes", m_jnl.freeCount, m_jnlUnit);
    while (m_jnl.freeList != nullptr) {
        HfsJnlBuffer* b = m_jnl.freeList;
        m_jnl.freeList = b->nextFree;
        m_pMM->Free(b->data);
        m_pMM->Free(b);
    }
    Trace(8, 4, "Journal statistic: Written 0x%llx bytes. Flush %u",
          (unsigned long long)m_jnl.bytesWritten, m_jnl.flushes);
    m_pMM->Free(m_jnl.info);
    m_pMM->Free(m_jnl.header);
    m_pMM->Free(m_jnl.blhdr);
    m_jnl = HfsJournal{};
    m_discardPending.RemoveAll();
}

}  // namespace VOZD
