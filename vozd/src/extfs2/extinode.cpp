// The ext inode: record, checksum, block maps, data path and truncation.
#include "vozd/src/extfs2/extinode.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/api/result.h"
#include "vozd/src/checksum.h"
#include "vozd/src/extfs2/extextent.h"
#include "vozd/src/unixfs/unix_fs.h"

namespace VOZD::ExtFS2 {

namespace {

// Holds an ext inode's on-disk record in memory and does everything that depends on it: field
// access, checksum, block mapping, data transfer and truncation. Init fills the record, setters
// change it in memory and Flush writes it back, the extent tree first. Data calls pass through
// ReadWriteData, which picks either the bytes inside i_block or the block path; the block path
// asks LoadBlocks for runs, served by the extent tree or the classic pointer tables. Mapping with
// `create` allocates, so record, block count, cached extent cursor and allocation goal all change
// together. Errors are logged with their line on the way up.
constexpr const char kSource[] = "voz/vozd/src/extfs2/extinode";
// The Unix epoch as a FILETIME, in ticks of 100 ns; ToFileTime adds it and FromFileTime takes it
// off.
constexpr int64_t kEpochDelta = 116444736000000000LL;
// Largest bounce buffer of one step of the data path, in blocks.
constexpr uint64_t kMaxBounceBlocks = 256;

// Second 0 becomes exactly kEpochDelta. The largest 32-bit second count still fits easily in 64
// bits, so no overflow check is needed.
uint64_t ToFileTime(uint32_t seconds) {
    return uint64_t(seconds) * 10000000ULL + uint64_t(kEpochDelta);
}

// The inverse of ToFileTime with the fraction dropped: kEpochDelta + 25000000 gives 2. The record
// field has 32 unsigned bits, so times outside its range are clamped instead of wrapping.
uint32_t FromFileTime(uint64_t time) {
    const int64_t seconds = (int64_t(time) - kEpochDelta) / 10000000;
    // Anything before the epoch, including an unset FILETIME of 0, is stored as 0.
    if (seconds <= 0) {
        return 0;
    }
    return seconds > int64_t(UINT32_MAX) ? UINT32_MAX : uint32_t(seconds);
}

}  // namespace

CExtFsInode::CExtFsInode(CExtSuperBlock* super, uint64_t number) : CUnixInode(super, number) {}

// Last chance to save the inode. The order matters: the pending size is settled first because that
// changes the record, Flush then writes tree and record, and the tree and the record buffer are
// released after that. Errors can only be logged here.
CExtFsInode::~CExtFsInode() {
    m_destroying = true;
    // No record means Init never got as far as allocating one, so there is nothing to write; a
    // read-only volume must not be written.
    if (m_pRecord != nullptr && !m_pSuper->IsReadOnly(0)) {
        // Blocks allocated ahead of the size: the size they were for is
        // written once, at the last reference.
        if (!SizeSettled()) {
            const Result rc = SetSize(PendingSize(), false);
            if (rc != api::kOk) {
                LogError(rc, __LINE__);
            }
        }
        const Result rc = Flush();
        if (rc != api::kOk) {
            LogError(rc, __LINE__);
        }
    }
    // The cursor refers to a node of this tree, so it is cleared with the root and not destroyed
    // on its own.
    if (m_pRoot != nullptr) {
        m_pRoot->Destroy();
        m_pRoot = nullptr;
        m_pCursor = nullptr;
    }
    if (m_pRecord != nullptr) {
        m_pMM->Free(m_pRecord);
        m_pRecord = nullptr;
    }
}

// Deletes the object, so it must have been created with new, and the caller's pointer is dead on
// return.
void CExtFsInode::Destroy() const {
    delete const_cast<CExtFsInode*>(this);
}

// Hands the code back unchanged so that callers can write `return LogError(rc, __LINE__)`. Without
// a log it only passes the code through.
Result CExtFsInode::LogError(Result code, int line) const {
    if (api::IBaseLog* log = GetLog()) {
        log->Error(int32_t(code), kSource, uint64_t(line));
    }
    return code;
}

// Formats into a fixed buffer, so text beyond 511 characters is cut off. The result is passed on
// as a "%s" argument, which keeps a percent sign in it from being read as a format again.
void CExtFsInode::Trace(uint32_t mask, uint32_t indent, const char* format, ...) const {
    api::IBaseLog* log = GetLog();
    if (log == nullptr) {
        return;
    }
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    log->Trace(mask, int32_t(indent), "%s", text);
}

// --- Record ----------------------------------------------------------------------

Result CExtFsInode::Init(CExtSuperBlock* super, uint64_t number, bool create) {
    // Inode numbers start at 1 and must fit 32 bits, because the checksum seed below takes the
    // number as a 32-bit value.
    if (super == nullptr || number == 0 || number >= (uint64_t{1} << 32)) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    m_recordSize = super->GetInodeSize();
    // A second Init reuses the buffer already held.
    if (m_pRecord == nullptr) {
        m_pRecord = static_cast<uint8_t*>(m_pMM->Malloc(m_recordSize, 1));
        if (m_pRecord == nullptr) {
            return LogError(api::kErrNoMemory, __LINE__);
        }
    }
    if (create) {
        std::memset(m_pRecord, 0, m_recordSize);
        if (m_recordSize > kGoodOldInodeSize) {
            // The large-inode fields the checker expects on new inodes.
            const uint32_t want = super->Sb16(EXT_SB(s_want_extra_isize));
            // Superblock value 0 falls back to 32. The result is cut to the room after the first
            // 128 bytes and rounded down to a multiple of 4: a wanted 30 gives 28, and a 256-byte
            // record allows at most 128.
            uint32_t extra = want >= 4 ? want : 32;
            extra = std::min<uint32_t>(extra, m_recordSize - kGoodOldInodeSize) & ~3u;
            PutLe16(m_pRecord, EXT_IN(i_extra_isize), uint16_t(extra));
        }
        // A new inode gets the flag and an empty extent root together; with the flag alone,
        // i_block would be taken for a tree without a valid header.
        if (super->HasExtents()) {
            PutFlags(kInodeFlagExtents);
            FillExtentHeader();
        }
        SetDirty(true);
    } else {
        // The stored record replaces the whole buffer. Its checksum is not examined here;
        // VerifyChecksum is a separate call.
        const Result rc = Load();
        if (rc != api::kOk) {
            return LogError(rc, __LINE__);
        }
    }
    // With the pending size equal to the recorded one, the inode starts with no size change
    // outstanding.
    m_pendingSize = GetSize(false);
    m_csumSeed = 0;
    // The seed chains the inode number and then the generation onto the volume's seed. The
    // generation is read from the record, so this has to come after the record was loaded or
    // cleared.
    if (super->HasMetadataCsum()) {
        uint8_t bytes[4];
        base::StoreLe32(bytes, uint32_t(number));
        const uint32_t crc = crc32c(super->GetChecksumSeed(), bytes, 4);
        base::StoreLe32(bytes, GetGeneration());
        m_csumSeed = crc32c(crc, bytes, 4);
    }
    return api::kOk;
}

Result CExtFsInode::Load() {
    const Result rc = ExtSuper()->ReadInodeRecord(Id(), m_pRecord);
    return rc != api::kOk ? LogError(rc, __LINE__) : api::kOk;
}

// Bytes of extra fields in use after the old 128-byte inode. Records of the old size have no such
// field, and reading it would run past the buffer, hence the 0.
uint32_t CExtFsInode::GetExtraIsize() const {
    return m_recordSize > kGoodOldInodeSize ? Le16(m_pRecord, EXT_IN(i_extra_isize)) : 0;
}

// CRC32C over the whole record with the checksum fields counted as zero bytes, so the result does
// not depend on what they hold now. SetChecksum and VerifyChecksum both rely on that.
uint32_t CExtFsInode::ComputeChecksum() const {
    uint8_t zero[2] = {0, 0};
    // The upper checksum half exists only if the extra area reaches over it, which takes at least
    // 4 extra bytes. Otherwise those bytes are hashed as ordinary data and only the low 16 bits of
    // the CRC are kept.
    const bool hi = m_recordSize > kGoodOldInodeSize && GetExtraIsize() >= 4;
    uint32_t crc = crc32c(m_csumSeed, m_pRecord, EXT_IN(i_checksum_lo));
    crc = crc32c(crc, zero, 2);
    const size_t afterLo = EXT_IN(i_checksum_lo) + 2;
    if (hi) {
        crc = crc32c(crc, m_pRecord + afterLo, EXT_IN(i_checksum_hi) - afterLo);
        crc = crc32c(crc, zero, 2);
        const size_t afterHi = EXT_IN(i_checksum_hi) + 2;
        crc = crc32c(crc, m_pRecord + afterHi, m_recordSize - afterHi);
    } else {
        crc = crc32c(crc, m_pRecord + afterLo, m_recordSize - afterLo);
    }
    return hi ? crc : (crc & 0xFFFF);
}

// Must assemble the stored value under the same condition ComputeChecksum uses, or a 16-bit value
// would be compared with a 32-bit one. Volumes without metadata checksums pass.
bool CExtFsInode::VerifyChecksum() const {
    if (!ExtSuper()->HasMetadataCsum()) {
        return true;
    }
    uint32_t stored = Le16(m_pRecord, EXT_IN(i_checksum_lo));
    if (m_recordSize > kGoodOldInodeSize && GetExtraIsize() >= 4) {
        stored |= uint32_t(Le16(m_pRecord, EXT_IN(i_checksum_hi))) << 16;
    }
    return stored == ComputeChecksum();
}

// Has to run after the last change to the record, since any later field write makes the stored
// value stale. Flush calls it right before writing.
void CExtFsInode::SetChecksum() {
    if (ExtSuper()->HasMetadataCsum()) {
        const uint32_t crc = ComputeChecksum();
        PutLe16(m_pRecord, EXT_IN(i_checksum_lo), uint16_t(crc));
        if (m_recordSize > kGoodOldInodeSize && GetExtraIsize() >= 4) {
            PutLe16(m_pRecord, EXT_IN(i_checksum_hi), uint16_t(crc >> 16));
        }
    }
    SetDirty(true);
}

Result CExtFsInode::Flush() {
    // The tree goes first, before the dirty test: its root lives in i_block, so a change it makes
    // to the record is still covered by the checksum and the write below.
    if (m_pRoot != nullptr) {
        const Result rc = m_pRoot->Flush();
        if (rc != api::kOk) {
            return LogError(rc, __LINE__);
        }
    }
    if (!IsDirty()) {
        return api::kOk;
    }
    SetChecksum();
    const Result rc = ExtSuper()->WriteInodeRecord(Id(), m_pRecord);
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    // Cleared only after a successful write, so a failed Flush leaves the inode dirty and can be
    // repeated. SetChecksum sets the flag itself, which is another reason to clear it here.
    SetDirty(false);
    return api::kOk;
}

// --- Fields ------------------------------------------------------------------------

bool CExtFsInode::IsInlineData() const {
    // True whenever i_block holds something other than a block map: inline file data, a device
    // number or a short link target. Callers that must tell the flagged case apart test
    // kInodeFlagInlineData themselves.
    if ((GetFlags() & kInodeFlagInlineData) != 0) {
        return true;
    }
    const uint16_t type = GetMode() & kModeTypeMask;
    if (type == kExtModeChar || type == kExtModeBlock) {
        return true;
    }
    // As the checker decides: a link shorter than i_block keeps its target
    // there.
    return type == kExtModeSymLink && GetSize(false) < kInodeBlockBytes;
}

// Only adds bits to those already set; clearing one takes PutFlags with the complete new value.
void CExtFsInode::SetFlags(uint64_t flags) {
    PutFlags(uint32_t(GetFlags() | flags));
}

// Replaces the whole flag word, so callers start from GetFlags() and change the bits they mean to.
void CExtFsInode::PutFlags(uint32_t flags) {
    PutLe32(m_pRecord, EXT_IN(i_flags), flags);
    SetDirty(true);
}

// The id is split over two 16-bit fields: 0x12345 is stored as 0x2345 and a high part of 1.
void CExtFsInode::SetUid(uint32_t uid) {
    PutLe16(m_pRecord, EXT_IN(i_uid), uint16_t(uid));
    PutLe16(m_pRecord, EXT_IN(i_uid_high), uint16_t(uid >> 16));
    SetDirty(true);
}

void CExtFsInode::SetGuid(uint32_t gid) {
    PutLe16(m_pRecord, EXT_IN(i_gid), uint16_t(gid));
    PutLe16(m_pRecord, EXT_IN(i_gid_high), uint16_t(gid >> 16));
    SetDirty(true);
}

// Saturates at 65535 instead of wrapping the 16-bit field to a small count.
void CExtFsInode::IncLinksCount(uint32_t count) {
    const uint32_t n = GetLinksCount() + count;
    PutLe16(m_pRecord, EXT_IN(i_links_count), uint16_t(std::min<uint32_t>(n, 0xFFFF)));
}

// Stops at 0: taking 2 from a count of 1 gives 0, not 65535.
void CExtFsInode::DecLinksCount(uint32_t count) {
    const uint32_t n = GetLinksCount();
    PutLe16(m_pRecord, EXT_IN(i_links_count), uint16_t(n > count ? n - count : 0));
}

void CExtFsInode::SetLinksCount(uint16_t count) {
    PutLe16(m_pRecord, EXT_IN(i_links_count), count);
    SetDirty(true);
}

void CExtFsInode::SetMode(uint16_t mode) {
    PutLe16(m_pRecord, EXT_IN(i_mode), mode);
    SetDirty(true);
}

void CExtFsInode::SetTimes(uint32_t atime, uint32_t ctime, uint32_t mtime) {
    PutLe32(m_pRecord, EXT_IN(i_atime), atime);
    PutLe32(m_pRecord, EXT_IN(i_ctime), ctime);
    PutLe32(m_pRecord, EXT_IN(i_mtime), mtime);
    SetDirty(true);
}

void CExtFsInode::SetDtime(uint32_t dtime) {
    PutLe32(m_pRecord, EXT_IN(i_dtime), dtime);
    SetDirty(true);
}

// The high 16 bits count only on 64-bit volumes; elsewhere that field is ignored.
uint64_t CExtFsInode::GetFileAcl() const {
    uint64_t v = Le32(m_pRecord, EXT_IN(i_file_acl_lo));
    if (ExtSuper()->Is64Bit()) {
        v |= uint64_t(Le16(m_pRecord, EXT_IN(i_file_acl_high))) << 32;
    }
    return v;
}

void CExtFsInode::SetFileAcl(uint64_t block) {
    PutLe32(m_pRecord, EXT_IN(i_file_acl_lo), uint32_t(block));
    PutLe16(m_pRecord, EXT_IN(i_file_acl_high), uint16_t(block >> 32));
    SetDirty(true);
}

// Attributes can sit in a separate block, named by the ACL field, or in the record itself behind
// the extra fields.
bool CExtFsInode::HasExtendedAttributes() const {
    if (GetFileAcl() != 0) {
        return true;
    }
    // With 32 extra bytes the in-record area starts at 128 + 32 = 160 and is recognised by its
    // magic. The bounds check is needed because the extra size comes from disk and could point
    // past the record.
    const uint32_t extra = GetExtraIsize();
    const uint32_t at = kGoodOldInodeSize + extra;
    return m_recordSize > kGoodOldInodeSize && at + 4 <= m_recordSize &&
           Le32(m_pRecord, at) == 0xEA020000u;
}

// Returns file system blocks, although the field normally counts 512-byte sectors: with 4096-byte
// blocks a raw 80 means 10. The count includes the classic map's pointer tables.
uint64_t CExtFsInode::GetAllocatedBlocks(bool) const {
    const uint32_t perBlock = ExtSuper()->GetBlockSize() / 512;
    uint64_t raw = Le32(m_pRecord, EXT_IN(i_blocks_lo));
    if (!ExtSuper()->IsExt4()) {
        return raw / perBlock;
    }
    // Only with the huge-file feature does the upper half count, and an inode with the huge-file
    // flag stores blocks directly, so there is nothing to divide.
    if (ExtSuper()->HasRoCompat(kRoCompatHugeFile)) {
        raw |= uint64_t(Le16(m_pRecord, EXT_IN(i_blocks_high))) << 32;
        if ((GetFlags() & kInodeFlagHugeFile) != 0) {
            return raw;
        }
    }
    return raw / perBlock;
}

// Picks the smallest form that holds the count, matching what GetAllocatedBlocks reads: 32-bit
// sectors, 48-bit sectors, or blocks with the huge-file flag. With 4096-byte blocks, 10 blocks are
// stored as 80, and from 2^29 blocks (2 TiB) on the high half comes into use.
void CExtFsInode::SetAllocatedBlocks(uint64_t count) {
    const uint64_t sectors = count * (ExtSuper()->GetBlockSize() / 512);
    // The flag is dropped first and set again only in the last branch, so a file that shrinks
    // returns to counting sectors.
    uint32_t flags = uint32_t(GetFlags()) & ~kInodeFlagHugeFile;
    // Without the huge-file feature there is no wider form, so the value is capped at the 32-bit
    // maximum.
    if (sectors <= UINT32_MAX || !ExtSuper()->HasRoCompat(kRoCompatHugeFile)) {
        PutLe32(m_pRecord, EXT_IN(i_blocks_lo), uint32_t(std::min<uint64_t>(sectors, UINT32_MAX)));
        PutLe16(m_pRecord, EXT_IN(i_blocks_high), 0);
    } else if (sectors < (uint64_t{1} << 48)) {
        PutLe32(m_pRecord, EXT_IN(i_blocks_lo), uint32_t(sectors));
        PutLe16(m_pRecord, EXT_IN(i_blocks_high), uint16_t(sectors >> 32));
    } else {
        PutLe32(m_pRecord, EXT_IN(i_blocks_lo), uint32_t(count));
        PutLe16(m_pRecord, EXT_IN(i_blocks_high), uint16_t(count >> 32));
        flags |= kInodeFlagHugeFile;
    }
    PutFlags(flags);
}

uint64_t CExtFsInode::GetSize(bool) const {
    return uint64_t(Le32(m_pRecord, EXT_IN(i_size_lo))) |
           uint64_t(Le32(m_pRecord, EXT_IN(i_size_high))) << 32;
}

Result CExtFsInode::SetSizeValue(uint64_t size) {
    PutLe32(m_pRecord, EXT_IN(i_size_lo), uint32_t(size));
    PutLe32(m_pRecord, EXT_IN(i_size_high), uint32_t(size >> 32));
    SetDirty(true);
    if (size >= (uint64_t{1} << 32)) {
        ExtSuper()->AddRoCompat(kRoCompatLargeFile);
    }
    return api::kOk;
}

// With 4096-byte blocks (shift 12), position 10000 is file block 2 at offset 1808.
void CExtFsInode::GetDataBlkNum(uint64_t position, uint64_t* fileBlock, uint32_t* offset) const {
    const uint8_t shift = ExtSuper()->GetBlockShift();
    *fileBlock = position >> shift;
    *offset = uint32_t(position & ((uint64_t{1} << shift) - 1));
}

// Writes an empty extent root: magic, 0 entries, room for 4, depth 0. The 12-byte header and four
// 12-byte entries fill the 60 bytes of i_block. Whatever was there is erased, so call it only when
// i_block holds nothing worth keeping.
void CExtFsInode::FillExtentHeader() {
    uint8_t* root = m_pRecord + EXT_IN(i_block);
    std::memset(root, 0, kInodeBlockBytes);
    PutLe16(root, 0, kExtentMagic);
    PutLe16(root, 2, 0);
    PutLe16(root, 4, 4);
    PutLe16(root, 6, 0);
    SetDirty(true);
}

// Opens the tree on first use and keeps it. On failure m_pRoot stays null, so the next call tries
// again.
Result CExtFsInode::LoadRootExtent() {
    if (m_pRoot != nullptr) {
        return api::kOk;
    }
    // A first word of 0 cannot carry the extent magic, so the area is treated as an unused root
    // and given an empty header. This marks the record dirty even when the caller only wants to
    // read.
    if (Le32(m_pRecord, EXT_IN(i_block)) == 0) {
        FillExtentHeader();
    }
    const Result rc = CExtentTreeNode::OpenInodeTree(this, &m_pRoot);
    if (rc != api::kOk) {
        m_pRoot = nullptr;
        return LogError(rc, __LINE__);
    }
    // A cursor is only meaningful for the tree it came from, so a new root starts without one.
    m_pCursor = nullptr;
    return api::kOk;
}

// --- File information ----------------------------------------------------------------

Result CExtFsInode::GetObjectInfo(FileInfo* info, bool clearFirst) const {
    if (info == nullptr) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    // Without clearFirst, fields not assigned below keep the caller's values; `device`, for one,
    // is set only for device nodes.
    if (clearFirst) {
        std::memset(info, 0, sizeof(*info));
    }
    const uint16_t mode = GetMode();
    info->objectId = Id();
    uint32_t attributes = 0;
    switch (mode & kModeTypeMask) {
        case kExtModeDir:
            attributes = kAttrDirectory;
            break;
        case kExtModeRegular:
            attributes = 0;
            break;
        case kExtModeSymLink:
            attributes = kAttrSymLink;
            break;
        case kExtModeSocket:
            attributes = 0x4;
            break;
        default:
            attributes = 0x80000000u;
            break;
    }
    // 0x92 is octal 0222, the three write bits. The object counts as read-only only when nobody
    // may write to it.
    if ((mode & 0x92) == 0) {
        attributes |= kAttrReadOnly;
    }
    attributes |= 0x8000000u;
    if ((GetFlags() & kInodeFlagEncrypt) != 0) {
        attributes |= 0x4000;
    }
    if (HasExtendedAttributes()) {
        attributes |= kAttrHasEa;
    }
    info->attributes = attributes;
    info->uid =
        uint32_t(Le16(m_pRecord, EXT_IN(i_uid_high))) << 16 | Le16(m_pRecord, EXT_IN(i_uid));
    info->gid =
        uint32_t(Le16(m_pRecord, EXT_IN(i_gid_high))) << 16 | Le16(m_pRecord, EXT_IN(i_gid));
    info->mode = mode;
    info->attributes2 = uint32_t(GetFlags());
    info->links = uint16_t(GetLinksCount());
    info->driverValue16 = uint16_t(GetGeneration());
    const uint16_t type = mode & kModeTypeMask;
    if (type == kExtModeChar || type == kExtModeBlock) {
        // A device number is kept in one of two forms. A nonzero first word is the old one with 8
        // bits each, so 0x0801 is major 8, minor 1; otherwise the second word holds the wide form.
        const uint32_t oldForm = Le32(m_pRecord, EXT_IN(i_block));
        uint32_t major = 0;
        uint32_t minor = 0;
        if (oldForm != 0) {
            major = (oldForm >> 8) & 0xFF;
            minor = oldForm & 0xFF;
        } else {
            // The minor's low 8 bits and its upper bits lie on either side of the 12-bit major:
            // 0x11032C gives major 0x103 (259) and minor 0x12C (300).
            const uint32_t newForm = Le32(m_pRecord, EXT_IN(i_block) + 4);
            minor = (newForm & 0xFF) | ((newForm >> 12) & 0xFFF00);
            major = (newForm >> 8) & 0xFFF;
        }
        // Both forms are reported in the wide layout, so callers need to decode only one.
        info->device = (minor & 0xFF) | (major << 8) | ((minor & 0xFFF00) << 12);
    }
    const uint32_t atime = Le32(m_pRecord, EXT_IN(i_atime));
    // Creation time is reported from i_atime, the field SetObjectInfo also stores it in.
    info->creationTime = ToFileTime(atime);
    info->accessTime = ToFileTime(atime);
    info->writeTime = ToFileTime(Le32(m_pRecord, EXT_IN(i_mtime)));
    info->changeTime = ToFileTime(Le32(m_pRecord, EXT_IN(i_ctime)));
    info->dataSize = GetSize(false);
    info->allocatedSize = GetAllocatedSize(false);
    return api::kOk;
}

Result CExtFsInode::SetObjectInfo(CUnixFileSystem* fs, const FileInfo* info, uint32_t mask) {
    if (info == nullptr) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    uint16_t mode = GetMode();
    // This mask bit brings owner, group and the nine permission bits (0x1FF is octal 0777); the
    // file type and the bits above the permissions stay as they are.
    if ((mask & 0x200) != 0) {
        SetUid(info->uid);
        SetGuid(info->gid);
        mode = uint16_t((mode & ~0x1FFu) | (info->mode & 0x1FFu));
    }
    // Runs after the permissions were merged, so the read-only attribute acts on the new mode and
    // not on the old one.
    if ((mask & kSetAttributes) != 0) {
        if ((info->attributes & kAttrReadOnly) != 0) {
            mode = uint16_t(mode & ~0x92u);
        } else {
            // Leaving read-only adds the write bits the umask allows. With the fallback 0x12
            // (octal 022) only the owner's is added, so octal 0444 becomes 0644.
            const uint32_t umask = fs != nullptr ? fs->GetUmask() : 0x12;
            mode = uint16_t(mode | (0x92u & ~umask));
        }
        if ((info->attributes & 0x4000) != 0) {
            SetFlags(kInodeFlagEncrypt);
        }
    }
    if (mode != GetMode()) {
        SetMode(mode);
    }
    // Creation and access time share i_atime. When both are requested the access time is written
    // second and stays.
    if ((mask & kSetCreationTime) != 0) {
        PutLe32(m_pRecord, EXT_IN(i_atime), FromFileTime(info->creationTime));
    }
    if ((mask & kSetAccessTime) != 0) {
        PutLe32(m_pRecord, EXT_IN(i_atime), FromFileTime(info->accessTime));
    }
    if ((mask & kSetWriteTime) != 0) {
        PutLe32(m_pRecord, EXT_IN(i_mtime), FromFileTime(info->writeTime));
    }
    if ((mask & 0x20) != 0) {
        PutLe32(m_pRecord, EXT_IN(i_ctime), FromFileTime(info->changeTime));
    }
    SetDirty(true);
    return api::kOk;
}

// --- Mapping ------------------------------------------------------------------------------

Result CExtFsInode::LoadBlocks(uint64_t first, uint64_t count, uint64_t* disk, uint64_t* length,
                               bool, bool create, bool* allocated, uint64_t* last) {
    // Maps file blocks from `first` on to one run. `*disk` is its first disk block or kUnixHole,
    // and `*length` may be less than `count`, so callers loop. With `create`, missing blocks are
    // allocated, and `*allocated` tells whether the run returned is new.
    if (disk == nullptr || length == nullptr) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    if (allocated != nullptr) {
        *allocated = false;
    }
    *disk = kUnixHole;
    *length = 0;
    if (last != nullptr) {
        *last = kUnixHole;
    }
    if (count == 0) {
        return api::kOk;
    }
    // The i_block of a device node is a device number, not a map; decoding it as pointers would
    // yield arbitrary block numbers. Reads see one hole, and allocation is refused.
    const uint16_t type = GetMode() & kModeTypeMask;
    if (type == kExtModeChar || type == kExtModeBlock) {
        if (create) {
            return LogError(api::kErrInvalid, __LINE__);
        }
        *length = count;
        return api::kOk;
    }
    // A short link being written for the first time maps blocks only when
    // its target does not fit the record.
    if (type == kExtModeSymLink && GetSize(false) < kInodeBlockBytes && !create) {
        *length = count;
        return api::kOk;
    }
    if ((GetFlags() & kInodeFlagInlineData) != 0) {
        return LogError(api::kErrNotSupported, __LINE__);
    }
    // File blocks are 32-bit numbers.
    if (first >= (uint64_t{1} << 32)) {
        return LogError(api::kErrFormatLimit, __LINE__);
    }
    // Trims the request so that it does not pass the last 32-bit file block.
    count = std::min<uint64_t>(count, (uint64_t{1} << 32) - first);
    if (create && m_pSuper->IsReadOnly(0)) {
        return LogError(api::kErrReadOnly, __LINE__);
    }
    uint64_t mapped = 0;
    bool fresh = false;
    // One helper call ends at a table or extent boundary. `more` says that the run filled its
    // table or extent and may go on in the next, so the pieces are joined here.
    for (;;) {
        uint64_t runDisk = kUnixHole;
        uint64_t runLength = 0;
        bool more = false;
        // The helpers do not say whether they allocated; a rise of the inode's block count across
        // the call shows it.
        const uint64_t before = GetAllocatedBlocks(false);
        const Result rc = HasExtents() ? LoadExtents(first + mapped, count - mapped, &runDisk,
                                                     &runLength, create, &more)
                                       : LoadBlocksClassic(first + mapped, count - mapped, &runDisk,
                                                           &runLength, create, &more);
        if (rc != api::kOk) {
            return LogError(rc, __LINE__);
        }
        if (runLength == 0) {
            break;
        }
        const bool grew = GetAllocatedBlocks(false) > before;
        if (mapped == 0) {
            *disk = runDisk;
            fresh = grew && runDisk != kUnixHole;
        } else {
            // The result has one start and one new-or-old flag, so a piece joins only if it fits
            // both. Holes join holes; a run at 500 with 12 blocks mapped so far is continued by a
            // piece at 512 of the same kind, but not by one at 600.
            const bool joins = (runDisk == kUnixHole && *disk == kUnixHole) ||
                               (runDisk != kUnixHole && *disk != kUnixHole &&
                                runDisk == *disk + mapped && grew == fresh);
            if (!joins) {
                break;
            }
        }
        // The next allocation is asked for right behind this run, which helps a file written in
        // sequence stay contiguous.
        if (grew && runDisk != kUnixHole) {
            m_blockGoal = runDisk + runLength;
        }
        mapped += runLength;
        if (!more || mapped >= count) {
            break;
        }
    }
    *length = mapped;
    if (allocated != nullptr) {
        *allocated = fresh;
    }
    if (last != nullptr) {
        *last = *disk;
    }
    return api::kOk;
}

// Maps through the ext2/ext3 pointer tables. A call answers from a single table: it finds the
// pointer for `first`, then extends over neighbouring entries that are contiguous on disk or, for
// a hole, also zero. Allocation failures are returned unlogged, as LoadBlocks logs them.
Result CExtFsInode::LoadBlocksClassic(uint64_t first, uint64_t count, uint64_t* disk,
                                      uint64_t* length, bool create, bool* more) {
    CExtSuperBlock* super = ExtSuper();
    // 32-bit block pointers in one table: 1024 with 4096-byte blocks.
    const uint64_t P = super->GetBlockSize() / 4;
    const uint64_t blocks = super->GetBlocksCount();
    // The chain of tables: slots in i_block, then up to three indirect
    // levels.
    uint32_t slot = 0;
    uint32_t levels = 0;
    uint64_t index[3] = {0, 0, 0};
    // Each condition below subtracts the range it has ruled out, so `b` is relative to the tree
    // that is finally chosen. The order of the tests cannot be changed.
    uint64_t b = first;
    if (b < kDirectBlocks) {
        slot = uint32_t(b);
    } else if ((b -= kDirectBlocks) < P) {
        slot = kIndBlock;
        levels = 1;
        index[0] = b;
    } else if ((b -= P) < P * P) {
        slot = kDIndBlock;
        levels = 2;
        // With 1024 pointers per table, file block 5000 leaves 5000 - 12 - 1024 = 3964, which is
        // entry 3 of the top table and entry 892 of the one below.
        index[0] = b / P;
        index[1] = b % P;
    } else if ((b -= P * P) < P * P * P) {
        slot = kTIndBlock;
        levels = 3;
        index[0] = b / (P * P);
        index[1] = (b / P) % P;
        index[2] = b % P;
    } else {
        return api::kErrFormatLimit;
    }
    *more = false;
    if (levels == 0) {
        // The direct table: i_block itself.
        uint8_t* table = m_pRecord + EXT_IN(i_block);
        const uint64_t end = std::min<uint64_t>(slot + count, kDirectBlocks);
        uint64_t i = slot;
        const uint32_t e = Le32(table, i * 4);
        if (e != 0) {
            // A pointer beyond the volume means a damaged map; it is rejected before anyone reads
            // or writes there.
            if (e >= blocks) {
                return LogError(api::kErrInconsistent, __LINE__);
            }
            ++i;
            // Entries 100, 101, 102, 200 give a run of 3 starting at block 100.
            while (i < end && Le32(table, i * 4) == e + (i - slot)) {
                ++i;
            }
            *disk = e;
            *length = i - slot;
            *more = i == kDirectBlocks && *length < count;
            return api::kOk;
        }
        // Counts only the empty slots in a row, so an allocation below cannot overwrite an
        // existing pointer.
        while (i < end && Le32(table, i * 4) == 0) {
            ++i;
        }
        if (!create) {
            *disk = kUnixHole;
            *length = i - slot;
            *more = i == kDirectBlocks && *length < count;
            return api::kOk;
        }
        uint64_t got = 0;
        uint64_t start = 0;
        const Result rc = super->AllocDiskSpace(i - slot, &start, &got, m_blockGoal);
        if (rc != api::kOk) {
            return rc;
        }
        // The allocator may grant fewer blocks than asked for, so only `got` slots are filled and
        // that number is returned; the caller comes back for the rest.
        for (uint64_t k = 0; k < got; ++k) {
            PutLe32(table, (slot + k) * 4, uint32_t(start + k));
        }
        SetAllocatedBlocks(GetAllocatedBlocks(false) + got);
        SetDirty(true);
        *disk = start;
        *length = got;
        return api::kOk;
    }
    // Walk down the indirect levels; the span a missing block would cover
    // is what a read answers as a hole.
    uint64_t span = 1;
    for (uint32_t l = 1; l < levels; ++l) {
        span *= P;
    }
    uint64_t parentBlock = 0;  // 0: i_block
    uint64_t pointerAt = slot;
    CUnixSmartBlockPtr table;
    for (uint32_t level = 0; level < levels; ++level) {
        uint32_t pointer = 0;
        // The first pointer is read from the record; after that `table` holds the block found one
        // level up, and `pointerAt` is the entry to follow in it.
        if (parentBlock == 0) {
            pointer = Le32(m_pRecord, EXT_IN(i_block) + pointerAt * 4);
        } else {
            pointer = Le32(table.Data(), pointerAt * 4);
        }
        // Zero is a missing table and handled below. Any other value has to lie above the first
        // data block and inside the volume.
        if (pointer != 0 && (pointer >= blocks || pointer <= super->GetFirstDataBlock())) {
            return LogError(api::kErrInconsistent, __LINE__);
        }
        if (pointer == 0) {
            // Blocks below this missing table from the asked one on.
            uint64_t covered = 1;
            for (uint32_t l = level; l < levels; ++l) {
                covered *= P;
            }
            uint64_t offset = 0;
            uint64_t unit = covered;
            for (uint32_t l = level; l < levels; ++l) {
                unit /= P;
                offset += index[l] * unit;
            }
            // The missing table hides everything from the asked block to the end of its range. For
            // file block 5000 with no double-indirect table that is 1048576 - 3964 = 1044612
            // blocks, reported as one hole without visiting lower levels.
            const uint64_t hole = covered - offset;
            if (!create) {
                *disk = kUnixHole;
                *length = std::min(hole, count);
                *more = hole < count;
                return api::kOk;
            }
            uint64_t got = 0;
            uint64_t start = 0;
            // The new table is set up and closed before its number goes into the parent. If
            // setting it up fails, the block is given back and no pointer refers to it.
            Result rc = super->AllocDiskSpace(1, &start, &got, m_blockGoal);
            if (rc != api::kOk) {
                return rc;
            }
            CUnixSmartBlockPtr fresh;
            rc = fresh.Init(super, start, true);
            if (rc != api::kOk) {
                super->ReleaseDiskSpace(start, 1, true);
                return LogError(rc, __LINE__);
            }
            fresh.SetDirty(true);
            fresh.Close();
            // Pointer tables count towards the inode's blocks as well; FreeRun takes them off
            // again when a table is freed.
            SetAllocatedBlocks(GetAllocatedBlocks(false) + 1);
            m_blockGoal = start + 1;
            // `table` still holds the parent at this point, so the link must be stored before Init
            // below moves it to the child. The holder of the pointer, record or table, is what
            // gets marked dirty.
            if (parentBlock == 0) {
                PutLe32(m_pRecord, EXT_IN(i_block) + pointerAt * 4, uint32_t(start));
                SetDirty(true);
            } else {
                PutLe32(table.Data(), pointerAt * 4, uint32_t(start));
                table.SetDirty(true);
            }
            pointer = uint32_t(start);
        }
        Result rc = table.Init(super, pointer);
        if (rc != api::kOk) {
            return LogError(rc, __LINE__);
        }
        parentBlock = pointer;
        pointerAt = index[level];
        span /= P;
        (void)span;
    }
    // The final table is the indirect block now held.
    uint8_t* data = table.Data();
    const uint64_t i0 = pointerAt;
    // The run stops at the end of this table; LoadBlocks asks again for what lies in the next one.
    const uint64_t end = std::min<uint64_t>(i0 + count, P);
    uint64_t i = i0;
    const uint32_t e = Le32(data, i * 4);
    if (e != 0) {
        if (e >= blocks || e <= super->GetFirstDataBlock()) {
            return LogError(api::kErrInconsistent, __LINE__);
        }
        ++i;
        while (i < end && Le32(data, i * 4) == e + (i - i0)) {
            ++i;
        }
        *disk = e;
        *length = i - i0;
        *more = i == P && *length < count;
        return api::kOk;
    }
    while (i < end && Le32(data, i * 4) == 0) {
        ++i;
    }
    if (!create) {
        *disk = kUnixHole;
        *length = i - i0;
        *more = i == P && *length < count;
        return api::kOk;
    }
    uint64_t got = 0;
    uint64_t start = 0;
    const Result rc = super->AllocDiskSpace(i - i0, &start, &got, m_blockGoal);
    if (rc != api::kOk) {
        return rc;
    }
    for (uint64_t k = 0; k < got; ++k) {
        PutLe32(data, (i0 + k) * 4, uint32_t(start + k));
    }
    // The pointers live in the table block, so that is what is marked dirty; the record is covered
    // by the new block count.
    table.SetDirty(true);
    SetAllocatedBlocks(GetAllocatedBlocks(false) + got);
    *disk = start;
    *length = got;
    return api::kOk;
}

// Maps through the extent tree. The extent found is placed relative to `first`: none at all,
// starting later, covering it, or ending before it. Each case either reports a mapping or hole, or
// with `create` allocates just enough not to run into the next extent.
Result CExtFsInode::LoadExtents(uint64_t first, uint64_t count, uint64_t* disk, uint64_t* length,
                                bool create, bool* more) {
    CExtSuperBlock* super = ExtSuper();
    *more = false;
    // One call creates or returns at most one extent, so longer requests are cut to the greatest
    // length an extent can have.
    count = std::min<uint64_t>(count, kMaxExtentLength);
    Result rc = LoadRootExtent();
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    CExtentTreeNode* cursor = m_pCursor;
    // The cursor kept from the last call is tried first, so sequential access mostly avoids a
    // search from the root.
    if (cursor == nullptr || !m_pRoot->CheckNextNode(first, &cursor)) {
        cursor = nullptr;
        rc = m_pRoot->Lookup(first, &cursor);
        // No extent to start from is not an error: it means a hole, or with `create` a first
        // extent.
        if (rc == api::kErrNotFound) {
            cursor = nullptr;
        } else if (rc != api::kOk) {
            m_pCursor = nullptr;
            return LogError(rc, __LINE__);
        }
    }
    m_pCursor = cursor;
    // Allocates `wanted` blocks near `goal` and enters them as a new extent.
    auto addLeaf = [&](uint64_t wanted, uint64_t goal) -> Result {
        uint64_t start = 0;
        uint64_t got = 0;
        Result r = super->AllocDiskSpace(wanted, &start, &got, goal);
        if (r != api::kOk) {
            return r;
        }
        CExtentTreeNode* made = nullptr;
        // `got` may be less than wanted, so the leaf is made for what was really allocated. If the
        // tree refuses it, the blocks are returned, and the cursor is dropped because it may no
        // longer match the tree.
        r = m_pRoot->CreateLeaf(start, first, uint32_t(got), &made);
        if (r != api::kOk) {
            super->ReleaseDiskSpace(start, got, false);
            m_pCursor = nullptr;
            return LogError(r, __LINE__);
        }
        m_pCursor = made;
        SetAllocatedBlocks(GetAllocatedBlocks(false) + got);
        *disk = start;
        *length = got;
        return api::kOk;
    };
    if (cursor == nullptr) {
        if (!create) {
            *disk = kUnixHole;
            *length = count;
            return api::kOk;
        }
        return addLeaf(count, m_blockGoal);
    }
    const uint64_t L = cursor->GetVcn();
    const uint64_t N = cursor->GetLength();
    const uint64_t D = cursor->GetPhysical();
    if (first < L) {
        // Only the gap before the extent is free: with an extent at 100 and `first` at 90, at most
        // 10 blocks are reported or allocated.
        const uint64_t gap = std::min<uint64_t>(count, L - first);
        if (!create) {
            *disk = kUnixHole;
            *length = gap;
            return api::kOk;
        }
        return addLeaf(gap, 0);
    }
    if (first < L + N) {
        // Blocks of an uninitialised extent are reserved but never written, so they are reported
        // as a hole, with `create` too. Reads thus return zeros instead of old disk contents, and
        // ReadWriteBlocks refuses the write.
        if (!cursor->IsInitialised()) {
            *disk = kUnixHole;
            *length = std::min<uint64_t>(count, L + N - first);
            return api::kOk;
        }
        *disk = D + (first - L);
        *length = std::min<uint64_t>(count, L + N - first);
        *more = N == kMaxExtentLength && *length < count;
        return api::kOk;
    }
    const uint64_t next = cursor->GetNextVcn();
    // Keeps the run from reaching into the following extent. A next start that is not beyond
    // `first` sets no limit.
    const uint64_t gap = next > first ? std::min<uint64_t>(count, next - first) : count;
    if (!create) {
        *disk = kUnixHole;
        *length = gap;
        return api::kOk;
    }
    // Appending directly behind a written extent tries to lengthen it, which saves a tree entry.
    // An uninitialised one is left alone, since the added blocks would count as unwritten too.
    if (first == L + N && N < kMaxExtentLength && cursor->IsInitialised()) {
        uint64_t start = 0;
        uint64_t got = 0;
        // Asks for the disk block right behind the extent, and for no more than its length can
        // still take.
        rc = super->AllocDiskSpace(std::min<uint64_t>(gap, kMaxExtentLength - N), &start, &got,
                                   D + N);
        if (rc != api::kOk) {
            return rc;
        }
        // The goal is only a wish. An extent of 8 blocks at 500 can grow only if the new blocks
        // start at 508; otherwise they get a leaf of their own.
        if (start == D + N) {
            rc = cursor->SetLen(uint32_t(N + got));
            if (rc != api::kOk) {
                super->ReleaseDiskSpace(start, got, false);
                return LogError(rc, __LINE__);
            }
            SetAllocatedBlocks(GetAllocatedBlocks(false) + got);
            *disk = start;
            *length = got;
            return api::kOk;
        }
        CExtentTreeNode* made = nullptr;
        rc = m_pRoot->CreateLeaf(start, first, uint32_t(got), &made);
        if (rc != api::kOk) {
            super->ReleaseDiskSpace(start, got, false);
            m_pCursor = nullptr;
            return LogError(rc, __LINE__);
        }
        m_pCursor = made;
        SetAllocatedBlocks(GetAllocatedBlocks(false) + got);
        *disk = start;
        *length = got;
        return api::kOk;
    }
    return addLeaf(gap, m_blockGoal);
}

// --- Data ----------------------------------------------------------------------------

Result CExtFsInode::ReadWriteInside(uint64_t position, size_t* done, void* buffer, size_t length,
                                    bool write) {
    // The target area is the i_block field; going past it would touch the record fields behind it.
    if (position + length > kInodeBlockBytes) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    uint8_t* bytes = m_pRecord + EXT_IN(i_block);
    if (write) {
        if (HasExtents() && (GetMode() & kModeTypeMask) == kExtModeSymLink) {
            // A fast link keeps its target where the extent root would be.
            PutFlags(uint32_t(GetFlags()) & ~kInodeFlagExtents);
            std::memset(bytes, 0, kInodeBlockBytes);
        }
        std::memcpy(bytes + position, buffer, length);
        // The size must follow at once, because it decides whether a link still counts as stored
        // in the record.
        if ((GetMode() & kModeTypeMask) == kExtModeSymLink && GetSize(false) < position + length) {
            SetSizeValue(position + length);
        }
        SetDirty(true);
    } else {
        // Bytes past the recorded size are returned as zeros, and the full length is still
        // reported as done.
        const uint64_t size = GetSize(false);
        const size_t have =
            position >= size ? 0 : size_t(std::min<uint64_t>(length, size - position));
        std::memcpy(buffer, bytes + position, have);
        std::memset(static_cast<uint8_t*>(buffer) + have, 0, length - have);
    }
    *done = length;
    return api::kOk;
}

// Checks the request and picks the path. Devices and short links are served from i_block,
// everything else from blocks. Inline-data inodes are refused unless the caller asks for the block
// path.
Result CExtFsInode::ReadWriteData(uint64_t position, size_t* done, void* buffer, size_t length,
                                  bool write, bool blockPath) {
    size_t ignored = 0;
    if (done == nullptr) {
        done = &ignored;
    }
    *done = 0;
    if (buffer == nullptr) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    if (length == 0) {
        return api::kOk;
    }
    if (write && m_pSuper->IsReadOnly(0)) {
        return LogError(api::kErrReadOnly, __LINE__);
    }
    // Rules out wrap-around, so `position + length` can be used freely from here on.
    if (position > UINT64_MAX - length) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    const uint16_t type = GetMode() & kModeTypeMask;
    if ((GetFlags() & kInodeFlagInlineData) != 0 && !blockPath) {
        return LogError(api::kErrNotSupported, __LINE__);
    }
    if ((GetFlags() & kInodeFlagInlineData) == 0) {
        bool inside = type == kExtModeChar || type == kExtModeBlock;
        if (type == kExtModeSymLink) {
            // An empty link takes a 40-byte target in the record, while an 80-byte target goes to
            // blocks. A link that already holds 20 bytes in the record cannot be given the 80: its
            // target occupies the space the map would need.
            inside =
                write ? (position + length < kInodeBlockBytes && IsInlineData()) : IsInlineData();
            if (write && !inside && GetSize(false) < kInodeBlockBytes && GetSize(false) != 0) {
                // A fast link cannot grow into blocks in place.
                return LogError(api::kErrNotSupported, __LINE__);
            }
        }
        if (inside) {
            return ReadWriteInside(position, done, buffer, length, write);
        }
    }
    return ReadWriteBlocks(position, done, static_cast<uint8_t*>(buffer), length, write);
}

// Transfers run by run until the request is done or a step fails; `*done` then holds the bytes of
// the completed steps. Files go through a bounce buffer of whole blocks, directories one block at
// a time through the block cache.
Result CExtFsInode::ReadWriteBlocks(uint64_t position, size_t* done, uint8_t* buffer, size_t length,
                                    bool write) {
    CExtSuperBlock* super = ExtSuper();
    const uint32_t bs = super->GetBlockSize();
    const uint8_t shift = super->GetBlockShift();
    const bool directory = IsDirectory();
    uint8_t* bounce = nullptr;
    uint64_t bounceBlocks = 0;
    if (!directory) {
        // One block more than the length needs, for an unaligned start: 4096 bytes from offset 100
        // touch two blocks. Longer requests are split by the cap and handled by the loop.
        bounceBlocks =
            std::min<uint64_t>(((uint64_t(length) + bs - 1) >> shift) + 1, kMaxBounceBlocks);
        bounce = static_cast<uint8_t*>(m_pMM->Malloc(size_t(bounceBlocks) << shift, 0));
        if (bounce == nullptr) {
            return LogError(api::kErrNoMemory, __LINE__);
        }
    }
    Result rc = api::kOk;
    size_t remaining = length;
    while (remaining != 0) {
        uint64_t fileBlock = 0;
        uint32_t offset = 0;
        GetDataBlkNum(position, &fileBlock, &offset);
        uint64_t want = directory ? 1 : ((uint64_t(offset) + remaining + bs - 1) >> shift);
        want = std::min(want, directory ? uint64_t{1} : bounceBlocks);
        uint64_t disk = kUnixHole;
        uint64_t run = 0;
        bool fresh = false;
        rc = LoadBlocks(fileBlock, want, &disk, &run, false, write, &fresh, nullptr);
        if (rc != api::kOk) {
            LogError(rc, __LINE__);
            break;
        }
        // A step without progress would repeat forever, so an empty run ends the transfer as an
        // error.
        if (run == 0) {
            rc = LogError(api::kErrInconsistent, __LINE__);
            break;
        }
        run = std::min(run, want);
        // The first block is entered at `offset`, so the step carries that much less than the
        // run's full size.
        const size_t n = size_t(std::min<uint64_t>((run << shift) - offset, remaining));
        Trace(
            32, 8,
            "%s: Id = 0x%llx, Vcn = 0x%zx, Lcn = 0x%llx, Len = 0x%zx, blk_off = 0x%x, n = 0x%llx, "
            "FirstByte = 0x%x, EstimatedSize = 0x%llx %s",
            write ? "write" : "read", static_cast<unsigned long long>(Id()), size_t(fileBlock),
            static_cast<unsigned long long>(disk), size_t(run), unsigned(offset),
            static_cast<unsigned long long>(n), unsigned(buffer[0]),
            static_cast<unsigned long long>(remaining), fresh ? "(allocated)" : "");
        if (write) {
            if (disk == kUnixHole) {
                // An unwritten extent: its blocks are reserved but no data
                // may land there without converting the extent.
                rc = LogError(api::kErrNotSupported, __LINE__);
                break;
            }
            // Grown step by step and not for the whole request at once, so a write that fails
            // midway has not extended the file past the step it stopped in.
            if (GetSize(false) < position + n) {
                rc = SetSize(position + n, false);
                if (rc != api::kOk) {
                    LogError(rc, __LINE__);
                    break;
                }
            }
            if (directory) {
                CUnixSmartBlockPtr block;
                rc = block.Init(super, disk, fresh);
                if (rc != api::kOk) {
                    LogError(rc, __LINE__);
                    break;
                }
                std::memcpy(block.Data() + offset, buffer, n);
                block.SetDirty(true);
            } else {
                const size_t runBytes = size_t(run) << shift;
                // New blocks hold whatever was on disk before. The parts around the caller's data
                // are zeroed so that nothing old becomes readable as file contents.
                if (fresh) {
                    std::memset(bounce, 0, offset);
                    std::memset(bounce + offset + n, 0, runBytes - offset - n);
                } else {
                    // Only whole blocks can be written, so a partly covered first or last block is
                    // read first to keep the bytes the caller does not replace.
                    if (offset != 0) {
                        rc = super->ReadBlocks(disk, bounce, 1);
                    }
                    const uint64_t lastBlock = (uint64_t(offset) + n - 1) >> shift;
                    // The last block is skipped if it is also the first and was read above. With
                    // 4096-byte blocks, offset 100 and 200 bytes need one read, offset 100 and
                    // 5000 bytes need two, and offset 0 with 200 bytes reads block 0 here.
                    if (rc == api::kOk && ((offset + n) & (bs - 1)) != 0 &&
                        (lastBlock != 0 || offset == 0)) {
                        rc = super->ReadBlocks(disk + lastBlock, bounce + (lastBlock << shift), 1);
                    }
                    if (rc != api::kOk) {
                        LogError(rc, __LINE__);
                        break;
                    }
                }
                std::memcpy(bounce + offset, buffer, n);
                rc = super->WriteBlocks(disk, bounce, run);
                if (rc != api::kOk) {
                    LogError(rc, __LINE__);
                    break;
                }
            }
        } else if (disk == kUnixHole) {
            std::memset(buffer, 0, n);
        } else if (directory) {
            CUnixSmartBlockPtr block;
            rc = block.Init(super, disk);
            if (rc != api::kOk) {
                LogError(rc, __LINE__);
                break;
            }
            std::memcpy(buffer, block.Data() + offset, n);
        } else {
            // Cached copies of data blocks are newer than the disk only for
            // directories; files go straight to the device.
            rc = super->ReadBlocks(disk, bounce, run);
            if (rc != api::kOk) {
                LogError(rc, __LINE__);
                break;
            }
            std::memcpy(buffer, bounce + offset, n);
        }
        buffer += n;
        position += n;
        *done += n;
        remaining -= n;
    }
    // Errors inside the loop use break and not return, so the buffer is freed on every way out.
    if (bounce != nullptr) {
        m_pMM->Free(bounce);
    }
    return rc;
}

// --- Truncation ------------------------------------------------------------------------

Result CExtFsInode::FreeRun(uint64_t first, uint64_t count, bool dropCached) {
    // An empty run is accepted, so callers that gather runs can hand over their initial one
    // without testing it.
    if (count == 0) {
        return api::kOk;
    }
    const Result rc = ExtSuper()->ReleaseDiskSpace(first, count, dropCached);
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    const uint64_t now = GetAllocatedBlocks(false);
    // Stops at 0 when the recorded count is lower than what is being freed.
    SetAllocatedBlocks(now > count ? now - count : 0);
    return api::kOk;
}

// Frees the blocks from file block `blocks` on; the recorded size is not touched here.
Result CExtFsInode::Truncate(uint64_t blocks) {
    // Devices and short links own no mapped blocks, so there is nothing to free, and treating
    // i_block as a map would release blocks at random.
    if (IsInlineData() && (GetFlags() & kInodeFlagInlineData) == 0) {
        return api::kOk;
    }
    if ((GetFlags() & kInodeFlagInlineData) != 0) {
        return LogError(api::kErrNotSupported, __LINE__);
    }
    if (m_pSuper->IsReadOnly(0)) {
        return LogError(api::kErrReadOnly, __LINE__);
    }
    const uint64_t before = GetAllocatedBlocks(false);
    const Result rc = HasExtents() ? TruncateExtents(blocks) : TruncateClassic(blocks);
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    // The goal pointed behind the last allocation, which may now be freed space, so the next
    // allocation starts without a preference.
    if (GetAllocatedBlocks(false) < before) {
        m_blockGoal = 0;
    }
    return api::kOk;
}

Result CExtFsInode::TruncateExtents(uint64_t keep) {
    Result rc = LoadRootExtent();
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    rc = m_pRoot->Flush();
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    // Cleared before the tree is cut, because the node it points to may be among those removed.
    m_pCursor = nullptr;
    rc = m_pRoot->Truncate(keep);
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    SetDirty(true);
    return api::kOk;
}

// Frees what lies beyond `keep` below one table. `keep` is relative to the first block this table
// covers, and `level` 1 means its entries are data blocks. `*emptied` tells the caller to clear
// its pointer, because the table itself has been freed.
Result CExtFsInode::TruncateIndirect(uint64_t block, uint32_t level, uint64_t keep, bool* emptied) {
    CExtSuperBlock* super = ExtSuper();
    const uint64_t P = super->GetBlockSize() / 4;
    const bool drop = IsDirectory();
    *emptied = false;
    if (block >= super->GetBlocksCount() || block <= super->GetFirstDataBlock()) {
        return LogError(api::kErrInconsistent, __LINE__);
    }
    CUnixSmartBlockPtr table;
    Result rc = table.Init(super, block);
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    uint64_t span = 1;
    // File blocks behind one entry: 1 at level 1, and P times more for each level above it.
    for (uint32_t l = 1; l < level; ++l) {
        span *= P;
    }
    bool changed = false;
    uint64_t runStart = 0;
    uint64_t runLength = 0;
    for (uint64_t j = 0; j < P; ++j) {
        const uint32_t e = Le32(table.Data(), j * 4);
        const uint64_t childFirst = j * span;
        // Children lying wholly inside the kept part are skipped. At level 2 with 1024 pointers
        // and keep 1500, child 0 is skipped, child 1 is cut to 476 and later children get keep 0.
        if (e == 0 || childFirst + span <= keep) {
            continue;
        }
        if (level == 1) {
            // Neighbouring blocks are gathered and released in one call. A break in the sequence
            // frees the run so far and starts a new one; the last run is freed after the loop.
            if (runLength != 0 && e == runStart + runLength) {
                ++runLength;
            } else {
                rc = FreeRun(runStart, runLength, drop);
                if (rc != api::kOk) {
                    return LogError(rc, __LINE__);
                }
                runStart = e;
                runLength = 1;
            }
            PutLe32(table.Data(), j * 4, 0);
            changed = true;
            continue;
        }
        bool childEmpty = false;
        rc = TruncateIndirect(e, level - 1, keep > childFirst ? keep - childFirst : 0, &childEmpty);
        if (rc != api::kOk) {
            return LogError(rc, __LINE__);
        }
        if (childEmpty) {
            PutLe32(table.Data(), j * 4, 0);
            changed = true;
        }
    }
    rc = FreeRun(runStart, runLength, drop);
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    if (changed) {
        table.SetDirty(true);
    }
    // With nothing kept the table goes too. It is closed before its block is released, and its
    // cached copy is dropped.
    if (keep == 0) {
        table.Close();
        rc = FreeRun(block, 1, true);
        if (rc != api::kOk) {
            return LogError(rc, __LINE__);
        }
        *emptied = true;
    }
    return api::kOk;
}

Result CExtFsInode::TruncateClassic(uint64_t keep) {
    CExtSuperBlock* super = ExtSuper();
    const uint64_t P = super->GetBlockSize() / 4;
    const bool drop = IsDirectory();
    uint8_t* iblock = m_pRecord + EXT_IN(i_block);
    // Direct blocks.
    uint64_t runStart = 0;
    uint64_t runLength = 0;
    // A `keep` past the direct blocks skips this loop, leaving all of them in place.
    for (uint64_t i = keep; i < kDirectBlocks; ++i) {
        const uint32_t e = Le32(iblock, i * 4);
        if (e == 0) {
            continue;
        }
        if (runLength != 0 && e == runStart + runLength) {
            ++runLength;
        } else {
            const Result rc = FreeRun(runStart, runLength, drop);
            if (rc != api::kOk) {
                return LogError(rc, __LINE__);
            }
            runStart = e;
            runLength = 1;
        }
        PutLe32(iblock, i * 4, 0);
        SetDirty(true);
    }
    Result rc = FreeRun(runStart, runLength, drop);
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    // The three indirect trees.
    uint64_t levelStart = kDirectBlocks;
    // levelStart and levelSpan move on together: with 1024 pointers the trees start at file blocks
    // 12, 1036 and 1049612.
    uint64_t levelSpan = P;
    for (uint32_t level = 1; level <= 3; ++level) {
        const uint32_t slot = kIndBlock + level - 1;
        const uint32_t pointer = Le32(iblock, slot * 4);
        // A tree that ends at or before `keep` stays untouched; one that starts at or after it is
        // passed keep 0 and removed completely.
        if (pointer != 0 && keep < levelStart + levelSpan) {
            bool emptied = false;
            rc = TruncateIndirect(pointer, level, keep > levelStart ? keep - levelStart : 0,
                                  &emptied);
            if (rc != api::kOk) {
                return LogError(rc, __LINE__);
            }
            if (emptied) {
                PutLe32(iblock, slot * 4, 0);
                SetDirty(true);
            }
        }
        levelStart += levelSpan;
        levelSpan *= P;
    }
    // levelStart is now the end of what the three trees can address, so a larger `keep` cannot be
    // mapped in this format.
    if (keep > levelStart) {
        return LogError(api::kErrFormatLimit, __LINE__);
    }
    return api::kOk;
}

}  // namespace VOZD::ExtFS2
