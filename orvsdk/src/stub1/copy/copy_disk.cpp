// The copy of a whole disk onto another disk of the computer: raw, sector
// by sector up to the smaller size, or by partitions along a layout the
// planner calculates for the target. The target loses its partitions only
// once the new layout is known to fit and its style can be given: a refusal
// writes nothing.
#include "copy_disk.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <vector>

#include "core/api/interface.h"
#include "core/api/log.h"
#include "core/api/memory.h"
#include "core/api/result_codes.h"
#include "orv/acts.h"
#include "runtime/engine_state.h"
#include "runtime/error_text.h"
#include "runtime/log_api.h"
#include "runtime/services.h"
#include "stub1/comp.h"
#include "stub1/copy/copy_flags.h"
#include "stub1/copy/copy_helper.h"
#include "stub1/disk.h"
#include "stub1/engine_services.h"
#include "stub1/extended.h"
#include "stub1/model_root.h"
#include "stub1/oper_statistic.h"
#include "stub1/part.h"
#include "stub1/teletype.h"
#include "stub1/windows_fixups.h"
#include "zodure/layout_ini.h"

namespace {

using fdisk::DISK_PARTITIONING_ENTRY;
using fdisk::DISK_PARTITIONING_FACET;
using Options = DISK_PARTITIONING_CALCULATE_OPTIONS;
using W = CCopyFlagsWrapper;

// The disk-copy bits of the request's options (the others are the
// partition copy's, CCopyFlagsWrapper).
constexpr uint64_t kDeleteFreeSpaces = 1ull << 5;
constexpr uint64_t kDiskRawCopy = 1ull << 6;
constexpr unsigned kTargetStyleShift = 16;  // 3 bits
constexpr uint64_t kNoAlign = 1ull << 19;
constexpr uint64_t kAddCopyToEfiMenu = 1ull << 20;
constexpr uint64_t kCopyTestFile = 1ull << 23;

constexpr uint32_t kBadParam = api::kEngBadParam;  // 0x10060
constexpr uint32_t kNoStubManager = api::kEngNoStubManager;
constexpr uint32_t kInvalidDrive = kBioErrNotFound;
constexpr uint32_t kDiskNotValid = kBioErrUnsuitable;
constexpr uint32_t kCollision = api::kEngDiskCollision;  // 0x11121
constexpr uint32_t kNeedsRestart = kBioErrRestartNeeded;
constexpr uint32_t kDynamicTarget = 0x1200F;
constexpr uint32_t kAborted = kBioErrAborted;
constexpr uint32_t kNotImplemented = api::kEngNotImplemented;  // 0x100A4
constexpr uint32_t kSectorSize = kBioErrSectorSize;
constexpr uint32_t kNoFreeSpace = api::kEngNoFreeSpace;

// The settings this copy reads.
constexpr int32_t kKeyVssHotbackupSwitch = 1;
constexpr int32_t kKeyInheritGeometry = 21;
constexpr int32_t kKeyDoNotHideTargets = 34;
constexpr uint32_t kFreezeHfs = 1u << 21;  // of the options word

// Raw copy: one buffer of this many sectors, read then written.
constexpr uint32_t kRawChunk = 4096;

// The request's test-file block and the teletype line that names it.
constexpr size_t kTestFileAt = _COPY_INFO::kOffCopyTestFile;
constexpr size_t kFileHandleAt = 1;
constexpr size_t kFileIdAt = 9;
constexpr size_t kFilePathAt = 165;
constexpr size_t kFilePathSize = 1678;
constexpr uint32_t kMsgSavingFacet = 932;
constexpr uint32_t kMsgCopyingData = 853;

// The macOS snapshot service does not exist in this engine.
constexpr bool kSnapshotService = false;

bool Setting(int32_t key) {
    return GetLayoutKeyValue(CModelRoot::GetLayout(), key) != 0;
}

bool Hybrid(CDisk* disk) {
    return disk->DiskType == kDiskGpt && disk->DiskRetained != 0;
}

bool HasMbr(CDisk* disk) {
    return disk->DiskType == kDiskMbr || Hybrid(disk);
}

// A list string's first entry: present when the list has a non-empty one.
bool ListPresent(const uint8_t* request, size_t lengthAt, size_t listAt) {
    uint32_t length = 0;
    std::memcpy(&length, request + lengthAt, 4);
    return length != 0 && request[listAt] != 0;
}

uint32_t RequestU32(const _COPY_INFO* request, size_t at) {
    return request->u32(at);
}

api::IBaseMemoryManager* Memory() {
    return static_cast<api::IBaseMemoryManager*>(VOZD_GetInterface(api::kSvcMemoryManager));
}

api::IBaseLog* Log() {
    return static_cast<api::ILog*>(VOZD_GetInterface(api::kSvcLog));
}

// The usable sectors of the target once it has `style`, without converting
// it: what the conversion would give an empty disk.
void UsableFor(CDisk* target, uint32_t style, uint64_t* first, uint64_t* last) {
    if (target->DiskType == style) {
        *first = target->GetFirstUsableSector();
        *last = target->GetLastUsableSector();
        return;
    }
    const uint64_t bps = std::max<uint32_t>(target->GetSectorSize(), 512);
    if (style == kDiskGpt) {
        *first = 1 + (512 + bps - 1) / bps + (16384 + bps - 1) / bps;
        *last = target->GetSize() - *first;
    } else {
        *first = 1;
        *last = std::min<uint64_t>(target->GetEnd(), 0xFFFFFFFFull);
    }
}

// Where the lookup of one of the request's disks leaves the run.
uint32_t LookUpDisk(CModelRoot* manager, CComputer* computer, const _COPY_INFO* request, size_t at,
                    CDisk** out) {
    ObjID_tag id;
    std::memcpy(&id, request->raw + at + offsetof(_OBJ_REF, id), sizeof id);
    uint32_t e = 0;
    CDisk* disk = GetStubObj<CDisk>(manager, request->u64(at), &id, &e, 0, nullptr);
    if (disk == nullptr) {
        return e != 0 ? e : kInvalidDrive;
    }
    if (disk->GetComputer() != computer) {
        return kInvalidDrive;
    }
    *out = disk;
    return 0;
}

// The facet of the source partitions in list order (free blocks unless
// dropped), its entries in target sectors.
DISK_PARTITIONING_FACET* BuildSourceFacet(CDisk* source, CDisk* target, const _COPY_INFO* request,
                                          uint64_t options, uint32_t* count) {
    const bool dropFree = (options & kDeleteFreeSpaces) != 0;
    std::vector<CPartition*> parts;
    for (CPartition* p = source->GetFirstPartitionEx(); p != nullptr;
         p = source->GetNextPartitionEx(p)) {
        if (p->IsExtended() || (dropFree && p->IsFreeSpace())) {
            continue;
        }
        parts.push_back(p);
    }
    *count = uint32_t(parts.size());
    if (parts.empty()) {
        return nullptr;
    }
    const size_t bytes = fdisk::DiskPartitioningFacetSize(parts.size());
    auto* facet = static_cast<DISK_PARTITIONING_FACET*>(::operator new(bytes, std::nothrow));
    if (facet == nullptr) {
        return nullptr;
    }
    std::memset(facet, 0, bytes);
    const uint32_t ss = source->GetSectorSize();
    const uint32_t ts = target->GetSectorSize();
    const DiskGeometry& g = source->GetPhysicalGeometry();
    facet->Geometry.Cylinders = g.cylinders;
    facet->Geometry.TracksPerCylinder = g.heads;
    facet->Geometry.SectorsPerTrack = g.sectorsPerTrack;
    facet->Geometry.BytesPerSector = g.bytesPerSector;
    facet->Geometry.TotalSectors = g.totalSectors;
    facet->PartitionsNumber = uint32_t(parts.size());
    if (CExtendedPartition* ext = source->GetExtended(); ext != nullptr) {
        facet->bExtendedPresents = 1;
        facet->ExtendedStart = CopyDisk_ToTargetSectors(ext->GetStart(), ss, ts);
        facet->ExtendedSize = CopyDisk_ToTargetSectors(ext->GetSize(), ss, ts);
    }
    const bool excludes =
        ListPresent(request->raw, _COPY_INFO::kOffExcludeLength, _COPY_INFO::kOffExcludeMasks);
    const bool fileLevel = (options & W::kFileLevel) != 0;
    const char* subDir = reinterpret_cast<const char*>(request->raw + _COPY_INFO::kOffSrcSubDir);
    const bool partial = subDir[0] != 0 && std::strcmp(subDir, "/") != 0;
    for (size_t i = 0; i < parts.size(); ++i) {
        DISK_PARTITIONING_ENTRY& e = facet->Partitions[i];
        CPartition* p = parts[i];
        CopyDisk_FillFacetEntry(&e, p, target, ss, ts);
        if (p->IsFormatted() && excludes && p->IsActionEnable(1) && fileLevel && partial) {
            e.MinSize = CopyDisk_ToTargetSectors(p->GetFSSize() / 10, ss, ts);
        }
    }
    return facet;
}

uint32_t UsedEntries(const DISK_PARTITIONING_FACET* facet) {
    uint32_t n = 0;
    for (uint32_t i = 0; i < facet->PartitionsNumber; ++i) {
        n += facet->Partitions[i].bFreeSpace ? 0 : 1;
    }
    return n;
}

// Gives the (empty) target the chosen style.
uint32_t ChangeStyle(CDisk* target, uint32_t style) {
    logprintf("Change partition style on destination disk.\n");
    if (style == kDiskGpt) {
        logprintf("MBR -> GPT\n");
        return target->ConvertToBasicGpt(0, 0, 0);
    }
    // A hybrid target was kept GPT when the style was chosen.
    logprintf("GPT -> MBR\n");
    return target->ConvertToBasicMbr(4, 0, 1);
}

// The partitions of the planned facet, each created and filled.
uint32_t CopyPartitions(CComputer* computer, CDisk* source, CDisk* target, _COPY_INFO* request,
                        size_t requestLength, DISK_PARTITIONING_FACET* calculated, int skipFailed,
                        uint32_t* firstSkipped, uint32_t* copied) {
    uint32_t count = 0;
    for (uint32_t i = 0; i < calculated->PartitionsNumber; ++i) {
        count += calculated->Partitions[i].bFreeSpace ? 0 : 1;
    }
    const float share = count > 0 ? 100.0f / float(count) : 0.0f;
    float position = 0;
    if (calculated->bExtendedPresents) {
        logprintf("Create extended partition.\n");
        const uint8_t type =
            target->GetExtendedType(calculated->ExtendedStart, calculated->ExtendedSize);
        CPartition* ext = nullptr;
        uint32_t r = target->CreatePartition1(type, calculated->ExtendedStart,
                                              calculated->ExtendedSize, &ext, 0);
        if (r != 0) {
            return r;
        }
        CExtendedPartition* sourceExt = source->GetExtended();
        if (sourceExt != nullptr && target->AreMbrSlotsUsed() && CPartition::Valid(ext)) {
            ext->SetSlotNumber(sourceExt->GetSlotNumber());
            target->AddPartitionSlot(ext);
        }
    }
    uint32_t r = 0;
    for (uint32_t i = 0; i < calculated->PartitionsNumber; ++i) {
        const DISK_PARTITIONING_ENTRY& e = calculated->Partitions[i];
        if (e.bFreeSpace) {
            continue;
        }
        CPartition* from = CopyDisk_EntrySource(e);
        stub1PutStatPercentLimits(position, position);
        r = CopyPartitionHelper(computer, target, from, e.Start, e.Size, request, requestLength, 1,
                                position, position + share);
        position += share;
        bool stop = false;
        if (r != 0 && r != kAborted) {
            const unsigned long long at = from != nullptr ? from->GetStart() : 0;
            logprintf(skipFailed ? "Can not copy partition at %llu. Skip it.\n"
                                 : "Can not copy partition at %llu. Break.\n",
                      at);
            if (skipFailed) {
                if (*firstSkipped == 0) {
                    *firstSkipped = r;
                }
                r = 0;
            } else {
                stop = true;
            }
        }
        CPartition* made = target->GetPartByAddress(e.Start);
        if (r == 0 && CPartition::Valid(made) && !made->IsFreeSpace()) {
            ++*copied;
            if (HasMbr(source)) {
                CopyDisk_SetMbrAttributes(target, from, made, true);
            }
        }
        if (r != 0 || stop) {
            break;
        }
    }
    return r;
}

void Fixups(CDisk* source, CDisk* target, bool efiMenu) {
    logprintf("Make corrections in registry.\n");
    if (IWindowsFixups* fixups = WindowsFixups(); fixups != nullptr) {
        fixups->CorrectAfterDiskCopy(source, target);
        if (efiMenu) {
            fixups->AddCopyToEfiMenu(source, target);
        }
    }
    target->BootIni_SetCorrect(1);
}

}  // namespace

// --- the shared steps ------------------------------------------------------

uint64_t CopyDisk_ToTargetSectors(uint64_t value, uint32_t sourceSector, uint32_t targetSector) {
    // "No limit" (all ones) stays no limit, as between equal sectors.
    if (sourceSector == 0 || targetSector == 0 || sourceSector == targetSector ||
        value == UINT64_MAX) {
        return value;
    }
    // In 128 bits: a large size must not wrap to a small one.
    const unsigned __int128 bytes = static_cast<unsigned __int128>(value) * sourceSector;
    const unsigned __int128 sectors = (bytes + targetSector - 1) / targetSector;
    return sectors > UINT64_MAX ? UINT64_MAX : uint64_t(sectors);
}

bool CopyDisk_HybridMirrorsPartitions(CDisk* disk) {
    for (CPartition* p : disk->GetUsedPartitions()) {
        if (p->IsError()) {
            return false;
        }
    }
    return true;
}

uint32_t CopyDisk_CheckTargetDiskCollision(CComputer* computer, CDisk* source, CDisk* target) {
    CModelRoot* manager = computer != nullptr ? computer->GetStubMan() : nullptr;
    if (computer == nullptr || source == nullptr || target == nullptr || manager == nullptr) {
        return ORV_ERROR(kBadParam);
    }
    if (target->GetVirtualDiskType() != 0) {
        return 0;
    }
    ObjID_tag id{};
    uint32_t r = manager->GetObjID(source, &id);
    if (r != 0) {
        return ORV_ERROR(r);
    }
    std::vector<const CDisk*> excluded{target};
    for (CBaseObj* o = computer->GetHead(); o != nullptr; o = computer->GetNextObj(o)) {
        if (CDisk::Valid(o) && o != target && static_cast<CDisk*>(o)->GetVirtualDiskType() != 0) {
            excluded.push_back(static_cast<CDisk*>(o));
        }
    }
    excluded.push_back(nullptr);
    CBaseObj* found = manager->GetObjByID(&id, 0, 1, excluded.data());
    if (CDisk::Valid(found)) {
        logprintf("\nCopy source disk %u will have a collision with disk %u after copy.\n",
                  source->GetDiskNumber(), static_cast<CDisk*>(found)->GetDiskNumber());
        return ORV_ERROR(kCollision);
    }
    if (found == nullptr && manager->GetLastError() == kCollision) {
        logprintf(
            "\nCopy source disk %u will have a collision with another physical disk after "
            "copy.\n",
            source->GetDiskNumber());
        return ORV_ERROR(kCollision);
    }
    return 0;
}

uint32_t CopyDisk_CopyFirstTrack(CDisk* source, CDisk* target, int copyIds) {
    const uint64_t ss = source->GetSectorSize();
    const uint64_t ts = target->GetSectorSize();
    if (ss == 0 || ts == 0) {
        return kBadParam;
    }
    uint64_t fromSource = 0;
    uint64_t fromTarget = 0;
    if (target->DiskType == kDiskGpt) {
        fromSource = fromTarget = 1;
    } else if (target->DiskType != kDiskMbr) {
        return 0;
    } else if (source->IsMBRAbsent()) {
        fromSource = fromTarget = 1;
    } else {
        fromSource = source->GetBootLoaderSize();
        fromTarget = target->GetBootLoaderSize();
    }
    const uint64_t count = std::min(fromSource * ss, fromTarget * ts);
    if (count == 0) {
        return 0;
    }
    const uint64_t sourceSectors = (count + ss - 1) / ss;
    const uint64_t targetSectors = (count + ts - 1) / ts;
    std::vector<uint8_t> src(std::max<uint64_t>(sourceSectors * ss, 512), 0);
    std::vector<uint8_t> dst(std::max<uint64_t>(targetSectors * ts, 512), 0);
    uint32_t r =
        source->DiskReadWrite(true, 0, uint32_t(sourceSectors), src.data(), nullptr, false);
    if (r == 0) {
        r = target->DiskReadWrite(true, 0, uint32_t(targetSectors), dst.data(), nullptr, false);
    }
    if (r != 0) {
        return r;
    }
    constexpr size_t kEntries = 446;
    if (source->DiskType == kDiskGpt && source->DiskRetained == 0) {
        for (size_t i = 0; i < 4; ++i) {
            if (src[kEntries + 16 * i + 4] == 0xEE) {
                dst[kEntries + 16 * i] = src[kEntries + 16 * i];
                break;
            }
        }
    }
    if (target->DiskType != kDiskMbr || !source->IsMBRAbsent()) {
        std::memcpy(src.data() + kEntries, dst.data() + kEntries, 64);
    }
    if (copyIds == 0) {
        std::memcpy(src.data() + 440, dst.data() + 440, 4);
    }
    std::memcpy(dst.data(), src.data(), size_t(count));
    return target->DiskReadWrite(false, 0, uint32_t(targetSectors), dst.data(), nullptr, false);
}

unsigned CopyDisk_LockCheckMode(uint32_t hbOptions, bool vssCopy) {
    unsigned mode = 1;
    if (hbOptions == 4 || hbOptions == 5 || hbOptions == 6) {
        // Neither VSS nor hot backup exists here: the switch setting has
        // nothing to choose between.
        (void)vssCopy;
        (void)kKeyVssHotbackupSwitch;
        mode = 1;
    }
    if (kSnapshotService) {
        mode += 128;
    }
    if ((CModelRoot::GetLayout()->u32(layout::kOffOptions32) & kFreezeHfs) != 0) {
        mode += 64;
    }
    return mode;
}

uint32_t CopyDisk_AskBootableTarget(CDisk* target) {
    if (CBaseObj::m_writeEnable == 0 && target->DoesContainPart(0, nullptr)) {
        int32_t word = 4;
        if (CritAns != nullptr && CritAns(1, &word) == 0) {
            return kAborted;
        }
    }
    return 0;
}

void CopyDisk_InheritGeometry(CDisk* source, CDisk* target) {
    if (!Setting(kKeyInheritGeometry)) {
        return;
    }
    const uint32_t heads = source->GetLogicalGeometry().heads;
    if (heads != target->GetLogicalGeometry().heads) {
        target->SetGeometry(heads, target->GetLogicalGeometry().sectorsPerTrack);
    }
}

void CopyDisk_FixEmptyMbrId(CDisk* target, int hybrid) {
    if (CBaseObj::m_writeEnable == 0) {
        return;
    }
    logprintf("Fix empty MbrID on destination disk.\n");
    (void)target->InitDiskIfEmpty(hybrid, 0);
    // A disk that has a table, only no signature, still gets one: the
    // copied Windows finds its disk by it.
    if ((target->DiskType == kDiskMbr || hybrid || Hybrid(target)) && target->GetMbrID() == 0) {
        (void)target->SetMbrID(0, 0);
    }
}

fdisk::_GEOMETRY CopyDisk_TargetGeometry(CDisk* source, CDisk* target) {
    const DiskGeometry& t = target->GetLogicalGeometry();
    fdisk::_GEOMETRY g{};
    g.Cylinders = t.cylinders;
    g.TracksPerCylinder = t.heads;
    g.SectorsPerTrack = t.sectorsPerTrack;
    g.BytesPerSector = target->GetSectorSize();
    g.TotalSectors = target->GetSize();
    if (Setting(kKeyInheritGeometry)) {
        const DiskGeometry& s = source->GetLogicalGeometry();
        g.TracksPerCylinder = s.heads;
        if (g.BytesPerSector != 0) {
            g.SectorsPerTrack =
                uint32_t(uint64_t(s.sectorsPerTrack) * source->GetSectorSize() / g.BytesPerSector);
        }
        const uint64_t cylinder = uint64_t(g.TracksPerCylinder) * g.SectorsPerTrack;
        if (cylinder != 0) {
            g.Cylinders = g.TotalSectors / cylinder;
        }
    }
    return g;
}

void CopyDisk_FillFacetEntry(DISK_PARTITIONING_ENTRY* e, CPartition* p, CDisk* target, uint32_t ss,
                             uint32_t ts) {
    e->Start = CopyDisk_ToTargetSectors(p->GetStart(), ss, ts);
    e->Size = CopyDisk_ToTargetSectors(p->GetSize(), ss, ts);
    e->MinSize = p->GetMinSize(target, 1);
    e->MaxSize = CopyDisk_ToTargetSectors(p->GetMaxFSSize(false), ss, ts);
    e->bPrimary = p->IsPrimary() ? 1 : 0;
    e->bFreeSpace = p->IsFreeSpace() ? 1 : 0;
    e->bFormatted = p->IsFormatted() ? 1 : 0;
    e->bResizable = p->IsResizeEnable() ? 1 : 0;
    if (e->bFormatted) {
        e->FsType = uint32_t(CModelRoot::ConvertVozdFsType(p->GetFSType(), 0));
        e->ClusterSize = p->GetClusterSize();
    }
    std::memcpy(e->Tag, &p, sizeof p);
    if (!e->bResizable) {
        e->MinSize = e->MaxSize = e->Size;
    }
}

CPartition* CopyDisk_EntrySource(const DISK_PARTITIONING_ENTRY& entry) {
    CPartition* p = nullptr;
    std::memcpy(&p, entry.Tag, sizeof p);
    return CPartition::Valid(p) ? p : nullptr;
}

uint32_t CopyDisk_CalculateLayout(DISK_PARTITIONING_FACET* source, const Options& o,
                                  DISK_PARTITIONING_FACET** calculated) {
    *calculated = nullptr;
    const uint32_t r = MapVozError(int32_t(::CopyDisk_CalculatePartitioning(
        Memory(), Log(), source, o.ResizeProportionaly != 0, o.AutoConvertToFat32 != 0,
        o.AlignPartitions != 0, o.newStart, o.newSize, &o.Geometry, o.dstFirstUsableSector,
        o.dstLastUsableSector, calculated)));
    if (r != 0) {
        CopyDisk_FreeCalculated(*calculated);
        *calculated = nullptr;
        return r;
    }
    return *calculated != nullptr ? 0 : kBioErrInternal;
}

void CopyDisk_FreeCalculated(DISK_PARTITIONING_FACET* calculated) {
    if (calculated != nullptr) {
        if (api::IBaseMemoryManager* mm = Memory(); mm != nullptr) {
            mm->Free(calculated);
        }
    }
}

void CopyDisk_SetMbrAttributes(CDisk* target, CPartition* source, CPartition* copy, bool takeSlot) {
    if (!CPartition::Valid(source) || !CPartition::Valid(copy)) {
        return;
    }
    if (source->IsHidden()) {
        copy->HidePartition(0);
    } else {
        copy->UnHidePartition();
        if (copy->IsPrimary() && !copy->IsExtended() && !copy->IsOEM() &&
            !Setting(kKeyDoNotHideTargets)) {
            copy->HidePartition(0);
        }
    }
    copy->SetActivePartition(source->IsBootable() ? 1 : 0);
    if (takeSlot && source->IsPrimary()) {
        copy->SetSlotNumber(source->GetSlotNumber());
        target->AddPartitionSlot(copy);
    }
    logprintf("Set MBR attributes for copied partition.\n");
    (void)target->Commit(0, 1);
}

uint32_t CopyDisk_CorrectActivePartition(CDisk* target) {
    CPartition* active = nullptr;
    if (target->DoesContainPart(0, &active) && CPartition::Valid(active) &&
        !active->IsBackupHaven()) {
        return 0;
    }
    IWindowsFixups* fixups = WindowsFixups();
    CPartition* boot = fixups != nullptr ? fixups->FindWindowsBootPartition(target) : nullptr;
    if (!CPartition::Valid(boot) || !boot->IsPrimary() || boot->IsFreeSpace()) {
        return 0;
    }
    if (CPartition::Valid(active)) {
        active->MakeNotBootable(0);
    }
    boot->MakeBootable(0);
    boot->UnHidePartition();
    return target->Commit(0, 1);
}

void CopyDisk_SaveTestFile(CComputer* computer, const uint8_t* request, size_t at,
                           const DISK_PARTITIONING_FACET* source,
                           const DISK_PARTITIONING_FACET* calculated, const Options& options) {
    char path[kFilePathSize + 1] = {};
    std::memcpy(path, request + at + kFilePathAt, kFilePathSize);
    CStub1Teletype(0, kMsgSavingFacet, path);
    CPartition* partition = nullptr;
    if (request[at] != 0) {
        ObjID_tag id;
        std::memcpy(&id, request + at + kFileIdAt, sizeof id);
        uint64_t handle = 0;
        std::memcpy(&handle, request + at + kFileHandleAt, sizeof handle);
        partition = GetStubObj<CPartition>(computer->GetStubMan(), handle, &id,
                                           static_cast<uint32_t*>(nullptr), 0, nullptr);
    }
    (void)computer->CopyDisk_SaveFacet(path, partition, source, calculated, &options);
}

// --- the disk copy ---------------------------------------------------------

uint32_t CComputer::CopyDiskRaw(CDisk* source, CDisk* target, int copyIds, int noBootFixups,
                                int addToEfiMenu) {
    if (source == nullptr || target == nullptr) {
        return kBadParam;
    }
    if (source == target) {
        return kDiskNotValid;
    }
    if (source->GetSectorSize() != target->GetSectorSize()) {
        return kSectorSize;
    }
    if (Hybrid(source) && !CopyDisk_HybridMirrorsPartitions(source)) {
        logprintf("A disk with a hybrid MBR of its own entries is not copied.\n");
        return ORV_ERROR(kNotImplemented);
    }
    uint32_t r = CheckCopyVHDToItself(source, target, 0, nullptr, 0);
    if (r != 0) {
        return r;
    }
    stub1PutStatPercentLimits(0, 0);
    r = target->Lock(2);
    if (r == 0) {
        r = source->Lock(1);
        if (r != 0) {
            target->UnLock();
        }
    }
    if (r != 0) {
        return r;
    }
    r = CopyDisk_AskBootableTarget(target);
    if (r != 0) {
        source->UnLock();
        target->UnLock();
        return r;
    }
    target->UnLock();
    // An empty table goes down first only where there was something to
    // clear: the partitions that the copied sectors are about to overwrite.
    const bool hadPartitions = !target->IsEmpty();
    target->DeleteAllPartitions(1);
    target->CorrectPartitionsList();
    if (copyIds && source->DiskType == kDiskGpt) {
        target->SetDiskGptGUID(source->GetDiskGptGUID());
    }
    if (source->DiskType == kDiskGpt && target->DiskType == kDiskMbr) {
        // The style changes in the model only: the one commit below writes
        // the empty table in it, so that a copy cut short leaves one table
        // and not a conversion half done.
        const uint32_t writes = CBaseObj::m_writeEnable;
        CBaseObj::m_writeEnable = 0;
        r = target->ConvertToBasicGpt(0, 0, 0);
        CBaseObj::m_writeEnable = writes;
    }
    if (r == 0 && hadPartitions) {
        r = target->Commit(0, 1);
    }
    if (r == 0 && source->DiskType == kDiskMbr && target->DiskType == kDiskGpt) {
        // The copied sectors do not reach the GPT's copy at the target's
        // end, which would outlast the MBR they bring.
        r = target->ConvertToBasicMbr(4, 0, 1);
    }
    if (r == 0 && noBootFixups == 0) {
        CopyDisk_FixEmptyMbrId(target, Hybrid(source) ? 1 : 0);
    }
    const uint64_t length = std::min(source->GetSize(), target->GetSize());
    uint64_t copied = 0;
    if (r == 0 && CBaseObj::m_writeEnable != 0) {
        const uint32_t signature = copyIds ? 0 : target->GetMbrID();
        stub1PutStatPercentLimits(0, 100);
        CStub1Teletype(0, kMsgCopyingData);
        const uint32_t bps = source->GetSectorSize();
        std::vector<uint8_t> buffer;
        if (length != 0) {
            buffer.resize(size_t(kRawChunk) * bps);
        }
        _PROGRESS_RW_STATISTIC stat{};
        using Clock = std::chrono::steady_clock;
        const auto started = Clock::now();
        Clock::duration reading{}, writing{};
        const uint64_t total = length * bps;
        // The sectors before the first usable one (the tables) go last: a
        // copy cut short leaves the target's own empty table readable, and
        // what was copied runs on from there.
        const uint64_t head = std::min<uint64_t>(
            length, std::max(source->GetFirstUsableSector(), target->GetFirstUsableSector()));
        uint64_t done = 0;
        copied = head;
        for (uint64_t at = head; r == 0;) {
            const bool tables = at >= length;
            const uint64_t from = tables ? 0 : at;
            const uint32_t n = uint32_t(tables ? head : std::min<uint64_t>(kRawChunk, length - at));
            if (n == 0) {
                break;
            }
            if (IBreakPoll* breaks = target->Layers().Breaks();
                breaks != nullptr && breaks->CheckBreak() != 0) {
                r = kAborted;
                break;
            }
            auto t0 = Clock::now();
            r = source->DirectReadWrite(true, from, n, buffer.data(), false);
            auto t1 = Clock::now();
            if (r == 0) {
                r = target->DirectReadWrite(false, from, n, buffer.data(), false);
            }
            auto t2 = Clock::now();
            reading += t1 - t0;
            writing += t2 - t1;
            if (r != 0) {
                break;
            }
            done += n;
            if (tables) {
                copied = length;
            } else {
                at += n;
                copied = at;
            }
            auto hundredths = [](Clock::duration d) {
                return std::max<uint64_t>(
                    1, uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(d).count() /
                                10));
            };
            stat.readTime = hundredths(reading);
            stat.writeTime = hundredths(writing);
            stat.bytesRead = stat.bytesWritten = done * bps;
            stat.totalBytes = total;
            stat.readRate = stat.bytesRead * 100 / stat.readTime;
            stat.writeRate = stat.bytesWritten * 100 / stat.writeTime;
            const uint64_t seconds = std::max<uint64_t>(
                1, uint64_t(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started)
                                .count()));
            stat.totalRate = stat.bytesWritten / seconds;
            const float percent =
                float(std::min<uint64_t>(100, total != 0 ? done * bps * 100 / total : 100));
            stub1SetOperStatistic(&stat, percent, 0, 100);
            if (tables) {
                break;
            }
        }
        if (r == 0) {
            // What the copy wrote must be on the medium before the tables
            // that point at it are written.
            r = target->SyncMedium();
        }
        stub1PutStatPercentLimits(100, 100);
        if (r == 0) {
            stub1SetOperPercent(100, 0, 100);
        }
        if (!copyIds) {
            (void)target->SetMbrID(signature, 0);
        }
    } else if (r == 0) {
        copied = length;
    }
    if (r == 0 || r == kAborted) {
        // The target's partitions are the source's that lie within what
        // was copied.
        target->DeleteAllPartitions(0);
        uint32_t e = target->CopyParams(source);
        const bool gpt = source->DiskType == kDiskGpt;
        auto addInfo = [&](CPartition* from, CPartition* made) {
            _PARTITION_INFO info{};
            from->GetInfo(&info, 0, 0, 0);
            if (gpt) {
                made->SetVolumeGptTypeGUID(from->GetVolumeGptTypeGUID());
            }
            made->CorrectInfo(&info);
        };
        bool extendedDone = false;
        for (CPartition* p = source->GetFirstPartition(); e == 0 && p != nullptr;
             p = source->GetNextPartition(p)) {
            if (p->IsFreeSpace() || p->GetEnd() >= copied) {
                continue;
            }
            tag_Partition entry{};
            p->GetParams(&entry);
            CPartition* made = nullptr;
            if (!p->IsExtended()) {
                e = target->AddPartition(&entry, &made);
                if (e == 0 && CPartition::Valid(made)) {
                    addInfo(p, made);
                }
                continue;
            }
            if (extendedDone) {
                continue;
            }
            extendedDone = true;
            e = target->AddPartition(&entry, &made);
            auto* from = static_cast<CExtendedPartition*>(p);
            auto* to = target->GetExtended();
            for (CPartition* l = from->GetFirstNotFreePartition(); e == 0 && l != nullptr;
                 l = from->GetNextNotFreePartition(l)) {
                if (l->GetEnd() >= copied || to == nullptr) {
                    continue;
                }
                tag_Partition logical{};
                l->GetParams(&logical);
                CPartition* lm = nullptr;
                e = to->AddPartition(&logical, &lm);
                if (e == 0 && CPartition::Valid(lm)) {
                    addInfo(l, lm);
                }
            }
        }
        if (e != 0) {
            target->DeleteAllPartitions(0);
            r = r == 0 ? e : r;
        } else {
            e = target->CorrectPartitionsList();
            // On a disk of the source's size the copied tables describe the
            // target as they stand: they are synchronized, not written again.
            const bool tablesCopied = CBaseObj::m_writeEnable != 0 && copied == length &&
                                      source->GetSize() == target->GetSize();
            if (e == 0) {
                e = tablesCopied ? target->SyncMedium() : target->Commit(0, 1);
            }
            r = r == 0 ? e : r;
        }
    }
    source->UnLock();
    target->UnLock();
    if (r == kAborted || r == kNeedsRestart || CBaseObj::m_writeEnable == 0 || target->IsEmpty() ||
        noBootFixups != 0) {
        return r;
    }
    CPartition* t = target->GetFirstNotFreePartitionEx();
    for (CPartition* s = source->GetFirstNotFreePartitionEx(); s != nullptr && t != nullptr;
         s = source->GetNextNotFreePartitionEx(s), t = target->GetNextNotFreePartitionEx(t)) {
        t->CorrectBootStatFile();
    }
    if (IWindowsFixups* fixups = WindowsFixups(); fixups != nullptr) {
        fixups->CorrectAfterDiskCopy(source, target);
        if (addToEfiMenu) {
            fixups->AddCopyToEfiMenu(source, target);
        }
    }
    target->BootIni_SetCorrect(1);
    return r;
}

uint32_t CComputer::CopyDisk(_COPY_INFO* request, int skipFailed, size_t requestLength) {
    logprintf("CComputer::CopyDisk entry.\n");
    stub1PutStatPercentLimits(0, 0);
    std::memset(&RWStat, 0, sizeof RWStat);
    logprintf("Check and correct parameters.\n");
    CModelRoot* manager = GetStubMan();
    if (manager == nullptr || request == nullptr) {
        return kNoStubManager;
    }
    // The lists are read only where the caller's record holds them.
    uint64_t tail = _COPY_INFO::kOffExcludeMasks;
    for (size_t at = _COPY_INFO::kOffCopyMasksLength; at <= _COPY_INFO::kOffExcludeLength;
         at += 4) {
        tail += request->u32(at);
    }
    if (requestLength < sizeof(_COPY_INFO) || tail > requestLength) {
        return ORV_ERROR(api::kEngParamTooSmall);
    }
    CDisk* source = nullptr;
    CDisk* target = nullptr;
    uint32_t r = LookUpDisk(manager, this, request, _COPY_INFO::kOffSource, &source);
    if (r == 0) {
        r = LookUpDisk(manager, this, request, _COPY_INFO::kOffTarget, &target);
    }
    if (r != 0) {
        return r;
    }
    if (source == target) {
        return kDiskNotValid;
    }
    uint64_t options = CopyOptions(request);
    if (options & W::kHddMetaIDCopy) {
        r = CopyDisk_CheckTargetDiskCollision(this, source, target);
        if (r != 0) {
            return r;
        }
    }
    logprintf("Check if any partition on source disk is locked.\n");
    const unsigned mode = CopyDisk_LockCheckMode(RequestU32(request, _COPY_INFO::kOffHBOptions),
                                                 (options & W::kVSSCopy) != 0);
    if (source->CheckLock(mode) != 0) {
        return kNeedsRestart;
    }
    if (target->IsDynamic()) {
        return kDynamicTarget;
    }
    if (source->GetSectorSize() != target->GetSectorSize()) {
        if (!(options & W::kFileLevel)) {
            options |= W::kFileLevel;
        } else {
            request->raw[_COPY_INFO::kOffSrcSubDir] = 0;
            request->raw[_COPY_INFO::kOffDstSubDir] = 0;
            request->set_u32(_COPY_INFO::kOffCopyMasksLength, 0);
        }
    }
    if ((options & W::kAutoresize) && source->GetMinSize() > target->GetSize()) {
        const bool lists =
            ListPresent(request->raw, _COPY_INFO::kOffExcludeLength,
                        _COPY_INFO::kOffExcludeMasks) ||
            ListPresent(request->raw, _COPY_INFO::kOffWritersLength,
                        _COPY_INFO::kOffExcludeMasks + request->u32(_COPY_INFO::kOffExcludeLength));
        if (!(lists && source->IsActionEnable(1))) {
            options &= ~W::kAutoresize;
        }
    }
    SetCopyOptions(request, options);
    if (Hybrid(source) && !CopyDisk_HybridMirrorsPartitions(source)) {
        logprintf("A disk with a hybrid MBR of its own entries is not copied.\n");
        return ORV_ERROR(kNotImplemented);
    }
    const bool copyIds = (options & W::kHddMetaIDCopy) != 0;
    const bool noFixups = (options & W::kNoBootFixups) != 0;
    const bool efiMenu = (options & kAddCopyToEfiMenu) != 0;
    if ((options & kDiskRawCopy) || source->IsEmpty()) {
        logprintf("Copy whole disk in raw mode.\n");
        return CopyDiskRaw(source, target, copyIds, noFixups, efiMenu);
    }

    DISK_PARTITIONING_FACET* facet = nullptr;
    DISK_PARTITIONING_FACET* calculated = nullptr;
    Options plan{};
    uint32_t firstSkipped = 0;
    uint32_t copied = 0;
    bool sourceLocked = false;
    bool early = false;  // a refusal before anything changed: no closing steps
    logprintf("Lock destination disk's partitions.\n");
    r = target->Lock(2);
    if (r != 0) {
        r = ORV_ERROR(r);
    }
    uint32_t style = target->DiskType;
    if (r == 0) {
        CopyDisk_InheritGeometry(source, target);
        const uint32_t asked = uint32_t(options >> kTargetStyleShift) & 7;
        style = asked == 2   ? kDiskGpt
                : asked == 1 ? kDiskMbr
                : asked == 0 ? source->DiskType
                             : target->DiskType;
        // A hybrid target stays GPT whatever was asked.
        if (style == kDiskMbr && Hybrid(target)) {
            style = kDiskGpt;
        }
        r = CopyDisk_AskBootableTarget(target);
        early = r != 0;
    }
    if (r == 0) {
        // Everything that can still refuse is decided here, while the target
        // is as it was.
        logprintf("Calculate partitioning.\n");
        uint32_t count = 0;
        facet = BuildSourceFacet(source, target, request, options, &count);
        if (count == 0) {
            r = kBadParam;
        } else if (facet == nullptr) {
            r = api::kEngNoMemory;
        } else if (style != source->DiskType && style == kDiskGpt) {
            facet->bExtendedPresents = 0;
            facet->ExtendedStart = facet->ExtendedSize = 0;
            for (uint32_t i = 0; i < facet->PartitionsNumber; ++i) {
                facet->Partitions[i].bPrimary = 1;
            }
        } else if (style != source->DiskType && source->DiskType == kDiskGpt) {
            r = kNotImplemented;
        }
        if (r == 0 && style == kDiskMbr && target->DiskType != kDiskMbr &&
            target->DiskType != kDiskGpt) {
            r = kNotImplemented;
        }
        if (r == 0) {
            plan.ResizeProportionaly = (options & W::kAutoresize) ? 1 : 0;
            plan.AutoConvertToFat32 = 1;
            plan.AlignPartitions = (options & kNoAlign) ? 0 : 1;
            plan.Geometry = CopyDisk_TargetGeometry(source, target);
            UsableFor(target, style, &plan.dstFirstUsableSector, &plan.dstLastUsableSector);
            const uint64_t newStart = request->u64(_COPY_INFO::kOffNewStart);
            const uint64_t newSize = request->u64(_COPY_INFO::kOffNewSize);
            plan.newStart = newStart != 0 ? newStart : plan.dstFirstUsableSector;
            plan.newSize = newSize;
            if (newSize == 0 ||
                (newStart + newSize == target->GetSize() &&
                 (style == kDiskGpt || newStart == 0 || target->DiskType == kDiskGpt))) {
                plan.newSize = plan.dstLastUsableSector - plan.newStart + 1;
            }
            r = CopyDisk_CalculateLayout(facet, plan, &calculated);
            // Every partition must have its place; free blocks need not.
            if (r == 0 && UsedEntries(calculated) < UsedEntries(facet)) {
                r = kNoFreeSpace;
            }
        }
        early = r != 0;
        if (r != 0) {
            target->UnLock();
        }
    }
    if (r == 0) {
        logprintf("Unlock destination disk's partitions.\n");
        target->UnLock();
        logprintf("Delete all partitions on destination disk.\n");
        target->DeleteAllPartitions(1);
        target->CorrectPartitionsList();
        if (copyIds && source->DiskType == kDiskGpt) {
            target->SetDiskGptGUID(source->GetDiskGptGUID());
        }
        // A GPT is taken in the model and goes down with the empty table in
        // one commit: a cut leaves one table or the other.
        if (style != target->DiskType && style == kDiskGpt) {
            const uint32_t writes = CBaseObj::m_writeEnable;
            CBaseObj::m_writeEnable = 0;
            r = ChangeStyle(target, style);
            CBaseObj::m_writeEnable = writes;
        }
        if (r == 0) {
            r = target->Commit(0, 1);
        }
        // An MBR comes after the emptied GPT: the library writes it before it
        // wipes the GPT, an empty disk of either scheme at every step.
        if (r == 0 && style != target->DiskType) {
            r = ChangeStyle(target, style);
        }
        if (r == 0 && !noFixups) {
            CopyDisk_FixEmptyMbrId(target, Hybrid(source) ? 1 : 0);
        }
        if (r == 0 && (target->GetFirstUsableSector() != plan.dstFirstUsableSector ||
                       target->GetLastUsableSector() != plan.dstLastUsableSector)) {
            // The converted disk's bounds are its own: plan on them.
            CopyDisk_FreeCalculated(calculated);
            plan.dstFirstUsableSector = target->GetFirstUsableSector();
            plan.dstLastUsableSector = target->GetLastUsableSector();
            r = CopyDisk_CalculateLayout(facet, plan, &calculated);
        }
    }
    if (r == 0 && !kSnapshotService &&
        (CModelRoot::GetLayout()->u32(layout::kOffOptions32) & kFreezeHfs) == 0) {
        logprintf("Lock source disk's partition.\n");
        r = source->Lock(1);
        if (r != 0) {
            r = ORV_ERROR(r);
        } else {
            sourceLocked = true;
        }
    }
    if (r == 0) {
        const size_t length = std::min(
            requestLength, size_t(sizeof(_COPY_INFO) + request->u32(_COPY_INFO::kOffWritersLength) +
                                  request->u32(_COPY_INFO::kOffExcludeLength)));
        r = CopyPartitions(this, source, target, request, length, calculated, skipFailed,
                           &firstSkipped, &copied);
        if (r == 0 && CBaseObj::m_writeEnable != 0 && (options & kCopyTestFile)) {
            CopyDisk_SaveTestFile(this, request->raw, kTestFileAt, facet, calculated, plan);
        }
    }
    ::operator delete(facet);
    CopyDisk_FreeCalculated(calculated);
    if (sourceLocked) {
        source->UnLock();
    }
    if (early) {
        return r;
    }
    if (r == kNoFreeSpace && !target->IsEmpty()) {
        // Some partitions were made, not all: the caller must know.
        logprintf("Some partition(s) copied, not all.\n");
        r = api::kEngCopyPartial;
    }
    if (r == 0 && Hybrid(source)) {
        logprintf("Retain destination disk's partitions.\n");
        r = target->Retain(0, 0);
        if (r == 0) {
            r = target->Commit(0, 1);
        }
    }
    if (r == 0 && CBaseObj::m_writeEnable != 0) {
        logprintf("Copy \"first track\" from source to destination disk.\n");
        r = CopyDisk_CopyFirstTrack(source, target, copyIds);
    }
    if (r == 0 && CBaseObj::m_writeEnable != 0 && target->AreMbrSlotsUsed()) {
        logprintf("Correct MBR flags according to the partitions content.\n");
        r = CopyDisk_CorrectActivePartition(target);
    }
    if (CDisk::Valid(target)) {
        logprintf("Unlock destination disk's partitions.\n");
        target->UnLock();
    }
    std::memset(&RWStat, 0, sizeof RWStat);
    if (r != kAborted && r != kNeedsRestart && CBaseObj::m_writeEnable != 0 && !target->IsEmpty() &&
        !noFixups && !(options & W::kSkipRegistryFixups)) {
        Fixups(source, target, efiMenu);
    }
    if (r == 0 && firstSkipped != 0) {
        // A skipped partition beside copied ones is a partial copy.
        r = copied != 0 ? api::kEngCopyPartial : firstSkipped;
    }
    logprintf("CComputer::CopyDisk return. Return value: 0x%08X\n", r);
    return r;
}
