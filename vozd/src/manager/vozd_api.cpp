#include "vozd/src/manager/vozd_api.h"

#include <cstring>

#include "runtime/services.h"
#include "vozd/src/facade/fs_types.h"
#include "vozd/src/fs_ioctl.h"
#include "vozd/src/manager/vozd_manager.h"

namespace {

// Process-wide: the engine calls the library from its one engine thread.
CVOZDManager* g_manager = nullptr;
uint32_t g_references = 0;
api::Result g_lastError = 0;

constexpr uint8_t kUtf8 = VOZD::kNameUtf8;
constexpr size_t kCopyStep = 1024;

// One mount of a device for the length of a call.
class Mount {
public:
    explicit Mount(api::IDeviceRWBlock* device) : m_manager(VOZDManager()) {
        if (m_manager == nullptr) {
            m_result = api::kErrNoMemory;
        } else if (device == nullptr) {
            m_result = api::kErrInvalid;
        } else {
            m_volume = m_manager->GetVOZD(device);
            m_result = m_volume != nullptr ? api::kOk : m_manager->GetLastError();
        }
    }
    ~Mount() {
        if (m_volume != nullptr) {
            m_manager->ReleaseVOZD(m_volume);
        }
    }
    Mount(const Mount&) = delete;
    Mount& operator=(const Mount&) = delete;

    api::Result Result() const { return m_result; }
    VOZD::CVOZD* operator->() const { return m_volume; }
    VOZD::CVOZD* Volume() const { return m_volume; }
    // The reference goes to a handle that outlives the call.
    VOZD::CVOZD* Keep() {
        VOZD::CVOZD* volume = m_volume;
        m_volume = nullptr;
        return volume;
    }

private:
    CVOZDManager* m_manager;
    VOZD::CVOZD* m_volume = nullptr;
    api::Result m_result = api::kOk;
};

api::Result CheckFile(const CVOZDFile* file) {
    if (file == nullptr) {
        return api::kErrInvalid;
    }
    return file->volume != nullptr ? api::kOk : api::kErrNotMounted;
}

// Runs a path call and flushes the volume after a success.
template <class Call>
api::Result PathCall(api::IDeviceRWBlock* device, const char* path, Call call) {
    if (path == nullptr) {
        return api::kErrInvalid;
    }
    Mount volume(device);
    if (volume.Result() != api::kOk) {
        return volume.Result();
    }
    api::Result r = call(volume.Volume());
    if (r == api::kOk) {
        r = volume->FlushAll();
    }
    return r;
}

// Names of another kind become UTF-8; a failed conversion leaves a name as
// it was.
void ConvertName(api::IBaseStringManager* strings, uint8_t* name, uint16_t* length, uint8_t* kind,
                 size_t field, size_t keep) {
    if (*length == 0 || (*kind & VOZD::kNameKindMask) == kUtf8) {
        return;
    }
    uint8_t buffer[1024] = {};
    uint64_t converted = 0;
    if (strings->Convert(*kind, name, *length, kUtf8, buffer, sizeof(buffer) - 1, &converted) !=
        api::kOk) {
        return;
    }
    size_t n = converted < keep ? static_cast<size_t>(converted) : keep;
    std::memset(name, 0, field);
    std::memcpy(name, buffer, n);
    *kind = kUtf8;
    *length = static_cast<uint16_t>(n);
}

void ConvertFileInfo(api::IBaseStringManager* strings, VOZD::FileInfo* info) {
    if (strings == nullptr) {
        return;
    }
    ConvertName(strings, info->name, &info->nameLength, &info->nameKind, sizeof(info->name), 512);
    ConvertName(strings, info->altName, &info->altNameLength, &info->altNameKind,
                sizeof(info->altName), 24);
}

// The search mask: the text after the path's last "/".
const char* MaskOf(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

// Converts entries and skips those the mask does not match, starting with
// the entry in *info.
api::Result MatchEntries(VOZD::CVOZD* volume, VOZD::VOZDSearchHandle* search, const char* mask,
                         VOZD::FileInfo* info) {
    api::IStringManager* strings = VOZDManager()->GetStringManager();
    for (;;) {
        ConvertFileInfo(strings, info);
        if (strings->MatchMask(kUtf8, info->name, info->nameLength, mask, false) == 0) {
            return api::kOk;
        }
        api::Result r = volume->FindNext(search, info);
        if (r != api::kOk) {
            return r;
        }
    }
}

api::Result OpenFileObject(CVOZDFile* file, const char* path, const char* mode) {
    CVOZDManager* manager = file->manager;
    if (file->volume == nullptr || manager == nullptr || manager->GetRegistry() == nullptr ||
        manager->GetStringManager() == nullptr) {
        return api::kErrNotMounted;
    }
    bool append = std::strchr(mode, 'a') != nullptr;
    uint32_t flags = 0;
    if (std::strchr(mode, 'w') != nullptr) {
        flags = VOZD::kOpenCreate | VOZD::kOpenTruncate;
    } else if (append) {
        flags = VOZD::kOpenCreate;
    }
    api::Result r = file->volume->Open(&file->handle, kUtf8, path, flags);
    if (r == api::kOk && append) {
        r = file->volume->Seek(file->handle, 0, VOZD::kSeekEnd);
        if (r != api::kOk) {
            file->volume->Close(file->handle);
            file->handle = nullptr;
        }
    }
    return r;
}

// Copies the rest of the source to the target's position. A read that
// gives fewer bytes than asked ends the copy only at the end of the source;
// before it, the copy goes on while reads make progress, and a read that
// gives nothing is an error.
api::Result CopyData(CVOZDFile* source, CVOZDFile* target) {
    uint8_t buffer[kCopyStep];
    for (;;) {
        size_t got = 0;
        api::Result r = VOZDReadFile(source, buffer, sizeof(buffer), &got);
        if (r != api::kOk) {
            return r;
        }
        if (got != 0) {
            size_t put = 0;
            r = VOZDWriteFile(target, buffer, got, &put);
            if (r != api::kOk) {
                return r;
            }
            if (put != got) {
                return api::kErrWrite;
            }
        }
        if (got < sizeof(buffer)) {
            uint64_t position = 0;
            uint64_t size = 0;
            r = VOZDGetFilePointer(source, &position);
            if (r == api::kOk) {
                r = VOZDGetFileSize(source, &size);
            }
            if (r != api::kOk) {
                return r;
            }
            if (position >= size) {
                return api::kOk;
            }
            if (got == 0) {
                return api::kErrRead;
            }
        }
    }
}

api::Result CloseFileObject(CVOZDFile* file, bool always, bool* stillOpen = nullptr);

api::Result Transfer(api::IDeviceRWBlock* device, const char* sourcePath, const char* targetPath,
                     const char* targetMode, bool targetFirst) {
    if (device == nullptr || sourcePath == nullptr || targetPath == nullptr) {
        return api::kErrInvalid;
    }
    CVOZDFile* source = nullptr;
    CVOZDFile* target = nullptr;
    if (targetFirst) {
        target = VOZDOpenFile(device, targetPath, targetMode);
        if (target == nullptr) {
            return VOZDGetLastError();
        }
        source = VOZDOpenFile(device, sourcePath, "rb");
    } else {
        source = VOZDOpenFile(device, sourcePath, "rb");
        if (source == nullptr) {
            return VOZDGetLastError();
        }
        target = VOZDOpenFile(device, targetPath, targetMode);
    }
    api::Result r = VOZDGetLastError();
    if (source != nullptr && target != nullptr) {
        r = CopyData(source, target);
    }
    api::Result closeTarget = target != nullptr ? CloseFileObject(target, true) : api::kOk;
    api::Result closeSource = source != nullptr ? CloseFileObject(source, true) : api::kOk;
    if (r != api::kOk) {
        return r;
    }
    return closeTarget != api::kOk ? closeTarget : closeSource;
}

api::Result FileControl(CVOZDFile* file, uint64_t code, const void* in, size_t inLength, void* out,
                        size_t outLength, size_t* returned) {
    size_t local = 0;
    return file->volume->FsIoControl(code, in, inLength, out, outLength,
                                     returned != nullptr ? returned : &local);
}

// The 16-byte input of an object-based control code: the object and 8 zero
// bytes.
struct ObjectInput {
    VOZD::CFSObject* object;
    uint64_t zero;
};
static_assert(sizeof(ObjectInput) == 16);

}  // namespace

namespace {

// A file whose close failed stays open for another try while the facade
// still holds its handle; `always` lets it go anyway (the facade closes a
// handle it still holds at unmount).
api::Result CloseFileObject(CVOZDFile* file, bool always, bool* stillOpen) {
    if (stillOpen != nullptr) {
        *stillOpen = false;
    }
    if (file == nullptr || file->manager == nullptr) {
        return api::kErrInvalid;
    }
    CVOZDManager* manager = file->manager;
    if (file->volume == nullptr) {
        manager->DeleteFileObject(file);
        return api::kErrNotMounted;
    }
    VOZD::CVOZD* volume = file->volume;
    api::Result flushed = volume->Flush(file->handle);
    api::Result r = volume->Close(file->handle);
    if (r == api::kOk) {
        r = flushed;
    }
    if (r == api::kOk) {
        r = volume->FlushAll();
    }
    if (r != api::kOk && !always && manager->IsMounted(volume) && volume->DescValid(file->handle)) {
        file->error = r;
        if (stillOpen != nullptr) {
            *stillOpen = true;
        }
        return r;
    }
    manager->DeleteFileObject(file);
    return r;
}

}  // namespace

namespace {

// The registry's lookups reach the manager, which a first lookup makes as
// any other call does.
class ManagerServices final : public IServiceOwner {
public:
    ManagerServices() { SetServiceOwner(this); }
    api::IInterface* Registry() override {
        CVOZDManager* manager = VOZDManager();
        return manager != nullptr ? manager->GetRegistry() : nullptr;
    }
};
ManagerServices g_services;

}  // namespace

CVOZDManager* VOZDManager() {
    if (g_manager == nullptr) {
        g_manager = CVOZDManager::Create(nullptr);
        if (g_manager != nullptr) {
            ++g_references;
        }
    }
    return g_manager;
}

CVOZDManager* VOZDExistingManager() {
    return g_manager;
}

api::Result VOZDInit(VOZDDeviceTypeCallback callback) {
    if (g_manager == nullptr) {
        g_manager = CVOZDManager::Create(callback);
        if (g_manager == nullptr) {
            return api::kErrNoMemory;
        }
    }
    ++g_references;
    return api::kOk;
}

void VOZDDone(bool all) {
    if (g_references == 0) {
        return;
    }
    --g_references;
    if (all || g_references == 0) {
        g_references = 0;
        if (g_manager != nullptr) {
            g_manager->Destroy();
            g_manager = nullptr;
        }
    }
}

api::Result VOZDOpenVolume(api::IDeviceRWBlock* device, VOZD::CVOZD** volume) {
    if (volume == nullptr) {
        return api::kErrInvalid;
    }
    *volume = nullptr;
    Mount mount(device);
    if (mount.Result() != api::kOk) {
        return mount.Result();
    }
    *volume = mount.Keep();
    return api::kOk;
}

uint32_t VOZDCloseVolume(VOZD::CVOZD* volume) {
    CVOZDManager* manager = VOZDManager();
    return manager != nullptr ? manager->ReleaseVOZD(volume) : 0xFFFFFFFF;
}

void VOZDInformRWBlockDestroy(api::IDeviceRWBlock* device) {
    g_lastError = api::kOk;
    if (CVOZDManager* manager = VOZDManager()) {
        manager->DropDevice(device);
    }
}

CVOZDFile* VOZDOpenFile(api::IDeviceRWBlock* device, const char* path, const char* mode) {
    CVOZDManager* manager = VOZDManager();
    if (manager == nullptr) {
        g_lastError = api::kErrNoMemory;
        return nullptr;
    }
    if (device == nullptr || path == nullptr || mode == nullptr) {
        g_lastError = api::kErrInvalid;
        return nullptr;
    }
    api::Result error = 0;
    CVOZDFile* file = manager->CreateFileObject(device, &error);
    if (file == nullptr) {
        g_lastError = error;
        return nullptr;
    }
    api::Result r = file->volume != nullptr ? OpenFileObject(file, path, mode) : file->error;
    g_lastError = r;
    if (r != api::kOk) {
        manager->DeleteFileObject(file);
        return nullptr;
    }
    return file;
}

api::Result VOZDCloseFile(CVOZDFile* file, bool* stillOpen) {
    return CloseFileObject(file, false, stillOpen);
}

api::Result VOZDReadFile(CVOZDFile* file, void* buffer, size_t length, size_t* done) {
    if (done != nullptr) {
        *done = 0;
    }
    api::Result r = CheckFile(file);
    return r != api::kOk ? r : file->volume->Read(done, buffer, length, file->handle);
}

api::Result VOZDWriteFile(CVOZDFile* file, const void* buffer, size_t length, size_t* done) {
    if (done != nullptr) {
        *done = 0;
    }
    api::Result r = CheckFile(file);
    return r != api::kOk ? r : file->volume->Write(done, buffer, length, file->handle);
}

api::Result VOZDFFlush(CVOZDFile* file) {
    api::Result r = CheckFile(file);
    return r != api::kOk ? r : file->volume->Flush(file->handle);
}

api::Result VOZDSetFilePointer(CVOZDFile* file, int64_t offset, uint32_t method) {
    api::Result r = CheckFile(file);
    if (r != api::kOk) {
        return r;
    }
    switch (method) {
        case kVozdSeekAbsolute:
            return file->volume->Seek(file->handle, offset, VOZD::kSeekAbsolute);
        case kVozdSeekEnd:
            return file->volume->Seek(file->handle, 0, VOZD::kSeekEnd);
        default:
            return file->volume->Seek(file->handle, offset, VOZD::kSeekRelative);
    }
}

api::Result VOZDGetFilePointer(CVOZDFile* file, uint64_t* position) {
    if (position == nullptr) {
        return api::kErrInvalid;
    }
    api::Result r = CheckFile(file);
    return r != api::kOk ? r : file->volume->Tell(file->handle, position);
}

api::Result VOZDGetFileSize(CVOZDFile* file, uint64_t* size) {
    uint64_t position = 0;
    api::Result r = VOZDGetFilePointer(file, &position);
    if (r != api::kOk) {
        return r;
    }
    uint64_t end = 0;
    r = file->volume->Seek(file->handle, 0, VOZD::kSeekEnd);
    if (r == api::kOk) {
        r = file->volume->Tell(file->handle, &end);
    }
    api::Result back =
        file->volume->Seek(file->handle, static_cast<int64_t>(position), VOZD::kSeekAbsolute);
    if (r == api::kOk) {
        r = back;
    }
    if (r == api::kOk && size != nullptr) {
        *size = end;
    }
    return r;
}

uint64_t VOZDGetMaxFileSize(CVOZDFile* file) {
    if (CheckFile(file) != api::kOk) {
        return ~uint64_t{0};
    }
    uint64_t type = 0;
    size_t returned = 0;
    if (FileControl(file, VOZD::kIoGetFsType, nullptr, 0, &type, sizeof(type), &returned) !=
        api::kOk) {
        return ~uint64_t{0};
    }
    if ((type & (VOZD::kFsFat12 | VOZD::kFsFat16)) != 0) {
        return 0x7FFFFE00;
    }
    if ((type & VOZD::kFsFat32) != 0) {
        return 0xFFFFFE00;
    }
    return ~uint64_t{0};
}

api::Result VOZDSetEOF(CVOZDFile* file) {
    api::Result r = CheckFile(file);
    return r != api::kOk ? r : file->volume->SetEOF(file->handle);
}

api::Result VOZDGetFileVolumeOffset(CVOZDFile* file, uint64_t* sector) {
    if (sector == nullptr || file == nullptr) {
        return api::kErrInvalid;
    }
    if (file->volume == nullptr) {
        return api::kErrNotMounted;
    }
    VOZD::CFSObject* object = VOZDGetInternalHandleEx(file);
    uint8_t in[32] = {};
    std::memcpy(in, &object, sizeof(object));
    VOZD::RETRIEVAL_POINTERS_BUFFER extents = {};
    size_t returned = 0;
    api::Result r = FileControl(file, VOZD::kIoGetRetrievalPointers, in, sizeof(in), &extents,
                                sizeof(extents), &returned);
    if (r != api::kOk && r != api::kErrMoreData) {
        return r;
    }
    if (returned < sizeof(extents)) {
        // No extent (an empty or resident file): there is no sector to give.
        return r != api::kOk ? r : api::kErrNotFound;
    }
    uint32_t cluster = extents.Extents[0].Lcn;
    uint64_t offset = 0;
    r = FileControl(file, VOZD::kIoGetVolumeLcn2Lbo, &cluster, sizeof(cluster), &offset,
                    sizeof(offset), &returned);
    if (r != api::kOk) {
        return r;
    }
    uint32_t sectorSize = file->device != nullptr ? file->device->GetSectorSize() : 0;
    if (returned != sizeof(offset) || sectorSize == 0) {
        return api::kErrInconsistent;
    }
    *sector = offset / sectorSize;
    return api::kOk;
}

api::Result VOZDGetFileObjInfo(CVOZDFile* file, VOZD::FileInfo* info) {
    if (info == nullptr) {
        return api::kErrInvalid;
    }
    api::Result r = CheckFile(file);
    if (r != api::kOk) {
        return r;
    }
    VOZD::CFSObject* object = VOZDGetInternalHandleEx(file);
    return object != nullptr ? object->GetObjectInfo(info) : api::kErrCannotOpen;
}

VOZD::CFSObject* VOZDGetInternalHandleEx(CVOZDFile* file) {
    if (file == nullptr || file->volume == nullptr || file->handle == nullptr ||
        !file->volume->DescValid(file->handle)) {
        return nullptr;
    }
    return file->handle->file;
}

void VOZDSetLastError(api::Result code) {
    g_lastError = code;
}

api::Result VOZDGetLastError() {
    return g_lastError;
}

api::Result VOZDDeleteFile(api::IDeviceRWBlock* device, const char* path) {
    return PathCall(device, path, [&](VOZD::CVOZD* volume) { return volume->Unlink(kUtf8, path); });
}

api::Result VOZDRenameFile(api::IDeviceRWBlock* device, const char* oldPath, const char* newPath) {
    if (newPath == nullptr) {
        return api::kErrInvalid;
    }
    return PathCall(device, oldPath,
                    [&](VOZD::CVOZD* volume) { return volume->Rename(kUtf8, oldPath, newPath); });
}

api::Result VOZDCreateDir(api::IDeviceRWBlock* device, const char* path) {
    return PathCall(device, path,
                    [&](VOZD::CVOZD* volume) { return volume->MkDir(kUtf8, path, nullptr); });
}

api::Result VOZDDeleteDir(api::IDeviceRWBlock* device, const char* path) {
    return PathCall(device, path, [&](VOZD::CVOZD* volume) { return volume->RmDir(kUtf8, path); });
}

api::Result VOZDChangeDir(api::IDeviceRWBlock* device, const char* path) {
    return PathCall(device, path, [&](VOZD::CVOZD* volume) { return volume->ChDir(kUtf8, path); });
}

api::Result VOZDCopyFile(api::IDeviceRWBlock* device, const char* sourcePath,
                         const char* targetPath) {
    return Transfer(device, sourcePath, targetPath, "wb", false);
}

api::Result VOZDMergeFile(api::IDeviceRWBlock* device, const char* targetPath,
                          const char* sourcePath) {
    return Transfer(device, sourcePath, targetPath, "ab", true);
}

api::Result VOZDFindFirst(api::IDeviceRWBlock* device, const char* path, VOZD::FileInfo* info,
                          VOZDFindHandle** handle) {
    if (path == nullptr || info == nullptr || handle == nullptr) {
        return api::kErrInvalid;
    }
    *handle = nullptr;
    Mount volume(device);
    if (volume.Result() != api::kOk) {
        return volume.Result();
    }
    VOZD::VOZDSearchHandle* search = nullptr;
    api::Result r = volume->FindFirst(kUtf8, path, info, &search, 0);
    if (r != api::kOk) {
        return r;
    }
    r = MatchEntries(volume.Volume(), search, MaskOf(path), info);
    VOZDFindHandle* record = nullptr;
    if (r == api::kOk) {
        record = static_cast<VOZDFindHandle*>(
            VOZDManager()->GetMemMgr()->Malloc(sizeof(VOZDFindHandle), api::kMallocZero));
        if (record == nullptr) {
            r = api::kErrNoMemory;
        }
    }
    if (r != api::kOk) {
        volume->FindClose(search);
        return r;
    }
    record->search = search;
    record->volume = volume.Keep();
    *handle = record;
    return api::kOk;
}

api::Result VOZDFindNext(const char* path, VOZDFindHandle* handle, VOZD::FileInfo* info) {
    if (path == nullptr || handle == nullptr || info == nullptr || VOZDManager() == nullptr) {
        return api::kErrInvalid;
    }
    if (handle->volume == nullptr) {
        return api::kErrNotMounted;
    }
    api::Result r = handle->volume->FindNext(handle->search, info);
    return r != api::kOk ? r : MatchEntries(handle->volume, handle->search, MaskOf(path), info);
}

api::Result VOZDFindClose(VOZDFindHandle* handle) {
    CVOZDManager* manager = VOZDManager();
    if (handle == nullptr || manager == nullptr) {
        return api::kErrInvalid;
    }
    if (handle->volume == nullptr) {
        return api::kErrNotMounted;
    }
    api::Result r = handle->volume->FindClose(handle->search);
    // A search of a volume dropped with its device ended with the mount.
    if (r != api::kOk && manager->IsMounted(handle->volume)) {
        return r;
    }
    manager->ReleaseVOZD(handle->volume);
    manager->GetMemMgr()->Free(handle);
    return r;
}

api::Result VOZDOpenDir(api::IDeviceRWBlock* device, const char* path, VOZDDirHandle** handle) {
    if (path == nullptr || handle == nullptr) {
        return api::kErrInvalid;
    }
    *handle = nullptr;
    Mount volume(device);
    if (volume.Result() != api::kOk) {
        return volume.Result();
    }
    auto* record = static_cast<VOZDDirHandle*>(
        VOZDManager()->GetMemMgr()->Malloc(sizeof(VOZDDirHandle), api::kMallocZero));
    if (record == nullptr) {
        return api::kErrNoMemory;
    }
    api::Result r = volume->OpenDir(kUtf8, path, &record->dir);
    if (r != api::kOk) {
        VOZDManager()->GetMemMgr()->Free(record);
        return r;
    }
    record->volume = volume.Keep();
    *handle = record;
    return api::kOk;
}

api::Result VOZDCloseDir(api::IDeviceRWBlock*, VOZDDirHandle* handle) {
    CVOZDManager* manager = VOZDManager();
    if (handle == nullptr || manager == nullptr) {
        return api::kErrInvalid;
    }
    if (handle->volume == nullptr) {
        return api::kErrNotMounted;
    }
    // A volume dropped with its device closed its directories already.
    api::Result r =
        manager->IsMounted(handle->volume) ? handle->volume->CloseDir(handle->dir) : api::kOk;
    manager->ReleaseVOZD(handle->volume);
    manager->GetMemMgr()->Free(handle);
    return r;
}

api::Result VOZDGetFileAttributes(api::IDeviceRWBlock* device, const char* path,
                                  uint32_t* attributes, uint32_t* attributes2) {
    if (path == nullptr || attributes == nullptr || attributes2 == nullptr) {
        return api::kErrInvalid;
    }
    Mount volume(device);
    return volume.Result() != api::kOk ? volume.Result()
                                       : volume->GetAttr(kUtf8, path, attributes, attributes2);
}

api::Result VOZDSetFileAttributes(api::IDeviceRWBlock* device, const char* path,
                                  uint32_t attributes) {
    if (path == nullptr) {
        return api::kErrInvalid;
    }
    Mount volume(device);
    return volume.Result() != api::kOk ? volume.Result() : volume->SetAttr(kUtf8, path, attributes);
}

api::Result VOZDGetTimes(api::IDeviceRWBlock* device, const char* path, uint64_t* creation,
                         uint64_t* access, uint64_t* write) {
    if (path == nullptr || creation == nullptr || access == nullptr || write == nullptr) {
        return api::kErrInvalid;
    }
    Mount volume(device);
    return volume.Result() != api::kOk ? volume.Result()
                                       : volume->GetTimes(kUtf8, path, creation, access, write);
}

api::Result VOZDSetTimes(api::IDeviceRWBlock* device, const char* path, uint64_t creation,
                         uint64_t access, uint64_t write) {
    if (path == nullptr) {
        return api::kErrInvalid;
    }
    Mount volume(device);
    return volume.Result() != api::kOk ? volume.Result()
                                       : volume->SetTimes(kUtf8, path, &creation, &access, &write);
}

api::Result VOZDGetObjInfo(api::IDeviceRWBlock* device, const char* path, VOZD::FileInfo* info) {
    if (path == nullptr || info == nullptr) {
        return api::kErrInvalid;
    }
    Mount volume(device);
    if (volume.Result() != api::kOk) {
        return volume.Result();
    }
    VOZD::VOZDFileHandle* handle = nullptr;
    api::Result r = volume->Open(&handle, kUtf8, path, 0);
    if (r == api::kOk) {
        r = handle->file->GetObjectInfo(info);
        volume->Close(handle);
    } else {
        r = volume->GetFSObjInfo(kUtf8, path, info);  // directories
    }
    if (r == api::kOk) {
        ConvertFileInfo(volume->GetStringManager(), info);
    }
    return r;
}

uint64_t VOZDGetMediaFreeSpace(api::IDeviceRWBlock* device) {
    Mount volume(device);
    if (volume.Result() != api::kOk) {
        g_lastError = volume.Result();
        return 0;
    }
    uint64_t freeClusters = 0;
    uint32_t bytesPerCluster = 0;
    g_lastError = volume->GetVolumeInfo(&freeClusters, nullptr, &bytesPerCluster, nullptr, 0,
                                        nullptr, kUtf8, nullptr, 0, nullptr, nullptr);
    return g_lastError == api::kOk ? freeClusters * bytesPerCluster : 0;
}

api::Result VOZDSetDirty(api::IDeviceRWBlock* device) {
    Mount volume(device);
    return volume.Result() != api::kOk
               ? volume.Result()
               : volume->SetVolumeInfo(nullptr, 0, kUtf8, nullptr, VOZD::kVolumeDirty);
}

api::Result VOZDFsIoControl(api::IDeviceRWBlock* device, uint64_t code, const void* in,
                            size_t inLength, void* out, size_t outLength, size_t* returned) {
    if (returned != nullptr) {
        *returned = 0;
    }
    Mount volume(device);
    return volume.Result() != api::kOk
               ? volume.Result()
               : volume->FsIoControl(code, in, inLength, out, outLength, returned);
}

api::Result VOZDGetStreamInfo(api::IDeviceRWBlock*, CVOZDFile* file, void* out, size_t outLength,
                              size_t* returned) {
    if (returned != nullptr) {
        *returned = 0;
    }
    api::Result r = CheckFile(file);
    if (r != api::kOk) {
        return r;
    }
    ObjectInput in = {VOZDGetInternalHandleEx(file), 0};
    if (in.object == nullptr) {
        return api::kErrCannotOpen;
    }
    return FileControl(file, VOZD::kIoGetStreams, &in, sizeof(in), out, outLength, returned);
}

api::Result VOZDReadAltStream(api::IDeviceRWBlock*, CVOZDFile* file, void* request,
                              size_t requestLength, void* buffer, size_t bufferLength,
                              size_t* returned) {
    if (returned != nullptr) {
        *returned = 0;
    }
    api::Result r = CheckFile(file);
    if (r != api::kOk) {
        return r;
    }
    VOZD::CFSObject* object = VOZDGetInternalHandleEx(file);
    if (object == nullptr) {
        return api::kErrCannotOpen;
    }
    // The request must hold the object and the attribute type it is given.
    if (request == nullptr || requestLength < 28) {
        return api::kErrInvalid;
    }
    const uint32_t dataAttribute = 128;
    std::memcpy(request, &object, sizeof(object));
    std::memcpy(static_cast<uint8_t*>(request) + 24, &dataAttribute, sizeof(dataAttribute));
    return FileControl(file, VOZD::kIoReadStream, request, requestLength, buffer, bufferLength,
                       returned);
}

api::Result VOZDGetSecurityDescr(api::IDeviceRWBlock*, CVOZDFile* file, void* out, size_t outLength,
                                 size_t* returned) {
    if (returned != nullptr) {
        *returned = 0;
    }
    api::Result r = CheckFile(file);
    if (r != api::kOk) {
        return r;
    }
    ObjectInput in = {VOZDGetInternalHandleEx(file), 0};
    if (in.object == nullptr) {
        return api::kErrCannotOpen;
    }
    return FileControl(file, VOZD::kIoGetSecurityDesc, &in, sizeof(in), out, outLength, returned);
}

api::Result VOZDSetSecurityDescr(api::IDeviceRWBlock*, CVOZDFile* file, void* request,
                                 size_t requestLength) {
    api::Result r = CheckFile(file);
    if (r != api::kOk) {
        return r;
    }
    VOZD::CFSObject* object = VOZDGetInternalHandleEx(file);
    if (object == nullptr) {
        return api::kErrCannotOpen;
    }
    if (request == nullptr || requestLength < sizeof(object)) {
        return api::kErrInvalid;
    }
    std::memcpy(request, &object, sizeof(object));
    return FileControl(file, VOZD::kIoSetSecurityDesc, request, requestLength, nullptr, 0, nullptr);
}
