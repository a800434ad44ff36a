// FAT16 and FAT32 layout arithmetic and the formatter: how many clusters and
// how large a FAT a number of sectors gives, which cluster sizes a volume
// may have, the smallest volume for a tree, and the writing of a new volume.
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "base/byte_order.h"
#include "vozd/src/fat/fat.h"
#include "vozd/src/fs_helpers.h"
#include "vozd/src/fs_records.h"
#include "vozd/src/fs_type_bits.h"

namespace VOZD {

namespace {

constexpr const char* kSource = "voz/vozd/src/fat/mkfat";
// A reader tells the FAT type from the cluster count alone: up to 4084 clusters is FAT12, 4085 to
// 65524 is FAT16 and 65525 or more is FAT32. These bounds are inclusive. A layout outside the
// range of its type would be read with entries of another width, so both cluster functions return
// 0 for it.
constexpr uint64_t kFat16First = 4085;
constexpr uint64_t kFat16Last = 65524;
constexpr uint64_t kFat32First = 65525;
constexpr uint64_t kFat32Last = 0x0FFFFFF6;
constexpr uint32_t kWorkBytes = 0x200000;

// Sectors of one FAT32 table. The entries are rounded up to whole sectors and one more is added,
// which has room for the 8 bytes of the two reserved entries. With 65525 clusters and 512-byte
// sectors, 262100 bytes round up to 512 sectors and the result is 513.
uint64_t Fat32Size(uint64_t clusters, uint64_t sectorSize) {
    return (4 * clusters + sectorSize - 1) / sectorSize + 1;
}

// Sectors of one FAT16 table: 2 bytes for each cluster and for the two reserved entries, rounded
// up with no spare sector. With 4085 clusters and 512-byte sectors this is 8174 bytes, so 16
// sectors.
uint64_t Fat16Size(uint64_t clusters, uint64_t sectorSize) {
    return (sectorSize + 2 * clusters + 3) / sectorSize;
}

// The count a reader derives from a layout whose system area is `system`
// sectors: every cluster the data area holds. 0 when the FAT cannot name
// them all, since the reader would see another type or a short FAT.
uint64_t Fit(uint64_t total, uint64_t spc, uint64_t system, uint64_t fatSize, uint64_t sectorSize,
             uint32_t entryBytes2) {
    // The subtraction below is unsigned and would wrap to a huge data area if the system area
    // reached the end of the volume.
    if (system >= total) {
        return 0;
    }
    // Rounds down: sectors left over at the end that do not fill a cluster belong to none.
    const uint64_t data = (total - system) / spc;
    // `entryBytes2` is twice the entry size in bytes, 8 for FAT32 and 4 for FAT16, hence the
    // factor 2. The FAT must also hold entries 0 and 1, which name no cluster, so two are added to
    // the count in the comparison.
    const uint64_t capacity = fatSize * sectorSize * 2 / entryBytes2;
    return data + 2 <= capacity ? data : 0;
}

bool IsPow2(uint64_t v) {
    // Clearing the lowest set bit leaves zero only when there was a single one; zero itself is
    // refused apart.
    return v != 0 && (v & (v - 1)) == 0;
}

}  // namespace

// Estimates the cluster count, corrects it against the rounded FAT size, pads the reserved area if
// `align` is set, and then counts again as a reader would. Returns 0 when no FAT32 layout fits.
// `reserved` is a minimum: the value to use comes back in `reservedOut`, and both outputs may be
// null.
uint32_t GetFat32Clusters(uint64_t total, uint32_t spc, uint32_t fats, uint32_t reserved,
                          uint32_t sectorSize, bool align, uint32_t* reservedOut,
                          uint32_t* fatSize) {
    // The outputs are cleared first, so each refusal below leaves zeros in them and not a
    // half-made layout.
    if (reservedOut != nullptr) {
        *reservedOut = 0;
    }
    if (fatSize != nullptr) {
        *fatSize = 0;
    }
    // The total must fit the 32-bit sector count of the boot sector. The checks also keep the
    // divisor below from being zero and `total - reserved` from wrapping.
    if (total > 0xFFFFFFFF || spc == 0 || fats == 0 || sectorSize < 512 || total <= reserved) {
        return 0;
    }
    const uint64_t s = sectorSize;
    // A cluster costs its own sectors plus 4 bytes in each FAT. For 81920 sectors of 512 bytes,
    // one sector per cluster, two FATs and 32 reserved sectors this gives 81888 * 512 / 520 =
    // 80628. It ignores the rounding of the FAT to sectors, which the loops below make good.
    uint64_t c = (total - reserved) * s / (s * spc + 4 * fats);
    if (c > 0x0FFFFFF5 || c * spc > total) {
        return 0;
    }
    // Sectors left over with `n` clusters. It is signed because an estimate that is too high gives
    // a negative number, which the loops test for.
    auto slackOf = [&](uint64_t n) {
        return int64_t(total) - int64_t(reserved + fats * Fat32Size(n, s)) - int64_t(n * spc);
    };
    // Grows the count while one more cluster and the FAT for it still fit. This is tried only when
    // more than a cluster's worth of sectors is left over.
    if (slackOf(c) > int64_t(spc)) {
        while (c < kFat32Last && (c + 1) * spc <= total && slackOf(c + 1) >= 0) {
            ++c;
        }
    }
    // In the example above the FAT takes 631 sectors, so 32 + 2 * 631 + 80628 is 2 sectors more
    // than the volume has, and the count drops to 80626.
    while (slackOf(c) < 0 && c > 0) {
        --c;
    }
    uint64_t fat = Fat32Size(c, s);
    uint64_t rsv = reserved;
    uint64_t system = rsv + fats * fat;
    // Rounds the system area up to 8 sectors by growing the reserved area, so the first data
    // cluster starts on a multiple of 8. In the example 32 + 1262 = 1294 needs 2 more: 34 reserved
    // sectors and a system area of 1296.
    if (align && system % 8 != 0) {
        rsv += 8 - system % 8;
        system = rsv + fats * fat;
    }
    // The reserved sector count is a 16-bit field of the boot sector.
    if (rsv > 0xFFFF) {
        return 0;
    }
    // The padding may have taken sectors from the last clusters, so the count is derived afresh
    // from the final layout: (81920 - 1296) / 1 = 80624 in the example. The range check has to
    // follow this step, because the padding can push a count below 65525.
    c = Fit(total, spc, system, fat, s, 8);
    if (c < kFat32First || c > kFat32Last) {
        return 0;
    }
    if (reservedOut != nullptr) {
        *reservedOut = uint32_t(rsv);
    }
    if (fatSize != nullptr) {
        *fatSize = uint32_t(fat);
    }
    return uint32_t(c);
}

// The FAT16 counterpart of GetFat32Clusters. One reserved sector is fixed, and the root directory,
// given in sectors, is what grows for alignment. `root` is a minimum and `rootOut` gets the size
// to use. Returns 0, with the outputs zeroed, when no FAT16 layout fits.
uint32_t GetFat16Clusters(uint64_t total, uint32_t spc, uint32_t fats, uint32_t root,
                          uint32_t sectorSize, bool align, uint32_t* rootOut, uint32_t* fatSize) {
    if (rootOut != nullptr) {
        *rootOut = 0;
    }
    if (fatSize != nullptr) {
        *fatSize = 0;
    }
    if (total > 0xFFFFFFFF || spc == 0 || fats == 0 || sectorSize < 512 ||
        total <= uint64_t(root) + 1) {
        return 0;
    }
    const uint64_t s = sectorSize;
    // A cluster costs its sectors plus 2 bytes in each FAT. For 32768 sectors of 512 bytes, 4 per
    // cluster, two FATs and a root of 32 sectors this is 32735 * 512 / 2052 = 8167.
    uint64_t c = (total - 1 - root) * s / (s * spc + 2 * fats);
    if (c > 0x70000000) {
        return 0;
    }
    auto slackOf = [&](uint64_t n) {
        return int64_t(total) - int64_t(n * spc) - int64_t(root + fats * Fat16Size(n, s) + 1);
    };
    // Looks for room for more clusters only below the FAT16 limit, so the loop cannot run on for a
    // volume that is far too large for the type.
    if (c <= kFat16Last - 1 && slackOf(c) > int64_t(spc)) {
        while (c < kFat16Last && slackOf(c + 1) >= 0) {
            ++c;
        }
    }
    // The first estimate may overshoot by the rounding of the FAT.
    while (slackOf(c) < 0 && c > 0) {
        --c;
    }
    // A larger volume gets the FAT of the largest FAT16 count here. It is still refused further
    // down: Fit counts the clusters really in the data area, which then exceed either that FAT or
    // the range.
    c = std::min<uint64_t>(c, kFat16Last);
    uint64_t fat = Fat16Size(c, s);
    if (fat > 0xFFFF) {
        return 0;
    }
    uint64_t r = root;
    uint64_t system = r + fats * fat + 1;
    // In the example the system area is 32 + 2 * 32 + 1 = 97 sectors, so the root grows by 7 to 39
    // and the area to 104. The root then has 39 * 512 / 32 = 624 entries, and Fit finds (32768 -
    // 104) / 4 = 8166 clusters.
    if (align && system % 8 != 0) {
        r += 8 - system % 8;
        system = r + fats * fat + 1;
    }
    // The root entry count is a 16-bit field.
    if (r * s / 32 > 0xFFFF) {
        return 0;
    }
    c = Fit(total, spc, system, fat, s, 4);
    if (c < kFat16First || c > kFat16Last) {
        return 0;
    }
    if (rootOut != nullptr) {
        *rootOut = uint32_t(r);
    }
    if (fatSize != nullptr) {
        *fatSize = uint32_t(fat);
    }
    return uint32_t(c);
}

// Tries the possible cluster sizes on the volume and reports the smallest and largest that give a
// valid layout, with a default between them. `wish` may be null; otherwise it raises the reserved
// area of FAT32 or the root of FAT16, in sectors.
bool GetFatFormatParameters(uint64_t type, uint64_t total, uint32_t sectorSize, api::IMessage*,
                            t_FormatParams* params, uint32_t* wish) {
    if (params == nullptr) {
        return false;
    }
    // Cleared before the checks, so a false return leaves zeros in the structure.
    std::memset(params, 0, sizeof(*params));
    if (total >= 0xFFFFFFFF || sectorSize < 512 || !IsPow2(sectorSize) || sectorSize > 4096) {
        return false;
    }
    const bool fat32 = type == kFsFat32;
    if (!fat32 && type != kFsFat16) {
        return false;
    }
    // Rounded up to whole MiB, so a volume slightly over a limit of the table below falls into the
    // next row.
    const uint64_t mib = (total * sectorSize + 0xFFFFF) >> 20;
    // Keeps a cluster at 64 KiB or less whatever the sector size: 128 sectors of 512 bytes, 16 of
    // 4096.
    const uint32_t largestSpc = 128 / (sectorSize / 512);
    const uint32_t extra = wish != nullptr ? *wish : 0;
    // The least system area apart from the FATs: 32 reserved sectors on FAT32, and on FAT16 a root
    // of 16384 bytes, which is 512 entries of 32 bytes. It should match what FormatFat asks for,
    // or a size offered here could be refused there.
    const uint32_t area = fat32 ? std::max<uint32_t>(32, extra)
                                : std::max<uint32_t>((16384 + sectorSize - 1) / sectorSize, extra);
    uint32_t smallest = 0, largest = 0;
    for (uint32_t spc = 1; spc <= largestSpc; spc <<= 1) {
        // The outputs are not wanted here, just whether the count is nonzero. Alignment is on, as
        // in FormatFat, because the padding can decide whether a borderline size fits.
        const uint32_t c =
            fat32 ? GetFat32Clusters(total, spc, 2, area, sectorSize, true, nullptr, nullptr)
                  : GetFat16Clusters(total, spc, 2, area, sectorSize, true, nullptr, nullptr);
        if (c != 0) {
            if (smallest == 0) {
                smallest = spc * sectorSize;
            }
            largest = spc * sectorSize;
        }
    }
    if (smallest == 0) {
        return false;
    }
    uint32_t preferred;
    if (fat32) {
        preferred = mib < 64      ? 512
                    : mib < 128   ? 1024
                    : mib < 256   ? 2048
                    : mib < 8192  ? 4096
                    : mib < 16384 ? 8192
                    : mib < 32768 ? 16384
                    : mib < 65536 ? 32768
                                  : 65536;
    } else {
        preferred = mib < 16     ? 2048
                    : mib < 32   ? 512
                    : mib < 64   ? 1024
                    : mib < 128  ? 2048
                    : mib < 256  ? 4096
                    : mib < 512  ? 8192
                    : mib < 1024 ? 16384
                    : mib < 2048 ? 32768
                                 : 65536;
    }
    params->minClusterSize = smallest;
    params->maxClusterSize = largest;
    // The table goes by volume size alone, so its answer may lie outside the sizes that work. A
    // FAT16 volume of 8 MiB prefers 2048, but 2048-byte clusters would give 4078 of them, below
    // 4085; the largest working size is 1024 and becomes the default.
    params->defaultClusterSize = std::clamp(preferred, smallest, largest);
    return true;
}

// Computes a volume size in sectors, not bytes, from the clusters the contents need plus a margin,
// the FATs and the fixed areas. `*size` is left alone when the arguments are refused at the start,
// and is 0 when the type or the cluster count is refused later.
Result GetFatMinSize(uint64_t type, uint16_t sectorSize, uint32_t clusterSize, uint64_t clusters,
                     uint64_t files, uint64_t directories, uint64_t* size) {
    if (size == nullptr || sectorSize < 512 || clusterSize < sectorSize ||
        clusterSize % sectorSize != 0) {
        return api::kErrInvalid;
    }
    *size = 0;
    const uint64_t s = sectorSize;
    // The margin in the last term is a twentieth of the clusters, capped at 256 MiB worth of them.
    // With 4096-byte clusters the cap is 65536 clusters.
    uint64_t n = directories + (2 * files + 32) / clusterSize + clusters +
                 std::min<uint64_t>(clusters / 20, (uint64_t(256) << 20) / clusterSize);
    // FAT12 and FAT16 keep their root apart from the clusters: 512 entries.
    const uint64_t root = (16384 + s - 1) / s;
    uint64_t system;
    // Too many clusters for the type is an error, since the volume would be read as the next type.
    if (type == kFsFat12) {
        if (n > 4084) {
            return api::kErrInvalid;
        }
        system = ((3 * n + 2 * s - 2) & ~uint64_t(1)) / s + 1 + root;
    } else if (type == kFsFat16) {
        // Too few clusters would make it FAT12 to a reader, so the count is raised to the least of
        // the type. The FAT32 branch does the same with its own bound.
        n = std::max<uint64_t>(n, kFat16First);
        if (n > kFat16Last) {
            return api::kErrInvalid;
        }
        // Both FATs are counted together, 4 bytes per cluster, then the boot sector and the root.
        // With 4085 clusters and 512-byte sectors: 33 + 1 + 32 = 66.
        system = (2 * s + 4 * n - 2) / s + 1 + root;
    } else if (type == kFsFat32) {
        n = std::max<uint64_t>(n, kFat32First);
        if (n > kFat32Last) {
            return api::kErrInvalid;
        }
        system = (2 * s + 8 * n - 2) / s + 32;
    } else {
        return api::kErrInvalid;
    }
    *size = n * (clusterSize / s) + system;
    return api::kOk;
}

// ---------------------------------------------------------------------------
// Boot code: the program of boot/fat_loader.asm (assembled at build time)
// and its text right after it. A volume we format holds no system to load.
namespace {

constexpr uint8_t kLoader[] = {
#include "fat/fat_loader.inc"
};

// A strlen that can run at compile time, which MakeSector needs for the constexpr tables below.
constexpr size_t Length(const char* text) {
    size_t n = 0;
    while (text[n] != 0) {
        ++n;
    }
    return n;
}

// A sector with the loader at `at` (it runs from 7C00h + at), its text and
// the signature; with `oem` also a jump to `at` and that OEM name, so that
// the sector is a whole boot sector of its width.
constexpr FatBootCode MakeSector(uint32_t at, const char* text, const char* oem) {
    FatBootCode sector{};
    if (oem != nullptr) {
        sector[0] = 0xEB;
        // The offset of a short jump counts from the byte after the two-byte instruction: 60 for
        // code at 62, 88 for code at 90.
        sector[1] = uint8_t(at - 2);
        sector[2] = 0x90;
        for (size_t i = 0; i < 8; ++i) {
            sector[3 + i] = uint8_t(oem[i]);
        }
    }
    for (size_t i = 0; i < sizeof(kLoader); ++i) {
        sector[at + i] = kLoader[i];
    }
    // A longer text is cut to this room. The terminating NUL is not copied; it is a zero left from
    // the initialisation of the sector.
    const size_t room = 509 - at - sizeof(kLoader);  // the text's NUL stays before 510
    const size_t n = Length(text) < room ? Length(text) : room;
    for (size_t i = 0; i < n; ++i) {
        sector[at + sizeof(kLoader) + i] = uint8_t(text[i]);
    }
    sector[510] = 0x55;
    sector[511] = 0xAA;
    return sector;
}

// The two sets differ in their OEM names and texts only.
constexpr const char* kTextNew =
    "\r\nNo operating system on this volume.\r\nPress a key to restart.\r\n";
constexpr const char* kTextOld =
    "\r\nNon-system volume or disk error.\r\nPress a key to restart.\r\n";
constexpr const char* kTextSecondNew =
    "\r\nBoot loader part 2: no system.\r\nPress a key to restart.\r\n";
constexpr const char* kTextSecondOld =
    "\r\nSecond boot sector: no system.\r\nPress a key to restart.\r\n";
constexpr const char* kOemNew = "MSDOS5.0";
constexpr const char* kOemOld = "MSWIN4.1";

constexpr uint32_t kCode16 = offsetof(FatBootSector, fat16.BootCode);
constexpr uint32_t kCode32 = offsetof(FatBootSector, fat32.BootCode);
// The loader is placed by these offsets and its jump is derived from them, so a change in the boot
// sector structure has to stop the build here.
static_assert(kCode16 == 62 && kCode32 == 90);

// Chooses between the two sets of boot code. Any other value, including the 0 that FormatFat uses
// when there are no options, takes the older set.
bool IsNewSet(uint32_t version) {
    return version == 61;
}

}  // namespace

constexpr FatBootCode s_Win7_16BootCode = MakeSector(kCode16, kTextNew, kOemNew);
constexpr FatBootCode s_Win2K_16BootCode = MakeSector(kCode16, kTextOld, kOemOld);
constexpr FatBootCode s_Win7_32BootCode1 = MakeSector(kCode32, kTextNew, kOemNew);
constexpr FatBootCode s_Win2K_32BootCode1 = MakeSector(kCode32, kTextOld, kOemOld);
// The second-part sectors have their code at offset 0 and no OEM name, so they get no jump either.
constexpr FatBootCode s_Win7_32BootCode2 = MakeSector(0, kTextSecondNew, nullptr);
constexpr FatBootCode s_Win2K_32BootCode2 = MakeSector(0, kTextSecondOld, nullptr);

// Writes the jump, the code with its text, and the signature into a boot sector. The OEM name and
// the parameter fields between jump and code are left as they are, so the caller may fill them
// before or after.
void FatPutBootCode(uint8_t* boot, bool fat32, uint32_t version) {
    const FatBootCode& code = fat32 ? (IsNewSet(version) ? s_Win7_32BootCode1 : s_Win2K_32BootCode1)
                                    : (IsNewSet(version) ? s_Win7_16BootCode : s_Win2K_16BootCode);
    const uint32_t at = fat32 ? kCode32 : kCode16;
    auto* b = reinterpret_cast<FatBootSector*>(boot);
    b->BS_jmpBoot[0] = 0xEB;
    b->BS_jmpBoot[1] = uint8_t(at - 2);  // short jump to the code
    b->BS_jmpBoot[2] = 0x90;
    std::memcpy(boot + at, code.data() + at, offsetof(FatBootSector, Signature) - at);
    b->Signature = 0xAA55;
}

// Copies a whole prepared sector, so the buffer must be at least as long as FatBootCode. With
// larger sectors the rest of the buffer keeps what it had.
void GetFat32BootCode2(uint8_t* sector, uint32_t version) {
    if (sector == nullptr) {
        return;
    }
    const FatBootCode& code = IsNewSet(version) ? s_Win7_32BootCode2 : s_Win2K_32BootCode2;
    std::memcpy(sector, code.data(), code.size());
}

// Clears the structure and sets its signatures and two counters. `mm` may be null, in which case
// the plain memset does the clearing; bytes of the sector beyond the structure are not touched.
void FillFat32InfoSector(FAT32Info* info, uint32_t freeCount, uint32_t nextFree,
                         api::IBaseMemoryManager* mm) {
    if (mm != nullptr) {
        mm->Memset(info, 0, sizeof(*info));
    } else {
        std::memset(info, 0, sizeof(*info));
    }
    info->FSI_LeadSig = kFat32InfoLeadSig;
    info->FSI_StrucSig = kFat32InfoStrucSig;
    info->FSI_Free_Count = freeCount;
    info->FSI_Nxt_Free = nextFree;
    info->FSI_TrailSig = kFat32InfoTrailSig;
}

// ---------------------------------------------------------------------------

namespace {

// Carries the device, the progress sink and the log through the writes of one format. It owns none
// of the three; sink and log may be null.
class Formatter {
public:
    Formatter(api::IDeviceRWBlock* device, api::IMessage* sink, api::IBaseLog* log,
              uint32_t sectorSize)
        : m_device(device), m_sink(sink), m_log(log), m_s(sectorSize) {}

    Result Fail(Result r, int line) {
        // Without a log the result is passed on silently.
        if (m_log != nullptr) {
            m_log->Error(int32_t(r), kSource, uint64_t(line));
        }
        return r;
    }

    // `sectors` from `sector` out of `data`, or zeros when it is null; the
    // progress moves, a break between writes ends the format.
    Result Write(uint64_t sector, const uint8_t* data, uint64_t sectors) {
        // At most 2 MiB go out in one call. With 512-byte sectors a run of 10000 is written as
        // 4096, 4096 and 1808, and a break is asked for before each piece.
        const uint64_t pieceSectors = kWorkBytes / m_s;
        // A count of zero returns success at once. Callers rely on this when they pass "size - 1"
        // for a single-sector area.
        while (sectors > 0) {
            const uint64_t n = std::min(sectors, pieceSectors);
            if (m_sink != nullptr && m_sink->IsBreak(false)) {
                // A break is returned without a log entry. What was written up to here stays on
                // the device.
                return api::kErrCancelled;
            }
            // With null data the same zero buffer is written again for each piece, so it must have
            // been filled to kWorkBytes before the first such call.
            const Result r = m_device->WriteBytes(
                sector * m_s, data != nullptr ? data : m_zero.data(), size_t(n * m_s), 0);
            if (r != api::kOk) {
                return Fail(r, __LINE__);
            }
            if (m_sink != nullptr) {
                m_sink->StepIt(n);
            }
            sector += n;
            sectors -= n;
            if (data != nullptr) {
                data += n * m_s;
            }
        }
        return api::kOk;
    }

    api::IDeviceRWBlock* m_device;
    api::IMessage* m_sink;
    api::IBaseLog* m_log;
    uint32_t m_s;
    std::vector<uint8_t> m_zero;
};

}  // namespace

// Checks the arguments, computes the layout, refuses bad blocks in the system area, and only then
// writes: FATs, root, boot sector, the rest of the reserved area and the last two sectors. Up to
// the first write a failure leaves the device unchanged. `sink`, `log`, `label`, `badBlocks`,
// `options` and `wish` may be null.
Result FormatFat(uint64_t type, api::IBaseMemoryManager* mm, api::IDeviceRWBlock* device,
                 api::IBaseStringManager* sm, api::ITime* time, api::IMessage* sink,
                 api::IBaseLog* log, uint16_t sectorSize, uint32_t clusterSize, uint8_t labelKind,
                 const void* label, uint32_t labelLength, const t_BadBlock* badBlocks,
                 const OptFormat* options, const uint16_t* wish) {
    // The line number is an argument because __LINE__ has to be taken where the failure is found,
    // not inside this lambda.
    auto fail = [&](Result r, int line) {
        if (log != nullptr) {
            log->Error(int32_t(r), kSource, uint64_t(line));
        }
        return r;
    };
    if (device == nullptr || mm == nullptr || sm == nullptr || time == nullptr) {
        return fail(api::kErrInvalid, __LINE__);
    }
    // FAT12 reaches us from the dispatcher but has no layout here.
    if (type == kFsFat12) {
        return fail(api::kErrNotSupported, __LINE__);
    }
    const bool fat32 = type == kFsFat32;
    if (!fat32 && type != kFsFat16) {
        return fail(api::kErrInvalid, __LINE__);
    }
    // Zero means the sector size of the device. Sizes under 512 are raised to 512.
    uint32_t s = sectorSize != 0 ? sectorSize : device->GetSectorSize();
    s = std::max<uint32_t>(s, 512);
    if (!IsPow2(s) || s > 4096) {
        return fail(api::kErrInvalid, __LINE__);
    }
    // A cluster is at least one sector, so a cluster size of 0 gives one sector per cluster. With
    // the 64 KiB limit there are at most 128 sectors per cluster, which fits the one-byte field.
    const uint32_t cluster = std::max(clusterSize, s);
    if (!IsPow2(cluster) || cluster > 0x10000) {
        return fail(api::kErrInvalid, __LINE__);
    }
    const uint32_t spc = cluster / s;
    // A partial sector at the end of the device is dropped.
    const uint64_t total = device->GetNumberOfBytes() / s;
    if (total >= (uint64_t(1) << 32)) {
        if (sink != nullptr) {
            sink->PutMessage(api::kMsgWarning, "Volume is too big to be formatted as FAT.");
        }
        return fail(api::kErrInvalid, __LINE__);
    }

    // Label, media, geometry, serial.
    uint8_t name[11];
    // Exactly 11 bytes, padded with spaces and without a terminator, as the volume label field is
    // stored.
    std::memcpy(name, "NO NAME    ", 11);
    if (label != nullptr && labelLength != 0) {
        char converted[12] = {};
        uint64_t n = 0;
        const int32_t r = sm->Convert(labelKind, label, std::min<uint32_t>(labelLength, 11),
                                      0x80 | kNameLocale, converted, 11, &n);
        // A label too long for the 11 bytes is cut and not refused; other conversion errors end
        // the format.
        if (r != 0 && Result(r) != api::kErrBufferTooSmall) {
            return fail(Result(r), __LINE__);
        }
        n = std::min<uint64_t>(n, 11);
        std::memset(name, ' ', 11);
        for (uint64_t i = 0; i < n; ++i) {
            // The label is stored in upper case over the spaces: "Data" becomes "DATA" and 7
            // spaces.
            name[i] = uint8_t(sm->toupper(uint8_t(converted[i])));
        }
    }
    uint8_t media = 0xF8;
    uint32_t spt = 63, heads = 255, hidden = 0, version = 0;
    // The low 32 bits of the time, unless the options bring a serial of their own.
    uint32_t serial = uint32_t(uint64_t(time->Time()));
    if (options != nullptr) {
        // A zero in the options keeps the default set above.
        if (options->media != 0) {
            media = options->media;
        }
        if (options->sectorsPerTrack != 0) {
            spt = options->sectorsPerTrack;
        }
        if (options->heads != 0) {
            heads = options->heads;
        }
        hidden = uint32_t(options->hiddenSectors);
        version = options->optionA;
        // Both lengths give the low 32 bits, since the field in the boot sector has no more.
        // Length 0 keeps the serial made from the time.
        if (options->serialLength == 4 || options->serialLength == 8) {
            serial = uint32_t(options->serial);
        } else if (options->serialLength != 0) {
            return fail(api::kErrInvalid, __LINE__);
        }
    }

    // The layout.
    uint32_t reserved, fatSize, clearSectors, rootStart, clusters, rootSectors = 0;
    if (fat32) {
        // At least 32 reserved sectors, so the backup boot sector at 6, its companions at 7 and 8
        // and the second code sector at 12 have their places.
        const uint32_t want = std::max<uint32_t>(32, wish != nullptr ? *wish : 0);
        clusters = GetFat32Clusters(total, spc, 2, want, s, true, &reserved, &fatSize);
        if (clusters == 0) {
            return fail(api::kErrInvalid, __LINE__);
        }
        fatSize = uint32_t(Fat32Size(clusters, s));
        // The FAT32 root is an ordinary cluster, the first of the data area, so one cluster is
        // cleared for it. On FAT16 the root is an area of its own before the data.
        rootStart = reserved + 2 * fatSize;
        clearSectors = spc;
    } else {
        const uint32_t want = std::max<uint32_t>((16384 + s - 1) / s, wish != nullptr ? *wish : 0);
        clusters = GetFat16Clusters(total, spc, 2, want, s, true, &rootSectors, &fatSize);
        if (clusters == 0) {
            return fail(api::kErrInvalid, __LINE__);
        }
        fatSize = uint32_t(Fat16Size(clusters, s));
        reserved = 1;
        rootStart = 1 + 2 * fatSize;
        clearSectors = rootSectors;
    }
    // The end of what is cleared and written as system structures. On FAT32 this includes the root
    // cluster, so the data area starts earlier, at the root itself.
    const uint64_t systemEnd = uint64_t(rootStart) + clearSectors;
    const uint64_t dataStart = fat32 ? rootStart : systemEnd;
    // Every cluster and the FAT that names it lie on the device.
    if (dataStart + uint64_t(clusters) * spc > total ||
        uint64_t(fatSize) * s * 2 / (fat32 ? 8 : 4) < uint64_t(clusters) + 2) {
        return fail(api::kErrInvalid, __LINE__);
    }
    for (const t_BadBlock* b = badBlocks; b != nullptr && b->length != 0; ++b) {
        // A block that touches the system area must start before its end, so its offset is enough
        // to test. The list ends at an entry of length 0.
        if (b->offset / s < systemEnd) {
            if (sink != nullptr) {
                sink->MessageBox(0, "Can't format FAT due to bad blocks");
            }
            return fail(api::kErrInvalid, __LINE__);
        }
    }

    Formatter out(device, sink, log, s);
    try {
        // Allocated before the first write, so running out of memory here leaves the old contents
        // in place.
        out.m_zero.assign(kWorkBytes, 0);
    } catch (const std::bad_alloc&) {
        return fail(api::kErrNoMemory, __LINE__);
    }
    std::vector<uint8_t> sector(s, 0);

    // The boot sector.
    std::vector<uint8_t> boot(s, 0);
    auto* b = reinterpret_cast<FatBootSector*>(boot.data());
    FatPutBootCode(boot.data(), fat32, version);
    std::memcpy(b->BS_OEMName, "MSDOS5.0", 8);
    b->BPB_BytsPerSec = uint16_t(s);
    b->BPB_SecPerClus = uint8_t(spc);
    b->BPB_RsvdSecCnt = uint16_t(reserved);
    b->BPB_NumFATs = 2;
    // The total goes into just one of two fields: up to 65535 sectors into the 16-bit one, more
    // into the 32-bit one, and the other stays 0.
    b->BPB_TotSec16 = total < 65536 ? uint16_t(total) : 0;
    b->BPB_Media = media;
    b->BPB_SecPerTrk = uint16_t(spt);
    b->BPB_NumHeads = uint16_t(heads);
    b->BPB_HiddSec = hidden;
    b->BPB_TotSec32 = total >= 65536 ? uint32_t(total) : 0;
    if (fat32) {
        auto& f = b->fat32;
        f.BPB_FATSz32 = fatSize;
        f.BPB_RootClus = 2;
        f.BPB_FSInfo = reserved > 1 ? 1 : 0;
        f.BPB_BkBootSec = reserved > 6 ? 6 : 0;
        f.BS_DrvNum = 0x80;
        f.BS_BootSig = 0x29;
        f.BS_VolID = serial;
        std::memcpy(f.BS_VolLab, name, 11);
        std::memcpy(f.BS_FilSysType, "FAT32   ", 8);
    } else {
        auto& f = b->fat16;
        // The root is counted in entries of 32 bytes here, not in sectors: 39 sectors of 512 bytes
        // are 624 entries.
        b->BPB_RootEntCnt = uint16_t(rootSectors * s / 32);
        b->BPB_FATSz16 = uint16_t(fatSize);
        f.BS_DrvNum = 0x80;
        f.BS_BootSig = 0x29;
        f.BS_VolID = serial;
        std::memcpy(f.BS_VolLab, name, 11);
        std::memcpy(f.BS_FilSysType, "FAT16   ", 8);
    }

    if (sink != nullptr) {
        sink->NewProgress(0, systemEnd, "Creating file system structures");
    }
    // The FATs: their first sector with the reserved entries, then zeros.
    std::vector<uint8_t> first(s, 0);
    if (fat32) {
        // Entry 0 repeats the media byte in its low bits, 0x0FFFFFF8 for media 0xF8, and entry 1
        // is an end mark. The third value ends the chain of cluster 2, the root, which would
        // otherwise look free.
        base::StoreLe32(first.data(), 0x0FFFFF00 | media);
        base::StoreLe32(first.data() + 4, 0x0FFFFFFF);
        base::StoreLe32(first.data() + 8, 0x0FFFFFFF);
    } else {
        base::StoreLe16(first.data(), 0xFF00 | media);
        base::StoreLe16(first.data() + 2, 0xFFFF);
    }
    Result r = out.Write(reserved, first.data(), 1);
    if (r == api::kOk) {
        r = out.Write(uint64_t(reserved) + fatSize, first.data(), 1);
    }
    if (r == api::kOk) {
        // Sectors that held an old FAT must be zeroed, or its entries would show as clusters in
        // use.
        r = out.Write(uint64_t(reserved) + 1, nullptr, fatSize - 1);
    }
    if (r == api::kOk) {
        r = out.Write(uint64_t(reserved) + fatSize + 1, nullptr, fatSize - 1);
    }
    // The root: the label entry, then zeros.
    std::memcpy(sector.data(), name, 11);
    // 0x08 is the volume label attribute. The zeros after this entry mark the end of the
    // directory.
    sector[11] = 0x08;
    if (r == api::kOk) {
        r = out.Write(rootStart, sector.data(), 1);
    }
    if (r == api::kOk) {
        r = out.Write(uint64_t(rootStart) + 1, nullptr, clearSectors - 1);
    }
    if (r == api::kOk) {
        // The boot sector follows the FATs and the root, so a format that fails or is broken off
        // earlier leaves the old sector 0 in place.
        r = out.Write(0, boot.data(), 1);
    }
    if (r == api::kOk) {
        // This has to come before the FAT32 sectors below, which lie in the same area and would be
        // wiped. On FAT16 the count is 0 and nothing is written.
        r = out.Write(1, nullptr, reserved - 1);
    }
    if (r == api::kOk && fat32) {
        std::vector<uint8_t> info(s, 0);
        // One cluster is taken by the root, so the free count is one less than the total and the
        // search for free clusters starts at 3.
        FillFat32InfoSector(reinterpret_cast<FAT32Info*>(info.data()), clusters - 1, 3, mm);
        std::vector<uint8_t> after(s, 0);
        after[510] = 0x55;
        after[511] = 0xAA;
        const uint32_t fsInfo = reserved > 1 ? 1 : 0;
        const uint32_t backup = reserved > 6 ? 6 : 0;
        auto put = [&](uint32_t at, const uint8_t* data) -> Result {
            // Position 0 means the sector is absent, and a position outside the reserved area
            // would fall into the first FAT; both are skipped as success.
            return at != 0 && at < reserved ? out.Write(at, data, 1) : api::kOk;
        };
        r = put(fsInfo, info.data());
        if (r == api::kOk && fsInfo != 0) {
            r = put(fsInfo + 1, after.data());
        }
        if (r == api::kOk && backup != 0 && fsInfo != 0) {
            // The backup repeats the main group at the same distances: boot sector at 6, info
            // sector at 7 and the signature sector at 8.
            r = put(backup + fsInfo, info.data());
            if (r == api::kOk) {
                r = put(backup + fsInfo + 1, after.data());
            }
        }
        if (r == api::kOk && backup != 0) {
            r = put(backup, boot.data());
        }
        if (r == api::kOk && reserved > 12) {
            std::vector<uint8_t> code(s, 0);
            GetFat32BootCode2(code.data(), version);
            r = put(12, code.data());
        }
    }
    // What another file system left at the end of the device goes.
    if (r == api::kOk && total >= 2) {
        // A valid layout has thousands of clusters behind the system area, so these two sectors
        // lie beyond the structures just written.
        r = out.Write(total - 2, nullptr, 2);
    }
    // Write has already logged a device error, so the result is returned without a second entry.
    if (r != api::kOk) {
        return r;
    }
    if (sink != nullptr) {
        sink->PutMessage(api::kMsgInfo,
                         fat32 ? "FAT32 format complete." : "FAT16 format complete.");
        sink->PutMessage(api::kMsgInfo, "Reserved sectors    %u.", reserved);
        sink->PutMessage(api::kMsgInfo, "Sectors per fat     %u x %u.", 2u, fatSize);
        // Written out because 512 / 1024 would print as 0K.
        if (cluster == 512) {
            sink->PutMessage(api::kMsgInfo, "Bytes per cluster   512.");
        } else {
            sink->PutMessage(api::kMsgInfo, "Bytes per cluster   %uK.", cluster / 1024);
        }
        uint32_t hundredths = 0;
        uint32_t whole = uint32_t(FormatSizeGb(total * s, &hundredths));
        sink->PutMessage(api::kMsgInfo, "%u.%02u GB total disk space.", whole, hundredths);
        whole = uint32_t(FormatSizeGb(uint64_t(clusters) * cluster, &hundredths));
        sink->PutMessage(api::kMsgInfo, "%u.%02u GB available.", whole, hundredths);
    }
    return api::kOk;
}

// Fits GetFatFormatParameters to the dispatcher's signature. The null wish leaves the least
// reserved area and root at their defaults.
bool FatFormatParametersEntry(uint64_t type, uint64_t sectors, uint16_t sectorSize,
                              const OptFormat*, api::IMessage* sink, t_FormatParams* params) {
    return GetFatFormatParameters(type, sectors, sectorSize, sink, params, nullptr);
}

Result FatFormatEntry(uint64_t type, api::IBaseMemoryManager* mm, api::IDeviceRWBlock* device,
                      api::IBaseStringManager* sm, api::ITime* time, api::IMessage* sink,
                      api::IBaseLog* log, uint16_t sectorSize, uint32_t clusterSize,
                      uint8_t labelKind, const void* label, uint32_t labelLength,
                      const t_BadBlock* badBlocks, const OptFormat* options) {
    // The null wish again means the default areas, so sizes offered by FatFormatParametersEntry
    // are worked out from the same minimum.
    return FormatFat(type, mm, device, sm, time, sink, log, sectorSize, clusterSize, labelKind,
                     label, labelLength, badBlocks, options, nullptr);
}

}  // namespace VOZD
