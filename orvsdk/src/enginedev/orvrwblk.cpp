/*
 * Implements the block devices the engine's disk model works with: a whole physical disk, a window
 * on another device, a file, and a device without storage that reads as zeros. The first three
 * check their state with CheckInvariant before moving data. Disk transfers end in AbsRw and are
 * reported to the bad-sector maps, file transfers end in the file layer, and a window adds its
 * start and passes the call to its parent. EngineModelDevices creates the disk, file and cached
 * devices for the model and destroys a disk or file device whose set-up failed.
 */
#include "orvrwblk.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "archive/arc_file.h"
#include "archive/na_file.h"
#include "cached_rwblock.h"
#include "core/api/block_size.h"
#include "disk_services.h"
#include "runtime/engine_state.h"
#include "runtime/error_text.h"
#include "runtime/log_api.h"
#include "stub1/arc/vozd_file.h"
#include "stub1/disk.h"
#include "stub1/engine_services.h"
#include "stub1/model_root.h"
#include "stub1/part.h"
#include "sysvol/sysvol.h"
#include "zodure/layout_ini.h"

using api::Result;

namespace {

constexpr Result kBadParam = api::kEngBadParam;

// Layout keys of the manual geometry.
constexpr int32_t kKeyChsMode = 19;
constexpr int32_t kKeyCylinderSize = 22;
constexpr int32_t kKeyTrackSize = 23;
constexpr uint8_t kChsModeMbr = 1;
constexpr uint8_t kChsModeManual = 2;

uint32_t LayoutValue(const t_Layout__* layout, int32_t key) {
    return static_cast<uint32_t>(GetLayoutKeyValue(layout, key));
}

// Engine codes have 1 in the upper half: 0x10013 is one, a bare errno such as 5 is not.
bool IsEngineCode(uint32_t r) {
    return (r >> 16) == 1;
}

bool IsFrameworkCode(uint32_t r) {
    return (r & 0xFFFFF000) == 0xA0001000;
}

}  // namespace

// --- CDiskDeviceRWBlock ------------------------------------------------------

CDiskDeviceRWBlock::CDiskDeviceRWBlock() : m_dprms{}, m_diskInfo{} {}

// Set-up goes from the drive's record, which gives sector size and write lock, to the base class,
// which needs both, and ends in SetDprmsAndCreateRwBlock, which fills m_dprms and m_diskInfo.
uint32_t CDiskDeviceRWBlock::InitDiskDeviceRWBlock(uint32_t n, bool readOnly) {
    if (Result r = CheckInvariant(api::kStateUninitialised); r != 0) {
        return r;
    }
    if (n > 126) {
        return ORV_ERROR(kBadParam);
    }
    dprms_ record{};
    // A missing disk is the caller's to judge: not reported here.
    if (uint32_t r = GetDPrm_(BaseDrv + n, &record, 16); r != 0) {
        return r;
    }
    HDD_DESCRIPTION description{};
    if (GetHDDDescription(n, &description) == 0) {
        std::memcpy(m_diskInfo.serial, description.serial, sizeof m_diskInfo.serial);
        std::memcpy(m_diskInfo.description, description.model, sizeof m_diskInfo.description);
        m_diskInfo.serial[sizeof m_diskInfo.serial - 1] = '\0';
        m_diskInfo.description[sizeof m_diskInfo.description - 1] = '\0';
    }
    // A disk the platform says is not writable (or SIP-protected) is never
    // written through this device.
    const bool locked = (record.flags & kDprmsReadOnly) != 0;
    if (Result r = InitDirectIORWBlock(record.bytesPerSector, readOnly || locked); r != 0) {
        return ORV_ERROR(r);
    }
    return SetDprmsAndCreateRwBlock(&record);
}

// m_dprms keeps the record for the transfers, m_diskInfo is the description handed out by
// IoControl. Both are filled before the geometry mode is looked at, so after an error return the
// device must be dropped even though its fields look complete.
uint32_t CDiskDeviceRWBlock::SetDprmsAndCreateRwBlock(const dprms_* record) {
    if (record == nullptr || record->bytesPerSector == 0) {
        return ORV_ERROR(kBadParam);
    }
    m_dprms = *record;
    m_diskInfo.cylinders = record->cylinders;
    m_diskInfo.tracksPerCylinder = record->heads;
    m_diskInfo.sectorsPerTrack = record->sectorsPerTrack;
    m_diskInfo.bytesPerSector = record->bytesPerSector;
    m_diskInfo.totalSectors = record->totalSectors;
    m_diskInfo.mediaType = (record->flags & kDprmsRemovable) ? 11 : 12;
    m_diskInfo.diskNumber = uint32_t(record->driveNumber) - BaseDrv;
    // The description has its own bit positions, so the bits are moved over one by one: 0x0001
    // with 0x0080 becomes 0x01 with 0x04, that is 0x05. Bits without an entry here are dropped.
    static const struct {
        uint32_t from;
        uint8_t to;
    } kFlags[] = {{0x0001, 0x01}, {0x0004, 0x02}, {0x0080, 0x04}, {0x0008, 0x08},
                  {0x0400, 0x10}, {0x0100, 0x40}, {0x1000, 0x80}};
    m_diskInfo.flags = 0;
    for (const auto& f : kFlags) {
        if (record->flags & f.from) {
            m_diskInfo.flags |= f.to;
        }
    }

    const t_Layout__* layout = CModelRoot::GetLayout();
    const uint32_t mode = LayoutValue(layout, kKeyChsMode);
    if (mode == kChsModeMbr) {
        return ORV_ERROR(api::kEngNotImplemented);
    }
    // A manual geometry changes m_diskInfo alone; m_dprms, which the transfers use, keeps the
    // drive's own values. With a cylinder of 16065 sectors and a track of 63 the disk gets 16065 /
    // 63 = 255 tracks per cylinder. If either value is 0 the drive's geometry stays.
    if (mode == kChsModeManual) {
        const uint32_t cylinderSize = LayoutValue(layout, kKeyCylinderSize);
        const uint32_t trackSize = LayoutValue(layout, kKeyTrackSize);
        if (cylinderSize != 0 && trackSize != 0) {
            m_diskInfo.cylinders = m_diskInfo.totalSectors / cylinderSize;
            m_diskInfo.sectorsPerTrack = trackSize;
            m_diskInfo.tracksPerCylinder = cylinderSize < trackSize ? 1 : cylinderSize / trackSize;
        }
    }
    return 0;
}

// Called first by the I/O methods. Beyond the base class's checks, an initialised device needs a
// size, and its two copies of the size must agree.
Result CDiskDeviceRWBlock::CheckInvariant(api::_INSTANCE_STATE state) {
    if (Result r = DirectIORWBlock::CheckInvariant(state); r != 0) {
        return ORV_ERROR(r);
    }
    if (state == api::kStateInitialised &&
        (m_dprms.totalSectors == 0 || m_dprms.totalSectors != m_diskInfo.totalSectors)) {
        return ORV_ERROR(kBadParam);
    }
    return 0;
}

uint64_t CDiskDeviceRWBlock::GetNumberOfBytes() const {
    return m_dprms.totalSectors * m_sectorSize;
}

Result CDiskDeviceRWBlock::ReadBlocks(const uint64_t& sector, void* memory, uint64_t count,
                                      uint32_t flags) {
    return ReadWriteBlocks(sector, memory, count, RW_READ, flags & 1);
}

Result CDiskDeviceRWBlock::WriteBlocks(const uint64_t& sector, const void* memory, uint64_t count,
                                       uint32_t flags) {
    return ReadWriteBlocks(sector, const_cast<void*>(memory), count, RW_WRITE, flags & 1);
}

// Common path of reads and writes, ending at the first failing piece. After a failed read into an
// unaligned buffer the caller's memory is unchanged, while an aligned one may hold part of the
// data.
Result CDiskDeviceRWBlock::ReadWriteBlocks(uint64_t sector, void* buffer, uint64_t count,
                                           RW_FLAG direction, uint32_t) {
    if (Result r = CheckInvariant(api::kStateInitialised); r != 0) {
        return r;
    }
    const bool write = direction == RW_WRITE;
    if (write && IsReadOnly()) {
        return api::kErrReadOnly;
    }
    const uint64_t total = m_dprms.totalSectors;
    // Written without an addition that could wrap: with 100 sectors and a count of 10 the last
    // allowed start is 90, and a start near the 64-bit limit is refused too.
    if (count > total || sector > total - count) {
        return ORV_ERROR(kBadParam);
    }
    if (count == 0) {
        return 0;
    }
    const uint64_t bytes = count * MinReadWriteSize();
    uint8_t* data = static_cast<uint8_t*>(buffer);
    std::unique_ptr<uint8_t[]> bounce;
    if (reinterpret_cast<uintptr_t>(buffer) % 8 != 0) {
        bounce.reset(new (std::nothrow) uint8_t[bytes]);
        if (!bounce) {
            return ORV_ERROR(api::kEngNoMemory);
        }
        if (write) {
            std::memcpy(bounce.get(), buffer, bytes);
        }
        data = bounce.get();
    }
    // The platform call counts sectors in 32 bits.
    const uint64_t most = UINT32_MAX;
    Result r = 0;
    // AbsRw's code passes through ReportTransfer, which may turn a failure into success when a
    // retry gets all sectors; the loop goes by that final code.
    for (uint64_t done = 0; done < count && r == 0;) {
        const uint32_t n = uint32_t(std::min(most, count - done));
        uint8_t* at = data + done * m_sectorSize;
        r = AbsRw(write ? kAbsRwWrite : 0, &m_dprms, sector + done, n, at);
        r = ReportTransfer(write, sector + done, n, at, r);
        done += n;
    }
    if (r != 0) {
        return ORV_ERROR(r);
    }
    if (bounce && !write) {
        std::memcpy(buffer, bounce.get(), bytes);
    }
    return 0;
}

// Each transfer's outcome goes to the bad-sector maps. While they ask for
// retries, a failed transfer is moved again sector by sector and each
// sector reported alone, so that the maps hold the failing sectors only;
// the transfer still fails when any sector did. A break is no bad sector.
Result CDiskDeviceRWBlock::ReportTransfer(bool write, uint64_t first, uint32_t count, uint8_t* data,
                                          Result result) {
    IDiskIOReport* report = GetDiskIOReport();
    if (report == nullptr || result == kBioErrAborted) {
        return result;
    }
    const uint32_t drive = m_dprms.driveNumber;
    uint32_t retry = 0;
    // One report for the whole run: it went well, it is a single sector already, or the maps do
    // not want the failing sectors singled out.
    if (result == 0 || count == 1 || !report->MustRetry()) {
        report->Report(drive, first, count, result, &retry);
        return result;
    }
    Result failed = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const Result r = AbsRw(write ? kAbsRwWrite : 0, &m_dprms, first + i, 1,
                               data + uint64_t(i) * m_sectorSize);
        if (r == kBioErrAborted) {
            return r;
        }
        report->Report(drive, first + i, 1, r, &retry);
        // The first failure is kept as the result, yet the loop goes on so that later bad sectors
        // are reported too.
        if (r != 0 && failed == 0) {
            failed = r;
        }
    }
    return failed;
}

Result CDiskDeviceRWBlock::Flush(uint32_t) {
    if (Result r = CheckInvariant(api::kStateInitialised); r != 0) {
        return r;
    }
    if (IsReadOnly()) {
        return 0;
    }
    const Result r = SyncDrive(&m_dprms);
    return r != 0 ? ORV_ERROR(r) : 0;
}

Result CDiskDeviceRWBlock::VerifyBlocks(uint64_t sector, uint64_t count) {
    if (Result r = CheckInvariant(api::kStateInitialised); r != 0) {
        return r;
    }
    const uint64_t total = m_dprms.totalSectors;
    if (count > total || sector > total - count) {
        return ORV_ERROR(kBadParam);
    }
    // SurfTest reads the sectors itself and looks up the drive by number, so failures found here
    // do not reach the bad-sector maps through ReportTransfer. The code comes back unwrapped.
    return SurfTest(m_dprms.driveNumber, sector, count);
}

Result CDiskDeviceRWBlock::IoControl(size_t code, const void*, size_t, void* out, size_t outLength,
                                     size_t* returned) {
    if (Result r = CheckInvariant(api::kStateInitialised); r != 0) {
        return r;
    }
    // A null or too small buffer gets nothing and leaves *returned alone, but the result is still
    // 0. RWIOCTL_IS_CACHED and RWIOCTL_HOST_OBJECT test the buffer first and return an error.
    auto give = [&](const void* what, size_t size) {
        if (out != nullptr && outLength >= size) {
            std::memcpy(out, what, size);
            if (returned != nullptr) {
                *returned = size;
            }
        }
        return Result(0);
    };
    switch (code) {
        case api::RWIOCTL_IS_CACHED: {
            if (out == nullptr || outLength == 0) {
                return api::kErrInvalid;
            }
            const uint8_t no = 0;
            return give(&no, 1);
        }
        case api::RWIOCTL_NEW_GUID: {
            if (out == nullptr || outLength < 16) {
                return 0;
            }
            uint8_t guid[16];
            StubGetNewGUID(guid);
            return give(guid, sizeof guid);
        }
        case api::RWIOCTL_GET_DISK_INFO:
            return give(&m_diskInfo, sizeof m_diskInfo);
        case api::RWIOCTL_UPDATE_DISK:
            BIO_UpdateDisk(m_dprms.driveNumber);
            return 0;
        case api::RWIOCTL_GET_DRIVE_PARAMS:
            return give(&m_dprms, sizeof m_dprms);
        case api::RWIOCTL_HOST_OBJECT: {
            // The file the platform layer moves this disk's sectors in.
            if (out == nullptr || outLength < sizeof(api::RW_HOST_OBJECT)) {
                return api::kErrBufferTooSmall;
            }
            std::string path;
            uint64_t offset = 0, length = 0;
            // A host object is offered when it covers the device exactly, with an absolute path
            // that leaves room for the terminator. The cleared structure supplies that terminator,
            // as the copy below takes just the characters.
            if (BIO_HostObject(&m_dprms, &path, &offset, &length) != 0 || path.empty() ||
                path[0] != '/' || path.size() >= sizeof(api::RW_HOST_OBJECT::path) ||
                length != GetNumberOfBytes()) {
                return api::kErrNotSupported;
            }
            auto* host = static_cast<api::RW_HOST_OBJECT*>(out);
            std::memset(host, 0, sizeof *host);
            host->offset = offset;
            host->length = length;
            std::memcpy(host->path, path.data(), path.size());
            if (returned != nullptr) {
                *returned = sizeof *host;
            }
            return 0;
        }
        default:
            return api::kErrNotSupported;
    }
}

// --- CPartRWBlock, CFloatRWBlock ---------------------------------------------

uint32_t CPartRWBlock::InitPartRWBlock(api::IDeviceRWBlock* parent, uint64_t start, uint64_t length,
                                       bool allowReadOnly) {
    if (parent == nullptr) {
        return ORV_ERROR(kBadParam);
    }
    const uint64_t size = parent->GetNumberOfBytes();
    const uint32_t sector = parent->GetSectorSize();
    // start and length are in bytes. The length is compared first, so that size - length cannot
    // wrap; a window of 0 bytes passes.
    if (sector == 0 || length > size || start > size - length || start % sector != 0 ||
        length % sector != 0 || (parent->IsReadOnly() && !allowReadOnly)) {
        return ORV_ERROR(kBadParam);
    }
    m_pInner = parent;
    m_start = start;
    m_length = length;
    // With allowReadOnly set the window is read-only even over a writable parent; without it the
    // parent has to be writable, as checked above.
    m_readOnly = allowReadOnly ? 1 : 0;
    return 0;
}

bool CPartRWBlock::IsReadOnly() const {
    return m_readOnly != 0 || api::CRWBlockA::IsReadOnly();
}

Result CPartRWBlock::CheckInvariant(api::_INSTANCE_STATE state) {
    if (state == api::kStateInitialised && (m_pInner == nullptr || GetSectorSize() == 0)) {
        return ORV_ERROR(kBadParam);
    }
    return 0;
}

// The window is enforced: nothing before its start or past its end reaches
// the parent, whatever the offset's sign.
Result CPartRWBlock::CheckRange(uint64_t offset, size_t length) const {
    // The parent's size is asked for again at each access, so a parent that has shrunk since the
    // set-up is caught. In a window of 4096 bytes a length of 512 may start at 3584 at most. The
    // last sum cannot wrap, as the tests before it keep it within m_length.
    const uint64_t parentSize = m_pInner->GetNumberOfBytes();
    if (length > m_length || offset > m_length - length || m_start > parentSize ||
        offset + length > parentSize - m_start) {
        return ORV_ERROR(kBadParam);
    }
    return 0;
}

Result CPartRWBlock::ReadBytes(const uint64_t& offset, void* buffer, size_t length,
                               uint32_t flags) {
    if (Result r = CheckInvariant(api::kStateInitialised); r != 0) {
        return r;
    }
    if (Result r = CheckRange(offset, length); r != 0) {
        return r;
    }
    return m_pInner->ReadBytes(m_start + offset, buffer, length, flags);
}

Result CPartRWBlock::WriteBytes(const uint64_t& offset, const void* buffer, size_t length,
                                uint32_t flags) {
    if (m_readOnly) {
        return api::kErrReadOnly;
    }
    if (Result r = CheckInvariant(api::kStateInitialised); r != 0) {
        return r;
    }
    if (Result r = CheckRange(offset, length); r != 0) {
        return r;
    }
    return m_pInner->WriteBytes(m_start + offset, buffer, length, flags);
}

// Moves the start of the window and keeps its end, so the length changes with it. A window from 1
// MiB to 2 MiB moved to sector 1024 of 512 bytes starts at 512 KiB and is 1.5 MiB long. The sector
// counts from the parent's start, and it may lie before the old start.
uint32_t CFloatRWBlock::ChangeStart(uint64_t sector) {
    if (Result r = CheckInvariant(api::kStateInitialised); r != 0) {
        return r;
    }
    const uint64_t size = GetSectorSize();
    const uint64_t end = m_start + m_length;  // the first byte after the window
    // The division guards the product against overflow; a start at or past the end would leave an
    // empty window and is refused.
    if (sector > UINT64_MAX / size || sector * size >= end) {
        return ORV_ERROR(kBadParam);
    }
    const uint64_t start = sector * size;
    m_length = end - start;
    m_start = start;
    return 0;
}

// --- BufferedIORWBlock, CFileRWBlock -------------------------------------------

uint32_t BufferedIORWBlock::InitBufferedIORWBlock(uint32_t sectorSize, bool readOnly) {
    if (!api::IsBlockSize(sectorSize)) {
        return ORV_ERROR(kBadParam);
    }
    // The sector size is kept as its power of two, 512 as 9. A shift of 0 therefore means not set
    // up, which is what CheckInvariant tests.
    m_shift = uint8_t(api::GetLog2OfBlockSize(sectorSize));
    m_readOnly = readOnly ? 1 : 0;
    return 0;
}

Result BufferedIORWBlock::CheckInvariant(api::_INSTANCE_STATE state) {
    if (state == api::kStateInitialised && m_shift == 0) {
        return ORV_ERROR(kBadParam);
    }
    return 0;
}

namespace {

// The file-system library that would mount the volume inside a file is not
// part of this build: no volume can be opened over a file device yet.
bool OpenVolumeOver(api::IDeviceRWBlock*, void** volume) {
    *volume = nullptr;
    return false;
}

// What the disk model would answer from the partition itself.
bool NeedsVolumeLibrary(CPartition* partition) {
    // A mounted volume is reached by path through the system. Without a mount path, or when
    // BIO_IsSystemFreezed holds, files on a formatted partition go through CreateOrvVozdFile
    // instead.
    return partition->IsFormatted() && !partition->IsFreeSpace() &&
           (partition->GetMountPath()[0] == '\0' || BIO_IsSystemFreezed());
}

// The limits are the last multiple of 512 below 4 GiB and below 2 GiB. IoControl uses them to
// answer how far a file can still grow.
uint64_t MaxFileSizeOf(CPartition* partition) {
    switch (partition->GetFSType()) {
        case 2:  // FAT32
            return 0xFFFFFE00;
        case kFsFat16:
        case 1:  // FAT12
            return 0x7FFFFE00;
        default:
            return UINT64_MAX;
    }
}

bool StartsWithSftp(const char* path) {
    return path != nullptr && strncasecmp(path, "sftp://", 7) == 0;
}

// File-layer results as block-device ones: engine and framework codes pass,
// anything else is the given failure.
Result FileResult(uint32_t r, Result failure) {
    if (r == 0) {
        return 0;
    }
    // With kErrRead as the given failure, 0x10060 stays 0x10060, while 5 becomes kErrRead. kNaFail
    // is replaced by the given failure as well.
    if (r != kNaFail && (IsEngineCode(r) || IsFrameworkCode(r))) {
        return r;
    }
    return failure;
}

// One file call moves at most this much.
constexpr uint64_t kFilePiece = 1 << 30;

}  // namespace

CFileRWBlock::CFileRWBlock() {
    m_shift = 9;
}

// The order counts: the file is closed before it is deleted, and both need m_file, which goes
// last. A borrowed file object is used here too, so it must outlive the device; it is left to its
// owner.
CFileRWBlock::~CFileRWBlock() {
    if (m_file != nullptr) {
        if (m_open) {
            m_file->CloseFile();
        }
        // Applies after an earlier Close() as well, so a temporary file lives no longer than its
        // device.
        if (m_temporary && m_path != nullptr && m_path[0] != '\0') {
            m_file->DeleteFile(m_path);
        }
        if (!m_borrowed) {
            delete m_file;
        }
    }
    delete[] m_path;
}

Result CFileRWBlock::CheckInvariant(api::_INSTANCE_STATE state) {
    if (Result r = BufferedIORWBlock::CheckInvariant(state); r != 0) {
        return r;
    }
    if (state == api::kStateInitialised && (m_file == nullptr || !m_open)) {
        return ORV_ERROR(kBadParam);
    }
    return 0;
}

// First step of the three Create methods. A device takes one Create: m_path is set from here on,
// so after a failure further along a new object is needed.
uint32_t CFileRWBlock::Begin(bool readOnly, bool temporary) {
    if (m_file != nullptr || m_path != nullptr) {
        return ORV_ERROR(kBadParam);  // created once
    }
    m_shift = 9;
    m_readOnly = readOnly ? 1 : 0;
    m_temporary = temporary ? 1 : 0;
    m_path = new (std::nothrow) char[kPathSize];
    if (m_path == nullptr) {
        return api::kEngNoMemory;
    }
    m_path[0] = '\0';
    return 0;
}

uint32_t CFileRWBlock::ChooseFile(const RWBlockCredentials* credentials) {
    if (StartsWithSftp(m_path)) {
        const bool sftp = credentials != nullptr && credentials->kind == 2;
        m_file = CreateSFtpFile(
            m_path, sftp ? credentials->user : nullptr, sftp ? credentials->password : nullptr,
            sftp ? credentials->keyFile : nullptr, sftp ? credentials->passphrase : nullptr, 0);
        m_type = kRemoteFile;
        return m_file != nullptr ? 0 : api::kEngNotSupported;
    }
    m_file = CreateArcFile();
    m_type = kLocalFile;
    if (m_file != nullptr && credentials != nullptr && credentials->kind == 1) {
        m_file->SmbSetCredentials(credentials->user, credentials->password);
    }
    return 0;
}

// Joins prefix and path into m_path, which Begin has allocated; null counts as empty. Both empty
// is refused, and so is a total of kPathSize, because the terminator needs a place. The caller
// supplies any slash between the two.
uint32_t CFileRWBlock::SetPath(const char* prefix, const char* path) {
    const size_t a = prefix ? std::strlen(prefix) : 0;
    const size_t b = path ? std::strlen(path) : 0;
    if (a + b == 0 || a + b >= kPathSize) {
        return kBadParam;
    }
    if (a > 0) {
        std::memcpy(m_path, prefix, a);
    }
    if (b > 0) {
        std::memcpy(m_path + a, path, b);
    }
    m_path[a + b] = '\0';
    return 0;
}

// Common end of the Create methods; it also turns a null file object into kEngNoMemory. Without
// openExisting the file is created anew; with it the file is opened, and createIfMissing allows
// creation when there is none. m_open is set on success alone, and CheckInvariant and the
// destructor go by it.
uint32_t CFileRWBlock::OpenOrCreate(bool openExisting, bool createIfMissing) {
    if (m_file == nullptr) {
        return api::kEngNoMemory;
    }
    auto create = [&] {
        m_file->InternalMakeDir(m_path, 1);
        uint32_t r = m_file->OpenCreateFile(m_path, kNaCreate, kNaReadWrite, 0);
        if (r == 0 && m_temporary) {
            m_file->SetFileAttributes(m_path, kNaAttrHidden);
        }
        return r;
    };
    uint32_t r = 0;
    if (!openExisting) {
        if (m_readOnly) {
            return api::kEngCannotOpen;
        }
        r = create();
    } else {
        r = m_file->OpenCreateFile(m_path, kNaOpenExisting, m_readOnly ? kNaRead : kNaReadWrite, 0);
        // Only a file that is not there is created: creating truncates, and
        // a file that exists but would not open must keep its data.
        if (r != 0 && createIfMissing && !m_readOnly &&
            m_file->GetFileAttributes(m_path) == kNaFail) {
            r = create();
        }
    }
    if (r != 0) {
        uint32_t mapped = MapVozError(int32_t(r));
        return IsEngineCode(mapped) ? mapped : api::kEngCannotOpen;
    }
    m_open = 1;
    return 0;
}

uint32_t CFileRWBlock::Create(const char* path, api::IDeviceRWBlock* volumeDevice,
                              const RWBlockCredentials* credentials, bool openExisting,
                              bool readOnly, bool createIfMissing, bool temporary) {
    if (uint32_t r = Begin(readOnly, temporary); r != 0) {
        return r;
    }
    if (uint32_t r = SetPath(nullptr, path); r != 0) {
        return r;
    }
    if (volumeDevice != nullptr) {
        m_file = CreateVozdFile(volumeDevice);
        m_type = kVolumeFile;
    } else if (uint32_t r = ChooseFile(credentials); r != 0) {
        return r;
    }
    if (uint32_t r = OpenOrCreate(openExisting, createIfMissing); r != 0) {
        return r;
    }
    if (!OpenVolumeOver(this, &m_volume)) {
        m_file->CloseFile();
        m_open = 0;
        return 0x10013;
    }
    return 0;
}

// Opens a file by a path relative to the partition's root. A partition that needs the volume
// library gets the path as given; a mounted one gets its mount path put before it, "/mnt/a" and
// "x.img" giving "/mnt/a/x.img". With no partition the path stands for itself, and m_maxSize keeps
// its default.
uint32_t CFileRWBlock::Create(const char* path, CPartition* partition,
                              const RWBlockCredentials* credentials, bool openExisting,
                              bool readOnly, bool createIfMissing, bool temporary) {
    if (uint32_t r = Begin(readOnly, temporary); r != 0) {
        return r;
    }
    if (partition != nullptr && NeedsVolumeLibrary(partition)) {
        if (uint32_t r = SetPath(nullptr, path); r != 0) {
            return r;
        }
        m_file = CreateOrvVozdFile(partition, readOnly ? 1 : 0);
        m_type = kVolumeFile;
        m_maxSize = MaxFileSizeOf(partition);
    } else {
        std::string mount;
        if (partition != nullptr) {
            mount = partition->GetMountPath();
            if (!mount.empty() && mount.back() != '/') {
                mount += '/';
            }
            m_maxSize = MaxFileSizeOf(partition);
        }
        if (uint32_t r = SetPath(mount.c_str(), path); r != 0) {
            return r;
        }
        if (uint32_t r = ChooseFile(credentials); r != 0) {
            return r;
        }
    }
    return OpenOrCreate(openExisting, createIfMissing);
}

// Uses a file object the caller made. m_borrowed is set before anything is opened, so the
// destructor does not delete it, even when opening fails.
uint32_t CFileRWBlock::Create(const char* path, CNAFile* file, FileTypes type, bool openExisting,
                              bool readOnly, bool createIfMissing, bool temporary) {
    if (file == nullptr) {
        return ORV_ERROR(kBadParam);
    }
    if (uint32_t r = Begin(readOnly, temporary); r != 0) {
        return r;
    }
    if (uint32_t r = SetPath(nullptr, path); r != 0) {
        return r;
    }
    m_file = file;
    m_borrowed = 1;
    m_type = type;
    return OpenOrCreate(openExisting, createIfMissing);
}

uint64_t CFileRWBlock::GetNumberOfBytes() const {
    if (m_file == nullptr) {
        return 0;
    }
    uint64_t size = m_file->GetFileSize();
    return size == kNaBadSize ? 0 : size;
}

Result CFileRWBlock::ReadBytes(const uint64_t& offset, void* buffer, size_t length,
                               uint32_t flags) {
    if (Result r = CheckInvariant(api::kStateInitialised); r != 0) {
        return r;
    }
    // Nothing to check or warm ahead in a file; the null buffer these flags
    // allow never reaches the file.
    if ((flags & (api::kRwVerify | api::kRwPrefetch)) || length == 0) {
        return 0;
    }
    if (buffer == nullptr || length > UINT64_MAX - offset) {
        return api::kErrInvalid;
    }
    auto* data = static_cast<uint8_t*>(buffer);
    // A read of 2.5 GiB goes as pieces of 1, 1 and 0.5 GiB. An error stops the loop and leaves the
    // pieces already read in the buffer.
    for (uint64_t done = 0; done < length;) {
        uint32_t n = uint32_t(std::min<uint64_t>(kFilePiece, length - done));
        if (Result r = FileResult(m_file->ReadFileEx(data + done, n, offset + done), api::kErrRead);
            r != 0) {
            return r;
        }
        done += n;
    }
    return 0;
}

Result CFileRWBlock::WriteZeros(uint64_t offset, uint64_t length) {
    // One zeroed buffer of at most 1 MiB is written again and again, so clearing a large range
    // needs little memory. WriteBytes has already ruled out a length of 0 and a wrapping offset.
    const uint64_t piece = std::min<uint64_t>(length, 1 << 20);
    std::unique_ptr<uint8_t[]> zeros(new (std::nothrow) uint8_t[piece]());
    if (!zeros) {
        return api::kErrNoMemory;
    }
    for (uint64_t done = 0; done < length;) {
        uint32_t n = uint32_t(std::min(piece, length - done));
        if (Result r =
                FileResult(m_file->WriteFileEx(zeros.get(), n, offset + done), api::kErrWrite);
            r != 0) {
            return r;
        }
        done += n;
    }
    return 0;
}

Result CFileRWBlock::WriteBytes(const uint64_t& offset, const void* buffer, size_t length,
                                uint32_t flags) {
    if (m_readOnly) {
        return api::kErrReadOnly;
    }
    if (Result r = CheckInvariant(api::kStateInitialised); r != 0) {
        return r;
    }
    if (length == 0) {
        return 0;
    }
    if (length > UINT64_MAX - offset) {
        return api::kErrInvalid;
    }
    // Comes before the null test: a request to write zeros needs no buffer.
    if (flags & api::kRwZero) {
        return WriteZeros(offset, length);
    }
    if (buffer == nullptr) {
        return api::kErrInvalid;
    }
    const auto* data = static_cast<const uint8_t*>(buffer);
    for (uint64_t done = 0; done < length;) {
        uint32_t n = uint32_t(std::min<uint64_t>(kFilePiece, length - done));
        if (Result r =
                FileResult(m_file->WriteFileEx(data + done, n, offset + done), api::kErrWrite);
            r != 0) {
            return r;
        }
        done += n;
    }
    return 0;
}

Result CFileRWBlock::Flush(uint32_t) {
    if (Result r = CheckInvariant(api::kStateInitialised); r != 0) {
        return r;
    }
    if (m_readOnly) {
        return api::kErrReadOnly;
    }
    if (m_file == nullptr) {
        return api::kErrInvalid;
    }
    return FileResult(m_file->Flush(), api::kErrWrite);
}

Result CFileRWBlock::IoControl(size_t code, const void*, size_t, void* out, size_t outLength,
                               size_t* returned) {
    if (Result r = CheckInvariant(api::kStateInitialised); r != 0) {
        return r;
    }
    if (code == api::RWIOCTL_IS_CACHED) {
        // Not a cached device; the cache needs a clear answer.
        if (out != nullptr && outLength >= 1) {
            *static_cast<uint8_t*>(out) = 0;
            if (returned != nullptr) {
                *returned = 1;
            }
        }
        return 0;
    }
    if (code != api::RWIOCTL_GET_FREE_SPACE) {
        return 0;
    }
    if (out == nullptr || outLength < 8) {
        return api::kErrInvalid;
    }
    if (m_type == kVolumeFile || m_type == kRemoteFile) {
        return api::kErrNotSupported;
    }
    const uint64_t free = m_file->GetMediaFreeSpace(m_path);
    const uint64_t size = m_file->GetFileSize();
    // While the file is below m_maxSize, the room is the smaller of the medium's free space and
    // what that limit leaves: with 10 GiB free and a file of 3 GiB on FAT32 it is 1 GiB less 512
    // bytes.
    uint64_t room = free;
    if (size < m_maxSize && m_maxSize - size < free) {
        room = m_maxSize - size;
    }
    std::memcpy(out, &room, sizeof room);
    if (returned != nullptr) {
        *returned = sizeof room;
    }
    return 0;
}

Result CFileRWBlock::Close() {
    if (Result r = CheckInvariant(api::kStateInitialised); r != 0) {
        return r;
    }
    // Cleared before the call, so that the destructor does not close the file a second time when
    // CloseFile fails.
    m_open = 0;
    if (uint32_t r = m_file->CloseFile(); r != 0) {
        return ORV_ERROR(FileResult(r, api::kErrWrite));
    }
    return 0;
}

// --- CNilRWBlock -----------------------------------------------------------------

uint32_t CNilRWBlock::CreateNilRWBlock(uint32_t diskNumber, uint64_t start, uint64_t size,
                                       uint32_t sectorSize, CNilRWBlock** out) {
    // A sector size of 0 is refused because IoControl divides by it. *out is set on success only.
    if (out == nullptr || sectorSize == 0 || diskNumber > 128) {
        return ORV_ERROR(kBadParam);
    }
    auto* nil = new (std::nothrow) CNilRWBlock;
    if (nil == nullptr) {
        return ORV_ERROR(api::kEngNoMemory);
    }
    nil->m_diskNumber = diskNumber;
    nil->m_sectorSize = sectorSize;
    nil->m_start = start;
    nil->m_size = size;
    *out = nil;
    return 0;
}

// The offset is not looked at and no range is checked: a read anywhere gives zeros.
Result CNilRWBlock::ReadBytes(const uint64_t&, void* buffer, size_t length, uint32_t flags) {
    if (length == 0 || (flags & (api::kRwVerify | api::kRwPrefetch))) {
        return 0;
    }
    if (buffer == nullptr) {
        return api::kErrInvalid;
    }
    std::memset(buffer, 0, length);
    return 0;
}

Result CNilRWBlock::IoControl(size_t code, const void*, size_t, void* out, size_t outLength,
                              size_t* returned) {
    if (code != api::RWIOCTL_GET_DISK_INFO) {
        return api::kEngNotSupported;
    }
    if (out == nullptr || outLength < sizeof(api::DISK_INFORMATION)) {
        return ORV_ERROR(kBadParam);
    }
    api::DISK_INFORMATION info{};
    info.totalSectors = m_size / m_sectorSize;
    info.diskNumber = m_diskNumber;
    info.mediaType = 12;
    // A made-up geometry of 255 x 63 = 16065 sectors a cylinder: 1 GiB in 512-byte sectors is
    // 2097152 sectors and 130 cylinders, the remainder being dropped.
    info.tracksPerCylinder = 255;
    info.sectorsPerTrack = 63;
    info.bytesPerSector = m_sectorSize;
    info.cylinders = info.totalSectors / 16065;
    std::memcpy(out, &info, sizeof info);
    if (returned != nullptr) {
        *returned = sizeof info;
    }
    return 0;
}

namespace {

// The typed part argument selects the Create that takes a partition, also when part is null. The
// flags ask for a new, writable file that is deleted with the device.
api::IDeviceRWBlock* CreateTemporaryFileBlock(const char* name, CPartition* part, uint32_t* error) {
    auto* block = new (std::nothrow) CFileRWBlock();
    if (block == nullptr) {
        *error = api::kEngNoMemory;
        return nullptr;
    }
    *error = block->Create(name, part, nullptr, false, false, true, true);
    if (*error != 0) {
        block->Destroy();
        return nullptr;
    }
    return block;
}

}  // namespace

api::IDeviceRWBlock* EngineModelDevices::CreateFileBlock(const char* name, CPartition* part,
                                                         uint32_t* error) {
    return CreateTemporaryFileBlock(name, part, error);
}

// Read-only checks and dumps of a partition read through the cache.
api::IDeviceRWBlock* EngineModelDevices::CreateCachedBlock(api::IDeviceRWBlock* device) {
    return CreateCachedRWBlock(device);
}

uint32_t EngineModelDevices::OpenDiskBlock(uint32_t index, api::IDeviceRWBlock** out) {
    auto* block = new (std::nothrow) CDiskDeviceRWBlock();
    if (block == nullptr) {
        return 0x1001A;
    }
    // Asks for write access; a disk reported as locked still becomes a read-only device. *out is
    // left alone on failure.
    uint32_t e = block->InitDiskDeviceRWBlock(index, false);
    if (e != 0) {
        block->Destroy();
        return e;
    }
    *out = block;
    return 0;
}

EngineModelDevices& EngineModelDevices::Get() {
    static EngineModelDevices devices;
    return devices;
}
