// Block devices made from a description: a connection string whose key
// "devtype" names the kind of device, or a device-type number with one text.
// Whoever receives a device owns it and releases it with Destroy().
#pragma once

#include <cstdint>

#include "core/api/interface.h"
#include "core/api/rwblock.h"

namespace rwmgm {

using api::Result;

// Options of CreateRWBlock.
inline constexpr uint32_t kOptCreate = 0x1;  // make a new file or image
inline constexpr uint32_t kOptReadOnly = 0x2;
inline constexpr uint32_t kOptCached = 0x4;     // the option layer's
inline constexpr uint32_t kOptProtected = 0x8;  // the option layer's

// Device-type numbers of the numbered form.
enum DeviceType : uint32_t {
    kDevFile = 1,       // text: the file path
    kDevContainer = 2,  // text: a connection string of an image
    kDevDevice = 3,     // text: a device path
    kDevDisk = 4,       // text: a disk number in decimal
    kDevRam = 6,        // text: a connection string (option layer)
};

class IRWBlockManager {
public:
    virtual Result CreateRWBlock(uint32_t deviceType, uint32_t options, const char* text,
                                 api::IInterface* registry, api::IDeviceRWBlock** out) = 0;
    virtual Result CreateRWBlock(uint32_t options, const char* connectionString,
                                 api::IInterface* registry, api::IDeviceRWBlock** out) = 0;
    // A device made over `device`, which stays the caller's.
    virtual Result CreateRWBlock(uint32_t options, const char* connectionString,
                                 api::IInterface* registry, api::IDeviceRWBlock* device,
                                 api::IDeviceRWBlock** out) = 0;
    // Logs on to the network share the string names ("uncshare" and friends).
    virtual Result Init(const char* connectionString, api::IInterface* registry) = 0;
    virtual void Destroy() = 0;

protected:
    ~IRWBlockManager() = default;
};

// The connection-string factory. Needs the registry's memory manager and
// string manager.
Result CreateRWBlockManager(api::IInterface* registry, IRWBlockManager** out);

}  // namespace rwmgm
