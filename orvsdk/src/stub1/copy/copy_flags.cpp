// Copy options of a partition copy, checked against its source and target.

#include "copy_flags.h"

#include "core/api/result_codes.h"
#include "runtime/log_api.h"
#include "stub1/base_obj.h"
#include "stub1/disk.h"
#include "stub1/part.h"
#include "stub1/teletype.h"

namespace {

constexpr uint32_t kCodeEncryptionOnVirtual = 0x1114E;
// The preheated area is the first 64 GiB of the target disk: this many
// bytes' worth of sectors, times 64.
constexpr uint32_t kPreheatAreaBytes = 0x40000000;

uint16_t EntryOptions(const uint8_t* entry) {
    return orv::LoadLe<uint16_t>(entry + ACT_COPY_DISK_IOSTRUCT::kEntryPartOptions);
}

void SetEntryOption(uint8_t* entry, uint16_t bit, bool on) {
    uint16_t v = EntryOptions(entry);
    v = on ? uint16_t(v | bit) : uint16_t(v & ~bit);
    orv::StoreLe(entry + ACT_COPY_DISK_IOSTRUCT::kEntryPartOptions, v);
}

uint8_t& EntryExtra(uint8_t* entry) {
    return entry[ACT_COPY_DISK_IOSTRUCT::kEntryPartOptions + 2];
}

}  // namespace

uint64_t CopyOptions(const _COPY_INFO* info) {
    return uint64_t(info->u32(_COPY_INFO::kOffCopyOptions)) |
           (uint64_t(info->u16(_COPY_INFO::kOffCopyOptionsHigh)) << 32);
}

void SetCopyOptions(_COPY_INFO* info, uint64_t options) {
    info->set_u32(_COPY_INFO::kOffCopyOptions, uint32_t(options));
    info->set_u16(_COPY_INFO::kOffCopyOptionsHigh, uint16_t(options >> 32));
}

bool CopyRequestListsFit(const _COPY_INFO* info, size_t length) {
    if (info == nullptr || length < sizeof(_COPY_INFO)) {
        return false;
    }
    constexpr size_t kOffIncludeLength = 8621;
    // In the tail's order: exclude masks, exclude writers, copy masks,
    // include masks.
    const uint64_t lengths[] = {
        info->u32(_COPY_INFO::kOffExcludeLength), info->u32(_COPY_INFO::kOffWritersLength),
        info->u32(_COPY_INFO::kOffCopyMasksLength), info->u32(kOffIncludeLength)};
    uint64_t at = _COPY_INFO::kOffExcludeMasks;
    for (const uint64_t n : lengths) {
        if (n > length || at > length - n) {
            return false;
        }
        if (n != 0) {
            const uint8_t* end = info->raw + at + n;
            if (end[-1] != 0 || (n > 1 && end[-2] != 0)) {
                return false;
            }
        }
        at += n;
    }
    return true;
}

unsigned CopySrcLiveFs(uint64_t options) {
    return unsigned(options >> CCopyFlagsWrapper::kSrcLiveFsShift) & 3;
}
unsigned CopyDstLiveFs(uint64_t options) {
    return unsigned(options >> CCopyFlagsWrapper::kDstLiveFsShift) & 3;
}
unsigned CopyIncludeMode(uint64_t options) {
    return unsigned(options >> CCopyFlagsWrapper::kIncludeModeShift) & 3;
}

#define ORV_COPY_FLAG(Name, infoBit, entryBit)                                       \
    bool CCopyFlagsWrapper::Name() const {                                           \
        if (m_copyInfo) {                                                            \
            return (CopyOptions(m_copyInfo) & (infoBit)) != 0;                       \
        }                                                                            \
        return m_entry && (EntryOptions(m_entry) & (entryBit));                      \
    }                                                                                \
    void CCopyFlagsWrapper::Set##Name(bool on) {                                     \
        if (m_copyInfo) {                                                            \
            uint64_t v = CopyOptions(m_copyInfo);                                    \
            SetCopyOptions(m_copyInfo, on ? v | (infoBit) : v & ~uint64_t(infoBit)); \
        } else if (m_entry) {                                                        \
            SetEntryOption(m_entry, (entryBit), on);                                 \
        }                                                                            \
    }

ORV_COPY_FLAG(Autoresize, kAutoresize, kEntryAutoresize)
ORV_COPY_FLAG(PartRawCopy, kPartRawCopy, kEntryPartRawCopy)
ORV_COPY_FLAG(FileLevel, kFileLevel, kEntryFileLevel)
ORV_COPY_FLAG(KeepEncrypted, kKeepEncrypted, kEntryKeepEncrypted)
ORV_COPY_FLAG(DedupCopy, kDedupCopy, kEntryDedupCopy)
#undef ORV_COPY_FLAG

bool CCopyFlagsWrapper::CopyMetadataOnly() const {
    if (m_copyInfo) {
        return (CopyOptions(m_copyInfo) & kCopyMetadataOnly) != 0;
    }
    return m_diskCopy &&
           (m_diskCopy->u16(ACT_COPY_DISK_IOSTRUCT::kOffSelectiveOptions) & kDiskCopyMetadataOnly);
}

void CCopyFlagsWrapper::ClearCopyMetadataOnly() {
    if (m_copyInfo) {
        SetCopyOptions(m_copyInfo, CopyOptions(m_copyInfo) & ~kCopyMetadataOnly);
    }
}

bool CCopyFlagsWrapper::PreheatCopy() const {
    if (m_copyInfo) {
        return (CopyOptions(m_copyInfo) & kPreheatCopy) != 0;
    }
    return m_entry && (EntryExtra(m_entry) & kEntryPreheatCopy);
}

void CCopyFlagsWrapper::SetPreheatCopy(bool on) {
    if (m_copyInfo) {
        uint64_t v = CopyOptions(m_copyInfo);
        SetCopyOptions(m_copyInfo, on ? v | kPreheatCopy : v & ~kPreheatCopy);
    } else if (m_entry) {
        uint8_t& b = EntryExtra(m_entry);
        b = on ? uint8_t(b | kEntryPreheatCopy) : uint8_t(b & ~kEntryPreheatCopy);
    }
}

bool CCopyFlagsWrapper::SkipRegistryFixups() const {
    if (m_copyInfo) {
        return (CopyOptions(m_copyInfo) & kSkipRegistryFixups) != 0;
    }
    return m_entry && (EntryExtra(m_entry) & kEntrySkipRegistryFixups);
}

void CCopyFlagsWrapper::SetSkipRegistryFixups() {
    if (!m_copyInfo && m_entry) {
        EntryExtra(m_entry) |= kEntrySkipRegistryFixups;
    }
}

uint32_t CheckAndCorrectFlags(CCopyFlagsWrapper wrapper, CPartition* source, CDisk* targetDisk,
                              unsigned long long& targetStart) {
    if (source == nullptr || targetDisk == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    uint32_t result = 0;
    if (wrapper.Autoresize() && (!source->IsAutoresizeEnable() || targetDisk->IsDynamic())) {
        logprintfp(
            "Disable autoresize for copy partition, b/c source is notresizable or target disk is "
            "dynamic.\n");
        wrapper.SetAutoresize(false);
    }
    bool checkRest = true;
    if (source->GetSectorSize() != targetDisk->GetSectorSize()) {
        checkRest = false;
        if (wrapper.PartRawCopy()) {
            result = kBioErrSectorSize;
        } else {
            wrapper.SetFileLevel(true);
        }
    }
    if (checkRest && wrapper.KeepEncrypted()) {
        if (!source->IsEncryptedByBitlocker()) {
            logprintfp("bKeepEncrypted flag is ignored for this volume.\n");
            wrapper.SetKeepEncrypted(false);
        } else if (!source->IsUnlockedBitlocker()) {
            errprintf(__FILE__, __LINE__, api::kEngBadParam,
                      "Can duplicate encryption only for unlocked volumes.");
            return api::kEngBadParam;
        } else if ((targetDisk->GetFlags() & kDiskFlagVirtual) != 0) {
            errprintf(__FILE__, __LINE__, kCodeEncryptionOnVirtual,
                      "Can't duplicate encryption on virtual container.");
            return kCodeEncryptionOnVirtual;
        } else {
            logprintfp("Force using \"Copy by files\"\n");
            wrapper.SetFileLevel(true);
        }
    }
    if (checkRest && wrapper.PreheatCopy()) {
        wrapper.SetPreheatCopy(false);
        const uint32_t sector = targetDisk->GetSectorSize();
        if (sector == 0 || sector > kPreheatAreaBytes) {
            logprintf("bPreheatCopy flag is ignored, target disk does not support this feature.\n");
        } else if (targetStart > kPreheatAreaBytes / sector * 64) {
            logprintf(
                "bPreheatCopy flag is ignored, destination partition start is out of preheated "
                "disk area.\n");
        } else if (!source->IsFormatted()) {
            logprintf("bPreheatCopy flag is ignored, partition is not formated.\n");
        } else {
            logprintf("Force using \"Copy by files\" for preheat copy.\n");
            wrapper.SetFileLevel(true);
            wrapper.SetPreheatCopy(true);
        }
    }
    if (checkRest) {
        if (wrapper.FileLevel() && wrapper.PartRawCopy()) {
            if (source->IsProcessOneToOne(true)) {
                // The disk copy then only prepares this partition.
                wrapper.SetSkipRegistryFixups();
            } else {
                result = ORV_ERROR(api::kEngOperationDenied);
            }
        } else if (!wrapper.FileLevel() && !wrapper.PartRawCopy() &&
                   source->IsProcessOneToOne(true)) {
            wrapper.SetPartRawCopy(true);
            wrapper.SetAutoresize(false);
        }
    }
    if (wrapper.DedupCopy() && (wrapper.FileLevel() || wrapper.PartRawCopy())) {
        wrapper.SetDedupCopy(false);
        if (CBaseObj::m_writeEnable) {
            CStub1Teletype(0, wrapper.FileLevel() ? 987u : 988u);
        }
    }
    if (wrapper.CopyMetadataOnly() && (wrapper.FileLevel() || wrapper.DedupCopy())) {
        wrapper.ClearCopyMetadataOnly();
        if (CBaseObj::m_writeEnable) {
            CStub1Teletype(0, wrapper.FileLevel() ? 989u : 990u);
        }
    }
    return result;
}
