#include "arcdir_texts.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "arcdir_filer.h"
#include "archive/imgref.h"
#include "stub1/arc/arc.h"
#include "stub1/arc/arc_maps.h"
#include "stub1/arc_list.h"
#include "stub1/base_obj.h"
#include "stub1/disk.h"
#include "stub1/model_root.h"
#include "stub1/part.h"

namespace ArchiveDirectory {

namespace {

using DI = _DISK_INFO;
using PI = _PARTITION_INFO;
using ull = unsigned long long;

using GAI = _GET_ARCHIVE_INFO;

// Information flag bit 9, carried into the row's flag 4.
constexpr uint16_t kInfoBit9 = kArchiveInfoOption4;

constexpr uint64_t kPartExtended = 1u << 1;
constexpr uint64_t kPartPrimary = 1u << 0;
constexpr uint64_t kPartFormatted = 1u << 4;
constexpr uint64_t kPartSupported = 1u << 5;
constexpr uint64_t kPartSystem = 1u << 9;

constexpr uint32_t kKindPartition = 6;
constexpr uint32_t kKindVolume = 8;
constexpr uint8_t kRefHolderKind = 3;
constexpr uint8_t kRefNoIndex = 0x80;
// Backup parameters: the burner's number, and the options byte with its
// bit for saving an index file.
constexpr size_t kOffBurnerNumber = 1092;
constexpr uint8_t kBackupSaveIndex = 1u << 3;

const char* const kDiskFormatNew =
    "disk{%08x,%08x,%016llx,%016llx,%016llx,%08x,%08x,%08x,%08x,%016llx,%19s,%39s}";
const char* const kPartFormatNew =
    "part{%08x,%016llx,%016llx,%016llx,%016llx,%016llx,%08x,%08x,%08x,%08x,%02x,%04x,%04x,%02x,"
    "%016llx,%s,%s}";
const char* const kGuidTemplate = "0102030405060708-0102030405060708";

// Fixed parts of the partition texts, by version; every field has a fixed
// width, which is how the label is found behind them.
const char* const kPartFixed1 = "part{%8x,%8x,%8x,%8x,%8x,%8x,%8x,%8x,%2x,%2x,%4x,%4x,%2x,%2x,%2x,";
const char* const kPartFixed2 = "part{%8x,%8x,%8x,%8x,%8x,%8x,%8x,%8x,%2x,%2x,%4x,%4x,%2x,%8x,";
const char* const kPartFixed4 =
    "part{%08x,%016llx,%016llx,%016llx,%016llx,%016llx,%08x,%08x,%08x,%02x,%04x,%04x,%02x,%016llx,";
const char* const kPartFixed6 =
    "part{%08x,%016llx,%016llx,%016llx,%016llx,%016llx,%08x,%08x,%08x,%08x,%02x,%04x,%04x,%02x,"
    "%016llx,";

// The length a fixed format gives for the numbers 1 to 15: each conversion
// its width, everything else one character.
size_t FixedLength(const char* format) {
    size_t n = 0;
    for (const char* p = format; *p != '\0'; ++p) {
        if (*p != '%') {
            ++n;
            continue;
        }
        ++p;
        size_t width = 0;
        while (std::isdigit(static_cast<unsigned char>(*p))) {
            width = width * 10 + size_t(*p - '0');
            ++p;
        }
        while (*p == 'l') {
            ++p;
        }
        n += width > 0 ? width : 1;
    }
    return n;
}

std::string TrimBlanks(std::string s) {
    while (!s.empty() && s.back() == ' ') {
        s.pop_back();
    }
    size_t lead = 0;
    while (lead < s.size() && s[lead] == ' ') {
        ++lead;
    }
    return s.substr(lead);
}

// The MBR signature of the disk a record's handle names; 0 for no live
// disk or a failed read.
uint32_t DiskSignature(const DI& info) {
    CBaseObj* obj = CBaseObj::FromHandle(info.u64(DI::kOffSelf));
    if (obj == nullptr || !obj->IsDiskObj()) {
        return 0;
    }
    auto* disk = dynamic_cast<CDisk*>(obj);
    if (disk == nullptr) {
        return 0;
    }
    const uint32_t sector = disk->GetSectorSize();
    if (sector < 512 || sector > 65536) {
        return 0;
    }
    std::vector<uint8_t> buffer(sector);
    if (disk->DirectReadWrite(true, 0, 1, buffer.data(), false) != 0) {
        return 0;
    }
    return orv::LoadLe<uint32_t>(buffer.data() + 440);
}

std::string PartLabel(PI& info) {
    char label[PI::kVolumeLabelSize];
    info.Text(PI::kOffVolumeLabel, PI::kVolumeLabelSize, label);
    size_t n = std::strlen(label);
    if (n > 0 && label[n - 1] == ' ') {
        while (n > 0 && label[n - 1] == ' ') {
            --n;
        }
        label[n] = '\0';
        info.SetText(PI::kOffVolumeLabel, PI::kVolumeLabelSize, label);
    }
    return label;
}

void Append(FieldList& fields, ArchiveTableFieldIndex index, const char* text) {
    fields.push_back(CTableField(index, text));
}

void Append(FieldList& fields, ArchiveTableFieldIndex index, int value) {
    fields.push_back(CTableField(index, value));
}

void Append(FieldList& fields, ArchiveTableFieldIndex index, const ARC_GUID& value) {
    fields.push_back(CTableField(index, value));
}

ARC_GUID GuidAt(const uint8_t* p) {
    return ARC_GUID{orv::LoadLe<uint32_t>(p), orv::LoadLe<uint32_t>(p + 4)};
}

bool IsNetName(const char* name) {
    return strncasecmp(name, "ftp://", 6) == 0 || strncasecmp(name, "sftp://", 7) == 0 ||
           strncasecmp(name, "pipe://", 7) == 0 || strncasecmp(name, "pipe:", 5) == 0;
}

bool OpensForReading(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return false;
    }
    ::close(fd);
    return true;
}

bool IsPartitionKind(uint32_t kind) {
    return kind == kKindPartition || kind == kKindVolume;
}

CModelRoot* ManagerOf(CArchive& archive) {
    CModelRoot* man = archive.GetStubMan();
    return CModelRoot::Valid(man) ? man : CModelRoot::FirstRoot();
}

// The holder named by the archive's reference when the reference is of
// the kind that names one.
bool RefHolder(CArchive& archive, ObjID_tag& id) {
    const imgref_* ref = archive.GetArchiveRef();
    if (ref == nullptr || (ref->kind & imgref_::kKindMask) != kRefHolderKind) {
        return false;
    }
    std::memcpy(&id, reinterpret_cast<const uint8_t*>(ref) + offsetof(imgref_, holder), sizeof id);
    return true;
}

// The host the backup parameters name: their identifier, or when it is
// empty the object their handle names.
bool ParamsHost(CArchive& archive, ObjID_tag& id) {
    const _BACKUP_INFO* params = archive.GetBackupInfo();
    if (params == nullptr) {
        return false;
    }
    std::memcpy(&id, params->raw + _BACKUP_INFO::kOffArchivePartitionId, sizeof id);
    if (id.kind == 0) {
        CBaseObj* obj = CBaseObj::FromHandle(params->u64(_BACKUP_INFO::kOffArchivePartitionHandle));
        if (obj == nullptr || obj->GetID(&id) != 0) {
            std::memset(&id, 0, sizeof id);
            return false;
        }
    }
    return true;
}

// The partition the archive lies on: the backup parameters' host, else the
// reference's holder; false unless it is of a partition kind.
bool HostId(CArchive& archive, ObjID_tag& id) {
    if (!archive.IsBurnToCD() && ParamsHost(archive, id) && IsPartitionKind(id.kind)) {
        return true;
    }
    return RefHolder(archive, id) && IsPartitionKind(id.kind);
}

// The "vozd://" address of the partition an identifier names.
bool HostPath(CModelRoot* man, const ObjID_tag& id, char* out, size_t size) {
    if (man == nullptr || !IsPartitionKind(id.kind)) {
        return false;
    }
    auto* part = dynamic_cast<CPartition*>(man->GetObjByID(&id, 0, 0, nullptr));
    return part != nullptr && FormatVozdPath(part, out, "", size) != 0;
}

}  // namespace

// --- writers -----------------------------------------------------------------

int DescribeDisk(char* buffer, size_t size, const _DISK_INFO* disk) {
    if (buffer == nullptr || size == 0) {
        return 0;
    }
    char serial[DI::kSerialSize] = "";
    char vendor[DI::kModelSize] = "";
    uint32_t number = 0, signature = 0, heads = 0, perTrack = 0, perCylinder = 0, used = 0;
    uint64_t total = 0, chs = 0, cylinders = 0, flags = 0;
    if (disk != nullptr) {
        number = disk->u32(DI::kOffDiskNumber);
        signature = DiskSignature(*disk);
        total = disk->u64(DI::kOffFullSectors);
        chs = disk->u64(DI::kOffChsSectors);
        cylinders = disk->u64(DI::kOffCylinders);
        heads = disk->u32(DI::kOffHeads);
        perTrack = disk->u32(DI::kOffSectorsPerTrack);
        perCylinder = disk->u32(DI::kOffSectorsPerCylinder);
        used = disk->u32(DI::kOffUsedPartitions);
        flags = disk->Flags();
        disk->Text(DI::kOffSerial, sizeof serial, serial);
        disk->Text(DI::kOffModel, sizeof vendor, vendor);
    }
    return std::snprintf(buffer, size, kDiskFormatNew, number, signature, ull(total), ull(chs),
                         ull(cylinders), heads, perTrack, perCylinder, used, ull(flags), serial,
                         vendor);
}

int DescribePart(char* buffer, size_t size, _PARTITION_INFO* part) {
    if (buffer == nullptr || size == 0) {
        return 0;
    }
    if (part == nullptr) {
        return std::snprintf(buffer, size, kPartFormatNew, 0u, 0ull, 0ull, 0ull, 0ull, 0ull, 0u, 0u,
                             0u, 0u, 0x1eu, 0u, 0x0100u, 0u, 0ull,
                             "0000000000000000-0000000000000000", "");
    }
    const PI& p = *part;
    const uint64_t flags = p.u64(PI::kOffPartFlags);
    const uint64_t usedSize = p.u64(PI::kOffUsedSize);
    const bool formatted = (flags & kPartFormatted) != 0 && (flags & kPartExtended) == 0;
    const uint64_t volume = p.u64(PI::kOffVolumeSize);
    char guid[40];
    std::snprintf(guid, sizeof guid, "%08x%08x-%08x%08x", p.u32(PI::kOffPartTypeGuid),
                  p.u32(PI::kOffPartTypeGuid + 4), p.u32(PI::kOffPartTypeGuid + 8),
                  p.u32(PI::kOffPartTypeGuid + 12));
    const std::string label = PartLabel(*part);
    return std::snprintf(
        buffer, size, kPartFormatNew, p.u32(PI::kOffSerialBytes), ull(p.u64(PI::kOffNewStart)),
        ull(p.u64(PI::kOffSize)), ull(p.u64(PI::kOffFsSize)), ull(formatted ? usedSize : 0),
        ull(volume < usedSize ? 0 : volume - usedSize), p.u32(PI::kOffReservedSectors),
        p.u32(PI::kOffRootEnries), p.u32(PI::kOffClusterSize), p.u32(PI::kOffSectorSize),
        unsigned(p.u8(PI::kOffFSType)), unsigned(p.u16(PI::kOffNtfsVersion)), 0x0100u,
        unsigned(p.u8(PI::kOffPartMbrType)), ull(flags), guid, label.c_str());
}

int CPartInfoHelper::Describe7(char* buffer, size_t size) const {
    if (buffer == nullptr || size == 0) {
        return 0;
    }
    int n = 0;
    if (m_disk != nullptr) {
        n = DescribeDisk(buffer, size, m_disk);
        if (n < 0) {
            return n;
        }
    }
    const size_t used = size_t(n) < size ? size_t(n) : size - 1;
    const int m = DescribePart(buffer + used, size - used, m_part);
    return m < 0 ? m : n + m;
}

FieldList& operator<<(FieldList& fields, const CDiskInfoHelper& disk) {
    char serial[DI::kSerialSize] = "";
    if (disk.disk() != nullptr) {
        disk.disk()->Text(DI::kOffSerial, sizeof serial, serial);
    }
    char text[kDiskTextMax + 1];
    disk.Describe7(text, sizeof text);
    Append(fields, SourceID, serial);
    Append(fields, SourceDescription, text);
    return fields;
}

FieldList& operator<<(FieldList& fields, const CPartInfoHelper& part) {
    const int32_t serial =
        part.part() != nullptr ? int32_t(part.part()->u32(PI::kOffSerialBytes)) : 0;
    char text[kDiskTextMax + kPartTextMax + 1];
    part.Describe7(text, sizeof text);
    Append(fields, SourceID, int(serial));
    Append(fields, SourceDescription, text);
    return fields;
}

FieldList& operator<<(FieldList& fields, const _DISK_INFO& disk) {
    return fields << CDiskInfoHelper(&disk);
}

FieldList& operator<<(FieldList& fields, _PARTITION_INFO& part) {
    return fields << CPartInfoHelper(&part);
}

FieldList& operator<<(FieldList& fields, CDisk& disk) {
    DI info;
    if (disk.GetInfo(&info) != 0) {
        return fields;
    }
    return fields << CDiskInfoHelper(&info);
}

FieldList& operator<<(FieldList& fields, CPartition& part) {
    PI info;
    if (part.GetInfo(&info, 0, 0, 0) != 0) {
        return fields;
    }
    DI diskInfo;
    const DI* disk = nullptr;
    CBaseObj* obj = CBaseObj::FromHandle(info.u64(PI::kOffDiskHandle));
    if (obj != nullptr && obj->IsDiskObj()) {
        auto* d = dynamic_cast<CDisk*>(obj);
        if (d != nullptr && d->GetInfo(&diskInfo) == 0) {
            disk = &diskInfo;
        }
    }
    return fields << CPartInfoHelper(&info, disk);
}

FieldList& operator<<(FieldList& fields, CArchive& archive) {
    _GET_ARCHIVE_INFO info;
    if (archive.GetInfo2(&info) != 0) {
        return fields;
    }
    const uint16_t flags = info.u16(GAI::kOffFlags);
    Append(fields, ArchiveID, GuidAt(info.raw + GAI::kOffGuid));
    if ((flags & kArchiveInfoIncrement) != 0) {
        Append(fields, BaseArchiveID, GuidAt(info.raw + GAI::kOffBaseGuid));
    }
    static const int kRowType[] = {5, 2, 2, 1, 3, 4};
    const uint32_t arcType = info.u32(GAI::kOffArchiveType);
    const int rowType = arcType < 6 ? kRowType[arcType] : 0;
    Append(fields, ArchiveType, rowType);
    const uint8_t* object = info.raw + GAI::kOffObjectInfo;
    const bool objectKnown =
        orv::LoadLe<uint32_t>(object) != 0 && orv::LoadLe<uint32_t>(object + PI::kOffId) != 0;
    if (rowType == 2) {
        if (objectKnown) {
            PI part;
            std::memcpy(part.raw, object, PI::kSize);
            fields << part;
        }
    } else if (rowType == 5) {
        char text[32];
        const uint32_t volumes = info.u32(GAI::kOffFileCount);
        std::snprintf(text, sizeof text, "TotalArchives=%u", volumes > 0 ? volumes - 1 : 0);
        Append(fields, SourceDescription, text);
    } else if (rowType != 0) {
        if (arcType == 3 && objectKnown) {
            DI disk;
            std::memcpy(disk.raw, object, DI::kSize);
            fields << disk;
        } else {
            fields << CDiskInfoHelper(nullptr);
        }
    }
    char text[64];
    std::snprintf(text, sizeof text, "%llu", ull(info.u64(GAI::kOffTotalSize)));
    Append(fields, Size, text);

    const char* name = archive.GetArchiveName();
    if (name == nullptr) {
        name = "";
    }
    Append(fields, Location, CArchive::arcFilterCredentials(name));
    if (name[0] != '\0' && name[1] != ':') {
        const _BACKUP_INFO* params = archive.GetBackupInfo();
        char host[501];
        ObjID_tag id{};
        if (params != nullptr && archive.IsBurnToCD()) {
            std::snprintf(host, sizeof host, "cdb://drive%u.burner%u",
                          params->u32(_BACKUP_INFO::kOffCdBurner), params->u32(kOffBurnerNumber));
            Append(fields, HostAddress, host);
        } else if (HostId(archive, id) && HostPath(ManagerOf(archive), id, host, sizeof host)) {
            Append(fields, HostAddress, host);
        }
    }

    const uint64_t created = info.u64(GAI::kOffCreationTime);
    const int32_t seconds = created != 0 ? int32_t(uint32_t(created)) : int32_t(std::time(nullptr));
    Append(fields, Created, int(seconds));
    char header[GAI::kLabelSize];
    info.Text(GAI::kOffLabel, sizeof header, header);
    Append(fields, Description, header);
    const uint64_t dataPtr = info.u64(GAI::kOffAdditionalData);
    const uint32_t dataLength = info.u32(GAI::kOffAdditionalLength);
    if (dataPtr != 0 && dataLength != 0) {
        const char* data = reinterpret_cast<const char*>(uintptr_t(dataPtr));
        const size_t n =
            strnlen(data, dataLength < CTableField::kMaxText ? dataLength : CTableField::kMaxText);
        Append(fields, LongComment, std::string(data, n).c_str());
    }

    uint32_t word = 0;
    word |= (flags & kArchiveInfoIncrement) != 0 ? 1u << 0 : 0;
    word |= (flags & kArchiveInfoEncrypted) != 0 ? 1u << 1 : 0;
    word |= (flags & kArchiveInfoCompressed) != 0 ? 1u << 2 : 0;
    word |= (orv::LoadLe<uint64_t>(object + PI::kOffPartFlags) & kPartSystem) != 0 ? 1u << 3 : 0;
    word |= (flags & kInfoBit9) != 0 ? 1u << 4 : 0;
    word |= (flags & kArchiveInfoVirtualDrive) != 0 ? 1u << 5 : 0;
    word |= (info.u16(GAI::kOffOperationMask) & kArchiveOpIncrement) != 0 ? 1u << 6 : 0;
    char arc[40];
    const int n = DescribeFlags(arc, sizeof arc - 1, info.u32(GAI::kOffFileCount),
                                info.u32(GAI::kOffCompressionLevel), word);
    if (n > 0 && size_t(n) < sizeof arc - 1) {
        std::strcat(arc, "!");
    }
    Append(fields, ArchiveFlags, arc);
    return fields;
}

bool PutVfmLocation(FieldList& fields, CArchive* archive, const ARC_GUID& guid) {
    if (archive == nullptr || archive->GetArchiveName() == nullptr) {
        return false;
    }
    char path[kVfmPathRoom];
    if (!VfmCompanionPath(path, CArchive::arcFilterCredentials(archive->GetArchiveName()), ".vfm",
                          sizeof path)) {
        return false;
    }
    // A map on a partition of the model is not reachable from here: named
    // as it will be.
    ObjID_tag id{};
    const bool onModel = archive->GetBackupInfo() != nullptr
                             ? ParamsHost(*archive, id) && IsPartitionKind(id.kind)
                             : RefHolder(*archive, id);
    if (onModel || OpensForReading(path)) {
        Append(fields, MapLocation, path);
        return true;
    }
    // The map library holds only files of our own; one that fails its
    // checks is not named.
    char library[kVfmPathRoom];
    if (FormatVFMLibrPath(library, sizeof library) == 0 ||
        FormatVFMLibrFilePath(library, guid.low, guid.high, ".vfm", sizeof library) == 0) {
        return false;
    }
    CNAFile* file = OpenVfmLibrFileToRead(library);
    if (file == nullptr) {
        return false;
    }
    file->CloseFile();
    delete file;
    Append(fields, MapLocation, library);
    return true;
}

bool PutIndexLocation(FieldList& fields, CArchive* archive, const ARC_GUID& guid) {
    (void)guid;
    if (archive == nullptr || archive->IsBurnToCD()) {
        return false;
    }
    const imgref_* ref = archive->GetArchiveRef();
    if (ref != nullptr && (ref->kind & kRefNoIndex) != 0) {
        return false;
    }
    const _BACKUP_INFO* params = archive->GetBackupInfo();
    if (params != nullptr && (params->u8(_BACKUP_INFO::kOffBackupFlags2) & kBackupSaveIndex) == 0) {
        return false;
    }
    const char* name = archive->GetIndexName();
    if (name == nullptr || name[0] == '\0') {
        name = archive->GetArchiveName();
    }
    const char* file = archive->GetArchiveName();
    if (name == nullptr || name[0] == '\0' || IsNetName(name) ||
        (file != nullptr && IsNetName(file))) {
        return false;
    }
    const char* clean = CArchive::arcFilterCredentials(name);
    char path[1024];
    if (!VfmCompanionPath(path, clean, ".vfi", sizeof path)) {
        if (std::strlen(clean) >= sizeof path) {
            return false;
        }
        std::strcpy(path, clean);
    }
    const bool onModel = ref != nullptr && (ref->kind & imgref_::kKindMask) == kRefHolderKind;
    if (!onModel && !OpensForReading(path)) {
        // Remembered on the archive's own reference: no index to look for.
        if (ref != nullptr &&
            (archive->GetParent() == nullptr || archive->GetParent()->GetArchiveRef() != ref)) {
            imgref_* marked = CopyArcRef(ref);
            if (marked != nullptr) {
                marked->kind |= kRefNoIndex;
                archive->SetArchiveRef(marked);
                std::free(marked);
            }
        }
        return false;
    }
    Append(fields, IndexLocation, path);
    return true;
}

// --- readers -----------------------------------------------------------------

namespace {

// The nine numbers every version's disk text begins with, in their record
// fields, as many as were read.
template <class T>
void PutDiskNumbers(DI* disk, const T* v, int n) {
    static constexpr size_t kOff[9] = {
        DI::kOffDiskNumber,      DI::kOffBiosNumber,         DI::kOffFullSectors,
        DI::kOffChsSectors,      DI::kOffCylinders,          DI::kOffHeads,
        DI::kOffSectorsPerTrack, DI::kOffSectorsPerCylinder, DI::kOffUsedPartitions};
    for (int i = 0; i < 9 && i < n; ++i) {
        if (i >= 2 && i <= 4) {
            disk->set_u64(kOff[i], uint64_t(v[i]));
        } else {
            disk->set_u32(kOff[i], uint32_t(v[i]));
        }
    }
}

// The disk's whole flag word: its low 32 bits and the byte above them.
void PutDiskFlags(DI* disk, uint64_t word) {
    disk->set_u32(DI::kOffDiskFlags, uint32_t(word));
    disk->set_u8(DI::kOffDiskFlagsHigh, uint8_t(word >> 32));
}

// Serial and vendor are the conversions `at` and `at` + 1: those not read
// are empty.
void DropUnreadTexts(int n, int at, char* serial, char* vendor) {
    if (n < at + 1) {
        vendor[0] = serial[0] = '\0';
    } else if (n < at + 2) {
        vendor[0] = '\0';
    }
}

// The values of a partition text in the order of the newest text; old
// texts fill what they have.
struct PartValues {
    ull serial = 0, start = 0, size = 0, fsSize = 0, used = 0, maxSize = 0, flags = 0;
    unsigned fp1 = 0, fp2 = 0, fp3 = 0, sector = 0, fsType = 0, ntfs = 0, drive = 0, type = 0;

    // The first twelve of the oldest texts, each of 32 bits.
    void TakeNarrow(const unsigned* v) {
        serial = v[0], start = v[1], size = v[2], fsSize = v[3], used = v[4], maxSize = v[5];
        fp1 = v[6], fp2 = v[7], fp3 = v[8], fsType = v[9], ntfs = v[10], drive = v[11];
    }
};

}  // namespace

int ReadDiskText(const char* text, int version, _DISK_INFO* disk) {
    if (text == nullptr || disk == nullptr) {
        return 0;
    }
    const char* p = std::strstr(text, "disk{");
    if (p == nullptr) {
        return 0;
    }
    char serial[DI::kSerialSize] = {};
    char vendor[DI::kModelSize] = {};
    int n = 0;
    uint64_t flags = disk->Flags();
    auto setFlag = [&flags](unsigned value, int bit) {
        flags = (flags & ~(uint64_t{1} << bit)) | uint64_t{value & 1} << bit;
    };
    if (version == 1) {
        unsigned v[14] = {};
        n = std::sscanf(p, "disk{%8x,%8x,%8x,%8x,%8x,%8x,%8x,%8x,%8x,%2x,%2x,%2x,%2x,%2x,%19c,%39c",
                        &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9],
                        &v[10], &v[11], &v[12], &v[13], serial, vendor);
        PutDiskNumbers(disk, v, n);
        // The flags one by one, each into its bit; the second is not kept.
        const int bits[5] = {1, -1, 5, 7, 2};
        for (int i = 0; i < 5 && 9 + i < n; ++i) {
            if (bits[i] >= 0) {
                setFlag(v[9 + i], bits[i]);
            }
        }
        disk->set_u32(DI::kOffDiskFlags, uint32_t(flags));
        DropUnreadTexts(n, 14, serial, vendor);
    } else if (version == 2 || version == 3) {
        unsigned v[10] = {};
        n = std::sscanf(p, "disk{%8x,%8x,%8x,%8x,%8x,%8x,%8x,%8x,%8x,%8x,%19c,%39c", &v[0], &v[1],
                        &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9], serial, vendor);
        PutDiskNumbers(disk, v, n);
        if (n >= 10) {
            // The whole word: the bits above 32 are cleared.
            PutDiskFlags(disk, v[9]);
        }
        DropUnreadTexts(n, 10, serial, vendor);
    } else {
        unsigned number = 0, drive = 0, heads = 0, perTrack = 0, perCylinder = 0, used = 0;
        ull total = 0, chs = 0, cylinders = 0, word = 0;
        n = std::sscanf(p, "disk{%8x,%8x,%16llx,%16llx,%16llx,%8x,%8x,%8x,%8x,%16llx,%19c,%39c",
                        &number, &drive, &total, &chs, &cylinders, &heads, &perTrack, &perCylinder,
                        &used, &word, serial, vendor);
        const ull v[9] = {number, drive, total, chs, cylinders, heads, perTrack, perCylinder, used};
        PutDiskNumbers(disk, v, n);
        if (n >= 10) {
            PutDiskFlags(disk, word);
        }
        DropUnreadTexts(n, 10, serial, vendor);
    }
    if (n <= 0) {
        return 0;
    }
    disk->SetText(DI::kOffSerial, DI::kSerialSize, TrimBlanks(serial).c_str());
    disk->SetText(DI::kOffModel, DI::kModelSize, TrimBlanks(vendor).c_str());
    return n;
}

int ReadPartText(const char* text, int version, _PARTITION_INFO* part) {
    if (text == nullptr || part == nullptr) {
        return 0;
    }
    const char* p = std::strstr(text, "part{");
    if (p == nullptr) {
        return 0;
    }
    PI& r = *part;
    int n = 0;
    size_t fixed = 0;
    PartValues x;
    bool haveSector = false, haveType = false, haveFlags = false;
    if (version == 1) {
        unsigned v[15] = {};
        n = std::sscanf(p, kPartFixed1, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7],
                        &v[8], &v[9], &v[10], &v[11], &v[12], &v[13], &v[14]);
        x.TakeNarrow(v);
        if (n > 0) {
            uint64_t f = r.u64(PI::kOffPartFlags) | kPartSupported;
            const uint64_t bits[3] = {kPartExtended, kPartPrimary, kPartFormatted};
            for (int i = 0; i < 3 && 12 + i < n; ++i) {
                f = (v[12 + i] & 1) != 0 ? f | bits[i] : f & ~bits[i];
            }
            r.set_u64(PI::kOffPartFlags, f);
        }
        fixed = FixedLength(kPartFixed1);
    } else if (version == 2 || version == 3) {
        unsigned v[14] = {};
        n = std::sscanf(p, kPartFixed2, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7],
                        &v[8], &v[9], &v[10], &v[11], &v[12], &v[13]);
        x.TakeNarrow(v);
        x.type = v[12], x.flags = v[13];
        haveType = n >= 13;
        haveFlags = n >= 14;
        fixed = FixedLength(kPartFixed2);
    } else if (version == 4 || version == 5) {
        unsigned s = 0;
        n = std::sscanf(
            p, "part{%8x,%16llx,%16llx,%16llx,%16llx,%16llx,%8x,%8x,%8x,%2x,%4x,%4x,%2x,%16llx,",
            &s, &x.start, &x.size, &x.fsSize, &x.used, &x.maxSize, &x.fp1, &x.fp2, &x.fp3,
            &x.fsType, &x.ntfs, &x.drive, &x.type, &x.flags);
        x.serial = s;
        haveType = n >= 13;
        haveFlags = n >= 14;
        fixed = FixedLength(kPartFixed4);
    } else {
        unsigned s = 0;
        n = std::sscanf(
            p,
            "part{%8x,%16llx,%16llx,%16llx,%16llx,%16llx,%8x,%8x,%8x,%8x,%2x,%4x,%4x,%2x,%16llx,",
            &s, &x.start, &x.size, &x.fsSize, &x.used, &x.maxSize, &x.fp1, &x.fp2, &x.fp3,
            &x.sector, &x.fsType, &x.ntfs, &x.drive, &x.type, &x.flags);
        x.serial = s;
        haveSector = n >= 10;
        haveType = n >= 14;
        haveFlags = n >= 15;
        fixed = FixedLength(kPartFixed6);
        // Rows from version 7 on name the partition's GUID after the numbers.
        if (version >= 7 || version <= 0) {
            const size_t length = std::strlen(p);
            if (n >= 15 && length > fixed + 33) {
                unsigned g[4] = {};
                const int m = std::sscanf(p + fixed, "%8x%8x-%8x%8x", &g[0], &g[1], &g[2], &g[3]);
                for (int i = 0; i < m && i < 4; ++i) {
                    r.set_u32(PI::kOffPartTypeGuid + 4 * size_t(i), g[i]);
                }
                if (m > 0) {
                    n += m;
                }
            }
            fixed += std::strlen(kGuidTemplate) + 1;
        }
    }
    if (n <= 0) {
        return 0;
    }
    // The values in their record fields, as many as were read; the order
    // of the first twelve is the same in every version.
    const int sectorShift = haveSector ? 1 : 0;
    if (n >= 1)
        r.set_u32(PI::kOffSerialBytes, uint32_t(x.serial));
    if (n >= 2)
        r.set_u64(PI::kOffNewStart, x.start);
    if (n >= 3)
        r.set_u64(PI::kOffSize, x.size);
    if (n >= 4)
        r.set_u64(PI::kOffFsSize, x.fsSize);
    if (n >= 5)
        r.set_u64(PI::kOffUsedSize, x.used);
    if (n >= 6)
        r.set_u64(PI::kOffMaxSize, x.maxSize);
    if (n >= 7)
        r.set_u32(PI::kOffReservedSectors, x.fp1 & 0xFF);
    if (n >= 8)
        r.set_u32(PI::kOffRootEnries, x.fp2);
    if (n >= 9)
        r.set_u32(PI::kOffClusterSize, x.fp3);
    if (haveSector)
        r.set_u32(PI::kOffSectorSize, x.sector);
    if (n >= 10 + sectorShift)
        r.set_u8(PI::kOffFSType, uint8_t(x.fsType));
    if (n >= 11 + sectorShift)
        r.set_u16(PI::kOffNtfsVersion, uint16_t(x.ntfs));
    if (n >= 12 + sectorShift)
        r.set_u16(PI::kOffDeviceCode, uint16_t(x.drive));
    if (haveType)
        r.set_u8(PI::kOffPartMbrType, uint8_t(x.type));
    if (haveFlags)
        r.set_u64(PI::kOffPartFlags, x.flags);

    // The label fills the rest up to the closing brace.
    const size_t length = std::strlen(p);
    std::string label;
    if (length > fixed) {
        label.assign(p + fixed, length - fixed);
        if (!label.empty() && label.back() == '}') {
            label.pop_back();
        }
        if (label.size() > PI::kVolumeLabelSize - 1) {
            // Not inside a UTF-8 sequence.
            size_t n = PI::kVolumeLabelSize - 1;
            while (n > 0 && (uint8_t(label[n]) & 0xC0) == 0x80) {
                --n;
            }
            label.resize(n);
        }
    }
    r.SetText(PI::kOffVolumeLabel, PI::kVolumeLabelSize, label.c_str());
    return n;
}

int ReadArcText(const char* text, int version, ARC_INFO* info) {
    if (info == nullptr) {
        return 0;
    }
    std::memset(info, 0, sizeof *info);
    info->flags[6] = 1;
    if (text == nullptr) {
        return 0;
    }
    const char* p = std::strstr(text, "arc{");
    if (p == nullptr) {
        return 0;
    }
    unsigned files = 0, level = 0;
    if (version == 8 || version <= 0) {
        unsigned word = 0;
        // Written with at least 4 and 2 digits: a count above 9999 or a
        // level above 99 takes more, and is read whole.
        const int n = std::sscanf(p, "arc{%u,%u,%x", &files, &level, &word);
        if (n >= 3) {
            for (int k = 0; k < 9; ++k) {
                info->flags[k] = (word >> k) & 1;
            }
        }
        info->files = uint16_t(files);
        info->level = uint8_t(level);
        return n < 0 ? 0 : n;
    }
    // Older rows: the flags one by one, as many as the version wrote.
    const int count = version <= 2 ? 4 : version <= 4 ? 5 : 7;
    unsigned f[7] = {};
    const int n = std::sscanf(p, "arc{%8x,%8x,%2u,%2u,%2u,%2u,%2u,%2u,%2u", &files, &level, &f[0],
                              &f[1], &f[2], &f[3], &f[4], &f[5], &f[6]);
    info->files = uint16_t(files);
    info->level = uint8_t(level);
    for (int k = 0; k < count && k + 2 < n; ++k) {
        info->flags[k] = f[k] != 0 ? 1 : 0;
    }
    if (n < 0) {
        return 0;
    }
    return n > count + 2 ? count + 2 : n;
}

int DescribeFlags(char* buffer, size_t size, uint32_t files, uint32_t level, uint32_t flags) {
    if (buffer == nullptr || size == 0) {
        return 0;
    }
    return std::snprintf(buffer, size, "arc{%04u,%02u,%08x}", files & 0xFFFF, level & 0xFF, flags);
}

int CTableRow::GetArchiveInfo(ARC_INFO* info) const {
    const int version = fieldAsInt(DBVersion);
    if (version > kDBVersion) {
        if (info != nullptr) {
            std::memset(info, 0, sizeof *info);
            info->flags[6] = 1;
        }
        return 0;
    }
    return ReadArcText(fieldAsString(ArchiveFlags), version, info);
}

int CTableRow::GetSourceDiskInfo(_DISK_INFO* info) const {
    const int type = fieldAsInt(ArchiveType);
    if (type != 1 && type != 2 && type != 8) {
        return kWrongType;
    }
    const int version = fieldAsInt(DBVersion);
    if (version > kDBVersion || info == nullptr) {
        return kBadVersion;
    }
    return ReadDiskText(fieldAsString(SourceDescription), version, info) > 0 ? kOk : kBadVersion;
}

int CTableRow::GetSourcePartInfo(_PARTITION_INFO* info) const {
    const int type = fieldAsInt(ArchiveType);
    if (type != 2 && type != 9) {
        return kWrongType;
    }
    const int version = fieldAsInt(DBVersion);
    if (version > kDBVersion || info == nullptr) {
        return kBadVersion;
    }
    return ReadPartText(fieldAsString(SourceDescription), version, info) > 0 ? kOk : kBadVersion;
}

}  // namespace ArchiveDirectory

bool ArchiveDir_GetArcHdrGuid(CArchive* archive, ArchiveDirectory::ARC_GUID& guid) {
    guid = ArchiveDirectory::ARC_GUID{};
    if (archive == nullptr || archive->GetHeader() == nullptr) {
        return false;
    }
    const uint64_t id = archive->GetImageGUID();
    guid = ArchiveDirectory::ARC_GUID{uint32_t(id), uint32_t(id >> 32)};
    return !guid.isZero();
}
