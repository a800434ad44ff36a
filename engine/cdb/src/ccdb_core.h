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

    int GetDriveCount() const { return m__INT__DriveCount; }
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

    int IsBusy() const { return m__INT__Busy; }

private:
    // The init, busy and drive checks every drive operation starts with; 0
    // when the operation may go on.
    int Check(const char* operation, unsigned char drive, bool busyCheck);
    int ProbeUsedSpace(unsigned char drive, Ccdb_Device* device, _CDB_MEDIA_INFO* info);
    // Whether track 1 holds a UDF file system; comes with the disc
    // inspection.
    int TrackHoldsUdf(unsigned char drive, int* udf);

    Ccdb_Device* m__PCcdb_Device__Devices[kMaxDevices] = {};
    char m__CHAR__FileName[256] = {};
    int m__INT__DriveCount = 0;
    int m__INT__CurrentDrive = 0;
    int m__INT__Busy = 0;
    int m__INT__KeepSessionOpen = 0;
    int m__INT__ThreadStatus = 0;
    _CDB_CRITICAL_SECTION m__WriteLock = {};
    int m__INT__WriteLockCreated = 0;
    int m__INT__Abort = 0;
    int (*m__PFN__CriticalCallback)(unsigned int, const void*) = nullptr;
    void* m__PVOID__CriticalContext = nullptr;
    int (*m__PFN__StatisticCallback)(unsigned int, const void*) = nullptr;
    void* m__PVOID__StatisticContext = nullptr;
    _CDB_EVENT_HANDLE m__StartEvent = {};
    _CDB_EVENT_HANDLE m__DoneEvent = {};
    _CDB_EVENT_HANDLE m__QueueSemaphore = {};
    int m__INT__NextAddress = 0;
    int m__INT__SessionStartAddress = 0;
    int m__INT__FileSize = 0;
    int* m__PINT__AudioTracks = nullptr;
    int m__INT__AudioTrackCount = 0;
    int m__INT__CurrentTrack = 0;
    int m__INT__NextTrackBoundary = 0;
    int m__INT__BoundarySet = 0;
    unsigned int m__ULONG__BlocksQueued = 0;
    unsigned char m__UCHAR__Staging[kStagingSize] = {};
    unsigned char m__UCHAR__Wrapper[kWrapperSize] = {};
    unsigned char m__UCHAR__DataMode = 1;
    int m__INT__Padding = 0;
};
