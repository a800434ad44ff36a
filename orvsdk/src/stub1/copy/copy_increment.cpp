// The increment of one partition onto the partition that holds its previous
// image: only what changed since then is written (a sector difference, a
// file synchronisation, the dedup service or a metadata copy), and the new
// image's index file gets the backup blocks that chain it to the previous
// one.
#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "archive/na_lib.h"
#include "copy_index_files.h"
#include "core/api/interface.h"
#include "core/api/result_codes.h"
#include "core/api/rwblock.h"
#include "ite/copy_fs.h"
#include "ite/dedup.h"
#include "ite/file_sync.h"
#include "ite/index_file.h"
#include "ite/sector_diff.h"
#include "runtime/engine_state.h"
#include "runtime/error_text.h"
#include "runtime/log_api.h"
#include "runtime/services.h"
#include "scoped_service.h"
#include "stub1/arc/backup_index_block.h"
#include "stub1/break_guard.h"
#include "stub1/comp.h"
#include "stub1/dedup/dedup_service.h"
#include "stub1/disk.h"
#include "stub1/engine_sink.h"
#include "stub1/log_file.h"
#include "stub1/model_root.h"
#include "stub1/part.h"
#include "stub1/teletype.h"

namespace {

using Req = _MAKE_INCREMENT_INFO;

// Returned when source and target are the same partition object.
constexpr uint32_t kIncompatible = 0x11122;
// Reported when the request insists on the live file system and the creation call succeeds without
// delivering one.
constexpr uint32_t kLiveFsRequired = 0x1202D;

// Increment flags.
constexpr uint16_t kCopyToVirtual = 0x1;
// The bits not named here belong to small fields in the same word: bits 5-6 hold the live file
// system mode, bits 8-11 the difference method and bits 14-15 the include mode. A new flag must
// not reuse them.
constexpr uint16_t kLoadSrcIndexFile = 0x4;
constexpr uint16_t kSaveDstIndexFile = 0x8;
constexpr uint16_t kPartFilesIncrement = 0x10;
constexpr uint16_t kCdpSync = 0x80;
constexpr uint16_t kDedupIncrement = 0x1000;
constexpr uint16_t kMetadataIncrement = 0x2000;
// This is also the high bit of the two-bit include mode, so modes 2 and 3 both carry it. 0x8000
// alone reads as mode 2, 0xC000 as mode 3.
constexpr uint16_t kIncludesNotPassed = 0x8000;

// Fields of the request its table does not name.
constexpr size_t kOffOptions = 330;  // bit 0: read through a snapshot
// Zero selects the search for a partition block in the source index; any other value is checked
// against that index instead.
constexpr size_t kOffSourceSignature = 4030;
// Zero makes the increment write the full chain of backup blocks; any other value is stored as the
// index signature and no such blocks are written.
constexpr size_t kOffTargetSignature = 4038;
constexpr size_t kOffParentGuid = 6098;
constexpr size_t kOffTargetIndexName = Req::kOffTargetIndex + offsetof(_STUB_FILE_INFO, path);
// Bytes that lie between the writers and the file masks, present only with kCopyToVirtual.
constexpr size_t kLocatorArea = 1855;
// The lists begin one byte further than the fixed part's last field.
constexpr size_t kFixedEnd = 6644;

// The partition block of an index file, as the index-file writer stores it.
constexpr uint32_t kTagPart = 0x3A747250;  // "Prt:"
constexpr size_t kPartBlockSize = 5270;
constexpr uint32_t kPartVersion = 0x20110201;
constexpr size_t kPartOffVersion = 32;
constexpr size_t kPartOffStart = 330;
constexpr size_t kPartOffImageGuid = 606;
constexpr size_t kPartOffDescription = 742;
// With the offset above, a usable block must supply at least 742 + 176 = 918 bytes, though the
// full block is 5270.
constexpr size_t kDescriptionSize = 176;

constexpr uint8_t kMaskKind = 1;

// Turns an engine result into the code the rest of the method works with. Zero is success on both
// sides, so only failures go through the mapping.
uint32_t Mapped(api::Result r) {
    return r == api::kOk ? 0 : MapVozError(int32_t(r));
}

// Copies the bytes out because the fields are not aligned: offset 330, for one, is a multiple of
// neither 4 nor 8, and a direct read through a cast pointer would be undefined.
uint32_t Load32(const uint8_t* at) {
    uint32_t v;
    std::memcpy(&v, at, 4);
    return v;
}

uint64_t Load64(const uint8_t* at) {
    uint64_t v;
    std::memcpy(&v, at, 8);
    return v;
}

// A list in the tail: null when empty.
const char* ListAt(const Req* request, size_t offset, uint32_t length) {
    const char* at = reinterpret_cast<const char*>(request->raw) + offset;
    // A length of 1 has room for the terminator alone, so it counts as empty. The length is tested
    // first, so the byte is not looked at when the list is absent.
    return length > 1 && at[0] != '\0' ? at : nullptr;
}

// A sub-directory field: null for empty or "/" (the whole volume).
const char* SubDir(const Req* request, size_t offset) {
    const char* dir = reinterpret_cast<const char*>(request->raw) + offset;
    // The search for a terminator comes first because it bounds the strcmp after it. A field with
    // no terminator in its 1024 bytes is treated like an empty one.
    if (std::memchr(dir, '\0', 1024) == nullptr || dir[0] == '\0' || std::strcmp(dir, "/") == 0) {
        return nullptr;
    }
    return dir;
}

// The temporary file starts empty, and the synchronisation keeps its
// restart record at the device's end, with the data it stages below it: it
// gets room for both. A device that cannot grow is left as it is; the
// synchronisation then refuses for want of room before it writes.
constexpr uint64_t kSyncTmpBytes = 16u << 20;

void SizeForSync(api::IDeviceRWBlock* tmp) {
    // A null device is accepted because the caller may not have obtained one, and a device that is
    // already large enough is not written to.
    if (tmp == nullptr || tmp->GetNumberOfBytes() >= kSyncTmpBytes) {
        return;
    }
    const uint64_t sector = std::max<uint64_t>(512, tmp->GetSectorSize());
    std::vector<uint8_t> zeros(sector);
    // One sector written at the very end is enough to extend the device to the full size. With
    // 512-byte sectors the write starts at 16777216 - 512 = 16776704 and ends exactly at 16 MiB.
    const uint64_t last = kSyncTmpBytes - sector;
    if (tmp->WriteBytes(last, zeros.data(), zeros.size(), 0) == api::kOk) {
        tmp->Flush(0);
    }
}

// What the increment holds open, released in the order it must be.
struct Held {
    // The two partitions are not owned. They are kept so that the block devices borrowed from them
    // can be handed back.
    CPartition* source;
    CPartition* target;
    // Both lists are allocated by GetMasksListForVozd and freed here with delete[]; null means
    // there is nothing to filter by.
    char* excludeList = nullptr;
    char* fileList = nullptr;
    int hasIncludes = 0;
    // Borrowed from the partition, so it is returned with ReleaseVolumeRWBlock, unlike the cached,
    // index and temporary devices, which are destroyed.
    api::IDeviceRWBlock* sourceDevice = nullptr;
    api::IDeviceRWBlock* cachedDevice = nullptr;
    void* sourceFs = nullptr;
    api::IDeviceRWBlock* targetDevice = nullptr;
    api::IDeviceRWBlock* sourceIndexBlock = nullptr;
    api::IIndexFile* sourceIndex = nullptr;
    api::IDeviceRWBlock* targetIndexBlock = nullptr;
    api::IIndexFile* targetIndex = nullptr;
    api::IDeviceRWBlock* tmpDevice = nullptr;

    Held(CPartition* s, CPartition* t) : source(s), target(t) {}
    // Runs on every way out, including the early returns, so each member must be either null or
    // fully opened. Users go before what they use: an index before its block, the cache before the
    // device under it.
    ~Held() {
        CloseSourceIndex();
        // The index is flushed and destroyed before its block is flushed, so that whatever the
        // index still writes out is covered by the block's own flush.
        if (targetIndex != nullptr) {
            targetIndex->Flush();
            targetIndex->Destroy();
        }
        if (targetIndexBlock != nullptr) {
            targetIndexBlock->Flush(0);
            targetIndexBlock->Destroy();
        }
        if (cachedDevice != nullptr) {
            cachedDevice->Destroy();
        }
        if (sourceDevice != nullptr) {
            source->ReleaseVolumeRWBlock();
        }
        if (targetDevice != nullptr) {
            targetDevice->Flush(0);
            target->ReleaseVolumeRWBlock();
        }
        if (tmpDevice != nullptr) {
            tmpDevice->Destroy();
        }
        delete[] excludeList;
        delete[] fileList;
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

    // May be called more than once: the pointers are cleared, so the destructor does nothing for
    // an index that was closed early. A cleared sourceIndex also tells the data step to work
    // without one.
    void CloseSourceIndex() {
        if (sourceIndex != nullptr) {
            sourceIndex->Destroy();
            sourceIndex = nullptr;
        }
        if (sourceIndexBlock != nullptr) {
            sourceIndexBlock->Destroy();
            sourceIndexBlock = nullptr;
        }
    }
    // Prefers the cache and falls back to the plain device when none was made. The result is null
    // when the source is read through a live file system.
    api::IDeviceRWBlock* SourceBlock() const {
        return cachedDevice != nullptr ? cachedDevice : sourceDevice;
    }
};

// The previous image's description of the partition: the newest-version
// "Prt:" block of the image (by its image GUID when there is one, else by
// the partition's start).
uint32_t FindPartBlock(api::IIndexFile* index, uint32_t imageLow, uint32_t imageHigh,
                       uint64_t start, uint8_t* description) {
    // Remembers that an outdated block was met, so that a failed search can report a version
    // problem rather than a missing block.
    bool oldSeen = false;
    auto block = std::make_unique<uint8_t[]>(kPartBlockSize);
    // The search must cover the whole index, wherever earlier calls left its position.
    if (index->Rewind() != api::kOk) {
        return ORV_ERROR(api::kEngIndexBlockNotFound);
    }
    // Both halves must be nonzero for the GUID to count; otherwise the partition's start decides
    // the match.
    const bool byGuid = imageLow != 0 && imageHigh != 0;
    while (index->FindBlock(kTagPart, 0, nullptr) == api::kOk) {
        // Cleared for each block, so a short read cannot leave bytes of the previous block behind
        // it.
        std::memset(block.get(), 0, kPartBlockSize);
        uint64_t got = 0;
        // The file comes from outside: a block too short to hold the
        // description is no match.
        if (index->ReadBlock(block.get(), kPartBlockSize, &got) != api::kOk ||
            got < kPartOffDescription + kDescriptionSize) {
            continue;
        }
        // Anything at or above this version is accepted. Older blocks are skipped, and the search
        // goes on because a newer one may follow.
        if (Load32(block.get() + kPartOffVersion) < kPartVersion) {
            oldSeen = true;
            continue;
        }
        const bool match = byGuid ? Load32(block.get() + kPartOffImageGuid) == imageLow &&
                                        Load32(block.get() + kPartOffImageGuid + 4) == imageHigh
                                  : Load64(block.get() + kPartOffStart) == start;
        if (match) {
            // The first match ends the search, so if several blocks fit, the one met first
            // supplies the description. The output is untouched when nothing matches.
            std::memcpy(description, block.get() + kPartOffDescription, kDescriptionSize);
            return 0;
        }
    }
    return ORV_ERROR(oldSeen ? api::kEngIndexVersion : api::kEngIndexBlockNotFound);
}

// The "UID:", merge, partition and information blocks of a new image.
uint32_t WriteBackupBlocks(api::IIndexFile* index, ICopyIndexFiles* files, const Req* request,
                           CPartition* target, const uint8_t* description, uint32_t imageLow,
                           uint32_t imageHigh, const std::string& archivePath, CLogFile* log) {
    StubBackupInfoIndex::CBackupIndexBlock blocks(index);
    ARCHIV_GUID guid = 0;
    naGetNewGUID(&guid);
    // The GUID is handled as two halves in the log and in InitArchive: 0x1122334455667788 gives
    // low 0x55667788 and high 0x11223344.
    const uint32_t low = uint32_t(guid);
    const uint32_t high = uint32_t(guid >> 32);
    LogPrint(log, "\n---New (partition) archive GUID generated: %08x %08x\n", low, high);
    // The link to the previous image: the new archive is entered in the merge block together with
    // this parent.
    const ARCHIV_GUID parent = request->u64(kOffParentGuid);
    const uint32_t partNumber = target->GetPartNumber();
    // The steps run in a fixed order and stop at the first failure: the UUID, then a merge block
    // with room for one archive, its entry, and the write of that block. Only then follow the
    // partition and information blocks.
    uint32_t r = blocks.WriteBackupUUID();
    if (r == 0) {
        r = blocks.CreateMergeBlock(1);
    }
    if (r == 0) {
        r = blocks.AddMergedArchiveEx(archivePath.c_str(), guid, parent, partNumber);
        LogPrint(log,
                 "\n---Partition Archive added to Index File\n File: %s\n Arc GUID: %08x %08x\n "
                 "Parent GUID: %08x %08x\n Part Number: %d\n: err = 0x%08lx\n",
                 archivePath.c_str(), low, high, uint32_t(parent), uint32_t(parent >> 32),
                 int(partNumber), static_cast<unsigned long>(r));
    }
    if (r == 0) {
        r = blocks.WriteMergeBlock();
    }
    if (r != 0) {
        return r;
    }
    // The description may be null; this is the case when no partition block was looked up in a
    // source index.
    r = files->WritePart(index, target, description, imageLow, imageHigh);
    LogPrint(log,
             "\n---Write partition Info to IndexFile\n Image GUID: %08x %08x\n: err = 0x%08x\n",
             imageLow, imageHigh, r);
    if (r != 0) {
        return r;
    }
    // One byte longer than the field, so a name that fills the whole field is still terminated
    // after the copy.
    char indexName[sizeof(_STUB_FILE_INFO::path) + 1] = {};
    std::memcpy(indexName, request->raw + kOffTargetIndexName, sizeof indexName - 1);
    // Uses the same GUID halves as the merge entry above, so both blocks refer to the same
    // archive. Changing one without the other would break the chain.
    r = blocks.InitArchive(low, high, imageLow, imageHigh, indexName, archivePath.c_str(),
                           StubBackupInfoIndex::kArcPartitionIncrement);
    if (r == 0) {
        r = blocks.Save();
    }
    LogPrint(log, "\n---Backup Index Block saved: err = 0x%08x\n", r);
    return r;
}

}  // namespace

// Works in stages: validate the request, build the mask lists, open source and target, prepare the
// index files, format the target if needed, then run one data step. The first stages return
// directly; once the sink exists, every exit goes through the finish lambda, which releases the
// devices and settles the final code. Both partitions must belong to valid disks. The progress
// percentages are not used.
uint32_t CComputer::CopyPartitionIncrement(_MAKE_INCREMENT_INFO* request, CPartition* source,
                                           CPartition* target, CLogFile* log, float startPercent,
                                           float endPercent) {
    (void)startPercent;
    (void)endPercent;
    if (request == nullptr || source == nullptr || target == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    if (source == target) {
        return ORV_ERROR(kIncompatible);
    }
    CDisk* sourceDisk = source->GetDisk();
    CDisk* targetDisk = target->GetDisk();
    if (!CDisk::Valid(sourceDisk) || !CDisk::Valid(targetDisk)) {
        return ORV_ERROR(kBioErrUnsuitable);
    }
    // With writing disabled the call reports success here, before any device is opened or any
    // statistic is reset.
    if (m_writeEnable == 0) {
        return 0;
    }
    CModelRoot* manager = GetStubMan();
    auto* services = static_cast<api::IInterface*>(VOZD_GetInterface(0));
    if (manager == nullptr || services == nullptr) {
        return ORV_ERROR(kBioErrInternal);
    }

    const uint16_t flags = request->u16(Req::kOffIncFlags);
    const bool useVss = (request->u8(kOffOptions) & 1) != 0;
    // Differing sector sizes force the file-level path even when the flag is clear, for example a
    // 512-byte source and a 4096-byte target.
    const bool fileLevel = (flags & kPartFilesIncrement) != 0 ||
                           sourceDisk->GetSectorSize() != targetDisk->GetSectorSize();
    const unsigned liveFs = (flags >> 5) & 3;  // 0 default, 1 always, 2 never
    const bool cdp = (flags & kCdpSync) != 0;
    // A value from 0 to 15. Flags of 0x0310 give method 3 together with the file-level bit 0x10.
    const unsigned diffMethod = (flags >> 8) & 0xF;
    const unsigned includeMode = (flags >> 14) & 3;
    const uint32_t excludeLength = request->u32(Req::kOffExcludeLength);
    const uint32_t writersLength = request->u32(Req::kOffWritersLength);
    const uint32_t fileMasksLength = request->u32(Req::kOffFileMasksLength);
    // The tail: exclude masks, writers, the locator area of a copy to a
    // virtual drive, file masks, include masks.
    const size_t writersAt = Req::kOffExcludeMasks + size_t(excludeLength);
    // Each list starts where the one before it ends, so a wrong length shifts all that follow.
    // With 10 bytes of exclude masks and 5 of writers, the file masks begin 15 bytes after
    // kOffExcludeMasks, or 15 + 1855 = 1870 for a copy to a virtual drive.
    const size_t fileMasksAt =
        writersAt + writersLength + ((flags & kCopyToVirtual) != 0 ? kLocatorArea : 0);
    const size_t includeAt = fileMasksAt + fileMasksLength;
    const char* excludeMasks = ListAt(request, Req::kOffExcludeMasks, excludeLength);
    const char* writers = ListAt(request, writersAt, writersLength);
    const char* fileMasks = ListAt(request, fileMasksAt, fileMasksLength);
    const char* includeMasks = ListAt(request, includeAt, request->u32(Req::kOffExtraListLength));

    // A locator inside the lists is refused before anything is opened.
    if ((flags & (kCopyToVirtual | kSaveDstIndexFile)) == (kCopyToVirtual | kSaveDstIndexFile) &&
        request->u64(kOffTargetSignature) == 0 &&
        uint64_t{request->u32(Req::kOffLocationOffset)} <
            kFixedEnd + uint64_t{excludeLength} + writersLength) {
        // The limit is the fixed part plus the first two lists: with lengths 10 and 5 it is 6644 +
        // 15 = 6659, so offset 6658 is refused and 6659 passes. The sum is made in 64 bits so that
        // large lengths cannot wrap it. The test applies only when the locator will be read below.
        return ORV_ERROR(api::kEngBadParam);
    }

    // Created before the first allocation, so that every return from here on frees what has been
    // obtained.
    auto held = std::make_unique<Held>(source, target);
    uint8_t description[kDescriptionSize] = {};
    bool haveDescription = false;
    uint32_t r = 0;

    // The exclusions.
    if ((flags & kMetadataIncrement) == 0) {
        // Without file processing on the source, the exclude masks and the writers are dropped,
        // while include masks are still passed on.
        const bool permitted = source->IsActionEnable(CPartition::pafFileProcessing) != 0;
        const char* includes = (flags & kIncludesNotPassed) != 0 ? nullptr : includeMasks;
        if (permitted || excludeMasks != nullptr || writers != nullptr || includes != nullptr) {
            r = source->GetMasksListForVozd(permitted ? excludeMasks : nullptr, nullptr,
                                            permitted ? writers : nullptr, 1, &held->excludeList,
                                            nullptr, includes, 1, &held->hasIncludes);
        }
        // File masks matter only to the file synchronisation, so the sector path leaves this list
        // null.
        if (r == 0 && fileLevel && fileMasks != nullptr) {
            r = source->GetMasksListForVozd(fileMasks, nullptr, nullptr, 0, &held->fileList,
                                            nullptr, nullptr, 0, nullptr);
        }
        if (r != 0) {
            LogPrint(log, "\n---CopyPartitionIncrement ended with error = 0x%08x\n", r);
            // The finish lambda does not exist yet; the lists built so far are freed by the
            // destructor of Held.
            return r;
        }
    }

    // Must come before the sink is built, since the sink is given the address of these statistics.
    std::memset(&RWStat, 0, sizeof RWStat);
    // Flips the top bit of the disk number: 0x80 becomes 0 and 0 becomes 0x80.
    RWStat.sourceDisk = uint8_t(sourceDisk->GetDiskNumber() ^ 0x80);
    RWStat.targetDisk = uint8_t(targetDisk->GetDiskNumber() ^ 0x80);
    RWStat.startTime = uint32_t(std::time(nullptr));
    RWStat.operation = 0x172;
    EngineSink sink(source->Layers().Sinks(), 0, false, &RWStat);

    auto finish = [&](uint32_t result) {
        // The devices are flushed and released first, so that the target's information is reread
        // only after the increment has let go of it.
        held.reset();
        if (result == 0) {
            target->ReinitInfo(true);
        } else {
            CStub1Teletype(0, "%s", getErrorDescription(int32_t(result)));
            if (source->IsProcessOneToOne(true)) {
                // The partition had no increment; the caller must show that
                // rather than take the archive as complete.
                logprintf("Skip creating increment for raw partition %s\n",
                          CPartition::PartitionGetDescription(source));
                // Replaces whatever error occurred, so for such a partition the caller sees a
                // partial copy and not the original cause, which has been printed just above.
                result = api::kEngCopyPartial;
            }
        }
        LogPrint(log, "\n---CopyPartitionIncrement ended with error = 0x%08x\n", result);
        return result;
    };

    // The source: its block device, or its mounted file system, which this
    // platform never offers (0x1100B, 0x1202D).
    bool live = fileLevel && !cdp && liveFs == 1 && source->IsLiveFsAvailable(nullptr);
    if (!live) {
        // No snapshot service exists here: a snapshot read is a plain read.
        (void)useVss;
        held->sourceDevice = source->GetVolumeRWBlock(1, 1);
        if (held->sourceDevice == nullptr) {
            r = source->GetLastError();
            // A missing device without an error code must not pass for success, so an internal
            // error takes its place.
            if (r == 0) {
                r = kBioErrInternal;
            }
            if (fileLevel && !cdp && liveFs == 0 && r == kBioErrRestartNeeded &&
                source->IsLiveFsAvailable(nullptr)) {
                // In the default mode a source that asks for a restart is read through its live
                // file system instead. The error is cleared so that the creation below is
                // attempted.
                live = true;
                r = 0;
            }
        } else if (IModelDevices* devices = source->Layers().Devices()) {
            // The cache is optional: if it comes back null, SourceBlock hands out the plain
            // device.
            held->cachedDevice = devices->CreateCachedBlock(held->sourceDevice);
        }
    }
    if (r == 0 && live) {
        r = CPartition::CreateLiveFs(source, &held->sourceFs, 1, nullptr, nullptr, nullptr, 0);
        if (r == 0 && held->sourceFs == nullptr) {
            // Success without a file system is turned into an error. The code depends on whether
            // the request demanded the live one or the method fell back to it.
            r = liveFs == 1 ? kLiveFsRequired : kBioErrRestartNeeded;
        }
    }
    LogPrint(log, "\n---Get volume RWBlock for source partition : err = 0x%08x", r);
    if (r != 0) {
        return finish(ORV_ERROR(r));
    }

    // The target.
    held->targetDevice = target->GetVolumeRWBlock(0, 1);
    if (held->targetDevice == nullptr) {
        r = target->GetLastError();
        if (r == 0) {
            r = kBioErrInternal;
        }
    }
    LogPrint(log, "\n---Get volume RWBlock for destination partition : err = 0x%08x", r);
    if (r != 0) {
        return finish(ORV_ERROR(r));
    }

    // Stays zero unless the target is a virtual drive, in which case the partition search goes by
    // start position.
    uint32_t imageLow = 0;
    uint32_t imageHigh = 0;
    if ((flags & kCopyToVirtual) != 0) {
        target->VHD_GetArcVbfGuid(&imageLow, &imageHigh, 0);
    }
    const bool hasImageGuid = imageLow != 0 && imageHigh != 0;

    ICopyIndexFiles* files = CopyIndexFiles();
    // Checked only when an index file is asked for, so an increment without index files does not
    // need this service.
    if ((flags & (kLoadSrcIndexFile | kSaveDstIndexFile)) != 0 && files == nullptr) {
        return finish(ORV_ERROR(api::kEngNotImplemented));
    }
    if ((flags & kLoadSrcIndexFile) != 0) {
        r = files->GetFile(
            manager, source,
            reinterpret_cast<const _STUB_FILE_INFO*>(request->raw + Req::kOffSourceIndex),
            ICopyIndexFiles::kRead, &held->sourceIndexBlock, &held->sourceIndex);
        LogPrint(log, "\n---Get Index file for source : err = 0x%08x", r);
        if (r != 0) {
            return finish(r);
        }
        const uint64_t signature = request->u64(kOffSourceSignature);
        if (signature == 0) {
            // Looks for the target's image, not the source's: the wanted description belongs to
            // the previous image, which the target partition holds.
            r = FindPartBlock(held->sourceIndex, hasImageGuid ? imageLow : 0,
                              hasImageGuid ? imageHigh : 0, target->GetStart(), description);
            haveDescription = r == 0;
            LogPrint(log, "\n---Partition block found; GUID: %08x %08x : err = 0x%08x", imageLow,
                     imageHigh, r);
            if (r != 0) {
                held->CloseSourceIndex();
                return finish(r);
            }
        } else if (files->SaveLoadIndexSign(false, held->sourceIndex, signature) != 0) {
            // A stale index only guides the increment: it goes on without.
            ORV_ERROR(api::kEngBadArchive);
            // The result is still 0 from opening the file, so the increment continues, and the
            // data step receives a null source index.
            held->CloseSourceIndex();
        }
    }

    // The target index is prepared before any data is written, because the data step receives it
    // as an open object.
    if ((flags & kSaveDstIndexFile) != 0) {
        r = files->GetFile(
            manager, target,
            reinterpret_cast<const _STUB_FILE_INFO*>(request->raw + Req::kOffTargetIndex),
            ICopyIndexFiles::kWrite, &held->targetIndexBlock, &held->targetIndex);
        LogPrint(log, "\n---Get Index file for destination : err = 0x%08x", r);
        if (r != 0) {
            return finish(r);
        }
        const uint64_t signature = request->u64(kOffTargetSignature);
        if (signature != 0) {
            r = files->SaveLoadIndexSign(true, held->targetIndex, signature);
        } else {
            std::string archivePath;
            if ((flags & kCopyToVirtual) != 0) {
                // This offset is the one tested against the end of the lists at the top of the
                // method.
                const uint8_t* locator = request->raw + request->u32(Req::kOffLocationOffset);
                if (Load32(locator + _VIRTUAL_DRIVE_LOCATOR::kOffType) == 1) {
                    const char* path = reinterpret_cast<const char*>(
                        locator + _VIRTUAL_DRIVE_LOCATOR::kOffFilePath);
                    archivePath.assign(path, strnlen(path, _VIRTUAL_DRIVE_LOCATOR::kFilePathSize));
                } else {
                    const char* name =
                        reinterpret_cast<const char*>(request->raw + kOffTargetIndexName);
                    archivePath.assign(name, strnlen(name, sizeof(_STUB_FILE_INFO::path)));
                    // Only the last three characters are exchanged, so "part1.idx" becomes
                    // "part1.vhd". A shorter name is left as it is.
                    if (archivePath.size() >= 3) {
                        archivePath.replace(archivePath.size() - 3, 3, "vhd");
                    }
                }
            }
            r = WriteBackupBlocks(held->targetIndex, files, request, target,
                                  haveDescription ? description : nullptr, imageLow, imageHigh,
                                  archivePath, log);
        }
        if (r != 0) {
            return finish(r);
        }
    }

    // An unformatted target is given the source's format before the data step. A failure here ends
    // the increment with the index blocks already written.
    if (source->IsFormatted() && !target->IsFormatted()) {
        r = target->FormatAsPart(source, 0xFF);
        if (r != 0) {
            return finish(r);
        }
    }

    // The data step.
    {
        // The services and the guard live until the end of this block, so they are gone before
        // finish releases the devices they may work with.
        ScopedService sinkService(services, api::kSvcMessage, sink.sink);
        const bool async = sourceDisk->IsAsyncReasonable(targetDisk) != 0;
        ScopedService threadService(async ? services : nullptr, api::kSvcThreadFactory,
                                    VOZD_GetThreadService());
        // A file synchronisation keeps its restart record on the temporary
        // device: it needs one with or without masks.
        const bool sync = fileLevel || ((flags & (kDedupIncrement | kMetadataIncrement)) == 0 &&
                                        diffMethod == ite::DiffByFileSync);
        // The temporary device is obtained only for masks or a synchronisation. A plain sector
        // difference without masks runs with a null one.
        if (held->excludeList != nullptr || held->fileList != nullptr || sync) {
            void* tmp = nullptr;
            GetTmpRWBlock(source, target, &tmp, 0, 0);
            held->tmpDevice = static_cast<api::IDeviceRWBlock*>(tmp);
            if (sync) {
                SizeForSync(held->tmpDevice);
            }
        }
        // Declared after the sink and thread services, so it is destroyed before them.
        BreakGuard guard(source->Layers().Disks());
        // Null only with a live file system, which requires the file level. The sector-level
        // branches therefore always have a source device.
        api::IDeviceRWBlock* from = held->SourceBlock();
        if (!fileLevel) {
            // Tested before the metadata flag, so dedup wins when both are set.
            if ((flags & kDedupIncrement) != 0) {
                uint32_t made = 0;
                VOZDFileBlockDedupServer* service =
                    VOZD_GetDedupService(&made, false, nullptr, nullptr, nullptr);
                if (service == nullptr) {
                    r = made != 0 ? made : uint32_t(kBioErrInternal);
                } else {
                    // Lent only for the call below and withdrawn before the statistics are read.
                    ScopedService dedupService(services, api::kSvcDedupServer,
                                               static_cast<api::IFileBlockDedupServer*>(service));
                    r = Mapped(ite::ITE_FBDedupVolume(services, from, held->sourceIndex, nullptr,
                                                      held->targetIndex, held->targetDevice, 0,
                                                      kMaskKind, held->excludeList));
                }
                if (r == 0) {
                    _DEDUP_BASE_STAT stat{};
                    VOZD_GetDedupStat(&stat);
                    CStub1Teletype(0, 982u, static_cast<unsigned long long>(stat.processed));
                    if (stat.processed != 0) {
                        CStub1Teletype(0, 983u, static_cast<unsigned long long>(stat.added));
                    }
                }
            } else if ((flags & kMetadataIncrement) != 0) {
                // Method 3 gives 0x30 whatever the include mode. For other methods, include mode 2
                // gives 0 and the remaining modes give 0x10.
                const uint32_t options = diffMethod == 3 ? 0x30 : includeMode == 2 ? 0 : 0x10;
                // No masks are passed, in line with the skipped exclusion step above. The
                // temporary device is null here, since neither masks nor a synchronisation asked
                // for one.
                r = Mapped(ite::ITE_CopyFs(services, from, held->targetDevice, held->targetIndex,
                                           options, 0, nullptr, held->tmpDevice));
            } else {
                uint32_t method = diffMethod;
                uint32_t option = 0;
                const bool includes = held->hasIncludes != 0;
                if (diffMethod == 3) {
                    option = includes && (flags & kIncludesNotPassed) == 0 ? 0x10000 : 0;
                } else if (diffMethod != 1 && diffMethod != 2 && diffMethod != 4) {
                    // Methods 1 to 4 are kept; the rest are resolved here. Method 0 with include
                    // masks and include mode 0 becomes method 3 with option 0x10000. With include
                    // mode 2 it becomes method 3 with option 0, and with neither it stays 0.
                    method = includeMode == 2 || includes ? 3 : 0;
                    option =
                        method == 3 && includes && (flags & kIncludesNotPassed) == 0 ? 0x10000 : 0;
                }
                // The hash comparison names blocks by their content: a
                // service that only computes the dedup ids, with no base to
                // open, is lent for it.
                std::unique_ptr<VOZDFileBlockDedupServer> hasher;
                if (method == ite::DiffByHash) {
                    hasher = std::make_unique<VOZDFileBlockDedupServer>(false, nullptr, nullptr,
                                                                        nullptr);
                }
                // Declared after the hasher, so the service is withdrawn before the object behind
                // it is deleted. Null replaces the service list when there is nothing to lend.
                ScopedService hashService(hasher != nullptr ? services : nullptr,
                                          api::kSvcDedupServer,
                                          static_cast<api::IFileBlockDedupServer*>(hasher.get()));
                // The target device is passed twice because the partition with the previous image
                // is also the one being updated.
                r = Mapped(ite::ITE_SectorDiffFs(services, from, held->targetDevice,
                                                 held->sourceIndex, held->targetDevice,
                                                 held->targetIndex, kMaskKind, held->excludeList,
                                                 held->tmpDevice, method, option));
            }
        } else {
            const char* srcDir = SubDir(request, Req::kOffFileIncrementSrcSubDir);
            const char* dstDir = SubDir(request, Req::kOffFileIncrementDstSubDir);
            if (cdp) {
                // This mode never uses a live file system, so the block device is always present
                // and no file system object is passed.
                r = Mapped(ite::ITE_FileSyncCdp(services, 0, held->sourceIndex, from, nullptr,
                                                held->targetDevice, held->targetIndex, kMaskKind,
                                                held->excludeList, held->tmpDevice, srcDir, dstDir,
                                                held->fileList, 0, 0, nullptr, nullptr));
            } else {
                // Exactly one of the block device and the live file system is non-null here,
                // depending on how the source was opened. Of the difference methods, only 2
                // changes the last option.
                r = Mapped(ite::ITE_FileSync(
                    services, from, static_cast<VOZD::CFileSystem*>(held->sourceFs),
                    held->targetDevice, held->sourceIndex, held->targetDevice, held->targetIndex,
                    kMaskKind, held->excludeList, held->tmpDevice, srcDir, dstDir, held->fileList,
                    diffMethod == 2 ? 2 : 0));
            }
        }
    }
    LogPrint(log, "\n---Make Sector Diff by VOZD: err = 0x%08x\n", r);
    // Reached on success and failure alike, after the services of the data step have ended.
    return finish(r);
}
