// What the archive object asks of the archive directory, which sits above
// the disk model and lends its row keeping here: an archive that validates
// is recorded, children learn their parent, a deleted archive loses its
// rows. Without a directory linked in, archives are checked and deleted
// all the same and nothing is recorded.
#pragma once

#include <cstdint>

#include "archive/arc_records.h"

class CArchive;
class CPartition;

class IArchiveRows {
public:
    // A transaction over the directory, ended by EndRows; one opened while
    // another is open joins it (its end then changes nothing).
    virtual void* BeginRows() = 0;
    virtual void EndRows(void* transaction, bool commit) = 0;
    // The archive's row, by "ArchiveID" = guid: updated when there is one,
    // else inserted. Its columns come from the archive, from the partition
    // the index file names (may be null), the map and index locations, and
    // with a parent GUID (0: none) "ParentID" and "ParentType".
    virtual uint32_t RecordArchive(CArchive* archive, CPartition* indexPartition, ARCHIV_GUID guid,
                                   ARCHIV_GUID parent, uint32_t parentType) = 0;
    // "ParentID" and "ParentType" of the rows of `child`; 0 also when there
    // is none.
    virtual uint32_t SetRowParent(ARCHIV_GUID child, ARCHIV_GUID parent, uint32_t parentType) = 0;
    // Deletes every row of the archive.
    virtual uint32_t DeleteRows(ARCHIV_GUID guid) = 0;

protected:
    ~IArchiveRows() = default;
};

// Null until the archive directory is linked in (or a test lends its own).
IArchiveRows* ArchiveRows();
void SetArchiveRows(IArchiveRows* rows);

// Row parent types: a disk archive's children, and those of a complex
// archive or of a backup of several objects.
inline constexpr uint32_t kRowParentDisk = 1;
inline constexpr uint32_t kRowParentComplex = 5;
