/*
 * Turns the entries of a btrfs folder into file records and inodes. A listing walks the folder's
 * index items in order through a cursor, while a lookup by name searches the tree for one entry;
 * both end in FillEntry, which has Resolve follow the entry's location key to an inode. Resolve
 * handles two kinds of target, an inode of the same tree or the root folder of another subvolume,
 * and checks the back references so that damaged links cannot make a loop. Pointers into a tree
 * leaf last until the next search, so names and keys are copied before the walk goes on.
 */
#include "vozd/src/btrfs/btrfs_dir.h"

#include <cstring>

#include "vozd/src/btrfs/btrfs_super.h"

namespace VOZD::Btrfs {

namespace {

// Location key, transid, data and name lengths, type; the name follows.
constexpr uint32_t kDirItemHeader = 30;
// A ROOT_REF: the directory inode, a sequence and the name's length.
constexpr uint32_t kRootRefHeader = 18;
// Where a root item holds the inode number of its tree's root directory, as 8 bytes; an item must
// be at least 176 bytes long for it to be read.
constexpr uint32_t kRootDirIdOffset = 168;
// The lowest id a subvolume entry may name; the top tree, 5, and the other trees with low ids fall
// below it.
constexpr uint64_t kFirstSubvolume = 256;

constexpr uint8_t kTypeRootBackref = 144;

// A folder has one parent: its only back reference of `type` must name
// `parent`. Folders and subvolumes so make a tree, and no walk down the
// volume comes back to where it was.
Result CheckSingleParent(CBtrFsTree* tree, uint64_t objectid, uint8_t type, uint64_t parent) {
    const uint8_t* data = nullptr;
    const CLeafItem* item = nullptr;
    // Offset 0 with "at least" finds the lowest back reference. Its key offset is the parent: a
    // directory's inode number for an inode reference, a tree id for a root back reference.
    Result rc = tree->GetLeafItemPtr(
        CBtrFsTreeKey(objectid, type, 0, kKeyObjectId | kKeyType | kKeyOffsetAtLeast), &data,
        &item);
    // No back reference is damage too, since an entry led here.
    if (rc == api::kErrNothing) {
        return api::kErrInconsistent;
    }
    if (rc != api::kOk) {
        return rc;
    }
    if (item->Key().offset != parent) {
        return api::kErrInconsistent;
    }
    // Keys are sorted, so a second reference of the same type would come directly after the first.
    // With parent 256, (300, type, 256) followed by (300, type, 270) is refused, while a following
    // item of another type or object is fine.
    rc = tree->FindNextLeaf(&item);
    if (rc == api::kOk) {
        rc = tree->CurrentPtr(&data, &item);
    }
    // Nothing after the first reference means the tree ends here, so the parent is the single one.
    if (rc == api::kErrNothing) {
        return api::kOk;
    }
    if (rc != api::kOk) {
        return rc;
    }
    const BtrFsKey next = item->Key();
    return next.objectid == objectid && next.type == type ? api::kErrInconsistent : api::kOk;
}

}  // namespace

// True when the inode has at least one extended attribute item. A failed search also answers
// false, so a read error is not reported from here.
bool HasEa(CBtrFsInode* inode) {
    if (inode == nullptr || inode->Tree() == nullptr) {
        return false;
    }
    const uint8_t* data = nullptr;
    const CLeafItem* item = nullptr;
    return inode->Tree()->GetLeafItemPtr(CBtrFsTreeKey(inode->InodeNumber(), kTypeXattrItem, 0,
                                                       kKeyObjectId | kKeyType | kKeyOffsetAtLeast),
                                         &data, &item) == api::kOk;
}

// Builds the attribute bits from the inode's mode and flags. It searches the tree through HasEa,
// so leaf pointers the caller got from that tree earlier must not be used afterwards.
uint32_t InodeAttributes(CBtrFsInode* inode) {
    uint32_t attributes = 0;
    const uint16_t mode = inode->GetMode();
    switch (mode & kModeTypeMask) {
        case kModeDir:
            attributes = kAttrDirectory;
            break;
        case kModeSymLink:
            attributes = kAttrSymLink;
            break;
        case kModeRegular:
            break;
        default:
            attributes = 0x80000000u;  // devices, pipes, sockets
            break;
    }
    // No write bit for anyone, or the inode's own read-only flag.
    if ((mode & 0x92) == 0 || (inode->GetFlags() & 0x4) != 0) {
        attributes |= kAttrReadOnly;
    }
    attributes |= 0x8000000u;
    if (HasEa(inode)) {
        attributes |= kAttrHasEa;
    }
    return attributes;
}

// --- CBtrFsEntryNumerator ----------------------------------------------------------

uint32_t CBtrFsEntryNumerator::GetNameHash(const char* name, uint32_t length) const {
    return NameHash(name, length);
}

void CBtrFsEntryNumerator::SetPosition(uint64_t position) {
    // FindNext looks at the done mark before the position, so a cursor that reached its end would
    // stay there if the mark were kept.
    m_done = false;
    CUnixEnumerator::SetPosition(position);
}

void CBtrFsEntryNumerator::Reset() {
    m_done = false;
    CUnixEnumerator::Reset();
}

// --- CBtrFsDir ---------------------------------------------------------------------

CBtrFsSuperBlock* CBtrFsDir::Super() const {
    return static_cast<CBtrFsSuperBlock*>(m_pVolume->GetSuper());
}

uint64_t CBtrFsDir::GetObjectID() const {
    // The root folder answers 256 whatever its inode says, and even without an inode; another
    // folder without one answers all ones.
    if (m_root) {
        return 256;
    }
    const CBtrFsInode* inode = DirInode();
    return inode != nullptr ? inode->Id() : ~uint64_t{0};
}

Result CBtrFsDir::GetObjectInfo(FileInfo* info) {
    Result rc = CUnixDir::GetObjectInfo(info);
    if (rc != api::kOk) {
        return rc;
    }
    // Set after the base has filled the record, so this id replaces whatever the base put there.
    info->objectId = GetObjectID();
    info->attributes |= InodeAttributes(DirInode());
    if (GetParent() == nullptr) {
        info->attributes |= 0x4000016u;
    }
    return api::kOk;
}

// Makes a cursor for `inode`, or for this folder when it is null. The caller gets it only once
// Init has succeeded; on failure it is destroyed here and `*out` stays null.
Result CBtrFsDir::InitEnumerator(uint64_t options, CUnixEnumerator** out, CUnixInode* inode) const {
    if (out == nullptr) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    *out = nullptr;
    auto* cursor = new (m_pMM) CBtrFsEntryNumerator(m_pMM);
    if (cursor == nullptr) {
        return LogError(api::kErrNoMemory, __LINE__);
    }
    const Result rc =
        cursor->Init(m_pVolume, options, inode != nullptr ? inode : m_pInode, 0, nullptr, 0);
    if (rc != api::kOk) {
        cursor->Destroy();
        return LogError(rc, __LINE__);
    }
    *out = cursor;
    return api::kOk;
}

Result CBtrFsDir::CreateFsObject(const FileInfo&, CUnixDir** out) const {
    *out = new (m_pMM) CBtrFsDir(m_pVolume);
    return *out != nullptr ? api::kOk : LogError(api::kErrNoMemory, __LINE__);
}

Result CBtrFsDir::CreateFsObject(const FileInfo&, CUnixFile** out) const {
    *out = new (m_pMM) CBtrFsFile(m_pVolume);
    return *out != nullptr ? api::kOk : LogError(api::kErrNoMemory, __LINE__);
}

// Follows a location key to its inode. On success the caller holds a reference and must release
// it; on failure no inode is handed out. `name` serves only to check a subvolume's reference and
// must not point into a leaf, because the searches here come before the comparison.
Result CBtrFsDir::Resolve(const BtrFsKey& location, const uint8_t* name, uint32_t length,
                          CUnixInode** inode) const {
    CBtrFsSuperBlock* super = Super();
    const CBtrFsInode* dir = DirInode();
    const uint64_t tree = dir->Tree()->Id();
    uint64_t id = 0;
    Result rc;
    bool plain = false;
    if (location.type == kTypeInodeItem) {
        // A folder that lists itself would be its own child and a walk would never end.
        if (location.objectid == dir->InodeNumber()) {
            return LogError(api::kErrInconsistent, __LINE__);
        }
        plain = true;  // a folder is checked once the inode says it is one
        rc = super->GenerateObjectId(tree, location.objectid, &id);
        if (rc != api::kOk) {
            return LogError(rc, __LINE__);
        }
    } else if (location.type == kTypeRootItem) {
        const uint64_t sub = location.objectid;
        // A subvolume hangs below one directory of its parent tree; one that
        // names this tree, tree 5 or the default subvolume would make a loop.
        if (sub < kFirstSubvolume || sub == tree || sub == super->DefaultTreeId()) {
            return LogError(api::kErrInconsistent, __LINE__);
        }
        const uint8_t* data = nullptr;
        const CLeafItem* item = nullptr;
        // The parent tree's root reference must confirm the entry: same directory, same name.
        rc = super->RootTree()->GetLeafItemPtr(
            CBtrFsTreeKey(tree, kTypeRootRef, sub, kKeyObjectId | kKeyType | kKeyOffsetEqual),
            &data, &item);
        if (rc == api::kErrNothing) {
            super->Trace(2, 0, "Subvolume %#llx has no reference from tree %#llx",
                         static_cast<unsigned long long>(sub),
                         static_cast<unsigned long long>(tree));
            return LogError(api::kErrInconsistent, __LINE__);
        }
        if (rc != api::kOk) {
            return LogError(rc, __LINE__);
        }
        const uint32_t size = item->DataSize();
        // The order of the tests matters: the size is checked first, so that the subtraction
        // cannot wrap and the length field lies inside the item. A 4 byte name needs at least 22
        // bytes, as 22 - 18 = 4. The name is compared last, once both lengths agree.
        if (size < kRootRefHeader || Le16(data + 16) > size - kRootRefHeader ||
            Le64(data) != dir->InodeNumber() || Le16(data + 16) != length ||
            std::memcmp(data + kRootRefHeader, name, length) != 0) {
            return LogError(api::kErrInconsistent, __LINE__);
        }
        // The reference just read proves that this tree is a parent; the back references prove
        // that there is no other.
        rc = CheckSingleParent(super->RootTree(), sub, kTypeRootBackref, tree);
        if (rc != api::kOk) {
            super->Trace(2, 0, "Subvolume %#llx has another parent than tree %#llx",
                         static_cast<unsigned long long>(sub),
                         static_cast<unsigned long long>(tree));
            return LogError(rc, __LINE__);
        }
        uint32_t rootSize = 0;
        rc = super->GetTreeRoot(sub, &data, &rootSize, nullptr);
        if (rc == api::kErrNothing || (rc == api::kOk && rootSize < kRootDirIdOffset + 8)) {
            return LogError(api::kErrInconsistent, __LINE__);
        }
        if (rc != api::kOk) {
            return LogError(rc, __LINE__);
        }
        // The id joins the subvolume's tree with its own root directory, so from here on the walk
        // goes on in that other tree.
        rc = super->GenerateObjectId(sub, Le64(data + kRootDirIdOffset), &id);
        if (rc != api::kOk) {
            return LogError(rc, __LINE__);
        }
    } else {
        return LogError(api::kErrInconsistent, __LINE__);
    }
    rc = super->GetInode(id, inode, false);
    if (rc != api::kOk) {
        *inode = nullptr;
        // An entry must lead to an inode: whatever is missing is damage.
        return LogError(
            rc == api::kErrNothing || rc == api::kErrInvalid ? api::kErrInconsistent : rc,
            __LINE__);
    }
    // Only folders are held to one parent: a regular file may have several hard links, and so
    // several references.
    if (plain && (*inode)->IsDirectory()) {
        rc = CheckSingleParent(dir->Tree(), location.objectid, kTypeInodeRef, dir->InodeNumber());
        if (rc != api::kOk) {
            super->Trace(2, 0, "Folder %#llx has another parent than %#llx",
                         static_cast<unsigned long long>(location.objectid),
                         static_cast<unsigned long long>(dir->InodeNumber()));
            (*inode)->Release();
            *inode = nullptr;
            return LogError(rc, __LINE__);
        }
    }
    return api::kOk;
}

// Fills `info` for one entry and hands the inode on when `inode` is given; otherwise the reference
// is released here. `name` may lie in a leaf and must fit `info->name`.
Result CBtrFsDir::FillEntry(const BtrFsKey& location, const uint8_t* name, uint32_t length,
                            FileInfo* info, CUnixInode** inode) const {
    std::memset(info, 0, sizeof(*info));
    // The name first: it lies in the tree's leaf, which the inode's read
    // moves away from.
    std::memcpy(info->name, name, length);
    info->nameLength = uint16_t(length);
    info->nameKind = kNameUtf8;
    CUnixInode* found = nullptr;
    // Passes the copy in `info`, not `name`, which may no longer be valid once Resolve searches.
    Result rc = Resolve(location, info->name, length, &found);
    if (rc != api::kOk) {
        return rc;
    }
    auto* btr = static_cast<CBtrFsInode*>(found);
    rc = btr->GetObjectInfo(info, false);
    if (rc == api::kOk) {
        // Assigned, not added: the bits GetObjectInfo left in the field are replaced.
        info->attributes = InodeAttributes(btr);
    }
    if (rc != api::kOk || inode == nullptr) {
        found->Release();
        return rc != api::kOk ? LogError(rc, __LINE__) : api::kOk;
    }
    *inode = found;
    return api::kOk;
}

// Gives the next entry in index order, or kErrNotFound at the end. A cursor that carries a name is
// answered by a lookup instead.
Result CBtrFsDir::FindNext(CEntryNumerator* numerator, FileInfo* info, CUnixInode** inode) {
    if (inode != nullptr) {
        *inode = nullptr;
    }
    if (numerator == nullptr || info == nullptr || DirInode() == nullptr) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    auto* cursor = static_cast<CBtrFsEntryNumerator*>(numerator);
    if (!cursor->MatchAll()) {
        // A cursor with a name gives that one entry once.
        if (cursor->Done()) {
            return api::kErrNotFound;
        }
        // Marked before the lookup, so a name that is missing or fails is not tried again either.
        cursor->SetDone();
        char mask[256];
        const uint32_t n = cursor->MaskLength();
        // FindDirEntry sets up the folder's own cursor anew; the copy keeps the name intact even
        // if `numerator` is that cursor.
        std::memcpy(mask, cursor->Mask(), n);
        return FindDirEntry(kNameUtf8, mask, n, info, inode);
    }
    if (cursor->Done()) {
        return api::kErrNotFound;
    }
    CBtrFsInode* dir = DirInode();
    const uint8_t* data = nullptr;
    const CLeafItem* item = nullptr;
    // "At least" steps over gaps that deleted entries leave: with indexes 2 and 5, a cursor at 3
    // finds 5 and then moves to 6.
    Result rc = dir->Tree()->GetLeafItemPtr(
        CBtrFsTreeKey(dir->InodeNumber(), kTypeDirIndex, cursor->NextIndex(),
                      kKeyObjectId | kKeyType | kKeyOffsetAtLeast),
        &data, &item);
    if (rc == api::kErrNothing) {
        cursor->SetDone();
        return api::kErrNotFound;
    }
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    const uint64_t index = item->Key().offset;
    // One past the highest index would wrap to 0 and start the listing over, so the cursor is
    // finished instead. It moves on before the entry is checked, so a damaged entry is passed over
    // by the next call.
    if (index == ~uint64_t{0}) {
        cursor->SetDone();
    } else {
        cursor->SetNextIndex(index + 1);
    }
    const uint32_t size = item->DataSize();
    if (size < kDirItemHeader) {
        return LogError(api::kErrInconsistent, __LINE__);
    }
    // The key fills bytes 0 to 16 and the transid 17 to 24; the data length follows at 25, the
    // name length at 27 and the type at 29.
    const uint32_t nameLength = Le16(data + 27);
    if (nameLength == 0 || nameLength > 255 ||
        uint64_t(kDirItemHeader) + nameLength + Le16(data + 25) > size) {
        return LogError(api::kErrInconsistent, __LINE__);
    }
    // Taken out of the leaf by value, as Resolve's searches come later.
    const BtrFsKey location = BtrFsKey::From(data);
    return FillEntry(location, data + kDirItemHeader, nameLength, info, inode);
}

// Looks one name up without touching a listing's position, unless that listing runs on the
// folder's own cursor, which is used here to check and convert the name.
Result CBtrFsDir::FindDirEntry(uint8_t kind, const void* name, uint32_t length, FileInfo* info,
                               CUnixInode** inode) {
    if (inode != nullptr) {
        *inode = nullptr;
    }
    if (info == nullptr || DirInode() == nullptr || m_pCursor == nullptr) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    // The cursor checks the name ("." and ".." are refused) and turns it
    // into bytes.
    Result rc = m_pCursor->Init(m_pVolume, 0, m_pInode, kind, name, length);
    if (rc != api::kOk) {
        return rc;
    }
    char bytes[256];
    const uint32_t n = m_pCursor->MaskLength();
    // Copied out before the mask is cleared, which leaves the folder's cursor without a name.
    std::memcpy(bytes, m_pCursor->Mask(), n);
    m_pCursor->SetMask(nullptr, 0);
    CBtrFsInode* dir = DirInode();
    BtrFsKey location;
    rc = LookupName(dir->Tree(), dir->InodeNumber(), bytes, n, &location, nullptr);
    // A missing name is an ordinary answer and goes back unlogged, unlike other errors.
    if (rc == api::kErrNotFound) {
        return rc;
    }
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    return FillEntry(location, reinterpret_cast<const uint8_t*>(bytes), n, info, inode);
}

// --- CBtrFsFile --------------------------------------------------------------------

Result CBtrFsFile::GetObjectInfo(FileInfo* info) {
    // The base adds the inline bit from the inode.
    const Result rc = CUnixFile::GetObjectInfo(info);
    if (rc != api::kOk) {
        return rc;
    }
    // Added to the bits the base set, which must survive.
    info->attributes |= InodeAttributes(static_cast<CBtrFsInode*>(m_pInode));
    return api::kOk;
}

}  // namespace VOZD::Btrfs
