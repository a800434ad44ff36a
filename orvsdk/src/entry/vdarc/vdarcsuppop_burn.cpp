// Burning the selection of a backup or an export onto discs: one sector
// archive per whole disk or single partition, each through act 274.
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/api/result_codes.h"
#include "entry/stub1man.h"
#include "entry/vdarc/vdarcsuppop_export.h"
#include "orv/acts.h"
#include "runtime/log_api.h"
#include "stub1/arc/arcdisk.h"
#include "stub1/comp.h"
#include "stub1/disk.h"
#include "stub1/model_root.h"
#include "stub1/part.h"
#include "stub1/vdarc/vdarccore_records.h"
#include "stub1/vdarc/vdarcsupp_select.h"
#include "stub1/vdarc/vdarcsuppop_log.h"
#include "zodure/layout_ini.h"

namespace VD_ArcSuppOp {

namespace {

using VD_ArcCore::_VDPartSelect;
using B = _BACKUP_INFO;

// The name's characters and the mask bytes are added to this, so a request takes 3975 + name
// length + mask length bytes: "IMG0.VBF" (8 bytes) without masks gives 3983.
constexpr size_t kBackupInfoBase = 3975;  // the record up to the archive name's terminator
constexpr size_t kOffBurnFlags = 32;      // u8: bit 0 the entire disc, bit 1 VSS
constexpr size_t kOffIsoFolder = 1356;
// Longest folder taken, without its terminator. The settings field is handled as 256 bytes, so a
// folder of 255 still ends in a zero byte, while one of 256 is refused before the burn starts.
constexpr size_t kIsoFolderSize = 255;
// A longer label is cut to this many bytes; the record is zero-filled, so the byte after the
// copied text stays zero.
constexpr size_t kLabelTaken = 127;

// The engine settings' ISO folder of the emulated burners, replaced for
// one burn and put back afterwards.
class IsoFolderSetting {
public:
    // An empty folder leaves m_layout null and turns the whole object into a no-op. Otherwise the
    // full field is saved and cleared before the new text goes in, so no tail of a longer old
    // folder survives behind a shorter new one. The copy does not check the size: the caller must
    // keep the folder within 255 bytes.
    explicit IsoFolderSetting(std::string_view folder) {
        m_layout = folder.empty() ? nullptr : CModelRoot::GetLayout();
        if (m_layout != nullptr) {
            std::memcpy(m_saved, m_layout->raw + kOffSetIsoFolder, sizeof m_saved);
            std::memset(m_layout->raw + kOffSetIsoFolder, 0, sizeof m_saved);
            std::memcpy(m_layout->raw + kOffSetIsoFolder, folder.data(), folder.size());
        }
    }
    // A copy would put the saved folder back a second time, possibly over a newer value, so
    // copying is barred.
    IsoFolderSetting(const IsoFolderSetting&) = delete;
    IsoFolderSetting& operator=(const IsoFolderSetting&) = delete;
    // Runs when the burn returns, whatever its result, so a failed burn gives the old folder back
    // too. The full 256 bytes are restored, not just the text.
    ~IsoFolderSetting() {
        if (m_layout != nullptr) {
            std::memcpy(m_layout->raw + kOffSetIsoFolder, m_saved, sizeof m_saved);
        }
    }

private:
    static constexpr size_t kOffSetIsoFolder = 1850;
    t_Layout__* m_layout = nullptr;
    uint8_t m_saved[kIsoFolderSize + 1] = {};
};

// What a burn reads of its request, wherever the request's fields lie.
struct BurnSource {
    // Points into the caller's request, as target and label do, so the request has to outlive this
    // struct.
    const uint8_t* burn = nullptr;  // the burn settings block
    uint8_t priority = 0;
    const _STUB_FILE_INFO* target = nullptr;
    std::string_view label;
};

// Stops at the first zero byte or at size, whichever comes first, so a field filled to its last
// byte without a terminator is still read within its bounds. The view refers to the record's own
// bytes and is not terminated itself.
std::string_view Field(const uint8_t* at, size_t size) {
    size_t n = 0;
    while (n < size && at[n] != 0) {
        ++n;
    }
    return {reinterpret_cast<const char*>(at), n};
}

// The export request wins when both are given. With a null export request the backup is used
// unchecked, so the caller must already have refused the case where both are null.
BurnSource SourceOf(_EXPORT_VIRTUAL_DRIVES_ARCHIVE_INFO* exportRequest,
                    _BACKUP_TO_VIRTUAL_DRIVES_INFO* backup) {
    BurnSource s;
    if (exportRequest != nullptr) {
        using E = _EXPORT_VIRTUAL_DRIVES_ARCHIVE_INFO;
        s.burn = exportRequest->raw + E::kOffDriveInfo;
        s.priority = exportRequest->u8(E::kOffProcessPriority);
        s.target = reinterpret_cast<const _STUB_FILE_INFO*>(exportRequest->raw + E::kOffTarget);
        s.label = Field(exportRequest->raw + E::kOffArchiveLabel, E::kArchiveLabelSize);
    } else {
        using K = _BACKUP_TO_VIRTUAL_DRIVES_INFO;
        s.burn = backup->raw + K::kOffDriveInfo;
        s.priority = backup->u8(K::kOffProcessPriority);
        s.target = reinterpret_cast<const _STUB_FILE_INFO*>(backup->raw + K::kOffTarget);
        s.label = Field(backup->raw + K::kOffArchiveLabel, K::kArchiveLabelSize);
    }
    return s;
}

// The fields sit at byte offsets in raw buffers that need not be aligned for a 32-bit access.
// Copying the bytes does not depend on alignment; Store32 writes the same way.
uint32_t Load32(const uint8_t* at) {
    uint32_t v;
    std::memcpy(&v, at, 4);
    return v;
}
void Store32(uint8_t* at, uint32_t v) {
    std::memcpy(at, &v, 4);
}

// The bytes of a mask list up to and with its closing empty string; a list
// that does not close within what the store holds is taken as stored.
size_t MaskListLength(const char* list, uint32_t stored) {
    // With the bytes "a", 0, "bc", 0, 0 the position goes 0, 2, 5; the empty string at 5 closes
    // the list and the length is 6. With "ab" and stored = 2 there is no terminator, the position
    // jumps to 3, the loop ends and 2 is returned, so the result stays within stored.
    size_t at = 0;
    while (at < stored) {
        const size_t n = strnlen(list + at, stored - at);
        if (n == 0) {
            return at + 1;
        }
        at += n + 1;
    }
    return stored;
}

// What this refuses is not looked up in the selection and does not count as missing; otherwise an
// extended partition or free space could make a fully chosen disk look partly chosen.
bool UsedPart(CPartition* p) {
    return CPartition::Valid(p) && !p->IsFreeSpace() && !p->IsExtended();
}

// The same rule as UsedPart, read from the flags kept in the archive, so that both ways of
// gathering judge a disk's completeness alike.
bool ArchivePartListed(const VD_Arc::_VDArcPart* part) {
    const uint64_t flags = part->source.u64(VD_Arc::_VDPartHandle::kOffFlags);
    return (flags & (VD_Arc::kVDPartFree | VD_Arc::kVDPartExtended)) == 0;
}

// One disk's gathered entries, and whether some partition had none.
struct Gathered {
    // Comes from the first entry found when an archive is walked, and from the walked disk
    // otherwise. In the archive case it stays null while there are no entries.
    CDisk* disk = nullptr;
    std::vector<_VDPartSelect*> entries;
    bool someMissing = false;
};

// A return of 0 can also mean that the disk was passed over: its entries then stay in the
// selection and the caller's partition pass picks them up. The archive number rises after a
// success, so the next item gets the next name.
uint32_t BurnWholeDisk(CStubMan* manager, Gathered& g, unsigned* number,
                       _EXPORT_VIRTUAL_DRIVES_ARCHIVE_INFO* exportRequest,
                       _BACKUP_TO_VIRTUAL_DRIVES_INFO* backup, PtrsList<_VDPartSelect>* selection,
                       const char* masks, size_t masksLength, CLogFile* log, bool* burnt) {
    *burnt = false;
    // With one of three partitions chosen, someMissing is true and the size is 1, so the disk is
    // left to the partition pass. With two of three it goes out as a disk that lists those two. A
    // disk whose sole partition is chosen has nothing missing and qualifies as well.
    if (g.entries.empty() || !CDisk::Valid(g.disk) || !g.disk->IsActionEnable(CDisk::dafW15) ||
        (g.someMissing && g.entries.size() < 2)) {
        return 0;
    }
    PtrsList<CPartition> parts;
    // The list just borrows the partitions, which belong to the disk model and must outlive it.
    parts.SetOwnsItems(false);
    for (_VDPartSelect* e : g.entries) {
        // The partition is read before Remove drops the entry. Taking the entry out of the
        // selection is what keeps the partition pass from burning the same partition again.
        parts.AddTail(e->partition);
        selection->Remove(e);
    }
    const uint32_t diskNumber = g.disk->GetDiskNumber();
    const uint32_t r = VD_ArcSuppOp_BurnItem(manager, g.disk, *number, exportRequest, backup,
                                             &parts, masks, masksLength);
    if (r != 0) {
        VD_LOG_FAILED(log, r, "Burn disk %u", diskNumber);
        return r;
    }
    VD_ArcSuppOp_LogOk(log, "Burn disk %u", diskNumber);
    ++*number;
    *burnt = true;
    return 0;
}

}  // namespace

// Builds one raw request and hands it to Vbf_ArcBackup. A partition list narrows a disk to the
// partitions named in it; null means that no list is passed, as for a single partition. The record
// starts zero-filled, so a field that is not stored below reads as zero.
uint32_t VD_ArcSuppOp_BurnItem(CStubMan* manager, CBaseObj* object, unsigned archiveNumber,
                               _EXPORT_VIRTUAL_DRIVES_ARCHIVE_INFO* exportRequest,
                               _BACKUP_TO_VIRTUAL_DRIVES_INFO* backup,
                               PtrsList<CPartition>* partitions, const char* maskList,
                               unsigned long maskListLength) {
    if (manager == nullptr || !CBaseObj::Valid(object) ||
        (exportRequest == nullptr && backup == nullptr) ||
        (maskList == nullptr && maskListLength != 0)) {
        return ORV_ERROR(api::kEngBadParam);
    }
    const BurnSource s = SourceOf(exportRequest, backup);
    const uint32_t burner = Load32(s.burn + kBurnOffWriter);
    // The folder is wanted for an emulated burner whose target has isVozdPath at 0. In the other
    // cases it stays empty, and then neither the record's folder field nor the settings are
    // changed.
    const bool emulator =
        burner >= kBurnFirstEmulator && burner <= kBurnLastEmulator && s.target->isVozdPath == 0;
    const std::string_view folder =
        emulator ? Field(reinterpret_cast<const uint8_t*>(s.target->path), sizeof s.target->path)
                 : std::string_view();
    if (folder.size() > kIsoFolderSize) {
        return ORV_ERROR(api::kEngBadParam);
    }
    char number[32];
    // Number 0 gives "IMG0.VBF" and 12 gives "IMG12.VBF". The largest 32-bit number has 10 digits,
    // 17 characters in total, which fits the buffer.
    std::snprintf(number, sizeof number, "IMG%u.VBF", archiveNumber);
    const std::string name = number;
    const size_t nameLength = name.size();
    const size_t length = kBackupInfoBase + nameLength + maskListLength;
    std::vector<uint8_t> record(length, 0);
    uint8_t* r = record.data();

    Store32(r + B::kOffRecordLength, uint32_t(length));
    const uint64_t handle = object->GetHandle();
    std::memcpy(r + B::kOffSourceHandle, &handle, sizeof handle);
    Store32(r + B::kOffBackupFlags, kArcBackupBurn);
    // Options 0 store 2 and options 1 store 3: bit 1 is set whatever the request says, and the
    // request's bits above bit 0 are dropped.
    r[kOffBurnFlags] = uint8_t((s.burn[kBurnOffOptions] & 1) | 2);
    r[B::kOffProcessPriority] = s.priority;
    const std::string_view password = Field(s.burn + kBurnOffPassword, kBurnPasswordSize);
    std::memcpy(r + B::kOffPassword, password.data(), password.size());
    const std::string_view label = s.label.substr(0, kLabelTaken);
    std::memcpy(r + B::kOffLabel, label.data(), label.size());
    Store32(r + B::kOffCdBurner, burner);
    Store32(r + B::kOffBurnSpeed, Load32(s.burn + kBurnOffSpeed));
    // The emulators write ISO files: they go where the request points.
    std::memcpy(r + kOffIsoFolder, folder.data(), folder.size());
    Store32(r + B::kOffHBOptions, VD_ArcSupp::VD_ArcSupp_GetHpOptions(false));
    std::memcpy(r + B::kOffArchive, name.data(), nameLength);
    if (maskListLength != 0) {
        // The masks follow the name's terminator: after "IMG0.VBF" they begin at 3975 + 8 = 3983.
        // Without masks both the offset and the length stay zero.
        Store32(r + B::kOffExcludeOffset, uint32_t(kBackupInfoBase + nameLength));
        Store32(r + B::kOffExcludeOffset + 4, uint32_t(maskListLength));
        std::memcpy(r + kBackupInfoBase + nameLength, maskList, maskListLength);
    }

    std::vector<CPartition*> parts;
    if (partitions != nullptr) {
        for (CPartition* p : *partitions) {
            parts.push_back(p);
        }
        // The array is passed without a count, so a null pointer ends it. An empty list therefore
        // still passes an array that holds just this null, which differs from passing no array.
        parts.push_back(nullptr);
    }
    // The archive act puts the engine's disc settings over the ISO folder
    // of the request: the request's folder stands in the settings for the
    // call.
    IsoFolderSetting setting(folder);
    const uint32_t result =
        manager->Vbf_ArcBackup(r, length, nullptr, parts.empty() ? nullptr : parts.data());
    // The record held the disc's password.
    std::memset(r + B::kOffPassword, 0, B::kPasswordSize);
    return result;
}

// Two passes share one selection and one running number. The first goes disk by disk, over the
// archive's disks if an archive is given and over the computer's otherwise, and takes what it
// burns out of the selection; the second burns the rest. The caller's selection is changed by
// this, and the first failure ends both passes.
uint32_t VD_ArcSuppOp_Burn(CStubMan* manager, _EXPORT_VIRTUAL_DRIVES_ARCHIVE_INFO* exportRequest,
                           _BACKUP_TO_VIRTUAL_DRIVES_INFO* backup, VD_Arc::VDArc* archive,
                           PtrsList<_VDPartSelect>* selection, uint64_t excludeMaskList,
                           CLogFile* log) {
    if (manager == nullptr || selection == nullptr ||
        (exportRequest == nullptr && backup == nullptr)) {
        return ORV_ERROR(api::kEngBadParam);
    }
    // Stays set for both passes and is cleared at the single exit at the end. A return added in
    // between would leave it set.
    CStubMan::Vbf_SetArcBackupComplex(1);
    const char* masks = nullptr;
    size_t masksLength = 0;
    if (excludeMaskList != 0) {
        uint32_t stored = 0;
        masks = static_cast<const char*>(manager->GetCustomListData(excludeMaskList, &stored));
        masksLength = masks != nullptr ? MaskListLength(masks, stored) : 0;
        if (masksLength <= 1) {
            // An empty list adds nothing to the requests.
            masks = nullptr;
            masksLength = 0;
        }
    }
    uint32_t result = 0;
    // Starts at 0 and rises with every success in either pass, so archive names do not repeat
    // within one call.
    unsigned number = 0;
    if (archive != nullptr) {
        const uint32_t disks = VD_Arc::VD_Arc_GetVDArcDisksNumber(archive);
        for (uint32_t i = 0; i < disks && result == 0; ++i) {
            const VD_Arc::_VDArcDisk* disk =
                VD_Arc::VD_Arc_GetVDArcDisk(archive, i, &result, false);
            if (disk == nullptr) {
                break;
            }
            Gathered g;
            const uint32_t partsCount = VD_Arc::VD_Arc_GetVDArcDiskPartsNumber(disk);
            for (uint32_t j = 0; j < partsCount && result == 0; ++j) {
                VD_Arc::_VDArcPart* part = VD_Arc::VD_Arc_GetVDArcPart(disk, j, &result, false);
                // A null part that comes with an error ends the loop through its condition; one
                // without an error is passed over, as free and extended parts are.
                if (part == nullptr || !ArchivePartListed(part)) {
                    continue;
                }
                _VDPartSelect* e = VD_ArcSupp::VD_ArcSupp_GetPartSelect(selection, nullptr, part);
                if (e == nullptr) {
                    g.someMissing = true;
                    continue;
                }
                if (g.entries.empty()) {
                    // The burn needs a disk of the model, not the archive's record of one, so it
                    // is reached through the partition of the first entry found.
                    g.disk = e->partition->GetDisk();
                }
                g.entries.push_back(e);
            }
            bool burnt = false;
            if (result == 0) {
                result = BurnWholeDisk(manager, g, &number, exportRequest, backup, selection, masks,
                                       masksLength, log, &burnt);
            }
        }
    } else {
        CComputer* comp = manager->GetComputer();
        if (comp == nullptr) {
            // The manager's last error is returned, or kEngBadComputer when that is 0, so that
            // having no computer cannot come out as a success.
            result = manager->GetLastError();
            if (result == 0) {
                result = api::kEngBadComputer;
            }
            ORV_ERROR(result);
        }
        for (CBaseObj* o = comp != nullptr ? comp->GetHead() : nullptr; o != nullptr && result == 0;
             o = comp->GetNextObj(o)) {
            auto* disk = static_cast<CDisk*>(o);
            if (!CDisk::Valid(disk)) {
                continue;
            }
            Gathered g;
            g.disk = disk;
            for (CPartition* p = disk->GetFirstNotFreePartitionEx(); p != nullptr;
                 p = disk->GetNextNotFreePartitionEx(p)) {
                if (!UsedPart(p)) {
                    continue;
                }
                _VDPartSelect* e = VD_ArcSupp::VD_ArcSupp_GetPartSelect(selection, p, nullptr);
                if (e == nullptr) {
                    g.someMissing = true;
                } else {
                    g.entries.push_back(e);
                }
            }
            bool burnt = false;
            result = BurnWholeDisk(manager, g, &number, exportRequest, backup, selection, masks,
                                   masksLength, log, &burnt);
        }
    }
    // What is left is burnt partition by partition, in selection order.
    for (size_t i = 0; result == 0 && i < selection->GetCount(); ++i) {
        // This pass removes nothing from the selection, so the index stays valid while the burns
        // run.
        CPartition* p = selection->Get(i)->partition;
        if (!CPartition::Valid(p)) {
            continue;
        }
        const uint32_t partNumber = p->GetPartNumber();
        const uint32_t diskNumber = p->GetDiskNumber();
        result = VD_ArcSuppOp_BurnItem(manager, p, number, exportRequest, backup, nullptr, masks,
                                       masksLength);
        if (result != 0) {
            VD_LOG_FAILED(log, result, "Burn partition %u of disk %u", partNumber, diskNumber);
            break;
        }
        VD_ArcSuppOp_LogOk(log, "Burn partition %u of disk %u", partNumber, diskNumber);
        ++number;
    }
    CStubMan::Vbf_SetArcBackupComplex(0);
    return result;
}

}  // namespace VD_ArcSuppOp
