/*
 * Copies files from one volume to another, or migrates a volume to a new target, by driving a
 * UFileTree through scan, tree creation, data copy and file times. Each entry checks its
 * arguments, opens an EntryFrame, makes the tree in a CopyParts and runs the work under a progress
 * bar. The copy branches on whether each side is a raw device or a mounted file system. The
 * migration formats a leading area, copies chosen files there, blocks the rest of it with a filler
 * file, grows the volume, copies the remaining files and removes the filler.
 */
#include "ite/file_copy.h"

#include <algorithm>
#include <cstring>

#include "core/api/time.h"
#include "ite/ite_frame.h"
#include "ite/ite_status.h"
#include "ite/rw_views.h"
#include "ite/ufile_tree.h"
#include "itedev/protected_rwblock.h"
#include "vozd/src/facade/fs_dispatch.h"
#include "vozd/src/facade/vozd.h"
#include "vozd/src/fs_ioctl.h"
#include "vozd/src/fs_object.h"
#include "vozd/src/fs_options.h"

namespace ite {

namespace {

constexpr const char* kUnit = "commands/ufilecopy";
#define FC_ERROR(log, code) ReportError((log), (code), kUnit, __LINE__)

// Both bits together choose SyncIntoFs for a mounted target; 0x100 or 0x200 alone goes through
// CreateFileTree. FileCopyTreeOptions shifts the pair down by eight bits, so the two must stay
// adjacent and in this order.
constexpr uint64_t kOptSyncMask = 0x300;
constexpr uint64_t kOptClearReadOnly = 0x1000;
constexpr uint64_t kOptKeepSecurityWarn = 0x4000;

constexpr uint64_t kTreeFromFs = 0x8000000;
constexpr uint64_t kTreeToFs = 0x4000020;
constexpr uint64_t kTreeClearReadOnly = 0x10;
constexpr uint64_t kTreeSecurityWarn = 0x40;

constexpr uint64_t kScanFromDevice = 0x3B;
constexpr uint64_t kScanFromFs = 0x100039;

// FillAndGrow creates this file and RemoveFiller unlinks it in a separate mount, so the name is
// the only link between the two.
constexpr const char* kFillerName = "/.$$tmp";

// A sector size the tree may keep data of its target inside records for.
uint64_t SmallDataLimit(uint32_t sectorSize) {
    return sectorSize == 512 ? 1024 : 4096;
}

// Time in units of 100 ns, 0 without a time service.
int64_t Now(api::ITime* time) {
    return time != nullptr ? time->Time() : 0;
}

// Ten million units of 100 ns make a second and fractions are dropped: a span of 25,000,000 gives
// 2. If the clock was set back, or both ends are 0 for lack of a time service, the result is 0.
int SecondsBetween(int64_t from, int64_t to) {
    return to > from ? static_cast<int>((to - from) / 10000000) : 0;
}

// Owns the tree, the protected view of the source and the borrowed source
// volume of one call; releases them in the order the copy needs.
class CopyParts {
public:
    CopyParts(EntryFrame& frame) : m_frame(frame) {}
    // The tree works through the attached volume or the protected view, so it is destroyed before
    // both. The kept target tree goes earlier still, because the pointer to it lives in the source
    // tree. Members that were never made are null and skipped, which lets this run after a failure
    // at any step.
    ~CopyParts() {
        if (tree != nullptr) {
            // The target tree a data copy kept goes with the source tree.
            if (tree->dstTree != nullptr) {
                tree->dstTree->Destroy();
                tree->dstTree = nullptr;
            }
            if (sourceAttached)
                tree->CloseVozd(false);
            tree->Destroy();
        }
        // The object was built by placement new in memory from the frame's manager, so its
        // destructor is called by hand and the memory goes back to that manager.
        if (volume != nullptr) {
            volume->Detach();
            volume->Dtor();
            volume->~CVOZD();
            m_frame.Mm()->Free(volume);
        }
        if (protect != nullptr)
            protect->Destroy();
    }
    CopyParts(const CopyParts&) = delete;
    CopyParts& operator=(const CopyParts&) = delete;

    // The pointer is stored before the validity test, so a tree that was allocated but is not
    // usable is still released by the destructor.
    Result MakeTree() {
        tree = api::MemNew<UFileTree>(m_frame.Mm(), m_frame.Mm(), m_frame.Registry(), m_frame.Log(),
                                      false);
        if (tree == nullptr)
            return api::kErrNoMemory;
        return tree->IsValid() ? api::kOk : api::kErrNoMemory;
    }
    Result MakeVolume() {
        volume = static_cast<VOZD::CVOZD*>(m_frame.Mm()->Malloc(sizeof(VOZD::CVOZD), 1u));
        if (volume == nullptr)
            return api::kErrNoMemory;
        new (volume) VOZD::CVOZD(m_frame.Mm(), m_frame.Registry());
        return api::kOk;
    }
    Result Protect(api::IDeviceRWBlock* device, api::IDeviceRWBlock* temp) {
        protect = api::MemNew<CProtectedRWBlock>(m_frame.Mm(), m_frame.Mm(), m_frame.Log(), device,
                                                 temp, false);
        if (protect == nullptr)
            return api::kErrNoMemory;
        protect->SetOwnedByFactory();
        return protect->IsValid() ? api::kOk : api::kErrNoMemory;
    }

    UFileTree* tree = nullptr;
    VOZD::CVOZD* volume = nullptr;
    CProtectedRWBlock* protect = nullptr;
    // Set by the code that attaches the volume, after Attach succeeds and before the tree opens
    // it, so that a failing OpenVozd is still followed by CloseVozd.
    bool sourceAttached = false;

private:
    EntryFrame& m_frame;
};

// The synchronisation of sub-directories: a second tree over the target.
Result SyncIntoFs(EntryFrame& frame, UFileTree* tree, VOZD::CFileSystem* targetFs,
                  uint64_t treeOptions, uint8_t maskKind, const void* masks,
                  const void* sourceSubDir, const void* targetSubDir) {
    // A second CopyParts holds the target here, so its sourceAttached flag stands for the borrowed
    // target mount. It is released when this function returns.
    CopyParts target(frame);
    Result r = target.MakeTree();
    if (r == api::kOk)
        r = target.MakeVolume();
    if (r != api::kOk)
        return FC_ERROR(frame.Log(), r);
    if (r = target.volume->Attach(targetFs); r != api::kOk)
        return FC_ERROR(frame.Log(), r);
    target.sourceAttached = true;
    r = target.tree->OpenVozd(target.volume, false);
    if (r == api::kOk)
        r = target.tree->ScanFS(kScanFromFs, maskKind, masks, nullptr);
    if (r == api::kOk)
        r = tree->SyncSubdirs(target.tree, treeOptions, maskKind, sourceSubDir, targetSubDir,
                              nullptr);
    return r != api::kOk ? FC_ERROR(frame.Log(), r) : api::kOk;
}

Result CopyFilesWork(EntryFrame& frame, CopyParts& parts, api::ITime* time,
                     api::IDeviceRWBlock* sourceDevice, VOZD::CFileSystem* sourceFs,
                     api::IDeviceRWBlock* targetDevice, VOZD::CFileSystem* targetFs,
                     api::IDeviceRWBlock* tempDevice, uint64_t options, uint64_t treeOptions,
                     uint8_t maskKind, const void* masks, const void* sourceSubDir,
                     const void* targetSubDir, const void* copyMasks) {
    api::ILog* log = frame.Log();
    UFileTree* tree = parts.tree;
    const int64_t start = Now(time);
    Result r = parts.MakeVolume();
    if (r != api::kOk)
        return FC_ERROR(log, r);
    if (sourceFs != nullptr) {
        if (r = parts.volume->Attach(sourceFs); r != api::kOk)
            return FC_ERROR(log, r);
        parts.sourceAttached = true;
        if (r = tree->OpenVozd(parts.volume, false); r != api::kOk)
            return FC_ERROR(log, r);
    } else {
        if (r = parts.Protect(sourceDevice, tempDevice); r != api::kOk)
            return FC_ERROR(log, r);
        if (r = tree->Init(parts.protect, nullptr, false); r != api::kOk)
            return FC_ERROR(log, r);
    }
    // What the tree may keep inside records follows the target's sectors.
    api::IDeviceRWBlock* targetIo = targetFs != nullptr ? targetFs->GetDevice() : targetDevice;
    // Has to be set before ScanFS. For a mounted target the sector size comes from its device; if
    // there is none, the tree keeps the limit it already has.
    if (targetIo != nullptr)
        tree->smallDataLimit = SmallDataLimit(targetIo->GetSectorSize());
    tree->iteStatus = frame.Service<IteStatus>(api::kSvcMaskMiss);
    r = tree->ScanFS(sourceFs != nullptr ? kScanFromFs : kScanFromDevice, maskKind, masks, nullptr);
    if (r != api::kOk)
        return FC_ERROR(log, r);
    FTreeStat stat{};
    tree->GetStat(&stat);
    const int64_t scanned = Now(time);
    int64_t created = scanned;
    if (targetFs != nullptr) {
        // The comparison asks for both bits: 0x100 alone would pass a plain non-zero test and
        // start the sub-directory synchronisation by mistake.
        if ((options & kOptSyncMask) == kOptSyncMask)
            r = SyncIntoFs(frame, tree, targetFs, treeOptions, maskKind, masks, sourceSubDir,
                           targetSubDir);
        else
            r = tree->CreateFileTree(targetFs, treeOptions, maskKind, sourceSubDir, targetSubDir,
                                     copyMasks);
        if (r != api::kOk)
            return FC_ERROR(log, r);
        created = Now(time);
        if (api::IDeviceRWBlock* dev = targetFs->GetDevice(); dev != nullptr) {
            CRoRWBlock readOnly(dev);
            r = tree->GenCopyList(&readOnly, maskKind, sourceSubDir, targetSubDir, copyMasks, false,
                                  nullptr, false, nullptr);
            if (r == api::kOk)
                r = tree->CopyData(dev, true);
            // Only now that their data is in do the files get their own times.
            if (r == api::kOk)
                r = tree->SetDataTimes(targetFs);
            if (r != api::kOk)
                return FC_ERROR(log, r);
        }
    } else {
        r = tree->CreateFileTree(targetDevice, treeOptions, maskKind, sourceSubDir, targetSubDir,
                                 copyMasks);
        if (r != api::kOk)
            return FC_ERROR(log, r);
        created = Now(time);
        // These steps need a raw source device. With a mounted source and a raw target the work
        // ends once CreateFileTree has succeeded.
        if (sourceDevice != nullptr) {
            r = tree->CopyData(targetDevice, true);
            if (r == api::kOk)
                r = tree->SetDataTimes(targetDevice);
            if (r != api::kOk)
                return FC_ERROR(log, r);
        }
    }
    if (log != nullptr)
        log->Trace(kTraceSummary, 4, "Time: scan_src=%d create_tree=%d copy_data=%d",
                   SecondsBetween(start, scanned), SecondsBetween(scanned, created),
                   SecondsBetween(created, Now(time)));
    return api::kOk;
}

}  // namespace

// The update mode moves from bits 8 and 9 to bits 0 and 1, so 0x100, 0x200 and 0x300 become 1, 2
// and 3. The security bit passes only for a mounted target. Options 0x5300 from a device to a file
// system give 0x4000020 | 0x3 | 0x10 | 0x40 = 0x4000073; with a device as target, 0x13 remains.
uint64_t FileCopyTreeOptions(uint64_t options, bool fromFs, bool toFs) {
    uint64_t bits = 0;
    if (fromFs)
        bits |= kTreeFromFs;
    if (toFs)
        bits |= kTreeToFs;
    bits |= (options & kOptSyncMask) >> 8;
    if ((options & kOptClearReadOnly) != 0)
        bits |= kTreeClearReadOnly;
    if ((options & kOptKeepSecurityWarn) != 0 && toFs)
        bits |= kTreeSecurityWarn;
    return bits;
}

api::Result ITE_CopyFiles(api::IInterface* services, api::IDeviceRWBlock* sourceDevice,
                          VOZD::CFileSystem* sourceFs, api::IDeviceRWBlock* targetDevice,
                          VOZD::CFileSystem* targetFs, api::IDeviceRWBlock* tempDevice,
                          uint64_t options, uint8_t maskKind, const void* masks,
                          const void* sourceSubDir, const void* targetSubDir,
                          const void* copyMasks) {
    if (services == nullptr || (sourceDevice == nullptr) == (sourceFs == nullptr) ||
        (targetDevice == nullptr) == (targetFs == nullptr))
        return api::kErrInvalid;
    EntryFrame frame(services);
    if (Result r = frame.Open(); r != api::kOk)
        return r;
    api::ILog* log = frame.Log();
    auto* time = frame.Service<api::ITime>(api::kSvcTime);
    const uint64_t treeOptions =
        FileCopyTreeOptions(options, sourceFs != nullptr, targetFs != nullptr);
    frame.Trace("ITE_CopyFiles f=0x%lx", static_cast<unsigned long>(options));
    if (log != nullptr) {
        if (sourceFs != nullptr)
            log->Trace(kTraceStep, 2, "FromFs");
        if (targetFs != nullptr)
            log->Trace(kTraceStep, 2, "ToFs");
    }
    // Declared after the frame and so destroyed before it, as its destructor still frees memory
    // through the frame.
    CopyParts parts(frame);
    if (Result r = parts.MakeTree(); r != api::kOk)
        return FC_ERROR(log, r);
    return frame.RunWithBar("Copying files...", [&] {
        return CopyFilesWork(frame, parts, time, sourceDevice, sourceFs, targetDevice, targetFs,
                             tempDevice, options, treeOptions, maskKind, masks, sourceSubDir,
                             targetSubDir, copyMasks);
    });
}

VOZD::OptFormat MigrateFormatOptions(uint64_t fsType, bool caseSensitive) {
    VOZD::OptFormat o;
    std::memset(&o, 0, sizeof o);
    if (fsType == kFsNtfs || fsType == kFsFat32) {
        o.sectorsPerTrack = 63;
        o.heads = 255;
        o.media = 0xF8;
    } else if (fsType == kFsHfsPlus) {
        // Journaled; case-sensitive exactly when the source is, or names
        // that differ only in case would collide on the new volume.
        o.optionB = 0x1 | (caseSensitive ? 0x100u : 0u);
    } else if (fsType == kFsExt) {
        o.optionA = 0x010101;
    }
    return o;
}

namespace {

// Mounts the whole target, fills the leading area and grows the volume.
Result FillAndGrow(EntryFrame& frame, api::IDeviceRWBlock* target) {
    api::ILog* log = frame.Log();
    // This mount is separate from the file tree and sees the target as a whole, so the files
    // copied so far must already be on the device. Dtor has to run on each way out, also after a
    // failing Init.
    VOZD::CVOZD volume(frame.Mm(), frame.Registry());
    api::IDeviceRWBlock* devices[1] = {target};
    uint64_t type = 0, status = 0;
    Result r = volume.Init(devices, 1, kFsProbeMask, &type, 0, &status);
    if (r != api::kOk) {
        volume.Dtor();
        return FC_ERROR(log, r);
    }
    uint64_t freeClusters = 0, totalClusters = 0;
    uint32_t clusterBytes = 0;
    r = volume.GetVolumeInfo(&freeClusters, &totalClusters, &clusterBytes, nullptr, 0, nullptr, 1,
                             nullptr, 0, nullptr, nullptr);
    VOZD::VOZDFileHandle* filler = nullptr;
    if (r == api::kOk)
        r = volume.Open(&filler, 1, kFillerName, VOZD::kOpenCreate | VOZD::kOpenTruncate);
    if (r == api::kOk) {
        // Takes nine tenths of the free space: 1000 free clusters of 4096 bytes are 4,096,000
        // bytes, so the filler gets 3,686,400, which is 900 clusters. This keeps most of the
        // leading area occupied while the remaining files are copied.
        uint64_t bytes = freeClusters * clusterBytes / 10 * 9;
        // A FAT file holds less than 4 GiB.
        if (type == kFsFat32)
            bytes = std::min<uint64_t>(bytes, 0xFFFFFFFFull);
        // Rounds down to whole clusters, which matters after the FAT limit: with clusters of
        // 32,768 bytes, 0xFFFFFFFF becomes 0xFFFF8000. The max with 1 prevents a division by zero
        // if the cluster size is reported as 0.
        bytes = bytes / std::max<uint32_t>(clusterBytes, 1) * std::max<uint32_t>(clusterBytes, 1);
        r = volume.Seek(filler, static_cast<int64_t>(bytes), VOZD::kSeekAbsolute);
        if (r == api::kOk)
            r = volume.SetEOF(filler);
        // Once open, the filler is closed even if seeking or resizing failed. The error of the
        // close counts only when nothing failed before it, so the first cause is returned.
        const Result c = volume.Close(filler);
        if (r == api::kOk)
            r = c;
    }
    if (r == api::kOk) {
        VOZD::VOZD_EXTEND_INFO most{};
        size_t got = 0;
        // The file system is asked for its limit first, since it may not be able to cover the
        // whole target: with a target of 4 TiB and a maxSize of 2 TiB the volume grows to 2 TiB.
        r = volume.FsIoControl(VOZD::kIoQueryFsExtend, nullptr, 0, &most, sizeof most, &got);
        if (r == api::kOk) {
            VOZD::VOZD_FS_EXTEND grow{};
            grow.newSize = std::min<uint64_t>(target->GetNumberOfBytes(), most.maxSize);
            grow.sink = frame.Sink();
            r = volume.FsIoControl(VOZD::kIoFsExtend, &grow, VOZD::VOZD_FS_EXTEND::kLeastBytes,
                                   nullptr, 0, nullptr);
        }
    }
    if (r == api::kOk)
        r = volume.FlushAll();
    volume.Dtor();
    return r != api::kOk ? FC_ERROR(log, r) : api::kOk;
}

// Has to run last, since unlinking the filler earlier would open the leading area to the remaining
// files. The flush comes before Dtor and only when the unlink succeeded.
Result RemoveFiller(EntryFrame& frame, api::IDeviceRWBlock* target) {
    VOZD::CVOZD volume(frame.Mm(), frame.Registry());
    api::IDeviceRWBlock* devices[1] = {target};
    uint64_t type = 0, status = 0;
    Result r = volume.Init(devices, 1, kFsProbeMask, &type, 0, &status);
    if (r == api::kOk)
        r = volume.Unlink(1, kFillerName);
    if (r == api::kOk)
        r = volume.FlushAll();
    volume.Dtor();
    return r != api::kOk ? FC_ERROR(frame.Log(), r) : api::kOk;
}

}  // namespace

api::Result ITE_MigrateOs(api::IInterface* services, api::IDeviceRWBlock* sourceDevice,
                          api::IDeviceRWBlock* targetDevice, api::IDeviceRWBlock* tempDevice,
                          uint64_t options, uint8_t maskKind, const void* masks,
                          uint64_t areaSectors, const void* preheatMasks) {
    if (services == nullptr || sourceDevice == nullptr || targetDevice == nullptr)
        return api::kErrInvalid;
    // The zero test comes first because the sector size is the divisor. The area must fit on the
    // target: 1 GiB in sectors of 512 bytes has 2,097,152 of them, so 2,097,153 is refused.
    const uint32_t targetSector = targetDevice->GetSectorSize();
    if (targetSector == 0 || areaSectors == 0 ||
        areaSectors > targetDevice->GetNumberOfBytes() / targetSector)
        return api::kErrInvalid;
    EntryFrame frame(services);
    if (Result r = frame.Open(); r != api::kOk)
        return r;
    api::ILog* log = frame.Log();
    auto* time = frame.Service<api::ITime>(api::kSvcTime);
    auto* strings = frame.Service<api::IStringManager>(api::kSvcStringManager);
    // The plain copy uses the clock just for its timing trace and does without it if need be; here
    // the formatter is given the time service, so a missing one ends the call.
    if (time == nullptr)
        return api::kErrInvalid;
    if (log != nullptr)
        log->Trace(kTracePhase, 6, "ITE_CopyMigrateOs f=0x%lx",
                   static_cast<unsigned long>(options));
    CopyParts parts(frame);
    if (Result r = parts.MakeTree(); r != api::kOk)
        return FC_ERROR(log, r);
    return frame.RunWithBar("Copying files...", [&]() -> Result {
        UFileTree* tree = parts.tree;
        Result r = parts.Protect(sourceDevice, tempDevice);
        if (r == api::kOk)
            r = tree->Init(parts.protect, nullptr, false);
        if (r == api::kOk)
            r = tree->ScanFS(kScanFromDevice, maskKind, masks, nullptr);
        if (r != api::kOk)
            return FC_ERROR(log, r);
        FTreeStat stat{};
        tree->GetStat(&stat);
        const auto* info = reinterpret_cast<const VOZD::VOZD_VOLUME_INFO*>(tree->volInfo);
        const bool caseSensitive = (info->flags & VOZD::kVolCaseSensitive) != 0;
        const VOZD::OptFormat format = MigrateFormatOptions(stat.fsType, caseSensitive);
        // Only the formatter sees this shortened view, so the new file system covers just the
        // first areaSectors sectors. The later steps get the whole targetDevice, which FillAndGrow
        // needs to extend the volume.
        CSizedRWBlock area(targetDevice, areaSectors);
        r = VOZD::FormatFs(stat.fsType, frame.Mm(), strings, &area, time, frame.Sink(), log, true,
                           0, stat.clusterSize, 1, "MIGRATE", 7, &format, nullptr);
        if (r != api::kOk)
            return FC_ERROR(log, r);
        // In this first pass preheatMasks narrow the selection to the files meant for the leading
        // area. Their data and times are finished before FillAndGrow takes up the space left
        // there.
        r = tree->CreateFileTree(targetDevice, 0, maskKind, nullptr, nullptr, preheatMasks);
        if (r == api::kOk)
            r = tree->CopyData(targetDevice, false);
        if (r == api::kOk)
            r = tree->SetDataTimes(targetDevice);
        if (r != api::kOk)
            return FC_ERROR(log, r);
        // Returned as it is, because FillAndGrow has already reported the error.
        if (r = FillAndGrow(frame, targetDevice); r != api::kOk)
            return r;
        if (log != nullptr)
            log->Trace(kTraceSummary, 4, "Copy other files");
        // The volume has been grown and most of its leading area is taken, so the files of this
        // second pass find their room mostly behind it.
        r = tree->CreateFileTreeInvert(targetDevice, 0);
        if (r == api::kOk)
            r = tree->CopyData(targetDevice, true);
        if (r == api::kOk)
            r = tree->SetDataTimes(targetDevice);
        if (r != api::kOk)
            return FC_ERROR(log, r);
        return RemoveFiller(frame, targetDevice);
    });
}

}  // namespace ite
