// The fix-up after a partition moved or was resized, and how an
// uncorrected hive or store reaches the running operation.
#include <cstring>

#include "core/api/memory.h"
#include "core/api/result_codes.h"
#include "core/api/rwblock.h"
#include "nt_searcher.h"
#include "runtime/log_api.h"
#include "stub1/comp.h"
#include "stub1/disk.h"
#include "stub1/model_root.h"
#include "stub1/oper_statistic.h"
#include "stub1/part.h"
#include "stub1/teletype.h"

namespace {

// Message numbers handed to CStub1Teletype. The first two report a correction made and are
// followed by disk and partition; the third reports one that was not made and also takes the path
// and the error code.
constexpr int32_t kMsgLettersUpdated = 776;
constexpr int32_t kMsgBcdUpdated = 777;
constexpr int32_t kMsgNotCorrected = 780;

bool IsVirtualDrive(CDisk* disk) {
    return (disk->GetFlags() & kDiskFlagVirtual) != 0;
}

// The disks a fix-up of `own` corrects: its own, and the others the search
// may look at.
bool Taken(CDisk* disk, CDisk* own) {
    // The disk being fixed passes without a question; any other disk needs correction to be
    // switched on and the search to accept it.
    return disk == own ||
           (!NTSearcher::NoBcdCorrection() && NTSearcher::DoesDiskAcceptForRegSearch(disk));
}

// Walks the computer's disks in order and hands `f` each non-free partition of the disks that
// Taken admits. The next partition is asked for from the current one after `f` returns, so `f`
// must leave the partition list as it is.
template <class F>
void ForEachTakenPartition(CComputer* computer, CDisk* own, F&& f) {
    for (CBaseObj* o = computer->GetNextObj(nullptr); o != nullptr; o = computer->GetNextObj(o)) {
        auto* disk = static_cast<CDisk*>(o);
        if (!CDisk::Valid(disk) || !Taken(disk, own)) {
            continue;
        }
        for (CPartition* p = disk->GetFirstNotFreePartitionEx(); p != nullptr;
             p = disk->GetNextNotFreePartitionEx(p)) {
            f(disk, p);
        }
    }
}

}  // namespace

// Brings one skipped correction to three places: the log, the user messages and the statistics of
// the running operation. It can be called with an invalid partition, which is shown as disk 0,
// partition 0, and with a null path, which is shown as empty text.
void NtFixupWarning(CPartition* partition, const char* what, const char* path, uint32_t code) {
    const uint32_t disk = CPartition::Valid(partition) ? partition->GetDiskNumber() : 0;
    const uint32_t part = CPartition::Valid(partition) ? partition->GetPartNumber() : 0;
    logprintf("!!!Warning: Hard Disk %u, Partition %u: %s \"%s\" was left uncorrected (0x%x)\n",
              disk, part, what, path != nullptr ? path : "", code);
    CStub1Teletype(0, kMsgNotCorrected, path != nullptr ? path : "", disk, part, code);
    // Without a running operation there are no statistics to add to; the log line and the message
    // have gone out by then.
    if (g_pOperStat != nullptr) {
        g_pOperStat->AddWarning(code);
    }
}

// Call this once the partition object already describes its new place: the destination is read
// from it, while the caller supplies the old place. `oldStart` and `oldLength` are in bytes, as
// they are set beside products of sectors and sector size.
void Reg_Correct_PartMovRsz(CPartition* partition, uint64_t oldStart, uint64_t oldLength,
                            const uint8_t* oldGuid, uint16_t letter) {
    if (!CPartition::Valid(partition)) {
        return;
    }
    CDisk* disk = partition->GetDisk();
    CComputer* computer = disk != nullptr ? disk->GetComputer() : nullptr;
    if (computer == nullptr || CBaseObj::m_writeEnable == 0 || NTSearcher::NoBcdCorrection() ||
        !NTSearcher::DoesDiskAcceptForRegSearch(disk)) {
        return;
    }
    NTSearcher searcher(1);
    const bool isVirtual = IsVirtualDrive(disk);
    // The search fills the item list that the per-partition corrections below go through, so it
    // has to run first; a result of 0 leaves nothing to correct.
    if (searcher.SearchForNTs(computer, 1, disk, isVirtual ? 1 : 0, isVirtual ? 0 : 1, 0, 0, 0,
                              1) == 0) {
        return;
    }
    const uint64_t sector = partition->GetSectorSize();
    const uint32_t signature = disk->GetMbrID();
    const uint8_t* diskGuid = disk->GetDiskGptGUID();
    const bool pureGpt = disk->IsUefiBoot() && !CModelRoot::IsEmptyGUID(diskGuid);

    __ChangeRefItem r{};
    // Here the table form is chosen. A dynamic disk with a GUID, or a GPT disk booted through
    // UEFI, is matched by partition GUID; otherwise both flags stay unset and the volume is
    // matched by disk signature and byte offset.
    if ((disk->IsDynamic() && !CModelRoot::IsEmptyGUID(disk->GetDiskDynGUID())) || pureGpt) {
        const uint8_t* current =
            disk->IsDynamic() ? partition->GetVolumeDynGUID() : partition->GetVolumeGptGUID();
        // A null `oldGuid` means the GUID did not change, so source and destination get the same
        // one. The volume table then needs no edit, but the enumeration key still does, since its
        // name holds offset and length.
        const uint8_t* old = oldGuid != nullptr ? oldGuid : current;
        if (!CModelRoot::IsEmptyGUID(old)) {
            r.srcIsGpt = 1;
            std::memcpy(r.srcPartGuid, old, 16);
        }
        if (!CModelRoot::IsEmptyGUID(current)) {
            r.dstIsGpt = 1;
            std::memcpy(r.dstPartGuid, current, 16);
        }
    }
    r.srcMbrId = r.dstMbrId = signature;
    r.srcOffset = oldStart;
    r.srcLength = oldLength;
    // Sectors become bytes here: a start of 2048 with 512-byte sectors gives 1048576, the unit the
    // registry data uses.
    r.dstOffset = partition->GetStart() * sector;
    r.dstLength = partition->GetSize() * sector;
    if (CModelRoot::IsWin32Letter(letter)) {
        // Turns the letter into its number in the alphabet: 'c' is raised to 'C', which is 67, and
        // 67 - 64 = 3. TableLetter accepts 1 to 26.
        r.dstLetter = uint16_t((letter >= 'a' ? letter - 'a' + 'A' : letter) - 64);
        r.dstLetterCheck = 1;
    }
    ForEachTakenPartition(computer, disk, [&](CDisk* d, CPartition* p) {
        // The plain pass comes before the letter pass because it may delete the values that
        // already name the destination, and a letter written earlier would be among them.
        int32_t changed = searcher.Reg_CorrectForPart(p, &r, 0, 0);
        if (r.dstLetter != 0) {
            changed |= searcher.Reg_CorrectForPart(p, &r, 0, 1);
        }
        if (changed) {
            CStub1Teletype(0, kMsgLettersUpdated, d->GetDiskNumber(), p->GetPartNumber());
        }
    });

    // The boot store gets a record of its own: it carries the disk GUIDs as well, and it uses the
    // GUID form just for the pure GPT case, so a dynamic disk outside that case goes by signature
    // and offset.
    __ChangeRefItem b{};
    if (pureGpt) {
        const uint8_t* current = partition->GetVolumeGptGUID();
        const uint8_t* old = oldGuid != nullptr ? oldGuid : current;
        if (!CModelRoot::IsEmptyGUID(old)) {
            b.srcIsGpt = 1;
            std::memcpy(b.srcDiskGuid, diskGuid, 16);
            std::memcpy(b.srcPartGuid, old, 16);
        }
        if (!CModelRoot::IsEmptyGUID(current)) {
            b.dstIsGpt = 1;
            std::memcpy(b.dstDiskGuid, diskGuid, 16);
            std::memcpy(b.dstPartGuid, current, 16);
        }
    }
    b.srcMbrId = b.dstMbrId = signature;
    b.srcOffset = oldStart;
    b.dstOffset = partition->GetStart() * sector;
    ForEachTakenPartition(computer, disk, [&](CDisk* d, CPartition* p) {
        if (searcher.Bcd_CorrectForPart(p, &b, 0, 0, 0, 1, 0, 0, 0, 0, 0, nullptr) != 0) {
            CStub1Teletype(0, kMsgBcdUpdated, d->GetDiskNumber(), p->GetPartNumber());
        }
    });
}

// Reads the first 8192 bytes of the volume and writes nothing back. The result is that of the
// read; whether a known file system name was found changes only the log.
uint32_t UpdateNtfsBoot(api::IDeviceRWBlock* block, api::IBaseMemoryManager* mm) {
    if (mm == nullptr) {
        return api::kErrNoMemory;
    }
    if (block == nullptr) {
        return api::kErrInvalid;
    }
    constexpr size_t kBootArea = 8192;
    auto* area = static_cast<uint8_t*>(mm->Malloc(kBootArea, api::kMallocZero));
    if (area == nullptr) {
        return api::kErrNoMemory;
    }
    const api::Result r = block->ReadBytes(0, area, kBootArea, 0);
    // The file system name sits at byte 3 of the boot sector and fills eight characters, so the
    // trailing spaces belong to the comparison.
    if (r == api::kOk &&
        (std::memcmp(area + 3, "NTFS    ", 8) == 0 || std::memcmp(area + 3, "BHFS    ", 8) == 0)) {
        // No boot program of our own replaces the volume's.
        logprintf("UpdateNtfsBoot: the volume keeps its boot code.\n");
    }
    mm->Free(area);
    return r;
}
