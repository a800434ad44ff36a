// Changes to a directory's namespace: new files, directories and Unix
// special files, removing a name, hard links, renames and moves, short
// names; and the changes an open object passes to its record. Each runs in
// a volume transaction. A step that fails puts back what the steps before
// it changed in memory, so an error never leaves a half-made entry; the
// device may still hold part of the change until the next flush.
#include <cstring>

#include "vozd/src/ntfs/dirntfs.h"
#include "vozd/src/ntfs/frecord.h"
#include "vozd/src/ntfs/index.h"
#include "vozd/src/ntfs/ntfs_fs.h"
#include "vozd/src/unicode_string.h"
#include "vozd/src/upcase.h"

namespace VOZD {

namespace {

constexpr uint32_t kRootRecord = 5;
constexpr uint32_t kExtendRecord = 11;
constexpr uint16_t kMaxLinks = 1023;
constexpr uint32_t kMaxDepth = 4096;
constexpr uint32_t kNameValueMax = ntfs_fn::kName + 2 * ntfs_fn::kMaxNameLength;

constexpr uint16_t kModeFifo = 0x1000;
constexpr uint16_t kModeChar = 0x2000;
constexpr uint16_t kModeBlock = 0x6000;
constexpr uint16_t kModeSocket = 0xC000;
constexpr uint16_t kModeWrite = 0x92;

const NtfsDirEntry* E(const uint8_t* p) {
    return reinterpret_cast<const NtfsDirEntry*>(p);
}

uint32_t ValueLength(const uint8_t* fn) {
    return ntfs_fn::kName + 2u * fn[ntfs_fn::kNameLength];
}

// Ends the caller's transaction, or abandons it after a failed step; the
// step's error wins over the end's.
Result EndTx(CFileSystemNtfs* vol, Result r) {
    if (r != api::kOk) {
        (void)vol->AbortTransaction();
        return r;
    }
    return vol->EndTransaction();
}

// 1 to 255 units without NUL or (unless a path is allowed) "/".
Result CheckName(CFileSystemNtfs* vol, const uint16_t* name, uint32_t length, bool path) {
    if (name == nullptr || length == 0)
        return NTFS_FAIL(vol->GetLog(), api::kErrInvalid);
    if (!path && length > ntfs_fn::kMaxNameLength)
        return NTFS_FAIL(vol->GetLog(), api::kErrNameTooLong);
    for (uint32_t i = 0; i < length; ++i)
        if (name[i] == 0 || (!path && name[i] == '/'))
            return NTFS_FAIL(vol->GetLog(), api::kErrInvalid);
    return api::kOk;
}

Result ConvertName(CFileSystemNtfs* vol, uint8_t kind, const void* name, uint32_t length,
                   CUnicodeString* s, bool path) {
    if (name == nullptr || length == 0)
        return NTFS_FAIL(vol->GetLog(), api::kErrInvalid);
    const Result r = s->Init(kind, name, length, vol->GetStringManager(), true);
    if (r != api::kOk)
        return r;
    return CheckName(vol, s->Buffer(), s->Length(), path);
}

// An 8.3 name as DOS keeps it: up to eight characters, optionally a dot
// and up to three more, printable ASCII outside the reserved set.
bool IsDosName(const uint16_t* name, uint32_t length) {
    static const char kReserved[] = "\"*+,/:;<=>?[\\]| ";
    uint32_t base = 0;
    uint32_t ext = 0;
    bool dot = false;
    for (uint32_t i = 0; i < length; ++i) {
        const uint16_t c = name[i];
        if (c == '.') {
            if (dot || base == 0)
                return false;
            dot = true;
            continue;
        }
        if (c < 0x21 || c > 0x7E || std::strchr(kReserved, char(c)) != nullptr)
            return false;
        ++(dot ? ext : base);
    }
    return base >= 1 && base <= 8 && ext <= 3 && (!dot || ext > 0);
}

// The record behind an open object of this volume.
CFileMFTRecord* RecordOf(CFSObject* object) {
    if (object->IsDir())
        return static_cast<CDirNtfs*>(object)->Record();
    if (object->IsFile())
        return static_cast<CFileNtfs*>(object)->Record();
    return nullptr;
}

// The name value with `value`'s text and parent, in the record.
const uint8_t* SameName(CFileMFTRecord* rec, const uint8_t* value) {
    return rec->GetFileNameByName(reinterpret_cast<const uint16_t*>(value + ntfs_fn::kName),
                                  value[ntfs_fn::kNameLength], value, nullptr);
}

}  // namespace

// --- creation ------------------------------------------------------------------

Result CDirNtfs::CreateFileOrDir(const uint16_t* name, uint32_t length, uint32_t attributes,
                                 CFileMFTRecord** out) {
    api::IBaseLog* log = m_Volume->GetLog();
    *out = nullptr;
    if (name == nullptr || length == 0)
        return NTFS_FAIL(log, api::kErrInvalid);
    if (length > ntfs_fn::kMaxNameLength)
        return NTFS_FAIL(log, api::kErrNameTooLong);
    if (GetObjectID() == kExtendRecord)
        return NTFS_FAIL(log, api::kErrReadOnly);
    if (m_Record == nullptr)
        return NTFS_FAIL(log, api::kErrInvalid);
    Result r = m_Record->InitIndex();
    if (r != api::kOk)
        return r;
    CFileMFTRecord* rec = nullptr;
    r = m_Record->CreateRecordInDir(name, length, attributes, this, &rec);
    if (r != api::kOk) {
        if (rec != nullptr)
            rec->Release();
        return r;
    }
    *out = rec;
    return api::kOk;
}

Result CDirNtfs::Discard(CFileMFTRecord* rec) {
    Result r = api::kOk;
    const uint8_t* fn = rec->GetFileNameByParent(uint32_t(GetObjectID()), nullptr);
    if (fn != nullptr) {
        uint8_t key[kNameValueMax];
        std::memcpy(key, fn, ValueLength(fn));
        r = m_Record->m_Index->RemoveName(key);
        if (r == api::kErrNotFound)
            r = api::kOk;
    }
    const Result names = rec->DeleteAllFileNames();
    if (r == api::kOk)
        r = names;
    rec->m_Flags |= kFileDeletePending;
    m_Volume->QueueDirtyRecord(rec);
    const Result gone = rec->Flush(this, rec->m_RefCount == 1);
    const Result dir = Flush(false);
    if (r == api::kOk)
        r = gone != api::kOk ? gone : dir;
    return r;
}

Result CDirNtfs::OpenCreated(CFileMFTRecord* rec, CFSObject** out) {
    *out = nullptr;
    Result r;
    CFSObject* object = nullptr;
    if (IsDirectoryRecord(rec)) {
        CDirNtfs* dir = nullptr;
        r = OpenDirByRec(rec, nullptr, false, &dir);
        object = dir;
    } else {
        CFileNtfs* file = nullptr;
        r = OpenFileByRec(rec, nullptr, &file);
        object = file;
    }
    if (r != api::kOk) {
        (void)Discard(rec);
        return r;
    }
    *out = object;
    return api::kOk;
}

Result CDirNtfs::Create(uint8_t kind, const void* name, uint32_t length, uint16_t mode, uint32_t,
                        uint32_t, const void* data, uint32_t dataLength, CFSObject** inout) {
    api::IBaseLog* log = m_Volume->GetLog();
    if (inout == nullptr)
        return NTFS_FAIL(log, api::kErrInvalid);
    const uint16_t type = mode & kModeTypeMask;
    if (type == kModeSymLink && (data == nullptr || dataLength == 0))
        return Link(*inout, kind, name, length);
    *inout = nullptr;
    Result r = m_Volume->CheckWritable();
    if (r != api::kOk)
        return r;
    CUnicodeString s(GetMemMgr());
    r = ConvertName(m_Volume, kind, name, length, &s, false);
    if (r != api::kOk)
        return r;

    uint32_t attributes = 0;
    const uint8_t* content = nullptr;
    uint32_t contentLength = 0;
    void* linkData = nullptr;
    static const uint8_t kSocketByte = 0;
    uint8_t device[24] = {};
    bool special = true;
    switch (type) {
        case kModeDir:
            attributes = ntfs_fa::kDirectoryIndex;
            special = false;
            break;
        case kModeFifo:
            attributes = ntfs_fa::kSystem;
            if (log != nullptr)
                log->Trace(8, 4, "Create fifo");
            break;
        case kModeSocket:
            attributes = ntfs_fa::kSystem;
            content = &kSocketByte;
            contentLength = 1;
            if (log != nullptr)
                log->Trace(8, 4, "Create socket");
            break;
        case kModeSymLink: {
            attributes = ntfs_fa::kSystem;
            const auto* target = static_cast<const char*>(data);
            const uint32_t n = uint32_t(strnlen(target, dataLength));
            r = m_Volume->CreateIntxLink(target, n + 1, &linkData, &contentLength);
            if (r != api::kOk)
                return NTFS_FAIL(log, r);
            content = static_cast<const uint8_t*>(linkData);
            if (log != nullptr) {
                char text[256];
                const uint32_t shown = n < sizeof(text) - 1 ? n : uint32_t(sizeof(text) - 1);
                std::memcpy(text, target, shown);
                text[shown] = 0;
                log->Trace(8, 4, "Create symlink \"%s\"", text);
            }
            break;
        }
        case kModeChar:
        case kModeBlock: {
            if (data == nullptr || dataLength < 4)
                return NTFS_FAIL(log, api::kErrInvalid);
            const uint32_t d = NtfsLoad32(static_cast<const uint8_t*>(data), 0);
            const uint64_t a = (d & 0xFF) | ((d >> 12) & 0xFFF00);
            const uint64_t b = (d >> 8) & 0xFFF;
            std::memcpy(device, type == kModeChar ? "IntxCHR" : "IntxBLK", 8);
            NtfsStore64(device, 8, a);
            NtfsStore64(device, 16, b);
            content = device;
            contentLength = sizeof(device);
            attributes = ntfs_fa::kDevice;
            if (log != nullptr) {
                log->Trace(8, 4, type == kModeChar ? "Create char dev=%x" : "Create block dev=%x",
                           d);
                log->Trace(8, 4, "Create %x", attributes);
            }
            break;
        }
        default:
            special = false;
            break;
    }
    if ((mode & kModeWrite) == 0)
        attributes |= ntfs_fa::kReadOnly;

    r = m_Volume->StartTransaction();
    if (r == api::kOk) {
        // Special files stay dense: their few bytes are read as a whole.
        const uint64_t mount = m_Volume->GetMountFlags();
        if (special)
            m_Volume->SetMountFlags(mount & ~kNtfsOptSparseFiles);
        CFileMFTRecord* made = nullptr;
        r = CreateFileOrDir(s.Buffer(), s.Length(), attributes, &made);
        m_Volume->SetMountFlags(mount);
        CAutoFileMFTRecord rec(made);
        if (r == api::kOk && content != nullptr) {
            uint64_t written = 0;
            r = made->WriteEx(kAttrData, nullptr, 0, nullptr, 0, content, contentLength, 0,
                              &written, true);
            if (r == api::kOk && written != contentLength)
                r = NTFS_FAIL(log, api::kErrWrite);
            if (r == api::kOk)
                r = made->Flush(this, false);
            if (r != api::kOk)
                (void)Discard(made);
        }
        if (r == api::kOk) {
            r = Flush(false);
            if (r != api::kOk)
                (void)Discard(made);
        }
        if (r == api::kOk)
            r = OpenCreated(made, inout);
        r = EndTx(m_Volume, r);
    }
    GetMemMgr()->Free(linkData);
    if (r == api::kOk)
        m_Changed = true;
    return r;
}

Result CDirNtfs::CreateDir(uint8_t kind, const void* name, uint32_t length, CDir** out) {
    if (out != nullptr)
        *out = nullptr;
    Result r = m_Volume->CheckWritable();
    if (r != api::kOk)
        return r;
    CUnicodeString s(GetMemMgr());
    r = ConvertName(m_Volume, kind, name, length, &s, false);
    if (r != api::kOk)
        return r;
    r = m_Volume->StartTransaction();
    if (r != api::kOk)
        return r;
    CFileMFTRecord* made = nullptr;
    r = CreateFileOrDir(s.Buffer(), s.Length(), ntfs_fa::kDirectoryIndex, &made);
    CAutoFileMFTRecord rec(made);
    if (r == api::kOk && out != nullptr) {
        CFSObject* object = nullptr;
        r = OpenCreated(made, &object);
        *out = static_cast<CDir*>(object);
    }
    return EndTx(m_Volume, r);
}

Result CDirNtfs::CreateFile(uint8_t kind, const void* name, uint32_t length, CFile** out) {
    if (out != nullptr)
        *out = nullptr;
    Result r = m_Volume->CheckWritable();
    if (r != api::kOk)
        return r;
    CUnicodeString s(GetMemMgr());
    r = ConvertName(m_Volume, kind, name, length, &s, false);
    if (r != api::kOk)
        return r;
    r = m_Volume->StartTransaction();
    if (r != api::kOk)
        return r;
    CFileMFTRecord* made = nullptr;
    r = CreateFileOrDir(s.Buffer(), s.Length(), 0, &made);
    CAutoFileMFTRecord rec(made);
    if (r == api::kOk && out != nullptr) {
        CFSObject* object = nullptr;
        r = OpenCreated(made, &object);
        *out = static_cast<CFile*>(object);
    }
    return EndTx(m_Volume, r);
}

// --- removing a name -------------------------------------------------------------

Result CDirNtfs::Unlink(uint8_t kind, const void* name, uint32_t length, CFSObject* open) {
    api::IBaseLog* log = m_Volume->GetLog();
    Result r = m_Volume->CheckWritable();
    if (r != api::kOk)
        return r;
    if (name == nullptr || length == 0 || (open != nullptr && !m_Volume->IsOpenObject(open)))
        return NTFS_FAIL(log, api::kErrInvalid);
    uint8_t* entry = nullptr;
    CFileMFTRecord* found = nullptr;
    bool orphan = false;
    r = ReadDirEntry(kind, name, length, true, &entry, &found, &orphan);
    if (r != api::kOk) {
        // An entry that names no file goes when its name is asked to go.
        if (orphan && r == api::kErrNotFound) {
            r = ReadDirEntry(kind, name, length, true, &entry, nullptr, nullptr);
            if (r != api::kOk || entry == nullptr)
                return r != api::kOk ? r : NTFS_FAIL(log, api::kErrNotFound);
            const uint8_t* key = E(entry)->Key();
            if (E(entry)->KeyLength() < ntfs_fn::kName || ValueLength(key) > E(entry)->KeyLength())
                return NTFS_FAIL(log, api::kErrInconsistent);
            uint8_t copy[ntfs_fn::kName + 2 * ntfs_fn::kMaxNameLength];
            std::memcpy(copy, key, ValueLength(key));
            r = m_Volume->StartTransaction();
            if (r != api::kOk)
                return r;
            if (log != nullptr)
                log->Trace(8, 4, "Deleting orphan directory entry");
            r = m_Record->m_Index->RemoveName(copy);
            if (r == api::kOk)
                r = Flush(false);
            if (r == api::kOk && open != nullptr)
                open->Detach();
            if (r == api::kOk)
                m_Changed = true;
            return EndTx(m_Volume, r);
        }
        return r;
    }
    CAutoFileMFTRecord rec(found);
    if (open != nullptr && RecordOf(open) != found)
        return NTFS_FAIL(log, api::kErrInvalid);
    if (IsProtectedRecord(m_Volume, found->m_Number))
        return NTFS_FAIL(log, api::kErrWrite);
    if (IsDirectoryRecord(found)) {
        r = found->InitIndex();
        if (r != api::kOk)
            return r;
        CIndex* index = found->m_Index;
        NtfsFindData path{};
        uint8_t* first = nullptr;
        uint64_t position = 0;
        r = index->FindNextNonSorted(&first, &position, &path);
        index->ReleasePath(&path);
        if (r != api::kOk)
            return r;
        bool empty = first == nullptr;
        if (!empty) {
            uint64_t dirs = 0, files = 0;
            r = index->GetSubDirAndFilesCount(&empty, &dirs, &files);
            if (r != api::kOk)
                return r;
            if (!empty && log != nullptr)
                log->Trace(16, 6, "Can't delete not empty directory r=%x", unsigned(GetObjectID()));
        }
        if (open != nullptr && open->IsDir()) {
            const auto* dir = static_cast<const CDir*>(open);
            if (dir->FirstOpenFile() != nullptr) {
                empty = false;
                if (log != nullptr)
                    log->Trace(16, 6, "Can't delete directory that contains opened files");
            }
            if (dir->FirstOpenDir() != nullptr) {
                empty = false;
                if (log != nullptr)
                    log->Trace(16, 6, "Can't delete directory that contains opened directories");
            }
        }
        if (!empty)
            return NTFS_FAIL(log, api::kErrDirNotEmpty);
    }

    r = m_Volume->StartTransaction();
    if (r != api::kOk)
        return r;
    RemovedNames removed;
    r = found->RemoveFileName(entry, m_Record->m_Index, false, &removed);
    if (r != api::kOk)
        return EndTx(m_Volume, r == api::kErrNotFound ? NTFS_FAIL(log, r) : r);
    const uint16_t count = found->GetNamesCount(false);
    if (count != found->LinkCount()) {
        NtfsStore16(found->Image(), ntfs_rec::kLinkCount, count);
        found->MarkDirty(nullptr);
    }
    if (count == 0) {
        found->m_Flags |= kFileDeletePending;
        if (m_Volume->JournalActive())
            found->m_Flags |= kFileOrphan;
        m_Volume->QueueDirtyRecord(found);
    }
    // The entry is written before the record: a name left in a record is
    // what a check repairs, an entry naming a free record is worse.
    r = Flush(false);
    bool deleting = false;
    if (r == api::kOk) {
        deleting = count == 0 && found->m_RefCount == 1;
        r = found->FlushInTransaction(this, deleting);
    }
    if (r != api::kOk) {
        // A deletion that began freeing clusters cannot take the names
        // back: the record stays queued to go.
        if (!deleting) {
            found->m_Flags &= ~kFileDeletePending;
            (void)found->RestoreNames(m_Record->m_Index, removed);
        }
        return EndTx(m_Volume, r);
    }
    if (open != nullptr && found->m_RefCount > 1)
        open->Detach();
    m_Changed = true;
    return EndTx(m_Volume, api::kOk);
}

// --- hard links ----------------------------------------------------------------

Result CDirNtfs::Link(CFSObject* existing, uint8_t kind, const void* name, uint32_t length) {
    api::IBaseLog* log = m_Volume->GetLog();
    Result r = m_Volume->CheckWritable();
    if (r != api::kOk)
        return r;
    bool usable = false;
    if (name != nullptr && length != 0) {
        if (kind == 1 || kind == 8 || kind == 16)
            usable = *static_cast<const uint8_t*>(name) != 0;
        else if (kind == 2 || kind == 4)
            usable = *static_cast<const uint16_t*>(name) != 0;
    }
    if (existing == nullptr || !usable)
        return NTFS_FAIL(log, api::kErrInvalid);
    CUnicodeString s(GetMemMgr());
    r = ConvertName(m_Volume, kind, name, length, &s, true);
    if (r != api::kOk)
        return r;
    r = m_Volume->StartTransaction();
    if (r != api::kOk)
        return r;
    r = EndTx(m_Volume, SetHardLinkEx(existing, s.Buffer(), s.Length()));
    if (r == api::kOk)
        m_Changed = true;
    return r;
}

Result CDirNtfs::SetHardLinkEx(CFSObject* target, const uint16_t* name, uint32_t length) {
    api::IBaseLog* log = m_Volume->GetLog();
    if (log != nullptr)
        log->Trace(16, 6, "Try to add hard link %p/%s to %p", static_cast<void*>(this),
                   m_Volume->U2A(name, length, nullptr), static_cast<void*>(target));
    uint32_t slash = 0;
    while (slash < length && name[slash] != '/')
        ++slash;
    if (slash < length) {
        if (slash == 0 || slash + 1 >= length)
            return NTFS_FAIL(log, api::kErrInvalid);
        uint8_t* e = nullptr;
        Result r = ReadDirEntryW(name, slash, false, &e, nullptr);
        if (r != api::kOk)
            return r;
        if (e == nullptr)
            return api::kErrNotFound;
        CDirNtfs* sub = nullptr;
        r = OpenDirByRec(E(e)->Reference().number, nullptr, true, &sub);
        if (r != api::kOk)
            return r;
        r = sub->SetHardLinkEx(target, name + slash + 1, length - slash - 1);
        const Result f = sub->Flush(true);
        return r != api::kOk ? r : f;
    }
    Result r = CheckName(m_Volume, name, length, false);
    if (r != api::kOk)
        return r;
    // An object opened by id hangs under no directory but is still open.
    if (target == nullptr ||
        (!m_Volume->IsOpenObject(target) && m_Volume->m_DetachedObjects.count(target) == 0))
        return NTFS_FAIL(log, api::kErrInvalid);
    CFileMFTRecord* rec = RecordOf(target);
    if (rec == nullptr || m_Record == nullptr)
        return NTFS_FAIL(log, api::kErrInvalid);
    if (GetObjectID() == kExtendRecord)
        return NTFS_FAIL(log, api::kErrReadOnly);
    if (IsProtectedRecord(m_Volume, rec->m_Number))
        return NTFS_FAIL(log, api::kErrWrite);
    // A directory with two parents is damage to every NTFS check.
    if (IsDirectoryRecord(rec)) {
        if (log != nullptr)
            log->Trace(2, 0,
                       "WARNING: Hardlinks for directories does not supported by native NTFS");
        return NTFS_FAIL(log, api::kErrNotSupported);
    }
    if (rec->LinkCount() > kMaxLinks)
        return NTFS_FAIL(log, api::kErrTooManyLinks);
    uint8_t* e = nullptr;
    r = ReadDirEntryW(name, length, false, &e, nullptr);
    if (r != api::kOk)
        return r;
    if (e != nullptr) {
        const NtfsDirEntry* x = E(e);
        if (x->KeyLength() < ntfs_fn::kName + 2)
            return NTFS_FAIL(log, api::kErrInvalid);
        if (log != nullptr)
            log->Trace(32, 8, "Found entry r=%x, %s", x->Reference().number,
                       m_Volume->U2A(name, length, nullptr));
        const bool entryIsDir =
            (NtfsLoad32(x->Key(), ntfs_fn::kFileAttributes) & ntfs_fa::kDirectoryIndex) != 0;
        if (entryIsDir != target->IsDir()) {
            if (log != nullptr)
                log->Trace(2, 0, "Impossible case: directory links to file");
            return NTFS_FAIL(log, api::kErrInvalid);
        }
        const MFTReference ref = x->Reference();
        if (ref.number == rec->m_Number && ref.high == 0)
            return api::kOk;
        return api::kErrExists;
    }
    r = rec->AddName(name, length, this);
    if (r != api::kOk)
        return r;
    r = rec->Flush(static_cast<CDirNtfs*>(target->GetParent()), false);
    if (r == api::kOk)
        r = Flush(false);
    if (r != api::kOk)
        (void)rec->DeleteFileName(m_Record->m_Index, name, uint8_t(length));
    return r;
}

// --- renames and moves ------------------------------------------------------------

Result CDirNtfs::IsInSubtree(uint32_t number, CDirNtfs* dir, bool* inside) {
    *inside = false;
    uint32_t current = uint32_t(dir->GetObjectID());
    for (uint32_t depth = 0; depth < kMaxDepth; ++depth) {
        if (current == number) {
            *inside = true;
            return api::kOk;
        }
        if (current == kRootRecord)
            return api::kOk;
        Result r;
        CAutoFileMFTRecord rec(LoadRecord(m_Volume, current, &r));
        if (rec.Get() == nullptr)
            return r;
        const uint8_t* fn = rec->GetNameByPos(0);
        if (fn == nullptr)
            return NTFS_FAIL(m_Volume->GetLog(), api::kErrInconsistent);
        const uint32_t parent = NtfsLoad32(fn, ntfs_fn::kParent);
        if (parent == current)
            return api::kOk;
        current = parent;
    }
    return NTFS_FAIL(m_Volume->GetLog(), api::kErrInconsistent);
}

Result CDirNtfs::Rename(uint8_t kind, const void* oldName, uint32_t oldLength, CFSObject* open,
                        CDir* newDirBase, const void* newName, uint32_t newLength) {
    api::IBaseLog* log = m_Volume->GetLog();
    Result r = m_Volume->CheckWritable();
    if (r != api::kOk)
        return r;
    if (newDirBase == nullptr || !m_Volume->IsOpenObject(newDirBase) || !newDirBase->IsDir() ||
        (open != nullptr && !m_Volume->IsOpenObject(open)))
        return NTFS_FAIL(log, api::kErrInvalid);
    auto* newDir = static_cast<CDirNtfs*>(newDirBase);
    CUnicodeString from(GetMemMgr());
    CUnicodeString to(GetMemMgr());
    r = ConvertName(m_Volume, kind, oldName, oldLength, &from, false);
    if (r == api::kOk)
        r = ConvertName(m_Volume, kind, newName, newLength, &to, false);
    if (r != api::kOk)
        return r;
    if (newDir->GetObjectID() == kExtendRecord)
        return NTFS_FAIL(log, api::kErrReadOnly);
    const bool here = newDir->GetObjectID() == GetObjectID();
    const uint16_t* table =
        (m_Volume->GetMountFlags() & kNtfsOptCaseSensitive) != 0 ? nullptr : m_Volume->m_Upcase;
    const bool sameName =
        CompareNtfsNames(from.Buffer(), from.Length(), to.Buffer(), to.Length(), table) == 0;
    if (here && sameName)
        return api::kOk;
    if (newDir->Record() == nullptr || (r = newDir->Record()->InitIndex()) != api::kOk)
        return r != api::kOk ? r : NTFS_FAIL(log, api::kErrInvalid);
    uint8_t* e = nullptr;
    r = newDir->ReadDirEntryW(to.Buffer(), to.Length(), false, &e, nullptr);
    if (r != api::kOk)
        return r;
    if (e != nullptr)
        return api::kErrExists;
    CFileMFTRecord* found = nullptr;
    r = ReadDirEntryW(from.Buffer(), from.Length(), true, &e, &found);
    if (r != api::kOk)
        return r;
    CAutoFileMFTRecord rec(found);
    if (IsProtectedRecord(m_Volume, found->m_Number))
        return NTFS_FAIL(log, api::kErrWrite);
    if (open != nullptr && RecordOf(open) != found)
        return NTFS_FAIL(log, api::kErrInvalid);
    if (IsDirectoryRecord(found) && !here) {
        bool inside = false;
        r = IsInSubtree(found->m_Number, newDir, &inside);
        if (r != api::kOk)
            return r;
        if (inside)
            return NTFS_FAIL(log, api::kErrInvalid);
    }
    const Attribute* si =
        found->FindAttribute(nullptr, kAttrStandardInformation, nullptr, 0, nullptr);
    if (si == nullptr || si->NonResident() != 0 || !AttrSound(*si) ||
        si->ValueLength() < ntfs_si::kSizeV1)
        return NTFS_FAIL(log, api::kErrInconsistent);
    const NtfsDirEntry* x = E(e);
    if (x->KeyLength() < ntfs_fn::kName || ValueLength(x->Key()) > x->KeyLength())
        return NTFS_FAIL(log, api::kErrInconsistent);
    const uint8_t* fn = SameName(found, x->Key());
    if (fn == nullptr)
        return NTFS_FAIL(log, api::kErrInconsistent);
    const uint8_t* partner = nullptr;
    const uint8_t ns = fn[ntfs_fn::kNamespace];
    if (ns == ntfs_fn::kNamespaceWin32 || ns == ntfs_fn::kNamespaceDos) {
        partner = found->GetFileNameByType(
            ns == ntfs_fn::kNamespaceWin32 ? ntfs_fn::kNamespaceDos : ntfs_fn::kNamespaceWin32,
            nullptr);
        if (partner != nullptr && std::memcmp(partner, fn, 8) != 0)
            partner = nullptr;
    }

    // The new names, their duplicated information fresh.
    uint8_t value[kNameValueMax];
    uint8_t second[kNameValueMax];
    std::memcpy(value, fn, ntfs_fn::kName);
    r = found->FillAttrFName(nullptr, value + ntfs_fn::kCreation);
    if (r != api::kOk)
        return r;
    newDir->Record()->Reference().Store(value);
    value[ntfs_fn::kNameLength] = uint8_t(to.Length());
    std::memcpy(value + ntfs_fn::kName, to.Buffer(), 2u * to.Length());
    const bool keepPartner = sameName && partner != nullptr;
    if (!sameName) {
        // A new text is a POSIX name: the short name does not follow it.
        value[ntfs_fn::kNamespace] = ntfs_fn::kNamespacePosix;
        if (log != nullptr) {
            if (!here)
                log->Trace(8, 4, "Move and Rename \"%s\" from dir r=%x to dir r=%x",
                           m_Volume->U2A(from.Buffer(), from.Length(), nullptr),
                           unsigned(GetObjectID()), unsigned(newDir->GetObjectID()));
            else
                log->Trace(8, 4, "Rename \"%s\" in dir r=%x",
                           m_Volume->U2A(from.Buffer(), from.Length(), nullptr),
                           unsigned(GetObjectID()));
            log->Trace(8, 4, " to \"%s\"", m_Volume->U2A(to.Buffer(), to.Length(), nullptr));
        }
    } else {
        if (log != nullptr)
            log->Trace(8, 4, "Move \"%s\" from dir r=%x to dir r=%x",
                       m_Volume->U2A(from.Buffer(), from.Length(), nullptr),
                       unsigned(GetObjectID()), unsigned(newDir->GetObjectID()));
        if (keepPartner) {
            std::memcpy(second, partner, ValueLength(partner));
            std::memcpy(second, value, ntfs_fn::kNameLength);
        }
    }

    r = m_Volume->StartTransaction();
    if (r != api::kOk)
        return r;
    RemovedNames removed;
    r = found->RemoveFileName(e, m_Record->m_Index, false, &removed);
    if (r != api::kOk)
        return EndTx(m_Volume, r == api::kErrNotFound ? NTFS_FAIL(log, r) : r);
    CIndexName* target = newDir->Record()->m_Index;
    bool indexed = false;
    auto undo = [&]() {
        if (indexed) {
            (void)target->RemoveName(value);
            if (keepPartner)
                (void)target->RemoveName(second);
        }
        for (const uint8_t* v : {value, second}) {
            if (v == second && !keepPartner)
                continue;
            const uint8_t* placed = SameName(found, v);
            if (placed != nullptr)
                (void)found->RemoveNameAttribute(placed);
        }
        (void)found->RestoreNames(m_Record->m_Index, removed);
    };
    r = found->InsertNameAttribute(value);
    if (r == api::kOk && keepPartner)
        r = found->InsertNameAttribute(second);
    if (r == api::kOk) {
        r = target->AddNames(found->Reference(), value, true, keepPartner ? second : nullptr);
        indexed = r == api::kOk;
    }
    if (r == api::kOk) {
        // The new entries carry the duplicated information already.
        found->m_Flags &= ~kFileNamesChanged;
        r = newDir->Flush(false);
        if (r == api::kOk)
            r = found->Flush(newDir, false);
        if (r == api::kOk && !here)
            r = Flush(false);
    }
    if (r != api::kOk) {
        undo();
        return EndTx(m_Volume, r);
    }
    if (open != nullptr) {
        newDir->Relink(open);
        if (!sameName) {
            r = open->SetName(kNameUtf16, to.Buffer(), to.Length());
            if (r == api::kOk)
                r = open->SetAltName(0, nullptr, 0);
        }
    }
    m_Changed = true;
    newDir->m_Changed = true;
    return EndTx(m_Volume, r);
}

// --- short names -------------------------------------------------------------------

Result CDirNtfs::SetShortName(CFSObject* object, uint8_t kind, const void* name, uint32_t length) {
    api::IBaseLog* log = m_Volume->GetLog();
    Result r = m_Volume->CheckWritable();
    if (r != api::kOk)
        return r;
    if (object == nullptr || !m_Volume->IsOpenObject(object) || name == nullptr || length == 0)
        return NTFS_FAIL(log, api::kErrInvalid);
    CUnicodeString s(GetMemMgr());
    r = s.Init(kind, name, length, m_Volume->GetStringManager(), true);
    if (r != api::kOk)
        return r;
    if (s.Length() > 12)
        return NTFS_FAIL(log, api::kErrNameTooLong);
    if (!IsDosName(s.Buffer(), s.Length()))
        return NTFS_FAIL(log, api::kErrInvalid);
    r = m_Volume->StartTransaction();
    if (r != api::kOk)
        return r;
    if (object->IsFile())
        r = static_cast<CFileNtfs*>(object)->SetShortName(s.Buffer(), s.Length(), this);
    else
        r = static_cast<CDirNtfs*>(object)->SetShortName(s.Buffer(), s.Length(), this);
    r = EndTx(m_Volume, r);
    const Result f = Flush(false);
    return r != api::kOk ? r : f;
}

Result CDirNtfs::SetShortName(const uint16_t* name, uint32_t length, CDirNtfs* parent) {
    if (m_Record == nullptr || IsProtectedRecord(m_Volume, m_Record->m_Number))
        return NTFS_FAIL(m_Volume->GetLog(), api::kErrWrite);
    Result r = m_Volume->StartTransaction();
    if (r != api::kOk)
        return r;
    r = m_Record->SetShortFileName(name, uint8_t(length), parent, this, false);
    if (r == api::kOk)
        r = m_Record->Flush(parent, false);
    return EndTx(m_Volume, r);
}

Result CFileNtfs::SetShortName(const uint16_t* name, uint32_t length, CDirNtfs* parent) {
    if (m_Record == nullptr || IsProtectedRecord(m_Volume, m_Record->m_Number))
        return NTFS_FAIL(m_Volume->GetLog(), api::kErrWrite);
    Result r = m_Volume->StartTransaction();
    if (r != api::kOk)
        return r;
    r = m_Record->SetShortFileName(name, uint8_t(length), parent, this, false);
    if (r == api::kOk)
        r = m_Record->Flush(parent, false);
    return EndTx(m_Volume, r);
}

// --- changes through an open object ------------------------------------------------

namespace {

// Whether the record may take a change of its streams or attributes.
Result MayChange(CFileSystemNtfs* vol, CFileMFTRecord* rec, bool content) {
    Result r = vol->CheckWritable();
    if (r != api::kOk)
        return r;
    if (rec == nullptr)
        return NTFS_FAIL(vol->GetLog(), api::kErrInvalid);
    if (content && IsProtectedRecord(vol, rec->m_Number))
        return NTFS_FAIL(vol->GetLog(), api::kErrWrite);
    return api::kOk;
}

}  // namespace

Result CDirNtfs::SetFileInfo(uint8_t kind, const void* name, uint32_t length, const FileInfo* info,
                             uint32_t mask) {
    if (info == nullptr)
        return NTFS_FAIL(m_Volume->GetLog(), api::kErrInvalid);
    Result r = m_Volume->CheckWritable();
    if (r != api::kOk)
        return r;
    uint8_t* entry = nullptr;
    CFileMFTRecord* found = nullptr;
    r = ReadDirEntry(kind, name, length, false, &entry, &found);
    if (r == api::kOk && found == nullptr)
        r = NTFS_FAIL(m_Volume->GetLog(), api::kErrNotFound);
    if (r != api::kOk)
        return r;
    CAutoFileMFTRecord rec(found);
    r = found->SetObjectInfo(info, mask);
    // An open object of the record writes it when it is flushed.
    if (r == api::kOk && found->m_RefCount == 1)
        r = found->FlushInTransaction(this, false);
    return r;
}

Result CDirNtfs::SetObjectInfo(const FileInfo* info, uint32_t mask) {
    const Result r = MayChange(m_Volume, m_Record, false);
    return r != api::kOk ? r : m_Record->SetObjectInfo(info, mask);
}

Result CDirNtfs::WriteStream(uint8_t kind, const void* name, uint32_t nameLength, uint64_t offset,
                             const void* buffer, uint32_t size, uint32_t* done) {
    const Result r = MayChange(m_Volume, m_Record, true);
    return r != api::kOk
               ? r
               : m_Record->WriteStream(kind, name, nameLength, offset, buffer, size, done);
}

Result CDirNtfs::RemoveStream(uint8_t kind, const void* name, uint32_t nameLength) {
    const Result r = MayChange(m_Volume, m_Record, true);
    return r != api::kOk ? r : m_Record->RemoveStream(kind, name, nameLength);
}

Result CDirNtfs::SetEa(const char* name, uint32_t nameLength, const void* value,
                       uint32_t valueLength, uint32_t flags) {
    const Result r = MayChange(m_Volume, m_Record, true);
    return r != api::kOk ? r : m_Record->SetEa(name, nameLength, value, valueLength, flags);
}

Result CFileNtfs::SetObjectInfo(const FileInfo* info, uint32_t mask) {
    const Result r = MayChange(m_Volume, m_Record, false);
    return r != api::kOk ? r : m_Record->SetObjectInfo(info, mask);
}

Result CFileNtfs::WriteStream(uint8_t kind, const void* name, uint32_t nameLength, uint64_t offset,
                              const void* buffer, uint32_t size, uint32_t* done) {
    const Result r = MayChange(m_Volume, m_Record, true);
    return r != api::kOk
               ? r
               : m_Record->WriteStream(kind, name, nameLength, offset, buffer, size, done);
}

Result CFileNtfs::RemoveStream(uint8_t kind, const void* name, uint32_t nameLength) {
    const Result r = MayChange(m_Volume, m_Record, true);
    return r != api::kOk ? r : m_Record->RemoveStream(kind, name, nameLength);
}

Result CFileNtfs::SetEa(const char* name, uint32_t nameLength, const void* value,
                        uint32_t valueLength, uint32_t flags) {
    const Result r = MayChange(m_Volume, m_Record, true);
    return r != api::kOk ? r : m_Record->SetEa(name, nameLength, value, valueLength, flags);
}

}  // namespace VOZD
