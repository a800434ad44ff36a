// The verified page images: LRU by bytes, keyed by first LCN.
#include "vozd/src/refs/refs1_pagecache.h"

#include <cstring>

#include "vozd/src/refs/refs1_base.h"

namespace VOZD {

CmsVerifiedPages1::Found CmsVerifiedPages1::Find(uint64_t lcn, uint64_t bytes,
                                                 const void* reference, uint64_t referenceBytes,
                                                 void* buffer) {
    // Only an exact start block and an exact size count as a hit. A request for part of a longer
    // image is a miss, and a miss leaves the order untouched.
    const auto found = m_byLcn.find(lcn);
    if (found == m_byLcn.end() || referenceBytes == 0)
        return kMissing;
    const List::iterator it = found->second;
    if (it->Image.size() != bytes)
        return kMissing;
    Found kind = kWritten;
    if (!it->Reference.empty()) {
        if (it->Reference.size() != referenceBytes ||
            std::memcmp(it->Reference.data(), reference, referenceBytes) != 0)
            return kMissing;
        kind = kVerified;
    }
    std::memcpy(buffer, it->Image.data(), bytes);
    // Splicing relinks the list node without moving it, so the iterator stored in m_byLcn stays
    // valid.
    m_order.splice(m_order.begin(), m_order, it);
    return kind;
}

void CmsVerifiedPages1::Keep(uint64_t lcn, uint64_t bytes, const void* reference,
                             uint64_t referenceBytes, const void* image) {
    if (bytes == 0 || bytes % kRefs1BlockSize != 0 || bytes > m_capacity)
        return;
    const auto found = m_byLcn.find(lcn);
    if (found != m_byLcn.end())
        Drop(found->second);
    // Another image overlapping this one is stale now.
    Forget(lcn, bytes / kRefs1BlockSize);
    // Since bytes is at most m_capacity, the loop ends at the latest with an empty list and m_held
    // at 0.
    while (!m_order.empty() && m_held + bytes > m_capacity)
        Drop(std::prev(m_order.end()));
    const auto* from = static_cast<const uint8_t*>(reference);
    const auto* pixels = static_cast<const uint8_t*>(image);
    m_order.push_front(Entry{lcn, bytes / kRefs1BlockSize,
                             std::vector<uint8_t>(from, from + referenceBytes),
                             std::vector<uint8_t>(pixels, pixels + bytes)});
    m_byLcn[lcn] = m_order.begin();
    m_held += bytes;
    if (m_order.front().Pages > m_longest)
        m_longest = m_order.front().Pages;
}

void CmsVerifiedPages1::Forget(uint64_t lcn, uint64_t count) {
    if (m_byLcn.empty() || count == 0)
        return;
    // A range that would wrap past the top is cut at the largest block number.
    const uint64_t end = lcn + count < lcn ? ~uint64_t{0} : lcn + count;
    // No entry is longer than m_longest, so none that starts earlier can reach lcn. With m_longest
    // 4 and lcn 10 the scan starts at 7: a run of 4 from 7 covers 10, one from 6 ends at 9.
    const uint64_t from = lcn > m_longest ? lcn - m_longest + 1 : 0;
    // Long ranges (a large data write) are cheaper to check entry by entry.
    if (end - from > m_byLcn.size()) {
        for (auto it = m_order.begin(); it != m_order.end();) {
            const auto next = std::next(it);
            if (it->Lcn < end && it->Lcn + it->Pages > lcn)
                Drop(it);
            it = next;
        }
        return;
    }
    for (uint64_t at = from; at < end; ++at) {
        const auto found = m_byLcn.find(at);
        if (found != m_byLcn.end() && at + found->second->Pages > lcn)
            Drop(found->second);
    }
}

void CmsVerifiedPages1::Clear() {
    m_byLcn.clear();
    m_order.clear();
    m_held = 0;
    m_longest = 0;
}

void CmsVerifiedPages1::Drop(List::iterator it) {
    // The iterator comes by value because erasing from m_byLcn destroys the copy a caller passed.
    // The list node goes last, as its size and Lcn are read first.
    m_held -= it->Image.size();
    m_byLcn.erase(it->Lcn);
    m_order.erase(it);
}

}  // namespace VOZD
