// The write plan of a tree update, as far as page preparation touches it.
#pragma once

#include <cstdint>

#include "vozd/src/refs/refs3/refs3_base.h"

namespace VOZD {

// The head of one of the plan's lists of pages (linked through a link of
// the page: the write list and the leaf list through SmsPage::WriteLink and
// SmsPage::ChecksumLink as PreparePageForWriting chooses).
struct SmsPageList {
    SmsPage* First = nullptr;
    SmsPage* Last = nullptr;
};

// The tree update of the next issue extends this record.
struct SmsWritePlan {
    CFileSystemRefs* Volume = nullptr;
    SmsPageList WriteList;     // header-stamped pages to write (write link)
    SmsPageList ChecksumList;  // header-stamped pages to checksum (checksum link)
    SmsPageList LeafList;      // leaf pages written without a fresh header (checksum link)
    uint32_t PagesToWrite = 0;
    uint32_t LeafPages = 0;
    CmsContainerRangeMap* WillFree[2] = {nullptr, nullptr};
    uint32_t RangeCounters[2] = {0, 0};  // handed to CmsContainerRangeMap::AddRange
    uint64_t IntegrityClusters = 0;
};

}  // namespace VOZD
