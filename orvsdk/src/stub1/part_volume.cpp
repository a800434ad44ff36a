// A partition's volume block and the file-system library volume mounted on
// it, shared by reference; raw sector access.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "base/guid_text.h"
#include "core/api/interface.h"
#include "core/api/result_codes.h"
#include "disk.h"
#include "fdisk/fdisk_tree.h"
#include "model_root.h"
#include "part.h"
#include "runtime/error_text.h"
#include "runtime/services.h"
#include "vozd/src/facade/fs_types.h"
#include "vozd/src/facade/vozd.h"
#include "vozd/src/fs_ioctl.h"
#include "vozd/src/manager/vozd_api.h"
#include "zodure/layout_ini.h"

namespace {

// GetVolumeRWBlockByFlags adds this bit when the caller gives nothing beyond the two flags below,
// so a recorded mode always says more than read-only or locked.
constexpr uint32_t kBlockPlain = 0x1;
constexpr uint32_t kBlockReadOnly = 0x10000000;
// Kept with the reference only, and stripped before a block is created; it tells the matching
// release to unlock.
constexpr uint32_t kBlockLocked = 0x20000000;
using I = _PARTITION_INFO;

bool IsEfiType(const uint8_t* type) {
    // Parsed on the first call and kept; the language makes this initialisation safe between
    // threads.
    static const base::Guid efi = [] {
        base::Guid g{};
        base::ParseGuid("C12A7328-F81F-11D2-BA4B-00A0C93EC93B", &g);
        return g;
    }();
    return std::memcmp(type, &efi, 16) == 0;
}

}  // namespace

// Gives 1 or 0 for a file seen or not seen, and -1 when there is no answer from the current build.
// An epoch of 0 marks "no answer", and an answer goes stale as soon as the build count moves on.
int CPartition::RestartFileAtBuild() const {
    return m_restartFileEpoch != 0 && m_restartFileEpoch == CModelRoot::BuildsStarted()
               ? m_restartFileSeen
               : -1;
}

bool CPartition::IsFreezeFsSupported() {
    const bool enabled = (CModelRoot::GetLayout()->u32(layout::kOffOptions32) & (1u << 21)) != 0;
    return IsHFS() && IsSystem() && enabled;
}

// Expects that no block exists yet, since success overwrites the pointer. The caller records the
// reference; this method only creates the block.
uint32_t CPartition::CreateVolumeRWBlock(uint32_t mode) {
    CDisk* disk = GetDisk();
    if (disk == nullptr) {
        return m_lastError;
    }
    api::IDeviceRWBlock* device = disk->GetDiskRWBlock();
    auto* mm = static_cast<api::IBaseMemoryManager*>(VOZD_GetInterface(api::kSvcMemoryManager));
    auto* log = static_cast<api::IBaseLog*>(VOZD_GetInterface(api::kSvcLog));
    if (device == nullptr) {
        return api::kEngNotSupported;  // a disk without a device has no volumes
    }
    if (mm == nullptr || IsFreeSpace() || IsExtended()) {
        return kBioErrInternal;
    }
    const uint64_t sector = GetSectorSize();
    api::IDeviceRWBlock* block = nullptr;
    // The block works in bytes, so the sector numbers are scaled: a start of 2048 with 512-byte
    // sectors becomes 1048576. The block is also made read-only when m_writeEnable is 0, whatever
    // the mode asks for.
    const api::Result rc =
        CreatePartRWBlock(device, mm, log, GetStart() * sector, GetSize() * sector,
                          (mode & kBlockReadOnly) != 0 || m_writeEnable == 0, &block);
    if (rc != api::kOk) {
        return MapVozError(int32_t(rc));
    }
    // Stored only on success, so after a failure the next request tries to create the block again.
    m_pVolumeRWBlock = block;
    m_volumeBlockMode = mode;
    return 0;
}

// Block, mode and references live on the physical partition. Another object standing for it
// forwards the call and copies the error back, so callers can read the error from the object they
// asked.
api::IDeviceRWBlock* CPartition::GetVolumeRWBlockByFlags(uint32_t mode) {
    CPartition* physical = GetPhysicalPartition();
    if (physical != this) {
        api::IDeviceRWBlock* block = physical->GetVolumeRWBlockByFlags(mode);
        m_lastError = physical->GetLastError();
        return block;
    }
    // A bare read-only request, 0x10000000, becomes 0x10000001 here.
    if ((mode & ~(kBlockReadOnly | kBlockLocked)) == 0) {
        mode |= kBlockPlain;
    }
    if (m_pVolumeRWBlock == nullptr) {
        const uint32_t r = CreateVolumeRWBlock(mode & ~kBlockLocked);
        if (r != 0) {
            m_lastError = r;
            return nullptr;
        }
    } else if ((m_volumeBlockMode & kBlockReadOnly) && !(mode & kBlockReadOnly)) {
        // A writer cannot share a block made read-only.
        m_lastError = kBioErrIoInUse;
        return nullptr;
    }
    // Each success adds one entry and must be matched by one ReleaseVolumeRWBlock; the failures
    // above add none and owe no release.
    m_blockRefs.push_back(mode);
    m_lastError = 0;
    return m_pVolumeRWBlock;
}

api::IDeviceRWBlock* CPartition::GetVolumeRWBlock(int readOnly, int lock) {
    uint32_t mode = readOnly ? kBlockReadOnly : 0;
    if (lock) {
        // The lock is taken before the block, so nothing is opened on a volume that could not be
        // locked.
        const uint32_t r = readOnly ? LockToRead() : LockToWrite(0, 1);
        if (r != 0) {
            m_lastError = r;
            return nullptr;
        }
        mode |= kBlockLocked;
    }
    api::IDeviceRWBlock* block = GetVolumeRWBlockByFlags(mode);
    if (block == nullptr && lock) {
        // No reference was recorded, so no later release would undo this lock.
        UnLock();
    }
    return block;
}

void CPartition::ReleaseVolumeRWBlock() {
    CPartition* physical = GetPhysicalPartition();
    if (physical != this) {
        physical->ReleaseVolumeRWBlock();
        return;
    }
    // A release without a matching get does nothing.
    if (m_blockRefs.empty()) {
        return;
    }
    // Modes come back last in, first out, so nested users must release in reverse order for each
    // lock to end with its own reference.
    const uint32_t mode = m_blockRefs.back();
    m_blockRefs.pop_back();
    if (m_blockRefs.empty() && m_pVolumeRWBlock != nullptr) {
        // The library is told while the pointer is still valid; only then is the block closed and
        // destroyed.
        VOZDInformRWBlockDestroy(m_pVolumeRWBlock);
        m_pVolumeRWBlock->Close();
        m_pVolumeRWBlock->Destroy();
        m_pVolumeRWBlock = nullptr;
        m_volumeBlockMode = 0;
    }
    // Unlocking comes last, so the block is already closed when the lock goes if this was the
    // final reference.
    if (mode & kBlockLocked) {
        UnLock();
    }
}

// Every success holds two references, one on the block and one on the volume, and
// ReleaseVolumeVOZD gives back both. m_vozdError keeps the library's own code beside the mapped
// one, because InitFileSystemData must tell "not recognised" from other failures.
VOZD::CVOZD* CPartition::GetVolumeVOZD(uint32_t mode) {
    CPartition* physical = GetPhysicalPartition();
    if (physical != this) {
        VOZD::CVOZD* volume = physical->GetVolumeVOZD(mode);
        m_lastError = physical->GetLastError();
        m_vozdError = physical->m_vozdError;
        return volume;
    }
    m_vozdError = 0;
    api::IDeviceRWBlock* block = GetVolumeRWBlockByFlags(mode);
    if (block == nullptr) {
        return nullptr;
    }
    VOZD::CVOZD* volume = nullptr;
    const api::Result rc = VOZDOpenVolume(block, &volume);
    if (rc != api::kOk || volume == nullptr) {
        m_vozdError = rc;
        m_lastError = MapVozError(int32_t(rc));
        // The open failed, so the block reference taken above is given back here; the caller has
        // nothing to release.
        ReleaseVolumeRWBlock();
        return nullptr;
    }
    m_pVozd = volume;
    ++m_vozdRefs;
    m_lastError = 0;
    return volume;
}

void CPartition::ReleaseVolumeVOZD() {
    CPartition* physical = GetPhysicalPartition();
    if (physical != this) {
        physical->ReleaseVolumeVOZD();
        return;
    }
    if (m_vozdRefs == 0 || m_pVozd == nullptr) {
        return;
    }
    // Each open is paired with its own close, while the pointer is dropped only with the last
    // reference. The block is released after the volume, which was opened on top of it.
    VOZDCloseVolume(m_pVozd);
    if (--m_vozdRefs == 0) {
        m_pVozd = nullptr;
    }
    ReleaseVolumeRWBlock();
}

uint32_t CPartition::DirectReadWrite(bool read, uint64_t sector, uint32_t count, void* buffer) {
    if (buffer == nullptr) {
        return api::kEngBadParam;
    }
    // Written as a subtraction because sector + count could overflow; the first test keeps the
    // subtraction from wrapping. In a partition of 1000 sectors, sector 990 allows a count of 10
    // but not 11.
    if (sector >= GetSize() || count > GetSize() - sector) {
        return kBioErrPartOutOfRange;
    }
    if (!read && m_directWrite == 0) {
        // Direct writes are switched off: the write did not happen.
        return kBioErrNotForThisObject;
    }
    CDisk* disk = GetDisk();
    if (disk == nullptr) {
        return m_lastError;
    }
    // The sector is relative to the partition, so its start is added to get the disk's sector.
    return disk->DirectReadWrite(read, GetStart() + sector, count, buffer, false);
}

namespace {

// The library's type bits and the model's codes; ext3 and ext4 volumes
// are served by the ext bit, and its code is ext2 until the volume says
// more.
constexpr struct {
    uint64_t bit;
    uint8_t code;
} kTypeBits[] = {
    {2, kFsNtfs},       {4, kFsFat16},  {8, kFsFat32},     {16, kFsExFat},
    {32, kFsHfs},       {64, kFsExt2},  {128, kFsSwap},    {512, kFsFat12},
    {4096, kFsReFs3},   {8192, kFsXfs}, {0x4000, kFsReFs}, {0x8000, kFsBtrFs},
    {0x10000, kFsApfs}, {64, kFsExt3},  {64, kFsExt4},     {128, kFsSwap2},
};

}  // namespace

// The first row with the bit wins, so the order of the table matters: 64 gives kFsExt2 and 128
// gives kFsSwap, though later rows share those bits. An unlisted bit, 0 included, gives 0xFF.
uint8_t FsCodeOfTypeBit(uint64_t bit) {
    for (const auto& t : kTypeBits) {
        if (t.bit == bit) {
            return t.code;
        }
    }
    return 0xFF;
}

// The way back is not exact: kFsExt4 gives 64, which FsCodeOfTypeBit turns into kFsExt2. An
// unlisted code gives 0.
uint64_t FsTypeBitOfCode(uint8_t code) {
    for (const auto& t : kTypeBits) {
        if (t.code == code) {
            return t.bit;
        }
    }
    return 0;
}

namespace {

// The library type bit of the mounted volume; a driver that answers no
// type control is known by the name of its type.
uint64_t TypeBitOf(VOZD::CVOZD* volume) {
    uint64_t bit = 0;
    size_t returned = 0;
    if (volume->FsIoControl(VOZD::kIoGetFsType, nullptr, 0, &bit, sizeof bit, &returned) ==
        api::kOk) {
        return bit;
    }
    const VOZD::CFileSystem* fs = volume->GetFileSystem();
    const char* name = fs != nullptr ? fs->GetFsName() : nullptr;
    if (name == nullptr) {
        return 0;
    }
    // Tries one bit at a time by doubling; the test against 0 ends the loop should the shift push
    // the bit off the top.
    for (bit = 1; bit != 0 && bit <= VOZD::kFsIso9660; bit <<= 1) {
        const VOZD::FsTypeEntry* entry = VOZD::FindFsType(bit);
        if (entry != nullptr && entry->name != nullptr && std::strcmp(entry->name, name) == 0) {
            return bit;
        }
    }
    return 0;
}

}  // namespace

// Mounts the volume read-only, copies what the driver reports into the record, then adds the
// formatter's parameters and hands the finished record to the file-system object. An unformatted
// partition is a normal result and returns 0; other mount or query errors are returned, but the
// steps after the mount still run.
uint32_t CPartition::InitFileSystemData() {
    using I = _PARTITION_INFO;
    CDisk* disk = GetDisk();
    if (disk == nullptr) {
        return m_lastError;
    }
    const uint64_t sector = GetSectorSize();
    if (sector == 0 || IsFreeSpace() || IsExtended()) {
        return 0;
    }
    uint32_t result = 0;
    bool recognised = false;
    // Cleared first, so that an answer from an earlier run cannot outlive a mount that fails this
    // time.
    m_restartFileEpoch = 0;
    // A disk without a device holds nothing to recognise.
    VOZD::CVOZD* volume =
        disk->GetDiskRWBlock() != nullptr ? GetVolumeVOZD(kBlockReadOnly | kBlockPlain) : nullptr;
    if (disk->GetDiskRWBlock() == nullptr) {
        // No mount was tried, so an error left by an earlier call must not be taken for this one's
        // result below.
        m_lastError = 0;
    }
    if (volume == nullptr) {
        // Nothing the library recognises is no error: the partition is
        // unformatted.
        const uint32_t e = m_lastError;
        if (e != 0 && e != api::kEngUnknownPartType && m_vozdError != api::kErrNotRecognised) {
            result = e;
        }
    } else {
        uint64_t freeClusters = 0;
        uint64_t totalClusters = 0;
        uint32_t clusterBytes = 0;
        uint8_t serial[16] = {};
        uint32_t serialLength = 0;
        // Zeroed and offered to the driver one byte short, so the text stays terminated even when
        // the label fills it.
        char label[260] = {};
        VOZD::VolumeState state = VOZD::kVolumeUnchanged;
        uint32_t bytesPerSector = 0;
        const api::Result rc = volume->GetVolumeInfo(
            &freeClusters, &totalClusters, &clusterBytes, serial, sizeof serial, &serialLength,
            VOZD::kNameUtf8, label, sizeof label - 1, &state, &bytesPerSector);
        size_t returned = 0;
        const uint64_t typeBit = rc == api::kOk ? TypeBitOf(volume) : 0;
        if (rc == api::kOk && FsCodeOfTypeBit(typeBit) != 0xFF) {
            recognised = true;
            if (state == VOZD::kVolumeDirty) {
                SetFsDirty(1);
            }
            // The record counts in sectors: clusters of 4096 bytes on 512-byte sectors give 8.
            const uint64_t perCluster = clusterBytes / sector;
            uint64_t fsBytes = 0;
            // The driver's own size in bytes is preferred. Without it the size is worked out from
            // the clusters: 1000 clusters of 8 sectors make 8000.
            const uint64_t fsSize =
                volume->FsIoControl(12, nullptr, 0, &fsBytes, sizeof fsBytes, &returned) == api::kOk
                    ? fsBytes / sector
                    : perCluster * totalClusters;
            I& r = m_info;
            r.set_u64(I::kOffFsSize, fsSize);
            r.set_u8(I::kOffFSType, FsCodeOfTypeBit(typeBit));
            r.set_u32(I::kOffClusterSize, uint32_t(perCluster));
            // Also in sectors: with 1000 clusters, 400 of them free, and 8 sectors each, 4800 are
            // used.
            r.set_u64(I::kOffUsedSize, (totalClusters - freeClusters) * perCluster);
            r.SetText(I::kOffSerialBytes, I::kSerialBytesSize, "");
            std::memcpy(r.raw + I::kOffSerialBytes, serial, sizeof serial);
            uint64_t state64 = r.u64(I::kOffPartFlags);
            // A volume that mounts counts as formatted and not hidden in the record; the type in
            // the table entry is not changed.
            state64 = (state64 | kPartFlagFormatted) & ~kPartFlagHidden;
            r.set_u64(I::kOffPartFlags, state64);
            std::snprintf(m_label, sizeof m_label, "%.*s", int(sizeof m_label - 1), label);
            // The start's restart check asks the same of the EFI partition:
            // its answer as this build saw it spares that check a mount.
            if (CModelRoot::BuildEpoch() != 0 && IsGPT() && IsEfiType(m_gptTypeGuid)) {
                VOZD::VOZDFileHandle* file = nullptr;
                m_restartFileSeen =
                    volume->Open(&file, VOZD::kNameUtf8, kEfiRestartFile, 0) == 0 && file != nullptr
                        ? 1
                        : 0;
                if (file != nullptr) {
                    volume->Close(file);
                }
                // Set after the answer, since a matching epoch is what makes RestartFileAtBuild
                // trust it.
                m_restartFileEpoch = CModelRoot::BuildEpoch();
            }
            if (typeBit == 2) {
                uint32_t version = 0;
                // The driver's two low bytes are swapped for storage, so 0x0103 is kept as 0x0301;
                // a driver that gives no answer leaves 0.
                m_ntfsVersion = volume->FsIoControl(11, nullptr, 0, &version, sizeof version,
                                                    &returned) == api::kOk
                                    ? uint16_t(((version & 0xFF) << 8) | ((version >> 8) & 0xFF))
                                    : 0;
            }
            // The smallest sizes the driver allows, and the smallest that
            // keeps the layout (FAT32: its tables); HFS+ keeps a reserve.
            uint64_t smallest = 0;
            uint64_t keepLayout = 0;
            // For a BitLocker volume the driver is not asked, and both smallest sizes are stored
            // as 0.
            if (!IsEncryptedByBitlocker()) {
                uint64_t mode = 0;
                uint64_t answer = 0;
                if (volume->FsIoControl(33, &mode, sizeof mode, &answer, sizeof answer,
                                        &returned) == api::kOk) {
                    smallest = answer / sector;
                    if (typeBit == 8) {
                        // The same control is asked again in another mode for the size that keeps
                        // the FAT32 layout. It is recorded only when larger than the plain
                        // minimum; otherwise 0 stays.
                        mode = 16;
                        answer = 0;
                        if (volume->FsIoControl(33, &mode, sizeof mode, &answer, sizeof answer,
                                                &returned) == api::kOk &&
                            answer / sector > smallest) {
                            keepLayout = answer / sector;
                        }
                    } else if (typeBit == 32) {
                        const uint64_t bytes = totalClusters * clusterBytes;
                        // The reserve is one hundredth of the volume, capped at 250 MiB. The two
                        // rules meet at the limit, as 26214400000 / 100 is exactly 0xFA00000. A
                        // volume of 10000000000 bytes reserves 100000000, or 195312 sectors of 512
                        // bytes.
                        const uint64_t reserve =
                            bytes >= 26214400000ull ? 0xFA00000ull : bytes / 100;
                        smallest = std::min(smallest + reserve / sector, GetSize());
                    }
                }
            }
            r.set_u64(I::kOffMinSize, std::min(smallest, GetVolumeSize()));
            r.set_u64(I::kOffMinSizeSaveFs, keepLayout);
        } else if (rc != api::kOk && rc != api::kErrNotRecognised) {
            result = MapVozError(int32_t(rc));
        }
        // Reached on every path that got a volume, including those where the query failed or the
        // type is unknown.
        ReleaseVolumeVOZD();
    }
    if (!recognised) {
        m_info.set_u64(I::kOffPartFlags, m_info.u64(I::kOffPartFlags) & ~kPartFlagFormatted);
    }
    // The formatter's parameters for what the partition now holds.
    auto copy = std::make_unique<_PARTITION_INFO>(m_info);
    if (GetFormatInfo(copy.get()) == 0) {
        static constexpr struct {
            size_t at;
            size_t length;
        } kFields[] = {{I::kOffReservedSectors, 4}, {I::kOffRootEnries, 4}, {I::kOffFATCount, 1},
                       {I::kOffFormatParams, 16},   {I::kOffMaxCluster, 4}, {I::kOffMinCluster, 4},
                       {I::kOffClusterExtra, 4}};
        for (const auto& f : kFields) {
            std::memcpy(m_info.raw + f.at, copy->raw + f.at, f.length);
        }
    }
    if (m_pFileSystem != nullptr) {
        // Done last, so that the object receives the record with both the volume's values and the
        // formatter's.
        m_pFileSystem->SetInfo(&m_info);
    }
    return result;
}

// The listed file systems are mounted and asked directly; everything else is answered from the
// partition record. partitionType is filled only on the record path, so callers should give it a
// value beforehand.
uint32_t CPartition::GetVolumeInfo(uint32_t& partitionType, uint64_t& dataStart,
                                   uint32_t& clusterBytes, uint64_t& totalClusters,
                                   uint64_t& usedClusters) {
    const uint32_t sector = GetSectorSize();
    if (IsFAT() || IsNTFS() || IsHFS() || IsExFAT() || IsReFS() || IsReFS3() || IsXFS() ||
        IsBtrFS() || IsAPFS()) {
        VOZD::CVOZD* volume = GetVolumeVOZD(kBlockReadOnly);
        if (volume == nullptr) {
            // A missing volume must not look like success, so an absent error code becomes an
            // internal error.
            return m_lastError != 0 ? m_lastError : kBioErrInternal;
        }
        uint64_t freeClusters = 0;
        uint32_t bytes = 0;
        uint32_t bytesPerSector = 0;
        VOZD::VolumeState state = VOZD::kVolumeUnchanged;
        api::Result rc =
            volume->GetVolumeInfo(&freeClusters, &totalClusters, &bytes, nullptr, 0, nullptr,
                                  VOZD::kNameUtf8, nullptr, 0, &state, &bytesPerSector);
        if (rc == api::kOk) {
            clusterBytes = bytes;
            // Guards against a driver that reports more free clusters than there are, where the
            // unsigned difference would wrap.
            usedClusters = totalClusters >= freeClusters ? totalClusters - freeClusters : 0;
            uint32_t cluster = 0;
            uint64_t offset = 0;
            size_t returned = 0;
            rc = volume->FsIoControl(13, &cluster, sizeof cluster, &offset, sizeof offset,
                                     &returned);
            if (rc == api::kOk && sector != 0) {
                // The driver gives the offset of cluster 0 in bytes, so 1048576 becomes sector
                // 2048 when sectors have 512 bytes.
                dataStart = offset / sector;
            }
        }
        ReleaseVolumeVOZD();
        return rc == api::kOk ? 0 : MapVozError(int32_t(rc));
    }
    auto record = std::make_unique<_PARTITION_INFO>();
    GetInfo(record.get(), 0, 0, 0);
    const uint32_t perCluster = record->u32(I::kOffClusterSize);
    const uint64_t size = record->u64(I::kOffSize);
    const uint64_t used = record->u64(I::kOffUsedSize);
    partitionType = record->u8(I::kOffPartMbrType);
    dataStart = 0;
    clusterBytes = perCluster * sector;
    // Without a cluster size, each sector counts as one unit. Otherwise 1000 sectors at 8 per
    // cluster give 125, and a partial cluster at the end is dropped.
    totalClusters = perCluster != 0 ? size / perCluster : size;
    // A used size of all ones is taken as unknown and reported as 0; a known one is capped at the
    // total.
    usedClusters = perCluster == 0 || used == ~uint64_t{0}
                       ? 0
                       : std::min<uint64_t>(used / perCluster, totalClusters);
    return 0;
}

uint32_t CPartition::CreateVolumeBitmap(uint64_t* dataStart, uint8_t** bitmap, uint64_t* bits) {
    uint64_t start = 0;
    uint64_t count = 0;
    // Null outputs are pointed at locals, so the code below can write through them without testing
    // each time.
    dataStart = dataStart != nullptr ? dataStart : &start;
    bits = bits != nullptr ? bits : &count;
    // The old bitmap goes first: pointers handed out earlier become invalid here, and a failure
    // below leaves nothing cached.
    ReleaseVolumeBitmap();
    // Holding this reference across GetVolumeInfo keeps its own get and release from being the
    // last one, so the block is not torn down in between.
    VOZD::CVOZD* volume = GetVolumeVOZD(kBlockReadOnly);
    if (volume == nullptr && m_lastError != 0) {
        return m_lastError;
    }
    uint32_t type = 0;
    uint32_t clusterBytes = 0;
    uint64_t used = 0;
    uint32_t r = GetVolumeInfo(type, *dataStart, clusterBytes, *bits, used);
    if (r != 0) {
        *bits = 0;
    } else if (volume != nullptr) {
        // Eight bytes precede the bits, and the ninth covers a last partial byte: 1001 bits need
        // 126 bytes, and 1001 / 8 + 9 gives 134, which is 8 + 126.
        std::vector<uint8_t> buffer(*bits / 8 + 9);
        uint32_t first = 0;
        size_t returned = 0;
        const api::Result rc =
            volume->FsIoControl(10, &first, sizeof first, buffer.data(), buffer.size(), &returned);
        if (rc == api::kOk) {
            // The partition owns the buffer and callers only borrow a pointer past its first eight
            // bytes, valid until the bitmap is released or created again.
            m_volumeBitmap = std::move(buffer);
            if (bitmap != nullptr) {
                *bitmap = m_volumeBitmap.data() + 8;
            }
        } else {
            r = MapVozError(int32_t(rc));
        }
    }
    if (volume != nullptr) {
        ReleaseVolumeVOZD();
    }
    return r;
}

uint32_t CPartition::GetVolumeBitmap(uint64_t* dataStart, uint8_t** bitmap, uint64_t* bits) {
    if (m_volumeBitmap.empty()) {
        return CreateVolumeBitmap(dataStart, bitmap, bits);
    }
    uint64_t start = 0;
    uint64_t count = 0;
    dataStart = dataStart != nullptr ? dataStart : &start;
    bits = bits != nullptr ? bits : &count;
    if (bitmap != nullptr) {
        *bitmap = m_volumeBitmap.data() + 8;
    }
    // The sizes are read again only when the caller's count is 0. A caller holding a non-zero
    // count keeps its own count and start, so an uninitialised variable must not be passed; a null
    // bits pointer always leads to a fresh query.
    if (*bits == 0) {
        uint32_t type = 0;
        uint32_t clusterBytes = 0;
        uint64_t used = 0;
        return GetVolumeInfo(type, *dataStart, clusterBytes, *bits, used);
    }
    return 0;
}

void CPartition::ReleaseVolumeBitmap() {
    // An empty vector is what tells GetVolumeBitmap to read the bitmap anew. Clearing alone keeps
    // the capacity, hence the request to shrink.
    m_volumeBitmap.clear();
    m_volumeBitmap.shrink_to_fit();
}
