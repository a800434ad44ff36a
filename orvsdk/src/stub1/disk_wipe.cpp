// The wipe operations of the model. The partition's worker runs the wiper
// over its volume block; the request-record operations of disks and
// partitions are not built on it yet: with writes on they answer 0x100A4
// and leave every sector as it was; in virtual mode a wipe changes nothing
// of the model, so the plan stands.
#include <cstdlib>
#include <cstring>

#include "core/api/result_codes.h"
#include "disk.h"
#include "part.h"
#include "runtime/engine_state.h"
#include "runtime/log_api.h"
#include "runtime/services.h"
#include "wipe_bitmap.h"
#include "wiper.h"
#include "zodure/zodure.h"

namespace {

uint32_t NoWiperYet() {
    return CBaseObj::m_writeEnable != 0 ? api::kEngNotImplemented : 0;
}

}  // namespace

uint32_t CDisk::Wipe(_WIPE_PARAMETERS*) {
    return NoWiperYet();
}

uint32_t CDisk::WipeTrim(_DISK_EXTENTS_INFO*) {
    return NoWiperYet();
}

uint32_t CDisk::GetWipeEstimationTime(_WIPE_PARAMETERS*, int64_t*) {
    return api::kEngNotImplemented;
}

uint32_t CPartition::Wipe(_WIPE_PARAMETERS*) {
    return NoWiperYet();
}

uint32_t CPartition::GetWipeEstimationTime(_WIPE_PARAMETERS*, int64_t*) {
    return api::kEngNotImplemented;
}

api::IDeviceRWBlock* CPartition::GetHeldVolumeRWBlock() {
    CPartition* physical = GetPhysicalPartition();
    return physical->m_blockRefs.empty() ? nullptr : physical->m_pVolumeRWBlock;
}

uint32_t CPartition::Wipe(bool whole, bool inside, bool trim, int method, uint8_t verifyPercent,
                          uint32_t patternCount, const uint8_t* patterns,
                          const uint32_t* passCounts) {
    if (m_writeEnable == 0) {
        return 0;
    }
    logprintf("CPartition::Wipe:entry arg3=%u arg4=%u arg5=%u\n", unsigned(trim), unsigned(method),
              unsigned(verifyPercent));
    if (inside && !whole) {
        // The file-system level wipe of file tails is not built: refuse
        // before anything is written rather than do half of the request.
        return ORV_ERROR(api::kEngNotImplemented);
    }
    if (IsEncryptedByBitlocker()) {
        const uint32_t r = DisableBitlockerProtection();
        if (r != 0) {
            return ORV_ERROR(r);
        }
    }
    uint32_t r = whole ? LockToWrite(0, 1) : LockToWriteEx(0, 1);
    if (r != 0) {
        return ORV_ERROR(r);
    }
    if (whole) {
        Dismount();
    }
    CDisk* disk = GetDisk();
    if (CDisk::Valid(disk)) {
        std::memset(&RWStat, 0, sizeof RWStat);
        RWStat.sourceDisk = RWStat.targetDisk = uint8_t(disk->GetDiskBIOSNumber());
        RWStat.totalBytes = GetFSSize() * GetSectorSize();
        RWStat.startTime = uint32_t(GetTime());
        RWStat.operation = 269;
    }
    api::IDeviceRWBlock* block = GetVolumeRWBlock(0, 0);
    if (block == nullptr) {
        r = GetLastError() != 0 ? GetLastError() : api::kEngObjNotValid;
    }
    IWipeBitmap* bitmap = nullptr;
    if (r == 0) {
        r = CreateWipeBitmap(this, kWipeBitmapCheckFs | (whole ? 0 : kWipeBitmapFreeOnly), &bitmap);
        if (r != 0) {
            ORV_ERROR(r);
        }
    }
    IWiper* wiper = nullptr;
    if (r == 0) {
        if (trim) {
            r = IWiper::CreateWiperSSDTrim(block, bitmap, verifyPercent, int(GetDiskNumber()),
                                           GetStart(), &wiper);
        } else if (method == 255) {
            r = IWiper::CreateWiperCustom(block, bitmap, patternCount, patterns, passCounts,
                                          verifyPercent, &wiper);
        } else {
            r = IWiper::CreateWiperPredefined(uint32_t(method), block, bitmap, 0, verifyPercent,
                                              &wiper);
        }
        if (r != 0) {
            ORV_ERROR(r);
        }
    }
    if (r == 0) {
        if (auto* w = dynamic_cast<WIPER::CWiper*>(wiper)) {
            w->SetBreakPoll(Layers().Breaks());
        }
        r = wiper->Wipe();
        if (r != 0) {
            ORV_ERROR(r);
        }
    }
    // Sectors the bitmap had to leave mean the wipe did not do its work.
    if (r == 0 && bitmap != nullptr && !bitmap->GetSkippedRanges().empty()) {
        for (const IWipeBitmap::SkippedRange& s : bitmap->GetSkippedRanges()) {
            logprintf("CPartition::Wipe: sectors [0x%llX, 0x%llX) not wiped: 0x%08X\n",
                      (unsigned long long)s.first, (unsigned long long)(s.first + s.count),
                      s.error);
        }
        const uint32_t e = bitmap->GetSkippedRanges().front().error;
        r = ORV_ERROR(e != 0 ? e : api::kEngObjNotValid);
    }
    if (wiper != nullptr) {
        wiper->Destroy();
    }
    if (bitmap != nullptr) {
        bitmap->Destroy();
    }
    if (block != nullptr) {
        ReleaseVolumeRWBlock();
    }
    const uint32_t u = whole ? UnLock() : UnLockEx();
    if (r == 0) {
        r = u;
    }
    logprintf("CPartition::Wipe:return arg0=0x%08X\n", r);
    return r;
}
