// The directory object: lookup, open, unlink, counts and object information.
#include "vozd/src/refs/refs1_dir.h"

#include <cstring>
#include <new>

#include "vozd/src/refs/refs1_bptree.h"
#include "vozd/src/refs/refs1_cursor.h"
#include "vozd/src/refs/refs1_dir_internal.h"
#include "vozd/src/unicode_string.h"

namespace VOZD {

namespace {

// Finds, opens and deletes the entries of a directory and reports their information and counts. An
// operation usually converts the caller's name to UTF-16, takes a context from the volume, reads
// the name's row from the record's table and wraps the record it leads to in a file or directory
// object. Once table work has begun, the context is committed on success or aborted on failure,
// then released. A record points to its one open object, so a second open returns that object, and
// a fresh flag tells callers whether they made it. Unlinking marks the record, and opening treats
// a marked record as absent.
constexpr const char* kSource = kRefs1DirSource;

// The packed id of the root directory, answered by an object without a
// record.
uint64_t RootPackedId() {
    // A directory's id carries its number in the high half and 0 in the low half. File rows must
    // have a non-zero low half, so the two kinds of id cannot collide.
    return SmsBigIdentifier1{kRefs1RootDirectory, 0}.Pack();
}

}  // namespace

// ---- shared helpers ------------------------------------------------------------------------

CFileReFsRecord1* Refs1RecordOf(CFSObject* object) {
    // dynamic_cast gives null for a null object as well as for one of another class, so both fall
    // through to the null result that Unlink rejects.
    if (auto* dir = dynamic_cast<CDirRefs1*>(object)) {
        return dir->Record();
    }
    if (auto* file = dynamic_cast<CFileRefs1*>(object)) {
        return file->Record();
    }
    return nullptr;
}

// Last stop for a status on its way out of an operation: success passes silently, a full disk gets
// its own code, and the rest goes through the volume's mapping. Callers for which a missing name
// is an ordinary answer return kErrNotFound before coming here, so it is not logged as an error.
Result Refs1DirBoundary(api::IBaseLog* log, Result status) {
    if (status == api::kOk) {
        return api::kOk;
    }
    if (status == api::kNtDiskFull) {
        // Logged as the disk-full code of this driver.
        REFS_ERROR(log, status, kSource);
        return api::kErrFormatLimit;
    }
    REFS_ERROR(log, status, kSource);
    return CFileSystemRefs1::BoundaryStatus(status);
}

// The stack goes back to the context it came from, so this object must end before that context is
// released. ReadDirEntryW keeps it as a local, and its callers commit, abort or release only after
// that method has returned.
Refs1DirStack::~Refs1DirStack() {
    if (m_stack != nullptr) {
        CmsBPlusTable1::CleanupLookupStack(m_ctx, m_stack, false);
        m_ctx->PushLookupStack(m_stack);
    }
}

// ---- life ----------------------------------------------------------------------------------

CDirRefs1::CDirRefs1(CFileSystemRefs1* volume)
    : CDir(volume->GetMemMgr()), m_volume(volume), m_positions(volume->GetMemMgr()) {}

CDirRefs1* CDirRefs1::New(CFileSystemRefs1* volume) {
    // This test has to come before the allocation, which already reads the memory manager through
    // the volume.
    if (volume == nullptr) {
        return nullptr;
    }
    return new (volume->GetMemMgr()) CDirRefs1(volume);
}

CDirRefs1::~CDirRefs1() {
    ReleaseAllPositions();
    if (m_record != nullptr) {
        // The record's pointer is cleared only when it names this object. An Init that failed
        // early leaves m_record set without having claimed the record, and the pointer may then
        // belong to nobody or to another object.
        if (m_record->OpenObject() == this) {
            m_record->SetOpenObject(nullptr);
        }
        // The member is cleared before the reference is given up, so it never points at a record
        // that this release may have ended.
        CFileReFsRecord1* record = m_record;
        m_record = nullptr;
        record->Release();
    }
}

void CDirRefs1::Destroy() {
    delete this;
}

CmsBPlusTable1* CDirRefs1::Table() const {
    return m_record != nullptr ? m_record->DirectoryTable() : nullptr;
}

// Callers treat a null context as kErrInvalid, and release a context they did get once on every
// path out.
CmsTrCtx1* CDirRefs1::Context() const {
    return m_volume->GetVolumeContext();
}

// Takes a reference on the record, makes sure its directory table is there, claims the record as
// its open object and only then sets up the base class. After a failure past the first check the
// object keeps its reference, so the caller must destroy it, as OpenDirEx does, for the destructor
// to give the reference back.
Result CDirRefs1::Init(CmsTrCtx1* ctx, CFileReFsRecord1* record, CDirRefs1* parent,
                       const uint16_t* name, uint32_t units, bool existing) {
    api::IBaseLog* log = m_volume->GetLog();
    if (m_record != nullptr || ctx == nullptr || record == nullptr || !record->IsDirectory()) {
        return REFS_ERROR(log, api::kErrInvalid, kSource);
    }
    record->AddRef();
    m_record = record;
    CFileReFsRecord1* parentRecord = parent != nullptr ? parent->Record() : nullptr;
    // A record whose table is already open is used as it is; existing, the parent's table and the
    // creation steps matter only when the table is missing.
    if (record->DirectoryTable() == nullptr) {
        Result status = record->Init(
            ctx, name, units, parentRecord != nullptr ? parentRecord->DirectoryTable() : nullptr,
            existing, false, parentRecord);
        if (status != api::kOk) {
            return REFS_ERROR(log, status, kSource);
        }
        if (!existing) {
            status = record->CreateIndex(ctx);
            if (status != api::kOk) {
                return REFS_ERROR(log, status, kSource);
            }
            // The back-reference names the parent (a directory without one
            // names itself); the kind word stays 0 here.
            RefsBackReference1 head = record->MakeBackReference(
                parentRecord != nullptr ? parentRecord->Id().High : record->Id().High, units,
                false);
            head.Kind = 0;
            const uint32_t length = Refs1BackReferenceRecordLength(units);
            auto* bytes = static_cast<uint8_t*>(GetMemMgr()->Malloc(length, api::kMallocZero));
            if (bytes == nullptr) {
                return REFS_ERROR(log, api::kErrNoMemory, kSource);
            }
            Refs1BuildBackReference(bytes, head, reinterpret_cast<const uint8_t*>(name), units);
            status = record->RefsCreateAttribute38(ctx, bytes, length);
            // The buffer is freed before the status is examined, so success and failure both
            // release it.
            GetMemMgr()->Free(bytes);
            if (status != api::kOk) {
                return REFS_ERROR(log, status, kSource);
            }
        }
    }
    // The record is claimed only once its table is usable, so the earlier failures leave no
    // pointer to an object about to be destroyed. If the base class setup below fails, the
    // destructor takes the claim back.
    record->SetOpenObject(this);
    const Result status = CFSObject::Init(parent, kNameUtf16, name, kDirectory,
                                          name != nullptr ? units : 0, 0, nullptr, 0);
    if (status != api::kOk) {
        return REFS_ERROR(log, status, kSource);
    }
    return api::kOk;
}

// ---- framework operations ------------------------------------------------------------------

Result CDirRefs1::GetObjectInfo(FileInfo* info) {
    if (info == nullptr) {
        return REFS_ERROR(m_volume->GetLog(), api::kErrInvalid, kSource);
    }
    CFSObject::GetObjectInfo(info);
    // Without a record the object answers as a bare root: directory attribute, one link and the
    // root's id, with no context taken.
    if (m_record == nullptr) {
        info->attributes = kRefs1AttrDirectory;
        info->links = 1;
        info->objectId = RootPackedId();
        return api::kOk;
    }
    CmsTrCtx1* ctx = Context();
    if (ctx == nullptr) {
        return REFS_ERROR(m_volume->GetLog(), api::kErrInvalid, kSource);
    }
    Result status = m_record->GetObjectInfo(ctx, info);
    // Reading ends in a commit too, and a failed commit replaces the success. The caller can
    // therefore get an error although info has been filled in, and must go by the status.
    if (status == api::kOk) {
        status = ctx->Commit(false);
    } else {
        ctx->Abort();
    }
    ctx->Release();
    return Refs1DirBoundary(m_volume->GetLog(), status);
}

Result CDirRefs1::SetObjectInfo(const FileInfo* info, uint32_t mask) {
    if (m_record == nullptr || info == nullptr) {
        return REFS_ERROR(m_volume->GetLog(), api::kErrInvalid, kSource);
    }
    return m_record->SetObjectInfo(info, mask);
}

uint64_t CDirRefs1::GetObjectID() const {
    return m_record != nullptr ? m_record->PackedId() : RootPackedId();
}

// A directory has at most one parent, so only index 0 can have an answer. Other indexes, and an
// object without a parent, give a value with all 64 bits set.
uint64_t CDirRefs1::GetParentID(uint32_t index) const {
    if (index == 0 && m_pParent != nullptr) {
        return m_pParent->GetObjectID();
    }
    return ~uint64_t{0};
}

const void* CDirRefs1::GetNameByPos(uint32_t, uint8_t*, uint32_t*) const {
    return nullptr;
}

Result CDirRefs1::Flush(bool close) {
    Result status = api::kOk;
    if (m_record != nullptr) {
        status = Refs1RunDirStep(
            m_volume, true, [&](CmsTrCtx1* ctx) { return m_record->Flush(ctx, close ? 1 : 0); });
    }
    // Destroy deletes this object, so the status is kept in a local and no member may be read
    // after this point.
    if (close) {
        Destroy();
    }
    return status;
}

// From here to SetEa, and for ReadSymLink, SetFileInfo and Link below, a directory object answers
// kErrNotSupported without logging and without touching its arguments.
Result CDirRefs1::ListEa(void*, uint32_t, uint32_t*) {
    return api::kErrNotSupported;
}

Result CDirRefs1::GetEa(const char*, uint32_t, void*, uint32_t, uint32_t*) {
    return api::kErrNotSupported;
}

Result CDirRefs1::SetEa(const char*, uint32_t, const void*, uint32_t, uint32_t) {
    return api::kErrNotSupported;
}

Result CDirRefs1::ReadSymLink(void*, uint32_t, uint32_t*) {
    return api::kErrNotSupported;
}

Result CDirRefs1::SetFileInfo(uint8_t, const void*, uint32_t, const FileInfo*, uint32_t) {
    return api::kErrNotSupported;
}

Result CDirRefs1::Link(CFSObject*, uint8_t, const void*, uint32_t) {
    return api::kErrNotSupported;
}

uint64_t CDirRefs1::GetSize() {
    return m_record != nullptr ? m_record->FileSize : 0;
}

// ---- names ---------------------------------------------------------------------------------

Result CDirRefs1::ConvertName(uint8_t kind, const void* name, uint32_t length,
                              CUnicodeString* out) const {
    const Result status = out->Init(kind, name, length, m_volume->GetStringManager(), false);
    if (status != api::kOk) {
        return REFS_ERROR(m_volume->GetLog(), status, kSource);
    }
    return api::kOk;
}

// Folding works unit by unit, so names of different length can never match and are turned away
// first. With exact names off, "Read" and "READ" have 4 units each and match after folding; with
// the flag set, memcmp over 4 * 2 = 8 bytes finds them different.
bool CDirRefs1::SameName(const uint16_t* a, uint32_t aUnits, const uint16_t* b,
                         uint32_t bUnits) const {
    if (aUnits != bUnits) {
        return false;
    }
    if ((m_volume->GetMountFlags() & kRefs1ExactNames) != 0) {
        return std::memcmp(a, b, size_t(aUnits) * 2) == 0;
    }
    const uint16_t* upcase = m_volume->GetUpcase();
    for (uint32_t i = 0; i < aUnits; ++i) {
        if (Refs1Fold(upcase, a[i]) != Refs1Fold(upcase, b[i])) {
            return false;
        }
    }
    return true;
}

void CDirRefs1::TouchDirectory() {
    if (m_record != nullptr) {
        m_record->Touch(true);
    }
}

bool CDirRefs1::IsWithin(const CFileReFsRecord1* other) const {
    if (other == nullptr) {
        return false;
    }
    // By the records' parents, bounded: a chain longer than any tree this
    // driver accepts is taken as "within" (refused).
    const CFileReFsRecord1* walk = m_record;
    // Depth 0 is this directory, so a directory counts as within itself. Comparing ids as well as
    // pointers also matches two record objects with the same id. With the limit of 256, the 258th
    // record on the chain (depth 257) ends the walk with true, which also stops a chain that
    // loops.
    for (uint32_t depth = 0; walk != nullptr; ++depth) {
        if (walk == other || walk->Id() == other->Id()) {
            return true;
        }
        if (depth > kRefs1MaxTreeDepth) {
            return true;
        }
        walk = walk->Parent();
    }
    // And by the open objects' parents, for records opened without theirs.
    const CDir* dir = this;
    // This walk starts again from this directory, because the chain of records may have ended
    // early. An object of another class, or one without a record, is stepped over and does not end
    // the walk.
    for (uint32_t depth = 0; dir != nullptr; ++depth) {
        const auto* refs = dynamic_cast<const CDirRefs1*>(dir);
        if (refs != nullptr && refs->Record() != nullptr && refs->Record()->Id() == other->Id()) {
            return true;
        }
        if (depth > kRefs1MaxTreeDepth) {
            return true;
        }
        dir = dir->GetParent();
    }
    return false;
}

// ---- lookup --------------------------------------------------------------------------------

Result CDirRefs1::ReadDirEntryW(CmsTrCtx1* ctx, const uint16_t* name, uint32_t units,
                                CFileReFsRecord1** record, Refs1DirEntry* entry) {
    api::IBaseLog* log = m_volume->GetLog();
    if (record != nullptr) {
        *record = nullptr;
    }
    // The length is checked before the pointers, so an empty name gives kErrNameTooLong even when
    // the name pointer is null.
    if (units == 0 || units > kRefs1MaxNameUnits) {
        return REFS_ERROR(log, api::kErrNameTooLong, kSource);
    }
    CmsBPlusTable1* table = Table();
    if (ctx == nullptr || name == nullptr || table == nullptr) {
        return REFS_ERROR(log, api::kErrInvalid, kSource);
    }
    Refs1DirStack stack(ctx);
    if (stack.Status() != api::kOk) {
        return Refs1DirBoundary(log, stack.Status());
    }
    // Key lengths are in bytes, so a name of 5 units makes a key of 10 bytes.
    const CmsRow search(name, units * 2, nullptr, 0);
    CmsRow row;
    Result status = table->PinRow(ctx, &search, kRefs1NameLookupFlags, &row, stack.Get(), nullptr);
    // A missing name is an ordinary result here and returns without a log entry; both codes mean
    // the same to callers.
    if (status == api::kNtNotFound || status == api::kNtNotFoundList) {
        return api::kErrNotFound;
    }
    if (status != api::kOk) {
        return Refs1DirBoundary(log, status);
    }
    // The row's key and value are read in place while the row is pinned. Whatever is needed later
    // is therefore copied into found before UnpinInIndex, and each path that got a row must unpin
    // it exactly once.
    Refs1DirEntry found;
    Refs1NameView view{};
    bool good = Refs1ParseNameKey(row.Key, &view);
    if (good && view.Kind == kRefs1NameFile) {
        RefsStdInfo1 info{};
        // A file row with a low half of 0 would yield an id that looks like a directory's, so it
        // counts as malformed.
        good = Refs1ParseFileRow(row.Value, row.ValueLength, &info) && info.IdLow != 0;
        found.Id = SmsBigIdentifier1{info.IdHigh, info.IdLow};
    } else if (good && view.Kind == kRefs1NameDirectory) {
        RefsDirLink1 link{};
        good = Refs1ParseDirLink(row.Value, row.ValueLength, &link);
        found.Id = SmsBigIdentifier1{link.IdHigh, 0};
        // A link back to this directory or to the root is a cycle.
        if (good && (link.IdHigh == kRefs1RootDirectory ||
                     (m_record != nullptr && link.IdHigh == m_record->Id().High))) {
            m_volume->NoteDamage("directory link to itself or the root", m_record->PackedId());
            good = false;
        }
    } else {
        good = false;
    }
    if (good) {
        found.Kind = view.Kind;
        found.Units = view.Units;
        std::memcpy(found.Name, view.Name, size_t(view.Units) * 2);
        // The rule is applied to the stored name, which may differ in letter case from the one
        // asked for. Unlike a malformed row, which is reported as not found, a name that fails is
        // noted as damage and returned as kErrInconsistent.
        if (!Refs1NameIsSafe(view.Name, view.Units)) {
            m_volume->NoteDamage("unsafe name", found.Id.Pack());
            table->UnpinInIndex(ctx, stack.Get(), 0);
            return REFS_ERROR(log, api::kErrInconsistent, kSource);
        }
    }
    table->UnpinInIndex(ctx, stack.Get(), 0);
    if (!good) {
        return api::kErrNotFound;
    }
    if (entry != nullptr) {
        *entry = found;
    }
    if (record != nullptr) {
        *record = m_volume->CreateFileReFsRecord(found.Id);
        if (*record == nullptr) {
            return REFS_ERROR(log, api::kErrNoMemory, kSource);
        }
    }
    return api::kOk;
}

Result CDirRefs1::ReadDirEntry(CmsTrCtx1* ctx, uint8_t kind, const void* name, uint32_t length,
                               CFileReFsRecord1** record) {
    CUnicodeString text(GetMemMgr());
    const Result status = ConvertName(kind, name, length, &text);
    if (status != api::kOk) {
        return status;
    }
    return ReadDirEntryW(ctx, text.Buffer(), text.Length(), record, nullptr);
}

// ---- open ----------------------------------------------------------------------------------

Result CDirRefs1::OpenDirEx(CmsTrCtx1* ctx, CFileReFsRecord1* record, const uint16_t* name,
                            uint32_t units, bool existing, CDirRefs1** out) {
    *out = nullptr;
    CDirRefs1* dir = New(m_volume);
    if (dir == nullptr) {
        return REFS_ERROR(m_volume->GetLog(), api::kErrNoMemory, kSource);
    }
    const Result status = dir->Init(ctx, record, this, name, units, existing);
    // The object is not yet among this directory's children, so it can be destroyed directly; its
    // destructor gives back the reference Init took on the record.
    if (status != api::kOk) {
        dir->Destroy();
        return REFS_ERROR(m_volume->GetLog(), status, kSource);
    }
    LinkChild(dir);
    *out = dir;
    return api::kOk;
}

Result CDirRefs1::OpenFileEx(CmsTrCtx1* ctx, CFileReFsRecord1* record, const uint16_t* name,
                             uint32_t units, bool existing, CFileRefs1** out) {
    *out = nullptr;
    CFileRefs1* file = CFileRefs1::New(m_volume);
    if (file == nullptr) {
        return REFS_ERROR(m_volume->GetLog(), api::kErrNoMemory, kSource);
    }
    const Result status = file->Init(ctx, record, this, name, units, existing);
    if (status != api::kOk) {
        file->Destroy();
        return REFS_ERROR(m_volume->GetLog(), status, kSource);
    }
    LinkChild(file);
    *out = file;
    return api::kOk;
}

// Looks the name up and then takes one of four ways: a marked record is not found, an already open
// object is handed out as it is, and otherwise a new file or directory object is built. Only the
// last two can set fresh. The context is neither committed nor released here; that stays with the
// caller.
Result CDirRefs1::OpenInContext(CmsTrCtx1* ctx, const uint16_t* name, uint32_t units,
                                CFSObject** out, bool* fresh) {
    *out = nullptr;
    if (fresh != nullptr) {
        *fresh = false;
    }
    CFileReFsRecord1* record = nullptr;
    Refs1DirEntry entry;
    Result status = ReadDirEntryW(ctx, name, units, &record, &entry);
    if (status != api::kOk) {
        return status;
    }
    // The row of an unlinked entry can still be in the table while its object is open, so a
    // successful lookup does not prove that the entry is live.
    if (record->IsDeleted()) {
        status = api::kErrNotFound;
    } else if (record->OpenObject() != nullptr) {
        *out = record->OpenObject();
    } else if (!record->IsDirectory()) {
        CFileRefs1* file = nullptr;
        // The new object gets the name as stored, not as typed: if the row says "ReadMe" and the
        // caller asked for "readme", the object is called "ReadMe".
        status = OpenFileEx(ctx, record, entry.Name, entry.Units, true, &file);
        *out = file;
        if (fresh != nullptr) {
            *fresh = file != nullptr;
        }
    } else {
        CDirRefs1* dir = nullptr;
        status = OpenDirEx(ctx, record, entry.Name, entry.Units, true, &dir);
        *out = dir;
        if (fresh != nullptr) {
            *fresh = dir != nullptr;
        }
    }
    // Drops the reference from the lookup on every path. A directory object holds its own from
    // Init, so its record survives this.
    record->Release();
    return status;
}

Result CDirRefs1::OpenEntry(const uint16_t* name, uint32_t units, CFSObject** out, bool* fresh) {
    *out = nullptr;
    if (m_record == nullptr) {
        return REFS_ERROR(m_volume->GetLog(), api::kErrNotFound, kSource);
    }
    CmsTrCtx1* ctx = Context();
    if (ctx == nullptr) {
        return REFS_ERROR(m_volume->GetLog(), api::kErrInvalid, kSource);
    }
    Result status = OpenInContext(ctx, name, units, out, fresh);
    if (status == api::kOk) {
        status = ctx->Commit(false);
        // An object made on steps that were not committed must not be handed out. One that was
        // open before this call may be in use elsewhere and is left alone.
        if (status != api::kOk && *out != nullptr && fresh != nullptr && *fresh) {
            (*out)->Destroy();
            *out = nullptr;
        }
    } else {
        ctx->Abort();
    }
    ctx->Release();
    if (status == api::kErrNotFound) {
        return status;
    }
    return Refs1DirBoundary(m_volume->GetLog(), status);
}

Result CDirRefs1::Open(uint8_t kind, const void* name, uint32_t length, CFSObject** out,
                       FileInfo* info) {
    if (out == nullptr) {
        return REFS_ERROR(m_volume->GetLog(), api::kErrInvalid, kSource);
    }
    *out = nullptr;
    if (m_record == nullptr) {
        return api::kErrNotFound;
    }
    CUnicodeString text(GetMemMgr());
    Result status = ConvertName(kind, name, length, &text);
    if (status != api::kOk) {
        return status;
    }
    bool fresh = false;
    CFSObject* object = nullptr;
    status = OpenEntry(text.Buffer(), text.Length(), &object, &fresh);
    if (status != api::kOk) {
        return status;
    }
    if (info != nullptr) {
        status = object->GetObjectInfo(info);
        if (status != api::kOk) {
            REFS_ERROR(m_volume->GetLog(), status, kSource);
            // Only an object made by this call may be destroyed, since others may hold one that
            // was already open. The caller's pointer is still null at this point.
            if (fresh) {
                object->Destroy();
            }
            return status;
        }
    }
    *out = object;
    return api::kOk;
}

Result CDirRefs1::OpenKind(uint8_t kind, const void* name, uint32_t length, bool wantDir,
                           CFSObject** out) {
    if (out == nullptr) {
        return REFS_ERROR(m_volume->GetLog(), api::kErrInvalid, kSource);
    }
    *out = nullptr;
    if (m_record == nullptr) {
        return api::kErrNotFound;
    }
    CUnicodeString text(GetMemMgr());
    Result status = ConvertName(kind, name, length, &text);
    if (status != api::kOk) {
        return status;
    }
    bool fresh = false;
    CFSObject* object = nullptr;
    status = OpenEntry(text.Buffer(), text.Length(), &object, &fresh);
    if (status != api::kOk) {
        return status;
    }
    if (object->IsDir() != wantDir) {
        // The other kind: what this call opened goes again.
        if (fresh) {
            object->Destroy();
        }
        return api::kErrNotFound;
    }
    *out = object;
    return api::kOk;
}

// OpenKind checks the kind before it hands an object out, which is what makes the cast valid, and
// leaves object null on failure, so the caller then receives null.
Result CDirRefs1::OpenDir(uint8_t kind, const void* name, uint32_t length, CDir** out) {
    CFSObject* object = nullptr;
    const Result status = OpenKind(kind, name, length, true, &object);
    if (out != nullptr) {
        *out = static_cast<CDir*>(object);
    }
    return status;
}

Result CDirRefs1::OpenFile(uint8_t kind, const void* name, uint32_t length, CFile** out) {
    CFSObject* object = nullptr;
    const Result status = OpenKind(kind, name, length, false, &object);
    if (out != nullptr) {
        *out = static_cast<CFile*>(object);
    }
    return status;
}

Result CDirRefs1::GetFSObjID(uint8_t kind, const void* name, uint32_t length, uint64_t* id, bool) {
    api::IBaseLog* log = m_volume->GetLog();
    if (id == nullptr) {
        return REFS_ERROR(log, api::kErrInvalid, kSource);
    }
    *id = 0;
    if (m_record == nullptr) {
        return api::kErrNotFound;
    }
    CUnicodeString text(GetMemMgr());
    Result status = ConvertName(kind, name, length, &text);
    if (status != api::kOk) {
        return status;
    }
    CmsTrCtx1* ctx = Context();
    if (ctx == nullptr) {
        return REFS_ERROR(log, api::kErrInvalid, kSource);
    }
    Refs1DirEntry entry;
    status = ReadDirEntryW(ctx, text.Buffer(), text.Length(), nullptr, &entry);
    if (status == api::kOk) {
        // The deletion mark lives on the volume's record object, not in the row. No record found
        // for the id therefore means no pending deletion, and the id is returned without creating
        // a record or opening the entry.
        const CFileReFsRecord1* open = m_volume->FindFileReFsRecord(entry.Id);
        if (open != nullptr && open->IsDeleted()) {
            status = api::kErrNotFound;
        } else {
            *id = entry.Id.Pack();
        }
    }
    if (status == api::kOk) {
        status = ctx->Commit(false);
    } else {
        ctx->Abort();
    }
    ctx->Release();
    if (status == api::kErrNotFound) {
        return status;
    }
    return Refs1DirBoundary(log, status);
}

Result CDirRefs1::GetFileInfo(uint8_t kind, const void* name, uint32_t length, FileInfo* info) {
    if (info == nullptr) {
        return REFS_ERROR(m_volume->GetLog(), api::kErrInvalid, kSource);
    }
    if (m_record == nullptr) {
        return api::kErrNotFound;
    }
    CUnicodeString text(GetMemMgr());
    Result status = ConvertName(kind, name, length, &text);
    if (status != api::kOk) {
        return status;
    }
    bool fresh = false;
    CFSObject* object = nullptr;
    status = OpenEntry(text.Buffer(), text.Length(), &object, &fresh);
    if (status != api::kOk) {
        return status;
    }
    status = object->GetObjectInfo(info);
    // Only what this call opened is closed again: an object somebody holds
    // (or the volume keeps) stays.
    if (fresh && object->GetOpenCount() <= 0) {
        // Flush with close destroys the object, so this must be its last use. An error from
        // reading the information takes precedence over one from closing.
        const Result closed = object->Flush(true);
        if (status == api::kOk) {
            status = closed;
        }
    }
    return status;
}

// ---- unlink --------------------------------------------------------------------------------

Result CDirRefs1::Unlink(uint8_t kind, const void* name, uint32_t length, CFSObject* open) {
    api::IBaseLog* log = m_volume->GetLog();
    // The scope lasts until the method returns, so it also covers the closing flush, where the
    // record removes its object.
    Refs1SpareReserveScope spare(m_volume);
    // When the caller passes an open object, the name is not converted or looked up at all.
    CFSObject* object = open;
    bool fresh = false;
    if (object == nullptr) {
        if (m_record == nullptr) {
            return api::kErrNotFound;
        }
        CUnicodeString text(GetMemMgr());
        Result status = ConvertName(kind, name, length, &text);
        if (status != api::kOk) {
            return status;
        }
        status = OpenEntry(text.Buffer(), text.Length(), &object, &fresh);
        if (status != api::kOk) {
            return REFS_ERROR(log, status, kSource);
        }
    }
    CFileReFsRecord1* record = Refs1RecordOf(object);
    // The object must be one of this volume's, and not the directory itself
    // or one of the volume's own directories.
    if (record == nullptr || object == this || object == m_volume->GetRoot() ||
        object == static_cast<CFSObject*>(m_volume->GetOrphanDirectory()) ||
        object == static_cast<CFSObject*>(m_volume->GetMetadataDirectory())) {
        return REFS_ERROR(log, api::kErrInvalid, kSource);
    }
    // Decided once, before any refusal: only an object this call opened and nobody else counts as
    // open is closed again, whichever way the method ends after this.
    const bool closeHere = fresh && object->GetOpenCount() <= 0;
    if (!m_volume->MayWrite()) {
        if (closeHere) {
            object->Flush(true);
        }
        return REFS_ERROR(log, api::kErrReadOnly, kSource);
    }
    if (object->IsDir()) {
        bool empty = true;
        // Only the empty flag is requested, so the count stops at the first live entry. Entries
        // already marked deleted do not count: a directory whose sole file is unlinked but still
        // open passes as empty.
        const Result counted =
            static_cast<CDirRefs1*>(object)->GetSubDirAndFilesCount(&empty, nullptr, nullptr);
        if (counted != api::kOk || !empty) {
            if (closeHere) {
                object->Flush(true);
            }
            return counted != api::kOk ? counted : api::kErrDirNotEmpty;
        }
    }
    // The mark comes after the checks for write access and emptiness, so a refused unlink leaves
    // the record unmarked. From here on, opening by this name gives kErrNotFound.
    record->MarkDeleted();
    // The passed object still belongs to its caller, so it is detached and not closed; the removal
    // waits for its last close.
    if (open != nullptr) {
        open->Detach();
        return api::kOk;
    }
    if (closeHere) {
        return object->Flush(true);
    }
    return api::kOk;
}

// ---- counts --------------------------------------------------------------------------------

Result CDirRefs1::GetSubDirAndFilesCount(bool* empty, uint64_t* dirs, uint64_t* files) {
    api::IBaseLog* log = m_volume->GetLog();
    // Starts as true and is turned to false by the first live entry. After a failure it may still
    // say true, so callers must look at the status first, as Unlink does.
    if (empty != nullptr) {
        *empty = true;
    }
    uint64_t dirCount = 0;
    uint64_t fileCount = 0;
    CmsBPlusTable1* table = Table();
    if (table == nullptr) {
        if (dirs != nullptr) {
            *dirs = 0;
        }
        if (files != nullptr) {
            *files = 0;
        }
        return api::kOk;
    }
    CmsTrCtx1* ctx = Context();
    if (ctx == nullptr) {
        return REFS_ERROR(log, api::kErrInvalid, kSource);
    }
    CmsMatchAllCursor1* cursor = nullptr;
    Result status = ctx->PopCursor(&cursor);
    if (status != api::kOk) {
        ctx->Release();
        return Refs1DirBoundary(log, status);
    }
    CmsRowWithBuffer* row = nullptr;
    status = ctx->PopRow(&row);
    if (status != api::kOk) {
        ctx->PushCursor(cursor);
        ctx->Release();
        return Refs1DirBoundary(log, status);
    }
    // The walk begins at a key of four zero bytes and takes rows as they come; those that are not
    // file or directory names are filtered out below.
    uint32_t firstKey = 0;
    const CmsRow start(&firstKey, sizeof(firstKey), nullptr, 0);
    cursor->ReInit(table, &start);
    uint32_t flags = kRefs1EnumForward | kRefs1EnumByReference;
    for (;;) {
        status = table->Enumerate(ctx, cursor, flags, row, 0);
        // The first call reads the row at the start position, later ones step on from it. The
        // flags change right after the call because the continue statements below skip the rest of
        // the loop; without the step they would meet the same row again.
        flags = kRefs1EnumForward | kRefs1EnumStep | kRefs1EnumByReference;
        if (status != api::kOk) {
            // Running out of rows, or finding none, is the normal end of the walk and becomes
            // success.
            if (status == api::kNtNoMoreMatches || status == api::kNtNotFound) {
                status = api::kOk;
            }
            break;
        }
        const CmsRow& found = row->Row;
        Refs1NameView view{};
        if (!Refs1ParseNameKey(found.Key, &view)) {
            continue;
        }
        SmsBigIdentifier1 id{};
        if (view.Kind == kRefs1NameFile) {
            RefsStdInfo1 info{};
            if (!Refs1ParseFileRow(found.Value, found.ValueLength, &info)) {
                continue;
            }
            id = SmsBigIdentifier1{info.IdHigh, info.IdLow};
        } else if (view.Kind == kRefs1NameDirectory) {
            RefsDirLink1 link{};
            if (!Refs1ParseDirLink(found.Value, found.ValueLength, &link)) {
                continue;
            }
            id = SmsBigIdentifier1{link.IdHigh, 0};
        } else {
            continue;
        }
        // An entry waiting for removal is passed over. With two files, one of them marked, and one
        // subdirectory, the result is one directory, one file and empty false.
        const CFileReFsRecord1* open = m_volume->FindFileReFsRecord(id);
        if (open != nullptr && open->IsDeleted()) {
            continue;
        }
        if (view.Kind == kRefs1NameDirectory) {
            ++dirCount;
        } else {
            ++fileCount;
        }
        if (empty != nullptr) {
            *empty = false;
        }
        // Without a request for totals the first live entry settles the answer, so the rest of the
        // table is not read.
        if (dirs == nullptr && files == nullptr) {
            break;
        }
    }
    // The cursor is detached from the table before it goes back to the context, and cursor and row
    // are both returned before the context is released.
    cursor->ReInit(nullptr, nullptr);
    ctx->PushCursor(cursor);
    ctx->PushRow(row);
    if (status == api::kOk) {
        status = ctx->Commit(false);
    } else {
        ctx->Abort();
    }
    ctx->Release();
    if (status != api::kOk) {
        return Refs1DirBoundary(log, status);
    }
    // The totals are written only after the commit has succeeded, so a walk that fails leaves the
    // caller's counters as they were.
    if (dirs != nullptr) {
        *dirs = dirCount;
    }
    if (files != nullptr) {
        *files = fileCount;
    }
    return api::kOk;
}

}  // namespace VOZD
