// Opening and creating image files.
#include "imagemgm/base/imfile.h"

namespace imagemgm {
namespace {

// Builds the part series behind an image file for both opening and creating. The two entry points
// differ only in the flags, mode and disposition they give Make, which allocates the object and
// opens its first part. Other parts of a split file are not looked for here.
constexpr char kSource[] = "imagemgm/src/base/imfile";

Result Make(api::IMemoryManager* mm, api::ILog* log, api::IFileIo* files, const char* path,
            uint32_t flags, uint32_t mode, uint32_t disposition, IMultiPartFile** out) {
    // No object exists yet to report through, so errors go straight to the log, which may be null.
    if (files == nullptr || out == nullptr || mm == nullptr) {
        if (log != nullptr) {
            log->Error(static_cast<int32_t>(api::kErrInvalid), kSource, __LINE__);
        }
        return api::kErrInvalid;
    }
    auto* file = api::MemNew<MultiPartFileImpl>(mm, mm, log, files);
    *out = file;
    if (file == nullptr) {
        if (log != nullptr) {
            log->Error(static_cast<int32_t>(api::kErrNoMemory), kSource, __LINE__);
        }
        return api::kErrNoMemory;
    }
    Result r = file->OpenCreate(path, flags, mode, disposition);
    if (r != api::kOk) {
        if (log != nullptr) {
            log->Error(static_cast<int32_t>(r), kSource, __LINE__);
        }
        // Close also destroys the object. No part was linked, so no file is deleted.
        file->Close();
        *out = nullptr;
    }
    return r;
}

}  // namespace

Result OpenImageFileEx(api::IMemoryManager* mm, api::ILog* log, api::IFileIo* files,
                       const char* path, uint32_t mode, IMultiPartFile** out) {
    return Make(mm, log, files, path, 0, mode, api::kFileOpenExisting, out);
}

Result CreateImageFileEx(api::IMemoryManager* mm, api::ILog* log, api::IFileIo* files,
                         const char* path, uint32_t flags, IMultiPartFile** out) {
    return Make(mm, log, files, path, flags, api::kFileRead | api::kFileWrite, api::kFileCreate,
                out);
}

}  // namespace imagemgm
