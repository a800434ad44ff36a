// The engine's bad-sector maps: one bitmap per disk, bucketed by 2^14
// sectors, filled by the disk I/O and read by the wipe and the copies to
// step round sectors known to be bad.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace BadBlockMap {

class CBadBlockMap {
public:
    explicit CBadBlockMap(uint64_t sectors) : m_size(sectors) {}

    uint64_t size() const { return m_size; }
    // Marks (value true) or clears sectors; the part beyond the disk is
    // ignored.
    void setBits(uint64_t first, uint64_t count, bool value);
    // The number of marked sectors of the first run of marked sectors in
    // [first, last], with its first and last sector; 0 with *foundFirst =
    // last + 1 and *foundLast = last when there is none.
    uint64_t find(uint64_t first, uint64_t last, uint64_t* foundFirst, uint64_t* foundLast) const;
    void logError(uint32_t) { ++m_errorRun; }
    void logSuccess() { m_errorRun = 0; }
    uint32_t errorRunLength() const { return m_errorRun; }

    static constexpr uint64_t kBucketSectors = uint64_t{1} << 14;

private:
    bool Marked(uint64_t sector) const;

    uint64_t m_size;
    uint32_t m_errorRun = 0;
    // Bucket index to its bitmap; buckets without a mark are not kept.
    std::map<uint64_t, std::vector<uint64_t>> m_buckets;
};

class CBadBlockMaps {
public:
    explicit CBadBlockMaps(uint32_t disks) : m_maps(disks) {}

    uint32_t count() const { return uint32_t(m_maps.size()); }
    // The map of a disk number (128 on, or an index), or null.
    CBadBlockMap* operator[](uint32_t disk) const;
    // Adds (or replaces) the map of a disk; false for a number beyond the set.
    bool add(uint32_t disk, uint64_t sectors);
    bool setEnabled(bool on) { return Swap(m_enabled, on); }
    bool setMustRetry(bool on) { return Swap(m_mustRetry, on); }
    bool isEnabled() const { return m_enabled; }
    bool mustRetry() const { return m_mustRetry; }

private:
    static bool Swap(bool& flag, bool on) {
        bool old = flag;
        flag = on;
        return old;
    }
    static uint32_t Index(uint32_t disk) { return disk >= 128 ? disk - 128 : disk; }

    std::vector<std::unique_ptr<CBadBlockMap>> m_maps;
    bool m_enabled = false;
    bool m_mustRetry = false;
};

// The engine-wide set for `disks` disks, or null when memory is short.
CBadBlockMaps* CreateBadBlockMaps(uint32_t disks);

}  // namespace BadBlockMap
