// The volume class of the Unix-like drivers and its control codes.
#include "vozd/src/unixfs/unix_fs.h"

#include <algorithm>
#include <cstring>

#include "core/api/result.h"
#include "vozd/src/unixfs/unix_dir.h"

namespace VOZD {

namespace {

// Mounts a volume over an array of block devices, keeps its superblock and open objects together
// until teardown, and answers volume queries, opens by inode id and numeric control codes. Init
// stores the device array and leaves reading the format to the driver's InitFS; ReInit flushes,
// drops the tree and the superblock and runs Init again over the same array. Opens by id fetch a
// counted inode from the superblock and wrap it in an object placed under the root directory, so
// they need a mounted root. Control calls enter through IoControl, which requires a superblock,
// and the handlers take their buffers from the shared m_io members and write the result length
// through m_ioReturned.
constexpr const char kFsSource[] = "voz/vozd/src/unixfs/unixfs";
constexpr const char kCtlSource[] = "voz/vozd/src/unixfs/unixctl";

// The four helpers copy bytes with memcpy, so a control buffer needs no alignment and values keep
// the byte order of the host.
void Put32(uint8_t* p, uint32_t v) {
    std::memcpy(p, &v, 4);
}
void Put64(uint8_t* p, uint64_t v) {
    std::memcpy(p, &v, 8);
}
uint32_t Get32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
uint64_t Get64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// Logs under the control-code tag, where LogError uses the volume tag, and hands the code back so
// that a handler can log and return in one statement. A null log only drops the message.
Result CtlError(api::IBaseLog* log, Result code, int line) {
    if (log != nullptr) {
        log->Error(int32_t(code), kCtlSource, uint64_t(line));
    }
    return code;
}

}  // namespace

CUnixFileSystem::CUnixFileSystem(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm,
                                 api::ITime* time, api::IBaseLog* log)
    : CFileSystem(mm, sm, time, log), CFsIoDispatch(this, "CUnixFileSystem") {}

CUnixFileSystem::~CUnixFileSystem() {
    Dtor();
}

// The m_closed flag makes a second call do nothing, so teardown may be started before the
// destructor and the destructor may still call it. Virtual calls made once ~CUnixFileSystem is
// running no longer reach a derived driver's overrides.
void CUnixFileSystem::Dtor() {
    if (m_closed) {
        return;
    }
    m_closed = true;
    if (m_pLog != nullptr) {
        m_pLog->Trace(16, 6, "~CUnixFileSystem");
    }
    // The flush comes first because it needs both the open tree and the superblock. Its result is
    // dropped, as a destructor has nobody to report it to.
    if (m_pSuper != nullptr) {
        Flush(false);
    }
    CloseAll();
    // Only the array of pointers belongs to the volume; the devices themselves are not released
    // here. SetDevices then replaces the dangling pointer. The superblock is deleted after this,
    // so its destructor must not reach for the volume's devices.
    m_pMM->Free(m_ppDevices);
    SetDevices(nullptr, 0, m_mountFlags);
    if (m_pSuper != nullptr) {
        delete m_pSuper;
        m_pSuper = nullptr;
    }
}

Result CUnixFileSystem::LogError(Result code, int line) const {
    if (m_pLog != nullptr) {
        m_pLog->Error(int32_t(code), kFsSource, uint64_t(line));
    }
    return code;
}

// --- Mounting ----------------------------------------------------------------------

Result CUnixFileSystem::Init(api::IDeviceRWBlock** devices, uint32_t count, uint64_t flags,
                             uint64_t* status) {
    // A remount passes the volume's own array back in. That case skips the copy and only renews
    // the flags; any other array is copied, so the caller may free its own after the call.
    if (devices == nullptr || count == 0) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    if (devices != m_ppDevices) {
        auto** copy = static_cast<api::IDeviceRWBlock**>(
            m_pMM->Malloc(sizeof(api::IDeviceRWBlock*) * count, 1));
        if (copy == nullptr) {
            return LogError(api::kErrNoMemory, __LINE__);
        }
        std::memcpy(copy, devices, sizeof(api::IDeviceRWBlock*) * count);
        // The old array is freed only once the new one is allocated and filled, so running out of
        // memory leaves the previous device list in place.
        m_pMM->Free(m_ppDevices);
        SetDevices(copy, count, flags);
    } else {
        SetDevices(m_ppDevices, count, flags);
    }
    if (m_pDevice == nullptr) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    if (status != nullptr) {
        *status = 0;
    }
    // The block size and block count used below come from the mounted format, so the size check
    // has to follow InitFS.
    const Result rc = InitFS(status);
    if (rc != api::kOk) {
        return rc;
    }
    // The product is formed in 64 bits. With 4096-byte blocks and 2,000,000 of them it is
    // 8,192,000,000 bytes; a device of 8,000,000,000 bytes is then refused as not recognised,
    // unless kMountShortDevice lets the mount go on after the trace.
    const uint64_t need = uint64_t(GetBlockSize()) * GetBlocksCount();
    if (m_pDevice->GetNumberOfBytes() < need) {
        if (m_pLog != nullptr) {
            m_pLog->Trace(2, 0, "CUnixFs::Init Rw block size is less than filesystem (%llu < %llu)",
                          static_cast<unsigned long long>(m_pDevice->GetNumberOfBytes()),
                          static_cast<unsigned long long>(need));
        }
        if ((flags & kMountShortDevice) == 0) {
            return api::kErrNotRecognised;
        }
    }
    return api::kOk;
}

Result CUnixFileSystem::ReInit(uint64_t flags, uint64_t* status) {
    const bool ro = IsReadOnly(0);
    if (m_pLog != nullptr) {
        m_pLog->Trace(4, 2, "CUnixFs::ReInit %s", ro ? "ro" : "rw");
    }
    if (status != nullptr) {
        *status = 0;
    }
    // Changes are written while the old tree and superblock still exist. If that fails the call
    // returns before anything is torn down, and the old mount stays as it was.
    if (!ro) {
        const Result rc = Flush(false);
        if (rc != api::kOk) {
            return LogError(rc, __LINE__);
        }
    }
    // The driver mounts afresh: the open tree and the caches go first.
    CloseAll();
    if (m_pSuper != nullptr) {
        delete m_pSuper;
        m_pSuper = nullptr;
    }
    // The old superblock is gone by now, so a failure in here does not bring the previous mount
    // back.
    return Init(m_ppDevices, m_nDevices, flags, status);
}

// Writes from the top down: the base class's part, then the superblock, then on request the
// device's own cache, which can only push out what has already been handed to it. The first
// failure stops the sequence. A read-only volume succeeds without writing.
Result CUnixFileSystem::Flush(bool flushDevice) {
    const bool ro = IsReadOnly(0);
    if (m_pLog != nullptr) {
        m_pLog->Trace(16, 6, "CUnixFileSystem::Flush, ReadOnly = %d", int(ro));
    }
    if (ro) {
        return api::kOk;
    }
    Result rc = CFileSystem::Flush(false);
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    rc = m_pSuper->Flush();
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    if (flushDevice && m_pDevice != nullptr) {
        rc = m_pDevice->Flush(0);
        if (rc != api::kOk) {
            return LogError(rc, __LINE__);
        }
    }
    return api::kOk;
}

// Each output is optional and skipped when null. They are filled in order, so a failure at the
// serial or the label leaves the earlier ones already set.
Result CUnixFileSystem::GetVolumeInfo(uint64_t* freeClusters, uint64_t* totalClusters,
                                      uint32_t* bytesPerCluster, void* serial, uint32_t serialSize,
                                      uint32_t* serialLength, uint8_t labelKind, void* label,
                                      uint32_t labelSize, VolumeState* state,
                                      uint32_t* bytesPerSector) {
    if (m_pLog != nullptr) {
        m_pLog->Trace(16, 6, "CUnixFileSystem::GetVolumeInfo");
    }
    if (m_pSuper == nullptr) {
        return LogError(api::kErrNotMounted, __LINE__);
    }
    if (freeClusters != nullptr) {
        *freeClusters = GetFreeBlocksCount();
    }
    if (totalClusters != nullptr) {
        *totalClusters = GetBlocksCount();
    }
    if (bytesPerCluster != nullptr) {
        *bytesPerCluster = GetBlockSize();
    }
    if (state != nullptr) {
        *state = IsFsDirty() ? kVolumeDirty : kVolumeClean;
    }
    if (bytesPerSector != nullptr) {
        *bytesPerSector = m_pDevice != nullptr ? m_pDevice->GetSectorSize() : 0;
    }
    uint32_t length = 0;
    const uint8_t* own = GetVolumeSerial(&length);
    // A short buffer fails before serialLength is set. To learn the size needed, call with a null
    // serial and a non-null serialLength.
    if (serial != nullptr && own != nullptr) {
        if (serialSize < length) {
            return LogError(api::kErrBufferTooSmall, __LINE__);
        }
        std::memcpy(serial, own, length);
    }
    if (serialLength != nullptr) {
        *serialLength = length;
    }
    if (label != nullptr && labelSize != 0) {
        const uint32_t unit = NameUnitSize(labelKind);
        if (unit == 0) {
            return LogError(api::kErrBadNameKind, __LINE__);
        }
        // labelSize counts name units, not bytes: a kind with 2-byte units and a labelSize of 16
        // clears 32 bytes. The cleared buffer supplies the terminator, which is why the name is
        // cut to labelSize - 1 below.
        std::memset(label, 0, size_t(unit) * labelSize);
        uint32_t nameLength = 0;
        const char* name = GetVolumeName(&nameLength);
        nameLength = std::min(nameLength, labelSize - 1);
        if (name != nullptr && nameLength != 0) {
            // The stored name is UTF-8, so a kind with one-byte units takes the bytes as they are,
            // without conversion.
            if (unit == 1 || m_pStrMan == nullptr) {
                std::memcpy(label, name, std::min(nameLength, labelSize - 1));
            } else {
                uint64_t out = 0;
                const int32_t rc = m_pStrMan->Convert(kNameUtf8, name, nameLength, labelKind, label,
                                                      labelSize, &out);
                if (rc != 0) {
                    return LogError(Result(rc), __LINE__);
                }
            }
        }
    }
    if (m_pLog != nullptr) {
        m_pLog->Trace(8, 4, "===== VolumeInfo =====");
        m_pLog->Trace(8, 4, "Total blocks: %#llx",
                      static_cast<unsigned long long>(GetBlocksCount()));
        m_pLog->Trace(8, 4, "Free blocks : %#llx",
                      static_cast<unsigned long long>(GetFreeBlocksCount()));
        m_pLog->Trace(8, 4, "Block size  : %#x", GetBlockSize());
        m_pLog->Trace(8, 4, "Sector size : %#x",
                      m_pDevice != nullptr ? m_pDevice->GetSectorSize() : 0);
        m_pLog->Trace(8, 4, "======================");
    }
    return api::kOk;
}

// Null pointers and kVolumeUnchanged leave their part alone. The new values go straight into the
// fields that GetVolumeSerial and GetVolumeName point at.
Result CUnixFileSystem::SetVolumeInfo(const void* serial, uint32_t serialLength, uint8_t labelKind,
                                      const void* label, VolumeState state) {
    if (m_pLog != nullptr) {
        m_pLog->Trace(16, 6, "CUnixFileSystem::SetVolumeInfo NewState=%x", unsigned(state));
    }
    if (IsReadOnly(0)) {
        return api::kErrReadOnly;
    }
    if (serial != nullptr) {
        uint32_t own = 0;
        uint8_t* field = GetVolumeSerial(&own);
        // A serial shorter than the volume's field is refused; from a longer one only the first
        // bytes that fit the field are taken.
        if (field == nullptr || serialLength < own) {
            return LogError(api::kErrInvalid, __LINE__);
        }
        std::memcpy(field, serial, own);
    }
    if (label != nullptr) {
        uint32_t own = 0;
        char* field = GetVolumeName(&own);
        const uint32_t room = GetMaxVolumeNameLen();
        if (field == nullptr || room == 0 || NameUnitSize(labelKind) == 0 || m_pStrMan == nullptr) {
            return LogError(api::kErrInvalid, __LINE__);
        }
        // The label carries no length argument, so it must be terminated in its own kind.
        const uint64_t length = m_pStrMan->strlen(labelKind, label);
        // Clearing the whole field first keeps the tail of a longer old name from showing behind a
        // shorter new one.
        std::memset(field, 0, room);
        uint64_t out = 0;
        const int32_t rc =
            m_pStrMan->Convert(labelKind, label, length, kNameUtf8, field, room, &out);
        if (rc != 0) {
            return LogError(Result(rc), __LINE__);
        }
    }
    if (state != kVolumeUnchanged) {
        SetFsDirty(state == kVolumeDirty);
    }
    // The serial and the name were changed through raw pointers, so the superblock has to be told
    // that it has something to write.
    m_pSuper->SetDirty();
    return api::kOk;
}

// --- Objects by id -----------------------------------------------------------------

Result CUnixFileSystem::OpenFsoByID(uint64_t* id, bool follow, uint16_t* mode, CUnixInode** inode) {
    // On success the inode comes back with a reference that the caller releases. When a link is
    // followed, id and mode are rewritten to describe the target instead of the link.
    if (id == nullptr || mode == nullptr || inode == nullptr || m_pSuper == nullptr) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    *inode = nullptr;
    if (m_pLog != nullptr) {
        m_pLog->Trace(16, 6, "OpenById: id=%llx, lnk=%x", static_cast<unsigned long long>(*id),
                      unsigned(follow));
    }
    Result rc = m_pSuper->GetInode(*id, inode, false);
    if (rc != api::kOk) {
        *inode = nullptr;
        return LogError(rc, __LINE__);
    }
    *mode = (*inode)->GetMode();
    if (!follow || (*mode & kModeTypeMask) != kModeSymLink) {
        return api::kOk;
    }
    const uint64_t size = (*inode)->GetSize(false);
    if (size >= 65536) {
        return api::kOk;  // no target of a usable length: the link itself
    }
    // The extra byte holds the terminator that OpenPath needs, since the path is read as plain
    // file data. It is placed after the bytes actually read, so a short read does not expose
    // uninitialised memory.
    char* target = static_cast<char*>(m_pMM->Malloc(size_t(size) + 1, 1));
    if (target == nullptr) {
        return LogError(api::kErrNoMemory, __LINE__);
    }
    size_t done = 0;
    rc = (*inode)->ReadWriteData(0, &done, target, size_t(size), false, false);
    target[std::min<size_t>(done, size_t(size))] = 0;
    // Only an absolute target is followed. A relative one needs the directory that holds the link,
    // and an inode id does not tell which that is, so a successful read then yields the link's own
    // inode. An empty target ends the same way.
    if (rc != api::kOk || target[0] != '/') {
        m_pMM->Free(target);
        return rc;
    }
    auto* record = static_cast<FileInfo*>(m_pMM->Malloc(sizeof(FileInfo), 1));
    CUnixDir* root = static_cast<CUnixDir*>(m_pRoot);
    if (record == nullptr || root == nullptr) {
        m_pMM->Free(record);
        m_pMM->Free(target);
        return LogError(record == nullptr ? api::kErrNoMemory : api::kErrNoRoot, __LINE__);
    }
    CUnixDir* opened = nullptr;
    CUnixDir* holder = nullptr;
    rc = root->OpenPath(target, record, &opened, &holder);
    if (rc == api::kOk) {
        // The path may itself end at another link, so the rest of the chain is resolved from the
        // directory where the walk stopped. This must come before opened is destroyed, because the
        // directories of the walk hang under it and holder can be one of them.
        rc = holder->FollowLink(record);
    }
    if (opened != nullptr) {
        opened->Destroy();
    }
    (*inode)->Release();
    *inode = nullptr;
    // The link's reference has been given up by now. The target is fetched by the id left in the
    // record, and on failure the caller gets a null inode and an unchanged id.
    if (rc == api::kOk) {
        *id = record->objectId;
        rc = m_pSuper->GetInode(*id, inode, false);
        if (rc == api::kOk) {
            *mode = (*inode)->GetMode();
        } else {
            *inode = nullptr;
        }
    }
    m_pMM->Free(record);
    m_pMM->Free(target);
    return rc != api::kOk ? LogError(rc, __LINE__) : api::kOk;
}

// Builds an object without a name or a real parent: it is initialised under the root with a null
// name of length 0. The id is a local copy, so following a link replaces it here without the
// caller seeing it.
Result CUnixFileSystem::OpenByID(uint64_t id, CFSObject** out, bool followLink) {
    if (out == nullptr) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    *out = nullptr;
    CUnixDir* root = static_cast<CUnixDir*>(m_pRoot);
    if (root == nullptr) {
        return LogError(api::kErrNoRoot, __LINE__);
    }
    uint16_t mode = 0;
    CUnixInode* inode = nullptr;
    Result rc = OpenFsoByID(&id, followLink, &mode, &inode);
    if (rc != api::kOk) {
        return rc;
    }
    FileInfo* info = static_cast<FileInfo*>(m_pMM->Malloc(sizeof(FileInfo), 1));
    if (info == nullptr) {
        inode->Release();
        return LogError(api::kErrNoMemory, __LINE__);
    }
    inode->GetObjectInfo(info, true);
    // Everything that is not a directory becomes a file object, including a symbolic link that was
    // not followed. The type of the out pointer picks the CreateFsObject overload.
    if ((mode & kModeTypeMask) == kModeDir) {
        CUnixDir* dir = nullptr;
        rc = root->CreateFsObject(*info, &dir);
        if (rc == api::kOk && dir == nullptr) {
            rc = api::kErrNoMemory;
        }
        if (rc == api::kOk) {
            rc = dir->Init(id, root, inode, 0, nullptr, 0);
            // Init takes over the inode reference even when it fails, so the pointer is cleared
            // before the result is looked at. Releasing it again below would drop a reference that
            // is no longer held here.
            inode = nullptr;
            if (rc != api::kOk) {
                dir->Destroy();
            } else {
                *out = dir;
            }
        }
    } else {
        CUnixFile* file = nullptr;
        rc = root->CreateFsObject(*info, &file);
        if (rc == api::kOk && file == nullptr) {
            rc = api::kErrNoMemory;
        }
        if (rc == api::kOk) {
            rc = file->Init(id, root, inode, 0, nullptr, 0);
            inode = nullptr;
            if (rc != api::kOk) {
                file->Destroy();
            } else {
                *out = file;
            }
        }
    }
    // Still set only when no object was created to take the reference.
    if (inode != nullptr) {
        inode->Release();
    }
    m_pMM->Free(info);
    return rc != api::kOk ? LogError(rc, __LINE__) : api::kOk;
}

// --- Control codes -----------------------------------------------------------------

Result CUnixFileSystem::IoControl(uint64_t code, const void* in, size_t inLength, void* out,
                                  size_t outLength, size_t* returned) {
    if (m_pLog != nullptr) {
        m_pLog->Trace(16, 6, "CUnixFileSystem::IoControl: %zu, [%p, %zx], [%p, %zx]", size_t(code),
                      in, inLength, out, outLength);
    }
    // The handlers use m_pSuper and the geometry of the volume without checking for a mount, so
    // this is the one place that turns them away from an unmounted volume.
    if (m_pSuper == nullptr) {
        if (returned != nullptr) {
            *returned = 0;
        }
        return LogError(api::kErrNotMounted, __LINE__);
    }
    m_callValue = 0;
    return Dispatch(code, in, inLength, out, outLength, returned);
}

// Returns a pointer into a static table, so the caller may keep it and must not free it. A code
// without a row and a row without a shared handler both give null.
const FsIoCodeSpec* CUnixFileSystem::FindSpec(uint64_t code) const {
    // The lengths of this family; the handlers are the shared table's slots,
    // which reach the overrides here.
    struct Row {
        uint64_t code;
        size_t minInput;
        size_t minOutput;
        bool optionalInput;
        bool objectBased;
    };
    static const Row kRows[] = {
        {1, 0, 8, false, false},    {10, 4, 8, false, false},   {11, 0, 4, false, false},
        {12, 0, 8, false, false},   {13, 0, 8, true, false},    {14, 8, 8, false, false},
        {16, 0, 4, false, false},   {17, 0, 0, true, false},    {18, 0, 0, true, false},
        {21, 0, 200, false, false}, {29, 0, 8, false, false},   {30, 24, 0, false, false},
        {33, 0, 8, true, false},    {34, 0, 0, true, false},    {38, 0, 0, true, false},
        {40, 0, 4, false, false},   {51, 32, 16, false, true},  {55, 16, 4, false, true},
        {89, 16, 32, false, true},  {95, 16, 4, false, true},   {140, 16, 8, false, true},
        {512, 0, 0, true, false},   {513, 0, 48, false, false},
    };
    constexpr size_t kCount = sizeof(kRows) / sizeof(kRows[0]);
    // Built once, on the first call, by joining each row's lengths with the handler of the shared
    // entry. The initialiser is positional, so it has to follow the field order of FsIoCodeSpec.
    // To support another code, add a row here; it works only if DefaultSpec knows the code too.
    static const auto kCodes = [] {
        struct Table {
            FsIoCodeSpec rows[kCount];
        } table{};
        for (size_t i = 0; i < kCount; ++i) {
            const FsIoCodeSpec* shared = DefaultSpec(kRows[i].code);
            table.rows[i] = {kRows[i].code,        kRows[i].minInput,
                             kRows[i].minOutput,   kRows[i].optionalInput,
                             kRows[i].objectBased, shared != nullptr ? shared->handler : nullptr};
        }
        return table;
    }();
    for (const FsIoCodeSpec& spec : kCodes.rows) {
        if (spec.code == code) {
            return spec.handler != nullptr ? &spec : nullptr;
        }
    }
    return nullptr;
}

// Finds the inode behind the object of the current call, or null when the call came without one.
// The fork flag can be true only for a file; a null fork argument is allowed. The handlers here
// use the pointer for the length of the call and do not release it.
CUnixInode* CUnixFileSystem::CallInode(bool* fork) const {
    bool local = false;
    bool& f = fork != nullptr ? *fork : local;
    f = false;
    if (m_ioObject == nullptr) {
        return nullptr;
    }
    if (m_ioObject->IsFile()) {
        auto* file = static_cast<CUnixFile*>(m_ioObject);
        f = file->IsFork();
        return file->GetInode();
    }
    return static_cast<CUnixDir*>(m_ioObject)->GetInode();
}

Result CUnixFileSystem::OnGetFsType() {
    Put64(m_ioOut, GetFsType());
    *m_ioReturned = 8;
    return api::kOk;
}

Result CUnixFileSystem::OnGetFsVersion() {
    uint8_t major = 0;
    uint8_t minor = 0;
    GetFsVersion(&major, &minor);
    m_ioOut[0] = major;
    m_ioOut[1] = minor;
    *m_ioReturned = 4;
    return api::kOk;
}

Result CUnixFileSystem::OnGetDirty() {
    if (m_pLog != nullptr) {
        m_pLog->Trace(16, 6, "CUnixFileSystem::OnGetDirty");
    }
    Put32(m_ioOut, IsFsDirty() ? 1 : 0);
    *m_ioReturned = 4;
    return api::kOk;
}

Result CUnixFileSystem::OnSetDirty() {
    if (IsReadOnly(0)) {
        return api::kErrReadOnly;
    }
    if (m_pLog != nullptr) {
        m_pLog->Trace(16, 6, "CUnixFileSystem::OnSetDirty");
    }
    SetFsDirty(true);
    return api::kOk;
}

Result CUnixFileSystem::OnClearDirty() {
    if (IsReadOnly(0)) {
        return api::kErrReadOnly;
    }
    if (m_pLog != nullptr) {
        m_pLog->Trace(16, 6, "CUnixFileSystem::OnClearDirty");
    }
    SetFsDirty(false);
    return api::kOk;
}

Result CUnixFileSystem::OnGetBytesPerVolume() {
    Put64(m_ioOut, GetBlocksCount() * GetBlockSize());
    *m_ioReturned = 8;
    return api::kOk;
}

Result CUnixFileSystem::OnGetVolumeLcn2Lbo() {
    uint64_t cluster = 0;
    // Without a full 8-byte input the answer is for cluster 0. A cluster equal to the block count
    // is accepted and gives the end of the volume: with 100 blocks of 4096 bytes, cluster 100
    // gives 409600.
    if (m_ioIn != nullptr && m_ioInLength >= 8) {
        cluster = Get64(m_ioIn);
        if (cluster > GetBlocksCount()) {
            return CtlError(m_pLog, api::kErrInvalid, __LINE__);
        }
    }
    Put64(m_ioOut, cluster * GetBlockSize());
    *m_ioReturned = 8;
    return api::kOk;
}

Result CUnixFileSystem::OnGetVolumeLbo2Lcn() {
    // The division rounds down to the block that contains the byte: with 4096-byte blocks, offset
    // 10000 gives block 2.
    Put64(m_ioOut, Get64(m_ioIn) / GetBlockSize());
    *m_ioReturned = 8;
    return api::kOk;
}

// The output is a 32-bit first block, a 32-bit count of blocks from there to the end, then the
// bitmap bytes.
Result CUnixFileSystem::OnGetVolumeBitmap() {
    const uint64_t blocks = GetBlocksCount();
    const uint32_t first = Get32(m_ioIn);
    if (first > blocks) {
        return CtlError(m_pLog, api::kErrInvalid, __LINE__);
    }
    // This relies on the output holding at least the 8-byte header; a smaller length would wrap
    // around.
    const size_t room = m_ioOutLength - 8;
    if (room == 0) {
        return CtlError(m_pLog, api::kErrBufferTooSmall, __LINE__);
    }
    // The bitmap is copied in whole bytes, so the start is moved down to a multiple of 8 and the
    // header reports the moved value. With 100 blocks and a start of 13 the header says 8 and 92,
    // and 12 bytes are needed from byte 1 of the bitmap.
    const uint64_t first8 = first & ~uint64_t{7};
    Put32(m_ioOut, uint32_t(first8));
    Put32(m_ioOut + 4, uint32_t(blocks - first8));
    const uint64_t need =
        std::min<uint64_t>((blocks - first8 + 7) / 8, (blocks + 7) / 8 - first / 8);
    const uint64_t n = std::min<uint64_t>(need, room);
    if (n != 0) {
        const Result rc = m_pSuper->GetBitmap(m_ioOut + 8, first / 8, n);
        if (rc != api::kOk) {
            return CtlError(m_pLog, rc, __LINE__);
        }
    }
    *m_ioReturned = size_t(8 + n);
    // A short buffer still gets as much as fits. If 12 bytes are needed and there is room for 4,
    // the call returns 12 bytes in all, header included, with kErrMoreData, and the caller can go
    // on 32 blocks further.
    return n < need ? api::kErrMoreData : api::kOk;
}

Result CUnixFileSystem::OnGetVolumeInfo() {
    // Clearing all 200 bytes zeroes the fields not set below and terminates the strings: the name
    // takes at most 15 of its 16 bytes and the label at most 127 of the 128 that start at offset
    // 16.
    std::memset(m_ioOut, 0, 200);
    const char* name = GetFsName();
    if (name != nullptr) {
        std::memcpy(m_ioOut, name, std::min<size_t>(std::strlen(name), 15));
    }
    uint32_t length = 0;
    const char* label = GetVolumeName(&length);
    if (label != nullptr) {
        std::memcpy(m_ioOut + 16, label, std::min<uint32_t>(length, 127));
    }
    const uint8_t* serial = GetVolumeSerial(&length);
    if (serial != nullptr) {
        std::memcpy(m_ioOut + 144, serial, std::min<uint32_t>(length, 8));
    }
    Put64(m_ioOut + 152, GetMaxFileSize());
    Put64(m_ioOut + 160, ~uint64_t{0});
    Put32(m_ioOut + 176, GetMaxFileNameLen());
    Put32(m_ioOut + 180, 3 | (IsReadOnly(0) ? 0x80000u : 0u));
    Put64(m_ioOut + 184, m_pSuper->GetUsedInodesCount());
    Put64(m_ioOut + 192, m_pSuper->GetInodesCount());
    *m_ioReturned = 200;
    return api::kOk;
}

Result CUnixFileSystem::OnGetRetrievalPointers() {
    // The input carries a name after its 32-byte head, and the length of that name is a
    // little-endian 16-bit value at offset 16. The output check below also keeps the capacity
    // subtraction from wrapping.
    const uint32_t nameLength = uint32_t(m_ioIn[16]) | uint32_t(m_ioIn[17]) << 8;
    if (m_ioInLength < 32 + size_t(nameLength) || m_ioOutLength < 16) {
        return CtlError(m_pLog, api::kErrInvalid, __LINE__);
    }
    bool fork = false;
    CUnixInode* inode = CallInode(&fork);
    if (inode == nullptr) {
        return CtlError(m_pLog, api::kErrInvalid, __LINE__);
    }
    const uint8_t shift = m_pSuper->GetBlockShift();
    const uint64_t size = inode->GetSize(fork);
    // Rounds up to whole blocks: with a shift of 12, a size of 10000 gives 2 full blocks plus 1.
    // Testing the remainder avoids the overflow that adding a block size first could cause.
    const uint64_t total = (size >> shift) + ((size & ((uint64_t{1} << shift) - 1)) != 0);
    uint64_t vcn = Get32(m_ioIn + 28);
    // Slots are 8 bytes each and start at offset 8, so 16 bytes of output hold one and 24 hold
    // two.
    const size_t capacity = (m_ioOutLength - 16) / 8 + 1;
    uint32_t count = 0;
    Put32(m_ioOut, 0);
    // The header is complete before the loop, so a start at or past the end of the data returns an
    // empty list of 8 bytes and succeeds.
    Put32(m_ioOut + 4, uint32_t(vcn));
    *m_ioReturned = 8;
    while (vcn < total) {
        if (count >= capacity) {
            // The slots written so far stay valid. The caller continues by passing the end cluster
            // of the last slot as the next start.
            return api::kErrMoreData;
        }
        uint64_t lcn = 0;
        uint64_t length = 0;
        bool unwritten = false;
        uint64_t base = 0;
        const Result rc =
            inode->LoadBlocks(vcn, total - vcn, &lcn, &length, fork, false, &unwritten, &base);
        if (rc != api::kOk) {
            return CtlError(m_pLog, rc, __LINE__);
        }
        if (m_pLog != nullptr) {
            m_pLog->Trace(32, 8, "vcn = %llx, TotalVcn = %llx, lcn = %llx, len = %zx",
                          static_cast<unsigned long long>(vcn),
                          static_cast<unsigned long long>(total),
                          static_cast<unsigned long long>(lcn), size_t(length));
        }
        // A run of length zero would leave vcn where it is and the loop would not end.
        if (length == 0) {
            return CtlError(m_pLog, api::kErrInconsistent, __LINE__);
        }
        length = std::min(length, total - vcn);
        // The record holds 32-bit clusters: a larger one cannot be told.
        if (vcn + length > UINT32_MAX || (lcn != kUnixHole && lcn > UINT32_MAX)) {
            return CtlError(m_pLog, api::kErrFormatLimit, __LINE__);
        }
        uint8_t* slot = m_ioOut + 8 + size_t(count) * 8;
        // A slot holds the cluster after the run, not its length, followed by the position on the
        // volume. From a start of 0, two blocks at 500 and then a hole of one give the slots (2,
        // 500) and (3, 0xFFFFFFFF).
        Put32(slot, uint32_t(vcn + length));
        Put32(slot + 4, lcn == kUnixHole ? UINT32_MAX : uint32_t(lcn));
        ++count;
        // The count and the returned length grow with every run, so they match the slots already
        // written whenever the loop stops early.
        Put32(m_ioOut, count);
        *m_ioReturned += 8;
        vcn += length;
    }
    return api::kOk;
}

Result CUnixFileSystem::OnGetSizes() {
    bool fork = false;
    CUnixInode* inode = CallInode(&fork);
    if (inode == nullptr) {
        return CtlError(m_pLog, api::kErrInvalid, __LINE__);
    }
    // Four 64-bit values: allocated, size, size, allocated. With the fork flag set they describe
    // the fork and not the main data.
    Put64(m_ioOut, inode->GetAllocatedSize(fork));
    Put64(m_ioOut + 8, inode->GetSize(fork));
    Put64(m_ioOut + 16, inode->GetSize(fork));
    Put64(m_ioOut + 24, inode->GetAllocatedSize(fork));
    *m_ioReturned = 32;
    return api::kOk;
}

Result CUnixFileSystem::OnGetAttributes() {
    CUnixInode* inode = CallInode(nullptr);
    if (inode == nullptr) {
        return CtlError(m_pLog, api::kErrInvalid, __LINE__);
    }
    // The two bits are independent, so a file that is both sparse and compressed reports 0xA00.
    Put32(m_ioOut, (inode->IsSparsed() ? 0x200u : 0u) | (inode->IsCompressed() ? 0x800u : 0u));
    *m_ioReturned = 4;
    return api::kOk;
}

Result CUnixFileSystem::OnGetCompression() {
    return api::kOk;
}

Result CUnixFileSystem::OnOpenFork() {
    return api::kOk;
}

Result CUnixFileSystem::OnGetInodeNames() {
    return api::kOk;
}

Result CUnixFileSystem::OnGetInodesCount() {
    return api::kOk;
}

Result CUnixFileSystem::OnFsSieve() {
    return api::kErrNotSupported;
}

}  // namespace VOZD
