/*
 * Keeps a computer's list of disks and answers lookups by walking it: the first disk that matches,
 * or the first whose own lookup gives a partition, ends the walk. Entries are cast to CDisk
 * unchecked, so the list must hold nothing else. Copying from another computer and AddDisk fill
 * the list, and AddDisk picks the place by disk number. GetTmpRWBlock builds on GetTmpPart, and
 * the CoreStorage check builds on the group search. The copy check compares disk and partition
 * numbers, not the list.
 */
#include "comp.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "copy/copy_flags.h"
#include "core/api/result_codes.h"
#include "core/api/rwblock.h"
#include "disk.h"
#include "fdisk/fdisk_tree.h"
#include "model_root.h"
#include "part.h"
#include "runtime/error_text.h"

namespace {

// GetDiskByID takes an all-zero identifier field as absent; without this test a blank field would
// match each disk whose own field is blank.
bool IsZero(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (p[i] != 0) {
            return false;
        }
    }
    return true;
}

// The list is an array of pointers closed by a null entry; a null list excludes nothing. Disks are
// compared by address, not by number.
bool Excluded(const CDisk* const* list, const CDisk* disk) {
    for (; list != nullptr && *list != nullptr; ++list) {
        if (*list == disk) {
            return true;
        }
    }
    return false;
}

}  // namespace

// One shared set for all callers without a manager, built on the first call. It lets Layers()
// return a reference in every case, so callers test the single layer they need, as GetTmpRWBlock
// does with Devices().
IModelLayers& NoModelLayers() {
    static ModelLayerSet none;
    return none;
}

IModelLayers& CComputer::Layers() {
    CModelRoot* man = GetStubMan();
    return man != nullptr ? man->Layers() : NoModelLayers();
}

uint32_t CComputer::GetID(ObjID_tag* id) {
    if (id == nullptr) {
        return api::kEngBadParam;
    }
    // The wipe starts four bytes in, so the first four bytes of the record are not cleared by it.
    // The kind is set afterwards, so that the wipe cannot undo it.
    std::memset(reinterpret_cast<uint8_t*>(id) + 4, 0, sizeof *id - 4);
    id->kind = kObjComputer;
    return 0;
}

uint32_t CComputer::Create(CModelRoot* manager, CComputer* source) {
    // The manager is set before any disk is copied, because each copy is created with this
    // computer as its parent.
    SetStubMan(manager);
    if (source == nullptr) {
        return 0;
    }
    // The old disks are dropped before the source is read, so the source must be a different
    // computer.
    DeleteAllEntries();
    uint32_t r = 0;
    for (CBaseObj* o = source->GetHead(); o; o = source->GetNextObj(o)) {
        auto* disk = new (std::nothrow) CDisk();
        if (disk == nullptr) {
            r = api::kEngNoMemory;
            continue;
        }
        r = disk->CreateCopy(this, static_cast<CDisk*>(o));
        if (r == 0) {
            // Only a finished copy enters the list, which then owns it; a failed one is still
            // owned here and is deleted. Tail insertion keeps the order of the source.
            AddTail(disk);
        } else {
            delete disk;
        }
    }
    return r;
}

void CComputer::SaveStateToLog(IComputerStateLog* log, int level) {
    if (log == nullptr) {
        log = m_pStubMan != nullptr ? m_pStubMan->ActionLog() : nullptr;
        if (log == nullptr) {
            return;
        }
    }
    log->PutCompState(this, level);
}

CDisk* CComputer::GetDiskBySlot(unsigned int position) {
    return static_cast<CDisk*>(GetObjectByNumber(position));
}

CDisk* CComputer::GetDiskByNumber(unsigned int number) {
    for (CBaseObj* o = GetHead(); o; o = GetNextObj(o)) {
        if (static_cast<CDisk*>(o)->GetDiskNumber() == number) {
            return static_cast<CDisk*>(o);
        }
    }
    return nullptr;
}

CDisk* CComputer::GetDiskByRWBlock(api::IDeviceRWBlock* block) {
    for (CBaseObj* o = GetHead(); o; o = GetNextObj(o)) {
        if (static_cast<CDisk*>(o)->GetDiskRWBlock() == block) {
            return static_cast<CDisk*>(o);
        }
    }
    return nullptr;
}

// Tries the identifier's values from strongest to weakest and falls back to the disk number. A
// value found on one disk settles the search. A value found on several settles it only with
// acceptDuplicates, or with idOnly for the values other than the MBR signature; otherwise the next
// value is tried. For example, if two disks share the MBR signature and neither option is set,
// *unique becomes 0 and the number decides.
CDisk* CComputer::GetDiskByID(const ObjID_tag* id, const CDisk* const* excluded, int numberCheck,
                              int acceptEmpty, int* searchedById, int* unique, int acceptDuplicates,
                              int idOnly, CDisk** duplicate) {
    if (id == nullptr) {
        return nullptr;
    }
    if (searchedById) {
        *searchedById = 0;
    }
    if (unique) {
        *unique = 1;
    }
    enum Value { kLdm, kGpt, kLvm, kMbr };
    for (Value value : {kLdm, kGpt, kLvm, kMbr}) {
        bool present = value == kLdm   ? !IsZero(id->dynGuid, 16)
                       : value == kGpt ? !IsZero(id->diskGuid, 16)
                       : value == kLvm ? !IsZero(id->dynUuid, 40)
                                       : id->mbrSignature != 0;
        // A value the identifier lacks is passed over without touching the outputs, so
        // *searchedById stays 0 when only the number was available.
        if (!present) {
            continue;
        }
        if (searchedById) {
            *searchedById = 1;
        }
        // The first match is kept as candidate while the walk goes on, since only a second match
        // can show that the value is not unique.
        CDisk* candidate = nullptr;
        bool single = true;
        for (CBaseObj* o = GetHead(); o; o = GetNextObj(o)) {
            auto* d = static_cast<CDisk*>(o);
            if (Excluded(excluded, d) ||
                (candidate != nullptr && d->GetDiskNumber() == candidate->GetDiskNumber())) {
                // An entry with the candidate's disk number counts as the same disk, not as a
                // duplicate of it.
                continue;
            }
            bool equal = value == kLdm   ? std::memcmp(d->GetDiskDynGUID(), id->dynGuid, 16) == 0
                         : value == kGpt ? std::memcmp(d->GetDiskGptGUID(), id->diskGuid, 16) == 0
                         : value == kLvm ? std::memcmp(d->GetDiskDynUUID(), id->dynUuid, 40) == 0
                                         : d->GetMbrID() == id->mbrSignature;
            if (!equal) {
                continue;
            }
            if (candidate == nullptr) {
                candidate = d;
                continue;
            }
            single = false;
            if (duplicate) {
                *duplicate = d;
            }
            // A second match is enough to know the value is shared, so *duplicate receives the
            // second match in list order and later ones are not looked for.
            break;
        }
        if (candidate != nullptr) {
            if (unique) {
                *unique = single ? 1 : 0;
            }
            if (single || acceptDuplicates || (idOnly && value != kMbr)) {
                return candidate;
            }
        } else if (idOnly && value != kMbr) {
            // With idOnly, a present LDM, GPT or LVM value that no disk carries ends the search. A
            // missing MBR signature does not: the number is still tried.
            return nullptr;
        }
    }
    if (!IsDiskObj(id->kind) && !IsPartObj(id->kind)) {
        return nullptr;
    }
    // Identifiers name disks by their BIOS number.
    CDisk* d = id->diskNumber >= 128 ? GetDiskByNumber(id->diskNumber - 128) : nullptr;
    // Numbers in the identifier start at 128: 128 names disk 0, 130 names disk 2, and anything
    // below 128 names none. Without numberCheck the number alone is enough.
    if (!numberCheck || d == nullptr) {
        return d;
    }
    if (acceptEmpty && d->IsEmpty()) {
        return d;
    }
    // Under numberCheck, a disk that was not accepted as empty needs more than its number: the
    // identifier must have no signature and be flagged as not unique, and no other disk in the
    // list may carry this disk's signature.
    if (id->mbrSignature == 0 && (id->flags & kObjIdMbrNotUnique)) {
        uint32_t own = d->GetMbrID();
        bool ownUnique = true;
        for (CBaseObj* o = GetHead(); o; o = GetNextObj(o)) {
            if (o != d && static_cast<CDisk*>(o)->GetMbrID() == own) {
                ownUnique = false;
            }
        }
        if (ownUnique) {
            return d;
        }
    }
    return nullptr;
}

CPartition* CComputer::GetPartByLabel(const char* label) {
    for (CBaseObj* o = GetHead(); o; o = GetNextObj(o)) {
        if (CPartition* p = static_cast<CDisk*>(o)->GetPartByLabel(label)) {
            return p;
        }
    }
    return nullptr;
}

CPartition* CComputer::GetPartByLetter(uint16_t letter) {
    for (CBaseObj* o = GetHead(); o; o = GetNextObj(o)) {
        if (CPartition* p = static_cast<CDisk*>(o)->GetPartByLetter(letter)) {
            return p;
        }
    }
    return nullptr;
}

CPartition* CComputer::GetPartBySymLink(const char* link, const char** rest) {
    for (CBaseObj* o = GetHead(); o; o = GetNextObj(o)) {
        if (CPartition* p = static_cast<CDisk*>(o)->GetPartBySymLink(link, rest)) {
            return p;
        }
    }
    return nullptr;
}

CPartition* CComputer::GetBhPart() {
    for (CBaseObj* o = GetHead(); o; o = GetNextObj(o)) {
        if (CPartition* p = static_cast<CDisk*>(o)->GetBhPart()) {
            return p;
        }
    }
    return nullptr;
}

CPartition* CComputer::GetPartByPath(char* path, int rewrite) {
    if (path == nullptr) {
        return nullptr;
    }
    // The mount point of the file system that holds the path is the
    // longest prefix of it that a partition is mounted on: the path is cut
    // at its last "/" until a disk knows the prefix.
    std::string copy = path;
    // For "/mnt/a/b" the prefixes asked are "/mnt/a/b", "/mnt/a", "/mnt" and "/". All disks are
    // asked about one prefix before it is shortened, so a deeper mount on a later disk wins over
    // "/" on an earlier one.
    while (!copy.empty()) {
        // The disks take a writable buffer, so each prefix gets its own; copy must stay intact for
        // the next cut.
        std::vector<char> asked(copy.begin(), copy.end());
        asked.push_back('\0');
        for (CBaseObj* o = GetHead(); o; o = GetNextObj(o)) {
            if (CPartition* p = static_cast<CDisk*>(o)->GetPartByPath(asked.data(), rewrite)) {
                if (rewrite) {
                    // The buffer is no longer than the caller's path, so the text fits back into
                    // it as long as the disk kept within the buffer.
                    std::memcpy(path, asked.data(), std::strlen(asked.data()) + 1);
                }
                return p;
            }
        }
        size_t slash = copy.rfind('/');
        // A path without a slash is asked about once, and "/" is the last prefix; without the
        // second test the loop would cut "/" to itself forever.
        if (slash == std::string::npos || copy == "/") {
            break;
        }
        // A slash at position 0 is kept, so "/mnt" becomes "/" and not an empty string, and the
        // root is asked too.
        copy.resize(slash == 0 ? 1 : slash);
    }
    return nullptr;
}

CPartition* CComputer::GetBhBootPart(bool strict) {
    for (CBaseObj* o = GetHead(); o; o = GetNextObj(o)) {
        if (CPartition* p = static_cast<CDisk*>(o)->GetBhBootPart(strict)) {
            return p;
        }
    }
    return nullptr;
}

CPartition* CComputer::GetTmpPart(const std::vector<CPartition*>* excluded, int,
                                  unsigned long long wanted) {
    // A partition is excluded by address or by equal disk and partition numbers, so another object
    // for the same partition is caught as well. The list must not contain null entries.
    auto isExcluded = [excluded](CPartition* p) {
        if (excluded == nullptr) {
            return false;
        }
        for (CPartition* e : *excluded) {
            if (e == p || (e->GetDiskNumber() == p->GetDiskNumber() &&
                           e->GetPartNumber() == p->GetPartNumber())) {
                return true;
            }
        }
        return false;
    };
    CPartition* best = nullptr;
    uint64_t bestFree = 0;
    for (CBaseObj* o = GetHead(); o; o = GetNextObj(o)) {
        auto* disk = static_cast<CDisk*>(o);
        if (disk->GetFlags() & (kDiskFlagRemovable | (1u << 3) | kDiskFlagVirtual)) {
            continue;
        }
        for (CPartition* p = disk->GetFirstNotFreePartitionEx(); p;
             p = disk->GetNextNotFreePartitionEx(p)) {
            if (!p->IsFormatted() || p->IsError() || p->IsMsr() || p->IsLocked() || isExcluded(p)) {
                continue;
            }
            ACT_FLAGS flags{};
            // Either of the two action bits is enough; a partition whose flags cannot be read is
            // passed over.
            if (p->GetActionFlags(&flags, 0) != 0 ||
                (flags.W & ((1ull << 27) | (1ull << 31))) == 0) {
                continue;
            }
            const uint64_t fs = p->GetFSSize();
            const uint64_t used = p->GetUsedSize();
            // Sizes are in sectors: 1000 in the file system with 400 used at 512 bytes each leaves
            // 307200 bytes. The comparison keeps the unsigned subtraction from wrapping when used
            // exceeds the size.
            uint64_t room = fs > used ? (fs - used) * p->GetSectorSize() : 0;
            // Free space beyond the largest file the file system can hold is of no use to a single
            // temporary file.
            room = std::min<uint64_t>(room, p->GetMaxFileSizeBytes());
            if (room > bestFree) {
                best = p;
                bestFree = room;
                // Testing inside the best-so-far branch misses nothing: until this returns,
                // bestFree is at most wanted, so a partition with more always gets here. If none
                // has more, the roomiest is returned although it may be too small; with no room
                // anywhere the result is null.
                if (wanted != 0 && room > wanted) {
                    return p;
                }
            }
        }
    }
    return best;
}

void CComputer::GetTmpRWBlock(CPartition* first, CPartition* second, void** out,
                              unsigned long long size, int flag) {
    IModelDevices* devices = Layers().Devices();
    if (devices == nullptr) {
        return;  // no block-device layer: no temporary device
    }
    std::vector<CPartition*> excluded;
    for (CPartition* p : {first, second}) {
        if (p != nullptr) {
            excluded.push_back(p);
        }
    }
    // Each partition on which the file cannot be made joins the excluded list, so GetTmpPart
    // offers another one next time and the loop ends when it has none left.
    while (CPartition* p = GetTmpPart(&excluded, flag, size)) {
        uint32_t error = 0;
        if (api::IDeviceRWBlock* block = devices->CreateFileBlock("tmprwblk.bin", p, &error)) {
            if (out != nullptr) {
                *out = block;
            } else {
                // With nowhere to hand the block over, it is destroyed at once instead of being
                // left without an owner.
                block->Destroy();
            }
            return;
        }
        excluded.push_back(p);
    }
}

namespace {

// The partition that holds the image file of a virtual disk, for that disk
// or one of its partitions; null for anything else.
CPartition* ImageHost(CBaseObj* object) {
    if (CDisk::Valid(object)) {
        return static_cast<CDisk*>(object)->GetImageHostPartition();
    }
    if (CPartition::Valid(object)) {
        auto* part = static_cast<CPartition*>(object);
        CDisk* disk = part->IsVHD() ? part->GetDisk() : nullptr;
        return disk != nullptr ? disk->GetImageHostPartition() : nullptr;
    }
    return nullptr;
}

// Whether the object is the host's disk (a disk) or the host itself (a
// partition), told by disk and partition numbers.
bool IsHostOrItsDisk(CBaseObj* object, CPartition* host) {
    if (CDisk::Valid(object)) {
        return static_cast<CDisk*>(object)->GetDiskNumber() == host->GetDiskNumber();
    }
    if (CPartition::Valid(object)) {
        auto* part = static_cast<CPartition*>(object);
        return part->GetDiskNumber() == host->GetDiskNumber() &&
               part->GetPartNumber() == host->GetPartNumber();
    }
    return false;
}

}  // namespace

uint32_t CComputer::CheckCopyVHDToItself(CBaseObj* source, CBaseObj* target, int hotProcessing,
                                         void* request, int) {
    if (source == nullptr || target == nullptr) {
        return 0;
    }
    // A snapshot of the source is read instead of the image host itself.
    if (CPartition* host = ImageHost(target);
        host != nullptr && hotProcessing == 0 && IsHostOrItsDisk(source, host)) {
        // With the image on partition 2 of disk 0, copying disk 0 or that partition onto the
        // virtual disk is refused; copying partition 1 of disk 0 is not.
        return api::kEngCopyImageToItself;
    }
    CPartition* host = ImageHost(source);
    // From here on the source is the virtual disk or one of its partitions, and the target is the
    // partition holding its image or the disk of that partition.
    if (host == nullptr || !IsHostOrItsDisk(target, host)) {
        return 0;
    }
    // Files copied into the mounted host do not write under the image.
    if (CPartition::Valid(target) && request != nullptr) {
        const uint64_t options = CopyOptions(static_cast<const _COPY_INFO*>(request));
        // All four conditions must hold for the copy to pass. A whole-disk target or a call
        // without a request never gets this far and is refused.
        if ((options & CCopyFlagsWrapper::kFileLevel) != 0 &&
            (options & CCopyFlagsWrapper::kSyncFiles) == 0 && CopyDstLiveFs(options) != 2 &&
            static_cast<CPartition*>(target)->IsLiveFsAvailable(nullptr)) {
            return 0;
        }
    }
    return api::kEngCopyVirtualToItself;
}

uint32_t CComputer::AddDisk(fdisk::IFDiskItem* item, CDisk** out, fdisk::IFDiskManager* manager) {
    if (out != nullptr) {
        *out = nullptr;
    }
    auto* disk = new (std::nothrow) CDisk();
    if (disk == nullptr) {
        return api::kEngNoMemory;
    }
    uint32_t r = disk->Create(this, item, manager);
    if (r != 0) {
        delete disk;
        return r;
    }
    // The number is read only after Create has succeeded, and it decides the place in the list.
    const uint32_t n = disk->GetDiskNumber();
    CBaseObj* after = nullptr;
    CBaseObj* before = nullptr;
    for (CBaseObj* o = GetHead(); o; o = GetNextObj(o)) {
        const uint32_t b = static_cast<CDisk*>(o)->GetDiskNumber();
        CBaseObj* next = GetNextObj(o);
        CBaseObj* prev = GetPrevObj(o);
        const int64_t c = next ? int64_t(static_cast<CDisk*>(next)->GetDiskNumber()) : 1000;
        const int64_t d = prev ? int64_t(static_cast<CDisk*>(prev)->GetDiskNumber()) : -1;
        if (b < n && n < c) {
            after = o;
            break;
        }
        if (n < b && d < n) {
            before = o;
            break;
        }
    }
    if (after != nullptr) {
        r = AddAfter(disk, after);
    } else if (before != nullptr) {
        r = AddBefore(disk, before);
    } else {
        // An empty list ends up here, and so does a number of 1000 or more that is above all
        // others, for which the tail is the right place.
        r = AddTail(disk);
    }
    if (r != 0) {
        // The list has not taken the disk, so it is freed here; *out is still null from the start
        // of the method.
        delete disk;
        return r;
    }
    if (out != nullptr) {
        *out = disk;
    }
    return 0;
}

uint32_t CComputer::Validate(CDisk* disk) {
    return CDisk::Valid(disk) ? 0 : kBioErrNotFound;
}

uint32_t CComputer::Validate(CPartition* partition) {
    return CPartition::Valid(partition) ? 0 : CPartition::kNotValid;
}

const uint8_t* CComputer::GetMountedLetters() {
    // The result is the member array itself, rebuilt on each call: a pointer from an earlier call
    // shows the new contents, and the caller must not free it.
    std::memset(m_mountedLetters, 0, sizeof m_mountedLetters);
    for (CBaseObj* o = GetHead(); o; o = GetNextObj(o)) {
        const uint8_t* letters = static_cast<CDisk*>(o)->GetMountedLetters();
        for (int i = 0; i < 26; ++i) {
            m_mountedLetters[i] |= letters[i];
        }
    }
    return m_mountedLetters;
}

namespace {

// UUID texts as the system writes them, in either case.
bool SameUuid(const char* a, const char* b, size_t size) {
    for (size_t i = 0; i < size; ++i) {
        // The cast to unsigned char is required, since tolower is undefined for negative values
        // other than EOF.
        const char x = char(std::tolower(static_cast<unsigned char>(a[i])));
        const char y = char(std::tolower(static_cast<unsigned char>(b[i])));
        if (x != y) {
            return false;
        }
        if (x == '\0') {
            return true;
        }
    }
    return true;
}

}  // namespace

int CComputer::CoreStorageGetLogicalVolumesForGroup(const char* groupUuid,
                                                    std::vector<CPartition*>* volumes) {
    if (groupUuid == nullptr || groupUuid[0] == '\0' || volumes == nullptr) {
        return 0;
    }
    // Taken from the field itself, so the bound follows the structure if its size changes.
    constexpr size_t kUuid = sizeof CoreStorageDescription{}.groupUuid;
    for (CBaseObj* d = GetHead(); d; d = GetNextObj(d)) {
        auto* disk = static_cast<CDisk*>(d);
        for (CBaseObj* o = disk->GetHead(); o; o = disk->GetNextObj(o)) {
            auto* p = static_cast<CPartition*>(o);
            if (p->IsCoreStorageLogicalVolume() &&
                SameUuid(p->GetCoreStorage().groupUuid, groupUuid, kUuid)) {
                // The list is appended to and not cleared first. The answer is 1 even when no
                // volume matched, so callers must look at the list to tell.
                volumes->push_back(p);
            }
        }
    }
    return 1;
}

bool CComputer::CheckCoreStoragePhysicalVolumeHostsSimpleGroup(CPartition* pv, CPartition** lv) {
    if (!CPartition::Valid(pv) || !pv->IsCoreStoragePhysicalVolume()) {
        return false;
    }
    // Starts empty, so after the search its size is exactly the number of logical volumes in the
    // group; none or two and more both give false and leave *lv untouched.
    std::vector<CPartition*> volumes;
    // The description's texts always end within their fields.
    if (CoreStorageGetLogicalVolumesForGroup(pv->GetCoreStorage().groupUuid, &volumes) == 0 ||
        volumes.size() != 1) {
        return false;
    }
    if (lv != nullptr) {
        *lv = volumes.front();
    }
    return true;
}
