// The part files of a sector archive: one object per part file the archive
// knows, each with its reference, the sector range it holds and the map from
// sector ranges to the blocks that hold them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "archive/imgref.h"
#include "archive/na_file.h"

// One block of a part as the fragment map sees it.
struct ImgBlock {
    uint64_t start = 0;   // first sector
    uint64_t end = 0;     // one past the last sector
    uint64_t offset = 0;  // file offset of the block header in its part
    uint8_t flags = 0;    // kFrag* below

    static constexpr uint8_t kFragStandAlone = 0x01;
    static constexpr uint8_t kFragDelta = 0x02;
    static constexpr uint8_t kFragBitmap = 0x04;

    // One map entry in the map file's form (8-byte sectors when wide).
    uint32_t Save(CNAFile* file, bool wide) const;
    uint32_t Load(CNAFile* file, bool wide);
};

// How a part switch is asked for.
enum MOVE_ACTION : uint32_t {
    kMoveNextToWrite = 0,
    kMoveNextToWriteNoRoom = 1,
    kMoveToListed = 2,
    kMoveNextToRead = 3,
    kMoveNextToDelete = 4,
};

// What a part switch for writing keeps free beyond one block: a link block,
// an end block and the next part's reference fit in it.
inline constexpr uint32_t kPartReserve = 2333;
// The least buffer a callback may write a next part's reference into, and a
// base archive's reference.
inline constexpr size_t kNextRefBuffer = 2213;
inline constexpr size_t kBaseRefBuffer = 2215;

class ArchPart {
public:
    static constexpr unsigned kBuckets = 256;

    // Takes the file object (may be null) and a copy of the reference (may
    // be null).
    ArchPart(CNAFile* file, const imgref_* ref);
    ~ArchPart();
    ArchPart(const ArchPart&) = delete;
    ArchPart& operator=(const ArchPart&) = delete;

    // Replaces the reference copy; false when there is no memory.
    bool SetReference(const imgref_* ref);
    // Closes and destroys the file object.
    void DropFile();
    // The map's hash shift for a header's sectors per block: floor(log2),
    // all ones for 0.
    static uint32_t HashShiftFor(uint32_t sectorsPerBlock);

    // The fragment map.
    void addFragment(const ImgBlock& fragment);
    // The fragment that holds `sector`, else the first one that starts
    // within [sector, sector + count); null when none.
    const ImgBlock* findFragment(uint64_t sector, uint64_t count) const;
    // The same scan over one bucket: the containing entry (true), or the
    // bucket's candidate starting in the range in *out (false, *out null
    // when none).
    bool seekLine(const ImgBlock** out, unsigned bucket, uint64_t sector, uint64_t count) const;
    void clearFragmentsList();
    // Removes the last entry of the fragment's bucket equal to it (a block
    // stored again in its place lists itself twice); false when none.
    bool dropFragmentTwin(const ImgBlock& fragment);
    size_t FragmentCount() const;
    const std::vector<ImgBlock>& Bucket(unsigned i) const { return m_buckets[i % kBuckets]; }
    // The part map in the map file's form.
    uint32_t Save(CNAFile* file, bool wide);
    uint32_t Load(CNAFile* file, bool wide);

    CNAFile* m_file = nullptr;  // owned; null while the part is closed
    imgref_* m_ref = nullptr;   // owned copy
    uint64_t m_firstSector = 0;
    uint64_t m_endSector = 0;
    uint64_t m_position = 0;  // write position, or the file size once closed
    uint32_t m_unitsWritten = 0;
    uint32_t m_hashShift = 0;
    ArchPart* m_next = nullptr;  // the list's link

private:
    unsigned BucketOf(uint64_t sector) const;

    std::vector<ImgBlock> m_buckets[kBuckets];
};

// The parts of an archive in the order they were made or opened; owns them.
class ArchParts {
public:
    ArchParts() = default;
    ~ArchParts();
    ArchParts(const ArchParts&) = delete;
    ArchParts& operator=(const ArchParts&) = delete;

    void Append(ArchPart* part);
    // Destroys every part.
    void Clear();
    ArchPart* Last() const { return m_tail; }

    // Over every part in list order: the first part whose fragment holds
    // `sector` wins, else the fragment with the smallest start (the earlier
    // part on a tie). False when no part has one.
    bool findFragment(uint64_t sector, uint64_t count, ArchPart** part, ImgBlock* fragment) const;
    // Empties every part's map.
    void clearArchParts();

    ArchPart* m_head = nullptr;
    ArchPart* m_tail = nullptr;
    uint32_t m_count = 0;
};

// The last component of a path (after the last '/' or '\'); null for a null
// or empty path.
const char* getFileNameFromPath(const char* path);

// Opens a part's file by its name, then with the name's last component in
// upper case, then in lower case. 0x210A6 when there is no part, file
// object or name.
uint32_t naOpenFile(ArchPart* part, const char* name, uint32_t access);

// The record's length up to the end of its file name.
uint32_t GetTruncatedReferenceSize(const imgref_* ref);
