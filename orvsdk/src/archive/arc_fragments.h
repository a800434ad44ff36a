// The stored form of the archive parts' fragment maps, and the extents the
// sector functions report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "archive/arc_parts.h"

class CNAFile;

// Reads a stored map from a file without ever asking for more than the file
// still holds, so that a damaged count cannot size an allocation.
class MapReader {
public:
    explicit MapReader(CNAFile* file);
    // Exactly n bytes, or 0x2001B (read failure) / 0x20025 (past the end).
    uint32_t Read(void* out, size_t n);
    uint64_t Remaining() const { return m_remaining; }

private:
    CNAFile* m_file;
    uint64_t m_remaining;
};

// Bytes of one stored map entry: start and end in wide (8) or narrow (4)
// fields, the block offset, the flags.
inline constexpr size_t FragmentEntrySize(bool wide) {
    return (wide ? 16 : 8) + 8 + 1;
}
void StoreFragment(const ImgBlock& block, uint8_t* out, bool wide);
void LoadFragment(ImgBlock* block, const uint8_t* in, bool wide);

// A part's map in its stored form: first and end sector, units written, the
// hash shift, then every bucket as an entry count and its entries.
void StorePartMap(const ArchPart& part, std::vector<uint8_t>* out, bool wide);
// Replaces the part's map by the stored one read from `in`. A shift other
// than the part's, an entry count beyond the file, or entries out of their
// bucket or order give 0x20025 and leave the map empty.
uint32_t LoadPartMap(ArchPart* part, MapReader* in, bool wide);

// The runs of sectors a sector read or write went through, in order: where
// each run lies (part, block offset) and its sectors.
class Fragments {
public:
    struct Extent {
        uint64_t first = 0;
        uint64_t count = 0;
        uint64_t blockOffset = 0;
        const ArchPart* part = nullptr;
    };
    void Add(const Extent& e) { m_items.push_back(e); }
    void Clear() { m_items.clear(); }
    const std::vector<Extent>& Items() const { return m_items; }

private:
    std::vector<Extent> m_items;
};
