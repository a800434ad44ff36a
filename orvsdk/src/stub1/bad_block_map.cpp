#include "bad_block_map.h"

#include <algorithm>
#include <cstdint>
#include <new>
#include <utility>

namespace BadBlockMap {

namespace {

constexpr uint64_t kBucketBytes = CDynamicBitMapImpl::kBucketPositions / 8;

bool Bit(const uint8_t* bits, uint64_t at) {
    return (bits[at >> 3] >> (at & 7)) & 1;
}

}  // namespace

// --- buckets -------------------------------------------------------------------

CListItem* CBucketList::Walk(uint64_t index) const {
    CListItem* at = m_cursor != nullptr ? m_cursor : m_head;
    if (at == nullptr) {
        return nullptr;
    }
    while (at->index < index && at->next != nullptr && at->next->index <= index) {
        at = at->next;
    }
    while (at != nullptr && at->index > index) {
        at = at->prev;
    }
    return at;
}

CListItem* CBucketList::find(uint64_t index) const {
    CListItem* at = Walk(index);
    if (at == nullptr || at->index != index) {
        return nullptr;
    }
    m_cursor = at;
    return at;
}

CListItem* CBucketList::lowerBound(uint64_t index) const {
    CListItem* at = Walk(index);
    if (at == nullptr) {
        return m_head;
    }
    return at->index == index ? at : at->next;
}

CListItem* CBucketList::findOrInsert(uint64_t index) {
    CListItem* after = Walk(index);
    if (after != nullptr && after->index == index) {
        m_cursor = after;
        return after;
    }
    auto* item = new (std::nothrow) CListItem;
    uint8_t* bits = new (std::nothrow) uint8_t[kBucketBytes]();
    if (item == nullptr || bits == nullptr) {
        delete item;
        delete[] bits;
        return nullptr;
    }
    item->index = index;
    item->bits = bits;
    item->prev = after;
    item->next = after != nullptr ? after->next : m_head;
    if (item->next != nullptr) {
        item->next->prev = item;
    } else {
        m_tail = item;
    }
    if (after != nullptr) {
        after->next = item;
    } else {
        m_head = item;
    }
    ++m_count;
    m_cursor = item;
    return item;
}

void CBucketList::clear() {
    for (CListItem* at = m_head; at != nullptr;) {
        CListItem* next = at->next;
        delete[] at->bits;
        delete at;
        at = next;
    }
    m_head = m_tail = m_cursor = nullptr;
    m_count = 0;
}

// --- the bitmap -----------------------------------------------------------------

bool CDynamicBitMapImpl::getBit(uint64_t position) const {
    const uint64_t index = position >> kBucketShift;
    if (index >= m_bucketCount) {
        return false;
    }
    const CListItem* bucket = m_buckets.find(index);
    return bucket != nullptr && bucket->bits != nullptr &&
           Bit(bucket->bits, position & kPositionMask);
}

void CDynamicBitMapImpl::setBit(uint64_t position, bool value) {
    setBits(position, 1, value);
}

void CDynamicBitMapImpl::setBits(uint64_t first, uint64_t count, bool value) {
    if (first + count <= first) {
        return;  // nothing, or a range that wraps
    }
    const uint64_t end = first + count;
    for (uint64_t at = first; at < end;) {
        const uint64_t index = at >> kBucketShift;
        if (index >= m_bucketCount) {
            return;  // the rest lies beyond the map
        }
        const uint64_t bucketEnd = std::min(end, (index + 1) << kBucketShift);
        // Clearing never makes a bucket: one that is not there is clear.
        CListItem* bucket = value ? m_buckets.findOrInsert(index) : m_buckets.find(index);
        if (bucket == nullptr && !value) {
            at = bucketEnd;
            continue;
        }
        if (bucket == nullptr) {
            return;  // memory is short: what is known stays
        }
        for (; at < bucketEnd; ++at) {
            const uint64_t bit = at & kPositionMask;
            const uint8_t mask = uint8_t(1u << (bit & 7));
            if (value) {
                bucket->bits[bit >> 3] |= mask;
            } else {
                bucket->bits[bit >> 3] &= uint8_t(~mask);
            }
        }
    }
}

uint64_t CDynamicBitMapImpl::count(uint64_t first, uint64_t last) const {
    if (first > last || m_bucketCount == 0) {
        return 0;
    }
    const uint64_t lastIndex = std::min(last >> kBucketShift, m_bucketCount - 1);
    uint64_t n = 0;
    for (const CListItem* b = m_buckets.lowerBound(first >> kBucketShift);
         b != nullptr && b->index <= lastIndex; b = b->next) {
        const uint64_t base = b->index << kBucketShift;
        const uint64_t from = std::max(first, base) - base;
        const uint64_t to = std::min(last, base + kPositionMask) - base;
        for (uint64_t at = from; at <= to; ++at) {
            n += Bit(b->bits, at);
        }
    }
    return n;
}

uint32_t CDynamicBitMapImpl::find(uint64_t first, uint64_t last, uint64_t* runFirst,
                                  uint64_t* runLast) const {
    auto none = [&] {
        if (runFirst != nullptr) {
            *runFirst = last + 1;
        }
        if (runLast != nullptr) {
            *runLast = last;
        }
        return 0u;
    };
    if (first > last || m_bucketCount == 0) {
        return none();
    }
    const uint64_t lastIndex = std::min(last >> kBucketShift, m_bucketCount - 1);
    const CListItem* b = m_buckets.lowerBound(first >> kBucketShift);
    uint64_t start = 0;
    bool found = false;
    for (; b != nullptr && b->index <= lastIndex && !found; b = found ? b : b->next) {
        const uint64_t base = b->index << kBucketShift;
        uint64_t at = std::max(first, base) - base;
        const uint64_t to = std::min(last, base + kPositionMask) - base;
        while (at <= to) {
            // Whole clear bytes are passed eight positions at a time.
            if ((at & 7) == 0 && at + 7 <= to && b->bits[at >> 3] == 0) {
                at += 8;
                continue;
            }
            if (Bit(b->bits, at)) {
                start = base + at;
                found = true;
                break;
            }
            ++at;
        }
    }
    if (!found) {
        return none();
    }
    // The run goes on while positions stay set, into the next bucket only
    // when that one follows at once and is set from its first position.
    uint64_t end = start;
    for (;;) {
        const uint64_t base = b->index << kBucketShift;
        const uint64_t to = std::min(last, base + kPositionMask);
        while (end < to && Bit(b->bits, end + 1 - base)) {
            ++end;
        }
        if (end != base + kPositionMask || end >= last) {
            break;
        }
        const CListItem* next = b->next;
        if (next == nullptr || next->index != b->index + 1 || next->index > lastIndex ||
            !Bit(next->bits, 0)) {
            break;
        }
        b = next;
        ++end;
    }
    if (runFirst != nullptr) {
        *runFirst = start;
    }
    if (runLast != nullptr) {
        *runLast = end;
    }
    const uint64_t n = end - start + 1;
    return n > UINT32_MAX ? UINT32_MAX : uint32_t(n);
}

// --- the set --------------------------------------------------------------------

CBadBlockMapsImpl::CBadBlockMapsImpl(uint32_t capacity) {
    if (capacity != 0) {
        m_maps = new (std::nothrow) CBadBlockMap*[capacity]();
        m_capacity = m_maps != nullptr ? capacity : 0;
    }
}

CBadBlockMapsImpl::~CBadBlockMapsImpl() {
    for (uint32_t i = 0; i < m_capacity; ++i) {
        delete m_maps[i];
    }
    delete[] m_maps;
}

uint32_t CBadBlockMapsImpl::count() const {
    std::lock_guard<std::recursive_mutex> hold(mutex());
    return m_count;
}

int CBadBlockMapsImpl::indexOf(uint32_t diskNumber) const {
    std::lock_guard<std::recursive_mutex> hold(mutex());
    for (uint32_t i = 0; i < m_count; ++i) {
        if (m_maps[i] != nullptr && m_maps[i]->diskNo() == diskNumber) {
            return int(i);
        }
    }
    return -1;
}

CBadBlockMap* CBadBlockMapsImpl::itemByIndex(uint64_t index) {
    std::lock_guard<std::recursive_mutex> hold(mutex());
    return index < m_capacity ? m_maps[index] : nullptr;
}

CBadBlockMap* CBadBlockMapsImpl::item(uint32_t diskNumber) {
    std::lock_guard<std::recursive_mutex> hold(mutex());
    const int i = indexOf(diskNumber);
    return i < 0 ? nullptr : m_maps[i];
}

CBadBlockMap* CBadBlockMapsImpl::createBadBlockMap(uint32_t diskNumber, uint64_t sectors) {
    std::lock_guard<std::recursive_mutex> hold(mutex());
    if (m_capacity == 0) {
        return nullptr;
    }
    int slot = indexOf(diskNumber);
    if (slot < 0) {
        if (m_count < m_capacity) {
            slot = int(m_count++);
        } else {
            slot = int(m_capacity - 1);
        }
    }
    delete m_maps[slot];
    m_maps[slot] = new (std::nothrow) CBadBlockMapImpl(diskNumber, sectors);
    return m_maps[slot];
}

bool CBadBlockMapsImpl::enabled() const {
    std::lock_guard<std::recursive_mutex> hold(mutex());
    return m_enabled;
}

bool CBadBlockMapsImpl::setEnabled(bool on) {
    std::lock_guard<std::recursive_mutex> hold(mutex());
    return std::exchange(m_enabled, on);
}

bool CBadBlockMapsImpl::mustRetry() const {
    std::lock_guard<std::recursive_mutex> hold(mutex());
    return m_mustRetry;
}

bool CBadBlockMapsImpl::setMustRetry(bool on) {
    std::lock_guard<std::recursive_mutex> hold(mutex());
    return std::exchange(m_mustRetry, on);
}

CBadBlockMaps* CreateBadBlockMaps(uint32_t capacity) {
    auto* maps = new (std::nothrow) CBadBlockMapsImpl(capacity);
    if (maps != nullptr && maps->size() != capacity) {
        delete maps;
        return nullptr;
    }
    return maps;
}

}  // namespace BadBlockMap
