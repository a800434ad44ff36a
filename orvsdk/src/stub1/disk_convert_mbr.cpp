// An emptied GPT disk made a basic MBR disk. The partitioning library
// writes the empty MBR (sector 0 first, then it wipes both GPT headers), so
// that a cut leaves an empty disk of one scheme or the other; what the GPT
// left in the first track and the last MiB is zeroed afterwards.
#include <algorithm>
#include <memory>
#include <vector>

#include "break_guard.h"
#include "core/api/result_codes.h"
#include "disk.h"
#include "fdisk/fdisk_tree.h"
#include "runtime/error_text.h"
#include "runtime/log_api.h"
#include "teletype.h"

namespace {

constexpr uint64_t kMbrReach = 0xFFFFFFFFull;
constexpr uint32_t kMsgConvertingToMbr = 911;

// Sectors of the first track that boot managers keep their own data in.
bool KeptSector(uint64_t lba) {
    return lba == 0 || lba == 46 || lba == 56 || lba == 62;
}

}  // namespace

uint32_t CDisk::ConvertToBasicMbr(unsigned char primaryCount, int updateOsReferences,
                                  int installCode) {
    if (DiskType != kDiskGpt && !IsDynamic()) {
        return 0;
    }
    if (primaryCount > 4) {
        return kBioErrNotForThisObject;
    }
    // An emptied disk's hybrid MBR mirrors nothing any more: it goes too.
    if (IsDynamic() || IsEmpty() == 0) {
        logprintf("Disk %u: only a GPT disk without partitions is made MBR here.\n", m_diskNumber);
        return ORV_ERROR(api::kEngNotImplemented);
    }
    if (updateOsReferences) {
        CStub1Teletype(1, kMsgConvertingToMbr, m_diskNumber);
    }
    DeleteFreeBlocksList();
    const uint64_t oldFirstUsable = m_firstUsable;
    uint32_t r = FormatBasicMBRByFDiskLib();
    if (r == 0) {
        r = EraseGptLdmSectors(oldFirstUsable);
    }
    if (uint32_t c = CorrectPartitionsList(); r == 0) {
        r = c;
    }
    if (r == 0) {
        r = Commit(installCode, 0);
    }
    if (r != 0) {
        logprintf("Disk %u cannot be made MBR (0x%08X).\n", m_diskNumber, r);
        return r;
    }
    if (updateOsReferences) {
        BootIni_SetCorrect(1);
    }
    return 0;
}

uint32_t CDisk::FormatBasicMBRByFDiskLib() {
    if (m_writeEnable) {
        if (m_pFDiskItem == nullptr) {
            return ORV_ERROR(kBioErrInternal);
        }
        const uint32_t id = GetMbrID();
        api::Result rc = api::kOk;
        {
            BreakGuard guard(Layers().Disks());
            std::unique_ptr<DiskClaimHandle> claim(DiskClaimHandle::claimDisk(this, true));
            if (claim->Refused()) {
                return ORV_ERROR(kBioErrCannotClaimDisk);
            }
            size_t returned = 0;
            rc = m_pFDiskItem->IoCtl(fdisk::FDISK_IOCTL_CONVERT_TO_MBR, nullptr, 0, nullptr, 0,
                                     &returned);
        }
        if (rc != api::kOk) {
            logprintf("Convert-to-MBR request failed (0x%08X).\n", uint32_t(rc));
            return MapVozError(int32_t(rc));
        }
        // The library replaced its item of the disk by one of the MBR kind.
        if (uint32_t r = TakeUpFDiskItem(fdisk::FDISK_ITEM_MBR_DISK); r != 0) {
            return r;
        }
        m_keptMbrEpoch = 0;  // sector 0 was written anew
        DiskType = kDiskMbr;
        if (id != 0) {
            if (uint32_t r = SetMbrID(id, 0); r != 0) {
                return r;
            }
        }
    }
    DiskType = kDiskMbr;
    DiskRetained = 0;
    m_newGpt = false;
    m_firstUsable = 1;
    m_lastUsable = GetSize() == 0 ? 0 : std::min<uint64_t>(GetSize() - 1, kMbrReach);
    return 0;
}

uint32_t CDisk::EraseGptLdmSectors(uint64_t oldFirstUsable) {
    const uint32_t bps = GetSectorSize();
    const uint64_t size = GetSize();
    if (!m_writeEnable || oldFirstUsable == 0 || oldFirstUsable > size || bps < 512) {
        return 0;
    }
    const uint64_t track = m_physical.sectorsPerTrack != 0 ? m_physical.sectorsPerTrack : 63;
    const uint64_t headEnd = std::min(oldFirstUsable, track);
    std::vector<uint8_t> zeros;
    auto wipe = [&](uint64_t from, uint64_t count) -> uint32_t {
        if (count == 0) {
            return 0;
        }
        zeros.assign(size_t(count * bps), 0);
        const uint32_t r = DirectReadWrite(false, from, uint32_t(count), zeros.data(), false);
        if (r != 0) {
            logprintf("Disk %u: sectors 0x%llX+0x%llX cannot be cleared (0x%08X).\n", m_diskNumber,
                      static_cast<unsigned long long>(from), static_cast<unsigned long long>(count),
                      r);
        }
        return r;
    };
    // The runs between the sectors that stay.
    for (uint64_t at = 0; at < headEnd;) {
        if (KeptSector(at)) {
            ++at;
            continue;
        }
        uint64_t end = at;
        while (end < headEnd && !KeptSector(end)) {
            ++end;
        }
        if (uint32_t r = wipe(at, end - at); r != 0) {
            return r;
        }
        at = end;
    }
    const uint64_t tail = std::min<uint64_t>(size, (1u << 20) / bps);
    return wipe(size - tail, tail);
}
