// An archive made of existing drive images: connected, described as a
// backup describes its disks, and written as a new index file.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/api/result_codes.h"
#include "orv/acts.h"
#include "runtime/log_api.h"
#include "stub1/disk.h"
#include "stub1/extended.h"
#include "stub1/log_host.h"
#include "stub1/part.h"
#include "vdarccore_backup.h"
#include "vdarccore_desc.h"
#include "vdarccore_handles.h"
#include "vdarccore_index.h"
#include "vdarccore_records.h"
#include "vdarcsupp_select.h"
#include "vdarcsuppop_check.h"
#include "vdarcsuppop_log.h"

namespace VD_Arc {

namespace {

using Request = _BACKUP_TO_VIRTUAL_DRIVES_INFO;
using Item = _BACKUP_TO_VIRTUAL_DRIVES_ITEM;
using Loc = _VIRTUAL_DRIVE_LOCATOR;

// Writes at most size - 1 bytes and leaves the last one alone, so the field must already be zeroed
// for the text to end there. A null text leaves the field untouched.
void PutText(uint8_t* field, size_t size, const char* text) {
    if (text != nullptr) {
        std::strncpy(reinterpret_cast<char*>(field), text, size - 1);
    }
}

// The used partitions of a disk, those inside an extended one first and
// then the extended one itself.
template <class F>
uint32_t ForEachUsed(CDisk* disk, F&& f) {
    // The first nonzero result of f ends the walk and is returned, so 0 means that f accepted
    // every used partition.
    for (CPartition* p = disk->GetFirstNotFreePartition(); p != nullptr;
         p = disk->GetNextNotFreePartition(p)) {
        if (p->IsExtended()) {
            auto* ext = static_cast<CExtendedPartition*>(p);
            for (CPartition* l = ext->GetFirstNotFreePartition(); l != nullptr;
                 l = ext->GetNextNotFreePartition(l)) {
                if (uint32_t r = f(l, false); r != 0) {
                    return r;
                }
            }
            if (uint32_t r = f(p, true); r != 0) {
                return r;
            }
            continue;
        }
        if (uint32_t r = f(p, false); r != 0) {
            return r;
        }
    }
    return 0;
}

// Works in two passes over the connected disks: the first lists each disk and its partitions as
// sources, the second finds those entries again and fills in their targets. The lists then go with
// a backup request built in memory to the routine that creates the descriptor. out is set only on
// success.
uint32_t Describe(CModelRoot* manager, const std::vector<CDisk*>& disks,
                  const PtrsList<char>* paths, const _STUB_FILE_INFO* indexFile,
                  const _VIRTUAL_DRIVE_BASIC_INFO* basic, const char* name, const char* label,
                  const char* hint, bool optionFlag, CLogFile* log, const _VDGuid* guid,
                  VDArc** out) {
    // The request ends in one item per disk, so three disks take kOffItems plus three times
    // sizeof(Item). The zero fill supplies the text terminators and leaves each option not set
    // below at 0.
    const size_t length = Request::kOffItems + disks.size() * sizeof(Item);
    std::vector<uint8_t> bytes(length, 0);
    auto* request = reinterpret_cast<Request*>(bytes.data());
    PutText(bytes.data() + Request::kOffArchiveName, 80, name);
    PutText(bytes.data() + Request::kOffArchiveLabel, Request::kArchiveLabelSize, label);
    PutText(bytes.data() + Request::kOffHint, 512, hint);
    if (basic != nullptr) {
        std::memcpy(bytes.data() + Request::kOffDriveInfo, basic, sizeof *basic);
    }
    std::memcpy(bytes.data() + Request::kOffTarget, indexFile, sizeof *indexFile);
    const uint32_t count = uint32_t(disks.size());
    std::memcpy(bytes.data() + Request::kOffItemsNumber, &count, 4);
    for (size_t i = 0; i < disks.size(); ++i) {
        // Each item names a whole disk by both its handle and its ID, in the order of disks.
        Item item{};
        item.object.handle = disks[i]->GetHandle();
        disks[i]->GetID(&item.object.id);
        std::memcpy(bytes.data() + Request::kOffItems + i * sizeof(Item), &item, sizeof item);
    }
    VD_ArcSupp::SelectList selection;
    // The selection must exist before the first pass, which hands it to VD_ArcSupp_AddPartDesc for
    // each partition.
    if (uint32_t r = VD_ArcSupp::VD_ArcSupp_CreateBackupPartSelectList(
            manager, request, length, &selection, false, false, false, log);
        r != 0) {
        return r;
    }
    VD_ArcCore::DiskBList diskDescs;
    VD_ArcCore::PartBList partDescs;
    for (CDisk* disk : disks) {
        auto d = std::make_unique<VD_ArcCore::_VDDiskBDesc>();
        std::memset(static_cast<void*>(d.get()), 0, sizeof *d);
        VD_Arc_FillVDDiskHandle(&d->source, disk);
        // release() gives the descriptor up to the list, so the pointer d is empty from here on.
        diskDescs.AddTail(d.release());
        if (uint32_t r = ForEachUsed(disk,
                                     [&](CPartition* p, bool) {
                                         return VD_ArcSupp::VD_ArcSupp_AddPartDesc(
                                             &selection, &partDescs, p, true, false);
                                     });
            r != 0) {
            return r;
        }
    }
    // The drives are their own copies: each disk and partition is its own
    // target.
    for (CDisk* disk : disks) {
        // This has to be a separate loop after the first one, because the lookup searches
        // diskDescs, which that loop fills.
        uint32_t found = 0;
        VD_ArcCore::_VDDiskBDesc* d =
            VD_ArcCore::VD_ArcCoreBackup_GetDiskDesc(&diskDescs, disk, nullptr, &found, log);
        if (d == nullptr) {
            const uint32_t r = ORV_ERROR(api::kEngInternalNotFound);
            VD_LOG_ERROR(log, "Try to internal find disk (disk %u) ... Failed",
                         disk->GetDiskNumber());
            return r;
        }
        VD_Arc_FillVDDiskHandle(&d->target, disk);
        if (uint32_t r = ForEachUsed(disk,
                                     [&](CPartition* p, bool) {
                                         // p is passed as both source and target. The bool that
                                         // marks an extended partition is ignored here as in the
                                         // first pass; only the order of the walk matters.
                                         return VD_ArcCore::VD_ArcCore_SetVolumeDesc(
                                             &partDescs, p, p, false, false, log, nullptr, nullptr);
                                     });
            r != 0) {
            return r;
        }
    }
    // disks is const here, so the call below gets a copy whose data() is mutable.
    std::vector<CDisk*> list = disks;
    PtrsList<char> drivePaths;
    // The strings still belong to the caller's list, so this one must not free them when it goes
    // out of scope.
    drivePaths.SetOwnsItems(false);
    for (size_t i = 0; i < paths->GetCount(); ++i) {
        drivePaths.AddTail(paths->Get(i));
    }
    VDArc* arc = nullptr;
    if (uint32_t r = VD_ArcCore::VD_ArcCoreBackup_CreateVDArc(
            manager, &arc, list.data(), &diskDescs, &partDescs, &drivePaths, nullptr, indexFile,
            false, request, length, GetTime(), false, false, false, optionFlag, log, guid, nullptr,
            0);
        r != 0) {
        return r;
    }
    // Set before the descriptor is handed back, and so before the caller writes it to the index
    // file.
    arc->flags |= kVDArcFromDrives;
    *out = arc;
    return 0;
}

}  // namespace

// Without a given descriptor the images are connected, described and disconnected first, and only
// then is the index file written, so a question about replacing it comes after all that work. With
// a given one, the image paths, password, texts, basic record, optionFlag and guid are not used.
uint32_t VD_Arc_CreateWriteVDArc(CModelRoot* manager, const PtrsList<char>* imagePaths,
                                 const _STUB_FILE_INFO* indexFile, const char* password,
                                 VDArc** arc, const _VIRTUAL_DRIVE_BASIC_INFO* basic,
                                 const char* name, const char* label, const char* hint,
                                 bool optionFlag, bool pinned, bool askReplace, CLogFile* log,
                                 const _VDGuid* guid) {
    if (indexFile == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    // Noted before made can change, because the end of the function needs it to tell a caller's
    // descriptor from one built here.
    const bool given = arc != nullptr && *arc != nullptr;
    VDArc* made = given ? *arc : nullptr;
    if (made == nullptr) {
        const size_t count = imagePaths != nullptr ? imagePaths->GetCount() : 0;
        if (count == 0) {
            return ORV_ERROR(kBioErrInternal);
        }
        const size_t length = _VIRTUAL_DRIVES_INFO::kOffLocations + count * sizeof(Loc);
        std::vector<uint8_t> request(length, 0);
        // Existing drives are only read: opened read-only, no archive probe.
        const uint32_t existing = 0x1 | 0x8;
        std::memcpy(request.data() + _VIRTUAL_DRIVES_INFO::kOffFlags, &existing, 4);
        if (password != nullptr) {
            std::strncpy(
                reinterpret_cast<char*>(request.data() + _VIRTUAL_DRIVES_INFO::kOffPassword),
                password, 256);
        }
        for (size_t i = 0; i < count; ++i) {
            uint8_t* loc = request.data() + _VIRTUAL_DRIVES_INFO::kOffLocations + i * sizeof(Loc);
            const uint32_t kind = 1;
            std::memcpy(loc + Loc::kOffType, &kind, 4);
            // Each location starts from the index file's record and then gets its own path. The
            // clear in between supplies the terminator, since PutText never writes the last byte.
            std::memcpy(loc + Loc::kOffFile, indexFile, sizeof *indexFile);
            std::memset(loc + Loc::kOffFilePath, 0, Loc::kFilePathSize);
            PutText(loc + Loc::kOffFilePath, Loc::kFilePathSize, imagePaths->Get(i));
        }
        // The entries start as null because the disconnect below receives the whole array even
        // when the connect has failed.
        std::vector<CDisk*> disks(count, nullptr);
        uint32_t r = VD_ArcSuppOp::VD_ArcSuppOp_ConnectVHDs(
            manager, reinterpret_cast<_VIRTUAL_DRIVES_INFO*>(request.data()), disks.data(),
            unsigned(count), log, false, false);
        if (r == 0) {
            r = Describe(manager, disks, imagePaths, indexFile, basic, name, label, hint,
                         optionFlag, log, guid, &made);
        }
        // Runs before r is looked at, so success and failure both pass through the disconnect and
        // the password wipe. The descriptor outlives the disks from here on, so it must not depend
        // on the CDisk objects.
        VD_ArcSuppOp::VD_ArcSuppOp_DisconnectVHDs(manager, disks.data(), unsigned(count));
        // Covers the 256 bytes the password copy may fill and the one after them.
        std::memset(request.data() + _VIRTUAL_DRIVES_INFO::kOffPassword, 0, 257);
        if (r != 0) {
            return r;
        }
    }
    const uint32_t r = VD_Arc_WriteNewIndexFile(manager, made, indexFile, pinned, askReplace, log);
    // On success a caller that passed arc gets the descriptor. Otherwise one built here is freed:
    // after a failed write *arc stays null, and with a null arc it is freed even on success. A
    // given descriptor is never freed here, so after a failure the caller still holds it.
    if (r == 0 && arc != nullptr) {
        *arc = made;
    } else if (!given) {
        VD_Arc_FreeVDArc(made);
    }
    return r;
}

}  // namespace VD_Arc
