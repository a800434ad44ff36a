// The directory object of the own ext driver.
#include "vozd/src/extfs2/extdir.h"

#include <cstring>

#include "vozd/src/extfs2/extdir_format.h"
#include "vozd/src/extfs2/extinode.h"
#include "vozd/src/extfs2/extsuper.h"

namespace VOZD::ExtFS2 {

namespace {

constexpr const char kSource[] = "voz/vozd/src/extfs2/extdir";

// A directory walk up to the root ends within this many steps.
constexpr uint32_t kMaxDepth = 4096;

// Destroys a cursor made for one operation.
struct CursorHolder {
    // Starts null and is filled through InitEnumerator, which may store a cursor here even when it
    // returns an error.
    CUnixEnumerator* cursor = nullptr;
    // Destroying here covers the early returns too, including the one where InitEnumerator made
    // the cursor but its Init failed.
    ~CursorHolder() {
        if (cursor != nullptr) {
            cursor->Destroy();
        }
    }
    // The downcast holds because InitEnumerator creates a CExtFsEntryNumerator; call it after
    // InitEnumerator has succeeded.
    CExtFsEntryNumerator* Get() const { return static_cast<CExtFsEntryNumerator*>(cursor); }
};

// Releases an inode reference at the end of a scope.
struct InodeHolder {
    // Holds one counted reference, filled by GetInode; null means there is nothing to release.
    CUnixInode* inode = nullptr;
    ~InodeHolder() {
        if (inode != nullptr) {
            inode->Release();
        }
    }
    // Hands the reference to the caller and clears the field, so the destructor does not release
    // it a second time.
    CUnixInode* Take() {
        CUnixInode* i = inode;
        inode = nullptr;
        return i;
    }
};

}  // namespace

// Logs the error when the volume has a log and gives the same code back, so callers can log and
// return in one statement.
Result CExtFsDir::TraceError(Result code, int line, const char* text) const {
    if (api::IBaseLog* log = m_pVolume->GetLog()) {
        if (text != nullptr) {
            // The text goes through "%s" so that a percent sign in it is not read as a format
            // directive.
            log->Error(int32_t(code), kSource, uint64_t(line), "%s", text);
        } else {
            log->Error(int32_t(code), kSource, uint64_t(line));
        }
    }
    return code;
}

CExtSuperBlock* CExtFsDir::Super() const {
    return static_cast<CExtSuperBlock*>(m_pVolume->GetSuper());
}

// Gives a directory new change and modification times after its entries changed. The access time
// is read from the record and passed back unchanged. A clock value of 0 leaves the times alone.
// Callers follow this with SetDirty on the directory.
void CExtFsDir::Touch(CUnixInode* dir) const {
    auto* inode = static_cast<CExtFsInode*>(dir);
    const uint32_t now = Super()->NowUnix();
    if (inode != nullptr && now != 0) {
        inode->SetTimes(Le32(inode->Record(), EXT_IN(i_atime)), now, now);
    }
}

// Option bits for the name cursor: an encrypted directory needs its names handled as encrypted
// ones, and SetName passes this on to the cursor's Init.
uint64_t CExtFsDir::NameFlags() const {
    return m_pInode != nullptr && (m_pInode->GetFlags() & kInodeFlagEncrypt) != 0
               ? kFindEncryptedNames
               : 0;
}

bool CExtFsDir::IsHTree() {
    return Cursor() != nullptr && Cursor()->Blocks().IsHTree();
}

// Makes a separate cursor over the given inode, or over this directory when inode is null. It is
// bound without a name, for walking or for whole-directory work. The caller owns *out and must
// destroy it even after an error, since it is stored before Init runs.
Result CExtFsDir::InitEnumerator(uint64_t options, CUnixEnumerator** out, CUnixInode* inode) const {
    if (out == nullptr) {
        return api::kErrInvalid;
    }
    auto* cursor = new (m_pMM) CExtFsEntryNumerator(m_pMM);
    *out = cursor;
    if (cursor == nullptr) {
        return TraceError(api::kErrNoMemory, __LINE__);
    }
    return cursor->Init(m_pVolume, options, inode != nullptr ? inode : m_pInode, 0, nullptr, 0);
}

Result CExtFsDir::CreateFsObject(const FileInfo&, CUnixDir** out) const {
    *out = new (m_pMM) CExtFsDir(m_pVolume);
    return *out != nullptr ? api::kOk : api::kErrNoMemory;
}

Result CExtFsDir::Flush(bool close) {
    return CUnixDir::Flush(close);
}

// Binds the directory's shared cursor to this directory and a name; lookups and removals then read
// the converted name back from the cursor. Another call replaces that name, so whoever needs it
// longer copies it first, as Create and Rename do.
Result CExtFsDir::SetName(uint8_t kind, const void* name, uint32_t length) {
    if (Cursor() == nullptr) {
        return TraceError(api::kErrInvalid, __LINE__);
    }
    return Cursor()->Init(m_pVolume, NameFlags(), m_pInode, kind, name, length);
}

// Turns a found entry into what the caller asked for: file information, an inode reference, or
// both. With *inode filled, the caller owns that reference.
Result CExtFsDir::FillInfo(const CExtFsEntryNumerator& cursor, const ExtDirEntry& entry,
                           FileInfo* info, CUnixInode** inode) const {
    if (inode != nullptr) {
        *inode = nullptr;
    }
    // Inode numbers run from 1 to the inode count inclusive. With 8192 inodes, entry number 8192
    // passes, while 0 and 8193 are reported as inconsistent.
    if (entry.inode == 0 || entry.inode > Super()->GetInodesCount()) {
        return TraceError(api::kErrInconsistent, __LINE__, "Directory entry names no inode");
    }
    // The entry alone is enough only when it carries a type, which needs the filetype feature, and
    // when no inode is wanted. This saves reading an inode for each listed name.
    const bool entryOnly = (cursor.Options() & kFindEntryOnly) != 0 &&
                           Super()->HasIncompat(kIncompatFiletype) && inode == nullptr;
    if (info != nullptr && entryOnly) {
        std::memset(info, 0, sizeof(*info));
        info->objectId = entry.inode;
        info->attributes = entry.fileType == kFtSymLink ? kAttrSymLink
                           : entry.fileType == kFtDir   ? kAttrDirectory
                                                        : 0;
    } else if (info != nullptr || inode != nullptr) {
        CUnixInode* opened = nullptr;
        // The last argument is false for an inode that already exists; Create passes true for a
        // number it has just taken.
        const Result rc = Super()->GetInode(entry.inode, &opened, false);
        if (rc != api::kOk) {
            return TraceError(rc, __LINE__);
        }
        // The inode's information is filled in before the name, because the name fields are set
        // from the entry further down.
        if (info != nullptr) {
            opened->GetObjectInfo(info, true);
        }
        if (inode != nullptr) {
            *inode = opened;
        } else {
            // The inode was opened just to read its information, so the reference ends here.
            opened->Release();
        }
    }
    if (info != nullptr) {
        info->nameKind = kNameUtf8;
        // Encrypted names are raw bytes, so they are shown as base64 and nameLength becomes the
        // encoded length. Names under three bytes, which include "." and "..", are given as they
        // stand.
        if (cursor.Encrypted() && entry.nameLength >= 3) {
            uint32_t n = 0;
            base64_encode(reinterpret_cast<const uint8_t*>(entry.name), entry.nameLength,
                          reinterpret_cast<char*>(info->name), &n);
            info->nameLength = uint16_t(n);
            info->attributes |= 0x4000;
        } else {
            std::memcpy(info->name, entry.name, entry.nameLength);
            info->nameLength = entry.nameLength;
        }
    }
    return api::kOk;
}

// Looks a name up through the shared cursor. A match comes back from Lookup as kErrExists and is
// turned into FillInfo's result; any other code, such as kErrNotFound, goes to the caller
// unchanged.
Result CExtFsDir::FindDirEntry(uint8_t kind, const void* name, uint32_t length, FileInfo* info,
                               CUnixInode** inode) {
    if (inode != nullptr) {
        *inode = nullptr;
    }
    Result rc = SetName(kind, name, length);
    if (rc != api::kOk) {
        return rc;
    }
    CExtFsEntryNumerator* cursor = Cursor();
    ExtDirEntry entry{};
    rc = cursor->Blocks().Lookup(cursor->Name(), cursor->NameLength(), &entry);
    if (rc == api::kErrExists) {
        return FillInfo(*cursor, entry, info, inode);
    }
    return rc;
}

// Continues a listing from the position stored in the numerator, so successive calls walk the
// directory. Entries that do not match the cursor's name are skipped unless it matches all.
Result CExtFsDir::FindNext(CEntryNumerator* numerator, FileInfo* info, CUnixInode** inode) {
    if (numerator == nullptr) {
        return TraceError(api::kErrInvalid, __LINE__);
    }
    auto* cursor = static_cast<CExtFsEntryNumerator*>(numerator);
    CExtDirCursor& blocks = cursor->Blocks();
    blocks.SetPosition(cursor->GetPosition());
    for (;;) {
        ExtDirEntry entry{};
        const Result rc = blocks.Next(&entry);
        // Next answers kErrExists for an entry; anything else is the end of the walk or a failure.
        if (rc != api::kErrExists) {
            cursor->SetPosition(blocks.GetPosition());
            return rc;
        }
        // The position is saved before the match test and before FillInfo, so the next call
        // resumes after this entry even if FillInfo fails.
        cursor->SetPosition(blocks.GetPosition());
        if (!cursor->MatchAll() &&
            (entry.nameLength != cursor->NameLength() ||
             std::memcmp(entry.name, cursor->Name(), entry.nameLength) != 0)) {
            continue;
        }
        return FillInfo(*cursor, entry, info, inode);
    }
}

// Gives a new directory inode its first contents, built from its own number and this directory's
// number as the parent. A separate cursor is used because the shared one still holds the name that
// Create is about to add.
Result CExtFsDir::CreateDirEx(CExtFsInode* dir) {
    if (dir == nullptr) {
        return TraceError(api::kErrInvalid, __LINE__);
    }
    CursorHolder made;
    Result rc = InitEnumerator(0, &made.cursor, dir);
    if (rc != api::kOk) {
        return TraceError(rc, __LINE__);
    }
    rc = made.Get()->Blocks().InitNewDir(uint32_t(dir->Id()), uint32_t(GetObjectID()));
    if (rc != api::kOk) {
        return TraceError(rc, __LINE__);
    }
    // A new directory has two links: its entry in the parent and its own ".". This replaces the
    // single link that Create counted before the call.
    dir->SetLinksCount(2);
    dir->SetDirty();
    return api::kOk;
}

// Makes a file, directory, symlink or special file, or a hard link when the mode says symlink and
// data is null. The order is: check the name, get the inode, fill it, add the entry, then update
// this directory. For a hard link *inout is the open target; otherwise it receives the newly
// opened object.
Result CExtFsDir::Create(uint8_t kind, const void* name, uint32_t length, uint16_t mode,
                         uint32_t uid, uint32_t gid, const void* data, uint32_t dataLength,
                         CFSObject** inout) {
    if (ReadOnly()) {
        return api::kErrReadOnly;
    }
    CExtSuperBlock* super = Super();
    const uint16_t type = mode & kModeTypeMask;
    const bool hardLink = type == kModeSymLink && data == nullptr;
    // A hard link reuses an existing inode, so it can still be made when none are free.
    if (!hardLink && super->GetFreeInodesCount() == 0) {
        return TraceError(api::kErrFormatLimit, __LINE__);
    }
    Result rc = SetName(kind, name, length);
    if (rc != api::kOk) {
        return rc;
    }
    CExtFsEntryNumerator* cursor = Cursor();
    // The copy keeps the converted name for the trace, the new entry and the returned record; 255
    // bytes and the final zero fill the buffer.
    char entryName[256];
    const uint32_t entryLength = cursor->NameLength();
    std::memcpy(entryName, cursor->Name(), entryLength);
    entryName[entryLength] = 0;
    // Looking the name up before an inode is taken means a duplicate name leaves nothing to undo.
    rc = cursor->Blocks().Lookup(entryName, entryLength, nullptr);
    if (rc == api::kErrExists) {
        return rc;
    }
    if (rc != api::kErrNotFound) {
        return TraceError(rc, __LINE__);
    }

    InodeHolder held;
    uint64_t number = 0;
    if (hardLink) {
        CFSObject* target = inout != nullptr ? *inout : nullptr;
        // The target must be an object the volume knows as open before any of its methods are
        // called.
        if (target == nullptr || !m_pVolume->IsOpenObject(target)) {
            return TraceError(api::kErrInvalid, __LINE__);
        }
        if (target->IsDir()) {
            return TraceError(api::kErrBadObjectKind, __LINE__);
        }
        number = target->GetObjectID();
        rc = super->GetInode(number, &held.inode, false);
    } else {
        // This takes the number, so the failure paths below must give it back with
        // ReleaseInodeNumber or UnlinkInode.
        rc = super->GetFirstFreeInode(&number);
        if (rc != api::kOk) {
            return TraceError(rc, __LINE__);
        }
        if (api::IBaseLog* log = m_pVolume->GetLog()) {
            log->Trace(16, 6, "Create %s '%s', i=%zx", type == kModeDir ? "dir" : "file", entryName,
                       size_t(number));
        }
        rc = super->GetInode(number, &held.inode, true);
        if (rc != api::kOk) {
            super->ReleaseInodeNumber(number);
        }
    }
    if (rc != api::kOk) {
        return TraceError(rc, __LINE__);
    }
    auto* inode = static_cast<CExtFsInode*>(held.inode);
    // A new directory also adds a link to this one through its "..", so the parent's count is
    // checked as well.
    if (inode->GetLinksCount() >= kMaxLinks ||
        (type == kModeDir && m_pInode->GetLinksCount() >= kMaxLinks)) {
        if (!hardLink) {
            super->ReleaseInodeNumber(number);
            // The number has gone back, so the half-made record must not stay marked for writing.
            inode->SetDirty(false);
        }
        return TraceError(api::kErrTooManyLinks, __LINE__,
                          "Can't create a hardlink for the file: too many links");
    }

    uint8_t fileType = kFtRegular;
    bool madeDir = false;
    if (!hardLink) {
        const uint32_t now = super->NowUnix();
        inode->SetUid(uid);
        inode->SetGuid(gid);
        inode->SetMode(mode);
        inode->SetTimes(now, now, now);
        // The creation time lies past the first 128 bytes of the record. An extra size of 24
        // reaches byte 152 (0x98), which covers i_crtime at 0x90 and its extra field at 0x94.
        if (inode->RecordSize() > kGoodOldInodeSize && inode->GetExtraIsize() >= 24) {
            PutLe32(inode->Record(), EXT_IN(i_crtime), now);
        }
        if ((m_pInode->GetFlags() & kInodeFlagEncrypt) != 0) {
            inode->SetFlags(kInodeFlagEncrypt);
        }
        fileType = FileTypeOfMode(mode);
        if (type == kModeSymLink || type == kModeDir || type == kModeRegular) {
            // The data code keeps these; special files carry no block map.
        } else {
            inode->PutFlags(uint32_t(inode->GetFlags()) & ~kInodeFlagExtents);
            std::memset(inode->Record() + EXT_IN(i_block), 0, kInodeBlockBytes);
        }
        inode->IncLinksCount(1);
        // The link text is the symlink's data, written from offset 0.
        if (type == kModeSymLink && dataLength != 0) {
            size_t done = 0;
            rc = inode->ReadWriteData(0, &done, const_cast<void*>(data), dataLength, true, false);
        } else if ((type == 0x2000 || type == 0x6000) && data != nullptr && dataLength != 0) {
            // Character and block devices keep their data within the size of i_block: 100 bytes
            // given are cut to 60.
            size_t done = 0;
            rc = inode->ReadWriteData(0, &done, const_cast<void*>(data),
                                      dataLength < kInodeBlockBytes ? dataLength : kInodeBlockBytes,
                                      true, false);
        } else if (type == kModeDir) {
            rc = CreateDirEx(inode);
            madeDir = rc == api::kOk;
            if (madeDir) {
                // Counted now: taking a failed directory back uncounts it.
                const uint64_t group = (number - 1) / super->GetInodesPerGroup();
                // Inode numbers start at 1, hence the subtraction above: with 8192 inodes per
                // group, number 8192 falls in group 0 and 8193 in group 1.
                uint8_t* desc = super->GetGroupDesc(group);
                if (desc != nullptr) {
                    super->SetBGCounter(desc, kBgUsedDirs,
                                        super->GetBGCounter(desc, kBgUsedDirs) + 1);
                    // The descriptor's checksum covers the counter, so it is renewed after the
                    // change.
                    super->SetBGChecksum(group);
                }
            }
        }
    } else {
        // The entry type comes from the target inode, because the caller's mode says symlink
        // merely to ask for a hard link.
        fileType = FileTypeOfMode(inode->GetMode());
        inode->IncLinksCount(1);
    }
    if (rc == api::kOk) {
        // The entry is added last, once the inode is filled, so a failure up to here leaves no
        // name pointing at an unfinished inode.
        rc = cursor->SetNewEntry(number, entryName, entryLength, fileType);
    }
    if (rc != api::kOk) {
        // Nothing names the new inode: it goes back whole.
        if (!hardLink) {
            inode->SetLinksCount(0);
            // With no links left, UnlinkInode takes back the inode and what it holds. A failure
            // here is just logged; the caller gets the first error.
            const Result undone = super->UnlinkInode(inode);
            if (undone != api::kOk) {
                TraceError(undone, __LINE__);
            }
        } else {
            inode->DecLinksCount(1);
        }
        return TraceError(rc, __LINE__);
    }
    // The checksum is computed after the last change to the record, so that it matches what is
    // written.
    inode->SetChecksum();
    inode->SetDirty();
    // The link for the new directory's ".." is counted once the entry is in place, so the failure
    // path above has nothing to undo here.
    if (madeDir) {
        m_pInode->IncLinksCount(1);
    }
    Touch(m_pInode);
    m_pInode->SetDirty();
    m_pInode->SetDirChanged(true);

    if (hardLink || inout == nullptr) {
        return api::kOk;
    }
    auto* record = static_cast<FileInfo*>(m_pMM->Malloc(sizeof(FileInfo), 1));
    if (record == nullptr) {
        return TraceError(api::kErrNoMemory, __LINE__);
    }
    inode->GetObjectInfo(record, true);
    record->nameKind = kNameUtf8;
    std::memcpy(record->name, entryName, entryLength);
    record->nameLength = uint16_t(entryLength);
    if (cursor->Encrypted() && entryLength >= 3) {
        uint32_t n = 0;
        base64_encode(reinterpret_cast<const uint8_t*>(entryName), entryLength,
                      reinterpret_cast<char*>(record->name), &n);
        record->nameLength = uint16_t(n);
    }
    // The inode reference passes to OpenEx, and Take keeps the holder from releasing it as well.
    // The record is freed once OpenEx returns.
    rc = OpenEx(*record, type == kModeDir, held.Take(), inout);
    m_pMM->Free(record);
    return rc;
}

// Removes the name in info from this directory. The link count of inode was lowered before the
// call, so the refusals for flags and for a failed Remove raise it again and cancel the deletion
// on close. A directory gets two links back, for its entry and its ".".
Result CExtFsDir::UnlinkInternal(CUnixInode* inode, CFSObject*, FileInfo info) const {
    if (inode == nullptr) {
        return api::kErrInvalid;
    }
    const uint64_t refuse = kInodeFlagImmutable | kInodeFlagAppend;
    // The flags count on the object and on this directory alike: either one forbids removing the
    // entry.
    if ((inode->GetFlags() & refuse) != 0 || (m_pInode->GetFlags() & refuse) != 0) {
        if (api::IBaseLog* log = m_pVolume->GetLog()) {
            log->Trace(2, 6, "Inode %zx is immutable or append-only", size_t(inode->Id()));
        }
        // The caller already took the link away.
        inode->IncLinksCount(inode->IsDirectory() ? 2 : 1);
        inode->SetDeleteOnClose(false);
        return api::kErrFailed;
    }
    // The method is const, but binding the name changes the shared cursor.
    auto* self = const_cast<CExtFsDir*>(this);
    Result rc = self->SetName(info.nameKind, info.name, info.nameLength);
    if (rc != api::kOk) {
        return rc;
    }
    CExtFsEntryNumerator* cursor = Cursor();
    ExtDirEntry removed{};
    rc = cursor->Blocks().Remove(cursor->Name(), cursor->NameLength(), &removed);
    if (rc != api::kOk) {
        inode->IncLinksCount(inode->IsDirectory() ? 2 : 1);
        inode->SetDeleteOnClose(false);
        return TraceError(rc, __LINE__);
    }
    // The removed directory's ".." no longer points here, so this directory loses one link.
    if (inode->IsDirectory()) {
        m_pInode->DecLinksCount(1);
    }
    Touch(m_pInode);
    m_pInode->SetDirty();
    m_pInode->SetDirChanged(true);
    return api::kOk;
}

// Counts entries other than "." and "..". A directory holding those two plus one subdirectory and
// one symlink gives one directory, one file and empty false. The walk has its own cursor, so a
// name bound to the shared one stays. Null outputs are skipped.
Result CExtFsDir::GetSubDirAndFilesCount(bool* empty, uint64_t* dirs, uint64_t* files) {
    CursorHolder made;
    Result rc = InitEnumerator(0, &made.cursor, nullptr);
    if (rc != api::kOk) {
        return TraceError(rc, __LINE__);
    }
    const bool types = Super()->HasIncompat(kIncompatFiletype);
    uint64_t d = 0;
    uint64_t f = 0;
    CExtDirCursor& blocks = made.Get()->Blocks();
    for (;;) {
        ExtDirEntry entry{};
        rc = blocks.Next(&entry);
        if (rc == api::kErrNotFound) {
            break;
        }
        if (rc != api::kErrExists) {
            return TraceError(rc, __LINE__);
        }
        const bool dots = (entry.nameLength == 1 && entry.name[0] == '.') ||
                          (entry.nameLength == 2 && entry.name[0] == '.' && entry.name[1] == '.');
        if (dots) {
            continue;
        }
        bool isDir = entry.fileType == kFtDir;
        // Without the filetype feature the entry says nothing about its kind, so the inode is
        // read; the holder releases it at the end of each round.
        if (!types) {
            InodeHolder held;
            rc = Super()->GetInode(entry.inode, &held.inode, false);
            if (rc != api::kOk) {
                return TraceError(rc, __LINE__);
            }
            isDir = held.inode->IsDirectory();
        }
        ++(isDir ? d : f);
    }
    if (empty != nullptr) {
        *empty = d == 0 && f == 0;
    }
    if (dirs != nullptr) {
        *dirs = d;
    }
    if (files != nullptr) {
        *files = f;
    }
    return api::kOk;
}

// Climbs from dir through the parent numbers to see whether ancestor is on the way. If 20 lies in
// 12 and 12 in the root, asking about 20 and 12 finds it on the second step. A directory counts as
// below itself, which stops a move into itself.
Result CExtFsDir::IsBelow(uint64_t dir, uint64_t ancestor, bool* below) const {
    *below = false;
    uint64_t current = dir;
    for (uint32_t step = 0; step < kMaxDepth; ++step) {
        // Tested before the root check, so the root is also recognised as an ancestor.
        if (current == ancestor) {
            *below = true;
            return api::kOk;
        }
        if (current == kRootInode) {
            return api::kOk;
        }
        InodeHolder held;
        Result rc = Super()->GetInode(current, &held.inode, false);
        if (rc != api::kOk) {
            return TraceError(rc, __LINE__);
        }
        CursorHolder made;
        rc = InitEnumerator(0, &made.cursor, held.inode);
        uint32_t parent = 0;
        if (rc == api::kOk) {
            rc = made.Get()->Blocks().GetParent(&parent);
        }
        if (rc != api::kOk) {
            return TraceError(rc, __LINE__);
        }
        // A directory that is its own parent ends the climb, since further steps would repeat it.
        if (parent == current) {
            return api::kOk;
        }
        current = parent;
    }
    // Running out of steps means that the parent numbers go round without reaching the root.
    return TraceError(api::kErrInconsistent, __LINE__, "Directory loop");
}

// Gives an entry a new name here or in another open directory. It adds the new entry, flushes,
// removes the old one, then corrects parents and link counts. An existing new name is not
// replaced: the call returns kErrExists. An open object passed in is renamed and, after a move,
// attached to its new directory.
Result CExtFsDir::Rename(uint8_t kind, const void* oldName, uint32_t oldLength, CFSObject* open,
                         CDir* newDir, const void* newName, uint32_t newLength) {
    if (newDir == nullptr || !m_pVolume->IsOpenObject(newDir) || !newDir->IsDir()) {
        return TraceError(api::kErrInvalid, __LINE__);
    }
    auto* target = static_cast<CExtFsDir*>(newDir);
    const uint32_t unit = NameUnitSize(kind);
    // The same name in the same directory succeeds with nothing written, even on a read-only
    // volume. Lengths are in units: 5 units of 2 bytes compare 10 bytes.
    if (target == this && oldLength == newLength && unit != 0 && oldName != nullptr &&
        newName != nullptr && std::memcmp(oldName, newName, size_t(oldLength) * unit) == 0) {
        return api::kOk;
    }
    if (ReadOnly()) {
        return api::kErrReadOnly;
    }
    if ((m_pInode->GetFlags() & kInodeFlagEncrypt) != 0 ||
        (target->m_pInode->GetFlags() & kInodeFlagEncrypt) != 0) {
        return TraceError(api::kErrNotSupported, __LINE__);
    }
    const uint64_t refuse = kInodeFlagImmutable | kInodeFlagAppend;
    if ((m_pInode->GetFlags() & refuse) != 0 || (target->m_pInode->GetFlags() & refuse) != 0) {
        return TraceError(api::kErrFailed, __LINE__);
    }
    // The old entry.
    Result rc = SetName(kind, oldName, oldLength);
    if (rc != api::kOk) {
        return rc;
    }
    // Both names are copied, because within one directory the second SetName rebinds the very
    // cursor that holds the first.
    char from[256];
    const uint32_t fromLength = Cursor()->NameLength();
    std::memcpy(from, Cursor()->Name(), fromLength);
    ExtDirEntry entry{};
    rc = Cursor()->Blocks().Lookup(from, fromLength, &entry);
    if (rc != api::kErrExists) {
        return rc;
    }
    // The new name.
    rc = target->SetName(kind, newName, newLength);
    if (rc != api::kOk) {
        return rc;
    }
    char to[256];
    const uint32_t toLength = target->Cursor()->NameLength();
    std::memcpy(to, target->Cursor()->Name(), toLength);
    rc = target->Cursor()->Blocks().Lookup(to, toLength, nullptr);
    if (rc == api::kErrExists) {
        return rc;
    }
    if (rc != api::kErrNotFound) {
        return TraceError(rc, __LINE__);
    }
    bool isDir = entry.fileType == kFtDir;
    if (entry.fileType == kFtUnknown) {
        // Entries without types (no filetype feature): the inode tells.
        InodeHolder held;
        rc = Super()->GetInode(entry.inode, &held.inode, false);
        if (rc != api::kOk) {
            return TraceError(rc, __LINE__);
        }
        isDir = held.inode->IsDirectory();
    }
    const bool moves = target != this;
    // A move within one directory cannot create a loop, and neither can a file, so the climb is
    // needed just for a directory changing parents.
    if (moves && isDir) {
        bool below = false;
        rc = IsBelow(target->GetObjectID(), entry.inode, &below);
        if (rc != api::kOk) {
            return rc;
        }
        if (below) {
            return TraceError(api::kErrInvalid, __LINE__, "A directory cannot move below itself");
        }
    }
    // Link first: a failure in between leaves the object with both names,
    // never with none.
    rc = target->Cursor()->SetNewEntry(entry.inode, to, toLength, entry.fileType);
    if (rc != api::kOk) {
        return TraceError(rc, __LINE__);
    }
    // The new name on disk before the old one goes. A file counts both
    // names meanwhile, so the state between is a consistent one.
    InodeHolder object;
    // A file with one link counts two while both names exist, then returns to one. Directories
    // keep their count, and a file already at the limit goes without the extra link.
    if (!isDir && Super()->GetInode(entry.inode, &object.inode, false) == api::kOk &&
        object.inode->GetLinksCount() < kMaxLinks) {
        object.inode->IncLinksCount(1);
        object.inode->SetDirty();
    } else if (object.inode != nullptr) {
        // Emptying the holder also tells the code below that no extra link was added.
        object.Take()->Release();
    }
    // Writes the new entry and the raised count out before the old entry is touched.
    rc = Super()->FlushInUse();
    if (rc == api::kOk) {
        rc = Cursor()->Blocks().Remove(from, fromLength, nullptr);
        if (rc != api::kOk) {
            // The old name could not be removed, so the new one is taken back and the object keeps
            // its former name.
            target->Cursor()->Blocks().Remove(to, toLength, nullptr);
        }
    }
    // Runs after success and failure alike, because one of the two names has gone or the rename is
    // being given up.
    if (object.inode != nullptr) {
        object.inode->DecLinksCount(1);
        object.inode->SetDirty();
    }
    if (rc != api::kOk) {
        return TraceError(rc, __LINE__);
    }
    Touch(m_pInode);
    Touch(target->m_pInode);
    m_pInode->SetDirty();
    m_pInode->SetDirChanged(true);
    target->m_pInode->SetDirty();
    target->m_pInode->SetDirChanged(true);
    // A moved directory's ".." must name the new parent. The link it stands for moves too: the old
    // parent loses one and the new parent gains one, while the directory's own count stays.
    if (moves && isDir) {
        InodeHolder moved;
        rc = Super()->GetInode(entry.inode, &moved.inode, false);
        CursorHolder made;
        if (rc == api::kOk) {
            rc = InitEnumerator(0, &made.cursor, moved.inode);
        }
        if (rc == api::kOk) {
            rc = made.Get()->Blocks().SetParent(uint32_t(target->GetObjectID()));
        }
        if (rc != api::kOk) {
            return TraceError(rc, __LINE__);
        }
        m_pInode->DecLinksCount(1);
        target->m_pInode->IncLinksCount(1);
        target->m_pInode->SetDirty();
        moved.inode->SetDirty();
    }
    // An object already open under the old name learns the new one, and after a move it is
    // relinked to the target directory.
    if (open != nullptr) {
        rc = open->SetName(kind, newName, newLength);
        if (rc != api::kOk) {
            return TraceError(rc, __LINE__);
        }
        if (moves) {
            target->Relink(open);
        }
    }
    return api::kOk;
}

}  // namespace VOZD::ExtFS2
