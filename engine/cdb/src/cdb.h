// The exported C interface of the CD/DVD layer: status codes, records,
// handles, debug output, start-up and shut-down, and the drive functions.
// Nothing throws; every function returns one of the status codes below or a
// system error number passed up from the OS wrapper.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cdb/src/cdb_export.h"
#include "cdb/src/os_wrap.h"

extern "C" {

enum : int {
    CDB_OK = 0,
    CDB_NO_DEVICE = 2,        // no such device; no UDF file system found
    CDB_NO_CHANGE = 4,        // error recovery parameters allow no change
    CDB_COPY_ADDRESS = 5,     // a raw copy ended elsewhere than planned
    CDB_WRONG_STATE = 9,      // not started, no core, not ready, wrong session state
    CDB_NO_MEMORY = 12,       // also: a caller's list too small
    CDB_BAD_BUFFER = 14,      // null buffer; a write buffer above 61440 bytes
    CDB_BAD_DRIVE = 15,       // drive out of range; not an optical drive
    CDB_NOT_READY = 16,       // the drive stayed not ready too long
    CDB_NOT_PROVIDED = 17,    // the operation is not provided by this class
    CDB_INVALID = 22,         // invalid argument or handle
    CDB_FILE_TOO_LARGE = 27,  // too large for ISO 9660
    CDB_NO_MEDIA = 28,
    CDB_BAD_TRACK_MODE = 32,  // the drive refused a track mode or reservation
    CDB_SHORT_IO = 34,
    CDB_ABORTED = 53,
    CDB_NAME_TOO_LONG = 63,
};

#pragma pack(push, 1)
// The 12-byte ECMA-167 timestamp.
struct _UDF_TIMESTAMP {
    uint16_t typeAndTimezone;
    int16_t year;
    uint8_t month;
    uint8_t day;
    uint8_t hour;
    uint8_t minute;
    uint8_t second;
    uint8_t centiseconds;
    uint8_t hundredsOfMicroseconds;
    uint8_t microseconds;
};
// The 7-byte ECMA-119 directory-record date.
struct _CDB_ISO9660_DATE_TIME {
    uint8_t yearsSince1900;
    uint8_t month;
    uint8_t day;
    uint8_t hour;
    uint8_t minute;
    uint8_t second;
    int8_t gmtOffset;  // 15-minute units
};
#pragma pack(pop)
static_assert(sizeof(_UDF_TIMESTAMP) == 12);
static_assert(sizeof(_CDB_ISO9660_DATE_TIME) == 7);

// The revision of a UDF image; a value above 2 is taken as 2.01.
enum _CDB_UDF_VERSION : unsigned int {
    CDB_UDF_VERSION_1_02 = 0,
    CDB_UDF_VERSION_1_50 = 1,
    CDB_UDF_VERSION_2_01 = 2,
};

// Burner flags.
enum : uint32_t {
    CDB_BURNER_CDR = 0x001,
    CDB_BURNER_CDRW = 0x002,
    CDB_BURNER_DVDR = 0x004,
    CDB_BURNER_DVDRW = 0x008,
    CDB_BURNER_DVDRAM = 0x010,
    CDB_BURNER_DVDPLUSR = 0x020,
    CDB_BURNER_DVDPLUSRW = 0x040,
    CDB_BURNER_BDR = 0x080,
    CDB_BURNER_BDRE = 0x100,
};

struct _CDB_BURNER_INFO {
    uint32_t burnerFlags;
    char vendor[1024];
    char product[1024];
};
static_assert(sizeof(_CDB_BURNER_INFO) == 2052);

struct _CDB_FILE_INFO {
    uint32_t modeFlags;  // 0, 0x11 raw 2352-byte blocks, 0x31 raw with sub-channel
    uint32_t blockSize;  // 2048, 2352 or 2448
    uint8_t dataMode;
    uint8_t reserved[3];
    uint32_t iso9660;  // 1 when "CD001" stands at byte 32769
};
static_assert(sizeof(_CDB_FILE_INFO) == 16);

struct _CDB_MEDIA_INFO {
    uint32_t discType;
    uint32_t usedBlocks;
    uint32_t formattableBlocks;
    int32_t lastPossibleLeadOut;  // -1 when unknown
    uint32_t blockLength;
    uint8_t dvdStructure;
    uint8_t reserved[3];
    uint32_t blank;
    uint32_t appendable;
    int32_t subtypeUsable;
};
static_assert(sizeof(_CDB_MEDIA_INFO) == 36);

// Kinds of the objects handed out as handles.
enum : uint32_t {
    CDB_HANDLE_FILE_SYSTEM = 1,
    CDB_HANDLE_TREE_NODE = 2,
};

// 0x20050607, with or without start-up.
ORVSDK_API unsigned int cdbGetVersion(void);

// Handles of image objects come from one table: a slot, the kind of the
// object and a generation, so that a stale, foreign or wrong-kind handle is
// refused with 22. The handle 0 is never given out and means none.
ORVSDK_API int cdbi_CreateHandle(void* object, uint32_t kind, uint64_t* handle);
ORVSDK_API int cdbi_ResolveHandle(uint64_t handle, uint32_t kind, void** object);
ORVSDK_API int cdbi_ReleaseHandle(uint64_t handle);

// Formats into 1024 bytes (longer text is cut), hands the text to the log
// printer and sleeps the debug pause when one is set.
ORVSDK_API void cdbi_DebugPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
ORVSDK_API void cdbi_DebugWideStringPrint(const char* label, const unsigned short* text);
ORVSDK_API void cdbi_SetSleep(int milliseconds);

// Into one static buffer, overwritten by the next call; null for null.
ORVSDK_API _CDB_ISO9660_DATE_TIME* CDB_ConvertTime(const _UDF_TIMESTAMP* timestamp);

// Starts the layer; with createCore 1 also the burner core with its cache of
// cacheObjects objects (at most 1024) and its drive table.
ORVSDK_API int cdbInit(unsigned int cacheObjects, int createCore, CDB_LOG_PRINTER printer);
ORVSDK_API int cdbDone(void);
ORVSDK_API void cdbReleaseDevice(unsigned char drive);

// count: in, the room in the list; out, the drive count. 12 when the room is
// too small. Drives are numbered from 1.
ORVSDK_API int cdbGetDrives(unsigned char* list, unsigned char* count);
ORVSDK_API int cdbGetBurnerInfo(int drive, _CDB_BURNER_INFO* info);
ORVSDK_API int cdbGetFileInfo(char* path, _CDB_FILE_INFO* info);

// Write sessions.
// The session and raw copy callbacks: a status, percentage or 0xFFFFFFFF,
// and the context given with the callback.
typedef int (*CDB_CALLBACK)(unsigned int value, const void* context);

// mode: the session flags of the core (0x1 session at once, 0x8 the
// single-file ISO 9660 wrapper, 0x10 raw, 0x20 raw with sub-channel, ...);
// dataMode 0 audio, 1 mode 1, 2 mode 2.
ORVSDK_API int cdbOpenSession(int drive, int mode, int dataMode);
ORVSDK_API int cdbCreateFile(char* name, int blocks);
ORVSDK_API int cdbCreateTracksFile(char* name, int* trackLengths, int trackCount);
// 0 bytes queues nothing and answers 0.
ORVSDK_API int cdbWrite(void* data, int bytes);
ORVSDK_API int cdbCloseFile(void);
// Both wait for the burning thread; cdbCloseSession also closes the disc's
// session, cdbCloseTrack leaves it open.
ORVSDK_API int cdbCloseSession(void);
ORVSDK_API int cdbCloseTrack(void);
ORVSDK_API int cdbGetSessionInfo(unsigned int* freeBlocks, unsigned short* writeSpeed);
ORVSDK_API int cdbGetSessionInfoEx(unsigned int* freeBlocks, unsigned short* writeSpeed,
                                   int* nextAddress);
ORVSDK_API int cdbSetCriticalCallback(CDB_CALLBACK callback, void* context);
ORVSDK_API int cdbSetStatisticCallback(CDB_CALLBACK callback, void* context);
ORVSDK_API int cdbAbort(void);

// Tables of contents, track reads and raw copies.

// What a drive reports of the inserted disc, one entry per track; track n is
// entry n - 1. Times are binary minutes, seconds and frames.
#pragma pack(push, 1)
struct _CDB_TOC_ENTRY {
    uint32_t present;
    uint8_t trackNumber;
    uint8_t session;
    uint8_t reserved1[2];
    int32_t start;
    uint8_t startTime[4];
    int32_t end;  // last block
    uint8_t endTime[4];
    int32_t copyEnd;  // where a raw copy ends the track
    uint8_t copyEndTime[4];
    uint32_t catalogueEntry;      // ADR 2
    uint32_t recordingCodeEntry;  // ADR 3
    uint32_t fourChannel;
    uint32_t preEmphasis;
    uint32_t dataTrack;
    uint32_t audioTrack;
    uint32_t copyPermitted;
    uint8_t dataMode;  // 0 audio or not probed, 1, 2
    uint8_t form;      // 1 or 2 for mode 2
    uint8_t reserved2[2];
    uint32_t blockSize;  // user bytes of a block: 2352, 2048 or 2324
};
struct _CDB_TOC_INFO {
    uint32_t filled;
    uint32_t dvd;
    uint8_t reserved1[7];
    uint8_t sessionCount;
    uint8_t trackCount;
    uint8_t reserved2[3];
    _CDB_TOC_ENTRY entries[100];
};
#pragma pack(pop)
static_assert(sizeof(_CDB_TOC_ENTRY) == 68);
static_assert(sizeof(_CDB_TOC_INFO) == 20 + 100 * 68);

// Sub-channel as the drive delivers it: each of the 96 bytes carries one bit
// of every channel (bit 7 P down to bit 0 W).
struct _CDB_RAW_PW_SUBCHANNEL {
    uint8_t bytes[96];
};
// The eight channels one after the other, 12 bytes each, P first.
struct _CDB_PW_SUBCHANNEL {
    uint8_t channels[8][12];
};
static_assert(sizeof(_CDB_RAW_PW_SUBCHANNEL) == 96 && sizeof(_CDB_PW_SUBCHANNEL) == 96);

// Raw read modes: the bits of cdbGetSupportedReadModes; cdbReadTrack takes 4
// (2352 bytes with Q) or 8 (with raw P to W).
enum : uint32_t {
    CDB_READ_MODE_DEFAULT = 0x01,
    CDB_READ_MODE_RAW = 0x02,
    CDB_READ_MODE_RAW_Q = 0x04,
    CDB_READ_MODE_RAW_PW = 0x08,
    CDB_READ_MODE_Q_ONLY = 0x10,
    CDB_READ_MODE_PW_ONLY = 0x20,
};

// Raw disc copy flags.
enum : uint32_t {
    CDB_COPY_RAW = 0x10,    // 2448-byte blocks with raw sub-channel, written scrambled
    CDB_COPY_OPC = 0x80,    // power calibration before each session
    CDB_COPY_EJECT = 0x100  // eject the destination when done
};

ORVSDK_API int cdbGetTOCInfo(int drive, _CDB_TOC_INFO* toc);
ORVSDK_API int cdbi_GetTOCInfo(int drive, _CDB_TOC_INFO* toc);
ORVSDK_API int cdbGetSupportedReadModes(int drive, unsigned int* modes);
// Reads up to *count blocks of the track's 2352 main bytes from *startOffset
// blocks after its start; *count comes back as the blocks that belong to it.
ORVSDK_API int cdbReadTrack(int drive, int track, _CDB_TOC_INFO* toc, unsigned char* buffer,
                            int* startOffset, unsigned int* count, int mode);
ORVSDK_API int cdbReadDVDStructures(int drive, unsigned char* buffer, int length, int address,
                                    int layer, int format, int agid);
// Copies a CD session by session; progress gets the overall percentage in
// its pointer argument (nonzero aborts with 53), status the step's text.
ORVSDK_API int cdbDiscCopyRaw(int source, int destination, int flags,
                              int (*progress)(unsigned int, const void*),
                              int (*status)(unsigned int, const void*), int value);

// Drive information and control. Drives count from 1; without a core every
// one answers 9.
ORVSDK_API int cdbGetMediaInfo(int drive, _CDB_MEDIA_INFO* info);
// Bit 0 a minimal blank, bit 1 eject afterwards.
ORVSDK_API int cdbErase(int drive, int flags);
ORVSDK_API int cdbGetSpeeds(int drive, unsigned short* currentRead, unsigned short* maximumRead,
                            unsigned short* currentWrite, unsigned short* maximumWrite);
// Speeds are taken as 16-bit; 0xFFFF is the fastest.
ORVSDK_API int cdbSetSpeeds(int drive, int readSpeed, int writeSpeed);
// Reads blocks of 2048 bytes into a buffer of bytes; 22 for 0 bytes or a
// buffer smaller than the blocks.
ORVSDK_API int cdbRead(int drive, void* buffer, int bytes, int block, int blocks);
ORVSDK_API int cdbi_Read(int drive, void* buffer, int bytes, int block, int blocks);
ORVSDK_API int cdbEjectDisc(int drive);
ORVSDK_API int cdbLoadDisc(int drive);
ORVSDK_API int cdbLockDisc(unsigned int drive);
ORVSDK_API int cdbUnLockDisc(unsigned int drive);
ORVSDK_API int cdbEnableErrorRecovery(int drive, int enable);

// Image and disc inspection. The descriptor flags say which volume
// descriptors stand in blocks 16 to 20 of an image or a track: a primary and
// a supplementary one, a UDF recognition sequence, an El Torito boot record.
// Every flag pointer may be null.
ORVSDK_API int cdbGetImageInfo(const char* path, int* primary, int* supplementary, int* udf,
                               int* bootRecord);
ORVSDK_API int cdbGetTrackInfo(unsigned char drive, unsigned int track, int* primary,
                               int* supplementary, int* udf, int* bootRecord);
// Adds the tree of the image's primary (or, with fromJoliet, supplementary)
// descriptor to the file system; the files read their data from the image.
ORVSDK_API int cdbImportImage(uint64_t fileSystem, const char* path, int fromJoliet);
// The same from a track of a disc; the files keep their places on the disc
// and carry no data.
ORVSDK_API int cdbImportTrack(uint64_t fileSystem, unsigned char drive, unsigned int track,
                              int fromJoliet);
// Writes the file of a node into a new or truncated file (never through a
// symbolic link); the callback gets the blocks written so far after every
// piece and stops the extraction with 53 when it answers nonzero.
ORVSDK_API int cdbExtractFile(uint64_t node, const char* path, CDB_CALLBACK callback,
                              const void* context);
// The volume identifier of a track (0: the last) as at most maximum 16-bit
// units and a terminator; trailing blanks and underscores are cut. Untouched
// when the track has no ISO 9660 descriptor.
ORVSDK_API int cdbGetVolumeIdentifier(unsigned char drive, unsigned char track,
                                      unsigned short* buffer, int maximum);

}  // extern "C"
