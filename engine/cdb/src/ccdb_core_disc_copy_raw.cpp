// Raw disc copy: a CD read block for block from one drive and written to
// another session by session, at once with a cue sheet made from the source's
// table of contents. The caller's thread reads and queues; a writer thread of
// the copy writes.
#include <cstdint>
#include <cstring>

#include "cdb/src/ccdb_core.h"
#include "cdb/src/cdb_private.h"

namespace {

// DiscCopyRaw checks both drives, reads the source's table of contents, tries out a cue sheet for
// each session and then runs SessionCopyRaw for one session after another. SessionCopyRaw opens
// the session on the destination, sends the real cue sheet, starts the writer thread and lets
// TrackCopyRaw produce the blocks. BackgroundWrite puts each piece into a cache object, marks it
// dirty and signals the copy semaphore once; the writer takes one object per signal and stops at
// an object of 0 bytes. Errors cross between the threads through m_intCopyThreadStatus, which the
// reader checks before each piece, and m_intCopyAbort, which the writer checks after each wait.
// Source and destination addresses differ by m_intCopyShift, which is set afresh for each session.
constexpr const char* kSource = "cdb/src/Ccdb_CoreDiscCopyRaw";
// Blocks moved in one step. TrackCopyRaw's stack buffer is sized from it: 10 blocks of 2448 bytes
// are 24480 bytes.
constexpr unsigned int kChunkBlocks = 10;
constexpr unsigned int kRawBlock = 2352;
// A 2352-byte block followed by its 96 bytes of raw P to W sub-channel.
constexpr unsigned int kRawSubBlock = 2448;
constexpr unsigned int kCueEntry = 8;
// ConvertTocToCueSheet looks at no more than 100 table entries and gives each at most two cue
// entries, plus one lead-in and one lead-out. That makes 202 at worst, so a sheet of this size
// does not run out of room.
constexpr unsigned int kCueRoom = 203 * kCueEntry;

// Only logs; the caller still has to return the status itself.
void Fail(const char* function, int status) {
    CDB_LOG_AT(kSource, function, "Exiting  with failure, error code %d(0x%04X).\n", status,
               Hx(status));
}

void Breaking(const char* function, int status) {
    CDB_LOG_AT(kSource, function,
               "Error, breaking execution with failure, error code %d(0x%04X).\n", status,
               Hx(status));
}

// Fills one 8-byte cue entry. The address takes bytes 5 to 7 as minutes, seconds and frames.
void CueEntry(unsigned char* at, unsigned char control, unsigned char track, unsigned char index,
              unsigned char form, int address) {
    at[0] = control;
    at[1] = track;
    at[2] = index;
    at[3] = form;
    at[4] = 0;
    LBAToMSF(address, at + 5);
}

// The first address a session of the source takes: the lead-in's pre-gap of
// the first session, the standard pre-gap before the first track of a later
// one.
int SessionSourceStart(const _CDB_TOC_INFO* toc, unsigned char session) {
    // The first entry with the session's number decides, so the table has to list a session's
    // first track before its others. The limit of 100 keeps a larger trackCount from running past
    // the entries.
    for (unsigned int i = 0; i < toc->trackCount && i < 100; ++i) {
        const _CDB_TOC_ENTRY& e = toc->entries[i];
        if (e.session == session) {
            return session == 1 ? -150 : e.start - 150;
        }
    }
    return -150;
}

// CRC of the Q sub-channel: x^16 + x^12 + x^5 + 1 over its first 10 bytes,
// stored inverted, most significant byte first.
void PutQCrc(unsigned char q[12]) {
    unsigned int crc = 0;
    for (int i = 0; i < 10; ++i) {
        // The register is not cut to 16 bits in the loop: only bit 15 is tested, and whatever
        // moves above it is dropped by the mask at the end.
        crc ^= static_cast<unsigned int>(q[i]) << 8;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1;
        }
    }
    crc = ~crc & 0xFFFF;
    q[10] = static_cast<unsigned char>(crc >> 8);
    q[11] = static_cast<unsigned char>(crc);
}

// The raw P to W sub-channel of a pre-gap block the copy makes: P set for
// the pause, Q naming the track at index 0 with the time left to its start,
// so that the gap reads back as the track's own.
void PreGapSubChannel(unsigned char* sub, const _CDB_TOC_ENTRY& entry, int address, int start) {
    // The control bits are masked, not shifted, so each entry field must hold its flag in its
    // final position, for example 0x2 for copyPermitted. A plain data track gives control 4 and a
    // first Q byte of 0x41.
    const unsigned int control = (entry.dataTrack ? 0x4 : 0) | (entry.copyPermitted & 0x2) |
                                 (entry.fourChannel & 0x8) | (entry.preEmphasis & 0x1);
    unsigned char q[12] = {};
    q[0] = static_cast<unsigned char>(control << 4 | 0x01);
    q[1] = static_cast<unsigned char>(Ccdb_Core::ToBCD(entry.trackNumber));
    q[2] = 0;
    // Counts down to the track's start and never reaches 0 within the gap. With a start of 0,
    // block -150 has 150 frames left, written as 00:02:00, and block -1 has 1 left, written as
    // 00:00:01.
    const int left = start - address;
    q[3] = static_cast<unsigned char>(Ccdb_Core::ToBCD(left / 4500));
    q[4] = static_cast<unsigned char>(Ccdb_Core::ToBCD(left % 4500 / 75));
    q[5] = static_cast<unsigned char>(Ccdb_Core::ToBCD(left % 75));
    Ccdb_Core::LBAToMSFBCD(address, q + 7);
    // Must come after all the other Q bytes are set, since the CRC covers the first ten.
    PutQCrc(q);
    // Spreads the 96 Q bits over 96 bytes, one bit in each, most significant first: bit 7 is P and
    // set throughout, bit 6 is the Q bit, and the R to W bits below stay 0. Byte 9, for example,
    // carries bit 6 of q[1].
    for (int i = 0; i < 96; ++i) {
        sub[i] = static_cast<unsigned char>(0x80 | ((q[i / 8] >> (7 - i % 8)) & 1) << 6);
    }
}

}  // namespace

void Ccdb_Core::CopyStatus(const char* text) {
    if (m_pfnStatisticCallback) {
        m_pfnStatisticCallback(m_ulongCopyCallbackValue, text);
    }
}

// Asks the progress callback with the overall percentage; a nonzero answer
// asks for the copy to stop.
int Ccdb_Core::ReportCopyProgress() {
    if (m_pfnCopyProgressCallback == nullptr) {
        return 0;
    }
    // A count of 0 is taken as 1 to avoid a division by zero.
    const unsigned int count = m_ulongCopySessionCount ? m_ulongCopySessionCount : 1;
    // Reading and writing weigh half each within a session, and sessions weigh the same whatever
    // their length. In session 2 of 2, with 60 percent read and 40 written, this gives (50 + 100)
    // / 2 = 75. Both threads come through here during a copy, so the callback can be called from
    // either of them. The percentage travels in the pointer argument itself, not behind it.
    const unsigned int overall =
        ((m_ulongCopyReadPercent.load() + m_ulongCopyWritePercent.load()) / 2 +
         (m_ulongCopyCurrentSession - 1) * 100) /
        count;
    return m_pfnCopyProgressCallback(
        m_ulongCopyCallbackValue, reinterpret_cast<const void*>(static_cast<uintptr_t>(overall)));
}

// Accepts a drive only if its number is in range, it is ready and its disc does not answer as a
// DVD. *device is written on success only, so after a failure it still holds its former value.
int Ccdb_Core::PrepareDriveForRawCopy(unsigned char drive, Ccdb_Device** device) {
    const char* fn = "PrepareDriveForRawCopy";
    int status = 0;
    Ccdb_Device* d = GetDevice(drive);
    if (d == nullptr) {
        status = CDB_BAD_DRIVE;
        CDB_LOG_AT(kSource, fn,
                   "EXITing with failure, drive %ld is out of range %ld, status %ld ( 0x%0X )\n",
                   Ld(drive), Ld(m_intDriveCount), Ld(status), Hx(status));
    } else if ((status = d->TestUnitReady()) != 0) {
        CDB_LOG_AT(kSource, fn,
                   "EXITing with failure, TestUnitReady() failed, status %ld ( 0x%0X )\n",
                   Ld(status), Hx(status));
    } else {
        auto* buffer = static_cast<unsigned char*>(OsWrap_AllocateMemory(4096));
        if (buffer == nullptr) {
            status = CDB_NO_MEMORY;
            CDB_LOG_AT(kSource, fn,
                       "EXITing with failure, OsWrap_AllocateMemory failed, status %ld ( 0x%0X "
                       ")\n",
                       Ld(status), Hx(status));
        } else {
            std::memset(buffer, 0, 4096);
            // Only a DVD answers its physical format structure.
            if (d->ReadDVDStructures(buffer, 4, 0, 0, 0, 0) == 0) {
                CDB_LOG_AT(kSource, fn,
                           "Inserted disc is DVD disc, only CD discs should be copied in RAW "
                           "mode.\n");
                status = CDB_BAD_DRIVE;
            } else {
                *device = d;
            }
            OsWrap_FreeMemory(buffer);
        }
    }
    if (status != 0) {
        Fail(fn, status);
    }
    return status;
}

// Works in two passes: the first validates the session's tracks and counts entries, the second
// writes them. When the call is refused, the sheet, *size and *position are left as they were. The
// form byte depends on m_ulongCopyFlags, so the copy's flags must be stored before the call.
int Ccdb_Core::ConvertTocToCueSheet(const _CDB_TOC_INFO* toc, unsigned char* cueSheet,
                                    unsigned int* size, unsigned char session, int* position) {
    if (toc == nullptr || cueSheet == nullptr || size == nullptr || position == nullptr) {
        return CDB_INVALID;
    }
    // Rounds the room down to whole entries: 30 bytes count as 24.
    const unsigned int room = *size / kCueEntry * kCueEntry;
    const unsigned int count = toc->trackCount < 100 ? toc->trackCount : 100;
    // Every entry is checked to fit before one is written.
    unsigned int needed = 0;
    int tracks = 0;
    {
        int at = *position;
        // Moves source addresses to the destination. If the session starts at 19850 there and at
        // 19950 on the source, the shift is -100 and a track at 20100 goes to 20000.
        const int shift = *position - SessionSourceStart(toc, session);
        for (unsigned int i = 0; i < count; ++i) {
            const _CDB_TOC_ENTRY& e = toc->entries[i];
            if (e.session != session) {
                continue;
            }
            // Only what disc times can say, so that no address overflows.
            if (e.trackNumber < 1 || e.trackNumber > 99 || e.copyEnd < e.start ||
                e.start < -45150 || e.copyEnd > 449999 || at < -45150 || at > 449999) {
                return CDB_INVALID;
            }
            // Counts the lead-in once, an index 0 entry if there is a gap before the track, and
            // index 1. A session with a single track at 0, started at -150, needs 1 + 1 + 1 here
            // and 1 for the lead-out: 4 entries or 32 bytes.
            needed += (tracks == 0 ? 1 : 0) + (at < e.start + shift ? 1 : 0) + 1;
            // The block after this track. If the next track starts later than this, the blocks
            // between become its index 0.
            at = e.copyEnd + 1 + shift;
            ++tracks;
        }
        needed += 1;
    }
    // A session number that no entry carries ends here too, so the second pass has at least one
    // track.
    if (tracks == 0 || needed * kCueEntry > room) {
        return CDB_INVALID;
    }
    const int shift = *position - SessionSourceStart(toc, session);
    std::memset(cueSheet, 0, needed * kCueEntry);
    unsigned char* at = cueSheet;
    unsigned char lastControl = 0x01;
    bool first = true;
    for (unsigned int i = 0; i < count; ++i) {
        const _CDB_TOC_ENTRY& e = toc->entries[i];
        if (e.session != session) {
            continue;
        }
        const unsigned char control = e.audioTrack ? 0x01 : 0x41;
        // In raw mode the tracks share one form whatever their data mode; otherwise the data mode
        // goes into the upper four bits, so mode 1 gives 0x10.
        const unsigned char form =
            isRawCopyMode() ? 0x40 : static_cast<unsigned char>(e.dataMode * 16);
        // The source's numbers, which go on from session to session as the
        // destination expects them.
        const unsigned char number = e.trackNumber;
        if (first) {
            CueEntry(at, control, 0, 0, 0x01, *position);
            at += kCueEntry;
            first = false;
        }
        // This test must match the one in the counting pass, or the entries written would not be
        // those that were checked to fit. With a track ending at 9999 and the next starting at
        // 10150, index 0 goes to 10000 and index 1 to 10150.
        if (*position < e.start + shift) {
            CueEntry(at, control, number, 0, form, *position);
            at += kCueEntry;
            *position = e.start + shift;
        }
        CueEntry(at, control, number, 1, form, *position);
        at += kCueEntry;
        *position = e.copyEnd + 1 + shift;
        lastControl = control;
    }
    // The lead-out has no table entry of its own, so it repeats the control of the session's last
    // track and sits at the block after its end.
    CueEntry(at, lastControl, 0xAA, 1, 0x01, *position);
    at += kCueEntry;
    *size = static_cast<unsigned int>(at - cueSheet);
    return 0;
}

// Queues one piece for the writer. Runs on the caller's thread, and returns the writer's failure
// in place of queuing more once there is one. A call with 0 bytes needs neither data nor blocks
// and queues the end marker.
int Ccdb_Core::BackgroundWrite(const unsigned char* data, unsigned int bytes, int address,
                               unsigned int blocks, int invented) {
    const char* fn = "BackgroundWrite";
    int status = m_intCopyThreadStatus.load();
    if (status != 0) {
        Breaking(fn, status);
        return status;
    }
    // Besides guarding the copy into the object, this makes sure that blocks is not 0 when the
    // stride is divided out below.
    if (bytes > Ccdb_CacheObject::kDataSize || (bytes != 0 && (data == nullptr || blocks == 0))) {
        Fail(fn, CDB_INVALID);
        return CDB_INVALID;
    }
    Ccdb_CacheObject* object = GetCleanCacheObject(4, &m_startEvent, &status);
    if (object == nullptr || status != 0) {
        status = status != 0 ? status : CDB_NO_MEMORY;
        Breaking(fn, status);
        Fail(fn, status);
        return status;
    }
    if (bytes != 0) {
        std::memcpy(object->m__UCHAR__Data, data, bytes);
    }
    object->m__ULONG__ByteCount = bytes;
    object->m__ULONG__BlockCount = blocks;
    object->m__INT__StartAddress = address;
    // Data blocks in raw mode get a sync and header for the destination address; audio blocks,
    // mode 0, pass unchanged. This works on the object's copy, so the caller's buffer is not
    // touched.
    if (bytes != 0 && isRawCopyMode() && m_ucharCopyDataMode != 0) {
        const unsigned int stride = bytes / blocks;
        for (unsigned int i = 0; i < blocks; ++i) {
            unsigned char* block = object->m__UCHAR__Data + static_cast<size_t>(i) * stride;
            // The order matters: the error-correction bytes are computed from the finished header,
            // and scrambling must come last, as EncodeEdcEcc expects unscrambled data.
            FormatPatternSingleLB(block, address + static_cast<int>(i), m_ucharCopyDataMode);
            // Blocks made here, or moved to other addresses, need their own
            // error-correction bytes; the source's stand as they were read.
            if (invented || m_intCopyShift != 0) {
                EncodeEdcEcc(block);
            }
            ScrambleSingleLB(block);
        }
    }
    // The object must be in the dirty queue before the signal. A writer woken too early would find
    // no object and end the copy with CDB_NO_MEMORY.
    MarkCleanCacheObjectAsDirty(object);
    if ((status = OsWrap_SignalSemaphore(&m_copySemaphore)) != 0) {
        Breaking(fn, status);
        Fail(fn, status);
        return status;
    }
    return 0;
}

// Waits for the start event, then writes one queued object per semaphore signal until the end
// marker, an abort or an error. The result is left in m_intCopyThreadStatus; the returned pointer
// is null either way.
void* Ccdb_Core::DiscRawCopyWriteThread(void* argument) {
    auto* core = static_cast<Ccdb_Core*>(argument);
    const char* fn = "DiscRawCopyWriteThread";
    int status = 0;
    core->m_intCopyThreadStatus = 0;
    OsWrap_ResetEvent(&core->m_doneEvent);
    OsWrap_WaitEvent(&core->m_startEvent);
    if (core->m_intCopyAbort) {
        status = CDB_ABORTED;
    }
    while (status == 0) {
        OsWrap_WaitSemaphore(&core->m_copySemaphore);
        // Checked after each wait, because after a failure SessionCopyRaw signals without having
        // queued an object.
        if (core->m_intCopyAbort) {
            status = CDB_ABORTED;
            break;
        }
        Ccdb_CacheObject* object = core->GetDirtyCacheObject();
        if (object == nullptr) {
            status = CDB_NO_MEMORY;
            break;
        }
        // The end marker. It goes back to the clean objects like the others, and the status stays
        // 0.
        if (object->m__ULONG__ByteCount == 0) {
            core->MarkDirtyCacheObjectAsClean(object);
            break;
        }
        status = core->m_pCcdbDeviceCopyDestination->Write10(
            object->m__UCHAR__Data, object->m__ULONG__ByteCount, object->m__INT__StartAddress,
            object->m__ULONG__BlockCount);
        if (status != 0) {
            core->MarkDirtyCacheObjectAsClean(object);
            break;
        }
        // The block count has to be read before the object is handed back, since the reader may
        // then fill it anew.
        const unsigned int written = core->m_ulongCopyBlocksWritten += object->m__ULONG__BlockCount;
        core->MarkDirtyCacheObjectAsClean(object);
        // The session's length in blocks, pre-gap included. From -150 to 9850 that is 10000, so
        // 2500 blocks written are 25 percent.
        const int span = core->m_intCopyPlannedEnd - core->m_intCopyDestinationStart;
        if (span > 0) {
            core->m_ulongCopyWritePercent = static_cast<unsigned int>(
                static_cast<unsigned long long>(written) * 100 / static_cast<unsigned int>(span));
        }
        if (core->ReportCopyProgress() != 0) {
            status = CDB_ABORTED;
        }
    }
    if (status != 0) {
        Breaking(fn, status);
        CDB_LOG_AT(kSource, fn, "Thread exit with failure, error code %d(0x%04X).\n", status,
                   Hx(status));
        // Published before the queue is emptied, so that a reader that then gets a freed object
        // finds the failure at its next call.
        core->m_intCopyThreadStatus = status;
        // Whatever waits in the queue goes back, so that the reader never
        // waits for a clean object the writer will not free.
        while (Ccdb_CacheObject* left = core->GetDirtyCacheObject()) {
            core->MarkDirtyCacheObjectAsClean(left);
        }
    }
    OsWrap_SetEvent(&core->m_doneEvent);
    return nullptr;
}

// Queues one track: first zero blocks up to the track's start, then the source's blocks through
// copyEnd. *position is the next destination address and moves on only after a piece is queued, so
// consecutive tracks join without a gap or overlap.
int Ccdb_Core::TrackCopyRaw(const _CDB_TOC_ENTRY* entry, int* position) {
    const char* fn = "TrackCopyRaw";
    // BackgroundWrite reads this member to decide on headers, so it must be set before the track's
    // first piece.
    m_ucharCopyDataMode = entry->dataMode;
    m_ulongCopyBlockSize = isRawCopyMode() ? kRawSubBlock : entry->blockSize;
    const unsigned int blockSize = m_ulongCopyBlockSize;
    // Keeps 10 blocks within the stack buffer, which is sized for 2448 bytes a block.
    if (blockSize == 0 || blockSize > kRawSubBlock) {
        Fail(fn, CDB_INVALID);
        return CDB_INVALID;
    }
    unsigned char buffer[kChunkBlocks * kRawSubBlock];
    auto progress = [this, fn, position]() -> int {
        // Positions up to 0, as in the first pre-gap, are skipped: a negative percentage would
        // turn into a huge unsigned one. At 5000 of a planned end of 10000 the result is 50.
        if (m_intCopyPlannedEnd > 0 && *position > 0) {
            m_ulongCopyReadPercent = static_cast<unsigned int>(static_cast<long long>(*position) *
                                                               100 / m_intCopyPlannedEnd);
        }
        if (ReportCopyProgress() != 0) {
            Breaking(fn, CDB_ABORTED);
            return CDB_ABORTED;
        }
        return 0;
    };
    const int start = entry->start + m_intCopyShift;
    // Does nothing when the track follows directly on the one before. A gap from -150 to 0 takes
    // 15 pieces of 10 blocks.
    while (*position < start) {
        const unsigned int blocks = static_cast<unsigned int>(start - *position) < kChunkBlocks
                                        ? static_cast<unsigned int>(start - *position)
                                        : kChunkBlocks;
        std::memset(buffer, 0, sizeof buffer);
        if (isRawCopyMode()) {
            for (unsigned int k = 0; k < blocks; ++k) {
                // The sub-channel goes behind the 2352 bytes of each block, and its Q carries the
                // destination's addresses, not the source's.
                PreGapSubChannel(buffer + static_cast<size_t>(k) * blockSize + kRawBlock, *entry,
                                 *position + static_cast<int>(k), start);
            }
        }
        int status = BackgroundWrite(buffer, blocks * blockSize, *position, blocks, 1);
        if (status != 0) {
            Breaking(fn, status);
            CDB_LOG_AT(kSource, fn, "Pre-gap writing failed, status %d(0x%0X).\n", status,
                       Hx(status));
            Fail(fn, status);
            return status;
        }
        *position += static_cast<int>(blocks);
        if ((status = progress()) != 0) {
            return status;
        }
    }
    // copyEnd is the last block to copy, hence the 1 for an exclusive end.
    const int end = entry->copyEnd + 1 + m_intCopyShift;
    while (*position < end) {
        const unsigned int blocks = static_cast<unsigned int>(end - *position) < kChunkBlocks
                                        ? static_cast<unsigned int>(end - *position)
                                        : kChunkBlocks;
        std::memset(buffer, 0, sizeof buffer);
        // Back to the source's numbering: with a shift of -100, the block for 20000 is read from
        // 20100.
        const int source = *position - m_intCopyShift;
        // The two forms of the read must deliver exactly blockSize bytes a block, since the length
        // given and the stride in BackgroundWrite both rest on it.
        int status = isRawCopyMode()
                         ? m_pCcdbDeviceCopySource->ReadCD(0, source, blocks, 0, 1, 1, 3, 1, 1,
                                                           buffer, blocks * blockSize)
                         : m_pCcdbDeviceCopySource->ReadCD(0, source, blocks, 0, 0, 1, 0, 0, 0,
                                                           buffer, blocks * blockSize);
        if (status == 0) {
            status = BackgroundWrite(buffer, blocks * blockSize, *position, blocks, 0);
        }
        if (status != 0) {
            Breaking(fn, status);
            Fail(fn, status);
            return status;
        }
        *position += static_cast<int>(blocks);
        if ((status = progress()) != 0) {
            return status;
        }
    }
    return 0;
}

// Copies one session and leaves *position at its end. Once the thread is started, each path leads
// through the join, so the next session finds no writer running.
int Ccdb_Core::SessionCopyRaw(_CDB_TOC_INFO* toc, unsigned char session, int* position) {
    const char* fn = "SessionCopyRaw";
    Ccdb_Device* destination = m_pCcdbDeviceCopyDestination;
    // Reset before the thread exists; a leftover abort or status would stop the new session at its
    // first piece.
    m_intCopyAbort = 0;
    m_intCopyThreadStatus = 0;
    OsWrap_SetEvent(&m_doneEvent);
    OsWrap_ResetEvent(&m_startEvent);
    InvalidateCache();

    const bool last = session >= toc->sessionCount;
    // Every session but the last is opened with 0x4 as well: for three sessions 0x5, 0x5 and 0x1.
    int status = destination->OpenSession(last ? 0x1 : 0x5, 0);
    bool threadStarted = false;
    if (status == 0) {
        int address = 0;
        int valid = 0;
        status = destination->GetNextWritableAddress(&address, &valid);
        if (status == 0) {
            // A later session's address is where its first track's data
            // goes: at once, the host writes the pre-gap before it, as the
            // first session's starts at -150.
            if (session > 1 && address > 150) {
                address -= 150;
            }
            m_intCopyDestinationStart = address;
            if (!valid || address != *position) {
                *position = address;
            }
            // Set after *position has taken the drive's address, and needed before the first track
            // is read. If the drive gives 20000 for a later session, the position becomes 19850;
            // with the source's first track at 20100, its start is 19950 and the shift -100.
            m_intCopyShift = *position - SessionSourceStart(toc, session);
        }
    }
    if (status == 0 && (m_ulongCopyFlags & 0x80)) {
        CopyStatus("Sending OPC");
        status = destination->SendOPC(nullptr, 0, 1);
    }
    unsigned char cueSheet[kCueRoom];
    if (status == 0) {
        // Goes in as the session's start and comes out as its lead-out address, which then serves
        // for both percentages and for the check after the last track.
        m_intCopyPlannedEnd = *position;
        unsigned int size = sizeof cueSheet;
        status = ConvertTocToCueSheet(toc, cueSheet, &size, session, &m_intCopyPlannedEnd);
        if (status == 0) {
            destination->DumpCueSheet(cueSheet, size);
            status = destination->SendCueSheet(cueSheet, size);
        }
    }
    if (status == 0) {
        // Cleared before the thread is created, as the writer counts in them from then on.
        m_ulongCopyBlocksWritten = 0;
        m_ulongCopyWritePercent = 0;
        status = OsWrap_CreateThread(&m_copyThread, DiscRawCopyWriteThread, this);
        threadStarted = status == 0;
    }
    if (status == 0) {
        const unsigned int count = toc->trackCount < 100 ? toc->trackCount : 100;
        for (unsigned int i = 0; i < count && status == 0; ++i) {
            if (toc->entries[i].session == session) {
                status = TrackCopyRaw(&toc->entries[i], position);
            }
        }
        // The cue sheet has already told the drive where the lead-out is, so ending at any other
        // address counts as a failure.
        if (status == 0 && *position != m_intCopyPlannedEnd) {
            status = CDB_COPY_ADDRESS;
        }
    }
    if (status == 0) {
        // Queues the end marker, without which the writer would go on waiting for signals after
        // the last block.
        status = BackgroundWrite(nullptr, 0, 0, 0, 0);
    }
    if (status != 0) {
        Breaking(fn, status);
        // Must be set before the signal and the event below, so that the woken writer sees it and
        // leaves.
        m_intCopyAbort = 1;
    }
    if (threadStarted) {
        // The end marker wakes the writer for its last time; after a failure
        // it may still wait for an object that never comes.
        if (status != 0) {
            OsWrap_SignalSemaphore(&m_copySemaphore);
        }
        // Releases a writer still waiting to begin, as when the session failed early; without it
        // the join could wait forever.
        OsWrap_SetEvent(&m_startEvent);
        // Joined, so that nothing it uses goes before it ends.
        OsWrap_JoinThread(&m_copyThread);
        if (status == 0) {
            // The reader may have queued its last piece before the writer failed on an earlier
            // one, so the final status is known only after the join.
            status = m_intCopyThreadStatus.load();
        }
    }
    // Done after a failure too, but its own status counts only if nothing failed before.
    const int flushed = destination->FlushCache();
    if (status == 0) {
        status = flushed;
    }
    if (status != 0) {
        Fail(fn, status);
    }
    return status;
}

// Runs the whole copy on the caller's thread and returns when it is over. The flags and callbacks
// are stored first, because the cue sheet, status and progress methods read them from the members.
int Ccdb_Core::DiscCopyRaw(unsigned char source, unsigned char destination, unsigned int flags,
                           CopyCallback progress, CopyCallback status, unsigned int value) {
    const char* fn = "DiscCopyRaw";
    m_pfnCopyProgressCallback = progress;
    m_pfnStatisticCallback = status;
    m_ulongCopyCallbackValue = value;
    m_ulongCopyFlags = flags;
    m_intCopyThreadStatus = 0;
    m_ulongCopyReadPercent = 0;
    m_ulongCopyWritePercent = 0;
    m_ulongCopySessionCount = 1;
    m_ulongCopyCurrentSession = 1;
    m_intCopyShift = 0;
    OsWrap_ResetEvent(&m_doneEvent);
    CopyStatus("Checking drives");

    int result = 0;
    if (source == destination) {
        CDB_LOG_AT(kSource, fn, "Source and destination device are the same device.\n");
        Fail(fn, CDB_INVALID);
        return CDB_INVALID;
    }
    if (m_ulongInitStatus != 0) {
        result = static_cast<int>(m_ulongInitStatus);
        CDB_LOG_AT(kSource, fn, "Object was NOT initialized properly, status %ld ( 0x%0X )\n",
                   Ld(result), Hx(result));
        Fail(fn, result);
        return result;
    }
    if (m_intBusy) {
        CDB_LOG_AT(kSource, fn, "Session is opened already, status %ld ( 0x%0X )\n",
                   Ld(CDB_WRONG_STATE), Hx(CDB_WRONG_STATE));
        Fail(fn, CDB_WRONG_STATE);
        return CDB_WRONG_STATE;
    }
    if ((result = PrepareDriveForRawCopy(source, &m_pCcdbDeviceCopySource)) != 0) {
        CDB_LOG_AT(kSource, fn, "Source device initialization failed.\n");
        Fail(fn, result);
        return result;
    }
    if ((result = PrepareDriveForRawCopy(destination, &m_pCcdbDeviceCopyDestination)) != 0) {
        CDB_LOG_AT(kSource, fn, "Destination device initialization failed.\n");
        Fail(fn, result);
        return result;
    }
    CopyStatus("Reading and verifying TOC for source disc");
    if (ReportCopyProgress() != 0) {
        Breaking(fn, CDB_ABORTED);
        Fail(fn, CDB_ABORTED);
        return CDB_ABORTED;
    }
    auto* toc = static_cast<_CDB_TOC_INFO*>(OsWrap_AllocateMemory(sizeof(_CDB_TOC_INFO)));
    if (toc == nullptr) {
        Fail(fn, CDB_NO_MEMORY);
        return CDB_NO_MEMORY;
    }
    // The cue sheet and the copy loops work from each track's data mode and last block, so both
    // are probed here.
    result = ReadTOCForCD(source, toc, 0x1 | 0x2);
    // Every session's cue sheet must fit before anything is written.
    if (result == 0) {
        int at = -150;
        for (unsigned int s = 1; s <= toc->sessionCount && result == 0; ++s) {
            unsigned char sheet[kCueRoom];
            unsigned int size = sizeof sheet;
            // Starting at the source's own address makes the shift 0. The number of entries does
            // not depend on the shift, so a sheet that fits here also fits when the session is
            // written elsewhere.
            at = SessionSourceStart(toc, static_cast<unsigned char>(s));
            result = ConvertTocToCueSheet(toc, sheet, &size, static_cast<unsigned char>(s), &at);
        }
        // With no sessions the loop above does nothing and would pass as success.
        if (result == 0 && toc->sessionCount == 0) {
            result = CDB_INVALID;
        }
        if (result != 0) {
            CDB_LOG_AT(kSource, fn,
                       "The source's table of contents makes no cue sheet, status %ld ( 0x%0X "
                       ")\n",
                       Ld(result), Hx(result));
        }
    }
    if (result == 0) {
        CopyStatus("Starting disc copy process");
        result = AllocateCacheMemory();
    }
    bool semaphoreMade = false;
    if (result == 0) {
        // One semaphore serves all the sessions: after a session that succeeds, the writer has
        // used up a signal for each object, end marker included, so none is left over for the
        // next.
        result = OsWrap_CreateSemaphore(&m_copySemaphore);
        semaphoreMade = result == 0;
    }
    if (result == 0) {
        // Set only once the checks and allocations have succeeded, so that none of the returns
        // above can leave the core marked busy.
        m_intBusy = 1;
        int position = -150;
        m_ulongCopySessionCount = toc->sessionCount;
        for (unsigned int s = 1; s <= toc->sessionCount && result == 0; ++s) {
            m_ulongCopyCurrentSession = s;
            result = SessionCopyRaw(toc, static_cast<unsigned char>(s), &position);
        }
        m_intBusy = 0;
    }
    if (semaphoreMade) {
        OsWrap_DestroySemaphore(&m_copySemaphore);
        m_copySemaphore = {};
    }
    OsWrap_FreeMemory(toc);
    // Only a successful copy ejects the disc, and a failing eject then becomes the result of the
    // call.
    if (result == 0 && (flags & 0x100)) {
        CopyStatus("Ejecting the disc");
        result = m_pCcdbDeviceCopyDestination->Eject();
    }
    if (result != 0) {
        Fail(fn, result);
    }
    return result;
}
