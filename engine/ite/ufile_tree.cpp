/*
 * Binds a block device to a VOZD volume and keeps the volume's geometry, name nodes, file infos
 * and attribute records in one reference-counted tree. The factory builds the tree, Init attaches
 * a device, and OpenVozd then mounts or borrows a volume, while OpenVozdRaw works without a file
 * system and treats a sector as a cluster. Volume access goes through ioDevice, which may be the
 * caller's device, a protecting wrapper or a borrowed volume's device. CloseVozd flushes and drops
 * the volume, and _OpenVozd mounts it again with the geometry already known. The path methods
 * share pathBuf, so building a new path overwrites the last one.
 */
#include "ite/ufile_tree.h"

#include <algorithm>
#include <cstring>

#include "ite/ite_frame.h"
#include "itedev/protected_rwblock.h"
#include "vozd/src/facade/vozd.h"
#include "vozd/src/fs_ioctl.h"
#include "vozd/src/fs_object.h"
#include "vozd/src/fs_records.h"

namespace ite {

namespace {

constexpr const char* kUnit = "core/utree";
// Starting size in bytes of both workBuf and pathBuf. As a UTF-16 path buffer this gives 32768
// units, one of them for the terminator.
constexpr uint32_t kBufBytes = 65536;
// Limit on the cluster count, not on a cluster number: a volume with exactly this many clusters is
// accepted, and its last cluster is then 0xFFFFFFFE.
constexpr uint64_t kMaxClusters = 0xFFFFFFFFull;

}  // namespace

// Has to be a macro so that __LINE__ is the line of the failing statement. It picks up whatever
// log is in scope, so it works inside members of the tree.
#define TREE_ERROR(code) ReportError(log, (code), kUnit, __LINE__)

// Maps a file-system type to a fixed capability mask. Ext and XFS share one mask, APFS has the
// HFS+ mask plus the lowest bit (0x89E | 1 = 0x89F), and a type not listed gets 0.
uint64_t IFileTree::GetSupportFlags(uint64_t type) {
    switch (type) {
        case kFsNtfs:
            return 0x575;
        case kFsHfsPlus:
            return 0x89E;
        case kFsExt:
        case kFsXfs:
            return 0x9F;
        case kFsRefs3:
            return 0x20;
        case kFsApfs:
            return 0x89F;
        default:
            return 0;
    }
}

// Builds the tree together with its own log. The log belongs to this function until the tree has
// been constructed, so the two early exits release it here. A null registry gives a tree without
// log or services, but a null memory manager gives no tree.
UFileTree* ITE_GetFileTree(api::IMemoryManager* mm, api::IInterface* registry) {
    api::ILog* iteLog = registry != nullptr ? CreateIteLog(registry) : nullptr;
    if (mm == nullptr) {
        if (iteLog != nullptr)
            iteLog->Release();
        return nullptr;
    }
    auto* tree = api::MemNew<UFileTree>(mm, mm, registry, iteLog, true);
    if (tree == nullptr) {
        if (iteLog != nullptr)
            iteLog->Release();
        return nullptr;
    }
    // From here the tree owns the log, as own was passed as true, and its destructor releases it.
    // Releasing it here as well would drop it twice.
    if (!tree->IsValid()) {
        tree->Destroy();
        return nullptr;
    }
    return tree;
}

// Collects the optional services, sets up the stores and allocates the two scratch buffers. A
// failed allocation is not reported here and leaves the matching size unset, which is why the
// factory asks IsValid before handing the tree out.
UFileTree::UFileTree(api::IMemoryManager* m, api::IInterface* registry, api::ILog* l, bool own)
    : IFileTree(m), mm(m), iface(registry), log(l), ownLog(own) {
    if (registry != nullptr) {
        if (log == nullptr)
            log = registry->Query<api::ILog>(api::kSvcLog);
        time = registry->Query<api::ITime>(api::kSvcTime);
        strMgr = registry->Query<api::IStringManager>(api::kSvcStringManager);
        msg = registry->Query<api::IMessage>(api::kSvcMessage);
        preInit = registry->Query<const VOZD::PreInitParams>(0xFCFF);
    }
    infoList.Init(mm);
    nameBufs.Init(mm, log);
    attrBufs.Init(mm, log);
    nodePool.Init(mm);
    bitmap.Attach(mm, log);
    workBuf = static_cast<uint8_t*>(mm->Malloc(kBufBytes, 1u));
    pathBuf = static_cast<uint16_t*>(mm->Malloc(kBufBytes, 1u));
    if (workBuf != nullptr) {
        std::memset(workBuf, 0, kBufBytes);
        workBufSize = kBufBytes;
    }
    if (pathBuf != nullptr) {
        std::memset(pathBuf, 0, kBufBytes);
        pathBufSize = kBufBytes;
    }
    // GetStat counts an object with zero links as excluded, so the root starts with one link of
    // its own.
    rootInfo.links = 1;
    rootNode.info = &rootInfo;
    startTime = Now();
}

// Tears down in order of dependence: volume first, then the device wrapper, then plain memory,
// with the log kept until the last trace line has been written.
UFileTree::~UFileTree() {
    ClearPendingTimes();
    // A destination tree is destroyed here only if this object created it; one supplied from
    // elsewhere is left alone.
    if (dstTree != nullptr && dstTree == createdDstTree)
        dstTree->Destroy();
    CheckSecurityList();
    ReleaseCopyBuffers();
    ReleaseRestoreBuffers();
    ReleaseDedupState();
    // Must come before protDevice is destroyed, because closing the volume flushes through
    // ioDevice and that may be the wrapper itself.
    CloseVozd(true);
    ClearMaskList(&excludeList);
    ClearMaskList(&hashPathList);
    ClearMaskList(&pathList);
    if (protDevice != nullptr) {
        protDevice->Destroy();
        protDevice = nullptr;
    }
    mm->Free(workBuf);
    mm->Free(pathBuf);
    mm->Free(zeroCluster);
    ClearDelayedWrites();
    while (residentList != nullptr) {
        ResidentElement* next = residentList->next;
        mm->Free(residentList);
        residentList = next;
    }
    if (securityWarning == 1 && msg != nullptr) {
        msg->MessageBox(0, "%s",
                        "Some files have security attributes that cannot be restored!\n"
                        "Please restore entire volume to avoid possible errors.");
    }
    if (log != nullptr)
        log->Trace(8, 4, "~UFileTree");
    bitmap.Clear();
    nodePool.Clear();
    if (ownLog && log != nullptr)
        log->Release();
    // The stores free their buffers with their own destructors; their log
    // line must not reach a released log.
    nameBufs.Init(mm, nullptr);
    attrBufs.Init(mm, nullptr);
}

// Drops one reference and returns how many are left. A result of 0 means the object has been
// deleted and the pointer must not be used again.
int32_t UFileTree::Destroy() {
    int32_t left = --refCount;
    if (left <= 0) {
        delete this;
        return 0;
    }
    return left;
}

// Without a time service the clock reads 0, so SecondsSince yields 0 for start times taken from
// here.
int64_t UFileTree::Now() const {
    return time != nullptr ? time->Time() : 0;
}

uint32_t UFileTree::SecondsSince(int64_t t) const {
    int64_t now = Now();
    // The clock runs in units of 100 ns, so a difference of 25000000 gives 2 seconds. A clock that
    // was set back gives 0 instead of a huge unsigned number.
    return now > t ? static_cast<uint32_t>((now - t) / 10000000) : 0;
}

// Makes workBuf at least the given size. The old contents are not carried over and pointers into
// the old buffer become invalid. The new block is allocated before the old one is freed, so on
// failure the old buffer and its size still stand.
Result UFileTree::GrowWorkBuf(uint32_t bytes) {
    if (bytes <= workBufSize)
        return api::kOk;
    auto* b = static_cast<uint8_t*>(mm->Malloc(bytes, 1u));
    if (b == nullptr)
        return api::kErrNoMemory;
    std::memset(b, 0, bytes);
    mm->Free(workBuf);
    workBuf = b;
    workBufSize = bytes;
    return api::kOk;
}

// --- Device and volume ------------------------------------------------------

Result UFileTree::Init(api::IDeviceRWBlock* dev, api::IDeviceRWBlock* tmp, bool protect) {
    // A tree takes one device in its life: a second call is refused once device is set. With
    // protect, access is routed through a CProtectedRWBlock around dev, with tmp handed to the
    // wrapper.
    if (dev == nullptr || device != nullptr)
        return api::kErrInvalid;
    if (log != nullptr) {
        log->Trace(4, 2, "UFileTree::Init");
        log->Trace(16, 6, "RWBlock %s %s prot %d", dev->IsReadOnly() ? "ro" : "rw",
                   tmp != nullptr ? "TmpRW" : "", protect ? 1 : 0);
    }
    // OpenVozd accepts a borrowed volume without any device, so one may still be open here. It has
    // to go before ioDevice is assigned, since CloseVozd can reset ioDevice to the old device.
    CloseVozd(true);
    device = ioDevice = dev;
    if (protect) {
        if (dev->GetSectorSize() == 0)
            return api::kErrInvalid;
        auto* p = api::MemNew<CProtectedRWBlock>(mm, mm, log, dev, tmp, false);
        if (p == nullptr)
            return api::kErrNoMemory;
        p->SetOwnedByFactory();
        if (!p->IsValid()) {
            p->Destroy();
            return api::kErrNoMemory;
        }
        // From here device stays the caller's block device while ioDevice is the wrapper, so a
        // volume mounted later reads and writes through the wrapper.
        protDevice = p;
        ioDevice = p;
    }
    return api::kOk;
}

// Opens the volume in one of two ways: a given volume is borrowed and stays the caller's, while a
// null one makes the tree mount its own on ioDevice. Both ways then share the geometry steps
// below. If a volume is already open the call succeeds at once and ignores its arguments.
// makeReadOnly takes effect through the wrapper made by Init.
Result UFileTree::OpenVozd(VOZD::CVOZD* volume, bool makeReadOnly) {
    if (vozd != nullptr)
        return api::kOk;
    if (log != nullptr)
        log->Trace(8, 4, "UFileTree::OpenVozd %s", kUnit);
    if (makeReadOnly && protDevice != nullptr)
        protDevice->SetReadOnly(true);
    SetCurPath(1, "/");
    Result r;
    if (volume != nullptr) {
        VOZD::CFileSystem* f = volume->GetFileSystem();
        if (f == nullptr)
            return TREE_ERROR(api::kErrNotMounted);
        uint64_t type = 0;
        size_t got = 0;
        r = f->IoControl(VOZD::kIoGetFsType, nullptr, 0, &type, sizeof(type), &got);
        if (r != api::kOk)
            return TREE_ERROR(r);
        fsType = type;
        if (f->GetDevice() != nullptr) {
            // The borrowed file system's own device replaces ioDevice, so raw reads by the tree
            // and reads by the file system reach the same place.
            ioDevice = f->GetDevice();
            sectorSize = ioDevice->GetSectorSize();
        } else {
            // A provisional value: when there is no ioDevice at all, the sector size reported by
            // GetVolumeInfo below replaces it.
            sectorSize = 512;
        }
        vozd = volume;
        ownsVozd = false;
        fs = f;
    } else {
        if (ioDevice == nullptr)
            return api::kErrInvalid;
        // The volume is placed by hand in memory from mm, so each exit that drops it must do all
        // three steps: Dtor, the C++ destructor, then Free.
        auto* v = static_cast<VOZD::CVOZD*>(mm->Malloc(sizeof(VOZD::CVOZD), 1u));
        if (v == nullptr)
            return TREE_ERROR(api::kErrNoMemory);
        new (v) VOZD::CVOZD(mm, iface);
        sectorSize = ioDevice->GetSectorSize();
        if (preInit != nullptr) {
            r = v->PreInit(preInit);
            // PreInit is optional for a volume, so kErrNotSupported lets the mount go on, while
            // other errors end it.
            if (r != api::kOk && r != api::kErrNotSupported) {
                v->Dtor();
                v->~CVOZD();
                mm->Free(v);
                return TREE_ERROR(r);
            }
        }
        int64_t t0 = Now();
        api::IDeviceRWBlock* devs[1] = {ioDevice};
        uint64_t type = 0, mountFlags = 0;
        // Probes for the file systems in kFsProbeMask and returns the one found in type. That
        // value is stored in fsType and later narrows the probe in _OpenVozd.
        r = v->Init(devs, 1, kFsProbeMask, &type, 0x2000040, &mountFlags);
        if (r != api::kOk) {
            v->Dtor();
            v->~CVOZD();
            mm->Free(v);
            return TREE_ERROR(r);
        }
        fsType = type;
        vozd = v;
        ownsVozd = true;
        fs = v->GetFileSystem();
        if (log != nullptr) {
            log->Trace(8, 4, "VOZD fs=0x%x flags=0x%x", static_cast<unsigned>(fsType),
                       static_cast<unsigned>(mountFlags));
        }
        if (fsType == kFsApfs && (mountFlags & 0x20000) != 0)
            treeFlags2 |= 0xC000000;
        if (log != nullptr)
            log->Trace(8, 4, "VOZD init Time: t_init=%d", SecondsSince(t0));
    }
    // A borrowed volume was checked above, so only a volume mounted here can arrive without a file
    // system. Passing volume == nullptr to CloseVozd, here and in the exits below, deletes a
    // volume mounted here and leaves a borrowed one to its owner.
    if (fs == nullptr) {
        CloseVozd(volume == nullptr);
        return TREE_ERROR(api::kErrNotMounted);
    }
    // Asks for the byte offset of cluster 0 and keeps it in sectors: an offset of 1048576 with
    // 512-byte sectors gives 2048. SaveAsResident adds this when it turns a cluster number into a
    // device offset. If the query fails, reservedSectors keeps its earlier value.
    uint32_t zero = 0;
    uint64_t offset = 0;
    size_t got = 0;
    if (sectorSize != 0 && fs->IoControl(VOZD::kIoGetVolumeLcn2Lbo, &zero, sizeof(zero), &offset,
                                         sizeof(offset), &got) == api::kOk) {
        reservedSectors = static_cast<uint32_t>(offset / sectorSize);
    }
    uint64_t freeClusters = 0, clusters = 0;
    uint32_t bytesPerCluster = 0, bytesPerSector = 0;
    VOZD::VolumeState vs{};
    r = vozd->GetVolumeInfo(&freeClusters, &clusters, &bytesPerCluster, nullptr, 0, nullptr, 1,
                            nullptr, 0, &vs, &bytesPerSector);
    if (r != api::kOk) {
        CloseVozd(volume == nullptr);
        return TREE_ERROR(r);
    }
    if (ioDevice == nullptr && bytesPerSector != 0)
        sectorSize = bytesPerSector;
    // sectorsPerCluster comes from an integer division, so a cluster must be a whole number of
    // sectors: 4096 / 512 = 8 passes, while 4096-byte sectors with 512-byte clusters are refused.
    if (sectorSize == 0 || bytesPerCluster == 0 || bytesPerCluster % sectorSize != 0) {
        CloseVozd(volume == nullptr);
        return TREE_ERROR(api::kErrInvalid);
    }
    // Cluster numbers are 32-bit in every record: a larger volume cannot be
    // described, and cutting it would lose its tail.
    if (clusters > kMaxClusters) {
        if (log != nullptr) {
            log->Trace(2, 0, "Volume too big!!! 0x%llx", static_cast<unsigned long long>(clusters));
        }
        CloseVozd(volume == nullptr);
        return TREE_ERROR(api::kErrNotSupported);
    }
    totalClusters = clusters;
    clusterSize = bytesPerCluster;
    // SaveAsResident reads whole clusters into workBuf. The first allocation already covers
    // clusters up to 65536 bytes, so this allocates just for larger ones.
    if (GrowWorkBuf(static_cast<uint32_t>(clusterSize)) != api::kOk) {
        CloseVozd(volume == nullptr);
        return TREE_ERROR(api::kErrNoMemory);
    }
    sectorsPerCluster = clusterSize / sectorSize;
    // With a device the total is its full size, including space outside the clusters. Without one
    // it is rebuilt from the clusters: 1000 clusters of 8 sectors plus 2048 reserved sectors make
    // 10048.
    if (ioDevice != nullptr) {
        totalSectors = ioDevice->GetNumberOfBytes() / sectorSize;
    } else {
        totalSectors = totalClusters * sectorsPerCluster + reservedSectors;
    }
    supportFlags = GetSupportFlags(fsType);
    // The volume information is optional: the array is zeroed first, so a file system that
    // supplies none leaves zeros behind.
    std::memset(volInfo, 0, sizeof(volInfo));
    fs->IoControl(VOZD::kIoGetVolumeInfo, nullptr, 0, volInfo, sizeof(volInfo), &got);
    state = kTreeOpen;
    if (zeroCluster == nullptr) {
        zeroCluster = static_cast<uint8_t*>(mm->Malloc(clusterSize, 1u));
        if (zeroCluster == nullptr)
            return TREE_ERROR(api::kErrNoMemory);
        std::memset(zeroCluster, 0, clusterSize);
    }
    return api::kOk;
}

// Mounts a volume on ioDevice again after a close, probing just for the fsType found earlier.
// Cluster and sector figures are not read again, so OpenVozd must have set them. It also returns
// kOk when there is no device to mount, so success alone does not prove that vozd is set.
Result UFileTree::_OpenVozd() {
    if (vozd != nullptr || ioDevice == nullptr)
        return api::kOk;
    if (log != nullptr)
        log->Trace(8, 4, "_OpenVozd");
    auto* v = static_cast<VOZD::CVOZD*>(mm->Malloc(sizeof(VOZD::CVOZD), 1u));
    if (v == nullptr)
        return TREE_ERROR(api::kErrNoMemory);
    new (v) VOZD::CVOZD(mm, iface);
    Result r = api::kOk;
    if (preInit != nullptr) {
        r = v->PreInit(preInit);
        // Folded into success so that the single failure block below can serve both PreInit and
        // Init.
        if (r == api::kErrNotSupported)
            r = api::kOk;
    }
    uint64_t type = 0, mountFlags = 0;
    if (r == api::kOk) {
        api::IDeviceRWBlock* devs[1] = {ioDevice};
        r = v->Init(devs, 1, fsType, &type, 0x2000040, &mountFlags);
    }
    if (r != api::kOk) {
        v->Dtor();
        v->~CVOZD();
        mm->Free(v);
        return TREE_ERROR(r);
    }
    if (log != nullptr) {
        log->Trace(8, 4, "VOZD fs=0x%x flags=0x%x", static_cast<unsigned>(type),
                   static_cast<unsigned>(mountFlags));
    }
    vozd = v;
    ownsVozd = true;
    if (fs == nullptr)
        fs = v->GetFileSystem();
    return api::kOk;
}

// Opens the device without a file system: vozd and fs are not touched, and each sector counts as
// one cluster, so cluster and sector numbers are the same. The bitmap then records which sectors
// are included.
Result UFileTree::OpenVozdRaw() {
    if (log != nullptr)
        log->Trace(8, 4, "UFileTree::OpenVozdRaw");
    if (ioDevice == nullptr)
        return api::kErrInvalid;
    const uint32_t sector = ioDevice->GetSectorSize();
    if (sector == 0)
        return api::kErrInvalid;
    const uint64_t bytes = ioDevice->GetNumberOfBytes();
    const uint64_t sectors = bytes / sector;
    // One cluster per sector, 32-bit cluster numbers: a larger device is
    // refused rather than cut.
    if (sectors > kMaxClusters) {
        if (log != nullptr) {
            log->Trace(2, 0, "Volume too big!!! 0x%llx", static_cast<unsigned long long>(sectors));
        }
        return TREE_ERROR(api::kErrNotSupported);
    }
    Result r = bitmap.Init(sectors, 4096, nullptr, nullptr);
    if (r != api::kOk)
        return TREE_ERROR(r);
    // The geometry is stored only after the bitmap has been set up, so a failure above leaves the
    // previous figures in place.
    sectorSize = sector;
    clusterSize = sector;
    totalSectors = totalClusters = sectors;
    sectorsPerCluster = 1;
    state = kTreeOpen;
    // Up to 32 MiB the whole device is included. A larger one gets its first 31 MiB and last 1
    // MiB, again 32 MiB in all: with 512-byte sectors that is 63488 sectors at the start and 2048
    // at the end. The size test also keeps the two ranges from overlapping.
    if (bytes <= 0x2000000) {
        bitmap.IncludeRange(0, sectors);
    } else {
        const uint64_t head = 0x1F00000 / sector;
        const uint64_t tail = 0x100000 / sector;
        bitmap.IncludeRange(0, head);
        bitmap.IncludeRange(sectors - tail, tail);
    }
    return api::kOk;
}

// Flushes, then drops the volume. A flush error does not stop the closing: it is remembered and
// returned once the members are cleared, so after any call vozd and fs are null and a new open can
// start. With nothing open it returns kOk.
Result UFileTree::CloseVozd(bool deleteVolume) {
    if (vozd == nullptr)
        return api::kOk;
    if (log != nullptr)
        log->Trace(8, 4, "UFileTree::CloseVozd del=%d", deleteVolume ? 1 : 0);
    Result r;
    if (fs != nullptr) {
        r = fs->Flush(true);
        if (r == api::kOk && ioDevice != nullptr)
            r = ioDevice->Flush(0);
    } else {
        r = api::kErrInvalid;
    }
    // Runs even if the file-system flush failed, so that whatever did reach the device is still
    // pushed out. Its result does not change the one returned.
    if (ioDevice != nullptr)
        ioDevice->Flush(0);
    // A volume handed in by the caller stays the caller's.
    if (deleteVolume && ownsVozd) {
        vozd->Dtor();
        vozd->~CVOZD();
        mm->Free(vozd);
    } else {
        // ioDevice may have been taken from a borrowed volume in OpenVozd, so it goes back to the
        // device given to Init.
        ioDevice = device;
    }
    vozd = nullptr;
    ownsVozd = false;
    fs = nullptr;
    if (r != api::kOk)
        return TREE_ERROR(r);
    return api::kOk;
}

// The file system goes first, because its flush may write to the device, and those writes are then
// covered by the device flush. An error in the first step skips the second.
Result UFileTree::FlushAll() {
    if (fs == nullptr)
        return api::kErrInvalid;
    Result r = fs->Flush(true);
    if (r != api::kOk)
        return TREE_ERROR(r);
    return ioDevice != nullptr ? ioDevice->Flush(0) : api::kOk;
}

// Fills the volume figures first and adds object counts when the tree holds more than an opened
// volume. A null out is allowed: the figures then go to a local copy and are just logged. For an
// empty tree the basic fields are still filled in, though the result is kErrNotMounted.
Result UFileTree::GetStat(FTreeStat* out) {
    FTreeStat scratch;
    FTreeStat* s = out != nullptr ? out : &scratch;
    std::memset(s, 0, sizeof(*s));
    s->fsType = static_cast<uint32_t>(fsType);
    // Sizes not yet known are reported as 512, so a caller may divide by them.
    s->sectorSize = sectorSize != 0 ? sectorSize : 512;
    s->reservedSectors = reservedSectors;
    s->clusterSize = clusterSize != 0 ? static_cast<uint32_t>(clusterSize) : 512;
    s->totalClusters = totalClusters;
    if (bitmap.IsSetUp())
        s->usedClusters = bitmap.Bits() - bitmap.Free();
    if (state == kTreeEmpty)
        return api::kErrNotMounted;
    // In the kTreeOpen state the counters below stay zero, as no walk over the objects is made.
    if (state != kTreeOpen) {
        ForEachObject([&](NameNode* node) {
            SFileInfo* info = node->info;
            const bool dir = info->IsDir();
            // An object left with no links is counted as excluded and adds nothing to the names,
            // runs or sectors.
            if (info->links == 0) {
                if (dir) {
                    ++s->excludedDirs;
                } else {
                    ++s->excludedFiles;
                }
                return api::kOk;
            }
            if (dir) {
                ++s->dirs;
            } else {
                ++s->files;
            }
            s->names += info->links;
            if ((info->flags & kObjDeduped) != 0)
                ++s->dedupedFiles;
            for (SRecordHeader* r = info->firstAttr; r != nullptr; r = r->next) {
                if (r->type == FATR_BLOCKID) {
                    s->dedupedBlocks += reinterpret_cast<FAttrBlockId*>(r)->count;
                } else if (r->type == FATR_DATA_RES) {
                    ++s->residentFiles;
                }
                SClusterMap* map = GetAttrClusterMap(r);
                if (map == nullptr)
                    continue;
                for (uint32_t i = 0; i < map->count; ++i) {
                    const SClusterRun run = map->runs[i];
                    s->allSectors += run.length;
                    // A run without a cluster is a hole: it counts in the full figures but not in
                    // the allocated ones. With 8 sectors per cluster, 5 allocated clusters and a
                    // hole of 3 give, after scaling, allSectors 64 and allocatedSectors 40, with
                    // allRuns 2 and allocatedRuns 1.
                    if (run.lcn != kNoCluster) {
                        s->allocatedSectors += run.length;
                        ++s->allocatedRuns;
                    }
                }
                s->allRuns += map->count;
            }
            return api::kOk;
        });
        // The walk adds up run lengths in clusters, so both sums become sectors here, once, after
        // the last object.
        s->allocatedSectors *= sectorsPerCluster;
        s->allSectors *= sectorsPerCluster;
    }
    if (log != nullptr) {
        log->Trace(8, 4, "UFileTree::GetStat fs=0x%x sect=0x%x clst_size=0x%x reserv=0x%x",
                   s->fsType, s->sectorSize, s->clusterSize, s->reservedSectors);
        log->Trace(
            8, 4, "  totalc=0x%llx usedc=0x%llx useds=0x%llx",
            static_cast<unsigned long long>(s->totalClusters),
            static_cast<unsigned long long>(s->usedClusters),
            static_cast<unsigned long long>(s->usedClusters * sectorsPerCluster + reservedSectors));
        // The logged directory number is one less than the one counted, while the value in the
        // structure keeps the full count.
        log->Trace(8, 4, "  dirs=%d files=%d links=%d exd=%d exf=%d rfile=%d",
                   s->dirs != 0 ? static_cast<int>(s->dirs - 1) : 0, static_cast<int>(s->files),
                   static_cast<int>(s->names), static_cast<int>(s->excludedDirs),
                   static_cast<int>(s->excludedFiles), static_cast<int>(s->residentFiles));
        log->Trace(8, 4, "  sect=0x%llx tsect=0x%llx dch=%d tdch=%d",
                   static_cast<unsigned long long>(s->allocatedSectors),
                   static_cast<unsigned long long>(s->allSectors),
                   static_cast<int>(s->allocatedRuns), static_cast<int>(s->allRuns));
        log->Trace(8, 4, "  DedupedFiles=%d DedupedBlocks=%d", static_cast<int>(s->dedupedFiles),
                   static_cast<int>(s->dedupedBlocks));
    }
    return api::kOk;
}

// --- Path syntax ------------------------------------------------------------

Result UFileTree::ParseParams(const uint16_t* letters, uint32_t count, uint32_t* maskFlags) {
    // Turns option letters into mask bits. R may be repeated and joined to any other letter, but
    // B, I, P and S exclude one another and may appear once: "RB" gives 0x5 | 0x10 = 0x15, while
    // "BP" and "BB" are refused. The bits are added to *maskFlags, which stays untouched on error.
    if (count == 0)
        return api::kErrInvalid;
    uint32_t flags = 0;
    bool exclusive = false;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t add;
        switch (letters[i]) {
            case 'R':
            case 'r':
                add = 0x5;
                break;
            case 'B':
            case 'b':
                add = 0x10;
                break;
            case 'I':
            case 'i':
                add = 0x20;
                break;
            case 'P':
            case 'p':
                add = 0x40;
                break;
            case 'S':
            case 's':
                add = 0x80;
                break;
            default:
                return api::kErrInvalid;
        }
        if (add != 0x5) {
            if (exclusive)
                return api::kErrInvalid;
            exclusive = true;
        }
        flags |= add;
    }
    if (maskFlags != nullptr)
        *maskFlags |= flags;
    return api::kOk;
}

// Normalises a path or mask in one pass: resolves "." and "..", drops a trailing slash and
// upper-cases when case does not matter and strMgr is present. The index end is inclusive, and a
// terminator must be found at or before it. "/a/./b/../c" becomes "/a/c" with case kept. On an
// error the contents of out must not be used.
Result UFileTree::FixPathUTF16(uint32_t end, const uint16_t* path, bool caseSensitive,
                               uint16_t* out, uint32_t outUnits, uint32_t* outLength,
                               uint32_t* maskFlags) {
    if (path == nullptr || out == nullptr || outUnits < 2)
        return api::kErrInvalid;
    const bool absolute = path[0] == '/';
    bool wildcard = false;
    bool anySlash = false;
    bool ended = false;
    const uint16_t* params = nullptr;
    uint32_t paramCount = 0;
    uint32_t n = 0;          // units written
    uint32_t compStart = 0;  // where the component being written begins
    uint16_t prev = 0;       // the previous input character
    // "." drops itself; ".." drops itself and the component before it.
    auto closeComponent = [&]() -> bool {
        const uint32_t len = n - compStart;
        if (len == 1 && out[compStart] == '.') {
            n = compStart;
        } else if (len == 2 && out[compStart] == '.' && out[compStart + 1] == '.') {
            // A ".." in a relative path, or directly below the root, has nothing to remove and
            // makes the path invalid.
            if (!absolute || compStart <= 1)
                return false;  // above the root
            // Steps back over the previous component but keeps the slash before it. In "/a/.." the
            // component starts at 3, p goes from 2 to 1, and "/" is left.
            uint32_t p = compStart - 1;
            while (p > 0 && out[p - 1] != '/')
                --p;
            n = p;
        }
        return true;
    };
    for (uint32_t i = 0; i <= end; ++i) {
        uint16_t c = path[i];
        if (c == 0) {
            ended = true;
            break;
        }
        // A carriage return followed by more text ends the path. If ':' comes next, the rest up to
        // the terminator is option letters, as in "/a" + CR + ":RB"; other text there is skipped.
        // A carriage return that is the last character is copied like any other.
        if (c == 0x0D && i < end && path[i + 1] != 0) {
            uint32_t k = i + 1;
            const bool hasParams = path[k] == ':';
            if (hasParams)
                ++k;
            const uint32_t first = k;
            while (k <= end && path[k] != 0)
                ++k;
            ended = k <= end;
            if (hasParams) {
                params = path + first;
                paramCount = k - first;
            }
            break;
        }
        if (c == '/') {
            anySlash = true;
            // Slashes are allowed just in paths that begin with one, wildcards just in the last
            // component, and an empty component is an error. The test for a double slash looks at
            // the input, because after a dropped "." the output already ends in a slash although
            // the input is valid.
            if (!absolute || wildcard || (i > 0 && prev == '/'))
                return api::kErrBadValue;
            if (!closeComponent())
                return api::kErrBadValue;
            // After a dropped "." or ".." the output still ends in the earlier slash, so a second
            // one must not be added.
            if (n == 0 || out[n - 1] != '/') {
                if (n + 1 >= outUnits)
                    return api::kErrNameTooLong;
                out[n++] = '/';
            }
            compStart = n;
            prev = c;
            continue;
        }
        prev = c;
        if (c == '*' || c == '?')
            wildcard = true;
        if (!caseSensitive && strMgr != nullptr)
            c = strMgr->toupper(c);
        // A path longer than the buffer is an error, never a cut one.
        if (n + 1 >= outUnits)
            return api::kErrNameTooLong;
        out[n++] = c;
    }
    if (!closeComponent())
        return api::kErrBadValue;
    // The root keeps its slash, as n is 1 there; "/a/" is cut to "/a".
    if (n > 1 && out[n - 1] == '/')
        --n;
    out[n] = 0;
    if (outLength != nullptr)
        *outLength = n;
    if (maskFlags != nullptr) {
        uint32_t flags = 0;
        if (params != nullptr) {
            if (Result r = ParseParams(params, paramCount, &flags); r != api::kOk)
                return r;
        }
        if (absolute)
            flags |= 0x2;
        if (wildcard || !anySlash) {
            flags |= 0x4;
            if (!absolute)
                flags |= 0x1;
        }
        if (n == 1 && out[0] == '/')
            flags |= 0x8;
        *maskFlags |= flags;
    }
    return ended ? api::kOk : api::kErrBadValue;
}

// Converts a path of any string kind to UTF-16 in a temporary buffer and lets FixPathUTF16 do the
// work. A length of 0 means the text is terminated and gets measured here.
Result UFileTree::FixPath(uint8_t kind, uint32_t length, const void* path, bool caseSensitive,
                          uint16_t* out, uint32_t outUnits, uint32_t* outLength,
                          uint32_t* maskFlags) {
    if (path == nullptr || strMgr == nullptr)
        return api::kErrInvalid;
    if (length == 0)
        length = static_cast<uint32_t>(strMgr->strlen(kind, path));
    // Room for one unit per input character plus the terminator: 10 characters take 22 bytes. The
    // sum is done in 64 bits so that a large length cannot wrap. UTF-8 text fits, as it does not
    // need more UTF-16 units than it has bytes.
    const uint64_t bytes = 2 * uint64_t{length} + 2;
    auto* tmp = static_cast<uint16_t*>(mm->Malloc(bytes, 1u));
    if (tmp == nullptr)
        return TREE_ERROR(api::kErrNoMemory);
    uint64_t done = 0;
    Result r = api::kOk;
    if (length != 0) {
        r = strMgr->Convert(kind, path, length, api::kStrUtf16, tmp, length + 1, &done);
    }
    if (r != api::kOk) {
        mm->Free(tmp);
        return TREE_ERROR(r);
    }
    tmp[done] = 0;
    // done is the index of the terminator just written, which suits the inclusive end that
    // FixPathUTF16 expects.
    r = FixPathUTF16(static_cast<uint32_t>(done), tmp, caseSensitive, out, outUnits, outLength,
                     maskFlags);
    mm->Free(tmp);
    return r;
}

// --- Lookups ----------------------------------------------------------------

SFileInfo* UFileTree::GetFInfo(uint64_t id) {
    // Id 0 is an alias for the root, whatever id the volume gave it. The root lives inside the
    // tree object, so it is answered without a search.
    if (id == 0)
        return &rootInfo;
    NameNode* n = NameNode::LookupInode(idRoot, id);
    return n != nullptr ? n->info : nullptr;
}

NameNode* UFileTree::GetNameNode(uint64_t id) {
    if (id == 0)
        return &rootNode;
    return NameNode::LookupInode(idRoot, id);
}

SFileInfo* UFileTree::GetFileInfo(uint64_t dirId, uint8_t kind, const void* name,
                                  bool caseSensitive) {
    // The root answers to its real id as well as to 0, so both are turned into rootNode before the
    // name search.
    NameNode* dir = dirId == rootInfo.id ? &rootNode : GetNameNode(dirId);
    NameNode* n = FindNameNode(dir, kind, name, caseSensitive, true, true);
    return n != nullptr ? n->info : nullptr;
}

// All names sit in one tree, nameRoot, and the directory's id narrows the search to its entries. A
// node without a directory list has no children to look for and gives null.
NameNode* UFileTree::FindNameNode(NameNode* dir, uint8_t kind, const void* name, bool caseSensitive,
                                  bool wantDir, bool wantFile) {
    if (dir == nullptr || dir->info == nullptr || dir->info->GetDirList() == nullptr ||
        strMgr == nullptr) {
        return nullptr;
    }
    return NameNode::LookupName(strMgr, nameRoot, dir->info->id, kind, name, caseSensitive, wantDir,
                                wantFile);
}

// Returns the record for an id while names are being added. An id already in the tree means a
// further name for the same object, so the existing record is shared and its link count raised: a
// third name takes links from 2 to 3. An unknown id gets a new record, and the root is returned
// with its count unchanged.
SFileInfo* UFileTree::CreateFInfo(uint64_t id) {
    if (id == 0)
        return &rootInfo;
    NameNode* n = NameNode::LookupInode(idRoot, id);
    if (n != nullptr && n->info != nullptr) {
        ++n->info->links;
        if (log != nullptr) {
            log->Trace(128, 12, "HardLink id=0x%llx %d", static_cast<unsigned long long>(id),
                       static_cast<int>(n->info->links));
        }
        return n->info;
    }
    return infoList.CreateFInfo(id);
}

// Finds, among the nodes with the same id, one that carries a linkId. Nodes with equal ids are
// neighbours in the id tree, and the given node may stand anywhere in its group, so the walk goes
// backwards from the node itself and then forwards, stopping at the first different id.
NameNode* UFileTree::GetHardLinkNode(NameNode* node) {
    if (node == nullptr)
        return nullptr;
    const uint64_t id = node->Id();
    for (api::rb_node* n = &node->idLinks; n != nullptr; n = n->prev()) {
        NameNode* v = NameNode::FromId(n);
        if (v->Id() != id)
            break;
        if (v->linkId != 0)
            return v;
    }
    for (api::rb_node* n = node->idLinks.next(); n != nullptr; n = n->next()) {
        NameNode* v = NameNode::FromId(n);
        if (v->Id() != id)
            break;
        if (v->linkId != 0)
            return v;
    }
    return nullptr;
}

// Finds the partner of a linked node, where the two point at each other. For a node with id 10 and
// linkId 20 the partner has id 20 and linkId 10; other nodes with id 20 are passed over. The
// lookup may land anywhere in the group of id 20, so both directions are searched.
NameNode* UFileTree::GetLinkedNode(NameNode* other) {
    if (other == nullptr || other->linkId == 0)
        return nullptr;
    NameNode* first = NameNode::LookupInode(idRoot, other->linkId);
    if (first == nullptr)
        return nullptr;
    const uint64_t want = other->Id();
    for (api::rb_node* n = &first->idLinks; n != nullptr; n = n->prev()) {
        NameNode* v = NameNode::FromId(n);
        if (v->Id() != other->linkId)
            break;
        if (v->linkId == want)
            return v;
    }
    for (api::rb_node* n = first->idLinks.next(); n != nullptr; n = n->next()) {
        NameNode* v = NameNode::FromId(n);
        if (v->Id() != other->linkId)
            break;
        if (v->linkId == want)
            return v;
    }
    return nullptr;
}

// Allocates a record from the attribute store with its header filled in. The record is not yet in
// any chain, so the caller links it, and its memory stays with attrBufs. Returns null when the
// store cannot supply it.
SRecordHeader* UFileTree::AllocFAttrBuffer(uint16_t type, uint32_t payload) {
    const uint32_t size = AttrRecordSize(type, payload);
    auto* r = static_cast<SRecordHeader*>(attrBufs.AllocBuffer(size));
    if (r == nullptr)
        return nullptr;
    r->type = type;
    r->reserved = 0;
    r->size = size;
    r->next = nullptr;
    return r;
}

// Resizes a record, which may move it. Pointers to the old place must be replaced by the result,
// and the caller has to link the record again because next is cleared.
SRecordHeader* UFileTree::ReallocFAttrBuffer(SRecordHeader* record, uint32_t payload) {
    // Read before the resize, as the old record may no longer be valid afterwards.
    const uint16_t type = record->type;
    const uint32_t size = AttrRecordSize(type, payload);
    auto* r = static_cast<SRecordHeader*>(attrBufs.ReallocBuffer(record, record->size, size));
    if (r == nullptr)
        return nullptr;
    r->type = type;
    r->reserved = 0;
    // The recorded size can grow but not shrink: a record of 64 bytes asked to become 40 still
    // says 64.
    if (size > r->size)
        r->size = size;
    r->next = nullptr;
    return r;
}

SFileName* UFileTree::AllocFNameBuffer(uint32_t payload) {
    const uint32_t size = NameRecordSize(payload);
    auto* r = static_cast<SFileName*>(nameBufs.AllocBuffer(size));
    if (r == nullptr)
        return nullptr;
    r->hdr.type = FREC_NAME;
    r->hdr.size = size;
    return r;
}

// Gives the place where a small stream's bytes are kept inside its own attribute record. Null
// means they cannot be kept there: the option is off, the file is compressed or encrypted, the
// record has no cluster map, or too little room is left behind it.
uint8_t* UFileTree::GetAttrDataPointer(SFileInfo* info, SRecordHeader* record, uint64_t bytes) {
    if (record == nullptr || bytes == 0 || (treeFlags & kScanKeepSmallData) == 0)
        return nullptr;
    if (info != nullptr && (info->attr & (kAttrCompressed | kAttrEncrypted)) != 0)
        return nullptr;
    SClusterMap* map = GetAttrClusterMap(record);
    if (map == nullptr || RoomBehindMap(record) < bytes)
        return nullptr;
    // The data begins right after the map, which is a 4-byte count and 8 bytes per run: 28 bytes
    // in for 3 runs. SaveAsResident works out the same place, so the two must change together.
    // Adding a run afterwards would overwrite the data.
    return reinterpret_cast<uint8_t*>(map) + 4 + 8 * uint64_t{map->count};
}

// --- Current path -----------------------------------------------------------

uint32_t UFileTree::CurPathLength() const {
    // The length is not stored anywhere but counted from the buffer, so writing a terminator is
    // all it takes to shorten the path.
    uint32_t n = 0;
    const uint32_t units = pathBufSize / 2;
    while (n < units && pathBuf[n] != 0)
        ++n;
    return n;
}

Result UFileTree::SetCurPath(uint8_t kind, const void* path) {
    if (pathBuf == nullptr)
        return api::kErrInvalid;
    pathBuf[0] = 0;
    return AddCurName(kind, path, false);
}

// Appends a name to the current path, and a slash if asked. When the name does not fit or cannot
// be converted, the path keeps its earlier text, because the terminator is put back at the old
// end.
Result UFileTree::AddCurName(uint8_t kind, const void* name, bool addSlash) {
    if (pathBuf == nullptr || name == nullptr)
        return api::kErrInvalid;
    const uint32_t units = pathBufSize / 2;
    const uint32_t have = CurPathLength();
    uint64_t done = 0;
    // These two kinds are copied unit by unit without the string manager. The others are converted
    // and need it, unless the name is empty.
    if (kind == 2 || kind == 4) {
        const auto* s = static_cast<const uint16_t*>(name);
        while (s[done] != 0)
            ++done;
        if (have + done + 1 > units)
            return api::kErrNameTooLong;
        std::memcpy(pathBuf + have, s, done * 2);
    } else {
        const uint64_t len = strMgr != nullptr ? strMgr->strlen(kind, name)
                                               : std::strlen(static_cast<const char*>(name));
        if (len != 0) {
            if (strMgr == nullptr)
                return api::kErrInvalid;
            // One unit is held back from the converter for the terminator written at the end.
            Result r = strMgr->Convert(kind, name, len, api::kStrUtf16, pathBuf + have,
                                       units - have - 1, &done);
            if (r == api::kErrBufferTooSmall) {
                pathBuf[have] = 0;
                return api::kErrNameTooLong;
            }
            if (r != api::kOk) {
                pathBuf[have] = 0;
                return r;
            }
        }
    }
    uint32_t n = have + static_cast<uint32_t>(done);
    if (addSlash) {
        // A path that does not fit whole is an error, never a cut one.
        if (n + 2 > units) {
            pathBuf[have] = 0;
            return api::kErrNameTooLong;
        }
        pathBuf[n++] = '/';
    }
    pathBuf[n] = 0;
    return api::kOk;
}

// Removes the last component but keeps the slash before it: "/a/b/" becomes "/a/", and "/a"
// becomes "/". The root and an empty path stay as they are.
void UFileTree::CutLastName() {
    uint32_t n = CurPathLength();
    if (n == 0)
        return;
    if (pathBuf[n - 1] == '/') {
        if (n == 1)
            return;
        --n;
    }
    while (n > 0 && pathBuf[n - 1] != '/')
        --n;
    pathBuf[n] = 0;
}

// Builds the full path of a node in pathBuf. The names link from child to parent, so they are
// first collected and then appended in reverse. A node without a name gives "/".
Result UFileTree::GetFilePath(NameNode* node, bool addSlash) {
    if (pathBuf == nullptr)
        return api::kErrInvalid;
    pathBuf[0] = 0;
    if (node == nullptr || node->fileName == nullptr)
        return SetCurPath(1, "/");
    // Collect the chain of names up to the root.
    SFileName* chain[512];
    uint32_t depth = 0;
    for (SFileName* f = node->fileName; f != nullptr; f = f->parentName) {
        // The limit guards the fixed array and also ends the walk if the parent links ever form a
        // loop.
        if (depth == 512)
            return api::kErrNameTooLong;
        chain[depth++] = f;
    }
    Result r = SetCurPath(1, "/");
    // Chain entry 0 is the node's own name. The parents get a slash after them, the node itself
    // only with addSlash: for c, b, a the path is "/a/b/c" or "/a/b/c/".
    for (uint32_t i = depth; r == api::kOk && i-- > 0;) {
        SFileName* f = chain[i];
        r = AddCurName(f->Kind(), f->name, i != 0 || addSlash);
    }
    return r;
}

Result UFileTree::PrintFilePath(NameNode* node, bool logIt, const char* prefix) {
    // A path meant for the log is built without the trailing slash, while one built for further
    // use gets it, so that a name can be appended directly.
    Result r = GetFilePath(node, !logIt);
    if (r != api::kOk || !logIt || log == nullptr || strMgr == nullptr)
        return r;
    char utf8[1024];
    uint64_t done = 0;
    const uint32_t n = CurPathLength();
    if (strMgr->Convert(api::kStrUtf16, pathBuf, n, api::kStrUtf8, utf8, sizeof(utf8) - 1, &done) !=
        api::kOk) {
        // A path that cannot be converted, or is too long for the local buffer, is logged as empty
        // text; logging does not make the call fail.
        done = 0;
    }
    utf8[done] = 0;
    const bool dir = node != nullptr && node->info != nullptr && node->info->IsDir();
    log->Trace(32, 8, "%s%s 0x%llx %s", prefix != nullptr ? prefix : "", dir ? "dir " : "file",
               static_cast<unsigned long long>(node != nullptr ? node->Id() : 0), utf8);
    return api::kOk;
}

// Once the user has confirmed, the flag stays set and later calls return true without asking. Any
// reply other than 6 leaves it clear, so the next break request brings up the question again.
bool UFileTree::IsBreak() {
    if (breakFlag)
        return true;
    if (msg == nullptr || !msg->IsBreak(false))
        return false;
    if (log != nullptr)
        log->Trace(2, 0, "IsBreak()");
    if (msg->MessageBox(4, "%s", "Do you really want to break the operation?") == 6) {
        breakFlag = true;
        return true;
    }
    return false;
}

// --- Security descriptors and data kept inside records ----------------------

FAttrSecDesc* UFileTree::SaveSecurityDesc(const void* descriptor) {
    // Stores a security descriptor once per distinct content. The input is a 4-byte id, a 4-byte
    // length and then that many bytes, read with memcpy as it may not be aligned. The list is kept
    // in ascending order of id; an entry with the same id and bytes is returned as it is, and the
    // same id with other bytes gets an entry of its own behind it.
    if (descriptor == nullptr || volRec == nullptr)
        return nullptr;
    uint32_t id, length;
    std::memcpy(&id, descriptor, 4);
    std::memcpy(&length, static_cast<const uint8_t*>(descriptor) + 4, 4);
    const auto* bytes = static_cast<const uint8_t*>(descriptor) + 8;
    FAttrSecDesc* prev = nullptr;
    for (FAttrSecDesc* e = volRec->secList; e != nullptr;
         e = reinterpret_cast<FAttrSecDesc*>(e->hdr.next)) {
        if (e->id > id)
            break;
        if (e->id == id && e->length == length && std::memcmp(e->bytes, bytes, length) == 0) {
            return e;
        }
        prev = e;
    }
    // This is length + 24 rounded up to a multiple of 8: a length of 20 gives 48.
    const uint32_t size = (length + 31) & ~7u;
    auto* rec = static_cast<FAttrSecDesc*>(attrBufs.AllocBuffer(size));
    if (rec == nullptr)
        return nullptr;
    rec->hdr.type = FATR_SECDESC;
    rec->hdr.size = size;
    rec->id = id;
    rec->length = length;
    std::memcpy(rec->bytes, bytes, length);
    // No predecessor means the list is empty or starts with a larger id, so the new record becomes
    // the head.
    if (prev == nullptr) {
        rec->hdr.next = reinterpret_cast<SRecordHeader*>(volRec->secList);
        volRec->secList = rec;
    } else {
        rec->hdr.next = prev->hdr.next;
        prev->hdr.next = &rec->hdr;
    }
    return rec;
}

// Depends on the ascending order kept by SaveSecurityDesc, which lets the search stop at the first
// larger id. If several descriptors share the id, the first one stored is returned.
FAttrSecDesc* UFileTree::GetSecurityDesc(uint32_t id) {
    if (volRec == nullptr)
        return nullptr;
    for (FAttrSecDesc* e = volRec->secList; e != nullptr;
         e = reinterpret_cast<FAttrSecDesc*>(e->hdr.next)) {
        if (e->id == id)
            return e;
        if (e->id > id)
            return nullptr;
    }
    return nullptr;
}

// Counts the stored descriptors and logs the number; the list itself is not changed.
uint32_t UFileTree::CheckSecurityList() {
    uint32_t n = 0;
    if (volRec != nullptr) {
        for (auto* e = reinterpret_cast<SRecordHeader*>(volRec->secList); e != nullptr;
             e = e->next) {
            ++n;
        }
    }
    if (log != nullptr)
        log->Trace(16, 6, "CheckSecurityList n=%lu", static_cast<unsigned long>(n));
    return n;
}

// Queues a small stream whose bytes are to be copied into its record later by SaveAsResident. A
// stream that starts with a hole is not queued. The element holds a plain pointer, so the record
// must not be moved by a resize until the copy is done.
Result UFileTree::NeedSaveAsResident(uint32_t lcn, uint32_t length, SRecordHeader* record) {
    if (lcn == kNoCluster)
        return api::kOk;
    auto* e = static_cast<ResidentElement*>(mm->Malloc(sizeof(ResidentElement), 1u));
    if (e == nullptr)
        return api::kErrNoMemory;
    e->lcn = lcn;
    e->length = length;
    e->record = record;
    // Walking with a pointer to the link makes inserting at the head the same as elsewhere. The
    // order by first cluster lets SaveAsResident go through the device from low to high.
    ResidentElement** at = &residentList;
    while (*at != nullptr && (*at)->lcn < lcn)
        at = &(*at)->next;
    e->next = *at;
    *at = e;
    return api::kOk;
}

// Copies the queued streams from the device into the room behind their cluster maps. The first bad
// element or read error ends the run, with earlier records already filled. The queue is not
// emptied here; the destructor frees it.
Result UFileTree::SaveAsResident() {
    if (ioDevice == nullptr)
        return api::kOk;
    directReadDevice = ioDevice;
    uint32_t count = 0;
    uint64_t total = 0;
    for (ResidentElement* e = residentList; e != nullptr; e = e->next) {
        if (e->record == nullptr || e->length == 0 || (treeFlags & kScanKeepSmallData) == 0) {
            return api::kErrInvalid;
        }
        SClusterMap* map = GetAttrClusterMap(e->record);
        if (map == nullptr || RoomBehindMap(e->record) < e->length)
            return api::kErrInvalid;
        // The stream's first bytes, run by run (a small stream may still be
        // fragmented).
        uint8_t* dst = reinterpret_cast<uint8_t*>(map) + 4 + 8 * uint64_t{map->count};
        uint64_t left = e->length;
        if (GrowWorkBuf(static_cast<uint32_t>(clusterSize)) != api::kOk)
            return api::kErrNoMemory;
        for (uint32_t i = 0; i < map->count && left != 0; ++i) {
            const SClusterRun run = map->runs[i];
            for (uint32_t c = 0; c < run.length && left != 0; ++c) {
                // The last piece may be shorter than a cluster: 5000 bytes with 4096-byte clusters
                // are copied as 4096 and then 904.
                const uint64_t n = std::min<uint64_t>(left, clusterSize);
                if (run.lcn == kNoCluster) {
                    std::memset(dst, 0, n);
                } else {
                    // Cluster to byte offset: cluster 100 with 8 sectors per cluster, 2048
                    // reserved sectors and 512-byte sectors is (800 + 2048) * 512 = 1458176.
                    const uint64_t offset =
                        ((uint64_t{run.lcn} + c) * sectorsPerCluster + reservedSectors) *
                        sectorSize;
                    // A whole cluster is read into workBuf and just the needed part copied, since
                    // the record has room for the stream's length and not for a full last cluster.
                    Result r = directReadDevice->ReadBytes(offset, workBuf, clusterSize, 0);
                    if (r != api::kOk)
                        return r;
                    std::memcpy(dst, workBuf, n);
                }
                dst += n;
                left -= n;
            }
        }
        // The runs ended before the stream did, so the map does not cover the length that was
        // queued.
        if (left != 0)
            return api::kErrInvalid;
        ++count;
        total += e->length;
    }
    if (log != nullptr) {
        log->Trace(8, 4, "SaveAsResident clusters %d size %lld", static_cast<int>(count),
                   static_cast<long long>(total));
    }
    return api::kOk;
}

}  // namespace ite
