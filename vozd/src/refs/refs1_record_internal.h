// What the file record needs of the volume's other parts: leaving the tree
// of open records and giving back its security entry.
#pragma once

#include "vozd/src/refs/refs1_base.h"

namespace VOZD {

// Takes a record whose last reference went out of the volume's tree.
void Refs1ForgetRecord(CFileSystemRefs1* volume, CFileReFsRecord1* record);
// Drops the record's reference on its shared security entry (cleared).
void Refs1ReleaseSecurity(CFileSystemRefs1* volume, RefsSecurityShared*& entry);

}  // namespace VOZD
