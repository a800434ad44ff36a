// The ReFS 3.x directory's enumeration: the enumerator, its bookmarks and
// the walk over a whole tree.
#include <cstring>
#include <new>

#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_cursor.h"
#include "vozd/src/refs/refs3/refs3_dir.h"
#include "vozd/src/refs/refs3/refs3_dir_internal.h"
#include "vozd/src/refs/refs3/refs3_rows.h"
#include "vozd/src/refs/refs3/refs3_table.h"
#include "vozd/src/refs/refs_dir_walk.h"
#include "vozd/src/refs/refs_special.h"

namespace VOZD {

// Steps through a directory's table one entry per call and keeps the place in bookmarks held by
// the directory, so a walk can be resumed later. A call to Next seeks the cursor from the
// bookmark's saved row and hands rows to FillEntry until one is to be shown or the table runs out.
// Two contexts are used: the walk context owns the cursor, while the lookup context serves the
// reads of file records and is ended after each of them. The walk over a whole tree does not use
// the enumerator here, but hands a small adapter to the shared tree walker.
static_assert(refs_special::kSystemAttribute == kRefs3AttrSystem &&
              refs_special::kDeviceAttribute == kRefs3AttrDevice &&
              refs_special::kDeviceSize == kRefs3DeviceDataLength);

namespace {

constexpr const char* kSource = kRefs3DirSource;
constexpr const char* kWalkSource = kRefs3VolumeSource;

// Key lengths of an entry the enumerator reports from its row alone.
constexpr uint32_t kMinEntryKey = 6;
// Four bytes of key type and flags come before the name and each UTF-16 unit takes two, so the
// minimum of 6 is a name of one unit.
constexpr uint32_t kMaxEntryKey = 4 + 2 * kRefs3MaxNameUnits;
// Attributes the framework sees of a row's raw ones.
constexpr uint32_t kReportedAttributeMask = 0xCFEF;
// This bit and the next lie above the 16 bits of kReportedAttributeMask, so they cannot collide
// with an attribute copied from a row.
constexpr uint32_t kNotIndexed = 0x4000000;
constexpr uint32_t kSpecialFile = 0x8000000;

// A context of the enumerator's own, null without memory.
CmsTrCtx* NewContext(CFileSystemRefs* volume) {
    api::IBaseMemoryManager* mm = volume->GetMemMgr();
    // The memory comes from the volume's manager and the object is built in place, so it must be
    // taken down by FreeContext with the same manager, not by delete.
    void* memory = mm->Malloc(sizeof(CmsTrCtx), api::kMallocZero);
    if (memory == nullptr) {
        return nullptr;
    }
    auto* ctx = new (memory) CmsTrCtx(volume, mm, volume->GetLog());
    if (ctx->Init() != api::kOk) {
        ctx->~CmsTrCtx();
        mm->Free(memory);
        return nullptr;
    }
    return ctx;
}

void FreeContext(api::IBaseMemoryManager* mm, CmsTrCtx* ctx) {
    if (ctx != nullptr) {
        ctx->~CmsTrCtx();
        mm->Free(ctx);
    }
}

// Commits on success and aborts on a failed status or a failed commit; the caller is not told
// which happened. The object itself stays usable, and Next ends the same context on one call after
// another.
void EndContext(CmsTrCtx* ctx, Result status) {
    if (status != api::kOk || ctx->Commit() != api::kOk) {
        ctx->Abort();
    }
    ctx->Release();
}

// Two empty keys are equal without their data pointers being read.
bool SameKey(const CmsKey& a, const CmsKey& b) {
    return a.Length == b.Length && (a.Length == 0 || std::memcmp(a.Data, b.Data, a.Length) == 0);
}

// Both sides are folded through the volume's upcase table, so letter case makes no difference. The
// length test comes first and keeps the loop inside both names.
bool IsOrphanName(const uint16_t* upcase, const uint8_t* name, uint32_t units) {
    if (units != kRefs3OrphanNameUnits) {
        return false;
    }
    for (uint32_t i = 0; i < units; ++i) {
        if (Refs3Fold(upcase, Refs3LoadU16(name + 2 * i)) !=
            Refs3Fold(upcase, uint16_t(kRefs3OrphanName[i]))) {
            return false;
        }
    }
    return true;
}

}  // namespace

// ---- bookmarks ----

RefsBookmark* CDirRefs::FindBookmark(uint64_t position) const {
    return refs_dir::FindBookmark(m_bookmarks, position);
}

RefsBookmark* CDirRefs::NewBookmark() {
    return refs_dir::NewBookmark(m_bookmarks);
}

// An enumerator must give its bookmark back through the directory it came from, because the helper
// works on that directory's own list.
void CDirRefs::DropBookmark(RefsBookmark* bookmark, bool walkEnded) {
    refs_dir::DropBookmark(m_bookmarks, bookmark, walkEnded, kRefs3KeptBookmarks);
}

uint32_t CDirRefs::BookmarkCount() const {
    return refs_dir::BookmarkCount(m_bookmarks);
}

// ---- the enumerator ----

CReFsEntryNumerator::CReFsEntryNumerator(CDirRefs* dir, uint32_t options)
    : CEntryNumerator(dir->GetMemMgr()),
      m_dir(dir),
      m_skipHidden((options & kRefs3FindSkipHidden) != 0) {}

CReFsEntryNumerator* CReFsEntryNumerator::New(CDirRefs* dir, uint32_t options) {
    if (dir == nullptr || dir->Record() == nullptr) {
        return nullptr;
    }
    auto* numerator = new (dir->GetMemMgr()) CReFsEntryNumerator(dir, options);
    if (numerator == nullptr) {
        return nullptr;
    }
    // Destroy can run on a half-prepared object, as the destructor tests the bookmark, the cursor
    // and the contexts for null.
    if (numerator->Prepare() != api::kOk) {
        numerator->Destroy();
        return nullptr;
    }
    return numerator;
}

Result CReFsEntryNumerator::Prepare() {
    CFileSystemRefs* volume = m_dir->Volume();
    m_walkContext = NewContext(volume);
    m_lookupContext = NewContext(volume);
    if (m_walkContext == nullptr || m_lookupContext == nullptr) {
        return api::kErrNoMemory;
    }
    // The cursor is borrowed from the walk context and must go back to that same context before it
    // is freed.
    const Result status = m_walkContext->PopCursor(&m_cursor);
    if (status != api::kOk) {
        m_cursor = nullptr;
        return status;
    }
    // The cursor is bound to no table between calls; Next binds it and sets the case flag again
    // each time.
    m_cursor->ReInit(nullptr, nullptr);
    m_cursor->Flags |= kRefs3CursorCase;
    m_reset = true;
    m_position = 0;
    return api::kOk;
}

CReFsEntryNumerator::~CReFsEntryNumerator() {
    if (m_bookmark != nullptr) {
        // A walk that stopped early can be resumed at the last position.
        if (!m_end) {
            m_bookmark->Position = m_position;
        }
        m_dir->DropBookmark(m_bookmark, m_end);
        m_bookmark = nullptr;
    }
    if (m_cursor != nullptr) {
        CmsBPlusTable* table = m_dir->Table();
        // The order matters: the cursor is unbound, the cached pins are released and the cursor is
        // pushed back while the walk context still exists; only then is the context ended and
        // freed.
        m_cursor->ReInit(nullptr, nullptr);
        if (table != nullptr) {
            table->ReleaseCachedPinList(m_walkContext, table, false, false);
        }
        m_walkContext->PushCursor(m_cursor);
        m_cursor = nullptr;
    }
    if (m_walkContext != nullptr) {
        EndContext(m_walkContext, api::kOk);
    }
    api::IBaseMemoryManager* mm = GetMemMgr();
    FreeContext(mm, m_walkContext);
    FreeContext(mm, m_lookupContext);
    m_walkContext = nullptr;
    m_lookupContext = nullptr;
}

void CReFsEntryNumerator::Destroy() {
    delete this;
}

void CReFsEntryNumerator::Reset() {
    m_reset = true;
}

void CReFsEntryNumerator::SetPosition(uint64_t position) {
    RefsBookmark* bookmark = m_dir->FindBookmark(position);
    // An unknown position leaves the enumerator exactly as it was, and the caller gets no sign of
    // it.
    if (bookmark == nullptr) {
        return;
    }
    if (bookmark != m_bookmark) {
        if (m_bookmark != nullptr) {
            if (!m_end) {
                m_bookmark->Position = m_position;
            }
            m_dir->DropBookmark(m_bookmark, m_end);
        }
        // The enumerator holds one count on its bookmark, which DropBookmark gives up. The old
        // bookmark first gets its position stored, unless its walk had ended.
        ++bookmark->RefCount;
        m_bookmark = bookmark;
    }
    // Next refuses to go on while m_end is set, so a finished walk can continue only after this.
    m_end = false;
    m_position = position;
}

namespace {

// What one directory row tells the enumerator. take is false for a row
// that is not shown.
Result FillEntry(CDirRefs* dir, CmsTrCtx* walk, CmsTrCtx* lookup, bool skipHidden,
                 const CmsRow& row, RefsComposeEntry** buffer, uint32_t* bufferSize, FileInfo* info,
                 bool* take) {
    *take = false;
    CFileSystemRefs* volume = dir->Volume();
    CFileReFsRecord* self = dir->Record();
    // The table also holds rows that are not names; they are passed over with success and take
    // left false.
    if (row.Key.Length < kRefs3MinDirectoryKey || Refs3LoadU16(row.Key.Data) != kRefs3KeyName) {
        return api::kOk;
    }
    Result status = self->ReallocateAndCopyIndexEntryIntoBuffer(walk, row, buffer, bufferSize);
    if (status != api::kOk) {
        return REFS_ERROR(volume->GetLog(), status, kSource);
    }
    // Bound only after the copy, since that call may have replaced the buffer. The buffer is
    // reused from row to row and freed once by Next.
    const RefsComposeEntry& entry = **buffer;
    const SmsBigIdentifier id{entry.IdLow, entry.IdHigh};
    const uint32_t units = (row.Key.Length - 4) / 2;
    const uint8_t* name = row.Key.Data + 4;
    CFileReFsRecord* open = volume->FindFileReFsRecord(id);
    // The row of a deleted but still open object can remain in the table, so the open record
    // decides that it is hidden.
    if (open != nullptr && open->IsUnlinked()) {
        return api::kOk;
    }
    if ((entry.Attributes & kRefs3AttrHidden) != 0 && skipHidden) {
        return api::kOk;
    }
    // Only the root's orphan directory is hidden; the same name in another directory is shown.
    if (self->Id().High == kRefs3RootDirectory && IsOrphanName(volume->GetUpcase(), name, units)) {
        return api::kOk;
    }
    std::memset(info, 0, sizeof(*info));
    bool needRecord = false;
    if (open != nullptr) {
        // For an open object the live record is asked instead of the row. If that fails, this
        // entry is left out and the walk goes on.
        status = open->GetObjectInfo(lookup, info);
        EndContext(lookup, status);
        if (status != api::kOk) {
            return api::kOk;
        }
    } else {
        // Limits the name to kRefs3MaxNameUnits, which the fixed array further down relies on;
        // needRecord is set only in this branch.
        if (row.Key.Length < kMinEntryKey || row.Key.Length > kMaxEntryKey) {
            return api::kOk;
        }
        const uint32_t raw = entry.Attributes;
        info->objectId = id.Pack();
        info->attributes2 = raw;
        // The directory bit is derived from the directory-index bit, not copied. A raw value of
        // 0x2020 without the index bit is masked to 0x20 and reported as 0x4000020, while
        // attributes2 keeps the raw value.
        info->attributes = (raw & kReportedAttributeMask) |
                           ((raw & kRefs3AttrDirectoryIndex) != 0 ? kRefs3AttrDirectory : 0) |
                           kNotIndexed;
        info->creationTime = entry.CreationTime;
        info->writeTime = entry.ModificationTime;
        info->changeTime = entry.ChangeTime;
        info->accessTime = entry.AccessTime;
        info->allocatedSize = entry.AllocatedSize;
        info->dataSize = entry.Size;
        info->driverValue64[0] = entry.Size;
        info->links = 1;
        if (entry.KeyFlags == kRefs3NameFile) {
            // Attributes and size are all that is looked at here. Create gives a socket one byte
            // and a FIFO none, both with the system attribute; kReadData means the row is not
            // enough and the record must be opened.
            switch (refs_special::FromRow(raw, entry.Size)) {
                case refs_special::Hint::kSocket:
                    info->attributes |= kSpecialFile;
                    info->mode = refs_special::kSocketMode;
                    break;
                case refs_special::Hint::kFifo:
                    info->attributes |= kSpecialFile;
                    info->mode = refs_special::kFifoMode;
                    break;
                case refs_special::Hint::kReadData:
                    needRecord = true;
                    break;
                case refs_special::Hint::kNone:
                    break;
            }
        }
    }
    if (needRecord) {
        CFileReFsRecord* record = volume->CreateFileReFsRecord(id);
        if (record == nullptr) {
            return REFS_ERROR(volume->GetLog(), api::kErrNoMemory, kSource);
        }
        status = api::kOk;
        // The volume may return a record that is already loaded; only one without a table is
        // initialised from disk.
        if (record->RecordTable() == nullptr) {
            uint16_t copy[kRefs3MaxNameUnits];
            std::memcpy(copy, name, size_t(units) * 2);
            status = record->Init2(lookup, copy, units, self);
        }
        if (status == api::kOk) {
            status = record->GetObjectInfo(lookup, info);
        }
        record->Release();
        EndContext(lookup, status);
        if (status != api::kOk) {
            return api::kOk;
        }
    }
    // The length counts units, not bytes: a name of 5 units copies 10 bytes and puts its
    // terminator in bytes 10 and 11. The name is set last, so it comes from the row even when a
    // record filled the rest.
    info->nameLength = uint16_t(units);
    std::memcpy(info->name, name, size_t(units) * 2);
    info->name[units * 2] = 0;
    info->name[units * 2 + 1] = 0;
    info->nameKind = kNameUtf16;
    info->altNameLength = 0;
    info->altNameKind = 0;
    *take = true;
    return api::kOk;
}

}  // namespace

Result CReFsEntryNumerator::Next(FileInfo* info) {
    api::IBaseLog* log = m_dir->Volume()->GetLog();
    m_reset = false;
    CmsBPlusTable* table = m_dir->Table();
    if (table == nullptr) {
        m_end = true;
        m_position = kRefs3EnumEnd;
        return api::kErrNotFound;
    }
    if (m_end) {
        m_position = kRefs3EnumEnd;
        return api::kErrNotFound;
    }
    if (m_cursor == nullptr) {
        return REFS_ERROR(log, api::kErrInvalid, kSource);
    }
    // The bookmark is made at the first step, so an enumerator that is never advanced takes none.
    if (m_bookmark == nullptr) {
        m_bookmark = m_dir->NewBookmark();
        if (m_bookmark == nullptr) {
            return REFS_ERROR(log, api::kErrNoMemory, kSource);
        }
        m_bookmark->Position = m_position;
    }
    CmsTrCtx* ctx = m_walkContext;
    // The walk starts again from the bookmark's row on every call: between
    // calls other operations may have changed the table.
    CmsRowWithBuffer start(GetMemMgr());
    Result status = api::kOk;
    if (m_bookmark->HasRow) {
        // A copy is needed because Enumerate writes each row it finds into the bookmark, which
        // would overwrite the key that the search started from.
        status = start.Copy(m_bookmark->Row.Row);
        if (status != api::kOk) {
            return REFS_ERROR(log, status, kSource);
        }
        m_cursor->ReInit(table, &start.Row);
    } else {
        m_cursor->ReInit(table, nullptr);
    }
    m_cursor->Flags |= kRefs3CursorCase;
    RefsComposeEntry* entry = nullptr;
    uint32_t entrySize = 0;
    uint32_t flags = kRefs3EnumForward;
    // The search can land on the row handled last, which must not be reported twice. With rows a,
    // b, c and b saved, b is found and skipped and c is returned; if b has been deleted meanwhile,
    // c is found first, its key differs, and it is kept.
    bool skipSaved = m_bookmark->HasRow;
    bool took = false;
    for (;;) {
        status = table->Enumerate(ctx, m_cursor, flags, &m_bookmark->Row, 0);
        flags = kRefs3EnumForward | kRefs3EnumStep;
        if (status != api::kOk) {
            break;
        }
        if (skipSaved) {
            skipSaved = false;
            if (SameKey(m_bookmark->Row.Row.Key, start.Row.Key)) {
                continue;
            }
        }
        // Set for hidden rows too, so the next call starts behind them instead of examining them
        // again.
        m_bookmark->HasRow = true;
        status = FillEntry(m_dir, ctx, m_lookupContext, m_skipHidden, m_bookmark->Row.Row, &entry,
                           &entrySize, info, &took);
        if (status != api::kOk || took) {
            break;
        }
    }
    GetMemMgr()->Free(entry);
    m_cursor->ReInit(nullptr, nullptr);
    EndContext(ctx, status);
    // Both answers are the normal end of the table. Other errors below also end the walk and
    // return kErrNotFound, but they are logged first.
    if (status == api::kNtNoMoreMatches || status == api::kNtNotFound) {
        m_end = true;
        m_position = kRefs3EnumEnd;
        return api::kErrNotFound;
    }
    if (status != api::kOk) {
        m_end = true;
        m_position = kRefs3EnumEnd;
        REFS_ERROR(log, status, kSource);
        return api::kErrNotFound;
    }
    // A position is a running number of the entries returned, not a place in the table; rows that
    // were passed over do not count.
    m_position = m_counter;
    ++m_counter;
    return api::kOk;
}

// ---- the directory's side ----

Result CDirRefs::StartFind(CEntryNumerator** out, uint32_t options) {
    if (out == nullptr) {
        return REFS_ERROR(m_volume->GetLog(), api::kErrInvalid, kSource);
    }
    *out = nullptr;
    CReFsEntryNumerator* numerator = CReFsEntryNumerator::New(this, options);
    if (numerator == nullptr) {
        // New returns null for several reasons; a directory without a record is reported as not
        // found and not logged, the rest as lack of memory.
        if (m_record == nullptr) {
            return api::kErrNotFound;
        }
        return REFS_ERROR(m_volume->GetLog(), api::kErrNoMemory, kSource);
    }
    *out = numerator;
    return api::kOk;
}

Result CDirRefs::FindNext(CEntryNumerator* numerator, FileInfo* info) {
    // The enumerator reads the table and bookmarks of its own directory, so one made by another
    // directory or of another type is refused.
    auto* own = dynamic_cast<CReFsEntryNumerator*>(numerator);
    if (own == nullptr || own->Directory() != this || info == nullptr) {
        return REFS_ERROR(m_volume->GetLog(), api::kErrInvalid, kSource);
    }
    return own->Next(info);
}

// ---- the walk over a tree ----

Result CDirRefs::DoEnumerate(Refs3EnumerateContext* context) {
    api::IBaseLog* log = m_volume->GetLog();
    if (context == nullptr || m_record == nullptr) {
        return REFS_ERROR(log, api::kErrInvalid, kWalkSource);
    }
    struct Walker {
        api::IBaseLog* Log;
        Result Open(CDirRefs* dir, const uint16_t* name, uint32_t units, CFSObject** object,
                    bool* fresh) {
            // After a failed open, only an object marked fresh is destroyed here; one that is not
            // fresh is left alone.
            const Result status = Refs3OpenEntry(dir, name, units, object, fresh);
            if (status != api::kOk && *fresh && *object != nullptr) {
                (*object)->Destroy();
            }
            return status;
        }
        void Damage(const char*, uint64_t) { REFS_ERROR(Log, api::kErrInconsistent, kWalkSource); }
        Result Fail(Result status) { return REFS_ERROR(Log, status, kWalkSource); }
    } walker{log};
    return refs_dir::WalkTree(this, context, GetMemMgr(),
                              refs_dir::WalkLimits{kRefs3AttrDirectory, kRefs3MaxTreeDepth},
                              walker);
}

}  // namespace VOZD
