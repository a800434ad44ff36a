// The null file system: one empty root that refuses every change.
#include "vozd/src/dummy_fs.h"

namespace VOZD {

// --- CDummyEntryNumerator ----------------------------------------------------

CDummyEntryNumerator* CDummyEntryNumerator::Create(api::IBaseMemoryManager* mm) {
    // The memory comes from `mm`. StartFind is the caller here and turns a null result into
    // kErrNoMemory.
    return new (mm) CDummyEntryNumerator(mm);
}

void CDummyEntryNumerator::Destroy() {
    delete this;
}

// --- CDummyDir ---------------------------------------------------------------

CDummyDir* CDummyDir::Create(api::IBaseMemoryManager* mm) {
    return new (mm) CDummyDir(mm);
}

// The destructor is private, so an outside delete does not compile; the object goes through this
// call or through a closing Flush.
void CDummyDir::Destroy() {
    delete this;
}

Result CDummyDir::GetObjectInfo(FileInfo*) {
    return api::kErrNotSupported;
}

Result CDummyDir::SetObjectInfo(const FileInfo*, uint32_t) {
    return api::kErrNotSupported;
}

// With `close` the directory deletes itself, so the caller's pointer is dead afterwards even
// though the result is kOk. Without it there is nothing to write.
Result CDummyDir::Flush(bool close) {
    if (close) {
        Destroy();
    }
    // Reached after the object may have been deleted, so no member can be read at this point.
    return api::kOk;
}

// `out` and `info` stay as the caller left them, so the result has to be looked at before either
// is used.
Result CDummyDir::Open(uint8_t, const void*, uint32_t, CFSObject**, FileInfo*) {
    return api::kErrNotSupported;
}

Result CDummyDir::CreateDir(uint8_t, const void*, uint32_t, CDir**) {
    return api::kErrNotSupported;
}

Result CDummyDir::OpenDir(uint8_t, const void*, uint32_t, CDir**) {
    return api::kErrNotSupported;
}

Result CDummyDir::CreateFile(uint8_t, const void*, uint32_t, CFile**) {
    return api::kErrNotSupported;
}

Result CDummyDir::OpenFile(uint8_t, const void*, uint32_t, CFile**) {
    return api::kErrNotSupported;
}

Result CDummyDir::SetFileInfo(uint8_t, const void*, uint32_t, const FileInfo*, uint32_t) {
    return api::kErrNotSupported;
}

Result CDummyDir::GetFSObjID(uint8_t, const void*, uint32_t, uint64_t*, bool) {
    return api::kErrNotSupported;
}

Result CDummyDir::Unlink(uint8_t, const void*, uint32_t, CFSObject*) {
    return api::kErrNotSupported;
}

Result CDummyDir::Link(CFSObject*, uint8_t, const void*, uint32_t) {
    return api::kErrNotSupported;
}

Result CDummyDir::Link(uint8_t, const void*, uint32_t, CFSObject*, CDir*, const void*, uint32_t) {
    return api::kErrNotSupported;
}

// Listing starts normally even though the directory is empty: the caller gets a real numerator,
// and the first FindNext ends the loop. An error here would make an empty volume look unreadable.
Result CDummyDir::StartFind(CEntryNumerator** out, uint32_t) {
    if (out == nullptr) {
        return api::kErrInvalid;
    }
    *out = CDummyEntryNumerator::Create(m_pMM);
    return *out == nullptr ? api::kErrNoMemory : api::kOk;
}

// kErrNotFound on the first call means the end of the listing; `info` is not filled.
Result CDummyDir::FindNext(CEntryNumerator*, FileInfo*) {
    return api::kErrNotFound;
}

Result CDummyDir::GetFileInfo(uint8_t, const void*, uint32_t, FileInfo*) {
    return api::kErrNotSupported;
}

Result CDummyDir::Rename(uint8_t, const void*, uint32_t, CFSObject*, CDir*, const void*, uint32_t) {
    return api::kErrNotSupported;
}

// --- CDummyFileSystem --------------------------------------------------------

Result CDummyFileSystem::ReInit(uint64_t flags, uint64_t* status) {
    // Init is virtual, so this runs the recognition of the derived volume type over the devices it
    // was given before.
    return Init(m_ppDevices, m_nDevices, flags, status);
}

Result CDummyFileSystem::SetVolumeInfo(const void*, uint32_t, uint8_t, const void*, VolumeState) {
    return api::kErrNotSupported;
}

Result CDummyFileSystem::OpenByID(uint64_t, CFSObject**, bool) {
    return api::kErrNotSupported;
}

Result CDummyFileSystem::GetParent(CFSObject*, CDir**) {
    return api::kErrNotSupported;
}

// --- a driver this build does not carry --------------------------------------

namespace {

class CUnavailableFileSystem final : public CDummyFileSystem {
public:
    CUnavailableFileSystem(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm,
                           api::ITime* time, api::IBaseLog* log)
        : CDummyFileSystem(mm, sm, time, log) {}

    void Destroy() override { delete this; }
    // Refuses without reading the devices or storing a status, so this answer says nothing about
    // what the volume holds.
    Result Init(api::IDeviceRWBlock**, uint32_t, uint64_t, uint64_t*) override {
        return api::kErrNotRecognised;
    }
    // None of the output values is written.
    Result GetVolumeInfo(uint64_t*, uint64_t*, uint32_t*, void*, uint32_t, uint32_t*, uint8_t,
                         void*, uint32_t, VolumeState*, uint32_t*) override {
        return api::kErrNotMounted;
    }
    Result IoControl(uint64_t, const void*, size_t, void*, size_t, size_t* returned) override {
        // The count is zeroed even though the call fails, so a caller that reads it sees no output
        // bytes.
        if (returned != nullptr) {
            *returned = 0;
        }
        return api::kErrNotSupported;
    }
    const char* GetFsName() const override { return "----"; }

private:
    // Private, so the object ends through Destroy and cannot live on the stack.
    ~CUnavailableFileSystem() override = default;
};

}  // namespace

CFileSystem* CreateUnavailableFs(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm,
                                 api::ITime* time, api::IBaseLog* log) {
    return new (mm) CUnavailableFileSystem(mm, sm, time, log);
}

}  // namespace VOZD
