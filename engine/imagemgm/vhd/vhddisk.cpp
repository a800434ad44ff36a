/*
 * Opens, creates, reads, writes and relinks VHD images of the fixed, dynamic and differencing
 * kinds. The disk object keeps the footer and, unless the image is fixed, the dynamic header in
 * memory in their big-endian file form, and tracks where the footer sits; a flat extent serves
 * fixed images, a sparse one the others. A sparse read goes from table entry to sector bitmap to
 * data, and falls back to the parent or zeros for what was never stored. Sparse writes append new
 * blocks where the footer was and keep their table entries pending until Commit, which puts them
 * on the file and moves the footer behind them. The footer position has to be set before a sparse
 * extent is opened, since both the table check and the append position come from it.
 */
#include "imagemgm/vhd/vhddisk.h"

#include <algorithm>
#include <cstring>
#include <ctime>

#include "core/api/rwblock.h"
#include "imagemgm/base/imfile.h"
#include "imagemgm/base/impart.h"
#include "imagemgm/flat/flat_disk.h"

namespace imagemgm {
namespace {

constexpr char kSource[] = "imagemgm/src/vhd/vhddisk";
constexpr char kFooterCookie[] = "conectix";
constexpr char kHeaderCookie[] = "cxsparse";
// Handed to CreateImageFileEx when the creation flags contain 0x2000.
constexpr uint32_t kPassThrough = 0x200000;
// Goes with a null buffer to WriteBytes; WriteNew uses the pair to put zeros on the file without
// holding a block of them in memory.
constexpr uint32_t kZeroFlag = 0x80000000;
// All ones in an offset field says that nothing follows: it goes into a fixed image's footer,
// which has no dynamic header, and into the data offset of each dynamic header made here.
constexpr uint64_t kNoOffset = ~uint64_t{0};
// Where created images put their block table: right after the 512-byte footer copy and the
// 1024-byte dynamic header.
constexpr uint64_t kFirstTable = 1536;
constexpr uint32_t kFillPiece = 0x40000;  // bytes of a fill written at a time
// Bytes of the block table read at a time by CheckTable; at four bytes an entry that is 262144
// entries a piece.
constexpr uint32_t kTablePiece = 0x100000;
// Longest parent locator in bytes that is read. OpenLocators passes over longer ones and the trace
// only reports them, so the fixed buffers in both cannot overflow.
constexpr uint32_t kMaxLocator = 2048;
// Room for a path in bytes. The buffers are allocated one byte larger, so a path that fills them
// can still be terminated.
constexpr uint32_t kPathMax = 8192;

// Platform codes of the parent locators understood here. The two W2 codes hold UTF-16 text, the
// two Wi2 codes plain bytes; kW2ru and kWi2r are relative to the image, the other two are
// absolute. Locators with other codes are passed over.
constexpr uint32_t kW2ku = 0x57326B75;
constexpr uint32_t kW2ru = 0x57327275;
constexpr uint32_t kWi2k = 0x5769326B;
constexpr uint32_t kWi2r = 0x57693272;

// Works byte by byte, so neither the host's byte order nor the alignment of the field matters.
// Each byte is widened before the shift, since a top byte of 0x80 or more would not fit a signed
// int.
uint32_t Be32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

void PutBe32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

uint64_t Be64(const uint8_t* p) {
    return uint64_t{Be32(p)} << 32 | Be32(p + 4);
}

void PutBe64(uint8_t* p, uint64_t v) {
    PutBe32(p, static_cast<uint32_t>(v >> 32));
    PutBe32(p + 4, static_cast<uint32_t>(v));
}

// The unit need not be a power of two, but it must not be zero, and v + unit - 1 must fit 64 bits.
// RoundUp(1000, 512) is 1511 / 512 * 512 = 1024, while 0 and exact multiples stay as they are.
uint64_t RoundUp(uint64_t v, uint64_t unit) {
    return (v + unit - 1) / unit * unit;
}

// An empty range counts as all zero.
bool AllZero(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (p[i] != 0) {
            return false;
        }
    }
    return true;
}

// Ranges are half open, so neighbours that only touch do not overlap: for [0, 512) and [512, 1536)
// the test 512 < 512 fails.
bool Overlaps(uint64_t a, uint64_t aEnd, uint64_t b, uint64_t bEnd) {
    return a < bEnd && b < aEnd;
}

// The file service gives either Windows file times (100 ns since 1601) or,
// on POSIX hosts, seconds since 1970; the footer wants seconds since 2000.
uint32_t VhdTimeStamp(uint64_t fileTime) {
    constexpr uint64_t kFileTime1970 = 116444736000000000ULL;
    constexpr uint64_t kUnix2000 = 946684800;
    uint64_t unix = 0;
    // The two time bases are told apart by size alone. Seconds since 1970 are far below the file
    // time of 1970, so a value at or above that constant can only be counted in 100 ns steps.
    if (fileTime >= kFileTime1970) {
        unix = (fileTime - kFileTime1970) / 10000000;
    } else if (fileTime != 0) {
        unix = fileTime;
    } else {
        // Zero means the file service gave no time. CreateInternal leaves its variable at zero
        // when GetTimes does not fill it, and the clock stands in.
        unix = static_cast<uint64_t>(std::time(nullptr));
    }
    // Times up to the start of 2000 give 0 instead of wrapping to a huge stamp. File time
    // 125911584000000000 is exactly 946684800 in Unix seconds and gives 0; one second later gives
    // 1.
    return unix > kUnix2000 ? static_cast<uint32_t>(unix - kUnix2000) : 0;
}

// Null for a code that is not in the table; CreateInternal then takes the default block size and
// no extra sectors.
const VhdCreatorApp* FindCreator(uint32_t app) {
    for (const VhdCreatorApp& row : a_creatorApps) {
        if (row.app == app) {
            return &row;
        }
    }
    return nullptr;
}

// Locator text as this host names paths: both separators become '/'.
void HostSeparators(char* text) {
    // Changes the text in place, which must be terminated. Separators that are '/' already stay.
    for (; *text != '\0'; ++text) {
        if (*text == '\\') {
            *text = '/';
        }
    }
}

// Has to run after the last change to the footer, since every byte outside the checksum field
// counts. 64 is the offset of that field; its four bytes are skipped, so a stale checksum does no
// harm.
void FooterChecksum(VHDDiskFooter* footer) {
    auto* raw = reinterpret_cast<uint8_t*>(footer);
    PutBe32(footer->checksum, VhdChecksum(raw, ImDiskVhd::kFooterSize, 64));
}

// The same for the dynamic header, whose checksum field starts at byte 36. Any later change to a
// locator, the parent id or the name needs another call.
void HeaderChecksum(VHDDynamicDiskHeader* header) {
    auto* raw = reinterpret_cast<uint8_t*>(header);
    PutBe32(header->checksum, VhdChecksum(raw, ImDiskVhd::kHeaderSize, 36));
}

// The file name of `path` as the header's UTF-16 big-endian parent name.
void SetUnicodeName(VHDDynamicDiskHeader* header, const char* path) {
    // Clearing the field first ends a shorter name with zeros and removes what a longer earlier
    // name left behind. A name of 256 units fills the field without a terminator, which is why the
    // readers copy it into 257 units.
    std::memset(header->parentUnicodeName, 0, sizeof(header->parentUnicodeName));
    const char* name = nullptr;
    parse_path(path, &name, nullptr);
    uint16_t units[256];
    // Without a file name from parse_path the whole path is stored. The last argument has to agree
    // with the false that AddVhdParentPaths and TraceFormatInfo pass when they decode this field;
    // the locators use true.
    const uint32_t n = utf82utf16(name != nullptr ? name : path, 0, units, 256, false);
    std::memcpy(header->parentUnicodeName, units, size_t{n} * 2);
}

// Describes the area that CreateLocator fills, so both must lay it out alike: the absolute path
// first, the relative one at the next sector boundary. With areaStart 2048, 60 absolute and 20
// relative bytes, entry 4 points at 2048 and entry 5 at 2560, each with 512 bytes of space. The
// other entries are cleared, which drops an earlier link.
void FillLocators(VHDDynamicDiskHeader* header, uint64_t areaStart, uint32_t absoluteBytes,
                  uint32_t relativeBytes) {
    std::memset(header->locators, 0, sizeof(header->locators));
    const uint32_t absSpace = static_cast<uint32_t>(RoundUp(absoluteBytes, 512));
    VHDParentLocator& a = header->locators[4];
    PutBe32(a.code, kW2ku);
    // The space is counted in bytes, rounded up to whole sectors; the length is the exact size of
    // the text.
    PutBe32(a.dataSpace, absSpace);
    PutBe32(a.dataLength, absoluteBytes);
    PutBe64(a.dataOffset, areaStart);
    VHDParentLocator& r = header->locators[5];
    PutBe32(r.code, kW2ru);
    PutBe32(r.dataSpace, static_cast<uint32_t>(RoundUp(relativeBytes, 512)));
    PutBe32(r.dataLength, relativeBytes);
    PutBe64(r.dataOffset, areaStart + absSpace);
}

}  // namespace

// Block size and extra sectors in front of the locator area for new images, by creator code.
// Opened images take their block size from the header instead. A block size here must be a nonzero
// multiple of 512, because CreateInternal divides by blockSize / 512 and the sparse extent refuses
// anything else.
const VhdCreatorApp a_creatorApps[6] = {
    {0x76706320, 0x200000, 1},  // "vpc "
    {0x76732020, 0x200000, 0},  // "vs  "
    {0x7673697D, 0x200000, 0},  // "vsi}"
    {0x77737620, 0x80000, 0},   // "wsv "
    {0x77696E20, 0x200000, 0},  // "win "
    {kVhdCreatorOwn, 0x8000, 0},
};

// The complement of the sum of all bytes but the four at `skip`, used both to make and to verify
// checksums. Bytes that add up to 0x10 give 0xFFFFFFEF. Zero bytes add nothing, so a footer that
// was read one byte short into a zeroed buffer still matches if the lost byte was zero.
uint32_t VhdChecksum(const void* data, uint32_t length, uint32_t skip) {
    const auto* p = static_cast<const uint8_t*>(data);
    uint32_t sum = 0;
    for (uint32_t i = 0; i < length; ++i) {
        if (i < skip || i >= skip + 4) {
            sum += p[i];
        }
    }
    return ~sum;
}

// Finds cylinders, heads and sectors per track for n sectors of 512 bytes. The final division
// drops the remainder, so the product of the three can be smaller than n; VhdGeometrySectors
// exists to find a size that fits. The format argument is not used.
void GetVHDGeometry(uint64_t n, FormatInfo*, uint64_t& cylinders, uint32_t& heads,
                    uint32_t& sectorsPerTrack) {
    // 267382800 sectors are the most the largest geometry can hold; bigger disks all get that same
    // geometry.
    if (n > uint64_t{65535} * 16 * 255) {
        cylinders = 65535;
        heads = 16;
        sectorsPerTrack = 255;
        return;
    }
    uint64_t cth = 0;
    // From 66059280 sectors on, 63 sectors per track would need 65535 cylinders or more, so the
    // track length goes straight to 255.
    if (n >= uint64_t{65535} * 16 * 63) {
        sectorsPerTrack = 255;
        heads = 16;
        cth = n / 255;
    } else {
        // Small disks start with 17 sectors per track and as many heads as keep the cylinders
        // below 1024, but at least 4. For 204800 sectors cth is 12047, heads (12047 + 1023) / 1024
        // = 12 and cylinders 12047 / 12 = 1003.
        sectorsPerTrack = 17;
        cth = n / 17;
        heads = static_cast<uint32_t>((cth + 1023) / 1024);
        if (heads < 4) {
            heads = 4;
        }
        // When 17 sectors per track would need more than 16 heads or too many cylinders, the track
        // grows to 31 sectors and then to 63. For 2097152 sectors, 17 asks for 121 heads, 31 gives
        // cth 67650, which is over 16384, and 63 gives cth 33288, so 2080 cylinders.
        if (heads > 16 || cth >= uint64_t{heads} * 1024) {
            sectorsPerTrack = 31;
            heads = 16;
            cth = n / 31;
        }
        if (cth >= uint64_t{16} * 1024) {
            sectorsPerTrack = 63;
            heads = 16;
            cth = n / 63;
        }
    }
    cylinders = cth / heads;
}

// Smallest size found that a geometry holds exactly and that is not below `sectors`. For 204800
// the first geometry gives only 1003 * 12 * 17 = 204612; the search ends at 204816, where 1004 *
// 12 * 17 is 204816.
uint64_t VhdGeometrySectors(uint64_t sectors) {
    // Above this limit the geometry no longer grows, so its product would stay below `sectors` and
    // the loop would not end. Such sizes are returned unchanged.
    if (sectors > uint64_t{65535} * 16 * 255) {
        return sectors;
    }
    // A few thousand steps at most: each adds one sector to the sizes tried
    // until their geometry's product holds them all.
    for (uint64_t n = sectors;; ++n) {
        uint64_t c = 0;
        uint32_t h = 0;
        uint32_t s = 0;
        GetVHDGeometry(n, nullptr, c, h, s);
        const uint64_t product = c * h * s;
        if (product >= sectors) {
            return product;
        }
    }
}

// Names the further parts of an image that is split over several files. Returns the length without
// the terminator; a null `out` only measures, otherwise it needs room for the length plus one. A
// null base path gives 0.
uint32_t create_next_vhd_name(const char* basePath, uint32_t part, char* out) {
    if (basePath == nullptr) {
        return 0;
    }
    const char* name = nullptr;
    parse_path(basePath, &name, nullptr);
    const size_t total = std::strlen(basePath);
    // Looks in the file name only, so a dot in a directory name is not taken for the start of the
    // extension.
    const char* dot = std::strrchr(name, '.');
    size_t stem = 0;
    if (dot != nullptr) {
        stem = static_cast<size_t>(dot - basePath);
    } else {
        stem = total > static_cast<size_t>(name - basePath) ? total - 1 : total;
    }
    char digits[12];
    uint32_t n = 0;
    // Parts up to 99 get 'v' and two digits, later ones the number without the 'v'. "disk.vhd"
    // with part 1 becomes "disk.v01": a stem of 4, the dot and 3 more characters give length 8.
    if (part <= 99) {
        digits[0] = 'v';
        digits[1] = static_cast<char>('0' + part / 10);
        digits[2] = static_cast<char>('0' + part % 10);
        n = 3;
    } else {
        n = num2str(part, digits, sizeof(digits), 3, 10, false);
    }
    const uint32_t length = static_cast<uint32_t>(stem + 1 + n);
    if (out != nullptr) {
        std::memcpy(out, basePath, stem);
        out[stem] = '.';
        std::memcpy(out + stem + 1, digits, n);
        out[length] = '\0';
    }
    return length;
}

// ---- extent ---------------------------------------------------------------------

Result ImExtentVhd::Open(IMultiPartFile* file, uint64_t tableOffset, uint32_t maxTableEntries,
                         uint32_t blockSize, const uint64_t (*reserved)[2],
                         uint32_t reservedCount) {
    // The bitmap holds one bit for each 512-byte sector, so a block has to be a whole number of
    // sectors; at least one table entry is needed as well.
    if (file == nullptr || blockSize == 0 || blockSize % 512 != 0 || maxTableEntries == 0) {
        return Report(api::kErrInvalid, kSource, __LINE__);
    }
    m_pFile = file;
    m_tableOffset = tableOffset;
    m_entries = maxTableEntries;
    m_blockSize = blockSize;
    // One bit a sector, rounded up to whole bytes and then to whole sectors. A block of 2 MiB has
    // 4096 sectors and needs exactly 512 bytes; one of 512 KiB needs 128 bytes and still takes 512
    // on the file.
    m_bitmapBytes = static_cast<uint32_t>(RoundUp((blockSize / 512 + 7) / 8, 512));
    // The three buffers live as long as the extent and are released in Close. After a failure
    // below, the caller has to call Close to get rid of them and of the extent itself.
    m_pBitmap = static_cast<uint8_t*>(m_pMemMgr->Malloc(m_bitmapBytes, api::kMallocZero));
    m_pSector = static_cast<uint8_t*>(m_pMemMgr->Malloc(512, api::kMallocZero));
    // Pairs of block number and start sector, one pair for each block of a batch.
    m_pPending =
        static_cast<uint32_t*>(m_pMemMgr->Malloc(sizeof(uint32_t) * 2 * kBatch, api::kMallocZero));
    if (m_pBitmap == nullptr || m_pSector == nullptr || m_pPending == nullptr) {
        return Report(api::kErrNoMemory, kSource, __LINE__);
    }
    // m_entries is one more than the highest block number and so stands for "no bitmap loaded".
    // Left at zero, the field would claim that the empty buffer is the bitmap of block 0.
    m_bitmapBlock = m_entries;
    Result r = m_bat.Init(file, tableOffset, maxTableEntries);
    if (r != api::kOk) {
        return Report(r, kSource, __LINE__);
    }
    return CheckTable(reserved, reservedCount);
}

// Every stored block lies between the metadata and the footer, and no two
// overlap.
Result ImExtentVhd::CheckTable(const uint64_t (*reserved)[2], uint32_t reservedCount) {
    // Asks the disk object, so the footer position must be set by now; OpenInternal and
    // CreateInternal both do that before they open the extent.
    const uint64_t end = m_pDisk->GetFooterPosition();
    // What one block takes on the file: its bitmap and then its data.
    const uint64_t span = uint64_t{m_bitmapBytes} + m_blockSize;
    // No more blocks than this can lie side by side before the footer, so the list is sized by the
    // file and not just by the entry count from the header. With end at 10485760 and a span of
    // 2097664 there is room for 4 whole blocks and the list gets 5 places, or fewer when the table
    // is shorter.
    const uint64_t room = end / span + 1;
    const uint64_t capacity = room < m_entries ? room : m_entries;
    auto* starts =
        static_cast<uint64_t*>(m_pMemMgr->Malloc(static_cast<size_t>(capacity * 8), uint32_t{0}));
    auto* piece = static_cast<uint8_t*>(m_pMemMgr->Malloc(kTablePiece, uint32_t{0}));
    Result r = starts == nullptr || piece == nullptr ? api::kErrNoMemory : api::kOk;
    uint64_t count = 0;
    // Reads the table straight from the file in pieces, so a large one needs no more than one
    // piece in memory.
    for (uint64_t first = 0; r == api::kOk && first < m_entries; first += kTablePiece / 4) {
        const uint64_t n =
            m_entries - first < kTablePiece / 4 ? m_entries - first : kTablePiece / 4;
        size_t got = 0;
        r = m_pFile->ReadBytes(m_tableOffset + first * 4, piece, static_cast<size_t>(n * 4), &got,
                               0);
        // A table that ends early is damage, not a read error.
        if (r == api::kOk && got != n * 4) {
            r = kErrDamaged;
        }
        for (uint64_t i = 0; r == api::kOk && i < n; ++i) {
            const uint32_t entry = Be32(piece + i * 4);
            if (entry == kFree) {
                continue;
            }
            const uint64_t start = uint64_t{entry} * 512;
            // A block may end exactly where the footer starts, but not later. A count that reaches
            // the capacity means more blocks than fit side by side, so the list is never written
            // past its end.
            if (start + span > end || count >= capacity) {
                r = kErrDamaged;
                break;
            }
            // The reserved ranges hold the start and the first byte behind each metadata area. A
            // block over one of them would let a guest write change the header, the table or a
            // locator.
            for (uint32_t k = 0; k < reservedCount; ++k) {
                if (Overlaps(start, start + span, reserved[k][0], reserved[k][1])) {
                    r = kErrDamaged;
                }
            }
            starts[count++] = start;
        }
    }
    if (r == api::kOk && count > 1) {
        // All blocks have the same span, so after sorting it is enough to compare neighbours. Two
        // entries with the same start end up next to each other and fail the test like any other
        // overlap.
        std::sort(starts, starts + count);
        for (uint64_t i = 1; i < count; ++i) {
            if (starts[i - 1] + span > starts[i]) {
                r = kErrDamaged;
                break;
            }
        }
    }
    m_pMemMgr->Free(starts);
    m_pMemMgr->Free(piece);
    // Damage is logged with its own message; other failures go through Report.
    if (r == kErrDamaged) {
        if (m_pLog != nullptr) {
            m_pLog->Error(static_cast<int32_t>(r), kSource, __LINE__,
                          "VHD block table names a block in the metadata, past the footer or "
                          "twice.");
        }
        return r;
    }
    return r == api::kOk ? r : Report(r, kSource, __LINE__);
}

// With closeFile set, the pending blocks are committed before the file is closed, and the first
// error is the one returned. Without it the file stays open for the caller and pending entries are
// dropped. Either way the buffers go and the object deletes itself, so the pointer is dead after
// this call.
Result ImExtentVhd::Close(bool closeFile) {
    Result r = closeFile && m_pFile != nullptr ? Commit() : api::kOk;
    if (closeFile && m_pFile != nullptr) {
        const Result closed = m_pFile->Close();
        if (closed != api::kOk) {
            Report(closed, kSource, __LINE__);
            r = r == api::kOk ? closed : r;
        }
    }
    m_pFile = nullptr;
    m_pMemMgr->Free(m_pBitmap);
    m_pMemMgr->Free(m_pSector);
    m_pMemMgr->Free(m_pPending);
    delete this;
    return r;
}

// Pairs are in the order the blocks were written, not sorted, so the whole batch is searched.
// `entry` is left alone when the block is not pending.
bool ImExtentVhd::PendingEntry(uint64_t block, uint32_t* entry) const {
    for (uint32_t i = 0; i < m_pendingCount; ++i) {
        if (m_pPending[i * 2] == block) {
            *entry = m_pPending[i * 2 + 1];
            return true;
        }
    }
    return false;
}

// Gives the start sector of a block, or kFree. Pending entries are asked first because the table
// on the file does not name those blocks until Commit; without that step a read would miss data
// written a moment ago.
Result ImExtentVhd::Entry(uint64_t block, uint32_t* entry) {
    if (block >= m_entries) {
        return Report(api::kErrInvalid, kSource, __LINE__);
    }
    if (PendingEntry(block, entry)) {
        return api::kOk;
    }
    uint8_t raw[4];
    Result r = m_bat.Read(block, raw);
    if (r != api::kOk) {
        return Report(r, kSource, __LINE__);
    }
    *entry = Be32(raw);
    return api::kOk;
}

// Keeps the bitmap of one block at a time in m_pBitmap, which reads, writes and range queries
// share. Bit() looks at this buffer, so its results count only for the block loaded last.
Result ImExtentVhd::LoadBitmap(uint64_t block, uint32_t entry) {
    if (m_bitmapBlock == block) {
        return api::kOk;
    }
    // Marked as empty before the read: a failed or short read may leave a mixture in the buffer,
    // and it must not pass for the old block's bitmap.
    m_bitmapBlock = m_entries;
    size_t got = 0;
    Result r = m_pFile->ReadBytes(uint64_t{entry} * 512, m_pBitmap, m_bitmapBytes, &got, 0);
    if (r == api::kOk && got != m_bitmapBytes) {
        r = api::kErrRead;
    }
    if (r != api::kOk) {
        return Report(r, kSource, __LINE__);
    }
    m_bitmapBlock = static_cast<uint32_t>(block);
    return api::kOk;
}

// What the disk shows for bytes this image never stored: the parent's bytes, or zeros without a
// parent. A short read from the parent is an error here, since the bytes are about to be written
// into this image.
Result ImExtentVhd::OldBytes(ImageDisk* parent, uint64_t diskOffset, uint8_t* out, size_t length) {
    if (parent == nullptr) {
        std::memset(out, 0, length);
        return api::kOk;
    }
    size_t got = 0;
    Result r = parent->ReadBytes(diskOffset, out, length, got, 0);
    if (r == api::kOk && got != length) {
        r = api::kErrRead;
    }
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

// Works block by block, and inside a stored block by runs of sectors with the same bitmap bit,
// reading each run from this file or from the parent. A prefetch may come without a buffer and
// then only passes the request on.
Result ImExtentVhd::ReadBytes(uint64_t offset, void* buffer, size_t length, size_t& done,
                              uint32_t flags) {
    done = 0;
    const bool prefetch = (flags & api::kRwPrefetch) != 0;
    if (m_pFile == nullptr || (buffer == nullptr && !prefetch) || m_blockSize == 0) {
        return Report(api::kErrInvalid, kSource, __LINE__);
    }
    // The range is checked against what the table can map, which may be a little more than the
    // disk size because the last block is counted whole.
    const uint64_t capacity = uint64_t{m_entries} * m_blockSize;
    // Comparing with capacity - offset keeps the sum of offset and length from overflowing.
    if (offset > capacity || length > capacity - offset) {
        return Report(api::kErrInvalid, kSource, __LINE__);
    }
    ImageDisk* parent = nullptr;
    Result r = m_pDisk->GetUsableParent(&parent);
    if (r != api::kOk) {
        return Report(r, kSource, __LINE__);
    }
    auto* out = static_cast<uint8_t*>(buffer);
    // Of the caller's flags only the prefetch bit goes down to the file or the parent.
    const uint32_t passOn = flags & api::kRwPrefetch;
    // A run the file does not hold: the parent's bytes, or zeros.
    auto fromOld = [&](uint64_t diskOffset, size_t at, size_t n) -> Result {
        if (parent == nullptr) {
            if (out != nullptr) {
                std::memset(out + at, 0, n);
            }
            return api::kOk;
        }
        size_t got = 0;
        Result rr =
            parent->ReadBytes(diskOffset, out != nullptr ? out + at : nullptr, n, got, passOn);
        // A prefetch may return fewer bytes; a real read may not, since the rest of the buffer
        // would be left unfilled.
        if (rr == api::kOk && got != n && !prefetch) {
            rr = api::kErrRead;
        }
        return rr;
    };
    while (done < length) {
        const uint64_t at = offset + done;
        const uint64_t block = at / m_blockSize;
        const uint64_t inBlock = at % m_blockSize;
        // Cut at the end of the block. With 2 MiB blocks, a read of 0x400 bytes at 0x1FFE00
        // becomes 0x200 bytes in block 0 and 0x200 in block 1.
        const size_t piece = static_cast<size_t>(
            length - done < m_blockSize - inBlock ? length - done : m_blockSize - inBlock);
        uint32_t entry = 0;
        r = Entry(block, &entry);
        if (r != api::kOk) {
            return r;
        }
        // No block on the file means no bitmap to look at, so the whole piece comes from the
        // parent or is zero.
        if (entry == kFree) {
            r = fromOld(at, done, piece);
            if (r != api::kOk) {
                return Report(r, kSource, __LINE__);
            }
            done += piece;
            continue;
        }
        r = LoadBitmap(block, entry);
        if (r != api::kOk) {
            return r;
        }
        // The entry points at the bitmap; the data starts right behind it.
        const uint64_t data = uint64_t{entry} * 512 + m_bitmapBytes;
        uint64_t pos = inBlock;
        const uint64_t end = inBlock + piece;
        // Take inBlock 100 and end 1600 with sectors 0 and 1 stored and 2 and 3 not. The first run
        // stops at 1024 and reads 924 bytes from this file, the second goes from 1024 to 1600 and
        // takes 576 bytes from the parent.
        while (pos < end) {
            const uint32_t sector = static_cast<uint32_t>(pos / 512);
            const bool stored = Bit(sector);
            uint32_t next = sector + 1;
            while (uint64_t{next} * 512 < end && Bit(next) == stored) {
                ++next;
            }
            const uint64_t runEnd = uint64_t{next} * 512 < end ? uint64_t{next} * 512 : end;
            const size_t n = static_cast<size_t>(runEnd - pos);
            const size_t into = done + static_cast<size_t>(pos - inBlock);
            if (stored) {
                size_t got = 0;
                r = m_pFile->ReadBytes(data + pos, out != nullptr ? out + into : nullptr, n, &got,
                                       passOn);
                if (r == api::kOk && got != n && !prefetch) {
                    r = api::kErrRead;
                }
            } else {
                // The parent is addressed by disk offset, not by the place in this file.
                r = fromOld(block * m_blockSize + pos, into, n);
            }
            if (r != api::kOk) {
                return Report(r, kSource, __LINE__);
            }
            pos = runEnd;
        }
        // Counted only when the whole piece is done, so after an error `done` covers the blocks
        // before the failing one.
        done += piece;
    }
    return api::kOk;
}

// A block on the file: the bytes in place; a sector stored for the first
// time gets what it held before around a partial write, and in a block the
// table names its bit is set only after its data is on the file.
Result ImExtentVhd::WriteStored(ImageDisk* parent, uint64_t block, uint32_t entry, bool named,
                                uint64_t inBlock, const uint8_t* data, size_t piece) {
    // The tests with Bit() below need this block's bitmap in the shared buffer.
    Result r = LoadBitmap(block, entry);
    if (r != api::kOk) {
        return r;
    }
    const uint64_t base = uint64_t{entry} * 512 + m_bitmapBytes;
    const uint32_t s0 = static_cast<uint32_t>(inBlock / 512);
    const uint64_t end = inBlock + piece;
    // The last sector touched. The piece must not be empty, or end - 1 would name the wrong
    // sector; WriteBytes returns early for a length of zero.
    const uint32_t s1 = static_cast<uint32_t>((end - 1) / 512);
    uint64_t from = inBlock;
    uint64_t to = end;
    // Partial first or last sectors not stored yet go whole.
    auto whole = [&](uint32_t s) -> Result {
        const uint64_t at = uint64_t{s} * 512;
        Result rr = OldBytes(parent, block * m_blockSize + at, m_pSector, 512);
        if (rr != api::kOk) {
            return rr;
        }
        const uint64_t a = at > inBlock ? at : inBlock;
        const uint64_t b = at + 512 < end ? at + 512 : end;
        std::memcpy(m_pSector + (a - at), data + (a - inBlock), static_cast<size_t>(b - a));
        return m_pFile->WriteBytes(base + at, m_pSector, 512, nullptr, 0);
    };
    // A first sector that is stored already needs no completion; its bytes are simply overwritten
    // in place.
    if (inBlock % 512 != 0 && !Bit(s0)) {
        r = whole(s0);
        if (r != api::kOk) {
            return Report(r, kSource, __LINE__);
        }
        from = (uint64_t{s0} + 1) * 512;
    }
    // When the write begins and ends in the same sector and the step above wrote it, it must not
    // be written a second time.
    if (end % 512 != 0 && !Bit(s1) && !(s1 == s0 && from > inBlock)) {
        r = whole(s1);
        if (r != api::kOk) {
            return Report(r, kSource, __LINE__);
        }
        to = uint64_t{s1} * 512;
    }
    // The part that needs no completion goes in one write. In the example with 700 and 1700 that
    // is 1024 to 1536; after a small write that fitted into one completed sector nothing is left.
    if (from < to) {
        r = m_pFile->WriteBytes(base + from, data + (from - inBlock),
                                static_cast<size_t>(to - from), nullptr, 0);
        if (r != api::kOk) {
            return Report(r, kSource, __LINE__);
        }
    }
    bool changed = false;
    for (uint32_t s = s0; s <= s1; ++s) {
        if (!Bit(s)) {
            // The first sector of a byte is its highest bit: sector 10 is bit 0x20 of byte 1.
            m_pBitmap[s / 8] = static_cast<uint8_t>(m_pBitmap[s / 8] | (0x80u >> (s % 8)));
            changed = true;
        }
    }
    // Overwriting sectors that were stored before leaves the bitmap as it is, so the flush and the
    // bitmap write are spared.
    if (!changed) {
        return api::kOk;
    }
    // A bit that reached the file before its data would hide the parent's bytes behind garbage
    // after a cut. A block that is still pending needs no flush here, because Commit flushes
    // before the table names it.
    r = named ? m_pFile->Flush(0) : api::kOk;
    if (r == api::kOk) {
        r = m_pFile->WriteBytes(uint64_t{entry} * 512, m_pBitmap, m_bitmapBytes, nullptr, 0);
    }
    if (r != api::kOk) {
        // The buffer has bits that may not be on the file. Forgetting the block makes the next
        // access read the bitmap again.
        m_bitmapBlock = m_entries;
        return Report(r, kSource, __LINE__);
    }
    return api::kOk;
}

// A block the table does not name yet goes at the append position: its
// bitmap, the written sectors (partial ones completed from what they held)
// and zeros over whatever the file held there before.
Result ImExtentVhd::WriteNew(ImageDisk* parent, uint64_t block, uint64_t inBlock,
                             const uint8_t* data, size_t piece) {
    const uint64_t at = m_append;
    // A table entry is a 32-bit sector number, and kFree is taken for "no block", so the start
    // sector has to stay below it.
    if (at / 512 >= kFree) {
        return Report(api::kErrNoRoom, kSource, __LINE__);
    }
    // Taken before the writes below make the file longer; zero() uses it to tell old contents from
    // new space.
    uint64_t fileSize = 0;
    Result r = m_pFile->GetSize(&fileSize);
    if (r != api::kOk) {
        return Report(r, kSource, __LINE__);
    }
    // The shared buffer is about to be filled for the new block. It is not registered as loaded
    // afterwards either, so a second write to the same block reads the bitmap back from the file.
    m_bitmapBlock = m_entries;
    std::memset(m_pBitmap, 0, m_bitmapBytes);
    const uint32_t s0 = static_cast<uint32_t>(inBlock / 512);
    const uint64_t end = inBlock + piece;
    const uint32_t s1 = static_cast<uint32_t>((end - 1) / 512);
    for (uint32_t s = s0; s <= s1; ++s) {
        m_pBitmap[s / 8] = static_cast<uint8_t>(m_pBitmap[s / 8] | (0x80u >> (s % 8)));
    }
    const uint64_t base = at + m_bitmapBytes;
    // Below the file's end the area may hold an old footer or an unnamed
    // block; readers that ignore the bitmap must find zeros there.
    auto zero = [&](uint64_t a, uint64_t b) -> Result {
        // Positions are relative to the block's data. What lies past the old end of the file is
        // left out: that part appears when the file grows, at the latest when Commit sets its
        // size.
        a += base;
        b += base;
        if (b > fileSize) {
            b = fileSize;
        }
        return a < b
                   ? m_pFile->WriteBytes(a, nullptr, static_cast<size_t>(b - a), nullptr, kZeroFlag)
                   : api::kOk;
    };
    r = m_pFile->WriteBytes(at, m_pBitmap, m_bitmapBytes, nullptr, 0);
    if (r == api::kOk) {
        // Everything in front of the first touched sector and behind the last one is cleared; the
        // touched sectors themselves are written in full below.
        r = zero(0, uint64_t{s0} * 512);
    }
    if (r == api::kOk) {
        r = zero((uint64_t{s1} + 1) * 512, m_blockSize);
    }
    uint64_t from = inBlock;
    uint64_t to = end;
    auto whole = [&](uint32_t s) -> Result {
        const uint64_t sat = uint64_t{s} * 512;
        Result rr = OldBytes(parent, block * m_blockSize + sat, m_pSector, 512);
        if (rr != api::kOk) {
            return rr;
        }
        const uint64_t a = sat > inBlock ? sat : inBlock;
        const uint64_t b = sat + 512 < end ? sat + 512 : end;
        std::memcpy(m_pSector + (a - sat), data + (a - inBlock), static_cast<size_t>(b - a));
        return m_pFile->WriteBytes(base + sat, m_pSector, 512, nullptr, 0);
    };
    // No test of the bitmap as in WriteStored: nothing of this block was stored before, so a
    // partial sector is completed in each case.
    if (r == api::kOk && inBlock % 512 != 0) {
        r = whole(s0);
        from = (uint64_t{s0} + 1) * 512;
    }
    if (r == api::kOk && end % 512 != 0 && !(s1 == s0 && from > inBlock)) {
        r = whole(s1);
        to = uint64_t{s1} * 512;
    }
    if (r == api::kOk && from < to) {
        r = m_pFile->WriteBytes(base + from, data + (from - inBlock),
                                static_cast<size_t>(to - from), nullptr, 0);
    }
    if (r != api::kOk) {
        return Report(r, kSource, __LINE__);
    }
    // Registered only after all its bytes were written. After a failure above, m_append has not
    // moved and the next new block uses the same place again. WriteBytes commits as soon as the
    // batch is full, so there is a free slot here.
    m_pPending[m_pendingCount * 2] = static_cast<uint32_t>(block);
    m_pPending[m_pendingCount * 2 + 1] = static_cast<uint32_t>(at / 512);
    ++m_pendingCount;
    // The next new block of this batch starts right behind this one.
    m_append = at + m_bitmapBytes + m_blockSize;
    return api::kOk;
}

// The new blocks are on the file and flushed before the table names them;
// the footer goes behind them last. Until then the file ends in zeros,
// and an open takes the footer copy at offset 0 with the footer right
// behind the blocks.
Result ImExtentVhd::Commit() {
    // With nothing pending the file is not touched, so callers may commit as often as they like.
    if (m_pendingCount == 0) {
        return api::kOk;
    }
    const uint64_t end = m_append;
    // Makes room for the footer as well, which keeps the distance between the file's end and the
    // last block at one footer even before the footer is written.
    Result r = m_pFile->SetSize(end + ImDiskVhd::kFooterSize);
    if (r == api::kOk) {
        r = m_pFile->Flush(0);
    }
    if (r != api::kOk) {
        // The batch is dropped here. The table does not name these blocks and the footer position
        // has not moved, so the next write starts over at the same place.
        m_pendingCount = 0;
        return Report(r, kSource, __LINE__);
    }
    // From here on new blocks go behind these, whatever fails below.
    m_pDisk->MoveFooter(end, ImDiskVhd::kFooterSize);
    uint8_t raw[4 * kBatch];
    uint32_t i = 0;
    // Entries for consecutive disk blocks go out in one write. Pending blocks 5, 6, 7 and 20 give
    // 12 bytes at table offset 20 and then 4 bytes at 80. Only pairs that follow each other in the
    // batch are joined, as the list is not sorted.
    while (r == api::kOk && i < m_pendingCount) {
        const uint32_t first = m_pPending[i * 2];
        uint32_t n = 0;
        while (i + n < m_pendingCount && m_pPending[(i + n) * 2] == first + n) {
            PutBe32(raw + n * 4, m_pPending[(i + n) * 2 + 1]);
            ++n;
        }
        r = m_pFile->WriteBytes(m_tableOffset + uint64_t{first} * 4, raw, size_t{n} * 4, nullptr,
                                0);
        i += n;
    }
    // Cleared after a failed table write too; what counts from here on is the table on the file.
    m_pendingCount = 0;
    // The entries were written through the file and not through m_bat, which Entry reads as soon
    // as no pending pair answers for a block.
    m_bat.Replace(m_tableOffset);
    // The table has to be on the file before the footer is written, which keeps the footer the
    // last step of the commit.
    if (r == api::kOk) {
        r = m_pFile->Flush(0);
    }
    if (r == api::kOk) {
        r = m_pFile->WriteBytes(end, m_pDisk->GetFooter(), ImDiskVhd::kFooterSize, nullptr, 0);
    }
    return r == api::kOk ? r : Report(r, kSource, __LINE__);
}

// Splits the range into blocks and sends each piece to WriteStored or WriteNew. New blocks are
// readable at once but reach the table only at a commit, so a caller that needs them durable has
// to commit. After an error `done` counts the pieces finished before it.
Result ImExtentVhd::WriteBytes(uint64_t offset, const void* buffer, size_t length, uint32_t mask,
                               size_t& done, uint32_t) {
    done = 0;
    if (buffer == nullptr || m_pFile == nullptr || m_pDisk->GetFooter() == nullptr ||
        m_blockSize == 0) {
        return Report(api::kErrInvalid, kSource, __LINE__);
    }
    // Without bit 0x2 in the mask, or with nothing to write, the call succeeds and `done` stays 0.
    // The helpers below rely on a piece of at least one byte.
    if ((mask & 0x2) == 0 || length == 0) {
        return api::kOk;
    }
    const uint64_t capacity = uint64_t{m_entries} * m_blockSize;
    if (offset > capacity || length > capacity - offset) {
        return Report(api::kErrInvalid, kSource, __LINE__);
    }
    ImageDisk* parent = nullptr;
    Result r = m_pDisk->GetUsableParent(&parent);
    if (r != api::kOk) {
        return Report(r, kSource, __LINE__);
    }
    const auto* in = static_cast<const uint8_t*>(buffer);
    // The first new block of a batch takes the footer's place; later ones follow m_append, because
    // the footer position does not move until Commit. The rounding is needed since a footer may
    // start off a sector boundary, while a table entry can only name whole sectors.
    if (m_pendingCount == 0) {
        m_append = RoundUp(m_pDisk->GetFooterPosition(), 512);
    }
    while (done < length) {
        const uint64_t at = offset + done;
        const uint64_t block = at / m_blockSize;
        const uint64_t inBlock = at % m_blockSize;
        const size_t piece = static_cast<size_t>(
            length - done < m_blockSize - inBlock ? length - done : m_blockSize - inBlock);
        uint32_t entry = 0;
        // WriteStored has to know which case it is: a block that is only pending can have its
        // bitmap written without a flush before it.
        const bool pending = PendingEntry(block, &entry);
        r = pending ? api::kOk : Entry(block, &entry);
        if (r == api::kOk) {
            r = entry != kFree
                    ? WriteStored(parent, block, entry, !pending, inBlock, in + done, piece)
                    : WriteNew(parent, block, inBlock, in + done, piece);
        }
        // Keeps a free slot for the next new block and limits how many blocks wait for the table.
        if (r == api::kOk && m_pendingCount == kBatch) {
            r = Commit();
        }
        if (r != api::kOk) {
            // The blocks finished so far stay pending.
            return Report(r, kSource, __LINE__);
        }
        done += piece;
    }
    return api::kOk;
}

// Says whether a sector is stored in this image and how many sectors from there on share that
// state. The run ends with the block at the latest, so a caller asks again for the next one.
// Pending blocks count as stored, since Entry finds them. With bits 1, 1, 0 a query at sector 0
// gives a run of 2, allocated.
Result ImExtentVhd::GetBlockAllocRange(uint64_t block, uint32_t sectorInBlock, uint32_t* run,
                                       bool* allocated) {
    const uint32_t perBlock = GetBlockSize();
    if (run == nullptr || allocated == nullptr || perBlock == 0 || sectorInBlock >= perBlock) {
        return Report(api::kErrInvalid, kSource, __LINE__);
    }
    uint32_t entry = 0;
    Result r = Entry(block, &entry);
    if (r != api::kOk) {
        return r;
    }
    // Without a block none of its sectors is stored, so the run reaches to the end of the block.
    if (entry == kFree) {
        *allocated = false;
        *run = perBlock - sectorInBlock;
        return api::kOk;
    }
    r = LoadBitmap(block, entry);
    if (r != api::kOk) {
        return r;
    }
    const bool state = Bit(sectorInBlock);
    uint32_t s = sectorInBlock + 1;
    while (s < perBlock && Bit(s) == state) {
        ++s;
    }
    *allocated = state;
    *run = s - sectorInBlock;
    return api::kOk;
}

void ImExtentVhd::TraceInfo() {
    if (m_pLog != nullptr) {
        m_pLog->Trace(api::kLogTrace, 6, "VHD sparse extent");
    }
}

// ---- disk -----------------------------------------------------------------------

ImDiskVhd::~ImDiskVhd() {
    m_pMemMgr->Free(m_pFooter);
    m_pMemMgr->Free(m_pHeader);
}

// Leaves the object as if nothing had been opened: with the footer gone, size and geometry read as
// zero. The pointers are cleared because the destructor frees them too.
Result ImDiskVhd::Fail(Result code, int line) {
    m_pMemMgr->Free(m_pFooter);
    m_pMemMgr->Free(m_pHeader);
    m_pFooter = nullptr;
    m_pHeader = nullptr;
    return ImBase::Report(code, kSource, line);
}

// In sectors. An image has one extent, so any index but 0 gives 0, as does an image that is not
// open.
uint64_t ImDiskVhd::GetExtentSize(uint32_t index) {
    if (index != 0 || m_pFooter == nullptr) {
        return 0;
    }
    return Be64(m_pFooter->currentSize) / 512;
}

void ImDiskVhd::GetGeometry(uint64_t& cylinders, uint32_t& heads, uint32_t& sectorsPerTrack) {
    cylinders = 0;
    heads = 0;
    sectorsPerTrack = 0;
    if (m_pFooter != nullptr) {
        // The footer packs the geometry into four bytes: two for the cylinders, high byte first,
        // then heads and sectors. Bytes 03 EB 0C 11 mean 1003, 12 and 17.
        cylinders = uint64_t{m_pFooter->geometry[0]} << 8 | m_pFooter->geometry[1];
        heads = m_pFooter->geometry[2];
        sectorsPerTrack = m_pFooter->geometry[3];
    }
}

void ImDiskVhd::GetUuid(uint8_t uuid[16]) {
    // Zero when no footer is loaded. AcceptParent converts a stored parent id with the same
    // id2uuid call, so the two must stay alike or a comparison by identifier would fail.
    std::memset(uuid, 0, 16);
    if (m_pFooter != nullptr) {
        GUID id;
        id2uuid(m_pFooter->uniqueId, &id, false);
        std::memcpy(uuid, &id, 16);
    }
}

// A child takes the creator fields but never the unique id: two images
// sharing one identity could not be told apart as parent and child.
void ImDiskVhd::GetFormatInfo(FormatInfo* info, bool forChild) {
    if (info == nullptr) {
        return;
    }
    VhdFormatInfo v;
    // The format block is copied out and back as raw bytes, so fields not set here keep what the
    // caller put in.
    std::memcpy(&v, info, sizeof v);
    if (m_pFooter != nullptr) {
        // Kinds count from 0 for fixed, 1 for dynamic and 2 for differencing; CreateInternal adds
        // 2 to get the footer's disk type.
        switch (Be32(m_pFooter->diskType)) {
            case kFixed:
                v.kind = 0;
                break;
            case kDynamic:
                v.kind = 1;
                break;
            default:
                v.kind = 2;
                break;
        }
        v.creatorApp = Be32(m_pFooter->creatorApp);
        v.creatorVersion = Be32(m_pFooter->creatorVersion);
        v.creatorHostOs = Be32(m_pFooter->creatorHostOs);
        std::memcpy(v.uniqueId, m_pFooter->uniqueId, 16);
    }
    // Whatever kind this image is, its child is a differencing one. The zeroed id makes
    // CreateInternal generate a new one.
    if (forChild) {
        v.kind = 2;
        std::memset(v.uniqueId, 0, 16);
    }
    std::memcpy(info, &v, sizeof v);
}

// Only a failed read is an error; a wrong cookie, checksum or length just leaves `valid` false.
// The bytes stay in `footer` even then, because OpenInternal looks at the cookie to tell a damaged
// VHD from another kind of file.
Result ImDiskVhd::ReadFooter(IMultiPartFile* file, uint64_t offset, uint32_t length,
                             VHDDiskFooter* footer, bool* valid) {
    *valid = false;
    // When only 511 bytes are read, the last byte of the structure stays zero and the checksum
    // still runs over the full size.
    std::memset(footer, 0, sizeof(*footer));
    size_t got = 0;
    Result r = file->ReadBytes(offset, footer, length, &got, 0);
    if (r != api::kOk) {
        return ImBase::Report(r, kSource, __LINE__);
    }
    *valid = got == length && std::memcmp(footer->cookie, kFooterCookie, 8) == 0 &&
             VhdChecksum(footer, kFooterSize, 64) == Be32(footer->checksum);
    return api::kOk;
}

// Finds a valid footer, checks the layout it describes and builds the matching extent. Size,
// geometry and header fields come from the file, so each is tested before it is used for an offset
// or an allocation.
Result ImDiskVhd::OpenInternal(IMultiPartFile* file, uint32_t, const void*, uint32_t) {
    if (file == nullptr || file->GetPartPath(0) == nullptr) {
        return ImBase::Report(api::kErrInvalid, kSource, __LINE__);
    }
    uint32_t parts = 1;
    // The result is kept and looked at only after a footer was found: for a file of another format
    // a missing part means nothing.
    const Result partsResult = file->OpenParts(create_next_vhd_name, &parts);
    // Undoes OpenParts, so that the file is left with its first part and no naming helper, and
    // gives the code for "not this format".
    auto notVhd = [&]() {
        if (parts > 1) {
            file->DestroyParts(parts - 1);
        }
        file->SetHelper(nullptr);
        return api::kErrNotImplemented;
    };
    uint64_t size = 0;
    Result r = file->GetSize(&size);
    if (r != api::kOk) {
        notVhd();
        return ImBase::Report(r, kSource, __LINE__);
    }
    if (size < kFooterSize) {
        return notVhd();
    }
    m_pFooter = static_cast<VHDDiskFooter*>(m_pMemMgr->Malloc(kFooterSize, api::kMallocZero));
    if (m_pFooter == nullptr) {
        notVhd();
        return ImBase::Report(api::kErrNoMemory, kSource, __LINE__);
    }
    // Both helpers also free what was loaded so far; they differ in that `damaged` gives a reason
    // in words.
    auto fail = [&](Result code, int line) {
        notVhd();
        return Fail(code, line);
    };
    auto damaged = [&](int line, const char* why) {
        notVhd();
        Fail(kErrDamaged, line);
        return Refuse(kErrDamaged, kSource, line, why);
    };
    bool valid = false;
    // A footer's cookie without its checksum is a damaged VHD, not some
    // other kind of file: the search for a format ends there.
    bool cookie = false;
    // Three places are tried in turn: the last 512 bytes, the last 511, and the copy at offset 0.
    r = ReadFooter(file, size - kFooterSize, kFooterSize, m_pFooter, &valid);
    cookie = std::memcmp(m_pFooter->cookie, kFooterCookie, 8) == 0;
    uint32_t footerLength = kFooterSize;
    // Reading 512 bytes when the footer has only 511 puts its cookie at position 1. Seven
    // characters are compared because the field ends there.
    if (r == api::kOk && !valid && std::memcmp(m_pFooter->cookie + 1, kFooterCookie, 7) == 0) {
        // Cut one byte short: the footer starts one byte into the last
        // sector.
        r = ReadFooter(file, size - (kFooterSize - 1), kFooterSize - 1, m_pFooter, &valid);
        footerLength = kFooterSize - 1;
        cookie = true;
    }
    if (r == api::kOk && !valid) {
        // The copy stands in for a footer at the end that is missing or broken. footerLength keeps
        // its value, so the position below is still measured from the end of the file.
        r = ReadFooter(file, 0, kFooterSize, m_pFooter, &valid);
        cookie = cookie || std::memcmp(m_pFooter->cookie, kFooterCookie, 8) == 0;
    }
    if (r != api::kOk) {
        return fail(r, __LINE__);
    }
    // A cookie was seen somewhere but no copy verified, so the image is refused instead of being
    // offered to other formats.
    if (!valid && cookie) {
        notVhd();
        m_pMemMgr->Free(m_pFooter);
        m_pFooter = nullptr;
        return Refuse(kErrDamaged, kSource, __LINE__,
                      "The VHD footer's checksum is wrong (in every copy): the image is damaged.");
    }
    if (!valid) {
        m_pMemMgr->Free(m_pFooter);
        m_pFooter = nullptr;
        return notVhd();
    }
    // Now that the file is known to be a VHD, a failure to open its further parts counts.
    if (partsResult != api::kOk) {
        return fail(partsResult, __LINE__);
    }
    const uint64_t footerPosition = size - footerLength;
    const uint32_t type = Be32(m_pFooter->diskType);
    // Rounded down to whole sectors: a size of 1000 bytes becomes 512, and one below 512 becomes 0
    // and is refused.
    const uint64_t bytes = Be64(m_pFooter->currentSize) / 512 * 512;
    if (bytes == 0 || (type != kFixed && type != kDynamic && type != kDifferencing)) {
        return damaged(__LINE__, "The VHD footer gives no size or an unknown disk type.");
    }
    ImExtent* extent = nullptr;
    if (type == kFixed) {
        // The data of a fixed image starts at offset 0 and has to end before the footer.
        if (bytes > footerPosition) {
            return damaged(__LINE__, "The fixed VHD is shorter than the size its footer gives.");
        }
        auto* flat = api::MemNew<ImExtentFlat>(m_pMemMgr, this, m_pMemMgr, m_param.log);
        if (flat == nullptr) {
            return fail(api::kErrNoMemory, __LINE__);
        }
        r = flat->Open(file, 0, bytes, 512, false);
        extent = flat;
    } else {
        const uint64_t headerAt = Be64(m_pFooter->dataOffset);
        // The bounds are tested in an order that keeps the subtraction from going below zero. An
        // all-ones offset, as fixed images carry, fails here too.
        if (headerAt < kFooterSize || headerAt > footerPosition ||
            footerPosition - headerAt < kHeaderSize) {
            return damaged(__LINE__, "The VHD footer places its dynamic header outside the file.");
        }
        m_pHeader =
            static_cast<VHDDynamicDiskHeader*>(m_pMemMgr->Malloc(kHeaderSize, api::kMallocZero));
        if (m_pHeader == nullptr) {
            return fail(api::kErrNoMemory, __LINE__);
        }
        size_t got = 0;
        r = file->ReadBytes(headerAt, m_pHeader, kHeaderSize, &got, 0);
        if (r != api::kOk) {
            return fail(r, __LINE__);
        }
        // A header that cannot be verified is not used at all, since the table and every block are
        // found through it.
        if (got != kHeaderSize || std::memcmp(m_pHeader->cookie, kHeaderCookie, 8) != 0 ||
            VhdChecksum(m_pHeader, kHeaderSize, 36) != Be32(m_pHeader->checksum)) {
            return damaged(__LINE__,
                           "The VHD dynamic header's cookie or checksum is wrong: the image is "
                           "damaged.");
        }
        const uint32_t blockSize = Be32(m_pHeader->blockSize);
        const uint32_t entries = Be32(m_pHeader->maxTableEntries);
        const uint64_t tableAt = Be64(m_pHeader->tableOffset);
        if (blockSize == 0 || blockSize % 512 != 0 || entries == 0) {
            return damaged(__LINE__, "The VHD dynamic header gives no block size or no blocks.");
        }
        // A valid but very large block size is reported as not supported, not as damage.
        if (blockSize > kMaxBlockBytes) {
            return fail(api::kErrNotSupported, __LINE__);
        }
        const uint64_t tableEnd = tableAt + uint64_t{entries} * 4;
        // The table must have an entry for every byte of the disk. tableAt is compared by itself
        // as well, because a huge value could make tableEnd wrap around and look small. The
        // products are taken in 64 bits.
        if (uint64_t{entries} * blockSize < bytes || tableAt < kFooterSize ||
            tableAt > footerPosition || tableEnd > footerPosition ||
            Overlaps(tableAt, tableEnd, headerAt, headerAt + kHeaderSize)) {
            return damaged(__LINE__,
                           "The VHD block table is too small for the disk or lies outside the "
                           "file.");
        }
        // Eleven places: the footer copy, the header and the table, and one for each of the eight
        // locators.
        uint64_t reserved[11][2] = {{0, kFooterSize},
                                    {headerAt, headerAt + kHeaderSize},
                                    {tableAt, RoundUp(tableEnd, 512)}};
        uint32_t reservedCount = 3;
        for (const VHDParentLocator& loc : m_pHeader->locators) {
            const uint64_t at = Be64(loc.dataOffset);
            const uint32_t n = Be32(loc.dataLength);
            // Unused locators and those outside the file are left out instead of refused; they
            // only help to find the parent. `at` is tested first so that size - at cannot wrap.
            if (Be32(loc.code) != 0 && n != 0 && at <= size && n <= size - at) {
                reserved[reservedCount][0] = at;
                reserved[reservedCount][1] = at + RoundUp(n, 512);
                ++reservedCount;
            }
        }
        // Set ahead of the extent's Open, whose table check asks for it.
        m_footerPosition = footerPosition;
        auto* sparse = api::MemNew<ImExtentVhd>(m_pMemMgr, this, m_pMemMgr, m_param.log);
        if (sparse == nullptr) {
            return fail(api::kErrNoMemory, __LINE__);
        }
        r = sparse->Open(file, tableAt, entries, blockSize, reserved, reservedCount);
        extent = sparse;
        // Only a differencing image needs a parent; in a dynamic one the locators are not read.
        if (r == api::kOk && type == kDifferencing) {
            r = AddVhdParentPaths(m_pHeader, file, size, file->GetPartPath(0));
        }
    }
    if (r == api::kOk) {
        r = SetExtent(extent);
    }
    if (r != api::kOk) {
        // Frees the extent with its buffers but leaves the file open, which on a failed open still
        // belongs to the caller.
        extent->Close(false);
        return fail(r, __LINE__);
    }
    m_footerPosition = footerPosition;
    m_footerLength = footerLength;
    return api::kOk;
}

Result ImDiskVhd::OpenLocators(VHDDynamicDiskHeader* header, IMultiPartFile* file,
                               uint64_t fileSize, const char* imagePath) {
    // Each buffer has room for a terminator behind the longest text it can receive. `units` has
    // the same size in bytes as `raw`, which is 1025 units.
    auto* raw = static_cast<uint8_t*>(m_pMemMgr->Malloc(kMaxLocator + 2, api::kMallocZero));
    auto* text = static_cast<char*>(m_pMemMgr->Malloc(kPathMax + 1, api::kMallocZero));
    auto* full = static_cast<char*>(m_pMemMgr->Malloc(kPathMax + 1, api::kMallocZero));
    auto* units = static_cast<uint16_t*>(m_pMemMgr->Malloc(kMaxLocator + 2, api::kMallocZero));
    Result r = raw == nullptr || text == nullptr || full == nullptr || units == nullptr
                   ? api::kErrNoMemory
                   : api::kOk;
    // Paths are added in the order of the entries. FillLocators puts the absolute path in entry 4
    // and the relative one in 5, so for images linked here the absolute one comes first.
    for (uint32_t i = 0; r == api::kOk && i < 8; ++i) {
        const VHDParentLocator& loc = header->locators[i];
        const uint32_t code = Be32(loc.code);
        const uint32_t n = Be32(loc.dataLength);
        const uint64_t at = Be64(loc.dataOffset);
        // An entry that cannot be used is passed over so that the others still get their chance;
        // only a failed read or a failed AddParentPath ends the loop. Testing `at` first keeps
        // fileSize - at from wrapping.
        if (code == 0 || n == 0 || n > kMaxLocator || at > fileSize || n > fileSize - at) {
            continue;
        }
        const bool wide = code == kW2ku || code == kW2ru;
        const bool relative = code == kW2ru || code == kWi2r;
        if (!wide && code != kWi2k && code != kWi2r) {
            continue;
        }
        size_t got = 0;
        r = file->ReadBytes(at, raw, n, &got, 0);
        if (r != api::kOk) {
            break;
        }
        if (got != n) {
            continue;
        }
        if (wide) {
            // A trailing odd byte is dropped: 61 bytes give 30 units. At most 1024 units come out
            // of a locator, and their UTF-8 form fits the text buffer.
            std::memcpy(units, raw, n / 2 * 2);
            bool ok = false;
            const uint32_t len = utf162utf8(units, n / 2, text, kPathMax, true, &ok);
            if (!ok) {
                continue;
            }
            text[len] = '\0';
        } else {
            std::memcpy(text, raw, n);
            text[n] = '\0';
        }
        if (text[0] == '\0') {
            continue;
        }
        // Locators are written with backslashes by CreateLocator, while the path functions below
        // are asked for '/'.
        HostSeparators(text);
        const char* path = text;
        // Relative text is resolved against the image's own path, so an image and parent moved
        // together can still be found.
        if (relative) {
            const uint32_t len = relpath2full(text, imagePath, full, kPathMax, true, '/');
            if (len == 0) {
                continue;
            }
            full[len] = '\0';
            path = full;
        }
        r = AddParentPath(path);
    }
    m_pMemMgr->Free(raw);
    m_pMemMgr->Free(text);
    m_pMemMgr->Free(full);
    m_pMemMgr->Free(units);
    return r == api::kOk ? r : ImBase::Report(r, kSource, __LINE__);
}

Result ImDiskVhd::AddVhdParentPaths(VHDDynamicDiskHeader* header, IMultiPartFile* file,
                                    uint64_t fileSize, const char* imagePath) {
    Result r = OpenLocators(header, file, fileSize, imagePath);
    if (r != api::kOk) {
        return ImBase::Report(r, kSource, __LINE__);
    }
    // Last, the parent's file name beside this image.
    uint16_t units[257] = {};
    // 512 bytes go into a zeroed buffer of 514, so a name that fills the whole field is still
    // followed by a zero unit.
    std::memcpy(units, header->parentUnicodeName, 512);
    auto* text = static_cast<char*>(m_pMemMgr->Malloc(kPathMax + 1, api::kMallocZero));
    auto* full = static_cast<char*>(m_pMemMgr->Malloc(kPathMax + 1, api::kMallocZero));
    if (text == nullptr || full == nullptr) {
        m_pMemMgr->Free(text);
        m_pMemMgr->Free(full);
        return ImBase::Report(api::kErrNoMemory, kSource, __LINE__);
    }
    bool ok = false;
    // An empty or unreadable name adds no path and is no error; the locators may have given
    // enough.
    uint32_t len = utf162utf8(units, 256, text, kPathMax, false, &ok);
    if (ok && len != 0) {
        text[len] = '\0';
        HostSeparators(text);
        len = relpath2full(text, imagePath, full, kPathMax, true, '/');
        if (len != 0) {
            full[len] = '\0';
            r = AddParentPath(full);
        }
    }
    m_pMemMgr->Free(text);
    m_pMemMgr->Free(full);
    return r == api::kOk ? r : ImBase::Report(r, kSource, __LINE__);
}

// Builds the sector-aligned area with the absolute and the relative parent path in UTF-16. It is
// called twice: with a null buffer to learn the area size, then with a buffer of that size. Both
// calls need the same paths, or the second could need more room than was measured. The lengths
// given back are in bytes without the padding.
Result ImDiskVhd::CreateLocator(api::IMemoryManager* mm, const char* parentPath,
                                const char* childPath, void* buffer, uint32_t* areaSize,
                                uint32_t* absoluteLength, uint32_t* relativeLength) {
    if (mm == nullptr || parentPath == nullptr || childPath == nullptr) {
        return api::kErrInvalid;
    }
    const uint32_t n = safe_strlen(parentPath);
    auto* copy = static_cast<char*>(mm->Malloc(n + 1, api::kMallocZero));
    if (copy == nullptr) {
        return api::kErrNoMemory;
    }
    for (uint32_t i = 0; i < n; ++i) {
        copy[i] = parentPath[i] == '/' ? '\\' : parentPath[i];
    }
    const uint32_t relNeed = fullpath2rel(copy, childPath, nullptr, 0, true, '\\');
    // Two bytes more for the leading ".\" and one for the terminator. A relative path "base.vhd"
    // of 8 characters needs 11.
    auto* rel = static_cast<char*>(mm->Malloc(relNeed + 3, api::kMallocZero));
    Result r = rel == nullptr ? api::kErrNoMemory : api::kOk;
    if (r == api::kOk) {
        rel[0] = '.';
        rel[1] = '\\';
        // Without a relative path, or when the second call disagrees with the measured length, no
        // locator is made.
        if (relNeed == 0 ||
            fullpath2rel(copy, childPath, rel + 2, relNeed, true, '\\') != relNeed) {
            r = api::kErrInvalid;
        }
    }
    bool absOk = false;
    bool relOk = false;
    const uint32_t absUnits = r == api::kOk ? utf82utf16(copy, 0, nullptr, 0, true, &absOk) : 0;
    const uint32_t relUnits = r == api::kOk ? utf82utf16(rel, 0, nullptr, 0, true, &relOk) : 0;
    // Text that does not convert is refused here, before anything is written to the buffer.
    if (r == api::kOk && (!absOk || !relOk || absUnits == 0 || relUnits == 0)) {
        r = api::kErrInvalid;
    }
    // Each path starts on a sector boundary. An absolute path of 30 units takes 60 bytes and a
    // relative one of 10 takes 20; both get 512, so the area is 1024.
    const uint32_t absSpace = static_cast<uint32_t>(RoundUp(uint64_t{absUnits} * 2, 512));
    const uint32_t area = absSpace + static_cast<uint32_t>(RoundUp(uint64_t{relUnits} * 2, 512));
    if (r == api::kOk && buffer != nullptr) {
        auto* out = static_cast<uint8_t*>(buffer);
        // The padding behind each text goes to the file as it is, so it is cleared first.
        std::memset(out, 0, area);
        utf82utf16(copy, 0, reinterpret_cast<uint16_t*>(out), absUnits, true);
        utf82utf16(rel, 0, reinterpret_cast<uint16_t*>(out + absSpace), relUnits, true);
    }
    mm->Free(copy);
    mm->Free(rel);
    if (r != api::kOk) {
        return r;
    }
    if (areaSize != nullptr) {
        *areaSize = area;
    }
    if (absoluteLength != nullptr) {
        *absoluteLength = absUnits * 2;
    }
    if (relativeLength != nullptr) {
        *relativeLength = relUnits * 2;
    }
    return api::kOk;
}

// Writes a sparse image without any block: footer copy, dynamic header, table, locators and the
// footer at the end. Footer and header must already carry their checksums, as they are written
// unchanged. The size of the file goes to fileSize only on success.
Result ImDiskVhd::CreateEmptySparseExtent(IMultiPartFile* file, VHDDiskFooter* footer,
                                          VHDDynamicDiskHeader* header, const void* locatorData,
                                          uint64_t locatorOffset, uint32_t locatorSize,
                                          uint64_t* fileSize) {
    if (file == nullptr || footer == nullptr || header == nullptr) {
        return ImBase::Report(api::kErrInvalid, kSource, __LINE__);
    }
    const uint32_t type = Be32(footer->diskType);
    const uint64_t tableAt = Be64(header->tableOffset);
    const uint64_t entries = Be32(header->maxTableEntries);
    // The table may not start before 1536, where the footer copy and the header end.
    if (Be32(header->blockSize) == 0 || tableAt < kFirstTable ||
        (type != kDynamic && type != kDifferencing)) {
        return ImBase::Report(api::kErrInvalid, kSource, __LINE__);
    }
    const uint64_t tableBytes = RoundUp(entries * 4, 512);
    // Covers the table and any gap the creator's extra sectors leave in front of the locators.
    // With 5 entries and one extra sector the locators start at 2560, so the area is 1024 instead
    // of 512; with 1024 bytes of locators the file is 1536 + 1024 + 1024 + 512 = 4096 bytes.
    uint64_t area = tableBytes;
    if (locatorOffset > tableAt && locatorOffset - tableAt > area) {
        area = locatorOffset - tableAt;
    }
    const uint64_t bytes = tableAt + area + locatorSize + kFooterSize;
    auto* fill = static_cast<uint8_t*>(m_pMemMgr->Malloc(kFillPiece, uint32_t{0}));
    if (fill == nullptr) {
        return ImBase::Report(api::kErrNoMemory, kSource, __LINE__);
    }
    // All ones mark a table entry without a block. Zeros would make each entry point at the start
    // of the file.
    std::memset(fill, 0xFF, kFillPiece);
    // Zeros come from the file growing: a new file's holes read as zeros.
    Result r = file->SetSize(bytes);
    if (r == api::kOk) {
        r = file->WriteBytes(0, footer, kFooterSize, nullptr, 0);
    }
    if (r == api::kOk) {
        r = file->WriteBytes(kFooterSize, header, kHeaderSize, nullptr, 0);
    }
    // Only real entries get the pattern; the rest of the table's last sector stays zero.
    for (uint64_t done = 0; r == api::kOk && done < entries * 4; done += kFillPiece) {
        const uint64_t n = entries * 4 - done < kFillPiece ? entries * 4 - done : kFillPiece;
        r = file->WriteBytes(tableAt + done, fill, static_cast<size_t>(n), nullptr, 0);
    }
    m_pMemMgr->Free(fill);
    if (r == api::kOk && locatorData != nullptr && locatorSize != 0) {
        r = file->WriteBytes(locatorOffset, locatorData, locatorSize, nullptr, 0);
    }
    if (r == api::kOk) {
        r = file->WriteBytes(bytes - kFooterSize, footer, kFooterSize, nullptr, 0);
    }
    if (r == api::kOk) {
        r = file->Flush(0);
    }
    if (r != api::kOk) {
        return ImBase::Report(r, kSource, __LINE__);
    }
    *fileSize = bytes;
    return api::kOk;
}

// Creates the file, builds the footer and, unless the image is fixed, the header and locators, and
// opens the extent on it. Sizes are in sectors and limited to 32 bits. Any failure after the file
// exists ends in the same cleanup at the bottom.
Result ImDiskVhd::CreateInternal(const char* path, uint32_t flags, const void*, uint32_t,
                                 ImDisk* parent, const char* parentPath, ImageCreationInfo* info) {
    if (path == nullptr || info == nullptr || info->size == 0 || info->size > 0xFFFFFFFFull) {
        return ImBase::Report(api::kErrInvalid, kSource, __LINE__);
    }
    VhdFormatInfo v;
    std::memcpy(&v, &info->format, sizeof v);
    if (parent != nullptr) {
        v.kind = 2;  // a child reads through its parent
    }
    if (v.kind > 2) {
        return ImBase::Report(api::kErrInvalid, kSource, __LINE__);
    }
    // Turns the kind into the footer's disk type: 0, 1 and 2 become 2 for fixed, 3 for dynamic and
    // 4 for differencing.
    const uint32_t type = v.kind + 2;
    // A child keeps its parent's size, whose every sector it reads through.
    const uint64_t sectors = parent != nullptr || (flags & kVhdCreateExactSize) != 0
                                 ? info->size
                                 : VhdGeometrySectors(info->size);
    const VhdCreatorApp* creator = FindCreator(v.creatorApp);
    const uint32_t blockSize = creator != nullptr ? creator->blockSize : kVhdDefaultBlockSize;
    const uint32_t extra = creator != nullptr ? creator->extraSectors : 0;
    // The path given by the caller has priority; otherwise the parent's own path is stored as the
    // link.
    const char* linkPath = parentPath;
    if (linkPath == nullptr && parent != nullptr) {
        linkPath = parent->GetFilePath(0);
    }
    if (type == kDifferencing && linkPath == nullptr) {
        return ImBase::Report(api::kErrInvalid, kSource, __LINE__);
    }
    // Only a VHD parent has an id and time stamp to copy. For other parents these fields stay
    // zero, and AcceptParent then does not compare an identifier.
    auto* vhdParent = dynamic_cast<ImDiskVhd*>(parent);
    if (vhdParent != nullptr && vhdParent->GetFooter() == nullptr) {
        vhdParent = nullptr;
    }

    IMultiPartFile* file = nullptr;
    Result r = CreateImageFileEx(m_pMemMgr, m_param.log, m_param.fileIo, path,
                                 (flags & 0x2000) != 0 ? kPassThrough : 0, &file);
    if (r != api::kOk) {
        return ImBase::Report(r, kSource, __LINE__);
    }
    file->SetHelper(create_next_vhd_name);
    uint64_t created = 0;
    // The result is not needed: if no time is filled in, `created` is still zero and VhdTimeStamp
    // uses the clock.
    file->GetTimes(&created, nullptr, nullptr);
    const uint32_t stamp = VhdTimeStamp(created);
    ImExtent* extent = nullptr;
    uint8_t* locators = nullptr;
    m_pFooter = static_cast<VHDDiskFooter*>(m_pMemMgr->Malloc(kFooterSize, api::kMallocZero));
    if (m_pFooter == nullptr) {
        r = api::kErrNoMemory;
    }
    uint64_t fileSize = 0;
    if (r == api::kOk) {
        VHDDiskFooter* f = m_pFooter;
        std::memcpy(f->cookie, kFooterCookie, 8);
        PutBe32(f->features, 2);
        PutBe32(f->version, 0x00010000);
        // A dynamic header goes right behind the footer copy; a fixed image has none.
        PutBe64(f->dataOffset, type == kFixed ? kNoOffset : kFooterSize);
        PutBe32(f->timeStamp, stamp);
        PutBe32(f->creatorApp, v.creatorApp);
        PutBe32(f->creatorVersion, v.creatorVersion);
        PutBe32(f->creatorHostOs, v.creatorHostOs);
        PutBe64(f->originalSize, sectors * 512);
        PutBe64(f->currentSize, sectors * 512);
        uint64_t c = 0;
        uint32_t h = 0;
        uint32_t s = 0;
        GetVHDGeometry(sectors, nullptr, c, h, s);
        f->geometry[0] = static_cast<uint8_t>(c >> 8);
        f->geometry[1] = static_cast<uint8_t>(c);
        f->geometry[2] = static_cast<uint8_t>(h);
        f->geometry[3] = static_cast<uint8_t>(s);
        PutBe32(f->diskType, type);
        std::memcpy(f->uniqueId, v.uniqueId, 16);
        // An id from the caller is used unless it is empty or the same as the parent's, which
        // would make parent and child look like one image.
        if (AllZero(f->uniqueId, 16) ||
            (vhdParent != nullptr &&
             std::memcmp(f->uniqueId, vhdParent->GetFooter()->uniqueId, 16) == 0)) {
            generate_id(stamp, f->uniqueId);
        }
        // Last, since the checksum covers all the fields set above.
        FooterChecksum(f);
    }
    if (r == api::kOk && type == kFixed) {
        // Growing the file gives the whole data area at once; the footer goes directly behind it.
        r = file->SetSize(sectors * 512 + kFooterSize);
        if (r == api::kOk) {
            r = file->WriteBytes(sectors * 512, m_pFooter, kFooterSize, nullptr, 0);
        }
        ImExtentFlat* flat = nullptr;
        if (r == api::kOk) {
            flat = api::MemNew<ImExtentFlat>(m_pMemMgr, this, m_pMemMgr, m_param.log);
            r = flat == nullptr ? api::kErrNoMemory : flat->Open(file, 0, sectors * 512, 512, true);
            extent = flat;
        }
        if (r == api::kOk) {
            r = file->Flush(0);
        }
        fileSize = sectors * 512 + kFooterSize;
    } else if (r == api::kOk) {
        // Rounded up so that the last, partly used block has an entry. 204816 sectors with blocks
        // of 4096 need 51 entries, as 50 would end at sector 204800.
        const uint32_t entries =
            static_cast<uint32_t>((sectors + blockSize / 512 - 1) / (blockSize / 512));
        m_pHeader =
            static_cast<VHDDynamicDiskHeader*>(m_pMemMgr->Malloc(kHeaderSize, api::kMallocZero));
        if (m_pHeader == nullptr) {
            r = api::kErrNoMemory;
        }
        // Three sectors for footer copy and header, then the table in whole sectors, then the
        // creator's extra ones. For 51 entries the table takes 204 bytes, so one sector, and
        // without extras the locators start at 4 * 512 = 2048.
        const uint64_t locatorAt =
            (3 + RoundUp(uint64_t{entries} * 4, 512) / 512 + extra) * uint64_t{512};
        uint32_t area = 0;
        if (r == api::kOk) {
            VHDDynamicDiskHeader* hd = m_pHeader;
            std::memcpy(hd->cookie, kHeaderCookie, 8);
            PutBe64(hd->dataOffset, kNoOffset);
            PutBe64(hd->tableOffset, kFirstTable);
            PutBe32(hd->version, 0x00010000);
            PutBe32(hd->maxTableEntries, entries);
            PutBe32(hd->blockSize, blockSize);
            // AcceptParent later compares both fields with the parent's footer, so a parent whose
            // id or stamp has changed is refused.
            if (vhdParent != nullptr) {
                std::memcpy(hd->parentUniqueId, vhdParent->GetFooter()->uniqueId, 16);
                std::memcpy(hd->parentTimeStamp, vhdParent->GetFooter()->timeStamp, 4);
            }
            if (linkPath != nullptr) {
                SetUnicodeName(hd, linkPath);
                uint32_t absBytes = 0;
                uint32_t relBytes = 0;
                // The first call measures, the second fills the buffer and gives the exact lengths
                // for the header.
                r = CreateLocator(m_pMemMgr, linkPath, path, nullptr, &area, nullptr, nullptr);
                if (r == api::kOk) {
                    locators = static_cast<uint8_t*>(m_pMemMgr->Malloc(area, api::kMallocZero));
                    r = locators == nullptr ? api::kErrNoMemory
                                            : CreateLocator(m_pMemMgr, linkPath, path, locators,
                                                            &area, &absBytes, &relBytes);
                }
                if (r == api::kOk) {
                    FillLocators(hd, locatorAt, absBytes, relBytes);
                }
            }
            // After the locators, the name and the parent id are in place, because all of them are
            // part of the sum.
            HeaderChecksum(hd);
        }
        if (r == api::kOk) {
            r = CreateEmptySparseExtent(file, m_pFooter, m_pHeader, locators, locatorAt, area,
                                        &fileSize);
        }
        if (r == api::kOk) {
            // The extent's Open checks the table against this position, so it is needed before the
            // common assignment at the end.
            m_footerPosition = fileSize - kFooterSize;
            const uint64_t tableEnd = kFirstTable + uint64_t{entries} * 4;
            const uint64_t reserved[3][2] = {{0, kFirstTable},
                                             {kFirstTable, RoundUp(tableEnd, 512)},
                                             {locatorAt, locatorAt + area}};
            auto* sparse = api::MemNew<ImExtentVhd>(m_pMemMgr, this, m_pMemMgr, m_param.log);
            r = sparse == nullptr ? api::kErrNoMemory
                                  : sparse->Open(file, kFirstTable, entries, blockSize, reserved,
                                                 area != 0 ? 3 : 2);
            // Taken over even when Open failed, so that the cleanup below can close and free the
            // extent.
            extent = sparse;
        }
    }
    m_pMemMgr->Free(locators);
    if (r == api::kOk) {
        r = SetExtent(extent);
    }
    // The extent is closed without the file, which is then marked for deletion and closed here, so
    // a failed creation leaves no half-made image behind.
    if (r != api::kOk) {
        if (extent != nullptr) {
            extent->Close(false);
        }
        file->SetDeleteOnExit(true);
        file->Close();
        return Fail(r, __LINE__);
    }
    m_footerPosition = fileSize - kFooterSize;
    m_footerLength = kFooterSize;
    return api::kOk;
}

// Pending blocks are written while footer and extent still exist, since Commit needs both. Nothing
// is done for fixed images or when the open had not succeeded.
Result ImDiskVhd::CloseInternal(bool opened) {
    auto* sparse = m_pHeader != nullptr ? dynamic_cast<ImExtentVhd*>(GetExtent(0)) : nullptr;
    if (!opened || sparse == nullptr) {
        return api::kOk;
    }
    Result r = sparse->Commit();
    return r == api::kOk ? r : ImBase::Report(r, kSource, __LINE__);
}

// Makes everything written so far durable: first the pending blocks with their table entries, then
// the file's size, the footer and a flush. For a fixed image only the second half applies.
Result ImDiskVhd::InternalCommit() {
    ImExtent* extent = GetExtent(0);
    IMultiPartFile* file = extent != nullptr ? extent->GetFile() : nullptr;
    if (file == nullptr || m_pFooter == nullptr) {
        return ImBase::Report(api::kErrInvalid, kSource, __LINE__);
    }
    auto* sparse = m_pHeader != nullptr ? dynamic_cast<ImExtentVhd*>(extent) : nullptr;
    Result r = sparse != nullptr ? sparse->Commit() : api::kOk;
    if (r != api::kOk) {
        return ImBase::Report(r, kSource, __LINE__);
    }
    // Read after Commit, which may have moved the footer. The length is the one found at open, so
    // a footer that was one byte short is written back with that length until a commit of new
    // blocks moves it.
    r = file->SetSize(m_footerPosition + m_footerLength);
    if (r == api::kOk) {
        r = file->WriteBytes(m_footerPosition, m_pFooter, m_footerLength, nullptr, 0);
    }
    if (r == api::kOk) {
        r = file->Flush(0);
    }
    return r == api::kOk ? r : ImBase::Report(r, kSource, __LINE__);
}

// With a path the image becomes a differencing one linked to it; with null the link is removed and
// the image becomes dynamic. The changes are made on copies of header and footer, and the members
// take them over only after everything is on the file.
Result ImDiskVhd::SetParentLink(const char* path, ImageDisk* parent) {
    ImExtent* extent = GetExtent(0);
    IMultiPartFile* file = extent != nullptr ? extent->GetFile() : nullptr;
    if (m_pFooter == nullptr || file == nullptr) {
        return ImBase::Report(api::kErrInvalid, kSource, __LINE__);
    }
    // Fixed images have no header and no sparse extent. The cast to ImExtentVhd below relies on
    // this test.
    if (m_pHeader == nullptr) {
        return ImBase::Report(api::kErrNotSupported, kSource, __LINE__);
    }
    const uint32_t type = Be32(m_pFooter->diskType);
    if (type != kDynamic && type != kDifferencing) {
        return ImBase::Report(api::kErrNotSupported, kSource, __LINE__);
    }
    if (IsReadOnly()) {
        return ImBase::Report(api::kErrReadOnly, kSource, __LINE__);
    }
    // The locators go behind every block written so far.
    Result r = static_cast<ImExtentVhd*>(extent)->Commit();
    if (r != api::kOk) {
        return ImBase::Report(r, kSource, __LINE__);
    }
    VHDDynamicDiskHeader header;
    VHDDiskFooter footer;
    std::memcpy(&header, m_pHeader, sizeof header);
    std::memcpy(&footer, m_pFooter, sizeof footer);
    // The locators and the moved footer start on a sector boundary even if the footer found at
    // open did not.
    uint64_t footerAt = RoundUp(m_footerPosition, 512);
    if (path != nullptr) {
        const uint32_t blockSize = Be32(header.blockSize);
        const char* self = GetFilePath(0);
        if (blockSize == 0 || self == nullptr) {
            return ImBase::Report(api::kErrInvalid, kSource, __LINE__);
        }
        uint32_t area = 0;
        uint32_t absBytes = 0;
        uint32_t relBytes = 0;
        r = CreateLocator(m_pMemMgr, path, self, nullptr, &area, nullptr, nullptr);
        if (r != api::kOk) {
            return ImBase::Report(r, kSource, __LINE__);
        }
        // The locator area is filled up to a whole block: 1024 bytes with 2 MiB blocks take 2 MiB.
        // The footer behind it goes into the same buffer, so one write covers both.
        const uint64_t padded = RoundUp(area, blockSize);
        auto* data = static_cast<uint8_t*>(
            m_pMemMgr->Malloc(static_cast<size_t>(padded) + kFooterSize, api::kMallocZero));
        if (data == nullptr) {
            return ImBase::Report(api::kErrNoMemory, kSource, __LINE__);
        }
        r = CreateLocator(m_pMemMgr, path, self, data, &area, &absBytes, &relBytes);
        // The locators and the unchanged footer behind them go first, so a
        // cut leaves the old link whole.
        std::memcpy(data + padded, m_pFooter, kFooterSize);
        if (r == api::kOk) {
            r = file->SetSize(footerAt + padded + kFooterSize);
        }
        if (r == api::kOk) {
            r = file->WriteBytes(footerAt, data, static_cast<size_t>(padded) + kFooterSize, nullptr,
                                 0);
        }
        if (r == api::kOk) {
            r = file->Flush(0);
        }
        m_pMemMgr->Free(data);
        if (r != api::kOk) {
            return ImBase::Report(r, kSource, __LINE__);
        }
        const uint64_t areaStart = footerAt;
        footerAt += padded;
        // Set at once, because the footer on the file has moved. If a later step fails, new blocks
        // still go behind the locators and not over them.
        m_footerPosition = footerAt;
        m_footerLength = kFooterSize;
        SetUnicodeName(&header, path);
        FillLocators(&header, areaStart, absBytes, relBytes);
        // Cleared before the parent is looked at, so that a parent that is not a VHD does not
        // inherit the id of the one before it.
        std::memset(header.parentUniqueId, 0, 16);
        std::memset(header.parentTimeStamp, 0, 4);
        auto* vhd = dynamic_cast<ImDiskVhd*>(parent);
        if (vhd != nullptr && vhd->GetFooter() != nullptr) {
            std::memcpy(header.parentUniqueId, vhd->GetFooter()->uniqueId, 16);
            std::memcpy(header.parentTimeStamp, vhd->GetFooter()->timeStamp, 4);
        }
        PutBe32(footer.diskType, kDifferencing);
    } else {
        // Removing the link clears the id, stamp, name and locator entries. The locator text
        // itself stays in the file, but nothing points at it any more.
        std::memset(header.parentUniqueId, 0, 16);
        std::memset(header.parentTimeStamp, 0, 4);
        std::memset(header.parentUnicodeName, 0, sizeof(header.parentUnicodeName));
        std::memset(header.locators, 0, sizeof(header.locators));
        PutBe32(footer.diskType, kDynamic);
    }
    // Both sums are renewed after the last field change and before the first write.
    HeaderChecksum(&header);
    FooterChecksum(&footer);
    // The header with the new link is flushed before either footer gives the new disk type, so a
    // footer that says differencing finds its locators in the header.
    r = file->WriteBytes(Be64(footer.dataOffset), &header, kHeaderSize, nullptr, 0);
    if (r == api::kOk) {
        r = file->Flush(0);
    }
    if (r == api::kOk) {
        r = file->WriteBytes(0, &footer, kFooterSize, nullptr, 0);
    }
    if (r == api::kOk) {
        // Ends the file directly behind the footer. Without new locators this still matters when
        // the footer moves up to a sector boundary.
        r = file->SetSize(footerAt + kFooterSize);
    }
    if (r == api::kOk) {
        r = file->WriteBytes(footerAt, &footer, kFooterSize, nullptr, 0);
    }
    if (r == api::kOk) {
        r = file->Flush(0);
    }
    if (r != api::kOk) {
        return ImBase::Report(r, kSource, __LINE__);
    }
    std::memcpy(m_pHeader, &header, sizeof header);
    std::memcpy(m_pFooter, &footer, sizeof footer);
    m_footerPosition = footerAt;
    m_footerLength = kFooterSize;
    // Comes after the members are updated, because AcceptParent compares against m_pHeader.
    RecheckParent();
    return api::kOk;
}

// The parent must be the image this one was made from: a VHD parent by its
// footer's unique id and time stamp, another by its identifier.
Result ImDiskVhd::AcceptParent(ImageDisk* parent) {
    // Without a parent, or in a fixed image without a header, there is nothing to compare.
    if (parent == nullptr || m_pHeader == nullptr) {
        return api::kOk;
    }
    bool same = true;
    auto* vhd = dynamic_cast<ImDiskVhd*>(parent);
    if (vhd != nullptr && vhd->GetFooter() != nullptr) {
        // Both must match: the id tells which image it is, the stamp whether it is still the one
        // recorded when the link was made.
        same = std::memcmp(vhd->GetFooter()->uniqueId, m_pHeader->parentUniqueId, 16) == 0 &&
               std::memcmp(vhd->GetFooter()->timeStamp, m_pHeader->parentTimeStamp, 4) == 0;
    } else if (!AllZero(m_pHeader->parentUniqueId, 16)) {
        // A parent of another format is compared by its identifier, and only if this image has one
        // stored; a zero id accepts it without a test.
        ImageInfo info;
        parent->GetInfo(&info);
        GUID id;
        id2uuid(m_pHeader->parentUniqueId, &id, false);
        same = std::memcmp(info.uuid, &id, 16) == 0;
    }
    if (!same) {
        if (m_pLog != nullptr) {
            m_pLog->Error(static_cast<int32_t>(kErrDamaged), kSource, __LINE__,
                          "The parent is not the image this VHD image was made from.");
        }
        return kErrDamaged;
    }
    return api::kOk;
}

// Writes footer, header and locators to the log for diagnosis. It changes nothing, and a failure
// while reading a locator only gives a line in the log.
void ImDiskVhd::TraceFormatInfo() {
    api::ILog* log = m_param.log;
    if (log == nullptr || m_pFooter == nullptr) {
        return;
    }
    // One buffer serves all the text lines, so each result has to be logged before the next is
    // built.
    auto* text = static_cast<char*>(m_pMemMgr->Malloc(kPathMax + 1, api::kMallocZero));
    if (text == nullptr) {
        return;
    }
    // Shows an id twice, as the raw bytes from the file and in the usual UUID notation.
    auto id = [&](const char* label, const uint8_t* bytes) {
        text[DumpBytes(bytes, text, 16, kPathMax)] = '\0';
        log->Trace(api::kLogInfo, 4, "%s%s", label, text);
        GUID g;
        id2uuid(bytes, &g, false);
        text[uuid2str(&g, text)] = '\0';
        log->Trace(api::kLogInfo, 4, "                              %s", text);
    };
    const VHDDiskFooter* f = m_pFooter;
    const auto u64 = [](const uint8_t* p) { return static_cast<unsigned long long>(Be64(p)); };
    log->Trace(api::kLogInfo, 4, "VHD Footer (%u bytes)", m_footerLength);
    log->Trace(api::kLogInfo, 4, "Cookie:                       0x%016llx",
               u64(reinterpret_cast<const uint8_t*>(f->cookie)));
    log->Trace(api::kLogInfo, 4, "Features:                     0x%08x", Be32(f->features));
    log->Trace(api::kLogInfo, 4, "Version:                      0x%08x", Be32(f->version));
    log->Trace(api::kLogInfo, 4, "DataOffset:                   0x%016llx", u64(f->dataOffset));
    log->Trace(api::kLogInfo, 4, "TimeStamp:                    0x%08x", Be32(f->timeStamp));
    log->Trace(api::kLogInfo, 4, "CreatorApplication:           0x%08x", Be32(f->creatorApp));
    log->Trace(api::kLogInfo, 4, "CreatorVersion:               0x%08x", Be32(f->creatorVersion));
    log->Trace(api::kLogInfo, 4, "CreatorHostOS:                0x%08x", Be32(f->creatorHostOs));
    log->Trace(api::kLogInfo, 4, "OriginalSize:                 0x%016llx", u64(f->originalSize));
    log->Trace(api::kLogInfo, 4, "CurrentSize:                  0x%016llx", u64(f->currentSize));
    log->Trace(api::kLogInfo, 4, "DiskGeometry:                 0x%08x", Be32(f->geometry));
    log->Trace(api::kLogInfo, 4, "  Cylinders:,                 0x%04x",
               uint32_t{f->geometry[0]} << 8 | f->geometry[1]);
    log->Trace(api::kLogInfo, 4, "  Heads:                      0x%02x", f->geometry[2]);
    log->Trace(api::kLogInfo, 4, "  Sectors:                    0x%02x", f->geometry[3]);
    log->Trace(api::kLogInfo, 4, "DiskType:                     0x%08x", Be32(f->diskType));
    log->Trace(api::kLogInfo, 4, "Checksum:                     0x%08x", Be32(f->checksum));
    id("UniqueID:                     ", f->uniqueId);
    log->Trace(api::kLogInfo, 4, "SavedState:                   0x%02x", f->savedState);
    log->Trace(api::kLogInfo, 4, "\n");
    const VHDDynamicDiskHeader* h = m_pHeader;
    if (h != nullptr) {
        log->Trace(api::kLogInfo, 4, "VHD Dynamic Header");
        log->Trace(api::kLogInfo, 4, "Cookie:                       0x%016llx",
                   u64(reinterpret_cast<const uint8_t*>(h->cookie)));
        log->Trace(api::kLogInfo, 4, "DataOffset:                   0x%016llx", u64(h->dataOffset));
        log->Trace(api::kLogInfo, 4, "TableOffset:                  0x%016llx",
                   u64(h->tableOffset));
        log->Trace(api::kLogInfo, 4, "Version:                      0x%08x", Be32(h->version));
        log->Trace(api::kLogInfo, 4, "MaxTableEntries:              0x%08x",
                   Be32(h->maxTableEntries));
        log->Trace(api::kLogInfo, 4, "BlockSize:                    0x%08x", Be32(h->blockSize));
        log->Trace(api::kLogInfo, 4, "Checksum:                     0x%08x", Be32(h->checksum));
        id("ParentUniqueID:               ", h->parentUniqueId);
        log->Trace(api::kLogInfo, 4, "ParentTimeStamp:              0x%08x",
                   Be32(h->parentTimeStamp));
        log->Trace(api::kLogInfo, 4, "Padding:                      0x%08x", Be32(h->reserved1));
        const uint8_t* name = h->parentUnicodeName;
        // An empty name is cut down to its first 8 bytes and an ellipsis.
        if (AllZero(name, 512)) {
            text[DumpBytes(name, text, 8, kPathMax)] = '\0';
            log->Trace(api::kLogInfo, 4, "ParentUnicodeName:            %s ...", text);
        } else {
            for (uint32_t at = 0; at < 512; at += 32) {
                text[DumpBytes(name + at, text, 16, kPathMax)] = '\0';
                log->Trace(
                    api::kLogInfo, 4, "%s%s",
                    at == 0 ? "ParentUnicodeName:            " : "                              ",
                    text);
            }
            uint16_t units[257] = {};
            std::memcpy(units, name, 512);
            text[utf162utf8(units, 256, text, kPathMax, false)] = '\0';
            log->Trace(api::kLogInfo, 4, "                              %s", text);
        }
        bool any = false;
        // The first pass prints the entries themselves and notes whether one is in use; only then
        // is a buffer for the locator data allocated.
        for (uint32_t i = 0; i < 8; ++i) {
            const VHDParentLocator& loc = h->locators[i];
            any = any || Be32(loc.code) != 0;
            if (AllZero(reinterpret_cast<const uint8_t*>(&loc), sizeof loc)) {
                text[DumpBytes(&loc, text, 8, kPathMax)] = '\0';
                log->Trace(api::kLogInfo, 4, "Locator %01u:                    %s ...", i, text);
                continue;
            }
            log->Trace(api::kLogInfo, 4, "Locator %02u", i);
            log->Trace(api::kLogInfo, 4, "  PlatformCode:               0x%08x", Be32(loc.code));
            log->Trace(api::kLogInfo, 4, "  DataSpace:                  0x%08x",
                       Be32(loc.dataSpace));
            log->Trace(api::kLogInfo, 4, "  DataLength:                 0x%08x",
                       Be32(loc.dataLength));
            log->Trace(api::kLogInfo, 4, "  Reserved:                   0x%08x",
                       Be32(loc.reserved));
            log->Trace(api::kLogInfo, 4, "  DataOffset:                 0x%016llx",
                       u64(loc.dataOffset));
        }
        ImExtent* extent = GetExtent(0);
        IMultiPartFile* file = extent != nullptr ? extent->GetFile() : nullptr;
        auto* data = any && file != nullptr
                         ? static_cast<uint8_t*>(m_pMemMgr->Malloc(kMaxLocator, uint32_t{0}))
                         : nullptr;
        for (uint32_t i = 0; data != nullptr && i < 8; ++i) {
            const VHDParentLocator& loc = h->locators[i];
            if (Be32(loc.code) == 0) {
                continue;
            }
            log->Trace(api::kLogInfo, 4, "Locator %02u", i);
            const uint32_t n = Be32(loc.dataLength);
            const uint64_t at = Be64(loc.dataOffset);
            size_t got = 0;
            // The length is checked before the read, because the buffer holds no more than
            // kMaxLocator bytes. The offset must lie before the footer.
            if (n == 0) {
                log->Trace(api::kLogInfo, 4, "  !!! BAD LOCATOR SIZE !!!");
            } else if (n > kMaxLocator) {
                log->Trace(api::kLogInfo, 4, "  !!! TOO LARGE BUFFER SIZE !!!");
            } else if (at >= m_footerPosition) {
                log->Trace(api::kLogInfo, 4, "  !!! BAD LOCATOR OFFSET !!!");
            } else if (file->ReadBytes(at, data, n, &got, 0) != api::kOk || got != n) {
                log->Trace(api::kLogInfo, 4, "  !!! CANNOT READ LOCATOR DATA !!!");
            } else {
                // Sixteen bytes a line, with the rest on the last one: 20 bytes give lines of 16
                // and 4.
                for (uint32_t k = 0; k < n; k += 16) {
                    text[DumpBytes(data + k, text, n - k < 16 ? n - k : 16, kPathMax)] = '\0';
                    log->Trace(api::kLogInfo, 4, "  %s", text);
                }
            }
        }
        m_pMemMgr->Free(data);
    }
    m_pMemMgr->Free(text);
}

}  // namespace imagemgm
