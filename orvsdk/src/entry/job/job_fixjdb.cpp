#include "entry/job/job_fixjdb.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/api/result_codes.h"
#include "entry/stub1man.h"
#include "orv/acts.h"
#include "runtime/log_api.h"
#include "stub1/comp.h"
#include "stub1/disk.h"
#include "stub1/part.h"
#include "winfix/mounted_volume.h"
#include "winfix/ntsearch_bootfiles.h"
#include "winfix/vsr_files.h"

namespace JobSuppDirect {

namespace {

constexpr char kDefaultFolder[] = "/ProgramData/Veridan Software";
constexpr char kJdbInside[] = "/storage/jdb";
constexpr char kTmpName[] = "/jdb.tmp";
constexpr char kLogPrefix[] = "FixJdb_RewriteProtect: ";

// What a save hands to the put-back: where the copies are, the folder they
// came from, and the names of the sub-folders saved.
struct SavedJdb {
    _STUB_FILE_INFO tmp{};
    std::string folder;
    std::vector<std::string> names;
};

std::string Join(const std::string& a, const std::string& b) {
    if (b.empty()) {
        return a;
    }
    std::string out = a;
    while (!out.empty() && out.back() == '/') {
        out.pop_back();
    }
    return out + (b.front() == '/' ? "" : "/") + b;
}

// A place on a partition (null: the host); false when the path does not fit.
bool Place(CPartition* partition, const std::string& path, _STUB_FILE_INFO* out) {
    if (path.size() >= kStubPathSize) {
        return false;
    }
    return CStubMan::SFI_Create(partition, path.c_str(), nullptr, out) != 0;
}

_STUB_FILE_INFO Below(const _STUB_FILE_INFO& base, const std::string& rest) {
    _STUB_FILE_INFO out = base;
    const std::string path = Join(base.path, rest);
    std::snprintf(out.path, sizeof out.path, "%s", path.c_str());
    return out;
}

bool IsDotName(const char* name) {
    return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

// The names of the sub-folders of a folder of a partition, read through the
// file-system library when only it reaches the partition.
std::vector<std::string> SubFolders(CPartition* partition, const std::string& folder) {
    std::vector<std::string> names;
    std::string path = folder;
    api::IDeviceRWBlock* block = nullptr;
    std::unique_ptr<MountedVolume> volume;
    if (partition->IsVozdRequired(0, 1)) {
        volume = std::make_unique<MountedVolume>(partition, false);
        block = volume->MountedBlock();
        if (block == nullptr) {
            return names;
        }
    } else {
        char mount[kStubPathSize] = {};
        if (!partition->GetMountPathByPart(mount, 2) || mount[0] == 0) {
            return names;
        }
        path = Join(mount, folder);
    }
    void* handle = nullptr;
    tbi_FindData entry;
    while (BI_EnumFiles(block, &handle, entry, path.c_str(), nullptr, true, nullptr)) {
        if ((entry.flags & kBiDirectory) != 0 && !IsDotName(entry.name)) {
            names.emplace_back(entry.name);
        }
    }
    BI_CloseEnumFiles(block, handle);
    return names;
}

// A place for the copies that the restore does not write: a partition for
// temporary files, else the folder of the source's image file. The name is
// one not yet there, so that nothing left from before is mixed in.
bool TemporaryPlace(CModelRoot* manager, CPartition* targetPart, CPartition* sourcePart,
                    CDisk* targetDisk, _STUB_FILE_INFO* out) {
    auto* man = static_cast<CStubMan*>(manager);
    std::vector<CPartition*> excluded;
    if (sourcePart != nullptr) {
        excluded.push_back(sourcePart);
    }
    if (targetDisk != nullptr) {
        for (CPartition* p = targetDisk->GetFirstNotFreePartitionEx(); p != nullptr;
             p = targetDisk->GetNextNotFreePartitionEx(p)) {
            excluded.push_back(p);
        }
    } else if (targetPart != nullptr) {
        excluded.push_back(targetPart);
    }
    CComputer* computer = manager != nullptr ? manager->GetComputer() : nullptr;
    CPartition* tmpPart = computer != nullptr ? computer->GetTmpPart(&excluded, 0, 0) : nullptr;
    _STUB_FILE_INFO base{};
    bool found = false;
    if (tmpPart != nullptr) {
        found = Place(tmpPart, "/", &base);
    } else if (sourcePart != nullptr && CDisk::Valid(sourcePart->GetDisk()) &&
               (sourcePart->GetDisk()->GetFlags() & kDiskFlagVirtual) != 0) {
        _DISK_INFO info{};
        if (sourcePart->GetDisk()->GetInfo(&info) == 0 &&
            info.u32(_DISK_INFO::kOffVirtualLocation + _VIRTUAL_DRIVE_LOCATOR::kOffType) == 1) {
            std::memcpy(
                &base,
                info.raw + _DISK_INFO::kOffVirtualLocation + _VIRTUAL_DRIVE_LOCATOR::kOffFile,
                sizeof base);
            base.path[sizeof base.path - 1] = 0;
            char* slash = std::strrchr(base.path, '/');
            if (slash != nullptr) {
                slash[slash == base.path ? 1 : 0] = 0;
                found = man == nullptr || man->SFI_ValidateDir(&base, true, false, false) == 0;
                if (!found) {
                    logprintf(
                        "%sTemporary location for copy of jobs database found but readonly - "
                        "'%s'\n",
                        kLogPrefix, base.path);
                    return false;
                }
            }
        }
    }
    if (!found) {
        return false;
    }
    for (int n = 0; n < 10; ++n) {
        const std::string name =
            n == 0 ? kTmpName : kTmpName + std::string(".") + std::to_string(n);
        *out = Below(base, name);
        if (!VSR_IsFileExists(manager, out, true) && !VSR_IsFileExists(manager, out, false)) {
            return true;
        }
    }
    return false;
}

// True when the target's databases are to be kept: newer than the source's
// (seconds of the folders' change times), or the source has none, so the
// restore would take them away.
bool TargetIsNewer(CModelRoot* manager, const _STUB_FILE_INFO& target,
                   const _STUB_FILE_INFO& source, bool* known) {
    tbi_FindData t{};
    tbi_FindData s{};
    *known = VSR_GetFileInfo(manager, &target, false, &t);
    if (!*known) {
        return false;
    }
    if (!VSR_GetFileInfo(manager, &source, false, &s)) {
        logprintf("%sSource jobs database '%s' not found, target '%s' ... Save it\n", kLogPrefix,
                  source.path, target.path);
        return true;
    }
    if (s.writeTime < t.writeTime) {
        logprintf("%sSource jobs database '%s' is older than target '%s' ... Save it\n", kLogPrefix,
                  source.path, target.path);
        return true;
    }
    logprintf("%sTarget jobs database '%s' is not newer than source '%s' ... Ignore it\n",
              kLogPrefix, target.path, source.path);
    return false;
}

uint32_t Save(CModelRoot* manager, void** slot, const char* folderText, CPartition* targetPart,
              CPartition* sourcePart, CDisk* targetDisk) {
    if (targetPart == nullptr || sourcePart == nullptr || !targetPart->IsWindowsSupported() ||
        !sourcePart->IsWindowsSupported()) {
        return kJdbErrNotFound;
    }
    const std::string folder =
        folderText != nullptr && *folderText != 0 ? folderText : kDefaultFolder;
    _STUB_FILE_INFO target{};
    _STUB_FILE_INFO source{};
    if (!Place(targetPart, folder, &target) || !Place(sourcePart, folder, &source)) {
        return kJdbErrNotFound;
    }
    if (VSR_IsFileExists(manager, &target, true)) {
        logprintf("%sTarget jobs database dir '%s' found.\n", kLogPrefix, target.path);
    }
    if (VSR_IsDirEmpty(manager, &target, false)) {
        logprintf("%sTarget jobs database dir '%s' is empty - Failed\n", kLogPrefix, target.path);
        return kJdbErrNotFound;
    }
    // A source without the folder is no reason to lose the target's
    // databases: the restore would take them all the same.
    if (!VSR_IsDirEmpty(manager, &source, false)) {
        logprintf("%sSource jobs database dir '%s' found and not empty - Ok\n", kLogPrefix,
                  source.path);
    }
    auto saved = std::make_unique<SavedJdb>();
    if (!TemporaryPlace(manager, targetPart, sourcePart, targetDisk, &saved->tmp)) {
        logprintf("%sCannot get temporary location for copy of jobs database ... Failed\n",
                  kLogPrefix);
        return kJdbErrNotFound;
    }
    logprintf("%sTemporary location for jobs database found - '%s'\n", kLogPrefix, saved->tmp.path);
    saved->folder = folder;
    bool anyCopy = false;
    for (const std::string& name : SubFolders(targetPart, folder)) {
        const _STUB_FILE_INFO from = Below(target, name + kJdbInside);
        const _STUB_FILE_INFO fromSource = Below(source, name + kJdbInside);
        bool known = false;
        if (!TargetIsNewer(manager, from, fromSource, &known)) {
            if (!known) {
                logprintf("%sCan not get jobs database directory info ... Fail\n", kLogPrefix);
            }
            continue;
        }
        const _STUB_FILE_INFO to = Below(saved->tmp, name + kJdbInside);
        uint32_t error = 0;
        if (VSR_CopyDir(manager, &from, &to, true, &error)) {
            logprintf("%sCopy jobs database from '%s' to temporary dir '%s' ... Ok\n", kLogPrefix,
                      from.path, to.path);
            saved->names.push_back(name);
            anyCopy = true;
        } else {
            logprintf(
                "%sCannot copy jobs database from '%s' to temporary dir '%s' ... Failed (Result "
                "= 0x%x)\n",
                kLogPrefix, from.path, to.path, error);
        }
    }
    if (!anyCopy) {
        uint32_t error = 0;
        (void)VSR_DeleteFile(manager, &saved->tmp, true, &error);
        return kJdbErrNotFound;
    }
    (void)VSR_SetFileAttributes(manager, &saved->tmp, kVsrAttrHidden);
    *slot = saved.release();
    return 0;
}

uint32_t PutBack(CModelRoot* manager, SavedJdb* saved, CPartition* targetPart) {
    if (targetPart == nullptr || !targetPart->IsWindowsSupported() || saved->folder.empty()) {
        return kJdbErrNotFound;
    }
    _STUB_FILE_INFO target{};
    if (!Place(targetPart, saved->folder, &target)) {
        return kJdbErrNotFound;
    }
    uint32_t result = 0;
    for (const std::string& name : saved->names) {
        const _STUB_FILE_INFO from = Below(saved->tmp, name + kJdbInside);
        const _STUB_FILE_INFO to = Below(target, name + kJdbInside);
        // What the restore wrote goes first: a journal of the older
        // databases left beside the kept ones would be rolled into them.
        uint32_t error = 0;
        if (VSR_IsFileExists(manager, &to, true)) {
            (void)VSR_DeleteFile(manager, &to, true, &error);
        }
        error = 0;
        if (VSR_CopyDir(manager, &from, &to, true, &error)) {
            logprintf("%sCopy jobs database from '%s' back to target dir '%s' ... Ok\n", kLogPrefix,
                      from.path, to.path);
        } else {
            logprintf(
                "%sCannot copy jobs database from '%s' back to target dir '%s' ... Failed (Result "
                "= 0x%x)\n",
                kLogPrefix, from.path, to.path, error);
            if (result == 0) {
                result = error != 0 ? error : uint32_t(api::kEngWrite);
            }
        }
    }
    return result;
}

}  // namespace

uint32_t FixJdb_RewriteProtect(CModelRoot* manager, bool save, void** slot, const char* folder,
                               CPartition* targetPart, CPartition* sourcePart, CDisk* targetDisk) {
    if (slot == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    if (save) {
        *slot = nullptr;
        return Save(manager, slot, folder, targetPart, sourcePart, targetDisk);
    }
    auto* saved = static_cast<SavedJdb*>(*slot);
    *slot = nullptr;
    if (saved == nullptr) {
        return kJdbErrNotFound;
    }
    const uint32_t r = PutBack(manager, saved, targetPart);
    uint32_t error = 0;
    (void)VSR_DeleteFile(manager, &saved->tmp, true, &error);
    delete saved;
    return r;
}

}  // namespace JobSuppDirect
