// The FAT volume: boot sector checks, geometry, the FAT fragment cache, the
// cluster bitmap, chains and data transfer.
#include <algorithm>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <map>
#include <new>

#include "base/byte_order.h"
#include "vozd/src/fat/fat.h"
#include "vozd/src/fat/fat_fs.h"
#include "vozd/src/fat_time.h"
#include "vozd/src/fs_helpers.h"
#include "vozd/src/fs_type_bits.h"

namespace VOZD {

namespace {

// Implements a FAT volume for the three entry widths: the base class does the mount, the FAT
// cache, the cluster bitmap, chains and transfers, and three small subclasses supply what differs
// by width. Init reads the boot sector, Derive turns it into geometry, and BuildBitmap scans the
// FAT for used clusters. Later changes go through SetFAT into cached fragments and through
// MarkCluster into the bitmap; the two are separate, and callers keep them in step. Flush writes
// the fragments, then the dirty directories, and then frees clusters cut from chains. Create lays
// out a new volume in memory instead of mounting one.
constexpr const char* kSource = "fat_volume.cpp";
// A flag for Init: the caller has already filled in the boot image. Init then skips reading sector
// 0, CheckBoot and the comparison with the backup sector, and goes straight to Derive.
constexpr uint64_t kPreparedBoot = 0x10000000;
// The ceiling for cached FAT bytes on a mounted volume. A fragment of 150 sectors of 512 bytes
// takes 76800 bytes, so at most 27 are held; with 4096-byte sectors it takes 614400 and 3 are
// held.
constexpr uint32_t kFatCacheBytes = 0x200000;

// Subtracting 1 and masking clears the lowest set bit, so nothing remains for a power of two: 512
// & 511 is 0, while 768 & 767 is 512. Zero would pass that test and is excluded first.
bool IsPow2(uint32_t v) {
    return v != 0 && (v & (v - 1)) == 0;
}

// Rounds up, so the shift is exact just for powers of two; Derive checks its values with IsPow2
// before it calls this. 512 gives 9. The bound of 31 keeps the shift defined for large values.
uint32_t Log2(uint32_t v) {
    uint32_t s = 0;
    while ((1u << s) < v && s < 31) {
        ++s;
    }
    return s;
}

// One entry of each width, normalised: FAT12 and FAT16 reserved and end
// values are widened to their FAT32 form.
uint32_t Widen12(uint32_t v) {
    // The end mark 0xFF8 becomes 0xFFFFFF8, the same number the other widths give, so chain code
    // can compare with one set of constants. 0xFEF and below are cluster numbers and stay as they
    // are.
    return v > 0xFEF ? v + 0xFFFF000 : v;
}

uint32_t Fat12Entry(const uint8_t* fat, uint32_t index) {
    // An entry starts at byte index * 1.5, rounded down, and lies within the two bytes loaded
    // there. Entry 2 is the low 12 bits at byte 3; entry 3 is the high 12 bits at byte 4. Both
    // bytes must be in the buffer, which the callers check through WholeEntries or their own end
    // test.
    const uint32_t raw = base::LoadLe16(fat + index + index / 2);
    return Widen12((index & 1) != 0 ? raw >> 4 : raw & 0xFFF);
}

uint32_t Fat16Entry(const uint8_t* fat, uint32_t index) {
    const uint32_t v = base::LoadLe16(fat + size_t(index) * 2);
    // Here 0xFFF8 becomes 0xFFFFFF8, while 0xFFEF and below pass unchanged.
    return v > 0xFFEF ? v + 0xFFF0000 : v;
}

uint32_t Fat32Entry(const uint8_t* fat, uint32_t index) {
    // A FAT32 entry has 28 bits of value. The top four are dropped, so a stored 0x10000005 reads
    // as 5.
    return base::LoadLe32(fat + size_t(index) * 4) & 0xFFFFFFF;
}

// The width is given in half bytes, 3, 4 or 8, so that FAT12's one and a half bytes stay a whole
// number in the offset arithmetic of the cache.
uint32_t DecodeEntry(uint32_t nibbles, const uint8_t* fat, uint32_t index) {
    return nibbles == 8   ? Fat32Entry(fat, index)
           : nibbles == 4 ? Fat16Entry(fat, index)
                          : Fat12Entry(fat, index);
}

// Entries [from, to) of a fragment's bytes into `out`: FAT12 by its packed
// pairs of three bytes, the others a word at a time.
void DecodeEntries(uint32_t nibbles, const uint8_t* fat, uint32_t from, uint32_t to,
                   uint32_t* out) {
    if (nibbles == 8) {
        for (uint32_t k = from; k < to; ++k) {
            *out++ = Fat32Entry(fat, k);
        }
        return;
    }
    if (nibbles == 4) {
        for (uint32_t k = from; k < to; ++k) {
            *out++ = Fat16Entry(fat, k);
        }
        return;
    }
    uint32_t k = from;
    // An odd entry shares its first byte with the entry before it. Decoding it alone brings the
    // loop to the start of a three-byte pair: for 5 to 10, entry 5 goes alone, then 6 with 7 and 8
    // with 9.
    if (k < to && (k & 1) != 0) {
        *out++ = Fat12Entry(fat, k++);
    }
    for (; k + 1 < to; k += 2) {
        // Two entries make one 24-bit little-endian number. Bytes 34 12 AB give 0xAB1234, so the
        // even entry is 0x234 and the odd one 0xAB1.
        const uint8_t* p = fat + size_t(k) / 2 * 3;
        const uint32_t pair = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
        *out++ = Widen12(pair & 0xFFF);
        *out++ = Widen12(pair >> 12);
    }
    // An even entry left without its partner is decoded by itself, so the bytes of entry `to` are
    // not needed.
    if (k < to) {
        *out++ = Fat12Entry(fat, k);
    }
}

// Of up to 64 decoded entries: which are in use (bit j for entry j), and
// whether any points past the volume's last cluster without being an end
// or bad mark. Decoded entries are at most 0xFFFFFFF, so signed compares
// order them.
void UsedWord(const uint32_t* v, uint32_t count, uint32_t maxLcn, uint64_t* bits, bool* odd) {
    uint64_t used = 0;
    uint32_t j = 0;
    *odd = false;
#if defined(__SSE2__)
    // Outside this range the vector compares do not apply: with maxLcn 0 the subtraction below
    // would wrap, and the signed limits need maxLcn to stay no higher than kFatBad. The scalar
    // loop then does all the entries.
    if (maxLcn >= 1 && maxLcn <= kFatBad) {
        // Sixteen entries a step: their "free" masks packed to one byte
        // each, and "last < v < kFatBad" gathered over all of them.
        const __m128i zero = _mm_setzero_si128();
        // The compare is "greater than", so the limit is one less than maxLcn. With maxLcn 100, a
        // value of 99 is a valid link and 100 already counts as outside.
        const __m128i last = _mm_set1_epi32(int32_t(maxLcn - 1));
        const __m128i bad = _mm_set1_epi32(int32_t(kFatBad));
        __m128i far = zero;
        auto step = [&](const uint32_t* at, __m128i* free) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
            *free = _mm_cmpeq_epi32(x, zero);
            far =
                _mm_or_si128(far, _mm_and_si128(_mm_cmpgt_epi32(x, last), _mm_cmplt_epi32(x, bad)));
        };
        for (; j + 16 <= count; j += 16) {
            __m128i a, b, c, d;
            step(v + j, &a);
            step(v + j + 4, &b);
            step(v + j + 8, &c);
            step(v + j + 12, &d);
            // The compare results are all ones or all zeros, which signed packing keeps as they
            // are. Two packing steps turn sixteen 32-bit masks into sixteen bytes in entry order,
            // and movemask makes one bit of each. A set bit means a free entry, so the mask is
            // inverted before it joins `used`.
            const __m128i packed = _mm_packs_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, d));
            const uint32_t empty = uint32_t(_mm_movemask_epi8(packed));
            used |= uint64_t(~empty & 0xFFFFu) << j;
        }
        *odd = _mm_movemask_epi8(far) != 0;
    }
#endif
    // Takes the entries left over after the steps of sixteen, or all of them where the vector part
    // did not run. It must give the same answers as the vector part: nonzero is used, and maxLcn
    // up to but excluding kFatBad is odd.
    for (; j < count; ++j) {
        used |= uint64_t(v[j] != 0) << j;
        *odd = *odd || (v[j] >= maxLcn && v[j] < kFatBad);
    }
    *bits = used;
}

// Published cluster-count limits of the three widths.
constexpr uint64_t kFat12Limit = 4085;
// Both limits are the first count that belongs to the next width: 4084 clusters are still FAT12,
// 4085 to 65524 are FAT16, and 65525 is FAT32.
constexpr uint64_t kFat16Limit = 65525;

}  // namespace

// Names the width of a raw boot sector from its fields alone, with no device and no mount. It
// returns 0 when the sector is too short or its geometry makes no sense. The 0xAA55 signature and
// the type text are not looked at.
uint64_t FatTypeOfBoot(const uint8_t* sector, size_t length) {
    if (sector == nullptr || length < sizeof(FatBootSector)) {
        return 0;
    }
    FatBootSector b;
    std::memcpy(&b, sector, sizeof b);
    const uint32_t bps = b.BPB_BytsPerSec;
    if (bps < 512 || bps > 4096 || (bps & (bps - 1)) != 0 || b.BPB_SecPerClus == 0 ||
        (b.BPB_SecPerClus & (b.BPB_SecPerClus - 1)) != 0 || b.BPB_NumFATs == 0 ||
        b.BPB_RsvdSecCnt == 0) {
        return 0;
    }
    const uint64_t rootSectors = (uint64_t(b.BPB_RootEntCnt) * 32 + bps - 1) / bps;
    // A 16-bit FAT size of zero means the size is in the FAT32 part of the sector. If that is zero
    // as well, the sector is refused below.
    const uint64_t fatSize = b.BPB_FATSz16 != 0 ? b.BPB_FATSz16 : b.fat32.BPB_FATSz32;
    const uint64_t total = b.BPB_TotSec16 != 0 ? b.BPB_TotSec16 : b.BPB_TotSec32;
    const uint64_t system = b.BPB_RsvdSecCnt + b.BPB_NumFATs * fatSize + rootSectors;
    if (fatSize == 0 || total <= system) {
        return 0;
    }
    // The cluster count decides the width. A volume of 2880 sectors with 1 reserved sector, 2 FATs
    // of 9 sectors and 224 root entries (14 sectors) has 1 + 18 + 14 = 33 system sectors. At one
    // sector per cluster that leaves 2847 clusters, which is FAT12.
    const uint64_t clusters = (total - system) / b.BPB_SecPerClus;
    return clusters < kFat12Limit ? kFsFat12 : clusters < kFat16Limit ? kFsFat16 : kFsFat32;
}

namespace {

// The 12-bit width. Its WriteFAT has to keep half of a neighbouring entry, and it keeps no clean
// or dirty mark: GetState always answers clean and SetState always answers false, which
// SetVolumeInfo takes as nothing to write.
class CFileSystemFat12 final : public CFileSystemFat {
public:
    CFileSystemFat12(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm, api::ITime* time,
                     api::IBaseLog* log)
        : CFileSystemFat(mm, sm, time, log) {}
    const char* GetFsName() const override { return "FAT12"; }
    uint64_t GetVozdFsType() const override { return kFsFat12; }
    bool CheckBoot() override { return CFileSystemFat::CheckBoot() && m_boot.BPB_RootEntCnt != 0; }
    // m_maxLcn is one past the last cluster number and includes entries 0 and 1, so 2 is taken off
    // before the comparison with the published limit.
    bool IsPossible() const override {
        return m_maxLcn >= 2 && uint64_t(m_maxLcn) - 2 < kFat12Limit && m_rootDirSectors != 0;
    }
    uint32_t GetFATEntrySize2() const override { return 3; }
    uint32_t GetFsMinSize() const override { return 3; }
    uint32_t GetFATSize() const override { return m_boot.BPB_FATSz16; }
    uint32_t ReadFAT(const uint8_t* buffer, uint32_t index) const override {
        return Fat12Entry(buffer, index);
    }
    void WriteFAT(uint8_t* buffer, uint32_t index, uint32_t value) const override {
        uint8_t* p = buffer + index + index / 2;
        uint32_t raw = base::LoadLe16(p);
        // The mask brings a widened value back to 12 bits, so 0xFFFFFFF is stored as 0xFFF.
        value &= 0xFFF;
        // The four bits of the neighbour are kept. Writing 0xABC over a raw 0x1235 gives 0xABC5
        // for an odd index and 0x1ABC for an even one.
        raw = (index & 1) != 0 ? (raw & 0x000F) | (value << 4) : (raw & 0xF000) | value;
        base::StoreLe16(p, raw);
    }
    VolumeState GetState() override { return kVolumeClean; }
    bool SetState(VolumeState) override { return false; }
    bool UpdateBoot(uint8_t drive, uint32_t serial, const uint8_t* label, uint32_t fatSize,
                    uint32_t, uint32_t rootDirSectors) override {
        return UpdateBoot16(drive, serial, label, fatSize, rootDirSectors, "FAT12   ");
    }

protected:
    // Unmount has to run in each width's own destructor. Its flush can reach SetFAT and from there
    // the virtual WriteFAT, which no longer leads to this class once the base destructor runs.
    ~CFileSystemFat12() override { Unmount(); }
};

// The 16-bit width. It relies on the base for the clean and dirty mark and for the 16-bit start
// cluster in directory entries, and adds the entry access, the boot fields and the cluster-count
// limits.
class CFileSystemFat16 final : public CFileSystemFat {
public:
    CFileSystemFat16(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm, api::ITime* time,
                     api::IBaseLog* log)
        : CFileSystemFat(mm, sm, time, log) {}
    const char* GetFsName() const override { return "FAT16"; }
    uint64_t GetVozdFsType() const override { return kFsFat16; }
    bool CheckBoot() override { return CFileSystemFat::CheckBoot() && m_boot.BPB_RootEntCnt != 0; }
    bool IsPossible() const override {
        const uint64_t clusters = m_maxLcn >= 2 ? uint64_t(m_maxLcn) - 2 : 0;
        return clusters >= kFat12Limit && clusters < kFat16Limit && m_rootDirSectors != 0;
    }
    uint32_t GetFATEntrySize2() const override { return 4; }
    // Counted like m_maxLcn, with entries 0 and 1 included: 4085 + 2 = 4087 is the smallest value
    // that IsPossible still takes as FAT16.
    uint32_t GetFsMinSize() const override { return uint32_t(kFat12Limit) + 2; }
    uint32_t GetFATSize() const override { return m_boot.BPB_FATSz16; }
    uint32_t ReadFAT(const uint8_t* buffer, uint32_t index) const override {
        return Fat16Entry(buffer, index);
    }
    void WriteFAT(uint8_t* buffer, uint32_t index, uint32_t value) const override {
        // Keeping the low 16 bits undoes the widening of Fat16Entry: 0xFFFFFF8 goes back to
        // 0xFFF8.
        base::StoreLe16(buffer + size_t(index) * 2, value & 0xFFFF);
    }
    bool UpdateBoot(uint8_t drive, uint32_t serial, const uint8_t* label, uint32_t fatSize,
                    uint32_t, uint32_t rootDirSectors) override {
        return UpdateBoot16(drive, serial, label, fatSize, rootDirSectors, "FAT16   ");
    }

protected:
    ~CFileSystemFat16() override { Unmount(); }
};

// The 32-bit width. Its root directory is an ordinary cluster chain named by the boot sector,
// start clusters are split over two fields of a directory entry, and the reserved area holds an
// FSInfo sector and a backup boot sector that have to follow changes.
class CFileSystemFat32 final : public CFileSystemFat {
public:
    CFileSystemFat32(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm, api::ITime* time,
                     api::IBaseLog* log)
        : CFileSystemFat(mm, sm, time, log) {}
    const char* GetFsName() const override { return "FAT32"; }
    uint64_t GetVozdFsType() const override { return kFsFat32; }
    bool CheckBoot() override {
        return CFileSystemFat::CheckBoot() && m_boot.BPB_FATSz16 == 0 &&
               m_boot.fat32.BPB_RootClus > 1;
    }
    bool IsPossible() const override {
        const uint64_t clusters = m_maxLcn >= 2 ? uint64_t(m_maxLcn) - 2 : 0;
        // The upper bound keeps cluster numbers clear of the reserved values: with m_maxLcn at
        // 0xFFFFFF6 the last cluster is 0xFFFFFF5.
        return clusters >= kFat16Limit && m_maxLcn <= 0xFFFFFF6;
    }
    uint32_t GetFATEntrySize2() const override { return 8; }
    uint32_t GetFsMinSize() const override { return uint32_t(kFat16Limit) + 2; }
    uint32_t GetFATSize() const override { return m_boot.fat32.BPB_FATSz32; }
    uint32_t ReadFAT(const uint8_t* buffer, uint32_t index) const override {
        return Fat32Entry(buffer, index);
    }
    void WriteFAT(uint8_t* buffer, uint32_t index, uint32_t value) const override {
        base::StoreLe32(buffer + size_t(index) * 4, value & 0xFFFFFFF);
    }
    uint32_t RootCluster() const override { return m_boot.fat32.BPB_RootClus; }
    uint32_t GetStartLcn(const uint8_t* entry) const override {
        // The high half is at byte 20 and the low half at byte 26, so 0x0001 and 0x2345 make
        // cluster 0x12345.
        return uint32_t(base::LoadLe16(entry + 20)) << 16 | base::LoadLe16(entry + 26);
    }
    void SetStartLcn(uint8_t* entry, uint32_t cluster) const override {
        base::StoreLe16(entry + 20, cluster >> 16);
        base::StoreLe16(entry + 26, cluster & 0xFFFF);
    }
    uint32_t GetEaHandle(const uint8_t*) const override { return 0xFFFFFFFF; }
    // Bytes 20 and 21 are the high half of the start cluster in this width. Storing a handle
    // there, as the base does, would change where the file begins, so the call does nothing.
    void SetEaHandle(uint8_t*, uint32_t) const override {}
    uint8_t* GetSerialNum() override {
        return BootImage() + offsetof(FatBootSector, fat32.BS_VolID);
    }
    uint8_t* GetBootLabel() override { return m_boot.fat32.BS_VolLab; }
    uint8_t GetBIOSDriveNumber() const override { return m_boot.fat32.BS_DrvNum; }
    void SetRootCluster(uint32_t cluster) override { m_boot.fat32.BPB_RootClus = cluster; }
    // Changes the boot image in memory; nothing is written here. BPB_FATSz16 and BPB_RootEntCnt
    // must become zero: CheckBoot of this width requires the first, and the base takes a root
    // entry count of zero as its sign of FAT32. The backup at sector 6 has to lie inside
    // `reserved`, or the next mount reports an inconsistent volume.
    bool UpdateBoot(uint8_t drive, uint32_t serial, const uint8_t* label, uint32_t fatSize,
                    uint32_t reserved, uint32_t) override {
        auto& b = m_boot.fat32;
        m_boot.BPB_FATSz16 = 0;
        m_boot.BPB_RsvdSecCnt = uint16_t(reserved);
        m_boot.BPB_RootEntCnt = 0;
        b.BPB_FATSz32 = fatSize;
        b.BPB_ExtFlags = 0;
        b.BPB_FSVer = 0;
        b.BPB_RootClus = 2;
        b.BPB_FSInfo = 1;
        b.BPB_BkBootSec = 6;
        std::memset(b.BPB_Reserved, 0, sizeof(b.BPB_Reserved));
        b.BS_DrvNum = drive;
        b.BS_Reserved1 = 0;
        b.BS_BootSig = 0x29;
        b.BS_VolID = serial;
        FillLabel(b.BS_VolLab, label);
        std::memcpy(b.BS_FilSysType, "FAT32   ", 8);
        return true;
    }
    // The full write lays the reserved area out: boot sector, zeros,
    // FSInfo and the sector after it, each with its copy, the backup boot
    // sector and the second boot-code sector.
    Result WriteBoot(bool full) override {
        if (!full) {
            return CFileSystemFat::WriteBoot(false);
        }
        const uint32_t reserved = m_boot.BPB_RsvdSecCnt;
        std::vector<uint8_t> zero(m_sectorSize, 0);
        auto put = [&](uint32_t sector, const uint8_t* data) -> Result {
            // A sector outside the reserved area is skipped and counts as success, so a small area
            // does not spill into the FAT. With 8 reserved sectors, FSInfo at 1 and the backup at
            // 6, the copy at 1 + 6 + 1 = 8 is left out.
            if (sector >= reserved) {
                return api::kOk;
            }
            // `data` has to supply 512 bytes. On larger sectors the rest is zeros, because the
            // device is written in whole sectors.
            std::vector<uint8_t> one(m_sectorSize, 0);
            std::memcpy(one.data(), data, 512);
            return DeviceWrite(uint64_t(sector) << m_sectorShift, one.data(), one.size());
        };
        Result r = put(0, BootImage());
        // Clears everything after sector 0. The FSInfo sectors, the backup and the second
        // boot-code sector have to be written after this loop, or it would erase them.
        for (uint32_t sector = 1; r == api::kOk && sector < reserved; ++sector) {
            r = DeviceWrite(uint64_t(sector) << m_sectorShift, zero.data(), zero.size());
        }
        FAT32Info info;
        // 0xFFFFFFFF is the standard's "not known" for both the free count and the next free
        // cluster. The clusters in use are not settled when the boot area is laid out.
        FillFat32InfoSector(&info, 0xFFFFFFFF, 0xFFFFFFFF, m_pMM);
        const auto* infoBytes = reinterpret_cast<const uint8_t*>(&info);
        uint8_t after[512] = {};
        // The sector after FSInfo is empty except for the signature in its last two bytes of 512.
        base::StoreLe16(after + 510, m_boot.Signature);
        const uint32_t fsInfo = m_boot.fat32.BPB_FSInfo;
        const uint32_t backup = m_boot.fat32.BPB_BkBootSec;
        if (r == api::kOk) {
            r = put(fsInfo, infoBytes);
        }
        if (r == api::kOk && backup != 0) {
            r = put(fsInfo + backup, infoBytes);
        }
        if (r == api::kOk) {
            r = put(fsInfo + 1, after);
        }
        if (r == api::kOk && backup != 0) {
            r = put(fsInfo + backup + 1, after);
        }
        if (r == api::kOk && backup != 0) {
            r = put(backup, BootImage());
        }
        if (r == api::kOk && reserved >= 13) {
            uint8_t code[512];
            GetFat32BootCode2(code, 0);
            r = put(12, code);
        }
        return r != api::kOk ? LogError(r, __LINE__) : api::kOk;
    }
    VolumeState GetState() override {
        uint32_t v = 0;
        // An entry 1 that cannot be read counts as clean, so a read error here does not by itself
        // report a dirty volume.
        if (GetFAT(1, &v) != api::kOk) {
            return kVolumeClean;
        }
        return (v & 0x8000000) != 0 ? kVolumeClean : kVolumeDirty;
    }
    bool SetState(VolumeState state) override {
        uint32_t v = 0;
        if ((state != kVolumeClean && state != kVolumeDirty) || GetFAT(1, &v) != api::kOk) {
            return false;
        }
        // Bit 27 of entry 1 set means clean. Marking 0xFFFFFFF dirty gives 0x7FFFFFF. The change
        // stays in the cached fragment until FlushFat or Flush writes it.
        v = state == kVolumeClean ? v | 0x8000000 : v & ~0x8000000u;
        return SetFAT(1, v) == api::kOk;
    }

protected:
    ~CFileSystemFat32() override {
        // This comes before the FSInfo write because the flush may release deferred clusters and
        // raise m_free, and the sector should carry the final count.
        Unmount();
        // The free count of the FSInfo sector follows what we changed.
        if (m_mounted && m_metaWritten && !m_readOnly) {
            // Reached when something was written since the mount, so a volume that was just read
            // is left untouched. The next-free field is stored as not known.
            WriteFsInfoSectors(uint32_t(m_free), 0xFFFFFFFF);
        }
    }
};

template <class T>
CFileSystem* CreateFat(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm, api::ITime* time,
                       api::IBaseLog* log) {
    return new (mm) T(mm, sm, time, log);
}

}  // namespace

CFileSystem* CreateFsFat12(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm,
                           api::ITime* time, api::IBaseLog* log) {
    return CreateFat<CFileSystemFat12>(mm, sm, time, log);
}

CFileSystem* CreateFsFat16(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm,
                           api::ITime* time, api::IBaseLog* log) {
    return CreateFat<CFileSystemFat16>(mm, sm, time, log);
}

CFileSystem* CreateFsFat32(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm,
                           api::ITime* time, api::IBaseLog* log) {
    return CreateFat<CFileSystemFat32>(mm, sm, time, log);
}

// The widths add no members, so one object's storage holds any of them.
static_assert(sizeof(CFileSystemFat12) == sizeof(CFileSystemFat32) &&
              sizeof(CFileSystemFat16) == sizeof(CFileSystemFat32));

// Turns a live volume object into another width at the same address, so pointers to it keep their
// value. The destructor of the old width flushes first, and the new object then mounts from the
// device. The boot sector of the new layout must therefore be on the disk before the call.
Result CFileSystemFat::Revive(CFileSystemFat* fs, uint64_t type) {
    // Everything the new object needs is copied out here, since the members are gone after the
    // destructor call below.
    api::IBaseMemoryManager* mm = fs->GetMemMgr();
    api::IBaseStringManager* sm = fs->m_pStrMan;
    api::ITime* time = fs->m_pTime;
    api::IBaseLog* log = fs->m_pLog;
    api::IDeviceRWBlock** devices = fs->m_ppDevices;
    const uint32_t count = fs->m_nDevices;
    fs->~CFileSystemFat();
    // The storage is used again without an allocation, which works because the three widths have
    // the same size.
    void* storage = fs;
    if (type == kFsFat12) {
        fs = ::new (storage) CFileSystemFat12(mm, sm, time, log);
    } else if (type == kFsFat16) {
        fs = ::new (storage) CFileSystemFat16(mm, sm, time, log);
    } else {
        fs = ::new (storage) CFileSystemFat32(mm, sm, time, log);
    }
    // Init runs without kPreparedBoot, so the geometry comes from sector 0 on the device and not
    // from anything the old object knew.
    const Result r = fs->Init(devices, count, 0, nullptr);
    return r != api::kOk ? fs->LogError(r, __LINE__) : api::kOk;
}

// Compares a stored short name with a name given in capitals with its dot, such as "PAGEFILE.SYS".
// The lengths must be equal, so a longer name with the same beginning does not match.
bool FatIsShortName(const FATSearchInfo& set, const char* name) {
    const size_t n = std::strlen(name);
    if (set.shortLength != n) {
        return false;
    }
    for (size_t i = 0; i < n; ++i) {
        char c = set.shortName[i];
        // The stored side alone is folded to capitals: "pagefile.sys" on the disk matches, but a
        // `name` passed in lower case would not.
        if (c >= 'a' && c <= 'z') {
            c = char(c - 'a' + 'A');
        }
        if (c != name[i]) {
            return false;
        }
    }
    return true;
}

bool FatIsSystemFile(const FATSearchInfo& set) {
    return FatIsShortName(set, "PAGEFILE.SYS") || FatIsShortName(set, "HIBERFIL.SYS") ||
           FatIsShortName(set, "SWAPFILE.SYS");
}

// Callers stop a change when this returns an error. Both the sink and the log are optional, and
// the result is the same without them.
Result CFileSystemFat::RefuseIfHibernated(api::IMessage* sink) {
    if (!IsHibernated()) {
        return api::kOk;
    }
    if (sink != nullptr) {
        sink->MessageBox(0,
                         "Windows is hibernated on this volume. Start Windows and shut it "
                         "down fully (without fast startup), then try again.");
    }
    if (m_pLog != nullptr) {
        m_pLog->Trace(2, 0, "HIBERFIL.SYS holds a resumable image: the volume is left as it is");
    }
    return api::kErrObjectsOpen;
}

// Looks at the first bytes of HIBERFIL.SYS in the root. No root, no such file, a directory of that
// name or a failed read all answer false.
bool CFileSystemFat::IsHibernated() {
    auto* root = static_cast<CFatDir*>(m_pRoot);
    FATSearchInfo set;
    if (root == nullptr || root->Find(kNameUtf8, "HIBERFIL.SYS", 12, &set) != api::kOk ||
        (set.entry[11] & 0x10) != 0) {
        return false;
    }
    const uint32_t start = GetStartLcn(set.entry);
    // The tag needs four bytes of data, so the start cluster has to be a real one and the size at
    // byte 28 at least 4. An empty file has start cluster 0 and ends here.
    if (start < 2 || start >= m_maxLcn || base::LoadLe32(set.entry + 28) < 4) {
        return false;
    }
    std::vector<uint8_t> head(m_sectorSize, 0);
    if (DeviceRead(ClusterOffset(start), head.data(), head.size()) != api::kOk) {
        return false;
    }
    // "hibr": an image to resume; "rstr": one being resumed.
    char tag[5] = {};
    for (int i = 0; i < 4; ++i) {
        // Setting bit 0x20 folds capitals to lower case, 'H' (0x48) to 'h' (0x68), so both
        // spellings of the tag are recognised.
        tag[i] = char(head[i] | 0x20);
    }
    return std::strcmp(tag, "hibr") == 0 || std::strcmp(tag, "rstr") == 0;
}

// Returns one past the highest used cluster, found by walking down from the end, but no less than
// MinClusters() + 2. With m_maxLcn 1000 and cluster 700 the last one used, the result is 701 if
// the minimum allows it.
uint32_t CFileSystemFat::UsedLimit() const {
    uint64_t d = m_maxLcn;
    while (d > uint64_t(MinClusters()) + 2 && !IsClusterUsed(uint32_t(d - 1))) {
        --d;
    }
    return uint32_t(d);
}

// Finds `count` free clusters in a row, all below `limit`. It reads the bitmap and marks nothing,
// so the caller has to claim the run before anything else allocates.
bool CFileSystemFat::FindFreeBelow(uint32_t count, uint32_t hint, uint32_t limit,
                                   uint32_t* start) const {
    limit = std::min(limit, m_maxLcn);
    if (count == 0 || limit <= 2 || count > limit - 2) {
        return false;
    }
    if (hint < 2 || hint >= limit) {
        hint = 2;
    }
    // From the hint to the limit, then from 2 up to the hint.
    for (int pass = 0; pass < 2; ++pass) {
        const uint32_t from = pass == 0 ? hint : 2;
        // The second pass goes on past the hint by `count`, to catch a run that lies across it.
        // With hint 100 and count 10, free clusters 95 to 104 are missed by the first pass, which
        // starts at 100, and found by the second, which ends at 110.
        const uint32_t to = pass == 0 ? limit : std::min<uint64_t>(limit, uint64_t(hint) + count);
        uint32_t run = 0;
        for (uint32_t c = from; c < to;) {
            // At a word boundary a full word of the bitmap means 64 used clusters, which are
            // passed in one step. The check against `to` keeps the jump inside the range.
            if ((c & 63) == 0 && c + 64 <= to && m_bitmap[c >> 6] == ~uint64_t(0)) {
                run = 0;
                c += 64;
                continue;
            }
            if (IsClusterUsed(c)) {
                run = 0;
            } else if (++run == count) {
                *start = c + 1 - count;
                return true;
            }
            ++c;
        }
    }
    return false;
}

// Shortens the volume in memory: the boot image, the total and the bitmap. Nothing is written;
// WriteBootSectors puts the image on the disk. `total` must not be below the first data sector,
// since the cluster count comes from an unsigned subtraction.
void CFileSystemFat::CutTotalSectors(uint64_t total) {
    // The 16-bit field is used on volumes with a fixed root. FAT32 keeps its total in the 32-bit
    // field, however small it is.
    if (total <= 0xFFFF && m_rootEntries != 0) {
        m_boot.BPB_TotSec16 = uint16_t(total);
        m_boot.BPB_TotSec32 = 0;
    } else {
        m_boot.BPB_TotSec16 = 0;
        m_boot.BPB_TotSec32 = uint32_t(total);
    }
    m_totalSectors = total;
    const uint64_t maxLcn = (total - m_firstDataSector) / m_boot.BPB_SecPerClus + 2;
    if (maxLcn < m_maxLcn) {
        for (uint32_t c = uint32_t(maxLcn); c < m_maxLcn; ++c) {
            MarkCluster(c, false);
        }
        // Marking the cut clusters free first makes the count come out right whatever they were.
        // Going from 1000 to 900, the loop leaves 900 to 999 all counted as free, and taking off
        // 100 leaves just the free clusters below 900.
        m_free -= m_maxLcn - maxLcn;
        m_maxLcn = uint32_t(maxLcn);
        m_bitmap.resize((size_t(m_maxLcn) + 63) / 64);
        if (m_hint >= m_maxLcn) {
            m_hint = 2;
        }
    }
}

Result CFileSystemFat::WriteFsInfo() {
    return WriteBootSectors(false);
}

// Writes the backup and the FSInfo sectors first and sector 0 last, which is reached when all
// before it succeeded. Without `boot` the FSInfo sectors alone are updated, and a volume with a
// fixed root then has nothing to write.
Result CFileSystemFat::WriteBootSectors(bool boot) {
    std::vector<uint8_t> sector(m_sectorSize, 0);
    Result r = api::kOk;
    if (m_rootEntries == 0) {
        const uint32_t backup = m_boot.fat32.BPB_BkBootSec;
        const uint32_t info = m_boot.fat32.BPB_FSInfo;
        if (boot && backup != 0 && backup < m_reserved) {
            std::memcpy(sector.data(), BootImage(), 512);
            r = DeviceWrite(uint64_t(backup) << m_sectorShift, sector.data(), sector.size());
        }
        // The FSInfo sector and its copy, which lies as far behind the backup boot sector as the
        // first lies behind sector 0. With FSInfo at 1 and the backup at 6 these are sectors 1 and
        // 7. A sector without the lead signature is left alone.
        for (const uint32_t at : {info, info + backup}) {
            if (r != api::kOk || info == 0 || at >= m_reserved ||
                (at == info + backup && backup == 0)) {
                continue;
            }
            r = DeviceRead(uint64_t(at) << m_sectorShift, sector.data(), sector.size());
            auto* fsi = reinterpret_cast<FAT32Info*>(sector.data());
            if (r == api::kOk && fsi->FSI_LeadSig == kFat32InfoLeadSig) {
                // The bitmap is the FAT's: its count is exact. Whatever else
                // the sector held is made a clean FSInfo sector.
                FillFat32InfoSector(fsi, uint32_t(m_free), m_hint, m_pMM);
                r = DeviceWrite(uint64_t(at) << m_sectorShift, sector.data(), sector.size());
            }
        }
    }
    if (!boot) {
        return r != api::kOk ? LogError(r, __LINE__) : api::kOk;
    }
    if (r == api::kOk) {
        // Sector 0 is read back first, so that on sectors larger than 512 bytes what follows the
        // boot image is kept.
        r = DeviceRead(0, sector.data(), sector.size());
    }
    if (r == api::kOk) {
        std::memcpy(sector.data(), BootImage(), 512);
        r = DeviceWrite(0, sector.data(), sector.size());
    }
    return r != api::kOk ? LogError(r, __LINE__) : api::kOk;
}

void CFileSystemFat::TraceFatInfo(const char* caption) {
    if (m_pLog == nullptr) {
        return;
    }
    api::IBaseLog* log = m_pLog;
    const FatBootSector& b = m_boot;
    log->Trace(8, 4, "=== Parameters of %s %s =========", caption, GetFsName());
    log->Trace(8, 4, "Signature           : %c%c%c%c%c%c%c%c", b.BS_OEMName[0], b.BS_OEMName[1],
               b.BS_OEMName[2], b.BS_OEMName[3], b.BS_OEMName[4], b.BS_OEMName[5], b.BS_OEMName[6],
               b.BS_OEMName[7]);
    log->Trace(8, 4, "Bytes per sector    : 0x%x", uint32_t(b.BPB_BytsPerSec));
    log->Trace(8, 4, "Sectors per cluster : 0x%x", uint32_t(b.BPB_SecPerClus));
    log->Trace(8, 4, "Sectors per boot    : 0x%x", uint32_t(b.BPB_RsvdSecCnt));
    log->Trace(8, 4, "Sectors per fat     : 0x%x", m_fatSize);
    log->Trace(8, 4, "Number of fats      : 0x%x", uint32_t(b.BPB_NumFATs));
    log->Trace(8, 4, "Root sector         : 0x%x", m_firstRootSector);
    if (m_rootEntries != 0) {
        log->Trace(8, 4, "Sectors per root    : 0x%x", m_rootDirSectors);
    }
    log->Trace(8, 4, "Data sector         : 0x%x", m_firstDataSector);
    if (m_pDevice != nullptr) {
        // A device that reports a sector size of 0 would otherwise cause a division by zero below.
        const uint32_t deviceSector = std::max<uint32_t>(1, m_pDevice->GetSectorSize());
        log->Trace(8, 4, "RWBlocks            : 0x%llx, %s",
                   static_cast<unsigned long long>(m_pDevice->GetNumberOfBytes() / deviceSector),
                   m_pDevice->IsReadOnly() ? "ro" : "rw");
    }
    const uint64_t clusters = m_maxLcn >= 2 ? m_maxLcn - 2 : 0;
    const uint64_t dataSectors = m_totalSectors - m_firstDataSector;
    const uint64_t used = clusters * b.BPB_SecPerClus;
    log->Trace(8, 4, "Total sectors       : 0x%x", uint32_t(m_totalSectors));
    log->Trace(8, 4, "Total clusters      : 0x%x", uint32_t(clusters));
    // Data sectors that belong to no cluster. 2847 data sectors at 4 per cluster make 711
    // clusters, or 2844 sectors, and a tail of 3. A FAT too short for the volume makes the tail
    // larger.
    log->Trace(8, 4, "Tail sectors        : 0x%x",
               uint32_t(dataSectors > used ? dataSectors - used : 0));
    log->Trace(8, 4, "==================================");
    uint32_t serial = 0;
    std::memcpy(&serial, GetSerialNum(), 4);
    uint32_t hundredths = 0;
    const uint32_t whole =
        uint32_t(FormatSizeGb(m_totalSectors * uint64_t(m_sectorSize), &hundredths));
    log->Trace(8, 4,
               "Volume (%p) %04X-%04X is initiated as %s of size %u.%02u Gb, label: \"%.*s\", "
               "bias=%d min",
               static_cast<void*>(this), serial >> 16, serial & 0xFFFF, GetFsName(), whole,
               hundredths, 11, reinterpret_cast<const char*>(GetBootLabel()), Bias());
}

// Called from the destructor of each width. The flag is set before the work, so a second call does
// nothing, and errors of the last flush are not passed on.
void CFileSystemFat::Unmount() {
    if (m_unmounted) {
        return;
    }
    m_unmounted = true;
    if (m_pRoot != nullptr) {
        // Open objects are closed before the flush, so that what closing them changes is still
        // written.
        CloseAll();
    }
    if (m_mounted) {
        Flush(false);
    }
}

CFileSystemFat::~CFileSystemFat() {
    // Fragments are deleted here without being written. The derived destructor has already run
    // Unmount, so changes have gone to the disk by then if they could.
    DropFragments();
    if (m_mounted && m_pLog != nullptr) {
        m_pLog->Trace(16, 0, "~CFileSystemFAT: Dirs %u, Files %u, Enums %u", m_liveDirs,
                      m_liveFiles, m_liveEnums);
    }
}

void CFileSystemFat::Destroy() {
    delete this;
}

Result CFileSystemFat::LogError(Result code, int line) const {
    if (m_pLog != nullptr) {
        m_pLog->Error(code, kSource, uint64_t(line));
    }
    return code;
}

// Reads go through here so that they are counted. `meta` affects the statistics and not the read
// itself.
Result CFileSystemFat::DeviceRead(uint64_t offset, void* buffer, size_t length, bool meta) {
    if (m_pDevice == nullptr) {
        return api::kErrNotMounted;
    }
    ++m_stats.deviceReads;
    if (meta) {
        ++m_stats.metaReads;
        m_stats.metaReadBytes += length;
    }
    return m_pDevice->ReadBytes(offset, buffer, length, 0);
}

Result CFileSystemFat::DeviceWrite(uint64_t offset, const void* buffer, size_t length, bool meta) {
    if (m_pDevice == nullptr) {
        return api::kErrNotMounted;
    }
    if (m_readOnly) {
        return api::kErrReadOnly;
    }
    // Set for data as well as metadata, and before the outcome is known. The FAT32 destructor
    // looks at it to decide whether the FSInfo sectors need a new free count.
    m_metaWritten = true;
    ++m_stats.deviceWrites;
    if (meta) {
        ++m_stats.metaWrites;
        m_stats.metaWriteBytes += length;
    }
    return m_pDevice->WriteBytes(offset, buffer, length, 0);
}

// Checks the boot fields that hold for all widths; each width adds its own conditions on top.
// GetFATSize is virtual, so the FAT size tested here is the one from the field that belongs to the
// width being tried.
bool CFileSystemFat::CheckBoot() {
    const uint32_t bps = m_boot.BPB_BytsPerSec;
    const uint32_t spc = m_boot.BPB_SecPerClus;
    if (!IsPow2(bps) || bps < 512 || bps > 4096) {
        if (m_pLog != nullptr) {
            m_pLog->Trace(2, 0, "FAT: Invalid sector size");
        }
        return false;
    }
    if (!IsPow2(spc)) {
        if (m_pLog != nullptr) {
            m_pLog->Trace(2, 0, "FAT: Invalid FAT cluster size");
        }
        return false;
    }
    if (m_boot.BPB_RsvdSecCnt == 0 || m_boot.BPB_NumFATs == 0 ||
        (m_boot.BPB_TotSec16 == 0 && m_boot.BPB_TotSec32 == 0) || GetFATSize() == 0) {
        if (m_pLog != nullptr) {
            m_pLog->Trace(2, 0, "FAT: Invalid FAT parameters");
        }
        return false;
    }
    if (m_boot.Signature != 0xAA55) {
        if (m_pLog != nullptr) {
            m_pLog->Trace(2, 0, "FAT: Invalid magic");
        }
        return false;
    }
    return true;
}

// Works out the geometry from the boot image with no device access, for Init and Create alike.
// False means the volume does not fit this width. The members set before that point keep their new
// values.
bool CFileSystemFat::Derive() {
    const uint32_t bps = m_boot.BPB_BytsPerSec;
    // Repeated from CheckBoot because a prepared image and Create do not pass through it, and the
    // shifts below need powers of two.
    if (!IsPow2(bps) || bps < 512 || bps > 4096 || !IsPow2(m_boot.BPB_SecPerClus)) {
        return false;
    }
    m_sectorSize = bps;
    m_sectorShift = Log2(m_sectorSize);
    m_clusterSize = m_sectorSize * m_boot.BPB_SecPerClus;
    m_clusterShift = Log2(m_clusterSize);
    m_reserved = m_boot.BPB_RsvdSecCnt;
    m_numFats = m_boot.BPB_NumFATs;
    m_rootEntries = m_boot.BPB_RootEntCnt;
    m_fatSize = GetFATSize();
    m_totalSectors = m_boot.BPB_TotSec16 != 0 ? m_boot.BPB_TotSec16 : m_boot.BPB_TotSec32;
    const uint64_t firstRoot = uint64_t(m_reserved) + uint64_t(m_numFats) * m_fatSize;
    // The fixed root in whole sectors: 512 entries of 32 bytes are 16384 bytes, or 32 sectors of
    // 512. With no root entries, as on FAT32, this is 0 and the data follows the FATs directly.
    m_rootDirSectors = (m_rootEntries * 32 + m_sectorSize - 1) / m_sectorSize;
    const uint64_t firstData = firstRoot + m_rootDirSectors;
    if (firstData >= m_totalSectors) {
        if (m_pLog != nullptr) {
            m_pLog->Trace(2, 0, "This volume can not be %s", GetFsName());
        }
        return false;
    }
    m_firstRootSector = uint32_t(firstRoot);
    m_firstDataSector = uint32_t(firstData);
    // Cluster numbers start at 2, so the limit is the count plus 2. 2847 clusters give 2849, and
    // the last valid cluster is 2848.
    uint64_t maxLcn = (m_totalSectors - firstData) / m_boot.BPB_SecPerClus + 2;
    m_entryNibbles = GetFATEntrySize2();
    // The number of entries the FAT has room for. Nine sectors of 512 bytes hold 9 * 512 * 2 / 3 =
    // 3072 FAT12 entries. Clusters beyond that have no entry, so the volume is cut to what the FAT
    // can describe.
    const uint64_t capacity = uint64_t(m_fatSize) * m_sectorSize * 2 / m_entryNibbles;
    if (maxLcn > capacity) {
        if (m_pLog != nullptr) {
            m_pLog->Trace(2, 0, "Truncate MaxLcn due to FAT size: %x => %x", uint32_t(maxLcn),
                          uint32_t(capacity));
        }
        maxLcn = capacity;
    }
    m_maxLcn = uint32_t(std::min<uint64_t>(maxLcn, 0xFFFFFFFF));
    // IsPossible reads m_maxLcn and m_rootDirSectors, so both must be set before this line.
    if (maxLcn > 0xFFFFFFF || !IsPossible()) {
        if (m_pLog != nullptr) {
            m_pLog->Trace(2, 0, "This volume can not be %s", GetFsName());
        }
        return false;
    }
    return true;
}

Result CFileSystemFat::Init(api::IDeviceRWBlock** devices, uint32_t count, uint64_t flags,
                            uint64_t*) {
    if (devices == nullptr || count == 0 || devices[0] == nullptr) {
        return api::kErrInvalid;
    }
    SetDevices(devices, count, flags);
    // Stays false until the end of the mount. If a step fails, Flush and the final write of the
    // destructor do nothing.
    m_mounted = false;
    if ((flags & kPreparedBoot) == 0) {
        if (m_pDevice->GetNumberOfBytes() < 512) {
            return api::kErrNotRecognised;
        }
        const Result r = DeviceRead(0, BootImage(), 512);
        if (r != api::kOk) {
            return r;
        }
        if (!CheckBoot()) {
            return api::kErrNotRecognised;
        }
    }
    if (!Derive()) {
        return api::kErrNotRecognised;
    }
    // A given image is the checker's: it compares the backup itself.
    const uint32_t backupAt = m_boot.fat32.BPB_BkBootSec;
    if (m_rootEntries == 0 && backupAt != 0 && (flags & kPreparedBoot) == 0) {
        // Sectors from m_reserved on belong to the FAT, so a backup placed there cannot be one.
        if (backupAt >= m_reserved) {
            return LogError(api::kErrInconsistent, __LINE__);
        }
        FatBootSector backup;
        const Result r = DeviceRead(uint64_t(backupAt) * m_sectorSize, &backup, 512);
        if (r != api::kOk) {
            return r;
        }
        // The jump and the BPB up to the label; BS_Reserved1 may differ.
        const auto* a = reinterpret_cast<const uint8_t*>(&backup);
        const uint8_t* b = BootImage();
        constexpr size_t kBpb = offsetof(FatBootSector, BPB_BytsPerSec);
        constexpr size_t kSkip = offsetof(FatBootSector, fat32.BS_Reserved1);
        constexpr size_t kEnd = offsetof(FatBootSector, fat32.BS_VolLab);
        // The OEM name between the jump and the BPB is left out, as is the label. The serial
        // number is inside the compared range, which is why SetVolumeInfo writes both copies when
        // it changes it.
        if (std::memcmp(a, b, sizeof(backup.BS_jmpBoot)) != 0 ||
            std::memcmp(a + kBpb, b + kBpb, kSkip - kBpb) != 0 ||
            std::memcmp(a + kSkip + 1, b + kSkip + 1, kEnd - kSkip - 1) != 0 ||
            backup.Signature != 0xAA55) {
            return LogError(api::kErrInconsistent, __LINE__);
        }
    }
    m_dataOffset = uint64_t(m_firstDataSector) << m_sectorShift;
    // A volume larger than its device is only read; writes could land past the end.
    const uint64_t volumeBytes = m_totalSectors << m_sectorShift;
    m_readOnly = m_pDevice->IsReadOnly() || m_pDevice->GetNumberOfBytes() < volumeBytes;
    if (m_pDevice->GetNumberOfBytes() < volumeBytes && m_pLog != nullptr) {
        m_pLog->Trace(2, 0, "Boot's size of Volume is greater then allowed in RWBlock!!");
        m_pLog->Trace(2, 0, "Mount in read-only");
    }
    // The number has to be a multiple of 3, because a power-of-two sector does not hold a whole
    // number of FAT12 entries. 150 sectors of 512 bytes hold exactly 51200 of them, so no entry is
    // split between two fragments.
    m_fragSectors = 150;
    // A FAT of 1000 sectors makes (1000 + 149) / 150 = 7 fragments, the last of 100 sectors. At
    // least one may always be held, even if the cache limit works out at less.
    m_fragCount = (m_fatSize + m_fragSectors - 1) / m_fragSectors;
    m_fragMax = std::max<uint32_t>(
        1, std::min<uint32_t>(m_fragCount, kFatCacheBytes / (m_fragSectors * m_sectorSize)));
    m_fragEntries = m_fragSectors * m_sectorSize * 2 / m_entryNibbles;
    DropFragments();
    // DropFragments empties the slot table too, so it has to be filled again after that call. A
    // null slot means the fragment is not in memory.
    m_fragSlots.assign(m_fragCount, nullptr);
    if (m_pLog != nullptr) {
        TraceFatInfo("");
        m_pLog->Trace(8, 4, "FatFragments       : %x", m_fragMax);
        m_pLog->Trace(8, 4, "EntriesPerFragment : %x", m_fragEntries);
    }
    Result r = BuildBitmap();
    if (r != api::kOk) {
        return LogError(r, __LINE__);
    }
    // On a second mount of the same object the root is already there and is kept.
    if (m_pRoot == nullptr) {
        CFatDir* root = CFatDir::New(this);
        if (root == nullptr) {
            return LogError(api::kErrNoMemory, __LINE__);
        }
        r = root->Init(nullptr, nullptr);
        if (r != api::kOk) {
            root->Destroy();
            return LogError(r, __LINE__);
        }
        SetRoot(root);
    }
    m_mounted = true;
    m_metaWritten = false;
    return api::kOk;
}

// Changes the bitmap and the free count together, and not the FAT. Marking a cluster with the
// state it already has changes nothing, so repeated calls cannot put m_free out of step. Numbers
// past the volume are ignored.
void CFileSystemFat::MarkCluster(uint32_t cluster, bool used) {
    if (cluster >= m_maxLcn) {
        return;
    }
    uint64_t& word = m_bitmap[cluster >> 6];
    const uint64_t bit = uint64_t(1) << (cluster & 63);
    if (((word & bit) != 0) == used) {
        return;
    }
    if (used) {
        word |= bit;
        --m_free;
    } else {
        word &= ~bit;
        ++m_free;
    }
}

Result CFileSystemFat::BuildBitmap() {
    m_bitmap.assign((size_t(m_maxLcn) + 63) / 64, 0);
    // Starts with everything free, entries 0 and 1 included. The two calls below take those out,
    // as they are no clusters and must not be handed out.
    m_free = m_maxLcn;
    MarkCluster(0, true);
    MarkCluster(1, true);
    uint32_t reserved = 0;
    uint32_t outside = 0;
    // One pass over the FAT in chunks of decoded entries: a mount reads
    // every entry, and looking each one up on its own cost more than the
    // reading. A self-loop counts as used; whoever follows the chain finds
    // it again.
    std::vector<uint32_t> chunk(std::min<uint32_t>(kFatScanChunk, m_maxLcn));
    // A fragment the cache does not hold is read into one buffer of the
    // scan's own and not kept: filling the cache with all of the FAT at
    // every mount cost more than the scan, and little of it is looked at
    // again.
    CFatFragment scan{};
    // This index means that the buffer holds no fragment.
    scan.index = ~0u;
    auto scanEntries = [&](uint32_t first, uint32_t count, uint32_t* out) -> Result {
        const uint32_t end = first + count;
        for (uint32_t n = first; n < end;) {
            const uint32_t index = n / m_fragEntries;
            if (index >= m_fragCount) {
                return LogError(api::kErrInconsistent, __LINE__);
            }
            const uint64_t sector = uint64_t(index) * m_fragSectors;
            if (sector >= m_fatSize || index >= m_fragSlots.size()) {
                return api::kErrInvalid;
            }
            // A fragment the cache already holds is used as it is, since it may carry changes that
            // are not on the disk.
            const CFatFragment* f = m_fragSlots[index];
            if (f == nullptr) {
                if (scan.index != index) {
                    // Forgotten before the read and set again after it succeeded, so a failed read
                    // cannot be taken for the fragment later.
                    scan.index = ~0u;
                    scan.sectors = uint32_t(std::min<uint64_t>(m_fragSectors, m_fatSize - sector));
                    scan.bytes.resize(size_t(scan.sectors) << m_sectorShift);
                    const Result r = DeviceRead((uint64_t(m_reserved) + sector) << m_sectorShift,
                                                scan.bytes.data(), scan.bytes.size());
                    if (r != api::kOk) {
                        return r;
                    }
                    scan.index = index;
                }
                f = &scan;
            }
            const Result r = DecodeFragment(*f, index, first, end, &n, out);
            if (r != api::kOk) {
                return r;
            }
        }
        return api::kOk;
    };
    auto note = [&](uint32_t c, uint32_t v) {
        if (v >= kFatReservedFirst) {
            // Both kinds are counted in full, but the first ten alone are logged one by one. The
            // summary below gives the total for a badly damaged FAT.
            if (++reserved <= 10 && m_pLog != nullptr) {
                m_pLog->Trace(16, 0, "FAT cluster is reserved: r=%x->%x", c, v);
            }
        } else if (++outside <= 10 && m_pLog != nullptr) {
            m_pLog->Trace(2, 0, "FAT is incorrect (out of disk): r=%x->%x, max=%x", c, v, m_maxLcn);
        }
    };
    for (uint32_t n = 2; n < m_maxLcn;) {
        const uint32_t count = std::min<uint32_t>(kFatScanChunk, m_maxLcn - n);
        const Result r = scanEntries(n, count, chunk.data());
        if (r != api::kOk) {
            return r;
        }
        // 64 entries to one word of used bits; the rare entry that points
        // past the volume (and is no end or bad mark) is looked at alone.
        for (uint32_t k = 0; k < count; k += 64) {
            const uint32_t m = std::min<uint32_t>(64, count - k);
            const uint32_t* v = chunk.data() + k;
            uint64_t bits = 0;
            bool odd = false;
            UsedWord(v, m, m_maxLcn, &bits, &odd);
            const uint32_t c = n + k;
            if (odd) {
                for (uint32_t j = 0; j < m; ++j) {
                    if (v[j] >= m_maxLcn && v[j] < kFatBad) {
                        note(c + j, v[j]);
                    }
                }
            }
            // Chunks start at cluster 2, so 64 entries usually span two words of the bitmap. With
            // a shift of 2 the lower 62 bits go into this word and the top 2 into the next.
            const uint32_t shift = c & 63;
            m_bitmap[c >> 6] |= bits << shift;
            // The test for 0 avoids a shift by 64, which is undefined. The next word is touched
            // just when there are bits for it, so the last word of the map is not overrun.
            if (shift != 0 && (bits >> (64 - shift)) != 0) {
                m_bitmap[(c >> 6) + 1] |= bits >> (64 - shift);
            }
        }
        n += count;
    }
    uint64_t used = 0;
    for (const uint64_t word : m_bitmap) {
        used += uint64_t(__builtin_popcountll(word));
    }
    // The bits were put in directly, without MarkCluster, so the free count is made anew from the
    // whole map. The bits of entries 0 and 1 are part of `used`.
    m_free = m_maxLcn - used;
    if (reserved >= 10 && m_pLog != nullptr) {
        m_pLog->Trace(2, 0, "Too many errors (%u) of type \"FAT cluster is reserved\"", reserved);
    }
    if (outside >= 10 && m_pLog != nullptr) {
        m_pLog->Trace(2, 0, "Too may errors (%u) of type \"FAT is incorrect (out of disk)\"",
                      outside);
    }
    m_hint = 2;
    return api::kOk;
}

// Writes the changed sectors of a fragment to every copy of the FAT. A copy that fails does not
// stop the others, and the last error is returned.
Result CFileSystemFat::WriteFragment(CFatFragment* f) {
    if (!f->dirty) {
        return api::kOk;
    }
    Result last = api::kOk;
    // The dirty bytes are widened to whole sectors. Changes at bytes 700 to 703 with 512-byte
    // sectors write bytes 512 to 1024, one sector.
    const size_t from = f->dirtyFirst & ~size_t(m_sectorSize - 1);
    const size_t to =
        std::min(f->bytes.size(), (f->dirtyEnd + m_sectorSize - 1) & ~size_t(m_sectorSize - 1));
    const uint64_t first = uint64_t(f->index) * m_fragSectors + (from >> m_sectorShift);
    for (uint32_t k = 0; k < m_numFats; ++k) {
        const uint64_t sector = m_reserved + first + uint64_t(k) * m_fatSize;
        const Result r = DeviceWrite(sector << m_sectorShift, f->bytes.data() + from, to - from);
        if (r != api::kOk) {
            last = r;
        }
    }
    // A failed write-back keeps the changes for the next attempt.
    if (last == api::kOk) {
        f->dirty = false;
    }
    return last;
}

// Gives the fragment with this index, read from the first FAT if it is not held. The pointer lasts
// until a later call takes the same object for another part of the FAT, so callers should not keep
// it over further fetches.
Result CFileSystemFat::Fetch(uint32_t index, CFatFragment** out) {
    *out = nullptr;
    const uint64_t first = uint64_t(index) * m_fragSectors;
    if (first >= m_fatSize || index >= m_fragSlots.size()) {
        return api::kErrInvalid;
    }
    if (CFatFragment* held = m_fragSlots[index]; held != nullptr) {
        held->used = ++m_useClock;
        *out = held;
        return api::kOk;
    }
    CFatFragment* f = nullptr;
    if (m_fragments.size() < m_fragMax) {
        f = new CFatFragment{};
        m_fragments.push_back(f);
    } else {
        // With the cache full, the fragment used longest ago makes room. Its changes are written
        // first; if that fails it stays where it was and the fetch fails, so no change is lost.
        f = *std::min_element(
            m_fragments.begin(), m_fragments.end(),
            [](const CFatFragment* a, const CFatFragment* b) { return a->used < b->used; });
        const Result r = WriteFragment(f);
        if (r != api::kOk) {
            return r;
        }
        // A fragment whose last read failed has an index outside the table and no slot to clear.
        if (f->index < m_fragSlots.size()) {
            m_fragSlots[f->index] = nullptr;
        }
    }
    f->index = index;
    f->dirty = false;
    f->sectors = uint32_t(std::min<uint64_t>(m_fragSectors, m_fatSize - first));
    f->bytes.assign(size_t(f->sectors) << m_sectorShift, 0);
    const Result r = DeviceRead((uint64_t(m_reserved) + first) << m_sectorShift, f->bytes.data(),
                                f->bytes.size());
    if (r != api::kOk) {
        // The object remains in the list but stands for no part of the FAT. The use stamp of 0
        // makes it the first to be taken again.
        f->index = ~0u;
        f->used = 0;
        return r;
    }
    f->used = ++m_useClock;
    m_fragSlots[index] = f;
    *out = f;
    return api::kOk;
}

Result CFileSystemFat::Locate(uint32_t cluster, CFatFragment** out, uint32_t* within) {
    // Chains and scans mostly stay in the fragment of the entry before.
    if (m_lastFragment != nullptr && m_lastFragment->index == m_lastIndex &&
        cluster - m_lastBase < m_fragEntries) {
        m_lastFragment->used = ++m_useClock;
        *out = m_lastFragment;
        *within = cluster - m_lastBase;
        return api::kOk;
    }
    const uint32_t index = cluster / m_fragEntries;
    if (index >= m_fragCount) {
        return api::kErrInconsistent;
    }
    const Result r = Fetch(index, out);
    if (r != api::kOk) {
        return r;
    }
    m_lastFragment = *out;
    m_lastIndex = index;
    m_lastBase = index * m_fragEntries;
    *within = cluster - m_lastBase;
    return api::kOk;
}

uint32_t CFileSystemFat::WholeEntries(const CFatFragment* f) const {
    // The last fragment may end inside an entry (FAT12's 1.5 bytes).
    uint64_t n = uint64_t(f->bytes.size()) * 2 / m_entryNibbles;
    // Drops entries whose last byte is past the buffer. 512 bytes of FAT12 give 1024 / 3 = 341
    // entries; the last, entry 340, takes bytes 510 and 511 and is whole.
    while (n > 0 && (n - 1) * m_entryNibbles / 2 + (m_entryNibbles + 1) / 2 > f->bytes.size()) {
        --n;
    }
    return uint32_t(std::min<uint64_t>(n, m_fragEntries));
}

// Throws the cache away with any changes in it, so whatever must be kept has to be flushed before.
// The remembered last fragment is cleared too, or Locate would follow a deleted pointer.
void CFileSystemFat::DropFragments() {
    for (CFatFragment* f : m_fragments) {
        delete f;
    }
    m_fragments.clear();
    m_fragSlots.clear();
    m_lastFragment = nullptr;
}

Result CFileSystemFat::GetFAT(uint32_t cluster, uint32_t* value) {
    *value = 0;
    if (cluster >= m_maxLcn) {
        if (m_pLog != nullptr) {
            m_pLog->Trace(2, 0, "GetFAT out of range (%x of %x)", cluster, m_maxLcn);
        }
        return api::kErrInconsistent;
    }
    CFatFragment* f = nullptr;
    uint32_t within = 0;
    const Result r = Locate(cluster, &f, &within);
    if (r != api::kOk) {
        return r;
    }
    // The last fragment may end inside the entry (FAT12's 1.5 bytes).
    const uint64_t end = uint64_t(within) * m_entryNibbles / 2 + (m_entryNibbles + 1) / 2;
    if (end > f->bytes.size()) {
        return api::kErrInconsistent;
    }
    *value = DecodeEntry(m_entryNibbles, f->bytes.data(), within);
    // An entry that points to itself would hold a chain in place for ever, so it is an error. The
    // value is still delivered.
    return *value == cluster ? api::kErrInconsistent : api::kOk;
}

// Counts the clusters that follow one another on the disk and in the chain, and gives the entry of
// the last. For 10 to 11 to 12 to 40 the count is 3 and `next` is 40. On an error the count covers
// the clusters whose entries were read.
Result CFileSystemFat::GetFragmentLength(uint32_t cluster, uint32_t* count, uint32_t* next) {
    *count = 0;
    *next = 0;
    if (cluster >= kFatEocFirst) {
        return api::kErrInconsistent;
    }
    uint32_t n = 1;
    uint32_t value = 0;
    for (uint32_t c = cluster;; ++c, ++n) {
        const Result r = GetFAT(c, &value);
        if (r != api::kOk) {
            *count = n - 1;
            return r;
        }
        if (value != c + 1 || value >= kFatEocFirst) {
            break;
        }
    }
    *count = n;
    *next = value;
    return api::kOk;
}

// Changes one entry in the cache, given in the widened form that GetFAT returns. The bitmap is not
// touched, so a caller that takes or frees a cluster calls MarkCluster as well. An entry pointing
// to itself is refused.
Result CFileSystemFat::SetFAT(uint32_t cluster, uint32_t value) {
    if (cluster == value || cluster >= m_maxLcn) {
        return LogError(api::kErrInconsistent, __LINE__);
    }
    if (m_readOnly) {
        return api::kErrReadOnly;
    }
    CFatFragment* f = nullptr;
    uint32_t within = 0;
    const Result r = Locate(cluster, &f, &within);
    if (r != api::kOk) {
        return r;
    }
    const uint64_t end = uint64_t(within) * m_entryNibbles / 2 + (m_entryNibbles + 1) / 2;
    if (end > f->bytes.size()) {
        return LogError(api::kErrInconsistent, __LINE__);
    }
    WriteFAT(f->bytes.data(), within, value);
    // Records the changed bytes, so that WriteFragment writes just the sectors they lie in.
    f->Touch(size_t(uint64_t(within) * m_entryNibbles / 2), size_t(end));
    return api::kOk;
}

Result CFileSystemFat::ReadEntries(uint32_t first, uint32_t count, uint32_t* out) {
    if (count == 0) {
        return api::kOk;
    }
    // The count is compared with what is left after `first`, so the sum below cannot overflow. A
    // range that reaches past the volume is refused as a whole.
    if (first >= m_maxLcn || count > m_maxLcn - first) {
        return LogError(api::kErrInconsistent, __LINE__);
    }
    const uint32_t end = first + count;
    for (uint32_t n = first; n < end;) {
        const uint32_t index = n / m_fragEntries;
        if (index >= m_fragCount) {
            return LogError(api::kErrInconsistent, __LINE__);
        }
        CFatFragment* f = nullptr;
        // Unlike the scan at mount, this goes through the cache and leaves the fragments it read
        // there.
        const Result r = Fetch(index, &f);
        if (r != api::kOk) {
            return r;
        }
        const Result d = DecodeFragment(*f, index, first, end, &n, out);
        if (d != api::kOk) {
            return d;
        }
    }
    return api::kOk;
}

// Decodes what one fragment has of the range and moves `n` on. With 51200 entries per fragment and
// a range of 51000 to 51400, the first call fills out[0] to out[199], and the second, for fragment
// 1, the 200 after them.
Result CFileSystemFat::DecodeFragment(const CFatFragment& f, uint32_t index, uint32_t first,
                                      uint32_t end, uint32_t* n, uint32_t* out) {
    const uint32_t base = index * m_fragEntries;
    const uint32_t from = *n - base;
    const uint32_t to = std::min(WholeEntries(&f), end - base);
    // A fragment that has nothing for the range is an error; without this `n` would stand still
    // and the callers' loops would not end.
    if (from >= to) {
        return LogError(api::kErrInconsistent, __LINE__);
    }
    DecodeEntries(m_entryNibbles, f.bytes.data(), from, to, out + (*n - first));
    *n = base + to;
    return api::kOk;
}

Result CFileSystemFat::FlushFat() {
    Result first = api::kOk;
    std::vector<CFatFragment*> order = m_fragments;
    // Fragments are written from the most recently used to the least. The sort works on a copy, so
    // the order of the cache's own list does not change.
    std::sort(order.begin(), order.end(),
              [](const CFatFragment* a, const CFatFragment* b) { return a->used > b->used; });
    for (CFatFragment* f : order) {
        const Result r = WriteFragment(f);
        // The remaining fragments are still written after an error, and the first error is the one
        // returned.
        if (r != api::kOk && first == api::kOk) {
            first = LogError(r, __LINE__);
        }
    }
    return first;
}

Result CFileSystemFat::Flush(bool) {
    if (!m_mounted || m_readOnly) {
        return api::kOk;
    }
    // The FAT goes first: a cut after it leaves lost clusters, never an
    // entry pointing into free space.
    Result first = FlushFat();
    // The loop runs over a copy, because UnlinkDirty may take a directory off the real list while
    // it is being written.
    std::vector<CFatDir*> dirs = m_dirtyDirs;
    for (CFatDir* dir : dirs) {
        const Result r = dir->WriteBack();
        if (r != api::kOk && first == api::kOk) {
            first = LogError(r, __LINE__);
        }
    }
    // Clusters cut from chains are freed once the FAT and the directories are all on the disk.
    // After an error they stay queued for a later flush and remain marked as used.
    if (first == api::kOk && !m_deferredFree.empty()) {
        first = ReleaseDeferred();
    }
    return first;
}

void CFileSystemFat::LinkDirty(CFatDir* dir) {
    // A directory is listed once however often it changes, so a flush writes it back once.
    if (std::find(m_dirtyDirs.begin(), m_dirtyDirs.end(), dir) == m_dirtyDirs.end()) {
        m_dirtyDirs.push_back(dir);
    }
}

void CFileSystemFat::UnlinkDirty(CFatDir* dir) {
    m_dirtyDirs.erase(std::remove(m_dirtyDirs.begin(), m_dirtyDirs.end(), dir), m_dirtyDirs.end());
}

uint32_t CFileSystemFat::GetStartLcn(const uint8_t* entry) const {
    return base::LoadLe16(entry + 26);
}

void CFileSystemFat::SetStartLcn(uint8_t* entry, uint32_t cluster) const {
    base::StoreLe16(entry + 26, cluster & 0xFFFF);
}

// Returns whether the mask names something a FAT entry can hold. With a null entry or info it
// answers that question and changes nothing.
bool CFileSystemFat::UpdateEntry(uint8_t* e, const FileInfo* info, uint32_t mask) const {
    constexpr uint32_t kKnown = kSetAttributes | kSetAttributes2 | kSetWriteTime |
                                kSetCreationTime | kSetAccessTime | kSetDataSize;
    if ((mask & kKnown) == 0) {
        return false;
    }
    if (e == nullptr || info == nullptr) {
        return true;
    }
    const int32_t bias = Bias();
    if ((mask & kSetAttributes) != 0) {
        // Mask 0x27 lets through read-only, hidden, system and archive. 0xD8 keeps the directory
        // and volume label bits as stored, so a caller cannot turn a file into a directory: 0x10
        // on the disk with a request of 0x27 becomes 0x37.
        e[11] = uint8_t((info->attributes & 0x27) | (e[11] & 0xD8));
    }
    if ((mask & kSetAttributes2) != 0) {
        e[11] = uint8_t((info->attributes2 & 0x27) | (e[11] & 0xD8));
    }
    if ((mask & kSetCreationTime) != 0) {
        // The creation time alone has a finer part, kept in byte 13. The packed stamp has the time
        // in its low half and the date in its high half, stored in that order.
        uint8_t ms10 = 0;
        const uint32_t t = VOZD2FatTs(info->creationTime, bias, &ms10);
        e[13] = ms10;
        base::StoreLe16(e + 14, t & 0xFFFF);
        base::StoreLe16(e + 16, t >> 16);
    }
    if ((mask & kSetWriteTime) != 0) {
        const uint32_t t = VOZD2FatTs(info->writeTime, bias, nullptr);
        base::StoreLe16(e + 22, t & 0xFFFF);
        base::StoreLe16(e + 24, t >> 16);
    }
    if ((mask & kSetAccessTime) != 0) {
        // The format has a date and no time for the last access, so just the high half of the
        // stamp is stored.
        base::StoreLe16(e + 18, VOZD2FatTs(info->accessTime, bias, nullptr) >> 16);
    }
    if ((mask & kSetDataSize) != 0) {
        base::StoreLe32(e + 28, uint32_t(info->dataSize));
    }
    return true;
}

uint32_t CFileSystemFat::GetEaHandle(const uint8_t* entry) const {
    return base::LoadLe16(entry + 20);
}

void CFileSystemFat::SetEaHandle(uint8_t* entry, uint32_t handle) const {
    base::StoreLe16(entry + 20, handle & 0xFFFF);
}

// Builds a new FSInfo sector without reading the old one, and writes it and its copy if both lie
// in the reserved area. A volume with a fixed root, or one that names no FSInfo sector, is left
// alone and counts as success.
Result CFileSystemFat::WriteFsInfoSectors(uint32_t freeCount, uint32_t nextFree) {
    const uint32_t at = m_boot.fat32.BPB_FSInfo;
    const uint32_t backup = m_boot.fat32.BPB_BkBootSec;
    if (m_boot.BPB_RootEntCnt != 0 || at == 0 || at >= m_boot.BPB_RsvdSecCnt) {
        return api::kOk;
    }
    std::vector<uint8_t> sector(m_sectorSize, 0);
    FillFat32InfoSector(reinterpret_cast<FAT32Info*>(sector.data()), freeCount, nextFree, m_pMM);
    Result r = DeviceWrite(uint64_t(at) << m_sectorShift, sector.data(), sector.size());
    if (r == api::kOk && backup != 0 && at + backup < m_boot.BPB_RsvdSecCnt) {
        r = DeviceWrite(uint64_t(at + backup) << m_sectorShift, sector.data(), sector.size());
    }
    return r != api::kOk ? LogError(r, __LINE__) : api::kOk;
}

VolumeState CFileSystemFat::GetState() {
    uint32_t v = 0;
    if (GetFAT(1, &v) != api::kOk) {
        return kVolumeClean;
    }
    // Bit 15 of entry 1 is FAT16's clean mark. Widening does not disturb it: 0xFFFF reads as
    // 0xFFFFFFF with the bit set, and 0x7FFF stays as it is with the bit clear. FAT12 and FAT32
    // have their own versions.
    return (v & 0x8000) != 0 ? kVolumeClean : kVolumeDirty;
}

bool CFileSystemFat::SetState(VolumeState state) {
    uint32_t v = 0;
    if ((state != kVolumeClean && state != kVolumeDirty) || GetFAT(1, &v) != api::kOk) {
        return false;
    }
    // Clearing the bit in 0xFFFFFFF gives 0xFFF7FFF, which WriteFAT cuts to 0x7FFF. This too stays
    // in the cache until a flush.
    v = state == kVolumeClean ? v | 0x8000 : v & ~0x8000u;
    return SetFAT(1, v) == api::kOk;
}

uint32_t CFileSystemFat::DirIdCluster(const CFatDir* dir) const {
    if (dir == nullptr) {
        return 0;
    }
    const uint32_t c = dir->StartCluster();
    // A directory that has no start cluster gets 1, which is no cluster number, so it can be told
    // from a null directory, which gives 0.
    return c != 0 ? c : 1;
}

// Follows a chain and returns it as runs: 5 to 6 to 9 gives {0, 5, 2} and {2, 9, 1}. `want` stops
// after that many clusters, 0 goes on to the end mark, and more than `limit` clusters is an error.
// A start of 0 is an empty file with no runs. On an error the runs found so far remain in the
// list.
Result CFileSystemFat::GetChain(uint32_t start, uint32_t want, uint64_t limit,
                                std::vector<FatRun>* runs, uint32_t* last) {
    runs->clear();
    if (last != nullptr) {
        *last = 0;
    }
    if (start == 0) {
        return api::kOk;
    }
    uint32_t cluster = start;
    uint32_t vcn = 0;
    // Clusters already in the chain: the run being built, and the runs
    // before it as [first, last] intervals. A chain that comes back to one
    // of them is a loop.
    std::map<uint32_t, uint32_t> seen;
    auto visited = [&](uint32_t c) {
        // The subtraction is unsigned, so one comparison tests both ends of the run: a cluster
        // below its start wraps to a large number.
        if (!runs->empty() && c - runs->back().lcn < runs->back().length) {
            return true;
        }
        // upper_bound finds the first interval that starts after `c`, so the one before it is the
        // only one that can contain it. With intervals 10 to 14 and 30 to 31, cluster 12 leads
        // back to the first and is a loop.
        auto it = seen.upper_bound(c);
        if (it == seen.begin()) {
            return false;
        }
        --it;
        return c <= it->second;
    };
    // A chain holds each cluster once; more steps than clusters is a loop.
    const uint64_t maxSteps = std::min<uint64_t>(limit, uint64_t(m_maxLcn) - 2);
    for (;;) {
        if (cluster < 2 || cluster >= m_maxLcn) {
            return LogError(api::kErrInconsistent, __LINE__);
        }
        if (vcn >= maxSteps) {
            return LogError(api::kErrInconsistent, __LINE__);
        }
        if (visited(cluster)) {
            return LogError(api::kErrInconsistent, __LINE__);
        }
        if (!runs->empty() && runs->back().lcn + runs->back().length == cluster) {
            ++runs->back().length;
        } else {
            if (!runs->empty()) {
                // A run is entered among the finished ones when the next begins. Until then it can
                // still grow, and `visited` checks it separately.
                seen[runs->back().lcn] = runs->back().lcn + runs->back().length - 1;
            }
            runs->push_back({vcn, cluster, 1});
        }
        ++vcn;
        if (last != nullptr) {
            *last = cluster;
        }
        // Tested before the entry is read, so a caller that wants a given number of clusters does
        // not depend on what follows the last of them.
        if (want != 0 && vcn == want) {
            return api::kOk;
        }
        uint32_t next = 0;
        const Result r = GetFAT(cluster, &next);
        if (r != api::kOk) {
            return LogError(r, __LINE__);
        }
        if (next >= kFatEocFirst) {
            return api::kOk;
        }
        // A free, bad or reserved entry in the middle of a chain ends here as an error and is not
        // taken for the end of the file.
        if (next < 2 || next >= m_maxLcn) {
            return LogError(api::kErrInconsistent, __LINE__);
        }
        cluster = next;
    }
}

// Adds clusters to a chain, or starts one when `runs` is empty and returns its first cluster for
// the directory entry. The clusters need not lie together. The changes are made in the cache and
// the bitmap, and a flush writes them.
Result CFileSystemFat::ExtendChain(std::vector<FatRun>* runs, uint32_t count, uint32_t* first) {
    if (first != nullptr) {
        *first = 0;
    }
    if (m_readOnly) {
        return api::kErrReadOnly;
    }
    if (count > m_free) {
        return api::kErrNoRoom;
    }
    uint32_t last = runs->empty() ? 0 : runs->back().lcn + runs->back().length - 1;
    uint32_t vcn = runs->empty() ? 0 : runs->back().vcn + runs->back().length;
    // The search starts right behind the chain's last cluster, which keeps a growing file in one
    // piece where there is room. A new chain starts at the hint.
    uint32_t cluster = last != 0 ? last + 1 : m_hint;
    std::vector<uint32_t> taken;
    taken.reserve(count);
    for (uint64_t scanned = 0; taken.size() < count && scanned < m_maxLcn; ++scanned, ++cluster) {
        if (cluster >= m_maxLcn || cluster < 2) {
            cluster = 2;
        }
        if (!IsClusterUsed(cluster)) {
            taken.push_back(cluster);
        }
    }
    // All clusters are chosen before the first entry changes, so running out of room leaves the
    // FAT, the bitmap and the run list as they were.
    if (taken.size() < count) {
        return api::kErrNoRoom;
    }
    // The tail first: a chain is never linked to a cluster not yet ended.
    for (size_t i = taken.size(); i-- > 0;) {
        // With clusters 7, 8 and 12 chosen, 12 gets the end mark, then 8 points to 12 and 7 to 8.
        // The old end of the chain is turned to 7 after that.
        const uint32_t next = i + 1 < taken.size() ? taken[i + 1] : kFatEoc;
        const Result r = SetFAT(taken[i], next);
        if (r != api::kOk) {
            return r;
        }
        MarkCluster(taken[i], true);
    }
    if (last != 0) {
        const Result r = SetFAT(last, taken[0]);
        if (r != api::kOk) {
            return r;
        }
    }
    for (uint32_t c : taken) {
        if (!runs->empty() && runs->back().lcn + runs->back().length == c) {
            ++runs->back().length;
        } else {
            runs->push_back({vcn, c, 1});
        }
        ++vcn;
    }
    m_hint = taken.back() + 1;
    if (first != nullptr) {
        *first = taken[0];
    }
    return api::kOk;
}

// Cuts a chain to its first `keep` clusters. With 0 no end mark is written, since no cluster is
// left to carry one, and the caller clears the start cluster in the directory entry.
Result CFileSystemFat::ShrinkChain(std::vector<FatRun>* runs, uint32_t keep) {
    if (m_readOnly) {
        return api::kErrReadOnly;
    }
    std::vector<uint32_t> dropped;
    uint32_t lastKept = 0;
    std::vector<FatRun> kept;
    for (const FatRun& run : *runs) {
        for (uint32_t i = 0; i < run.length; ++i) {
            const uint32_t v = run.vcn + i;
            if (v < keep) {
                lastKept = run.lcn + i;
            } else {
                dropped.push_back(run.lcn + i);
            }
        }
        // A run that crosses the cut is shortened. {0, 100, 10} with keep 4 becomes {0, 100, 4}:
        // cluster 103 gets the end mark, and 104 to 109 are queued to be freed.
        if (run.vcn < keep) {
            kept.push_back({run.vcn, run.lcn, std::min(run.length, keep - run.vcn)});
        }
    }
    if (lastKept != 0) {
        const Result r = SetFAT(lastKept, kFatEoc);
        if (r != api::kOk) {
            return r;
        }
    }
    // The dropped clusters keep their entries (and stay used) until the
    // directories that named them are on the disk: a cut in between leaves
    // lost clusters, never an entry over free ones.
    m_deferredFree.insert(m_deferredFree.end(), dropped.begin(), dropped.end());
    *runs = std::move(kept);
    return api::kOk;
}

// `offset` counts from the start of the chain, and the runs must cover the whole range. The
// transfer goes run by run, so an error can come after part of it has been done.
Result CFileSystemFat::ReadWriteClusters(bool write, const std::vector<FatRun>& runs,
                                         uint64_t offset, void* buffer, size_t length) {
    uint8_t* p = static_cast<uint8_t*>(buffer);
    while (length > 0) {
        const uint64_t vcn = offset >> m_clusterShift;
        const FatRun* run = nullptr;
        for (const FatRun& r : runs) {
            if (vcn >= r.vcn && vcn < uint64_t(r.vcn) + r.length) {
                run = &r;
                break;
            }
        }
        if (run == nullptr) {
            return LogError(api::kErrInconsistent, __LINE__);
        }
        const uint64_t within = offset - (uint64_t(run->vcn) << m_clusterShift);
        const uint64_t runBytes = uint64_t(run->length) << m_clusterShift;
        // Stops at the end of the run, because the next virtual cluster may lie elsewhere on the
        // disk. Within a run all clusters go in one request.
        const size_t n = size_t(std::min<uint64_t>(length, runBytes - within));
        const uint64_t device = ClusterOffset(run->lcn) + within;
        // A transfer that does not begin and end on cluster boundaries is counted as metadata in
        // the statistics. The transfer itself is the same.
        const bool meta = ((within | n) & (m_clusterSize - 1)) != 0;
        const Result r = write ? DeviceWrite(device, p, n, meta) : DeviceRead(device, p, n, meta);
        if (r != api::kOk) {
            return r;
        }
        p += n;
        offset += n;
        length -= n;
    }
    return api::kOk;
}

Result CFileSystemFat::ReadFixedRoot(std::vector<uint8_t>* table) {
    table->assign(size_t(m_rootDirSectors) << m_sectorShift, 0);
    return DeviceRead(uint64_t(m_firstRootSector) << m_sectorShift, table->data(), table->size());
}

Result CFileSystemFat::WriteFixedRoot(const std::vector<uint8_t>& table) {
    return DeviceWrite(uint64_t(m_firstRootSector) << m_sectorShift, table.data(), table.size());
}

uint64_t CFileSystemFat::NowStamp(uint8_t* ms10) const {
    // Without a clock the stamp is the constant kFatEpoch.
    const uint64_t now = m_pTime != nullptr ? uint64_t(m_pTime->Time()) : kFatEpoch;
    return VOZD2FatTs(now, Bias(), ms10);
}

// Each output may be null and is then left out. When the serial buffer is too small, the call
// returns before the label and the state are filled in.
Result CFileSystemFat::GetVolumeInfo(uint64_t* freeClusters, uint64_t* totalClusters,
                                     uint32_t* bytesPerCluster, void* serial, uint32_t serialSize,
                                     uint32_t* serialLength, uint8_t labelKind, void* label,
                                     uint32_t labelSize, VolumeState* state,
                                     uint32_t* bytesPerSector) {
    if (bytesPerSector != nullptr) {
        *bytesPerSector = m_sectorSize;
    }
    if (bytesPerCluster != nullptr) {
        *bytesPerCluster = m_clusterSize;
    }
    if (totalClusters != nullptr) {
        *totalClusters = m_maxLcn - 2;
    }
    if (freeClusters != nullptr) {
        *freeClusters = m_free;
    }
    if (serial != nullptr) {
        if (serialSize < 4) {
            return api::kErrBufferTooSmall;
        }
        std::memcpy(serial, GetSerialNum(), 4);
        if (serialLength != nullptr) {
            *serialLength = 4;
        }
    }
    if (label != nullptr && labelSize != 0) {
        char text[12] = {};
        // The label in the boot sector is the fallback. A label entry in the root directory, if
        // there is one, takes its place below.
        std::memcpy(text, GetBootLabel(), 11);
        auto* root = static_cast<CFatDir*>(m_pRoot);
        if (root != nullptr) {
            for (uint32_t i = 0; i < root->SlotCount(); ++i) {
                const uint8_t* e = root->Table() + size_t(i) * 32;
                if (e[0] == 0) {
                    break;
                }
                // Parts of long names have attribute 0x0F, which includes the label bit 0x08, so
                // they have to be excluded.
                if ((e[11] & 0x08) != 0 && e[11] != 0x0F) {
                    if (e[0] == 0xE5) {
                        // A deleted label entry means that the volume has no label; the one in the
                        // boot sector is not used then.
                        text[0] = 0;
                    } else {
                        std::memcpy(text, e, 11);
                    }
                    break;
                }
            }
        }
        size_t n = std::strlen(text);
        while (n > 0 && text[n - 1] == ' ') {
            --n;
        }
        uint64_t out = 0;
        const uint32_t unit = NameUnitSize(labelKind) != 0 ? NameUnitSize(labelKind) : 1;
        int32_t r = 0;
        if (n > 0) {
            // One unit of the buffer is held back for the terminator, which is written below in
            // the width of the caller's encoding.
            r = m_pStrMan->Convert(kNameLocale, text, n, labelKind, label, labelSize - 1, &out);
        }
        if (r != 0) {
            return r;
        }
        std::memset(static_cast<uint8_t*>(label) + out * unit, 0, unit);
    }
    if (state != nullptr) {
        *state = GetState();
    }
    return api::kOk;
}

// Changes the boot image, the root's label entry and the state, then writes both boot sectors and
// flushes. A null serial or label leaves that item as it is.
Result CFileSystemFat::SetVolumeInfo(const void* serial, uint32_t serialLength, uint8_t labelKind,
                                     const void* label, VolumeState state) {
    if (m_readOnly) {
        return api::kErrReadOnly;
    }
    if (serial != nullptr) {
        if (serialLength < 4) {
            return api::kErrInvalid;
        }
        std::memcpy(GetSerialNum(), serial, 4);
    }
    if (label != nullptr) {
        char upper[12] = {};
        uint64_t n = 0;
        const uint64_t length = m_pStrMan->strlen(labelKind, label);
        const int32_t r =
            m_pStrMan->Convert(labelKind, label, length, 0x80 | kNameLocale, upper, 11, &n);
        // A buffer that is too small is no error here: the label is cut to the eleven characters
        // the field has.
        if (r != 0 && Result(r) != api::kErrBufferTooSmall) {
            return r;
        }
        n = std::min<uint64_t>(n, 11);
        for (uint64_t i = 0; i < n; ++i) {
            upper[i] = char(m_pStrMan->toupper(uint8_t(upper[i])));
        }
        uint8_t field[11];
        // The field on the disk is padded with spaces and has no terminator.
        std::memset(field, ' ', 11);
        std::memcpy(field, upper, n);
        std::memcpy(GetBootLabel(), field, 11);
        auto* root = static_cast<CFatDir*>(m_pRoot);
        for (uint32_t i = 0; root != nullptr && i < root->SlotCount(); ++i) {
            uint8_t* e = root->Slot(i);
            if (e[0] == 0) {
                break;
            }
            // An existing label entry is changed. If the root has none, the new label goes into
            // the boot sector alone.
            if ((e[11] & 0x08) != 0 && e[11] != 0x0F) {
                std::memcpy(e, field, 11);
                root->MarkDirty();
                LinkDirty(root);
                break;
            }
        }
    }
    // A state that cannot be set, as on FAT12, is passed over without an error.
    if (SetState(state)) {
        FlushFat();
    }
    if (serial != nullptr || label != nullptr) {
        Result r = DeviceWrite(0, BootImage(), 512);
        const uint32_t backup = m_boot.fat32.BPB_BkBootSec;
        // The backup has to follow sector 0, because Init compares the two, serial included, and
        // refuses the volume if they differ.
        if (r == api::kOk && m_rootEntries == 0 && backup != 0) {
            r = DeviceWrite(uint64_t(backup) * m_sectorSize, BootImage(), 512);
        }
        if (r != api::kOk) {
            return LogError(r, __LINE__);
        }
    }
    Result r = Flush(false);
    // The device is flushed even if the volume's own flush failed, and the first of the two errors
    // is reported.
    const Result dev = m_pDevice->Flush(0);
    return r != api::kOk ? r : dev;
}

namespace {

// Searches the objects that are open below a directory, files before subdirectories, and goes down
// into each open subdirectory. An object that exists on the disk but is not open is not found.
CFSObject* FindById(CDir* dir, uint64_t id) {
    for (CFSObject* f = dir->FirstOpenFile(); f != nullptr; f = dir->NextOpen(f)) {
        if (f->GetObjectID() == id) {
            return f;
        }
    }
    for (CFSObject* d = dir->FirstOpenDir(); d != nullptr; d = dir->NextOpen(d)) {
        if (d->GetObjectID() == id) {
            return d;
        }
        if (CFSObject* found = FindById(static_cast<CDir*>(d), id)) {
            return found;
        }
    }
    return nullptr;
}

}  // namespace

Result CFileSystemFat::OpenByID(uint64_t id, CFSObject** out, bool) {
    if (out == nullptr || m_pRoot == nullptr) {
        return api::kErrInvalid;
    }
    *out = id == 0 ? m_pRoot : FindById(m_pRoot, id);
    return *out != nullptr ? api::kOk : api::kErrInvalid;
}

Result CFileSystemFat::GetParent(CFSObject* object, CDir** parent) {
    if (object == nullptr || parent == nullptr) {
        return api::kErrInvalid;
    }
    *parent = object->GetParent();
    return *parent != nullptr ? api::kOk : api::kErrNotFound;
}

Result CFileSystemFat::ReInit(uint64_t flags, uint64_t* status) {
    // What the cache holds goes out first: the mount reads the FAT anew.
    if (m_mounted && !m_readOnly) {
        const Result r = Flush(false);
        if (r != api::kOk) {
            return LogError(r, __LINE__);
        }
    }
    if (m_ppDevices == nullptr) {
        return api::kErrNotMounted;
    }
    return Init(m_ppDevices, m_nDevices, flags, status);
}

void CFileSystemFat::FillLabel(uint8_t* field, const uint8_t* label) {
    if (label != nullptr) {
        std::memcpy(field, label, 11);
    } else {
        std::memset(field, ' ', 11);
    }
}

// The boot fields that FAT12 and FAT16 share, changed in memory. A FAT of more than 0xFFFF sectors
// does not fit the 16-bit field and is refused before anything changes.
bool CFileSystemFat::UpdateBoot16(uint8_t drive, uint32_t serial, const uint8_t* label,
                                  uint32_t fatSize, uint32_t rootDirSectors, const char* type) {
    if (fatSize > 0xFFFF) {
        return false;
    }
    auto& b = m_boot.fat16;
    b.BS_DrvNum = drive;
    b.BS_Reserved1 = 0;
    b.BS_BootSig = 0x29;
    b.BS_VolID = serial;
    FillLabel(b.BS_VolLab, label);
    std::memcpy(b.BS_FilSysType, type, 8);
    m_boot.BPB_RsvdSecCnt = 1;
    // The entry count follows from the root's sectors: 32 sectors of 512 bytes with 16 entries
    // each give 512. BPB_BytsPerSec must already be right in the image.
    m_boot.BPB_RootEntCnt = uint16_t(rootDirSectors * (m_boot.BPB_BytsPerSec / 32u));
    m_boot.BPB_FATSz16 = uint16_t(fatSize);
    return true;
}

// Sets up a new, empty volume in memory: the boot image, the geometry, the bitmap and a complete
// FAT. It writes nothing. m_mounted is not set here, so Flush would return without writing;
// FlushFat and WriteBoot do not look at that flag.
Result CFileSystemFat::Create(api::IDeviceRWBlock* device, uint8_t drive, uint32_t serial,
                              const uint8_t* label, uint64_t totalSectors,
                              uint32_t sectorsPerCluster, uint32_t fatSize, uint32_t fats,
                              uint32_t rootDirSectors, uint32_t reserved) {
    if (device == nullptr || sectorsPerCluster == 0 || sectorsPerCluster > 128 ||
        !IsPow2(sectorsPerCluster) || fats == 0 || fats > 255 || totalSectors > 0xFFFFFFFF) {
        return api::kErrInvalid;
    }
    m_pDevice = device;
    const uint32_t deviceSector = std::max<uint32_t>(512, device->GetSectorSize());
    std::vector<uint8_t> first(deviceSector, 0);
    Result r = device->ReadBytes(0, first.data(), first.size(), 0);
    if (r != api::kOk) {
        return r;
    }
    // The image on the device is the base for the new one. Its sector size is kept and must be
    // valid, so the device needs a boot sector with that field before the call.
    std::memcpy(BootImage(), first.data(), 512);
    const uint32_t bps = m_boot.BPB_BytsPerSec;
    if (!IsPow2(bps) || bps < 512 || bps > 4096) {
        return api::kErrNotRecognised;
    }
    if (!UpdateBoot(drive, serial, label, fatSize, reserved, rootDirSectors)) {
        return api::kErrNotRecognised;
    }
    m_boot.BPB_SecPerClus = uint8_t(sectorsPerCluster);
    m_boot.BPB_NumFATs = uint8_t(fats);
    if (totalSectors <= 0xFFFF) {
        m_boot.BPB_TotSec16 = uint16_t(totalSectors);
        m_boot.BPB_TotSec32 = 0;
    } else {
        m_boot.BPB_TotSec16 = 0;
        m_boot.BPB_TotSec32 = uint32_t(totalSectors);
    }
    m_boot.Signature = 0xAA55;
    if (!Derive()) {
        return LogError(api::kErrInconsistent, __LINE__);
    }
    m_dataOffset = uint64_t(m_firstDataSector) << m_sectorShift;
    m_readOnly = device->IsReadOnly();
    // A short FAT makes a single fragment, so its size need not be a multiple of 3 sectors: no
    // entry can then cross into another fragment.
    m_fragSectors = std::min<uint32_t>(150, m_fatSize);
    m_fragCount = (m_fatSize + m_fragSectors - 1) / m_fragSectors;
    // The limit covers the whole FAT, because these fragments exist nowhere else until they are
    // written.
    m_fragMax = m_fragCount;
    m_fragEntries = m_fragSectors * m_sectorSize * 2 / m_entryNibbles;
    DropFragments();
    m_fragSlots.assign(m_fragCount, nullptr);
    if (m_pLog != nullptr) {
        m_pLog->Trace(8, 4, "MaxCluster         : %x", m_maxLcn);
        m_pLog->Trace(8, 4, "EntriesPerFragment : %x", m_fragEntries);
    }
    m_bitmap.assign((size_t(m_maxLcn) + 63) / 64, 0);
    m_free = m_maxLcn;
    MarkCluster(0, true);
    MarkCluster(1, true);
    m_hint = 2;
    // A new FAT is all in memory and zero; nothing of the old one is read.
    for (uint32_t index = 0; index < m_fragCount; ++index) {
        CFatFragment* f = new (std::nothrow) CFatFragment{};
        if (f == nullptr) {
            return LogError(api::kErrNoMemory, __LINE__);
        }
        m_fragments.push_back(f);
        m_fragSlots[index] = f;
        f->index = index;
        f->sectors = std::min<uint32_t>(m_fragSectors, m_fatSize - index * m_fragSectors);
        f->bytes.assign(size_t(f->sectors) << m_sectorShift, 0);
        f->used = ++m_useClock;
        // The whole fragment is marked as changed, zeros included, so a flush overwrites whatever
        // the old FAT left on the disk.
        f->Touch(0, f->bytes.size());
    }
    // Entry 0 carries the media byte under a row of ones. For 0xF8 this is 0xFFFFFF8, and WriteFAT
    // cuts it to the width: 0xFF8 on FAT12.
    WriteFAT(m_fragments[0]->bytes.data(), 0, 0xFFFFF00 | m_boot.BPB_Media);
    WriteFAT(m_fragments[0]->bytes.data(), 1, kFatEoc);
    return api::kOk;
}

// Sector 0, and the backup that the mount compares it with: a changed root
// cluster written to one of them alone would refuse the next mount.
Result CFileSystemFat::WriteBoot(bool) {
    // The sector size is 0 as long as Derive has not run, and 512 is used then.
    std::vector<uint8_t> sector(m_sectorSize != 0 ? m_sectorSize : 512, 0);
    std::memcpy(sector.data(), BootImage(), 512);
    Result r = DeviceWrite(0, sector.data(), sector.size());
    const uint32_t backup = m_boot.fat32.BPB_BkBootSec;
    if (r == api::kOk && m_boot.BPB_RootEntCnt == 0 && backup != 0 &&
        backup < m_boot.BPB_RsvdSecCnt) {
        r = DeviceWrite(uint64_t(backup) * sector.size(), sector.data(), sector.size());
    }
    return r != api::kOk ? LogError(r, __LINE__) : api::kOk;
}

// Every entry from 2 below MaxLcn cleared, a fragment at a time: whole
// bytes at once, the half bytes FAT12 shares at the ends through WriteFAT.
Result CFileSystemFat::ResetFAT() {
    if (m_maxLcn <= 2) {
        return api::kOk;
    }
    if (m_readOnly) {
        return LogError(api::kErrReadOnly, __LINE__);
    }
    for (uint32_t n = 2; n < m_maxLcn;) {
        const uint32_t index = n / m_fragEntries;
        CFatFragment* f = nullptr;
        const Result r = index < m_fragCount ? Fetch(index, &f) : api::kErrInconsistent;
        if (r != api::kOk) {
            return LogError(r, __LINE__);
        }
        const uint32_t base = index * m_fragEntries;
        const uint32_t from = n - base;
        const uint32_t to = std::min(WholeEntries(f), m_maxLcn - base);
        // As in DecodeFragment, a fragment without an entry for the range is an error and not an
        // endless loop.
        if (from >= to) {
            return LogError(api::kErrInconsistent, __LINE__);
        }
        const uint64_t nibbles = m_entryNibbles;
        // For FAT12 entries 2 to 8 the range is half bytes 6 to 26, so bytes 3 to 12 are cleared
        // at once. Byte 13 holds the end of entry 8 and the start of entry 9; WriteFAT clears the
        // first half of it and keeps the other.
        const size_t whole = size_t((from * nibbles + 1) / 2);
        const size_t wholeEnd = size_t(to * nibbles / 2);
        if (wholeEnd > whole) {
            std::memset(f->bytes.data() + whole, 0, wholeEnd - whole);
        }
        WriteFAT(f->bytes.data(), from, kFatFree);
        WriteFAT(f->bytes.data(), to - 1, kFatFree);
        f->Touch(size_t(from * nibbles / 2), size_t((to - 1) * nibbles / 2 + (nibbles + 1) / 2));
        n = base + to;
    }
    return api::kOk;
}

// Finds a run of free clusters and marks it used in the bitmap, unlike FindFreeBelow. The FAT is
// not changed, so the caller writes the entries, or gives the clusters back with MarkCluster. The
// run returned can be shorter than `count`.
Result CFileSystemFat::LookForFreeSpace(uint32_t hint, uint32_t count, uint32_t* start,
                                        uint32_t* length, uint32_t flags) {
    *start = 0;
    *length = 0;
    if (count == 0) {
        return api::kErrInvalid;
    }
    if (m_readOnly) {
        return api::kErrReadOnly;
    }
    // A hint past the volume means no preference, and the volume's own hint is taken.
    uint32_t from = hint < m_maxLcn ? hint : m_hint;
    from = std::max<uint32_t>(from, 2);
    if (from >= m_maxLcn) {
        from = 2;
    }
    // From the start to the end, then from cluster 2: the first run of the
    // whole count, else (without flag 1) the longest run seen.
    uint32_t bestStart = 0, bestLength = 0;
    uint32_t runStart = 0, runLength = 0;
    bool found = false;
    auto close = [&]() {
        if (runLength > bestLength) {
            bestStart = runStart;
            bestLength = runLength;
        }
        runLength = 0;
    };
    for (uint64_t step = 0, c = from; step < uint64_t(m_maxLcn) - 2 && !found; ++step, ++c) {
        if (c >= m_maxLcn) {
            // A run may not go on from the last cluster to cluster 2, so it is closed before the
            // search wraps.
            close();
            c = 2;
        }
        if (IsClusterUsed(uint32_t(c))) {
            close();
            continue;
        }
        if (runLength == 0) {
            runStart = uint32_t(c);
        }
        if (++runLength == count) {
            close();
            found = true;
        }
    }
    close();
    // With free runs 20 to 24 and 40 to 42 and a count of 8, the answer is 20 with length 5. With
    // flag 1 the same search fails and nothing is marked.
    if (bestLength == 0 || ((flags & 1) != 0 && bestLength < count)) {
        if (m_pLog != nullptr) {
            m_pLog->Trace(16, 6, "Can not allocate %x cluster(s).", count);
        }
        return api::kErrFormatLimit;
    }
    for (uint32_t i = 0; i < bestLength; ++i) {
        MarkCluster(bestStart + i, true);
    }
    *start = bestStart;
    *length = bestLength;
    // A hint of 0 is raised to 2 by the next search, so it means "from the beginning".
    m_hint = bestStart + bestLength < m_maxLcn ? bestStart + bestLength : 0;
    return api::kOk;
}

namespace {

// The pieces of virtual clusters [vcn, vcn + count) as runs of the list.
bool Pieces(const std::vector<FatRun>& runs, uint32_t vcn, uint32_t count,
            std::vector<FatRun>* out) {
    out->clear();
    uint64_t at = vcn;
    const uint64_t end = uint64_t(vcn) + count;
    while (at < end) {
        const FatRun* run = nullptr;
        for (const FatRun& r : runs) {
            if (at >= r.vcn && at < uint64_t(r.vcn) + r.length) {
                run = &r;
                break;
            }
        }
        if (run == nullptr) {
            return false;
        }
        // The piece may begin inside a run. From {0, 100, 4} and {4, 200, 4}, virtual clusters 2
        // to 5 become {2, 102, 2} and {4, 200, 2}. A virtual cluster in no run makes the function
        // return false.
        const uint32_t skip = uint32_t(at - run->vcn);
        const uint32_t n = uint32_t(std::min<uint64_t>(run->length - skip, end - at));
        out->push_back({uint32_t(at), run->lcn + skip, n});
        at += n;
    }
    return true;
}

}  // namespace

// Copies the contents of a range of virtual clusters to a contiguous destination. The FAT, the
// bitmap and the run list are not changed; MoveFile does the linking. With `noTransfer` the
// callback still gets each step, but no data moves.
Result CFileSystemFat::CopyFragment(uint32_t start, uint32_t vcn, uint32_t destination,
                                    uint32_t count, std::vector<FatRun>* runs, CFSObject* object,
                                    FatMoveCallback callback, void* context, bool noTransfer) {
    if (count == 0) {
        return api::kOk;
    }
    if (destination < 2 || uint64_t(destination) + count > m_maxLcn) {
        return LogError(api::kErrInconsistent, __LINE__);
    }
    std::vector<FatRun> pieces;
    // When the caller's runs do not cover the range, the chain is read from the FAT, as far as the
    // range needs.
    if (!Pieces(*runs, vcn, count, &pieces)) {
        std::vector<FatRun> chain;
        const Result r = GetChain(start, vcn + count, uint64_t(vcn) + count, &chain, nullptr);
        if (r != api::kOk) {
            return r;
        }
        if (!Pieces(chain, vcn, count, &pieces)) {
            return LogError(api::kErrInconsistent, __LINE__);
        }
    }
    const uint32_t bufferClusters = std::max<uint32_t>(1, 0x200000 >> m_clusterShift);
    // Each piece no longer than the buffer.
    std::vector<FatRun> steps;
    for (const FatRun& p : pieces) {
        for (uint32_t done = 0; done < p.length; done += bufferClusters) {
            steps.push_back(
                {p.vcn + done, p.lcn + done, std::min(bufferClusters, p.length - done)});
        }
    }
    const uint64_t dEnd = uint64_t(destination) + count;
    bool overlap = false;
    for (const FatRun& p : pieces) {
        // Two ranges overlap when each starts before the other ends. Where they do, writing could
        // destroy source clusters that are still to be read, and the order below matters.
        overlap = overlap || (p.lcn < dEnd && uint64_t(p.lcn) + p.length > destination);
    }
    bool allFirst = false;  // read everything, then write
    bool backwards = false;
    if (overlap) {
        // When it all fits into the buffer, everything is read before the single write, and any
        // overlap is harmless.
        if (count <= bufferClusters) {
            allFirst = true;
        } else if (pieces.size() == 1) {
            // A single run that moves up is copied from its end. Moving 100 to 1099 up by 10 from
            // the front would overwrite cluster 110 onwards before it was read. A run that moves
            // down is copied from the front for the same reason.
            backwards = destination > pieces[0].lcn;
        } else {
            // Fragmented source across its own destination and larger than
            // the buffer: no order keeps every source cluster until read.
            return LogError(api::kErrInvalid, __LINE__);
        }
    }
    if (!noTransfer && m_copyBuffer.size() < (size_t(bufferClusters) << m_clusterShift)) {
        m_copyBuffer.assign(size_t(bufferClusters) << m_clusterShift, 0);
    }
    Result result = api::kOk;
    auto dst = [&](const FatRun& step) { return destination + (step.vcn - vcn); };
    if (allFirst) {
        for (const FatRun& step : steps) {
            if (callback != nullptr) {
                // The callback is asked before the step is read, and an error from it ends the
                // copy. In this branch nothing has been written at that point.
                result = callback(object, step.vcn, step.lcn, dst(step), step.length, context);
                if (result != api::kOk) {
                    break;
                }
            }
            if (!noTransfer) {
                result =
                    DeviceRead(ClusterOffset(step.lcn),
                               m_copyBuffer.data() + (size_t(step.vcn - vcn) << m_clusterShift),
                               size_t(step.length) << m_clusterShift, false);
                if (result != api::kOk) {
                    break;
                }
            }
        }
        if (result == api::kOk && !noTransfer) {
            result = DeviceWrite(ClusterOffset(destination), m_copyBuffer.data(),
                                 size_t(count) << m_clusterShift, false);
        }
    } else {
        for (size_t i = 0; i < steps.size() && result == api::kOk; ++i) {
            // Steps before this one have already been written, so an error or a refusing callback
            // leaves a partly filled destination. The source chain in the FAT still stands.
            const FatRun& step = steps[backwards ? steps.size() - 1 - i : i];
            if (callback != nullptr) {
                result = callback(object, step.vcn, step.lcn, dst(step), step.length, context);
                if (result != api::kOk) {
                    break;
                }
            }
            if (noTransfer) {
                continue;
            }
            const size_t bytes = size_t(step.length) << m_clusterShift;
            result = DeviceRead(ClusterOffset(step.lcn), m_copyBuffer.data(), bytes, false);
            if (result == api::kOk) {
                result = DeviceWrite(ClusterOffset(dst(step)), m_copyBuffer.data(), bytes, false);
            }
        }
    }
    if (!m_keepCopyBuffer) {
        // Swapping with an empty vector gives the memory back, which clear() would not do. A
        // caller with many moves sets m_keepCopyBuffer to avoid allocating it each time.
        std::vector<uint8_t>().swap(m_copyBuffer);
    }
    return result != api::kOk ? LogError(result, __LINE__) : api::kOk;
}

// Moves part of a chain to a contiguous destination that the caller has reserved. The bitmap is
// not changed here for the old clusters or the new, so that is the caller's part. If the move
// includes virtual cluster 0, the caller also puts the new start into the directory entry.
Result CFileSystemFat::MoveFile(uint32_t start, uint32_t vcn, uint32_t destination, uint32_t count,
                                std::vector<FatRun>* runs, CFSObject* object,
                                FatMoveCallback callback, void* context, bool noTransfer,
                                std::vector<uint32_t>* freed) {
    if (count == 0) {
        return api::kErrInvalid;
    }
    if (m_readOnly) {
        return api::kErrReadOnly;
    }
    // The whole chain, for the old clusters and what follows them.
    std::vector<FatRun> chain;
    uint32_t last = 0;
    Result r = GetChain(start, 0, uint64_t(m_maxLcn), &chain, &last);
    if (r != api::kOk) {
        return r;
    }
    const uint64_t total = chain.empty() ? 0 : uint64_t(chain.back().vcn) + chain.back().length;
    // The range must lie wholly inside the chain. The lookups through Pieces below rely on that
    // and do not check their result.
    if (uint64_t(vcn) + count > total) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    // The data is copied before any entry changes, so an error here leaves the chain as it was.
    r = CopyFragment(start, vcn, destination, count, &chain, object, callback, context, noTransfer);
    if (r != api::kOk) {
        return r;
    }
    std::vector<FatRun> old;
    Pieces(chain, vcn, count, &old);
    std::vector<FatRun> before;
    uint32_t previous = 0;
    if (vcn > 0) {
        Pieces(chain, vcn - 1, 1, &before);
        previous = before[0].lcn;
    }
    uint32_t continuation = kFatEoc;
    if (uint64_t(vcn) + count < total) {
        std::vector<FatRun> after;
        Pieces(chain, vcn + count, 1, &after);
        continuation = after[0].lcn;
    }
    std::vector<uint32_t> oldClusters;
    for (const FatRun& p : old) {
        for (uint32_t i = 0; i < p.length; ++i) {
            const uint32_t c = p.lcn + i;
            // Where old range and destination overlap, a cluster is part of the new chain as well
            // and must not be cleared.
            if (c < destination || c >= destination + count) {
                oldClusters.push_back(c);
            }
        }
    }
    // The new chain first; the old clusters go last (or to the caller).
    for (uint32_t i = 0; i < count; ++i) {
        // The last new cluster takes over the old range's successor, or the end mark when the
        // range reached the end of the chain.
        r = SetFAT(destination + i, i + 1 < count ? destination + i + 1 : continuation);
        if (r != api::kOk) {
            return LogError(r, __LINE__);
        }
    }
    if (previous != 0) {
        // On the disk the new run is whole before the chain turns to it, and
        // the chain turns before its old clusters are cleared: a cut leaves
        // the old or the new chain and lost clusters.
        r = FlushFat();
        if (r == api::kOk) {
            r = SetFAT(previous, destination);
        }
        if (r == api::kOk) {
            r = FlushFat();
        }
        if (r != api::kOk) {
            return LogError(r, __LINE__);
        }
    }
    // A caller that passes `freed` clears the old entries itself, for instance after it has
    // written the new start cluster.
    if (freed != nullptr) {
        *freed = oldClusters;
    } else {
        r = ClearEntries(oldClusters);
        if (r != api::kOk) {
            return r;
        }
    }
    // The run list: the moved range now lies at the destination.
    std::vector<FatRun> moved;
    for (const FatRun& run : *runs) {
        const uint64_t end = uint64_t(run.vcn) + run.length;
        if (end <= vcn || run.vcn >= uint64_t(vcn) + count) {
            moved.push_back(run);
            continue;
        }
        if (run.vcn < vcn) {
            // A run that reaches over the range is split. From {0, 100, 10}, moving 4 to 6 to
            // cluster 500 leaves {0, 100, 4} and {7, 107, 3}, and {4, 500, 3} is added and sorted
            // between them.
            moved.push_back({run.vcn, run.lcn, vcn - run.vcn});
        }
        if (end > uint64_t(vcn) + count) {
            const uint32_t skip = vcn + count - run.vcn;
            moved.push_back({vcn + count, run.lcn + skip, uint32_t(end - (vcn + count))});
        }
    }
    moved.push_back({vcn, destination, count});
    std::sort(moved.begin(), moved.end(),
              [](const FatRun& a, const FatRun& b) { return a.vcn < b.vcn; });
    runs->clear();
    for (const FatRun& run : moved) {
        // Neighbouring runs are joined when they follow on both in the file and on the disk, which
        // happens when the destination lies right beside the rest.
        if (!runs->empty() && runs->back().vcn + runs->back().length == run.vcn &&
            runs->back().lcn + runs->back().length == run.lcn) {
            runs->back().length += run.length;
        } else {
            runs->push_back(run);
        }
    }
    return api::kOk;
}

// Frees the clusters that ShrinkChain queued. Flush calls it after the directories are written.
// Until then the bitmap shows the clusters as used, so neither an allocation nor Trim can take
// them while an entry on the disk may still name them.
Result CFileSystemFat::ReleaseDeferred() {
    std::vector<uint32_t> clusters;
    clusters.swap(m_deferredFree);
    for (const uint32_t c : clusters) {
        const Result r = SetFAT(c, kFatFree);
        if (r != api::kOk) {
            return LogError(r, __LINE__);
        }
        MarkCluster(c, false);
    }
    // The freed entries are so far in the cache alone, so the FAT is written a second time in the
    // same flush.
    return FlushFat();
}

// Clears the FAT entries and, unlike ReleaseDeferred, leaves the bitmap as it is, so the clusters
// cannot be handed out until someone marks them free.
Result CFileSystemFat::ClearEntries(const std::vector<uint32_t>& clusters) {
    for (const uint32_t c : clusters) {
        const Result r = SetFAT(c, kFatFree);
        if (r != api::kOk) {
            return LogError(r, __LINE__);
        }
    }
    return api::kOk;
}

// Tells the device which clusters are free within a byte range. The range counts from the start of
// the data area, so index 0 is cluster 2. Free runs shorter than `minimum` are passed over.
Result CFileSystemFat::Trim(uint64_t start, uint64_t length, uint64_t minimum, uint64_t* trimmed) {
    *trimmed = 0;
    if (m_pLog != nullptr) {
        m_pLog->Trace(16, 0, "ioctl:OnTrimRange");
        m_pLog->Trace(8, 4, "Trim: %llx, %llx, %llx", static_cast<unsigned long long>(start),
                      static_cast<unsigned long long>(length),
                      static_cast<unsigned long long>(minimum));
    }
    const uint64_t c = m_clusterSize;
    const uint64_t count = m_maxLcn - 2;
    // The start is rounded up, because a cluster that lies partly before the range is not to be
    // discarded. With 4096-byte clusters a start of 5000 begins at index 2.
    const uint64_t first = (start + c - 1) / c;
    uint64_t last;
    if (length == ~uint64_t(0)) {
        last = count - 1;
    } else {
        // A sum that wraps around comes out smaller than the start and is refused.
        if (start + length < start) {
            return LogError(api::kErrInvalid, __LINE__);
        }
        last = (start + length + c - 1) / c;
    }
    last = std::min(last, count - 1);
    if (first >= last) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    // The minimum is rounded up to clusters, 10000 bytes to 3 of 4096, and is at least 1.
    const uint64_t least = std::max<uint64_t>(1, (minimum + c - 1) / c);
    m_noDiscard = false;
    Result result = api::kOk;
    uint64_t runStart = 0, runLength = 0;
    auto close = [&]() -> bool {
        if (runLength >= least && runLength != 0) {
            const uint32_t firstCluster = uint32_t(runStart + 2);
            if (m_hint == firstCluster + runLength) {
                m_hint = firstCluster;
            }
            if (!m_noDiscard) {
                if (m_pLog != nullptr) {
                    m_pLog->Trace(16, 6, "DiscardClusters: %x %x", firstCluster,
                                  uint32_t(runLength));
                }
                const uint64_t at = m_dataOffset + runStart * c;
                const uint64_t bytes = runLength * c;
                // Just one answer ends the trim: that the device cannot discard at all. Other
                // results do not stop it, and the run is counted.
                if (m_pDevice->DiscardRange(at, bytes) == api::kErrNotSupported) {
                    m_noDiscard = true;
                }
            }
            if (m_noDiscard) {
                // Returning false makes the loop below stop, so a device without this ability is
                // asked once and not for each free run.
                result = api::kErrNotSupported;
                runLength = 0;
                return false;
            }
            *trimmed += runLength;
        }
        runLength = 0;
        return true;
    };
    for (uint64_t i = first; i <= last; ++i) {
        if (IsClusterUsed(uint32_t(i + 2))) {
            if (!close()) {
                break;
            }
            continue;
        }
        if (runLength == 0) {
            runStart = i;
        }
        ++runLength;
    }
    // A free run that reaches the end of the range has not been closed by a used cluster, so it is
    // handled here. The total was kept in clusters and is turned into bytes after this.
    if (result == api::kOk) {
        close();
    }
    *trimmed *= c;
    if (m_pLog != nullptr) {
        m_pLog->Trace(8, 4, "Trim => %x, %llx bytes", result,
                      static_cast<unsigned long long>(*trimmed));
    }
    return result;
}

}  // namespace VOZD
