// The archive directory's part in keeping a backup chain's flags: the row
// of an archive whose index file changed takes its can-be-incremented flag.
#pragma once

#include "arcdir_table.h"

namespace ArchiveDirectory {

// Flag 6 of the row's archive flags := canIncrement (flags 0 to 5, the
// files and level kept; 7 and 8 dropped), inside a transaction. True when
// the row changed; its "IndexLocation" then goes to `indexLocation`.
bool SyncCanIncrement(IArchiveTable* table, const ARC_GUID& archive, bool canIncrement,
                      char (*indexLocation)[CTableField::kMaxText + 1]);

// Called for a changed row, so that the engine reads the archive again:
// the archive list's removal by identifier and index location. Null: none.
using ArchiveListDrop = void (*)(const ARC_GUID& archive, const char* indexLocation);
void SetArchiveListDrop(ArchiveListDrop drop);

}  // namespace ArchiveDirectory
