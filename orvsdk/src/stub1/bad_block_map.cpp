#include "bad_block_map.h"

#include <new>

namespace BadBlockMap {

namespace {
constexpr uint64_t kWords = CBadBlockMap::kBucketSectors / 64;
}  // namespace

void CBadBlockMap::setBits(uint64_t first, uint64_t count, bool value) {
    if (first >= m_size) {
        return;
    }
    uint64_t end = count > m_size - first ? m_size : first + count;
    for (uint64_t s = first; s < end; ++s) {
        const uint64_t bucket = s / kBucketSectors;
        const uint64_t bit = s % kBucketSectors;
        auto it = m_buckets.find(bucket);
        if (it == m_buckets.end()) {
            if (!value) {
                // Nothing marked in this bucket: skip to the next one.
                s = (bucket + 1) * kBucketSectors - 1;
                continue;
            }
            it = m_buckets.emplace(bucket, std::vector<uint64_t>(kWords)).first;
        }
        uint64_t& word = it->second[bit / 64];
        const uint64_t mask = uint64_t{1} << (bit % 64);
        word = value ? (word | mask) : (word & ~mask);
    }
}

bool CBadBlockMap::Marked(uint64_t sector) const {
    auto it = m_buckets.find(sector / kBucketSectors);
    if (it == m_buckets.end()) {
        return false;
    }
    const uint64_t bit = sector % kBucketSectors;
    return (it->second[bit / 64] >> (bit % 64)) & 1;
}

uint64_t CBadBlockMap::find(uint64_t first, uint64_t last, uint64_t* foundFirst,
                            uint64_t* foundLast) const {
    if (last >= m_size) {
        last = m_size == 0 ? 0 : m_size - 1;
    }
    uint64_t s = first;
    bool found = false;
    while (s <= last && m_size != 0) {
        auto it = m_buckets.lower_bound(s / kBucketSectors);
        if (it == m_buckets.end()) {
            break;
        }
        const uint64_t bucketStart = it->first * kBucketSectors;
        if (bucketStart > last) {
            break;
        }
        if (s < bucketStart) {
            s = bucketStart;
        }
        if (Marked(s)) {
            found = true;
            break;
        }
        ++s;
    }
    if (!found) {
        if (foundFirst) {
            *foundFirst = last + 1;
        }
        if (foundLast) {
            *foundLast = last;
        }
        return 0;
    }
    // A run goes on across buckets while sectors stay marked.
    uint64_t e = s;
    while (e < last && Marked(e + 1)) {
        ++e;
    }
    if (foundFirst) {
        *foundFirst = s;
    }
    if (foundLast) {
        *foundLast = e;
    }
    return e - s + 1;
}

CBadBlockMap* CBadBlockMaps::operator[](uint32_t disk) const {
    const uint32_t i = Index(disk);
    return i < m_maps.size() ? m_maps[i].get() : nullptr;
}

bool CBadBlockMaps::add(uint32_t disk, uint64_t sectors) {
    const uint32_t i = Index(disk);
    if (i >= m_maps.size()) {
        return false;
    }
    m_maps[i].reset(new (std::nothrow) CBadBlockMap(sectors));
    return m_maps[i] != nullptr;
}

CBadBlockMaps* CreateBadBlockMaps(uint32_t disks) {
    return new (std::nothrow) CBadBlockMaps(disks);
}

}  // namespace BadBlockMap
