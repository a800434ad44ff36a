// The engine's bad-sector maps: one sparse bitmap per disk, in buckets of
// 2^14 sectors allocated on first write, with the run of failed transfers
// in a row. The disk I/O fills them through the engine's hook; the wipe
// reads them for its report.
#pragma once

#include <cstdint>
#include <mutex>

namespace BadBlockMap {

class CDynamicBitMap {
public:
    virtual uint64_t size() const = 0;
    virtual void setSize(uint64_t positions) = 0;
    virtual void clear() = 0;
    virtual bool getBit(uint64_t position) const = 0;
    virtual void setBit(uint64_t position, bool value) = 0;
    virtual void setBits(uint64_t first, uint64_t count, bool value) = 0;
    virtual bool operator[](uint64_t position) const = 0;
    // Set bits in [first, last].
    virtual uint64_t count(uint64_t first, uint64_t last) const = 0;
    // The first run of set bits in [first, last]: its length, with its first
    // and last position; 0 with *runFirst = last + 1 and *runLast = last
    // when there is none.
    virtual uint32_t find(uint64_t first, uint64_t last, uint64_t* runFirst,
                          uint64_t* runLast) const = 0;
    virtual ~CDynamicBitMap() = default;
};

class CBadBlockMap : public virtual CDynamicBitMap {
public:
    virtual uint32_t diskNo() const = 0;
    virtual void logError(int code) = 0;
    virtual void logSuccess() = 0;
    virtual uint32_t errorRunLength() = 0;
};

class CBadBlockMaps {
public:
    // Slots, and slots in use.
    virtual uint32_t size() const = 0;
    virtual uint32_t count() const = 0;
    virtual int indexOf(uint32_t diskNumber) const = 0;
    virtual CBadBlockMap* itemByIndex(uint64_t index) = 0;
    virtual CBadBlockMap* item(uint32_t diskNumber) = 0;
    virtual CBadBlockMap* operator[](uint32_t diskNumber) = 0;
    // A new empty map for the disk, replacing the one it had; null when the
    // set has no slot or memory is short.
    virtual CBadBlockMap* createBadBlockMap(uint32_t diskNumber, uint64_t sectors) = 0;
    virtual bool enabled() const = 0;
    virtual bool setEnabled(bool on) = 0;
    virtual bool mustRetry() const = 0;
    virtual bool setMustRetry(bool on) = 0;
    virtual ~CBadBlockMaps() = default;

    // Held by whoever reads or changes a map through the set while block
    // layers may report from other threads.
    std::recursive_mutex& mutex() const { return m_mutex; }

private:
    mutable std::recursive_mutex m_mutex;
};

// One bucket of 2^14 positions, kept in a list sorted by index.
struct CListItem {
    CListItem* prev = nullptr;
    CListItem* next = nullptr;
    uint64_t index = 0;
    uint8_t* bits = nullptr;
};

class CBucketList {
public:
    CBucketList() = default;
    CBucketList(const CBucketList&) = delete;
    CBucketList& operator=(const CBucketList&) = delete;
    ~CBucketList() { clear(); }

    // The bucket, or null; the cursor moves to it when found.
    CListItem* find(uint64_t index) const;
    // The bucket, made (with zeroed bits) when missing; null without memory.
    CListItem* findOrInsert(uint64_t index);
    // The first bucket whose index is at least `index`, or null.
    CListItem* lowerBound(uint64_t index) const;
    void clear();
    uint64_t itemCount() const { return m_count; }

private:
    // From the cursor towards `index`: the bucket with that index, or the
    // neighbour it would be linked after (null: before the head).
    CListItem* Walk(uint64_t index) const;

    CListItem* m_head = nullptr;
    CListItem* m_tail = nullptr;
    mutable CListItem* m_cursor = nullptr;
    uint64_t m_count = 0;
};

class CDynamicBitMapImpl : public virtual CDynamicBitMap {
public:
    static constexpr uint32_t kBucketShift = 14;
    static constexpr uint64_t kPositionMask = (uint64_t{1} << kBucketShift) - 1;
    static constexpr uint64_t kBucketPositions = uint64_t{1} << kBucketShift;

    explicit CDynamicBitMapImpl(uint64_t positions) : m_bucketCount(Buckets(positions)) {}

    uint64_t size() const override { return m_bucketCount * kBucketPositions; }
    void setSize(uint64_t positions) override { m_bucketCount = Buckets(positions); }
    void clear() override { m_buckets.clear(); }
    bool getBit(uint64_t position) const override;
    void setBit(uint64_t position, bool value) override;
    void setBits(uint64_t first, uint64_t count, bool value) override;
    bool operator[](uint64_t position) const override { return getBit(position); }
    uint64_t count(uint64_t first, uint64_t last) const override;
    uint32_t find(uint64_t first, uint64_t last, uint64_t* runFirst,
                  uint64_t* runLast) const override;

    // Buckets holding bits (memory in use).
    uint64_t bucketsInUse() const { return m_buckets.itemCount(); }

private:
    // Enough buckets for every position; none for an empty map.
    static uint64_t Buckets(uint64_t positions) {
        return positions == 0 ? 0 : ((positions - 1) >> kBucketShift) + 1;
    }

    uint64_t m_bucketCount;
    CBucketList m_buckets;
};

class CBadBlockMapImpl : public CBadBlockMap, public CDynamicBitMapImpl {
public:
    CBadBlockMapImpl(uint32_t diskNumber, uint64_t sectors)
        : CDynamicBitMapImpl(sectors), m_diskNumber(diskNumber) {}

    uint32_t diskNo() const override { return m_diskNumber; }
    void logError(int) override { ++m_errorRun; }
    void logSuccess() override { m_errorRun = 0; }
    uint32_t errorRunLength() override { return m_errorRun; }

private:
    uint32_t m_diskNumber;
    uint32_t m_errorRun = 0;
};

class CBadBlockMapsImpl : public CBadBlockMaps {
public:
    explicit CBadBlockMapsImpl(uint32_t capacity);
    CBadBlockMapsImpl(const CBadBlockMapsImpl&) = delete;
    CBadBlockMapsImpl& operator=(const CBadBlockMapsImpl&) = delete;
    ~CBadBlockMapsImpl() override;

    uint32_t size() const override { return m_capacity; }
    uint32_t count() const override;
    int indexOf(uint32_t diskNumber) const override;
    CBadBlockMap* itemByIndex(uint64_t index) override;
    CBadBlockMap* item(uint32_t diskNumber) override;
    CBadBlockMap* operator[](uint32_t diskNumber) override { return item(diskNumber); }
    CBadBlockMap* createBadBlockMap(uint32_t diskNumber, uint64_t sectors) override;
    bool enabled() const override;
    bool setEnabled(bool on) override;
    bool mustRetry() const override;
    bool setMustRetry(bool on) override;

private:
    bool m_enabled = false;
    bool m_mustRetry = false;
    uint32_t m_count = 0;
    uint32_t m_capacity = 0;
    CBadBlockMap** m_maps = nullptr;
};

// A set with room for `capacity` maps, none yet, off, without retries; null
// when memory is short.
CBadBlockMaps* CreateBadBlockMaps(uint32_t capacity);

}  // namespace BadBlockMap
