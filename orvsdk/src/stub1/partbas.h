// A partition, volume or free block of a basic disk.
#pragma once

#include "part.h"

struct _PART_FIND_DELETED;
struct _PART_UNDEL;

class CBasicVolume : public CPartition {
public:
    CBasicVolume() : CPartition(kObjBasicVolume) {}

    // Formats with the record's type, label and cluster size; mode is the
    // boot-code kind, p1 verify, p2 the signature, p3 the root owner from
    // the record's format extras (gid, uid).
    uint32_t Format(_PARTITION_INFO* info, uint8_t mode, int p1, int p2, int p3) override;
    // Brings the MBR type byte and the GPT type in line with the file
    // system, committing the disk when one changed.
    uint32_t CorrectPartIDByFSType() override;
    void CorrectPartMbrIDByFSType(bool* changed);
    void CorrectPartGptTypeByFSType(bool* changed);

    // The probe of a free block: whether a file system starts at a sector
    // of it, mounted read-only through the file-system library over a
    // window from that sector to the free block's end.
    class CScanSector {
    public:
        CScanSector() = default;
        CScanSector(const CScanSector&) = delete;
        CScanSector& operator=(const CScanSector&) = delete;
        ~CScanSector();

        // 0x10060 for a missing or invalid partition, 0x10013 for one that
        // is not a free block, 0x1001A without the library's memory.
        uint32_t Initialize(CPartition* freeBlock, int logicalDetect);
        // Probes the candidate the record describes (start at its new-start
        // field, size, sector size, the format-capability word as the
        // options) and, when a file system answers, describes it there.
        bool operator()(_PARTITION_INFO* info);

    private:
        void Release();
        // The window from `sector` to the free block's end; null on failure.
        api::IDeviceRWBlock* OpenBlock(uint64_t sector);
        void CloseBlock();

        VOZD::CVOZD* m_volume = nullptr;
        CPartition* m_partition = nullptr;
        api::IDeviceRWBlock* m_block = nullptr;
        int m_logicalDetect = 0;
    };

    // Searches the record's area of this free block for a file system whose
    // entry was deleted: 0 with it described at the record's output, 0x1100C
    // when the area holds none.
    uint32_t FindDeletedPart(_PART_FIND_DELETED* find);
    // A table entry over the extent (its file system probed for the type);
    // the disk's commit result is the answer.
    uint32_t Undelete(_PART_UNDEL* undel);
    // Whole or free space; a volume wiped whole is marked unformatted (also
    // in virtual mode) and the boot stores forget it.
    uint32_t Wipe(_WIPE_PARAMETERS* request) override;
    // Type byte 6, no file system in the model.
    void MarkUnformatted();
};
