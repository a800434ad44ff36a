// Where a restart area can lie, and the saver's set-up: loading an
// interrupted operation's area from sector 0, or finding room for a new one
// in the first track, in the Microsoft reserved partition or in a file of the
// EFI system partition.
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "base/byte_order.h"
#include "base/guid_text.h"
#include "core/api/result_codes.h"
#include "restart_efi_undo.h"
#include "restart_saver.h"
#include "runtime/log_api.h"
#include "stub1/disk.h"
#include "stub1/part.h"
#include "vozd/src/facade/vozd.h"
#include "vozd/src/fs_ioctl.h"
#include "vozd/src/fs_records.h"

namespace rs = restart_sector;

namespace {

constexpr const char* kMsrGuid = "E3C9E316-0B5C-4DB8-817D-F92DF00215AE";
constexpr const char* kEfiGuid = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B";
// The first track's area: the data sector and the saved sector 0.
constexpr uint64_t kFirstTrackData = 56;
constexpr uint64_t kFirstTrackCopy = 62;
constexpr uint64_t kFirstTrackEnd = 63;

bool GptTypeIs(CPartition* part, const char* text) {
    base::Guid g{};
    return base::ParseGuid(text, &g) && std::memcmp(part->GetVolumeGptTypeGUID(), &g, 16) == 0;
}

bool IsBasicGpt(CDisk* disk) {
    return disk->DiskType == kDiskGpt && !disk->IsDynamic();
}

// The first used partition of the disk, in disk order, of a GPT type.
CPartition* FindByGptType(CDisk* disk, const char* type, bool formatted) {
    for (CPartition* p = disk->GetFirstNotFreePartitionEx(); p != nullptr;
         p = disk->GetNextNotFreePartitionEx(p)) {
        if (GptTypeIs(p, type) && (!formatted || p->IsFormatted())) {
            return p;
        }
    }
    return nullptr;
}

// The start a FAT or NTFS volume records for itself (its hidden sectors),
// or 0 when the partition holds no such boot sector.
uint64_t RecordedStart(CDisk* disk, CPartition* part) {
    api::IDeviceRWBlock* device = disk->GetDiskRWBlock();
    const uint32_t size = disk->GetSectorSize();
    if (device == nullptr || size < 512) {
        return 0;
    }
    std::string sector(size, '\0');
    CBreakFreeRWBlock io(disk->Layers().Disks(), device);
    const uint32_t r = io.ReadBytes(part->GetStart() * size, sector.data(), size, 0);
    io.SetInner(nullptr);
    const auto* b = reinterpret_cast<const uint8_t*>(sector.data());
    if (r != 0 || b[510] != 0x55 || b[511] != 0xAA || base::LoadLe16(b + 11) != size) {
        return 0;
    }
    return base::LoadLe32(b + 28);
}

}  // namespace

const char* COrvRestartSaver::GetRestartAreaName(uint32_t type) {
    switch (type) {
        case kAreaInvalid:
            return "invalid";
        case kAreaFirstTrack:
            return "first_track";
        case kAreaEfi:
            return "EFI";
        case kAreaMsr:
            return "MSR";
        default:
            return "";
    }
}

void COrvRestartSaver::AddArea(const RestartArea& area) {
    m_areas.push_back(std::make_unique<RestartArea>(area));
}

uint32_t COrvRestartSaver::Init(CDisk* disk) {
    if (disk == nullptr) {
        return api::kErrInvalid;
    }
    if (disk->GetDiskRWBlock() == nullptr) {
        return api::kErrInvalid;
    }
    m_pDisk = disk;
    m_pSectorIO =
        std::make_unique<CBreakFreeRWBlock>(disk->Layers().Disks(), disk->GetDiskRWBlock());
    const uint32_t size = GetSectorSize();
    if (!m_sector.empty() || size < 512) {
        return api::kEngBadParam;
    }
    m_sector.assign(size, 0);
    if (uint32_t r = ReadSector(0, m_sector.data()); r != 0) {
        return r;
    }
    const uint8_t* s = m_sector.data();
    if (!IsRecord(s)) {
        return 0;
    }
    logprintf("Found restart signature on disk %u\n", disk->GetDiskNumber());
    RestartArea area;
    area.dataStart = base::LoadLe64(s + rs::kDataStart);
    area.dataSectors = base::LoadLe32(s + rs::kDataSectors);
    area.mbrCopySector = base::LoadLe64(s + rs::kMbrCopySector);
    area.type = s[rs::kAreaType];
    m_startCount = 1;
    m_dataSize = base::LoadLe64(s + rs::kDataSize);
    m_journalReleased = s[rs::kJournalReleased] != 0;
    m_identity.clear();
    {
        const uint8_t* id = s + rs::kEntryIdentity;
        if (std::any_of(id, id + rs::kEntryIdentitySize, [](uint8_t b) { return b != 0; })) {
            m_identity.assign(id, id + rs::kEntryIdentitySize);
        }
    }
    m_pOperationInfo = std::make_unique<OperationInfo>();
    std::memcpy(m_pOperationInfo.get(), s + rs::kOperationInfo, sizeof(OperationInfo));
    m_areas.clear();
    AddArea(area);
    m_pActiveArea = m_areas.front().get();
    if (area.type == kAreaEfi || area.type == kAreaMsr) {
        CPartition* part = disk->GetPartByAddress(area.dataStart);
        if (CPartition::Valid(part) && !part->IsFreeSpace()) {
            (area.type == kAreaEfi ? m_pEfiPartition : m_pMsrPartition) = part;
            part->Lock(1, 0, 1);
            m_efiFileMade = area.type == kAreaEfi;
        }
    }
    logprintf("Loaded restart area of type %u (\"%s\")\n", area.type,
              GetRestartAreaName(area.type));
    m_state = kRunning;
    return 0;
}

uint32_t COrvRestartSaver::InitToContinue(CDisk* disk) {
    const uint32_t r = Init(disk);
    return IsRunning() ? r : api::kErrFailed;
}

uint32_t COrvRestartSaver::FindArea(CPartition* subject, bool probeOnly) {
    if (CreateAreaInFirstTrack() == 0 || CreateAreaOnMsrPartition(subject) == 0 ||
        CreateAreaOnEfiPartition(subject, probeOnly) == 0) {
        return 0;
    }
    return api::kErrFailed;
}

uint32_t COrvRestartSaver::InitToLogOperation(CDisk* disk, CPartition* subject) {
    if (uint32_t r = Init(disk); r != 0) {
        return r;
    }
    if (IsRunning()) {
        // An interrupted operation is still recorded on the disk.
        return api::kErrFailed;
    }
    logprintf("Creating restart area on disk %u\n", disk->GetDiskNumber());
    if (FindArea(subject, false) != 0) {
        logprintf("Restart area is not possible to create\n");
        return api::kErrFailed;
    }
    m_state = kListed;
    return 0;
}

uint32_t COrvRestartSaver::InitToPossibilityCheck(CDisk* disk, CPartition* subject) {
    if (uint32_t r = Init(disk); r != 0) {
        return r;
    }
    if (IsRunning()) {
        return 0;
    }
    logprintf("Probing disk %u to create restart area\n", disk->GetDiskNumber());
    if (FindArea(subject, true) != 0) {
        logprintf("Restart area is not possible to create\n");
        return api::kErrFormatLimit;
    }
    m_state = kListed;
    return 0;
}

uint32_t COrvRestartSaver::CreateAreaInFirstTrack() {
    logprintf("COrvRestartSaver::CreateAreaInFirstTrack:entry\n");
    auto fail = [] {
        logprintf("COrvRestartSaver::CreateAreaInFirstTrack:return %s\n", "FAIL");
        return uint32_t(api::kErrFailed);
    };
    CDisk* disk = m_pDisk;
    if (disk->IsDynamic() && !disk->IsLdm()) {
        logprintf("Failed: disk is dynamic and not LDM\n");
        return fail();
    }
    if (!(disk->DiskType == kDiskMbr || IsBasicGpt(disk))) {
        logprintf("Failed: disk is not MBR or Basic GPT\n");
        return fail();
    }
    const uint32_t track = disk->GetPhysicalGeometry().sectorsPerTrack;
    if (track <= 62) {
        logprintf("Failed: disk track size is too small: %u\n", track);
        return fail();
    }
    if (CPartition* first = disk->GetFirstNotFreePartitionEx(); first != nullptr) {
        if (!CPartition::Valid(first)) {
            return fail();
        }
        if (first->GetStart() < kFirstTrackEnd) {
            logprintf("Failed: first part start less then 3f: %llx\n",
                      static_cast<unsigned long long>(first->GetStart()));
            return fail();
        }
        const uint64_t recorded = first->IsFormatted() ? RecordedStart(disk, first) : 0;
        if (recorded != 0 && recorded < kFirstTrackEnd) {
            logprintf("Failed: old first partition start is less the 3f");
            return fail();
        }
    }
    AddArea({kFirstTrackData, 1, kFirstTrackCopy, kAreaFirstTrack});
    logprintf("COrvRestartSaver::CreateAreaInFirstTrack:return %s\n", "OK");
    return 0;
}

uint32_t COrvRestartSaver::CreateAreaOnMsrPartition(CPartition* subject) {
    if (subject == nullptr) {
        return api::kErrInvalid;
    }
    logprintf("COrvRestartSaver::CreateAreaOnMsrPartition:entry\n");
    if (!IsBasicGpt(m_pDisk)) {
        logprintf("Failed: disk required to be Basic GPT:return\n");
        return api::kErrBadObjectKind;
    }
    auto fail = [](const char* why) {
        logprintf("%s", why);
        logprintf("COrvRestartSaver::CreateAreaOnMsrPartition:return FAIL\n");
        return uint32_t(api::kErrFailed);
    };
    CPartition* msr = FindByGptType(m_pDisk, kMsrGuid, false);
    if (msr == nullptr) {
        return fail("Failed: MSR partition is not found\n");
    }
    if (msr == subject) {
        return fail("Failed: MSR partition is operations subject\n");
    }
    if (msr->IsFormatted()) {
        return fail("Failed: MSR partition contain file system\n");
    }
    if (msr->GetSize() <= 1) {
        logprintf("Failed: MSR is too small. Size: %llX sectors\n",
                  static_cast<unsigned long long>(msr->GetSize()));
        return fail("");
    }
    if (msr->Lock(1, 0, 1) != 0) {
        return fail("Failed: MSR partition is not lockable\n");
    }
    m_pMsrPartition = msr;
    AddArea({msr->GetStart(), 1, msr->GetEnd(), kAreaMsr});
    logprintf("COrvRestartSaver::CreateAreaOnMsrPartition:return OK\n");
    return 0;
}

uint32_t COrvRestartSaver::CreateAreaOnEfiPartition(CPartition* subject, bool probeOnly) {
    if (subject == nullptr) {
        return api::kErrInvalid;
    }
    logprintf("COrvRestartSaver::CreateAreaOnEfiPartition:entry\n");
    if (!IsBasicGpt(m_pDisk)) {
        logprintf("Failed: disk required to be Basic GPT:return\n");
        return api::kErrBadObjectKind;
    }
    auto fail = [](const char* why) {
        logprintf("%s", why);
        logprintf("COrvRestartSaver::CreateAreaOnEfiPartition:return FAIL\n");
        return uint32_t(api::kErrFailed);
    };
    CPartition* efi = FindByGptType(m_pDisk, kEfiGuid, true);
    if (efi == nullptr) {
        return fail("Failed: EFI partition is not found\n");
    }
    if (efi == subject) {
        return fail("Failed: EFI partition is operations subject\n");
    }
    if (efi->Lock(1, 0, 1) != 0) {
        return fail("Failed: EFI partition is not lockable\n");
    }
    if (probeOnly) {
        efi->UnLock();
        logprintf("Possible to create\n");
        logprintf("COrvRestartSaver::CreateAreaOnEfiPartition:return OK\n");
        return 0;
    }
    const uint32_t r = MakeEfiFile(efi);
    logprintf("COrvRestartSaver::CreateAreaOnEfiPartition:return %s\n", r == 0 ? "OK" : "FAIL");
    if (r != 0) {
        efi->UnLock();
        return api::kErrFailed;
    }
    m_pEfiPartition = efi;
    return 0;
}

uint32_t COrvRestartSaver::MakeEfiFile(CPartition* efi) {
    // The file's allocation is undone at the next start if a cut comes
    // before it is whole on the medium.
    CEfiChange change(m_pDisk, efi);
    VOZD::CVOZD* volume = change.Volume();
    if (volume == nullptr) {
        logprintf("Failed: could not create VOZD on EFI partition\n");
        return api::kErrFailed;
    }
    uint64_t freeClusters = 0;
    uint64_t totalClusters = 0;
    uint32_t cluster = 0;
    uint32_t serialLength = 0;
    uint8_t serial[16] = {};
    char label[260] = {};
    VOZD::VolumeState state{};
    uint32_t bytesPerSector = 0;
    const uint32_t sector = m_pDisk->GetSectorSize();
    uint32_t r = volume->GetVolumeInfo(&freeClusters, &totalClusters, &cluster, serial,
                                       sizeof serial, &serialLength, VOZD::kNameUtf8, label,
                                       sizeof label - 1, &state, &bytesPerSector);
    if (r != 0 || cluster == 0 || cluster % sector != 0) {
        logprintf("Failed: could not get filesystem info\n");
        return api::kErrFailed;
    }
    VOZD::VOZDFileHandle* file = nullptr;
    r = volume->Open(&file, VOZD::kNameUtf8, kEfiFileName,
                     VOZD::kOpenCreate | VOZD::kOpenExclusive);
    if (r == api::kErrExists && !IsRunning()) {
        // Sector 0 holds no running area: no restart sector names the
        // file, which a cut after the last Stop (or before the first)
        // left behind.
        logprintf("Removing stale KZNRST00 file\n");
        file = nullptr;
        if (volume->Unlink(VOZD::kNameUtf8, kEfiFileName) == 0 && volume->FlushAll() == 0) {
            r = volume->Open(&file, VOZD::kNameUtf8, kEfiFileName,
                             VOZD::kOpenCreate | VOZD::kOpenExclusive);
        }
    }
    if (r != 0 || file == nullptr) {
        logprintf(r == api::kErrExists ? "Failed: KZNRST00 file already exists\n"
                                       : "Failed: could not create KZNRST00 file\n");
        return api::kErrFailed;
    }
    const std::string zeros(size_t(cluster) * 2, '\0');
    size_t written = 0;
    const char* why = nullptr;
    uint32_t extents[4] = {};
    uint64_t offset = 0;
    r = volume->Write(&written, zeros.data(), zeros.size(), file);
    if (r != 0 || written != zeros.size()) {
        why = "Failed: could not write KZNRST00 file\n";
    } else if (volume->Flush(file) != 0) {
        why = "Failed: restart file flush failed\n";
    }
    if (why == nullptr) {
        uint8_t in[32] = {};
        std::memcpy(in, &file->file, sizeof file->file);
        in[27] = 2;
        size_t returned = 0;
        r = volume->FsIoControl(VOZD::kIoGetRetrievalPointers, in, sizeof in, extents,
                                sizeof extents, &returned);
        if (r == api::kErrMoreData) {
            why =
                "Failed: restart file consists of more than one extent, this case is not "
                "supported\n";
        } else if (r != 0 || extents[0] != 1 || extents[3] == 0xFFFFFFFF) {
            why = "Failed: restart file allocation error\n";
        }
    }
    if (why == nullptr) {
        size_t returned = 0;
        uint32_t lcn = extents[3];
        r = volume->FsIoControl(VOZD::kIoGetVolumeLcn2Lbo, &lcn, sizeof lcn, &offset, sizeof offset,
                                &returned);
        if (r != 0 || returned != sizeof offset) {
            why = "Failed: restart can't get restart file allocation info\n";
        }
    }
    volume->Close(file);
    if (why != nullptr) {
        logprintf("%s", why);
        // A file that holds no area would block every later attempt.
        volume->Unlink(VOZD::kNameUtf8, kEfiFileName);
        volume->FlushAll();
        return api::kErrFailed;
    }
    // The restart sector may name the file only once it is on the medium.
    if (change.End() != 0) {
        logprintf("Failed: restart file flush failed\n");
        return api::kErrFailed;
    }
    const uint64_t s = offset / sector;
    const uint64_t k = cluster / sector;
    const uint64_t clusters = uint64_t(extents[2]) - extents[1];
    AddArea({efi->GetStart() + s + k, (clusters - 1) * k, efi->GetStart() + s, kAreaEfi});
    m_efiFileMade = true;
    return 0;
}

void COrvRestartSaver::UndoEfiChange(CDisk* disk) {
    if (disk != nullptr && IsBasicGpt(disk)) {
        CEfiUndoBlock::UndoLeft(disk, FindByGptType(disk, kEfiGuid, false));
    }
}

// The model notes this file's presence for the look below.
static_assert(std::string_view(COrvRestartSaver::kEfiFileName) == CPartition::kEfiRestartFile);

bool COrvRestartSaver::RemoveStaleEfiFile(CDisk* disk) {
    if (disk == nullptr || !IsBasicGpt(disk)) {
        return false;
    }
    // Formatted or not as the model read it: the mount below tells.
    CPartition* efi = FindByGptType(disk, kEfiGuid, false);
    if (efi == nullptr) {
        return false;
    }
    // The build's own mount found no file, and nothing wrote the volume
    // since: no mount of the look's own.
    if (efi->RestartFileAtBuild() == 0) {
        return false;
    }
    {
        CEfiChange look(disk, efi, false);
        VOZD::CVOZD* volume = look.Volume();
        VOZD::VOZDFileHandle* file = nullptr;
        if (volume == nullptr || volume->Open(&file, VOZD::kNameUtf8, kEfiFileName, 0) != 0 ||
            file == nullptr) {
            return false;
        }
        volume->Close(file);
    }
    if (efi->Lock(1, 0, 1) != 0) {
        logprintf("Failed: EFI partition is not lockable\n");
        return false;
    }
    logprintf("Removing stale KZNRST00 file\n");
    CEfiChange change(disk, efi);
    VOZD::CVOZD* volume = change.Volume();
    const bool removed = volume != nullptr && volume->Unlink(VOZD::kNameUtf8, kEfiFileName) == 0 &&
                         volume->FlushAll() == 0 && change.End() == 0;
    if (!removed) {
        logprintf("Reset info file failed to delete\n");
    }
    change.End();
    efi->UnLock();
    return removed;
}

void COrvRestartSaver::ReleaseEfiFile() {
    CPartition* efi = m_pEfiPartition;
    if (m_efiFileMade) {
        // Only once no restart sector names the file's clusters.
        CEfiChange change(m_pDisk, efi);
        VOZD::CVOZD* volume = change.Volume();
        if (volume == nullptr || volume->Unlink(VOZD::kNameUtf8, kEfiFileName) != 0 ||
            volume->FlushAll() != 0 || change.End() != 0) {
            logprintf("Reset info file failed to delete\n");
        }
    }
    if (efi->IsLocked()) {
        efi->UnLock();
    }
}

COrvRestartSaver::~COrvRestartSaver() {
    if (m_pEfiPartition != nullptr) {
        if (m_pActiveArea == nullptr) {
            ReleaseEfiFile();
        } else if (m_pEfiPartition->IsLocked()) {
            // The area stays on the disk, and with it its file.
            m_pEfiPartition->UnLock();
        }
    }
    if (m_pMsrPartition != nullptr && m_pMsrPartition->IsLocked()) {
        m_pMsrPartition->UnLock();
    }
    if (m_pSectorIO != nullptr) {
        m_pSectorIO->SetInner(nullptr);
    }
}
