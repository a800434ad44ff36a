// Disk layout templates: the geometry of a virtual disk assembled from
// archive parts, the place of each part on it, and the sparse byte overlay
// that holds every sector no part covers (partition tables, boot area,
// gaps). A template is saved as a tagged data file and loaded again with
// the parts found by name beside the archive.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/api/file_io.h"
#include "core/api/log.h"
#include "core/api/memory.h"
#include "core/api/result.h"

namespace VBF {

class VbfPart;
class VrdDataList;

// One part placed on the virtual disk; the part is null in a layout read
// from a template until it is opened.
struct VbfArcLayout {
    VbfPart* part;
    uint64_t size;   // sectors
    uint64_t start;  // first sector on the virtual disk
};

// One block from the memory manager; the entries follow the fixed fields
// in ascending start order. The layout does not own its parts.
struct VbfLayout {
    uint32_t Flags;  // carried through unchanged
    uint32_t SectorSize;
    uint64_t TotalSectors;
    uint64_t Cylinders;
    uint32_t Heads;
    uint32_t Sectors;  // per track
    uint8_t Model[40];
    uint32_t PartCount;
    VbfArcLayout Parts[1];
};

// Bytes of a layout block with `count` entries (at least one entry's room).
inline constexpr size_t LayoutBytes(uint64_t count) {
    return offsetof(VbfLayout, Parts) + sizeof(VbfArcLayout) * (count == 0 ? 1 : count);
}

// Template records.
inline constexpr uint32_t kTagChunk = 1;
inline constexpr uint32_t kTagDisk = 2;
inline constexpr uint32_t kTagPart = 4;
// Overlay chunks in a list file.
inline constexpr uint32_t kTagListChunk = 5;

inline constexpr uint32_t kDiskRecordBytes = 512;
inline constexpr uint32_t kPartRecordFixed = 512;

// The sparse byte overlay: bytes never written read as zeros.
class VbfRW {
public:
    virtual void Destroy() = 0;
    virtual api::Result ReadBytes(uint64_t offset, void* buffer, uint64_t length) = 0;
    virtual api::Result WriteBytes(uint64_t offset, const void* buffer, uint64_t length) = 0;

    // The chunk after `previous` (the first for null) in offset order, or
    // null; what a template writer walks.
    virtual const void* NextChunk(const void* previous, uint64_t* offset, uint32_t* length,
                                  const uint8_t** data) const = 0;

protected:
    virtual ~VbfRW() = default;
};

// An empty overlay.
api::Result CreateRW(api::IMemoryManager* mm, api::ILog* log, VbfRW** out);

// The overlay that moves its chunks to and from a list file's items.
class VirtualRW : public VbfRW {
public:
    // Appends one item per chunk in offset order.
    virtual api::Result Export(VrdDataList* list) = 0;
    // Writes every chunk item's bytes at its offset.
    virtual api::Result Import(VrdDataList* list) = 0;

protected:
    ~VirtualRW() override = default;
};

api::Result CreateVirtualRW(api::IMemoryManager* mm, api::ILog* log, VirtualRW** out);

// Reads a template. Each output is made only when asked for; *names is a
// null-terminated array (one string per part entry, each and the array
// from mm), left null when the template lists no part. On failure every
// output stays null.
api::Result LoadTemplate(api::IMemoryManager* mm, api::ILog* log, api::IFile* file, VbfRW** overlay,
                         VbfLayout** layout, char*** names);

// Writes a template (the file is emptied first): the overlay's chunks,
// then the layout's part entries and its disk record.
api::Result SaveTemplate(api::IMemoryManager* mm, api::ILog* log, api::IFile* file, VbfRW* overlay,
                         const VbfLayout* layout);

// The layout into the log (mask 8, level 4).
void TraceTemplate(api::ILog* log, const VbfLayout* layout, char** names);

// Frees a names array of LoadTemplate (null is allowed).
void FreeNames(api::IMemoryManager* mm, char** names);

// Digits of `value` in base 10 or 16, zero-padded to `width`, without a
// NUL; 0 when the buffer is null or too short.
uint32_t num2str(uint64_t value, char* buffer, uint32_t length, uint32_t width, uint32_t base,
                 bool upper);
// At most `length` characters of base 10 or 16 into a value of `bytes`
// bytes (1, 2, 4, 8); the characters used, 0 (and *value 0) on overflow or
// another width.
uint32_t str2num(const char* text, uint32_t length, uint64_t* value, uint32_t base, uint32_t bytes);

}  // namespace VBF
