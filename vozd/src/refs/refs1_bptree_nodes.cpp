// Node-level steps of the B+ table's changes (see refs1_bptree_write.h).
#include <algorithm>
#include <cstring>

#include "vozd/src/refs/refs1_bptree_write.h"
#include "vozd/src/refs/refs1_page.h"

namespace VOZD {

// The u32 at the descriptor is an offset counted from the descriptor itself, not from the start of
// the page. Failures come back as null without a status: no page or buffer, a bad offset, or a
// header that fails Validate.
SmsIndexHeader1* Refs1ChildPageNode(SmsPage1* page) {
    if (page == nullptr || page->Buffer == nullptr) {
        return nullptr;
    }
    uint32_t offset;
    std::memcpy(&offset, page->Buffer + kRefs1ChildNodeDescriptor, 4);
    uint64_t at = uint64_t(kRefs1ChildNodeDescriptor) + offset;
    // An offset below 8 would lay the header over the descriptor's own first eight bytes. The sum
    // is made in 64 bits, so a huge offset cannot wrap back into the page.
    if (offset < 8 || (offset & 7u) != 0 || at + SmsIndexHeader1::kSize > page->Bytes()) {
        return nullptr;
    }
    auto* node = reinterpret_cast<SmsIndexHeader1*>(page->Buffer + at);
    if (node->Validate(uint32_t(page->Bytes() - at)) != api::kOk) {
        return nullptr;
    }
    return node;
}

// Slides the entries down to EntryStart and closes the holes deletions left. Slots keep their
// order, so key order is unchanged, and FreeBytes stays as it is because it already counts the
// holes. With EntryStart 40 and 24-byte entries at 40 and 88, the second moves to 64 and EntryEnd
// becomes 88. Entry pointers held across this call go stale.
void Refs1CompactNode(SmsIndexHeader1* node) {
    uint32_t count = node->SlotCount;
    // Entries in physical order without taking memory: each round picks the
    // lowest original offset above the last one moved. A moved entry's new
    // offset is at most its old one, so it is never picked again.
    uint32_t cursor = node->EntryStart;
    int64_t last = -1;
    for (uint32_t moved = 0; moved < count; ++moved) {
        uint32_t best = count;
        uint32_t bestOffset = 0;
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t off = node->SlotValue(i);
            if (int64_t(off) > last && (best == count || off < bestOffset)) {
                best = i;
                bestOffset = off;
            }
        }
        if (best == count) {
            break;
        }
        last = bestOffset;
        // Read before the move, which may overwrite the entry's old header.
        uint32_t length =
            reinterpret_cast<const SmsIndexEntry1*>(node->Base() + bestOffset)->Length;
        if (bestOffset != cursor) {
            std::memmove(node->Base() + cursor, node->Base() + bestOffset, length);
            node->SetSlotValue(best, uint16_t(cursor));
        }
        cursor += length;
    }
    node->EntryEnd = cursor;
}

// FreeBytes counts holes too, while the gap between EntryEnd and SlotOffset is what can be used at
// once; the node is compacted only when the first suffices and the second does not. Position may
// equal SlotCount, which appends. The returned bytes are not initialised, and the caller must set
// Length before another compaction reads it.
SmsIndexEntry1* Refs1NodeMakeRoom(SmsIndexHeader1* node, uint32_t position, uint32_t length,
                                  bool* compacted) {
    if (compacted != nullptr) {
        *compacted = false;
    }
    if (position > node->SlotCount || uint64_t(node->FreeBytes) < uint64_t(length) + 4) {
        return nullptr;
    }
    if (uint64_t(node->SlotOffset - node->EntryEnd) < uint64_t(length) + 4) {
        Refs1CompactNode(node);
        if (compacted != nullptr) {
            *compacted = true;
        }
        if (uint64_t(node->SlotOffset - node->EntryEnd) < uint64_t(length) + 4) {
            return nullptr;
        }
    }
    uint32_t offset = node->EntryEnd;
    node->EntryEnd = offset + length;
    node->FreeBytes -= length + 4;
    uint32_t slots = node->SlotOffset;
    // Slots grow downward, so those before the position move down by four and the rest stay. With
    // SlotOffset 400 and position 2, bytes 400 to 407 move to 396 and the new slot sits at 404.
    std::memmove(node->Base() + slots - 4, node->Base() + slots, size_t(4) * position);
    node->SlotOffset = slots - 4;
    node->SlotCount += 1;
    node->SetSlotValue(position, uint16_t(offset));
    return reinterpret_cast<SmsIndexEntry1*>(node->Base() + offset);
}

// The position must be the slot that names this entry. The slot goes away at once, while the
// entry's bytes stay behind as a hole that FreeBytes counts.
void Refs1NodeMarkDeleted(SmsIndexHeader1* node, SmsIndexEntry1* entry, uint32_t position) {
    uint32_t length = entry->Length;
    entry->Flags |= kRefs1EntryDeleted;
    node->FreeBytes += length + 4;
    // The physically last entry returns its bytes to the open gap directly; a hole further down
    // waits for Refs1CompactNode.
    if (uint32_t(entry->Base() - node->Base()) + length == node->EntryEnd) {
        node->EntryEnd -= length;
    }
    uint32_t slots = node->SlotOffset;
    std::memmove(node->Base() + slots + 4, node->Base() + slots, size_t(4) * position);
    node->SlotOffset = slots + 4;
    node->SlotCount -= 1;
}

// Entries are copied in slot order behind those already there. On false the ones copied so far
// remain in the target.
bool Refs1NodeAppend(SmsIndexHeader1* to, const SmsIndexHeader1* from, uint32_t first,
                     uint32_t count) {
    for (uint32_t i = first; i < first + count; ++i) {
        const SmsIndexEntry1* e = from->EntryAt(i);
        SmsIndexEntry1* place = Refs1NodeMakeRoom(to, to->SlotCount, e->Length, nullptr);
        if (place == nullptr) {
            return false;
        }
        std::memcpy(place, e, e->Length);
    }
    return true;
}

// Returns the index of the last item for the lower half, counting the new row as already inserted.
// Four 96-byte entries, a 96-byte row at position 4, 400 bytes ahead of the slots with 16 free,
// and 60 percent give share 240, need 100, fewest 1 and taken 3. The result is 1, so items 0 and 1
// go below.
uint32_t Refs1SplitPoint(const SmsIndexHeader1* node, uint32_t position, uint32_t newLength,
                         uint32_t percent) {
    uint32_t count = node->SlotCount;
    uint32_t items = count + 1;
    // Items after the new row's position are one ahead of their slot, hence i - 1. Four bytes are
    // added for the slot.
    auto cost = [&](uint32_t i) -> int64_t {
        if (i == position) {
            return int64_t(newLength) + 4;
        }
        return int64_t(node->EntryAt(i < position ? i : i - 1)->Length) + 4;
    };
    int64_t share = (int64_t(node->SlotOffset) - SmsIndexHeader1::kSize) * percent / 100;
    int64_t need = int64_t(newLength) + 4 + 16 - int64_t(node->FreeBytes);
    // The fewest items whose removal leaves room for the new row and 16 bytes.
    uint32_t fewest = 0;
    int64_t sum = 0;
    while (fewest < items && sum < need) {
        sum += cost(fewest);
        ++fewest;
    }
    uint32_t taken = 0;
    sum = 0;
    while (taken < items && !(sum >= share && taken >= fewest)) {
        sum += cost(taken);
        ++taken;
    }
    // The item that crossed the share goes to the upper half.
    int64_t last = taken == fewest ? int64_t(taken) - 1 : int64_t(taken) - 2;
    // When the room needed decides, none of the taken items may be given back, so only one is
    // subtracted. The node must hold an entry, or the upper bound would fall below zero.
    return uint32_t(std::clamp<int64_t>(last, 0, int64_t(count) - 1));
}

// The first pass wants slack and the second only a fit. With capacity 1000 and extra 0, the first
// asks for 1200 free bytes across both nodes, while the second accepts contents of up to 1000.
bool Refs1MergeQualifies(const SmsIndexHeader1* left, const SmsIndexHeader1* right, uint32_t extra,
                         bool secondPass) {
    if ((left->SlotCount == 0 && right->FreeBytes >= extra) ||
        (right->SlotCount == 0 && left->FreeBytes >= extra)) {
        return true;
    }
    uint64_t capacity = right->NodeEnd - right->EntryStart;
    if (!secondPass) {
        return uint64_t(right->FreeBytes) + left->FreeBytes >= capacity * 120 / 100 + extra;
    }
    return uint64_t(Refs1NodeUsed(right)) + Refs1NodeUsed(left) + extra <= capacity;
}

bool Refs1BuildMerged(SmsIndexHeader1* to, uint32_t nodeEnd, const SmsIndexHeader1* left,
                      const SmsIndexHeader1* right, const uint8_t* key, uint32_t keyLength) {
    bool index = left->IsIndex() && left->SlotCount != 0;
    uint64_t need =
        uint64_t(Refs1NodeUsed(left)) + Refs1NodeUsed(right) + (index ? Refs1Align8(keyLength) : 0);
    // Tested before InitEmpty, so this refusal leaves the target untouched; a later false can
    // leave it half filled.
    if (need > nodeEnd - SmsIndexHeader1::kSize) {
        return false;
    }
    to->InitEmpty(nodeEnd, left->Level, left->NodeFlags);
    uint32_t leftCount = left->SlotCount;
    if (!Refs1NodeAppend(to, left, 0, index ? leftCount - 1 : leftCount)) {
        return false;
    }
    if (index) {
        // Left's end entry now sits between the halves and takes the key
        // that separated them in the parent.
        const SmsIndexEntry1* old = left->EntryAt(leftCount - 1);
        uint32_t valueLength = old->DataLength;
        uint32_t keyArea = SmsIndexEntry1::kFixedSize + Refs1Align8(keyLength);
        uint32_t length = keyArea + Refs1Align8(valueLength);
        SmsIndexEntry1* e = Refs1NodeMakeRoom(to, to->SlotCount, length, nullptr);
        if (e == nullptr) {
            return false;
        }
        std::memset(e, 0, length);
        e->Length = length;
        e->KeyOffset = uint16_t(SmsIndexEntry1::kFixedSize);
        e->KeyLength = uint16_t(keyLength);
        // The end mark is dropped because the right node's entries follow, and its own end entry
        // closes the merged node.
        e->Flags = uint16_t(old->Flags & ~(kRefs1EntryEnd | kRefs1EntryDeleted));
        e->DataOffset = uint16_t(keyArea);
        e->DataLength = valueLength;
        if (keyLength != 0) {
            std::memcpy(e->KeyBytes(), key, keyLength);
        }
        std::memcpy(e->DataBytes(), old->DataBytes(), valueLength);
    }
    return Refs1NodeAppend(to, right, 0, right->SlotCount);
}

void Refs1InitRootWithChild(SmsIndexHeader1* root, uint8_t level, uint64_t childAddress,
                            const SmsChecksumBlob& blob) {
    // This wipes the root's entries, so they must have been moved to the child beforehand. The one
    // new entry is a keyless end entry, and the checksum bytes after the blob's head stay zero.
    root->InitEmpty(root->NodeEnd, level, uint8_t(kRefs1NodeIndex | kRefs1NodeRoot));
    uint32_t valueLength = kRefs1ChildRefHead + Refs1Align8(blob.ChecksumLength);
    uint32_t length = SmsIndexEntry1::kFixedSize + valueLength;
    SmsIndexEntry1* e = Refs1NodeMakeRoom(root, 0, length, nullptr);
    if (e == nullptr) {
        return;  // a root bucket always holds one child reference
    }
    std::memset(e, 0, length);
    e->Length = length;
    e->KeyOffset = uint16_t(SmsIndexEntry1::kFixedSize);
    e->KeyLength = 0;
    e->Flags = kRefs1EntryEnd;
    e->DataOffset = uint16_t(SmsIndexEntry1::kFixedSize);
    e->DataLength = valueLength;
    std::memcpy(e->DataBytes(), &childAddress, 8);
    std::memcpy(e->DataBytes() + 8, &blob, sizeof(blob));
}

}  // namespace VOZD
