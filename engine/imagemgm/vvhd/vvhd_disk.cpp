/*
 * Runs a sparse disk image kept in a main file plus a data file per stored extent, on top of an
 * optional parent image. A read or write passes from the extent to a small cache of unpacked
 * blocks; a miss or an eviction goes through a two-level index, from BAT entry to page to 24-byte
 * address, to a record in the extent's file. Changes go out in dependency order: records, index
 * pages, BAT, extent infos, and at close the disk info and end record. The image owns the disk
 * info, the providers and the main file's end-of-data counter; extents and indexes borrow them by
 * pointer, so they must outlive both.
 */
#include "imagemgm/vvhd/vvhd_disk.h"

#include <sys/random.h>

#include <cstring>
#include <ctime>

#include "arc/api/compress.h"
#include "base/byte_order.h"
#include "core/api/interface.h"
#include "core/api/rwblock.h"
#include "crypto/api/crypt.h"
#include "hash/api/hash.h"
#include "imagemgm/base/imfile.h"
#include "imagemgm/base/impart.h"
#include "imagemgm/base/imsettings.h"
#include "imagemgm/base/imutil.h"
#include "imagemgm/vvhd/vvhd_block.h"
#include "imagemgm/vvhd/vvhd_file.h"

namespace imagemgm {
namespace {

constexpr char kSource[] = "imagemgm/src/vvhd/vvhddisk";

using base::LoadLe32;
using base::LoadLe64;
using base::StoreLe32;
using base::StoreLe64;

constexpr uint32_t kModeWritable = api::kFileRead | api::kFileWrite;
constexpr uint32_t kModeReadOnly = api::kFileRead | 0x400;
// Passed to CreateImageFileEx when the creation flags have 0x2000 set.
constexpr uint32_t kPassThrough = 0x200000;
// Taken when the caller leaves the block size at 0: 512 KiB, or 1024 sectors of 512 bytes.
constexpr uint32_t kDefaultBlockSize = 0x80000;
// In sectors, whatever their size: 16,384 sectors are 8 MiB at 512 bytes. CreateInternal refuses a
// smaller disk.
constexpr uint64_t kMinimumSectors = 0x4000;
// Used lengths on the disk leave out a record's first 32 bytes, so 2016 here means fields up to
// byte 2048, where the key blob begins.
constexpr uint32_t kInfoUsed = 2016;
// Offset of the wrapped key in the disk info; it follows the fixed fields directly.
constexpr uint32_t kInfoBlob = 2048;
// The link field holds 512 UTF-16 units, 1024 bytes from offset 224 to 1248. MakeLink fills at
// most 511 of them, so the last stays zero.
constexpr uint32_t kMaxLinkUnits = 512;
// Extent numbers stay below this, so the number in an extent's file name has at most three digits.
constexpr uint32_t kMaxExtents = 1000;
// No disk info this format writes is longer; a longer one is damage.
constexpr uint32_t kMaxInfoSize = 1 << 16;
// All bits set means "not there" for a BAT entry, an address's offset, a cached page and a cache
// slot. Filling memory with 0xFF therefore makes a table of absent entries.
constexpr uint64_t kNone = ~uint64_t{0};
// CreateInternal copies this without its terminator to offset 2016, after the key blob is in
// place. It must stay within 32 bytes or it would overwrite the start of the blob at 2048.
constexpr char kRevision[] = "Qzu $Revision: 270730 $";

// Disk info offsets.
constexpr uint32_t kDiId = 32;
// All zeros in an image without a parent; AcceptParent compares it with the id the parent reports.
constexpr uint32_t kDiParentId = 48;
constexpr uint32_t kDiCreated = 64;
constexpr uint32_t kDiModified = 72;
// In sectors, not bytes.
constexpr uint32_t kDiTotal = 80;
// In bytes. All ones stands for no limit here, while callers give and get 0 for that.
constexpr uint32_t kDiMaxPart = 88;
// Where the main file's data ended at the last close. The next writable session appends from here,
// over the end record.
constexpr uint32_t kDiEnd = 96;
constexpr uint32_t kDiAppValue = 104;
constexpr uint32_t kDiAppVersion = 112;
constexpr uint32_t kDiVersion = 116;
// The caller's four low bits, plus kVvhdSelfDescribing when whole-block writes are asked for.
constexpr uint32_t kDiFlags = 120;
constexpr uint32_t kDiMedia = 124;
constexpr uint32_t kDiSector = 128;
constexpr uint32_t kDiBlock = 132;
constexpr uint32_t kDiExtents = 136;
constexpr uint32_t kDiCompress = 140;
constexpr uint32_t kDiLevel = 144;
constexpr uint32_t kDiCipher = 148;
// Zero when the image stores no wrapped key, as for a raw-access creation.
constexpr uint32_t kDiBlobLength = 152;
constexpr uint32_t kDiLabel = 160;
// Relative path of the parent as zero-terminated UTF-16; a zero first unit means no parent.
constexpr uint32_t kDiLink = 224;
constexpr uint32_t kDiRevision = 2016;

// Extent info offsets.
constexpr uint32_t kEiId = 32;
// Position on the whole disk, in sectors. Together with the capacity it tells OpenInternal where
// gaps lie.
constexpr uint32_t kEiFirst = 48;
constexpr uint32_t kEiCapacity = 56;
// Append position in the extent's own file, refreshed whenever the info is written.
constexpr uint32_t kEiUsed = 64;
// Goes up by one when GetBlock makes a block that has no address yet; nothing here lowers it.
constexpr uint32_t kEiBlocks = 72;
constexpr uint32_t kEiMaxPart = 80;
// Offset in the main file of the newest parts record. Both 0 and all ones mean there is none.
constexpr uint32_t kEiPartsInfo = 88;
constexpr uint32_t kEiParts = 96;
constexpr uint32_t kEiNumber = 100;
constexpr uint32_t kEiSector = 104;
constexpr uint32_t kEiBlock = 108;
constexpr uint32_t kEiFlags = 112;
constexpr uint32_t kEiPerPage = 120;
// Counts the terminating zero, so it is at least 2 for a usable name.
constexpr uint32_t kEiNameLength = 124;
// Extra bytes counted in when locating the BAT behind the name. Create writes 0, but Open honours
// another value.
constexpr uint32_t kEiGap = 132;
// In bytes: 8 for each index page.
constexpr uint32_t kEiBatSize = 136;
constexpr uint32_t kMaxName = 1024;

// Extent descriptor offsets.
constexpr uint32_t kDeHead = 104;
constexpr uint32_t kDeId = 32;
constexpr uint32_t kDeCapacity = 56;
// The extent's number. The descriptor's position in the sequence of parts is a different field, at
// offset 8.
constexpr uint32_t kDeNumber = 64;
constexpr uint32_t kDeSector = 68;
constexpr uint32_t kDeBlock = 72;
constexpr uint32_t kDeFlags = 76;
constexpr uint32_t kDeCompress = 84;
constexpr uint32_t kDeLevel = 88;
constexpr uint32_t kDeCipher = 92;
// The wrapped key of this length follows the 104-byte head.
constexpr uint32_t kDeBlobLength = 96;

// Index page offsets.
constexpr uint32_t kVeaExtent = 32;
// The first block the page covers, page number times entries per page; GetPage checks it to catch
// a page that belongs elsewhere.
constexpr uint32_t kVeaFirst = 36;
constexpr uint32_t kVeaPerPage = 44;
// Entries of 24 bytes: offset (8), reserved (8), allocated size (4), reserved (4).
constexpr uint32_t kVeaEntries = 52;

// Gives 4096 for 1 and for 4096, and 8192 for 4097. The argument must not exceed 2^64 - 4096,
// since the addition would wrap and the result be 0.
uint64_t RoundUp4K(uint64_t n) {
    return (n + 4095) & ~uint64_t{4095};
}

// The flags take three bytes, low byte first, and the fourth is the fill byte, so a plain 32-bit
// load would mix that in. Bytes D0 01 00 give 0x1D0: CRC-32C, encrypted, compressed, bitmap.
uint32_t RecordFlags(const uint8_t* rec) {
    return uint32_t{rec[kVbdFlags]} | uint32_t{rec[kVbdFlags + 1]} << 8 |
           uint32_t{rec[kVbdFlags + 2]} << 16;
}

// The header checksum alone (bytes 0 to 23), for records whose body
// changes in place.
uint32_t HeaderCrc(api::IHash* hash, const uint8_t* rec) {
    // The range stops at byte 24 because the checksum itself is stored there. Fields behind it,
    // such as an extent's used length, can change without touching this value.
    uint32_t crc = 0;
    if (hash != nullptr) {
        CallHash<api::IHash>(hash, rec, 24, &crc);
    } else {
        crc = FastCrc32(rec, 24, 0);
    }
    return crc;
}

// The part of a path up to its last separator, included.
uint32_t DirectoryLength(const char* path) {
    // A path without a recognised name counts as having no directory, so MakePath then yields the
    // bare file name.
    const char* name = nullptr;
    parse_path(path, &name, nullptr);
    return name != nullptr ? static_cast<uint32_t>(name - path) : 0;
}

// An extent file name from the image: one plain name in the image's folder.
bool PlainName(const char* name, uint32_t length) {
    // The length includes the terminator. Testing the last byte first keeps strlen inside the
    // buffer, and comparing its result rejects a name with a zero in the middle.
    if (length < 2 || name[length - 1] != '\0' || std::strlen(name) != length - 1) {
        return false;
    }
    // These two hold no separator, so the loop below would let them pass although they name
    // folders.
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
        return false;
    }
    // MakePath appends the name to the main file's folder unchanged; a separator or drive colon
    // would lead out of it.
    for (uint32_t i = 0; i + 1 < length; ++i) {
        if (name[i] == '/' || name[i] == '\\' || name[i] == ':') {
            return false;
        }
    }
    return true;
}

}  // namespace

// Hands out the text held by the image settings without copying it, so the caller must not free
// it.
void GetDefaultVvhdKey(const void** key, uint32_t* length) {
    const ImageSettings& settings = GetImageSettings();
    *key = settings.defaultKeyText;
    *length = settings.defaultKeyTextLength;
}

// The size is in sectors. The format info plays no part: the geometry follows from the size alone.
void GetVVHDGeometry(uint64_t size, FormatInfo*, uint64_t& cylinders, uint32_t& heads,
                     uint32_t& sectorsPerTrack) {
    CalculateLBAGeometry(size, cylinders, heads, sectorsPerTrack);
}

// Turns a count of 100 ns ticks since 1601 into UTC text such as "1970.01.02 00:00", which is what
// 864,000,000,000 ticks past the 1970 epoch give. The output needs room for 17 bytes.
void AsciiTime(uint64_t time, char* out) {
    if (out == nullptr) {
        return;
    }
    constexpr uint64_t kEpochDelta = 116444736000000000ull;  // 1601 to 1970
    // Times before 1970 become 0 and print as the epoch, since the unsigned subtraction would
    // otherwise wrap to a huge value.
    const int64_t seconds =
        time >= kEpochDelta ? static_cast<int64_t>((time - kEpochDelta) / 10000000) : 0;
    const time_t t = static_cast<time_t>(seconds);
    struct tm parts = {};
    gmtime_r(&t, &parts);
    char text[32];
    // The remainder keeps the year at four digits, so the text has exactly 16 characters and the
    // fixed 17-byte copy below takes its terminator too.
    std::snprintf(text, sizeof text, "%04d.%02d.%02d %02d:%02d", (parts.tm_year + 1900) % 10000,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min);
    std::memcpy(out, text, 17);
    out[16] = '\0';
}

// Writes whole units, rounded down: 1,610,612,736 bytes give "1 GB, 512 MB", and anything under 1
// MiB gives "0 GB, 0 MB". The output must have 48 bytes; the result is the text length without the
// terminator.
uint32_t AsciiNumber(uint64_t bytes, char* out) {
    if (out == nullptr) {
        return 0;
    }
    const uint64_t gib = bytes >> 30;
    // The bits above ten are whole gigabytes and already counted in the first number.
    const uint64_t mib = (bytes >> 20) & 1023;
    const int n = std::snprintf(out, 48, "%llu GB, %llu MB", static_cast<unsigned long long>(gib),
                                static_cast<unsigned long long>(mib));
    return n > 0 ? static_cast<uint32_t>(n) : 0;
}

// ---- block index ---------------------------------------------------------------

ImAllocTableIndex::~ImAllocTableIndex() {
    // Changed pages are still written here, through both files, so the owner must destroy the
    // index before closing either. The result is lost; a caller that must know of a failure calls
    // Flush first.
    Flush();
    for (Page& p : m_cache) {
        m_pMemMgr->Free(p.record);
    }
    delete m_pBat;
}

Result ImAllocTableIndex::Fail(Result code, int line) const {
    return ImBase::Report(code, kSource, line);
}

// Sets up two levels: a BAT of 8-byte entries at batOffset in the main file, one per page, and
// pages with one address per block. The end-of-data counter is kept by pointer because pages are
// appended to the same file as the image's other records. A null data file means there are no
// records to flush ahead of the pages.
Result ImAllocTableIndex::Init(api::IFile* mainFile, api::IFile* dataFile, api::IHash* hash,
                               uint64_t batOffset, uint64_t totalBlocks, uint32_t extent,
                               uint32_t entriesPerPage, uint64_t* endOfData) {
    // A second Init on the same object is refused. The entries per page must be the built-in
    // number because the page buffers and the page record have a fixed size.
    if (m_pBat != nullptr || mainFile == nullptr || endOfData == nullptr || totalBlocks == 0 ||
        entriesPerPage != kVvhdEntriesPerPage) {
        return Fail(api::kErrInvalid, __LINE__);
    }
    for (Page& p : m_cache) {
        // The buffers are made once and reused for whichever pages are cached; the offset kNone
        // marks one as empty.
        p.record = static_cast<uint8_t*>(m_pMemMgr->Malloc(kVvhdPageWrite, api::kMallocZero));
        p.offset = kNone;
        if (p.record == nullptr) {
            return Fail(api::kErrNoMemory, __LINE__);
        }
    }
    m_pBat = api::MemNew<ImAllocTableD>(m_pMemMgr, m_pMemMgr, m_pLog);
    if (m_pBat == nullptr) {
        return Fail(api::kErrNoMemory, __LINE__);
    }
    // Rounded up, so a single block past a full page takes one more page.
    m_pages = (totalBlocks + entriesPerPage - 1) / entriesPerPage;
    Result r = m_pBat->Init(mainFile, batOffset, m_pages, 8);
    if (r != api::kOk) {
        return Fail(r, __LINE__);
    }
    // Set only once the BAT is ready. Flush takes a null file as nothing to do, so destroying an
    // index whose Init failed writes nothing.
    m_pFile = mainFile;
    m_pDataFile = dataFile;
    m_pHash = hash;
    m_totalBlocks = totalBlocks;
    m_extent = extent;
    m_perPage = entriesPerPage;
    m_pEndOfData = endOfData;
    return api::kOk;
}

Result ImAllocTableIndex::ZeroInit() {
    if (m_pBat == nullptr) {
        return Fail(api::kErrInvalid, __LINE__);
    }
    // Bytes of 0xFF make every BAT entry read as kNone, meaning no page yet. A table of zeros
    // would name a page at offset 0.
    Result r = m_pBat->ZeroInit(0xFF);
    return r == api::kOk ? r : Fail(r, __LINE__);
}

Result ImAllocTableIndex::FlushData() {
    // Null while an extent is being created, before SetDataFile, and for an extent opened
    // read-only.
    if (m_pDataFile == nullptr) {
        return api::kOk;
    }
    Result r = m_pDataFile->Flush(0);
    return r == api::kOk ? r : Fail(r, __LINE__);
}

// Shared by eviction, page creation and Flush, so the order of records before page holds on each
// of these paths.
Result ImAllocTableIndex::WritePage(Page* page) {
    // The records the page names reach the disk first.
    Result r = FlushData();
    if (r != api::kOk) {
        return r;
    }
    // The write is longer than the record; the tail is cleared so that nothing left in the reused
    // buffer lands in the file.
    std::memset(page->record + kVvhdPageRecord, 0, kVvhdPageWrite - kVvhdPageRecord);
    // Stamped last, after the entries have their final values, and over the record without the
    // padding.
    r = CalcBlockCrc(m_pHash, page->record, kVvhdPageRecord, true);
    size_t done = 0;
    if (r == api::kOk) {
        r = m_pFile->WriteBytes(page->offset, page->record, kVvhdPageWrite, &done, 0);
    }
    // A short write counts as a failure even when the call itself reports success.
    if (r == api::kOk && done != kVvhdPageWrite) {
        r = api::kErrWrite;
    }
    if (r != api::kOk) {
        return Fail(r, __LINE__);
    }
    // Cleared only after the write succeeded, so a failed page stays dirty and the next Flush
    // tries it again.
    page->dirty = false;
    return api::kOk;
}

// Finds the page in the cache, else loads it, else makes it when create is set. Without create an
// absent page is success with a null *out, which tells the caller that none of its blocks is
// stored. The pointer holds until a later call reuses the slot.
Result ImAllocTableIndex::GetPage(uint64_t number, bool create, Page** out) {
    *out = nullptr;
    Page* victim = nullptr;
    for (Page& p : m_cache) {
        if (p.offset != kNone && p.number == number) {
            p.lastUse = ++m_clock;
            *out = &p;
            return api::kOk;
        }
        // Picks the slot to reuse: an empty one if there is any, otherwise the one used longest
        // ago.
        if (victim == nullptr ||
            (victim->offset != kNone && (p.offset == kNone || p.lastUse < victim->lastUse))) {
            victim = &p;
        }
    }
    uint64_t offset = 0;
    Result r = m_pBat->Read(number, &offset);
    if (r != api::kOk) {
        return Fail(r, __LINE__);
    }
    // The BAT returns the eight stored bytes as they lie on the disk, so they are read again as
    // little-endian.
    offset = base::LoadLe64(reinterpret_cast<const uint8_t*>(&offset));
    if (offset == kNone && !create) {
        return api::kOk;
    }
    // The old page is saved before its buffer is overwritten, since its changes exist nowhere
    // else. On failure it stays cached and dirty.
    if (victim->offset != kNone && victim->dirty) {
        r = WritePage(victim);
        if (r != api::kOk) {
            return r;
        }
    }
    // Marked empty while the buffer is rebuilt. An error below then leaves an unused slot instead
    // of a half-filled buffer still found under the old number.
    victim->offset = kNone;
    uint8_t* rec = victim->record;
    if (offset == kNone) {
        std::memset(rec, 0, kVvhdPageWrite);
        StoreLe32(rec, kVvhdPageMagic);
        StoreLe32(rec + 4, kVvhdPageAllocated);
        // Stored as number + 1, so page 0 carries 1 and a zeroed area does not pass for it.
        StoreLe32(rec + 8, static_cast<uint32_t>(number + 1));
        StoreLe32(rec + 16, kVvhdPageRecord - 32);
        StoreLe32(rec + kVeaExtent, m_extent);
        StoreLe64(rec + kVeaFirst, number * m_perPage);
        StoreLe32(rec + kVeaPerPage, m_perPage);
        // All ones makes every block of the new page read as absent.
        std::memset(rec + kVeaEntries, 0xFF, size_t{24} * m_perPage);
        // The page lies on the disk before the BAT names it.
        victim->offset = *m_pEndOfData;
        victim->number = number;
        // Also sets the checksum and clears the dirty flag, so a fresh page matches the disk right
        // away.
        r = WritePage(victim);
        if (r != api::kOk) {
            victim->offset = kNone;
            return r;
        }
        uint8_t entry[8];
        StoreLe64(entry, victim->offset);
        // The shared end of data moves only after this entry is written. If either write fails,
        // the space is still free and the next record takes it.
        r = m_pBat->Write(number, entry);
        if (r != api::kOk) {
            victim->offset = kNone;
            return Fail(r, __LINE__);
        }
        *m_pEndOfData += kVvhdPageAllocated;
    } else {
        size_t done = 0;
        r = m_pFile->ReadBytes(offset, rec, kVvhdPageRecord, &done, 0);
        // A page that ends early means damage, not a page with fewer entries.
        if (r == api::kOk && done != kVvhdPageRecord) {
            r = kErrDamaged;
        }
        if (r != api::kOk) {
            return Fail(r, __LINE__);
        }
        const uint32_t allocated = LoadLe32(rec + 4);
        const uint32_t used = LoadLe32(rec + 16);
        // Number, first block and entries per page must agree with the page asked for, so a BAT
        // entry leading to a wrong but intact page is caught. The sum is done in 64 bits because a
        // used length near 2^32 would wrap and look small.
        if (LoadLe32(rec) != kVvhdPageMagic || LoadLe32(rec + 8) != number + 1 ||
            allocated < kVvhdPageRecord || uint64_t{used} + 32 > allocated ||
            used + 32 != kVvhdPageRecord || LoadLe64(rec + kVeaFirst) != number * m_perPage ||
            LoadLe32(rec + kVeaPerPage) != m_perPage) {
            return Fail(kErrDamaged, __LINE__);
        }
        if (!CheckBlockCrc(m_pHash, rec, kVvhdPageRecord, true)) {
            return Fail(kErrChecksum, __LINE__);
        }
        // The slot takes its new identity only after the shape and checksum tests have passed.
        victim->offset = offset;
        victim->number = number;
        victim->dirty = false;
    }
    victim->lastUse = ++m_clock;
    *out = victim;
    return api::kOk;
}

// An absent block is a success: the address comes back with offset kNone and not as an error.
// Callers must test the offset before using it.
Result ImAllocTableIndex::Read(uint64_t block, VvhdBlockAddress* address) {
    if (address == nullptr || m_pBat == nullptr || block >= m_totalBlocks) {
        return Fail(api::kErrInvalid, __LINE__);
    }
    Page* page = nullptr;
    Result r = GetPage(block / m_perPage, false, &page);
    if (r != api::kOk) {
        return r;
    }
    if (page == nullptr) {
        // Sets the offset to kNone and the size to ~0, the same values an unused entry in a real
        // page has.
        std::memset(address, 0xFF, sizeof *address);
        return api::kOk;
    }
    // Block b is entry b % m_perPage of page b / m_perPage, 24 bytes per entry.
    const uint8_t* entry = page->record + kVeaEntries + 24 * (block % m_perPage);
    address->offset = LoadLe64(entry);
    address->reserved = LoadLe64(entry + 8);
    address->allocated = LoadLe32(entry + 16);
    address->reserved2 = LoadLe32(entry + 20);
    return api::kOk;
}

// Changes the cached page and leaves the disk alone. Until the page is flushed or evicted, the
// index on the disk still names the former record, so that record must not be overwritten with
// something else.
Result ImAllocTableIndex::Write(uint64_t block, const VvhdBlockAddress& address) {
    if (m_pBat == nullptr || block >= m_totalBlocks) {
        return Fail(api::kErrInvalid, __LINE__);
    }
    Page* page = nullptr;
    Result r = GetPage(block / m_perPage, true, &page);
    if (r != api::kOk) {
        return r;
    }
    uint8_t* entry = page->record + kVeaEntries + 24 * (block % m_perPage);
    StoreLe64(entry, address.offset);
    // The reserved fields are set to ones whatever the caller's address holds.
    StoreLe64(entry + 8, kNone);
    StoreLe32(entry + 16, address.allocated);
    StoreLe32(entry + 20, ~uint32_t{0});
    page->dirty = true;
    return api::kOk;
}

// Saves changed pages and then the BAT. It stops at the first error, leaving the remaining pages
// dirty for another attempt.
Result ImAllocTableIndex::Flush() {
    if (m_pFile == nullptr || m_pBat == nullptr) {
        // Nothing is cached before a successful Init, so this is a plain success, which the
        // destructor relies on.
        return api::kOk;
    }
    for (Page& p : m_cache) {
        if (p.offset != kNone && p.dirty) {
            Result r = WritePage(&p);
            if (r != api::kOk) {
                return r;
            }
        }
    }
    Result r = m_pBat->Flush();
    return r == api::kOk ? r : Fail(r, __LINE__);
}

// ---- gaps ------------------------------------------------------------------------

Result ImExtentDummy::Close(bool) {
    // The object frees itself, so it must come from MemNew and must not be touched after Close.
    delete this;
    return api::kOk;
}

// Serves the range from the parent at the same place on the disk, or as zeros without a parent.
// The offset counts from the start of the gap.
Result ImExtentDummy::ReadBytes(uint64_t offset, void* buffer, size_t length, size_t& done,
                                uint32_t flags) {
    done = 0;
    // Nothing is passed on for a prefetch, and done stays 0 although the call succeeds.
    if ((flags & api::kRwPrefetch) != 0) {
        return api::kOk;
    }
    if (buffer == nullptr) {
        return ImBase::Report(api::kErrInvalid, kSource, __LINE__);
    }
    ImageDisk* parent = m_pDisk->GetParent();
    if (parent == nullptr) {
        std::memset(buffer, 0, length);
        done = length;
        return api::kOk;
    }
    size_t got = 0;
    // The gap's start turns the offset into a disk position: a gap from sector 2048 with 512-byte
    // sectors and offset 4096 reads the parent at byte 1,052,672.
    Result r = parent->ReadBytes(m_firstSector * m_pDisk->GetSectorSize() + offset, buffer, length,
                                 got, flags);
    // Fewer bytes than asked for is an error here, so the caller gets either the full length or a
    // failure.
    if (r == api::kOk && got != length) {
        r = api::kErrRead;
    }
    if (r != api::kOk) {
        if (m_pLog != nullptr) {
            m_pLog->RootError(static_cast<int32_t>(r), 0, "parent_disk->ReadBytes failed", kSource,
                              __LINE__);
            m_pLog->AddRootErrorParam("imagemgm", "ParentDiskReadBytes", "");
        }
        return ImBase::Report(r, kSource, __LINE__);
    }
    done = length;
    return api::kOk;
}

// A gap has no file behind it. The set of extents is fixed at creation, so a write here is refused
// and does not create one.
Result ImExtentDummy::WriteBytes(uint64_t, const void*, size_t, uint32_t, size_t& done, uint32_t) {
    done = 0;
    return ImBase::Report(api::kErrReadOnly, kSource, __LINE__);
}

// There are no blocks in a gap: the run is empty and the call succeeds. Either output may be null.
Result ImExtentDummy::GetBlockAllocRange(uint64_t, uint32_t, uint32_t* run, bool* allocated) {
    if (run != nullptr) {
        *run = 0;
    }
    if (allocated != nullptr) {
        *allocated = false;
    }
    return api::kOk;
}

void ImExtentDummy::TraceInfo() {
    if (m_pLog != nullptr) {
        m_pLog->Trace(api::kLogInfo, 4, "VVHD dummy extent");
    }
}

// ---- stored extents --------------------------------------------------------------

ImExtentVvhd::ImExtentVvhd(ImDiskVvhd* disk, api::IMemoryManager* mm, api::ILog* log)
    : ImExtent(mm, log), m_pDisk(disk) {}

// The index goes first because its destructor may still write pages through both files. Changed
// blocks in the cache are dropped, so they must have been flushed by Close(true) or Flush.
ImExtentVvhd::~ImExtentVvhd() {
    delete m_pIndex;
    for (uint32_t i = 0; i < m_slots; ++i) {
        delete m_pSlots[i].block;
    }
    m_pMemMgr->Free(m_pSlots);
    m_pMemMgr->Free(m_pPath);
    m_pMemMgr->Free(m_pDescriptor);
    if (m_pFile != nullptr) {
        m_pFile->Close();
    }
    // Counts the records SaveRecord left behind when a block no longer fitted its place; their
    // space in the file is not reused.
    if (m_pLog != nullptr) {
        m_pLog->Trace(api::kLogInfo, 4, "VVHD LostBlocks=%d LostBytes=0x%llx\n", m_lostBlocks,
                      static_cast<unsigned long long>(m_lostBytes));
    }
}

Result ImExtentVvhd::Fail(Result code, int line) const {
    return ImBase::Report(code, kSource, line);
}

// In sectors. The getters read the in-memory copy of the on-disk info, so they give what the next
// WriteExtentInfo would store.
uint64_t ImExtentVvhd::GetCapacity() {
    return LoadLe64(m_info + kEiCapacity);
}

uint64_t ImExtentVvhd::GetFirstSector() const {
    return LoadLe64(m_info + kEiFirst);
}

uint32_t ImExtentVvhd::GetNumber() const {
    return LoadLe32(m_info + kEiNumber);
}

IMultiPartFile* ImExtentVvhd::GetFile() {
    return m_pFile;
}

void ImExtentVvhd::TraceInfo() {
    if (m_pLog != nullptr) {
        m_pLog->Trace(api::kLogInfo, 4, "VVHD sparse extent");
    }
}

// The capacity need not be a multiple of the block size. With 1024 sectors per block and a
// capacity of 2500, block 2 starts at 2048 and has 452 sectors; block 3 starts past the end and
// has 0.
uint32_t ImExtentVvhd::BlockSectors(uint64_t block) const {
    const uint32_t perBlock = m_blockSize / m_sectorSize;
    const uint64_t capacity = LoadLe64(m_info + kEiCapacity);
    const uint64_t first = block * perBlock;
    if (first >= capacity) {
        return 0;
    }
    // Compared as a difference, which cannot wrap because the start lies below the capacity.
    return capacity - first < perBlock ? static_cast<uint32_t>(capacity - first) : perBlock;
}

// Joins the folder of the main file's first part with the given name. Images can be moved as a
// set, since the folder is not stored.
Result ImExtentVvhd::MakePath(const char* name) {
    const char* main = m_pMainFile->GetPartPath(0);
    if (main == nullptr) {
        return Fail(api::kErrInvalid, __LINE__);
    }
    const uint32_t dir = DirectoryLength(main);
    // The 1 is for the terminator, which the second copy brings along because it takes length -
    // dir bytes.
    const size_t length = dir + std::strlen(name) + 1;
    auto* path = static_cast<char*>(m_pMemMgr->Malloc(length, uint32_t{0}));
    if (path == nullptr) {
        return Fail(api::kErrNoMemory, __LINE__);
    }
    std::memcpy(path, main, dir);
    std::memcpy(path + dir, name, length - dir);
    // The former path is dropped only after the new one is complete, so a failure leaves it
    // intact.
    m_pMemMgr->Free(m_pPath);
    m_pPath = path;
    return api::kOk;
}

// Needs m_info filled in, as the sector and block sizes come from there. The disk info stays the
// image's buffer, so the image must not replace it once an extent has been set up.
Result ImExtentVvhd::Setup(uint32_t imageFlags, uint8_t* diskInfo) {
    m_raw = (imageFlags & kVvhdRawAccess) != 0;
    m_pDiskInfo = diskInfo;
    m_pHash = m_pDisk->GetHash();
    m_pCompress = m_pDisk->GetCompress();
    m_pCrypt = m_pDisk->GetCrypt();
    m_sectorSize = LoadLe32(m_info + kEiSector);
    m_blockSize = LoadLe32(m_info + kEiBlock);
    m_pIndex = api::MemNew<ImAllocTableIndex>(m_pMemMgr, m_pMemMgr, m_pLog);
    return m_pIndex != nullptr ? api::kOk : Fail(api::kErrNoMemory, __LINE__);
}

// Lays out the extent in the main file as info, name and BAT, then makes its data file and writes
// the descriptor as its first record. The caller supplies the geometry fields in info; the rest is
// filled in here. The shared end of data has moved past all of it when the data file is made.
Result ImExtentVvhd::Create(IMultiPartFile* mainFile, uint64_t* endOfData, const uint8_t* info,
                            uint8_t* diskInfo, uint32_t imageFlags) {
    // A set index means that this object has already been created or opened.
    if (mainFile == nullptr || info == nullptr || endOfData == nullptr || m_pIndex != nullptr) {
        return Fail(api::kErrInvalid, __LINE__);
    }
    m_pMainFile = mainFile;
    m_pEndOfData = endOfData;
    std::memcpy(m_info, info, sizeof m_info);
    Result r = Setup(imageFlags, diskInfo);
    if (r != api::kOk) {
        return r;
    }
    const uint32_t number = LoadLe32(m_info + kEiNumber);
    const char* main = mainFile->GetPartPath(0);
    if (main == nullptr || number >= kMaxExtents) {
        return Fail(api::kErrInvalid, __LINE__);
    }
    // The main file's name up to its last dot, "_e", the number, ".vbe".
    const char* name = nullptr;
    const char* extension = nullptr;
    parse_path(main, &name, &extension);
    uint32_t stem = static_cast<uint32_t>(extension - name);
    // Drops the dot when the extension pointer lies behind it, so that the suffix follows the bare
    // stem.
    if (stem > 0 && name[stem - 1] == '.') {
        --stem;
    }
    char suffix[16];
    // Two digits up to 99, three from 100: a main file "a.x" gives "a_e03.vbe" for extent 3 and
    // "a_e120.vbe" for extent 120.
    std::snprintf(suffix, sizeof suffix, number < 100 ? "_e%02u.vbe" : "_e%03u.vbe", number);
    const uint32_t nameLength = stem + static_cast<uint32_t>(std::strlen(suffix)) + 1;
    if (nameLength > kMaxName) {
        return Fail(api::kErrInvalid, __LINE__);
    }
    char fileName[kMaxName];
    std::memcpy(fileName, name, stem);
    std::memcpy(fileName + stem, suffix, nameLength - stem);
    r = MakePath(fileName);
    if (r != api::kOk) {
        return r;
    }
    const uint64_t capacity = LoadLe64(m_info + kEiCapacity);
    const uint32_t perBlock = m_blockSize / m_sectorSize;
    // A partly filled last block counts in full: 2500 sectors at 1024 per block take 3 blocks.
    const uint64_t blocks = (capacity + perBlock - 1) / perBlock;
    const uint64_t pages = (blocks + kVvhdEntriesPerPage - 1) / kVvhdEntriesPerPage;
    const uint64_t batSize = pages * 8;
    const uint64_t allocated = RoundUp4K(kVvhdExtentInfoSize + nameLength + batSize);
    // The allocated size is stored in 32 bits; a larger one would be cut and the walk from extent
    // to extent would go astray.
    if (allocated > 0xFFFFFFFF) {
        return Fail(api::kErrInvalid, __LINE__);
    }
    // The place is taken now, but the counter moves only after the name and the BAT have been
    // written.
    m_infoOffset = *endOfData;
    StoreLe32(m_info, kVvhdExtentMagic);
    StoreLe32(m_info + 4, static_cast<uint32_t>(allocated));
    StoreLe32(m_info + 8, number + 1);
    // The fixed fields end at 144, the 8-byte BAT size at 136 being the last, and 144 less the
    // uncounted 32 is 112.
    StoreLe32(m_info + 16, static_cast<uint32_t>(112 + nameLength + batSize));
    StoreLe32(m_info + kEiNameLength, nameLength);
    StoreLe32(m_info + 128, 0);
    StoreLe32(m_info + kEiGap, 0);
    StoreLe64(m_info + kEiBatSize, batSize);
    StoreLe64(m_info + kEiPartsInfo, 0);
    StoreLe64(m_info + kEiBlocks, 0);
    uint64_t created = 0;
    uint64_t times[2] = {};
    mainFile->GetTimes(&created, &times[0], &times[1]);
    // The extent number is mixed in so that the extents of one image do not share a seed. Open
    // uses the id to match the extent's file with this record.
    generate_id(created + number, m_info + kEiId);

    // No data file yet, because it is created further down; SetDataFile hands it over before the
    // first block can be written.
    r = m_pIndex->Init(mainFile, nullptr, m_pHash, m_infoOffset + kVvhdExtentInfoSize + nameLength,
                       blocks, number, kVvhdEntriesPerPage, endOfData);
    if (r != api::kOk) {
        return Fail(r, __LINE__);
    }
    size_t done = 0;
    // The name lies between the info and the BAT, so its length decides where the table begins.
    r = mainFile->WriteBytes(m_infoOffset + kVvhdExtentInfoSize, fileName, nameLength, &done, 0);
    if (r == api::kOk) {
        r = m_pIndex->ZeroInit();
    }
    if (r != api::kOk) {
        return Fail(r, __LINE__);
    }
    *endOfData += allocated;
    m_pFile = api::MemNew<ExtentFile>(m_pMemMgr, m_pMemMgr, m_pLog, m_pDisk->GetParam().fileIo);
    if (m_pFile == nullptr) {
        return Fail(api::kErrNoMemory, __LINE__);
    }
    // A creation that fails on the way leaves no file behind. CreateInternal clears this after the
    // last extent has been made.
    m_pFile->SetDeleteOnExit(true);
    r = m_pFile->ExtentOpenCreate(m_pPath, kModeWritable, api::kFileCreate, false, imageFlags);
    if (r != api::kOk) {
        return Fail(r, __LINE__);
    }
    const uint64_t maxPart = LoadLe64(m_info + kEiMaxPart);
    // A stored 0 means no limit on the size of a part.
    m_pFile->SetMaxPartSize(maxPart == 0 ? kUnboundedPartSize : maxPart);
    m_pFile->SetHelper(create_next_vvhd_name);
    m_pIndex->SetDataFile(m_pFile);
    m_mode = kModeWritable;
    // Goes in before any block, so the descriptor is at offset 0, where Open looks for it, and
    // records are appended after it.
    r = WriteExtentDescriptor();
    if (r != api::kOk) {
        return r;
    }
    // WriteExtentInfo skips a clean extent, and nothing else would have marked this new one. It
    // stays dirty so that the first full Flush records the parts.
    m_dirty = true;
    r = WriteExtentInfo();
    if (r != api::kOk) {
        return r;
    }
    // Slots are made at the first GetBlock, so an extent that is not used costs no block buffers.
    m_wanted = (imageFlags & kVvhdBigCache) != 0 ? 8 : 2;
    return api::kOk;
}

// Reads the info at *endOfData and then moves the counter past it, so extents must be opened in
// number order. After that come the data file, the index, the file's parts and the descriptor,
// each checked against what was read before.
Result ImExtentVvhd::Open(IMultiPartFile* mainFile, uint64_t* endOfData, uint32_t extent,
                          uint32_t mode, uint8_t* diskInfo, uint32_t imageFlags) {
    if (mainFile == nullptr || endOfData == nullptr || diskInfo == nullptr || m_pIndex != nullptr) {
        return Fail(api::kErrInvalid, __LINE__);
    }
    m_pMainFile = mainFile;
    m_pEndOfData = endOfData;
    m_infoOffset = *endOfData;
    size_t done = 0;
    Result r = mainFile->ReadBytes(m_infoOffset, m_info, sizeof m_info, &done, 0);
    if (r != api::kOk) {
        return Fail(r, __LINE__);
    }
    // Both lengths come from the disk and are used below to place other fields, so they are tested
    // before anything relies on them.
    const uint32_t allocated = LoadLe32(m_info + 4);
    const uint32_t used = LoadLe32(m_info + 16);
    if (done != sizeof m_info || LoadLe32(m_info) != kVvhdExtentMagic ||
        LoadLe32(m_info + 8) != extent + 1 || allocated < kVvhdExtentInfoSize ||
        uint64_t{used} + 32 > allocated) {
        return Fail(kErrDamaged, __LINE__);
    }
    // A stored value of 0 skips the comparison; any other must match bytes 0 to 23.
    const uint32_t stored = LoadLe32(m_info + 24);
    if (stored != 0 && stored != HeaderCrc(m_pDisk->GetHash(), m_info)) {
        return Fail(kErrChecksum, __LINE__);
    }
    r = Setup(imageFlags, diskInfo);
    if (r != api::kOk) {
        return r;
    }
    const uint64_t capacity = LoadLe64(m_info + kEiCapacity);
    const uint32_t nameLength = LoadLe32(m_info + kEiNameLength);
    const uint32_t gap = LoadLe32(m_info + kEiGap);
    const uint64_t batSize = LoadLe64(m_info + kEiBatSize);
    // The sector and block sizes must equal those of the disk info, since block numbers and
    // offsets are computed on both levels. Testing them for validity first also keeps the division
    // below from meeting a zero.
    if (!CheckSectorSize(m_sectorSize) || !CheckBlockSize(m_blockSize) ||
        m_sectorSize != LoadLe32(diskInfo + kDiSector) ||
        m_blockSize != LoadLe32(diskInfo + kDiBlock) || LoadLe32(m_info + kEiNumber) != extent ||
        LoadLe32(m_info + kEiPerPage) != kVvhdEntriesPerPage || nameLength == 0 ||
        nameLength > kMaxName || gap > allocated || capacity == 0 || batSize == 0) {
        return Fail(kErrDamaged, __LINE__);
    }
    const uint32_t perBlock = m_blockSize / m_sectorSize;
    const uint64_t blocks = (capacity + perBlock - 1) / perBlock;
    const uint64_t pages = (blocks + kVvhdEntriesPerPage - 1) / kVvhdEntriesPerPage;
    // The BAT must have exactly one entry per page for this capacity, and name, gap and table must
    // lie inside the record's allocated size.
    if (batSize != pages * 8 ||
        kVvhdExtentInfoSize + uint64_t{nameLength} + gap + batSize > allocated) {
        return Fail(kErrDamaged, __LINE__);
    }
    char name[kMaxName];
    r = mainFile->ReadBytes(m_infoOffset + kVvhdExtentInfoSize, name, nameLength, &done, 0);
    if (r == api::kOk && done != nameLength) {
        r = kErrDamaged;
    }
    // The name comes from the image and is joined to a folder, so it is tested before a path is
    // made from it.
    if (r == api::kOk && !PlainName(name, nameLength)) {
        r = kErrDamaged;
    }
    if (r == api::kOk) {
        r = MakePath(name);
    }
    if (r != api::kOk) {
        return Fail(r, __LINE__);
    }
    *endOfData += allocated;
    m_mode = mode;
    m_pFile = api::MemNew<ExtentFile>(m_pMemMgr, m_pMemMgr, m_pLog, m_pDisk->GetParam().fileIo);
    if (m_pFile == nullptr) {
        return Fail(api::kErrNoMemory, __LINE__);
    }
    r = m_pFile->ExtentOpenCreate(m_pPath, mode, api::kFileOpenExisting, true, imageFlags);
    if (r != api::kOk) {
        return Fail(r, __LINE__);
    }
    const uint64_t maxPart = LoadLe64(m_info + kEiMaxPart);
    m_pFile->SetMaxPartSize(maxPart == 0 ? kUnboundedPartSize : maxPart);
    m_pFile->SetHelper(create_next_vvhd_name);
    // The data file is passed only for writing, since a read-only index has no records to flush
    // ahead of its pages. The table begins behind the info, the gap and the name.
    r = m_pIndex->Init(mainFile, (mode & api::kFileWrite) != 0 ? m_pFile : nullptr, m_pHash,
                       m_infoOffset + kVvhdExtentInfoSize + gap + nameLength, blocks, extent,
                       kVvhdEntriesPerPage, endOfData);
    if (r != api::kOk) {
        return Fail(r, __LINE__);
    }
    // Absent for an extent that was created but not flushed with its infos.
    const uint64_t partsInfo = LoadLe64(m_info + kEiPartsInfo);
    if (partsInfo != 0 && partsInfo != kNone) {
        r = m_pFile->ReadPartsInfo(m_pHash, mainFile, extent, partsInfo);
        if (r != api::kOk) {
            return Fail(r, __LINE__);
        }
    }
    // Parts written after the last parts info, as a cut may leave them.
    uint32_t count = LoadLe32(m_info + kEiParts);
    r = m_pFile->OpenParts(create_next_vvhd_name, &count);
    if (r == api::kOk) {
        r = m_pFile->RefreshLastSize();
    }
    if (r != api::kOk) {
        return Fail(r, __LINE__);
    }
    // The frame is read first because it tells how long the whole descriptor is.
    uint8_t frame[kBlockFrameSize];
    r = m_pFile->ReadBytes(0, frame, sizeof frame, &done, 0);
    if (r != api::kOk) {
        return Fail(r, __LINE__);
    }
    const uint32_t deAllocated = LoadLe32(frame + 4);
    const uint32_t deUsed = LoadLe32(frame + 16);
    // The first part's descriptor carries sequence number 1. The size cap keeps a damaged length
    // from causing a huge allocation.
    if (LoadLe32(frame) != kVvhdDescriptorMagic || LoadLe32(frame + 8) != 1 ||
        deAllocated < kDeHead || uint64_t{deUsed} + 32 > deAllocated ||
        deAllocated > kMaxInfoSize) {
        return Fail(kErrDamaged, __LINE__);
    }
    m_pDescriptor = static_cast<uint8_t*>(m_pMemMgr->Malloc(deAllocated, uint32_t{0}));
    if (m_pDescriptor == nullptr) {
        return Fail(api::kErrNoMemory, __LINE__);
    }
    m_descriptorSize = deAllocated;
    r = m_pFile->ReadBytes(0, m_pDescriptor, deAllocated, &done, 0);
    if (r != api::kOk) {
        return Fail(r, __LINE__);
    }
    if (!CheckBlockCrc(m_pHash, m_pDescriptor, deAllocated, true)) {
        return Fail(kErrChecksum, __LINE__);
    }
    // The 16-byte id ties the data file to this extent: a file from another image, or another
    // extent's file under this name, is refused.
    if (std::memcmp(m_pDescriptor + kDeId, m_info + kEiId, 16) != 0 ||
        LoadLe32(m_pDescriptor + kDeNumber) != extent) {
        return Fail(kErrDamaged, __LINE__);
    }
    // The number of cached blocks for an opened image; Create uses 2 and 8 instead.
    m_wanted = (imageFlags & kVvhdBigCache) != 0 ? 16 : 1;
    uint64_t size = 0;
    m_pFile->GetSize(&size);
    m_appendOffset = size;
    if ((mode & api::kFileWrite) != 0 && size % 4096 != 0) {
        // A record cut short: the next one starts on the next boundary.
        m_appendOffset = RoundUp4K(size);
        // A file of 10,000 bytes gets 2,288 zeros and the next record starts at 12,288. A
        // read-only extent is left at its odd length.
        r = m_pFile->Zero(size, static_cast<size_t>(m_appendOffset - size));
        if (r != api::kOk) {
            return Fail(r, __LINE__);
        }
    }
    return api::kOk;
}

// Called by Create and by Flush. It leaves the dirty mark alone: Flush clears it, while Create
// keeps it set on purpose.
Result ImExtentVvhd::WriteExtentInfo() {
    if (!m_dirty) {
        return api::kOk;
    }
    StoreLe64(m_info + kEiUsed, m_appendOffset);
    StoreLe32(m_info + kEiParts, m_pFile != nullptr ? m_pFile->GetNumberOfParts() : 0);
    StoreLe32(m_info + 28, 0);
    // Computed last, over the first 24 bytes only.
    StoreLe32(m_info + 24, HeaderCrc(m_pHash, m_info));
    size_t done = 0;
    Result r = m_pMainFile->WriteBytes(m_infoOffset, m_info, sizeof m_info, &done, 0);
    return r == api::kOk ? r : Fail(r, __LINE__);
}

// Writes the record that opens a part of the data file. It is built once, or loaded by Open, and
// then written again for each further part with a new sequence number, so every part carries the
// same id and wrapped key.
Result ImExtentVvhd::WriteExtentDescriptor() {
    if (m_pDescriptor == nullptr) {
        uint32_t blob = 0;
        if (m_pCrypt != nullptr && !m_raw) {
            // A null buffer asks for the key's length. A raw-access image has no key loaded, so
            // its descriptor goes without a blob.
            if (m_pCrypt->GetBlobKey(nullptr, 0, &blob) != api::kOk || blob > kVvhdMaxKeyBlob) {
                return Fail(kErrCipher, __LINE__);
            }
        }
        const uint32_t allocated = static_cast<uint32_t>(RoundUp4K(kDeHead + blob));
        m_pDescriptor = static_cast<uint8_t*>(m_pMemMgr->Malloc(allocated, api::kMallocZero));
        if (m_pDescriptor == nullptr) {
            return Fail(api::kErrNoMemory, __LINE__);
        }
        m_descriptorSize = allocated;
        uint8_t* d = m_pDescriptor;
        if (blob != 0) {
            uint32_t got = 0;
            // A length other than the one announced would leave the size fields below wrong, so it
            // counts as a failure.
            if (m_pCrypt->GetBlobKey(d + kDeHead, blob, &got) != api::kOk || got != blob) {
                return Fail(kErrCipher, __LINE__);
            }
        }
        StoreLe32(d, kVvhdDescriptorMagic);
        StoreLe32(d + 4, allocated);
        // The 104-byte head less the 32 bytes a used length leaves out.
        StoreLe32(d + 16, 72 + blob);
        std::memcpy(d + kDeId, m_info + kEiId, 16);
        StoreLe64(d + kDeCapacity, LoadLe64(m_info + kEiCapacity));
        StoreLe32(d + kDeNumber, LoadLe32(m_info + kEiNumber));
        StoreLe32(d + kDeSector, m_sectorSize);
        StoreLe32(d + kDeBlock, m_blockSize);
        StoreLe32(d + kDeFlags, LoadLe32(m_info + kEiFlags));
        StoreLe32(d + kDeCompress, LoadLe32(m_pDiskInfo + kDiCompress));
        StoreLe32(d + kDeLevel, LoadLe32(m_pDiskInfo + kDiLevel));
        StoreLe32(d + kDeCipher, LoadLe32(m_pDiskInfo + kDiCipher));
        StoreLe32(d + kDeBlobLength, blob);
    }
    const uint32_t parts = m_pFile->GetNumberOfParts();
    // A new part must be listed in a fresh parts record, which Flush writes only for a dirty
    // extent.
    if (LoadLe32(m_pDescriptor + 8) != parts) {
        m_dirty = true;
    }
    StoreLe32(m_pDescriptor + 8, parts);
    // After the sequence number, which the checksum covers.
    Result r = CalcBlockCrc(m_pHash, m_pDescriptor, m_descriptorSize, true);
    size_t done = 0;
    if (r == api::kOk) {
        r = m_pFile->WriteBytes(m_appendOffset, m_pDescriptor, m_descriptorSize, &done, 0);
    }
    if (r != api::kOk) {
        return Fail(r, __LINE__);
    }
    // Later records start behind the descriptor. SaveRecord depends on this when it reserves its
    // room again.
    m_appendOffset += m_descriptorSize;
    StoreLe64(m_info + kEiUsed, m_appendOffset);
    return api::kOk;
}

// Saves changed blocks and the index; with withInfos also the parts record and the extent info. A
// commit leaves those out and the close adds them. An extent that is not writable returns at once.
Result ImExtentVvhd::Flush(bool withInfos) {
    if ((m_mode & api::kFileWrite) == 0) {
        return api::kOk;
    }
    // Must come before the index flush, because saving a block may give it a new address.
    for (uint32_t i = 0; i < m_slots; ++i) {
        Result r = SaveBlock(&m_pSlots[i]);
        if (r != api::kOk) {
            return r;
        }
    }
    // The records first, then the index that names them, then the infos
    // that name the index and the parts.
    Result r = m_pFile->Flush(0);
    if (r == api::kOk) {
        r = m_pIndex->Flush();
    }
    if (r != api::kOk) {
        return Fail(r, __LINE__);
    }
    if (!withInfos) {
        return api::kOk;
    }
    if (m_dirty) {
        // The parts record is appended to the main file. A local copy of the counter is advanced,
        // so a failure leaves the shared one where it was.
        uint64_t at = *m_pEndOfData;
        r = m_pFile->WritePartsInfo(m_pHash, m_pMainFile, LoadLe32(m_info + kEiNumber), &at);
        if (r != api::kOk) {
            return Fail(r, __LINE__);
        }
        // The start of the record, taken before the counter moves past it.
        StoreLe64(m_info + kEiPartsInfo, *m_pEndOfData);
        *m_pEndOfData = at;
    }
    r = WriteExtentInfo();
    if (r != api::kOk) {
        return r;
    }
    // Cleared only after the info is on its way; after an error the next Flush repeats the work.
    m_dirty = false;
    return api::kOk;
}

// Frees the object whether or not the flush succeeded, and returns the flush result. Without
// flush, unsaved blocks are lost.
Result ImExtentVvhd::Close(bool flush) {
    Result first = flush ? Flush(true) : api::kOk;
    delete this;
    return first;
}

// Grows the block cache and does not shrink it. Blocks already cached keep their objects, so
// pointers to them stay valid.
Result ImExtentVvhd::SetBlocksNumber(uint32_t count) {
    if (m_pLog != nullptr) {
        m_pLog->Trace(api::kLogTrace, 6, "SetBlocksNumber %d", count);
    }
    if (count <= m_slots) {
        return api::kOk;
    }
    auto* slots = static_cast<Slot*>(m_pMemMgr->Malloc(sizeof(Slot) * count, api::kMallocZero));
    if (slots == nullptr) {
        return Fail(api::kErrNoMemory, __LINE__);
    }
    for (uint32_t i = 0; i < m_slots; ++i) {
        // Moves the block pointers; from here the new array stands for them once it replaces the
        // old one.
        slots[i] = m_pSlots[i];
    }
    for (uint32_t i = m_slots; i < count; ++i) {
        // Zeroed memory would claim block 0, so a new slot must be marked empty.
        slots[i].number = kNone;
        slots[i].block = api::MemNew<VvhdBlock>(m_pMemMgr, m_pMemMgr, m_pLog, m_pCompress, m_pCrypt,
                                                LoadLe32(m_pDiskInfo + kDiCompress),
                                                LoadLe32(m_pDiskInfo + kDiCipher));
        if (slots[i].block == nullptr) {
            // Deletes just the blocks made in this call. The earlier ones still belong to the old
            // array, which stays in use.
            for (uint32_t k = m_slots; k < i; ++k) {
                delete slots[k].block;
            }
            m_pMemMgr->Free(slots);
            return Fail(api::kErrNoMemory, __LINE__);
        }
    }
    // Frees the array alone; its blocks live on in the new one.
    m_pMemMgr->Free(m_pSlots);
    m_pSlots = slots;
    m_slots = count;
    return api::kOk;
}

// Returns the cached block, loading it when it is stored. An absent block gives success and null
// without create, and a zeroed one with it. The pointer is good until the next GetBlock, which may
// reuse the slot; with a single slot any other block does.
Result ImExtentVvhd::GetBlock(uint64_t number, bool create, VvhdBlock** out) {
    *out = nullptr;
    if (m_slots < m_wanted) {
        Result r = SetBlocksNumber(m_wanted);
        if (r != api::kOk) {
            return r;
        }
    }
    Slot* slot = nullptr;
    for (uint32_t i = 0; i < m_slots; ++i) {
        Slot& s = m_pSlots[i];
        if (s.number == number) {
            s.lastUse = ++m_clock;
            *out = s.block;
            return api::kOk;
        }
        // Prefers an empty slot, then the one used longest ago.
        if (slot == nullptr ||
            (slot->number != kNone && (s.number == kNone || s.lastUse < slot->lastUse))) {
            slot = &s;
        }
    }
    // The slot's changes are saved before it is reused. If the block asked for turns out to be
    // absent, the slot keeps its old block, now clean.
    Result r = SaveBlock(slot);
    if (r != api::kOk) {
        return r;
    }
    VvhdBlockAddress address;
    r = m_pIndex->Read(number, &address);
    if (r != api::kOk) {
        return Fail(r, __LINE__);
    }
    const uint32_t flags = LoadLe32(m_info + kEiFlags);
    if (address.offset == kNone) {
        if (!create) {
            return api::kOk;
        }
        // Empty while it is being refilled, so that a failure does not leave a broken block to be
        // found under either number.
        slot->number = kNone;
        // Zeroed, because the caller may go on to write only part of it.
        r = slot->block->Init(number, m_sectorSize, m_blockSize, flags, kNone, true);
        if (r != api::kOk) {
            return Fail(r, __LINE__);
        }
        StoreLe64(m_info + kEiBlocks, LoadLe64(m_info + kEiBlocks) + 1);
        // The block count is part of the extent info, so that has to be written again.
        m_dirty = true;
    } else {
        slot->number = kNone;
        r = slot->block->Init(number, m_sectorSize, m_blockSize, flags, address.offset, false);
        if (r == api::kOk) {
            r = LoadBlock(slot->block, number, address);
        }
        if (r != api::kOk) {
            return Fail(r, __LINE__);
        }
    }
    // The number is set last, once the block is usable.
    slot->number = number;
    slot->lastUse = ++m_clock;
    *out = slot->block;
    return api::kOk;
}

// Reads one record into a buffer that the caller must free on success; on failure *record is null.
// It checks the header's shape only: checksums are left to the caller, because CheckBlockCRC
// reports a mismatch differently from LoadBlock.
Result ImExtentVvhd::ReadRecord(uint64_t number, const VvhdBlockAddress& address, uint8_t** record,
                                uint32_t* length) {
    *record = nullptr;
    *length = 0;
    // Nothing this extent writes is longer than a block buffer.
    const uint32_t limit = static_cast<uint32_t>(
        RoundUp4K(uint64_t{m_blockSize} + 96 + (m_blockSize / m_sectorSize + 31) / 32 * 4 + 64 +
                  32 + kVvhdExtensionSize + kVvhdMaxKeyBlob));
    // The limit above guards the allocation. For 512 KiB blocks of 512-byte sectors it is 524,288
    // + 96 + 128 (bitmap) + 64 + 32 + 32 + 2048 = 526,688, rounded up to 528,384.
    uint32_t size = address.allocated;
    size_t done = 0;
    Result r = api::kOk;
    uint8_t frame[kBlockFrameSize];
    // An address may leave the size open; the record's own header then gives it.
    if (size == ~uint32_t{0}) {
        r = m_pFile->ReadBytes(address.offset, frame, sizeof frame, &done, 0);
        if (r != api::kOk) {
            return Fail(r, __LINE__);
        }
        size = LoadLe32(frame + kVbdUsed) + 32;
        // The stored field is tested, not the sum, since adding 32 to a value near 2^32 wraps to a
        // small number. Size 0 then fails the range test below.
        if (LoadLe32(frame + kVbdUsed) > limit) {
            size = 0;
        }
    }
    if (size < kVvhdBlockHeaderSize || size > limit) {
        return Fail(kErrDamaged, __LINE__);
    }
    auto* rec = static_cast<uint8_t*>(m_pMemMgr->Malloc(size, uint32_t{0}));
    if (rec == nullptr) {
        return Fail(api::kErrNoMemory, __LINE__);
    }
    r = m_pFile->ReadBytes(address.offset, rec, size, &done, 0);
    if (r != api::kOk) {
        m_pMemMgr->Free(rec);
        return Fail(r, __LINE__);
    }
    const uint32_t allocated = LoadLe32(rec + kVbdAllocated);
    const uint32_t used = LoadLe32(rec + kVbdUsed);
    // The record holds only the low 32 bits of number + 1, so the comparison is cut to the same
    // width. The used part must lie inside both the claimed slot and the bytes actually read.
    if (LoadLe32(rec) != kVvhdBlockMagic || LoadLe32(rec + kVbdNumber) != uint32_t(number + 1) ||
        allocated < kVvhdBlockHeaderSize || uint64_t{used} + 32 > allocated ||
        uint64_t{used} + 32 > size) {
        if (m_pLog != nullptr) {
            m_pLog->Trace(api::kLogTrace, 6,
                          "Bad block: Sign=0x%x Index=0x%x BlockSize=0x%x UsedSize=0x%x",
                          LoadLe32(rec), LoadLe32(rec + kVbdNumber), allocated, used);
        }
        m_pMemMgr->Free(rec);
        return Fail(kErrDamaged, __LINE__);
    }
    *record = rec;
    *length = size;
    return api::kOk;
}

// Decides from the record's flags which checksum to test, and tests it before decoding, so that
// damaged data does not reach the decompressor or the cipher.
Result ImExtentVvhd::LoadBlock(VvhdBlock* block, uint64_t number, const VvhdBlockAddress& address) {
    if ((block->GetFlags() & kVvhdLoaded) != 0) {
        return api::kOk;
    }
    uint8_t* rec = nullptr;
    uint32_t length = 0;
    Result r = ReadRecord(number, address, &rec, &length);
    // An unknown flag may change how the payload is to be read, so the record is refused instead
    // of being decoded wrongly.
    if (r == api::kOk && (RecordFlags(rec) & ~kVbdKnownFlags) != 0) {
        if (m_pLog != nullptr) {
            m_pLog->Trace(api::kLogTrace, 6, "Unsupprted flags: 0x%x",
                          RecordFlags(rec) & ~kVbdKnownFlags);
        }
        r = api::kErrNotImplemented;
    }
    if (r == api::kOk) {
        // The record says which checksum it carries; only the image's own
        // provider computes CRC-32C, the fast CRC-32 the other.
        const bool crc32c = (RecordFlags(rec) & kVbdCrc32c) != 0;
        const bool ours = m_pHash != nullptr && (m_pHash->GetMethod() & 0x8) != 0;
        // A CRC-32C record in an image whose provider is not CRC-32C cannot be verified and is
        // treated as a mismatch. The reverse case works, because the null provider selects the
        // fast CRC-32.
        if (crc32c != ours && crc32c) {
            r = kErrChecksum;
        } else if (!CheckBlockCrc(crc32c ? m_pHash : nullptr, rec, length, true)) {
            r = kErrChecksum;
        }
    }
    if (r == api::kOk) {
        // The image's key goes along for a record that carries its own key blob.
        r = block->UnpackBlock(rec, length, m_pDisk->GetKey(), m_pDisk->GetKeyLength());
    }
    m_pMemMgr->Free(rec);
    if (r != api::kOk) {
        if (m_pLog != nullptr) {
            m_pLog->Trace(api::kLogTrace, 6, "LoadBlock ERROR bl 0x%llx off=0x%llx size=0x%x",
                          static_cast<unsigned long long>(number),
                          static_cast<unsigned long long>(address.offset), address.allocated);
        }
        return Fail(r, __LINE__);
    }
    return api::kOk;
}

// Packs a changed block and stores it. An empty or clean slot costs nothing, so callers use this
// on any slot they are about to reuse or read past.
Result ImExtentVvhd::SaveBlock(Slot* slot) {
    if (slot == nullptr || slot->number == kNone || !slot->block->IsDirty()) {
        return api::kOk;
    }
    VvhdBlock* block = slot->block;
    const uint32_t size = block->GetBufferSize();
    // A packed record is given no more than the size of the unpacked one.
    auto* rec = static_cast<uint8_t*>(m_pMemMgr->Malloc(size, api::kMallocZero));
    if (rec == nullptr) {
        return Fail(api::kErrNoMemory, __LINE__);
    }
    uint32_t packed = 0;
    Result r = block->PackBlock(rec, size, &packed);
    if (r == api::kOk) {
        const uint32_t flags = LoadLe32(m_info + kEiFlags);
        uint32_t allocation = size;
        // A shorter record gets just the 4 KiB pages it needs: 10,000 packed bytes take 12,288.
        // Extents with unpacked records or fixed slots keep the full size, which leaves room to
        // rewrite a block in its place.
        if (packed != size && (flags & (kVvhdUnpacked | kVvhdFixedSlots)) == 0) {
            allocation = static_cast<uint32_t>(RoundUp4K(packed));
        }
        // PackBlock may leave working bytes behind the record; they would otherwise be written and
        // checksummed.
        std::memset(rec + packed, 0, size - packed);
        StoreLe32(rec + kVbdAllocated, allocation);
        r = SaveRecord(block, slot->number, rec, allocation);
    }
    m_pMemMgr->Free(rec);
    if (r != api::kOk) {
        return Fail(r, __LINE__);
    }
    return api::kOk;
}

// Puts a finished record into the file, over the old one when it fits and at the end otherwise,
// and then updates the index. The block may be null, as for a raw record. The record buffer is
// changed: its allocated size and checksums are set here.
Result ImExtentVvhd::SaveRecord(VvhdBlock* block, uint64_t number, uint8_t* rec,
                                uint32_t allocation) {
    VvhdBlockAddress address;
    Result r = m_pIndex->Read(number, &address);
    if (r != api::kOk) {
        return Fail(r, __LINE__);
    }
    // The used length rounded up to whole 4 KiB pages; this many bytes are checksummed and, in
    // place, written.
    const uint32_t needed =
        static_cast<uint32_t>(RoundUp4K(uint64_t{LoadLe32(rec + kVbdUsed)} + 32));
    // The caller's buffer holds allocation bytes, so a larger need would read past it.
    if (needed > allocation) {
        return Fail(api::kErrInvalid, __LINE__);
    }
    // In place only inside the slot both the index and the record on the
    // disk give it: a larger claim of either would reach the next record.
    uint32_t slot = 0;
    if (address.offset != kNone && address.allocated != ~uint32_t{0}) {
        uint8_t frame[kBlockFrameSize];
        size_t got = 0;
        // If the old header cannot be read or belongs to another block, the slot stays 0 and the
        // record is appended.
        if (m_pFile->ReadBytes(address.offset, frame, sizeof frame, &got, 0) == api::kOk &&
            LoadLe32(frame) == kVvhdBlockMagic &&
            LoadLe32(frame + kVbdNumber) == uint32_t(number + 1)) {
            const uint32_t own = LoadLe32(frame + kVbdAllocated);
            // The smaller claim wins: with 16,384 in the index and 12,288 in the record, up to
            // 12,288 bytes may be overwritten.
            slot = own < address.allocated ? own : address.allocated;
        }
    }
    const bool inPlace = address.offset != kNone && slot >= needed;
    if (inPlace) {
        address.allocated = slot;
    }
    // The old record stays in the file with nothing pointing to it. An unknown size adds to the
    // block count but not to the bytes.
    if (address.offset != kNone && !inPlace) {
        ++m_lostBlocks;
        m_lostBytes += address.allocated != ~uint32_t{0} ? address.allocated : 0;
    }
    // In place, the record goes on claiming its whole slot, so a later larger form of the block
    // can still fit.
    StoreLe32(rec + kVbdAllocated, inPlace ? address.allocated : allocation);
    // Must follow the change of the allocated size, which is part of the header the checksum
    // covers.
    r = SealVvhdBlock(m_pHash, rec, needed);
    if (r != api::kOk) {
        return Fail(r, __LINE__);
    }
    size_t done = 0;
    if (inPlace) {
        // The address does not change, so neither the index nor the extent info is touched.
        r = m_pFile->WriteBytes(address.offset, rec, needed, &done, 0);
        if (r != api::kOk) {
            return Fail(r, __LINE__);
        }
    } else {
        // Reserving the room with zeros shows whether the record would start a new part: the part
        // count then goes up.
        const uint32_t parts = m_pFile->GetNumberOfParts();
        r = m_pFile->Zero(m_appendOffset, allocation);
        if (r == api::kOk && m_pFile->GetNumberOfParts() != parts) {
            // A new part begins with the extent's descriptor.
            r = WriteExtentDescriptor();
            // The descriptor has moved the append position, so the room behind it must be reserved
            // anew.
            if (r == api::kOk) {
                r = m_pFile->Zero(m_appendOffset, allocation);
            }
        }
        if (r == api::kOk) {
            r = m_pFile->WriteBytes(m_appendOffset, rec, allocation, &done, 0);
        }
        if (r != api::kOk) {
            return Fail(r, __LINE__);
        }
        address.offset = m_appendOffset;
        address.allocated = allocation;
        // The index learns the address after the record has been written, and the page itself goes
        // out after a flush of the data file.
        r = m_pIndex->Write(number, address);
        if (r != api::kOk) {
            return Fail(r, __LINE__);
        }
        if (block != nullptr) {
            block->SetFileOffset(m_appendOffset);
        }
        // Moved last; after a failed write the next record takes the same place.
        m_appendOffset += allocation;
        StoreLe64(m_info + kEiUsed, m_appendOffset);
        m_dirty = true;
    }
    if (block != nullptr) {
        // Reached only on success. After an error the block stays dirty and its data is kept for
        // another try.
        block->SetDirty(false);
    }
    return api::kOk;
}

// Reads from the parent at the matching disk position, with the offset counted from the extent's
// start. A parent must be attached. The buffer may be null for a prefetch.
Result ImExtentVvhd::ReadParent(uint64_t extentOffset, void* buffer, size_t length,
                                uint32_t flags) {
    ImageDisk* parent = m_pDisk->GetParent();
    const uint64_t at = GetFirstSector() * m_sectorSize + extentOffset;
    ImageInfo info;
    parent->GetInfo(&info);
    // A parent that reports sector size 0 is taken to use 512 bytes.
    const uint64_t end = info.size * (info.sectorSize != 0 ? info.sectorSize : 512);
    // A parent shorter than the child reads as zeros past its end.
    size_t inside = at >= end ? 0 : (end - at < length ? static_cast<size_t>(end - at) : length);
    // Only the part past the parent's end is cleared: with a parent of 1,048,576 bytes, 8,192
    // bytes at 1,044,480 give 4,096 from the parent and 4,096 zeros.
    if (buffer != nullptr && inside < length) {
        std::memset(static_cast<uint8_t*>(buffer) + inside, 0, length - inside);
    }
    if (inside == 0) {
        return api::kOk;
    }
    size_t got = 0;
    Result r = parent->ReadBytes(at, buffer, inside, got, flags);
    // A prefetch need not report the bytes it covers, so a short count matters only for a real
    // read.
    if (r == api::kOk && got != inside && (flags & api::kRwPrefetch) == 0) {
        r = api::kErrRead;
    }
    if (r != api::kOk) {
        if (m_pLog != nullptr) {
            m_pLog->RootError(static_cast<int32_t>(r), 0, "parent_disk->ReadBytes failed", kSource,
                              __LINE__);
            m_pLog->AddRootErrorParam("imagemgm", "ParentDiskReadBytes", "");
        }
        return Fail(r, __LINE__);
    }
    return api::kOk;
}

// Goes through the range block by block. The parent is read at most once, for the whole rest of
// the range at the first absent sector; later stored sectors are then laid over its data. On
// failure done tells how far the read came.
Result ImExtentVvhd::ReadBytes(uint64_t offset, void* buffer, size_t length, size_t& done,
                               uint32_t flags) {
    done = 0;
    // Raw access loads no key, so block contents cannot be decoded.
    if (m_raw) {
        return Fail(api::kErrInvalid, __LINE__);
    }
    if ((flags & api::kRwPrefetch) != 0) {
        Result r = PrefetchBytes(offset, length);
        if (r == api::kOk) {
            done = length;
        }
        return r;
    }
    if (m_pLog != nullptr) {
        m_pLog->Trace(api::kLogTrace, 6,
                      "ImExtentVvhd::ReadBytes       ex=%d start=0x%12llx len=0x%8x", GetNumber(),
                      static_cast<unsigned long long>(offset), static_cast<uint32_t>(length));
    }
    if (buffer == nullptr || m_pMainFile == nullptr) {
        return Fail(api::kErrInvalid, __LINE__);
    }
    auto* out = static_cast<uint8_t*>(buffer);
    const bool hasParent = m_pDisk->GetParent() != nullptr;
    bool parentRead = false;
    while (done < length) {
        const uint64_t pos = offset + done;
        const uint64_t number = pos / m_blockSize;
        const uint32_t inBlock = static_cast<uint32_t>(pos % m_blockSize);
        // A piece ends with its block: with 524,288-byte blocks, 8,192 bytes at offset 520,192 are
        // read as two pieces of 4,096.
        const size_t piece =
            length - done < m_blockSize - inBlock ? length - done : m_blockSize - inBlock;
        VvhdBlock* block = nullptr;
        Result r = GetBlock(number, false, &block);
        if (r != api::kOk) {
            return Fail(r, __LINE__);
        }
        // An absent block, or one lacking even a single sector of the piece, needs the parent.
        const bool sparse =
            block == nullptr || block->IsSparsed(inBlock, static_cast<uint32_t>(piece));
        if (sparse && hasParent && !parentRead) {
            // Must precede GetData for this piece, because the parent's data covers the rest of
            // the buffer, including places where this extent holds newer sectors.
            r = ReadParent(pos, out + done, length - done, flags);
            if (r != api::kOk) {
                return r;
            }
            parentRead = true;
        }
        if (block != nullptr) {
            // Once the parent has been read, just the present sectors are copied, so the parent's
            // data stays where this block has none.
            r = block->GetData(inBlock, static_cast<uint32_t>(piece), out + done, parentRead);
            if (r != api::kOk) {
                return Fail(r, __LINE__);
            }
        } else if (!parentRead) {
            // Reached for an absent block without a parent, since with one the read above has
            // already filled the range.
            std::memset(out + done, 0, piece);
        }
        done += piece;
    }
    return api::kOk;
}

// Changes blocks in the cache; they reach the file when evicted or flushed. A sector written in
// part is first completed from the parent or with zeros, because presence is recorded for whole
// sectors. The flags argument is not used.
Result ImExtentVvhd::WriteBytes(uint64_t offset, const void* buffer, size_t length, uint32_t,
                                size_t& done, uint32_t) {
    done = 0;
    if (m_raw || buffer == nullptr || m_pMainFile == nullptr) {
        return Fail(api::kErrInvalid, __LINE__);
    }
    if ((m_mode & api::kFileWrite) == 0) {
        return Fail(api::kErrReadOnly, __LINE__);
    }
    if (m_pLog != nullptr) {
        m_pLog->Trace(api::kLogTrace, 6,
                      "ImExtentVvhd::WriteBytes      ex=%d start=0x%12llx len=0x%8x", GetNumber(),
                      static_cast<unsigned long long>(offset), static_cast<uint32_t>(length));
    }
    const auto* in = static_cast<const uint8_t*>(buffer);
    // The unit that must be complete after a write: a sector, or the whole block in extents that
    // write whole blocks.
    const uint32_t granule =
        (LoadLe32(m_info + kEiFlags) & kVvhdWholeBlockWrites) != 0 ? m_blockSize : m_sectorSize;
    ImageDisk* parent = m_pDisk->GetParent();
    while (done < length) {
        const uint64_t pos = offset + done;
        const uint64_t number = pos / m_blockSize;
        const uint32_t inBlock = static_cast<uint32_t>(pos % m_blockSize);
        const uint32_t piece = static_cast<uint32_t>(
            length - done < m_blockSize - inBlock ? length - done : m_blockSize - inBlock);
        VvhdBlock* block = nullptr;
        Result r = GetBlock(number, true, &block);
        if (r == api::kOk && block == nullptr) {
            r = api::kErrInvalid;
        }
        if (r != api::kOk) {
            return Fail(r, __LINE__);
        }
        // In bytes. The last block may be shorter than the others, and filling must not go past
        // the extent's capacity.
        const uint32_t blockEnd = BlockSectors(number) * m_sectorSize;
        // Widens the written range to whole units: 100 bytes at 700 with 512-byte units give the
        // span 512 to 1024.
        const uint32_t spanStart = inBlock / granule * granule;
        uint32_t spanEnd = (inBlock + piece + granule - 1) / granule * granule;
        spanEnd = spanEnd > blockEnd ? blockEnd : spanEnd;
        // Nothing is filled when the write covers its units completely or when their sectors are
        // all present already.
        if ((spanStart != inBlock || spanEnd != inBlock + piece) && spanEnd > spanStart &&
            block->IsSparsed(spanStart, spanEnd - spanStart)) {
            if (m_pLog != nullptr) {
                m_pLog->Trace(api::kLogTrace, 6, "ImExtentVvhd::FillBlock offset=0x%x size=0x%x",
                              spanStart, spanEnd - spanStart);
            }
            const uint32_t span = spanEnd - spanStart;
            // Zeroed, which is the right fill for an image without a parent.
            auto* fill = static_cast<uint8_t*>(m_pMemMgr->Malloc(span, api::kMallocZero));
            if (fill == nullptr) {
                return Fail(api::kErrNoMemory, __LINE__);
            }
            if (parent != nullptr) {
                r = ReadParent(number * m_blockSize + spanStart, fill, span, 0);
            }
            // Only the sectors the block does not hold yet take the fill.
            for (uint32_t s = spanStart / m_sectorSize;
                 r == api::kOk && s < spanEnd / m_sectorSize;) {
                uint32_t run = 0;
                bool present = false;
                r = block->GetAllocRange(s, &run, &present);
                // A run of 0 would make this loop stand still, so it ends with an error.
                if (r != api::kOk || run == 0) {
                    r = r != api::kOk ? r : api::kErrInvalid;
                    break;
                }
                uint32_t stop = s + run < spanEnd / m_sectorSize ? s + run : spanEnd / m_sectorSize;
                if (!present) {
                    // Present sectors are passed over because they are newer than the parent's.
                    // Filling them would undo earlier writes.
                    r = block->SetData(s * m_sectorSize, (stop - s) * m_sectorSize,
                                       fill + (s * m_sectorSize - spanStart));
                }
                s = stop;
            }
            m_pMemMgr->Free(fill);
            if (r != api::kOk) {
                return Fail(r, __LINE__);
            }
        }
        // After the fill, so that the new bytes replace the filler in the sectors they share.
        r = block->SetData(inBlock, piece, in + done);
        if (r != api::kOk) {
            return Fail(r, __LINE__);
        }
        done += piece;
    }
    return api::kOk;
}

// Only hints: results of the file's and the parent's prefetch are ignored, and an error is
// returned just for an index that cannot be read. Blocks are neither loaded nor cached.
Result ImExtentVvhd::PrefetchBytes(uint64_t offset, size_t length) {
    if (m_pMainFile == nullptr) {
        return Fail(api::kErrInvalid, __LINE__);
    }
    bool parentAsked = false;
    for (uint64_t pos = offset; pos < offset + length;) {
        const uint64_t number = pos / m_blockSize;
        VvhdBlockAddress address;
        Result r = m_pIndex->Read(number, &address);
        if (r != api::kOk) {
            return Fail(r, __LINE__);
        }
        // An address without a known size is skipped, since reading the header to learn it would
        // defeat the purpose.
        if (address.offset != kNone && address.allocated != ~uint32_t{0}) {
            m_pFile->Prefetch(address.offset, address.allocated, api::kRwPrefetch);
        } else if (address.offset == kNone && !parentAsked && m_pDisk->GetParent() != nullptr) {
            // Asked once, from the first absent block to the end of the range, in the same way as
            // a read.
            ReadParent(pos, nullptr, static_cast<size_t>(offset + length - pos), api::kRwPrefetch);
            parentAsked = true;
        }
        // On to the start of the next block, even if the range began in the middle of this one.
        pos = (number + 1) * m_blockSize;
    }
    return api::kOk;
}

// Tells how many sectors from the given one share its presence, up to the end of the block. It
// needs the block's bitmap, so the block is loaded into the cache, which may save and evict
// another.
Result ImExtentVvhd::GetBlockAllocRange(uint64_t number, uint32_t sector, uint32_t* run,
                                        bool* allocated) {
    if (run == nullptr || allocated == nullptr) {
        return Fail(api::kErrInvalid, __LINE__);
    }
    const uint32_t sectors = BlockSectors(number);
    if (sector >= sectors) {
        return Fail(api::kErrInvalid, __LINE__);
    }
    // Contents cannot be decoded under raw access, so the index alone must answer.
    if (m_raw) {
        return FastGetBlockAllocRange(number, sector, run, allocated);
    }
    VvhdBlock* block = nullptr;
    Result r = GetBlock(number, false, &block);
    if (r != api::kOk) {
        return Fail(r, __LINE__);
    }
    if (block == nullptr) {
        *run = sectors - sector;
        *allocated = false;
        return api::kOk;
    }
    r = block->GetAllocRange(sector, run, allocated);
    if (r != api::kOk) {
        return Fail(r, __LINE__);
    }
    // The bitmap covers a full block, while the last block of the extent may be shorter.
    if (*run > sectors - sector) {
        *run = sectors - sector;
    }
    return api::kOk;
}

// Answers from the index without reading the record: a stored block counts as present throughout,
// even if its bitmap has holes. The run therefore goes to the end of the block.
Result ImExtentVvhd::FastGetBlockAllocRange(uint64_t number, uint32_t sector, uint32_t* count,
                                            bool* present) {
    if (count == nullptr || present == nullptr) {
        return Fail(api::kErrInvalid, __LINE__);
    }
    const uint32_t sectors = BlockSectors(number);
    *count = sector < sectors ? sectors - sector : 0;
    *present = false;
    if (sectors == 0) {
        return api::kOk;
    }
    VvhdBlockAddress address;
    Result r = m_pIndex->Read(number, &address);
    if (r != api::kOk) {
        return Fail(r, __LINE__);
    }
    *present = address.offset != kNone;
    return api::kOk;
}

// Copies a block's record as it is stored, still compressed and enciphered. A block without a
// record gives kErrNothing, which is not logged here because the image may turn to its parent.
Result ImExtentVvhd::GetRawBlock(uint64_t number, void* output, uint32_t outputSize,
                                 uint32_t* length) {
    if (length != nullptr) {
        *length = 0;
    }
    if (output == nullptr || length == nullptr || outputSize < 32) {
        return Fail(api::kErrMoreData, __LINE__);
    }
    if (number >= m_pIndex->GetTotalBlocks()) {
        return Fail(api::kErrInvalid, __LINE__);
    }
    // A block still in the cache is the newest copy.
    for (uint32_t i = 0; i < m_slots; ++i) {
        if (m_pSlots[i].number == number) {
            // Brings the file up to date first, so that the copy below has the latest contents.
            Result r = SaveBlock(&m_pSlots[i]);
            if (r != api::kOk) {
                return r;
            }
        }
    }
    VvhdBlockAddress address;
    Result r = m_pIndex->Read(number, &address);
    if (r != api::kOk) {
        return Fail(r, __LINE__);
    }
    if (address.offset == kNone) {
        return api::kErrNothing;  // the caller decides whether that is an error
    }
    uint8_t* rec = nullptr;
    uint32_t size = 0;
    r = ReadRecord(number, address, &rec, &size);
    if (r != api::kOk) {
        return Fail(r, __LINE__);
    }
    const uint32_t used = LoadLe32(rec + kVbdUsed) + 32;
    // With a known size the whole slot is given, padding included; otherwise the used bytes.
    const uint32_t give = address.allocated == ~uint32_t{0} ? used : size;
    // *length stays 0 here, so the caller learns only that the buffer is too small.
    if (outputSize < give) {
        m_pMemMgr->Free(rec);
        return Fail(api::kErrMoreData, __LINE__);
    }
    std::memcpy(output, rec, give);
    m_pMemMgr->Free(rec);
    *length = give;
    return api::kOk;
}

// Tests the record on the disk without decoding it. The state is 0 for a good record, 1 for a
// block with no record and 2 for a damaged one. Damage is a result, not an error; the call itself
// fails only for a block number out of range.
Result ImExtentVvhd::CheckBlockCRC(uint64_t number, uint32_t* state) {
    *state = 2;
    if (number >= m_pIndex->GetTotalBlocks()) {
        return Fail(api::kErrInvalid, __LINE__);
    }
    VvhdBlockAddress address;
    Result r = m_pIndex->Read(number, &address);
    if (r != api::kOk) {
        return api::kOk;  // an unreadable index: the block is damaged
    }
    // Set before any reading, the value 2 stands for every early return except this one.
    if (address.offset == kNone) {
        *state = 1;
        return api::kOk;
    }
    uint8_t* rec = nullptr;
    uint32_t size = 0;
    if (ReadRecord(number, address, &rec, &size) != api::kOk) {
        return api::kOk;
    }
    const bool crc32c = (RecordFlags(rec) & kVbdCrc32c) != 0;
    const bool ours = m_pHash != nullptr && (m_pHash->GetMethod() & 0x8) != 0;
    // The same choice of provider as in LoadBlock, so a block reported good here passes the
    // checksum test there as well.
    if ((crc32c == ours || !crc32c) && CheckBlockCrc(crc32c ? m_pHash : nullptr, rec, size, true)) {
        *state = 0;
    }
    m_pMemMgr->Free(rec);
    return api::kOk;
}

// Stores a record that is already packed, taking the block number from its header. The payload is
// not decoded, but the allocated size and the checksums are set anew by SaveRecord.
Result ImExtentVvhd::SaveRawBlock(const void* record, uint32_t length, uint32_t* allocation) {
    const auto* rec = static_cast<const uint8_t*>(record);
    if (rec == nullptr || allocation == nullptr || length < 32) {
        return Fail(api::kErrInvalid, __LINE__);
    }
    if ((m_mode & api::kFileWrite) == 0) {
        return Fail(api::kErrReadOnly, __LINE__);
    }
    const uint32_t used = LoadLe32(rec + kVbdUsed);
    const uint32_t number = LoadLe32(rec + kVbdNumber);
    // The stored number is block + 1, so 0 is invalid and must be ruled out before 1 is
    // subtracted. The last test caps a record at 64 MiB.
    if (LoadLe32(rec) != kVvhdBlockMagic || number == 0 ||
        LoadLe32(rec + kVbdAllocated) < kVvhdBlockHeaderSize ||
        uint64_t{used} + 32 > LoadLe32(rec + kVbdAllocated) || uint64_t{used} + 32 > length ||
        number - 1 >= m_pIndex->GetTotalBlocks() || length > (64u << 20)) {
        return Fail(api::kErrInvalid, __LINE__);
    }
    // A copy of this block in the cache would overwrite the record later.
    for (uint32_t i = 0; i < m_slots; ++i) {
        if (m_pSlots[i].number == number - 1) {
            // The cached block is dropped with its unsaved changes, as the incoming record
            // replaces them.
            m_pSlots[i].number = kNone;
        }
    }
    // Whole pages for the larger of the two lengths: a 5,000-byte record takes 8,192.
    const uint32_t size = static_cast<uint32_t>(
        RoundUp4K(length > used + 32 ? uint64_t{length} : uint64_t{used} + 32));
    auto* copy = static_cast<uint8_t*>(m_pMemMgr->Malloc(size, api::kMallocZero));
    if (copy == nullptr) {
        return Fail(api::kErrNoMemory, __LINE__);
    }
    // SaveRecord writes into its buffer and reads up to the rounded size, so it needs this
    // zero-padded copy and not the caller's memory.
    std::memcpy(copy, rec, length);
    Result r = SaveRecord(nullptr, number - 1, copy, size);
    m_pMemMgr->Free(copy);
    if (r != api::kOk) {
        return Fail(r, __LINE__);
    }
    *allocation = size;
    return api::kOk;
}

// ---- the image -------------------------------------------------------------------

ImDiskVvhd::ImDiskVvhd(const ImageParam& param) : ImDisk(param) {
    // Looks up the factories only. The providers are made when the disk info or the creation
    // parameters name them.
    FindBlockFactories(param, &m_pCompressFactory, &m_pCryptFactory, &m_pHashFactory);
}

// Extents and their blocks borrow the info and the providers, so CloseInternal must have closed
// them before this runs.
ImDiskVvhd::~ImDiskVvhd() {
    m_pMemMgr->Free(m_pInfo);
    m_pMemMgr->Free(m_pDefaultExtents);
    ReleaseBlockServices(m_pMemMgr, m_pKey, m_keyLength, m_pCompress, m_pCrypt, m_pHash);
}

Result ImDiskVvhd::Fail(Result code, int line) const {
    return ImBase::Report(code, kSource, line);
}

uint64_t ImDiskVvhd::GetExtentSize(uint32_t index) {
    ImExtent* extent = GetExtent(index);
    return extent != nullptr ? extent->GetCapacity() : 0;
}

// Before an image is opened or created there is no stored size, and 512 is reported.
uint32_t ImDiskVvhd::GetSectorSize() {
    return m_pInfo != nullptr ? LoadLe32(m_pInfo + kDiSector) : 512;
}

void ImDiskVvhd::GetUuid(uint8_t uuid[16]) {
    if (m_pInfo != nullptr) {
        std::memcpy(uuid, m_pInfo + kDiId, 16);
    } else {
        std::memset(uuid, 0, 16);
    }
}

// All zeros without a disk info; otherwise derived from the sector count, not read from the image.
void ImDiskVvhd::GetGeometry(uint64_t& cylinders, uint32_t& heads, uint32_t& sectorsPerTrack) {
    cylinders = 0;
    heads = 0;
    sectorsPerTrack = 0;
    if (m_pInfo != nullptr) {
        CalculateLBAGeometry(LoadLe64(m_pInfo + kDiTotal), cylinders, heads, sectorsPerTrack);
    }
}

void ImDiskVvhd::GetFormatInfo(FormatInfo* info, bool) {
    if (info == nullptr) {
        return;
    }
    // The vvhd fields are laid over the start of the generic structure; the rest stays zero.
    std::memset(info, 0, sizeof *info);
    VvhdFormatInfo v = {};
    if (m_pInfo == nullptr) {
        v.diskFlags = 2;
        std::memcpy(info, &v, sizeof v);
        return;
    }
    std::memcpy(v.id, m_pInfo + kDiId, 16);
    const uint64_t maxPart = LoadLe64(m_pInfo + kDiMaxPart);
    // Turns the stored "no limit" back into the 0 that callers use.
    v.maxPartSize = maxPart == kNone ? 0 : maxPart;
    v.sectorSize = LoadLe32(m_pInfo + kDiSector);
    v.blockSize = LoadLe32(m_pInfo + kDiBlock);
    // Drops the self-describing bit, which CreateInternal adds by itself and does not accept from
    // a caller.
    v.diskFlags = LoadLe32(m_pInfo + kDiFlags) & 0xF;
    v.mediaType = LoadLe32(m_pInfo + kDiMedia);
    v.appValue = LoadLe64(m_pInfo + kDiAppValue);
    v.appVersion = LoadLe32(m_pInfo + kDiAppVersion);
    std::memcpy(v.label, m_pInfo + kDiLabel, 64);
    v.compressId = LoadLe32(m_pInfo + kDiCompress);
    v.compressLevel = LoadLe32(m_pInfo + kDiLevel);
    v.cipherWord = LoadLe32(m_pInfo + kDiCipher);
    std::memcpy(info, &v, sizeof v);
}

// The main file is counted ahead of the files the base class knows.
uint32_t ImDiskVvhd::GetNumberOfFilesEx() {
    return m_pFile != nullptr ? 1 + ImDisk::GetNumberOfFilesEx() : 0;
}

IMultiPartFile* ImDiskVvhd::GetFileEx(uint32_t index) {
    if (m_pFile == nullptr) {
        return nullptr;
    }
    // Index 0 is the main file, so the base class's numbers are shifted by one.
    return index == 0 ? m_pFile : ImDisk::GetFileEx(index - 1);
}

Result ImDiskVvhd::CopyKey(const void* password, uint32_t passwordLength) {
    Result r = ReplaceBlockKey(m_pMemMgr, password, passwordLength, &m_pKey, &m_keyLength);
    return r == api::kOk ? r : Fail(r, __LINE__);
}

// Writes the path from the child to the parent into the disk info, in memory only. It is relative,
// so the pair can be moved together. The info must already exist.
Result ImDiskVvhd::MakeLink(const char* parentPath, const char* childPath) {
    // The first call only measures; the second, below, writes the text.
    const uint32_t length = fullpath2rel(parentPath, childPath, nullptr, 0, false, '/');
    if (length == 0) {
        return Fail(api::kErrInvalid, __LINE__);
    }
    // Two bytes for the leading "./" and one for the terminator.
    auto* rel = static_cast<char*>(m_pMemMgr->Malloc(length + 3, api::kMallocZero));
    if (rel == nullptr) {
        return Fail(api::kErrNoMemory, __LINE__);
    }
    rel[0] = '.';
    rel[1] = '/';
    fullpath2rel(parentPath, childPath, rel + 2, length, false, '/');
    bool valid = false;
    const uint32_t units = utf82utf16(rel, 0, nullptr, 0, true, &valid);
    Result r = api::kOk;
    // At most 511 units, so that the link field keeps a terminating zero. The old link is
    // untouched if the new one does not fit.
    if (!valid || units == 0 || units > kMaxLinkUnits - 1) {
        r = api::kErrInvalid;
    } else {
        // Cleared as a whole, or a shorter link would be followed by the tail of the longer one
        // before it.
        std::memset(m_pInfo + kDiLink, 0, 2 * kMaxLinkUnits);
        utf82utf16(rel, 0, reinterpret_cast<uint16_t*>(m_pInfo + kDiLink), kMaxLinkUnits - 1, true);
    }
    m_pMemMgr->Free(rel);
    return r == api::kOk ? r : Fail(r, __LINE__);
}

// A null path removes the link and the parent id; that change waits for the close. A new link is
// written at once when the image is writable. Without a parent object the stored parent id stays
// as it was.
Result ImDiskVvhd::SetParentLink(const char* path, ImageDisk* parent) {
    if (m_pInfo == nullptr) {
        return Fail(api::kErrInvalid, __LINE__);
    }
    if (path == nullptr) {
        std::memset(m_pInfo + kDiLink, 0, 2 * kMaxLinkUnits);
        std::memset(m_pInfo + kDiParentId, 0, 16);
        m_dirty = true;
        return api::kOk;
    }
    const char* self = m_pFile != nullptr ? m_pFile->GetPartPath(0) : nullptr;
    if (self == nullptr) {
        return Fail(api::kErrInvalid, __LINE__);
    }
    Result r = MakeLink(path, self);
    if (r != api::kOk) {
        return r;
    }
    if (parent != nullptr) {
        ImageInfo info;
        parent->GetInfo(&info);
        std::memcpy(m_pInfo + kDiParentId, info.uuid, 16);
    }
    m_dirty = true;
    if (m_pFile != nullptr && (m_mode & api::kFileWrite) != 0) {
        r = WriteDiskInfo();
    }
    return r;
}

// Compares the parent's id with the one recorded when the link was made. No parent, or no disk
// info yet, is accepted because there is nothing to compare.
Result ImDiskVvhd::AcceptParent(ImageDisk* parent) {
    if (parent == nullptr || m_pInfo == nullptr) {
        return api::kOk;
    }
    ImageInfo info;
    parent->GetInfo(&info);
    if (std::memcmp(info.uuid, m_pInfo + kDiParentId, 16) != 0) {
        if (m_pLog != nullptr) {
            m_pLog->Error(static_cast<int32_t>(kErrDamaged), kSource, __LINE__,
                          "The parent is not the image this vvhd image was made from.");
        }
        return kErrDamaged;
    }
    return api::kOk;
}

// With force the id test is left out. The image closes a former parent when another takes its
// place, but not when the same one is attached again.
Result ImDiskVvhd::AttachParent(ImageDisk* parent, bool force) {
    Result r = force ? api::kOk : AcceptParent(parent);
    if (r != api::kOk) {
        return r;
    }
    if (m_pParent != nullptr && m_pParent != parent) {
        m_pParent->Close();
    }
    return ImDisk::AttachParent(parent, true);
}

// Loads and checks the disk info and makes the checksum provider it calls for. m_pInfo is set only
// at the very end, so other methods can take a non-null pointer as a checked record.
Result ImDiskVvhd::ReadDiskInfo(IMultiPartFile* file) {
    uint8_t frame[kBlockFrameSize];
    size_t done = 0;
    Result r = file->ReadBytes(0, frame, sizeof frame, &done, 0);
    if (r != api::kOk) {
        return Fail(r, __LINE__);
    }
    // Tells the checksum in use: 1 for CRC-32, 2 for CRC-32C. CreateInternal writes 2.
    const uint32_t kind = LoadLe32(frame + 8);
    if (done != sizeof frame || LoadLe32(frame) != kVvhdDiskMagic || (kind != 1 && kind != 2)) {
        return api::kErrNotImplemented;  // not a vvhd file; unreported
    }
    const uint32_t allocated = LoadLe32(frame + 4);
    const uint32_t used = LoadLe32(frame + 16);
    // The fixed fields up to 2048 must be there, since they are read below without further length
    // tests. The cap bounds the allocation that follows.
    if (allocated < kInfoBlob || used < kInfoUsed || uint64_t{used} + 32 > allocated ||
        allocated > kMaxInfoSize) {
        return Fail(kErrDamaged, __LINE__);
    }
    if (m_pHashFactory == nullptr) {
        return Fail(kErrNoHash, __LINE__);
    }
    r = m_pHashFactory->CreateProvider(kind == 1 ? api::kHashCrc32 : api::kHashCrc32c, &m_pHash);
    if (r != api::kOk || m_pHash == nullptr) {
        m_pHash = nullptr;
        return Fail(r != api::kOk ? r : kErrNoHash, __LINE__);
    }
    auto* info = static_cast<uint8_t*>(m_pMemMgr->Malloc(allocated, api::kMallocZero));
    if (info == nullptr) {
        return Fail(api::kErrNoMemory, __LINE__);
    }
    r = file->ReadBytes(0, info, allocated, &done, 0);
    // The file may end inside the record's padding, which the zeroed buffer supplies, but not
    // inside its used part.
    if (r == api::kOk && done < uint64_t{used} + 32) {
        r = kErrDamaged;
    }
    if (r == api::kOk && !CheckBlockCrc(m_pHash, info, allocated, true)) {
        r = kErrChecksum;  // also an image whose creator never closed it
    }
    const uint32_t version = r == api::kOk ? LoadLe32(info + kDiVersion) : 1;
    // These tests run only while no error has been found, so the first cause is the one reported.
    if (r == api::kOk && version == 0) {
        r = kErrRecordVersion;
    } else if (r == api::kOk && version > 2) {
        r = api::kErrNotImplemented;
    }
    const uint32_t sectorSize = LoadLe32(info + kDiSector);
    const uint32_t blockSize = LoadLe32(info + kDiBlock);
    const uint64_t total = LoadLe64(info + kDiTotal);
    const uint32_t extents = LoadLe32(info + kDiExtents);
    const uint32_t blob = LoadLe32(info + kDiBlobLength);
    // The bound on the sector count keeps a multiplication by up to 8,192 within 64 bits. A key
    // blob must lie inside the used part of the record.
    if (r == api::kOk &&
        (!CheckSectorSize(sectorSize) || !CheckBlockSize(blockSize) || total == 0 ||
         total > (~uint64_t{0} >> 13) || extents == 0 || extents > kMaxExtents ||
         blob > kVvhdMaxKeyBlob || (blob != 0 && kInfoBlob + uint64_t{blob} > used + 32))) {
        r = kErrDamaged;
    }
    if (r != api::kOk) {
        m_pMemMgr->Free(info);
        return Fail(r, __LINE__);
    }
    m_pInfo = info;
    return api::kOk;
}

// Puts a gap into the first empty slot. That is the right place only because callers fill the
// slots in disk order.
Result ImDiskVvhd::AddDummy(uint64_t first, uint64_t capacity) {
    auto* dummy = api::MemNew<ImExtentDummy>(m_pMemMgr, this, m_pMemMgr, m_pLog, first, capacity);
    if (dummy == nullptr) {
        return Fail(api::kErrNoMemory, __LINE__);
    }
    for (uint32_t i = 0; i < m_extentCount; ++i) {
        if (m_ppExtents[i] == nullptr) {
            m_ppExtents[i] = dummy;
            return api::kOk;
        }
    }
    // Not in the list yet, so nobody else would free it.
    dummy->Close(false);
    return Fail(api::kErrInvalid, __LINE__);
}

// Takes the image from the disk info to a full list of extents: key, parent path, providers, then
// the extents in order with gaps between them. After a failure the caller keeps its file, and
// CloseInternal releases what was built so far.
Result ImDiskVvhd::OpenInternal(IMultiPartFile* file, uint32_t flags, const void* password,
                                uint32_t passwordLength) {
    if (file == nullptr) {
        return Fail(api::kErrInvalid, __LINE__);
    }
    Result r = ReadDiskInfo(file);
    if (r != api::kOk) {
        return r;
    }
    m_flags = flags;
    const bool raw = (flags & kVvhdRawAccess) != 0;
    // Raw access leaves the password out and, further down, the wrapped key too.
    if (!raw) {
        r = CopyKey(password, passwordLength);
        if (r != api::kOk) {
            return r;
        }
    }
    // The parent link, resolved against this file's folder.
    const auto* link = reinterpret_cast<const uint16_t*>(m_pInfo + kDiLink);
    // One unit more than the field, so the text ends even if the field is full and has no zero of
    // its own.
    uint16_t units[kMaxLinkUnits + 1] = {};
    std::memcpy(units, link, 2 * kMaxLinkUnits);
    if (units[0] != 0) {
        bool valid = false;
        // Four bytes per unit is ample, as one UTF-16 unit takes at most three in UTF-8.
        char text[4 * kMaxLinkUnits + 1] = {};
        const uint32_t n = utf162utf8(units, kMaxLinkUnits, text, sizeof text - 1, true, &valid);
        const char* self = file->GetPartPath(0);
        if (!valid || n == 0 || self == nullptr) {
            return Fail(kErrDamaged, __LINE__);
        }
        const uint32_t length = relpath2full(text, self, nullptr, 0, false, '/');
        auto* full = static_cast<char*>(m_pMemMgr->Malloc(length + 1, api::kMallocZero));
        if (full == nullptr) {
            return Fail(api::kErrNoMemory, __LINE__);
        }
        relpath2full(text, self, full, length, false, '/');
        r = length != 0 ? AddParentPath(full) : kErrDamaged;
        m_pMemMgr->Free(full);
        if (r != api::kOk) {
            return Fail(r, __LINE__);
        }
    }
    const uint32_t compress = LoadLe32(m_pInfo + kDiCompress);
    if (compress != 0) {
        if (m_pCompressFactory == nullptr ||
            m_pCompressFactory->CreateProvider(compress, &m_pCompress) != 0 ||
            m_pCompress == nullptr) {
            m_pCompress = nullptr;
            return Fail(kErrCompression, __LINE__);
        }
        if (m_pCompress->SetCompressLevel(LoadLe32(m_pInfo + kDiLevel)) != 0) {
            return Fail(kErrCompression, __LINE__);
        }
    }
    const uint32_t cipher = LoadLe32(m_pInfo + kDiCipher);
    const uint32_t blob = LoadLe32(m_pInfo + kDiBlobLength);
    if (cipher != 0) {
        if (m_pCryptFactory == nullptr ||
            m_pCryptFactory->CreateProvider(cipher, &m_pCrypt) != api::kOk || m_pCrypt == nullptr) {
            m_pCrypt = nullptr;
            return Fail(kErrCipher, __LINE__);
        }
        // The password unwraps the image's data key, which the blocks then use through the shared
        // provider. This must precede the extents, which borrow that provider.
        if (blob != 0 && !raw &&
            m_pCrypt->SetBlobKey(m_pKey, m_keyLength, m_pInfo + kInfoBlob, blob) != api::kOk) {
            return Fail(kErrCipher, __LINE__);
        }
    }
    // Records other writers put before the extents are skipped.
    uint64_t at = LoadLe32(m_pInfo + 4);
    uint64_t fileSize = 0;
    file->GetSize(&fileSize);
    // Starts behind the disk info and moves by each record's allocated size until the first extent
    // info appears. The 4,096-byte comment record is passed over in this way.
    for (;;) {
        uint8_t frame[kBlockFrameSize];
        size_t done = 0;
        r = file->ReadBytes(at, frame, sizeof frame, &done, 0);
        if (r == api::kOk && done != sizeof frame) {
            r = kErrDamaged;
        }
        if (r != api::kOk) {
            return Fail(r, __LINE__);
        }
        const uint32_t step = LoadLe32(frame + 4);
        // A step of at least one frame guarantees progress, so a damaged length cannot hold the
        // loop in place.
        if (step < kBlockFrameSize || uint64_t{LoadLe32(frame + 16)} + 32 > step) {
            return Fail(kErrDamaged, __LINE__);
        }
        if (LoadLe32(frame) == kVvhdExtentMagic) {
            break;
        }
        at += step;
    }
    // Extent files are opened in the mode of the main file.
    m_mode = (file->GetMode() & api::kFileWrite) != 0 ? kModeWritable : kModeReadOnly;
    const uint32_t diskFlags = LoadLe32(m_pInfo + kDiFlags);
    if (m_pLog != nullptr) {
        m_pLog->Trace(api::kLogInfo, 4,
                      "Vvhd::OpenInternal flags 0x%x version 0x%x disk_flags 0x%x mode 0x%x\n",
                      flags, LoadLe32(m_pInfo + kDiVersion), diskFlags, m_mode);
    }
    // Three extents can have four gaps, before, between and behind them, which makes seven slots.
    // Slots not needed stay null, so loops over the list have to test for that.
    const uint32_t stored = LoadLe32(m_pInfo + kDiExtents);
    const uint64_t total = LoadLe64(m_pInfo + kDiTotal);
    // Slots for every extent and every gap there may be.
    r = ReallocateExtents(2 * stored + 1);
    if (r != api::kOk) {
        return Fail(r, __LINE__);
    }
    m_pFile = file;
    // Used as a cursor while the extents are opened: each one reads its info there and moves it
    // on. The real value replaces it afterwards.
    m_endOfData = at;
    uint64_t covered = 0;
    uint32_t slot = 0;
    for (uint32_t i = 0; i < stored; ++i) {
        auto* extent = api::MemNew<ImExtentVvhd>(m_pMemMgr, this, m_pMemMgr, m_pLog);
        if (extent == nullptr) {
            return Fail(api::kErrNoMemory, __LINE__);
        }
        r = extent->Open(file, &m_endOfData, i, m_mode, m_pInfo, flags);
        const uint64_t first = extent->GetFirstSector();
        const uint64_t capacity = extent->GetCapacity();
        // Extents must ascend without overlap and stay inside the disk. Testing the start first
        // keeps the subtraction from wrapping.
        if (r == api::kOk && (first < covered || first > total || capacity > total - first)) {
            r = Fail(kErrDamaged, __LINE__);
        }
        if (r != api::kOk) {
            // The extent is not in the list yet, so it has to be closed here.
            extent->Close(false);
            return Fail(r, __LINE__);
        }
        if (first > covered) {
            // Keeps this slot empty so that AddDummy finds it first, ahead of the extent's own.
            m_ppExtents[slot++] = nullptr;
            r = AddDummy(covered, first - covered);
            if (r != api::kOk) {
                extent->Close(false);
                return r;
            }
        }
        m_ppExtents[slot++] = extent;
        covered = first + capacity;
    }
    // The rest of the disk behind the last extent becomes a gap as well, so every sector belongs
    // to some extent.
    if (covered < total) {
        r = AddDummy(covered, total - covered);
        if (r != api::kOk) {
            return r;
        }
        ++slot;
    }
    // Records a cut left past the recorded end of data are kept clear of.
    m_endOfData = LoadLe64(m_pInfo + kDiEnd);
    // An end before the first extent would let new records overwrite the infos.
    if (m_endOfData < at) {
        return Fail(kErrDamaged, __LINE__);
    }
    // A clean close leaves the end record and nothing after it; anything
    // further was written by a session that never closed, and stays.
    file->GetSize(&fileSize);
    if ((m_mode & api::kFileWrite) != 0 && RoundUp4K(fileSize) > m_endOfData + EndLength()) {
        m_endOfData = RoundUp4K(fileSize);
    }
    return api::kOk;
}

// Recomputes the checksum, replacing the mark CreateInternal left in it, and writes the record
// over the one at the start of the main file.
Result ImDiskVvhd::WriteDiskInfo() {
    const uint32_t allocated = LoadLe32(m_pInfo + 4);
    Result r = CalcBlockCrc(m_pHash, m_pInfo, allocated, true);
    size_t done = 0;
    if (r == api::kOk) {
        r = m_pFile->WriteBytes(0, m_pInfo, allocated, &done, 0);
    }
    return r == api::kOk ? r : Fail(r, __LINE__);
}

// Appends a readable summary of the image's parameters. OpenInternal passes it over, so its text
// may change without affecting how an image is read.
Result ImDiskVvhd::WriteDiskComment() {
    uint8_t rec[4096] = {};
    StoreLe32(rec, kVvhdCommentMagic);
    StoreLe32(rec + 4, 4096);
    StoreLe32(rec + 8, 1);
    // The size AsciiNumber assumes, just as 17 is what AsciiTime needs.
    char size[48];
    AsciiNumber(uint64_t{LoadLe32(m_pInfo + kDiSector)} * LoadLe64(m_pInfo + kDiTotal), size);
    char created[17];
    AsciiTime(LoadLe64(m_pInfo + kDiCreated), created);
    const char* path = m_pFile->GetPartPath(0);
    const char* pure = path != nullptr ? m_param.fileIo->GetPurePath(path) : nullptr;
    // The text starts at 32 and may fill up to the last byte but one, which leaves the record
    // ending in zero; a long path is cut.
    std::snprintf(reinterpret_cast<char*>(rec + 32), sizeof rec - 33,
                  "\nArchive info version: %u\nDisk size: %s\nBlock size: 0x%08x"
                  "\nCompression type: 0x%08x\nCrypt type: 0x%08x\nCreation time_t: %s"
                  "\nDisk path: %s\n.",
                  LoadLe32(m_pInfo + kDiVersion), size, LoadLe32(m_pInfo + kDiBlock),
                  LoadLe32(m_pInfo + kDiCompress), LoadLe32(m_pInfo + kDiCipher), created,
                  pure != nullptr ? pure : "");
    size_t done = 0;
    Result r = m_pFile->WriteBytes(m_endOfData, rec, sizeof rec, &done, 0);
    if (r != api::kOk) {
        return Fail(r, __LINE__);
    }
    m_endOfData += sizeof rec;
    return api::kOk;
}

// Length that brings the file to a multiple of 16 KiB with at least 32 bytes for the header. An
// end of 20,480 gives 12,288; 32,768 gives 16,384; 32,760 would leave only 8, so it gives 16,392.
uint64_t ImDiskVvhd::EndLength() const {
    uint64_t length = ((m_endOfData + 16383) & ~uint64_t{16383}) - m_endOfData;
    return length < 32 ? length + 16384 : length;
}

// Writes the closing record without moving the end of data. The next session that writes therefore
// starts on top of it, and the end record does not pile up.
Result ImDiskVvhd::WriteEndRecord() {
    const uint64_t length = EndLength();
    auto* rec = static_cast<uint8_t*>(m_pMemMgr->Malloc(length, api::kMallocZero));
    if (rec == nullptr) {
        return Fail(api::kErrNoMemory, __LINE__);
    }
    StoreLe32(rec, kVvhdEndMagic);
    StoreLe32(rec + 4, static_cast<uint32_t>(length));
    StoreLe32(rec + 8, 1);
    StoreLe32(rec + 24, HeaderCrc(m_pHash, rec));
    size_t done = 0;
    Result r = m_pFile->WriteBytes(m_endOfData, rec, length, &done, 0);
    m_pMemMgr->Free(rec);
    return r == api::kOk ? r : Fail(r, __LINE__);
}

// Validates everything that needs no file first, then creates the main file, the key, the disk
// info and the extents. The files are marked for deletion until the last step has succeeded, so a
// failed creation cleans up when the image is closed.
Result ImDiskVvhd::CreateInternal(const char* path, uint32_t flags, const void* password,
                                  uint32_t passwordLength, ImDisk* parent, const char* parentPath,
                                  ImageCreationInfo* info) {
    if (path == nullptr || info == nullptr || info->size == 0) {
        return Fail(api::kErrInvalid, __LINE__);
    }
    VvhdFormatInfo v;
    std::memcpy(&v, &info->format, sizeof v);
    const uint64_t size = info->size;
    m_flags = flags;
    const bool raw = (flags & kVvhdRawAccess) != 0;
    // The extent list: one extent over the disk unless the caller lists
    // them, ascending and inside the disk.
    const uint64_t* list = v.extents;
    uint32_t count = v.extentCount;
    // A child image without a list also gets one extent over the whole disk.
    if (count == 0 || (parent != nullptr && list == nullptr)) {
        m_pDefaultExtents = static_cast<uint64_t*>(m_pMemMgr->Malloc(16, uint32_t{0}));
        if (m_pDefaultExtents == nullptr) {
            return Fail(api::kErrNoMemory, __LINE__);
        }
        m_pDefaultExtents[0] = 0;
        m_pDefaultExtents[1] = size;
        list = m_pDefaultExtents;
        count = 1;
        // The caller gets the list that was used. It points into memory this image owns, so it is
        // valid only as long as the image.
        VvhdFormatInfo back = v;
        back.extentCount = 1;
        back.extents = list;
        std::memcpy(&info->format, &back, sizeof back);
    }
    if (list == nullptr || count > kMaxExtents) {
        return Fail(api::kErrInvalid, __LINE__);
    }
    uint64_t end = 0;
    uint32_t slots = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t first = list[2 * i];
        const uint64_t sectors = list[2 * i + 1];
        // Extents must ascend, not overlap, not be empty and end within the disk. The last test
        // subtracts instead of adding, so large values cannot wrap.
        if (first < end || sectors == 0 || first > size || sectors > size - first) {
            return Fail(api::kErrInvalid, __LINE__);
        }
        // Counts an extent and the gap before it. On a disk of 100,000 sectors, one extent of
        // 30,000 at 20,000 needs two slots here and a third for the rest.
        slots += first > end ? 2 : 1;
        end = first + sectors;
    }
    slots += end < size ? 1 : 0;

    m_pInfo = static_cast<uint8_t*>(m_pMemMgr->Malloc(4096, api::kMallocZero));
    if (m_pInfo == nullptr) {
        return Fail(api::kErrNoMemory, __LINE__);
    }
    StoreLe32(m_pInfo + 16, kInfoUsed);
    StoreLe32(m_pInfo + 4, 4096);
    const uint32_t sectorSize = v.sectorSize != 0 ? v.sectorSize : 512;
    const uint32_t blockSize = v.blockSize != 0 ? v.blockSize : kDefaultBlockSize;
    // A part limit must be at least 64 KiB and hold two blocks.
    if (!CheckSectorSize(sectorSize) || !CheckBlockSize(blockSize) ||
        (v.maxPartSize != 0 && (v.maxPartSize < 65536 || v.maxPartSize < 2ull * blockSize)) ||
        size < kMinimumSectors) {
        return Fail(api::kErrInvalid, __LINE__);
    }
    StoreLe32(m_pInfo + kDiSector, sectorSize);
    StoreLe32(m_pInfo + kDiBlock, blockSize);
    StoreLe64(m_pInfo + kDiMaxPart, v.maxPartSize != 0 ? v.maxPartSize : kNone);
    StoreLe64(m_pInfo + kDiTotal, size);
    StoreLe64(m_pInfo + kDiAppValue, v.appValue);
    StoreLe32(m_pInfo + kDiAppVersion, v.appVersion);
    StoreLe32(m_pInfo + kDiExtents, count);
    std::memcpy(m_pInfo + kDiId, v.id, 16);
    std::memcpy(m_pInfo + kDiLabel, v.label, 64);
    if (parent != nullptr) {
        if (parentPath == nullptr) {
            return Fail(api::kErrInvalid, __LINE__);
        }
        ImageInfo pi;
        parent->GetInfo(&pi);
        // Child and parent are addressed with the same sector numbers, so their sector sizes must
        // agree.
        if (pi.sectorSize != sectorSize) {
            return Fail(api::kErrInvalid, __LINE__);
        }
        Result r = MakeLink(parentPath, path);
        if (r != api::kOk) {
            return r;
        }
        std::memcpy(m_pInfo + kDiParentId, pi.uuid, 16);
    }
    if (m_pHashFactory == nullptr) {
        return Fail(kErrNoHash, __LINE__);
    }
    Result r = m_pHashFactory->CreateProvider(api::kHashCrc32c, &m_pHash);
    if (r != api::kOk || m_pHash == nullptr) {
        m_pHash = nullptr;
        return Fail(r != api::kOk ? r : kErrNoHash, __LINE__);
    }
    if (v.compressId != 0) {
        if (m_pCompressFactory == nullptr ||
            m_pCompressFactory->CreateProvider(v.compressId, &m_pCompress) != 0 ||
            m_pCompress == nullptr || m_pCompress->SetCompressLevel(v.compressLevel) != 0) {
            return Fail(kErrCompression, __LINE__);
        }
        StoreLe32(m_pInfo + kDiCompress, v.compressId);
        StoreLe32(m_pInfo + kDiLevel, v.compressLevel);
    }
    r = CreateImageFileEx(m_pMemMgr, m_param.log, m_param.fileIo, path,
                          (flags & 0x2000) != 0 ? kPassThrough : 0, &m_pFile);
    if (r != api::kOk) {
        m_pFile = nullptr;
        return Fail(r, __LINE__);
    }
    // From here the main file belongs to this object and is closed by it even if the creation
    // fails.
    m_created = true;
    m_pFile->SetDeleteOnExit(true);
    uint64_t created = 0;
    uint64_t modified = 0;
    uint64_t accessed = 0;
    // The file's creation time goes into the disk info and also seeds the id.
    r = m_pFile->GetTimes(&created, &modified, &accessed);
    if (r != api::kOk) {
        return Fail(r, __LINE__);
    }
    if (m_pLog != nullptr) {
        m_pLog->Trace(api::kLogTrace, 6, "md_time 0x%llx\n",
                      static_cast<unsigned long long>(modified));
    }
    if (v.cipherWord != 0) {
        if (m_pCryptFactory == nullptr ||
            m_pCryptFactory->CreateProvider(v.cipherWord, &m_pCrypt) != api::kOk ||
            m_pCrypt == nullptr) {
            m_pCrypt = nullptr;
            return Fail(kErrCipher, __LINE__);
        }
        if (!raw) {
            r = CopyKey(password, passwordLength);
            if (r != api::kOk) {
                return r;
            }
            // The seed comes from the system's generator, as does the
            // provider's data key.
            uint32_t seed = 0;
            if (::getrandom(&seed, sizeof seed, 0) != static_cast<ssize_t>(sizeof seed)) {
                return Fail(kErrCipher, __LINE__);
            }
            uint32_t blob = 0;
            // Makes the data key, wrapped with the password, and asks for the blob's length. A
            // length of 0 would leave an image that could not be opened again.
            if (m_pCrypt->GenKey(m_pKey, m_keyLength, 0, seed) != api::kOk ||
                m_pCrypt->GetBlobKey(nullptr, 0, &blob) != api::kOk || blob == 0 ||
                blob > kVvhdMaxKeyBlob) {
                return Fail(kErrCipher, __LINE__);
            }
            // Fields and blob are rounded to 4 KiB; even the largest blob allowed, 2,048 bytes,
            // gives exactly 4,096.
            const uint32_t bigger = static_cast<uint32_t>(RoundUp4K(kInfoUsed + 32 + blob));
            auto* grown = static_cast<uint8_t*>(m_pMemMgr->Malloc(bigger, api::kMallocZero));
            if (grown == nullptr) {
                return Fail(api::kErrNoMemory, __LINE__);
            }
            // The buffer is replaced while no extent exists yet. Once extents have been created
            // they hold a pointer to it.
            std::memcpy(grown, m_pInfo, kInfoBlob);
            m_pMemMgr->Free(m_pInfo);
            m_pInfo = grown;
            uint32_t got = 0;
            if (m_pCrypt->GetBlobKey(m_pInfo + kInfoBlob, blob, &got) != api::kOk || got != blob) {
                return Fail(kErrCipher, __LINE__);
            }
            StoreLe32(m_pInfo + kDiBlobLength, blob);
            StoreLe32(m_pInfo + 16, kInfoUsed + blob);
            StoreLe32(m_pInfo + 4, bigger);
        }
        StoreLe32(m_pInfo + kDiCipher, v.cipherWord);
    } else if (!raw) {
        r = CopyKey(password, passwordLength);
        if (r != api::kOk) {
            return r;
        }
    }
    StoreLe64(m_pInfo + kDiCreated, created);
    StoreLe32(m_pInfo + kDiMedia, v.mediaType);
    uint32_t diskFlags = v.diskFlags & 0xF;
    // Extents that write whole blocks also have records that describe themselves.
    if ((diskFlags & kVvhdWholeBlockWrites) != 0) {
        diskFlags |= kVvhdSelfDescribing;
    }
    StoreLe32(m_pInfo + kDiFlags, diskFlags);
    // A new id is made when the caller's begins with eight zero bytes or equals the parent's,
    // which would make AcceptParent unable to tell the two apart.
    if (safe_memchk(m_pInfo + kDiId, 0, 8) ||
        (parent != nullptr && std::memcmp(m_pInfo + kDiId, m_pInfo + kDiParentId, 16) == 0)) {
        generate_id(created, m_pInfo + kDiId);
    }
    StoreLe32(m_pInfo, kVvhdDiskMagic);
    StoreLe32(m_pInfo + kDiVersion, 2);
    StoreLe32(m_pInfo + 8, 2);
    std::memcpy(m_pInfo + kDiRevision, kRevision, sizeof kRevision - 1);
    if (m_pLog != nullptr) {
        m_pLog->Trace(api::kLogInfo, 4,
                      "Vvhd::CreateInternal flags 0x%x version 0x%x disk_flags 0x%x\n", flags, 2,
                      diskFlags);
    }
    const uint32_t allocated = LoadLe32(m_pInfo + 4);
    // Records follow the disk info, the comment first and then the extents.
    m_endOfData = allocated;
    StoreLe64(m_pInfo + kDiEnd, m_endOfData);
    r = CalcBlockCrc(m_pHash, m_pInfo, allocated, true);
    if (r != api::kOk) {
        return Fail(r, __LINE__);
    }
    // Marked until this object closes the image: a file never closed
    // cleanly fails its checksum.
    StoreLe32(m_pInfo + 24, 0xFFFFFFFF);
    m_dirty = true;
    size_t done = 0;
    r = m_pFile->WriteBytes(0, m_pInfo, allocated, &done, 0);
    if (r == api::kOk) {
        r = WriteDiskComment();
    }
    if (r == api::kOk) {
        r = ReallocateExtents(slots);
    }
    if (r != api::kOk) {
        return Fail(r, __LINE__);
    }
    // Set late on purpose: with no mode set, a close after an earlier failure finds nothing to
    // write.
    m_mode = kModeWritable;
    end = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t first = list[2 * i];
        if (first > end) {
            r = AddDummy(end, first - end);
            if (r != api::kOk) {
                return r;
            }
        }
        // Only the geometry. Create fills in the magic, the id, the lengths and the checksum.
        uint8_t ei[kVvhdExtentInfoSize] = {};
        StoreLe64(ei + kEiFirst, first);
        StoreLe64(ei + kEiCapacity, list[2 * i + 1]);
        StoreLe64(ei + kEiMaxPart, LoadLe64(m_pInfo + kDiMaxPart));
        StoreLe32(ei + kEiNumber, i);
        StoreLe32(ei + kEiSector, sectorSize);
        StoreLe32(ei + kEiBlock, blockSize);
        StoreLe32(ei + kEiFlags, diskFlags);
        StoreLe32(ei + kEiPerPage, kVvhdEntriesPerPage);
        auto* extent = api::MemNew<ImExtentVvhd>(m_pMemMgr, this, m_pMemMgr, m_pLog);
        if (extent == nullptr) {
            return Fail(api::kErrNoMemory, __LINE__);
        }
        // In its slot before it is made: a failure leaves its files to be
        // deleted when this image closes.
        for (uint32_t k = 0; k < m_extentCount; ++k) {
            if (m_ppExtents[k] == nullptr) {
                m_ppExtents[k] = extent;
                break;
            }
        }
        r = extent->Create(m_pFile, &m_endOfData, ei, m_pInfo, flags);
        if (r != api::kOk) {
            return Fail(r, __LINE__);
        }
        end = first + list[2 * i + 1];
    }
    if (end < size) {
        r = AddDummy(end, size - end);
        if (r != api::kOk) {
            return r;
        }
    }
    // Everything exists now, so the files are kept. The main file and each extent's file carry
    // their own mark.
    m_pFile->SetDeleteOnExit(false);
    for (uint32_t k = 0; k < m_extentCount; ++k) {
        IMultiPartFile* file = m_ppExtents[k] != nullptr ? m_ppExtents[k]->GetFile() : nullptr;
        if (file != nullptr) {
            file->SetDeleteOnExit(false);
        }
    }
    return api::kOk;
}

// Flushes the stored extents in list order and stops at the first error. Gaps and empty slots give
// null in the cast and are skipped.
Result ImDiskVvhd::CommitExtents(bool withInfos) {
    if ((m_mode & api::kFileWrite) == 0) {
        return api::kOk;
    }
    for (uint32_t i = 0; i < m_extentCount; ++i) {
        auto* extent = dynamic_cast<ImExtentVvhd*>(m_ppExtents[i]);
        if (extent != nullptr) {
            Result r = extent->Flush(withInfos);
            if (r != api::kOk) {
                return Fail(r, __LINE__);
            }
        }
    }
    return api::kOk;
}

Result ImDiskVvhd::InternalCommit() {
    // Blocks and indexes are saved, but the infos that name new parts and the end of data wait for
    // the close.
    return CommitExtents(false);
}

// Writes what is pending, then releases extents and main file whatever happened before. The first
// error is kept and returned, and later ones do not hide it.
Result ImDiskVvhd::CloseInternal(bool opened) {
    Result first = api::kOk;
    // Only an image that opened or was made whole is written; a failed open
    // leaves the main file to its caller.
    const bool writable =
        opened && m_pInfo != nullptr && m_pFile != nullptr && (m_mode & api::kFileWrite) != 0;
    if (writable) {
        // The extents' infos come first, as they may append to the main file and move the end of
        // data that the disk info records.
        first = CommitExtents(true);
        if (first == api::kOk) {
            // The extents' records on the disk before the record naming
            // them all.
            first = m_pFile->Flush(0);
        }
        // Without this a session that only appended records would leave the old end in the disk
        // info.
        if (first == api::kOk && LoadLe64(m_pInfo + kDiEnd) != m_endOfData) {
            StoreLe64(m_pInfo + kDiEnd, m_endOfData);
            m_dirty = true;
        }
        if (first == api::kOk && m_dirty) {
            uint64_t modified = 0;
            uint64_t times[2] = {};
            m_pFile->GetTimes(&times[0], &modified, &times[1]);
            StoreLe64(m_pInfo + kDiModified, modified);
            first = WriteDiskInfo();
        }
        if (first != api::kOk) {
            // Called for its report only. Closing goes on so that no file or memory is left
            // behind.
            Fail(first, __LINE__);
        }
    }
    for (uint32_t i = 0; i < m_extentCount; ++i) {
        if (m_ppExtents[i] != nullptr) {
            // Flushes once more when writable; after a successful commit that finds nothing
            // changed.
            Result r = m_ppExtents[i]->Close(writable);
            m_ppExtents[i] = nullptr;
            if (r != api::kOk && first == api::kOk) {
                first = Fail(r, __LINE__);
            }
        }
    }
    // Last record of the file, written only after a successful session that changed the disk info.
    if (first == api::kOk && writable && m_dirty) {
        first = WriteEndRecord();
    }
    // Must come after the extents, whose indexes still use this file while closing. A file from a
    // failed open is left open for its owner.
    if (m_pFile != nullptr && (opened || m_created)) {
        Result r = m_pFile->Close();
        m_pFile = nullptr;
        if (r != api::kOk && first == api::kOk) {
            first = Fail(r, __LINE__);
        }
    }
    m_dirty = false;
    return first;
}

// Gives the run of sectors from the start that share one state, using only indexes, so a block
// counts as a whole. The depth says how many levels of parents may be asked about blocks this
// image does not hold.
Result ImDiskVvhd::FastGetAllocRange(uint64_t sector, uint64_t count, uint32_t depth,
                                     uint64_t* length, bool* allocated) {
    if (length == nullptr || allocated == nullptr) {
        return Fail(api::kErrInvalid, __LINE__);
    }
    *length = 0;
    *allocated = false;
    const uint64_t size = GetSize();
    if (sector >= size) {
        return Fail(api::kErrInvalid, __LINE__);
    }
    const uint64_t want = count < size - sector ? count : size - sector;
    uint64_t found = 0;
    bool state = false;
    bool first = true;
    while (found < want) {
        const uint64_t at = sector + found;
        uint64_t start = 0;
        const uint32_t index = GetExtentNumberByOffset(at, &start);
        ImExtent* extent = GetExtent(index);
        if (extent == nullptr) {
            return Fail(api::kErrInvalid, __LINE__);
        }
        // The rest of this extent. For a gap that is the whole piece, and it is reported as
        // allocated without asking the parent.
        uint64_t piece = extent->GetCapacity() - (at - start);
        bool pieceState = true;
        bool stopsInside = false;
        if (extent->GetBlockSize() != 0) {
            // The cast relies on gaps having block size 0. The block size is in sectors here, like
            // the position it divides.
            auto* stored = static_cast<ImExtentVvhd*>(extent);
            const uint32_t perBlock = extent->GetBlockSize();
            const uint64_t s = at - start;
            uint32_t run = 0;
            Result r = stored->FastGetBlockAllocRange(s / perBlock, uint32_t(s % perBlock), &run,
                                                      &pieceState);
            if (r != api::kOk) {
                return Fail(r, __LINE__);
            }
            if (run == 0) {
                return Fail(api::kErrInvalid, __LINE__);
            }
            piece = run;
            // An absent block is allocated if the parent holds it; both images are asked about the
            // same disk sectors. With depth 0 the answer stays "not allocated".
            if (!pieceState && depth != 0 && m_pParent != nullptr) {
                uint64_t parentRun = 0;
                bool parentState = false;
                auto* vvhd = dynamic_cast<ImDiskVvhd*>(m_pParent);
                r = vvhd != nullptr
                        ? vvhd->FastGetAllocRange(at, piece, depth - 1, &parentRun, &parentState)
                        : m_pParent->GetAllocRange(at, piece, depth - 1, &parentRun, &parentState);
                if (r != api::kOk) {
                    return Fail(r, __LINE__);
                }
                // The parent's state changes inside this block, so the piece is cut there and the
                // run ends with it.
                if (parentRun != 0 && parentRun < piece) {
                    piece = parentRun;
                    stopsInside = true;
                }
                pieceState = parentState;
            }
        }
        if (piece > want - found) {
            piece = want - found;
        }
        if (first) {
            // The first piece sets the state and a piece with another state ends the run. With
            // 1,024 sectors per block, two stored blocks and an absent third, a request for 3,000
            // sectors from the start returns 2,048, allocated.
            state = pieceState;
            first = false;
        } else if (pieceState != state) {
            break;
        }
        found += piece;
        if (stopsInside) {
            break;
        }
    }
    *length = found;
    *allocated = state;
    return api::kOk;
}

// Fetches a stored record from this image or, where the block is absent, from the nearest vvhd
// parent that has it.
Result ImDiskVvhd::GetRawBlock(uint32_t extent, uint64_t block, void* output, uint32_t outputSize,
                               uint32_t* length) {
    // Extent numbers count the stored extents only.
    ImExtentVvhd* stored = nullptr;
    for (uint32_t i = 0, n = 0; i < m_extentCount; ++i) {
        auto* e = dynamic_cast<ImExtentVvhd*>(m_ppExtents[i]);
        if (e != nullptr && n++ == extent) {
            stored = e;
            break;
        }
    }
    if (stored == nullptr) {
        return Fail(api::kErrInvalid, __LINE__);
    }
    Result r = stored->GetRawBlock(block, output, outputSize, length);
    // Anything but "no record" ends the search here, be it success or a real failure.
    if (r != api::kErrNothing) {
        return r == api::kOk ? r : Fail(r, __LINE__);
    }
    if (m_pParent == nullptr) {
        return Fail(api::kErrNothing, __LINE__);
    }
    auto* vvhd = dynamic_cast<ImDiskVvhd*>(m_pParent);
    if (vvhd == nullptr) {
        return Fail(api::kErrInvalid, __LINE__);
    }
    // The numbers are passed on unchanged, so both images must divide the disk into the same
    // extents and blocks.
    r = vvhd->GetRawBlock(extent, block, output, outputSize, length);
    return r == api::kOk ? r : Fail(r, __LINE__);
}

// Dispatches the format's own requests. Numbers in the buffers are little-endian at fixed offsets,
// and *returned stays 0 unless a request produced something.
Result ImDiskVvhd::IoControlInternal(uint32_t code, const void* in, uint32_t inLength, void* out,
                                     uint32_t outLength, size_t* returned) {
    if (returned != nullptr) {
        *returned = 0;
    }
    const auto* input = static_cast<const uint8_t*>(in);
    auto* output = static_cast<uint8_t*>(out);
    switch (code) {
        // Succeeds without doing anything, so a caller can find out whether the image knows these
        // requests.
        case kVvhdQuery:
            if (input == nullptr || inLength < 4) {
                return Fail(api::kErrInvalid, __LINE__);
            }
            return api::kOk;
        // Takes the extent number at 0 and the block number at 8, and returns the 4-byte state of
        // CheckBlockCRC.
        case kVvhdCheckBlock: {
            if (input == nullptr || inLength < 16 || output == nullptr || outLength < 4) {
                return Fail(api::kErrInvalid, __LINE__);
            }
            const uint32_t index = LoadLe32(input);
            ImExtentVvhd* stored = nullptr;
            for (uint32_t i = 0, n = 0; i < m_extentCount; ++i) {
                auto* e = dynamic_cast<ImExtentVvhd*>(m_ppExtents[i]);
                // Counts stored extents only, as GetRawBlock does; gaps do not use up a number.
                if (e != nullptr && n++ == index) {
                    stored = e;
                    break;
                }
            }
            if (stored == nullptr) {
                return Fail(api::kErrInvalid, __LINE__);
            }
            uint32_t state = 2;
            Result r = stored->CheckBlockCRC(LoadLe64(input + 8), &state);
            // Stored even when the call failed; the block then reads as damaged.
            StoreLe32(output, state);
            if (returned != nullptr) {
                *returned = 4;
            }
            return r == api::kOk ? r : Fail(r, __LINE__);
        }
        // Takes the first sector at 0, the count at 8 and the depth at 16. Returns the run at 0
        // and the state as one byte at 8, with the rest zeroed.
        case kVvhdAllocRange: {
            if (input == nullptr || inLength < 24 || output == nullptr || outLength < 16) {
                return Fail(api::kErrInvalid, __LINE__);
            }
            uint64_t run = 0;
            bool allocated = false;
            Result r = FastGetAllocRange(LoadLe64(input), LoadLe64(input + 8), LoadLe32(input + 16),
                                         &run, &allocated);
            if (r != api::kOk) {
                return Fail(r, __LINE__);
            }
            std::memset(output, 0, 16);
            StoreLe64(output, run);
            output[8] = allocated ? 1 : 0;
            if (returned != nullptr) {
                *returned = 16;
            }
            return api::kOk;
        }
        // Same input as the check request. The output is the record itself, and *returned is its
        // length.
        case kVvhdGetRawBlock: {
            if (input == nullptr || inLength < 16 || output == nullptr || outLength < 4) {
                return Fail(api::kErrInvalid, __LINE__);
            }
            uint32_t length = 0;
            Result r =
                GetRawBlock(LoadLe32(input), LoadLe64(input + 8), output, outLength, &length);
            if (r != api::kOk) {
                return Fail(r, __LINE__);
            }
            if (returned != nullptr) {
                *returned = length;
            }
            return api::kOk;
        }
        // The input is the record, which carries a block number but no extent number. It can
        // therefore be placed only in an image with exactly one stored extent.
        case kVvhdSaveRawBlock: {
            if (input == nullptr || inLength < kVvhdBlockHeaderSize) {
                return Fail(api::kErrInvalid, __LINE__);
            }
            ImExtentVvhd* only = nullptr;
            uint32_t stored = 0;
            for (uint32_t i = 0; i < m_extentCount; ++i) {
                auto* e = dynamic_cast<ImExtentVvhd*>(m_ppExtents[i]);
                if (e != nullptr) {
                    only = e;
                    ++stored;
                }
            }
            if (stored != 1) {
                return Fail(api::kErrNotImplemented, __LINE__);
            }
            uint32_t allocation = 0;
            Result r = only->SaveRawBlock(input, inLength, &allocation);
            if (r != api::kOk) {
                return Fail(r, __LINE__);
            }
            if (returned != nullptr) {
                *returned = allocation;
            }
            return api::kOk;
        }
        default:
            // Returned without a report, as an unknown code is not a fault of the image.
            return api::kErrNotImplemented;
    }
}

void ImDiskVvhd::TraceFormatInfo() {
    if (m_pLog == nullptr || m_pInfo == nullptr) {
        return;
    }
    char id[40] = {};
    char parent[40] = {};
    GUID g;
    id2uuid(m_pInfo + kDiId, &g, true);
    uuid2str(&g, id);
    id2uuid(m_pInfo + kDiParentId, &g, true);
    uuid2str(&g, parent);
    // One byte more than the stored label, which may fill its 64 bytes without a terminator.
    char label[65] = {};
    std::memcpy(label, m_pInfo + kDiLabel, 64);
    m_pLog->Trace(api::kLogInfo, 4, "VVHD DiskInfo (%u bytes)", 2048u);
    m_pLog->Trace(api::kLogInfo, 4, "Guid:                         %s", id);
    m_pLog->Trace(api::kLogInfo, 4, "ParentGuid:                   %s", parent);
    m_pLog->Trace(api::kLogInfo, 4, "CreationTime:                 0x%016llx",
                  static_cast<unsigned long long>(LoadLe64(m_pInfo + kDiCreated)));
    m_pLog->Trace(api::kLogInfo, 4, "ModificationTime:             0x%016llx",
                  static_cast<unsigned long long>(LoadLe64(m_pInfo + kDiModified)));
    m_pLog->Trace(api::kLogInfo, 4, "TotalSectors:                 0x%016llx",
                  static_cast<unsigned long long>(LoadLe64(m_pInfo + kDiTotal)));
    m_pLog->Trace(api::kLogInfo, 4, "MaxPartSize:                  0x%016llx",
                  static_cast<unsigned long long>(LoadLe64(m_pInfo + kDiMaxPart)));
    m_pLog->Trace(api::kLogInfo, 4, "AppVer:                       0x%08x",
                  LoadLe32(m_pInfo + kDiAppVersion));
    m_pLog->Trace(api::kLogInfo, 4, "Version:                      0x%08x",
                  LoadLe32(m_pInfo + kDiVersion));
    m_pLog->Trace(api::kLogInfo, 4, "Flags:                        0x%08x",
                  LoadLe32(m_pInfo + kDiFlags));
    m_pLog->Trace(api::kLogInfo, 4, "MediaType:                    0x%08x",
                  LoadLe32(m_pInfo + kDiMedia));
    m_pLog->Trace(api::kLogInfo, 4, "SectorSize:                   0x%08x",
                  LoadLe32(m_pInfo + kDiSector));
    m_pLog->Trace(api::kLogInfo, 4, "BlockSize:                    0x%08x",
                  LoadLe32(m_pInfo + kDiBlock));
    m_pLog->Trace(api::kLogInfo, 4, "ExtentCount:                  0x%08x",
                  LoadLe32(m_pInfo + kDiExtents));
    m_pLog->Trace(api::kLogInfo, 4, "CompressType:                 0x%08x",
                  LoadLe32(m_pInfo + kDiCompress));
    m_pLog->Trace(api::kLogInfo, 4, "CryptType:                    0x%08x",
                  LoadLe32(m_pInfo + kDiCipher));
    m_pLog->Trace(api::kLogInfo, 4, "Label:                        %s", label);
}

}  // namespace imagemgm
