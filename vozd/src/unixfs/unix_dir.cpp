// Directories and search cursors of the Unix-like drivers.
#include "vozd/src/unixfs/unix_dir.h"

#include <algorithm>
#include <cstring>

#include "core/api/result.h"

namespace VOZD {

namespace {

// Carries out directory operations by name. FindDirEntry turns a name into a FileInfo record and
// perhaps an inode, from which OpenEx builds an open object and Unlink removes the entry. Opened
// objects have this directory as their parent, and CloseAll closes them before the directory
// itself goes. Cursors read directory blocks through the inode and keep their search mask in
// UTF-8; Unlink warns them through a changed flag on the inode, which SetPosition tests. Symbolic
// links are resolved by FollowLink, which alternates ReadSymLink and OpenPath.
constexpr const char kDirSource[] = "voz/vozd/src/unixfs/unixdir";
constexpr const char kEnumSource[] = "voz/vozd/src/unixfs/unixenum";

Result LogTo(api::IBaseLog* log, const char* source, Result code, int line) {
    if (log != nullptr) {
        log->Error(int32_t(code), source, uint64_t(line));
    }
    return code;
}

// A name is "." or ".." in either unit width.
bool IsDots(const void* name, uint32_t unit, uint32_t length, uint32_t dots) {
    // The length counts units, not bytes, so ".." has length 2 in both widths.
    if (length != dots || name == nullptr) {
        return false;
    }
    for (uint32_t i = 0; i < length; ++i) {
        const uint32_t c = unit == 2 ? static_cast<const uint16_t*>(name)[i]
                                     : static_cast<const uint8_t*>(name)[i];
        if (c != '.') {
            return false;
        }
    }
    return true;
}

}  // namespace

// --- CUnixEnumerator -------------------------------------------------------------

CUnixEnumerator::~CUnixEnumerator() {
    m_pMM->Free(m_pMask);
    m_pMM->Free(m_pBlock);
}

void CUnixEnumerator::Destroy() {
    delete this;
}

Result CUnixEnumerator::LogError(Result code, int line) const {
    return LogTo(GetLog(), kEnumSource, code, line);
}

Result CUnixEnumerator::SetMask(const char* mask, uint32_t length) {
    if (mask == nullptr) {
        m_matchAll = 1;
        return api::kOk;
    }
    // The length is kept in a uint8_t, which holds no more than 255.
    if (length > 255) {
        return LogError(api::kErrNameTooLong, __LINE__);
    }
    // The buffer only grows, and has one byte more than the mask for the closing zero: a capacity
    // of 11 serves masks of up to 10 bytes. The old buffer is freed only once the new one exists,
    // so a failed allocation leaves the previous mask usable.
    if (m_maskCapacity < length + 1) {
        char* grown = static_cast<char*>(m_pMM->Malloc(length + 1, 1));
        if (grown == nullptr) {
            return LogError(api::kErrNoMemory, __LINE__);
        }
        m_pMM->Free(m_pMask);
        m_pMask = grown;
        m_maskCapacity = length + 1;
    }
    std::memcpy(m_pMask, mask, length);
    m_pMask[length] = 0;
    m_maskLength = uint8_t(length);
    m_matchAll = 0;
    return api::kOk;
}

// Checks the mask in its own encoding, converts it to UTF-8 where needed, then stores and hashes
// it. A null mask leaves the mask fields as they were. The inode is stored without taking a
// reference, so the caller must keep it alive for as long as the cursor uses it.
Result CUnixEnumerator::Init(CUnixFileSystem* fs, uint64_t options, CUnixInode* inode,
                             uint8_t maskKind, const void* mask, uint32_t maskLength) {
    if (fs == nullptr || fs->GetSuper() == nullptr || inode == nullptr) {
        return api::kErrInvalid;
    }
    m_pSuper = fs->GetSuper();
    m_pStrMan = fs->GetStringManager();
    if (mask != nullptr) {
        const uint32_t unit = NameUnitSize(maskKind);
        // A kind without a unit size cannot be measured or converted, and "." and ".." are refused
        // as search names in either width.
        if (unit == 0 || IsDots(mask, unit, maskLength, 1) || IsDots(mask, unit, maskLength, 2)) {
            if (api::IBaseLog* log = GetLog()) {
                log->Error(int32_t(api::kErrBadValue), kEnumSource, uint64_t(__LINE__),
                           "Invalid name");
                if (unit != 0) {
                    // The length has not been checked yet, so the dump stops at 512 units, which
                    // is 1024 bytes for a two-byte name.
                    log->Dump(1, 6, mask, size_t(std::min<uint32_t>(maskLength, 512)) * unit);
                }
            }
            return api::kErrBadValue;
        }
        if (maskLength == 0 || maskLength > fs->GetMaxFileNameLen()) {
            return LogError(api::kErrNameTooLong, __LINE__);
        }
        char converted[257];
        const char* utf8 = static_cast<const char*>(mask);
        uint32_t bytes = maskLength;
        if ((maskKind & kNameKindMask) != kNameUtf8) {
            uint64_t out = 0;
            if (m_pStrMan == nullptr) {
                return LogError(api::kErrInvalid, __LINE__);
            }
            const int32_t rc = m_pStrMan->Convert(maskKind, mask, maskLength, kNameUtf8, converted,
                                                  sizeof(converted) - 1, &out);
            if (rc != 0) {
                return LogError(Result(rc), __LINE__);
            }
            utf8 = converted;
            bytes = uint32_t(out);
        }
        // The limit was applied to units above and is applied to UTF-8 bytes here. With a limit of
        // 255, a name of 128 units that take two bytes each passes the first check but comes to
        // 256 bytes and is refused.
        if (bytes == 0 || bytes > 256 || bytes > fs->GetMaxFileNameLen()) {
            return LogError(api::kErrNameTooLong, __LINE__);
        }
        const Result rc = SetMask(utf8, std::min<uint32_t>(bytes, 255));
        if (rc != api::kOk) {
            return rc;
        }
    }
    m_driverValue = 0;
    m_options = options;
    m_blockSize = m_pSuper->GetBlockSize();
    m_pInode = inode;
    // Allocated by the first Init and kept for later ones; the destructor frees it.
    if (m_pBlock == nullptr) {
        m_pBlock = static_cast<uint8_t*>(m_pMM->Malloc(m_blockSize, 1));
        if (m_pBlock == nullptr) {
            return LogError(api::kErrNoMemory, __LINE__);
        }
    }
    if (mask != nullptr) {
        // Hashed from the stored UTF-8 form, so a name gives the same hash whichever encoding the
        // caller used.
        m_maskHash = GetNameHash(m_pMask, m_maskLength);
    }
    return api::kOk;
}

// Moves the cursor, unless the directory was changed since the flag was last cleared, as Unlink
// does. The requested position is then ignored and m_position and m_restart stay as they are. The
// flag belongs to the inode and is cleared here, so the next call takes its position again.
void CUnixEnumerator::SetPosition(uint64_t position) {
    if (m_pInode != nullptr && m_pInode->DirChanged()) {
        m_pInode->SetDirChanged(false);
        if (api::IBaseLog* log = GetLog()) {
            log->Trace(16, 6, "Directory have changes, force enumeration from beginning");
        }
        return;
    }
    m_position = position;
    m_restart = 0;
}

Result CUnixEnumerator::ReadWriteDirBlock(void* buffer, uint64_t index, bool write) {
    if (m_pInode == nullptr || buffer == nullptr || m_blockSize == 0) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    if (write) {
        // Set before the transfer, so a write that fails also counts as a change.
        m_blockChanged = 1;
    }
    size_t done = 0;
    const Result rc =
        m_pInode->ReadWriteData(index * m_blockSize, &done, buffer, m_blockSize, write, false);
    return rc != api::kOk ? LogError(rc, __LINE__) : api::kOk;
}

Result CUnixEnumerator::ReadWriteCurBlock(bool write) {
    return ReadWriteDirBlock(m_pBlock, m_curBlock, write);
}

// --- CUnixDir --------------------------------------------------------------------

CUnixDir::CUnixDir(CUnixFileSystem* fs) : CDir(fs->GetMemMgr()), m_pVolume(fs) {}

// The open children are closed first, while this directory still has its inode. The inode
// reference released here is the one Init took over or fetched. The cursor can go after it, since
// the CUnixEnumerator destructor frees only its own two buffers.
CUnixDir::~CUnixDir() {
    CloseAll();
    if (m_pInode != nullptr) {
        m_pInode->Release();
        m_pInode = nullptr;
    }
    if (m_pCursor != nullptr) {
        m_pCursor->Destroy();
        m_pCursor = nullptr;
    }
}

Result CUnixDir::LogError(Result code, int line) const {
    return LogTo(m_pVolume->GetLog(), kDirSource, code, line);
}

void CUnixDir::DestroyInternal() {
    delete this;
}

void CUnixDir::Destroy() {
    DestroyInternal();
}

// Each pass relies on Detach to take the object off the list; otherwise the loop would meet it
// again after it was destroyed. Flush(true) writes a subdirectory and destroys it, and its
// destructor runs CloseAll in turn, so the whole open tree below is closed. Flush errors are
// dropped here.
void CUnixDir::CloseAll() {
    while (CFSObject* dir = FirstOpenDir()) {
        dir->Detach();
        dir->Flush(true);
    }
    while (CFSObject* file = FirstOpenFile()) {
        file->Detach();
        file->Flush(true);
    }
}

Result CUnixDir::Init(uint64_t id, CDir* parent, CUnixInode* inode, uint8_t kind, const void* name,
                      uint32_t length) {
    // A non-null inode arrives with a reference that now belongs to this object, even when a later
    // step of Init fails; the destructor gives it back.
    if (inode != nullptr) {
        m_pInode = inode;
    } else {
        CUnixSuperBlock* super = m_pVolume->GetSuper();
        if (super == nullptr) {
            return LogError(api::kErrNotMounted, __LINE__);
        }
        const Result rc = super->GetInode(id, &m_pInode, false);
        if (rc != api::kOk) {
            // Leaves the destructor nothing to release after a failed fetch.
            m_pInode = nullptr;
            return LogError(rc, __LINE__);
        }
    }
    Result rc = InitEnumerator(0, &m_pCursor, nullptr);
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    // Done last because it links the object into the parent's list: a directory that failed in an
    // earlier step does not show up there.
    rc = CFSObject::Init(parent, kind, name, kDirectory, length, 0, nullptr, 0);
    return rc != api::kOk ? LogError(rc, __LINE__) : api::kOk;
}

Result CUnixDir::CreateFsObject(const FileInfo&, CUnixFile** out) const {
    *out = new (m_pMM) CUnixFile(m_pVolume, false);
    return *out != nullptr ? api::kOk : api::kErrNoMemory;
}

// This base implementation removes nothing, so an Unlink that reaches it ends with kErrReadOnly.
Result CUnixDir::UnlinkInternal(CUnixInode*, CFSObject*, FileInfo) const {
    return api::kErrReadOnly;
}

Result CUnixDir::GetObjectInfo(FileInfo* info) {
    if (info == nullptr || m_pInode == nullptr) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    const Result rc = m_pInode->GetObjectInfo(info, true);
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    // The inode knows nothing of the name this object was opened by, so the name fields are filled
    // from the object itself.
    info->nameKind = m_nameKind;
    info->nameLength = m_nameLength;
    // Two bytes are held back so that the name can be closed in either width. A name of 5 two-byte
    // units takes 10 bytes, and the zeros go to bytes 10 and 11.
    const uint32_t bytes =
        std::min<uint32_t>(m_nameLength * NameUnitSize(m_nameKind), sizeof(info->name) - 2);
    if (m_pName != nullptr && bytes != 0) {
        std::memcpy(info->name, m_pName, bytes);
    }
    info->name[bytes] = 0;
    info->name[bytes + 1] = 0;
    return api::kOk;
}

Result CUnixDir::SetObjectInfo(const FileInfo* info, uint32_t mask) {
    if (ReadOnly()) {
        return api::kErrReadOnly;
    }
    if (info == nullptr) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    return m_pInode->SetObjectInfo(m_pVolume, info, mask);
}

// All ones means that there is no inode, so the id can be asked for, as the traces do, before Init
// has succeeded.
uint64_t CUnixDir::GetObjectID() const {
    return m_pInode != nullptr ? m_pInode->Id() : ~uint64_t{0};
}

// With close set the object is gone on return, even when the flush failed, so the caller must drop
// its pointer. The result is kept in a local because no member can be read after Destroy.
Result CUnixDir::Flush(bool close) {
    const Result rc = m_pInode != nullptr ? m_pInode->Flush() : api::kOk;
    if (close) {
        Destroy();
    }
    return rc;
}

Result CUnixDir::ListEa(void* buffer, uint32_t size, uint32_t* length) {
    return m_pInode->ListEa(buffer, size, length);
}

Result CUnixDir::GetEa(const char* name, uint32_t nameLength, void* buffer, uint32_t size,
                       uint32_t* length) {
    return m_pInode->GetEa(name, nameLength, buffer, size, length);
}

Result CUnixDir::SetEa(const char* name, uint32_t nameLength, const void* value,
                       uint32_t valueLength, uint32_t flags) {
    if (ReadOnly()) {
        return api::kErrReadOnly;
    }
    return m_pInode->SetEa(name, nameLength, value, valueLength, flags);
}

// A directory object is not itself a link; the overload that takes a name reads a link found in
// this directory.
Result CUnixDir::ReadSymLink(void*, uint32_t, uint32_t*) {
    return api::kErrNotSupported;
}

// Takes over the caller's inode reference. Until Init is called it has to be released here; from
// then on the object answers for it, and destroying the object gives it back. With a null out the
// object is destroyed again at once, and only the result tells that the open worked.
Result CUnixDir::OpenEx(const FileInfo& info, bool directory, CUnixInode* inode, CFSObject** out) {
    CFSObject* object = nullptr;
    Result rc;
    if (directory) {
        CUnixDir* dir = nullptr;
        rc = CreateFsObject(info, &dir);
        if (rc == api::kOk && dir == nullptr) {
            rc = api::kErrNoMemory;
        }
        if (rc != api::kOk) {
            if (inode != nullptr) {
                inode->Release();
            }
            return LogError(rc, __LINE__);
        }
        object = dir;
        rc = dir->Init(info.objectId, this, inode, info.nameKind, info.name, info.nameLength);
    } else {
        CUnixFile* file = nullptr;
        rc = CreateFsObject(info, &file);
        if (rc == api::kOk && file == nullptr) {
            rc = api::kErrNoMemory;
        }
        if (rc != api::kOk) {
            if (inode != nullptr) {
                inode->Release();
            }
            return LogError(rc, __LINE__);
        }
        object = file;
        rc = file->Init(info.objectId, this, inode, info.nameKind, info.name, info.nameLength);
    }
    if (rc != api::kOk) {
        object->Destroy();
        return LogError(rc, __LINE__);
    }
    if (out != nullptr) {
        *out = object;  // Init put it at the head of this directory's list
    } else {
        object->Destroy();
    }
    return api::kOk;
}

Result CUnixDir::Open(uint8_t kind, const void* name, uint32_t length, CFSObject** out,
                      FileInfo* info) {
    if (out != nullptr) {
        *out = nullptr;
    }
    if (length == 0 || length > m_pVolume->GetMaxFileNameLen()) {
        return api::kErrNameTooLong;
    }
    if (name == nullptr || NameUnitSize(kind) == 0) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    if (api::IBaseLog* log = m_pVolume->GetLog()) {
        log->Trace(16, 6, "CUnixDir::Open '%s'", GetNameA(m_pVolume, kind, name, length));
    }
    auto* record = static_cast<FileInfo*>(m_pMM->Malloc(sizeof(FileInfo), 1));
    if (record == nullptr) {
        return LogError(api::kErrNoMemory, __LINE__);
    }
    CUnixInode* inode = nullptr;
    // The lookup may succeed and still leave inode null; the object's Init then fetches the inode
    // by the record's id.
    Result rc = FindDirEntry(kind, name, length, record, &inode);
    if (rc == api::kOk) {
        rc = OpenEx(*record, (record->attributes & kAttrDirectory) != 0, inode, out);
        // The caller's info is written only when the object was opened too, not when just the
        // entry was found.
        if (rc == api::kOk && info != nullptr) {
            *info = *record;
        }
    }
    m_pMM->Free(record);
    return rc;
}

Result CUnixDir::CreateDir(uint8_t kind, const void* name, uint32_t length, CDir** out) {
    if (api::IBaseLog* log = m_pVolume->GetLog()) {
        log->Trace(16, 6, "Create dir in id=%llx", static_cast<unsigned long long>(GetObjectID()));
    }
    CFSObject* object = nullptr;
    // With a null out, Create is given no place for an object, so the caller is left with nothing
    // to close.
    const Result rc = Create(kind, name, length, NewMode(kModeDir), 0, 0, nullptr, 0,
                             out != nullptr ? &object : nullptr);
    if (out != nullptr) {
        *out = static_cast<CDir*>(object);
    }
    return rc;
}

Result CUnixDir::OpenDir(uint8_t kind, const void* name, uint32_t length, CDir** out) {
    if (out == nullptr) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    *out = nullptr;
    CFSObject* object = nullptr;
    const Result rc = Open(kind, name, length, &object, nullptr);
    if (rc != api::kOk) {
        return rc;
    }
    // Open accepts both types, so the type is checked afterwards. An object of the wrong type is
    // destroyed and reported as a missing entry.
    if (object->GetType() != kDirectory) {
        object->Destroy();
        return api::kErrNotFound;
    }
    *out = static_cast<CDir*>(object);
    return api::kOk;
}

Result CUnixDir::CreateFile(uint8_t kind, const void* name, uint32_t length, CFile** out) {
    if (api::IBaseLog* log = m_pVolume->GetLog()) {
        log->Trace(16, 6, "Create file in id=%llx", static_cast<unsigned long long>(GetObjectID()));
    }
    CFSObject* object = nullptr;
    const Result rc = Create(kind, name, length, NewMode(kModeRegular), 0, 0, nullptr, 0,
                             out != nullptr ? &object : nullptr);
    if (out != nullptr) {
        *out = static_cast<CFile*>(object);
    }
    return rc;
}

Result CUnixDir::OpenFile(uint8_t kind, const void* name, uint32_t length, CFile** out) {
    if (out == nullptr) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    *out = nullptr;
    CFSObject* object = nullptr;
    const Result rc = Open(kind, name, length, &object, nullptr);
    if (rc != api::kOk) {
        return rc;
    }
    // Open makes a file object of whatever lacks the directory attribute, so a symbolic link
    // without it is opened here as well, which ReadSymLink needs.
    if (object->GetType() != kFileObject) {
        object->Destroy();
        return api::kErrNotFound;
    }
    *out = static_cast<CFile*>(object);
    return api::kOk;
}

// Tries the name as a file first and as a directory when that fails, since OpenFile refuses
// directories. The object opened is closed again whether or not the change succeeded.
Result CUnixDir::SetFileInfo(uint8_t kind, const void* name, uint32_t length, const FileInfo* info,
                             uint32_t mask) {
    CFile* file = nullptr;
    Result rc = OpenFile(kind, name, length, &file);
    if (rc != api::kOk) {
        // A directory takes the same change through its own object.
        CDir* dir = nullptr;
        // When the name cannot be opened as a directory either, the error returned is that of the
        // file attempt.
        if (OpenDir(kind, name, length, &dir) != api::kOk) {
            return LogError(rc, __LINE__);
        }
        rc = dir->SetObjectInfo(info, mask);
        const Result closed = CloseDir(dir);
        // An error of the change itself goes before an error of the close.
        if (rc == api::kOk && closed != api::kOk) {
            rc = closed;
        }
        return rc != api::kOk ? LogError(rc, __LINE__) : api::kOk;
    }
    rc = file->SetObjectInfo(info, mask);
    const Result closed = CloseFile(file);
    if (closed != api::kOk) {
        return LogError(closed, __LINE__);
    }
    return rc != api::kOk ? LogError(rc, __LINE__) : api::kOk;
}

Result CUnixDir::GetFSObjID(uint8_t kind, const void* name, uint32_t length, uint64_t* id,
                            bool followLink) {
    if (id == nullptr) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    auto* record = static_cast<FileInfo*>(m_pMM->Malloc(sizeof(FileInfo), 1));
    if (record == nullptr) {
        return LogError(api::kErrNoMemory, __LINE__);
    }
    Result rc = FindDirEntry(kind, name, length, record, nullptr);
    // FollowLink overwrites the record with the entry at the end of the chain, so the id handed
    // out is the target's and not the link's. On failure the caller's id is left alone.
    if (rc == api::kOk && followLink && (record->mode & kModeTypeMask) == kModeSymLink) {
        rc = FollowLink(record);
    }
    if (rc == api::kOk) {
        *id = record->objectId;
    }
    m_pMM->Free(record);
    return rc != api::kOk ? LogError(rc, __LINE__) : api::kOk;
}

Result CUnixDir::CreateSymLink(uint8_t kind, const void* name, uint32_t length, const void* target,
                               uint32_t targetLength, uint64_t* id) {
    if (target == nullptr || targetLength == 0) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    if (api::IBaseLog* log = m_pVolume->GetLog()) {
        char shown[256] = {};
        // The target need not end in a zero. One of up to 255 bytes leaves at least one zero of
        // the cleared buffer behind it; a longer one is shown as an empty string.
        if (targetLength < sizeof(shown)) {
            std::memcpy(shown, target, targetLength);
        }
        log->Trace(16, 6, "Create symlink to '%s'", shown);
    }
    CFSObject* object = nullptr;
    Result rc =
        Create(kind, name, length, NewMode(kModeSymLink), 0, 0, target, targetLength, &object);
    if (rc != api::kOk) {
        return rc;
    }
    // Create was asked to return the object, so success without one contradicts itself.
    if (object == nullptr) {
        return LogError(api::kErrInconsistent, __LINE__);
    }
    if (id != nullptr) {
        *id = object->GetObjectID();
    }
    return object->IsFile() ? CloseFile(static_cast<CFile*>(object)) : Close(object);
}

Result CUnixDir::ReadSymLink(uint8_t kind, const void* name, uint32_t length, void* buffer,
                             uint32_t size, uint32_t* outLength) {
    CFile* file = nullptr;
    Result rc = OpenFile(kind, name, length, &file);
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    rc = file->ReadSymLink(buffer, size, outLength);
    // The file is closed before either result is examined, so a failed read does not leave it
    // open. The read's error goes before that of the close.
    const Result closed = file->Flush(true);
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    return closed != api::kOk ? LogError(closed, __LINE__) : api::kOk;
}

// Tells whether a link resolves: the whole chain is followed and the record found is thrown away.
// An entry that exists but is no link gives kErrCannotOpen.
Result CUnixDir::CheckSymLink(uint8_t kind, const void* name, uint32_t length) {
    auto* record = static_cast<FileInfo*>(m_pMM->Malloc(sizeof(FileInfo), 1));
    if (record == nullptr) {
        return LogError(api::kErrNoMemory, __LINE__);
    }
    Result rc = FindDirEntry(kind, name, length, record, nullptr);
    if (rc == api::kOk) {
        rc = (record->mode & kModeTypeMask) == kModeSymLink ? FollowLink(record)
                                                            : api::kErrCannotOpen;
    }
    m_pMM->Free(record);
    return rc;
}

bool CUnixDir::IsDot(const FileInfo& info) {
    return IsDots(info.name, NameUnitSize(info.nameKind), info.nameLength, 1);
}

bool CUnixDir::IsDotDot(const FileInfo& info) {
    return IsDots(info.name, NameUnitSize(info.nameKind), info.nameLength, 2);
}

// Walks the entries of the given inode, not of this directory, and stops at the first one other
// than "." and "..". The result is kOk for an empty directory, kErrDirNotEmpty at the first real
// entry, or the error that stopped the walk.
Result CUnixDir::CheckForEmpty(CUnixInode* inode) {
    CUnixEnumerator* cursor = nullptr;
    Result rc = InitEnumerator(0, &cursor, inode);
    if (rc != api::kOk) {
        if (cursor != nullptr) {
            cursor->Destroy();
        }
        return LogError(rc, __LINE__);
    }
    auto* record = static_cast<FileInfo*>(m_pMM->Malloc(sizeof(FileInfo), 1));
    if (record == nullptr) {
        cursor->Destroy();
        return LogError(api::kErrNoMemory, __LINE__);
    }
    for (;;) {
        rc = FindNext(cursor, record, nullptr);
        // Running out of entries is the good end: nothing but the dot entries was met.
        if (rc == api::kErrNotFound) {
            rc = api::kOk;
            break;
        }
        if (rc != api::kOk) {
            break;
        }
        // A name of unknown kind cannot be compared with the dots, so it counts as a real entry
        // and the directory is kept.
        if (NameUnitSize(record->nameKind) == 0) {
            rc = api::kErrDirNotEmpty;
            break;
        }
        if (!IsDot(*record) && !IsDotDot(*record)) {
            rc = api::kErrDirNotEmpty;
            break;
        }
    }
    m_pMM->Free(record);
    cursor->Destroy();
    return rc;
}

// Removes a name, and its inode too when no link and no other user is left. Once the inode is in
// hand, the returns below give back both its reference and the record. A directory must be empty
// before its link count is touched.
Result CUnixDir::Unlink(uint8_t kind, const void* name, uint32_t length, CFSObject* open) {
    if (ReadOnly()) {
        return api::kErrReadOnly;
    }
    if (name == nullptr || length == 0) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    auto* record = static_cast<FileInfo*>(m_pMM->Malloc(sizeof(FileInfo), 1));
    if (record == nullptr) {
        return LogError(api::kErrNoMemory, __LINE__);
    }
    CUnixInode* inode = nullptr;
    Result rc = FindDirEntry(kind, name, length, record, &inode);
    if (rc != api::kOk) {
        m_pMM->Free(record);
        return rc;
    }
    // The lookup may not have loaded the inode, but its type, link count and users are needed
    // below.
    if (inode == nullptr) {
        rc = m_pVolume->GetSuper()->GetInode(record->objectId, &inode, false);
        if (rc != api::kOk) {
            m_pMM->Free(record);
            return LogError(rc, __LINE__);
        }
    }
    if (IsDot(*record) || IsDotDot(*record)) {
        rc = api::kErrNotFound;
    } else if (inode->IsDirectory()) {
        rc = CheckForEmpty(inode);
        if (rc == api::kErrDirNotEmpty) {
            if (api::IBaseLog* log = m_pVolume->GetLog()) {
                log->Error(int32_t(rc), kDirSource, uint64_t(__LINE__),
                           "Directory isn't empty - can't delete it!");
            }
        }
    }
    if (rc != api::kOk) {
        inode->Release();
        m_pMM->Free(record);
        return rc;
    }
    // The count includes the reference held by this method, so 1 means that nobody else uses the
    // inode.
    const uint64_t refs = inode->RefCount();
    if (inode->IsDirectory()) {
        // An empty directory loses all its links at once, which brings the count to 0; a file
        // loses only the link of this name.
        inode->DecLinksCount(inode->GetLinksCount());
        m_pInode->SetDirty();
    } else {
        inode->DecLinksCount(1);
    }
    // Open elsewhere: the inode is freed only when its last user lets go.
    const bool inUse = refs > 1;
    if (inUse) {
        inode->SetDeleteOnClose(true);
    }
    if (api::IBaseLog* log = m_pVolume->GetLog()) {
        log->Trace(16, 6, "Unlink r=%llx, Fso=%p, ref=%zx%s",
                   static_cast<unsigned long long>(record->objectId), static_cast<void*>(open),
                   size_t(refs), inUse ? " (DelOnClose)" : "");
    }
    rc = UnlinkInternal(inode, open, *record);
    // A file with one link and no other user has reached 0 and goes to UnlinkInode now. With two
    // links the count is 1, so the inode stays and is only marked dirty to have the new count
    // written. The same happens while someone else still uses it.
    if (rc == api::kOk && inode->GetLinksCount() == 0 && !inUse) {
        rc = m_pVolume->GetSuper()->UnlinkInode(inode);
    } else if (rc == api::kOk) {
        inode->SetDirty();
    }
    if (rc == api::kOk) {
        m_pInode->SetDirty();
        // Makes the next SetPosition of a cursor on this inode ignore its saved position, which
        // may no longer fit the entries.
        m_pInode->SetDirChanged(true);
        if (open != nullptr && refs <= 1) {
            open->Detach();
            rc = open->Flush(true);
        }
    }
    inode->Release();
    m_pMM->Free(record);
    return rc != api::kOk ? LogError(rc, __LINE__) : api::kOk;
}

Result CUnixDir::Link(CFSObject* existing, uint8_t kind, const void* name, uint32_t length) {
    if (existing == nullptr) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    if (api::IBaseLog* log = m_pVolume->GetLog()) {
        log->Trace(16, 6, "Create hard link in id=%llx for %llx",
                   static_cast<unsigned long long>(GetObjectID()),
                   static_cast<unsigned long long>(existing->GetObjectID()));
    }
    // The object parameter of Create works in both directions here: it carries in the object to be
    // linked, while CreateFile, CreateDir and CreateSymLink pass a null object to be filled.
    CFSObject* inout = existing;
    return Create(kind, name, length, NewMode(kModeSymLink), 0, 0, nullptr, 0, &inout);
}

// On success the cursor belongs to the caller, who must destroy it. On failure a half-prepared
// cursor is destroyed here and the caller gets null.
Result CUnixDir::StartFind(CEntryNumerator** out, uint32_t options) {
    if (out == nullptr) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    CUnixEnumerator* cursor = nullptr;
    const Result rc = InitEnumerator(options, &cursor, nullptr);
    if (rc != api::kOk) {
        if (cursor != nullptr) {
            cursor->Destroy();
        }
        *out = nullptr;
        return rc;
    }
    *out = cursor;
    return api::kOk;
}

Result CUnixDir::FindNext(CEntryNumerator* numerator, FileInfo* info) {
    return FindNext(numerator, info, nullptr);
}

Result CUnixDir::GetFileInfo(uint8_t kind, const void* name, uint32_t length, FileInfo* info) {
    return FindDirEntry(kind, name, length, info, nullptr);
}

Result CUnixDir::GetSubDirAndFilesCount(bool*, uint64_t*, uint64_t*) {
    return api::kErrNotSupported;
}

uint64_t CUnixDir::GetSize() {
    return m_pInode != nullptr ? m_pInode->GetSize(false) : 0;
}

// Opens the directories along a path and looks up the last name without opening it. For "a/b/c" it
// opens a, then b inside it; firstOpened is a, lastDir is b, and info describes c. Destroying
// firstOpened closes the rest, as each directory is opened as a child of the one before. It is set
// even when a later step fails, so the caller must destroy it then too; lastDir is set only on
// success.
Result CUnixDir::OpenPath(const char* path, FileInfo* info, CUnixDir** firstOpened,
                          CUnixDir** lastDir) {
    if (path == nullptr || info == nullptr || firstOpened == nullptr || lastDir == nullptr) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    *firstOpened = nullptr;
    CUnixDir* current = this;
    // An absolute path starts at the volume's root, which was not opened here and so is not
    // reported in firstOpened. Further leading slashes are skipped.
    if (*path == '/') {
        current = static_cast<CUnixDir*>(m_pVolume->GetRoot());
        while (*path == '/') {
            ++path;
        }
        if (current == nullptr) {
            return LogError(api::kErrNoRoot, __LINE__);
        }
    }
    for (;;) {
        const char* slash = std::strchr(path, '/');
        if (slash == nullptr) {
            break;
        }
        const uint32_t n = uint32_t(slash - path);
        // Repeated slashes give an empty part, which is passed over: "a//b" is read as "a/b".
        if (n != 0) {
            CDir* next = nullptr;
            const Result rc = current->OpenDir(kNameUtf8, path, n, &next);
            if (rc != api::kOk) {
                return LogError(rc, __LINE__);
            }
            current = static_cast<CUnixDir*>(next);
            if (*firstOpened == nullptr) {
                *firstOpened = current;
            }
        }
        path = slash + 1;
    }
    const uint32_t n = uint32_t(std::strlen(path));
    const Result rc = current->FindDirEntry(kNameUtf8, path, n, info, nullptr);
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    *lastDir = current;
    return api::kOk;
}

// Replaces info, which must describe an entry of this directory, with the entry at the end of its
// link chain. A record that is no link comes back unchanged. After a failure info may describe a
// link from the middle of the chain.
Result CUnixDir::FollowLink(FileInfo* info) {
    if (info == nullptr) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    const uint32_t size = m_pVolume->GetBlockSize();
    char* target = static_cast<char*>(m_pMM->Malloc(size, 1));
    // Fewer than 2 bytes would leave no room for one character and the closing zero.
    if (target == nullptr || size < 2) {
        m_pMM->Free(target);
        return LogError(api::kErrNoMemory, __LINE__);
    }
    CUnixDir* current = this;
    // Each link's walk may start inside the one before, so every walk stays
    // open until the chain is resolved, and they go latest first.
    CUnixDir* walks[kMaxSymLinkChain] = {};
    Result rc = api::kOk;
    uint32_t followed = 0;
    // Suppose a points to "d/b" and b points to "c". The first round opens d and finds b there;
    // the second reads b in d, opens nothing and finds c, so walks[0] is d and walks[1] stays
    // null.
    while ((info->mode & kModeTypeMask) == kModeSymLink) {
        // Ends links that point to each other. A chain of exactly kMaxSymLinkChain links still
        // resolves; one more gives kErrCannotOpen.
        if (followed == kMaxSymLinkChain) {
            rc = api::kErrCannotOpen;
            break;
        }
        uint32_t got = 0;
        // The link is read by its name, so current has to be the directory that holds it, not the
        // one the search began in.
        rc = current->ReadSymLink(info->nameKind, info->name, info->nameLength, target, size - 1,
                                  &got);
        if (rc != api::kOk) {
            break;
        }
        target[std::min(got, size - 1)] = 0;
        CUnixDir* holder = nullptr;
        rc = current->OpenPath(target, info, &walks[followed], &holder);
        // Counted before the result is tested, because a walk that failed halfway may have left
        // directories open that the loop below must close.
        ++followed;
        if (rc != api::kOk) {
            break;
        }
        current = holder;
    }
    for (uint32_t i = followed; i-- > 0;) {
        // Null when the target was a plain name, or an absolute path with no directory between the
        // root and its last name.
        if (walks[i] != nullptr) {
            walks[i]->Destroy();
        }
    }
    m_pMM->Free(target);
    return rc;
}

}  // namespace VOZD
