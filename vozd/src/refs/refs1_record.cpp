// The file record: binding to the tables, the standard information, file
// ids, deletion and flush. Data through the streams is in
// refs1_record_data.cpp.
#include "vozd/src/refs/refs1_record.h"

#include <cstring>

#include "vozd/src/refs/refs1_bptree.h"
#include "vozd/src/refs/refs1_bptree_update.h"
#include "vozd/src/refs/refs1_fs.h"
#include "vozd/src/refs/refs1_record_internal.h"
#include "vozd/src/refs/refs1_schema.h"
#include "vozd/src/refs/refs1_stream.h"
#include "vozd/src/refs/refs1_trctx.h"

namespace VOZD {

namespace {

constexpr const char* kSource = "filerefs";

// The key bytes of the constant keys (little-endian words).
constexpr uint8_t kStdAttributeKey[4] = {0x10, 0, 0, 0};
constexpr uint8_t kDirStreamKey[6] = {0x38, 0, 0, 0, 0, 0};
constexpr uint8_t kDataStreamKey[6] = {0x80, 0, 0, 0, 0, 0};
// The name behind the first words spells $I30 in two-byte characters.
constexpr uint8_t kRootAttributeKey[12] = {0x90, 0, 0, 0, '$', 0, 'I', 0, '3', 0, '0', 0};

// A lookup stack of the context for the life of a scope.
class ScopedStack {
public:
    // When the pop fails, the destructor has nothing to return if no stack was handed out. Users
    // check Status before they use Get. Copying is deleted because two owners would push the same
    // stack back twice.
    explicit ScopedStack(CmsTrCtx1* ctx) : m_ctx(ctx) { m_status = ctx->PopLookupStack(&m_stack); }
    ~ScopedStack() {
        if (m_stack != nullptr) {
            CmsBPlusTable1::CleanupLookupStack(m_ctx, m_stack, false);
            m_ctx->PushLookupStack(m_stack);
        }
    }
    ScopedStack(const ScopedStack&) = delete;
    ScopedStack& operator=(const ScopedStack&) = delete;
    Result Status() const { return m_status; }
    SmsLookupStack1* Get() const { return m_stack; }
    // Releases the pages the stack holds; the stack stays lent.
    void Clean() { CmsBPlusTable1::CleanupLookupStack(m_ctx, m_stack, false); }

private:
    CmsTrCtx1* m_ctx;
    SmsLookupStack1* m_stack = nullptr;
    Result m_status = api::kOk;
};

}  // namespace

const CmsKey CFileReFsRecord1::s_StdAttribute{sizeof(kStdAttributeKey), kStdAttributeKey};
const CmsKey CFileReFsRecord1::s_DirStream{sizeof(kDirStreamKey), kDirStreamKey};
const CmsKey CFileReFsRecord1::s_DataStream{sizeof(kDataStreamKey), kDataStreamKey};
const CmsKey CFileReFsRecord1::s_RootAttribute{sizeof(kRootAttributeKey), kRootAttributeKey};
// Stands for a record without a name. The constructor and SetNameKey point m_nameKey here, and the
// open and delete paths compare addresses to spot it. It is passed to Refs1FreeNameKey like other
// keys, so that function has to leave this static object alone.
const RefsNameKey1 CFileReFsRecord1::ProtogonIndexFileKey{0, kRefs1KeyStdAttribute, 0, {0}};

// ---- life ----------------------------------------------------------------------------------

CFileReFsRecord1::CFileReFsRecord1(CFileSystemRefs1* volume, const SmsBigIdentifier1& id)
    : m_pMM(volume->GetMemMgr()), m_volume(volume), m_node{}, m_id(id), m_packedId(id.Pack()) {
    m_node.Node.set_detached();
    // The back pointer lets FromTreeNode get from a tree node to its record.
    m_node.Owner = this;
    m_nameKey = &ProtogonIndexFileKey;
}

CFileReFsRecord1* CFileReFsRecord1::Make(CFileSystemRefs1* volume, const SmsBigIdentifier1& id) {
    if (volume == nullptr) {
        return nullptr;
    }
    api::IBaseMemoryManager* mm = volume->GetMemMgr();
    // The record lives in memory from the volume's manager and is built with placement new, so it
    // has to end through Release, which runs the destructor and frees by hand. A plain delete
    // would go to the wrong allocator.
    void* memory = mm->Malloc(sizeof(CFileReFsRecord1), api::kMallocZero);
    if (memory == nullptr) {
        return nullptr;
    }
    auto* record = new (memory) CFileReFsRecord1(volume, id);
    record->m_state = kRefs1RecVolumeMade;
    record->m_flags = kRefs1FcbVolumeMade;
    return record;
}

CFileReFsRecord1* CFileReFsRecord1::FromTreeNode(api::rb_node* node) {
    // The cast holds only while Node is the first member of RefsRecordNode1.
    return node != nullptr ? reinterpret_cast<RefsRecordNode1*>(node)->Owner : nullptr;
}

int32_t CFileReFsRecord1::Release() {
    // A surplus call returns 0 and changes nothing, so the count cannot go negative and the record
    // is not destroyed twice from here.
    if (m_refCount <= 0) {
        return 0;
    }
    if (--m_refCount != 0) {
        return m_refCount;
    }
    // A chain of parents whose last reference each child held is let go
    // of in a loop: a deep tree of records never deepens the stack.
    CFileReFsRecord1* record = this;
    while (record != nullptr) {
        // Volume, parent and manager are read out first because the record is gone after the Free
        // below. The parent's reference moves from the record to this loop, which drops it at the
        // end of the turn.
        CFileSystemRefs1* volume = record->m_volume;
        CFileReFsRecord1* parent = record->m_parent;
        record->m_parent = nullptr;
        Refs1ForgetRecord(volume, record);
        api::IBaseMemoryManager* mm = record->m_pMM;
        record->~CFileReFsRecord1();
        mm->Free(record);
        if (parent == nullptr || parent->m_refCount <= 0) {
            break;
        }
        if (parent->m_refCount == 1) {
            // The parent's last reference: its own flush as closing first.
            // The context may hold the changes of the operation that let go
            // of the child: a failed flush (logged) must not roll them back.
            CmsTrCtx1* ctx = volume->GetVolumeContext();
            // The closing count of 1 equals the parent's reference count, so a parent marked
            // deleted is removed from disk in this call; otherwise its pending changes are
            // written. The commit follows only a successful flush.
            if (ctx != nullptr && parent->Flush(ctx, 1) == api::kOk) {
                ctx->Commit(false);
            }
        }
        // In a chain A, B, C where each is held by its child alone, releasing C frees C, then B,
        // then A in three turns. If B had a second holder, its count would drop from 2 to 1 and
        // the loop would stop there.
        if (--parent->m_refCount != 0) {
            break;
        }
        record = parent;
    }
    return 0;
}

CFileReFsRecord1::~CFileReFsRecord1() {
    // The parent is not released here: Release has already taken m_parent out of the record. Each
    // table's caching is shut down while the record still holds its reference to the table.
    if (m_fileTable != nullptr) {
        m_fileTable->UninitializeCaching();
        m_fileTable->Release();
        m_fileTable = nullptr;
    }
    if (m_directoryTable != nullptr) {
        m_directoryTable->UninitializeCaching();
        m_directoryTable->Release();
        m_directoryTable = nullptr;
    }
    ReleaseStreams();
    Refs1FreeNameKey(m_pMM, m_nameKey);
    m_nameKey = nullptr;
    Refs1ReleaseSecurity(m_volume, m_sharedSecurity);
}

// No reference is added here and ReleaseStreams drops one for each stream, so the caller's own
// reference passes to the list.
void CFileReFsRecord1::LinkStream(CmsStream1* stream) {
    if (stream != nullptr) {
        stream->LinkInto(&m_streams);
    }
}

void CFileReFsRecord1::ReleaseStreams() {
    while (m_streams != nullptr) {
        CmsStream1* stream = m_streams;
        // Unlinking moves m_streams on to the next stream, which is what ends the loop. It comes
        // before Release because the stream may be destroyed there.
        stream->Unlink();
        stream->Release();
    }
}

bool CFileReFsRecord1::SetParent(CFileReFsRecord1* parent) {
    if (parent == m_parent) {
        return true;
    }
    // Walks up from the new parent to refuse a cycle, the record itself included. Records in a
    // cycle would hold each other's references, so none of their counts could reach 0.
    for (const CFileReFsRecord1* up = parent; up != nullptr; up = up->m_parent) {
        if (up == this) {
            REFS_ERROR(m_volume->GetLog(), api::kErrInvalid, kSource);
            return false;
        }
    }
    // The new parent is referenced before the old one is let go. When a record moves from a
    // directory to that directory's own parent, releasing the old one first could free the whole
    // chain, the new parent included.
    if (parent != nullptr) {
        parent->AddRef();
    }
    CFileReFsRecord1* old = m_parent;
    m_parent = parent;
    if (old != nullptr) {
        old->Release();
    }
    return true;
}

void CFileReFsRecord1::SetNameKey(RefsNameKey1* key) {
    // The record owns the key from here on. Setting the same key again must return early, or the
    // key would be freed and then kept. A null key brings back the nameless placeholder.
    if (key == m_nameKey) {
        return;
    }
    Refs1FreeNameKey(m_pMM, m_nameKey);
    m_nameKey = key != nullptr ? key : &ProtogonIndexFileKey;
}

void CFileReFsRecord1::SetFileTable(CmsBPlusTable1* table) {
    // The caller's reference passes to the record. Setting the table it already has releases
    // nothing.
    if (m_fileTable != nullptr && m_fileTable != table) {
        m_fileTable->Release();
    }
    m_fileTable = table;
}

void CFileReFsRecord1::SetDirectoryTable(CmsBPlusTable1* table) {
    // Works as SetFileTable does: ownership of the new reference moves in and a different old
    // table is released.
    if (m_directoryTable != nullptr && m_directoryTable != table) {
        m_directoryTable->Release();
    }
    m_directoryTable = table;
}

uint64_t CFileReFsRecord1::Now() const {
    api::ITime* time = m_volume->GetTimeSource();
    // Without a time source the stamp is 0, and the callers store it as it is.
    return time != nullptr ? uint64_t(time->Time()) : 0;
}

void CFileReFsRecord1::Touch(bool writeTime) {
    const uint64_t now = Now();
    // Every change moves ChangeTime, while LastWriteTime moves on request. Nothing reaches the
    // disk here: the dirty mark makes the next Flush write the standard information.
    ChangeTime = now;
    if (writeTime) {
        LastWriteTime = now;
    }
    MarkDirty();
}

RefsDirLink1 CFileReFsRecord1::MakeDirLink() const {
    // Takes the values from memory, so the link can be newer than the standard information on disk
    // while the record is dirty.
    RefsDirLink1 link{};
    link.IdHigh = m_id.High;
    link.IdLow = m_id.Low;
    link.CreationTime = CreationTime;
    link.LastWriteTime = LastWriteTime;
    link.ChangeTime = ChangeTime;
    link.LastAccessTime = LastAccessTime;
    link.AllocatedSize = AllocatedSize;
    link.FileSize = FileSize;
    link.Attributes = Attributes;
    return link;
}

RefsBackReference1 CFileReFsRecord1::MakeBackReference(uint64_t parentObjectId, uint32_t nameUnits,
                                                       bool byRename) const {
    RefsBackReference1 head{};
    head.ParentObjectId = parentObjectId;
    head.CreationTime = CreationTime;
    head.LastWriteTime = LastWriteTime;
    head.ChangeTime = ChangeTime;
    head.LastAccessTime = LastAccessTime;
    head.AllocatedSize = AllocatedSize;
    head.FileSize = FileSize;
    // The extra bit goes into the back reference alone; the record's own Attributes stay as they
    // are.
    uint32_t attributes = Attributes;
    if (byRename && IsDirectory()) {
        attributes |= kRefs1AttrDirectoryIndex;
    }
    head.Attributes = attributes;
    // The count is stored in 16 bits, so the caller must keep nameUnits below 65536.
    head.NameUnits = uint16_t(nameUnits);
    head.RenameMark = byRename ? kRefs1RenameMark : 0;
    head.KeyWord = kRefs1KeyName;
    head.Kind = IsDirectory() ? kRefs1NameDirectory : kRefs1NameFile;
    return head;
}

// ---- binding -------------------------------------------------------------------------------

Result CFileReFsRecord1::Create(uint32_t mode, const uint16_t* name, uint32_t units) {
    // Bit 0x2 wins over the rest of the mode: 2 and 3 both mean made by the volume, 0 is its own
    // case, and 1 or 4 fall under the other create modes. The method touches memory only; no table
    // is opened and nothing is written.
    if ((mode & 0x2) != 0) {
        m_flags |= kRefs1FcbVolumeMade;
    } else {
        m_flags |= mode == 0 ? kRefs1FcbCreateMode0 : kRefs1FcbCreateModeOther;
    }
    if (name != nullptr && units != 0) {
        RefsNameKey1* key = Refs1MakeNameKey(
            m_pMM, IsDirectory() ? kRefs1NameDirectory : kRefs1NameFile, name, units);
        // A null key has one of two reasons, told apart by the length: a name above the limit is
        // reported as too long, anything else as lack of memory.
        if (key == nullptr) {
            return REFS_ERROR(m_volume->GetLog(),
                              units > kRefs1MaxNameUnits ? api::kErrNameTooLong : api::kErrNoMemory,
                              kSource);
        }
        SetNameKey(key);
    }
    if (Refs1IsSystemId(m_id)) {
        m_flags |= kRefs1FcbSystem;
    }
    return api::kOk;
}

Result CFileReFsRecord1::Init(CmsTrCtx1* ctx, const uint16_t* name, uint32_t units,
                              CmsBPlusTable1* parentTable, bool existing, bool isFile,
                              CFileReFsRecord1* parent) {
    api::IBaseLog* log = m_volume->GetLog();
    // Binds the record in a fixed order: parent, name key, tables, standard information. The name
    // has to come before the tables because a file's table is found in the parent's table under
    // that key. The last step reads the information of an existing object or writes it for a new
    // one.
    if (ctx == nullptr) {
        return REFS_ERROR(log, api::kErrInvalid, kSource);
    }
    // A parent set earlier stays; the argument counts just for a record that has none.
    if (m_parent == nullptr && parent != nullptr) {
        SetParent(parent);
    }
    if (name != nullptr && units != 0) {
        RefsNameKey1* key =
            Refs1MakeNameKey(m_pMM, isFile ? kRefs1NameFile : kRefs1NameDirectory, name, units);
        if (key == nullptr) {
            return REFS_ERROR(log,
                              units > kRefs1MaxNameUnits ? api::kErrNameTooLong : api::kErrNoMemory,
                              kSource);
        }
        SetNameKey(key);
    }
    Result status = api::kOk;
    if (isFile) {
        if (m_fileTable == nullptr) {
            // A file is reached through its row in the parent's table, so it needs both that table
            // and a real name. A directory goes through InitFromDisk, which finds its table by id.
            if (parentTable == nullptr || m_nameKey == &ProtogonIndexFileKey) {
                return REFS_ERROR(log, api::kErrInvalid, kSource);
            }
            const CmsKey key = m_nameKey->Key();
            // The index is made or opened inside the call's top-level action;
            // a failure discards the table's pages and caching again.
            status = m_volume->CreateDurableChildTable(&m_fileTable, ctx, parentTable, &key,
                                                       existing, false);
            if (status != api::kOk) {
                // The flag marks a lookup that found nothing, as opposed to a read that failed. A
                // new object cannot get it here.
                if (existing && status == api::kNtNotFound) {
                    m_flags |= kRefs1FcbNotOnDisk;
                }
                return REFS_ERROR(log, status, kSource);
            }
            m_flags |= kRefs1FcbTableOpen;
        }
    } else {
        status = InitFromDisk(ctx, existing, false, parentTable);
        if (status != api::kOk) {
            return status;
        }
    }
    if (existing) {
        return RefsUpdateFcbInfoFromDisk(ctx);
    }
    return RefsInitializeFcbAndStdInfo(ctx, !isFile, false, 0);
}

Result CFileReFsRecord1::InitFromDisk(CmsTrCtx1* ctx, bool existing, bool isFile,
                                      CmsBPlusTable1* parentTable) {
    api::IBaseLog* log = m_volume->GetLog();
    if (ctx == nullptr) {
        return REFS_ERROR(log, api::kErrInvalid, kSource);
    }
    // An open record is left alone, so repeated calls cost nothing and open no table a second
    // time.
    if ((m_flags & kRefs1FcbOpened) != 0 ||
        (m_fileTable != nullptr && (m_flags & kRefs1FcbTableOpen) != 0)) {
        return api::kOk;
    }
    Result status = api::kOk;
    if (!isFile) {
        if (existing) {
            status = RefsOpenFile(ctx, parentTable);
            if (status != api::kOk) {
                if (status == api::kNtNotFound) {
                    m_flags |= kRefs1FcbNotOnDisk;
                }
                return status;
            }
        } else {
            // The order matters: the table for the standard information is a child of the
            // directory table under s_StdAttribute, so the directory table must exist first. The
            // null checks let a second attempt go on with whatever the first one already made.
            if (m_directoryTable == nullptr) {
                status = m_volume->CreateDurableTableObject(&m_directoryTable, ctx, m_id.High,
                                                            kRefs1SchemaDirectory, false, true);
                if (status != api::kOk) {
                    return REFS_ERROR(log, status, kSource);
                }
            }
            NextFileNumber = 1;
            if (m_fileTable == nullptr) {
                status = m_volume->CreateDurableChildTable(&m_fileTable, ctx, m_directoryTable,
                                                           &s_StdAttribute, false, false);
                if (status != api::kOk) {
                    return REFS_ERROR(log, status, kSource);
                }
            }
        }
        // Set after both tables are there, so a failed attempt is not taken for an open record by
        // the next call.
        m_flags |= kRefs1FcbTableOpen;
        return api::kOk;
    }
    status = RefsOpenFile(ctx, parentTable);
    if (status != api::kOk) {
        return status;
    }
    // If caching cannot be set up, the table stays but the flags do not. The next call then finds
    // m_fileTable open, passes RefsOpenFile at once and tries the caching again.
    status = m_fileTable->MsInitializeTableCaching(ctx, true);
    if (status != api::kOk) {
        return REFS_ERROR(log, status, kSource);
    }
    m_flags |= kRefs1FcbOpened | kRefs1FcbTableOpen;
    return api::kOk;
}

Result CFileReFsRecord1::RefsOpenFile(CmsTrCtx1* ctx, CmsBPlusTable1* parentTable) {
    return OpenRefsObjectForFcb(ctx, 0, parentTable);
}

Result CFileReFsRecord1::OpenRefsObjectForFcb(CmsTrCtx1* ctx, uint32_t /*flag*/,
                                              CmsBPlusTable1* parentTable) {
    api::IBaseLog* log = m_volume->GetLog();
    Result status = api::kOk;
    // A directory is opened by the high half of its id and does not need parentTable; a file is
    // opened by name inside parentTable.
    if (IsDirectory()) {
        if (m_directoryTable == nullptr) {
            status = m_volume->CreateDurableTableObject(&m_directoryTable, ctx, m_id.High,
                                                        kRefs1SchemaDirectory, true, false);
            if (status != api::kOk) {
                // A missing directory is returned without a log entry, because InitFromDisk treats
                // it as an answer and sets kRefs1FcbNotOnDisk.
                if (status != api::kNtNotFound) {
                    REFS_ERROR(log, status, kSource);
                }
                return status;
            }
        }
        // A directory's standard information lives in its own table.
        if (m_fileTable == nullptr) {
            status = m_volume->CreateDurableChildTable(&m_fileTable, ctx, m_directoryTable,
                                                       &s_StdAttribute, true, false);
            if (status != api::kOk) {
                return REFS_ERROR(log, status, kSource);
            }
        }
        return api::kOk;
    }
    // A table that is already open is kept, whatever parentTable or the name key says.
    if (m_fileTable != nullptr) {
        return api::kOk;
    }
    if (parentTable == nullptr || m_nameKey == &ProtogonIndexFileKey) {
        return REFS_ERROR(log, api::kErrInvalid, kSource);
    }
    const CmsKey key = m_nameKey->Key();
    status = m_volume->CreateDurableChildTable(&m_fileTable, ctx, parentTable, &key, true, false);
    if (status != api::kOk) {
        if (status == api::kNtNotFound) {
            m_flags |= kRefs1FcbNotOnDisk;
        }
        return REFS_ERROR(log, status, kSource);
    }
    return api::kOk;
}

// ---- the standard information --------------------------------------------------------------

Result CFileReFsRecord1::WriteStdInfo(CmsTrCtx1* ctx, const void* data, uint32_t length,
                                      uint32_t offset) {
    if (m_fileTable == nullptr) {
        return REFS_ERROR(m_volume->GetLog(), api::kErrInvalid, kSource);
    }
    // The write may draw on the spare-capacity reserve.
    const uint32_t had = ctx->Flags & kRefs1CtxSpareReserve;
    ctx->Flags |= kRefs1CtxSpareReserve;
    const Result status = m_fileTable->UpdateDataWithRoot(ctx, data, length, offset);
    if (had == 0) {
        ctx->Flags &= ~kRefs1CtxSpareReserve;
    }
    return status;
}

Result CFileReFsRecord1::RefsUpdateFcbInfoFromDisk(CmsTrCtx1* ctx) {
    api::IBaseLog* log = m_volume->GetLog();
    if (ctx == nullptr || m_fileTable == nullptr) {
        return REFS_ERROR(log, api::kErrInvalid, kSource);
    }
    // What the record held, back in place when the read fails.
    const uint64_t times[4] = {CreationTime, LastWriteTime, ChangeTime, LastAccessTime};
    const uint64_t sizes[2] = {AllocatedSize, FileSize};
    const uint32_t attributes = Attributes;
    ScopedStack stack(ctx);
    if (stack.Status() != api::kOk) {
        return REFS_ERROR(log, stack.Status(), kSource);
    }
    uint8_t* data = nullptr;
    uint32_t length = 0;
    Result status = m_fileTable->PinDataWithRoot(ctx, false, &data, &length, stack.Get(), false);
    // A row longer than the structure is accepted and its leading part read; a shorter one would
    // be read past its end.
    if (status == api::kOk && (data == nullptr || length < sizeof(RefsStdInfo1))) {
        status = api::kErrInvalid;
    }
    if (status == api::kOk) {
        RefsStdInfo1 info{};
        // Copying to a local avoids reading 64-bit fields straight from row bytes that need not be
        // aligned for them.
        std::memcpy(&info, data, sizeof(info));
        if (info.LinkCount == 0 && !Refs1IsSystemId(m_id)) {
            // A user object without a link is damage, never an open file.
            status = api::kErrInvalid;
        } else {
            CreationTime = info.CreationTime;
            LastWriteTime = info.LastWriteTime;
            ChangeTime = info.ChangeTime;
            LastAccessTime = info.LastAccessTime;
            // Both access times start equal, so UpdateStandardInformation sees a difference only
            // after something has changed LastAccessTime in memory.
            StoredAccessTime = info.LastAccessTime;
            Attributes = info.Attributes;
            FileSize = info.FileSize;
            AllocatedSize = info.AllocatedSize;
            SecurityHash = info.SecurityHash;
            SecurityIndex = info.SecurityIndex;
            NextFileNumber = info.NextFileNumber;
            StoredLinkCount = info.LinkCount;
            LinkCount = info.LinkCount;
            Attributes2 = 0;
            m_flags |= kRefs1FcbStdInfoLoaded;
            // The flag is cleared as well as set, because a record can be loaded again after the
            // row has changed.
            if ((info.Flags & 0x1) != 0) {
                m_flags |= kRefs1FcbAlternate;
            } else {
                m_flags &= ~kRefs1FcbAlternate;
            }
        }
    }
    if (status != api::kOk) {
        CreationTime = times[0];
        LastWriteTime = times[1];
        ChangeTime = times[2];
        LastAccessTime = times[3];
        AllocatedSize = sizes[0];
        FileSize = sizes[1];
        Attributes = attributes;
        return REFS_ERROR(log, status, kSource);
    }
    return api::kOk;
}

Result CFileReFsRecord1::RefsInitializeFcbAndStdInfo(CmsTrCtx1* ctx, bool isDirectory,
                                                     bool extraFlag, uint32_t attributes) {
    api::IBaseLog* log = m_volume->GetLog();
    if (ctx == nullptr || m_fileTable == nullptr) {
        return REFS_ERROR(log, api::kErrInvalid, kSource);
    }
    // The caller's bits are kept and one is added by kind. Init passes 0 and no extra flag, so a
    // new file starts with just kRefs1AttrArchive and a new directory with just
    // kRefs1AttrDirectoryIndex.
    Attributes = attributes | (isDirectory ? kRefs1AttrDirectoryIndex : kRefs1AttrArchive) |
                 (extraFlag ? kRefs1AttrExtra : 0);
    Attributes2 = 0;
    AllocatedSize = 0;
    FileSize = 0;
    const uint64_t now = Now();
    CreationTime = LastWriteTime = ChangeTime = LastAccessTime = StoredAccessTime = now;
    LinkCount = StoredLinkCount = 1;
    if (isDirectory) {
        NextFileNumber = 1;
    }
    // The structure starts zeroed, so fields not set below, the sizes and flags among them, go to
    // disk as 0.
    RefsStdInfo1 info{};
    info.CreationTime = info.LastWriteTime = info.ChangeTime = info.LastAccessTime = now;
    info.Attributes = Attributes;
    info.IdHigh = m_id.High;
    info.IdLow = m_id.Low;
    info.SecurityHash = SecurityHash;
    info.SecurityIndex = SecurityIndex;
    info.NextFileNumber = isDirectory ? 1 : 0;
    info.LinkCount = 1;
    const Result status = WriteStdInfo(ctx, &info, sizeof(info), 0);
    if (status != api::kOk) {
        return REFS_ERROR(log, status, kSource);
    }
    // Reached after a successful write: memory and disk now agree, so the record counts as loaded
    // and is no longer dirty. After a failure the dirty state is left as it was.
    m_flags |= kRefs1FcbStdInfoLoaded;
    m_state &= uint8_t(~kRefs1RecDirty);
    return api::kOk;
}

void CFileReFsRecord1::FillStdInfo(RefsStdInfo1* info) const {
    info->CreationTime = CreationTime;
    info->LastWriteTime = LastWriteTime;
    info->ChangeTime = ChangeTime;
    // Takes the access time last known from disk, not the one in memory, so reading a file does
    // not change its row.
    info->LastAccessTime = StoredAccessTime;
    // The index bit of the record is dropped in this form, and the directory bit is set or cleared
    // from the kind of the record, whatever Attributes held.
    uint32_t attributes = Attributes & ~kRefs1AttrDirectoryIndex;
    if (IsDirectory()) {
        attributes |= kRefs1AttrDirectory;
    } else {
        attributes &= ~kRefs1AttrDirectory;
    }
    info->Attributes = attributes;
    info->Flags = (m_flags & kRefs1FcbAlternate) != 0 ? 1 : 0;
    info->IdHigh = m_id.High;
    info->IdLow = m_id.Low;
    info->SecurityHash = SecurityHash;
    info->SecurityIndex = SecurityIndex;
    info->FileSize = FileSize;
    info->AllocatedSize = AllocatedSize;
    info->Zero80 = 0;
    info->Zero88 = 0;
    info->Zero96 = 0;
    info->Zero100 = 0;
    info->NextFileNumber = NextFileNumber;
    // Writes 1 whatever the LinkCount field holds. A row with 0 would be refused by
    // RefsUpdateFcbInfoFromDisk for an object without a system id.
    info->LinkCount = 1;
    info->Zero114 = 0;
}

Result CFileReFsRecord1::UpdateStandardInformation(CmsTrCtx1* ctx) {
    api::IBaseLog* log = m_volume->GetLog();
    // Reports success without writing, and the dirty state stays set.
    if ((m_flags & kRefs1FcbNoStdInfoWrite) != 0) {
        return api::kOk;
    }
    if (ctx == nullptr || m_fileTable == nullptr) {
        return REFS_ERROR(log, api::kErrInvalid, kSource);
    }
    {
        // The row is pinned just to make sure that it exists and is long enough before it is
        // overwritten. The inner scope ends before the write, so the stack and its pages are given
        // back by the time the same row is updated.
        ScopedStack stack(ctx);
        if (stack.Status() != api::kOk) {
            return REFS_ERROR(log, stack.Status(), kSource);
        }
        uint8_t* data = nullptr;
        uint32_t length = 0;
        Result status =
            m_fileTable->PinDataWithRoot(ctx, false, &data, &length, stack.Get(), false);
        if (status == api::kOk && (data == nullptr || length < sizeof(RefsStdInfo1))) {
            status = api::kErrInvalid;
        }
        if (status != api::kOk) {
            return REFS_ERROR(log, status, kSource);
        }
    }
    // The access time is not changed on disk.
    if (LastAccessTime != StoredAccessTime) {
        IndexFlags |= kRefs1IndexAccessTimeChanged;
        LastAccessTime = StoredAccessTime;
    }
    IndexFlags &= ~kRefs1IndexFlag20000000;
    RefsStdInfo1 info{};
    FillStdInfo(&info);
    const Result status = WriteStdInfo(ctx, &info, sizeof(info), 0);
    if (status != api::kOk) {
        return REFS_ERROR(log, status, kSource);
    }
    m_state &= uint8_t(~kRefs1RecDirty);
    return api::kOk;
}

Result CFileReFsRecord1::SetStdInfo(CmsTrCtx1* ctx, const RefsStdInfo1* info, uint32_t offset) {
    if (ctx == nullptr || info == nullptr) {
        return REFS_ERROR(m_volume->GetLog(), api::kErrInvalid, kSource);
    }
    // Writes the whole structure from the given offset and leaves the record's fields alone. A
    // later flush of a dirty record writes those fields over the same row, so the caller has to
    // keep the two in step.
    const Result status = WriteStdInfo(ctx, info, sizeof(*info), offset);
    if (status != api::kOk) {
        return REFS_ERROR(m_volume->GetLog(), status, kSource);
    }
    return api::kOk;
}

Result CFileReFsRecord1::CreateStandardInformation(CmsTrCtx1* ctx) {
    const uint64_t now = Now();
    CreationTime = LastWriteTime = ChangeTime = LastAccessTime = now;
    AllocatedSize = 0;
    FileSize = 0;
    // The update first pins the row, so the row must already be there. RefsInitializeFcbAndStdInfo
    // has no such check and is the one used for a new object.
    return UpdateStandardInformation(ctx);
}

// ---- file ids ------------------------------------------------------------------------------

Result CFileReFsRecord1::RefsCreateFileId(CmsTrCtx1* ctx, const RefsNameKey1* nameKey,
                                          const SmsBigIdentifier1* directory,
                                          const SmsBigIdentifier1& id) {
    api::IBaseLog* log = m_volume->GetLog();
    // Needs a name or a directory id. With both given the name decides and the directory is not
    // looked at; an empty name is refused even if a directory id is there.
    if (ctx == nullptr || m_directoryTable == nullptr ||
        (nameKey == nullptr && directory == nullptr) ||
        (nameKey != nullptr && nameKey->NameBytes == 0)) {
        return REFS_ERROR(log, api::kErrInvalid, kSource);
    }
    const RefsFileIdKey1 key = Refs1MakeFileIdKey(id);
    Result status = api::kOk;
    if (nameKey != nullptr) {
        const uint32_t units = nameKey->Units();
        const uint32_t length = Refs1FileIdNameRowLength(units);
        auto* value = static_cast<uint8_t*>(m_pMM->Malloc(length, api::kMallocZero));
        if (value == nullptr) {
            return REFS_ERROR(log, api::kErrNoMemory, kSource);
        }
        // The first four key bytes come before the name and are skipped.
        Refs1BuildFileIdNameRow(value, nameKey->KeyData() + 4, units);
        const CmsRow row(&key, sizeof(key), value, length);
        status = m_directoryTable->InsertRow(ctx, &row, kRefs1DirectorySplitPercent, 0);
        m_pMM->Free(value);
    } else {
        const RefsFileIdMoved1 value = Refs1MakeFileIdMovedRow(*directory);
        const CmsRow row(&key, sizeof(key), &value, sizeof(value));
        status = m_directoryTable->InsertRow(ctx, &row, kRefs1DirectorySplitPercent, 0);
    }
    if (status == kNtRowExists) {
        // Ids are never reused within a directory: a row already there is
        // not ours to overwrite.
        status = api::kNtObjectNameCollision;
    }
    if (status != api::kOk) {
        return REFS_ERROR(log, status, kSource);
    }
    return api::kOk;
}

Result CFileReFsRecord1::RefsFindFileId(CmsTrCtx1* ctx, const SmsBigIdentifier1& id,
                                        SmsLookupStack1* stack, CmsRow* row) {
    if (ctx == nullptr || stack == nullptr || row == nullptr || m_directoryTable == nullptr) {
        return REFS_ERROR(m_volume->GetLog(), api::kErrInvalid, kSource);
    }
    const RefsFileIdKey1 key = Refs1MakeFileIdKey(id);
    const CmsKey search{sizeof(key), reinterpret_cast<const uint8_t*>(&key)};
    // The status goes back without a log entry, since an id that is not there can be an ordinary
    // answer. The stack belongs to the caller, who also has to clean it up.
    return m_directoryTable->PinInIndex(ctx, &search, 0, row, stack, nullptr);
}

Result CFileReFsRecord1::RefsDeleteFileId(CmsTrCtx1* ctx, const SmsBigIdentifier1& id) {
    if (ctx == nullptr || m_directoryTable == nullptr) {
        return REFS_ERROR(m_volume->GetLog(), api::kErrInvalid, kSource);
    }
    const RefsFileIdKey1 key = Refs1MakeFileIdKey(id);
    const CmsKey search{sizeof(key), reinterpret_cast<const uint8_t*>(&key)};
    // Unlogged as well: DeleteFile accepts kNtNotFound from here and goes on.
    return m_directoryTable->DeleteFromIndex(ctx, &search, 0);
}

// ---- fixed rows of a new object ------------------------------------------------------------

Result CFileReFsRecord1::CreateIndex(CmsTrCtx1* ctx) {
    if (ctx == nullptr || m_fileTable == nullptr) {
        return REFS_ERROR(m_volume->GetLog(), api::kErrInvalid, kSource);
    }
    uint8_t value[kRefs1IndexRootRowLength];
    Refs1BuildIndexRootRow(value);
    const CmsRow row(s_RootAttribute.Data, s_RootAttribute.Length, value, sizeof(value));
    Result status = m_fileTable->InsertRow(ctx, &row, kRefs1DirectorySplitPercent, 0);
    // The row's key is constant, so an object can hold one such row; a second call ends in a name
    // collision instead of replacing it.
    if (status == kNtRowExists) {
        status = api::kNtObjectNameCollision;
    }
    if (status != api::kOk) {
        return REFS_ERROR(m_volume->GetLog(), status, kSource);
    }
    return api::kOk;
}

Result CFileReFsRecord1::RefsCreateAttribute38(CmsTrCtx1* ctx, const uint8_t* record,
                                               uint32_t length) {
    api::IBaseLog* log = m_volume->GetLog();
    // The record must hold at least the fixed head and its length must fit in 16 bits.
    if (ctx == nullptr || m_fileTable == nullptr || record == nullptr ||
        length < sizeof(RefsBackReference1) || length > 0xFFFF) {
        return REFS_ERROR(log, api::kErrInvalid, kSource);
    }
    const uint32_t rowLength = uint32_t(RefsAlign8(length)) + kRefs1BackReferenceRecordOffset;
    // The value is larger than the record it carries. Zeroed memory keeps old heap contents out of
    // the bytes around it.
    auto* value = static_cast<uint8_t*>(m_pMM->Malloc(rowLength, api::kMallocZero));
    if (value == nullptr) {
        return REFS_ERROR(log, api::kErrNoMemory, kSource);
    }
    Refs1BuildBackReferenceRow(value, record, length);
    const CmsRow row(s_DirStream.Data, s_DirStream.Length, value, rowLength);
    Result status = m_fileTable->InsertRow(ctx, &row, kRefs1DirectorySplitPercent, 0);
    m_pMM->Free(value);
    if (status == kNtRowExists) {
        status = api::kNtObjectNameCollision;
    }
    if (status != api::kOk) {
        return REFS_ERROR(log, status, kSource);
    }
    return api::kOk;
}

Result CFileReFsRecord1::RefsInsertStreamAttribute(CmsTrCtx1* ctx, uint16_t setting) {
    if (ctx == nullptr || m_fileTable == nullptr) {
        return REFS_ERROR(m_volume->GetLog(), api::kErrInvalid, kSource);
    }
    // DeleteFile later opens the data stream through this same key, and takes a missing row to
    // mean that the file has no data stream.
    uint8_t value[kRefs1DataStreamRowLength];
    Refs1BuildDataStreamRow(value, setting);
    const CmsRow row(s_DataStream.Data, s_DataStream.Length, value, sizeof(value));
    Result status = m_fileTable->InsertRow(ctx, &row, kRefs1DirectorySplitPercent, 0);
    if (status == kNtRowExists) {
        status = api::kNtObjectNameCollision;
    }
    if (status != api::kOk) {
        return REFS_ERROR(m_volume->GetLog(), status, kSource);
    }
    return api::kOk;
}

// ---- deletion and flush --------------------------------------------------------------------

Result CFileReFsRecord1::Delete(CmsTrCtx1* ctx) {
    api::IBaseLog* log = m_volume->GetLog();
    // The parent's directory table must be open, because the rows that name the object are there.
    if (ctx == nullptr || m_parent == nullptr || m_parent->m_directoryTable == nullptr) {
        return REFS_ERROR(log, api::kErrInvalid, kSource);
    }
    const Result status = IsDirectory() ? DeleteDirectory(ctx) : DeleteFile(ctx);
    if (status != api::kOk) {
        // The abort covers what is not yet committed. DeleteFile commits along the way, so a file
        // whose deletion fails late can stay behind with its streams already cut to 0.
        ctx->Abort();
        return REFS_ERROR(log, status, kSource);
    }
    return api::kOk;
}

Result CFileReFsRecord1::DeleteDirectory(CmsTrCtx1* ctx) {
    CmsBPlusTable1* parentTable = m_parent->m_directoryTable;
    // The name is needed to find the link row; without it nothing has been touched yet.
    if (m_nameKey == nullptr || m_nameKey == &ProtogonIndexFileKey) {
        return api::kErrInvalid;
    }
    // The link row in the parent: the same name with kind 2.
    RefsNameKey1* linkKey = Refs1MakeNameKey(
        m_pMM, kRefs1NameDirectory, reinterpret_cast<const uint16_t*>(m_nameKey->KeyData() + 4),
        m_nameKey->Units());
    if (linkKey == nullptr) {
        return api::kErrNoMemory;
    }
    const CmsKey key = linkKey->Key();
    Result status = parentTable->DeleteFromIndex(ctx, &key, 0);
    // Freed before the status is checked, so both outcomes give the key back.
    Refs1FreeNameKey(m_pMM, linkKey);
    if (status != api::kOk) {
        return status;
    }
    // The record may never have been opened, so its own tables are opened here; the tables
    // themselves have to be deleted, not just the link.
    if (m_directoryTable == nullptr) {
        status = InitFromDisk(ctx, true, false, parentTable);
        if (status != api::kOk) {
            return status;
        }
    }
    // Goes from the inside out: first the child table with the standard information, then its row
    // in the directory table, then the directory table. The other way round, the child could no
    // longer be reached through its parent. Nothing is committed here, unlike in DeleteFile, so
    // that is left to whoever called Flush or Delete.
    if (m_fileTable != nullptr) {
        status = m_fileTable->DeleteTable(ctx);
        if (status != api::kOk) {
            return status;
        }
    }
    status = m_directoryTable->DeleteFromIndex(ctx, &s_StdAttribute, 0);
    if (status != api::kOk) {
        return status;
    }
    return m_directoryTable->DeleteTable(ctx);
}

Result CFileReFsRecord1::DeleteFile(CmsTrCtx1* ctx) {
    CmsBPlusTable1* parentTable = m_parent->m_directoryTable;
    // A file's row in the parent is keyed by its name, so a nameless record cannot be deleted.
    if (m_nameKey == nullptr || m_nameKey == &ProtogonIndexFileKey) {
        return api::kErrInvalid;
    }
    Result status = api::kOk;
    if (m_fileTable == nullptr) {
        status = InitFromDisk(ctx, true, true, parentTable);
        if (status != api::kOk) {
            return status;
        }
    }
    // A file bound without its data stream still has clusters to give back.
    const SmsBigIdentifier1& pid = m_parent->m_id;
    // Streams are opened here only if none is linked yet, and not for files in the one metadata
    // directory named by this pair of ids.
    if (m_streams == nullptr && m_fileTable != nullptr &&
        !(pid.High == kRefs1MetadataDirectory && pid.Low == kRefs1DasdFileLow)) {
        CmsStream1* stream = nullptr;
        status = m_fileTable->MsCreateStream(&stream, ctx, &s_DataStream, pid.Low,
                                             kRefs1StreamCreateRowExists, 2);
        if (status == api::kOk) {
            LinkStream(stream);
        } else if (status != api::kNtNotFound) {
            return status;
        }
    }
    // Every stream to 0: each step commits, so the freed clusters stay
    // freed whatever comes after.
    for (CmsStream1* stream = m_streams; stream != nullptr; stream = stream->NextInList()) {
        status = Resize(ctx, stream, 0, nullptr);
        if (status != api::kOk) {
            return status;
        }
        status = ctx->Commit(false);
        if (status != api::kOk) {
            return status;
        }
    }
    // The run tables go in a second pass, when all streams have been cut to 0, because Resize
    // works through the stream whose table would be deleted.
    for (CmsStream1* stream = m_streams; stream != nullptr; stream = stream->NextInList()) {
        if (stream->RunTable() != nullptr) {
            status = stream->RunTable()->DeleteTable(ctx);
            if (status != api::kOk) {
                return status;
            }
        }
    }
    status = ctx->Commit(false);
    if (status != api::kOk) {
        return status;
    }
    // The stream objects are dropped once the deletion of their run tables is committed; until
    // then the loops above still need the list.
    ReleaseStreams();
    status = m_parent->RefsDeleteFileId(ctx, m_id);
    // A missing id row does not stop the deletion.
    if (status != api::kOk && status != api::kNtNotFound) {
        return status;
    }
    status = m_fileTable->DeleteTable(ctx);
    if (status != api::kOk) {
        return status;
    }
    // The name row goes last because the file's table is a child of the parent's table under this
    // same key, and deleting the table still needs its place there.
    const CmsKey key = m_nameKey->Key();
    status = parentTable->DeleteFromIndex(ctx, &key, 0);
    if (status != api::kOk) {
        return status;
    }
    return ctx->Commit(false);
}

Result CFileReFsRecord1::Flush(CmsTrCtx1* ctx, int32_t closing) {
    api::IBaseLog* log = m_volume->GetLog();
    if (ctx == nullptr) {
        return REFS_ERROR(log, api::kErrInvalid, kSource);
    }
    Result status = api::kOk;
    // Closing is the number of references about to be dropped. With closing 1 and two references
    // left, a deleted object stays on disk; when the second holder closes, the numbers match and
    // it is removed.
    if (IsDeleted() && closing == m_refCount) {
        status = Delete(ctx);
        if (status != api::kOk) {
            return status;
        }
        // Clearing the deleted state keeps a second Flush from deleting the object again.
        ClearState(kRefs1RecDeleted | kRefs1RecDirty);
        // The tables went with the object: only the references are left.
        if (m_fileTable != nullptr) {
            m_fileTable->Release();
            // The pointer is cleared so that the destructor does not release the table a second
            // time.
            m_fileTable = nullptr;
        }
        if (m_directoryTable != nullptr) {
            m_directoryTable->Release();
            m_directoryTable = nullptr;
        }
        // With the flags gone, InitFromDisk no longer takes the record for open.
        m_flags &= ~(kRefs1FcbOpened | kRefs1FcbTableOpen);
        return api::kOk;
    }
    // An object marked deleted but still in use gets no new standard information.
    if (IsDirty() && !IsDeleted()) {
        status = UpdateStandardInformation(ctx);
        if (status != api::kOk) {
            return status;
        }
        status = ctx->Commit(false);
        if (status != api::kOk) {
            return REFS_ERROR(log, status, kSource);
        }
    }
    // Runs for a clean record too: CreateIndex and the other row inserts change the table without
    // setting the dirty mark.
    if (m_fileTable != nullptr) {
        status = m_fileTable->UpdateBoundTrees(ctx, nullptr, kRefs1UpdateFull, nullptr);
        if (status != api::kOk) {
            return REFS_ERROR(log, status, kSource);
        }
    }
    return api::kOk;
}

Result CFileReFsRecord1::FlushIndex(CmsTrCtx1* ctx, uint32_t mode) {
    if (ctx == nullptr || m_directoryTable == nullptr) {
        return REFS_ERROR(m_volume->GetLog(), api::kErrInvalid, kSource);
    }
    // Updates the directory table's trees alone; the standard information is written by Flush. A
    // record without a directory table, such as a file's, is refused above.
    const Result status = m_directoryTable->UpdateBoundTrees(ctx, nullptr, mode, nullptr);
    if (status != api::kOk) {
        return REFS_ERROR(m_volume->GetLog(), status, kSource);
    }
    return api::kOk;
}

}  // namespace VOZD
