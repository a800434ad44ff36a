// The volume's side of a record's end: its tree of open records and its
// security cache.
#include "vozd/src/refs/refs1_fs.h"
#include "vozd/src/refs/refs1_record.h"
#include "vozd/src/refs/refs1_record_internal.h"

namespace VOZD {

void Refs1ForgetRecord(CFileSystemRefs1* volume, CFileReFsRecord1* record) {
    if (volume != nullptr) {
        volume->RemoveFileReFsRecord(record);
    }
}

void Refs1ReleaseSecurity(CFileSystemRefs1* volume, RefsSecurityShared*& entry) {
    if (volume != nullptr && entry != nullptr) {
        volume->RemoveReferenceSharedSecurityUnsafe(entry);
    }
    entry = nullptr;
}

}  // namespace VOZD
