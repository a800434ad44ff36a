// The data step of a partition copy: the method chosen from the source's
// hot processing, what the ite call needs opened and registered for its
// length, and one retry with the other snapshot technology.

#include "copy_core.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>

#include "copy_flags.h"
#include "copy_index_files.h"
#include "core/api/interface.h"
#include "core/api/result_codes.h"
#include "core/api/rwblock.h"
#include "ite/copy_fs.h"
#include "ite/dedup.h"
#include "ite/dedup_restore.h"
#include "ite/file_copy.h"
#include "ite/file_sync.h"
#include "ite/index_file.h"
#include "runtime/engine_state.h"
#include "runtime/error_text.h"
#include "runtime/log_api.h"
#include "runtime/services.h"
#include "scoped_service.h"
#include "stub1/break_guard.h"
#include "stub1/comp.h"
#include "stub1/dedup/dedup_service.h"
#include "stub1/disk.h"
#include "stub1/engine_sink.h"
#include "stub1/model_root.h"
#include "stub1/oper_statistic.h"
#include "stub1/teletype.h"
#include "zodure/layout_ini.h"

namespace {

constexpr uint32_t kCodeLiveFsRequired = 0x1202D;
constexpr uint32_t kCodeHbFileLevel = 0x11158;
constexpr uint32_t kCodeHbAutoresize = 0x11144;

constexpr int32_t kKeyVssHbSwitch = 1;
constexpr int32_t kKeyDedupSystemOnly = 126;
constexpr int32_t kKeyDedupUpdate = 127;

// Read flags of the volume device: the snapshot technology by mode, and the
// flag every copy adds.
constexpr uint32_t kVolumeReadFlag = 0x10000000;

// The string kind of the mask lists the ite calls take.
constexpr uint8_t kMaskKind = 1;

// Offsets of the request not named in the record's own table.
constexpr size_t kOffLegacyOption = 356;
constexpr size_t kOffSourceIndex = 365;
constexpr size_t kOffSourceSignature = 4051;
constexpr size_t kOffTargetSignature = 4059;
constexpr size_t kOffIncludeLength = 8621;

enum Method { kMethodInvalid = 0, kMethodIte = 1, kMethodLegacy = 2 };

bool Setting(int32_t key) {
    return GetLayoutKeyValue(CModelRoot::GetLayout(), key) != 0;
}

const char* ModeName(CPartition::hotProcessingModes mode) {
    switch (mode) {
        case CPartition::hpVSS:
            return "hpVSS";
        case CPartition::hpFreeze:
            return "hpFreeze";
        case CPartition::hpSnapkeeper:
            return "hpSnapkeeper";
        default:
            return "hpOff";
    }
}

uint32_t ModeFlag(CPartition::hotProcessingModes mode) {
    switch (mode) {
        case CPartition::hpVSS:
            return 2;
        case CPartition::hpFreeze:
            return 4;
        case CPartition::hpSnapkeeper:
            return 8;
        default:
            return 0;
    }
}

Method MethodOf(CPartition::hotProcessingModes mode, bool autoresize, bool fileLevel) {
    Method m = kMethodInvalid;
    switch (mode) {
        case CPartition::hpOff:
        case CPartition::hpVSS:
        case CPartition::hpFreeze:
        case CPartition::hpSnapkeeper:
            m = kMethodIte;
            break;
        case CPartition::hpOff2:
            m = autoresize ? kMethodInvalid : kMethodLegacy;
            break;
    }
    if (fileLevel && m != kMethodIte) {
        m = kMethodInvalid;
    }
    return m;
}

// The lists in the request's tail, in their order there; null when empty.
struct TailLists {
    const char* excludeMasks = nullptr;
    const char* excludeWriters = nullptr;
    const char* copyMasks = nullptr;
    const char* includeMasks = nullptr;
};

TailLists ListsOf(const _COPY_INFO* request) {
    TailLists t;
    const uint32_t exclude = request->u32(_COPY_INFO::kOffExcludeLength);
    const uint32_t writers = request->u32(_COPY_INFO::kOffWritersLength);
    const uint32_t copy = request->u32(_COPY_INFO::kOffCopyMasksLength);
    const uint32_t include = request->u32(kOffIncludeLength);
    const char* at = reinterpret_cast<const char*>(request->raw) + _COPY_INFO::kOffExcludeMasks;
    auto take = [&](uint32_t length) {
        const char* list = length > 1 && at[0] != '\0' ? at : nullptr;
        at += length;
        return list;
    };
    t.excludeMasks = take(exclude);
    t.excludeWriters = take(writers);
    t.copyMasks = take(copy);
    t.includeMasks = take(include);
    return t;
}

// A sub-directory field: null for empty or "/".
const char* SubDir(const _COPY_INFO* request, size_t offset) {
    const char* dir = reinterpret_cast<const char*>(request->raw) + offset;
    if (std::memchr(dir, '\0', _COPY_INFO::kSubDirSize) == nullptr) {
        return nullptr;  // not a text: treated as the whole volume
    }
    if (dir[0] == '\0' || std::strcmp(dir, "/") == 0) {
        return nullptr;
    }
    return dir;
}

uint32_t Mapped(api::Result r) {
    return r == api::kOk ? 0 : MapVozError(int32_t(r));
}

// What one attempt holds open; released on every path in the order the
// copy must release it.
struct Attempt {
    CPartition* source = nullptr;
    CPartition* target = nullptr;
    char* excludeList = nullptr;
    char* copyList = nullptr;
    char* preheatList = nullptr;
    int hasIncludes = 0;
    api::IDeviceRWBlock* sourceDevice = nullptr;
    api::IDeviceRWBlock* cachedDevice = nullptr;
    void* sourceFs = nullptr;
    api::IDeviceRWBlock* targetDevice = nullptr;
    void* targetFs = nullptr;
    bool targetLiveOpened = false;
    bool targetPathUsed = false;
    api::IDeviceRWBlock* sourceIndexBlock = nullptr;
    api::IIndexFile* sourceIndex = nullptr;
    api::IDeviceRWBlock* targetIndexBlock = nullptr;
    api::IIndexFile* targetIndex = nullptr;
    api::IDeviceRWBlock* tmpDevice = nullptr;

    Attempt(CPartition* s, CPartition* t) : source(s), target(t) {}
    ~Attempt() {
        if (sourceIndex != nullptr) {
            sourceIndex->Destroy();
        }
        if (sourceIndexBlock != nullptr) {
            sourceIndexBlock->Destroy();
        }
        if (targetIndex != nullptr) {
            targetIndex->Flush();
            targetIndex->Destroy();
        }
        if (targetIndexBlock != nullptr) {
            targetIndexBlock->Destroy();
        }
        if (cachedDevice != nullptr) {
            cachedDevice->Destroy();
        }
        if (sourceDevice != nullptr) {
            source->ReleaseVolumeRWBlock();
        }
        if (targetDevice != nullptr && target != nullptr) {
            target->ReleaseVolumeRWBlock();
        }
        if (tmpDevice != nullptr) {
            tmpDevice->Destroy();
        }
        delete[] excludeList;
        delete[] copyList;
        delete[] preheatList;
    }
    Attempt(const Attempt&) = delete;
    Attempt& operator=(const Attempt&) = delete;

    api::IDeviceRWBlock* SourceBlock() const {
        return cachedDevice != nullptr ? cachedDevice : sourceDevice;
    }
};

void PostDedupCounters(bool restore) {
    _DEDUP_BASE_STAT stat{};
    VOZD_GetDedupStat(&stat);
    CStub1Teletype(0, 982u, static_cast<unsigned long long>(stat.processed));
    if (stat.processed == 0) {
        return;
    }
    if (restore && stat.read != 0) {
        CStub1Teletype(0, 984u, static_cast<unsigned long long>(stat.read));
    } else if (!restore && stat.added != 0) {
        CStub1Teletype(0, 983u, static_cast<unsigned long long>(stat.added));
    }
}

// The 176-byte locator of the partition the copy's data came from, in the
// form the index file's partition block keeps.
void SourceLocator(const _PARTITION_INFO& info, uint8_t* out) {
    constexpr size_t kInfoId = _PARTITION_INFO::kOffSelf + 8;
    constexpr size_t kInfoLongLength = 417;
    constexpr uint64_t kLongLength = 0x400;
    std::memcpy(out, info.raw + kInfoId, sizeof(ObjID_tag));
    const bool longLength = (info.u64(_PARTITION_INFO::kOffPartFlags) & kLongLength) != 0;
    orv::StoreLe(out + 156, info.u64(_PARTITION_INFO::kOffNewStart));
    orv::StoreLe(out + 164, info.u64(longLength ? kInfoLongLength : _PARTITION_INFO::kOffSize));
    orv::StoreLe(out + 172, info.u32(_PARTITION_INFO::kOffSectorSize));
}

// Gives the target the source's physical file system (the model then sees
// the target formatted like the source). False when the rule does not
// apply.
bool TakePhysicalFs(CPartition* source, CPartition* target, bool fileLevel) {
    if (target == nullptr || source->GetFileSystem() == nullptr ||
        target->GetFileSystem() == nullptr) {
        return false;
    }
    if (fileLevel && target->GetFileSystem()->GetPhysicalFS() != nullptr) {
        return false;
    }
    target->GetFileSystem()->SetPhysicalFS(source->GetFileSystem()->GetPhysicalFS());
    return true;
}

struct CoreArgs {
    CComputer* computer;
    CModelRoot* manager;
    CPartition* source;
    CPartition* target;
    _COPY_INFO* request;
    unsigned long long size;
    int bFixFsAndCopy;
    int liveSource;
    int liveTarget;
    float startPercent;
    float endPercent;
    bool physicalFsTaken;
};

// Method 1: one attempt through the ite engine.
uint32_t CopyByIte(CoreArgs& a, CPartition::hotProcessingModes mode) {
    CPartition* source = a.source;
    CPartition* target = a.target;
    _COPY_INFO* request = a.request;
    const uint64_t options = CopyOptions(request);
    const bool fileLevel = (options & CCopyFlagsWrapper::kFileLevel) != 0;
    const bool raw = (options & CCopyFlagsWrapper::kPartRawCopy) != 0;
    const bool autoresize = (options & CCopyFlagsWrapper::kAutoresize) != 0;
    const bool metadataOnly = (options & CCopyFlagsWrapper::kCopyMetadataOnly) != 0;
    const unsigned includeMode = CopyIncludeMode(options);
    const TailLists lists = ListsOf(request);
    RWStat.operation = 0x201;

    auto sourceInfo = std::make_unique<_PARTITION_INFO>();
    source->GetInfo(sourceInfo.get(), 0, 0, 0);
    if (target != nullptr) {
        auto targetInfo = std::make_unique<_PARTITION_INFO>();
        target->GetInfo(targetInfo.get(), 0, 0, 0);
        if (a.physicalFsTaken) {
            TakePhysicalFs(source, target, fileLevel);
        }
        const bool otherFs = fileLevel && sourceInfo->u8(_PARTITION_INFO::kOffFSType) !=
                                              targetInfo->u8(_PARTITION_INFO::kOffFSType);
        if (!otherFs) {
            _PARTITION_INFO taken = *sourceInfo;
            taken.set_u64(_PARTITION_INFO::kOffFsSize, a.size);
            if (taken.u64(_PARTITION_INFO::kOffMaxFsSize) < a.size) {
                taken.set_u64(_PARTITION_INFO::kOffMaxFsSize, a.size);
            }
            const uint64_t minWithExcludes = request->u64(_COPY_INFO::kOffMinSizeWithExcludes);
            if (autoresize && minWithExcludes != 0 &&
                minWithExcludes < taken.u64(_PARTITION_INFO::kOffMinSize) &&
                a.size < taken.u64(_PARTITION_INFO::kOffMinSize) &&
                (lists.excludeMasks != nullptr || lists.excludeWriters != nullptr) &&
                source->IsActionEnable(CPartition::pafFileProcessing)) {
                taken.set_u64(_PARTITION_INFO::kOffMinSize, minWithExcludes);
                taken.set_u64(_PARTITION_INFO::kOffMinFsSize, minWithExcludes);
            }
            target->CorrectInfo(&taken);
        }
    }
    if (!CBaseObj::m_writeEnable) {
        return 0;
    }
    auto* services = static_cast<api::IInterface*>(VOZD_GetInterface(0));
    if (services == nullptr) {
        return ORV_ERROR(kBioErrInternal);
    }

    Attempt at(source, target);
    uint32_t r = 0;
    const bool withExclusions = source->IsActionEnable(CPartition::pafFileProcessing) != 0;
    if (!metadataOnly && (withExclusions || lists.includeMasks != nullptr || includeMode == 1)) {
        r = source->GetMasksListForVozd(
            withExclusions ? lists.excludeMasks : nullptr, nullptr,
            withExclusions ? lists.excludeWriters : nullptr, 1, &at.excludeList, nullptr,
            includeMode != 2 && includeMode != 3 ? lists.includeMasks : nullptr,
            includeMode == 1 ? 1 : 0, &at.hasIncludes);
        if (r != 0) {
            return r;
        }
    }
    if (fileLevel && lists.copyMasks != nullptr) {
        r = source->GetMasksListForVozd(lists.copyMasks, nullptr, nullptr, 0, &at.copyList, nullptr,
                                        nullptr, 0, nullptr);
        if (r != 0) {
            return r;
        }
    }
    if ((options & CCopyFlagsWrapper::kPreheatCopy) != 0) {
        r = source->GetPreheatCopyMasksList(&at.preheatList);
        if (r != 0) {
            return r;
        }
    }

    // The sink's percents fill this step's part of the bar.
    stub1PutStatPercentLimits(a.startPercent, a.endPercent);
    EngineSink sink(source->Layers().Sinks(), 0, false, &RWStat);

    // The source.
    if (fileLevel && a.liveSource) {
        logprintf("Use livefs copy method.\n");
        r = CPartition::CreateLiveFs(source, &at.sourceFs, 1, nullptr, nullptr, nullptr, 0);
        if (r == 0 && at.sourceFs == nullptr) {
            logprintf("Fail to init livefs.\n");
            return ORV_ERROR(CopySrcLiveFs(options) == 1 ? kCodeLiveFsRequired
                                                         : kBioErrRestartNeeded);
        }
        if (r != 0) {
            return ORV_ERROR(r);
        }
    } else {
        logprintf("Use rwblock copy method, hpMode: %s.\n", ModeName(mode));
        at.sourceDevice = source->GetVolumeRWBlockByFlags(ModeFlag(mode) | kVolumeReadFlag);
        if (at.sourceDevice == nullptr && mode == CPartition::hpVSS &&
            (options & CCopyFlagsWrapper::kNoBootFixups) != 0) {
            logprintf("Fail to get VSS rwblock, try default...\n");
            at.sourceDevice = source->GetVolumeRWBlockByFlags(kVolumeReadFlag);
        }
        if (at.sourceDevice == nullptr) {
            const uint32_t e = source->GetLastError();
            return ORV_ERROR(e != 0 ? e : kBioErrInternal);
        }
        if (IModelDevices* devices = source->Layers().Devices()) {
            at.cachedDevice = devices->CreateCachedBlock(at.sourceDevice);
        }
    }

    // The target.
    const char* dstSubDir = SubDir(request, _COPY_INFO::kOffDstSubDir);
    if (!fileLevel || (target != nullptr && !a.liveTarget)) {
        if (target == nullptr) {
            return ORV_ERROR(api::kEngFileLevelInvalid);
        }
        at.targetDevice = target->GetVolumeRWBlock(0, 0);
        if (at.targetDevice == nullptr) {
            const uint32_t e = target->GetLastError();
            return ORV_ERROR(e != 0 ? e : kBioErrInternal);
        }
    } else if (target != nullptr) {
        r = CPartition::CreateLiveFs(target, &at.targetFs, 0, nullptr, nullptr, a.manager,
                                     (options & CCopyFlagsWrapper::kReplaceOnReboot) != 0);
        if (r != 0) {
            return ORV_ERROR(r);
        }
        if (at.targetFs == nullptr) {
            return ORV_ERROR(CopyDstLiveFs(options) == 1 ? kCodeLiveFsRequired
                                                         : kBioErrRestartNeeded);
        }
        at.targetLiveOpened = true;
    } else {
        if (CopyDstLiveFs(options) == 2 || dstSubDir == nullptr) {
            return ORV_ERROR(api::kEngFileLevelInvalid);
        }
        r = CPartition::CreateLiveFs(nullptr, &at.targetFs, 0, dstSubDir,
                                     request->raw + _COPY_INFO::kOffCredentials, a.manager,
                                     (options & CCopyFlagsWrapper::kReplaceOnReboot) != 0);
        if (r != 0) {
            return ORV_ERROR(r);
        }
        if (at.targetFs == nullptr) {
            return ORV_ERROR(CopyDstLiveFs(options) == 1 ? kCodeLiveFsRequired
                                                         : api::kEngFileLevelInvalid);
        }
        at.targetLiveOpened = true;
        at.targetPathUsed = true;
    }

    // Index files.
    if (!raw && (options & (CCopyFlagsWrapper::kUseSrcIndexFile |
                            CCopyFlagsWrapper::kSaveDstIndexFile)) != 0) {
        ICopyIndexFiles* files = CopyIndexFiles();
        if (files == nullptr) {
            return ORV_ERROR(api::kEngNotImplemented);
        }
        if ((options & CCopyFlagsWrapper::kUseSrcIndexFile) != 0) {
            api::IIndexFile* index = nullptr;
            r = files->GetFile(
                a.manager, source,
                reinterpret_cast<const _STUB_FILE_INFO*>(request->raw + kOffSourceIndex),
                ICopyIndexFiles::kRead, &at.sourceIndexBlock, &index);
            if (r != 0) {
                return ORV_ERROR(r);
            }
            at.sourceIndex = index;
            const uint64_t signature = request->u64(kOffSourceSignature);
            if (signature != 0 && files->SaveLoadIndexSign(false, index, signature) != 0) {
                ORV_ERROR(api::kEngBadArchive);
                // A stale index only guides the copy: it goes on without it.
                at.sourceIndex->Destroy();
                at.sourceIndex = nullptr;
                at.sourceIndexBlock->Destroy();
                at.sourceIndexBlock = nullptr;
            }
        }
        if ((options & CCopyFlagsWrapper::kSaveDstIndexFile) != 0) {
            api::IIndexFile* index = nullptr;
            r = files->GetFile(a.manager, target,
                               reinterpret_cast<const _STUB_FILE_INFO*>(
                                   request->raw + _COPY_INFO::kOffTargetIndex),
                               ICopyIndexFiles::kWrite, &at.targetIndexBlock, &index);
            if (r != 0) {
                return ORV_ERROR(r);
            }
            at.targetIndex = index;
            const uint64_t signature = request->u64(kOffTargetSignature);
            if (signature != 0) {
                r = files->SaveLoadIndexSign(true, index, signature);
            } else if (target != nullptr) {
                uint8_t locator[176] = {};
                SourceLocator(*sourceInfo, locator);
                r = files->WritePart(index, target, locator, 0, 0);
            }
            if (r != 0) {
                return ORV_ERROR(r);
            }
        }
    }

    // Services for the call, and the scratch device.
    ScopedService sinkService(services, api::kSvcMessage, sink.sink);
    CDisk* targetDisk = target != nullptr ? target->GetDisk() : nullptr;
    const bool async = targetDisk != nullptr && source->GetDisk()->IsAsyncReasonable(targetDisk);
    ScopedService threadService(async ? services : nullptr, api::kSvcThreadFactory,
                                VOZD_GetThreadService());
    if (at.excludeList != nullptr || at.copyList != nullptr || at.preheatList != nullptr) {
        void* tmp = nullptr;
        a.computer->GetTmpRWBlock(source, target, &tmp, 0, 0);
        at.tmpDevice = static_cast<api::IDeviceRWBlock*>(tmp);
    }

    const bool dedup = (options & CCopyFlagsWrapper::kDedupCopy) != 0;
    const bool restore = (options & CCopyFlagsWrapper::kDedupRestore) != 0;
    api::IDeviceRWBlock* from = at.SourceBlock();
    {
        BreakGuard guard(source->Layers().Disks());
        if (fileLevel) {
            const char* srcSubDir = SubDir(request, _COPY_INFO::kOffSrcSubDir);
            const char* dstDir = at.targetPathUsed ? nullptr : dstSubDir;
            auto* srcFs = static_cast<VOZD::CFileSystem*>(at.sourceFs);
            auto* dstFs = static_cast<VOZD::CFileSystem*>(at.targetFs);
            if ((options & CCopyFlagsWrapper::kSyncFiles) != 0) {
                r = Mapped(ite::ITE_FileSync(services, from, nullptr, at.targetDevice,
                                             at.sourceIndex, at.targetDevice, at.targetIndex,
                                             kMaskKind, at.excludeList, at.tmpDevice, srcSubDir,
                                             dstDir, at.copyList, 0));
            } else if ((at.sourceIndex != nullptr || at.targetIndex != nullptr) &&
                       !at.targetLiveOpened) {
                r = Mapped(ite::ITE_FileSync(services, from, srcFs, at.targetDevice, at.sourceIndex,
                                             at.targetDevice, at.targetIndex, kMaskKind,
                                             at.excludeList, at.tmpDevice, srcSubDir, dstDir,
                                             at.copyList, 0));
            } else {
                uint64_t fileOptions =
                    (options & CCopyFlagsWrapper::kLeaveExisting) != 0 ? 0 : 0x100;
                if ((options & CCopyFlagsWrapper::kWarnUnrestoredSecurity) != 0 &&
                    (targetDisk == nullptr || (targetDisk->GetFlags() & kDiskFlagVirtual) == 0)) {
                    fileOptions |= 0x4000;
                }
                // The preheated area is the disk's first 64 GiB; a target that
                // starts past it (or a copy into a path) copies plainly.
                const uint64_t limit = targetDisk != nullptr && targetDisk->GetSectorSize() != 0
                                           ? uint64_t(0x40000000) / targetDisk->GetSectorSize() * 64
                                           : 0;
                if ((options & CCopyFlagsWrapper::kPreheatCopy) != 0 && target != nullptr &&
                    target->GetStart() < limit) {
                    // Of that area, what lies in the target: a volume smaller
                    // than the rest of the area is preheated whole.
                    uint64_t area = limit - target->GetStart();
                    const uint32_t sector = at.targetDevice->GetSectorSize();
                    if (sector != 0) {
                        area =
                            std::min<uint64_t>(area, at.targetDevice->GetNumberOfBytes() / sector);
                    }
                    r = Mapped(ite::ITE_MigrateOs(services, from, at.targetDevice, at.tmpDevice,
                                                  fileOptions, kMaskKind, at.excludeList, area,
                                                  at.preheatList));
                } else {
                    r = Mapped(ite::ITE_CopyFiles(services, from, srcFs, at.targetDevice, dstFs,
                                                  at.tmpDevice, fileOptions, kMaskKind,
                                                  at.excludeList, srcSubDir, dstDir, at.copyList));
                }
            }
            // No live target is ever opened here, so no locked file waits
            // for a restart to be replaced.
            if (r != 0 && (at.sourceFs != nullptr || at.targetFs != nullptr)) {
                logprintf("Failed to copy files by livefs, err = 0x%x\n", r);
            }
        } else if (dedup && !raw) {
            uint32_t exists = 0;
            const bool hasBase = restore || VOZD_DedupBaseExists(&exists);
            if (!restore && exists != 0) {
                r = exists;
            }
            if (r == 0 && !restore && !(hasBase && !Setting(kKeyDedupUpdate)) &&
                !(Setting(kKeyDedupSystemOnly) && source->GetWindowsVersionOffline(nullptr) == 0)) {
                r = source->DedupBaseUpdate(nullptr);
                if (r == api::kEngUnknownPartType) {
                    r = 0;
                }
            }
            if (r == 0) {
                uint32_t made = 0;
                VOZDFileBlockDedupServer* service =
                    VOZD_GetDedupService(&made, false, nullptr, nullptr, nullptr);
                if (service == nullptr) {
                    r = made != 0 ? made : uint32_t(kBioErrInternal);
                } else {
                    ScopedService dedupService(services, api::kSvcDedupServer,
                                               static_cast<api::IFileBlockDedupServer*>(service));
                    if (restore) {
                        r = Mapped(ite::ITE_FBDedupRestoreVolume(services, from, nullptr,
                                                                 at.sourceIndex, at.targetDevice, 0,
                                                                 kMaskKind, at.excludeList));
                    } else {
                        r = Mapped(ite::ITE_FBDedupVolume(services, from, nullptr, nullptr,
                                                          at.targetIndex, at.targetDevice, 0,
                                                          kMaskKind, at.excludeList));
                    }
                }
                if (r == 0) {
                    PostDedupCounters(restore);
                }
            }
        } else {
            uint32_t copyOptions = 0;
            const char* excludes = at.excludeList;
            if (metadataOnly) {
                copyOptions = ite::kCopyMetadataOnly;
                excludes = nullptr;
            } else {
                if (raw) {
                    copyOptions |= ite::kCopyBySector;
                }
                if (target != nullptr && target->IsVHD()) {
                    copyOptions |= ite::kCopyNoPerfTest;
                }
                if (a.bFixFsAndCopy) {
                    copyOptions |= ite::kCopyCheckFirst;
                }
                if (autoresize) {
                    copyOptions |= ite::kCopyFit;
                }
                if (source->IsHFS() && source->IsSystem() && source->IsFreezed()) {
                    copyOptions |= ite::kCopyCheckFirst;
                }
            }
            if (at.hasIncludes != 0 || includeMode == 2) {
                copyOptions |= ite::kCopyIndexScan10000;
                if (includeMode == 0 || includeMode == 1) {
                    copyOptions |= ite::kCopyIndexScan20000;
                }
            }
            r = Mapped(ite::ITE_CopyFs(services, from, at.targetDevice, at.targetIndex, copyOptions,
                                       kMaskKind, excludes, at.tmpDevice));
        }
    }
    if (r == kBioErrCheckFoundErrors) {
        source->DumpFSAuto(nullptr);
    }
    return r;
}

}  // namespace

uint32_t CopyPartitionCore(CComputer* computer, CPartition* source, CPartition* target,
                           _COPY_INFO* request, CPartition::hotProcessingModes& hotMode,
                           unsigned long long& size, int bFixFsAndCopy, int liveSource,
                           int liveTarget, float startPercent, float endPercent) {
    if (source == nullptr || request == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    CDisk* sourceDisk = source->GetDisk();
    CDisk* targetDisk = target != nullptr ? target->GetDisk() : nullptr;
    if (!CDisk::Valid(sourceDisk) || (target != nullptr && !CDisk::Valid(targetDisk))) {
        return ORV_ERROR(kBioErrUnsuitable);
    }
    CModelRoot* manager = computer != nullptr ? computer->GetStubMan() : nullptr;
    if (manager == nullptr) {
        return ORV_ERROR(api::kEngNoStubManager);
    }
    const uint64_t options = CopyOptions(request);
    const bool fileLevel = (options & CCopyFlagsWrapper::kFileLevel) != 0;
    const bool autoresize = (options & CCopyFlagsWrapper::kAutoresize) != 0;

    std::memset(&RWStat, 0, sizeof RWStat);
    RWStat.sourceDisk = uint8_t(sourceDisk->GetDiskNumber() ^ 0x80);
    RWStat.targetDisk = targetDisk != nullptr ? uint8_t(targetDisk->GetDiskNumber() ^ 0x80) : 0x80;
    RWStat.flags = uint16_t(1 | (source->IsDynamic() ? 2 : 0));
    RWStat.totalBytes = uint64_t(source->GetFSSize()) * source->GetSectorSize();
    RWStat.startTime = uint32_t(std::time(nullptr));

    auto info = std::make_unique<_PARTITION_INFO>();
    source->GetInfo(info.get(), 0, 0, 0);
    if (CBaseObj::m_writeEnable) {
        const char* mount = source->GetMountPath();
        char fromInfo[_PARTITION_INFO::kMountPointSize + 1] = {};
        info->Text(_PARTITION_INFO::kOffMountPoint, sizeof fromInfo - 1, fromInfo);
        if (mount[0] == '\0') {
            mount = fromInfo;
        }
        if (mount[0] != '\0') {
            CStub1Teletype(0, 950u, mount);
        } else {
            CStub1Teletype(0, 951u, source->GetPartNumber(), source->GetDiskNumber(),
                           static_cast<unsigned long long>(source->GetStart()));
        }
        stub1SetOperObject(source->GetDiskNumber(), source->GetPartNumber(), source->GetLetter());
    }

    CoreArgs args{computer,      manager,    source,     target,       request,    size,
                  bFixFsAndCopy, liveSource, liveTarget, startPercent, endPercent, false};
    args.physicalFsTaken = TakePhysicalFs(source, target, fileLevel);

    Method method = MethodOf(hotMode, autoresize, fileLevel);
    uint32_t result = 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
        result = 0;
        if (method == kMethodIte) {
            result = CopyByIte(args, hotMode);
            if (target != nullptr && result == 0 && CBaseObj::m_writeEnable) {
                target->ReinitInfo(true);
                target->SetFsChkNeeded(bFixFsAndCopy ? 0 : source->IsFsChkNeeded());
            }
        } else if (method == kMethodLegacy) {
            if (target != nullptr) {
                target->CorrectInfo(info.get());
            }
            if (CBaseObj::m_writeEnable) {
                result = source->Part_LegacyHB_HotCopy(
                    target, 0, (options & CCopyFlagsWrapper::kPartRawCopy) != 0,
                    request->u8(kOffLegacyOption), startPercent, endPercent);
                if (result == 0 && target != nullptr) {
                    result = target->ClearNtfsJournal();
                    target->ReinitInfo(true);
                }
            }
        } else {
            if (hotMode == CPartition::hpOff2 && fileLevel) {
                result = kCodeHbFileLevel;
            } else if (hotMode == CPartition::hpOff2 && autoresize) {
                result = kCodeHbAutoresize;
            } else {
                result = api::kEngBadOpCode;
            }
            return ORV_ERROR(result);
        }
        if (result == 0 || attempt != 0 || !Setting(kKeyVssHbSwitch)) {
            break;
        }
        const bool vss = hotMode == CPartition::hpVSS && IsVssError(result);
        const bool hb = hotMode == CPartition::hpOff2 && IsHbError(result);
        if (!vss && !hb) {
            break;
        }
        hotMode = vss ? CPartition::hpOff2 : CPartition::hpVSS;
        method = MethodOf(hotMode, autoresize, fileLevel);
        if (method == kMethodInvalid) {
            return ORV_ERROR(result == api::kEngNoSpace ? uint32_t(api::kEngNoSpace)
                                                        : uint32_t(kBioErrRestartNeeded));
        }
    }
    if (result != 0 && target != nullptr && args.physicalFsTaken && CBaseObj::m_writeEnable) {
        // The model took the source's file system for the target: what the
        // target holds after a failed copy is read again.
        target->ReinitInfo(true);
    }
    return result;
}
