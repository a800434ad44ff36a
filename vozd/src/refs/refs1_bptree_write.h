// Node-level steps of the B+ table's changes: making room for an entry,
// marking one deleted, compaction, the split point, and rebuilding nodes
// from the entries of others. Callers validate a node read from disk
// (SmsIndexHeader1::Validate) before handing it here.
#pragma once

#include <cstdint>

#include "vozd/src/refs/refs1_base.h"
#include "vozd/src/refs/refs1_checksum.h"
#include "vozd/src/refs/refs1_index.h"

namespace VOZD {

// The node's bytes inside a child page (the node fills the page).
inline constexpr uint32_t kRefs1ChildNodeEnd = kRefs1BlockSize - kRefs1ChildNodeOffset;

// Bytes an entry takes for a key of keyLength and a value of valueLength;
// a key lying inside the value is not stored twice.
inline uint32_t Refs1EntrySize(uint32_t keyLength, bool keyInsideValue, uint32_t valueLength) {
    uint32_t keyArea = keyInsideValue ? SmsIndexEntry1::kFixedSize
                                      : SmsIndexEntry1::kFixedSize + Refs1Align8(keyLength);
    return keyArea + Refs1Align8(valueLength);
}

// The checked node of a child page (its descriptor at byte 48 gives the
// offset), null when it is missing or damaged.
SmsIndexHeader1* Refs1ChildPageNode(SmsPage1* page);

// Moves the live entries down to the entry area start, closing holes.
void Refs1CompactNode(SmsIndexHeader1* node);

// Takes `length` bytes for a new entry at slot `position` (compacting when
// the contiguous gap is short); answers where the entry goes, or null when
// the free bytes cannot take length + 4. Accounting and slots are updated;
// the caller writes the entry.
SmsIndexEntry1* Refs1NodeMakeRoom(SmsIndexHeader1* node, uint32_t position, uint32_t length,
                                  bool* compacted);

// Removes slot `position` whose entry is `entry`; the entry's bytes stay,
// marked deleted, and slot 0's old slot stays just below the slot array.
void Refs1NodeMarkDeleted(SmsIndexHeader1* node, SmsIndexEntry1* entry, uint32_t position);

// Appends slots [first, first + count) of `from`, in slot order, to `to`
// (entries copied one after another). False when they do not fit.
bool Refs1NodeAppend(SmsIndexHeader1* to, const SmsIndexHeader1* from, uint32_t first,
                     uint32_t count);

// The last item of the lower half when a node (plus a new entry of
// `newLength` at `position`) splits keeping `percent` of its entry space
// below. Items are the node's entries in slot order with the new one at
// `position`; both halves keep at least one item.
uint32_t Refs1SplitPoint(const SmsIndexHeader1* node, uint32_t position, uint32_t newLength,
                         uint32_t percent);

// Used bytes of a node (entries and slots).
inline uint32_t Refs1NodeUsed(const SmsIndexHeader1* node) {
    return node->NodeEnd - node->EntryStart - node->FreeBytes;
}

// Whether two siblings may merge (left and right by key order; extra is
// the key length an index node's end entry gains). The first pass asks for
// about 80 % of one node together, the second that it fits.
bool Refs1MergeQualifies(const SmsIndexHeader1* left, const SmsIndexHeader1* right, uint32_t extra,
                         bool secondPass);

// Builds `to` afresh (nodeEnd bytes) from left's entries then right's. In
// index nodes left's last (end) entry takes `key` and loses its end flag.
// False when the result would not fit.
bool Refs1BuildMerged(SmsIndexHeader1* to, uint32_t nodeEnd, const SmsIndexHeader1* left,
                      const SmsIndexHeader1* right, const uint8_t* key, uint32_t keyLength);

// Rewrites `root` (keeping its node end) as an index root of `level` with
// one end entry pointing at childAddress; the reference keeps room for the
// checksum `blob` describes (the tree update fills it).
void Refs1InitRootWithChild(SmsIndexHeader1* root, uint8_t level, uint64_t childAddress,
                            const SmsChecksumBlob& blob);

}  // namespace VOZD
