// What a disk does once an operation is over: the per-disk flags of the
// boot.ini, Linux boot-loader and dynamic-group corrections and the
// operations that consume them, and the small services that fan out over a
// disk's partitions (checks, Windows adjustments, deduplication) or answer
// for the disk as a whole (throttle, online, overlapping work).
#include <cstring>
#include <memory>

#include "comp.h"
#include "core/api/result_codes.h"
#include "disk.h"
#include "extended.h"
#include "model_root.h"
#include "orv/acts.h"
#include "part.h"
#include "runtime/log_api.h"
#include "teletype.h"
#include "vd_arc.h"
#include "vhd/local_image.h"
#include "windows_fixups.h"

uint8_t CDisk::m_Disks_LdmImportCorrectFlag[127] = {};

namespace {

constexpr uint32_t kDiskFlagThrottle = 1u << 10;
using L = _VIRTUAL_DRIVE_LOCATOR;

// The flag of `table` for the disk number, or null for a disk past it.
uint8_t* FlagOf(uint8_t (&table)[127], uint32_t number) {
    return number < sizeof table ? &table[number] : nullptr;
}

// Reads and clears a flag.
int TakeFlag(uint8_t (&table)[127], uint32_t number) {
    uint8_t* flag = FlagOf(table, number);
    if (flag == nullptr) {
        return 0;
    }
    const int value = *flag;
    *flag = 0;
    return value;
}

// Stores a flag; a change that does not reach the disk (a virtual step) is
// not recorded.
void PutFlag(uint8_t (&table)[127], uint32_t number, int value) {
    uint8_t* flag = FlagOf(table, number);
    if (flag != nullptr && (value == 0 || CBaseObj::m_writeEnable != 0)) {
        *flag = uint8_t(value);
    }
}

}  // namespace

uint32_t CDisk::BootIni_CorrectErrors(int force) {
    uint8_t* flag = FlagOf(m_Disks_BootIniCorrectFlag, GetDiskNumber());
    uint32_t result = 0;
    if ((flag != nullptr && *flag != 0) || force != 0) {
        if (IWindowsFixups* fixups = WindowsFixups()) {
            result = fixups->CorrectBootIni(this);
        }
    }
    if (flag != nullptr) {
        *flag = 0;
    }
    return result;
}

void CDisk::LinuxBoot_SetCorrect(int value) {
    PutFlag(m_Disks_LinuxBootCorrectFlag, GetDiskNumber(), value);
}

void CDisk::LdmImport_SetCorrect(int value) {
    PutFlag(m_Disks_LdmImportCorrectFlag, GetDiskNumber(), value);
}

int CDisk::LinuxBoot_CorrectErrors() {
    if (TakeFlag(m_Disks_LinuxBootCorrectFlag, GetDiskNumber()) == 0) {
        return 0;
    }
    for (CPartition* p = GetFirstNotFreePartitionEx(); p; p = GetNextNotFreePartitionEx(p)) {
        if (p->IsExtFS() || p->IsXFS() || p->IsBtrFS()) {
            return 1;
        }
    }
    return 0;
}

int CDisk::LdmImport_CorrectErrors() {
    return TakeFlag(m_Disks_LdmImportCorrectFlag, GetDiskNumber()) != 0 ? 1 : 0;
}

uint32_t CDisk::CheckFS(uint32_t skip) {
    uint32_t result = 0;
    for (CPartition* p = GetFirstNotFreePartition(); p; p = GetNextNotFreePartition(p)) {
        if (skip > 0) {
            --skip;
            continue;
        }
        // An extended partition checks its logical partitions itself.
        result = p->CheckFS();
        if (result != 0) {
            break;
        }
    }
    return result;
}

uint32_t CDisk::MakeP2Changes(int mode, _ADJUST_OS_INFO* info, void* data, const char* name) {
    uint32_t pending = 0;
    int changed = 0;
    for (CPartition* p = GetFirstNotFreePartitionEx(); p; p = GetNextNotFreePartitionEx(p)) {
        const uint32_t r = p->MakeP2Changes(mode, info, data, &changed, name);
        if (r != 0 && pending == 0) {
            pending = r;
        }
        if (pending == kBioErrAborted) {
            return pending;
        }
    }
    if (pending != 0) {
        return pending;
    }
    if (m_writeEnable == 0) {
        return 0;
    }
    if (changed == 0) {
        // "No Microsoft Windows found on destination partition."
        CStub1Teletype(0, 796);
        return 0;
    }
    if (mode == 0 &&
        (GetFlags() & (kDiskFlagVirtual | kDiskFlagVirtualPhysical)) == kDiskFlagVirtual &&
        GetVirtualDiskType() == 6) {
        return Commit(1, 1);
    }
    return 0;
}

uint32_t CDisk::DedupBaseUpdate(_DEDUP_BASE_INFO* info) {
    if (m_writeEnable == 0) {
        return 0;
    }
    uint32_t result = 0;
    for (CPartition* p = GetFirstNotFreePartitionEx(); p; p = GetNextNotFreePartitionEx(p)) {
        const uint32_t r = p->DedupBaseUpdate(info);
        if (r == 0) {
            continue;
        }
        logprintf(
            "\nDedupBaseUpdate for Hard Disk %u, Partition %u, Offset 0x%llx was failed "
            "with err = 0x%x\n",
            GetDiskNumber(), p->GetPartNumber(), static_cast<unsigned long long>(p->GetStart()), r);
        if (r != api::kEngUnknownPartType && result == 0) {
            result = r;
            if (r == kBioErrAborted) {
                break;
            }
        }
    }
    return result;
}

uint32_t CDisk::Throttle(int on, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {
    if (on != 0) {
        m_diskFlags |= kDiskFlagThrottle;
    } else {
        m_diskFlags &= ~kDiskFlagThrottle;
    }
    return 0;
}

uint8_t CDisk::GetVirtualDiskType() {
    // A connected drive answers its container type (2, flat, when the image
    // names none); any other disk 0.
    if ((GetFlags() & kDiskFlagVirtual) == 0 || g_VDList == nullptr) {
        return 0;
    }
    ImageRWBlock* image = g_VDList->GetImage(m_pDiskRWBlock);
    if (image == nullptr) {
        return 0;
    }
    _VIRTUAL_DRIVE_BASIC_INFO info{};
    image->GetInfo(&info);
    const uint32_t type = info.u32(_VIRTUAL_DRIVE_BASIC_INFO::kOffVendor);
    return type != 0 && type < 256 ? uint8_t(type) : uint8_t(2);
}

CPartition* CDisk::GetImageHostPartition() {
    if ((GetFlags() & kDiskFlagVirtual) == 0) {
        return nullptr;
    }
    auto info = std::make_unique<_DISK_INFO>();
    if (GetInfo(info.get()) != 0) {
        return nullptr;
    }
    const size_t at = _DISK_INFO::kOffVirtualLocation;
    if (info->u32(at + L::kOffType) != kLocatorPath || info->u8(at + L::kOffOnPartition) == 0) {
        return nullptr;
    }
    _OBJ_REF ref{};
    std::memcpy(&ref, info->raw + at + L::kOffPartition, sizeof ref);
    return GetStubObj<CPartition>(GetStubMan(), ref.handle, &ref.id,
                                  static_cast<uint32_t*>(nullptr), 1, nullptr);
}

int CDisk::IsAsyncReasonable(CDisk* other) {
    if (other == nullptr) {
        return (GetFlags() & kDiskFlagVirtual) != 0 ? 0 : 1;
    }
    if (other->GetDiskNumber() == GetDiskNumber()) {
        return 0;
    }
    if (other->GetImageHostPartition() != nullptr) {
        return 0;
    }
    CComputer* comp = GetComputer();
    if (comp != nullptr && comp->CheckCopyVHDToItself(this, other, 0, nullptr, 0) != 0) {
        return 0;
    }
    return 1;
}
