/*
 * Builds and resolves the file locations of an archive, and decides whether a container type suits
 * a disk and a target folder. An archive identifier is first unpacked into a plain path, then
 * placed on its host partition, and then, when a reference location is given, rebuilt beside that
 * reference. The small string helpers at the top do the splitting and joining, and take both slash
 * kinds as separators. Results go into buffers the caller supplies. The last function does more
 * than compute: it writes an index file from the descriptor held in the job history.
 */
#include "stub1/vdarc/vdarcsupp_paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/api/result_codes.h"
#include "runtime/engine_state.h"
#include "runtime/log_api.h"
#include "stub1/base_obj.h"
#include "stub1/disk.h"
#include "stub1/model_root.h"
#include "stub1/part.h"
#include "stub1/vdarc/vdarccore_index.h"
#include "stub1/vdarc/vdarccore_list.h"
#include "stub1/vdarc/vdarccore_records.h"
#include "stub1/vdarc/vdarcsuppop_log.h"
#include "stub1/vhd/local_image.h"
#include "zodure/zodure.h"

namespace VD_ArcSupp {

namespace {

// The disk model marks the identifiers of partitions on removable media.
constexpr uint32_t kObjIdExternalMedia = 0x10;

// Both slash kinds count on each platform, because an identifier may hold a path written with
// either one.
bool IsSeparator(char c) {
    return c == '/' || c == '\\';
}

// Appends `text` to the buffer of `size` bytes; false when it would not fit.
bool Append(char* buffer, size_t size, const char* text) {
    const size_t have = std::strlen(buffer);
    const size_t add = std::strlen(text);
    // The 1 is for the terminating NUL: with size 8 and "abcd" in the buffer, "xyz" fits (4 + 3 +
    // 1) and "wxyz" does not. The buffer is left as it was on failure, and it must already hold a
    // terminated string.
    if (have + add + 1 > size) {
        return false;
    }
    std::memcpy(buffer + have, text, add + 1);
    return true;
}

// "/" unless the buffer is empty or already ends in a separator.
bool AppendSeparator(char* buffer, size_t size) {
    const size_t have = std::strlen(buffer);
    // An empty buffer gets no separator, since a leading "/" would turn a relative name into one
    // under the root.
    if (have == 0 || IsSeparator(buffer[have - 1])) {
        return true;
    }
    return Append(buffer, size, "/");
}

// Differencing changes the extension for vhd and vhdx only. A type without a case here yields an
// empty extension, so FormatPath would give a bare "hdd-0".
const char* Extension(uint32_t containerType, bool differencing) {
    switch (containerType) {
        case kContainerVmdk:
            return ".vmdk";
        case kContainerVhd:
            return differencing ? ".avhd" : ".vhd";
        case kContainerVvhd:
            return ".vvhd";
        case kContainerVhdx:
            return differencing ? ".avhdx" : ".vhdx";
        default:
            return "";
    }
}

// The path without its last component; "/" stays for a root's child.
std::string FolderOf(const std::string& path) {
    // Traced: "/a/b" gives "/a", "/a" gives "/", and "a" gives an empty string. A trailing
    // separator counts as the cut, so "/a/b/" gives "/a/b".
    const size_t slash = path.find_last_of("/\\");
    if (slash == std::string::npos) {
        return {};
    }
    return slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
}

std::string LastPartOf(const std::string& path) {
    // A path that ends in a separator yields an empty name; GetPathInfoFromLocation tests for that
    // before it moves anything.
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Joins path components, leaving out empty ones with their separator.
std::string Join(std::initializer_list<std::string> parts) {
    std::string out;
    for (const std::string& p : parts) {
        if (p.empty()) {
            continue;
        }
        // A component that already ends in a separator gets no second one, so "/" and "x" join to
        // "/x". That matters because FolderOf keeps "/" for a child of the root.
        if (!out.empty() && !IsSeparator(out.back())) {
            out += '/';
        }
        out += p;
    }
    return out;
}

// An archive name becomes a folder and a file name of its own: no
// separators, no "." or "..", no control characters.
bool IsSafeName(const char* name) {
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
        return false;
    }
    for (const char* c = name; *c != '\0'; ++c) {
        // The cast keeps bytes of 0x80 and above, as in UTF-8 names, from turning negative where
        // char is signed; they would otherwise count as control characters.
        if (IsSeparator(*c) || static_cast<unsigned char>(*c) < 0x20 || *c == ':') {
            return false;
        }
    }
    return true;
}

// The field must be a full kStubPathSize bytes, as that size is passed on whatever the field's
// real length is. Callers that must not lose the end of a path compare its length with
// kStubPathSize first.
void CopyPath(char* field, const char* text) {
    rec::PutText(reinterpret_cast<uint8_t*>(field), kStubPathSize, text);
}

}  // namespace

void VD_ArcSupp_CreateArcSelector(_VIRTUAL_DRIVES_ARCHIVE_SELECTOR* selector,
                                  const _STUB_FILE_INFO* indexFile, const char* name,
                                  const uint64_t* archiveGuid, const uint8_t* jobHistoryGuid,
                                  const uint8_t* jobGuid) {
    if (selector == nullptr) {
        return;
    }
    std::memset(selector, 0, sizeof *selector);
    if (indexFile != nullptr) {
        std::memcpy(&selector->location, indexFile, sizeof selector->location);
    }
    if (name != nullptr) {
        // The size given is one more than the password field, so a text may fill the whole field;
        // passwordEnd is zeroed afterwards to end such a text.
        rec::PutText(reinterpret_cast<uint8_t*>(selector->password), sizeof selector->password + 1,
                     name);
    }
    selector->passwordEnd = 0;
    if (archiveGuid != nullptr) {
        selector->imageId = *archiveGuid;
    }
    if (jobHistoryGuid != nullptr) {
        std::memcpy(selector->jobGuid1, jobHistoryGuid, sizeof selector->jobGuid1);
    }
    if (jobGuid != nullptr) {
        std::memcpy(selector->jobGuid2, jobGuid, sizeof selector->jobGuid2);
    }
}

bool VD_ArcSupp_FormatPath(char* path, const char* name, bool folderOnly, bool differencing,
                           uint32_t containerType, uint32_t disk, uint32_t increment) {
    if (path == nullptr) {
        return false;
    }
    // The caller's buffer may lack a NUL. Ending it here bounds the strlen calls in the Append
    // helpers, so it has to come before them.
    path[kStubPathSize - 1] = '\0';
    CModelRoot::ConvertSlashes(path, true);
    const bool named = name != nullptr && name[0] != '\0';
    // An unusable name empties the buffer as well as returning false, so a caller that ignores the
    // result does not go on with the bare parent folder.
    if (named && !IsSafeName(name)) {
        path[0] = '\0';
        return false;
    }
    bool fits = true;
    if (named) {
        fits = AppendSeparator(path, kStubPathSize) && Append(path, kStubPathSize, name);
    }
    if (fits && containerType == kContainerDefault) {
        // From "/a" with the name "N" this gives "/a/N/N.vfi", or "/a/N" with folderOnly. Without
        // a name the folder stays as it was passed. folderOnly has no effect on the image branch
        // below.
        if (named && !folderOnly) {
            fits = Append(path, kStubPathSize, "/") && Append(path, kStubPathSize, name) &&
                   Append(path, kStubPathSize, ".vfi");
        }
    } else if (fits) {
        // The longest result is 31 characters: "hdd-", ten digits, "-", ten digits and ".avhdx",
        // so 48 bytes cannot truncate it.
        char file[48];
        if (increment == 0) {
            std::snprintf(file, sizeof file, "hdd-%u%s", disk,
                          Extension(containerType, differencing));
        } else {
            // Increment 0 is the plain image and later ones carry a number padded to six digits:
            // disk 0, increment 3, differencing vhdx gives "hdd-0-000003.avhdx". Larger numbers
            // simply take more digits.
            std::snprintf(file, sizeof file, "hdd-%u-%06u%s", disk, increment,
                          Extension(containerType, differencing));
        }
        fits = AppendSeparator(path, kStubPathSize) && Append(path, kStubPathSize, file);
    }
    if (!fits) {
        path[0] = '\0';
    }
    return fits;
}

// Works in three steps: place the path on the host partition, move it beside the reference, then
// resolve the host object again. A failed host lookup does not stop the later steps; its code is
// returned at the end with the output filled. The output is cleared first, so neither idPath nor
// reference may point into it.
uint32_t VD_ArcSupp_GetPathInfoFromLocation(CModelRoot* manager, const char* idPath, bool byObject,
                                            const ObjID_tag* hostId, _STUB_FILE_INFO* out,
                                            const _STUB_FILE_INFO* reference, bool allowHostObject,
                                            uint32_t relocationMode) {
    if (out == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    std::memset(out, 0, sizeof *out);
    if (idPath == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    // The bare identifier path is the fallback: it stays whenever the host partition is not found,
    // has no mount path, or gives a path that is too long.
    CopyPath(out->path, idPath);
    uint32_t result = 0;
    if (manager != nullptr && byObject && hostId != nullptr) {
        uint32_t error = 0;
        CPartition* part = GetStubObj<CPartition>(manager, 0, hostId, &error, 0, nullptr);
        result = error;
        CDisk* disk = part != nullptr ? part->GetDisk() : nullptr;
        // An offline disk is passed over without an error of its own, leaving the path unplaced
        // and the result as the lookup set it.
        if (disk != nullptr && (disk->GetFlags() & kDiskFlagOffline) == 0) {
            // Free space cannot hold the archive, so the partition right after it is tried, once.
            // If that is missing or free too, the host counts as not found.
            if (part->IsFreeSpace()) {
                part = part->GetNextPartition();
                if (part == nullptr || part->IsFreeSpace()) {
                    part = nullptr;
                    result = ORV_ERROR(api::kEngPartNotFound);
                }
            }
            if (part != nullptr) {
                // Such a partition is addressed through its object instead of a mount path. When
                // the caller does not allow that, the output keeps the plain path and result does
                // not report it.
                if (part->IsVozdRequired(1, 0)) {
                    if (allowHostObject) {
                        out->isVozdPath = 1;
                        out->partHandle = reinterpret_cast<uintptr_t>(part);
                        std::memcpy(&out->partID, hostId, sizeof out->partID);
                    }
                } else {
                    char mount[kStubPathSize] = {};
                    if (part->GetMountPathByPart(mount, 2)) {
                        std::string full = mount;
                        if (idPath[0] != '\0' && !IsSeparator(idPath[0])) {
                            full += '/';
                        }
                        full += idPath;
                        if (full.size() < kStubPathSize) {
                            CopyPath(out->path, full.c_str());
                        }
                    }
                }
            }
        }
    }
    if (reference != nullptr) {
        // These credentials last only if no move follows; a successful move copies the whole
        // reference over the output, credentials included.
        if (reference->netCredentials.kind != 0) {
            std::memcpy(&out->netCredentials, &reference->netCredentials,
                        sizeof out->netCredentials);
        }
        // Both strings are copies taken before the output is overwritten by the reference, since
        // the moved path is built from them.
        const std::string own = out->path;
        const std::string name = LastPartOf(own);
        if (reference->path[0] != '\0' && !own.empty() && !name.empty() && relocationMode <= 3) {
            const std::string ref(reference->path,
                                  strnlen(reference->path, sizeof reference->path));
            const std::string refFolder = FolderOf(ref);
            const std::string idFolderLast = LastPartOf(FolderOf(idPath));
            std::string moved;
            // With the reference "/new/arc/x.vfi" and the identifier "/old/job/a.vfi", mode 0
            // gives "/new/arc/a.vfi", mode 1 "/new/a.vfi", mode 2 "/new/job/a.vfi" and mode 3
            // "/new/arc/job/a.vfi". The file name is always the identifier's own.
            switch (relocationMode) {
                case 0:
                    moved = Join({refFolder, name});
                    break;
                case 1:
                    moved = Join({FolderOf(refFolder), name});
                    break;
                case 3:
                    moved = Join({refFolder, idFolderLast, name});
                    break;
                default:
                    moved = Join({FolderOf(refFolder), idFolderLast, name});
                    break;
            }
            // A place that does not fit is not taken: the output stays where
            // the identifier put it.
            if (moved.size() < kStubPathSize) {
                std::memcpy(out, reference, sizeof *out);
                CopyPath(out->path, moved.c_str());
            }
        }
    }
    // This comes last because the move may have brought in the reference's isVozdPath and handle.
    // If no host is found, both are cleared, so the flag never stays set without a handle.
    if (out->isVozdPath != 0) {
        uint32_t error = 0;
        CPartition* host = SFI_GetVozdPart(out, &error, nullptr);
        if (host != nullptr) {
            out->partHandle = reinterpret_cast<uintptr_t>(host);
        } else {
            out->isVozdPath = 0;
            out->partHandle = 0;
        }
    }
    return result;
}

uint32_t VD_ArcSupp_GetPathInfoFromArcID(CModelRoot* manager, const VD_Arc::_VDArcID* id,
                                         _STUB_FILE_INFO* out, const _STUB_FILE_INFO* reference,
                                         bool allowHostObject, uint32_t relocationMode) {
    if (id == nullptr) {
        if (out != nullptr) {
            std::memset(out, 0, sizeof *out);
        }
        return ORV_ERROR(api::kEngBadParam);
    }
    // The extra zeroed byte ends the string even when indexPath is filled to its last byte.
    char path[sizeof id->indexPath + 1] = {};
    std::memcpy(path, id->indexPath, sizeof id->indexPath);
    return VD_ArcSupp_GetPathInfoFromLocation(manager, path, id->hasObjId != 0, &id->objId, out,
                                              reference, allowHostObject, relocationMode);
}

bool VD_ArcSupp_IsExternalArcID(const VD_Arc::_VDArcID* id) {
    if (id == nullptr) {
        return false;
    }
    char path[sizeof id->indexPath + 1] = {};
    std::memcpy(path, id->indexPath, sizeof id->indexPath);
    return VD_ArcSupp_IsExternalLocation(path, id->hasObjId != 0, &id->objId);
}

bool VD_ArcSupp_IsExternalLocation(const char* idPath, bool byObject, const ObjID_tag* hostId) {
    // For an archive located by object the identifier alone decides; its path is not looked at,
    // and a null identifier counts as not external.
    if (byObject) {
        return hostId != nullptr && (hostId->flags & kObjIdExternalMedia) != 0;
    }
    if (idPath == nullptr || std::strlen(idPath) < 3) {
        return false;
    }
    for (char sep : {'\\', '/'}) {
        // Both leading separators must be of the same kind and a third must not follow: "//srv/x"
        // is a network path, "///x" and "/\x" are not. The length check above makes index 2
        // readable.
        if (idPath[0] == sep && idPath[1] == sep && idPath[2] != sep) {
            return true;
        }
    }
    return false;
}

uint32_t VD_ArcSupp_CheckVendor(uint32_t* containerType, bool allowDefault) {
    if (containerType == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    switch (*containerType) {
        case kContainerVmdk:
        case kContainerVhd:
        case kContainerVvhd:
        case kContainerVhdx:
            return 0;
        // The caller's value changes only on this accepted path; a refused type is left as it
        // came.
        case kContainerDefault:
            if (allowDefault) {
                *containerType = kContainerVvhd;
                return 0;
            }
            break;
        default:
            break;
    }
    return ORV_ERROR(api::kEngBadContainerType);
}

uint32_t VD_ArcSupp_CheckContainerLimits(uint32_t containerType, uint32_t disk,
                                         const char* diskName, uint64_t diskSize,
                                         uint32_t bytesPerUnit, CLogFile* log) {
    uint64_t minimum = 0;
    uint64_t maximum = 0;
    // When no limit is known for the type, the disk passes: only a known limit can refuse it.
    if (GetLocalRWBlockLimits(containerType, &minimum, &maximum) != 0 || maximum == 0) {
        return 0;
    }
    // A limit past 64 bits holds any disk.
    if (bytesPerUnit != 0 && maximum > UINT64_MAX / bytesPerUnit) {
        return 0;
    }
    const uint64_t limit = maximum * bytesPerUnit;
    // A disk exactly as large as the limit is already refused.
    if (diskSize < limit) {
        return 0;
    }
    if (log != nullptr) {
        // The buffer is declared outside the inner block because diskName may point to it until
        // the line is logged.
        char number[16];
        if (diskName == nullptr || diskName[0] == '\0') {
            std::snprintf(number, sizeof number, "%u", disk);
            diskName = number;
        }
        // The two parts are whole terabytes and hundredths in powers of 1024: 2.5 TB gives 2, and
        // 512 * 100 / 1024 = 50.
        auto tib = [](uint64_t bytes) { return unsigned((bytes >> 40) & 0x3FFFFF); };
        auto hundredths = [](uint64_t bytes) {
            return unsigned(((bytes >> 30) & 1023) * 100 / 1024);
        };
        VD_LOG_ERROR(log,
                     "Size of the disk %s is not supported by selected container "
                     "(%u.%2u TB vs %u.%2u TB)",
                     diskName, tib(diskSize), hundredths(diskSize), tib(limit), hundredths(limit));
    }
    return ORV_ERROR(api::kEngDiskTooLargeForContainer);
}

uint32_t VD_ArcSupp_CheckContainerTarget(CModelRoot*, const _STUB_FILE_INFO* target,
                                         uint32_t containerType, uint64_t* maxFileSize) {
    if (target == nullptr || maxFileSize == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    CPartition* part = SFI_GetPart(target, nullptr);
    // A target that maps to no known partition is let through, as there is no file system to
    // judge.
    if (part == nullptr) {
        return 0;
    }
    // This case returns on each path, so a vvhd archive on FAT32 never reaches the general FAT
    // refusal below. The size is only ever lowered: a limit already at or under kFat32MaxFileSize
    // stays as the caller set it, and no question is asked.
    if (containerType == kContainerVvhd && part->IsFAT32()) {
        if (*maxFileSize <= kFat32MaxFileSize) {
            return 0;
        }
        if (CBaseObj::m_writeEnable == 0) {
            _CRIT_MESSAGE question{getMessage(47), 0xC5000000u};
            // No callback counts as a refusal, the same as an answer other than 1. With writing
            // enabled the question is skipped and the split is applied directly.
            if (CritAns == nullptr || CritAns(273, reinterpret_cast<int32_t*>(&question)) != 1) {
                return ORV_ERROR(kBioErrAborted);
            }
        }
        *maxFileSize = kFat32MaxFileSize;
        return 0;
    }
    if (part->IsFAT()) {
        return ORV_ERROR(api::kEngFatTarget);
    }
    return 0;
}

bool VD_ArcSupp_ReCreateArcIndex(CModelRoot* manager, const _STUB_FILE_INFO* indexFile,
                                 const uint8_t* jobHistoryGuid, const char* password) {
    if (indexFile == nullptr || jobHistoryGuid == nullptr || indexFile->isVozdPath != 0) {
        return false;
    }
    const std::string path(indexFile->path, strnlen(indexFile->path, sizeof indexFile->path));
    const size_t slash = path.find_last_of("/\\");
    if (path.empty() || slash == std::string::npos) {
        return false;
    }
    struct stat st {};
    // The folder is checked before the history is read. For a file directly under the root the
    // substring keeps its one "/", as an empty path would make stat fail.
    if (stat(path.substr(0, slash == 0 ? 1 : slash).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return false;
    }
    VD_Arc::VDArc* arc = nullptr;
    uint64_t size = 0;
    // A failed read may still have handed back a descriptor, so it is released on this path too.
    if (VD_Arc::VD_Arc_GetJobHistory()->ReadVDArc(jobHistoryGuid, &arc, &size) != 0 ||
        arc == nullptr) {
        VD_Arc::VD_Arc_FreeVDArc(arc);
        return false;
    }
    // The password opens the images only: the index file is written from
    // the descriptor alone, which carries its own verifier.
    (void)password;
    // Written aside and renamed over (a base with its own reference): a
    // failed write leaves the old file, or none, under the index file's name.
    const bool ok =
        VD_Arc::VD_Arc_CheckVDArc(arc, arc->length) == 0 &&
        VD_Arc::VD_Arc_WriteNewIndexFile(manager, arc, indexFile, false, false, nullptr) == 0;
    // The result is stored before this release because both calls above read the descriptor.
    VD_Arc::VD_Arc_FreeVDArc(arc);
    return ok;
}

}  // namespace VD_ArcSupp
