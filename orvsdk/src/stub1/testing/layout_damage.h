// A 1 GiB Boot Camp disk as sgdisk, mkfs.fat and mkntfs make it, and the
// damage that tools editing one of its two tables leave behind.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "base/crc32.h"
#include "testing/tools.h"

namespace layout_damage {

using plat::testing::Quote;

// Sectors of the layout: EFI at 40 (200 MiB), macOS (300 MiB, random
// bytes at both ends), a 128 MiB gap, Windows (NTFS) to the last usable
// sector.
struct Layout {
    // Both ends of each range are inclusive 512-byte sector numbers, hence the + 1 in Sectors().
    // MakeImage fills all but efiStart, which its sgdisk command repeats as a literal 40.
    uint64_t efiStart = 40, efiEnd = 0;
    uint64_t macStart = 0, macEnd = 0;
    uint64_t winStart = 0, winEnd = 0;
    std::string winGuid;
    uint64_t Sectors() const { return winEnd - winStart + 1; }
};

// MBR slots count from 0: the 0xEE slot is 0, macOS 1 and Windows 2. GPT entries carry sgdisk's
// numbers 1 to 3 in the shell commands, but count from 0 in SetGptEnd.
enum class Damage {
    kNone,
    kMacSlotZeroed,    // sound: the macOS slot is cleared
    kEfiMovedEndKept,  // sound: the EFI entry starts at 2048
    kWinGptDeleted,    // the Windows GPT entry is gone, its slot stays
    kWinShrunk,        // ntfsresize shrank the volume, the slot follows it
    kSlotShortOfNtfs,  // the slot is a sector short of the NTFS
    kWinMovedGptOnly,  // the volume and its GPT entry moved 32 MiB left
    kProtectiveShort,  // the 0xEE slot ends 1 MiB before the EFI end
    kMacIntoWindows,   // the macOS entry reaches 1 MiB into Windows
    kSlotHugeLength,   // the Windows slot's length is 0xFFFFFFFF
    kSlotPastEnd,      // the Windows slot starts past the disk's end
};

// A failure only clears *ok and nothing here sets it, so a caller can share one flag over several
// runs and test it once at the end. Later commands still run after a failed one.
inline std::string Run(const std::string& cmd, bool* ok) {
    std::string out;
    if (plat::testing::RunShellStdout(cmd + " 2>&1", &out) != 0) {
        *ok = false;
    }
    return out;
}

// Takes a single word: "Last sector: 2097118 (at ...)" gives "2097118". A missing label gives an
// empty string, which callers must allow for.
inline std::string FieldOf(const std::string& text, const std::string& label) {
    const size_t at = text.find(label);
    if (at == std::string::npos) {
        return {};
    }
    size_t from = at + label.size();
    while (from < text.size() && text[from] == ' ') {
        ++from;
    }
    // With no space or newline left, `to` is npos and substr stops at the end of the text.
    const size_t to = text.find_first_of(" \n", from);
    return text.substr(from, to - from);
}

// Opening with both in and out keeps the other bytes of the image and fails when the file does not
// exist.
inline bool Patch(const std::string& image, uint64_t offset, const void* data, size_t length) {
    std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(std::streamoff(offset));
    f.write(static_cast<const char*>(data), std::streamsize(length));
    return bool(f);
}

// A short read sets the stream's fail state, so true means that all `length` bytes arrived.
inline bool ReadAt(const std::string& image, uint64_t offset, void* data, size_t length) {
    std::ifstream f(image, std::ios::binary);
    f.seekg(std::streamoff(offset));
    f.read(static_cast<char*>(data), std::streamsize(length));
    return bool(f);
}

// MBR slot `slot`: its start and count.
inline bool SetSlot(const std::string& image, int slot, uint32_t start, uint32_t count) {
    // Bytes 8 to 15 of a 16-byte slot hold start and count, little-endian as on the host. For slot
    // 2 they lie at 446 + 32 + 8 = 486; the active flag, the type and the CHS fields stay as they
    // were.
    uint8_t v[8];
    std::memcpy(v, &start, 4);
    std::memcpy(v + 4, &count, 4);
    return Patch(image, 446 + 16 * slot + 8, v, 8);
}

inline bool MakeImage(const std::string& image, const std::string& work, Layout* l,
                      std::string* why) {
    // The steps build on each other: partitions first, then the flag and contents at the sectors
    // computed here. Failures gather in `ok` and are judged at the end.
    bool ok = true;
    const std::string img = Quote(image);
    Run("rm -f " + img + " && truncate -s 1G " + img +
            " && sgdisk -o -a 8 -n 1:40:+200M -t 1:EF00"
            " -c 1:EFI -n 2:0:+300M -t 2:AF00 -c 2:Mac " +
            img,
        &ok);
    // In sectors, 200 MiB is 409600, 300 MiB is 614400 and the gap is 262144. So EFI is
    // 40..409639, macOS 409640..1024039, and Windows starts at 1286184. These starts are multiples
    // of 8, matching sgdisk's -a 8.
    l->efiEnd = 40 + 409600 - 1;
    l->macStart = l->efiEnd + 1;
    l->macEnd = l->macStart + 614400 - 1;
    l->winStart = l->macEnd + 1 + 262144;
    // An end of 0 lets sgdisk choose the last sector, so it is read back below. The -h 2:3 option
    // writes the hybrid MBR whose slots 1 and 2 Apply edits.
    Run("sgdisk -n 3:" + std::to_string(l->winStart) + ":0 -t 3:0700 -c 3:BOOTCAMP -h 2:3 " + img,
        &ok);
    const std::string info = Run("sgdisk -i 3 " + img, &ok);
    // The leading "0" keeps stoull from throwing on an empty field; winEnd is then 0 and the range
    // check at the end reports failure.
    l->winEnd = std::stoull("0" + FieldOf(info, "Last sector:"));
    l->winGuid = FieldOf(info, "Partition unique GUID:");
    const uint8_t active = 0x80;
    ok = ok && Patch(image, 446 + 2 * 16, &active, 1);
    const std::string ntfs = Quote(work + "/ntfs.img");
    const std::string file = Quote(work + "/payload.bin");
    // mkfs.fat counts its size in 1 KiB blocks: 204800 of them are the 200 MiB of the EFI
    // partition. The offset is in sectors.
    Run("mkfs.fat -F 32 -n EFI --offset 40 " + img + " 204800", &ok);
    // 4 MiB is 8192 sectors, so the second run begins at 1015848 and ends exactly on macEnd.
    // Without notrunc, dd would cut the image off.
    Run("head -c 4M /dev/urandom | dd of=" + img + " bs=512 seek=" + std::to_string(l->macStart) +
            " conv=notrunc status=none && head -c 4M /dev/urandom | dd of=" + img +
            " bs=512 seek=" + std::to_string(l->macEnd + 1 - 8192) + " conv=notrunc status=none",
        &ok);
    // The volume is made in a file of the partition's exact size, with its start sector passed by
    // -p. The sparse copy skips zero blocks, which the freshly truncated image already reads as
    // zeros.
    Run("truncate -s " + std::to_string(l->Sectors() * 512) + " " + ntfs +
            " && mkntfs -q -F -Q -s 512 -p " + std::to_string(l->winStart) +
            " -H 255 -S 63 -L BOOTCAMP " + ntfs + " && head -c 300000 /dev/urandom >" + file +
            " && ntfscp -q " + ntfs + " " + file + " payload.bin && dd if=" + ntfs + " of=" + img +
            " bs=512 seek=" + std::to_string(l->winStart) +
            " conv=notrunc,sparse status=none && rm " + ntfs + " " + file,
        &ok);
    if (!ok || l->winEnd <= l->winStart) {
        *why = "the Boot Camp image could not be made";
        return false;
    }
    return true;
}

// Rewrites one GPT entry's last sector in both arrays, CRCs redone.
inline bool SetGptEnd(const std::string& image, uint64_t totalSectors, int entry, uint64_t end) {
    // The primary header is in sector 1 and the backup in the last one, 2097151 on this disk. Each
    // names its own entry array, so both copies end up alike.
    for (uint64_t headerLba : {uint64_t{1}, totalSectors - 1}) {
        uint8_t h[512];
        if (!ReadAt(image, headerLba * 512, h, 512)) {
            return false;
        }
        uint64_t arrayLba;
        uint32_t count, size, headerSize;
        std::memcpy(&arrayLba, h + 72, 8);
        std::memcpy(&count, h + 80, 4);
        std::memcpy(&size, h + 84, 4);
        std::memcpy(&headerSize, h + 12, 4);
        std::vector<uint8_t> array(size_t(count) * size);
        if (!ReadAt(image, arrayLba * 512, array.data(), array.size())) {
            return false;
        }
        std::memcpy(array.data() + size_t(entry) * size + 40, &end, 8);
        // The order matters: the array's CRC is stored inside the header, so it must be in place
        // before the header's own CRC is taken, with that CRC field zeroed.
        uint32_t crc = base::Crc32(0, array.data(), array.size());
        std::memcpy(h + 88, &crc, 4);
        std::memset(h + 16, 0, 4);
        crc = base::Crc32(0, h, headerSize);
        std::memcpy(h + 16, &crc, 4);
        if (!Patch(image, arrayLba * 512, array.data(), array.size()) ||
            !Patch(image, headerLba * 512, h, 512)) {
            return false;
        }
    }
    return true;
}

// Expects an image just made by MakeImage with the same `l`. The layout is not updated, so
// afterwards it still describes the undamaged disk.
inline bool Apply(const std::string& image, const std::string& work, const Layout& l, Damage d) {
    bool ok = true;
    const std::string img = Quote(image);
    const std::string mbr = Quote(work + "/mbr.bin");
    const std::string ntfs = Quote(work + "/ntfs.img");
    const uint64_t total = uint64_t(1) << 21;
    switch (d) {
        case Damage::kNone:
            return true;
        case Damage::kMacSlotZeroed: {
            const uint8_t zero[16] = {};
            return Patch(image, 446 + 16, zero, 16);
        }
        case Damage::kEfiMovedEndKept:
            // Only the entry changes; the FAT volume stays at sector 40.
            Run("sgdisk -d 1 -n 1:2048:" + std::to_string(l.efiEnd) + " -t 1:EF00 " + img, &ok);
            return ok;
        case Damage::kWinGptDeleted:
            // sgdisk drops the slot of an entry it deletes: sector 0 goes back.
            Run("dd if=" + img + " of=" + mbr + " bs=512 count=1 status=none && sgdisk -d 3 " +
                    img + " && dd if=" + mbr + " of=" + img +
                    " bs=512 count=1 conv=notrunc status=none",
                &ok);
            return ok;
        case Damage::kWinShrunk: {
            const uint64_t bytes = (l.Sectors() - 65536) * 512;
            Run("dd if=" + img + " of=" + ntfs + " bs=512 skip=" + std::to_string(l.winStart) +
                    " count=" + std::to_string(l.Sectors()) +
                    " status=none && ntfsresize -f -f -s " + std::to_string(bytes) + " " + ntfs +
                    " && ntfsfix " + ntfs + " && dd if=" + ntfs + " of=" + img + " bs=512 seek=" +
                    std::to_string(l.winStart) + " conv=notrunc,sparse status=none && rm " + ntfs,
                &ok);
            // ntfsresize may round the size, so the real one is read from the boot sector. That
            // count leaves out the backup boot sector, hence the + 1 for the slot. The GPT entry
            // keeps its old length.
            uint64_t sectors = 0;
            ok = ok && ReadAt(image, l.winStart * 512 + 0x28, &sectors, 8);
            return ok && SetSlot(image, 2, uint32_t(l.winStart), uint32_t(sectors + 1));
        }
        case Damage::kSlotShortOfNtfs:
            return SetSlot(image, 2, uint32_t(l.winStart), uint32_t(l.Sectors() - 1));
        case Damage::kWinMovedGptOnly: {
            // 65536 sectors are 32 MiB. The new start, 1220648, still lies in the gap after macOS.
            const uint64_t shift = 65536;
            // Copying the image onto itself works because the target lies below the source: each
            // block is read before it is overwritten. Sector 0 is saved and put back around
            // sgdisk, so the slot keeps the old start, while -u keeps the partition's GUID.
            Run("dd if=" + img + " of=" + img + " bs=512 skip=" + std::to_string(l.winStart) +
                    " seek=" + std::to_string(l.winStart - shift) + " count=" +
                    std::to_string(l.Sectors()) + " conv=notrunc status=none && dd if=" + img +
                    " of=" + mbr + " bs=512 count=1 status=none && sgdisk -d 3 -n 3:" +
                    std::to_string(l.winStart - shift) + ":" + std::to_string(l.winEnd - shift) +
                    " -t 3:0700 -u 3:" + l.winGuid + " " + img + " && dd if=" + mbr + " of=" + img +
                    " bs=512 count=1 conv=notrunc status=none",
                &ok);
            return ok;
        }
        case Damage::kProtectiveShort:
            // Starting at sector 1, the count equals the last sector covered: 409639 - 2048 =
            // 407591.
            return SetSlot(image, 0, 1, uint32_t(l.efiEnd - 2048));
        case Damage::kMacIntoWindows:
            // Entry 1 is macOS. Ending at winStart + 2047 overlaps the first 2048 sectors of
            // Windows; the MBR slot is untouched.
            return SetGptEnd(image, total, 1, l.winStart + 2047);
        case Damage::kSlotHugeLength:
            // Start plus length exceeds 32 bits here: 1286184 + 0xFFFFFFFF wraps to 1286183 in
            // 32-bit arithmetic.
            return SetSlot(image, 2, uint32_t(l.winStart), 0xFFFFFFFFu);
        case Damage::kSlotPastEnd:
            return SetSlot(image, 2, uint32_t(total + 4096), 2048);
    }
    return false;
}

}  // namespace layout_damage
