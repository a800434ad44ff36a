// Descriptors of file records: the entry a record holds, the pair its
// standard information names, what a new object inherits, and the
// "Security Descriptor Stream" file the mount opens or creates.
#include "core/api/result_codes.h"
#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_dir.h"
#include "vozd/src/refs/refs3/refs3_dir_internal.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_record.h"
#include "vozd/src/refs/refs3/refs3_security.h"
#include "vozd/src/refs/refs3/refs3_stream.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"

namespace VOZD {

namespace {

constexpr const char* kSource = "fsrefs";

// The record keeps its pair as one u64: hash in the low half, id above.
RefsSecurity PairOf(const CFileReFsRecord* record) {
    return RefsSecurity{uint32_t(record->SecurityId), uint32_t(record->SecurityId >> 32)};
}

uint64_t PackedPair(const RefsSecurity& pair) {
    return uint64_t{pair.SecurityHash} | uint64_t{pair.SecurityIndex} << 32;
}

}  // namespace

Result CFileSystemRefs::RefsSetFcbSecurityFromDescriptor(CFileReFsRecord* record,
                                                         const void* descriptor, uint32_t length) {
    if (record == nullptr) {
        return REFS_ERROR(m_pLog, api::kNtInvalidParameter, kSource);
    }
    RefsSecurityShared* entry = GetSharedSecurityFromDescriptorUnsafe(descriptor, length, false);
    if (entry == nullptr) {
        return REFS_ERROR(m_pLog, api::kErrNoMemory, kSource);
    }
    ++entry->RefCount;
    RefsSecurityShared* old = record->SharedSecurity();
    record->SharedSecurity() = entry;
    RemoveReferenceSharedSecurityUnsafe(&old);
    if (entry->Security.SecurityIndex != 0) {
        AddCachedSharedSecurityUnsafe(entry);
    }
    return api::kOk;
}

Result CFileSystemRefs::RefsLoadSecurityDescriptor(CmsTrCtx* ctx, CFileReFsRecord* record) {
    if (ctx == nullptr || record == nullptr) {
        return REFS_ERROR(m_pLog, api::kNtInvalidParameter, kSource);
    }
    if (record->SharedSecurity() != nullptr) {
        return api::kOk;
    }
    const RefsSecurity pair = PairOf(record);
    if (pair.SecurityIndex == 0) {
        // No stored descriptor: the narrow one (SYSTEM and Administrators).
        return RefsSetFcbSecurityFromDescriptor(record, s_LeSecurityDef2, kLeSecurityDef2Length);
    }
    RefsSecurityShared* entry = nullptr;
    const Result status = RefsCacheSharedSecurityBySecurityId(ctx, pair, &entry);
    if (status != api::kOk) {
        return status;
    }
    if (entry == nullptr) {
        // The record names a stored descriptor but the volume has no table:
        // that is damage, and no built-in descriptor is shown as its own.
        return REFS_ERROR(m_pLog, api::kErrInconsistent, kSource);
    }
    record->SharedSecurity() = entry;
    return api::kOk;
}

Result CFileSystemRefs::RefsModifySecurity(CmsTrCtx* ctx, CFileReFsRecord* record,
                                           const void* descriptor, uint32_t length,
                                           RefsSecurity* pairOut) {
    if (ctx == nullptr || record == nullptr || descriptor == nullptr || length == 0) {
        return REFS_ERROR(m_pLog, api::kNtInvalidParameter, kSource);
    }
    if (WritesForbidden() || IsMetadataWriteFailed()) {
        // Nothing could be stored: the caller must not believe it was.
        return REFS_ERROR(m_pLog, api::kErrReadOnly, kSource);
    }
    // The entry given up. A stored descriptor that cannot be read is being
    // replaced: that is no reason to refuse the new one.
    Result status = RefsLoadSecurityDescriptor(ctx, record);
    if (status != api::kOk) {
        REFS_ERROR(m_pLog, status, kSource);
    }
    if (!ctx->HasUndoRecords()) {
        status = ctx->Commit();
        ctx->ReuseTransaction();
        if (status != api::kOk) {
            return REFS_ERROR(m_pLog, status, kSource);
        }
    }
    Result stored = api::kOk;
    RefsSecurityShared* entry = CacheSharedSecurityByDescriptor(ctx, descriptor, length, &stored);
    if (entry == nullptr) {
        return REFS_ERROR(m_pLog, api::kErrNoMemory, kSource);
    }
    if (entry->Security.SecurityIndex == 0) {
        // The descriptor is in no row: a pair without an id would show the
        // file with another descriptor than the one asked for.
        RemoveReferenceSharedSecurityUnsafe(&entry);
        return REFS_ERROR(m_pLog, stored != api::kOk ? stored : api::kErrInconsistent, kSource);
    }
    RefsSecurityShared* old = record->SharedSecurity();
    const uint64_t oldPair = record->SecurityId;
    record->SharedSecurity() = entry;
    record->SecurityId = PackedPair(entry->Security);
    record->MarkDirty();
    status = record->RefsUpdateStandardInformation(ctx);
    if (status == api::kOk) {
        status = ctx->Commit();
    }
    // The record's tables are written with the change: no checkpoint
    // writes them on its own.
    if (status == api::kOk) {
        status = Refs3WriteTables(ctx, {record});
    }
    if (status == api::kOk) {
        status = ctx->Commit();
    } else {
        ctx->Abort();
    }
    ctx->ReuseTransaction();
    if (status != api::kOk) {
        // The record keeps what it had: its standard information still
        // names the old pair.
        record->SharedSecurity() = old;
        record->SecurityId = oldPair;
        RemoveReferenceSharedSecurityUnsafe(&entry);
        return REFS_ERROR(m_pLog, status, kSource);
    }
    RemoveReferenceSharedSecurityUnsafe(&old);
    record->ChangeBits |= kRefs3RecordSecurityChanged;
    if (pairOut != nullptr) {
        *pairOut = entry->Security;
    }
    return api::kOk;
}

Result CFileSystemRefs::RefsInheritSecurity(CmsTrCtx* ctx, CFileReFsRecord* parent,
                                            RefsSecurityShared** entry) {
    if (entry != nullptr) {
        *entry = nullptr;
    }
    if (ctx == nullptr || parent == nullptr || entry == nullptr) {
        return REFS_ERROR(m_pLog, api::kNtInvalidParameter, kSource);
    }
    if (WritesForbidden() || IsMetadataWriteFailed()) {
        return REFS_ERROR(m_pLog, api::kErrReadOnly, kSource);
    }
    Result status = RefsLoadSecurityDescriptor(ctx, parent);
    if (status != api::kOk) {
        // Without the parent's descriptor there is nothing sound to give.
        return REFS_ERROR(m_pLog, status == api::kErrNoMemory ? status : api::kErrInconsistent,
                          kSource);
    }
    RefsSecurityShared* own = parent->SharedSecurity();
    if (own->Security.SecurityIndex != 0) {
        ++own->RefCount;
        *entry = own;
        return api::kOk;
    }
    // The parent's descriptor is in no row yet (a pair with id 0): it is
    // stored now, so the new object's pair names it.
    Result stored = api::kOk;
    RefsSecurityShared* shared =
        CacheSharedSecurityByDescriptor(ctx, own->Descriptor(), own->DescriptorLength(), &stored);
    if (shared == nullptr) {
        return REFS_ERROR(m_pLog, api::kErrNoMemory, kSource);
    }
    if (shared->Security.SecurityIndex == 0) {
        RemoveReferenceSharedSecurityUnsafe(&shared);
        return REFS_ERROR(m_pLog, stored != api::kOk ? stored : api::kErrInconsistent, kSource);
    }
    *entry = shared;
    return api::kOk;
}

Result CFileSystemRefs::OpenSecurityFile(CmsTrCtx* ctx, bool openExisting) {
    CDirRefs* metadata = m_metadataDirectory;
    if (ctx == nullptr || metadata == nullptr || metadata->Record() == nullptr ||
        metadata->Table() == nullptr || m_rootRecord == nullptr) {
        return REFS_ERROR(m_pLog, api::kErrInvalid, kSource);
    }
    const SmsBigIdentifier id{kRefs3SecurityFileLow, kRefs3MetadataDirectoryHigh};
    const auto* name = reinterpret_cast<const uint16_t*>(kRefs1SecurityFileName);
    const uint32_t units = kRefs1SecurityFileNameLength;
    CmsBPlusTable* table = nullptr;
    Result status = api::kOk;
    if (!openExisting) {
        status = metadata->EditFileBegin(ctx, id, name, units, &table);
        if (status != api::kOk) {
            ctx->Abort();
            return REFS_ERROR(m_pLog, status, kSource);
        }
    }
    CFileReFsRecord* record = nullptr;
    status = metadata->CreateFcb(id, 0, name, units, &record);
    if (status == api::kOk) {
        if (table != nullptr) {
            record->SetRecordTable(table);
            table = nullptr;
        }
        record->SetParent(metadata->Record());
        status = record->RefsInitializeFileFromDisk(ctx, metadata->Table(), openExisting);
    }
    CmsStream* stream = nullptr;
    if (status == api::kOk && openExisting) {
        status = record->RefsUpdateFcbInfoFromDisk(ctx, false, nullptr, nullptr);
        if (status == api::kOk) {
            const CmsKey key{sizeof(CFileReFsRecord::s_DataStreamKey),
                             reinterpret_cast<const uint8_t*>(&CFileReFsRecord::s_DataStreamKey)};
            status = record->RecordTable()->MsCreateStream(&stream, ctx, &key, id.Low, 0, 0);
            if (stream != nullptr) {
                stream->Release();
                stream = nullptr;
            }
        }
    } else if (status == api::kOk) {
        const CmsKey key{sizeof(CFileReFsRecord::s_DataStreamKey),
                         reinterpret_cast<const uint8_t*>(&CFileReFsRecord::s_DataStreamKey)};
        status = record->RecordTable()->MsCreateStream(&stream, ctx, &key, id.Low,
                                                       kRefs3StreamCreate, 0);
        if (status == api::kOk && stream != nullptr) {
            record->LinkStream(stream, true);
            status = record->RefsInitializeFcbAndStdInfo(ctx, false, false, 0);
            if (status == api::kOk) {
                status = record->RefsInsertStreamAttribute(ctx, 0);
            }
            if (status == api::kOk) {
                status = stream->InitializeEmptyStream(ctx);
            }
            if (status == api::kOk) {
                status = ctx->Commit();
            }
            if (status == api::kOk) {
                status = Refs3WriteTables(ctx, {record});
            }
        } else if (status == api::kOk) {
            status = api::kErrNoMemory;
        }
    }
    if (status != api::kOk) {
        // The descriptors live in the table: the mount goes on without the
        // file, its partial rows rolled back.
        REFS_ERROR(m_pLog, status, kSource);
        ctx->Abort();
        status = api::kOk;
    } else {
        status = ctx->Commit();
    }
    ctx->ReuseTransaction();
    if (table != nullptr) {
        table->Release();
    }
    if (record != nullptr) {
        record->Release();
    }
    if (status != api::kOk) {
        return REFS_ERROR(m_pLog, status, kSource);
    }
    CFileReFsRecord* directories[] = {m_rootRecord, metadata->Record()};
    if (openExisting) {
        for (CFileReFsRecord* dir : directories) {
            const Result loaded = RefsLoadSecurityDescriptor(ctx, dir);
            if (loaded == api::kErrNoMemory) {
                return loaded;
            }
            if (loaded != api::kOk) {
                // The directory's descriptor stays unknown: damage to report
                // (and refuse when asked for), not a reason to refuse the
                // volume, and no other descriptor takes its place.
                NotifyUnrecoverableMetadata(loaded, 0, &dir->Id());
            }
        }
        return api::kOk;
    }
    status = RefsModifySecurity(ctx, m_rootRecord, s_LeSecurityDef, kLeSecurityDefLength, nullptr);
    if (status == api::kOk) {
        status = RefsModifySecurity(ctx, metadata->Record(), s_LeSecurityDef2,
                                    kLeSecurityDef2Length, nullptr);
    }
    if (status != api::kOk) {
        return REFS_ERROR(m_pLog, status, kSource);
    }
    return api::kOk;
}

}  // namespace VOZD
