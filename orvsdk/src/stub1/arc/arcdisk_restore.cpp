// Disk restore: the whole disk from a disk archive and its children, and
// the MBR, first-track and layout archives.
#include "core/api/result_codes.h"
#include "stub1/arc/arcdisk.h"
#include "stub1/disk.h"
#include "stub1/part.h"

uint32_t CDisk::Vbf_ArcRestore(CArchive*) {
    return api::kEngNotImplemented;
}
uint32_t CDisk::Vbf_ArcRestoreDisk(CArchive*, int) {
    return api::kEngNotImplemented;
}
uint32_t CDisk::Vbf_ArcRestoreMBR(CArchive*) {
    return api::kEngNotImplemented;
}
uint32_t CDisk::Vbf_ArcRestoreFirstTrack(CArchive*) {
    return api::kEngNotImplemented;
}
uint32_t CDisk::Vbf_ArcRestorePartsLayout(CArchive*) {
    return api::kEngNotImplemented;
}
uint32_t CDisk::Vbf_ArcFillDisk(CArchive*, float, float) {
    return api::kEngNotImplemented;
}
