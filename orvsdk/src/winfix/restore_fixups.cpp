// The Windows corrections after restores from archives: the disk model's
// records turned into the references of the registry and store fix-ups.
#include "winfix/restore_fixups.h"

#include <cstring>
#include <new>

#include "nt_searcher.h"
#include "stub1/disk.h"
#include "stub1/part.h"

void CorrectPartitionRestore(CPartition* restored, const ArchivedPartitionPlace& archived) {
    if (!CPartition::Valid(restored)) {
        return;
    }
    // Both GPT identifiers name the old volume in the registry and in the
    // stores; the partition's alone only in the registry.
    const bool both = archived.diskAndPartGuids;
    const bool regGuid = both || archived.partGuidOnly;
    Reg_Correct_PartRst(restored, archived.mbrId, archived.start, archived.length, regGuid ? 1 : 0,
                        both ? 1 : 0, both ? archived.diskGuid : nullptr,
                        regGuid ? archived.partGuid : nullptr, archived.vhdArchive ? 1 : 0,
                        archived.archiveName.empty() ? nullptr : archived.archiveName.c_str(),
                        archived.noBootLinks ? 1 : 0);
}

void CorrectDiskRestore(CDisk* disk, const std::vector<RestoredPartitionPlace>& places,
                        uint32_t archivedMbrId) {
    if (!CDisk::Valid(disk) || places.empty()) {
        return;
    }
    PtrsList<__ChangeRefItem> refs;
    for (const RestoredPartitionPlace& p : places) {
        auto* r = new (std::nothrow) __ChangeRefItem{};
        if (r == nullptr) {
            return;
        }
        r->srcIsGpt = p.archivedGpt ? 1 : 0;
        r->srcOffset = p.archivedStart;
        r->srcLength = p.archivedLength;
        if (p.archivedGpt) {
            std::memcpy(r->srcDiskGuid, p.archivedDiskGuid, 16);
            std::memcpy(r->srcPartGuid, p.archivedPartGuid, 16);
        }
        r->dstIsGpt = p.newGpt ? 1 : 0;
        r->dstOffset = p.newStart;
        r->dstLength = p.newLength;
        if (p.newGpt) {
            std::memcpy(r->dstDiskGuid, p.newDiskGuid, 16);
            std::memcpy(r->dstPartGuid, p.newPartGuid, 16);
        }
        refs.AddTail(r);
    }
    Reg_Correct_DiskRst(disk, &refs, archivedMbrId);
}
