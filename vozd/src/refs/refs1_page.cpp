/*
 * Keeps a table's cached page records in an AVL tree ordered by LCN and provides bitmap, status
 * and header helpers for page access. A record is made by Insert, found by Lookup or by walking
 * with First and Next, and ended by Remove, which also frees its image. Unlink splits that end in
 * two, so a record can leave the tree while someone still holds it. The InTable mark ties these
 * steps together by telling whether the tree still links the record.
 */
#include "vozd/src/refs/refs1_page.h"

#include <cstring>

#include "vozd/src/refs/refs_rows.h"

namespace VOZD {

namespace {

// Link and record share one allocation, the link first. PageOf steps from link to record and
// avl_link::of steps back.
constexpr uint64_t kRecordBytes = sizeof(avl_link) + sizeof(SmsPage1);

SmsPage1* PageOf(avl_link* node) {
    return static_cast<SmsPage1*>(node->payload());
}

// Negative when the key sorts before the record. The order rests on the record's Lcn, so that
// field must not change while the record is linked.
int CompareLcn(const void* key, const void* payload, void*) {
    const uint64_t lcn = *static_cast<const uint64_t*>(key);
    const uint64_t have = static_cast<const SmsPage1*>(payload)->Lcn;
    return lcn < have ? -1 : (lcn > have ? 1 : 0);
}

// Gives the tree the node that Insert has already allocated, reached through the context pointer,
// instead of allocating one.
void* HandOverRecord(uint64_t, void* context) {
    return *static_cast<void**>(context);
}

const avl_func kPageFunc = {CompareLcn, HandOverRecord};

}  // namespace

void CmsPageTable1::Init(api::IBaseMemoryManager* mm) {
    m_pMM = mm;
    m_tree.init();
}

void CmsPageTable1::DeleteAll() {
    if (m_pMM == nullptr)
        return;
    avl_link* n = nullptr;
    // Remove unlinks what it frees, so asking for the first node again empties the tree. Records
    // taken out earlier by Unlink are not met here and still need their own Remove.
    while (m_tree.search_idx(true, &n) != 0) {
        Remove(PageOf(n));
    }
}

SmsPage1* CmsPageTable1::Lookup(uint64_t lcn) const {
    avl_link* at = nullptr;
    return m_tree.find(&kPageFunc, nullptr, &lcn, &at) == kAvlFound ? PageOf(at) : nullptr;
}

SmsPage1* CmsPageTable1::Insert(CmsBPlusTable1* table, uint64_t lcn, uint32_t pageCount) {
    avl_link* at = nullptr;
    // The search also yields the place and side for the new node, which insert reuses below; the
    // tree must not change in between.
    const avl_result result = m_tree.find(&kPageFunc, nullptr, &lcn, &at);
    if (result == kAvlFound)
        return nullptr;
    void* node = m_pMM->Malloc(kRecordBytes, api::kMallocZero);
    if (node == nullptr)
        return nullptr;
    std::memset(node, 0, kRecordBytes);
    bool inserted = false;
    auto* page = static_cast<SmsPage1*>(
        m_tree.insert(&kPageFunc, &node, sizeof(SmsPage1), &inserted, at, result));
    if (!inserted) {
        m_pMM->Free(node);
        return nullptr;
    }
    page->Lcn = lcn;
    page->Table = table;
    page->PageCount = pageCount;
    page->LevelMark = kPageLevelUnknown;
    page->PageTable = this;
    page->InTable = 1;
    return page;
}

// The InTable test makes a repeated call harmless, which lets Remove follow an earlier Unlink
// without deleting the node twice.
void CmsPageTable1::Unlink(SmsPage1* page) {
    if (page->InTable == 0)
        return;
    m_tree.delete_node_ex(avl_link::of(page));
    page->InTable = 0;
}

void CmsPageTable1::Remove(SmsPage1* page) {
    Unlink(page);
    if (page->Buffer != nullptr) {
        m_pMM->Free(page->Buffer);
        page->Buffer = nullptr;
    }
    // The allocation starts at the link, so that address is freed, not the record's.
    m_pMM->Free(avl_link::of(page));
}

SmsPage1* CmsPageTable1::First() const {
    avl_link* n = nullptr;
    return m_tree.search_idx(true, &n) != 0 ? PageOf(n) : nullptr;
}

// The page must still be linked. A loop that removes pages has to fetch the next one before
// removing the current one.
SmsPage1* CmsPageTable1::Next(const SmsPage1* page) const {
    avl_link* n = avl_tree::RealSuccessor(avl_link::of(const_cast<SmsPage1*>(page)));
    return n != nullptr ? PageOf(n) : nullptr;
}

// The record frees itself here, so nothing may touch it after the call.
void SmsPage1::TeardownPageTableEntry(CmsTransactionCore1*) {
    if (PageTable != nullptr)
        PageTable->Remove(this);
}

bool MsIsTotalDeviceFailure(Result status) {
    switch (status) {
        case api::kOk:
        case api::kNtCrcError:
        case api::kNtDeviceDataError:
        case api::kNtChecksumError:
            return false;
        default:
            return true;
    }
}

bool MarkLcnBits(uint8_t* bitmap, uint64_t pageCount, uint64_t lcn, uint64_t count) {
    // The range is checked before the bitmap, so a null bitmap turns the call into a plain range
    // test. Subtracting keeps lcn + count from overflowing.
    if (lcn >= pageCount || count > pageCount - lcn)
        return false;
    if (bitmap == nullptr || count == 0)
        return true;
    // Large volumes keep one bit per 4 pages.
    const uint32_t shift = pageCount >= (uint64_t{1} << 32) ? 2 : 0;
    // A group is marked if any page in it is touched: with shift 2, lcn 5 and count 4 cover pages
    // 5 to 8 and set bits 1 and 2.
    const uint64_t first = lcn >> shift;
    const uint64_t last = (lcn + count - 1) >> shift;
    for (uint64_t bit = first; bit <= last; ++bit)
        bitmap[bit >> 3] |= uint8_t(1u << (bit & 7));
    return true;
}

void MarkRegionUnits(uint8_t* bitmap, uint64_t regionStart, uint64_t regionLength, uint32_t shift,
                     uint64_t start, uint64_t length) {
    if (length == 0 || regionLength == 0 || shift >= 64)
        return;
    // Clip to the region.
    uint64_t from = start > regionStart ? start : regionStart;
    // An end that would wrap is held at the largest value, so an oversized run still clips
    // correctly.
    const uint64_t runEnd = start + length < start ? ~uint64_t{0} : start + length;
    const uint64_t regionEnd =
        regionStart + regionLength < regionStart ? ~uint64_t{0} : regionStart + regionLength;
    const uint64_t to = runEnd < regionEnd ? runEnd : regionEnd;
    if (from >= to)
        return;
    from -= regionStart;
    // Taking one off the exclusive end gives the last unit touched. Region 100 of length 64, run
    // 90 of length 20 and shift 2 clip to 100..110, so last is 9 >> 2 = 2 and bits 0 to 2 are set.
    const uint64_t last = (to - regionStart - 1) >> shift;
    for (uint64_t unit = from >> shift; unit <= last; ++unit)
        bitmap[unit >> 3] |= uint8_t(1u << (unit & 7));
}

void FormatPageHeaderBytes(SmsPageHeader1* header, uint64_t lcn, uint64_t sequence,
                           const SmsBigIdentifier1* identifier) {
    header->Lcn = lcn;
    header->CheckpointSequence = sequence;
    header->TableHigh = identifier != nullptr ? identifier->High : 0;
    header->TableLow = identifier != nullptr ? identifier->Low : 0;
    header->One = 1;
    header->Zero = 0;
}

}  // namespace VOZD
