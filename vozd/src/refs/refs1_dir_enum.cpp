// The directory's enumeration: the enumerator, its resumable positions and
// the walk over a whole tree.
#include <cstring>
#include <new>

#include "vozd/src/refs/refs1_bptree.h"
#include "vozd/src/refs/refs1_cursor.h"
#include "vozd/src/refs/refs1_dir.h"
#include "vozd/src/refs/refs1_dir_internal.h"
#include "vozd/src/refs/refs_dir_walk.h"
#include "vozd/src/refs/refs_special.h"

namespace VOZD {

// The shared code in refs_special keeps its own copies of these values, and FillEntry hands it raw
// attributes and sizes from this format. If one side changes alone, the build stops here instead
// of files being classified wrongly at run time.
static_assert(refs_special::kAttributeMask == kRefs1AttrSpecialMask &&
              refs_special::kSystemAttribute == kRefs1AttrSystem &&
              refs_special::kDeviceAttribute == kRefs1AttrDevice &&
              refs_special::kSocketMode == kRefs1ModeSocket &&
              refs_special::kFifoMode == kRefs1ModeFifo &&
              refs_special::kMinLinkSize == kRefs1LinkMinSize &&
              refs_special::kMaxLinkSize == kRefs1LinkMaxSize &&
              refs_special::kDeviceSize == kRefs1DeviceSize);

namespace {

constexpr const char* kSource = kRefs1DirSource;

// A context of the enumerator's own, null without memory.
CmsTrCtx1* NewContext(CFileSystemRefs1* volume) {
    api::IBaseMemoryManager* mm = volume->GetMemMgr();
    void* memory = mm->Malloc(sizeof(CmsTrCtx1), api::kMallocZero);
    if (memory == nullptr) {
        return nullptr;
    }
    auto* ctx = new (memory) CmsTrCtx1(volume, mm, volume->GetLog());
    // A context that cannot be initialised is taken down here, so callers see either a ready
    // context or null. Prepare reports both causes as kErrNoMemory.
    if (ctx->Init(volume->GetChecksumKind()) != api::kOk) {
        ctx->~CmsTrCtx1();
        mm->Free(memory);
        return nullptr;
    }
    return ctx;
}

// The counterpart of NewContext: placement new needs the explicit destructor call. Null is
// allowed, which the enumerator's destructor relies on when only one of its two contexts was made.
void FreeContext(api::IBaseMemoryManager* mm, CmsTrCtx1* ctx) {
    if (ctx != nullptr) {
        ctx->~CmsTrCtx1();
        mm->Free(ctx);
    }
}

bool SameKey(const CmsKey& a, const CmsKey& b) {
    // Equal empty keys are decided by length alone, so memcmp is not called on a pointer that may
    // be null.
    return a.Length == b.Length && (a.Length == 0 || std::memcmp(a.Data, b.Data, a.Length) == 0);
}

bool IsOrphanName(const uint16_t* upcase, const uint8_t* name, uint32_t units) {
    if (units != kRefs1OrphanNameUnits) {
        return false;
    }
    for (uint32_t i = 0; i < units; ++i) {
        // Both sides go through the volume's upcase table, so the name matches in any mixture of
        // letter case.
        if (Refs1Fold(upcase, Refs1Unit(name, i)) !=
            Refs1Fold(upcase, uint16_t(kRefs1OrphanName[i]))) {
            return false;
        }
    }
    return true;
}

}  // namespace

// ---- position nodes ------------------------------------------------------------------------

RefsBookmark* CDirRefs1::FindPosition(uint64_t position) const {
    return refs_dir::FindBookmark(m_positions, position);
}

RefsBookmark* CDirRefs1::NewPosition() {
    return refs_dir::NewBookmark(m_positions);
}

// Gives up one enumerator's hold on a node; SetPosition is where a further hold is counted.
// walkEnded tells the shared list whether the walk reached its end or may still be resumed, and
// kRefs1KeptPositions is the limit it is given for nodes that are kept.
void CDirRefs1::DropPosition(RefsBookmark* node, bool walkEnded) {
    refs_dir::DropBookmark(m_positions, node, walkEnded, kRefs1KeptPositions);
}

uint32_t CDirRefs1::PositionCount() const {
    return refs_dir::BookmarkCount(m_positions);
}

void CDirRefs1::ReleaseAllPositions() {
    refs_dir::FreeAllBookmarks(m_positions);
}

// ---- the enumerator ------------------------------------------------------------------------

CReFsEntryNumerator1::CReFsEntryNumerator1(CDirRefs1* dir, uint32_t options)
    : CEntryNumerator(dir->GetMemMgr()),
      m_dir(dir),
      m_skipHidden((options & kRefs1FindSkipHidden) != 0) {}

// Returns null for a directory without a record, for lack of memory and for a failed Prepare. In
// the last case Destroy can run on the half-prepared object, because the destructor tests each
// member before using it.
CReFsEntryNumerator1* CReFsEntryNumerator1::New(CDirRefs1* dir, uint32_t options) {
    if (dir == nullptr || dir->Record() == nullptr) {
        return nullptr;
    }
    auto* numerator = new (dir->GetMemMgr()) CReFsEntryNumerator1(dir, options);
    if (numerator == nullptr) {
        return nullptr;
    }
    if (numerator->Prepare() != api::kOk) {
        numerator->Destroy();
        return nullptr;
    }
    return numerator;
}

Result CReFsEntryNumerator1::Prepare() {
    CFileSystemRefs1* volume = m_dir->Volume();
    // Two contexts are needed because FillEntry may have to open a file in the middle of the walk.
    // It commits, aborts and releases the second one without disturbing the cursor and the pages
    // in use by the first.
    m_walkContext = NewContext(volume);
    m_openContext = NewContext(volume);
    if (m_walkContext == nullptr || m_openContext == nullptr) {
        return api::kErrNoMemory;
    }
    // The cursor is borrowed from the walk context and must be pushed back to that same context
    // before it is destroyed.
    Result status = m_walkContext->PopCursor(&m_cursor);
    if (status != api::kOk) {
        m_cursor = nullptr;
        return status;
    }
    m_cursor->ReInit(nullptr, nullptr);
    m_fresh = true;
    m_position = 0;
    return api::kOk;
}

CReFsEntryNumerator1::~CReFsEntryNumerator1() {
    // The order matters: the position goes back to the directory, then the cursor to its context,
    // and only then is the context closed and freed. The directory must therefore still exist when
    // an enumerator is destroyed.
    if (m_node != nullptr) {
        // A walk that stopped early can be resumed at the last position
        // handed out.
        if (!m_end) {
            m_node->Position = m_position;
        }
        m_dir->DropPosition(m_node, m_end);
        m_node = nullptr;
    }
    if (m_cursor != nullptr) {
        m_cursor->ReInit(nullptr, nullptr);
        m_walkContext->PushCursor(m_cursor);
        m_cursor = nullptr;
    }
    if (m_walkContext != nullptr) {
        if (m_walkContext->Commit(false) != api::kOk) {
            m_walkContext->Abort();
        }
        m_walkContext->Release();
    }
    api::IBaseMemoryManager* mm = GetMemMgr();
    FreeContext(mm, m_walkContext);
    FreeContext(mm, m_openContext);
    m_walkContext = nullptr;
    m_openContext = nullptr;
}

void CReFsEntryNumerator1::Destroy() {
    delete this;
}

void CReFsEntryNumerator1::Reset() {
    m_fresh = true;
}

void CReFsEntryNumerator1::SetPosition(uint64_t position) {
    // A position the directory no longer knows is ignored, and the walk goes on from where it
    // stood.
    RefsBookmark* node = m_dir->FindPosition(position);
    if (node == nullptr) {
        return;
    }
    if (node != m_node) {
        if (m_node != nullptr) {
            if (!m_end) {
                // During a walk the node's Position is not kept up to date; it is brought level
                // when the enumerator lets go of the node, so that a later FindPosition can find
                // it.
                m_node->Position = m_position;
            }
            m_dir->DropPosition(m_node, m_end);
        }
        ++node->RefCount;
        m_node = node;
    }
    // Moving back also revives a walk that had ended. After a move to position 7 the next entry
    // handed out gets position 8.
    m_end = false;
    m_position = position;
    m_nextPosition = uint32_t(position + 1);
}

// Turns one table row into a directory entry. kOk with take false means that the row is to be
// skipped, so damaged, hidden or deleted entries do not end the walk; the only error returned is
// kErrNoMemory. When take is false, info may be partly filled and means nothing.
Result CReFsEntryNumerator1::FillEntry(const CmsRow& row, FileInfo* info, bool* take) {
    *take = false;
    CFileSystemRefs1* volume = m_dir->Volume();
    Refs1NameView view{};
    if (!Refs1ParseNameKey(row.Key, &view)) {
        return api::kOk;
    }
    std::memset(info, 0, sizeof(*info));
    SmsBigIdentifier1 id{};
    bool maybeSpecial = false;
    if (view.Kind == kRefs1NameFile) {
        RefsStdInfo1 std{};
        // A zero low half is refused because it marks a directory; the create path never gives a
        // file the number zero.
        if (!Refs1ParseFileRow(row.Value, row.ValueLength, &std) || std.IdLow == 0) {
            volume->NoteDamage("malformed file row", m_dir->GetObjectID());
            return api::kOk;
        }
        id = SmsBigIdentifier1{std.IdHigh, std.IdLow};
        info->attributes = kRefs1InfoPlain;
        info->attributes2 = std.Attributes;
        // The row supplies only the file size, so the allocated size is reported as the same
        // value.
        info->allocatedSize = std.FileSize;
        info->dataSize = std.FileSize;
        info->driverValue64[0] = std.FileSize;
        info->creationTime = std.CreationTime;
        info->writeTime = std.LastWriteTime;
        info->changeTime = std.ChangeTime;
        info->accessTime = std.LastAccessTime;
        // Sockets and FIFOs can be told from attributes and size alone, without opening the file.
        // kReadData means that the row is not enough and the file's data must be looked at further
        // down.
        switch (refs_special::FromRow(std.Attributes, std.FileSize)) {
            case refs_special::Hint::kSocket:
                info->attributes = kRefs1InfoSpecial;
                info->mode = kRefs1ModeSocket;
                break;
            case refs_special::Hint::kFifo:
                info->attributes = kRefs1InfoSpecial;
                info->mode = kRefs1ModeFifo;
                break;
            case refs_special::Hint::kReadData:
                maybeSpecial = true;
                break;
            case refs_special::Hint::kNone:
                break;
        }
    } else if (view.Kind == kRefs1NameDirectory) {
        RefsDirLink1 link{};
        if (!Refs1ParseDirLink(row.Value, row.ValueLength, &link)) {
            volume->NoteDamage("malformed directory link", m_dir->GetObjectID());
            return api::kOk;
        }
        id = SmsBigIdentifier1{link.IdHigh, 0};
        info->attributes = kRefs1InfoPlain | kRefs1AttrDirectory;
        info->attributes2 = uint32_t(link.Attributes);
        info->allocatedSize = link.AllocatedSize;
        info->dataSize = link.AllocatedSize;
        info->driverValue64[0] = link.AllocatedSize;
        info->driverValue64[1] = link.AllocatedSize;
        info->creationTime = link.CreationTime;
        info->writeTime = link.LastWriteTime;
        info->changeTime = link.ChangeTime;
        info->accessTime = link.LastAccessTime;
    } else {
        return api::kOk;
    }
    if (!Refs1NameIsSafe(view.Name, view.Units)) {
        // Never handed to a caller: it could name a place outside the tree.
        volume->NoteDamage("unsafe name", id.Pack());
        return api::kOk;
    }
    info->objectId = id.Pack();
    std::memcpy(info->name, view.Name, size_t(view.Units) * 2);
    // The name ends with a 16-bit zero unit: for three units, bytes 0 to 5 hold the name and bytes
    // 6 and 7 the end. nameLength counts units, so it is 3 here and not 6.
    info->name[view.Units * 2] = 0;
    info->name[view.Units * 2 + 1] = 0;
    info->nameLength = uint16_t(view.Units);
    info->nameKind = kNameUtf16;
    info->links = 1;
    if (m_skipHidden && (info->attributes2 & kRefs1AttrHidden) != 0) {
        return api::kOk;
    }
    CFileReFsRecord1* open = volume->FindFileReFsRecord(id);
    // A file deleted while open may still have its row. It is left out here, in keeping with
    // ClearDeletedEntry, which lets a new object take such a name.
    if (open != nullptr && open->IsDeleted()) {
        return api::kOk;
    }
    if (maybeSpecial) {
        // Links and devices are told apart by their first bytes.
        CFileReFsRecord1* record = open;
        Result status = api::kOk;
        // Both branches end up holding one reference, taken here or received with the new record,
        // so the single Release below fits both.
        if (record != nullptr) {
            record->AddRef();
        } else {
            record = volume->CreateFileReFsRecord(id);
            if (record == nullptr) {
                return api::kErrNoMemory;
            }
            uint16_t name[kRefs1MaxNameUnits];
            // The row holds the name as bytes, while Init2 takes 16-bit units; the copy also
            // provides the alignment these need.
            std::memcpy(name, view.Name, size_t(view.Units) * 2);
            status = record->Init2(m_openContext, name, view.Units, m_dir->Record());
        }
        // GetObjectInfo fills the same structure, so the identifier is saved before the call and
        // put back after it, along with the link count of one.
        const uint64_t packed = info->objectId;
        if (status == api::kOk) {
            status = record->GetObjectInfo(m_openContext, info);
        }
        if (status == api::kOk) {
            status = m_openContext->Commit(false);
        } else {
            m_openContext->Abort();
        }
        m_openContext->Release();
        record->Release();
        // An entry whose record cannot be read is left out, and the walk goes on with the next
        // row.
        if (status != api::kOk) {
            return api::kOk;
        }
        info->objectId = packed;
        info->links = 1;
    } else if (m_dir->Record()->Id().High == kRefs1RootDirectory &&
               IsOrphanName(volume->GetUpcase(), view.Name, view.Units)) {
        return api::kOk;
    }
    *take = true;
    return api::kOk;
}

// Hands out the next entry, reading on past rows that FillEntry turns down. Once the end is
// reached each call answers kErrNotFound, until SetPosition moves the walk back.
Result CReFsEntryNumerator1::Next(FileInfo* info) {
    api::IBaseLog* log = m_dir->Volume()->GetLog();
    m_fresh = false;
    if (m_end) {
        return api::kErrNotFound;
    }
    CmsBPlusTable1* table = m_dir->Table();
    if (table == nullptr || m_cursor == nullptr) {
        return REFS_ERROR(log, api::kErrInvalid, kSource);
    }
    // The node is made on the first call, so an enumerator that is never read takes up no place in
    // the directory's list.
    if (m_node == nullptr) {
        m_node = m_dir->NewPosition();
        if (m_node == nullptr) {
            return REFS_ERROR(log, api::kErrNoMemory, kSource);
        }
        m_node->Position = m_position;
    }
    CmsTrCtx1* ctx = m_walkContext;
    // The walk starts again from the saved row on every call: between calls
    // the table may have changed under other operations.
    CmsRowWithBuffer start(GetMemMgr());
    uint32_t firstKey = 0;
    Result status = api::kOk;
    if (m_node->HasRow) {
        // Enumerate writes into the node's own row, so the saved row is copied first; otherwise
        // there would be nothing left to compare the first result with.
        status = start.Copy(m_node->Row.Row);
        if (status != api::kOk) {
            return REFS_ERROR(log, status, kSource);
        }
        m_cursor->ReInit(table, &start.Row);
    } else {
        const CmsRow first(&firstKey, sizeof(firstKey), nullptr, 0);
        m_cursor->ReInit(table, &first);
    }
    uint32_t flags = kRefs1EnumForward;
    bool skipSaved = m_node->HasRow;
    bool took = false;
    for (;;) {
        status = table->Enumerate(ctx, m_cursor, flags, &m_node->Row, 0);
        flags = kRefs1EnumForward | kRefs1EnumStep;
        if (status != api::kOk) {
            break;
        }
        // The saved row was dealt with in an earlier call, but it may have been deleted since.
        // With rows a, b, c and b saved, the first result is b, which is skipped, and c follows.
        // If b is gone, the first result is already c and must not be skipped, hence the
        // comparison.
        if (skipSaved) {
            skipSaved = false;
            if (SameKey(m_node->Row.Row.Key, start.Row.Key)) {
                continue;
            }
        }
        // Set before FillEntry, so a row that is turned down also counts as passed and the next
        // call does not examine it again.
        m_node->HasRow = true;
        status = FillEntry(m_node->Row.Row, info, &took);
        if (status != api::kOk || took) {
            break;
        }
    }
    // The cursor is detached from the table before the transaction ends, since it stays with the
    // enumerator between calls while the table may change.
    m_cursor->ReInit(nullptr, nullptr);
    if (status == api::kOk) {
        status = ctx->Commit(false);
    } else {
        ctx->Abort();
    }
    ctx->Release();
    // An exhausted or empty table is the normal end. It is remembered in m_end, which also tells
    // DropPosition that this walk was completed.
    if (status == api::kNtNoMoreMatches || status == api::kNtNotFound) {
        m_end = true;
        m_position = kRefs1EnumEnd;
        return api::kErrNotFound;
    }
    if (status != api::kOk) {
        return Refs1DirBoundary(log, status);
    }
    // Positions count the entries handed out, so skipped rows leave no gaps in the numbering.
    m_position = m_nextPosition;
    ++m_nextPosition;
    return api::kOk;
}

// ---- the directory's side ------------------------------------------------------------------

Result CDirRefs1::StartFind(CEntryNumerator** out, uint32_t options) {
    if (out == nullptr) {
        return REFS_ERROR(m_volume->GetLog(), api::kErrInvalid, kSource);
    }
    *out = nullptr;
    if (m_record == nullptr) {
        return api::kErrNotFound;
    }
    // Any failure inside New comes back as null and is reported as lack of memory. On success the
    // caller owns the enumerator and ends it with Destroy.
    CReFsEntryNumerator1* numerator = CReFsEntryNumerator1::New(this, options);
    if (numerator == nullptr) {
        return REFS_ERROR(m_volume->GetLog(), api::kErrNoMemory, kSource);
    }
    *out = numerator;
    return api::kOk;
}

Result CDirRefs1::FindNext(CEntryNumerator* numerator, FileInfo* info) {
    auto* own = dynamic_cast<CReFsEntryNumerator1*>(numerator);
    // The cast gives null for a null pointer as well as for an enumerator of another type. One
    // that belongs to another directory is refused too, because its node lives in that directory's
    // list.
    if (own == nullptr || own->Directory() != this || info == nullptr) {
        return REFS_ERROR(m_volume->GetLog(), api::kErrInvalid, kSource);
    }
    return own->Next(info);
}

// ---- the walk over a tree ------------------------------------------------------------------

Result CDirRefs1::DoEnumerate(Refs1EnumerateContext* context) {
    api::IBaseLog* log = m_volume->GetLog();
    if (context == nullptr || m_record == nullptr) {
        return REFS_ERROR(log, api::kErrInvalid, "fsrefs");
    }
    // An adapter that gives the shared tree walk this format's way of opening an entry, noting
    // damage and logging an error. It only borrows the log and the volume.
    struct Walker {
        api::IBaseLog* Log;
        CFileSystemRefs1* Volume;
        Result Open(CDirRefs1* dir, const uint16_t* name, uint32_t units, CFSObject** object,
                    bool* fresh) {
            return dir->OpenEntry(name, units, object, fresh);
        }
        void Damage(const char* what, uint64_t id) { Volume->NoteDamage(what, id); }
        Result Fail(Result status) { return REFS_ERROR(Log, status, "fsrefs"); }
    } walker{log, m_volume};
    // The attribute passed here is the bit FillEntry sets in info->attributes for directories, so
    // the two must stay in step for the walk to recognise what it should descend into.
    return refs_dir::WalkTree(this, context, GetMemMgr(),
                              refs_dir::WalkLimits{kRefs1AttrDirectory, kRefs1MaxTreeDepth},
                              walker);
}

}  // namespace VOZD
