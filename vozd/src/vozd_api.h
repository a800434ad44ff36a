// Exported calls of the file-system library over the volume facade.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/api/result.h"
#include "core/api/rwblock.h"
#include "vozd/src/vozd.h"

class CVOZDManager;

// A file of the exported calls: its device, the manager and volume it was
// opened through, the facade's handle and the last error of the file.
struct CVOZDFile {
    api::IDeviceRWBlock* device;
    CVOZDManager* manager;
    VOZD::CVOZD* volume;
    VOZD::VOZDFileHandle* handle;
    uint32_t error;
};
static_assert(sizeof(CVOZDFile) == 40);

// The driver's open file object of the file, for object-based control
// codes; null for a null file or a file without an open handle.
VOZD::CFSObject* VOZDGetInternalHandleEx(CVOZDFile* file);

// A control code to the file system mounted on the device.
api::Result VOZDFsIoControl(api::IDeviceRWBlock* device, uint64_t code, const void* in,
                            size_t inLength, void* out, size_t outLength, size_t* returned);
