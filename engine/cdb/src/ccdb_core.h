// The one burner object of the process: finds the optical drives at start-up
// and carries every operation that touches a drive. Drives are numbered from
// 1 to the drive count.
#pragma once

#include "cdb/src/ccdb_cache_manager.h"
#include "cdb/src/ccdb_device.h"
#include "cdb/src/cdb.h"

class Ccdb_Core : public Ccdb_CacheManager {
public:
    static constexpr int kMaxDevices = 41;
    static constexpr unsigned int kStagingSize = 61440;
    static constexpr unsigned int kWrapperSize = 43008;  // 21 blocks

    explicit Ccdb_Core(int cacheObjects);
    ~Ccdb_Core() override;

    int GetDriveCount() const { return m_intDriveCount; }
    // The drive of a number, null when out of range.
    Ccdb_Device* GetDevice(unsigned char drive) const;

    int GetBurnerInfo(unsigned char drive, _CDB_BURNER_INFO* info);
    int GetSpeeds(unsigned char drive, unsigned short* currentRead, unsigned short* maximumRead,
                  unsigned short* currentWrite, unsigned short* maximumWrite);
    int SetSpeeds(unsigned char drive, unsigned short readSpeed, unsigned short writeSpeed);
    int GetMediaInfo(unsigned char drive, _CDB_MEDIA_INFO* info);
    // Bit 0 a minimal blank, bit 1 eject afterwards.
    int Erase(unsigned char drive, int flags);
    int Read(unsigned char drive, void* buffer, int bytes, int block, int blocks);
    int EjectDisc(unsigned char drive);
    int LoadDisc(unsigned char drive);
    int LockDisc(unsigned char drive);
    int UnLockDisc(unsigned char drive);
    int EnableErrorRecovery(unsigned char drive, int enable);
    int IsDvd(unsigned char drive, int* result);
    void ReleaseDevice(unsigned char drive);
    int ReadCDText(unsigned char drive, void* text);
    // What a file needs to be burnt unchanged; no drive involved.
    int GetFileInfo(const char* path, _CDB_FILE_INFO* info);

    int IsBusy() const { return m_intBusy; }

    // Write sessions and the burning thread.
    using Callback = int (*)(unsigned int, const void*);
    static constexpr unsigned int kMaxPiece = 61440;
    static constexpr int kWrapperBlocks = 21;
    static constexpr unsigned int kKeepAsideBlocks = 20;

    // mode: the session flags (0x1 session at once, 0x2 test, 0x4 multisession,
    // 0x8 ISO 9660 wrapper, 0x10 raw, 0x20 raw with sub-channel, 0x40 fastest
    // speeds, 0x80 calibration, 0x100 eject, 0x200 DVD buffering, 0x400 DVD
    // padding to 1 GiB, 0x800 overwrite from block 0); dataMode 0 audio, 1
    // mode 1, 2 mode 2.
    int OpenSession(unsigned char drive, unsigned int mode, unsigned char dataMode);
    int CreateFile(char* name, int blocks);
    int CreateTracksFile(char* name, int* trackLengths, unsigned int trackCount);
    // One piece of at most 61440 bytes; 0 bytes is the end-of-data marker
    // only CloseSession sends.
    int Write(unsigned char* data, unsigned int bytes);
    int CloseFile();
    // finalise 1 closes the disc's session, 0 leaves it open. Waits for the
    // burning thread and joins it.
    int CloseSession(int finalise);
    int GetSessionInfo(unsigned int* freeBlocks, unsigned short* writeSpeed, int* nextAddress);
    int SetCriticalCallback(Callback callback, void* context);
    int SetStatisticCallback(Callback callback, void* context);
    // May come from any thread: the burning thread stops at its next step.
    void Abort() { __atomic_store_n(&m_intAbort, 1, __ATOMIC_RELAXED); }
    // The burning thread's start function; the argument is the core.
    static void* CacheThread(void* core);
    // The 21-block single-file ISO 9660 wrapper from the file size and name.
    void FormatISO9660FileSystemPacket();
    // EDC and ECC of a raw block whose sync, header (mode 1, or mode 2 with
    // a form 1 or form 2 sub-header) and data are in place; mode 0 blocks are
    // left alone. The scrambling comes after.
    static void EncodeEdcEcc(unsigned char* block);
    // For shut-down: an open session is aborted and its thread joined, so
    // that nothing the thread uses is freed under it.
    void StopBurningThread();

    // What the session holds, for tests and tools.
    int GetFileSize() const { return m_intFileSize; }
    int GetPadding() const { return m_intPadding; }
    unsigned int GetBlocksQueued() const { return m_ulongBlocksQueued; }
    int GetNextAddress() const { return m_intNextAddress; }
    const char* GetFileName() const { return m_charFileName; }
    int GetThreadStatus();
    const unsigned char* GetWrapperImage() const { return m_ucharWrapper; }

    // Tables of contents and track reads.
    int GetTOCInfo(unsigned char drive, _CDB_TOC_INFO* toc);
    // Flag 0x1 probes the data mode of every data track, 0x2 where every
    // track really ends.
    int ReadTOCForCD(unsigned char drive, _CDB_TOC_INFO* toc, unsigned int flags);
    int ReadTOCForDVD(unsigned char drive, _CDB_TOC_INFO* toc);
    // buffer holds *count blocks of 2352 bytes; mode 4 or 8.
    int ReadTrack(unsigned char drive, unsigned char track, _CDB_TOC_INFO* toc,
                  unsigned char* buffer, int* startOffset, unsigned int* count, unsigned int mode);
    int GetSupportedReadModes(unsigned char drive, unsigned int* modes);
    static void DeinterleaveRawPWSubChannel(const _CDB_RAW_PW_SUBCHANNEL* in,
                                            _CDB_PW_SUBCHANNEL* out, unsigned int count);
    int ReadDVDStructures(unsigned char drive, unsigned char* buffer, unsigned int length,
                          unsigned int address, unsigned char layer, unsigned char format,
                          unsigned char agid);

    // Raw disc copy.
    using CopyCallback = int (*)(unsigned int, const void*);
    int DiscCopyRaw(unsigned char source, unsigned char destination, unsigned int flags,
                    CopyCallback progress, CopyCallback status, unsigned int value);
    int isRawCopyMode() const { return (m_ulongCopyFlags & 0x10) != 0; }
    // The cue sheet of one session of a table of contents; *size: in, the
    // room in bytes (a whole number of 8-byte entries); out, the bytes
    // written. 22 when the session does not fit. position: in, where the
    // session starts; out, where it ends.
    int ConvertTocToCueSheet(const _CDB_TOC_INFO* toc, unsigned char* cueSheet, unsigned int* size,
                             unsigned char session, int* position);

    // Image and disc inspection.

    // Raw CD blocks: sync, header and the scrambling of 2352-byte blocks
    // (a stride of 2448 leaves the sub-channel bytes alone). No state of
    // the core is used.
    static int ToBCD(int value);
    static int FromBCD(int value);
    // 1 when the address converted; 0 (FF:FF:FF outside the disc's times,
    // the times written all the same from 90 minutes on) otherwise.
    static int LBAToMSFBCD(int address, unsigned char msf[3]);
    static int FormatPatternSingleLB(unsigned char* block, int address, unsigned char mode);
    static int FormatPatternMultipleLBs(unsigned char* buffer, unsigned int count,
                                        unsigned int stride, int firstAddress, unsigned char mode);
    static void ScrambleSingleLB(unsigned char* block);
    static void ScrambleMultipleLBs(unsigned char* buffer, unsigned int count, unsigned int stride);
    // One block's worth of 32-bit words in the host's byte order: the sync
    // words 0 to 2 are 0, words 3 to 587 the scrambling sequence.
    static const unsigned int m__ULONG__ScrambleTable[588];

private:
    // The init, busy and drive checks every drive operation starts with; 0
    // when the operation may go on.
    int Check(const char* operation, unsigned char drive, bool busyCheck);
    int ProbeUsedSpace(unsigned char drive, Ccdb_Device* device, _CDB_MEDIA_INFO* info);
    // Whether track 1 holds a UDF file system; comes with the disc
    // inspection.
    int TrackHoldsUdf(unsigned char drive, int* udf);

    Ccdb_Device* m_pCcdbDeviceDevices[kMaxDevices] = {};
    char m_charFileName[256] = {};
    int m_intDriveCount = 0;
    int m_intCurrentDrive = 0;
    int m_intBusy = 0;
    int m_intKeepSessionOpen = 0;
    int m_intThreadStatus = 0;
    _CDB_CRITICAL_SECTION m_writeLock = {};
    int m_intWriteLockCreated = 0;
    int m_intAbort = 0;
    int (*m_pfnCriticalCallback)(unsigned int, const void*) = nullptr;
    void* m_pvoidCriticalContext = nullptr;
    int (*m_pfnStatisticCallback)(unsigned int, const void*) = nullptr;
    void* m_pvoidStatisticContext = nullptr;
    _CDB_EVENT_HANDLE m_startEvent = {};
    _CDB_EVENT_HANDLE m_doneEvent = {};
    _CDB_EVENT_HANDLE m_queueSemaphore = {};
    int m_intNextAddress = 0;
    int m_intSessionStartAddress = 0;
    int m_intFileSize = 0;
    int* m_pintAudioTracks = nullptr;
    int m_intAudioTrackCount = 0;
    int m_intCurrentTrack = 0;
    int m_intNextTrackBoundary = 0;
    int m_intBoundarySet = 0;
    unsigned int m_ulongBlocksQueued = 0;
    unsigned char m_ucharStaging[kStagingSize] = {};
    unsigned char m_ucharWrapper[kWrapperSize] = {};
    unsigned char m_ucharDataMode = 1;
    int m_intPadding = 0;

    // State of the write sessions and the burning thread.
    int RunCacheThread();
    int ThreadFinish(int status);
    void ThreadReport(int status);
    int QueuePiece(const unsigned char* data, unsigned int bytes, unsigned int blocks);
    int QueueAudioGap();
    int WriteLocked(unsigned char* data, unsigned int bytes);
    // Frees the track table of an audio session and its place in it.
    void DropAudioTracks();
    unsigned int BlockSize() const;

    unsigned int m_ulongSessionFlags = 0;
    _CDB_THREAD_HANDLE m_cacheThread = {};
    int m_intSemaphoreCreated = 0;
    int m_intWrapperAddress = 0;  // where the single-file wrapper goes
    unsigned char m_ucharKeepAside[kKeepAsideBlocks * 2048] = {};

    // State of reads and raw copies.
    // The checks of a read before the drive is asked: the core is set up,
    // no session is open, the drive is there; 0 or the logged status.
    int CheckIdle(const char* function, unsigned char drive);
    // A track read without the checks of ReadTrack; track is the number its
    // blocks' Q names.
    int ReadTrackBlocks(Ccdb_Device* device, unsigned char track, const _CDB_TOC_ENTRY& entry,
                        unsigned char* buffer, int startOffset, unsigned int* count,
                        unsigned int mode);
    int PrepareDriveForRawCopy(unsigned char drive, Ccdb_Device** device);
    int SessionCopyRaw(_CDB_TOC_INFO* toc, unsigned char session, int* position);
    int TrackCopyRaw(const _CDB_TOC_ENTRY* entry, int* position);
    // invented: blocks made here (zero fill), given their own error
    // correction in raw mode.
    int BackgroundWrite(const unsigned char* data, unsigned int bytes, int address,
                        unsigned int blocks, int invented);
    static void* DiscRawCopyWriteThread(void* core);
    int ReportCopyProgress();
    void CopyStatus(const char* text);

    CopyCallback m_pfnCopyProgressCallback = nullptr;
    unsigned int m_ulongCopyCallbackValue = 0;
    unsigned int m_ulongCopyFlags = 0;
    Ccdb_Device* m_pCcdbDeviceCopySource = nullptr;
    Ccdb_Device* m_pCcdbDeviceCopyDestination = nullptr;
    unsigned int m_ulongCopySessionCount = 1;
    unsigned int m_ulongCopyCurrentSession = 1;
    // Shared with the writer thread and read by both for the progress.
    std::atomic<unsigned int> m_ulongCopyReadPercent{0};
    std::atomic<unsigned int> m_ulongCopyWritePercent{0};
    std::atomic<unsigned int> m_ulongCopyBlocksWritten{0};
    std::atomic<int> m_intCopyAbort{0};
    std::atomic<int> m_intCopyThreadStatus{0};
    int m_intCopyPlannedEnd = 0;
    int m_intCopyDestinationStart = 0;
    unsigned int m_ulongCopyBlockSize = 2352;
    unsigned char m_ucharCopyDataMode = 0;
    // Destination address minus source address in the session being copied.
    int m_intCopyShift = 0;
    _CDB_THREAD_HANDLE m_copyThread = {};
    // One signal per queued object, made for each copy.
    _CDB_EVENT_HANDLE m_copySemaphore = {};

    // State of the inspection.
};
