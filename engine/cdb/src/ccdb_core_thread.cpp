// The burning thread of a write session and the single-file ISO 9660
// wrapper it writes before a wrapped file.
#include <pthread.h>

#include <cstdint>
#include <cstring>

#include "cdb/src/ccdb_core.h"
#include "cdb/src/cdb_private.h"

namespace {

// Burns one write session on its own thread, from the lead-in to closing and ejecting, and builds
// the small ISO 9660 file system that stands before a wrapped file. The thread waits for the start
// event, writes what the session flags ask for ahead of the data, then takes one cache object per
// semaphore signal, writes it and returns it to the clean queue until an object without blocks
// ends the stream. The queues, the thread status and the write lock are shared with the writers.
// Success and failure both leave through ThreadFinish, which publishes the status, empties the
// queue and then sets the done event. The drive and the session flags must be set before the
// thread starts, because they are read before it waits.
constexpr const char* kSource = "cdb/src/Ccdb_Core";

#define THREAD_LOG(...) CDB_LOG_AT(kSource, "CacheThread", __VA_ARGS__)

// Stores a number the way ISO 9660 wants most of its numbers, in both byte orders: eight bytes,
// little-endian first. 2048 becomes 00 08 00 00 00 00 08 00.
void PutBoth32(unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<unsigned char>(v >> (8 * i));
    }
    PutBE32(p + 4, v);
}

// The four-byte form of the same field: 1 becomes 01 00 00 01. The value must fit in 16 bits, as
// the little-endian half drops the rest.
void PutBoth16(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    PutBE16(p + 2, v);
}

// For the few fields that exist in one byte order only, such as the L path table and its address.
void PutLE32(unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<unsigned char>(v >> (8 * i));
    }
}

// A directory record with a zero date; returns its length.
unsigned int PutRecord(unsigned char* p, uint32_t extent, uint32_t length, unsigned char flags,
                       const char* name, unsigned int nameLength) {
    // A record is 33 bytes plus the name, padded to an even length: a name of 1 byte gives 34,
    // names of 12 and 13 bytes both give 46. The size is also stored in a single byte, so a name
    // may have at most 221 bytes.
    const unsigned int size = 34 + nameLength - (nameLength & 1);
    // Clears the date and the pad byte too, so it has to come before the fields are filled in.
    std::memset(p, 0, size);
    p[0] = static_cast<unsigned char>(size);
    PutBoth32(p + 2, extent);
    PutBoth32(p + 10, length);
    p[25] = flags;
    PutBoth16(p + 28, 1);
    p[32] = static_cast<unsigned char>(nameLength);
    std::memcpy(p + 33, name, nameLength);
    return size;
}

}  // namespace

// The pthread entry point. The status travels through the thread's pointer result by way of
// intptr_t, so a join can read it back, negative values included.
void* Ccdb_Core::CacheThread(void* core) {
    const int status = static_cast<Ccdb_Core*>(core)->RunCacheThread();
    return reinterpret_cast<void*>(static_cast<intptr_t>(status));
}

// The callback runs on the burning thread, so a slow one holds up the write. RunCacheThread calls
// it before ThreadFinish, when the final status is not yet published and the done event is not yet
// set.
void Ccdb_Core::ThreadReport(int status) {
    if (m_pfnCriticalCallback) {
        m_pfnCriticalCallback(static_cast<unsigned int>(status), m_pvoidCriticalContext);
    }
}

int Ccdb_Core::ThreadFinish(int status) {
    // Every queued object goes back to the clean queue, so that a writer
    // waiting for one goes on; objects a writer holds stay its own.
    auto drain = [this] {
        // The objects are only handed back: data still queued at this point is dropped unwritten.
        while (Ccdb_CacheObject* object = GetDirtyCacheObject()) {
            MarkDirtyCacheObjectAsClean(object);
        }
    };
    // The status is seen by the next write at once; a write that holds the
    // lock while it waits for an object gets one from the drain, so the
    // lock is taken only once it is free.
    __atomic_store_n(&m_intThreadStatus, status, __ATOMIC_SEQ_CST);
    // A blocking lock here could leave both threads waiting for each other, the writer for an
    // object and this thread for the lock. Draining again on each attempt breaks that, and the
    // sleep keeps the loop from spinning.
    for (;;) {
        drain();
        if (pthread_mutex_trylock(&m_writeLock.mutex) == 0) {
            break;
        }
        OsWrap_Sleep(1);
    }
    m_intThreadStatus = status;
    OsWrap_LeaveCriticalSection(&m_writeLock);
    // An object may have been queued between the last drain and the moment the lock was taken;
    // this pass collects it.
    drain();
    // Set after the drains, so that whoever waits for it finds the status stored and the queued
    // objects returned. If setting it fails, the failure is reported but the exit code stays the
    // session's own.
    const int e = OsWrap_SetEvent(&m_doneEvent);
    if (e != 0) {
        THREAD_LOG("OsWrap_SetEvent( %p ) failed, status %ld ( 0x%X )\n",
                   static_cast<void*>(&m_doneEvent), Ld(e), Hx(e));
        ThreadReport(e);
    }
    THREAD_LOG("EXITing with %s, exit code %ld ( 0x%X )\n", status == 0 ? "success" : "failure",
               Ld(status), Hx(status));
    return status;
}

// Writes in the order of addresses: lead-in, pre-gap, wrapper, then the queued pieces. The first
// failing device write ends the session, and its status is what the thread returns.
int Ccdb_Core::RunCacheThread() {
    Ccdb_Device* device = m_pCcdbDeviceDevices[m_intCurrentDrive];
    const unsigned int flags = m_ulongSessionFlags;
    const bool sao = (flags & 0x1) != 0;
    // Bits 0x10 and 0x20 count only together with 0x1: flags 0x11 make a raw session, 0x10 alone
    // does not.
    const bool raw = sao && (flags & (0x10 | 0x20)) != 0;
    // Tested only after a wait returns, so setting m_intAbort is not enough to stop a blocked
    // thread: the start event or the semaphore has to be signalled as well.
    auto aborted = [this] { return __atomic_load_n(&m_intAbort, __ATOMIC_RELAXED) != 0; };

    THREAD_LOG("Blocked on new session event...\n");
    // File size, padding, data mode and audio tracks are read only after this wait, so they have
    // to be in place when the event is set.
    int status = OsWrap_WaitEvent(&m_startEvent);
    if (status != 0) {
        THREAD_LOG("OsWrap_WaitEvent( %p ) failed, status %ld ( 0x%X )\n",
                   static_cast<void*>(&m_startEvent), Ld(status), Hx(status));
        ThreadReport(status);
        return ThreadFinish(status);
    }
    if (aborted()) {
        THREAD_LOG("Allowed to die ( %ld ), status %ld ( 0x%X )\n", Ld(1), Ld(CDB_ABORTED),
                   Hx(CDB_ABORTED));
        ThreadReport(CDB_ABORTED);
        return ThreadFinish(CDB_ABORTED);
    }

    // The track.
    const int discType = device->GetInsertedDiscType();
    int sessionSize = m_intFileSize + m_intPadding;
    // Audio written at once hands the device its whole track list. Everything else is one track,
    // as long as the file and its padding together.
    if (m_ucharDataMode == 0 && sao) {
        if (m_intAudioTrackCount == 0 || m_pintAudioTracks == nullptr) {
            THREAD_LOG("Number of tracks is 0, aborting.\n");
            ThreadReport(CDB_ABORTED);
            return ThreadFinish(CDB_ABORTED);
        }
        status = device->ContinueWithOpenedSession(m_pintAudioTracks,
                                                   static_cast<unsigned int>(m_intAudioTrackCount));
    } else {
        if (device->IsDvd() && (flags & 0x200)) {
            status = device->SetWriteBuffering(16);
        } else if (discType == CDB_DISC_BDR) {
            status = device->SetWriteBuffering(32);
        }
        // When neither branch above applies, status is still the 0 of the successful wait, so the
        // check passes.
        if (status != 0) {
            return ThreadFinish(status);
        }
        status = device->ContinueWithOpenedSession(&sessionSize, 1);
    }
    if (status != 0) {
        THREAD_LOG(
            "*** Ccdb_Device::CacheThread(): ContinueWithOpenedSession( %ld ) failed, status %ld "
            "( 0x%X )\n",
            Ld(m_intFileSize), Ld(status), Hx(status));
        ThreadReport(status);
        return ThreadFinish(status);
    }

    // The lead-in of a raw session: its sub-channel, all zero.
    int address = -150;
    if (raw) {
        // The lead-in runs from this negative address up to -150, where the pre-gap begins. From
        // -250 there are 100 blocks: six writes of 16 bring the address to -154, and the rest
        // below writes the last 4.
        int a = device->GetLeadInStart();
        const int n = -a - 150;
        THREAD_LOG(
            "SAO RAW or SAO RAW SUB detected, writing lead-in, SAOLBA ( %ld ), Lead-in size in "
            "LBs %ld\n",
            Ld(a), Ld(n));
        OsWrap_ZeroMemory(m_ucharStaging, sizeof m_ucharStaging);
        if (n > 15) {
            for (int i = 0; i < n / 16; ++i, a += 16) {
                // Each lead-in block is 96 bytes, the sub-channel alone without main data, so a
                // packet of 16 is 1536 bytes.
                status = device->Write10(m_ucharStaging, 16 * 96, a, 16);
                if (status != 0) {
                    THREAD_LOG(
                        "Lead-in main, [ int ] Write10( %p, %ld, %ld, %ld ) failed, status %ld ( "
                        "0x%X )\n",
                        static_cast<void*>(m_ucharStaging), Ld(16 * 96), Ld(a), Ld(16), Ld(status),
                        Hx(status));
                    ThreadReport(status);
                    THREAD_LOG(
                        "Lead-in, [ ext ] Write10( %p, ???, ???, ??? ) failed, status %ld ( 0x%X "
                        ")\n",
                        static_cast<void*>(m_ucharStaging), Ld(status), Hx(status));
                    return ThreadFinish(status);
                }
            }
        }
        // Also takes the whole lead-in when it has fewer than 16 blocks and the loop above did not
        // run.
        if (a < -150) {
            const int rest = -a - 150;
            THREAD_LOG(
                "SAO RAW or SAO RAW SUB detected, writing lead-in, SAOLBA ( %ld ), Padding packet "
                "size in LBs %ld\n",
                Ld(a), Ld(rest));
            status = device->Write10(m_ucharStaging, static_cast<unsigned int>(rest) * 96, a,
                                     static_cast<unsigned int>(rest));
            if (status != 0) {
                THREAD_LOG(
                    "Lead-in padding, [ int ] Write10( %p, %ld, %ld, %ld ) failed, status %ld ( "
                    "0x%X )\n",
                    static_cast<void*>(m_ucharStaging), Ld(rest * 96), Ld(a), Ld(rest), Ld(status),
                    Hx(status));
                ThreadReport(status);
                THREAD_LOG(
                    "Lead-in, [ ext ] Write10( %p, ???, ???, ??? ) failed, status %ld ( 0x%X )\n",
                    static_cast<void*>(m_ucharStaging), Ld(status), Hx(status));
                return ThreadFinish(status);
            }
        }
    }

    // The pre-gap of a session at once.
    if (sao) {
        THREAD_LOG("SAO detected, writing pregap, SAOLBA ( %ld )\n", Ld(address));
        unsigned int size = 2048;
        if (flags & 0x10) {
            THREAD_LOG("SAO RAW detected, LB size in UCHARs %ld -> %ld\n", Ld(2048), Ld(2352));
            size = 2352;
        }
        // Tested after 0x10, so with both bits set the longer block of 2448 bytes wins: 2352 and
        // 96 of sub-channel.
        if (flags & 0x20) {
            THREAD_LOG("SAO RAW SUB detected, LB size in UCHARs %ld -> %ld\n", Ld(size), Ld(2448));
            size = 2448;
        }
        // Audio overrides the sizes chosen above, whichever flags are set.
        if (m_ucharDataMode == 0) {
            size = 2352;
        }
        // Fifteen packets of 10 blocks cover -150 to -1 and leave the address at 0.
        for (int round = 0; round < 15; ++round, address += 10) {
            // Cleared for every packet, because formatting and scrambling leave the previous one
            // in the buffer. A session that is not raw sends these zeros as they are.
            OsWrap_ZeroMemory(m_ucharStaging, sizeof m_ucharStaging);
            if (raw) {
                // The order of the three steps matters: the codes are computed over the formatted,
                // unscrambled bytes, and scrambling comes last. Blocks stand size bytes apart, so
                // both loops step over a sub-channel where there is one.
                FormatPatternMultipleLBs(m_ucharStaging, 10, size, address, m_ucharDataMode);
                // Blocks made here carry their EDC and ECC, so that none of
                // them reads back as damaged.
                for (unsigned int i = 0; i < 10; ++i) {
                    EncodeEdcEcc(m_ucharStaging + i * size);
                }
                ScrambleMultipleLBs(m_ucharStaging, 10, size);
            }
            status = device->Write10(m_ucharStaging, 10 * size, address, 10);
            if (status != 0) {
                THREAD_LOG(
                    "Pregap, [ int ] Write10( %p, %ld, %ld, %ld ) failed, status %ld ( 0x%X )\n",
                    static_cast<void*>(m_ucharStaging), Ld(static_cast<int>(10 * size)),
                    Ld(address), Ld(10), Ld(status), Hx(status));
                ThreadReport(status);
                THREAD_LOG(
                    "Pregap, [ ext ] Write10( %p, %ld, %ld, %ld ) failed, status %ld ( 0x%X )\n",
                    static_cast<void*>(m_ucharStaging), Ld(static_cast<int>(10 * size)),
                    Ld(address), Ld(10), Ld(status), Hx(status));
                return ThreadFinish(status);
            }
        }
    }

    uint64_t written = 0;
    // The wrapper, at the first address of the session's data.
    if (flags & 0x8) {
        THREAD_LOG("ISO9660 detected, writing file system packet\n");
        // Built only now because it uses the session's address, file size and name.
        FormatISO9660FileSystemPacket();
        status = device->Write10(m_ucharWrapper, kWrapperSize, m_intWrapperAddress,
                                 static_cast<unsigned int>(kWrapperBlocks));
        if (status != 0) {
            THREAD_LOG(
                "File system packet, Write10( %p, %ld, %ld, %ld ) failed, status %ld ( 0x%X )\n",
                static_cast<void*>(m_ucharWrapper), Ld(static_cast<int>(kWrapperSize)),
                Ld(m_intWrapperAddress), Ld(kWrapperBlocks), Ld(status), Hx(status));
            ThreadReport(status);
            return ThreadFinish(status);
        }
        // Counted, so that the percentage of a wrapped file reaches 100.
        written += kWrapperBlocks;
    }

    // The main loop.
    OsWrap_ZeroMemory(m_ucharKeepAside, sizeof m_ucharKeepAside);
    // On these rewritable discs a session that starts past address 0 also has its first blocks
    // written to the start of the medium, after the end marker. They are collected while the
    // pieces pass through the loop.
    const bool keepAside = m_intSessionStartAddress != 0 &&
                           (discType == CDB_DISC_DVDPLUSRW || discType == CDB_DISC_DVDRAM);
    unsigned int kept = 0;
    const int64_t total = int64_t{m_intFileSize} + m_intPadding;
    // Below any percentage, so that the first one, even 0, counts as a rise and is reported.
    int64_t reported = -1;
    // The result of the flush is ignored on purpose of the return value: the caller gets the error
    // that ended the loop.
    auto leaveLoop = [&](int code) {
        device->FlushCache();
        THREAD_LOG(
            "Main writing loop exited, breaking execution with failure, error code %d(0x%04X).\n",
            code, Hx(code));
        return ThreadFinish(code);
    };
    // A piece or the end marker for every signal of the semaphore.
    for (;;) {
        // The semaphore counts the objects in the dirty queue, so each signal must come after its
        // object has been queued.
        status = OsWrap_WaitSemaphore(&m_queueSemaphore);
        if (status != 0) {
            THREAD_LOG("OsWrap_WaitSemaphore( %p ) failed, status %ld ( 0x%X )\n",
                       static_cast<void*>(&m_queueSemaphore), Ld(status), Hx(status));
            ThreadReport(status);
            return leaveLoop(status);
        }
        if (aborted()) {
            THREAD_LOG("Allowed to die ( %ld ), status %ld ( 0x%X )\n", Ld(1), Ld(CDB_ABORTED),
                       Hx(CDB_ABORTED));
            ThreadReport(CDB_ABORTED);
            return leaveLoop(CDB_ABORTED);
        }
        // A signal without an object means that semaphore and queue are out of step, and the
        // session ends as failed.
        Ccdb_CacheObject* object = GetDirtyCacheObject();
        if (object == nullptr) {
            THREAD_LOG("GetDirtyCacheObject() failed, status %ld ( 0x%X )\n", Ld(CDB_NO_MEMORY),
                       Hx(CDB_NO_MEMORY));
            ThreadReport(CDB_NO_MEMORY);
            return leaveLoop(CDB_NO_MEMORY);
        }
        // The end marker carries no data but is a cache object like the others, so it goes back to
        // the clean queue before the loop ends.
        if (object->m__ULONG__BlockCount == 0) {
            MarkDirtyCacheObjectAsClean(object);
            THREAD_LOG("Tail packet received ( %ld )\n", Ld(1));
            THREAD_LOG("Tail packet received ( %ld ), synchronizing\n", Ld(1));
            break;
        }
        const unsigned int blocks = object->m__ULONG__BlockCount;
        status = device->Write(object->m__UCHAR__Data, object->m__ULONG__ByteCount,
                               object->m__INT__StartAddress, blocks);
        if (keepAside && kept < kKeepAsideBlocks) {
            // Takes only what still fits: with room for 5 blocks, a piece of 16 gives its first 5.
            // The copy assumes blocks of 2048 bytes.
            const unsigned int n =
                blocks < kKeepAsideBlocks - kept ? blocks : kKeepAsideBlocks - kept;
            std::memcpy(m_ucharKeepAside + kept * 2048, object->m__UCHAR__Data, n * 2048);
            kept += n;
        }
        if (status != 0) {
            THREAD_LOG("Track, Write( %p, %ld, %ld, %ld ) failed, status %ld ( 0x%X )\n",
                       static_cast<void*>(object->m__UCHAR__Data),
                       Ld(static_cast<int>(object->m__ULONG__ByteCount)),
                       Ld(object->m__INT__StartAddress), Ld(static_cast<int>(blocks)), Ld(status),
                       Hx(status));
            // Comes after the log line, which still reads the object's fields. Once it is clean, a
            // writer may refill it.
            MarkDirtyCacheObjectAsClean(object);
            ThreadReport(status);
            THREAD_LOG("Error, breaking execution with failure, error code %d(0x%04X).\n", status,
                       Hx(status));
            return leaveLoop(status);
        }
        written += blocks;
        if (m_pfnStatisticCallback) {
            // Computed in 64 bits, since the block count times 100 can exceed 32. With a total of
            // 2000 blocks, 19 written give 0 and 20 give 1; the callback runs only when the number
            // rises.
            const int64_t percentage =
                m_intFileSize < 1 ? 0 : static_cast<int64_t>(written) * 100 / total;
            if (percentage > reported) {
                reported = percentage;
                m_pfnStatisticCallback(static_cast<unsigned int>(percentage),
                                       m_pvoidStatisticContext);
            }
        }
        // The last use of the object: its data had to stay unchanged through the write and the
        // copy above.
        MarkDirtyCacheObjectAsClean(object);
    }

    // After the end marker.
    if (keepAside && kept > 0) {
        // The session's own blocks leave the drive's cache before writing jumps back to address 0.
        // The flush further down then covers the copy.
        device->FlushCache();
        // Only the blocks the session has: the rest of the medium's first
        // blocks stay as they were.
        status = device->Write(m_ucharKeepAside, kept * 2048, 0, kept);
        if (status != 0) {
            THREAD_LOG(
                "Ccdb_Device::Write failed, breaking execution with failure, error code "
                "%d(0x%04X).\n",
                status, Hx(status));
            THREAD_LOG(
                "Main writing loop exited, breaking execution with failure, error code "
                "%d(0x%04X).\n",
                status, Hx(status));
            return ThreadFinish(status);
        }
    }
    status = device->FlushCache();
    if (status != 0) {
        THREAD_LOG("FlushCache() for device %ld failed, status %ld ( 0x%X )\n",
                   Ld(m_intCurrentDrive), Ld(status), Hx(status));
        ThreadReport(status);
        return ThreadFinish(status);
    }
    // The data is flushed, but the session is neither closed nor the disc ejected.
    if (m_intKeepSessionOpen == 1) {
        return ThreadFinish(0);
    }
    // A simulated write put nothing on the disc: there is no session to
    // close, and a drive refuses to close one.
    if (flags & 0x2) {
        THREAD_LOG("Test write, closing the session skipped\n");
        return ThreadFinish(0);
    }
    status = device->CloseSession();
    if (status != 0) {
        THREAD_LOG("CloseSession() for device %ld failed, status %ld ( 0x%X )\n",
                   Ld(m_intCurrentDrive), Ld(status), Hx(status));
        ThreadReport(status);
        return ThreadFinish(status);
    }
    // Reached only when the session was closed without error, so a disc whose closing failed stays
    // in the drive.
    if (flags & 0x100) {
        THREAD_LOG("Ejecting the disc...\n");
        status = device->Eject();
        if (status != 0) {
            THREAD_LOG("Eject() for device %ld failed, status %ld ( 0x%X )\n",
                       Ld(m_intCurrentDrive), Ld(status), Hx(status));
            ThreadReport(status);
            return ThreadFinish(status);
        }
    } else {
        THREAD_LOG("Ejecting the disc skipped by user\n");
    }
    return ThreadFinish(0);
}

// Lays out the wrapper in blocks of 2048 bytes: 16 zero blocks, the volume descriptor in 16, its
// terminator in 17, the root directory in 18 and the two path tables in 19 and 20. The file's data
// follows at kWrapperBlocks.
void Ccdb_Core::FormatISO9660FileSystemPacket() {
    OsWrap_ZeroMemory(m_ucharWrapper, sizeof m_ucharWrapper);
    // Addresses count from the start of the medium: a wrapper in a later
    // session points at its own blocks.
    const uint32_t base = static_cast<uint32_t>(m_intWrapperAddress);
    const uint32_t fileSize = static_cast<uint32_t>(m_intFileSize);
    // m_intFileSize counts the wrapper's blocks as well, so they are taken off to get the length
    // of the wrapped file, in whole blocks.
    const uint32_t dataLength = (fileSize - kWrapperBlocks) * 2048u;
    // With the name cut to 13 bytes, the three records of the root take 34 + 34 + 46 = 114 bytes
    // and stay inside its one block.
    const unsigned int nameLength =
        static_cast<unsigned int>(OsWrap_StringLength(m_charFileName)) > 13
            ? 13
            : static_cast<unsigned int>(OsWrap_StringLength(m_charFileName));
    // ISO 9660 names a directory itself with a single byte 0 and its parent with a single byte 1.
    // Their length is passed explicitly, as a string length of the first would be 0.
    static const char kDot = 0;
    static const char kDotDot = 1;

    unsigned char* pvd = m_ucharWrapper + 16 * 2048;
    pvd[0] = 1;
    std::memcpy(pvd + 1, "CD001", 5);
    pvd[6] = 1;
    // The volume's size also counts from the start of the medium: a wrapper at 1000 with 500
    // blocks gives 1500.
    PutBoth32(pvd + 80, base + fileSize);
    PutBoth16(pvd + 120, 1);
    PutBoth16(pvd + 124, 1);
    PutBoth16(pvd + 128, 2048);
    // The path table's length in bytes: one entry of 8 fixed bytes, a name of 1 byte and a pad
    // byte.
    PutBoth32(pvd + 132, 10);
    PutLE32(pvd + 140, base + 19);
    PutBE32(pvd + 148, base + 20);
    // The descriptor carries its own copy of the root directory's record, which must agree with
    // the first record in block 18.
    PutRecord(pvd + 156, base + 18, 2048, 2, &kDot, 1);
    char identifier[128] = {};
    OsWrap_FormatGUID(identifier, sizeof identifier, m_charFileName, fileSize);
    // Ends the text whatever the call wrote, so at most 127 bytes are copied into the 128-byte
    // field at 190.
    identifier[sizeof identifier - 1] = 0;
    std::memcpy(pvd + 190, identifier, OsWrap_StringLength(identifier));
    pvd[881] = 1;

    unsigned char* terminator = m_ucharWrapper + 17 * 2048;
    terminator[0] = 255;
    std::memcpy(terminator + 1, "CD001", 5);
    terminator[6] = 1;

    unsigned char* root = m_ucharWrapper + 18 * 2048;
    unsigned int at = PutRecord(root, base + 18, 2048, 2, &kDot, 1);
    // The root has no parent above it, so its second record points at the root again.
    at += PutRecord(root + at, base + 18, 2048, 2, &kDotDot, 1);
    PutRecord(root + at, base + kWrapperBlocks, dataLength, 0, m_charFileName, nameLength);

    unsigned char* pathL = m_ucharWrapper + 19 * 2048;
    // The name byte and its pad, at 8 and 9, stay 0 from the clearing, which is the root's name.
    pathL[0] = 1;
    PutLE32(pathL + 2, base + 18);
    pathL[6] = 1;
    unsigned char* pathM = m_ucharWrapper + 20 * 2048;
    pathM[0] = 1;
    // The same single entry with its numbers in big-endian order.
    PutBE32(pathM + 2, base + 18);
    PutBE16(pathM + 6, 1);

    CDB_LOG("Ccdb_Core::FormatISO9660FileSystemPacket(): Generated GUID <%s>\n", identifier);
}
