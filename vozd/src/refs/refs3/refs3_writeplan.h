// The write plan of one bound set's tree update.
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

// State bits of a write plan.
inline constexpr uint8_t kRefs3PlanFailed = 0x1;
inline constexpr uint8_t kRefs3PlanAbandoned = 0x2;

// Flags of CmsBPlusTable::EnqueueTreeUpdate.
inline constexpr uint32_t kRefs3EnqueueDurable = 0x1;
inline constexpr uint32_t kRefs3EnqueueForce = 0x2;
inline constexpr uint32_t kRefs3EnqueueTolerateNoMemory = 0x4;

// Update flags of a tree update (UpdateBoundTrees, UpdateTree): the low
// three bits select the verb rule; 2 and 4 also release cached pins.
inline constexpr uint32_t kRefs3UpdateDurable = 0x1;
inline constexpr uint32_t kRefs3UpdateReleasePins = 0x2;
inline constexpr uint32_t kRefs3UpdatePurge = 0x4;
inline constexpr uint32_t kRefs3UpdateKeepPinsWhenWritten = 0x8;

// Write lists of more than this many pages keep their insertion order.
inline constexpr uint32_t kRefs3SortedWriteListMax = 99;

struct SmsWritePlan {
    SmsWritePlan() = default;
    SmsWritePlan(CFileSystemRefs* volume, SmsBindable* bindable, CmsBPlusTable* owner,
                 SmsCheckpointContext* checkpoint, uint32_t updateFlags)
        : Volume(volume),
          Bindable(bindable),
          Owner(owner),
          UpdateFlags(updateFlags != 0 ? updateFlags : kRefs3UpdateDurable),
          Checkpoint(checkpoint) {}

    CFileSystemRefs* Volume = nullptr;
    SmsBindable* Bindable = nullptr;
    CmsBPlusTable* Owner = nullptr;
    // Write list 1 (the pages PreparePageForWriting queues) and its
    // checksum list; write list 0 is written first.
    SmsPageList WriteList;       // header-stamped pages to write (write link)
    SmsPageList ChecksumList;    // header-stamped pages to checksum (checksum link)
    SmsPageList LeafList;        // leaf pages written without a fresh header (checksum link)
    SmsPageList FirstWriteList;  // write list 0 (write link)
    SmsPageList DiscardList;     // replaced and deleted pages (checksum link)
    uint32_t PagesToWrite = 0;
    uint32_t LeafPages = 0;
    uint32_t FirstPagesToWrite = 0;
    uint32_t DiscardPages = 0;
    uint32_t DirtyDeletedPages = 0;
    uint32_t CleanDeletedPages = 0;
    CmsContainerRangeMap* WillFree[2] = {nullptr, nullptr};
    uint32_t RangeCounters[2] = {0, 0};  // handed to CmsContainerRangeMap::AddRange
    uint64_t IntegrityClusters = 0;
    uint64_t WillFreeClusters = 0;
    uint32_t UpdateFlags = kRefs3UpdateDurable;
    uint8_t State = 0;  // kRefs3PlanFailed, kRefs3PlanAbandoned
    Result Error = 0;   // of the failed step
    SmsCheckpointContext* Checkpoint = nullptr;
    bool Written = false;
    Result LastWriteError = 0;
    uint32_t PagesWritten = 0;

    bool Failed() const { return (State & kRefs3PlanFailed) != 0; }
    void Fail(Result status) {
        if (!Failed()) {
            Error = status;
        }
        State |= kRefs3PlanFailed;
    }
};

// Appends a page to one of a plan's lists through the given link.
void Refs3AppendToPlanList(SmsPageList& list, SmsPage* page, bool checksumLink);

}  // namespace VOZD
