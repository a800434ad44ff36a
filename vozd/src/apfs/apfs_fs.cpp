/*
 * Mounts an APFS container as one Unix-style file system and answers the control codes that need
 * APFS knowledge. InitFS creates the container object, lets it read the device and then opens the
 * root directory; the other calls reach volumes and trees through Container(), which is null until
 * then. Control codes take their arguments and leave their replies in the shared m_io members, so
 * a handler has meaning only during one call. The free function at the end wraps a short-lived
 * object of the class to copy out the used-block bitmap and nothing else.
 */
#include "vozd/src/apfs/apfs_fs.h"

#include <algorithm>
#include <cstring>

#include "core/api/rwblock.h"
#include "vozd/src/apfs/apfs_compress.h"
#include "vozd/src/apfs/apfs_dir.h"
#include "vozd/src/apfs/apfs_super.h"
#include "vozd/src/apfs/apfs_tree.h"
#include "vozd/src/apfs/apfs_volume.h"

namespace VOZD {
namespace apfs {

namespace {

// Goes to the log with the line number of each error, so the pair names the place that failed.
constexpr const char kSource[] = "voz/vozd/src/apfs/apfsfs";
constexpr uint64_t kRootInode = 2;
constexpr uint64_t kPrivateDir = 3;

}  // namespace

CApfsFileSystem::CApfsFileSystem(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm,
                                 api::ITime* time, api::IBaseLog* log)
    : CUnixFileSystem(mm, sm, time, log) {}

// Dtor runs from here because virtual calls it makes still reach this class's overrides; in the
// base destructor they no longer would.
CApfsFileSystem::~CApfsFileSystem() {
    Dtor();
}

// The object deletes itself, so the caller must not touch it afterwards.
void CApfsFileSystem::Destroy() {
    delete this;
}

// Returns the code it was given, so a failing path can log and return in one statement. The log
// may be null, as it is under ApfsGetVolumeMetaBitmap.
Result CApfsFileSystem::LogError(Result code, int line) const {
    if (m_pLog != nullptr) {
        m_pLog->Error(int32_t(code), kSource, uint64_t(line));
    }
    return code;
}

// The cast holds because InitFS creates m_pSuper with this very type. The result is null before
// the mount and after a failed container Init.
CApfsSuperBlock* CApfsFileSystem::Container() const {
    return static_cast<CApfsSuperBlock*>(m_pSuper);
}

// Has to run before InitFS, which hands the stored parameters to the container. Parameters meant
// for another file system type are refused and leave m_params as it was.
Result CApfsFileSystem::PreInit(const PreInitParams* params) {
    if (params == nullptr || params->targetType != kApfsType) {
        return api::kErrInvalid;
    }
    m_params = *params;
    return api::kOk;
}

Result CApfsFileSystem::InitFS(uint64_t* status) {
    // A container object that is already there is initialised again rather than replaced.
    if (m_pSuper == nullptr) {
        m_pSuper = new (m_pMM) CApfsSuperBlock(m_pMM, m_pLog);
        if (m_pSuper == nullptr) {
            return LogError(api::kErrNoMemory, __LINE__);
        }
    }
    Result rc =
        Container()->Init(this, m_pDevice, m_pStrMan, m_pTime, m_mountFlags, m_params, status);
    if (rc != api::kOk) {
        // Dropping the half-made container makes Container() null again, and a later InitFS starts
        // with a new one.
        delete m_pSuper;
        m_pSuper = nullptr;
        return rc;
    }
    // A container may be readable and still hold no volume; there is then no root directory to
    // open.
    if (Container()->VolumesInUse() == 0) {
        return LogError(api::kErrNoRoot, __LINE__);
    }
    if (m_pLog != nullptr) {
        m_pLog->Trace(8, 4, "Volume inited as APFS (%s)", IsReadOnly(0) ? "ro" : "rw");
    }
    rc = OpenRootDir();
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    return api::kOk;
}

Result CApfsFileSystem::OpenRootDir() {
    if (m_pLog != nullptr) {
        m_pLog->Trace(4, 2, "CUnixFileSystem::OpenRoot");
    }
    // A second call keeps the root in place, since open objects may hang under it.
    if (m_pRoot != nullptr) {
        if (m_pLog != nullptr) {
            m_pLog->Trace(4, 2, "Root is already opened");
        }
        return api::kOk;
    }
    CApfsDir* root = new (m_pMM) CApfsDir(this);
    if (root == nullptr) {
        return LogError(api::kErrNoMemory, __LINE__);
    }
    // The root has no parent and no inode to share, hence the two nulls; Init is given the inode
    // number instead.
    const Result rc = root->Init(kRootInode, nullptr, nullptr, kNameUtf8, "/", 1);
    if (rc != api::kOk) {
        // The object is not yet known to the file system, so it is ended here. SetRoot comes only
        // after Init succeeds, and m_pRoot never points at a half-made directory.
        root->Destroy();
        return LogError(rc, __LINE__);
    }
    SetRoot(root);
    SetCurrentDir(root);
    return api::kOk;
}

Result CApfsFileSystem::OpenByID(uint64_t id, CFSObject** out, bool followLink) {
    if (out == nullptr) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    *out = nullptr;
    // Every other id is an ordinary object for the base class. The pseudo directory has no link to
    // follow, so followLink plays no part in its case.
    if (id != kVolumesDirId) {
        const Result rc = CUnixFileSystem::OpenByID(id, out, followLink);
        return rc == api::kOk ? rc : LogError(rc, __LINE__);
    }
    CApfsVolumeDir* dir = new (m_pMM) CApfsVolumeDir(this);
    if (dir == nullptr) {
        return LogError(api::kErrNoMemory, __LINE__);
    }
    // Under the root, as other objects opened by id, so that object-based
    // control codes find it.
    const Result rc = dir->Init(kVolumesDirId, m_pRoot, nullptr, kNameUtf8, "Vozd_Volumes", 12);
    if (rc != api::kOk) {
        dir->Destroy();
        return LogError(rc, __LINE__);
    }
    *out = dir;
    return api::kOk;
}

// Gives a pointer into the container's superblock, 16 bytes long, not a copy: the caller must not
// free it or keep it past the container. Without a superblock the length is 0 and the result null.
uint8_t* CApfsFileSystem::GetVolumeSerial(uint32_t* length) const {
    if (Container() == nullptr || Container()->MainSuperBlock() == nullptr) {
        *length = 0;
        return nullptr;
    }
    *length = 16;
    return const_cast<uint8_t*>(Container()->MainSuperBlock() + kNxUuid);
}

// Gives the name field of volume 0 in place, under the same terms as the serial. The length stops
// at 256 when no terminator is found, so callers should use it and not rely on a closing zero.
char* CApfsFileSystem::GetVolumeName(uint32_t* length) const {
    CApfsVolumeSb* v = Container() != nullptr ? Container()->Volume(0) : nullptr;
    if (v == nullptr) {
        *length = 0;
        return nullptr;
    }
    char* name = reinterpret_cast<char*>(const_cast<uint8_t*>(v->SuperBlock()) + kApsbName);
    *length = uint32_t(strnlen(name, 256));
    return name;
}

Result CApfsFileSystem::SetVolumeInfo(const void* serial, uint32_t serialLength, uint8_t labelKind,
                                      const void* label, VolumeState state) {
    // The base class goes first; if it fails, the superblock is left untouched here.
    const Result rc = CUnixFileSystem::SetVolumeInfo(serial, serialLength, labelKind, label, state);
    if (rc != api::kOk) {
        return rc;
    }
    if (label != nullptr && Container() != nullptr && Container()->Volume(0) != nullptr) {
        // The name field is the volume superblock's own; keep it terminated.
        uint8_t* sb = Container()->Volume(0)->MutableSuperBlock();
        // Offset 255 is the last byte of the 256-byte field, so at most 255 bytes of name remain.
        sb[kApsbName + 255] = 0;
        // The change is made in memory; Touch tells the container that it has something new to
        // write.
        Container()->Touch();
    }
    return api::kOk;
}

// Fills six 64-bit totals over the volumes: volumes at 0, files at 8, directories at 16, symbolic
// links at 24, others at 32, dead inodes at 40. Two volumes with 5 and 7 files give 12 at offset
// 8.
Result CApfsFileSystem::OnGetInodesCount() {
    if (m_pLog != nullptr) {
        m_pLog->Trace(16, 6, "ioctl:OnGetInodesCount");
    }
    if (m_ioOut == nullptr || m_ioOutLength < 48) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    uint8_t* out = m_ioOut;
    // The sums below are read back from the reply and added to, so it must start as zeros.
    std::memset(out, 0, 48);
    CApfsSuperBlock* c = Container();
    Put64(out, c->VolumesInUse());
    Result last = api::kOk;
    for (uint32_t i = 0; i < c->VolumesInUse(); ++i) {
        CApfsVolumeSb* v = c->Volume(i);
        // A locked volume is counted in the first total, but adds nothing to the others.
        if (v->IsEncrypted() && !v->KeysAvailable()) {
            continue;
        }
        const uint8_t* sb = v->SuperBlock();
        Put64(out + 8, Le64(out + 8) + Le64(sb + kApsbFiles));
        Put64(out + 16, Le64(out + 16) + Le64(sb + kApsbDirs));
        Put64(out + 24, Le64(out + 24) + Le64(sb + kApsbSymlinks));
        Put64(out + 32, Le64(out + 32) + Le64(sb + kApsbOthers));
        // Dead inodes: the entries of the private directory.
        CApfsTree* tree = v->FsTree();
        if (tree == nullptr) {
            continue;
        }
        CApfsTreeEnum* e = nullptr;
        Result rc = tree->CreateEnumerator(&e);
        if (rc != api::kOk) {
            return LogError(rc, __LINE__);
        }
        uint64_t dead = 0;
        // Entries of the private directory share one key word, so the enumeration by that key
        // visits them and ends with kErrNothing.
        rc = e->StartEnumByKey(KeyWord(kPrivateDir, kRecDirRecord), 2);
        while (rc == api::kOk) {
            ApfsRecord record;
            rc = e->EnumNextPtrByKey(&record);
            if (rc == api::kOk) {
                ++dead;
            }
        }
        // The enumerator is ended before the result is examined, so an error does not leave it
        // behind.
        e->Destroy();
        Put64(out + 40, Le64(out + 40) + dead);
        // Running out of entries is the normal end of the count, not a failure.
        last = rc == api::kErrNothing ? api::kOk : rc;
    }
    *m_ioReturned = 48;
    return last == api::kOk ? last : LogError(last, __LINE__);
}

// Without an object the answer is false, and the handlers go on to the base class.
bool CApfsFileSystem::CallsVolumesDir() const {
    return m_ioObject != nullptr && !m_ioObject->IsFile() &&
           m_ioObject->GetObjectID() == kVolumesDirId;
}

// The volumes' pseudo directory has no data: no extents, no sizes.
Result CApfsFileSystem::OnGetRetrievalPointers() {
    if (!CallsVolumesDir()) {
        return CUnixFileSystem::OnGetRetrievalPointers();
    }
    if (m_ioOut == nullptr || m_ioOutLength < 16) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    Put32(m_ioOut, 0);
    *m_ioReturned = 8;
    return api::kOk;
}

Result CApfsFileSystem::OnGetSizes() {
    if (!CallsVolumesDir()) {
        return CUnixFileSystem::OnGetSizes();
    }
    std::memset(m_ioOut, 0, 32);
    *m_ioReturned = 32;
    return api::kOk;
}

Result CApfsFileSystem::OnGetCompression() {
    bool fork = false;
    auto* inode = static_cast<CApfsInode*>(CallInode(&fork));
    if (inode == nullptr || CallsVolumesDir()) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    // The reply buffer is also the request: the word in it goes into GetCompressionKind and is
    // then overwritten with the kind that comes back.
    uint32_t kind = Le32(m_ioOut);
    const Result rc = inode->GetCompressionKind(&kind);
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    Put32(m_ioOut, kind);
    *m_ioReturned = 4;
    return api::kOk;
}

// A file object over the resource fork, unless the fork is kept inline in
// its attribute (then there is nothing to open).
Result CApfsFileSystem::OnOpenFork() {
    if (m_ioObject == nullptr || !m_ioObject->IsFile()) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    // The IsFile test above is what allows this cast.
    auto* file = static_cast<CUnixFile*>(m_ioObject);
    auto* inode = static_cast<CApfsInode*>(file->GetInode());
    if (inode == nullptr || m_ioOut == nullptr || m_ioOutLength < 8) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    InodeXAttr* fork = nullptr;
    Result rc = inode->GetXAttr(kResourceForkAttrName, 22, &fork);
    // A missing attribute is no error here: a file object is still made over the fork.
    if (rc != api::kOk && rc != api::kErrNothing) {
        return LogError(rc, __LINE__);
    }
    // Success with the reply left unwritten is how the caller learns that no object was opened.
    if (rc == api::kOk && fork != nullptr && !fork->InStream()) {
        return api::kOk;
    }
    CUnixFile* forkFile = new (m_pMM) CUnixFile(this, true);
    if (forkFile == nullptr) {
        return LogError(api::kErrNoMemory, __LINE__);
    }
    // The new file takes over one reference to the inode, which the open file still needs for
    // itself. The reference must exist before Init, because Init's failure path gives it up.
    inode->AddRef();
    // Outside the open tree, as objects opened by id are.
    rc = forkFile->Init(file->GetObjectID(), nullptr, inode, kNameUtf8, nullptr, 0);
    if (rc != api::kOk) {
        // The file released the reference it was given.
        forkFile->Destroy();
        return api::kOk;
    }
    CUnixFile* out = forkFile;
    // The reply is the pointer itself, and the caller now holds the object. Copying bytes avoids
    // any demand on the buffer's alignment.
    std::memcpy(m_ioOut, &out, sizeof out);
    *m_ioReturned = sizeof out;
    return api::kOk;
}

// Fills every free run of N blocks or more with a file, one block of each
// N taken, so that afterwards no free run is N blocks long.
Result CApfsFileSystem::OnFsSieve() {
    // The request is 16 bytes: a progress sink pointer, which may be null, at 0, the run length at
    // 8 and flags at 12.
    if (m_ioIn == nullptr || m_ioInLength < 16) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    api::IMessage* sink = nullptr;
    std::memcpy(&sink, m_ioIn, sizeof sink);
    // A run of 1 would take every free block on the volume, so 2 is the least.
    uint32_t run = std::max<uint32_t>(Le32(m_ioIn + 8), 2);
    // Bit 0 is required. The test comes before the file is created, so a refusal changes nothing.
    if ((Le32(m_ioIn + 12) & 1) == 0) {
        if (m_pLog != nullptr) {
            m_pLog->Trace(2, 0, "Sieve without consistent flag is not implemented for apfs");
        }
        return api::kErrNotSupported;
    }
    if (IsReadOnly(0)) {
        return LogError(api::kErrReadOnly, __LINE__);
    }
    CDir* root = GetRoot();
    CFile* file = nullptr;
    Result rc = root->CreateFile(kNameUtf8, "$Sieve", 6, &file);
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    auto* inode = static_cast<CApfsInode*>(static_cast<CUnixFile*>(file)->GetInode());
    CApfsSuperBlock* c = Container();
    const uint64_t blocks = c->GetBlocksCount();
    if (sink != nullptr) {
        sink->NewProgress(0, blocks, "Writing sieve file...");
    }
    uint64_t appended = 0;
    uint32_t length = 0;
    // Counts free blocks in a row and takes the last of each full run. With a run of 4 and blocks
    // 10 to 19 free between used ones, blocks 13 and 17 are taken, which leaves runs of 3, 3 and
    // 2.
    for (uint64_t b = 0; b < blocks && rc == api::kOk; ++b) {
        if (!c->Bitmap()->Allocatable(b)) {
            length = 0;
        } else if (++length == run) {
            rc = inode->AddExtentToFileEnd(b);
            ++appended;
            // Counting starts anew after a taken block, since that block now parts the free space.
            length = 0;
        }
        // Progress and cancelling are handled once in 4096 blocks, to keep the scan cheap.
        if (sink != nullptr && (b & 0xFFF) == 0) {
            sink->SetPos(b);
            if (sink->IsBreak(false)) {
                rc = api::kErrCancelled;
            }
        }
    }
    // Flushed even after an error or a cancel, because extents may already have been added. The
    // earlier error is the one reported.
    const Result flushed = file->Flush(false);
    if (rc == api::kOk) {
        rc = flushed;
    }
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    // The count of taken blocks is optional; a caller without room for it still gets the sieve.
    if (m_ioOut != nullptr && m_ioOutLength >= 8) {
        Put64(m_ioOut, appended);
        *m_ioReturned = 8;
    }
    // The file stays open in the root, as the caller expects.
    return api::kOk;
}

// The used blocks as the space manager has them.
Result CApfsFileSystem::GetVolumeMetaBitmap(api::IDeviceRWBlock* device, api::IMessage* sink,
                                            uint8_t** bitmap, uint64_t* blocks,
                                            uint32_t* blockShift) {
    *bitmap = nullptr;
    api::IDeviceRWBlock* devices[1] = {device};
    uint64_t status = 0;
    // This call does the mount itself, from the one device it is given and with zero flags.
    Result rc = Init(devices, 1, 0, &status);
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    CApfsSuperBlock* c = Container();
    const uint64_t count = c->GetBlocksCount();
    *blockShift = c->GetBlockShift();
    *blocks = count;
    if (sink != nullptr) {
        sink->PutMessage(1, "Scanning APFS... Total clusters: %llx",
                         static_cast<unsigned long long>(count));
    }
    // One bit for each block, rounded up to whole bytes: 17 blocks need 3 bytes.
    const uint64_t bytes = (count + 7) / 8;
    // The buffer comes from the object's memory manager and passes to the caller on success, so it
    // must be freed through that same manager.
    uint8_t* bits = static_cast<uint8_t*>(m_pMM->Malloc(size_t(bytes), 1));
    if (bits == nullptr) {
        return LogError(api::kErrNoMemory, __LINE__);
    }
    rc = c->GetBitmap(bits, 0, bytes);
    if (rc != api::kOk) {
        m_pMM->Free(bits);
        return LogError(rc, __LINE__);
    }
    *bitmap = bits;
    return api::kOk;
}

}  // namespace apfs

// Makes the bitmap with a temporary file system object. On success a buffer passed in through
// `bitmap` is freed with `mm` and replaced, so it must come from that manager, and the pointer
// must be null when there is none.
Result ApfsGetVolumeMetaBitmap(api::IBaseMemoryManager* mm, api::IDeviceRWBlock* device,
                               api::IMessage* sink, uint8_t** bitmap, uint64_t* blocks,
                               uint32_t* blockShift, uint64_t* third) {
    if (bitmap == nullptr || blocks == nullptr || blockShift == nullptr || device == nullptr) {
        return api::kErrInvalid;
    }
    uint8_t* previous = *bitmap;
    *bitmap = nullptr;
    if (third != nullptr) {
        *third = 0;
    }
    // No string manager, clock or log is given, which is why code reached from here has to test
    // the log before using it.
    auto* fs = new (mm) apfs::CApfsFileSystem(mm, nullptr, nullptr, nullptr);
    if (fs == nullptr) {
        return api::kErrNoMemory;
    }
    uint8_t* made = nullptr;
    const Result rc = fs->GetVolumeMetaBitmap(device, sink, &made, blocks, blockShift);
    // The object can go before the result is used, since the bitmap belongs to `mm` and not to the
    // object.
    fs->Destroy();
    if (rc != api::kOk) {
        mm->Free(made);
        return rc;
    }
    if (previous != nullptr) {
        mm->Free(previous);
    }
    *bitmap = made;
    return api::kOk;
}

}  // namespace VOZD
