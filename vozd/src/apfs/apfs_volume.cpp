/*
 * Opens one volume of the container, keeps its superblock in memory and writes it back when a
 * transaction ends. Init comes first, then Load, which checks the superblock, opens the object map
 * and learns from the root tree's mapping whether the volume is encrypted. An encrypted volume
 * needs InitEncryption before InitTrees, which otherwise leaves the trees unopened. The counters
 * are changed straight in the superblock buffer and raise m_changed; Commit then copies the buffer
 * to a new block, and Committed clears the flag. Reads go through the container and are decrypted
 * here with the volume's cipher.
 */
#include "vozd/src/apfs/apfs_volume.h"

#include <cstring>

#include "core/api/cipher.h"
#include "core/api/time.h"
#include "vozd/src/apfs/apfs_crypto.h"
#include "vozd/src/apfs/apfs_extent.h"
#include "vozd/src/apfs/apfs_super.h"
#include "vozd/src/apfs/apfs_tree.h"

namespace VOZD::apfs {

namespace {

constexpr const char kSource[] = "voz/vozd/src/apfs/apfsvolume";

Result LogErr(api::IBaseLog* log, Result code, int line) {
    if (log != nullptr) {
        log->Error(int32_t(code), kSource, uint64_t(line));
    }
    return code;
}

// Object-map mapping flags.
constexpr uint32_t kMapEncrypted = 4;
// Volume flags: all the files of a one-key volume are under the volume key,
// their extents' crypto ids tweaks whether or not the extents say so.
constexpr size_t kApsbFsFlags = 264;
constexpr uint64_t kFsOneKey = 8;
// 100-ns units from 1601 to 1970.
constexpr uint64_t kEpochDelta = 11644473600ull * 10000000ull;

// The volume keybag's blocks, for the unlock.
Result ReadContainerBlocks(void* context, uint64_t block, uint64_t count, void* buffer) {
    // InitEncryption passes this function as a callback with the container as its context. The
    // range test subtracts instead of adding, so block + count cannot wrap.
    auto* super = static_cast<CApfsSuperBlock*>(context);
    if (block >= super->GetBlocksCount() || count > super->GetBlocksCount() - block) {
        return api::kErrInconsistent;
    }
    return super->ReadBlocks(block, buffer, count);
}

}  // namespace

// Has to run before the other methods, which use both pointers without a check; GetLog is the
// exception.
void CApfsVolumeSb::Init(CApfsSuperBlock* container) {
    m_pContainer = container;
    m_pMM = container->Memory();
}

// The file-system tree goes before the object map because it was opened on top of that map. The
// cipher is owned here too, since SetCipher only stores the pointer.
void CApfsVolumeSb::Destroy() {
    if (m_pFsTree != nullptr) {
        m_pFsTree->Destroy();
        m_pFsTree = nullptr;
    }
    if (m_pExtentTree != nullptr) {
        m_pExtentTree->Destroy();
        m_pExtentTree = nullptr;
    }
    if (m_pOmap != nullptr) {
        m_pOmap->Destroy();
        m_pOmap = nullptr;
    }
    if (m_pCipher != nullptr) {
        m_pCipher->Destroy();
        m_pCipher = nullptr;
    }
    m_pMM->Free(m_pOmapObject);
    m_pOmapObject = nullptr;
    m_pMM->Free(m_pSb);
    m_pSb = nullptr;
}

// Gives null before Init, so callers test the result.
api::IBaseLog* CApfsVolumeSb::GetLog() const {
    return m_pContainer != nullptr ? m_pContainer->GetLog() : nullptr;
}

Result CApfsVolumeSb::LogError(Result code, int line) const {
    return LogErr(GetLog(), code, line);
}

uint64_t CApfsVolumeSb::Oid() const {
    return ObjectId(m_pSb);
}

bool CApfsVolumeSb::CaseSensitive() const {
    return Le64(m_pSb + kApsbIncompat) == kIncompatCaseSensitive;
}

void CApfsVolumeSb::TraceVolumeHeader(const uint8_t* sb) const {
    api::IBaseLog* log = GetLog();
    if (log == nullptr) {
        return;
    }
    auto ull = [](uint64_t v) { return static_cast<unsigned long long>(v); };
    log->Trace(8, 4, "=== Parameters of APFS volume %d ======", Le32(sb + kApsbIndex));
    log->Trace(8, 4, "Magic [APSB]    : %c%c%c%c", sb[32], sb[33], sb[34], sb[35]);
    log->Trace(8, 4, "Object id       : 0x%llx", ull(ObjectId(sb)));
    log->Trace(8, 4, "Checkpoint id   : 0x%llx", ull(ObjectXid(sb)));
    // The precision stops the read at the end of the 256-byte field, as Load puts in the
    // terminator only after this trace.
    log->Trace(8, 4, "Volume name     : %.256s", reinterpret_cast<const char*>(sb + kApsbName));
    log->Trace(8, 4, "Blocks used     : 0x%llx", ull(Le64(sb + kApsbAllocated)));
    log->Trace(8, 4, "LocTree root    : 0x%llx", ull(Le64(sb + kApsbOmap)));
    log->Trace(8, 4, "ExtentTree root : 0x%llx", ull(Le64(sb + kApsbExtentRef)));
    log->Trace(8, 4, "Dirs            : 0x%llx", ull(Le64(sb + kApsbDirs)));
    log->Trace(8, 4, "Files           : 0x%llx", ull(Le64(sb + kApsbFiles)));
    log->Trace(8, 4, "Snapshots       : 0x%llx", ull(Le64(sb + kApsbSnapshots)));
    log->Trace(8, 4, "FileNames       : case %ssensitive",
               Le64(sb + kApsbIncompat) == kIncompatCaseSensitive ? "" : "in");
    log->Trace(8, 4, "Inc. features   : 0x%llx", ull(Le64(sb + kApsbIncompat)));
    log->Trace(8, 4, "=====================================");
}

// The checksum is tested last, so a block with a wrong field is reported by that field first. A
// wrong magic gives kErrNotRecognised and no error entry; the later failures are logged and give
// kErrInconsistent.
Result CApfsVolumeSb::CheckVolumeHeader(const uint8_t* sb) const {
    api::IBaseLog* log = GetLog();
    const uint32_t blockSize = m_pContainer->GetBlockSize();
    if (Le32(sb + kApsbMagic) != kApsbMagicValue) {
        if (log != nullptr) {
            log->Trace(2, 0, "Invalid apfs volume superblock magic");
        }
        return api::kErrNotRecognised;
    }
    if (ObjectType(sb) != kTypeFs) {
        if (log != nullptr) {
            log->Trace(2, 0, "block type of volume superblock is %x, should be %x", ObjectType(sb),
                       kTypeFs);
        }
        return LogError(api::kErrInconsistent, __LINE__);
    }
    // A volume superblock newer than the visible checkpoint does not belong to that state: with a
    // visible id of 50, 50 passes and 51 is refused.
    if (ObjectXid(sb) > m_pContainer->VisibleXid()) {
        if (log != nullptr) {
            log->Trace(2, 0,
                       "Checkpoint id for volume (0x%llx) must be less or equal than for container "
                       "(0x%llx)",
                       static_cast<unsigned long long>(ObjectXid(sb)),
                       static_cast<unsigned long long>(m_pContainer->VisibleXid()));
        }
        return LogError(api::kErrInconsistent, __LINE__);
    }
    const uint64_t quota = Le64(sb + kApsbQuota);
    // A quota of 0 means no limit. A quota of 500 with 500 blocks used passes, with 501 it fails.
    if (quota != 0 && quota < Le64(sb + kApsbAllocated)) {
        if (log != nullptr) {
            log->Trace(
                2, 0,
                "Blocks quota (0x%llx) should be less or equal than number of blocks used (0x%llx)",
                static_cast<unsigned long long>(quota),
                static_cast<unsigned long long>(Le64(sb + kApsbAllocated)));
        }
        return LogError(api::kErrInconsistent, __LINE__);
    }
    if (!CheckFSum(sb, blockSize)) {
        if (log != nullptr) {
            log->Trace(2, 0, "Wrong crc for volume superblock");
        }
        return LogError(api::kErrInconsistent, __LINE__);
    }
    return api::kOk;
}

// The buffers and the object-map tree are made only when absent, so a second call uses them again.
// After a failure they stay with the volume until Destroy.
Result CApfsVolumeSb::Load(uint64_t block, uint32_t index) {
    const uint32_t blockSize = m_pContainer->GetBlockSize();
    m_block = block;
    m_index = index;
    if (m_pSb == nullptr) {
        m_pSb = static_cast<uint8_t*>(m_pMM->Malloc(blockSize, 1));
        if (m_pSb == nullptr) {
            return LogError(api::kErrNoMemory, __LINE__);
        }
    }
    if (block >= m_pContainer->GetBlocksCount()) {
        return LogError(api::kErrInconsistent, __LINE__);
    }
    Result rc = m_pContainer->ReadBlocks(block, m_pSb, 1);
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    // Traced before the check, so the fields of a rejected superblock are in the log as well.
    TraceVolumeHeader(m_pSb);
    rc = CheckVolumeHeader(m_pSb);
    if (rc != api::kOk) {
        return rc;
    }
    // Ends a name that fills the whole field. It comes after the checksum test because it can
    // change a byte the sum covers.
    m_pSb[kApsbName + 255] = 0;
    // A volume with any snapshot is treated as read-only; the trace is skipped when the whole
    // container is read-only already.
    m_readOnly = Le64(m_pSb + kApsbSnapshots) != 0;
    if (m_readOnly && !m_pContainer->IsReadOnly(0) && GetLog() != nullptr) {
        GetLog()->Trace(16, 6, "Volume #%x is readonly because it has snapshots",
                        Le32(m_pSb + kApsbIndex));
    }
    // The object map.
    m_omapBlock = Le64(m_pSb + kApsbOmap);
    if (m_pOmapObject == nullptr) {
        m_pOmapObject = static_cast<uint8_t*>(m_pMM->Malloc(blockSize, 0));
        if (m_pOmapObject == nullptr) {
            return LogError(api::kErrNoMemory, __LINE__);
        }
    }
    // Block 0 stands for a missing object map and is refused along with numbers past the end of
    // the container.
    if (m_omapBlock == 0 || m_omapBlock >= m_pContainer->GetBlocksCount()) {
        return LogError(api::kErrInconsistent, __LINE__);
    }
    rc = m_pContainer->ReadBlocks(m_omapBlock, m_pOmapObject, 1);
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    // The object map passes the same tests as the superblock: checksum, type, and an id no newer
    // than the visible checkpoint.
    if (!CheckFSum(m_pOmapObject, blockSize) || ObjectType(m_pOmapObject) != kTypeOmap ||
        ObjectXid(m_pOmapObject) > m_pContainer->VisibleXid()) {
        return LogError(api::kErrInconsistent, __LINE__);
    }
    if (m_pOmap == nullptr) {
        m_pOmap = new (m_pMM) CApfsTree(m_pContainer);
        if (m_pOmap == nullptr) {
            return LogError(api::kErrNoMemory, __LINE__);
        }
    }
    // The map's own root is given as a block number with no map behind it, since this is the tree
    // that turns object ids into blocks.
    rc = m_pOmap->Init(Le64(m_pOmapObject + kOmapTree), uint8_t(index), false, nullptr, false);
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    OmapKey key{};
    OmapValue value{};
    // The root tree field holds an object id, not a block; the map gives the block, size and flags
    // it has now.
    rc = m_pOmap->GetActualLocation(Le64(m_pSb + kApsbRootTree), &key, &value);
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    // Encryption is the one flag accepted. Flags of 4 leave 0 and pass; flags of 5 leave 1 and are
    // refused.
    if ((value.flags & ~kMapEncrypted) != 0) {
        if (GetLog() != nullptr) {
            GetLog()->Trace(2, 0, "Unsupported Flag=%x in the Location Table", value.flags);
        }
        return LogError(api::kErrNotRecognised, __LINE__);
    }
    if (value.size != blockSize) {
        if (GetLog() != nullptr) {
            GetLog()->Trace(2, 0,
                            "Location Table BlockSize=%x and File System BlockSize=%x are differ",
                            value.size, blockSize);
        }
        return LogError(api::kErrNotRecognised, __LINE__);
    }
    // The root tree's mapping decides whether the whole volume counts as encrypted, and
    // ReadMetaData and ReadData rely on this. Such a volume is read-only even with its key.
    if ((value.flags & kMapEncrypted) != 0) {
        m_encrypted = true;
        m_readOnly = true;
        if (GetLog() != nullptr) {
            GetLog()->Trace(16, 6, "Encrypted volume, ReadOnly Support");
        }
    }
    m_rootBlock = value.block;
    return api::kOk;
}

Result CApfsVolumeSb::InitTrees() {
    // A locked volume is not an error: the call succeeds and both tree pointers stay null, so
    // users of FsTree and ExtentTree must expect that.
    if (m_encrypted && m_pCipher == nullptr) {
        return api::kOk;
    }
    m_pFsTree = new (m_pMM) CApfsTree(m_pContainer);
    m_pExtentTree = new (m_pMM) CApfsTree(m_pContainer);
    if (m_pFsTree == nullptr || m_pExtentTree == nullptr) {
        return LogError(api::kErrNoMemory, __LINE__);
    }
    // The file-system tree is found by object id through m_pOmap, while the extent tree below is
    // opened directly by its block number.
    Result rc =
        m_pFsTree->InitVirtual(Le64(m_pSb + kApsbRootTree), uint8_t(m_index), m_pOmap, true);
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    rc = m_pExtentTree->Init(Le64(m_pSb + kApsbExtentRef), uint8_t(m_index), false, nullptr, false);
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    return api::kOk;
}

// Works from the bottom up: the object-map object first, as its new block number goes into the
// superblock, then the superblock, whose new block the caller gets. m_changed stays set here, so
// another call before Committed writes the volume again.
Result CApfsVolumeSb::Commit(uint64_t xid, uint64_t* block) {
    *block = m_block;
    if (!m_changed) {
        return api::kOk;
    }
    const uint32_t blockSize = m_pContainer->GetBlockSize();
    const uint64_t volumeId = uint64_t{m_index} << 56;
    // A moved object-map root needs a new object-map object.
    if (m_pOmap->RootBlock() != Le64(m_pOmapObject + kOmapTree)) {
        uint64_t at = 0;
        CUnixSmartBlockPtr ptr;
        // The new block is taken while the old one is still in use, so the object moves and is not
        // overwritten in place.
        Result rc = m_pContainer->NewNodeBlock(uint8_t(m_index), &at, &ptr);
        if (rc != api::kOk) {
            return LogError(rc, __LINE__);
        }
        rc = m_pContainer->FreeNodeBlock(uint8_t(m_index), m_omapBlock);
        if (rc != api::kOk) {
            return LogError(rc, __LINE__);
        }
        // The object's id is the number of the block it lies in, so it changes with each move,
        // together with the superblock's pointer to it below.
        Put64(m_pOmapObject + kOmapTree, m_pOmap->RootBlock());
        Put64(m_pOmapObject + kObjId, at);
        Put64(m_pOmapObject + kObjXid, xid);
        std::memcpy(ptr.Data(), m_pOmapObject, blockSize);
        ptr.SetDirty();
        m_omapBlock = at;
        Put64(m_pSb + kApsbOmap, at);
    }
    // The pointer is null when InitTrees has not opened the trees; the stored root then stays as
    // it was.
    if (m_pExtentTree != nullptr) {
        Put64(m_pSb + kApsbExtentRef, m_pExtentTree->RootBlock());
    }
    // The superblock itself moves; its counters include its own block.
    uint64_t at = 0;
    CUnixSmartBlockPtr ptr;
    Result rc = m_pContainer->NewNodeBlock(uint8_t(m_index), &at, &ptr);
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    rc = m_pContainer->FreeNodeBlock(uint8_t(m_index), m_block);
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    (void)volumeId;
    api::ITime* time = m_pContainer->GetTimeSource();
    if (time != nullptr) {
        // Converts 100-ns units since 1601 to nanoseconds since 1970. A time of 116444736010000000
        // less the delta is 10000000, times 100 is 1000000000, one second after 1970. An earlier
        // time is stored as 0, so the unsigned subtraction cannot wrap.
        const int64_t now = time->Time();
        Put64(m_pSb + kApsbModTime,
              now > int64_t(kEpochDelta) ? (uint64_t(now) - kEpochDelta) * 100 : 0);
    }
    Put64(m_pSb + kObjXid, xid);
    // The copy must follow both block calls and all field updates, because later changes to m_pSb
    // would not reach the block being written.
    std::memcpy(ptr.Data(), m_pSb, blockSize);
    ptr.SetDirty();
    m_block = at;
    *block = at;
    return api::kOk;
}

// Kept apart from Commit, so the volume still counts as changed until the caller reports the
// transaction as done.
void CApfsVolumeSb::Committed() {
    m_changed = false;
}

// A positive delta takes blocks, a negative one gives them back. The total counters only grow,
// while the allocated count goes both ways.
Result CApfsVolumeSb::CountBlocks(int64_t delta) {
    const uint64_t allocated = Le64(m_pSb + kApsbAllocated);
    if (delta > 0) {
        const uint64_t quota = Le64(m_pSb + kApsbQuota);
        // Tested before any field is written, so a refusal changes nothing. With a quota of 1000
        // and 995 blocks used, 5 more pass and 6 give kErrFormatLimit.
        if (quota != 0 && allocated + uint64_t(delta) > quota) {
            return api::kErrFormatLimit;
        }
        Put64(m_pSb + kApsbAllocated, allocated + uint64_t(delta));
        Put64(m_pSb + kApsbTotalAlloc, Le64(m_pSb + kApsbTotalAlloc) + uint64_t(delta));
    } else {
        const uint64_t n = uint64_t(-delta);
        // Stops at 0 instead of wrapping: giving back 5 blocks with 3 counted leaves 0, and the
        // freed total still grows by 5.
        Put64(m_pSb + kApsbAllocated, allocated >= n ? allocated - n : 0);
        Put64(m_pSb + kApsbTotalFreed, Le64(m_pSb + kApsbTotalFreed) + n);
    }
    m_changed = true;
    return api::kOk;
}

// Cuts the container's free count down to what the quota leaves. With a quota of 1000, 900 used
// and a count of 300 the result is 100; a volume at or over its quota gets 0.
uint64_t CApfsVolumeSb::CalcAvailableBlocks(uint64_t count) const {
    const uint64_t quota = Le64(m_pSb + kApsbQuota);
    if (quota == 0) {
        return count;
    }
    const uint64_t allocated = Le64(m_pSb + kApsbAllocated);
    const uint64_t left = quota > allocated ? quota - allocated : 0;
    return left < count ? left : count;
}

void CApfsVolumeSb::ModifyObjectCounter(uint16_t mode, int64_t delta) {
    size_t field = 0;
    // Only the file-type bits of the mode choose the counter: 0x41ED gives 0x4000, a directory.
    // Devices, pipes and sockets share one counter, and an unknown type returns without marking a
    // change.
    switch (mode & 0xF000) {
        case 0x4000:
            field = kApsbDirs;
            break;
        case 0x8000:
            field = kApsbFiles;
            break;
        case 0xA000:
            field = kApsbSymlinks;
            break;
        case 0x1000:
        case 0x2000:
        case 0x6000:
        case 0xC000:
            field = kApsbOthers;
            break;
        default:
            return;
    }
    // A negative delta works through unsigned wrap-around: 10 plus uint64_t(-1) is 9.
    Put64(m_pSb + field, Le64(m_pSb + field) + uint64_t(delta));
    m_changed = true;
}

// Returns the stored id and moves the field on by one, so the field holds the next unused id. Ids
// handed out last only if the superblock is committed.
uint64_t CApfsVolumeSb::NextObjectId() {
    const uint64_t id = Le64(m_pSb + kApsbNextObjId);
    Put64(m_pSb + kApsbNextObjId, id + 1);
    m_changed = true;
    return id;
}

// Physical-extent records go through the extent layer, which keeps their
// reference counts.
Result CApfsVolumeSb::UseBlocks(uint64_t owner, uint64_t start, uint64_t count) {
    // Owner 0 means there is no object to record the blocks for: no extent record is added, but
    // the volume still counts as changed.
    if (owner != 0) {
        Result rc = AddExtentToVolume(owner, start, count, 0x10);
        if (rc != api::kOk) {
            return LogError(rc, __LINE__);
        }
    }
    m_changed = true;
    return api::kOk;
}

Result CApfsVolumeSb::AddExtentToVolume(uint64_t owner, uint64_t start, uint64_t length,
                                        uint8_t kind) {
    // Only new extents (0x10) are accepted, and only with the extent tree open, so a locked
    // encrypted volume gets kErrInvalid.
    if (m_pExtentTree == nullptr || kind != 0x10) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    CApfsExtents extents(m_pContainer, this);
    m_changed = true;
    return extents.PhysAdd(owner, start, length, nullptr);
}

// Turns the two keybag entries and the password into the volume key, then builds the cipher that
// the read methods use. InitTrees must run after it to open the trees.
Result CApfsVolumeSb::InitEncryption(const uint8_t* vekEntry, size_t vekLength,
                                     const uint8_t* unlockEntry, size_t unlockLength,
                                     const char* password, size_t passwordLength) {
    m_keysAvailable = false;
    // The volume's own keybag lies elsewhere in the container; the unlock code fetches its blocks
    // through this callback and gets the mounted checkpoint id with it.
    const KeybagSource source{m_pContainer->GetBlockSize(), m_pContainer->MountedXid(),
                              ReadContainerBlocks, m_pContainer};
    CKeyBuffer<kVolumeKeySize> key;
    Result rc =
        UnlockVolume(m_pContainer->CipherFactory(), GetLog(), m_pMM, source, vekEntry, vekLength,
                     unlockEntry, unlockLength, password, passwordLength, key.Data());
    if (rc != api::kOk) {
        // A wrong password is passed up without an error entry, as UnlockVolumes turns it into a
        // flag.
        return rc == api::kErrInvalid ? rc : LogError(rc, __LINE__);
    }
    api::ICipher* cipher = nullptr;
    rc = CreateVolumeCipher(m_pContainer->CipherFactory(), GetLog(), key.Data(), &cipher);
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    // SetCipher overwrites the pointer without releasing it, so an earlier cipher has to go first.
    // This happens only once the new one exists.
    if (m_pCipher != nullptr) {
        m_pCipher->Destroy();
    }
    SetCipher(cipher);
    return api::kOk;
}

Result CApfsVolumeSb::ReadMetaData(uint64_t position, void* buffer, size_t length) const {
    // The qualified name calls the base class version directly, even if the container overrides
    // ReadBytes.
    Result rc = m_pContainer->CUnixSuperBlock::ReadBytes(position, buffer, length);
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    if (!m_encrypted) {
        return api::kOk;
    }
    if (m_pCipher == nullptr) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    // The sector number on disk is the tweak: byte position 40960 gives sector 80. Position and
    // length must be multiples of 512, since both divisions drop the remainder.
    rc = DecryptSectors(m_pCipher, position / 512, buffer, length / 512, GetLog());
    return rc == api::kOk ? rc : LogError(rc, __LINE__);
}

// Unlike tree blocks, this data takes its tweak from the crypto id and not from its place on disk.
// Position and length may have any alignment when it is encrypted.
Result CApfsVolumeSb::ReadData(uint64_t position, void* buffer, size_t length, uint32_t tweak,
                               uint64_t cryptoId) const {
    // In an encrypted volume, data with another tweak value is read as it lies, unless the one-key
    // flag is set.
    const bool encrypted =
        m_encrypted && (tweak == 1 || (Le64(m_pSb + kApsbFsFlags) & kFsOneKey) != 0);
    if (!encrypted) {
        Result rc = m_pContainer->CUnixSuperBlock::ReadBytes(position, buffer, length);
        return rc == api::kOk ? rc : LogError(rc, __LINE__);
    }
    if (m_pCipher == nullptr) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    const uint32_t blockSize = m_pContainer->GetBlockSize();
    auto* out = static_cast<uint8_t*>(buffer);
    uint8_t unit[512];
    // The crypto id counts in blocks and the tweak in 512-byte units. With 4096-byte blocks,
    // crypto id 100 and position 9728, this is 100 * 8 + 1536 / 512 = 803.
    uint64_t unitNumber = cryptoId * (blockSize / 512) + (position % blockSize) / 512;
    // Decryption needs whole units, so reading starts at the unit holding the position. For
    // position 1000 and length 100, at is 512 and skip 488; the first pass gives 24 bytes, the
    // second 76 from offset 1024.
    uint64_t at = position & ~uint64_t{511};
    size_t skip = size_t(position - at);
    size_t done = 0;
    while (done < length) {
        Result rc = m_pContainer->CUnixSuperBlock::ReadBytes(at, unit, sizeof unit);
        if (rc == api::kOk) {
            rc = DecryptSectors(m_pCipher, unitNumber, unit, 1, GetLog());
        }
        if (rc != api::kOk) {
            // The unit may hold decrypted data, so it is wiped on this way out as on the normal
            // one. Bytes copied by earlier passes stay in the caller's buffer.
            explicit_bzero(unit, sizeof unit);
            return LogError(rc, __LINE__);
        }
        const size_t take = std::min(length - done, sizeof unit - skip);
        std::memcpy(out + done, unit + skip, take);
        done += take;
        // Only the first unit can start in the middle.
        skip = 0;
        at += sizeof unit;
        ++unitNumber;
    }
    explicit_bzero(unit, sizeof unit);
    return api::kOk;
}

}  // namespace VOZD::apfs
