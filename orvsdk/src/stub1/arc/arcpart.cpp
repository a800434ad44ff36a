// Partition backup: the full backup with its file-system-aware and raw
// fills, the increment, and the list of archive files on the partition.
#include <cstring>
#include <string>
#include <vector>

#include "core/api/result_codes.h"
#include "macxio/bio.h"
#include "stub1/arc/arc_names.h"
#include "stub1/arc_list.h"
#include "stub1/part.h"

namespace {

IArcPartDirectory* g_directory = nullptr;

bool BreakPending() {
    return IsBrkEnabled() && GetBreakFlags() != 0;
}

}  // namespace

void SetArcPartDirectory(IArcPartDirectory* directory) {
    g_directory = directory;
}

IArcPartDirectory* GetArcPartDirectory() {
    return g_directory;
}

uint32_t CPartition::GetArchiveLibraryFileList(std::string* list) {
    if (list == nullptr) {
        return api::kEngBadParam;
    }
    list->clear();
    if (!CPartition::Valid(this)) {
        return 0;
    }
    IArcPartDirectory* directory = GetArcPartDirectory();
    std::vector<IArcPartDirectory::Row> rows;
    if (directory == nullptr || directory->ListRows(&rows) != 0 || rows.empty()) {
        return 0;
    }
    api::IDeviceRWBlock* volume = GetVolumeRWBlock(1, 0);
    if (volume == nullptr) {
        return GetLastError() != 0 ? GetLastError() : api::kEngBadParam;
    }
    std::vector<std::string> queue;
    uint32_t result = 0;
    for (const IArcPartDirectory::Row& r : rows) {
        if (BreakPending()) {
            result = kBioErrAborted;
            break;
        }
        const std::string path = ConvertPathToVozd(r.location.c_str());
        if (!path.empty()) {
            CollectArcFilePaths(path.c_str(), volume, r.sectorArchive, r.guid, &queue);
        }
    }
    ReleaseVolumeRWBlock();
    if (result == 0) {
        for (const std::string& p : queue) {
            list->append(p);
            list->push_back('\0');
        }
        if (!list->empty()) {
            list->push_back('\0');
        }
    }
    return result;
}

uint32_t CPartition::Vbf_ArcBackupObj(CArchive* archive, CArchive* base, void*, float, float) {
    (void)archive;
    (void)base;
    return api::kEngNotImplemented;
}

uint32_t CPartition::Vbf_ArcFillArchive(CArchive* archive, CArchive*, int, float, float) {
    (void)archive;
    return api::kEngNotImplemented;
}

uint32_t CPartition::Vbf_ArcFillArchive1(CArchive* archive, int, float, float) {
    (void)archive;
    return api::kEngNotImplemented;
}

uint32_t CPartition::Vbf_ArcBackupIncrement(CArchive* archive, CArchive*, float, float, int) {
    (void)archive;
    return api::kEngNotImplemented;
}

uint32_t CreatePartitionArchiveFile(CArchive* archive, const void* descriptor, int, uint32_t) {
    (void)archive;
    (void)descriptor;
    return api::kEngNotImplemented;
}
