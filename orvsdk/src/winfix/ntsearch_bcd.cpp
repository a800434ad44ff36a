// The BCD store found on one partition: its device entries follow a
// partition's new identity, get added, removed or looked for, and those
// that name a partition gone from a present disk are dropped.
#include <cstring>
#include <string>

#include "base/byte_order.h"
#include "base/guid_text.h"
#include "core/api/result_codes.h"
#include "nt_searcher.h"
#include "ntsearch_bootfiles.h"
#include "reg/reg.h"
#include "reg_file.h"
#include "runtime/error_text.h"
#include "runtime/log_api.h"
#include "stub1/comp.h"
#include "stub1/disk.h"
#include "stub1/model_root.h"
#include "stub1/part.h"
#include "winfix/bcd.h"
#include "winfix/store_backup.h"

// Edits the device entries of one BCD hive through a RegFile, in a mode chosen by the integer
// switches of Bcd_CorrectForPart. That method settles whether there is work to do, opens the hive,
// checks it first if it is going to change it, runs one mode and closes it. When invalid entries
// are to go, the store library calls Bcd_EnumInvalidEntries back, which gathers into these two
// lists, and the removals start only after the enumeration has returned. The lists are shared by
// the whole process, so two such runs must not overlap. IsPartInBcd is the presence query built on
// the same method.
PtrsList<BcdInvalidMbrEntry> g_Bcd_InvalidMbrEntriesList;
PtrsList<BcdInvalidGptEntry> g_Bcd_InvalidGptEntriesList;

namespace {

// Removal of what no entry names.
constexpr uint32_t kBcdNothingMatched = api::kNtNotFound;

// StillBootable keeps GPT partitions of these types on their type alone, without searching them
// for Windows.
constexpr const char* kKeptGptTypes[] = {
    "DE94BBA4-06D1-4D40-A16A-BFD50179D6AC",  // Windows recovery
    "C12A7328-F81F-11D2-BA4B-00A0C93EC93B",  // EFI system
    "E3C9E316-0B5C-4DB8-817D-F92DF00215AE",  // Microsoft reserved
    "DC3AA867-F13F-4A13-5645-524944414EBC",  // Backup Haven
};

// The text is turned into the stored byte layout before the comparison, because the two forms
// order their bytes differently. A null stored type or a text that does not parse counts as no
// match.
bool TypeIs(const uint8_t* stored, const char* text) {
    base::Guid g{};
    uint8_t bytes[16];
    if (stored == nullptr || !base::ParseGuid(text, &g)) {
        return false;
    }
    base::StoreGuid(bytes, g);
    return std::memcmp(stored, bytes, 16) == 0;
}

bool SameMbrPlace(const __ChangeRefItem& r) {
    return r.srcMbrId == r.dstMbrId && r.srcOffset == r.dstOffset;
}

bool SameGuids(const __ChangeRefItem& r) {
    return std::memcmp(r.srcDiskGuid, r.dstDiskGuid, 16) == 0 &&
           std::memcmp(r.srcPartGuid, r.dstPartGuid, 16) == 0;
}

// An MBR entry names its disk by the 32-bit disk ID, a GPT entry by GUID. An empty disk GUID
// identifies no disk, so it is turned down before the comparison and cannot match an entry whose
// field is empty too.
bool DiskNames(CDisk* disk, const BcdPartDevice& d, bool mbr) {
    if (mbr) {
        return disk->GetMbrID() == base::LoadLe32(d.disk);
    }
    return disk->IsUefiBoot() && !CModelRoot::IsEmptyGUID(disk->GetDiskGptGUID()) &&
           std::memcmp(disk->GetDiskGptGUID(), d.disk, 16) == 0;
}

// Only the partition part of the entry is compared here. Start offsets repeat from disk to disk,
// so the caller must first have matched the disk with DiskNames.
CPartition* PartitionNamed(CDisk* disk, const BcdPartDevice& d, bool mbr) {
    for (CPartition* p = disk->GetFirstNotFreePartitionEx(); p != nullptr;
         p = disk->GetNextNotFreePartitionEx(p)) {
        if (mbr) {
            // The entry holds a byte offset while the partition knows its start in sectors. Start
            // 2048 with 512-byte sectors gives 1048576; the cast keeps the product in 64 bits.
            if (p->GetStart() * uint64_t(p->GetSectorSize()) == base::LoadLe64(d.partition)) {
                return p;
            }
        } else if (disk->IsUefiBoot() && std::memcmp(p->GetVolumeGptGUID(), d.partition, 16) == 0) {
            return p;
        }
    }
    return nullptr;
}

// Whether an entry naming the partition may stay.
bool StillBootable(CPartition* p, bool mbr) {
    if (!p->IsWindowsSupported()) {
        return false;
    }
    if (!mbr) {
        for (const char* type : kKeptGptTypes) {
            if (TypeIs(p->GetVolumeGptTypeGUID(), type)) {
                return true;
            }
        }
    }
    if (p->IsBackupHaven() || p->IsBackupHavenBoot(1, 1)) {
        return true;
    }
    // The search covers this one partition. A BCD store of its own is enough to keep the entry;
    // only without one does the version of the Windows found here decide.
    NTSearcher searcher(0);
    searcher.SearchForNTs(p, 1, 0, 0, 1);
    if (searcher.HasBcd(p)) {
        return true;
    }
    _NT_SEARCH_ITEM* root = nullptr;
    if (!searcher.HasNTRoot(p, &root)) {
        return false;
    }
    const uint32_t version = root->WinFlags & kWinVersionMask;
    // On MBR any version from NT 4 up passes. On GPT, Windows 8 and later pass as they are, Vista
    // up to Windows 8 needs the 64-bit flag as well, and anything older fails.
    return version >= kWinNt4 &&
           (version >= kWin8 || mbr || (version >= kWinVista && (root->WinFlags & kWin64) != 0));
}

// The hive engine's full check of a store: 0, or why it may not be changed.
uint32_t StoreDamage(RegFile& store) {
    reg::HREG hive = nullptr;
    uint32_t r = reg::RegInit(&store, &hive, true);
    if (r == api::kOk) {
        reg::RegStatus status{};
        r = reg::CheckReg(hive, &status);
    }
    // The hive is closed whenever a handle came back, even if RegInit reported an error. Only the
    // return code of the check is used, not the details in the status.
    if (hive != nullptr) {
        reg::RegClose(hive);
    }
    return r;
}

// A store a cut correction left torn comes back from the copy kept of it
// first; the check's result after that (a store still torn is damaged).
uint32_t StoreDamageAfterMend(RegFile& store, api::IDeviceRWBlock* block, const std::string& path) {
    if (const uint32_t opened = MendHiveFromCopy(store, block, path); opened != 0) {
        return opened;
    }
    const uint32_t damage = StoreDamage(store);
    // A hive can pass the check and still be marked torn. That case is turned into a write error,
    // so that 0 means both tests were passed.
    return damage != 0 ? damage : (HiveFileTorn(store) ? api::kEngWrite : 0);
}

void LogSide(const char* side, bool gpt, uint32_t mbrId, uint64_t offset, uint32_t sectorSize) {
    if (gpt) {
        logprintf("%s: Gpt\n", side);
    } else {
        // The offset is in bytes and is logged in sectors: 1048576 with 512-byte sectors prints as
        // 0x800. A sector size of 0 prints the bytes instead of dividing by zero.
        logprintf("%s: Mbr, diskMbrID = 0x%08X, partStart = 0x%llx\n", side, mbrId,
                  static_cast<unsigned long long>(sectorSize != 0 ? offset / sectorSize : offset));
    }
}

}  // namespace

// Called back by the store library for a device entry: 1 reports it as invalid and puts it on a
// list, 0 leaves it alone. The object is the pointer given to Bcd_CorrectForPart as its reference,
// which in this mode is a computer or a disk, not a __ChangeRefItem. Any other kind of object
// leaves the entry in place.
int32_t Bcd_EnumInvalidEntries(BcdPartDevice* device, uint32_t length, void* object) {
    auto* obj = static_cast<CBaseObj*>(object);
    // The length is tested before any other field is read, since a shorter buffer would not hold a
    // whole BcdPartDevice.
    if (device == nullptr || length < sizeof(BcdPartDevice) || !CBaseObj::Valid(obj) ||
        device->deviceType == kBcdDeviceAny) {
        return 0;
    }
    const bool mbr = device->partitionStyle == kBcdStyleMbr;
    bool diskPresent = false;
    CPartition* part = nullptr;
    if (obj->IsCompObj()) {
        auto* computer = static_cast<CComputer*>(obj);
        // The walk ends at the first disk that has the partition, not at the first whose identity
        // matches. If two disks carry the same ID and only the second has a partition at that
        // offset, the entry is still resolved.
        for (CBaseObj* o = computer->GetNextObj(nullptr); o != nullptr && part == nullptr;
             o = computer->GetNextObj(o)) {
            auto* disk = static_cast<CDisk*>(o);
            if (CDisk::Valid(disk) && DiskNames(disk, *device, mbr)) {
                diskPresent = true;
                part = PartitionNamed(disk, *device, mbr);
            }
        }
    } else if (obj->IsDiskObj()) {
        auto* disk = static_cast<CDisk*>(obj);
        if (DiskNames(disk, *device, mbr)) {
            diskPresent = true;
            part = PartitionNamed(disk, *device, mbr);
        }
    } else {
        return 0;
    }
    // An entry of a disk that is not here (unplugged, or not the disk being
    // validated) says nothing about its partition: it stays.
    if (!diskPresent || (part != nullptr && StillBootable(part, mbr))) {
        return 0;
    }
    if (mbr) {
        auto* e = new (std::nothrow)
            BcdInvalidMbrEntry{base::LoadLe32(device->disk), base::LoadLe64(device->partition)};
        g_Bcd_InvalidMbrEntriesList.AddTail(e);
    } else {
        auto* e = new (std::nothrow) BcdInvalidGptEntry{};
        if (e != nullptr) {
            // The identity is copied because the list is read after the enumeration has ended,
            // when the buffer behind the device may no longer hold this entry.
            std::memcpy(e->disk, device->disk, 16);
            std::memcpy(e->partition, device->partition, 16);
        }
        g_Bcd_InvalidGptEntriesList.AddTail(e);
    }
    return 1;
}

// The switches are tested in a fixed order: firmware entry, delete invalid, remove, presence
// check, and last update or add. An earlier one therefore wins when several are set. The result is
// 1 if the chosen mode did or found something, and 0 otherwise, including every failure to open,
// check or close the store.
int32_t NTSearcher::Bcd_CorrectForPart(CPartition* partition, void* reference, int bRemoveEntry,
                                       int bAddEntry, int bChangeBeforeAdd, uint32_t AddBootType,
                                       int bDeleteInvalid, int bCheckExists,
                                       int bAddEntryForEfiNvram, int32_t efiFlag,
                                       uint32_t efiNumber, uint8_t* efiGuid) {
    logprintf(
        "\nEnter Bcd_CorrectForPart: \n    bRemoveEntry = %d\n    bAddEntry = %d\n"
        "    bChangeBeforeAdd = %d\n    bDeleteInvalid = %d\n    bCheckExists = %d\n"
        "    bAddEntryForEfiNvram = %d\n    AddBootType = %d\n",
        bRemoveEntry, bAddEntry, bChangeBeforeAdd, bDeleteInvalid, bCheckExists,
        bAddEntryForEfiNvram, int(AddBootType));
    if (!CPartition::Valid(partition) || reference == nullptr) {
        logprintf("Exit Bcd_CorrectForPart: result 0\n");
        return 0;
    }
    // With bDeleteInvalid the pointer is really the computer or disk object for the callback, so
    // this cast holds only in the other modes. That is why the logging and the comparison below
    // are skipped for it.
    auto* ref = static_cast<__ChangeRefItem*>(reference);
    if (!bDeleteInvalid) {
        const uint32_t sector = partition->GetSectorSize();
        LogSide("Src", ref->srcIsGpt != 0, ref->srcMbrId, ref->srcOffset, sector);
        LogSide("Dst", ref->dstIsGpt != 0, ref->dstMbrId, ref->dstOffset, sector);
        // Only an update can have nothing to do; the firmware entry's
        // reference carries no source at all.
        if (!bAddEntry && !bRemoveEntry && !bAddEntryForEfiNvram && SameMbrPlace(*ref)) {
            // An equal disk ID and offset settle the matter unless both sides are GPT. A GPT
            // partition that kept its place but got a new GUID still has entries to update, so
            // there the GUIDs must be equal too.
            if (!ref->srcIsGpt || !ref->dstIsGpt) {
                logprintf("Exit Bcd_CorrectForPart: no need to correct for Mbr entry\n");
                return 0;
            }
            if (SameGuids(*ref)) {
                logprintf("Exit Bcd_CorrectForPart: no need to correct for Gpt entry\n");
                return 0;
            }
        }
    }
    _NT_SEARCH_ITEM* item = ItemOf(partition, &_NT_SEARCH_ITEM::has_bcd);
    if (item == nullptr) {
        logprintf("Exit Bcd_CorrectForPart: can't found item to correct\n");
        return 0;
    }
    // Only the presence query leaves the store as it is; every other mode
    // that cannot do its work leaves Windows pointing at the wrong place.
    const bool changes = !bCheckExists || bAddEntryForEfiNvram || bDeleteInvalid || bRemoveEntry;
    // A presence query that fails stays silent and simply answers 0; the modes that change the
    // store tell the user which path failed and with what code.
    const auto warn = [&](const std::string& path, uint32_t code) {
        if (changes) {
            NtFixupWarning(partition, "the boot configuration", path.c_str(), code);
        }
    };
    const bool vozd = partition->IsVozdRequired(1, 0);
    api::IDeviceRWBlock* block = nullptr;
    // The path is relative to the volume. It is used as it is when the volume is read through its
    // block, and gets the mount point in front of it when the host has the volume mounted.
    std::string path = item->nt_bcd_path;
    // A presence query reads: it opens the volume and the store read-only,
    // so that it answers in virtual mode too.
    if (vozd) {
        // A block obtained here is given back by ReleaseVolumeRWBlock at the end. Returning early
        // on null is fine, as there is nothing to release then.
        block = changes ? partition->GetVolumeRWBlock(0, 1) : partition->GetVolumeRWBlock(1, 0);
        if (block == nullptr) {
            const uint32_t e = partition->GetLastError();
            if (e != 0) {
                ORV_ERROR(e);
            }
            warn(path, e);
            return 0;
        }
    } else {
        char mount[1024] = {};
        partition->GetMountPathByPart(mount, 2);
        path = std::string(mount) + item->nt_bcd_path;
    }
    logprintf("b_vozd = %d\nb_bootable = %d\n", vozd ? 1 : 0, 0);
    logprintf("b_external = %d\nsRegPath = %s\n", 1, path.c_str());
    int32_t result = 0;
    {
        // The inner scope ends the RegFile before the volume block beneath it is released; the
        // store must not outlive the block it works through.
        RegFile store;
        const uint32_t opened = store.Init(path.c_str(), block, !changes);
        if (opened != 0) {
            // A journal that is not empty keeps its own code, so the warning can tell it apart.
            // Every other opening error is reported as cannot-open.
            const uint32_t code = MapVozError(int32_t(opened)) == api::kEngJournalNotEmpty
                                      ? api::kEngJournalNotEmpty
                                      : api::kEngCannotOpen;
            logprintf("BCD registry init for path \"%s\" failed with 0x%x.\n", path.c_str(), code);
            warn(path, code);
        } else if (const uint32_t damage = changes ? StoreDamageAfterMend(store, block, path) : 0;
                   damage != 0) {
            // The store library would skip what it cannot read and change
            // the rest: a store half taught is worse than one left alone.
            logprintf("BCD registry \"%s\" fails its check (0x%x): left as it is.\n", path.c_str(),
                      damage);
            warn(path, damage);
            store.Close();
        } else {
            // A change is written over a copy kept of the store.
            if (changes) {
                store.KeepCopyWhileWriting();
            }
            // The cast to the base comes before the conversion to void*, because the library turns
            // the pointer back without knowing RegFile. With several bases, the address of the
            // RegApi part may differ from that of the object.
            void* file = static_cast<reg::RegApi*>(&store);
            // A failing call of the store library, other than a removal
            // that found nothing to remove.
            const auto check = [&](uint32_t r) {
                // The code is passed on even when no warning is given, so a removal that matched
                // nothing still counts as not done for the caller.
                if (r != 0 && r != kBcdNothingMatched) {
                    warn(path, r);
                }
                return r;
            };
            const auto gptExists = [&] {
                int32_t found = 0;
                BCD_External_IsGptPartitionInBcd(file, ref->dstDiskGuid, ref->dstPartGuid,
                                                 BCD_BOOT_TYPE(AddBootType), &found);
                logprintf("BCD_External_IsGptPartitionInBcd: bExists = %d\n", found);
                return found != 0;
            };
            const auto mbrExists = [&] {
                int32_t found = 0;
                BCD_External_IsMbrPartitionInBcd(file, ref->dstMbrId, ref->dstOffset,
                                                 BCD_BOOT_TYPE(AddBootType), &found);
                logprintf("BCD_External_IsMbrPartitionInBcd: bExists = %d\n", found);
                return found != 0;
            };
            if (bAddEntryForEfiNvram) {
                const uint32_t r = check(BCD_External_AddGptPartitionInBcdForEfiNvram(
                    file, ref->dstDiskGuid, ref->dstPartGuid, efiNumber, efiFlag, efiGuid));
                logprintf("BCD_External_AddGptPartitionInBcdForEfiNvram: ret = %d\n",
                          r == 0 ? 1 : 0);
                result = r == 0 ? 1 : 0;
            } else if (bDeleteInvalid) {
                // Both lists are emptied before and after the run. An entry left over from another
                // store would otherwise be removed from this one as well.
                g_Bcd_InvalidMbrEntriesList.Clear();
                g_Bcd_InvalidGptEntriesList.Clear();
                uint32_t invalid = 0;
                check(BCD_External_EnumerateBootDevices(file, Bcd_EnumInvalidEntries, reference,
                                                        &invalid, nullptr));
                if (invalid != 0) {
                    // Removal waits until the enumeration is over, so the store is not changed
                    // while the library is walking it. One successful removal is enough for a
                    // result of 1, even if others fail.
                    for (const BcdInvalidMbrEntry* e : g_Bcd_InvalidMbrEntriesList) {
                        if (check(BCD_External_RemoveMbrPartitionInBcd(file, e->signature,
                                                                       e->offset)) == 0) {
                            result = 1;
                        }
                    }
                    for (const BcdInvalidGptEntry* e : g_Bcd_InvalidGptEntriesList) {
                        if (check(BCD_External_RemoveGptPartitionInBcd(file, e->disk,
                                                                       e->partition)) == 0) {
                            result = 1;
                        }
                    }
                }
                g_Bcd_InvalidMbrEntriesList.Clear();
                g_Bcd_InvalidGptEntriesList.Clear();
            } else if (bRemoveEntry) {
                // For a GPT partition the GPT form is tried first. If that fails or matches
                // nothing, the MBR form is tried, so an entry that names the partition by disk ID
                // and offset is still found.
                if (ref->dstIsGpt && check(BCD_External_RemoveGptPartitionInBcd(
                                         file, ref->dstDiskGuid, ref->dstPartGuid)) == 0) {
                    result = 1;
                } else {
                    result = check(BCD_External_RemoveMbrPartitionInBcd(file, ref->dstMbrId,
                                                                        ref->dstOffset)) == 0
                                 ? 1
                                 : 0;
                }
            } else if (bCheckExists) {
                // A GPT miss falls through to the MBR lookup, so either form of entry counts as
                // present.
                result = (ref->dstIsGpt && gptExists()) || mbrExists() ? 1 : 0;
            } else {
                uint32_t updated = 0;
                if (!bAddEntry || bChangeBeforeAdd) {
                    // This repeats the test made on entry, because that one is passed over when
                    // bAddEntry is set. Without it, an add with bChangeBeforeAdd would run an
                    // update from a place to itself.
                    const bool skip =
                        SameMbrPlace(*ref) && (!ref->srcIsGpt || !ref->dstIsGpt || SameGuids(*ref));
                    logprintf("bSkipChange = %d\n", skip ? 1 : 0);
                    if (!skip) {
                        if (ref->srcIsGpt) {
                            check(BCD_External_UpdateGptPartitionInBcd(
                                file, ref->srcDiskGuid, ref->dstDiskGuid, ref->srcPartGuid,
                                ref->dstPartGuid, &updated, nullptr));
                            logprintf("BCD_External_UpdateGptPartitionInBcd: UpdatedEntries = %u\n",
                                      updated);
                        }
                        // The MBR update runs for an MBR source, and for a GPT source whose GPT
                        // update touched no entry. In both cases its count is the one that decides
                        // the result.
                        if (updated == 0 || !ref->srcIsGpt) {
                            check(BCD_External_UpdateMbrPartitionInBcd(
                                file, ref->srcMbrId, ref->dstMbrId, ref->srcOffset, ref->dstOffset,
                                &updated, nullptr));
                            logprintf("BCD_External_UpdateMbrPartitionInBcd: UpdatedEntries = %u\n",
                                      updated);
                        }
                    }
                }
                result = updated != 0 ? 1 : 0;
                if (updated == 0 && bAddEntry) {
                    // An entry is added only if the update changed none and none names the
                    // destination yet, which prevents duplicates. With no update hit and no such
                    // entry the add runs and the result is 1; if one is already there, the result
                    // stays 0, as nothing was changed.
                    if (!((ref->dstIsGpt && gptExists()) || mbrExists())) {
                        // Starting from a failure code sends an MBR destination straight to the
                        // MBR add. A GPT destination gets there only if its GPT add failed.
                        uint32_t r = 1;
                        if (ref->dstIsGpt) {
                            r = check(BCD_External_AddGptPartitionInBcd(
                                file, ref->dstDiskGuid, ref->dstPartGuid,
                                BCD_BOOT_TYPE(AddBootType)));
                            logprintf("BCD_External_AddGptPartitionInBcd: ret = %d\n",
                                      r == 0 ? 1 : 0);
                        }
                        if (r != 0) {
                            r = check(BCD_External_AddMbrPartitionInBcd(
                                file, ref->dstMbrId, ref->dstOffset, BCD_BOOT_TYPE(AddBootType)));
                            logprintf("BCD_External_AddMbrPartitionInBcd: ret = %d\n",
                                      r == 0 ? 1 : 0);
                        }
                        result = r == 0 ? 1 : 0;
                    }
                }
            }
            // The volume's file reaches the disk when it closes.
            const uint32_t closed = store.Close();
            if (closed != 0) {
                warn(path, closed);
                // A failed close cancels a success already noted, since the change may not have
                // reached the disk.
                result = 0;
            }
        }
    }
    if (block != nullptr) {
        partition->ReleaseVolumeRWBlock();
    }
    logprintf("Exit Bcd_CorrectForPart: result %d\n", result);
    return result;
}

bool NTSearcher::IsPartInBcd(CPartition* storePart, CPartition* target) {
    if (!HasBcd(storePart) || !CPartition::Valid(target)) {
        return false;
    }
    CDisk* disk = target->GetDisk();
    if (disk == nullptr) {
        return false;
    }
    __ChangeRefItem ref{};
    if (disk->IsUefiBoot() && !CModelRoot::IsEmptyGUID(disk->GetDiskGptGUID())) {
        ref.dstIsGpt = 1;
        std::memcpy(ref.dstDiskGuid, disk->GetDiskGptGUID(), 16);
        std::memcpy(ref.dstPartGuid, target->GetVolumeGptGUID(), 16);
    }
    // The disk ID and offset are filled in for GPT disks too, because the presence check falls
    // back to the MBR form when the GPT form is not found.
    ref.dstMbrId = disk->GetMbrID();
    ref.dstOffset = target->GetStart() * uint64_t(target->GetSectorSize());
    // Only bCheckExists is set, so the store is opened read-only and no warning is raised. The
    // source side of the reference stays zero, as the query looks at the destination alone.
    return Bcd_CorrectForPart(storePart, &ref, 0, 0, 0, 1, 0, 1, 0, 0, 0, nullptr) != 0;
}
