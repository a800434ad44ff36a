#include "entry/fbact/fb_volumes.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "core/api/result_codes.h"
#include "entry/stub1man.h"
#include "fb/fb_storage.h"
#include "fb/fbpath.h"
#include "orv/acts.h"
#include "stub1/comp.h"
#include "stub1/disk.h"
#include "stub1/part.h"
#include "vozd/src/manager/vozd_api.h"

namespace {

CStubMan* CurrentMan() {
    CStubMan* man = stubGetMan(0);
    return man != nullptr && CModelRoot::Valid(man) ? man : nullptr;
}

// The block device of a volume path: by disk and volume number for the
// library form, by letter for a drive form; none for other kinds (a POSIX
// tree is the system's, not a partition of the engine).
api::IDeviceRWBlock* VolumeBlock(const FB::String& volumePath, uint32_t kind, bool readOnly,
                                 bool exclusive) {
    _RW_BLOCK_REQUEST request{};
    if (kind == FB::FB_PATH_VOZD) {
        FB::FB_VOZD_PATH_INFO address;
        if (!FB::FBPathParseVOZD(volumePath, &address)) {
            return nullptr;
        }
        request.lookupKind = kRwBlockByVolume;
        request.diskOrLetter = address.disk;
        request.volumeOrAddress = address.partition;
    } else if (kind == FB::FB_PATH_DRIVE && !volumePath.empty()) {
        const unsigned char letter = static_cast<unsigned char>(volumePath[0]);
        if (!((letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z'))) {
            return nullptr;
        }
        request.lookupKind = kRwBlockByLetter;
        request.diskOrLetter = letter;
    } else {
        return nullptr;
    }
    request.lockVolume = exclusive ? 1 : 0;
    request.accessMode = readOnly ? 1 : 0;
    return GetRWBlock(&request);
}

void ReleaseVolumeBlock(api::IDeviceRWBlock* block) {
    if (block == nullptr) {
        return;
    }
    // A later device at the same address is mounted anew.
    VOZDInformRWBlockDestroy(block);
    ReleaseRWBlock(block);
}

}  // namespace

void RegisterFBVolumes() {
    FB::g_RWBlockCache.SetSource(&VolumeBlock, &ReleaseVolumeBlock);
}

uint32_t FBVolumePathOfPartition(CPartition* partition, std::string* out) {
    if (out == nullptr) {
        return api::kFbInvalidPointer;
    }
    out->clear();
    if (partition == nullptr || !CPartition::Valid(partition) || partition->IsFreeSpace() ||
        partition->IsExtended()) {
        return api::kFbVolumeFailed;
    }
    const uint32_t volume = partition->GetVolumeNumber();
    if (volume == 0) {
        return api::kFbVolumeFailed;
    }
    const bool primary = partition->IsPrimary();
    uint32_t number = partition->GetLinuxNumber();
    if (!primary && number >= 4) {
        number -= 4;
    }
    char text[96];
    std::snprintf(text, sizeof text,
                  "voz://disk%" PRIu32 ".part%" PRIu32 ".partlog%" PRIu32 ".primary%s",
                  partition->GetDiskNumber(), volume, number, primary ? "yes" : "no");
    *out = text;
    return 0;
}

uint32_t FBVolumePathOfBsdName(const char* bsdName, std::string* out) {
    if (out == nullptr || bsdName == nullptr) {
        return api::kFbInvalidPointer;
    }
    out->clear();
    unsigned disk = 0;
    unsigned slice = 0;
    char tail = 0;
    const char* name = BsdNameOf(bsdName);
    if (std::sscanf(name, "disk%us%u%c", &disk, &slice, &tail) != 2 || slice == 0 ||
        std::strncmp(name, "disk", 4) != 0) {
        return api::kFbBadPath;
    }
    CStubMan* man = CurrentMan();
    CComputer* computer = man != nullptr ? man->GetComputer() : nullptr;
    if (computer == nullptr) {
        return api::kFbVolumeFailed;
    }
    CDisk* d = computer->GetDiskByNumber(disk);
    for (CPartition* p = d != nullptr ? d->GetFirstNotFreePartitionEx() : nullptr; p != nullptr;
         p = d->GetNextNotFreePartitionEx(p)) {
        if (!p->IsExtended() && p->GetLinuxNumber() == slice) {
            return FBVolumePathOfPartition(p, out);
        }
    }
    return api::kFbNotFound;
}
