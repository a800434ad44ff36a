// Mounting and unmounting a partition's volume through the system, and the
// device word the system reports for a partition.
#include <cstdio>
#include <cstring>
#include <memory>

#include "core/api/result_codes.h"
#include "disk.h"
#include "model_root.h"
#include "part.h"
#include "runtime/log_api.h"

namespace {

using M = _MOUNT_PARAMS;

// The partition keeps at most this much of a mount path.
constexpr size_t kMountPathMost = 255;

// The path of the record when it is one the partition may keep: NUL-ended
// inside its field, absolute, at most 255 bytes, with no ".." component.
// Such a path is never cut: a longer or odd one is refused whole.
bool TakePath(const M& params, char (&out)[kMountPathMost + 1]) {
    const uint8_t* field = params.raw + M::kOffPath;
    const void* end = std::memchr(field, 0, M::kPathSize);
    if (end == nullptr) {
        return false;
    }
    const size_t length = size_t(static_cast<const uint8_t*>(end) - field);
    if (length == 0 || length > kMountPathMost || field[0] != '/') {
        return false;
    }
    std::memcpy(out, field, length + 1);
    for (const char* at = out; *at != '\0';) {
        const char* next = std::strchr(at, '/');
        const size_t part = next != nullptr ? size_t(next - at) : std::strlen(at);
        if (part == 2 && at[0] == '.' && at[1] == '.') {
            return false;
        }
        at += part;
        if (*at == '/') {
            ++at;
        }
    }
    return true;
}

}  // namespace

bool CPartition::IsFSMountable(IVolumeLocks* volumes, uint32_t code) {
    return volumes != nullptr && volumes->IsFsMountable(code) != 0;
}

bool CPartition::IsSystemMountable(IVolumeLocks* volumes, uint8_t code) {
    return (code == kFsNtfs && IsFSMountable(volumes, kFsVozdVolume)) ||
           IsFSMountable(volumes, code);
}

uint32_t CPartition::Mount(_MOUNT_PARAMS* params, int fixRegistry) {
    if (params == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    if (params->u32(M::kOffFolderMount) != 0) {
        // A folder of another partition: only Windows keeps such mounts, in
        // its registry, which has nothing to correct for this system.
        (void)fixRegistry;
        return 0;
    }
    const bool unmount = params->u8(M::kOffDismount) != 0;
    char path[kMountPathMost + 1] = {};
    if (!unmount && !TakePath(*params, path)) {
        return ORV_ERROR(api::kEngBadParam);
    }
    // A failed mount is an error only for a file system the system can
    // mount.
    auto mountFailed = [&]() -> uint32_t {
        return IsSystemMountable(Layers().Volumes(), GetFSType()) ? kBioErrCannotMount : 0;
    };
    if (m_writeEnable != 0) {
        if (CFileSystem* fs = GetFileSystem(); fs != nullptr && IsFormatted()) {
            const uint32_t r = fs->Create(&m_info, nullptr);
            if (r == kBioErrCannotMount) {
                return mountFailed();
            }
            if (r != 0) {
                return r;
            }
        }
        if (unmount) {
            // The volume is unmounted where it is, not where a caller says.
            IVolumeLocks* volumes = Layers().Volumes();
            if (m_mountPath[0] != '\0' &&
                (volumes == nullptr || volumes->Dismount(m_mountPath) != 0)) {
                return kBioErrCannotUnmount;
            }
        } else {
            const uint16_t device = m_info.u16(_PARTITION_INFO::kOffDeviceCode);
            IVolumeLocks* volumes = Layers().Volumes();
            const uint32_t r =
                volumes == nullptr
                    ? kBioErrCannotMount
                    : volumes->Mount(device, m_info.raw + _PARTITION_INFO::kOffSerialBytes,
                                     m_info.u8(_PARTITION_INFO::kOffSerialLength),
                                     params->u8(M::kOffMountAs), path, params->u32(M::kOffFlags),
                                     params->u32(M::kOffOptions));
            if (r != 0) {
                return mountFailed();
            }
            // The system chooses the place: keep the one it reports.
            char placed[512] = {};
            if (volumes != nullptr) {
                volumes->PartMount(device, 0, placed, sizeof placed);
            }
            if (placed[0] != '\0' && std::strlen(placed) <= kMountPathMost) {
                std::memcpy(path, placed, std::strlen(placed) + 1);
            }
        }
    }
    if (unmount) {
        m_mountPath[0] = '\0';
    } else {
        std::memcpy(m_mountPath, path, std::strlen(path) + 1);
    }
    m_info.SetText(_PARTITION_INFO::kOffMountPoint, 256, m_mountPath);
    return 0;
}

uint32_t CPartition::AutoMount() {
    if (IsMounted(0) || m_writeEnable == 0) {
        return 0;
    }
    char device[257] = {};
    m_info.Text(_PARTITION_INFO::kOffDeviceName, sizeof device, device);
    const char* name = CModelRoot::GetFileNameFromPath(device);
    if (name[0] == '\0') {
        return 0;
    }
    auto params = std::make_unique<_MOUNT_PARAMS>();
    std::memset(params->raw, 0, sizeof params->raw);
    char path[1024];
    std::snprintf(path, sizeof path, "/mnt/disk/%s", name);
    params->SetText(M::kOffPath, M::kPathSize, path);
    const uint8_t code = GetFSType();
    if (code == kFsNtfs || code == kFsBackupHaven || code == kFsHfs || code == kFsExFat ||
        code == 26 || code == 28) {
        params->set_u8(M::kOffMountAs, kFsVozdVolume);
        if (m_info.u64(_PARTITION_INFO::kOffPartFlags) & kPartFlagDirty) {
            params->set_u32(M::kOffOptions, kMountOptionDirty);
        }
    } else {
        params->set_u8(M::kOffMountAs, code);
    }
    // A mount that fails leaves no path behind: Mount stores one only when
    // the system mounted the volume.
    return Mount(params.get(), 0);
}

uint32_t CPartition::Dismount() {
    if (!IsMounted(0) || IsLocked()) {
        return 0;
    }
    auto params = std::make_unique<_MOUNT_PARAMS>();
    std::memset(params->raw, 0, sizeof params->raw);
    params->set_u8(M::kOffDismount, 1);
    return Mount(params.get(), 0);
}

uint16_t CPartition::GetLetterFromSystem() {
    if (IsVHD() && !IsVHD_Physical()) {
        return 256;
    }
    CDisk* disk = GetDisk();
    IVolumeLocks* volumes = Layers().Volumes();
    if (disk == nullptr || volumes == nullptr) {
        return 256;
    }
    return uint16_t(volumes->SysDrive(disk->GetDiskNumber(), GetStart()));
}
