// What kind of partition an object is (OEM, protective, recovery, backup
// boot, BitLocker), the caller's confirmations, and the small services the
// table changes use: allowed bounds, corrected type bytes, cleared boot
// records and unmounting.
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "comp.h"
#include "core/api/result_codes.h"
#include "disk.h"
#include "engine_services.h"
#include "extended.h"
#include "fdisk/fdisk.h"
#include "model_root.h"
#include "part.h"
#include "part_guids.h"
#include "runtime/log_api.h"
#include "zodure/zodure.h"

namespace {

using I = _PARTITION_INFO;

// The list ends with a zero byte, so type zero can never be found in it.
bool InOemList(uint8_t type) {
    for (const uint8_t* p = CModelRoot::m_OEMIDs; *p != 0; ++p) {
        if (*p == type) {
            return true;
        }
    }
    return false;
}

int32_t AskText(int32_t message) {
    // The question is built on the stack and passed by address, so it is valid only during the
    // call. CheckWarning takes an answer of zero as a refusal.
    _CRIT_MESSAGE question{getMessage(message), 0xC5000000u};
    return CritAns(273, reinterpret_cast<int32_t*>(&question));
}

}  // namespace

bool CPartition::IsOEM() {
    CDisk* disk = CDisk::Valid(m_pDisk) ? m_pDisk : nullptr;
    if (disk == nullptr) {
        // Without a valid disk the kind cannot be found out, and the answer is the cautious one:
        // CheckWarning will then ask before it goes on.
        return true;
    }
    const bool gpt = disk->DiskType == kDiskGpt;
    bool oem = false;
    // A GPT disk with DiskRetained set is judged by the type byte like an MBR disk, so its
    // attribute bits are not looked at. The type GUID is still tried below for both sorts of GPT
    // disk.
    if (disk->DiskType == kDiskMbr || (gpt && disk->DiskRetained)) {
        oem = GetType() != 0 && InOemList(GetType());
    } else if (gpt) {
        api::PARTITION_INFORMATION_EX entry{};
        // The raw bytes are copied into a proper structure, which avoids reading them through a
        // pointer of another type or alignment.
        std::memcpy(&entry, m_layoutEntry.raw, sizeof entry);
        // Bit 0 of the GPT attributes marks a partition that the platform requires.
        oem = (entry.Gpt.Attributes & 1) != 0;
    }
    if (!oem && gpt) {
        oem = gpt_type::Is(m_gptTypeGuid, gpt_type::kWinRecovery) ||
              gpt_type::Is(m_gptTypeGuid, gpt_type::kEfi);
    }
    return oem;
}

bool CPartition::IsVMWareEsxi() {
    const uint8_t* type = m_info.raw + I::kOffPartTypeGuid;
    return IsGPT() &&
           (gpt_type::Is(type, gpt_type::kVmwareCoreDump) || gpt_type::Is(type, gpt_type::kVmfs));
}

bool CPartition::IsAPT() {
    CDisk* disk = CDisk::Valid(m_pDisk) ? m_pDisk : nullptr;
    return disk != nullptr && disk->DiskType == kDiskApt;
}

bool CPartition::IsGptProtective() {
    CDisk* disk = CDisk::Valid(m_pDisk) ? m_pDisk : nullptr;
    // The type byte alone is not enough: 0xEE or 0xFE counts only on a GPT disk that has
    // DiskRetained set.
    return disk != nullptr && disk->DiskType == kDiskGpt && disk->DiskRetained &&
           (GetType() == 0xEE || GetType() == 0xFE);
}

bool CPartition::IsGptRecovery() {
    return IsGPT() && gpt_type::Is(m_gptTypeGuid, gpt_type::kWinRecovery);
}

bool CPartition::IsWindowsSupported() {
    return !IsFreeSpace() && IsFormatted() && (IsNTFS() || IsFAT() || IsReFS() || IsReFS3());
}

bool CPartition::IsReadOnly() {
    CDisk* disk = CDisk::Valid(m_pDisk) ? m_pDisk : nullptr;
    return disk != nullptr && (disk->GetFlags() & kDiskFlagReadOnly) != 0;
}

bool CPartition::IsEncryptedByBitlocker() {
    // The first slot keeps the answer: 0xFFFFFFFF is not known yet, 1 is encrypted and 0 is not.
    // Only a definite answer is stored, so a failed read is tried again on the next call.
    if (m_bitlocker[0] != 0xFFFFFFFF) {
        return m_bitlocker[0] == 1;
    }
    if (IsFreeSpace() || m_pPhysical == nullptr || IsExtended() || IsVHD()) {
        m_bitlocker[0] = 0;
        return false;
    }
    const uint32_t sector = GetSectorSize();
    // The signature tests need a full boot sector in the buffer, so a smaller or zero sector size
    // ends here with a definite "no".
    if (sector < 512) {
        m_bitlocker[0] = 0;
        return false;
    }
    // A volume that cannot be read may be encrypted: it counts as encrypted
    // and locked, and is asked again next time.
    auto unknown = [this]() {
        logprintf("BitLocker state of partition 0x%X, 0x%llX is unknown.\n", GetDiskNumber(),
                  static_cast<unsigned long long>(GetStart()));
        return true;
    };
    // Room for two sectors: the first holds the direct read, the second the same sector as the
    // system's device node gives it.
    std::vector<uint8_t> buffer(2 * size_t(sector));
    if (DirectReadWrite(true, 0, 1, buffer.data()) != 0) {
        return unknown();
    }
    // The eight bytes at offset 3 of a boot sector name the system that formatted it, and
    // BitLocker puts its own signature there.
    bool encrypted = std::memcmp(buffer.data() + 3, "-FVE-FS-", 8) == 0;
    if (!encrypted && std::memcmp(buffer.data() + 3, "MSWIN4.1", 8) == 0) {
        // A removable-kind BitLocker volume shows a FAT boot sector in
        // place of its own; the system's device node reads the volume as
        // the system sees it. The same sector is compared both ways.
        logprintf("Found volume with signature \"MSWIN4.1\".\n");
        const uint16_t device = m_info.u16(_PARTITION_INFO::kOffDeviceCode);
        IDiskLayer* layer = Layers().Disks();
        // With no disk layer, a made-up error code takes the same way as a failed read, so the
        // volume counts as unknown and not as plain.
        const uint32_t r =
            layer != nullptr ? layer->SysRead(device, 0, 1, sector, buffer.data() + sector) : 0x80;
        logprintf("Read through SysRw on this volume result: 0x%08X.\n", r);
        if (r != 0) {
            return unknown();
        }
        // Any difference between the two views means that something decrypts between the disk and
        // the system; equal sectors mean an ordinary FAT volume.
        encrypted = std::memcmp(buffer.data(), buffer.data() + sector, sector) != 0;
    }
    m_bitlocker[0] = encrypted ? 1 : 0;
    if (encrypted) {
        logprintf("Found bitlocker partition: 0x%X, 0x%llX.\n", GetDiskNumber(),
                  static_cast<unsigned long long>(GetStart()));
    }
    return encrypted;
}

// Keeps its answer in the second slot, but only once the first slot is definite. A plain volume
// counts as unlocked, so true does not mean that the volume is encrypted.
bool CPartition::IsUnlockedBitlocker() {
    if (m_bitlocker[1] == 0xFFFFFFFF) {
        const bool encrypted = IsEncryptedByBitlocker();
        if (m_bitlocker[0] == 0xFFFFFFFF) {
            return false;  // not known: locked, and asked again
        }
        // The engine cannot unlock a volume: an encrypted one is locked.
        m_bitlocker[1] = encrypted ? 0 : 1;
        if (encrypted) {
            logprintf("Bitlocker encrypted partition 0x%X, 0x%llX is %s.\n", GetDiskNumber(),
                      static_cast<unsigned long long>(GetStart()), "locked");
        }
    }
    return m_bitlocker[1] == 1;
}

// Always answers no, and also empties the list of protectors, so entries kept from earlier do not
// survive the question.
bool CPartition::IsEnabledBitlockerProtectorExternalKey() {
    m_bitlockerProtectors.clear();
    m_bitlocker[2] = 0;
    return false;
}

bool CPartition::IsEnabledBitlockerProtectorPassphrase() {
    m_bitlocker[3] = 0;
    return false;
}

uint32_t CPartition::UnlockBitlocker(_BITLOCKER_PART_UNLOCK_INFO*) {
    return api::kEngNotImplemented;
}

// Without strict, the UEFI disk, the label and FAT are enough. With strict, the partition must
// also follow a Backup Haven directly, or, if searchComputer allows it, stand in for the one the
// computer's haven lacks.
bool CPartition::IsBackupHavenBoot(bool strict, bool searchComputer) {
    CDisk* disk = CDisk::Valid(m_pDisk) ? m_pDisk : nullptr;
    if (disk == nullptr || !disk->IsUefiBoot() || strcasecmp(GetLabel(), "BHBOOT") != 0) {
        return false;
    }
    if (m_writeEnable && !IsFormatted()) {
        return true;  // about to be formatted
    }
    if (!IsFAT()) {
        return false;
    }
    if (!strict) {
        return true;
    }
    CPartition* prev = disk->GetPrevNotFreePartition(this);
    if (prev != nullptr && prev->IsBackupHaven()) {
        return true;
    }
    if (!searchComputer) {
        return false;
    }
    CComputer* comp = disk->GetComputer();
    CPartition* haven = comp != nullptr ? comp->GetBhPart() : nullptr;
    if (haven == nullptr || haven->GetDisk() == nullptr) {
        return false;
    }
    CPartition* next = haven->GetDisk()->GetNextNotFreePartition(haven);
    // This partition is accepted when the haven has no neighbour behind it, when that neighbour is
    // this very partition, or when the neighbour is no boot partition itself. Passing false for
    // searchComputer keeps this call from searching the computer again and recursing without end.
    return next == nullptr || next == this || !next->IsBackupHavenBoot(true, false);
}

CPartition* CPartition::GetBhBootPart() {
    CDisk* disk = CDisk::Valid(m_pDisk) ? m_pDisk : nullptr;
    if (disk == nullptr || !IsBackupHaven()) {
        return nullptr;
    }
    CPartition* next = disk->GetNextNotFreePartition(this);
    // The partition right behind the haven is preferred; the search through the whole computer is
    // only the fallback.
    if (next != nullptr && next->IsBackupHavenBoot(true, false)) {
        return next;
    }
    CComputer* comp = disk->GetComputer();
    return comp != nullptr ? comp->GetBhBootPart(false) : nullptr;
}

int CPartition::IsHotPatUsing(uint64_t*, uint64_t*) {
    // The state is asked for once and then kept. The two pointer arguments are not written, so a
    // caller must not read them afterwards.
    if (m_hotPatState == 0xFFFFFFFF) {
        // Online patching is never available here.
        m_hotPatState = CHotPat::IsAvailable(false) ? 1 : 0;
    }
    return m_hotPatState == 1 ? 1 : 0;
}

// Returns true when the act may go on. Acts other than 516 and 145 pass without a question, 145
// gets only the question about special partitions, and 516 goes through all of them. The first
// refusal ends the sequence.
bool CPartition::CheckWarning(uint32_t act, uint8_t fsCode) {
    if (act != 516 && act != 145) {
        return true;
    }
    if (IsOEM() || IsGptProtective() || IsMsr()) {
        if (AskText(IsGptProtective() ? 39 : 33) == 0) {
            return false;
        }
    }
    if (act == 145) {
        return true;
    }
    // The reasons are gathered as bits in one word, so the caller is asked once for all of them. A
    // formatted system partition gives 0x110000.
    int32_t word = 0;
    if (IsFormatted() || !IsSupported()) {
        word |= 0x10000;
    }
    if (IsSystem()) {
        word |= 0x100000;
    }
    const bool otherCode = fsCode != GetFSType();
    static constexpr uint8_t kUnix[] = {5, 6, 7, 8, 24, 27, 29};
    // These codes add a bit of their own only when the file system really changes. The word is
    // then never zero, so this branch always asks.
    if (otherCode && std::find(std::begin(kUnix), std::end(kUnix), fsCode) != std::end(kUnix)) {
        word |= 0x400000;
        if (CritAns(1, &word) == 0) {
            return false;
        }
    } else if (word != 0 && CritAns(1, &word) == 0) {
        return false;
    }
    // The bound is one byte above 32 GiB: 67108864 sectors of 512 bytes make exactly 0x800000000
    // and raise no question, while one sector more does.
    if (fsCode <= kFsFat32 && otherCode && GetSize() * GetSectorSize() >= 0x800000001ull &&
        AskText(44) == 0) {
        return false;
    }
    return true;
}

// Overwrites the boot sectors and the places of their copies with zeros. An error does not stop
// the later writes; the first one is kept and returned.
uint32_t CPartition::ClearBootRecord() {
    if (IsDynamic()) {
        return api::kEngNotImplemented;
    }
    if (m_writeEnable == 0) {
        return 0;
    }
    const uint32_t sector = GetSectorSize();
    if (sector == 0) {
        return kBioErrInternal;
    }
    // One buffer of eight sectors serves all the writes below, so no call to clear may ask for
    // more than eight.
    std::vector<uint8_t> zeros(size_t(sector) * 8);
    BreakGuard guard(Layers().Disks());
    const uint64_t size = GetSize();
    uint32_t first = 0;
    auto clear = [&](uint64_t at, uint32_t count) {
        // Sectors past a small partition belong to its neighbour.
        if (at >= size) {
            return;
        }
        const uint32_t r = DirectReadWrite(
            false, at, uint32_t(std::min<uint64_t>(count, size - at)), zeros.data());
        if (r != 0 && first == 0) {
            first = r;
        }
    };
    // The boot sectors go first: sectors 16 and 128 can hold live data of
    // the volume (a FAT sector), so a cut after them alone would damage a
    // volume that is still recognised.
    clear(0, 8);
    // Copies of boot records some file systems keep further in.
    clear(16, 1);
    clear(128, 1);
    return first;
}

uint8_t CPartition::CorrectFatType() {
    CDisk* disk = CDisk::Valid(m_pDisk) ? m_pDisk : nullptr;
    uint64_t c = disk != nullptr ? disk->GetPhysicalCylinderSize() : GetCylinderSize();
    // A cylinder size of zero would divide by zero below; one is used in its place.
    if (c == 0) {
        c = 1;
    }
    // Old cylinder fields reach only 1023. With 16065 sectors to a cylinder, a primary partition
    // ending at sector 16450560 lies in cylinder 1024 and gets the type byte meant for block
    // addressing. Logical partitions keep the plain types.
    const bool high = IsPrimary() && GetEnd() / c > 1023;
    if (IsFormatted() && IsFAT32()) {
        return high ? 0x0C : 0x0B;
    }
    if (IsFormatted() && GetFSType() != 0) {
        return 0x06;
    }
    const uint64_t bytes = GetSize() * GetSectorSize();
    // With no file system to go by, the size decides: below 32 MiB gives 0x04, below 2 GiB gives
    // 0x06 or 0x0E, and anything larger gets a FAT32 type.
    if (bytes < 0x2000000ull) {
        return 0x04;
    }
    if (bytes <= 0x7FFFFFFFull) {
        return high ? 0x0E : 0x06;
    }
    return high ? 0x0C : 0x0B;
}

// Extended types are recognised after unhiding, but the FAT types below are compared as given, so
// a hidden one such as 0x16 comes back unchanged.
uint8_t CPartition::GetCorrectedTypeByType(uint8_t type) {
    const uint8_t visible = GetTypeUnHidden(type);
    if (visible == 0x05 || visible == 0x0F) {
        CDisk* disk = CDisk::Valid(m_pDisk) ? m_pDisk : nullptr;
        uint64_t c = disk != nullptr ? disk->GetPhysicalCylinderSize() : GetCylinderSize();
        if (c == 0) {
            c = 1;
        }
        // An extended partition that ends in cylinder 1023 or lower gets 0x05, and one that ends
        // further out gets 0x0F.
        return GetEnd() / c < 1024 ? 0x05 : 0x0F;
    }
    switch (type) {
        case 0x01:
        case 0x04:
        case 0x06:
        case 0x0B:
        case 0x0C:
        case 0x0E:
            return CorrectFatType();
        default:
            return type;
    }
}

uint64_t CPartition::CorrectNewStart(uint64_t s) {
    CDisk* disk = GetDisk();
    if (disk == nullptr) {
        return s;
    }
    CPartition* prev = disk->GetPrevNotFreePartition(this);
    // The lowest start allowed. With the previous partition ending at sector 4095, a primary one
    // may start at 4096, but a logical one only at 4097, as one sector is left free in front of
    // it.
    const uint64_t m = prev == nullptr ? 0 : prev->GetEnd() + 1 + (IsPrimary() ? 0 : 1);
    if (!disk->IsBoundariesCorrectionEnabled()) {
        return std::max(s, m);
    }
    auto correct = [&](uint64_t a) {
        return IsPrimary() ? disk->CorrectPrimaryStart(a) : disk->CorrectLogicalStart(a);
    };
    uint64_t r = correct(s);
    // Aligning can move the start back into the previous partition; the next cylinder after the
    // lowest start is then aligned instead.
    if (r < m) {
        r = correct(disk->GetNextCylinderStart(m));
    }
    return r;
}

// Lowers the wanted end step by step: to the disk's last usable sector, to the extended partition
// around a logical one, and to the partition that follows. Only the first alignment works on the
// wished value itself; the later steps take away what is not available.
uint64_t CPartition::CorrectNewEnd(uint64_t e) {
    CDisk* disk = GetDisk();
    if (disk == nullptr) {
        return e;
    }
    const bool correction = disk->IsBoundariesCorrectionEnabled();
    if (correction) {
        e = disk->GetCylinderEnd(e);
    }
    const uint64_t last = disk->GetLastUsableSector();
    if (e > last) {
        e = last;
        if (correction) {
            // The last usable sector need not end a cylinder; if it does not, the end goes back to
            // the cylinder before it.
            e = disk->GetCylinderEnd(last) == last ? last : disk->GetPrevCylinderEnd(last);
        }
    }
    if (!IsPrimary() && m_pExtended != nullptr) {
        e = std::min(e, m_pExtended->GetEnd());
        auto* next = static_cast<CPartition*>(m_pExtended->GetNextObj(this));
        // Requiring a start above zero keeps the subtraction in the next step from wrapping round.
        if (next != nullptr && !next->IsFreeSpace() && next->GetStart() <= e + 1 &&
            next->GetStart() > 0) {
            e = disk->GetPrevCylinderEnd(next->GetStart() - 1);
        }
    }
    CPartition* next = disk->GetNextNotFreePartition(this);
    if (next != nullptr && next->GetStart() <= e) {
        // Without alignment the end is simply the sector before the neighbour: a start at 8192
        // gives 8191. A neighbour at sector zero gives zero and not a wrapped number.
        e = correction ? disk->GetPrevCylinderEnd(next->GetStart())
                       : (next->GetStart() > 0 ? next->GetStart() - 1 : 0);
    }
    return e;
}
