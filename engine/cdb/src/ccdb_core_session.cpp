// Write sessions of the core: the caller's pieces go into the write cache
// with the addresses they will take on the disc; the burning thread sends
// them to the drive.
#include <climits>
#include <cstring>

#include "cdb/src/ccdb_core.h"
#include "cdb/src/cdb_private.h"

namespace {

constexpr const char* kSource = "cdb/src/Ccdb_Core";
constexpr int kAudioBlock = 2352;
constexpr int kAudioGap = 150;
constexpr int kGapObjectBlocks = 10;
constexpr int kDvdPadTo = 0x80000;  // 1 GiB of 2048-byte blocks
constexpr int kMaxAudioTracks = 99;

class WriteLock {
public:
    explicit WriteLock(_CDB_CRITICAL_SECTION* lock) : m_lock(lock) {
        OsWrap_EnterCriticalSection(m_lock);
    }
    ~WriteLock() { OsWrap_LeaveCriticalSection(m_lock); }
    WriteLock(const WriteLock&) = delete;
    WriteLock& operator=(const WriteLock&) = delete;

private:
    _CDB_CRITICAL_SECTION* m_lock;
};

// A call that needs an open session came without one.
int NotOpen(const char* function) {
    CDB_LOG(
        "Ccdb_Core::%s(): EXITing with failure, session is NOT opened yet, status %ld ( 0x%X )\n",
        function, Ld(CDB_WRONG_STATE), Hx(CDB_WRONG_STATE));
    return CDB_WRONG_STATE;
}

// The core's construction failed: every later call ends with its status.
int NotInitialised(const char* function, unsigned int status) {
    CDB_LOG(
        "Ccdb_Core::%s(): EXITing with failure, was not initialized properly, status %ld ( 0x%X "
        ")\n",
        function, Ld(static_cast<int>(status)), status);
    return static_cast<int>(status);
}

// A call of the OS layer on one of the session's objects failed.
int CallFailed(const char* function, const char* call, const void* object, int status) {
    CDB_LOG("Ccdb_Core::%s(): EXITing with failure, %s( %p ) failed, status %ld ( 0x%X )\n",
            function, call, object, Ld(status), Hx(status));
    return status;
}

// The second line a failed Write leaves.
int WriteBreaks(const char* why, int status) {
    CDB_LOG_AT(kSource, "Write", "%s, breaking execution with failure, error code %d(0x%04X).\n",
               why, status, Hx(status));
    return status;
}

}  // namespace

unsigned int Ccdb_Core::BlockSize() const {
    if (m_ucharDataMode == 0) {
        return kAudioBlock;
    }
    if (m_ulongSessionFlags & 0x1) {
        if (m_ulongSessionFlags & 0x20) {
            return 2448;
        }
        if (m_ulongSessionFlags & 0x10) {
            return 2352;
        }
    }
    return 2048;
}

int Ccdb_Core::GetThreadStatus() {
    WriteLock hold(&m_writeLock);
    return m_intThreadStatus;
}

int Ccdb_Core::OpenSession(unsigned char drive, unsigned int mode, unsigned char dataMode) {
    int status = Check("OpenSession", drive, true);
    if (status != 0) {
        return status;
    }
    if (dataMode > 2) {
        CDB_LOG(
            "Ccdb_Core::OpenSession(): EXITing with failure, data mode %ld is not known, status "
            "%ld ( 0x%X )\n",
            Ld(dataMode), Ld(CDB_INVALID), Hx(CDB_INVALID));
        return CDB_INVALID;
    }
    if (dataMode == 0 && (mode & (0x4 | 0x8 | 0x10 | 0x20))) {
        CDB_LOG_AT(kSource, "OpenSession",
                   "Only TAO or SAO (no sub, no raw, no multisession, no ISO9660) currently "
                   "supported for burning audio data.\n");
        CDB_LOG_AT(kSource, "OpenSession", "Exiting  with failure, error code %d(0x%04X).\n",
                   CDB_INVALID, Hx(CDB_INVALID));
        return CDB_INVALID;
    }
    // Raw, with sub-channel or without, wraps no file.
    if ((mode & 0x8) && (mode & (0x10 | 0x20))) {
        CDB_LOG(
            "Ccdb_Core::OpenSession(): EXITing with failure, ISO9660 is not supported with RAW "
            "mode ( 0x%08X ), status %ld ( 0x%X )\n",
            mode, Ld(CDB_INVALID), Hx(CDB_INVALID));
        return CDB_INVALID;
    }
    if (dataMode == 2 && (mode & 0x1) && !(mode & (0x10 | 0x20))) {
        CDB_LOG(
            "Ccdb_Core::OpenSession(): EXITing with failure, MODE2 is not supported with SAO "
            "mode ( 0x%08X ), status %ld ( 0x%X )\n",
            mode, Ld(CDB_INVALID), Hx(CDB_INVALID));
        return CDB_INVALID;
    }

    status = OsWrap_ResetEvent(&m_doneEvent);
    if (status == 0) {
        status = OsWrap_ResetEvent(&m_startEvent);
    }
    if (status != 0) {
        return CallFailed("OpenSession", "OsWrap_ResetEvent", &m_doneEvent, status);
    }
    status = OsWrap_CreateSemaphore(&m_queueSemaphore);
    if (status != 0) {
        return CallFailed("OpenSession", "OsWrap_CreateSemaphore", &m_queueSemaphore, status);
    }
    m_intSemaphoreCreated = 1;
    auto fail = [this](int code) {
        OsWrap_DestroySemaphore(&m_queueSemaphore);
        m_intSemaphoreCreated = 0;
        return code;
    };

    m_intCurrentDrive = drive - 1;
    m_ucharDataMode = dataMode;
    Ccdb_Device* device = GetDevice(drive);
    status = device->OpenSession(mode, dataMode);
    if (status != 0) {
        CDB_LOG(
            "Ccdb_Core::OpenSession(): EXITing with failure, OpenSession( 0x%08X ) failed, "
            "status %ld ( 0x%X )\n",
            mode, Ld(status), Hx(status));
        return fail(status);
    }
    // The drive writes a DVD track at once whatever was asked: no pre-gap of
    // a session at once goes before it.
    if (device->IsDvd()) {
        mode &= ~0x1u;
        // Only DVD-R and DVD-RW simulate a write; the others write for real.
        const int type = device->GetInsertedDiscType();
        if (type != CDB_DISC_DVDR && type != CDB_DISC_DVDRW_RESTRICTED &&
            type != CDB_DISC_DVDRW_SEQUENTIAL) {
            mode &= ~0x2u;
        }
    }
    m_ulongSessionFlags = mode;

    status = AllocateCacheMemory();
    if (status != 0) {
        CDB_LOG(
            "Ccdb_Core::OpenSession(): EXITing with failure, AllocateCacheMemory() failed, "
            "status %ld ( 0x%X )\n",
            Ld(status), Hx(status));
        return fail(status);
    }
    InvalidateCache();

    int address = 0;
    int valid = 0;
    device->GetNextWritableAddress(&address, &valid);
    m_intSessionStartAddress = address;
    m_intNextAddress = address;
    if (mode & 0x1) {
        // The 150 blocks of pre-gap (from -150 on a blank disc) come first,
        // raw or not.
        m_intNextAddress += 150;
    }
    m_intWrapperAddress = m_intNextAddress;
    if (mode & 0x8) {
        CDB_LOG(
            "Ccdb_Core::OpenSession(): Updating Next Writable Address with ISO9660 file system "
            "overhead\n");
        m_intNextAddress += kWrapperBlocks;
    }

    m_intBusy = 1;
    m_intThreadStatus = 0;
    __atomic_store_n(&m_intAbort, 0, __ATOMIC_RELAXED);
    m_intPadding = 0;
    m_intFileSize = 0;
    m_ulongBlocksQueued = 0;
    // A table left by a failed session is not this session's.
    DropAudioTracks();

    status = OsWrap_CreateThread(&m_cacheThread, CacheThread, this);
    if (status != 0) {
        m_ulongInitStatus = static_cast<unsigned int>(status);
        CDB_LOG(
            "Ccdb_Core::OpenSession(): EXITing with failure, OsWrap_CreateThread( %p, %p ) "
            "failed, status %ld ( 0x%X )\n",
            static_cast<void*>(&m_cacheThread), reinterpret_cast<void*>(CacheThread), Ld(status),
            Hx(status));
        m_intBusy = 0;
        return fail(status);
    }
    m_intKeepSessionOpen = 1;
    return 0;
}

int Ccdb_Core::CreateFile(char* name, int blocks) {
    if (m_ulongInitStatus != 0) {
        return NotInitialised("CreateFile", m_ulongInitStatus);
    }
    if (!m_intBusy) {
        return NotOpen("CreateFile");
    }
    if (name == nullptr || blocks < 0 ||
        ((m_ulongSessionFlags & 0x8) && blocks > INT_MAX - kWrapperBlocks)) {
        CDB_LOG(
            "Ccdb_Core::CreateFile(): EXITing with failure, invalid name %p or size %ld, status "
            "%ld ( 0x%X )\n",
            static_cast<void*>(name), Ld(blocks), Ld(CDB_INVALID), Hx(CDB_INVALID));
        return CDB_INVALID;
    }
    // The wrapper's file record holds the length in 32 bits.
    if ((m_ulongSessionFlags & 0x8) && static_cast<uint64_t>(blocks) * 2048 > 0xFFFFFFFFull) {
        CDB_LOG(
            "Ccdb_Core::CreateFile(): EXITing with failure, file of %ld LBs is too large for "
            "ISO9660, status %ld ( 0x%X )\n",
            Ld(blocks), Ld(CDB_FILE_TOO_LARGE), Hx(CDB_FILE_TOO_LARGE));
        return CDB_FILE_TOO_LARGE;
    }
    WriteLock hold(&m_writeLock);
    std::memset(m_charFileName, 0, sizeof m_charFileName);
    OsWrap_StringSizedCopy(m_charFileName, name, 13);
    m_charFileName[13] = 0;
    OsWrap_StringUpRegister(m_charFileName);
    m_intFileSize = blocks;
    m_ulongBlocksQueued = 0;
    if (m_ulongSessionFlags & 0x8) {
        CDB_LOG("Ccdb_Core::CreateFile(): Updating file size with ISO9660 file system overhead\n");
        m_intFileSize += kWrapperBlocks;
        m_ulongBlocksQueued += kWrapperBlocks;
    }
    m_intPadding = 0;
    Ccdb_Device* device = m_pCcdbDeviceDevices[m_intCurrentDrive];
    if (device && device->IsDvd() && m_intFileSize < kDvdPadTo && (m_ulongSessionFlags & 0x400) &&
        !(m_ulongSessionFlags & 0x4)) {
        m_intPadding = kDvdPadTo - m_intFileSize;
    }
    // A file the medium has no room for is refused before a block of it
    // reaches the disc; the padding only fills what room there is.
    const unsigned int room = device ? device->GetFreeBlocks() : 0;
    if (room != 0 && static_cast<unsigned int>(m_intFileSize) > room) {
        CDB_LOG(
            "Ccdb_Core::CreateFile(): EXITing with failure, file of %ld LBs exceeds free space of "
            "%ld LBs, status %ld ( 0x%X )\n",
            Ld(m_intFileSize), static_cast<long>(room), Ld(CDB_FILE_TOO_LARGE),
            Hx(CDB_FILE_TOO_LARGE));
        m_intFileSize = 0;
        m_ulongBlocksQueued = 0;
        m_intPadding = 0;
        return CDB_FILE_TOO_LARGE;
    }
    if (room != 0 && static_cast<int64_t>(m_intFileSize) + m_intPadding > room) {
        m_intPadding = static_cast<int>(room) - m_intFileSize;
    }
    return 0;
}

int Ccdb_Core::CreateTracksFile(char* name, int* trackLengths, unsigned int trackCount) {
    auto fail = [](int code) {
        CDB_LOG_AT(kSource, "CreateTracksFile", "Exiting  with failure, error code %d(0x%04X).\n",
                   code, Hx(code));
        return code;
    };
    if (name == nullptr || trackLengths == nullptr || trackCount == 0) {
        CDB_LOG_AT(kSource, "CreateTracksFile",
                   "Null pointer given p__PCHAR__TracksFileName=%p, p__PINT__TrackSizesInLBs=%p, "
                   "p__ULONG__NumberOfTracks = %d.\n",
                   static_cast<void*>(name), static_cast<void*>(trackLengths), trackCount);
        return fail(CDB_INVALID);
    }
    // A disc holds 99 tracks, and every track needs blocks of its own.
    int64_t size = int64_t{kAudioGap} * (trackCount - 1);
    bool bad = trackCount > kMaxAudioTracks;
    for (unsigned int i = 0; !bad && i < trackCount; ++i) {
        bad = trackLengths[i] <= 0;
        size += trackLengths[i];
    }
    if (bad || size > INT_MAX) {
        CDB_LOG_AT(kSource, "CreateTracksFile",
                   "Track table of %u tracks is not usable ( %u tracks at most, every length "
                   "above 0 ).\n",
                   trackCount, static_cast<unsigned int>(kMaxAudioTracks));
        return fail(CDB_INVALID);
    }
    const unsigned int bytes = trackCount * 4;
    auto* table = static_cast<int*>(OsWrap_AllocateMemory(bytes));
    if (table == nullptr) {
        CDB_LOG_AT(kSource, "CreateTracksFile", "Could not allocate %d bytes, aborting.\n",
                   static_cast<int>(bytes));
        return fail(CDB_NO_MEMORY);
    }
    std::memcpy(table, trackLengths, bytes);
    {
        WriteLock hold(&m_writeLock);
        OsWrap_FreeMemory(m_pintAudioTracks);
        m_pintAudioTracks = table;
        m_intAudioTrackCount = static_cast<int>(trackCount);
        m_intCurrentTrack = 0;
        m_intBoundarySet = 0;
    }
    const int status = CreateFile(name, static_cast<int>(size));
    if (status != 0) {
        CDB_LOG_AT(kSource, "CreateTracksFile", "Ccdb_Core::CreateFile failed, aborting.\n");
        return fail(status);
    }
    return 0;
}

int Ccdb_Core::QueuePiece(const unsigned char* data, unsigned int bytes, unsigned int blocks) {
    int status = 0;
    Ccdb_CacheObject* object = GetCleanCacheObject(4, &m_startEvent, &status);
    if (object == nullptr) {
        if (status == 0) {
            status = CDB_NO_MEMORY;
        }
        CDB_LOG(
            "Ccdb_Core::Write(): EXITing with failure, GetCleanCacheObject( %ld, %p, %p ) "
            "failed, status %ld ( 0x%X )\n",
            Ld(4), static_cast<void*>(&m_startEvent), static_cast<void*>(&status), Ld(status),
            Hx(status));
        return WriteBreaks("Cache object is null", status);
    }
    if (bytes != 0) {
        std::memcpy(object->m__UCHAR__Data, data, bytes);
    }
    object->m__ULONG__ByteCount = bytes;
    object->m__ULONG__BlockCount = blocks;
    if ((m_ulongSessionFlags & 0x1) && (m_ulongSessionFlags & (0x10 | 0x20)) && blocks != 0) {
        ScrambleMultipleLBs(object->m__UCHAR__Data, blocks, BlockSize());
    }
    object->m__INT__StartAddress = m_intNextAddress;
    m_ulongBlocksQueued += blocks;
    m_intNextAddress += static_cast<int>(blocks);
    MarkCleanCacheObjectAsDirty(object);
    status = OsWrap_SignalSemaphore(&m_queueSemaphore);
    if (status != 0) {
        CallFailed("Write", "OsWrap_SignalSemaphore", &m_queueSemaphore, status);
        WriteBreaks("OsWrap_SignalSemaphore failed", status);
    }
    return status;
}

// The two-second gap before the next track: 15 objects of 10 zero blocks.
int Ccdb_Core::QueueAudioGap() {
    static const unsigned char kZeros[kGapObjectBlocks * kAudioBlock] = {};
    for (int i = 0; i < kAudioGap / kGapObjectBlocks; ++i) {
        const int status = QueuePiece(kZeros, sizeof kZeros, kGapObjectBlocks);
        if (status != 0) {
            return status;
        }
    }
    return 0;
}

int Ccdb_Core::WriteLocked(unsigned char* data, unsigned int bytes) {
    if (m_ulongInitStatus != 0) {
        return WriteBreaks("Init status is bad", NotInitialised("Write", m_ulongInitStatus));
    }
    if (!m_intBusy) {
        NotOpen("Write");
        return WriteBreaks("Session is not open", CDB_WRONG_STATE);
    }
    if (__atomic_load_n(&m_intThreadStatus, __ATOMIC_SEQ_CST) != 0) {
        return WriteBreaks("Cache thread died already", CDB_ABORTED);
    }
    if (bytes > kMaxPiece) {
        CDB_LOG(
            "Ccdb_Core::Write(): EXITing with failure, buffer size ( %ld ) exceeds upper limit ( "
            "%ld ), status %ld ( 0x%X )\n",
            static_cast<long>(bytes), static_cast<long>(kMaxPiece), Ld(CDB_BAD_BUFFER),
            Hx(CDB_BAD_BUFFER));
        return WriteBreaks("To large buffer given", CDB_BAD_BUFFER);
    }
    if (bytes != 0 && data == nullptr) {
        return CDB_BAD_BUFFER;
    }
    if (bytes != 0 &&
        static_cast<int64_t>(m_ulongBlocksQueued) >= int64_t{m_intFileSize} + m_intPadding) {
        CDB_LOG(
            "Ccdb_Core::Write(): EXITing with failure, LBs written ( %ld ) exceeds file size in "
            "LBs ( %ld ), padding ( %ld ), status %ld ( 0x%X )\n",
            static_cast<long>(m_ulongBlocksQueued), Ld(m_intFileSize), Ld(m_intPadding),
            Ld(CDB_WRONG_STATE), Hx(CDB_WRONG_STATE));
        return WriteBreaks("End-of-file has reached", CDB_WRONG_STATE);
    }
    const bool audioTracks = m_ucharDataMode == 0 && (m_ulongSessionFlags & 0x1) &&
                             m_pintAudioTracks != nullptr && m_intAudioTrackCount > 0;
    if (bytes == 0 || !audioTracks) {
        return QueuePiece(data, bytes, bytes / BlockSize());
    }
    if (!m_intBoundarySet) {
        m_intNextTrackBoundary = m_intNextAddress + m_pintAudioTracks[0];
        m_intBoundarySet = 1;
    }
    while (bytes != 0) {
        const int current = m_intNextAddress;
        const int count = static_cast<int>(bytes / kAudioBlock);
        const bool lastDone = m_intCurrentTrack >= m_intAudioTrackCount;
        if (lastDone || current + count < m_intNextTrackBoundary) {
            return QueuePiece(data, bytes, static_cast<unsigned int>(count));
        }
        unsigned int take = bytes;
        if (current + count > m_intNextTrackBoundary) {
            CDB_LOG_AT(kSource, "Write",
                       "Track boundary wasn't hit correctly. Boundary = %ld, Current = %ld, Data "
                       "size = %ld.\n",
                       Ld(m_intNextTrackBoundary), Ld(current), Ld(count));
            take = static_cast<unsigned int>(m_intNextTrackBoundary - current) * kAudioBlock;
        }
        CDB_LOG_AT(kSource, "Write", "Track boundary was exactly hit at %ld.\n", Ld(current));
        int status = QueuePiece(data, take, take / kAudioBlock);
        if (status != 0) {
            return status;
        }
        data += take;
        bytes -= take;
        if (m_intCurrentTrack + 1 < m_intAudioTrackCount) {
            status = QueueAudioGap();
            if (status != 0) {
                return status;
            }
            ++m_intCurrentTrack;
            m_intNextTrackBoundary += kAudioGap + m_pintAudioTracks[m_intCurrentTrack];
        } else {
            // The last track has ended: what follows is past the file.
            m_intCurrentTrack = m_intAudioTrackCount;
        }
    }
    return 0;
}

int Ccdb_Core::Write(unsigned char* data, unsigned int bytes) {
    WriteLock hold(&m_writeLock);
    return WriteLocked(data, bytes);
}

int Ccdb_Core::CloseFile() {
    if (!m_intBusy) {
        return NotOpen("CloseFile");
    }
    return 0;
}

int Ccdb_Core::CloseSession(int finalise) {
    if (m_ulongInitStatus != 0) {
        return NotInitialised("CloseSession", m_ulongInitStatus);
    }
    if (!m_intBusy) {
        return NotOpen("CloseSession");
    }
    bool sendMarker = true;
    if (m_intPadding > 0) {
        OsWrap_ZeroMemory(m_ucharStaging, sizeof m_ucharStaging);
        int remaining = m_intPadding;
        while (remaining > 0) {
            if (__atomic_load_n(&m_intAbort, __ATOMIC_RELAXED)) {
                CDB_LOG_AT(kSource, "CloseSession",
                           "Do not sending padding LBs as operation has aborted.\n");
                break;
            }
            if (m_pfnStatisticCallback &&
                m_pfnStatisticCallback(0xFFFFFFFFu, m_pvoidStatisticContext) != 0) {
                CDB_LOG_AT(kSource, "CloseSession",
                           "Aborting padding LBs writing by user request.\n");
                break;
            }
            const int n = remaining < 16 ? remaining : 16;
            const int status = Write(m_ucharStaging, static_cast<unsigned int>(n) * 2048);
            if (status != 0) {
                CDB_LOG_AT(kSource, "CloseSession",
                           "Write of padding LB failed, breaking execution with failure, error "
                           "code %d(0x%04X).\n",
                           status, Hx(status));
                CDB_LOG_AT(kSource, "CloseSession",
                           "Write of padding LBs failed, breaking execution with failure, error "
                           "code %d(0x%04X).\n",
                           status, Hx(status));
                sendMarker = false;
                break;
            }
            remaining -= n;
        }
    }
    if (finalise == 1) {
        m_intKeepSessionOpen = 0;
    }
    if (sendMarker) {
        const int status = Write(nullptr, 0);
        if (status != 0 && GetThreadStatus() == 0) {
            CDB_LOG(
                "Ccdb_Core::CloseSession(): EXITing with failure, Write( %p, %ld ) failed, "
                "status %ld ( 0x%X )\n",
                static_cast<void*>(nullptr), Ld(0), Ld(status), Hx(status));
            return status;
        }
        // A thread that has ended already has set the done event: the
        // session ends below with its status.
    }
    int status = OsWrap_SetEvent(&m_startEvent);
    if (status != 0) {
        return CallFailed("CloseSession", "OsWrap_SetEvent", &m_startEvent, status);
    }
    CDB_LOG("Ccdb_Core::CloseSession(): Blocked on ready session event...\n");
    status = OsWrap_WaitEvent(&m_doneEvent);
    if (status != 0) {
        return CallFailed("CloseSession", "OsWrap_WaitEvent", &m_doneEvent, status);
    }
    // The thread has stored its status; once joined nothing of the session
    // is in use any more.
    OsWrap_JoinThread(&m_cacheThread);
    status = OsWrap_DestroySemaphore(&m_queueSemaphore);
    m_intSemaphoreCreated = 0;
    if (status != 0) {
        m_intBusy = 0;
        return CallFailed("CloseSession", "OsWrap_DestroySemaphore", &m_queueSemaphore, status);
    }
    m_intBusy = 0;
    const int threadStatus = GetThreadStatus();
    if (threadStatus == 0) {
        WriteLock hold(&m_writeLock);
        DropAudioTracks();
        return 0;
    }
    CDB_LOG(
        "Ccdb_Core::CloseSession(): EXITing with failure, cache thread exit code is bad, status "
        "%ld ( 0x%X )\n",
        Ld(threadStatus), Hx(threadStatus));
    return threadStatus;
}

void Ccdb_Core::DropAudioTracks() {
    OsWrap_FreeMemory(m_pintAudioTracks);
    m_pintAudioTracks = nullptr;
    m_intAudioTrackCount = 0;
    m_intCurrentTrack = 0;
    m_intNextTrackBoundary = 0;
    m_intBoundarySet = 0;
}

void Ccdb_Core::StopBurningThread() {
    if (!m_intBusy || m_cacheThread.running != 1) {
        return;
    }
    Abort();
    OsWrap_SetEvent(&m_startEvent);
    if (m_intSemaphoreCreated) {
        OsWrap_SignalSemaphore(&m_queueSemaphore);
    }
    OsWrap_JoinThread(&m_cacheThread);
    if (m_intSemaphoreCreated) {
        OsWrap_DestroySemaphore(&m_queueSemaphore);
        m_intSemaphoreCreated = 0;
    }
    m_intBusy = 0;
}

int Ccdb_Core::GetSessionInfo(unsigned int* freeBlocks, unsigned short* writeSpeed,
                              int* nextAddress) {
    if (!m_intBusy) {
        return NotOpen("GetSessionInfo");
    }
    Ccdb_Device* device = m_pCcdbDeviceDevices[m_intCurrentDrive];
    if (freeBlocks) {
        *freeBlocks = device->GetFreeBlocks();
    }
    if (writeSpeed) {
        *writeSpeed = device->GetCurrentWriteSpeed();
    }
    if (nextAddress) {
        WriteLock hold(&m_writeLock);
        *nextAddress = m_intNextAddress;
    }
    return 0;
}

int Ccdb_Core::SetCriticalCallback(Callback callback, void* context) {
    if (!m_intBusy) {
        return NotOpen("SetCriticalCallback");
    }
    m_pfnCriticalCallback = callback;
    m_pvoidCriticalContext = callback ? context : nullptr;
    return 0;
}

int Ccdb_Core::SetStatisticCallback(Callback callback, void* context) {
    if (!m_intBusy) {
        return NotOpen("SetStatisticCallback");
    }
    m_pfnStatisticCallback = callback;
    m_pvoidStatisticContext = callback ? context : nullptr;
    return 0;
}
