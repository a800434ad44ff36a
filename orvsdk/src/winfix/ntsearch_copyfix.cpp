// The fix-ups after a partition was copied, restored, deleted, undeleted or
// given a letter, and after a whole disk was copied, restored or converted
// between MBR and GPT: the registries and BCD stores that see the partitions
// learn their new identities. None fails its operation; a hive or store left
// uncorrected is a warning of it (Reg_CorrectForPart, Bcd_CorrectForPart).
#include <cctype>
#include <cstring>
#include <new>
#include <vector>

#include "base/guid_text.h"
#include "bcd_install.h"
#include "core/api/result_codes.h"
#include "efi_boot.h"
#include "nt_searcher.h"
#include "ntsearch_bootfiles.h"
#include "runtime/log_api.h"
#include "stub1/comp.h"
#include "stub1/disk.h"
#include "stub1/model_root.h"
#include "stub1/part.h"
#include "stub1/teletype.h"

PtrsList<__ChangeRefItem> g_postChRefItemList;

namespace {

constexpr int32_t kMsgLettersUpdated = 776;
constexpr int32_t kMsgBcdUpdated = 777;
constexpr uint32_t kBootTypeNtldr = 11;

bool PureGpt(CDisk* disk) {
    return disk->IsUefiBoot() && !CModelRoot::IsEmptyGUID(disk->GetDiskGptGUID());
}

bool Hybrid(CDisk* disk) {
    return disk->DiskType == kDiskGpt && disk->DiskRetained != 0;
}

// The disk names its volumes by GUID in the registry.
bool RegistryByGuid(CDisk* disk) {
    return (disk->IsDynamic() && !CModelRoot::IsEmptyGUID(disk->GetDiskDynGUID())) || PureGpt(disk);
}

const uint8_t* RegistryGuid(CDisk* disk, CPartition* p) {
    return disk->IsDynamic() ? p->GetVolumeDynGUID() : p->GetVolumeGptGUID();
}

uint64_t StartBytes(CPartition* p) {
    return p->GetStart() * uint64_t(p->GetSectorSize());
}

uint64_t SizeBytes(CPartition* p) {
    return p->GetSize() * uint64_t(p->GetSectorSize());
}

// A fix-up may run: writes on, the setting off, the disk accepted.
bool MayCorrect(CDisk* disk) {
    return CBaseObj::m_writeEnable != 0 && !NTSearcher::NoBcdCorrection() && CDisk::Valid(disk) &&
           NTSearcher::DoesDiskAcceptForRegSearch(disk);
}

// One side of a reference, built unpacked and then stored into the packed
// record.
struct Side {
    int32_t isGpt = 0;
    uint32_t mbrId = 0;
    uint64_t offset = 0;
    uint64_t length = 0;
    uint8_t diskGuid[16] = {};
    uint8_t partGuid[16] = {};
};

void SetSource(__ChangeRefItem& r, const Side& s) {
    r.srcIsGpt = s.isGpt;
    r.srcMbrId = s.mbrId;
    r.srcOffset = s.offset;
    r.srcLength = s.length;
    std::memcpy(r.srcDiskGuid, s.diskGuid, 16);
    std::memcpy(r.srcPartGuid, s.partGuid, 16);
}

void SetDestination(__ChangeRefItem& r, const Side& s) {
    r.dstIsGpt = s.isGpt;
    r.dstMbrId = s.mbrId;
    r.dstOffset = s.offset;
    r.dstLength = s.length;
    std::memcpy(r.dstDiskGuid, s.diskGuid, 16);
    std::memcpy(r.dstPartGuid, s.partGuid, 16);
}

// How the registry names the partition.
Side RegistrySide(CDisk* disk, CPartition* p) {
    Side s;
    s.mbrId = disk->GetMbrID();
    s.offset = StartBytes(p);
    s.length = SizeBytes(p);
    if (RegistryByGuid(disk)) {
        const uint8_t* g = RegistryGuid(disk, p);
        if (!CModelRoot::IsEmptyGUID(g)) {
            s.isGpt = 1;
            std::memcpy(s.partGuid, g, 16);
        }
    }
    return s;
}

__ChangeRefItem RegistryRef(CDisk* sd, CPartition* s, CDisk* td, CPartition* t) {
    __ChangeRefItem r{};
    SetSource(r, RegistrySide(sd, s));
    SetDestination(r, RegistrySide(td, t));
    return r;
}

// How a BCD store names the partition (no length).
Side BcdSide(CDisk* disk, CPartition* p) {
    Side s;
    s.mbrId = disk->GetMbrID();
    s.offset = StartBytes(p);
    if (PureGpt(disk)) {
        s.isGpt = 1;
        std::memcpy(s.diskGuid, disk->GetDiskGptGUID(), 16);
        std::memcpy(s.partGuid, p->GetVolumeGptGUID(), 16);
    }
    return s;
}

__ChangeRefItem BcdRef(CDisk* sd, CPartition* s, CDisk* td, CPartition* t) {
    __ChangeRefItem r{};
    SetSource(r, BcdSide(sd, s));
    SetDestination(r, BcdSide(td, t));
    return r;
}

// Whether the copy takes over its old identity rather than standing
// beside it.
bool IsUnique(CDisk* target, CPartition* copy, uint32_t oldMbrId, uint64_t oldStart,
              const uint8_t* oldDiskGuid, const uint8_t* oldPartGuid) {
    if (PureGpt(target)) {
        return !(oldDiskGuid != nullptr &&
                 std::memcmp(oldDiskGuid, target->GetDiskGptGUID(), 16) == 0 &&
                 oldPartGuid != nullptr && !copy->IsGptGUIDUnique(oldPartGuid, 1));
    }
    const uint32_t sector = copy->GetSectorSize() != 0 ? copy->GetSectorSize() : 512;
    return !(oldMbrId != 0 && oldMbrId == target->GetMbrID() &&
             target->GetPartByStart(oldStart / sector) != nullptr);
}

void Show(int32_t message, CPartition* p) {
    CStub1Teletype(0, message, p->GetDiskNumber(), p->GetPartNumber());
}

template <class F>
void ForEachPartition(CDisk* disk, F&& f) {
    for (CPartition* p = disk->GetFirstNotFreePartitionEx(); p != nullptr;
         p = disk->GetNextNotFreePartitionEx(p)) {
        f(p);
    }
}

// The disks a conversion of `own` corrects: its own always, the others when
// accepted.
template <class F>
void ForEachTakenPartition(CComputer* computer, CDisk* own, F&& f) {
    for (CBaseObj* o = computer->GetNextObj(nullptr); o != nullptr; o = computer->GetNextObj(o)) {
        auto* disk = static_cast<CDisk*>(o);
        if (!CDisk::Valid(disk) ||
            (disk != own &&
             (NTSearcher::NoBcdCorrection() || !NTSearcher::DoesDiskAcceptForRegSearch(disk)))) {
            continue;
        }
        ForEachPartition(disk, f);
    }
}

bool IsVirtualDrive(CDisk* disk) {
    return (disk->GetFlags() & kDiskFlagVirtual) != 0;
}

uint32_t SearchLikeDisk(NTSearcher& searcher, CDisk* disk) {
    const bool isVirtual = IsVirtualDrive(disk);
    return searcher.SearchForNTs(disk->GetComputer(), 1, disk, isVirtual ? 1 : 0, isVirtual ? 0 : 1,
                                 0, 0, 0, 1);
}

// Offers the Windows on `t` to the stores of the other partitions of its
// disk (the copy, restore and undelete rule); true when a store took it.
bool AddToDiskStores(NTSearcher& searcher, CDisk* disk, CPartition* t, __ChangeRefItem& ref,
                     int changeBeforeAdd, bool includeSelf) {
    const uint32_t type = Bcd_BootTypeOf(CheckContainWindows(t, nullptr), disk->IsUefiBoot(),
                                         BcdBootRule::kCopyFixup);
    if (type == 0) {
        return false;
    }
    const bool ntldr = type == kBootTypeNtldr;
    const bool ownFiles = ntldr && ntldrFixFiles(true, t, nullptr);
    bool taken = false;
    ForEachPartition(disk, [&](CPartition* p) {
        if (p == t && !includeSelf) {
            return;
        }
        bool lacks = false;
        if (ntldr && p != t) {
            lacks = !ntldrFixFiles(true, p, nullptr);
            if (lacks && !ownFiles) {
                return;
            }
        }
        if (searcher.Bcd_CorrectForPart(p, &ref, 0, 1, changeBeforeAdd, type, 0, 0, 0, 0, 0,
                                        nullptr) == 0) {
            return;
        }
        taken = true;
        Show(kMsgBcdUpdated, p);
        if (ntldr) {
            if (lacks && !ntldrFixFiles(false, t, p)) {
                logprintf(
                    "!!!Warning: the loader files of Hard Disk %u, Partition %u were not "
                    "copied.\n",
                    t->GetDiskNumber(), t->GetPartNumber());
            }
            disk->BootIni_CorrectErrors(1);
        }
    });
    return taken;
}

// What the copy and the restore share after their references are made.
void AfterCopy(NTSearcher& searcher, CDisk* target, CPartition* t, __ChangeRefItem& r1,
               __ChangeRefItem& r2, bool unique, int noBootLinks, int changeBeforeAdd) {
    if (searcher.Reg_CorrectForPart(t, &r1, 0, 0) != 0) {
        Show(kMsgLettersUpdated, t);
    }
    if (searcher.HasBcd(t) &&
        searcher.Bcd_CorrectForPart(t, &r2, 0, 0, 0, 1, 0, 0, 0, 0, 0, nullptr) != 0) {
        Show(kMsgBcdUpdated, t);
    }
    if (noBootLinks) {
        return;
    }
    if (target->DiskType == kDiskGpt && t->IsGptRecovery()) {
        bool taken = false;
        ForEachPartition(target, [&](CPartition* p) {
            if (p != t &&
                searcher.Bcd_CorrectForPart(p, &r2, 0, 0, 0, 1, 0, 0, 0, 0, 0, nullptr) != 0) {
                taken = true;
                Show(kMsgBcdUpdated, p);
            }
        });
        if (!taken && unique) {
            Reg_AddPostChRefItem(r2);
        }
    } else if (!AddToDiskStores(searcher, target, t, r2, changeBeforeAdd, false) && unique &&
               Bcd_BootTypeOf(CheckContainWindows(t, nullptr), target->IsUefiBoot(),
                              BcdBootRule::kCopyFixup) != 0) {
        Reg_AddPostChRefItem(r2);
    }
    // A store arrived: it takes what waited for a store on its disk.
    if (searcher.HasBcd(t) && !searcher.HasBcb(t) && unique) {
        const bool gpt = PureGpt(target);
        for (__ChangeRefItem* pending : g_postChRefItemList) {
            const bool here =
                gpt ? pending->dstIsGpt != 0 &&
                          std::memcmp(pending->dstDiskGuid, target->GetDiskGptGUID(), 16) == 0
                    : pending->dstMbrId == target->GetMbrID();
            if (here &&
                searcher.Bcd_CorrectForPart(t, pending, 0, 0, 0, 1, 0, 0, 0, 0, 0, nullptr) != 0) {
                Show(kMsgBcdUpdated, t);
            }
        }
        const bool system = (target->DiskType == kDiskGpt && IsEfiSystemPartition(t)) || t->IsMsr();
        if (system) {
            Reg_ClearPostChRefItems();
        }
        Bcd_Correct_Obj(target->GetComputer(), target, t, 1, system ? 0 : 1, 0);
    }
}

bool IsGuidText(const char* s) {
    for (int i = 0; i < 36; ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? s[i] != '-' : !std::isxdigit(static_cast<unsigned char>(s[i]))) {
            return false;
        }
    }
    return true;
}

// The search-only pass that ends the disk fix-ups; it changes nothing.
void FinalPass(CDisk* disk) {
    Bcd_Correct_Obj(disk->GetComputer(), disk, nullptr, 0, 0, 0);
}

}  // namespace

bool Reg_AddPostChRefItem(const __ChangeRefItem& ref) {
    for (const __ChangeRefItem* item : g_postChRefItemList) {
        if (std::memcmp(item, &ref, sizeof ref) == 0) {
            return false;
        }
    }
    auto* copy = new (std::nothrow) __ChangeRefItem(ref);
    if (copy == nullptr) {
        return false;
    }
    g_postChRefItemList.AddTail(copy);
    return true;
}

void Reg_ClearPostChRefItems() {
    g_postChRefItemList.Clear();
}

void Reg_Correct_PartCop(CPartition* source, CPartition* copy, int noBootLinks) {
    if (!CPartition::Valid(source) || !CPartition::Valid(copy)) {
        return;
    }
    CDisk* sd = source->GetDisk();
    CDisk* td = copy->GetDisk();
    if (!CDisk::Valid(sd) || !MayCorrect(td) || td->GetComputer() == nullptr) {
        return;
    }
    const bool unique = IsUnique(td, copy, sd->GetMbrID(), StartBytes(source),
                                 PureGpt(sd) ? sd->GetDiskGptGUID() : nullptr,
                                 PureGpt(sd) ? source->GetVolumeGptGUID() : nullptr);
    NTSearcher searcher(1);
    if (SearchLikeDisk(searcher, td) == 0) {
        return;
    }
    __ChangeRefItem r1 = RegistryRef(sd, source, td, copy);
    __ChangeRefItem r2 = BcdRef(sd, source, td, copy);
    AfterCopy(searcher, td, copy, r1, r2, unique, noBootLinks, unique ? 1 : 0);
}

void Reg_Correct_PartRst(CPartition* restored, uint32_t oldMbrId, uint64_t oldStart,
                         uint64_t oldLength, int regGuid, int bcdGuid, const uint8_t* oldDiskGuid,
                         const uint8_t* oldPartGuid, int volumeName, const char* archivePath,
                         int noBootLinks) {
    if (!CPartition::Valid(restored)) {
        return;
    }
    CDisk* td = restored->GetDisk();
    if (!MayCorrect(td) || td->GetComputer() == nullptr) {
        return;
    }
    const bool guidRule = bcdGuid != 0 && PureGpt(td);
    bool unique = true;
    if (guidRule) {
        const bool sameDisk = oldDiskGuid != nullptr && !CModelRoot::IsEmptyGUID(oldDiskGuid) &&
                              std::memcmp(oldDiskGuid, td->GetDiskGptGUID(), 16) == 0;
        unique =
            !(sameDisk && oldPartGuid != nullptr && !restored->IsGptGUIDUnique(oldPartGuid, 1));
    } else if (!PureGpt(td)) {
        unique = IsUnique(td, restored, oldMbrId, oldStart, nullptr, nullptr);
    }
    NTSearcher searcher(1);
    if (SearchLikeDisk(searcher, td) == 0) {
        return;
    }
    __ChangeRefItem r1{};
    r1.srcMbrId = oldMbrId;
    r1.srcOffset = oldStart;
    r1.srcLength = oldLength;
    if (regGuid != 0 && oldPartGuid != nullptr && !CModelRoot::IsEmptyGUID(oldPartGuid)) {
        r1.srcIsGpt = 1;
        std::memcpy(r1.srcPartGuid, oldPartGuid, 16);
    }
    SetDestination(r1, RegistrySide(td, restored));
    if (archivePath != nullptr && volumeName != 0 && oldMbrId == 0) {
        r1.srcHasVolumeName = 1;
        const char* name = std::strrchr(archivePath, '/');
        if (name == nullptr) {
            name = std::strrchr(archivePath, '\\');
        }
        name = name != nullptr ? name + 1 : archivePath;
        if (std::strlen(name) >= 36 && IsGuidText(name)) {
            std::memcpy(r1.srcVolumeName, name, 36);
            r1.srcVolumeName[36] = 0;
        }
    }
    __ChangeRefItem r2{};
    r2.srcMbrId = oldMbrId;
    r2.srcOffset = oldStart;
    if (bcdGuid != 0 && oldDiskGuid != nullptr && oldPartGuid != nullptr &&
        !CModelRoot::IsEmptyGUID(oldPartGuid)) {
        r2.srcIsGpt = 1;
        std::memcpy(r2.srcDiskGuid, oldDiskGuid, 16);
        std::memcpy(r2.srcPartGuid, oldPartGuid, 16);
    }
    Side bcd = BcdSide(td, restored);
    bcd.length = 0;
    SetDestination(r2, bcd);
    AfterCopy(searcher, td, restored, r1, r2, unique, noBootLinks, 1);
}

uint32_t Reg_Correct_PartDel(CComputer* computer, uint32_t mbrId, uint64_t byteOffset, int byGuid,
                             const uint8_t* diskGuid, const uint8_t* partGuid) {
    if (computer == nullptr || CBaseObj::m_writeEnable == 0 || NTSearcher::NoBcdCorrection()) {
        return 0;
    }
    NTSearcher searcher(1);
    if (searcher.SearchForNTs(computer, 1, nullptr, 0, 0, 0, 0, 0, 1) == 0) {
        return 0;
    }
    __ChangeRefItem ref{};
    ref.dstMbrId = mbrId;
    ref.dstOffset = byteOffset;
    if (byGuid != 0 && diskGuid != nullptr && partGuid != nullptr) {
        ref.dstIsGpt = 1;
        std::memcpy(ref.dstDiskGuid, diskGuid, 16);
        std::memcpy(ref.dstPartGuid, partGuid, 16);
    }
    for (CBaseObj* o = computer->GetNextObj(nullptr); o != nullptr; o = computer->GetNextObj(o)) {
        auto* disk = static_cast<CDisk*>(o);
        if (!CDisk::Valid(disk)) {
            continue;
        }
        ForEachPartition(disk, [&](CPartition* p) {
            if (searcher.Bcd_CorrectForPart(p, &ref, 1, 0, 0, 1, 0, 0, 0, 0, 0, nullptr) != 0) {
                Show(kMsgBcdUpdated, p);
            }
        });
    }
    return 0;
}

PartGoneRef Reg_TakePartGoneRef(CPartition* partition) {
    PartGoneRef ref;
    if (CBaseObj::m_writeEnable == 0 || !CPartition::Valid(partition)) {
        return ref;
    }
    CPartition* windows = partition->GetRegCorrectPartOnDelete();
    CDisk* disk = windows != nullptr ? windows->GetDisk() : nullptr;
    if (!CDisk::Valid(disk)) {
        return ref;
    }
    ref.computer = disk->GetComputer();
    ref.mbrId = disk->GetMbrID();
    ref.offset = StartBytes(windows);
    if (NTSearcher::IsDiskGuid(disk, 0)) {
        ref.byGuid = 1;
        std::memcpy(ref.diskGuid, disk->GetDiskGptGUID(), 16);
        std::memcpy(ref.partGuid, NTSearcher::GetPartGuid(windows, 0), 16);
    }
    return ref;
}

void Reg_Correct_PartGone(const PartGoneRef& ref) {
    if (ref.computer != nullptr) {
        Reg_Correct_PartDel(ref.computer, ref.mbrId, ref.offset, ref.byGuid,
                            ref.byGuid ? ref.diskGuid : nullptr,
                            ref.byGuid ? ref.partGuid : nullptr);
    }
}

void Reg_Correct_PartUnd(CPartition* partition) {
    if (!CPartition::Valid(partition)) {
        return;
    }
    CDisk* disk = partition->GetDisk();
    if (!MayCorrect(disk) || disk->GetComputer() == nullptr) {
        return;
    }
    NTSearcher searcher(1);
    if (searcher.SearchForNTs(disk, 0, 0, 0, 1) == 0) {
        return;
    }
    __ChangeRefItem ref{};
    ref.dstMbrId = disk->GetMbrID();
    ref.dstOffset = StartBytes(partition);
    if (PureGpt(disk)) {
        ref.dstIsGpt = 1;
        std::memcpy(ref.dstDiskGuid, disk->GetDiskGptGUID(), 16);
        std::memcpy(ref.dstPartGuid, partition->GetVolumeGptGUID(), 16);
    }
    AddToDiskStores(searcher, disk, partition, ref, 0, true);
    if (searcher.HasBcd(partition) && !searcher.HasBcb(partition)) {
        Bcd_Correct_Obj(disk->GetComputer(), disk, partition, 1, 1, 0);
    }
}

void Reg_Correct_PartMnt(uint16_t letter, CPartition* mounted, CPartition* windows) {
    if (!CPartition::Valid(mounted) || !CPartition::Valid(windows) || windows == mounted) {
        return;
    }
    CDisk* disk = mounted->GetDisk();
    if (!MayCorrect(disk)) {
        return;
    }
    CModelRoot* manager = disk->GetStubMan();
    if (manager == nullptr || manager->GetSysPart() == windows) {
        return;
    }
    NTSearcher searcher(1);
    if (searcher.SearchForNTs(windows, 0, 0, 0, 1) == 0) {
        return;
    }
    __ChangeRefItem ref{};
    const uint8_t* guid = RegistryGuid(disk, mounted);
    if (RegistryByGuid(disk) && !CModelRoot::IsEmptyGUID(guid)) {
        ref.dstIsGpt = 1;
        std::memcpy(ref.dstPartGuid, guid, 16);
    } else {
        ref.dstMbrId = disk->GetMbrID();
        ref.dstOffset = StartBytes(mounted);
        ref.dstLength = SizeBytes(mounted);
    }
    ref.dstLetter = letter;
    ref.dstLetterCheck = 0;
    if (searcher.Reg_CorrectForPart(windows, &ref, 0, 1) != 0) {
        Show(kMsgLettersUpdated, windows);
    }
}

void Reg_Correct_DiskCop(CDisk* source, CDisk* target, const PtrsList<CPartition>* sources,
                         const std::vector<std::pair<CPartition*, CPartition*>>* mapping) {
    if (!MayCorrect(target) ||
        (!CDisk::Valid(source) && sources == nullptr && mapping == nullptr)) {
        return;
    }
    NTSearcher searcher(1);
    if (searcher.SearchForNTs(target, 0, 0, 0, 1) == 0) {
        return;
    }
    std::vector<std::pair<CPartition*, CPartition*>> pairs;
    if (mapping != nullptr && !mapping->empty()) {
        // The copy knows which partition became which: trust it over order.
        for (const auto& [s, t] : *mapping) {
            if (CPartition::Valid(s) && CPartition::Valid(t) && t->GetDisk() == target &&
                CDisk::Valid(s->GetDisk())) {
                pairs.emplace_back(s, t);
            }
        }
    } else {
        std::vector<CPartition*> from;
        if (CDisk::Valid(source)) {
            ForEachPartition(source, [&](CPartition* p) { from.push_back(p); });
        } else {
            for (CPartition* p : *sources) {
                if (CPartition::Valid(p) && CDisk::Valid(p->GetDisk())) {
                    from.push_back(p);
                }
            }
        }
        size_t i = 0;
        ForEachPartition(target, [&](CPartition* t) {
            if (i < from.size()) {
                pairs.emplace_back(from[i++], t);
            }
        });
    }
    ForEachPartition(target, [&](CPartition* x) {
        for (const auto& [s, t] : pairs) {
            CDisk* sd = s->GetDisk();
            __ChangeRefItem r = RegistryRef(sd, s, target, t);
            if (searcher.Reg_CorrectForPart(x, &r, 0, 0) != 0) {
                Show(kMsgLettersUpdated, x);
            }
            __ChangeRefItem b = BcdRef(sd, s, target, t);
            if (searcher.Bcd_CorrectForPart(x, &b, 0, 0, 0, 1, 0, 0, 0, 0, 0, nullptr) != 0) {
                Show(kMsgBcdUpdated, x);
            }
        }
    });
    FinalPass(target);
}

void Reg_Correct_DiskRst(CDisk* disk, PtrsList<__ChangeRefItem>* refs, uint32_t oldMbrId) {
    if (!MayCorrect(disk) || refs == nullptr) {
        return;
    }
    NTSearcher searcher(1);
    if (searcher.SearchForNTs(disk, 0, 0, 0, 1) == 0) {
        return;
    }
    ForEachPartition(disk, [&](CPartition* p) {
        for (__ChangeRefItem* r : *refs) {
            if (r->dstOffset == StartBytes(p)) {
                r->dstLength = SizeBytes(p);
                break;
            }
        }
    });
    __ChangeRefItem merged{};
    merged.srcMbrId = oldMbrId;
    merged.dstMbrId = disk->GetMbrID();
    ForEachPartition(disk, [&](CPartition* p) {
        for (const __ChangeRefItem* r : *refs) {
            merged.srcOffset = r->srcOffset;
            merged.srcLength = r->srcLength;
            merged.dstOffset = r->dstOffset;
            merged.dstLength = r->dstLength;
            if (r->srcIsGpt != 0) {
                merged.srcIsGpt = merged.dstIsGpt = 1;
                std::memcpy(merged.srcDiskGuid, r->srcDiskGuid, 16);
                std::memcpy(merged.srcPartGuid, r->srcPartGuid, 16);
                std::memcpy(merged.dstDiskGuid, r->dstDiskGuid, 16);
                std::memcpy(merged.dstPartGuid, r->dstPartGuid, 16);
            }
            if (searcher.Reg_CorrectForPart(p, &merged, 0, 0) != 0) {
                Show(kMsgLettersUpdated, p);
            }
            if (searcher.Bcd_CorrectForPart(p, &merged, 0, 0, 0, 1, 0, 0, 0, 0, 0, nullptr) != 0) {
                Show(kMsgBcdUpdated, p);
            }
        }
    });
    FinalPass(disk);
}

void Reg_Correct_DiskCvtGuidToMbr(CDisk* disk, const PtrsList<__PartGuidOrMbrRef>* collected,
                                  int bcdFirst) {
    if (!CDisk::Valid(disk) || disk->GetComputer() == nullptr || disk->IsDynamic() ||
        !(disk->DiskType == kDiskMbr || Hybrid(disk)) || !MayCorrect(disk)) {
        return;
    }
    CComputer* computer = disk->GetComputer();
    if (bcdFirst != 0) {
        Bcd_Correct_Obj(computer, disk, nullptr, 1, 1, 0);
    }
    NTSearcher searcher(1);
    if (collected != nullptr && SearchLikeDisk(searcher, disk) != 0) {
        PtrsList<__PartGuidOrMbrRef> list;
        std::vector<std::pair<const __PartGuidOrMbrRef*, CPartition*>> pairs;
        size_t i = 0;
        ForEachPartition(disk, [&](CPartition* p) {
            const __PartGuidOrMbrRef* ref = collected->Get(i++);
            if (ref == nullptr) {
                return;
            }
            if (CModelRoot::IsEmptyGUID(ref->partGuid)) {
                NtFixupWarning(p, "the volume names of", "\\MountedDevices", api::kEngBadParam);
                return;
            }
            auto* e = new (std::nothrow) __PartGuidOrMbrRef{};
            if (e == nullptr) {
                return;
            }
            e->isGpt = 1;
            e->mbrId = disk->GetMbrID();
            e->offset = StartBytes(p);
            e->length = SizeBytes(p);
            std::memcpy(e->partGuid, ref->partGuid, 16);
            list.AddTail(e);
            pairs.emplace_back(ref, p);
        });
        if (!list.IsEmpty()) {
            ForEachTakenPartition(computer, disk, [&](CPartition* p) {
                if (searcher.Reg_CorrectForPart(p, &list, 1, 0) != 0) {
                    Show(kMsgLettersUpdated, p);
                }
            });
            if (bcdFirst == 0) {
                __ChangeRefItem b{};
                b.srcMbrId = b.dstMbrId = disk->GetMbrID();
                for (const auto& [ref, part] : pairs) {
                    b.srcOffset = ref->offset;
                    b.dstOffset = StartBytes(part);
                    ForEachTakenPartition(computer, disk, [&](CPartition* p) {
                        if (searcher.Bcd_CorrectForPart(p, &b, 0, 0, 0, 1, 0, 0, 0, 0, 0,
                                                        nullptr) != 0) {
                            Show(kMsgBcdUpdated, p);
                        }
                    });
                }
            }
        }
    }
    Bcd_Correct_DiskGptEfiBootMigrateToMbr(disk);
}

void Reg_Correct_DiskCvtMbrToGuid(CDisk* disk, const PtrsList<__PartGuidOrMbrRef>* collected) {
    if (!CDisk::Valid(disk) || disk->GetComputer() == nullptr ||
        (disk->IsDynamic() && !disk->IsLdm()) || !disk->IsUefiBoot() || !MayCorrect(disk)) {
        return;
    }
    CComputer* computer = disk->GetComputer();
    NTSearcher searcher(1);
    if (collected != nullptr && SearchLikeDisk(searcher, disk) != 0) {
        PtrsList<__PartGuidOrMbrRef> list;
        size_t i = 0;
        ForEachPartition(disk, [&](CPartition* p) {
            const __PartGuidOrMbrRef* ref = collected->Get(i++);
            if (ref == nullptr) {
                return;
            }
            auto* e = new (std::nothrow) __PartGuidOrMbrRef{};
            if (e == nullptr) {
                return;
            }
            const uint8_t* guid = RegistryGuid(disk, p);
            if (CModelRoot::IsEmptyGUID(guid)) {
                // An empty GUID names no volume: writing it would lose the
                // name the registry has.
                NtFixupWarning(p, "the volume names of", "\\MountedDevices", api::kEngBadParam);
                delete e;
                return;
            }
            e->isGpt = 0;
            // The registry names the volume by the signature it had before:
            // a conversion may give the protective MBR another one.
            e->mbrId = ref->mbrId != 0 ? ref->mbrId : disk->GetMbrID();
            e->offset = ref->offset;
            std::memcpy(e->partGuid, guid, 16);
            e->length = SizeBytes(p);
            list.AddTail(e);
        });
        if (!list.IsEmpty()) {
            ForEachTakenPartition(computer, disk, [&](CPartition* p) {
                if (searcher.Reg_CorrectForPart(p, &list, 1, 0) != 0) {
                    Show(kMsgLettersUpdated, p);
                }
            });
        }
    }
    Bcd_Correct_DiskGptEfiBootMigrateToGpt(disk);
}
