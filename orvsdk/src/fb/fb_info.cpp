/*
 * Clears a record's numbers and checks the size stamps that mark a FILE_INFO or VOLUME_INFO as
 * filled in.
 */
#include "fb/fb_info.h"

#include <cstring>

namespace FB {

void ClearFileInfo(FILE_INFO* info) {
    if (!info) {
        return;
    }
    // Until a caller stamps the record with 185 again, CheckFileInfo answers kFbInvalidArg for it.
    info->size = 0;
    info->creationTime = 0;
    info->modificationTime = 0;
    info->accessTime = 0;
    info->attributes = 0;
    info->descendants = 0;
    info->dataSize = 0;
    info->compressedSize = 0;
    info->dataOffset = 0;
    info->linkCount = 0;
    std::memset(info->reserved, 0, sizeof info->reserved);
    info->originMarker = 0;
    info->reservedWord = 0;
    info->reservedQuad = 0;
    info->aclCompressedSize = 0;
    info->parentLookupResult = 0;
    info->status = 0;
    // originFlags is not reset here, so it survives a clear just as the strings do.
    info->dataStored = 0;
}

uint32_t CheckFileInfo(const FILE_INFO* info) {
    if (!info) {
        return api::kFbInvalidPointer;
    }
    return info->size == kFileInfoStamp ? 0 : api::kFbInvalidArg;
}

uint32_t CheckVolumeInfo(const VOLUME_INFO* info) {
    if (!info) {
        return api::kFbInvalidPointer;
    }
    return info->size == kVolumeInfoStamp ? 0 : api::kFbInvalidArg;
}

}  // namespace FB
