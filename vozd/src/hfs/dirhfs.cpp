// HFS+ directories, their searches, and opening objects from catalog
// records or identifiers.
#include <algorithm>
#include <cstring>

#include "vozd/src/hfs/hfs_fs.h"
#include "vozd/src/hfs/hfsnames.h"

namespace VOZD {

namespace {

// Opens HFS+ folders and files from catalog records or numeric ids, and carries out the operations
// of an open directory: lookup, creation, renaming, attributes and listing. Name-based opens pass
// through Lookup, which leaves the record and key in scratch buffers on the volume object; these
// are copied out and handed to OpenDirEx or OpenFileEx, which wrap a loaded record in a new
// object. That object owns its record and gives it back in its destructor. Listing is separate:
// StartFind makes an enumerator, and FindNext walks the catalog tree from the folder's thread
// record, keeping its place in the enumerator between calls.
constexpr const char kSource[] = "dirhfs";

// A hard link to a directory is stored in the catalog as a file record, so the record type alone
// cannot tell it from a file. The link-chain flag, the type and the creator must all match;
// otherwise the entry is treated as an ordinary file.
bool IsDirLink(const HfsCatalogRec& rec) {
    return rec.recordType == kHfsFileRecord && (rec.file.flags & kHfsHasLinkChain) != 0 &&
           rec.file.fileType == kHfsDirLinkType && rec.file.fileCreator == kHfsDirLinkCreator;
}

}  // namespace

// --- opening -----------------------------------------------------------------

Result CFileSystemHfs::OpenDirEx(CDirHfs* parent, const HfsCatalogRec* rec,
                                 const HfsCatalogKey* key, CDirHfs** out) {
    *out = nullptr;
    CFileHfsRecord* record = nullptr;
    // LoadRecord sets this when the entry was reached through a link; zero means the entry is the
    // object itself.
    uint32_t link = 0;
    Result r = LoadRecord(key, rec, &record, &link);
    if (r != api::kOk) {
        return LogError(r, __LINE__, kSource);
    }
    // For a directory link the catalog entry is a file record, but the loaded record must still be
    // a folder. Until the record is attached to an object, each failure path has to release it by
    // hand.
    if (!record->IsFolder()) {
        ReleaseRecord(record);
        return LogError(api::kErrInconsistent, __LINE__, kSource);
    }
    CDirHfs* dir = CDirHfs::New(this);
    if (dir == nullptr) {
        ReleaseRecord(record);
        return api::kErrNoMemory;
    }
    // From here on the directory owns the record, and its destructor releases it. The failure path
    // below therefore only calls Destroy; releasing the record there as well would release it
    // twice.
    dir->m_pRec = record;
    dir->m_ownId = link != 0 ? link : record->Id();
    // The folder that holds the link is remembered because the record's own key can name a
    // different parent. GetParentID prefers this value when it is not zero.
    dir->m_linkParent = link != 0 ? key->parentID : 0;
    if (parent == nullptr) {
        // Without a parent, as when opened by id, the directory is named "/" whatever its catalog
        // name is.
        r = dir->CFSObject::Init(nullptr, kNameUtf8, "/", CFSObject::kDirectory, 1, 0, nullptr, 0);
    } else {
        // The length comes from disk, so it is capped at 255, the longest HFS+ name, to keep the
        // conversion from reading past the key's name array.
        const uint32_t n = std::min<uint32_t>(key->nodeName.length, 255);
        uint16_t name[260];
        uint32_t length = 0;
        HfsToUnicode(key->nodeName.unicode, n, name, &length, 256);
        r = dir->CFSObject::Init(parent, kNameUtf16, name, CFSObject::kDirectory,
                                 std::min<uint32_t>(length, 256), 0, nullptr, 0);
    }
    if (r != api::kOk) {
        dir->Destroy();
        return LogError(r, __LINE__, kSource);
    }
    *out = dir;
    return api::kOk;
}

Result CFileSystemHfs::OpenFileEx(CDirHfs* parent, const HfsCatalogRec* rec,
                                  const HfsCatalogKey* key, CFileHfs** out) {
    *out = nullptr;
    CFileHfsRecord* record = nullptr;
    uint32_t link = 0;
    Result r = LoadRecord(key, rec, &record, &link);
    if (r != api::kOk) {
        return LogError(r, __LINE__, kSource);
    }
    // The mirror of the check in OpenDirEx: a link or record that resolves to a folder is refused,
    // because a file object must not wrap a folder record.
    if (record->IsFolder()) {
        ReleaseRecord(record);
        return LogError(api::kErrInconsistent, __LINE__, kSource);
    }
    CFileHfs* file = CFileHfs::New(this);
    if (file == nullptr) {
        ReleaseRecord(record);
        return api::kErrNoMemory;
    }
    // Ownership passes to the file object here, so a failed Init needs only Destroy.
    file->m_pRec = record;
    file->m_ownId = link != 0 ? link : record->Id();
    file->m_linkParent = link != 0 ? key->parentID : 0;
    const HfsCatalogKey* nameKey = key;
    const uint32_t n = std::min<uint32_t>(nameKey->nodeName.length, 255);
    uint16_t name[260];
    uint32_t length = 0;
    HfsToUnicode(nameKey->nodeName.unicode, n, name, &length, 256);
    // Unlike a directory, a file opened without a parent still gets its catalog name.
    r = file->CFSObject::Init(parent, kNameUtf16, name, CFSObject::kFileObject,
                              std::min<uint32_t>(length, 256), 0, nullptr, 0);
    if (r != api::kOk) {
        file->Destroy();
        return LogError(r, __LINE__, kSource);
    }
    *out = file;
    return api::kOk;
}

Result CFileSystemHfs::OpenByID(uint64_t id, CFSObject** out, bool) {
    if (out == nullptr) {
        return api::kErrInvalid;
    }
    *out = nullptr;
    // Catalog ids are 32 bits wide. Without this test the casts below would cut a larger id down
    // to a valid one: 0x100000005 would open object 5.
    if (id > 0xFFFFFFFFu || m_pCatalog == nullptr) {
        return api::kErrNotFound;
    }
    HfsCatalogRec rec;
    HfsCatalogKey key;
    // A record already held in memory is used in place of a catalog search.
    auto it = m_records.find(uint32_t(id));
    if (it != m_records.end()) {
        // The copy below covers only the size of the cached record's field, so the whole buffer is
        // zeroed first and nothing beyond it is left undefined.
        std::memset(&rec, 0, sizeof(rec));
        std::memcpy(&rec, &it->second->m_rec, sizeof(it->second->m_rec));
        std::memcpy(&key, it->second->m_pKey, sizeof(key));
    } else {
        Result r = GetCatalogRecById(uint32_t(id), &rec, &key);
        if (r != api::kOk) {
            // A missing id is an ordinary answer and is returned without a log entry; other
            // failures are logged.
            return r == api::kErrNotFound ? r : LogError(r, __LINE__, kSource);
        }
    }
    Result r;
    if (rec.recordType == kHfsFolderRecord) {
        CDirHfs* dir = nullptr;
        r = OpenDirEx(nullptr, &rec, &key, &dir);
        *out = dir;
    } else if (rec.recordType == kHfsFileRecord) {
        CFileHfs* file = nullptr;
        r = OpenFileEx(nullptr, &rec, &key, &file);
        *out = file;
    } else {
        // Thread records and other types describe no object that can be opened.
        return api::kErrNotFound;
    }
    return r == api::kOk ? r : LogError(r, __LINE__, kSource);
}

// --- the directory -----------------------------------------------------------

CDirHfs* CDirHfs::New(CFileSystemHfs* fs) {
    return new (fs->GetMemMgr()) CDirHfs(fs);
}

// The live count rises here and falls in the destructor, so it also stays right for a directory
// whose Init failed and which was destroyed at once.
CDirHfs::CDirHfs(CFileSystemHfs* fs) : CDir(fs->GetMemMgr()), m_pFs(fs) {
    ++m_pFs->m_liveDirs;
}

CDirHfs::~CDirHfs() {
    m_pFs->ReleaseRecord(m_pRec);
    --m_pFs->m_liveDirs;
}

void CDirHfs::Destroy() {
    delete this;
}

uint32_t CDirHfs::FolderId() const {
    return m_pRec != nullptr ? m_pRec->Id() : 0;
}

uint64_t CDirHfs::GetObjectID() const {
    return m_pRec != nullptr ? m_pRec->Id() : 0;
}

// Only index 0 names a parent; other indexes, or a directory without a record, give all ones. A
// directory opened through a link reports the folder holding the link.
uint64_t CDirHfs::GetParentID(uint32_t index) const {
    if (index != 0 || m_pRec == nullptr) {
        return ~uint64_t{0};
    }
    return m_linkParent != 0 ? m_linkParent : m_pRec->m_pKey->parentID;
}

Result CDirHfs::GetObjectInfo(FileInfo* info) {
    // The translation takes a full catalog record, while the cached one is copied by its own size,
    // so the rest is zeroed.
    HfsCatalogRec rec = {};
    std::memcpy(&rec, &m_pRec->m_rec, sizeof(m_pRec->m_rec));
    if (!m_pFs->TranslateCatalogToFileInfo(&rec, m_pRec->m_pKey, m_pRec->m_pKey->parentID, 1,
                                           info)) {
        return api::kErrInconsistent;
    }
    return api::kOk;
}

Result CDirHfs::SetObjectInfo(const FileInfo* info, uint32_t mask) {
    if (info == nullptr) {
        return api::kErrInvalid;
    }
    return m_pRec->SetObjectInfo(0, info, mask);
}

// With close set this also ends the object: the caller must not use the directory afterwards,
// whatever result comes back.
Result CDirHfs::Flush(bool close) {
    Result r = m_pRec != nullptr ? m_pRec->Flush(close) : api::kOk;
    if (close) {
        Destroy();
    }
    return r == api::kOk ? r : m_pFs->LogError(r, __LINE__, kSource);
}

Result CDirHfs::ListEa(void* buffer, uint32_t size, uint32_t* length) {
    return m_pFs->ListEa(m_pRec, buffer, size, length);
}

Result CDirHfs::GetEa(const char* name, uint32_t nameLength, void* buffer, uint32_t size,
                      uint32_t* length) {
    return m_pFs->GetEa(m_pRec, name, nameLength, buffer, size, length);
}

Result CDirHfs::SetEa(const char* name, uint32_t nameLength, const void* value,
                      uint32_t valueLength, uint32_t flags) {
    return m_pFs->SetEa(m_pRec, name, nameLength, value, valueLength, flags);
}

Result CDirHfs::ReadSymLink(void*, uint32_t, uint32_t*) {
    return api::kErrInvalid;
}

// The result lands in scratch buffers shared by the whole volume, so the next lookup in any
// directory overwrites it. Callers that go on to other volume calls copy the record and key first.
Result CDirHfs::Lookup(uint8_t kind, const void* name, uint32_t length) {
    return m_pFs->ReadCatEntry(FolderId(), nullptr, kind, name, length, &m_pFs->m_scratchRec,
                               &m_pFs->m_scratchKey);
}

Result CDirHfs::Open(uint8_t kind, const void* name, uint32_t length, CFSObject** out,
                     FileInfo* info) {
    if (out == nullptr) {
        return api::kErrInvalid;
    }
    *out = nullptr;
    Result r = Lookup(kind, name, length);
    if (r != api::kOk) {
        return r;
    }
    // This reference serves only to choose the branch. OpenDir and OpenFile repeat the lookup and
    // refill the same buffer.
    const HfsCatalogRec& rec = m_pFs->m_scratchRec;
    if (rec.recordType == kHfsFolderRecord || IsDirLink(rec)) {
        CDir* dir = nullptr;
        r = OpenDir(kind, name, length, &dir);
        *out = dir;
    } else {
        CFile* file = nullptr;
        r = OpenFile(kind, name, length, &file);
        *out = file;
    }
    if (r == api::kOk && info != nullptr) {
        r = (*out)->GetObjectInfo(info);
        if (r != api::kOk) {
            return m_pFs->LogError(r, __LINE__, kSource);
        }
    }
    return r;
}

Result CDirHfs::OpenDir(uint8_t kind, const void* name, uint32_t length, CDir** out) {
    if (out == nullptr) {
        return api::kErrInvalid;
    }
    *out = nullptr;
    Result r = Lookup(kind, name, length);
    if (r != api::kOk) {
        return r;
    }
    // Copies are taken because opening the object may reuse the scratch buffers.
    HfsCatalogRec rec = m_pFs->m_scratchRec;
    HfsCatalogKey key = m_pFs->m_scratchKey;
    if (rec.recordType != kHfsFolderRecord && !IsDirLink(rec)) {
        return api::kErrNotFound;
    }
    // For a directory link this is the id of the link's own file record, not of the folder it
    // leads to. It is compared with m_ownId, which likewise prefers the link id.
    const uint32_t own = rec.recordType == kHfsFolderRecord ? rec.folder.folderID : rec.file.fileID;
    // A child that is already open is handed out again instead of getting a second object for the
    // same entry.
    for (CFSObject* o = FirstOpenDir(); o != nullptr; o = NextOpen(o)) {
        if (static_cast<CDirHfs*>(o)->m_ownId == own) {
            *out = static_cast<CDir*>(o);
            return api::kOk;
        }
    }
    // A folder that is its own ancestor is a loop in the catalog.
    for (const CDir* d = this; d != nullptr; d = d->GetParent()) {
        // With folder 25 open below folder 20, an entry in 25 that is again folder 20 stops here.
        // The walk starts at this directory, so a folder that contains itself is caught too.
        if (static_cast<const CDirHfs*>(d)->FolderId() == own) {
            return m_pFs->LogError(api::kErrInconsistent, __LINE__, kSource);
        }
    }
    CDirHfs* dir = nullptr;
    r = m_pFs->OpenDirEx(this, &rec, &key, &dir);
    *out = dir;
    return r;
}

Result CDirHfs::OpenFile(uint8_t kind, const void* name, uint32_t length, CFile** out) {
    if (out == nullptr) {
        return api::kErrInvalid;
    }
    *out = nullptr;
    Result r = Lookup(kind, name, length);
    if (r != api::kOk) {
        return r;
    }
    HfsCatalogRec rec = m_pFs->m_scratchRec;
    HfsCatalogKey key = m_pFs->m_scratchKey;
    // A directory link is a file record as well, so it has to be excluded explicitly; OpenDir
    // handles it.
    if (rec.recordType != kHfsFileRecord || IsDirLink(rec)) {
        return api::kErrNotFound;
    }
    for (CFSObject* o = FirstOpenFile(); o != nullptr; o = NextOpen(o)) {
        auto* f = static_cast<CFileHfs*>(o);
        // The id alone is not enough: an open object whose m_fork is not zero is passed over, and
        // a new one is made.
        if (f->m_ownId == rec.file.fileID && f->m_fork == 0) {
            *out = f;
            return api::kOk;
        }
    }
    CFileHfs* file = nullptr;
    r = m_pFs->OpenFileEx(this, &rec, &key, &file);
    *out = file;
    return r;
}

// The id is that of the catalog entry itself, so a directory link yields the link's id, not the
// target folder's.
Result CDirHfs::GetFSObjID(uint8_t kind, const void* name, uint32_t length, uint64_t* id, bool) {
    if (id == nullptr) {
        return api::kErrInvalid;
    }
    Result r = Lookup(kind, name, length);
    if (r != api::kOk) {
        return r;
    }
    const HfsCatalogRec& rec = m_pFs->m_scratchRec;
    *id = rec.recordType == kHfsFolderRecord ? rec.folder.folderID : rec.file.fileID;
    return api::kOk;
}

Result CDirHfs::GetFileInfo(uint8_t kind, const void* name, uint32_t length, FileInfo* info) {
    if (info == nullptr) {
        return api::kErrInvalid;
    }
    Result r = Lookup(kind, name, length);
    if (r != api::kOk) {
        return r;
    }
    HfsCatalogRec rec = m_pFs->m_scratchRec;
    HfsCatalogKey key = m_pFs->m_scratchKey;
    if (!m_pFs->TranslateCatalogToFileInfo(&rec, &key, FolderId(), 1, info)) {
        return api::kErrInconsistent;
    }
    return api::kOk;
}

Result CDirHfs::GetSubDirAndFilesCount(bool* empty, uint64_t* dirs, uint64_t* files) {
    return m_pFs->GetSubDirAndFilesCount(FolderId(), empty, dirs, files);
}

// inout has two roles. For a symlink mode without data it supplies the existing object to link to
// and is left unchanged; in the other cases it is purely an output and is overwritten even on
// failure.
Result CDirHfs::Create(uint8_t kind, const void* name, uint32_t length, uint16_t mode,
                       uint32_t value1, uint32_t value2, const void* data, uint32_t dataLength,
                       CFSObject** inout) {
    Result r;
    if ((mode & kModeTypeMask) == kModeSymLink && data == nullptr) {
        // A hard link to the object the caller holds.
        CFSObject* existing = inout != nullptr ? *inout : nullptr;
        // The pointer is checked against the volume's open objects before Link calls a method on
        // it.
        if (existing == nullptr || !m_pFs->IsOpenObject(existing)) {
            return api::kErrInvalid;
        }
        r = Link(existing, kind, name, length);
    } else {
        CFSObject* object = nullptr;
        r = m_pFs->CreateNode(this, kind, name, length, mode, value1, value2, nullptr,
                              inout != nullptr ? &object : nullptr, data, dataLength);
        if (inout != nullptr) {
            *inout = object;
        }
    }
    // An existing name is an expected outcome, so it is passed back without being logged.
    return r == api::kOk || r == api::kErrExists ? r : m_pFs->LogError(r, __LINE__, kSource);
}

Result CDirHfs::CreateDir(uint8_t kind, const void* name, uint32_t length, CDir** out) {
    CFSObject* object = nullptr;
    // Octal 040666 is the POSIX directory type with read and write permission for everyone.
    Result r = m_pFs->CreateNode(this, kind, name, length, 040666, 0, 0, nullptr,
                                 out != nullptr ? &object : nullptr, nullptr, 0);
    if (out != nullptr) {
        *out = static_cast<CDir*>(object);
    }
    return r;
}

Result CDirHfs::CreateFile(uint8_t kind, const void* name, uint32_t length, CFile** out) {
    CFSObject* object = nullptr;
    // Octal 0100666 is the same permission set with the regular-file type.
    Result r = m_pFs->CreateNode(this, kind, name, length, 0100666, 0, 0, nullptr,
                                 out != nullptr ? &object : nullptr, nullptr, 0);
    if (out != nullptr) {
        *out = static_cast<CFile*>(object);
    }
    return r;
}

Result CDirHfs::SetFileInfo(uint8_t kind, const void* name, uint32_t length, const FileInfo* info,
                            uint32_t mask) {
    if (info == nullptr) {
        return api::kErrInvalid;
    }
    Result r = Lookup(kind, name, length);
    if (r != api::kOk) {
        return r;
    }
    HfsCatalogRec rec = m_pFs->m_scratchRec;
    HfsCatalogKey key = m_pFs->m_scratchKey;
    CFileHfsRecord* record = nullptr;
    // The change is made on the loaded record rather than on the scratch copy. The record is
    // borrowed only for this call and is released whether or not the update succeeds.
    r = m_pFs->LoadRecord(&key, &rec, &record, nullptr);
    if (r != api::kOk) {
        return m_pFs->LogError(r, __LINE__, kSource);
    }
    r = record->SetObjectInfo(0, info, mask);
    m_pFs->ReleaseRecord(record);
    return r == api::kOk ? r : m_pFs->LogError(r, __LINE__, kSource);
}

Result CDirHfs::Unlink(uint8_t kind, const void* name, uint32_t length, CFSObject* open) {
    return m_pFs->Unlink(this, kind, name, length, open);
}

Result CDirHfs::Link(CFSObject* existing, uint8_t kind, const void* name, uint32_t length) {
    // CreateNode receives the object cast to CFileHfs, so anything that is not a file must be
    // turned away first. This also means folders cannot be hard-linked here.
    if (existing == nullptr || !existing->IsFile()) {
        return api::kErrInvalid;
    }
    return m_pFs->CreateNode(this, kind, name, length, kModeRegular, 0, 0,
                             static_cast<CFileHfs*>(existing), nullptr, nullptr, 0);
}

Result CDirHfs::Rename(uint8_t kind, const void* oldName, uint32_t oldLength, CFSObject* open,
                       CDir* newDir, const void* newName, uint32_t newLength) {
    // A null newDir means a rename within this directory.
    auto* target = static_cast<CDirHfs*>(newDir != nullptr ? newDir : this);
    return m_pFs->Rename(this, kind, oldName, oldLength, open, target, newName, newLength, false);
}

// --- searches ----------------------------------------------------------------

CHfsEntryNumerator* CHfsEntryNumerator::Create(CDirHfs* dir) {
    return new (dir->GetMemMgr()) CHfsEntryNumerator(dir);
}

CHfsEntryNumerator::CHfsEntryNumerator(CDirHfs* dir)
    : CEntryNumerator(dir->GetMemMgr()), m_pDir(dir) {
    ++dir->Volume()->m_liveEnums;
}

// The saved tree path is given up through the directory's volume, so the directory must outlive
// its enumerators.
CHfsEntryNumerator::~CHfsEntryNumerator() {
    m_pDir->Volume()->Catalog()->ClearPath(&m_path);
    --m_pDir->Volume()->m_liveEnums;
}

void CHfsEntryNumerator::Destroy() {
    delete this;
}

// Nothing is read from the catalog yet; a missing thread record or a read error first shows up in
// FindNext.
Result CDirHfs::StartFind(CEntryNumerator** out, uint32_t) {
    if (out == nullptr) {
        return api::kErrInvalid;
    }
    *out = CHfsEntryNumerator::Create(this);
    return *out != nullptr ? api::kOk : api::kErrNoMemory;
}

// Returns one entry per call. The first call finds the folder's thread record and steps forward
// from it; later calls step on from the saved path, or search for the last key again if the tree
// has changed.
Result CDirHfs::FindNext(CEntryNumerator* numerator, FileInfo* info) {
    auto* e = static_cast<CHfsEntryNumerator*>(numerator);
    if (e == nullptr || info == nullptr) {
        return api::kErrInvalid;
    }
    // All ones marks an exhausted search. Refusing it here also keeps the index + 1 below from
    // wrapping to zero.
    if (e->m_ended || e->GetPosition() == ~uint64_t{0}) {
        return api::kErrNotFound;
    }
    CBTreeHfs* tree = m_pFs->Catalog();
    const uint32_t folder = FolderId();
    // Makes the end permanent: after an error or the last entry, later calls return kErrNotFound
    // without touching the tree.
    auto end = [&](Result r) {
        e->m_ended = true;
        e->SetPositionRaw(~uint64_t{0});
        return r;
    };
    uint64_t step = 1;
    if (e->m_first) {
        e->m_first = false;
        const bool set = e->m_positionSet;
        e->m_positionSet = false;
        // A position set by the caller counts only on the first call; after that the index
        // advances by itself.
        e->m_index = set ? e->GetPosition() : 0;
        HfsCatalogKey thread = {};
        // Six bytes are the parent id and a zero name length. HFS+ sorts keys by parent and then
        // by name, so this nameless thread record stands just before the folder's children.
        thread.keyLength = 6;
        thread.parentID = folder;
        uint32_t got = 0;
        Result r = tree->FindRecord(&thread, folder, &e->m_rec, sizeof(e->m_rec), &got, &e->m_path);
        if (r != api::kOk) {
            return end(r == api::kErrNotFound ? r : m_pFs->LogError(r, __LINE__, kSource));
        }
        // An id whose thread is not a folder thread has no children to list.
        if (e->m_rec.recordType != kHfsFolderThread) {
            return end(api::kErrNotFound);
        }
        // The thread itself is step 0 and the first child step 1, so position 5 needs 6 steps and
        // lands on the sixth child, index 5.
        step = set ? e->m_index + 1 : 1;
    } else {
        ++e->m_index;
        if (tree->ChangeCounter() != e->m_changes) {
            // The tree changed under the search: find the last entry again;
            // when it is gone, the record at its place is the next one.
            bool found = false;
            Result r = tree->FindEntry(&e->m_key, folder, &e->m_path, &found, nullptr, nullptr,
                                       nullptr, nullptr);
            if (r != api::kOk) {
                return end(m_pFs->LogError(r, __LINE__, kSource));
            }
            // A step of 0 still runs the loop below once, which reads the record at the current
            // place without moving past it.
            step = found ? 1 : 0;
        }
    }
    for (;;) {
        uint32_t got = 0;
        uint32_t keyLength = 0;
        Result r = api::kOk;
        // Large steps go one record at a time so that each is checked.
        do {
            // IncPos takes a signed 32-bit count, so one move is cut to 0x7FFFFFFF and the loop
            // repeats until the whole step is used up.
            const uint32_t n = uint32_t(std::min<uint64_t>(step, 0x7FFFFFFF));
            r = tree->IncPos(int32_t(n), &e->m_rec, sizeof(e->m_rec), &got, &e->m_key,
                             sizeof(e->m_key), &keyLength, &e->m_path);
            step -= n;
        } while (step > 0 && r == api::kOk);
        if (r != api::kOk) {
            return end(r == api::kErrNotFound ? r : m_pFs->LogError(r, __LINE__, kSource));
        }
        const HfsCatalogKey& key = e->m_key;
        // The key length does not count its own two bytes: 6 is an empty name, and 516 is 6 plus
        // 255 characters of two bytes. Anything outside that range is treated as damage and ends
        // the search.
        if (keyLength < 2 || key.keyLength < 6 || key.keyLength > 516) {
            if (m_pFs->GetLog() != nullptr) {
                m_pFs->GetLog()->Trace(2, 0, "dir r=%x: looks like fs corruption", folder);
            }
            return end(api::kErrNotFound);
        }
        // Children of one folder lie together, so the first key with another parent ends the
        // listing. The size must also be exact, 88 bytes for a folder and 248 for a file, before
        // the fields are used.
        const bool entry =
            key.parentID == folder && ((e->m_rec.recordType == kHfsFolderRecord && got == 88) ||
                                       (e->m_rec.recordType == kHfsFileRecord && got == 248));
        if (!entry) {
            return end(api::kErrNotFound);
        }
        const uint32_t id = e->m_rec.recordType == kHfsFolderRecord ? e->m_rec.folder.folderID
                                                                    : e->m_rec.file.fileID;
        // Hidden root entries are skipped but still use up an index. If index 3 is hidden, the
        // next visible entry is reported as 4, which keeps positions in line with the steps
        // counted from the thread.
        if (folder == kHfsRootFolderID && m_pFs->IsHiddenInRoot(id)) {
            ++e->m_index;
            step = 1;
            continue;
        }
        if (!m_pFs->TranslateCatalogToFileInfo(&e->m_rec, &key, folder, 1, info)) {
            return end(m_pFs->LogError(api::kErrInconsistent, __LINE__, kSource));
        }
        // Remembered with the saved path and key, so the next call can tell whether the path still
        // fits the tree.
        e->m_changes = tree->ChangeCounter();
        e->SetPositionRaw(e->m_index);
        return api::kOk;
    }
}

}  // namespace VOZD
