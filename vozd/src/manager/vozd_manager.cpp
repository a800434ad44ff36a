#include "vozd/src/manager/vozd_manager.h"

#include <new>

#include "arc/compress_factory.h"
#include "core/log_channel.h"
#include "core/log_stream.h"
#include "core/mem_mgr.h"
#include "core/string_manager.h"
#include "core/time_manager.h"
#include "crypto/crypt_factory.h"
#include "hash/hash_factory.h"
#include "runtime/engine_state.h"
#include "runtime/log_api.h"
#include "runtime/services.h"
#include "vozd/src/fat/fat_journal.h"
#include "vozd/src/manager/vozd_api.h"

namespace {

// Mount flag of a device that refuses writes.
constexpr uint64_t kMountReadOnly = 0x20000000;

// Driver options added to every later mount (VOZDSetMountOptions).
uint64_t g_mountOptions = 0;

}  // namespace

void VOZDSetMountOptions(uint64_t options) {
    g_mountOptions = options;
}

uint32_t VOZDTraceMaskOfLevel(uint8_t level) {
    switch (level) {
        case 1:
            return 31;
        case 2:
            return 63;
        case 3:
            return 127;
        case 4:
            return 255;
        default:
            return 15;
    }
}

CVOZDManager::CVOZDManager(VOZDDeviceTypeCallback callback) : m_callback(callback) {}

CVOZDManager* CVOZDManager::Create(VOZDDeviceTypeCallback callback) {
    auto* manager = new (std::nothrow) CVOZDManager(callback);
    if (manager == nullptr) {
        return nullptr;
    }
    if (manager->CreateServices() != api::kOk) {
        manager->ReleaseServices();
        delete manager;
        return nullptr;
    }
    return manager;
}

api::Result CVOZDManager::CreateServices() {
    const EngineTraceLevels levels = GetEngineTraceLevels();
    uint32_t mask = VOZDTraceMaskOfLevel(levels.vozd);
    m_pLog = new (std::nothrow) core::TLog("vozdapi", mask);
    if (m_pLog == nullptr) {
        return api::kErrNoMemory;
    }
    m_pLog->SetTraceLevel("vozd.*", mask);
    m_pLog->SetTraceLevel("ite", VOZDTraceMaskOfLevel(levels.ite));
    m_pLog->SetTraceLevel("cachemgm", VOZDTraceMaskOfLevel(levels.cachemgm));
    // The engine's partitioning trace receives the library's lines; without
    // that log they go nowhere.
    m_pStream = new (std::nothrow) core::TLogStreamCallback(nullptr, &vozd_trace, &vozd_error);
    if (m_pStream == nullptr) {
        return api::kErrNoMemory;
    }
    m_pLog->AddStream(m_pStream);

    auto* mm = new (std::nothrow) core::TMemMgr(static_cast<api::IBaseLog*>(m_pLog), 0);
    if (mm == nullptr) {
        return api::kErrNoMemory;
    }
    m_pMM = mm;
    m_pStrMan = api::MemNew<core::StringManager>(m_pMM, m_pMM, m_pLog);
    if (m_pStrMan == nullptr) {
        return api::kErrNoMemory;
    }
    if (core::TimeManager::Create(&m_pTime) != api::kOk || m_pTime == nullptr) {
        return api::kErrNoMemory;
    }
    m_pRegistry = core::BASE_CreateIInterface(m_pMM);
    if (m_pRegistry == nullptr) {
        return api::kErrNoMemory;
    }
    api::Result r = m_pRegistry->SaveInterface(api::kSvcLog, static_cast<api::ILog*>(m_pLog));
    if (r == api::kOk) {
        r = m_pRegistry->SaveInterface(api::kSvcMemoryManager, m_pMM);
    }
    if (r == api::kOk) {
        r = m_pRegistry->SaveInterface(api::kSvcStringManager, m_pStrMan);
    }
    if (r == api::kOk) {
        r = m_pRegistry->SaveInterface(api::kSvcTime, m_pTime);
    }
    if (r == api::kOk) {
        if (api::IFileIo* files = GetEngineFileService()) {
            r = m_pRegistry->SaveInterface(api::kSvcFileIo, files);
        }
    }
    if (r != api::kOk) {
        return r;
    }
    if (crypto::CreateCryptFactory(m_pLog, m_pMM, &m_pCrypt) != api::kOk || m_pCrypt == nullptr) {
        return api::kErrNoMemory;
    }
    r = m_pRegistry->SaveInterface(api::kSvcCryptFactory, m_pCrypt);
    if (r != api::kOk) {
        return r;
    }
    if (arc::CreateCompressFactory(m_pLog, m_pMM, &m_pCompress) != 0 || m_pCompress == nullptr) {
        return api::kErrNoMemory;
    }
    r = m_pRegistry->SaveInterface(api::kSvcCompressFactory, m_pCompress);
    if (r != api::kOk) {
        return r;
    }
    if (hash::CreateHashFactory(m_pLog, m_pMM, &m_pHash) != api::kOk || m_pHash == nullptr) {
        return api::kErrNoMemory;
    }
    return m_pRegistry->SaveInterface(api::kSvcHashFactory, m_pHash);
}

void CVOZDManager::ReleaseServices() {
    if (m_pCrypt != nullptr) {
        m_pCrypt->Destroy();
        m_pCrypt = nullptr;
    }
    if (m_pCompress != nullptr) {
        m_pCompress->Destroy();
        m_pCompress = nullptr;
    }
    if (m_pHash != nullptr) {
        m_pHash->Destroy();
        m_pHash = nullptr;
    }
    if (m_pStrMan != nullptr) {
        m_pStrMan->Destroy();
        m_pStrMan = nullptr;
    }
    if (m_pTime != nullptr) {
        m_pTime->Destroy();
        m_pTime = nullptr;
    }
    if (m_pRegistry != nullptr) {
        m_pRegistry->Destroy();
        m_pRegistry = nullptr;
    }
    if (m_pMM != nullptr) {
        // Reports its statistics (the bytes left) into the log on the way.
        m_pMM->Release();
        m_pMM = nullptr;
    }
    if (m_pLog != nullptr) {
        if (m_pStream != nullptr) {
            m_pLog->DelStream(m_pStream);
        }
        m_pLog->Release();
        m_pLog = nullptr;
    }
    delete m_pStream;
    m_pStream = nullptr;
}

void CVOZDManager::Destroy() {
    while (m_pItems != nullptr) {
        _VOZD_ITEM* item = m_pItems;
        Unlink(item);
        if (item->device != nullptr) {
            item->volume->FlushAll();
        }
        FreeVolume(item->volume);
        m_pMM->Free(item);
    }
    ReleaseServices();
    delete this;
}

void CVOZDManager::FreeVolume(VOZD::CVOZD* volume) {
    volume->Dtor();
    volume->~CVOZD();
    m_pMM->Free(volume);
}

_VOZD_ITEM* CVOZDManager::FindItem(const VOZD::CVOZD* volume) const {
    for (_VOZD_ITEM* item = m_pItems; item != nullptr; item = item->next) {
        if (volume != nullptr && item->volume == volume) {
            return item;
        }
    }
    return nullptr;
}

_VOZD_ITEM* CVOZDManager::FindDevice(const api::IDeviceRWBlock* device) const {
    for (_VOZD_ITEM* item = m_pItems; item != nullptr; item = item->next) {
        if (device != nullptr && item->device == device) {
            return item;
        }
    }
    return nullptr;
}

void CVOZDManager::Unlink(_VOZD_ITEM* item) {
    if (item->prev != nullptr) {
        item->prev->next = item->next;
    } else {
        m_pItems = item->next;
    }
    if (item->next != nullptr) {
        item->next->prev = item->prev;
    }
    item->next = item->prev = nullptr;
}

uint64_t CVOZDManager::GetRWBlockType(api::IDeviceRWBlock* device) const {
    return m_callback != nullptr ? m_callback(device) : ~uint64_t{0};
}

void* CVOZDManager::GetInterface(uint32_t id) const {
    if (m_pRegistry == nullptr) {
        return nullptr;
    }
    return id == 0 ? m_pRegistry : m_pRegistry->QueryInterface(id);
}

int CVOZDManager::FindVOZD(api::IDeviceRWBlock* device) const {
    return FindDevice(device) != nullptr ? 1 : 0;
}

_VOZD_ITEM* CVOZDManager::GetNextVOZD(_VOZD_ITEM* item) const {
    return item == nullptr ? m_pItems : item->next;
}

bool CVOZDManager::IsMounted(const VOZD::CVOZD* volume) const {
    _VOZD_ITEM* item = FindItem(volume);
    return item != nullptr && item->device != nullptr;
}

api::Result CVOZDManager::InsertVOZD(VOZD::CVOZD* volume, api::IDeviceRWBlock* device) {
    auto* item = static_cast<_VOZD_ITEM*>(m_pMM->Malloc(sizeof(_VOZD_ITEM), api::kMallocZero));
    if (item == nullptr) {
        return api::kErrNoMemory;
    }
    item->volume = volume;
    item->device = device;
    item->refs = 1;
    item->next = m_pItems;
    if (m_pItems != nullptr) {
        m_pItems->prev = item;
    }
    m_pItems = item;
    return api::kOk;
}

VOZD::CVOZD* CVOZDManager::GetVOZD(api::IDeviceRWBlock* device) {
    if (device == nullptr) {
        m_lastError = api::kErrInvalid;
        return nullptr;
    }
    if (_VOZD_ITEM* item = FindDevice(device)) {
        ++item->refs;
        m_lastError = api::kOk;
        return item->volume;
    }
    void* memory = m_pMM->Malloc(sizeof(VOZD::CVOZD), api::kMallocZero);
    if (memory == nullptr) {
        m_lastError = api::kErrNoMemory;
        return nullptr;
    }
    auto* volume = new (memory) VOZD::CVOZD(m_pMM, m_pRegistry);
    api::IDeviceRWBlock* devices[1] = {device};
    uint64_t flags = (device->IsReadOnly() ? kMountReadOnly : 0) | g_mountOptions;
    // A probe writes many trace lines: the engine logs are not flushed
    // line by line meanwhile.
    Stub_DisableFlushLogs();
    api::Result r = volume->Init(devices, 1, GetRWBlockType(device), nullptr, flags, nullptr);
    Stub_EnableFlushLogs();
    if (r == api::kOk) {
        r = InsertVOZD(volume, device);
    }
    if (r != api::kOk) {
        FreeVolume(volume);
        m_lastError = r;
        return nullptr;
    }
    m_lastError = api::kOk;
    return volume;
}

uint32_t CVOZDManager::ReleaseVOZD(VOZD::CVOZD* volume) {
    _VOZD_ITEM* item = FindItem(volume);
    if (item == nullptr || item->refs <= 0) {
        return 0xFFFFFFFF;
    }
    if (item->refs > 1) {
        return static_cast<uint32_t>(--item->refs);
    }
    Unlink(item);
    FreeVolume(item->volume);
    m_pMM->Free(item);
    return 0;
}

void CVOZDManager::DropDevice(api::IDeviceRWBlock* device) {
    _VOZD_ITEM* item = FindDevice(device);
    if (item == nullptr) {
        return;
    }
    item->volume->FlushAll();
    // The volume object stays until its holders let go: they get the
    // facade's not-mounted answers instead of a freed object.
    item->volume->Dtor();
    item->device = nullptr;
}

CVOZDFile* CVOZDManager::CreateFileObject(api::IDeviceRWBlock* device, api::Result* error) {
    m_lastError = api::kOk;
    api::Result local = 0;
    api::Result* cell = error != nullptr ? error : &local;
    if (device == nullptr) {
        m_lastError = api::kErrInvalid;
        *cell = api::kErrInvalid;
        return nullptr;
    }
    auto* file = static_cast<CVOZDFile*>(m_pMM->Malloc(sizeof(CVOZDFile), api::kMallocZero));
    if (file == nullptr) {
        m_lastError = api::kErrNoMemory;
        *cell = api::kErrNoMemory;
        return nullptr;
    }
    file->device = device;
    file->manager = this;
    file->volume = GetVOZD(device);
    file->error = file->volume != nullptr ? api::kOk : m_lastError;
    *cell = file->error;
    return file;
}

void CVOZDManager::DeleteFileObject(CVOZDFile* file) {
    if (file == nullptr) {
        return;
    }
    if (file->volume != nullptr) {
        ReleaseVOZD(file->volume);
    }
    m_pMM->Free(file);
}
