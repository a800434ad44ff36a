// Link files: a small list file that stands in for an archive and names it
// (and the template exported for it) both absolutely and relative to the
// link's own folder, so that files moved together are still found.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/api/file_io.h"
#include "core/api/log.h"
#include "core/api/memory.h"

namespace VBF {

class VbfLink {
public:
    virtual void Destroy() = 0;
    // The template path, or null when the link records none.
    virtual const char* GetExportPath() = 0;
    // The archive path, or null when the link records none.
    virtual const char* GetArcPath() = 0;

protected:
    virtual ~VbfLink() = default;
};

// 0x210B8 (without a log line) when the file is no link: the caller then
// takes the path for an archive.
uint32_t OpenVbfLink(api::IMemoryManager* mm, api::ILog* log, api::IFileIo* fileIo,
                     const char* linkPath, VbfLink** out);
// Writes a link file; a link that could not be written whole is removed.
uint32_t CreateVbfLink(api::IMemoryManager* mm, api::ILog* log, api::IFileIo* fileIo,
                       const char* linkPath, const char* exportPath, const char* arcPath);

// Both answer the length of the whole result when `out` is null (size 0),
// else the characters written (at most `size`, no NUL).
// `full` relative to the folder of `linkPath`.
size_t fullpath2rel(const char* full, const char* linkPath, char* out, size_t size);
// A stored relative path turned back into a full one against `linkPath`.
size_t relpath2full(const char* stored, const char* linkPath, char* out, size_t size);

}  // namespace VBF
