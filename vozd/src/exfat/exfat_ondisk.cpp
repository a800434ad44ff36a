// The exFAT on-disk routines: boot-sector checks and checksums, the OEM
// erase-block record, name folding and hashing, the up-case decoder and the
// special-file kinds.
#include <cstring>

#include "core/api/result_codes.h"
#include "vozd/src/exfat/exfat_format.h"

namespace VOZD {

// GetOEMEraseBlock accepts a sector only when it starts with these 16 bytes, and FormatOEMBlock
// writes them, so records already on volumes stop being found if they change.
const uint8_t s_OemGuid[16] = {0x46, 0x7E, 0x0C, 0x0A, 0x99, 0x33, 0x21, 0x40,
                               0x90, 0xC8, 0xFA, 0x6D, 0x38, 0x9C, 0x4B, 0xA2};

namespace {

constexpr uint32_t kMaskError = 2;

uint32_t Ror32(uint32_t v) {
    return (v >> 1) | (v << 31);
}
// The shift is done in int, so the cast must drop the bits above 15: 3 gives 0x18001, then 0x8001.
uint16_t Ror16(uint16_t v) {
    return uint16_t((v >> 1) | (v << 15));
}

uint32_t Load32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void Store32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

// The boot checksum does not read bytes 0 to 63, so a changed byte there is caught by this
// comparison and not by the sum.
bool HeaderIsStandard(const uint8_t* b) {
    static const uint8_t kJump[3] = {0xEB, 0x76, 0x90};
    if (std::memcmp(b, kJump, 3) != 0)
        return false;
    if (std::memcmp(b + 3, "EXFAT", 5) != 0 && std::memcmp(b + 3, "BHFAT", 5) != 0)
        return false;
    if (b[8] != ' ' || b[9] != ' ' || b[10] != ' ')
        return false;
    // A FAT or NTFS boot sector keeps its parameter block in this range and therefore fails here.
    for (int i = 11; i < 64; ++i) {
        if (b[i] != 0)
            return false;
    }
    return true;
}

}  // namespace

// Checks the fields against each other without touching the device or the checksum. The order
// matters: both shifts are bounded before later checks shift by them. `log` may be null.
bool exFatCheckBoot(const exFATBoot* boot, api::IBaseLog* log) {
    if (boot == nullptr)
        return false;
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(boot);
    if (!HeaderIsStandard(raw)) {
        if (log != nullptr) {
            log->Trace(kMaskError, 0, "exFat: invalid jump code + signature");
            log->Dump(kMaskError, 2, raw, 64);
        }
        return false;
    }
    auto fail = [&](auto... args) {
        if (log != nullptr)
            log->Trace(kMaskError, 0, args...);
        return false;
    };
    const uint32_t sectorShift = boot->BytesPerSectorShift;
    const uint32_t clusterShift = boot->SectorsPerClusterShift;
    if (sectorShift < 9 || sectorShift > 12)
        return fail("exFat: invalid sector size %u", sectorShift);
    // A shift of 16 fits only 512-byte sectors (9 + 16 = 25); with larger sectors the sum check
    // below rejects it.
    if (clusterShift > 16)
        return fail("exFat: invalid cluster size %u", clusterShift);
    // The standard's limit: clusters of at most 32 MiB.
    if (sectorShift + clusterShift > kExFatMaxClusterShift)
        return fail("exFat: invalid cluster size %u + %u > %u", sectorShift, clusterShift,
                    kExFatMaxClusterShift);
    const uint32_t fats = boot->NumberOfFats;
    // Two boot regions of 12 sectors each come before the first FAT, hence 24.
    if (boot->FatOffset < 24 || (fats != 1 && fats != 2))
        return fail("exFat: invalid FatOff=%x, nFats=%u", boot->FatOffset, fats);
    // The sum needs 64 bits: offset 0x80 with two FATs of 0x80000000 sectors would wrap to 0x80
    // and pass.
    if (uint64_t(boot->FatOffset) + uint64_t(fats) * boot->FatLength > boot->ClusterHeapOffset)
        return fail("exFat: invalid FatOff(%x) + nFats(%x) * FatLenght(%x) > ClusterHeapOffset(%x)",
                    boot->FatOffset, fats, boot->FatLength, boot->ClusterHeapOffset);
    if (boot->ClusterCount == 0)
        return fail("exFat: invalid clusters=0");
    // A FAT entry takes 4 bytes, so a 512-byte sector holds 1 << 7 = 128. Entries 0 and 1 belong
    // to no cluster: 8 such sectors give 1024 entries, enough for 1022 clusters. Testing for fewer
    // than 2 first keeps the unsigned subtraction from wrapping.
    const uint64_t fatEntries = uint64_t(boot->FatLength) << (sectorShift - 2);
    if (fatEntries < 2 || fatEntries - 2 < boot->ClusterCount)
        return fail("exFat: invalid FatEntries=%llx < Clusters=%x",
                    (unsigned long long)(fatEntries < 2 ? 0 : fatEntries - 2), boot->ClusterCount);
    if (uint64_t(boot->ClusterHeapOffset) + (uint64_t(boot->ClusterCount) << clusterShift) >
        boot->VolumeLength)
        return fail(
            "exFat: invalid ClusterHeapOffset(%x) + (ClusterCount(%x) << "
            "Log2SctPerCluster(%x)) > SectorsPerVolume(%llx)",
            boot->ClusterHeapOffset, boot->ClusterCount, clusterShift,
            (unsigned long long)boot->VolumeLength);
    // Clusters are numbered from 2, so with 1000 clusters the root may start at 2 to 1001.
    if (boot->FirstClusterOfRootDirectory < 2 ||
        uint64_t(boot->FirstClusterOfRootDirectory) >= uint64_t(boot->ClusterCount) + 2)
        return fail("exFat: invalid FirstClusterOfRoot=%x, ClusterCount=%x",
                    boot->FirstClusterOfRootDirectory, boot->ClusterCount);
    if (boot->FileSystemRevisionMajor > 1)
        return fail("exFat: invalid Major version = %u", unsigned(boot->FileSystemRevisionMajor));
    // The signature stays at byte 510 for larger sectors too.
    if (raw[510] != 0x55 || raw[511] != 0xAA)
        return fail("exFat: invalid boot signature %x%x", unsigned(raw[510]), unsigned(raw[511]));
    return true;
}

uint32_t ExFatCheckSumBoot(const uint8_t* bytes, uint32_t count) {
    // Bytes 0 to 63 count as the standard header whatever they hold.
    uint32_t sum = kExFatBootHeadSum;
    for (uint32_t i = 64; i < count; ++i) {
        // VolumeFlags (106, 107) and PercentInUse (112) change in normal use. They are skipped
        // without a rotation, so updating them leaves the stored checksum valid.
        if (i == 106 || i == 107 || i == 112)
            continue;
        sum = Ror32(sum) + bytes[i];
    }
    return sum;
}

// Returns 0 when there is no record, which a caller can't tell from a stored 0.
uint32_t GetOEMEraseBlock(const uint8_t* oemSector, api::IBaseMemoryManager* mm) {
    (void)mm;
    if (oemSector == nullptr || std::memcmp(oemSector, s_OemGuid, sizeof(s_OemGuid)) != 0)
        return 0;
    return Load32(oemSector + 16);
}

void FormatOEMBlock(uint8_t* oemSector, uint32_t eraseBlock, api::IBaseMemoryManager* mm) {
    (void)mm;
    if (oemSector == nullptr)
        return;
    // An existing record keeps its bytes from 20 on; any other content is cleared first. The
    // sector buffer must hold at least 512 bytes.
    if (std::memcmp(oemSector, s_OemGuid, sizeof(s_OemGuid)) != 0)
        std::memset(oemSector, 0, 512);
    std::memcpy(oemSector, s_OemGuid, sizeof(s_OemGuid));
    Store32(oemSector + 16, eraseBlock);
}

// `buffer` must hold kExFatBootSectors sectors. Only the checksum is verified here; the fields are
// left to exFatCheckBoot. `checksum` and `eraseBlock` may be null, and are set even when the
// result is kErrNotRecognised.
Result exFatCheckBootSectors(api::IDeviceRWBlock* device, api::IBaseLog* log, uint64_t firstSector,
                             uint8_t* buffer, uint32_t sectorSize, uint32_t* checksum,
                             uint32_t* eraseBlock, api::IBaseMemoryManager* mm) {
    if (device == nullptr || buffer == nullptr || sectorSize < 512 || sectorSize > 4096 ||
        (sectorSize & (sectorSize - 1)) != 0)
        return api::kErrInvalid;
    const uint64_t offset = firstSector * sectorSize;
    const Result r = device->ReadBytes(offset, buffer, size_t(kExFatBootSectors) * sectorSize, 0);
    if (r != api::kOk) {
        if (log != nullptr)
            log->Error(r, __FILE__, __LINE__);
        return r;
    }
    if (eraseBlock != nullptr)
        *eraseBlock = GetOEMEraseBlock(buffer + 9 * sectorSize, mm);
    const uint32_t sum = ExFatCheckSumBoot(buffer, 11 * sectorSize);
    if (checksum != nullptr)
        *checksum = sum;
    // Sector 11 repeats the sum of sectors 0 to 10 throughout: with 512-byte sectors, 128 copies
    // of the sum over 5632 bytes. One differing copy fails the region.
    const uint8_t* words = buffer + 11 * sectorSize;
    for (uint32_t i = 0; i < sectorSize; i += 4) {
        if (Load32(words + i) != sum) {
            if (log != nullptr)
                log->Trace(kMaskError, 0, "exfat: Boot check sum failed");
            return api::kErrNotRecognised;
        }
    }
    return api::kOk;
}

// Data can be summed in pieces by passing each result as the next `start`; a count of 0 returns
// `start` unchanged.
uint32_t ExFatCheckSum32(const uint8_t* bytes, size_t count, uint32_t start) {
    uint32_t sum = start;
    for (size_t i = 0; i < count; ++i)
        sum = Ror32(sum) + bytes[i];
    return sum;
}

// `count` is in bytes, and the entries must lie one after another in memory. Bytes 2 and 3 hold
// the checksum itself, so they are left out; the same bytes of later entries are counted.
uint16_t ExFatSetChecksum(const uint8_t* set, uint32_t count) {
    uint16_t sum = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (i == 2 || i == 3)
            continue;
        sum = uint16_t(Ror16(sum) + set[i]);
    }
    return sum;
}

// Hashes folded units, low byte first, so names differing only in case get the same hash. A unit
// folded to 0x0041 gives 0x0041, then 0x8020. Different names can share a hash, so a match still
// needs IsExFatNamesEqual.
uint16_t ExFatNameHash(const uint16_t* name, uint32_t length, const uint16_t* upcase) {
    uint16_t hash = 0;
    for (uint32_t i = 0; i < length; ++i) {
        const uint16_t c = ExFatFold(name[i], upcase);
        hash = uint16_t(Ror16(hash) + (c & 0xFF));
        hash = uint16_t(Ror16(hash) + (c >> 8));
    }
    return hash;
}

bool IsExFatNamesEqual(const uint16_t* name, uint32_t length, const uint16_t* other,
                       uint32_t otherLength, const uint16_t* upcase) {
    if (length != otherLength)
        return false;
    for (uint32_t i = 0; i < length; ++i) {
        if (ExFatFold(name[i], upcase) != ExFatFold(other[i], upcase))
            return false;
    }
    return true;
}

bool IsValidUnicodeString(const uint16_t* chars, uint32_t count, bool strict) {
    for (uint32_t i = 0; i < count; ++i) {
        const uint16_t c = chars[i];
        // Units from 0x80 up pass unexamined, unpaired surrogates included.
        if (c >= 0x80)
            continue;
        if (c < 0x20 || std::strchr("\"*/:<>?\\|", c) != nullptr)
            return false;
        // The dot is in this set, so "a.txt" passes only when `strict` is false.
        if (strict && std::strchr("+,.;=[]", c) != nullptr)
            return false;
    }
    return true;
}

// Decodes the table piece by piece: start with `*position` 0 and `*pendingRun` false, then pass
// both back unchanged. 0xFFFF followed by n means n entries that map to themselves; other words
// are stored as they are. So 0xFFFF, 0x0061, 0x0041 leaves entries 0 to 0x60 alone and maps 0x61
// to 0x41. `table` needs 65536 entries. True does not mean that the data reached the end.
bool UnPackUpCase(const uint16_t* words, uint32_t bytes, bool* pendingRun, uint16_t* table,
                  uint32_t* position, api::IBaseLog* log) {
    if (table == nullptr || pendingRun == nullptr || position == nullptr ||
        (words == nullptr && bytes >= 2))
        return false;
    uint32_t pos = *position;
    bool pending = *pendingRun;
    // Whatever the stored data never reaches (and the run a final 0xFFFF
    // leaves open) maps to itself: start from the identity.
    if (pos == 0 && !pending) {
        for (uint32_t i = 0; i < 0x10000; ++i)
            table[i] = uint16_t(i);
    }
    const uint32_t n = bytes / 2;  // a trailing odd byte is ignored
    for (uint32_t i = 0; i < n; ++i) {
        uint16_t w;
        std::memcpy(&w, words + i, 2);
        // Tested before the marker, so 0xFFFF right after a marker is a run length.
        if (pending) {
            pending = false;
            // A run may end exactly at 0x10000: from 0xFF00, a length of 0x100 fits and 0x101
            // fails before anything is written.
            if (pos + uint32_t(w) > 0x10000) {
                if (log != nullptr)
                    log->Trace(kMaskError, 0, "Invalid UpCase table (1)");
                *position = pos;
                *pendingRun = pending;
                return false;
            }
            for (uint32_t k = 0; k < w; ++k, ++pos)
                table[pos] = uint16_t(pos);
        } else if (w == 0xFFFF) {
            pending = true;
        } else {
            if (pos >= 0x10000) {
                if (log != nullptr)
                    log->Trace(kMaskError, 0, "Invalid UpCase table (2)");
                *position = pos;
                *pendingRun = pending;
                return false;
            }
            table[pos++] = w;
        }
    }
    *position = pos;
    *pendingRun = pending;
    return true;
}

// The mask ignores the read-only and archive bits. `head` must hold 1 byte for size 1 and 8 bytes
// where a magic is compared; when it is null, only the empty Fifo can be recognised.
ExFatSpecial ExFatSpecialKind(uint16_t attributes, uint64_t size, const uint8_t* head) {
    const uint16_t kind = attributes & 0xDE;
    if (kind == kExFatAttrSystem) {
        if (size == 0)
            return ExFatSpecial::Fifo;
        if (head == nullptr)
            return ExFatSpecial::None;
        if (size == 1)
            return head[0] == 0 ? ExFatSpecial::Socket : ExFatSpecial::None;
        // The 8-byte magic is followed by 1 to 8191 bytes, hence 9 to 8199.
        if (size >= 9 && size <= 8199 && std::memcmp(head, kExFatLinkMagic, 8) == 0)
            return ExFatSpecial::SymLink;
        return ExFatSpecial::None;
    }
    if (kind == 0x40 && size == 24 && head != nullptr) {
        if (std::memcmp(head, kExFatBlkMagic, 8) == 0)
            return ExFatSpecial::BlockDevice;
        if (std::memcmp(head, kExFatChrMagic, 8) == 0)
            return ExFatSpecial::CharDevice;
    }
    return ExFatSpecial::None;
}

}  // namespace VOZD
