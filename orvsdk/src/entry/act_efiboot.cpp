// The acts that move a disk's Windows boot between BIOS and UEFI and add a
// copied disk to the firmware menu. They run on replay only: in virtual
// mode the record and the disks are checked and nothing is written.
#include "act_record.h"
#include "core/api/result_codes.h"
#include "orv/acts.h"
#include "stub1/comp.h"
#include "stub1/disk.h"
#include "stub1man.h"
#include "winfix/efi_boot.h"

namespace {

using actrec::Load;

// The disk of the reference whose handle is at `at` and identifier at
// `at` + 8; the lookup's code when it names none.
uint32_t DiskAt(CStubMan* man, const void* record, size_t at, CDisk** out) {
    const auto id = Load<ObjID_tag>(record, at + 8);
    uint32_t e = 0;
    *out = GetStubObj<CDisk>(man, Load<uint64_t>(record, at), &id, &e, 0, nullptr);
    return *out != nullptr ? 0 : (e != 0 ? e : CDisk::kNotValid);
}

bool WritesOn() {
    return CBaseObj::m_writeEnable != 0;
}

}  // namespace

// Act 27: a plain GPT disk boots from its ESP, any other disk from its
// active partition. The migrations log their failures and report none.
uint32_t CStubMan::CorrectDiskGptEfiBootMigrate(void* record, size_t length, _STUBACTION*) {
    if (uint32_t r = ACT_CHECK_RECORD(record, length, sizeof(_DISK_INFO)); r != 0) {
        return r;
    }
    CDisk* disk = nullptr;
    if (uint32_t r = DiskAt(this, record, _DISK_INFO::kOffSelf, &disk); r != 0) {
        return r;
    }
    if (!WritesOn()) {
        return 0;
    }
    if (disk->IsUefiBoot()) {
        Bcd_Correct_DiskGptEfiBootMigrateToGpt(disk);
    } else {
        Bcd_Correct_DiskGptEfiBootMigrateToMbr(disk);
    }
    return 0;
}

// Act 29.
uint32_t CStubMan::CorrectDiskGptEfiNvramBootSet(void* record, size_t length, _STUBACTION*) {
    if (uint32_t r = ACT_CHECK_RECORD(record, length, sizeof(_DISK_INFO)); r != 0) {
        return r;
    }
    CDisk* disk = nullptr;
    if (uint32_t r = DiskAt(this, record, _DISK_INFO::kOffSelf, &disk); r != 0) {
        return r;
    }
    return WritesOn() ? Bcd_Correct_ObjGptEfiNvramBootSet(GetComputer(), disk, 0) : 0;
}

// Act 33: the copy's ESP entry in the stores of source and target.
uint32_t CStubMan::CorrectDiskGptEfiNvramBootAdd(void* record, size_t length, _STUBACTION*) {
    if (uint32_t r = ACT_CHECK_RECORD(record, length, sizeof(_MIGRATE_DISK_INFO)); r != 0) {
        return r;
    }
    CDisk* source = nullptr;
    CDisk* target = nullptr;
    if (uint32_t r = DiskAt(this, record, offsetof(_MIGRATE_DISK_INFO, source), &source); r != 0) {
        return r;
    }
    if (uint32_t r = DiskAt(this, record, offsetof(_MIGRATE_DISK_INFO, target), &target); r != 0) {
        return r;
    }
    return WritesOn() ? Bcd_Correct_DiskGptEfiNvramBootAdd(source, target) : 0;
}
