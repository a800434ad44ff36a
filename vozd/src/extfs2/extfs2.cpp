// The own ext2/3/4 volume: mount, file-system facts, control codes and the
// metadata bitmap.
#include "vozd/src/extfs2/extfs2.h"

#include <algorithm>
#include <cstring>

#include "core/api/result.h"
#include "vozd/src/ext2fs/ext_tools.h"
#include "vozd/src/extfs2/extdir.h"
#include "vozd/src/extfs2/extinode.h"
#include "vozd/src/extfs2/extresize.h"
#include "vozd/src/extfs2/extsuper.h"
#include "vozd/src/fs_ioctl.h"

namespace VOZD {

// The volume object over the ext library (its header brings the library's
// macros, which clash with the field names of this driver's records).
namespace ExtFS {
// The caller owns the object this hands back: CallExt2FsIoControl checks it for null, mounts it on
// this volume's devices, and ends with CloseAll and Destroy on it.
CFileSystem* CreateFsExt(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm, api::ITime* time,
                         api::IBaseLog* log);
// The sink may be null; InitFS passes none and relies on the log alone.
Result FinishInterruptedResize(api::IDeviceRWBlock* device, api::IMessage* sink,
                               api::IBaseLog* log);
}  // namespace ExtFS

namespace ExtFS2 {

namespace {

constexpr const char kSource[] = "voz/vozd/src/extfs2/extfs2";
// Mount option: do not replay the journal.
constexpr uint64_t kMountNoReplay = 0x80;
// Directory depth the metadata walk follows.
constexpr uint32_t kMaxWalkDepth = 4096;

// A block at or past `blocks` is ignored, so callers can pass numbers read from disk without
// checking them first. Bits run from the low end of each byte: block 13 is byte 1, mask 0x20.
void SetBit(uint8_t* bitmap, uint64_t blocks, uint64_t block) {
    if (block < blocks) {
        bitmap[block >> 3] = uint8_t(bitmap[block >> 3] | (1u << (block & 7)));
    }
}

// The run is clipped at the end of the volume: with 100 blocks, a run of 5 from block 98 sets bits
// 98 and 99 and stops. A count of 0 sets nothing.
void SetRange(uint8_t* bitmap, uint64_t blocks, uint64_t first, uint64_t count) {
    for (uint64_t b = first; b < first + count && b < blocks; ++b) {
        SetBit(bitmap, blocks, b);
    }
}

}  // namespace

CExtFsFileSystem::CExtFsFileSystem(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm,
                                   api::ITime* time, api::IBaseLog* log)
    : CUnixFileSystem(mm, sm, time, log) {
    if (m_pLog != nullptr) {
        m_pLog->Trace(16, 6, "CExtFsFileSystem::CExtFsFileSystem");
    }
}

// Dtor is called at this level because the object is still a CExtFsFileSystem here: a virtual call
// made during the teardown still reaches this class's overrides, which it would no longer do from
// a base destructor.
CExtFsFileSystem::~CExtFsFileSystem() {
    Dtor();
}

// The object must come from the heap, and no member may be touched after this call.
void CExtFsFileSystem::Destroy() {
    delete this;
}

// Hands the code back unchanged so that a failing path can log and return in one statement. A
// missing log is tolerated.
Result CExtFsFileSystem::LogError(Result code, int line) const {
    if (m_pLog != nullptr) {
        m_pLog->Error(int32_t(code), kSource, uint64_t(line));
    }
    return code;
}

// The downcast holds because InitFS creates the superblock object as a CExtSuperBlock. It gives
// null before a mount and after a failed superblock read, and the control codes test for that to
// answer kErrNotMounted.
CExtSuperBlock* CExtFsFileSystem::ExtSuper() const {
    return static_cast<CExtSuperBlock*>(m_pSuper);
}

// --- Mount ------------------------------------------------------------------------

Result CExtFsFileSystem::OpenRootDir() {
    if (m_pLog != nullptr) {
        m_pLog->Trace(16, 6, "CUnixFileSystem::OpenRoot");
    }
    // A second call is harmless and keeps the open root. CallExt2FsIoControl depends on this,
    // since it calls here while the volume may already have its root.
    if (m_pRoot != nullptr) {
        if (m_pLog != nullptr) {
            m_pLog->Trace(16, 6, "Root is already opened");
        }
        return api::kOk;
    }
    CExtFsDir* root = new (m_pMM) CExtFsDir(this);
    if (root == nullptr) {
        return LogError(api::kErrNoMemory, __LINE__);
    }
    const Result rc = root->Init(kRootInode, nullptr, nullptr, kNameUtf8, nullptr, 0);
    if (rc != api::kOk) {
        root->Destroy();
        return LogError(rc, __LINE__);
    }
    // Inode 2 can be readable and still be something other than a directory on a damaged or
    // foreign volume. That is reported as an unrecognised file system, and the object is destroyed
    // before m_pRoot could point to it.
    if (!root->GetInode()->IsDirectory()) {
        root->Destroy();
        return LogError(api::kErrNotRecognised, __LINE__);
    }
    // One object serves as both the root and the current directory, so a fresh mount starts at the
    // root.
    SetRoot(root);
    SetCurrentDir(root);
    return api::kOk;
}

// Mounts in a fixed order: undo a cut resize, read the superblock, open the root directory. If the
// superblock cannot be read its object is deleted again, which leaves ExtSuper() null and the
// volume counted as not mounted.
Result CExtFsFileSystem::InitFS(uint64_t* status) {
    uint64_t ignored = 0;
    if (status == nullptr) {
        status = &ignored;
    }
    if (m_pLog != nullptr) {
        m_pLog->Trace(4, 0, "CExtFsFileSystem::Init rw sect=%d opt 0x%x",
                      int(m_pDevice->GetSectorSize()), unsigned(m_mountFlags));
    }
    // The pointer borrows memory of the superblock object. It is cleared first so that the
    // version, serial and name queries answer "nothing" until the new superblock has been read,
    // and also after a failed read.
    m_pSuperBuffer = nullptr;
    // A resize or repair of e2fsprogs cut before its end (its record names
    // this volume) is undone before anything of the volume is read.
    ExtFS::HostObject host;
    // Undoing a resize writes to the volume, so it is tried only when neither the mount nor the
    // device is read-only. If the undo fails the mount stops here, because the layout on disk may
    // be half changed.
    if (!m_readOnlyMount && !m_pDevice->IsReadOnly() && ExtFS::ReadHostObject(m_pDevice, &host)) {
        const Result undone = ExtFS::FinishInterruptedResize(m_pDevice, nullptr, m_pLog);
        if (undone != api::kOk) {
            return LogError(undone, __LINE__);
        }
    }
    // The object is made once and reused when it already exists; Init below fills it again from
    // the device.
    if (m_pSuper == nullptr) {
        m_pSuper = new (m_pMM) CExtSuperBlock(m_pMM, m_pLog);
        if (m_pSuper == nullptr) {
            return LogError(api::kErrNoMemory, __LINE__);
        }
    }
    // The last argument allows the journal replay. Either the mount option or a read-only mount
    // turns it off, as a replay writes to the device.
    Result rc = ExtSuper()->Init(m_pDevice, m_pStrMan, m_pTime, status,
                                 (m_mountFlags & kMountNoReplay) == 0 && !m_readOnlyMount);
    if (rc != api::kOk) {
        delete m_pSuper;
        m_pSuper = nullptr;
        return rc;
    }
    if (m_readOnlyMount) {
        ExtSuper()->SetReadOnly(true);
    }
    m_pSuperBuffer = ExtSuper()->Raw();
    rc = OpenRootDir();
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    return api::kOk;
}

Result CExtFsFileSystem::OpenByID(uint64_t id, CFSObject** out, bool followLink) {
    return CUnixFileSystem::OpenByID(id, out, followLink);
}

// --- Facts ----------------------------------------------------------------------------

const char* CExtFsFileSystem::GetFsName() const {
    const CExtSuperBlock* super = ExtSuper();
    if (super == nullptr || !super->IsInitialised()) {
        return "ext???";
    }
    // The ext4 test has to come before the journal test: an ext4 volume usually has a journal too
    // and would otherwise be called ext3.
    if (super->IsExt4()) {
        return "ext4";
    }
    return super->HasJournal() ? "ext3" : "ext2";
}

void CExtFsFileSystem::GetFsVersion(uint8_t* major, uint8_t* minor) const {
    if (m_pSuperBuffer == nullptr) {
        *major = 0;
        *minor = 0;
        return;
    }
    *major = uint8_t(Le32(m_pSuperBuffer, EXT_SB(s_rev_level)));
    *minor = uint8_t(Le16(m_pSuperBuffer, EXT_SB(s_minor_rev_level)));
}

// Returns the 16 bytes of the UUID in place, not a copy. The pointer lasts only as long as the
// superblock object, and writing through it would change the superblock in memory.
uint8_t* CExtFsFileSystem::GetVolumeSerial(uint32_t* length) const {
    *length = m_pSuperBuffer != nullptr ? 16 : 0;
    return m_pSuperBuffer != nullptr ? m_pSuperBuffer + EXT_SB(s_uuid) : nullptr;
}

char* CExtFsFileSystem::GetVolumeName(uint32_t* length) const {
    if (m_pSuperBuffer == nullptr) {
        *length = 0;
        return nullptr;
    }
    // The label field is 16 bytes and has no terminating zero when it is full, so callers must go
    // by the length. "backup" gives 6; a label of 16 characters gives 16 with no zero after it.
    char* name = reinterpret_cast<char*>(m_pSuperBuffer + EXT_SB(s_volume_name));
    *length = uint32_t(strnlen(name, 16));
    return name;
}

// Without a superblock the answer is false, so a volume that is not mounted does not count as
// dirty.
bool CExtFsFileSystem::IsFsDirty() const {
    return ExtSuper() != nullptr && ExtSuper()->GetVolumeState() != kStateValid;
}

void CExtFsFileSystem::SetFsDirty(bool dirty) const {
    if (ExtSuper() != nullptr) {
        ExtSuper()->SetStateValid(!dirty);
    }
}

// The limit depends on how files are mapped, and the root directory's inode stands as the sample:
// if it uses extents, new files are taken to do so as well. 0 means the limit could not be
// determined.
uint64_t CExtFsFileSystem::GetMaxFileSize() const {
    CExtSuperBlock* super = ExtSuper();
    if (super == nullptr) {
        return 0;
    }
    CUnixInode* root = nullptr;
    const Result rc = super->GetInode(kRootInode, &root, false);
    if (rc != api::kOk) {
        LogError(rc, __LINE__);
        return 0;
    }
    const bool extents = (root->GetFlags() & kInodeFlagExtents) != 0;
    root->Release();
    const uint64_t bs = super->GetBlockSize();
    // Extents number file blocks with 32 bits, which gives 2^32 blocks: 16 TiB with 4096-byte
    // blocks.
    if (extents) {
        return bs << 32;
    }
    // A block map has 12 direct pointers and one tree each of one, two and three levels, with p
    // pointers of 4 bytes in a block. For 1024-byte blocks p is 256, so the sum is 12 + 256 +
    // 65536 + 16777216 = 16843020 blocks, about 16 GiB.
    const uint64_t p = bs / 4;
    return bs * (12 + p + p * p + p * p * p);
}

// --- Control codes ----------------------------------------------------------------------

Result CExtFsFileSystem::OnGetVolumeBitmap() {
    CExtSuperBlock* super = ExtSuper();
    if (super == nullptr) {
        return LogError(api::kErrNotMounted, __LINE__);
    }
    if (m_ioIn == nullptr || m_ioInLength < 4 || m_ioOut == nullptr || m_ioOutLength < 8) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    const uint64_t blocks = super->GetBlocksCount();
    const uint64_t start = Le32(static_cast<const uint8_t*>(m_ioIn), 0);
    if (start > blocks) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    // Room for the header alone is told apart from a malformed call: fewer than 8 bytes gave
    // kErrInvalid above, exactly 8 gives kErrBufferTooSmall.
    if (m_ioOutLength == 8) {
        return LogError(api::kErrBufferTooSmall, __LINE__);
    }
    uint8_t* out = static_cast<uint8_t*>(m_ioOut);
    // Rounding down to a multiple of 8 makes the first bit of the answer the low bit of a byte.
    // The header carries the rounded block, so the caller must read the start from there and not
    // assume its own.
    const uint64_t first = start & ~uint64_t{7};
    PutLe32(out, 0, uint32_t(first));
    PutLe32(out, 4, uint32_t(blocks - first));
    const uint64_t wanted = (blocks - first + 7) / 8;
    const uint64_t room = m_ioOutLength - 8;
    const uint64_t bytes = std::min(wanted, room);
    const uint64_t base = super->GetFirstDataBlock();
    // The block bitmap's bit i is block base + i: read the span that covers
    // the blocks asked for, a byte more for the shift.
    const uint64_t bitFirst = first > base ? first - base : 0;
    // With 1024-byte blocks base is 1, so answer and disk bitmap are one bit apart and cannot be
    // copied bytewise. For first = 8, 12 answer bytes and 100 blocks, bitFirst is 7 and bitEnd 99,
    // so 13 bytes are read from byte 0 to fill 12.
    const uint64_t bitEnd = std::min<uint64_t>(first + bytes * 8, blocks) - base;
    const uint64_t byteFirst = bitFirst / 8;
    const uint64_t byteCount = bitEnd > bitFirst ? (bitEnd + 7) / 8 - byteFirst : 0;
    uint8_t* bits = nullptr;
    if (byteCount != 0) {
        bits = static_cast<uint8_t*>(m_pMM->Malloc(size_t(byteCount), 1));
        if (bits == nullptr) {
            return LogError(api::kErrNoMemory, __LINE__);
        }
        const Result rc = super->GetBitmap(bits, byteFirst, byteCount);
        if (rc != api::kOk) {
            m_pMM->Free(bits);
            return LogError(rc, __LINE__);
        }
    }
    uint8_t* dst = out + 8;
    std::memset(dst, 0, size_t(bytes));
    for (uint64_t k = 0; k < bytes * 8; ++k) {
        const uint64_t block = first + k;
        // Blocks outside the range the bitmap describes are reported as used, so a caller looking
        // for free space does not pick them.
        bool used = true;  // before the first data block and past the end
        if (block >= base && block < blocks) {
            const uint64_t bit = block - base - byteFirst * 8;
            used = ((bits[bit >> 3] >> (bit & 7)) & 1) != 0;
        }
        if (used) {
            dst[k >> 3] = uint8_t(dst[k >> 3] | (1u << (k & 7)));
        }
    }
    if (bits != nullptr) {
        m_pMM->Free(bits);
    }
    if (m_pLog != nullptr) {
        m_pLog->Trace(16, 6,
                      "CExtFsFileSystem::OnGetVolumeBitmap %zx bytes from %zx extra bytes %zx",
                      size_t(bytes), size_t(start / 8), size_t(wanted - bytes));
    }
    *m_ioReturned = size_t(bytes + 8);
    return bytes == wanted ? api::kOk : api::kErrMoreData;
}

// The answer is a 4-byte run count followed by pairs of 4-byte start block and length. The count
// is set to 0 at once, so a failure to open the inode still leaves a well-formed empty list.
Result CExtFsFileSystem::OnGetBadBlocks() {
    CExtSuperBlock* super = ExtSuper();
    if (super == nullptr) {
        return LogError(api::kErrNotMounted, __LINE__);
    }
    if (m_ioOut == nullptr || m_ioOutLength < 4) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    uint8_t* out = static_cast<uint8_t*>(m_ioOut);
    PutLe32(out, 0, 0);
    *m_ioReturned = 4;
    // The bad-block inode is read apart from the cache: it is never opened
    // as a file.
    CExtFsInode* inode = new (m_pMM) CExtFsInode(super, kBadBlocksInode);
    if (inode == nullptr) {
        return LogError(api::kErrNoMemory, __LINE__);
    }
    Result rc = inode->Init(super, kBadBlocksInode, false);
    if (rc != api::kOk) {
        inode->Destroy();
        return LogError(rc, __LINE__);
    }
    if (Le32(inode->Record(), EXT_IN(i_blocks_lo)) == 0) {
        if (m_pLog != nullptr) {
            m_pLog->Trace(8, 0, "No bad blocks");
        }
        inode->Destroy();
        return api::kOk;
    }
    if (m_pLog != nullptr) {
        m_pLog->Trace(2, 0, "Volume has %#x defective blocks",
                      unsigned(inode->GetAllocatedBlocks(false)));
    }
    uint32_t runs = 0;
    uint32_t stored = 0;
    uint64_t fileBlock = 0;
    const uint64_t limit =
        (inode->GetSize(false) + super->GetBlockSize() - 1) >> super->GetBlockShift();
    rc = api::kOk;
    // The file is walked at least once even if its size is 0, because i_blocks has already shown
    // that the inode holds something. A hole or an empty run ends the list.
    while (fileBlock < std::max<uint64_t>(limit, 1)) {
        uint64_t disk = kUnixHole;
        uint64_t length = 0;
        rc = inode->LoadBlocks(fileBlock, 0xFFFF, &disk, &length, false, false, nullptr, nullptr);
        if (rc != api::kOk) {
            LogError(rc, __LINE__);
            break;
        }
        if (disk == kUnixHole || length == 0) {
            break;
        }
        ++runs;
        // The run is counted before the room is checked. With 12 bytes of output one pair fits (4
        // + 8); a second run makes the count 2 while one pair is stored, and kErrMoreData tells
        // the caller that the list is cut.
        if (4 + 8 * uint64_t(stored + 1) > m_ioOutLength) {
            rc = api::kErrMoreData;
            break;
        }
        PutLe32(out, 4 + 8 * stored, uint32_t(disk));
        PutLe32(out, 8 + 8 * stored, uint32_t(length));
        ++stored;
        fileBlock += length;
    }
    // The inode is only read here: nothing of it is written back.
    inode->SetDirty(false);
    inode->Destroy();
    PutLe32(out, 0, runs);
    *m_ioReturned = 4 + 8 * size_t(stored);
    return rc;
}

Result CExtFsFileSystem::OnQueryFsExtend() {
    CExtSuperBlock* super = ExtSuper();
    if (super == nullptr) {
        return LogError(api::kErrNotMounted, __LINE__);
    }
    if (m_ioOut == nullptr || m_ioOutLength < 8) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    uint64_t maximum = 0;
    const Result rc = super->GetAvailableExpandBlocks(true, &maximum);
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    // The answer is in bytes, the same unit OnFsExtend takes as its new size.
    PutLe64(static_cast<uint8_t*>(m_ioOut), 0, maximum * super->GetBlockSize());
    *m_ioReturned = 8;
    return api::kOk;
}

// The input is the wanted total size in bytes, not the growth. It is rounded down to whole blocks,
// checked against the possible maximum, the 32-bit block limit and the present size, and only then
// given to CExtResize, so a refused request changes nothing.
Result CExtFsFileSystem::OnFsExtend() {
    CExtSuperBlock* super = ExtSuper();
    if (super == nullptr) {
        return LogError(api::kErrNotMounted, __LINE__);
    }
    if (m_ioIn == nullptr || m_ioInLength < VOZD_FS_EXTEND::kLeastBytes) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    if (IsReadOnly(0)) {
        return LogError(api::kErrReadOnly, __LINE__);
    }
    const uint64_t newBlocks =
        Le64(static_cast<const uint8_t*>(m_ioIn), 0) >> super->GetBlockShift();
    uint64_t maximum = 0;
    Result rc = super->GetAvailableExpandBlocks(true, &maximum);
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    // Never past the device, whatever the layout would allow.
    maximum = std::min<uint64_t>(maximum, m_pDevice->GetNumberOfBytes() >> super->GetBlockShift());
    if (m_pLog != nullptr) {
        m_pLog->Trace(32, 0, "fast = %s; MaxBlocks = %#llx", "true",
                      static_cast<unsigned long long>(maximum));
    }
    if (newBlocks > maximum) {
        if (m_pLog != nullptr) {
            m_pLog->Trace(2, 0,
                          "new size (%#llx blocks) is over than available space (%#llx blocks)",
                          static_cast<unsigned long long>(newBlocks),
                          static_cast<unsigned long long>(maximum));
        }
        return LogError(api::kErrInvalid, __LINE__);
    }
    // The largest accepted count is 0xFFFFFFFF, the last that fits in 32 bits.
    if (newBlocks >= (uint64_t{1} << 32)) {
        if (m_pLog != nullptr) {
            m_pLog->Trace(2, 0, "new size is too big");
        }
        return LogError(api::kErrInvalid, __LINE__);
    }
    if (newBlocks < super->GetBlocksCount()) {
        if (m_pLog != nullptr) {
            m_pLog->Trace(2, 0, "new size cannot be less than current");
        }
        return LogError(api::kErrInvalid, __LINE__);
    }
    // Asking for the present size succeeds without starting a resize, so a repeated request does
    // no harm.
    if (newBlocks == super->GetBlocksCount()) {
        if (m_pLog != nullptr) {
            m_pLog->Trace(16, 0, "fs is already %llu blocks long",
                          static_cast<unsigned long long>(newBlocks));
        }
        return api::kOk;
    }
    // Dispatch point of the volume extension: the extension code takes the
    // superblock object and the new block count here.
    CExtResize resize(m_pMM, m_pLog);
    rc = resize.Resize(super, newBlocks);
    return rc != api::kOk ? LogError(rc, __LINE__) : api::kOk;
}

// Gives the smallest size in bytes to which the volume could be cut. The quick way needs no data
// to move: it ends just after the last used block. The other way leaves the estimate to the ext
// library.
Result CExtFsFileSystem::OnQueryFsShrink() {
    CExtSuperBlock* super = ExtSuper();
    if (super == nullptr) {
        return LogError(api::kErrNotMounted, __LINE__);
    }
    if (m_ioOut == nullptr || m_ioOutLength < 8) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    // No input at all means quick. With input, the low bit of the first byte chooses, but only
    // when at least 8 bytes were given; a shorter input goes to the library.
    const bool quick = m_ioIn == nullptr || m_ioInLength == 0 ||
                       (m_ioInLength >= 8 && (static_cast<const uint8_t*>(m_ioIn)[0] & 1) != 0);
    if (!quick) {
        return CallExt2FsIoControl(33, false);
    }
    // The last used block, from the end of the bitmap down.
    const uint64_t blocks = super->GetBlocksCount();
    const uint64_t base = super->GetFirstDataBlock();
    const uint64_t bits = blocks - base;
    uint64_t last = 0;
    bool found = false;
    uint8_t chunk[4096];
    // Reading backwards in pieces of up to 4096 bytes lets the search stop at the first used block
    // it meets, without holding the whole bitmap in memory. When `from` reaches 0 the loop ends
    // with nothing found.
    for (uint64_t endByte = (bits + 7) / 8; endByte > 0 && !found;) {
        const uint64_t n = std::min<uint64_t>(endByte, sizeof(chunk));
        const uint64_t from = endByte - n;
        const Result rc = super->GetBitmap(chunk, from, n);
        if (rc != api::kOk) {
            return LogError(rc, __LINE__);
        }
        for (uint64_t i = n; i-- > 0 && !found;) {
            if (chunk[i] == 0) {
                continue;
            }
            for (int b = 7; b >= 0; --b) {
                const uint64_t bit = (from + i) * 8 + uint64_t(b);
                // The last bitmap byte may reach past the end of the volume; its surplus bits are
                // skipped, or they would be taken for the last used block.
                if (bit < bits && ((chunk[i] >> b) & 1) != 0) {
                    last = bit + base;
                    found = true;
                    break;
                }
            }
        }
        endByte = from;
    }
    // One is added because a block number becomes a length. With 1024-byte blocks and base 1,
    // highest set bit 99 is block 100, so the answer is 101 * 1024 = 103424 bytes. An empty bitmap
    // still gives one block.
    const uint64_t answer = (found ? last + 1 : 1) * super->GetBlockSize();
    PutLe64(static_cast<uint8_t*>(m_ioOut), 0, answer);
    *m_ioReturned = 8;
    return api::kOk;
}

Result CExtFsFileSystem::OnFsShrink() {
    return CallExt2FsIoControl(34, true);
}

// Runs a control code through a second file system object, mounted on the same devices for the
// length of the call. `reinit` is for codes that change the volume: this object then rereads it,
// since its own superblock and inodes may be stale.
Result CExtFsFileSystem::CallExt2FsIoControl(uint64_t code, bool reinit) {
    // The library reads the volume from the device, so changes still held in memory here must be
    // written first, or it would work on old metadata.
    Result rc = Flush(false);
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    if (m_pLog != nullptr) {
        m_pLog->Trace(16, 6, "Redirecting IOCTL %zu...", size_t(code));
    }
    CFileSystem* library = ExtFS::CreateFsExt(m_pMM, m_pStrMan, m_pTime, m_pLog);
    if (library == nullptr) {
        return LogError(api::kErrNoMemory, __LINE__);
    }
    rc = library->Init(m_ppDevices, m_nDevices, 0, nullptr);
    const bool mounted = rc == api::kOk;
    if (mounted) {
        rc = OpenRootDir();
    }
    if (rc == api::kOk) {
        rc = library->IoControl(code, m_ioIn, m_ioInLength, m_ioOut, m_ioOutLength, m_ioReturned);
    }
    library->CloseAll();
    library->Destroy();
    if (rc != api::kOk) {
        LogError(rc, __LINE__);
    }
    // The library may have changed the volume even when it failed: what
    // this object holds in memory is read afresh.
    if (reinit && mounted) {
        const Result again = ReInit(m_mountFlags, nullptr);
        if (again != api::kOk) {
            LogError(again, __LINE__);
            if (rc == api::kOk) {
                rc = again;
            }
        }
    }
    return rc;
}

// --- Metadata bitmap ------------------------------------------------------------------

Result CExtFsFileSystem::MarkInode(uint64_t number, bool mapOnly, uint8_t* bitmap, uint64_t blocks,
                                   uint32_t* errors) {
    CExtSuperBlock* super = ExtSuper();
    CUnixInode* unixInode = nullptr;
    Result rc = super->GetInode(number, &unixInode, false);
    if (rc != api::kOk) {
        return rc;
    }
    auto* inode = static_cast<CExtFsInode*>(unixInode);
    // The pointer leads into the inode object and must not be used after Release.
    const uint8_t* record = inode->Record();
    if (inode->GetFileAcl() != 0) {
        SetBit(bitmap, blocks, inode->GetFileAcl());
    }
    // With inline data, i_block holds file content. Reading it as a block map would mark random
    // blocks, so this test must come before the map is looked at.
    if (inode->IsInlineData()) {
        inode->Release();
        return api::kOk;
    }
    if (inode->HasExtents()) {
        // The blocks of the tree's nodes, walked level by level.
        const uint8_t* root = record + EXT_IN(i_block);
        // A depth of 0 means the extents themselves sit in the inode, so the tree has no blocks of
        // its own to mark.
        if (Le16(root, 0) == kExtentMagic && Le16(root, 6) > 0) {
            struct Pending {
                uint64_t block;
                uint32_t depth;
            };
            Pending stack[64];
            uint32_t top = 0;
            // The 60 bytes of i_block hold a 12-byte header and four 12-byte entries. The count on
            // disk is capped at 4, so that a bad value does not lead past i_block.
            const uint16_t entries = std::min<uint16_t>(Le16(root, 2), 4);
            for (uint16_t i = 0; i < entries && top < 64; ++i) {
                const uint8_t* e = root + 12 + 12 * i;
                // A child's block number has 48 bits: the low 32 at offset 4 and the high 16 at
                // offset 8. Low 0x10 with high 1 gives 0x100000010.
                const uint64_t child = Le32(e, 4) | uint64_t(Le16(e, 8)) << 32;
                stack[top++] = {child, uint32_t(Le16(root, 6) - 1)};
            }
            uint8_t* node = static_cast<uint8_t*>(m_pMM->Malloc(super->GetBlockSize(), 0));
            if (node == nullptr) {
                inode->Release();
                return LogError(api::kErrNoMemory, __LINE__);
            }
            uint32_t visited = 0;
            while (top > 0 && visited < 1u << 20) {
                const Pending p = stack[--top];
                ++visited;
                if (p.block >= blocks) {
                    ++*errors;
                    continue;
                }
                SetBit(bitmap, blocks, p.block);
                // A node at depth 0 holds extents of file data. Its own block is marked, but it
                // need not be read, as it points to no further nodes.
                if (p.depth == 0) {
                    continue;
                }
                if (super->ReadBlocks(p.block, node, 1) != api::kOk ||
                    Le16(node, 0) != kExtentMagic) {
                    ++*errors;
                    continue;
                }
                const uint32_t cap = (super->GetBlockSize() - 12) / 12;
                const uint16_t n = uint16_t(std::min<uint32_t>(Le16(node, 2), cap));
                for (uint16_t i = 0; i < n && top < 64; ++i) {
                    const uint8_t* e = node + 12 + 12 * i;
                    stack[top++] = {Le32(e, 4) | uint64_t(Le16(e, 8)) << 32, p.depth - 1};
                }
            }
            m_pMM->Free(node);
        }
    } else {
        // The indirect blocks, read straight from the device.
        const uint32_t P = super->GetBlockSize() / 4;
        uint32_t* table = static_cast<uint32_t*>(m_pMM->Malloc(super->GetBlockSize(), 0));
        uint32_t* table2 = static_cast<uint32_t*>(m_pMM->Malloc(super->GetBlockSize(), 0));
        if (table == nullptr || table2 == nullptr) {
            m_pMM->Free(table);
            m_pMM->Free(table2);
            inode->Release();
            return LogError(api::kErrNoMemory, __LINE__);
        }
        for (uint32_t level = 1; level <= 3; ++level) {
            // Slots 12, 13 and 14 of i_block hold the tops of the one-, two- and three-level
            // trees, hence 11 + level. At level 1 the top points straight to data, so it is marked
            // and not read; levels 2 and 3 continue into the tables below it.
            const uint32_t top = Le32(record, EXT_IN(i_block) + (11 + level) * 4);
            if (top == 0 || top >= blocks) {
                continue;
            }
            SetBit(bitmap, blocks, top);
            if (level == 1 || super->ReadBlocks(top, table, 1) != api::kOk) {
                continue;
            }
            for (uint32_t i = 0; i < P; ++i) {
                const uint32_t b = Le32(reinterpret_cast<uint8_t*>(table), i * 4);
                if (b == 0 || b >= blocks) {
                    continue;
                }
                SetBit(bitmap, blocks, b);
                // For level 3 the blocks just marked are themselves tables of pointer blocks, so
                // one more step down is needed. The second buffer keeps `table` intact while its
                // loop is still running.
                if (level == 3 && super->ReadBlocks(b, table2, 1) == api::kOk) {
                    for (uint32_t k = 0; k < P; ++k) {
                        const uint32_t c = Le32(reinterpret_cast<uint8_t*>(table2), k * 4);
                        if (c != 0 && c < blocks) {
                            SetBit(bitmap, blocks, c);
                        }
                    }
                }
            }
        }
        m_pMM->Free(table);
        m_pMM->Free(table2);
    }
    // Data blocks are marked when the content is itself metadata, as with directories and the
    // reserved inodes. Holes are stepped over by their length.
    if (!mapOnly) {
        const uint64_t fileBlocks =
            (inode->GetSize(false) + super->GetBlockSize() - 1) >> super->GetBlockShift();
        uint64_t at = 0;
        while (at < fileBlocks) {
            uint64_t disk = kUnixHole;
            uint64_t length = 0;
            rc = inode->LoadBlocks(at, fileBlocks - at, &disk, &length, false, false, nullptr,
                                   nullptr);
            // A length of 0 would leave `at` unchanged and the loop without an end, so it is
            // treated as an inconsistency.
            if (rc != api::kOk || length == 0) {
                ++*errors;
                inode->Release();
                return rc != api::kOk ? rc : api::kErrInconsistent;
            }
            if (disk != kUnixHole) {
                SetRange(bitmap, blocks, disk, length);
            }
            at += length;
        }
    }
    inode->Release();
    return api::kOk;
}

// Walks a directory tree and marks the inodes found below `dir`; the caller marks `dir` itself
// beforehand. Regular files give just their map blocks, directories their content too, and other
// types are passed over. A file with several names is marked again under each, which changes
// nothing. An error in one entry ends the walk.
Result CExtFsFileSystem::ScanDir(CDir* dir, uint8_t* bitmap, uint64_t blocks, uint32_t* errors,
                                 uint32_t depth) {
    // The depth limit stops the recursion when a damaged tree leads back into itself. It is
    // counted as an error, but the rest of the walk goes on.
    if (depth > kMaxWalkDepth) {
        ++*errors;
        return api::kOk;
    }
    CEntryNumerator* cursor = nullptr;
    Result rc = dir->StartFind(&cursor, 0);
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    // The record lives on the heap because this function calls itself for every directory level
    // and would otherwise use that much more stack each time.
    FileInfo* info = static_cast<FileInfo*>(m_pMM->Malloc(sizeof(FileInfo), 1));
    if (info == nullptr) {
        cursor->Destroy();
        return LogError(api::kErrNoMemory, __LINE__);
    }
    for (;;) {
        rc = dir->FindNext(cursor, info);
        if (rc == api::kErrNotFound) {
            rc = api::kOk;
            break;
        }
        if (rc != api::kOk) {
            LogError(rc, __LINE__);
            break;
        }
        // Following "." or ".." would enter the same directories again and recurse until the depth
        // limit.
        if (CUnixDir::IsDot(*info) || CUnixDir::IsDotDot(*info)) {
            continue;
        }
        const uint16_t type = info->mode & kModeTypeMask;
        if (type == kModeRegular) {
            rc = MarkInode(info->objectId, true, bitmap, blocks, errors);
        } else if (type == kModeDir) {
            rc = MarkInode(info->objectId, false, bitmap, blocks, errors);
            if (rc == api::kOk) {
                CDir* child = nullptr;
                rc = dir->OpenDir(info->nameKind, info->name, info->nameLength, &child);
                if (rc == api::kOk) {
                    rc = ScanDir(child, bitmap, blocks, errors, depth + 1);
                    // The child is closed even when its scan failed, and the scan's error takes
                    // precedence over that of closing.
                    const Result closed = dir->CloseDir(child);
                    if (rc == api::kOk) {
                        rc = closed;
                    }
                }
            }
        }
        if (rc != api::kOk) {
            LogError(rc, __LINE__);
            break;
        }
    }
    m_pMM->Free(info);
    cursor->Destroy();
    return rc;
}

// Builds a map with one bit per block, set for metadata: superblock, descriptors, bitmaps, inode
// tables, then the blocks found through the inodes. `errors` must point to a counter the caller
// has set, since it is only added to. On success the caller owns `*bitmap`; on failure its old
// buffer stays in place.
Result CExtFsFileSystem::GetVolumeMetaBitmap(api::IDeviceRWBlock* device, api::IMessage* sink,
                                             uint8_t** bitmap, uint64_t* blocksOut,
                                             uint32_t* blockShift, uint32_t* errors) {
    api::IDeviceRWBlock* devices[1] = {device};
    // A reader never writes: nothing of this mount reaches the device.
    m_readOnlyMount = true;
    // m_readOnlyMount has to be set before this call, because InitFS consults it to skip the
    // undoing of a cut resize and the journal replay.
    Result rc = Init(devices, 1, 0, nullptr);
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    CExtSuperBlock* super = ExtSuper();
    const uint8_t* sb = super->Raw();
    const uint64_t blocks = super->GetBlocksCount();
    *blockShift = super->GetBlockShift();
    *blocksOut = Le32(sb, EXT_SB(s_blocks_count_lo));
    if (sink != nullptr) {
        sink->PutMessage(
            1,
            "ExtFS param BS=%u Blocks=%u Isize=%u cmpt=0x%x ro=0x%x ic=0x%x flex=%u blkindesc=%u "
            "firstd=%u %s %s %s",
            unsigned(super->GetBlockSize()), unsigned(Le32(sb, EXT_SB(s_blocks_count_lo))),
            unsigned(Le16(sb, EXT_SB(s_inode_size))), unsigned(Le32(sb, EXT_SB(s_feature_compat))),
            unsigned(Le32(sb, EXT_SB(s_feature_ro_compat))),
            unsigned(Le32(sb, EXT_SB(s_feature_incompat))), unsigned(sb[0x174]),
            unsigned(super->GetBlocksPerGroup()), unsigned(super->GetFirstDataBlock()),
            super->HasGdtCsum() ? "GDTCSUM_RO" : "",
            super->HasIncompat(kIncompatMetaBg) ? "METABG_IN" : "",
            super->HasIncompat(kIncompatFlexBg) ? "FLEX_IN" : "");
    }
    uint8_t* map = static_cast<uint8_t*>(m_pMM->Malloc(size_t((blocks + 7) / 8), 1));
    if (map == nullptr) {
        return LogError(api::kErrNoMemory, __LINE__);
    }
    const uint32_t bs = super->GetBlockSize();
    // The superblock lies at byte 1024: that is block 1 with 1024-byte blocks and block 0 with
    // larger ones.
    SetBit(map, blocks, 1024 / bs);
    // The descriptors follow the superblock's block: block 2 for 1024-byte blocks with first data
    // block 1, block 1 for 4096-byte blocks. With 1024-byte blocks and first data block 0 the
    // superblock is still in block 1, so the start moves up by one.
    uint64_t desc = super->GetFirstDataBlock() + 1;
    if (super->GetFirstDataBlock() == 0 && bs == 1024) {
        ++desc;
    }
    SetRange(map, blocks, desc, super->GetDescBlockCount());
    // The product is taken in 64 bits. 8192 inodes of 256 bytes in 4096-byte blocks make 512 table
    // blocks per group.
    const uint32_t tableBlocks =
        uint32_t(uint64_t(super->GetInodeSize()) * super->GetInodesPerGroup() / bs);
    for (uint32_t g = 0; g < super->GetGroupCount(); ++g) {
        SetBit(map, blocks, super->GetBitmapBlkId(g, false));
        SetBit(map, blocks, super->GetBitmapBlkId(g, true));
        SetRange(map, blocks, super->GetInodeTblBlkId(g), tableBlocks);
        // Group 0 is left out because its superblock and descriptors were marked above.
        if (super->BlockGroupHasSuper(g) && g != 0) {
            // Backup superblock and descriptors with their reserve.
            const uint64_t start =
                super->GetFirstDataBlock() + uint64_t(g) * super->GetBlocksPerGroup();
            SetRange(map, blocks, start,
                     1 + super->GetDescBlockCount() + super->Sb16(EXT_SB(s_reserved_gdt_blocks)));
        }
    }
    // Inodes 1 to 10 are the reserved ones and have no names in the tree, so ScanDir would not
    // meet them. The root is held back for its own call below, where a failure is fatal rather
    // than passed over.
    for (uint64_t n = 1; n <= 10; ++n) {
        if (n == kRootInode) {
            continue;
        }
        rc = MarkInode(n, false, map, blocks, errors);
        if (rc != api::kOk) {
            // A reserved inode that cannot be read is left out.
            rc = api::kOk;
        }
    }
    rc = MarkInode(kRootInode, false, map, blocks, errors);
    if (rc == api::kOk) {
        rc = ScanDir(m_pRoot, map, blocks, errors, 0);
    }
    if (rc != api::kOk) {
        m_pMM->Free(map);
        return LogError(rc, __LINE__);
    }
    // An earlier buffer is freed with this object's memory manager, so `*bitmap` must be null or
    // come from that same manager. It is replaced only now, when the new map is finished.
    if (*bitmap != nullptr) {
        m_pMM->Free(*bitmap);
    }
    *bitmap = map;
    return api::kOk;
}

}  // namespace ExtFS2
}  // namespace VOZD
