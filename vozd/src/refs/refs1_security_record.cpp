// Descriptors of file records: the entry a record holds and the pair its
// standard information names.
#include "core/api/result_codes.h"
#include "vozd/src/refs/refs1_fs.h"
#include "vozd/src/refs/refs1_record.h"
#include "vozd/src/refs/refs1_security.h"
#include "vozd/src/refs/refs1_trctx.h"

namespace VOZD {

Result CFileSystemRefs1::RefsSetFcbSecurityFromDescriptor(CFileReFsRecord1* record,
                                                          const void* descriptor, uint32_t length) {
    if (record == nullptr) {
        return REFS_ERROR(m_pLog, api::kNtInvalidParameter, "fsrefs");
    }
    RefsSecurityShared* entry = GetSharedSecurityFromDescriptorUnsafe(descriptor, length);
    if (entry == nullptr) {
        return REFS_ERROR(m_pLog, api::kErrNoMemory, "fsrefs");
    }
    ++entry->RefCount;
    RefsSecurityShared* old = record->SharedSecurity();
    record->SharedSecurity() = entry;
    RemoveReferenceSharedSecurityUnsafe(old);
    if (entry->Security.SecurityIndex != 0) {
        AddCachedSharedSecurityUnsafe(entry);
    }
    return api::kOk;
}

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

}  // namespace VOZD
