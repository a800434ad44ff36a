// The HFS Plus journal's place: the journal info block the volume header
// names, and the area it points at, whose header opens the block journal.
// Writes of the volume's metadata go through the journal in units of the
// block size (at most 4096 bytes); the alternate volume header's sector,
// the last one the journal writes, is kept apart from the rest of its unit.
#include <algorithm>
#include <cstring>

#include "base/byte_order.h"
#include "vozd/src/hfs/hfs_fs.h"

namespace VOZD {

namespace {

constexpr const char kSource[] = "jnlhfs";
constexpr uint32_t kJnlMagic = CBlockJournal::kMagic;
// A block list header may describe at most 65535 entries.
constexpr uint32_t kMaxBlhdrSize = 16 * 65536;

// Clearing the lowest set bit leaves nothing only for a power of two: 4096 & 4095 is 0, while 1536
// & 1535 is 1024. Zero would pass that test too, so it is refused first.
bool PowerOfTwo(uint64_t v) {
    return v != 0 && (v & (v - 1)) == 0;
}

}  // namespace

// --- opening -----------------------------------------------------------------

Result CFileSystemHfs::JnlInit() {
    m_jnl.Attach(this, m_pDevice, m_pMM, m_pLog);
    m_jnl.flags = 0;
    m_jnl.blockSize = m_jnlUnit;
    m_jnl.headerBytes = 512;
    const uint32_t t = m_pTime != nullptr ? uint32_t(uint64_t(m_pTime->Time()) >> 10) : 0;
    // Buffers of an earlier call are released first, so JnlInit can run again on the same object
    // without leaking them.
    m_pMM->Free(m_jnl.info);
    m_pMM->Free(m_jnl.header);
    m_jnl.info = static_cast<uint8_t*>(m_pMM->Malloc(512, api::kMallocZero));
    m_jnl.header = static_cast<uint8_t*>(m_pMM->Malloc(512, api::kMallocZero));
    if (m_jnl.info == nullptr || m_jnl.header == nullptr) {
        return api::kErrNoMemory;
    }
    // Block 0 counts as "no journal info block", and the upper bound keeps the read below inside
    // the volume.
    if (m_vh.journalInfoBlock == 0 || m_vh.journalInfoBlock >= m_vh.totalBlocks) {
        Trace(2, 0, "Journal info block %x is outside the volume", m_vh.journalInfoBlock);
        return LogError(api::kErrInconsistent, __LINE__, kSource);
    }
    m_jnl.infoOffset = uint64_t(m_vh.journalInfoBlock) << m_blockShift;
    Result r = m_pDevice->ReadBytes(m_jnl.infoOffset, m_jnl.info, 512, 0);
    if (r != api::kOk) {
        return LogError(r, __LINE__, kSource);
    }
    // The info block is big-endian: flags at byte 0, then at 36 and 44 the byte offset and size of
    // the journal area.
    const uint32_t flags = base::LoadBe32(m_jnl.info);
    const uint64_t offset = base::LoadBe64(m_jnl.info + 36);
    const uint64_t size = base::LoadBe64(m_jnl.info + 44);
    Trace(8, 4, "Journal info:");
    Trace(8, 4, "  flags:   %x", flags);
    Trace(8, 4, "  offset:  %llx", (unsigned long long)offset);
    Trace(8, 4, "  size:    %llx", (unsigned long long)size);
    // Bit 1 says the journal lies in this volume, bit 2 that it lies on another device. Only the
    // first arrangement is handled.
    if ((flags & 1) == 0 || (flags & 2) != 0) {
        LogError(24, __LINE__, kSource);
        return api::kErrNotSupported;
    }
    // The area must lie inside the volume and hold a header and some units.
    const uint64_t volumeBytes =
        std::min<uint64_t>(m_deviceSize, uint64_t(m_vh.totalBlocks) << m_blockShift);
    // offset is compared with volumeBytes before the subtraction, which therefore cannot wrap. The
    // 1 GiB ceiling also lets size fit the 32-bit infoSize below.
    if ((offset & 511) != 0 || size < 8ull * m_jnlUnit || size > 0x40000000 ||
        offset > volumeBytes || size > volumeBytes - offset) {
        Trace(2, 0, "Journal area [%llx + %llx) is not inside the volume",
              (unsigned long long)offset, (unsigned long long)size);
        return LogError(api::kErrInconsistent, __LINE__, kSource);
    }
    m_jnl.areaOffset = offset;
    m_jnl.infoSize = uint32_t(size);
    // Sector of the alternate volume header, 1024 bytes before the device's end. On a 1 MiB device
    // that is (1048576 - 1024) / 512 = 2046, the last but one of 2048 sectors.
    m_jnl.lastSector = (m_deviceSize - 1024) / 512;
    // Bit 4 asks for a new journal. When it is clear, the existing header is read and info is
    // dropped; when it is set, info is kept, and JnlWriteSectors takes a non-null info as the sign
    // that the bit must still be cleared on disk.
    if ((flags & 4) == 0) {
        m_pMM->Free(m_jnl.info);
        m_jnl.info = nullptr;
        r = m_pDevice->ReadBytes(offset, m_jnl.header, 512, 0);
        if (r != api::kOk) {
            return LogError(r, __LINE__, kSource);
        }
        JournalHeader& j = m_jnl.hdr;
        bool swapped = false;
        uint32_t computed = 0;
        CBlockJournal::DecodeHeader(m_jnl.header, &j, &swapped, &computed);
        if (swapped) {
            m_jnl.flags |= kJnlSwapped;
        }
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
        // The tests below depend on their order. A zero jhdrSize fails PowerOfTwo before it is
        // used as a divisor, and size is known to be a non-zero multiple of jhdrSize before
        // jhdrSize is subtracted from it.
        bool bad = false;
        // A header unit that is no power of two, or one the sizes do not
        // divide, cannot address the journal.
        if (!PowerOfTwo(j.jhdrSize) || j.jhdrSize < 512 || j.jhdrSize > (1u << 25) ||
            j.start % j.jhdrSize != 0 || j.end % j.jhdrSize != 0 || j.size % j.jhdrSize != 0) {
            Trace(2, 0, "Journal [start,end,size] looks bad [%llx, %llx, %llx]",
                  (unsigned long long)j.start, (unsigned long long)j.end,
                  (unsigned long long)j.size);
            bad = true;
        } else if (j.magic != kJnlMagic && j.magic != CBlockJournal::kOldMagic) {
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
            // A header accepted with the old magic is carried on under the current one. Its
            // checksum was not compared, since that test applies to kJnlMagic alone.
            j.magic = kJnlMagic;
            m_jnl.NextSequence(t);
            return api::kOk;
        }
        // An unusable header is not an error: control falls through to the fresh header, sized
        // from the info block and not from the rejected header. The swapped mark belonged to the
        // old header and is removed with it.
        m_jnl.flags |= kJnlBadHeader;
    }
    m_jnl.FreshHeader(m_jnl.infoSize, t);
    m_jnl.flags |= kJnlFreshHeader;
    m_jnl.flags &= ~kJnlSwapped;
    return api::kOk;
}

// Derives the working geometry from hdr.size and starts an empty log. The previous start and end
// are overwritten here, so whatever needs them, such as a replay of the old log, has to come
// first.
Result CFileSystemHfs::JnlCreate() {
    JournalHeader& j = m_jnl.hdr;
    const uint64_t s = j.size;
    const uint64_t t = std::min<uint64_t>(s * 256, 0x40000);
    const uint32_t u = m_jnlUnit;
    m_jnl.maxTransaction = uint32_t(t / u);
    // 16 bytes for each 512-byte sector of the largest transaction. With t = 0x40000 and 4096-byte
    // units that is 16 * 64 * 8 = 8192 bytes; the next line rounds up to whole units, at least
    // one, giving 2 units here.
    uint64_t blhdr = 16 * (t / u) * (u / 512);
    blhdr = blhdr < u ? u : (blhdr + u - 1) / u * u;
    m_jnl.blhdrUnits = uint32_t(blhdr / u);
    m_jnl.units = uint32_t(s / u);
    m_jnl.gatherWrites = false;
    // The size is cut down to whole units: 1000000 bytes in units of 4096 become 244 units, or
    // 999424 bytes. Equal start and end, one unit in, leave the first unit to the header and the
    // log empty.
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
    // Empties the pool of spare blocks. The link is read before its block is freed.
    while (m_jnl.freeList != nullptr) {
        JournalBlock* b = m_jnl.freeList;
        m_jnl.freeList = b->nextFree;
        m_pMM->Free(b->data);
        m_pMM->Free(b);
    }
    m_jnl.freeCount = 0;
    return api::kOk;
}

// --- the journal's place -------------------------------------------------------

Result CFileSystemHfs::JournalAreaIo(uint64_t pos, void* buffer, uint32_t length, bool write) {
    const uint64_t at = m_jnl.areaOffset + pos;
    Result r = write ? m_pDevice->WriteBytes(at, buffer, length, 0)
                     : m_pDevice->ReadBytes(at, buffer, length, 0);
    return r == api::kOk ? r : LogError(r, __LINE__, kSource);
}

Result CFileSystemHfs::JournalWriteHeader(const uint8_t* header, uint32_t length, uint32_t flags) {
    return m_pDevice->WriteBytes(m_jnl.areaOffset, header, length, flags);
}

Result CFileSystemHfs::JournalReadHome(uint64_t offset, void* buffer, uint32_t length) {
    // A unit may reach past the device: the rest reads as zeros.
    std::memset(buffer, 0, length);
    // For a 4096-byte unit at 1048576 on a device of 1049600 bytes, 1024 bytes are read and 3072
    // stay zero. A unit wholly past the end needs no read and succeeds.
    const uint64_t avail =
        offset < m_deviceSize ? std::min<uint64_t>(length, m_deviceSize - offset) : 0;
    Result r = avail != 0 ? m_pDevice->ReadBytes(offset, buffer, size_t(avail), 0) : api::kOk;
    return r == api::kOk ? r : LogError(r, __LINE__, kSource);
}

// Ordinary writes stop after lastSector. With lastSector 2046, a 4096-byte unit at sector 2040 is
// cut to 7 sectors, so sector 2047 is left alone; a replay of the same block writes all 8. Blocks
// that start past lastSector are skipped and reported as success.
Result CFileSystemHfs::JournalWriteHome(uint64_t offset, const void* buffer, uint32_t length,
                                        bool replay) {
    // Nothing past the alternate header's sector is the journal's, but a
    // replayed block may end at the device's end.
    const uint64_t first = offset / 512;
    const uint64_t last = m_jnl.lastSector;
    uint64_t bytes = length;
    if (replay) {
        if (first + length / 512 > last) {
            if (first > last || offset >= m_deviceSize) {
                return api::kOk;
            }
            // Rounded down to whole sectors, in case the device size is not a multiple of 512.
            bytes = std::min<uint64_t>(bytes, (m_deviceSize - offset) & ~uint64_t{511});
        }
    } else {
        if (first > last) {
            return api::kOk;
        }
        bytes = std::min<uint64_t>(bytes, (last + 1 - first) * 512);
    }
    if (bytes == 0) {
        return api::kOk;
    }
    Result r = m_pDevice->WriteBytes(first * 512, buffer, size_t(bytes), 0);
    return r == api::kOk ? r : LogError(r, __LINE__, kSource);
}

void CFileSystemHfs::JournalCommitted() {
    // The changes are safe in the journal: what they freed may now be
    // discarded on the device, before the blocks are written again.
    uint32_t dFirst = 0;
    uint32_t dCount = 0;
    for (bool more = m_discardPending.GetFirstRange(&dFirst, &dCount); more;
         more = m_discardPending.GetNextRange(&dFirst, &dCount)) {
        DiscardBlocks(dFirst, dCount);
    }
    // Emptied only after the walk. A range left here would be discarded again at the next commit,
    // when its blocks might hold new data.
    m_discardPending.RemoveAll();
}

Result CFileSystemHfs::JnlReplay() {
    return m_jnl.Replay();
}

// --- journaled I/O -------------------------------------------------------------

Result CFileSystemHfs::JnlReadSectors(uint64_t sector, void* buffer, uint64_t count) {
    return m_jnl.Read(sector * 512, buffer, count * 512);
}

Result CFileSystemHfs::JnlWriteSectors(uint64_t sector, const void* buffer, uint64_t count) {
    if ((m_jnl.flags & kJnlInvalid) != 0) {
        LogError(3, __LINE__, kSource);
        return api::kErrInvalid;
    }
    const uint32_t spu = m_jnlUnitSectors;
    // Only a write of exactly this one sector is treated as the alternate header.
    const bool alt = sector == m_jnl.lastSector && count == 1;
    const uint64_t firstUnit = sector / spu;
    // Units touched, not sectors divided by unit size: with 8 sectors per unit, sectors 15 and 16
    // touch units 1 and 2. A zero count may wrap here and is refused just below.
    const uint64_t lastUnit = (sector + count - 1) / spu;
    if (count == 0 || lastUnit > 0xFFFFFFFFu) {
        return LogError(api::kErrInvalid, __LINE__, kSource);
    }
    const uint64_t n = alt ? 1 : lastUnit - firstUnit + 1;
    // Room for this write and the block list headers of a whole journal.
    auto overhead = [&](uint64_t units) {
        // A list header takes 16 bytes per block, with room for two entries held back. At 8192
        // bytes it describes 510 blocks, so 64 units cost one header of 2 units.
        const uint64_t perHeader = std::max<uint64_t>(m_jnl.hdr.blhdrSize / 16, 2) - 2;
        return (units + perHeader - 1) / perHeader * m_jnl.blhdrUnits;
    };
    // The limit itself is refused: with maxTransaction 64, one write may touch at most 63 units.
    if (n >= m_jnl.maxTransaction) {
        Trace(2, 0, "Transaction too big: %x > tr buffer %x blocks", uint32_t(n),
              m_jnl.maxTransaction);
        LogError(27, __LINE__, kSource);
        return api::kErrJournalTooBig;
    }
    // A refused write leaves the transaction as it was.
    const uint64_t current = (m_jnl.flags & kJnlBegun) != 0 ? 0 : m_jnl.currentCount;
    // The extra 1 in the test below stands for the journal header's own unit. Both size tests come
    // before any change of state.
    const uint64_t total = n + current;
    if (total + overhead(total) + 1 >= m_jnl.units) {
        Trace(2, 0, "Transaction too big: %x + %x >= %x blocks", uint32_t(current), uint32_t(n),
              m_jnl.units - 1);
        LogError(27, __LINE__, kSource);
        return api::kErrJournalTooBig;
    }
    // The first write of a transaction uses up kJnlBegun. If the flag is still set when the
    // transaction is left, nothing was written.
    if ((m_jnl.flags & kJnlBegun) != 0) {
        m_jnl.flags &= ~kJnlBegun;
        m_jnl.currentCount = 0;
        if ((m_jnl.flags & kJnlFreshHeader) != 0) {
            // The journal stays invalid until every step below succeeds. An early return leaves
            // the flag set, and later writes are then refused.
            m_jnl.flags |= kJnlInvalid;
            Result r = m_jnl.WriteHeader(0);
            if (r == api::kOk) {
                // The new header must be on disk before the info block stops asking for a new
                // journal. In the other order, a crash in between could leave a block that vouches
                // for a header never written.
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
    // Keeps room for one more transaction of full size. With 244 units, maxTransaction 64 and 2
    // units of overhead, committed blocks are flushed once pending reaches 177. Without committed
    // blocks a flush would free nothing.
    const uint64_t pending = uint64_t(m_jnl.currentCount) + m_jnl.committedCount;
    if (pending + m_jnl.maxTransaction + overhead(pending + m_jnl.maxTransaction) + 1 >=
            m_jnl.units &&
        m_jnl.committedCount != 0) {
        Result r = JnlFlush();
        if (r != api::kOk) {
            return r;
        }
    }
    // The alternate header's unit holds nothing else the journal writes.
    return m_jnl.Write(sector * 512, buffer, count * 512, alt);
}

// --- transactions ----------------------------------------------------------------

bool CFileSystemHfs::JnlLeaveTransaction() {
    // Returns true only when the outermost level ends after a write got past the size checks; the
    // caller then commits or drops the blocks. Inner levels just lower the nesting count.
    if ((m_jnl.flags & kJnlInvalid) != 0) {
        m_jnl.FreeTransaction();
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
    m_jnl.Commit();
    // The flush is put off while FreeBlocks() still covers the committed count. Until then the
    // blocks wait for JnlFlush, called directly or from a later JnlWriteSectors.
    if (m_jnl.FreeBlocks() < m_jnl.committedCount) {
        Result r = JnlFlush();
        if (r != api::kOk) {
            return LogError(r, __LINE__, kSource);
        }
    }
    return api::kOk;
}

// Aborting an inner level undoes nothing by itself: its writes stay in the shared transaction, and
// the outermost call decides whether they are committed or freed.
Result CFileSystemHfs::JnlAbortTransaction() {
    if (JnlLeaveTransaction()) {
        m_jnl.FreeTransaction();
    }
    return api::kOk;
}

Result CFileSystemHfs::JnlFlush() {
    if (m_jnl.committedCount == 0) {
        return api::kOk;
    }
    Result r = m_jnl.Flush();
    // Cleared only by a successful flush; a failed one, or a call with nothing committed, leaves
    // it as it was.
    if (r == api::kOk) {
        m_freedUnsettled = false;
    }
    return r;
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
        m_jnl.FreeTransaction();
    } else if (m_jnl.currentCount != 0) {
        // Forces the state in which JnlLeaveTransaction returns true, so blocks still open are
        // committed however deep the nesting was left.
        m_jnl.nesting = 1;
        m_jnl.flags &= ~kJnlBegun;
        if (JnlEndTransaction() == api::kOk) {
            JnlFlush();
        }
    }
    m_jnl.Release();
    m_pMM->Free(m_jnl.info);
    m_jnl = HfsJournal{};
    // Ranges still waiting were never handed on by JournalCommitted, so they are forgotten and not
    // discarded on the device.
    m_discardPending.RemoveAll();
}

}  // namespace VOZD
