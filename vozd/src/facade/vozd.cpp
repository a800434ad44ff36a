#include "vozd/src/facade/vozd.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/api/result.h"
#include "vozd/src/facade/fs_types.h"
#include "vozd/src/fs_helpers.h"

namespace VOZD {

CVOZD::CVOZD(api::IBaseMemoryManager* mm, api::IInterface* registry)
    : m_pMM(mm), m_pServicesMM(mm) {
    if (registry != nullptr) {
        m_pStrMan = registry->Query<api::IStringManager>(api::kSvcStringManager);
        m_pMessage = registry->Query<api::IMessage>(api::kSvcMessage);
        m_pTime = registry->Query<api::ITime>(api::kSvcTime);
        m_pLog = registry->Query<api::ILog>(api::kSvcLog);
    }
}

CVOZD::CVOZD(api::IBaseMemoryManager* mm, const UInterface& services)
    : m_pMM(mm),
      m_pServicesMM(services.mm),
      m_pStrMan(services.strings),
      m_pLog(services.log),
      m_pMessage(services.message),
      m_pTime(services.time) {}

void CVOZD::Trace(const char* format, ...) {
    if (m_pLog == nullptr) {
        return;
    }
    char line[256];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    m_pLog->Trace(api::kLogWarning, 0, "%s", line);
}

void CVOZD::ReleaseTypeLog() {
    if (m_pTypeLog != nullptr) {
        m_pTypeLog->Release();
        m_pTypeLog = nullptr;
    }
}

Result CVOZD::PreInit(const PreInitParams* params) {
    if (params == nullptr) {
        return api::kErrInvalid;
    }
    // The caller's list may be the one stored here: copy before freeing.
    uint8_t** source = params->strings;
    uint32_t count = params->count;
    uint8_t** copy = nullptr;
    if (source != nullptr && count != 0) {
        copy = static_cast<uint8_t**>(m_pMM->Malloc(sizeof(uint8_t*) * count, api::kMallocZero));
        if (copy == nullptr) {
            return api::kErrNoMemory;
        }
        for (uint32_t i = 0; i < count; ++i) {
            if (source[i] == nullptr) {
                continue;
            }
            size_t length = m_pStrMan != nullptr
                                ? static_cast<size_t>(m_pStrMan->strlen(kNameUtf8, source[i]))
                                : std::strlen(reinterpret_cast<const char*>(source[i]));
            copy[i] = static_cast<uint8_t*>(m_pMM->Malloc(length + 1, uint32_t{0}));
            if (copy[i] == nullptr) {
                for (uint32_t j = 0; j < i; ++j) {
                    m_pMM->Free(copy[j]);
                }
                m_pMM->Free(copy);
                return api::kErrNoMemory;
            }
            m_pMM->Memcpy(copy[i], source[i], length + 1);
        }
    }
    m_preInit.targetType = params->targetType;
    m_preInit.options = params->options;
    m_preInit.value = params->value;
    FreePasswordsList();
    m_preInit.count = count;
    m_preInit.strings = copy;
    return api::kOk;
}

void CVOZD::FreePasswordsList() {
    if (m_preInit.strings != nullptr) {
        for (uint32_t i = 0; i < m_preInit.count; ++i) {
            m_pMM->Free(m_preInit.strings[i]);
        }
        m_pMM->Free(m_preInit.strings);
    }
    m_preInit.strings = nullptr;
    m_preInit.count = 0;
}

Result CVOZD::Init(api::IDeviceRWBlock** devices, uint32_t count, uint64_t mask, uint64_t* typeOut,
                   uint64_t flags, uint64_t* status) {
    if (m_pTime == nullptr || devices == nullptr || m_pStrMan == nullptr) {
        return api::kErrInvalid;
    }
    return InitCommon(mask, devices, count, m_pTime, m_pLog, typeOut, flags, status);
}

Result CVOZD::InitCommon(uint64_t mask, api::IDeviceRWBlock** devices, uint32_t count,
                         api::ITime* time, api::ILog* log, uint64_t* typeOut, uint64_t flags,
                         uint64_t* status) {
    // A driver still attached (mounted, or kept after a PreInit refusal)
    // would be lost: the owner unmounts with Dtor first.
    if (m_pFs != nullptr || devices == nullptr || m_pMM == nullptr) {
        return api::kErrInvalid;
    }
    if (m_ppDevices != nullptr) {
        m_pMM->Free(m_ppDevices);
        m_ppDevices = nullptr;
        m_nDevices = 0;
    }
    size_t bytes = sizeof(api::IDeviceRWBlock*) * (count != 0 ? count : 1);
    m_ppDevices = static_cast<api::IDeviceRWBlock**>(m_pMM->Malloc(bytes, api::kMallocZero));
    if (m_ppDevices == nullptr) {
        return api::kErrNoMemory;
    }
    m_pMM->Memcpy(m_ppDevices, devices, sizeof(api::IDeviceRWBlock*) * count);
    m_nDevices = count;
    ClearRefusal();

    for (uint64_t bit = 1; bit != 0; bit <<= 1) {
        if ((mask & bit) == 0) {
            continue;
        }
        FsFactory factory = GetFsFactory(bit);
        if (factory == nullptr) {
            continue;
        }
        if (typeOut != nullptr) {
            *typeOut = bit;
        }
        api::IBaseLog* driverLog = log;
        if (log != nullptr) {
            ReleaseTypeLog();
            api::ILog* channel = nullptr;
            if (log->CreateLog(GetFsLogName(bit), &channel) == 0 && channel != nullptr) {
                m_pTypeLog = channel;
                driverLog = channel;
            }
        }
        CFileSystem* fs = factory(m_pMM, m_pStrMan, time, driverLog);
        if (fs == nullptr) {
            return api::kErrNoMemory;
        }
        m_pFs = fs;
        if (m_preInit.targetType == bit) {
            Result r = fs->PreInit(&m_preInit);
            if (r != api::kOk) {
                return r;
            }
        }
        Result r = fs->Init(m_ppDevices, m_nDevices, flags, status);
        if (r == api::kOk) {
            CDir* root = fs->GetRoot();
            if (root == nullptr) {
                r = api::kErrNoRoot;
            } else {
                root->AddOpen();
                CDir* resolved = nullptr;
                r = ParsePath(kNameUtf8, "/", &resolved, false, nullptr, 0, nullptr);
                if (r == api::kOk) {
                    // The driver's own current directory holds no counts of
                    // the facade; the resolved root's chain replaces it.
                    fs->SetCurrentDir(resolved);
                    // A driver before this one may have refused its own
                    // volume: that is no refusal of this one.
                    ClearRefusal();
                    return api::kOk;
                }
                root->ReleaseOpen();
            }
        }
        fs->Destroy();
        m_pFs = nullptr;
        if (r != api::kErrNotRecognised) {
            return r;
        }
    }
    if (typeOut != nullptr) {
        *typeOut = 0;
    }
    return api::kErrNotRecognised;
}

Result CVOZD::CloseDir(CDir* dir) {
    if (dir == nullptr) {
        return api::kErrInvalid;
    }
    if (m_pFs == nullptr) {
        return api::kErrNotMounted;
    }
    CDir* root = m_pFs->GetRoot();
    if (root == nullptr) {
        return api::kErrNoRoot;
    }
    // Check the chain first, so that a detached directory changes no count.
    for (CDir* walk = dir; walk != root;) {
        CDir* parent = walk->GetParent();
        if (parent == nullptr || parent == walk) {
            return api::kErrNotConnected;
        }
        walk = parent;
    }
    Result result = api::kOk;
    bool belowClosed = true;
    CDir* walk = dir;
    while (walk != root) {
        CDir* parent = walk->GetParent();
        int32_t count = walk->GetOpenCount();
        if (count > 0) {
            count = walk->ReleaseOpen();
        }
        if (count <= 0) {
            if (belowClosed) {
                Result r = parent->CloseDir(walk);
                if (r != api::kOk) {
                    Trace("Error: No File System Integrity!");
                    result = r;
                }
            } else {
                Trace("Error: No File System Integrity!");
                result = api::kErrInconsistent;
            }
        } else {
            belowClosed = false;
        }
        walk = parent;
    }
    if (root->GetOpenCount() > 0) {
        root->ReleaseOpen();
    }
    if (root->GetOpenCount() <= 0) {
        Trace("Error: Root is zero!");
        return api::kErrInconsistent;
    }
    return result;
}

Result CVOZD::Attach(CFileSystem* fs) {
    if (fs == nullptr || m_pFs != nullptr || fs->GetRoot() == nullptr)
        return api::kErrInvalid;
    m_pLenderDir = fs->GetCurrentDir();
    m_pFs = fs;
    m_attached = true;
    CDir* resolved = nullptr;
    Result r = ParsePath(kNameUtf8, "/", &resolved, false, nullptr, 0, nullptr);
    if (r != api::kOk) {
        fs->SetCurrentDir(m_pLenderDir);
        m_pFs = nullptr;
        m_attached = false;
        return r;
    }
    fs->SetCurrentDir(resolved);
    return api::kOk;
}

void CVOZD::Detach() {
    if (!m_attached)
        return;
    while (m_pSearches != nullptr)
        CloseSearch(m_pSearches);
    while (m_pFiles != nullptr) {
        VOZDFileHandle* handle = m_pFiles;
        CFile* file = handle->file;
        UnlinkHandle(handle);
        m_pMM->Free(handle);
        if (file != nullptr)
            ReleaseFile(file);
    }
    if (CDir* current = m_pFs->GetCurrentDir(); current != nullptr)
        CloseDir(current);
    m_pFs->SetCurrentDir(m_pLenderDir);
    m_pLenderDir = nullptr;
    m_pFs = nullptr;
    m_attached = false;
}

void CVOZD::Dtor() {
    Detach();
    while (m_pSearches != nullptr) {
        CloseSearch(m_pSearches);
    }
    while (m_pFiles != nullptr) {
        VOZDFileHandle* handle = m_pFiles;
        CFile* file = handle->file;
        UnlinkHandle(handle);
        m_pMM->Free(handle);
        if (file != nullptr && file->GetParent() == nullptr) {
            file->Flush(true);  // detached: no list would ever close it
        } else if (file != nullptr) {
            ReleaseFile(file);
        }
    }
    if (m_pFs != nullptr) {
        m_pFs->Flush(false);
        CDir* root = m_pFs->GetRoot();
        if (root != nullptr) {
            CDir* current = m_pFs->GetCurrentDir();
            if (current != nullptr && current != root) {
                CloseDir(current);
            } else if (current == root) {
                root->ReleaseOpen();
            }
            m_pFs->SetCurrentDir(nullptr);
            if (root->GetOpenCount() != 1) {
                Trace("Error: Refference counter of Root Directory is %d!", root->GetOpenCount());
            }
            root->ReleaseOpen();
        }
        m_pFs->Destroy();
        m_pFs = nullptr;
    }
    ReleaseTypeLog();
    if (m_ppDevices != nullptr) {
        m_pMM->Free(m_ppDevices);
        m_ppDevices = nullptr;
    }
    m_nDevices = 0;
    FreePasswordsList();
}

const char* CVOZD::GetFsLogName(uint64_t bit) {
    return GetFsChannel(bit);
}

const char* GetFsName(uint64_t bit) {
    const FsTypeEntry* entry = FindFsType(bit);
    return entry != nullptr ? entry->name : nullptr;
}

Result CVOZD::GetVolumeInfo(uint64_t* freeClusters, uint64_t* totalClusters,
                            uint32_t* bytesPerCluster, void* serial, uint32_t serialSize,
                            uint32_t* serialLength, uint8_t labelKind, void* label,
                            uint32_t labelSize, VolumeState* state, uint32_t* bytesPerSector) {
    if (m_pFs == nullptr) {
        return api::kErrInvalid;
    }
    return m_pFs->GetVolumeInfo(freeClusters, totalClusters, bytesPerCluster, serial, serialSize,
                                serialLength, labelKind, label, labelSize, state, bytesPerSector);
}

Result CVOZD::GetVolumeState(VolumeState* state) {
    if (m_pFs == nullptr || state == nullptr) {
        return api::kErrInvalid;
    }
    return m_pFs->GetVolumeInfo(nullptr, nullptr, nullptr, nullptr, 0, nullptr, kNameUtf8, nullptr,
                                0, state, nullptr);
}

Result CVOZD::SetVolumeInfo(const void* serial, uint32_t serialLength, uint8_t labelKind,
                            const void* label, VolumeState state) {
    if (m_pFs == nullptr) {
        return api::kErrInvalid;
    }
    return m_pFs->SetVolumeInfo(serial, serialLength, labelKind, label, state);
}

Result CVOZD::FsIoControl(uint64_t code, const void* in, size_t inLength, void* out,
                          size_t outLength, size_t* returned) {
    if (returned != nullptr) {
        *returned = 0;
    }
    if (m_pFs == nullptr) {
        return api::kErrInvalid;
    }
    return m_pFs->IoControl(code, in, inLength, out, outLength, returned);
}

}  // namespace VOZD
