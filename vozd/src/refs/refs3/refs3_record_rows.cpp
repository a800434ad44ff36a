// The rows a record writes and reads: attribute rows of its table,
// file-id and entry rows of a directory, moves and removal from disk.
#include <cstring>
#include <new>

#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_cursor.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_record.h"
#include "vozd/src/refs/refs3/refs3_stream.h"
#include "vozd/src/refs/refs3/refs3_table.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"
#include "vozd/src/refs/refs_key_fields.h"

namespace VOZD {

namespace {

// Changes the table rows that stand for a file or directory, through the tables its record holds.
// Edits go through InsertRow and DeleteRow, which pick the table call by table kind, and PinRow
// reads rows under a lookup stack taken from the transaction context. A directory's file-id rows
// lead from a file number to a name or to the directory the file moved to, so moving and deleting
// must keep them in step with the name rows and with the numbers in the record. Flush decides
// between writing back and deleting, and commits or aborts the context. The lookups at the end
// walk a record's attribute rows to serve named streams and link targets.
constexpr const char* kSource = "fsrefs";

// Lookups report a missing row with either of two statuses, so code that tolerates a missing row
// has to test for both.
bool IsNotFound(Result status) {
    return status == api::kNtNotFound || status == api::kNtNotFoundList;
}

}  // namespace

// ---- rows through the table kind ----

Result CFileReFsRecord::InsertRow(CmsTrCtx* ctx, CmsTable* table, const CmsRow& row) {
    // A null table is refused here, so callers can pass m_recordTable or m_directoryTable without
    // testing them first.
    if (table == nullptr) {
        return REFS_ERROR(m_volume->GetLog(), api::kErrInvalid, kSource);
    }
    // Meta tables and ordinary index tables have separate insert calls. DeleteRow makes the same
    // split, so a row is removed through the same kind of call that stored it.
    Result status =
        table->IsMetaTable()
            ? table->InsertMetaRow(ctx, &row, kRefs3RowInsertFlags, 0, nullptr, nullptr)
            : table->AddToIndex(ctx, &row, kRefs3RowInsertFlags, 0, nullptr, nullptr, nullptr, 0);
    // A row that is already there was not stored.
    if (status == kNtRowExists) {
        status = api::kNtObjectNameCollision;
    }
    return status;
}

Result CFileReFsRecord::DeleteRow(CmsTrCtx* ctx, CmsTable* table, const CmsKey& key) {
    if (table == nullptr) {
        return REFS_ERROR(m_volume->GetLog(), api::kErrInvalid, kSource);
    }
    return table->IsMetaTable() ? table->DeleteMetaRow(ctx, &key, 0)
                                : table->DeleteFromIndex(ctx, &key, 0);
}

// The row filled in here stays pinned through the caller's stack. The callers in this code take
// the stack with PopLookupStack, copy or test what they need, and only then call
// CleanupLookupStack and PushLookupStack; the row's pointers must not be used after that.
Result CFileReFsRecord::PinRow(CmsTrCtx* ctx, CmsTable* table, const CmsKey& key, uint32_t flags,
                               CmsRow* row, SmsLookupStack* stack) {
    if (table == nullptr) {
        return REFS_ERROR(m_volume->GetLog(), api::kErrInvalid, kSource);
    }
    return table->PinRow(ctx, &key, flags, row, stack, nullptr);
}

// ---- attribute rows ----

Result CFileReFsRecord::CreateIndex(CmsTrCtx* ctx) {
    uint8_t key[kRefs3IndexRootKeyLength];
    Refs3IndexRootKey(key);
    uint8_t value[kRefs3IndexRootLength];
    Refs1BuildIndexRootRow(value);
    const CmsRow row(key, sizeof(key), value, sizeof(value));
    return InsertRow(ctx, m_recordTable, row);
}

// Stores linkData as a resident value under the fixed link key of the record table. Empty data and
// data longer than 65535 bytes are refused before anything is allocated.
Result CFileReFsRecord::RefsCreateAttribute38(CmsTrCtx* ctx, const uint8_t* linkData,
                                              uint32_t length) {
    if (linkData == nullptr || length == 0 || length > 0xFFFF) {
        return REFS_ERROR(m_volume->GetLog(), api::kErrInvalid, kSource);
    }
    const uint32_t valueLength = Refs3ResidentValueLength(length);
    auto* value = static_cast<uint8_t*>(m_pMM->Malloc(valueLength, api::kMallocZero));
    if (value == nullptr) {
        return REFS_ERROR(m_volume->GetLog(), api::kErrNoMemory, kSource);
    }
    Refs3BuildResidentValue(value, linkData, length);
    const CmsKey key = s_LinkKey.Key();
    const CmsRow row(key.Data, key.Length, value, valueLength);
    const Result status = InsertRow(ctx, m_recordTable, row);
    // The value buffer belongs to this method and is freed whether or not the insert succeeded.
    m_pMM->Free(value);
    return status;
}

Result CFileReFsRecord::RefsDeleteAttributeRecord(CmsTrCtx* ctx) {
    return DeleteRow(ctx, m_recordTable, s_LinkKey.Key());
}

Result CFileReFsRecord::RefsInsertStreamAttribute(CmsTrCtx* ctx, uint16_t integrity) {
    // The schema of the extent table decides how long the value is. The stack buffer is sized for
    // the newer layout and only the first length bytes go into the row, so the newer length must
    // stay the larger of the two.
    const uint32_t length = m_volume->GetExtentTableSchema() == kRefs3NewerStreamSchema
                                ? kRefs3DataStreamValueLengthNewer
                                : kRefs3DataStreamValueLength;
    uint8_t value[kRefs3DataStreamValueLengthNewer];
    Refs3BuildDataStreamValue(value, length, integrity);
    const CmsKey key = s_DataStreamKey.Key();
    const CmsRow row(key.Data, key.Length, value, length);
    return InsertRow(ctx, m_recordTable, row);
}

// ---- file-id rows ----

Result CFileReFsRecord::RefsCreateFileId2(CmsTrCtx* ctx, const RefsNameKey* nameKey,
                                          const SmsBigIdentifier* forward, uint64_t fileNumber) {
    // Exactly one of nameKey and forward must be given: the comparison is true when both are null
    // and also when both are set. A name makes a row that leads to an entry of this directory, a
    // forward makes one that leads to a file number in another directory.
    if ((nameKey == nullptr) == (forward == nullptr) || m_directoryTable == nullptr) {
        return REFS_ERROR(m_volume->GetLog(), api::kErrInvalid, kSource);
    }
    const RefsFileIdKey key = Refs3MakeFileIdKey(fileNumber);
    if (forward != nullptr) {
        // Both key and value live on the stack here, since a forward has a fixed size; the name
        // form below depends on the name length and needs a heap buffer.
        const RefsFileIdForward value = Refs3MakeFileIdForward(forward->Low, forward->High);
        const CmsRow row(&key, sizeof(key), &value, sizeof(value));
        return InsertRow(ctx, m_directoryTable, row);
    }
    const uint32_t units = nameKey->Units();
    const uint32_t length = Refs1FileIdNameRowLength(units);
    auto* value = static_cast<uint8_t*>(m_pMM->Malloc(length, api::kMallocZero));
    if (value == nullptr) {
        return REFS_ERROR(m_volume->GetLog(), api::kErrNoMemory, kSource);
    }
    // The first four bytes of the key data hold the u16 key type and the u16 name flags, so the
    // name units start at offset 4.
    Refs1BuildFileIdNameRow(value, nameKey->KeyData() + 4, units);
    const CmsRow row(&key, sizeof(key), value, length);
    const Result status = InsertRow(ctx, m_directoryTable, row);
    m_pMM->Free(value);
    return status;
}

// Only id.Low goes into the key. The caller has to ask the record of the right directory, because
// id.High is not compared with anything. On return the row is pinned by the caller's stack, which
// the caller must clean up.
Result CFileReFsRecord::RefsFindFileId(CmsTrCtx* ctx, const SmsBigIdentifier& id,
                                       SmsLookupStack* stack, CmsRow* row) {
    const RefsFileIdKey key = Refs3MakeFileIdKey(id.Low);
    return PinRow(ctx, m_directoryTable,
                  CmsKey{sizeof(key), reinterpret_cast<const uint8_t*>(&key)}, 0, row, stack);
}

Result CFileReFsRecord::RefsDeleteFileId2(CmsTrCtx* ctx, uint64_t fileNumber) {
    const RefsFileIdKey key = Refs3MakeFileIdKey(fileNumber);
    return DeleteRow(ctx, m_directoryTable,
                     CmsKey{sizeof(key), reinterpret_cast<const uint8_t*>(&key)});
}

// The next free number is kept in two places, the standard information at the root of the record
// table and the payload of the directory's object record. Both are written from the same field so
// that they agree; the second write is skipped if the first fails.
Result CFileReFsRecord::PersistNextFileNumber(CmsTrCtx* ctx) {
    if (m_recordTable == nullptr || m_directoryTable == nullptr) {
        return REFS_ERROR(m_volume->GetLog(), api::kErrInvalid, kSource);
    }
    Result status = m_recordTable->UpdateDataWithRoot(ctx, &NextFileNumber, 8,
                                                      offsetof(RefsStdInfo, FileNumber));
    if (status == api::kOk) {
        status = m_directoryTable->MsUpdateObjectRecordPayload(ctx, &NextFileNumber);
    }
    return status;
}

// ---- directory rows ----

Result CFileReFsRecord::ComposeDirIndexEntry(CmsTrCtx*, const CmsRow& row, RefsComposeEntry* entry,
                                             uint64_t* fileNumber) {
    // The entry is composed from the row together with this directory's own id and its
    // CurrentFileNumber, so it has to be called on the record of the directory that holds the row.
    const Result status = Refs3ComposeEntry(row, m_id.High, CurrentFileNumber, entry, fileNumber);
    if (status != api::kOk) {
        return REFS_ERROR(m_volume->GetLog(), status, kSource);
    }
    return api::kOk;
}

// Composes a directory entry into a buffer that the caller keeps across calls. The buffer is
// reused while it is large enough and replaced when it is not, so the caller must pass the same
// pointer and size back each time and free the last buffer through the same memory manager.
Result CFileReFsRecord::ReallocateAndCopyIndexEntryIntoBuffer(CmsTrCtx* ctx, const CmsRow& row,
                                                              RefsComposeEntry** buffer,
                                                              uint32_t* size) {
    if (buffer == nullptr || size == nullptr) {
        return REFS_ERROR(m_volume->GetLog(), api::kErrInvalid, kSource);
    }
    RefsComposeEntry entry{};
    Result status = ComposeDirIndexEntry(ctx, row, &entry, nullptr);
    if (status != api::kOk) {
        return status;
    }
    // The name lies directly behind the fixed part, so a name of 10 units adds 20 bytes to
    // kRefs3ComposeEntryFixed.
    const uint32_t needed = kRefs3ComposeEntryFixed + entry.NameBytes;
    if (*buffer == nullptr || *size < needed) {
        // The old buffer is freed before the new one is requested, and pointer and size are
        // cleared first. If the allocation then fails, the caller is left with null and 0 and not
        // with a freed pointer.
        if (*buffer != nullptr) {
            m_pMM->Free(*buffer);
            *buffer = nullptr;
        }
        *size = 0;
        // The spare bytes let a somewhat longer name in a later call fit without another
        // allocation. The size reported back includes them.
        void* memory = m_pMM->Malloc(needed + kRefs3ComposeEntrySpare, api::kMallocZero);
        if (memory == nullptr) {
            return REFS_ERROR(m_volume->GetLog(), api::kErrNoMemory, kSource);
        }
        *buffer = static_cast<RefsComposeEntry*>(memory);
        *size = needed + kRefs3ComposeEntrySpare;
    }
    uint8_t* name = reinterpret_cast<uint8_t*>(*buffer) + kRefs3ComposeEntryFixed;
    if (entry.NameBytes != 0) {
        std::memcpy(name, entry.Name, entry.NameBytes);
    }
    // The entry has to point at its own copy of the name, because the composed one may refer to
    // the row, which can go away. The pointer leads into this same buffer, so a bytewise copy of
    // the buffer elsewhere would still point back here.
    entry.Name = name;
    **buffer = entry;
    return api::kOk;
}

// Checks that the key really leads to a directory link before deleting it. A row of another kind
// is left in place and the call still succeeds, while a missing row is reported as corruption.
Result CFileReFsRecord::RefsDeleteDirectoryLinkByRow(CmsTrCtx* ctx, const CmsKey& key) {
    CmsRow row;
    SmsLookupStack* stack = nullptr;
    Result status = ctx->PopLookupStack(&stack);
    if (status != api::kOk) {
        return REFS_ERROR(m_volume->GetLog(), status, kSource);
    }
    status = PinRow(ctx, m_directoryTable, key, kRefs3FullKeyLookupFlags, &row, stack);
    bool isLink = false;
    if (status == api::kOk) {
        // The u16 at key offset 0 must be the name key type and the u16 at offset 2 must carry the
        // directory bit. The length test comes first so that short keys are not read past their
        // end.
        isLink = row.Key.Length >= 4 && refs_keys::U16(row.Key, 0) == kRefs3KeyName &&
                 (refs_keys::U16(row.Key, 2) & kRefs3NameDirectory) != 0 &&
                 row.ValueLength >= sizeof(RefsDirLink);
    }
    // The stack is given back before the delete, so the row is no longer pinned when the tree is
    // changed. Only isLink and status are carried over, not the row.
    ctx->CleanupLookupStack(stack);
    ctx->PushLookupStack(stack);
    if (status == api::kOk && isLink) {
        status = DeleteRow(ctx, m_directoryTable, key);
    }
    if (IsNotFound(status)) {
        status = api::kNtFileCorrupt;
    }
    if (status != api::kOk) {
        return REFS_ERROR(m_volume->GetLog(), status, kSource);
    }
    return api::kOk;
}

Result CFileReFsRecord::RefsDeleteDirectoryLink(CmsTrCtx* ctx, const uint8_t* linkData,
                                                uint32_t length) {
    RefsLinkData head{};
    if (!Refs3ParseLinkData(linkData, length, &head, nullptr)) {
        return REFS_ERROR(m_volume->GetLog(), api::kNtFileCorrupt, kSource);
    }
    // The key is taken straight from the link data: four bytes of type and flags, then two bytes
    // per name unit. A name of 3 units gives a key of 10 bytes. The key points into linkData,
    // which must stay alive until the delete returns.
    const CmsKey key{uint32_t(head.NameUnits) * 2 + 4, linkData + kRefs3LinkKeyOffset};
    return RefsDeleteDirectoryLinkByRow(ctx, key);
}

// ---- moves ----

void CFileReFsRecord::RefsMoveTablesToParentTree(CmsTrCtx* ctx) {
    // Brings a file's tables under the tree of its present parent directory. Directories are
    // skipped, and so are records that lack a parent, a record table or an opened parent table.
    if (IsDirectory() || m_parent == nullptr || m_parent->m_directoryTable == nullptr ||
        m_recordTable == nullptr) {
        return;
    }
    CmsBPlusTable* tree = m_parent->m_directoryTable->TopTable();
    CmsBPlusTable* old = m_recordTable->Master();
    if (tree == old) {
        return;
    }
    // The run tables share the old master too; theirs go first.
    for (CmsStream::Link* link = m_streams.Next; link != &m_streams; link = link->Next) {
        CmsBPlusTable* runs = CmsStream::FromLink(link)->ExtentTable();
        if (runs != nullptr && runs->Master() == old) {
            runs->MoveToMaster(ctx, tree);
        }
    }
    m_recordTable->MoveToMaster(ctx, tree);
}

// Moves or renames a file. The target is the new parent, and the owner is the directory whose id
// is m_id.High and which keeps a row under the file's original number m_id.Low. Directories return
// success without any change.
Result CFileReFsRecord::RefsMoveFile(CmsTrCtx* ctx, CFileReFsRecord* target, CFileReFsRecord* owner,
                                     const uint16_t* name, uint32_t units) {
    if (IsDirectory()) {
        return api::kOk;
    }
    api::IBaseLog* log = m_volume->GetLog();
    if (target == nullptr || owner == nullptr || m_parent == nullptr ||
        target->m_directoryTable == nullptr || m_recordTable == nullptr) {
        return REFS_ERROR(log, api::kErrInvalid, kSource);
    }
    RefsNameKey* key = Refs1MakeNameKey(m_pMM, kRefs3NameFile, name, units);
    if (key == nullptr) {
        return REFS_ERROR(log, api::kErrNoMemory, kSource);
    }
    const CmsKey newKey = key->Key();
    // The table is reparented first, while m_parent and m_nameKey still describe the old place. If
    // this fails, freeing the new key is all the undoing the record's fields need.
    Result status = m_recordTable->Reparent(ctx, target->m_directoryTable, &newKey);
    if (status != api::kOk) {
        Refs1FreeNameKey(m_pMM, key);
        return status;
    }
    CFileReFsRecord* oldParent = m_parent;
    RefsNameKey* oldKey = m_nameKey;
    // The old parent and key stay until the move is through.
    oldParent->AddRef();
    m_nameKey = key;
    SetParent(target);
    // These four values are the in-memory state changed below, saved so that the failure branch
    // can put them back.
    const uint64_t oldCurrent = CurrentFileNumber;
    const uint64_t oldHomeNumber = HomeFileNumber;
    const uint64_t oldHomeDirectory = HomeDirectory;
    const uint64_t oldNext = target->NextFileNumber;
    if (target == oldParent) {
        status = target->RefsCreateFileId2(ctx, key, nullptr, CurrentFileNumber);
    } else {
        // When the old parent is the owner, its row is the one under m_id.Low, and that is
        // replaced further down. Any other old parent holds a row under CurrentFileNumber, which
        // ends with the move.
        if (oldParent != owner) {
            status = oldParent->RefsDeleteFileId2(ctx, CurrentFileNumber);
        }
        if (status == api::kOk) {
            if (target == owner) {
                // Back in its owning directory the file uses its original number again, and zero
                // home fields mark that it is at home.
                CurrentFileNumber = m_id.Low;
                HomeFileNumber = 0;
                HomeDirectory = 0;
            } else {
                // Away from home the file takes a fresh number in the target and remembers its
                // original id. For example, a file with Low 7 and High 1536 moved to a directory
                // whose next number is 12 gets CurrentFileNumber 12, HomeFileNumber 7 and
                // HomeDirectory 1536, and the target's next number becomes 13.
                CurrentFileNumber = target->NextFileNumber++;
                HomeFileNumber = m_id.Low;
                HomeDirectory = m_id.High;
                status = target->RefsCreateFileId2(ctx, key, nullptr, CurrentFileNumber);
                if (status == api::kOk) {
                    // The raised counter must reach the tables as well, or a later open could hand
                    // out the same number again.
                    status = target->PersistNextFileNumber(ctx);
                }
            }
        }
        if (status == api::kOk) {
            // The three words are written as one block, so their order here must match the layout
            // at kRefs3StdInfoExternalId.
            const uint64_t words[3] = {CurrentFileNumber, HomeFileNumber, HomeDirectory};
            status = m_recordTable->UpdateDataWithRoot(ctx, words, sizeof(words),
                                                       kRefs3StdInfoExternalId);
        }
        if (status == api::kOk) {
            // The owning directory's row under the home number says where
            // the file lives now.
            status = owner->RefsDeleteFileId2(ctx, m_id.Low);
            if (IsNotFound(status)) {
                status = api::kOk;
            }
            if (status == api::kOk) {
                if (target == owner) {
                    status = owner->RefsCreateFileId2(ctx, key, nullptr, m_id.Low);
                } else {
                    // Continuing the example, the owner's row 7 now holds the number 12 and the
                    // target's id, so a lookup by the original id can still find the file.
                    const SmsBigIdentifier forward{CurrentFileNumber, target->m_id.High};
                    status = owner->RefsCreateFileId2(ctx, nullptr, &forward, m_id.Low);
                }
            }
        }
    }
    if (status != api::kOk) {
        // Puts back the record's numbers, name key and parent, and the target's counter. The old
        // key was kept alive for this and is freed only on the success path.
        CurrentFileNumber = oldCurrent;
        HomeFileNumber = oldHomeNumber;
        HomeDirectory = oldHomeDirectory;
        target->NextFileNumber = oldNext;
        m_nameKey = oldKey;
        Refs1FreeNameKey(m_pMM, key);
        SetParent(oldParent);
        oldParent->Release();
        return REFS_ERROR(log, status, kSource);
    }
    Refs1FreeNameKey(m_pMM, oldKey);
    oldParent->Release();
    return api::kOk;
}

// Marks the record changed in memory only; the rows are written by a later Flush or FlushIndex.
// ChangeTime moves with each call, ModificationTime only when changeBits asks for it.
void CFileReFsRecord::RefsUpdateFcb(CFileReFsRecord* second, uint32_t changeBits) {
    const uint64_t now = Now();
    ChangeTime = now;
    if ((changeBits & kRefs3ChangeWriteTime) != 0) {
        ModificationTime = now;
    }
    ChangeBits |= changeBits;
    m_flags |= kRefs3FcbDirty;
    if (second != nullptr) {
        second->m_flags |= kRefs3FcbChildMoved;
    }
}

Result CFileReFsRecord::RefsUpdateDuplicateInfo(CmsTrCtx* ctx, void* context, CFileReFsRecord*) {
    // Applies only to directories other than the root on a writable volume, and only when no
    // context is passed. In other cases there is nothing to do and the call succeeds.
    if ((m_volume->GetVolumeFlags() & 0x2) != 0 || m_volume->IsReadOnly() || !IsDirectory() ||
        m_id.High == kRefs3RootDirectory || context != nullptr) {
        return api::kOk;
    }
    CmsRow row;
    SmsLookupStack* stack = nullptr;
    Result status = ctx->PopLookupStack(&stack);
    if (status != api::kOk) {
        return status;
    }
    status = PinRow(ctx, m_recordTable, s_LinkKey.Key(), 0, &row, stack);
    ctx->CleanupLookupStack(stack);
    ctx->PushLookupStack(stack);
    if (status == api::kOk) {
        // The pending mark is cleared only when the link row was found. A missing row is no error,
        // but the mark then stays set.
        m_flags &= ~kRefs3FcbDuplicatePending;
    }
    return IsNotFound(status) ? api::kOk : status;
}

// ---- write back and removal ----

Result CFileReFsRecord::Flush(CmsTrCtx* ctx, int32_t closing) {
    // Writes a live record back, or deletes an unlinked one once its last user closes it. Except
    // on a read-only volume, the context is committed on success and aborted on failure, so
    // earlier uncommitted work in the same context shares that fate.
    if (ctx == nullptr) {
        return REFS_ERROR(m_volume->GetLog(), api::kErrInvalid, kSource);
    }
    Result status = api::kOk;
    if (m_volume->IsReadOnly()) {
        // Nothing of a read-only volume is written back.
        return api::kOk;
    }
    if (!IsUnlinked()) {
        if (IsDirty()) {
            // The standard information lies in the record table, so it is brought up to date
            // before the trees are written out below.
            status = RefsUpdateStandardInformation(ctx);
        }
        if (status == api::kOk && m_directoryTable != nullptr) {
            status = m_directoryTable->UpdateTree(ctx, nullptr, 1, nullptr, nullptr);
        }
        if (status == api::kOk && m_recordTable != nullptr) {
            status = m_recordTable->UpdateTree(ctx, nullptr, 1, nullptr, nullptr);
        }
    } else if (closing == m_refCount) {
        if (IsDirectory() && IsDirty()) {
            status = RefsUpdateStandardInformation(ctx);
            if (status == api::kOk) {
                status = ctx->Commit();
            }
        }
        if (status == api::kOk) {
            status = Delete(ctx);
        }
        if (status == api::kOk) {
            // Clearing the bit keeps a later Flush from deleting again. Delete has by then dropped
            // both tables and the dirty flag, so such a Flush only commits.
            m_state &= ~kRefs3RecUnlinked;
        }
    }
    if (status != api::kOk) {
        ctx->Abort();
        return REFS_ERROR(m_volume->GetLog(), status, kSource);
    }
    return ctx->Commit();
}

Result CFileReFsRecord::FlushIndex(CmsTrCtx* ctx, uint32_t flags, bool* outFlag) {
    if (m_directoryTable == nullptr) {
        return api::kNtFileClosed;
    }
    // With nonzero flags the standard information is written and committed first, so it is already
    // stored if the tree update fails. The tree update itself is not committed here.
    if (flags != 0 && IsDirty()) {
        Result status = RefsUpdateStandardInformation(ctx);
        if (status == api::kOk) {
            status = ctx->Commit();
        }
        if (status != api::kOk) {
            return status;
        }
    }
    return m_directoryTable->UpdateTree(ctx, nullptr, flags, nullptr, outFlag);
}

// Chooses the removal by kind and finishes the transaction. The parent must be set, as both
// removal methods use its directory table without testing m_parent.
Result CFileReFsRecord::Delete(CmsTrCtx* ctx) {
    api::IBaseLog* log = m_volume->GetLog();
    if (m_parent == nullptr) {
        return REFS_ERROR(log, api::kErrInvalid, kSource);
    }
    Result status = IsDirectory() ? DeleteDirectory(ctx) : DeleteFile(ctx);
    if (status != api::kOk) {
        ctx->Abort();
        return REFS_ERROR(log, status, kSource);
    }
    status = ctx->Commit();
    if (status == api::kOk) {
        // Nothing of the object is left to write back.
        m_flags &= ~kRefs3FcbDirty;
        SetRecordTable(nullptr);
        SetDirectoryTable(nullptr);
    }
    return status;
}

// Removes the name row in the parent first, then the record table, then the row under which the
// directory table holds its attribute table, and the directory table itself last. Each step runs
// only if the one before it succeeded, and Delete aborts the context on failure.
Result CFileReFsRecord::DeleteDirectory(CmsTrCtx* ctx) {
    if (m_nameKey == nullptr || m_directoryTable == nullptr || m_recordTable == nullptr ||
        m_parent->m_directoryTable == nullptr) {
        return api::kErrInvalid;
    }
    Result status = DeleteRow(ctx, m_parent->m_directoryTable, m_nameKey->Key());
    if (status == api::kOk) {
        status = m_recordTable->DeleteTable(ctx);
    }
    if (status == api::kOk) {
        status = DeleteRow(ctx, m_directoryTable,
                           CmsKey{4, reinterpret_cast<const uint8_t*>(&kRefs3AttributeTableKey)});
    }
    if (status == api::kOk) {
        status = m_directoryTable->DeleteTable(ctx);
    }
    return status;
}

// Frees the file's data first, then its run tables, its file-id rows, its record table and finally
// its name in the parent. The early steps commit as they go, so a failure later on does not bring
// back data that was already cut off.
Result CFileReFsRecord::DeleteFile(CmsTrCtx* ctx) {
    if (m_nameKey == nullptr || m_recordTable == nullptr || m_parent->m_directoryTable == nullptr) {
        return api::kErrInvalid;
    }
    Result status = api::kOk;
    for (CmsStream::Link* link = m_streams.Next; link != &m_streams && status == api::kOk;
         link = link->Next) {
        CmsStream* stream = CmsStream::FromLink(link);
        // Each stream is cut to size 0 and committed on its own, which keeps the transactions
        // small when a file has many streams.
        status = stream->Resize(ctx, this, 0, nullptr);
        if (status == api::kOk) {
            if (stream == DataStream()) {
                // The record keeps sizes of its own for the main data stream, so they are brought
                // in line before the commit.
                FollowStreamSizes();
            }
            status = ctx->Commit();
        }
    }
    // The run tables are dropped in a second pass, when each stream has been emptied and no longer
    // needs its table.
    for (CmsStream::Link* link = m_streams.Next; link != &m_streams && status == api::kOk;
         link = link->Next) {
        CmsBPlusTable* table = CmsStream::FromLink(link)->ExtentTable();
        if (table != nullptr) {
            status = table->DeleteTable(ctx);
        }
    }
    if (status == api::kOk) {
        status = ctx->Commit();
    }
    if (status != api::kOk) {
        return status;
    }
    // The stream objects still refer to the run tables just deleted, so they are let go before the
    // record goes on.
    ReleaseStreams();
    CFileReFsRecord* owner = nullptr;
    CFileReFsRecord* opened = nullptr;
    // When the parent's id matches m_id.High the file is at home and one directory holds its only
    // file-id row. Otherwise two rows exist: one in the owner under m_id.Low and one in the parent
    // under CurrentFileNumber.
    if (m_parent->m_id.High == m_id.High) {
        owner = m_parent;
    } else {
        // The owning directory, opened by its id for this when nobody holds
        // it; a missing one is skipped.
        opened = m_volume->CreateFileReFsRecord(SmsBigIdentifier{0, m_id.High});
        // A record without a directory table has not been opened yet. If opening fails, the
        // reference is released and the owner counts as missing, so the file can still be deleted.
        if (opened != nullptr && opened->m_directoryTable == nullptr &&
            opened->RefsOpenFile(ctx, nullptr) != api::kOk) {
            opened->Release();
            opened = nullptr;
        }
        owner = opened;
    }
    if (owner != nullptr) {
        // For the file from the move example, with original number 7 and current number 12, this
        // removes row 7 from the owner and the step below removes row 12 from the parent. At home
        // only the first delete runs.
        status = owner->RefsDeleteFileId2(ctx, owner == m_parent ? CurrentFileNumber : m_id.Low);
        if (IsNotFound(status)) {
            status = api::kOk;
        }
    }
    // This also runs when the owner is null, so the parent's row goes even if the owning directory
    // could not be opened.
    if (status == api::kOk && owner != m_parent) {
        status = m_parent->RefsDeleteFileId2(ctx, CurrentFileNumber);
        if (IsNotFound(status)) {
            status = api::kOk;
        }
    }
    if (opened != nullptr) {
        // Its changed rows are written before nobody holds it.
        if (status == api::kOk) {
            // The closing count 0 matters only for an unlinked record; an ordinary directory is
            // simply written back and committed here. That commit also takes in the row deletes
            // made so far in this context.
            status = opened->Flush(ctx, 0);
        }
        opened->Release();
    }
    if (status == api::kOk) {
        status = m_recordTable->DeleteTable(ctx);
    }
    if (status == api::kOk) {
        // The name goes last, so within this transaction the file can still be found through its
        // parent until the rest has succeeded.
        status = DeleteRow(ctx, m_parent->m_directoryTable, m_nameKey->Key());
    }
    return status;
}

// ---- attribute lookup ----

void CFileReFsRecord::PrepareContextForUse(AttributeContext* context) {
    if (context != nullptr) {
        context->UnpinPinnedRowInContext(nullptr);
    }
}

// Starts a new search: whatever the context still pins or enumerates is dropped first, so that the
// call below sees no cursor and opens one. Use RefsLookupNextInFileRecord with the same context to
// go on from a hit.
Result CFileReFsRecord::RefsLookupInFileRecord(CmsTrCtx* ctx, uint32_t type, const uint16_t* name,
                                               uint32_t units, bool flag,
                                               AttributeContext* context) {
    if (context == nullptr) {
        return REFS_ERROR(m_volume->GetLog(), api::kErrInvalid, kSource);
    }
    context->UnpinPinnedRowInContext(ctx);
    context->EndAndCleanupEnumeration();
    return RefsLookupNextInFileRecord(ctx, type, name, units, flag, context);
}

// Returns the next attribute row that fits the type and, if given, the name. The context carries
// the cursor between calls, so type and name should stay the same for the whole search. Type 0
// accepts each row and ignores the name.
Result CFileReFsRecord::RefsLookupNextInFileRecord(CmsTrCtx* ctx, uint32_t type,
                                                   const uint16_t* name, uint32_t units, bool,
                                                   AttributeContext* context) {
    api::IBaseLog* log = m_volume->GetLog();
    if (context == nullptr || m_recordTable == nullptr || type > 0xFFFF) {
        return REFS_ERROR(log, api::kErrInvalid, kSource);
    }
    Result status = api::kOk;
    if (context->Cursor == nullptr) {
        CmsKey key{};
        status = context->SearchKey.Init(uint16_t(type), nullptr, 0, &key, nullptr);
        if (status != api::kOk) {
            return REFS_ERROR(log, status, kSource);
        }
        void* memory = m_pMM->Malloc(sizeof(CmsRowWithBuffer));
        if (memory == nullptr) {
            return REFS_ERROR(log, api::kErrNoMemory, kSource);
        }
        context->EnumRow = new (memory) CmsRowWithBuffer(m_pMM);
        // The flag is set as soon as the row exists, so the context knows about it even if
        // creating the cursor fails afterwards.
        context->Flags |= kRefs3AttrEnumRow;
        // Every row from the first key of the type on (the search key, kept
        // in the context while the cursor lives); the type and name are
        // checked here.
        static const uint8_t kFirstKey[4] = {};
        const CmsRow startRow(type != 0 ? key.Data : kFirstKey, type != 0 ? 6 : 4, nullptr, 0);
        auto* cursor = new (m_pMM) CmsMatchAllCursor(m_pMM);
        if (cursor == nullptr) {
            return REFS_ERROR(log, api::kErrNoMemory, kSource);
        }
        cursor->ReInit(m_recordTable, &startRow);
        context->Cursor = cursor;
        context->CursorTable = m_recordTable;
        context->Flags |= kRefs3AttrCursor;
    }
    const uint32_t nameBytes = units * 2;
    for (uint32_t rows = 0;; ++rows) {
        // A bound on the rows read in one call. A damaged tree that leads the cursor in a circle
        // ends as corruption after 1048576 rows instead of looping forever.
        if (rows == (1u << 20)) {
            status = api::kNtFileCorrupt;
            break;
        }
        // The first read after opening the cursor must not step, or the row it stands on would be
        // lost. Once a row was returned or skipped, the cursor has to step first.
        const uint32_t flags =
            kRefs3EnumForward | (context->FoundKey != nullptr || rows != 0 ? kRefs3EnumStep : 0);
        status = m_recordTable->Enumerate(ctx, context->Cursor, flags, context->EnumRow, 0);
        if (status != api::kOk) {
            break;
        }
        const CmsRow& row = context->EnumRow->Row;
        const uint32_t found = Refs3AttributeType(row.Key);
        if (type != 0 && found != type) {
            // Rows come in ascending order of type, so the first larger type ends the search.
            // Looking for type 5, a row of type 3 is skipped and one of type 7 means that no more
            // will follow.
            if (found > type) {
                status = api::kNtNoMoreMatches;
                break;
            }
            continue;
        }
        if (type != 0 && name != nullptr &&
            (row.Key.Length != 4 + nameBytes ||
             std::memcmp(row.Key.Data + 4, name, nameBytes) != 0)) {
            continue;
        }
        // These pointers lead into the row kept in the context and hold only until the next lookup
        // or cleanup. Callers copy what they want to keep.
        context->FoundKey = row.Key.Data;
        context->FoundKeyLength = row.Key.Length;
        context->FoundValue = row.Value;
        context->FoundValueLength = row.ValueLength;
        return api::kOk;
    }
    // The found fields are cleared on each way out without a hit, so that a caller cannot take up
    // the previous row by mistake.
    context->FoundKey = nullptr;
    context->FoundValue = nullptr;
    context->FoundKeyLength = 0;
    context->FoundValueLength = 0;
    // Running out of rows is the normal end of a search and is returned without a log entry.
    if (status == api::kNtNoMoreMatches) {
        return api::kNtNotFoundList;
    }
    return REFS_ERROR(log, status, kSource);
}

// ---- named streams ----

Result CFileReFsRecord::ListStreams(void* buffer, uint32_t size, uint32_t* length, uint32_t* count,
                                    uint8_t* kind) {
    // GetVolumeContext hands out a context that has to be released, which is done after the
    // attribute context has been cleaned up with it.
    CmsTrCtx* ctx = m_volume->GetVolumeContext();
    if (ctx == nullptr || m_recordTable == nullptr) {
        return REFS_ERROR(m_volume->GetLog(), api::kErrInvalid, kSource);
    }
    if (kind != nullptr) {
        *kind = 2;
    }
    uint32_t used = 0;
    uint32_t names = 0;
    AttributeContext context(m_pMM);
    Result status =
        RefsLookupInFileRecord(ctx, kRefs3AttrTypeNamedStream, nullptr, 0, false, &context);
    while (status == api::kOk) {
        const uint32_t nameBytes = context.FoundKeyLength > 4 ? context.FoundKeyLength - 4 : 0;
        // A row without a name, or with an odd number of name bytes, is passed over and not
        // counted.
        if (nameBytes >= 2 && nameBytes % 2 == 0) {
            // Each name is followed by a two-byte terminator. The name "ab" has a key of 8 bytes,
            // of which 4 are the name, so it takes 6 bytes in the buffer.
            const uint32_t need = nameBytes + 2;
            used += need;
            // With a null buffer nothing is copied and the sizes are only added up, so a caller
            // can measure first and call again with enough room.
            if (buffer != nullptr) {
                if (used > size) {
                    // The names that fitted are already in the buffer. The reported length then
                    // includes the first name that did not fit, while the count does not.
                    status = api::kErrMoreData;
                    break;
                }
                auto* out = static_cast<uint8_t*>(buffer) + (used - need);
                std::memcpy(out, context.FoundKey + 4, nameBytes);
                out[nameBytes] = 0;
                out[nameBytes + 1] = 0;
            }
            ++names;
        }
        status =
            RefsLookupNextInFileRecord(ctx, kRefs3AttrTypeNamedStream, nullptr, 0, false, &context);
    }
    context.RefsCleanupAttributeContext(ctx);
    ctx->Release();
    // The end of the enumeration is the expected result, also for a file without named streams.
    if (status == api::kNtNotFoundList) {
        status = api::kOk;
    }
    if (length != nullptr) {
        *length = used;
    }
    if (count != nullptr) {
        *count = names;
    }
    return status;
}

// Reads from a named stream whose data lies inside its attribute row. Kind 2 means that the name
// is already in UTF-16, and nameLength counts bytes for either kind. done is 0 unless bytes were
// copied.
Result CFileReFsRecord::ReadStream(uint8_t kind, const void* name, uint32_t nameLength,
                                   uint64_t offset, void* buffer, uint32_t size, uint32_t* done) {
    api::IBaseLog* log = m_volume->GetLog();
    CmsTrCtx* ctx = m_volume->GetVolumeContext();
    if (done != nullptr) {
        *done = 0;
    }
    if (ctx == nullptr || name == nullptr || nameLength == 0 || m_recordTable == nullptr ||
        (buffer == nullptr && size != 0)) {
        return REFS_ERROR(log, api::kErrInvalid, kSource);
    }
    // The name as UTF-16 units.
    uint16_t units[kRefs3MaxStreamNameUnits + 1];
    uint32_t count = 0;
    if (kind == 2) {
        if (nameLength % 2 != 0) {
            return REFS_ERROR(log, api::kErrInvalid, kSource);
        }
        count = nameLength / 2;
        if (count > kRefs3MaxStreamNameUnits) {
            return api::kErrNameTooLong;
        }
        std::memcpy(units, name, nameLength);
    } else {
        // A byte name is UTF-8: converted through the volume's strings.
        api::IBaseStringManager* sm = m_volume->GetStringManager();
        uint64_t needed = 0;
        if (sm == nullptr) {
            return REFS_ERROR(log, api::kErrInvalid, kSource);
        }
        (void)sm->Convert(api::kStrUtf8, name, nameLength, api::kStrUtf16, nullptr, 0, &needed);
        // The first conversion only measures. The length is checked against the limit before the
        // second one writes into the fixed array.
        if (needed > kRefs3MaxStreamNameUnits) {
            return api::kErrNameTooLong;
        }
        uint64_t made = 0;
        if (needed == 0 ||
            sm->Convert(api::kStrUtf8, name, nameLength, api::kStrUtf16, units,
                        kRefs3MaxStreamNameUnits + 1, &made) != api::kOk ||
            made > kRefs3MaxStreamNameUnits) {
            return REFS_ERROR(log, api::kErrInvalid, kSource);
        }
        count = uint32_t(made);
    }
    uint8_t key[4 + kRefs3MaxStreamNameUnits * 2];
    // The name becomes part of the row key, so the stream is found by one exact lookup and not by
    // walking the attributes.
    const uint32_t keyLength = Refs3BuildAttributeKey(key, kRefs3AttrTypeNamedStream, units, count);
    CmsRow row;
    SmsLookupStack* stack = nullptr;
    Result status = ctx->PopLookupStack(&stack);
    if (status == api::kOk) {
        status = PinRow(ctx, m_recordTable, CmsKey{keyLength, key}, 0, &row, stack);
        if (status == api::kOk) {
            // The value: u16 descriptor offset at 8; the descriptor (its
            // length the u32 at value offset 4) starts with its header
            // length, holds at 12 a u32 that stays inside the value with
            // it, and at 28 the data length; the data follows the header.
            const uint8_t* v = row.Value;
            const uint32_t n = row.ValueLength;
            bool ok = v != nullptr && n >= 10;
            uint32_t dataOffset = 0;
            uint32_t dataLength = 0;
            if (ok) {
                uint16_t descriptor = 0;
                uint32_t descriptorLength = 0;
                std::memcpy(&descriptor, v + 8, 2);
                std::memcpy(&descriptorLength, v + 4, 4);
                // The minimum of 48 covers the fields read below, the last of which ends at
                // descriptor offset 32. The sum is formed in 64 bits: a descriptor at 12 with
                // length 60 needs a value of at least 72 bytes.
                ok = descriptor >= 11 && descriptorLength >= 48 &&
                     uint64_t{descriptor} + descriptorLength <= n;
                if (ok) {
                    uint32_t header = 0;
                    uint32_t at12 = 0;
                    std::memcpy(&header, v + descriptor, 4);
                    std::memcpy(&at12, v + descriptor + 12, 4);
                    std::memcpy(&dataLength, v + descriptor + 28, 4);
                    dataOffset = descriptor + header;
                    // Checking the 64-bit sum also shows that the 32-bit dataOffset did not wrap,
                    // because descriptor plus header is then no larger than the value length.
                    ok = uint64_t{descriptor} + header + at12 <= n &&
                         uint64_t{dataOffset} + dataLength <= n;
                }
            }
            if (!ok) {
                status = api::kErrNotSupported;
            } else if (offset < dataLength) {
                uint64_t copy = dataLength - offset;
                if (copy > size) {
                    copy = size;
                }
                std::memcpy(buffer, v + dataOffset + offset, size_t(copy));
                if (done != nullptr) {
                    *done = uint32_t(copy);
                }
            }
        }
        // The bytes were copied while the row was still pinned. The stack goes back to the context
        // whether or not the lookup succeeded.
        ctx->CleanupLookupStack(stack);
        ctx->PushLookupStack(stack);
    }
    ctx->Release();
    return status;
}

// Checks the arguments and then reports that writing is not supported; nothing on the volume
// changes.
Result CFileReFsRecord::WriteStream(uint8_t, const void* name, uint32_t nameLength) {
    if (name == nullptr || nameLength == 0) {
        return REFS_ERROR(m_volume->GetLog(), api::kErrInvalid, kSource);
    }
    return api::kErrNotSupported;
}

// As with WriteStream, bad arguments and the missing support give different results, and no row is
// touched.
Result CFileReFsRecord::RemoveStream(uint8_t, const void* name, uint32_t nameLength) {
    if (name == nullptr || nameLength == 0) {
        return REFS_ERROR(m_volume->GetLog(), api::kErrInvalid, kSource);
    }
    return api::kErrNotSupported;
}

// ---- links ----

Result CFileReFsRecord::ReadSymLink(void* buffer, uint32_t size, uint32_t* length) {
    api::IBaseLog* log = m_volume->GetLog();
    CmsTrCtx* ctx = m_volume->GetVolumeContext();
    if (length != nullptr) {
        *length = 0;
    }
    if (ctx == nullptr || buffer == nullptr || size == 0) {
        return REFS_ERROR(log, api::kErrInvalid, kSource);
    }
    // The buffer holds an empty string from here on, so a file that turns out not to be a link
    // returns success with an empty target and length 0.
    static_cast<char*>(buffer)[0] = 0;
    uint8_t* data = nullptr;  // the bytes the name lies in
    uint32_t dataLength = 0;
    uint32_t nameOffset = 0;
    uint32_t nameBytes = 0;
    Result status = api::kOk;
    // A link target comes from one of two places: the reparse attribute if the file has that
    // attribute bit, otherwise the main data stream if it begins with the link signature.
    if ((Attributes & kRefs3AttrReparse) != 0) {
        CmsRow row;
        SmsLookupStack* stack = nullptr;
        status = ctx->PopLookupStack(&stack);
        if (status == api::kOk) {
            status = PinRow(ctx, m_recordTable, s_ReparseKey.Key(), 0, &row, stack);
            if (status == api::kOk && row.ValueLength > 16) {
                uint32_t at = 0;
                // The u32 at offset 8 of the value says where the reparse data begins. It is
                // copied out up to the end of the value, so that the row can be unpinned before
                // the data is parsed.
                std::memcpy(&at, row.Value + 8, 4);
                if (at < row.ValueLength) {
                    dataLength = row.ValueLength - at;
                    data = static_cast<uint8_t*>(m_pMM->Malloc(dataLength));
                    if (data == nullptr) {
                        status = api::kErrNoMemory;
                    } else {
                        std::memcpy(data, row.Value + at, dataLength);
                    }
                }
            }
            ctx->CleanupLookupStack(stack);
            ctx->PushLookupStack(stack);
        }
        // The attribute bit may be set without a reparse row being there; the file is then treated
        // as having no target.
        if (IsNotFound(status) || status == api::kNtNoMoreMatches) {
            status = api::kOk;
        }
        if (data != nullptr && dataLength >= 4) {
            uint32_t tag = 0;
            uint16_t w12 = 0;
            uint16_t w14 = 0;
            uint16_t w4 = 0;
            std::memcpy(&tag, data, 4);
            if (dataLength >= 16) {
                // In the reparse layout of Windows, offsets 12 and 14 hold the offset and the byte
                // length of the print name, and this is the name that is returned.
                std::memcpy(&w12, data + 12, 2);
                std::memcpy(&w14, data + 14, 2);
            }
            if (dataLength >= 6) {
                std::memcpy(&w4, data + 4, 2);
            }
            if (tag == kRefs3TagSymLink && dataLength > 16) {
                // The name area of a symbolic link starts at 20, behind a flags word that mount
                // points do not have, hence 16 in the next case. A print name offset of 8 gives 28
                // here and 24 there.
                nameOffset = uint32_t(w12) + 20;
                nameBytes = w14;
            } else if ((tag == kRefs3TagMountPoint || tag == 0x80000000) && dataLength > 16) {
                nameOffset = uint32_t(w12) + 16;
                nameBytes = w14;
            } else if ((tag & 0x80000000) == 0 && (tag & 0x20000000) != 0 && dataLength > 24 &&
                       w4 >= 24) {
                // Tags without the top bit use the longer header with a GUID, so the data begins
                // at 24 instead of 8.
                nameOffset = 24;
                nameBytes = uint32_t(w4) - 24;
            }
        }
    } else {
        CmsStream* stream = DataStream();
        const uint64_t streamSize = stream != nullptr ? stream->FileSize() : 0;
        // The size limits keep ordinary large files from being read whole. The lower one must stay
        // at 8 or more, because the signature takes the first 8 bytes.
        if (streamSize >= kRefs3SymLinkMinData && streamSize <= kRefs3SymLinkMaxData) {
            dataLength = uint32_t(streamSize);
            data = static_cast<uint8_t*>(m_pMM->Malloc(dataLength));
            size_t got = 0;
            if (data == nullptr) {
                status = api::kErrNoMemory;
            } else {
                status = stream->Read(ctx, this, 0, data, dataLength, &got);
                // The size was known in advance, so a short read means that the stream and its
                // recorded size disagree.
                if (status == api::kOk && got != dataLength) {
                    status = api::kNtFileCorrupt;
                }
            }
            uint64_t signature = 0;
            if (status == api::kOk) {
                std::memcpy(&signature, data, 8);
            }
            if (status == api::kOk && signature == kRefs3LinkSignature) {
                nameOffset = 8;
                nameBytes = dataLength - 8;
            }
        }
    }
    // The name must lie wholly inside the copied data; the sum is taken in 64 bits so that large
    // values cannot wrap. If no case above matched, nameBytes is still 0 and the target stays
    // empty.
    if (status == api::kOk && nameBytes >= 2 && uint64_t{nameOffset} + nameBytes <= dataLength) {
        uint32_t units = nameBytes / 2;
        const uint8_t* name = data + nameOffset;
        uint16_t last = 0;
        std::memcpy(&last, name + (units - 1) * 2, 2);
        // One trailing zero unit is dropped if present. A name of 6 bytes that ends in a zero unit
        // has 3 units and is converted as 2.
        if (last == 0) {
            --units;
        }
        api::IBaseStringManager* sm = m_volume->GetStringManager();
        if (units != 0 && sm != nullptr) {
            // Measured first, converted whole, then cut to the buffer.
            uint64_t needed = 0;
            (void)sm->Convert(api::kStrUtf16, name, units, api::kStrUtf8, nullptr, 0, &needed);
            auto* whole = static_cast<char*>(m_pMM->Malloc(size_t(needed) + 1));
            uint64_t made = 0;
            if (whole == nullptr) {
                status = api::kErrNoMemory;
            } else if (sm->Convert(api::kStrUtf16, name, units, api::kStrUtf8, whole, needed + 1,
                                   &made) == api::kOk) {
                // One byte is kept for the terminator. With size 4 and a converted name of 6
                // bytes, 3 bytes and the zero are stored, and the length reported is 3.
                if (made > size - 1) {
                    made = size - 1;
                }
                std::memcpy(buffer, whole, size_t(made));
                static_cast<char*>(buffer)[made] = 0;
                if (length != nullptr) {
                    *length = uint32_t(made);
                }
            }
            if (whole != nullptr) {
                m_pMM->Free(whole);
            }
        }
    }
    if (data != nullptr) {
        m_pMM->Free(data);
    }
    ctx->Release();
    return status;
}

}  // namespace VOZD
