/*
 * Mounts an APFS container and writes its changes back as new checkpoints. Mount reads block 0,
 * finds a checkpoint in the descriptor ring, then loads its ephemeral objects, the container
 * object map, the volumes, the space manager, the keys and finally the volume trees. While
 * mounted, m_pCurrent is the working copy of the superblock, and allocations and new ids mark the
 * state as changed. Flush turns changes into one transaction: Commit writes everything to unused
 * blocks and writes the superblock that refers to them last, so a cut before that point leaves the
 * previous checkpoint in force.
 */
#include "vozd/src/apfs/apfs_super.h"

#include <cstring>

#include "core/api/rwblock.h"
#include "vozd/src/apfs/apfs_crypto.h"
#include "vozd/src/apfs/apfs_tree.h"
#include "vozd/src/apfs/apfs_volume.h"
#include "vozd/src/fs_helpers.h"
#include "vozd/src/unixfs/unix_fs.h"

namespace VOZD::apfs {

namespace {

// A checkpoint map block has a 40-byte head followed by 40-byte entries, so a 4096-byte block
// holds (4096 - 40) / 40 = 101 of them. LoadSBMap reads this layout and Commit writes it.
constexpr uint32_t kCpmLast = 1;
constexpr size_t kCpmFlags = 32;
constexpr size_t kCpmCount = 36;
constexpr size_t kCpmEntries = 40;
constexpr size_t kCpmEntrySize = 40;

// Gives the exponent of a power of two, for example 12 for 4096. A size that is no power of two up
// to 2^25 gives 9; Mount has refused such sizes before it calls this.
uint8_t BlockShift(uint32_t size) {
    for (uint8_t s = 0; s <= 25; ++s) {
        if ((uint32_t{1} << s) == size) {
            return s;
        }
    }
    return 9;
}

}  // namespace

CApfsSuperBlock::CApfsSuperBlock(api::IBaseMemoryManager* mm, api::IBaseLog* log)
    : CUnixSuperBlock(mm, log) {}

// Flush comes first because it still needs the inodes, volumes, trees and bitmap that are torn
// down below. It runs only after a complete Init, so a mount that failed half way writes nothing.
// A destructor can't return the error, so it is logged.
CApfsSuperBlock::~CApfsSuperBlock() {
    if (m_initialised && m_writable) {
        const Result rc = Flush();
        if (rc != api::kOk) {
            LogError(rc, __LINE__);
        }
    }
    DestroyCachedInodes();
    for (CApfsVolumeSb* v : m_volumes) {
        // An entry is null when LoadVolumes ran out of memory part way. The volumes were built by
        // placement new in memory from Malloc, which is why they are destroyed and freed in two
        // steps.
        if (v != nullptr) {
            v->Destroy();
            m_pMM->Free(v);
        }
    }
    m_volumes.clear();
    if (m_pOmap != nullptr) {
        m_pOmap->Destroy();
        m_pOmap = nullptr;
    }
    delete m_pBitmap;
    m_pBitmap = nullptr;
    // The mappings own the buffers of the ephemeral objects; the pointer given to the bitmap's
    // Init in Mount was borrowed from here.
    for (Mapping& m : m_map) {
        m_pMM->Free(m.data);
    }
    m_pMM->Free(m_pOmapObject);
    m_pMM->Free(m_pCurrent);
    m_pMM->Free(m_pMain);
}

// Decides whether a block is a usable container superblock. The block size comes from the caller,
// not from the block, and it is checked before CheckFSum uses it as the length to sum, so sb must
// hold that many bytes. The checksum comes last because it is the costly test.
bool CApfsSuperBlock::CheckSuperblockHeader(const uint8_t* sb, uint32_t blockSize, uint64_t block,
                                            bool verbose, api::IBaseLog* log) {
    // Gives each failed test one way out: the result is false, and a message is written only in
    // verbose mode. The walk in FindCheckpoint turns messages off, since a stale or half-written
    // slot is an ordinary end of the chain there.
    auto fail = [&](const char* text, uint64_t a = 0, uint64_t b = 0) {
        if (verbose && log != nullptr) {
            log->Trace(2, 0, text, static_cast<unsigned long long>(a),
                       static_cast<unsigned long long>(b));
        }
        return false;
    };
    if (Le32(sb + kNxMagic) != kNxMagicValue) {
        return fail(block == 0 ? "Invalid apfs main superblock magic"
                               : "Invalid apfs checkpoint superblock magic");
    }
    if (ObjectType(sb) != kTypeNxSuperblock) {
        return fail("block type of superblock is %x, should be %x", ObjectType(sb), 1);
    }
    if (blockSize == 0 || (blockSize & (blockSize - 1)) != 0 || blockSize < 4096 ||
        blockSize > 65536) {
        return fail("block size should be power of 2 an not zero");
    }
    if (Le64(sb + kNxBlockCount) == 0) {
        return fail("Invalid total blocks 0");
    }
    // LoadVolumes scans the superblock's list of volume ids up to this number, so the limit of 100
    // also bounds that scan to 800 bytes.
    const uint32_t maxVolumes = Le32(sb + kNxMaxVolumes);
    if (maxVolumes < 1 || maxVolumes > 100) {
        return fail("Max number of subvolumes must be between 1 to %d", 100);
    }
    if (!CheckFSum(sb, blockSize)) {
        return fail("Wrong superblock crc, BlockNum=0x%llx", block);
    }
    return true;
}

// Mount traces block 0 before it has checked it, so the values shown may come from a damaged
// header. That helps to see why a mount was refused.
void CApfsSuperBlock::TraceSuperblockHeader(const uint8_t* sb) const {
    if (m_pLog == nullptr) {
        return;
    }
    m_pLog->Trace(8, 4, "Magic [NXSB]      : %c%c%c%c", sb[32], sb[33], sb[34], sb[35]);
    m_pLog->Trace(8, 4, "Checkpoint id     : 0x%llx",
                  static_cast<unsigned long long>(ObjectXid(sb)));
    m_pLog->Trace(8, 4, "Total blocks      : 0x%llx, %s",
                  static_cast<unsigned long long>(Le64(sb + kNxBlockCount)),
                  m_pDevice != nullptr && m_pDevice->IsReadOnly() ? "ro" : "rw");
    m_pLog->Trace(8, 4, "BlockSize         : 0x%x", Le32(sb + kNxBlockSize));
    m_pLog->Trace(8, 4, "Base block        : 0x%llx",
                  static_cast<unsigned long long>(Le64(sb + kNxDescBase)));
    m_pLog->Trace(
        8, 4, "CSB map block     : 0x%llx",
        static_cast<unsigned long long>(Le64(sb + kNxDescBase) + Le32(sb + kNxDescIndex)));
    m_pLog->Trace(8, 4, "Volume root block : 0x%llx",
                  static_cast<unsigned long long>(Le64(sb + kNxOmap)));
    m_pLog->Trace(8, 4, "=====================================");
}

// Stores the collaborators before Mount uses them. m_initialised is set only after Mount succeeds,
// and both Flush and the destructor look at it before they write a checkpoint.
Result CApfsSuperBlock::Init(CUnixFileSystem* fs, api::IDeviceRWBlock* device,
                             api::IBaseStringManager* sm, api::ITime* time, uint64_t mountFlags,
                             const PreInitParams& params, uint64_t* outFlags) {
    m_initialised = false;
    m_pFs = fs;
    m_pDevice = device;
    m_pStrMan = sm;
    m_pTime = time;
    m_mountFlags = mountFlags;
    m_pCipherFactory = CipherFactoryOf(params);
    if (m_pDevice == nullptr) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    const Result rc = Mount(params, outFlags);
    if (rc != api::kOk) {
        return rc;
    }
    m_initialised = true;
    return api::kOk;
}

// The steps depend on each other: the checkpoint gives the map and the volumes, the map gives the
// space manager, and the keys must precede the trees. An error leaves the members partly filled,
// and the destructor releases them.
Result CApfsSuperBlock::Mount(const PreInitParams& params, uint64_t* outFlags) {
    // The block size isn't known yet, so the first read takes 4096 bytes, the smallest size
    // accepted below. The whole block is read again once the size is known.
    uint8_t head[4096];
    Result rc = ReadProbeBytes(m_pDevice, 0, head, sizeof head);
    // A device that isn't recognised is an answer, not a failure, so this exit and the magic test
    // below return without LogError.
    if (rc == api::kErrNotRecognised) {
        return rc;
    }
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    const uint32_t blockSize = Le32(head + kNxBlockSize);
    if (Le32(head + kNxMagic) != kNxMagicValue) {
        if (m_pLog != nullptr) {
            m_pLog->Trace(2, 0, "Invalid apfs main superblock magic");
        }
        return api::kErrNotRecognised;
    }
    // The size is taken from raw bytes that no checksum has covered yet, so it must be in range
    // before it decides how much memory is allocated.
    if (blockSize < 4096 || blockSize > 65536 || (blockSize & (blockSize - 1)) != 0) {
        if (m_pLog != nullptr) {
            m_pLog->Trace(2, 0, "block size should be power of 2 an not zero");
        }
        return LogError(api::kErrInconsistent, __LINE__);
    }
    m_blockSize = blockSize;
    m_blockShift = BlockShift(blockSize);
    m_pMain = static_cast<uint8_t*>(m_pMM->Malloc(blockSize, 1));
    m_pCurrent = static_cast<uint8_t*>(m_pMM->Malloc(blockSize, 1));
    if (m_pMain == nullptr || m_pCurrent == nullptr) {
        return LogError(api::kErrNoMemory, __LINE__);
    }
    rc = ReadBlocks(0, m_pMain, 1);
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    if (m_pLog != nullptr) {
        m_pLog->Trace(8, 4, "Parameters of APFS->le:");
        m_pLog->Trace(8, 4, "=== Main superblock header ======");
    }
    TraceSuperblockHeader(m_pMain);
    if (!CheckSuperblockHeader(m_pMain, blockSize, 0, true, m_pLog)) {
        return LogError(api::kErrInconsistent, __LINE__);
    }
    // Block 0 sets the limit for the block numbers checked later. FindCheckpoint refuses a
    // checkpoint that states another count.
    m_blockCount = Le64(m_pMain + kNxBlockCount);
    // The value is how many transactions to go back; 0 mounts the newest checkpoint.
    rc = FindCheckpoint(params.value);
    if (rc != api::kOk) {
        return rc;
    }
    m_mountedXid = ObjectXid(m_pCurrent);
    m_readOnly = m_readOnly || m_pDevice->IsReadOnly();
    m_writable = !m_readOnly;
    // A difference means that block 0 lags behind the newest checkpoint, and the next Flush
    // rewrites it. A mount of an older checkpoint has already set m_readOnly, so m_writable is
    // false and block 0 isn't replaced by the old state.
    m_blockZeroStale = m_writable && std::memcmp(m_pMain, m_pCurrent, m_blockSize) != 0;
    m_writeXid = Le64(m_pCurrent + kNxNextXid);
    // The id of the next transaction must be above the mounted one, or the new checkpoint couldn't
    // be told from the present one. With 0x50 mounted and 0x50 stored as next, 0x51 is used.
    if (m_writeXid <= m_mountedXid) {
        m_writeXid = m_mountedXid + 1;
    }
    rc = LoadSBMap();
    if (rc != api::kOk) {
        return rc;
    }
    rc = LoadVolumes();
    if (rc != api::kOk) {
        return rc;
    }
    // Worked out again because LoadVolumes makes the whole container read-only when volume 0 is.
    m_writable = !m_readOnly;
    // The space manager.
    uint64_t smBlock = 0;
    const uint8_t* smObject = nullptr;
    // The space manager is an ephemeral object, so its current copy is among the buffers LoadSBMap
    // filled. Only the low 16 bits of the type word name the kind; the high ones are storage
    // flags.
    for (const Mapping& m : m_map) {
        if (m.oid == Le64(m_pCurrent + kNxSpaceman) && (m.type & 0xFFFF) == kTypeSpaceman) {
            smBlock = m.block;
            smObject = m.data;
        }
    }
    if (smObject == nullptr) {
        if (m_pLog != nullptr) {
            m_pLog->Trace(2, 0, "Bitmap descriptor not found");
        }
        return LogError(api::kErrInconsistent, __LINE__);
    }
    m_pBitmap = new (m_pMM) CApfsBitmap(m_pMM);
    if (m_pBitmap == nullptr) {
        return LogError(api::kErrNoMemory, __LINE__);
    }
    rc = m_pBitmap->Init(this, smBlock, smObject);
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    // The snapshot and encryption flags describe volume 0, even when more volumes are mounted.
    if (outFlags != nullptr && m_volumesInUse != 0) {
        CApfsVolumeSb* v0 = m_volumes[0];
        if (Le64(v0->SuperBlock() + kApsbSnapshots) != 0) {
            *outFlags |= kApfsHasSnapshots;
        }
        if (v0->IsEncrypted()) {
            *outFlags |= kApfsEncrypted;
        }
    }
    // Both the place and the length of the key bag must be set. Without one no key can be found,
    // so an encrypted volume is reported through kApfsNoPassword and the mount goes on.
    if (Le64(m_pCurrent + kNxKeybagBlock) != 0 && Le64(m_pCurrent + kNxKeybagCount) != 0) {
        rc = LoadEncryptionKeys(params, outFlags);
        if (rc != api::kOk) {
            return rc == api::kErrInvalid ? rc : LogError(rc, __LINE__);
        }
    } else {
        for (uint32_t i = 0; i < m_volumesInUse; ++i) {
            if (m_volumes[i]->IsEncrypted() && outFlags != nullptr) {
                *outFlags |= kApfsNoPassword;
            }
        }
    }
    // The trees come after the keys, because GetNodeBlock reads the file-system nodes of an
    // encrypted volume through that volume.
    for (uint32_t i = 0; i < m_volumesInUse; ++i) {
        rc = m_volumes[i]->InitTrees();
        if (rc != api::kOk) {
            return LogError(rc, __LINE__);
        }
    }
    return api::kOk;
}

// Finds the superblock to mount and leaves it in m_pCurrent, with its block number in
// m_currentBlock. It first walks forward from the checkpoint block 0 names to the newest one. With
// a history value it then searches the whole ring for the older transaction.
Result CApfsSuperBlock::FindCheckpoint(uint64_t history) {
    const uint8_t* sb0 = m_pMain;
    const uint64_t base = Le64(sb0 + kNxDescBase);
    const uint32_t blocks = Le32(sb0 + kNxDescBlocks);
    if ((blocks & 0x80000000u) != 0) {
        // A descriptor area that is itself a tree is not supported.
        return LogError(api::kErrNotSupported, __LINE__);
    }
    // The base is compared with the block count before the subtraction, which would wrap for a
    // larger base. A non-zero ring size is also needed for the modulo operations below.
    if (blocks == 0 || base >= m_blockCount || blocks > m_blockCount - base ||
        Le32(sb0 + kNxDescIndex) >= blocks || Le32(sb0 + kNxDescLen) == 0 ||
        Le32(sb0 + kNxDescLen) > blocks) {
        return LogError(api::kErrInconsistent, __LINE__);
    }
    const uint64_t end = base + blocks;
    uint8_t* scratch = static_cast<uint8_t*>(m_pMM->Malloc(m_blockSize, 0));
    if (scratch == nullptr) {
        return LogError(api::kErrNoMemory, __LINE__);
    }
    // The superblock is the last block of its checkpoint. With base 1, 8 ring blocks, index 6 and
    // length 3, the slot is (6 + 3 - 1) % 8 = 0, which is block 1. The 64-bit sum can't overflow.
    uint64_t h = base + (uint64_t{Le32(sb0 + kNxDescIndex)} + Le32(sb0 + kNxDescLen) - 1) % blocks;
    bool taken = false;
    Result rc = api::kOk;
    // The newest checkpoint: follow the chain of transaction ids through the
    // ring; each step moves forward, so the walk ends within one lap.
    for (uint32_t steps = 0; steps <= blocks; ++steps) {
        // Slots wrap at the end of the ring: with base 1 and 8 blocks, a step to block 9 becomes
        // block 1.
        if (h >= end) {
            h = base + (h - end) % blocks;
        }
        rc = ReadBlocks(h, scratch, 1);
        if (rc != api::kOk) {
            break;
        }
        const uint16_t type = ObjectType(scratch);
        if (type == kTypeNxSuperblock) {
            // A bad superblock ends the walk without an error, so a checkpoint cut off while being
            // written leaves the one before it as the newest.
            if (!CheckSuperblockHeader(scratch, m_blockSize, h, false, m_pLog)) {
                break;
            }
            // The first superblock is taken as it is; a later one must carry the transaction id
            // its predecessor announced. Older checkpoints left in the ring have other ids and end
            // the walk here.
            if (taken && ObjectXid(scratch) != Le64(m_pCurrent + kNxNextXid)) {
                break;
            }
            // The next slot is used as an offset into the ring, here and again in Commit, so it
            // must lie inside. A superblock that describes a different ring doesn't belong to this
            // chain.
            if (Le32(scratch + kNxDescNext) >= blocks || Le64(scratch + kNxDescBase) != base ||
                Le32(scratch + kNxDescBlocks) != blocks) {
                break;
            }
            std::memcpy(m_pCurrent, scratch, m_blockSize);
            m_currentBlock = h;
            taken = true;
            // The next checkpoint starts with at least one map block, so its superblock is at the
            // earliest one slot further. With next = 4 the walk reads slot 5; if that is a second
            // map block, the branch below moves on to slot 6.
            h = base + Le32(scratch + kNxDescNext) + 1;
        } else if (type == kTypeCheckpointMap) {
            ++h;
        } else if (type == 0) {
            // A block of type 0 holds no checkpoint object, so the chain ends here.
            break;
        } else {
            rc = api::kErrInconsistent;
            break;
        }
    }
    // An error after a superblock was taken is dropped: the last good checkpoint is mounted
    // although a block behind it could not be read or has an unexpected type.
    if (rc != api::kOk && !taken) {
        m_pMM->Free(scratch);
        return LogError(rc, __LINE__);
    }
    if (!taken) {
        m_pMM->Free(scratch);
        return LogError(api::kErrInconsistent, __LINE__);
    }
    if (m_pLog != nullptr) {
        m_pLog->Trace(8, 4, "=== Last checkpoint superblock header ======");
    }
    TraceSuperblockHeader(m_pCurrent);
    if (history != 0) {
        if (m_pLog != nullptr) {
            m_pLog->Trace(4, 2, "Searching container superblock 0x%llx checkpoints ago",
                          static_cast<unsigned long long>(history));
        }
        const uint64_t xid = ObjectXid(m_pCurrent);
        // Keeps the subtraction below from reaching 0 or wrapping. With the newest id 0x50, a
        // history of 3 gives 0x4D, while 0x50 or more is refused.
        if (xid <= history) {
            if (m_pLog != nullptr) {
                m_pLog->Trace(
                    2, 0, "Unable to mount the volume with history=%llx -> last checkpoint is %llx",
                    static_cast<unsigned long long>(history), static_cast<unsigned long long>(xid));
            }
            m_pMM->Free(scratch);
            return LogError(api::kErrInconsistent, __LINE__);
        }
        const uint64_t target = xid - history;
        bool found = false;
        // An older checkpoint may sit in any slot and has no link pointing back to it, so the ring
        // is read block by block.
        for (uint64_t b = base; b < end; ++b) {
            rc = ReadBlocks(b, scratch, 1);
            if (rc != api::kOk) {
                m_pMM->Free(scratch);
                return LogError(rc, __LINE__);
            }
            // The id is compared before the full check, so checksums are computed, and messages
            // written, only for a superblock of the wanted transaction.
            if (Le32(scratch + kNxMagic) == kNxMagicValue && ObjectXid(scratch) == target &&
                CheckSuperblockHeader(scratch, m_blockSize, b, true, m_pLog)) {
                std::memcpy(m_pCurrent, scratch, m_blockSize);
                m_currentBlock = b;
                found = true;
                break;
            }
        }
        if (!found) {
            if (m_pLog != nullptr) {
                m_pLog->Trace(2, 0,
                              "Unable to mount the volume with history=%llx -> Can't find required "
                              "checkpoint",
                              static_cast<unsigned long long>(history));
            }
            m_pMM->Free(scratch);
            return LogError(api::kErrInconsistent, __LINE__);
        }
        if (m_pLog != nullptr) {
            m_pLog->Trace(8, 4, "=== Found checkpoint superblock header ======");
        }
        TraceSuperblockHeader(m_pCurrent);
        // Keeps Commit from building on a superblock that is not the newest; Mount derives
        // m_writable from this flag.
        m_readOnly = true;
    }
    m_pMM->Free(scratch);
    // The buffers and range checks already use the values of block 0, so the chosen checkpoint has
    // to agree with them.
    if (Le64(m_pCurrent + kNxBlockCount) != m_blockCount ||
        Le32(m_pCurrent + kNxBlockSize) != m_blockSize) {
        return LogError(api::kErrInconsistent, __LINE__);
    }
    return api::kOk;
}

// Fills m_map with the ephemeral objects of the mounted checkpoint, each with its description and
// a buffer holding its content. These buffers are what WriteEphemerals later stamps and writes
// again.
Result CApfsSuperBlock::LoadSBMap() {
    const uint8_t* sb = m_pCurrent;
    const uint64_t base = Le64(sb + kNxDescBase);
    const uint32_t blocks = Le32(sb + kNxDescBlocks);
    const uint32_t length = Le32(sb + kNxDescLen);
    if (length == 0 || length > blocks) {
        return LogError(api::kErrInconsistent, __LINE__);
    }
    // The map blocks lie just before the superblock and may wrap. With base 1, 8 ring blocks, the
    // superblock in block 2 and length 4, the offset is (2 - 1 + 8 - 3) % 8 = 6, so the maps are
    // blocks 7, 8 and 1. Adding the ring size first keeps the unsigned difference from wrapping.
    const uint64_t first = base + (m_currentBlock - base + blocks - (length - 1)) % blocks;
    uint8_t* buffer = static_cast<uint8_t*>(m_pMM->Malloc(m_blockSize, 0));
    if (buffer == nullptr) {
        return LogError(api::kErrNoMemory, __LINE__);
    }
    Result rc = api::kOk;
    const uint32_t perBlock = (m_blockSize - kCpmEntries) / kCpmEntrySize;
    // The length counts the superblock too, so the loop stops one block short; a length of 1
    // leaves the map empty.
    for (uint32_t i = 0; i + 1 < length && rc == api::kOk; ++i) {
        const uint64_t block = base + (first - base + i) % blocks;
        rc = ReadBlocks(block, buffer, 1);
        if (rc != api::kOk) {
            break;
        }
        const uint32_t count = Le32(buffer + kCpmCount);
        // A map block carries its own block number as id and the transaction of its superblock.
        // The id comparison refuses a block left over from an earlier lap of the ring. The count
        // is limited so that the entries stay inside the buffer.
        if (ObjectId(buffer) != block || ObjectXid(buffer) != ObjectXid(sb) ||
            ObjectType(buffer) != kTypeCheckpointMap || !CheckFSum(buffer, m_blockSize) ||
            count > perBlock) {
            if (m_pLog != nullptr) {
                m_pLog->Trace(2, 0, "Wrong block header in checkpoint superblock map");
            }
            rc = api::kErrInconsistent;
            break;
        }
        for (uint32_t k = 0; k < count; ++k) {
            const uint8_t* e = buffer + kCpmEntries + k * kCpmEntrySize;
            // Type, subtype and size fill the first 12 bytes; then come the owner, the object id
            // and the block, from byte 16 on. Commit writes the same offsets.
            Mapping m{Le32(e),      Le32(e + 4),  Le32(e + 8), Le64(e + 16),
                      Le64(e + 24), Le64(e + 32), nullptr};
            if (m.size != m_blockSize || m.block >= m_blockCount) {
                // Ephemeral objects of more than one block are not written by
                // this driver.
                rc = api::kErrInconsistent;
                break;
            }
            m.data = static_cast<uint8_t*>(m_pMM->Malloc(m_blockSize, 0));
            if (m.data == nullptr) {
                rc = api::kErrNoMemory;
                break;
            }
            // Stored before the read, so the destructor frees the buffer even when the read or the
            // checks below fail.
            m_map.push_back(m);
            rc = ReadBlocks(m.block, m.data, 1);
            if (rc != api::kOk) {
                break;
            }
            if (!CheckFSum(m.data, m_blockSize) || ObjectId(m.data) != m.oid) {
                rc = api::kErrInconsistent;
                break;
            }
        }
    }
    m_pMM->Free(buffer);
    return rc == api::kOk ? rc : LogError(rc, __LINE__);
}

// Opens the container object map, then uses it to find the block of each volume superblock that is
// to be mounted. The volume list holds stable object ids, while the blocks change with each commit
// of a volume.
Result CApfsSuperBlock::LoadVolumes() {
    m_omapBlock = Le64(m_pCurrent + kNxOmap);
    m_pOmapObject = static_cast<uint8_t*>(m_pMM->Malloc(m_blockSize, 0));
    if (m_pOmapObject == nullptr) {
        return LogError(api::kErrNoMemory, __LINE__);
    }
    if (m_omapBlock >= m_blockCount) {
        return LogError(api::kErrInconsistent, __LINE__);
    }
    Result rc = ReadBlocks(m_omapBlock, m_pOmapObject, 1);
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    // A map written by a transaction later than the visible one doesn't belong to the mounted
    // state.
    if (!CheckFSum(m_pOmapObject, m_blockSize) || ObjectType(m_pOmapObject) != kTypeOmap ||
        ObjectXid(m_pOmapObject) > VisibleXid()) {
        return LogError(api::kErrInconsistent, __LINE__);
    }
    m_pOmap = new (m_pMM) CApfsTree(this);
    if (m_pOmap == nullptr) {
        return LogError(api::kErrNoMemory, __LINE__);
    }
    rc = m_pOmap->Init(Le64(m_pOmapObject + kOmapTree), kContainerIndex, false, nullptr, false);
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    const uint64_t records = m_pOmap->Count();
    if (records == 0) {
        if (m_pLog != nullptr) {
            m_pLog->Trace(2, 0, "Apfs container has 0 volumes");
        }
        return LogError(api::kErrNoRoot, __LINE__);
    }
    // The volumes are those the superblock lists; the object map may hold
    // more than one mapping of each.
    uint32_t listed = 0;
    const uint32_t maxVolumes = Le32(m_pCurrent + kNxMaxVolumes);
    // The list ends at the first zero id, or at the limit the superblock sets.
    while (listed < maxVolumes && Le64(m_pCurrent + kNxVolumes + 8 * listed) != 0) {
        ++listed;
    }
    // A high record count alone proves nothing, since one volume can have several mappings; the
    // container is refused only when the list is too long as well.
    if (records > kMaxVolumes && listed > kMaxVolumes) {
        if (m_pLog != nullptr) {
            m_pLog->Trace(2, 0, "Number of volumes (0x%llx) is more then maximal (0x%x)",
                          static_cast<unsigned long long>(records), kMaxVolumes);
        }
        return LogError(api::kErrNotRecognised, __LINE__);
    }
    if (listed == 0) {
        return LogError(api::kErrNoRoot, __LINE__);
    }
    m_volumesListed = listed;
    // Without kMountAllVolumes only the first listed volume is mounted, whatever the list holds.
    m_volumesInUse = (m_mountFlags & kMountAllVolumes) != 0 ? listed : 1;
    if (m_pLog != nullptr) {
        m_pLog->Trace(4, 2, "Apfs container has %d volumes", m_volumesInUse);
    }
    // Objects are made for the listed volumes, but only the first m_volumesInUse are loaded. Code
    // that goes through volumes must stop at that number. The null entries let the destructor cope
    // with an early return.
    m_volumes.assign(m_volumesListed, nullptr);
    for (uint32_t i = 0; i < m_volumesListed; ++i) {
        m_volumes[i] = static_cast<CApfsVolumeSb*>(m_pMM->Malloc(sizeof(CApfsVolumeSb), 1));
        if (m_volumes[i] == nullptr) {
            return LogError(api::kErrNoMemory, __LINE__);
        }
        new (m_volumes[i]) CApfsVolumeSb();
        m_volumes[i]->Init(this);
    }
    for (uint32_t i = 0; i < m_volumesInUse; ++i) {
        const uint64_t oid = Le64(m_pCurrent + kNxVolumes + 8 * i);
        OmapKey key{};
        OmapValue value{};
        rc = m_pOmap->GetActualLocation(oid, &key, &value);
        if (rc != api::kOk) {
            return LogError(rc, __LINE__);
        }
        // A volume superblock must be a plain mapping of exactly one block; a mapping with flags
        // or another size is refused.
        if (value.flags != 0 || value.size != m_blockSize) {
            if (m_pLog != nullptr) {
                m_pLog->Trace(2, 0,
                              "volume location flags=0x%x length=0x%x and container block size "
                              "(0x%x) are different",
                              value.flags, value.size, m_blockSize);
            }
            return LogError(api::kErrNotRecognised, __LINE__);
        }
        rc = m_volumes[i]->Load(value.block, i);
        if (rc != api::kOk) {
            return LogError(rc, __LINE__);
        }
        // Volume 0 decides for the whole container. A later volume that is read-only affects
        // itself alone, through IsReadOnly.
        if (i == 0 && m_volumes[i]->IsReadOnly()) {
            m_readOnly = true;
        }
    }
    return api::kOk;
}

// Missing passwords don't stop the mount: the volumes stay locked and the caller learns it from
// kApfsNoPassword. Passwords without a cipher factory are a caller error and do stop it. With no
// encrypted volume mounted, neither is needed.
Result CApfsSuperBlock::LoadEncryptionKeys(const PreInitParams& params, uint64_t* outFlags) {
    bool anyEncrypted = false;
    for (uint32_t i = 0; i < m_volumesInUse; ++i) {
        anyEncrypted = anyEncrypted || m_volumes[i]->IsEncrypted();
    }
    if (!anyEncrypted) {
        return api::kOk;
    }
    if (params.strings == nullptr) {
        if (m_pLog != nullptr) {
            m_pLog->Trace(16, 6, "Passwords array for encrypting is not specified");
        }
        if (outFlags != nullptr) {
            *outFlags |= kApfsNoPassword;
        }
        return api::kOk;
    }
    if (m_pCipherFactory == nullptr) {
        if (m_pLog != nullptr) {
            m_pLog->Trace(2, 0, "Cipher factory not specified");
        }
        return api::kErrInvalid;
    }
    // Unlocking needs the key layer; without it the volumes stay locked.
    return UnlockVolumes(this, params, outFlags);
}

// Gives null for volumes that are listed but not mounted, although m_volumes holds an object for
// them.
CApfsVolumeSb* CApfsSuperBlock::Volume(uint32_t index) const {
    return index < m_volumesInUse ? m_volumes[index] : nullptr;
}

bool CApfsSuperBlock::IsReadOnly(uint64_t id) const {
    if (m_volumesInUse == 0) {
        return true;
    }
    // With one volume mounted, LoadVolumes has already folded its state into m_readOnly, so the id
    // doesn't matter.
    if (m_volumesInUse == 1) {
        return m_readOnly;
    }
    if (id == 0) {
        return false;
    }
    // The top byte of an id is the volume index: 0x0200000000000005 belongs to volume 2. An index
    // with no mounted volume counts as read-only.
    const uint32_t index = uint32_t(id >> 56);
    if (index < m_volumesInUse) {
        return m_readOnly || m_volumes[index]->IsReadOnly();
    }
    if (m_pLog != nullptr) {
        m_pLog->Trace(
            2, 0,
            "CApfsSuper::IsReadOnly: invalid volume index (0x%x) > Number of subvolumes (0x%x)",
            index, m_volumesInUse);
    }
    return true;
}

// The selector picks the path: kUnixOwnDevice reads the device as it is, and a volume index reads
// through that volume. The second path serves checksummed metadata only.
Result CApfsSuperBlock::ReadBytes(uint64_t offset, void* buffer, size_t length, uint8_t selector,
                                  bool checksum) const {
    if (selector == kUnixOwnDevice) {
        return CUnixSuperBlock::ReadBytes(offset, buffer, length);
    }
    if (selector >= m_volumesInUse) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    if (!checksum) {
        return LogError(api::kErrNotSupported, __LINE__);
    }
    return m_volumes[selector]->ReadMetaData(offset, buffer, length);
}

Result CApfsSuperBlock::CreateCacheBlock(uint64_t number, CUnixBlock** block, bool isNew,
                                         uint32_t size, uint8_t selector, bool checksum) {
    *block = nullptr;
    CApfsBlock* made = new (m_pMM) CApfsBlock(m_pMM);
    if (made == nullptr) {
        return LogError(api::kErrNoMemory, __LINE__);
    }
    Result rc = made->Init(this, number, isNew, size, selector, checksum);
    // Blocks read from the device are checked here, before a caller sees them. A new block has no
    // content to check yet.
    if (rc == api::kOk && !isNew && checksum && !CheckFSum(made->Data(), made->Size())) {
        if (m_pLog != nullptr) {
            m_pLog->Trace(2, 0, "Wrong checksum: BlockNum=0x%llx, Id=0x%llx, Checkpoint=0x%llx",
                          static_cast<unsigned long long>(number),
                          static_cast<unsigned long long>(ObjectId(made->Data())),
                          static_cast<unsigned long long>(ObjectXid(made->Data())));
        }
        rc = api::kErrInconsistent;
    }
    if (rc != api::kOk) {
        // The dirty mark is cleared before the block is given up, so a damaged or half-read block
        // isn't left marked for writing. The caller gets the error and a null pointer.
        made->SetDirty(false);
        made->Destroy();
        return LogError(rc, __LINE__);
    }
    *block = made;
    return api::kOk;
}

// The node store.

Result CApfsSuperBlock::GetNodeBlock(uint64_t block, uint8_t volume, bool fsTree,
                                     CUnixSmartBlockPtr* out) {
    // Block 0 holds the superblock copy and can't be a node, so a zero pointer in a tree is caught
    // together with one beyond the container.
    if (block == 0 || block >= m_blockCount) {
        return LogError(api::kErrInconsistent, __LINE__);
    }
    // Only file-system tree nodes of an encrypted volume go through the volume; object maps and
    // other trees are read straight from the device.
    uint8_t selector = kUnixOwnDevice;
    if (fsTree && volume < m_volumesInUse && m_volumes[volume]->IsEncrypted()) {
        selector = volume;
    }
    return out->Init(this, block, false, 0, selector, true);
}

// Reserves one block and returns it as a new cached block. Nothing reaches the device here; the
// content goes out when the cache is flushed during Commit.
Result CApfsSuperBlock::NewNodeBlock(uint8_t volume, uint64_t* block, CUnixSmartBlockPtr* out) {
    if (!m_writable) {
        return LogError(api::kErrReadOnly, __LINE__);
    }
    // The container uses an id of all ones, whose top byte is 255, the container index. For volume
    // 2 the id is 0x0200000000000000.
    const uint64_t id = volume == kContainerIndex ? ~uint64_t{0} : uint64_t{volume} << 56;
    uint64_t start = 0;
    uint64_t length = 0;
    Result rc = FindMaxFree(id, 1, 0, &start, &length);
    if (rc != api::kOk) {
        return rc;
    }
    rc = MarkAsUsed(id, start, 1);
    if (rc != api::kOk) {
        return rc;
    }
    // The block may still be cached from an earlier use, and that copy must not turn up as the new
    // node.
    DeleteBlockFromCache(start);
    rc = out->Init(this, start, true, 0, kUnixOwnDevice, true);
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    *block = start;
    return api::kOk;
}

Result CApfsSuperBlock::FreeNodeBlock(uint8_t volume, uint64_t block) {
    const uint64_t id = volume == kContainerIndex ? ~uint64_t{0} : uint64_t{volume} << 56;
    return MarkAsFree(id, block, 1);
}

// Takes the id from the working superblock, so it becomes permanent with the next commit.
// m_changed makes sure that commit happens even if nothing else changed.
Result CApfsSuperBlock::NewVirtualOid(uint64_t* oid) {
    if (!m_writable) {
        return LogError(api::kErrReadOnly, __LINE__);
    }
    *oid = Le64(m_pCurrent + kNxNextOid);
    Put64(m_pCurrent + kNxNextOid, *oid + 1);
    m_changed = true;
    return api::kOk;
}

// Tells where an ephemeral object lies in the mounted checkpoint. The answer holds until the next
// commit, because WriteEphemerals moves the objects to new slots. An unknown id gives kErrNothing,
// while a known id with another type is treated as damage.
Result CApfsSuperBlock::EphemeralBlock(uint64_t oid, uint16_t type, uint64_t* block) {
    for (const Mapping& m : m_map) {
        if (m.oid != oid) {
            continue;
        }
        if ((m.type & 0xFFFF) != type) {
            if (m_pLog != nullptr) {
                m_pLog->Trace(2, 0, "SbMap: id=0x%llx has type=0x%x, expected type 0x%x",
                              static_cast<unsigned long long>(oid), m.type & 0xFFFF, type);
            }
            return LogError(api::kErrInconsistent, __LINE__);
        }
        *block = m.block;
        return api::kOk;
    }
    if (m_pLog != nullptr) {
        m_pLog->Trace(2, 0, "id=0x%llx, type=0x%x not found in sb map",
                      static_cast<unsigned long long>(oid), type);
    }
    return api::kErrNothing;
}

// Allocation.

Result CApfsSuperBlock::FindMaxFree(uint64_t id, uint64_t count, uint64_t hint, uint64_t* start,
                                    uint64_t* length) {
    // A request on behalf of a volume first passes through that volume, which may change the
    // count; a result of 0 means no search at all. The container's own requests skip this step.
    const uint8_t v = VolumeOf(id);
    if (v != kContainerIndex) {
        count = m_volumes[v]->CalcAvailableBlocks(count);
    }
    uint64_t found = 0;
    if (count != 0 && m_pBitmap != nullptr) {
        found = m_pBitmap->FindRun(count, hint, true, start);
        // The second search, with the flag off, runs only when the first found nothing.
        if (found == 0) {
            found = m_pBitmap->FindRun(count, hint, false, start);
        }
    }
    if (found == 0) {
        *start = ~uint64_t{0};
        if (m_pLog != nullptr) {
            m_pLog->Trace(2, 0, "Unable to find %zx clusters from %llx", size_t(count),
                          static_cast<unsigned long long>(hint));
        }
        // On this path the start is all ones and the length is left untouched, so a caller must
        // test the result before using either. On success the length is what the search found,
        // which need not be the count asked for.
        return api::kErrFormatLimit;
    }
    *length = found;
    return api::kOk;
}

// Updates the bitmap and then the block count of the owning volume. The volume in the id must be a
// mounted one or the container.
Result CApfsSuperBlock::MarkAsUsed(uint64_t id, uint64_t block, uint64_t count) {
    if (!m_writable) {
        return LogError(api::kErrReadOnly, __LINE__);
    }
    Result rc = m_pBitmap->MarkAsUsed(block, count);
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    const uint8_t v = VolumeOf(id);
    if (v != kContainerIndex) {
        rc = m_volumes[v]->CountBlocks(int64_t(count));
        if (rc != api::kOk) {
            // The volume refused the blocks, so the bitmap change is taken back; otherwise the
            // blocks would be in use with no volume counting them.
            m_pBitmap->MarkAsFree(block, count);
            return LogError(rc, __LINE__);
        }
    }
    m_changed = true;
    return api::kOk;
}

// The reverse of MarkAsUsed, with the volume's count lowered by the same number.
Result CApfsSuperBlock::MarkAsFree(uint64_t id, uint64_t block, uint64_t count) {
    if (!m_writable) {
        return LogError(api::kErrReadOnly, __LINE__);
    }
    Result rc = m_pBitmap->MarkAsFree(block, count);
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    const uint8_t v = VolumeOf(id);
    if (v != kContainerIndex) {
        rc = m_volumes[v]->CountBlocks(-int64_t(count));
        if (rc != api::kOk) {
            return LogError(rc, __LINE__);
        }
    }
    // Cached copies of freed blocks are dropped, so the old content can't reappear when a block is
    // given to a new owner.
    for (uint64_t i = 0; i < count; ++i) {
        DeleteBlockFromCache(block + i);
    }
    m_changed = true;
    return api::kOk;
}

// Refuses every request, as ReleaseDiskSpace does; tree nodes get their blocks through
// NewNodeBlock instead.
Result CApfsSuperBlock::AllocDiskSpace(uint64_t, uint64_t*, uint64_t*, uint64_t) {
    return api::kErrReadOnly;
}

Result CApfsSuperBlock::ReleaseDiskSpace(uint64_t, uint64_t, bool) {
    return api::kErrReadOnly;
}

// Gives 0 while no bitmap is loaded, as during the early steps of Mount.
uint64_t CApfsSuperBlock::GetFreeBlocksCount() const {
    return m_pBitmap != nullptr ? m_pBitmap->GetZeros() : 0;
}

// Adds up the four object counters in the superblocks of the mounted volumes; volumes that are
// listed but not mounted aren't counted.
uint64_t CApfsSuperBlock::GetUsedInodesCount() const {
    uint64_t used = 0;
    for (uint32_t i = 0; i < m_volumesInUse; ++i) {
        const uint8_t* sb = m_volumes[i]->SuperBlock();
        used += Le64(sb + kApsbFiles) + Le64(sb + kApsbDirs) + Le64(sb + kApsbSymlinks) +
                Le64(sb + kApsbOthers);
    }
    return used;
}

uint64_t CApfsSuperBlock::GetFreeInodesCount() const {
    return GetInodesCount() - GetUsedInodesCount();
}

Result CApfsSuperBlock::GetBitmap(void* buffer, uint64_t offset, uint64_t count) {
    return m_pBitmap != nullptr ? m_pBitmap->GetBitmap(buffer, offset, count)
                                : LogError(api::kErrInvalid, __LINE__);
}

// Write-back.

// Block 0 holds a copy of the newest checkpoint's superblock; it is written
// after that superblock, and a mount that finds it older (a cut between
// the two) writes it again.
Result CApfsSuperBlock::WriteBlockZero() {
    // Both copies are equal from here on, so m_pMain again mirrors what block 0 is meant to hold.
    std::memcpy(m_pMain, m_pCurrent, m_blockSize);
    Result rc = WriteBlocks(0, m_pMain, 1);
    if (rc == api::kOk) {
        rc = m_pDevice->Flush(0);
    }
    if (rc != api::kOk) {
        // The mark stays set after a failure, so a later Flush that may still write tries again.
        m_blockZeroStale = true;
        return LogError(rc, __LINE__);
    }
    m_blockZeroStale = false;
    return api::kOk;
}

// Writes pending changes as one new checkpoint, or just flushes the cache when there is nothing to
// commit. A container that isn't writable or not fully mounted never reaches Commit.
Result CApfsSuperBlock::Flush() {
    if (!m_initialised || !m_writable) {
        return CUnixSuperBlock::Flush();
    }
    if (m_blockZeroStale) {
        Result rc = WriteBlockZero();
        if (rc != api::kOk) {
            return rc;
        }
    }
    // Inodes write their records into the trees first.
    Result rc = FlushInodes();
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    // Tested only after the inodes were flushed, since their records change the trees and with
    // them the volumes. Testing earlier could miss a change that existed only in a cached inode.
    bool changed = m_changed || m_pBitmap->Changed();
    for (uint32_t i = 0; i < m_volumesInUse && !changed; ++i) {
        changed = m_volumes[i]->Changed();
    }
    if (!changed) {
        return CUnixSuperBlock::Flush();
    }
    rc = Commit();
    if (rc != api::kOk) {
        // Half a transaction is no base for another: the rest of this mount
        // is read-only, and the next mount starts from the last whole
        // checkpoint.
        m_writable = false;
        m_readOnly = true;
    }
    return rc;
}

// Works from the bottom up, because each level stores the block number of the one below: volume
// superblock, container object map, map object, container superblock. Blocks are still allocated
// here, so it must run before the bitmap is committed.
Result CApfsSuperBlock::CommitVolumes() {
    const uint64_t xid = m_writeXid;
    for (uint32_t i = 0; i < m_volumesInUse; ++i) {
        CApfsVolumeSb* v = m_volumes[i];
        if (!v->Changed()) {
            continue;
        }
        uint64_t block = 0;
        Result rc = v->Commit(xid, &block);
        if (rc != api::kOk) {
            return LogError(rc, __LINE__);
        }
        // The container object map now maps the volume to its new block.
        rc = m_pOmap->SetObjectLocation(v->Oid(), block);
        if (rc != api::kOk) {
            return LogError(rc, __LINE__);
        }
    }
    // The map object names the root of its tree, so it needs a new version only when that root has
    // moved. An unchanged root leaves the object and the superblock's pointer as they are.
    if (m_pOmap->RootBlock() != Le64(m_pOmapObject + kOmapTree)) {
        uint64_t block = 0;
        CUnixSmartBlockPtr ptr;
        // The new block is taken before the old one is given back, so the search can't pick the
        // block the mounted checkpoint still uses.
        Result rc = NewNodeBlock(kContainerIndex, &block, &ptr);
        if (rc != api::kOk) {
            return LogError(rc, __LINE__);
        }
        FreeNodeBlock(kContainerIndex, m_omapBlock);
        Put64(m_pOmapObject + kOmapTree, m_pOmap->RootBlock());
        Put64(m_pOmapObject + kObjId, block);
        Put64(m_pOmapObject + kObjXid, xid);
        // The cached block gets the finished object and is marked dirty; the cache flush that
        // follows in Commit writes it.
        std::memcpy(ptr.Data(), m_pOmapObject, m_blockSize);
        ptr.SetDirty();
        m_omapBlock = block;
        // Changes the superblock in memory only. It takes effect on the device when Commit writes
        // that superblock.
        Put64(m_pCurrent + kNxOmap, block);
    }
    return api::kOk;
}

// Writes the ephemeral objects to the next free slots of the data ring and reports the range used.
// The slots of the mounted checkpoint stay untouched, so it can still be mounted if this
// transaction is cut off.
Result CApfsSuperBlock::WriteEphemerals(uint64_t xid, uint32_t* dataIndex, uint32_t* dataLength) {
    const uint8_t* sb = m_pCurrent;
    const uint64_t base = Le64(sb + kNxDataBase);
    const uint32_t blocks = Le32(sb + kNxDataBlocks);
    const uint32_t next = Le32(sb + kNxDataNext);
    const uint32_t inUseIndex = Le32(sb + kNxDataIndex);
    const uint32_t inUseLength = Le32(sb + kNxDataLen);
    if ((blocks & 0x80000000u) != 0 || blocks == 0 || next >= blocks) {
        return LogError(api::kErrNotSupported, __LINE__);
    }
    // The new objects must not land on the mounted checkpoint's.
    if (uint64_t{m_map.size()} + inUseLength > blocks) {
        // With 8 slots and 3 in use, 5 objects still fit, while a sixth would overwrite a live
        // one.
        return LogError(api::kErrFormatLimit, __LINE__);
    }
    uint32_t slot = next;
    for (Mapping& m : m_map) {
        // The bitmap keeps the current space manager object, so its content is copied into the
        // mapping's buffer before it is written.
        if ((m.type & 0xFFFF) == kTypeSpaceman) {
            std::memcpy(m.data, m_pBitmap->Object(), m_blockSize);
        }
        // The transaction id goes in after the copy, which would overwrite it, and the checksum
        // comes last because it covers the id.
        Put64(m.data + kObjXid, xid);
        CreateFSum(m.data, m_blockSize);
        const uint64_t block = base + slot;
        Result rc = WriteBlocks(block, m.data, 1);
        if (rc != api::kOk) {
            return LogError(rc, __LINE__);
        }
        // Commit builds the checkpoint map from these block numbers, so they must be updated
        // before it does.
        m.block = block;
        // With next = 6, 8 slots and 4 objects, the slots used are 6, 7, 0 and 1.
        slot = (slot + 1) % blocks;
    }
    (void)inUseIndex;
    *dataIndex = next;
    *dataLength = uint32_t(m_map.size());
    return api::kOk;
}

// Writes one transaction. The order is what keeps the container mountable: nodes, bitmap,
// ephemeral objects and checkpoint map go out first, then the superblock, then its copy in block
// 0. An error at any step is passed to Flush, which ends writing for this mount.
Result CApfsSuperBlock::Commit() {
    const uint64_t xid = m_writeXid;
    Result rc = CommitVolumes();
    if (rc != api::kOk) {
        return rc;
    }
    // Every changed node is in a block of its own now; write them.
    rc = CUnixSuperBlock::Flush();
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    // The volumes and the object map have taken their blocks by now. The space manager object must
    // be up to date before WriteEphemerals copies it.
    rc = m_pBitmap->Commit(xid);
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    uint32_t dataIndex = 0;
    uint32_t dataLength = 0;
    rc = WriteEphemerals(xid, &dataIndex, &dataLength);
    if (rc != api::kOk) {
        return rc;
    }
    // The checkpoint map and the superblock go to the next descriptor slots.
    uint8_t* sb = m_pCurrent;
    const uint64_t descBase = Le64(sb + kNxDescBase);
    const uint32_t descBlocks = Le32(sb + kNxDescBlocks);
    const uint32_t descNext = Le32(sb + kNxDescNext);
    const uint32_t perBlock = (m_blockSize - kCpmEntries) / kCpmEntrySize;
    // One map block has to hold all entries, 101 at a block size of 4096. The mounted checkpoint
    // and the two new blocks must also fit in the ring together, or the new ones would overwrite
    // the state a cut falls back to.
    if (m_map.size() > perBlock || Le32(sb + kNxDescLen) + 2 > descBlocks) {
        return LogError(api::kErrNotSupported, __LINE__);
    }
    uint8_t* cpm = static_cast<uint8_t*>(m_pMM->Malloc(m_blockSize, 1));
    if (cpm == nullptr) {
        return LogError(api::kErrNoMemory, __LINE__);
    }
    // FindCheckpoint accepted only a next slot inside the ring, and the modulo below keeps it
    // there for later commits.
    const uint64_t cpmBlock = descBase + descNext;
    // LoadSBMap compares the id with the block number and the transaction with that of the
    // superblock, so both must be exact.
    Put64(cpm + kObjId, cpmBlock);
    Put64(cpm + kObjXid, xid);
    Put16(cpm + kObjType, kTypeCheckpointMap);
    Put16(cpm + kObjTypeFlags, kFlagPhysical);
    Put32(cpm + kCpmFlags, kCpmLast);
    Put32(cpm + kCpmCount, uint32_t(m_map.size()));
    for (size_t k = 0; k < m_map.size(); ++k) {
        uint8_t* e = cpm + kCpmEntries + k * kCpmEntrySize;
        const Mapping& m = m_map[k];
        Put32(e, m.type);
        Put32(e + 4, m.subtype);
        Put32(e + 8, m.size);
        Put64(e + 16, m.fsOid);
        Put64(e + 24, m.oid);
        Put64(e + 32, m.block);
    }
    CreateFSum(cpm, m_blockSize);
    rc = WriteBlocks(cpmBlock, cpm, 1);
    m_pMM->Free(cpm);
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    // The pair may wrap: with 8 slots and next = 7, the map goes to slot 7, the superblock to slot
    // 0, and the following checkpoint starts at slot 1.
    const uint32_t sbSlot = (descNext + 1) % descBlocks;
    Put64(sb + kObjId, 1);
    Put64(sb + kObjXid, xid);
    // The walk in FindCheckpoint accepts the following superblock only if it carries this id,
    // which is why m_writeXid is set to the same value at the end.
    Put64(sb + kNxNextXid, xid + 1);
    Put32(sb + kNxDescIndex, descNext);
    Put32(sb + kNxDescLen, 2);
    Put32(sb + kNxDescNext, (descNext + 2) % descBlocks);
    Put32(sb + kNxDataIndex, dataIndex);
    Put32(sb + kNxDataLen, dataLength);
    // The next commit starts behind the objects just written: index 6 with 4 objects in 8 slots
    // gives slot 2.
    Put32(sb + kNxDataNext, (dataIndex + dataLength) % Le32(sb + kNxDataBlocks));
    // Must follow the last change to the superblock, since the checksum covers the whole block.
    CreateFSum(sb, m_blockSize);
    // Everything the new checkpoint refers to is on the device before the
    // superblock that makes it the newest.
    rc = m_pDevice->Flush(0);
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    // This write is the turning point: before it a mount finds the old checkpoint, after it the
    // new one.
    rc = WriteBlocks(descBase + sbSlot, sb, 1);
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    // The superblock has to be on the device before block 0 is changed, so that block 0 never runs
    // ahead of the ring.
    rc = m_pDevice->Flush(0);
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    m_currentBlock = descBase + sbSlot;
    // The checkpoint is already complete here. A failure leaves only the copy in block 0 behind,
    // which the next writable mount repairs, yet it is still reported as a failed commit.
    rc = WriteBlockZero();
    if (rc != api::kOk) {
        return rc;
    }
    // The state in memory moves on only now, when the checkpoint and its copy are written. The
    // bitmap and the volumes are told at the same point.
    m_mountedXid = xid;
    m_writeXid = xid + 1;
    m_pBitmap->Committed();
    for (uint32_t i = 0; i < m_volumesInUse; ++i) {
        m_volumes[i]->Committed();
    }
    m_changed = false;
    return api::kOk;
}

Result CApfsSuperBlock::DecryptBlocks(uint32_t volume, uint64_t block, void* buffer,
                                      uint64_t blocks) const {
    // A volume without a cipher counts as success and the buffer is left as it is, so the caller
    // needs no test of its own for plain volumes.
    if (volume >= m_volumesInUse || m_volumes[volume]->Cipher() == nullptr) {
        return api::kOk;
    }
    // The cipher works in 512-byte sectors, so blocks are converted: at a block size of 4096 the
    // shift is 3, and 2 blocks from block 100 become 16 sectors from sector 800.
    return DecryptSectors(m_volumes[volume]->Cipher(), block << (m_blockShift - 9), buffer,
                          blocks << (m_blockShift - 9), m_pLog);
}

// Reads blocks locked with a container key rather than a volume's cipher, and decrypts them in the
// caller's buffer. The sector numbers follow from the block number, so the data must be read from
// its real place.
Result CApfsSuperBlock::ReadEncryptedBlocks(uint64_t block, void* buffer, uint64_t count,
                                            const uint8_t* keyMaterial) const {
    Result rc = ReadBlocks(block, buffer, count);
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    return DecryptWithContainerKey(m_pCipherFactory, keyMaterial, block << (m_blockShift - 9),
                                   buffer, count << (m_blockShift - 9), m_pLog);
}

Result CApfsSuperBlock::GetInode(uint64_t id, CUnixInode** inode, bool create) {
    // An id whose low 56 bits are all ones stands for inode 2 of the volume in the top byte:
    // 0x03FFFFFFFFFFFFFF becomes 0x0300000000000002. With a top byte of 0 the id is passed on
    // unchanged.
    if ((id & 0x00FFFFFFFFFFFFFFull) == 0x00FFFFFFFFFFFFFFull && id != 0x00FFFFFFFFFFFFFFull) {
        id = (id & 0xFF00000000000000ull) | 2;
    }
    return ApfsGetInode(this, id, inode, create);
}

Result CApfsSuperBlock::UnlinkInode(CUnixInode* inode) {
    return ApfsUnlinkInode(this, inode);
}

}  // namespace VOZD::apfs
