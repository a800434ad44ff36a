// The MBR extended partition: an entry of the disk's primary list and the
// container of the logical partitions and free blocks inside it, and the
// writer of its chain of boot records.
#pragma once

#include <vector>

#include "part.h"

namespace fdisk {
struct MBR_PART_INFORMATION;
}

// Settings copied at engine start. "EPRs order as list": a link entry
// reaches to the end of the next logical partition (else to the end of the
// extended partition); "Faked First EPR": the first boot record may sit
// away from the extended partition's first sector, behind a link-only one.
extern int g_useListEPRsOrder;
extern int g_fakedFirstEPR;
extern int g_EPRToCylinderStart;
extern uint32_t g_EPROffset;

// Copies the chain settings of the settings record into the globals.
void LoadChainSettings();

// A table mirror of another system; this platform keeps none.
class CFDiskNt;

class CExtendedPartition : public CPartition {
public:
    CExtendedPartition();
    ~CExtendedPartition() override { DeleteAllEntries(); }

    uint32_t Create(CDisk* disk, const tag_Partition* entry) override;
    // 0x10060 for a missing item or a type other than 5 and 0x0F.
    virtual uint32_t InitFDiskData(CDisk* disk, fdisk::IFDiskItem* item,
                                   const fdisk::MBR_PART_INFORMATION& info);
    using CPartition::InitFDiskData;
    uint32_t SetStartEnd(uint64_t start, uint64_t end, int commit) override;

    // This partition and its logical list become copies of `source`'s.
    virtual uint32_t CreateCopyExtended(CDisk* disk, CExtendedPartition* source);
    virtual uint32_t CopyLogicalList(CExtendedPartition* source);
    // Rebuilds the free blocks of the logical list and marks malformed
    // entries (which disables table writes of the disk).
    virtual uint32_t CorrectPartitionsList();
    // The file-system data of every logical partition; the result of the
    // last information query, 0 when no entry has a file system.
    virtual uint32_t CreateFileSystems();
    virtual uint32_t DeleteFreeBlocksList();
    // Points every logical entry back to the disk and to this partition.
    virtual void AllignLogicalList();

    // Inserted in start order; free blocks are not taken.
    virtual uint32_t AddPartition(CPartition* part);
    // A logical entry of the partitioning library, appended.
    virtual uint32_t AddPartition(fdisk::IFDiskItem* item, CPartition** out);
    virtual uint32_t DeletePartition(CPartition* part);
    // The used entry at that position (from 0, free blocks not counted).
    virtual uint32_t DeletePartition(unsigned int number);
    // A new logical partition of the entry, inserted in start order.
    virtual uint32_t AddPartition(tag_Partition* entry, CPartition** out);
    virtual uint32_t CreateFreeBlock(uint64_t start, uint64_t end, CPartition** out);

    // Writes the whole chain of boot records, its head last; the first
    // failed write is the answer.
    virtual uint32_t CommitNew(CFDiskNt* mirror);
    // Writes one boot record: the logical partition and the link to the
    // next record (none when nextEpr is 0).
    virtual uint32_t CreateEPR(CFDiskNt* mirror, uint64_t eprSector, uint8_t type, int bootable,
                               uint64_t start, uint64_t size, uint64_t nextEpr, uint64_t nextSize);
    virtual uint64_t SetEPRPosition(uint64_t low, uint64_t high, uint32_t mode);
    // flags: 1 start over the free space before, 2 start at the logical
    // partitions, 8 end over the free space after, 4 end at them.
    virtual uint32_t ResizeExtended(uint64_t size, uint64_t start, uint32_t flags);
    uint64_t CorrectNewStart(uint64_t s) override;
    uint64_t CorrectNewEnd(uint64_t e) override;
    // Over every entry of the chain: unmounting stops at the first failure.
    uint32_t Dismount() override;
    uint32_t Flush(uint8_t) override;
    // Whole: every logical partition deleted first; then the worker over
    // the whole extended area (its boot records kept in free-space mode).
    uint32_t Wipe(_WIPE_PARAMETERS* request) override;
    // Every used logical partition locked (flags 3: for writing, as the
    // disk's Lock takes them); UnLockByFlags releases them.
    uint32_t LockByFlags(unsigned flags);
    uint32_t UnLockByFlags();

    CPartition* GetFirstNotFreePartition();
    CPartition* GetLastNotFreePartition();
    CPartition* GetFirstFreePartition();
    CPartition* GetNextNotFreePartition(CPartition* part);
    CPartition* GetPrevNotFreePartition(CPartition* part);
    // Used entries of the logical list.
    uint32_t GetNotFreePartitionsNumber();
    int IsEmpty() { return GetFirstNotFreePartition() == nullptr; }
    // The entry at that position (from 0) of the logical list.
    CPartition* GetPartByNumber(unsigned int number);

    int m_linkToExtendedEnd;
    int m_fakedFirstEPR;

private:
    // The logical partitions LockByFlags locked.
    std::vector<CPartition*> m_lockedLogical;
    struct PendingRecord {
        uint64_t sector = 0;
        std::vector<uint8_t> bytes;
    };
    void MarkBad(CPartition* part);
    uint32_t FormEPR(uint64_t eprSector, uint8_t type, int bootable, uint64_t start, uint64_t size,
                     uint64_t nextEpr, uint64_t nextSize, PendingRecord* out);
};

// The first (part null, forward), next or previous used logical partition
// that takes part in table writes.
CPartition* GetFollowingPartition(CExtendedPartition* ext, CPartition* part, bool forward);
