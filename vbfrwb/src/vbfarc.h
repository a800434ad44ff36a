// Archive parts: a sector archive opened for direct sector access, with its
// volume header and the volume files the archive library opened for it. A
// part reads its files only through the file service it is given.
#pragma once

#include <cstddef>
#include <cstdint>

#include "archive/arc_records.h"
#include "core/api/file_io.h"
#include "core/api/log.h"
#include "core/api/memory.h"

namespace VBF {

inline constexpr uint32_t kPasswordBytes = 14;

// Size and the three time stamps of one volume file, in the order the
// file's GetTimes gives them.
struct VbfFileInfo {
    uint64_t size;
    uint64_t times[3];
};
static_assert(sizeof(VbfFileInfo) == 32);

class VbfPart {
public:
    // Owned by the part.
    virtual const IMGHDR* GetHdr() = 0;
    // The file name the part was opened with, without its folder.
    virtual const char* GetName() = 0;
    virtual uint32_t GetNumberOfFiles() = 0;
    // Null out of range.
    virtual const char* GetFileName(uint32_t index) = 0;
    // Zeroed out of range.
    virtual uint32_t GetFileInfo(uint32_t index, VbfFileInfo* info) = 0;
    virtual void Destroy() = 0;
    // Sectors of the archived object, in the archive's sector size.
    virtual uint32_t ReadSectors(uint64_t first, void* buffer, uint32_t count) = 0;
    virtual uint32_t WriteSectors(uint64_t first, const void* buffer, uint32_t count) = 0;

protected:
    virtual ~VbfPart() = default;
};

// The password callback is only handed to the archive library.
uint32_t OpenVbfArc(api::IMemoryManager* mm, api::ILog* log, api::IFileIo* fileIo, const char* path,
                    uint32_t flags, const uint8_t* password, PasswordCallback passwordCallback,
                    void* callbackContext, VbfPart** out, uint8_t* outPassword);
// The part at the path and every volume its references name, each opened
// once; the partition parts in the order of their start on the source disk.
// The array comes from the memory manager; the caller destroys each part
// and frees the array.
uint32_t OpenVbfArcArray(api::IMemoryManager* mm, api::ILog* log, api::IFileIo* fileIo,
                         const char* path, uint32_t flags, const uint8_t* password,
                         PasswordCallback passwordCallback, void* callbackContext, uint32_t* count,
                         VbfPart*** array);

// The archive library's callback; the context is the part (a VbfPart*).
uint32_t insertDiskCallback(uint32_t code, void* reference, void* context, void* out, void* extra);

// Null-safe string helpers of the layer.
size_t safe_strlen(const char* s);
// True when both are null or both equal.
bool safe_strcmp(const char* a, const char* b);
void safe_strcpy(char* dst, const char* src);
// The name after the last '/' or '\' and the extension after the last '.'
// of the name (the end of the text when there is none).
void parse_path(const char* path, const char** name, const char** extension);

}  // namespace VBF
