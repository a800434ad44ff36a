// The fragment map of one archive part: which block of the part holds which
// sectors, kept in 256 buckets by start sector so that a lookup looks at no
// more than three of them, and its stored form in a fragment map file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class CNAFile;

// One block of a part: the sectors [start, end) and where its header lies.
struct ImgBlock {
    uint64_t start = 0;
    uint64_t end = 0;
    uint64_t offset = 0;
    uint8_t flags = 0;

    static constexpr uint8_t kStandAlone = 1;
    static constexpr uint8_t kDelta = 2;
    static constexpr uint8_t kBitmap = 4;

    // Bytes of one stored entry: start and end in `wide` (8) or narrow (4)
    // fields, the offset, the flags.
    static constexpr size_t StoredSize(bool wide) { return (wide ? 16 : 8) + 8 + 1; }
    void Save(uint8_t* out, bool wide) const;
    void Load(const uint8_t* in, bool wide);
};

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

class PartFragments {
public:
    static constexpr uint32_t kBuckets = 256;

    // The bucket of a sector is (sector >> shift) mod 256; the shift is
    // log2 of the archive's sectors per block (all ones when unknown).
    void SetShift(uint32_t shift) { m_shift = shift; }
    uint32_t Shift() const { return m_shift; }
    uint32_t BucketOf(uint64_t sector) const;

    // Before the first entry that starts later: equal starts keep the order
    // in which they came.
    void Add(const ImgBlock& block);
    void Clear();
    size_t Count() const;
    const std::vector<ImgBlock>& Bucket(uint32_t b) const { return m_buckets[b]; }

    // The block that holds sector s, else the one that starts first inside
    // [s, s + n); null when neither exists.
    const ImgBlock* Find(uint64_t s, uint64_t n) const;
    // One bucket of that scan: 2 and *out the block holding s, 1 and *out a
    // block starting inside the range, 0 nothing.
    int SeekLine(const ImgBlock** out, uint32_t bucket, uint64_t s, uint64_t n) const;

    // The part map's stored form: first and end sector, units written, the
    // shift, then every bucket as an entry count and its entries.
    void Save(std::vector<uint8_t>* out, uint64_t first, uint64_t end, uint32_t units,
              bool wide) const;
    // Replaces the map by a stored one. A shift other than this map's, an
    // entry count beyond the file, or entries out of their bucket or order
    // give 0x20025 and leave the map empty.
    uint32_t Load(MapReader* in, bool wide, uint64_t* first, uint64_t* end, uint32_t* units);

private:
    uint32_t m_shift = 0xFFFFFFFF;
    std::vector<ImgBlock> m_buckets[kBuckets];
};
