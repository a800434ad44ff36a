// The ReFS boot sector's checksum, acceptance test and dump.
#include "vozd/src/refs/refs_boot.h"

#include "vozd/src/fs_helpers.h"

namespace VOZD {

namespace {

// Decides whether a sector can be mounted as ReFS and prints its fields for diagnosis. Check runs
// a chain of tests in which the first failure logs its reason and answers false; it bounds
// BootSize before handing it to CheckSum, which reads that many bytes from the start of the
// structure. Trace tests nothing, so it has to cope with arbitrary field values, and it uses the
// character test here to choose between text and hex for the signature. None of the methods
// changes the sector.
bool Printable(uint8_t c) {
    return c >= 0x20 && c <= 0x7E && c != '%';
}

}  // namespace

// Rotates the sum right by one bit, then adds the next byte, all modulo 65536. For the bytes
// "ReFS" at 3 to 6 the sum goes 0x0052, 0x008E, 0x008D, 0x8099; the last step rotates the low 1
// bit of 0x8D up to bit 15.
uint16_t RefsBoot::CheckSum(uint32_t end) const {
    if (end < 4) {
        return 0;
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(this);
    uint16_t sum = 0;
    for (uint32_t i = 3; i < end; ++i) {
        // BootCheckSum itself lies here, so including it would make the sum depend on its own
        // result. The skip also leaves out the rotation for these two bytes.
        if (i == 0x16 || i == 0x17) {
            continue;
        }
        sum = uint16_t((sum >> 1) | (sum << 15));
        sum = uint16_t(sum + bytes[i]);
    }
    return sum;
}

bool RefsBoot::Check(const uint64_t& volumeBytes, uint32_t maxBootSize, uint32_t requiredMajor,
                     const char* name, api::IBaseLog* log) const {
    const uint8_t refs[4] = {'R', 'e', 'F', 'S'};
    const uint8_t zudi[4] = {'Z', 'U', 'D', 'I'};
    bool signature = true;
    bool isRefs = true;
    bool isZudi = true;
    // One pass compares both signatures and folds the Zero07 bytes into `signature`, so a nonzero
    // byte there is reported as a bad signature too.
    for (int i = 0; i < 4; ++i) {
        isRefs = isRefs && Signature[i] == refs[i];
        isZudi = isZudi && Signature[i] == zudi[i];
        signature = signature && Zero07[i] == 0;
    }
    if (!signature || (!isRefs && !isZudi)) {
        if (log != nullptr) {
            log->Trace(kRefsBootCheckLevel, 0, "%s: Invalid boot signature", name);
        }
        return false;
    }
    // The upper bound keeps CheckSum inside the bytes the caller holds. The lower one, 88 bytes,
    // already reaches past the 64 bytes this structure declares.
    if (BootSize < 0x58 || BootSize > maxBootSize) {
        if (log != nullptr) {
            log->Trace(kRefsBootCheckLevel, 0, "%s: Invalid boot size %x\n", name, BootSize);
        }
        return false;
    }
    if (BytesPerSector < 512 || BytesPerSector > 4096) {
        if (log != nullptr) {
            log->Trace(kRefsBootCheckLevel, 0, "%s: Invalid boot's bytes per sector %x\n", name,
                       BytesPerSector);
        }
        return false;
    }
    // maxBootSize came from the device, while BytesPerSector is the volume's own claim; the
    // checksummed part has to fit both.
    if (BootSize > BytesPerSector) {
        if (log != nullptr) {
            log->Trace(kRefsBootCheckLevel, 0,
                       "%s: Invalid bytes per boot %x, bytes per sector %x\n", name, BootSize,
                       BytesPerSector);
        }
        return false;
    }
    const uint16_t computed = CheckSum(BootSize);
    if (computed != BootCheckSum) {
        if (log != nullptr) {
            log->Trace(kRefsBootCheckLevel, 0, "%s: Invalid boot checksum %x != %x\n", name,
                       BootCheckSum, computed);
        }
        return false;
    }
    // A sector count so large that its byte count wraps is refused like
    // any other volume larger than its device.
    uint64_t refsBytes = 0;
    // Without the overflow test, 512 bytes times 2^55 sectors would wrap to 0 and pass the
    // comparison below.
    if (__builtin_mul_overflow(uint64_t{BytesPerSector}, SectorsPerVolume, &refsBytes)) {
        refsBytes = UINT64_MAX;
    }
    if (refsBytes > volumeBytes) {
        if (log != nullptr) {
            log->Trace(kRefsBootCheckLevel, 0,
                       "RAW %s: bytes per refs volume %llx > bytes per rw %llx\n", name,
                       static_cast<unsigned long long>(refsBytes),
                       static_cast<unsigned long long>(volumeBytes));
        }
        return false;
    }
    // Clearing the lowest set bit leaves 0 only for a power of two: 8 & 7 is 0, but 12 & 11 is 8
    // and is refused. Zero would pass that test, so it is ruled out first.
    if (SectorsPerCluster == 0 || SectorsPerCluster > 512 ||
        (SectorsPerCluster & (SectorsPerCluster - 1)) != 0) {
        if (log != nullptr) {
            log->Trace(kRefsBootCheckLevel, 0, "%s: Invalid Sectors per cluster %x\n", name,
                       SectorsPerCluster);
        }
        return false;
    }
    // Tested last, so this message means the sector passed everything else and only its major
    // version differs from the one asked for.
    if (MajorVersion != requiredMajor) {
        if (log != nullptr) {
            log->Trace(kRefsBootCheckLevel, 0, "%s: Unknown version of Refs: %u.%u, required %u",
                       name, unsigned{MajorVersion}, unsigned{MinorVersion}, requiredMajor);
        }
        return false;
    }
    if (log != nullptr) {
        uint32_t hundredths = 0;
        const uint64_t gb = FormatSizeGb(refsBytes, &hundredths);
        log->Trace(kRefsBootCheckLevel, 0, "Boot is accepted as ReFs(%u) of size %u.%02u Gb\n",
                   requiredMajor, unsigned(gb), hundredths);
    }
    return true;
}

void RefsBoot::Trace(uint64_t deviceSectors, uint64_t sectorNumber, uint32_t deviceSectorSize,
                     const char* text1, const char* text2, uint32_t version,
                     api::IBaseLog* log) const {
    if (log == nullptr) {
        return;
    }
    const uint32_t level = kRefsBootTraceLevel;
    log->Trace(level, 4, "===RefsBoot(%u)->le at %llx ===\n", version,
               static_cast<unsigned long long>(sectorNumber));
    if (Printable(Signature[0]) && Printable(Signature[1]) && Printable(Signature[2]) &&
        Printable(Signature[3])) {
        log->Trace(level, 4, "Signature         : %c%c%c%c\n", Signature[0], Signature[1],
                   Signature[2], Signature[3]);
    } else {
        log->Trace(level, 4, "Signature         : 0x%02x%02x%02x%02x\n", Signature[0], Signature[1],
                   Signature[2], Signature[3]);
    }
    log->Trace(level, 4, "RWBlocks          : 0x%llx x 0x%x, %s, %s\n",
               static_cast<unsigned long long>(deviceSectors), deviceSectorSize,
               text1 != nullptr ? text1 : "", text2 != nullptr ? text2 : "");
    log->Trace(level, 4, "SectorsPerVolume  : 0x%llx\n",
               static_cast<unsigned long long>(SectorsPerVolume));
    log->Trace(level, 4, "BytesPerSector    : 0x%x\n", BytesPerSector);
    // The product is taken in 64 bits because the fields may hold anything here. 4096 times 16
    // prints as 64K; a cluster below 1024 bytes prints as 0K.
    log->Trace(level, 4, "SectorsPerCluster : 0x%x, %uK\n", SectorsPerCluster,
               unsigned((uint64_t{BytesPerSector} * SectorsPerCluster) / 1024));
    // The record tag is shown as the writer left it; unprintable bytes as dots.
    char tag[4];
    for (int i = 0; i < 4; ++i) {
        tag[i] = RecordTag[i] >= 0x20 && RecordTag[i] <= 0x7E ? char(RecordTag[i]) : '.';
    }
    log->Trace(level, 4, "Last modified     : %c%c%c%c\n", tag[0], tag[1], tag[2], tag[3]);
    log->Trace(level, 4, "Version           : %u.%u\n", unsigned{MajorVersion},
               unsigned{MinorVersion});
    log->Trace(level, 4, "                  : 0x%x\n", VolumeFlags);
    log->Trace(level, 4, "=========================\n");
}

}  // namespace VOZD
