// Opening and creating the files of an image: every image file of every
// format goes through these two, as a series of parts (one for a file that
// is not split).
#pragma once

#include <cstdint>

#include "core/api/file_io.h"
#include "core/api/log.h"
#include "core/api/memory.h"
#include "core/api/result.h"
#include "imagemgm/base/impart.h"

namespace imagemgm {

// Opens the existing image file at `path` with `mode` (read 0x100, write
// 0x200, share 0x400 and 0x800). On failure *out is null.
Result OpenImageFileEx(api::IMemoryManager* mm, api::ILog* log, api::IFileIo* files,
                       const char* path, uint32_t mode, IMultiPartFile** out);
// Creates the image file at `path` for reading and writing, with `flags`
// added to the access word. On failure *out is null.
Result CreateImageFileEx(api::IMemoryManager* mm, api::ILog* log, api::IFileIo* files,
                         const char* path, uint32_t flags, IMultiPartFile** out);

}  // namespace imagemgm
