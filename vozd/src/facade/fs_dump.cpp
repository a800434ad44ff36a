/*
 * Saves the clusters a file system uses into a compact dump and writes them back to a volume of
 * matching size. GetVolumeMetaBitmap asks the file-system drivers, one type at a time, for a
 * bitmap of clusters worth keeping, and lets them work on a CRWBlockMemFsDump, which holds their
 * writes in memory so the source stays unchanged. DoFsDump then writes a text header, the bitmap,
 * the marked clusters back to back and, where the bitmap stops short of the volume's end, a short
 * tail. No offsets are stored: DoFsRestore recomputes positions from the bitmap, so both sides
 * must agree on DataStart, the run order and the tail rule. DoFsRestore finishes its checks of
 * header, bitmap and dump length before its first write to the target.
 */
#include "vozd/src/facade/fs_dump.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "vozd/src/facade/fs_dispatch.h"
#include "vozd/src/fs_helpers.h"

namespace VOZD {

// One sector kept in memory. The nodes form a red-black tree ordered by sector number, and the
// casts between rb_node and Node rely on the link staying at offset zero.
struct CRWBlockMemFsDump::Node {
    rb_node link;  // first, so that a tree node is its record
    uint64_t sector;
    uint8_t data[kSector];
};

namespace {

constexpr uint32_t kSector = CRWBlockMemFsDump::kSector;
// The tail is the last two sectors of the volume, counted in kSector units whatever the device's
// own sector size.
constexpr uint64_t kTail = 2 * kSector;

// The bit count and the cluster power are printed in hexadecimal. A 1 GiB volume with 512-byte
// sectors and 4 KiB clusters gives V: 200000 and C: 40000 x c, since 2^30 / 512 = 0x200000, 2^30 /
// 4096 = 0x40000 and 4096 = 2^12.
const char* const kHeaderFormat = "V: %llx, %u.%02u Gb, C: %x x %x, %s: %s";
// Stops after the cluster power, so the volume name in the header is never compared on restore. It
// must stay a prefix of kHeaderFormat, or new dumps could not be read back.
const char* const kHeaderParse = "V: %llx, %u.%02u Gb, C: %x x %x";
const char* const kOldHeaderParse = "clusters %x, cluster %x";
// Longest volume name put into a header; the numbers before it always fit.
constexpr size_t kHeaderNameMax = 32;

// A number as hexadecimal text, for the messages that print "0x%s".
struct Hex {
    // Sixteen digits and a terminator fit in the 20 bytes. A temporary Hex lives until the end of
    // the full expression, so its text can be passed straight to a PutMessage call but must not be
    // kept longer.
    explicit Hex(uint64_t v) { std::snprintf(text, sizeof text, "%" PRIx64, v); }
    char text[20];
};

// Works for any non-zero unit, not just powers of two. Zero stays zero and an exact multiple is
// unchanged: with unit 512, 512 gives 512 and 513 gives 1024.
uint64_t RoundUp(uint64_t v, uint64_t unit) {
    return (v + unit - 1) / unit * unit;
}

// log2 of a power of two from 1 to 32768, else 9.
uint32_t SectorShift(uint32_t sectorSize) {
    // A power of two has a single bit set, so v & (v - 1) is zero for it. Zero passes that test as
    // well and is therefore refused separately; otherwise the loop below would never find its
    // shift.
    if (sectorSize == 0 || (sectorSize & (sectorSize - 1)) != 0 || sectorSize > 32768) {
        return 9;
    }
    uint32_t shift = 0;
    while ((1u << shift) != sectorSize) {
        ++shift;
    }
    return shift;
}

// Next run of set bits at or after `from`, cut at `maxLength` bits.
bool NextRun(const uint8_t* bitmap, uint64_t bits, uint64_t from, uint64_t maxLength,
             uint64_t* start, uint64_t* length) {
    uint64_t i = from;
    while (i < bits) {
        // On a byte boundary a zero byte is skipped whole, which keeps sparse bitmaps quick. The
        // step of 8 can carry i past the end when the last byte is partly used, hence the >= test
        // after the loop.
        if ((i & 7) == 0 && bitmap[i >> 3] == 0) {
            i += 8;
            continue;
        }
        if (((bitmap[i >> 3] >> (i & 7)) & 1) != 0) {
            break;
        }
        ++i;
    }
    if (i >= bits) {
        return false;
    }
    uint64_t j = i;
    // Comparing bits - i with maxLength, instead of adding first, keeps i + maxLength from
    // overflowing. With bits 2 to 5 set in an 8-bit map and maxLength 3, the first call gives
    // start 2, length 3, and the next call from 5 gives start 5, length 1.
    const uint64_t limit = bits - i < maxLength ? bits : i + maxLength;
    while (j < limit) {
        // A full byte is taken in one step only if all 8 bits lie below the limit, so a run never
        // grows past maxLength or the end of the bitmap.
        if ((j & 7) == 0 && limit - j >= 8 && bitmap[j >> 3] == 0xFF) {
            j += 8;
            continue;
        }
        if (((bitmap[j >> 3] >> (j & 7)) & 1) == 0) {
            break;
        }
        ++j;
    }
    *start = i;
    *length = j - i;
    return true;
}

// How many clusters fit into one work buffer. The result is at least 1, because a limit of 0 would
// make NextRun return empty runs and the copy loops would never advance.
uint64_t RunLimit(uint32_t power) {
    const uint64_t clusters = uint64_t{kFsDumpChunk} >> power;
    return clusters != 0 ? clusters : 1;
}

// The file offset where the run data begins for a bitmap of that many bytes.
uint64_t DataStart(uint64_t bitmapBytes) {
    // A small bitmap lives wholly in the header block, so the data follows at once. Otherwise the
    // remainder takes whole header-sized blocks. DoFsDump pads its bitmap pieces one by one, which
    // adds up to the same offset as long as kFsDumpChunk is a multiple of kFsDumpHeaderBlock.
    if (bitmapBytes <= kFsDumpBitmapInHeader) {
        return kFsDumpHeaderBlock;
    }
    return kFsDumpHeaderBlock + RoundUp(bitmapBytes - kFsDumpBitmapInHeader, kFsDumpHeaderBlock);
}

// The name a recognised type is announced with.
const char* MetaTypeName(uint64_t bit) {
    switch (bit) {
        case 0x2:
            return "NTFS";
        case 0x8:
            return "FAT32";
        case 0x10:
            return "exFAT";
        case 0x20:
            return "HFS";
        case 0x40:
            return "ExtFs";
        case 0x1000:
            return "REFS3";
        case 0x4000:
            return "REFS";
        case 0x10000:
            return "APFS";
        default: {
            const char* name = GetFormatTypeName(bit);
            return name != nullptr ? name : "?";
        }
    }
}

// The first 20 MiB and the last 1 MiB in clusters of at most 1 MiB.
Result FixedPicture(api::IBaseMemoryManager* mm, uint64_t size, api::IMessage* sink,
                    uint8_t** bitmap, uint64_t* bits, uint32_t* clusterPower) {
    sink->PutMessage(api::kMsgInfo, "Dump first 20M and last 1M.");
    uint32_t power = 0;
    // First raises the cluster size until the cluster count fits in 32 bits, the width the dump
    // header has for it. With clusters capped at 1 MiB this fails from 4 PiB upwards.
    while (power < 20 && (size >> power) > 0xFFFFFFFFu) {
        ++power;
    }
    if ((size >> power) > 0xFFFFFFFFu) {
        return api::kErrFormatLimit;
    }
    // Then doubles the cluster for as long as the volume stays an exact multiple of it, which
    // shrinks the bitmap without losing the end. A volume of 64 MiB + 4 KiB stops at power 12 and
    // has 16385 clusters.
    while (power < 20 && (size & ((uint64_t{2} << power) - 1)) == 0) {
        ++power;
    }
    const uint64_t count = size >> power;
    // An empty volume ends here; a device smaller than one cluster would too.
    if (count == 0) {
        return api::kErrInvalid;
    }
    auto* map = static_cast<uint8_t*>(mm->Malloc(size_t((count + 7) / 8), api::kMallocZero));
    if (map == nullptr) {
        return api::kErrNoMemory;
    }
    // 20 MiB and 1 MiB expressed in clusters: at power 12 that is 20 << 8 = 5120 and 1 << 8 = 256.
    // The power never exceeds 20, so the shift count cannot go negative.
    const uint64_t head = uint64_t{20} << (20 - power);
    const uint64_t tail = uint64_t{1} << (20 - power);
    // Both ranges are clamped to the volume. They may overlap on a small one, which is harmless
    // because setting a bit twice changes nothing.
    SetBits(map, 0, head < count ? head : count);
    SetBits(map, tail < count ? count - tail : 0, tail < count ? tail : count);
    *bitmap = map;
    *bits = count;
    *clusterPower = power;
    return api::kOk;
}

// A driver's picture must lie inside the volume in runs the work buffer
// holds, and its last byte must carry no bits past the end.
bool PictureFits(const uint8_t* bitmap, uint64_t bits, uint32_t power, uint64_t size) {
    // The power is tested before it is used as a shift count. Bounding bits by size >> power also
    // means that bits << power can later be computed without overflow and never exceeds the volume
    // size.
    if (bitmap == nullptr || bits == 0 || power > kFsDumpMaxClusterPower ||
        bits > (size >> power)) {
        return false;
    }
    // With 13 bits, byte 1 holds bits 8 to 12, so its value shifted right by 5 must be zero. A
    // multiple of 8 has no spare bits, and reading the byte at bits >> 3 would then run past the
    // bitmap.
    return (bits & 7) == 0 || (bitmap[bits >> 3] >> (bits & 7)) == 0;
}

// The work buffer, returned to the manager on every path.
class WorkBuffer {
public:
    // Allocates the buffer. A failed allocation shows up as a null get(), which callers must test
    // before use.
    WorkBuffer(api::IBaseMemoryManager* mm, size_t size)
        : m_pMemMgr(mm), m_pData(static_cast<uint8_t*>(mm->Malloc(size, 0))) {}
    // Takes over memory that was already allocated from the same manager, such as the bitmap
    // returned by GetVolumeMetaBitmap. The caller must not free it again.
    WorkBuffer(api::IBaseMemoryManager* mm, uint8_t* data) : m_pMemMgr(mm), m_pData(data) {}
    ~WorkBuffer() { m_pMemMgr->Free(m_pData); }
    // Copying is forbidden because two objects would free the same memory.
    WorkBuffer(const WorkBuffer&) = delete;
    WorkBuffer& operator=(const WorkBuffer&) = delete;
    uint8_t* get() const { return m_pData; }

private:
    api::IBaseMemoryManager* m_pMemMgr;
    uint8_t* m_pData;
};

}  // namespace

// ---- the in-memory overlay device ----

CRWBlockMemFsDump::Node* CRWBlockMemFsDump::Find(uint64_t sector) const {
    rb_node* n = m_pRoot;
    while (n != nullptr) {
        Node* node = reinterpret_cast<Node*>(n);
        if (sector < node->sector) {
            n = n->rb_left;
        } else if (sector > node->sector) {
            n = n->rb_right;
        } else {
            return node;
        }
    }
    return nullptr;
}

// Adds a node for a sector that must not be in the tree yet: an equal key would go to the right
// and create a duplicate, so WriteBytes calls Find first. With partial false the caller has to
// fill the whole sector itself.
Result CRWBlockMemFsDump::Make(uint64_t sector, bool partial, Node** out) {
    // Keeps the address of the child pointer rather than its value, so the new node can be hooked
    // in without a special case for an empty tree.
    rb_node** slot = &m_pRoot;
    rb_node* parent = nullptr;
    while (*slot != nullptr) {
        parent = *slot;
        const uint64_t key = reinterpret_cast<Node*>(parent)->sector;
        slot = sector < key ? &parent->rb_left : &parent->rb_right;
    }
    auto* node = static_cast<Node*>(m_pMemMgr->Malloc(sizeof(Node), api::kMallocZero));
    if (node == nullptr) {
        return api::kErrNoMemory;
    }
    // The sector's present content, so that a partial write keeps the rest.
    if (partial) {
        const uint64_t size = GetNumberOfBytes();
        const uint64_t at = sector * kSector;
        // The last sector may be cut by the end of the device. Only the existing bytes are read,
        // and the rest stays zero from the allocation.
        const uint64_t have = size - at < kSector ? size - at : kSector;
        const Result r = m_pInner->ReadBytes(at, node->data, size_t(have), 0);
        // The node is linked only after its content has been read, so a failed read leaves the
        // tree and the count as they were.
        if (r != api::kOk) {
            m_pMemMgr->Free(node);
            return r;
        }
    }
    node->sector = sector;
    node->link.link(parent, slot);
    // Restores the red-black balance and may change the root, which is why it takes the root's
    // address.
    node->link.insert_color(&m_pRoot);
    ++m_count;
    *out = node;
    return api::kOk;
}

// Forgets all kept writes, after which reads show the device's own content again. Each node is
// unlinked before it is freed, because remove still follows its pointers, and taking the root each
// time needs no traversal order.
void CRWBlockMemFsDump::Empty() {
    while (m_pRoot != nullptr) {
        rb_node* n = m_pRoot;
        n->remove(&m_pRoot);
        m_pMemMgr->Free(reinterpret_cast<Node*>(n));
    }
    m_count = 0;
}

// Returns the device's content with the kept sectors laid over it. When sector 2 is kept, a read
// of sectors 0 to 4 becomes a device read of 0 and 1, a copy of 2 and a device read of 3 and 4.
Result CRWBlockMemFsDump::ReadBytes(const uint64_t& offset, void* buffer, size_t length,
                                    uint32_t flags) {
    if (length == 0) {
        return api::kOk;
    }
    if (m_pInner == nullptr) {
        return api::kErrInvalid;
    }
    // With nothing kept, the request goes to the device unchanged and the checks below are left to
    // it.
    if (m_pRoot == nullptr) {
        return m_pInner->ReadBytes(offset, buffer, length, flags);
    }
    // Verify and prefetch requests deliver no data, so they may come without a buffer. Kept
    // sectors then need no work at all, while the stretches between them are still passed on with
    // the same flags.
    const bool noData = (flags & (api::kRwVerify | api::kRwPrefetch)) != 0;
    if (buffer == nullptr && !noData) {
        return api::kErrInvalid;
    }
    // Keeps offset + length from wrapping round, which would make the loop end at once and report
    // success.
    if (length > UINT64_MAX - offset) {
        return api::kErrRead;
    }
    auto* out = static_cast<uint8_t*>(buffer);
    const uint64_t end = offset + length;
    // Stretches without kept sectors go to the device in one read.
    uint64_t pending = offset;
    auto readPending = [&](uint64_t upTo) -> Result {
        if (upTo == pending) {
            return api::kOk;
        }
        void* at = out != nullptr ? out + (pending - offset) : nullptr;
        return m_pInner->ReadBytes(pending, at, size_t(upTo - pending), flags);
    };
    uint64_t pos = offset;
    while (pos < end) {
        const uint64_t sector = pos / kSector;
        const uint64_t sectorEnd = (sector + 1) * kSector;
        const uint64_t pieceEnd = sectorEnd < end ? sectorEnd : end;
        const Node* node = Find(sector);
        if (node != nullptr) {
            const Result r = readPending(pos);
            if (r != api::kOk) {
                return r;
            }
            if (!noData && out != nullptr) {
                std::memcpy(out + (pos - offset), node->data + (pos - sector * kSector),
                            size_t(pieceEnd - pos));
            }
            // Everything before this point is now served, either from the device or from memory,
            // so the next device read starts after the kept sector.
            pending = pieceEnd;
        }
        pos = pieceEnd;
    }
    return readPending(end);
}

// Stores the data in tree nodes and never writes to the device. If a node cannot be made halfway
// through, the sectors handled before it keep their new content.
Result CRWBlockMemFsDump::WriteBytes(const uint64_t& offset, const void* buffer, size_t length,
                                     uint32_t flags) {
    if (length == 0) {
        return api::kOk;
    }
    if (m_pInner == nullptr) {
        return api::kErrInvalid;
    }
    // A zero-fill request needs no source buffer; the sectors are cleared in memory instead.
    const bool zero = (flags & api::kRwZero) != 0;
    if (buffer == nullptr && !zero) {
        return api::kErrInvalid;
    }
    const uint64_t size = GetNumberOfBytes();
    // Testing the length against size - offset, after offset is known to be within size, avoids an
    // overflow in offset + length.
    if (offset > size || length > size - offset) {
        return api::kErrWrite;
    }
    const auto* in = static_cast<const uint8_t*>(buffer);
    const uint64_t end = offset + length;
    uint64_t pos = offset;
    while (pos < end) {
        const uint64_t sector = pos / kSector;
        const uint64_t sectorEnd = (sector + 1) * kSector;
        const uint64_t pieceEnd = sectorEnd < end ? sectorEnd : end;
        Node* node = Find(sector);
        if (node == nullptr) {
            // Only a sector that is overwritten from start to end can skip reading its old
            // content. A write of kSector bytes that starts in the middle of a sector touches two
            // sectors, and both are read first.
            const bool whole = pos == sector * kSector && pieceEnd == sectorEnd;
            const Result r = Make(sector, !whole, &node);
            if (r != api::kOk) {
                return r;
            }
        }
        uint8_t* to = node->data + (pos - sector * kSector);
        if (zero) {
            std::memset(to, 0, size_t(pieceEnd - pos));
        } else {
            std::memcpy(to, in + (pos - offset), size_t(pieceEnd - pos));
        }
        pos = pieceEnd;
    }
    return api::kOk;
}

// ---- the metadata picture ----

Result GetVolumeMetaBitmap(uint64_t mask, api::IBaseMemoryManager* mm, api::IDeviceRWBlock* device,
                           api::IMessage* sink, uint8_t** bitmap, uint64_t* bits,
                           uint32_t* clusterPower, uint64_t* count, uint64_t* typeFound,
                           uint32_t flags) {
    // Cleared before the other checks, so a caller sees a null bitmap after any failure. On
    // success the caller owns the bitmap and must free it through mm.
    if (bitmap != nullptr) {
        *bitmap = nullptr;
    }
    if (mm == nullptr || device == nullptr || bitmap == nullptr || bits == nullptr ||
        clusterPower == nullptr || count == nullptr) {
        return api::kErrInvalid;
    }
    // Stands in for a missing sink, so the code below can report without testing for null.
    CEmptyMessage empty;
    if (sink == nullptr) {
        sink = &empty;
    }
    // The fixed picture consults no driver and ignores the mask, hence the zero type and count.
    if ((flags & kMetaFixedPicture) != 0) {
        const Result r =
            FixedPicture(mm, device->GetNumberOfBytes(), sink, bitmap, bits, clusterPower);
        if (r == api::kOk) {
            *count = 0;
            if (typeFound != nullptr) {
                *typeFound = 0;
            }
        }
        return r;
    }

    CRWBlockMemFsDump overlay(device, mm);
    const uint64_t size = device->GetNumberOfBytes();
    bool tried = false;
    // Types are tried from the lowest bit up, and the first driver that succeeds decides, so the
    // bit order matters if several would accept the volume.
    for (uint32_t i = 0; i < 64; ++i) {
        const uint64_t bit = uint64_t{1} << i;
        if ((mask & bit) == 0) {
            continue;
        }
        const FsDispatchRow::MetaBitmapFn entry = GetFsDispatchRow(bit).metaBitmap;
        if (entry == nullptr) {
            continue;
        }
        tried = true;
        // Each driver must see the volume as it is on the device, not with changes a previous
        // attempt left in memory.
        overlay.Empty();
        uint8_t* map = nullptr;
        uint64_t mapBits = 0;
        uint32_t power = 0;
        uint64_t driverCount = 0;
        if (entry(bit, mm, &overlay, sink, flags, &map, &mapBits, &power, &driverCount) !=
            api::kOk) {
            continue;
        }
        // Read before the overlay is emptied, as Empty resets the count. It is needed only for the
        // message below.
        const uint64_t kept = overlay.GetSectorCount();
        overlay.Empty();
        if (!PictureFits(map, mapBits, power, size)) {
            // A recognised volume with a picture that cannot be dumped.
            mm->Free(map);
            return api::kErrInconsistent;
        }
        if (typeFound != nullptr) {
            *typeFound = bit;
        }
        if (kept != 0) {
            sink->PutMessage(api::kMsgInfo, "0x%llx bytes written in memory.",
                             static_cast<unsigned long long>(kept * kSector));
        }
        sink->PutMessage(api::kMsgInfo, "Recognized as %s.", MetaTypeName(bit));
        *bitmap = map;
        *bits = mapBits;
        *clusterPower = power;
        *count = driverCount;
        return api::kOk;
    }
    sink->PutMessage(api::kMsgInfo, "fsdump: failed to recognize filesystem from %x",
                     uint32_t(mask));
    sink->PutMessage(api::kMsgInfo, "%s", GetVOZDVersion());
    // No type of the mask has an entry at all: nothing could be asked.
    return tried ? api::kErrNotRecognised : api::kErrNotSupported;
}

// ---- dump ----

Result DoFsDump(api::IBaseMemoryManager* mm, api::IDeviceRWBlock* source, api::IDeviceRWBlock* dump,
                api::IMessage* sink, const char* volumeName, FsDumpFormatFn format) {
    if (mm == nullptr || source == nullptr || dump == nullptr) {
        return api::kErrInvalid;
    }
    CEmptyMessage empty;
    if (sink == nullptr) {
        sink = &empty;
    }
    const char* name = volumeName != nullptr ? volumeName : "";
    WorkBuffer buffer(mm, kFsDumpChunk);
    if (buffer.get() == nullptr) {
        return api::kErrNoMemory;
    }
    uint8_t* map = nullptr;
    uint64_t bits = 0;
    uint32_t power = 0;
    uint64_t count = 0;
    // Asks for every known type; the type found is not needed, since the dump does not record it.
    Result r = GetVolumeMetaBitmap(~uint64_t{0}, mm, source, sink, &map, &bits, &power, &count,
                                   nullptr, 0);
    if (r != api::kOk) {
        return r;
    }
    // Takes ownership of the bitmap, so each return from here on frees it.
    WorkBuffer bitmap(mm, map);
    // The header carries the bit count in 32 bits.
    if (bits > 0xFFFFFFFFu) {
        return api::kErrFormatLimit;
    }
    uint8_t* buf = buffer.get();
    const uint64_t size = source->GetNumberOfBytes();
    // Counted in the source's own sector size. DoFsRestore computes the same number for its
    // target, so a target of equal byte size but another sector size is refused.
    const uint64_t sectors = size >> SectorShift(source->GetSectorSize());
    const uint64_t covered = bits << power;
    const uint64_t bitmapBytes = (bits + 7) / 8;
    // The progress total in clusters, the same unit that StepIt gets for each run.
    const uint64_t setBits = GetNumberOfSetBits(map, 0, bits);
    uint32_t hundredths = 0;
    uint32_t gb = uint32_t(FormatSizeGb(covered, &hundredths));
    sink->NewProgress(0, setBits, "Dumping \"%s\" (%u.%02u Gb) to \"stdout\" ...", name, gb,
                      hundredths);

    // Header block: the text, cut to its 64 bytes with a terminator, and
    // the first part of the bitmap.
    std::memset(buf, 0, kFsDumpHeaderBlock);
    char shortName[kHeaderNameMax + 1] = {};
    std::memcpy(shortName, name, strnlen(name, kHeaderNameMax));
    char text[256] = {};
    // The progress line shows the size covered by the bitmap, while the header records that of the
    // whole volume, so the numbers are computed again.
    gb = uint32_t(FormatSizeGb(size, &hundredths));
    if (format != nullptr) {
        format(text, kHeaderFormat, static_cast<unsigned long long>(sectors), gb, hundredths,
               uint32_t(bits), power, "o", shortName);
    } else {
        std::snprintf(text, sizeof text, kHeaderFormat, static_cast<unsigned long long>(sectors),
                      gb, hundredths, uint32_t(bits), power, "o", shortName);
    }
    text[sizeof text - 1] = 0;
    // At most 63 characters are copied into the zeroed block, which supplies the terminator and
    // the zero padding that ParseHeader insists on.
    std::memcpy(buf, text, strnlen(text, kFsDumpHeaderText - 1));
    const uint64_t inHeader =
        bitmapBytes < kFsDumpBitmapInHeader ? bitmapBytes : kFsDumpBitmapInHeader;
    std::memcpy(buf + kFsDumpHeaderText, map, size_t(inHeader));
    if (dump->WriteBytes(0, buf, kFsDumpHeaderBlock, 0) != api::kOk) {
        sink->PutMessage(api::kMsgInfo, "Failed to write file at offset 0.");
        return api::kErrWrite;
    }
    // The rest of the bitmap, zero-padded up to the data.
    uint64_t at = kFsDumpHeaderBlock;
    // Does nothing when the whole bitmap fitted into the header block. Each piece is padded to
    // full header-sized blocks, so the end of the last one is where DataStart puts the data.
    for (uint64_t done = inHeader; done < bitmapBytes;) {
        const uint64_t piece =
            bitmapBytes - done < kFsDumpChunk ? bitmapBytes - done : uint64_t{kFsDumpChunk};
        const uint64_t padded = RoundUp(piece, kFsDumpHeaderBlock);
        std::memset(buf, 0, size_t(padded));
        std::memcpy(buf, map + done, size_t(piece));
        if (dump->WriteBytes(at, buf, size_t(padded), 0) != api::kOk) {
            sink->PutMessage(api::kMsgInfo, "Failed to write file at offset 0x%s.", Hex(at).text);
            return api::kErrWrite;
        }
        done += piece;
        at += padded;
    }

    const uint64_t limit = RunLimit(power);
    uint64_t start = 0;
    uint64_t length = 0;
    // Copies each run of marked clusters straight after the previous one. With power 12 and bits 2
    // to 4 set, offset is 0x2000 and bytes is 0x3000; the gap before it takes no room in the dump.
    for (uint64_t from = 0; NextRun(map, bits, from, limit, &start, &length);
         from = start + length) {
        sink->StepIt(length);
        if (sink->IsBreak(false)) {
            return api::kErrCancelled;
        }
        const uint64_t offset = start << power;
        const uint64_t bytes = length << power;
        if (source->ReadBytes(offset, buf, size_t(bytes), 0) != api::kOk) {
            sink->PutMessage(api::kMsgInfo, "failed to read volume [0x%llx 0x%llx).",
                             static_cast<unsigned long long>(offset),
                             static_cast<unsigned long long>(offset + bytes));
            return api::kErrRead;
        }
        if (dump->WriteBytes(at, buf, size_t(bytes), 0) != api::kOk) {
            sink->PutMessage(api::kMsgInfo, "failed to write dump file at 0x%s.", Hex(at).text);
            return api::kErrWrite;
        }
        at += bytes;
    }

    bool tail = false;
    // The bitmap ends before the volume does, so the last two sectors are added separately. The
    // size test keeps the subtraction from going below zero.
    if (covered < size && size >= kTail) {
        const uint64_t from = size - kTail;
        if (source->ReadBytes(from, buf, kSector, 0) != api::kOk) {
            sink->PutMessage(api::kMsgInfo, "failed to read volume [0x%llx 0x%llx).",
                             static_cast<unsigned long long>(from),
                             static_cast<unsigned long long>(from + kSector));
            return api::kErrRead;
        }
        const uint64_t second = from + kSector;
        // The first tail sector must be readable, but a failure on the very last one is tolerated
        // and shortens the tail to one sector. DoFsRestore accepts both lengths.
        const uint64_t tailBytes =
            source->ReadBytes(second, buf + kSector, kSector, 0) == api::kOk ? kTail : kSector;
        if (dump->WriteBytes(at, buf, size_t(tailBytes), 0) != api::kOk) {
            sink->PutMessage(api::kMsgInfo, "failed to write dump file at 0x%s.", Hex(at).text);
            return api::kErrWrite;
        }
        at += tailBytes;
        tail = true;
    }
    // Success is reported only once the dump device has accepted the flush.
    if (dump->Flush(0) != api::kOk) {
        return api::kErrWrite;
    }
    sink->PutMessage(api::kMsgInfo, "Dump finished. File size %u KB.%s", uint32_t(at / 1024),
                     tail ? ", (including tail)" : "");
    return api::kOk;
}

// ---- restore ----

namespace {

// What a dump's header says.
struct DumpHeader {
    bool hasVolume;  // current form: the volume size is known
    // In units of the dumped volume's sector size; zero in the older form, where hasVolume is
    // false.
    uint64_t sectors;
    uint32_t gb, hundredths;
    // The number of clusters the bitmap describes, used ones and free ones alike.
    uint64_t bits;
    // log2 of the cluster size in bytes.
    uint32_t power;
};

// The header block must be one of the two text forms, terminated and
// zero-padded inside its 64 bytes.
bool ParseHeader(const uint8_t* block, FsDumpParseFn parse, DumpHeader* header) {
    char text[kFsDumpHeaderText + 1] = {};
    std::memcpy(text, block, kFsDumpHeaderText);
    const size_t length = std::strlen(text);
    // An empty text is refused, and so is one that fills all 64 bytes, because it has no
    // terminator inside its field.
    if (length == 0 || length == kFsDumpHeaderText) {
        return false;
    }
    for (size_t i = length; i < kFsDumpHeaderText; ++i) {
        if (text[i] != 0) {
            return false;
        }
    }
    unsigned int a = 0;
    unsigned int b = 0;
    // The older form is tried first. A current header starts with "V:", fails on the first literal
    // and yields no fields, so the two forms cannot be confused.
    const int old = parse != nullptr ? parse(text, kOldHeaderParse, &a, &b)
                                     : std::sscanf(text, kOldHeaderParse, &a, &b);
    if (old == 2) {
        *header = {false, 0, 0, 0, a, b};
    } else {
        unsigned long long sectors = 0;
        unsigned int gb = 0;
        unsigned int hundredths = 0;
        const int n = parse != nullptr
                          ? parse(text, kHeaderParse, &sectors, &gb, &hundredths, &a, &b)
                          : std::sscanf(text, kHeaderParse, &sectors, &gb, &hundredths, &a, &b);
        if (n != 5) {
            return false;
        }
        *header = {true, sectors, gb, hundredths, a, b};
    }
    // Later code shifts by the power and sizes buffers from the bit count, so both are bounded
    // here, before anyone uses them.
    return header->bits != 0 && header->power <= kFsDumpMaxClusterPower;
}

// True for n equal to 0, which the restore relies on when a bitmap piece has no padding.
bool AllZero(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (p[i] != 0) {
            return false;
        }
    }
    return true;
}

}  // namespace

Result DoFsRestore(api::IBaseMemoryManager* mm, api::IDeviceRWBlock* target,
                   api::IDeviceRWBlock* dump, api::IMessage* sink, const char* volumeName,
                   FsDumpParseFn parse) {
    if (mm == nullptr || target == nullptr || dump == nullptr) {
        return api::kErrInvalid;
    }
    CEmptyMessage empty;
    if (sink == nullptr) {
        sink = &empty;
    }
    const char* name = volumeName != nullptr ? volumeName : "";
    if (target->IsReadOnly()) {
        return api::kErrReadOnly;
    }
    // The checks need only the header block; the work buffer comes after.
    uint8_t block[kFsDumpHeaderBlock];
    const uint64_t dumpSize = dump->GetNumberOfBytes();
    if (dumpSize < kFsDumpHeaderBlock ||
        dump->ReadBytes(0, block, kFsDumpHeaderBlock, 0) != api::kOk) {
        sink->PutMessage(api::kMsgInfo, "Failed to read dump file at offset 0.");
        return api::kErrRead;
    }
    DumpHeader header = {};
    if (!ParseHeader(block, parse, &header)) {
        sink->PutMessage(api::kMsgInfo, "failed to parse dump file header.");
        return api::kErrInvalid;
    }

    // The dump must describe this very volume: a restore onto another size
    // would put the structures where the target's file system never looks.
    const uint64_t size = target->GetNumberOfBytes();
    const uint64_t sectors = size >> SectorShift(target->GetSectorSize());
    if (header.hasVolume && header.sectors != sectors) {
        sink->PutMessage(api::kMsgInfo,
                         "ERROR: fsdump's volume size is 0x%s sectors while \"%s\" size is 0x%s "
                         "sectors.",
                         Hex(header.sectors).text, name, Hex(sectors).text);
        return api::kErrInconsistent;
    }
    // Also protects the older form, which carries no volume size. With 0x40001 clusters at power
    // 12, a 1 GiB target holds only 0x40000 and is refused. Past this test bits << power is at
    // most the target's size.
    if (header.bits > (size >> header.power)) {
        const uint64_t need = (header.bits << header.power) >> SectorShift(target->GetSectorSize());
        sink->PutMessage(api::kMsgInfo,
                         "ERROR: fsdump's volume size is at least 0x%s sectors while \"%s\" size "
                         "is 0x%s sectors.",
                         Hex(need).text, name, Hex(sectors).text);
        return api::kErrInconsistent;
    }
    const uint64_t bits = header.bits;
    const uint32_t power = header.power;
    const uint64_t covered = bits << power;
    const uint64_t bitmapBytes = (bits + 7) / 8;
    const uint64_t dataStart = DataStart(bitmapBytes);
    // The dump must at least reach the start of the run data, so the bitmap reads below stay
    // inside it.
    if (dumpSize < dataStart) {
        sink->PutMessage(api::kMsgInfo, "Failed to read file at offset 0x%s.",
                         Hex(kFsDumpHeaderBlock).text);
        return api::kErrRead;
    }

    // The bitmap, with nothing set past its last bit and zeros up to the data.
    WorkBuffer bitmap(mm, size_t(bitmapBytes));
    uint8_t* map = bitmap.get();
    if (map == nullptr) {
        return api::kErrNoMemory;
    }
    const uint64_t inHeader =
        bitmapBytes < kFsDumpBitmapInHeader ? bitmapBytes : kFsDumpBitmapInHeader;
    std::memcpy(map, block + kFsDumpHeaderText, size_t(inHeader));
    bool clean =
        AllZero(block + kFsDumpHeaderText + inHeader, size_t(kFsDumpBitmapInHeader - inHeader));
    uint64_t at = kFsDumpHeaderBlock;
    for (uint64_t done = inHeader; clean && done < bitmapBytes;) {
        const uint64_t piece =
            bitmapBytes - done < kFsDumpChunk ? bitmapBytes - done : uint64_t{kFsDumpChunk};
        const uint64_t padded = RoundUp(piece, kFsDumpHeaderBlock);
        // The padding is read into the header block's buffer, whose content has already been
        // copied out. It is always shorter than kFsDumpHeaderBlock, so it fits.
        if (dump->ReadBytes(at, map + done, size_t(piece), 0) != api::kOk ||
            (padded > piece &&
             dump->ReadBytes(at + piece, block, size_t(padded - piece), 0) != api::kOk)) {
            sink->PutMessage(api::kMsgInfo, "Failed to read file at offset 0x%s.", Hex(at).text);
            return api::kErrRead;
        }
        clean = AllZero(block, size_t(padded - piece));
        done += piece;
        at += padded;
    }
    // Bits past the last cluster would be ignored by the counting and the run search, so a set one
    // is taken as a sign of a damaged bitmap.
    if (clean && (bits & 7) != 0) {
        clean = (map[bits >> 3] >> (bits & 7)) == 0;
    }
    if (!clean) {
        sink->PutMessage(api::kMsgInfo, "failed to parse dump file header.");
        return api::kErrInvalid;
    }

    // The dump's length must be exactly what its bitmap calls for: a cut
    // dump or one with a changed bitmap is refused before the first write.
    const uint64_t setBits = GetNumberOfSetBits(map, 0, bits);
    // With three clusters marked at power 12, the run data takes 3 << 12 = 12288 bytes after
    // dataStart. The dump may then end there, or kSector or kTail bytes later.
    const uint64_t dataEnd = dataStart + (setBits << power);
    // The older form does not say the volume's size, so whether it holds a
    // tail is only known from its length.
    const uint64_t tailBytes = dumpSize >= dataEnd ? dumpSize - dataEnd : 0;
    const bool tailShape = tailBytes == 0 || tailBytes == kSector || tailBytes == kTail;
    const bool endsFree = covered < size && size >= kTail;
    bool lengthFits = dumpSize >= dataEnd && tailShape;
    // The current form was written for a volume of this size, so a tail must be present exactly
    // when DoFsDump would have added one.
    if (header.hasVolume) {
        lengthFits = lengthFits && (tailBytes != 0) == endsFree;
    }
    // An older dump may carry a tail although its clusters reach the end of this target; the tail
    // is then left unused.
    const bool wantTail = endsFree && tailBytes != 0;
    if (!lengthFits) {
        sink->PutMessage(api::kMsgInfo,
                         "fsdump holds 0x%s bytes while its bitmap calls for 0x%s bytes%s.",
                         Hex(dumpSize).text, Hex(dataEnd).text, endsFree ? " and a tail" : "");
        return api::kErrInconsistent;
    }

    uint32_t hundredths = 0;
    const uint32_t gb = uint32_t(FormatSizeGb(size, &hundredths));
    uint32_t dumpHundredths = header.hundredths;
    uint32_t dumpGb = header.gb;
    // The older header has no size in it, so the size covered by its bitmap is shown instead.
    if (!header.hasVolume) {
        dumpGb = uint32_t(FormatSizeGb(covered, &dumpHundredths));
    }
    sink->NewProgress(0, setBits, "Restoring \"%s\" (%u.%02u Gb) from \"stdin\" (%u.%02u Gb)...",
                      name, gb, hundredths, dumpGb, dumpHundredths);

    WorkBuffer buffer(mm, kFsDumpChunk);
    if (buffer.get() == nullptr) {
        return api::kErrNoMemory;
    }
    uint8_t* buf = buffer.get();
    const uint64_t limit = RunLimit(power);
    at = dataStart;
    uint64_t start = 0;
    uint64_t length = 0;
    // Visits the marked clusters in ascending order, as the dump was written. Since the data lies
    // back to back, the pieces need not be cut at the same places.
    for (uint64_t from = 0; NextRun(map, bits, from, limit, &start, &length);
         from = start + length) {
        sink->StepIt(length);
        // Stopping here leaves the target with the runs written so far and its old content
        // elsewhere.
        if (sink->IsBreak(false)) {
            return api::kErrCancelled;
        }
        const uint64_t offset = start << power;
        const uint64_t bytes = length << power;
        if (dump->ReadBytes(at, buf, size_t(bytes), 0) != api::kOk) {
            sink->PutMessage(api::kMsgInfo, "failed to read dump file at 0x%s.", Hex(at).text);
            return api::kErrRead;
        }
        if (target->WriteBytes(offset, buf, size_t(bytes), 0) != api::kOk) {
            sink->PutMessage(api::kMsgInfo, "failed to write blocks [0x%llx 0x%llx).",
                             static_cast<unsigned long long>(offset),
                             static_cast<unsigned long long>(offset + bytes));
            return api::kErrWrite;
        }
        at += bytes;
    }
    if (wantTail) {
        // The tail always starts two sectors before the end. If only one sector was saved, the
        // very last sector of the target is not touched.
        const uint64_t to = size - kTail;
        if (dump->ReadBytes(at, buf, size_t(tailBytes), 0) != api::kOk) {
            sink->PutMessage(api::kMsgInfo, "failed to read dump file at 0x%s.", Hex(at).text);
            return api::kErrRead;
        }
        if (target->WriteBytes(to, buf, size_t(tailBytes), 0) != api::kOk) {
            sink->PutMessage(api::kMsgInfo, "failed to write blocks [0x%llx 0x%llx).",
                             static_cast<unsigned long long>(to),
                             static_cast<unsigned long long>(to + tailBytes));
            return api::kErrWrite;
        }
        at += tailBytes;
    }
    if (target->Flush(0) != api::kOk) {
        return api::kErrWrite;
    }
    // at started at dataStart, so the amount shown includes the header and the bitmap, not just
    // the data written to the target.
    sink->PutMessage(api::kMsgInfo, "Restored %u KB.%s", uint32_t(at / 1024),
                     wantTail ? ", (including tail)" : "");
    return api::kOk;
}

}  // namespace VOZD
