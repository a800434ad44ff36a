// A record's binding to its tables, its standard information and the
// framework's view of it.
#include <cstring>

#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_cursor.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_record.h"
#include "vozd/src/refs/refs3/refs3_stream.h"
#include "vozd/src/refs/refs3/refs3_table.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"

namespace VOZD {

namespace {

// Binds a record to its B+ tables, loads or writes the standard information held with the record
// table's root, and passes file data calls to the first stream of the record's list. Binding comes
// first: every loader and writer here needs the record table. Loading fills the cached public
// fields; storing reads the stored block, lays the cached fields over it and writes it back. Data
// calls go to the stream and then copy its sizes into the cache. SetObjectInfo and GetMapEx commit
// on the volume's own context, while the other data and information calls work in the caller's
// transaction.
constexpr const char* kSource = "fsrefs";
// Attribute rows a loader walks through at most (a record table holds a
// handful; more is damage).
constexpr uint32_t kMaxAttributeRows = 1u << 20;

// A name key of 0 to 255 units (the root directory's is empty).
RefsNameKey* MakeNameKey(api::IBaseMemoryManager* mm, uint16_t kind, const uint16_t* name,
                         uint32_t units) {
    // Only a name with at least one unit goes to the shared builder; an empty name is built by
    // hand below.
    if (units != 0) {
        return Refs1MakeNameKey(mm, kind, name, units);
    }
    // Zeroed memory leaves every field not set below at zero, which is what makes the name empty.
    // A failed allocation comes back as null, so callers have to test the result.
    auto* key = static_cast<RefsNameKey*>(mm->Malloc(sizeof(RefsNameKey), api::kMallocZero));
    if (key != nullptr) {
        key->KeyWord = kRefs3KeyName;
        key->Kind = kind;
    }
    return key;
}

// A table embedded in a row of parent moves with its row (Reparent): the
// parent is its bound parent.
void BindToParent(CmsBPlusTable* table, CmsBPlusTable* parent) {
    // A table whose bound parent is itself has not been attached to a real parent yet. One that
    // already points elsewhere is left alone, so calling this twice does no harm.
    if (table != nullptr && parent != nullptr && table->BoundParent() == table) {
        table->SetBoundParent(parent);
    }
}

}  // namespace

// ---- binding ----

Result CFileReFsRecord::Create(uint32_t kind, const uint16_t* name, uint32_t units) {
    // Kind 0 sets 0x200. Kind 1 has bit 0x2 clear and sets 0x400. Kinds 2 and 3 have that bit and
    // set neither flag.
    if (kind == 0) {
        m_flags |= kRefs3FcbCreateKind0;
    } else if ((kind & 0x2) == 0) {
        m_flags |= kRefs3FcbCreateKindOther;
    }
    RefsNameKey* key =
        MakeNameKey(m_pMM, IsDirectory() ? kRefs3NameDirectory : kRefs3NameFile, name, units);
    if (key == nullptr) {
        return REFS_ERROR(m_volume->GetLog(), api::kErrNoMemory, kSource);
    }
    // From here the record owns the key and frees it, so nothing below may free it.
    SetNameKey(key);
    if (IsDirectory() && Refs3IsSystemDirectory(m_id)) {
        m_flags |= kRefs3FcbSystem;
    }
    return api::kOk;
}

// Works in a fixed order: parent, name key, tables, then standard information. The key has to
// exist before a file's table is opened, because the key's bytes name the row in the parent table
// that holds it. The last step reads the stored information for an existing object and writes the
// first copy for a new one.
Result CFileReFsRecord::Init(CmsTrCtx* ctx, const uint16_t* name, uint32_t units,
                             CmsBPlusTable* parentTable, bool existing, bool isFile,
                             CFileReFsRecord* parent, bool integrity) {
    api::IBaseLog* log = m_volume->GetLog();
    if (ctx == nullptr) {
        return REFS_ERROR(log, api::kErrInvalid, kSource);
    }
    // A parent that is already set is kept. SetParent refuses this record itself and its
    // descendants, since such a cycle of references would never be released.
    if (parent != nullptr && m_parent == nullptr && !SetParent(parent)) {
        return api::kErrInvalid;
    }
    RefsNameKey* key =
        MakeNameKey(m_pMM, isFile ? kRefs3NameFile : kRefs3NameDirectory, name, units);
    SetNameKey(key);
    if (key == nullptr) {
        return REFS_ERROR(log, api::kErrNoMemory, kSource);
    }
    Result status = api::kOk;
    if (isFile) {
        if (parentTable == nullptr) {
            return REFS_ERROR(log, api::kErrInvalid, kSource);
        }
        // A record that already holds its table skips the open, so the table is never replaced by
        // a second one for the same row.
        if (m_recordTable == nullptr) {
            CmsBPlusTable* table = nullptr;
            status = m_volume->CreateDurableChildTable(&table, ctx, parentTable, key->KeyData(),
                                                       key->KeyLength(), nullptr, existing, false);
            if (status != api::kOk) {
                return status;
            }
            BindToParent(table, parentTable);
            SetRecordTable(table);
        }
        // The index is set up inside a nested action, so a failure undoes this step alone and
        // leaves the rest of the caller's transaction as it was.
        SmsTopLevelAction* action = nullptr;
        status = ctx->BeginTopLevelAction(false, &action);
        if (status != api::kOk) {
            return REFS_ERROR(log, status, kSource);
        }
        status =
            m_recordTable->CreateIndex(ctx, nullptr, nullptr, existing, 0, nullptr, false, nullptr);
        if (status != api::kOk) {
            // The table's pages are dropped before the action is aborted, so that no page changed
            // by the failed setup stays with the table. The action is released on the failing and
            // the succeeding path alike.
            m_recordTable->DiscardAllPages(ctx);
            ctx->AbortTopLevelAction(action);
            ctx->ReleaseTopLevelAction(action);
            return REFS_ERROR(log, status, kSource);
        }
        ctx->CommitTopLevelAction(action);
        ctx->ReleaseTopLevelAction(action);
    } else {
        if (m_directoryTable == nullptr && parentTable != nullptr) {
            // SetDirectoryTable takes over a reference. The caller keeps its own on parentTable,
            // so one more is added for the record.
            parentTable->AddRef();
            SetDirectoryTable(parentTable);
        }
        if (m_directoryTable == nullptr) {
            // With no table passed in, the directory's own table is opened or created by its
            // identifier. This call also binds the record table and commits ctx, so work the
            // caller still has pending in ctx is committed with it.
            status = RefsInitializeFileFromDisk(ctx, nullptr, existing);
            if (status != api::kOk) {
                return status;
            }
        }
        // Still unbound when the directory table came from the caller or was set earlier. The
        // attribute table is a child of the directory table under a fixed 4-byte key.
        if (m_recordTable == nullptr) {
            CmsBPlusTable* table = nullptr;
            status = m_volume->CreateDurableChildTable(&table, ctx, m_directoryTable,
                                                       &kRefs3AttributeTableKey, 4, nullptr,
                                                       existing, false);
            if (status != api::kOk) {
                return status;
            }
            SetRecordTable(table);
        }
    }
    if (existing) {
        // Neither the summary nor its flag is wanted here; the loader accepts null for both.
        return RefsUpdateFcbInfoFromDisk(ctx, false, nullptr, nullptr);
    }
    return RefsInitializeFcbAndStdInfo(ctx, false, false, integrity ? kRefs3AttrIntegrity : 0);
}

Result CFileReFsRecord::Init2(CmsTrCtx* ctx, const uint16_t* name, uint32_t units,
                              CFileReFsRecord* parent) {
    if (parent == nullptr || parent->m_directoryTable == nullptr) {
        return REFS_ERROR(m_volume->GetLog(), api::kErrInvalid, kSource);
    }
    // The parent's directory table holds the file's row, so it serves as parentTable. The two true
    // arguments say that the object exists and that it is a file.
    Result status = Init(ctx, name, units, parent->m_directoryTable, true, true, parent, false);
    // A record that already has a stream keeps it. Opening a second data stream would leave two
    // objects caching sizes for the same data.
    if (status != api::kOk || DataStream() != nullptr) {
        return status;
    }
    CmsStream* stream = nullptr;
    const CmsKey key = s_DataStreamKey.Key();
    status = m_recordTable->MsCreateStream(&stream, ctx, &key, m_id.Low, kRefs3StreamRowExists, 2);
    if (status != api::kOk) {
        return status;
    }
    // The data stream must be at the head of the list, because DataStream returns the first entry
    // and all reads, writes and size queries go through it. The record takes over the reference
    // created above.
    LinkStream(stream, true);
    return api::kOk;
}

// Opens the tables of an existing object or creates those of a new directory. The open argument
// matters for directories only: a file is always opened, since its table lives in a row of
// parentTable.
Result CFileReFsRecord::RefsInitializeFileFromDisk(CmsTrCtx* ctx, CmsBPlusTable* parentTable,
                                                   bool open) {
    // Set once a file's tables are open or a new directory's table has been created; later calls
    // then return without touching ctx, so they do not commit either.
    if ((m_flags & kRefs3FcbTablesOpen) != 0) {
        return api::kOk;
    }
    Result status = api::kOk;
    if (!IsDirectory() || open) {
        status = RefsOpenFile(ctx, parentTable);
        if (status == api::kOk && !IsDirectory()) {
            status = m_recordTable->MsInitializeTableCaching(ctx, true);
            if (status == api::kOk) {
                m_flags |= kRefs3FcbTablesOpen;
            }
        }
        if (IsDirectory() && status == api::kNtNotFound) {
            // A missing directory is remembered in the flags, and the not-found status still goes
            // back to the caller.
            m_flags |= kRefs3FcbTablesMissing;
        }
    } else {
        CmsBPlusTable* table = nullptr;
        status = m_volume->CreateDurableTableObject(&table, ctx, m_id.High,
                                                    kRefs3DirectoryTableSchema, false, false);
        if (status == api::kOk) {
            SetDirectoryTable(table);
            m_flags2 |= kRefs3Fcb2TablesCreated;
            m_flags |= kRefs3FcbTablesOpen;
            // A new directory hands out file numbers from 1. Number 0 is not available for files,
            // because a low identifier of 0 is what marks a directory.
            NextFileNumber = 1;
            CmsBPlusTable* attributes = nullptr;
            status = m_volume->CreateDurableChildTable(
                &attributes, ctx, table, &kRefs3AttributeTableKey, 4, nullptr, false, false);
            if (status == api::kOk) {
                SetRecordTable(attributes);
            }
        }
    }
    // The commit runs whatever happened above. The earlier status takes precedence, so a commit
    // error is reported only when the table work itself succeeded.
    const Result commit = ctx->Commit();
    return status != api::kOk ? status : commit;
}

Result CFileReFsRecord::RefsOpenFile(CmsTrCtx* ctx, CmsBPlusTable* parentTable) {
    // The directory table must be bound before the next call, which opens the attribute table as
    // its child.
    if (IsDirectory() && m_directoryTable == nullptr) {
        CmsBPlusTable* table = nullptr;
        const Result status = m_volume->CreateDurableTableObject(
            &table, ctx, m_id.High, kRefs3DirectoryTableSchema, true, false);
        if (status != api::kOk) {
            return status;
        }
        SetDirectoryTable(table);
    }
    return OpenRefsObjectForFcb(ctx, parentTable, !IsDirectory());
}

// Opens only the record table: for a file the child of parentTable under the name key, for a
// directory the child of its directory table under the attribute key. It does nothing when the
// table is already bound, so it can be repeated.
Result CFileReFsRecord::OpenRefsObjectForFcb(CmsTrCtx* ctx, CmsBPlusTable* parentTable,
                                             bool isFile) {
    if (m_recordTable != nullptr) {
        return api::kOk;
    }
    CmsBPlusTable* table = nullptr;
    Result status = api::kOk;
    if (isFile) {
        if (parentTable == nullptr || m_nameKey == nullptr) {
            return REFS_ERROR(m_volume->GetLog(), api::kErrInvalid, kSource);
        }
        status = m_volume->CreateDurableChildTable(&table, ctx, parentTable, m_nameKey->KeyData(),
                                                   m_nameKey->KeyLength(), nullptr, true, false);
    } else {
        status = m_volume->CreateDurableChildTable(
            &table, ctx, m_directoryTable, &kRefs3AttributeTableKey, 4, nullptr, true, false);
    }
    if (status == api::kOk) {
        // Binding to the parent lets the embedded table follow its row when that row moves.
        BindToParent(table, isFile ? parentTable : m_directoryTable);
        SetRecordTable(table);
    }
    return status;
}

// ---- standard information ----

Result CFileReFsRecord::RefsGetStandardInfo(CmsTrCtx* ctx, RefsStdInfo* info) {
    if (m_recordTable == nullptr || info == nullptr) {
        return REFS_ERROR(m_volume->GetLog(), api::kErrInvalid, kSource);
    }
    void* data = nullptr;
    uint32_t length = 0;
    SmsLookupStack stack{};
    Result status = m_recordTable->PinDataWithRoot(ctx, false, &data, &length, &stack, false);
    if (status == api::kOk) {
        // At least 4 bytes are required here. This is looser than RefsUpdateFcbInfoFromDisk, which
        // insists on the whole structure, so a short stored block can still be read and written
        // back at full size.
        if (data == nullptr || length < 4) {
            status = api::kNtDiskCorrupt;
        } else {
            // A short stored copy reads as zeros past its end.
            std::memset(info, 0, sizeof(*info));
            std::memcpy(info, data, length < sizeof(*info) ? length : sizeof(*info));
        }
    }
    // The data pointer refers to pinned memory, so the copy has to be finished before this unpins
    // it. The cleanup also runs after a failed pin.
    ctx->CleanupLookupStack(&stack);
    if (status != api::kOk) {
        return REFS_ERROR(m_volume->GetLog(), status, kSource);
    }
    return api::kOk;
}

// Reads the fixed block first and then walks the attribute rows for sizes, reparse tag and parent
// link. A failure in the row walk leaves the fields loaded so far in place, and
// kRefs3FcbStdInfoValid is set only when the whole walk succeeded.
Result CFileReFsRecord::RefsUpdateFcbInfoFromDisk(CmsTrCtx* ctx, bool, RefsStreamSizes* summary,
                                                  bool* summaryFilled) {
    api::IBaseLog* log = m_volume->GetLog();
    if (m_recordTable == nullptr) {
        return REFS_ERROR(log, api::kErrInvalid, kSource);
    }
    if (summaryFilled != nullptr) {
        *summaryFilled = false;
    }
    // Kept so that an object without links can get its old cached values back after the block has
    // been copied in.
    const uint64_t saved[6] = {CreationTime, ModificationTime, ChangeTime,
                               AccessTime,   AllocatedSize,    Size};
    const uint32_t savedAttributes = Attributes;
    const uint32_t savedTag = ReparseTag;

    void* data = nullptr;
    uint32_t length = 0;
    SmsLookupStack stack{};
    Result status = m_recordTable->PinDataWithRoot(ctx, false, &data, &length, &stack, false);
    RefsStdInfo info{};
    // A block shorter than the structure counts as corruption, because the copy below reads its
    // full size.
    if (status == api::kOk && (data == nullptr || length < sizeof(RefsStdInfo))) {
        status = api::kNtFileCorrupt;
    }
    if (status == api::kOk) {
        std::memcpy(&info, data, sizeof(info));
    }
    ctx->CleanupLookupStack(&stack);
    if (status != api::kOk) {
        return REFS_ERROR(log, status, kSource);
    }
    CreationTime = info.CreationTime;
    ModificationTime = info.ModificationTime;
    ChangeTime = info.ChangeTime;
    AccessTime = info.AccessTime;
    Attributes = info.Attributes & ~kRefs3AttrDirectory;
    SecurityId = info.SecurityId;
    m_flags |= kRefs3FcbStdInfoRead;
    // The stored extra value is not loaded, so any cached one stops being valid. Until the flag is
    // set again, FillStdInfo writes zero in its place.
    m_flags &= ~kRefs3FcbExtraValid;
    if ((info.Flags & 1) != 0) {
        m_flags |= kRefs3FcbStdFlag0;
    } else {
        m_flags &= ~kRefs3FcbStdFlag0;
    }
    LinkCount = info.LinkCount;
    LinkCount2 = info.LinkCount;
    if (!IsDirectory()) {
        CurrentFileNumber = info.FileNumber;
        HomeFileNumber = info.HomeFileNumber;
        HomeDirectory = info.HomeDirectory;
    } else {
        // Taken from disk only once. Afterwards the number in memory may be ahead of the stored
        // one: if 7 was loaded and 7 and 8 were handed out, memory holds 9, and loading 7 again
        // would give two files the same number.
        if ((m_flags2 & kRefs3Fcb2NextNumberLoaded) == 0) {
            NextFileNumber = info.FileNumber;
        }
        m_flags2 |= kRefs3Fcb2NextNumberLoaded;
        // A directory uses the FileNumber slot for its next number, so its own kept value lives in
        // the HomeFileNumber slot. FillStdInfo writes it back to the same place.
        CurrentFileNumber = info.HomeFileNumber;
    }
    ReparseTag = 0;
    // System directories other than the root are exempt, so they are read on even with a link
    // count of 0. For the others the times, sizes, attributes and tag are restored, while the link
    // counts, security id and file numbers keep the values just loaded.
    if (info.LinkCount == 0 &&
        (m_id.High > kRefs3SystemDirectoryLimit || m_id.High == kRefs3RootDirectory)) {
        // Nothing more is read of an object without links.
        CreationTime = saved[0];
        ModificationTime = saved[1];
        ChangeTime = saved[2];
        AccessTime = saved[3];
        AllocatedSize = saved[4];
        Size = saved[5];
        Attributes = savedAttributes;
        ReparseTag = savedTag;
        return api::kOk;
    }
    if (IsDirectory()) {
        Attributes |= kRefs3AttrDirectoryIndex;
    }
    // The sizes start from zero, so a file without a readable unnamed data row ends with 0 and not
    // with sizes from an earlier load.
    AllocatedSize = 0;
    Size = 0;

    CmsMatchAllCursor* cursor = nullptr;
    status = ctx->PopCursor(&cursor);
    if (status != api::kOk) {
        return REFS_ERROR(log, status, kSource);
    }
    const uint8_t zero[4] = {};
    // An all-zero 4-byte key sorts before the attribute types, so the walk starts at the first
    // row.
    const CmsRow start(zero, sizeof(zero), nullptr, 0);
    cursor->ReInit(m_recordTable, &start);
    CmsRowWithBuffer row(m_pMM);
    uint32_t flags = kRefs3EnumForward;
    for (uint32_t rows = 0;; ++rows) {
        // Checked before each read, so a damaged table that loops cannot hold the caller here
        // forever.
        if (rows == kMaxAttributeRows) {
            status = api::kNtFileCorrupt;
            break;
        }
        status = m_recordTable->Enumerate(ctx, cursor, flags, &row, 0);
        // The first call lands on the starting position; every later one needs the step bit to
        // move past the row it last returned.
        flags |= kRefs3EnumStep;
        if (status != api::kOk) {
            // Running out of rows is the normal end of the walk and counts as success.
            if (status == api::kNtNoMoreMatches) {
                status = api::kOk;
            }
            break;
        }
        const uint32_t type = Refs3AttributeType(row.Row.Key);
        if (IsDirectory()) {
            if (type == kRefs3AttrTypeLink) {
                const uint8_t* linkData = nullptr;
                uint32_t linkLength = 0;
                RefsLinkData link{};
                // The root directory and a record without a parent have no parent to note. A link
                // row that does not parse is passed over and does not fail the load.
                if (m_parent != nullptr && m_id.High != kRefs3RootDirectory &&
                    m_directoryTable != nullptr &&
                    Refs3ParseResidentValue(row.Row.Value, row.Row.ValueLength, &linkData,
                                            &linkLength) &&
                    Refs3ParseLinkData(linkData, linkLength, &link, nullptr)) {
                    // A low part of 0 makes this a directory's identifier. A read-only volume
                    // skips the update, because it would change the table.
                    const SmsBigIdentifier parentId{0, link.Link.DirectoryHigh};
                    status = m_volume->IsReadOnly()
                                 ? api::kOk
                                 : m_directoryTable->SetParentObjectId(ctx, &parentId, 0);
                    if (status != api::kOk) {
                        break;
                    }
                }
            } else if (type == kRefs3AttrTypeIndexRoot) {
                if (row.Row.ValueLength >= 4 && (row.Row.Value[3] & 0x40) != 0) {
                    m_flags |= kRefs3FcbIndexRootFlag;
                }
            } else if (type > kRefs3AttrTypeIndexRoot) {
                break;
            }
        } else {
            // Only the data row with a 6-byte key supplies the record's sizes. Data rows with any
            // other key length are ignored, so a named stream cannot overwrite the size of the
            // file.
            if (type == kRefs3AttrTypeData && row.Row.Key.Length == 6) {
                RefsStreamSizes sizes{};
                if (Refs3ParseStreamSizes(row.Row.Value, row.Row.ValueLength, &sizes)) {
                    AllocatedSize = sizes.AllocatedSize;
                    Size = sizes.Size;
                    if (summary != nullptr) {
                        *summary = sizes;
                    }
                    if (summaryFilled != nullptr) {
                        *summaryFilled = true;
                    }
                }
            } else if (type == kRefs3AttrTypeReparse) {
                uint32_t tag = 0;
                if (Refs3ParseReparseTag(row.Row.Value, row.Row.ValueLength, &tag)) {
                    ReparseTag = tag;
                }
            } else if (type >= kRefs3AttrTypeLimit) {
                break;
            }
        }
    }
    // Every way out of the loop passes here, so the cursor taken from the context is handed back
    // after errors too.
    ctx->PushCursor(cursor);
    if (status != api::kOk) {
        return REFS_ERROR(log, status, kSource);
    }
    m_flags |= kRefs3FcbStdInfoValid;
    return api::kOk;
}

// Sets the cached fields and the stored block together, so a new record is not dirty afterwards.
// The caller's attributes are cut down to the bits allowed at creation; Init uses them to pass the
// integrity bit.
Result CFileReFsRecord::RefsInitializeFcbAndStdInfo(CmsTrCtx* ctx, bool, bool compressed,
                                                    uint32_t attributes) {
    if (m_recordTable == nullptr) {
        return REFS_ERROR(m_volume->GetLog(), api::kErrInvalid, kSource);
    }
    Attributes = (IsDirectory() ? kRefs3AttrDirectoryIndex : kRefs3AttrArchive) |
                 (attributes & kRefs3AttrCreateMask) | (compressed ? kRefs3AttrCompressed : 0);
    AllocatedSize = 0;
    Size = 0;
    const uint64_t now = Now();
    CreationTime = now;
    ModificationTime = now;
    ChangeTime = now;
    AccessTime = now;
    RefsStdInfo info{};
    info.CreationTime = now;
    info.ModificationTime = now;
    info.ChangeTime = now;
    info.AccessTime = now;
    info.Attributes = Attributes;
    info.SecurityId = SecurityId;
    if ((m_flags & kRefs3FcbExtraValid) != 0) {
        info.ExtraValue = ExtraValue;
    }
    if (IsDirectory()) {
        // A number set when the directory table was created is kept; only an unset one becomes 1.
        if (NextFileNumber == 0) {
            NextFileNumber = 1;
        }
        info.FileNumber = NextFileNumber;
        CurrentFileNumber = 0;
    } else {
        // A new file's current number equals the low part of its identifier. The home fields stay
        // zero until the file lives in a directory other than the one in its identifier.
        info.FileNumber = m_id.Low;
        CurrentFileNumber = m_id.Low;
    }
    info.LinkCount = 1;
    LinkCount = 1;
    LinkCount2 = 1;
    Result status = m_recordTable->UpdateDataWithRoot(ctx, &info, sizeof(info), 0);
    if (status == api::kOk && IsDirectory() && m_directoryTable != nullptr) {
        // A directory's next file number is stored twice, in the standard information and in the
        // payload of its object record. Both are written here so they start out equal.
        status = m_directoryTable->MsUpdateObjectRecordPayload(ctx, &NextFileNumber);
    }
    if (status != api::kOk) {
        return REFS_ERROR(m_volume->GetLog(), status, kSource);
    }
    // Memory now holds the right next number, so a later load must not replace it with the stored
    // one.
    m_flags2 |= IsDirectory() ? kRefs3Fcb2NextNumberLoaded : 0;
    m_flags |= kRefs3FcbStdInfoValid;
    return api::kOk;
}

// Meant to be laid over a block just read from disk: fields not assigned here keep their stored
// values. For a directory that includes FileNumber, its next file number, which
// PersistNextFileNumber stores.
void CFileReFsRecord::FillStdInfo(RefsStdInfo* info) const {
    info->CreationTime = CreationTime;
    info->ModificationTime = ModificationTime;
    info->ChangeTime = ChangeTime;
    info->AccessTime = AccessTime;
    info->Size = Size;
    info->AllocatedSize = AllocatedSize;
    if (IsDirectory()) {
        info->HomeFileNumber = CurrentFileNumber;
    } else {
        info->FileNumber = CurrentFileNumber;
        info->HomeFileNumber = HomeFileNumber;
        info->HomeDirectory = HomeDirectory;
    }
    // The low half is stored separately. A symbolic link tag of 0xA000000C gives 0x000C here and
    // the full value in the next field.
    info->ReparseTagLow = ReparseTag & 0xFFFF;
    info->ReparseTag = ReparseTag;
    info->LinkCount = 1;
    // The bit is only ever added. A stored 1 stays when the record flag is clear, because the
    // block came from disk.
    if ((m_flags & kRefs3FcbStdFlag0) != 0) {
        info->Flags |= 1;
    }
    // The directory index bit is added by the loader for the cached attributes and is taken out
    // again before they are stored.
    info->Attributes = Attributes & ~kRefs3AttrDirectoryIndex;
    info->SecurityId = SecurityId;
    if ((m_flags & kRefs3FcbExtraValid) != 0) {
        info->ExtraValue = ExtraValue;
    } else {
        info->ExtraValue = 0;
        info->Zero72 = 0;
    }
}

Result CFileReFsRecord::RefsUpdateStandardInformation(CmsTrCtx* ctx) {
    if (m_volume->IsReadOnly()) {
        return api::kOk;
    }
    // Read, change and write back: starting from an empty block would wipe the stored fields that
    // FillStdInfo leaves alone.
    RefsStdInfo info{};
    Result status = RefsGetStandardInfo(ctx, &info);
    if (status != api::kOk) {
        return status;
    }
    ChangeBits &= ~kRefs3ChangeStdInfo;
    FillStdInfo(&info);
    status = m_recordTable->UpdateDataWithRoot(ctx, &info, sizeof(info), 0);
    if (status != api::kOk) {
        return REFS_ERROR(m_volume->GetLog(), status, kSource);
    }
    // Cleared only after the write succeeded, so a record whose write failed stays dirty and can
    // be written again.
    m_flags &= ~kRefs3FcbDirty;
    return api::kOk;
}

Result CFileReFsRecord::CreateStandardInformation(CmsTrCtx* ctx) {
    const uint64_t now = Now();
    CreationTime = now;
    ModificationTime = now;
    ChangeTime = now;
    AccessTime = now;
    Size = 0;
    AllocatedSize = 0;
    return RefsUpdateStandardInformation(ctx);
}

// Stores the caller's block as given. The cached fields are not refreshed from it, and the flags
// are added only when the write succeeded.
Result CFileReFsRecord::SetStdInfo(CmsTrCtx* ctx, const RefsStdInfo* info, uint64_t flags) {
    if (info == nullptr || m_recordTable == nullptr) {
        return REFS_ERROR(m_volume->GetLog(), api::kErrInvalid, kSource);
    }
    const Result status = m_recordTable->UpdateDataWithRoot(ctx, info, sizeof(*info), 0);
    if (status != api::kOk) {
        return REFS_ERROR(m_volume->GetLog(), status, kSource);
    }
    m_flags |= flags;
    return api::kOk;
}

Result CFileReFsRecord::RefsConvertToStandardInfoExternalId(CmsTrCtx* ctx) {
    if (m_recordTable == nullptr || m_parent == nullptr) {
        return REFS_ERROR(m_volume->GetLog(), api::kErrInvalid, kSource);
    }
    // The high part of a file's identifier names the directory it was created in. With identifier
    // {low 12, high 0x701} and parent 0x701 both home fields become 0; once the parent is 0x702
    // they become 12 and 0x701.
    if (m_parent->m_id.High == m_id.High) {
        HomeFileNumber = 0;
        HomeDirectory = 0;
    } else {
        HomeFileNumber = m_id.Low;
        HomeDirectory = m_id.High;
    }
    // The order must match the stored layout: 24 bytes covering current number, home number and
    // home directory. Writing only this range leaves the rest of the block untouched.
    const uint64_t words[3] = {CurrentFileNumber, HomeFileNumber, HomeDirectory};
    const Result status =
        m_recordTable->UpdateDataWithRoot(ctx, words, sizeof(words), kRefs3StdInfoExternalId);
    if (status != api::kOk) {
        return REFS_ERROR(m_volume->GetLog(), status, kSource);
    }
    return api::kOk;
}

// ---- the framework's view ----

Result CFileReFsRecord::GetObjectInfo(CmsTrCtx* ctx, FileInfo* info) {
    if (info == nullptr) {
        return REFS_ERROR(m_volume->GetLog(), api::kErrInvalid, kSource);
    }
    info->objectId = m_packedId;
    info->uid = 0;
    info->gid = 0;
    info->device = 0;
    info->mode = 0;
    info->creationTime = CreationTime;
    info->accessTime = AccessTime;
    info->writeTime = ModificationTime;
    info->changeTime = ChangeTime;
    info->attributes2 = Attributes;
    // The mask drops 0x10, 0x1000, 0x2000 and everything above 0xFFFF; the directory bit is
    // decided separately below. Cached attributes of 0x1021 become 0x21 and then 0x4000021.
    uint32_t attributes = (Attributes & 0xCFEF) + 0x4000000;
    if (IsDirectory() || (Attributes & kRefs3AttrDirectory) != 0) {
        attributes |= kRefs3AttrDirectory;
    }
    CmsStream* stream = DataStream();
    // An open stream knows the current sizes, so it is preferred. The cached fields serve
    // directories and files whose stream is not open.
    if (!IsDirectory() && stream != nullptr) {
        info->allocatedSize = stream->AllocatedSize();
        info->dataSize = stream->FileSize();
        info->driverValue64[0] = stream->ValidDataLength();
        info->driverValue64[1] = stream->AllocatedBytes();
    } else {
        info->allocatedSize = AllocatedSize;
        info->dataSize = Size;
        info->driverValue64[0] = Size;
        info->driverValue64[1] = AllocatedSize;
    }
    // Replaces the data size and valid length chosen above with a fixed 4096, whatever the stream
    // holds. The allocated sizes stay as they were.
    if ((Attributes & kRefs3AttrReparse) != 0) {
        info->dataSize = 4096;
        info->driverValue64[0] = 4096;
    }
    if ((Attributes & kRefs3AttrSparse) != 0) {
        attributes |= 0x800000;
    }
    // Recognising a special file needs its first bytes, and reading them needs a context. With a
    // null ctx the block is skipped, so mode and device stay 0.
    if (!IsDirectory() && stream != nullptr && ctx != nullptr) {
        const uint64_t size = stream->FileSize();
        uint8_t head[kRefs3DeviceDataLength] = {};
        uint32_t headLength = 0;
        const uint32_t kind = Attributes & kRefs1AttrSpecialMask;
        // The size is tested before anything is read, so ordinary files cost no read here. A link
        // candidate needs 8 bytes; a device file must have exactly the device data length.
        if (kind == kRefs3AttrSystem && size >= kRefs1LinkMinSize && size <= kRefs1LinkMaxSize) {
            headLength = 8;
        } else if (kind == kRefs3AttrDevice && size == kRefs3DeviceDataLength) {
            headLength = kRefs3DeviceDataLength;
        }
        size_t done = 0;
        // A failed or short read only empties the head and does not fail the whole query.
        if (headLength != 0 && (stream->Read(ctx, this, 0, head, headLength, &done) != api::kOk ||
                                done != headLength)) {
            headLength = 0;
        }
        uint32_t word = 0;
        uint16_t mode = 0;
        uint32_t device = 0;
        if (Refs1SpecialFile(Attributes, size, head, headLength, &word, &mode, &device)) {
            attributes |= word;
            info->mode = mode;
            info->device = device;
        }
        if (stream->ChecksumKind() != 0) {
            attributes |= kRefs3AttrIntegrity;
        }
    }
    info->attributes = attributes;
    // A file deleted while still open reports 0 links; every other one reports 1, whatever link
    // count is stored.
    info->links = IsUnlinked() ? 0 : 1;
    info->driverValue16 = 0;
    info->driverValue32[0] = 0;
    info->driverValue32[1] = 0;
    return api::kOk;
}

// Changes the cached fields first, then stores them in the volume's own transaction. The old times
// and attributes are kept aside so that a failed write does not leave the cache showing changes
// that were never stored.
Result CFileReFsRecord::SetObjectInfo(const FileInfo* info, uint32_t mask) {
    api::IBaseLog* log = m_volume->GetLog();
    CmsTrCtx* ctx = m_volume->GetVolumeContext();
    if (info == nullptr || ctx == nullptr) {
        return REFS_ERROR(log, api::kErrInvalid, kSource);
    }
    // Nothing would be stored: a change of a read-only volume is refused,
    // not reported as made.
    if (m_volume->IsReadOnly()) {
        return REFS_ERROR(log, api::kErrReadOnly, kSource);
    }
    constexpr uint32_t kPlain =
        kRefs3AttrReadOnly | kRefs3AttrHidden | kRefs3AttrSystem | kRefs3AttrArchive;
    const uint64_t oldTimes[4] = {CreationTime, ModificationTime, AccessTime, ChangeTime};
    const uint32_t oldAttributes = Attributes;
    // Bits 0x1, 0x80 and 0x100 exclude one another, and the first one found wins. With 0x1 only
    // the four plain bits are replaced: a sparse archive file given just read-only becomes sparse
    // and read-only.
    if ((mask & 0x1) != 0) {
        Attributes = (Attributes & ~kPlain) | (info->attributes & kPlain);
    } else if ((mask & 0x80) != 0) {
        Attributes |= info->attributes;
    } else if ((mask & 0x100) != 0) {
        Attributes &= ~info->attributes;
    }
    // Replaces the whole attribute word, so it overrides the outcome of the previous step. The
    // mode step below can still change the read-only bit afterwards.
    if ((mask & 0x2) != 0) {
        Attributes = info->attributes2;
    }
    if ((mask & 0x200) != 0) {
        if ((info->mode & kRefs3ModeWriteBits) != 0) {
            Attributes &= ~kRefs3AttrReadOnly;
        } else {
            Attributes |= kRefs3AttrReadOnly;
        }
    }
    if ((mask & 0x8) != 0) {
        CreationTime = info->creationTime;
    }
    if ((mask & 0x4) != 0) {
        ModificationTime = info->writeTime;
    }
    if ((mask & 0x10) != 0) {
        AccessTime = info->accessTime;
    }
    if ((mask & 0x20) != 0) {
        ChangeTime = info->changeTime;
    }
    Result status = api::kOk;
    // Everything that touches the tables is inside the loop, because an abort undoes the resize as
    // well and the second attempt must repeat it.
    for (uint32_t attempt = 0; attempt < 2; ++attempt) {
        status = api::kOk;
        if ((mask & kSetDataSize) != 0) {
            CmsStream* stream = DataStream();
            if (stream == nullptr) {
                status = api::kErrInvalid;
            } else {
                const uint64_t size = info->dataSize;
                status = stream->Resize(ctx, this, size, nullptr);
                if (status == api::kOk) {
                    // Has to come before the standard information is written, so that the new size
                    // is stored in the same transaction as the resize.
                    FollowStreamSizes();
                }
            }
        }
        if (status == api::kOk) {
            status = RefsUpdateStandardInformation(ctx);
        }
        if (status == api::kOk) {
            status = ctx->Commit();
        }
        if (status == api::kOk) {
            break;
        }
        // The failed attempt is undone before the log is dealt with, so the retry starts from the
        // last committed state.
        ctx->Abort();
        if (status != api::kNtLogFull) {
            break;
        }
        // A full log gets one more attempt, and only if the volume could deal with it. When the
        // second attempt also fills the log, the caller sees kErrFormatLimit and not the internal
        // status.
        if (attempt == 1 || m_volume->OnFullLog(ctx) != api::kOk) {
            status = api::kErrFormatLimit;
            break;
        }
    }
    ctx->Release();
    if (status != api::kOk) {
        // The cached fields keep what they had before the failing write.
        CreationTime = oldTimes[0];
        ModificationTime = oldTimes[1];
        AccessTime = oldTimes[2];
        ChangeTime = oldTimes[3];
        Attributes = oldAttributes;
        return REFS_ERROR(log, status, kSource);
    }
    return api::kOk;
}

// ---- the data stream ----

void CFileReFsRecord::FollowStreamSizes() {
    CmsStream* stream = DataStream();
    if (stream == nullptr) {
        return;
    }
    // The comparison avoids marking the record dirty when nothing changed, which would cause a
    // needless write of the standard information.
    if (AllocatedSize != stream->AllocatedSize() || Size != stream->FileSize()) {
        AllocatedSize = stream->AllocatedSize();
        Size = stream->FileSize();
        m_flags |= kRefs3FcbDirty;
    }
}

Result CFileReFsRecord::Read(CmsTrCtx* ctx, uint64_t offset, void* buffer, uint64_t length,
                             uint64_t* done) {
    CmsStream* stream = DataStream();
    if (stream == nullptr) {
        return REFS_ERROR(m_volume->GetLog(), api::kErrInvalid, kSource);
    }
    size_t n = 0;
    // The byte count is passed on even when the read fails, so a caller can see how much arrived
    // before the error.
    const Result status = stream->Read(ctx, this, offset, buffer, size_t(length), &n);
    if (done != nullptr) {
        *done = n;
    }
    return status;
}

Result CFileReFsRecord::Write(CmsTrCtx* ctx, uint64_t offset, const void* data, uint64_t length,
                              uint64_t* done) {
    if (done != nullptr) {
        *done = 0;
    }
    CmsStream* stream = DataStream();
    if (stream == nullptr) {
        return REFS_ERROR(m_volume->GetLog(), api::kErrInvalid, kSource);
    }
    // An empty write succeeds without reaching the stream, with a count of 0, but still requires
    // an open data stream.
    if (length == 0) {
        return api::kOk;
    }
    size_t n = 0;
    const Result status = stream->Write(ctx, this, offset, data, size_t(length), &n);
    // Runs after a failed write too, since part of the data may already have made the stream
    // longer. The stored information changes only when the record is next written back.
    FollowStreamSizes();
    if (done != nullptr) {
        *done = n;
    }
    return status;
}

// The requested allocation is ignored; only the size reaches the stream, and the cached allocation
// is then taken from what the stream reports.
Result CFileReFsRecord::Resize(CmsTrCtx* ctx, uint64_t size, uint64_t) {
    CmsStream* stream = DataStream();
    if (stream == nullptr) {
        return REFS_ERROR(m_volume->GetLog(), api::kErrInvalid, kSource);
    }
    const Result status = stream->Resize(ctx, this, size, nullptr);
    FollowStreamSizes();
    return status;
}

Result CFileReFsRecord::GetSize(uint64_t* size, uint64_t* validLength, uint64_t* allocatedSize) {
    CmsStream* stream = DataStream();
    if (stream == nullptr) {
        return REFS_ERROR(m_volume->GetLog(), api::kErrInvalid, kSource);
    }
    if (size != nullptr) {
        *size = Size;
    }
    if (validLength != nullptr) {
        *validLength = stream->ValidDataLength();
    }
    if (allocatedSize != nullptr) {
        *allocatedSize = AllocatedSize;
    }
    return api::kOk;
}

// Runs in the volume's own transaction and commits after a successful mapping, with the same
// single retry on a full log as SetObjectInfo. The second attempt fills the caller's map again, so
// a map is valid only when the call returns success.
Result CFileReFsRecord::GetMapEx(uint64_t offset, uint64_t length, uint32_t flags, MapInfo* map) {
    CmsStream* stream = DataStream();
    CmsTrCtx* ctx = m_volume->GetVolumeContext();
    if (stream == nullptr || ctx == nullptr) {
        return REFS_ERROR(m_volume->GetLog(), api::kErrInvalid, kSource);
    }
    Result status = api::kOk;
    for (uint32_t attempt = 0; attempt < 2; ++attempt) {
        status = stream->GetMapEx(ctx, this, offset, length, flags, map);
        if (status == api::kOk) {
            // Refreshes the cached sizes directly and, unlike FollowStreamSizes, does not mark the
            // record dirty.
            if ((flags & 0x1) != 0) {
                AllocatedSize = stream->AllocatedSize();
                Size = stream->FileSize();
            }
            status = ctx->Commit();
        }
        if (status == api::kOk) {
            break;
        }
        ctx->Abort();
        if (status != api::kNtLogFull) {
            break;
        }
        if (attempt == 1 || m_volume->OnFullLog(ctx) != api::kOk) {
            status = api::kErrFormatLimit;
            break;
        }
    }
    ctx->Release();
    return status;
}

}  // namespace VOZD
