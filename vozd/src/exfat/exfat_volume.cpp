// The mounted exFAT volume: boot-region selection, geometry, the root's
// system entries, boot flags, flushing, volume information, the registry of
// open objects and the metadata bitmap of the copy engine.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "core/api/result_codes.h"
#include "vozd/src/exfat/exfat.h"
#include "vozd/src/exfat/exfat_fs.h"
#include "vozd/src/fs_helpers.h"
#include "vozd/src/upcase.h"

namespace VOZD {

namespace {

constexpr const char kSource[] = "voz/vozd/src/exfat/exfat_volume";
constexpr const char kExFatHint[] = ", nh, lz";
// Counted in volume sectors, so the byte position depends on the sector size: 12 * 512 = 6144 with
// 512-byte sectors, 12 * 4096 = 49152 with 4096-byte ones.
constexpr uint32_t kBackupSector = 12;
// One 16-bit unit for each of the 65536 code units, 131072 bytes. LoadUpCase refuses a stored
// table longer than this.
constexpr size_t kUpCaseBytesMax = 2 * 65536;

// The callbacks the window bitmap gets in Init and again in FlushFlags. Both places pass the
// volume itself as the context argument, so the table holds no state.
const bitmap_operations kBitmapOps = {exFatRwBitmapRead, exFatRwBitmapWrite};

// Hands the code back unchanged, which lets a caller log and return in one statement. A volume
// created without a log still gets its result.
Result LogErr(api::IBaseLog* log, Result code, int line) {
    if (log != nullptr) {
        log->Error(int32_t(code), kSource, uint64_t(line));
    }
    return code;
}

// Rounds up: Ceil(1000, 512) is 1511 / 512 = 2. The unit must not be zero, and the quotient has to
// fit in 32 bits because the sum is done in 64 bits and then narrowed.
uint32_t Ceil(uint64_t value, uint32_t unit) {
    return uint32_t((value + unit - 1) / unit);
}

// The root reader's findings.
struct RootScan {
    // The enumeration callback is static, so it reaches the volume through this pointer.
    CFileSystemExFat* fs;
    uint64_t required;  // bytes the bitmap needs
    // This array and the two after it are indexed by bit 0 of the entry's BitmapFlags. The flag is
    // also what exposes a second entry for the same index.
    bool bitmapFound[2];
    uint32_t bitmapCluster[2];
    uint64_t bitmapLength[2];
    bool upcaseFound;
    bool labelFound;
};

// Sets the bits of one run of heap clusters, clipped at the heap's end;
// true when it lay wholly inside the heap.
bool MarkClusters(uint8_t* bitmap, uint64_t firstHeapBit, uint32_t clusterCount, uint64_t lcn,
                  uint64_t length) {
    // Heap clusters are numbered from 2, so the exclusive end is the count plus 2: with 100
    // clusters the valid numbers are 2 to 101 and end is 102.
    const uint64_t end = uint64_t(clusterCount) + 2;
    bool inside = true;
    if (lcn < 2 || lcn >= end) {
        return false;
    }
    // With end at 102, a run of 5 from cluster 100 would reach 105; it is cut to 2, so the bits of
    // 100 and 101 are set and the caller is told by false.
    if (lcn + length > end) {
        length = end - lcn;
        inside = false;
    }
    // Cluster 2 owns the bit firstHeapBit, hence the minus 2.
    SetBits(bitmap, firstHeapBit + lcn - 2, length);
    return inside;
}

}  // namespace

// ---- the write guard ---------------------------------------------------------

class CFileSystemExFat::CWriteGuard final : public api::CRWBlockA {
public:
    // Init puts this object in front of the caller's device and makes it m_pDevice, so writes made
    // through that pointer pass the two checks in WriteBytes. It keeps a plain pointer to the
    // volume, which destroys the guard in ReleaseVolumeMemory.
    CWriteGuard(CFileSystemExFat* fs, api::IDeviceRWBlock* inner) : CRWBlockA(inner), m_fs(fs) {}
    ~CWriteGuard() = default;

    Result WriteBytes(const uint64_t& offset, const void* buffer, size_t length,
                      uint32_t flags) override {
        // A volume can be read-only on a writable device, for instance when the volume is larger
        // than the device, so the volume's own state is tested here.
        if (m_fs->IsReadOnly()) {
            return api::kErrReadOnly;
        }
        // The limit is the end of the two boot regions, 24 sectors or 12288 bytes at 512 bytes
        // each. Writes below it do not mark the volume, which matters because the marking itself
        // is a write to sector 0 through this same guard.
        if (offset >= 2 * uint64_t(kExFatBootSectors) * m_fs->m_sectorSize) {
            // Done before the data is passed on, so the dirty flag is sent to the device ahead of
            // the first change it announces.
            m_fs->MarkVolumeInUse();
        }
        return CRWBlockA::WriteBytes(offset, buffer, length, flags);
    }
    // The device belongs to the caller of Init.
    void Destroy() override {}

private:
    CFileSystemExFat* m_fs;
};

// Runs from the write guard ahead of each write beyond the boot regions, but does its work at most
// once per mount. It sets VolumeDirty in the boot sector; Destroy takes the flag back after a
// regular close.
void CFileSystemExFat::MarkVolumeInUse() {
    // While Init is still working kMounted is not set, so a write made during the mount leaves the
    // boot flags alone.
    if (m_inUseMarked || (m_state & kMounted) == 0) {
        return;
    }
    // Set before the boot sector is written, so that nothing reached from UpdateBootFlags can
    // enter the marking a second time.
    m_inUseMarked = true;
    // The flag was already set at mount or by SetVolumeInfo, so the boot sector needs no change.
    if ((m_volumeFlags & kExFatVolumeDirty) != 0) {
        return;
    }
    m_volumeFlags |= kExFatVolumeDirty;
    if (UpdateBootFlags() == api::kOk) {
        // Pushes the flag out of the device's cache before the caller's data write follows.
        m_pDevice->Flush(kExFatWriteThrough);
    }
}

// ---- creation --------------------------------------------------------------

CFileSystemExFat::CFileSystemExFat(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm,
                                   api::ITime* time, api::IBaseLog* log)
    : CFileSystem(mm, sm, time, log), m_pMemMgr(mm) {
    // The list head is a sentinel in a circular list: empty means it points at itself. It has no
    // owner, unlike the nodes AddDirty links in.
    m_dirtyList.InitSelf();
    m_dirtyList.owner = nullptr;
    // The value for "no label entry in the root". OnReadRoot replaces it when it meets a label,
    // and SetVolumeInfo switches it back and forth as labels are added and removed.
    m_labelOffset = 0xFFFFFFFF;
}

CFileSystemExFat::~CFileSystemExFat() = default;

// Builds an unmounted object in memory of the given manager; Init has to follow before the volume
// can be used. Destroy is the way to give it back, also after a failed Init.
CFileSystemExFat* CFileSystemExFat::New(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm,
                                        api::ITime* time, api::IBaseLog* log) {
    if (mm == nullptr) {
        return nullptr;
    }
    return new (mm) CFileSystemExFat(mm, sm, time, log);
}

// ---- mount ------------------------------------------------------------------

Result CFileSystemExFat::Init(api::IDeviceRWBlock** devices, uint32_t count, uint64_t flags,
                              uint64_t* status) {
    if (status != nullptr) {
        *status = 0;
    }
    // One object is mounted once: an Init on a mounted volume is refused before any member
    // changes.
    if (devices == nullptr || count == 0 || devices[0] == nullptr || (m_state & kMounted) != 0) {
        return LogErr(m_pLog, api::kErrInvalid, __LINE__);
    }
    SetDevices(devices, count, flags);
    // The guard is built in place in manager memory, so ReleaseVolumeMemory has to call its
    // destructor and free the block by hand.
    void* memory = m_pMemMgr->Malloc(sizeof(CWriteGuard), 0);
    if (memory == nullptr) {
        return LogErr(m_pLog, api::kErrNoMemory, __LINE__);
    }
    m_writeGuard = ::new (memory) CWriteGuard(this, devices[0]);
    // Must come before InitFromBoot, which takes its device from m_pDevice.
    m_pDevice = m_writeGuard;
    Result r = InitFromBoot();
    // This code says that the device holds no exFAT volume this code can mount, so it goes back
    // without an error in the log. The other failures are logged.
    if (r == api::kErrNotRecognised) {
        return r;
    }
    if (r != api::kOk) {
        return LogErr(m_pLog, r, __LINE__);
    }
    // The root has no file entry and so no stored times. It takes the time of the mount, or 0 when
    // there is no clock.
    const uint64_t now = m_pTime != nullptr ? uint64_t(m_pTime->Time()) : 0;
    m_rootAccess = m_rootWrite = m_rootChange = now;
    if (status != nullptr && m_numberOfFats == 2) {
        *status |= kExFatOutTwoFats;
    }
    // Allocated before the root is enumerated, because OnReadRoot calls LoadUpCase, which reads
    // through this buffer and treats a null one as an error.
    if (m_clusterBuffer == nullptr) {
        m_clusterBuffer = static_cast<uint8_t*>(m_pMemMgr->Malloc(m_clusterSize, 0));
        if (m_clusterBuffer == nullptr) {
            return LogErr(m_pLog, api::kErrNoMemory, __LINE__);
        }
    }
    if (m_smallBuffer == nullptr) {
        m_smallBuffer = static_cast<uint8_t*>(m_pMemMgr->Malloc(512, 0));
        if (m_smallBuffer == nullptr) {
            return LogErr(m_pLog, api::kErrNoMemory, __LINE__);
        }
    }

    // Stored in the member before its Init, so that Destroy can release the root when one of the
    // following steps fails.
    m_root = CDirExFat::New(this, nullptr, 0, 1);
    if (m_root == nullptr) {
        return LogErr(m_pLog, api::kErrNoMemory, __LINE__);
    }
    r = m_root->Init(nullptr, 0);
    if (r != api::kOk) {
        Trace(2, "Failed to init root directory");
        return r;
    }

    RootScan scan{};
    scan.fs = this;
    // One bit per cluster, rounded up to bytes: 1000 clusters need 1007 / 8 = 125 bytes.
    scan.required = (uint64_t(m_clusterCount) + 7) / 8;
    // Counts from here up to 0xFFFFFFFF all come to the same size: (0xFFFFFFF9 + 7) / 8 is
    // 0x100000000 / 8 = 0x20000000.
    if (m_clusterCount >= 0xFFFFFFF9u) {
        scan.required = 0x20000000;
    }
    // A single pass gathers what the mount needs from the root: bitmap locations go into scan,
    // while the upcase table and the label position go straight into the volume.
    r = m_root->EnumerateEntries(0, OnReadRoot, &scan);
    if (r != api::kOk) {
        Trace(2, "Failed to read root directory");
        return r;
    }
    // Without an upcase table names cannot be compared the way the volume expects, so the mount
    // stops here.
    if (!scan.upcaseFound) {
        Trace(2, "No UpCase found");
        return api::kErrNotRecognised;
    }
    // Index 1 is chosen when the volume has a second FAT and the active-FAT flag is set. With a
    // single FAT the flag is ignored and the first bitmap is used.
    const uint32_t index =
        (m_numberOfFats == 1 || (m_volumeFlags & kExFatActiveFat) == 0) ? 0u : 1u;
    // Finding the other bitmap does not help: the one that belongs to the active FAT has to be
    // there.
    if (!scan.bitmapFound[index]) {
        Trace(2, "Failed to find bitmap %u", index);
        return api::kErrNotRecognised;
    }

    if (m_bitmapRuns == nullptr) {
        // The run map is no managed object: its memory comes from the
        // manager and it is built in place.
        void* memory = m_pMemMgr->Malloc(sizeof(CRunMapperT<uint32_t>), 0);
        if (memory == nullptr) {
            return LogErr(m_pLog, api::kErrNoMemory, __LINE__);
        }
        m_bitmapRuns =
            ::new (memory) CRunMapperT<uint32_t>(m_pMemMgr, CRunMapperT<uint32_t>::kNoLimit);
    }
    // The number of clusters comes from the required size, not from the entry's DataLength. For
    // 1,000,000 clusters that is 125,000 bytes, or 31 clusters of 4096 bytes.
    uint32_t loaded = 0;
    r = LoadRun(scan.bitmapCluster[index], Ceil(scan.required, m_clusterSize), m_bitmapRuns,
                &loaded);
    if (r != api::kOk) {
        return LogErr(m_pLog, r, __LINE__);
    }

    // The window bitmap wants the full manager interface, while the volume was given the base one.
    // A manager that implements just the base interface gives null here and the mount ends with
    // kErrNotSupported.
    auto* full = dynamic_cast<api::IMemoryManager*>(m_pMemMgr);
    if (full == nullptr) {
        return LogErr(m_pLog, api::kErrNotSupported, __LINE__);
    }
    m_bitmap = api::MemNew<CWndBitmap>(m_pMemMgr, full, nullptr);
    if (m_bitmap == nullptr) {
        return LogErr(m_pLog, api::kErrNoMemory, __LINE__);
    }
    Trace(32, "Loading bitmap %u [%x %llx)", index, scan.bitmapCluster[index],
          static_cast<unsigned long long>(scan.bitmapLength[index]));
    r = Result(m_bitmap->Init(m_clusterCount, m_blockSize, &kBitmapOps, this));
    if (r != api::kOk) {
        return LogErr(m_pLog, r, __LINE__);
    }

    r = m_root->ReadDir(nullptr);
    if (r != api::kOk) {
        return LogErr(m_pLog, r, __LINE__);
    }
    Trace(8, "sizeof(CFileSystemExFat) = %u", uint32_t(sizeof(CFileSystemExFat)));
    // From SetRoot on the root is released by CloseAll. Before this point Destroy finds no
    // registered root and destroys m_root directly.
    m_root->AddOpen();
    SetRoot(m_root);
    // Set last on purpose of order: until now MarkVolumeInUse and Flush do nothing, and a Destroy
    // after a failed mount neither flushes nor touches the boot flags.
    m_state |= kMounted;
    return api::kOk;
}

// Called for the entries of the root during the mount. kOk lets the scan go on; an error code
// reports a root that cannot be mounted. Bitmap, upcase and label entries may each appear once,
// the bitmap once per index.
Result CFileSystemExFat::OnReadRoot(CDirExFat* dir, const exFatDirEntry* entry, uint32_t offset,
                                    void* context, bool*) {
    auto* scan = static_cast<RootScan*>(context);
    CFileSystemExFat* fs = scan->fs;
    if (entry == nullptr) {
        return api::kOk;  // the end of the directory
    }
    const uint8_t type = entry->EntryType;
    // Entries with the in-use bit clear are leftovers, for example a label removed by
    // SetVolumeInfo, and must not count as found.
    if ((type & kExFatEntryInUse) == 0) {
        return api::kOk;
    }
    switch (type) {
        // None of these is a critical primary entry: 0xA0 & 0x60 is 0x20 and 0xC0 & 0x60 is 0x40.
        // They carry nothing the mount needs and do not stop it.
        case 0xA0:
        case 0xA1:
        case 0xA2:
        case 0xC0:
        case 0xC1:
        case 0xC2:
            return api::kOk;
        case kExFatEntryBitmap: {
            const uint32_t index = entry->bitmap.BitmapFlags & 1;
            if (scan->bitmapFound[index]) {
                fs->Trace(2, index == 0 ? "Two or more Bitmap0" : "Two or more Bitmap1");
                return api::kErrNotRecognised;
            }
            // A shorter bitmap would leave clusters without a bit. A longer one is accepted, and
            // the bytes past the required size are not used.
            if (entry->bitmap.DataLength < scan->required) {
                fs->Trace(2, "Bitmap size %llx is less then required %x",
                          static_cast<unsigned long long>(entry->bitmap.DataLength),
                          uint32_t(scan->required));
                return api::kErrNotRecognised;
            }
            scan->bitmapFound[index] = true;
            scan->bitmapCluster[index] = entry->bitmap.FirstCluster;
            scan->bitmapLength[index] = entry->bitmap.DataLength;
            return api::kOk;
        }
        case kExFatEntryUpCase: {
            if (scan->upcaseFound) {
                fs->Trace(2, "Upcase already exists");
                return api::kErrNotRecognised;
            }
            scan->upcaseFound = true;
            fs->Trace(8, "Loading UpCase [%x %llx)", entry->upcase.FirstCluster,
                      static_cast<unsigned long long>(entry->upcase.DataLength));
            // With nothing to be written, a damaged table can be replaced by the built-in one. On
            // a writable volume the error is passed on instead.
            const bool fallBack = fs->IsReadOnly() || fs->m_pDevice->IsReadOnly();
            const Result r = fs->LoadUpCase(entry, fallBack);
            return r != api::kOk ? LogErr(fs->m_pLog, r, __LINE__) : r;
        }
        case kExFatEntryLabel: {
            if (scan->labelFound) {
                fs->Trace(2, "Label already exists");
                return api::kErrNotRecognised;
            }
            scan->labelFound = true;
            // Keeps the position of the entry, not its text, so GetVolumeInfo and SetVolumeInfo
            // reach the current label through GetEntryByOff.
            fs->m_labelOffset = offset;
            if (fs->m_pLog != nullptr && fs->m_pLog->CanTrace(8)) {
                // CharacterCount is a byte from the disk and can be as high as 255, so it is
                // limited before it becomes a copy length.
                const uint32_t n =
                    std::min<uint32_t>(entry->label.CharacterCount, kExFatMaxLabelRead);
                uint16_t units[kExFatMaxLabelRead];
                std::memcpy(units, entry->label.VolumeLabel, n * 2);
                char text[128] = {};
                uint64_t length = 0;
                if (fs->m_pStrMan != nullptr) {
                    fs->m_pStrMan->Convert(api::kStrUtf16, units, n, api::kStrUtf8, text,
                                           sizeof(text) - 1, &length);
                }
                // Length stays 0 without a string manager, which gives an empty string; otherwise
                // it is limited so that the terminator lands inside the buffer.
                text[std::min<uint64_t>(length, sizeof(text) - 1)] = 0;
                fs->Trace(8, "Label: \"%s\"", text);
            }
            return api::kOk;
        }
        default:
            break;
    }
    // In an entry type 0x20 marks benign and 0x40 secondary entries; with both clear the entry is
    // critical, and an implementation that does not know it must not mount. So 0x87 fails the
    // mount, while 0xA5 (0xA5 & 0x60 = 0x20) is passed over.
    if (type >= 0x86 && (type & 0x60) == 0) {
        fs->Trace(2, "Unknown critical primary type %x in root dir at %x", type, offset);
        return api::kErrNotRecognised;
    }
    (void)dir;
    return api::kOk;
}

// Chooses the boot region to trust, copies its values into the members and derives the block
// geometry. Shared by Init, where m_pDevice is the write guard, and GetVolumeMetaBitmap, where it
// is the bare device. It reads and does not write, so repairs made here stay in memory.
Result CFileSystemExFat::InitFromBoot() {
    api::IDeviceRWBlock* device = m_pDevice;
    const uint32_t deviceSector = device->GetSectorSize();
    m_deviceSize = device->GetNumberOfBytes();

    // 512 bytes are enough for the boot fields, and the real sector size is not known before they
    // are read. The alignment lets the buffer be viewed as an exFATBoot.
    alignas(8) uint8_t sector0[512];
    Result r = ReadProbeBytes(device, 0, sector0, sizeof(sector0));
    if (r != api::kOk) {
        return r;
    }
    auto* boot = reinterpret_cast<exFATBoot*>(sector0);
    if (!exFatCheckBoot(boot, m_pLog)) {
        // These are the marks of a FAT32 FSInfo sector. "RRaA" has replaced the first four bytes,
        // while "XFAT", the rest of the name, still stands behind it; together with "rrAa" at 484
        // that identifies the damage.
        if (std::memcmp(sector0, "RRaAXFAT", 8) != 0 ||
            std::memcmp(sector0 + 484, "rrAa", 4) != 0) {
            return api::kErrNotRecognised;
        }
        Trace(2, "ExFAT signature was probably broken by Android FAT32 fsck utilty...");
        static const uint8_t kJump[4] = {0xEB, 0x76, 0x90, 0x45};
        std::memcpy(sector0, kJump, 4);
        // The restored sector has to pass the same check as an undamaged one, so four patched
        // bytes alone do not make a volume.
        if (!exFatCheckBoot(boot, m_pLog)) {
            return api::kErrNotRecognised;
        }
        // Remembers that the disk still holds the damaged bytes. UpdateBootFlags writes them back
        // when it can, and GetVolumeInfo reports the volume as dirty meanwhile.
        m_state |= kSignatureRepaired;
    }

    // The two regions are read at the sector size the boot sector gives.
    uint8_t* region = static_cast<uint8_t*>(m_pMemMgr->Malloc(kExFatBootSectors * 4096, 0));
    if (region == nullptr) {
        return api::kErrNoMemory;
    }
    // The answer when the passes run out without a decision.
    r = api::kErrNotRecognised;
    // A pass is repeated when the backup names another sector size than the one it was found with.
    // If the main sector said 512, the backup was read at 6144; if that one says 4096, the next
    // pass looks at 49152. The bound ends a pair of sectors that keep pointing at each other.
    for (int pass = 0; pass < 4; ++pass) {
        const uint32_t sectorSize = 1u << boot->BytesPerSectorShift;
        if (sectorSize != deviceSector) {
            Trace(2, "Assume media has at most 0x%llx sectors x x%x",
                  static_cast<unsigned long long>(m_deviceSize >> boot->BytesPerSectorShift),
                  sectorSize);
        }
        // Cleared per pass, because a verdict reached with the former sector size says nothing
        // about this one.
        m_state &= ~(kMainBootValid | kBackupBootValid);
        uint32_t mainSum = 0, backupSum = 0, mainErase = 0, backupErase = 0;
        if (exFatCheckBootSectors(device, m_pLog, 0, region, sectorSize, &mainSum, &mainErase,
                                  m_pMemMgr) == api::kOk) {
            m_state |= kMainBootValid;
        }
        // The backup has to be checked second: the code below takes its boot sector from region,
        // which holds what was read last.
        if (exFatCheckBootSectors(device, m_pLog, kBackupSector, region, sectorSize, &backupSum,
                                  &backupErase, m_pMemMgr) == api::kOk) {
            m_state |= kBackupBootValid;
        }
        const bool main = (m_state & kMainBootValid) != 0;
        const bool backup = (m_state & kBackupBootValid) != 0;
        if (main && backup) {
            // Both regions are consistent in themselves but describe different volumes. The main
            // one wins and the backup no longer counts as valid.
            if (mainSum != backupSum) {
                Trace(2, "Primary and Backup boot does not match");
                m_state &= ~kBackupBootValid;
            }
            m_bootEraseBlock = mainErase;
            r = api::kOk;
            break;
        }
        if (main) {
            Trace(2, "Backup boot is not consistent. Use Primary boot");
            m_bootEraseBlock = 0;
            r = api::kOk;
            break;
        }
        // Both regions failed at this sector size, so there is nothing left to choose from and r
        // still says not recognised.
        if (!backup) {
            Trace(2, "Primary and Backup are not consistent");
            break;
        }
        Trace(2, "Primary boot is not consistent. Use Backup boot");
        // The last region read is the backup's: its first sector is the
        // boot sector; the flags byte stays the main sector's.
        const uint8_t flags = boot->VolumeFlags;
        std::memcpy(sector0, region, sizeof(sector0));
        boot->VolumeFlags = flags;
        if (!exFatCheckBoot(boot, m_pLog)) {
            break;
        }
        // The backup agrees with the sector size used to find it, so its values are final.
        // Otherwise the loop starts again with the size now in sector0.
        if ((1u << boot->BytesPerSectorShift) == sectorSize) {
            m_bootEraseBlock = backupErase;
            r = api::kOk;
            break;
        }
        m_state &= ~(kMainBootValid | kBackupBootValid);
    }
    // The exits of the loop are all breaks, so this one call covers success and failure.
    m_pMemMgr->Free(region);
    if (r != api::kOk) {
        return r;
    }
    // A scratch buffer of one cluster is allocated from these shifts.
    if (uint32_t(boot->BytesPerSectorShift) + boot->SectorsPerClusterShift >
        kExFatMaxClusterShift) {
        return api::kErrNotRecognised;
    }

    // Has to precede the size comparison and both setup calls, which work on the members and not
    // on the boot sector.
    SaveBootInMembers(boot);
    TraceFatInfo(boot, m_deviceSize / deviceSector, deviceSector);
    if (m_deviceSize < m_volumeSize) {
        uint32_t fsHundredths = 0, devHundredths = 0;
        const uint64_t fsGb = FormatSizeGb(m_volumeSize, &fsHundredths);
        const uint64_t devGb = FormatSizeGb(m_deviceSize, &devHundredths);
        Trace(2, "Boot's size of Volume is greater then allowed in RWBlock!!");
        Trace(8,
              "RAW ExFat volume: Filesystem size %u.%02u Gb > volume size %u.%02u Gb. Mount in "
              "read-only",
              uint32_t(fsGb), fsHundredths, uint32_t(devGb), devHundredths);
        // Writes would go past the device's end.
        m_state |= kReadOnly;
    }
    uint32_t hundredths = 0;
    const uint64_t gb = FormatSizeGb(m_volumeSize, &hundredths);
    Trace(8, "Volume (%p) %04X-%04X is initiated as exFAT of size %u.%02u Gb%s, bias=%d min",
          static_cast<void*>(this), m_serial >> 16, m_serial & 0xFFFF, uint32_t(gb), hundredths,
          kExFatHint, m_pTime != nullptr ? m_pTime->GetBias() : 0);
    // Both calls rely on the shifts and offsets stored by SaveBootInMembers.
    SetupBlocks();
    SetupEraseBlock();
    return api::kOk;
}

// Turns the sector-based boot fields into the byte sizes used elsewhere. The order matters: the
// shift is stored first, since the volume size, sector size and cluster shift are computed from
// it.
void CFileSystemExFat::SaveBootInMembers(const exFATBoot* boot) {
    m_partitionOffset = boot->PartitionOffset;
    m_bytesPerSectorShift = boot->BytesPerSectorShift;
    m_volumeSize = boot->VolumeLength << m_bytesPerSectorShift;
    m_deviceSize = m_pDevice != nullptr ? m_pDevice->GetNumberOfBytes() : 0;
    m_sectorSize = 1u << m_bytesPerSectorShift;
    m_sectorsPerClusterShift = boot->SectorsPerClusterShift;
    // The shifts add up: 9 for 512-byte sectors plus 3 for 8 sectors per cluster gives 12, a
    // cluster of 4096 bytes.
    m_clusterShift = uint8_t(m_bytesPerSectorShift + m_sectorsPerClusterShift);
    m_numberOfFats = boot->NumberOfFats;
    m_percentInUse = boot->PercentInUse;
    m_clusterSize = 1u << m_clusterShift;
    m_fatOffset = boot->FatOffset;
    m_fatLength = boot->FatLength;
    m_clusterHeapOffset = boot->ClusterHeapOffset;
    m_clusterCount = boot->ClusterCount;
    m_rootCluster = boot->FirstClusterOfRootDirectory;
    m_serial = boot->VolumeSerialNumber;
    m_revisionMinor = boot->FileSystemRevisionMinor;
    m_revisionMajor = boot->FileSystemRevisionMajor;
    m_volumeFlags = boot->VolumeFlags;
    // Keeps "dirty when mounted" apart from the flag that MarkVolumeInUse sets, so that Destroy
    // does not declare such a volume clean.
    if ((m_volumeFlags & kExFatVolumeDirty) != 0) {
        m_state |= kDirty;
    }
}

// Writes the geometry to the log and changes nothing. It works from the boot sector passed in, and
// leaves at once when the trace level is off to save the formatting.
void CFileSystemExFat::TraceFatInfo(const exFATBoot* boot, uint64_t deviceSectors,
                                    uint32_t deviceSectorSize) {
    if (m_pLog == nullptr || !m_pLog->CanTrace(8)) {
        return;
    }
    Trace(8, "=== Parameters of exFAT->le ======");
    const uint8_t* n = boot->FileSystemName;
    bool printable = true;
    for (int i = 0; i < 8; ++i) {
        // One byte outside 0x20 to 0x7E, or a percent sign, is enough to have the whole name
        // logged in hex.
        printable = printable && n[i] >= 0x20 && n[i] <= 0x7E && n[i] != '%';
    }
    if (printable) {
        Trace(8, "Signature           : %c%c%c%c%c%c%c%c", n[0], n[1], n[2], n[3], n[4], n[5], n[6],
              n[7]);
    } else {
        Trace(8, "Signature           : 0x%02x%02x%02x%02x%02x%02x%02x%02x", n[0], n[1], n[2], n[3],
              n[4], n[5], n[6], n[7]);
    }
    const uint32_t spc = 1u << boot->SectorsPerClusterShift;
    Trace(8, "Bytes per sector    : 0x%x", 1u << boot->BytesPerSectorShift);
    // Multiplied in 64 bits before the division: 8 sectors of 512 bytes give 4096 / 1024 = 4K.
    Trace(8, "Sectors per cluster : 0x%x, %uK", spc,
          uint32_t((uint64_t(spc) << boot->BytesPerSectorShift) / 1024));
    // The FATs lie next to each other, so with an offset of 128 and a length of 64 the second
    // starts at sector 192. At most two are listed whatever the field says.
    for (uint32_t i = 0; i < boot->NumberOfFats && i < 2; ++i) {
        const uint64_t first = uint64_t(boot->FatOffset) + uint64_t(i) * boot->FatLength;
        Trace(8, "Fat%u                : [0x%x 0x%x)", i, uint32_t(first),
              uint32_t(first + boot->FatLength));
    }
    const uint64_t heapEnd = uint64_t(boot->ClusterHeapOffset) +
                             (uint64_t(boot->ClusterCount) << boot->SectorsPerClusterShift);
    Trace(8, "ClustersHeap        : [0x%x 0x%llx)", boot->ClusterHeapOffset,
          static_cast<unsigned long long>(heapEnd));
    Trace(8, "PartitionOffset     : 0x%llx",
          static_cast<unsigned long long>(boot->PartitionOffset));
    // The heap starts with cluster 2. With the heap at sector 4096, 8 sectors per cluster and the
    // root in cluster 5, the root is at 4096 + 3 * 8 = 4120.
    const uint64_t rootLsn =
        uint64_t(boot->ClusterHeapOffset) +
        ((uint64_t(boot->FirstClusterOfRootDirectory) - 2) << boot->SectorsPerClusterShift);
    Trace(8, "Root                : Lcn=0x%x, Lsn=0x%llx", boot->FirstClusterOfRootDirectory,
          static_cast<unsigned long long>(rootLsn));
    Trace(8, "FileSystemRevision  : %u.%02u", boot->FileSystemRevisionMajor,
          boot->FileSystemRevisionMinor);
    Trace(8, "Extended flags      : 0x%x", boot->VolumeFlags);
    Trace(8, "RWBlocks            : 0x%llx x 0x%x, %s, %s",
          static_cast<unsigned long long>(deviceSectors), deviceSectorSize, "",
          m_pDevice != nullptr && m_pDevice->IsReadOnly() ? "ro" : "rw");
    Trace(8, "Total sectors       : 0x%llx", static_cast<unsigned long long>(boot->VolumeLength));
    Trace(8, "Total clusters      : 0x%x", boot->ClusterCount);
    // Sectors behind the last whole cluster. The comparison keeps the unsigned subtraction from
    // wrapping when the heap ends past the volume.
    Trace(8, "Tail sectors        : 0x%llx",
          static_cast<unsigned long long>(
              boot->VolumeLength > heapEnd ? boot->VolumeLength - heapEnd : 0));
    Trace(8, "==================================");
}

// Computes byte positions of the FATs and the heap, then picks the largest block size, at most a
// cluster or 4096 bytes, on which both the FAT and the heap start evenly. SaveBootInMembers must
// have run.
void CFileSystemExFat::SetupBlocks() {
    m_fatStart = uint64_t(m_fatOffset) << m_bytesPerSectorShift;
    m_fatBytes = uint64_t(m_fatLength) << m_bytesPerSectorShift;
    m_fat2Start = m_fatStart + m_fatBytes;
    m_fatEnd = m_fatStart + uint64_t(m_numberOfFats) * m_fatBytes;
    const uint64_t heap = uint64_t(m_clusterHeapOffset) << m_bytesPerSectorShift;
    // Moved back by two clusters so that base + (n << m_clusterShift) is the position of cluster
    // n. With the heap at 2097152 and 32768-byte clusters the base is 2031616, and cluster 5 is at
    // 2195456. Should the heap start before two clusters, the unsigned wrap cancels out in that
    // sum.
    m_clusterBase = heap - (uint64_t(2) << m_clusterShift);
    uint32_t block = std::min<uint32_t>(m_clusterSize, 4096);
    // Keeps a block from being larger than the space in front of the FAT, though this step does
    // not go below a sector.
    while (block > m_sectorSize && block > m_fatStart) {
        block >>= 1;
    }
    while (block > 512 && m_fatStart % block != 0) {
        block >>= 1;
    }
    // Example: 512-byte sectors, 32768-byte clusters, FAT at 65536, heap at sector 4100, which is
    // byte 2099200. That leaves 2048 over 4096, so the block shrinks to 2048; then m_blockShift is
    // 11, with 4 sectors per block and 16 blocks per cluster.
    while (block > 512 && heap % block != 0) {
        block >>= 1;
    }
    if (block == 0) {
        block = 512;
    }
    m_blockSize = block;
    m_blockShift = 0;
    while ((1u << m_blockShift) < block) {
        ++m_blockShift;
    }
    // A block can be smaller than a sector: 2048 >> 12 is 0, and the maximum turns that into 1.
    m_sectorsPerBlock = std::max<uint32_t>(1, block >> m_bytesPerSectorShift);
    m_blocksPerCluster = m_clusterSize / block;
}

// Called after the boot region is read and again by ReInit. An erase block size from the boot
// region takes precedence over one already in m_eraseBlock; with neither, there is nothing to
// align to.
void CFileSystemExFat::SetupEraseBlock() {
    if (m_bootEraseBlock != 0) {
        m_eraseBlock = m_bootEraseBlock;
    }
    if (m_eraseBlock == 0) {
        return;
    }
    // Erase blocks are counted from the start of the medium, so the partition's own offset is
    // added. With the partition at sector 2048 and the heap at 4096 the heap is at 3 MiB: aligned
    // for 1 MiB erase blocks, not for 4 MiB.
    const uint64_t heap = (m_partitionOffset + m_clusterHeapOffset) << m_bytesPerSectorShift;
    if (heap % m_eraseBlock != 0) {
        Trace(2, "Heap offset %llx is not erase block %x aligned!\n",
              static_cast<unsigned long long>(heap), m_eraseBlock);
        // All three values are cleared together, so a later call from ReInit finds no erase block
        // and returns early instead of repeating the message.
        m_eraseBlock = 0;
        m_bootEraseBlock = 0;
        m_clustersPerEraseBlock = 0;
        return;
    }
    // Rounded up, so an erase block smaller than a cluster still counts as one cluster; 1 MiB with
    // 32 KiB clusters gives 32.
    m_clustersPerEraseBlock = Ceil(m_eraseBlock, m_clusterSize);
}

// Follows the table's FAT chain, unpacking and summing it cluster by cluster into m_upcase.
// Length, chain and checksum must all agree. With fallBack set, an error found after the
// allocation is answered by the built-in table and kOk.
Result CFileSystemExFat::LoadUpCase(const exFatDirEntry* entry, bool fallBack) {
    if (m_upcase == nullptr) {
        m_upcase = static_cast<uint16_t*>(m_pMemMgr->Malloc(65536 * sizeof(uint16_t), 0));
        if (m_upcase == nullptr) {
            return api::kErrNoMemory;
        }
    }
    Result r = api::kOk;
    const uint64_t length = entry->upcase.DataLength;
    uint64_t left = length;
    uint32_t cluster = entry->upcase.FirstCluster;
    uint32_t sum = 0;
    // pending and position carry the unpacking state from one cluster to the next, because the
    // compressed form can be split at a cluster boundary.
    bool pending = false;
    uint32_t position = 0;
    // No valid table is longer than the uncompressed one.
    if (length >= 0x100000000ull || length > kUpCaseBytesMax || length == 0 ||
        m_clusterBuffer == nullptr) {
        Trace(2, "Invalid UpCase fat chain");
        r = api::kErrInconsistent;
    }
    while (r == api::kOk && left > 0) {
        // Covers the first cluster from the entry as well as the links read from the FAT, before
        // either is turned into a device position.
        if (!IsValidCluster(cluster)) {
            Trace(2, "Invalid UpCase fat chain");
            r = api::kErrInconsistent;
            break;
        }
        r = m_pDevice->ReadBytes(ClusterOffset(cluster), m_clusterBuffer, m_clusterSize, 0);
        if (r != api::kOk) {
            break;
        }
        // The last cluster is used in part: a table of 5836 bytes in 4096-byte clusters is taken
        // as 4096 and then 1740 bytes.
        const uint32_t bytes = uint32_t(std::min<uint64_t>(m_clusterSize, left));
        // The table is made of 16-bit units, so an odd number of bytes cannot be a valid piece.
        if ((bytes & 1) != 0 || !UnPackUpCase(reinterpret_cast<const uint16_t*>(m_clusterBuffer),
                                              bytes, &pending, m_upcase, &position, m_pLog)) {
            Trace(2, "Invalid UpCase table (1)");
            r = api::kErrInconsistent;
            break;
        }
        // The former sum is the start value, so the result is that of the whole table. It runs
        // over the bytes as stored, not the unpacked units, and leaves out the unused rest of the
        // last cluster.
        sum = ExFatCheckSum32(m_clusterBuffer, bytes, sum);
        left -= bytes;
        // Stops before the FAT is read, so the link of the last cluster does not matter.
        if (left == 0) {
            break;
        }
        uint32_t next = 0;
        r = GetFAT(cluster, &next, nullptr);
        if (r != api::kOk) {
            break;
        }
        // The chain ends although bytes are still expected; left is then not zero and the check
        // behind the loop reports it.
        if (next > kExFatFatBad) {
            break;
        }
        cluster = next;
    }
    if (r == api::kOk && left != 0) {
        Trace(2, "Invalid UpCase fat chain");
        r = api::kErrInconsistent;
    }
    if (r == api::kOk && sum != entry->upcase.TableChecksum) {
        Trace(16, "CheckSum failed for UpCase table (%x!=%x)", entry->upcase.TableChecksum, sum);
        r = api::kErrInconsistent;
    }
    // The built-in table replaces whatever part of the stored one was already unpacked. Read
    // errors are covered too, not just a bad table.
    if (r != api::kOk && fallBack) {
        CreateUpCaseVista(m_upcase);
        return api::kOk;
    }
    // Damage on the disk is recorded in the volume, while a failed device read is merely returned.
    if (r == api::kErrInconsistent) {
        MarkFsError();
    }
    return r;
}

// Adjusts a volume to changed device or mount settings without reading the boot region again. It
// keeps the geometry and re-evaluates whether writing is allowed.
Result CFileSystemExFat::ReInit(uint64_t flags, uint64_t* status) {
    if (status != nullptr) {
        *status = 0;
    }
    if (m_pDevice != nullptr && m_pDevice->IsReadOnly()) {
        m_state |= kReadOnly;
    } else if (m_deviceSize >= m_volumeSize) {
        // A device smaller than the volume stays read-only.
        m_state &= ~kReadOnly;
    }
    m_mountFlags = flags;
    SetupEraseBlock();
    return api::kOk;
}

// ---- flushing and the boot region -------------------------------------------

Result CFileSystemExFat::Flush(bool) {
    // Nothing to write is a success, so a caller can flush without asking about the volume's state
    // first.
    if ((m_state & kMounted) == 0 || IsReadOnly() || m_pDevice->IsReadOnly()) {
        return api::kOk;
    }
    Result r = FlushFlags(true);
    if (r != api::kOk) {
        return r;
    }
    // Comes after FlushFlags: the volume's caches have to reach the device before the device is
    // told to empty its own.
    r = m_pDevice->Flush(kExFatWriteThrough);
    return r != api::kOk ? LogErr(m_pLog, r, __LINE__) : r;
}

// Writes out cached metadata in a fixed order: the base class first, then the changed directories
// when close is set, the bitmap, and the FAT cache last. The device's own cache is left to the
// caller.
Result CFileSystemExFat::FlushFlags(bool close) {
    Result r = CFileSystem::Flush(false);
    if (r != api::kOk) {
        return LogErr(m_pLog, r, __LINE__);
    }
    if (close) {
        // Set for the time the dirty list is being emptied and cleared again before an error is
        // returned.
        m_state |= kClosingDirty;
        while (!m_dirtyList.Empty()) {
            FsListNode* node = m_dirtyList.next;
            CFSObject* object = node->owner;
            Result one = api::kOk;
            if (object != nullptr && object->IsDir()) {
                one = static_cast<CDirExFat*>(object)->FlushBlocks();
            }
            // FlushBlocks may have taken the node off the list already. If it is still in front it
            // is removed here, even after an error, as otherwise the loop would meet it forever.
            if (!m_dirtyList.Empty() && m_dirtyList.next == node) {
                node->Unlink();
            }
            // Keeps the first error but goes on, so one bad directory does not hold back the
            // others.
            if (one != api::kOk && r == api::kOk) {
                r = one;
            }
        }
        m_state &= ~kClosingDirty;
        if (r != api::kOk) {
            return LogErr(m_pLog, r, __LINE__);
        }
    }
    // Reached when the directories went out without an error; a failure above leaves the bitmap
    // dirty for a later flush.
    if (m_bitmap != nullptr && m_bitmap->IsDirty()) {
        r = Result(m_bitmap->Write(&kBitmapOps, this));
        if (r != api::kOk) {
            return LogErr(m_pLog, r, __LINE__);
        }
    }
    const Result fat = FlushTree(&m_fatCache, true);
    if (fat != api::kOk) {
        LogErr(m_pLog, fat, __LINE__);
    }
    m_metaChanged = false;
    return api::kOk;
}

// Brings the flags byte of the main boot sector up to m_volumeFlags. A single sector is enough
// because exFAT leaves VolumeFlags out of the boot checksum, so the checksum sector stays correct.
Result CFileSystemExFat::UpdateBootFlags() {
    alignas(8) uint8_t sector[4096];
    const uint32_t size = m_sectorSize;
    if (size > sizeof(sector) || size < 512) {
        return LogErr(m_pLog, api::kErrInvalid, __LINE__);
    }
    // When the main region was found bad, the backup's first sector is the source, but the write
    // further down still goes to sector 0.
    const uint64_t from = (m_state & kMainBootValid) != 0 ? 0 : uint64_t(kBackupSector) * size;
    Result r = m_pDevice->ReadBytes(from, sector, size, 0);
    if (r != api::kOk) {
        return LogErr(m_pLog, r, __LINE__);
    }
    auto* boot = reinterpret_cast<exFATBoot*>(sector);
    // Looks at the sector as it is now, so the bytes are patched just when the foreign signature
    // is really there.
    const bool signature =
        (m_state & kSignatureRepaired) != 0 && std::memcmp(sector, "RRaA", 4) == 0;
    // The write is saved when the main sector is the source, already carries the flags and needs
    // no signature repair.
    if (boot->VolumeFlags == m_volumeFlags && from == 0 && !signature) {
        return api::kOk;
    }
    boot->VolumeFlags = m_volumeFlags;
    if (signature) {
        // The jump and the name's first byte, outside the checksum.
        static const uint8_t kJump[4] = {0xEB, 0x76, 0x90, 0x45};
        std::memcpy(sector, kJump, 4);
    }
    if (IsReadOnly() || m_pDevice->IsReadOnly()) {
        m_state |= kMainBootValid;
        return api::kOk;
    }
    // Offset 0 lies below the write guard's limit, so this write does not lead back into
    // MarkVolumeInUse.
    r = m_pDevice->WriteBytes(0, sector, size, kExFatWriteThrough);
    if (r != api::kOk) {
        return LogErr(m_pLog, r, __LINE__);
    }
    m_state |= kMainBootValid;
    return api::kOk;
}

// Rewrites the whole main region from the members, including the checksum sector. Needed for
// fields such as the serial number, which the checksum covers; for the flags alone UpdateBootFlags
// is enough.
Result CFileSystemExFat::UpdateBoot() {
    const uint32_t size = m_sectorSize;
    if (size < 512 || size > 4096) {
        return LogErr(m_pLog, api::kErrInvalid, __LINE__);
    }
    const uint32_t bytes = kExFatBootSectors * size;
    auto* region = static_cast<uint8_t*>(m_pMemMgr->Malloc(bytes, 0));
    if (region == nullptr) {
        return LogErr(m_pLog, api::kErrNoMemory, __LINE__);
    }
    // Without a valid main region the backup is the base, and writing it to offset 0 rebuilds the
    // main one.
    const uint64_t from = (m_state & kMainBootValid) != 0 ? 0 : uint64_t(kBackupSector) * size;
    Result r = m_pDevice->ReadBytes(from, region, bytes, 0);
    if (r != api::kOk) {
        m_pMemMgr->Free(region);
        return LogErr(m_pLog, r, __LINE__);
    }
    auto* boot = reinterpret_cast<exFATBoot*>(region);
    // A copy for the comparison further down, which lets an unchanged region go unwritten.
    const exFATBoot before = *boot;
    uint8_t percent = 0;
    if (m_bitmap != nullptr && m_clusterCount != 0) {
        // Rounded down: 250 of 1000 clusters in use give 25, and 999 give 99.
        percent = uint8_t(m_bitmap->GetOnes() * 100 / m_clusterCount);
    }
    boot->PercentInUse = percent;
    boot->PartitionOffset = m_partitionOffset;
    boot->VolumeLength = m_volumeSize >> m_bytesPerSectorShift;
    boot->VolumeFlags = m_volumeFlags;
    boot->VolumeSerialNumber = m_serial;
    // A region taken from the backup has to be written even when no field differs, because it is
    // the main one that needs it.
    bool changed = std::memcmp(&before, boot, sizeof(before)) != 0 || from != 0;
    // Computed after the fields are set, over the first 11 sectors. The twelfth is filled with
    // copies of the 32-bit sum, 128 of them in a 512-byte sector.
    const uint32_t sum = ExFatCheckSumBoot(region, 11 * size);
    auto* sums = reinterpret_cast<uint32_t*>(region + 11 * size);
    for (uint32_t i = 0; i < size / 4; ++i) {
        if (sums[i] != sum) {
            sums[i] = sum;
            changed = true;
        }
    }
    if (changed && !IsReadOnly() && !m_pDevice->IsReadOnly()) {
        r = m_pDevice->WriteBytes(0, region, bytes, kExFatWriteThrough);
    }
    if (changed && r == api::kOk) {
        m_state |= kMainBootValid;
    }
    m_pMemMgr->Free(region);
    return r != api::kOk ? LogErr(m_pLog, r, __LINE__) : r;
}

// ---- volume information -----------------------------------------------------

Result CFileSystemExFat::GetVolumeInfo(uint64_t* freeClusters, uint64_t* totalClusters,
                                       uint32_t* bytesPerCluster, void* serial, uint32_t serialSize,
                                       uint32_t* serialLength, uint8_t labelKind, void* label,
                                       uint32_t labelSize, VolumeState* state,
                                       uint32_t* bytesPerSector) {
    // Each output pointer may be null and is then skipped. The numbers come from memory; a label
    // request is the part that goes to the root directory. Without a bitmap the free count is 0.
    if (freeClusters != nullptr) {
        *freeClusters = m_bitmap != nullptr ? m_bitmap->GetZeros() : 0;
    }
    if (totalClusters != nullptr) {
        *totalClusters = m_clusterCount;
    }
    if (bytesPerCluster != nullptr) {
        *bytesPerCluster = m_clusterSize;
    }
    if (bytesPerSector != nullptr) {
        *bytesPerSector = m_sectorSize;
    }
    if (serial != nullptr) {
        // Returns before label and state are filled in, while the counts and sizes above have been
        // set by then.
        if (serialSize < 4) {
            return api::kErrBufferTooSmall;
        }
        std::memcpy(serial, &m_serial, 4);
        if (serialLength != nullptr) {
            *serialLength = 4;
        }
    } else if (serialLength != nullptr) {
        *serialLength = 4;
    }
    if (label != nullptr && labelSize != 0) {
        // One unit more than is copied, so the text stays terminated at full length.
        uint16_t units[kExFatMaxLabelRead + 1] = {};
        uint32_t count = 0;
        // Without a label entry count stays 0 and the caller gets an empty string instead of an
        // error.
        if (m_labelOffset != 0xFFFFFFFF && m_root != nullptr) {
            exFatDirEntry* entry = nullptr;
            uint32_t left = 0;
            exFatBuf* header = nullptr;
            const Result r = m_root->GetEntryByOff(m_labelOffset, &entry, &left, &header);
            if (r != api::kOk) {
                return LogErr(m_pLog, r, __LINE__);
            }
            count = std::min<uint32_t>(entry->label.CharacterCount, kExFatMaxLabelRead);
            std::memcpy(units, entry->label.VolumeLabel, count * 2);
            // A label that starts with a zero unit counts as empty, whatever its stored length
            // says.
            if (count != 0 && units[0] == 0) {
                count = 0;
            }
        }
        // For UTF-8 labelSize counts bytes; in the other branch it counts 16-bit units.
        if (labelKind == api::kStrUtf8) {
            auto* text = static_cast<char*>(label);
            uint64_t length = 0;
            text[0] = 0;
            if (count != 0 && m_pStrMan != nullptr &&
                m_pStrMan->Convert(api::kStrUtf16, units, count, api::kStrUtf8, text, labelSize - 1,
                                   &length) == 0) {
                text[std::min<uint64_t>(length, labelSize - 1)] = 0;
            }
            // Holds for each outcome of the conversion, including a failed one: the last byte of
            // the buffer is a terminator.
            text[labelSize - 1] = 0;
        } else {
            auto* out = static_cast<uint16_t*>(label);
            // One unit is kept for the terminator: a labelSize of 8 takes at most 7 units.
            const uint32_t n = std::min(count, labelSize - 1);
            std::memcpy(out, units, n * 2);
            out[n] = 0;
        }
    }
    // A boot sector whose signature was repaired in memory counts as dirty too, even with the flag
    // clear.
    if (state != nullptr) {
        *state = (m_state & kSignatureRepaired) != 0 || (m_volumeFlags & kExFatVolumeDirty) != 0
                     ? kVolumeDirty
                     : kVolumeClean;
    }
    return api::kOk;
}

Result CFileSystemExFat::SetVolumeInfo(const void* serial, uint32_t serialLength, uint8_t labelKind,
                                       const void* label, VolumeState state) {
    Trace(16, "SetVolumeInfo: %s, %s, %s", serial != nullptr ? "serial" : "",
          label != nullptr ? "label" : "",
          state == kVolumeDirty ? "dirty" : (state == kVolumeClean ? "clean" : ""));
    // The refusals come first, so a call that is turned down leaves serial, label and flags as
    // they were.
    if ((m_state & kMounted) == 0) {
        return LogErr(m_pLog, api::kErrInvalid, __LINE__);
    }
    if (IsReadOnly() || m_pDevice->IsReadOnly()) {
        return api::kErrReadOnly;
    }
    if (serial != nullptr && serialLength < 4) {
        return api::kErrInvalid;
    }
    if (serial != nullptr) {
        std::memcpy(&m_serial, serial, 4);
    }
    if (label != nullptr) {
        uint16_t units[kExFatMaxLabelRead] = {};
        uint32_t count = 0;
        if (labelKind == api::kStrUtf16 || labelKind == api::kStrUtf16Alt) {
            const auto* in = static_cast<const uint16_t*>(label);
            // Stops at a zero unit or at the limit, so a text without a terminator is read no
            // further than kExFatMaxLabelRead units.
            while (count < kExFatMaxLabelRead && in[count] != 0) {
                units[count] = in[count];
                ++count;
            }
        } else if (labelKind == api::kStrUtf8 || labelKind == api::kStrLocale ||
                   labelKind == api::kStrLocale2) {
            const auto* in = static_cast<const char*>(label);
            uint32_t bytes = 0;
            // At most 60 bytes are taken. UTF-8 gives no more UTF-16 units than it has bytes, so
            // the 64 units of wide are enough for it.
            while (bytes < 60 && in[bytes] != 0) {
                ++bytes;
            }
            uint16_t wide[64] = {};
            uint64_t length = 0;
            if (bytes != 0 && m_pStrMan != nullptr &&
                m_pStrMan->Convert(labelKind, in, bytes, api::kStrUtf16, wide, 64, &length) == 0) {
                count = uint32_t(std::min<uint64_t>(length, kExFatMaxLabelRead));
                std::memcpy(units, wide, count * 2);
            }
        }
        // What other implementations can read back.
        count = std::min(count, kExFatMaxLabelWrite);
        Result r = api::kOk;
        // A first label needs an entry of its own in the root. An empty label on a volume without
        // one needs nothing, and both blocks are skipped.
        if (count != 0 && m_labelOffset == 0xFFFFFFFF) {
            uint32_t offset = 0;
            r = m_root->LookForFreeEntries(1, &offset);
            if (r != api::kOk) {
                return LogErr(m_pLog, r, __LINE__);
            }
            // Claims the entry before it is filled, and only then is its offset stored for later
            // calls.
            m_root->MarkEntriesAsUsed(1, offset);
            m_labelOffset = offset;
        }
        if (m_labelOffset != 0xFFFFFFFF) {
            exFatDirEntry* entry = nullptr;
            uint32_t left = 0;
            exFatBuf* header = nullptr;
            r = m_root->GetEntryByOff(m_labelOffset, &entry, &left, &header);
            if (r != api::kOk) {
                return LogErr(m_pLog, r, __LINE__);
            }
            if (count != 0) {
                // The entry may hold an old label or some other leftover, so it is cleared in full
                // before the new length and text go in.
                std::memset(entry, 0, sizeof(*entry));
                entry->EntryType = kExFatEntryLabel;
                entry->label.CharacterCount = uint8_t(count);
                std::memcpy(entry->label.VolumeLabel, units, count * 2);
            } else {
                // An empty label removes the entry by clearing its in-use bit. The offset is
                // dropped with it, so a later label asks for a free entry again.
                entry->EntryType &= uint8_t(~kExFatEntryInUse);
                m_labelOffset = 0xFFFFFFFF;
            }
            // The change is in the cached block so far. The dirty block and the root's place in
            // the dirty list are what make FlushFlags write it.
            eBufSetDirty(header);
            AddDirty(&m_root->Name());
            m_metaChanged = true;
        }
    }
    const uint8_t flagsBefore = m_volumeFlags;
    // Sets kDirty along with the flag, which keeps Destroy from clearing it at the close.
    if (state == kVolumeDirty) {
        m_volumeFlags |= kExFatVolumeDirty;
        m_state |= kDirty;
    } else if (state == kVolumeClean) {
        m_volumeFlags &= uint8_t(~kExFatVolumeDirty);
        m_state &= ~(kDirty | kSignatureRepaired);
    }
    const bool stateChanged = m_volumeFlags != flagsBefore;
    if (serial != nullptr || stateChanged) {
        // Cached metadata goes out before the boot sector takes on the new serial or state.
        Result r = Flush(false);
        if (r != api::kOk) {
            return LogErr(m_pLog, r, __LINE__);
        }
        // The serial is under the boot checksum: both regions are rewritten
        // so that they keep matching.
        r = serial != nullptr ? UpdateBoot() : UpdateBootFlags();
        // The backup is copied from the main region on the disk, so it is left alone when writing
        // the main one failed.
        if (r == api::kOk && serial != nullptr) {
            r = CopyBootToBackup();
        }
        if (r != api::kOk) {
            return LogErr(m_pLog, r, __LINE__);
        }
    } else if (label != nullptr) {
        const Result r = Flush(false);
        if (r != api::kOk) {
            return LogErr(m_pLog, r, __LINE__);
        }
    }
    return api::kOk;
}

// Copies the main region as it stands on the device, not from the members, so UpdateBoot must have
// succeeded before. The copy includes the checksum sector and therefore needs no new sum.
Result CFileSystemExFat::CopyBootToBackup() {
    const uint32_t bytes = kExFatBootSectors * m_sectorSize;
    auto* region = static_cast<uint8_t*>(m_pMemMgr->Malloc(bytes, 0));
    if (region == nullptr) {
        return api::kErrNoMemory;
    }
    Result r = m_pDevice->ReadBytes(0, region, bytes, 0);
    if (r == api::kOk) {
        // Ends within the first 24 sectors, below the point where the write guard would mark the
        // volume as in use.
        r = m_pDevice->WriteBytes(uint64_t(kBackupSector) * m_sectorSize, region, bytes,
                                  kExFatWriteThrough);
    }
    if (r == api::kOk) {
        m_state |= kBackupBootValid;
    }
    m_pMemMgr->Free(region);
    return r;
}

// The name follows from the number of FATs alone.
const char* CFileSystemExFat::GetFsName() const {
    return m_numberOfFats < 2 ? "exFAT" : "TexFAT";
}

// ---- the open-object registry -----------------------------------------------

Result CFileSystemExFat::OpenByID(uint64_t id, CFSObject** out, bool) {
    if (out == nullptr) {
        return api::kErrInvalid;
    }
    *out = nullptr;
    // Looks among the registered objects and does not search the disk, so an id without a live
    // object gives kErrNotFound. The open count is not raised here.
    exFatNamePos* name = FindNameById(uint32_t(id));
    if (name == nullptr || name->object == nullptr) {
        return api::kErrNotFound;
    }
    *out = name->object;
    return api::kOk;
}

// Hands out ids upwards from the last one, skipping 0 and 0xFFFFFFFF. Until the counter has
// wrapped, a larger id cannot be taken and no lookup is needed; afterwards each candidate is
// looked up in the id tree.
uint32_t CFileSystemExFat::GetNextId() {
    uint32_t id = m_lastId;
    // The counter is 64 bits wide because a 32-bit one could not exceed 0xFFFFFFFF and the loop
    // would have no end.
    for (uint64_t tries = 0; tries <= 0xFFFFFFFFull; ++tries) {
        ++id;
        if (id == 0 || id == 0xFFFFFFFF) {
            continue;
        }
        if ((m_state & kIdsWrapped) == 0) {
            // After 0xFFFFFFFE the two reserved values are skipped and id becomes 1. That is not
            // above m_lastId, so the wrap is recorded and 1 has to pass the lookup.
            if (id > m_lastId) {
                break;
            }
            m_state |= kIdsWrapped;
            Trace(8, "Id32 overlapped!");
        }
        if (FindNameById(id) == nullptr) {
            break;
        }
    }
    m_lastId = id;
    return id;
}

// A plain descent in the tree ordered by id. The tree node is embedded in the name, so the name's
// address is the node's address minus the member's offset.
exFatNamePos* CFileSystemExFat::FindNameById(uint32_t id) {
    rb_node* node = m_idTree;
    while (node != nullptr) {
        auto* name = reinterpret_cast<exFatNamePos*>(reinterpret_cast<uint8_t*>(node) -
                                                     offsetof(exFatNamePos, idNode));
        if (id < name->id) {
            node = node->rb_left;
        } else if (id > name->id) {
            node = node->rb_right;
        } else {
            return name;
        }
    }
    return nullptr;
}

// The same descent in the tree ordered by position. The offset subtracted has to be that of
// posNode, as one name carries a node for each tree.
exFatNamePos* CFileSystemExFat::FindNameByPos(uint64_t pos) {
    rb_node* node = m_posTree;
    while (node != nullptr) {
        auto* name = reinterpret_cast<exFatNamePos*>(reinterpret_cast<uint8_t*>(node) -
                                                     offsetof(exFatNamePos, posNode));
        if (pos < name->pos) {
            node = node->rb_left;
        } else if (pos > name->pos) {
            node = node->rb_right;
        } else {
            return name;
        }
    }
    return nullptr;
}

// Finds the object registered for a position and checks its type: kind 0 asks for a file, a
// positive kind for a directory, and a negative one accepts both. A mismatch gives null, which
// protects callers that cast the result.
CFSObject* CFileSystemExFat::FindFcbByPos(uint64_t pos, int kind) {
    exFatNamePos* name = FindNameByPos(pos);
    if (name == nullptr || name->object == nullptr) {
        return nullptr;
    }
    if (kind == 0 && name->isDir) {
        Trace(2, "Found dir r=%x,%p instead of file", name->id, static_cast<void*>(name->object));
        return nullptr;
    }
    if (kind > 0 && !name->isDir) {
        Trace(2, "Found file r=%x,%p instead of dir", name->id, static_cast<void*>(name->object));
        return nullptr;
    }
    return name->object;
}

namespace {

// Climbs to the topmost parent and compares it with the root, so a node that is not linked into
// this tree is recognised by ending elsewhere.
bool InTree(const rb_node* node, const rb_node* root) {
    if (root == nullptr) {
        return false;
    }
    while (node->parent() != nullptr) {
        node = node->parent();
    }
    return node == root;
}

}  // namespace

// Registers a name in both trees. The two insertions are independent: a position that is already
// taken leaves the earlier name there, and the new one is still entered under its id.
void CFileSystemExFat::InsertName(exFatNamePos* name) {
    {
        rb_node** slot = &m_posTree;
        rb_node* parent = nullptr;
        bool found = false;
        while (*slot != nullptr) {
            auto* other = reinterpret_cast<exFatNamePos*>(reinterpret_cast<uint8_t*>(*slot) -
                                                          offsetof(exFatNamePos, posNode));
            // Parent and slot are tracked together: the slot is the empty link where the node will
            // hang, and link needs both before the tree is rebalanced.
            parent = *slot;
            if (name->pos < other->pos) {
                slot = &(*slot)->rb_left;
            } else if (name->pos > other->pos) {
                slot = &(*slot)->rb_right;
            } else {
                found = true;
                break;
            }
        }
        if (!found) {
            name->posNode.link(parent, slot);
            name->posNode.insert_color(&m_posTree);
        }
    }
    rb_node** slot = &m_idTree;
    rb_node* parent = nullptr;
    while (*slot != nullptr) {
        auto* other = reinterpret_cast<exFatNamePos*>(reinterpret_cast<uint8_t*>(*slot) -
                                                      offsetof(exFatNamePos, idNode));
        parent = *slot;
        if (name->id < other->id) {
            slot = &(*slot)->rb_left;
        } else if (name->id > other->id) {
            slot = &(*slot)->rb_right;
        } else {
            // The id is already present, so the earlier name keeps its place and this one stays
            // out of the id tree.
            return;
        }
    }
    name->idNode.link(parent, slot);
    name->idNode.insert_color(&m_idTree);
}

void CFileSystemExFat::RemoveName(exFatNamePos* name) {
    // Only the node that is in the tree under its key is taken out.
    if (FindNameByPos(name->pos) == name && InTree(&name->posNode, m_posTree)) {
        // The identity check matters because InsertName may have left this name out in favour of
        // another with the same key; removing by key alone would take out the wrong one. The node
        // is then marked as detached, so that it no longer counts as linked.
        name->posNode.remove(&m_posTree);
        name->posNode.set_detached();
    }
    if (FindNameById(name->id) == name && InTree(&name->idNode, m_idTree)) {
        name->idNode.remove(&m_idTree);
        name->idNode.set_detached();
    }
    // Also takes the name off the dirty list, so FlushFlags does not come across a name that is
    // gone.
    RemoveDirty(name);
}

void CFileSystemExFat::AddDirty(exFatNamePos* name) {
    FsListNode* node = &name->list;
    // Null and a pointer to itself both mean that the node is not in the list.
    if (node->next != nullptr && node->next != node) {
        return;  // already listed: the order is that of the first change
    }
    // The object is noted when the node is listed. FlushFlags works from this owner and skips the
    // flush when it is null.
    node->owner = name->object;
    // Linking in front of the sentinel appends at the tail, and FlushFlags starts at the head. The
    // node's own links are set first, while m_dirtyList.prev still names the old tail.
    node->prev = m_dirtyList.prev;
    node->next = &m_dirtyList;
    m_dirtyList.prev->next = node;
    m_dirtyList.prev = node;
}

void CFileSystemExFat::RemoveDirty(exFatNamePos* name) {
    FsListNode* node = &name->list;
    // Makes the call harmless for a name that was not dirty, which lets RemoveName call it without
    // asking.
    if (node->next == nullptr || node->next == node) {
        return;
    }
    node->Unlink();
}

// ---- close ------------------------------------------------------------------

void CFileSystemExFat::Destroy() {
    // Closing runs in a fixed order: the root and its objects, the flush, the clean flag, objects
    // left behind, the volume's memory and finally the object itself. The pointer is invalid after
    // this call.
    const bool mounted = (m_state & kMounted) != 0;
    if (GetRoot() != nullptr) {
        CloseAll();
    } else if (m_root != nullptr) {
        m_root->Destroy();  // a mount that failed after the root was made
    }
    // The root was released in either branch above, so the pointer is dropped before the flush
    // runs.
    m_root = nullptr;
    if (mounted) {
        Flush(false);
        // VolumeDirty set by the first write ends with a clean close unless
        // the volume was marked dirty (damage found, dirty at mount, or
        // asked for).
        if (m_inUseMarked && (m_volumeFlags & kExFatVolumeDirty) != 0 && (m_state & kDirty) == 0 &&
            !IsReadOnly() && !m_pDevice->IsReadOnly()) {
            // Cleared after the flush, so the disk is not called clean before the cached changes
            // were sent.
            m_volumeFlags &= uint8_t(~kExFatVolumeDirty);
            if (UpdateBootFlags() == api::kOk) {
                m_pDevice->Flush(kExFatWriteThrough);
            }
        }
    }
    // Objects still registered were lost by their owners.
    while (m_posTree != nullptr) {
        // Works from the smallest position up and starts afresh each round, because destroying an
        // object can change the tree.
        rb_node* node = rb_node::first(m_posTree);
        auto* name = reinterpret_cast<exFatNamePos*>(reinterpret_cast<uint8_t*>(node) -
                                                     offsetof(exFatNamePos, posNode));
        CFSObject* object = name->object;
        // A name without an object has nothing to close and just leaves the trees.
        if (object == nullptr) {
            RemoveName(name);
            continue;
        }
        const bool deleted = object->IsDir() ? static_cast<CDirExFat*>(object)->m_deleted != nullptr
                                             : static_cast<CFileExFat*>(object)->IsDeleted();
        if (object->GetOpenCount() != 0) {
            Trace(32,
                  object->IsDir() ? "Close lost%s dir %p, r=%x, rf=%d"
                                  : "Close lost%s file %p, r=%x, rf=%d",
                  deleted ? "(deleted)" : "", static_cast<void*>(object), name->id,
                  object->GetOpenCount());
        }
        object->Detach();
        object->Destroy();
        // Each round has to take a node out, or the loop would not end. If the same node is still
        // first, the name is removed here.
        if (m_posTree != nullptr && rb_node::first(m_posTree) == node) {
            RemoveName(name);  // the object did not leave the tree itself
        }
    }
    // Comes after the last object is destroyed, as it frees the caches and buffers of the volume
    // they belong to.
    ReleaseVolumeMemory();
    delete this;
}

// Everything the close sequence did not free.
void CFileSystemExFat::ReleaseVolumeMemory() {
    if (m_bitmap != nullptr) {
        m_bitmap->Destroy();
        m_bitmap = nullptr;
    }
    if (m_bitmapRuns != nullptr) {
        // Built in place by Init, so destructor and free are separate steps.
        m_bitmapRuns->~CRunMapperT<uint32_t>();
        m_pMemMgr->Free(m_bitmapRuns);
        m_bitmapRuns = nullptr;
    }
    FreeTree(&m_fatCache, &m_spare);
    // kMounted is still set at this point for a volume that was mounted; it is cleared further
    // down, after the last trace that depends on it.
    if ((m_state & kMounted) != 0) {
        Trace(8, "Trees stat:");
        Trace(32, "max=%zu, hit=%zu", m_fatCache.max, m_fatCache.hits);
        Trace(32, "max=%zu, hit=%zu", size_t{0}, size_t{0});
    }
    if (m_clusterBuffer != nullptr) {
        m_pMemMgr->Free(m_clusterBuffer);
        m_clusterBuffer = nullptr;
    }
    if (m_smallBuffer != nullptr) {
        m_pMemMgr->Free(m_smallBuffer);
        m_smallBuffer = nullptr;
    }
    if (m_upcase != nullptr) {
        m_pMemMgr->Free(m_upcase);
        m_upcase = nullptr;
    }
    if ((m_state & kMounted) != 0) {
        Trace(4, "exFat %p is closed", static_cast<void*>(this));
    }
    m_state &= ~kMounted;
    if (m_writeGuard != nullptr) {
        // The caller's device is put back before the guard goes away, so m_pDevice does not point
        // into freed memory.
        m_pDevice = m_writeGuard->GetInner();
        m_writeGuard->~CWriteGuard();
        m_pMemMgr->Free(m_writeGuard);
        m_writeGuard = nullptr;
    }
}

// Formats into a fixed buffer when the log wants this mask; text beyond 511 characters is cut off.
void CFileSystemExFat::Trace(uint32_t mask, const char* format, ...) const {
    if (m_pLog == nullptr || !m_pLog->CanTrace(mask)) {
        return;
    }
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    // Passed through "%s", so a percent sign in the finished text, for example from a volume
    // label, is not read as a format again.
    m_pLog->Trace(mask, 0, "%s", text);
}

// ---- the metadata bitmap ----------------------------------------------------

Result CFileSystemExFat::GetVolumeMetaBitmap(api::IDeviceRWBlock* device, api::IMessage* sink,
                                             uint8_t** bitmap, uint64_t* bits,
                                             uint32_t* clusterShift, uint64_t* errors) {
    // The device is used directly, without the write guard, and the volume is put into the
    // read-only state instead. kMounted stays clear, so the later Destroy skips flushing and the
    // boot flags.
    m_pDevice = device;
    m_state |= kReadOnly | kQuiet;
    Result r = InitFromBoot();
    if (r != api::kOk) {
        return r;
    }
    const uint32_t spc = 1u << m_sectorsPerClusterShift;
    // The result counts clusters from the start of the volume, so the heap has to begin on a
    // cluster boundary. With 64 sectors per cluster, sector 4096 fits and sector 4100 does not.
    if (m_clusterHeapOffset % spc != 0) {
        if (sink != nullptr) {
            sink->PutMessage(1, "Clusters heap offset 0x%x is not cluster aligned.",
                             m_clusterHeapOffset);
        }
        return api::kErrNotSupported;
    }
    if (m_upcase == nullptr) {
        m_upcase = static_cast<uint16_t*>(m_pMemMgr->Malloc(65536 * sizeof(uint16_t), 0));
        if (m_upcase == nullptr) {
            return api::kErrNoMemory;
        }
    }
    CreateUpCaseVista(m_upcase);
    m_clusterBuffer = static_cast<uint8_t*>(m_pMemMgr->Malloc(m_clusterSize, 0));
    if (m_clusterBuffer == nullptr) {
        return api::kErrNoMemory;
    }
    // A heap that runs past the device has nothing a copy could hold.
    const uint64_t heapEnd = (uint64_t(m_clusterHeapOffset) << m_bytesPerSectorShift) +
                             (uint64_t(m_clusterCount) << m_clusterShift);
    if (heapEnd > m_deviceSize) {
        return api::kErrInconsistent;
    }
    // Bit 0 is the first cluster-sized piece of the volume. With the heap at sector 4096 and 64
    // sectors per cluster heapBit is 64, and heap cluster n has the bit 64 + n - 2.
    const uint64_t heapBit = m_clusterHeapOffset / spc;
    const uint64_t total = heapBit + m_clusterCount;
    const size_t bytes = size_t((total + 7) / 8);
    auto* map = static_cast<uint8_t*>(m_pMemMgr->Malloc(bytes, 0));
    if (map == nullptr) {
        return api::kErrNoMemory;
    }
    std::memset(map, 0, bytes);
    // Everything in front of the heap, boot regions and FATs included, belongs to the metadata and
    // is marked without looking at it.
    SetBits(map, 0, heapBit);
    *bitmap = map;
    *bits = total;
    *clusterShift = m_clusterShift;
    *errors = 0;
    // The outputs are filled before the scan. If it fails, ExFatGetVolumeMetaBitmap finds the map
    // in its caller's pointer and frees it.
    if (sink != nullptr) {
        sink->PutMessage(0, "Scanning exFAT...");
    }
    return MarkDir(nullptr, 0, map, heapBit, errors);
}

namespace {

// One directory still to scan: its first cluster, length and whether its
// clusters follow the FAT.
struct DirToScan {
    uint32_t cluster;
    uint64_t length;
    bool noFatChain;
};

}  // namespace

// Sets the bits of a chain; a cluster already set ends it (a loop or a
// cross-link) and counts as one error. Appends the clusters to `clusters`
// when given. Returns the device or FAT error, if any.
Result CFileSystemExFat::MarkChain(uint32_t first, uint64_t length, bool noFatChain,
                                   uint8_t* bitmap, uint64_t firstHeapBit, uint64_t* errors,
                                   uint32_t* clusters, uint32_t maxClusters, uint32_t* count) {
    // Rounded up: 5000 bytes in clusters of 4096 make 2. A length of 0 marks nothing, whatever the
    // first cluster says.
    const uint64_t wanted = length == 0 ? 0 : (length + m_clusterSize - 1) >> m_clusterShift;
    if (count != nullptr) {
        *count = 0;
    }
    if (wanted == 0) {
        return api::kOk;
    }
    // A contiguous run has no valid FAT links, so its clusters are counted up from the first one.
    // A run that leaves the heap is clipped and counts as one error.
    if (noFatChain) {
        if (!MarkClusters(bitmap, firstHeapBit, m_clusterCount, first, wanted)) {
            ++*errors;
        }
        // A caller that passes clusters must pass count as well. The list stops at maxClusters
        // while the marking covers the whole run.
        for (uint64_t i = 0; clusters != nullptr && i < wanted && i < maxClusters; ++i) {
            clusters[i] = uint32_t(first + i);
            ++*count;
        }
        return api::kOk;
    }
    uint32_t cluster = first;
    for (uint64_t i = 0; i < wanted; ++i) {
        // Damage in the chain is counted and ends the chain, but the result stays kOk so that the
        // scan can go on with other directories.
        if (!IsValidCluster(cluster)) {
            ++*errors;
            return api::kOk;
        }
        const uint64_t bit = firstHeapBit + cluster - 2;
        if (GetBit(bitmap, bit)) {
            ++*errors;
            return api::kOk;
        }
        SetBits(bitmap, bit, 1);
        if (clusters != nullptr && *count < maxClusters) {
            clusters[(*count)++] = cluster;
        }
        // The link of the last wanted cluster is not read, so a chain that is longer than the
        // length is no error.
        if (i + 1 == wanted) {
            break;
        }
        uint32_t next = 0;
        const Result r = GetFAT(cluster, &next, nullptr);
        if (r != api::kOk) {
            return r;
        }
        if (next > kExFatFatBad) {
            ++*errors;  // shorter than its length
            return api::kOk;
        }
        cluster = next;
    }
    return api::kOk;
}

// Walks the directory tree without recursion: a stack of directories to
// scan, and the bitmap itself as the visited set (a directory cluster that
// is already marked is never read again, so a crafted cycle ends).
Result CFileSystemExFat::MarkDir(CDirExFat*, uint32_t, uint8_t* bitmap, uint64_t firstHeapBit,
                                 uint64_t* errors) {
    // Room for the largest directory plus one cluster. The list is allocated once and reused for
    // each directory.
    const uint32_t maxDirClusters = uint32_t(kExFatMaxDirSize >> m_clusterShift) + 1;
    auto* clusters =
        static_cast<uint32_t*>(m_pMemMgr->Malloc(size_t(maxDirClusters) * sizeof(uint32_t), 0));
    size_t stackCap = 256;
    auto* stack = static_cast<DirToScan*>(m_pMemMgr->Malloc(stackCap * sizeof(DirToScan), 0));
    if (clusters == nullptr || stack == nullptr) {
        m_pMemMgr->Free(clusters);
        m_pMemMgr->Free(stack);
        return api::kErrNoMemory;
    }
    size_t depth = 0;
    Result result = api::kOk;
    // The root: its whole chain.
    stack[depth++] = DirToScan{m_rootCluster, kExFatMaxDirSize, false};
    bool isRoot = true;
    // Directory entries are 32 bytes, so a 4096-byte cluster holds 128.
    const uint32_t perCluster = m_clusterSize / 32;
    while (depth > 0 && result == api::kOk) {
        // The last directory found is scanned first. Each is read to its end before the next one
        // is taken, which is why one cluster buffer is enough.
        const DirToScan dir = stack[--depth];
        uint32_t count = 0;
        if (isRoot) {
            // The root's length is that of its chain.
            uint32_t cluster = dir.cluster;
            // The root has no entry that states its length, so its chain is followed to the end
            // marker instead of going through MarkChain. The limit keeps the list within its
            // allocation.
            while (count < maxDirClusters) {
                if (!IsValidCluster(cluster)) {
                    ++*errors;
                    break;
                }
                const uint64_t bit = firstHeapBit + cluster - 2;
                if (GetBit(bitmap, bit)) {
                    ++*errors;
                    break;
                }
                SetBits(bitmap, bit, 1);
                clusters[count++] = cluster;
                uint32_t next = 0;
                result = GetFAT(cluster, &next, nullptr);
                if (result != api::kOk || next > kExFatFatBad) {
                    break;
                }
                cluster = next;
            }
        } else {
            // The length is capped because it comes from the disk and the cluster list has a fixed
            // size.
            result = MarkChain(dir.cluster, std::min<uint64_t>(dir.length, kExFatMaxDirSize),
                               dir.noFatChain, bitmap, firstHeapBit, errors, clusters,
                               maxDirClusters, &count);
        }
        if (result != api::kOk) {
            break;
        }
        // The entries, a cluster at a time; a set crossing clusters is read
        // from a copy of two entries' worth.
        exFatDirEntry carry[3] = {};
        uint32_t pending = 0;  // secondary entries of the set still to read
        uint8_t need = 0;      // 0: file entry read, wants its stream entry
        bool isDirSet = false;
        bool ended = false;
        for (uint32_t c = 0; c < count && !ended; ++c) {
            const Result read =
                m_pDevice->ReadBytes(ClusterOffset(clusters[c]), m_clusterBuffer, m_clusterSize, 0);
            // An unreadable cluster counts as an error and ends this directory; the ones already
            // on the stack are still scanned.
            if (read != api::kOk) {
                ++*errors;
                break;
            }
            const auto* entries = reinterpret_cast<const exFatDirEntry*>(m_clusterBuffer);
            for (uint32_t i = 0; i < perCluster; ++i) {
                const exFatDirEntry& e = entries[i];
                // The end marker closes the directory, and the clusters behind it are not read,
                // though they are marked already.
                if (e.EntryType == kExFatEntryEnd) {
                    ended = true;
                    break;
                }
                // An unused entry inside a set breaks it off, so its remaining entries are not
                // counted as secondaries.
                if ((e.EntryType & kExFatEntryInUse) == 0) {
                    pending = 0;
                    continue;
                }
                // The countdown lives outside the cluster loop, so a set can continue in the next
                // cluster. Past the stream entry the secondaries are just counted off.
                if (pending != 0) {
                    --pending;
                    if (need == 1) {
                        need = 0;
                        if (e.EntryType != kExFatEntryStream) {
                            ++*errors;  // a damaged set
                            pending = 0;
                            continue;
                        }
                        carry[1] = e;
                        // Directories go onto the stack, files do not: the clusters of file data
                        // stay unmarked. An empty directory has no cluster to scan.
                        if (isDirSet && e.stream.FirstCluster != 0 && e.stream.DataLength != 0) {
                            // The stack doubles, from 256 to 512 and so on. When there is no
                            // memory the old stack stays valid and is freed at the end.
                            if (depth == stackCap) {
                                const size_t grown = stackCap * 2;
                                auto* bigger = static_cast<DirToScan*>(
                                    m_pMemMgr->Malloc(grown * sizeof(DirToScan), 0));
                                if (bigger == nullptr) {
                                    result = api::kErrNoMemory;
                                    break;
                                }
                                std::memcpy(bigger, stack, depth * sizeof(DirToScan));
                                m_pMemMgr->Free(stack);
                                stack = bigger;
                                stackCap = grown;
                            }
                            stack[depth++] =
                                DirToScan{e.stream.FirstCluster, e.stream.DataLength,
                                          (e.stream.GeneralSecondaryFlags & kExFatNoFatChain) != 0};
                        }
                    }
                    continue;
                }
                switch (e.EntryType) {
                    case kExFatEntryFile:
                        carry[0] = e;
                        pending = e.file.SecondaryCount;
                        // A file set needs at least a stream entry and one name entry, so fewer
                        // than two secondaries means damage and the set is not followed.
                        if (pending < 2) {
                            ++*errors;
                            pending = 0;
                            break;
                        }
                        // With need at 1 the next entry in use has to be the stream entry.
                        need = 1;
                        isDirSet = (e.file.FileAttributes & kExFatAttrDirectory) != 0;
                        break;
                    case kExFatEntryBitmap:
                        // A bitmap entry has a meaning in the root alone and is ignored in
                        // subdirectories; the same goes for the upcase table below.
                        if (isRoot) {
                            // The size follows from the cluster count, not from the entry: 1000
                            // clusters give 125 bytes and so one cluster. On a volume with two
                            // bitmaps each entry is marked in turn.
                            result =
                                MarkChain(e.bitmap.FirstCluster, (uint64_t(m_clusterCount) + 7) / 8,
                                          false, bitmap, firstHeapBit, errors, nullptr, 0, nullptr);
                        }
                        break;
                    case kExFatEntryUpCase:
                        if (isRoot) {
                            result = MarkChain(e.upcase.FirstCluster, e.upcase.DataLength, false,
                                               bitmap, firstHeapBit, errors, nullptr, 0, nullptr);
                        }
                        break;
                    default:
                        break;
                }
                if (result != api::kOk) {
                    break;
                }
            }
            if (result != api::kOk) {
                break;
            }
        }
        // The root was the first directory taken from the stack; whatever follows has a stated
        // length.
        isRoot = false;
    }
    m_pMemMgr->Free(clusters);
    m_pMemMgr->Free(stack);
    return result;
}

// Builds the metadata bitmap through a temporary volume that has no string manager, clock or log.
// The sink may be null, the other pointers may not. On success the caller owns the bitmap and
// returns it to the same memory manager.
Result ExFatGetVolumeMetaBitmap(api::IBaseMemoryManager* mm, api::IDeviceRWBlock* device,
                                api::IMessage* sink, uint8_t** bitmap, uint64_t* bits,
                                uint32_t* clusterShift, uint64_t* errors) {
    if (mm == nullptr || device == nullptr || bitmap == nullptr || bits == nullptr ||
        clusterShift == nullptr || errors == nullptr) {
        return api::kErrInvalid;
    }
    *bitmap = nullptr;
    CFileSystemExFat* fs = CFileSystemExFat::New(mm, nullptr, nullptr, nullptr);
    if (fs == nullptr) {
        return api::kErrNoMemory;
    }
    const Result r = fs->GetVolumeMetaBitmap(device, sink, bitmap, bits, clusterShift, errors);
    // Releases the temporary volume on success and failure alike. The bitmap is not one of its
    // members and outlives it.
    fs->Destroy();
    // The scan can fail after the map was handed out; it is freed here, so a caller that gets an
    // error has nothing to release.
    if (r != api::kOk && *bitmap != nullptr) {
        mm->Free(*bitmap);
        *bitmap = nullptr;
    }
    return r;
}

}  // namespace VOZD
