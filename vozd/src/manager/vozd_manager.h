// The volume manager behind the exported calls: one counted mount per block
// device, and the services (memory, strings, time, log, factories) that the
// mounted volumes, the drivers and the copy engine find in its registry.
#pragma once

#include <cstdint>

#include "core/api/interface.h"
#include "core/api/memory.h"
#include "core/api/result.h"
#include "core/api/rwblock.h"
#include "core/api/string.h"
#include "core/api/time.h"
#include "vozd/src/facade/vozd.h"
#include "vozd/src/manager/vozd_api.h"

namespace core {
class TLog;
class TLogStreamCallback;
}  // namespace core

namespace api {
class ICryptFactory;
class ICompressFactory;
class IHashFactory;
}  // namespace api

// One mounted volume.
struct _VOZD_ITEM {
    VOZD::CVOZD* volume;
    // Null once the device went away: the volume is unmounted then and only
    // waits for its last references, and no lookup finds it any more.
    api::IDeviceRWBlock* device;
    _VOZD_ITEM* next;
    _VOZD_ITEM* prev;
    int32_t refs;
};

// The trace mask of a settings level byte: 1 to 4 give 31, 63, 127, 255,
// anything else 15.
uint32_t VOZDTraceMaskOfLevel(uint8_t level);

class CVOZDManager {
public:
    // Null when one of the services cannot be created.
    static CVOZDManager* Create(VOZDDeviceTypeCallback callback);
    // Flushes and unmounts every volume, then releases the services.
    void Destroy();

    CVOZDManager(const CVOZDManager&) = delete;
    CVOZDManager& operator=(const CVOZDManager&) = delete;

    // The device's volume with one more reference, mounted when it is not;
    // null on failure, the code in GetLastError.
    VOZD::CVOZD* GetVOZD(api::IDeviceRWBlock* device);
    // The references left (0: unmounted), 0xFFFFFFFF for an unknown volume.
    uint32_t ReleaseVOZD(VOZD::CVOZD* volume);
    api::Result InsertVOZD(VOZD::CVOZD* volume, api::IDeviceRWBlock* device);
    // 1 when a volume is mounted on the device, else 0.
    int FindVOZD(api::IDeviceRWBlock* device) const;
    // The item after `item`, the first for null.
    _VOZD_ITEM* GetNextVOZD(_VOZD_ITEM* item) const;
    uint64_t GetRWBlockType(api::IDeviceRWBlock* device) const;
    void* GetInterface(uint32_t id) const;
    // Flushes and unmounts the device's volume whatever references are left;
    // the references still held then see an unmounted volume.
    void DropDevice(api::IDeviceRWBlock* device);
    // False for a volume that was dropped with its device (or is unknown).
    bool IsMounted(const VOZD::CVOZD* volume) const;

    // A file object over the device's volume; null only for a null device or
    // no memory. The file's error (also in *error) is the mount's result.
    CVOZDFile* CreateFileObject(api::IDeviceRWBlock* device, api::Result* error);
    // Releases the file's volume reference and frees it.
    void DeleteFileObject(CVOZDFile* file);

    api::Result GetLastError() const { return m_lastError; }
    api::IMemoryManager* GetMemMgr() const { return m_pMM; }
    api::IStringManager* GetStringManager() const { return m_pStrMan; }
    api::IInterface* GetRegistry() const { return m_pRegistry; }

private:
    explicit CVOZDManager(VOZDDeviceTypeCallback callback);
    ~CVOZDManager() = default;
    api::Result CreateServices();
    void ReleaseServices();
    _VOZD_ITEM* FindItem(const VOZD::CVOZD* volume) const;
    _VOZD_ITEM* FindDevice(const api::IDeviceRWBlock* device) const;
    void Unlink(_VOZD_ITEM* item);
    void FreeVolume(VOZD::CVOZD* volume);

    _VOZD_ITEM* m_pItems = nullptr;
    VOZDDeviceTypeCallback m_callback = nullptr;
    api::Result m_lastError = 0;
    api::IMemoryManager* m_pMM = nullptr;
    api::IStringManager* m_pStrMan = nullptr;
    api::ITime* m_pTime = nullptr;
    api::ICryptFactory* m_pCrypt = nullptr;
    api::ICompressFactory* m_pCompress = nullptr;
    api::IHashFactory* m_pHash = nullptr;
    api::IInterface* m_pRegistry = nullptr;
    core::TLog* m_pLog = nullptr;
    core::TLogStreamCallback* m_pStream = nullptr;
};

// The library's manager, created on first use by the exported calls; null
// when it cannot be created.
CVOZDManager* VOZDManager();
// The manager if it exists, without creating it.
CVOZDManager* VOZDExistingManager();
