/*
 * Sizes the drives a disk is copied into, builds the raw records that create and connect them, and
 * lists a source disk with its partitions for the archive core. The records are filled at fixed
 * byte offsets and carry zeros wherever nothing is set. The two holders here give something back
 * on destruction: connected drives are disconnected and the password text is overwritten.
 */
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/api/result_codes.h"
#include "entry/vdarc/vdarcstub1_backup.h"
#include "orv/acts.h"
#include "runtime/log_api.h"
#include "stub1/disk.h"
#include "stub1/extended.h"
#include "stub1/part.h"
#include "stub1/vdarc/vdarccore_handles.h"
#include "stub1/vdarc/vdarcsuppop_check.h"

namespace vdbackup {

uint64_t DriveBytes(CDisk* disk) {
    uint64_t sectors = disk->GetSize();
    const uint64_t cylinder = disk->GetLogicalCylinderSize();
    // The zero test also guards the division below. With 16065 sectors to a cylinder, 100000
    // sectors lie in the seventh cylinder and become 7 * 16065 = 112455.
    if (!disk->IsDynamic() && !disk->IsCoreStorageVolume() && cylinder != 0) {
        // Past the next whole cylinder: a disk that is already whole
        // cylinders grows by one.
        sectors = (sectors / cylinder + 1) * cylinder;
    }
    return sectors * disk->GetSectorSize();
}

namespace {

// The sectors a VHD's footer geometry covers, by the format's own rule.
uint64_t VhdChsSectors(uint64_t total) {
    // The cap is the largest geometry the footer can express, so a larger total yields the same
    // coverage as the cap itself.
    total = std::min<uint64_t>(total, 65535ull * 16 * 255);
    uint64_t spt = 0, heads = 0, cth = 0;
    if (total >= 65535ull * 16 * 63) {
        spt = 255;
        heads = 16;
        cth = total / spt;
    } else {
        // Starts from 17 sectors per track and moves to 31, then 63, while the cylinder count
        // would reach 1024. For 2097152 sectors (1 GiB), 17 needs 121 heads and 31 gives 67650
        // tracks against a limit of 16384, so 63 is taken with 33288 tracks.
        spt = 17;
        cth = total / spt;
        heads = std::max<uint64_t>((cth + 1023) / 1024, 4);
        if (cth >= heads * 1024 || heads > 16) {
            spt = 31;
            heads = 16;
            cth = total / spt;
        }
        if (cth >= heads * 1024) {
            spt = 63;
            heads = 16;
            cth = total / spt;
        }
    }
    // The first division drops a partial cylinder: 33288 tracks over 16 heads are 2080 cylinders,
    // which cover 2096640 of the 2097152 sectors.
    return cth / heads * heads * spt;
}

}  // namespace

uint64_t VhdDriveBytes(uint64_t bytes) {
    uint64_t sectors = (bytes + 511) / 512;
    // Growing the size can change the geometry chosen for it, so the coverage is computed again
    // after each step. For 1 GiB the first pass covers 2096640 sectors and raises the size to 2081
    // * 1008 = 2097648; the second pass covers exactly that and stops.
    for (int i = 0; i < 8; ++i) {
        const uint64_t covered = VhdChsSectors(sectors);
        if (covered >= sectors) {
            break;
        }
        // One more cylinder of the geometry this size has.
        const uint64_t step = sectors >= 65535ull * 16 * 63 ? 16 * 255 : 16 * 63;
        sectors = (covered / step + 1) * step;
    }
    return sectors * 512;
}

void FillDriveRequest(_VIRTUAL_DRIVE_INFO* info, const _STUB_FILE_INFO* folderLocation,
                      const std::string& path, uint64_t bytes) {
    std::memset(info->raw, 0, sizeof info->raw);
    uint8_t* p = info->raw;
    Put32(p, _VIRTUAL_DRIVE_INFO::kOffActionType, 2);
    const size_t loc = _VIRTUAL_DRIVE_INFO::kOffDriveLocation;
    Put32(p, loc + _VIRTUAL_DRIVE_LOCATOR::kOffType, 1);
    std::memcpy(p + loc + _VIRTUAL_DRIVE_LOCATOR::kOffFile, folderLocation,
                sizeof(_STUB_FILE_INFO));
    std::memset(p + loc + _VIRTUAL_DRIVE_LOCATOR::kOffFilePath, 0,
                _VIRTUAL_DRIVE_LOCATOR::kFilePathSize);
    // Copies one byte less than the field holds, so the zeros set just before always end the text;
    // a longer path is cut.
    std::memcpy(p + loc + _VIRTUAL_DRIVE_LOCATOR::kOffFilePath, path.c_str(),
                std::min(path.size(), _VIRTUAL_DRIVE_LOCATOR::kFilePathSize - 1));
    Put64(p, _VIRTUAL_DRIVE_INFO::kOffSize, bytes);
}

std::vector<uint8_t> ConnectRequest(const _STUB_FILE_INFO* folderLocation,
                                    const std::vector<std::string>& paths,
                                    const std::string& password) {
    const size_t n = paths.size();
    // Keeps room for one locator even when there are no paths, while the count written below stays
    // 0.
    std::vector<uint8_t> request(_VIRTUAL_DRIVES_INFO::kOffLocations +
                                     std::max<size_t>(n, 1) * sizeof(_VIRTUAL_DRIVE_LOCATOR),
                                 0);
    uint8_t* p = request.data();
    Put32(p, _VIRTUAL_DRIVES_INFO::kOffFlags, 8);
    // At most 256 bytes are taken; a shorter password is ended by the zeros the buffer was created
    // with.
    std::memcpy(p + _VIRTUAL_DRIVES_INFO::kOffPassword, password.c_str(),
                std::min<size_t>(password.size(), 256));
    Put32(p, _VIRTUAL_DRIVES_INFO::kOffDisksNumber, uint32_t(n));
    for (size_t i = 0; i < n; ++i) {
        uint8_t* loc = p + _VIRTUAL_DRIVES_INFO::kOffLocations + i * sizeof(_VIRTUAL_DRIVE_LOCATOR);
        Put32(loc, _VIRTUAL_DRIVE_LOCATOR::kOffType, 1);
        std::memcpy(loc + _VIRTUAL_DRIVE_LOCATOR::kOffFile, folderLocation,
                    sizeof(_STUB_FILE_INFO));
        std::memset(loc + _VIRTUAL_DRIVE_LOCATOR::kOffFilePath, 0,
                    _VIRTUAL_DRIVE_LOCATOR::kFilePathSize);
        std::memcpy(loc + _VIRTUAL_DRIVE_LOCATOR::kOffFilePath, paths[i].c_str(),
                    std::min(paths[i].size(), _VIRTUAL_DRIVE_LOCATOR::kFilePathSize - 1));
    }
    return request;
}

uint32_t DescribeDisk(CDisk* disk, const VD_ArcSupp::SelectList* selection,
                      VD_ArcCore::DiskBList* diskDescs, VD_ArcCore::PartBList* partDescs,
                      bool dedupNewPartitions, VD_Arc::_VDArcDisk* parentDisk) {
    auto d = std::make_unique<VD_ArcCore::_VDDiskBDesc>();
    std::memset(static_cast<void*>(d.get()), 0, sizeof *d);
    VD_Arc::VD_Arc_FillVDDiskHandle(&d->source, disk);
    d->archiveDisk = parentDisk;
    // From here the list holds the descriptor. A later failure returns with it and the partitions
    // added so far still in the lists, so the caller must not take the lists as empty after an
    // error.
    diskDescs->AddTail(d.release());
    auto add = [&](CPartition* p) {
        return VD_ArcSupp::VD_ArcSupp_AddPartDesc(selection, partDescs, p, true,
                                                  dedupNewPartitions);
    };
    // Logical partitions are added before the extended one that holds them: a primary followed by
    // an extended partition with two logical ones gives primary, logical, logical, extended. The
    // first failing add ends the walk.
    for (CPartition* p = disk->GetFirstNotFreePartition(); p != nullptr;
         p = disk->GetNextNotFreePartition(p)) {
        if (p->IsExtended()) {
            auto* ext = static_cast<CExtendedPartition*>(p);
            for (CPartition* l = ext->GetFirstNotFreePartition(); l != nullptr;
                 l = ext->GetNextNotFreePartition(l)) {
                if (uint32_t r = add(l); r != 0) {
                    return r;
                }
            }
        }
        if (uint32_t r = add(p); r != 0) {
            return r;
        }
    }
    return 0;
}

uint32_t ConnectedDrives::Disconnect() {
    if (m_done) {
        return 0;
    }
    // Set before the attempt, so a failed disconnection is not repeated and a later call returns
    // 0. The destructor drops the result; a caller that needs the code has to call this itself.
    m_done = true;
    bool any = false;
    for (CDisk* d : m_disks) {
        // When no slot was ever filled there is nothing to disconnect and the manager is not
        // called.
        any = any || d != nullptr;
    }
    if (!any) {
        return 0;
    }
    return VD_ArcSuppOp::VD_ArcSuppOp_DisconnectVHDs(m_manager, m_disks.data(),
                                                     unsigned(m_disks.size()));
}

Secret::~Secret() {
    // Writing through a volatile pointer keeps the compiler from dropping these stores as useless
    // just before the string is freed.
    volatile char* c = m_text.data();
    for (size_t i = 0; i < m_text.size(); ++i) {
        c[i] = 0;
    }
}

void Secret::Set(const uint8_t* field, size_t size) {
    // Stops at the first NUL or at the field's end, so a field filled to its last byte is read
    // without running past it.
    m_text.assign(reinterpret_cast<const char*>(field),
                  strnlen(reinterpret_cast<const char*>(field), size));
}

}  // namespace vdbackup
