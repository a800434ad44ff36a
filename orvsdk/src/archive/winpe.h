// Adds files to the root directory of a ready ISO 9660 image of a recovery
// system without rewriting the image: room for the files is handed out
// after the image's own data or at the end of the medium, and the patched
// image is delivered sector by sector (descriptor, path tables and
// directory back-links adjusted, the root rebuilt). The caller supplies the
// added files' data at the blocks handed out.
//
// The image is outside data: every record, extent and path table is
// checked against its sector and the image, and every walk is bounded.
// Results are 0 or an errno value: 22 bad image or name, 12 no room or no
// memory, 5 I/O error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct winpe_iso {
    int64_t fd = -1;
    uint16_t blockSize = 0;
    uint16_t blocksPerSector = 0;
    uint32_t imageSectors = 0;
    uint32_t imageBlocks = 0;
    uint32_t mediumSectors = 0;
    uint32_t mediumBlocks = 0;
    uint32_t rootSector = 0;   // where the image's root is
    uint32_t rootSectors = 0;  // how many sectors the root needs now
    uint32_t lPathSector = 0;
    uint32_t mPathSector = 0;
    uint32_t nextFreeBlock = 0;
    uint32_t endBlock = 0;
    uint32_t reservedBlocks = 0;  // 0 while the root stays where it is
    // The root's records in order, each a copy of its bytes.
    std::vector<std::vector<uint8_t>> records;
    size_t cursor = 0;
    // The subdirectories of the root: their extents, and where in the image
    // each one's ".." record lies.
    uint32_t count = 0;
    std::vector<uint32_t> extents;
    std::vector<uint64_t> parentLinks;
    // Byte offsets in the image of the path tables' first entries.
    uint64_t lPathAt = 0;
    uint64_t mPathAt = 0;
};

int winpe_open(const char* path, winpe_iso** image, uint32_t mediumSectors);
void winpe_close(winpe_iso* image);
// Free 2048-byte sectors left on the medium.
uint32_t winpe_get_free_ls_count(const winpe_iso* image);
// A file placed after the data; a size beyond the room is cut to it (the
// rest goes on the next medium). *block receives the file's first block.
int winpe_add_archive_file(winpe_iso* image, const char* name, uint32_t* size, uint32_t* block);
// The same, but a file that does not fit fails with 12.
int winpe_add_memory_file(winpe_iso* image, const char* name, uint32_t size, uint32_t* block);
// A file placed at the end of the medium, written when the session closes.
int winpe_add_onclose_file(winpe_iso* image, const char* name, uint32_t size, uint32_t* block);
// Sectors of the patched image; sectors outside the image and the root are
// left as the caller had them.
int winpe_read(winpe_iso* image, void* buffer, uint32_t first, uint32_t count);

// The sector the root is delivered at.
uint32_t winpe_root_sector(const winpe_iso* image);
