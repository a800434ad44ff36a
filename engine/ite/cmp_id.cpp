// Block-identity comparison of two files.
#include "ite/cmp_id.h"

#include <cstring>

namespace ite {

namespace {

constexpr uint64_t kOffsetMask = (uint64_t{1} << 48) - 1;

// Ids a record really holds: its count, bounded by its size and the limit.
uint32_t IdsIn(const FAttrBlockId* rec) {
    if (rec->hdr.size < 20)
        return 0;
    uint32_t room = (rec->hdr.size - 20) / sizeof(SBlockIdEntry);
    uint32_t n = rec->count < room ? rec->count : room;
    return n < kMaxIdsPerRecord ? n : kMaxIdsPerRecord;
}

const FAttrBlockId* NextIdRecord(const FAttrBlockId* rec) {
    for (SRecordHeader* r = rec->hdr.next; r != nullptr; r = r->next) {
        if (r->type == FATR_BLOCKID)
            return reinterpret_cast<const FAttrBlockId*>(r);
    }
    return nullptr;
}

SBlockIdEntry IdAt(const FAttrBlockId* rec, uint32_t i) {
    SBlockIdEntry e;
    std::memcpy(&e, reinterpret_cast<const uint8_t*>(rec) + 20 + i * sizeof(SBlockIdEntry),
                sizeof e);
    return e;
}

}  // namespace

CmpId::CmpId(const FAttrBlockId* first, const FAttrBlockId* second, uint32_t blockSectors)
    : m_blockSectors(blockSectors) {
    m_first.head = first;
    m_second.head = second;
    m_first.Rewind();
    m_second.Rewind();
}

bool CmpId::Cursor::Find(uint64_t block, uint32_t blockSectors, SBlockIdEntry* out) {
    const uint64_t want = block * blockSectors;
    while (rec != nullptr) {
        if (index >= IdsIn(rec)) {
            rec = NextIdRecord(rec);
            index = 0;
            continue;
        }
        SBlockIdEntry e = IdAt(rec, index);
        uint64_t offset = e.words[0] & kOffsetMask;
        if (offset < want) {
            ++index;
            continue;
        }
        if (offset > want)
            return false;  // a gap: this block has no id
        *out = e;
        return true;
    }
    return false;
}

bool CmpId::SameBlock(uint64_t block) {
    m_lastBlock = block;
    SBlockIdEntry a;
    SBlockIdEntry b;
    // A block without an id in either list is never taken as equal: its
    // content is unknown, and a wrong "equal" would lose data.
    if (!m_first.Find(block, m_blockSectors, &a) || !m_second.Find(block, m_blockSectors, &b))
        return false;
    return std::memcmp(&a, &b, sizeof a) == 0;
}

int CmpId::GetSameInterval(uint64_t start, uint64_t length, uint64_t* outStart,
                           uint64_t* outLength) {
    *outStart = 0;
    *outLength = 0;
    if (m_blockSectors == 0 || m_first.head == nullptr || m_second.head == nullptr || length == 0)
        return 0;
    const uint64_t blockBytes = uint64_t{m_blockSectors} * 512;
    const uint64_t end = start + length;
    const uint64_t firstBlock = start / blockBytes;
    const uint64_t lastBlock = (end - 1) / blockBytes;
    if (firstBlock < m_lastBlock) {
        m_first.Rewind();
        m_second.Rewind();
    }
    uint64_t b = firstBlock;
    for (; b <= lastBlock; ++b) {
        if (SameBlock(b))
            break;
    }
    if (b > lastBlock)
        return 0;
    uint64_t e = b + 1;
    while (e <= lastBlock && SameBlock(e))
        ++e;
    uint64_t from = b * blockBytes;
    uint64_t to = e * blockBytes;
    if (from < start)
        from = start;
    if (to > end)
        to = end;
    *outStart = from;
    *outLength = to - from;
    return 1;
}

}  // namespace ite
