// Open NTFS directories: name lookup in the $I30 index, opening children,
// enumeration and the per-object queries. Lookups never change the volume:
// an entry naming a free record is reported and the volume marked dirty in
// memory; the check repairs it.
#include "vozd/src/ntfs/dirntfs.h"

#include <cstring>

#include "vozd/src/ntfs/attrib.h"
#include "vozd/src/ntfs/frecord.h"
#include "vozd/src/ntfs/ntfs_fs.h"
#include "vozd/src/unicode_string.h"

namespace VOZD {

namespace {

constexpr uint32_t kRootRecord = 5;
// In NTFS the fixed part of a file name key takes 0x42 bytes, so this is the shortest key with
// room for a one-unit name. Shorter keys are not read as names.
constexpr uint32_t kKeyWithName = 0x44;
// Marks a finished enumeration. FindNext answers not found from here on until SetPosition moves
// the cursor back.
constexpr uint64_t kEndPosition = 0x7FFFFFF8;
constexpr uint32_t kAttrHidden = 0x2;

// Only a cast: callers check the key and entry lengths themselves before they read a name.
const NtfsDirEntry* E(const uint8_t* p) {
    return reinterpret_cast<const NtfsDirEntry*>(p);
}

}  // namespace

// Returns null with the reason in r, or a record that the caller has to release. ReadDirEntryW
// relies on kErrNotFound meaning a number outside the table, and treats other errors as real
// failures.
CFileMFTRecord* LoadRecord(CFileSystemNtfs* volume, uint32_t number, Result* r) {
    *r = api::kOk;
    // Numbers come from directory entries and may be damaged. With 100 used records, 99 is the
    // last one accepted.
    if (number >= volume->m_UsedRecords) {
        *r = api::kErrNotFound;
        return nullptr;
    }
    CFileMFTRecord* rec = volume->CreateFileMFTRecord(number);
    if (rec == nullptr) {
        *r = NTFS_FAIL(volume->GetLog(), api::kErrNoMemory);
        return nullptr;
    }
    // A record that already has its image is used as it is; reading it again would replace what
    // its other holders see.
    if (rec->Image() == nullptr) {
        *r = rec->Init(number);
        if (*r != api::kOk) {
            rec->Release();
            return nullptr;
        }
    }
    return rec;
}

bool IsDirectoryRecord(const CFileMFTRecord* rec) {
    return (rec->RecordFlags() & ntfs_rec::kFlagDirectory) != 0;
}

// Decides which entries FindNext hides in the root: the first 16 records and three more whose
// numbers the volume holds.
bool IsProtectedRecord(const CFileSystemNtfs* volume, uint32_t number) {
    return number < 16 ||
           (number != 0 && (number == volume->m_ObjIdRecord || number == volume->m_QuotaRecord ||
                            number == volume->m_ReparseRecord));
}

// --- the cursor --------------------------------------------------------------

void CNTFSEntryNumerator::Destroy() {
    // The index and the counter are reached through the directory, so it must still exist when its
    // enumeration is destroyed.
    if (m_Dir != nullptr) {
        CIndex* index = m_Dir->Index();
        if (index != nullptr) {
            index->ReleasePath(&m_Cursor);
            (void)index->Flush();
        }
        if (m_Dir->m_Volume->m_OpenEnums > 0)
            --m_Dir->m_Volume->m_OpenEnums;
    }
    delete this;
}

void CNTFSEntryNumerator::SetPosition(uint64_t position) {
    api::IBaseLog* log = m_Dir != nullptr ? m_Dir->m_Volume->GetLog() : nullptr;
    if (m_Dir != nullptr && m_Dir->m_Changed) {
        m_Dir->m_Changed = false;
        if (log != nullptr)
            log->Trace(16, 6,
                       "CNTFSEntryNumerator::SetPosition: %llx: Parent directory changed, force "
                       "enumeration from beginning.\n",
                       static_cast<unsigned long long>(position));
        return;
    }
    if (log != nullptr)
        log->Trace(16, 6, "CNTFSEntryNumerator::SetPosition: %llx, Parent r=%x\n",
                   static_cast<unsigned long long>(position),
                   m_Dir != nullptr ? unsigned(m_Dir->GetObjectID()) : 0u);
    // Only notes the position; the next FindNext does the walk. m_First has to be cleared because
    // FindNext tests it before m_Seek and would start from the beginning.
    m_position = position;
    m_Seek = true;
    m_First = false;
}

// --- the directory -----------------------------------------------------------

CDirNtfs::CDirNtfs(api::IBaseMemoryManager* mm, CFileSystemNtfs* volume)
    : CDir(mm), m_Volume(volume) {}

// A dirty index is only logged here, and only when this object is the record's last holder.
// Writing it is the work of Flush, which has to come first.
CDirNtfs::~CDirNtfs() {
    m_Volume->ForgetDetachedObject(static_cast<const CFSObject*>(this));
    if (m_Volume->m_OpenDirs > 0)
        --m_Volume->m_OpenDirs;
    if (m_Record != nullptr) {
        if (m_Record->m_RefCount == 1 && m_Record->m_Index != nullptr &&
            m_Record->m_Index->IsDirty() && m_Volume->GetLog() != nullptr)
            m_Volume->GetLog()->Trace(32, 8, "~CDirNtfs r=%x is dirty", m_Record->m_Number);
        m_Record->Release();
        m_Record = nullptr;
    }
}

void CDirNtfs::Destroy() {
    delete this;
}

// From here on Index returns null and GetObjectID returns all ones, so lookups and enumeration
// fail with kErrInvalid.
void CDirNtfs::DetachRecord() {
    if (m_Record != nullptr)
        m_Record->Release();
    m_Record = nullptr;
}

CIndex* CDirNtfs::Index() const {
    return m_Record != nullptr ? m_Record->m_Index : nullptr;
}

// The value for no record is 64 bits wide, while GetParentID uses 0xFFFFFFFF. Cut to 32 bits the
// two are equal.
uint64_t CDirNtfs::GetObjectID() const {
    return m_Record != nullptr ? m_Record->m_Number : ~uint64_t{0};
}

// A record can carry several names, each with its own parent, so the index chooses the name whose
// parent is returned.
uint64_t CDirNtfs::GetParentID(uint32_t index) const {
    if (m_Record == nullptr)
        return 0xFFFFFFFF;
    const uint8_t* fn = m_Record->GetNameByPos(index);
    return fn != nullptr ? NtfsLoad32(fn, ntfs_fn::kParent) : 0xFFFFFFFF;
}

const void* CDirNtfs::GetNameByPos(uint32_t index, uint8_t* kind, uint32_t* length) const {
    const uint8_t* fn = m_Record != nullptr ? m_Record->GetNameByPos(index) : nullptr;
    if (fn == nullptr)
        return nullptr;
    if (kind != nullptr)
        *kind = kNameUtf16;
    // The length counts UTF-16 units, not bytes: a length of 8 stands for 16 bytes. NTFS stores no
    // terminator after the name.
    if (length != nullptr)
        *length = fn[ntfs_fn::kNameLength];
    return fn + ntfs_fn::kName;
}

Result CDirNtfs::Init(CDirNtfs* parent, CFileMFTRecord* record, const FileInfo* info, bool noName) {
    // The new reference is taken before the old one is dropped. If both are the same record, the
    // other order could free it in between.
    ++record->m_RefCount;
    if (m_Record != nullptr)
        m_Record->Release();
    // Stored before the first check that can fail, so the destructor gives the reference back when
    // Init does not succeed.
    m_Record = record;
    if (!IsDirectoryRecord(record))
        return NTFS_FAIL(m_Volume->GetLog(), api::kErrWrongKind);
    Result r;
    if (info != nullptr) {
        r = CFSObject::Init(parent, kNameUtf16, info->name, kDirectory, info->nameLength,
                            info->altNameKind, info->altName, info->altNameLength);
    } else if (noName) {
        r = CFSObject::Init(parent, 0, nullptr, kDirectory, 0, 0, nullptr, 0);
    } else {
        // Without names from the caller, the record is asked for its name under this parent, or
        // under the root when there is none. If it has no such name, the object starts with
        // neither name nor parent, and OpenDirByRec links it afterwards.
        const uint32_t under = parent != nullptr ? uint32_t(parent->GetObjectID()) : kRootRecord;
        const uint8_t* fn = record->GetFileNameByParent(under, nullptr);
        if (fn != nullptr)
            r = CFSObject::Init(parent, kNameUtf16, fn + ntfs_fn::kName, kDirectory,
                                fn[ntfs_fn::kNameLength], 0, nullptr, 0);
        else
            r = CFSObject::Init(nullptr, 0, nullptr, kDirectory, 0, 0, nullptr, 0);
    }
    if (r != api::kOk)
        return r;
    return record->InitIndex();
}

Result CDirNtfs::OpenDirByRec(CFileMFTRecord* record, const FileInfo* info, bool noName,
                              CDirNtfs** out) {
    *out = nullptr;
    auto* dir = new (GetMemMgr()) CDirNtfs(GetMemMgr(), m_Volume);
    if (dir == nullptr)
        return NTFS_FAIL(m_Volume->GetLog(), api::kErrNoMemory);
    // Counted before Init because the destructor counts down, also when Init fails and the object
    // is destroyed.
    ++m_Volume->m_OpenDirs;
    const Result r = dir->Init(this, record, info, noName);
    if (r != api::kOk) {
        dir->Destroy();
        return r;
    }
    // Init passes the parent on only when it has a name or is told there is none, so a directory
    // that came out without this parent is linked here.
    if (dir->GetParent() != this)
        LinkChild(dir);
    *out = dir;
    return api::kOk;
}

Result CDirNtfs::OpenDirByRec(uint32_t number, const FileInfo* info, bool noName, CDirNtfs** out) {
    *out = nullptr;
    Result r;
    // The holder drops the reference from LoadRecord on return; the opened directory has taken its
    // own in Init.
    CAutoFileMFTRecord rec(LoadRecord(m_Volume, number, &r));
    if (rec.Get() == nullptr)
        return r;
    return OpenDirByRec(rec.Get(), info, noName, out);
}

// Takes the same steps as OpenDirByRec but leaves the name handling to the file's own Init. The
// caller keeps its reference to the record.
Result CDirNtfs::OpenFileByRec(CFileMFTRecord* record, const FileInfo* info, CFileNtfs** out) {
    *out = nullptr;
    auto* file = new (GetMemMgr()) CFileNtfs(GetMemMgr(), m_Volume);
    if (file == nullptr)
        return NTFS_FAIL(m_Volume->GetLog(), api::kErrNoMemory);
    ++m_Volume->m_OpenFiles;
    const Result r = file->Init(this, record, info);
    if (r != api::kOk) {
        file->Destroy();
        return r;
    }
    if (file->GetParent() != this)
        LinkChild(file);
    *out = file;
    return api::kOk;
}

// With no entry, the name comes from info or from the record. With one, its names are read into
// info, or into a temporary buffer when the caller gave none. The record opened is the one
// numbered by the argument, not the one the entry refers to.
Result CDirNtfs::OpenDirEx(uint32_t number, const uint8_t* entry, CDirNtfs** out, FileInfo* info) {
    *out = nullptr;
    Result r;
    CAutoFileMFTRecord rec(LoadRecord(m_Volume, number, &r));
    if (rec.Get() == nullptr)
        return r;
    if (entry == nullptr)
        return OpenDirByRec(rec.Get(), info, false, out);
    FileInfo* names = info;
    if (names == nullptr) {
        names = static_cast<FileInfo*>(GetMemMgr()->Malloc(sizeof(FileInfo), 1));
        if (names == nullptr)
            return NTFS_FAIL(m_Volume->GetLog(), api::kErrNoMemory);
    }
    r = GetFileNamesInfo(entry, true, names);
    if (r == api::kOk)
        r = OpenDirByRec(rec.Get(), names, false, out);
    // The pointers differ only when the buffer was allocated here, so a caller's own info is never
    // freed.
    if (names != info)
        GetMemMgr()->Free(names);
    return r;
}

Result CDirNtfs::OpenFileEx(const uint8_t* entry, CFileNtfs** out, FileInfo* info) {
    *out = nullptr;
    Result r;
    // The number is taken from the entry, so unlike in OpenDirEx the entry must not be null.
    CAutoFileMFTRecord rec(LoadRecord(m_Volume, E(entry)->Reference().number, &r));
    if (rec.Get() == nullptr)
        return r;
    FileInfo* names = info;
    if (names == nullptr) {
        names = static_cast<FileInfo*>(GetMemMgr()->Malloc(sizeof(FileInfo), 1));
        if (names == nullptr)
            return NTFS_FAIL(m_Volume->GetLog(), api::kErrNoMemory);
    }
    r = GetFileNamesInfo(entry, true, names);
    if (r == api::kOk)
        r = OpenFileByRec(rec.Get(), names, out);
    if (names != info)
        GetMemMgr()->Free(names);
    return r;
}

// --- lookup ------------------------------------------------------------------

Result CDirNtfs::ReadDirEntryW(const uint16_t* name, uint32_t length, bool slow, uint8_t** entry,
                               CFileMFTRecord** record, bool* orphan) {
    // There are two modes. Without a record pointer, a missing name gives kOk and a null entry,
    // and the record is not looked at. With one, a missing name is kErrNotFound, and an entry is
    // returned only together with a record that fits it.
    api::IBaseLog* log = m_Volume->GetLog();
    *entry = nullptr;
    if (orphan != nullptr)
        *orphan = false;
    if (record != nullptr)
        *record = nullptr;
    // NTFS keeps the name length in one byte, so a longer name cannot be in the index.
    if (length == 0 || length > 255)
        return NTFS_FAIL(log, api::kErrNameTooLong);
    CIndex* index = Index();
    if (index == nullptr)
        return NTFS_FAIL(log, api::kErrInvalid);
    const CompareNameParams params{
        m_Volume->m_Upcase, uint8_t((m_Volume->GetMountFlags() & kNtfsOptCaseSensitive) != 0), 1};
    int cmp = -1;
    uint8_t* e = nullptr;
    Result r = index->FindEntry(name, length, &params, &cmp, &e);
    if (r != api::kOk) {
        // The slow search is tried when the normal one fails with an error, not when it merely
        // finds no match. A missing name therefore costs one search.
        if (!slow)
            return r;
        r = index->FindEntrySlow(name, length, &params, &cmp, &e);
        if (r != api::kOk)
            return r;
    }
    // The search can succeed and still stop at an entry with another name; only a comparison
    // result of 0 is a match.
    if (cmp != 0)
        e = nullptr;
    if (record == nullptr) {
        *entry = e;
        return api::kOk;
    }
    if (e == nullptr)
        return api::kErrNotFound;
    const MFTReference ref = E(e)->Reference();
    Result lr = api::kOk;
    // Record numbers are 32 bits wide here, so a reference with its high part set cannot name a
    // record. It is not loaded and goes the way of an orphan.
    CFileMFTRecord* rec = ref.high == 0 ? LoadRecord(m_Volume, ref.number, &lr) : nullptr;
    // Running out of memory or failing to read says nothing about the entry, so such errors are
    // returned and the volume is not marked. A number outside the table goes on to the orphan
    // case.
    if (rec == nullptr && lr != api::kOk && lr != api::kErrNotFound)
        return lr;
    // NTFS changes the sequence number when a record is reused, so a mismatch means the entry
    // belongs to an earlier file. On success the reference passes to the caller.
    if (rec != nullptr && rec->InUse() && rec->GetSequence() == ref.sequence &&
        rec->IsBaseRecord()) {
        *entry = e;
        *record = rec;
        return api::kOk;
    }
    // An entry naming a free or reused record, or one whose record is
    // damaged: reported and the volume marked for a check, on a writable
    // volume too. A lookup never deletes what the check may still find a
    // file for.
    CAutoFileMFTRecord held(rec);
    if (orphan != nullptr)
        *orphan = true;
    const uint8_t* key = E(e)->Key();
    // The key length is tested first, as the name length byte may lie outside a short key. A
    // 0x44-byte key claiming 3 units would need 0x48 bytes, so it is logged without a name.
    const bool named = E(e)->KeyLength() >= kKeyWithName &&
                       ntfs_fn::kName + 2u * key[ntfs_fn::kNameLength] <= E(e)->KeyLength();
    if (log != nullptr)
        log->Trace(32, 8, "**** orphan directory entry %x (%s)", ref.number,
                   named ? m_Volume->U2A(reinterpret_cast<const uint16_t*>(key + ntfs_fn::kName),
                                         key[ntfs_fn::kNameLength], nullptr)
                         : "");
    m_Volume->MarkVolumeDirty();
    return api::kErrNotFound;
}

Result CDirNtfs::ReadDirEntry(uint8_t kind, const void* name, uint32_t length, bool slow,
                              uint8_t** entry, CFileMFTRecord** record, bool* orphan) {
    *entry = nullptr;
    if (record != nullptr)
        *record = nullptr;
    if (orphan != nullptr)
        *orphan = false;
    // The outputs were cleared above because this conversion can fail before ReadDirEntryW is
    // reached. The string must live until that call returns, as its buffer is passed on.
    CUnicodeString s(GetMemMgr());
    const Result r = s.Init(kind, name, length, m_Volume->GetStringManager(), true);
    if (r != api::kOk)
        return r;
    return ReadDirEntryW(s.Buffer(), s.Length(), slow, entry, record, orphan);
}

Result CDirNtfs::GetFileNamesInfo(const uint8_t* entry, bool fetchPair, FileInfo* info) {
    api::IBaseLog* log = m_Volume->GetLog();
    const NtfsDirEntry* e = E(entry);
    // The key follows a 16-byte entry header and must end inside the entry: a key of 0x44 bytes
    // needs an entry of at least 0x54.
    if (e->KeyLength() < kKeyWithName || uint32_t{e->KeyLength()} + 16 > e->Length())
        return NTFS_FAIL(log, api::kErrInvalid);
    info->nameLength = info->altNameLength = 0;
    info->nameKind = info->altNameKind = 0;
    info->name[0] = info->name[1] = 0;
    info->altName[0] = info->altName[1] = 0;
    // Sorts one name by its namespace. A DOS name goes to altName, a combined Win32 and DOS name
    // fills both fields, and other names fill name only. It returns false when the name would run
    // past the available bytes.
    auto copy = [&](const uint8_t* fn, uint32_t avail) -> bool {
        const uint32_t n = fn[ntfs_fn::kNameLength];
        if (ntfs_fn::kName + 2 * n > avail)
            return false;
        const uint8_t ns = fn[ntfs_fn::kNamespace];
        bool copied = false;
        if (ns != ntfs_fn::kNamespaceDos) {
            std::memcpy(info->name, fn + ntfs_fn::kName, 2u * n);
            // The buffers are indexed in bytes, so the UTF-16 terminator takes two zeros after 2 *
            // n.
            info->name[2 * n] = info->name[2 * n + 1] = 0;
            info->nameLength = uint16_t(n);
            info->nameKind = kNameUtf16;
            copied = true;
        }
        if (ns == ntfs_fn::kNamespaceDos || ns == ntfs_fn::kNamespaceWin32AndDos) {
            // A damaged DOS name can claim up to 255 units, so it is cut to what altName holds.
            const uint32_t a = n < kMaxAltNameUnits ? n : kMaxAltNameUnits;
            std::memcpy(info->altName, fn + ntfs_fn::kName, 2u * a);
            info->altName[2 * a] = info->altName[2 * a + 1] = 0;
            info->altNameLength = uint16_t(a);
            info->altNameKind = kNameUtf16;
            copied = true;
        }
        return copied;
    };
    const uint8_t* key = e->Key();
    if (!copy(key, e->KeyLength()))
        return NTFS_FAIL(log, api::kErrBadValue);
    const uint8_t ns = key[ntfs_fn::kNamespace];
    // A POSIX name has no partner and a combined name is its own, so the record need not be
    // loaded.
    if (ns == ntfs_fn::kNamespacePosix || ns == ntfs_fn::kNamespaceWin32AndDos)
        return api::kOk;
    // Saves reading the record for each entry. A DOS key ends with both names empty and still
    // gives kOk, which is why FindNext also tests nameLength.
    if (!fetchPair) {
        info->altNameLength = 0;
        info->altNameKind = 0;
        info->altName[0] = info->altName[1] = 0;
        return api::kOk;
    }
    Result r;
    // The partner name is in the file's record, not in this entry. If the record cannot be loaded
    // the call fails, although the entry's own name is already in info.
    CAutoFileMFTRecord rec(LoadRecord(m_Volume, e->Reference().number, &r));
    if (rec.Get() == nullptr)
        return r;
    const uint8_t other =
        ns == ntfs_fn::kNamespaceWin32 ? ntfs_fn::kNamespaceDos : ntfs_fn::kNamespaceWin32;
    const uint8_t* fn = rec->GetFileNameByType(other, nullptr);
    // A file may have only one of the two names; what the entry gave is enough.
    if (fn == nullptr)
        return api::kOk;
    (void)copy(fn, ntfs_fn::kName + 2u * fn[ntfs_fn::kNameLength]);
    return info->nameLength != 0 || info->altNameLength != 0 ? api::kOk
                                                             : NTFS_FAIL(log, api::kErrBadValue);
}

// --- opening -----------------------------------------------------------------

Result CDirNtfs::Open(uint8_t kind, const void* name, uint32_t length, CFSObject** out,
                      FileInfo* info) {
    *out = nullptr;
    uint8_t* entry = nullptr;
    CFileMFTRecord* found = nullptr;
    // Opening allows the slow search, so an entry may still be reached when the normal search
    // fails. The queries below pass false.
    Result r = ReadDirEntry(kind, name, length, true, &entry, &found);
    if (r != api::kOk)
        return r;
    // Releases the lookup's reference at the end; the opened object holds its own.
    CAutoFileMFTRecord rec(found);
    FileInfo* names = info;
    if (names == nullptr) {
        names = static_cast<FileInfo*>(GetMemMgr()->Malloc(sizeof(FileInfo), 1));
        if (names == nullptr)
            return NTFS_FAIL(m_Volume->GetLog(), api::kErrNoMemory);
    } else {
        // The record's data goes in first, so that the names end up as this entry has them, which
        // matters for a file with several names.
        r = found->GetFileInfo(info);
    }
    if (r == api::kOk)
        r = GetFileNamesInfo(entry, true, names);
    if (r == api::kOk) {
        // The record's own flag decides the kind, whatever the entry's copy of the attributes
        // says.
        if (IsDirectoryRecord(found)) {
            CDirNtfs* dir = nullptr;
            r = OpenDirByRec(found, names, false, &dir);
            *out = dir;
        } else {
            CFileNtfs* file = nullptr;
            r = OpenFileByRec(found, names, &file);
            *out = file;
        }
    }
    if (names != info)
        GetMemMgr()->Free(names);
    return r;
}

Result CDirNtfs::OpenDir(uint8_t kind, const void* name, uint32_t length, CDir** out) {
    *out = nullptr;
    CFSObject* object = nullptr;
    const Result r = Open(kind, name, length, &object, nullptr);
    if (r != api::kOk)
        return r;
    // A file under this name counts as no such directory. It has already been opened, so it must
    // be destroyed before returning.
    if (!object->IsDir()) {
        object->Destroy();
        return api::kErrNotFound;
    }
    *out = static_cast<CDir*>(object);
    return api::kOk;
}

Result CDirNtfs::OpenFile(uint8_t kind, const void* name, uint32_t length, CFile** out) {
    *out = nullptr;
    CFSObject* object = nullptr;
    const Result r = Open(kind, name, length, &object, nullptr);
    if (r != api::kOk)
        return r;
    if (!object->IsFile()) {
        object->Destroy();
        return api::kErrNotFound;
    }
    *out = static_cast<CFile*>(object);
    return api::kOk;
}

// --- queries -----------------------------------------------------------------

Result CDirNtfs::GetFileInfo(uint8_t kind, const void* name, uint32_t length, FileInfo* info) {
    uint8_t* entry = nullptr;
    // No record pointer is passed, so the entry is not checked against its record and a missing
    // name arrives as kOk with a null entry. The test below turns that into kErrNotFound.
    Result r = ReadDirEntry(kind, name, length, false, &entry, nullptr);
    if (r != api::kOk)
        return r;
    if (entry == nullptr)
        return api::kErrNotFound;
    r = GetFileNamesInfo(entry, true, info);
    if (r != api::kOk)
        return r;
    m_Volume->Entry2Info(entry, info);
    return api::kOk;
}

// Returns the low part of the entry's reference without loading the record, so the result does not
// show that the record is in use.
Result CDirNtfs::GetFSObjID(uint8_t kind, const void* name, uint32_t length, uint64_t* id, bool) {
    uint8_t* entry = nullptr;
    const Result r = ReadDirEntry(kind, name, length, false, &entry, nullptr);
    if (r != api::kOk)
        return r;
    if (entry == nullptr)
        return api::kErrNotFound;
    *id = E(entry)->Reference().number;
    return api::kOk;
}

Result CDirNtfs::GetObjectInfo(FileInfo* info) {
    if (m_Record == nullptr)
        return NTFS_FAIL(m_Volume->GetLog(), api::kErrInvalid);
    // The record fills info first; the base class then works on the same structure.
    const Result r = m_Record->GetFileInfo(info);
    if (r != api::kOk)
        return r;
    return CFSObject::GetObjectInfo(info);
}

Result CDirNtfs::GetSubDirAndFilesCount(bool* empty, uint64_t* dirs, uint64_t* files) {
    CIndex* index = Index();
    if (index == nullptr)
        return NTFS_FAIL(m_Volume->GetLog(), api::kErrInvalid);
    // The traced number is the allocation divided by the size of one index buffer: 65536 bytes in
    // buffers of 4096 give 16.
    if (m_Volume->GetLog() != nullptr)
        m_Volume->GetLog()->Trace(8, 4, "Total number of indexes: %u",
                                  unsigned(index->AllocationSize() / index->BufferSize()));
    return index->GetSubDirAndFilesCount(empty, dirs, files);
}

// The size of a directory is that of its index allocation, and 0 when there is no index.
uint64_t CDirNtfs::GetSize() {
    CIndex* index = Index();
    return index != nullptr ? index->AllocationSize() : 0;
}

// This and the next four queries go straight to the record, so they need a directory that still
// has one.
Result CDirNtfs::ListStreams(void* buffer, uint32_t size, uint32_t* length, uint32_t* count) {
    return m_Record->ListStreams(buffer, size, length, count);
}

Result CDirNtfs::ReadStream(uint8_t kind, const void* name, uint32_t nameLength, uint64_t offset,
                            void* buffer, uint32_t size, uint32_t* done) {
    return m_Record->ReadStream(kind, name, nameLength, offset, buffer, size, done);
}

Result CDirNtfs::ListEa(void* buffer, uint32_t size, uint32_t* length) {
    return m_Record->ListEa(buffer, size, length);
}

Result CDirNtfs::GetEa(const char* name, uint32_t nameLength, void* buffer, uint32_t size,
                       uint32_t* length) {
    return m_Record->GetEa(name, nameLength, buffer, size, length);
}

Result CDirNtfs::ReadSymLink(void* buffer, uint32_t size, uint32_t* length) {
    return m_Record->ReadSymLink(buffer, size, length);
}

Result CDirNtfs::Flush(bool close) {
    Result r = api::kOk;
    // Writes only when the volume is writable and something is pending: the record, a delete, or
    // the index, whose changes are tracked apart from the record's.
    if (m_Record != nullptr && m_Record->m_Buffer != nullptr &&
        (m_Volume->m_State & kNtfsReadOnly) == 0 &&
        (m_Record->IsDirtyEx() || (m_Record->m_Flags & kFileDeletePending) != 0 ||
         (m_Record->m_Index != nullptr && m_Record->m_Index->IsDirty()))) {
        // The record is told about the close only when this object is its last holder; otherwise
        // others still use it.
        r = m_Record->FlushInTransaction(static_cast<CDirNtfs*>(GetParent()),
                                         close && m_Record->m_RefCount == 1);
    }
    // The object goes away even when writing failed, so the caller must not use it again after
    // asking for a close. Destroying it releases the record and therefore has to follow the flush.
    if (close)
        Destroy();
    return r;
}

// --- enumeration -------------------------------------------------------------

Result CDirNtfs::StartFind(CEntryNumerator** out, uint32_t options) {
    *out = nullptr;
    if (Index() == nullptr)
        return NTFS_FAIL(m_Volume->GetLog(), api::kErrInvalid);
    auto* n = new (GetMemMgr()) CNTFSEntryNumerator(GetMemMgr());
    if (n == nullptr)
        return NTFS_FAIL(m_Volume->GetLog(), api::kErrNoMemory);
    n->m_Dir = this;
    n->m_First = true;
    // NTFS metafiles are listed in the root, so only there are entries tested for them. Option bit
    // 0x2 shows them, and bit 0x4 hides files with the hidden attribute.
    n->m_SkipMeta = (options & 0x2) == 0 && GetObjectID() == kRootRecord;
    n->m_SkipHidden = (options & 0x4) != 0;
    // Balanced by the cursor's Destroy, which counts down again.
    ++m_Volume->m_OpenEnums;
    *out = n;
    return api::kOk;
}

// Returns one entry per call and keeps its place in the numerator. Each call first settles whether
// the walk continues or restarts, then steps through the index until an entry passes all filters.
Result CDirNtfs::FindNext(CEntryNumerator* numerator, FileInfo* info) {
    api::IBaseLog* log = m_Volume->GetLog();
    CIndex* index = Index();
    if (index == nullptr)
        return NTFS_FAIL(log, api::kErrInvalid);
    auto* n = static_cast<CNTFSEntryNumerator*>(numerator);
    // Errors end the enumeration just as the last entry does, so a caller that goes on calling
    // gets kErrNotFound and no endless loop.
    auto end = [&](Result r) {
        n->m_position = kEndPosition;
        return r;
    };
    bool restart = false;
    uint64_t seekTo = 0;
    // The order of these cases matters: a first call beats a seek, a seek can leave the end
    // position, and a finished enumeration is not revived by a later change of the index.
    if (n->m_First) {
        n->m_First = false;
        n->m_Seek = false;
        m_Changed = false;
        restart = true;
    } else if (n->m_Seek) {
        if (n->m_position > 0x7FFFFFF7)
            return end(api::kErrNotFound);
        n->m_Seek = false;
        restart = true;
        seekTo = n->m_position;
    } else if (n->m_position >= kEndPosition) {
        return api::kErrNotFound;
    } else if (n->m_Changes != index->Changes()) {
        // The index changed since the last entry: the walk's path is stale
        // and starts again where it was.
        restart = true;
        seekTo = n->m_position;
    }
    if (restart) {
        // The held path belongs to the old shape of the index, so it is released before the walk
        // begins again from its root.
        index->ReleasePath(&n->m_Cursor);
        n->m_Entry = nullptr;
        n->m_WalkPosition = seekTo;
    }
    const uint32_t self = uint32_t(GetObjectID());
    // Index returned non-null above, so m_Record is set.
    const uint16_t sequence = m_Record->GetSequence();
    // The saved position is that of the entry last returned, so a restart can meet it again. Its
    // key is compared to keep it from being listed twice.
    const bool skipLast = restart && seekTo != 0 && n->m_HasLastKey;
    n->m_Changes = index->Changes();
    while (true) {
        uint8_t* e = n->m_Entry;
        Result r = index->FindNextNonSorted(&e, &n->m_WalkPosition, &n->m_Cursor);
        n->m_Entry = e;
        if (r != api::kOk)
            return end(r);
        if (e == nullptr)
            return end(api::kErrNotFound);
        // After a restart, entries before the wanted position are passed over: with 300 wanted,
        // one at 280 is skipped and one at 320 ends the restart.
        if (restart && n->m_WalkPosition < seekTo)
            continue;
        restart = false;
        const NtfsDirEntry* x = E(e);
        if (x->KeyLength() < kKeyWithName)
            continue;
        const uint8_t* key = x->Key();
        // At most 0x42 plus 510 bytes, which is 576. The check against the key length covers the
        // comparisons and the copy into m_LastKey.
        const uint32_t keyBytes = ntfs_fn::kName + 2u * key[ntfs_fn::kNameLength];
        if (keyBytes > x->KeyLength())
            continue;
        // The same name under the same parent; its times may have changed.
        if (skipLast && std::memcmp(key, n->m_LastKey, ntfs_fn::kCreation) == 0 &&
            std::memcmp(key + ntfs_fn::kNameLength, n->m_LastKey + ntfs_fn::kNameLength,
                        keyBytes - ntfs_fn::kNameLength) == 0)
            continue;
        const uint32_t number = x->Reference().number;
        if (n->m_SkipMeta && IsProtectedRecord(m_Volume, number)) {
            if (log != nullptr)
                log->Trace(
                    8, 4, "Skip NTFS metafile \"%s\"",
                    ntfs_fn::kName + 2u * key[ntfs_fn::kNameLength] <= x->KeyLength()
                        ? m_Volume->U2A(reinterpret_cast<const uint16_t*>(key + ntfs_fn::kName),
                                        key[ntfs_fn::kNameLength], nullptr)
                        : "");
            continue;
        }
        if (n->m_SkipHidden && (NtfsLoad32(key, ntfs_fn::kFileAttributes) & kAttrHidden) != 0) {
            if (log != nullptr)
                log->Trace(8, 4, "Skip NTFS hidden file");
            continue;
        }
        // Each key repeats its parent. One that names another directory, or an earlier use of this
        // record, is misplaced: it is skipped and the volume marked.
        const MFTReference parent = MFTReference::Load(key);
        if (parent.number != self || parent.high != 0 || parent.sequence != sequence) {
            m_Volume->MarkVolumeDirty();
            continue;
        }
        // A file with a separate DOS name has two entries in the directory, so listing this one as
        // well would show it twice.
        if (key[ntfs_fn::kNamespace] == ntfs_fn::kNamespaceDos)
            continue;
        // A damaged entry is skipped and does not end the listing, so the rest of the directory
        // stays reachable.
        if (GetFileNamesInfo(e, n->m_NamesOption != 0, info) != api::kOk || info->nameLength == 0)
            continue;
        m_Volume->Entry2Info(e, info);
        // Moved only for an entry that is returned, so position and last key always describe the
        // same one.
        n->m_position = n->m_WalkPosition;
        std::memcpy(n->m_LastKey, key, keyBytes);
        n->m_HasLastKey = true;
        return api::kOk;
    }
}

}  // namespace VOZD
