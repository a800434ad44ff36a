// The ext superblock and group descriptors: mount checks, geometry, the
// descriptor table, checksums, free counters and the hand-out of blocks and
// inode numbers.
#include "vozd/src/extfs2/extsuper.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "core/api/result.h"
#include "vozd/src/checksum.h"
#include "vozd/src/extfs2/ext2bitmap.h"
#include "vozd/src/extfs2/extinode.h"
#include "vozd/src/extfs2/extjournal.h"
#include "vozd/src/fs_helpers.h"
#include "vozd/src/fs_options.h"

namespace VOZD::ExtFS2 {

namespace {

constexpr const char kSource[] = "voz/vozd/src/extfs2/extsuper";

// 100-nanosecond units between 1601 and 1970.
constexpr int64_t kEpochDelta = 116444736000000000LL;

// Divides the base out for as long as it goes evenly; only a pure power ends at 1. With base 3, 27
// goes 9, 3, 1 and passes, while 45 stops at 5 and fails. The number 1 counts as a power of any
// base, and the base must be at least 2 for the loop to end.
bool IsPowerOf(uint64_t n, uint64_t base) {
    if (n == 0) {
        return false;
    }
    while (n % base == 0) {
        n /= base;
    }
    return n == 1;
}

}  // namespace

// The journal's view of the volume: the journal inode's data, whole blocks
// of the file system and the needs-recovery flag.
class CExtJournalHost final : public IJournalHost {
public:
    explicit CExtJournalHost(CExtSuperBlock* super) : m_super(super) {}
    // The host holds a reference on the journal inode, so it has to be destroyed before the
    // superblock's inode cache is torn down.
    ~CExtJournalHost() {
        if (m_inode != nullptr) {
            m_inode->Release();
        }
    }

    api::IBaseLog* GetLog() override { return m_super->m_pLog; }
    uint32_t GetBlockSize() override { return m_super->GetBlockSize(); }
    uint64_t GetBlockCount() override { return m_super->GetBlocksCount(); }
    uint32_t GetJournalInum() override { return m_super->Sb32(EXT_SB(s_journal_inum)); }
    uint32_t GetJournalDev() override { return m_super->Sb32(EXT_SB(s_journal_dev)); }
    bool NeedsRecovery() override { return m_super->HasIncompat(kIncompatRecover); }
    bool HasMetadataCsum() override { return m_super->HasMetadataCsum(); }
    // May be called again: the inode from an earlier call is released first. After a failure no
    // inode is held, and the read and write methods then answer kErrNotInitialised.
    Result OpenJournalInode(uint32_t inum, uint64_t* bytes) override {
        if (m_inode != nullptr) {
            m_inode->Release();
            m_inode = nullptr;
        }
        const Result rc = m_super->GetInode(inum, &m_inode, false);
        if (rc != api::kOk) {
            m_inode = nullptr;
            return rc;
        }
        *bytes = m_inode->GetSize(false);
        return api::kOk;
    }
    // The number of bytes really transferred goes to done, also when the read fails part way, so
    // the caller can tell a short read from a full one.
    Result ReadJournal(uint64_t offset, void* buffer, uint32_t length, uint32_t* done) override {
        if (m_inode == nullptr) {
            return api::kErrNotInitialised;
        }
        size_t n = 0;
        const Result rc = m_inode->ReadWriteData(offset, &n, buffer, length, false, false);
        if (done != nullptr) {
            *done = uint32_t(n);
        }
        return rc;
    }
    Result WriteJournal(uint64_t offset, const void* buffer, uint32_t length) override {
        if (m_inode == nullptr) {
            return api::kErrNotInitialised;
        }
        // The log is written only where it has blocks: it never grows.
        if (offset + length > m_inode->GetSize(false)) {
            return api::kErrInvalid;
        }
        size_t n = 0;
        return m_inode->ReadWriteData(offset, &n, const_cast<void*>(buffer), length, true, false);
    }
    // The block number comes from the log, which may be damaged, so it is checked against the
    // volume size before anything is written there.
    Result WriteFsBlock(uint64_t block, const void* data) override {
        if (block >= m_super->GetBlocksCount()) {
            return api::kErrInconsistent;
        }
        return m_super->WriteBlocks(block, data, 1);
    }
    // The superblock is read again first, so the flag is changed in what the disk holds now and
    // not in an older copy. Changes to the superblock that were not yet written are lost by this.
    // WriteSuper renews the checksum, and the sync makes the new flag durable before the caller
    // goes on.
    Result SetNeedsRecovery(bool on) override {
        Result rc = m_super->Reload();
        if (rc != api::kOk) {
            return rc;
        }
        uint32_t incompat = m_super->Sb32(EXT_SB(s_feature_incompat));
        incompat = on ? (incompat | kIncompatRecover) : (incompat & ~kIncompatRecover);
        PutLe32(m_super->m_pSuper, EXT_SB(s_feature_incompat), incompat);
        rc = m_super->WriteSuper();
        if (rc == api::kOk) {
            rc = Sync();
        }
        return rc;
    }
    Result Sync() override { return m_super->m_pDevice->Flush(0); }

private:
    CExtSuperBlock* m_super;
    CUnixInode* m_inode = nullptr;
};

CExtSuperBlock::CExtSuperBlock(api::IBaseMemoryManager* mm, api::IBaseLog* log)
    : CUnixSuperBlock(mm, log) {}

CExtSuperBlock::~CExtSuperBlock() {
    Trace(16, 6, "CExtSuperBlock::~CExtSuperBlock");
    bool failed = false;
    // A mount that did not complete has no bitmaps to flush, and a read-only volume must not be
    // written.
    if (m_initialised && !m_readOnly) {
        const Result rc = Flush();
        if (rc != api::kOk) {
            LogError(rc, __LINE__);
            failed = true;
        }
    }
    // The journal was given a pointer to its host, so it goes first; the host then releases its
    // inode before the cached inodes are destroyed.
    delete m_pJournal;
    m_pJournal = nullptr;
    delete m_pJournalHost;
    m_pJournalHost = nullptr;
    DestroyCachedInodes();
    if (m_pBlockBitmap != nullptr) {
        delete m_pBlockBitmap;
        m_pBlockBitmap = nullptr;
    }
    if (m_pInodeBitmap != nullptr) {
        delete m_pInodeBitmap;
        m_pInodeBitmap = nullptr;
    }
    // What the flush above could not write stays unwritten: the base
    // destructor must not write blocks after the superblock was closed.
    if (m_readOnly || failed) {
        // Clearing the dirty marks leaves the base destructor nothing to write back.
        for (rb_node* n = rb_node::first(m_pBlockCache); n != nullptr; n = n->next()) {
            CUnixBlock::FromCacheNode(n)->SetDirty(false);
        }
    }
    if (m_pSuper != nullptr) {
        m_pMM->Free(m_pSuper);
        m_pSuper = nullptr;
    }
    if (m_pDesc != nullptr) {
        m_pMM->Free(m_pDesc);
        m_pDesc = nullptr;
    }
}

// Hands the code back unchanged, so a caller can log and return in one statement. A missing log is
// allowed.
Result CExtSuperBlock::LogError(Result code, int line) const {
    if (m_pLog != nullptr) {
        m_pLog->Error(int32_t(code), kSource, uint64_t(line));
    }
    return code;
}

void CExtSuperBlock::Trace(uint32_t mask, uint32_t indent, const char* format, ...) const {
    if (m_pLog == nullptr) {
        return;
    }
    // Longer messages are cut to 511 characters. The finished text is passed on as an argument of
    // "%s", so a percent sign in it is not taken for a format again.
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    m_pLog->Trace(mask, int32_t(indent), "%s", text);
}

// --- Counters ----------------------------------------------------------------------

uint64_t CExtSuperBlock::GetBlocksCount() const {
    // Before a superblock is loaded the volume has no blocks; callers can ask without checking
    // first.
    if (m_pSuper == nullptr) {
        return 0;
    }
    uint64_t n = Sb32(EXT_SB(s_blocks_count_lo));
    // The high half has a meaning only with the 64-bit feature. A high half of 1 and a low half of
    // 0 would give 4294967296 with it and 0 without it.
    if (Is64Bit()) {
        n |= uint64_t(Sb32(EXT_SB(s_blocks_count_hi))) << 32;
    }
    return n;
}

uint64_t CExtSuperBlock::GetFreeBlocksCount() const {
    if (m_pSuper == nullptr) {
        return 0;
    }
    uint64_t n = Sb32(EXT_SB(s_free_blocks_count_lo));
    if (Is64Bit()) {
        n |= uint64_t(Sb32(EXT_SB(s_free_blocks_count_hi))) << 32;
    }
    return n;
}

uint64_t CExtSuperBlock::GetInodesCount() const {
    return m_pSuper != nullptr ? Sb32(EXT_SB(s_inodes_count)) : 0;
}

uint64_t CExtSuperBlock::GetFreeInodesCount() const {
    return m_pSuper != nullptr ? Sb32(EXT_SB(s_free_inodes_count)) : 0;
}

uint64_t CExtSuperBlock::GetUsedInodesCount() const {
    const uint64_t all = GetInodesCount();
    const uint64_t free = GetFreeInodesCount();
    // A damaged superblock can claim more free inodes than exist; the result is then 0 instead of
    // a huge number from the wrap-around.
    return all > free ? all - free : 0;
}

// Changes the copy in memory only. WriteSuper takes it to the disk with a new checksum at the next
// flush, which the dirty mark asks for.
void CExtSuperBlock::SetFreeBlocksCount(uint64_t count) {
    PutLe32(m_pSuper, EXT_SB(s_free_blocks_count_lo), uint32_t(count));
    if (Is64Bit()) {
        PutLe32(m_pSuper, EXT_SB(s_free_blocks_count_hi), uint32_t(count >> 32));
    }
    SetDirty(true);
}

void CExtSuperBlock::SetFreeInodesCount(uint32_t count) {
    PutLe32(m_pSuper, EXT_SB(s_free_inodes_count), count);
    SetDirty(true);
}

void CExtSuperBlock::SetBlocksCount(uint64_t count) {
    PutLe32(m_pSuper, EXT_SB(s_blocks_count_lo), uint32_t(count));
    if (Is64Bit()) {
        PutLe32(m_pSuper, EXT_SB(s_blocks_count_hi), uint32_t(count >> 32));
    }
    SetDirty(true);
}

void CExtSuperBlock::AddRoCompat(uint32_t bits) {
    if (!HasRoCompat(bits)) {
        PutLe32(m_pSuper, EXT_SB(s_feature_ro_compat), Sb32(EXT_SB(s_feature_ro_compat)) | bits);
        SetDirty(true);
    }
}

// The clock counts 100-nanosecond units from 1601. A time of kEpochDelta + 50000000 gives 5
// seconds after 1970. Results are held within 32 bits, and a missing clock or a time up to 1970
// gives 0.
uint32_t CExtSuperBlock::NowUnix() const {
    if (m_pTime == nullptr) {
        return 0;
    }
    const int64_t seconds = (m_pTime->Time() - kEpochDelta) / 10000000;
    if (seconds <= 0) {
        return 0;
    }
    return seconds > int64_t(UINT32_MAX) ? UINT32_MAX : uint32_t(seconds);
}

// --- Loading -------------------------------------------------------------------------

Result CExtSuperBlock::LoadChecks(uint64_t* mountFlags) {
    // The fields are taken raw from the superblock, because the members for block size, group
    // count and descriptor size are set later by InitLocals, which relies on these checks. Every
    // refusal here returns kErrNotRecognised, so the caller learns the finer reason from
    // mountFlags or the trace.
    const uint16_t magic = Sb16(EXT_SB(s_magic));
    const uint32_t rev = Sb32(EXT_SB(s_rev_level));
    const uint32_t logBlock = Sb32(EXT_SB(s_log_block_size));
    const uint32_t logCluster = Sb32(EXT_SB(s_log_cluster_size));
    const uint32_t ipg = Sb32(EXT_SB(s_inodes_per_group));
    const uint32_t incompat = Sb32(EXT_SB(s_feature_incompat));
    const uint32_t roCompat = Sb32(EXT_SB(s_feature_ro_compat));
    const uint64_t bytes = m_pDevice->GetNumberOfBytes();

    Trace(8, 4, "=== Parameters of EXTFS->le ======");
    Trace(8, 4, "Bytes                : 0x%llx, %s", static_cast<unsigned long long>(bytes),
          m_pDevice->IsReadOnly() ? "ro" : "rw");
    Trace(8, 4, "Magic [0xef53]       : 0x%x", unsigned(magic));
    Trace(8, 4, "Revision level [1.0] : %d.%d", int(rev), int(Sb16(EXT_SB(s_minor_rev_level))));
    Trace(8, 4, "State                : 0x%x", unsigned(Sb16(EXT_SB(s_state))));
    // The superblock has not been checked yet at this point, so the shift is guarded: 1024 shifted
    // by 22 no longer fits 32 bits.
    Trace(8, 4, "Block size           : 0x%x", logBlock < 22 ? 1024u << logBlock : 0u);
    Trace(8, 4, "Blocks count         : 0x%x", unsigned(Sb32(EXT_SB(s_blocks_count_lo))));
    Trace(8, 4, "Free Blocks count    : 0x%x", unsigned(Sb32(EXT_SB(s_free_blocks_count_lo))));
    Trace(8, 4, "Inode size           : 0x%x", unsigned(Sb16(EXT_SB(s_inode_size))));
    Trace(8, 4, "Inodes count         : 0x%x", unsigned(Sb32(EXT_SB(s_inodes_count))));
    Trace(8, 4, "Free Inodes count    : 0x%x", unsigned(Sb32(EXT_SB(s_free_inodes_count))));
    Trace(8, 4, "FS features          : compat=0x%x ro_compat=0x%x incompat=0x%x",
          unsigned(Sb32(EXT_SB(s_feature_compat))), unsigned(roCompat), unsigned(incompat));
    Trace(8, 4, "==================================");

    // Refusals begin only after the trace above, so the parameters of a volume that is turned down
    // are still in the log.
    if (magic != kExtMagic) {
        Trace(2, 0, "Invalid Magic Number");
        return api::kErrNotRecognised;
    }
    if (rev >= 2) {
        Trace(2, 0, "Ext revision is too hight to use");
        return api::kErrNotRecognised;
    }
    if (rev == 0) {
        Trace(2, 0, "Ext revision 0 is not supported");
        return api::kErrNotRecognised;
    }
    if (Sb32(EXT_SB(s_creator_os)) != 0) {
        Trace(2, 0, "Not linux fs, creator_os = 0x%x", unsigned(Sb32(EXT_SB(s_creator_os))));
        return api::kErrNotRecognised;
    }
    // This limit keeps the shift within 32 bits. The next one is tighter and leaves exponents 0 to
    // 6, which are block sizes from 1024 to 65536 bytes.
    if (logBlock >= 22) {
        Trace(2, 0, "Invalid block size");
        return api::kErrNotRecognised;
    }
    if (logBlock + 10 >= 17) {
        Trace(2, 0, "Block size is invalid");
        return api::kErrNotRecognised;
    }
    const uint32_t blockSize = 1024u << logBlock;
    // The smallest record accepted below is 128 bytes. A size of 192 fails the power-of-two test,
    // since 192 & 191 is 128 and not 0; 256 passes if a block is at least that large.
    const uint32_t inodeSize = Sb16(EXT_SB(s_inode_size));
    // The record must be a power of two that fits a block: the inode
    // table arithmetic assumes whole records per block.
    if (inodeSize <= 127 || (inodeSize & (inodeSize - 1)) != 0 || inodeSize > blockSize) {
        Trace(2, 0, "Inode size is invalid");
        return api::kErrNotRecognised;
    }
    // A zero here would later be a divisor when an inode number is split into group and index.
    if (ipg == 0) {
        Trace(2, 0, "Inode number of INODES per group is invalid");
        return api::kErrNotRecognised;
    }
    if ((incompat & ~kIncompatSupported) != 0) {
        // As mke2fs names them.
        static const char* const kNames[] = {"compression",
                                             "filetype",
                                             "needs_recovery",
                                             "journal_dev",
                                             "meta_bg",
                                             nullptr,
                                             "extent",
                                             "64bit",
                                             "mmp",
                                             "flex_bg",
                                             "ea_inode",
                                             nullptr,
                                             "dirdata",
                                             "metadata_csum_seed",
                                             "large_dir",
                                             "inline_data",
                                             "encrypt",
                                             "casefold"};
        // The position in kNames is the bit number: bit 6 is "extent". Null entries and bits past
        // the end of the table have no name, and if no unknown bit has one the message says
        // "unnamed".
        const uint32_t unknown = incompat & ~kIncompatSupported;
        char names[200] = {};
        size_t used = 0;
        for (size_t i = 0; i < sizeof kNames / sizeof kNames[0]; ++i) {
            if ((unknown & (1u << i)) != 0 && kNames[i] != nullptr && used < sizeof names - 1) {
                const int n = std::snprintf(names + used, sizeof names - used, "%s%s",
                                            used != 0 ? ", " : "", kNames[i]);
                // snprintf returns the length it wanted, not what it wrote, so the position is
                // held at the last byte of the buffer; otherwise the next round would write past
                // it.
                used = n > 0 ? std::min(sizeof names - 1, used + size_t(n)) : used;
            }
        }
        NoteRefusal(m_pLog, "ext: unsupported incompatible features 0x%x (%s)", unsigned(unknown),
                    used != 0 ? names : "unnamed");
        *mountFlags |= (incompat & 0xE7C31u) | kMountUnsupportedIncompat;
        return api::kErrNotRecognised;
    }
    // The high half is read only with the 64-bit feature. Any nonzero high half reaches 2^32 and
    // is refused, so block numbers of a mounted volume fit 32 bits.
    uint64_t blocks = Sb32(EXT_SB(s_blocks_count_lo));
    if ((incompat & kIncompat64Bit) != 0) {
        blocks |= uint64_t(Sb32(EXT_SB(s_blocks_count_hi))) << 32;
    }
    if (blocks >= (uint64_t{1} << 32)) {
        Trace(2, 0, "64 bit filesystem with blocks count > 2^32 not supported");
        return api::kErrNotRecognised;
    }
    if ((roCompat & kRoCompatBigalloc) != 0) {
        *mountFlags |= kMountBigalloc;
        Trace(2, 0, "Bigalloc feature isn't supported");
        return api::kErrNotRecognised;
    }
    if ((incompat & kIncompatInlineData) != 0) {
        *mountFlags |= kMountInlineData;
        Trace(2, 0, "Inline data feature isn't supported");
        return api::kErrNotRecognised;
    }
    // Clusters larger than blocks belong to bigalloc, refused above, so here both sizes must
    // agree. For a volume that passes, InitLocals gets a cluster shift of 0.
    if (logCluster != logBlock) {
        Trace(2, 0, "Bad cluster size: 0x%x", unsigned(logCluster));
        return api::kErrNotRecognised;
    }
    // Blocks per inode table, rounded up and computed in 64 bits because the inode count is still
    // unchecked. With 4096-byte blocks and 256-byte records, 8192 inodes take 512 blocks and 8200
    // take 513.
    const uint64_t itable =
        (uint64_t(blockSize) + uint64_t(ipg) * inodeSize - 1) >> (logBlock + 10);
    // With 4096-byte blocks and 256-byte records the limit is 65536 - 16 = 65520 blocks.
    if (itable > 0x10000u - blockSize / inodeSize) {
        Trace(2, 0, "Bad inode_blocks_per_group: 0x%x", unsigned(itable));
        return api::kErrNotRecognised;
    }
    if ((incompat & kIncompat64Bit) != 0) {
        // 64-bit descriptors: 32 bytes, or a power of two up to a block.
        const uint32_t ds = Sb16(EXT_SB(s_desc_size));
        // The upper limit of 1024 is also the size of the buffer ComputeBGChecksum copies a record
        // into; raising one means raising the other. The lower limit keeps the 32 bytes present
        // that every descriptor has.
        if (ds < 32 || (ds & (ds - 1)) != 0 || ds > 1024 || ds > blockSize) {
            Trace(2, 0, "Bad desc_size: 0x%x", unsigned(ds));
            return api::kErrNotRecognised;
        }
    }
    return api::kOk;
}

// The order is fixed: read the raw superblock, check it, derive the members, check those against
// each other, then read the descriptor table. The method runs at mount and again from Reload, and
// it overwrites whatever the superblock buffer held.
Result CExtSuperBlock::LoadSuperBlock(uint64_t* mountFlags) {
    uint64_t ignored = 0;
    if (mountFlags == nullptr) {
        mountFlags = &ignored;
    }
    if (m_pDevice == nullptr) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    // The buffer is allocated once and used again by later loads; the destructor frees it.
    if (m_pSuper == nullptr) {
        m_pSuper = static_cast<uint8_t*>(m_pMM->Malloc(kSuperSize, 1));
        if (m_pSuper == nullptr) {
            return LogError(api::kErrNoMemory, __LINE__);
        }
    }
    // A device that ends before the superblock does is taken as not ext rather than as a read
    // error.
    if (m_pDevice->GetNumberOfBytes() < kSuperOffset + kSuperSize) {
        Trace(2, 0, "Device too small for an ext superblock");
        return api::kErrNotRecognised;
    }
    Result rc = m_pDevice->ReadBytes(kSuperOffset, m_pSuper, kSuperSize, 0);
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    m_ext4 = (Sb32(EXT_SB(s_feature_ro_compat)) & kRoCompatExt4) != 0 ||
             (Sb32(EXT_SB(s_feature_incompat)) & kIncompatExt4) != 0;
    // This must pass before InitLocals runs, which shifts by the block size exponent without
    // testing it.
    rc = LoadChecks(mountFlags);
    if (rc != api::kOk) {
        return rc;
    }
    rc = InitLocals();
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    const uint64_t blocks = GetBlocksCount();
    // One bitmap block has to describe a whole group, so 4096-byte blocks allow at most 32768
    // blocks per group. The limit of 0xFFF8 also lets a group's free count fit the 16-bit counter
    // of a 32-byte descriptor.
    if (m_blocksPerGroup == 0 || m_blocksPerGroup > 0xFFF8u << m_clusterShift ||
        m_blocksPerGroup > m_blockSize * 8 || m_blockSize < m_descSize ||
        GetFirstDataBlock() >= blocks) {
        Trace(2, 0, "Bad blocks_per_group: 0x%x", unsigned(m_blocksPerGroup));
        return api::kErrNotRecognised;
    }
    // The bitmaps are read by byte offset, group number times group size divided by 8. That is
    // exact only when each group starts on a byte.
    if ((m_blocksPerGroup & 7) != 0) {
        Trace(2, 0, "Bad blocks_per_group value (not a multiple of 8): %#x",
              unsigned(m_blocksPerGroup));
        return api::kErrInconsistent;
    }
    const uint32_t ipg = GetInodesPerGroup();
    // The inode bitmaps are read by byte offset too, so the same rule holds here. The test after
    // this one wants the inode count to be exactly groups times inodes per group: 4 groups of 8192
    // need 32768.
    if ((ipg & 7) != 0) {
        Trace(2, 0, "Bad inodes_per_group value (not a multiple of 8): %#x", unsigned(ipg));
        return api::kErrInconsistent;
    }
    // One bitmap block per group holds the group's inode bits.
    if (ipg > m_blockSize * 8 || uint64_t(m_groupCount) * ipg != GetInodesCount()) {
        Trace(2, 0, "Bad blocks_per_group: 0x%x", unsigned(m_blocksPerGroup));
        return api::kErrNotRecognised;
    }
    // With 1024-byte blocks the superblock lies in block 1, otherwise inside block 0. A first data
    // block of 0 with 1024-byte blocks is accepted as well, and ReadWriteDescBlock then shifts the
    // table's place by one.
    if (GetFirstDataBlock() != (m_blockSize == 1024 ? 1u : 0u) &&
        !(m_blockSize == 1024 && GetFirstDataBlock() == 0)) {
        Trace(2, 0, "Bad first_data_block: 0x%x", unsigned(GetFirstDataBlock()));
        return api::kErrNotRecognised;
    }
    // Comes last because the place and length of the table follow from the values checked above.
    rc = ReadWriteDescBlock(0, false);
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    return api::kOk;
}

// Derives the geometry members from the raw superblock and replaces the descriptor buffer. It must
// run again whenever the superblock is replaced. Pointers got earlier from GetGroupDesc are no
// longer valid afterwards, and the new buffer has no content until ReadWriteDescBlock reads it.
Result CExtSuperBlock::InitLocals() {
    m_sectorSize = m_pDevice->GetSectorSize();
    if (m_sectorSize == 0) {
        m_sectorSize = 512;
    }
    const uint32_t logBlock = Sb32(EXT_SB(s_log_block_size));
    if (!SetBlockSize(1024u << logBlock)) {
        return LogError(api::kErrNotRecognised, __LINE__);
    }
    m_inodeSize = Sb32(EXT_SB(s_rev_level)) == 0 ? 128 : Sb16(EXT_SB(s_inode_size));
    m_sectorsPerBlock = m_blockSize / m_sectorSize;
    const uint32_t logCluster = Sb32(EXT_SB(s_log_cluster_size));
    m_clusterShift = logCluster > logBlock ? logCluster - logBlock : 0;
    m_blocksPerGroup = Sb32(EXT_SB(s_blocks_per_group));
    const uint32_t ipg = Sb32(EXT_SB(s_inodes_per_group));
    // Rounded up: a table whose last block is only partly filled still occupies that block.
    m_itableBlocks = uint32_t((uint64_t(ipg) * m_inodeSize + m_blockSize - 1) / m_blockSize);
    m_descSize = Is64Bit() ? Sb16(EXT_SB(s_desc_size)) : 32;
    // Besides being too short for a descriptor, a size of 0 would be a division by zero further
    // down.
    if (m_descSize < 32) {
        return LogError(api::kErrNotRecognised, __LINE__);
    }
    const uint64_t blocks = GetBlocksCount();
    const uint64_t first = GetFirstDataBlock();
    // A volume with no block past the first data block has no groups; later code then finds no
    // descriptors instead of wrapping around in the subtraction.
    if (blocks <= first || m_blocksPerGroup == 0) {
        m_groupCount = 0;
    } else {
        // Rounds up without overflow. For 100000 blocks from 0 and 32768 per group, 99999 / 32768
        // + 1 gives 4 groups, the last one short; exactly 32768 blocks give 1.
        const uint64_t groups = (blocks - 1 - first) / m_blocksPerGroup + 1;
        if (groups > UINT32_MAX) {
            return LogError(api::kErrNotRecognised, __LINE__);
        }
        m_groupCount = uint32_t(groups);
    }
    const uint32_t perBlock = m_blockSize / m_descSize;
    // Rounded up the same way: 64 descriptors of 64 bytes fit a 4096-byte block, so 65 groups need
    // 64 / 64 + 1 = 2 blocks.
    m_descBlocks = m_groupCount == 0 ? 0 : (m_groupCount - 1) / perBlock + 1;
    // The old buffer may be too small for the new group count, so it is replaced and not reused.
    if (m_pDesc != nullptr) {
        m_pMM->Free(m_pDesc);
        m_pDesc = nullptr;
    }
    if (m_descBlocks != 0) {
        m_pDesc = static_cast<uint8_t*>(m_pMM->Malloc(size_t(m_descBlocks) * m_blockSize, 1));
        if (m_pDesc == nullptr) {
            return LogError(api::kErrNoMemory, __LINE__);
        }
    }
    return api::kOk;
}

// --- Descriptors -----------------------------------------------------------------------

uint64_t CExtSuperBlock::ext2fs_descriptor_block_loc2(uint64_t groupBlock, uint64_t i) const {
    // The table follows the block that holds the group's superblock: for a group starting at
    // 32768, table block 0 is at 32769.
    uint64_t block = groupBlock + i + 1;
    if (i == 0 && m_blockSize == 1024 && m_clusterShift > 0) {
        ++block;
    }
    return block;
}

// Reads the whole table into m_pDesc or writes it from there. A groupBlock of 0 means the primary
// table; another value is taken as the block where the table itself starts. A write with nothing
// changed returns at once.
Result CExtSuperBlock::ReadWriteDescBlock(uint64_t groupBlock, bool write) {
    if (write && !m_descDirty) {
        return api::kOk;
    }
    if (m_descBlocks == 0) {
        return api::kOk;
    }
    uint64_t start = groupBlock != 0 ? groupBlock : GetFirstDataBlock() + 1;
    // Here the superblock at byte 1024 fills block 1, not block 0, so the table starts at block 2.
    if (groupBlock == 0 && GetFirstDataBlock() == 0 && m_blockSize == 1024) {
        ++start;
    }
    // Checked for reads and writes alike, before the device is touched.
    if (start + m_descBlocks > GetBlocksCount()) {
        Trace(2, 0, "Descriptor table past the end of the volume");
        return api::kErrNotRecognised;
    }
    if (write) {
        // A table that no longer passes the checks is not written over the
        // good one on disk.
        if (!IsGDTValid()) {
            Trace(2, 0, "Group descriptors are invalid");
            return LogError(api::kErrInconsistent, __LINE__);
        }
        const Result rc = WriteBlocks(start, m_pDesc, m_descBlocks);
        if (rc != api::kOk) {
            return LogError(rc, __LINE__);
        }
        // Cleared only after the write succeeded, so a failed one is tried again at the next
        // flush.
        m_descDirty = false;
        return api::kOk;
    }
    const Result rc = ReadBlocks(start, m_pDesc, m_descBlocks);
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    // The same test as before a write, but a table that fails while being read means the volume
    // cannot be mounted, hence the other error code.
    if (!IsGDTValid()) {
        Trace(2, 0, "Group descriptors are invalid");
        return api::kErrNotRecognised;
    }
    return api::kOk;
}

// Returns a pointer into the shared table, or null for a group that does not exist. Code that
// writes through it has to set m_descDirty, or the change never reaches the disk, and must not
// keep the pointer across InitLocals.
uint8_t* CExtSuperBlock::GetGroupDesc(uint64_t group) const {
    if (m_pDesc == nullptr || group >= m_groupCount) {
        return nullptr;
    }
    return m_pDesc + group * m_descSize;
}

namespace {

// The offsets of a counter's low and high halves in a group descriptor.
bool BgCounterFields(int kind, size_t* lo, size_t* hi) {
    // Reading and setting a counter share this mapping, so both use the same pair of fields. An
    // unknown kind leaves lo and hi untouched.
    switch (kind) {
        case kBgFreeBlocks:
            *lo = EXT_GD(bg_free_blocks_count_lo);
            *hi = EXT_GD(bg_free_blocks_count_hi);
            return true;
        case kBgFreeInodes:
            *lo = EXT_GD(bg_free_inodes_count_lo);
            *hi = EXT_GD(bg_free_inodes_count_hi);
            return true;
        case kBgUsedDirs:
            *lo = EXT_GD(bg_used_dirs_count_lo);
            *hi = EXT_GD(bg_used_dirs_count_hi);
            return true;
        case kBgItableUnused:
            *lo = EXT_GD(bg_itable_unused_lo);
            *hi = EXT_GD(bg_itable_unused_hi);
            return true;
        default:
            return false;
    }
}

}  // namespace

// A missing record or unknown kind gives 0xFFFFFFFF, which is not a real count; callers that
// subtract from the result have to test for it, as UnlinkInode does.
uint32_t CExtSuperBlock::GetBGCounter(const uint8_t* desc, int kind) const {
    size_t lo = 0;
    size_t hi = 0;
    if (desc == nullptr || !BgCounterFields(kind, &lo, &hi)) {
        return 0xFFFFFFFF;
    }
    uint32_t v = Le16(desc, lo);
    // Only records of 64 bytes or more have the high halves; in a shorter one those offsets belong
    // to the next group. Low 0x8000 and high 1 give 0x18000.
    if (m_descSize >= 64) {
        v |= uint32_t(Le16(desc, hi)) << 16;
    }
    return v;
}

// Leaves the record's checksum outdated. SetBGChecksum renews it for one group, and Flush does so
// for all groups when the table is dirty.
void CExtSuperBlock::SetBGCounter(uint8_t* desc, int kind, uint32_t value) {
    size_t lo = 0;
    size_t hi = 0;
    if (desc == nullptr || !BgCounterFields(kind, &lo, &hi)) {
        return;
    }
    PutLe16(desc, lo, uint16_t(value));
    if (m_descSize >= 64) {
        PutLe16(desc, hi, uint16_t(value >> 16));
    }
    m_descDirty = true;
}

// A group that does not exist reads as having no flags set.
uint16_t CExtSuperBlock::GetBGFlags(uint64_t group) const {
    const uint8_t* desc = GetGroupDesc(group);
    return desc != nullptr ? Le16(desc, EXT_GD(bg_flags)) : 0;
}

void CExtSuperBlock::SetBGFlags(uint64_t group, uint16_t flags) {
    uint8_t* desc = GetGroupDesc(group);
    if (desc != nullptr) {
        PutLe16(desc, EXT_GD(bg_flags), flags);
        m_descDirty = true;
    }
}

// Block number of the group's inode or block bitmap, put together from two halves when the record
// is long enough to hold the upper one. A group that does not exist gives 0.
uint64_t CExtSuperBlock::GetBitmapBlkId(uint64_t group, bool inodeBitmap) const {
    const uint8_t* desc = GetGroupDesc(group);
    if (desc == nullptr) {
        return 0;
    }
    const size_t lo = inodeBitmap ? EXT_GD(bg_inode_bitmap_lo) : EXT_GD(bg_block_bitmap_lo);
    const size_t hi = inodeBitmap ? EXT_GD(bg_inode_bitmap_hi) : EXT_GD(bg_block_bitmap_hi);
    uint64_t v = Le32(desc, lo);
    if (m_descSize >= 64) {
        v |= uint64_t(Le32(desc, hi)) << 32;
    }
    return v;
}

// Sets the location in the descriptor only; moving the bitmap's content there is up to the caller.
// The checksum is renewed by a later SetBGChecksum or Flush.
void CExtSuperBlock::SetBitmapBlkId(uint64_t group, bool inodeBitmap, uint64_t block) {
    uint8_t* desc = GetGroupDesc(group);
    if (desc == nullptr) {
        return;
    }
    PutLe32(desc, inodeBitmap ? EXT_GD(bg_inode_bitmap_lo) : EXT_GD(bg_block_bitmap_lo),
            uint32_t(block));
    if (m_descSize >= 64) {
        PutLe32(desc, inodeBitmap ? EXT_GD(bg_inode_bitmap_hi) : EXT_GD(bg_block_bitmap_hi),
                uint32_t(block >> 32));
    }
    m_descDirty = true;
}

uint64_t CExtSuperBlock::GetInodeTblBlkId(uint64_t group) const {
    const uint8_t* desc = GetGroupDesc(group);
    if (desc == nullptr) {
        return 0;
    }
    uint64_t v = Le32(desc, EXT_GD(bg_inode_table_lo));
    if (m_descSize >= 64) {
        v |= uint64_t(Le32(desc, EXT_GD(bg_inode_table_hi))) << 32;
    }
    return v;
}

// Like the bitmap setter, this changes the descriptor in memory and neither moves the table nor
// renews the checksum.
void CExtSuperBlock::SetInodeTblBlkId(uint64_t group, uint64_t block) {
    uint8_t* desc = GetGroupDesc(group);
    if (desc == nullptr) {
        return;
    }
    PutLe32(desc, EXT_GD(bg_inode_table_lo), uint32_t(block));
    if (m_descSize >= 64) {
        PutLe32(desc, EXT_GD(bg_inode_table_hi), uint32_t(block >> 32));
    }
    m_descDirty = true;
}

// Two formulas exist, and the features of the volume choose between them. Both include the group
// number, so a descriptor that ended up in another group's place does not match. Without group
// checksums the result is 0.
uint16_t CExtSuperBlock::ComputeBGChecksum(uint64_t group) const {
    const uint8_t* desc = GetGroupDesc(group);
    if (desc == nullptr || !HasGroupChecksums()) {
        return 0;
    }
    // Stored low byte first, as on disk, so the result does not depend on the machine's byte
    // order.
    uint8_t number[4];
    base::StoreLe32(number, uint32_t(group));
    const uint32_t length = Is64Bit() ? m_descSize : 32;
    if (HasMetadataCsum()) {
        // The record with its checksum field taken as zero.
        uint8_t copy[1024];
        std::memcpy(copy, desc, length);
        PutLe16(copy, EXT_GD(bg_checksum), 0);
        // The seed stands for the volume, then come the group number and the record. Only the low
        // 16 bits are kept, because the field has no room for more.
        uint32_t crc = crc32c(m_csumSeed, number, 4);
        crc = crc32c(crc, copy, length);
        return uint16_t(crc & 0xFFFF);
    }
    // The older formula starts from the volume's UUID and steps over the checksum field itself:
    // first the bytes before it, then, in longer records, those from byte 32 on.
    uint16_t crc = crc16(0xFFFF, m_pSuper + EXT_SB(s_uuid), 16);
    crc = crc16(crc, number, 4);
    crc = crc16(crc, desc, EXT_GD(bg_checksum));
    if (length > 32) {
        crc = crc16(crc, desc + 32, length - 32);
    }
    return crc;
}

// Call it after the last change to the record, because the checksum covers the counters, flags and
// locations.
void CExtSuperBlock::SetBGChecksum(uint64_t group) {
    uint8_t* desc = GetGroupDesc(group);
    if (desc == nullptr || !HasGroupChecksums()) {
        return;
    }
    PutLe16(desc, EXT_GD(bg_checksum), ComputeBGChecksum(group));
    m_descDirty = true;
}

bool CExtSuperBlock::IsGDTValid() const {
    const uint64_t blocks = GetBlocksCount();
    const uint64_t first = GetFirstDataBlock();
    const uint32_t ipg = GetInodesPerGroup();
    for (uint32_t g = 0; g < m_groupCount; ++g) {
        const uint64_t bb = GetBitmapBlkId(g, false);
        const uint64_t ib = GetBitmapBlkId(g, true);
        const uint64_t it = GetInodeTblBlkId(g);
        const uint8_t* desc = GetGroupDesc(g);
        // The two bitmaps and the inode table must lie inside the volume and apart from each
        // other. An inode table at 1000 with 512 blocks covers 1000 to 1511, so a bitmap at 1511
        // is refused and one at 1512 is accepted. Counters above the group's size are refused too.
        // Groups are not compared with one another.
        if (bb < first || ib < first || it < first || bb >= blocks || ib >= blocks || bb == ib ||
            ib == it || bb == it || it + m_itableBlocks > blocks ||
            (bb >= it && bb < it + m_itableBlocks) || (ib >= it && ib < it + m_itableBlocks) ||
            GetBGCounter(desc, kBgFreeBlocks) > m_blocksPerGroup ||
            GetBGCounter(desc, kBgFreeInodes) > ipg) {
            Trace(2, 0, "Group %u descriptor is invalid", unsigned(g));
            return false;
        }
    }
    return true;
}

// --- Superblock layout ---------------------------------------------------------------

bool CExtSuperBlock::BlockGroupHasSuper(uint64_t group) const {
    if (group == 0) {
        return true;
    }
    // With this feature at most the two groups named in the superblock hold backups, and the rules
    // below do not apply.
    if (HasCompat(kCompatSparseSuper2)) {
        return group == Sb32(EXT_SB(s_backup_bgs)) || group == Sb32(EXT_SB(s_backup_bgs) + 4);
    }
    // Group 1 has a copy under either rule. Without sparse_super every group has one.
    if (group <= 1 || !HasRoCompat(kRoCompatSparseSuper)) {
        return true;
    }
    // Powers of 3, 5 and 7 are odd, so even groups are settled without dividing.
    if ((group & 1) == 0) {
        return false;
    }
    // So groups 3, 5, 7, 9, 25, 27 and 49 hold copies, while 15 does not, as it is no power of a
    // single base.
    return IsPowerOf(group, 3) || IsPowerOf(group, 5) || IsPowerOf(group, 7);
}

uint32_t CExtSuperBlock::ComputeSuperChecksum() const {
    // The sum covers the bytes in front of the checksum field, so storing the result does not
    // change it.
    return crc32c(0xFFFFFFFF, m_pSuper, EXT_SB(s_checksum));
}

// --- Mount ------------------------------------------------------------------------

void CExtSuperBlock::AfterLoad() {
    // Remembers the state found on disk. MarkVolumeInUse clears the valid bit only in the
    // superblock field, and Flush puts this value back.
    m_mountState = Sb16(EXT_SB(s_state));
    // The checksum seed first: the bitmaps and descriptors use it.
    m_csumSeed = 0;
    // A stored seed wins over the one derived from the UUID, so that the UUID can change without
    // every checksum on the volume becoming wrong.
    if (HasIncompat(kIncompatCsumSeed)) {
        m_csumSeed = Sb32(EXT_SB(s_checksum_seed));
    } else if (HasMetadataCsum()) {
        m_csumSeed = crc32c(0xFFFFFFFF, m_pSuper + EXT_SB(s_uuid), 16);
    }
    // Damaged metadata is read, never written over.
    if (HasMetadataCsum() && Sb32(EXT_SB(s_checksum)) != ComputeSuperChecksum()) {
        // m_readOnly is only ever switched on here, so loading the superblock again cannot make a
        // read-only mount writable.
        Trace(2, 0, "Superblock checksum does not match: read-only");
        m_readOnly = true;
    }
    // Must follow the seed above, which ComputeBGChecksum uses. One bad descriptor settles the
    // matter, so the loop ends there.
    for (uint32_t g = 0; HasGroupChecksums() && g < m_groupCount; ++g) {
        if (Le16(GetGroupDesc(g), EXT_GD(bg_checksum)) != ComputeBGChecksum(g)) {
            Trace(2, 0, "Group %u descriptor checksum does not match: read-only", unsigned(g));
            m_readOnly = true;
            break;
        }
    }
    // A volume with recorded errors waits for the checker; new writes could spread the damage.
    if ((m_mountState & kStateErrors) != 0) {
        Trace(2, 0, "File system has errors: read-only");
        m_readOnly = true;
    }
}

// Throws away the superblock and descriptors held in memory, with any unwritten change, and takes
// them from the disk again. The bitmaps are not set up anew, which the mount does after its
// journal step.
Result CExtSuperBlock::Reload() {
    uint64_t flags = 0;
    const Result rc = LoadSuperBlock(&flags);
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    AfterLoad();
    return api::kOk;
}

Result CExtSuperBlock::Init(api::IDeviceRWBlock* device, api::IBaseStringManager* sm,
                            api::ITime* time, uint64_t* mountFlags, bool replayAllowed) {
    uint64_t ignored = 0;
    if (mountFlags == nullptr) {
        mountFlags = &ignored;
    }
    if (device == nullptr) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    // While this is false, WriteBlocks skips its read-only test and MarkVolumeInUse does nothing,
    // so a journal replay can write without touching the state field.
    m_initialised = false;
    m_pDevice = device;
    m_pStrMan = sm;
    m_pTime = time;
    m_readOnly = device->IsReadOnly();
    Result rc = LoadSuperBlock(mountFlags);
    if (rc != api::kOk) {
        Trace(2, 0, "Superblock initialization failed");
        return rc;
    }
    AfterLoad();
    if (HasCompat(kCompatResizeInode)) {
        Trace(16, 6, "ExtFS: Resize inode feature is set. BlockSize = %x, s_first_data_block = %x",
              unsigned(m_blockSize), unsigned(GetFirstDataBlock()));
    }
    bool replayed = false;
    // Unknown bits in this feature set forbid writing but not reading. The journal is then not
    // opened at all, because a replay would write.
    const uint32_t unknownRo = Sb32(EXT_SB(s_feature_ro_compat)) & ~kRoCompatSupported;
    if (unknownRo != 0) {
        *mountFlags |= kMountReadOnlyFeatures;
        Trace(2, 0, "Fs is readonly because 0x%x flag present in m_super->s_feature_ro_compat",
              unsigned(unknownRo));
        Trace(8, 0, "RO mode activated");
        m_readOnly = true;
        // The log may hold newer metadata than what is read from the blocks, so the caller is told
        // that a replay is still pending.
        if (HasIncompat(kIncompatRecover)) {
            *mountFlags |= kMountReplayNeeded;
        }
    } else {
        // Has to come before the bitmaps are set up: a replay can change the superblock, the
        // descriptors and the bitmap blocks.
        rc = StartJournal(mountFlags, replayAllowed, &replayed);
        if (rc != api::kOk) {
            return rc;
        }
    }
    delete m_pInodeBitmap;
    delete m_pBlockBitmap;
    m_pInodeBitmap = new (m_pMM) CExt2Bitmap(m_pMM);
    m_pBlockBitmap = new (m_pMM) CExt2Bitmap(m_pMM);
    if (m_pInodeBitmap == nullptr || m_pBlockBitmap == nullptr) {
        return LogError(api::kErrNoMemory, __LINE__);
    }
    // Both bitmaps take their sizes from the superblock as it stands after the journal step.
    rc = m_pInodeBitmap->Init(this, GetInodesCount(), GetInodesPerGroup(), true);
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    rc = m_pBlockBitmap->Init(this, GetBlocksCount(), m_blocksPerGroup, false);
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    if (replayed) {
        *mountFlags |= kMountJournalReplayed;
    }
    // After a replay the free counters are counted again from the bitmaps rather than taken over.
    // The bitmaps already exist here, which FixFreeSpaceCounters needs while m_initialised is
    // still false.
    if (replayed && !m_readOnly) {
        rc = FixFreeSpaceCounters();
        if (rc != api::kOk) {
            return LogError(rc, __LINE__);
        }
        // The replay wrote the volume: the state written at mount goes home
        // at the next flush.
        SetDirty(true);
    }
    if (HasMetadataCsum()) {
        Trace(8, 0, "File system has the 'metadata_csum' feature");
    }
    // Nothing has been written under this mount yet, so the first write will clear the valid bit
    // on disk.
    m_inUse = false;
    m_initialised = true;
    return api::kOk;
}

// Decides what the mount does with the log. It is either left alone, tidied when it is empty, or
// replayed. Where a replay is needed but not possible, the mount goes on read-only with
// kMountReplayNeeded set. replayed tells Init to recount the free counters.
Result CExtSuperBlock::StartJournal(uint64_t* mountFlags, bool replayAllowed, bool* replayed) {
    *replayed = false;
    const bool recover = HasIncompat(kIncompatRecover);
    if (!HasJournal()) {
        if (recover) {
            // Nothing to replay from: the metadata may be half written.
            Trace(2, 0, "Recovery flag without a journal: read-only");
            m_readOnly = true;
        }
        return api::kOk;
    }
    // The journal is not even opened here, since nothing could be done with what it holds.
    if (m_readOnly || m_pDevice->IsReadOnly()) {
        if (recover) {
            // What the log holds is newer than the blocks read here.
            Trace(2, 0, "Replaying journal required, but not enabled");
            *mountFlags |= kMountReplayNeeded;
            m_readOnly = true;
        }
        return api::kOk;
    }
    const int64_t started = m_pTime != nullptr ? m_pTime->Time() : 0;
    // Objects of an earlier attempt go in the same order as in the destructor, journal before
    // host.
    delete m_pJournal;
    m_pJournal = nullptr;
    delete m_pJournalHost;
    m_pJournalHost = nullptr;
    m_pJournal = new (std::nothrow) CJournal();
    m_pJournalHost = new (std::nothrow) CExtJournalHost(this);
    if (m_pJournal == nullptr || m_pJournalHost == nullptr) {
        return LogError(api::kErrNoMemory, __LINE__);
    }
    unsigned long flags = 0;
    // Three outcomes are told apart below: success, with flags for what needs tidying;
    // kErrJournalNotEmpty, when there are transactions to replay; and any other code, which fails
    // the mount.
    Result rc = m_pJournal->Init(m_pJournalHost, &flags);
    const auto traceTime = [&]() {
        const int64_t now = m_pTime != nullptr ? m_pTime->Time() : 0;
        // Time is in units of 100 nanoseconds, so a difference of 2500000 is 250 milliseconds.
        Trace(8, 0, "Journal recovering time is %d msec", int((now - started) * 1000 / 10000000));
    };
    if (rc == api::kOk && !replayAllowed) {
        if (flags != 0 || recover) {
            // The log is consistent but the volume still says it needs
            // recovery: without leave to touch the journal nothing is
            // written.
            Trace(2, 0, "Replaying journal required, but not enabled");
            *mountFlags |= kMountReplayNeeded;
            m_readOnly = true;
        }
        return api::kOk;
    }
    if (rc == api::kOk) {
        // The log's own superblock is put in order first. Only then may the volume's recovery flag
        // go, because a cut between the two must still leave the flag set.
        if ((flags & CJournal::kWriteJournalSuper) != 0) {
            rc = m_pJournal->FlushSuperBlock();
            if (rc != api::kOk) {
                return LogError(rc, __LINE__);
            }
        }
        if ((flags & CJournal::kClearRecoveryFlag) != 0) {
            rc = m_pJournalHost->SetNeedsRecovery(false);
            if (rc != api::kOk) {
                return LogError(rc, __LINE__);
            }
        }
        // No transaction was played in this case, but the disk was changed, so it is reported as a
        // replay and Init recounts the free space.
        if (flags != 0) {
            *replayed = true;
            traceTime();
        }
        return api::kOk;
    }
    if (rc == api::kErrJournalNotEmpty) {
        if (!replayAllowed) {
            // Writing over blocks the log would replace loses them.
            Trace(2, 0, "Replaying journal required, but not enabled");
            *mountFlags |= kMountReplayNeeded;
            m_readOnly = true;
            return api::kOk;
        }
        Trace(8, 0, "Begin recovering from journal...");
        // After a failure the mount is given up, as the metadata may be replaced only in part.
        rc = m_pJournal->PlayJournal();
        if (rc != api::kOk) {
            if (m_pLog != nullptr) {
                m_pLog->Error(int32_t(rc), kSource, uint64_t(__LINE__),
                              "Error while replaying journal");
            }
            return rc;
        }
        // The replay may have written over the superblock and descriptors on disk, so the copies
        // read before it are out of date.
        rc = Reload();
        if (rc != api::kOk) {
            return LogError(rc, __LINE__);
        }
        // Changed in memory only; the dirty mark takes it to the disk with the next flush.
        if (HasIncompat(kIncompatRecover)) {
            PutLe32(m_pSuper, EXT_SB(s_feature_incompat),
                    Sb32(EXT_SB(s_feature_incompat)) & ~kIncompatRecover);
            SetDirty(true);
        }
        *replayed = true;
        traceTime();
        return api::kOk;
    }
    // Both branches fail the mount. Without leave to replay, mountFlags also tells the caller that
    // the journal was the cause.
    if (replayAllowed) {
        if (m_pLog != nullptr) {
            m_pLog->Error(int32_t(rc), kSource, uint64_t(__LINE__),
                          "Journal is in an inconsistent state");
        }
        return rc;
    }
    if (m_pLog != nullptr) {
        m_pLog->Error(int32_t(rc), kSource, uint64_t(__LINE__), "Error on journal initializing");
    }
    *mountFlags |= kMountJournalFailed;
    return rc;
}

// --- Write-back --------------------------------------------------------------------

Result CExtSuperBlock::WriteSuper() {
    // The checksum is computed right before the write, so it covers all changes made so far. The
    // base version of WriteBytes is called on purpose: the one of this class would go through
    // MarkVolumeInUse, which itself calls this method.
    if (HasMetadataCsum()) {
        PutLe32(m_pSuper, EXT_SB(s_checksum), ComputeSuperChecksum());
    }
    return CUnixSuperBlock::WriteBytes(kSuperOffset, m_pSuper, kSuperSize);
}

// Called ahead of each block write, but the superblock is written only the first time after a
// mount or a completed flush. A cut after that leaves a volume marked not clean. On a read-only
// volume it succeeds without doing anything; refusing the write is left to the callers.
Result CExtSuperBlock::MarkVolumeInUse() {
    if (m_inUse || m_markingInUse || !m_initialised || m_readOnly) {
        return api::kOk;
    }
    // Guards against entering again while the superblock is being written.
    m_markingInUse = true;
    PutLe16(m_pSuper, EXT_SB(s_state), uint16_t(m_mountState & ~kStateValid));
    const Result rc = WriteSuper();
    m_markingInUse = false;
    if (rc != api::kOk) {
        // The disk was not marked, so the field gets its old value back. m_inUse stays false and
        // the next write tries again.
        PutLe16(m_pSuper, EXT_SB(s_state), m_mountState);
        return LogError(rc, __LINE__);
    }
    m_inUse = true;
    return api::kOk;
}

// While the volume is in use its state field has to stay without the valid bit. The new value is
// then only remembered, and Flush stores it once everything else is written.
void CExtSuperBlock::SetStateValid(bool valid) {
    m_mountState =
        valid ? uint16_t(m_mountState | kStateValid) : uint16_t(m_mountState & ~kStateValid);
    if (!m_inUse) {
        PutLe16(m_pSuper, EXT_SB(s_state), m_mountState);
    }
    SetDirty(true);
}

Result CExtSuperBlock::WriteBlocks(uint64_t first, const void* buffer, uint64_t count) {
    // Before the mount is complete writes are let through, which the journal step depends on.
    if (m_readOnly && m_initialised) {
        return LogError(api::kErrReadOnly, __LINE__);
    }
    Result rc = MarkVolumeInUse();
    // If the mark cannot be written, the data is not written either; otherwise the volume would be
    // changed while still looking clean.
    if (rc != api::kOk) {
        return rc;
    }
    return CUnixSuperBlock::WriteBlocks(first, buffer, count);
}

Result CExtSuperBlock::WriteBytes(uint64_t offset, const void* buffer, size_t length) const {
    if (m_readOnly && m_initialised) {
        return LogError(api::kErrReadOnly, __LINE__);
    }
    // The method is const because the base class declares it so, yet the first write has to change
    // the state field, hence the cast.
    const Result rc = const_cast<CExtSuperBlock*>(this)->MarkVolumeInUse();
    if (rc != api::kOk) {
        return rc;
    }
    return CUnixSuperBlock::WriteBytes(offset, buffer, length);
}

// Writes back in a fixed order: inodes, bitmaps, cached blocks, descriptors and last the
// superblock. The valid bit returns with that last write, so an error on the way leaves the volume
// marked not clean.
Result CExtSuperBlock::Flush() {
    if (m_readOnly) {
        return api::kOk;
    }
    // Inode records written through WriteInodeRecord only make cached blocks dirty, so this has to
    // precede the block flush below.
    Result rc = FlushInodes();
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    if (m_initialised) {
        rc = m_pBlockBitmap->Flush();
        if (rc == api::kOk) {
            rc = m_pInodeBitmap->Flush();
        }
        if (rc != api::kOk) {
            return LogError(rc, __LINE__);
        }
    }
    rc = CUnixSuperBlock::Flush();
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    if (m_initialised) {
        if (m_descDirty) {
            // Counters and locations may have been changed without renewing the checksums, so with
            // a dirty table all of them are computed again before it is written.
            for (uint32_t g = 0; g < m_groupCount; ++g) {
                SetBGChecksum(g);
            }
        }
        rc = ReadWriteDescBlock(0, true);
        if (rc != api::kOk) {
            return LogError(rc, __LINE__);
        }
    }
    if (m_inUse && !m_keepInUse) {
        // Everything reached its home: the volume is as clean as it was
        // found.
        PutLe16(m_pSuper, EXT_SB(s_state), m_mountState);
        SetDirty(true);
    }
    if (IsDirty()) {
        if (m_pTime != nullptr) {
            PutLe32(m_pSuper, EXT_SB(s_wtime), NowUnix());
        }
        rc = WriteSuper();
        if (rc != api::kOk) {
            // The field still claims the restored state, but the disk does not have it. It goes
            // back to not clean to match m_inUse, which is still set.
            if (m_inUse) {
                PutLe16(m_pSuper, EXT_SB(s_state), uint16_t(m_mountState & ~kStateValid));
            }
            return LogError(rc, __LINE__);
        }
        SetDirty(false);
        // After an ordinary flush the volume counts as untouched, and the next write marks it
        // again. During FlushInUse the mark stays.
        m_inUse = m_inUse && m_keepInUse;
    }
    return api::kOk;
}

// Writes everything like Flush but leaves the valid bit cleared on disk, so further writes need no
// new mark. The setting lasts for this one call, whether it succeeds or not.
Result CExtSuperBlock::FlushInUse() {
    m_keepInUse = true;
    const Result rc = Flush();
    m_keepInUse = false;
    return rc;
}

// --- Free counters -------------------------------------------------------------------

uint32_t CExtSuperBlock::CountFreeBits(const uint8_t* bytes, uint32_t bits) const {
    // Bits are numbered from the lowest of each byte, and 0 means free. Bit 10 is bit 2 of byte 1.
    // Bits past the given count are not looked at, so padding is not counted.
    uint32_t free = 0;
    for (uint32_t i = 0; i < bits; ++i) {
        if (((bytes[i >> 3] >> (i & 7)) & 1) == 0) {
            ++free;
        }
    }
    return free;
}

// Makes the free counters of the descriptors and the superblock agree with the bitmaps. The
// results stay in memory until the next flush.
Result CExtSuperBlock::FixFreeSpaceCounters() {
    if (!m_initialised && (m_pBlockBitmap == nullptr || m_pInodeBitmap == nullptr)) {
        return LogError(api::kErrNotInitialised, __LINE__);
    }
    const uint32_t ipg = GetInodesPerGroup();
    const uint64_t bitsTotal = GetBlocksCount() - GetFirstDataBlock();
    // One block is enough for either bitmap, since LoadSuperBlock allows no more blocks or inodes
    // per group than a block has bits.
    uint8_t* bits = static_cast<uint8_t*>(m_pMM->Malloc(m_blockSize, 1));
    if (bits == nullptr) {
        return LogError(api::kErrNoMemory, __LINE__);
    }
    uint64_t freeBlocks = 0;
    uint32_t freeInodes = 0;
    // Releases still held in the free cache would be counted as used, so they go into the bitmap
    // first.
    Result rc = m_pBlockBitmap->FlushFreeCacheToBitmap();
    for (uint32_t g = 0; rc == api::kOk && g < m_groupCount; ++g) {
        uint8_t* desc = GetGroupDesc(g);
        const uint64_t firstBit = uint64_t(g) * m_blocksPerGroup;
        // The last group may be short. With 100000 blocks and 32768 per group, group 3 starts at
        // bit 98304 and has 1696 bits, which are 212 bytes.
        const uint32_t nbits = uint32_t(std::min<uint64_t>(m_blocksPerGroup, bitsTotal - firstBit));
        rc = m_pBlockBitmap->GetBitmap(bits, firstBit / 8, (nbits + 7) / 8);
        if (rc != api::kOk) {
            break;
        }
        const uint32_t fb = CountFreeBits(bits, nbits);
        rc = m_pInodeBitmap->GetBitmap(bits, uint64_t(g) * ipg / 8, ipg / 8);
        if (rc != api::kOk) {
            break;
        }
        const uint32_t fi = CountFreeBits(bits, ipg);
        SetBGCounter(desc, kBgFreeBlocks, fb);
        SetBGCounter(desc, kBgFreeInodes, fi);
        // The unused count is kept only on volumes with group checksums. A group whose inode
        // bitmap is flagged as uninitialised keeps the value it has.
        if (HasGroupChecksums() && (GetBGFlags(g) & kBgInodeUninit) == 0) {
            uint32_t unused = 0;
            if (fi == ipg) {
                unused = ipg;
            } else if (fi != 0) {
                // Unused = the free tail after the last used inode.
                int64_t last = -1;
                for (uint32_t i = 0; i < ipg; ++i) {
                    if (((bits[i >> 3] >> (i & 7)) & 1) != 0) {
                        last = i;
                    }
                }
                // With 8192 inodes and index 99 the last one in use, 8192 - 1 - 99 = 8092 at the
                // end are unused. Free inodes before index 99 do not count, as the used part of
                // the table must be read up to the last one.
                unused = uint32_t(int64_t(ipg) - 1 - last);
                if (unused > fi) {
                    unused = 0;
                }
            }
            SetBGCounter(desc, kBgItableUnused, unused);
        }
        freeBlocks += fb;
        freeInodes += fi;
        // Has to follow the counters of this group, which the checksum covers.
        SetBGChecksum(g);
    }
    m_pMM->Free(bits);
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    // The totals are stored only when all groups could be read; a partial sum never gets into the
    // superblock.
    SetFreeInodesCount(freeInodes);
    SetFreeBlocksCount(freeBlocks);
    return api::kOk;
}

// --- Blocks --------------------------------------------------------------------------

uint64_t CExtSuperBlock::BlockGroupOf(uint64_t block) const {
    // Groups are counted from the first data block. With that at 1 and 8192 blocks per group,
    // block 8192 is still in group 0 and 8193 is in group 1. Lower blocks count as group 0.
    const uint64_t first = GetFirstDataBlock();
    return block <= first ? 0 : (block - first) / m_blocksPerGroup;
}

// Offset and count are in bytes of the bitmap, whose bit 0 is the first data block.
Result CExtSuperBlock::GetBitmap(void* buffer, uint64_t offset, uint64_t count) {
    if (m_pBlockBitmap == nullptr) {
        return LogError(api::kErrNotInitialised, __LINE__);
    }
    return m_pBlockBitmap->GetBitmap(buffer, offset, count);
}

Result CExtSuperBlock::GetBitmap(void* buffer, uint64_t offset, uint64_t count, bool inodeBitmap) {
    if (!inodeBitmap) {
        return GetBitmap(buffer, offset, count);
    }
    if (m_pInodeBitmap == nullptr) {
        return LogError(api::kErrNotInitialised, __LINE__);
    }
    return m_pInodeBitmap->GetBitmap(buffer, offset, count);
}

// Hands out one contiguous run, which may be shorter than wanted: the caller must look at count
// and ask again for the rest. On failure first and count stay 0.
Result CExtSuperBlock::AllocDiskSpace(uint64_t wanted, uint64_t* first, uint64_t* count,
                                      uint64_t goal) {
    if (first == nullptr || count == nullptr || wanted == 0) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    *first = 0;
    *count = 0;
    if (m_readOnly) {
        return LogError(api::kErrReadOnly, __LINE__);
    }
    if (m_pBlockBitmap == nullptr || m_groupCount == 0) {
        return LogError(api::kErrNotInitialised, __LINE__);
    }
    const uint64_t blocks = GetBlocksCount();
    const uint64_t base = GetFirstDataBlock();
    // Without a goal the search goes on where the last allocation ended. A goal outside the
    // volume, such as a hint that reached its end, falls back to the first data block.
    if (goal == 0) {
        goal = m_blockHint;
    }
    if (goal < base || goal >= blocks) {
        goal = base;
    }
    // A run never crosses a group border here, so asking for more than a group holds could not
    // succeed.
    const uint64_t want = std::min<uint64_t>(wanted, m_blocksPerGroup);
    uint8_t* bits = static_cast<uint8_t*>(m_pMM->Malloc(m_blockSize, 1));
    if (bits == nullptr) {
        return LogError(api::kErrNoMemory, __LINE__);
    }
    const uint64_t totalBits = blocks - base;
    const uint64_t goalGroup = (goal - base) / m_blocksPerGroup;
    // First fit from the goal, group by group, then from the volume's
    // start; the longest run seen wins when none is long enough.
    uint64_t bestStart = 0;
    uint64_t bestLength = 0;
    Result rc = api::kOk;
    for (uint64_t step = 0; step <= m_groupCount && bestLength < want; ++step) {
        const uint64_t g = (goalGroup + step) % m_groupCount;
        if (step == m_groupCount && goal == base + goalGroup * m_blocksPerGroup) {
            break;  // the goal's group was searched whole already
        }
        // Full groups are passed over by their counter, which saves reading the bitmap. The loop
        // has one step more than there are groups, and that last one returns to the goal's group.
        if (GetBGCounter(GetGroupDesc(g), kBgFreeBlocks) == 0) {
            continue;
        }
        const uint64_t firstBit = g * m_blocksPerGroup;
        const uint32_t nbits = uint32_t(std::min<uint64_t>(m_blocksPerGroup, totalBits - firstBit));
        rc = m_pBlockBitmap->GetBitmap(bits, firstBit / 8, (nbits + 7) / 8);
        if (rc != api::kOk) {
            break;
        }
        // The goal's own group is searched from the goal on; the wrap-around
        // visit (step == group count) covers the part before it.
        uint32_t from = 0;
        // Marks where a run may begin, not where it may end: the inner loop goes on to the end of
        // the group. With the goal at bit 100 and 8 blocks wanted, the last visit looks at starts
        // below bit 108, so a run that leads up to the goal and past it is found whole.
        uint32_t to = nbits;
        if (step == 0) {
            from = uint32_t(goal - base - firstBit);
        } else if (step == m_groupCount) {
            to = std::min<uint32_t>(nbits, uint32_t(goal - base - firstBit + want));
        }
        uint32_t i = from;
        while (i < to && bestLength < want) {
            if (((bits[i >> 3] >> (i & 7)) & 1) != 0) {
                ++i;
                continue;
            }
            const uint32_t runStart = i;
            while (i < nbits && i - runStart < want && ((bits[i >> 3] >> (i & 7)) & 1) == 0) {
                ++i;
            }
            // Only a longer run replaces the best one, so the first of equal length is kept. If 10
            // are wanted and the runs found are 4, 6 and 6 long, the first run of 6 is handed out.
            if (i - runStart > bestLength) {
                bestLength = i - runStart;
                bestStart = base + firstBit + runStart;
            }
        }
    }
    m_pMM->Free(bits);
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    // A full volume is an ordinary answer and is not logged as an error.
    if (bestLength == 0) {
        return api::kErrFormatLimit;
    }
    // A bitmap that calls tables free is damaged: nothing is put there.
    if (OverlapsGroupMetadata(bestStart, bestLength)) {
        Trace(2, 0, "Block bitmap marks metadata at 0x%llx free",
              static_cast<unsigned long long>(bestStart));
        return LogError(api::kErrInconsistent, __LINE__);
    }
    rc = m_pBlockBitmap->MarkAsUsed(bestStart, bestLength);
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    // The next request without a goal starts right behind this run, which tends to keep data that
    // is written in sequence together.
    m_blockHint = bestStart + bestLength;
    *first = bestStart;
    *count = bestLength;
    return api::kOk;
}

// Tells whether a run touches a bitmap, an inode table, or a superblock copy with its descriptors
// and the blocks reserved for their growth. The count must be at least 1.
bool CExtSuperBlock::OverlapsGroupMetadata(uint64_t first, uint64_t count) const {
    const auto overlaps = [&](uint64_t start, uint64_t length) {
        // Both ranges exclude their end: 100 to 103 and a range starting at 104 do not overlap.
        return start < first + count && first < start + length;
    };
    const uint64_t base = GetFirstDataBlock();
    const uint64_t lastGroup = BlockGroupOf(first + count - 1);
    // Tables of a flex group may lie in any group of it.
    const uint32_t flexShift =
        HasIncompat(kIncompatFlexBg) ? std::min<uint32_t>(m_pSuper[0x174], 16) : 0;
    // The range of groups is widened to whole flex groups. With a shift of 4, a run in group 21 is
    // checked against groups 16 to 31, or up to the last group if the volume ends earlier. With a
    // shift of 0 just the run's own groups are looked at.
    const uint64_t from = (BlockGroupOf(first) >> flexShift) << flexShift;
    const uint64_t to =
        std::min<uint64_t>(((lastGroup >> flexShift) + 1) << flexShift, m_groupCount);
    for (uint64_t g = from; g < to; ++g) {
        if (overlaps(GetBitmapBlkId(g, false), 1) || overlaps(GetBitmapBlkId(g, true), 1) ||
            overlaps(GetInodeTblBlkId(g), m_itableBlocks)) {
            return true;
        }
        // The reserved descriptor blocks count as metadata even while they are unused, since the
        // table grows into them.
        if (BlockGroupHasSuper(g) &&
            overlaps(base + g * m_blocksPerGroup,
                     1 + uint64_t(m_descBlocks) + Sb16(EXT_SB(s_reserved_gdt_blocks)))) {
            return true;
        }
    }
    return false;
}

Result CExtSuperBlock::ReleaseDiskSpace(uint64_t first, uint64_t count, bool dropCached) {
    // Releasing nothing succeeds, whatever the first block is.
    if (count == 0) {
        return api::kOk;
    }
    if (m_pBlockBitmap == nullptr) {
        return LogError(api::kErrNotInitialised, __LINE__);
    }
    // Metadata of the volume itself and blocks past its end are never
    // released: a damaged map must not free them for new data.
    const uint64_t blocks = GetBlocksCount();
    // The length is compared with what is left after the first block rather than added to it, so a
    // huge count cannot wrap around and pass.
    if (first < GetFirstDataBlock() + 1 + m_descBlocks || first >= blocks ||
        count > blocks - first) {
        Trace(2, 0, "Release of blocks 0x%llx+0x%llx refused",
              static_cast<unsigned long long>(first), static_cast<unsigned long long>(count));
        return LogError(api::kErrInconsistent, __LINE__);
    }
    if (OverlapsGroupMetadata(first, count)) {
        Trace(2, 0, "Release of metadata blocks 0x%llx+0x%llx refused",
              static_cast<unsigned long long>(first), static_cast<unsigned long long>(count));
        return LogError(api::kErrInconsistent, __LINE__);
    }
    // Cached copies go before the blocks become free. A dirty one left behind could later be
    // written over the data of the next owner. If one cannot be dropped, nothing is marked free.
    if (dropCached) {
        for (uint64_t b = first; b < first + count; ++b) {
            const Result rc = DeleteBlockFromCache(b);
            if (rc != api::kOk) {
                return LogError(rc, __LINE__);
            }
        }
    }
    return m_pBlockBitmap->MarkAsFree(first, count);
}

// --- Inodes --------------------------------------------------------------------------

Result CExtSuperBlock::GetInodeTableBlkNum(uint64_t number, uint64_t* block,
                                           uint32_t* offset) const {
    // Inode numbers start at 1. With 8192 inodes per group, 256-byte records and 4096-byte blocks,
    // inode 8213 is index 20 of group 1. That is byte 5120 of the table, so its second block at
    // offset 1024.
    const uint32_t ipg = GetInodesPerGroup();
    if (number == 0 || number > GetInodesCount() || ipg == 0) {
        return api::kErrInvalid;
    }
    const uint64_t group = (number - 1) / ipg;
    const uint64_t index = (number - 1) % ipg;
    const uint64_t table = GetInodeTblBlkId(group);
    if (table == 0) {
        return api::kErrInconsistent;
    }
    const uint64_t byte = index * m_inodeSize;
    *block = table + byte / m_blockSize;
    *offset = uint32_t(byte % m_blockSize);
    return api::kOk;
}

// The buffer must hold m_inodeSize bytes, which is the record size of this volume and not a fixed
// 128.
Result CExtSuperBlock::ReadInodeRecord(uint64_t number, uint8_t* record) const {
    uint64_t block = 0;
    uint32_t offset = 0;
    Result rc = GetInodeTableBlkNum(number, &block, &offset);
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    CUnixSmartBlockPtr ptr;
    rc = ptr.Init(const_cast<CExtSuperBlock*>(this), block);
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    // A record never crosses a block border, because its size is a power of two no larger than a
    // block, so one block is enough.
    std::memcpy(record, ptr.Data() + offset, m_inodeSize);
    return api::kOk;
}

// Changes the cached block and marks it dirty; the disk gets it with the next flush of the block
// cache.
Result CExtSuperBlock::WriteInodeRecord(uint64_t number, const uint8_t* record) {
    uint64_t block = 0;
    uint32_t offset = 0;
    Result rc = GetInodeTableBlkNum(number, &block, &offset);
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    CUnixSmartBlockPtr ptr;
    rc = ptr.Init(this, block);
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    std::memcpy(ptr.Data() + offset, record, m_inodeSize);
    ptr.SetDirty(true);
    return api::kOk;
}

Result CExtSuperBlock::GetInode(uint64_t number, CUnixInode** inode, bool create) {
    if (inode == nullptr) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    *inode = nullptr;
    // Number 0 means no inode in ext, and a number past the count would point behind the last
    // inode table.
    if (number == 0 || number > GetInodesCount()) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    // One object per inode number: a second caller shares the cached one and gets a reference of
    // its own, so both see the same changes.
    if (CUnixInode* cached = FindCachedInode(number)) {
        if (create) {
            Trace(2, 0, "fCreate flag ignored because inode already existing in cache");
        }
        cached->AddRef();
        *inode = cached;
        return api::kOk;
    }
    CExtFsInode* made = new (m_pMM) CExtFsInode(this, number);
    if (made == nullptr) {
        return LogError(api::kErrNoMemory, __LINE__);
    }
    const Result rc = made->Init(this, number, create);
    // The object never entered the cache, so it is destroyed here. Clearing its dirty mark first
    // keeps a half-read inode from being written back.
    if (rc != api::kOk) {
        made->SetDirty(false);
        made->Destroy();
        return LogError(rc, __LINE__);
    }
    // Only an inode that was set up completely becomes visible to other callers.
    InsertCachedInode(made);
    *inode = made;
    return api::kOk;
}

// Finds a free inode number and marks it used in the bitmap. The inode record itself is not
// touched; the caller sets it up through GetInode.
Result CExtSuperBlock::GetFirstFreeInode(uint64_t* number) {
    if (number == nullptr) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    *number = 0;
    if (m_readOnly) {
        return LogError(api::kErrReadOnly, __LINE__);
    }
    if (m_pInodeBitmap == nullptr) {
        return LogError(api::kErrNotInitialised, __LINE__);
    }
    const uint64_t count = GetInodesCount();
    const uint32_t ipg = GetInodesPerGroup();
    uint64_t firstIno = Sb32(EXT_SB(s_first_ino));
    // A smaller value in the superblock is raised, so the reserved inodes are not handed out even
    // if that field is damaged.
    if (firstIno < kFirstNonReservedInode) {
        firstIno = kFirstNonReservedInode;
    }
    uint64_t found = 0;
    const uint64_t hint = m_inodeHint;
    // Tries the number right after the last one handed out, which avoids reading a bitmap. IsFree
    // gets the zero-based bit here, while MarkAsUsed below gets the inode number.
    if (hint >= firstIno && hint < count - 1 && m_pInodeBitmap->IsFree(hint, 1)) {
        found = hint + 1;  // index hint = the inode after the hint
    }
    uint8_t* bits = nullptr;
    Result rc = api::kOk;
    if (found == 0) {
        bits = static_cast<uint8_t*>(m_pMM->Malloc(m_blockSize, 1));
        if (bits == nullptr) {
            return LogError(api::kErrNoMemory, __LINE__);
        }
        // Starts at the group of the first inode that may be used; for inode 11 that is group 0.
        // Groups without a free inode by their counter are skipped.
        for (uint32_t g = uint32_t((firstIno - 1) / ipg); g < m_groupCount && found == 0; ++g) {
            if (GetBGCounter(GetGroupDesc(g), kBgFreeInodes) == 0) {
                continue;
            }
            rc = m_pInodeBitmap->GetBitmap(bits, uint64_t(g) * ipg / 8, ipg / 8);
            if (rc != api::kOk) {
                break;
            }
            for (uint32_t i = 0; i < ipg; ++i) {
                const uint64_t n = uint64_t(g) * ipg + i + 1;
                // In the first group searched, the bits of reserved inodes are passed over even if
                // the bitmap shows them free.
                if (n >= firstIno && ((bits[i >> 3] >> (i & 7)) & 1) == 0) {
                    found = n;
                    break;
                }
            }
        }
        m_pMM->Free(bits);
    }
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    // No free inode is an expected result and is returned without an error entry.
    if (found == 0) {
        return api::kErrFormatLimit;
    }
    if (found < kFirstNonReservedInode) {
        return LogError(api::kErrInconsistent, __LINE__);
    }
    rc = m_pInodeBitmap->MarkAsUsed(found, 1);
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    // Remembered only after the bit was set, so a failed call does not move the hint.
    m_inodeHint = found;
    *number = found;
    return api::kOk;
}

// Gives back only the bit in the bitmap, for a number that was handed out by GetFirstFreeInode.
// UnlinkInode does the full removal of an inode with content. Reserved numbers are refused.
Result CExtSuperBlock::ReleaseInodeNumber(uint64_t number) {
    if (number < kFirstNonReservedInode || number > GetInodesCount() || m_pInodeBitmap == nullptr) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    return m_pInodeBitmap->MarkAsFree(number, 1);
}

// Removes an inode for good: its data, its attribute block, its bit in the bitmap and, for a
// directory, its share in the group's directory count. An inode marked for deletion on close that
// others still hold is left as it is, and the call succeeds.
Result CExtSuperBlock::UnlinkInode(CUnixInode* unixInode) {
    if (unixInode == nullptr) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    if (m_readOnly) {
        return LogError(api::kErrReadOnly, __LINE__);
    }
    auto* inode = static_cast<CExtFsInode*>(unixInode);
    if (inode->DeleteOnClose() && inode->RefCount() > 1) {
        return api::kOk;  // still open: the last release removes it
    }
    // The removal happens now, so the mark is taken off; otherwise the last release would start it
    // a second time.
    inode->SetDeleteOnClose(false);
    // Asked before the inode is emptied, because the directory counter at the end depends on it.
    const bool directory = inode->IsDirectory();
    Result rc = inode->SetSize(0, false);
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    const uint64_t acl = inode->GetFileAcl();
    if (acl != 0) {
        // A block number outside the volume is not read or released; the field is just cleared
        // below.
        if (acl < GetBlocksCount()) {
            CUnixSmartBlockPtr ea;
            rc = ea.Init(this, acl);
            if (rc != api::kOk) {
                return LogError(rc, __LINE__);
            }
            // In the header of an attribute block, offset 4 holds the number of inodes that share
            // it and offset 8 its length in blocks.
            const uint32_t refs = Le32(ea.Data(), 4);
            const uint32_t eaBlocks = Le32(ea.Data(), 8);
            // With other users left, only the count goes down and the block stays. The last user
            // gives the block back.
            if (refs >= 2) {
                PutLe32(ea.Data(), 4, refs - 1);
                ea.SetDirty(true);
                // A shared block's checksum covers the count: the attribute
                // code keeps it.
            } else {
                // The hold on the cached block has to end first, since the release drops that
                // block from the cache.
                ea.Close();
                rc = ReleaseDiskSpace(acl, 1, true);
                if (rc != api::kOk) {
                    return LogError(rc, __LINE__);
                }
            }
            const uint64_t own = inode->GetAllocatedBlocks(false);
            // A header that gives 0 blocks is taken as 1, as the attribute occupied at least that.
            // The subtraction stops at 0 if the inode's own count is too small.
            const uint64_t drop = eaBlocks == 0 ? 1 : eaBlocks;
            inode->SetAllocatedBlocks(own > drop ? own - drop : 0);
        }
        inode->SetFileAcl(0);
    }
    // A deleted inode carries its deletion time, as the checker expects.
    inode->SetLinksCount(0);
    // A time of 0 would read as not deleted, so without a clock 1 is stored.
    inode->SetDtime(std::max<uint32_t>(NowUnix(), 1));
    inode->SetDirty(true);
    const uint64_t number = inode->Id();
    rc = m_pInodeBitmap->MarkAsFree(number, 1);
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    if (directory) {
        const uint32_t ipg = GetInodesPerGroup();
        uint8_t* desc = GetGroupDesc((number - 1) / ipg);
        const uint32_t dirs = GetBGCounter(desc, kBgUsedDirs);
        // The value 0xFFFFFFFF means the counter could not be read, and 0 cannot go lower; in both
        // cases the counter is left alone.
        if (dirs != 0 && dirs != 0xFFFFFFFF) {
            SetBGCounter(desc, kBgUsedDirs, dirs - 1);
            SetBGChecksum((number - 1) / ipg);
        }
    }
    // Writes the emptied record at the end, with the link count, deletion time and attribute field
    // all set.
    return inode->Flush();
}

}  // namespace VOZD::ExtFS2
