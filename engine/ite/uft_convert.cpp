// A volume's file system replaced by another one on the same sectors: the
// old tree is scanned, the new file system is formatted and filled through
// a protected view (nothing reaches the volume), then the in-place run
// writes the new metadata and moves the data, keeping what it overwrites.
#include <algorithm>
#include <cstring>

#include "ite/inplace_record.h"
#include "ite/ite_frame.h"
#include "ite/restructure.h"
#include "ite/rw_views.h"
#include "ite/swap_rwblock.h"
#include "ite/ufile_tree.h"
#include "itedev/protected_rwblock.h"
#include "vozd/src/facade/fs_dispatch.h"
#include "vozd/src/fs_ioctl.h"
#include "vozd/src/fs_options.h"

namespace ite {

namespace {

constexpr const char* kUnit = "stratakit/ite/src/core/uftconv";
#define CONV_ERROR(code) ReportError(log, (code), kUnit, __LINE__)

constexpr uint64_t kConvertScan = 0x403F;
constexpr uint64_t kCreateFreshList = 0x1000;

bool HasBootSectorGeometry(uint64_t type) {
    return type == kFsNtfs || type == kFsFat16 || type == kFsFat32;
}

uint16_t Le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t Le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// The current cluster size where the new type can have it, else the
// format's default (0): a 4 KiB NTFS cluster gives too few clusters for a
// small FAT32, and the caller asked for no size of its own.
uint32_t KeptClusterSize(uint64_t type, uint64_t sectors, uint32_t sectorSize, uint64_t current,
                         const VOZD::OptFormat* options, api::IMessage* sink) {
    VOZD::t_FormatParams params{};
    if (current == 0 || current > 0xFFFFFFFFull ||
        !VOZD::GetFsFormatParameters(type, sectors, static_cast<uint16_t>(sectorSize), options,
                                     sink, &params))
        return static_cast<uint32_t>(current);
    const auto bytes = static_cast<uint32_t>(current);
    if (bytes < params.minClusterSize || bytes > params.maxClusterSize ||
        (params.allowedSizes & bytes) == 0)
        return 0;
    return bytes;
}

}  // namespace

api::Result ITE_ConvertFs(api::IInterface* services, api::IDeviceRWBlock* volume,
                          unsigned long newType, uint32_t clusterSize, uint8_t labelKind,
                          const void* label, const VOZD::OptFormat* options, unsigned long flags,
                          api::IDeviceRWBlock* tmp, uint8_t excludeKind, const void* excludes) {
    if (services == nullptr || volume == nullptr)
        return api::kErrInvalid;
    EntryFrame frame(services);
    if (Result r = frame.Open(); r != api::kOk)
        return r;
    api::ILog* log = frame.Log();
    frame.Trace("ITE_ConvertFs flags=0x%lx fs=0x%lx", flags, newType);
    UFileTree* tree =
        api::MemNew<UFileTree>(frame.Mm(), frame.Mm(), frame.Registry(), frame.Log(), false);
    if (tree == nullptr)
        return CONV_ERROR(api::kErrNoMemory);
    if (!tree->IsValid()) {
        tree->Destroy();
        return CONV_ERROR(api::kErrNoMemory);
    }
    const Result r = frame.RunWithBar("Convert File System...", [&]() -> Result {
        // The scan mounts the old file system through a protected view, so
        // that nothing of it reaches the volume.
        Result e = tree->Init(volume, nullptr, true);
        if (e == api::kOk)
            e = tree->ConvertFS(0, 0, newType, clusterSize, labelKind, label, options, tmp, flags,
                                excludeKind, excludes);
        return e;
    });
    tree->Destroy();
    return r;
}

Result UFileTree::ConvertFS(uint64_t start, uint64_t size, unsigned long newType,
                            uint32_t newClusterSize, uint8_t labelKind, const void* label,
                            const VOZD::OptFormat* options, api::IDeviceRWBlock* tmp,
                            unsigned long flags, uint8_t excludeKind, const void* excludes) {
    (void)flags;
    if (start != 0)
        return CONV_ERROR(api::kErrNotSupported);
    if (device == nullptr)
        return CONV_ERROR(api::kErrInvalid);
    // The restart record of the in-place run lives on the temporary device:
    // without one the volume is never written.
    if (tmp == nullptr) {
        if (log != nullptr)
            log->Trace(2, 0, "ConvertFS: no temporary device");
        return CONV_ERROR(api::kErrNoRoom);
    }
    Result r = ScanFS(kConvertScan, excludeKind, excludes, nullptr);
    if (r != api::kOk)
        return CONV_ERROR(r);
    // The geometry is known once the volume is scanned.
    if (size != 0 && size != totalSectors)
        return CONV_ERROR(api::kErrNotSupported);

    // Everything the format and the creation write stays in the view: its
    // unwritten blocks read as zeros and its discards never reach the
    // volume.
    CProtectedRWBlock* view = api::MemNew<CProtectedRWBlock>(mm, mm, log, device, tmp, true);
    if (view == nullptr)
        return CONV_ERROR(api::kErrNoMemory);
    view->SetOwnedByFactory();
    if (!view->IsValid()) {
        view->Destroy();
        return CONV_ERROR(api::kErrNoMemory);
    }
    protectedBlock = view;
    dstDevice = view;
    // The view and the devices below go on every way out; the target tree
    // goes with this tree.
    struct Cleanup {
        UFileTree* tree;
        CProtectedRWBlock* view;
        ~Cleanup() {
            tree->swapBlock = nullptr;
            tree->directReadDevice = nullptr;
            tree->dstDevice = nullptr;
            tree->treeFlags2 &= ~kSwapBeforeWrite;
            tree->protectedBlock = nullptr;
            // The target tree was opened over the view: it goes first.
            if (tree->dstTree != nullptr && tree->dstTree == tree->createdDstTree) {
                tree->dstTree->Destroy();
                tree->dstTree = tree->createdDstTree = nullptr;
            }
            view->Destroy();
        }
    } cleanup{this, view};

    const uint64_t type = newType != 0 ? newType : fsType;
    const uint32_t clusterBytes =
        newClusterSize != 0
            ? newClusterSize
            : KeptClusterSize(type, totalSectors, sectorSize, clusterSize, options, msg);
    char oldLabel[sizeof(VOZD::VOZD_VOLUME_INFO{}.label) + 1] = {};
    if (label == nullptr) {
        const auto* info = reinterpret_cast<const VOZD::VOZD_VOLUME_INFO*>(volInfo);
        std::memcpy(oldLabel, info->label, sizeof info->label);
        label = oldLabel;
        labelKind = 1;
    }
    const int64_t t0 = Now();

    if (HasBootSectorGeometry(fsType) && ioDevice != nullptr) {
        const uint32_t bytes = std::max<uint32_t>(ioDevice->GetSectorSize(), 512);
        uint8_t* boot = static_cast<uint8_t*>(mm->Malloc(bytes, 1u));
        if (boot == nullptr)
            return CONV_ERROR(api::kErrNoMemory);
        r = ioDevice->ReadBytes(0, boot, bytes, 0);
        if (r == api::kOk && log != nullptr)
            log->Trace(4, 2, "Volume FormatOptions hidden=0x%x track=%d head=%d media=0x%x",
                       Le32(boot + 28), Le16(boot + 24), Le16(boot + 26), boot[21]);
        mm->Free(boot);
        if (r != api::kOk)
            return CONV_ERROR(r);
    }
    if (log != nullptr) {
        if (options == nullptr)
            log->Trace(4, 2, "FormatOptions NULL");
        else if (type == kFsNtfs || type == kFsFat16 || type == kFsFat32)
            log->Trace(4, 2, "FormatOptions %s hidden=0x%x track=%d head=%d media=0x%x",
                       type == kFsNtfs ? "NTFS" : "FAT", options->hiddenSectors,
                       options->sectorsPerTrack, options->heads, options->media);
    }

    const uint32_t labelLength =
        strMgr != nullptr ? static_cast<uint32_t>(strMgr->strlen(labelKind, label)) : 0;
    r = VOZD::FormatFs(type, mm, strMgr, view, time, msg, log, true, 0, clusterBytes, labelKind,
                       label, labelLength, options, nullptr);
    if (r != api::kOk)
        return CONV_ERROR(r);
    const int64_t t1 = Now();

    treeFlags2 |= kSwapBeforeWrite;
    r = CreateFileTree(view, kCreateFreshList, 1, nullptr, nullptr, nullptr);
    if (r != api::kOk)
        return CONV_ERROR(r);
    // The files' own times go in now, through the view, while the library
    // may still be used.
    if (r = SetDataTimes(view); r != api::kOk)
        return CONV_ERROR(r);
    if (dstTree == nullptr)
        return CONV_ERROR(api::kErrInvalid);

    if (r = bitmap.Init(totalClusters, 0x10000, nullptr, nullptr); r != api::kOk)
        return CONV_ERROR(r);
    if (r = MarkBitmapUsedSpace(&bitmap, &dstTree->bitmap, true, false); r != api::kOk)
        return CONV_ERROR(r);
    const int64_t t2 = Now();

    // The swap area on the temporary device starts after what the view's
    // spill already uses there (the saved blocks kept in memory take none).
    SaveBList* saved = view->GetSavedList();
    saved->GetUsedSize(true);
    const uint64_t spillBytes = static_cast<SaveBListNew*>(saved)->GetSpillBytes();
    const uint32_t tmpSector = std::max<uint32_t>(tmp->GetSectorSize(), 512);
    const uint32_t unit = std::max<uint32_t>(tmpSector, std::max<uint32_t>(sectorSize, 512));
    const uint64_t swapStart = (spillBytes + unit - 1) / unit * unit;
    CShiftRWBlock tmpSwap(tmp, static_cast<int64_t>(swapStart / tmpSector));
    CFreeRWBlock freeSwap(device, mm, dstReserved, dstClusterSize, &dstTree->bitmap, log);
    bool useTmp = false;
    if (r = CheckSwapSpace(tmp, &dstTree->bitmap, dstClusterSize, saved, nullptr, &useTmp);
        r != api::kOk)
        return CONV_ERROR(r);
    // The temporary device also holds the record with every saved block:
    // the swap goes there only when the new file system's free clusters
    // cannot take it.
    if (useTmp && dstClusterSize * dstTree->bitmap.Free() >= clusterSize * swapClusters)
        useTmp = false;
    CSwapRWBlock swap(device, mm, log,
                      useTmp ? static_cast<api::IDeviceRWBlock*>(&tmpSwap)
                             : static_cast<api::IDeviceRWBlock*>(&freeSwap));
    swapBlock = &swap;
    directReadDevice = &swap;
    dstDevice = device;

    InPlaceJob job;
    job.op = kInPlaceConvert;
    job.volume = device;
    job.tmp = tmp;
    job.view = view;
    // The view's spill ends where the swap area on the temporary device
    // begins; the record takes its place above that area.
    job.tmpUsedBytes = swapStart;
    job.swapUnderSaved = true;
    job.stageCount = 1;
    job.stages[0].list = &copyList;
    job.stages[0].targetTree = dstTree;
    job.stages[0].tails = &tailClusters;
    job.stages[0].target = device;
    job.stages[0].targetSector = 0;
    r = RunInPlace(job);
    if (r != api::kOk)
        return CONV_ERROR(r);
    if (log != nullptr)
        log->Trace(8, 4, "ConvertFS Time: format=%d tree=%d data=%d",
                   static_cast<int>((t1 - t0) / 10000000), static_cast<int>((t2 - t1) / 10000000),
                   static_cast<int>(SecondsSince(t2)));
    return api::kOk;
}

}  // namespace ite
