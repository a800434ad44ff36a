// The connection-string factory.
#include <cstring>

#include "core/api/file_io.h"
#include "core/api/log.h"
#include "core/api/string.h"
#include "core/connection_string.h"
#include "filerwblock.h"
#include "imagerwblock.h"
#include "key_values.h"
#include "log_error.h"
#include "posixrwblock.h"
#include "rwblock_manager.h"
#include "veridansnapshotrwblock.h"

namespace rwmgm {
namespace {

constexpr char kSource[] = "rwmgm";
constexpr uint32_t kNoConnection = 0xFFFFFFFF;

class RWBlockManagerImp final : public IRWBlockManager, public api::CMemBased<RWBlockManagerImp> {
public:
    RWBlockManagerImp(api::IMemoryManager* mm, api::ILog* log, api::IStringManager* strings)
        : api::CMemBased<RWBlockManagerImp>(mm), m_pLog(log), m_pStrings(strings) {}

    Result CreateRWBlock(uint32_t deviceType, uint32_t options, const char* text,
                         api::IInterface* registry, api::IDeviceRWBlock** out) override;
    Result CreateRWBlock(uint32_t options, const char* connectionString, api::IInterface* registry,
                         api::IDeviceRWBlock** out) override;
    Result CreateRWBlock(uint32_t, const char*, api::IInterface*, api::IDeviceRWBlock*,
                         api::IDeviceRWBlock**) override {
        return api::kErrNotSupported;  // wrapping belongs to the option layer
    }
    Result Init(const char* connectionString, api::IInterface* registry) override;
    void Destroy() override;

private:
    ~RWBlockManagerImp() = default;

    bool Is(const char* value, const char* text) const {
        return value != nullptr && m_pStrings->strcmp(api::kStrUtf8, value, text) == 0;
    }
    Result Fail(int line, const char* text) {
        return LogError(m_pLog, api::kErrInvalid, kSource, line, "%s", text);
    }
    // Runs a new device's Init; a device that fails it is destroyed.
    template <class Device, class InitFn>
    Result Make(api::IMemoryManager* mm, api::IInterface* registry, const char* noMemory,
                InitFn init, api::IDeviceRWBlock** out) {
        Device* device = api::MemNew<Device>(mm, mm, registry);
        if (device == nullptr) {
            return LogError(m_pLog, api::kErrNoMemory, kSource, __LINE__, "%s", noMemory);
        }
        Result r = init(device);
        if (r != api::kOk) {
            device->Destroy();
            return r;
        }
        *out = device;
        return api::kOk;
    }
    Result MakeDisk(api::IMemoryManager* mm, api::IInterface* registry, const char* number,
                    uint32_t options, api::IDeviceRWBlock** out);

    api::ILog* m_pLog;
    api::IStringManager* m_pStrings;
    api::IFileIo* m_pFiles = nullptr;  // kept for the share's release
    uint32_t m_connection = kNoConnection;
    bool m_force = true;
    bool m_release = false;
};

Result RWBlockManagerImp::Init(const char* connectionString, api::IInterface* registry) {
    if (connectionString == nullptr || registry == nullptr) {
        return api::kErrInvalid;
    }
    auto* log = registry->Query<api::ILog>(api::kSvcLog);
    auto* mm = registry->Query<api::IMemoryManager>(api::kSvcMemoryManager);
    if (log == nullptr || registry->QueryInterface(api::kSvcStringManager) == nullptr ||
        mm == nullptr) {
        return LogError(log, api::kErrInvalid, kSource, __LINE__);
    }
    core::IArgList* list = nullptr;
    Result r = static_cast<Result>(core::CreateArgList(log, mm, connectionString, &list));
    if (r != api::kOk) {
        return r;
    }
    const char* share = list->GetArg("uncshare");
    auto* files = registry->Query<api::IFileIo>(api::kSvcFileIo);
    if (share == nullptr || files == nullptr) {
        list->Release();
        return api::kOk;
    }
    const char* user = list->GetArg("uncusername");
    const char* password = list->GetArg("uncpassword");
    if (user == nullptr || password == nullptr) {
        if (user == nullptr) {
            LogError(log, api::kErrInvalid, kSource, __LINE__, "UNC username not set");
        }
        if (password == nullptr) {
            LogError(log, api::kErrInvalid, kSource, __LINE__, "UNC password not set");
        }
        list->Release();
        return api::kErrInvalid;
    }
    log->Trace(kTraceMask, kTraceIndent, "Try to authorization: share '%s', user '%s'", share,
               user);
    uint32_t connection = kNoConnection;
    r = files->AddNetConnection(share, user, password, &connection);
    if (r == api::kOk) {
        const char* release = list->GetArg("uncrelease");
        if (Is(release, "force") || Is(release, "lazy")) {
            m_force = Is(release, "force");
            m_pFiles = files;
            m_connection = connection;
            m_release = true;
        }
        log->Trace(kTraceMask, kTraceIndent,
                   "The Shared folder connection was opened. Closure flag is '%s'",
                   m_force ? "force" : "lazy");
    } else {
        LogError(log, r, kSource, __LINE__, "Authorization error: share '%s', user '%s'", share,
                 user);
    }
    list->Release();
    return r;
}

void RWBlockManagerImp::Destroy() {
    if (m_release && m_pFiles != nullptr) {
        Result r = m_pFiles->RemoveNetConnection(m_connection, m_force);
        if (m_pLog != nullptr) {
            if (r != api::kOk) {
                m_pLog->Trace(kTraceMask, kTraceIndent,
                              "Remove shared folder connection. Unexpected error");
            } else {
                m_pLog->Trace(kTraceMask, kTraceIndent,
                              "The Shared folder connection was removed successfuly. Closure "
                              "flag is '%s'",
                              m_force ? "force" : "lazy");
            }
        }
    }
    delete this;
}

Result RWBlockManagerImp::MakeDisk(api::IMemoryManager* mm, api::IInterface* registry,
                                   const char* number, uint32_t options,
                                   api::IDeviceRWBlock** out) {
    uint64_t disk = 0;
    // "disknum=x" must not open disk 0.
    if (!ReadNumber(number, 10, 4, &disk)) {
        return LogError(m_pLog, api::kErrInvalid, kSource, __LINE__,
                        "An incorrect value of 'disknum' key: %s.", number);
    }
    return Make<PosixRWBlock>(
        mm, registry, "Cannot create PosixRWBlock object.",
        [&](PosixRWBlock* d) { return d->Init(static_cast<uint32_t>(disk), options); }, out);
}

Result RWBlockManagerImp::CreateRWBlock(uint32_t options, const char* connectionString,
                                        api::IInterface* registry, api::IDeviceRWBlock** out) {
    if (connectionString == nullptr || registry == nullptr || out == nullptr) {
        return api::kErrInvalid;
    }
    *out = nullptr;
    auto* mm = registry->Query<api::IMemoryManager>(api::kSvcMemoryManager);
    if (mm == nullptr || registry->QueryInterface(api::kSvcStringManager) == nullptr) {
        return LogError(m_pLog, api::kErrInvalid, kSource, __LINE__);
    }
    core::IArgList* list = nullptr;
    Result r = static_cast<Result>(core::CreateArgList(m_pLog, mm, connectionString, &list));
    if (r != api::kOk) {
        return r;
    }
    const bool create = (options & kOptCreate) != 0;
    const char* type = list->GetArg("devtype");
    if (type == nullptr) {
        r = Fail(__LINE__, "Key 'devtype' not found in ConnectionString.");
    } else if (Is(type, "file")) {
        r = Make<FileRWBlock>(
            mm, registry, "Cannot create FileRWBlock object.",
            [&](FileRWBlock* d) { return d->Init(registry, connectionString, options, false); },
            out);
    } else if (Is(type, "container")) {
        r = Make<ImageRWBlock>(
            mm, registry, "Cannot create ImageRWBlock object.",
            [&](ImageRWBlock* d) { return d->Init(registry, connectionString, options); }, out);
    } else if (Is(type, "disk")) {
        const char* number = list->GetArg("disknum");
        if (create) {
            r = Fail(__LINE__, "Create operation not supported for 'bio' rwblock.");
        } else if (number == nullptr) {
            r = Fail(__LINE__, "Key 'disknum' not found in ConnectionString.");
        } else {
            r = MakeDisk(mm, registry, number, options, out);
        }
    } else if (Is(type, "device")) {
        const char* path = list->GetArg("path");
        if (create) {
            r = Fail(__LINE__, "Create operation not supported for 'device' rwblock.");
        } else if (path == nullptr) {
            r = Fail(__LINE__, "Key 'path' not found in ConnectionString.");
        } else {
            r = Make<PosixRWBlock>(
                mm, registry, "Cannot create DeviceRWBlock object.",
                [&](PosixRWBlock* d) { return d->Init(path, options); }, out);
        }
    } else if (Is(type, "veridan_snapshot")) {
        const char* id = list->GetArg("snapshotid");
        const char* offset = list->GetArg("offset");
        const char* size = list->GetArg("size");
        uint64_t idValue = 0, offsetValue = 0, sizeValue = 0;
        if (create) {
            r = Fail(__LINE__, "Create operation not supported for 'veridan_snapshot' rwblock.");
        } else if (id == nullptr) {
            r = Fail(__LINE__, "snapshot id is not set");
        } else if (offset == nullptr) {
            r = Fail(__LINE__, "snapshot extent offset is not set");
        } else if (size == nullptr) {
            r = Fail(__LINE__, "snapshot extent size is not set");
        } else if (!ReadNumber(id, 10, 8, &idValue) || !ReadNumber(offset, 10, 8, &offsetValue) ||
                   !ReadNumber(size, 10, 8, &sizeValue)) {
            r = Fail(__LINE__, "An incorrect value of a snapshot key.");
        } else {
            r = CreateVeridanSnapshotRWBlock(static_cast<uint32_t>(idValue), offsetValue, sizeValue,
                                             registry, out);
            if (r != api::kOk) {
                LogError(m_pLog, r, kSource, __LINE__, "Cannot create VeridanSnapshotRWBlock");
            }
        }
    } else {
        r = Fail(__LINE__, "An incorrect value 'devtype' key.");
    }
    list->Release();
    return r;
}

Result RWBlockManagerImp::CreateRWBlock(uint32_t deviceType, uint32_t options, const char* text,
                                        api::IInterface* registry, api::IDeviceRWBlock** out) {
    if (text == nullptr || registry == nullptr || out == nullptr) {
        return api::kErrInvalid;
    }
    *out = nullptr;
    auto* mm = registry->Query<api::IMemoryManager>(api::kSvcMemoryManager);
    if (mm == nullptr) {
        return LogError(m_pLog, api::kErrInvalid, kSource, __LINE__);
    }
    const bool create = (options & kOptCreate) != 0;
    switch (deviceType) {
        case kDevFile:
            return Make<FileRWBlock>(
                mm, registry, "Cannot create FileRWBlock object.",
                [&](FileRWBlock* d) { return d->Init(registry, text, options, true); }, out);
        case kDevContainer:
            return Make<ImageRWBlock>(
                mm, registry, "Cannot create ImageRWBlock object.",
                [&](ImageRWBlock* d) { return d->Init(registry, text, options); }, out);
        case kDevDevice:
            if (create) {
                return Fail(__LINE__, "Create operation not supported for 'device' rwblock.");
            }
            return Make<PosixRWBlock>(
                mm, registry, "Cannot create DeviceRWBlock object.",
                [&](PosixRWBlock* d) { return d->Init(text, options); }, out);
        case kDevDisk:
            if (create) {
                return Fail(__LINE__, "Create operation not supported for 'bio' rwblock.");
            }
            return MakeDisk(mm, registry, text, options, out);
        default:
            return Fail(__LINE__, "An incorrect DeviceType value.");
    }
}

}  // namespace

Result CreateRWBlockManager(api::IInterface* registry, IRWBlockManager** out) {
    if (registry == nullptr || out == nullptr) {
        return api::kErrInvalid;
    }
    auto* mm = registry->Query<api::IMemoryManager>(api::kSvcMemoryManager);
    auto* strings = registry->Query<api::IStringManager>(api::kSvcStringManager);
    if (mm == nullptr || strings == nullptr) {
        return api::kErrInvalid;
    }
    *out =
        api::MemNew<RWBlockManagerImp>(mm, mm, registry->Query<api::ILog>(api::kSvcLog), strings);
    return *out != nullptr ? api::kOk : api::kErrNoMemory;
}

}  // namespace rwmgm
