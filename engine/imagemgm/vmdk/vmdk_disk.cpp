/*
 * Opens, creates, reads and writes VMDK disks whose text descriptor is a file of its own or sits
 * inside the first sparse extent. OpenInternal and CreateInternal turn the descriptor record into
 * a row of flat or sparse extents, and a sparse extent finds the place of each grain through
 * Entry, which asks the pending list, then the table of a running stream pass, then the tables on
 * the file. Grain data is flushed before the table entries or the directory that name it, and new
 * entries may stay in memory until Commit. A stream is written in the order OpenForCommit, writes
 * from front to back, Commit; CloseInternal runs the commit when it closes the files. The extents
 * share the grain and compress buffers of their disk, so what one grain operation leaves there
 * lasts just until the next.
 */
#include "imagemgm/vmdk/vmdk_disk.h"

#include <limits.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "arc/api/compress.h"
#include "core/api/rwblock.h"
#include "imagemgm/base/imfile.h"
#include "imagemgm/base/impart.h"
#include "imagemgm/flat/flat_disk.h"
#include "imagemgm/vmdk/vmdk_geometry.h"

namespace imagemgm {
namespace {

constexpr char kSource[] = "imagemgm/src/vmdk/vmdkdisk";
// CreateInternal multiplies its flags by 256 and keeps this bit, so flag 0x2000 of the caller
// arrives as 0x200000 at CreateImageFileEx and the other flags are dropped.
constexpr uint32_t kPassThrough = 0x200000;
// The next two limits are checked in Open before the header fields size any memory. They keep the
// grain buffer at 1 MiB and the compress buffer at 2 MiB plus one sector.
constexpr uint64_t kMaxGrainSectors = 2048;  // 1 MiB grains
constexpr uint32_t kMaxGTEs = 65536;
// Small grains and small tables can ask for a huge directory even for a modest capacity, so the
// entry count has a limit of its own: 1048576 entries, which is 4 MiB in memory for each copy.
constexpr uint32_t kMaxDirectory = 1u << 20;  // directory entries
constexpr uint64_t kSplitExtent = 8304640;    // sectors, twoGbMax extents
// Just below 2^32 sectors (2040 GiB), so the sector numbers of a flat or sparse extent of this
// size stay within 32 bits.
constexpr uint64_t kBigExtent = 0xFF000000;   // sectors
constexpr uint64_t kMaxSize = 0x400000000;    // sectors
constexpr uint64_t kStreamMax = 8304640;      // sectors of one stream
constexpr uint32_t kZeroPiece = 256 * 1024;
constexpr uint32_t kMarkerGT = 1;
constexpr uint32_t kMarkerGD = 2;
constexpr uint32_t kMarkerFooter = 3;

// Assembles the value byte by byte, so neither the byte order of the host nor the alignment of p
// matters. The sparse header needs this, since its 64-bit fields begin at offsets such as 12 and
// 20.
uint32_t Load32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
uint64_t Load64(const uint8_t* p) {
    return Load32(p) | uint64_t{Load32(p + 4)} << 32;
}
void Store32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}
void Store64(uint8_t* p, uint64_t v) {
    Store32(p, static_cast<uint32_t>(v));
    Store32(p + 4, static_cast<uint32_t>(v >> 32));
}
// Rounds up to whole units: Ceil(513, 512) is 2, Ceil(512, 512) is 1 and Ceil(0, 512) is 0. The
// unit must not be zero, and v + unit - 1 must not wrap, which is why header values are bounded
// before they get here in large products.
uint64_t Ceil(uint64_t v, uint64_t unit) {
    return (v + unit - 1) / unit;
}

// Fills one sector with a value at byte 0 and a type at byte 12. Bytes 8 to 11 stay zero, the
// place where a compressed grain keeps its byte count, so the two can be told apart.
void Marker(uint8_t* sector, uint64_t value, uint32_t type) {
    std::memset(sector, 0, 512);
    Store64(sector, value);
    Store32(sector + 12, type);
}

// A half-open range of sectors, [start, start + length). Check gathers the metadata of an extent
// in these.
struct Interval {
    uint64_t start;
    uint64_t length;
};

// Orders by start. The comparator compares instead of subtracting, because the difference of two
// 64-bit starts does not fit the int that qsort expects.
void SortIntervals(Interval* v, size_t n) {
    std::qsort(v, n, sizeof(Interval), [](const void* a, const void* b) {
        const auto* x = static_cast<const Interval*>(a);
        const auto* y = static_cast<const Interval*>(b);
        return x->start < y->start ? -1 : x->start > y->start ? 1 : 0;
    });
}

void SortEntries(uint32_t* v, size_t n) {
    std::qsort(v, n, sizeof(uint32_t), [](const void* a, const void* b) {
        const uint32_t x = *static_cast<const uint32_t*>(a);
        const uint32_t y = *static_cast<const uint32_t*>(b);
        return x < y ? -1 : x > y ? 1 : 0;
    });
}

// Whether [s, s + n) meets one of the sorted, disjoint intervals.
bool Meets(const Interval* v, size_t count, uint64_t s, uint64_t n) {
    // Disjoint intervals sorted by start are sorted by end as well, so a binary search finds the
    // first one that ends after s, and no other needs a look. With {0,1} and {21,4}, s = 20 and n
    // = 2 stop at {21,4}, and 21 < 22 gives true; s = 20 and n = 1 gives false, since 21 is not
    // below 21.
    size_t lo = 0;
    size_t hi = count;
    while (lo < hi) {  // first interval ending after s
        const size_t mid = (lo + hi) / 2;
        if (v[mid].start + v[mid].length <= s) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo < count && v[lo].start < s + n;
}

// A path belongs to the host when there is no file library or the library hands it back unchanged
// or not at all. Name resolution may use realpath, lstat and stat on such paths alone, as others
// mean nothing to the operating system.
bool HostPath(api::IFileIo* files, const char* path) {
    const char* pure = files != nullptr ? files->GetPurePath(path) : nullptr;
    return pure == nullptr || std::strcmp(pure, path) == 0;
}

// The folder part of `path` ("" when it has none), into out.
bool FolderOf(const char* path, char* out, uint32_t size) {
    // "/vm/a.vmdk" gives "/vm", "a.vmdk" gives "" and "/a.vmdk" gives "/". Without the last case a
    // file in the root would look like one in the current folder. Nothing is written when the
    // folder and its terminator do not fit.
    const char* slash = std::strrchr(path, '/');
    const size_t n = slash != nullptr ? static_cast<size_t>(slash - path) : 0;
    if (n + 1 > size) {
        return false;
    }
    std::memcpy(out, path, n);
    out[n] = '\0';
    if (slash == path) {  // a file in "/"
        out[0] = '/';
        out[1] = '\0';
    }
    return true;
}

}  // namespace

// ---- header ----------------------------------------------------------------------

void VmdkSparseHeader::Decode(const uint8_t* raw) {
    // Fields are packed without padding, so each is taken from its fixed offset; raw must hold at
    // least 79 bytes. Nothing is judged here: Open checks the magic number, the sizes and the
    // offsets afterwards.
    magicNumber = Load32(raw);
    version = Load32(raw + 4);
    flags = Load32(raw + 8);
    capacity = Load64(raw + 12);
    grainSize = Load64(raw + 20);
    descriptorOffset = Load64(raw + 28);
    descriptorSize = Load64(raw + 36);
    numGTEsPerGT = Load32(raw + 44);
    rgdOffset = Load64(raw + 48);
    gdOffset = Load64(raw + 56);
    overHead = Load64(raw + 64);
    uncleanShutdown = raw[72];
    std::memcpy(eol, raw + 73, 4);
    compressAlgorithm = static_cast<uint16_t>(raw[77] | raw[78] << 8);
}

// Writes the first 79 bytes and leaves the rest of the sector as it was. Callers therefore pass a
// zeroed sector or, in Commit, the earlier footer whose remaining bytes are to be kept.
void VmdkSparseHeader::Encode(uint8_t* raw) const {
    Store32(raw, magicNumber);
    Store32(raw + 4, version);
    Store32(raw + 8, flags);
    Store64(raw + 12, capacity);
    Store64(raw + 20, grainSize);
    Store64(raw + 28, descriptorOffset);
    Store64(raw + 36, descriptorSize);
    Store32(raw + 44, numGTEsPerGT);
    Store64(raw + 48, rgdOffset);
    Store64(raw + 56, gdOffset);
    Store64(raw + 64, overHead);
    raw[72] = uncleanShutdown;
    std::memcpy(raw + 73, eol, 4);
    raw[77] = static_cast<uint8_t>(compressAlgorithm);
    raw[78] = static_cast<uint8_t>(compressAlgorithm >> 8);
}

// ---- tables ----------------------------------------------------------------------

Result AllocTableCache::Read(uint64_t index, void* entry) {
    // Without a cache in memory the base class does the read. With one, the index has to be
    // checked here, since the copy below goes straight to memory at index * m_entrySize.
    if (m_pCache == nullptr) {
        return ImAllocTable::Read(index, entry);
    }
    if (index >= m_totalEntries) {
        return Report(api::kErrInvalid, kSource, __LINE__);
    }
    std::memcpy(entry, m_pCache + index * m_entrySize, m_entrySize);
    return api::kOk;
}

// With a cache the entry changes in memory alone; this method writes nothing to the file in that
// case. The index check keeps the copy inside the cache.
Result AllocTableCache::Write(uint64_t index, const void* entry) {
    if (m_pCache == nullptr) {
        return ImAllocTable::Write(index, entry);
    }
    if (index >= m_totalEntries) {
        return Report(api::kErrInvalid, kSource, __LINE__);
    }
    std::memcpy(m_pCache + index * m_entrySize, entry, m_entrySize);
    return api::kOk;
}

VMDKGrainTable::~VMDKGrainTable() {
    m_pMemMgr->Free(m_pGD);
    m_pMemMgr->Free(m_pRGD);
}

// Loads the whole grain directory, and its redundant copy if asked, while the tables themselves
// are read on demand. A capacity of 2097152 sectors with 128-sector grains and 512 entries per
// table makes 16384 grains and 32 directory entries; a table then takes 4 sectors and covers 32
// MiB. The zero checks come first because both values are divisors below.
Result VMDKGrainTable::Init(IMultiPartFile* file, uint32_t sectorSize,
                            const VmdkSparseHeader& header, bool redundant) {
    if (file == nullptr || sectorSize == 0 || sectorSize % 512 != 0 || header.numGTEsPerGT == 0 ||
        header.grainSize == 0) {
        return Report(api::kErrInvalid, kSource, __LINE__);
    }
    m_pMpFile = file;
    m_sectorSize = sectorSize;
    m_perTable = header.numGTEsPerGT;
    const uint64_t grains = Ceil(header.capacity, header.grainSize);
    const uint64_t entries = Ceil(grains, m_perTable);
    // Tested while the count is still 64 bits wide, so a large one cannot be cut down to a
    // plausible number by the cast that follows.
    if (entries == 0 || entries > kMaxDirectory) {
        return Report(kErrDamaged, kSource, __LINE__);
    }
    m_gdEntries = static_cast<uint32_t>(entries);
    m_gtSectors = static_cast<uint32_t>(Ceil(uint64_t{m_perTable} * 4, 512));
    m_gdSector = header.gdOffset;
    // Zero stands for no second directory. The loop below then runs once and m_pRGD is not filled,
    // which is what WriteRun and Check test to see whether there are two copies.
    m_rgdSector = redundant ? header.rgdOffset : 0;
    Result r = ImAllocTable::Init(file, 0, 4, m_perTable, 128);
    if (r != api::kOk) {
        return Report(r, kSource, __LINE__);
    }
    const size_t bytes = size_t{m_gdEntries} * 4;
    for (int copy = 0; copy < (m_rgdSector != 0 ? 2 : 1); ++copy) {
        auto* gd = static_cast<uint32_t*>(m_pMemMgr->Malloc(bytes, api::kMallocZero));
        if (gd == nullptr) {
            return Report(api::kErrNoMemory, kSource, __LINE__);
        }
        (copy == 0 ? m_pGD : m_pRGD) = gd;
        // The member already holds the buffer at this point, so when the read fails the destructor
        // frees it and no cleanup is needed on the error paths.
        const uint64_t at = (copy == 0 ? m_gdSector : m_rgdSector) * 512;
        size_t got = 0;
        r = file->ReadBytes(at, gd, bytes, &got, 0);
        if (r == api::kOk && got != bytes) {
            r = kErrDamaged;
        }
        if (r != api::kOk) {
            return Report(r, kSource, __LINE__);
        }
        auto* raw = reinterpret_cast<uint8_t*>(gd);
        // Converts the file's little-endian entries to host order in place. This works because
        // each entry is read from its own four bytes before the result is stored over them.
        for (uint32_t i = 0; i < m_gdEntries; ++i) {
            gd[i] = Load32(raw + size_t{i} * 4);
        }
    }
    return api::kOk;
}

// Moves the one-table window of the base class to another table. The window is replaced just when
// the offset differs, so that consecutive grains of one table are served without reading it again.
// The result is always kOk, which is why ReadEx does not look at it.
Result VMDKGrainTable::SelectTable(uint32_t sector) {
    const uint64_t offset = uint64_t{sector} * m_sectorSize;
    if (offset != GetOffset()) {
        Replace(offset);
    }
    return api::kOk;
}

// Splits the grain number into a table and an index in it: with 512 entries per table, grain 1000
// is entry 488 of table 1. A zero directory entry means the table does not exist, and all its
// grains read as unallocated. table and gde are optional outputs and may be null.
Result VMDKGrainTable::ReadEx(uint64_t n, uint32_t* entry, uint32_t* table, uint32_t* gde) {
    const uint64_t t = n / m_perTable;
    if (t >= m_gdEntries) {
        return Report(api::kErrInvalid, kSource, __LINE__);
    }
    if (table != nullptr) {
        *table = static_cast<uint32_t>(t);
    }
    const uint32_t d = m_pGD[t];
    if (gde != nullptr) {
        *gde = d;
    }
    *entry = 0;
    if (d == 0) {
        return api::kOk;
    }
    SelectTable(d);
    uint8_t raw[4];
    Result r = ImAllocTable::Read(n % m_perTable, raw);
    if (r != api::kOk) {
        return Report(r, kSource, __LINE__);
    }
    *entry = Load32(raw);
    return api::kOk;
}

// Writes count consecutive entries from grain n on, with the values first, first + step and so on,
// to both copies of the tables. Each round stays within one table and within 128 entries, the size
// of raw. For n = 510 and count = 4 with 512 entries per table, the first round writes entries 510
// and 511 of table 0 and the second entries 0 and 1 of table 1.
Result VMDKGrainTable::WriteRun(uint64_t n, uint32_t count, uint32_t first, uint32_t step) {
    uint8_t raw[512];
    while (count > 0) {
        const uint64_t t = n / m_perTable;
        const uint32_t j = static_cast<uint32_t>(n % m_perTable);
        uint32_t k = m_perTable - j;
        if (k > count) {
            k = count;
        }
        if (k > sizeof raw / 4) {
            k = sizeof raw / 4;
        }
        if (t >= m_gdEntries || m_pGD[t] == 0) {
            return Report(api::kErrInvalid, kSource, __LINE__);  // tables must exist
        }
        for (uint32_t i = 0; i < k; ++i) {
            Store32(raw + i * 4, first + i * step);
        }
        // The primary copy goes first. Check relies on this order: after an interrupted write, the
        // redundant copy holds a subset of what the primary one holds, and the primary can be
        // recognised as the one to keep.
        for (int copy = 0; copy < (m_pRGD != nullptr ? 2 : 1); ++copy) {
            const uint32_t table = copy == 0 ? m_pGD[t] : m_pRGD[t];
            if (table == 0) {
                continue;
            }
            Result r = m_pMpFile->WriteBytes(uint64_t{table} * m_sectorSize + uint64_t{j} * 4, raw,
                                             k * 4, nullptr, 0);
            // Some entries may have reached the file, so the cached table is dropped on failure
            // too; the next read sees what is really there.
            if (r != api::kOk) {
                Forget();
                return Report(r, kSource, __LINE__);
            }
        }
        // The write went around the table window of the base class. Without dropping it, ReadEx
        // would go on returning the old entries of this table.
        Forget();
        n += k;
        count -= k;
        first += k * step;
    }
    return api::kOk;
}

// ---- extent ----------------------------------------------------------------------

ImExtentVmdk::ImExtentVmdk(ImDiskVmdk* disk, api::IMemoryManager* mm, api::ILog* log)
    : ImExtent(mm, log), m_pDisk(disk), m_grains(mm, log) {}

// Logs the reason under the caller's line number and returns kErrDamaged, so a check can report
// and leave in one statement.
Result ImExtentVmdk::Damaged(int line, const char* what) {
    if (m_pLog != nullptr) {
        m_pLog->Error(static_cast<int32_t>(kErrDamaged), kSource, static_cast<uint64_t>(line),
                      "VMDK sparse extent: %s.", what);
    }
    return kErrDamaged;
}

// Reads the header, swaps it for the footer in a finished stream, bounds all sizes, then loads the
// directories and checks the tables. fileSize is in bytes and firstSector is the place of the
// extent on the disk, needed to address the parent. After a failure the object still has to be
// released with Close; the callers pass false there, because the file stays theirs until the open
// has succeeded.
Result ImExtentVmdk::Open(IMultiPartFile* file, uint64_t fileSize, uint64_t firstSector,
                          VmdkSparseHeader* header) {
    if (file == nullptr) {
        return Report(api::kErrInvalid, kSource, __LINE__);
    }
    if (fileSize < 512) {
        return Damaged(__LINE__, "file shorter than its header");
    }
    size_t got = 0;
    Result r = file->ReadBytes(0, m_raw, 512, &got, 0);
    if (r == api::kOk && got != 512) {
        r = api::kErrRead;
    }
    if (r != api::kOk) {
        return Report(r, kSource, __LINE__);
    }
    m_header.Decode(m_raw);
    if (m_header.magicNumber != kVmdkSparseMagic) {
        return Damaged(__LINE__, "no sparse header");
    }
    m_pFile = file;
    m_firstSector = firstSector;
    // A part of a sector at the end counts as no sector for reading but as a full one for
    // appending. A file of 1000 bytes has m_fileSectors 1 and m_nextFree 2, so new data begins
    // behind the odd bytes and not over them.
    m_fileSectors = fileSize / 512;
    m_nextFree = Ceil(fileSize, 512);
    if ((m_header.flags & kVmdkMarkers) != 0 && fileSize >= 2560 &&
        m_header.gdOffset == kVmdkGdAtEnd) {
        m_pTail = static_cast<uint8_t*>(m_pMemMgr->Malloc(1536, uint32_t{0}));
        if (m_pTail == nullptr) {
            return Report(api::kErrNoMemory, kSource, __LINE__);
        }
        // The last three whole sectors are taken as the footer marker, the footer and an end
        // sector of zeros.
        const uint64_t at = m_fileSectors * 512 - 1536;
        r = file->ReadBytes(at, m_pTail, 1536, &got, 0);
        if (r == api::kOk && got != 1536) {
            r = api::kErrRead;
        }
        if (r != api::kOk) {
            return Report(r, kSource, __LINE__);
        }
        VmdkSparseHeader footer;
        footer.Decode(m_pTail + 512);
        const bool endZero = safe_memchk(m_pTail + 1024, 0, 512);
        // A stream cut before its footer ends in grains or tables.
        if (Load32(m_pTail + 12) != kMarkerFooter || Load64(m_pTail) != 1 || !endZero ||
            footer.magicNumber != m_header.magicNumber || footer.version != m_header.version ||
            footer.flags != m_header.flags || footer.gdOffset == kVmdkGdAtEnd) {
            return Damaged(__LINE__, "stream without its footer");
        }
        // In a stream the header at the front does not know where the directory is; the footer
        // does, so it takes over as the header from here on.
        m_header = footer;
        std::memcpy(m_raw, m_pTail + 512, 512);
        // Reads and checks must stop before the footer marker, so the three tail sectors are left
        // out of the usable range.
        m_nextFree = m_fileSectors - 3;
        // Commit copies these sectors back to the file. Marker clears the bytes of the first one
        // that the checks above did not look at.
        Marker(m_pTail, 1, kMarkerFooter);
        std::memset(m_pTail + 1024, 0, 512);
    }
    // These three must be refused before any arithmetic: the first two are divisors and a zero
    // capacity would give an empty directory.
    if (m_header.grainSize == 0 || m_header.numGTEsPerGT == 0 || m_header.capacity == 0) {
        return Damaged(__LINE__, "zero grain size, table size or capacity");
    }
    // The format allows only powers of two above 8 sectors; another size
    // would read the grains at the wrong places.
    if (m_header.grainSize <= 8 || (m_header.grainSize & (m_header.grainSize - 1)) != 0) {
        return Damaged(__LINE__, "grain size not a power of two above 8 sectors");
    }
    if (m_header.grainSize > kMaxGrainSectors || m_header.numGTEsPerGT > kMaxGTEs ||
        m_header.capacity > kMaxSize) {
        return Refuse(api::kErrNotSupported, kSource, __LINE__,
                      "VMDK sparse extent: grains above 1 MiB, grain tables above 65536 "
                      "entries or a capacity above 8 TiB are not supported.");
    }
    // A compressed extent cannot be opened without a codec, even if no grain is ever read.
    // Algorithm 1 asks for zlib and 0 for the provider without compression; higher numbers are
    // refused. m_pCodec is set back to null on failure so that Close does not destroy a provider
    // that was not obtained.
    if ((m_header.flags & kVmdkCompressed) != 0) {
        api::ICompressFactory* factory = m_pDisk->GetCompressFactory();
        const uint16_t alg = m_header.compressAlgorithm;
        if (factory == nullptr || alg > 1 ||
            factory->CreateProvider(alg == 1 ? api::kCompressZlib : api::kCompressNone,
                                    &m_pCodec) != 0 ||
            m_pCodec == nullptr) {
            m_pCodec = nullptr;
            return Report(kErrCompression, kSource, __LINE__);
        }
    }
    const bool redundant = (m_header.flags & kVmdkRedundant) != 0 && m_pTail == nullptr;
    // The directories lie inside the file.
    const uint64_t limit = m_pTail != nullptr ? m_nextFree : m_fileSectors;
    // From capacity to grains to tables to directory sectors: 2097152 sectors make 16384 grains,
    // 32 tables, 128 bytes and so 1 sector. The bounds on the header fields above keep the product
    // small.
    const uint64_t gdSectors =
        Ceil(Ceil(Ceil(m_header.capacity, m_header.grainSize), m_header.numGTEsPerGT) * 4, 512);
    for (int copy = 0; copy < (redundant ? 2 : 1); ++copy) {
        const uint64_t at = copy == 0 ? m_header.gdOffset : m_header.rgdOffset;
        // Written with a subtraction after at > limit has been ruled out. The sum at + gdSectors
        // could wrap for an offset near the top of the 64-bit range and pass as small.
        if (at == 0 || at > limit || gdSectors > limit - at) {
            return Damaged(__LINE__, "grain directory outside the file");
        }
    }
    r = m_grains.Init(file, 512, m_header, redundant);
    if (r != api::kOk) {
        return Report(r, kSource, __LINE__);
    }
    r = Check();
    if (r != api::kOk) {
        return r;
    }
    if (header != nullptr) {
        *header = m_header;
    }
    return api::kOk;
}

// Every directory and table entry against the file: tables and grains
// inside it, clear of the metadata and of each other.
Result ImExtentVmdk::Check() {
    // Works in stages that build on each other: gather the metadata ranges, bound them, sort them
    // and rule out overlaps, then test the table entries against them, and finally look for grains
    // used twice. The limit leaves out the tail sectors of a stream.
    const uint64_t limit = m_pTail != nullptr ? m_nextFree : m_fileSectors;
    const uint32_t gdEntries = m_grains.GetDirectoryEntries();
    const uint32_t gtSectors = m_grains.GetTableSectors();
    const uint64_t gdSectors = Ceil(uint64_t{gdEntries} * 4, 512);
    const bool redundant = m_grains.GetRGD() != nullptr;
    // Four ranges for the header, the descriptor and the two directories, plus one per table in
    // each of the two copies. That is the most the code below can add, so n needs no check.
    const size_t room = 4 + size_t{gdEntries} * 2;
    auto* meta = static_cast<Interval*>(m_pMemMgr->Malloc(room * sizeof(Interval), uint32_t{0}));
    if (meta == nullptr) {
        return Report(api::kErrNoMemory, kSource, __LINE__);
    }
    size_t n = 0;
    meta[n++] = {0, 1};
    if (m_header.descriptorOffset != 0 && m_header.descriptorSize != 0) {
        meta[n++] = {m_header.descriptorOffset, m_header.descriptorSize};
    }
    meta[n++] = {m_header.gdOffset, gdSectors};
    if (redundant) {
        meta[n++] = {m_header.rgdOffset, gdSectors};
    }
    const char* fault = nullptr;
    for (int copy = 0; copy < (redundant ? 2 : 1) && fault == nullptr; ++copy) {
        const uint32_t* gd = copy == 0 ? m_grains.GetGD() : m_grains.GetRGD();
        for (uint32_t t = 0; t < gdEntries; ++t) {
            if (gd[t] != 0) {
                meta[n++] = {gd[t], gtSectors};
            }
        }
    }
    for (size_t i = 0; i < n && fault == nullptr; ++i) {
        // Same form as the directory test in Open, so the sum cannot wrap. The overlap test below
        // adds start and length freely because of it.
        if (meta[i].start > limit || meta[i].length > limit - meta[i].start) {
            fault = "metadata past the end of the file";
        }
    }
    // The overhead is the lowest sector a grain may have, and OpenForCommit starts appending
    // there, so it must lie within the file as well.
    if (fault == nullptr && m_header.overHead > limit) {
        fault = "overhead past the end of the file";
    }
    if (fault == nullptr) {
        // Once sorted, comparing neighbours is enough to find an overlap. Passing this loop is
        // also what makes the array fit for Meets, which needs sorted and disjoint ranges.
        SortIntervals(meta, n);
        for (size_t i = 1; i < n; ++i) {
            if (meta[i].start < meta[i - 1].start + meta[i - 1].length) {
                fault = "grain tables overlap other metadata";
                break;
            }
        }
    }
    // The grains, and with a redundant directory both copies of every
    // table: a write names a grain in the primary table first, so a cut
    // between the two leaves one copy a subset of the other, and damage
    // leaves entries in one copy that name no place a grain may be. The copy
    // whose entries are all sound is taken when the other adds nothing
    // sound to it; two sound entries that differ make the extent damaged.
    // A writable open puts the chosen copy over the other before its first
    // write.
    const bool compressed = (m_header.flags & kVmdkCompressed) != 0;
    // Entry 1 is a mark for a grain of zeros just when the header carries this flag. Without the
    // flag, 1 is an ordinary sector number and fails the checks.
    const bool zeroGrain = (m_header.flags & kVmdkZeroGrain) != 0;
    const uint32_t perTable = m_header.numGTEsPerGT;
    // The table does not tell how long a compressed grain is, so just its first sector is tested
    // here. ReadGrain checks the real length when the grain is read.
    const uint64_t span = compressed ? 1 : m_header.grainSize;
    const bool writable = (m_pFile->GetMode() & 0x200) != 0;
    uint32_t* grains = nullptr;
    size_t count = 0;
    size_t capacity = 0;
    const size_t tableBytes = size_t{perTable} * 4;
    // One block for both copies of a table, each half rounded up to whole sectors; other points to
    // the second half and is freed with table.
    auto* table = static_cast<uint8_t*>(m_pMemMgr->Malloc(size_t{gtSectors} * 512 * 2, 0u));
    uint8_t* other = table != nullptr ? table + size_t{gtSectors} * 512 : nullptr;
    Result r = table == nullptr ? api::kErrNoMemory : api::kOk;
    auto load = [&](uint32_t at, uint8_t* into) {
        std::memset(into, 0, tableBytes);
        if (at == 0) {
            return api::kOk;  // no table: every grain unallocated
        }
        size_t got = 0;
        Result lr = m_pFile->ReadBytes(uint64_t{at} * 512, into, tableBytes, &got, 0);
        return lr == api::kOk && got != tableBytes ? api::kErrRead : lr;
    };
    // Entry 0 is unallocated and 1 may be a zeroed grain; any other must begin at or after the
    // overhead, end within the limit and touch no metadata. With a limit of 1024 and 128-sector
    // grains, 896 is the last entry that can pass. e <= limit is tested before the subtraction,
    // which would otherwise wrap.
    auto fits = [&](uint32_t e) {
        return e == 0 || (zeroGrain && e == 1) ||
               (e >= m_header.overHead && e <= limit && span <= limit - e &&
                !Meets(meta, n, e, span));
    };
    auto sound = [&](const uint8_t* t) {
        for (uint32_t j = 0; j < perTable; ++j) {
            if (!fits(Load32(t + size_t{j} * 4))) {
                return false;
            }
        }
        return true;
    };
    // Whether every entry of `other` that names a place grains may be is
    // that of `full`, or empty.
    auto within = [&](const uint8_t* other, const uint8_t* full) {
        for (uint32_t j = 0; j < perTable; ++j) {
            const uint32_t e = Load32(other + size_t{j} * 4);
            if (e != 0 && fits(e) && e != Load32(full + size_t{j} * 4)) {
                return false;
            }
        }
        return true;
    };
    const uint32_t* rgd = m_grains.GetRGD();
    uint8_t* repairs = nullptr;  // per table: 1 the primary copy holds, 2 the redundant one
    for (uint32_t t = 0; r == api::kOk && fault == nullptr && t < gdEntries; ++t) {
        const uint32_t at = m_grains.GetGT(t);
        const uint32_t rat = redundant ? rgd[t] : 0;
        // No table in either copy leaves nothing to check. If just one of them is there, the other
        // is loaded as zeros, and the comparison below treats it as a table with no grains.
        if (at == 0 && rat == 0) {
            continue;
        }
        r = load(at, table);
        if (r == api::kOk && redundant) {
            r = load(rat, other);
        }
        if (r != api::kOk) {
            break;
        }
        const uint8_t* chosen = table;
        if (!redundant) {
            if (!sound(table)) {
                fault = "grain outside the data area or inside metadata";
            }
        } else if (std::memcmp(table, other, tableBytes) != 0) {
            // A copy is taken when its own entries are sound and the other adds nothing sound to
            // it. If the primary copy holds 512 and 640 where the redundant one holds 512 and 0,
            // the primary is chosen. With the values swapped the redundant one is. If one says 640
            // and the other 768 for the same grain, neither qualifies and the extent is damaged.
            const bool primary = sound(table) && within(other, table);
            const bool second = !primary && sound(other) && within(table, other);
            if (!primary && !second) {
                fault = "a grain table and its redundant copy disagree";
                break;
            }
            chosen = primary ? table : other;
            // Allocated at the first difference, so a null repairs later means that the copies
            // agree everywhere and the repair loop is skipped.
            if (repairs == nullptr) {
                repairs = static_cast<uint8_t*>(m_pMemMgr->Malloc(gdEntries, api::kMallocZero));
                if (repairs == nullptr) {
                    r = api::kErrNoMemory;
                    break;
                }
            }
            repairs[t] = primary ? 1 : 2;
        } else if (!sound(table)) {
            fault = "grain outside the data area or inside metadata";
        }
        // Collects the places of the allocated grains from the chosen copy alone. Taking both
        // copies would make each grain appear twice and look like a duplicate.
        for (uint32_t j = 0; r == api::kOk && fault == nullptr && j < perTable; ++j) {
            const uint32_t e = Load32(chosen + size_t{j} * 4);
            if (e == 0 || (zeroGrain && e == 1)) {
                continue;
            }
            if (count == capacity) {
                // Doubling keeps the total copying proportional to the number of grains, which is
                // not known in advance: 4096 entries, then 8192, then 16384.
                const size_t grown = capacity == 0 ? 4096 : capacity * 2;
                auto* bigger = static_cast<uint32_t*>(m_pMemMgr->Malloc(grown * 4, uint32_t{0}));
                if (bigger == nullptr) {
                    r = api::kErrNoMemory;
                    break;
                }
                if (grains != nullptr) {
                    std::memcpy(bigger, grains, count * 4);
                }
                m_pMemMgr->Free(grains);
                grains = bigger;
                capacity = grown;
            }
            grains[count++] = e;
        }
    }
    if (r == api::kOk && fault == nullptr && count > 1) {
        // After sorting, two grains overlap exactly when some neighbours are closer than one
        // grain. With 128-sector grains, 512 and 640 are fine, while 512 and 576 are not. The sum
        // is done in 64 bits, since an entry close to 2^32 plus the span would wrap in 32.
        SortEntries(grains, count);
        for (size_t i = 1; i < count; ++i) {
            if (uint64_t{grains[i]} < uint64_t{grains[i - 1]} + span) {
                fault = "two entries name one grain";
                break;
            }
        }
    }
    // Reads take the sound copies at once; a writable open mends the other
    // copies before its first write, so that opening writes nothing.
    for (uint32_t t = 0; repairs != nullptr && r == api::kOk && fault == nullptr && t < gdEntries;
         ++t) {
        if (repairs[t] == 0) {
            continue;
        }
        // Both places are looked up before SetGDE below changes the primary directory entry. Read
        // afterwards, the target of a repair of the primary copy would equal its source and the
        // repair would be skipped.
        const uint32_t from = repairs[t] == 1 ? m_grains.GetGT(t) : rgd[t];
        const uint32_t to = repairs[t] == 1 ? rgd[t] : m_grains.GetGT(t);
        // The redundant table is the good one, so the primary directory entry is pointed at it.
        // Reads go through the primary directory and so find the chosen copy from now on, even in
        // an extent opened for reading.
        if (repairs[t] == 2) {
            m_grains.SetGDE(t, from);
        }
        // An extent that cannot be written gets no repair list, and a directory entry of zero
        // offers no table to write to.
        if (!writable || to == 0 || to == from) {
            continue;
        }
        if (m_pMends == nullptr) {
            m_pMends = static_cast<TableMend*>(
                m_pMemMgr->Malloc(size_t{gdEntries} * sizeof(TableMend), uint32_t{0}));
            if (m_pMends == nullptr) {
                r = api::kErrNoMemory;
                break;
            }
        }
        // At most one repair is queued per table, so the room for gdEntries items is enough. The
        // last field remembers that the primary copy is the target and its directory entry must be
        // put back later.
        m_pMends[m_mends++] = {t, from, to, repairs[t] == 2};
    }
    m_grains.Forget();
    m_pMemMgr->Free(repairs);
    m_pMemMgr->Free(grains);
    m_pMemMgr->Free(table);
    m_pMemMgr->Free(meta);
    if (r != api::kOk) {
        return Report(r, kSource, __LINE__);
    }
    return fault != nullptr ? Damaged(__LINE__, fault) : api::kOk;
}

// Copies each chosen table over its other copy, working from the end of the list. An item leaves
// the list after its copy is written and flushed, so a failure keeps it and the rest, and the next
// write tries again. WriteBytes calls this before it changes anything, since WriteRun updates both
// copies in part and relies on their agreeing elsewhere.
Result ImExtentVmdk::MendTables() {
    const size_t bytes = size_t{m_header.numGTEsPerGT} * 4;
    auto* table = static_cast<uint8_t*>(m_pMemMgr->Malloc(bytes, uint32_t{0}));
    if (table == nullptr) {
        return Report(api::kErrNoMemory, kSource, __LINE__);
    }
    Result r = api::kOk;
    while (r == api::kOk && m_mends > 0) {
        const TableMend& m = m_pMends[m_mends - 1];
        size_t got = 0;
        r = m_pFile->ReadBytes(uint64_t{m.from} * 512, table, bytes, &got, 0);
        if (r == api::kOk && got != bytes) {
            r = api::kErrRead;
        }
        if (r == api::kOk) {
            r = m_pFile->WriteBytes(uint64_t{m.to} * 512, table, bytes, nullptr, 0);
        }
        if (r == api::kOk) {
            r = m_pFile->Flush(0);
        }
        if (r == api::kOk) {
            // Check had pointed the primary entry at the redundant table. With the primary table
            // rewritten, the entry returns to it, and the two directories name separate tables
            // again.
            if (m.primary) {
                m_grains.SetGDE(m.table, m.to);  // the primary copy is whole again
            }
            --m_mends;
        }
    }
    m_grains.Forget();
    m_pMemMgr->Free(table);
    return r == api::kOk ? r : Report(r, kSource, __LINE__);
}

// Releases the extent and deletes the object, so the pointer must not be used afterwards, whatever
// the result. With closeFile false the file stays open and belongs to the caller. A failure to
// close the file is returned, but the memory is released all the same.
Result ImExtentVmdk::Close(bool closeFile) {
    Result r = api::kOk;
    if (closeFile && m_pFile != nullptr) {
        r = m_pFile->Close();
        if (r != api::kOk) {
            Report(r, kSource, __LINE__);
        }
    }
    m_pFile = nullptr;
    if (m_pCodec != nullptr) {
        m_pCodec->Destroy();
    }
    m_pMemMgr->Free(m_pTail);
    m_pMemMgr->Free(m_pPassGD);
    m_pMemMgr->Free(m_pPassGT);
    m_pMemMgr->Free(m_pPending);
    m_pMemMgr->Free(m_pMends);
    delete this;
    return r;
}

// In sectors, rounded up to whole tables, so it can exceed the capacity in the header. A header
// capacity of 100000 sectors with 128-sector grains and 512 entries per table needs 782 grains and
// 2 tables, and the result is 131072. ReadBytes and WriteBytes use it as their bound.
uint64_t ImExtentVmdk::GetCapacity() {
    return m_header.grainSize * m_header.numGTEsPerGT * m_grains.GetDirectoryEntries();
}

// The fallback of 128 sectors serves an extent whose header has not been read, so that callers do
// not divide by zero.
uint32_t ImExtentVmdk::GetBlockSize() {
    return m_header.grainSize != 0 ? static_cast<uint32_t>(m_header.grainSize) : 128;
}

// Without markers grains can be written in any order. With markers and a footer, writing is
// possible just between OpenForCommit and Commit; with markers and no footer, just for an extent
// marked as fresh after its creation.
bool ImExtentVmdk::IsWritable() const {
    if ((m_header.flags & kVmdkMarkers) == 0) {
        return true;
    }
    return m_pTail != nullptr ? m_inPass : m_fresh;
}

// Gives the current place of a grain: 0 for unallocated, 1 possibly for zeroed, else a sector of
// the file. The pending list must be asked first, because its entries are not in the tables on the
// file yet; a grain overlooked there would be allocated a second time or read from the parent.
Result ImExtentVmdk::Entry(uint64_t grain, uint32_t* entry) {
    for (uint32_t i = m_pending; i-- > 0;) {
        if (m_pPending[i].grain == grain) {
            *entry = m_pPending[i].entry;
            return api::kOk;
        }
    }
    const uint32_t perTable = m_header.numGTEsPerGT;
    // In a pass, tables before m_passTable are on the file already, the current one is in memory
    // and later ones are empty. With m_passTable 2 and 512 entries per table, grain 1000 is looked
    // up on the file, 1024 to 1535 in m_pPassGT, and 1536 and up give 0.
    if (m_inPass && grain / perTable >= m_passTable) {
        *entry = grain / perTable == m_passTable ? m_pPassGT[grain % perTable] : 0;
        return api::kOk;
    }
    Result r = m_grains.ReadEx(grain, entry, nullptr, nullptr);
    return r == api::kOk ? r : Report(r, kSource, __LINE__);
}

// Unpacks one compressed grain into the grain buffer of the disk, where it stays until the next
// grain operation of any extent. The grain is stored as its first sector number in 8 bytes, its
// packed length in 4 and then the packed data.
Result ImExtentVmdk::ReadGrain(uint64_t grain, uint32_t entry) {
    uint8_t* out = m_pDisk->GetGrainBuffer();
    uint8_t* packed = m_pDisk->GetCompressBuffer();
    const uint64_t bytes = GetGrainBytes();
    if (out == nullptr || packed == nullptr || m_pCodec == nullptr) {
        return Report(api::kErrInvalid, kSource, __LINE__);
    }
    if (entry >= m_nextFree) {
        return Damaged(__LINE__, "compressed grain past the end of the stream");
    }
    // The packed length is known after the read alone, so the largest possible grain is fetched,
    // cut at the end of the used range. For a grain of 64 KiB that is 131084 bytes, which the
    // compress buffer of twice the grain plus 512 can hold.
    uint64_t n = 2 * bytes + 12;
    if (n > (m_nextFree - entry) * 512) {
        n = (m_nextFree - entry) * 512;
    }
    size_t got = 0;
    Result r = m_pFile->ReadBytes(uint64_t{entry} * 512, packed, static_cast<size_t>(n), &got, 0);
    if (r == api::kOk && got != n) {
        r = api::kErrRead;
    }
    if (r != api::kOk) {
        return Report(r, kSource, __LINE__);
    }
    const uint64_t lba = Load64(packed);
    const uint32_t count = Load32(packed + 8);
    // The length must lie within what was read, and the stored sector number must be that of the
    // grain asked for: with 128-sector grains, grain 5 must say 640. A wrong table entry that
    // points to another intact grain is caught by the second test.
    if (count > 2 * bytes || uint64_t{count} + 12 > n || lba != grain * m_header.grainSize) {
        return Damaged(__LINE__, "compressed grain header");
    }
    size_t produced = 0;
    if (m_pCodec->Decompress(packed + 12, count, out, static_cast<size_t>(bytes), &produced) != 0 ||
        produced > bytes) {
        return Report(kErrCompression, kSource, __LINE__);
    }
    // Packed data may unpack to less than a grain. The buffer still holds an earlier grain, so the
    // remainder has to be cleared.
    std::memset(out + produced, 0, static_cast<size_t>(bytes - produced));
    return api::kOk;
}

// Serves the range grain by grain: from the file, from an unpacked copy, from the parent or as
// zeros. done counts the bytes that were delivered, also when the call fails part way.
Result ImExtentVmdk::ReadBytes(uint64_t offset, void* buffer, size_t length, size_t& done,
                               uint32_t flags) {
    done = 0;
    // A prefetch may come without a buffer. Its table entries are then looked up and the bytes
    // counted as done, but no grain data is read.
    const bool noBuffer = (flags & api::kRwPrefetch) != 0 && buffer == nullptr;
    if ((buffer == nullptr && !noBuffer) || m_pFile == nullptr) {
        return Report(api::kErrInvalid, kSource, __LINE__);
    }
    const uint64_t capacity = GetCapacity() * 512;
    if (offset > capacity || length > capacity - offset) {
        return Report(api::kErrInvalid, kSource, __LINE__);
    }
    auto* out = static_cast<uint8_t*>(buffer);
    const uint64_t bytes = GetGrainBytes();
    const bool compressed = (m_header.flags & kVmdkCompressed) != 0;
    bool parentTaken = false;
    ImageDisk* parent = nullptr;
    while (done < length) {
        const uint64_t at = offset + done;
        const uint64_t grain = at / bytes;
        const uint64_t in = at % bytes;
        // Each round ends at a grain boundary at the latest. With 64 KiB grains, a read of 2000
        // bytes at offset 65000 is split into 536 bytes of grain 0 and 1464 bytes of grain 1.
        const size_t piece =
            static_cast<size_t>(length - done < bytes - in ? length - done : bytes - in);
        uint32_t entry = 0;
        Result r = Entry(grain, &entry);
        if (r != api::kOk) {
            return r;
        }
        // Unallocated and zeroed grains both have no data here, but they differ below: an
        // unallocated one shows the parent, while a zeroed one hides it.
        const bool zero = entry == 0 || ((m_header.flags & kVmdkZeroGrain) != 0 && entry == 1);
        if (noBuffer) {
            done += piece;
            continue;
        }
        if (!zero && !compressed) {
            size_t got = 0;
            r = m_pFile->ReadBytes(uint64_t{entry} * 512 + in, out + done, piece, &got, 0);
            if (r == api::kOk && got != piece) {
                r = api::kErrRead;
            }
            if (r != api::kOk) {
                done += got;
                return Report(r, kSource, __LINE__);
            }
        } else if (!zero) {
            r = ReadGrain(grain, entry);
            if (r != api::kOk) {
                return r;
            }
            std::memcpy(out + done, m_pDisk->GetGrainBuffer() + in, piece);
        } else {
            // The parent is asked for when the first unallocated grain turns up, and once per
            // call. A read that stays within allocated grains does not need the parent at all.
            if (!parentTaken && entry == 0) {
                r = m_pDisk->GetUsableParent(&parent);
                if (r != api::kOk) {
                    return Report(r, kSource, __LINE__);
                }
                parentTaken = true;
            }
            std::memset(out + done, 0, piece);
            if (parent != nullptr && entry == 0) {
                ImageInfo info;
                parent->GetInfo(&info);
                // Turns the offset within the extent into one on the whole disk, which is how the
                // parent is addressed. For an extent that begins at sector 8304640, byte 0 is byte
                // 8304640 * 512 of the parent.
                const uint64_t pos = m_firstSector * 512 + at;
                const uint64_t end = info.size * 512;
                // A parent may be smaller than this disk. The bytes past its end keep the zeros
                // set above, and a read that would start there is not made.
                if (pos < end) {
                    const size_t n = static_cast<size_t>(end - pos < piece ? end - pos : piece);
                    size_t got = 0;
                    r = parent->ReadBytes(pos, out + done, n, got, flags);
                    if (r != api::kOk) {
                        if (m_pLog != nullptr) {
                            m_pLog->RootError(static_cast<int32_t>(r), api::kErrSrcEngine,
                                              "parent_disk->ReadBytes failed", kSource, __LINE__);
                            m_pLog->AddRootErrorParam("imagemgm", "ParentDiskReadBytes", "");
                        }
                        return r;
                    }
                }
            }
        }
        done += piece;
    }
    return api::kOk;
}

// Prepares the full content of a grain in the grain buffer before part of it is written. A new
// grain hides the parent for its whole length, so the bytes around the written part must be copied
// up first or they would turn into zeros.
Result ImExtentVmdk::FillFromParent(uint64_t grain) {
    uint8_t* buffer = m_pDisk->GetGrainBuffer();
    const uint64_t bytes = GetGrainBytes();
    if (buffer == nullptr) {
        return Report(api::kErrInvalid, kSource, __LINE__);
    }
    std::memset(buffer, 0, static_cast<size_t>(bytes));
    uint32_t entry = 0;
    Result r = Entry(grain, &entry);
    if (r != api::kOk || entry != 0) {
        return r;  // a zeroed grain stays zeros
    }
    ImageDisk* parent = nullptr;
    r = m_pDisk->GetUsableParent(&parent);
    if (r != api::kOk || parent == nullptr) {
        return r;
    }
    ImageInfo info;
    parent->GetInfo(&info);
    const uint64_t pos = m_firstSector * 512 + grain * bytes;
    const uint64_t end = info.size * 512;
    if (pos >= end) {
        return api::kOk;
    }
    const size_t n = static_cast<size_t>(end - pos < bytes ? end - pos : bytes);
    size_t got = 0;
    r = parent->ReadBytes(pos, buffer, n, got, 0);
    if (r != api::kOk) {
        if (m_pLog != nullptr) {
            m_pLog->RootError(static_cast<int32_t>(r), api::kErrSrcEngine,
                              "parent_disk->ReadBytes failed", kSource, __LINE__);
            m_pLog->AddRootErrorParam("imagemgm", "ParentDiskReadBytes", "");
        }
        return r;
    }
    return api::kOk;
}

// Bit 0x2 of mask lets the grain data be written and bit 0x1 the table entries that name new
// grains; space is reserved and done advances with either. Range and writability are checked
// before the first change, and queued table repairs come before any data.
Result ImExtentVmdk::WriteBytes(uint64_t offset, const void* buffer, size_t length, uint32_t mask,
                                size_t& done, uint32_t flags) {
    done = 0;
    if (buffer == nullptr || m_pFile == nullptr) {
        return Report(api::kErrInvalid, kSource, __LINE__);
    }
    const uint64_t capacity = GetCapacity() * 512;
    if (offset > capacity || length > capacity - offset) {
        return Report(api::kErrInvalid, kSource, __LINE__);
    }
    if (!IsWritable()) {
        return Report(api::kErrReadOnly, kSource, __LINE__);
    }
    if (m_mends > 0) {
        const Result mended = MendTables();
        if (mended != api::kOk) {
            return mended;
        }
    }
    const auto* data = static_cast<const uint8_t*>(buffer);
    // Compressed grains are appended whole, with or without markers.
    Result r = (m_header.flags & (kVmdkMarkers | kVmdkCompressed)) != 0
                   ? SimpleWriteBytes(offset, length, data, mask, done, flags)
                   : FastWriteBytes(offset, length, data, mask, done, flags);
    return r == api::kOk ? r : Report(r, kSource, __LINE__);
}

// Hosted sparse: runs of allocated grains are written in place, runs of new
// ones at the end of the file; the data is flushed before the table
// entries that name it, and those before the call returns.
Result ImExtentVmdk::FastWriteBytes(uint64_t offset, size_t length, const uint8_t* data,
                                    uint32_t mask, size_t& done, uint32_t) {
    const uint64_t bytes = GetGrainBytes();
    const uint64_t gs = m_header.grainSize;
    // The list is allocated at the first write and keeps entries across calls: they reach the
    // tables when it fills up or at Commit, and Entry serves them until then.
    if (m_pPending == nullptr) {
        m_pPending =
            static_cast<Pending*>(m_pMemMgr->Malloc(sizeof(Pending) * kPendingMax, uint32_t{0}));
        if (m_pPending == nullptr) {
            return Report(api::kErrNoMemory, kSource, __LINE__);
        }
    }
    while (done < length) {
        const uint64_t at = offset + done;
        const uint64_t grain = at / bytes;
        const uint64_t in = at % bytes;
        uint32_t entry = 0;
        Result r = Entry(grain, &entry);
        if (r != api::kOk) {
            return r;
        }
        const bool zeroed = (m_header.flags & kVmdkZeroGrain) != 0 && entry == 1;
        if (entry != 0 && !zeroed) {
            // In place, over physically consecutive grains.
            uint64_t end = (grain + 1) * bytes;
            uint32_t last = entry;
            // Extends the write while the next grain follows directly on the file. With 128-sector
            // grains, entries 512, 640 and 768 are written in one call, and an entry of 1024 after
            // them starts another round. Unallocated and zeroed neighbours end the run too.
            while (end < offset + length) {
                uint32_t next = 0;
                r = Entry(end / bytes, &next);
                if (r != api::kOk) {
                    return r;
                }
                if (next != last + gs) {
                    break;
                }
                last = next;
                end += bytes;
            }
            const size_t n =
                static_cast<size_t>((end < offset + length ? end : offset + length) - at);
            if ((mask & 0x2) != 0) {
                r = m_pFile->WriteBytes(uint64_t{entry} * 512 + in, data + done, n, nullptr, 0);
                if (r != api::kOk) {
                    return Report(r, kSource, __LINE__);
                }
            }
            done += n;
            continue;
        }
        // New grains at the end of the file.
        const uint64_t start = m_nextFree;
        uint64_t k = 1;
        size_t n = 0;
        const uint8_t* source = data + done;
        // Whole new grains need nothing from the parent, so they are written straight from the
        // caller's buffer, several at once. A grain covered in part goes through the grain buffer
        // on its own.
        if (in == 0 && length - done >= bytes) {
            while (at + (k + 1) * bytes <= offset + length) {
                uint32_t next = 0;
                r = Entry(grain + k, &next);
                if (r != api::kOk) {
                    return r;
                }
                // Also stops at a zeroed grain, whose entry is 1. The next round takes it as the
                // first grain of a new run, so it still gets its space.
                if (next != 0) {
                    break;
                }
                ++k;
            }
            n = static_cast<size_t>(k * bytes);
        } else {
            // A write of 4096 bytes at offset 70000 with 64 KiB grains falls into grain 1 at byte
            // 4464. The buffer is filled with the old content, the 4096 bytes are laid over it,
            // and all 64 KiB go to the file, while n counts just the 4096 bytes of the caller.
            r = FillFromParent(grain);
            if (r != api::kOk) {
                return r;
            }
            n = static_cast<size_t>(length - done < bytes - in ? length - done : bytes - in);
            std::memcpy(m_pDisk->GetGrainBuffer() + in, data + done, n);
            source = m_pDisk->GetGrainBuffer();
        }
        // Table entries have 32 bits, so a grain must end below sector 2^32. Testing before the
        // write keeps the cast to uint32_t below from losing bits.
        if (start + k * gs > 0xFFFFFFFFu) {
            return Report(api::kErrNoRoom, kSource, __LINE__);
        }
        if ((mask & 0x2) != 0) {
            r = m_pFile->WriteBytes(start * 512, source, static_cast<size_t>(k * bytes), nullptr,
                                    0);
            if (r != api::kOk) {
                return Report(r, kSource, __LINE__);
            }
        }
        // The space is taken even though no table names it yet, so the next new grain cannot land
        // on this one.
        m_nextFree = start + k * gs;
        if ((mask & 0x1) != 0) {
            for (uint64_t i = 0; i < k; ++i) {
                // A run may be longer than the room left in the list. It is then committed in the
                // middle of the run, which is in order because the data of the whole run has been
                // written already.
                if (m_pending == kPendingMax) {
                    r = CommitPending();
                    if (r != api::kOk) {
                        return r;
                    }
                }
                m_pPending[m_pending++] = {grain + i, static_cast<uint32_t>(start + i * gs)};
            }
        }
        done += n;
    }
    return api::kOk;
}

Result ImExtentVmdk::CommitPending() {
    if (m_pending == 0) {
        return api::kOk;
    }
    // The grains are durable before any entry names them.
    Result r = m_pFile->Flush(0);
    const uint32_t gs = static_cast<uint32_t>(m_header.grainSize);
    for (uint32_t i = 0; r == api::kOk && i < m_pending;) {
        uint32_t k = 1;
        // Joins entries that are consecutive both as grains and on the file. With 128-sector
        // grains, (10, 512), (11, 640) and (12, 1024) become one run of two entries and one of a
        // single entry, which saves a small write per grain.
        while (i + k < m_pending && m_pPending[i + k].grain == m_pPending[i].grain + k &&
               m_pPending[i + k].entry == m_pPending[i].entry + k * gs) {
            ++k;
        }
        r = m_grains.WriteRun(m_pPending[i].grain, k, m_pPending[i].entry, gs);
        i += k;
    }
    m_pending = 0;
    if (r == api::kOk) {
        r = m_pFile->Flush(0);
    }
    return r == api::kOk ? r : Report(r, kSource, __LINE__);
}

// Ends the current table of a pass: a marker sector and the table are appended and the in-memory
// table is cleared for the next. The directory entry names the sector after the marker. With
// m_nextFree at 1000 and 4 sectors per table, the marker is at 1000, the table at 1001 to 1004 and
// the next free sector is 1005. The directory itself stays in memory until Commit.
Result ImExtentVmdk::AllocateGT() {
    const uint32_t gtSectors = m_grains.GetTableSectors();
    const size_t bytes = (size_t{gtSectors} + 1) * 512;
    auto* buffer = static_cast<uint8_t*>(m_pMemMgr->Malloc(bytes, api::kMallocZero));
    if (buffer == nullptr || m_pPassGT == nullptr) {
        m_pMemMgr->Free(buffer);
        return Report(api::kErrNoMemory, kSource, __LINE__);
    }
    Marker(buffer, gtSectors, kMarkerGT);
    for (uint32_t j = 0; j < m_header.numGTEsPerGT; ++j) {
        Store32(buffer + 512 + size_t{j} * 4, m_pPassGT[j]);
    }
    const uint64_t at = m_nextFree;
    Result r = m_pFile->WriteBytes(at * 512, buffer, bytes, nullptr, 0);
    m_pMemMgr->Free(buffer);
    if (r != api::kOk) {
        return Report(r, kSource, __LINE__);
    }
    m_grains.SetGDE(m_passTable, static_cast<uint32_t>(at + 1));
    m_nextFree = at + 1 + gtSectors;
    std::memset(m_pPassGT, 0, size_t{m_header.numGTEsPerGT} * 4);
    m_passDirty = false;
    return api::kOk;
}

// Grains with markers: each grain is compressed on its own and appended.
// Inside a stream's pass the tables follow the grains front to back; a
// grain that holds data is only ever replaced whole.
Result ImExtentVmdk::SimpleWriteBytes(uint64_t offset, size_t length, const uint8_t* data,
                                      uint32_t mask, size_t& done, uint32_t) {
    const uint64_t bytes = GetGrainBytes();
    const bool compressed = (m_header.flags & kVmdkCompressed) != 0;
    const uint32_t perTable = m_header.numGTEsPerGT;
    uint8_t* grainBuffer = m_pDisk->GetGrainBuffer();
    uint8_t* packed = m_pDisk->GetCompressBuffer();
    if (bytes == 0 || grainBuffer == nullptr ||
        (compressed && (packed == nullptr || m_pCodec == nullptr))) {
        return Report(api::kErrInvalid, kSource, __LINE__);
    }
    while (done < length) {
        const uint64_t at = offset + done;
        const uint64_t grain = at / bytes;
        const uint64_t in = at % bytes;
        const size_t piece =
            static_cast<size_t>(length - done < bytes - in ? length - done : bytes - in);
        const uint32_t t = static_cast<uint32_t>(grain / perTable);
        Result r = api::kOk;
        if (m_inPass) {
            // Earlier tables have been appended to the stream and are not rewritten, so a grain
            // that belongs to one of them can no longer be recorded.
            if (t < m_passTable) {
                if (m_pLog != nullptr) {
                    m_pLog->Error(static_cast<int32_t>(api::kErrNotSupported), kSource, __LINE__,
                                  "A stream is written front to back.");
                }
                return api::kErrNotSupported;
            }
            // The pass moves on to a later table. The finished one is written just if it holds
            // grains; tables that are skipped keep a directory entry of 0 and read as unallocated.
            if (t > m_passTable) {
                if (m_passDirty) {
                    r = AllocateGT();
                    if (r != api::kOk) {
                        return r;
                    }
                }
                m_passTable = t;
            }
        }
        uint32_t entry = 0;
        r = Entry(grain, &entry);
        if (r != api::kOk) {
            return r;
        }
        const uint8_t* whole = data + done;
        if (piece != bytes) {
            if (entry != 0 && compressed) {
                // Its other bytes are in its current copy: the grain is
                // read back whole and appended anew.
                r = ReadGrain(grain, entry);
                if (r != api::kOk) {
                    return r;
                }
                std::memcpy(grainBuffer + in, data + done, piece);
                whole = grainBuffer;
            } else if (entry != 0) {
                r = m_pFile->WriteBytes(uint64_t{entry} * 512 + in, data + done, piece, nullptr, 0);
                if (r != api::kOk) {
                    return Report(r, kSource, __LINE__);
                }
                done += piece;
                continue;
            } else {
                r = FillFromParent(grain);
                if (r != api::kOk) {
                    return r;
                }
                std::memcpy(grainBuffer + in, data + done, piece);
                whole = grainBuffer;
            }
        } else if (entry != 0 && !compressed) {
            r = m_pFile->WriteBytes(uint64_t{entry} * 512, whole, piece, nullptr, 0);
            if (r != api::kOk) {
                return Report(r, kSource, __LINE__);
            }
            done += piece;
            continue;
        }
        // Everything that gets here is appended, including a compressed grain that exists already,
        // as its new packed size may differ. The table entry then names the new copy, and the
        // sectors of the old one stay in the file unused.
        const uint64_t start = m_nextFree;
        uint64_t sectors = m_header.grainSize;
        const uint8_t* out = whole;
        size_t outBytes = static_cast<size_t>(bytes);
        if (compressed) {
            size_t produced = 0;
            // The compress buffer has room for two grains plus 512 bytes, and 12 of those go to
            // the grain header, which leaves 500. A result above two grains is refused because
            // ReadGrain would reject such a length.
            const size_t room = static_cast<size_t>(2 * bytes + 500);
            if (m_pCodec->Compress(whole, static_cast<size_t>(bytes), packed + 12, room,
                                   &produced) != 0 ||
                produced > 2 * bytes) {
                return Report(kErrCompression, kSource, __LINE__);
            }
            Store64(packed, grain * m_header.grainSize);
            Store32(packed + 8, static_cast<uint32_t>(produced));
            // Grains begin at sector boundaries. A packed length of 5000 with the 12-byte header
            // gives 5012 bytes, so 10 sectors; the last 108 bytes are cleared so that nothing of
            // an earlier grain in the buffer gets into the file.
            sectors = Ceil(produced + 12, 512);
            std::memset(packed + 12 + produced, 0,
                        static_cast<size_t>(sectors * 512 - produced - 12));
            out = packed;
            outBytes = static_cast<size_t>(sectors * 512);
        }
        if (start + sectors > 0xFFFFFFFFu) {
            return Report(api::kErrNoRoom, kSource, __LINE__);
        }
        if ((mask & 0x2) != 0) {
            r = m_pFile->WriteBytes(start * 512, out, outBytes, nullptr, 0);
            // Outside a pass the entry goes to the file right below, so the data has to be durable
            // first. Inside a pass nothing on the file names the grain before Commit, and one
            // flush there covers them all.
            if (r == api::kOk && !m_inPass) {
                r = m_pFile->Flush(0);
            }
            if (r != api::kOk) {
                return Report(r, kSource, __LINE__);
            }
        }
        m_nextFree = start + sectors;
        if ((mask & 0x1) != 0) {
            // In a pass the entry waits in memory until AllocateGT writes the table. Otherwise it
            // goes to the tables and is flushed at once, so a stop at any point leaves either the
            // old grain or the new one named.
            if (m_inPass) {
                m_pPassGT[grain % perTable] = static_cast<uint32_t>(start);
                m_passDirty = true;
            } else {
                r = m_grains.WriteRun(grain, 1, static_cast<uint32_t>(start), 0);
                if (r == api::kOk) {
                    r = m_pFile->Flush(0);
                }
                if (r != api::kOk) {
                    return Report(r, kSource, __LINE__);
                }
            }
        }
        done += piece;
    }
    return api::kOk;
}

// Begins the single front-to-back pass of an empty stream. Extents without a footer need no pass
// and return kOk, as does a pass that is already running.
Result ImExtentVmdk::OpenForCommit() {
    if (m_pTail == nullptr || m_inPass) {
        return api::kOk;
    }
    if (m_pFile == nullptr || m_header.grainSize == 0 || (m_header.flags & kVmdkRedundant) != 0) {
        return Report(api::kErrInvalid, kSource, __LINE__);
    }
    const uint32_t* gd = m_grains.GetGD();
    for (uint32_t t = 0; t < m_grains.GetDirectoryEntries(); ++t) {
        if (gd[t] != 0) {
            // Appending from the overhead would write over its grains.
            if (m_pLog != nullptr) {
                m_pLog->Error(static_cast<int32_t>(api::kErrNotSupported), kSource, __LINE__,
                              "The stream already holds grains.");
            }
            return api::kErrNotSupported;
        }
    }
    m_pMemMgr->Free(m_pPassGT);
    m_pPassGT = static_cast<uint32_t*>(
        m_pMemMgr->Malloc(size_t{m_header.numGTEsPerGT} * 4, api::kMallocZero));
    if (m_pPassGT == nullptr) {
        return Report(api::kErrNoMemory, kSource, __LINE__);
    }
    // With no table in the directory, what lies after the overhead is just the empty directory and
    // the old tail, and the pass writes over them. Commit puts both back behind the new grains.
    m_nextFree = m_header.overHead;
    m_passTable = 0;
    m_passDirty = false;
    m_inPass = true;
    return api::kOk;
}

// Writes the pending entries of any extent and, for a stream in its pass, the last table, the
// directory and the footer. Until the footer is on the file, a reader has no way to find the
// grains.
Result ImExtentVmdk::Commit() {
    Result r = CommitPending();
    if (r != api::kOk || m_pTail == nullptr || !m_inPass) {
        return r;
    }
    if (m_passDirty) {
        r = AllocateGT();
        if (r != api::kOk) {
            return r;
        }
    }
    const uint32_t entries = m_grains.GetDirectoryEntries();
    const uint64_t gdSectors = Ceil(uint64_t{entries} * 4, 512);
    // A marker sector, the directory and the three tail sectors are built in one buffer and
    // written together. A directory of 32 entries takes 1 sector, so 5 sectors in all.
    const size_t bytes = static_cast<size_t>((1 + gdSectors + 3) * 512);
    auto* buffer = static_cast<uint8_t*>(m_pMemMgr->Malloc(bytes, api::kMallocZero));
    if (buffer == nullptr) {
        return Report(api::kErrNoMemory, kSource, __LINE__);
    }
    const uint64_t at = m_nextFree;
    Marker(buffer, gdSectors, kMarkerGD);
    const uint32_t* gd = m_grains.GetGD();
    for (uint32_t t = 0; t < entries; ++t) {
        Store32(buffer + 512 + size_t{t} * 4, gd[t]);
    }
    uint8_t* tail = buffer + (1 + gdSectors) * 512;
    VmdkSparseHeader footer = m_header;
    // The directory starts after its marker. With m_nextFree at 1000 and one directory sector,
    // gdOffset is 1001, the footer marker is at 1002, the footer at 1003 and the end sector at
    // 1004.
    footer.gdOffset = at + 1;
    // Brings the footer marker and the end sector from the tail kept by Open; the new footer is
    // then encoded over the middle sector.
    std::memcpy(tail, m_pTail, 1536);
    footer.Encode(tail + 512);
    // Grains and tables are on the file before the directory names them.
    r = m_pFile->Flush(0);
    if (r == api::kOk) {
        r = m_pFile->WriteBytes(at * 512, buffer, bytes, nullptr, 0);
    }
    if (r == api::kOk) {
        r = m_pFile->Flush(0);
    }
    // The fields in memory follow after the final flush has succeeded, so on a failure the header
    // still describes the earlier footer.
    if (r == api::kOk) {
        std::memcpy(m_pTail, tail, 1536);
        std::memcpy(m_raw, tail + 512, 512);
        m_header = footer;
        m_grains.SetGD(footer.gdOffset, 0);
        m_nextFree = at + 1 + gdSectors;
        m_fileSectors = m_nextFree + 3;
    }
    m_pMemMgr->Free(buffer);
    m_pMemMgr->Free(m_pPassGT);
    m_pPassGT = nullptr;
    // The pass is over whether or not the writes succeeded. A stream with a footer refuses writes
    // from here on, and a new OpenForCommit is turned down once the directory holds tables.
    m_inPass = false;
    m_grains.Forget();
    return r == api::kOk ? r : Report(r, kSource, __LINE__);
}

// Answers for one grain at a time: the run goes to the end of the grain and not beyond, so sector
// 100 of a 128-sector grain gives 28. A zeroed grain counts as allocated, since its zeros are its
// content and the parent must not show through.
Result ImExtentVmdk::GetBlockAllocRange(uint64_t block, uint32_t sectorInBlock, uint32_t* run,
                                        bool* allocated) {
    if (run == nullptr || allocated == nullptr || sectorInBlock >= m_header.grainSize) {
        return Report(api::kErrInvalid, kSource, __LINE__);
    }
    uint32_t entry = 0;
    Result r = Entry(block, &entry);
    if (r != api::kOk) {
        return r;
    }
    *allocated = entry != 0;
    *run = static_cast<uint32_t>(m_header.grainSize - sectorInBlock);
    return api::kOk;
}

void ImExtentVmdk::TraceInfo() {
    if (m_pLog == nullptr) {
        return;
    }
    const VmdkSparseHeader& h = m_header;
    m_pLog->Trace(api::kLogInfo, 4, "Hosted VMDK sparse extent");
    m_pLog->Trace(api::kLogInfo, 4, "%s", m_pTail != nullptr ? "Footer" : "Header");
    auto line = [&](const char* label, unsigned long long v) {
        m_pLog->Trace(api::kLogInfo, 4, "%-30s0x%llx", label, v);
    };
    line("magicNumber:", h.magicNumber);
    line("version:", h.version);
    line("flags:", h.flags);
    line("capacity:", h.capacity);
    line("grainSize:", h.grainSize);
    line("descriptorOffset:", h.descriptorOffset);
    line("descriptorSize:", h.descriptorSize);
    line("numGTEsPerGT:", h.numGTEsPerGT);
    line("rgdOffset:", h.rgdOffset);
    line("gdOffset:", h.gdOffset);
    line("overHead:", h.overHead);
    line("uncleanShutdown:", h.uncleanShutdown);
    line("singleEndLineChar:", h.eol[0]);
    line("nonEndLineChar:", h.eol[1]);
    line("doubleEndLineChar1:", h.eol[2]);
    line("doubleEndLineChar2:", h.eol[3]);
    if ((h.flags & kVmdkCompressed) != 0) {
        line("compressAlgorithm:", h.compressAlgorithm);
    }
}

// ---- disk ------------------------------------------------------------------------

ImDiskVmdk::ImDiskVmdk(const ImageParam& param)
    : ImDisk(param), m_parser(param.memoryManager, param.log) {}

ImDiskVmdk::~ImDiskVmdk() {
    m_parser.FreeResult(m_pRecord);
    m_pMemMgr->Free(m_pGrain);
    m_pMemMgr->Free(m_pCompress);
}

uint64_t ImDiskVmdk::GetExtentSize(uint32_t index) {
    return m_pRecord != nullptr && index < m_pRecord->extentCount ? m_pRecord->extents[index].size
                                                                  : 0;
}

// Starts with the disk's own values and fills the absent adapter, geometry and version fields from
// its VMDK ancestors. Each value taken sets its presence bit, so the nearest ancestor that has it
// wins: a cylinder count from the parent is not replaced by that of the grandparent. CID, create
// type and uuid are not inherited.
void ImDiskVmdk::RetrieveDescInfo(VMDKDescInfo* out) {
    std::memset(out, 0, sizeof *out);
    if (m_pRecord == nullptr) {
        return;
    }
    *out = m_pRecord->info;
    // Keeps the ten bits that say a value is present and drops those on how the text was written,
    // which mean nothing outside the parser.
    out->flags &= kVmdkHasVersion | kVmdkHasCid | kVmdkHasParentCid | kVmdkHasCreateType |
                  kVmdkHasAdapter | kVmdkHasCylinders | kVmdkHasHeads | kVmdkHasSectors |
                  kVmdkHasHwVersion | kVmdkHasToolsVersion;
    uint32_t depth = 0;
    for (ImageDisk* p = m_pParent; p != nullptr && depth < kMaxParentDepth;
         p = p->GetParent(), ++depth) {
        auto* vmdk = dynamic_cast<ImDiskVmdk*>(p);
        // The first ancestor of another kind ends the search, even if a VMDK lies behind it. The
        // depth limit ends the walk on an overlong chain.
        if (vmdk == nullptr || vmdk->m_pRecord == nullptr) {
            break;
        }
        const VMDKDescInfo& d = vmdk->m_pRecord->info;
        struct Field {
            uint32_t bit;
            uint32_t* to;
            uint32_t from;
        } fields[] = {
            {kVmdkHasAdapter, &out->adapterType, d.adapterType},
            {kVmdkHasCylinders, &out->cylinders, d.cylinders},
            {kVmdkHasHeads, &out->heads, d.heads},
            {kVmdkHasSectors, &out->sectors, d.sectors},
            {kVmdkHasHwVersion, &out->virtualHWVersion, d.virtualHWVersion},
            {kVmdkHasToolsVersion, &out->toolsVersion, d.toolsVersion},
        };
        for (Field& f : fields) {
            if ((out->flags & f.bit) == 0 && (d.flags & f.bit) != 0) {
                *f.to = f.from;
                out->flags |= f.bit;
            }
        }
    }
}

// One extent without a footer, or a flat one, is enough for false, as is a disk with no extents.
bool ImDiskVmdk::IsStreamOptimized() {
    if (m_pRecord == nullptr || m_extentCount == 0) {
        return false;
    }
    for (uint32_t i = 0; i < m_extentCount; ++i) {
        auto* e = dynamic_cast<ImExtentVmdk*>(m_ppExtents[i]);
        if (e == nullptr || !e->HasTail()) {
            return false;
        }
    }
    return true;
}

// With forCreation set, the answer is the create type suited to a child of this disk, not a
// description of the disk itself. Otherwise it reports the values of RetrieveDescInfo, so with
// inherited fields.
void ImDiskVmdk::GetFormatInfo(FormatInfo* info, bool forCreation) {
    if (info == nullptr) {
        return;
    }
    VmdkFormatInfo f = {};
    if (forCreation) {
        uint32_t type = m_pRecord != nullptr ? m_pRecord->info.createType : kVmdkMonolithicSparse;
        switch (type) {
            // A child holds just the changed grains and so needs a sparse layout: flat types map
            // to a sparse one, and the split type stays split.
            case kVmdkDimensionlessFlat:
                type = kVmdkDimensionlessSparse;
                break;
            case kVmdkTwoGbFlat:
                type = kVmdkTwoGbSparse;
                break;
            case kVmdkVmfsType:
            case kVmdkVmfsSparseType:
                type = kVmdkVmfsSparseType;
                break;
            case kVmdkStreamOptimized:
            case kVmdkMonolithicFlat:
            case 0:
                type = kVmdkMonolithicSparse;  // a child is written in place
                break;
            default:
                break;
        }
        f.createType = type;
        f.presence = kVmdkHasCreateType;
    } else {
        VMDKDescInfo d;
        RetrieveDescInfo(&d);
        f.createType = d.createType;
        f.adapterType = d.adapterType;
        f.hwVersion = d.virtualHWVersion;
        f.toolsVersion = d.toolsVersion;
        f.cid = d.CID;
        f.uuidKind = d.uuidKind;
        if (d.uuidKind == 2) {
            std::memcpy(f.uuid, d.uuid, 16);
        } else if (d.uuidKind == 1) {
            // For the four separate ids the field is laid out as 4 bytes of presence bits followed
            // by the four ids of 16 bytes each, 68 bytes in all. For the single id it is just 16
            // bytes.
            const uint32_t presence = d.uuidPresence;
            std::memcpy(f.uuid, &presence, 4);
            std::memcpy(f.uuid + 4, d.uuids, 64);
        }
        f.presence = d.flags & (kVmdkHasCid | kVmdkHasCreateType | kVmdkHasAdapter |
                                kVmdkHasHwVersion | kVmdkHasToolsVersion);
    }
    f.streamOptimized = IsStreamOptimized() ? 1 : 0;
    // Cleared in full first, so that bytes of the general structure beyond the VMDK part have a
    // defined value.
    std::memset(info, 0, sizeof *info);
    std::memcpy(info, &f, sizeof f);
}

void ImDiskVmdk::GetGeometry(uint64_t& cylinders, uint32_t& heads, uint32_t& sectorsPerTrack) {
    cylinders = 0;
    heads = 0;
    sectorsPerTrack = 0;
    VMDKDescInfo d;
    RetrieveDescInfo(&d);
    // Geometry is reported together with an adapter type or not at all; the zeros set above then
    // tell the caller that there is none.
    if ((d.flags & kVmdkHasAdapter) != 0) {
        cylinders = d.cylinders;
        heads = d.heads;
        sectorsPerTrack = d.sectors;
    }
}

void ImDiskVmdk::GetUuid(uint8_t uuid[16]) {
    std::memset(uuid, 0, 16);
    if (m_pRecord == nullptr) {
        return;
    }
    const VMDKDescInfo& d = m_pRecord->info;
    if (d.uuidKind == 2) {
        // Kind 2 has the single id in text order. Kind 1 has four ids, of which the image id
        // identifies this disk, and bit 0 says whether it was present; in other cases the result
        // stays zero.
        std::memcpy(uuid, d.uuid, 16);
    } else if (d.uuidKind == 1 && (d.uuidPresence & 1) != 0) {
        std::memcpy(uuid, &d.uuids[0], 16);
    }
}

// One sparse extent that cannot take writes blocks the whole disk, since a write may reach any
// extent.
bool ImDiskVmdk::IsWriteDenied() {
    for (uint32_t i = 0; i < m_extentCount; ++i) {
        auto* e = dynamic_cast<ImExtentVmdk*>(m_ppExtents[i]);
        if (e != nullptr && !e->IsWritable()) {
            return true;
        }
    }
    return false;
}

Result ImDiskVmdk::InternalOpenForCommit() {
    for (uint32_t i = 0; i < m_extentCount; ++i) {
        auto* e = dynamic_cast<ImExtentVmdk*>(m_ppExtents[i]);
        if (e != nullptr) {
            Result r = e->OpenForCommit();
            if (r != api::kOk) {
                return ImBase::Report(r, kSource, __LINE__);
            }
        }
    }
    return api::kOk;
}

Result ImDiskVmdk::InternalCommit() {
    for (uint32_t i = 0; i < m_extentCount; ++i) {
        auto* e = dynamic_cast<ImExtentVmdk*>(m_ppExtents[i]);
        if (e != nullptr) {
            Result r = e->Commit();
            if (r != api::kOk) {
                return ImBase::Report(r, kSource, __LINE__);
            }
        }
    }
    return api::kOk;
}

uint32_t ImDiskVmdk::GetNumberOfFilesEx() {
    return ImDisk::GetNumberOfFilesEx() + (m_pDescFile != nullptr ? 1 : 0);
}

// When the descriptor is a file of its own it has index 0 and the extent files move up by one.
// GetNumberOfFilesEx adds one for the same reason, and the two must stay in step.
IMultiPartFile* ImDiskVmdk::GetFileEx(uint32_t index) {
    if (m_pDescFile != nullptr) {
        return index == 0 ? m_pDescFile : ImDisk::GetFileEx(index - 1);
    }
    return ImDisk::GetFileEx(index);
}

Result ImDiskVmdk::CloseInternal(bool closeFiles) {
    Result first = api::kOk;
    if (closeFiles) {
        // A stream still in its pass gets its directory and footer now.
        first = InternalCommit();
        if (m_pDescFile != nullptr) {
            Result r = m_pDescFile->Close();
            // The first error is kept, but closing goes on, so a failed commit does not leave the
            // descriptor file open.
            if (r != api::kOk && first == api::kOk) {
                first = ImBase::Report(r, kSource, __LINE__);
            }
        }
    } else {
        // A failed open (the parents): the files opened here go; the
        // caller's stays.
        IMultiPartFile* callers = m_pDescFile;
        // With an embedded descriptor there is no descriptor file, and the file the caller handed
        // in is that of the first extent. Closing it here would take it from a caller who still
        // wants to try another format or close it himself.
        if (callers == nullptr && m_extentCount > 0 && m_ppExtents[0] != nullptr) {
            callers = m_ppExtents[0]->GetFile();
        }
        for (uint32_t i = 0; i < m_extentCount; ++i) {
            IMultiPartFile* f = m_ppExtents[i] != nullptr ? m_ppExtents[i]->GetFile() : nullptr;
            if (f != nullptr && f != callers) {
                f->Close();
            }
        }
    }
    m_pDescFile = nullptr;
    return first;
}

void ImDiskVmdk::TraceFormatInfo() {
    if (m_param.log == nullptr) {
        return;
    }
    m_param.log->Trace(api::kLogInfo, 4, "%-30s%s",
                       "descriptor type:", m_pDescFile != nullptr ? "textfile" : "embedded");
    m_parser.TraceBaseInfo(m_pRecord);
}

void ImDiskVmdk::TraceFormatExtentInfo(uint32_t index) {
    if (m_pRecord != nullptr && index < m_pRecord->extentCount) {
        m_parser.TraceExtentInfo(&m_pRecord->extents[index]);
    }
}

// ---- parents ---------------------------------------------------------------------

// A VMDK parent must carry the CID recorded as this image's parentCID;
// another kind records nothing to compare with.
Result ImDiskVmdk::AcceptParent(ImageDisk* parent) {
    // An image that records no parent accepts any, as there is nothing to compare.
    if (parent == nullptr || m_pRecord == nullptr || m_pRecord->info.parentCID == kVmdkNoParent) {
        return api::kOk;
    }
    auto* vmdk = dynamic_cast<ImDiskVmdk*>(parent);
    if (vmdk == nullptr || vmdk->m_pRecord == nullptr) {
        return api::kOk;  // nothing to compare with
    }
    if (vmdk->m_pRecord->info.CID != m_pRecord->info.parentCID) {
        if (m_pLog != nullptr) {
            m_pLog->Error(static_cast<int32_t>(kErrDamaged), kSource, __LINE__,
                          "The parent's CID %08x is not the parentCID %08x of this image.",
                          vmdk->m_pRecord->info.CID, m_pRecord->info.parentCID);
        }
        return kErrDamaged;
    }
    return api::kOk;
}

// A name from a descriptor is a file of the descriptor's folder: a plain
// name, or an absolute path into that folder; through a link it must still
// end there, and it must be a regular file when it exists.
Result ImDiskVmdk::ResolveName(const char* name, const char* descriptorPath, char* out,
                               uint32_t size) {
    auto refuse = [&](int line, const char* why) {
        if (m_pLog != nullptr) {
            m_pLog->Error(static_cast<int32_t>(kErrDamaged), kSource, static_cast<uint64_t>(line),
                          "VMDK descriptor names '%s', %s.", name, why);
        }
        return kErrDamaged;
    };
    char folder[PATH_MAX];
    if (name == nullptr || name[0] == '\0' || descriptorPath == nullptr ||
        !FolderOf(descriptorPath, folder, sizeof folder)) {
        return refuse(__LINE__, "no usable name");
    }
    // Decides which rules apply below: links and folders can be followed just for a path of the
    // host. A name that goes through the file library has to be a plain one.
    const bool host = HostPath(m_param.fileIo, descriptorPath);
    const bool absolute = name[0] == '/';
    if (!absolute && (std::strchr(name, '/') != nullptr || std::strchr(name, '\\') != nullptr ||
                      std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)) {
        return refuse(__LINE__, "not a plain name");
    }
    if (absolute && !host) {
        return refuse(__LINE__, "an absolute path");
    }
    // Counts the terminator and, if there is a folder, one separator: folder "/vm" and name
    // "a.vmdk" need 3 + 1 + 6 + 1 = 11 bytes. The copies below have no bounds of their own and
    // depend on this check.
    const size_t need =
        absolute ? std::strlen(name) + 1
                 : std::strlen(folder) + (folder[0] != '\0' ? 1 : 0) + std::strlen(name) + 1;
    if (need > size) {
        return refuse(__LINE__, "too long a path");
    }
    if (absolute) {
        std::memcpy(out, name, need);
    } else if (folder[0] != '\0') {
        std::strcpy(out, folder);
        // The root folder already ends in a slash, so it gets no second one.
        if (std::strcmp(folder, "/") != 0) {
            std::strcat(out, "/");
        }
        std::strcat(out, name);
    } else {
        std::strcpy(out, name);
    }
    if (!host) {
        return api::kOk;
    }
    char home[PATH_MAX];
    // Both sides of the comparisons below must be free of links, or a descriptor reached through a
    // linked folder would have its own neighbours refused. An empty folder means the current one.
    if (::realpath(folder[0] != '\0' ? folder : ".", home) == nullptr) {
        return refuse(__LINE__, "the descriptor's folder is unknown");
    }
    struct stat st;
    // lstat looks at the name itself, so a link whose target is gone counts as present. realpath
    // then fails for it further down and the name is refused, where stat would have treated it as
    // a free name.
    if (::lstat(out, &st) != 0) {
        // Not there: only a path in the folder itself may be tried.
        char there[PATH_MAX];
        char real[PATH_MAX];
        if (!FolderOf(out, there, sizeof there) ||
            ::realpath(there[0] != '\0' ? there : ".", real) == nullptr ||
            std::strcmp(real, home) != 0) {
            return refuse(__LINE__, "outside the descriptor's folder");
        }
        return api::kOk;
    }
    char real[PATH_MAX];
    char realFolder[PATH_MAX];
    // realpath follows the links of the whole path, so a link in the folder that leads elsewhere
    // ends in another folder and is refused. An empty folder part stands for the root.
    if (::realpath(out, real) == nullptr || !FolderOf(real, realFolder, sizeof realFolder) ||
        std::strcmp(realFolder[0] != '\0' ? realFolder : "/", home) != 0) {
        return refuse(__LINE__, "outside the descriptor's folder");
    }
    // Folders, devices and pipes are refused; opening a pipe, for instance, could block.
    if (::stat(real, &st) != 0 || !S_ISREG(st.st_mode)) {
        return refuse(__LINE__, "not a regular file");
    }
    return api::kOk;
}

// An image without a hint is complete without a parent path. The hint is turned into a full path
// here, since it is relative to the folder of the descriptor and not to the current folder.
Result ImDiskVmdk::AddVmdkParentPaths(const char* hint, const char* descriptorPath) {
    if (hint == nullptr) {
        return api::kOk;
    }
    char full[PATH_MAX];
    Result r = ResolveParentHint(hint, descriptorPath, full, sizeof full);
    if (r != api::kOk) {
        return r;
    }
    return AddParentPath(full);
}

// A parent is only ever read, so a relative hint may lead out of the
// child's folder, as the one this writer makes for an increment in a
// folder beside its base's does; it must still name a regular file.
// Absolute hints and names through the file-system library keep the
// extents' rule.
Result ImDiskVmdk::ResolveParentHint(const char* hint, const char* descriptorPath, char* out,
                                     uint32_t size) {
    char folder[PATH_MAX];
    // Empty and absolute hints, hints with a backslash and paths of the file library go to
    // ResolveName with its stricter rule, which also writes the log entry when it refuses them.
    if (hint == nullptr || hint[0] == '\0' || hint[0] == '/' || descriptorPath == nullptr ||
        !HostPath(m_param.fileIo, descriptorPath) ||
        !FolderOf(descriptorPath, folder, sizeof folder) || std::strchr(hint, '\\') != nullptr) {
        return ResolveName(hint, descriptorPath, out, size);
    }
    // A descriptor "/vm/inc/child.vmdk" with the hint "../base/disk.vmdk" gives
    // "/vm/inc/../base/disk.vmdk". The dots are left for the file system to resolve.
    const std::string path = folder[0] == '\0'               ? std::string(hint)
                             : std::strcmp(folder, "/") == 0 ? "/" + std::string(hint)
                                                             : std::string(folder) + "/" + hint;
    if (path.size() + 1 > size) {
        return ResolveName(hint, descriptorPath, out, size);
    }
    std::memcpy(out, path.c_str(), path.size() + 1);
    struct stat st;
    // A path that does not exist is accepted, as the parent may be found elsewhere or turn up
    // later; just something that exists and is not a regular file is refused.
    if (::stat(out, &st) == 0 && !S_ISREG(st.st_mode)) {
        if (m_pLog != nullptr) {
            m_pLog->Error(static_cast<int32_t>(kErrDamaged), kSource, __LINE__,
                          "VMDK descriptor names '%s', not a regular file.", hint);
        }
        return kErrDamaged;
    }
    return api::kOk;
}

// ---- open ------------------------------------------------------------------------

Result ImDiskVmdk::AllocateBuffers() {
    // One grain buffer and one compress buffer serve all extents, sized for the largest grain
    // among them, since the extents may have different grain sizes. A disk with flat extents alone
    // needs neither.
    uint64_t grain = 0;
    for (uint32_t i = 0; i < m_extentCount; ++i) {
        auto* e = dynamic_cast<ImExtentVmdk*>(m_ppExtents[i]);
        if (e != nullptr && e->GetGrainBytes() > grain) {
            grain = e->GetGrainBytes();
        }
    }
    if (grain == 0) {
        return api::kOk;
    }
    m_pGrain = static_cast<uint8_t*>(m_pMemMgr->Malloc(static_cast<size_t>(grain), uint32_t{0}));
    // Room for the largest packed grain: twice the grain, plus the 12-byte header and the padding
    // to a whole sector. For a grain of 64 KiB that is 131584 bytes.
    m_pCompress =
        static_cast<uint8_t*>(m_pMemMgr->Malloc(static_cast<size_t>(2 * grain + 512), uint32_t{0}));
    if (m_pGrain == nullptr || m_pCompress == nullptr) {
        return ImBase::Report(api::kErrNoMemory, kSource, __LINE__);
    }
    m_grainBytes = grain;
    return api::kOk;
}

// Tells by the first four bytes whether the file is a sparse extent with a descriptor inside or
// possibly a plain descriptor text. kErrNotImplemented means that the file is not of this format,
// and it is returned without a log entry. The caller keeps ownership of file when the open fails.
Result ImDiskVmdk::OpenInternal(IMultiPartFile* file, uint32_t, const void*, uint32_t) {
    const char* path = file != nullptr ? file->GetPartPath(0) : nullptr;
    if (file == nullptr || path == nullptr) {
        return ImBase::Report(api::kErrInvalid, kSource, __LINE__);
    }
    uint64_t size = 0;
    Result r = file->GetSize(&size);
    if (r != api::kOk) {
        return ImBase::Report(r, kSource, __LINE__);
    }
    if (size < 4) {
        return api::kErrNotImplemented;
    }
    uint8_t magic[4];
    size_t got = 0;
    r = file->ReadBytes(0, magic, 4, &got, 0);
    if (r != api::kOk || got != 4) {
        return r != api::kOk ? ImBase::Report(r, kSource, __LINE__) : api::kErrNotImplemented;
    }
    const bool embedded = Load32(magic) == kVmdkSparseMagic;
    ImExtentVmdk* first = nullptr;
    uint32_t eol = kVmdkDefaultEol;
    uint64_t textAt = 0;
    uint64_t textBytes = size;
    bool strict = false;
    if (embedded) {
        first = api::MemNew<ImExtentVmdk>(m_pMemMgr, this, m_pMemMgr, m_param.log);
        if (first == nullptr) {
            return ImBase::Report(api::kErrNoMemory, kSource, __LINE__);
        }
        VmdkSparseHeader h;
        r = first->Open(file, size, 0, &h);
        // A sparse file can be a mere data extent of another disk. Without a descriptor inside it
        // cannot be opened as a disk by itself.
        if (r == api::kOk && (h.descriptorOffset == 0 || h.descriptorSize == 0)) {
            r = kErrDamaged;
        }
        if (r != api::kOk) {
            first->Close(false);
            return ImBase::Report(r, kSource, __LINE__);
        }
        // The header may define its own line-end and blank characters; when either of the first
        // two is zero the default set is used.
        if (h.eol[0] != 0 && h.eol[1] != 0) {
            eol = h.EolChars();
        }
        textAt = h.descriptorOffset * 512;
        textBytes = h.descriptorSize * 512;
        strict = true;
    } else {
        // Any text file may reach this point. The extension "vmdk" makes a parse failure count as
        // damage, while for other names it means that the file is of another kind.
        const char* ext = nullptr;
        parse_path(path, nullptr, &ext);
        strict = ext != nullptr && std::strcmp(ext, "vmdk") == 0;
    }
    if (textBytes > kVmdkMaxText) {
        textBytes = kVmdkMaxText;
    }
    // The descriptor area comes from the header and is cut to what the file holds. Testing textAt
    // first keeps the subtraction from wrapping.
    if (textAt >= size) {
        textBytes = 0;
    } else if (textBytes > size - textAt) {
        textBytes = size - textAt;
    }
    // The extra byte keeps the request above zero when there is no text to read, so null can be
    // taken to mean lack of memory.
    auto* text =
        static_cast<uint8_t*>(m_pMemMgr->Malloc(static_cast<size_t>(textBytes) + 1, uint32_t{0}));
    if (text == nullptr) {
        if (first != nullptr) {
            first->Close(false);
        }
        return ImBase::Report(api::kErrNoMemory, kSource, __LINE__);
    }
    r = file->ReadBytes(textAt, text, static_cast<size_t>(textBytes), &got, 0);
    if (r == api::kOk && got != textBytes) {
        r = api::kErrRead;
    }
    uint32_t anomalies = 0;
    uint32_t count = 0;
    VMDKDescParserResult* record = nullptr;
    if (r == api::kOk) {
        r = m_parser.ReadDesc(text, static_cast<size_t>(textBytes),
                              kVmdkParseDdbComment | (strict ? kVmdkParseStrict : 0), 1, eol,
                              nullptr, &anomalies, &count, &record);
    }
    m_pMemMgr->Free(text);
    // Common exit for the errors below. It sees the current values of first and record: first is
    // null once the extent has moved into m_ppExtents, so the extent is not closed twice. Callers
    // that have stored the record in m_pRecord must clear that pointer before, or the destructor
    // would free it again.
    auto fail = [&](Result code, int line) {
        if (first != nullptr) {
            first->Close(false);
        }
        m_parser.FreeResult(record);
        if (code == api::kErrNotImplemented) {
            return code;
        }
        return ImBase::Report(code, kSource, line);
    };
    if (r != api::kOk) {
        return fail(r, __LINE__);
    }
    if (record == nullptr || count == 0) {
        return fail(embedded ? kErrDamaged : api::kErrNotImplemented, __LINE__);
    }
    // The parent CID is required even for a disk without a parent, as AcceptParent compares with
    // it; a missing one must not pass as a match.
    if ((record->info.flags & kVmdkHasParentCid) == 0) {
        return fail(kErrDamaged, __LINE__);
    }
    if (embedded) {
        record->info.flags |= kVmdkEmbedded;
    }
    m_pRecord = record;
    r = ReallocateExtents(count);
    if (r != api::kOk) {
        m_pRecord = nullptr;
        return fail(r, __LINE__);
    }
    uint64_t running = 0;
    for (uint32_t i = 0; r == api::kOk && i < count; ++i) {
        const VMDKDescExtent& e = record->extents[i];
        if (i == 0 && embedded) {
            // The descriptor may use less than the sparse file holds but not more, since sectors
            // past the capacity have no table entries.
            if (e.size > first->GetHeader().capacity) {
                r = Refuse(kErrDamaged, kSource, __LINE__,
                           "VMDK descriptor: an extent is larger than its sparse file holds.");
                break;
            }
            m_ppExtents[0] = first;
            first = nullptr;
            running += e.size;
            continue;
        }
        if (e.type != kVmdkFlat && e.type != kVmdkVmfs && e.type != kVmdkSparse) {
            r = api::kErrNotSupported;
            break;
        }
        char full[PATH_MAX];
        r = ResolveName(e.fileName, path, full, sizeof full);
        if (r != api::kOk) {
            break;
        }
        IMultiPartFile* f = nullptr;
        // Extent files are opened with the mode of the file the caller opened, so a disk opened
        // for reading does not open its extents for writing.
        r = OpenImageFileEx(m_pMemMgr, m_param.log, m_param.fileIo, full, file->GetMode(), &f);
        if (r != api::kOk) {
            break;
        }
        uint64_t fileSize = 0;
        r = f->GetSize(&fileSize);
        ImExtent* extent = nullptr;
        if (r == api::kOk && e.type == kVmdkSparse) {
            auto* sparse = api::MemNew<ImExtentVmdk>(m_pMemMgr, this, m_pMemMgr, m_param.log);
            // running is the sum of the extent sizes so far and so the first disk sector of this
            // extent, which it needs to find its data in the parent.
            r = sparse == nullptr ? api::kErrNoMemory : sparse->Open(f, fileSize, running, nullptr);
            if (r == api::kOk && e.size > sparse->GetHeader().capacity) {
                r = Refuse(kErrDamaged, kSource, __LINE__,
                           "VMDK descriptor: an extent is larger than its sparse file holds.");
            }
            if (r != api::kOk && sparse != nullptr) {
                sparse->Close(false);
                sparse = nullptr;
            }
            extent = sparse;
        } else if (r == api::kOk) {
            auto* flat = api::MemNew<ImExtentFlat>(m_pMemMgr, this, m_pMemMgr, m_param.log);
            // Both values come from the text. Bounding each to 2^35 sectors first keeps the sum at
            // 2^36 and the byte count at 2^45, so the comparison with the file size cannot wrap.
            if (e.size > (kMaxSize << 1) || e.offset > (kMaxSize << 1) ||
                (e.offset + e.size) * 512 > fileSize) {
                r = Refuse(kErrDamaged, kSource, __LINE__,
                           "VMDK descriptor: a flat extent runs past the end of its file.");
            }
            if (r == api::kOk) {
                r = flat == nullptr ? api::kErrNoMemory
                                    : flat->Open(f, e.offset * 512, e.size * 512, 512, false);
            }
            // The extent is closed without its file, because the common branch below closes the
            // file; closing it in both places would do so twice.
            if (r != api::kOk && flat != nullptr) {
                flat->Close(false);
                flat = nullptr;
            }
            extent = flat;
        }
        if (r != api::kOk) {
            f->Close();
            break;
        }
        // From here the extent owns its file, and the error path below closes both through it.
        m_ppExtents[i] = extent;
        running += e.size;
    }
    if (r == api::kOk) {
        r = AllocateBuffers();
    }
    if (r == api::kOk) {
        r = AddVmdkParentPaths(record->parentFileNameHint, path);
    }
    if (r != api::kOk) {
        for (uint32_t i = 0; i < m_extentCount; ++i) {
            if (m_ppExtents[i] != nullptr) {
                // The first extent of an embedded descriptor uses the file of the caller, which
                // must stay open after a failure. The other files were opened here and are closed.
                m_ppExtents[i]->Close(!(i == 0 && embedded));
                m_ppExtents[i] = nullptr;
            }
        }
        ReallocateExtents(0);
        m_pRecord = nullptr;
        return fail(r, __LINE__);
    }
    // A null m_pDescFile is how the other methods recognise an embedded descriptor, so it is set
    // for a separate text file alone.
    if (!embedded) {
        m_pDescFile = file;
    }
    return api::kOk;
}

// ---- create ----------------------------------------------------------------------

Result ImDiskVmdk::CalculateSizeAndCountOfExtents(const ImageCreationInfo* info,
                                                  uint64_t* extentSize, uint64_t* lastSize,
                                                  uint32_t* count) {
    // Gives the number of extents and their sizes in sectors; all have extentSize except the last,
    // which has lastSize. The monolithic, dimensionless and vmfs types use a single extent for the
    // whole disk.
    if (info == nullptr) {
        return api::kErrInvalid;
    }
    const uint64_t s = info->size;
    const uint32_t t = info->format.kind;
    const bool dimensionless = t == kVmdkDimensionlessFlat || t == kVmdkDimensionlessSparse;
    if (s == 0 || (!dimensionless && s > kMaxSize) ||
        ((t == kVmdkMonolithicSparse || t == kVmdkMonolithicFlat) && s > kBigExtent)) {
        return api::kErrInvalid;
    }
    if (t == kVmdkMonolithicSparse || t == kVmdkMonolithicFlat || dimensionless ||
        t == kVmdkVmfsType) {
        if (t == kVmdkVmfsType && s > kBigExtent) {
            return api::kErrInvalid;
        }
        *extentSize = s;
        *lastSize = s;
        *count = 1;
        return api::kOk;
    }
    // 20971520 sectors (10 GiB) make three extents, two of 8304640 and a last one of 4362240. A
    // disk of 2147483648 sectors (1 TiB) would need 259, so the size is divided by 32 instead and
    // gives 32 extents of 67108864 sectors. From kBigExtent on, the extents have kBigExtent
    // sectors each.
    uint64_t unit = s >= kBigExtent ? kBigExtent : kSplitExtent;
    uint64_t n = Ceil(s, unit);
    if (unit == kSplitExtent && n > 32) {
        unit = Ceil(s, 32);
        n = 32;
    }
    *extentSize = unit;
    *count = static_cast<uint32_t>(n);
    *lastSize = s - (n - 1) * unit;
    return api::kOk;
}

// Builds the record for a new disk, with extent names, geometry and the link to the parent,
// without touching a file. The CID is left for CreateInternal. On success the caller owns *out and
// frees it with FreeResult; on failure *out is null.
Result ImDiskVmdk::BuildDescriptorInfo(const char* path, ImDisk* parent, const char* parentPath,
                                       ImageCreationInfo* info, uint32_t* count,
                                       VMDKDescParserResult** out) {
    *out = nullptr;
    if (path == nullptr || info == nullptr) {
        return ImBase::Report(api::kErrInvalid, kSource, __LINE__);
    }
    VmdkFormatInfo f;
    std::memcpy(&f, &info->format, sizeof f);
    uint64_t unit = 0;
    uint64_t last = 0;
    uint32_t n = 0;
    Result r = CalculateSizeAndCountOfExtents(info, &unit, &last, &n);
    if (r != api::kOk) {
        return ImBase::Report(r, kSource, __LINE__);
    }
    const uint32_t type = f.createType;
    // The stream type comes in two layouts. With bit 0 of streamOptimized set, the extent is
    // marked read-write and CreateInternal gives it a directory at the front; without it, the
    // extent is read-only in the descriptor and is filled in a single pass.
    const bool writable = (f.streamOptimized & 1) != 0 && type == kVmdkStreamOptimized;
    if (type == kVmdkStreamOptimized && (n > 1 || info->size > kStreamMax)) {
        return ImBase::Report(api::kErrNotSupported, kSource, __LINE__);
    }
    const char* suffix = nullptr;
    bool numbered = false;
    bool embedded = false;
    uint32_t extentType = kVmdkSparse;
    switch (type) {
        case kVmdkMonolithicSparse:
        case kVmdkDimensionlessSparse:
        case kVmdkStreamOptimized:
            embedded = true;
            break;
        case kVmdkMonolithicFlat:
        case kVmdkDimensionlessFlat:
            suffix = "-flat.vmdk";
            extentType = kVmdkFlat;
            break;
        case kVmdkTwoGbSparse:
            suffix = "-s";
            numbered = true;
            break;
        case kVmdkTwoGbFlat:
            suffix = "-f";
            numbered = true;
            extentType = kVmdkFlat;
            break;
        default:
            // vmfs and the device kinds are not laid out here.
            return ImBase::Report(api::kErrNotSupported, kSource, __LINE__);
    }
    const char* name = nullptr;
    const char* ext = nullptr;
    parse_path(path, &name, &ext);
    // The length of the name without dot and extension, 4 for "disk.vmdk"; ext points behind the
    // dot.
    const size_t base =
        ext != nullptr && *ext != '\0' ? static_cast<size_t>(ext - name - 1) : std::strlen(name);
    // With at most 258 characters, the longest suffix of 10 and the terminator, the name takes 269
    // bytes and fits the 300 of text below, where it is joined without further checks.
    if (base > 258) {
        return ImBase::Report(api::kErrNameTooLong, kSource, __LINE__);
    }
    VMDKDescParserResult* rec = m_parser.NewResult(n);
    if (rec == nullptr) {
        return ImBase::Report(api::kErrNoMemory, kSource, __LINE__);
    }
    VMDKDescInfo& d = rec->info;
    d.flags = (f.presence & 0x3FF) | kVmdkHasVersion | kVmdkHasCid | kVmdkHasParentCid |
              (embedded ? uint32_t{kVmdkEmbedded} : 0u);
    d.version = 1;
    d.createType = type;
    d.parentCID = kVmdkNoParent;
    // A VMDK parent is recorded by its CID, which AcceptParent compares at the next open. For a
    // parent of another kind the value stays kVmdkNoParent, and the comparison is skipped.
    if (auto* vmdk = dynamic_cast<ImDiskVmdk*>(parent); vmdk != nullptr) {
        d.parentCID = vmdk->m_pRecord != nullptr ? vmdk->m_pRecord->info.CID : 0;
    }
    if ((f.presence & kVmdkHasAdapter) != 0) {
        d.adapterType = f.adapterType;
        uint64_t c = 0;
        uint32_t h = 0;
        uint32_t s = 0;
        FormatInfo fi;
        std::memcpy(&fi, &info->format, sizeof fi);
        GetVMDKGeometry(info->size, &fi, c, h, s);
        d.cylinders = static_cast<uint32_t>(c);
        d.heads = h;
        d.sectors = s;
        d.flags |= kVmdkHasCylinders | kVmdkHasHeads | kVmdkHasSectors;
    }
    if ((f.presence & kVmdkHasHwVersion) != 0) {
        d.virtualHWVersion = f.hwVersion;
        // Hardware versions 1 to 10 are refused for a disk above kBigExtent, which gets version 11
        // just below.
        if (f.hwVersion >= 1 && f.hwVersion <= 10 && info->size > kBigExtent) {
            m_parser.FreeResult(rec);
            return ImBase::Report(api::kErrInvalid, kSource, __LINE__);
        }
    }
    if (info->size > kBigExtent) {
        d.virtualHWVersion = 11;
    }
    if ((f.presence & kVmdkHasToolsVersion) != 0) {
        d.toolsVersion = f.toolsVersion;
    }
    for (uint32_t i = 0; i < n; ++i) {
        VMDKDescExtent& e = rec->extents[i];
        // Read-only access also carries the choice of the stream layout to CreateInternal, which
        // looks at the access of the first extent to tell the two apart.
        e.access = type == kVmdkStreamOptimized && !writable ? kVmdkRdOnly : kVmdkRW;
        e.size = i + 1 == n ? last : unit;
        e.type = extentType;
        char text[300];
        if (embedded) {
            safe_strcpy(text, sizeof text,
                        type == kVmdkStreamOptimized && !writable ? "generated-stream.vmdk" : name);
        } else {
            // For "disk.vmdk" the split sparse type gives "disk-s001.vmdk", "disk-s002.vmdk" and
            // so on, the split flat type "disk-f001.vmdk", and the single flat type
            // "disk-flat.vmdk". No folder is included, so the extents are looked for beside the
            // descriptor.
            std::memcpy(text, name, base);
            text[base] = '\0';
            if (numbered) {
                char number[32];
                std::snprintf(number, sizeof number, "%.2s%03u.vmdk", suffix, i + 1);
                std::strcat(text, number);
            } else {
                std::strcat(text, suffix);
            }
        }
        if (m_parser.SetText(&e.fileName, text) != api::kOk) {
            m_parser.FreeResult(rec);
            return ImBase::Report(api::kErrNoMemory, kSource, __LINE__);
        }
    }
    if (parent != nullptr) {
        const char* from = parentPath != nullptr ? parentPath : parent->GetFilePath(0);
        // The first call measures and the second fills. need leaves out the terminator, which is
        // why one more byte is allocated and set by hand. A length of 0, or a second result that
        // differs, counts as a failure.
        const uint32_t need = from != nullptr ? fullpath2rel(from, path, nullptr, 0, true, '/') : 0;
        char* rel =
            need != 0 ? static_cast<char*>(m_pMemMgr->Malloc(need + 1, uint32_t{0})) : nullptr;
        if (rel == nullptr || fullpath2rel(from, path, rel, need, true, '/') != need) {
            m_pMemMgr->Free(rel);
            m_parser.FreeResult(rec);
            return ImBase::Report(api::kErrInvalid, kSource, __LINE__);
        }
        rel[need] = '\0';
        // The record takes over the text, and FreeResult releases it with the rest.
        rec->parentFileNameHint = rel;
    }
    *count = n;
    *out = rec;
    return api::kOk;
}

// Lays out a sparse file with all tables in place and empty: header, descriptor, redundant
// directory with its tables, primary directory with its tables, and zeros up to a multiple of 128
// sectors. For 2097152 sectors and a short descriptor there are 32 tables and one sector per
// directory. The redundant directory is then at sector 21, the primary one at 150, and grains
// start at 384. WriteRun relies on the tables being there, as it does not create any.
Result ImDiskVmdk::CreateEmptySparseHostedExtent(IMultiPartFile* file, uint64_t descriptorSectors,
                                                 uint64_t capacity, uint32_t extraFlags,
                                                 uint64_t* fileSize) {
    const uint64_t g = Ceil(capacity, 128);
    const uint64_t t = Ceil(g, 512);
    const uint64_t dirSectors = Ceil(4 * t, 512);
    // At least 20 sectors are set aside for an embedded descriptor, so that WriteDescriptor finds
    // room when the text grows later, for example by a longer parent hint.
    const uint64_t d =
        descriptorSectors == 0 ? 0 : (descriptorSectors < 20 ? 20 : descriptorSectors);
    const uint64_t m = dirSectors + 4 * t;
    const uint64_t o = Ceil(1 + d + 2 * m, 128) * 128;
    Result r = file->SetSize(o * 512);
    if (r != api::kOk) {
        return ImBase::Report(r, kSource, __LINE__);
    }
    VmdkSparseHeader h = {};
    h.magicNumber = kVmdkSparseMagic;
    h.version = 1;
    h.flags = extraFlags | kVmdkValidEol | kVmdkRedundant;
    h.capacity = capacity;  // the descriptor's size; the last grain may be partly used
    h.grainSize = 128;
    h.descriptorOffset = d != 0 ? 1 : 0;
    h.descriptorSize = d;
    h.numGTEsPerGT = 512;
    h.rgdOffset = d + 1;
    h.gdOffset = d + 1 + m;
    h.overHead = o;
    h.eol[0] = '\n';
    h.eol[1] = ' ';
    h.eol[2] = '\r';
    h.eol[3] = '\n';
    h.compressAlgorithm = (extraFlags & kVmdkCompressed) != 0 ? 1 : 0;
    // Sectors 1 .. o - 1 in pieces: zeros, with the two directories filled.
    auto* piece = static_cast<uint8_t*>(m_pMemMgr->Malloc(kZeroPiece, uint32_t{0}));
    if (piece == nullptr) {
        return ImBase::Report(api::kErrNoMemory, kSource, __LINE__);
    }
    const uint64_t per = kZeroPiece / 512;
    for (uint64_t s = 0; r == api::kOk && s < o; s += per) {
        const uint64_t n = o - s < per ? o - s : per;
        std::memset(piece, 0, static_cast<size_t>(n * 512));
        if (s == 0) {
            h.Encode(piece);
        }
        for (int copy = 0; copy < 2; ++copy) {
            const uint64_t dir = copy == 0 ? h.rgdOffset : h.gdOffset;
            // Entry i names the table that lies 4 * i sectors after the directory, 4 sectors being
            // 512 entries of 4 bytes. Just the entries that fall into the current piece are
            // stored. Pieces are whole sectors, so no entry is split between two of them.
            for (uint64_t i = 0; i < t; ++i) {
                const uint64_t byte = dir * 512 + i * 4;
                if (byte >= s * 512 && byte < (s + n) * 512) {
                    Store32(piece + (byte - s * 512),
                            static_cast<uint32_t>(dir + dirSectors + 4 * i));
                }
            }
        }
        r = file->WriteBytes(s * 512, piece, static_cast<size_t>(n * 512), nullptr, 0);
    }
    m_pMemMgr->Free(piece);
    if (r == api::kOk) {
        r = file->Flush(0);
    }
    if (r != api::kOk) {
        return ImBase::Report(r, kSource, __LINE__);
    }
    *fileSize = o * 512;
    return api::kOk;
}

// Writes an empty stream: header, descriptor, padding to 128 sectors, then a directory without
// tables and the tail. The header carries kVmdkGdAtEnd and the footer the real directory offset,
// the pair Open looks for. OpenForCommit later begins at the overhead and replaces everything
// after it.
Result ImDiskVmdk::CreateEmptySparseStreamOptimizedExtent(IMultiPartFile* file,
                                                          uint64_t descriptorSectors,
                                                          uint64_t capacity, uint64_t* fileSize) {
    const uint64_t g = Ceil(capacity, 128);
    const uint64_t t = Ceil(g, 512);
    const uint64_t dirSectors = Ceil(4 * t, 512);
    const uint64_t a = descriptorSectors;
    const uint64_t d = a == 0 ? 0 : (a < 20 ? 20 : a);
    const uint64_t e = Ceil(d + 1, 128) * 128;
    // Four sectors besides the directory: its marker, the footer marker, the footer and the end
    // sector. For 2097152 sectors and a short descriptor that is 128 + 1 + 4 = 133. Commit writes
    // the same four, so the result is never shorter than this file and the footer ends up last.
    const uint64_t total = e + dirSectors + 4;
    Result r = file->SetSize(total * 512);
    if (r != api::kOk) {
        return ImBase::Report(r, kSource, __LINE__);
    }
    VmdkSparseHeader h = {};
    h.magicNumber = kVmdkSparseMagic;
    h.version = 3;
    h.flags = kVmdkValidEol | kVmdkCompressed | kVmdkMarkers;
    h.capacity = capacity;
    h.grainSize = 128;
    h.numGTEsPerGT = 512;
    h.descriptorOffset = a != 0 ? 1 : 0;
    h.descriptorSize = a;
    h.rgdOffset = 0;
    h.gdOffset = kVmdkGdAtEnd;
    h.overHead = e;
    h.eol[0] = '\n';
    h.eol[1] = ' ';
    h.eol[2] = '\r';
    h.eol[3] = '\n';
    h.compressAlgorithm = 1;
    const size_t bytes = static_cast<size_t>(total * 512);
    // Zeroed memory supplies the padding, the empty directory and the end sector, so just the
    // header, the two markers and the footer are filled in.
    auto* image = static_cast<uint8_t*>(m_pMemMgr->Malloc(bytes, api::kMallocZero));
    if (image == nullptr) {
        return ImBase::Report(api::kErrNoMemory, kSource, __LINE__);
    }
    h.Encode(image);
    Marker(image + e * 512, dirSectors, kMarkerGD);
    Marker(image + (e + dirSectors + 1) * 512, 1, kMarkerFooter);
    VmdkSparseHeader footer = h;
    footer.descriptorSize = d;
    footer.gdOffset = e + 1;
    footer.Encode(image + (e + dirSectors + 2) * 512);
    r = file->WriteBytes(0, image, bytes, nullptr, 0);
    m_pMemMgr->Free(image);
    if (r == api::kOk) {
        r = file->Flush(0);
    }
    if (r != api::kOk) {
        return ImBase::Report(r, kSource, __LINE__);
    }
    *fileSize = total * 512;
    return api::kOk;
}

// Creates the extent files first and the descriptor last, because the text holds the CID chosen
// along the way and an embedded one needs its extent open. On failure the files made here are
// marked for deletion and closed.
Result ImDiskVmdk::CreateInternal(const char* path, uint32_t flags, const void*, uint32_t,
                                  ImDisk* parent, const char* parentPath, ImageCreationInfo* info) {
    if (path == nullptr || info == nullptr || info->size == 0) {
        return ImBase::Report(api::kErrInvalid, kSource, __LINE__);
    }
    uint32_t count = 0;
    VMDKDescParserResult* rec = nullptr;
    Result r = BuildDescriptorInfo(path, parent, parentPath, info, &count, &rec);
    if (r != api::kOk) {
        return ImBase::Report(r, kSource, __LINE__);
    }
    VmdkFormatInfo f;
    std::memcpy(&f, &info->format, sizeof f);
    const bool stream = rec->info.createType == kVmdkStreamOptimized;
    const bool writable = stream && rec->extents[0].access == kVmdkRW;
    const bool embedded = (rec->info.flags & kVmdkEmbedded) != 0;
    // Sizes the embedded descriptor area before the CID is chosen. WriteDescriptor measures the
    // final text again and refuses one that does not fit.
    const size_t textBytes = m_parser.CalcSize(kVmdkDefaultEol, rec);
    char folder[PATH_MAX];
    if (!FolderOf(path, folder, sizeof folder)) {
        m_parser.FreeResult(rec);
        return ImBase::Report(api::kErrInvalid, kSource, __LINE__);
    }
    r = ReallocateExtents(count);
    IMultiPartFile* descFile = nullptr;
    uint64_t running = 0;
    for (uint32_t i = 0; r == api::kOk && i < count; ++i) {
        const VMDKDescExtent& e = rec->extents[i];
        char full[PATH_MAX];
        if (embedded && i == 0) {
            safe_strcpy(full, sizeof full, path);
        } else {
            const int n = std::snprintf(full, sizeof full, "%s%s%s", folder,
                                        folder[0] != '\0' ? "/" : "", e.fileName);
            if (n < 0 || static_cast<size_t>(n) >= sizeof full) {
                r = api::kErrNameTooLong;
                break;
            }
        }
        IMultiPartFile* file = nullptr;
        r = CreateImageFileEx(m_pMemMgr, m_param.log, m_param.fileIo, full,
                              (flags * 256) & kPassThrough, &file);
        if (r != api::kOk) {
            break;
        }
        if (i == 0) {
            uint64_t seed = 0;
            file->GetTimes(&seed, nullptr, nullptr);
            uint32_t cid = kVmdkNoParent;
            uint8_t id[16];
            // The identifier comes from the time of the new file as a seed, which changes with
            // each try. 0 and kVmdkNoParent are skipped: the second would make a child of this
            // disk look like one without a parent, and 0 stands for a parent without a record.
            while (cid == kVmdkNoParent || cid == 0) {
                generate_id(seed++, id);
                std::memcpy(&cid, id, 4);
            }
            rec->info.CID = cid;
        }
        ImExtent* extent = nullptr;
        if (e.type == kVmdkFlat) {
            auto* flat = api::MemNew<ImExtentFlat>(m_pMemMgr, this, m_pMemMgr, m_param.log);
            r = flat == nullptr ? api::kErrNoMemory : file->SetSize(e.size * 512);
            if (r == api::kOk) {
                r = flat->Open(file, 0, e.size * 512, 512, true);
            }
            if (r != api::kOk && flat != nullptr) {
                flat->Close(false);
                flat = nullptr;
            }
            extent = flat;
        } else {
            const uint64_t descSectors = embedded && i == 0 ? Ceil(textBytes, 512) : 0;
            uint64_t fileSize = 0;
            if (stream && !writable) {
                r = CreateEmptySparseStreamOptimizedExtent(file, descSectors, e.size, &fileSize);
            } else {
                // The writable stream layout gets its directory at the front but carries the flags
                // for compression and markers, so WriteBytes sends its data through
                // SimpleWriteBytes.
                r = CreateEmptySparseHostedExtent(file, descSectors, e.size,
                                                  writable ? kVmdkCompressed | kVmdkMarkers : 0,
                                                  &fileSize);
            }
            auto* sparse = r == api::kOk
                               ? api::MemNew<ImExtentVmdk>(m_pMemMgr, this, m_pMemMgr, m_param.log)
                               : nullptr;
            if (r == api::kOk && sparse == nullptr) {
                r = api::kErrNoMemory;
            }
            if (r == api::kOk) {
                r = sparse->Open(file, fileSize, running, nullptr);
            }
            if (r != api::kOk && sparse != nullptr) {
                sparse->Close(false);
                sparse = nullptr;
            }
            if (sparse != nullptr) {
                // An extent with markers but without a footer counts as writable while it is
                // fresh, so the writable stream layout depends on this call to take any data.
                // After a later open it is read-only.
                sparse->SetFresh();
            }
            extent = sparse;
        }
        if (r != api::kOk) {
            // The extent has been closed without its file or was never made, so the file is
            // removed here. Files of earlier extents are removed by the error path at the end.
            file->SetDeleteOnExit(true);
            file->Close();
            break;
        }
        m_ppExtents[i] = extent;
        running += e.size;
    }
    // The disk owns the record from here, even if an extent failed, so the error path below frees
    // it through m_pRecord and nothing else may.
    m_pRecord = rec;
    if (r == api::kOk && !embedded) {
        r = CreateImageFileEx(m_pMemMgr, m_param.log, m_param.fileIo, path,
                              (flags * 256) & kPassThrough, &descFile);
        if (r == api::kOk) {
            m_pDescFile = descFile;
        }
    }
    if (r == api::kOk) {
        r = WriteDescriptor(rec);
    }
    if (r == api::kOk) {
        r = AllocateBuffers();
    }
    // Starts the pass right away so that the new disk accepts writes; a stream with a footer
    // refuses them otherwise.
    if (r == api::kOk && stream && !writable) {
        r = InternalOpenForCommit();
    }
    if (r != api::kOk) {
        for (uint32_t i = 0; i < m_extentCount; ++i) {
            if (m_ppExtents[i] != nullptr) {
                // The file is marked for deletion before Close, which closes it and deletes the
                // extent; afterwards neither can be reached.
                IMultiPartFile* file = m_ppExtents[i]->GetFile();
                if (file != nullptr) {
                    file->SetDeleteOnExit(true);
                }
                m_ppExtents[i]->Close(true);
                m_ppExtents[i] = nullptr;
            }
        }
        ReallocateExtents(0);
        if (m_pDescFile != nullptr) {
            m_pDescFile->SetDeleteOnExit(true);
            m_pDescFile->Close();
            m_pDescFile = nullptr;
        }
        m_parser.FreeResult(m_pRecord);
        m_pRecord = nullptr;
        return ImBase::Report(r, kSource, __LINE__);
    }
    return api::kOk;
}

// ---- descriptor rewrites -----------------------------------------------------------

Result ImDiskVmdk::WriteDescriptor(const VMDKDescParserResult* record) {
    if (record == nullptr) {
        return ImBase::Report(api::kErrInvalid, kSource, __LINE__);
    }
    // Takes the separate descriptor file if there is one, else the area reserved in the first
    // extent. That area cannot grow, since tables follow it, so a text that is too long is refused
    // before anything is written.
    IMultiPartFile* file = m_pDescFile;
    uint64_t at = 0;
    uint64_t room = 0;
    uint32_t eol = kVmdkDefaultEol;
    if (file == nullptr) {
        auto* e = m_extentCount > 0 ? dynamic_cast<ImExtentVmdk*>(m_ppExtents[0]) : nullptr;
        if (e == nullptr || e->GetHeader().descriptorOffset == 0) {
            return ImBase::Report(kErrDamaged, kSource, __LINE__);
        }
        file = e->GetFile();
        const VmdkSparseHeader& h = e->GetHeader();
        at = h.descriptorOffset * 512;
        room = h.descriptorSize * 512;
        if (h.eol[0] != 0 && h.eol[1] != 0) {
            eol = h.EolChars();
        }
    }
    const size_t size = m_parser.CalcSize(eol, record);
    if (m_pDescFile == nullptr && size > room) {
        return ImBase::Report(api::kErrInvalid, kSource, __LINE__);
    }
    // In the embedded case the whole area is written, with zeros after the text, so no remains of
    // a longer earlier text can be parsed as lines. A separate file is cut to the new length
    // instead.
    const size_t bytes = m_pDescFile == nullptr ? static_cast<size_t>(room) : size;
    auto* text = static_cast<uint8_t*>(m_pMemMgr->Malloc(bytes, api::kMallocZero));
    if (text == nullptr) {
        return ImBase::Report(api::kErrNoMemory, kSource, __LINE__);
    }
    Result r = m_parser.WriteDesc(text, size, eol, record);
    if (r == api::kOk && m_pDescFile != nullptr) {
        r = file->SetSize(size);
    }
    if (r == api::kOk) {
        r = file->WriteBytes(at, text, bytes, nullptr, 0);
    }
    if (r == api::kOk) {
        r = file->Flush(0);
    }
    m_pMemMgr->Free(text);
    return r == api::kOk ? r : ImBase::Report(r, kSource, __LINE__);
}

// Links the image to a new parent, or detaches it when path is null. The changes go into a copy of
// the record, which replaces m_pRecord after the file has been written, so on an error the disk
// goes on with its old record.
Result ImDiskVmdk::SetParentLink(const char* path, ImageDisk* parent) {
    if (m_pRecord == nullptr) {
        return ImBase::Report(api::kErrInvalid, kSource, __LINE__);
    }
    VMDKDescParserResult* copy = m_parser.CopyResult(m_pRecord);
    if (copy == nullptr) {
        return ImBase::Report(api::kErrNoMemory, kSource, __LINE__);
    }
    Result r = api::kOk;
    const char* self = GetFilePath(0);
    if (path != nullptr) {
        const uint32_t need = self != nullptr ? fullpath2rel(path, self, nullptr, 0, true, '/') : 0;
        char* rel =
            need != 0 ? static_cast<char*>(m_pMemMgr->Malloc(need + 1, uint32_t{0})) : nullptr;
        if (rel == nullptr || fullpath2rel(path, self, rel, need, true, '/') != need) {
            r = api::kErrInvalid;
            m_pMemMgr->Free(rel);
        } else {
            rel[need] = '\0';
            m_pMemMgr->Free(copy->parentFileNameHint);
            copy->parentFileNameHint = rel;
        }
        auto* vmdk = dynamic_cast<ImDiskVmdk*>(parent);
        // A VMDK parent supplies the CID, and the adapter and geometry bits are cleared because
        // RetrieveDescInfo takes those values from the parent. Without a VMDK parent object just
        // the hint changes and the recorded parentCID stays.
        if (r == api::kOk && vmdk != nullptr && vmdk->m_pRecord != nullptr) {
            copy->info.parentCID = vmdk->m_pRecord->info.CID;
            copy->info.flags &=
                ~(kVmdkHasAdapter | kVmdkHasCylinders | kVmdkHasHeads | kVmdkHasSectors);
        }
    } else {
        // Once detached, the image can no longer inherit anything, so the values are fetched while
        // the chain is still in place. An adapter found nowhere becomes IDE.
        VMDKDescInfo inherited;
        RetrieveDescInfo(&inherited);
        m_pMemMgr->Free(copy->parentFileNameHint);
        copy->parentFileNameHint = nullptr;
        copy->info.parentCID = kVmdkNoParent;
        if ((copy->info.flags & kVmdkHasAdapter) == 0) {
            copy->info.adapterType =
                (inherited.flags & kVmdkHasAdapter) != 0 ? inherited.adapterType : kVmdkAdapterIde;
            copy->info.flags |= kVmdkHasAdapter;
        }
        const uint32_t geometry = kVmdkHasCylinders | kVmdkHasHeads | kVmdkHasSectors;
        // Unless the image has all three geometry values itself, they are computed anew from the
        // disk size and adapter type, so that they fit together.
        if ((copy->info.flags & geometry) != geometry) {
            VmdkFormatInfo f = {};
            f.adapterType = copy->info.adapterType;
            FormatInfo fi;
            std::memset(&fi, 0, sizeof fi);
            std::memcpy(&fi, &f, sizeof f);
            uint64_t c = 0;
            uint32_t h = 0;
            uint32_t s = 0;
            GetVMDKGeometry(GetSize(), &fi, c, h, s);
            copy->info.cylinders = static_cast<uint32_t>(c);
            copy->info.heads = h;
            copy->info.sectors = s;
            copy->info.flags |= geometry;
        }
    }
    if (r == api::kOk) {
        r = WriteDescriptor(copy);
    }
    if (r != api::kOk) {
        m_parser.FreeResult(copy);
        return ImBase::Report(r, kSource, __LINE__);
    }
    m_parser.FreeResult(m_pRecord);
    m_pRecord = copy;
    return api::kOk;
}

// Passes no parent object, so a path changes the hint and keeps the parentCID; a null path
// detaches the image from its parent.
Result ImDiskVmdk::UpdateDescriptor(const char* parentPath) {
    return SetParentLink(parentPath, nullptr);
}

}  // namespace imagemgm
