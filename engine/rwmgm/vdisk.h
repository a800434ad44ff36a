// Connection-string keys of a container turned into the image library's
// open and create calls.
#pragma once

#include <cstdint>

#include "core/api/interface.h"
#include "core/api/log.h"
#include "core/api/memory.h"
#include "core/api/string.h"
#include "core/connection_string.h"
#include "imagemgm/image_disk.h"

namespace rwmgm {

using api::Result;

// The image type that "format" names; 0x80 for anything else or no key.
Result GetVendor(api::ILog* log, api::IStringManager* strings, core::IArgList* list,
                 uint32_t* type);

// The creation record of a new image from the keys; `type` is set from
// "format" as GetVendor does.
Result GetCreationInfo(api::IMemoryManager* mm, api::ILog* log, api::IStringManager* strings,
                       core::IArgList* list, uint32_t* type, imagemgm::ImageCreationInfo* info,
                       bool sizeRequired);

// Creates (kOptCreate) or opens the image a text names: a connection string,
// or when opening also a bare path. A new image over `parent` becomes its
// child and owns it; on failure the parent stays the caller's.
Result CreateVirtualDisk(api::IInterface* registry, const char* text, imagemgm::ImageDisk* parent,
                         uint32_t options, imagemgm::ImageDisk** out);

}  // namespace rwmgm
