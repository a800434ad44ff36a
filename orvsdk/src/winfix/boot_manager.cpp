#include "boot_manager.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "archive/arc_file.h"
#include "archive/na_file.h"
#include "base/byte_order.h"
#include "core/api/result_codes.h"
#include "runtime/log_api.h"
#include "stub1/arc/vozd_file.h"
#include "stub1/disk.h"
#include "stub1/part.h"

int g_bootManInitPause = 2;

namespace {

constexpr uint32_t kMbrBytes = 512;
constexpr size_t kOffOptionValue = 416;
constexpr size_t kOffChecksum = 424;
constexpr size_t kOffSavedChecksum = 428;
constexpr size_t kOffFlags = 432;
constexpr size_t kOffZero = 434;
constexpr size_t kOffSignature = 436;
constexpr size_t kOffDiskSignature = 440;
constexpr size_t kOffTable = 446;
constexpr size_t kTableBytes = 64;
constexpr char kAltTag[] = "AlT_sIgN";
constexpr size_t kAltTagBytes = 8;
constexpr size_t kLastTagOffset = 20386;
constexpr uint16_t kTicksPerSecond = 18;

// Options area fields (packed, some at odd offsets).
constexpr size_t kOffAreaTime = 4;
constexpr size_t kOffAreaZero = 9;
constexpr size_t kOffAreaSelection = 11;
constexpr size_t kOffAreaMark = 13;

struct FileDeleter {
    void operator()(CNAFile* f) const { delete f; }
};
using FilePtr = std::unique_ptr<CNAFile, FileDeleter>;

uint32_t Sectors(uint32_t bytes, uint32_t sectorSize) {
    return (bytes + sectorSize - 1) / sectorSize;
}

// The disk's sector size when the boot manager's layout fits it; 0 otherwise.
uint32_t UsableSectorSize(CDisk* disk) {
    const uint32_t size = disk->GetSectorSize();
    return size >= kMbrBytes && size % kMbrBytes == 0 ? size : 0;
}

uint32_t ReadSectors(CDisk* disk, uint64_t first, uint32_t count, std::vector<uint8_t>& out) {
    out.assign(size_t(count) * disk->GetSectorSize(), 0);
    return disk->DiskReadWrite(true, first, count, out.data(), nullptr, false);
}

uint32_t WriteSectors(CDisk* disk, uint64_t first, std::vector<uint8_t>& data) {
    const uint32_t count = uint32_t(data.size() / disk->GetSectorSize());
    return disk->DiskReadWrite(false, first, count, data.data(), nullptr, false);
}

bool HasSignature(const uint8_t* mbr) {
    return base::LoadLe32(mbr + kOffSignature) == kBootManMbrSignature;
}

bool ChecksumIntact(const uint8_t* mbr) {
    return BootManMbrChecksum(mbr) == base::LoadLe32(mbr + kOffChecksum);
}

// A code file from the volume or the host. Host files must be named by an
// absolute path: a relative one would follow the engine's working folder.
uint32_t OpenCodeFile(api::IDeviceRWBlock* volume, const char* path, FilePtr& file) {
    if (path == nullptr || path[0] != '/') {
        logprintf("Boot manager: code file \"%s\" is not an absolute path.\n",
                  path != nullptr ? path : "");
        return ORV_ERROR(api::kEngCannotOpen);
    }
    file.reset(volume != nullptr ? CreateVozdFile(volume) : CreateArcFile());
    if (file == nullptr) {
        return ORV_ERROR(api::kEngRead);
    }
    if (file->OpenCreateFile(path, kNaOpenExisting, kNaRead, 0) != 0) {
        logprintf("Boot manager: cannot open code file \"%s\".\n", path);
        return ORV_ERROR(api::kEngCannotOpen);
    }
    return 0;
}

// The offset of the first alternate-parameters tag in the program image,
// or -1.
long FindAltTag(const uint8_t* image) {
    for (size_t at = 0; at <= kLastTagOffset; ++at) {
        if (std::memcmp(image + at, kAltTag, kAltTagBytes) == 0) {
            return long(at);
        }
    }
    return -1;
}

void PutAlt(uint8_t* image, size_t tag, const __BOOTMAN_ALT_PARAMS& alt) {
    // A tick count past 16 bits would wrap to a short wait.
    const uint32_t ticks = std::min<uint32_t>(uint32_t(alt.AltSec) * kTicksPerSecond, 0xFFFF);
    base::StoreLe16(image + tag + 8, uint16_t(ticks));
    base::StoreLe16(image + tag + 10, alt.AltShift);
    image[tag + 12] = alt.AltKey;
    if (alt.AltMes[0] == '\0') {
        std::memset(image + tag + 13, 0, sizeof alt.AltMes);
    } else {
        std::memcpy(image + tag + 13, alt.AltMes, sizeof alt.AltMes);
    }
}

void TakeAlt(const uint8_t* image, size_t tag, __BOOTMAN_ALT_PARAMS& alt) {
    alt.AltSec = uint16_t(base::LoadLe16(image + tag + 8) / kTicksPerSecond);
    alt.AltShift = base::LoadLe16(image + tag + 10);
    alt.AltKey = image[tag + 12];
    std::memcpy(alt.AltMes, image + tag + 13, sizeof alt.AltMes);
}

// The boot manager's MBR and options area, both checked.
uint32_t ReadInstalled(CDisk* disk, std::vector<uint8_t>& mbr, std::vector<uint8_t>& area) {
    const uint32_t size = UsableSectorSize(disk);
    if (size == 0) {
        return ORV_ERROR(kBootManDiskRefused);
    }
    if (uint32_t r = ReadSectors(disk, 0, 1, mbr); r != 0) {
        return ORV_ERROR(r);
    }
    if (!HasSignature(mbr.data()) || !ChecksumIntact(mbr.data())) {
        return ORV_ERROR(kBootManMissing);
    }
    if (uint32_t r =
            ReadSectors(disk, kBootManOptionsSector, Sectors(kBootManAreaBytes, size), area);
        r != 0) {
        return ORV_ERROR(r);
    }
    if (base::LoadLe32(area.data()) != kBootManOptionsMagic) {
        return ORV_ERROR(kBootManMissing);
    }
    return 0;
}

struct FlagField {
    uint32_t __BOOTMANAGER_OPTIONS::*field;
    uint16_t flag;
};
constexpr FlagField kFlagFields[] = {
    {&__BOOTMANAGER_OPTIONS::OptA, 0x0002}, {&__BOOTMANAGER_OPTIONS::OptB, 0x0010},
    {&__BOOTMANAGER_OPTIONS::OptC, 0x0004}, {&__BOOTMANAGER_OPTIONS::OptD, 0x0020},
    {&__BOOTMANAGER_OPTIONS::OptE, 0x0001}, {&__BOOTMANAGER_OPTIONS::OptF, 0x0040},
    {&__BOOTMANAGER_OPTIONS::OptG, 0x0400},
};

}  // namespace

uint32_t BootManMbrChecksum(const uint8_t* sector) {
    uint32_t sum = 0;
    for (size_t at = 0; at < kMbrBytes; at += 4) {
        const bool skipped = (at >= kOffChecksum && at < kOffFlags) ||
                             (at >= kOffTable && at < kOffTable + kTableBytes);
        const uint32_t word = skipped ? 0 : base::LoadLe32(sector + at);
        sum += word;
        sum = (sum << 1) | (sum >> 31);
    }
    return sum;
}

uint64_t BootManLastSector(uint32_t sectorSize) {
    return kBootManSecondAreaSector + Sectors(kBootManAreaBytes, sectorSize) - 1;
}

uint32_t BootManCheckDisk(CDisk* disk) {
    if (!CDisk::Valid(disk)) {
        return ORV_ERROR(kBootManDiskRefused);
    }
    const uint32_t size = UsableSectorSize(disk);
    // The boot manager's sectors lie where a GPT keeps its header and
    // entries, and a dynamic disk its own records.
    if (size == 0 || disk->DiskType != kDiskMbr || disk->DiskRetained != 0 || disk->IsDynamic() ||
        disk->IsLdm()) {
        return ORV_ERROR(kBootManDiskRefused);
    }
    std::vector<uint8_t> mbr;
    if (uint32_t r = ReadSectors(disk, 0, 1, mbr); r != 0) {
        return ORV_ERROR(r);
    }
    const uint64_t last = BootManLastSector(size);
    for (int slot = 0; slot < 4; ++slot) {
        const uint8_t* e = mbr.data() + kOffTable + slot * 16;
        const uint8_t type = e[4];
        if (type == 0xEE || type == 0x42) {
            return ORV_ERROR(kBootManDiskRefused);
        }
        if (type != 0 && base::LoadLe32(e + 12) != 0 && base::LoadLe32(e + 8) <= last) {
            return ORV_ERROR(kBootManNoSpace);
        }
    }
    // A primary GPT header left on a disk read as MBR.
    std::vector<uint8_t> second;
    if (uint32_t r = ReadSectors(disk, 1, 1, second); r != 0) {
        return ORV_ERROR(r);
    }
    if (std::memcmp(second.data(), "EFI PART", 8) == 0) {
        return ORV_ERROR(kBootManDiskRefused);
    }
    // Entries the model holds but the table may not show yet.
    CPartition* first = disk->GetFirstNotFreePartition();
    if (first != nullptr && first->GetStart() <= last) {
        return ORV_ERROR(kBootManNoSpace);
    }
    return 0;
}

uint32_t InstallMbrCom(api::IDeviceRWBlock* volume, const char* path, CDisk* disk, int force,
                       uint16_t flags) {
    if (uint32_t r = BootManCheckDisk(disk); r != 0) {
        return r;
    }
    FilePtr file;
    if (uint32_t r = OpenCodeFile(volume, path, file); r != 0) {
        return r;
    }
    const uint64_t length = file->GetFileSize();
    if (length == kNaBadSize) {
        return ORV_ERROR(api::kEngRead);
    }
    uint8_t code[kMbrBytes];
    if (file->ReadFileEx(code, kMbrBytes, length > kMbrBytes ? length - kMbrBytes : 0) != 0) {
        return ORV_ERROR(api::kEngRead);
    }
    file.reset();

    std::vector<uint8_t> current;
    if (uint32_t r = ReadSectors(disk, 0, 1, current); r != 0) {
        return ORV_ERROR(r);
    }
    const bool installed = HasSignature(current.data());
    if (installed && force == 0 && ChecksumIntact(current.data())) {
        return kBootManExists;
    }
    uint32_t savedChecksum;
    if (!installed) {
        // The MBR from before the boot manager, for the uninstall.
        if (uint32_t r = WriteSectors(disk, kBootManSavedMbrSector, current); r != 0) {
            return ORV_ERROR(r);
        }
        savedChecksum = BootManMbrChecksum(current.data());
    } else {
        savedChecksum = base::LoadLe32(current.data() + kOffSavedChecksum);
    }
    std::vector<uint8_t> sector = current;
    std::memcpy(sector.data(), code, kMbrBytes);
    uint8_t* s = sector.data();
    std::memcpy(s + kOffDiskSignature, current.data() + kOffDiskSignature, 4);
    base::StoreLe32(s + kOffSignature, kBootManMbrSignature);
    base::StoreLe16(s + kOffZero, 0);
    base::StoreLe16(s + kOffFlags, uint16_t(base::LoadLe16(s + kOffFlags) | flags));
    std::memcpy(s + kOffTable, current.data() + kOffTable, kTableBytes);
    base::StoreLe32(s + kOffSavedChecksum, savedChecksum);
    base::StoreLe32(s + kOffChecksum, BootManMbrChecksum(s));
    if (uint32_t r = WriteSectors(disk, 0, sector); r != 0) {
        return ORV_ERROR(r);
    }
    return 0;
}

uint32_t InstallBootCom(api::IDeviceRWBlock* volume, const char* path, CDisk* disk,
                        const __BOOTMAN_ALT_PARAMS* alt) {
    if (uint32_t r = BootManCheckDisk(disk); r != 0) {
        return r;
    }
    FilePtr file;
    if (uint32_t r = OpenCodeFile(volume, path, file); r != 0) {
        return r;
    }
    const uint64_t length = file->GetFileSize();
    if (length == kNaBadSize || length > kBootManProgramBytes) {
        logprintf("Boot manager: program file \"%s\" is larger than %u bytes.\n", path,
                  kBootManProgramBytes);
        return ORV_ERROR(api::kEngRead);
    }
    std::vector<uint8_t> image(kBootManProgramBytes, 0);
    if (length != 0 && file->ReadFileEx(image.data(), uint32_t(length), 0) != 0) {
        return ORV_ERROR(api::kEngRead);
    }
    file.reset();
    if (alt != nullptr) {
        if (const long tag = FindAltTag(image.data()); tag >= 0) {
            PutAlt(image.data(), size_t(tag), *alt);
        }
    }
    const uint32_t count = Sectors(kBootManProgramBytes, disk->GetSectorSize());
    std::vector<uint8_t> sectors;
    if (uint32_t r = ReadSectors(disk, kBootManProgramSector, count, sectors); r != 0) {
        return ORV_ERROR(r);
    }
    std::memcpy(sectors.data(), image.data(), image.size());
    if (uint32_t r = WriteSectors(disk, kBootManProgramSector, sectors); r != 0) {
        return ORV_ERROR(r);
    }
    return 0;
}

uint32_t InitBootMan(CDisk* disk) {
    if (uint32_t r = BootManCheckDisk(disk); r != 0) {
        return r;
    }
    const uint32_t size = disk->GetSectorSize();
    std::vector<uint8_t> second(size_t(Sectors(kBootManAreaBytes, size)) * size, 0);
    base::StoreLe32(second.data(), kBootManSecondAreaMagic);
    if (uint32_t r = WriteSectors(disk, kBootManSecondAreaSector, second); r != 0) {
        return ORV_ERROR(r);
    }
    const time_t begin = std::time(nullptr);
    while (g_bootManInitPause >= 0 && std::time(nullptr) - begin <= time_t(g_bootManInitPause)) {
        ::usleep(100 * 1000);
    }
    std::vector<uint8_t> area(second.size(), 0);
    base::StoreLe32(area.data(), kBootManOptionsMagic);
    base::StoreLe32(area.data() + kOffAreaTime, uint32_t(std::time(nullptr)));
    base::StoreLe16(area.data() + kOffAreaZero, 0);
    base::StoreLe16(area.data() + kOffAreaSelection, 0xFFFF);
    base::StoreLe16(area.data() + kOffAreaMark, 0xFFFE);
    if (uint32_t r = WriteSectors(disk, kBootManOptionsSector, area); r != 0) {
        return ORV_ERROR(r);
    }
    return 0;
}

uint32_t UnInstallBootMan(CDisk* disk) {
    if (!CDisk::Valid(disk) || UsableSectorSize(disk) == 0) {
        return ORV_ERROR(kBootManDiskRefused);
    }
    std::vector<uint8_t> saved;
    std::vector<uint8_t> sector;
    if (uint32_t r = ReadSectors(disk, kBootManSavedMbrSector, 1, saved); r != 0) {
        return ORV_ERROR(r);
    }
    if (uint32_t r = ReadSectors(disk, 0, 1, sector); r != 0) {
        return ORV_ERROR(r);
    }
    // Without the boot manager's signature the checksums would also match
    // an empty sector 1 below a plain MBR, whose code and disk signature
    // would then be wiped.
    if (!HasSignature(sector.data()) ||
        BootManMbrChecksum(saved.data()) != base::LoadLe32(sector.data() + kOffSavedChecksum)) {
        return ORV_ERROR(kBootManMissing);
    }
    std::memcpy(sector.data(), saved.data(), kOffTable);
    if (uint32_t r = WriteSectors(disk, 0, sector); r != 0) {
        return ORV_ERROR(r);
    }
    return 0;
}

uint32_t GetBootManOptions(CDisk* disk, __BOOTMANAGER_OPTIONS* options) {
    if (!CDisk::Valid(disk)) {
        return ORV_ERROR(kBootManDiskRefused);
    }
    if (options == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    std::vector<uint8_t> mbr;
    std::vector<uint8_t> area;
    if (uint32_t r = ReadInstalled(disk, mbr, area); r != 0) {
        return r;
    }
    options->Selection = base::LoadLe16(area.data() + kOffAreaSelection);
    const uint16_t flags = base::LoadLe16(mbr.data() + kOffFlags);
    for (const FlagField& f : kFlagFields) {
        options->*f.field = (flags & f.flag) ? kBootManOptionSet : kBootManOptionClear;
    }
    options->OptValue = base::LoadLe64(mbr.data() + kOffOptionValue);
    std::vector<uint8_t> program;
    if (ReadSectors(disk, kBootManProgramSector,
                    Sectors(kBootManProgramBytes, disk->GetSectorSize()), program) == 0) {
        if (const long tag = FindAltTag(program.data()); tag >= 0) {
            TakeAlt(program.data(), size_t(tag), options->Alt);
        }
    }
    return 0;
}

uint32_t SetBootManOptions(CDisk* disk, const __BOOTMANAGER_OPTIONS* options) {
    if (!CDisk::Valid(disk)) {
        return ORV_ERROR(kBootManDiskRefused);
    }
    if (options == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    std::vector<uint8_t> mbr;
    std::vector<uint8_t> area;
    if (uint32_t r = ReadInstalled(disk, mbr, area); r != 0) {
        return r;
    }
    base::StoreLe16(area.data() + kOffAreaSelection, options->Selection);
    if (uint32_t r = WriteSectors(disk, kBootManOptionsSector, area); r != 0) {
        return ORV_ERROR(r);
    }
    uint16_t flags = base::LoadLe16(mbr.data() + kOffFlags);
    for (const FlagField& f : kFlagFields) {
        if (options->*f.field == kBootManOptionSet) {
            flags |= f.flag;
        } else if (options->*f.field == kBootManOptionClear) {
            flags &= uint16_t(~f.flag);
        }
    }
    base::StoreLe16(mbr.data() + kOffFlags, flags);
    base::StoreLe64(mbr.data() + kOffOptionValue, options->OptValue);
    base::StoreLe32(mbr.data() + kOffChecksum, BootManMbrChecksum(mbr.data()));
    if (uint32_t r = WriteSectors(disk, 0, mbr); r != 0) {
        return ORV_ERROR(r);
    }
    std::vector<uint8_t> program;
    if (uint32_t r = ReadSectors(disk, kBootManProgramSector,
                                 Sectors(kBootManProgramBytes, disk->GetSectorSize()), program);
        r != 0) {
        return ORV_ERROR(r);
    }
    const long tag = FindAltTag(program.data());
    if (tag < 0) {
        return 0;
    }
    PutAlt(program.data(), size_t(tag), options->Alt);
    if (uint32_t r = WriteSectors(disk, kBootManProgramSector, program); r != 0) {
        return ORV_ERROR(r);
    }
    return 0;
}
