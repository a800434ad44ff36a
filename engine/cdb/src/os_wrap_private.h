// What the OS wrapper offers the rest of the layer and its tests beyond the
// exported calls: the code set of the process locale, the pass-through seam
// a test drive plugs into, and allocation failures on request.
#pragma once

#include <cstddef>

#include "cdb/src/os_wrap.h"

// The code set named by the process locale ("UTF-8" of en_US.UTF-8): 0, or
// 22 when no locale names one.
int GetLocaleName(char* codeSet, size_t size);

// A burner pass-through behind OsWrap_CreateDevice and its siblings. Null
// members fall back to the stand-in.
struct OsWrap_DevicePassThrough {
    int (*create)(_CDB_DEVICE_HANDLE* device, int number);
    void (*release)(_CDB_DEVICE_HANDLE* device);
    int (*destroy)(_CDB_DEVICE_HANDLE* device);
    int (*execute)(_CDB_DEVICE_HANDLE* device, const unsigned char* cdb, unsigned int cdbLength,
                   unsigned char* sense, unsigned int senseLength, void* data,
                   unsigned int dataLength, unsigned char* initiatorStatus,
                   unsigned char* targetStatus, int direction);
};
// Null restores the stand-in. Not for use while a command runs.
void OsWrap_SetDevicePassThrough(const OsWrap_DevicePassThrough* passThrough);

// After `successes` more allocations, OsWrap_AllocateMemory fails until this
// is called with -1.
void OsWrap_FailAllocationsAfter(int successes);

// The count an event or semaphore holds now; -1 when it was not created.
int OsWrap_PeekCount(_CDB_EVENT_HANDLE* event);
