// The HFS+ and HFSX formatter: a volume object that fills its own header,
// builds the allocation file and the three trees through the volume's fork
// and tree code, inserts the root folder, makes the journal files and lets
// the volume's flush write it all.
#include <algorithm>
#include <cstring>
#include <new>

#include "base/byte_order.h"
#include "vozd/api/sp_bitmap.h"
#include "vozd/src/fs_helpers.h"
#include "vozd/src/hfs/hfs.h"
#include "vozd/src/hfs/hfs_fs.h"
#include "vozd/src/hfs/hfsnames.h"
#include "vozd/src/unicode_string.h"

namespace VOZD {

namespace {

constexpr const char kSource[] = "mkhfs";
constexpr uint64_t kMiB = uint64_t{1} << 20;

// Gives the smallest n for which 2^n is at least v: 4096 gives 12, 5000 gives 13, and both 0 and 1
// give 0. For the block and node sizes passed here, which are powers of two, the result is exact.
uint32_t Log2(uint64_t v) {
    uint32_t n = 0;
    while ((uint64_t{1} << n) < v) {
        ++n;
    }
    return n;
}

bool PowerOfTwo(uint64_t v) {
    // Clearing the lowest set bit leaves zero only if there was just one. Zero itself has to be
    // ruled out first.
    return v != 0 && (v & (v - 1)) == 0;
}

// The node size of a tree: the option when it fits, else by block size.
uint32_t NodeSizeFor(uint32_t treeId, uint32_t option, uint32_t blockSize) {
    // Here the option need not be a power of two, as it is rounded down: 5000 becomes 4096. The
    // result cannot drop below the block size, itself a power of two. The test for 0 also matters
    // because __builtin_clz is undefined for it.
    if (treeId == kHfsExtentsFileID) {
        if (option != 0 && option <= 32768 && option >= blockSize) {
            return 1u << (31 - __builtin_clz(option));
        }
        return std::min<uint32_t>(blockSize, 32768);
    }
    // The catalog and attributes trees take the option only if it is an exact power of two from
    // 4096 to 32768. Any other value is passed over without an error and the default below
    // applies.
    if (option >= 4096 && option <= 32768 && option >= blockSize && PowerOfTwo(option)) {
        return option;
    }
    // Defaults by block size: 512 to 2048 give 4096, 4096 gives 8192, 16384 gives 32768, and
    // larger blocks stay at 32768.
    if (blockSize < 4096) {
        return 4096;
    }
    return blockSize <= 16384 ? 2 * blockSize : 32768;
}

// A requested size of at least 1 MiB is used as it stands. Otherwise each started 128 GiB of
// volume adds 16 MiB, so 500 GiB gives 4 steps and 64 MiB. The cap of 512 MiB is reached at 32
// steps.
uint64_t JournalBytes(const OptFormat* options, uint64_t volumeBytes) {
    if (options != nullptr && options->logSize >= kMiB) {
        return options->logSize;
    }
    const uint64_t steps = 1 + volumeBytes / (uint64_t{128} << 30);
    return std::min<uint64_t>(16 * kMiB * steps, 512 * kMiB);
}

// The option bytes: journaled in byte 0, case-sensitive in byte 1.
bool Journaled(const OptFormat* o) {
    return o != nullptr && (o->optionB & 0xFF) != 0;
}
bool CaseSensitive(const OptFormat* o) {
    return o != nullptr && ((o->optionB >> 8) & 0xFF) != 0;
}

// Block size already raised to the sector size.
bool GeometryFits(uint64_t bytes, uint32_t sectorSize, uint32_t blockSize) {
    // The order counts: the power-of-two tests reject 0 before the remainder and the division use
    // these values. The last test keeps the number of blocks within the 32-bit totalBlocks field.
    return PowerOfTwo(sectorSize) && sectorSize >= 512 && PowerOfTwo(blockSize) &&
           blockSize <= 0x10000 && blockSize % sectorSize == 0 && bytes >= 51200 &&
           bytes / blockSize <= 0xFFFFFFFFu;
}

bool OptionsFit(const OptFormat* options) {
    // A serial becomes the 64-bit volume ID, so it has either all 8 bytes or none.
    return options == nullptr || options->serialLength == 0 || options->serialLength == 8;
}

// The format must take two unsigned values, whole gigabytes and then hundredths. The sink must not
// be null.
void PutSize(api::IMessage* sink, const char* format, uint64_t bytes) {
    uint32_t hundredths = 0;
    const uint64_t whole = FormatSizeGb(bytes, &hundredths);
    sink->PutMessage(api::kMsgInfo, format, uint32_t(whole), hundredths);
}

}  // namespace

// Offers the smallest, largest and default block size for a volume. When it returns false, params
// is left untouched.
bool GetHfsFormatParameters(uint64_t sectors, uint16_t sectorSize, api::IMessage* sink,
                            t_FormatParams* params) {
    const uint64_t volume = sectors * sectorSize;
    const uint64_t rounded = volume + 0xFFFFF;
    // The size is rounded up to a full MiB before the test, so a volume must exceed 31 MiB. Create
    // itself has a far lower limit, in GeometryFits.
    if (rounded <= 0x1FFFFFF) {
        if (sink != nullptr) {
            sink->PutMessage(api::kMsgInfo, "Volume too small to be formatted as HFS+.");
        }
        return false;
    }
    if (sectorSize < 512 || sectorSize > 32768) {
        if (sink != nullptr) {
            sink->PutMessage(api::kMsgInfo, "Unsupported sector size %u.", sectorSize);
        }
        return false;
    }
    // Each step doubles the block size when the volume size doubles, which keeps block numbers
    // within 32 bits: 16 TiB divided by 4096 is already 2^32.
    uint32_t def = rounded < (uint64_t{1} << 44)   ? 4096
                   : rounded < (uint64_t{1} << 45) ? 8192
                   : rounded < (uint64_t{1} << 46) ? 16384
                   : rounded < (uint64_t{1} << 47) ? 32768
                                                   : 65536;
    def = std::max<uint32_t>(def, sectorSize);
    // The smallest block size follows from the bit length of the sector count. 2^33 sectors need
    // 34 bits, so 512-byte sectors are shifted by 2 and give 2048. Counts of up to 32 bits allow a
    // block of one sector.
    uint32_t bits = 0;
    for (uint64_t s = sectors; s != 0; s >>= 1) {
        ++bits;
    }
    bits = std::max<uint32_t>(bits, 32);
    const uint64_t minimum = uint64_t(sectorSize) << (bits - 32);
    // Even the largest block, 64 KiB, would leave too many blocks to number.
    if (minimum > 0x10000) {
        return false;
    }
    params->minClusterSize = uint32_t(minimum);
    params->maxClusterSize = 0x10000;
    params->defaultClusterSize = std::max<uint32_t>(def, uint32_t(minimum));
    return true;
}

// The object's memory comes from mm. The result can be null, which FormatHfs checks, and the
// object is released through Destroy.
CHfsFormat* CHfsFormat::New(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm,
                            api::ITime* time, api::IBaseLog* log) {
    return new (mm) CHfsFormat(mm, sm, time, log);
}

CHfsFormat::CHfsFormat(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm, api::ITime* time,
                       api::IBaseLog* log)
    : CFileSystemHfs(mm, sm, time, log) {}

// Flush empties both slots, so a file is still held here only if the format stopped before that
// point.
CHfsFormat::~CHfsFormat() {
    if (m_pInfoFile != nullptr) {
        m_pInfoFile->Destroy();
    }
    if (m_pJournalFile != nullptr) {
        m_pJournalFile->Destroy();
    }
}

// The object deletes itself, so the caller must not touch it afterwards.
void CHfsFormat::Destroy() {
    delete this;
}

// First of the three steps: checks the request, then sets up the geometry, the volume header and
// an empty block bitmap in memory. PreFormat and PostFormat rely on all of these. The options are
// copied, but the bad block list is kept by pointer and must live until PreFormat has read it.
Result CHfsFormat::Create(api::IDeviceRWBlock* device, uint32_t sectorSize, uint32_t blockSize,
                          const t_BadBlock* bad, const OptFormat* options) {
    m_devices[0] = device;
    SetDevices(m_devices, 1, 0);
    m_pBad = bad;
    m_haveOptions = options != nullptr;
    if (options != nullptr) {
        m_options = *options;
    }
    if (sectorSize == 0) {
        sectorSize = device->GetSectorSize();
    }
    m_sectorSize = sectorSize;
    m_deviceSize = device->GetNumberOfBytes();
    Trace(4, 2, "Format HFS+: sector %x, block %x, sectors %llx", sectorSize, blockSize,
          (unsigned long long)(m_deviceSize / 512));
    // A block cannot be smaller than a sector; a block size of 0 therefore ends up as one sector.
    blockSize = std::max(blockSize, sectorSize);
    if (!GeometryFits(m_deviceSize, sectorSize, blockSize) || !OptionsFit(options)) {
        return LogError(api::kErrInvalid, __LINE__, kSource);
    }
    const uint64_t total = m_deviceSize / blockSize;
    m_pBlock = static_cast<uint8_t*>(m_pMM->Malloc(blockSize, api::kMallocZero));
    if (m_pBlock == nullptr) {
        return api::kErrNoMemory;
    }
    m_blockShift = uint8_t(Log2(blockSize));
    // The volume header starts at byte 1024. With 512-byte blocks that is block 2, offset 0; with
    // 4096-byte blocks it is block 0, offset 1024.
    m_headerBlock = 1024 >> m_blockShift;
    m_headerOffset = 1024 - (m_headerBlock << m_blockShift);
    // The alternate header begins 1024 bytes before the end, so 512-byte blocks need two blocks
    // there and larger ones need one.
    m_tailBlocks = blockSize == 512 ? 2 : 1;
    // Journal units follow the block size up to 4096 bytes. The sector count next to it is in
    // 512-byte units, whatever the device's sector size.
    m_jnlUnit = std::min<uint32_t>(blockSize, 4096);
    m_jnlUnitSectors = m_jnlUnit / 512;
    m_jnlUnitShift = uint8_t(Log2(m_jnlUnit));
    const bool hfsx = CaseSensitive(options);
    const uint32_t now = NowHfs();
    HfsVolumeHeader& v = m_vh;
    v = HfsVolumeHeader{};
    v.signature = hfsx ? kHfsXSignature : kHfsPlusSignature;
    v.version = hfsx ? kHfsXVersion : kHfsPlusVersion;
    v.attributes = 0x80000000u | kHfsVolUnmounted | (Journaled(options) ? kHfsVolJournaled : 0);
    v.lastMountedVersion = FourCC('v', 'o', 'z', 'd');
    v.createDate = v.modifyDate = v.checkedDate = now;
    v.blockSize = blockSize;
    v.totalBlocks = uint32_t(total);
    v.freeBlocks = uint32_t(total);
    // Sixteen blocks up to a block size of 4096, where that makes 65536, and a fixed 65536 above
    // it.
    v.rsrcClumpSize = v.dataClumpSize = blockSize <= 4096 ? 16 * blockSize : 0x10000;
    v.nextCatalogID = kHfsFirstUserID;
    v.encodingsBitmap = 1;
    // Without a serial from the options the current time serves as the volume ID, or 0 when there
    // is no clock.
    v.volumeId = options != nullptr && options->serialLength == 8
                     ? options->serial
                     : uint64_t(m_pTime != nullptr ? m_pTime->Time() : 0);
    m_allocLimit = v.totalBlocks;
    m_headerChanged = kHdrPrimary | kHdrAlternate;
    m_readOnly = false;
    // Stays set until Flush clears it at the end.
    m_formatting = true;
    // The bitmap class needs the fuller memory manager interface. If mm does not offer it, the
    // cast gives null and the format ends with kErrNoMemory.
    auto* full = dynamic_cast<api::IMemoryManager*>(m_pMM);
    auto* bitmap = full != nullptr ? api::MemNew<api::CSpBitmap>(m_pMM, full, nullptr) : nullptr;
    if (bitmap == nullptr) {
        return api::kErrNoMemory;
    }
    // HFS+ keeps the lowest block in the top bit of each byte, and PostFormat copies these bytes
    // to the allocation file as they are.
    bitmap->SetBigEndian(true);
    m_pBitmap = bitmap;
    if (bitmap->Init(total, 4096, nullptr, nullptr) != 0) {
        return LogError(api::kErrNoMemory, __LINE__, kSource);
    }
    // Single changes need no tracking here, because PostFormat writes out the whole bitmap in one
    // go.
    m_pBitmap->m_pfnChange = nullptr;
    return api::kOk;
}

// Second step: takes the fixed and bad blocks out of use, then makes the allocation file, the
// trees, the root folder and, if wanted, the journal files. The marking has to come first, or the
// allocator could hand out those blocks to a file.
Result CHfsFormat::PreFormat(const uint16_t* label, uint32_t labelLength) {
    const uint32_t bs = m_vh.blockSize;
    const uint64_t total = m_vh.totalBlocks;
    // Blocks holding the boot area and the primary header, 1536 bytes in all: 3 for 512-byte
    // blocks, 2 for 1024 and 1 from 2048 up.
    const uint32_t reserved = (bs + 1535) / bs;
    // The list ends at an entry of length 0. Offsets and lengths are in bytes: with 4096-byte
    // blocks, offset 10000 and length 5000 touch blocks 2 and 3.
    for (const t_BadBlock* b = m_pBad; b != nullptr && b->length != 0; ++b) {
        const uint64_t first = b->offset >> m_blockShift;
        const uint64_t last = (b->offset + b->length - 1) >> m_blockShift;
        if (last + 1 > total) {
            return LogError(api::kErrInvalid, __LINE__, kSource);
        }
        // The boot area and the header have a fixed place, so damage there cannot be worked
        // around.
        if (first < reserved) {
            Trace(2, 0, "Boot sector is in bad cluster list.");
            return LogError(api::kErrInvalid, __LINE__, kSource);
        }
        m_pBitmap->MarkAsUsed(first, last - first + 1);
    }
    m_pBitmap->MarkAsUsed(0, reserved);
    m_pBitmap->MarkAsUsed(total - m_tailBlocks, m_tailBlocks);
    // Everything below stays in memory until the final flush.
    StartTransaction();
    uint64_t bytes = (total + 7) / 8;
    if (total >= 0xFFFFFFF9u) {
        bytes = 0x1FFFFFFF + bs;
    }
    // The file takes whole blocks: 10000 blocks need 1250 bytes of bits, which becomes 4096 with
    // 4096-byte blocks.
    bytes = (bytes + bs - 1) / bs * bs;
    Result r = Resize(&m_allocRuns, nullptr, 0, kHfsAllocationFileID, bytes, false, nullptr);
    if (r != api::kOk) {
        return LogError(r, __LINE__, kSource);
    }
    m_vh.allocationFile.clumpSize = uint32_t(bytes);
    // The arrays ids, options and trees, and m_nodeSizes as well, share one index: 0 for extents,
    // 1 for catalog, 2 for attributes.
    const uint32_t ids[3] = {kHfsExtentsFileID, kHfsCatalogFileID, kHfsAttributesFileID};
    const uint32_t options[3] = {m_haveOptions ? m_options.optionC : 0,
                                 m_haveOptions ? m_options.optionA : 0,
                                 m_haveOptions ? m_options.optionD : 0};
    CBTreeHfs** trees[3] = {&m_pExtents, &m_pCatalog, &m_pAttributes};
    const bool hfsx = m_vh.version == kHfsXVersion;
    for (int i = 0; i < 3; ++i) {
        m_nodeSizes[i] = NodeSizeFor(ids[i], options[i], bs);
        auto* tree = new (m_pMM) CBTreeHfs(this, m_pMM, ids[i]);
        if (tree == nullptr) {
            return api::kErrNoMemory;
        }
        *trees[i] = tree;
        // Name comparison matters for the catalog alone: binary on a case-sensitive HFSX volume,
        // case folding on plain HFS+.
        const uint8_t compare =
            ids[i] == kHfsCatalogFileID ? (hfsx ? kHfsBinaryCompare : kHfsCaseFolding) : 0;
        r = tree->Create(Log2(m_nodeSizes[i]), compare, 0);
        if (r != api::kOk) {
            return LogError(r, __LINE__, kSource);
        }
        // The tree picks its clump size during Create; the fork in the volume header has to carry
        // the same value.
        TreeFork(ids[i])->clumpSize = tree->Header().clumpSize;
    }
    // Half a node less a fixed overhead, made even: a node of 8192 bytes gives 3802. Attribute
    // nodes have at least 4096 bytes, so the subtraction cannot go below zero.
    m_inlineAttrLimit = ((m_pAttributes->Header().nodeSize - 20) / 2 - 284) & ~1u;
    // The root folder and its thread.
    HfsCatalogKey key = {};
    key.parentID = kHfsRootParentID;
    uint32_t n = 0;
    if (!UnicodeToHfs(label, labelLength, key.nodeName.unicode, &n, 255)) {
        return LogError(api::kErrNameTooLong, __LINE__, kSource);
    }
    key.nodeName.length = uint16_t(n);
    // Parent ID and name length take 6 bytes, and each UTF-16 unit takes 2. "New Volume" has 10
    // units and gives 26. The length field does not count itself.
    key.keyLength = uint16_t(6 + 2 * n);
    BTReserve reserve;
    // Room in the tree is set aside before either insert. From here to EndReserve an error is only
    // kept in r, so that the reserve is given back on failure too.
    r = m_pCatalog->ReserveSpace(4, &reserve);
    if (r != api::kOk) {
        return LogError(r, __LINE__, kSource);
    }
    HfsCatalogRec root = {};
    HfsCatalogFolder& f = root.folder;
    f.recordType = kHfsFolderRecord;
    f.flags = hfsx ? kHfsHasFolderCount : 0;
    f.folderID = kHfsRootFolderID;
    f.createDate = f.contentModDate = f.attributeModDate = f.accessDate = m_vh.createDate;
    // Octal mode of a directory with rwxrwxr-x permissions.
    f.bsdInfo.fileMode = 040775;
    // The record variable can hold any catalog record, so the length of a folder record, 88 bytes,
    // is passed explicitly.
    r = m_pCatalog->InsertRecord(&key, kHfsRootParentID, &root, 88);
    // The thread is keyed by the folder's own ID with an empty name and holds its parent and name,
    // so the root can be found by ID alone.
    HfsCatalogKey threadKey = {};
    threadKey.keyLength = 6;
    threadKey.parentID = kHfsRootFolderID;
    HfsCatalogThread thread = {};
    thread.recordType = kHfsFolderThread;
    thread.parentID = kHfsRootParentID;
    thread.nodeName = key.nodeName;
    if (r == api::kOk) {
        // Ten fixed bytes come before the name units, so only the used part of the name is stored:
        // 30 bytes for "New Volume".
        r = m_pCatalog->InsertRecord(&threadKey, kHfsRootFolderID, &thread, 10 + 2 * n);
    }
    m_pCatalog->EndReserve(&reserve);
    if (r == api::kOk) {
        // Needs both records in the catalog. It provides m_pRoot, in which CreateJournalFiles puts
        // its files.
        r = OpenCatRoot();
    }
    if (r != api::kOk) {
        return LogError(r, __LINE__, kSource);
    }
    if (Journaled(m_haveOptions ? &m_options : nullptr)) {
        r = CreateJournalFiles();
        if (r != api::kOk) {
            return LogError(r, __LINE__, kSource);
        }
    }
    return api::kOk;
}

// Makes the info file, one block long, and then the journal file in the root folder. Only their
// space and records are set up here; PostFormat fills in the info block.
Result CHfsFormat::CreateJournalFiles() {
    auto* root = static_cast<CDirHfs*>(m_pRoot);
    const char* names[2] = {HFS_JOURNAL_INFO, HFS_JOURNAL};
    CFileHfs** slots[2] = {&m_pInfoFile, &m_pJournalFile};
    // m_options is filled at this point, since PreFormat comes here only when the journaled option
    // byte is set.
    m_journalBytes = JournalBytes(&m_options, m_deviceSize);
    const uint64_t sizes[2] = {m_vh.blockSize, m_journalBytes};
    for (int i = 0; i < 2; ++i) {
        CFSObject* object = nullptr;
        Result r = CreateNode(root, kNameUtf8, names[i], uint32_t(std::strlen(names[i])),
                              kModeRegular, 0, 0, nullptr, &object, nullptr, 0);
        if (r != api::kOk) {
            return LogError(r, __LINE__, kSource);
        }
        auto* file = static_cast<CFileHfs*>(object);
        *slots[i] = file;
        (i == 0 ? m_journalInfoFileId : m_journalFileId) = file->Record()->Id();
        // Nothing of the area needs zeros: the first mount sets it up.
        const uint64_t valid = sizes[i];
        // Passing the full size as the valid length declares the whole file valid.
        r = file->SetSize(sizes[i], &valid, nullptr);
        if (r != api::kOk) {
            return LogError(r, __LINE__, kSource);
        }
        HfsFork& fork = file->Record()->m_rec.file.dataFork;
        // The clump field has 32 bits, so a larger size is capped.
        fork.clumpSize = uint32_t(std::min<uint64_t>(sizes[i], 0xFFFFFFFFu));
        file->Record()->MarkChanged();
        // The journal is one run of blocks.
        if (fork.extents[1].blockCount != 0) {
            // The info block has room for one offset and one length, and PostFormat takes them
            // from the first extent, so a second extent could not be described.
            Trace(2, 0, "No contiguous room for %s", names[i]);
            return LogError(api::kErrFormatLimit, __LINE__, kSource);
        }
    }
    return api::kOk;
}

// Last step: fills the journal info block, writes the boot area and the bitmap, then flushes the
// rest and reports the result. All space must be allocated by now, as the bitmap is written and
// then dropped. The sink must not be null.
Result CHfsFormat::PostFormat(api::IMessage* sink) {
    sink->PutMessage(api::kMsgInfo, "Creating file system structures.");
    const uint32_t bs = m_vh.blockSize;
    uint32_t journalMiB = 0;
    if (m_pInfoFile != nullptr && m_pJournalFile != nullptr) {
        const HfsFork& info = m_pInfoFile->Record()->m_rec.file.dataFork;
        const HfsFork& jnl = m_pJournalFile->Record()->m_rec.file.dataFork;
        m_vh.journalInfoBlock = info.extents[0].startBlock;
        m_headerChanged |= kHdrAttributes;
        uint8_t block[512] = {};
        // Flag 1 places the journal on this volume and flag 4 says it still has to be initialised.
        base::StoreBe32(block, 5);
        // Stored in bytes from the start of the volume: block 100 with 4096-byte blocks becomes
        // 409600.
        base::StoreBe64(block + 36, uint64_t(jnl.extents[0].startBlock) << m_blockShift);
        base::StoreBe64(block + 44, jnl.logicalSize);
        size_t done = 0;
        Result r = m_pInfoFile->Write(0, &done, block, sizeof(block));
        if (r != api::kOk) {
            return LogError(r, __LINE__, kSource);
        }
        journalMiB = uint32_t(jnl.logicalSize >> 20);
    }
    // With blocks this small the boot area has blocks of its own. From 2048 bytes up it shares
    // block 0 with the volume header.
    if (bs <= 1024) {
        uint8_t zeros[1024] = {};
        Result r = m_pDevice->WriteBytes(0, zeros, sizeof(zeros), 0);
        if (r != api::kOk) {
            return LogError(r, __LINE__, kSource);
        }
    }
    {
        // The last 512 bytes of the device lie just behind the alternate header.
        uint8_t zeros[512] = {};
        m_pDevice->WriteBytes(m_deviceSize - 512, zeros, sizeof(zeros), 0);
    }
    // The bitmap, in pieces under a progress bar.
    const uint64_t bytes = (uint64_t(m_vh.totalBlocks) + 7) / 8;
    // A multiple of every permitted block size, so each piece starts on a block boundary of the
    // allocation file. One piece covers 1048576 blocks.
    constexpr uint32_t kPiece = 131072;
    auto* buffer = static_cast<uint8_t*>(m_pMM->Malloc(kPiece + bs, api::kMallocZero));
    if (buffer == nullptr) {
        return api::kErrNoMemory;
    }
    sink->NewProgress(0, bytes, "Creating bitmap (%u kBytes)", uint32_t((bytes + 1023) / 1024));
    Result r = api::kOk;
    for (uint64_t at = 0; at < bytes && r == api::kOk;) {
        const uint64_t n = std::min<uint64_t>(kPiece, bytes - at);
        // Clears what the previous piece left, so the padding after a short last piece is written
        // as zeros.
        std::memset(buffer, 0, kPiece + bs);
        if (m_pBitmap->GetBitmap(buffer, at, n) != 0) {
            r = LogError(api::kErrInconsistent, __LINE__, kSource);
            break;
        }
        // The last piece is widened to whole blocks: 1250 remaining bytes are written as 4096 with
        // 4096-byte blocks.
        const uint64_t write = (n + bs - 1) / bs * bs;
        uint64_t done = 0;
        r = ReadWrite(&m_allocRuns, &m_vh.allocationFile, 0, kHfsAllocationFileID, at, buffer,
                      write, &done, 1);
        at += n;
        sink->SetPos(at);
        if (r == api::kOk && sink->IsBreak(false)) {
            r = api::kErrCancelled;
        }
    }
    m_pMM->Free(buffer);
    if (r != api::kOk) {
        return LogError(r, __LINE__, kSource);
    }
    // The free count is taken from the final bitmap before it is destroyed, and before Flush, so
    // that the header goes out with the right number.
    m_vh.freeBlocks = uint32_t(m_pBitmap->GetZeros());
    m_vh.nextAllocation = 0;
    m_pBitmap->Destroy();
    m_pBitmap = nullptr;
    r = Flush();
    if (r != api::kOk) {
        return LogError(r, __LINE__, kSource);
    }
    const char* kind = m_vh.version == kHfsXVersion ? "(case-sensitive)" : "";
    // A journal has at least 1 MiB, so 0 here means there is none.
    if (journalMiB != 0) {
        sink->PutMessage(api::kMsgInfo, "HFS+ %s with %uM journal format complete.", kind,
                         journalMiB);
    } else {
        sink->PutMessage(api::kMsgInfo, "HFS+ %s format complete.", kind);
    }
    sink->PutMessage(api::kMsgInfo, "Serial number            %08X-%08X.",
                     uint32_t(m_vh.volumeId >> 32), uint32_t(m_vh.volumeId));
    if (m_sectorSize == 512) {
        sink->PutMessage(api::kMsgInfo, "Bytes per sector         512.");
    } else {
        sink->PutMessage(api::kMsgInfo, "Bytes per sector         %uK.", m_sectorSize >> 10);
    }
    if (bs == 512) {
        sink->PutMessage(api::kMsgInfo, "Block allocation size    512.");
    } else {
        sink->PutMessage(api::kMsgInfo, "Block allocation size    %uK.", bs >> 10);
    }
    const CBTreeHfs* trees[3] = {m_pExtents, m_pCatalog, m_pAttributes};
    for (int i = 0; i < 3; ++i) {
        const uint32_t ns = trees[i]->Header().nodeSize;
        const uint64_t size = uint64_t(trees[i]->Header().totalNodes) * ns;
        uint32_t hundredths = 0;
        const uint64_t gb = FormatSizeGb(size, &hundredths);
        const uint32_t kb = uint32_t((size + 511) / 1024);
        // Only the extents tree can have nodes of 512 bytes, as the other two start at 4096. The
        // shift used below would print 0K for it.
        if (i == 0 && ns == 512) {
            if (gb != 0) {
                sink->PutMessage(api::kMsgInfo, "Extents B-tree node size 512 (%u.%02u GB).",
                                 uint32_t(gb), hundredths);
            } else {
                sink->PutMessage(api::kMsgInfo, "Extents B-tree node size 512 (%u KB).", kb);
            }
            continue;
        }
        // Indexed like trees above; the order of the texts must match.
        static const char* const kGb[3] = {"Extents B-tree node size %uK (%u.%02u GB).",
                                           "Catalog B-tree node size %uK (%u.%02u GB).",
                                           "Attribs B-tree node size %uK (%u.%02u GB)."};
        static const char* const kKb[3] = {"Extents B-tree node size %uK (%u KB).",
                                           "Catalog B-tree node size %uK (%u KB).",
                                           "Attribs B-tree node size %uK (%u KB)."};
        if (gb != 0) {
            sink->PutMessage(api::kMsgInfo, kGb[i], ns >> 10, uint32_t(gb), hundredths);
        } else {
            sink->PutMessage(api::kMsgInfo, kKb[i], ns >> 10, kb);
        }
    }
    PutSize(sink, "%u.%02u GB total disk space.", uint64_t(m_vh.totalBlocks) << m_blockShift);
    PutSize(sink, "%u.%02u GB available.", uint64_t(m_vh.freeBlocks) << m_blockShift);
    return api::kOk;
}

// Writes the journal files' records first, then ends the open transaction, then flushes the
// device. The order matters: the file changes have to be in the transaction before it closes.
Result CHfsFormat::Flush() {
    Result r = api::kOk;
    for (CFileHfs** slot : {&m_pInfoFile, &m_pJournalFile}) {
        if (*slot != nullptr) {
            // The slot is emptied before the file is let go, so the destructor will not destroy it
            // a second time. The second file is flushed even if the first one failed, and the
            // first error is kept.
            CFileHfs* file = *slot;
            *slot = nullptr;
            file->Detach();
            Result f = file->Flush(true);
            if (r == api::kOk) {
                r = f;
            }
        }
    }
    // After an error the transaction is not ended here, and the device flush is skipped as well.
    if (r == api::kOk && m_depth > 0) {
        r = EndTransaction();
    }
    if (r == api::kOk) {
        r = m_pDevice->Flush(0);
    }
    m_formatting = false;
    return r == api::kOk ? r : LogError(r, __LINE__, kSource);
}

// Tests a request without touching a device, using the same geometry and option rules as Create. A
// sector size of 0 is refused, because there is no device to ask.
Result CheckHfsFormatRequest(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm,
                             uint64_t bytes, uint16_t sectorSize, uint32_t blockSize,
                             uint8_t labelKind, const void* label, uint32_t labelLength,
                             const OptFormat* options) {
    if (mm == nullptr) {
        return api::kErrInvalid;
    }
    if (!GeometryFits(bytes, sectorSize, std::max<uint32_t>(blockSize, sectorSize)) ||
        !OptionsFit(options)) {
        return api::kErrInvalid;
    }
    // No label is fine, since FormatHfs then uses its default name.
    if (label == nullptr || labelLength == 0) {
        return api::kOk;
    }
    CUnicodeString text(mm);
    Result r = text.Init(labelKind, label, labelLength, sm, true);
    if (r == api::kErrInvalid) {
        return api::kOk;  // the default name is used instead
    }
    if (r != api::kOk) {
        return r;
    }
    // The converted name is thrown away; only whether it fits into 255 units matters.
    uint16_t units[255];
    uint32_t n = 0;
    return UnicodeToHfs(text.Buffer(), text.Length(), units, &n, 255) ? api::kOk
                                                                      : api::kErrNameTooLong;
}

// Runs the whole format: settles the label, then calls Create, PreFormat and PostFormat in that
// order, each only if the one before succeeded. The format object is destroyed on success and on
// failure alike.
Result FormatHfs(api::IBaseMemoryManager* mm, api::IDeviceRWBlock* device,
                 api::IBaseStringManager* sm, api::ITime* time, api::IMessage* sink,
                 api::IBaseLog* log, uint16_t sectorSize, uint32_t blockSize, uint8_t labelKind,
                 const void* label, uint32_t labelLength, const t_BadBlock* bad,
                 const OptFormat* options) {
    if (mm == nullptr || device == nullptr) {
        return api::kErrInvalid;
    }
    CUnicodeString text(mm);
    // Starting with kErrInvalid sends a missing label down the same path as an unusable one, to
    // the default name. Other errors, such as lack of memory, are returned at once.
    Result r = api::kErrInvalid;
    if (label != nullptr && labelLength != 0) {
        r = text.Init(labelKind, label, labelLength, sm, true);
        if (r != api::kOk && r != api::kErrInvalid) {
            return r;
        }
    }
    if (r != api::kOk || text.Length() == 0) {
        r = text.Init(kNameUtf8, "New Volume", 10, sm, true);
        if (r != api::kOk) {
            return r;
        }
    }
    CHfsFormat* fmt = CHfsFormat::New(mm, sm, time, log);
    if (fmt == nullptr) {
        return api::kErrNoMemory;
    }
    // PostFormat uses its sink without a null test, so a silent one stands in when the caller
    // gives none.
    CEmptyMessage quiet;
    api::IMessage* out = sink != nullptr ? sink : &quiet;
    r = fmt->Create(device, sectorSize, blockSize, bad, options);
    if (r == api::kOk) {
        r = fmt->PreFormat(text.Buffer(), text.Length());
    }
    if (r == api::kOk) {
        r = fmt->PostFormat(out);
    }
    if (r != api::kOk) {
        // Logged through the format object, so it has to happen before Destroy.
        fmt->LogError(r, __LINE__, kSource);
    }
    fmt->Destroy();
    return r;
}

}  // namespace VOZD
