// What the copies ask of a partition beyond the rest of the model.

#include <cstdio>

#include "core/api/result_codes.h"
#include "stub1/copy/copy_index_files.h"
#include "stub1/model_root.h"
#include "stub1/part.h"
#include "stub1/partdyn.h"
#include "zodure/layout_ini.h"

namespace {

constexpr int32_t kKeyRawOem = 131;
constexpr int32_t kKeyRawUnsupported = 140;

// A layout setting counts as on for any non-zero value; it is read afresh at each call.
bool Setting(int32_t key) {
    return GetLayoutKeyValue(CModelRoot::GetLayout(), key) != 0;
}

}  // namespace

// True means the volume is handled as raw sectors, not through its file system. For an MSR or
// supported partition fsAware decides: with it the answer is false whatever the file system,
// without it false is left to NTFS and FAT, so a supported HFS volume gives false with it and true
// without.
bool CPartition::IsProcessOneToOne(bool fsAware) {
    if (!IsFormatted()) {
        if (IsDynamic() && IsVmfs()) {
            return static_cast<CDynamicVolume*>(this)->IsVmfsRaw();
        }
        return true;
    }
    if (IsOEM()) {
        return Setting(kKeyRawOem);
    }
    if (IsMsr() || IsSupported()) {
        if (fsAware) {
            return false;
        }
        return !(IsNTFS() || IsFAT());
    }
    return Setting(kKeyRawUnsupported);
}

const char* CPartition::PartitionGetDescription(CPartition* partition) {
    // One buffer serves all calls: use or copy the text before the next call overwrites it.
    static char text[256];
    if (partition == nullptr) {
        std::snprintf(text, sizeof text, "(none)");
        return text;
    }
    char name[_PARTITION_INFO::kDeviceNameSize + 1] = {};
    partition->GetInfoPtr()->Text(_PARTITION_INFO::kOffDeviceName, sizeof name - 1, name);
    if (name[0] != '\0') {
        // The cut at 240 keeps the closing quote: 11 characters before the name, 240, the quote
        // and the terminator make 253 of 256 bytes.
        std::snprintf(text, sizeof text, "BSD name: \"%.240s\"", name);
    } else {
        std::snprintf(text, sizeof text, "Hard Disk %u, Partition %u, Offset 0x%llx",
                      partition->GetDiskNumber(), partition->GetPartRelativeNumber(),
                      static_cast<unsigned long long>(partition->GetStart()));
    }
    return text;
}

uint32_t CPartition::CreateLiveFs(CPartition*, void** fileSystem, int, const char*, const void*,
                                  CModelRoot*, int) {
    if (fileSystem != nullptr) {
        *fileSystem = nullptr;
    }
    return 0;
}

uint32_t CPartition::Part_LegacyHB_HotCopy(CPartition*, int, int, uint8_t, float, float) {
    return kBioErrRestartNeeded;
}

namespace {
ICopyIndexFiles* g_copyIndexFiles = nullptr;
}

ICopyIndexFiles* CopyIndexFiles() {
    return g_copyIndexFiles;
}

void SetCopyIndexFiles(ICopyIndexFiles* files) {
    // Just the pointer is kept, so the object must outlive its use here.
    g_copyIndexFiles = files;
}
