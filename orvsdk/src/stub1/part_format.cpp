// Formatting a partition through the file-system library, the format that
// copies another partition's parameters, and the partition types that go
// with a file system.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "base/guid_text.h"
#include "core/api/interface.h"
#include "core/api/result_codes.h"
#include "disk.h"
#include "engine_sink.h"
#include "model_root.h"
#include "part.h"
#include "part_guids.h"
#include "partbas.h"
#include "runtime/error_text.h"
#include "runtime/log_api.h"
#include "runtime/services.h"
#include "vozd/src/facade/fs_dispatch.h"
#include "vozd/src/facade/vozd.h"
#include "vozd/src/fs_object.h"
#include "vozd/src/fs_options.h"
#include "vozd/src/fs_records.h"
#include "vozd/src/manager/vozd_api.h"
#include "zodure/layout_ini.h"
#include "zodure/zodure.h"

namespace {

using I = _PARTITION_INFO;

constexpr uint32_t kBadLabel = 0x1002C;
// Labels are handled as 258 bytes plus a terminator. FormatVozdSdk copies the full 259 bytes back
// to its caller, so a label buffer passed to it must be at least this large.
constexpr size_t kLabelBuffer = 259;
constexpr int32_t kKeyNoAutoCorrectId = 33;
constexpr uint32_t kMessageNewVolume = 440;
constexpr uint32_t kSetOwnerMask = 0x200;
// Bit in FileInfo::attributes2 that must be set before VozdSetRootPermissions writes owner ids.
constexpr uint32_t kAttrOwnerIds = 0x8;

// exFAT is not counted here, so the FAT label check in FormatVozdSdk does not apply to it.
bool IsFatCode(uint32_t code) {
    return code == kFsFat16 || code == kFsFat12 || code == kFsFat32;
}

// Characters a FAT label cannot hold.
bool FatLabelOk(const char* label) {
    // An empty label passes. "A+B" is refused, while "A B" is accepted.
    return std::strpbrk(label, "*?/\\|.,;:+=[]<>") == nullptr;
}

// Copies the 16 raw bytes into a Guid first, so the source needs no particular alignment. Output
// longer than size is cut but still terminated.
void GuidText(const uint8_t* guid, char* out, size_t size) {
    base::Guid g{};
    std::memcpy(&g, guid, 16);
    char text[40] = {};
    base::FormatGuid(g, text, true);
    std::snprintf(out, size, "%s", text);
}

}  // namespace

// Builds the options in a local and hands them over at the end, so on false the caller's structure
// is untouched. A null options pointer is allowed and turns the call into a plain test of whether
// the file system can be formatted.
bool CPartition::GetFormatVozdSdkOptions(uint8_t fsCode, uint32_t hiddenSectors,
                                         uint16_t sectorsPerTrack, uint16_t heads,
                                         VOZD::OptFormat* options, uint8_t bootCodeKind,
                                         int signature) {
    VOZD::OptFormat o{};
    auto geometry = [&] {
        o.hiddenSectors = int32_t(hiddenSectors);
        o.sectorsPerTrack = sectorsPerTrack;
        o.heads = heads;
        o.media = 0xF8;
    };
    switch (fsCode) {
        case kFsFat16:
        case kFsFat12:
        case kFsFat32:
            geometry();
            // Other kinds leave optionA at 0 for FAT, unlike NTFS below, where an unlisted kind
            // gives 61.
            if (bootCodeKind == 3) {
                o.optionA = 61;
            }
            break;
        case kFsNtfs:
            geometry();
            // Kind 2 gives 60, kind 1 gives 0, and the rest give 61. That includes kind 0, which
            // GetFormatVozdSdkParams and FormatAsPart pass.
            o.optionA = bootCodeKind == 2 ? 60 : bootCodeKind == 1 ? 0 : 61;
            o.altOem = signature != 0 ? 1 : 0;
            break;
        case kFsExFat: {
            // Hidden sectors as 64 bits over the geometry words.
            const uint64_t hidden = hiddenSectors;
            // The offset 24 is tied to the layout of VOZD::OptFormat. Adding or moving fields in
            // that structure means this line must be checked again.
            std::memcpy(reinterpret_cast<uint8_t*>(&o) + 24, &hidden, sizeof hidden);
            o.altOem = signature != 0 ? 1 : 0;
            break;
        }
        case kFsSwap:
            o.hiddenSectors = int32_t(0xFFFFFFFF);
            break;
        case kFsExt3:
            o.optionA = 1;
            break;
        case kFsExt4:
            o.optionA = 0x01000101;  // journal, lazy format, ext4 features
            o.optionB = 16;
            break;
        case kFsHfs:
            o.optionB = 1;
            break;
        // These are accepted with all options left at zero.
        case kFsExt2:
        case kFsSwap2:
        case kFsReFs:
        case kFsReFs3:
            break;
        // APFS, XFS and Btrfs end up here: they have partition types further down, but a format is
        // refused before the volume is locked.
        default:
            return false;
    }
    if (options != nullptr) {
        *options = o;
    }
    return true;
}

// Asks the library which cluster sizes suit this volume, without writing to it. The library works
// in bytes and the outputs are in sectors: 4096 bytes on 512-byte sectors is reported as 8. Each
// output pointer may be null.
uint32_t CPartition::GetFormatVozdSdkParams(uint8_t type, uint32_t* minCluster,
                                            uint32_t* maxCluster, uint32_t* mask,
                                            uint32_t* defCluster) {
    CDisk* disk = GetDisk();
    const uint32_t sector = GetSectorSize();
    VOZD::OptFormat options{};
    // The order matters: the disk is tested before its geometry is read, and a zero sector size is
    // turned away before the divisions below.
    if (type > kFsReFs3 || disk == nullptr || sector == 0 ||
        !GetFormatVozdSdkOptions(type, uint32_t(GetRelativeSector()),
                                 uint16_t(disk->GetPhysicalGeometry().sectorsPerTrack),
                                 uint16_t(disk->GetPhysicalGeometry().heads), &options, 0, 0)) {
        return api::kEngUnknownPartType;
    }
    VOZD::t_FormatParams params{};
    if (!VOZD::GetFsFormatParameters(FsTypeBitOfCode(type), GetVolumeSize(), uint16_t(sector),
                                     &options, nullptr, &params)) {
        return api::kEngUnknownPartType;
    }
    if (minCluster != nullptr) {
        *minCluster = params.minClusterSize / sector;
    }
    if (maxCluster != nullptr) {
        *maxCluster = params.maxClusterSize / sector;
    }
    // Dividing works for a bit mask of sizes as well, because a power-of-two sector shifts each
    // bit down: 0x3000 (4096 and 8192) over 512 gives 0x18 (8 and 16).
    if (mask != nullptr) {
        *mask = params.allowedSizes / sector;
    }
    if (defCluster != nullptr) {
        *defCluster = params.defaultClusterSize / sector;
    }
    // The outputs are already filled when this last check fails, so the return value has to be
    // tested before they are used. A volume exactly at the limit is accepted.
    const uint64_t limit = GetMaxFSSize(false, type == kFsFat32, type, GetVolumeSize(),
                                        params.maxClusterSize / sector, sector);
    return GetVolumeSize() <= limit ? 0 : api::kEngUnknownPartType;
}

// Refuses every request, which makes Format go on to FormatVozdSdk.
uint32_t CPartition::FormatBuiltIn(uint8_t, uint8_t*, uint32_t, int) {
    return api::kEngBadOpCode;
}

// Formats through the library and, if asked, sets the owner of the root directory. The label is
// both input and output: it returns as adjusted by CorrectLabelSize. The tried flag tells the
// caller that the format got past its parameter checks, even if locking then fails. The returns
// for a bad label or a missing disk leave it unset, so the caller must initialise it to false.
uint32_t CPartition::FormatVozdSdk(uint8_t fsCode, uint8_t* label, uint32_t clusterSectors,
                                   int verify, bool& tried, uint8_t bootCodeKind, int signature,
                                   int setRootOwner, int gid, int uid) {
    char text[kLabelBuffer] = {};
    if (label != nullptr) {
        // The copy stops one byte short of the buffer, so text stays terminated even when the
        // input has no terminator in range.
        std::memcpy(text, label, strnlen(reinterpret_cast<const char*>(label), kLabelBuffer - 1));
    }
    // The label is judged as the caller gave it, before CorrectLabelSize can change it.
    if (IsFatCode(fsCode) && text[0] != '\0' && !FatLabelOk(text)) {
        return kBadLabel;
    }
    CorrectLabelSize(fsCode, text);
    if (label != nullptr) {
        std::memcpy(label, text, kLabelBuffer);
    }
    CDisk* disk = GetDisk();
    if (disk == nullptr) {
        return m_lastError != 0 ? m_lastError : CDisk::kNotValid;
    }
    VOZD::OptFormat options{};
    if (!GetFormatVozdSdkOptions(fsCode, uint32_t(GetRelativeSector()),
                                 uint16_t(disk->GetPhysicalGeometry().sectorsPerTrack),
                                 uint16_t(disk->GetPhysicalGeometry().heads), &options,
                                 bootCodeKind, signature)) {
        tried = false;
        return api::kEngBadParam;
    }
    tried = true;
    // Once the lock is held, failures are stored in result instead of returned, so that control
    // reaches the UnLock at the end.
    if (uint32_t r = LockToWrite(0, 1); r != 0) {
        return ORV_ERROR(r);
    }
    // The inner scope destroys the sink and gives back the raw block device before
    // VozdSetRootPermissions opens the same volume as a file system.
    uint32_t result = 0;
    {
        EngineSink sink(Layers().Sinks(), 0, false, nullptr);
        api::IDeviceRWBlock* block = GetVolumeRWBlock(0, 0);
        if (block == nullptr) {
            // The fallback code keeps a missing block device from being reported as success when
            // no last error was recorded.
            result = m_lastError != 0 ? m_lastError : ORV_ERROR(kBioErrInternal);
        } else {
            const uint32_t sector = GetSectorSize();
            auto* mm =
                static_cast<api::IBaseMemoryManager*>(VOZD_GetInterface(api::kSvcMemoryManager));
            auto* sm =
                static_cast<api::IBaseStringManager*>(VOZD_GetInterface(api::kSvcStringManager));
            auto* time = static_cast<api::ITime*>(VOZD_GetInterface(api::kSvcTime));
            auto* log = static_cast<api::ILog*>(VOZD_GetInterface(api::kSvcLog));
            // The library takes the verify choice inverted and the cluster size in bytes: 8
            // sectors of 512 become 4096, and 0 stays 0. The label length excludes the terminator.
            const api::Result rc = VOZD::FormatFs(FsTypeBitOfCode(fsCode), mm, sm, block, time,
                                                  sink.sink, log, verify == 0, uint16_t(sector),
                                                  clusterSectors * sector, VOZD::kNameUtf8, text,
                                                  uint32_t(std::strlen(text)), &options, nullptr);
            result = rc == api::kOk ? 0 : MapVozError(int32_t(rc));
            if (result == 0 && fsCode == kFsHfs) {
                // The library's discard leaves the old data on a device that
                // cannot discard, and HFS+ leaves its first 1024 bytes alone:
                // an old boot sector there would still be found first.
                static const uint8_t kZeros[1024] = {};
                const api::Result cleared = block->WriteBytes(0, kZeros, sizeof kZeros, 0);
                // A failed clear fails the whole format, since the old boot sector may still be in
                // place.
                if (cleared == api::kOk) {
                    block->Flush(0);
                } else {
                    result = MapVozError(int32_t(cleared));
                }
            }
            ReleaseVolumeRWBlock();
        }
    }
    // Needs a finished file system to open. A failure here becomes the result of the format,
    // although the file system is already written.
    if (result == 0 && setRootOwner != 0) {
        result = VozdSetRootPermissions(gid, uid);
    }
    UnLock();
    return result;
}

// Opens the new volume, reads the root directory's attributes, changes the two ids and writes them
// back under the owner mask. A file system whose root does not report owner ids is left as it is
// and counts as success.
uint32_t CPartition::VozdSetRootPermissions(int gid, int uid) {
    VOZD::CVOZD* volume = GetVolumeVOZD(0);
    if (volume == nullptr) {
        return ORV_ERROR(m_lastError != 0 ? m_lastError : api::kEngCannotInitVolume);
    }
    VOZD::CDir* root = nullptr;
    api::Result rc = volume->OpenDir(VOZD::kNameUtf8, "/", &root);
    if (rc == api::kOk && root != nullptr) {
        VOZD::FileInfo info{};
        rc = root->GetObjectInfo(&info);
        // The ids are changed in the record just read, so its other fields keep their current
        // values.
        if (rc == api::kOk && (info.attributes2 & kAttrOwnerIds) != 0) {
            info.uid = uint32_t(uid);
            info.gid = uint32_t(gid);
            rc = root->SetObjectInfo(&info, kSetOwnerMask);
            if (rc == api::kOk) {
                logprintf("CPartition::VozdSetRootPermissions: set gid: %u uid: %u\n",
                          unsigned(gid), unsigned(uid));
            }
        }
        volume->CloseDir(root);
    }
    if (rc != api::kOk) {
        ORV_ERROR(MapVozError(int32_t(rc)));
    }
    // The flush comes before the volume is released. Both also run after a failed change, because
    // the volume was opened either way.
    volume->FlushAll();
    ReleaseVolumeVOZD();
    return rc == api::kOk ? 0 : MapVozError(int32_t(rc));
}

// Gives the MBR type byte for a file system, with 0 meaning that none is known; callers then leave
// the existing type alone. Several file systems share a byte, such as NTFS and exFAT with 0x07, so
// the result cannot be mapped back to one file system.
uint8_t CPartition::GetTypeByFSType(uint32_t fsCode) {
    switch (fsCode) {
        case kFsFat16:
        case kFsFat12:
        case kFsFat32:
            // The byte for FAT comes from CorrectFatType, not from the code passed in: FAT12,
            // FAT16 and FAT32 all take this path.
            return CorrectFatType();
        case kFsApfs:
            return 0xFF;
        case kFsNtfs:
        case kFsExFat:
        case kFsReFs:
        case kFsReFs3:
            return 0x07;
        case kFsExt2:
        case kFsExt3:
        case kFsExt4:
        case kFsXfs:
        case kFsBtrFs:
            return 0x83;
        case kFsSwap:
        case kFsSwap2:
            return 0x82;
        case kFsHfs:
            return 0xAF;
        default:
            return 0;
    }
}

// Picks the GPT type, preferring to keep the present one. HFS+, Backup Haven and APFS have types
// of their own; otherwise an empty type becomes basic data. The result may be the pointer returned
// by GetVolumeGptTypeGUID, so copy the bytes before setting a new type.
const uint8_t* CPartition::GetTypeByFSTypeGPT(uint32_t fsCode) {
    switch (fsCode) {
        case kFsHfs:
            return gpt_type::kHfsPlus;
        case kFsBackupHaven:
            return gpt_type::kBackupHaven;
        case kFsApfs:
            return gpt_type::kApfs;
        default:
            break;
    }
    const uint8_t* present = GetVolumeGptTypeGUID();
    if (gpt_type::IsEmpty(present)) {
        return gpt_type::kBasicData;
    }
    // This test looks at the volume's recorded state, not at fsCode. Format therefore stores the
    // new code and the formatted flag before the types are corrected.
    const uint8_t now = GetFSType();
    const bool windowsFs = IsFormatted() && (IsFatCode(now) || now == kFsNtfs || now == kFsExFat ||
                                             now == kFsReFs || now == kFsReFs3);
    // An HFS+ partition reformatted as exFAT becomes basic data, while an NTFS partition with some
    // other special type keeps it.
    if (windowsFs &&
        (gpt_type::Is(present, gpt_type::kHfsPlus) || gpt_type::Is(present, gpt_type::kApfs))) {
        return gpt_type::kBasicData;
    }
    return present;
}

// Brings the MBR type in line with the file system, in memory. The changed flag is set but not
// cleared here, so the caller must start it at false.
void CBasicVolume::CorrectPartMbrIDByFSType(bool* changed) {
    const uint8_t current = GetPartType(false);
    if (current == 0xBC) {
        return;
    }
    // Type 0x42 is corrected even when the partition counts as OEM or other.
    if (current != 0x42 && (IsOEM() || IsOther())) {
        return;
    }
    if (IsBackupHaven()) {
        m_info.set_u8(I::kOffFSType, kFsNtfs);
        m_info.set_u8(I::kOffPartMbrType, 0xBC);
        m_info.set_u8(I::kOffHiddenMbrType, 0xBC);
        SetType(0xBC);
        *changed = true;
        return;
    }
    uint8_t t = GetTypeByFSType(GetFSType());
    const bool noAutoCorrect = GetLayoutKeyValue(CModelRoot::GetLayout(), kKeyNoAutoCorrectId) != 0;
    // A type is replaced if one is known, it differs, and the layout setting does not forbid it.
    // Type 0x27 is kept when the file system asks for 7. For example, 0x83 on a volume that is now
    // NTFS becomes 0x07.
    if (t != 0 && t != current && !(current == 0x27 && t == 7) && !noAutoCorrect) {
        m_info.set_u8(I::kOffPartMbrType, t);
        // The plain type has been stored already. From here t may be the hidden variant, which
        // goes into the second field and becomes the partition's actual type.
        if (IsHidden()) {
            t = GetTypeHidden(t);
        }
        m_info.set_u8(I::kOffHiddenMbrType, t);
        SetType(t);
        *changed = true;
    }
}

void CBasicVolume::CorrectPartGptTypeByFSType(bool* changed) {
    if (IsBackupHaven()) {
        m_info.set_u8(I::kOffFSType, kFsNtfs);
        SetVolumeGptTypeGUID(gpt_type::kBackupHaven);
        *changed = true;
        return;
    }
    uint8_t type[16];
    // Copied to a local because the pointer may be the volume's present type, which is set again
    // below.
    std::memcpy(type, GetTypeByFSTypeGPT(GetFSType()), sizeof type);
    if (std::memcmp(type, GetVolumeGptTypeGUID(), sizeof type) != 0) {
        *changed = true;
    }
    SetVolumeGptTypeGUID(type);
}

// Corrects the MBR and GPT types, refreshes the supported flag, and commits the partition table if
// a type changed and writing is enabled. With writing disabled the corrections stay in memory and
// the result is 0.
uint32_t CBasicVolume::CorrectPartIDByFSType() {
    // The old values are saved before the corrections, as the log lines below need both old and
    // new.
    const uint8_t oldType = GetPartType(false);
    uint8_t oldGpt[16];
    std::memcpy(oldGpt, GetVolumeGptTypeGUID(), sizeof oldGpt);
    bool mbrChanged = false;
    bool gptChanged = false;
    // A retained partition on a GPT disk has its MBR type corrected too, so both flags can be set
    // in one call.
    if (IsMBR() || (IsGPT() && IsRetained())) {
        CorrectPartMbrIDByFSType(&mbrChanged);
    }
    if (IsGPT() && !IsAppleBoot() && !IsOther()) {
        CorrectPartGptTypeByFSType(&gptChanged);
    }
    // Worked out after the corrections, from the new types, and passed to the file-system object
    // even when no type changed.
    uint64_t state = m_info.u64(I::kOffPartFlags) & ~kPartFlagSupported;
    if (IsSupported()) {
        state |= kPartFlagSupported;
    }
    m_info.set_u64(I::kOffPartFlags, state);
    if (m_pFileSystem != nullptr) {
        m_pFileSystem->SetInfo(&m_info);
    }
    if (!mbrChanged && !gptChanged) {
        return 0;
    }
    if (m_writeEnable == 0) {
        return 0;
    }
    if (mbrChanged) {
        logprintf("Correct partition ID in MBR. 0x%02X -> 0x%02X\n", oldType, GetPartType(false));
    }
    if (gptChanged) {
        char from[40];
        char to[40];
        GuidText(oldGpt, from, sizeof from);
        GuidText(GetVolumeGptTypeGUID(), to, sizeof to);
        logprintf("Correct partition type in GPT. {%s} -> {%s}\n", from, to);
    }
    CDisk* disk = GetDisk();
    if (disk == nullptr) {
        return m_lastError;
    }
    if (uint32_t r = disk->Commit(0, 1); r != 0) {
        return ORV_ERROR(r);
    }
    return 0;
}

// Has two modes. With writing enabled it formats the volume, updates the table and reads the
// volume again. Otherwise it records in m_info what the format would give, so that later planning
// sees the new file system. For the library, mode is the boot code kind, p1 the verify choice, p2
// the signature choice, and a nonzero p3 sets the root owner.
uint32_t CBasicVolume::Format(_PARTITION_INFO* info, uint8_t mode, int p1, int p2, int p3) {
    if (info == nullptr) {
        return api::kEngBadParam;
    }
    const uint8_t code = info->u8(I::kOffFSType);
    char label[kLabelBuffer] = {};
    std::memcpy(label, info->raw + I::kOffVolumeLabel, kLabelBuffer - 1);
    uint32_t result = 0;
    if (m_writeEnable != 0) {
        CorrectLabelSize(code, label);
        bool tried = false;
        // Starts as a failure so that the library format runs unless bit 33 of the actions selects
        // FormatBuiltIn and that succeeds.
        result = api::kEngBadOpCode;
        ACT_FLAGS actions{};
        std::memcpy(&actions, info->raw + I::kOffActions, sizeof actions);
        if ((actions.W >> 33) & 1) {
            result = FormatBuiltIn(code, reinterpret_cast<uint8_t*>(label),
                                   info->u32(I::kOffClusterSize), p1);
        }
        if (result != 0) {
            // The format extras hold two 32-bit ids, the group first and the user four bytes
            // later.
            result = FormatVozdSdk(code, reinterpret_cast<uint8_t*>(label),
                                   info->u32(I::kOffClusterSize), p1, tried, mode, p2, p3,
                                   int(info->u32(I::kOffFormatExtras)),
                                   int(info->u32(I::kOffFormatExtras + 4)));
        }
        // Flushes after a failed attempt as well, since part of the format may have been written.
        if (tried) {
            Flush(0);
        }
        if (result == 0) {
            std::memcpy(m_label, label, kLabelBuffer);
        }
    } else {
        std::memset(m_label, 0, sizeof m_label);
        uint32_t error = 0;
        // A label the file system cannot take is dropped and left empty here. The error value is
        // not passed on, so planning continues.
        if (IsFsTypeSupportLabel(code, reinterpret_cast<const uint8_t*>(label), &error)) {
            CorrectLabelSize(code, label);
            std::memcpy(m_label, label, kLabelBuffer);
        }
        std::memcpy(m_info.raw + I::kOffVolumeLabel, m_label, kLabelBuffer);
        m_info.set_u64(I::kOffPartFlags, m_info.u64(I::kOffPartFlags) | kPartFlagFormatted);
        m_info.set_u8(I::kOffFSType, code);
        m_info.set_u32(I::kOffClusterSize, info->u32(I::kOffClusterSize));
        m_info.set_u32(I::kOffReservedSectors, info->u32(I::kOffReservedSectors));
        m_info.set_u32(I::kOffRootEnries, info->u32(I::kOffRootEnries));
        m_info.set_u8(I::kOffFATCount, info->u8(I::kOffFATCount));
        const bool tenth = code == kFsNtfs || code == kFsHfs || code == kFsExt2 ||
                           code == kFsExt3 || code == kFsExt4;
        // An estimate for planning: a 100 GB volume gets a minimum of 10 GB as NTFS, but 1 GB as
        // FAT32.
        m_info.set_u64(I::kOffMinSize, GetSize() / (tenth ? 10 : 100));
        if (p3 != 0) {
            std::memcpy(m_info.raw + I::kOffFormatExtras, info->raw + I::kOffFormatExtras, 8);
        }
        if (code == kFsNtfs) {
            m_info.set_u16(I::kOffNtfsVersion, 0x102);
        }
        if (m_pFileSystem != nullptr) {
            m_pFileSystem->SetInfo(&m_info);
        }
    }
    if (result != 0) {
        return result;
    }
    CDisk* disk = GetDisk();
    if (disk == nullptr) {
        return CDisk::kNotValid;
    }
    // The boot flag is moved here, not just set. It applies to a primary, non-extended partition
    // that is not bootable yet.
    const uint64_t asked = info->u64(I::kOffPartFlags);
    if ((asked & kPartFlagBootable) != 0 && IsPrimary() && !IsExtended() && !IsBootable()) {
        for (CPartition* p = disk->GetFirstPartition(); p != nullptr;
             p = disk->GetNextPartition(p)) {
            if (p != this && p->IsBootable()) {
                p->MakeNotBootable(0);
            }
        }
        // Counted afresh after the clearing pass: if another partition still holds the flag, this
        // one does not take it, which avoids two active partitions.
        bool any = false;
        for (CPartition* p = disk->GetFirstPartition(); p != nullptr;
             p = disk->GetNextPartition(p)) {
            any = any || p->IsBootable();
        }
        if (!any) {
            MakeBootable(0);
        }
    }
    if ((asked & kPartFlagHidden) != 0 && !IsHidden()) {
        HidePartition(0);
    }
    // The table learns of the new file system only once it is whole on disk.
    m_info.set_u8(I::kOffFSType, code);
    m_info.set_u64(I::kOffPartFlags, m_info.u64(I::kOffPartFlags) | kPartFlagFormatted);
    // A type of 0 leaves the MBR entry alone. A hidden partition gets the hidden variant, so
    // reformatting does not reveal it.
    if (uint8_t t = GetTypeByFSType(code); t != 0 && IsMBR()) {
        if (uint32_t r = SetPartType(IsHidden() ? GetTypeHidden(t) : t); r != 0) {
            return r;
        }
    }
    m_backupHaven = CPartition::IsBackupHaven(this) ? 1 : 0;
    if (uint32_t r = CorrectPartIDByFSType(); r != 0) {
        return r;
    }
    if (m_writeEnable == 0) {
        return 0;
    }
    // CorrectPartIDByFSType commits when a type changed. This commit also covers a GPT partition
    // whose type stayed the same.
    if (IsGPT()) {
        if (uint32_t r = disk->Commit(0, 1); r != 0) {
            return ORV_ERROR(r);
        }
    }
    m_info.set_u16(I::kOffNtfsVersion, 0);
    // Failing to lock does not stop the reread. The flag ensures that UnLock is called just when
    // the lock was obtained.
    const bool locked = LockToRead() == 0;
    // The volume is read afresh: its type, label and sizes are the new ones.
    uint32_t r = InitFileSystemData();
    if (r == 0) {
        r = ReinitInfo(true);
    }
    if (locked) {
        UnLock();
    }
    return r;
}

// Formats this partition with the parameters of model, which is only queried through GetInfo. An
// fsCode of 255 keeps the model's file system; another value replaces it.
uint32_t CPartition::FormatAsPart(CPartition* model, uint8_t fsCode) {
    if (model == nullptr) {
        return api::kEngBadParam;
    }
    auto record = std::make_unique<_PARTITION_INFO>();
    std::memset(record->raw, 0, sizeof record->raw);
    if (uint32_t r = model->GetInfo(record.get(), 0, 0, 0); r != 0) {
        return r;
    }
    if (fsCode != 255) {
        record->set_u8(I::kOffFSType, fsCode);
    }
    // The model's own boot and hidden state are not requests for this one:
    // they would take the boot flag from the disk's active partition.
    record->set_u64(I::kOffPartFlags,
                    record->u64(I::kOffPartFlags) & ~(kPartFlagBootable | kPartFlagHidden));
    uint32_t r = GetFormatInfo(record.get());
    // The model's FAT variant may not suit this partition, so the other one is tried once: FAT16
    // becomes FAT32 and the reverse. Other file systems fail with the first error.
    if (r == api::kEngUnknownPartType) {
        const uint8_t code = record->u8(I::kOffFSType);
        if (code == kFsFat16 || code == kFsFat32) {
            record->set_u8(I::kOffFSType, code == kFsFat16 ? kFsFat32 : kFsFat16);
            r = GetFormatInfo(record.get());
        }
    }
    if (r != 0) {
        return r;
    }
    // An HFS+ volume without a name gets the default text from the message table. Other file
    // systems may keep an empty label.
    if (record->u8(I::kOffFSType) == kFsHfs && record->raw[I::kOffVolumeLabel] == 0) {
        record->SetText(I::kOffVolumeLabel, I::kVolumeLabelSize, getMessage(kMessageNewVolume));
    }
    r = Format(record.get(), 0, 0, 0, 0);
    // Comes after the format, which writes new volume headers, so the serial bytes from the record
    // are not overwritten by it.
    if (r == 0) {
        ChangeSerialNumber(record->raw + I::kOffSerialBytes);
    }
    return r;
}
