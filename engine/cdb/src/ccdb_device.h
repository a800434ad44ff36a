// One optical drive: identified when constructed, sent every MMC command
// through ExecuteCDB, which owns the retries for a drive that is not ready
// and turns a failed command into a status code.
#pragma once

#include <cstdint>

#include "cdb/src/ccdb_base.h"

// The medium in a drive, from its current MMC profile.
enum _CDB_DISC_TYPE : int {
    // Zero is also the value of m_intSessionDiscType after construction, before a session has set
    // a type.
    CDB_DISC_UNKNOWN = 0,
    CDB_DISC_CDROM = 1,
    CDB_DISC_CDR = 2,
    CDB_DISC_CDRW = 3,
    CDB_DISC_DVDROM = 4,
    CDB_DISC_DVDR = 5,
    // WaitForReady leaves out its ReadDiscInfo phase for this type.
    CDB_DISC_DVDRAM = 6,
    CDB_DISC_DVDRW_RESTRICTED = 7,
    CDB_DISC_DVDRW_SEQUENTIAL = 8,
    CDB_DISC_DVDPLUSRW = 9,
    CDB_DISC_DVDPLUSR = 10,
    CDB_DISC_DDCDROM = 11,
    CDB_DISC_DDCDR = 12,
    CDB_DISC_DDCDRW = 13,
    CDB_DISC_DVDPLUSR_DL = 14,
    CDB_DISC_BDR = 15,
    // Together with CDB_DISC_DVDRAM, one of the two types for which ReadCapacity reports an
    // unformatted disc as empty.
    CDB_DISC_BDRE = 16,
};

// Fixed-format sense data.
struct _CDB_SCSI_SENSE_DATA {
    unsigned char errorCode;  // bit 7 valid, bits 0-6 error code
    unsigned char segment;
    // ExecuteCDB compares only the low four bits, so the flag bits above them do not disturb the
    // choice between retry and failure.
    unsigned char senseKey;  // bits 0-3 key; bit 5 ILI, bit 6 EOM, bit 7 filemark
    unsigned char information[4];
    unsigned char additionalLength;
    unsigned char commandSpecific[4];
    // At offset 12, with the qualifier at 13, as the fixed sense format requires. The two are read
    // as a pair: 0x04 with 0x01 means becoming ready, 0x04 with 0x08 a long write in progress.
    unsigned char asc;
    unsigned char ascq;
    unsigned char fruCode;
    unsigned char senseKeySpecific[3];
    // Pads the 18 bytes before it to the full 32.
    unsigned char reserved[14];
};
// The sense bytes are written straight over this structure and its size is passed along as the
// buffer length, so a field added or widened would shift the codes that ExecuteCDB tests. All
// members are bytes, hence there is no padding.
static_assert(sizeof(_CDB_SCSI_SENSE_DATA) == 32);

// MMC addresses: 75 frames a second, 150 frames of pre-gap.
int MSFToLBA(unsigned char minute, unsigned char second, unsigned char frame, int force);
// 1 when the address converted; 0 (and FF:FF:FF when outside the range)
// otherwise.
int LBAToMSF(int lba, unsigned char msf[3]);

// Owns the device handle, the command lock and the staging allocation, and gives them up in the
// destructor. Commands on one object are serialised by the lock, but the getters read their fields
// without it.
class Ccdb_Device : public Ccdb_Base {
public:
    using SleepFunction = void (*)(unsigned int milliseconds);

    // Sends several commands and may therefore block while the drive gets ready. If the drive
    // cannot be opened or is not an optical one, the object still exists, and its commands return
    // the stored status.
    explicit Ccdb_Device(int number);
    ~Ccdb_Device() override;

    // The waits of ExecuteCDB and WaitForReady; null restores OsWrap_Sleep.
    static void SetSleepFunction(SleepFunction sleep);

    void Release();
    // Here cdbLength is the size of the command block and dataLength that of the buffer. Pass
    // direction 1 to send data, and 0 to receive it or when there is none, in which case data is
    // null and dataLength 0.
    int ExecuteCDB(const unsigned char* cdb, unsigned int cdbLength, void* data,
                   unsigned int dataLength, int direction);
    // The result is 0 as soon as TestUnitReady succeeds, otherwise the status of its last try. The
    // value of delayMs is the pause after each failed round.
    int WaitForReady(int count, int delayMs);

    void DumpCDB(const unsigned char* cdb, unsigned int length);
    void DumpScsiSenseData(const _CDB_SCSI_SENSE_DATA* sense);
    void DumpCapabilitiesPage(const unsigned char* page);

    // Commands.
    int TestUnitReady();
    int Inquiry(void* data, unsigned int length);
    int StartStopUnit(int immediate, int loadEject, int start);
    int PreventAllowMediumRemoval(int prevent);
    int FormatUnit(void* data, unsigned int length, unsigned char formatCode, int completeList,
                   int formatData, unsigned short interleave);
    int ReadFormatCapacity(void* data, unsigned int length);
    int ReadCapacity(void* data, unsigned int length);
    // The drive is told only the number of blocks, so length has to agree with it: 16 blocks of
    // 2048 bytes need 32768. The block count has two bytes in the CDB, which limits one call to
    // 65535.
    int Read10(void* data, unsigned int length, int lba, unsigned int blocks);
    int Write10(const void* data, unsigned int length, int lba, unsigned int blocks);
    int SynchronizeCache(int immediate, int lba, unsigned int blocks);
    int ReadTOCForCD(void* data, unsigned int length, int msf, unsigned char format,
                     unsigned char trackOrSession);
    // Request type 2 returns just the feature named by startingFeature, which is how the
    // constructor probes the drive.
    int GetConfiguration(void* data, unsigned int length, unsigned char requestType,
                         unsigned short startingFeature);
    int ReadDiscInfo(void* data, unsigned int length);
    int ReadTrackInfo(void* data, unsigned int length, int addressType, unsigned int number);
    int ReserveTrack(unsigned int blocks);
    int SendOPC(void* data, unsigned int length, int doOpc);
    int ModeSelect10(void* data, unsigned int length);
    int ModeSense10(void* data, unsigned int length, unsigned char pageCode,
                    unsigned char pageControl);
    // The three function flags form one number, with function0 as 1, function1 as 2 and function2
    // as 4. Setting function1 alone thus sends close function 2.
    int CloseTrackSession(int immediate, int function0, int function1, int function2,
                          unsigned char track);
    int ReadBufferCapacity(void* data, unsigned int length);
    int SendCueSheet(void* data, unsigned int length);
    int Blank(unsigned char blankingType, int startAddress, int immediate);
    int GetPerformance(unsigned char dataType, unsigned char type, int startLba,
                       unsigned short maximumDescriptors, void* data, unsigned int length);
    int ReadDVDStructures(void* data, unsigned int length, int address, unsigned char layer,
                          unsigned char format, unsigned char agid);
    int SetStreaming(unsigned int readSize, unsigned int writeSize, int endLba);
    int SetSpeedsForCD(unsigned short readSpeed, unsigned short writeSpeed);
    // The parameters follow the bit fields of the command: sectorType uses 3 bits, c2 and
    // headerCodes 2 each and subChannel 3, and higher bits are dropped. The block count has 24
    // bits.
    int ReadCD(unsigned char sectorType, int lba, unsigned int blocks, unsigned char c2, int edcEcc,
               int userData, unsigned char headerCodes, int sync, unsigned char subChannel,
               void* data, unsigned int length);
    int SendDvdStructures(void* data, unsigned int length, unsigned char format);

    // Drive and media information and speeds.
    _CDB_DISC_TYPE GetInsertedDiscType();
    int IsDvd();
    int GetCapacityInfo(unsigned int* lastAddress, unsigned int* blockLength);
    int ReadTrackInfoForDVDPLUSRWRAM(unsigned char* record, unsigned int number);
    void DumpAndParseTrackInfo(const unsigned char* record, int* blank, int* nwaValid,
                               unsigned int* freeBlocks, int* nextWritable,
                               unsigned char* trackNumber, unsigned int* trackSize);
    int GetNextWritableAddress(int* address, int* valid);
    int GetProtectionSystemType(unsigned char* type);
    int ReadDVDPLUSRDLBoundaryInformation(unsigned int* layer0Size, int* flag);
    int SendDVDPLUSRDLBoundaryInformation(unsigned int layer0Size);
    int IsCdrwSubtypeSupported(unsigned char subtype);
    int GetBufferCapacity(unsigned int* size, unsigned int* freeSpace);
    int GetSpeeds(unsigned short* currentRead, unsigned short* maximumRead,
                  unsigned short* currentWrite, unsigned short* maximumWrite);
    int GetCurrentSpeedsForDVD(unsigned short* read, unsigned short* write);
    int SetSpeeds(unsigned short read, unsigned short write);
    int SetSpeedsForDVD(unsigned short read, unsigned short write);

    // Write sessions.
    int OpenSession(unsigned int writeFlags, unsigned char sessionContent);
    int SetWriteParameters(unsigned char writeType, unsigned char trackMode, int testWrite,
                           int multisession, int link, int xa);
    int ContinueWithOpenedSession(int* sizes, unsigned int count);
    int CompileCueSheet(unsigned char* cueSheet, int leadOut, unsigned int* size, int xa);
    int CompileAudioCueSheet(unsigned char* cueSheet, unsigned int* size, int* trackLengths,
                             unsigned int count);
    void DumpWriteParametersPage(const unsigned char* page);
    void DumpCueSheet(const unsigned char* cueSheet, unsigned int size);
    int SetWriteBuffering(unsigned int blocks);
    int Write(const void* data, unsigned int bytes, int address, unsigned int blocks);

    // Closing, formatting, blanking and drive control.
    int CloseSession();
    int CloseSessionForDVDPLUSROrDVDPLUSRDL(_CDB_DISC_TYPE type);
    int CloseSessionForMultiSessionDVDR();
    int CloseSessionForMultiSessionDVDRW();
    int CloseSessionForDVD();
    int FlushCache();
    int FormatUnitForDVDPLUSRW();
    int FormatUnitForDVDRAM();
    int BlankForCDRW(int minimal, int startAddress);
    int BlankForDVDPLUSRW();
    int Erase(int minimal);
    int Eject();
    int Load();
    int EnableErrorRecovery(int enable);

    // Combines the capabilities page with the feature probes. It describes the drive and not the
    // inserted disc, and is 0 if construction failed before the page was read.
    unsigned int GetBurnerFlags() const { return m_ulongBurnerFlags; }
    const char* GetVendorId() const { return m_charVendorId; }
    const char* GetProductId() const { return m_charProductId; }
    const char* GetProductRevision() const { return m_charProductRevision; }
    int GetDeviceNumber() const { return m_intDeviceNumber; }
    unsigned char GetCdrwSubtypes() const { return m_ucharCdrwSubtypes; }
    int GetUnderrunProtection() const { return m_intUnderrunProtection; }
    // What OpenSession found: the room for the session, the write speed in
    // kilobytes per second, and the lead-in start of a raw session at once.
    unsigned int GetFreeBlocks() const { return m_ulongFreeBlocks; }
    unsigned short GetCurrentWriteSpeed() const { return m_ushortCurrentWriteSpeed; }
    int GetLeadInStart() const { return m_intLeadInStart; }
    // Refers to the live member, which each attempt of each command clears and may refill. Copy it
    // before sending another command if the codes are still needed.
    const _CDB_SCSI_SENSE_DATA& GetSenseData() const { return m_senseData; }

private:
    void Sleep(unsigned int milliseconds);
    // Used by the constructor only. The name is for the log, and flags are added to
    // m_ulongBurnerFlags when the reply confirms the feature.
    void ProbeFeature(unsigned short feature, unsigned int length, const char* name,
                      unsigned int flags);

    // 0 means that construction succeeded and the handle is open; any other value is the status
    // that stopped it. The constructor replaces this initial value before doing anything else.
    int m_intDeviceState = CDB_DISC_UNKNOWN;
    int m_intDeviceNumber;
    int m_intUnderrunProtection = 0;
    _CDB_DEVICE_HANDLE m_deviceHandle = {};
    _CDB_CRITICAL_SECTION m_commandLock = {};
    // Kept apart from m_intDeviceState because the lock is created partway through the constructor
    // and must be destroyed exactly once.
    int m_intLockCreated = 0;
    // Written by ExecuteCDB while it holds m_commandLock.
    _CDB_SCSI_SENSE_DATA m_senseData = {};
    // Zero-filled in full, which supplies the terminator for the unterminated inquiry fields and
    // makes the getters return empty strings if identification fails.
    char m_charVendorId[1024] = {};
    char m_charProductId[1024] = {};
    char m_charProductRevision[1024] = {};
    unsigned int m_ulongWriteFlags = 0;
    unsigned int m_ulongSessionSize = 0;
    unsigned int m_ulongFreeBlocks = 0;
    unsigned short m_ushortCurrentWriteSpeed = 0;
    // Compared with the _CDB_DISC_TYPE values although it is stored as a plain int.
    int m_intSessionDiscType = 0;
    unsigned int m_ulongBurnerFlags = 0;
    unsigned char m_ucharCdrwSubtypes = 0;
    unsigned char m_ucharSessionContent = 1;
    int m_intLeadInStart = 0;
    int m_intNextWritableAddress = 0;
    int m_intNextWritableAddressValid = 0;
    unsigned char m_ucharLastTrackNumber = 0;
    // The pointer that the destructor frees. m_pucharStagingBuffer is not freed there, so staging
    // memory has to be owned through this one.
    void* m_pvoidStagingAllocation = nullptr;
    unsigned char* m_pucharStagingBuffer = nullptr;
    unsigned int m_ulongStagedBlocks = 0;
    unsigned int m_ulongStagingCapacity = 0;
    int m_intStagingAddress = 0;
};
