// Partition restore: the sector fill, the file-system copy and the fix-ups
// of the restored partition.
#include <string>
#include <vector>

#include "core/api/result_codes.h"
#include "stub1/arc_list.h"
#include "stub1/part.h"

uint32_t CPartition::Vbf_ArcRestore(CArchive* archive, int, int, float, float) {
    (void)archive;
    return api::kEngNotImplemented;
}

uint32_t CPartition::Vbf_ArcRestoreFill(CArchive* archive, float, float) {
    (void)archive;
    return api::kEngNotImplemented;
}

uint32_t CPartition::Vbf_ArcFillPartition(CArchive* archive, float, float) {
    (void)archive;
    return api::kEngNotImplemented;
}

uint32_t CPartition::Vbf_ArcRestoreVozd(CArchive* archive, float, float) {
    (void)archive;
    return api::kEngNotImplemented;
}

uint32_t CPartition::OldExcludesCompatibility_ArcExcludeFiles(CArchive* archive) {
    (void)archive;
    return 0;
}

uint32_t CPartition::OldExcludesCompatibility_ExcludeSelectedFilesFromFS(
    const std::vector<std::string>& paths) {
    (void)paths;
    return 0;
}
