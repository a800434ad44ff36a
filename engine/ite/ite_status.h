// The caller's status record of a file copy and the enumeration callback of
// a tree's queries.
#pragma once

#include <cstdint>

#include "core/api/result.h"

namespace VOZD {
struct FileInfo;
}

namespace ite {

struct IteStatus;

using MaskMissCallback = api::Result (*)(uint64_t userData, const uint16_t* mask, uint32_t* answer,
                                         IteStatus* status);
using EncryptedFileCallback = api::Result (*)(uint64_t userData, uint8_t nameKind, const void* name,
                                              uint32_t* answer);

struct IteStatus {
    uint32_t selected;
    uint32_t changed;
    uint32_t encrypted;
    uint32_t toDelete;
    uint64_t userData;
    MaskMissCallback maskCallback;
    EncryptedFileCallback encryptedFileCallback;
};

// 0 goes on; any other value stops the walk with that value.
using EnumTreeCallback = int32_t (*)(uint64_t context, const uint16_t* dirPath,
                                     const VOZD::FileInfo* info, uint64_t parentId, uint32_t flags,
                                     uint32_t* spare);

}  // namespace ite
