#include <cstring>
#include <new>

#include "core/api/result_codes.h"
#include "runtime/error_text.h"
#include "stub1/arc/vozd_file.h"
#include "stub1/part.h"
#include "vozd/src/manager/vozd_api.h"

namespace {

void CopyInfo(const VOZD::FileInfo& info, VozdFindRecord* record) {
    record->attributes = info.attributes;
    record->flags = info.attributes2;
    record->creationTime = info.creationTime;
    record->accessTime = info.accessTime;
    record->writeTime = info.writeTime;
    record->size = info.dataSize;
    std::memcpy(record->name, info.name, sizeof record->name);
    std::memcpy(record->altName, info.altName, sizeof record->altName);
    record->nameKind = info.nameKind;
    record->altNameKind = info.altNameKind;
}

// The library's search and whether it holds a block of the partition.
struct Search {
    VOZDFindHandle* library;
    bool borrowed;
};

}  // namespace

uint32_t FindFirstVozd(CPartition* partition, const char* mask, VozdFindRecord* record,
                       void** handle) {
    if (!CPartition::Valid(partition) || handle == nullptr) {
        return api::kEngBadParam;
    }
    *handle = nullptr;
    api::IDeviceRWBlock* block = partition->GetVolumeRWBlock(1, 0);
    if (block == nullptr && partition->GetLastError() != 0) {
        return partition->GetLastError();
    }
    VOZD::FileInfo info{};
    VOZDFindHandle* search = nullptr;
    const uint32_t r = MapVozError(int32_t(VOZDFindFirst(block, mask, &info, &search)));
    if (r != 0 || record == nullptr) {
        if (search != nullptr) {
            VOZDFindClose(search);
        }
        if (block != nullptr) {
            partition->ReleaseVolumeRWBlock();
        }
        return r != 0 ? r : api::kEngBadParam;
    }
    auto* wrapped = new (std::nothrow) Search{search, block != nullptr};
    if (wrapped == nullptr) {
        VOZDFindClose(search);
        if (block != nullptr) {
            partition->ReleaseVolumeRWBlock();
        }
        return api::kEngNoMemory;
    }
    CopyInfo(info, record);
    *handle = wrapped;
    return 0;
}

uint32_t FindNextVozd(const char* mask, void* handle, VozdFindRecord* record) {
    VOZD::FileInfo info{};
    if (handle == nullptr) {
        return api::kEngBadParam;
    }
    const uint32_t r =
        MapVozError(int32_t(VOZDFindNext(mask, static_cast<Search*>(handle)->library, &info)));
    if (r != 0) {
        return r;
    }
    if (record == nullptr) {
        return api::kEngBadParam;
    }
    CopyInfo(info, record);
    return 0;
}

uint32_t FindCloseVozd(CPartition* partition, void* handle) {
    if (handle == nullptr) {
        return api::kEngBadParam;
    }
    auto* search = static_cast<Search*>(handle);
    const uint32_t r = MapVozError(int32_t(VOZDFindClose(search->library)));
    if (search->borrowed && CPartition::Valid(partition)) {
        partition->ReleaseVolumeRWBlock();
    }
    delete search;
    return r;
}
