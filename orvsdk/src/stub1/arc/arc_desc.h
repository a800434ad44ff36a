// The object descriptors a sector archive keeps in its volume header: one
// for the disk of a disk archive, one per partition. Archives of the large
// generation carry the large forms, which are written here from the live
// model's records and read back into them; older archives carry the compact
// forms, which are only read.
#pragma once

#include <cstddef>
#include <cstdint>

#include "stub1/act_records.h"

class CArchive;
class CDisk;
class CPartition;

inline constexpr size_t kLargePartDescSize = 23726;
inline constexpr size_t kLargeDiskDescSize = 21778;
inline constexpr size_t kCompactPartDescSize = 457;
inline constexpr size_t kCompactDiskDescSize = 373;

// What the partition reader asks of the archive that holds the descriptor:
// the archive's own minimum size of the partition, written into the record
// (its minimum size, and the size that saves the file system for FAT32).
// 0 when it answered.
class IArcPartMinSize {
public:
    virtual ~IArcPartMinSize() = default;
    virtual uint32_t GetPartMinSize(_PARTITION_INFO* info) = 0;
};

// The archive object's answer: its minimum size, and for FAT32 the size
// that saves the file system.
class CArchivePartMinSize : public IArcPartMinSize {
public:
    explicit CArchivePartMinSize(CArchive* archive) : m_archive(archive) {}
    uint32_t GetPartMinSize(_PARTITION_INFO* info) override;

private:
    CArchive* m_archive;
};

// Writers: `desc` holds `size` bytes, at least the large form's size.
uint32_t FillPartHandle(CPartition* part, uint8_t* desc, size_t size);
uint32_t FillPartHandleFromInfo(uint8_t* desc, size_t size, const _PARTITION_INFO* info);
uint32_t FillDiskHandle(CDisk* disk, uint8_t* desc, size_t size);
uint32_t FillDiskHandleFromInfo(uint8_t* desc, size_t size, const _DISK_INFO* info);

// Readers: `desc` holds `size` bytes; a descriptor shorter than its form is
// refused before any field is read. `arc` may be null.
uint32_t FillPartInfoFromHandle(const uint8_t* desc, size_t size, _PARTITION_INFO* info, bool large,
                                IArcPartMinSize* arc);
// `layoutFlag` marks a compact descriptor of a GPT disk.
uint32_t FillDiskInfoFromHandle(const uint8_t* desc, size_t size, _DISK_INFO* info, bool large,
                                bool layoutFlag);
