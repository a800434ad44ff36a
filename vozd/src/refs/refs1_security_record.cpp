// Descriptors of file records: the entry a record holds and the pair its
// standard information names.
#include "core/api/result_codes.h"
#include "vozd/src/refs/refs1_bptree.h"
#include "vozd/src/refs/refs1_dir.h"
#include "vozd/src/refs/refs1_fs.h"
#include "vozd/src/refs/refs1_record.h"
#include "vozd/src/refs/refs1_security.h"
#include "vozd/src/refs/refs1_stream.h"
#include "vozd/src/refs/refs1_trctx.h"

namespace VOZD {

// Ties file records to shared descriptor entries and sets up security when a volume is opened or
// made. A record holds one counted entry in SharedSecurity() and a pair in SecurityHash and
// SecurityIndex. RefsLoadSecurityDescriptor fills the entry from the pair, RefsModifySecurity
// replaces both and writes the pair to disk, and RefsSetFcbSecurityFromDescriptor changes the
// entry alone. OpenSecurityFile uses them on the root and metadata directories, which must be
// loaded by then. The security table should be open too, or new descriptors get index 0.
Result CFileSystemRefs1::RefsSetFcbSecurityFromDescriptor(CFileReFsRecord1* record,
                                                          const void* descriptor, uint32_t length) {
    if (record == nullptr) {
        return REFS_ERROR(m_pLog, api::kNtInvalidParameter, "fsrefs");
    }
    RefsSecurityShared* entry = GetSharedSecurityFromDescriptorUnsafe(descriptor, length);
    if (entry == nullptr) {
        return REFS_ERROR(m_pLog, api::kErrNoMemory, "fsrefs");
    }
    // The new reference is counted before the old one is dropped. If the record already holds this
    // same entry, its count goes up and back down instead of reaching zero in between.
    ++entry->RefCount;
    RefsSecurityShared* old = record->SharedSecurity();
    record->SharedSecurity() = entry;
    // old is null when the call comes from RefsLoadSecurityDescriptor, so the release has to
    // accept a null entry.
    RemoveReferenceSharedSecurityUnsafe(old);
    if (entry->Security.SecurityIndex != 0) {
        AddCachedSharedSecurityUnsafe(entry);
    }
    return api::kOk;
}

// Does nothing for a record that already has an entry. A failed lookup is returned with the record
// still without one; only a record with index 0, or a volume without a security table, gets the
// fallback. The fallback leaves the record's pair as it was.
Result CFileSystemRefs1::RefsLoadSecurityDescriptor(CmsTrCtx1* ctx, CFileReFsRecord1* record) {
    if (ctx == nullptr || record == nullptr) {
        return REFS_ERROR(m_pLog, api::kNtInvalidParameter, "fsrefs");
    }
    if (record->SharedSecurity() != nullptr) {
        return api::kOk;
    }
    if (record->SecurityIndex != 0 && m_securityTable != nullptr) {
        const RefsSecurity pair{record->SecurityHash, record->SecurityIndex};
        RefsSecurityShared* entry = nullptr;
        const Result status = RefsCacheSharedSecurityBySecurityId(ctx, pair, &entry);
        if (status != api::kOk) {
            return status;
        }
        if (entry != nullptr) {
            record->SharedSecurity() = entry;
            return api::kOk;
        }
    }
    // No stored descriptor: the narrow fallback (SYSTEM and Administrators).
    return RefsSetFcbSecurityFromDescriptor(record, s_LeSecurityDef2, kLeSecurityDef2Length);
}

// Either all of the change holds or the record goes back to its former entry and pair. The
// descriptor's row is stored and committed first, the record's standard information after it, so
// the record is not written with a pair whose row is still to come.
Result CFileSystemRefs1::RefsModifySecurity(CmsTrCtx1* ctx, CFileReFsRecord1* record,
                                            const void* descriptor, uint32_t length,
                                            RefsSecurity* pairOut) {
    if (ctx == nullptr || record == nullptr || (descriptor == nullptr && length != 0)) {
        return REFS_ERROR(m_pLog, api::kNtInvalidParameter, "fsrefs");
    }
    // The entry to give up. A stored descriptor that cannot be read is
    // being replaced: that is no reason to refuse the new one.
    Result status = RefsLoadSecurityDescriptor(ctx, record);
    if (status != api::kOk) {
        REFS_ERROR(m_pLog, status, "fsrefs");
    }
    if (ctx->UndoList == nullptr) {
        status = ctx->Commit(false);
        if (status != api::kOk) {
            return REFS_ERROR(m_pLog, status, "fsrefs");
        }
    }
    RefsSecurityShared* entry = RefsCacheSharedSecurityByDescriptor(ctx, descriptor, length, false);
    if (entry == nullptr) {
        return REFS_ERROR(m_pLog, api::kErrNoMemory, "fsrefs");
    }
    RefsSecurityShared* old = record->SharedSecurity();
    const uint32_t oldHash = record->SecurityHash;
    const uint32_t oldIndex = record->SecurityIndex;
    // The record is changed before UpdateStandardInformation, which is given only ctx and so must
    // take the new pair from the record. The old values are kept in locals for the way back.
    record->SharedSecurity() = entry;
    record->SecurityHash = entry->Security.SecurityHash;
    record->SecurityIndex = entry->Security.SecurityIndex;
    status = record->UpdateStandardInformation(ctx);
    if (status == api::kOk) {
        status = ctx->Commit(false);
    } else {
        ctx->Abort();
    }
    if (status != api::kOk) {
        // The record keeps what it had: its standard information still
        // names the old pair.
        record->SharedSecurity() = old;
        record->SecurityHash = oldHash;
        record->SecurityIndex = oldIndex;
        // Exactly one reference is given up on either path: the new entry's here, the old entry's
        // after success. The entry pointer and the pair are restored together, so they do not
        // disagree.
        RemoveReferenceSharedSecurityUnsafe(entry);
        return REFS_ERROR(m_pLog, status, "fsrefs");
    }
    RemoveReferenceSharedSecurityUnsafe(old);
    record->SetState(kRefs1RecVolumeMade);
    if (pairOut != nullptr) {
        *pairOut = entry->Security;
    }
    return api::kOk;
}

namespace {

// The descriptor stream file's data stream and standard information of a
// new volume; the record is bound to its new table.
Result CreateSecurityStream(CmsTrCtx1* ctx, CFileReFsRecord1* record, CDirRefs1* metadata,
                            api::IBaseLog* log) {
    // The steps build on each other: the record is initialised before its FileTable() is used, and
    // the stream exists before its attribute is inserted and its empty contents are set up. The
    // first failure skips the rest, and the caller aborts.
    Result status = record->InitFromDisk(ctx, false, true, metadata->Table());
    if (status != api::kOk) {
        return REFS_ERROR(log, status, "fsrefs");
    }
    CmsStream1* stream = nullptr;
    status = record->FileTable()->MsCreateStream(
        &stream, ctx, &CFileReFsRecord1::s_DataStream, record->Id().Low,
        kRefs1StreamCreateNew | kRefs1StreamCreateRowExists, 0);
    if (status != api::kOk) {
        return REFS_ERROR(log, status, "fsrefs");
    }
    // Linked before the steps that can still fail, since the early returns below leave the stream
    // to the record and not to this local pointer.
    record->LinkStream(stream);
    status = record->RefsInitializeFcbAndStdInfo(ctx, false, false, 0);
    if (status == api::kOk) {
        status = record->RefsInsertStreamAttribute(ctx, 0);
    }
    if (status == api::kOk) {
        status = stream->InitializeEmptyStream(ctx);
    }
    if (status != api::kOk) {
        return REFS_ERROR(log, status, "fsrefs");
    }
    return api::kOk;
}

}  // namespace

// With create set, makes the descriptor stream file and gives both directories the default
// descriptor. Otherwise opens the file and loads the descriptors the directories name. Work
// already pending on ctx is committed first.
Result CFileSystemRefs1::OpenSecurityFile(CmsTrCtx1* ctx, bool create) {
    CDirRefs1* metadata = GetMetadataDirectory();
    CDirRefs1* root = GetRootDirectory();
    if (ctx == nullptr || metadata == nullptr || metadata->Record() == nullptr ||
        metadata->Table() == nullptr || root == nullptr || root->Record() == nullptr) {
        return REFS_ERROR(m_pLog, api::kErrInvalid, "fsrefs");
    }
    Result status = ctx->Commit(false);
    if (status != api::kOk) {
        return REFS_ERROR(m_pLog, status, "fsrefs");
    }
    const SmsBigIdentifier1 id{kRefs1SecurityFileHigh, kRefs1SecurityFileLow};
    const auto* name = reinterpret_cast<const uint16_t*>(kRefs1SecurityFileName);
    RefsFileEdit1* edit = nullptr;
    status =
        metadata->EditFileBegin(ctx, &id, false, create, name, kRefs1SecurityFileNameLength, &edit);
    if (status != api::kOk) {
        ctx->Abort();
        return REFS_ERROR(m_pLog, status, "fsrefs");
    }
    CFileReFsRecord1* record = nullptr;
    status = metadata->CreateFcb(id, 0, name, kRefs1SecurityFileNameLength, &record);
    if (status == api::kOk) {
        status = ctx->Commit(false);
    }
    if (status == api::kOk && create) {
        record->SetParent(metadata->Record());
        if (edit->FileTable != nullptr) {
            record->SetFileTable(edit->FileTable);
            // The table now belongs to the record. Clearing the field keeps FreeEdit from finding
            // it at the end.
            edit->FileTable = nullptr;
        }
        status = CreateSecurityStream(ctx, record, metadata, m_pLog);
        if (status == api::kOk) {
            status = ctx->Commit(false);
        }
        // The two directories get the default descriptor.
        if (status == api::kOk) {
            // Both directories get the same 212 bytes and can share one row, whose value is 224
            // bytes. If no row has this hash yet, its index is 1. The metadata directory's call
            // then finds the descriptor already stored.
            status = RefsModifySecurity(ctx, root->Record(), s_LeSecurityDef, kLeSecurityDefLength,
                                        nullptr);
        }
        if (status == api::kOk) {
            status = RefsModifySecurity(ctx, metadata->Record(), s_LeSecurityDef,
                                        kLeSecurityDefLength, nullptr);
        }
    } else if (status == api::kOk) {
        status = record->Init(ctx, name, kRefs1SecurityFileNameLength, metadata->Table(), true,
                              true, metadata->Record());
        if (status == api::kOk) {
            status = ctx->Commit(false);
        }
        // An earlier failure ends the loop before the first directory. Damage in the root's
        // descriptor leaves status at kOk, so the metadata directory is still loaded.
        for (CDirRefs1* dir : {root, metadata}) {
            if (status != api::kOk) {
                break;
            }
            const Result loaded = RefsLoadSecurityDescriptor(ctx, dir->Record());
            if (loaded == api::kErrInconsistent) {
                // The directory's descriptor stays unknown: it is damage
                // to report, not a reason to refuse the volume, and no
                // other descriptor takes its place.
                NoteDamage("security descriptor", dir->Record()->PackedId());
            } else {
                status = loaded;
            }
        }
    }
    if (status != api::kOk) {
        ctx->Abort();
        REFS_ERROR(m_pLog, status, "fsrefs");
    }
    // Success and failure both end here: the reference from CreateFcb is released, if there is
    // one, and the edit is freed last.
    if (record != nullptr) {
        record->Release();
    }
    metadata->FreeEdit(edit);
    return status;
}

}  // namespace VOZD
