// The CD/DVD layer's only door to the system: memory, debug output, files,
// the burner pass-through, locks, events and semaphores, threads, sleeping,
// and the narrow, 16-bit and locale string helpers the image builders share.
// Every function returns 0 or a system error number unless said otherwise.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "cdb/src/cdb_export.h"

extern "C" {

// Receives every debug text of the layer, one NUL-terminated text a call;
// its result is ignored.
typedef int (*CDB_LOG_PRINTER)(const char* text);

struct _CDB_CRITICAL_SECTION {
    pthread_mutex_t mutex;
};

// An event or a counting semaphore: the same record serves both.
struct _CDB_EVENT_HANDLE {
    void* semaphore;  // the wrapper's counter, null when not created
};

struct _CDB_FILE_HANDLE {
    char path[1024];  // the narrow path the file was opened with
    int32_t descriptor;
};

struct _CDB_DEVICE_HANDLE {
    int32_t descriptor;  // -1 when no device is open
    uint64_t word1;
    uint64_t word2;
};

// A thread started by OsWrap_CreateThread; kept so that its owner can join
// it before freeing what the thread uses.
struct _CDB_THREAD_HANDLE {
    pthread_t thread;
    int32_t running;  // 1 from creation until joined
};

typedef void* (*CDB_THREAD_START)(void* argument);

ORVSDK_API int OsWrap_Init(CDB_LOG_PRINTER printer);
ORVSDK_API int OsWrap_Done(void);
ORVSDK_API int OsWrap_GetIsInitialized(void);

// Memory. OsWrap_AllocateMemory gives null on failure.
ORVSDK_API void* OsWrap_AllocateMemory(size_t size);
ORVSDK_API void OsWrap_FreeMemory(void* pointer);
ORVSDK_API void OsWrap_ZeroMemory(void* buffer, size_t length);
ORVSDK_API void OsWrap_FillMemory(void* buffer, size_t length, int value);
ORVSDK_API void* OsWrap_MoveMemory(void* destination, const void* source, size_t length);
ORVSDK_API int OsWrap_CompareMemory(const void* a, const void* b, size_t length);

// Hands the text unchanged to the log printer; returns the printer's result,
// 0 without one.
ORVSDK_API int OsWrap_OutputDebugString(const char* text);

// Files. Disposition 1 opens an existing file; any other value creates a
// missing one (mode 0666 before the process mask).
ORVSDK_API int OsWrap_CreateFile(_CDB_FILE_HANDLE* file, const char* path, int disposition);
ORVSDK_API int OsWrap_CreateFileEx(_CDB_FILE_HANDLE* file, const char* path, int disposition,
                                   int read, int write);
ORVSDK_API int OsWrap_CreateFileW(_CDB_FILE_HANDLE* file, const unsigned short* path,
                                  int disposition);
ORVSDK_API int OsWrap_CreateFileExW(_CDB_FILE_HANDLE* file, const unsigned short* path,
                                    int disposition, int read, int write);
ORVSDK_API int OsWrap_DestroyFile(_CDB_FILE_HANDLE* file);
ORVSDK_API int OsWrap_DeleteFile(const char* path);
// Seeks from the start to (*high << 32) | low; a null high counts as 0.
ORVSDK_API int OsWrap_SetFilePointer(_CDB_FILE_HANDLE* file, unsigned int low, unsigned int* high);
// 34 when fewer bytes than asked were moved.
ORVSDK_API int OsWrap_ReadFile(_CDB_FILE_HANDLE* file, void* buffer, unsigned int length);
ORVSDK_API int OsWrap_WriteFile(_CDB_FILE_HANDLE* file, const void* buffer, unsigned int length);
ORVSDK_API int OsWrap_GetFileSize(const char* path, unsigned int blockSize, unsigned int* high,
                                  unsigned int* low, unsigned int* blocks);

// The burner pass-through. This system has none: creation answers 2 (no
// such device) and a command fails with 22.
ORVSDK_API int OsWrap_CreateDevice(_CDB_DEVICE_HANDLE* device, int number);
ORVSDK_API void OsWrap_ReleaseDevice(_CDB_DEVICE_HANDLE* device);
ORVSDK_API int OsWrap_DestroyDevice(_CDB_DEVICE_HANDLE* device);
// Sends a 6-, 10- or 12-byte command; direction 1 sends the data buffer, 0
// receives into it. A failure sets the initiator and target status bytes and,
// for a check condition, fixed-format sense data.
ORVSDK_API int OsWrap_ExecuteCDB(_CDB_DEVICE_HANDLE* device, const unsigned char* cdb,
                                 unsigned int cdbLength, unsigned char* sense,
                                 unsigned int senseLength, void* data, unsigned int dataLength,
                                 unsigned char* initiatorStatus, unsigned char* targetStatus,
                                 int direction);
ORVSDK_API void* OsWrap_GetAddress(void);

// Mutexes (not recursive).
ORVSDK_API int OsWrap_CreateCriticalSection(_CDB_CRITICAL_SECTION* section);
ORVSDK_API int OsWrap_DestroyCriticalSection(_CDB_CRITICAL_SECTION* section);
ORVSDK_API int OsWrap_EnterCriticalSection(_CDB_CRITICAL_SECTION* section);
ORVSDK_API int OsWrap_LeaveCriticalSection(_CDB_CRITICAL_SECTION* section);

// Events never count above 1 and reset when a waiter wakes; semaphores
// count every signal. Waits have no time-out.
ORVSDK_API int OsWrap_CreateEvent(_CDB_EVENT_HANDLE* event);
ORVSDK_API int OsWrap_DestroyEvent(_CDB_EVENT_HANDLE* event);
ORVSDK_API int OsWrap_SetEvent(_CDB_EVENT_HANDLE* event);
ORVSDK_API int OsWrap_ResetEvent(_CDB_EVENT_HANDLE* event);
ORVSDK_API int OsWrap_WaitEvent(_CDB_EVENT_HANDLE* event);
ORVSDK_API int OsWrap_CreateSemaphore(_CDB_EVENT_HANDLE* semaphore);
ORVSDK_API int OsWrap_DestroySemaphore(_CDB_EVENT_HANDLE* semaphore);
ORVSDK_API int OsWrap_SignalSemaphore(_CDB_EVENT_HANDLE* semaphore);
ORVSDK_API int OsWrap_WaitSemaphore(_CDB_EVENT_HANDLE* semaphore);

// Threads and time.
ORVSDK_API int OsWrap_CreateThread(_CDB_THREAD_HANDLE* thread, CDB_THREAD_START start,
                                   void* argument);
// Waits for a thread of OsWrap_CreateThread to end; 0 at once for a record
// that holds no running thread.
ORVSDK_API int OsWrap_JoinThread(_CDB_THREAD_HANDLE* thread);
ORVSDK_API uint64_t OsWrap_CurrentThreadId(void);
ORVSDK_API int OsWrap_Sleep(unsigned int milliseconds);

// Narrow strings.
ORVSDK_API char* OsWrap_StringCopy(char* destination, const char* source);
ORVSDK_API char* OsWrap_StringSizedCopy(char* destination, const char* source, size_t n);
ORVSDK_API int OsWrap_StringCompare(const char* a, const char* b);
ORVSDK_API size_t OsWrap_StringLength(const char* text);
ORVSDK_API char* OsWrap_StringString(const char* text, const char* part);
ORVSDK_API char* OsWrap_StringUpRegister(char* text);

// 16-bit strings, host byte order unless big-endian is said.
ORVSDK_API unsigned int OsWrap_WideStringLength(const unsigned short* text);
ORVSDK_API unsigned short* OsWrap_WideStringCopy(unsigned short* destination,
                                                 const unsigned short* source);
ORVSDK_API unsigned short* OsWrap_WideStringSizedCopy(unsigned short* destination,
                                                      const unsigned short* source, unsigned int n);
ORVSDK_API int OsWrap_WideStringCompare(const unsigned short* a, const unsigned short* b);
ORVSDK_API unsigned int OsWrap_WideStringReversedCopy(unsigned short* destination,
                                                      const unsigned short* source);
ORVSDK_API unsigned int OsWrap_WideStringSizedReversedCopy(unsigned short* destination,
                                                           const unsigned short* source,
                                                           unsigned int n);
ORVSDK_API unsigned int OsWrap_StringToSizedWideString(unsigned short* destination,
                                                       const char* source, unsigned int n);
ORVSDK_API void OsWrap_FillWideString(unsigned short* destination, unsigned short character, int n);
ORVSDK_API void OsWrap_WideStringToDString(char* destination, const unsigned short* source);
ORVSDK_API void OsWrap_DStringToWideString(unsigned short* destination, const char* source);

// Locale conversions through iconv, in the code set of the process locale.
// The destination of OsWrap_WideStringToString has room for 256 bytes and is
// zeroed by the caller.
ORVSDK_API int OsWrap_WideStringToString(char* destination, const unsigned short* source);
ORVSDK_API int OsWrap_StringToWideString(unsigned short* destination, const char* source);

ORVSDK_API void OsWrap_FormatGUID(char* destination, size_t length, const char* prefix,
                                  unsigned int value);
// This system has no free-space query: always 22.
ORVSDK_API int OsWrap_GetDiskFreeSpace(const char* path, int flag);
ORVSDK_API int OsWrap_GetVolumeInformation(void);

}  // extern "C"
