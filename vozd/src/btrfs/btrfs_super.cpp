/*
 * Mounts a single-device Btrfs volume read-only and turns the logical addresses used in its trees
 * into device offsets. Init reads and checks the superblock; InitChunkTree then builds the sorted
 * chunk map that ChunkOf searches for Lbo2Vbo, ReadData and MarkUsed. InitRootTree comes next,
 * since GetTreeRoot needs it to find the checksum, extent and file system trees, and InitBitmap in
 * turn needs the extent tree. File data pass through ReadData, which maps a window of sectors,
 * reads it with ReadDevice, compares it with the sums from DataChecksums and tries a second copy
 * on a mismatch.
 */
#include "vozd/src/btrfs/btrfs_super.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "vozd/src/btrfs/btrfs_inode.h"
#include "vozd/src/checksum.h"
#include "vozd/src/fs_helpers.h"

namespace VOZD::Btrfs {

namespace {

constexpr const char kSource[] = "voz/vozd/src/btrfs/btrfs_super";

// Incompatible features this driver reads: mixed back-references, default
// subvolume, mixed groups, LZO, zstd, big metadata, extended inode refs,
// RAID1C3/4 (mirrors), skinny metadata, no-holes.
constexpr uint64_t kIncompatKnown =
    0x1 | 0x2 | 0x4 | 0x8 | 0x10 | 0x20 | 0x40 | 0x100 | 0x200 | 0x800;
// Profiles whose data do not lie whole in stripe 0.
constexpr uint64_t kStripedProfiles = 0x8 | 0x40 | 0x80 | 0x100;

}  // namespace

CBtrFsSuperBlock::CBtrFsSuperBlock(api::IBaseMemoryManager* mm, api::IBaseLog* log)
    : CUnixSuperBlock(mm, log) {
    m_readOnly = true;
}

CBtrFsSuperBlock::~CBtrFsSuperBlock() {
    // Inodes hold their trees open: they go before the trees.
    DestroyCachedInodes();
    if (m_pBitmap != nullptr) {
        m_pBitmap->Destroy();
    }
    delete m_pTreeManager;
    delete m_pCsumTree;
    delete m_pExtentTree;
    delete m_pRootTree;
    delete m_pChunkTree;
    if (m_pChunks != nullptr) {
        m_pMM->Free(m_pChunks);
    }
    if (m_pSuper != nullptr) {
        m_pMM->Free(m_pSuper);
    }
}

// Formats into a 512-byte buffer first, so longer messages are cut. The finished text is passed on
// through "%s"; otherwise a percent sign in a volume label or subvolume name would be taken as a
// conversion.
void CBtrFsSuperBlock::Trace(uint32_t mask, uint32_t indent, const char* format, ...) const {
    if (m_pLog == nullptr) {
        return;
    }
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    m_pLog->Trace(mask, int32_t(indent), "%s", text);
}

uint64_t CBtrFsSuperBlock::GetBlocksCount() const {
    return TotalBytes() / SectorSize();
}

// Works from TotalBytes and BytesUsed, not from the bitmap, so it does not need InitBitmap.
// Returns 0 when used reaches or exceeds total, because the unsigned subtraction would wrap to a
// huge count.
uint64_t CBtrFsSuperBlock::GetFreeBlocksCount() const {
    return TotalBytes() > BytesUsed() ? (TotalBytes() - BytesUsed()) / SectorSize() : 0;
}

// The number holds a tree id from bit 48 up and an inode number below, as GenerateObjectId packs
// them. It is brought to one canonical form, then looked up in the cache, and only a miss builds a
// CBtrFsInode, which enters the cache once its Init has succeeded. A hit gets one more reference
// for the caller.
Result CBtrFsSuperBlock::GetInode(uint64_t number, CUnixInode** inode, bool create) {
    if (inode == nullptr) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    *inode = nullptr;
    if (create) {
        return api::kErrReadOnly;
    }
    // One cache key per inode: tree 5 is tree 0, and 256 is the default
    // subvolume's root whichever tree that is.
    if (number >> 48 == kFsTreeId &&
        !(m_defaultTree != kFsTreeId && (number & kInodeMask) == 256)) {
        // (5 << 48) | 300 becomes 300, so both spellings find the same cached inode. With default
        // tree 0x101, (5 << 48) | 256 is left alone, because a bare 256 would then be read as the
        // root of tree 0x101.
        number &= kInodeMask;
    }
    if (number == 256 && m_defaultTree != kFsTreeId) {
        number = (m_defaultTree << 48) | 256;
    }
    if (CUnixInode* cached = FindCachedInode(number)) {
        cached->AddRef();
        *inode = cached;
        return api::kOk;
    }
    auto* made = new (m_pMM) CBtrFsInode(this, number);
    if (made == nullptr) {
        return LogError(api::kErrNoMemory, __LINE__);
    }
    const Result rc = made->Init();
    if (rc != api::kOk) {
        made->Destroy();
        return rc;
    }
    InsertCachedInode(made);
    *inode = made;
    return api::kOk;
}

// Serves any byte range while asking ReadBytes for whole, aligned sectors only. Aligned runs go
// straight into the caller's buffer; a ragged head or tail passes through a one-sector bounce
// buffer. With 0x1000-byte sectors, device 0x1200 and length 0x3000, it bounces 0xE00 bytes, reads
// 0x2000 directly and bounces the last 0x200. A zero length succeeds without a read.
Result CBtrFsSuperBlock::ReadDevice(uint64_t device, void* buffer, size_t length) const {
    auto* out = static_cast<uint8_t*>(buffer);
    const uint32_t sector = SectorSize();
    uint8_t* bounce = nullptr;
    Result rc = api::kOk;
    while (length != 0 && rc == api::kOk) {
        const uint64_t head = device % sector;
        if (head == 0 && length >= sector) {
            const size_t whole = length - length % sector;
            rc = ReadBytes(device, out, whole);
            device += whole;
            out += whole;
            length -= whole;
            continue;
        }
        if (bounce == nullptr) {
            bounce = static_cast<uint8_t*>(m_pMM->Malloc(sector, 0));
            if (bounce == nullptr) {
                return LogError(api::kErrNoMemory, __LINE__);
            }
        }
        rc = ReadBytes(device - head, bounce, sector);
        const size_t n = length < sector - head ? length : size_t(sector - head);
        std::memcpy(out, bounce + head, n);
        device += n;
        out += n;
        length -= n;
    }
    if (bounce != nullptr) {
        m_pMM->Free(bounce);
    }
    return rc != api::kOk ? LogError(rc, __LINE__) : rc;
}

Result CBtrFsSuperBlock::UnlinkInode(CUnixInode*) {
    return api::kErrReadOnly;
}
// Offset and count are in bytes of the bitmap, not in blocks, and the bit count is rounded up: 10
// bits take 2 bytes. Comparing count with bytes - offset avoids an overflow in offset + count. A
// null buffer passes only with a count of 0.
Result CBtrFsSuperBlock::GetBitmap(void* buffer, uint64_t offset, uint64_t count) {
    if (m_pBitmap == nullptr || (buffer == nullptr && count != 0)) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    const uint64_t bytes = (m_pBitmap->m_nBits + 7) / 8;
    if (offset > bytes || count > bytes - offset) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    const int32_t rc = m_pBitmap->GetBitmap(buffer, offset, count);
    return rc != 0 ? LogError(Result(rc), __LINE__) : api::kOk;
}
Result CBtrFsSuperBlock::WriteBlocks(uint64_t, const void*, uint64_t) {
    return api::kErrReadOnly;
}
Result CBtrFsSuperBlock::AllocDiskSpace(uint64_t, uint64_t*, uint64_t*, uint64_t) {
    return api::kErrReadOnly;
}
Result CBtrFsSuperBlock::ReleaseDiskSpace(uint64_t, uint64_t, bool) {
    return api::kErrReadOnly;
}
Result CBtrFsSuperBlock::WriteBytes(uint64_t, const void*, size_t) const {
    return api::kErrReadOnly;
}

// Works from the superblock alone and reads no tree. kErrNotRecognised means that the device holds
// no volume this code mounts; bad arguments, failed reads and lack of memory have their own codes.
// A second call reuses the superblock buffer and the tree manager.
Result CBtrFsSuperBlock::Init(api::IDeviceRWBlock* device, api::IBaseStringManager* sm,
                              api::ITime* time, uint32_t copy) {
    if (device == nullptr) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    m_pDevice = device;
    m_pStrMan = sm;
    m_pTime = time;
    if (device->GetNumberOfBytes() < kSuperOffset + kSuperSize) {
        return api::kErrNotRecognised;
    }
    if (m_pSuper == nullptr) {
        m_pSuper = static_cast<uint8_t*>(m_pMM->Malloc(kSuperSize, 1));
        if (m_pSuper == nullptr) {
            return LogError(api::kErrNoMemory, __LINE__);
        }
    }
    if (copy != 0) {
        Trace(2, 0, "Request for superblock copy %#x isn't available yet", unsigned(copy));
        return LogError(api::kErrInvalid, __LINE__);
    }
    Result rc = ReadBytes(kSuperOffset, m_pSuper, kSuperSize);
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    if (std::memcmp(m_pSuper + 0x40, "_BHRfS_M", 8) != 0) {
        return api::kErrNotRecognised;
    }
    // Dumped before the checks, so a refused volume still shows its field values in the trace.
    TraceHeader();
    if (!CheckHeader()) {
        return api::kErrNotRecognised;
    }
    if (!SetBlockSize(SectorSize())) {
        return api::kErrNotRecognised;
    }
    if (TotalBytes() > device->GetNumberOfBytes()) {
        Trace(2, 0, "File system is larger than its device");
        return api::kErrNotRecognised;
    }
    if (m_pTreeManager == nullptr) {
        m_pTreeManager = new (m_pMM) CBtrFsTreeManager(m_pMM, this);
        if (m_pTreeManager == nullptr) {
            return LogError(api::kErrNoMemory, __LINE__);
        }
    }
    return api::kOk;
}

void CBtrFsSuperBlock::TraceHeader() const {
    const uint8_t* s = m_pSuper;
    auto ull = [](uint64_t v) { return static_cast<unsigned long long>(v); };
    Trace(8, 4, "=== Parameters of BTRFS->le ======");
    Trace(8, 4, "Magic           : %c%c%c%c%c%c%c%c", s[0x40], s[0x41], s[0x42], s[0x43], s[0x44],
          s[0x45], s[0x46], s[0x47]);
    Trace(8, 4, "Byte number     : %#llx", ull(Le64(s + 0x30)));
    Trace(8, 4, "Generation      : %#llx", ull(Generation()));
    Trace(8, 4, "Total bytes     : %#llx, %s", ull(TotalBytes()),
          m_pDevice != nullptr && m_pDevice->IsReadOnly() ? "ro" : "rw");
    Trace(8, 4, "Bytes used      : %#llx", ull(BytesUsed()));
    Trace(8, 4, "Devices:        : %#llx", ull(Le64(s + 0x88)));
    Trace(8, 4, "Sector size     : %#x", unsigned(SectorSize()));
    Trace(8, 4, "Node size       : %#x", unsigned(NodeSize()));
    Trace(8, 4, "Leaf size       : %#x", unsigned(Le32(s + 0x98)));
    Trace(8, 4, "Root tree       : %#llx", ull(Le64(s + 0x50)));
    Trace(8, 4, "Chunk tree      : %#llx", ull(Le64(s + 0x58)));
    Trace(8, 4, "FS features     : compat=%#llx, compat_ro=%#llx, incompat=%#llx",
          ull(Le64(s + 0xAC)), ull(Le64(s + 0xB4)), ull(IncompatFlags()));
    if (std::memcmp(s + 0x40, "_BHRfS_M", 8) == 0) {
        char label[257];
        // The label may fill all 256 bytes without a terminator, so it is copied and closed before
        // it is printed as a string.
        std::memcpy(label, s + 0x12B, 256);
        label[256] = 0;
        Trace(8, 4, "Label           : %s", label);
    }
    Trace(8, 4, "=====================================");
}

// Magic, checksum type and checksum come first, since the other fields mean something only once
// the block is known to be intact. The first failed test logs its reason and returns false, which
// Init turns into kErrNotRecognised. Later code relies on the limits set here: LoadSystemChunks,
// for one, takes the array size as it stands.
bool CBtrFsSuperBlock::CheckHeader() const {
    const uint8_t* s = m_pSuper;
    auto ull = [](uint64_t v) { return static_cast<unsigned long long>(v); };
    auto fail = [this](const char* text) {
        Trace(2, 0, "%s", text);
        return false;
    };
    if (std::memcmp(s + 0x40, "_BHRfS_M", 8) != 0) {
        return fail("Invalid Btrfs Magic");
    }
    if (Le16(s + 0xC4) != 0) {
        static const char* const kSums[] = {"crc32c", "xxhash64", "sha256", "blake2b"};
        const unsigned kind = Le16(s + 0xC4);
        NoteRefusal(m_pLog, "Btrfs: checksums of type %s (%u): only crc32c is mounted",
                    kind < 4 ? kSums[kind] : "unknown", kind);
        return false;
    }
    // The sum covers everything after the 32-byte checksum field. It fills the first four bytes in
    // little-endian order, and comparing all 32 also demands that the other 28 are zero.
    const uint32_t crc = ~crc32c(0xFFFFFFFF, s + 0x20, kSuperSize - 0x20);
    uint8_t expect[32] = {};
    expect[0] = uint8_t(crc);
    expect[1] = uint8_t(crc >> 8);
    expect[2] = uint8_t(crc >> 16);
    expect[3] = uint8_t(crc >> 24);
    if (std::memcmp(expect, s, 32) != 0) {
        return fail("Superblock checksum mismatch");
    }
    const uint64_t unknown = IncompatFlags() & ~kIncompatKnown;
    if (unknown != 0) {
        // The index in this table is the bit number: 0x80 is bit 7 and prints raid56. Bits past
        // the table have no name, so if only such bits are set the message says "unnamed".
        static const char* const kNames[] = {
            "mixed_backref", "default_subvol", "mixed_groups", "compress_lzo",    "compress_zstd",
            "big_metadata",  "extended_iref",  "raid56",       "skinny_metadata", "no_holes",
            "metadata_uuid", "raid1c34",       "zoned",        "extent_tree_v2"};
        char names[160] = {};
        size_t used = 0;
        for (size_t i = 0; i < sizeof kNames / sizeof kNames[0]; ++i) {
            if ((unknown & (uint64_t{1} << i)) != 0 && used < sizeof names - 1) {
                const int n = std::snprintf(names + used, sizeof names - used, "%s%s",
                                            used != 0 ? ", " : "", kNames[i]);
                // snprintf returns the length it wanted, not the length it wrote, so the sum is
                // capped at 159. Without the cap, sizeof names - used could wrap and let the next
                // call write past the array.
                used = n > 0 ? std::min(sizeof names - 1, used + size_t(n)) : used;
            }
        }
        NoteRefusal(m_pLog, "Btrfs: unsupported incompatible features %#llx (%s)", ull(unknown),
                    used != 0 ? names : "unnamed");
        return false;
    }
    const struct {
        uint8_t level;
        const char* text;
    } levels[] = {{s[0xC6], "Unsupported root level %#x > %#x"},
                  {s[0xC7], "Unsupported chunk root level %#x > %#x"},
                  {s[0xC8], "Unsupported log root level %#x > %#x"}};
    for (const auto& l : levels) {
        if (l.level >= kMaxLevel) {
            Trace(2, 0, l.text, unsigned(l.level), unsigned(kMaxLevel - 1));
            return false;
        }
    }
    const struct {
        uint64_t value;
        const char* text;
    } aligned[] = {{Le64(s + 0x50), "tree_root block is unaligned (%#llx)"},
                   {Le64(s + 0x58), "chunk_root block is unaligned (%#llx)"},
                   {Le64(s + 0x60), "log_root block is unaligned (%#llx)"}};
    // An address of 0 passes, so a volume without a log tree is accepted.
    for (const auto& a : aligned) {
        if (a.value % 4096 != 0) {
            Trace(2, 0, a.text, ull(a.value));
            return false;
        }
    }
    const uint32_t node = NodeSize(), sector = SectorSize();
    if (node < 4096 || node > 65536) {
        Trace(2, 0, "Node size is too small (%#x)", unsigned(node));
        return false;
    }
    // node & (node - 1) is zero only for a power of two: 0x4000 & 0x3FFF is 0, while 0x3000 &
    // 0x2FFF is 0x2000.
    if (node % 4096 != 0 || (node & (node - 1)) != 0) {
        Trace(2, 0, "Node size is unaligned (%#x)", unsigned(node));
        return false;
    }
    if (Le32(s + 0x98) != node) {
        Trace(2, 0, "Leaf size %#x differs from node size", unsigned(Le32(s + 0x98)));
        return false;
    }
    if (sector < 4096 || sector > node) {
        Trace(2, 0, "Sector size is too small (%#x)", unsigned(sector));
        return false;
    }
    if (sector % 4096 != 0 || (sector & (sector - 1)) != 0) {
        Trace(2, 0, "Sector size is unaligned (%#x)", unsigned(sector));
        return false;
    }
    if (TotalBytes() == 0) {
        return fail("Invalid total_bytes 0");
    }
    if (BytesUsed() < 6ull * node) {
        Trace(2, 0, "Invalid bytes_used (%#llx)", ull(BytesUsed()));
        return false;
    }
    const uint32_t stripe = Le32(s + 0x9C);
    if (stripe != 4096 && stripe != sector) {
        Trace(2, 0, "Invalid stripe_size (%#x)", unsigned(stripe));
        return false;
    }
    if (std::memcmp(s + 0x20, s + 0x11B, 16) != 0) {
        return fail("Device UUID doesn't match fsid");
    }
    const uint64_t devices = Le64(s + 0x88);
    // AddChunk takes stripes on one device only, so a volume spread over several could not be
    // mapped.
    if (devices != 1) {
        NoteRefusal(m_pLog, "Btrfs: a volume of %llu devices: only a single-device one is mounted",
                    ull(devices));
        return false;
    }
    // 97 bytes is the smallest possible entry: a 17-byte key, a 48-byte chunk header and one
    // 32-byte stripe.
    const uint32_t array = Le32(s + 0xA0);
    if (array < 97 || array > 2048) {
        Trace(2, 0, "Wrong system chank array size (%#x)", unsigned(array));
        return false;
    }
    return true;
}

// Checks one chunk item and inserts it into the map, which stays sorted by logical address and
// free of overlaps; the binary search in ChunkOf depends on both. The map changes only after every
// check has passed. An insertion moves entries and may replace the array, so a pointer from
// ChunkOf must not be kept across a call.
Result CBtrFsSuperBlock::AddChunk(uint64_t logical, const uint8_t* item, uint32_t size) {
    if (size < 48) {
        return LogError(api::kErrInconsistent, __LINE__);
    }
    BtrFsChunk chunk = {};
    chunk.logical = logical;
    chunk.length = Le64(item);
    chunk.type = Le64(item + 24);
    chunk.stripes = Le16(item + 44);
    // More than two copies on one device does not occur (only DUP keeps two).
    if (chunk.stripes == 0 || chunk.stripes > 2 || uint64_t(48) + 32u * chunk.stripes > size ||
        chunk.length == 0 || logical + chunk.length < logical) {
        return LogError(api::kErrInconsistent, __LINE__);
    }
    // These profiles cut a range across stripes, so adding an offset to the start of one stripe,
    // as Lbo2Vbo does, would give the wrong bytes.
    if ((chunk.type & kStripedProfiles) != 0) {
        NoteRefusal(m_pLog, "Btrfs: striped or parity chunk profile %#llx is not supported",
                    static_cast<unsigned long long>(chunk.type));
        return LogError(api::kErrNotSupported, __LINE__);
    }
    const uint64_t devid = Le64(m_pSuper + 0xC9);
    const uint64_t deviceBytes = Le64(m_pSuper + 0xC9 + 8);
    // The second stripe is checked as strictly as the first, because ReadData may fall back to it
    // and MarkUsed marks both.
    for (uint16_t i = 0; i < chunk.stripes; ++i) {
        const uint8_t* stripe = item + 48 + 32u * i;
        if (Le64(stripe) != devid) {
            NoteRefusal(m_pLog, "Btrfs: chunk %#llx lies on another device",
                        static_cast<unsigned long long>(logical));
            return LogError(api::kErrNotSupported, __LINE__);
        }
        const uint64_t offset = Le64(stripe + 8);
        // The first test catches a sum that wraps past 64 bits, which the second alone would let
        // through.
        if (offset + chunk.length < offset || offset + chunk.length > deviceBytes) {
            return LogError(api::kErrInconsistent, __LINE__);
        }
        chunk.stripeOffsets[i] = offset;
    }
    // Single, DUP and mirrors: stripe 0 holds a whole copy.
    chunk.device = chunk.stripeOffsets[0];
    // Keep the map sorted; a chunk seen twice (system array and tree) is one.
    uint32_t at = 0;
    while (at < m_chunkCount && m_pChunks[at].logical < logical) {
        ++at;
    }
    if (at < m_chunkCount && m_pChunks[at].logical == logical) {
        return m_pChunks[at].length == chunk.length && m_pChunks[at].device == chunk.device
                   ? api::kOk
                   : LogError(api::kErrInconsistent, __LINE__);
    }
    // In a sorted map without overlaps, testing the two neighbours is enough. Beside a chunk
    // covering 0x100000 to 0x500000, a new one at 0x400000 starts before its predecessor ends and
    // is refused, while one at 0x500000 fits.
    if ((at > 0 && m_pChunks[at - 1].logical + m_pChunks[at - 1].length > logical) ||
        (at < m_chunkCount && logical + chunk.length > m_pChunks[at].logical)) {
        return LogError(api::kErrInconsistent, __LINE__);
    }
    // Capacity goes 16, 32, 64 and so on. The old array is freed only after the new one is filled,
    // so a failed allocation leaves the map usable. Entries are moved bytewise, so BtrFsChunk must
    // stay trivially copyable.
    if (m_chunkCount == m_chunkCapacity) {
        const uint32_t capacity = m_chunkCapacity == 0 ? 16 : m_chunkCapacity * 2;
        auto* grown = static_cast<BtrFsChunk*>(m_pMM->Malloc(capacity * sizeof(BtrFsChunk), 0));
        if (grown == nullptr) {
            return LogError(api::kErrNoMemory, __LINE__);
        }
        if (m_pChunks != nullptr) {
            std::memcpy(grown, m_pChunks, m_chunkCount * sizeof(BtrFsChunk));
            m_pMM->Free(m_pChunks);
        }
        m_pChunks = grown;
        m_chunkCapacity = capacity;
    }
    std::memmove(m_pChunks + at + 1, m_pChunks + at, (m_chunkCount - at) * sizeof(BtrFsChunk));
    m_pChunks[at] = chunk;
    ++m_chunkCount;
    return api::kOk;
}

// Walks the system chunks embedded in the superblock, the only mappings there are before a tree
// can be read. Entries are packed without gaps: a 17-byte key, then a chunk item whose length
// depends on its stripe count. With one stripe, pos moves on by 17 + 80 = 97. A remainder too
// short for a key and a header is an error.
Result CBtrFsSuperBlock::LoadSystemChunks() {
    const uint32_t size = Le32(m_pSuper + 0xA0);
    const uint8_t* array = m_pSuper + 0x32B;
    uint32_t pos = 0;
    while (pos < size) {
        if (size - pos < 17 + 48) {
            return LogError(api::kErrInconsistent, __LINE__);
        }
        const BtrFsKey key = BtrFsKey::From(array + pos);
        pos += 17;
        const uint32_t stripes = Le16(array + pos + 44);
        const uint32_t itemSize = 48 + 32 * stripes;
        if (key.type != kTypeChunkItem || itemSize > size - pos) {
            return LogError(api::kErrInconsistent, __LINE__);
        }
        const Result rc = AddChunk(key.offset, array + pos, itemSize);
        if (rc != api::kOk) {
            return rc;
        }
        pos += itemSize;
    }
    return api::kOk;
}

// Searches for the first chunk that starts after the address; only its predecessor can hold it.
// With chunks at 0x100000 and 0x800000, each 0x400000 long, 0x480000 ends with low = 1 and lies
// 0x380000 into the first, while 0x600000 falls into the gap and gives null. An empty map or an
// address before the first chunk leaves low at 0.
const BtrFsChunk* CBtrFsSuperBlock::ChunkOf(uint64_t logical) const {
    uint32_t low = 0, high = m_chunkCount;
    while (low < high) {
        const uint32_t middle = low + (high - low) / 2;
        if (m_pChunks[middle].logical <= logical) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    if (low == 0 || logical - m_pChunks[low - 1].logical >= m_pChunks[low - 1].length) {
        return nullptr;
    }
    return &m_pChunks[low - 1];
}

uint32_t CBtrFsSuperBlock::Copies(uint64_t logical) const {
    const BtrFsChunk* chunk = ChunkOf(logical);
    return chunk != nullptr ? chunk->stripes : 0;
}

// Gives the device offset of one copy of a logical range: the start of that copy's stripe plus the
// distance into the chunk. For a chunk at 0x1000000 with stripe 0 at 0x1500000, logical 0x1004000
// gives 0x1504000. The range must end inside the same chunk, because the next one may lie anywhere
// on the device.
Result CBtrFsSuperBlock::Lbo2Vbo(uint64_t logical, uint64_t length, uint64_t* device,
                                 uint32_t copy) const {
    if (device == nullptr) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    const BtrFsChunk* chunk = ChunkOf(logical);
    if (chunk == nullptr || copy >= chunk->stripes) {
        return LogError(api::kErrInconsistent, __LINE__);
    }
    const uint64_t within = logical - chunk->logical;
    if (length > chunk->length - within) {
        return LogError(api::kErrInconsistent, __LINE__);
    }
    *device = chunk->stripeOffsets[copy] + within;
    return api::kOk;
}

// Without a checksum tree m_pCsumTree stays null; DataChecksums then reports every sector as
// unknown, and ReadData passes the data on unchecked.
Result CBtrFsSuperBlock::InitCsumTree() {
    const uint8_t* root = nullptr;
    uint32_t size = 0;
    Result rc = GetTreeRoot(kCsumTreeId, &root, &size, nullptr);
    if (rc == api::kErrNothing) {
        return api::kOk;  // written without checksums
    }
    if (rc == api::kOk) {
        rc = MakeTree(&m_pCsumTree, kCsumTreeId, root, size);
    }
    return rc != api::kOk ? LogError(rc, __LINE__) : rc;
}

// Sets known[i] to 1 and fills sums[i] for each sector that has a checksum; where known[i] is 0,
// sums[i] is not written and must not be read. Logical must be sector-aligned, as ReadData makes
// it. An item holds 4 bytes per sector for a run of sectors, so one lookup can serve several.
Result CBtrFsSuperBlock::DataChecksums(uint64_t logical, uint32_t count, uint32_t* sums,
                                       uint8_t* known) {
    std::memset(known, 0, count);
    if (m_pCsumTree == nullptr) {
        return api::kOk;
    }
    const uint32_t sector = SectorSize();
    uint32_t i = 0;
    while (i < count) {
        const uint64_t at = logical + uint64_t(i) * sector;
        const uint8_t* data = nullptr;
        const CLeafItem* item = nullptr;
        Result rc =
            m_pCsumTree->GetLeafItemPtr(CBtrFsTreeKey(kCsumObjectId, kTypeExtentCsum, at,
                                                      kKeyObjectId | kKeyType | kKeyOffsetAtMost),
                                        &data, &item);
        if (rc == api::kErrNothing) {
            ++i;  // no item at or before it: a sector without a checksum
            continue;
        }
        if (rc != api::kOk) {
            return rc;
        }
        const uint64_t start = item->Key().offset;
        const uint64_t sectors = item->DataSize() / 4;
        // With 0x1000-byte sectors, an item at 0x100000 with 16 bytes of data has 4 sums. For at =
        // 0x102000 the index is 2, so sums 2 and 3 are taken and the next lookup is for 0x104000.
        const uint64_t index = (at - start) / sector;
        if ((at - start) % sector != 0 || index >= sectors) {
            ++i;  // the item ends before it
            continue;
        }
        for (uint64_t k = index; k < sectors && i < count; ++k, ++i) {
            sums[i] = Le32(data + k * 4);
            known[i] = 1;
        }
    }
    return api::kOk;
}

// Reads file data by logical address and verifies them before copying them out. Whole sectors are
// read even for a partial request, because a checksum covers a full sector. Each window must lie
// inside one chunk, as Lbo2Vbo refuses a range that crosses its end. If a later window fails,
// earlier ones are already in the caller's buffer, so its content counts only on kOk.
Result CBtrFsSuperBlock::ReadData(uint64_t logical, void* buffer, size_t length) {
    const uint32_t sector = SectorSize();
    if (sector == 0 || (sector & (sector - 1)) != 0) {
        return LogError(api::kErrInconsistent, __LINE__);
    }
    // Sectors are read and checked in windows of this many.
    constexpr uint32_t kWindow = 64;
    const uint64_t first = logical & ~uint64_t(sector - 1);
    const uint64_t end = (logical + length + sector - 1) & ~uint64_t(sector - 1);
    const size_t room = size_t(kWindow) * sector;
    // One allocation holds 64 sectors of data, 64 four-byte sums and 64 one-byte flags, hence the
    // extra 5 bytes per sector. The sums come before the flags so that they keep their 4-byte
    // alignment.
    auto* block = static_cast<uint8_t*>(m_pMM->Malloc(room + kWindow * 5, 0));
    if (block == nullptr) {
        return LogError(api::kErrNoMemory, __LINE__);
    }
    auto* sums = reinterpret_cast<uint32_t*>(block + room);
    uint8_t* known = block + room + kWindow * 4;
    auto* out = static_cast<uint8_t*>(buffer);
    Result rc = api::kOk;
    for (uint64_t at = first; at < end && rc == api::kOk;) {
        const uint32_t count = uint32_t(std::min<uint64_t>(kWindow, (end - at) / sector));
        const size_t bytes = size_t(count) * sector;
        uint64_t device = 0;
        rc = Lbo2Vbo(at, bytes, &device);
        if (rc == api::kOk) {
            rc = ReadDevice(device, block, bytes);
        }
        if (rc == api::kOk) {
            rc = DataChecksums(at, count, sums, known);
        }
        for (uint32_t i = 0; rc == api::kOk && i < count; ++i) {
            uint8_t* s = block + size_t(i) * sector;
            const uint64_t here = at + uint64_t(i) * sector;
            bool sound = known[i] == 0 || ~crc32c(0xFFFFFFFF, s, sector) == sums[i];
            // Each retry overwrites the bad sector in place, so the copy to the caller below needs
            // no special case. Copy 0 came with the window, so the search starts at 1; in a chunk
            // with one stripe the loop does not run and the sector fails at once.
            for (uint32_t copy = 1; !sound && copy < Copies(here) && rc == api::kOk; ++copy) {
                Trace(2, 0, "Data checksum mismatch at %#llx, reading copy %u",
                      static_cast<unsigned long long>(here), copy);
                rc = Lbo2Vbo(here, sector, &device, copy);
                if (rc == api::kOk) {
                    rc = ReadDevice(device, s, sector);
                }
                sound = rc == api::kOk && ~crc32c(0xFFFFFFFF, s, sector) == sums[i];
            }
            if (rc == api::kOk && !sound) {
                Trace(2, 0, "Data checksum mismatch at %#llx in every copy",
                      static_cast<unsigned long long>(here));
                rc = LogError(api::kErrBadRecord, __LINE__);
            }
        }
        if (rc == api::kOk) {
            // The part of the window the caller asked for.
            const uint64_t from = std::max<uint64_t>(at, logical);
            // For logical 0x1100, length 0x2000 and 0x1000-byte sectors, the window runs from
            // 0x1000 to 0x4000. Here from is 0x1100 and to is 0x3100, so 0x2000 bytes are taken
            // from offset 0x100 of the window.
            const uint64_t to = std::min<uint64_t>(at + bytes, logical + length);
            std::memcpy(out + (from - logical), block + (from - at), size_t(to - from));
        }
        at += bytes;
    }
    m_pMM->Free(block);
    return rc;
}

// Builds the map in two stages: the system chunks from the superblock make the chunk tree
// readable, and the tree supplies the rest. The count is reset first, so a second call starts with
// an empty map but keeps the array. Damage in the system chunks, or found on opening the tree,
// becomes kErrNotRecognised; errors during the walk are passed on unchanged.
Result CBtrFsSuperBlock::InitChunkTree() {
    m_chunkCount = 0;
    Result rc = LoadSystemChunks();
    if (rc != api::kOk) {
        return rc == api::kErrInconsistent ? api::kErrNotRecognised : rc;
    }
    if (m_pChunkTree == nullptr) {
        m_pChunkTree = new (m_pMM) CBtrFsTree(m_pMM, this, kChunkTreeId);
        if (m_pChunkTree == nullptr) {
            return LogError(api::kErrNoMemory, __LINE__);
        }
    }
    rc = m_pChunkTree->Init(Le64(m_pSuper + 0x58), m_pSuper[0xC7], Le64(m_pSuper + 0xA4), 0);
    if (rc == api::kErrInconsistent) {
        Trace(2, 0, "Failed to read chunk tree");
        return api::kErrNotRecognised;
    }
    if (rc != api::kOk) {
        return rc;
    }
    // The tree's blocks lie in system chunks, which are all mapped by now,
    // so its descent never needs a chunk it is still reading.
    m_pChunkTree->StartEnum(kKeyObjectId | kKeyType, kFirstChunkTreeObjectId, kTypeChunkItem);
    const uint8_t* data = nullptr;
    const CLeafItem* item = nullptr;
    // System chunks can turn up here a second time, and AddChunk accepts them as repeats.
    // kErrNothing marks the end of the walk and is the normal way out.
    while ((rc = m_pChunkTree->EnumNextPtr(&data, &item)) == api::kOk) {
        rc = AddChunk(item->Key().offset, data, item->DataSize());
        if (rc != api::kOk) {
            return rc;
        }
    }
    return rc == api::kErrNothing ? api::kOk : rc;
}

// Creates the tree object if there is none yet and opens it at the block, level and generation
// given in the root item. Byte 238, the level, is the last one read, so 239 is the smallest size
// that will do.
Result CBtrFsSuperBlock::MakeTree(CBtrFsTree** tree, uint64_t id, const uint8_t* rootItem,
                                  uint32_t size) {
    if (size < 239) {
        return LogError(api::kErrInconsistent, __LINE__);
    }
    if (*tree == nullptr) {
        *tree = new (m_pMM) CBtrFsTree(m_pMM, this, id);
        if (*tree == nullptr) {
            return LogError(api::kErrNoMemory, __LINE__);
        }
    }
    return (*tree)->Init(Le64(rootItem + 176), rootItem[238], Le64(rootItem + 160), 0);
}

// Must follow InitChunkTree, because the root block is given as a logical address, which only the
// chunk map can place on the device.
Result CBtrFsSuperBlock::InitRootTree() {
    if (m_pRootTree == nullptr) {
        m_pRootTree = new (m_pMM) CBtrFsTree(m_pMM, this, kRootTreeId);
        if (m_pRootTree == nullptr) {
            return LogError(api::kErrNoMemory, __LINE__);
        }
    }
    const Result rc = m_pRootTree->Init(Le64(m_pSuper + 0x50), m_pSuper[0xC6], Generation(), 0);
    return rc != api::kOk ? LogError(rc, __LINE__) : rc;
}

// Finds the root item of a tree by id and type; the key's offset takes no part in the search, and
// a caller that wants it gets the found key through key, which may be null. A missing tree comes
// back as kErrNothing and is not logged here, since to InitCsumTree it is no error.
Result CBtrFsSuperBlock::GetTreeRoot(uint64_t id, const uint8_t** data, uint32_t* size,
                                     BtrFsKey* key) {
    if (m_pRootTree == nullptr || data == nullptr || size == nullptr) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    const CLeafItem* item = nullptr;
    const Result rc = m_pRootTree->GetLeafItemPtr(
        CBtrFsTreeKey(id, kTypeRootItem, 0, kKeyObjectId | kKeyType), data, &item);
    if (rc != api::kOk) {
        return rc;
    }
    *size = item->DataSize();
    if (key != nullptr) {
        *key = item->Key();
    }
    return api::kOk;
}

Result CBtrFsSuperBlock::InitExtentTree() {
    const uint8_t* root = nullptr;
    uint32_t size = 0;
    Result rc = GetTreeRoot(kExtentTreeId, &root, &size, nullptr);
    if (rc == api::kErrNothing) {
        return LogError(api::kErrNoMemory, __LINE__);
    }
    if (rc != api::kOk) {
        return rc;
    }
    rc = MakeTree(&m_pExtentTree, kExtentTreeId, root, size);
    return rc != api::kOk ? LogError(rc, __LINE__) : rc;
}

// Rounds outward, so a sector touched by a single byte counts as used. With 0x1000-byte sectors,
// 0x1000 bytes at 0x1200 give first = 1 and count = 2. The bitmap must exist, and a range past its
// end is refused rather than clipped.
Result CBtrFsSuperBlock::MarkDeviceUsed(uint64_t device, uint64_t length) {
    const uint32_t sector = SectorSize();
    const uint64_t first = device / sector;
    const uint64_t count = (device % sector + length + sector - 1) / sector;
    if (first >= m_pBitmap->m_nBits || count > m_pBitmap->m_nBits - first) {
        return LogError(api::kErrInconsistent, __LINE__);
    }
    const int32_t rc = m_pBitmap->MarkAsUsed(first, count);
    return rc != 0 ? LogError(Result(rc), __LINE__) : api::kOk;
}

// Marks a logical extent in every copy, so data in a DUP chunk take twice their length on the
// device. With a chunk at 0x1000000 and stripes at 0x2000000 and 0x3000000, logical 0x1004000
// marks 0x2004000 and 0x3004000. ChunkOf cannot return null below, since Lbo2Vbo has just found
// the same chunk.
Result CBtrFsSuperBlock::MarkUsed(uint64_t logical, uint64_t length) {
    uint64_t device = 0;
    Result rc = Lbo2Vbo(logical, length, &device);
    if (rc != api::kOk) {
        return rc;
    }
    // The chunk that holds it; every stripe is a whole copy on this device.
    const BtrFsChunk& chunk = *ChunkOf(logical);
    for (uint16_t i = 0; i < chunk.stripes; ++i) {
        rc = MarkDeviceUsed(chunk.stripeOffsets[i] + (logical - chunk.logical), length);
        if (rc != api::kOk) {
            return rc;
        }
    }
    return api::kOk;
}

// Rebuilds the map of used blocks, one bit per sector, from the superblock positions and the
// extent tree. An earlier bitmap is destroyed and its pointer cleared first, so a failure on the
// way leaves no stale pointer for the destructor.
Result CBtrFsSuperBlock::InitBitmap() {
    if (m_pExtentTree == nullptr) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    if (m_pBitmap != nullptr) {
        m_pBitmap->Destroy();
        m_pBitmap = nullptr;
    }
    // The bitmap needs the api::IMemoryManager interface. If m_pMM does not provide it, the cast
    // gives null and the result is kErrNoMemory, the same as for a failed allocation.
    auto* full = dynamic_cast<api::IMemoryManager*>(m_pMM);
    m_pBitmap = full != nullptr ? api::MemNew<api::CSpBitmap>(m_pMM, full, nullptr) : nullptr;
    if (m_pBitmap == nullptr) {
        return LogError(api::kErrNoMemory, __LINE__);
    }
    if (m_pBitmap->Init(GetBlocksCount(), 4096, nullptr, nullptr) != 0) {
        return LogError(api::kErrNoMemory, __LINE__);
    }
    // The superblock and those of its mirrors that fit on the device.
    for (const uint64_t at :
         {kSuperOffset, uint64_t(0x4000000), uint64_t(0x4000000000), uint64_t(0x4000000000000)}) {
        // On a 1 GiB volume the copy at 0x4000000 (64 MiB) is marked, while the one at
        // 0x4000000000 (256 GiB) is skipped.
        if (at + kSuperSize <= TotalBytes()) {
            const Result rc = MarkDeviceUsed(at, kSuperSize);
            if (rc != api::kOk) {
                return rc;
            }
        }
    }
    m_pExtentTree->StartEnum(0, 0, 0);
    const CLeafItem* item = nullptr;
    Result rc;
    while ((rc = m_pExtentTree->EnumNextPtr(nullptr, &item)) == api::kOk) {
        const BtrFsKey key = item->Key();
        // An extent item carries its length in the key offset. A metadata item does not and covers
        // exactly one node. Items of other types leave rc at kOk and are passed over.
        if (key.type == kTypeExtentItem) {
            rc = MarkUsed(key.objectid, key.offset);
        } else if (key.type == kTypeMetadataItem) {
            rc = MarkUsed(key.objectid, NodeSize());
        }
        if (rc != api::kOk) {
            return rc;
        }
    }
    return rc == api::kErrNothing ? api::kOk : rc;
}

// Packs tree and inode into the number that GetInode takes: inode 300 of tree 0x101 gives
// 0x010100000000012C. The tree id has the 16 bits from bit 48 up, hence the 0xFFFF limit. The root
// of the default tree becomes plain 256, which GetInode expands to the full key again.
Result CBtrFsSuperBlock::GenerateObjectId(uint64_t tree, uint64_t inode, uint64_t* id) const {
    if (id == nullptr) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    if (tree > 0xFFFF || inode > kInodeMask || inode == 0) {
        Trace(2, 0, "Object (%#llx, %#llx) has no object id", static_cast<unsigned long long>(tree),
              static_cast<unsigned long long>(inode));
        return LogError(tree > 0xFFFF ? api::kErrNotSupported : api::kErrInconsistent, __LINE__);
    }
    if (tree == m_defaultTree && inode == 256) {
        *id = 256;
    } else {
        *id = ((tree == kFsTreeId ? 0 : tree) << 48) | inode;
    }
    return api::kOk;
}

// Finds the default subvolume, checks that its root item and that of tree 5 exist, and notes
// whether the volume has subvolumes. Both members are reset first, so a volume without a "default"
// entry ends with tree 5, and a second call keeps no old answer.
Result CBtrFsSuperBlock::InitFsTree() {
    if (m_pRootTree == nullptr) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    Trace(8, 4, "File system trees:");
    m_defaultTree = kFsTreeId;
    m_hasSubvolumes = false;
    BtrFsKey location;
    Result rc = LookupName(m_pRootTree, kRootTreeDirId, "default", 7, &location, nullptr);
    if (rc == api::kOk) {
        Trace(8, 4, "ROOT_TREE_DIR DIR_ITEM -> (%llx %x %lld)",
              static_cast<unsigned long long>(location.objectid), unsigned(location.type),
              static_cast<long long>(location.offset));
        if (location.type != kTypeRootItem ||
            (location.objectid != kFsTreeId && location.objectid < 256)) {
            return LogError(api::kErrInconsistent, __LINE__);
        }
        if (location.objectid > 0xFFFF) {
            Trace(2, 0, "Default subvolume %#llx is not supported",
                  static_cast<unsigned long long>(location.objectid));
            return LogError(api::kErrNotSupported, __LINE__);
        }
        m_defaultTree = location.objectid;
    } else if (rc != api::kErrNotFound) {
        return LogError(rc, __LINE__);
    }
    const uint8_t* root = nullptr;
    uint32_t size = 0;
    // If the default is tree 5 itself, it is merely checked twice. The size test also guards the
    // read of root[238] in the trace below.
    for (const uint64_t id : {kFsTreeId, m_defaultTree}) {
        rc = GetTreeRoot(id, &root, &size, nullptr);
        if (rc == api::kErrNothing || (rc == api::kOk && size < 239)) {
            Trace(2, 0, "No root item of tree %#llx", static_cast<unsigned long long>(id));
            return LogError(api::kErrInconsistent, __LINE__);
        }
        if (rc != api::kOk) {
            return LogError(rc, __LINE__);
        }
        Trace(8, 4, "FS_TREE ROOT_ITEM %#llx -> bytenr %#llx, lvl %#x",
              static_cast<unsigned long long>(id),
              static_cast<unsigned long long>(Le64(root + 176)), unsigned(root[238]));
    }
    // Subvolumes are what ROOT_REF items name.
    m_pRootTree->StartEnum(kKeyType, 0, kTypeRootRef);
    const uint8_t* data = nullptr;
    const CLeafItem* item = nullptr;
    // One item is enough to prove that subvolumes exist. ScanFsTree starts the enumeration afresh,
    // so this first one is listed too.
    rc = m_pRootTree->EnumNextPtr(&data, &item);
    if (rc == api::kOk) {
        m_hasSubvolumes = true;
        ScanFsTree();
        return api::kOk;
    }
    return rc == api::kErrNothing ? api::kOk : LogError(rc, __LINE__);
}

// Only writes trace lines; an error just ends the listing. It restarts the enumeration kept in
// m_pRootTree, so it must not be called in the middle of another walk over that tree.
void CBtrFsSuperBlock::ScanFsTree() {
    Trace(8, 4, "Subvolumes detected. Scan FS_TREE...");
    m_pRootTree->StartEnum(kKeyType, 0, kTypeRootRef);
    const uint8_t* data = nullptr;
    const CLeafItem* item = nullptr;
    while (m_pRootTree->EnumNextPtr(&data, &item) == api::kOk) {
        const BtrFsKey key = item->Key();
        const uint32_t size = item->DataSize();
        // dirid, sequence, name length, name.
        const uint32_t nameLength = size >= 18 ? Le16(data + 16) : 0;
        // A name length that runs past the item is replaced by 0: with size 20 and length 5, only
        // 2 bytes are left. A precision of 0 makes "%.*s" read no characters, so a short item is
        // not read beyond its end.
        const int shown = size >= 18 && nameLength <= size - 18 ? int(nameLength) : 0;
        Trace(8, 4, "(%llx  ROOT_REF  %llx)  dir %llx  %.*s",
              static_cast<unsigned long long>(key.objectid),
              static_cast<unsigned long long>(key.offset),
              static_cast<unsigned long long>(size >= 8 ? Le64(data) : 0), shown,
              reinterpret_cast<const char*>(data + 18));
    }
}

}  // namespace VOZD::Btrfs
