// Rearranging the primary slots of an MBR table (or of a retained MBR).
#include "core/api/result_codes.h"
#include "disk.h"
#include "orv/acts.h"
#include "part.h"

// Every check runs before m_primarySlots changes, so a refused record leaves the model as it was.
// A handle of 0 leaves its slot empty.
uint32_t CDisk::SetPrimarySlots(const _PRIMARY_SLOTS* record) {
    if (record == nullptr) {
        return api::kEngBadParam;
    }
    CPartition* next[4] = {};
    bool named[4] = {};
    for (int i = 0; i < 4; ++i) {
        const uint64_t handle = record->slots[i];
        if (handle == 0) {
            continue;
        }
        int found = -1;
        for (int k = 0; k < 4; ++k) {
            if (m_primarySlots[k] != nullptr && m_primarySlots[k]->GetHandle() == handle) {
                found = k;
            }
        }
        // An unknown handle is refused, and so is one used twice: {A, A, 0, 0} fails at slot 1
        // because named is already set for A.
        if (found < 0 || named[found]) {
            return api::kEngPartNotValid;
        }
        named[found] = true;
        next[i] = m_primarySlots[found];
    }
    // A free-space block may drop out of the record, but a real partition left unnamed would
    // vanish from the table, so that is refused.
    for (int k = 0; k < 4; ++k) {
        if (m_primarySlots[k] != nullptr && !m_primarySlots[k]->IsFreeSpace() && !named[k]) {
            return api::kEngPartNotValid;
        }
    }
    for (int i = 0; i < 4; ++i) {
        m_primarySlots[i] = next[i];
        if (next[i] != nullptr) {
            next[i]->SetSlotNumber(uint8_t(i));
        }
    }
    const uint32_t r = Commit(0, 1);
    if (m_writeEnable) {
        const uint32_t n = GetDiskNumber();
        if (n < sizeof m_Disks_BootIniCorrectFlag) {
            m_Disks_BootIniCorrectFlag[n] = 1;
            m_Disks_LinuxBootCorrectFlag[n] = 1;
        }
    }
    return r;
}
