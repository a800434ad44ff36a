#include "vozd/src/vozd_api.h"

#include <new>

#include "core/api/interface.h"
#include "vozd/src/vozd_services.h"

VOZD::CFSObject* VOZDGetInternalHandleEx(CVOZDFile* file) {
    if (file == nullptr || file->volume == nullptr || file->handle == nullptr ||
        !file->volume->DescValid(file->handle)) {
        return nullptr;
    }
    return file->handle->file;
}

api::Result VOZDFsIoControl(api::IDeviceRWBlock* device, uint64_t code, const void* in,
                            size_t inLength, void* out, size_t outLength, size_t* returned) {
    if (returned != nullptr) {
        *returned = 0;
    }
    if (device == nullptr) {
        return api::kErrInvalid;
    }
    // Until the volume manager keeps one counted mount per device, the call
    // mounts a volume of its own over the library's services, forwards the
    // code and unmounts again.
    auto* registry = static_cast<api::IInterface*>(VOZD_GetInterface(0));
    if (registry == nullptr) {
        return api::kErrInvalid;
    }
    auto* mm = registry->Query<api::IMemoryManager>(api::kSvcMemoryManager);
    if (mm == nullptr) {
        return api::kErrInvalid;
    }
    void* memory = mm->Malloc(sizeof(VOZD::CVOZD), api::kMallocZero);
    if (memory == nullptr) {
        return api::kErrNoMemory;
    }
    auto* volume = new (memory) VOZD::CVOZD(mm, registry);
    api::IDeviceRWBlock* devices[1] = {device};
    // A device that refuses writes is mounted read-only.
    uint64_t flags = device->IsReadOnly() ? 0x20000000 : 0;
    api::Result r = volume->Init(devices, 1, ~uint64_t{0}, nullptr, flags, nullptr);
    if (r == api::kOk) {
        r = volume->FsIoControl(code, in, inLength, out, outLength, returned);
    }
    volume->Dtor();
    volume->~CVOZD();
    mm->Free(memory);
    return r;
}
