// The ext volume object over libext2fs: open and close of the library
// volume, volume facts, the control codes, object information and the
// lookup list that lets objects be opened by inode number.
#include "vozd/src/ext2fs/extfs.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "vozd/src/ext2fs/extfs_dir.h"
#include "vozd/src/fs_ioctl.h"

namespace VOZD::ExtFS {

namespace {

// Every operation works on one library volume, m_fs, which Init opens over the block device and
// Close gives back. Before changing anything a writer calls BeginWrite, which takes the clean mark
// off the disk; FinishWrites, run from Close, puts it back only after the data has gone out. Reads
// and changes of an inode go through an inode_ptr, a reference into the volume's inode cache that
// is released before the result is returned. IoControl checks a request against a size table,
// parks its buffers in members and hands over to an On... handler that reads them from there.
// ExtfsInfo stands apart: it judges a device from its superblock alone, with no volume object.
constexpr const char* kSource = "voz/vozd/src/ext2fs/extfs";
// The same span as kEpochSeconds in units of 100 ns: 11644473600 s times 10000000 gives
// 116444736000000000. The two constants must stay in step, or a time converted there and back
// would shift.
constexpr uint64_t kUnixEpoch = 116444736000000000ULL;
constexpr uint64_t kEpochSeconds = 11644473600ULL;

// Read-only-compatible and incompatible features that make a volume "ext4".
constexpr uint32_t kExt4RoCompat = 0x78;
constexpr uint32_t kExt4Incompat = 0x3C0;

// Hands the code back unchanged so that it can wrap a return value; kOk passes without a log line,
// which lets callers use it on success and failure alike.
Result LogError(api::IBaseLog* log, Result code, int line) {
    if (log != nullptr && code != api::kOk) {
        log->Error(int32_t(code), kSource, uint64_t(line));
    }
    return code;
}

// Copied with memcpy, as are the helpers below, because the callers read at arbitrary byte offsets
// in blocks and control buffers that need not be aligned for the type.
uint32_t Get32(const void* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

uint16_t Get16(const void* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

void Put32(void* p, uint32_t v) {
    std::memcpy(p, &v, 4);
}

void Put64(void* p, uint64_t v) {
    std::memcpy(p, &v, 8);
}

}  // namespace

CFileSystem* CreateFsExt(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm, api::ITime* time,
                         api::IBaseLog* log) {
    if (mm == nullptr) {
        return nullptr;
    }
    return new (mm) CExtFileSystem(mm, sm, time, log);
}

CExtFileSystem::CExtFileSystem(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm,
                               api::ITime* time, api::IBaseLog* log)
    : CFileSystem(mm, sm, time, log) {
    if (m_pLog != nullptr) {
        m_pLog->Trace(api::kLogTrace, 2, "CExtFileSystem::CExtFileSystem");
    }
}

// The lookup list goes after Close, since Close takes down the open objects and entries of the
// list can still point at directories until then. An error from Close is lost here; a caller who
// wants it calls Close beforehand, and the second call finds m_fs null and does nothing.
CExtFileSystem::~CExtFileSystem() {
    if (m_pLog != nullptr) {
        m_pLog->Trace(api::kLogTrace, 2, "CExtFileSystem::~CExtFileSystem");
    }
    Close();
    while (m_lookups != nullptr) {
        LookupInfo* next = m_lookups->next;
        m_pMM->Free(m_lookups);
        m_lookups = next;
    }
}

void CExtFileSystem::Destroy() {
    delete this;
}

Result CExtFileSystem::Close() {
    // Objects first: their inodes are written while the volume is open.
    CloseAll();
    if (m_fs == nullptr) {
        return api::kOk;
    }
    Result r = api::kOk;
    // The inode cache hangs off the library volume, so it has to go while m_fs is still valid, and
    // before FinishWrites decides whether the volume may be called clean.
    if (InodeCache* cache = InodeCache::Of(m_fs)) {
        cache->free();
    }
    errcode_t rc = FinishWrites();
    // The volume is closed even when the last writes failed, otherwise it would leak. The first
    // error wins: rc from FinishWrites is reported ahead of the one from the close.
    const errcode_t crc = CloseExtVolume(m_fs);
    if (rc == 0) {
        rc = crc;
    }
    m_fs = nullptr;
    if (rc != 0) {
        r = ConvertExtfsError(rc);
        if (m_pLog != nullptr) {
            m_pLog->Error(int32_t(r), kSource, __LINE__, "CExtFileSystem::Close rc=%ld", long(rc));
        }
    }
    return r;
}

// Does nothing unless BeginWrite has run since the last call, so a volume that was only read is
// not touched. The flag is dropped at once, which makes a repeated call harmless.
errcode_t CExtFileSystem::FinishWrites() {
    if (!m_writing || m_fs == nullptr || (m_fs->flags & EXT2_FLAG_RW) == 0) {
        return 0;
    }
    m_writing = false;
    // Everything first; only then may the volume say it is clean.
    errcode_t rc = ext2fs_write_bitmaps(m_fs);
    if (rc == 0) {
        rc = ext2fs_flush(m_fs);
    }
    if (rc == 0) {
        rc = io_channel_flush(m_fs->io);
    }
    // The clean mark returns only if the volume carried it before the first change, no failure was
    // noted and all the flushes above worked. A volume that was dirty when opened therefore stays
    // dirty. The mark is only set in memory here; the superblock goes out with the close that
    // follows in Close.
    if (rc == 0 && m_wasValid && !m_failed) {
        m_fs->super->s_state |= EXT2_VALID_FS;
        ext2fs_mark_super_dirty(m_fs);
    }
    return rc;
}

Result CExtFileSystem::Init(api::IDeviceRWBlock** devices, uint32_t count, uint64_t flags,
                            uint64_t*) {
    if (devices == nullptr || count == 0 || devices[0] == nullptr) {
        return LogError(m_pLog, api::kErrInvalid, __LINE__);
    }
    if (m_pLog != nullptr) {
        m_pLog->Trace(api::kLogTrace, 2, "CExtFileSystem::Init rw=%p sect=%d",
                      static_cast<void*>(devices[0]), int(devices[0]->GetSectorSize()));
    }
    // A second Init on the same object flushes and closes the old volume first. This must come
    // before SetDevices, because the old volume's last writes belong to the old device.
    if (m_fs != nullptr) {
        Flush(false);
        Close();
    }
    SetDevices(devices, count, flags);
    ext2_filsys fs = nullptr;
    // A read-only device gives a library volume without EXT2_FLAG_RW. The two refusals below apply
    // to writable volumes alone, so a volume with a pending journal or a short device can still be
    // opened for reading.
    const int openFlags = m_pDevice->IsReadOnly() ? 0 : EXT2_FLAG_RW;
    errcode_t rc = OpenExtVolume(m_pDevice, openFlags, 0, 0, &fs);
    if (rc == 0 && (fs->flags & EXT2_FLAG_RW) != 0 &&
        ext2fs_has_feature_journal_needs_recovery(fs->super)) {
        // Writing past an unreplayed journal would be undone by the replay.
        ext2fs_free(fs);
        fs = nullptr;
        if (m_pLog != nullptr) {
            m_pLog->Error(int32_t(api::kErrJournalNotEmpty), kSource, __LINE__,
                          "CExtFileSystem::Init journal needs recovery");
        }
        return api::kErrJournalNotEmpty;
    }
    // Compared in bytes: 262144 blocks of 4096 bytes need 1073741824 bytes, and a device one
    // sector shorter is refused for writing. ext2fs_free releases the volume without writing to
    // it, which is what a refused volume needs.
    if (rc == 0 && (fs->flags & EXT2_FLAG_RW) != 0 &&
        ext2fs_blocks_count(fs->super) * uint64_t(fs->blocksize) > m_pDevice->GetNumberOfBytes()) {
        // Blocks past the device's end would be handed out and fail half-way
        // through a change: such a volume is only read.
        ext2fs_free(fs);
        fs = nullptr;
        if (m_pLog != nullptr) {
            m_pLog->Error(int32_t(api::kErrInconsistent), kSource, __LINE__,
                          "CExtFileSystem::Init volume larger than its device");
        }
        return api::kErrInconsistent;
    }
    if (rc == 0 && InodeCache::alloc(fs, m_pLog) == nullptr) {
        ext2fs_free(fs);
        fs = nullptr;
        rc = EXT2_ET_NO_MEMORY;
    }
    // Whatever the library reported, the caller sees kErrNotRecognised; the precise code goes to
    // the trace only. An inode cache that could not be allocated ends here as well.
    if (rc != 0) {
        if (m_pLog != nullptr) {
            m_pLog->Trace(api::kLogError, 2, "CExtFileSystem::Init rc=%ld err=%x", long(rc),
                          unsigned(ConvertExtfsError(rc)));
        }
        return api::kErrNotRecognised;
    }
    // m_fs must be set before CurrentTime, which stamps the time into it, and before OpenRoot,
    // whose directory object works on this volume. If the root then fails to open, Close undoes it
    // all.
    m_fs = fs;
    m_umask = uint16_t(fs->umask);
    CurrentTime();
    if (m_pLog != nullptr) {
        m_pLog->Trace(api::kLogTrace, 2, "CExtFileSystem::Init type=%s f_c=%x f_ro_c=%x f_i=%x",
                      GetFsName(), fs->super->s_feature_compat, fs->super->s_feature_ro_compat,
                      fs->super->s_feature_incompat);
    }
    const Result r = OpenRoot();
    if (r != api::kOk) {
        Close();
    }
    return r;
}

Result CExtFileSystem::OpenRoot() {
    if (m_pLog != nullptr) {
        m_pLog->Trace(api::kLogTrace, 2, "CExtFileSystem::OpenRoot");
    }
    auto* root = new (m_pMM) CExtDir(m_pMM);
    if (root == nullptr) {
        return api::kErrNoMemory;
    }
    // The root has no parent, hence the null pointer, and is named "/" with length 1. Until
    // SetRoot takes it over the object belongs to this method, so a failed Init must destroy it
    // here.
    const Result r = root->Init(this, EXT2_ROOT_INO, nullptr, kNameUtf8, "/", 1);
    if (r != api::kOk) {
        root->Destroy();
        return r;
    }
    SetRoot(root);
    return api::kOk;
}

// Takes over the new mount flags and nothing else: the library volume and the open objects stay as
// they are, and the read-write mode chosen in Init does not change.
Result CExtFileSystem::ReInit(uint64_t flags, uint64_t*) {
    if (m_pLog != nullptr) {
        m_pLog->Trace(api::kLogTrace, 2, "CExtFileSystem::ReInit");
    }
    m_mountFlags = flags;
    return api::kOk;
}

// Works from the top down: open directories first, since writing them can still change inodes and
// bitmaps, then the bitmaps, then superblock and descriptors, then the channel. An error from the
// directory tree is kept and reported, but the library's part is still attempted. The clean mark
// is not restored here; that waits for Close.
Result CExtFileSystem::Flush(bool) {
    if (ReadOnly() || m_fs == nullptr) {
        return api::kOk;
    }
    Result r = m_pRoot != nullptr ? FlushDirTree(m_pRoot) : api::kOk;
    errcode_t rc = ext2fs_write_bitmaps(m_fs);
    if (rc == 0 && (m_fs->flags & EXT2_FLAG_DIRTY) != 0) {
        rc = ext2fs_flush(m_fs);
    }
    if (rc == 0) {
        // The channel's cached block and the device's buffers.
        rc = io_channel_flush(m_fs->io);
    }
    if (rc != 0 && r == api::kOk) {
        r = ConvertExtfsError(rc);
    }
    return LogError(m_pLog, r, __LINE__);
}

// Must succeed before the first change to the volume. It clears the clean mark on the disk and
// flushes it through the channel, so that a crash in the middle of a change leaves a volume that
// is marked dirty. Later calls return at once while m_writing is set.
Result CExtFileSystem::BeginWrite() {
    if (ReadOnly() || m_fs == nullptr || (m_fs->flags & EXT2_FLAG_RW) == 0) {
        return LogError(m_pLog, api::kErrReadOnly, __LINE__);
    }
    if (m_writing) {
        return api::kOk;
    }
    ext2_super_block* sb = m_fs->super;
    // Remembered for FinishWrites. When the mark is already off there is nothing to write, and the
    // volume goes straight into the writing state.
    m_wasValid = (sb->s_state & EXT2_VALID_FS) != 0;
    if (m_wasValid) {
        sb->s_state &= uint16_t(~EXT2_VALID_FS);
        // Only the primary superblock is written for this. The flag comes off again right after
        // the flush, or later flushes would leave the backup copies out too.
        m_fs->flags |= EXT2_FLAG_MASTER_SB_ONLY;
        ext2fs_mark_super_dirty(m_fs);
        errcode_t rc = ext2fs_flush(m_fs);
        m_fs->flags &= ~EXT2_FLAG_MASTER_SB_ONLY;
        if (rc == 0) {
            rc = io_channel_flush(m_fs->io);
        }
        if (rc != 0) {
            // The mark did not reach the disk for certain, so the memory copy is put back and
            // m_writing stays false; the next BeginWrite tries the whole step again.
            sb->s_state |= EXT2_VALID_FS;
            return LogError(m_pLog, ConvertExtfsError(rc), __LINE__);
        }
    }
    m_writing = true;
    return api::kOk;
}

uint32_t CExtFileSystem::CurrentTime(api::ITime* time) {
    return time != nullptr ? TimeVOZDToUnix(uint64_t(time->Time())) : 0;
}

// Sets the time the library stamps into inodes and the superblock for the operation about to
// start, so the public methods call it before they change anything. Without a clock the value is
// 0.
uint32_t CExtFileSystem::CurrentTime() {
    const uint32_t now = CurrentTime(m_pTime);
    if (m_fs != nullptr) {
        m_fs->now = now;
    }
    return now;
}

// Second 0 becomes 116444736000000000 and second 1 becomes 116444736010000000.
uint64_t CExtFileSystem::TimeUnixToVOZD(uint32_t seconds) {
    return uint64_t(seconds) * 10000000ULL + kUnixEpoch;
}

// Fractions of a second are dropped, and anything up to the start of 1970 becomes 0 instead of
// wrapping below zero. 116444736010000000 / 10000000 is 11644473601, less 11644473600 leaves
// second 1.
uint32_t CExtFileSystem::TimeVOZDToUnix(uint64_t time) {
    const uint64_t s = time / 10000000ULL;
    return s > kEpochSeconds ? uint32_t(s - kEpochSeconds) : 0;
}

// Tested from the newest down, because an ext4 volume usually has a journal as well and would pass
// for ext3. OnVolumeInformation copies exactly four characters of the result, so the names given
// for an open volume must keep that length.
const char* CExtFileSystem::GetFsName() const {
    if (m_fs == nullptr) {
        return "ext???";
    }
    const ext2_super_block* sb = m_fs->super;
    if ((sb->s_feature_ro_compat & kExt4RoCompat) != 0 ||
        (sb->s_feature_incompat & kExt4Incompat) != 0) {
        return "ext4";
    }
    if ((sb->s_feature_compat & EXT3_FEATURE_COMPAT_HAS_JOURNAL) != 0) {
        return "ext3";
    }
    return "ext2";
}

// Each output is optional and a null pointer skips it. The outputs are filled in order, so when
// the serial buffer turns out too small or the label cannot be converted, the counts before it
// have already been written.
Result CExtFileSystem::GetVolumeInfo(uint64_t* freeClusters, uint64_t* totalClusters,
                                     uint32_t* bytesPerCluster, void* serial, uint32_t serialSize,
                                     uint32_t* serialLength, uint8_t labelKind, void* label,
                                     uint32_t labelSize, VolumeState* state,
                                     uint32_t* bytesPerSector) {
    if (m_pLog != nullptr) {
        m_pLog->Trace(api::kLogTrace, 4, "CExtFileSystem::GetVolumeInfo");
    }
    if (m_fs == nullptr) {
        return api::kErrInvalid;
    }
    ext2_super_block* sb = m_fs->super;
    if (freeClusters != nullptr) {
        *freeClusters = ext2fs_free_blocks_count(sb);
    }
    if (totalClusters != nullptr) {
        *totalClusters = ext2fs_blocks_count(sb);
    }
    if (bytesPerCluster != nullptr) {
        *bytesPerCluster = m_fs->blocksize;
    }
    if (bytesPerSector != nullptr) {
        *bytesPerSector = m_pDevice->GetSectorSize();
    }
    if (serial != nullptr) {
        if (serialSize < 16) {
            return LogError(m_pLog, api::kErrBufferTooSmall, __LINE__);
        }
        std::memcpy(serial, sb->s_uuid, 16);
    }
    if (serialLength != nullptr) {
        *serialLength = 16;
    }
    if (label != nullptr && labelSize != 0) {
        const uint32_t unit = NameUnitSize(labelKind);
        if (unit == 0) {
            return LogError(m_pLog, api::kErrInvalid, __LINE__);
        }
        // The stored label is 16 bytes padded with zeros and has no terminator when all 16 are
        // used, so the length has to be bounded.
        size_t nameLength = strnlen(reinterpret_cast<const char*>(sb->s_volume_name), 16);
        uint64_t produced = 0;
        // Room for 16 characters at most, and the terminator.
        const uint64_t capacity = std::min<uint64_t>(16, labelSize - 1) + 1;
        Result r = api::kOk;
        // A short buffer takes the characters that fit.
        while (nameLength != 0 && capacity > 1) {
            r = m_pStrMan->Convert(kNameUtf8, sb->s_volume_name, nameLength, labelKind, label,
                                   capacity, &produced);
            if (r != api::kErrBufferTooSmall) {
                break;
            }
            do {
                --nameLength;
            } while (nameLength > 0 && (sb->s_volume_name[nameLength] & 0xC0) == 0x80);
            produced = 0;
            r = api::kOk;
        }
        if (r != api::kOk) {
            return LogError(m_pLog, r, __LINE__);
        }
        std::memset(static_cast<uint8_t*>(label) + produced * unit, 0, unit);
    }
    if (state != nullptr) {
        *state = (sb->s_state & EXT2_VALID_FS) != 0 ? kVolumeClean : kVolumeDirty;
    }
    return api::kOk;
}

// Serial and label are checked and converted in full before the superblock is touched, so a bad
// argument changes nothing. A null serial, a null label and kVolumeUnchanged each leave their part
// as it is.
Result CExtFileSystem::SetVolumeInfo(const void* serial, uint32_t serialLength, uint8_t labelKind,
                                     const void* label, VolumeState state) {
    if (m_pLog != nullptr) {
        m_pLog->Trace(api::kLogTrace, 4, "CExtFileSystem::SetVolumeInfo");
    }
    if (ReadOnly()) {
        return LogError(m_pLog, api::kErrReadOnly, __LINE__);
    }
    if (m_fs == nullptr) {
        return api::kErrInvalid;
    }
    ext2_super_block* sb = m_fs->super;
    if (serial != nullptr) {
        if (serialLength < 16) {
            return LogError(m_pLog, api::kErrInvalid, __LINE__);
        }
        // Metadata checksums are seeded from the UUID: without a stored
        // seed every checksum on the volume would turn wrong.
        if (ext2fs_has_feature_metadata_csum(sb) && !ext2fs_has_feature_csum_seed(sb)) {
            return LogError(m_pLog, api::kErrNotSupported, __LINE__);
        }
    }
    // Zeroed so that a short label also wipes the tail of a longer old one; all 16 bytes are
    // copied into the superblock later.
    char name[16] = {};
    if (label != nullptr) {
        const uint32_t unit = NameUnitSize(labelKind);
        if (unit == 0) {
            return LogError(m_pLog, api::kErrInvalid, __LINE__);
        }
        // Only what can be kept is converted: 16 units, or 64 bytes cut
        // between characters.
        uint64_t length = m_pStrMan->strlen(labelKind, label);
        if (unit == 2) {
            length = std::min<uint64_t>(length, 16);
        } else if (length > 64) {
            length = 64;
            const auto* text = static_cast<const uint8_t*>(label);
            while (length > 0 && (text[length] & 0xC0) == 0x80) {
                --length;
            }
        }
        uint64_t produced = 0;
        // Holds the longest input let through above: 16 two-byte units give at most 48 bytes of
        // UTF-8, and the other case is cut to 64 bytes. One more byte is left for a terminator.
        char bytes[16 * 4 + 1];
        if (length != 0) {
            const Result r = m_pStrMan->Convert(labelKind, label, length, kNameUtf8, bytes,
                                                sizeof bytes, &produced);
            if (r != api::kOk) {
                return LogError(m_pLog, r, __LINE__);
            }
        }
        // Cut at 16 bytes, never inside a character.
        uint64_t keep = std::min<uint64_t>(produced, 16);
        // Looks at the first byte that would be cut off. Fifteen ASCII letters and a two-byte
        // character make 17 bytes: keep starts at 16, byte 16 continues a character, so keep drops
        // to 15 and the half character is left out. When everything fits, keep equals produced and
        // nothing past the text is read.
        while (keep < produced && keep > 0 && (uint8_t(bytes[keep]) & 0xC0) == 0x80) {
            --keep;
        }
        std::memcpy(name, bytes, keep);
    }
    if (serial == nullptr && label == nullptr && state == kVolumeUnchanged) {
        return api::kOk;
    }
    CurrentTime();
    if (serial != nullptr) {
        std::memcpy(sb->s_uuid, serial, 16);
        // Group descriptor checksums take in the UUID, so after a change of serial the seed is
        // derived anew and the descriptors' checksums are recomputed before the flush. Without
        // this each group would fail its check on the next open.
        if (ext2fs_has_group_desc_csum(m_fs)) {
            ext2fs_init_csum_seed(m_fs);
            if (const errcode_t rc = ext2fs_set_gdt_csum(m_fs); rc != 0) {
                return LogError(m_pLog, ConvertExtfsError(rc), __LINE__);
            }
        }
    }
    if (label != nullptr) {
        std::memcpy(sb->s_volume_name, name, 16);
    }
    if (state == kVolumeClean) {
        sb->s_state |= EXT2_VALID_FS;
    } else if (state == kVolumeDirty) {
        sb->s_state &= uint16_t(~EXT2_VALID_FS);
    }
    ext2fs_mark_super_dirty(m_fs);
    errcode_t rc = ext2fs_flush(m_fs);
    if (rc == 0) {
        rc = io_channel_flush(m_fs->io);
    }
    return LogError(m_pLog, ConvertExtfsError(rc), __LINE__);
}

// --- lookup list -------------------------------------------------------------

void CExtFileSystem::SaveLookupInfo(uint64_t ino, CExtDir* dir, const char* name, uint32_t length) {
    // Keep the newest 1023 and put this one in front.
    uint32_t kept = 0;
    // Walks by the address of the link, so an entry can be taken out without knowing the one
    // before it. After a removal `at` already refers to the next entry and must not advance.
    for (LookupInfo** at = &m_lookups; *at != nullptr;) {
        if (++kept >= kMaxLookups) {
            LookupInfo* drop = *at;
            *at = drop->next;
            m_pMM->Free(drop);
            continue;
        }
        at = &(*at)->next;
    }
    auto* info =
        static_cast<LookupInfo*>(m_pMM->Malloc(sizeof(LookupInfo) + length, api::kMallocZero));
    if (info == nullptr) {
        return;
    }
    info->ino = ino;
    info->dir = dir;
    info->dirId = dir != nullptr ? dir->GetObjectID() : 0;
    std::memcpy(info->name, name, length);
    info->name[length] = '\0';
    info->next = m_lookups;
    m_lookups = info;
    if (m_pLog != nullptr && m_pLog->CanTrace(api::kLogDebug1)) {
        m_pLog->Trace(api::kLogDebug1, 6, "CExtFileSystem::SaveLookupInfo [%lu]%s",
                      static_cast<unsigned long>(length), info->name);
    }
}

// The first entry for the inode decides. It may be handed out even when the answer is false, which
// means its directory has been closed and dir is null, so callers must go by the return value and
// not by `out`.
bool CExtFileSystem::GetLookupInfo(uint64_t ino, const LookupInfo** out) const {
    for (const LookupInfo* p = m_lookups; p != nullptr; p = p->next) {
        if (p->ino == ino) {
            if (out != nullptr) {
                *out = p;
            }
            return p->dir != nullptr;
        }
    }
    return false;
}

// Entries of the closed directory keep their place but lose the pointer. OpenByID would otherwise
// call into a directory object that no longer exists; with null it opens the inode through the
// root.
void CExtFileSystem::LookupInfoCloseDir(uint64_t dirId) {
    for (LookupInfo* p = m_lookups; p != nullptr; p = p->next) {
        if (p->dir != nullptr && p->dirId == dirId) {
            p->dir = nullptr;
        }
    }
}

uint32_t CExtFileSystem::LookupCount() const {
    uint32_t n = 0;
    for (const LookupInfo* p = m_lookups; p != nullptr; p = p->next) {
        ++n;
    }
    return n;
}

Result CExtFileSystem::OpenInDir(CExtDir* dir, uint64_t ino, const char* name, uint32_t length,
                                 CFSObject** out) {
    return dir->OpenChild(ino, kNameUtf8, name, length, out);
}

// Opens through the directory the inode was last seen in when that directory is still open, which
// gives the object its parent and name. Otherwise the root stands in as parent and the name is
// empty.
Result CExtFileSystem::OpenByID(uint64_t id, CFSObject** out, bool followLink) {
    if (out == nullptr || m_fs == nullptr || m_pRoot == nullptr) {
        return api::kErrInvalid;
    }
    *out = nullptr;
    CurrentTime();
    if (id == 0 || id > m_fs->super->s_inodes_count) {
        return LogError(m_pLog, api::kErrNoMemory, __LINE__);
    }
    inode_ptr ref;
    if (!ref.take(m_fs, ext2_ino_t(id))) {
        return LogError(m_pLog, api::kErrNoMemory, __LINE__);
    }
    // No links means the inode is free or deleted, with nothing in the tree that leads to it.
    if (ref.get()->i_links_count == 0) {
        ref.reset();
        return api::kErrNotConnected;
    }
    const LookupInfo* info = nullptr;
    Result r;
    if (GetLookupInfo(id, &info)) {
        uint64_t target = id;
        // A relative link has a meaning only from the directory that holds it, so links are
        // followed just when the lookup list knows that directory. In the fallback below the link
        // itself is opened, whatever followLink says. The opened target keeps the name of the
        // link.
        if (followLink && LINUX_S_ISLNK(ref.get()->i_mode)) {
            ext2_ino_t resolved = 0;
            const errcode_t rc = ext2fs_follow_link(m_fs, EXT2_ROOT_INO, info->dir->Ino(),
                                                    ext2_ino_t(id), &resolved);
            if (rc != 0) {
                ref.reset();
                return LogError(m_pLog, ConvertExtfsError(rc), __LINE__);
            }
            target = resolved;
        }
        r = OpenInDir(info->dir, target, info->name, uint32_t(std::strlen(info->name)), out);
    } else {
        r = OpenInDir(static_cast<CExtDir*>(m_pRoot), id, "", 0, out);
    }
    ref.reset();
    return r;
}

// --- object information ------------------------------------------------------

Result CExtFileSystem::GetObjectInfo(uint64_t ino, FileInfo* info, uint8_t kind, const void* name,
                                     uint32_t length) {
    if (info == nullptr || m_fs == nullptr) {
        return api::kErrInvalid;
    }
    inode_ptr ref;
    // Inode numbers in the library have 32 bits. Without the upper limit 0x100000002 would be cut
    // to 2 and quietly describe the root directory.
    if (ino == 0 || ino > 0xFFFFFFFFULL || !ref.take(m_fs, ext2_ino_t(ino))) {
        return LogError(m_pLog, api::kErrNoMemory, __LINE__);
    }
    const ext2_inode& in = *ref.get();
    std::memset(info, 0, sizeof *info);
    info->objectId = ino;
    const uint16_t type = in.i_mode & 0xF000;
    // Directories, links and regular files have their own answers; devices, pipes and sockets
    // share the value in the last arm.
    uint32_t attributes = type == LINUX_S_IFDIR   ? kAttrDirectory
                          : type == LINUX_S_IFLNK ? kAttrSymLink
                          : type == LINUX_S_IFREG ? 0
                                                  : 0x80000000u;
    // Read-only means that nobody may write: mode 0444 gets the attribute, mode 0644 does not
    // because the owner's write bit is set.
    if ((in.i_mode & 0222) == 0) {
        attributes |= kAttrReadOnly;
    }
    attributes |= 0x8000000u;
    // Looks only for a separate attribute block, the same place ListEa and GetEa read from.
    // Attributes kept inside the inode do not set the bit.
    if (ext2fs_file_acl_block(m_fs, &in) != 0) {
        attributes |= kAttrHasEa;
    }
    info->attributes = attributes;
    info->attributes2 = in.i_flags;
    info->mode = in.i_mode;
    info->uid = inode_uid(in);
    info->gid = inode_gid(in);
    info->links = in.i_links_count;
    if (type == LINUX_S_IFCHR || type == LINUX_S_IFBLK) {
        // Device numbers are stored in one of two slots. The first holds the old form with 8 bits
        // each for major and minor, so 0x0801 is major 8, minor 1; when it is zero the second slot
        // is passed on as it stands. SetObjectInfo writes the second slot and zeroes the first, so
        // its value reads back unchanged.
        if (in.i_block[0] != 0) {
            const uint32_t d = in.i_block[0];
            info->device = ((d >> 8) & 0xFF) << 8 | (d & 0xFF);
        } else {
            const uint32_t d = in.i_block[1];
            info->device = d;
        }
    }
    // The base inode structure used here has no creation time, so the modification time stands in
    // for it. SetObjectInfo mirrors this by storing a given creation time as the modification
    // time.
    info->creationTime = TimeUnixToVOZD(in.i_mtime);
    info->writeTime = TimeUnixToVOZD(in.i_mtime);
    info->accessTime = TimeUnixToVOZD(in.i_atime);
    info->changeTime = TimeUnixToVOZD(in.i_ctime);
    info->dataSize = EXT2_I_SIZE(&in);
    info->allocatedSize =
        uint64_t(ext2fs_get_stat_i_blocks(m_fs, const_cast<ext2_inode*>(&in))) * 512;
    // `in` refers into the cached inode and must not be used past this point.
    ref.reset();
    const uint32_t unit = NameUnitSize(kind);
    if (name != nullptr && unit != 0) {
        // One unit is held back for the terminator, which the memset above has already put there.
        // A longer name is cut to what fits and nameLength gives the units kept.
        const uint32_t room = uint32_t(sizeof info->name) / unit - 1;
        const uint32_t n = std::min(length, room);
        std::memcpy(info->name, name, size_t(n) * unit);
        info->nameLength = uint16_t(n);
        info->nameKind = kind;
    }
    return api::kOk;
}

// `which` selects the fields of `info` to apply; the others are ignored. The changes are made in
// the cached inode and then pushed out by the flush at the end, after BeginWrite has taken the
// clean mark off.
Result CExtFileSystem::SetObjectInfo(uint64_t ino, const FileInfo* info, uint32_t which) {
    if (ReadOnly()) {
        return LogError(m_pLog, api::kErrReadOnly, __LINE__);
    }
    if (info == nullptr || m_fs == nullptr) {
        return api::kErrInvalid;
    }
    if (const Result w = BeginWrite(); w != api::kOk) {
        return w;
    }
    inode_ptr ref;
    if (ino == 0 || ino > 0xFFFFFFFFULL || !ref.take(m_fs, ext2_ino_t(ino))) {
        return LogError(m_pLog, api::kErrNoMemory, __LINE__);
    }
    CurrentTime();
    ext2_inode& in = *ref.get();
    if ((which & kSetAttributes2) != 0) {
        // Only the bits in the mask can be changed from outside; the rest keep what the volume
        // has. Stored flags 0x80000 with a requested 0x10 give 0x80010.
        constexpr uint32_t kUserFlags = 0xF9;
        in.i_flags = (in.i_flags & ~kUserFlags) | (info->attributes2 & kUserFlags);
    }
    // Replaces the whole mode and owner, and so takes precedence: kSetAttributes is not looked at
    // when this bit is set. Owner numbers are split into halves, 100000 (0x186A0) going in as
    // 0x86A0 low and 1 high.
    if ((which & 0x200) != 0) {
        in.i_mode = info->mode;
        in.i_uid = uint16_t(info->uid);
        in.osd2.linux2.l_i_uid_high = uint16_t(info->uid >> 16);
        in.i_gid = uint16_t(info->gid);
        in.osd2.linux2.l_i_gid_high = uint16_t(info->gid >> 16);
        const uint16_t type = in.i_mode & 0xF000;
        if (type == LINUX_S_IFCHR || type == LINUX_S_IFBLK) {
            in.i_block[0] = 0;
            in.i_block[1] = info->device;
        }
    } else if ((which & kSetAttributes) != 0) {
        // Read-only takes away all write bits, 0644 becoming 0444. Other nonzero attributes add
        // the write bits the umask allows: with umask 022 that is 0200, and 0444 becomes 0644.
        // Attributes of zero add the read bits as well.
        if (info->attributes != 0 && (info->attributes & kAttrReadOnly) != 0) {
            in.i_mode &= uint16_t(~0222);
        } else if (info->attributes != 0) {
            in.i_mode |= uint16_t(0222 & ~m_umask);
        } else {
            in.i_mode |= uint16_t(0666 & ~m_umask);
        }
    }
    if ((which & 0x20) != 0) {
        in.i_ctime = TimeVOZDToUnix(info->changeTime);
    }
    if ((which & kSetAccessTime) != 0) {
        in.i_atime = TimeVOZDToUnix(info->accessTime);
    }
    // Creation and write time share one field, so the order matters: when both are asked for, the
    // write time below overwrites this one.
    if ((which & kSetCreationTime) != 0) {
        in.i_mtime = TimeVOZDToUnix(info->creationTime);
    }
    if ((which & kSetWriteTime) != 0) {
        in.i_mtime = TimeVOZDToUnix(info->writeTime);
    }
    // Written now, so that an open library file on the inode sees it too.
    InodeCache* cache = InodeCache::Of(m_fs);
    cache->setDirty(ext2_ino_t(ino));
    errcode_t rc = cache->flush(ext2_ino_t(ino));
    const errcode_t rrc = ref.reset();
    if (rc == 0) {
        rc = rrc;
    }
    if (rc != 0) {
        NoteFailure();
    }
    return LogError(m_pLog, ConvertExtfsError(rc), __LINE__);
}

// --- extended attributes (read only) -----------------------------------------

namespace {

constexpr uint32_t kEaMagic = 0xEA020000;

// Frees the block on each way out of ListEa and GetEa. `mm` has to be set before `data`, since the
// destructor uses it as soon as data is not null.
struct EaBlock {
    uint8_t* data = nullptr;
    api::IBaseMemoryManager* mm = nullptr;
    ~EaBlock() {
        if (data != nullptr) {
            mm->Free(data);
        }
    }
};

// The inode's attribute block, read and checked by the library; no data
// when the inode has none.
Result ReadEaBlock(ext2_filsys fs, api::IBaseMemoryManager* mm, api::IBaseLog* log, uint64_t ino,
                   EaBlock* block) {
    inode_ptr ref;
    if (!ref.take(fs, ext2_ino_t(ino))) {
        return LogError(log, api::kErrNoMemory, __LINE__);
    }
    // The reference is needed only for the block number and goes back before the attribute block
    // is read. No block gives kOk with data left null, which callers must test before walking it.
    const blk64_t blk = ext2fs_file_acl_block(fs, ref.get());
    ref.reset();
    if (blk == 0) {
        return api::kOk;
    }
    block->mm = mm;
    block->data = static_cast<uint8_t*>(mm->Malloc(fs->blocksize, 0));
    if (block->data == nullptr) {
        return LogError(log, api::kErrNoMemory, __LINE__);
    }
    if (const errcode_t rc = ext2fs_read_ext_attr3(fs, blk, block->data, ext2_ino_t(ino));
        rc != 0) {
        return LogError(log, ConvertExtfsError(rc), __LINE__);
    }
    return api::kOk;
}

// Walks the entries of an attribute block; the callback answers false to
// stop. kErrInconsistent for an entry that leaves the block.
template <typename Fn>
Result WalkEa(const uint8_t* block, uint32_t size, Fn fn) {
    if (Get32(block) != kEaMagic) {
        return api::kErrInconsistent;
    }
    // Entries start after the 32-byte header, and four zero bytes or the end of the block finish
    // the list. Each has a fixed part of 16 bytes followed by its name, so the fixed part is
    // checked against the block before its fields are read, and the name before it is used.
    for (uint32_t at = 32; at + 4 <= size && Get32(block + at) != 0;) {
        if (at + 16 > size) {
            return api::kErrInconsistent;
        }
        const uint8_t nameLength = block[at];
        const uint16_t valueOffset = Get16(block + at + 2);
        const uint32_t valueInode = Get32(block + at + 4);
        const uint32_t valueSize = Get32(block + at + 8);
        if (at + 16 + nameLength > size) {
            return api::kErrInconsistent;
        }
        // The offset is checked first so that the subtraction cannot wrap. A value held in an
        // inode of its own has no bytes in this block, so the limit does not apply and the
        // callback gets a null pointer for it.
        if (valueInode == 0 && (valueOffset > size || valueSize > size - valueOffset)) {
            return api::kErrInconsistent;
        }
        if (!fn(reinterpret_cast<const char*>(block + at + 16), nameLength,
                valueInode == 0 ? block + valueOffset : nullptr, valueSize)) {
            break;
        }
        // Past the fixed part and the name, rounded up to a multiple of 4. An entry at 32 with a
        // 5-byte name ends at 53, and the next begins at (32 + 5 + 19) & ~3 = 56.
        at = (at + nameLength + 19) & ~3u;
    }
    return api::kOk;
}

}  // namespace

// Returns the names one after another, each ended by a zero byte, and in `needed` the room for all
// of them. An inode without an attribute block gives kOk and 0.
Result CExtFileSystem::ListEa(uint64_t ino, void* buffer, uint32_t size, uint32_t* needed) {
    if (needed != nullptr) {
        *needed = 0;
    }
    if (m_fs == nullptr) {
        return api::kErrInvalid;
    }
    EaBlock block;
    if (const Result r = ReadEaBlock(m_fs, m_pMM, m_pLog, ino, &block);
        r != api::kOk || block.data == nullptr) {
        return r;
    }
    uint32_t used = 0, total = 0;
    bool full = false;
    auto* out = static_cast<char*>(buffer);
    Result r = WalkEa(block.data, m_fs->blocksize,
                      [&](const char* name, uint8_t length, const uint8_t*, uint32_t) {
                          // The total goes on counting after the buffer is full, but nothing more
                          // is copied, so the output is an unbroken start of the list. Names of 1,
                          // 3 and 1 characters need 2 + 4 + 2 = 8 bytes: a 5-byte buffer gets only
                          // the first, though the third would still fit. A null buffer serves to
                          // ask for the size.
                          total += length + 1u;
                          if (!full && out != nullptr && used + length + 1u <= size) {
                              std::memcpy(out + used, name, length);
                              out[used + length] = '\0';
                              used += length + 1u;
                          } else {
                              full = true;
                          }
                          return true;
                      });
    if (r == api::kOk && full) {
        r = api::kErrMoreData;
    }
    if (needed != nullptr) {
        *needed = total;
    }
    return r;
}

// A name that is not found gives kOk with a length of 0. With a null buffer only the length is
// returned.
Result CExtFileSystem::GetEa(uint64_t ino, const char* name, uint32_t nameLength, void* buffer,
                             uint32_t size, uint32_t* valueLength) {
    if (valueLength != nullptr) {
        *valueLength = 0;
    }
    if (m_fs == nullptr || name == nullptr) {
        return api::kErrInvalid;
    }
    EaBlock block;
    if (const Result r = ReadEaBlock(m_fs, m_pMM, m_pLog, ino, &block);
        r != api::kOk || block.data == nullptr) {
        return r;
    }
    Result found = api::kOk;
    Result r = WalkEa(block.data, m_fs->blocksize,
                      [&](const char* entry, uint8_t length, const uint8_t* value, uint32_t vsize) {
                          if (length != nameLength || std::memcmp(entry, name, length) != 0) {
                              return true;
                          }
                          if (valueLength != nullptr) {
                              *valueLength = vsize;
                          }
                          if (buffer != nullptr) {
                              // The length has been reported already, so the caller can come back
                              // with a larger buffer. A value kept in its own inode ends here too,
                              // whatever the buffer's size, because its bytes are not in this
                              // block.
                              if (vsize > size || value == nullptr) {
                                  found = api::kErrMoreData;
                              } else {
                                  std::memcpy(buffer, value, vsize);
                              }
                          }
                          return false;
                      });
    return r != api::kOk ? r : found;
}

// --- control codes -----------------------------------------------------------

namespace {

// The least input and output a code needs, where 0 means that nothing is checked. With `handle`
// set the input begins with the 8-byte pointer of an open object. Handlers rely on these minimums
// and read and write that far without asking again.
struct CodeSize {
    uint64_t code;
    size_t in, out;
    bool handle;
};

constexpr CodeSize kCodes[] = {
    {kIoctlFsType, 0, 8, false},
    {kIoctlVolumeBitmap, 4, 8, false},
    {kIoctlBytesPerVolume, 0, 8, false},
    {kIoctlBlockToOffset, 4, 8, false},
    {kIoctlOffsetToBlock, 8, 4, false},
    {kIoctlGetDirty, 0, 4, false},
    {kIoctlSetDirty, 0, 0, false},
    {kIoctlClearDirty, 0, 0, false},
    {kIoctlVolumeInfo, 0, 200, false},
    {kIoctlQueryExtend, 0, 8, false},
    {kIoctlExtend, 24, 0, false},
    {kIoctlQueryShrink, 0, 8, false},
    {kIoctlShrink, 0, 0, false},
    {kIoctlBadBlocks, 0, 12, false},
    {kIoctlRetrievalPointers, 32, 16, true},
    {kIoctlObjectSizes, 16, 32, true},
};

}  // namespace

Result CExtFileSystem::IoControl(uint64_t code, const void* in, size_t inLength, void* out,
                                 size_t outLength, size_t* returned) {
    if (m_pLog != nullptr) {
        m_pLog->Trace(api::kLogTrace, 4,
                      "CExtFileSystem::IoControl: %u, [0x%p, 0x%x], [0x%p, 0x%x]", unsigned(code),
                      in, unsigned(inLength), out, unsigned(outLength));
    }
    size_t local = 0;
    // m_returned can point at a local variable and the other members at the caller's buffers, so
    // they hold only for the duration of this call. The handlers may be reached through here
    // alone, and two control calls on one volume must not overlap.
    m_returned = returned != nullptr ? returned : &local;
    *m_returned = 0;
    m_in = in;
    m_inLength = inLength;
    m_out = out;
    m_outLength = outLength;
    m_object = nullptr;
    const CodeSize* entry = nullptr;
    for (const CodeSize& c : kCodes) {
        if (c.code == code) {
            entry = &c;
        }
    }
    if (entry == nullptr) {
        if (m_pLog != nullptr) {
            m_pLog->Error(int32_t(api::kErrNotSupported), kSource, __LINE__,
                          "CExtFileSystem::IoControl: I/O code %u is not implemented",
                          unsigned(code));
        }
        return api::kErrNotSupported;
    }
    const char* problem = nullptr;
    if (entry->in != 0 && (in == nullptr || inLength < entry->in)) {
        problem = "Input buffer is too small";
    } else if (entry->out != 0 && out == nullptr) {
        problem = "No output buffer";
    } else if (entry->out != 0 && outLength < entry->out) {
        problem = "Output buffer is too small to return any data";
    }
    if (problem != nullptr) {
        if (m_pLog != nullptr) {
            m_pLog->Error(int32_t(api::kErrInvalid), kSource, __LINE__, "%s", problem);
        }
        return api::kErrInvalid;
    }
    if (entry->handle) {
        uint64_t handle = 0;
        // The handle is a raw pointer supplied by the caller, so it is looked up among the open
        // objects before anything is read through it.
        std::memcpy(&handle, in, 8);
        auto* object = reinterpret_cast<CFSObject*>(uintptr_t(handle));
        // Only an object of this volume's open tree is ever touched.
        if (object == nullptr || !IsOpenObject(object)) {
            if (m_pLog != nullptr) {
                m_pLog->Error(int32_t(api::kErrInvalid), kSource, __LINE__,
                              "Invalid object handle %p", static_cast<void*>(object));
            }
            return api::kErrInvalid;
        }
        m_object = object;
    }
    if (m_fs == nullptr) {
        return api::kErrInvalid;
    }
    const uint64_t bs = m_fs->blocksize;
    const uint64_t total = ext2fs_blocks_count(m_fs->super);
    switch (code) {
        case kIoctlFsType:
            Put64(out, kExtTypeBit);
            *m_returned = 8;
            return api::kOk;
        case kIoctlVolumeBitmap:
            return OnVolumeBitmap();
        case kIoctlBytesPerVolume:
            Put64(out, total * bs);
            *m_returned = 8;
            return api::kOk;
        case kIoctlBlockToOffset: {
            // Widened before the multiplication so that high block numbers do not overflow: block
            // 3 of 4096 bytes starts at 12288. The limit here and in the reverse code is the end
            // of the device, not of the volume.
            const uint64_t offset = uint64_t(Get32(in)) * bs;
            if (offset >= m_pDevice->GetNumberOfBytes()) {
                return LogError(m_pLog, api::kErrInvalid, __LINE__);
            }
            Put64(out, offset);
            *m_returned = 8;
            return api::kOk;
        }
        case kIoctlOffsetToBlock: {
            uint64_t offset = 0;
            std::memcpy(&offset, in, 8);
            if (offset >= m_pDevice->GetNumberOfBytes()) {
                return LogError(m_pLog, api::kErrInvalid, __LINE__);
            }
            Put32(out, uint32_t(offset / bs));
            *m_returned = 4;
            return api::kOk;
        }
        case kIoctlGetDirty:
            // Once BeginWrite has run this reports dirty, even for a volume that was clean when
            // opened, until the mark is set again.
            Put32(out, (m_fs->super->s_state & EXT2_VALID_FS) != 0 ? 0 : 1);
            *m_returned = 4;
            return api::kOk;
        case kIoctlSetDirty:
            return OnSetDirty(true);
        case kIoctlClearDirty:
            return OnSetDirty(false);
        case kIoctlVolumeInfo:
            return OnVolumeInformation();
        case kIoctlBadBlocks:
            return OnBadBlocks();
        case kIoctlRetrievalPointers:
            return OnRetrievalPointers();
        case kIoctlObjectSizes:
            return OnObjectSizes();
        case kIoctlQueryShrink:
            return OnQueryFsShrink();
        case kIoctlShrink:
            return OnFsShrink();
        case kIoctlQueryExtend:
            return OnQueryFsExtend();
        case kIoctlExtend:
            return OnFsExtend();
        default:
            return api::kErrNotSupported;
    }
}

Result CExtFileSystem::OnSetDirty(bool dirty) {
    if (ReadOnly()) {
        return LogError(m_pLog, api::kErrReadOnly, __LINE__);
    }
    CurrentTime();
    // Asked for explicitly: the close keeps this state.
    m_wasValid = !dirty;
    if (dirty) {
        m_fs->super->s_state &= uint16_t(~EXT2_VALID_FS);
    } else {
        m_fs->super->s_state |= EXT2_VALID_FS;
    }
    // The state lives in the primary superblock; the backups keep theirs.
    m_fs->flags |= EXT2_FLAG_MASTER_SB_ONLY;
    ext2fs_mark_super_dirty(m_fs);
    errcode_t rc = ext2fs_flush(m_fs);
    m_fs->flags &= ~EXT2_FLAG_MASTER_SB_ONLY;
    if (rc == 0) {
        rc = io_channel_flush(m_fs->io);
    }
    return LogError(m_pLog, ConvertExtfsError(rc), __LINE__);
}

Result CExtFileSystem::OnVolumeInformation() {
    VOZD_VOLUME_INFO info;
    std::memset(&info, 0, sizeof info);
    // Neither the name nor the label is terminated by these copies beyond the zeros already in
    // `info`, and the serial is just the first 8 of the UUID's 16 bytes.
    std::memcpy(info.fsName, GetFsName(), 4);
    std::memcpy(info.label, m_fs->super->s_volume_name, 16);
    std::memcpy(&info.serial, m_fs->super->s_uuid, 8);
    // How far a triple indirect block reaches, with 4-byte block numbers. Blocks of 4096 bytes
    // hold 1024 of them, and 1024 * 1024 * 1024 * 4096 bytes are 4 TiB.
    const uint64_t per = m_fs->blocksize / 4;
    info.lastByteOffset = per * per * per * m_fs->blocksize;
    info.maxNameLength = 255;
    info.flags = 3 | (ReadOnly() ? kVolReadOnly : 0);
    std::memcpy(m_out, &info, sizeof info);
    *m_returned = sizeof info;
    return api::kOk;
}

// The output is the first block, the number of valid bits, then the map with one bit per block,
// set when it is used. When it does not all fit, kErrMoreData tells the caller to ask again from
// the first block plus the bits received.
Result CExtFileSystem::OnVolumeBitmap() {
    const uint64_t total = ext2fs_blocks_count(m_fs->super);
    const uint32_t wanted = Get32(m_in);
    if (wanted > total) {
        return LogError(m_pLog, api::kErrInvalid, __LINE__);
    }
    if (m_outLength == 8) {
        return LogError(m_pLog, api::kErrBufferTooSmall, __LINE__);
    }
    // Rounded down to a whole byte so that the map can be copied without shifting: a request for
    // block 13 is answered from block 8, and the output says so.
    const uint64_t start = wanted & ~7u;
    const size_t bytes = size_t((total + 7) / 8);
    auto* bitmap = static_cast<uint8_t*>(m_pMM->Malloc(bytes + 1, api::kMallocZero));
    if (bitmap == nullptr) {
        return LogError(m_pLog, api::kErrNoMemory, __LINE__);
    }
    uint64_t first = 0, last = 0;
    if (!get_block_bitmap(m_fs, bitmap, &first, &last)) {
        m_pMM->Free(bitmap);
        return LogError(m_pLog, api::kErrInconsistent, __LINE__);
    }
    if (first == 1) {
        // Bit 0 of the library's map is block 1: shift so bit n is block n,
        // and block 0 (boot area) reads as used.
        uint8_t carry = 1;
        // Each byte moves up by one bit and takes the top bit of the byte before. With blocks 1
        // and 2 in use the first byte goes from 0x03 to 0x07, the lowest bit being block 0.
        for (size_t i = 0; i < bytes; ++i) {
            const uint8_t next = uint8_t(bitmap[i] >> 7);
            bitmap[i] = uint8_t(bitmap[i] << 1) | carry;
            carry = next;
        }
    }
    auto* out = static_cast<uint8_t*>(m_out);
    const size_t room = m_outLength - 8;
    const size_t from = size_t(start / 8);
    const size_t left = bytes - from;
    const size_t n = std::min(room, left);
    std::memcpy(out + 8, bitmap + from, n);
    m_pMM->Free(bitmap);
    uint64_t bits = uint64_t(n) * 8;
    // The last byte may reach past the volume. With 20 blocks 3 bytes are copied, which is 24
    // bits, and the count is cut to 20.
    if (start + bits > total) {
        bits = total - start;
    }
    Put32(out, uint32_t(start));
    Put32(out + 4, uint32_t(bits));
    *m_returned = n + 8;
    return n < left ? api::kErrMoreData : api::kOk;
}

Result CExtFileSystem::OnBadBlocks() {
    ext2_badblocks_list list = nullptr;
    errcode_t rc = ext2fs_read_bb_inode(m_fs, &list);
    if (rc != 0) {
        return LogError(m_pLog, ConvertExtfsError(rc), __LINE__);
    }
    const int count = list != nullptr ? ext2fs_u32_list_count(list) : 0;
    auto* out = static_cast<uint8_t*>(m_out);
    std::memset(out, 0, 12);
    // The count is that of the whole list even when not all of it fits, so a caller who gets
    // kErrMoreData can work out the size to bring.
    Put32(out, uint32_t(count));
    size_t used = 4;
    bool full = false;
    if (count > 0) {
        ext2_badblocks_iterate it = nullptr;
        if (ext2fs_badblocks_list_iterate_begin(list, &it) == 0) {
            blk_t blk = 0;
            while (ext2fs_badblocks_list_iterate(it, &blk) != 0) {
                // Each bad block takes 8 bytes, its number and a run length of 1, after the 4-byte
                // count. A 20-byte buffer holds two. At least 12 bytes are reported as returned,
                // zeroed when the list is empty.
                if (used + 8 > m_outLength) {
                    full = true;
                    break;
                }
                Put32(out + used, blk);
                Put32(out + used + 4, 1);
                used += 8;
            }
            ext2fs_badblocks_list_iterate_end(it);
        }
    }
    ext2fs_badblocks_list_free(list);
    *m_returned = std::max<size_t>(12, used);
    return full ? api::kErrMoreData : api::kOk;
}

Result CExtFileSystem::OnObjectSizes() {
    if (!m_object->IsDir() && !m_object->IsFile()) {
        return LogError(m_pLog, api::kErrBadObjectKind, __LINE__);
    }
    inode_ptr ref;
    if (!ref.take(m_fs, ext2_ino_t(m_object->GetObjectID()))) {
        return LogError(m_pLog, api::kErrNoMemory, __LINE__);
    }
    auto* out = static_cast<uint8_t*>(m_out);
    std::memset(out, 0, 32);
    Put64(out, uint64_t(ext2fs_get_stat_i_blocks(m_fs, ref.get())) * 512);
    Put64(out + 8, EXT2_I_SIZE(ref.get()));
    ref.reset();
    *m_returned = 32;
    return api::kOk;
}

// Lists the runs of a file or directory from a given block on. Each pair holds the block after the
// run and the run's place on the volume, so a run begins where the previous one ended, the first
// at the block in the output's header.
Result CExtFileSystem::OnRetrievalPointers() {
    if (!m_object->IsDir() && !m_object->IsFile()) {
        return LogError(m_pLog, api::kErrBadObjectKind, __LINE__);
    }
    const auto* in = static_cast<const uint8_t*>(m_in);
    uint64_t must = 0;
    std::memcpy(&must, in + 16, 8);
    if (must != 0) {
        return LogError(m_pLog, api::kErrInvalid, __LINE__);
    }
    const uint32_t firstWanted = Get32(in + 28);
    const ext2_ino_t ino = ext2_ino_t(m_object->GetObjectID());
    inode_ptr ref;
    if (!ref.take(m_fs, ino)) {
        return LogError(m_pLog, api::kErrNoMemory, __LINE__);
    }
    const uint64_t bs = m_fs->blocksize;
    // Rounded up to whole blocks: 10000 bytes in blocks of 4096 make 3. A start at or beyond this
    // gives no pairs and kOk.
    const uint64_t end = (EXT2_I_SIZE(ref.get()) + bs - 1) / bs;
    auto* out = static_cast<uint8_t*>(m_out);
    Put32(out, 0);
    Put32(out + 4, firstWanted);
    *m_returned = 16;
    const size_t capacity = (m_outLength - 8) / 8;
    uint32_t runs = 0;
    Result r = api::kOk;
    for (uint64_t lblk = firstWanted; lblk < end;) {
        // Checked before the next run is fetched, so a list that exactly fills the buffer still
        // ends with kOk. Otherwise the caller goes on from the end of the last run it received.
        if (runs == capacity) {
            r = api::kErrMoreData;
            break;
        }
        blk64_t pblk = 0, run = 0;
        const errcode_t rc = ext2fs_inode_iterate(m_fs, ino, ref.get(), nullptr, false, lblk,
                                                  end - lblk, 0, &pblk, &run, nullptr);
        // A run of length 0 would leave lblk where it is and the loop would never end, so it is
        // treated as an error. The runs found so far remain in the output.
        if (rc != 0 || run == 0) {
            r = LogError(m_pLog, ConvertExtfsError(rc != 0 ? rc : EXT2_ET_INVALID_ARGUMENT),
                         __LINE__);
            break;
        }
        if (m_pLog != nullptr && m_pLog->CanTrace(api::kLogDebug1)) {
            m_pLog->Trace(api::kLogDebug1, 6, "IOCTL Extents vcn=%d lcn=%d len=%d", int(lblk),
                          int(pblk), int(run));
        }
        // Blocks 0 to 2 at 100, a hole at 3 and block 4 at 200 give the pairs (3, 100), (4,
        // 0xFFFFFFFF) and (5, 200), and 16 + 2 * 8 = 32 bytes returned. Count and length are
        // updated with each run, so the output is consistent whenever the loop stops.
        Put32(out + 8 + runs * 8, uint32_t(lblk + run));
        Put32(out + 12 + runs * 8, pblk == 0 ? 0xFFFFFFFFu : uint32_t(pblk));
        ++runs;
        Put32(out, runs);
        *m_returned = 16 + size_t(runs - 1) * 8;
        lblk += run;
    }
    ref.reset();
    return r;
}

// Without the resizer beside this object the resize codes are refused.
#ifndef EXTFS_HAVE_RESIZER
Result CExtFileSystem::GetLastUsedBlock(uint32_t* count) {
    if (count == nullptr) {
        return api::kErrInvalid;
    }
    uint64_t first = 0, last = 0;
    if (m_fs == nullptr || !get_block_bitmap(m_fs, nullptr, &first, &last)) {
        return api::kErrInconsistent;
    }
    blk64_t b = ext2fs_blocks_count(m_fs->super) - 1;
    while (b >= 1 && !ext2fs_test_block_bitmap2(m_fs->block_map, b)) {
        --b;
    }
    *count = uint32_t(b + 1);
    return api::kOk;
}
Result CExtFileSystem::OnQueryFsShrink() {
    return api::kErrNotSupported;
}
Result CExtFileSystem::OnFsShrink() {
    return api::kErrNotSupported;
}
Result CExtFileSystem::OnQueryFsExtend() {
    return api::kErrNotSupported;
}
Result CExtFileSystem::OnFsExtend() {
    return api::kErrNotSupported;
}
#endif

// --- probe -------------------------------------------------------------------

Result ExtfsInfo(api::IDeviceRWBlock* device, api::IBaseMemoryManager*, api::IBaseLog* log,
                 uint32_t) {
    if (device == nullptr) {
        return api::kErrInvalid;
    }
    io_channel io = nullptr;
    errcode_t rc = block_open("probe", 0, &io);
    if (rc != 0) {
        const Result r = ConvertExtfsError(rc);
        if (log != nullptr) {
            log->Error(int32_t(r), kSource, __LINE__, "ExtfsInfo ERROR open");
        }
        return r;
    }
    char option[64];
    // Channel options are text, so the device pointer travels as a number in the string. It has to
    // be set before the block size and the read, which need the device.
    MakeOption(option, kRwBlockOption, uint64_t(reinterpret_cast<uintptr_t>(device)));
    rc = io_channel_set_options(io, option);
    if (rc == 0) {
        rc = block_set_blksize(io, 1024);
    }
    if (rc != 0) {
        block_close(io);
        const Result r = ConvertExtfsError(rc);
        if (log != nullptr) {
            log->Error(int32_t(r), kSource, __LINE__, "ExtfsInfo ERROR set_options");
        }
        return r;
    }
    uint8_t raw[1024];
    // The superblock sits 1024 bytes into the volume whatever the volume's own block size, which
    // makes it block 1 of a channel set to 1024-byte blocks. The channel is closed before the
    // result is looked at, so both outcomes release it.
    rc = block_read_blk64(io, 1, 1, raw);
    block_close(io);
    if (rc != 0) {
        const Result r = ConvertExtfsError(rc);
        if (log != nullptr) {
            log->Error(int32_t(r), kSource, __LINE__, "ExtfsInfo ERROR read super");
        }
        return r;
    }
    ext2_super_block sb;
    std::memcpy(&sb, raw, sizeof sb);
    auto fail = [&](Result r, const char* text) {
        if (log != nullptr) {
            log->Error(int32_t(r), kSource, __LINE__, "%s", text);
        }
        return r;
    };
    if (sb.s_magic != EXT2_SUPER_MAGIC) {
        if (log != nullptr) {
            log->Error(int32_t(api::kErrInconsistent), kSource, __LINE__,
                       "ExtfsInfo ERROR s_magic=%x", unsigned(sb.s_magic));
        }
        return api::kErrInconsistent;
    }
    if (sb.s_rev_level >= 2) {
        if (log != nullptr) {
            log->Error(int32_t(api::kErrNotRecognised), kSource, __LINE__,
                       "ExtfsInfo ERROR s_rev_level=%d", int(sb.s_rev_level));
        }
        return api::kErrNotRecognised;
    }
    if (sb.s_log_block_size >= 22) {
        return fail(api::kErrInconsistent, "ExtfsInfo ERROR block_size");
    }
    // Revision 0 has no inode size field, its inodes being 128 bytes, so the value is tested for
    // revision 1 only.
    if (sb.s_rev_level == 1 && sb.s_inode_size < 128) {
        return fail(api::kErrInconsistent, "ExtfsInfo ERROR inode_size");
    }
    // What the library itself can work on, not a list of our own.
    if ((sb.s_feature_compat & ~uint32_t(EXT2_LIB_FEATURE_COMPAT_SUPP)) != 0 ||
        (sb.s_feature_incompat & ~uint32_t(EXT2_LIB_FEATURE_INCOMPAT_SUPP)) != 0 ||
        (sb.s_feature_ro_compat & ~uint32_t(EXT2_LIB_FEATURE_RO_COMPAT_SUPP)) != 0) {
        return fail(api::kErrNotRecognised, "ExtfsInfo ERROR s_features");
    }
    if ((sb.s_feature_incompat & EXT3_FEATURE_INCOMPAT_JOURNAL_DEV) != 0) {
        return fail(api::kErrNotRecognised, "ExtfsInfo ERROR journal_dev");
    }
    // Tested last, so this answer is given only for a volume that passed all the checks above. It
    // also covers a volume whose clean mark is off, as BeginWrite leaves it until the close; Init
    // itself refuses only a journal that needs recovery, and only for writing.
    if ((sb.s_feature_incompat & EXT3_FEATURE_INCOMPAT_RECOVER) != 0 ||
        (sb.s_state & EXT2_VALID_FS) == 0) {
        return fail(api::kErrJournalNotEmpty, "ExtfsInfo ERROR need recovery");
    }
    if (log != nullptr) {
        log->Trace(api::kLogTrace, 4, "ExtfsInfo s_state %d", int(sb.s_state));
    }
    return api::kOk;
}

}  // namespace VOZD::ExtFS
