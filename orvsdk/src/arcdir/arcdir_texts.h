// The texts a directory row keeps about the object an archive was made
// from: "disk{" and "part{" in "SourceDescription", "arc{" in
// "ArchiveFlags". Writers produce the newest form only; the row readers
// (CTableRow::GetSourceDiskInfo, GetSourcePartInfo, GetArchiveInfo) take
// the forms of every row version, since rows of older engines stay in the
// file. The row fillers append a row's columns to a field list.
#pragma once

#include <cstddef>
#include <cstdint>

#include "arcdir_table.h"
#include "orv/acts.h"

class CArchive;
class CDisk;
class CPartition;

namespace ArchiveDirectory {

// Longest texts the writers make: the disk text, and the partition text
// with a label of 258 characters.
inline constexpr size_t kDiskTextMax = 188;
inline constexpr size_t kPartTextMax = 464;

// The newest disk text of a record, or of none (every number 0, both texts
// blank); cut to the buffer. The length it would take.
int DescribeDisk(char* buffer, size_t size, const _DISK_INFO* disk);
// The newest partition text of a record, or of none. The record's label
// loses its trailing blanks first, in the record too.
int DescribePart(char* buffer, size_t size, _PARTITION_INFO* part);

// Readers of one text form, by row version, into a record the caller has
// cleared: the number of values read, 0 when the text has no such form.
int ReadDiskText(const char* text, int version, _DISK_INFO* disk);
int ReadPartText(const char* text, int version, _PARTITION_INFO* part);
int ReadArcText(const char* text, int version, ARC_INFO* info);

// A disk record, or none, as the source of a disk row.
class CDiskInfoHelper {
public:
    explicit CDiskInfoHelper(const _DISK_INFO* disk = nullptr) : m_disk(disk) {}
    const _DISK_INFO* disk() const { return m_disk; }
    int Describe7(char* buffer, size_t size) const { return DescribeDisk(buffer, size, m_disk); }

private:
    const _DISK_INFO* m_disk;
};

// A partition record, or none, with the record of its disk, or none, as
// the source of a partition row.
class CPartInfoHelper {
public:
    explicit CPartInfoHelper(_PARTITION_INFO* part = nullptr, const _DISK_INFO* disk = nullptr)
        : m_part(part), m_disk(disk) {}
    _PARTITION_INFO* part() const { return m_part; }
    const _DISK_INFO* disk() const { return m_disk; }
    // The disk text when a disk record is held, then the partition text.
    int Describe7(char* buffer, size_t size) const;

private:
    _PARTITION_INFO* m_part;
    const _DISK_INFO* m_disk;
};

// "SourceID" and "SourceDescription" of a disk or a partition.
FieldList& operator<<(FieldList& fields, const CDiskInfoHelper& disk);
FieldList& operator<<(FieldList& fields, const CPartInfoHelper& part);
FieldList& operator<<(FieldList& fields, const _DISK_INFO& disk);
FieldList& operator<<(FieldList& fields, _PARTITION_INFO& part);
// From the live model; a disk or partition whose record cannot be filled
// appends nothing.
FieldList& operator<<(FieldList& fields, CDisk& disk);
FieldList& operator<<(FieldList& fields, CPartition& part);
// The archive's own columns from its information record; nothing when the
// information cannot be read.
FieldList& operator<<(FieldList& fields, CArchive& archive);

// "MapLocation": the fragment map beside the archive, else the one of the
// map library; true when a column was appended.
bool PutVfmLocation(FieldList& fields, CArchive* archive, const ARC_GUID& guid);
// "IndexLocation": the archive's index file when it is readable; true when
// a column was appended.
bool PutIndexLocation(FieldList& fields, CArchive* archive, const ARC_GUID& guid);

}  // namespace ArchiveDirectory

// The identifier kept in the archive object's header; false and zero for
// no object, no header or a zero identifier.
bool ArchiveDir_GetArcHdrGuid(CArchive* archive, ArchiveDirectory::ARC_GUID& guid);
