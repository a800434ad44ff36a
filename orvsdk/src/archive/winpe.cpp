/*
 * Serves an ISO 9660 image with files added to its root as 2048-byte sectors, leaving the image
 * file untouched. winpe_open runs Load, which checks the image and keeps the root's records, the
 * path table offsets and the places of the ".." records that point at the root. The adds go
 * through AddFile, which hands out blocks and inserts a record. winpe_read then copies the stored
 * sectors, patches what refers to the root and lays the records out afresh. Finish the adds before
 * reading, because a moved root lies after the placed data and shifts with it.
 */
#include "winpe.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

#include "base/byte_order.h"
#include "zodure/zodure.h"

namespace {

constexpr uint32_t kSector = 2048;
constexpr uint64_t kPvdAt = 0x8000;
constexpr uint32_t kPvdSector = 16;
constexpr uint32_t kRecordMin = 33;
// 33 + 221 = 254 still fits the length byte; a name of 222 would need a pad byte as well and come
// to 256.
constexpr uint32_t kNameMax = 221;  // a record's length is one byte

int ErrnoOr(int fallback) {
    return errno != 0 ? errno : fallback;
}

// Exactly n bytes at the offset, or the errno of the failing call (5 when
// there is none).
int ReadAt(int64_t fd, uint64_t offset, void* buffer, uint64_t n) {
    // errno is cleared before each call, since ErrnoOr would otherwise report a value left over
    // from earlier. The seek moves the descriptor's one file position, so two threads must not
    // read through the same image at once.
    errno = 0;
    if (utf8_lseek64(fd, int64_t(offset), SEEK_SET) != int64_t(offset)) {
        return ErrnoOr(5);
    }
    auto* p = static_cast<uint8_t*>(buffer);
    while (n > 0) {
        errno = 0;
        const size_t want = size_t(std::min<uint64_t>(n, 1u << 30));
        const int64_t got = utf8_read(fd, p, want);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return ErrnoOr(5);
        }
        p += got;
        n -= uint64_t(got);
    }
    return 0;
}

// ISO 9660 keeps many numbers twice, little-endian first and then big-endian; both halves must
// change together.
void StoreBoth32(uint8_t* p, uint32_t v) {
    base::StoreLe32(p, v);
    base::StoreBe32(p + 4, v);
}

void StoreBoth16(uint8_t* p, uint16_t v) {
    base::StoreLe16(p, v);
    base::StoreBe16(p + 2, v);
}

bool IsDescriptor(const uint8_t* d, uint8_t type) {
    return d[0] == type && std::memcmp(d + 1, "CD001", 5) == 0 && d[6] == 1;
}

// The offset from GMT in 15-minute units of the local time, 0 when the
// system's offset is out of the recordable range.
int8_t GmtOffset(const std::tm& t) {
    // The limits keep the result within -48 to 52, that is GMT-12 to GMT+13: 47699 / 900 gives 52,
    // while 47700 would give 53. An offset of 5:30 hours is 19800 seconds and gives 22.
    const long west = -t.tm_gmtoff;
    if (west < -47699 || west > 44099) {
        return 0;
    }
    return int8_t(-west / 900);
}

std::tm LocalNow() {
    std::time_t now = std::time(nullptr);
    std::tm t{};
    localtime_r(&now, &t);
    return t;
}

uint32_t NameLength(const std::vector<uint8_t>& r) {
    return r[32];
}

const uint8_t* Name(const std::vector<uint8_t>& r) {
    return r.data() + kRecordMin;
}

// The name without its ";version" suffix.
uint32_t BaseLength(const uint8_t* name, uint32_t n) {
    const void* semi = std::memchr(name, ';', n);
    return semi != nullptr ? uint32_t(static_cast<const uint8_t*>(semi) - name) : n;
}

bool NameLess(const uint8_t* a, uint32_t an, const uint8_t* b, uint32_t bn) {
    const int c = std::memcmp(a, b, std::min(an, bn));
    return c < 0 || (c == 0 && an < bn);
}

// Sectors the records fill when each one that does not fit in the rest of
// a sector starts the next.
uint32_t LayoutSectors(const std::vector<std::vector<uint8_t>>& records) {
    // winpe_read places the records by this same rule; if the two ever differ, the root outgrows
    // the sectors counted for it. With 2000 bytes used, a record of 50 bytes opens a new sector,
    // one of 48 still fits.
    uint32_t sectors = 1;
    uint32_t pos = 0;
    for (const auto& r : records) {
        if (pos + r.size() > kSector) {
            ++sectors;
            pos = 0;
        }
        pos += uint32_t(r.size());
    }
    return sectors;
}

uint64_t CeilDiv(uint64_t a, uint64_t b) {
    return (a + b - 1) / b;
}

// Reads the descriptors, the root and the links of its subdirectories.
int Load(winpe_iso& iso, uint32_t mediumSectors) {
    errno = 0;
    const int64_t fileSize = utf8_lseek64(iso.fd, 0, SEEK_END);
    if (fileSize < 0) {
        return ErrnoOr(5);
    }
    uint8_t d[kSector];
    if (int rc = ReadAt(iso.fd, kPvdAt, d, sizeof(d)); rc != 0) {
        return rc;
    }
    // Byte 120 starts the size of the volume set. A set of exactly one disc is accepted, and
    // MakeRecord relies on that when it writes volume number 1.
    if (!IsDescriptor(d, 1) || base::LoadLe16(d + 120) != 1) {
        return EINVAL;
    }
    const uint16_t bs = base::LoadLe16(d + 128);
    if (bs != 512 && bs != 1024 && bs != 2048) {
        return EINVAL;
    }
    // Blocks per sector: 4, 2 or 1 for blocks of 512, 1024 or 2048 bytes. Extents in the image
    // count blocks, while reads and the root's layout count sectors.
    const uint32_t k = kSector / bs;
    const uint32_t blocks = base::LoadLe32(d + 80);
    // The image must be whole sectors, fit the medium and the file, and hold at least 19 sectors:
    // 16 ahead of the descriptors and the three read here. The last test keeps the medium's block
    // numbers within 32 bits.
    const uint64_t imageBytes = uint64_t(blocks) * bs;
    // The descriptors and their terminator lie inside the image.
    if (imageBytes % kSector != 0 || imageBytes / kSector > mediumSectors ||
        imageBytes / kSector < 19 || imageBytes > uint64_t(fileSize) ||
        uint64_t(mediumSectors) * k > 0xFFFFFFFFu) {
        return EINVAL;
    }
    uint8_t boot[kSector];
    if (int rc = ReadAt(iso.fd, kPvdAt + kSector, boot, sizeof(boot)); rc != 0) {
        return rc;
    }
    uint8_t term[kSector];
    if (int rc = ReadAt(iso.fd, kPvdAt + 2 * kSector, term, sizeof(term)); rc != 0) {
        return rc;
    }
    if (!IsDescriptor(boot, 0) || !IsDescriptor(term, 255)) {
        return EINVAL;
    }
    iso.blockSize = bs;
    iso.blocksPerSector = uint16_t(k);
    iso.imageBlocks = blocks;
    iso.imageSectors = uint32_t(imageBytes / kSector);
    iso.mediumSectors = mediumSectors;
    iso.mediumBlocks = mediumSectors * k;

    const uint8_t* root = d + 156;
    const uint32_t rootExtent = base::LoadLe32(root + 2);
    const uint32_t rootLength = base::LoadLe32(root + 10);
    const uint64_t rootAt = uint64_t(rootExtent) * bs;
    // The root is rebuilt in whole sectors, so it must start on one.
    if (root[0] != 34 || (root[25] & 2) == 0 || rootLength == 0 || rootAt % kSector != 0) {
        return EINVAL;
    }
    iso.rootSector = uint32_t(rootAt / kSector);
    iso.rootSectors = uint32_t(CeilDiv(rootLength, kSector));
    if (rootAt + uint64_t(iso.rootSectors) * kSector > imageBytes) {
        return EINVAL;
    }

    // The path tables' first entries are the root's: their extents are
    // patched on reading.
    const uint32_t lBlock = base::LoadLe32(d + 140);
    const uint32_t mBlock = base::LoadBe32(d + 148);
    iso.lPathAt = uint64_t(lBlock) * bs;
    iso.mPathAt = uint64_t(mBlock) * bs;
    // The two tables hold the same entries, little-endian in the first and big-endian in the
    // second. An entry must lie behind the 19 leading sectors and already name the root's extent,
    // since winpe_read overwrites those four bytes without looking at them again.
    for (int which = 0; which < 2; ++which) {
        const uint64_t at = which == 0 ? iso.lPathAt : iso.mPathAt;
        uint8_t entry[8];
        if (at < 19 * uint64_t(kSector) || at + sizeof(entry) > imageBytes) {
            return EINVAL;
        }
        if (int rc = ReadAt(iso.fd, at, entry, sizeof(entry)); rc != 0) {
            return rc;
        }
        const uint32_t extent = which == 0 ? base::LoadLe32(entry + 2) : base::LoadBe32(entry + 2);
        if (entry[0] != 1 || extent != rootExtent) {
            return EINVAL;
        }
    }
    iso.lPathSector = lBlock / k;
    iso.mPathSector = mBlock / k;
    // The adds work from these three: data grows upward from the image's end, files of the
    // medium's end grow downward from endBlock, and reservedBlocks is the room set aside for a
    // moved root.
    iso.nextFreeBlock = blocks;
    iso.endBlock = iso.mediumBlocks;
    iso.reservedBlocks = 0;

    uint8_t sector[kSector];
    for (uint32_t s = 0; uint64_t(s) * kSector < rootLength; ++s) {
        if (int rc = ReadAt(iso.fd, rootAt + uint64_t(s) * kSector, sector, kSector); rc != 0) {
            return rc;
        }
        for (uint32_t pos = 0; pos < kSector;) {
            const uint64_t used = uint64_t(s) * kSector + pos;
            if (used >= rootLength) {
                break;
            }
            const uint32_t len = sector[pos];
            // A zero length marks the rest of the sector as filler, because a record never crosses
            // a sector boundary; the walk goes on with the next sector.
            if (len == 0) {
                break;
            }
            if (len < kRecordMin || pos + len > kSector || used + len > rootLength ||
                kRecordMin + sector[pos + 32] > len) {
                return EINVAL;
            }
            iso.records.emplace_back(sector + pos, sector + pos + len);
            pos += len;
        }
    }
    // "." then "..": their lengths and extents follow the root.
    if (iso.records.size() < 2 || NameLength(iso.records[0]) != 1 || Name(iso.records[0])[0] != 0 ||
        NameLength(iso.records[1]) != 1 || Name(iso.records[1])[0] != 1 ||
        iso.records[0].size() < 34 || iso.records[1].size() < 34) {
        return EINVAL;
    }

    for (size_t i = 2; i < iso.records.size(); ++i) {
        const auto& r = iso.records[i];
        if ((r[25] & 2) == 0) {
            continue;
        }
        const uint32_t extent = base::LoadLe32(r.data() + 2);
        const uint64_t at = uint64_t(extent) * bs;
        const uint64_t room = kSector - at % kSector;
        if (at >= imageBytes || imageBytes - at < 68) {
            return EINVAL;
        }
        uint8_t head[kSector];
        const uint64_t n = std::min<uint64_t>(room, imageBytes - at);
        if (int rc = ReadAt(iso.fd, at, head, n); rc != 0) {
            return rc;
        }
        const uint32_t first = head[0];
        // The "." record has the name byte 0 and ".." the name byte 1. The second follows the
        // first directly, so head[0] tells where it starts.
        if (first < 34 || head[32] != 1 || head[33] != 0 || first + 34 > n) {
            return EINVAL;
        }
        const uint8_t* up = head + first;
        if (up[0] < 34 || up[32] != 1 || up[33] != 1 || first + up[0] > n) {
            return EINVAL;
        }
        iso.extents.push_back(extent);
        iso.parentLinks.push_back(at + first);
    }
    iso.count = uint32_t(iso.extents.size());
    return 0;
}

// Archive files are cut to the room left, the other two kinds fail with ENOMEM; OnClose files are
// taken from the medium's end instead of after the data.
enum class Kind { Archive, Memory, OnClose };

std::vector<uint8_t> MakeRecord(const char* name, uint32_t n, uint32_t extent, uint32_t size) {
    // One pad byte after an even name keeps the record's length even: 8 characters give 33 + 8 + 1
    // = 42, 9 give 33 + 9 = 42. The zero fill leaves the flags at byte 25 clear, which marks a
    // plain file.
    std::vector<uint8_t> r(kRecordMin + n + (n % 2 == 0 ? 1 : 0), 0);
    r[0] = uint8_t(r.size());
    StoreBoth32(r.data() + 2, extent);
    StoreBoth32(r.data() + 10, size);
    const std::tm t = LocalNow();
    r[18] = uint8_t(t.tm_year);
    r[19] = uint8_t(t.tm_mon + 1);
    r[20] = uint8_t(t.tm_mday);
    r[21] = uint8_t(t.tm_hour);
    r[22] = uint8_t(t.tm_min);
    r[23] = uint8_t(t.tm_sec);
    r[24] = uint8_t(GmtOffset(t));
    StoreBoth16(r.data() + 28, 1);
    r[32] = uint8_t(n);
    std::memcpy(r.data() + kRecordMin, name, n);
    return r;
}

// Works on copies and local values up to the point where extent is chosen, so an error return or a
// bad_alloc leaves the image and *size as they were.
int AddFile(winpe_iso* iso, const char* name, uint32_t* size, Kind kind, uint32_t* block) {
    if (iso == nullptr || name == nullptr || size == nullptr) {
        return EINVAL;
    }
    const size_t n = std::strlen(name);
    if (n == 0 || n > kNameMax || std::memchr(name, 1, n) != nullptr ||
        std::memchr(name, '/', n) != nullptr) {
        return EINVAL;
    }
    const auto* nm = reinterpret_cast<const uint8_t*>(name);
    const uint32_t base = BaseLength(nm, uint32_t(n));
    size_t at = 2;
    for (size_t i = 2; i < iso->records.size(); ++i) {
        const auto& r = iso->records[i];
        const uint32_t rn = NameLength(r);
        // Names that differ in the version alone count as duplicates: "A.TXT;2" is refused when
        // "A.TXT;1" exists. The comparison respects case.
        if (BaseLength(Name(r), rn) == base && std::memcmp(Name(r), nm, base) == 0) {
            return EINVAL;
        }
        if (NameLess(Name(r), rn, nm, uint32_t(n))) {
            at = i + 1;
        }
    }
    const uint32_t k = iso->blocksPerSector;
    const uint32_t bs = iso->blockSize;
    // Data starts on a sector boundary: with 4 blocks a sector, a next free block of 1001 becomes
    // 1004.
    const uint64_t start = CeilDiv(iso->nextFreeBlock, k) * k;
    // Free blocks between the data (from the sector the file would start
    // at) and the files of the medium's end, less the moved root's room.
    auto freeBlocks = [&](uint32_t reserved) -> uint64_t {
        const uint64_t taken = start + reserved;
        return iso->endBlock > taken ? iso->endBlock - taken : 0;
    };
    uint32_t want = *size;
    // Rounded up to whole sectors, so that endBlock stays on a sector boundary as it moves down.
    const uint64_t closeBlocks = CeilDiv(want, kSector) * k;
    auto fits = [&](uint32_t reserved) -> bool {
        if (kind == Kind::OnClose) {
            return closeBlocks <= freeBlocks(reserved);
        }
        return want <= freeBlocks(reserved) * bs;
    };
    auto place = [&](uint32_t reserved) -> int {
        if (fits(reserved)) {
            return 0;
        }
        if (kind != Kind::Archive) {
            return ENOMEM;
        }
        want = uint32_t(freeBlocks(reserved) * bs);
        return 0;
    };
    // First try with the room the root holds now; when the new record makes the root grow, the
    // check is repeated below with the larger reserve and may cut an archive file further.
    if (int rc = place(iso->reservedBlocks); rc != 0) {
        return rc;
    }

    auto records = iso->records;
    // Extent and size are filled in later, as both can still change; the record's length, which
    // decides the layout, is final.
    records.insert(records.begin() + ptrdiff_t(at), MakeRecord(name, uint32_t(n), 0, 0));
    const uint32_t sectors = LayoutSectors(records);
    uint32_t reserved = iso->reservedBlocks;
    // Growing in place would overwrite whatever follows the root in the image, so a root that
    // needs more sectors is delivered behind the placed data instead.
    const bool moves = sectors > iso->rootSectors;
    if (moves) {
        if (uint64_t(sectors) * k > iso->mediumBlocks) {
            return ENOMEM;
        }
        reserved = sectors * k;
        if (int rc = place(reserved); rc != 0) {
            return rc;
        }
    }

    uint32_t extent;
    if (kind == Kind::OnClose) {
        extent = uint32_t(iso->endBlock - closeBlocks);
        iso->endBlock = extent;
    } else {
        extent = uint32_t(start);
        iso->nextFreeBlock = uint32_t(start + CeilDiv(want, bs));
    }
    auto& rec = records[at];
    StoreBoth32(rec.data() + 2, extent);
    StoreBoth32(rec.data() + 10, want);
    if (moves) {
        iso->rootSectors = sectors;
        iso->reservedBlocks = reserved;
        // "." and ".." of the root both describe the root itself. Their extents wait until
        // winpe_read, since the place of a moved root changes with later files.
        for (int i = 0; i < 2; ++i) {
            StoreBoth32(records[size_t(i)].data() + 10, sectors * kSector);
        }
    }
    iso->records = std::move(records);
    iso->cursor = at;
    *size = want;
    if (block != nullptr) {
        *block = extent;
    }
    return 0;
}

}  // namespace

int winpe_open(const char* path, winpe_iso** image, uint32_t mediumSectors) {
    if (image == nullptr) {
        return EINVAL;
    }
    *image = nullptr;
    if (path == nullptr) {
        return EINVAL;
    }
    std::unique_ptr<winpe_iso> iso(new (std::nothrow) winpe_iso());
    if (iso == nullptr) {
        return ENOMEM;
    }
    errno = 0;
    iso->fd = utf8_open(path, O_RDONLY | O_CLOEXEC);
    if (iso->fd < 0) {
        return ErrnoOr(5);
    }
    int rc;
    try {
        rc = Load(*iso, mediumSectors);
    } catch (const std::bad_alloc&) {
        rc = ENOMEM;
    }
    if (rc != 0) {
        // The unique_ptr would free the object but leave its descriptor open, so winpe_close takes
        // over.
        winpe_close(iso.release());
        return rc;
    }
    *image = iso.release();
    return 0;
}

void winpe_close(winpe_iso* image) {
    if (image == nullptr) {
        return;
    }
    if (image->fd >= 0) {
        utf8_close(image->fd);
    }
    delete image;
}

uint32_t winpe_get_free_ls_count(const winpe_iso* image) {
    if (image == nullptr) {
        return 0;
    }
    const uint64_t taken = uint64_t(image->nextFreeBlock) + image->reservedBlocks;
    if (image->endBlock <= taken) {
        return 0;
    }
    return uint32_t((image->endBlock - taken) * image->blockSize / kSector);
}

int winpe_add_archive_file(winpe_iso* image, const char* name, uint32_t* size, uint32_t* block) {
    try {
        return AddFile(image, name, size, Kind::Archive, block);
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
}

int winpe_add_memory_file(winpe_iso* image, const char* name, uint32_t size, uint32_t* block) {
    try {
        return AddFile(image, name, &size, Kind::Memory, block);
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
}

int winpe_add_onclose_file(winpe_iso* image, const char* name, uint32_t size, uint32_t* block) {
    try {
        return AddFile(image, name, &size, Kind::OnClose, block);
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
}

uint32_t winpe_root_sector(const winpe_iso* image) {
    if (image == nullptr) {
        return 0;
    }
    if (image->reservedBlocks == 0) {
        return image->rootSector;
    }
    // Derived anew at each call: a moved root starts at the first whole sector after the data
    // placed so far.
    return uint32_t(CeilDiv(image->nextFreeBlock, image->blocksPerSector));
}

int winpe_read(winpe_iso* image, void* buffer, uint32_t first, uint32_t count) {
    if (image == nullptr || buffer == nullptr) {
        return EINVAL;
    }
    if (count == 0) {
        return 0;
    }
    auto* out = static_cast<uint8_t*>(buffer);
    const uint64_t end = uint64_t(first) + count;
    const uint64_t from = uint64_t(first) * kSector;
    const uint64_t to = end * kSector;
    const bool moved = image->reservedBlocks != 0;
    const uint32_t rootSector = winpe_root_sector(image);
    const uint32_t rootBlock = rootSector * image->blocksPerSector;
    const uint32_t rootBytes = image->rootSectors * kSector;
    // Byte at image offset `at` in the buffer, or null outside the range.
    auto in = [&](uint64_t at, uint64_t n) -> uint8_t* {
        return at >= from && at + n <= to ? out + (at - from) : nullptr;
    };

    if (first < image->imageSectors) {
        const uint64_t n = std::min<uint64_t>(end, image->imageSectors) - first;
        if (int rc = ReadAt(image->fd, from, out, n * kSector); rc != 0) {
            return rc;
        }
        const uint64_t imageEnd = (first + n) * kSector;
        if (uint8_t* pvd = in(uint64_t(kPvdSector) * kSector, kSector);
            pvd != nullptr && kPvdSector < first + n) {
            // The modification time is 16 digits and an offset byte; it is the time of this call,
            // so two reads of this sector can differ.
            const std::tm t = LocalNow();
            char stamp[64];
            std::snprintf(stamp, sizeof(stamp), "%04d%02d%02d%02d%02d%02d00",
                          (t.tm_year + 1900) % 10000, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min,
                          t.tm_sec);
            std::memcpy(pvd + 830, stamp, 16);
            pvd[846] = uint8_t(GmtOffset(t));
            // The root's record inside the descriptor must name the place and length the root is
            // delivered with, or readers would open the old root.
            StoreBoth32(pvd + 156 + 2, rootBlock);
            StoreBoth32(pvd + 156 + 10, rootBytes);
        }
        // The extent follows two leading bytes of the entry. An entry starts on a block boundary,
        // so these four bytes lie in one sector and are either wholly in the range or not at all.
        if (uint8_t* p = in(image->lPathAt + 2, 4);
            p != nullptr && image->lPathAt + 6 <= imageEnd) {
            base::StoreLe32(p, rootBlock);
        }
        if (uint8_t* p = in(image->mPathAt + 2, 4);
            p != nullptr && image->mPathAt + 6 <= imageEnd) {
            base::StoreBe32(p, rootBlock);
        }
        for (size_t i = 0; i < image->parentLinks.size(); ++i) {
            const uint64_t link = image->parentLinks[i];
            if (moved && link / kSector == image->rootSector) {
                continue;
            }
            if (uint8_t* p = in(link, 18); p != nullptr && link + 18 <= imageEnd) {
                StoreBoth32(p + 2, rootBlock);
                StoreBoth32(p + 10, rootBytes);
            }
        }
    }

    // The root, rebuilt from its records.
    const uint64_t rootAt = uint64_t(rootSector) * kSector;
    // Cleared first, so that the gaps left at sector ends read as filler and no old record shows
    // through.
    for (uint32_t s = 0; s < image->rootSectors; ++s) {
        if (uint8_t* p = in(rootAt + uint64_t(s) * kSector, kSector)) {
            std::memset(p, 0, kSector);
        }
    }
    uint32_t s = 0;
    uint32_t pos = 0;
    for (size_t i = 0; i < image->records.size(); ++i) {
        const auto& r = image->records[i];
        if (pos + r.size() > kSector) {
            ++s;
            pos = 0;
        }
        if (uint8_t* p = in(rootAt + uint64_t(s) * kSector + pos, r.size())) {
            std::memcpy(p, r.data(), r.size());
            if (moved && i < 2) {
                StoreBoth32(p + 2, rootBlock);
            }
        }
        pos += uint32_t(r.size());
    }
    return 0;
}
