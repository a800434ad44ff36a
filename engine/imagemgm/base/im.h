// The format table and the steps of the entry points, for the formats and
// for tests; callers outside the image manager use image_disk.h.
#pragma once

#include <cstdint>

#include "imagemgm/base/imdisk.h"
#include "imagemgm/image_disk.h"

namespace imagemgm {

using GeometryFunction = void (*)(uint64_t size, FormatInfo* info, uint64_t& cylinders,
                                  uint32_t& heads, uint32_t& sectorsPerTrack);

struct FormatTableEntry {
    uint32_t code;
    GeometryFunction geometry;
    uint64_t minimum;  // sectors
    uint64_t maximum;  // sectors
    char shortName[40];
    // A new, unopened disk of the format; null when the class is not built.
    ImDisk* (*create)(const ImageParam& param);
};

// Entry 0 is empty; entries 1 to 8 are the formats in probing order.
extern const FormatTableEntry s_FormatTable[9];

// The table index of a format code, 0 for an unknown one.
uint32_t FormatIndex(uint32_t code);

// A new, unopened disk object of the format; null for an unknown code, a
// format not built, or no memory.
ImDisk* CreateObject(uint32_t code, ImageParam* param);

// One probing step: kErrNotImplemented, unreported, when the file is not of
// the format; on failure *out is null and the object is gone.
Result TryCreateImageDiskByType(ImageParam* param, ImDisk** out, uint32_t code,
                                IMultiPartFile* file, uint32_t flags, const void* password,
                                uint32_t passwordLength);

// Opens the image file with the access the open flags ask for; with
// kOpenFallbackReadOnly one read-only retry.
Result OpenDiskFile(ImageParam* param, const char* path, uint32_t flags, IMultiPartFile** out);

void TraceCreationInfo(api::IMemoryManager* memory, api::ILog* log, uint32_t code,
                       ImageCreationInfo* info);

}  // namespace imagemgm
