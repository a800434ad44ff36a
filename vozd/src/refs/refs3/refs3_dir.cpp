// The ReFS 3.x directory object: binding, lookup, open, unlink, counts and
// object information.
#include "vozd/src/refs/refs3/refs3_dir.h"

#include <cstring>
#include <new>

#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_cursor.h"
#include "vozd/src/refs/refs3/refs3_dir_internal.h"
#include "vozd/src/refs/refs3/refs3_rows.h"
#include "vozd/src/refs/refs3/refs3_table.h"
#include "vozd/src/unicode_string.h"

namespace VOZD {

namespace {

// Implements directories on top of a table whose rows map names to file or directory identifiers.
// A name is converted to UTF-16, looked up in the table and turned into a shared record, and that
// record leads to the one open object for it or to a new one. The public open, query and unlink
// calls share this path and run in a volume context that is committed or aborted at the end.
// Unlinking only marks the record; the deletion happens when the last holder flushes with close. A
// directory that is not bound to a record by Init answers with fixed defaults or an error.
constexpr const char* kSource = kRefs3DirSource;
// The error number a name of a bad length is logged with.
constexpr int32_t kNameLengthCode = 121;
// SetParentObjectId: forced (no undo record), or changed with one.
constexpr uint32_t kParentForced = 1;
// Enumeration flags: the first row, and the rows after the one held.
constexpr uint32_t kEnumFirst = kRefs3EnumForward;
// The step bit moves past the row already held; repeating the first-row flags would return the
// same row again and again.
constexpr uint32_t kEnumNext = kRefs3EnumForward | kRefs3EnumStep;
// Attributes an object without record reports (a directory, not indexed).
constexpr uint32_t kUnboundAttributes = 0x4000010;

// A lookup stack of the context's pool, cleaned and given back at the end
// of the scope.
class PooledStack {
public:
    // The pop can fail, so the status is kept for the caller, who has to test Status before using
    // Get.
    explicit PooledStack(CmsTrCtx* ctx) : m_ctx(ctx) { m_status = ctx->PopLookupStack(&m_stack); }
    ~PooledStack() {
        // A failed pop leaves the pointer null and there is nothing to give back. Cleaning comes
        // before pushing, so the next user of the pool does not inherit this lookup's state.
        if (m_stack != nullptr) {
            m_ctx->CleanupLookupStack(m_stack);
            m_ctx->PushLookupStack(m_stack);
        }
    }
    PooledStack(const PooledStack&) = delete;
    PooledStack& operator=(const PooledStack&) = delete;
    Result Status() const { return m_status; }
    SmsLookupStack* Get() const { return m_stack; }
    // Ends the use of the stack's current lookup early. Row pointers obtained through it must not
    // be read afterwards, so values still needed have to be copied out first.
    void Clean() { m_ctx->CleanupLookupStack(m_stack); }

private:
    CmsTrCtx* m_ctx;
    SmsLookupStack* m_stack = nullptr;
    Result m_status = api::kOk;
};

}  // namespace

// ---- shared helpers ----

CFileReFsRecord* Refs3RecordOf(CFSObject* object) {
    // Gives null for a null object, for an object of another kind and for a directory not yet
    // bound. Unlink uses that to turn away objects it cannot handle.
    if (auto* dir = dynamic_cast<CDirRefs*>(object)) {
        return dir->Record();
    }
    if (auto* file = dynamic_cast<CFileRefs*>(object)) {
        return file->Record();
    }
    return nullptr;
}

// Folds three internal damage codes into the single inconsistency error that callers outside the
// driver see; other codes pass unchanged. Callers log the original status first where the detail
// matters.
Result Refs3Boundary(Result status) {
    switch (status) {
        case api::kNtChecksumError:
        case api::kNtDiskCorrupt:
        case api::kNtFileCorrupt:
            return api::kErrInconsistent;
        default:
            return status;
    }
}

// Writes the record table and then the directory table of each record, stopping at the first
// failure. Null records and tables are passed over, so callers may hand in optional ones.
Result Refs3WriteTables(CmsTrCtx* ctx, std::initializer_list<CFileReFsRecord*> records) {
    constexpr uint32_t kWriteWithOwners = 3;
    for (CFileReFsRecord* record : records) {
        // A volume that may not be written changed nothing to write.
        if (record == nullptr || record->Volume()->WritesForbidden()) {
            continue;
        }
        for (CmsBPlusTable* table : {record->RecordTable(), record->DirectoryTable()}) {
            if (table == nullptr) {
                continue;
            }
            const Result status =
                table->UpdateTree(ctx, nullptr, kWriteWithOwners, nullptr, nullptr);
            if (status != api::kOk) {
                return status;
            }
        }
    }
    return api::kOk;
}

// Flushes a record and, on close, also settles its tables: they are dropped after a deletion and
// written otherwise. A flush without close ends after the record itself.
Result Refs3FlushRecord(CmsTrCtx* ctx, CFileReFsRecord* record, bool close) {
    // Taken before the flush because the flush clears the unlinked mark when it deletes. A
    // reference count of 1 means that only the closing object still holds the record; with another
    // holder the deletion has to wait.
    const bool deletes = close && record->IsUnlinked() && record->RefCount() == 1;
    Result status = record->Flush(ctx, close ? 1 : 0);
    if (status != api::kOk || !close) {
        return status;
    }
    // The mark was set before and is gone now, which shows that the flush carried out the
    // deletion. Writing the tables at this point would touch storage that has been given up.
    if (deletes && !record->IsUnlinked()) {
        // Deleted: its tables are gone; the parent's changed table stays
        // on the volume's queue.
        record->SetRecordTable(nullptr);
        record->SetDirectoryTable(nullptr);
        return api::kOk;
    }
    // The object lets its tables go: what they hold is written now (a
    // later open makes new table objects from the disk).
    return Refs3WriteTables(ctx, {record});
}

// ---- life ----

CDirRefs::CDirRefs(CFileSystemRefs* volume)
    : CDir(volume->GetMemMgr()), m_volume(volume), m_bookmarks(volume->GetMemMgr()) {
    m_type = kDirectory;
}

CDirRefs* CDirRefs::New(CFileSystemRefs* volume) {
    if (volume == nullptr) {
        return nullptr;
    }
    return new (volume->GetMemMgr()) CDirRefs(volume);
}

// Undoes the binding made by Init: the record forgets this object, the reference is dropped, and
// the remaining bookmarks are freed.
CDirRefs::~CDirRefs() {
    if (m_record != nullptr) {
        // The record may by now name a different open object, which must keep its entry.
        if (m_record->OpenObject() == this) {
            m_record->SetOpenObject(nullptr);
        }
        CFileReFsRecord* record = m_record;
        // The member is cleared before the release, since the release may free the record and
        // nothing should reach it through this object any more.
        m_record = nullptr;
        record->Release();
    }
    // The list is circular with the member as its head, so it is empty when the head points to
    // itself. Each bookmark is unlinked before it is freed, and because it lives in the manager's
    // memory its destructor is called by hand.
    while (m_bookmarks.Next != &m_bookmarks) {
        RefsBookmark* bookmark = m_bookmarks.Next;
        bookmark->Next->Prev = bookmark->Prev;
        bookmark->Prev->Next = bookmark->Next;
        bookmark->~RefsBookmark();
        GetMemMgr()->Free(bookmark);
    }
    CDir::Dtor();
}

void CDirRefs::Destroy() {
    delete this;
}

// Null both for an unbound directory and for a record whose table was dropped, so callers check
// one pointer for both cases.
CmsBPlusTable* CDirRefs::Table() const {
    return m_record != nullptr ? m_record->DirectoryTable() : nullptr;
}

// Binds this object to a record, once only. If the record has no directory table yet, it is opened
// when `existing` is set and created otherwise; a record that already has one skips that whole
// part. After a failure the caller must call Destroy, which returns the reference taken here.
Result CDirRefs::Init(CmsTrCtx* ctx, CFileReFsRecord* record, CDirRefs* parent,
                      const uint16_t* name, uint32_t units, bool existing, bool integrity) {
    api::IBaseLog* log = m_volume->GetLog();
    if (m_record != nullptr || ctx == nullptr || record == nullptr || !record->IsDirectory()) {
        return REFS_ERROR(log, api::kErrInvalid, kSource);
    }
    // Taken before the first step that can fail, so the destructor's release always matches it.
    record->AddRef();
    m_record = record;
    CFileReFsRecord* parentRecord = parent != nullptr ? parent->Record() : nullptr;
    if (record->DirectoryTable() == nullptr) {
        // Numbering starts at 1 because an identifier with file number 0 stands for a directory.
        record->NextFileNumber = 1;
        CmsBPlusTable* table = nullptr;
        Result status = m_volume->CreateDurableTableObject(
            &table, ctx, record->Id().High, kRefs3DirectoryTableSchema, existing, false);
        // A missing table is an expected answer when opening, so it is returned without a log
        // entry and OpenDirEx passes it on the same way.
        if (status == api::kNtNotFound) {
            return status;
        }
        if (status != api::kOk) {
            return REFS_ERROR(log, status, kSource);
        }
        // The table is attached before the record's own Init, so that it can be reached from the
        // record even if a later step fails.
        record->SetDirectoryTable(table);
        status = record->Init(ctx, name, units, table, existing, false, parentRecord, integrity);
        if (status != api::kOk) {
            return REFS_ERROR(log, status, kSource);
        }
        if (!existing) {
            // A new directory is built in a fixed order: index, commit, link data, object record,
            // parent. The index is committed on its own before the link data is added.
            status = record->CreateIndex(ctx);
            if (status == api::kOk) {
                status = ctx->Commit();
            }
            if (status != api::kOk) {
                return REFS_ERROR(log, status, kSource);
            }
            // The link data names the parent (a directory without one names
            // itself); its key flags stay 0 on this path.
            RefsLinkData head{};
            head.Link.DirectoryHigh =
                parentRecord != nullptr ? parentRecord->Id().High : record->Id().High;
            head.Link.CreationTime = record->CreationTime;
            head.Link.ModificationTime = record->ModificationTime;
            head.Link.ChangeTime = record->ChangeTime;
            head.Link.AccessTime = record->AccessTime;
            head.Link.AllocatedSize = record->AllocatedSize;
            head.Link.Size = record->Size;
            // The index bit is added only to this copy of the attributes; the record's own value
            // stays as it is.
            head.Link.Attributes = record->Attributes | kRefs3AttrDirectoryIndex;
            head.Link.ReparseTag = record->ReparseTag;
            head.NameUnits = uint16_t(units);
            head.KeyType = kRefs3KeyName;
            head.KeyFlags = 0;
            // The buffer size depends on the name, because the name follows the fixed part. The
            // memory is zeroed, so bytes not filled in are written as 0.
            const uint32_t length = Refs3LinkDataLength(units);
            auto* bytes = static_cast<uint8_t*>(GetMemMgr()->Malloc(length, api::kMallocZero));
            if (bytes == nullptr) {
                return REFS_ERROR(log, api::kErrNoMemory, kSource);
            }
            Refs3BuildLinkData(bytes, head, reinterpret_cast<const uint8_t*>(name), units);
            status = record->RefsCreateAttribute38(ctx, bytes, length);
            // Freed before the status is examined, so success and failure need no separate
            // release.
            GetMemMgr()->Free(bytes);
            if (status == api::kOk) {
                // The object record carries the next file number from the
                // start (a table without one is not found at the next mount).
                const uint64_t next = record->NextFileNumber;
                status = table->MsUpdateObjectRecordPayload(ctx, &next);
            }
            if (status == api::kOk && parentRecord != nullptr) {
                // The low half is 0 because the parent is a directory; only its high half tells it
                // apart.
                const SmsBigIdentifier parentId{0, parentRecord->Id().High};
                status = table->SetParentObjectId(ctx, &parentId, kParentForced);
            }
            if (status != api::kOk) {
                return REFS_ERROR(log, status, kSource);
            }
        }
    }
    // From here on, opening the same name finds this object through the record instead of building
    // a second one.
    record->SetOpenObject(this);
    // A directory without a parent skips the framework's initialization and has no name set.
    if (parent == nullptr) {
        m_type = kDirectory;
        return api::kOk;
    }
    const Result status = CFSObject::Init(parent, kNameUtf16, name, kDirectory,
                                          name != nullptr ? units : 0, 0, nullptr, 0);
    if (status != api::kOk) {
        return REFS_ERROR(log, status, kSource);
    }
    return api::kOk;
}

// ---- framework operations ----

Result CDirRefs::GetObjectInfo(FileInfo* info) {
    if (info == nullptr) {
        return REFS_ERROR(m_volume->GetLog(), api::kErrInvalid, kSource);
    }
    Result status = CFSObject::GetObjectInfo(info);
    if (status != api::kOk) {
        return REFS_ERROR(m_volume->GetLog(), status, kSource);
    }
    if (m_record == nullptr) {
        info->objectId = GetObjectID();
        info->links = 1;
        info->attributes = kUnboundAttributes;
        info->allocatedSize = 0;
        info->dataSize = 0;
        return api::kOk;
    }
    CmsTrCtx* ctx = m_volume->GetVolumeContext();
    if (ctx == nullptr) {
        return REFS_ERROR(m_volume->GetLog(), api::kErrInvalid, kSource);
    }
    status = m_record->GetObjectInfo(ctx, info);
    // The context ends with a commit or an abort and is released in both cases; leaving the
    // release out on the error path would keep the context.
    if (status == api::kOk) {
        status = ctx->Commit();
    } else {
        ctx->Abort();
    }
    ctx->Release();
    if (status != api::kOk) {
        REFS_ERROR(m_volume->GetLog(), status, kSource);
        return Refs3Boundary(status);
    }
    return api::kOk;
}

Result CDirRefs::SetObjectInfo(const FileInfo* info, uint32_t mask) {
    if (info == nullptr || m_record == nullptr) {
        return REFS_ERROR(m_volume->GetLog(), api::kErrInvalid, kSource);
    }
    return Refs3Boundary(m_record->SetObjectInfo(info, mask));
}

// An unbound directory answers with the root's identifier, whose low half is 0 as for other
// directories.
uint64_t CDirRefs::GetObjectID() const {
    if (m_record == nullptr) {
        return SmsBigIdentifier{0, kRefs3RootDirectory}.Pack();
    }
    return m_record->PackedId();
}

// Only index 0 has an answer, since an object here has a single parent; all bits set means there
// is none.
uint64_t CDirRefs::GetParentID(uint32_t index) const {
    if (index == 0 && m_pParent != nullptr) {
        return m_pParent->GetObjectID();
    }
    return ~uint64_t{0};
}

const void* CDirRefs::GetNameByPos(uint32_t, uint8_t*, uint32_t*) const {
    return nullptr;
}

// Writes the record in a retryable step. With `close` the object is destroyed at the end even if
// the flush failed, so the caller must not touch it after Flush(true), whatever the result.
Result CDirRefs::Flush(bool close) {
    Result status = api::kOk;
    if (m_record != nullptr) {
        status = Refs3RunStep(m_volume, kSource, true, [&](CmsTrCtx* ctx) {
            return Refs3FlushRecord(ctx, m_record, close);
        });
    }
    if (close) {
        Destroy();
    }
    return status;
}

Result CDirRefs::ListEa(void*, uint32_t, uint32_t* length) {
    if (length != nullptr) {
        *length = 0;
    }
    return api::kErrNotSupported;
}

Result CDirRefs::GetEa(const char*, uint32_t, void*, uint32_t, uint32_t*) {
    return api::kErrNotSupported;
}

Result CDirRefs::SetEa(const char*, uint32_t, const void*, uint32_t, uint32_t) {
    return api::kErrNotSupported;
}

Result CDirRefs::ReadSymLink(void* buffer, uint32_t size, uint32_t* length) {
    if (m_record == nullptr) {
        return REFS_ERROR(m_volume->GetLog(), api::kErrInvalid, kSource);
    }
    const Result status = m_record->ReadSymLink(buffer, size, length);
    if (status != api::kOk) {
        REFS_ERROR(m_volume->GetLog(), status, kSource);
    }
    return status;
}

Result CDirRefs::SetFileInfo(uint8_t, const void*, uint32_t, const FileInfo*, uint32_t) {
    return api::kErrNotSupported;
}

Result CDirRefs::Link(CFSObject*, uint8_t kind, const void* name, uint32_t length) {
    CUnicodeString text(GetMemMgr());
    // A name that cannot be converted is reported as such, ahead of the general refusal below.
    const Result status = text.Init(kind, name, length, m_volume->GetStringManager(), false);
    if (status != api::kOk) {
        return REFS_ERROR(m_volume->GetLog(), status, kSource);
    }
    // Hard links are not supported on this volume.
    return api::kErrNotSupported;
}

uint64_t CDirRefs::GetSize() {
    return m_record != nullptr ? m_record->Size : 0;
}

// Tells whether this directory is `ancestor` or lies below it. Both chains of parents are
// followed, as either may be incomplete, and one match is enough. A directory counts as being
// within itself.
bool CDirRefs::IsWithin(const CFileReFsRecord* ancestor) const {
    if (ancestor == nullptr) {
        return false;
    }
    // By the records' parents, bounded: a chain longer than any tree this
    // driver accepts (a loop) is taken as inside, so the caller refuses.
    const CFileReFsRecord* walk = m_record;
    for (uint32_t depth = 0; walk != nullptr; ++depth) {
        // Comparing identifiers as well as pointers also catches two record objects that stand for
        // the same directory.
        if (walk == ancestor || walk->Id() == ancestor->Id()) {
            return true;
        }
        if (depth > kRefs3MaxTreeDepth) {
            return true;
        }
        walk = walk->Parent();
    }
    // And by the open objects' parents, for records opened without theirs.
    const CDir* dir = this;
    for (uint32_t depth = 0; dir != nullptr; ++depth) {
        const auto* refs = dynamic_cast<const CDirRefs*>(dir);
        if (refs != nullptr && refs->Record() != nullptr &&
            refs->Record()->Id() == ancestor->Id()) {
            return true;
        }
        if (depth > kRefs3MaxTreeDepth) {
            return true;
        }
        dir = dir->GetParent();
    }
    return false;
}

// ---- lookup ----

Result CDirRefs::ReadDirEntryW(CmsTrCtx* ctx, const uint16_t* name, uint32_t units,
                               CFileReFsRecord** record, SmsBigIdentifier* id, uint16_t* stored) {
    api::IBaseLog* log = m_volume->GetLog();
    if (record != nullptr) {
        *record = nullptr;
    }
    // This limit also protects callers that pass a `stored` buffer of exactly the maximum name
    // size.
    if (units == 0 || units > kRefs3MaxNameUnits) {
        if (log != nullptr) {
            log->Error(kNameLengthCode, kSource, uint64_t(__LINE__));
        }
        return api::kErrNameTooLong;
    }
    CmsBPlusTable* table = Table();
    if (ctx == nullptr || name == nullptr || table == nullptr) {
        return REFS_ERROR(log, api::kErrInvalid, kSource);
    }
    PooledStack stack(ctx);
    if (stack.Status() != api::kOk) {
        return REFS_ERROR(log, stack.Status(), kSource);
    }
    // The search key holds just the UTF-16 name, two bytes per unit, without the 4 bytes of type
    // and flags that precede the name in a stored key. A name of 3 units searches with 6 bytes and
    // finds a key of 10.
    const CmsKey search{units * 2, reinterpret_cast<const uint8_t*>(name)};
    CmsRow row;
    Result status = table->PinRow(ctx, &search, kRefs3NameLookupFlags, &row, stack.Get(), nullptr);
    // Three different codes all mean that the name is not there, and callers should see only one.
    if (status == api::kNtNotFound || status == api::kNtNotFoundList ||
        status == api::kNtNoMoreMatches) {
        return api::kErrNotFound;
    }
    if (status != api::kOk) {
        return status;
    }
    // The lookup may land on a row of another type, or on one too short for a name, which is no
    // match. The length test must come first, since the type and flags are read from the key.
    if (row.Key.Length < kRefs3MinDirectoryKey || row.Key.Data == nullptr ||
        Refs3LoadU16(row.Key.Data) != kRefs3KeyName) {
        return api::kErrNotFound;
    }
    const uint16_t keyFlags = Refs3LoadU16(row.Key.Data + 2);
    SmsBigIdentifier found{};
    if (keyFlags == kRefs3NameFile) {
        RefsStdInfo info{};
        if (Refs3ParseFileEntryValue(row.Value, row.ValueLength, &info) != api::kOk) {
            return REFS_ERROR(log, api::kNtFileCorrupt, kSource);
        }
        // A file whose row names a home directory is identified by its number there; otherwise its
        // number belongs to this directory. File number 7 without a home becomes low 7 with this
        // directory's high half.
        found = info.HomeDirectory != 0 ? SmsBigIdentifier{info.HomeFileNumber, info.HomeDirectory}
                                        : SmsBigIdentifier{info.FileNumber, m_record->Id().High};
        if (found.Low == 0) {
            // A file number 0 would name a directory.
            return REFS_ERROR(log, api::kNtFileCorrupt, kSource);
        }
    } else if (keyFlags == kRefs3NameDirectory) {
        // A directory row holds its identifier in the first 16 bytes: the low half, which must be
        // 0, and then the high half.
        if (row.Value == nullptr || row.ValueLength < 16 || Refs3LoadU64(row.Value) != 0) {
            return REFS_ERROR(log, api::kNtFileCorrupt, kSource);
        }
        found = SmsBigIdentifier{0, Refs3LoadU64(row.Value + 8)};
        // A link back to this directory or to the root is a cycle.
        if (found.High == m_record->Id().High || found.High == kRefs3RootDirectory) {
            return REFS_ERROR(log, api::kNtFileCorrupt, kSource);
        }
    } else {
        return api::kErrNotFound;
    }
    if (stored != nullptr) {
        // The copy takes exactly `units` characters, so the stored name must have the same length
        // as the searched one: 4 bytes of header and 2 for each unit.
        if (row.Key.Length != 4 + units * 2) {
            return REFS_ERROR(log, api::kNtFileCorrupt, kSource);
        }
        std::memcpy(stored, row.Key.Data + 4, size_t(units) * 2);
    }
    // The row is no longer needed, as identifier and name have been copied. The stack is cleaned
    // before a record is made, and `row` must not be read after this.
    stack.Clean();
    if (id != nullptr) {
        *id = found;
    }
    if (record != nullptr) {
        *record = m_volume->CreateFileReFsRecord(found);
        if (*record == nullptr) {
            return REFS_ERROR(log, api::kErrNoMemory, kSource);
        }
    }
    return api::kOk;
}

Result CDirRefs::ReadDirEntry(CmsTrCtx* ctx, uint8_t kind, const void* name, uint32_t length,
                              CFileReFsRecord** record) {
    CUnicodeString text(GetMemMgr());
    // Brings a name in the framework's encoding to UTF-16, the only form the lookup takes; the
    // record comes back under the same ownership rule.
    const Result status = text.Init(kind, name, length, m_volume->GetStringManager(), false);
    if (status != api::kOk) {
        return REFS_ERROR(m_volume->GetLog(), status, kSource);
    }
    return ReadDirEntryW(ctx, text.Buffer(), text.Length(), record, nullptr);
}

// ---- open ----

Result CDirRefs::OpenDirEx(CmsTrCtx* ctx, CFileReFsRecord* record, const uint16_t* name,
                           uint32_t units, CDirRefs** out) {
    *out = nullptr;
    CDirRefs* dir = New(m_volume);
    if (dir == nullptr) {
        return REFS_ERROR(m_volume->GetLog(), api::kErrNoMemory, kSource);
    }
    // `existing` is true, so a missing table is an error here and a new one is not created.
    const Result status = dir->Init(ctx, record, this, name, units, true, false);
    if (status != api::kOk) {
        // Destroy drops the record reference that Init may already have taken. The caller's own
        // reference is not affected.
        dir->Destroy();
        if (status == api::kNtNotFound) {
            return status;
        }
        return REFS_ERROR(m_volume->GetLog(), status, kSource);
    }
    *out = dir;
    return api::kOk;
}

Result CDirRefs::OpenFileEx(CmsTrCtx* ctx, CFileReFsRecord* record, const uint16_t* name,
                            uint32_t units, CFileRefs** out) {
    *out = nullptr;
    CFileRefs* file = CFileRefs::New(m_volume);
    if (file == nullptr) {
        return REFS_ERROR(m_volume->GetLog(), api::kErrNoMemory, kSource);
    }
    const Result status = file->Init(ctx, record, this, name, units, true);
    // As with directories, an object that was only partly set up is destroyed here, so `out` stays
    // null on failure.
    if (status != api::kOk) {
        file->Destroy();
        return REFS_ERROR(m_volume->GetLog(), status, kSource);
    }
    *out = file;
    return api::kOk;
}

namespace {

// Opens a name in the caller's context: the record's open object, or a new
// one (fresh set). An unlinked record is not found.
Result OpenInContext(CDirRefs* dir, CmsTrCtx* ctx, const uint16_t* name, uint32_t units,
                     CFSObject** out, bool* fresh) {
    *out = nullptr;
    *fresh = false;
    CFileReFsRecord* record = nullptr;
    // Receives the spelling kept in the table, which then replaces the caller's, so the new object
    // is named as on the volume and not as it was typed.
    uint16_t stored[kRefs3MaxNameUnits];
    Result status = dir->ReadDirEntryW(ctx, name, units, &record, nullptr, stored);
    if (status != api::kOk) {
        return status;
    }
    name = stored;
    // Tested before the open object on purpose: a file that was unlinked but is still held open
    // must no longer be reachable by name.
    if (record->IsUnlinked()) {
        status = api::kErrNotFound;
    } else if (record->OpenObject() != nullptr) {
        *out = record->OpenObject();
    } else if (!record->IsDirectory()) {
        CFileRefs* file = nullptr;
        status = dir->OpenFileEx(ctx, record, name, units, &file);
        *out = file;
        *fresh = file != nullptr;
    } else {
        CDirRefs* sub = nullptr;
        status = dir->OpenDirEx(ctx, record, name, units, &sub);
        *out = sub;
        *fresh = sub != nullptr;
    }
    // Drops the reference from the lookup. A directory object made above holds its own, and for an
    // unlinked record this one is simply given back.
    record->Release();
    return status;
}

}  // namespace

// Opens a name inside a step that may be run again. `fresh` tells the caller whether the object
// was made here. After a failure a fresh object can still be in `out`, for instance when the step
// fails after the open itself succeeded, and the caller has to destroy it.
Result Refs3OpenEntry(CDirRefs* dir, const uint16_t* name, uint32_t units, CFSObject** out,
                      bool* fresh) {
    *out = nullptr;
    *fresh = false;
    return Refs3RunStep(dir->Volume(), kSource, false, [&](CmsTrCtx* ctx) {
        // Only an object made by the previous attempt is destroyed; one that was already open
        // belongs to its other users.
        if (*fresh && *out != nullptr) {
            // A retry: the object of the failed attempt goes first.
            (*out)->Destroy();
        }
        *out = nullptr;
        *fresh = false;
        return OpenInContext(dir, ctx, name, units, out, fresh);
    });
}

namespace {

// Converts a framework name to UTF-16.
Result ConvertName(CDirRefs* dir, uint8_t kind, const void* name, uint32_t length,
                   CUnicodeString* out) {
    const Result status = out->Init(kind, name, length, dir->Volume()->GetStringManager(), false);
    if (status != api::kOk) {
        return REFS_ERROR(dir->Volume()->GetLog(), status, kSource);
    }
    return api::kOk;
}

}  // namespace

// Opens a name and, if asked, fetches its information too. `out` is set only at the very end, so
// it stays null on failure. The open count is not raised here.
Result CDirRefs::Open(uint8_t kind, const void* name, uint32_t length, CFSObject** out,
                      FileInfo* info) {
    if (out == nullptr) {
        return REFS_ERROR(m_volume->GetLog(), api::kErrInvalid, kSource);
    }
    *out = nullptr;
    if (m_record == nullptr) {
        return api::kErrNotFound;
    }
    CUnicodeString text(GetMemMgr());
    Result status = ConvertName(this, kind, name, length, &text);
    if (status != api::kOk) {
        return status;
    }
    bool fresh = false;
    CFSObject* object = nullptr;
    status = Refs3OpenEntry(this, text.Buffer(), text.Length(), &object, &fresh);
    if (status != api::kOk) {
        // Without the `fresh` test a failed open would destroy an object others are still using.
        if (fresh && object != nullptr) {
            object->Destroy();
        }
        return status;
    }
    if (info != nullptr) {
        status = object->GetObjectInfo(info);
        if (status != api::kOk) {
            REFS_ERROR(m_volume->GetLog(), status, kSource);
            if (fresh) {
                object->Destroy();
            }
            return status;
        }
    }
    *out = object;
    return api::kOk;
}

// An entry of the wrong kind is reported as not found. The object opened to find that out is
// destroyed only if its open count shows no users.
Result CDirRefs::OpenDir(uint8_t kind, const void* name, uint32_t length, CDir** out) {
    if (out == nullptr) {
        return REFS_ERROR(m_volume->GetLog(), api::kErrInvalid, kSource);
    }
    *out = nullptr;
    CFSObject* object = nullptr;
    const Result status = Open(kind, name, length, &object, nullptr);
    if (status != api::kOk) {
        return status;
    }
    if (!object->IsDir()) {
        if (object->GetOpenCount() <= 0) {
            object->Destroy();
        }
        return api::kErrNotFound;
    }
    *out = static_cast<CDir*>(object);
    return api::kOk;
}

Result CDirRefs::OpenFile(uint8_t kind, const void* name, uint32_t length, CFile** out) {
    if (out == nullptr) {
        return REFS_ERROR(m_volume->GetLog(), api::kErrInvalid, kSource);
    }
    *out = nullptr;
    CFSObject* object = nullptr;
    const Result status = Open(kind, name, length, &object, nullptr);
    if (status != api::kOk) {
        return status;
    }
    // The same rule as in OpenDir: a directory under this name counts as not found, and it is
    // destroyed only when nobody holds it.
    if (!object->IsFile()) {
        if (object->GetOpenCount() <= 0) {
            object->Destroy();
        }
        return api::kErrNotFound;
    }
    *out = static_cast<CFile*>(object);
    return api::kOk;
}

// Gets the identifier from the record alone and opens no object, which makes it lighter than Open.
// An unlinked name is not found even though its row is still in the table.
Result CDirRefs::GetFSObjID(uint8_t kind, const void* name, uint32_t length, uint64_t* id, bool) {
    api::IBaseLog* log = m_volume->GetLog();
    if (id == nullptr) {
        return REFS_ERROR(log, api::kErrInvalid, kSource);
    }
    *id = 0;
    if (m_record == nullptr) {
        return api::kErrNotFound;
    }
    CmsTrCtx* ctx = m_volume->GetVolumeContext();
    if (ctx == nullptr) {
        return REFS_ERROR(log, api::kErrInvalid, kSource);
    }
    CFileReFsRecord* record = nullptr;
    Result status = ReadDirEntry(ctx, kind, name, length, &record);
    if (status == api::kOk) {
        if (record->IsUnlinked()) {
            status = api::kErrNotFound;
        } else {
            *id = record->PackedId();
        }
        // Released before the context is closed and on both outcomes; only the packed identifier
        // is kept.
        record->Release();
    } else if (status != api::kErrNotFound) {
        REFS_ERROR(log, status, kSource);
    }
    // Looking up a missing name also ends in an abort, which is harmless as nothing was changed.
    if (status == api::kOk) {
        status = ctx->Commit();
    } else {
        ctx->Abort();
    }
    ctx->Release();
    return Refs3Boundary(status);
}

// Opens the name for the length of the query. An object that was already open is left alone, and
// one made here is closed again through Flush(true), which also destroys it.
Result CDirRefs::GetFileInfo(uint8_t kind, const void* name, uint32_t length, FileInfo* info) {
    if (info == nullptr) {
        return REFS_ERROR(m_volume->GetLog(), api::kErrInvalid, kSource);
    }
    if (m_record == nullptr) {
        return api::kErrNotFound;
    }
    CUnicodeString text(GetMemMgr());
    Result status = ConvertName(this, kind, name, length, &text);
    if (status != api::kOk) {
        return status;
    }
    bool fresh = false;
    CFSObject* object = nullptr;
    status = Refs3OpenEntry(this, text.Buffer(), text.Length(), &object, &fresh);
    if (status != api::kOk) {
        if (fresh && object != nullptr) {
            object->Destroy();
        }
        return status;
    }
    status = object->GetObjectInfo(info);
    // Only what nobody holds is closed again.
    if (fresh && object->GetOpenCount() <= 0) {
        const Result closed = object->Flush(true);
        // A failure to close is reported only if the query itself went well, so the first error is
        // the one returned.
        if (status == api::kOk) {
            status = closed;
        }
    }
    return status;
}

// ---- unlink ----

Result CDirRefs::Unlink(uint8_t kind, const void* name, uint32_t length, CFSObject* open) {
    api::IBaseLog* log = m_volume->GetLog();
    CFSObject* object = open;
    bool fresh = false;
    if (object == nullptr) {
        if (m_record == nullptr) {
            return api::kErrNotFound;
        }
        CUnicodeString text(GetMemMgr());
        Result status = ConvertName(this, kind, name, length, &text);
        if (status != api::kOk) {
            return status;
        }
        status = Refs3OpenEntry(this, text.Buffer(), text.Length(), &object, &fresh);
        if (status != api::kOk) {
            if (fresh && object != nullptr) {
                object->Destroy();
            }
            return REFS_ERROR(log, status, kSource);
        }
    }
    CFileReFsRecord* record = Refs3RecordOf(object);
    // One of this volume's objects, not this directory, the root or the
    // orphan directory.
    if (record == nullptr || object == this || object == m_volume->GetRoot() ||
        object == static_cast<CFSObject*>(m_volume->GetOrphanDirectory())) {
        return REFS_ERROR(log, api::kErrInvalid, kSource);
    }
    // Only an object made by this call and held by nobody else may be closed here; the flag is
    // worked out once because several exits need it.
    const bool closeHere = fresh && object->GetOpenCount() <= 0;
    if (object->IsDir()) {
        bool empty = true;
        // Passing no counters lets the count stop at the first live entry, which is enough to know
        // that the directory is not empty.
        const Result counted =
            static_cast<CDirRefs*>(object)->GetSubDirAndFilesCount(&empty, nullptr, nullptr);
        if (counted != api::kOk || !empty) {
            // The mark has not been set yet, so this flush merely closes the object and deletes
            // nothing.
            if (closeHere) {
                object->Flush(true);
            }
            return counted != api::kOk ? counted : api::kErrDirNotEmpty;
        }
    }
    // Set only after all checks have passed. From this moment opening the name fails, while
    // existing users go on working with the object.
    record->SetState(kRefs3RecUnlinked);
    // The holder of `open` still uses the object, so it is only detached from its parent; the
    // deletion comes with the holder's own closing flush.
    if (open != nullptr) {
        open->Detach();
        return api::kOk;
    }
    // With nobody else holding the object, the flush finds the mark and can delete at once.
    if (closeHere) {
        return object->Flush(true);
    }
    return api::kOk;
}

// ---- counts ----

Result CDirRefs::GetSubDirAndFilesCount(bool* empty, uint64_t* dirs, uint64_t* files) {
    api::IBaseLog* log = m_volume->GetLog();
    if (empty != nullptr) {
        *empty = true;
    }
    if (dirs != nullptr) {
        *dirs = 0;
    }
    if (files != nullptr) {
        *files = 0;
    }
    CmsBPlusTable* table = Table();
    if (table == nullptr) {
        return api::kOk;
    }
    CmsTrCtx* ctx = m_volume->GetVolumeContext();
    if (ctx == nullptr) {
        return REFS_ERROR(log, api::kErrInvalid, kSource);
    }
    // Cursor, row and entry start as null so that the common clean-up below can tell which of them
    // were obtained.
    CmsMatchAllCursor* cursor = nullptr;
    CmsRowWithBuffer* row = nullptr;
    RefsComposeEntry* entry = nullptr;
    uint32_t entrySize = 0;
    uint64_t dirCount = 0;
    uint64_t fileCount = 0;
    bool isEmpty = true;
    Result status = ctx->PopCursor(&cursor);
    if (status == api::kOk) {
        status = ctx->PopRow(&row);
    }
    if (status == api::kOk) {
        cursor->ReInit(table, nullptr);
        uint32_t flags = kEnumFirst;
        for (;;) {
            status = table->Enumerate(ctx, cursor, flags, row, 0);
            // Set straight after the call, so each `continue` below moves on to the next row.
            flags = kEnumNext;
            // Running out of rows is the normal end, so it becomes success; otherwise the clean-up
            // would abort.
            if (status == api::kNtNoMoreMatches || status == api::kNtNotFound) {
                status = api::kOk;
                break;
            }
            if (status != api::kOk) {
                break;
            }
            const CmsKey& key = row->Row.Key;
            // The table also holds rows that are not names, and these are passed over without an
            // error.
            if (key.Length < kRefs3MinDirectoryKey || Refs3LoadU16(key.Data) != kRefs3KeyName) {
                continue;
            }
            const uint16_t keyFlags = Refs3LoadU16(key.Data + 2);
            if (keyFlags != kRefs3NameFile && keyFlags != kRefs3NameDirectory) {
                continue;
            }
            // The buffer and its size are passed in again for each row, so one buffer serves the
            // whole walk; it is freed once after the loop.
            status =
                m_record->ReallocateAndCopyIndexEntryIntoBuffer(ctx, row->Row, &entry, &entrySize);
            if (status != api::kOk) {
                REFS_ERROR(log, status, kSource);
                break;
            }
            const CFileReFsRecord* open =
                m_volume->FindFileReFsRecord(SmsBigIdentifier{entry->IdLow, entry->IdHigh});
            // An unlinked entry keeps its row until it is deleted but no longer counts. A
            // directory whose only file is unlinked and still open is therefore reported as empty.
            if (open != nullptr && open->IsUnlinked()) {
                continue;
            }
            isEmpty = false;
            if (keyFlags == kRefs3NameDirectory) {
                ++dirCount;
            } else {
                ++fileCount;
            }
            // If only emptiness was asked for, the first live entry settles it and the rest need
            // not be read.
            if (dirs == nullptr && files == nullptr) {
                break;
            }
        }
    }
    // Cursor and row go back to the context's pools before it is committed or aborted, since they
    // belong to that context.
    if (cursor != nullptr) {
        ctx->PushCursor(cursor);
    }
    if (row != nullptr) {
        ctx->PushRow(row);
    }
    if (status == api::kOk) {
        status = ctx->Commit();
    } else {
        ctx->Abort();
    }
    ctx->Release();
    GetMemMgr()->Free(entry);
    if (status != api::kOk) {
        return Refs3Boundary(status);
    }
    if (empty != nullptr) {
        *empty = isEmpty;
    }
    if (dirs != nullptr) {
        *dirs = dirCount;
    }
    if (files != nullptr) {
        *files = fileCount;
    }
    return api::kOk;
}

}  // namespace VOZD
