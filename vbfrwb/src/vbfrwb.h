// A set of sector archives shown as one read-only disk: the partition
// archives at their places on a virtual disk, every other sector from the
// template's sparse overlay.
#pragma once

#include <cstdint>

#include "archive/arc_records.h"
#include "core/api/file_io.h"
#include "core/api/log.h"
#include "core/api/memory.h"
#include "core/api/rwblock.h"
#include "vbfrwb/src/vbftmpl.h"

namespace VBF {

class VbfRWBlock : public api::IDeviceRWBlock {
public:
    virtual uint32_t GetNumberOfParts() = 0;
    // Zero-fills *out, then copies entry `index` when there is one.
    virtual api::Result GetPartLayout(uint32_t index, VbfArcLayout* out) = 0;
    // Saves the overlay and the layout as a template.
    virtual api::Result Export(api::IFile* file) = 0;

protected:
    ~VbfRWBlock() = default;
};

// Opens the archive at `path` (and the archives it refers to), placed by
// the template file when one is given (the caller keeps the file), else by
// a layout built from the archives. Flags, password and callback go to
// every part. With a template, *outPassword (may be null) gets the key of
// each archive opened, the last one remaining. The block is released with
// Destroy().
api::Result OpenVbf(api::IMemoryManager* mm, api::ILog* log, api::IFileIo* fileIo, const char* path,
                    api::IFile* templateFile, uint32_t flags, const uint8_t* password,
                    PasswordCallback passwordCallback, void* callbackContext, VbfRWBlock** out,
                    uint8_t* outPassword);

// A block over a layout whose parts are open and an overlay; it takes both
// (on failure too, when it destroys them and the parts).
api::Result CreateVbfRWBlock(api::IMemoryManager* mm, api::ILog* log, VbfLayout* layout,
                             VbfRW* overlay, VbfRWBlock** out);

}  // namespace VBF
