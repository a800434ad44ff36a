// The HFS+ volume: mount, the volume header and its alternate copy, the
// journal's opening, block I/O, the allocation bitmap, transactions,
// flushing, volume information and teardown.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "base/byte_order.h"
#include "vozd/api/wnd_bitmap.h"
#include "vozd/src/fs_helpers.h"
#include "vozd/src/hfs/hfs.h"
#include "vozd/src/hfs/hfs_fs.h"
#include "vozd/src/unicode_string.h"

namespace VOZD {

namespace {

constexpr const char kSource[] = "fshfs";

bool Printable(uint8_t c) {
    return c >= 0x20 && c <= 0x7E;
}

// The allocation bitmap is itself a file, so these two callbacks let the in-memory bitmap reach
// its bits through the ordinary fork I/O. The context is the volume passed to the bitmap's Init;
// the last argument of ReadWrite picks reading (0) or writing (1).
int32_t HfsBitmapRead(void* context, uint64_t& offset, size_t count, void* dst) {
    auto* fs = static_cast<CFileSystemHfs*>(context);
    uint64_t done = 0;
    Result r = fs->ReadWrite(fs->AllocationRuns(), &fs->Header().allocationFile, 0,
                             kHfsAllocationFileID, offset, dst, count, &done, 0);
    if (r == api::kOk && done < count) {
        // Bits past the file's end read as used.
        std::memset(static_cast<uint8_t*>(dst) + done, 0xFF, count - size_t(done));
    }
    return r;
}

int32_t HfsBitmapWrite(void* context, uint64_t& offset, size_t count, const void* src) {
    auto* fs = static_cast<CFileSystemHfs*>(context);
    uint64_t done = 0;
    return fs->ReadWrite(fs->AllocationRuns(), &fs->Header().allocationFile, 0,
                         kHfsAllocationFileID, offset, const_cast<void*>(src), count, &done, 1);
}

const api::bitmap_operations kBitmapOps = {HfsBitmapRead, HfsBitmapWrite};

// The header's free count follows every change of the bitmap.
void s_HfsFreeSpaceCallBack(uint64_t, uint64_t count, int32_t used, void* context) {
    auto* fs = static_cast<CFileSystemHfs*>(context);
    HfsVolumeHeader& vh = fs->MutableHeader();
    if (used != 0) {
        // Both branches clamp, because the header's count may disagree with the bitmap. With 10
        // free blocks, taking 12 gives 0 instead of wrapping to a huge unsigned number.
        vh.freeBlocks = count >= vh.freeBlocks ? 0 : vh.freeBlocks - uint32_t(count);
    } else {
        // The sum is made in 64 bits so it cannot overflow before the cap. On a volume of 100
        // blocks with 95 counted free, releasing 10 gives 100, not 105.
        vh.freeBlocks =
            uint32_t(std::min<uint64_t>(uint64_t(vh.freeBlocks) + count, vh.totalBlocks));
    }
    fs->SetHeaderChanged(kHdrFreeBlocks);
}

}  // namespace

CFileSystem* CreateFsHfsPlus(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm,
                             api::ITime* time, api::IBaseLog* log) {
    return CFileSystemHfs::New(mm, sm, time, log);
}

CFileSystemHfs* CFileSystemHfs::New(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm,
                                    api::ITime* time, api::IBaseLog* log) {
    return new (mm) CFileSystemHfs(mm, sm, time, log);
}

CFileSystemHfs::CFileSystemHfs(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm,
                               api::ITime* time, api::IBaseLog* log)
    : CFileSystem(mm, sm, time, log),
      m_allocRuns(mm, HfsRuns::kNoLimit),
      m_badRuns(mm, HfsRuns::kNoLimit),
      m_pendingFree(mm),
      m_discardPending(mm) {}

// Dtor flushes a volume that is still mounted, so destroying the object can write to the device.
// The device and the memory manager must therefore outlive it.
CFileSystemHfs::~CFileSystemHfs() {
    Dtor();
}

void CFileSystemHfs::Destroy() {
    delete this;
}

// Hands back the code it was given, so a caller can log and return in one statement. Without a log
// only the return remains.
Result CFileSystemHfs::LogError(Result code, int line, const char* source) const {
    if (m_pLog != nullptr) {
        m_pLog->Error(code, source, uint64_t(line));
    }
    return code;
}

void CFileSystemHfs::Trace(uint32_t mask, int32_t level, const char* format, ...) const {
    if (m_pLog == nullptr) {
        return;
    }
    // Text beyond 511 characters is cut off. The finished line is passed on through "%s", so a
    // percent sign that came in with an argument is not taken as a format a second time.
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    m_pLog->Trace(mask, level, "%s", line);
}

void CFileSystemHfs::TraceExtents(const char* label, const HfsFork& fork) const {
    Trace(32, 8, "%s        : 0x%08x [0x%08x + 0x%x), clump = %x", label, fork.totalBlocks,
          fork.extents[0].startBlock, fork.extents[0].blockCount, fork.clumpSize);
    // The first extent is printed even when it is empty; the rest stop at the first one with no
    // blocks, since a fork's extents are filled from the front.
    for (int i = 1; i < 8 && fork.extents[i].blockCount != 0; ++i) {
        Trace(32, 8, "                               [0x%08x + 0x%x)", fork.extents[i].startBlock,
              fork.extents[i].blockCount);
    }
}

uint32_t CFileSystemHfs::NowHfs() const {
    return m_pTime != nullptr ? FileTimeToHfsTime(uint64_t(m_pTime->Time())) : 0;
}

uint64_t CFileSystemHfs::FreeBlockCount() const {
    // In light mode, or before a bitmap is loaded, the header's figure is the answer; otherwise
    // the zero bits are counted. FlushBitmap makes the same distinction and leaves the header's
    // count alone in light mode.
    return m_lightBitmap || m_pBitmap == nullptr ? m_vh.freeBlocks : m_pBitmap->GetZeros();
}

// --- the header --------------------------------------------------------------

Result CFileSystemHfs::ReadVolumeHeader(uint64_t offset) {
    // The caller must have given m_pBlock at least 512 bytes. m_vh is overwritten before any check
    // is made, so after a failure it holds the rejected header and must not be used.
    Result r = m_pDevice->ReadBytes(offset, m_pBlock, 512, 0);
    if (r != api::kOk) {
        return LogError(r, __LINE__, kSource);
    }
    if (base::LoadBe16(m_pBlock) == kHfsWrapperSignature) {
        Trace(2, 0, "HFS+: embedded volume is not supported");
        return api::kErrNotRecognised;
    }
    ConvertVolumeHeader(&m_vh, m_pBlock, false);
    const uint8_t* raw = m_pBlock;
    Trace(8, 4, "=== HfsVolumeHeader->le at %llx =========", (unsigned long long)offset);
    if (Printable(raw[0]) && Printable(raw[1])) {
        Trace(8, 4, "Signature         : %c%c", raw[0], raw[1]);
    } else {
        Trace(8, 4, "Signature         : 0x%04x", m_vh.signature);
    }
    Trace(8, 4, "Version           : %d", m_vh.version);
    Trace(8, 4, "Attributes        : 0x%x", m_vh.attributes);
    if (Printable(raw[8]) && Printable(raw[9]) && Printable(raw[10]) && Printable(raw[11])) {
        Trace(8, 4, "LastMounted       : %c%c%c%c", raw[8], raw[9], raw[10], raw[11]);
    } else {
        Trace(8, 4, "LastMounted       : 0x%04x", m_vh.lastMountedVersion);
    }
    Trace(8, 4, "BytesPerBlock     : 0x%x, %uK", m_vh.blockSize, m_vh.blockSize >> 10);
    // The block size must be a power of two, since all later arithmetic shifts by m_blockShift.
    // The test clears the lowest set bit: 4096 & 4095 is 0 and passes, while 6144 & 6143 leaves
    // 4096 and is refused.
    const uint32_t bs = m_vh.blockSize;
    bool bad = false;
    if (m_vh.signature != kHfsPlusSignature && m_vh.signature != kHfsXSignature) {
        Trace(2, 0, "HFS+: invalid signature at %llx", (unsigned long long)offset);
        bad = true;
    } else if (bs < 512 || bs > 33554432 || (bs & (bs - 1)) != 0) {
        Trace(2, 0, "HFS+: invalid block size 0x%x", bs);
        bad = true;
    } else if (m_vh.version < kHfsPlusVersion) {
        Trace(2, 0, "HFS+: invalid filesystem version %u", m_vh.version);
        bad = true;
    } else if (m_vh.version > kHfsXVersion) {
        Trace(2, 0, "HFS+: unknown filesystem version %u", m_vh.version);
        bad = true;
    } else if (m_vh.totalBlocks == 0) {
        Trace(2, 0, "HFS+: no blocks");
        bad = true;
    }
    if (bad) {
        Trace(8, 4, "===========================");
        return api::kErrNotRecognised;
    }
    // Turns the block size into a shift: 4096 gives 12. The size check above guarantees a result
    // of at least 9, which the later conversion to 512-byte sectors, a shift by m_blockShift - 9,
    // depends on.
    m_blockShift = 0;
    while ((1u << m_blockShift) < bs) {
        ++m_blockShift;
    }
    // The header sits at byte 1024 whatever the block size. With 4096-byte blocks that is block 0
    // at offset 1024; with 512-byte blocks it is block 2 at offset 0.
    m_headerBlock = 1024 >> m_blockShift;
    m_headerOffset = 1024 - (m_headerBlock << m_blockShift);
    // The number of blocks needed to cover the last 1024 bytes, where the alternate header lies:
    // two of 512 bytes, or one of any larger size.
    m_tailBlocks = bs == 512 ? 2 : 1;
    m_allocLimit = m_vh.totalBlocks;
    const bool deviceRo = m_pDevice->IsReadOnly();
    Trace(8, 4, "RWBlocks          : 0x%llx x 0x%x, %s, %s",
          (unsigned long long)(m_deviceSize / 512), 512, "", deviceRo ? "ro" : "rw");
    Trace(8, 4, "TotalSectors      : 0x%llx",
          (unsigned long long)(uint64_t(m_vh.totalBlocks) << (m_blockShift - 9)));
    Trace(8, 4, "TotalBlocks       : 0x%x", m_vh.totalBlocks);
    Trace(8, 4, "FilesCount        : %u", m_vh.fileCount);
    Trace(8, 4, "FoldersCount      : %u", m_vh.folderCount);
    Trace(8, 4, "Serial number     : %x-%x", uint32_t(m_vh.volumeId),
          uint32_t(m_vh.volumeId >> 32));
    Trace(8, 4, "ModifyDate        : 0x%x", m_vh.modifyDate);
    Trace(8, 4, "FreeBlocks        : 0x%x", m_vh.freeBlocks);
    Trace(8, 4, "NextCatalogId     : 0x%x", m_vh.nextCatalogID);
    Trace(8, 4, "WriteCount        : 0x%x", m_vh.writeCount);
    TraceExtents("Allocation", m_vh.allocationFile);
    TraceExtents("Extens    ", m_vh.extentsFile);
    TraceExtents("Catalog   ", m_vh.catalogFile);
    TraceExtents("Attributes", m_vh.attributesFile);
    Trace(8, 4, "AltHdrOffset      : 0x%llx", (unsigned long long)(m_deviceSize - 1024));
    Trace(8, 4, "===========================");
    const uint64_t fsBytes = uint64_t(m_vh.totalBlocks) << m_blockShift;
    uint32_t fsHundredths = 0;
    const uint32_t fsGb = uint32_t(FormatSizeGb(fsBytes, &fsHundredths));
    // A volume that claims more than the device holds is still accepted, but only for reading. The
    // comparison is in bytes, with the block count widened to 64 bits before the shift.
    if (fsBytes > m_deviceSize) {
        uint32_t devHundredths = 0;
        const uint32_t devGb = uint32_t(FormatSizeGb(m_deviceSize, &devHundredths));
        Trace(2, 0, "VolumeHeader's size of Volume is greater then allowed in RWBlock!!");
        Trace(2, 0,
              "RAW HFS volume: Filesystem size %u.%02u Gb > volume size %u.%02u Gb. Mount in "
              "read-only",
              fsGb, fsHundredths, devGb, devHundredths);
        m_readOnly = true;
    }
    Trace(8, 4, "VolumeHeader is accepted as HFS+ %d.0 of size %u.%02u Gb", m_vh.version, fsGb,
          fsHundredths);
    return api::kOk;
}

// The journal is a ring whose usable part begins after its header, so an offset equal to the size
// means the same place as jhdrSize. With a size of 0x800000 and a header of 0x200, 0x800000
// becomes 0x200, and a start and an end written in the two forms compare equal.
uint64_t CFileSystemHfs::WrapJnl(uint64_t offset) const {
    return offset == m_jnl.hdr.size ? m_jnl.hdr.jhdrSize : offset;
}

// The journal stays open only on the early return that marks it active; every other way out closes
// it. A kOk result therefore does not mean that journaling is on: the caller has to look at the
// two output flags, m_journalKept and JournalActive.
Result CFileSystemHfs::OpenJournal(bool allowed, bool* replayed, bool* failed) {
    const bool ro = m_readOnly || m_pDevice->IsReadOnly();
    *replayed = false;
    *failed = false;
    Result result = api::kOk;
    if ((m_vh.attributes & kHfsVolJournaled) != 0) {
        // Drops whatever journal state an earlier pass or mount left, so that JnlInit starts
        // afresh.
        JnlClose();
        Result r = JnlInit();
        if (r != api::kOk) {
            // Nothing is written around a journal that cannot be opened.
            *failed = true;
            m_readOnly = true;
            // An unsupported or inconsistent journal does not prevent the mount, it only makes the
            // volume read-only. Other errors, such as a failed read, are passed up and end the
            // mount.
            result = r == api::kErrNotSupported || r == api::kErrInconsistent ? api::kOk : r;
        } else if ((m_jnl.flags & kJnlBadHeader) != 0) {
            // What the journal holds is unknown: it is not replaced.
            *failed = true;
            m_readOnly = true;
            Trace(2, 0, "Journal header is bad => Mount in read-only mode");
        } else if (WrapJnl(m_jnl.hdr.start) == WrapJnl(m_jnl.hdr.end)) {
            // Empty, also when one end sits at the size (the wrapped form).
            r = JnlCreate();
            if (r != api::kOk) {
                *failed = true;
                m_readOnly = true;
                result = LogError(r, __LINE__, kSource);
            }
        } else {
            Trace(2, 0, "HFS journal is not empty!");
            // Changes in the journal that have not been replayed may not be in their final places,
            // yet a read-only volume may not write them there. m_journalKept records this, so that
            // a later writable remount starts from the beginning instead of just switching modes.
            if (ro) {
                Trace(2, 0, "Journal is not empty => Mount in read-only mode");
                m_journalKept = true;
            } else {
                // A replay can rewrite any sector, the volume header included. For that reason
                // success only sets the replayed flag and does not activate the journal: what was
                // read before is out of date, and the caller reads it again.
                r = JnlReplay();
                if (r != api::kOk) {
                    // The journal stays as it is; the volume is only read.
                    LogError(r, __LINE__, kSource);
                    Trace(2, 0, "Journal is not replayed => Mount in read-only mode");
                    *failed = true;
                    m_journalKept = true;
                    m_readOnly = true;
                } else {
                    *replayed = true;
                    m_journalKept = false;
                }
            }
        }
        // Activation needs all of these at once: a journal that opened, nothing left in it
        // unreplayed, permission from the caller, a writable volume and device, and no replay in
        // this call.
        if (!*failed && !m_journalKept && allowed && !m_readOnly && !m_pDevice->IsReadOnly() &&
            !*replayed) {
            m_jnl.flags |= kJnlActive;
            Trace(8, 4, "Journal is activated");
            return api::kOk;
        }
    }
    Trace(8, 4, "Journal is deactivated");
    JnlClose();
    return result;
}

Result CFileSystemHfs::ReadVolumeHeaderAndJournal(bool tryAlternate, uint64_t* status) {
    if (status != nullptr) {
        *status = 0;
    }
    // Each successful replay starts another pass, because the header just read may have been
    // replaced. Passes 0 and 1 may replay and go round again; a replay on pass 2 means the journal
    // does not become empty, and the mount fails as inconsistent instead of looping.
    for (uint32_t pass = 0;; ++pass) {
        m_deviceSize = m_pDevice->GetNumberOfBytes();
        m_pMM->Free(m_pBlock);
        // The block size is not known yet, so this buffer only holds a header sector. ReInit
        // replaces it with one of a full block once the header has been accepted.
        m_pBlock = static_cast<uint8_t*>(m_pMM->Malloc(512, api::kMallocZero));
        if (m_pBlock == nullptr) {
            return api::kErrNoMemory;
        }
        // Below 2048 bytes the alternate header's place, 1024 before the end, would fall in front
        // of the primary one at 1024.
        if (m_deviceSize < 2048) {
            return api::kErrNotRecognised;
        }
        Result r = ReadVolumeHeader(1024);
        // Only a header that was read but not recognised leads to the alternate; a read error is
        // returned as it is. ReInit passes false here, so a mount through it fails when the
        // primary header is unusable.
        if (r == api::kErrNotRecognised && tryAlternate) {
            r = ReadVolumeHeader(m_deviceSize - 1024);
            if (r == api::kOk) {
                m_volumeFlags |= kHfsFlagAltHeader;
            }
        }
        if (r != api::kOk) {
            return r;
        }
        // The journal's unit is the block size but never more than 4096. Blocks of 8192 give 4096
        // bytes, 8 sectors and a shift of 12; blocks of 512 give one sector and a shift of 9.
        m_jnlUnit = std::min<uint32_t>(m_vh.blockSize, 4096);
        m_jnlUnitSectors = m_jnlUnit / 512;
        m_jnlUnitShift = 9;
        while ((1u << m_jnlUnitShift) < m_jnlUnit) {
            ++m_jnlUnitShift;
        }
        // A locked volume is not written, not even by a replay.
        if ((m_vh.attributes & kHfsVolSoftwareLock) != 0) {
            m_readOnly = true;
        }
        bool replayed = false;
        bool failed = false;
        r = OpenJournal(true, &replayed, &failed);
        if (r != api::kOk) {
            return LogError(r, __LINE__, kSource);
        }
        if (m_journalKept) {
            m_volumeFlags |= kHfsFlagJournalKept;
            if (status != nullptr) {
                *status |= kHfsResultJournalKept;
            }
        }
        if (failed && status != nullptr) {
            *status |= kHfsResultJournalFailed;
        }
        if (replayed && pass < 2) {
            Trace(4, 2, "Reinit volume after replaying");
            if (status != nullptr) {
                *status |= kHfsResultJournalReplayed;
            }
            continue;
        }
        if (replayed) {
            return LogError(api::kErrInconsistent, __LINE__, kSource);
        }
        if (JournalActive() && status != nullptr) {
            *status |= kHfsResultJournalActive;
        }
        return api::kOk;
    }
}

Result CFileSystemHfs::LoadBitmap(bool readOnlyRequest) {
    // The bitmap object is made once and then initialised again on later calls. Its lazy mode is
    // set only at creation, which is why ReInit takes the light flag only while no bitmap exists.
    if (m_pBitmap == nullptr) {
        // The windowed bitmap needs the fuller memory manager interface. A manager that does not
        // implement it is reported as lack of memory, just like a failed allocation.
        auto* full = dynamic_cast<api::IMemoryManager*>(m_pMM);
        auto* bitmap =
            full != nullptr ? api::MemNew<api::CWndBitmap>(m_pMM, full, nullptr) : nullptr;
        if (bitmap == nullptr) {
            return api::kErrNoMemory;
        }
        bitmap->SetBigEndian(true);
        if (m_lightBitmap) {
            bitmap->SetLazy(true);
        }
        m_pBitmap = bitmap;
    }
    const uint32_t window = std::min<uint32_t>(m_vh.blockSize, 4096);
    // The bits are always read from the allocation file; writes are refused
    // on a read-only volume by the fork I/O.
    int32_t r = m_pBitmap->Init(m_vh.totalBlocks, window, &kBitmapOps, this);
    if (r != 0) {
        return LogError(Result(r), __LINE__, kSource);
    }
    // From here on the bitmap calls back into this object when bits change, and the header's free
    // count follows. The bitmap must not outlive the volume; Dtor destroys it.
    m_pBitmap->m_pfnChange = s_HfsFreeSpaceCallBack;
    m_pBitmap->m_pChangeCtx = this;
    if (!readOnlyRequest && !m_readOnly) {
        RefreshZone();
    }
    return api::kOk;
}

Result CFileSystemHfs::DoIo(uint64_t offset, uint64_t length, void* buffer, int command) {
    // Offsets and lengths must be whole 512-byte sectors. A zero length is refused too, because
    // offset + length - 1 below would then name a byte before the request.
    if ((offset & 511) != 0 || (length & 511) != 0 || length == 0) {
        return LogError(api::kErrInvalid, __LINE__, kSource);
    }
    // The first and last blocks touched, both inclusive. With 4096-byte blocks, 8192 bytes at
    // offset 12288 give first 3 and last 4, so two blocks are checked against the bad list.
    const uint64_t first = offset >> m_blockShift;
    const uint64_t last = (offset + length - 1) >> m_blockShift;
    // One bad block anywhere in the range fails the whole request, for writes as well as reads,
    // and always as a read error. Block numbers have 32 bits, hence the bound on the first block
    // and the cap on the count.
    if (m_badRuns.Count() != 0 && first <= 0xFFFFFFFFu &&
        IsBlockBad(uint32_t(first), uint32_t(std::min<uint64_t>(last - first + 1, 0xFFFFFFFFu)),
                   nullptr)) {
        return LogError(api::kErrRead, __LINE__, kSource);
    }
    Result r;
    if (command == 1) {
        if (m_readOnly) {
            return api::kErrReadOnly;
        }
        // Tells FlushBitmap that the volume has been changed, which allows it to correct the
        // header's free count and next allocation block.
        m_written = true;
        if (JournalActive()) {
            r = JnlWriteSectors(offset / 512, buffer, length / 512);
        } else {
            // A direct write cannot be taken back. Inside a transaction it sets m_txDirect, and an
            // abort then makes the volume read-only instead of pretending to restore it.
            if (m_depth > 0) {
                m_txDirect = true;
            }
            ++m_vh.writeCount;
            r = m_pDevice->WriteBytes(offset, buffer, size_t(length), 0);
        }
    } else if (command == 0) {
        // While the journal is active, the newest contents of a sector may not have reached its
        // home place yet, so reads go through the journal code just as writes do.
        r = JournalActive() ? JnlReadSectors(offset / 512, buffer, length / 512)
                            : m_pDevice->ReadBytes(offset, buffer, size_t(length), 0);
    } else {
        return LogError(api::kErrInvalid, __LINE__, kSource);
    }
    return r == api::kOk ? r : LogError(r, __LINE__, kSource);
}

Result CFileSystemHfs::DoIoAltHdr(void* header, int command) {
    // The alternate header lies 1024 bytes before the end, counted from m_altHeaderEnd when that
    // is set and from the device size otherwise. An end at 8388608 gives offset 8387584, which is
    // sector 16382. This path does not go through DoIo, so there is no bad-block check and the
    // write count does not move.
    const uint64_t offset = (m_altHeaderEnd != 0 ? m_altHeaderEnd : m_deviceSize) - 1024;
    Result r;
    if (command == 1) {
        if (m_readOnly) {
            r = api::kErrReadOnly;
        } else if (JournalActive()) {
            r = JnlWriteSectors(offset / 512, header, 1);
        } else {
            if (m_depth > 0) {
                m_txDirect = true;
            }
            r = m_pDevice->WriteBytes(offset, header, 512, 0);
        }
    } else {
        r = JournalActive() ? JnlReadSectors(offset / 512, header, 1)
                            : m_pDevice->ReadBytes(offset, header, 512, 0);
    }
    if (r != api::kOk) {
        Trace(2, 0, "Can't %s alternative volume header at 0x%llx", command == 1 ? "write" : "read",
              (unsigned long long)offset);
    }
    return r;
}

// --- mount -------------------------------------------------------------------

Result CFileSystemHfs::ReInit(uint64_t flags, uint64_t* status) {
    if (status != nullptr) {
        *status = 0;
    }
    if (m_pBitmap == nullptr) {
        m_lightBitmap = (flags & kHfsMountLightBitmap) != 0;
    }
    const bool wantRo = (flags & kHfsMountReadOnly) != 0 || m_pDevice->IsReadOnly();
    if (m_mounted) {
        if (status != nullptr) {
            *status |= (m_journalKept ? kHfsResultJournalKept : 0) |
                       (JournalActive() ? kHfsResultJournalActive : 0);
        }
        if (wantRo) {
            // Flush does nothing on a read-only volume, so pending changes must go out before
            // m_readOnly is set, and the journal can be closed only after that flush has used it.
            if (!m_readOnly) {
                Flush(false);
                JnlClose();
            }
            m_readOnly = true;
            m_mountFlags = flags;
            return api::kOk;
        }
        if (!m_journalKept) {
            m_mountFlags = flags;
            if (m_readOnly && (m_vh.attributes & kHfsVolSoftwareLock) == 0) {
                // A read-only mount becomes writable: its journal opens.
                bool replayed = false;
                bool failed = false;
                // OpenJournal looks at m_readOnly to decide whether the journal may be activated,
                // so the flag is cleared before the call and set again if the journal does not
                // open. A volume with the software lock never gets here and stays read-only.
                m_readOnly = false;
                Result r = OpenJournal(true, &replayed, &failed);
                if (r != api::kOk || failed || replayed) {
                    m_readOnly = true;
                    return r != api::kOk ? r : api::kOk;
                }
                LoadBitmap(false);
            }
            Result r = OpenCatRoot();
            if (r == api::kOk) {
                r = InitCatRoot();
            }
            return r;
        }
        // A journal kept unreplayed meets a writable remount: mount afresh.
        Dtor();
        // Dtor resets neither this mark nor the volume flag, so both are cleared here; the fresh
        // mount below sets them again if the journal still cannot be replayed.
        m_journalKept = false;
        m_volumeFlags &= ~kHfsFlagJournalKept;
    }
    m_readOnly = wantRo;
    m_mountFlags = flags;
    // An existing root means the volume was mounted before, and ReInit then opens the catalog root
    // itself at the end. On a first mount that step is left to Init.
    const bool remount = m_pRoot != nullptr;
    Result r = ReadVolumeHeaderAndJournal(false, status);
    if (r != api::kOk) {
        // An unrecognised volume is an ordinary answer when probing a device, so it is returned
        // without an entry in the error log.
        return r == api::kErrNotRecognised ? r : LogError(r, __LINE__, kSource);
    }
    if ((flags & kHfsMountReadOnly) != 0) {
        JnlClose();
    }
    if ((m_vh.attributes & kHfsVolSoftwareLock) != 0) {
        Trace(2, 0, "kHFSVolumeSoftwareLockMask is set => ReadOnly");
        m_readOnly = true;
    }
    if ((m_vh.attributes & kHfsVolUnmounted) == 0 || (m_vh.attributes & kHfsVolInconsistent) != 0) {
        m_volumeFlags |= kHfsFlagNotClean;
        Trace(2, 0, "Filesystem was not cleanly unmounted");
    }
    // A reserve counted in blocks: 262144000 bytes or one sixty-fourth of the volume, whichever is
    // less. With 4096-byte blocks the first limit is 64000, so a volume of 1000000 blocks gets
    // 15625 and one of 10000000 blocks gets 64000.
    m_attrReserve = std::min<uint32_t>(262144000u >> m_blockShift, m_vh.totalBlocks / 64);
    m_pMM->Free(m_pBlock);
    m_pBlock = static_cast<uint8_t*>(m_pMM->Malloc(m_vh.blockSize, api::kMallocZero));
    if (m_pBlock == nullptr) {
        return api::kErrNoMemory;
    }
    m_pExtents = new (m_pMM) CBTreeHfs(this, m_pMM, kHfsExtentsFileID);
    m_pCatalog = new (m_pMM) CBTreeHfs(this, m_pMM, kHfsCatalogFileID);
    if (m_pExtents == nullptr || m_pCatalog == nullptr) {
        return api::kErrNoMemory;
    }
    // The extents tree must be ready first: the header holds only eight extents for a special
    // file, and a more fragmented catalog has the rest of its map in that tree. A failure here or
    // later leaves the trees in their members, where Dtor deletes them.
    r = m_pExtents->Init();
    if (r == api::kOk) {
        r = m_pCatalog->Init();
    }
    if (r != api::kOk) {
        return LogError(r, __LINE__, kSource);
    }
    Trace(
        8, 4, "Detected %s catalog",
        m_pCatalog->Comparator() == CompareCatKeysCaseBin ? "case-sensitive" : "case-insensitive");
    // The attributes file is optional. When it is empty no tree is made, and m_pAttributes stays
    // null, which the flush and abort code has to allow for.
    if (m_vh.attributesFile.logicalSize != 0) {
        m_pAttributes = new (m_pMM) CBTreeHfs(this, m_pMM, kHfsAttributesFileID);
        if (m_pAttributes == nullptr) {
            return api::kErrNoMemory;
        }
        r = m_pAttributes->Init();
        if (r != api::kOk) {
            return LogError(r, __LINE__, kSource);
        }
        // The largest attribute value kept inside a tree node, rounded down to an even size. A
        // node of 8192 bytes gives (8192 - 20) / 2 - 284 = 3802.
        m_inlineAttrLimit = ((m_pAttributes->Header().nodeSize - 20) / 2 - 284) & ~1u;
    }
    static const char* const kJournalNames[2] = {HFS_JOURNAL_INFO, HFS_JOURNAL};
    for (int i = 0; i < 2; ++i) {
        HfsCatalogRec rec;
        r = ReadCatEntry(kHfsRootFolderID, nullptr, kNameUtf8, kJournalNames[i],
                         uint32_t(std::strlen(kJournalNames[i])), &rec, nullptr);
        // A missing journal file is normal on a volume without a journal and leaves its id as it
        // was; any other lookup error ends the mount.
        if (r == api::kOk && rec.recordType == kHfsFileRecord) {
            (i == 0 ? m_journalInfoFileId : m_journalFileId) = rec.file.fileID;
        } else if (r != api::kOk && r != api::kErrNotFound) {
            return LogError(r, __LINE__, kSource);
        }
    }
    // Changed only in memory: no header flag is raised, so a mount by itself does not write the
    // header. The new value reaches the disk when something else causes the header to be written.
    m_vh.lastMountedVersion =
        JournalActive() ? FourCC('H', 'F', 'S', 'J') : FourCC('v', 'o', 'z', 'd');
    Trace(8, 4, "Loading Bitmap...");
    r = LoadBitmap((flags & kHfsMountReadOnly) != 0);
    if (r != api::kOk) {
        return LogError(r, __LINE__, kSource);
    }
    // A tree of depth 0 has no records, so there are no bad blocks to load. Once the list is
    // filled, DoIo refuses each request that touches it.
    if (m_pExtents->Header().treeDepth != 0) {
        r = m_pExtents->LoadBadBlocks(&m_badRuns);
        if (r != api::kOk) {
            return LogError(r, __LINE__, kSource);
        }
    }
    if (remount) {
        r = OpenCatRoot();
        if (r == api::kOk) {
            m_mounted = true;
            r = InitCatRoot();
        }
        return r;
    }
    return api::kOk;
}

Result CFileSystemHfs::Init(api::IDeviceRWBlock** devices, uint32_t count, uint64_t flags,
                            uint64_t* status) {
    if (devices == nullptr || count == 0 || devices[0] == nullptr) {
        return api::kErrInvalid;
    }
    SetDevices(devices, count, flags);
    Result r = ReInit(flags, status);
    if (r != api::kOk) {
        return r;
    }
    Trace(32, 8, "sizeof(CFileSystemHfs) = %u", uint32_t(sizeof(CFileSystemHfs)));
    r = OpenCatRoot();
    if (r != api::kOk) {
        return r;
    }
    // Flush ignores a volume that is not marked as mounted, so the mark is set before InitCatRoot.
    // If that step fails, teardown still writes out what was changed.
    m_mounted = true;
    r = InitCatRoot();
    if (r != api::kOk) {
        return LogError(r, __LINE__, kSource);
    }
    return api::kOk;
}

// --- the trees' host ---------------------------------------------------------

HfsFork* CFileSystemHfs::TreeFork(uint32_t treeId) {
    // The pointers lead into m_vh itself, so growing a special file alters the header copy
    // directly, and an aborted transaction undoes it by restoring that copy. An id that is not a
    // special file gives null.
    switch (treeId) {
        case kHfsExtentsFileID:
            return &m_vh.extentsFile;
        case kHfsCatalogFileID:
            return &m_vh.catalogFile;
        case kHfsAttributesFileID:
            return &m_vh.attributesFile;
        case kHfsAllocationFileID:
            return &m_vh.allocationFile;
        case kHfsStartupFileID:
            return &m_vh.startupFile;
        default:
            return nullptr;
    }
}

Result CFileSystemHfs::TreeReadWrite(CBTreeHfs* tree, uint64_t offset, void* buffer,
                                     uint32_t length, bool write) {
    if (write && m_readOnly) {
        return api::kErrReadOnly;
    }
    uint64_t done = 0;
    Result r = ReadWrite(tree->Runs(), TreeFork(tree->Id()), 0, tree->Id(), offset, buffer, length,
                         &done, write ? 1 : 0);
    // A tree cannot work with part of a node, so a transfer that succeeds but comes up short is
    // treated as damage to the volume.
    if (r == api::kOk && done != length) {
        r = LogError(api::kErrInconsistent, __LINE__, kSource);
    }
    return r;
}

uint64_t CFileSystemHfs::TreeFreeBlocks() const {
    return FreeBlockCount();
}

Result CFileSystemHfs::TreeResize(CBTreeHfs* tree, uint64_t bytes) {
    if (m_readOnly) {
        return api::kErrReadOnly;
    }
    HfsFork* fork = TreeFork(tree->Id());
    if (fork == nullptr) {
        return LogError(api::kErrInvalid, __LINE__, kSource);
    }
    // Trees only grow here: a size at or below the current one is already satisfied and changes
    // nothing.
    if (bytes <= fork->logicalSize) {
        return api::kOk;
    }
    return Resize(tree->Runs(), fork, 0, tree->Id(), bytes, false, nullptr);
}

Result CFileSystemHfs::TreeFill(CBTreeHfs* tree, uint64_t offset, uint64_t length) {
    if (m_readOnly) {
        return api::kErrReadOnly;
    }
    return Fill(tree->Runs(), TreeFork(tree->Id()), 0, tree->Id(), offset, length, 0, 0);
}

// --- transactions --------------------------------------------------------------

Result CFileSystemHfs::StartTransaction() {
    // Only the outermost level saves the header and opens the journal's transaction; inner ones
    // merely raise the depth. A nested change is therefore part of the outer one and cannot be
    // undone separately.
    if (m_depth == 0) {
        m_vhSaved = m_vh;
        m_headerChangedSaved = m_headerChanged;
        m_txDirect = false;
        if (JournalActive() && (m_jnl.flags & kJnlInvalid) == 0 && ++m_jnl.nesting == 1) {
            m_jnl.flags |= kJnlBegun;
        }
    }
    ++m_depth;
    return api::kOk;
}

Result CFileSystemHfs::EndTransaction() {
    // Every failure returns with the depth unchanged, so the caller must follow it with
    // AbortTransaction. FinishTransaction does this and is the normal way to close a level.
    if (m_depth <= 0) {
        return LogError(api::kErrInvalid, __LINE__, kSource);
    }
    if (m_depth == 1) {
        // What the change freed is free from now on.
        uint32_t first = 0;
        uint32_t count = 0;
        bool freed = false;
        // Freed blocks are marked in the bitmap before FlushAll, so that the changed bits and the
        // header's free count go out in the same transaction as the change that released them.
        // Until this point the blocks stay marked as used and cannot be handed out again.
        for (bool more = m_pendingFree.GetFirstRange(&first, &count); more;
             more = m_pendingFree.GetNextRange(&first, &count)) {
            int32_t rc = m_pBitmap != nullptr ? m_pBitmap->MarkAsFree(first, count) : 0;
            if (rc != 0) {
                return LogError(Result(rc), __LINE__, kSource);
            }
            freed = true;
        }
        Result r = FlushAll(0);
        if (r != api::kOk) {
            return LogError(r, __LINE__, kSource);
        }
        if (JournalActive()) {
            r = JnlEndTransaction();
            if (r == api::kOk && (m_jnl.flags & kJnlInvalid) != 0) {
                // The journal lost the change: nothing more may be written.
                r = api::kErrWrite;
            }
            if (r != api::kOk) {
                m_readOnly = true;
                return LogError(r, __LINE__, kSource);
            }
        }
        // Discarding destroys the old contents, so it waits until the change has been written.
        // With a journal the ranges are only queued: after a crash the volume could still return
        // to a state in which those blocks are in use.
        if (freed) {
            for (bool more = m_pendingFree.GetFirstRange(&first, &count); more;
                 more = m_pendingFree.GetNextRange(&first, &count)) {
                if (JournalActive()) {
                    m_discardPending.Add(first, count);
                } else {
                    DiscardBlocks(first, count);
                }
            }
            m_freedUnsettled = m_freedUnsettled || JournalActive();
        }
        m_pendingFree.RemoveAll();
        m_txDirect = false;
    }
    --m_depth;
    return api::kOk;
}

void CFileSystemHfs::AbortTransaction() {
    if (m_depth <= 0) {
        return;
    }
    if (m_depth == 1) {
        Trace(16, 6, "**** AbortTransaction");
        // The journal drops its part first, because RestoreAfterAbort reads the trees, the bitmap
        // and the records again and must find them as they were before the change.
        if (JournalActive()) {
            JnlAbortTransaction();
        }
        m_pendingFree.RemoveAll();
        if (!RestoreAfterAbort()) {
            Trace(2, 0, "An abandoned change reached the disk: the volume is read-only now");
            m_readOnly = true;
        }
        // Returns to the flags noted at the start, so header changes still pending from before
        // this transaction are written later, while those it added are forgotten.
        m_headerChanged = m_headerChangedSaved;
        m_txDirect = false;
    }
    --m_depth;
}

Result CFileSystemHfs::FinishTransaction(Result r) {
    if (r == api::kOk) {
        r = EndTransaction();
    }
    // A nested failure only lowers the depth. The caller must pass the returned error on, so that
    // the outermost level aborts as well; otherwise the half-made change would be committed.
    if (r != api::kOk) {
        AbortTransaction();
    }
    return r;
}

bool CFileSystemHfs::RestoreAfterAbort() {
    // Once something has gone straight to the device the old state cannot be rebuilt from memory,
    // and the false result makes the volume read-only. Without a journal, only a change that
    // failed before its first write can be undone.
    if (m_txDirect) {
        return false;
    }
    // The write count keeps its current value, while the rest of the header goes back to the saved
    // copy.
    const uint32_t writeCount = m_vh.writeCount;
    m_vh = m_vhSaved;
    m_vh.writeCount = writeCount;
    bool ok = true;
    // The saved header has no attributes file, so a tree that exists now was created by the
    // abandoned change and has to go.
    if (m_pAttributes != nullptr && m_vh.attributesFile.logicalSize == 0) {
        delete m_pAttributes;
        m_pAttributes = nullptr;
        m_inlineAttrLimit = 0;
    }
    // A failure from here on is noted but does not stop the work, so as much as possible returns
    // to the old state before the caller is told.
    for (CBTreeHfs* tree : {m_pExtents, m_pCatalog, m_pAttributes}) {
        if (tree != nullptr && tree->DiscardChanges() != api::kOk) {
            ok = false;
        }
    }
    // The cached map of the allocation file may describe extents gained during the change. It is
    // emptied before the bitmap is loaded again through it.
    m_allocRuns.Truncate(0);
    if (m_pBitmap != nullptr) {
        const uint32_t window = std::min<uint32_t>(m_vh.blockSize, 4096);
        if (m_pBitmap->Init(m_vh.totalBlocks, window, &kBitmapOps, this) != 0) {
            ok = false;
        }
        if ((m_volumeFlags & kHfsFlagNoZone) == 0) {
            RefreshZone();
        }
    }
    // Open records take their catalog copies back.
    for (auto& [id, rec] : m_records) {
        // A record also counts as changed when only one of its hard links is, since the links hang
        // on it and are restored in the same step.
        bool changed = rec->m_changed || rec->m_onChangedList;
        for (CHfsRecord* l = rec->m_pLinks; l != nullptr; l = l->m_pNextLink) {
            changed = changed || l->m_changed;
        }
        if (!changed) {
            continue;
        }
        HfsCatalogRec copy;
        HfsCatalogKey key;
        // This lookup relies on the catalog having dropped its own changes in the loop above;
        // before that it could return the very values being abandoned.
        if (GetCatalogRecById(id, &copy, &key) != api::kOk || rec->Init(&key, &copy) != api::kOk) {
            ok = false;
        }
        rec->m_changed = false;
        UnlinkChanged(rec);
        rec->m_dataRuns.Truncate(0);
        rec->m_rsrcRuns.Truncate(0);
        for (CHfsRecord* l = rec->m_pLinks; l != nullptr; l = l->m_pNextLink) {
            if (l->m_changed && l->Init(l->Id()) != api::kOk) {
                ok = false;
            }
            l->m_changed = false;
        }
    }
    return ok;
}

// --- flushing -------------------------------------------------------------------

Result CFileSystemHfs::FlushBitmap() {
    if (m_readOnly || m_pBitmap == nullptr) {
        return api::kOk;
    }
    if (m_pBitmap->IsDirty()) {
        int32_t r = m_pBitmap->Write(&kBitmapOps, this);
        if (r != 0) {
            return LogError(Result(r), __LINE__, kSource);
        }
    }
    // The header is corrected from the bitmap only after something has been written, so a flush
    // with no earlier write keeps the counts as they were found. In light mode the bits are not
    // counted at all.
    if (!m_lightBitmap && m_written) {
        const uint32_t free = uint32_t(m_pBitmap->GetZeros());
        if (free != m_vh.freeBlocks) {
            m_vh.freeBlocks = free;
            m_headerChanged |= kHdrFreeBlocks;
        }
        uint64_t first = m_pBitmap->GetFirstFree();
        // A full volume has no free block and the search ends at or past the last one; the next
        // allocation then starts from block 0.
        if (first >= m_vh.totalBlocks) {
            first = 0;
        }
        if (uint32_t(first) != m_vh.nextAllocation) {
            m_vh.nextAllocation = uint32_t(first);
            m_headerChanged |= kHdrNextAllocation;
        }
    }
    return api::kOk;
}

Result CFileSystemHfs::FlushAll(uint32_t) {
    // The order matters: records put their changes into the catalog, so the trees are flushed
    // after them, and the header comes last because the earlier steps can change its counts and
    // forks. UnlinkChanged is what moves the list on, so it is called even when a record fails to
    // flush.
    while (m_pChangedHead != nullptr) {
        CFileHfsRecord* rec = m_pChangedHead;
        Result r = rec->Flush(false);
        UnlinkChanged(rec);
        if (r != api::kOk) {
            return LogError(r, __LINE__, kSource);
        }
    }
    Result r = FlushBitmap();
    if (r != api::kOk) {
        return LogError(r, __LINE__, kSource);
    }
    for (CBTreeHfs* tree : {m_pCatalog, m_pExtents, m_pAttributes}) {
        if (tree != nullptr) {
            r = tree->Flush();
            if (r != api::kOk) {
                return LogError(r, __LINE__, kSource);
            }
        }
    }
    if (m_readOnly) {
        m_headerChanged = 0;
        return api::kOk;
    }
    uint8_t disk[512];
    // Each flag is cleared only after its write has succeeded, so a failed header stays pending.
    // The modification date is renewed for the primary header alone, after the alternate one has
    // been written.
    if ((m_headerChanged & kHdrAlternate) != 0) {
        ConvertVolumeHeader(reinterpret_cast<HfsVolumeHeader*>(disk), &m_vh, true);
        r = DoIoAltHdr(disk, 1);
        if (r != api::kOk) {
            return LogError(r, __LINE__, kSource);
        }
        m_headerChanged &= ~kHdrAlternate;
    }
    if ((m_headerChanged & kHdrPrimary) != 0) {
        m_vh.modifyDate = NowHfs();
        ConvertVolumeHeader(reinterpret_cast<HfsVolumeHeader*>(disk), &m_vh, true);
        // Only the header's own bytes: the boot blocks before it and the rest
        // of its block stay as they are.
        r = DoIo(1024, 512, disk, 1);
        if (r != api::kOk) {
            return LogError(r, __LINE__, kSource);
        }
        m_headerChanged &= ~kHdrPrimary;
    }
    return api::kOk;
}

Result CFileSystemHfs::Flush(bool) {
    if (m_readOnly || m_pDevice == nullptr || m_pDevice->IsReadOnly() || !m_mounted) {
        return api::kOk;
    }
    StartTransaction();
    Result r = CFileSystem::Flush(false);
    if (r == api::kOk) {
        r = FlushAll(0);
    }
    r = FinishTransaction(r);
    if (r != api::kOk) {
        return LogError(r, __LINE__, kSource);
    }
    // The journal is written out only after the transaction has ended, and the device's own cache
    // comes last so that it covers all these writes. A journal that cannot be flushed makes the
    // volume read-only.
    if (JournalActive()) {
        r = JnlFlush();
        if (r != api::kOk) {
            m_readOnly = true;
            return LogError(r, __LINE__, kSource);
        }
    }
    r = m_pDevice->Flush(0);
    return r == api::kOk ? r : LogError(r, __LINE__, kSource);
}

Result CFileSystemHfs::SettleFreedBlocks(uint64_t first, uint64_t count) {
    // Called before blocks are used again. If blocks freed under the journal were refilled at
    // once, a replay after a crash could put old contents over the new data, so the journal is
    // flushed first when the ranges meet.
    if (!m_freedUnsettled || count == 0) {
        return api::kOk;
    }
    // The ranges freed since the journal was last written out.
    bool overlaps = false;
    uint32_t a = 0;
    uint32_t n = 0;
    for (bool more = m_discardPending.GetFirstRange(&a, &n); more && !overlaps;
         more = m_discardPending.GetNextRange(&a, &n)) {
        // Both ranges exclude their end. With a pending range of 50 blocks from 100, a request at
        // 149 overlaps because 149 < 150, while one at 150 does not and needs no flush.
        overlaps = a < first + count && first < uint64_t(a) + n;
    }
    if (!overlaps) {
        return api::kOk;
    }
    Result r = JnlFlush();
    if (r != api::kOk) {
        m_readOnly = true;
        return LogError(r, __LINE__, kSource);
    }
    return api::kOk;
}

// --- information -------------------------------------------------------------

Result CFileSystemHfs::GetVolumeInfo(uint64_t* freeClusters, uint64_t* totalClusters,
                                     uint32_t* bytesPerCluster, void* serial, uint32_t serialSize,
                                     uint32_t* serialLength, uint8_t labelKind, void* label,
                                     uint32_t labelSize, VolumeState* state,
                                     uint32_t* bytesPerSector) {
    // Every output is optional. They are filled in order, so an error from the serial number or
    // the label leaves the block figures already set and the state and sector size untouched.
    const uint64_t free = FreeBlockCount();
    if (freeClusters != nullptr) {
        *freeClusters = free;
    }
    if (totalClusters != nullptr) {
        *totalClusters = m_vh.totalBlocks;
    }
    if (bytesPerCluster != nullptr) {
        *bytesPerCluster = m_vh.blockSize;
    }
    if (serial != nullptr) {
        if (serialSize < 8) {
            return api::kErrBufferTooSmall;
        }
        std::memcpy(serial, &m_vh.volumeId, 8);
        if (serialLength != nullptr) {
            *serialLength = 8;
        }
    }
    if (label != nullptr && labelSize != 0) {
        Result r = GetLabel(labelKind, label, labelSize);
        if (r != api::kOk) {
            return r;
        }
    }
    const bool clean = (m_vh.attributes & kHfsVolUnmounted) != 0;
    if (state != nullptr) {
        *state = clean ? kVolumeClean : kVolumeDirty;
    }
    if (bytesPerSector != nullptr) {
        *bytesPerSector = 512;
    }
    Trace(16, 6, "GetVolumeInfo: Free = %x, State = %s", uint32_t(free), clean ? "clean" : "dirty");
    return api::kOk;
}

Result CFileSystemHfs::SetVolumeInfo(const void* serial, uint32_t serialLength, uint8_t labelKind,
                                     const void* label, VolumeState state) {
    Trace(16, 6, "SetVolumeInfo: %s, %s, %s", serial != nullptr ? "serial" : "",
          label != nullptr ? "label" : "",
          state == kVolumeDirty   ? "dirty"
          : state == kVolumeClean ? "clean"
                                  : "");
    if (m_readOnly) {
        return api::kErrReadOnly;
    }
    // The serial number, the label and the state share one transaction, so an error in one of them
    // also abandons the header changes made by those before it.
    StartTransaction();
    Result r = api::kOk;
    if (serial != nullptr) {
        if (serialLength < 8) {
            r = api::kErrInvalid;
        } else {
            std::memcpy(&m_vh.volumeId, serial, 8);
            m_headerChanged |= kHdrVolumeId;
        }
    }
    if (r == api::kOk && label != nullptr) {
        CUnicodeString text(m_pMM);
        r = text.Init(labelKind, label, CUnicodeString::kWholeText, m_pStrMan, true);
        if (r == api::kOk) {
            // The label of an HFS+ volume is the name of its root folder, so changing it is a
            // rename in the catalog from the cached label to the new text.
            CDirHfs* root = static_cast<CDirHfs*>(m_pRoot);
            r = Rename(root, kNameUtf16, m_pLabel, m_labelLength, nullptr, root, text.Buffer(),
                       text.Length(), true);
            // kErrExists counts as success here, and the cached label is replaced in that case
            // too.
            if (r == api::kOk || r == api::kErrExists) {
                // One unit more than the text, from zeroed memory, ends the copy with a null. Four
                // UTF-16 units take 10 bytes, of which 8 are copied. The old label is freed only
                // once the new copy exists.
                auto* copy = static_cast<uint16_t*>(
                    m_pMM->Malloc((uint64_t(text.Length()) + 1) * 2, api::kMallocZero));
                if (copy == nullptr) {
                    r = api::kErrNoMemory;
                } else {
                    std::memcpy(copy, text.Buffer(), uint64_t(text.Length()) * 2);
                    m_pMM->Free(m_pLabel);
                    m_pLabel = copy;
                    m_labelLength = text.Length();
                    r = api::kOk;
                }
            } else {
                LogError(r, __LINE__, kSource);
            }
        }
    }
    if (r == api::kOk && state != kVolumeUnchanged) {
        const uint32_t before = m_vh.attributes;
        if (state == kVolumeClean) {
            m_vh.attributes |= kHfsVolUnmounted;
        } else if (state == kVolumeDirty) {
            m_vh.attributes &= ~kHfsVolUnmounted;
        }
        // The header is marked only when the bit really changed, so setting the state it already
        // has causes no write.
        if (before != m_vh.attributes) {
            m_headerChanged |= kHdrAttributes;
        }
    }
    return FinishTransaction(r);
}

const char* CFileSystemHfs::GetFsName() const {
    // The X comes from the catalog's binary key comparison and the J from a journal that is active
    // now. A journaled volume mounted read-only is therefore reported without the J.
    const bool binary = m_pCatalog != nullptr && m_pCatalog->Comparator() == CompareCatKeysCaseBin;
    if (binary) {
        return JournalActive() ? "HFSJX" : "HFSX";
    }
    return JournalActive() ? "HFSJ" : "HFS+";
}

void CFileSystemHfs::Dtor() {
    // ReInit also calls this to mount again on the same object, so pointers end up null and
    // counters zero instead of being left for the destructor.
    CloseAll();
    if (m_pFileLinkDir != nullptr) {
        m_pFileLinkDir->Destroy();
        m_pFileLinkDir = nullptr;
    }
    if (m_pDirLinkDir != nullptr) {
        m_pDirLinkDir->Destroy();
        m_pDirLinkDir = nullptr;
    }
    // The flush comes after the files are closed, so their last changes are included, and before
    // the journal, the bitmap and the trees it needs are taken down.
    if (m_mounted) {
        Flush(false);
    }
    JnlClose();
    // Records still in the map belong to files that were never closed. They are destroyed by hand
    // and their memory goes back to the manager; the map is cleared only after the loop, since
    // erasing inside it would break the iteration.
    for (auto& [id, rec] : m_records) {
        Trace(32, 8, "Close lost record r=%x, ref=%d", id, rec->m_nOpen);
        rec->~CFileHfsRecord();
        m_pMM->Free(rec);
    }
    m_records.clear();
    m_pChangedHead = m_pChangedTail = nullptr;
    m_pMM->Free(m_pBlock);
    m_pBlock = nullptr;
    m_pMM->Free(m_pLabel);
    m_pLabel = nullptr;
    m_labelLength = 0;
    if (m_pBitmap != nullptr) {
        m_pBitmap->Destroy();
        m_pBitmap = nullptr;
    }
    delete m_pAttributes;
    delete m_pCatalog;
    delete m_pExtents;
    m_pAttributes = m_pCatalog = m_pExtents = nullptr;
    m_allocRuns.Truncate(0);
    m_badRuns.Truncate(0);
    m_pendingFree.RemoveAll();
    m_fileLinkFolderId = m_dirLinkFolderId = 0;
    m_journalInfoFileId = m_journalFileId = 0;
    m_depth = 0;
    // Cleared only now because the flush above works only while the volume counts as mounted. A
    // second call finds it false and does not flush again.
    if (m_mounted) {
        Trace(4, 2, "Hfs %p is closed", static_cast<void*>(this));
        m_mounted = false;
    }
}

}  // namespace VOZD
