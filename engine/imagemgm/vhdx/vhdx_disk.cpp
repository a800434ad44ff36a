/*
 * Opens, creates, reads, writes, relinks and closes VHDX disk images. ImDiskVhdx holds the
 * managers for the parts of the file, while a single ImExtentVhdx carries the sector traffic and
 * borrows the disk's BAT, sector bitmap and data block. Reads ask the data block first and turn to
 * the parent for what the image does not store. Structures other than headers and payload go
 * through MetaFile(), which picks the logged file when there is one. A child and its parent are
 * tied by the data write GUID: the child's locator records it, and the parent renews it before its
 * data changes.
 */
#include "imagemgm/vhdx/vhdx_disk.h"

#include <algorithm>
#include <cstring>

#include "imagemgm/base/im.h"
#include "imagemgm/base/imfile.h"
#include "imagemgm/base/impart.h"
#include "imagemgm/vhdx/vhdx_base.h"
#include "imagemgm/vhdx/vhdx_blocks.h"
#include "imagemgm/vhdx/vhdx_format.h"
#include "imagemgm/vhdx/vhdx_log.h"

namespace imagemgm {
namespace {

constexpr char kSource[] = "imagemgm/src/vhdx/vhdxdisk";
constexpr uint32_t kPassThrough = 0x200000;
// CreateInternal translates this creation flag into kPassThrough, the bit the file layer receives.
// The two belong to different flag words and cannot be swapped.
constexpr uint32_t kCreatePassThrough = 0x2000;
constexpr uint32_t kNoZeroFill = 0x40000000;  // read flag: zeros need not be written
constexpr uint64_t kMiB = 0x100000;
constexpr uint64_t kMaxDiskBytes = 0x400000000000;  // 64 TiB
constexpr uint32_t kMinBlock = 0x100000;
constexpr uint32_t kMaxBlock = 0x10000000;
constexpr uint32_t kHeaderBytes = 4096;
// CreateInternal fills this record with 8 signature bytes followed by 16-bit characters, which
// leaves room for (520 - 8) / 2 = 256 of them. kCreator has to stay within that.
constexpr uint32_t kIdentifierBytes = 520;
// Limits the locator item both when it is read and when it is written, so an image cannot make
// ReadParentLocator allocate more than 64 KiB. It is a multiple of 4096, hence rounding a locator
// up to whole 4 KiB units stays within it.
constexpr uint32_t kMaxLocatorBytes = 0x10000;
constexpr size_t kLocatorItemBytes = 0x3000;  // what the locators we write take
// A parent path whose reported length reaches this value is refused before memory is taken for it.
constexpr uint32_t kPathMax = 4096;
// Tested in the second 32-bit word of the file parameters item; the first word holds the block
// size.
constexpr uint32_t kHasParentBit = 2;
constexpr uint32_t kCopyPiece = 0x100000;  // bytes moved at a time when a block is filled

// BAT states.
constexpr uint64_t kNotPresent = 0;
// Blocks in states 1 to 3 are treated as the image's own content, so the parent is not asked for
// them, unlike state 0, where the parent shows through. Values 4 and 5 have no name here, and
// CheckBatEntries refuses an image that uses them.
constexpr uint64_t kUndefined = 1;
constexpr uint64_t kZero = 2;
constexpr uint64_t kUnmapped = 3;
constexpr uint64_t kFullyPresent = 6;
constexpr uint64_t kPartiallyPresent = 7;
// An entry packs two values into one 64-bit word: the state in the low three bits and the file
// offset in the bits from 20 up. For 0x500006 the masks give state 6 and offset 0x500000, which is
// 5 MiB. Offsets of blocks are therefore multiples of 1 MiB.
constexpr uint64_t kStateMask = 7;
constexpr uint64_t kOffsetMask = ~uint64_t{0xFFFFF};

// Header fields (offsets in the 4 KiB record).
constexpr size_t kHdrFileWriteGuid = 16;
// This is the GUID a child copies into its locator and AcceptParent compares later. The file write
// GUID before it changes at a writable open too and plays no part in that comparison.
constexpr size_t kHdrDataWriteGuid = 32;
constexpr size_t kHdrLogGuid = 48;
constexpr size_t kHdrLogVersion = 64;
constexpr size_t kHdrLogLength = 68;
constexpr size_t kHdrLogOffset = 72;

// Region table entry fields.
constexpr size_t kRegOffset = 16;
// The length is a 32-bit field, whereas the offset before it has 64 bits. Reading the length with
// Le64 would mix the flags into it.
constexpr size_t kRegLength = 24;
constexpr size_t kRegFlags = 28;

constexpr char kCreator[] = "Veridan imagemgm lib";

// Assembles the value byte by byte, so the result does not depend on the host's byte order or on
// the alignment of p. The bytes 00 00 10 00 give 0x100000.
uint32_t Le32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

uint64_t Le64(const uint8_t* p) {
    return uint64_t{Le32(p)} | uint64_t{Le32(p + 4)} << 32;
}

void PutLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

void PutLe64(uint8_t* p, uint64_t v) {
    PutLe32(p, static_cast<uint32_t>(v));
    PutLe32(p + 4, static_cast<uint32_t>(v >> 32));
}

// Rounds to the next multiple of unit and leaves exact multiples alone: 4097 with unit 4096 gives
// 8192, and 4096 stays 4096. The unit must not be 0, and v + unit - 1 has to fit in 64 bits.
uint64_t RoundUp(uint64_t v, uint64_t unit) {
    return (v + unit - 1) / unit * unit;
}

// Subtracting 1 flips the lowest set bit and those below it, so the AND is 0 when just one bit was
// set. 0x300000 leaves 0x200000 and is refused. Zero would pass the second test, which is why it
// is excluded first.
bool PowerOfTwo(uint64_t v) {
    return v != 0 && (v & (v - 1)) == 0;
}

bool ValidBlockSize(uint64_t v) {
    return PowerOfTwo(v) && v >= kMinBlock && v <= kMaxBlock;
}

bool ValidSectorSize(uint32_t v) {
    return v == 512 || v == 4096;
}

// Treats both ranges as half-open, so neighbours that merely touch do not overlap: 1 to 2 MiB and
// 2 to 3 MiB are clear of each other. The sums must not wrap, so callers check offsets and lengths
// against the file size first.
bool Overlaps(uint64_t a, uint64_t aLength, uint64_t b, uint64_t bLength) {
    return a < b + bLength && b < a + aLength;
}

bool AllZero(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (p[i] != 0) {
            return false;
        }
    }
    return true;
}

// Objects of the layers are made in the disk's memory and released with
// their own destructor.
template <class T>
void Destroy(T*& p) {
    delete p;
    p = nullptr;
}

}  // namespace

// ---- geometry --------------------------------------------------------------

void GetVHDXGeometry(uint64_t sectors, FormatInfo*, uint64_t& cylinders, uint32_t& heads,
                     uint32_t& sectorsPerTrack) {
    // The geometry follows from the sector count alone; the format argument has no influence on
    // it.
    CalculateLBAGeometry(sectors, cylinders, heads, sectorsPerTrack);
}

// ---- the extent ------------------------------------------------------------

Result ImExtentVhdx::Open(IMultiPartFile* file, VHDX::ConcatenatedDataBlock* dataBlock,
                          VHDX::ConcatenatedSectorBitmap* sectorBitmap, VHDX::VhdxBat* bat,
                          bool hasParent) {
    // May be called again on an extent already in use: SetUpPayload does so after it has rebuilt
    // the BAT and the data block, and the new pointers replace the old ones. The extent owns none
    // of them. The sector bitmap may be null only for an image without a parent.
    if (file == nullptr || dataBlock == nullptr || bat == nullptr ||
        (hasParent && sectorBitmap == nullptr)) {
        return Report(api::kErrInvalid, kSource, __LINE__);
    }
    m_pFile = file;
    m_pDataBlock = dataBlock;
    m_pSectorBitmap = sectorBitmap;
    m_pBat = bat;
    m_hasParent = hasParent;
    return api::kOk;
}

// The extent deletes itself here, so the caller must drop its pointer afterwards, also when an
// error is returned. The disk passes false, because it shares the file with the extent and closes
// it itself.
Result ImExtentVhdx::Close(bool closeFile) {
    Result r = api::kOk;
    if (closeFile && m_pFile != nullptr) {
        r = m_pFile->Close();
    }
    m_pFile = nullptr;
    delete this;
    return r;
}

uint32_t ImExtentVhdx::GetSectorSize() {
    return m_pDisk->GetSectorSize();
}

// The disk counts in bytes and the extent in sectors: 10 GiB with 512-byte sectors gives 20971520.
uint64_t ImExtentVhdx::GetCapacity() {
    return m_pDisk->GetDiskBytes() / GetSectorSize();
}

uint32_t ImExtentVhdx::GetBlockSize() {
    return m_pDisk->GetBlockBytes() / GetSectorSize();
}

// Alternates between two sources: the data block delivers what the image stores, and where it
// stops, the allocation map tells how far the parent has to fill in. Each turn either advances or
// returns, because a run of 0 is refused and the parent has to deliver its whole piece.
Result ImExtentVhdx::ReadBytes(uint64_t offset, void* buffer, size_t length, size_t& done,
                               uint32_t flags) {
    // Stays 0 on failure, even when the first part of the buffer has been filled already; the
    // total is published at the end.
    done = 0;
    if (m_pDataBlock == nullptr || (m_hasParent && m_pSectorBitmap == nullptr)) {
        return Report(api::kErrInvalid, kSource, __LINE__);
    }
    auto* out = static_cast<uint8_t*>(buffer);
    const uint32_t sectorSize = GetSectorSize();
    size_t got = 0;
    while (got < length) {
        size_t piece = 0;
        // Asks for the whole remainder. The data block may deliver less, and the point where it
        // stops is where the parent takes over. A null buffer is passed on as null instead of
        // being offset by got.
        Result r = m_pDataBlock->ReadBytes(offset + got, length - got,
                                           out != nullptr ? out + got : nullptr, piece, flags);
        if (r != api::kOk) {
            return Report(r, kSource, __LINE__);
        }
        got += piece;
        if (got >= length) {
            break;
        }
        // What the file does not store comes from the parent.
        if (!m_hasParent) {
            return Report(kErrDamaged, kSource, __LINE__);
        }
        const uint64_t remaining = length - got;
        const uint64_t sector = (offset + got) / sectorSize;
        // Counts whole sectors, so a remainder smaller than one gives 0. The call below then asks
        // for 1, since the lookup rejects a count of 0.
        uint64_t sectors = remaining / sectorSize;
        uint64_t run = 0;
        bool stored = false;
        // Passing true makes blocks in states 1 to 3 count as stored. The data block is expected
        // to deliver those itself, so finding one here is an error and not a reason to ask the
        // parent.
        r = GetExtentAllocationRangeInternal(sector, sectors > 0 ? sectors : 1, true, &run,
                                             &stored);
        if (r != api::kOk) {
            return Report(r, kSource, __LINE__);
        }
        if (stored || run == 0) {
            // The block said it stores less than the map says it does.
            return Report(kErrDamaged, kSource, __LINE__);
        }
        // The run counts from the start of the sector the read is in.
        const uint64_t runEnd = (sector + run) * sectorSize - (offset + got);
        // With 512-byte sectors, a read that stands at byte 1636 is in sector 3. A run of 2
        // sectors ends at byte 2560, so at most 924 bytes are taken from the parent before the
        // loop goes round again.
        const size_t n = static_cast<size_t>(runEnd < remaining ? runEnd : remaining);
        ImageDisk* parent = nullptr;
        // An error ends the read, whereas success with a null parent lets the range read as zeros.
        // The two outcomes must stay apart, or a refused parent would silently turn into zeros.
        r = m_pDisk->GetUsableParent(&parent);
        if (r != api::kOk) {
            return Report(r, kSource, __LINE__);
        }
        if (parent != nullptr) {
            size_t fromParent = 0;
            r = parent->ReadBytes(offset + got, out != nullptr ? out + got : nullptr, n, fromParent,
                                  flags);
            // A short read counts as a failure, since the gap would otherwise be reported to the
            // caller as data.
            if (r == api::kOk && fromParent != n) {
                r = api::kErrRead;
            }
            if (r != api::kOk) {
                if (m_pLog != nullptr) {
                    m_pLog->RootError(static_cast<int32_t>(r), 0, "parent_disk->ReadBytes failed",
                                      kSource, __LINE__);
                    m_pLog->AddRootErrorParam("imagemgm", "ParentDiskReadBytes", "");
                }
                return Report(r, kSource, __LINE__);
            }
        } else if (out != nullptr && (flags & kNoZeroFill) == 0) {
            // With kNoZeroFill the old bytes of the buffer remain in place, and the range still
            // counts as read.
            std::memset(out + got, 0, n);
        }
        got += n;
    }
    done = got;
    return api::kOk;
}

// The write goes to the data block as one call, so done ends as either 0 or the full length. A
// failure may still have written part of the data. The two unnamed parameters have no effect.
Result ImExtentVhdx::WriteBytes(uint64_t offset, const void* buffer, size_t length, uint32_t,
                                size_t& done, uint32_t) {
    done = 0;
    if (m_pDataBlock == nullptr) {
        return Report(api::kErrInvalid, kSource, __LINE__);
    }
    // A partial sector of a child is completed from its parent: never from
    // a parent that was refused.
    if (m_hasParent) {
        ImageDisk* parent = nullptr;
        Result r = m_pDisk->GetUsableParent(&parent);
        if (r != api::kOk) {
            return Report(r, kSource, __LINE__);
        }
    }
    // The new GUID has to be on the file before the payload changes. In the reverse order, an
    // interruption between the two would leave changed data under the GUID that existing children
    // recorded, and they would accept it.
    Result r = m_pDisk->BeforeDataWrite();
    if (r != api::kOk) {
        return Report(r, kSource, __LINE__);
    }
    r = m_pDataBlock->WriteBytes(offset, length, buffer);
    if (r != api::kOk) {
        return Report(r, kSource, __LINE__);
    }
    done = length;
    return api::kOk;
}

// Tells for one sector whether the image stores it and how many sectors, from there to the end of
// the block at most, share the answer. zeroIsStored decides what blocks in states 1 to 3 report:
// the read path passes true, while GetBlockAllocRange passes false.
Result ImExtentVhdx::GetBlockAllocRangeInternal(uint64_t block, uint32_t sectorInBlock,
                                                bool zeroIsStored, uint32_t* run, bool* stored) {
    if (m_pBat == nullptr || (m_hasParent && m_pSectorBitmap == nullptr) || run == nullptr ||
        stored == nullptr) {
        return Report(api::kErrInvalid, kSource, __LINE__);
    }
    const uint64_t perBlock = GetBlockSize();
    const uint64_t capacity = GetCapacity();
    // Rounds the number of blocks up, so a partly used last block is accepted: 5000 sectors at
    // 2048 per block make 3 blocks, numbered 0 to 2.
    if (perBlock == 0 || block >= (capacity + perBlock - 1) / perBlock) {
        return Report(api::kErrInvalid, kSource, __LINE__);
    }
    const uint64_t first = block * perBlock;
    // Shortens the last block to what the disk has left. With 5000 sectors and 2048 per block,
    // block 2 starts at sector 4096 and has 904 sectors. A query at position 900 gets a run of at
    // most 4, and position 904 is refused.
    const uint64_t blockLength = capacity - first < perBlock ? capacity - first : perBlock;
    if (sectorInBlock >= blockLength) {
        return Report(api::kErrInvalid, kSource, __LINE__);
    }
    uint64_t entry = 0;
    Result r = m_pDisk->GetBatEntry(block, &entry);
    if (r != api::kOk) {
        return Report(r, kSource, __LINE__);
    }
    const uint32_t rest = static_cast<uint32_t>(blockLength - sectorInBlock);
    switch (entry & kStateMask) {
        case kNotPresent:
            *stored = false;
            *run = rest;
            return api::kOk;
        case kUndefined:
        case kZero:
        case kUnmapped:
            *stored = zeroIsStored;
            *run = rest;
            return api::kOk;
        case kFullyPresent:
            *stored = true;
            *run = rest;
            return api::kOk;
        case kPartiallyPresent: {
            // A partial block needs a parent to complete it, so without one this state contradicts
            // the rest of the image.
            if (!m_hasParent) {
                return Report(kErrDamaged, kSource, __LINE__);
            }
            const uint64_t sector = first + sectorInBlock;
            bool set = false;
            r = m_pSectorBitmap->GetBitState(sector, set);
            uint64_t distance = 0;
            if (r == api::kOk) {
                // Searches for the first bit of the opposite value; the distance to it is the
                // length of the run. The search ends with the block, because the next one has its
                // own BAT entry and may be in another state.
                r = m_pSectorBitmap->LookupBit(sector, rest, !set, distance);
            }
            if (r != api::kOk) {
                return Report(r, kSource, __LINE__);
            }
            *stored = set;
            *run = static_cast<uint32_t>(distance < rest ? distance : rest);
            return api::kOk;
        }
        default:
            return Report(kErrDamaged, kSource, __LINE__);
    }
}

Result ImExtentVhdx::GetBlockAllocRange(uint64_t block, uint32_t sectorInBlock, uint32_t* run,
                                        bool* allocated) {
    return GetBlockAllocRangeInternal(block, sectorInBlock, false, run, allocated);
}

// Joins the answers for consecutive blocks into one run for as long as the state stays the same.
// The run may be shorter than the count asked for, so a caller that needs the whole range has to
// ask again behind it. Both outputs are written on success only.
Result ImExtentVhdx::GetExtentAllocationRangeInternal(uint64_t first, uint64_t count,
                                                      bool zeroIsStored, uint64_t* run,
                                                      bool* stored) {
    const uint64_t perBlock = GetBlockSize();
    const uint64_t capacity = GetCapacity();
    if (perBlock == 0 || capacity == 0 || count == 0 || first >= capacity || run == nullptr ||
        stored == nullptr) {
        return Report(api::kErrInvalid, kSource, __LINE__);
    }
    // Clips the request to the end of the disk by comparing with the sectors left, so first +
    // count is not computed and cannot overflow.
    const uint64_t want = count < capacity - first ? count : capacity - first;
    uint64_t covered = 0;
    bool state = false;
    while (covered < want) {
        const uint64_t sector = first + covered;
        uint32_t piece = 0;
        bool pieceState = false;
        Result r =
            GetBlockAllocRangeInternal(sector / perBlock, static_cast<uint32_t>(sector % perBlock),
                                       zeroIsStored, &piece, &pieceState);
        if (r != api::kOk) {
            return Report(r, kSource, __LINE__);
        }
        // A piece of 0 would leave covered where it is, and the loop would not end.
        if (piece == 0) {
            return Report(kErrDamaged, kSource, __LINE__);
        }
        if (covered == 0) {
            state = pieceState;
        } else if (pieceState != state) {
            break;
        }
        // For first 1000, count 5000 and 2048 sectors per block on a large disk, the pieces are
        // 1048, 2048 and 2048 as long as the state holds. Their sum of 5144 is cut to 5000 below.
        covered += piece;
        // A run that ends inside its block ends the answer.
        if ((sector + piece) % perBlock != 0 && sector + piece < capacity) {
            break;
        }
    }
    *run = covered < want ? covered : want;
    *stored = state;
    return api::kOk;
}

// ---- the disk: small pieces --------------------------------------------------

ImDiskVhdx::~ImDiskVhdx() = default;

// Reports the failure with its line and yields the result to return, so that a failure can be
// logged and returned in one statement. A caller that fails for the same reason usually reports
// again, which leaves a trail through the levels.
Result ImDiskVhdx::Fail(Result code, int line) const {
    return ImBase::Report(code, kSource, line);
}

// Chooses the path for structures that must survive an interruption. Region tables, metadata, BAT
// and sector bitmap are initialised with its result, so a logged file has to be made before they
// are.
IMultiPartFile* ImDiskVhdx::MetaFile() {
    return m_pSecureFile != nullptr ? static_cast<IMultiPartFile*>(m_pSecureFile) : m_pFile;
}

// The answer is in sectors. An image has a single extent, so an index other than 0 gives 0, as
// does a disk whose extent or sector size is not set up yet.
uint64_t ImDiskVhdx::GetExtentSize(uint32_t index) {
    if (index != 0 || GetExtent(0) == nullptr || m_sectorSize == 0) {
        return 0;
    }
    return m_diskSize / m_sectorSize;
}

void ImDiskVhdx::GetGeometry(uint64_t& cylinders, uint32_t& heads, uint32_t& sectorsPerTrack) {
    cylinders = 0;
    heads = 0;
    sectorsPerTrack = 0;
    if (GetExtent(0) != nullptr) {
        CalculateLBAGeometry(GetSize(), cylinders, heads, sectorsPerTrack);
    }
}

void ImDiskVhdx::GetUuid(uint8_t uuid[16]) {
    std::memcpy(uuid, m_page83, 16);
}

// Leaves info untouched when no metadata is loaded. No more than sizeof(VhdxFormatInfo) bytes are
// written, and CreateInternal relies on this when it passes a VhdxFormatInfo in place of a
// FormatInfo.
void ImDiskVhdx::GetFormatInfo(FormatInfo* info, bool forChild) {
    if (info == nullptr || m_pMetadata == nullptr) {
        return;
    }
    VhdxFormatInfo v = {};
    v.kind = m_hasParent ? 3 : 0;
    std::memcpy(v.page83, m_page83, 16);
    v.logicalSectorSize = m_sectorSize;
    v.physicalSectorSize = m_physicalSectorSize;
    v.blockSize = m_blockSize;
    if (forChild) {
        // Describes a child to be made over this disk instead of the disk itself: kind 3 with 1
        // MiB blocks. The sector sizes and the page 83 identifier stay those of this disk, since a
        // child has to match them.
        v.kind = 3;
        v.blockSize = kMinBlock;
    }
    std::memcpy(info, &v, sizeof v);
}

// Fills in the fields left at zero and keeps those the caller set. Kind 1 is fixed, 2 dynamic and
// 3 a child. The kind has to be settled before the block size, whose default depends on it: 1 MiB
// for a child and 32 MiB otherwise.
Result ImDiskVhdx::AppendFormatInfo(VhdxFormatInfo* info, bool hasParent) {
    if (info == nullptr) {
        return Fail(api::kErrInvalid, __LINE__);
    }
    if (info->kind == 0) {
        info->kind = hasParent ? 3 : 2;
    }
    if (info->logicalSectorSize == 0) {
        info->logicalSectorSize = 512;
    }
    if (info->physicalSectorSize == 0) {
        info->physicalSectorSize = 512;
    }
    // An identifier of zeros counts as not given, so one is generated from the times of the image
    // file. Without a file the times stay 0.
    if (AllZero(info->page83, 16)) {
        uint64_t times[3] = {};
        if (m_pFile != nullptr) {
            Result r = m_pFile->GetTimes(&times[0], &times[1], &times[2]);
            if (r != api::kOk) {
                return Fail(r, __LINE__);
            }
        }
        generate_id(times[0] + 2 * times[2], info->page83);
    }
    if (info->blockSize == 0) {
        info->blockSize = info->kind == 3 ? kMinBlock : 0x2000000;
    }
    return api::kOk;
}

// ---- headers -------------------------------------------------------------------

// Gives the header a new file write GUID and, when asked, a new data write
// GUID, and writes both copies.
Result ImDiskVhdx::NewHeaderGuids(bool fileGuid, bool dataGuid) {
    // Starts from the active header, so the fields that are not renewed, such as the position of
    // the log, survive. The flush at the end puts the change on the file before the caller goes
    // on, which BeforeDataWrite depends on.
    auto* header = static_cast<uint8_t*>(m_pMemMgr->Malloc(kHeaderBytes, api::kMallocZero));
    if (header == nullptr) {
        return Fail(api::kErrNoMemory, __LINE__);
    }
    auto* h = reinterpret_cast<VHDX::Header*>(header);
    Result r = m_pHeaders->ReadActiveHeader(h);
    if (r == api::kOk) {
        uint64_t times[3] = {};
        m_pFile->GetTimes(&times[0], &times[1], &times[2]);
        if (fileGuid) {
            generate_id(times[0] + times[1] + times[2], header + kHdrFileWriteGuid);
        }
        if (dataGuid) {
            // The extra 1 gives this call another seed than the one above when both GUIDs are
            // renewed together.
            generate_id(times[0] + times[1] + times[2] + 1, header + kHdrDataWriteGuid);
        }
        r = m_pHeaders->WriteHeader(h, false);
    }
    if (r == api::kOk) {
        r = m_pFile->Flush(0);
    }
    m_pMemMgr->Free(header);
    return r == api::kOk ? r : Fail(r, __LINE__);
}

// Renews the data write GUID once and then stays quiet until somebody takes it. Two writes in a
// row cost one header update. After GetDataModificationId has handed the GUID to a child, the next
// write makes a new one, and that child no longer matches this disk.
Result ImDiskVhdx::BeforeDataWrite() {
    if (m_dataGuidFresh) {
        return api::kOk;
    }
    if (m_pHeaders == nullptr) {
        return Fail(api::kErrInvalid, __LINE__);
    }
    Result r = NewHeaderGuids(false, true);
    if (r != api::kOk) {
        return Fail(r, __LINE__);
    }
    // Set after the header has been written, so a failed renewal is tried again by the next write.
    m_dataGuidFresh = true;
    return api::kOk;
}

// Reads the GUID from the active header in the file. On success the call has a side effect on
// later writes, so code that merely wants to compare has to restore m_dataGuidFresh, as
// ValidateParentDiskModifId does.
Result ImDiskVhdx::GetDataModificationId(GUID* id) {
    if (m_pHeaders == nullptr || id == nullptr) {
        return Fail(api::kErrInvalid, __LINE__);
    }
    auto* header = static_cast<uint8_t*>(m_pMemMgr->Malloc(kHeaderBytes, api::kMallocZero));
    if (header == nullptr) {
        return Fail(api::kErrNoMemory, __LINE__);
    }
    Result r = m_pHeaders->ReadActiveHeader(reinterpret_cast<VHDX::Header*>(header));
    if (r == api::kOk) {
        std::memcpy(id, header + kHdrDataWriteGuid, 16);
        // Whoever took it (a child) must see this disk's next write.
        m_dataGuidFresh = false;
    }
    m_pMemMgr->Free(header);
    return r == api::kOk ? r : Fail(r, __LINE__);
}

// ---- BAT access ------------------------------------------------------------------

Result ImDiskVhdx::GetBatEntry(uint64_t block, uint64_t* entry) {
    if (m_pBat == nullptr) {
        return Fail(api::kErrInvalid, __LINE__);
    }
    VHDX::BatTableEntry e = {};
    Result r = m_pBat->GetEntryForDataBlock(block, e);
    if (r != api::kOk) {
        return Fail(r, __LINE__);
    }
    std::memcpy(entry, &e, 8);
    return api::kOk;
}

// Expects m_pBat to exist, so SetUpPayload must have run. The entry is the complete word, offset
// and state combined.
Result ImDiskVhdx::SetBatEntry(uint64_t block, uint64_t entry) {
    VHDX::BatTableEntry e = {};
    std::memcpy(&e, &entry, 8);
    Result r = m_pBat->SetEntryForDataBlock(block, e);
    return r == api::kOk ? r : Fail(r, __LINE__);
}

// ---- opening ---------------------------------------------------------------------

// The regions the file names must lie inside it, past its first megabyte,
// clear of each other, and be large enough for what they hold.
Result ImDiskVhdx::CheckRegions(uint64_t fileSize, uint64_t batOffset, uint64_t batLength,
                                uint64_t metaOffset, uint64_t metaLength, uint64_t logOffset,
                                uint64_t logLength) {
    const uint64_t regions[3][2] = {
        {batOffset, batLength}, {metaOffset, metaLength}, {logOffset, logLength}};
    for (uint32_t i = 0; i < 3; ++i) {
        const uint64_t at = regions[i][0];
        const uint64_t length = regions[i][1];
        // at > fileSize is tested before the subtraction, so fileSize - at cannot wrap. Comparing
        // at + length with the file size could overflow for a very large offset.
        if (at % kMiB != 0 || length % kMiB != 0 || length == 0 || at < kMiB || at > fileSize ||
            length > fileSize - at) {
            return Fail(kErrDamaged, __LINE__);
        }
        // Comparing a region with those before it covers each pair once: 1 with 0, then 2 with 0
        // and 1. The earlier ones have passed the range check by then, so the sums in Overlaps
        // stay within the file size.
        for (uint32_t j = 0; j < i; ++j) {
            if (Overlaps(at, length, regions[j][0], regions[j][1])) {
                return Fail(kErrDamaged, __LINE__);
            }
        }
    }
    return api::kOk;
}

// Every stored block must lie inside the file, outside the regions and
// clear of every other block: a write through one entry must never land in
// what another names.
Result ImDiskVhdx::CheckBatEntries(uint64_t fileSize, const uint64_t (*regions)[2],
                                   uint32_t regionCount) {
    // Works in two steps: place() checks a stored range against the file and the regions and
    // collects it, then a sort brings to light the ranges that run into each other.
    const uint64_t blocks = (m_diskSize + m_blockSize - 1) / m_blockSize;
    uint64_t sbBlocks = 0;
    if (m_hasParent) {
        // Without a parent sbBlocks stays 0, and the pass over the sector-bitmap entries is
        // skipped.
        VHDX::VhdxBat::CalculateBatMetric(m_diskSize, m_blockSize, m_sectorSize, true, nullptr,
                                          nullptr, &sbBlocks, nullptr);
    }
    struct Range {
        uint64_t at;
        uint64_t length;
    };
    auto* used = static_cast<Range*>(m_pMemMgr->Malloc(
        static_cast<size_t>(blocks + sbBlocks) * sizeof(Range), api::kMallocZero));
    if (used == nullptr) {
        return Fail(api::kErrNoMemory, __LINE__);
    }
    uint64_t count = 0;
    Result r = api::kOk;
    // Returns false for a range that lies badly and records a good one. A data block or bitmap
    // block is placed at most once, so count cannot pass the blocks + sbBlocks slots allocated
    // above.
    auto place = [&](uint64_t at, uint64_t length) {
        if (at < kMiB || at > fileSize || length > fileSize - at) {
            return false;
        }
        for (uint32_t k = 0; k < regionCount; ++k) {
            if (Overlaps(at, length, regions[k][0], regions[k][1])) {
                return false;
            }
        }
        used[count++] = {at, length};
        return true;
    };
    for (uint64_t i = 0; r == api::kOk && i < blocks; ++i) {
        uint64_t entry = 0;
        r = GetBatEntry(i, &entry);
        if (r != api::kOk) {
            break;
        }
        const uint64_t state = entry & kStateMask;
        if (state == 4 || state == 5 || (state == kPartiallyPresent && !m_hasParent)) {
            r = kErrDamaged;
            break;
        }
        if (state != kFullyPresent && state != kPartiallyPresent) {
            continue;
        }
        const uint64_t start = i * m_blockSize;
        // The last block is measured by what the disk uses of it. A 40 MiB disk with 32 MiB blocks
        // needs just 8 MiB behind the offset of block 1, so a file that ends there is accepted.
        const uint64_t length =
            m_diskSize - start < m_blockSize ? m_diskSize - start : uint64_t{m_blockSize};
        if (!place(entry & kOffsetMask, length)) {
            r = kErrDamaged;
        }
    }
    for (uint64_t k = 0; r == api::kOk && k < sbBlocks; ++k) {
        VHDX::BatTableEntry e = {};
        r = m_pBat->GetEntryForSBBlock(k, e);
        if (r != api::kOk) {
            break;
        }
        uint64_t entry = 0;
        std::memcpy(&entry, &e, 8);
        const uint64_t state = entry & kStateMask;
        if (state == kNotPresent) {
            continue;
        }
        // A bitmap block takes 1 MiB whatever the block size of the image is. It is either absent
        // or fully present; any other state is refused.
        if (state != kFullyPresent || !place(entry & kOffsetMask, kMiB)) {
            r = kErrDamaged;
        }
    }
    if (r == api::kOk && count > 1) {
        // Once the ranges are sorted by offset, comparing neighbours is enough to find an overlap.
        // A 2 MiB range at 5 MiB ends at 7 MiB and collides with one that starts at 6 MiB.
        // Comparing all pairs would grow with the square of the block count.
        std::sort(used, used + count, [](const Range& a, const Range& b) { return a.at < b.at; });
        for (uint64_t i = 1; i < count && r == api::kOk; ++i) {
            if (used[i - 1].at + used[i - 1].length > used[i].at) {
                r = kErrDamaged;
            }
        }
    }
    m_pMemMgr->Free(used);
    return r == api::kOk ? r : Fail(r, __LINE__);
}

// The items every image has, checked.
Result ImDiskVhdx::ReadItems(bool* hasParent) {
    uint8_t params[8] = {};
    uint8_t size[8] = {};
    uint8_t logical[4] = {};
    uint8_t physical[4] = {};
    // A row names an item, where its bytes go, the exact length it must have and whether an image
    // has to carry it. The length is checked as the table states it and again as it was read, so a
    // buffer is filled completely or the open fails.
    struct Item {
        const GUID* id;
        uint8_t* value;
        uint32_t length;
        bool required;
    } const items[] = {
        {&VHDX::METADATA_TBL_ENTRY_GUID_FILE_PARAMS, params, 8, true},
        {&VHDX::METADATA_TBL_ENTRY_GUID_VDISK_SIZE, size, 8, true},
        {&VHDX::METADATA_TBL_ENTRY_GUID_LOG_SECT_SIZE, logical, 4, true},
        {&VHDX::METADATA_TBL_ENTRY_GUID_PHYS_SECT_SIZE, physical, 4, false},
        {&VHDX::METADATA_TBL_ENTRY_GUID_PAGE83_DATA, m_page83, 16, false},
    };
    for (const Item& item : items) {
        uint32_t length = 0;
        Result r = m_pMetadata->GetMetadataLength(*item.id, length);
        // An absent optional item leaves its buffer as it was. For the physical sector size that
        // means 0, which is replaced by the logical size below.
        if (r == api::kErrNothing && !item.required) {
            continue;
        }
        if (r != api::kOk) {
            // A required item that is missing makes the image damaged. Passing kErrNothing on
            // would look to callers like an optional thing that was not found.
            return Fail(r == api::kErrNothing ? kErrDamaged : r, __LINE__);
        }
        if (length != item.length) {
            return Fail(kErrDamaged, __LINE__);
        }
        r = m_pMetadata->ReadMetadata(*item.id, item.value, item.length, length);
        if (r != api::kOk) {
            return Fail(r, __LINE__);
        }
        if (length != item.length) {
            return Fail(kErrDamaged, __LINE__);
        }
    }
    m_blockSize = Le32(params);
    const uint64_t diskSize = Le64(size);
    m_sectorSize = Le32(logical);
    m_physicalSectorSize = Le32(physical);
    if (m_physicalSectorSize == 0) {
        m_physicalSectorSize = m_sectorSize;
    }
    // Code further on divides by the block and sector sizes without looking again, so this is
    // where they are pinned down: blocks are a power of two from 1 to 256 MiB, sectors have 512 or
    // 4096 bytes, and the disk is a whole number of sectors up to 64 TiB.
    if (!ValidBlockSize(m_blockSize) || diskSize == 0 || diskSize > kMaxDiskBytes ||
        diskSize % 512 != 0 || !ValidSectorSize(m_sectorSize) ||
        !ValidSectorSize(m_physicalSectorSize) || diskSize % m_sectorSize != 0) {
        return Fail(kErrDamaged, __LINE__);
    }
    m_diskSize = diskSize;
    *hasParent = (Le32(params + 4) & kHasParentBit) != 0;
    return api::kOk;
}

// On success the caller owns *item and has to release it with m_pMemMgr->Free; on failure it is
// null and the length 0. The item may carry padding behind the locator, since WriteParentLocator
// stores it with a zeroed tail.
Result ImDiskVhdx::ReadParentLocator(uint8_t** item, uint32_t* length) {
    *item = nullptr;
    *length = 0;
    uint32_t n = 0;
    Result r = m_pMetadata->GetMetadataLength(VHDX::METADATA_TBL_ENTRY_GUID_PARENT_LOCATOR, n);
    if (r != api::kOk) {
        // This is called for images marked as having a parent, so a missing locator contradicts
        // the mark and counts as damage.
        return Fail(r == api::kErrNothing ? kErrDamaged : r, __LINE__);
    }
    if (n == 0 || n > kMaxLocatorBytes) {
        return Fail(kErrDamaged, __LINE__);
    }
    auto* data = static_cast<uint8_t*>(m_pMemMgr->Malloc(n, api::kMallocZero));
    if (data == nullptr) {
        return Fail(api::kErrNoMemory, __LINE__);
    }
    uint32_t got = 0;
    r = m_pMetadata->ReadMetadata(VHDX::METADATA_TBL_ENTRY_GUID_PARENT_LOCATOR, data, n, got);
    if (r == api::kOk && got != n) {
        r = api::kErrInvalid;
    }
    if (r != api::kOk) {
        m_pMemMgr->Free(data);
        return Fail(r, __LINE__);
    }
    *item = data;
    *length = n;
    return api::kOk;
}

// The parent path the locator names becomes the disk's candidate.
Result ImDiskVhdx::AddLocatorParentPath() {
    const char* self = m_pFile->GetPartPath(0);
    if (self == nullptr) {
        return Fail(api::kErrInvalid, __LINE__);
    }
    uint8_t* item = nullptr;
    uint32_t length = 0;
    Result r = ReadParentLocator(&item, &length);
    if (r != api::kOk) {
        return Fail(r, __LINE__);
    }
    VHDX::ParentLocatorCache cache(m_pMemMgr, m_pLog);
    VHDX::ParentLocatorAdapter adapter(m_pMemMgr, m_pLog);
    char* path = nullptr;
    r = cache.Init(item, length);
    if (r == api::kOk) {
        r = adapter.Init(&cache, self);
    }
    uint32_t needed = 0;
    bool tooSmall = false;
    if (r == api::kOk) {
        // The first call passes no buffer and serves to learn the length. It has to say that the
        // buffer was too small and name a nonzero length; anything else is refused, and so is a
        // path of 4096 bytes or more.
        r = adapter.GetParentPath(nullptr, 0, needed, tooSmall);
        if (r == api::kOk && (needed == 0 || !tooSmall || needed >= kPathMax)) {
            r = api::kErrInvalid;
        }
    }
    if (r == api::kOk) {
        // One byte more than the reported length, in zeroed memory, leaves room for a terminator.
        path = static_cast<char*>(m_pMemMgr->Malloc(needed + 1, api::kMallocZero));
        r = path == nullptr ? api::kErrNoMemory : api::kOk;
    }
    if (r == api::kOk) {
        uint32_t again = 0;
        r = adapter.GetParentPath(path, needed + 1, again, tooSmall);
        // The second answer must agree with the first. With another length, or a buffer that is
        // still too small, the path could be incomplete and would lead to the wrong parent.
        if (r == api::kOk && (again != needed || tooSmall)) {
            r = api::kErrInvalid;
        }
    }
    if (r == api::kOk) {
        r = AddParentPath(path);
    }
    m_pMemMgr->Free(path);
    m_pMemMgr->Free(item);
    return r == api::kOk ? r : Fail(r, __LINE__);
}

// Rebuilds the BAT, the sector bitmap and the data block from the current sizes and m_hasParent,
// so those members must be set beforehand. It runs at the end of opening and creating, and again
// when a parent is detached. The bitmap and the data block go before the BAT, because they were
// given a pointer to it.
Result ImDiskVhdx::SetUpPayload(IMultiPartFile* file, uint64_t batOffset, uint64_t batLength) {
    Destroy(m_pSectorBitmap);
    Destroy(m_pDataBlock);
    Destroy(m_pBat);
    m_pBat = api::MemNew<VHDX::VhdxBat>(m_pMemMgr, m_pMemMgr, m_pLog);
    if (m_pBat == nullptr) {
        return Fail(api::kErrNoMemory, __LINE__);
    }
    Result r = m_pBat->Init(MetaFile(), batOffset, batLength, m_diskSize, m_blockSize, m_sectorSize,
                            m_hasParent);
    if (r != api::kOk) {
        return Fail(r, __LINE__);
    }
    const uint64_t capacity = m_diskSize / m_sectorSize;
    if (m_hasParent) {
        m_pSectorBitmap = api::MemNew<VHDX::ConcatenatedSectorBitmap>(m_pMemMgr, m_pMemMgr, m_pLog);
        if (m_pSectorBitmap == nullptr) {
            return Fail(api::kErrNoMemory, __LINE__);
        }
        r = m_pSectorBitmap->Init(m_pBat, MetaFile(), m_pAllocator, capacity);
        if (r != api::kOk) {
            return Fail(r, __LINE__);
        }
    }
    m_pDataBlock = api::MemNew<VHDX::ConcatenatedDataBlock>(m_pMemMgr, m_pMemMgr, m_pLog, this);
    if (m_pDataBlock == nullptr) {
        return Fail(api::kErrNoMemory, __LINE__);
    }
    // The payload gets the plain file, while the BAT and the bitmap above got MetaFile(). In
    // logged mode the log thus covers the structures and not the sector data. Without a parent the
    // bitmap pointer is null.
    r = m_pDataBlock->Init(file, m_pAllocator, m_pBat, m_pSectorBitmap, m_blockSize / m_sectorSize,
                           m_sectorSize, capacity, m_hasParent, 0);
    if (r != api::kOk) {
        return Fail(r, __LINE__);
    }
    // When the payload is rebuilt, the extent object stays the same, so pointers to it that were
    // handed out earlier remain valid. Open replaces what it refers to.
    auto* extent = static_cast<ImExtentVhdx*>(GetExtent(0));
    if (extent == nullptr) {
        extent = api::MemNew<ImExtentVhdx>(m_pMemMgr, this, m_pMemMgr, m_pLog);
        if (extent == nullptr) {
            return Fail(api::kErrNoMemory, __LINE__);
        }
        r = extent->Open(file, m_pDataBlock, m_pSectorBitmap, m_pBat, m_hasParent);
        if (r == api::kOk) {
            r = SetExtent(extent);
        }
        if (r != api::kOk) {
            // The extent has not become part of the disk at this point, and Close(false) deletes
            // it without closing the shared file.
            extent->Close(false);
            return Fail(r, __LINE__);
        }
        return api::kOk;
    }
    r = extent->Open(file, m_pDataBlock, m_pSectorBitmap, m_pBat, m_hasParent);
    return r == api::kOk ? r : Fail(r, __LINE__);
}

// After success MetaFile() returns the logged file. The transaction log has to be initialised
// before this call. The regions, the metadata and the BAT have to be initialised after it, because
// they keep working with the file they are given then.
Result ImDiskVhdx::MakeSecureFile(IMultiPartFile* file) {
    m_pSecureFile = api::MemNew<VHDX::VhdxSecureFile>(m_pMemMgr, m_pMemMgr, m_pLog);
    if (m_pSecureFile == nullptr) {
        return Fail(api::kErrNoMemory, __LINE__);
    }
    Result r = m_pSecureFile->Init(file, m_pTransactionLog);
    if (r != api::kOk) {
        return Fail(r, __LINE__);
    }
    m_logged = true;
    return api::kOk;
}

// The managers open and create share; the allocator grows `file`.
Result ImDiskVhdx::MakeManagers(IMultiPartFile* file) {
    // Makes the six objects but initialises the allocator alone; the others need positions or
    // modes that become known later. If memory runs out, the objects made so far stay in their
    // members until CloseInternal releases them.
    m_pAllocator = api::MemNew<VHDX::FileAllocator>(m_pMemMgr, m_pMemMgr, m_pLog);
    m_pIdentifier = api::MemNew<VHDX::FileIdentifierManager>(m_pMemMgr, m_pMemMgr, m_pLog);
    m_pHeaders = api::MemNew<VHDX::HeaderManager>(m_pMemMgr, m_pMemMgr, m_pLog);
    m_pTransactionLog = api::MemNew<VHDX::VhdxTransactionLog>(m_pMemMgr, m_pMemMgr, m_pLog);
    m_pRegions = api::MemNew<VHDX::RegionTableComposite>(m_pMemMgr, m_pMemMgr, m_pLog);
    m_pMetadata = api::MemNew<VHDX::MetadataManager>(m_pMemMgr, m_pMemMgr, m_pLog);
    if (m_pAllocator == nullptr || m_pIdentifier == nullptr || m_pHeaders == nullptr ||
        m_pTransactionLog == nullptr || m_pRegions == nullptr || m_pMetadata == nullptr) {
        return Fail(api::kErrNoMemory, __LINE__);
    }
    Result r = m_pAllocator->Init(file, nullptr);
    if (r != api::kOk) {
        return Fail(r, __LINE__);
    }
    return api::kOk;
}

// Takes over the file once the signature matches, so an image of another format leaves this object
// as it was. A failure after that point leaves m_pFile and the managers set, and Close() has to
// clean them up. The password arguments are not used.
Result ImDiskVhdx::OpenInternal(IMultiPartFile* file, uint32_t flags, const void*, uint32_t) {
    if (m_pFile != nullptr || file == nullptr) {
        return Fail(api::kErrInvalid, __LINE__);
    }
    // Not ours unless it says so; silent, so that the next format is tried.
    char signature[8] = {};
    size_t got = 0;
    Result r = file->ReadBytes(0, signature, sizeof signature, &got, 0);
    if (r != api::kOk || got != sizeof signature || std::memcmp(signature, "vhdxfile", 8) != 0) {
        return api::kErrNotImplemented;
    }
    m_pFile = file;
    m_readOnly = (file->GetMode() & api::kFileWrite) == 0;
    uint64_t fileSize = 0;
    r = file->GetSize(&fileSize);
    if (r != api::kOk) {
        return Fail(r, __LINE__);
    }

    r = MakeManagers(file);
    if (r != api::kOk) {
        return r;
    }
    r = m_pIdentifier->Init(file);
    if (r == api::kOk) {
        VHDX::FileIdentifier id = {};
        r = m_pIdentifier->Read(id);
    }
    if (r == api::kOk) {
        r = m_pHeaders->Init(file);
    }
    if (r != api::kOk) {
        return Fail(r, __LINE__);
    }
    auto* header = static_cast<uint8_t*>(m_pMemMgr->Malloc(kHeaderBytes, api::kMallocZero));
    if (header == nullptr) {
        return Fail(api::kErrNoMemory, __LINE__);
    }
    r = m_pHeaders->ReadActiveHeader(reinterpret_cast<VHDX::Header*>(header));
    // The buffer was zeroed, so the fields can be taken before r is tested, and a single Free
    // serves success and failure alike.
    const uint32_t logVersion = header[kHdrLogVersion] | uint32_t{header[kHdrLogVersion + 1]} << 8;
    const uint64_t logLength = Le32(header + kHdrLogLength);
    const uint64_t logOffset = Le64(header + kHdrLogOffset);
    m_pMemMgr->Free(header);
    if (r != api::kOk) {
        return Fail(r, __LINE__);
    }
    // The replay works on the place in the file these fields name, so they are checked before the
    // log is touched. An empty log area, a misaligned one or one that reaches past the end of the
    // file stops the open.
    if (logVersion != 0 || logLength == 0 || logLength % kMiB != 0 || logOffset % kMiB != 0 ||
        logOffset < kMiB || logOffset > fileSize || logLength > fileSize - logOffset) {
        return Fail(kErrDamaged, __LINE__);
    }

    // A pending log comes first: what it holds may change everything below.
    r = m_pTransactionLog->Init(file, logOffset, logLength, m_pHeaders, false);
    bool empty = true;
    if (r == api::kOk) {
        r = m_pTransactionLog->IsLogEmpty(empty);
    }
    if (r != api::kOk) {
        return Fail(r, __LINE__);
    }
    if (!empty) {
        if (m_readOnly || (flags & kOpenNoReplay) != 0) {
            if (m_pLog != nullptr) {
                m_pLog->Error(static_cast<int32_t>(kErrUnusable), kSource, __LINE__,
                              "The image has a pending log, which only a writable open replays.");
            }
            return kErrUnusable;
        }
        r = m_pTransactionLog->FlushToFinalDst();
        // A replay may have lengthened the file. The region and BAT checks below compare with
        // fileSize, so it is read again.
        if (r == api::kOk) {
            r = file->GetSize(&fileSize);
        }
        if (r != api::kOk) {
            return Fail(r, __LINE__);
        }
    }
    if (!m_readOnly) {
        // Made after the replay and before the region table is opened, so that whatever is
        // initialised from MetaFile() below writes through the log. A read-only image has nothing
        // to log.
        if ((flags & kOpenVhdxLogged) != 0) {
            r = MakeSecureFile(file);
            if (r != api::kOk) {
                return Fail(r, __LINE__);
            }
        }
    }

    r = m_pRegions->Init(MetaFile(), false);
    uint8_t bat[32] = {};
    uint8_t meta[32] = {};
    if (r == api::kOk) {
        r = m_pRegions->GetRegionLocation(VHDX::REGION_TBL_ENTRY_GUID_BAT,
                                          *reinterpret_cast<VHDX::RegionTableEntry*>(bat));
    }
    if (r == api::kOk) {
        r = m_pRegions->GetRegionLocation(VHDX::REGION_TBL_ENTRY_GUID_METADATA,
                                          *reinterpret_cast<VHDX::RegionTableEntry*>(meta));
    }
    if (r != api::kOk) {
        return Fail(r == api::kErrNothing ? kErrDamaged : r, __LINE__);
    }
    // A region this code does not know may be skipped only when the file
    // says it is optional.
    GUID known[2] = {VHDX::REGION_TBL_ENTRY_GUID_BAT, VHDX::REGION_TBL_ENTRY_GUID_METADATA};
    uint32_t count = 0;
    // The first call passes no array and yields the count; the second fills an array of that size.
    r = m_pRegions->GetExistedRegionsTypes(nullptr, 0, count);
    GUID* types = nullptr;
    if (r == api::kOk && count > 0) {
        types = static_cast<GUID*>(m_pMemMgr->Malloc(sizeof(GUID) * count, api::kMallocZero));
        r = types == nullptr ? api::kErrNoMemory
                             : m_pRegions->GetExistedRegionsTypes(types, count, count);
    }
    for (uint32_t i = 0; r == api::kOk && i < count; ++i) {
        if (std::memcmp(&types[i], &known[0], 16) == 0 ||
            std::memcmp(&types[i], &known[1], 16) == 0) {
            continue;
        }
        uint8_t other[32] = {};
        r = m_pRegions->GetRegionLocation(types[i],
                                          *reinterpret_cast<VHDX::RegionTableEntry*>(other));
        // Bit 0 of the flags marks a region as required. An unknown region with that bit stops the
        // open, since ignoring it could lead to a wrong reading of the image.
        if (r == api::kOk && (Le32(other + kRegFlags) & 1) != 0) {
            r = kErrDamaged;
        }
    }
    m_pMemMgr->Free(types);
    if (r != api::kOk) {
        return Fail(r, __LINE__);
    }
    const uint64_t batOffset = Le64(bat + kRegOffset);
    const uint64_t batLength = Le32(bat + kRegLength);
    const uint64_t metaOffset = Le64(meta + kRegOffset);
    const uint64_t metaLength = Le32(meta + kRegLength);
    r = CheckRegions(fileSize, batOffset, batLength, metaOffset, metaLength, logOffset, logLength);
    if (r != api::kOk) {
        return Fail(r, __LINE__);
    }
    m_metaOffset = metaOffset;
    m_metaLength = metaLength;
    m_logOffset = logOffset;
    m_logLength = logLength;

    r = m_pMetadata->Init(MetaFile(), metaOffset, false);
    bool hasParent = false;
    if (r == api::kOk) {
        r = ReadItems(&hasParent);
    }
    if (r != api::kOk) {
        return Fail(r, __LINE__);
    }
    // Has to be set before the BAT is measured and SetUpPayload runs: a child also has
    // sector-bitmap entries in its table, so the same disk size needs more entries.
    m_hasParent = hasParent;
    if (m_hasParent) {
        r = AddLocatorParentPath();
        if (r != api::kOk) {
            return Fail(r, __LINE__);
        }
    }
    uint64_t entries = 0;
    // The region has to hold the whole table at 8 bytes an entry; 1 MiB is enough for 131072
    // entries. A table that does not fit would run into whatever follows the region.
    if (!VHDX::VhdxBat::CalculateBatMetric(m_diskSize, m_blockSize, m_sectorSize, m_hasParent,
                                           &entries, nullptr, nullptr, nullptr) ||
        entries > batLength / 8) {
        return Fail(kErrDamaged, __LINE__);
    }
    r = SetUpPayload(file, batOffset, batLength);
    if (r != api::kOk) {
        return Fail(r, __LINE__);
    }
    const uint64_t regions[4][2] = {
        {0, kMiB}, {batOffset, batLength}, {metaOffset, metaLength}, {logOffset, logLength}};
    // Needs m_pBat, so it comes after SetUpPayload. The first megabyte is passed as a region of
    // its own, next to the three the image names.
    r = CheckBatEntries(fileSize, regions, 4);
    if (r != api::kOk) {
        return Fail(r, __LINE__);
    }
    return api::kOk;
}

Result ImDiskVhdx::Open(IMultiPartFile* file, uint32_t flags, const void* password,
                        uint32_t passwordLength) {
    Result r = ImDisk::Open(file, flags, password, passwordLength);
    if (r == api::kOk) {
        // Only an image found whole, with its parent, is written to. A
        // writable open renews the file write GUID only; the data write
        // GUID waits for the first data write.
        if (!m_readOnly) {
            r = NewHeaderGuids(true, false);
            if (r != api::kOk) {
                m_opened = false;  // the file stays the caller's, who closes it
                return Fail(r, __LINE__);
            }
        }
        return api::kOk;
    }
    if (r != kErrNoParent) {
        return r;
    }
    // A parent that opened but was refused says why.
    for (ImageDisk* disk = this; disk != nullptr; disk = disk->GetParent()) {
        // Walks from this disk up through its parents, because the refusal may have happened
        // further up the chain. The first recorded reason replaces the general kErrNoParent;
        // without one, that code is returned.
        auto* vhdx = dynamic_cast<ImDiskVhdx*>(disk);
        if (vhdx != nullptr && vhdx->m_parentRefusal != api::kOk) {
            return Fail(vhdx->m_parentRefusal, __LINE__);
        }
    }
    return r;
}

// ---- creating ----------------------------------------------------------------------

Result ImDiskVhdx::CreateInternal(const char* path, uint32_t flags, const void*, uint32_t,
                                  ImDisk* parent, const char* parentPath, ImageCreationInfo* info) {
    // Settles the format first, then makes the file, reserves the regions and writes the
    // identifier, header, region table and metadata, with the blocks of a fixed image last.
    // info->size counts sectors, not bytes.
    if (m_pFile != nullptr || path == nullptr || info == nullptr || info->size == 0) {
        return Fail(api::kErrInvalid, __LINE__);
    }
    VhdxFormatInfo v;
    std::memcpy(&v, &info->format, sizeof v);
    if (parent != nullptr) {
        v.kind = 3;
        // A child that differs from a VHDX parent in these could never
        // be opened over it.
        auto* vhdx = dynamic_cast<ImDiskVhdx*>(parent);
        if (vhdx != nullptr) {
            VhdxFormatInfo p;
            vhdx->GetFormatInfo(reinterpret_cast<FormatInfo*>(&p), true);
            // Zero means that the caller left the field open and takes the parent's value. A value
            // that was given has to equal the parent's, otherwise the creation is refused before a
            // file exists.
            if ((v.logicalSectorSize != 0 && v.logicalSectorSize != p.logicalSectorSize) ||
                (v.physicalSectorSize != 0 && v.physicalSectorSize != p.physicalSectorSize) ||
                (!AllZero(v.page83, 16) && std::memcmp(v.page83, p.page83, 16) != 0)) {
                return Fail(api::kErrInvalid, __LINE__);
            }
            v.logicalSectorSize = p.logicalSectorSize;
            v.physicalSectorSize = p.physicalSectorSize;
            std::memcpy(v.page83, p.page83, 16);
        } else if (v.logicalSectorSize == 0 && ValidSectorSize(parent->GetSectorSize())) {
            v.logicalSectorSize = parent->GetSectorSize();
        }
    }
    // After this test kind 3 and a parent go together: a parent has forced kind 3 above, and kind
    // 3 without one is refused here. Kind 0 passes and gets its default from AppendFormatInfo.
    if (v.kind > 3 || (v.kind == 3 && parent == nullptr)) {
        return Fail(api::kErrInvalid, __LINE__);
    }
    // An explicit parentPath is recorded as the link instead of the path the parent was opened
    // from. Without a parent the value is not used.
    const char* linkPath =
        parentPath != nullptr || parent == nullptr ? parentPath : parent->GetFilePath(0);
    if (parent != nullptr && linkPath == nullptr) {
        return Fail(api::kErrInvalid, __LINE__);
    }

    IMultiPartFile* file = nullptr;
    Result r = CreateImageFileEx(m_pMemMgr, m_param.log, m_param.fileIo, path,
                                 (flags & kCreatePassThrough) != 0 ? kPassThrough : 0, &file);
    if (r != api::kOk) {
        return Fail(r, __LINE__);
    }
    // Until everything is written a failure leaves no file behind.
    file->SetDeleteOnExit(true);
    m_pFile = file;
    // Tells Close() that the disk made the file itself and has to close it even when the creation
    // did not finish. m_opened does not cover that case.
    m_createdFile = true;
    r = AppendFormatInfo(&v, parent != nullptr);
    if (r != api::kOk) {
        return Fail(r, __LINE__);
    }
    const bool child = v.kind == 3;
    // Comparing the sector count with a quotient keeps the product below from overflowing. With
    // 512-byte sectors the limit is 64 TiB / 512 = 137438953472 sectors.
    if (!ValidBlockSize(v.blockSize) || !ValidSectorSize(v.logicalSectorSize) ||
        !ValidSectorSize(v.physicalSectorSize) ||
        info->size > kMaxDiskBytes / v.logicalSectorSize) {
        return Fail(api::kErrInvalid, __LINE__);
    }
    m_sectorSize = v.logicalSectorSize;
    m_physicalSectorSize = v.physicalSectorSize;
    m_blockSize = v.blockSize;
    m_diskSize = info->size * m_sectorSize;
    m_hasParent = child;
    std::memcpy(m_page83, v.page83, 16);
    uint64_t entries = 0;
    uint64_t dataBlocks = 0;
    uint64_t ratio = 0;
    if (!VHDX::VhdxBat::CalculateBatMetric(m_diskSize, m_blockSize, m_sectorSize, child, &entries,
                                           &dataBlocks, nullptr, &ratio)) {
        return Fail(api::kErrInvalid, __LINE__);
    }

    r = MakeManagers(file);
    if (r != api::kOk) {
        return r;
    }
    // The table gets whole megabytes, as CheckRegions demands at the next open: 1000 entries take
    // 8000 bytes and get 1 MiB, 200000 entries take 1600000 bytes and get 2 MiB.
    const uint64_t batLength = RoundUp(entries * 8, kMiB);
    // Starts with a value that the test below refuses, so that position 0 must really come from
    // the allocator.
    uint64_t headerAt = 1;
    uint64_t batAt = 0;
    uint64_t metaAt = 0;
    uint64_t logAt = 0;
    // The first allocation must land at offset 0, where the identifier is written, so it has to
    // come before the BAT, the metadata and the log. For those three an offset of 0 counts as a
    // failure.
    r = m_pAllocator->Allocate(kMiB, headerAt, true);
    if (r == api::kOk) {
        r = m_pAllocator->Allocate(batLength, batAt, true);
    }
    if (r == api::kOk) {
        r = m_pAllocator->Allocate(kMiB, metaAt, false);
    }
    if (r == api::kOk) {
        r = m_pAllocator->Allocate(kMiB, logAt, true);
    }
    if (r != api::kOk) {
        return Fail(r, __LINE__);
    }
    if (headerAt != 0 || batAt == 0 || metaAt == 0 || logAt == 0) {
        return Fail(api::kErrInvalid, __LINE__);
    }
    m_metaOffset = metaAt;
    m_metaLength = kMiB;
    m_logOffset = logAt;
    m_logLength = kMiB;

    uint8_t identifier[kIdentifierBytes] = {};
    std::memcpy(identifier, "vhdxfile", 8);
    for (size_t i = 0; kCreator[i] != '\0'; ++i) {
        // Stores the low byte of a 16-bit little-endian character; the high byte is already zero.
        // The character with index 1 goes to byte 10. The scheme holds as long as kCreator is
        // plain ASCII.
        identifier[8 + 2 * i] = static_cast<uint8_t>(kCreator[i]);
    }
    r = m_pIdentifier->Init(file);
    if (r == api::kOk) {
        r = m_pIdentifier->Write(*reinterpret_cast<VHDX::FileIdentifier*>(identifier));
    }
    if (r == api::kOk) {
        r = m_pHeaders->Init(file);
    }
    if (r != api::kOk) {
        return Fail(r, __LINE__);
    }
    auto* header = static_cast<uint8_t*>(m_pMemMgr->Malloc(kHeaderBytes, api::kMallocZero));
    if (header == nullptr) {
        return Fail(api::kErrNoMemory, __LINE__);
    }
    uint64_t times[3] = {};
    file->GetTimes(&times[0], &times[1], &times[2]);
    // A new image starts with the same GUID in both fields. They part when a writable open renews
    // the file write GUID or a data write renews the other one.
    generate_id(times[0] + 2 * times[2], header + kHdrFileWriteGuid);
    std::memcpy(header + kHdrDataWriteGuid, header + kHdrFileWriteGuid, 16);
    PutLe32(header + kHdrLogLength, static_cast<uint32_t>(kMiB));
    PutLe64(header + kHdrLogOffset, logAt);
    r = m_pHeaders->WriteHeader(reinterpret_cast<VHDX::Header*>(header), true);
    m_pMemMgr->Free(header);
    if (r == api::kOk) {
        // The log is initialised after the header has been written, since it is given the header
        // manager, and the header is where the log's position is recorded.
        r = m_pTransactionLog->Init(file, logAt, kMiB, m_pHeaders, false);
    }
    if (r != api::kOk) {
        return Fail(r, __LINE__);
    }
    // The region table and the metadata are created through MetaFile() just below, so the logged
    // file has to exist by now if it was asked for.
    if ((flags & kOpenVhdxLogged) != 0 && (flags & kOpenReadOnly) == 0) {
        r = MakeSecureFile(file);
        if (r != api::kOk) {
            return Fail(r, __LINE__);
        }
    }

    uint8_t region[32] = {};
    auto* entry = reinterpret_cast<VHDX::RegionTableEntry*>(region);
    r = m_pRegions->Init(MetaFile(), true);
    if (r == api::kOk) {
        std::memcpy(region, &VHDX::REGION_TBL_ENTRY_GUID_BAT, 16);
        PutLe64(region + kRegOffset, batAt);
        PutLe32(region + kRegLength, static_cast<uint32_t>(batLength));
        PutLe32(region + kRegFlags, 1);
        r = m_pRegions->SetRegionLocation(VHDX::REGION_TBL_ENTRY_GUID_BAT, *entry);
    }
    if (r == api::kOk) {
        // The buffer still holds the BAT entry. Identifier, offset and length are replaced, while
        // the flag value 1 stays and marks the metadata region as required too.
        std::memcpy(region, &VHDX::REGION_TBL_ENTRY_GUID_METADATA, 16);
        PutLe64(region + kRegOffset, metaAt);
        PutLe32(region + kRegLength, static_cast<uint32_t>(kMiB));
        r = m_pRegions->SetRegionLocation(VHDX::REGION_TBL_ENTRY_GUID_METADATA, *entry);
    }
    if (r == api::kOk) {
        r = m_pRegions->Flush();
    }
    if (r != api::kOk) {
        return Fail(r, __LINE__);
    }

    r = m_pMetadata->Init(MetaFile(), metaAt, true);
    uint8_t params[8] = {};
    PutLe32(params, m_blockSize);
    // A fixed image says so: readers tell fixed from dynamic by this bit.
    PutLe32(params + 4, child         ? kHasParentBit
                        : v.kind == 1 ? VHDX::kFileParamsLeaveBlocksAllocated
                                      : 0);
    uint8_t logical[4] = {};
    PutLe32(logical, m_sectorSize);
    uint8_t physical[4] = {};
    PutLe32(physical, m_physicalSectorSize);
    uint8_t size[8] = {};
    PutLe64(size, m_diskSize);
    if (r == api::kOk) {
        r = m_pMetadata->WriteMetadata(VHDX::METADATA_TBL_ENTRY_GUID_FILE_PARAMS, params, 8);
    }
    if (r == api::kOk) {
        r = m_pMetadata->WriteMetadata(VHDX::METADATA_TBL_ENTRY_GUID_PAGE83_DATA, m_page83, 16);
    }
    if (r == api::kOk) {
        r = m_pMetadata->WriteMetadata(VHDX::METADATA_TBL_ENTRY_GUID_LOG_SECT_SIZE, logical, 4);
    }
    if (r == api::kOk) {
        r = m_pMetadata->WriteMetadata(VHDX::METADATA_TBL_ENTRY_GUID_PHYS_SECT_SIZE, physical, 4);
    }
    if (r == api::kOk) {
        r = m_pMetadata->WriteMetadata(VHDX::METADATA_TBL_ENTRY_GUID_VDISK_SIZE, size, 8);
    }
    if (r == api::kOk && child) {
        // Stays zero when the parent is not a VHDX image. Taking the GUID from a VHDX parent also
        // makes that parent choose a new one before its next data write, so the new child notices
        // the change.
        GUID linkage = {};
        auto* vhdx = dynamic_cast<ImDiskVhdx*>(parent);
        if (vhdx != nullptr) {
            r = vhdx->GetDataModificationId(&linkage);
        }
        if (r == api::kOk) {
            r = WriteParentLocator(linkPath, linkage);
        }
    }
    if (r != api::kOk) {
        return Fail(r, __LINE__);
    }

    if (v.kind == 1) {
        // Fixed: every block stored, laid out in order after the regions.
        uint64_t start = 0;
        // Reserves one stretch for all blocks, so block k starts at start + k * m_blockSize. The
        // last block gets its full size even when the disk ends inside it. The start must be a
        // multiple of 1 MiB, because the low 20 bits of an entry do not belong to the offset.
        r = m_pAllocator->Allocate(dataBlocks * m_blockSize, start, false);
        if (r == api::kOk && start % kMiB != 0) {
            r = api::kErrInvalid;
        }
        auto* table = static_cast<uint8_t*>(m_pMemMgr->Malloc(kCopyPiece, api::kMallocZero));
        if (r == api::kOk && table == nullptr) {
            r = api::kErrNoMemory;
        }
        // The BAT is all zeros still, so it is written in whole pieces.
        const uint64_t perPiece = kCopyPiece / 8;
        for (uint64_t at = 0; r == api::kOk && at < entries; at += perPiece) {
            const uint64_t n = entries - at < perPiece ? entries - at : perPiece;
            std::memset(table, 0, kCopyPiece);
            for (uint64_t j = 0; j < n; ++j) {
                const uint64_t index = at + j;
                // One bitmap entry follows after ratio data entries. With a ratio of 128, index
                // 128 is a bitmap entry and stays zero, and index 129 belongs to block 129 - 129 /
                // 129 = 128. Dropping the subtraction would shift the blocks behind the first
                // bitmap entry.
                if ((index + 1) % (ratio + 1) == 0) {
                    continue;  // a sector-bitmap entry
                }
                const uint64_t block = index - index / (ratio + 1);
                if (block < dataBlocks) {
                    PutLe64(table + 8 * j, (start + block * m_blockSize) | kFullyPresent);
                }
            }
            // Straight to the file, also in logged mode: the image is not one
            // until its creation ends.
            r = file->WriteBytes(batAt + at * 8, table, static_cast<size_t>(n * 8), nullptr, 0);
        }
        m_pMemMgr->Free(table);
        if (r != api::kOk) {
            return Fail(r, __LINE__);
        }
    }
    // Comes after the direct BAT writes, so that VhdxBat is opened on the finished table and not
    // on an empty one.
    r = SetUpPayload(file, batAt, batLength);
    if (r == api::kOk) {
        r = MetaFile()->Flush(0);
    }
    if (r != api::kOk) {
        return Fail(r, __LINE__);
    }
    // A new image's data write GUID is already its own.
    m_dataGuidFresh = true;
    file->SetDeleteOnExit(false);
    return api::kOk;
}

// ---- closing -------------------------------------------------------------------------

Result ImDiskVhdx::CloseInternal(bool closeFile) {
    // Keeps the first error and goes on releasing regardless. A failed bitmap flush also skips the
    // flush of the file, but not its closing.
    Result first = api::kOk;
    if (m_pSectorBitmap != nullptr) {
        // The cache may hold bits that are not on the file yet. Writing them needs the BAT, the
        // allocator and the file behind MetaFile(), so it happens before anything is destroyed.
        Result r = m_pSectorBitmap->FlushCache();
        if (r != api::kOk) {
            first = Fail(r, __LINE__);
        }
    }
    Destroy(m_pSectorBitmap);
    Destroy(m_pDataBlock);
    Destroy(m_pBat);
    Destroy(m_pMetadata);
    Destroy(m_pRegions);
    // The metadata and the regions were given this file and are gone by now. It was itself given
    // the transaction log, which is therefore released after it.
    if (m_pSecureFile != nullptr) {
        delete m_pSecureFile;
        m_pSecureFile = nullptr;
    }
    Destroy(m_pTransactionLog);
    Destroy(m_pHeaders);
    Destroy(m_pIdentifier);
    Destroy(m_pAllocator);
    if (m_pFile != nullptr && !m_readOnly && first == api::kOk) {
        Result r = m_pFile->Flush(0);
        if (r != api::kOk) {
            first = Fail(r, __LINE__);
        }
    }
    if (closeFile && m_pFile != nullptr) {
        Result r = m_pFile->Close();
        if (r != api::kOk && first == api::kOk) {
            first = Fail(r, __LINE__);
        }
    }
    // Dropped whether or not the file was closed; with closeFile false the caller still has it
    // open and is responsible for it.
    m_pFile = nullptr;
    return first;
}

// The extent shares the image file with the disk: the disk closes it once.
Result ImDiskVhdx::Close() {
    // The extents go first, since they point to the BAT, bitmap and data block that CloseInternal
    // destroys. Their errors are reported but neither stop the closing nor reach the caller.
    for (uint32_t i = 0; i < m_extentCount; ++i) {
        if (m_ppExtents[i] != nullptr) {
            Result r = m_ppExtents[i]->Close(false);
            if (r != api::kOk) {
                Fail(r, __LINE__);
            }
            m_ppExtents[i] = nullptr;
        }
    }
    // A file handed to a failed open stays the caller's.
    Result r = CloseInternal(m_opened || m_createdFile);
    m_opened = false;  // the base closes what is left: the parent and the paths
    Result base = ImDisk::Close();
    // An error from closing the image takes precedence over one from the base class.
    return r != api::kOk ? r : base;
}

// ---- parents -------------------------------------------------------------------------

Result ImDiskVhdx::ValidateParentDiskModifId(ImageDisk* parent, bool* match) {
    // Compares the GUID in this image's locator with the parent's present data write GUID. A
    // difference means that the parent's data may have changed since the link was made. The result
    // says whether the comparison was possible, *match how it came out.
    if (m_pMetadata == nullptr || parent == nullptr || match == nullptr) {
        return Fail(api::kErrInvalid, __LINE__);
    }
    *match = false;
    auto* vhdx = dynamic_cast<ImDiskVhdx*>(parent);
    if (vhdx == nullptr) {
        return Fail(api::kErrInvalid, __LINE__);
    }
    const char* self = m_pFile != nullptr ? m_pFile->GetPartPath(0) : nullptr;
    if (self == nullptr) {
        return Fail(api::kErrInvalid, __LINE__);
    }
    uint8_t* item = nullptr;
    uint32_t length = 0;
    Result r = ReadParentLocator(&item, &length);
    if (r != api::kOk) {
        return Fail(r, __LINE__);
    }
    VHDX::ParentLocatorCache cache(m_pMemMgr, m_pLog);
    VHDX::ParentLocatorAdapter adapter(m_pMemMgr, m_pLog);
    GUID stored = {};
    GUID current = {};
    r = cache.Init(item, length);
    if (r == api::kOk) {
        r = adapter.Init(&cache, self);
    }
    if (r == api::kOk) {
        r = adapter.GetWriteGuid(stored);
    }
    m_pMemMgr->Free(item);
    if (r == api::kErrNothing) {
        return api::kOk;  // no linkage recorded: nothing matches it
    }
    if (r == api::kOk) {
        // Reading the parent's id is no hand-over: its next write need not
        // renew it for us.
        const bool fresh = vhdx->m_dataGuidFresh;
        r = vhdx->GetDataModificationId(&current);
        vhdx->m_dataGuidFresh = fresh;
    }
    if (r != api::kOk) {
        return Fail(r, __LINE__);
    }
    *match = std::memcmp(&stored, &current, 16) == 0;
    return api::kOk;
}

Result ImDiskVhdx::ValidateCompatibilityOfMetadataOfParentToConnect(ImageDisk* parent,
                                                                    bool* compatible) {
    // Fails unless both disks are VHDX; a mismatch between two VHDX disks is not an error and
    // shows up in *compatible. The block sizes are left out of the comparison, since a child may
    // use other blocks than its parent.
    if (parent == nullptr || compatible == nullptr) {
        return Fail(api::kErrInvalid, __LINE__);
    }
    *compatible = false;
    ImageInfo mine;
    ImageInfo theirs;
    GetInfo(&mine);
    parent->GetInfo(&theirs);
    if (mine.vendor != kFormatVhdx || theirs.vendor != kFormatVhdx) {
        return Fail(api::kErrInvalid, __LINE__);
    }
    VhdxFormatInfo a;
    VhdxFormatInfo b;
    std::memcpy(&a, &mine.format, sizeof a);
    std::memcpy(&b, &theirs.format, sizeof b);
    *compatible =
        mine.size == theirs.size && mine.sectorSize == theirs.sectorSize &&
        std::memcmp(a.page83, b.page83, 16) == 0 && a.logicalSectorSize == mine.sectorSize &&
        b.logicalSectorSize == theirs.sectorSize && a.physicalSectorSize == b.physicalSectorSize;
    return api::kOk;
}

// Leaves its verdict in two members: m_pAcceptedParent names the disk SetParent may attach without
// further checks, and m_parentRefusal keeps the reason that Open looks up. Both are cleared first,
// so a verdict on an earlier parent does not linger. A null parent, or an image without a parent
// link, passes without a verdict.
Result ImDiskVhdx::AcceptParent(ImageDisk* parent) {
    m_parentRefusal = api::kOk;
    m_pAcceptedParent = nullptr;
    if (parent == nullptr || !m_hasParent) {
        return api::kOk;
    }
    ImageInfo info;
    parent->GetInfo(&info);
    if (info.vendor != kFormatVhdx) {
        if (m_pLog != nullptr) {
            m_pLog->Trace(api::kLogInfo, 4, "Warning: Opened VHDX disk with non-VHDX parent.\n");
        }
        // The bytes must still line up.
        if (info.size * info.sectorSize != m_diskSize) {
            // The sizes are compared in bytes because the parent may count in other sectors: 1000
            // sectors of 4096 bytes match 8000 sectors of 512.
            m_parentRefusal = kErrUnusable;
            if (m_pLog != nullptr) {
                m_pLog->Error(static_cast<int32_t>(kErrUnusable), kSource, __LINE__,
                              "The parent's size differs from the VHDX image's.");
            }
        }
        if (m_parentRefusal == api::kOk) {
            m_pAcceptedParent = parent;
        }
        return m_parentRefusal;
    }
    bool match = false;
    Result r = ValidateParentDiskModifId(parent, &match);
    if (r != api::kOk) {
        m_parentRefusal = r;
        return Fail(r, __LINE__);
    }
    bool compatible = false;
    // The formats are compared once the GUID matches, so a changed parent is reported as such and
    // not as an incompatible one.
    if (match) {
        r = ValidateCompatibilityOfMetadataOfParentToConnect(parent, &compatible);
        if (r != api::kOk) {
            m_parentRefusal = r;
            return Fail(r, __LINE__);
        }
    }
    if (match && compatible) {
        m_pAcceptedParent = parent;
    } else {
        m_parentRefusal = kErrUnusable;
        if (m_pLog != nullptr) {
            m_pLog->Error(static_cast<int32_t>(kErrUnusable), kSource, __LINE__,
                          !match ? "The parent was changed after this VHDX image was made from it."
                                 : "The parent's size, identifier or sector sizes differ.");
        }
    }
    return m_parentRefusal;
}

void ImDiskVhdx::SetParent(ImageDisk* parent) {
    // The parent the open just accepted stays accepted.
    if (parent != nullptr && parent == m_pAcceptedParent) {
        // The acceptance serves once. If the same disk is set again later, it goes through the
        // checks below like any other.
        m_pAcceptedParent = nullptr;
        AttachParent(parent, true);
        return;
    }
    m_pAcceptedParent = nullptr;
    if (parent != nullptr && m_pLog != nullptr) {
        // The findings here are written to the log and have no other effect: the disk is connected
        // either way, and without a log the checks are skipped altogether.
        ImageInfo info;
        parent->GetInfo(&info);
        if (info.vendor != kFormatVhdx) {
            m_pLog->Trace(api::kLogInfo, 4,
                          "Warning: User explicitly connected as parent non-VHDX disk. Operation "
                          "is potentially unsafe.\n");
        } else {
            bool compatible = false;
            Result r = ValidateCompatibilityOfMetadataOfParentToConnect(parent, &compatible);
            if (r != api::kOk) {
                m_pLog->Trace(api::kLogInfo, 4,
                              "Warning: Can not check compatibility of disk to connect, "
                              "ValidateCompatibilityOfMetadataOfParentToConnect failed with error "
                              "%x. Connection to parent is potentially invalid.\n",
                              r);
            } else if (!compatible) {
                m_pLog->Trace(
                    api::kLogInfo, 4,
                    "Warning: ImDiskVhdx::ValidateCompatibilityOfMetadataOfParentToConnect "
                    "reports that parent disk has incompatible metadata. Connection to "
                    "parent is potentially invalid.\n");
            }
        }
    }
    // Connected, but read only once AcceptParent (or a forced AttachParent)
    // has let it through.
    ImDisk::SetParent(parent);
}

Result ImDiskVhdx::OpenParent(uint32_t flags, ImageDisk** out, const void* password,
                              uint32_t passwordLength) {
    // A parent is never opened for writing: its header would be rewritten.
    if ((flags & kOpenReadOnly) == 0) {
        return Fail(api::kErrInvalid, __LINE__);
    }
    return ImDisk::OpenParent(flags, out, password, passwordLength);
}

// Builds the locator in memory and writes it as one metadata item; flushing is left to the caller.
// The image's own path goes to the adapter along with the parent's, so the image file must have a
// path. A linkage of zeros is recorded when there is no GUID to take.
Result ImDiskVhdx::WriteParentLocator(const char* parentPath, const GUID& linkage) {
    const char* self = m_pFile != nullptr ? m_pFile->GetPartPath(0) : nullptr;
    if (self == nullptr || parentPath == nullptr) {
        return Fail(api::kErrInvalid, __LINE__);
    }
    VHDX::ParentLocatorCache cache(m_pMemMgr, m_pLog);
    VHDX::ParentLocatorAdapter adapter(m_pMemMgr, m_pLog);
    cache.SetLocatorType(VHDX::PARENT_LOCATOR_TYPE_VHDX_GUID);
    Result r = adapter.Init(&cache, self);
    if (r == api::kOk) {
        r = adapter.SetParentPath(parentPath);
    }
    if (r == api::kOk) {
        r = adapter.SetWriteGuid(linkage);
    }
    size_t length = 0;
    if (r == api::kOk) {
        r = cache.GetLengthOfExternalForm(length);
        if (r == api::kOk && (length == 0 || length > kMaxLocatorBytes)) {
            r = api::kErrInvalid;
        }
    }
    // The item keeps one length whatever path it names: a new link then
    // overwrites the old one in place, in one write, so that a cut leaves
    // one of them whole. An item of another length would move, and the
    // table would name the old length over the new bytes until it is
    // rewritten.
    const size_t itemLength = length <= kLocatorItemBytes
                                  ? kLocatorItemBytes
                                  : static_cast<size_t>(RoundUp(length, 4096));
    uint8_t* data = nullptr;
    if (r == api::kOk) {
        // A locator of 700 bytes is stored as 12288 bytes and one of 13000 as 16384. The zeroed
        // tail belongs to the item and is read back with it.
        data = static_cast<uint8_t*>(m_pMemMgr->Malloc(itemLength, api::kMallocZero));
        r = data == nullptr ? api::kErrNoMemory : api::kOk;
    }
    if (r == api::kOk) {
        size_t written = 0;
        r = cache.Export(data, length, written);
        if (r == api::kOk && written != length) {
            r = api::kErrInvalid;
        }
    }
    if (r == api::kOk) {
        r = m_pMetadata->WriteMetadata(VHDX::METADATA_TBL_ENTRY_GUID_PARENT_LOCATOR, data,
                                       itemLength);
    }
    m_pMemMgr->Free(data);
    return r == api::kOk ? r : Fail(r, __LINE__);
}

// Reads the item, changes one bit and writes it back, so the block size and the other flags
// survive. The change concerns the file; m_hasParent is left to the caller.
Result ImDiskVhdx::SetHasParentBit(bool hasParent) {
    uint8_t params[8] = {};
    uint32_t length = 0;
    Result r =
        m_pMetadata->ReadMetadata(VHDX::METADATA_TBL_ENTRY_GUID_FILE_PARAMS, params, 8, length);
    if (r != api::kOk) {
        return Fail(r, __LINE__);
    }
    if (length != 8 || !ValidBlockSize(Le32(params))) {
        return Fail(kErrDamaged, __LINE__);
    }
    uint32_t bits = Le32(params + 4);
    bits = hasParent ? bits | kHasParentBit : bits & ~kHasParentBit;
    PutLe32(params + 4, bits);
    r = m_pMetadata->WriteMetadata(VHDX::METADATA_TBL_ENTRY_GUID_FILE_PARAMS, params, 8);
    return r == api::kOk ? r : Fail(r, __LINE__);
}

// Before the link goes, every block must hold all its sectors itself: what
// a partially present block lacks, and what an absent block showed of the
// parent, is copied from the parent into the file. The BAT names the
// copies only after they are on the file.
Result ImDiskVhdx::FillPartialBlocks(ImageDisk* parent) {
    // Copies the data first and notes the future entry of each block in entries, then flushes the
    // file and finally writes the entries that changed. If it is interrupted before the last
    // stage, the BAT still describes the old child, and newly allocated space is simply not
    // referred to.
    const uint64_t blocks = (m_diskSize + m_blockSize - 1) / m_blockSize;
    auto* buffer = static_cast<uint8_t*>(m_pMemMgr->Malloc(kCopyPiece, api::kMallocZero));
    if (buffer == nullptr) {
        return Fail(api::kErrNoMemory, __LINE__);
    }
    const uint64_t perBlock = m_blockSize / m_sectorSize;
    ImageInfo parentInfo;
    parent->GetInfo(&parentInfo);
    // The allocation query counts in sectors, so its answer is used only when both disks have the
    // same sector size. Otherwise the parent is read and examined.
    const bool sameSectors = parentInfo.sectorSize == m_sectorSize;
    uint64_t* entries = static_cast<uint64_t*>(
        m_pMemMgr->Malloc(static_cast<size_t>(blocks) * 8, api::kMallocZero));
    Result r = entries == nullptr ? api::kErrNoMemory : api::kOk;
    for (uint64_t b = 0; r == api::kOk && b < blocks; ++b) {
        uint64_t entry = 0;
        r = GetBatEntry(b, &entry);
        if (r != api::kOk) {
            break;
        }
        entries[b] = entry;
        const uint64_t state = entry & kStateMask;
        const uint64_t start = b * m_blockSize;
        const uint64_t length =
            m_diskSize - start < m_blockSize ? m_diskSize - start : uint64_t{m_blockSize};
        if (state == kNotPresent) {
            // Stored only when the parent has something other than zeros;
            // what no image of the chain stores is passed over unread.
            uint64_t run = 0;
            bool allocated = true;
            if (sameSectors &&
                parent->GetAllocRange(start / m_sectorSize, length / m_sectorSize, kMaxParentDepth,
                                      &run, &allocated) == api::kOk &&
                !allocated && run * m_sectorSize >= length) {
                continue;
            }
            uint64_t at = 0;
            for (uint64_t done = 0; r == api::kOk && done < length; done += kCopyPiece) {
                const size_t n =
                    static_cast<size_t>(length - done < kCopyPiece ? length - done : kCopyPiece);
                size_t got = 0;
                r = parent->ReadBytes(start + done, buffer, n, got, 0);
                if (r == api::kOk && got != n) {
                    r = api::kErrRead;
                }
                // Leading pieces of zeros cost no space. If the data of a 4 MiB block begins in
                // its third piece, the first two are passed over, the block is allocated at the
                // third, and the third and fourth are written, the latter even if it holds zeros.
                // On an error the loop condition ends the copy.
                if (r != api::kOk || (at == 0 && AllZero(buffer, n))) {
                    continue;
                }
                if (at == 0) {
                    // Takes a whole block even when the disk ends inside it. Here 0 stands for not
                    // allocated yet, so an allocation at offset 0 is refused.
                    r = m_pAllocator->Allocate(m_blockSize, at, false);
                    if (r == api::kOk && (at % kMiB != 0 || at == 0)) {
                        r = api::kErrInvalid;
                    }
                    // The pieces passed over were zeros; the new space is too.
                }
                if (r == api::kOk) {
                    r = m_pFile->WriteBytes(at + done, buffer, n, nullptr, 0);
                }
            }
            if (r == api::kOk && at != 0) {
                entries[b] = at | kFullyPresent;
            }
            continue;
        }
        // Blocks in states 1 to 3 and fully present ones take nothing from the parent, so they
        // keep their entry.
        if (state != kPartiallyPresent) {
            continue;
        }
        const uint64_t at = entry & kOffsetMask;
        const uint64_t sectors = length / m_sectorSize;
        uint64_t s = 0;
        while (r == api::kOk && s < sectors) {
            const uint64_t sector = b * perBlock + s;
            bool set = false;
            uint64_t run = 0;
            // Walks the block in runs of equal bits. For the bits 1 1 0 0 0 1 1 1, the first run
            // of 2 is skipped, the sectors 2 to 4 are copied from the parent, and the last 3 are
            // skipped again.
            r = m_pSectorBitmap->GetBitState(sector, set);
            if (r == api::kOk) {
                r = m_pSectorBitmap->LookupBit(sector, sectors - s, !set, run);
            }
            if (r != api::kOk) {
                break;
            }
            // Keeps the run inside the block, and keeps the loop moving when no opposite bit gives
            // it a length.
            if (run == 0 || run > sectors - s) {
                run = sectors - s;
            }
            if (!set) {
                for (uint64_t done = 0; r == api::kOk && done < run * m_sectorSize;
                     done += kCopyPiece) {
                    const uint64_t left = run * m_sectorSize - done;
                    const size_t n = static_cast<size_t>(left < kCopyPiece ? left : kCopyPiece);
                    size_t got = 0;
                    r = parent->ReadBytes(start + s * m_sectorSize + done, buffer, n, got, 0);
                    if (r == api::kOk && got != n) {
                        r = api::kErrRead;
                    }
                    if (r == api::kOk) {
                        // Writes into the space the block already has, at sectors whose bit is
                        // clear. Until the BAT calls the block fully present, reads still take
                        // these sectors from the parent, so an interruption here does not show.
                        r = m_pFile->WriteBytes(at + s * m_sectorSize + done, buffer, n, nullptr,
                                                0);
                    }
                }
            }
            s += run;
        }
        if (r == api::kOk) {
            // The block stays where it is and just changes its state, after which its bitmap bits
            // no longer matter.
            entries[b] = at | kFullyPresent;
        }
    }
    m_pMemMgr->Free(buffer);
    if (r == api::kOk) {
        r = m_pFile->Flush(0);
    }
    for (uint64_t b = 0; r == api::kOk && b < blocks; ++b) {
        uint64_t entry = 0;
        r = GetBatEntry(b, &entry);
        // Entries that did not change are not written again, so blocks that were complete before
        // cost no BAT update.
        if (r == api::kOk && entry != entries[b]) {
            r = SetBatEntry(b, entries[b]);
        }
    }
    m_pMemMgr->Free(entries);
    return r == api::kOk ? r : Fail(r, __LINE__);
}

// A path links the image to that parent, and a null path removes the link. When linking, parent
// may be null: then compatibility is not checked and a GUID of zeros is recorded. Both directions
// rewrite metadata, so a read-only image is refused at the start.
Result ImDiskVhdx::SetParentLink(const char* path, ImageDisk* parent) {
    if (m_pMetadata == nullptr || m_pFile == nullptr) {
        return Fail(api::kErrInvalid, __LINE__);
    }
    if (m_readOnly) {
        return Fail(api::kErrReadOnly, __LINE__);
    }
    Result r = api::kOk;
    if (path != nullptr) {
        GUID linkage = {};
        if (parent != nullptr) {
            ImageInfo info;
            parent->GetInfo(&info);
            if (info.vendor == kFormatVhdx) {
                bool compatible = false;
                r = ValidateCompatibilityOfMetadataOfParentToConnect(parent, &compatible);
                if (r != api::kOk) {
                    return Fail(r, __LINE__);
                }
                if (!compatible) {
                    return Fail(api::kErrInvalid, __LINE__);
                }
                auto* vhdx = dynamic_cast<ImDiskVhdx*>(parent);
                // Taking the GUID also makes the parent renew it before its next data write, as
                // when a child is created.
                r = vhdx != nullptr ? vhdx->GetDataModificationId(&linkage) : api::kErrInvalid;
                if (r != api::kOk) {
                    return Fail(r, __LINE__);
                }
            } else if (m_pLog != nullptr) {
                m_pLog->Trace(api::kLogInfo, 4,
                              "Warning: User explicitly set parent link to non-VHDX disk. "
                              "Operation is potentially unsafe.\n");
            }
        }
        // A dynamic image that gains a parent needs room for the
        // sector-bitmap entries.
        uint8_t bat[32] = {};
        r = m_pRegions->GetRegionLocation(VHDX::REGION_TBL_ENTRY_GUID_BAT,
                                          *reinterpret_cast<VHDX::RegionTableEntry*>(bat));
        uint64_t entries = 0;
        // The BAT region is not enlarged here, so a table that would not fit is refused before
        // anything is written. A 1 MiB region holds 131072 entries: 131000 data entries fit, but
        // one bitmap entry for every 128 of them adds more than 1000 and goes past the limit.
        if (r == api::kOk &&
            (!VHDX::VhdxBat::CalculateBatMetric(m_diskSize, m_blockSize, m_sectorSize, true,
                                                &entries, nullptr, nullptr, nullptr) ||
             entries > Le32(bat + kRegLength) / 8)) {
            r = api::kErrNotSupported;
        }
        // What the image does not store now comes from another parent, so
        // its own children must not take it for the image they were made
        // from: the data write GUID changes first.
        if (r == api::kOk) {
            r = NewHeaderGuids(false, true);
            // If the renewal failed, the flag becomes false and the next data write tries again.
            m_dataGuidFresh = r == api::kOk;
        }
        if (r == api::kOk) {
            r = WriteParentLocator(path, linkage);
        }
        if (r == api::kOk) {
            // The bit follows the locator, so the image does not claim a parent before the locator
            // that names it has been written.
            r = SetHasParentBit(true);
        }
        if (r == api::kOk) {
            r = MetaFile()->Flush(0);
        }
        if (r != api::kOk) {
            return Fail(r, __LINE__);
        }
        RecheckParent();
        return api::kOk;
    }

    // Detach.
    if (m_hasParent) {
        ImageDisk* usable = nullptr;
        // The missing sectors are about to be copied from the parent, so a parent that is absent
        // or was refused stops the operation before the image is changed.
        r = GetUsableParent(&usable);
        if (r != api::kOk || usable == nullptr) {
            if (m_pLog != nullptr) {
                m_pLog->Error(static_cast<int32_t>(api::kErrInvalid), kSource, __LINE__,
                              "A differencing image is detached only with its parent connected.");
            }
            return api::kErrInvalid;
        }
        r = m_pSectorBitmap->FlushCache();
        if (r == api::kOk) {
            r = FillPartialBlocks(usable);
        }
        // No block needs the sector bitmap any more.
        uint64_t sbBlocks = 0;
        VHDX::VhdxBat::CalculateBatMetric(m_diskSize, m_blockSize, m_sectorSize, true, nullptr,
                                          nullptr, &sbBlocks, nullptr);
        for (uint64_t k = 0; r == api::kOk && k < sbBlocks; ++k) {
            VHDX::BatTableEntry e = {};
            r = m_pBat->GetEntryForSBBlock(k, e);
            uint64_t raw = 0;
            std::memcpy(&raw, &e, 8);
            // raw holds the same 8 bytes as the entry. Entries that are zero already are left
            // alone, which saves writing to the BAT.
            if (r == api::kOk && raw != 0) {
                std::memset(&e, 0, sizeof e);
                r = m_pBat->SetEntryForSBBlock(k, e);
            }
        }
        if (r != api::kOk) {
            return Fail(r, __LINE__);
        }
    }
    // The bit goes first: an image cut here is whole without its link.
    r = SetHasParentBit(false);
    bool removed = false;
    if (r == api::kOk) {
        // Runs for an image without a parent as well; removed then tells whether there was a
        // locator to take away, and the message below depends on it.
        r = m_pMetadata->RemoveMetadata(VHDX::METADATA_TBL_ENTRY_GUID_PARENT_LOCATOR, removed);
    }
    if (r == api::kOk) {
        r = MetaFile()->Flush(0);
    }
    if (r != api::kOk) {
        return Fail(r, __LINE__);
    }
    if (removed && m_pLog != nullptr) {
        const char* self = m_pFile->GetPartPath(0);
        m_pLog->Trace(api::kLogInfo, 4, "Warning: Parent disk has been detached from disk: %s!\n",
                      self != nullptr ? self : "Unknown");
    }
    if (m_hasParent) {
        // From here the image is a dynamic one, also for this session.
        uint8_t bat[32] = {};
        r = m_pRegions->GetRegionLocation(VHDX::REGION_TBL_ENTRY_GUID_BAT,
                                          *reinterpret_cast<VHDX::RegionTableEntry*>(bat));
        // Cleared before SetUpPayload, which reads it: no sector bitmap is made again, and the
        // extent stops turning to the parent. This has to wait until the blocks are filled and the
        // metadata is flushed.
        m_hasParent = false;
        if (r == api::kOk) {
            r = SetUpPayload(m_pFile, Le64(bat + kRegOffset), Le32(bat + kRegLength));
        }
        if (r != api::kOk) {
            return Fail(r, __LINE__);
        }
    }
    return api::kOk;
}

// ---- trace ---------------------------------------------------------------------------

void ImDiskVhdx::TraceFormatInfo() {
    // The four sections are independent: a manager that was not made is logged as undefined, one
    // that fails is reported, and the trace goes on with the next. It is therefore usable on a
    // disk whose opening stopped halfway.
    api::ILog* log = m_param.log;
    if (log == nullptr) {
        return;
    }
    log->Trace(api::kLogInfo, 4, "FILE TYPE IDENTIFIER:");
    if (m_pIdentifier == nullptr) {
        log->Trace(api::kLogInfo, 4, "UNDEFINED!");
    } else if (Result r = m_pIdentifier->TraceInfo(); r != api::kOk) {
        Fail(r, __LINE__);
    }
    log->Trace(api::kLogInfo, 4, "HEADERS:");
    if (m_pHeaders == nullptr) {
        log->Trace(api::kLogInfo, 4, "UNDEFINED!");
    } else if (Result r = m_pHeaders->TraceInfo(); r != api::kOk) {
        Fail(r, __LINE__);
    }
    log->Trace(api::kLogInfo, 4, "REGION TABLES:");
    if (m_pRegions == nullptr) {
        log->Trace(api::kLogInfo, 4, "UNDEFINED!");
    } else if (Result r = m_pRegions->TraceInfo(); r != api::kOk) {
        Fail(r, __LINE__);
    }
    log->Trace(api::kLogInfo, 4, "METADATA TABLE:");
    if (m_pMetadata == nullptr) {
        log->Trace(api::kLogInfo, 4, "UNDEFINED!");
    } else if (Result r = m_pMetadata->TraceInfo(); r != api::kOk) {
        Fail(r, __LINE__);
    }
}

}  // namespace imagemgm
