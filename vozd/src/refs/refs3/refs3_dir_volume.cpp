// The volume's side of files and directories: open by id, the orphan
// directory and its names.
#include <cstring>

#include "core/api/result_codes.h"
#include "vozd/src/refs/refs3/refs3_dir.h"
#include "vozd/src/refs/refs3/refs3_file.h"
#include "vozd/src/refs/refs3/refs3_fs.h"

namespace VOZD {

uint32_t CFileSystemRefs::OrphanName(uint64_t packed, uint16_t name[16]) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    uint32_t units = 0;
    bool leading = true;
    for (int shift = 60; shift >= 0; shift -= 4) {
        const uint32_t digit = uint32_t(packed >> shift) & 0xF;
        if (leading && digit == 0) {
            continue;
        }
        leading = false;
        name[units++] = uint16_t(kDigits[digit]);
    }
    return units;
}

Result CFileSystemRefs::OpenByID(uint64_t id, CFSObject** out, bool) {
    return OpenByIdFlags(id, out, 0);
}

Result CFileSystemRefs::OpenByIdFlags(uint64_t, CFSObject** out, uint32_t) {
    if (out != nullptr) {
        *out = nullptr;
    }
    return api::kErrNotSupported;
}

Result CFileSystemRefs::OpenByID(CmsTrCtx*, const SmsBigIdentifier&, CFSObject** out, uint32_t) {
    if (out != nullptr) {
        *out = nullptr;
    }
    return api::kErrNotSupported;
}

Result CFileSystemRefs::AddToOrpah(CDirRefs*, const uint16_t*, uint32_t, CFileReFsRecord*) {
    return api::kErrNotSupported;
}

Result CFileSystemRefs::PrepareOrphanDirectory() {
    return api::kErrNotSupported;
}

void CFileSystemRefs::ReleaseOrphanDirectory() {}

}  // namespace VOZD
