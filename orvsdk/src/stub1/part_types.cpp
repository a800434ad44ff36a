// Partition types, boot flags and hiding: changes to the object's table
// entry and record, which reach the disk when its table is committed.
#include <cstdio>
#include <cstring>

#include "base/guid_text.h"
#include "core/api/result_codes.h"
#include "disk.h"
#include "engine_services.h"
#include "extended.h"
#include "model_root.h"
#include "part.h"
#include "zodure/layout_ini.h"
#include "zodure/zodure.h"

namespace {

using I = _PARTITION_INFO;

constexpr size_t kOffGenericTypes = 12423;  // "Partitions generic types"
// The setting may fill this field to its last byte with no closing zero, which is why IsSupported
// parses a copy one byte longer.
constexpr size_t kGenericTypesSize = 256;
constexpr uint64_t kNoDriveLetter = 1ull << 63;

// An all-zero GUID means "none" here: GetGPTAttributes answers 0 for such a type, and
// IsGptGUIDUnique neither accepts one nor matches against it.
bool IsZero16(const uint8_t* g) {
    for (int i = 0; i < 16; ++i) {
        if (g[i] != 0) {
            return false;
        }
    }
    return true;
}

// A known type's text, parsed once: the model asks of every partition.
struct TypeGuid {
    explicit TypeGuid(const char* text) { base::ParseGuid(text, &guid); }
    base::Guid guid{};
};

// Plain comparison of sixteen bytes, so the caller's bytes must be laid out as base::Guid holds
// them, not as the text is printed.
bool TypeIs(const uint8_t* bytes, const TypeGuid& type) {
    return std::memcmp(bytes, &type.guid, 16) == 0;
}

const TypeGuid kEfiGuid("C12A7328-F81F-11D2-BA4B-00A0C93EC93B");
const TypeGuid kMsReservedGuid("E3C9E316-0B5C-4DB8-817D-F92DF00215AE");
const TypeGuid kBasicDataGuid("EBD0A0A2-B9E5-4433-87C0-68B6B72699C7");
const TypeGuid kBackupHavenGuid("DC3AA867-F13F-4A13-5645-524944414EBC");
const TypeGuid kAppleBootGuid("426F6F74-0000-11AA-AA11-00306543ECAC");

// The question with a text of the message catalogue (question 273).
int32_t AskWithText(int32_t message) {
    _CRIT_MESSAGE question{getMessage(message), 0xC5000000u};
    return CritAns(273, reinterpret_cast<int32_t*>(&question));
}

}  // namespace

bool CPartition::IsSupported(uint8_t type) {
    if (type == 0) {
        return true;
    }
    // The list as the settings give it: "0x07,0x0B,...". A model build asks
    // for every partition many times, so the parsed set is kept while the
    // settings hold the same text.
    struct Parsed {
        char text[kGenericTypesSize] = {};
        bool valid = false;
        bool types[256] = {};
    };
    // One cache per thread, so the parse and the lookup need no lock.
    thread_local Parsed parsed;
    const uint8_t* now = CModelRoot::GetLayout()->raw + kOffGenericTypes;
    // The whole field is compared, bytes after the terminator included. The valid flag forces the
    // first parse even when the settings text equals the zeroed cache.
    if (!parsed.valid || std::memcmp(parsed.text, now, kGenericTypesSize) != 0) {
        std::memcpy(parsed.text, now, kGenericTypesSize);
        std::memset(parsed.types, 0, sizeof parsed.types);
        char list[kGenericTypesSize + 1] = {};
        std::memcpy(list, now, kGenericTypesSize);
        for (const char* p = list; *p != '\0';) {
            unsigned value = 0;
            int used = 0;
            // %n reports how many characters were read and is not counted in the result, hence the
            // test against 1. "0x07,0x0B" gives value 7 with used 4, and the loop below steps over
            // the comma.
            if (std::sscanf(p, "0x%02X%n", &value, &used) == 1 && used > 0) {
                // The hexadecimal conversion also takes a sign, so "0x-1" would give a huge
                // number; this check keeps the index inside the table.
                if (value < 256) {
                    parsed.types[value] = true;
                }
                p += used;
            } else {
                // Text that does not parse is passed over one character at a time, so the loop
                // ends on malformed settings too: "7,0x0B" loses the 7 but still yields 0x0B.
                ++p;
            }
            while (*p == ',' || *p == ' ') {
                ++p;
            }
        }
        parsed.valid = true;
    }
    return parsed.types[type];
}

bool CPartition::IsBackupHaven(CPartition* part) {
    if (part == nullptr) {
        return false;
    }
    if (part->IsMBR()) {
        // The type is brought to its visible form first, so a hidden partition is found as well.
        return GetTypeUnHidden(part->GetType()) == 0xAC;
    }
    return part->IsGPT() && TypeIs(part->GetVolumeGptTypeGUID(), kBackupHavenGuid);
}

// A partition whose disk is not valid is neither MBR nor GPT, so a false answer here does not
// prove the other style.
bool CPartition::IsMBR() {
    CDisk* disk = CDisk::Valid(m_pDisk) ? m_pDisk : nullptr;
    return disk != nullptr && disk->DiskType == kDiskMbr;
}

bool CPartition::IsGPT() {
    CDisk* disk = CDisk::Valid(m_pDisk) ? m_pDisk : nullptr;
    return disk != nullptr && disk->DiskType == kDiskGpt;
}

bool CPartition::IsSupported() {
    CDisk* disk = CDisk::Valid(m_pDisk) ? m_pDisk : nullptr;
    if (disk == nullptr) {
        return false;
    }
    if (disk->DiskType == kDiskGpt && disk->DiskRetained == 0) {
        return true;
    }
    // The type comes from the record, not from the table entry, so the record must be up to date
    // before this is asked.
    return IsSupported(m_info.u8(I::kOffPartMbrType));
}

// A type can be hidden or shown if either mapping changes it; a type both mappings leave alone has
// no counterpart.
bool CPartition::IsHideEnable() {
    const uint8_t t = m_entry.type;
    return GetTypeHidden(t) != t || GetTypeUnHidden(t) != t;
}

uint32_t CPartition::HidePartition(int ask) {
    // The question comes before any change, so a refusal leaves the entry and the record as they
    // were.
    if (ask && m_writeEnable == 0 && IsBootable() && AskWithText(32) == 0) {
        return kBioErrAborted;
    }
    if (IsError()) {
        return 0;
    }
    // A hidden volume keeps no system names.
    m_mountPath[0] = '\0';
    m_entry.type = GetTypeHidden(GetType());
    m_info.set_u8(I::kOffHiddenMbrType, m_entry.type);
    return 0;
}

uint32_t CPartition::UnHidePartition() {
    if (!IsError()) {
        m_entry.type = GetTypeUnHidden(m_entry.type);
    }
    return 0;
}

// Entry and record get the boot flag together so that they agree. The flags of other partitions on
// the disk are not touched here.
uint32_t CPartition::SetActivePartition(unsigned int active) {
    if (IsError()) {
        return api::kEngPartNotValid;
    }
    uint64_t state = m_info.u64(I::kOffPartFlags);
    if (active != 0) {
        m_entry.flags |= kEntryBootable;
        state |= kPartFlagBootable;
    } else {
        m_entry.flags = uint8_t(m_entry.flags & ~kEntryBootable);
        state &= ~kPartFlagBootable;
    }
    m_info.set_u64(I::kOffPartFlags, state);
    return 0;
}

uint32_t CPartition::MakeBootable(int ask) {
    CDisk* disk = GetDisk();
    if (disk == nullptr) {
        return m_lastError;
    }
    if (ask && m_writeEnable == 0 && !IsBootable() && disk->DoesContainPart(0, nullptr)) {
        int32_t word = 0x40;
        if (CritAns(1, &word) == 0) {
            return kBioErrAborted;
        }
    }
    m_entry.flags |= kEntryBootable;
    return 0;
}

uint32_t CPartition::MakeNotBootable(int ask) {
    CDisk* disk = GetDisk();
    if (disk == nullptr) {
        return m_lastError;
    }
    const bool was = IsBootable();
    // The flag is cleared before the disk is queried, so the query runs against the new state. The
    // old state was saved first, because a refusal must put the flag back only where it was set.
    m_entry.flags = uint8_t(m_entry.flags & ~kEntryBootable);
    if (ask && m_writeEnable == 0 && was && !disk->DoesContainPart(0, nullptr) &&
        AskWithText(31) == 0) {
        m_entry.flags |= kEntryBootable;
        return kBioErrAborted;
    }
    return 0;
}

uint32_t CPartition::SetGPTAttributes(uint64_t attributes) {
    if (!IsGPT()) {
        return kBioErrNotForThisObject;
    }
    m_gptAttributes = attributes;
    return 0;
}

uint64_t CPartition::GetGPTAttributes() {
    if (!IsGPT() || IsZero16(m_gptTypeGuid)) {
        return 0;
    }
    // All ones means "not set yet". Any other value, 0 included, is returned as stored; the
    // default chosen below is then kept for later calls.
    if (m_gptAttributes != ~uint64_t{0}) {
        return m_gptAttributes;
    }
    // Basic data gets no "no drive letter" bit: the volume would lose its
    // letter in Windows. The hidden backup partition is meant to have none.
    m_gptAttributes = TypeIs(m_gptTypeGuid, kBackupHavenGuid) ? kNoDriveLetter : 0;
    return m_gptAttributes;
}

// A null guid asks about the partition's own GUID and leaves the partition itself out of the
// search. With a given guid, skipOwn leaves it out only if that guid is already its own. A zero
// guid is never unique, and without a valid disk there is nothing to clash with.
bool CPartition::IsGptGUIDUnique(const uint8_t* guid, int skipOwn) {
    bool skipSelf = guid == nullptr;
    if (guid == nullptr) {
        guid = m_gptGuid;
    } else if (skipOwn && !IsZero16(m_gptGuid) && std::memcmp(m_gptGuid, guid, 16) == 0) {
        skipSelf = true;
    }
    if (IsZero16(guid)) {
        return false;
    }
    CDisk* disk = CDisk::Valid(m_pDisk) ? m_pDisk : nullptr;
    if (disk == nullptr) {
        return true;
    }
    for (CPartition* p = disk->GetFirstNotFreePartitionEx(); p;
         p = disk->GetNextNotFreePartitionEx(p)) {
        if (p == this && skipSelf) {
            continue;
        }
        const uint8_t* other = p->GetVolumeGptGUID();
        if (!IsZero16(other) && std::memcmp(other, guid, 16) == 0) {
            return false;
        }
    }
    return true;
}

bool CPartition::IsGptEfi() {
    return IsGPT() && (TypeIs(m_gptTypeGuid, kEfiGuid) || TypeIs(m_gptTypeGuid, kMsReservedGuid));
}

bool CPartition::IsMsr() {
    if (!IsMBR()) {
        return IsGptEfi();
    }
    const uint64_t bytes = GetSize() * GetSectorSize();
    // One unsigned comparison tests both ends of the range from 90 MiB up to, but not including,
    // 551 MiB. At 100 MiB the difference is 10 MiB, below the limit of 461 MiB; at 50 MiB the
    // subtraction wraps to a huge number and fails.
    return !IsFreeSpace() && !IsExtended() && GetFSType() == kFsNtfs && IsBootable() &&
           bytes - 0x5A00000ull < 0x1CD00000ull;
}

bool CPartition::IsAppleBoot() {
    return IsGPT() && TypeIs(m_info.raw + I::kOffPartTypeGuid, kAppleBootGuid);
}

bool CPartition::IsOther() {
    // This test comes first so that a reserved partition is not counted as other when its type is
    // missing from the supported list.
    if (IsMsr()) {
        return false;
    }
    return !IsSupported();
}

bool CPartition::IsSystem() {
    return IsMounted(0) && std::strcmp(m_mountPath, "/") == 0;
}

bool CPartition::IsBasicData() {
    return TypeIs(m_gptTypeGuid, kBasicDataGuid);
}

uint8_t CPartition::GetPartType(bool hiddenForm) {
    const uint8_t stored = GetType();
    // OEM and backup types are reported exactly as stored, since mapping them to a visible form
    // would change their meaning.
    if (IsOEM() || IsBackupHaven(this)) {
        return stored;
    }
    const uint8_t visible = GetTypeUnHidden(stored);
    return hiddenForm && IsHidden() ? GetTypeHidden(visible) : visible;
}

uint32_t CPartition::SetPartType(uint8_t type) {
    // The order matters: GetPartType reads the type set here, and IsSupported below reads the
    // record field written from it.
    SetType(type);
    const uint8_t visible = GetPartType(false);
    m_info.set_u8(I::kOffPartMbrType, visible);
    m_info.set_u8(I::kOffHiddenMbrType, visible);
    uint64_t state = m_info.u64(I::kOffPartFlags) & ~kPartFlagSupported;
    if (IsSupported()) {
        state |= kPartFlagSupported;
    }
    m_info.set_u64(I::kOffPartFlags, state);
    CDisk* disk = CDisk::Valid(m_pDisk) ? m_pDisk : nullptr;
    if (disk == nullptr) {
        return 0;
    }
    // The model keeps no Windows volume names or links to clear here.
    if (m_writeEnable == 0 && IsExtended()) {
        CExtendedPartition* ext = disk->GetExtended();
        // Retyping the extended partition the disk already has is allowed; a second one is refused
        // before the table is committed.
        if (ext != nullptr && ext != static_cast<CPartition*>(this)) {
            return api::kEngExtendedExists;
        }
    }
    // A table that could not be written is a failure of the change.
    return disk->Commit(0, 1);
}
