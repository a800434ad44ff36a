// The exFAT formatter.
#include "vozd/src/exfat/mkexfat.h"

#include <algorithm>
#include <cstring>

#include "vozd/src/fs_helpers.h"
#include "vozd/src/unicode_string.h"

namespace VOZD {

namespace {

constexpr const char kSource[] = "voz/vozd/src/exfat/mkexfat";
// Covers the two 12-sector boot regions with room to spare. FatLength rounds to the same unit, so
// with 512-byte sectors the FAT starts and ends on 64 KB steps from the volume start.
constexpr uint32_t kFatOffsetSectors = 128;
constexpr uint64_t kMaxClusters = 0xFFFFFFF6;
constexpr uint32_t kUpCaseBytes = uint32_t(kExFatUpCaseCompressedSize);

// Hands the code back so that a caller can log and return in one statement. Success is not logged,
// which lets FormatExFat pass its final result through here unconditionally.
Result LogErr(api::IBaseLog* log, Result code, int line) {
    if (log != nullptr && code != api::kOk)
        log->Error(int32_t(code), kSource, uint64_t(line));
    return code;
}

// Clearing the lowest set bit leaves zero for a power of two alone: 8 & 7 is 0, while 12 & 11 is
// 8. Zero is refused explicitly because it would pass the bit test.
bool IsPow2(uint64_t v) {
    return v != 0 && (v & (v - 1)) == 0;
}

// Rounds up when the value lies between powers, so 5 gives 3. The callers check IsPow2 first and
// therefore get the exact shift.
uint32_t Log2(uint64_t v) {
    uint32_t s = 0;
    while ((uint64_t{1} << s) < v)
        ++s;
    return s;
}

// log2 of a power-of-two sector size up to 32768, else 9.
uint32_t SectorShiftOf(uint32_t size) {
    // A power of two below 512 keeps its small shift here, for example 256 gives 8.
    // GetExFatClusters then refuses it, so such a size ends as "no layout" and not as 512-byte
    // sectors.
    return IsPow2(size) && size <= 32768 ? Log2(size) : 9;
}

// Works for units that are not powers of two as well. A unit of 0 or 1 returns the value
// unchanged, which also avoids a division by zero.
uint64_t RoundUp(uint64_t v, uint64_t unit) {
    return unit <= 1 ? v : (v + unit - 1) / unit * unit;
}

// The geometry of one cluster count.
struct Layout {
    uint64_t sectors;
    // First sector of the volume on the disk. It serves just the alignment of the heap and is 0
    // when the start is unknown or not on a 64 KB step.
    uint64_t base;
    // In bytes, unlike the sector counts around it.
    uint64_t alignment;
    uint32_t fats;
    uint32_t sectorShift;
    // Sectors per cluster.
    uint64_t spc;

    // Sectors of one FAT for n clusters: four bytes per entry plus the two reserved entries,
    // rounded up to sectors and then to 128 sectors. With 512-byte sectors, 1,000,000 clusters
    // need 4,000,008 bytes, that is 7813 sectors, which become 7936.
    uint64_t FatLength(uint64_t n) const {
        const uint64_t bytes = (n + 2) * 4;
        return RoundUp((bytes + (uint64_t{1} << sectorShift) - 1) >> sectorShift,
                       kFatOffsetSectors);
    }
    // The end of the FATs is rounded up as a position on the disk, then made relative to the
    // volume again. With base 2048, one FAT of 7936 sectors and 1 MB alignment, the end at disk
    // sector 10112 moves to 10240, so the heap offset is 8192. Aligning without the base would
    // misplace the clusters on the disk whenever the volume start is not itself a multiple of the
    // alignment.
    uint64_t Heap(uint64_t n) const {
        const uint64_t end = (base + kFatOffsetSectors + fats * FatLength(n)) << sectorShift;
        return (RoundUp(end, alignment) >> sectorShift) - base;
    }
    // The first test keeps the subtraction in the second from wrapping below zero.
    bool Fits(uint64_t n) const { return n * spc <= sectors && Heap(n) <= sectors - n * spc; }
};

// The label as 16-bit units, checked as it will be written.
Result ConvertLabel(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm, uint8_t kind,
                    const void* label, uint32_t length, CUnicodeString* text, bool* tooLong) {
    *tooLong = false;
    // No label is a success with an empty text, which PreFormat later turns into an empty label
    // entry.
    if (label == nullptr || length == 0)
        return api::kOk;
    (void)mm;
    Result r = text->Init(kind, label, length, sm, true);
    if (r != api::kOk)
        return r;
    // The converted text stays in place on both label failures. FormatExFat uses its non-zero
    // length to tell a bad label from a failed conversion.
    if (text->Length() > kExFatMaxLabelWrite) {
        *tooLong = true;
        return api::kErrInvalid;
    }
    if (text->Length() == 0)
        return api::kOk;
    return IsValidUnicodeString(text->Buffer(), text->Length(), true) ? api::kOk : api::kErrInvalid;
}

}  // namespace

// Bits 20 to 31 give the alignment in megabytes, and the result is the largest power of two not
// above it, at least 1 MB. 0x600000 is 6 units and yields 4 MB. The largest input, 4095 units,
// yields 2048 MB, which still fits 32 bits.
uint32_t ExFatAlignment(uint32_t value) {
    const uint32_t units = (value >> 20) & 0xFFF;
    if (units <= 1)
        return 0x100000;
    uint32_t p = 1;
    while (p * 2 <= units)
        p *= 2;
    return p << 20;
}

ExFatFormatOptions ReadExFatFormatOptions(const OptFormat* options) {
    ExFatFormatOptions o;
    // Without options the defaults of the structure stand and `given` is left alone, which the
    // callers test before they use the serial or the partition start.
    if (options == nullptr)
        return o;
    o.given = true;
    o.serialLength = options->serialLength;
    o.serial = uint32_t(options->serial);
    o.partitionStart = uint32_t(options->hiddenSectors);
    // Takes four raw bytes starting at `media`, whatever the declared type of that field. The raw
    // value is kept beside the derived alignment because a non-zero one makes a misaligned
    // partition start an error.
    std::memcpy(&o.alignmentValue, &options->media, 4);
    o.alignment = ExFatAlignment(o.alignmentValue);
    // Three flags sit in the low three bytes of optionA. A non-zero byte sets its flag, so
    // 0x010001 asks for two FATs and a forced erase block.
    o.texFat = (options->optionA & 0xFF) != 0;
    o.backupHaven = ((options->optionA >> 8) & 0xFF) != 0;
    o.forceEraseBlock = ((options->optionA >> 16) & 0xFF) != 0;
    return o;
}

// Finds the largest cluster count whose FATs, aligned heap and clusters fit the volume. Returns 0
// when there is none, and in that case leaves the three outputs untouched. The outputs may be null
// for callers that just want to know whether a layout exists.
uint32_t GetExFatClusters(uint64_t sectors, uint64_t partitionStart, uint32_t alignment,
                          uint32_t clusterShift, uint32_t fats, uint32_t sectorShift,
                          uint32_t* fatOffset, uint32_t* fatLength, uint32_t* heapOffset) {
    // These limits keep the later arithmetic in range: a start below 2^48 sectors can be shifted
    // by up to 15 without overflow, and clusterShift - sectorShift cannot go negative.
    if (sectorShift < 9 || sectorShift > 15 || clusterShift < sectorShift ||
        clusterShift > kExFatMaxClusterShift || fats < 1 || fats > 2 ||
        sectors <= kFatOffsetSectors || partitionStart > 0xFFFFFFFFFFFFull)
        return 0;
    const Layout l{sectors, partitionStart, alignment == 0 ? 1u : alignment,
                   fats,    sectorShift,    uint64_t{1} << (clusterShift - sectorShift)};
    // One FAT sector holds 2^(sectorShift - 2) entries, whose clusters take 2^(clusterShift - 2)
    // sectors. Dividing by that plus one sector per FAT estimates the FAT sectors needed. For
    // 2,097,152 sectors of 512 bytes and 32 KB clusters this is 2,097,024 / 8193 = 255, so n
    // starts at 255 * 128 = 32640.
    const uint64_t q = (sectors - kFatOffsetSectors) / ((uint64_t{1} << (clusterShift - 2)) + fats);
    // Bounds q before the shift below, which could otherwise overflow 64 bits.
    if (q >= (uint64_t{1} << 32))
        return 0;
    uint64_t n = q << (sectorShift - 2);
    if (n > kMaxClusters || n * l.spc > sectors)
        return 0;
    // The estimate ignores reserved entries and alignment, so the remainder is signed and may be
    // negative. In the example above the heap starts at sector 2048, 6144 sectors are left, and
    // growing by 96 clusters gives 32736, which fills the volume exactly.
    const int64_t rem = int64_t(sectors) - int64_t(l.Heap(n)) - int64_t(n * l.spc);
    if (rem >= int64_t(l.spc)) {
        while (n + 1 < kMaxClusters && l.Fits(n + 1))
            ++n;
    } else if (rem < 0) {
        // Stops at 10, the smallest count accepted below, so a volume that is too small cannot
        // drive n to zero and wrap it.
        while (n >= 11 && !l.Fits(n))
            --n;
    }
    if (n < 10 || n > kMaxClusters || !l.Fits(n))
        return 0;
    const uint64_t fatLen = l.FatLength(n);
    const uint64_t heap = l.Heap(n);
    // Both values go into 32-bit fields of the boot sector.
    if (heap > 0xFFFFFFFFu || fatLen > 0xFFFFFFFFu)
        return 0;
    if (fatOffset != nullptr)
        *fatOffset = kFatOffsetSectors;
    if (fatLength != nullptr)
        *fatLength = uint32_t(fatLen);
    if (heapOffset != nullptr)
        *heapOffset = uint32_t(heap);
    return uint32_t(n);
}

bool GetExFatFormatParameters(uint64_t sectors, uint16_t sectorSize, const OptFormat* options,
                              api::IMessage*, t_FormatParams* params) {
    if (params == nullptr)
        return false;
    // Cleared before the search, so a volume with no possible layout reports zeros along with
    // false.
    params->minClusterSize = params->maxClusterSize = params->defaultClusterSize = 0;
    const uint32_t shift = SectorShiftOf(sectorSize);
    const ExFatFormatOptions o = ReadExFatFormatOptions(options);
    uint64_t base = 0;
    // The same rule as in Create: a start that is not on a 64 KB step does not take part in the
    // alignment, and the heap is then aligned from the volume start.
    if (o.given && (o.partitionStart << shift) % 0x10000 == 0)
        base = o.partitionStart;
    uint32_t smallest = 0;
    uint32_t largest = 0;
    // Tries the cluster sizes with one FAT, which is enough because Create falls back from two
    // FATs to one. Small sizes drop out on huge volumes, where the count would be too high, and
    // large ones on tiny volumes, where fewer than 10 clusters fit.
    for (uint32_t c = shift; c <= kExFatMaxClusterShift; ++c) {
        if (GetExFatClusters(sectors, base, o.alignment, c, 1, shift, nullptr, nullptr, nullptr) ==
            0)
            continue;
        if (smallest == 0)
            smallest = 1u << c;
        largest = 1u << c;
    }
    if (smallest == 0)
        return false;
    // Adding 1 MB less one byte counts a started megabyte as full before the limits of 256 MB and
    // 32 GB are applied. A volume of 255.5 MB thus gets the 32 KB default and not 4 KB.
    const uint64_t v = (sectors << shift) + 0xFFFFF;
    const uint32_t sector = 1u << shift;
    uint32_t def = v < 0x10000000ull    ? std::max(4096u, sector)
                   : v < 0x800000000ull ? std::max(0x8000u, sector)
                                        : 0x20000u;
    // The preferred size may have no layout on this volume, so it is moved to the nearest end of
    // the range found above.
    def = std::clamp(def, smallest, largest);
    params->minClusterSize = smallest;
    params->maxClusterSize = largest;
    params->defaultClusterSize = def;
    return true;
}

// Reports no minimum and leaves the output pointer untouched.
Result GetExFatMinSize(uint16_t, uint32_t, uint64_t, uint64_t, uint64_t, uint64_t*) {
    return api::kErrNotSupported;
}

// Tests a request without touching a device, by the rules that Create applies. Unlike Create, it
// has no device to ask, so a sector size of 0 is refused.
Result CheckExFatFormatRequest(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm,
                               uint64_t bytes, uint16_t sectorSize, uint32_t clusterSize,
                               uint8_t labelKind, const void* label, uint32_t labelLength,
                               const OptFormat* options) {
    if (mm == nullptr)
        return api::kErrInvalid;
    CUnicodeString text(mm);
    bool tooLong = false;
    Result r = ConvertLabel(mm, sm, labelKind, label, labelLength, &text, &tooLong);
    if (r != api::kOk)
        return r;
    if (sectorSize < 512 || sectorSize > 4096 || !IsPow2(sectorSize))
        return api::kErrInvalid;
    // A cluster size of 0 means one sector per cluster, and a smaller size than the sector is
    // raised to it.
    clusterSize = std::max<uint32_t>(clusterSize, sectorSize);
    if (!IsPow2(clusterSize) || clusterSize > (1u << kExFatMaxClusterShift))
        return api::kErrInvalid;
    const ExFatFormatOptions o = ReadExFatFormatOptions(options);
    if (o.given && o.serialLength != 0 && o.serialLength != 4)
        return api::kErrInvalid;
    const uint32_t shift = Log2(sectorSize);
    uint64_t base = 0;
    if (o.given) {
        if ((o.partitionStart << shift) % 0x10000 == 0)
            base = o.partitionStart;
        else if (o.alignmentValue != 0)
            return api::kErrInvalid;
    }
    // One FAT suffices for the answer, since a request for two falls back to one in Create.
    if (GetExFatClusters(bytes >> shift, base, o.alignment, Log2(clusterSize), 1, shift, nullptr,
                         nullptr, nullptr) == 0)
        return api::kErrInvalid;
    return api::kOk;
}

// ---- the formatter object ---------------------------------------------------

CExFatFormat* CExFatFormat::New(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm,
                                api::ITime* time) {
    return mm != nullptr ? new (mm) CExFatFormat(mm, sm, time) : nullptr;
}

// No log: the steps' failures go to the log of FormatExFat.
CExFatFormat::CExFatFormat(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm,
                           api::ITime* time)
    : CFileSystemExFat(mm, sm, time, nullptr) {
    m_labelOffset = 0xFFFFFFFF;
}

CExFatFormat::~CExFatFormat() {
    // Create returns on failure without undoing its allocations, so they are released here
    // whichever step failed.
    m_pMemMgr->Free(m_work);
    m_pMemMgr->Free(m_rootEntries);
    m_pMemMgr->Free(m_used);
}

// Settles the geometry and allocates the buffers, and reads the device at most once without
// writing to it. PreFormat and PostFormat depend on the fields set here, so it must succeed before
// either is called.
Result CExFatFormat::Create(api::IDeviceRWBlock* device, uint16_t sectorSize, uint32_t clusterSize,
                            const OptFormat* options, api::IMessage* sink) {
    m_pDevice = device;
    // Capped before the narrowing: a sector size of 65536 would become 0 in 16 bits, whereas 65535
    // is plainly refused by the check that follows.
    if (sectorSize == 0)
        sectorSize = uint16_t(std::min<uint32_t>(device->GetSectorSize(), 0xFFFF));
    if (sectorSize < 512 || sectorSize > 4096 || !IsPow2(sectorSize))
        return api::kErrInvalid;
    clusterSize = std::max<uint32_t>(clusterSize, sectorSize);
    if (!IsPow2(clusterSize) || clusterSize > (1u << kExFatMaxClusterShift))
        return api::kErrInvalid;
    m_sectorSize = sectorSize;
    m_clusterSize = clusterSize;
    m_bytesPerSectorShift = uint8_t(Log2(sectorSize));
    m_clusterShift = uint8_t(Log2(clusterSize));
    m_sectorsPerClusterShift = uint8_t(m_clusterShift - m_bytesPerSectorShift);

    // The buffer is at least 2 MB and a whole number of clusters, because both sizes are powers of
    // two. WriteBitmap needs that, and WriteBootRegions needs 24 sectors, which at 4096 bytes is
    // 96 KB.
    m_workSize = std::max({12u * sectorSize, clusterSize, 0x200000u});
    m_work = static_cast<uint8_t*>(m_pMemMgr->Malloc(m_workSize, 0));
    if (m_work == nullptr)
        return api::kErrNoMemory;
    m_deviceSize = m_volumeSize = device->GetNumberOfBytes();

    m_options = ReadExFatFormatOptions(options);
    uint64_t alignment = m_options.alignment;
    uint64_t base = 0;
    m_numberOfFats = m_options.texFat ? 2 : 1;
    // The start as given goes into the boot sector even when it is misaligned. What is dropped in
    // that case is just `base`, its part in the heap alignment.
    m_partitionOffset = m_options.given ? m_options.partitionStart : 0;
    if (m_options.given) {
        if (m_options.serialLength != 0 && m_options.serialLength != 4)
            return api::kErrInvalid;
        const uint64_t startBytes = m_partitionOffset << m_bytesPerSectorShift;
        if (startBytes % 0x10000 != 0) {
            if (m_options.alignmentValue != 0) {
                if (sink != nullptr)
                    sink->PutMessage(api::kMsgInfo,
                                     "Error: Start of partition 0x%s is not aligned to 64KB. You "
                                     "may be unable to mount the partition on some systems.",
                                     U64toAh(startBytes, nullptr));
                return api::kErrInvalid;
            }
            if (sink != nullptr)
                sink->PutMessage(api::kMsgWarning,
                                 "Warning: Start of partition 0x%s is not aligned to 64KB.",
                                 U64toAh(startBytes, nullptr));
        } else {
            base = m_partitionOffset;
        }
        // A forced erase block takes the requested alignment, skips the read of sector 9 below and
        // is written to that sector by WriteBootRegions.
        if (m_options.forceEraseBlock) {
            m_eraseBlock = uint32_t(alignment);
            m_eraseBlockForced = true;
            m_bootEraseBlock = m_eraseBlock;
        }
    }
    if (!m_eraseBlockForced) {
        // Sector 9 of the existing boot region holds the OEM parameters. An erase block recorded
        // there by an earlier format raises the heap alignment, so clusters keep to the flash
        // geometry across a reformat.
        Result r = device->ReadBytes(uint64_t(9) * sectorSize, m_work, sectorSize, 0);
        if (r != api::kOk)
            return r;
        m_eraseBlock = GetOEMEraseBlock(m_work, m_pMemMgr);
        alignment = std::max<uint64_t>(alignment, m_eraseBlock);
    }

    const uint64_t sectors = m_volumeSize >> m_bytesPerSectorShift;
    m_clusterCount =
        GetExFatClusters(sectors, base, uint32_t(alignment), m_clusterShift, m_numberOfFats,
                         m_bytesPerSectorShift, &m_fatOffset, &m_fatLength, &m_clusterHeapOffset);
    // A second FAT may leave too little room. The volume is then made with one, and the count,
    // offsets and number of FATs must change together because later steps derive the layout from
    // them.
    if (m_clusterCount == 0 && m_numberOfFats == 2) {
        m_clusterCount = GetExFatClusters(sectors, base, uint32_t(alignment), m_clusterShift, 1,
                                          m_bytesPerSectorShift, &m_fatOffset, &m_fatLength,
                                          &m_clusterHeapOffset);
        if (m_clusterCount != 0) {
            m_numberOfFats = 1;
            if (sink != nullptr)
                sink->PutMessage(api::kMsgInfo, "Creating exFAT instead of TexFAT.");
        }
    }
    if (m_clusterCount == 0)
        return api::kErrInvalid;

    m_serial = m_options.given && m_options.serialLength == 4 ? m_options.serial
                                                              : ComputeVolId(0, m_pTime);
    m_revisionMajor = 1;
    m_revisionMinor = 0;
    m_rootEntries = static_cast<uint8_t*>(m_pMemMgr->Malloc(clusterSize, 0));
    m_usedMax = 16;
    m_used = static_cast<Run*>(m_pMemMgr->Malloc(sizeof(Run) * m_usedMax, 0));
    if (m_rootEntries == nullptr || m_used == nullptr)
        return api::kErrNoMemory;
    // Zeros behind the last entry end the directory, since an entry type of 0 means that nothing
    // follows. At most four 32-byte entries are used, which fit even a 512-byte cluster.
    std::memset(m_rootEntries, 0, clusterSize);
    SetupBlocks();
    return api::kOk;
}

// Keeps the list of runs sorted, disjoint and with a gap between neighbours, which Allocate,
// UsedClusters and WriteBitmap rely on. With runs of 3 clusters at 2 and 2 at 8, marking 3 at 5
// touches both and leaves one run of 8 at 2. Overlapping marks are allowed and count once.
Result CExFatFormat::MarkUsed(uint32_t first, uint32_t count) {
    if (count == 0)
        return api::kOk;
    uint64_t start = first;
    uint64_t end = uint64_t(first) + count;
    // Merge with every run it touches.
    uint32_t i = 0;
    // Strictly less, so a run that ends exactly at the new start is kept for merging.
    while (i < m_usedCount && uint64_t(m_used[i].first) + m_used[i].count < start)
        ++i;
    uint32_t j = i;
    while (j < m_usedCount && m_used[j].first <= end) {
        start = std::min<uint64_t>(start, m_used[j].first);
        end = std::max<uint64_t>(end, uint64_t(m_used[j].first) + m_used[j].count);
        ++j;
    }
    // Nothing was touched, so a new slot opens at i and the order is kept. If the larger array
    // cannot be had, the old list stays intact.
    if (i == j) {
        if (m_usedCount == m_usedMax) {
            Run* grown = static_cast<Run*>(m_pMemMgr->Malloc(sizeof(Run) * m_usedMax * 2, 0));
            if (grown == nullptr)
                return api::kErrNoMemory;
            std::memcpy(grown, m_used, sizeof(Run) * m_usedCount);
            m_pMemMgr->Free(m_used);
            m_used = grown;
            m_usedMax *= 2;
        }
        std::memmove(m_used + i + 1, m_used + i, sizeof(Run) * (m_usedCount - i));
        ++m_usedCount;
    } else if (j > i + 1) {
        // The merged runs shrink to slot i, and the tail closes up over the others. When a single
        // run was touched, it is overwritten in place.
        std::memmove(m_used + i + 1, m_used + j, sizeof(Run) * (m_usedCount - j));
        m_usedCount -= j - i - 1;
    }
    m_used[i] = {uint32_t(start), uint32_t(end - start)};
    return api::kOk;
}

// The first free run of `count` clusters from the start of the heap.
Result CExFatFormat::Allocate(uint32_t count, uint32_t* first) {
    uint64_t at = 2;
    const uint64_t limit = uint64_t(m_clusterCount) + 2;
    // One turn more than there are runs: the last one tests the gap between the final run and the
    // end of the heap. With runs of 1 at 2 and 4 at 5, a request for 3 skips the gap of 2 at
    // cluster 3 and lands at 9.
    for (uint32_t i = 0; i <= m_usedCount; ++i) {
        const uint64_t next = i < m_usedCount ? m_used[i].first : limit;
        if (next >= at && next - at >= count && at + count <= limit) {
            *first = uint32_t(at);
            return MarkUsed(uint32_t(at), count);
        }
        if (i < m_usedCount)
            at = std::max<uint64_t>(at, uint64_t(m_used[i].first) + m_used[i].count);
    }
    return api::kErrFormatLimit;
}

// Bad clusters are in the list too, so the free space reported at the end excludes them.
uint64_t CExFatFormat::UsedClusters() const {
    uint64_t n = 0;
    for (uint32_t i = 0; i < m_usedCount; ++i)
        n += m_used[i].count;
    return n;
}

// Plans the contents in memory and writes nothing to the device. Bad blocks are marked first, so
// that the allocations after them go around the damage.
Result CExFatFormat::PreFormat(const uint16_t* label, uint32_t labelLength,
                               const t_BadBlock* badBlocks) {
    m_usedCount = 0;
    const uint64_t heapBytes = uint64_t(m_clusterHeapOffset) << m_bytesPerSectorShift;
    const uint64_t heapEnd = heapBytes + (uint64_t(m_clusterCount) << m_clusterShift);
    // The list ends at an entry of length 0, and a null list means no bad blocks.
    for (const t_BadBlock* b = badBlocks; b != nullptr && b->length != 0; ++b) {
        // The boot regions and FATs have fixed places and cannot move away from a bad block, so
        // the format is refused.
        if (b->offset < heapBytes)
            return api::kErrInvalid;
        if (b->offset >= heapEnd)
            continue;  // past the heap: no cluster to mark
        // Limiting the length first keeps offset + length from overflowing for a huge length.
        const uint64_t end = std::min(heapEnd, b->offset + std::min(b->length, heapEnd));
        // A cluster that is bad in part is taken whole: the start rounds down and the end up. With
        // 32 KB clusters, 1024 bad bytes at 32000 into the heap mark clusters 2 and 3.
        const uint64_t first = (b->offset - heapBytes) >> m_clusterShift;
        const uint64_t last = (end - heapBytes + m_clusterSize - 1) >> m_clusterShift;
        Result r = MarkUsed(uint32_t(first + 2), uint32_t(last - first));
        if (r != api::kOk)
            return r;
    }

    exFatDirEntry* entries = reinterpret_cast<exFatDirEntry*>(m_rootEntries);
    m_rootEntryCount = 0;
    // The label entry comes first and is there even when empty, as
    // mkfs.exfat writes it: readers such as dump.exfat take the label, the
    // bitmap and the up-case table from fixed slots.
    exFatDirEntry& l = entries[m_rootEntryCount++];
    l.EntryType = kExFatEntryLabel;
    if (label != nullptr && labelLength != 0) {
        const uint32_t n = std::min(labelLength, kExFatMaxLabelWrite);
        l.label.CharacterCount = uint8_t(n);
        std::memcpy(l.label.VolumeLabel, label, n * 2);
    }
    m_bitmapBytes =
        m_clusterCount >= 0xFFFFFFF9u ? 0x20000000u : (uint64_t(m_clusterCount) + 7) / 8;
    m_bitmapClusters = uint32_t((m_bitmapBytes + m_clusterSize - 1) >> m_clusterShift);
    // Each FAT has its own bitmap and directory entry, told apart by the flag value 0 or 1.
    for (uint32_t f = 0; f < m_numberOfFats; ++f) {
        Result r = Allocate(m_bitmapClusters, &m_bitmapCluster[f]);
        if (r != api::kOk)
            return r;
        exFatDirEntry& e = entries[m_rootEntryCount++];
        e.EntryType = kExFatEntryBitmap;
        e.bitmap.BitmapFlags = uint8_t(f);
        e.bitmap.FirstCluster = m_bitmapCluster[f];
        e.bitmap.DataLength = m_bitmapBytes;
    }
    m_upcaseClusters = (kUpCaseBytes + m_clusterSize - 1) >> m_clusterShift;
    Result r = Allocate(m_upcaseClusters, &m_upcaseCluster);
    if (r != api::kOk)
        return r;
    exFatDirEntry& up = entries[m_rootEntryCount++];
    up.EntryType = kExFatEntryUpCase;
    up.upcase.TableChecksum = kExFatUpCaseChecksum;
    up.upcase.FirstCluster = m_upcaseCluster;
    up.upcase.DataLength = kUpCaseBytes;
    // With two FATs the root takes two adjacent clusters, as PostFormat writes padding to the
    // first and the entries to the second.
    return Allocate(m_numberOfFats, &m_rootCluster);
}

// Links neighbouring clusters in the FAT and ends the chain at the last: first 5 and count 3 give
// 5 to 6, 6 to 7, and 7 the end mark. WriteFat must have run before, since it clears the whole
// table.
Result CExFatFormat::MarkContinuesChain(uint32_t first, uint32_t count) {
    for (uint32_t i = 1; i < count; ++i) {
        Result r = SetFAT(first + i - 1, first + i, nullptr);
        if (r != api::kOk)
            return r;
    }
    return SetFAT(first + (count > 1 ? count - 1 : 0), kExFatFatEnd, nullptr);
}

// The first FAT: free entries but the two reserved ones. The second, for
// TexFAT, is copied from it once the chains are in.
Result CExFatFormat::WriteFat(api::IMessage* sink, uint64_t* done) {
    const uint64_t total = uint64_t(m_fatLength) << m_bytesPerSectorShift;
    const uint64_t start = uint64_t(m_fatOffset) << m_bytesPerSectorShift;
    for (uint64_t written = 0; written < total;) {
        const uint32_t n = uint32_t(std::min<uint64_t>(m_workSize, total - written));
        std::memset(m_work, 0, n);
        if (written == 0) {
            const uint32_t head[2] = {0xFFFFFFF8u, 0xFFFFFFFFu};
            std::memcpy(m_work, head, sizeof(head));
        }
        Result r = m_pDevice->WriteBytes(start + written, m_work, n, 0);
        if (r != api::kOk)
            return r;
        written += n;
        *done += n >> m_bytesPerSectorShift;
        if (Broken(sink, *done))
            return api::kErrCancelled;
    }
    return api::kOk;
}

// Moves the bar and asks for a break: once per piece written.
bool CExFatFormat::Broken(api::IMessage* sink, uint64_t position) {
    // Without a sink there is nobody to cancel, and the format runs through.
    if (sink == nullptr)
        return false;
    sink->SetPos(position);
    return sink->IsBreak(false);
}

// The second FAT, which directly follows the first, is a copy of it.
Result CExFatFormat::CopyFat(api::IMessage* sink, uint64_t* progress) {
    const uint64_t total = uint64_t(m_fatLength) << m_bytesPerSectorShift;
    const uint64_t from = uint64_t(m_fatOffset) << m_bytesPerSectorShift;
    for (uint64_t done = 0; done < total;) {
        const uint32_t n = uint32_t(std::min<uint64_t>(m_workSize, total - done));
        // The working buffer is reused for the copy, so nothing that is still needed may be in it
        // at this point.
        Result r = m_pDevice->ReadBytes(from + done, m_work, n, 0);
        if (r == api::kOk)
            r = m_pDevice->WriteBytes(from + total + done, m_work, n, 0);
        if (r != api::kOk)
            return r;
        done += n;
        *progress += n >> m_bytesPerSectorShift;
        if (Broken(sink, *progress))
            return api::kErrCancelled;
    }
    return api::kOk;
}

// Each piece is a whole number of clusters, as the working buffer is.
Result CExFatFormat::WriteBitmap(api::IMessage* sink) {
    const uint64_t total = uint64_t(m_bitmapClusters) << m_clusterShift;
    for (uint32_t f = 0; f < m_numberOfFats; ++f) {
        for (uint64_t done = 0; done < total;) {
            const uint32_t n = uint32_t(std::min<uint64_t>(m_workSize, total - done));
            std::memset(m_work, 0, n);
            // Bits done * 8 .. (done + n) * 8 of the piece, cluster 2 first.
            const uint64_t lo = done * 8 + 2;
            const uint64_t hi =
                std::min<uint64_t>((done + n) * 8 + 2, uint64_t(m_clusterCount) + 2);
            // Runs outside the piece give a >= b and set nothing. Cluster 2 is bit 0, so a run of
            // 3 clusters at 2 sets the first byte to 0x07. Bits past the last cluster stay zero.
            for (uint32_t i = 0; i < m_usedCount; ++i) {
                const uint64_t a = std::max<uint64_t>(lo, m_used[i].first);
                const uint64_t b =
                    std::min<uint64_t>(hi, uint64_t(m_used[i].first) + m_used[i].count);
                for (uint64_t c = a; c < b; ++c) {
                    const uint64_t bit = c - lo;
                    m_work[bit >> 3] |= uint8_t(1u << (bit & 7));
                }
            }
            Result r = ReadWriteClusters(m_bitmapCluster[f] + uint32_t(done >> m_clusterShift),
                                         n >> m_clusterShift, m_work, RW_WRITE);
            if (r != api::kOk)
                return r;
            done += n;
            // Asks for a break without moving the bar, whose range counts FAT sectors.
            if (sink != nullptr && sink->IsBreak(false))
                return api::kErrCancelled;
        }
    }
    return api::kOk;
}

// Builds the 12 sectors of the main region in the lower half of the buffer: boot sector, eight
// extended boot sectors, OEM parameters, a zeroed reserved sector and the checksum sector.
Result CExFatFormat::WriteBootRegions() {
    const uint32_t ss = m_sectorSize;
    std::memset(m_work, 0, 12 * ss);
    exFATBoot* boot = reinterpret_cast<exFATBoot*>(m_work);
    boot->JumpBoot[0] = 0xEB;
    boot->JumpBoot[1] = 0x76;
    boot->JumpBoot[2] = 0x90;
    std::memcpy(boot->FileSystemName, m_options.backupHaven ? "BHFAT   " : "EXFAT   ", 8);
    boot->PartitionOffset = m_partitionOffset;
    boot->VolumeLength = m_volumeSize >> m_bytesPerSectorShift;
    boot->FatOffset = m_fatOffset;
    boot->FatLength = m_fatLength;
    boot->ClusterHeapOffset = m_clusterHeapOffset;
    boot->ClusterCount = m_clusterCount;
    boot->FirstClusterOfRootDirectory = m_rootCluster;
    boot->VolumeSerialNumber = m_serial;
    boot->FileSystemRevisionMinor = 0;
    boot->FileSystemRevisionMajor = 1;
    boot->BytesPerSectorShift = m_bytesPerSectorShift;
    boot->SectorsPerClusterShift = m_sectorsPerClusterShift;
    boot->NumberOfFats = m_numberOfFats;
    boot->DriveSelect = 0x80;
    boot->PercentInUse = 0xFF;
    std::memset(boot->BootCode, 0xF4, sizeof(boot->BootCode));
    for (uint32_t s = 0; s < 9; ++s) {
        m_work[s * ss + ss - 2] = 0x55;
        m_work[s * ss + ss - 1] = 0xAA;
    }
    uint8_t* oem = m_work + 9 * ss;
    // The OEM sector is carried over from the device, and is replaced just when an erase block was
    // forced.
    Result r = m_pDevice->ReadBytes(uint64_t(9) * ss, oem, ss, 0);
    if (r != api::kOk)
        return r;
    if (m_eraseBlockForced)
        FormatOEMBlock(oem, m_eraseBlock, m_pMemMgr);
    // The sum covers the first 11 sectors, OEM parameters included, so it is taken after they are
    // in place. The exFAT layout wants it repeated through the whole of sector 11.
    const uint32_t sum = ExFatCheckSumBoot(m_work, 11 * ss);
    for (uint32_t i = 0; i < ss / 4; ++i)
        std::memcpy(m_work + 11 * ss + i * 4, &sum, 4);
    // The backup first: a cut between the two leaves the main region as it
    // was, never a main region without its copy.
    std::memcpy(m_work + 12 * ss, m_work, 12 * ss);
    std::memcpy(reinterpret_cast<exFATBoot*>(m_work + 12 * ss)->FileSystemName, "EXFAT   ", 8);
    r = m_pDevice->WriteBytes(uint64_t(12) * ss, m_work + 12 * ss, 12 * ss, 0);
    if (r != api::kOk)
        return r;
    return m_pDevice->WriteBytes(0, m_work, 12 * ss, 0);
}

// Does the writing, in an order that matters: an empty FAT, then the chains and contents in the
// heap, then the copy of the FAT and the bitmaps, and the boot regions last. A format that fails
// or is cancelled earlier has not yet put a new boot sector over unfinished structures.
Result CExFatFormat::PostFormat(api::IMessage* sink) {
    uint64_t progress = 0;
    if (sink != nullptr)
        sink->NewProgress(
            0, uint64_t(m_fatLength) * m_numberOfFats, "%s",
            m_numberOfFats == 2 ? "Creating two FATs" : "Creating File Allocation Table");
    // Old data at the end of the device must not pass for a backup of some
    // other file system; a failure here does not matter.
    const uint64_t volumeBytes = (m_volumeSize >> m_bytesPerSectorShift) << m_bytesPerSectorShift;
    const uint64_t tail = std::max<uint64_t>(1024, m_sectorSize);
    // This comes before the other writes because the last clusters may reach into the tail, and
    // what is stored there later must win.
    if (volumeBytes >= tail) {
        std::memset(m_work, 0, size_t(tail));
        (void)m_pDevice->WriteBytes(volumeBytes - tail, m_work, size_t(tail), 0);
    }
    Result r = WriteFat(sink, &progress);
    if (r != api::kOk)
        return r;
    const uint64_t freeClusters = uint64_t(m_clusterCount) - UsedClusters();
    for (uint32_t f = 0; f < m_numberOfFats && r == api::kOk; ++f)
        r = MarkContinuesChain(m_bitmapCluster[f], m_bitmapClusters);
    if (r == api::kOk) {
        // Clears whole clusters first, so the rest of the last one behind the table holds no
        // leftovers from the buffer.
        std::memset(m_work, 0, size_t(m_upcaseClusters) << m_clusterShift);
        std::memcpy(m_work, s_ExFatUpCaseCompressed, kUpCaseBytes);
        r = ReadWriteClusters(m_upcaseCluster, m_upcaseClusters, m_work, RW_WRITE);
    }
    if (r == api::kOk)
        r = MarkContinuesChain(m_upcaseCluster, m_upcaseClusters);
    if (r == api::kOk && m_numberOfFats == 2) {
        // The TexFAT root's first cluster holds padding entries.
        std::memset(m_work, 0, m_clusterSize);
        // Sets the type byte of each 32-byte entry. With a type of 0 the directory would end here,
        // and the real entries in the second cluster would not be found.
        for (uint32_t i = 0; i < m_clusterSize; i += 32)
            m_work[i] = 0xA1;
        r = ReadWriteClusters(m_rootCluster, 1, m_work, RW_WRITE);
    }
    // The offset is 0 with one FAT and 1 with two, which puts the entries behind the padding
    // cluster.
    if (r == api::kOk)
        r = ReadWriteClusters(m_rootCluster + m_numberOfFats - 1, 1, m_rootEntries, RW_WRITE);
    if (r == api::kOk)
        r = MarkContinuesChain(m_rootCluster, m_numberOfFats);
    // The chains leave the FAT cache before the copy and the boot regions.
    if (r == api::kOk)
        r = FlushFsMeta();
    if (r == api::kOk && m_numberOfFats == 2)
        r = CopyFat(sink, &progress);
    if (r == api::kOk)
        r = WriteBitmap(sink);
    if (r == api::kOk)
        r = WriteBootRegions();
    if (r == api::kOk)
        r = m_pDevice->Flush(0);
    if (r != api::kOk)
        return r;
    Report(sink, freeClusters);
    return api::kOk;
}

void CExFatFormat::Report(api::IMessage* sink, uint64_t freeClusters) {
    if (sink == nullptr)
        return;
    sink->PutMessage(api::kMsgInfo,
                     m_numberOfFats == 2 ? "TexFAT format complete." : "exFAT format complete.");
    sink->PutMessage(api::kMsgInfo, "Serial number       %04X-%04X.", m_serial >> 16,
                     m_serial & 0xFFFF);
    sink->PutMessage(
        api::kMsgInfo, "Bytes per bitmap    %u kBytes.",
        m_bitmapBytes >= 0x20000000u ? 0x80000u : uint32_t((m_bitmapBytes + 1023) / 1024));
    sink->PutMessage(api::kMsgInfo, "Bytes per fat       %u kBytes.",
                     uint32_t(((uint64_t(m_fatLength) << m_bytesPerSectorShift) + 1023) / 1024));
    if (m_sectorSize == 512)
        sink->PutMessage(api::kMsgInfo, "Bytes per sector    512.");
    else
        sink->PutMessage(api::kMsgInfo, "Bytes per sector    %uK.", m_sectorSize / 1024);
    if (m_clusterSize == 512)
        sink->PutMessage(api::kMsgInfo, "Bytes per cluster   512.");
    else if (m_clusterSize < 0x100000)
        sink->PutMessage(api::kMsgInfo, "Bytes per cluster   %uK.", m_clusterSize / 1024);
    else
        sink->PutMessage(api::kMsgInfo, "Bytes per cluster   %uM.", m_clusterSize >> 20);
    // Zero means that no erase block is known, and the line is left out.
    if (m_eraseBlock != 0) {
        if (!IsPow2(m_eraseBlock) || m_eraseBlock < 512)
            sink->PutMessage(api::kMsgInfo, "OEM erase block     %u (0x%x).", m_eraseBlock,
                             m_eraseBlock);
        else if (m_eraseBlock == 512)
            sink->PutMessage(api::kMsgInfo, "OEM erase block     512.");
        else if (m_eraseBlock < 0x100000)
            sink->PutMessage(api::kMsgInfo, "OEM erase block     %uK.", m_eraseBlock / 1024);
        else
            sink->PutMessage(api::kMsgInfo, "OEM erase block     %uM.", m_eraseBlock >> 20);
    }
    const uint64_t start = m_partitionOffset << m_bytesPerSectorShift;
    uint32_t hundredths = 0;
    // Megabytes are shown when the start divides evenly, else the exact bytes in hex. Below 2^52
    // the megabyte count fits the 32-bit argument, and larger starts are given in GB.
    if (start % 0x100000 != 0) {
        char hex[24];
        sink->PutMessage(api::kMsgInfo, "Partition offset    0x%s bytes.", U64toAh(start, hex));
    } else if (start < (uint64_t{1} << 52)) {
        sink->PutMessage(api::kMsgInfo, "Partition offset    %uM.", uint32_t(start >> 20));
    } else {
        const uint32_t gb = uint32_t(FormatSizeGb(start, &hundredths));
        sink->PutMessage(api::kMsgInfo, "Partition offset    %u.%02u GB.", gb, hundredths);
    }
    const uint32_t heap = uint32_t(uint64_t(m_clusterHeapOffset) << m_bytesPerSectorShift);
    if (heap % 1024 != 0)
        sink->PutMessage(api::kMsgInfo, "Cluster heap offset %u.", heap);
    else if (heap % 0x100000 != 0)
        sink->PutMessage(api::kMsgInfo, "Cluster heap offset %uK.", heap / 1024);
    else
        sink->PutMessage(api::kMsgInfo, "Cluster heap offset %uM.", heap >> 20);
    uint32_t gb = uint32_t(FormatSizeGb(uint64_t(m_clusterCount) << m_clusterShift, &hundredths));
    sink->PutMessage(api::kMsgInfo, "%u.%02u GB total disk space.", gb, hundredths);
    gb = uint32_t(FormatSizeGb(freeClusters << m_clusterShift, &hundredths));
    sink->PutMessage(api::kMsgInfo, "%u.%02u GB available.", gb, hundredths);
}

// Runs Create, PreFormat and PostFormat in that order, each one just after the previous has
// succeeded. The label is converted before the device is touched, so a bad one costs nothing.
Result FormatExFat(api::IBaseMemoryManager* mm, api::IDeviceRWBlock* device,
                   api::IBaseStringManager* sm, api::ITime* time, api::IMessage* sink,
                   api::IBaseLog* log, uint16_t sectorSize, uint32_t clusterSize, uint8_t labelKind,
                   const void* label, uint32_t labelLength, const t_BadBlock* badBlocks,
                   const OptFormat* options) {
    if (mm == nullptr || device == nullptr)
        return LogErr(log, api::kErrInvalid, __LINE__);
    CUnicodeString text(mm);
    bool tooLong = false;
    Result r = ConvertLabel(mm, sm, labelKind, label, labelLength, &text, &tooLong);
    // A label that was converted but not accepted is the user's mistake: it gets a message and no
    // log entry. Other failures of the conversion are logged below.
    if (r == api::kErrInvalid && text.Length() != 0) {
        if (sink != nullptr)
            sink->PutMessage(api::kMsgInfo, tooLong ? "Label is too long."
                                                    : "Label contains not valid character.");
        return r;
    }
    if (r != api::kOk)
        return LogErr(log, r, __LINE__);
    CExFatFormat* format = CExFatFormat::New(mm, sm, time);
    if (format == nullptr)
        return LogErr(log, api::kErrNoMemory, __LINE__);
    r = format->Create(device, sectorSize, clusterSize, options, sink);
    // Remembers the step reached last, so the log entry written after the clean-up still points at
    // the one that failed.
    int line = __LINE__;
    if (r == api::kOk) {
        r = format->PreFormat(text.Length() != 0 ? text.Buffer() : nullptr, text.Length(),
                              badBlocks);
        line = __LINE__;
    }
    if (r == api::kOk) {
        r = format->PostFormat(sink);
        line = __LINE__;
    }
    // Reached after success and failure alike, because the steps above store their result and do
    // not return.
    format->Destroy();
    return LogErr(log, r, line);
}

}  // namespace VOZD
