// Node-level steps of the B+ table's changes (see refs1_bptree_write.h).
#include <algorithm>

#include "vozd/src/refs/refs1_bptree_write.h"

namespace VOZD {

bool Refs1EntryInBounds(const uint8_t* node, uint32_t offset, uint32_t limit) {
    if (uint64_t(offset) + kRefs1EntryHeaderSize > limit) {
        return false;
    }
    const uint8_t* e = node + offset;
    uint32_t length = Refs1EntryLength(e);
    if (length < kRefs1EntryHeaderSize || uint64_t(offset) + length > limit) {
        return false;
    }
    uint32_t keyOffset = Refs1EntryKeyOffset(e);
    uint32_t keyLength = Refs1EntryKeyLength(e);
    uint32_t valueOffset = Refs1EntryValueOffset(e);
    uint32_t valueLength = Refs1EntryValueLength(e);
    if (keyLength != 0 && (keyOffset < kRefs1EntryHeaderSize || uint64_t(keyOffset) + keyLength > length)) {
        return false;
    }
    return valueOffset >= kRefs1EntryHeaderSize && uint64_t(valueOffset) + valueLength <= length;
}

Result Refs1CheckNode(const uint8_t* node, uint32_t available) {
    if (available < kRefs1NodeHeaderSize) {
        return api::kNtCorruptTable;
    }
    CRefs1Node n(const_cast<uint8_t*>(node));
    uint32_t end = n.NodeEnd();
    uint32_t start = n.EntryStart();
    if (end > available || end < kRefs1NodeHeaderSize || start < kRefs1NodeHeaderSize || start > n.EntryEnd() ||
        n.EntryEnd() > n.SlotArray() || uint64_t(n.SlotArray()) + 4ull * n.SlotCount() != end ||
        n.FreeBytes() > end - kRefs1NodeHeaderSize) {
        return api::kNtCorruptTable;
    }
    for (uint32_t i = 0; i < n.SlotCount(); ++i) {
        uint32_t off = n.Slot(i);
        if (off < start || !Refs1EntryInBounds(node, off, n.EntryEnd())) {
            return api::kNtCorruptTable;
        }
    }
    return api::kOk;
}

void Refs1InitNode(uint8_t* node, uint32_t nodeEnd, uint8_t level, uint8_t flags) {
    std::memset(node, 0, kRefs1NodeHeaderSize);
    CRefs1Node n(node);
    n.SetEntryStart(kRefs1NodeHeaderSize);
    n.SetEntryEnd(kRefs1NodeHeaderSize);
    n.SetFreeBytes(nodeEnd - kRefs1NodeHeaderSize);
    n.SetLevel(level);
    n.SetFlags(flags);
    n.SetSlotArray(nodeEnd);
    n.SetSlotCount(0);
    n.SetNodeEnd(nodeEnd);
}

void Refs1CompactNode(uint8_t* node) {
    CRefs1Node n(node);
    uint32_t count = n.SlotCount();
    // Entries in physical order without taking memory: each round picks the
    // lowest original offset above the last one moved. A moved entry's new
    // offset is at most its old one, so it is never picked again.
    uint32_t cursor = n.EntryStart();
    int64_t last = -1;
    for (uint32_t moved = 0; moved < count; ++moved) {
        uint32_t best = count;
        uint32_t bestOffset = 0;
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t off = n.Slot(i);
            if (int64_t(off) > last && (best == count || off < bestOffset)) {
                best = i;
                bestOffset = off;
            }
        }
        if (best == count) {
            break;
        }
        last = bestOffset;
        uint32_t length = Refs1EntryLength(node + bestOffset);
        if (bestOffset != cursor) {
            std::memmove(node + cursor, node + bestOffset, length);
            n.SetSlot(best, cursor);
        }
        cursor += length;
    }
    n.SetEntryEnd(cursor);
}

uint8_t* Refs1NodeMakeRoom(uint8_t* node, uint32_t position, uint32_t length, bool* compacted) {
    CRefs1Node n(node);
    if (compacted != nullptr) {
        *compacted = false;
    }
    if (position > n.SlotCount() || uint64_t(n.FreeBytes()) < uint64_t(length) + 4) {
        return nullptr;
    }
    if (uint64_t(n.SlotArray() - n.EntryEnd()) < uint64_t(length) + 4) {
        Refs1CompactNode(node);
        if (compacted != nullptr) {
            *compacted = true;
        }
        if (uint64_t(n.SlotArray() - n.EntryEnd()) < uint64_t(length) + 4) {
            return nullptr;
        }
    }
    uint32_t offset = n.EntryEnd();
    n.SetEntryEnd(offset + length);
    n.SetFreeBytes(n.FreeBytes() - length - 4);
    uint32_t slots = n.SlotArray();
    std::memmove(node + slots - 4, node + slots, size_t(4) * position);
    n.SetSlotArray(slots - 4);
    n.SetSlotCount(n.SlotCount() + 1);
    n.SetSlot(position, offset);
    return node + offset;
}

void Refs1NodeMarkDeleted(uint8_t* node, uint8_t* entry, uint32_t position) {
    CRefs1Node n(node);
    uint32_t length = Refs1EntryLength(entry);
    Refs1SetEntryFlags(entry, uint16_t(Refs1EntryFlags(entry) | kRefs1EntryDeleted));
    n.SetFreeBytes(n.FreeBytes() + length + 4);
    if (uint32_t(entry - node) + length == n.EntryEnd()) {
        n.SetEntryEnd(n.EntryEnd() - length);
    }
    uint32_t slots = n.SlotArray();
    std::memmove(node + slots + 4, node + slots, size_t(4) * position);
    n.SetSlotArray(slots + 4);
    n.SetSlotCount(n.SlotCount() - 1);
}

void Refs1NodeAppend(uint8_t* to, const uint8_t* from, uint32_t first, uint32_t count) {
    CRefs1Node src(const_cast<uint8_t*>(from));
    CRefs1Node dst(to);
    for (uint32_t i = first; i < first + count; ++i) {
        const uint8_t* e = src.Entry(i);
        uint32_t length = Refs1EntryLength(e);
        uint8_t* place = Refs1NodeMakeRoom(to, dst.SlotCount(), length, nullptr);
        if (place == nullptr) {
            return;
        }
        std::memcpy(place, e, length);
    }
}

uint32_t Refs1SplitPoint(const uint8_t* node, uint32_t position, uint32_t newLength, uint32_t percent) {
    CRefs1Node n(const_cast<uint8_t*>(node));
    uint32_t count = n.SlotCount();
    uint32_t items = count + 1;
    auto cost = [&](uint32_t i) -> int64_t {
        if (i == position) {
            return int64_t(newLength) + 4;
        }
        return int64_t(Refs1EntryLength(n.Entry(i < position ? i : i - 1))) + 4;
    };
    int64_t v = (int64_t(n.SlotArray()) - kRefs1NodeHeaderSize) * percent / 100;
    int64_t need = int64_t(newLength) + 4 + 16 - int64_t(n.FreeBytes());
    // F: fewest items whose removal leaves room for the new row and 16 bytes.
    uint32_t fewest = 0;
    int64_t sum = 0;
    while (fewest < items && sum < need) {
        sum += cost(fewest);
        ++fewest;
    }
    uint32_t taken = 0;
    sum = 0;
    while (taken < items && !(sum >= v && taken >= fewest)) {
        sum += cost(taken);
        ++taken;
    }
    int64_t last = taken == fewest ? int64_t(taken) - 1 : int64_t(taken) - 2;
    // Both halves keep at least one item.
    return uint32_t(std::clamp<int64_t>(last, 0, int64_t(count) - 1));
}

bool Refs1MergeQualifies(const uint8_t* left, const uint8_t* right, uint32_t extra, bool secondPass) {
    CRefs1Node l(const_cast<uint8_t*>(left));
    CRefs1Node r(const_cast<uint8_t*>(right));
    if ((l.SlotCount() == 0 && r.FreeBytes() >= extra) || (r.SlotCount() == 0 && l.FreeBytes() >= extra)) {
        return true;
    }
    uint64_t capacity = r.NodeEnd() - r.EntryStart();
    if (!secondPass) {
        return uint64_t(r.FreeBytes()) + l.FreeBytes() >= capacity * 120 / 100 + extra;
    }
    return uint64_t(Refs1NodeUsed(right)) + Refs1NodeUsed(left) + extra <= capacity;
}

bool Refs1BuildMerged(uint8_t* to, uint32_t nodeEnd, const uint8_t* left, const uint8_t* right,
                      const uint8_t* key, uint32_t keyLength) {
    CRefs1Node l(const_cast<uint8_t*>(left));
    CRefs1Node r(const_cast<uint8_t*>(right));
    bool index = (l.Flags() & kRefs1NodeIndex) != 0 && l.SlotCount() != 0;
    uint64_t need = uint64_t(Refs1NodeUsed(left)) + Refs1NodeUsed(right) + (index ? Refs1Round8(keyLength) : 0);
    if (need > nodeEnd - kRefs1NodeHeaderSize) {
        return false;
    }
    Refs1InitNode(to, nodeEnd, l.Level(), l.Flags());
    uint32_t leftCount = l.SlotCount();
    Refs1NodeAppend(to, left, 0, index ? leftCount - 1 : leftCount);
    if (index) {
        // Left's end entry now sits between the halves and takes the key
        // that separated them in the parent.
        const uint8_t* old = l.Entry(leftCount - 1);
        uint32_t valueLength = Refs1EntryValueLength(old);
        uint32_t keyArea = kRefs1EntryHeaderSize + Refs1Round8(keyLength);
        uint32_t length = keyArea + Refs1Round8(valueLength);
        CRefs1Node t(to);
        uint8_t* e = Refs1NodeMakeRoom(to, t.SlotCount(), length, nullptr);
        if (e == nullptr) {
            return false;
        }
        std::memset(e, 0, length);
        std::memcpy(e, &length, 4);
        uint16_t keyOffset = kRefs1EntryHeaderSize;
        uint16_t keyLen = uint16_t(keyLength);
        uint16_t flags = uint16_t(Refs1EntryFlags(old) & ~(kRefs1EntryEnd | kRefs1EntryDeleted));
        uint16_t valueOffset = uint16_t(keyArea);
        std::memcpy(e + 4, &keyOffset, 2);
        std::memcpy(e + 6, &keyLen, 2);
        std::memcpy(e + 8, &flags, 2);
        std::memcpy(e + 10, &valueOffset, 2);
        std::memcpy(e + 12, &valueLength, 4);
        if (keyLength != 0) {
            std::memcpy(e + kRefs1EntryHeaderSize, key, keyLength);
        }
        std::memcpy(e + keyArea, old + Refs1EntryValueOffset(old), valueLength);
    }
    Refs1NodeAppend(to, right, 0, r.SlotCount());
    return true;
}

}  // namespace VOZD
